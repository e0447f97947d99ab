// The committed-frame apply's public interface: the apply bookkeeping every applying path shares (the mark-applied
// rule, the midstage pin's resolution, the per-frame and per-thread apply context), the committed-frame drain that
// applies replicated frames in commit order with its park and typed entry points, and the query-record emitter's
// start and shutdown.
#pragma once

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "foundation/ledger_status.h"

struct LedgerEngine;

constexpr uint32_t APPLY_DRAIN_MAX_LANES = 16;

// The committed-frame drain's engine-held state (zero at open).
struct ApplyDriverState {
  // Read-held by the drain while one frame is fetched and applied; a snapshot install or a migration apply holds
  // it for writing so that neither ever interleaves with a frame.
  std::shared_mutex apply_lock;
  // Orders publication, the multi-lane next-expected check and the mark-applied step of the drain.
  std::mutex mutex;
  // Multi-lane mode: the global seq the drain applies next (set by boot recovery, snapshot install and the mirror
  // seed; afterwards only the drain moves it). 0 = not set: the first frame the drain meets is taken as next.
  std::atomic<uint64_t> next_expected{0};
  // A node without cluster state keeps its per-lane apply cursors here (a cluster keeps them in its state), and
  // the commit positions replication reported for frames it appended to this node's log.
  std::atomic<uint64_t> cursors[APPLY_DRAIN_MAX_LANES] = {};
  std::atomic<uint64_t> replica_committed[APPLY_DRAIN_MAX_LANES] = {};
  std::atomic<uint64_t> digest_cut_seq{0};  // the armed digest-cut seq, 0 = none
  // The committed configuration frame the gap closer could not apply, and the last one logged.
  std::atomic<uint64_t> blocked_config_seq{0};
  std::atomic<uint64_t> blocked_config_logged{0};
  // Counters.
  std::atomic<uint64_t> skipped_applied{0}, refused_committed{0}, midstage_refusals{0}, park_waits{0},
      park_wakes_resolved{0}, pin_long_total{0}, passes{0}, frames{0}, failed{0};
  std::atomic<uint64_t> gap_fetched{0}, gap_replayed{0}, gap_own_term{0}, gap_waiting_writer{0},
      gap_config_stepped{0}, gap_abandoned{0}, gap_unknown_halts{0}, gap_config_blocked{0};
};

// Optional drain statistics (owned by the caller; a null pointer is not counted).
struct ApplyDrainStats {
  uint64_t* frames_fetched;
  uint64_t* lock_wait_ns;
  uint64_t* apply_ns;
  uint64_t* lock_hold_ns;
  uint64_t* passes_applied;
  uint64_t* frames_processed;
};

// The park's memory between calls (owned by the caller, zeroed at start).
struct ApplyParkState {
  uint64_t pinned_seen;
  uint64_t next_wait_ns;
  uint64_t first_seen_mono_ns;
  uint64_t long_logged;
};

// The context of one frame, captured once and shared by every worker applying a record of it.
struct ApplyFrameEntry {
  int32_t above_watermark;  // 1 when the frame's seq was above the applied watermark at capture
  int32_t already_applied;  // engine_frame_already_applied: 1 applied, 0 not, negative = cannot tell
  uint64_t watermark;       // the applied watermark at capture
};

// The calling thread's apply context (part of its AdmissionThreadState, zero at thread start).
struct ApplyThreadContext {
  ApplyFrameEntry entry;
  int32_t depth;             // apply nesting depth
  int32_t parallel_worker;   // set while a parallel mirror worker runs: its owner marks the window applied
  int32_t midstage_refused;  // the transfer-frame apply refused a record over an unresolved local stage
};
ApplyThreadContext* engine_apply_thread_context(void);

// A local stage at seq finalized or was undone: when seq is the midstage pin, clears the pin (compare-and-swap,
// so a newer pin survives) and wakes the apply thread, counting the wake when a waiter was woken.
void engine_apply_midstage_resolved(LedgerEngine* engine, uint64_t seq);
// Marks seq applied: the contiguous watermark's fast step, else its out-of-order path, then the pin's resolution.
// Skipped entirely on a parallel mirror worker; the watermark step is skipped while g_apply_defer_note is set.
void engine_apply_mark_applied(LedgerEngine* engine, uint64_t seq);
// Fills entry; a null engine or seq 0 gives flags 0 and the engine's watermark (0 without engine).
void engine_apply_frame_entry_capture(LedgerEngine* engine, uint64_t seq, ApplyFrameEntry* entry);
// True for OK and OK_DUPLICATE: the drain counts the frame applied.
bool engine_drain_status_is_applied(LedgerStatus status);
// The calling thread's midstage-refused flag, read right after an apply answered ERR_WRONG_PHASE.
bool engine_replica_refused_midstage(void);

// One committed drain (skipped when the engine is halted) followed by one park; answers the frames processed.
uint64_t engine_apply_daemon_pass(LedgerEngine* engine, std::mutex* mutex, std::condition_variable* cond,
                                  const std::atomic<uint8_t>* stop, const ApplyDrainStats* stats, ApplyParkState* park);
// Applies every committed frame of every lane in commit order, exactly once; a frame that did not apply with
// OK or OK_DUPLICATE keeps its lane's cursor where it was. 0 for a null or halted engine.
uint64_t engine_apply_committed_drain(LedgerEngine* engine, const std::atomic<uint8_t>* stop,
                                      const ApplyDrainStats* stats);
// Waits while the midstage pin holds the next frame: 1 when it waited, 0 when there was nothing to wait for.
// Without a mutex and condition of the caller's it waits on its own (nothing wakes it before the time).
int engine_apply_drain_park(LedgerEngine* engine, std::mutex* mutex, std::condition_variable* cond,
                            const std::atomic<uint8_t>* stop, ApplyParkState* park);
// One committed frame of a known type (0 transfer, 1 metadata, 2 configuration); a halted engine or another type
// answers ERR_CORRUPTION. Clears the thread's midstage-refused flag first.
LedgerStatus engine_apply_replica_wal_frame_typed(LedgerEngine* engine, uint64_t seq, int32_t ledger_id,
                                                  uint32_t frame_type, const uint8_t* payload, uint32_t len);
// The same with the type chosen from the payload (a "CCFG" or "META" frame of ledger id 0, else a transfer frame).
LedgerStatus engine_apply_replica_wal_frame(LedgerEngine* engine, uint64_t seq, int32_t ledger_id,
                                            const uint8_t* payload, uint32_t len);
// Replication appended this node's log through seq on the lane and that frame is committed: the drain may apply
// up to it. Kept for a node without peers; a clustered node's drain reads the cluster's lane commit, which the
// fabric server and the heartbeat commit raise.
void engine_apply_note_committed(LedgerEngine* engine, uint32_t lane, uint64_t seq);
// Captures an armed digest cut on a follower when its seq is applied (the drain calls it with its mutex and the
// apply lock held, only when the published cut seq equals seq).
void engine_digest_cut_apply_hook(LedgerEngine* engine, uint64_t seq);
// The lane's apply cursor and commit position as the drain reads them.
uint64_t engine_apply_lane_cursor(LedgerEngine* engine, uint32_t lane);
uint64_t engine_apply_lane_commit(LedgerEngine* engine, uint32_t lane);

// The query-record emitter: 0 when started (or nothing to start), non-zero otherwise; shutdown is safe unstarted.
int engine_query_emit_init(LedgerEngine* engine);
void engine_query_emit_shutdown(LedgerEngine* engine);
// Shuts it down when running and frees it; called when the engine's structures are freed, after its threads.
void engine_query_emit_free(LedgerEngine* engine);
