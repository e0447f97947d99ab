// The engine's maintenance threads: the dedup evictor ("odb-evict"), the TTL reaper ("odb-ttl") and the query
// repair thread ("odb-qrepair"), with the floor sweep, the headroom estimator and the stale-pending report.
// Invariant: each thread notices its stop flag (EngineThreads) within 100 ms; hot-ring slots change only under
// their spin byte, partition entries only under the partition lock.
// Started and joined by engine start/shutdown; the floor sweep is also called by boot and checkpoint code.
#pragma once

#include <stdint.h>

#include <atomic>

#include "engine/ledger_engine_maint.h"

struct LedgerEngine;
struct EngineMetrics;

// Thread bodies; each takes the engine.
void* dedup_evictor_thread_fn(void* engine);
void* ttl_reaper_thread_fn(void* engine);
void* query_repair_thread_fn(void* engine);

// ---------------------------------------------------------------------------------------------------------
// Headroom estimator: one sample per call (the evictor calls it at most every 10 s).

struct DedupHeadroomWindow {
  uint64_t previous_ns;  // 0 = no sample yet
  uint64_t resident;
  uint64_t batch_seq;
  uint64_t taken_in;
  uint32_t windows;      // consecutive growth windows above the hot target
  double min_growth;     // smallest growth rate among them (per s)
  uint64_t last_warn_ns;  // 0 = never warned
};

struct DedupHeadroomResult {
  uint8_t valid;
  uint8_t over_limit;  // the residents the durable lag holds exceed the hard limit
  uint8_t soon;        // projected to reach the hard limit in under 10 minutes
  uint64_t resident;
  uint64_t lag_held;
  uint64_t lag_batches;
  double growth;  // residents per s
  double ingest;  // identities taken in per s
  double lag_seconds;
  double min_growth;
  uint32_t windows;
};

struct DedupHeadroomAnswer {
  int warn;
  double seconds_to_limit;  // INFINITY when not projected
};

DedupHeadroomAnswer engine_dedup_headroom_window(DedupHeadroomWindow* state, uint64_t now_ns, uint64_t resident,
                                                 uint64_t batch_seq, uint64_t taken_in, uint64_t covered_seq,
                                                 uint64_t hot_target, uint64_t hard_limit, DedupHeadroomResult* out);

// ---------------------------------------------------------------------------------------------------------
// Dedup evictor: state of one thread, the decisions it takes, and one cycle.

// Wedge clock: the resident count stuck at the hard limit with nothing released.
struct DedupWedgeState {
  uint64_t start_ns;      // 0 = not running
  uint64_t last_warn_ns;  // 0 = no warning standing
};
constexpr int DEDUP_WEDGE_NONE = 0;
constexpr int DEDUP_WEDGE_WARN = 1;     // log the wedge warning now
constexpr int DEDUP_WEDGE_CLEARED = 2;  // log the cleared line now
// wedged: the resident count is at or above the limit and the cycle released and proved nothing.
int engine_dedup_wedge_step(DedupWedgeState* state, uint64_t now_ns, int wedged, uint64_t* seconds_out);

// Sweep slices for one cycle: a full pass of 64-partition slices while more identities are resident than the hot
// target, else one per 25 ms the evict step took, at most a full pass.
uint32_t engine_dedup_sweep_slices(uint64_t step_ns, uint32_t partition_count, bool over_target);

struct DedupEvictorLocal {
  uint64_t cycle;              // number of the cycle running (from 1)
  uint64_t cap_hits_reported;  // cap hits at the last periodic report
  uint64_t headroom_last_ns;   // 0 = never ran
  DedupWedgeState wedge;
  DedupHeadroomWindow headroom;
};

constexpr int DEDUP_EVICTOR_SLEEP = 0;
constexpr int DEDUP_EVICTOR_AGAIN = 1;
constexpr int DEDUP_EVICTOR_EXIT = -1;
// One evictor cycle; now_ns drives the wedge clock and the headroom windows (durations use the real clock).
int dedup_evictor_cycle(LedgerEngine* engine, DedupEvictorLocal* local, uint64_t now_ns);
// Whether a cycle that moved `moved` identities leaves work that starts the next cycle at once: the handoff ring
// still holds a batch's worth (backlog), the cycle moved as much while more are resident than the hot target, or
// writers wait at the hard limit. A cycle that moved nothing, or only a trickle, sleeps: each cycle that moves any
// writes a run to every shard with its syncs, and a tier that cannot take identities is not spun on.
bool engine_dedup_evictor_work_left(int64_t moved, uint64_t backlog, uint64_t resident, uint64_t hot_target,
                                    uint32_t waiters);
// Whether writers held at the hard limit may still be let in by a later cycle: this one moved identities, or more
// are on their way to the evictor (still on the handoff ring, or in frames written but not yet published, whose
// identities it takes once they are). A fault, or nothing moved with nothing coming, is no progress.
bool engine_dedup_evictor_progress(int64_t moved, uint64_t backlog, uint64_t assigned_seq, uint64_t published_seq);
void dedup_evictor_log_stats(LedgerEngine* engine, const char* reason, int level);

// ---------------------------------------------------------------------------------------------------------
// TTL reaper.

// The wait before the next pass (ns): a back-off after failed expire frames, else the rest of the interval,
// never past the next sweep time.
uint64_t engine_ttl_reaper_wait_ns(uint64_t pass_interval_ns, uint32_t failed_passes, uint64_t pass_took_ns,
                                   uint64_t now_ns, uint64_t next_sweep_ns);

struct TtlReaperLocal {
  uint64_t next_sweep_ns;        // 0: the first pass sweeps
  uint64_t last_stall_warn_ns;   // 0 = never
};
// One reaper pass at now_ns; answers the wait before the next one.
uint64_t ttl_reaper_pass(LedgerEngine* engine, TtlReaperLocal* local, uint64_t now_ns, uint64_t sweep_interval_ns,
                         uint64_t pass_interval_ns);

// Floor sweep: identities retired plus cold identities dropped, -1 when the floor drop failed, 0 for no engine.
int64_t engine_idem_floor_sweep(LedgerEngine* engine);
// The partition scan's callback: context is a FloorSweepContext.
struct FloorSweepContext {
  LedgerEngine* engine;
  uint64_t retired;
  uint64_t hot_expired;
};
void resident_sweep_expire_cb(void* context, const uint8_t* id);
// Cold floor-drop ceiling: min(bound, snapshot boundary seq).
uint64_t engine_floor_drop_ceiling(uint64_t bound, uint64_t snapshot_boundary_seq);
// Every live hot-ring slot whose expiry HLC is non-zero and below now_hlc becomes expired; the count.
uint64_t engine_hot_ring_expire_deadlines(LedgerEngine* engine, uint64_t now_hlc);

// ---------------------------------------------------------------------------------------------------------
// Query repair.

// Back-off before the next cold repair: the cool-down (1 s when 0) doubled count + 1 times, at most one hour.
uint64_t engine_cold_repair_backoff_ms(uint32_t cooldown_ms, uint32_t repair_count);

constexpr int COLD_REPAIR_WAIT = 0;       // not yet time; the flag stays
constexpr int COLD_REPAIR_EXHAUSTED = 1;  // clear the flag, report, never repair again
constexpr int COLD_REPAIR_CLEAN = 2;      // clear the flag: no damaged run left
constexpr int COLD_REPAIR_RUN = 3;        // clear the flag, request a repair, close reads
struct ColdRepairDecision {
  int action;
  uint32_t count_after;
  uint64_t next_ns;
  uint64_t backoff_ms;
};
// damaged is only read when it is time to look (the caller may pass a lazily counted value through a probe).
ColdRepairDecision engine_cold_repair_decide(uint32_t repair_count, uint64_t next_repair_ns, uint64_t now_ns,
                                             uint32_t damaged, uint32_t cooldown_ms);

struct QueryRepairLocal {
  uint32_t retry_delay_s;  // 1 to 60
  uint32_t polls;
};
constexpr int QUERY_REPAIR_EXIT = -1;
constexpr int QUERY_REPAIR_AGAIN = 0;       // loop again at once
constexpr int QUERY_REPAIR_POLL = 1;        // sleep 100 ms
constexpr int QUERY_REPAIR_RETRY = 2;       // sleep *sleep_s_out seconds in 1 s steps
constexpr int QUERY_REPAIR_GATE_WAIT = 3;   // sleep 1 ms: another rebuild holds the gate
int query_repair_step(LedgerEngine* engine, QueryRepairLocal* local, uint64_t now_ns, uint32_t* sleep_s_out);

// Stale-pending report (nothing without an engine).
void engine_warn_stale_pending(LedgerEngine* engine);

// Copies the counters and gauges above into their metrics slots.
void engine_maint_get_metrics(LedgerEngine* engine, EngineMetrics* out);
