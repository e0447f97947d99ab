// The adaptive write ceiling: the ceiling that follows the node's resource pressure (checkpoints, WAL ring,
// idempotency residency and hand-off), the checkpoint cost per write batch, the quorum ceiling across voters, and the
// virtual-time token bucket that paces writes against a rate; also the engine's write-ceiling fields.
// Invariant: a rated ceiling stays within [0.1, 1] x its rating and moves at most once per 5 s; a bucket is one word
// changed only by compare-and-swap, so admissions and refunds from any number of threads neither lose nor invent time.
// Callers: the daemon's AT-6 tick (ceiling), the client API server's write admission and record-page pacer (bucket).
#pragma once

#include <stdint.h>

#include <atomic>

struct ResourceCeiling {
  double rated_ops;         // rated throughput in ops/s; 0 disables the ceiling
  double ceiling_ops;       // current ceiling in ops/s
  uint64_t next_update_ns;  // an update before this monotonic time does nothing
  uint32_t last_flags;      // pressure flags of the last cut
  uint64_t cuts;
  uint64_t grows;
};

// The pressure inputs of one update; a negative value means the signal is missing.
struct CeilingSignals {
  double ckpt_load;          // checkpoint seconds per batch x batches per second
  double wal_ring_headroom;  // time until the WAL ring is full / the reclaim horizon
  double dedup_resident;     // resident identities / the hot tier's hard limit
  double handoff_ratio;      // hand-off rate / arrival rate
  uint64_t ckpt_last_ns;     // monotonic time of the last checkpoint event; 0 unknown
  uint64_t ckpt_interval_ns;  // the checkpoint interval expected; 0 unknown
};

// Pressure flags (ResourceCeiling::last_flags), in the order the daemon names them.
constexpr uint32_t RC_PRESSURE_CHECKPOINT = 0x01;
constexpr uint32_t RC_PRESSURE_WAL_RING = 0x02;
constexpr uint32_t RC_PRESSURE_DEDUP_RESIDENT = 0x04;
constexpr uint32_t RC_PRESSURE_DEDUP_HANDOFF = 0x08;
constexpr uint32_t RC_PRESSURE_MISSING = 0x10;

// rc_update results.
constexpr int RC_UNCHANGED = 0;
constexpr int RC_CUT = 1;
constexpr int RC_GROWN = 2;

// rc_ckpt_cost_per_batch methods.
constexpr uint32_t RC_COST_NONE = 0;
constexpr uint32_t RC_COST_FITTED = 1;
constexpr uint32_t RC_COST_BUSY_LATEST = 2;

// Both rates become max(rated_ops, 0); everything else 0.
void rc_init(ResourceCeiling* rc, double rated_ops);
// The ceiling in ops/s, 0 when there is no rating.
double rc_rate(const ResourceCeiling* rc);
// At most once per 5 s: a cut by 20 % (never below 10 % of the rating) when any signal is under pressure or missing,
// a grow by 5 % of the rating (never above it) when every signal is comfortable. RC_UNCHANGED, RC_CUT or RC_GROWN.
int rc_update(ResourceCeiling* rc, uint64_t now_ns, const CeilingSignals* signals);
// Checkpoint seconds per write batch over count recorded checkpoints (batches covered and duration each, latest the
// newest's index, interval_ns the time between the last two completions or 0); *method_out gets the RC_COST_* used.
double rc_ckpt_cost_per_batch(const uint64_t* batches, const uint64_t* durations_ns, uint32_t count, uint32_t latest,
                              uint64_t interval_ns, uint32_t* method_out);
// The highest value a majority of the first min(count, 64) values reach; 0xFFFFFFFF for no values. A voter without
// a ceiling is given 0xFFFFFFFF by the caller.
uint32_t rc_quorum_ceiling(const uint32_t* values, uint32_t count);

// The engine's write ceiling, set by the daemon's AT-6 tick and read by the write admission (the engine holds one,
// see ledger_engine_write_ceiling in engine/ledger_engine.h).
struct EngineWriteCeiling {
  std::atomic<uint32_t> rate_ops{0};    // items per second; 0 = no ceiling
  std::atomic<uint64_t> bucket_tat{0};  // the bucket: monotonic ns at which it is next empty (0 is valid)
  std::atomic<uint64_t> refusals{0};    // writes the ceiling refused
};

// 1 when n operations (at least 1) fit the bucket at rate per second, their time then charged; 0 when refused. The
// bucket holds a burst of 1024 operations plus 100 ms; a rate of 0 or less admits everything and charges nothing.
int rc_bucket_admit(std::atomic<uint64_t>* tat, uint64_t now_ns, uint32_t n, double rate);
// As rc_bucket_admit with a burst room of `room` operations (0: 100 ms only) instead of 1024.
int rc_bucket_admit_room(std::atomic<uint64_t>* tat, uint64_t now_ns, uint32_t n, uint32_t room, double rate);
// Gives back the time charged for n operations; the word never goes below 0.
void rc_bucket_refund(std::atomic<uint64_t>* tat, uint32_t n, double rate);
// Test seam, unset by default: while set, rc_bucket_admit answers hook(0, ...) and rc_bucket_refund calls
// hook(1, ...) with now_ns 0.
typedef int (*RcBucketTestHook)(int refund, std::atomic<uint64_t>* tat, uint64_t now_ns, uint32_t n, double rate);
void rc_bucket_test_set_hook(RcBucketTestHook hook);
