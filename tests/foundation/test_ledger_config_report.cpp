// Start-up reports on the configuration: posture warnings, the huge-page check, the held-secrets summary,
// the banner, fmt_bytes and the resolution of dedup_backend "auto" against a data directory.
// WARN lines are checked through the log capture callback; INFO lines through a redirected log stream.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/ledger_config.h"
#include "foundation/ledger_log.h"

namespace {

struct Captured {
  int level;
  std::string component;
  std::string event;
  std::string message;
};

std::vector<Captured>* g_captured = nullptr;

void capture_line(int level, const char* component, const char* event, const char* message) {
  if (g_captured == nullptr) return;
  g_captured->push_back({level, component ? component : "", event ? event : "", message ? message : ""});
}

template <size_t N>
void set_text(char (&dst)[N], const char* text) {
  snprintf(dst, N, "%s", text);
}

std::unique_ptr<NodeConfig> defaults_record() {
  auto cfg = std::make_unique<NodeConfig>();
  ledger_config_defaults(cfg.get());
  return cfg;
}

// Defaults with the two postures that defaults trigger switched off, and a pinned CPU budget so the
// thread-inventory check does not depend on the host: this record logs no WARN line at all.
std::unique_ptr<NodeConfig> quiet_record() {
  auto cfg = defaults_record();
  cfg->cpu_budget = 16;
  cfg->memory_budget_pct = 80;
  cfg->snapshot_interval_batches = 10000;
  return cfg;
}

// Peers 2 and 3 as loopback voters of a three-voter cluster with mTLS: by itself this logs nothing.
void add_two_voter_peers(NodeConfig* c) {
  set_text(c->peer_addr[2], "127.0.0.1:7701");
  set_text(c->peer_addr[3], "127.0.0.1:7702");
  c->peer_count = 2;
  c->replica_count = 2;
  c->network_mtls_required = 1;
}

// Log lines written to a temporary stream while it lives (INFO lines never reach the capture callback).
class LogStream {
 public:
  LogStream() : file_(tmpfile()) { ledger_log_set_output(file_); }
  ~LogStream() {
    ledger_log_set_output(nullptr);
    if (file_ != nullptr) fclose(file_);
  }
  std::string text() {
    if (file_ == nullptr) return "";
    fflush(file_);
    rewind(file_);
    std::string out;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), file_)) > 0)
      out.append(chunk, n);
    fseek(file_, 0, SEEK_END);
    return out;
  }

 private:
  FILE* file_;
};

// True when one line holds both the event key (as "event:") and the fragment.
bool has_line(const std::string& log, const std::string& event, const std::string& fragment) {
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find(event + ":") != std::string::npos && line.find(fragment) != std::string::npos) return true;
  }
  return false;
}

class ConfigReport : public ::testing::Test {
 protected:
  void SetUp() override {
    g_captured = &captured_;
    ledger_log_throttle_set_window_ns(0);  // the table repeats events; every line must reach the capture
    ledger_log_set_capture(capture_line);
  }
  void TearDown() override {
    ledger_log_set_capture(nullptr);
    ledger_log_throttle_set_window_ns(1000000000ULL);
    g_captured = nullptr;
  }
  std::vector<Captured> warns_from(const NodeConfig* cfg) {
    captured_.clear();
    ledger_config_warn(cfg);
    return captured_;
  }
  std::vector<Captured> captured_;
};

// ---------------------------------------------------------------------------------------------------------------
// Posture warnings

struct Expect {
  const char* event;
  const char* text;
  bool exact;  // text is the whole message, else a fragment of it
};

struct PostureCase {
  const char* name;
  void (*mutate)(NodeConfig*);
  std::vector<Expect> expect;  // WARN lines, in order
};

const PostureCase kPostureCases[] = {
    // Records that must stay silent.
    {"quiet record", [](NodeConfig*) {}, {}},
    {"two loopback voter peers with mTLS", add_two_voter_peers, {}},
    {"join sync off ignores its knobs",
     [](NodeConfig* c) {
       c->join_full_sync = 0;
       c->join_sync_single_voter_on_gap = 1;
       c->join_sync_verify_voters = 1;
     },
     {}},
    {"prune sample 1 is not a sampling mode", [](NodeConfig* c) { c->checkpoint_prune_sample = 1; }, {}},
    {"step down disabled", [](NodeConfig* c) { c->leader_step_down_ms = 0; }, {}},
    {"index weights exactly 100",
     [](NodeConfig* c) {
       c->index_memory_pct_account_history = 20;
       c->index_memory_pct_timestamp = 40;
     },
     {}},
    {"archive with a retention limit",
     [](NodeConfig* c) {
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
       c->wal_max_peer_lag_entries = 65536;
     },
     {}},
    {"peer release off without peers", [](NodeConfig* c) { c->wal_ring_peer_release_pct = 0; }, {}},
    {"exposed peer without mTLS is not a loopback cluster",
     [](NodeConfig* c) {
       add_two_voter_peers(c);
       c->network_mtls_required = 0;
       set_text(c->peer_addr[3], "10.0.0.3:7700");
     },
     {}},
    {"exposed bind with TLS",
     [](NodeConfig* c) {
       c->security_allow_non_loopback_bind = 1;
       set_text(c->node_addr, "0.0.0.0:7700");
       c->network_tls_enabled = 1;
     },
     {}},
    {"async flush with replicas",
     [](NodeConfig* c) {
       add_two_voter_peers(c);
       c->async_flush = 1;
     },
     {}},
    {"run tier resolved from auto",
     [](NodeConfig* c) {
       set_text(c->dedup_backend, "run");
       c->dedup_backend_auto_resolved = 1;
     },
     {}},
    {"credential refresh bounded",
     [](NodeConfig* c) {
       set_text(c->api_key_file, "/etc/obridb/api_keys");
       c->credential_refresh_fail_closed_after_ns = 3600000000000ULL;
     },
     {}},
    {"TLS and auth with a CRL",
     [](NodeConfig* c) {
       c->network_tls_enabled = 1;
       c->network_require_authenticated_clients = 1;
       set_text(c->network_tls_crl_file, "/etc/obridb/clients.crl");
     },
     {}},
    {"an index cap bounds growth",
     [](NodeConfig* c) {
       c->memory_budget_pct = 0;
       c->idem_slab_max_slots = 1024;
     },
     {}},
    {"export lease with a hold bound",
     [](NodeConfig* c) {
       c->export_lease_ttl_ms = 30000;
       c->export_lease_max_hold_batches = 1000;
     },
     {}},
    {"export release off while peer release is on", [](NodeConfig* c) { c->wal_ring_peer_release_pct = 0; }, {}},
    {"retention gated on an export lease",
     [](NodeConfig* c) {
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
       c->cpu_budget = 1;
       set_text(c->dedup_backend, "run");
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
       c->cpu_budget = 4;  // 14 threads, 4 x 4 = 16
     },
     {}},
    {"8 small ring",
     [](NodeConfig* c) {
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
       add_two_voter_peers(c);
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
       c->peer_role[3] = 1;
     },
     {{"topology_posture", "[config] WARN: 1 learner peer(s) configured with no topology_group.", false},
      {"cluster_posture", "[config] WARN: replica_count=2 but static peer roles imply 1 voter peer(s).", false},
      {"cluster_posture", "[config] WARN: 2-voter cluster.", false}}},
    {"19 learner in a topology group",
     [](NodeConfig* c) {
       add_two_voter_peers(c);
       c->peer_role[3] = 1;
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
       c->dedup_index_queue_slots = 8388608;
       c->dedup_eviction_wal_index = 0;
       c->dedup_hot_target_entries = 1000;
     },
     {{"dedup_legacy_scanner", "[config] WARN: dedup_eviction_wal_index=0 selects the legacy dedup scanner.", false}}},
    {"22 loopback cluster without mTLS",
     [](NodeConfig* c) {
       add_two_voter_peers(c);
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
       c->audit_watermark_interval_ns = 1000000000ULL;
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
       set_text(c->peer_addr[2], "127.0.0.1:7701");
       c->peer_count = 1;
       c->replica_count = 1;
       c->network_mtls_required = 1;
     },
     {{"cluster_posture",
       "[config] WARN: 2-voter cluster. Quorum is 2, so any single voter outage stalls commits until reconfig or "
       "eviction shrinks the topology. Prefer 3+ voters for availability.",
       true}}},
    {"29 learner node and two voter peers",
     [](NodeConfig* c) {
       add_two_voter_peers(c);
       c->node_role = 1;
     },
     {{"cluster_posture", "[config] WARN: 2-voter cluster.", false}}},
    {"29 peer slot of the node itself is not counted",
     [](NodeConfig* c) {
       add_two_voter_peers(c);
       set_text(c->peer_addr[1], "127.0.0.1:7700");
     },
     {}},
    {"30 lease reads",
     [](NodeConfig* c) {
       add_two_voter_peers(c);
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
       c->credential_refresh_fail_closed_after_ns = 3600000000000ULL;
     },
     {{"jwt_audience_unset", "[config] WARN: oidc_issuer is set but oidc_audiences is empty.", false}}},
    {"32 issuer with fail-open refresh",
     [](NodeConfig* c) {
       set_text(c->oidc_issuer, "https://idp.example");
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
       c->history_purge_requires_export = 0;
     },
     {{"history_retention_age_only",
       "[config] WARN: history_retention_hours=24 with history_purge_requires_export=0: transaction history older than "
       "the window is DELETED from this node whether or not it was exported. Lookups of it answer "
       "ERR_HISTORY_PURGED.",
       true}}},
};

TEST_F(ConfigReport, PostureTable) {
  for (const PostureCase& c : kPostureCases) {
    SCOPED_TRACE(c.name);
    auto cfg = quiet_record();
    c.mutate(cfg.get());
    std::vector<Captured> got = warns_from(cfg.get());
    ASSERT_EQ(got.size(), c.expect.size());
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].level, int(LOG_LEVEL_WARN));
      EXPECT_EQ(got[i].component, "config");
      EXPECT_EQ(got[i].event, c.expect[i].event);
      if (c.expect[i].exact) {
        EXPECT_EQ(got[i].message, c.expect[i].text);
      } else {
        EXPECT_NE(got[i].message.find(c.expect[i].text), std::string::npos) << got[i].message;
      }
    }
  }
}

TEST_F(ConfigReport, DefaultsWarnAboutTheRingAndIndexGrowthOnly) {
  auto cfg = defaults_record();
  LogStream log;
  std::vector<std::string> events;
  std::string ring_message;
  for (const Captured& line : warns_from(cfg.get())) {
    // Both depend on the host's CPUs and cgroup mounts, not on the record.
    if (line.event == "thread_inventory_vs_cpus" || line.event == "cpu_limit_unseen") continue;
    events.push_back(line.event);
    if (line.event == "wal_ring_vs_snapshot_interval") ring_message = line.message;
  }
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
  EXPECT_EQ(text.find("latency_slo_posture:"), std::string::npos);
  EXPECT_EQ(text.find("cluster_posture:"), std::string::npos);
}

TEST(ConfigReportExposure, LoopbackHosts) {
  struct Case {
    const char* addr;
    int exposed;
  } cases[] = {{"127.0.0.1:7700", 0}, {"localhost:7700", 0}, {"127.10.0.1:7700", 0}, {"[::1]:7700", 0},
               {"0.0.0.0:7700", 1},   {"127.foo:7700", 1},   {"127.0.0.1", 1},       {"10.0.0.1:7700", 1}};
  for (const Case& c : cases)
    EXPECT_EQ(cfg_bind_host_is_wildcard_or_non_loopback(c.addr), c.exposed) << c.addr;
}

TEST_F(ConfigReport, EntriesComeOutInListOrder) {
  auto cfg = quiet_record();
  cfg->join_sync_single_voter_on_gap = 1;
  cfg->join_sync_verify_voters = 1;
  cfg->checkpoint_prune_sample = 4;
  cfg->leader_step_down_ms = 400;
  cfg->reserve_expiry_max_per_cycle = 10;
  cfg->snapshot_interval_batches = 100000;
  cfg->index_memory_pct_facet_time = 50;
  cfg->wal_archive_max_bytes = 1;
  cfg->max_connections = 0;
  cfg->async_flush = 1;
  cfg->wal_chain_mode = 0;
  cfg->dedup_hot_hard_limit_entries = 10;
  cfg->security_allow_non_loopback_bind = 1;
  set_text(cfg->node_addr, "0.0.0.0:7700");
  set_text(cfg->api_key_file, "/etc/obridb/api_keys");
  cfg->audit_log_enabled = 1;
  cfg->audit_watermark_interval_ns = 1000000000ULL;
  set_text(cfg->oidc_issuer, "https://idp.example");
  cfg->memory_budget_pct = 0;
  cfg->export_lease_ttl_ms = 1000;
  cfg->wal_ring_export_release_pct = 0;
  cfg->history_retention_hours = 1;
  cfg->history_purge_requires_export = 0;
  std::vector<std::string> events;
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
  EXPECT_EQ(events, expected);
}

TEST_F(ConfigReport, NullRecordLogsNothing) {
  LogStream log;
  ledger_config_warn(nullptr);
  EXPECT_TRUE(captured_.empty());
  EXPECT_EQ(log.text(), "");
}

// INFO lines (13, 26, 28) go to the log stream only.
TEST_F(ConfigReport, InfoLinesThreadPlanLatencyGuardAndEviction) {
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
         c->max_inflight_batches = 256;
       },
       "latency_slo_posture", "limit ceiling=64  (auto) wal_queue_max=128  (auto)."},
      {"latency guard with given limits",
       [](NodeConfig* c) {
         c->write_latency_slo_ms = 50;
         c->write_slo_max_inflight = 100;
         c->write_slo_wal_queue_max = 200;
       },
       "latency_slo_posture", "limit ceiling=100 wal_queue_max=200. The admission"},
      {"latency guard mode off",
       [](NodeConfig* c) {
         c->write_latency_slo_ms = 50;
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
    LogStream log;
    ledger_config_warn(cfg.get());
    const std::string text = log.text();
    if (c.fragment == nullptr) {
      EXPECT_EQ(text.find(std::string(c.event) + ":"), std::string::npos) << text;
    } else {
      EXPECT_TRUE(has_line(text, c.event, c.fragment)) << text;
    }
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Transparent huge pages

TEST_F(ConfigReport, ThpPosture) {
  const char* kMessageHead = "[config] WARN: transparent huge pages are enabled=always (defrag=";
  const char* kMessageTail =
      ") on this host and memory_thp_disable is off. With THP always, huge-page faults and khugepaged collapse drive "
      "kernel compaction; under sustained load that reclaim/compaction work lands on the WAL write path (6 h soak, THP "
      "always / defrag madvise: compact_stall 22.7K/h, 98% failing, with tens of GB free). Prefer the host setting "
      "enabled=madvise and defrag=defer (or defer+madvise); if the host cannot be changed, set memory_thp_disable=1\n";
  struct Case {
    const char* name;
    int thp_disabled;
    const char* enabled;
    const char* defrag;
    const char* defrag_shown;  // nullptr: no warning
  } cases[] = {
      {"always with defrag madvise", 0, "[always] madvise never\n", "always defer defer+madvise [madvise] never\n",
       "madvise"},
      {"disabled by configuration", 1, "[always] madvise never", "[madvise]", nullptr},
      {"no enabled text", 0, nullptr, "[madvise]", nullptr},
      {"madvise", 0, "always [madvise] never", "[madvise]", nullptr},
      {"never", 0, "always madvise [never]", "[madvise]", nullptr},
      {"no brackets", 0, "always madvise never", "[madvise]", nullptr},
      {"unclosed bracket", 0, "[always madvise never", "[madvise]", nullptr},
      {"longer word", 0, "[alwaysx] madvise never", "[madvise]", nullptr},
      {"word over 31 characters", 0, "[alwaysalwaysalwaysalwaysalwaysalways]", "[madvise]", nullptr},
      {"no defrag text", 0, "[always] madvise never", nullptr, "unknown"},
      {"defrag without brackets", 0, "[always] madvise never", "madvise", "unknown"},
      {"defrag empty brackets", 0, "[always] madvise never", "always []", "unknown"},
      {"defrag defer+madvise", 0, "[always]", "always defer [defer+madvise] madvise never", "defer+madvise"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    captured_.clear();
    int result = ledger_thp_posture_warn(c.thp_disabled, c.enabled, c.defrag);
    if (c.defrag_shown == nullptr) {
      EXPECT_EQ(result, 0);
      EXPECT_TRUE(captured_.empty());
      continue;
    }
    EXPECT_EQ(result, 1);
    ASSERT_EQ(captured_.size(), 1u);
    EXPECT_EQ(captured_[0].level, int(LOG_LEVEL_WARN));
    EXPECT_EQ(captured_[0].component, "config");
    EXPECT_EQ(captured_[0].event, "thp_enabled_always");
    EXPECT_EQ(captured_[0].message, std::string(kMessageHead) + c.defrag_shown + kMessageTail);
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Held secrets

constexpr const char* kStorageKeyHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr const char* kAuditKeyHex = "f0e1d2c3b4a5968778695a4b3c2d1e0ff0e1d2c3b4a5968778695a4b3c2d1e0f";

TEST_F(ConfigReport, SecretsHeldBitsAndNames) {
  const char* kAll = "storage encryption key, TLS private key, audit watermark HMAC key, API key file";
  struct Case {
    const char* name;
    void (*mutate)(NodeConfig*);
    size_t size;
    uint32_t bits;
    const char* names;
  } cases[] = {
      {"defaults", [](NodeConfig*) {}, 128, 0, ""},
      {"TLS key and API key file",
       [](NodeConfig* c) {
         set_text(c->network_tls_key_file, "/etc/obridb/tls.key");
         set_text(c->api_key_file, "/etc/obridb/api_keys");
       },
       128, 10, "TLS private key, API key file"},
      {"key hex alone does not enable encryption",
       [](NodeConfig* c) { set_text(c->storage_encryption_key_hex, kStorageKeyHex); }, 128, 0, ""},
      {"encryption enabled", [](NodeConfig* c) { c->storage_encryption_enabled = 1; }, 128, 1,
       "storage encryption key"},
      {"audit HMAC key", [](NodeConfig* c) { set_text(c->audit_watermark_hmac_key_hex, kAuditKeyHex); }, 128, 4,
       "audit watermark HMAC key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = defaults_record();
    c.mutate(cfg.get());
    char out[128];
    memset(out, 'x', sizeof(out));
    EXPECT_EQ(ledger_config_secrets_held(cfg.get(), out, c.size), c.bits);
    EXPECT_STREQ(out, c.names);
    EXPECT_EQ(ledger_config_secrets_held(cfg.get(), nullptr, 0), c.bits);
  }

  // All four, with the list cut before the first name that does not fit.
  auto cfg = defaults_record();
  cfg->storage_encryption_enabled = 1;
  set_text(cfg->storage_encryption_key_hex, kStorageKeyHex);
  set_text(cfg->network_tls_key_file, "/etc/obridb/tls.key");
  set_text(cfg->audit_watermark_hmac_key_hex, kAuditKeyHex);
  set_text(cfg->api_key_file, "/etc/obridb/api_keys");
  struct Cut {
    size_t size;
    const char* names;
  } cuts[] = {
      {strlen(kAll) + 1, kAll},
      {strlen(kAll), "storage encryption key, TLS private key, audit watermark HMAC key"},
      {strlen("storage encryption key, TLS private key") + 1, "storage encryption key, TLS private key"},
      {strlen("storage encryption key, TLS private key"), "storage encryption key"},
      {strlen("storage encryption key") + 1, "storage encryption key"},
      {strlen("storage encryption key"), ""},
      {1, ""},
  };
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.size);
    char out[128];
    memset(out, 'x', sizeof(out));
    EXPECT_EQ(ledger_config_secrets_held(cfg.get(), out, cut.size), 15u);
    EXPECT_STREQ(out, cut.names);
  }
  // Size 0 writes nothing at all.
  char untouched[4] = {'x', 'y', 'z', '\0'};
  EXPECT_EQ(ledger_config_secrets_held(cfg.get(), untouched, 0), 15u);
  EXPECT_STREQ(untouched, "xyz");

  char out[64] = "stale";
  EXPECT_EQ(ledger_config_secrets_held(nullptr, out, sizeof(out)), 0u);
  EXPECT_STREQ(out, "");
}

// ---------------------------------------------------------------------------------------------------------------
// Banner

std::string banner_of(const NodeConfig* cfg) {
  char path[] = "/tmp/obridb-banner-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return "";
  fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  dup2(fd, STDOUT_FILENO);
  ledger_config_print(cfg);
  fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(fd);
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  unlink(path);
  return text.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    lines.push_back(line);
  return lines;
}

size_t display_width(const std::string& text) {
  size_t width = 0;
  for (unsigned char ch : text)
    width += (ch & 0xC0) != 0x80;
  return width;
}

// The item line whose label is exactly `label`, or "".
std::string item_line(const std::vector<std::string>& lines, const std::string& label) {
  const std::string head = "│    " + label + " ";
  for (const std::string& line : lines) {
    if (line.rfind(head, 0) == 0) return line;
  }
  return "";
}

std::string value_of(const std::string& line) {
  const std::string head = "│    ";
  if (line.rfind(head, 0) != 0) return "";
  size_t label_end = line.find(' ', head.size());
  size_t value_start = line.find_first_not_of(' ', label_end);
  return value_start == std::string::npos ? "" : line.substr(value_start);
}

TEST_F(ConfigReport, BannerLayout) {
  auto cfg = defaults_record();
  ledger_config_compute_memory(cfg.get());
  const std::vector<std::string> lines = lines_of(banner_of(cfg.get()));
  ASSERT_GT(lines.size(), 10u);
  const std::string top = "┌─────────────────────────────────────────────────────────────┐";
  const std::string rule = "├─────────────────────────────────────────────────────────────┤";
  const std::string bottom = "└─────────────────────────────────────────────────────────────┘";
  EXPECT_EQ(lines.front(), top);
  EXPECT_EQ(lines[1], "│  LEDGER ENGINE v0.0.1-preview  —  Node 1  127.0.0.1:7700");
  EXPECT_EQ(lines.back(), bottom);
  EXPECT_EQ(lines[lines.size() - 2], "│");

  // Sections in order, each opened by a rule; compaction shares the arena's section.
  const std::vector<std::string> sections = {"│  CAPACITY",
                                             "│  BATCH",
                                             "│  WAL",
                                             "│  REPLICATION  (peers: 0)",
                                             "│  CLIENT",
                                             "│  SECURITY",
                                             "│  LOGGING",
                                             "│  TTL",
                                             "│  ARENA  (watermark 75%  quantum 256.0 MiB)"};
  size_t at = 0;
  for (const std::string& section : sections) {
    while (at < lines.size() && lines[at] != section)
      at++;
    ASSERT_LT(at, lines.size()) << "missing or out of order: " << section;
    EXPECT_EQ(lines[at - 1], rule) << section;
  }
  EXPECT_EQ(lines[at + 1], "│  COMPACTION  (threshold 20%  interval 10 s)");

  // Every line is part of the box; every item's value ends on the box's inner edge unless it is too long to.
  size_t items = 0;
  for (const std::string& line : lines) {
    EXPECT_TRUE(line.rfind("│", 0) == 0 || line == top || line == rule || line == bottom) << line;
    if (line.rfind("│    ", 0) != 0) continue;
    items++;
    const size_t label_end = line.find(' ', strlen("│    "));
    const size_t gap = line.find_first_not_of(' ', label_end) - label_end;
    const size_t width = display_width(line);
    EXPECT_TRUE((width == 62 && gap >= 2) || (width > 62 && gap == 2)) << line;
  }
  EXPECT_GE(items, 50u);
  EXPECT_EQ(display_width(item_line(lines, "max_accounts")), 62u);
  EXPECT_EQ(display_width(item_line(lines, "wal_segments")), 62u);
}

TEST_F(ConfigReport, BannerValues) {
  struct Case {
    const char* name;
    void (*mutate)(NodeConfig*);
    const char* label;
    const char* value;
  } cases[] = {
      {"accounts", [](NodeConfig*) {}, "max_accounts", "1000000"},
      {"partitions", [](NodeConfig*) {}, "partitions", "4096"},
      {"grow percent", [](NodeConfig*) {}, "idem_slab_grow_pct", "70%"},
      {"segments", [](NodeConfig*) {}, "wal_segments", "8 × 256.0 MiB"},
      {"reservation", [](NodeConfig*) {}, "virtual_reservation", "118.0 MiB"},
      {"batch window", [](NodeConfig*) {}, "window", "5000000 ns (5.000 ms)"},
      {"read-driven emission", [](NodeConfig*) {}, "query_emit_interval", "0 us  (read-driven)"},
      {"timed emission", [](NodeConfig* c) { c->query_emit_interval_us = 500; }, "query_emit_interval", "500 us"},
      {"group flush", [](NodeConfig*) {}, "group_flush", "2000000 ns (2000.0 us)"},
      {"group flush auto", [](NodeConfig* c) { c->wal_group_flush_ns_auto = 1; }, "group_flush",
       "2000000 ns (2000.0 us)  auto: autotune_applied has it"},
      {"direct io empty", [](NodeConfig* c) { set_text(c->wal_direct_io, ""); }, "direct_io", "off"},
      {"direct io on", [](NodeConfig* c) { set_text(c->wal_direct_io, "on"); }, "direct_io", "on"},
      {"archive backlog auto", [](NodeConfig*) {}, "archive_max_backlog", "0  (auto)"},
      {"archive backpressure waits", [](NodeConfig*) {}, "archive_backpressure", "0 ms  (wait)"},
      {"archive backpressure bounded", [](NodeConfig* c) { c->wal_archive_backpressure_timeout_ms = 250; },
       "archive_backpressure", "250 ms"},
      {"archive dir default", [](NodeConfig*) {}, "archive_dir", "(data_dir/wal_archive)"},
      {"archive dir set", [](NodeConfig* c) { set_text(c->wal_archive_dir, "/archive"); }, "archive_dir", "/archive"},
      {"heartbeat inherits TLS", [](NodeConfig* c) { c->network_tls_enabled = 1; }, "heartbeat_transport",
       "tcp  tls=on mtls=off"},
      {"heartbeat TLS forced off",
       [](NodeConfig* c) {
         c->network_tls_enabled = 1;
         c->heartbeat_tls_enabled = 0;
       },
       "heartbeat_transport", "tcp  tls=off mtls=off"},
      {"election", [](NodeConfig*) {}, "election", "250 – 500 ms"},
      {"synchronous pipeline", [](NodeConfig* c) { c->raft_ae_pipeline_depth = 1; }, "ae_pipeline_depth",
       "1  (synchronous)"},
      {"legacy payload", [](NodeConfig* c) { c->raft_ae_max_payload_bytes = 204800; }, "ae_max_payload",
       "204800  (legacy)"},
      {"kernel socket buffers", [](NodeConfig*) {}, "fabric_sockbuf", "auto (kernel autotuning)"},
      {"explicit socket buffers", [](NodeConfig* c) { c->fabric_socket_buffer_bytes = 4194304; }, "fabric_sockbuf",
       "4.0 MiB"},
      {"evict off", [](NodeConfig*) {}, "follower_evict", "0 ms  (0 disables auto-evict)"},
      {"lifetime", [](NodeConfig*) {}, "conn_max_lifetime", "3600000 ms"},
      {"lifetime off", [](NodeConfig* c) { c->client_max_lifetime_ms = 0; }, "conn_max_lifetime", "0 ms  (0 disables)"},
      {"latency guard off", [](NodeConfig*) {}, "write_latency_slo", "0 ms off ceiling 128 wal_queue 512"},
      {"latency guard auto knob", [](NodeConfig* c) { c->write_latency_slo_ms_auto = 1; }, "write_latency_slo",
       "0 ms off ceiling 128 wal_queue 512  auto: autotune_applied has it"},
      {"latency guard on", [](NodeConfig* c) { c->write_latency_slo_ms = 50; }, "write_latency_slo",
       "50 ms reject ceiling 128 wal_queue 512"},
      {"proxy window", [](NodeConfig* c) { c->proxy_batch_window_ns = 250000; }, "proxy_batch_window",
       "250000 ns (0.250 ms)"},
      {"encryption off", [](NodeConfig*) {}, "storage_encryption", "off"},
      {"private ingress", [](NodeConfig*) {}, "private_ingress", "on"},
      {"log level", [](NodeConfig*) {}, "level", "info"},
      {"log format", [](NodeConfig*) {}, "format", "plain"},
      {"hot ring ttl", [](NodeConfig*) {}, "hot_ring", "86400000000000 ns (24.0 h)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = defaults_record();
    ledger_config_compute_memory(cfg.get());
    c.mutate(cfg.get());
    const std::vector<std::string> lines = lines_of(banner_of(cfg.get()));
    EXPECT_EQ(value_of(item_line(lines, c.label)), c.value);
  }
}

// The banner, the secrets summary and the posture lines never carry key material or key paths.
TEST_F(ConfigReport, ReportsNeverShowKeyMaterial) {
  auto cfg = defaults_record();
  cfg->storage_encryption_enabled = 1;
  set_text(cfg->storage_encryption_key_hex, kStorageKeyHex);
  set_text(cfg->storage_encryption_key_file, "/etc/obridb/secret-storage.key");
  set_text(cfg->network_tls_key_file, "/etc/obridb/secret-tls.key");
  set_text(cfg->api_key_file, "/etc/obridb/secret-api-keys");
  set_text(cfg->audit_watermark_hmac_key_hex, kAuditKeyHex);
  cfg->audit_log_enabled = 1;
  cfg->audit_watermark_interval_ns = 1000000000ULL;

  const std::string banner = banner_of(cfg.get());
  char summary[256];
  ledger_config_secrets_held(cfg.get(), summary, sizeof(summary));
  std::string reports;
  {
    LogStream log;
    ledger_config_warn(cfg.get());
    reports = log.text();
  }
  for (const Captured& line : captured_)
    reports += line.message;

  for (const std::string& text : {banner, std::string(summary), reports}) {
    EXPECT_EQ(text.find(kStorageKeyHex), std::string::npos);
    EXPECT_EQ(text.find(kAuditKeyHex), std::string::npos);
    // Not even a fragment of either key.
    EXPECT_EQ(text.find("00112233445566778899"), std::string::npos);
    EXPECT_EQ(text.find("f0e1d2c3b4a596877869"), std::string::npos);
  }
  EXPECT_EQ(banner.find("secret-"), std::string::npos);
  EXPECT_EQ(std::string(summary).find("secret-"), std::string::npos);
  EXPECT_EQ(value_of(item_line(lines_of(banner), "storage_encryption")), "on");
}

// ---------------------------------------------------------------------------------------------------------------
// fmt_bytes

TEST(ConfigReportFmtBytes, UnitsAndBoundaries) {
  struct Case {
    uint64_t n;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1048575, "1024.0 KiB"},
      {1048576, "1.0 MiB"},
      {268435456, "256.0 MiB"},
      {1073741823, "1024.0 MiB"},
      {1073741824, "1.0 GiB"},
      {1099511627775ULL, "1024.0 GiB"},
      {1099511627776ULL, "1.0 TiB"},
      {UINT64_MAX, "16777216.0 TiB"},
  };
  for (const Case& c : cases) {
    char buf[32];
    EXPECT_EQ(fmt_bytes(c.n, buf), buf);
    EXPECT_STREQ(buf, c.text) << c.n;
  }
}

// ---------------------------------------------------------------------------------------------------------------
// dedup_backend "auto"

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    char templ[] = "/tmp/obridb-dedup-XXXXXX";
    if (mkdtemp(templ) != nullptr) path_ = templ;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void touch(const std::string& path) { std::ofstream(path) << "x"; }

TEST_F(ConfigReport, DedupAutoResolution) {
  struct Case {
    const char* name;
    // Builds the directories under root and points the record at them (data_dir is root/data).
    void (*setup)(const std::string& root, NodeConfig* cfg);
    const char* backend;
    uint32_t shards;
    uint64_t hot_target;
    uint64_t hot_hard_limit;
    const char* info_event;  // INFO line expected, or nullptr for no dedup line at all
    const char* info_fragment;
  } cases[] = {
      {"empty data dir", [](const std::string& root, NodeConfig*) { fs::create_directories(root + "/data"); }, "run", 8,
       200000, 600000, nullptr, nullptr},
      {"data dir not created yet", [](const std::string&, NodeConfig*) {}, "run", 8, 200000, 600000, nullptr, nullptr},
      {"store without run tier",
       [](const std::string& root, NodeConfig*) {
         fs::create_directories(root + "/data");
         touch(root + "/data/ledgers.dat");
       },
       "memory", 8, 0, 0, "dedup_backend_auto_kept_memory", "/data holds a store created under the \"memory\" backend"},
      {"store with run tier",
       [](const std::string& root, NodeConfig*) {
         fs::create_directories(root + "/data/dedup_runs");
         touch(root + "/data/ledgers.dat");
       },
       "run", 8, 200000, 600000, nullptr, nullptr},
      {"run tier under dedup_dir",
       [](const std::string& root, NodeConfig* cfg) {
         fs::create_directories(root + "/data/dedup_runs");  // not the tier: dedup_dir wins
         touch(root + "/data/ledgers.dat");
         fs::create_directories(root + "/cold");
         set_text(cfg->dedup_dir, (root + "/cold").c_str());
       },
       "memory", 8, 0, 0, "dedup_backend_auto_kept_memory", "holds a store"},
      {"run tier under meta_dir",
       [](const std::string& root, NodeConfig* cfg) {
         fs::create_directories(root + "/meta/dedup_runs");
         fs::create_directories(root + "/data");
         touch(root + "/data/ledgers.dat");
         set_text(cfg->meta_dir, (root + "/meta").c_str());
       },
       "run", 8, 200000, 600000, nullptr, nullptr},
      {"two lanes",
       [](const std::string& root, NodeConfig* cfg) {
         fs::create_directories(root + "/data");
         cfg->wal_lane_count = 2;
       },
       "memory", 8, 0, 0, nullptr, nullptr},
      {"fresh data dir, WAL dir in use",
       [](const std::string& root, NodeConfig* cfg) {
         fs::create_directories(root + "/data");
         fs::create_directories(root + "/wal/lane_00");
         set_text(cfg->wal_dir, (root + "/wal").c_str());
       },
       "memory", 8, 0, 0, "dedup_backend_auto_kept_memory", "holds a store"},
      {"fresh data dir, empty WAL dir",
       [](const std::string& root, NodeConfig* cfg) {
         fs::create_directories(root + "/data");
         fs::create_directories(root + "/wal");
         set_text(cfg->wal_dir, (root + "/wal").c_str());
       },
       "run", 8, 200000, 600000, nullptr, nullptr},
      {"shards lowered to fit 6 partitions",
       [](const std::string& root, NodeConfig* cfg) {
         fs::create_directories(root + "/data");
         cfg->partition_count = 6;
       },
       "run", 4, 200000, 600000, "dedup_backend_auto_shards",
       "[config] dedup_backend=\"auto\": dedup_run_shards 8 -> 4 to fit partition_count=6"},
      {"shards lowered to fit 1 partition",
       [](const std::string& root, NodeConfig* cfg) {
         fs::create_directories(root + "/data");
         cfg->partition_count = 1;
       },
       "run", 1, 200000, 600000, "dedup_backend_auto_shards", "dedup_run_shards 8 -> 1 to fit partition_count=1"},
      {"shards equal to partitions",
       [](const std::string& root, NodeConfig* cfg) {
         fs::create_directories(root + "/data");
         cfg->partition_count = 8;
       },
       "run", 8, 200000, 600000, nullptr, nullptr},
      {"hot target already set",
       [](const std::string& root, NodeConfig* cfg) {
         fs::create_directories(root + "/data");
         cfg->dedup_hot_target_entries = 1000;
       },
       "run", 8, 1000, 0, nullptr, nullptr},
      {"hot hard limit already set",
       [](const std::string& root, NodeConfig* cfg) {
         fs::create_directories(root + "/data");
         cfg->dedup_hot_hard_limit_entries = 5000;
       },
       "run", 8, 0, 5000, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    ASSERT_FALSE(root.path().empty());
    auto cfg = defaults_record();
    set_text(cfg->data_dir, (root.path() + "/data").c_str());
    c.setup(root.path(), cfg.get());
    LogStream log;
    ledger_config_resolve_dedup_backend(cfg.get());
    const std::string text = log.text();
    EXPECT_STREQ(cfg->dedup_backend, c.backend);
    EXPECT_EQ(cfg->dedup_backend_auto_resolved, 1);
    EXPECT_EQ(cfg->dedup_run_shards, c.shards);
    EXPECT_EQ(cfg->dedup_hot_target_entries, c.hot_target);
    EXPECT_EQ(cfg->dedup_hot_hard_limit_entries, c.hot_hard_limit);
    if (c.info_event == nullptr) {
      EXPECT_EQ(text.find("dedup_backend_auto"), std::string::npos) << text;
    } else {
      EXPECT_TRUE(has_line(text, c.info_event, c.info_fragment)) << text;
    }
  }
}

TEST_F(ConfigReport, DedupResolutionLeavesConcreteBackEnds) {
  for (const char* backend : {"memory", "run"}) {
    auto cfg = defaults_record();
    set_text(cfg->dedup_backend, backend);
    ledger_config_resolve_dedup_backend(cfg.get());
    EXPECT_STREQ(cfg->dedup_backend, backend);
    EXPECT_EQ(cfg->dedup_backend_auto_resolved, 0);
    EXPECT_EQ(cfg->dedup_hot_target_entries, 0u);
  }
  ledger_config_resolve_dedup_backend(nullptr);
}

}  // namespace
