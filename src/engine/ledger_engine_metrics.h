// EngineMetrics: the flat record of one engine's counters and gauges that the daemon publishes every second.
// Invariant: the record is exactly 8,742 u64 slots and every field sits at the slot its metrics key is
// published from (pinned by static_asserts below); fields smaller than a slot pad to the slot's end.
// Filled by engine_get_metrics (node/ledger_engine_metrics.h) from atomics and short callee locks only, each
// subsystem filling its own slots; the daemon is the caller.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "cluster/ledger_cluster.h"
#include "dedup/ledger_idem_census.h"
#include "wal/wal.h"

// Fixes a memory layout in which a metric is found by position: a field's byte offset divided by
// eight is its slot number. Single values make up most of the declarations, and the census, WAL
// and cluster records are embedded whole among them, so the sizes of those three, set in their own
// headers, also decide where later fields fall. The compile-time checks after the struct tie the
// total size and chosen fields to fixed slots. A field added, removed or resized, here or in an
// embedded record, therefore stops the build instead of quietly moving values under other keys.
struct LedgerEngine;

// Declaration order is the layout, so a field's place matters as much as its name. The checks
// below catch a shift but not a swap: if reserves_total (slot 9) and commits_total (slot 10)
// changed places, each check would still hold while the two values traded slots. Keep the order
// inside a run by hand. A new field needs its slot range, the later range comments, the later
// checks and the slot count changed together.
struct EngineMetrics {
  // 0-22: transfer, two-phase and expiry counters.
  uint64_t transfers_total, pending_reservations;
  uint64_t pending_reserve_oldest_age_ns, pending_reserve_over_threshold;
  uint64_t rejected_total, tiered_transfers_total, tiered_pending_reservations, tiered_rejected_total,
      tiered_duplicates_total, reserves_total, commits_total, rollbacks_total, reservations_expired_total,
      reserve_expiry_overdue_backlog, reserve_expiry_oldest_overdue_age_ns, reserve_expiry_last_pass_overdue,
      reserve_expiry_frames_total, reserve_expiry_emit_failures_total, orphan_pending_identities,
      query_append_stale_rows_total, reserve_expiry_backlog_growing, reserve_expiry_queue_depth, duplicates_total;
  // 23-31: idempotency tier.
  uint64_t idem_live_entries;
  // These run from slot 24 to 31. Some names come back later with a _total suffix:
  // dedup_evict_cycles is slot 24 while dedup_evict_cycles_total is slot 191, and the three
  // dedup_shed fields at 29-31 have _total namesakes at 308-310. They are separate slots, so
  // filling one does not fill the other.
  uint64_t dedup_evict_cycles, dedup_evict_entries, dedup_index_q_pushed, dedup_index_q_overflow,
      dedup_capacity_rejected, dedup_shed_occupancy, dedup_shed_red, dedup_shed_yellow;
  // 32-50: WAL reclaim and history export.
  uint64_t wal_reclaim_floor;
  // Two 32-bit words share slot 33, the value in the first four bytes and the named pad in the
  // last four. The pad makes those bytes a member, so value-initialising the record zeroes them
  // too, and the next field starts on slot 34.
  uint32_t wal_reclaim_capped_by, pad_wal_reclaim_capped_by;
  uint64_t wal_reclaim_passes, wal_export_hold_seq, wal_export_hold_pipelines, wal_export_hold_unservable,
      wal_export_hold_ring_releases_total, wal_export_hold_max_batches_releases_total, export_lease_table_full_total,
      wal_export_hold_over_max, wal_export_hold_ring_released, export_follower_bound_stalls_total,
      export_large_page_bytes_in_use, export_large_page_budget_refusals_total, export_pages_total,
      export_page_walk_ns_total, export_page_rows_walked_total, export_page_frames_skipped_total,
      export_page_walk_max_us;
  // 51-62: coverage indexer and query emitter.
  uint64_t dedup_index_entries, dedup_index_hot_removals, dedup_index_publish_ns_total, dedup_index_publish_ns_max,
      query_emit_fetch_ns, query_emit_emit_ns, query_emit_frames, query_emit_records, query_emit_fetch_cursor_frames,
      query_emit_fetch_cursor_opens, query_emit_writer_ns, query_emit_pipe_wait_ns;
  // 63-86: the idempotency census.
  IdemCensusMetrics census;
  // 87-90
  uint64_t query_emit_backfilled_records, segment_emit_hole_present, segment_capacity_rejected,
      segment_capacity_blocked;
  // 91-99: disk guard.
  uint64_t disk_capacity_rejected, disk_capacity_blocked, disk_free_critical, disk_free_bytes, disk_reserve_bytes,
      disk_total_bytes, disk_replication_refused, disk_quorum_rejected, disk_quorum_short;
  // 100-107: memory budget.
  uint64_t memory_budget_bytes, memory_budget_used_bytes, memory_budget_peak_bytes, memory_budget_blocked,
      memory_budget_rejected, memory_budget_episodes, memory_budget_read_errors, memory_budget_projected_bytes;
  // 108-121
  uint64_t segment_headroom_segments, segment_rollover_unavailable;
  // Begins at slot 110, and its twelve values end at 121, which the check on
  // wal_lane0_oldest_retained confirms.
  uint64_t query_emit_capacity_stalls, query_emit_capacity_stalled_seq, wal_transfers_held_refused,
      wal_frame_oversize_refused, cut_pause_last_ns, cut_pause_max_ns, cut_pause_total_ns, cut_pause_count,
      query_emit_cursor_seq, wal_lane0_assigned_seq, wal_lane0_durable_seq, wal_lane0_oldest_retained;
  // 122-132: WAL fetch counters held in the engine.
  uint64_t wal_rollover_unavailable_total, wal_fetch_index_hits, wal_cursor_open_indexed, wal_cursor_open_scanned,
      wal_fetch_index_misses, wal_fetch_lock_wait_ns, wal_fetch_lock_wait_max_ns, wal_fetch_calls, wal_fetch_dup_ns,
      wal_fetch_scan_preads, wal_fetch_above_watermark;
  // 133-146
  uint64_t dedup_index_lag_entries, dedup_index_publish_batch, dedup_index_publish_batch_hwm,
      dedup_index_backlog_entries, dedup_index_batch_grow_total, dedup_index_batch_shrink_total,
      dedup_sweep_paced_slices_total, dedup_resident_growth_per_s, dedup_resident_need_entries,
      dedup_resident_headroom_warnings_total, dedup_index_durable_seq, dedup_index_tiered_skipped,
      dedup_sweep_cycles, dedup_sweep_entries;
  // 147-150: the process.
  uint64_t process_rss_bytes, process_cpu_user_ns, process_cpu_sys_ns, process_vsz_bytes;
  // 151-165: compaction debt of the idempotency store.
  uint64_t dedup_compaction_pending_bytes, dedup_compaction_pending_runs, dedup_compaction_oldest_age_seconds,
      dedup_compaction_input_bytes_total, dedup_compaction_output_bytes_total, dedup_compaction_active,
      dedup_compaction_merge_failures_total, dedup_compaction_backoff_runs, dedup_floor_drop_deferred_total,
      dedup_floor_drop_deferred_consecutive;
  // Unlike the other 32-bit pairs here, both halves carry a value: the shard is at byte 1288 and
  // the run count at byte 1292, both inside slot 161. A reader has to split the slot into two
  // words, because taken as one u64 it would mix the two numbers.
  uint32_t dedup_worst_shard, dedup_total_runs;
  // Slot 162 holds one 32-bit value and its pad, so the 64-bit fields after it resume at slot 163.
  uint32_t dedup_shard_count, pad_dedup_shard_count;
  uint64_t dedup_live_runs, dedup_manifest_broken, dedup_live_bytes;
  // 166-171: partition index slabs.
  uint64_t idem_slab_slots_allocated, idem_slab_slots_max, idem_slab_tombstones, idem_slab_max_partition_occupancy,
      idem_slab_cap_hits, idem_slab_rehash_total;
  // 172-201
  uint64_t dedup_publish_assist_waits, dedup_publish_assist_refused, dedup_sweep_not_terminal, dedup_sweep_no_seq,
      dedup_sweep_over_budget, dedup_sweep_not_durable, dedup_sweep_proven_total, dedup_sweep_proof_miss_total,
      dedup_index_marked_queue_total, dedup_index_marked_walk_total, dedup_sweep_nd_age_lt1k,
      dedup_sweep_nd_age_lt10k, dedup_sweep_nd_age_lt100k, dedup_sweep_nd_age_ge100k, dedup_sweep_nd_posted,
      dedup_sweep_nd_voided, dedup_sweep_nd_expired, dedup_sweep_pass_ns_last, dedup_sweep_passes_total,
      dedup_evict_cycles_total, dedup_evict_capped_cycles_total, dedup_evict_d1_ns_total, dedup_evict_sweep_ns_total,
      dedup_evict_book_ns_total, dedup_evict_sleep_ns_total, dedup_index_verify_flag_hits_total,
      dedup_index_verify_flag_sampled_total, dedup_index_verify_flag_mismatch_total, dedup_index_flag_shortcut_off,
      dedup_resident_live;
  // 202
  uint64_t engine_halted;
  // 203-216: partition index growth and its fullest sub-table.
  uint64_t partition_rebuild_total, partition_rebuild_entries, partition_rebuild_ns_max, partition_insert_full,
      partition_inline_grow_total, partition_graveyard_bytes, partition_worst_live, partition_worst_tombstones,
      partition_worst_used, partition_worst_capacity, partition_worst_id, partition_probe_length_max,
      partition_grow_last_sweep_age_ms, partition_grow_stall_warnings_total;
  // 217-245: query-index builder.
  uint64_t index_applied_seq, index_lag_seq, index_intake_depth, index_intake_dropped, index_intake_gap_recorded,
      index_intake_gap_replayed, index_intake_gap_covered, index_intake_gap_pending, index_intake_lost,
      index_intake_capacity, index_intake_high_water, index_intake_drop_episodes_total,
      index_intake_drop_first_unix_ms, index_intake_drop_last_unix_ms, index_indexer_apply_ns_total,
      index_indexer_spill_ns_total, index_indexer_compact_ns_total, index_indexer_gap_ns_total,
      index_indexer_iter_ns_max, index_indexer_compact_ns_max, index_cold_queue_depth, index_cold_queue_high_water,
      index_cold_queue_bytes_high_water, index_cold_queue_waits_total, index_cold_queue_wait_ns_total,
      index_cold_unsettled_fallbacks_total, index_checkpoint_refused_cold_unflushed_total,
      query_repair_requests_total, query_repair_suppressed_total;
  // 246-269: hot and cold query indexes.
  uint64_t index_ah_refs, index_ah_evicted, index_ts_refs, index_ts_evicted, index_ft_refs, index_ft_evicted;
  // Totals over the three indexes and their per-index parts sit in one run: records at 252-254,
  // all runs and bytes at 255-256, scan failures at 257, then runs per index at 258-260 and bytes
  // per index at 261-263.
  uint64_t index_ah_cold_recs, index_ts_cold_recs, index_ft_cold_recs, index_cold_runs, index_cold_bytes,
      query_cold_scan_failures_total, index_ah_cold_runs, index_ts_cold_runs, index_ft_cold_runs,
      index_ah_cold_bytes, index_ts_cold_bytes, index_ft_cold_bytes;
  uint64_t query_cold_scan_fds_in_use, query_cold_scan_fds_per_scan, query_cold_scan_fd_budget,
      query_cold_scan_fd_budget_exhausted_total, query_cold_scan_list_changed_total, process_fd_exhausted_total;
  // 270-276: lane 0's hash chain.
  uint64_t wal_chain_seq;
  // The 32 bytes fill four whole slots, 271 to 274. They are a byte string, not four numbers, so
  // reading them as u64 values would make the result depend on the machine's byte order.
  uint8_t wal_chain_head[32];
  // One byte each for valid and mode plus six of padding make exactly slot 275. Another one-byte
  // flag can take a pad byte without moving anything, provided the pad array shrinks by one.
  uint8_t wal_chain_valid, wal_chain_mode, pad_wal_chain[6];
  uint64_t wal_chain_paused_seconds;
  // 277-290
  uint64_t chain_verified_total, chain_divergence_total, chain_verify_skipped_total, chain_repair_total,
      chain_classify_rpc_failed_total, chain_classify_retry_total, chain_repair_stale_refused_total,
      chain_repair_retry_total, chain_unclassified_followers, chain_unclassifiable_followers,
      barrier_repair_extensions_total;
  // Keeps its slot, 288, although no key reads it: taking it out would pull each later field down
  // by one.
  uint64_t invariant_checks_total;  // not published
  uint64_t current_batch_seq, snapshot_index_seq;
  // 291-314: latencies, acknowledgement durability, ingress, arena.
  uint64_t reserve_ns_total, reserve_count, commit_ns_total, commit_count, rollback_ns_total, rollback_count,
      transfer_ns_total, transfer_count, wal_wait_ns_total, wal_wait_count, wal_false_ack_blocked_total,
      wal_false_ack_gap_min, wal_false_ack_gap_max, wal_false_ack_gap_changes_total,
      wal_ack_ahead_of_local_fsync_total, wal_ack_ahead_of_local_fsync_max, wal_ack_no_durable_copy_total;
  // Separate from the fields of nearly the same name at slots 29-31; these three are slots
  // 308-310.
  uint64_t dedup_shed_occupancy_total, dedup_shed_red_total, dedup_shed_yellow_total;
  uint64_t leader_ingress_batches_total, leader_ingress_batch_items_total;
  uint64_t arena_committed_bytes, arena_virtual_bytes;
  // 315-469
  WalMetrics wal;
  // 470-8730
  ClusterMetrics cluster;
  // 8731-8741
  uint64_t peer_hlc_skew_ms_max, peer_hlc_skew_warnings_total, config_refresh_open_seconds, watchdog_alerts_total,
      adm_batches_fully_admissible_total, adm_batches_partial_prefix_total, adm_batches_infeasible_total,
      api_key_refresh_failures_total, api_key_credential_age_seconds, jwks_refresh_failures_total,
      jwks_credential_age_seconds;
};

// Counts 8-byte slots, not fields, since some slots hold two or more small fields and
// wal_chain_head spans four. The record is 8742 * 8 = 69,936 bytes, most of it the cluster part,
// which matters to anyone placing one on a thread's stack.
constexpr size_t ENGINE_METRICS_SLOTS = 8742;
// The division drops the remainder, so the macro names the slot a field lies in and not its
// position within it. For dedup_total_runs at byte 1292 it gives 161, the same answer as for
// dedup_worst_shard at byte 1288.
#define ENGINE_METRICS_SLOT(field) (offsetof(EngineMetrics, field) / 8)
// Catches growth or shrinkage anywhere, including padding the compiler would add at the end.
static_assert(sizeof(EngineMetrics) == ENGINE_METRICS_SLOTS * 8);
static_assert(ENGINE_METRICS_SLOT(pending_reserve_oldest_age_ns) == 2);
static_assert(ENGINE_METRICS_SLOT(rejected_total) == 4);
static_assert(ENGINE_METRICS_SLOT(duplicates_total) == 22);
static_assert(ENGINE_METRICS_SLOT(idem_live_entries) == 23);
static_assert(ENGINE_METRICS_SLOT(wal_reclaim_floor) == 32);
static_assert(ENGINE_METRICS_SLOT(wal_reclaim_capped_by) == 33);
static_assert(ENGINE_METRICS_SLOT(export_page_walk_max_us) == 50);
static_assert(ENGINE_METRICS_SLOT(dedup_index_entries) == 51);
// The census must span 24 slots: it starts here at 63 and the next check puts the following field
// at 87. If IdemCensusMetrics changes size, that next check is the first to fail.
static_assert(ENGINE_METRICS_SLOT(census) == 63);
static_assert(ENGINE_METRICS_SLOT(query_emit_backfilled_records) == 87);
static_assert(ENGINE_METRICS_SLOT(disk_capacity_rejected) == 91);
static_assert(ENGINE_METRICS_SLOT(memory_budget_bytes) == 100);
static_assert(ENGINE_METRICS_SLOT(segment_headroom_segments) == 108);
static_assert(ENGINE_METRICS_SLOT(wal_lane0_oldest_retained) == 121);
static_assert(ENGINE_METRICS_SLOT(wal_rollover_unavailable_total) == 122);
static_assert(ENGINE_METRICS_SLOT(dedup_index_lag_entries) == 133);
static_assert(ENGINE_METRICS_SLOT(process_rss_bytes) == 147);
static_assert(ENGINE_METRICS_SLOT(dedup_compaction_pending_bytes) == 151);
static_assert(ENGINE_METRICS_SLOT(dedup_worst_shard) == 161);
// Checked by byte offset because the slot macro cannot tell the second half of a slot from the
// first.
static_assert(offsetof(EngineMetrics, dedup_total_runs) == 161 * 8 + 4);
static_assert(ENGINE_METRICS_SLOT(dedup_shard_count) == 162);
static_assert(ENGINE_METRICS_SLOT(dedup_live_bytes) == 165);
static_assert(ENGINE_METRICS_SLOT(idem_slab_slots_allocated) == 166);
static_assert(ENGINE_METRICS_SLOT(dedup_publish_assist_waits) == 172);
static_assert(ENGINE_METRICS_SLOT(dedup_resident_live) == 201);
static_assert(ENGINE_METRICS_SLOT(engine_halted) == 202);
static_assert(ENGINE_METRICS_SLOT(partition_rebuild_total) == 203);
static_assert(ENGINE_METRICS_SLOT(partition_grow_stall_warnings_total) == 216);
static_assert(ENGINE_METRICS_SLOT(index_applied_seq) == 217);
static_assert(ENGINE_METRICS_SLOT(query_repair_suppressed_total) == 245);
static_assert(ENGINE_METRICS_SLOT(index_ah_refs) == 246);
static_assert(ENGINE_METRICS_SLOT(index_ah_cold_recs) == 252);
static_assert(ENGINE_METRICS_SLOT(query_cold_scan_fds_in_use) == 264);
static_assert(ENGINE_METRICS_SLOT(wal_chain_seq) == 270);
static_assert(ENGINE_METRICS_SLOT(wal_chain_head) == 271);
static_assert(ENGINE_METRICS_SLOT(wal_chain_valid) == 275);
// Also a byte check: the mode is at byte 2201, one past the start of slot 275.
static_assert(offsetof(EngineMetrics, wal_chain_mode) == 275 * 8 + 1);
static_assert(ENGINE_METRICS_SLOT(wal_chain_paused_seconds) == 276);
static_assert(ENGINE_METRICS_SLOT(chain_verified_total) == 277);
static_assert(ENGINE_METRICS_SLOT(invariant_checks_total) == 288);
static_assert(ENGINE_METRICS_SLOT(current_batch_seq) == 289);
static_assert(ENGINE_METRICS_SLOT(reserve_ns_total) == 291);
static_assert(ENGINE_METRICS_SLOT(dedup_shed_occupancy_total) == 308);
static_assert(ENGINE_METRICS_SLOT(leader_ingress_batches_total) == 311);
static_assert(ENGINE_METRICS_SLOT(arena_committed_bytes) == 313);
// The WAL record has to fill 155 slots, 315 to 469, for the cluster check that follows to hold.
static_assert(ENGINE_METRICS_SLOT(wal) == 315);
// ClusterMetrics takes 8,261 slots, so a change to its size shows up in the next check, where 470
// + 8261 = 8731.
static_assert(ENGINE_METRICS_SLOT(cluster) == 470);
static_assert(ENGINE_METRICS_SLOT(peer_hlc_skew_ms_max) == 8731);
// The last field is in slot 8741, one below the slot count because slots are numbered from 0. A
// field appended after it breaks the size check while this one still holds.
static_assert(ENGINE_METRICS_SLOT(jwks_credential_age_seconds) == 8741);
