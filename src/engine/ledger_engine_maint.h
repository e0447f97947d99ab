// The maintenance threads' counters and gauges, part of the engine record: the dedup evictor's, the floor sweep's,
// the query repair's and the dead-hold reaper's. The threads themselves are node's (node/ledger_engine_maint.h).
// Invariant: the counters only grow; the floor sweep's fields change only under floor_mutex.
#pragma once

#include <stdint.h>

#include <atomic>
#include <mutex>

// Counters and gauges of the maintenance threads (part of the engine record; read into the engine metrics).
struct EngineMaintState {
  // Dedup evictor.
  std::atomic<uint64_t> evict_cycles{0};
  std::atomic<uint64_t> evict_capped_cycles{0};  // cycles that hit the evict batch cap and ran again at once
  std::atomic<uint64_t> evict_extra_slices{0};   // sweep slices beyond the first, paced by the step's cost
  std::atomic<uint64_t> evict_step_ns_total{0};
  std::atomic<uint64_t> evict_sweep_ns_total{0};
  std::atomic<uint64_t> evict_book_ns_total{0};
  std::atomic<uint64_t> evict_idle_ns_total{0};
  std::atomic<uint64_t> evict_empty_cycles{0};     // cycles that moved nothing (the stats histogram's 0 bucket)
  std::atomic<uint64_t> resident_growth_per_s{0};  // gauge
  std::atomic<uint64_t> resident_lag_held{0};      // gauge: residents the durable lag keeps in memory
  std::atomic<uint64_t> headroom_warnings{0};
  // Floor sweep.
  std::atomic<uint64_t> floor_hot_expired{0};
  std::atomic<uint64_t> floor_retired{0};
  std::atomic<uint64_t> floor_cold_runs_dropped{0};
  std::atomic<uint64_t> floor_cold_dropped{0};
  std::atomic<uint64_t> floor_drop_ceiling{0};  // gauge
  std::mutex floor_mutex;                       // one floor sweep at a time; guards the three below
  uint64_t floor_scanned = 0;                   // floor of the last complete partition scan
  uint64_t floor_scanned_generation = 0;        // state-install generation at that scan
  uint8_t floor_scanned_valid = 0;
  // Query repair and the stale-pending report.
  std::atomic<uint64_t> query_repair_failures{0};
  std::atomic<uint64_t> query_catchups_done{0};
  std::atomic<uint64_t> query_catchup_last_ms{0};
  std::atomic<uint64_t> stale_detail_logged_ns{0};  // monotonic; 0 = never
  std::mutex pending_report_mutex;                  // snapshot install holds it; the report only tries it
  // Dead-hold reaper: one sweep at a time, and what its sweeps found.
  std::mutex dead_hold_reap_mutex;
  std::atomic<uint64_t> dead_holds_reaped{0};
  std::atomic<uint64_t> dead_holds_reaped_resident{0};
  std::atomic<uint64_t> dead_holds_reaped_cold{0};
  std::atomic<uint64_t> dead_holds_unresolved{0};
  std::atomic<uint64_t> dead_hold_sweeps_abandoned_install{0};
  std::atomic<uint64_t> dead_hold_sweeps_abandoned_incomplete{0};
  // Snapshot installs and checkpoint heals, as the reaper's log line reports them (set by their writers).
  std::atomic<uint64_t> installs_total{0};
  std::atomic<uint64_t> unc_install_refused_total{0};  // installs refused while staged effects stayed unsettled
  std::atomic<uint64_t> last_install_seq{0};
  std::atomic<uint64_t> last_install_hlc{0};
  std::atomic<uint64_t> heals_total{0};
  std::atomic<uint64_t> last_heal_seq{0};
};
