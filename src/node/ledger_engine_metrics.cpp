// engine_get_metrics: gathers one engine's counters and gauges into the flat EngineMetrics record.
// Invariant: only atomic loads and the callees' own short locks, never two at once; the only I/O is the
// process's own statistics. The record is not one consistent cut: related counters may differ in flight.
// Called by the daemon once a second and once more when the engine halts.
#include "node/ledger_engine_metrics.h"
#include "query/ledger_engine_query.h"

#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>

#include "apply/ledger_query_emit.h"
#include "cluster/ledger_cluster.h"
#include "dedup/ledger_dedup_store.h"
#include "engine/ledger_engine.h"
#include "foundation/ledger_arena.h"
#include "foundation/ledger_clock.h"
#include "foundation/ledger_status.h"
#include "foundation/ledger_watchdog.h"
#include "node/ledger_engine_maint.h"
#include "planning/ledger_io_stats.h"
#include "security/ledger_api_keys.h"
#include "security/ledger_jwt.h"
#include "store/ledger_partition_index.h"
#include "store/ledger_pidx_checkpoint.h"
#include "twophase/ledger_reserve_expiry.h"
#include "wal/wal.h"

namespace {

template <typename T>
uint64_t load(const std::atomic<T>& counter) {
  return uint64_t(counter.load(std::memory_order_relaxed));
}

// Resident and total size from /proc/self/statm (both 0 when unreadable), CPU time from getrusage.
void metrics_fill_process(EngineMetrics* out) {
  FILE* statm = fopen("/proc/self/statm", "re");
  if (statm) {
    unsigned long long total_pages = 0, resident_pages = 0;
    if (fscanf(statm, "%llu %llu", &total_pages, &resident_pages) == 2) {
      long page = sysconf(_SC_PAGESIZE);
      uint64_t page_bytes = page > 0 ? uint64_t(page) : 4096;
      out->process_rss_bytes = resident_pages * page_bytes;
      out->process_vsz_bytes = total_pages * page_bytes;
    }
    fclose(statm);
  }
  struct rusage usage;
  if (getrusage(RUSAGE_SELF, &usage) == 0) {
    out->process_cpu_user_ns =
        uint64_t(usage.ru_utime.tv_sec) * 1000000000ULL + uint64_t(usage.ru_utime.tv_usec) * 1000ULL;
    out->process_cpu_sys_ns =
        uint64_t(usage.ru_stime.tv_sec) * 1000000000ULL + uint64_t(usage.ru_stime.tv_usec) * 1000ULL;
  }
}

void metrics_fill_dedup_debt(DedupStoreHandle* dedup, EngineMetrics* out) {
  DedupCompactionDebt debt;
  dedup_store_compaction_debt(dedup, &debt);
  out->dedup_compaction_pending_bytes = debt.pending_bytes;
  out->dedup_compaction_pending_runs = debt.pending_runs;
  out->dedup_compaction_oldest_age_seconds = debt.oldest_age_ns / 1000000000ULL;
  out->dedup_compaction_input_bytes_total = debt.input_bytes_total;
  out->dedup_compaction_output_bytes_total = debt.output_bytes_total;
  out->dedup_compaction_active = debt.active_merges;
  out->dedup_compaction_merge_failures_total = debt.merge_failures_total;
  out->dedup_compaction_backoff_runs = debt.backoff_runs;
  out->dedup_floor_drop_deferred_total = debt.floor_drops_deferred_total;
  out->dedup_floor_drop_deferred_consecutive = debt.floor_drops_deferred_consecutive;
  out->dedup_worst_shard = debt.worst_shard;
  out->dedup_total_runs = debt.total_runs;
  out->dedup_shard_count = debt.shard_count;
  out->dedup_live_runs = debt.max_shard_live_runs;
  out->dedup_manifest_broken = debt.manifest_broken_shards;
  out->dedup_live_bytes = debt.live_bytes;
  out->dedup_publish_assist_waits = debt.publish_waits;
  out->dedup_publish_assist_refused = debt.publish_refusals;
}

// The partition index's slab figures (slots 166-171) and its growth and fullest sub-table (203-216).
void metrics_fill_partition(LedgerEngine* engine, EngineMetrics* out) {
  PartitionIndex* index = &engine->partition_index;
  if (!index->slabs) return;
  pidx_store_slab_stats(index, &out->idem_slab_slots_allocated, &out->idem_slab_tombstones,
                        &out->idem_slab_max_partition_occupancy, &out->idem_slab_slots_max);
  out->idem_slab_cap_hits = load(index->grow_failures);
  out->idem_slab_rehash_total = load(index->same_size_rebuilds);
  out->partition_rebuild_total = load(index->grows_completed);
  out->partition_rebuild_entries = load(index->grow_entries_moved);
  out->partition_rebuild_ns_max = load(index->grow_ns_max);
  out->partition_insert_full = load(index->insert_failures);
  out->partition_inline_grow_total = load(index->inline_rehashes);
  out->partition_graveyard_bytes = load(index->graveyard_bytes);
  uint32_t worst_partition = 0;
  pidx_store_worst_sprig(index, &out->partition_worst_live, &out->partition_worst_tombstones,
                         &out->partition_worst_used, &out->partition_worst_capacity, &worst_partition,
                         &out->partition_probe_length_max);
  out->partition_worst_id = worst_partition;
  uint64_t waited_ms = 0;
  partition_grower_stalled(index, ledger_mono_ns(), UINT64_MAX, &waited_ms);
  out->partition_grow_last_sweep_age_ms = waited_ms;
  out->partition_grow_stall_warnings_total = __atomic_load_n(&index->grower_stall_warnings, __ATOMIC_RELAXED);
}

// Lane 0's hash chain (slots 270-276) and the WAL's own record (315-469).
void metrics_fill_wal(WalState* wal, EngineMetrics* out) {
  out->wal_lane0_oldest_retained = wal_oldest_retained_seq(wal, 0);
  uint64_t chain_seq = 0;
  if (wal_chain_head(wal, 0, &chain_seq, out->wal_chain_head) == 0) {
    out->wal_chain_seq = chain_seq;
    out->wal_chain_valid = 1;
  } else {
    memset(out->wal_chain_head, 0, sizeof(out->wal_chain_head));
  }
  out->wal_chain_mode = uint8_t(wal_chain_mode(wal));
  out->wal_chain_paused_seconds = wal_chain_pause_observe(wal, ledger_mono_ns() / 1000000ULL) / 1000;
  wal_get_metrics(wal, &out->wal);
  // The daemon's periodic decision reads refused rollovers here to rotate the fallback generation off a full ring.
  out->wal_rollover_unavailable_total = wal_rollover_refused_total(wal);
  out->wal_lane0_assigned_seq = out->wal.lane0_assigned_seq;
  out->wal_lane0_durable_seq = out->wal.lane0_durable_seq;
}

}  // namespace

namespace {

// The coverage indexer's own counters: what it published, how far its cursor is behind the published batch
// sequence, its adaptive batch and the walk's durable-flag shortcut.
void metrics_fill_coverage_indexer(const DedupIndexCounters& c, EngineMetrics* out) {
  out->dedup_index_entries = load(c.entries);
  out->dedup_index_hot_removals = load(c.hot_removals);
  out->dedup_index_publish_ns_total = load(c.publish_ns_total);
  out->dedup_index_publish_ns_max = load(c.publish_ns_max);
  out->dedup_index_lag_entries = load(c.lag);
  out->dedup_index_publish_batch = load(c.batch);
  out->dedup_index_publish_batch_hwm = load(c.batch_hwm);
  out->dedup_index_backlog_entries = load(c.backlog);
  out->dedup_index_batch_grow_total = load(c.batch_grows);
  out->dedup_index_batch_shrink_total = load(c.batch_shrinks);
  out->dedup_index_durable_seq = load(c.durable_seq);
  out->dedup_index_marked_queue_total = load(c.marked_via_queue);
  out->dedup_index_marked_walk_total = load(c.marked_via_walk);
  out->dedup_index_verify_flag_hits_total = load(c.flag_hits);
  out->dedup_index_verify_flag_sampled_total = load(c.flag_sampled);
  out->dedup_index_verify_flag_mismatch_total = load(c.flag_mismatches);
  out->dedup_index_flag_shortcut_off = load(c.flag_shortcut_off);
}

}  // namespace

void engine_get_metrics(LedgerEngine* engine, EngineMetrics* out) {
  if (!out) return;
  memset(out, 0, sizeof(*out));
  if (!engine) return;
  // Transfer, two-phase, export and query-emitter counters (slots 0-1, 4-22, 24-62, 87-146 except what follows)
  // are counted by the transfer paths and the query emitter.
  // TODO: the transfer-path counters read zero until those paths land.
  // Slots 2-3: open-hold ages against the alert age; the index keeps its old-hold heap in step with it. Holds are
  // stamped with HLC (wall) milliseconds, so their age is taken against the wall clock.
  pc_age_stats(engine, ledger_wall_now_ms(), engine->config.pending_reserve_alert_age_ns,
               &out->pending_reserve_oldest_age_ns, &out->pending_reserve_over_threshold);
  out->idem_live_entries = engine->partition_index.slabs ? pidx_store_live_count(&engine->partition_index) : 0;
  idem_census_get_metrics(engine, &out->census);
  metrics_fill_process(out);
  if (engine->dedup_store) metrics_fill_dedup_debt(engine->dedup_store, out);
  // Slots 26-27: the coverage indexer's handoff ring, identities put on it and pushes dropped on a taken slot.
  out->dedup_index_q_pushed = load(engine->dedup_index.counters.pushed);
  out->dedup_index_q_overflow = load(engine->dedup_index.counters.overflow);
  metrics_fill_coverage_indexer(engine->dedup_index.counters, out);
  out->dedup_resident_live = engine_partition_live_total(engine);
  out->engine_halted = engine_halted(engine) ? 1 : 0;
  metrics_fill_partition(engine, out);
  engine_reserve_expiry_get_metrics(engine, out);
  engine_query_emit_get_metrics(engine, out);
  out->segment_capacity_rejected = load(engine->write.admission.segment_rejected_total);
  out->segment_capacity_blocked = uint64_t(engine_segment_capacity_short(engine));
  // The free-space guard: verdicts and figures of its last sample (taken now when one is due).
  DiskGuard* guard = &engine->write.admission.disk_guard;
  ledger_disk_guard_poll(guard, 0);
  out->disk_capacity_rejected = load(engine->write.admission.disk_rejected_total);
  out->disk_capacity_blocked = guard->enabled != 0 ? guard->any_low.load() : 0;
  out->disk_free_critical = guard->enabled != 0 ? guard->any_critical.load() : 0;
  if (const DiskGuardFs* tight = ledger_disk_guard_tightest(guard)) {
    out->disk_free_bytes = tight->free_bytes.load();
    out->disk_reserve_bytes = tight->reserve_bytes.load();
    out->disk_total_bytes = tight->total_bytes.load();
  }
  out->disk_replication_refused = load(engine->write.admission.disk_replication_refused_total);
  out->disk_quorum_rejected = load(engine->write.admission.disk_quorum_rejected_total);
  out->disk_quorum_short = uint64_t(cluster_disk_quorum_short(engine->runtime.cluster));
  // Slots 100-107: the memory budget as its last sample left it (taken now when one is due).
  MemBudget* budget = &engine->write.admission.memory_budget;
  ledger_mem_budget_poll(budget, 0);
  out->memory_budget_bytes = budget->limit_bytes;
  out->memory_budget_used_bytes = load(budget->last_anon_bytes);
  out->memory_budget_peak_bytes = load(budget->peak_anon_bytes);
  out->memory_budget_blocked = load(budget->closed);
  out->memory_budget_rejected = load(engine->write.admission.memory_rejected_total);
  out->memory_budget_episodes = load(budget->close_count);
  out->memory_budget_read_errors = load(budget->read_failures);
  out->memory_budget_projected_bytes = load(budget->last_extra_bytes);
  engine_maint_get_metrics(engine, out);
  engine_query_get_metrics(engine, out);
  out->process_fd_exhausted_total = ledger_fd_exhausted_total();
  if (engine->wal && load(engine->wal_opened)) metrics_fill_wal(engine->wal, out);
  out->invariant_checks_total = load(engine->invariant_checks);
  out->current_batch_seq = load(engine->published_batch_seq);
  out->snapshot_index_seq = load(engine->ckpt.snapshot_index);
  out->wal_reclaim_floor = load(engine->ckpt.reclaim_floor);
  out->wal_export_hold_seq = load(engine->ckpt.export_hold_seq);
  out->wal_export_hold_pipelines = load(engine->ckpt.export_hold_pipelines);
  out->wal_export_hold_unservable = load(engine->ckpt.export_hold_unservable);
  out->wal_export_hold_ring_releases_total =
      load(engine->ckpt.export_hold_ring_releases) + load(engine->ckpt.export_lease_ring_releases);
  out->wal_export_hold_max_batches_releases_total = load(engine->ckpt.export_hold_max_batches_releases);
  out->wal_export_hold_ring_released = load(engine->ckpt.hold_ring_latch);
  out->export_large_page_bytes_in_use = load(engine->export_large_page_bytes_in_use);
  out->export_large_page_budget_refusals_total = load(engine->export_large_page_budget_refusals);
  // The export cursor's counters live in the engine record (the server's cursor fills them).
  const EngineExportCursorCounters& cursor = engine->export_cursor;
  out->export_pages_total = cursor.pages.load();
  out->export_page_walk_ns_total = cursor.page_ns_total.load();
  out->export_page_rows_walked_total = cursor.rows.load();
  out->export_page_walk_max_us = cursor.page_ns_max.load() / 1000;
  out->export_follower_bound_stalls_total = cursor.follower_bound_stalls.load();
  out->export_lease_table_full_total = cursor.lease_table_full.load();
  out->leader_ingress_batches_total = load(engine->leader_ingress.groups_formed);
  out->leader_ingress_batch_items_total = load(engine->leader_ingress.requests_grouped);
  out->arena_committed_bytes = engine->arena.committed_bytes.load(std::memory_order_relaxed);
  out->arena_virtual_bytes = engine->arena.reserved_bytes;
  cluster_get_metrics(engine->runtime.cluster, &out->cluster);
  ClusterChainMetrics chain;
  cluster_chain_metrics_fill(engine->runtime.cluster, &chain);
  out->chain_verified_total = chain.verified_total;
  out->chain_divergence_total = chain.divergence_total;
  out->chain_repair_total = chain.repair_total;
  out->chain_classify_rpc_failed_total = chain.classify_rpc_failed_total;
  out->chain_classify_retry_total = chain.classify_retry_total;
  out->chain_repair_stale_refused_total = chain.repair_stale_refused_total;
  out->chain_unclassified_followers = chain.unclassified_followers;
  out->chain_unclassifiable_followers = chain.unclassifiable_followers;
  out->cluster.migrate_verified_coverage = engine->migrate_verified_coverage.load();
  out->cluster.migrate_caught_up = engine->migrate_caught_up.load();
  // The verdict the cluster-status request gives: the engine's own faults come first.
  uint32_t reason = 0;
  out->cluster.node_ready = engine_node_readiness(engine, &reason, nullptr) == 1 ? 1 : 0;
  out->cluster.node_ready_reason = reason;
  out->peer_hlc_skew_ms_max = load(engine->clock.hlc_max_skew_ms);
  out->peer_hlc_skew_warnings_total = load(engine->clock.hlc_skew_count);
  out->watchdog_alerts_total = ledger_watchdog_alerts_total();
  ledger_api_keys_get_refresh_metrics(engine, &out->api_key_refresh_failures_total,
                                      &out->api_key_credential_age_seconds);
  ledger_jwt_get_refresh_metrics(engine, &out->jwks_refresh_failures_total, &out->jwks_credential_age_seconds);
}
