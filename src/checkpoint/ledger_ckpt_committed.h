// The committed-WAL checkpoint: a coherent pair (state snapshot and partition index) published at a committed log
// position without pausing the live engine: the state at that position is built in a private mirror engine (kept
// warm between checkpoints, else built cold from the published pair) by replaying the committed WAL, then written
// out. Also the committed position it stands on and the outcome figures it keeps on the live engine.
// Invariant: a checkpoint never stands above what the cluster committed and this node applied; a node alone (no
// peers, fewer than two voters) commits what it published.
// Callers: the daemon's checkpoint worker, the idempotency recount, and the warm mirror's feed and take.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <mutex>

struct LedgerEngine;

// Duration histogram bounds in milliseconds (inclusive); one more bucket holds everything above the last.
constexpr uint32_t CHECKPOINT_DURATION_BUCKETS = 11;
constexpr uint64_t CHECKPOINT_DURATION_BOUNDS_MS[CHECKPOINT_DURATION_BUCKETS] = {10,   50,   100,   250,   500,  1000,
                                                                                 2500, 5000, 10000, 30000, 60000};

// The reason text of a failed checkpoint: the longest one written, with its terminating zero.
constexpr size_t CHECKPOINT_FAILURE_REASON_BYTES = 192;

// The live engine's `ckpt_committed`, attached zeroed by the open; every field is written with atomic stores or
// adds, except the failure reason, which its lock guards.
struct CheckpointCommittedState {
  // Outcomes.
  std::atomic<uint64_t> written_total{0}, deferred_total{0}, failures_total{0};
  std::atomic<uint64_t> last_duration_ns{0}, max_duration_ns{0}, duration_ns_total{0}, last_unix_ms{0};
  std::atomic<uint64_t> duration_buckets[CHECKPOINT_DURATION_BUCKETS + 1] = {};
  std::atomic<uint64_t> range_bounded_total{0};
  std::atomic<uint64_t> impossible{0};  // 0/1: the mirror cannot take the next frame within its identity budget
  std::atomic<uint64_t> seed_pidx_unreadable_total{0};
  std::atomic<uint64_t> generation_heal_failed_total{0};
  std::atomic<uint64_t> warm_total{0}, cold_total{0};
  // The last written checkpoint's seq and its advance over the one before (0 when there was none before).
  std::atomic<uint64_t> last_seq{0}, seq_advance{0};
  std::atomic<uint64_t> deadline_abandoned_total{0};
  std::atomic<uint64_t> generation_heals_total{0}, healed_seq{0}, healed_hlc{0};
  std::atomic<uint64_t> stale_voter_warn_ms{0};  // wall-clock ms of the last stale-voter line
  // Set by the daemon before its final checkpoint (monotonic ns, 0 = none); only read by the checkpoint.
  std::atomic<uint64_t> deadline_ns{0};
  // What the last successful snapshot-plus-partition-index write took (ns, at least 1); written by the artifacts
  // writer so that a checkpoint under a deadline does not start a pair it cannot finish.
  std::atomic<uint64_t> last_pair_write_ns{0};
  // Query-index checkpoints the artifacts writer skipped because the deadline had passed.
  std::atomic<uint64_t> qidx_skipped_deadline{0};
  // Why the last failed checkpoint failed (empty before the first failure), for the caller's log line.
  std::mutex failure_lock;
  char failure_reason[CHECKPOINT_FAILURE_REASON_BYTES] = {};
};

// The target seq and its term: the cluster's committed-and-applied index; on a node alone, the engine's published
// batch seq when higher (with the term of the last log entry), and the commit index while both are 0.
void checkpoint_pick_target(LedgerEngine* engine, uint64_t* out_seq, uint64_t* out_term);

// A checkpoint (periodic, manual or final): 0 written (*out_seq = its seq), 1 deferred (nothing new to publish, or
// publishing was declined this cycle: retry later), -1 failed (the published pair is unchanged). *out_seq is 0
// unless written.
int ledger_write_committed_wal_checkpoint(LedgerEngine* engine, uint64_t* out_seq);
// The same, but a target equal to the published seq republishes there instead of deferring, so the current pair
// becomes the fallback generation and the older one that pinned the WAL reclaim floor is released.
int ledger_rotate_committed_wal_generation(LedgerEngine* engine, uint64_t* out_seq);
// Why the last checkpoint that failed (-1) failed, into out (at most size bytes, terminated): "unknown" before any.
void checkpoint_last_failure_reason(LedgerEngine* engine, char* out, size_t size);

// A new, empty mirror engine over a new mirror directory (path), opened as a mirror; *cfg_ns (when given) gets the
// time the configuration and directory took. 0, or -1 after logging why (nothing is left behind). The mirror loads
// its own copy of the live engine's storage key.
int checkpoint_mirror_open(LedgerEngine* live, LedgerEngine** out, char* path, size_t path_size, uint64_t* cfg_ns);
