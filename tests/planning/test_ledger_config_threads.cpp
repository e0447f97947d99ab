// The configuration's CPU-dependent figures: the resolved event-thread count, and the posture warnings in order
// (ledger_config_warn: foundation's list with the thread plan this layer resolves from the CPU budget).
// WARN lines are checked through the log capture callback; INFO lines through a redirected log stream.
#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/config_report_support.h"
#include "foundation/ledger_config.h"
#include "foundation/ledger_log.h"
#include "planning/ledger_config_threads.h"

namespace {

// Fixture for checks on captured WARN lines. A test builds a record, changes a few fields, runs
// the warner through warns_from and compares what the capture callback stored in captured_. INFO
// lines do not arrive this way, so tests that need them open a LogStream around the call.
class ConfigReport : public ConfigReportTest {
 protected:
  // Clears the capture first because PostureTable calls this many times on one fixture object, and
  // lines left from the previous record would be counted against the next. The result is a copy,
  // so a later run does not change a list already returned.
  std::vector<Captured> warns_from(const NodeConfig* cfg) {
    captured_.clear();
    ledger_config_warn(cfg);
    return captured_;
  }
};

// Walks the three forms of server_event_threads: a positive count is taken as it is, 0 stays 0,
// and the AUTO value is resolved from the CPU budget when auto_thread_scaling is on.
TEST(ConfigRecord, ResolvedEventThreads) {
  NodeConfig cfg;
  ledger_config_defaults(&cfg);
  EXPECT_EQ(ledger_config_resolved_event_threads(&cfg), 4u);
  // Zero is a real setting (thread per connection), not a request for automatic sizing, so it must
  // come back unchanged.
  cfg.server_event_threads = 0;
  EXPECT_EQ(ledger_config_resolved_event_threads(&cfg), 0u);
  cfg.server_event_threads = LEDGER_CONFIG_EVENT_THREADS_AUTO;
  // With scaling off the AUTO value falls back to the fixed count of 4 and the CPU budget plays no
  // part.
  cfg.auto_thread_scaling = 0;
  EXPECT_EQ(ledger_config_resolved_event_threads(&cfg), 4u);
  cfg.auto_thread_scaling = 1;
  cfg.cpu_budget = 16;  // 16 CPUs, one lane, no peer: 16 - 1 lane - 1 spare
  EXPECT_EQ(ledger_config_resolved_event_threads(&cfg), 14u);
  // A null record resolves to 0 instead of being dereferenced.
  EXPECT_EQ(ledger_config_resolved_event_threads(nullptr), 0u);
}

// ---------------------------------------------------------------------------------------------------------------
// Posture warnings

struct Expect {
  // Compared for equality in each row, unlike text, which may be a fragment.
  const char* event;
  const char* text;
  bool exact;  // text is the whole message, else a fragment of it
};

// One table row: a change to a quiet record and the complete list of warnings it must cause. An
// empty list demands silence, so a row also fails when an unrelated warning appears.
struct PostureCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture anything. It also lets a
  // helper such as add_two_voter_peers be named directly as the mutation.
  void (*mutate)(NodeConfig*);
  std::vector<Expect> expect;  // WARN lines, in order
};

// Rows state only what differs from quiet_record. The number that opens a name is the entry's
// place in the warning list, which EntriesComeOutInListOrder relies on as well; 13, 26 and 28 are
// absent because they log at INFO. Many silent rows sit one step away from a row that warns, so a
// threshold moved by one breaks one of the two.
const PostureCase kPostureCases[] = {
    // Records that must stay silent.
    {"quiet record", [](NodeConfig*) {}, {}},
    {"two loopback voter peers with mTLS", add_two_voter_peers, {}},
    {"join sync off ignores its knobs",
     [](NodeConfig* c) {
       // Both knobs below warn by themselves in entries 1 and 2. Turning join_full_sync off has to
       // silence the pair.
       c->join_full_sync = 0;
       c->join_sync_single_voter_on_gap = 1;
       c->join_sync_verify_voters = 1;
     },
     {}},
    {"prune sample 1 is not a sampling mode", [](NodeConfig* c) { c->checkpoint_prune_sample = 1; }, {}},
    {"step down disabled", [](NodeConfig* c) { c->leader_step_down_ms = 0; }, {}},
    {"index weights exactly 100",
     [](NodeConfig* c) {
       // The two weights move by 10 in opposite directions from the 30 and 30 that entry 10
       // prints, so the total does not change. Entry 10 then raises facet_time to 41 and warns at
       // 101.
       c->index_memory_pct_account_history = 20;
       c->index_memory_pct_timestamp = 40;
     },
     {}},
    {"archive with a retention limit",
     [](NodeConfig* c) {
       // Archive and limit are set together on purpose: the archive alone raises entry 12, and the
       // limit alone raises entry 11.
       c->wal_archive_enabled = 1;
       c->wal_archive_retention_hours = 24;
     },
     {}},
    {"ring holds two intervals at 32768 bytes per batch",
     [](NodeConfig* c) { c->snapshot_interval_batches = 32768; },
     {}},
    {"peer lag fits the ring",
     [](NodeConfig* c) {
       add_two_voter_peers(c);
       c->wal_ring_peer_release_pct = 0;
       // 65536 batches x 32768 bytes = 2147483648 bytes, exactly the 2048 MiB ring. Filling the
       // ring to the last byte does not count as exceeding it.
       c->wal_max_peer_lag_entries = 65536;
     },
     {}},
    {"peer release off without peers", [](NodeConfig* c) { c->wal_ring_peer_release_pct = 0; }, {}},
    {"exposed peer without mTLS is not a loopback cluster",
     [](NodeConfig* c) {
       add_two_voter_peers(c);
       c->network_mtls_required = 0;
       // Must follow the helper, which fills in loopback addresses. One peer outside loopback is
       // enough to drop entry 22, although mTLS is off.
       set_text(c->peer_addr[3], "10.0.0.3:7700");
     },
     {}},
    {"exposed bind with TLS",
     [](NodeConfig* c) {
       c->security_allow_non_loopback_bind = 1;
       set_text(c->node_addr, "0.0.0.0:7700");
       // TLS alone silences entry 18. Required client authentication stays off here, so the
       // warning needs both protections to be missing.
       c->network_tls_enabled = 1;
     },
     {}},
    {"async flush with replicas",
     [](NodeConfig* c) {
       // The peers are what matters: the same async_flush=1 without them is single-node mode and
       // raises entry 15.
       add_two_voter_peers(c);
       c->async_flush = 1;
     },
     {}},
    {"run tier resolved from auto",
     [](NodeConfig* c) {
       set_text(c->dedup_backend, "run");
       // Marks the backend as picked by auto resolution. Without this flag the run backend with
       // the default queue size raises entry 20.
       c->dedup_backend_auto_resolved = 1;
     },
     {}},
    {"credential refresh bounded",
     [](NodeConfig* c) {
       set_text(c->api_key_file, "/etc/obridb/api_keys");
       // One hour in nanoseconds. Any of the key sources in entry 24 warns while this bound is 0.
       c->credential_refresh_fail_closed_after_ns = 3600000000000ULL;
     },
     {}},
    {"TLS and auth with a CRL",
     [](NodeConfig* c) {
       c->network_tls_enabled = 1;
       c->network_require_authenticated_clients = 1;
       // TLS with required authentication and no revocation list is entry 27; the file name alone
       // settles it.
       set_text(c->network_tls_crl_file, "/etc/obridb/clients.crl");
     },
     {}},
    {"an index cap bounds growth",
     [](NodeConfig* c) {
       c->memory_budget_pct = 0;
       // One index cap is enough. With memory_budget_pct at 0 and no cap at all, entry 34 appears.
       c->idem_slab_max_slots = 1024;
     },
     {}},
    {"export lease with a hold bound",
     [](NodeConfig* c) {
       c->export_lease_ttl_ms = 30000;
       // The bound on how long an export may hold the log keeps entry 35 quiet; leases without it
       // warn.
       c->export_lease_max_hold_batches = 1000;
     },
     {}},
    {"export release off while peer release is on", [](NodeConfig* c) { c->wal_ring_peer_release_pct = 0; }, {}},
    {"retention gated on an export lease",
     [](NodeConfig* c) {
       // Retention with leases off raises entry 38, and leases without a hold bound raise entry
       // 35, so all three settings are needed for silence.
       c->history_retention_hours = 24;
       c->export_lease_ttl_ms = 30000;
       c->export_lease_max_hold_batches = 1000;
     },
     {}},

    // One entry each.
    {"1 single voter on gap",
     [](NodeConfig* c) { c->join_sync_single_voter_on_gap = 1; },
     {{"join_sync_single_voter_on_gap", "[config] WARN: join_sync_single_voter_on_gap=1: ", false}}},
    {"2 one verifying voter",
     [](NodeConfig* c) { c->join_sync_verify_voters = 1; },
     {{"join_sync_single_voter", "[config] WARN: join_sync_verify_voters=1: ", false}}},
    {"3 prune sample ignored",
     [](NodeConfig* c) { c->checkpoint_prune_sample = 4; },
     {{"checkpoint_prune_sample_ignored",
       "[config] WARN: checkpoint_prune_sample=4 is ignored: the checkpoint prune looks up every identity before "
       "pruning it (sampled verification is a test-only mode).",
       true}}},
    {"4 vote fence equal to election minimum",
     [](NodeConfig* c) {
       // 2 x 100 + 50 = 250 ms, equal to the election minimum of 250 ms. The comparison is "at
       // least", so equality already warns.
       c->raft_heartbeat_ms = 100;
       c->cluster_clock_skew_max_ms = 50;
     },
     {{"vote_fence_vs_election_min",
       "[config] WARN: the vote fence 2*raft_heartbeat_ms + cluster_clock_skew_max_ms (250 ms) >= raft_election_min_ms "
       "(250 ms): voters refuse (pre-)votes that long after boot and after each heartbeat, so the first election after "
       "a cold start (and failover) is delayed by up to the fence. Raise raft_election_min_ms or lower the "
       "heartbeat/skew.",
       true}}},
    {"5 step down equal to election maximum",
     [](NodeConfig* c) { c->leader_step_down_ms = 500; },
     {{"step_down_vs_election_max",
       "[config] WARN: leader_step_down_ms (500 ms) <= raft_election_max_ms (500 ms): a leader would demote itself "
       "over a contact gap shorter than its followers' election timeout. Keep it a few election timeouts long (default "
       "1000 ms) or 0 to disable.",
       true}}},
    {"6 reserve expiry ceiling 7 holds per second",
     [](NodeConfig* c) {
       // One hold per batch with a pause of 1000000 us (one second) between batches brings the
       // estimate down to 7 holds/s, far below the floor of 50000/s that the message names.
       c->reserve_expiry_batch_pause_us = 1000000;
       c->reserve_expiry_batch_max = 1;
     },
     {{"reserve_expiry_ceiling_low",
       "[config] WARN: the reserve-expiry reaper can expire only ~7 holds/s with this configuration "
       "(reserve_expiry_batch_max=1, reserve_expiry_batch_pause_us=1000000, reserve_expiry_max_per_cycle=0, effective "
       "interval 100000000 ns). Below 50000/s a reserve-heavy workload can leave overdue holds faster than they are "
       "expired; open holds are never evicted, so they fill the resident dedup tier and every admission is then "
       "refused. Raise the batch, lower the pause, or set reserve_expiry_max_per_cycle = 0.",
       true}}},
    {"6 per-cycle cap sets the ceiling",
     [](NodeConfig* c) { c->reserve_expiry_max_per_cycle = 1000; },
     {{"reserve_expiry_ceiling_low", "only ~10000 holds/s", false}}},
    {"7 thread inventory on one CPU",
     [](NodeConfig* c) {
       // 4 event threads and 1 WAL lane make 5 budgeted threads; 10 compactors and 9 background
       // threads make 19 more. 24 threads on 1 CPU give the printed 24.0 per core.
       c->cpu_budget = 1;
       set_text(c->dedup_backend, "run");
       // Moves the queue away from its default so that choosing the run backend does not bring
       // entry 20 into this row.
       c->dedup_index_queue_slots = 8388608;
     },
     {{"thread_inventory_vs_cpus",
       "[config] WARN: ~24 threads on 1 effective CPU(s) (24.0 per core). Budgeted 5 (event 4 + follower apply 0 + wal "
       "lanes 1); NOT budgeted 19 (10 dedup run compactors + 9 background). CPU bound_by=override. The unbudgeted "
       "threads are mostly blocked, so this is usually survivable -- but if this node is CPU-throttled, lower "
       "dedup_run_shards (only on a FRESH store: the shard count is persisted and is routing, not tuning) or raise the "
       "CPU quota.",
       true}}},
    {"7 four threads per CPU is tolerated",
     [](NodeConfig* c) {
       // The run backend is not selected here, so there are no compactors: 4 event threads, 1 WAL
       // lane and 9 background threads make the 14.
       c->cpu_budget = 4;  // 14 threads, 4 x 4 = 16
     },
     {}},
    {"8 small ring",
     [](NodeConfig* c) {
       // 4 x 67108864 = 268435456 bytes, the 256 MiB in the message. Two intervals of 8192 batches
       // are 16384 batches, so 16384 bytes remain per batch, half of what is tolerated.
       c->wal_segment_count = 4;
       c->wal_segment_bytes = 67108864;
       c->snapshot_interval_batches = 8192;
     },
     {{"wal_ring_vs_snapshot_interval",
       "WAL ring (256 MiB = 4 x 67108864 bytes) leaves only 16384 bytes per batch across the ~2 snapshot intervals it "
       "must retain (snapshot_interval_batches=8192).",
       false}}},
    {"8 one byte under the threshold",
     [](NodeConfig* c) { c->snapshot_interval_batches = 32769; },
     {{"wal_ring_vs_snapshot_interval", "leaves only 32767 bytes per batch", false}}},
    {"9 peer lag exceeds the ring",
     [](NodeConfig* c) {
       // Peers are required for this entry: the same release setting without any peer is one of
       // the silent rows.
       add_two_voter_peers(c);
       // The lag limit is left at 1000000 batches. At about 32768 bytes each that is roughly 15
       // times the 2048 MiB ring, which holds 65536 such batches.
       c->wal_ring_peer_release_pct = 0;
     },
     {{"wal_peer_hold_exceeds_ring",
       "wal_ring_peer_release_pct=0 and wal_max_peer_lag_entries=1000000 batches (x ~32768 bytes/batch) exceeds the "
       "WAL ring (2048 MiB): a stopped or stuck follower will fill the ring, rollover will be refused with "
       "ERR_CAPACITY "
       "and the whole cluster stops committing. Re-enable wal_ring_peer_release_pct or lower wal_max_peer_lag_entries "
       "below 65536.",
       true}}},
    {"9 unbounded peer lag",
     [](NodeConfig* c) {
       add_two_voter_peers(c);
       c->wal_ring_peer_release_pct = 0;
       // Zero means no limit, not the smallest one, so the row must warn. A bare "lag x bytes >
       // ring" comparison would compute 0 and stay silent.
       c->wal_max_peer_lag_entries = 0;
     },
     {{"wal_peer_hold_exceeds_ring",
       "wal_max_peer_lag_entries=0 batches (x ~32768 bytes/batch) is unbounded against the WAL ring (2048 MiB)",
       false}}},
    {"10 index weights 101",
     [](NodeConfig* c) { c->index_memory_pct_facet_time = 41; },
     {{"index_memory_weights_over_100",
       "[config] index memory weights total 101% (account_history=30 timestamp=30 facet_time=41) — the three tiers "
       "are sized independently from the same budget, so they will together commit more than "
       "index_memory_budget_bytes / index_memory_pct allows",
       true}}},
    {"11 archive retention hours while archive off",
     [](NodeConfig* c) { c->wal_archive_retention_hours = 24; },
     {{"archive_retention_noop",
       "[config] wal_archive_retention_hours/max_bytes set but wal_archive_enabled=0 — retention sweep will not run",
       true}}},
    {"11 archive max bytes while archive off",
     [](NodeConfig* c) { c->wal_archive_max_bytes = 1ULL << 30; },
     {{"archive_retention_noop", "retention sweep will not run", false}}},
    {"12 archive without retention",
     [](NodeConfig* c) { c->wal_archive_enabled = 1; },
     {{"archive_unbounded",
       "[config] wal_archive_enabled=1 with no retention policy (wal_archive_retention_hours=0, "
       "wal_archive_max_bytes=0): the local archive grows without bound unless wal_archive_command drains it",
       true}}},
    {"14 unlimited connections",
     [](NodeConfig* c) { c->max_connections = 0; },
     {{"security_posture",
       "[config] WARN: max_connections=0 (unlimited) with server_event_threads=4. A connection flood can exhaust file "
       "descriptors and per-connection memory. Set max_connections > 0 for production deployments.",
       true}}},
    {"14 unlimited connections, thread per connection",
     [](NodeConfig* c) {
       c->max_connections = 0;
       // Changes the wording as well as the number: with a thread per connection the message adds
       // that threads are spawned without bound.
       c->server_event_threads = 0;
     },
     {{"security_posture",
       "with server_event_threads=0. A connection flood can exhaust file descriptors and per-connection memory and "
       "spawn unbounded pthreads. Set",
       false}}},
    {"15 async flush single node",
     [](NodeConfig* c) { c->async_flush = 1; },
     {{"durability_posture", "[config] WARN: async_flush=1 in single-node mode.", false}}},
    {"16 chain off",
     [](NodeConfig* c) { c->wal_chain_mode = 0; },
     {{"chain_off_posture", "[config] WARN: wal_chain_mode=0. The WAL hash chain", false}}},
    {"17 hard limit without target",
     [](NodeConfig* c) { c->dedup_hot_hard_limit_entries = 1000; },
     {{"dedup_backpressure_posture", "the hard limit has no effect", false}}},
    {"18 exposed cleartext bind",
     [](NodeConfig* c) {
       c->security_allow_non_loopback_bind = 1;
       // Neither TLS nor required client authentication is turned on, which together with the
       // exposed address makes the full condition for entry 18.
       set_text(c->node_addr, "0.0.0.0:7700");
     },
     {{"security_posture",
       "[config] WARN: non-loopback bind (0.0.0.0:7700) with TLS OFF and no required client authentication. The full "
       "ledger — balances, transfers, directory — is readable in cleartext by anyone who can reach this port (and by "
       "on-path observers). Set network_tls_enabled=1 and network_require_authenticated_clients=1 for any exposed "
       "deployment.",
       true}}},
    {"19 learner without topology group (and its voter count)",
     [](NodeConfig* c) {
       add_two_voter_peers(c);
       // Turning one voter into a learner sets off three entries. No topology group is entry 19,
       // the helper's replica count of 2 against one voter peer is entry 25, and this node plus
       // the remaining voter is the 2-voter cluster of entry 29.
       c->peer_role[3] = 1;
     },
     {{"topology_posture", "[config] WARN: 1 learner peer(s) configured with no topology_group.", false},
      {"cluster_posture", "[config] WARN: replica_count=2 but static peer roles imply 1 voter peer(s).", false},
      {"cluster_posture", "[config] WARN: 2-voter cluster.", false}}},
    {"19 learner in a topology group",
     [](NodeConfig* c) {
       add_two_voter_peers(c);
       c->peer_role[3] = 1;
       // Set after the helper, whose value of 2 would raise entry 25. With the count and the group
       // in order, entry 29 remains because there are still two voters.
       c->replica_count = 1;
       set_text(c->topology_group, "standby");
     },
     {{"cluster_posture", "[config] WARN: 2-voter cluster.", false}}},
    {"20 run tier queue at default",
     [](NodeConfig* c) { set_text(c->dedup_backend, "run"); },
     {{"dedup_posture", "[config] WARN: dedup_backend=\"run\" with dedup_index_queue_slots at its default (1M).",
       false}}},
    {"21 legacy scanner",
     [](NodeConfig* c) {
       set_text(c->dedup_backend, "run");
       // As in entry 7, a queue size other than the default keeps entry 20 out, so that the
       // scanner warning stands alone.
       c->dedup_index_queue_slots = 8388608;
       c->dedup_eviction_wal_index = 0;
       c->dedup_hot_target_entries = 1000;
     },
     {{"dedup_legacy_scanner", "[config] WARN: dedup_eviction_wal_index=0 selects the legacy dedup scanner.", false}}},
    {"22 loopback cluster without mTLS",
     [](NodeConfig* c) {
       add_two_voter_peers(c);
       // Unlike the silent row with an exposed peer, both addresses stay on loopback here, and
       // that is what makes the missing mTLS a posture warning of this kind.
       c->network_mtls_required = 0;
     },
     {{"cluster_posture",
       "[config] WARN: loopback-only cluster (peer_count=2) without mTLS: fabric/heartbeat peers are unauthenticated, "
       "so any local process can inject replication traffic. Fine for single-host dev/test; a multi-host cluster "
       "requires network_mtls_required=1.",
       true}}},
    {"23 audit anchor beside the log",
     [](NodeConfig* c) {
       c->audit_log_enabled = 1;
       // A nonzero watermark interval is what brings up entry 23. Entry 33 enables the audit log
       // without it and gets no anchor warning.
       c->audit_watermark_interval_ns = 1000000000ULL;
       // Mode 2 keeps entry 33 away, which would otherwise follow from having the audit log on
       // with a weaker chain.
       c->wal_chain_mode = 2;
     },
     {{"audit_posture", "[config] WARN: the audit high-water anchor lives beside the audit log", false}}},
    {"24 API key file fails open",
     [](NodeConfig* c) { set_text(c->api_key_file, "/etc/obridb/api_keys"); },
     {{"security_posture", "[config] WARN: credential_refresh_fail_closed_after_ns=0 with an external credential",
       false}}},
    {"24 JWKS URL fails open",
     [](NodeConfig* c) { set_text(c->oidc_jwks_url, "https://idp.example/jwks"); },
     {{"security_posture", "[config] WARN: credential_refresh_fail_closed_after_ns=0 with an external credential",
       false}}},
    {"25 replica count above voter peers",
     [](NodeConfig* c) {
       add_two_voter_peers(c);
       // Two voter peers against a count of 1. Entry 29 does not join in, because the node and its
       // two peers make three voters.
       c->replica_count = 1;
     },
     {{"cluster_posture",
       "[config] WARN: replica_count=1 but static peer roles imply 2 voter peer(s). Learners do not count toward "
       "quorum; set replica_count to the number of configured voter peers for fresh bootstrap/perf profiles. If this "
       "node is restarting from an existing cluster_config.dat, the persisted config remains authoritative.",
       true}}},
    {"27 TLS and auth without CRL",
     [](NodeConfig* c) {
       c->network_tls_enabled = 1;
       c->network_require_authenticated_clients = 1;
     },
     {{"tls_crl_posture", "[config] WARN: TLS + auth_required is on but network_tls_crl_file is empty.", false}}},
    {"29 node and one voter peer",
     [](NodeConfig* c) {
       // Built by hand because the helper adds two peers. Slot 2 is used since slot 1 belongs to
       // the node itself, as a later row shows.
       set_text(c->peer_addr[2], "127.0.0.1:7701");
       c->peer_count = 1;
       c->replica_count = 1;
       // Both addresses are loopback, so without mTLS entry 22 would be logged too.
       c->network_mtls_required = 1;
     },
     {{"cluster_posture",
       "[config] WARN: 2-voter cluster. Quorum is 2, so any single voter outage stalls commits until reconfig or "
       "eviction shrinks the topology. Prefer 3+ voters for availability.",
       true}}},
    {"29 learner node and two voter peers",
     [](NodeConfig* c) {
       add_two_voter_peers(c);
       // A learner does not vote, so the voters are the two peers alone and the count falls from 3
       // to 2.
       c->node_role = 1;
     },
     {{"cluster_posture", "[config] WARN: 2-voter cluster.", false}}},
    {"29 peer slot of the node itself is not counted",
     [](NodeConfig* c) {
       add_two_voter_peers(c);
       // Puts the node's own address into slot 1. Were it counted as a peer, there would be three
       // voter peers against a replica count of 2 and entry 25 would fire; silence shows that the
       // slot is skipped.
       set_text(c->peer_addr[1], "127.0.0.1:7700");
     },
     {}},
    {"30 lease reads",
     [](NodeConfig* c) {
       add_two_voter_peers(c);
       // The helper's record is silent with this setting untouched, so this one change accounts
       // for the warning.
       c->cluster_linearizable_reads = 0;
     },
     {{"read_posture",
       "[config] WARN: cluster_linearizable_reads = false. Leader reads use a time-based quorum lease; a "
       "paused/deposed leader can serve stale reads within the lease window. Set cluster_linearizable_reads = true for "
       "Raft §6.4 ReadIndex confirmation on every read (one extra heartbeat round on cache miss). See "
       "docs/architecture/replication-model.md#two-read-modes.",
       true}}},
    {"31 issuer without audiences",
     [](NodeConfig* c) {
       set_text(c->oidc_issuer, "https://idp.example");
       // A nonzero refresh bound keeps entry 32 out, leaving the missing audiences as the sole
       // complaint.
       c->credential_refresh_fail_closed_after_ns = 3600000000000ULL;
     },
     {{"jwt_audience_unset", "[config] WARN: oidc_issuer is set but oidc_audiences is empty.", false}}},
    {"32 issuer with fail-open refresh",
     [](NodeConfig* c) {
       set_text(c->oidc_issuer, "https://idp.example");
       // The mirror of the row before: audiences are given and the refresh bound stays 0. An
       // issuer alone does not count as the external credential of entry 24, so one line is
       // expected.
       set_text(c->oidc_audiences, "obridb");
     },
     {{"jwks_fail_open", "[config] WARN: credential_refresh_fail_closed_after_ns = 0 with an OIDC issuer set.",
       false}}},
    {"33 audit with CRC chain",
     [](NodeConfig* c) { c->audit_log_enabled = 1; },
     {{"wal_chain_posture",
       "[config] WARN: audit_log_enabled=1 but wal_chain_mode=1. The WAL hash chain binds payloads by CRC32 (mode 1) "
       "— an accidental-divergence oracle, NOT cryptographic tamper-evidence (CRC32 is forgeable). For an "
       "auditor/compliance posture set wal_chain_mode=2 so the full payload is folded into SHA3-256 and the chain head "
       "is tamper-evident.",
       true}}},
    {"34 nothing bounds index growth",
     [](NodeConfig* c) { c->memory_budget_pct = 0; },
     {{"index_growth_posture", "[config] WARN: pending/idem index caps are all 0 (unbounded)", false}}},
    {"35 export lease without hold bound",
     [](NodeConfig* c) { c->export_lease_ttl_ms = 30000; },
     {{"export_lease_hold_posture",
       "[config] WARN: export_lease_ttl_ms=30000 (leases ON) with export_lease_max_hold_batches=0 (unbounded).",
       false}}},
    {"36 nothing releases an export hold",
     [](NodeConfig* c) {
       c->export_lease_ttl_ms = 30000;
       // Removes the last release path. Entry 35 still reports the unbounded hold by itself, then
       // entry 36 reports that nothing else ends it, so both are expected in this order.
       c->wal_ring_export_release_pct = 0;
     },
     {{"export_lease_hold_posture", "export_lease_ttl_ms=30000 (leases ON)", false},
      {"export_hold_unbounded",
       "[config] WARN: export_lease_ttl_ms=30000 with BOTH wal_ring_export_release_pct=0 and "
       "export_lease_max_hold_batches=0: nothing releases a live exporter's WAL hold. It is replicated, so a stalled "
       "exporter fills the WAL ring on every node and the whole cluster stops committing. Set "
       "wal_ring_export_release_pct (default 50) or export_lease_max_hold_batches.",
       true}}},
    {"37 export release equal to peer release",
     [](NodeConfig* c) { c->wal_ring_export_release_pct = 70; },
     {{"export_release_above_peer_release",
       "[config] WARN: wal_ring_export_release_pct=70 is not below wal_ring_peer_release_pct=70. Export lag can then "
       "fill the ring up to the point where lagging followers are released to snapshot install. Set "
       "wal_ring_export_release_pct below wal_ring_peer_release_pct (defaults 50 < 70).",
       true}}},
    {"38 retention waiting on an export that cannot happen",
     [](NodeConfig* c) { c->history_retention_hours = 24; },
     {{"history_retention_no_export_gate",
       "[config] WARN: history_retention_hours=24 with history_purge_requires_export=1 but export leases are OFF",
       false}}},
    {"39 retention by age alone",
     [](NodeConfig* c) {
       c->history_retention_hours = 24;
       // Swaps entry 38 for entry 39. The two exclude each other, as one needs the export
       // requirement on and the other needs it off.
       c->history_purge_requires_export = 0;
     },
     {{"history_retention_age_only",
       "[config] WARN: history_retention_hours=24 with history_purge_requires_export=0: transaction history older than "
       "the window is DELETED from this node whether or not it was exported. Lookups of it answer "
       "ERR_HISTORY_PURGED.",
       true}}},
};

// Runs each row on its own fresh record, so changes from one row cannot leak into the next, and
// compares the captured warnings with the list by position.
TEST_F(ConfigReport, PostureTable) {
  for (const PostureCase& c : kPostureCases) {
    SCOPED_TRACE(c.name);
    auto cfg = quiet_record();
    c.mutate(cfg.get());
    std::vector<Captured> got = warns_from(cfg.get());
    // ASSERT, not EXPECT, because the loop below indexes c.expect with positions of got. A
    // mismatch ends the whole test, so the rows after it are not run until it is resolved.
    ASSERT_EQ(got.size(), c.expect.size());
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].level, int(LOG_LEVEL_WARN));
      EXPECT_EQ(got[i].component, "config");
      EXPECT_EQ(got[i].event, c.expect[i].event);
      if (c.expect[i].exact) {
        EXPECT_EQ(got[i].message, c.expect[i].text);
      } else {
        // The full message is printed on failure, since a failed find would otherwise show nothing
        // but npos.
        EXPECT_NE(got[i].message.find(c.expect[i].text), std::string::npos) << got[i].message;
      }
    }
  }
}

// Pins what an operator sees with an untouched record: two warnings that do not depend on the
// host, and the thread plan at INFO.
TEST_F(ConfigReport, DefaultsWarnAboutTheRingAndIndexGrowthOnly) {
  auto cfg = defaults_record();
  // Opened before the warner runs below, so that text() holds the INFO lines of that call.
  LogStream log;
  std::vector<std::string> events;
  std::string ring_message;
  for (const Captured& line : warns_from(cfg.get())) {
    // Both depend on the host's CPUs and cgroup mounts, not on the record.
    if (line.event == "thread_inventory_vs_cpus" || line.event == "cpu_limit_unseen") continue;
    events.push_back(line.event);
    // Kept for the prefix check below. There rfind with start position 0 can match at the
    // beginning of the message or not at all, so the rest of the wording is left free.
    if (line.event == "wal_ring_vs_snapshot_interval") ring_message = line.message;
  }
  // Compares order too: the ring is entry 8 and index growth is entry 34.
  EXPECT_EQ(events, (std::vector<std::string>{"wal_ring_vs_snapshot_interval", "index_growth_posture"}));
  // 8 segments of 256 MiB against 100000-batch intervals leave 10737 bytes per batch.
  EXPECT_EQ(ring_message.rfind("WAL ring (2048 MiB = 8 x 268435456 bytes) leaves only 10737 bytes per batch across "
                               "the ~2 snapshot intervals it must retain (snapshot_interval_batches=100000). A 20K TPS",
                               0),
            0u)
      << ring_message;
  // Defaults keep the reserve-expiry ceiling at 751272 holds/s, well above the warning floor.
  EXPECT_EQ(ledger_config_reserve_expiry_ceiling_per_s(cfg.get()), 751272u);
  // The thread plan is the one INFO line defaults give.
  const std::string text = log.text();
  EXPECT_TRUE(has_line(text, "cpu_budget", "[threads] effective_cpus=")) << text;
  EXPECT_TRUE(has_line(text, "cpu_budget", "effective sizing event=4 (PERF-1)")) << text;
  // The other two INFO entries must be missing, because defaults set neither a latency target nor
  // an eviction time.
  EXPECT_EQ(text.find("latency_slo_posture:"), std::string::npos);
  EXPECT_EQ(text.find("cluster_posture:"), std::string::npos);
}

// Triggers as many entries as can coexist in one record and checks their sequence. No peers are
// added, since entry 15 needs single-node mode; that rules out the cluster entries. Entries 11 and
// 12 exclude each other, as do 38 and 39.
TEST_F(ConfigReport, EntriesComeOutInListOrder) {
  auto cfg = quiet_record();
  cfg->join_sync_single_voter_on_gap = 1;
  cfg->join_sync_verify_voters = 1;
  cfg->checkpoint_prune_sample = 4;
  // 400 ms is below the election maximum of 500 ms.
  cfg->leader_step_down_ms = 400;
  // The effective interval of 100000000 ns gives 10 cycles a second, so 10 holds per cycle are 100
  // holds/s. By the same sum, the cap of 1000 in the table gives its 10000 holds/s.
  cfg->reserve_expiry_max_per_cycle = 10;
  cfg->snapshot_interval_batches = 100000;
  // 30 + 30 + 50 = 110, the percentage expected below.
  cfg->index_memory_pct_facet_time = 50;
  cfg->wal_archive_max_bytes = 1;
  cfg->max_connections = 0;
  cfg->async_flush = 1;
  // One setting, two entries: 16 for the chain being off, and 33 further down because the audit
  // log is on with a mode other than 2.
  cfg->wal_chain_mode = 0;
  cfg->dedup_hot_hard_limit_entries = 10;
  cfg->security_allow_non_loopback_bind = 1;
  set_text(cfg->node_addr, "0.0.0.0:7700");
  // An external credential with the refresh bound left at 0 gives entry 24, the third line with
  // the event security_posture.
  set_text(cfg->api_key_file, "/etc/obridb/api_keys");
  cfg->audit_log_enabled = 1;
  cfg->audit_watermark_interval_ns = 1000000000ULL;
  // Audiences and the refresh bound stay unset, so the issuer gives entries 31 and 32 together.
  set_text(cfg->oidc_issuer, "https://idp.example");
  cfg->memory_budget_pct = 0;
  cfg->export_lease_ttl_ms = 1000;
  // Together with the lease time above and no hold bound, this yields entries 35 and 36.
  cfg->wal_ring_export_release_pct = 0;
  cfg->history_retention_hours = 1;
  cfg->history_purge_requires_export = 0;
  std::vector<std::string> events;
  // The event name is not unique, as security_posture occurs three times. The first 40 characters
  // of the message tell those lines apart without repeating the full texts.
  for (const Captured& line : warns_from(cfg.get()))
    events.push_back(line.event + " " + line.message.substr(0, 40));
  // Entries 1, 2, 3, 5, 6, 8, 10, 11, 14 to 18, 23, 24, 31 to 36 and 39.
  const std::vector<std::string> expected = {
      "join_sync_single_voter_on_gap [config] WARN: join_sync_single_voter_on",
      "join_sync_single_voter [config] WARN: join_sync_verify_voters=1",
      "checkpoint_prune_sample_ignored [config] WARN: checkpoint_prune_sample=4",
      "step_down_vs_election_max [config] WARN: leader_step_down_ms (400 ",
      "reserve_expiry_ceiling_low [config] WARN: the reserve-expiry reaper",
      "wal_ring_vs_snapshot_interval WAL ring (2048 MiB = 8 x 268435456 bytes",
      "index_memory_weights_over_100 [config] index memory weights total 110%",
      "archive_retention_noop [config] wal_archive_retention_hours/max",
      "security_posture [config] WARN: max_connections=0 (unlimi",
      "durability_posture [config] WARN: async_flush=1 in single-n",
      "chain_off_posture [config] WARN: wal_chain_mode=0. The WAL",
      "dedup_backpressure_posture [config] WARN: dedup_hot_hard_limit_entr",
      "security_posture [config] WARN: non-loopback bind (0.0.0.",
      "audit_posture [config] WARN: the audit high-water anch",
      "security_posture [config] WARN: credential_refresh_fail_c",
      "jwt_audience_unset [config] WARN: oidc_issuer is set but oi",
      "jwks_fail_open [config] WARN: credential_refresh_fail_c",
      "wal_chain_posture [config] WARN: audit_log_enabled=1 but w",
      "index_growth_posture [config] WARN: pending/idem index caps a",
      "export_lease_hold_posture [config] WARN: export_lease_ttl_ms=1000 ",
      "export_hold_unbounded [config] WARN: export_lease_ttl_ms=1000 ",
      "history_retention_age_only [config] WARN: history_retention_hours=1",
  };
  // Comparing whole vectors catches a missing, extra or swapped entry at once.
  EXPECT_EQ(events, expected);
}

// A null record must neither crash nor leave a trace in either channel. captured_ can be read
// directly here because gtest builds a new fixture object for each test.
TEST_F(ConfigReport, NullRecordLogsNothing) {
  LogStream log;
  ledger_config_warn(nullptr);
  EXPECT_TRUE(captured_.empty());
  EXPECT_EQ(log.text(), "");
}

// INFO lines (13, 26, 28) go to the log stream only.
TEST_F(ConfigReport, InfoLinesThreadPlanLatencyGuardAndEviction) {
  // One row names the event to look for and a piece of its line. Rows with the same event show how
  // the text changes with the settings.
  struct Case {
    const char* name;
    void (*mutate)(NodeConfig*);
    const char* event;
    const char* fragment;  // nullptr: the event must not appear
  } cases[] = {
      {"thread plan pinned", [](NodeConfig*) {}, "cpu_budget",
       "bound_by=override); auto_thread_scaling=on; plan event=4(pin) follower_apply=0 wal_reserve=1 bg=1; effective "
       "sizing event=4 (PERF-1)"},
      {"thread plan on 16 CPUs", [](NodeConfig*) {}, "cpu_budget", "[threads] effective_cpus=16 (online="},
      {"thread per connection", [](NodeConfig* c) { c->server_event_threads = 0; }, "cpu_budget",
       "effective sizing event=0 (legacy thread-per-conn) (PERF-1)"},
      {"oversubscribed plan", [](NodeConfig* c) { c->cpu_budget = 2; }, "cpu_budget", " OVERSUBSCRIBED;"},
      {"latency guard off by default", [](NodeConfig*) {}, "latency_slo_posture", nullptr},
      {"latency guard with derived limits", [](NodeConfig* c) { c->write_latency_slo_ms = 50; }, "latency_slo_posture",
       "[config] write latency SLO guard enabled: target=50 ms mode=reject limit ceiling=128  (auto) "
       "wal_queue_max=512  (auto). The admission limit adapts"},
      {"latency guard with small inflight",
       [](NodeConfig* c) {
         c->write_latency_slo_ms = 50;
         // A budget of 256 in flight gives a ceiling of 64 and a queue limit of 128, a quarter and
         // a half of it. Both carry the (auto) mark because they were derived.
         c->max_inflight_batches = 256;
       },
       "latency_slo_posture", "limit ceiling=64  (auto) wal_queue_max=128  (auto)."},
      {"latency guard with given limits",
       [](NodeConfig* c) {
         c->write_latency_slo_ms = 50;
         // Limits set in the record are used as given and lose the (auto) mark.
         c->write_slo_max_inflight = 100;
         c->write_slo_wal_queue_max = 200;
       },
       "latency_slo_posture", "limit ceiling=100 wal_queue_max=200. The admission"},
      {"latency guard mode off",
       [](NodeConfig* c) {
         c->write_latency_slo_ms = 50;
         // The mode wins over the target: 50 ms is configured, yet no line may appear.
         set_text(c->write_slo_mode, "off");
       },
       "latency_slo_posture", nullptr},
      {"eviction off by default", [](NodeConfig*) {}, "cluster_posture", nullptr},
      {"eviction on", [](NodeConfig* c) { c->follower_evict_ms = 3000; }, "cluster_posture",
       "[config] follower_evict_ms=3000 — leader will auto-demote voters unseen for > 3000 ms to learner"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = quiet_record();
    c.mutate(cfg.get());
    // A new stream for each row. With a shared one, a line from an earlier row would break the
    // rows that expect an event to be absent.
    LogStream log;
    ledger_config_warn(cfg.get());
    const std::string text = log.text();
    if (c.fragment == nullptr) {
      // The colon ties the search to the event tag of a log line, so the bare name inside some
      // message would not count.
      EXPECT_EQ(text.find(std::string(c.event) + ":"), std::string::npos) << text;
    } else {
      EXPECT_TRUE(has_line(text, c.event, c.fragment)) << text;
    }
  }
}

// The posture lines never carry key material or key paths (the banner and the summary: tests/foundation).
TEST_F(ConfigReport, PostureLinesNeverShowKeyMaterial) {
  auto cfg = record_with_secrets();

  // Declared outside the block because the text has to outlive the LogStream it is read from.
  std::string reports;
  {
    // The block closes the stream once its text is copied. INFO lines come from here and WARN
    // lines from captured_, and both are joined so that neither channel escapes the search.
    LogStream log;
    ledger_config_warn(cfg.get());
    reports = log.text();
  }
  for (const Captured& line : captured_)
    reports += line.message;

  // Searches the joined text for the complete keys first; the shorter pieces below also catch a
  // key that was printed cut off.
  EXPECT_EQ(reports.find(kStorageKeyHex), std::string::npos);
  EXPECT_EQ(reports.find(kAuditKeyHex), std::string::npos);
  // Not even a fragment of either key.
  EXPECT_EQ(reports.find("00112233445566778899"), std::string::npos);
  EXPECT_EQ(reports.find("f0e1d2c3b4a596877869"), std::string::npos);
}

}  // namespace
