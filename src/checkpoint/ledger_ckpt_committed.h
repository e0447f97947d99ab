// The committed-WAL checkpoint: the committed position it stands on, and the outcome figures and gauges it keeps
// on the live engine.
// Invariant: a checkpoint never stands above what the cluster committed and this node applied; a node alone (no
// peers, fewer than two voters) commits what it published.
// Callers: the checkpoint itself and the warm mirror's feed and take.
#pragma once

#include <stdint.h>

#include <atomic>

struct LedgerEngine;

// Duration histogram bounds in milliseconds (inclusive); one more bucket holds everything above the last.
constexpr uint32_t CHECKPOINT_DURATION_BUCKETS = 11;
constexpr uint64_t CHECKPOINT_DURATION_BOUNDS_MS[CHECKPOINT_DURATION_BUCKETS] = {10,   50,   100,   250,   500,  1000,
                                                                                  2500, 5000, 10000, 30000, 60000};

// Part of the live engine record as `ckpt_committed`; every field is written with atomic stores or adds.
struct CheckpointCommittedState {
  // Outcomes.
  std::atomic<uint64_t> written_total{0}, deferred_total{0}, failures_total{0};
  std::atomic<uint64_t> last_duration_ns{0}, max_duration_ns{0}, duration_ns_total{0}, last_unix_ms{0};
  std::atomic<uint64_t> duration_buckets[CHECKPOINT_DURATION_BUCKETS + 1] = {};
  std::atomic<uint64_t> range_bounded_total{0};
  std::atomic<uint64_t> impossible{0};  // 0/1: the mirror cannot take the next frame within its identity budget
  std::atomic<uint64_t> over_hole_total{0};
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
};

// The target seq and its term: the cluster's committed-and-applied index; on a node alone, the engine's published
// batch seq when higher (with the term of the last log entry), and the commit index while both are 0.
void checkpoint_pick_target(LedgerEngine* engine, uint64_t* out_seq, uint64_t* out_term);
