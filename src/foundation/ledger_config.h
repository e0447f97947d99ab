// The node configuration record: one field per configuration key, filled by defaults, the file and the
// environment, validated, then read-only (the program's main owns it; the engine keeps a copy).
// Invariant: every field is a plain value or an inline text, so the record can be copied by assignment.
// Entry points: ledger_config_defaults(), ledger_config_load(), ledger_config_apply_env(), ledger_config_validate().
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "foundation/ledger_paths.h"

// Peer table slots are indexed by node id 0..127; walks cover ids 1..127 except node_id.
constexpr uint32_t LEDGER_CONFIG_PEER_SLOTS = 128;
constexpr uint32_t LEDGER_CONFIG_ROLE_GRANTS = 32;
constexpr size_t LEDGER_CONFIG_GRANT_PATTERN_MAX = 159;
constexpr size_t LEDGER_CONFIG_PROVENANCE_MAX = 512;
constexpr size_t LEDGER_CONFIG_PROVENANCE_KEY_MAX = 63;
constexpr size_t LEDGER_CONFIG_PROVENANCE_SOURCE_MAX = 191;

// Sentinels stored in integer fields for the words "auto" and "retention".
constexpr uint32_t LEDGER_CONFIG_EVENT_THREADS_AUTO = 4294967295u;
constexpr uint32_t LEDGER_CONFIG_GRACE_RETENTION = 4294967295u;
// Tri-state bytes: this value means "inherit the network-wide setting".
constexpr uint8_t LEDGER_CONFIG_TRI_INHERIT = 255;

struct RoleGrant {
  char pattern[LEDGER_CONFIG_GRANT_PATTERN_MAX + 1];
  uint8_t role;  // LedgerRole
};

// The field list, in record order: X(kind, name, longest text or 0, built-in default).
// Kinds: U16/U32/U64 integers; BOOL one byte; BOOL32 a boolean in a 32-bit word; TRI 0/1/255 (inherit);
// TEXT a NUL-terminated text of at most the given length; U64_AUTO and U32_SLO numbers that also take "auto";
// U32_EVT takes "auto" (stored as all ones); U32_GRACE takes "retention"; QREADS, JOINSYNC, NODEROLE and ROLE
// take their own words. PEER_TEXT, PEER_BYTE, GRANTS, FLAG8 and DERIVED_* are not keys of the file.
#define LEDGER_CONFIG_FIELDS(X) \
  X(U32, node_id, 0, 1) \
  X(TEXT, node_addr, 63, "127.0.0.1:7700") \
  X(U16, fabric_port, 0, 8700) \
  X(U16, heartbeat_port, 0, 9700) \
  X(U16, query_port, 0, 7800) \
  X(TEXT, data_dir, 255, LEDGER_DEFAULT_DATA_DIR) \
  X(TEXT, wal_dir, 255, "") \
  X(TEXT, segments_dir, 255, "") \
  X(TEXT, snapshot_dir, 255, "") \
  X(TEXT, meta_dir, 255, "") \
  X(TEXT, dedup_dir, 255, "") \
  X(PEER_TEXT, peer_addr, 63, "") \
  X(PEER_TEXT, peer_heartbeat, 63, "") \
  X(PEER_TEXT, peer_fabric, 63, "") \
  X(PEER_TEXT, peer_query, 63, "") \
  X(NODEROLE, node_role, 0, 0) \
  X(PEER_BYTE, peer_role, 0, 0) \
  X(PEER_BYTE, peer_role_set, 0, 0) \
  X(DERIVED_U32, peer_count, 0, 0) \
  X(TEXT, topology_region, 39, "") \
  X(TEXT, topology_zone, 39, "") \
  X(TEXT, topology_domain, 63, "") \
  X(TEXT, topology_group, 39, "") \
  X(U32, topology_priority, 0, 0) \
  X(BOOL, topology_awareness, 0, 0) \
  X(TEXT, topology_policy, 31, "") \
  X(BOOL, topology_auto_promote, 0, 0) \
  X(U32, topology_auto_promote_after_ms, 0, 0) \
  X(U64, max_accounts, 0, 1000000ULL) \
  X(U64, max_transfers, 0, 1000000000ULL) \
  X(U32, partition_count, 0, 4096) \
  X(U32, dedup_bucket_count, 0, 4096) \
  X(U32, wal_segment_count, 0, 8) \
  X(U64_AUTO, wal_segment_bytes, 0, 268435456ULL) \
  X(U32, hot_ring_slots, 0, 1048576) \
  X(U32, pending_index_initial_slots, 0, 65536) \
  X(U32, pending_index_max_slots, 0, 0) \
  X(U32, idem_slab_grow_pct, 0, 70) \
  X(U32, idem_slab_max_slots, 0, 0) \
  X(U32, max_inflight_batches, 0, 1024) \
  X(U32, batch_max_count, 0, 8192) \
  X(U32, max_segments, 0, 1024) \
  X(U32, segment_roll_pct, 0, 70) \
  X(U32, max_currencies, 0, 256) \
  X(U32, replica_count, 0, 0) \
  X(U64, pipe_window_bytes, 0, 67108864ULL) \
  X(U32, cpu_budget, 0, 0) \
  X(U32, batch_stage_concurrency, 0, 0) \
  X(BOOL, auto_thread_scaling, 0, 1) \
  X(BOOL, admissibility_classify, 0, 0) \
  X(U32, query_emit_interval_us, 0, 0) \
  X(U32, checkpoint_warm_mirror, 0, 1) \
  X(U32, checkpoint_warm_feed, 0, 1) \
  X(U32, checkpoint_warm_audit, 0, 1) \
  X(U32, pidx_incremental, 0, 1) \
  X(U32, checkpoint_warm_apply_threads, 0, 1) \
  X(U32, checkpoint_prune_sample, 0, 0) \
  X(U32, query_emit_writer_thread, 0, 1) \
  X(U64, batch_window_ns, 0, 5000000ULL) \
  X(U32, disk_usage_warn_pct, 0, 90) \
  X(U32, wal_fsync_timeout_us, 0, 500000) \
  X(U32, wal_write_timeout_us, 0, 100000) \
  X(U32, wal_group_max_batches, 0, 1024) \
  X(U64_AUTO, wal_group_flush_ns, 0, 2000000ULL) \
  X(U32, wal_group_early_flush_batches, 0, 4) \
  X(U32, commit_meta_batch_window_us, 0, 0) \
  X(U32, wal_max_payload_bytes, 0, 1048576) \
  X(U32, pinned_wal_segments, 0, 2) \
  X(U32, pinned_txn_segments, 0, 2) \
  X(TEXT, wal_backend, 15, "auto") \
  X(TEXT, wal_direct_io, 7, "off") \
  X(U64, wal_direct_io_frame_cache_bytes, 0, 67108864ULL) \
  X(TEXT, autotune, 15, "off") \
  X(FLAG8, wal_group_flush_ns_auto, 0, 0) \
  X(FLAG8, wal_segment_bytes_auto, 0, 0) \
  X(FLAG8, write_latency_slo_ms_auto, 0, 0) \
  X(TEXT, autotune_record, 255, "") \
  X(TEXT, dedup_backend, 15, "auto") \
  X(FLAG8, dedup_backend_auto_resolved, 0, 0) \
  X(U32, dedup_run_shards, 0, 8) \
  X(U64, dedup_run_scrub_bytes_per_sec, 0, 4194304ULL) \
  X(BOOL, dedup_prefetch, 0, 1) \
  X(TEXT, dedup_run_filter, 7, "fuse16") \
  X(U64, dedup_hot_target_entries, 0, 0ULL) \
  X(U64, dedup_hot_hard_limit_entries, 0, 0ULL) \
  X(U32, dedup_evict_max_batch, 0, 0) \
  X(U32, dedup_evict_adaptive_max_batch, 0, 0) \
  X(U32, dedup_evict_publish_max_ms, 0, 0) \
  X(TEXT, reclaim_owner, 15, "sweep") \
  X(BOOL, dedup_eviction_wal_index, 0, 1) \
  X(U32, dedup_index_queue_slots, 0, 0) \
  X(U32, dedup_sweep_proof_max_per_cycle, 0, 0) \
  X(U32, dedup_evict_start_delay_ms, 0, 0) \
  X(BOOL, dedup_evict_io_idle, 0, 0) \
  X(U64, dedup_snapshot_cold_cap_bytes, 0, 268435456ULL) \
  X(U32, iouring_ring_depth, 0, 256) \
  X(BOOL, async_flush, 0, 0) \
  X(BOOL, allow_single_node_async_ack_loss, 0, 0) \
  X(BOOL, leader_require_dedup_coverage, 0, 1) \
  X(BOOL, segment_append_pwrite, 0, 1) \
  X(BOOL, storage_full_fsync, 0, 0) \
  X(BOOL, wal_archive_enabled, 0, 0) \
  X(BOOL, wal_archive_fail_closed, 0, 1) \
  X(U32, wal_archive_max_backlog, 0, 0) \
  X(U32, wal_archive_backpressure_timeout_ms, 0, 0) \
  X(U64, wal_archive_copy_pace_bytes, 0, 16777216ULL) \
  X(U64, wal_archive_copy_pace_ns, 0, 250000ULL) \
  X(U32, wal_archive_retention_hours, 0, 0) \
  X(U64, wal_archive_max_bytes, 0, 0ULL) \
  X(U32, export_lease_ttl_ms, 0, 0) \
  X(U64, export_lease_max_hold_batches, 0, 0ULL) \
  X(U64, export_large_page_budget_bytes, 0, 134217728ULL) \
  X(U32, history_retention_hours, 0, 0) \
  X(BOOL, history_purge_requires_export, 0, 1) \
  X(U32, history_purge_interval_ms, 0, 60000) \
  X(U32, history_purge_max_segments_per_pass, 0, 16) \
  X(U32, history_export_pin_max_hours, 0, 0) \
  X(U32_GRACE, history_export_auto_forget_grace_s, 0, 0) \
  X(U32, disk_min_free_pct, 0, 1) \
  X(U64, disk_min_free_bytes, 0, 2147483648ULL) \
  X(U32, idem_recount_interval_s, 0, 3600) \
  X(U32, idem_recount_read_mib_per_s, 0, 128) \
  X(TEXT, history_export_forget_pipelines, 255, "") \
  X(TEXT, history_export_expected_pipelines, 255, "") \
  X(U64, history_export_waive_uncovered_through, 0, 0ULL) \
  X(TEXT, wal_archive_dir, 255, "") \
  X(TEXT, wal_archive_command, 511, "") \
  X(U32, wal_lane_count, 0, 1) \
  X(BOOL, wal_allow_unsafe_multi_lane, 0, 0) \
  X(U32, wal_chain_mode, 0, 1) \
  X(U32, raft_election_min_ms, 0, 250) \
  X(U32, raft_election_max_ms, 0, 500) \
  X(U32, raft_heartbeat_ms, 0, 50) \
  X(U32, raft_append_timeout_ms, 0, 1000) \
  X(U32, raft_ae_pipeline_depth, 0, 4) \
  X(U32, raft_ae_max_payload_bytes, 0, 409600) \
  X(U32, fabric_socket_buffer_bytes, 0, 0) \
  X(U32, raft_startup_election_grace_ms, 0, 0) \
  X(TEXT, heartbeat_transport, 7, "tcp") \
  X(TRI, heartbeat_tls_enabled, 0, 255) \
  X(TRI, heartbeat_mtls_required, 0, 255) \
  X(U32, heartbeat_reconnect_ms, 0, 500) \
  X(U32, heartbeat_io_timeout_ms, 0, 25) \
  X(U32, quorum_ack_timeout_ms, 0, 5000) \
  X(U32, repl_connect_timeout_ms, 0, 5000) \
  X(U32, peer_rpc_io_timeout_ms, 0, 5000) \
  X(U32, repl_reconnect_ms, 0, 1000) \
  X(U32, follower_lag_alert_ms, 0, 5000) \
  X(U32, follower_evict_ms, 0, 0) \
  X(U32, leader_step_down_ms, 0, 1000) \
  X(U32, follower_evict_require_quorum_gain, 0, 1) \
  X(U32, cluster_strict_reconfig_check, 0, 1) \
  X(U64, cluster_strict_reconfig_max_lag, 0, 10000ULL) \
  X(U64, snapshot_interval_batches, 0, 100000ULL) \
  X(U32, repl_apply_queue_depth, 0, 128) \
  X(U32, write_admit_max_peer_lag, 0, 0) \
  X(U64, wal_max_peer_lag_entries, 0, 1000000ULL) \
  X(U32, wal_ring_peer_release_pct, 0, 70) \
  X(U32, wal_ring_export_release_pct, 0, 50) \
  X(U32, client_request_timeout_ms, 0, 15000) \
  X(U32, client_connect_timeout_ms, 0, 5000) \
  X(U32, client_keepalive_ms, 0, 15000) \
  X(U32_SLO, write_latency_slo_ms, 0, 0) \
  X(TEXT, write_slo_mode, 15, "reject") \
  X(U32, write_slo_max_inflight, 0, 0) \
  X(U32, write_slo_wal_queue_max, 0, 0) \
  X(U32, read_catchup_timeout_ms, 0, 1000) \
  X(BOOL, cluster_linearizable_reads, 0, 1) \
  X(BOOL, quorum_failstop_halt_on_stranded, 0, 1) \
  X(QREADS, cluster_linearizable_query_reads, 0, 0) \
  X(U32, cluster_read_index_timeout_ms, 0, 200) \
  X(U32, cluster_clock_skew_max_ms, 0, 25) \
  X(BOOL, cluster_config_fail_closed_on_corruption, 0, 1) \
  X(U32, proxy_forward_timeout_ms, 0, 5000) \
  X(U32, proxy_worker_count, 0, 32) \
  X(U64, proxy_batch_window_ns, 0, 0ULL) \
  X(U32, proxy_batch_max_count, 0, 8192) \
  X(U32, proxy_chunk_gather_ms, 0, 5) \
  X(BOOL, security_allow_non_loopback_bind, 0, 0) \
  X(BOOL, security_private_ingress_only, 0, 1) \
  X(BOOL, storage_encryption_enabled, 0, 0) \
  X(BOOL, segment_interim_header_plaintext, 0, 0) \
  X(BOOL, network_tls_enabled, 0, 0) \
  X(BOOL, network_mtls_required, 0, 0) \
  X(BOOL, network_require_authenticated_clients, 0, 0) \
  X(BOOL, security_require_secure_ingress, 0, 0) \
  X(TEXT, storage_encryption_key_hex, 64, "") \
  X(TEXT, storage_encryption_key_file, 255, "") \
  X(TEXT, network_tls_cert_file, 255, "") \
  X(TEXT, network_tls_key_file, 255, "") \
  X(TEXT, network_tls_ca_file, 255, "") \
  X(TEXT, network_tls_crl_file, 255, "") \
  X(GRANTS, role_grants, 0, 0) \
  X(DERIVED_U32, role_grant_count, 0, 0) \
  X(ROLE, default_role, 0, 0) \
  X(ROLE, unauthenticated_role, 0, 1) \
  X(BOOL, audit_log_enabled, 0, 0) \
  X(BOOL, audit_log_strict_fail_closed, 0, 0) \
  X(TEXT, audit_log_dir, 255, "") \
  X(U64, audit_watermark_interval_ns, 0, 0ULL) \
  X(TEXT, audit_watermark_hmac_key_hex, 64, "") \
  X(TEXT, audit_watermark_anchor_path, 255, "") \
  X(BOOL, audit_stream_enabled, 0, 0) \
  X(TEXT, api_key_file, 255, "") \
  X(TEXT, oidc_issuer, 255, "") \
  X(TEXT, oidc_jwks_url, 511, "") \
  X(TEXT, oidc_jwks_file, 255, "") \
  X(TEXT, oidc_audiences, 511, "") \
  X(TEXT, oidc_principal_claim, 63, "sub") \
  X(U64, oidc_jwks_refresh_interval_ns, 0, 3600000000000ULL) \
  X(U64, credential_refresh_fail_closed_after_ns, 0, 0ULL) \
  X(U32, oidc_clock_skew_s, 0, 30) \
  X(U32, auth_max_failures_per_conn, 0, 5) \
  X(U32, auth_failure_delay_ms, 0, 50) \
  X(TEXT, otlp_endpoint, 511, "") \
  X(TEXT, otlp_service_name, 127, "obridb") \
  X(U64, otlp_export_interval_ns, 0, 1000000000ULL) \
  X(TEXT, otlp_protocol, 15, "") \
  X(BOOL, event_stream_enabled, 0, 0) \
  X(TEXT, event_stream_dir, 255, "") \
  X(TEXT, log_level, 15, "info") \
  X(TEXT, log_format, 15, "plain") \
  X(TEXT, log_sink, 255, "") \
  X(U64, hot_ring_ttl_ns, 0, 86400000000000ULL) \
  X(U64, pending_reserve_alert_age_ns, 0, 900000000000ULL) \
  X(U64, compaction_interval_ns, 0, 10000000000ULL) \
  X(U32, compaction_threshold_pct, 0, 20) \
  X(U64, ttl_sweep_interval_ns, 0, 60000000000ULL) \
  X(U64, reserve_expiry_interval_ns, 0, 100000000ULL) \
  X(U32, reserve_expiry_batch_max, 0, 0) \
  X(U32, reserve_expiry_batch_pause_us, 0, 1000) \
  X(U32, reserve_expiry_max_per_cycle, 0, 0) \
  X(U32, reserve_expiry_inflight_frames, 0, 8) \
  X(U32, arena_watermark_pct, 0, 75) \
  X(U64, arena_growth_quantum, 0, 268435456ULL) \
  X(BOOL, tiered_transfers, 0, 1) \
  X(BOOL, use_iso20022_ref_size, 0, 1) \
  X(BOOL, registry_strict, 0, 0) \
  X(U32, hlc_skew_warn_threshold_ms, 0, 5000) \
  X(BOOL, disable_query_index_checkpoints, 0, 0) \
  X(BOOL, disable_account_history_index, 0, 0) \
  X(BOOL, disable_timestamp_index, 0, 0) \
  X(BOOL, disable_facet_time_index, 0, 0) \
  X(U32, index_builder_threads, 0, 0) \
  X(U32, index_intake_ring_slots, 0, 8192) \
  X(U32, query_repair_cooldown_ms, 0, 30000) \
  X(U64, index_memory_budget_bytes, 0, 0ULL) \
  X(U32, index_memory_pct, 0, 2) \
  X(U64, index_memory_base_bytes, 0, 0ULL) \
  X(U32, index_memory_pct_account_history, 0, 0) \
  X(U32, index_memory_pct_timestamp, 0, 0) \
  X(U32, index_memory_pct_facet_time, 0, 0) \
  X(U32, index_cold_tier, 0, 0) \
  X(U32, query_index_rebuild_background, 0, 1) \
  X(U32, shutdown_checkpoint_budget_ms, 0, 5000) \
  X(U32, join_sync_source_mib_per_s, 0, 64) \
  X(JOINSYNC, join_full_sync, 0, 1) \
  X(U32, join_sync_verify_voters, 0, 2) \
  X(BOOL32, join_sync_single_voter_on_gap, 0, 0) \
  X(U64, join_sync_max_bytes, 0, 0ULL) \
  X(BOOL, leader_require_history, 0, 1) \
  X(U64, query_scan_budget_records, 0, 0ULL) \
  X(U32, state_fingerprint_interval_s, 0, 0) \
  X(TEXT, index_cold_dir, 255, "") \
  X(U32, index_read_wait_ms, 0, 0) \
  X(U32, client_io_timeout_ms, 0, 30000) \
  X(U32, client_max_lifetime_ms, 0, 3600000) \
  X(U32_EVT, server_event_threads, 0, 4) \
  X(BOOL, server_async_dispatch, 0, 0) \
  X(U32, server_async_dispatch_workers, 0, 0) \
  X(U32, max_connections, 0, 4096) \
  X(U64, memory_limit_bytes, 0, 0ULL) \
  X(U32, memory_fit_check, 0, 1) \
  X(U32, memory_fit_headroom_pct, 0, 10) \
  X(U64, memory_budget_bytes, 0, 0ULL) \
  X(U32, memory_budget_pct, 0, 0) \
  X(U32, memory_budget_resume_pct, 0, 95) \
  X(BOOL, memory_thp_disable, 0, 0) \
  X(BOOL, core_dumps_with_secrets, 0, 0) \
  X(U64, io_bulk_write_budget_bytes_per_sec, 0, 0ULL) \
  X(U64, io_bulk_read_budget_bytes_per_sec, 0, 0ULL) \
  X(BOOL, dedup_bulk_read_direct, 0, 0) \
  X(BOOL, io_bulk_read_shaping, 0, 1) \
  X(BOOL, io_segment_map_random, 0, 1) \
  X(BOOL, wal_pwrite_csw_probe, 0, 0) \
  X(DERIVED_U64, virtual_reservation, 0, 0)


#define LEDGER_CONFIG_DECL_U16(name, cap) uint16_t name;
#define LEDGER_CONFIG_DECL_U32(name, cap) uint32_t name;
#define LEDGER_CONFIG_DECL_U64(name, cap) uint64_t name;
#define LEDGER_CONFIG_DECL_BOOL(name, cap) uint8_t name;
#define LEDGER_CONFIG_DECL_BOOL32(name, cap) uint32_t name;
#define LEDGER_CONFIG_DECL_TRI(name, cap) uint8_t name;
#define LEDGER_CONFIG_DECL_TEXT(name, cap) char name[(cap) + 1];
#define LEDGER_CONFIG_DECL_U64_AUTO(name, cap) uint64_t name;
#define LEDGER_CONFIG_DECL_U32_SLO(name, cap) uint32_t name;
#define LEDGER_CONFIG_DECL_U32_EVT(name, cap) uint32_t name;
#define LEDGER_CONFIG_DECL_U32_GRACE(name, cap) uint32_t name;
#define LEDGER_CONFIG_DECL_QREADS(name, cap) uint8_t name;
#define LEDGER_CONFIG_DECL_JOINSYNC(name, cap) uint32_t name;
#define LEDGER_CONFIG_DECL_NODEROLE(name, cap) uint8_t name;
#define LEDGER_CONFIG_DECL_ROLE(name, cap) uint8_t name;
#define LEDGER_CONFIG_DECL_PEER_TEXT(name, cap) char name[LEDGER_CONFIG_PEER_SLOTS][(cap) + 1];
#define LEDGER_CONFIG_DECL_PEER_BYTE(name, cap) uint8_t name[LEDGER_CONFIG_PEER_SLOTS];
#define LEDGER_CONFIG_DECL_GRANTS(name, cap) RoleGrant name[LEDGER_CONFIG_ROLE_GRANTS];
#define LEDGER_CONFIG_DECL_FLAG8(name, cap) uint8_t name;
#define LEDGER_CONFIG_DECL_DERIVED_U32(name, cap) uint32_t name;
#define LEDGER_CONFIG_DECL_DERIVED_U64(name, cap) uint64_t name;
#define LEDGER_CONFIG_DECLARE_FIELD(kind, name, cap, def) LEDGER_CONFIG_DECL_##kind(name, cap)

struct NodeConfig {
  LEDGER_CONFIG_FIELDS(LEDGER_CONFIG_DECLARE_FIELD)
};

// Provenance: where each key was last set by a file ("path:line"); process-wide, filled only by the loader.
struct ConfigSetBy {
  char key[LEDGER_CONFIG_PROVENANCE_KEY_MAX + 1];
  char source[LEDGER_CONFIG_PROVENANCE_SOURCE_MAX + 1];
};
struct ConfigSetByTable {
  ConfigSetBy entries[LEDGER_CONFIG_PROVENANCE_MAX];
  uint32_t count;
};
extern ConfigSetByTable g_config_set_by;

// Record and helpers.
void ledger_config_defaults(NodeConfig* cfg);
void ledger_config_note_set_by(const char* key, const char* source);
int ledger_config_set_by(const char* key, char* buf, size_t size);
int ledger_config_node_bind_host(const char* addr, char* buf, size_t size);
size_t ledger_config_segments_dir(const NodeConfig* cfg, char* buf, size_t size);
void ledger_config_compute_memory(NodeConfig* cfg);
// The tri-state heartbeat switches with "inherit" (255) replaced by the network-wide setting.
bool ledger_config_heartbeat_tls_effective(const NodeConfig* cfg);
bool ledger_config_heartbeat_mtls_effective(const NodeConfig* cfg);
// Configured peers: ids 1..127 other than node_id with a non-empty address, split by bootstrap role. The one walk
// of the peer table, so every count skips the node's own slot and slot 0 the same way.
struct ConfigPeerCensus {
  uint32_t configured;
  uint32_t voters;
  uint32_t learners;
};
ConfigPeerCensus ledger_config_peer_census(const NodeConfig* cfg);
// ledger_config_resolved_event_threads() is the thread budget's event share: planning/ledger_config_threads.h.
uint64_t ledger_config_reserve_expiry_interval_ns(const NodeConfig* cfg);
uint32_t ledger_config_reserve_expiry_batch(const NodeConfig* cfg);
uint32_t ledger_config_reserve_expiry_inflight(const NodeConfig* cfg);
uint64_t ledger_config_reserve_expiry_ceiling_per_s(const NodeConfig* cfg);

// File loader: 0 when the whole file applied; -1 when it cannot be opened (nothing logged) or at the first error.
int ledger_config_load(NodeConfig* cfg, const char* path);
// One key given outside a file (a program's option), converted and limited exactly as the file's: 0, or -1 with
// "config error: invalid value for '<key>' from <source>" in err (a specific message may be logged first).
int ledger_config_apply_value(NodeConfig* cfg, const char* key, const char* value, const char* source, char* err,
                              size_t err_size);
// Boolean words of the file and the environment: 1/true/yes/on and 0/false/no/off, any case; -1 otherwise.
int parse_bool_strict(const char* text);

// Environment overrides (after the file, before validation) and the process-wide durability switches.
int ledger_config_apply_env(NodeConfig* cfg, char* err, size_t err_size);
void ledger_durability_env_init(void);
int ledger_apply_full_fsync(const NodeConfig* cfg);
extern int g_ledger_full_fsync;
extern int g_full_env_forced;

// A deferred-flush batch held by its caller: descriptors closed together on commit or abort.
constexpr uint32_t LEDGER_FLUSH_BATCH_MAX = 64;
struct FlushBatch {
  uint32_t active;
  uint32_t count;
  int32_t fds[LEDGER_FLUSH_BATCH_MAX];
};
void ledger_flush_batch_begin(FlushBatch* batch);
int ledger_flush_batch_commit(FlushBatch* batch);
void ledger_flush_batch_abort(FlushBatch* batch);

// Validation: 0 with err emptied, or -1 with the first failing check's message; changes nothing.
int ledger_config_validate(const NodeConfig* cfg, char* err, size_t err_size);
// Whether TLS can be used is the security layer's answer (ledger_tls_available); validation asks it through this
// probe, which the engine open (and any program that validates) installs first. A validation that reaches a TLS
// check with no probe installed halts rather than guess the answer.
typedef int (*LedgerConfigTlsProbe)(void);
void ledger_config_set_tls_probe(LedgerConfigTlsProbe probe);

// Posture, reports and start-up adjustments.
int cfg_bind_host_is_wildcard_or_non_loopback(const char* addr);
int ledger_config_cluster_transport_exposed(const NodeConfig* cfg, char* buf, size_t size);
// The posture warnings' thread-plan entries read this host's CPU budget, which the planning layer owns; its
// ledger_config_warn() (planning/ledger_config_threads.h) passes them in, and they run at their places in the order.
struct ConfigThreadWarnings {
  void* context;
  // Resolves the CPU budget, logs the thread-inventory posture and returns the resolved event-thread count.
  uint32_t (*thread_inventory)(const NodeConfig* cfg, bool has_peer, void* context);
  // Logs the thread plan (INFO) and the unseen cgroup limit, over the budget thread_inventory resolved.
  void (*cpu_budget)(const NodeConfig* cfg, bool has_peer, uint32_t event_threads, void* context);
};
// Every posture warning in order, the thread-plan ones through threads (which must be given whole).
void ledger_config_warn_postures(const NodeConfig* cfg, const ConfigThreadWarnings* threads);
int ledger_thp_posture_warn(int thp_disabled, const char* enabled, const char* defrag);
uint32_t ledger_config_secrets_held(const NodeConfig* cfg, char* out, size_t size);
void ledger_config_print(const NodeConfig* cfg);
// ledger_config_resolve_dedup_backend() reads the run tier on disk: dedup/ledger_dedup_store.h.
const char* fmt_bytes(uint64_t n, char* buf);
