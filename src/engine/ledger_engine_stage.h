// Engine-held state of the transfer write paths: the write admission, the staging gate, the batch scratch pool,
// the digest-cut barrier, the hot ring, the settle order, the admission gates' latches, the write-path counters and
// who writes a frame's history records.
// Invariant: every member is valid value-initialised (zero); the open calls the init functions below before any
// batch runs and the destroy functions after the last one. Included through engine/ledger_engine.h.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include "planning/ledger_disk_guard.h"
#include "planning/ledger_mem_budget.h"

struct LedgerEngine;
struct EnginePhaseTimings;

constexpr uint32_t ENGINE_BATCH_MAX = 1024;
constexpr uint32_t ENGINE_GROUP_SLOTS_MAX = 256;
constexpr uint32_t ENGINE_SEQ_SITE_COUNT = 20;

// Counting gate bounding how many threads stage against the accounts at once; re-entrant per thread.
struct StageGate {
  std::atomic<int32_t> holders{0};
  std::atomic<int32_t> waiters{0};
  std::atomic<uint32_t> wake_seq{0};  // futex word
  std::atomic<int32_t> wake_pending{0};
  uint32_t capacity = 0;
  std::atomic<uint8_t> initialised{0};
  std::atomic<uint64_t> waits_total{0};
  std::atomic<uint64_t> suspends_total{0};
  std::atomic<uint64_t> wake_signals_total{0};
  std::atomic<uint64_t> suspend_signals_total{0};
  std::atomic<uint64_t> wake_suppressed_total{0};
  std::atomic<uint64_t> wal_waits_while_held{0};  // not published
};

struct ApplyWork;
struct TwoPhaseGroupSlot;

struct TieredGroupSlot;
struct TieredStage;
struct TieredRejection;

constexpr uint32_t BATCH_SCRATCH_WANT_APPLY_WORK = 1;
constexpr uint32_t BATCH_SCRATCH_WANT_GROUPS = 2;
constexpr uint32_t BATCH_SCRATCH_WANT_TIERED_GROUPS = 4;
constexpr uint32_t BATCH_SCRATCH_WANT_TIERED = 8;

// The borrower's view of the batch scratch: the six arrays and whether they are the engine's pool.
struct BatchScratch {
  ApplyWork* apply_work;
  TwoPhaseGroupSlot* group_slots;
  TieredGroupSlot* tiered_group_slots;
  TieredStage* tiered_stages;
  TieredRejection* tiered_rejections;
  uint8_t* item_state;
  int32_t pooled;
};

// The engine's one pooled set, lent to one batch at a time (try-lock only).
struct BatchScratchPool {
  std::mutex lock;
  std::atomic<uint8_t> initialised{0};
  std::atomic<uint8_t> ready{0};
  BatchScratch arrays{};
};

constexpr uint32_t CUT_THREAD_SLOTS = 8;

// Writers enter and leave around each change; a cut closes it and waits for the writers inside to drain.
struct CutBarrier {
  std::atomic<uint32_t> writers_inside{0};
  std::atomic<uint8_t> gate_closed{0};
  std::mutex cut_mutex;
  std::atomic<uint64_t> close_start_ns{0};
  std::atomic<uint64_t> last_closed_ns{0};
  std::atomic<uint64_t> longest_closed_ns{0};
  std::atomic<uint64_t> total_closed_ns{0};
  std::atomic<uint64_t> closed_periods{0};
  std::atomic<uint64_t> last_drain_ns{0};
};

// One 72-byte slot of the direct-mapped cache of recent identities.
struct HotRingSlot {
  uint8_t id[32];
  std::atomic<uint8_t> spin;  // 0 free, 1 held
  uint8_t state;              // 0 empty, 1 live, 2 expired
  uint8_t phase;              // TransferPhase
  uint8_t status;             // recorded LedgerStatus
  uint32_t partition;
  uint64_t seq;       // terminal seq; 0 while none
  uint64_t deadline;  // HLC; 0 = no expiry
  uint32_t frame_index;
  uint32_t reserved;
  uint64_t reserved2;
};

// A slot's spin byte: taken by compare-and-swap with a pause hint between tries, released by a release store.
inline void engine_hot_slot_lock(HotRingSlot* slot) {
  for (;;) {
    uint8_t expected = 0;
    if (slot->spin.compare_exchange_weak(expected, 1, std::memory_order_acquire)) return;
    __builtin_ia32_pause();
  }
}
inline void engine_hot_slot_unlock(HotRingSlot* slot) { slot->spin.store(0, std::memory_order_release); }

static_assert(sizeof(HotRingSlot) == 72);

constexpr uint8_t HOT_RING_EMPTY = 0;
constexpr uint8_t HOT_RING_LIVE = 1;
constexpr uint8_t HOT_RING_EXPIRED = 2;

// A hot-ring slot's contents without its spin byte, as a stage found it.
struct HotRingImage {
  uint8_t id[32];
  uint8_t state;
  uint8_t phase;
  uint8_t status;
  uint32_t partition;
  uint64_t seq;
  uint64_t deadline;
  uint32_t frame_index;
};

// The slot's contents as they stand; the caller holds the slot's spin byte.
inline void engine_hot_image_save(HotRingImage* out, const HotRingSlot* h) {
  memcpy(out->id, h->id, 32);
  out->state = h->state;
  out->phase = h->phase;
  out->status = h->status;
  out->partition = h->partition;
  out->seq = h->seq;
  out->deadline = h->deadline;
  out->frame_index = h->frame_index;
}

struct HotRing {
  HotRingSlot* slots = nullptr;  // owned by whoever attached it (the open carves it from the arena)
  uint32_t slot_count = 0;       // power of two, or 0 = no ring
  uint64_t ttl_ns = 0;
};

// The slot of an identity: its first bytes as a little-endian integer, masked to the ring; null without a ring.
inline HotRingSlot* engine_hot_ring_slot_for(HotRing* ring, const uint8_t* id) {
  if (ring->slots == nullptr || ring->slot_count == 0) return nullptr;
  uint32_t first = uint32_t(id[0]) | (uint32_t(id[1]) << 8) | (uint32_t(id[2]) << 16) | (uint32_t(id[3]) << 24);
  return &ring->slots[first & (ring->slot_count - 1)];
}

// How long a writer at the hard limit waits for the evictor before the gate decides.
constexpr uint32_t ENGINE_BACKPRESSURE_WAIT_MAX_MS = 2000;
// WAL ring pacing: from half full a write call is delayed in proportion to the fill, up to 100 ms at 85 %; from
// 85 % it is held until a checkpoint frees the ring, at most 5 s.
constexpr uint32_t ENGINE_RING_PACE_FROM_PCT = 50;
constexpr uint32_t ENGINE_RING_HOLD_FROM_PCT = 85;
constexpr uint64_t ENGINE_RING_PACE_MAX_NS = 100000000ULL;
constexpr uint32_t ENGINE_RING_HOLD_MAX_MS = 5000;
// Writers are slowed as the resident idempotency index fills from a quarter of the way between its hot target and its
// hard limit, up to this delay a batch just below the limit: an evictor cycle that runs long then slows them instead
// of letting the count reach the limit, where they would stand still until the cycle ends.
constexpr uint64_t ENGINE_RESIDENT_PACE_MAX_NS = 30000000ULL;

// Latches and counters of the five admission gates.
struct AdmissionGates {
  DiskGuard disk_guard;  // the free-space reserve of this engine's filesystems (set up at open)
  std::atomic<uint8_t> disk_latch{0};
  std::atomic<uint8_t> disk_quorum_latch{0};
  std::atomic<uint8_t> segment_latch{0};
  std::atomic<uint8_t> memory_latch{0};
  std::atomic<uint64_t> disk_rejected_total{0};
  std::atomic<uint64_t> disk_quorum_rejected_total{0};
  std::atomic<uint64_t> disk_replication_refused_total{0};  // replicated appends refused on an exhausted disk
  std::atomic<uint64_t> disk_replication_logged_ms{0};      // when that refusal was last logged (once a minute)
  std::atomic<uint64_t> segment_rejected_total{0};
  std::atomic<uint64_t> memory_rejected_total{0};
  // Leader readiness: refusals over a recovery latch, refusals while not ready, and the uncovered solo warning.
  std::atomic<uint64_t> leader_latched_refused_total{0};
  std::atomic<uint64_t> leader_not_ready_refused_total{0};
  std::atomic<uint8_t> uncovered_solo_warned{0};
  // Idempotency tier.
  std::atomic<uint8_t> compaction_level{0};  // 0 green, 1 amber, 2 red
  std::atomic<uint32_t> growth_ticks{0};
  std::atomic<uint64_t> owed_bytes_prev{0};
  std::atomic<uint64_t> red_episodes{0};
  std::atomic<uint8_t> backpressure{0};
  std::atomic<uint8_t> hard_limit_seen{0};
  std::atomic<uint64_t> call_counter{0};
  std::atomic<uint64_t> red_rejected_total{0};
  std::atomic<uint64_t> hard_limit_rejected_total{0};
  std::atomic<uint64_t> amber_rejected_total{0};
  std::atomic<uint64_t> idem_rejected_total{0};
  std::atomic<uint8_t> scan_busy{0};
  uint32_t scan_cursor = 0;  // only while scan_busy is held
  uint64_t scan_sum = 0;
  // Writers held back at the hard limit wait for the evictor instead of being refused at once: it counts its
  // cycles on this futex word, says whether the last one moved identities or left some on their way to it, and
  // wakes the waiters after each.
  std::atomic<uint32_t> evictor_cycles{0};
  std::atomic<uint8_t> evictor_progress{0};
  std::atomic<uint8_t> evictor_alive{0};
  std::atomic<uint32_t> backpressure_waiters{0};
  std::atomic<uint64_t> backpressure_waits_total{0};
  std::atomic<uint64_t> backpressure_wait_ns_total{0};
  // The resident count of the writers' last full recount or of the evictor's last cycle, which paces writers as it
  // nears the hard limit (engine_dedup_resident_pace).
  std::atomic<uint64_t> resident_counted{0};
  std::atomic<uint64_t> resident_paced_total{0};
  std::atomic<uint64_t> resident_paced_ns_total{0};
  uint32_t backpressure_wait_max_ms = ENGINE_BACKPRESSURE_WAIT_MAX_MS;  // the longest wait (tests lengthen it)
  // Writers slowed, then held, while the WAL ring fills faster than checkpoints free it (engine_wal_ring_pace);
  // only while something checkpoints (the daemon's worker turns it on), else waiting would free nothing.
  std::atomic<uint8_t> ring_pacing{0};
  std::atomic<uint64_t> ring_paced_total{0};
  std::atomic<uint64_t> ring_paced_ns_total{0};
  uint32_t ring_hold_max_ms = ENGINE_RING_HOLD_MAX_MS;
  // The memory budget (set up at open; disabled when none is configured or implied by memory_limit_bytes).
  MemBudget memory_budget;
};

// Counters of the transfer write path, published in the metrics snapshot under the names in the comments.
struct TransferPathCounters {
  std::atomic<uint64_t> stage_batch_stage_ns_total{0};
  std::atomic<uint64_t> stage_batch_calls_total{0};
  std::atomic<uint64_t> stage_batch_finalize_ns_total{0};
  std::atomic<uint64_t> transfer_count{0};
  std::atomic<uint64_t> transfer_ns_total{0};
  std::atomic<uint64_t> transfers_total{0};
  std::atomic<uint64_t> duplicates_total{0};
  std::atomic<uint64_t> wal_batch_build_null_total{0};
  std::atomic<uint64_t> wal_batch_submit_fail_total{0};
  std::atomic<int32_t> wal_batch_submit_fail_status_last{0};
  std::atomic<uint64_t> wal_wait_ns_total{0};
  std::atomic<uint64_t> wal_wait_count{0};
  std::atomic<uint64_t> wal_false_ack_blocked_total{0};
  std::atomic<uint64_t> wal_false_ack_gap_min{0};
  std::atomic<uint64_t> wal_false_ack_gap_max{0};
  std::atomic<uint64_t> wal_false_ack_gap_changes_total{0};
  std::atomic<uint64_t> wal_ack_ahead_of_local_fsync_total{0};
  std::atomic<uint64_t> wal_ack_ahead_of_local_fsync_max{0};
  std::atomic<uint64_t> wal_ack_no_durable_copy_total{0};
  std::atomic<uint64_t> wal_batch_fail_noreason_total{0};
  std::atomic<uint64_t> retryable_refusals_total{0};
  std::atomic<uint64_t> hot_ring_stale_total{0};
  std::atomic<uint64_t> retired_index_hits_total{0};
  // Durable rejections.
  std::atomic<uint64_t> idem_floor_retired_hits_total{0};
  std::atomic<uint64_t> reject_unrecorded_retryable_total{0};
  std::atomic<uint64_t> reject_walseq0_single_total{0};
  std::atomic<uint64_t> reject_walseq0_notready_total{0};
  std::atomic<uint64_t> reject_published_without_walseq_total{0};
  std::atomic<uint64_t> rejected_total{0};
  std::atomic<uint64_t> tiered_rejected_total{0};
  std::atomic<uint64_t> tiered_transfers_total{0};
  std::atomic<uint64_t> tiered_duplicates_total{0};
  std::atomic<uint64_t> reject_publish_conflicts{0};  // not published
  // Rejection counting into the record seqs.
  std::atomic<uint64_t> reject_claim_skip_ckpt_total{0};
  std::atomic<uint64_t> reject_claim_skip_base_total{0};
  std::atomic<uint64_t> reject_claim_skip_flag_total{0};
  std::atomic<uint64_t> reject_claim_skip_cold_total{0};
  std::atomic<uint64_t> reject_claim_cold_equal_total{0};
  std::atomic<uint64_t> reject_claim_cold_higher_total{0};
  std::atomic<uint64_t> reject_claim_cold_zero_total{0};
  std::atomic<uint64_t> reject_claim_cold_skipped_in_replay_total{0};
  std::atomic<uint64_t> reject_claim_won_total{0};
  std::atomic<uint64_t> reject_claim_cold_above_watermark_total{0};
  std::atomic<uint64_t> reject_claim_cold_lookups_total{0};
  std::atomic<uint64_t> seq_bump_sites[ENGINE_SEQ_SITE_COUNT] = {};
  // Idempotency glue.
  std::atomic<uint64_t> idem_retired_absent_total{0};
  std::atomic<uint64_t> dedup_cold_duplicate_total{0};
  std::atomic<uint64_t> terminal_seq0_refused_total{0};
  std::atomic<uint64_t> dedup_publish_count{0};
  std::atomic<uint64_t> dedup_uncovered_published_hi{0};
  // Settle order and the answer map.
  std::atomic<uint64_t> unc_settle_waits{0};
  std::atomic<uint64_t> unc_settle_wait_ns_total{0};
  std::atomic<uint64_t> unc_settle_order_timeouts{0};
  std::atomic<uint64_t> unc_reserve_failed{0};
  std::atomic<uint64_t> unc_retire_missing{0};
  std::atomic<uint64_t> answer_map_fallbacks{0};
  std::atomic<uint64_t> unc_anomaly_warn_ns{0};  // monotonic time of the last anomaly warning (one a second)
  // Prefix admissibility outcomes.
  std::atomic<uint64_t> adm_batches_fully_admissible_total{0};
  std::atomic<uint64_t> adm_batches_infeasible_total{0};
  std::atomic<uint64_t> adm_batches_partial_prefix_total{0};
  // Two-phase transfers.
  std::atomic<uint64_t> reserves_total{0};
  std::atomic<uint64_t> commits_total{0};
  std::atomic<uint64_t> rollbacks_total{0};
  std::atomic<int64_t> pending_reservations{0};  // open reservations; never below 0
  std::atomic<uint64_t> reserve_ns_total{0};
  std::atomic<uint64_t> reserve_count{0};
  std::atomic<uint64_t> commit_ns_total{0};
  std::atomic<uint64_t> commit_count{0};
  std::atomic<uint64_t> rollback_ns_total{0};
  std::atomic<uint64_t> rollback_count{0};
  std::atomic<uint64_t> hot_ring_status_cleared_total{0};
  std::atomic<uint64_t> rollback_release_after_install_total{0};
  std::atomic<uint64_t> reservations_expired_total{0};
  std::atomic<uint64_t> reserve_expire_unreleasable_total{0};    // expiry records that matched but released nothing
  std::atomic<uint64_t> reserve_expire_unreleasable_warn_ns{0};  // monotonic time of the last such warning
};

constexpr uint32_t EVICT_BATCH_BUCKETS = 7;  // at most 16, 32, 64, 128, 256, 512, more

// Eviction of final identities from memory to the idempotency store.
struct IdentityEviction {
  std::mutex mutex;                     // serialises evictions; snapshot install takes it too
  std::atomic<uint64_t> last_bound{0};  // every final identity at or below it was evicted
  std::atomic<uint64_t> passes{0};
  std::atomic<uint64_t> evicted_entries{0};
  std::atomic<uint64_t> capped_batches{0};
  std::atomic<uint64_t> batch_buckets[EVICT_BATCH_BUCKETS] = {};
  std::atomic<uint64_t> largest_batch{0};
  std::atomic<uint64_t> publish_ns_total{0};
  std::atomic<uint64_t> publish_ns_longest{0};
  // Partition sweep (one sweeper at a time: the evictor thread).
  std::atomic<uint32_t> sweep_cursor{0};
  std::atomic<uint64_t> sweep_pass_start_ns{0};
  std::atomic<uint64_t> sweep_last_pass_ns{0};
  std::atomic<uint64_t> sweep_passes{0};
  std::atomic<uint32_t> sweep_saturated{0};
  std::atomic<uint64_t> sweep_final_seen{0};
  std::atomic<uint64_t> sweep_proven{0};
  std::atomic<uint64_t> sweep_unproven{0};
  std::atomic<uint64_t> sweep_unproven_age[4] = {};  // < 1,000, < 10,000, < 100,000, older (seqs behind)
  std::atomic<uint64_t> sweep_unproven_phase[8] = {};
  std::atomic<uint64_t> sweep_nonfinal_skipped{0};
  std::atomic<uint64_t> sweep_zero_seq_skipped{0};
  std::atomic<uint64_t> sweep_queued{0};
  std::atomic<uint64_t> sweep_already_queued{0};
  std::atomic<uint64_t> sweep_held_for_walk{0};  // durable entries above the coverage cursor left resident
  std::atomic<uint64_t> sweep_proof_failures{0};
  std::atomic<uint64_t> sweep_removed{0};
};

// Who writes the history records of a committed frame: the query-record emitter those of the frames in
// (from_seq, until_seq], every write and apply path those of the others. The emitter's start and stop fix the range
// under the mutex, reading the published seq in state HISTORY_OWNER_MOVING; a path asks only once its own frame is
// published, so the path and the emitter never both take a frame, nor both leave it.
enum HistoryOwnerState : uint8_t {
  HISTORY_BY_PATHS = 0,         // no emitter has started
  HISTORY_BY_EMITTER = 1,       // frames above from_seq are the emitter's
  HISTORY_OWNER_MOVING = 2,     // the emitter is starting or stopping: ask under the mutex
  HISTORY_EMITTER_STOPPED = 3,  // frames in (from_seq, until_seq] were the emitter's
};

struct HistoryOwner {
  std::mutex mutex;  // held by the emitter's start and stop, and by an apply path from its choice to its publish
  std::atomic<uint8_t> state{HISTORY_BY_PATHS};
  std::atomic<uint64_t> from_seq{0};
  std::atomic<uint64_t> until_seq{0};
};

// The write admission word: every caller-facing write call counts itself in from its entry to its answer; the
// shutdown sets the closed bit for the life of the engine object and waits (futex) for the count to reach zero.
constexpr uint32_t WRITE_ADMISSION_CLOSED = 0x80000000u;
static_assert(sizeof(std::atomic<uint32_t>) == 4 && std::atomic<uint32_t>::is_always_lock_free);

// Everything above, embedded once in the engine as `write`.
// Plain batches whose client stopped waiting for the frame at wal_write_timeout_us: each ends (settles or undoes
// once the log answers) on a thread of its own, at most ENGINE_LATE_END_MAX at a time. A late end holds its
// batch's write admission, so the shutdown's drain waits for it; the shutdown then joins the threads.
constexpr uint32_t ENGINE_LATE_END_MAX = 64;
struct EngineLateEnds {
  std::mutex mutex;
  pthread_t threads[ENGINE_LATE_END_MAX] = {};
  uint8_t state[ENGINE_LATE_END_MAX] = {};  // 0 free, 1 running, 2 ended and not joined yet
  uint8_t closed = 0;                       // set by the shutdown: no thread is started after it
  std::atomic<uint64_t> total{0};           // batches whose end ran late
};

struct EngineWritePath {
  std::atomic<uint32_t> admission_word{0};  // WRITE_ADMISSION_CLOSED | calls inside
  StageGate gate;
  BatchScratchPool scratch;
  CutBarrier cut;
  HotRing hot_ring;
  AdmissionGates admission;
  TransferPathCounters counters;
  IdentityEviction eviction;
  std::atomic<uint8_t> settle_order_enforced{0};  // one WAL lane: frames settle in seq order
  std::atomic<uint8_t> settle_degraded{0};        // sticky until restart
  HistoryOwner history_owner;                     // who writes each frame's history records
  std::atomic<uint64_t> install_generation{0};    // raised by every state-snapshot install
  std::atomic<uint64_t> reject_base_snapshot_seq{0};
  std::atomic<uint64_t> reject_base_checkpoint_seq{0};
  // Opt-in step timing of the plain batch (ledger_engine_phase_timing.h); null, the default, records nothing.
  std::atomic<EnginePhaseTimings*> phase_timings{nullptr};
  EngineLateEnds late_ends;
};

// Open and shutdown. The open calls engine_batch_scratch_init after sizing (it resolves the gate's capacity
// from batch_stage_concurrency, else the CPU budget) and engine_write_path_init after the WAL lane count is known;
// destroy runs on shutdown and on a failed open, and is safe on a never-initialised engine.
int engine_batch_scratch_init(LedgerEngine* engine);
void engine_batch_scratch_destroy(LedgerEngine* engine);
void engine_write_path_init(LedgerEngine* engine);
// Hands the engine its hot ring (slot_count a power of two, or 0 for none); the memory stays the caller's.
int engine_hot_ring_attach(LedgerEngine* engine, HotRingSlot* slots, uint32_t slot_count, uint64_t ttl_ns);

// Whether the emitter writes the history records of the frame at seq; a write path asks once it published seq.
bool engine_history_by_emitter(LedgerEngine* engine, uint64_t seq);
// The highest frame the emitter may walk, given the published seq the drain read just before: published while it
// runs, its last frame once stopped, 0 while it is being started or stopped.
uint64_t engine_history_emitter_bound(LedgerEngine* engine, uint64_t published);

// An apply path that publishes its frame only after the apply (committed-frame apply, gap closer) holds this from
// its choice of history mode to its publish, so the emitter cannot start or stop between the two.
struct HistoryOwnerHold {
  HistoryOwner* owner;
  explicit HistoryOwnerHold(LedgerEngine* engine);
  ~HistoryOwnerHold() { owner->mutex.unlock(); }
  HistoryOwnerHold(const HistoryOwnerHold&) = delete;
  HistoryOwnerHold& operator=(const HistoryOwnerHold&) = delete;
  bool by_emitter(uint64_t seq) const;
};

// The emitter's start or stop: locks the owner and reads the published seq; to_emitter or to_stopped fixes the
// new range, and a move left without either (a start that failed) puts back the state it found.
struct HistoryOwnerMove {
  HistoryOwner* owner;
  uint8_t before;
  uint64_t published;
  bool moved = false;
  explicit HistoryOwnerMove(LedgerEngine* engine);
  ~HistoryOwnerMove();
  HistoryOwnerMove(const HistoryOwnerMove&) = delete;
  HistoryOwnerMove& operator=(const HistoryOwnerMove&) = delete;
  void to_emitter(uint64_t from_seq);
  void to_stopped(uint64_t until_seq);
};
