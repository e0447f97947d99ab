// The configuration record: defaults, derived settings, address helpers and the environment overrides.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <map>

#include "config_test_support.h"

// Follows the configuration record through the order a node uses it in: ledger_config_defaults
// fills it, a file may change it, the environment is applied last, and helpers then derive
// directories, memory, expiry pacing and address exposure from the result. Most tests therefore
// start from defaults and change just the fields they examine. Buffers often start as "junk" to
// prove that a helper overwrites them even when it has nothing to report. Environment variables go
// through ScopedEnv, but the full-fsync switches are process-wide globals that their test must
// reset by hand.
TEST(ConfigDefaults, SingleLoopbackNode) {
  NodeConfig cfg;
  memset(&cfg, 0xAB, sizeof(cfg));  // defaults must not depend on what the memory held
  ledger_config_defaults(&cfg);
  EXPECT_EQ(cfg.node_id, 1u);
  EXPECT_STREQ(cfg.node_addr, "127.0.0.1:7700");
  EXPECT_EQ(cfg.fabric_port, 8700);
  EXPECT_EQ(cfg.heartbeat_port, 9700);
  EXPECT_EQ(cfg.query_port, 7800);
  EXPECT_EQ(cfg.partition_count, 4096u);
  EXPECT_EQ(cfg.peer_count, 0u);
  EXPECT_EQ(cfg.replica_count, 0u);
  EXPECT_STREQ(cfg.data_dir, "/var/ledger/data");
  EXPECT_STREQ(cfg.wal_dir, "");
  EXPECT_EQ(cfg.peer_addr[2][0], '\0');
  EXPECT_EQ(cfg.role_grant_count, 0u);
}

TEST(ConfigDefaults, TableOfBuiltInValues) {
  NodeConfig cfg;
  ledger_config_defaults(&cfg);
  // Values are widened to uint64_t so that flags, sizes and times share one table, and the key
  // names the field on failure. Times are in nanoseconds and sizes in bytes: 86400000000000 is 24
  // hours, 2000000 is 2 ms, 268435456 is 256 MiB.
  struct Num {
    const char* key;
    uint64_t actual, expected;
  } nums[] = {
      {"max_accounts", cfg.max_accounts, 1000000},
      {"max_transfers", cfg.max_transfers, 1000000000},
      {"wal_segment_bytes", cfg.wal_segment_bytes, 268435456},
      {"wal_group_flush_ns", cfg.wal_group_flush_ns, 2000000},
      {"hot_ring_ttl_ns", cfg.hot_ring_ttl_ns, 86400000000000ULL},
      {"disk_min_free_bytes", cfg.disk_min_free_bytes, 2147483648ULL},
      {"oidc_jwks_refresh_interval_ns", cfg.oidc_jwks_refresh_interval_ns, 3600000000000ULL},
      {"heartbeat_tls_enabled", cfg.heartbeat_tls_enabled, 255},
      {"heartbeat_mtls_required", cfg.heartbeat_mtls_required, 255},
      {"unauthenticated_role", cfg.unauthenticated_role, LEDGER_ROLE_READ_ONLY},
      {"default_role", cfg.default_role, LEDGER_ROLE_DENIED},
      {"join_full_sync", cfg.join_full_sync, 1},
      {"cluster_linearizable_query_reads", cfg.cluster_linearizable_query_reads, 0},
      {"server_event_threads", cfg.server_event_threads, 4},
      {"use_iso20022_ref_size", cfg.use_iso20022_ref_size, 1},
      {"security_private_ingress_only", cfg.security_private_ingress_only, 1},
      {"wal_chain_mode", cfg.wal_chain_mode, 1},
      {"raft_ae_max_payload_bytes", cfg.raft_ae_max_payload_bytes, 409600},
      {"memory_budget_resume_pct", cfg.memory_budget_resume_pct, 95},
      {"async_flush", cfg.async_flush, 0},
      {"wal_segment_bytes_auto", cfg.wal_segment_bytes_auto, 0},
  };
  for (const Num& n : nums) EXPECT_EQ(n.actual, n.expected) << n.key;
  struct Text {
    const char* key;
    const char* actual;
    const char* expected;
  } texts[] = {
      {"wal_backend", cfg.wal_backend, "auto"},       {"wal_direct_io", cfg.wal_direct_io, "off"},
      {"autotune", cfg.autotune, "off"},              {"dedup_backend", cfg.dedup_backend, "auto"},
      {"dedup_run_filter", cfg.dedup_run_filter, "fuse16"}, {"reclaim_owner", cfg.reclaim_owner, "sweep"},
      {"heartbeat_transport", cfg.heartbeat_transport, "tcp"}, {"write_slo_mode", cfg.write_slo_mode, "reject"},
      {"oidc_principal_claim", cfg.oidc_principal_claim, "sub"}, {"otlp_service_name", cfg.otlp_service_name, "obridb"},
      {"log_level", cfg.log_level, "info"},           {"log_format", cfg.log_format, "plain"},
      {"storage_encryption_key_hex", cfg.storage_encryption_key_hex, ""},
  };
  for (const Text& t : texts) EXPECT_STREQ(t.actual, t.expected) << t.key;
}

// The host is everything before the port, and only dotted IPv4 or the word localhost is accepted;
// other names are not resolved. A missing port, a missing host and bracketed IPv6 are refused, and
// a refusal leaves the buffer empty instead of holding old text.
TEST(ConfigRecord, NodeBindHost) {
  struct Case {
    const char* addr;
    int rc;
    const char* host;
  } cases[] = {
      {"localhost:7700", 0, "127.0.0.1"}, {"127.0.0.1:7700", 0, "127.0.0.1"}, {"10.1.2.3:1", 0, "10.1.2.3"},
      {"0.0.0.0:7700", 0, "0.0.0.0"},     {"[::1]:7700", -1, ""},             {"db.example:7700", -1, ""},
      {":7700", -1, ""},                  {"127.0.0.1", -1, ""},              {"", -1, ""},
  };
  for (const Case& c : cases) {
    char buf[64] = "junk";
    EXPECT_EQ(ledger_config_node_bind_host(c.addr, buf, sizeof(buf)), c.rc) << c.addr;
    EXPECT_STREQ(buf, c.host) << c.addr;
  }
  char small[9];  // "127.0.0.1" needs 10 bytes with its NUL
  // A buffer that is too short is an error, so the caller does not bind to a cut address.
  EXPECT_EQ(ledger_config_node_bind_host("localhost:1", small, sizeof(small)), -1);
}

TEST(ConfigRecord, SegmentsDir) {
  NodeConfig cfg;
  ledger_config_defaults(&cfg);
  char buf[300];
  // With no segments_dir set, the path is data_dir plus "/segments", and the return value is its
  // length without the NUL. A configured segments_dir is used as it stands, with nothing appended.
  EXPECT_EQ(ledger_config_segments_dir(&cfg, buf, sizeof(buf)), strlen("/var/ledger/data/segments"));
  EXPECT_STREQ(buf, "/var/ledger/data/segments");
  strcpy(cfg.segments_dir, "/fast/seg");
  ledger_config_segments_dir(&cfg, buf, sizeof(buf));
  EXPECT_STREQ(buf, "/fast/seg");
}

TEST(ConfigRecord, ComputeMemory) {
  NodeConfig cfg;
  ledger_config_defaults(&cfg);
  cfg.max_accounts = 1000000;
  cfg.hot_ring_slots = 1048576;
  ledger_config_compute_memory(&cfg);
  // The expected size is exactly 118 MiB, a multiple of 2 MiB. It is pinned to the byte, so a
  // change in what an account or a ring slot costs shows up here.
  EXPECT_EQ(cfg.virtual_reservation, 123731968u);
  cfg.max_accounts = 0;
  cfg.hot_ring_slots = 0;
  ledger_config_compute_memory(&cfg);
  // With no accounts and no slots there is no minimum reservation.
  EXPECT_EQ(cfg.virtual_reservation, 0u);
}

TEST(ConfigRecord, ReserveExpirySettings) {
  struct Case {
    uint32_t payload, batch_max, expected_batch;
  } cases[] = {{1048576, 0, 1033}, {0, 0, 1033}, {204680, 0, 1033}, {198000, 0, 1000},
               {100, 0, 1},        {198, 0, 1},  {1048576, 500, 500}, {198000, 2000, 1000}};
  NodeConfig cfg;
  // The results fit 198 payload bytes per entry: 198000 / 198 = 1000 and 204680 / 198 = 1033,
  // rounded down. A larger payload, or 0, still gives 1033, and a payload too small for one entry
  // gives 1 so that expiry can advance. A batch_max of 0 sets no limit; otherwise it can lower the
  // batch (500) but not raise it past what the payload holds (2000 gives 1000).
  for (const Case& c : cases) {
    ledger_config_defaults(&cfg);
    cfg.wal_max_payload_bytes = c.payload;
    cfg.reserve_expiry_batch_max = c.batch_max;
    EXPECT_EQ(ledger_config_reserve_expiry_batch(&cfg), c.expected_batch) << c.payload << "/" << c.batch_max;
  }
  ledger_config_defaults(&cfg);
  EXPECT_EQ(ledger_config_reserve_expiry_ceiling_per_s(&cfg), 751272u);
  EXPECT_EQ(ledger_config_reserve_expiry_interval_ns(&cfg), 100000000u);
  EXPECT_EQ(ledger_config_reserve_expiry_inflight(&cfg), 8u);
  cfg.reserve_expiry_batch_pause_us = 1000000;
  cfg.reserve_expiry_batch_max = 1;
  // With one entry per batch and 8 batches in flight, a cycle of just the one-second pause would
  // allow 8 a second; the expected 7 shows that the cycle counts more than the pause and that the
  // result is rounded down.
  EXPECT_EQ(ledger_config_reserve_expiry_ceiling_per_s(&cfg), 7u);
  // A per-cycle maximum replaces the batch and pause calculation: 50 entries every 10 ms make 5000
  // a second, although the one-second pause is still set.
  cfg.reserve_expiry_max_per_cycle = 50;
  cfg.reserve_expiry_interval_ns = 0;
  cfg.ttl_sweep_interval_ns = 10000000;  // 10 ms bounds the 100 ms default
  EXPECT_EQ(ledger_config_reserve_expiry_interval_ns(&cfg), 10000000u);
  EXPECT_EQ(ledger_config_reserve_expiry_ceiling_per_s(&cfg), 5000u);
  cfg.reserve_expiry_inflight_frames = 40;
  // The configured 40 frames are capped at 32.
  EXPECT_EQ(ledger_config_reserve_expiry_inflight(&cfg), 32u);
  // Without a record the first three helpers answer with the same values as the defaults, but the
  // ceiling is 0, so a caller must not read it as the default rate.
  EXPECT_EQ(ledger_config_reserve_expiry_batch(nullptr), 1033u);
  EXPECT_EQ(ledger_config_reserve_expiry_inflight(nullptr), 8u);
  EXPECT_EQ(ledger_config_reserve_expiry_interval_ns(nullptr), 100000000u);
  EXPECT_EQ(ledger_config_reserve_expiry_ceiling_per_s(nullptr), 0u);
}

TEST(ConfigRecord, AddressExposure) {
  struct Case {
    const char* addr;
    int exposed;
  } cases[] = {{"127.0.0.1:7700", 0}, {"localhost:7700", 0}, {"127.10.0.1:7700", 0}, {"[::1]:7700", 0},
               {"::1:7700", 0},       {"0.0.0.0:7700", 1},   {"127.foo:7700", 1},     {"10.0.0.1:7700", 1},
               {"db.example:7700", 1}, {"no-colon", 1},       {":7700", 1},            {nullptr, 1}};
  for (const Case& c : cases) EXPECT_EQ(cfg_bind_host_is_wildcard_or_non_loopback(c.addr), c.exposed) << c.addr;

  NodeConfig cfg;
  ledger_config_defaults(&cfg);
  char named[128] = "junk";
  // With nothing exposed the name buffer is emptied; otherwise it receives the setting and its
  // address, so that a message can point at the entry to change.
  EXPECT_EQ(ledger_config_cluster_transport_exposed(&cfg, named, sizeof(named)), 0);
  EXPECT_STREQ(named, "");
  strcpy(cfg.peer_addr[2], "127.0.0.1:7702");
  strcpy(cfg.peer_query[2], "10.0.0.2:7802");  // query endpoints are not cluster transport
  strcpy(cfg.peer_heartbeat[2], "10.0.0.2:9702");
  EXPECT_EQ(ledger_config_cluster_transport_exposed(&cfg, named, sizeof(named)), 1);
  EXPECT_STREQ(named, "peer_2_heartbeat=10.0.0.2:9702");
  strcpy(cfg.peer_fabric[2], "10.0.0.2:8702");  // fabric is inspected before heartbeat
  ledger_config_cluster_transport_exposed(&cfg, named, sizeof(named));
  EXPECT_STREQ(named, "peer_2_fabric=10.0.0.2:8702");
  cfg.node_id = 2;  // the node's own slot is skipped
  // Slot 2 still holds the exposed fabric and heartbeat addresses, so a result of 0 can only come
  // from skipping it. The node's own address is judged through node_addr, as the next case shows.
  EXPECT_EQ(ledger_config_cluster_transport_exposed(&cfg, named, sizeof(named)), 0);
  strcpy(cfg.node_addr, "0.0.0.0:7700");
  EXPECT_EQ(ledger_config_cluster_transport_exposed(&cfg, named, sizeof(named)), 1);
  EXPECT_STREQ(named, "node_addr=0.0.0.0:7700");
}

namespace {

// Sets environment variables for one test and restores the previous values.
class ScopedEnv {
 public:
  // Runs even when an ASSERT leaves the test early, so a changed variable does not leak into later
  // tests.
  ~ScopedEnv() {
    for (auto& [name, old] : saved_) {
      if (old.first) {
        setenv(name.c_str(), old.second.c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  void set(const char* name, const char* value) {
    // Only the first change of a name records its old value. NonBooleanStopsTheRest sets one
    // variable twice, and saving again would restore the test's own value instead of the original.
    if (saved_.find(name) == saved_.end()) {
      const char* old = getenv(name);
      // The old value is copied because the pointer from getenv may no longer be valid after
      // setenv.
      saved_[name] = {old != nullptr, old ? old : ""};
    }
    setenv(name, value, 1);
  }

 private:
  // The bool tells whether the variable existed, so one that was set but empty comes back as empty
  // and is not removed.
  std::map<std::string, std::pair<bool, std::string>> saved_;
};

}  // namespace

TEST(ConfigEnv, OverridesBeatTheFile) {
  TempConfigFile file("network_tls_enabled = 0\nnetwork_tls_cert_file = /file/cert.pem\n");
  NodeConfig cfg;
  ledger_config_defaults(&cfg);
  // The file is loaded first and gives both TLS settings values that differ from the environment,
  // so the checks below prove which source wins.
  ASSERT_EQ(ledger_config_load(&cfg, file.path()), 0);
  ScopedEnv env;
  env.set("OBRIDB_TLS_ENABLED", "Yes");
  env.set("OBRIDB_MTLS_REQUIRED", "1");
  env.set("OBRIDB_STORAGE_ENCRYPTION_ENABLED", "true");
  env.set("OBRIDB_TLS_CERT_FILE", "/env/cert.pem");
  env.set("OBRIDB_TLS_KEY_FILE", "");  // empty means unset
  env.set("OBRIDB_TLS_CA_FILE", std::string(255, 'c').c_str());
  char err[256] = "junk";
  ASSERT_EQ(ledger_config_apply_env(&cfg, err, sizeof(err)), 0);
  EXPECT_STREQ(err, "");
  EXPECT_EQ(cfg.network_tls_enabled, 1);
  EXPECT_EQ(cfg.network_mtls_required, 1);
  EXPECT_EQ(cfg.storage_encryption_enabled, 1);
  EXPECT_STREQ(cfg.network_tls_cert_file, "/env/cert.pem");
  EXPECT_STREQ(cfg.network_tls_key_file, "");
  EXPECT_EQ(strlen(cfg.network_tls_ca_file), 255u);  // a path at the field's limit
}

TEST(ConfigEnv, APathLongerThanItsFieldIsRefusedNotCut) {
  // A cut path names another file; each variable is refused with its name and the limit.
  for (const char* var : {"OBRIDB_TLS_CERT_FILE", "OBRIDB_TLS_KEY_FILE", "OBRIDB_TLS_CA_FILE"}) {
    ScopedEnv env;
    // The slash and 255 letters make 256 characters, one more than the field can hold beside its
    // NUL.
    env.set(var, ("/" + std::string(255, 'p')).c_str());
    NodeConfig cfg;
    ledger_config_defaults(&cfg);
    char err[256];
    EXPECT_EQ(ledger_config_apply_env(&cfg, err, sizeof(err)), -1) << var;
    EXPECT_EQ(std::string(err), std::string("config error: ") + var + " is too long (max 255 bytes)");
    EXPECT_STREQ(cfg.network_tls_cert_file, "") << var;
    EXPECT_STREQ(cfg.network_tls_key_file, "") << var;
    EXPECT_STREQ(cfg.network_tls_ca_file, "") << var;
  }
}

TEST(ConfigEnv, NonBooleanStopsTheRest) {
  struct Case {
    const char* bad_var;
    const char* message;
    bool mtls_applied;
  } cases[] = {
      {"OBRIDB_STORAGE_ENCRYPTION_ENABLED", "config error: OBRIDB_STORAGE_ENCRYPTION_ENABLED must be boolean", false},
      {"OBRIDB_TLS_ENABLED", "config error: OBRIDB_TLS_ENABLED must be boolean", false},
      {"OBRIDB_MTLS_REQUIRED", "config error: OBRIDB_MTLS_REQUIRED must be boolean", false},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    env.set("OBRIDB_STORAGE_ENCRYPTION_ENABLED", "0");
    env.set("OBRIDB_TLS_ENABLED", "1");
    env.set("OBRIDB_MTLS_REQUIRED", "1");
    env.set("OBRIDB_TLS_CERT_FILE", "/env/cert.pem");
    // This replaces one of the valid values set above. Whichever boolean is bad, the mTLS flag
    // stays 0 and the valid certificate path is not taken, so a caller must treat the record as
    // incomplete after -1.
    env.set(c.bad_var, "maybe");
    NodeConfig cfg;
    ledger_config_defaults(&cfg);
    char err[256];
    EXPECT_EQ(ledger_config_apply_env(&cfg, err, sizeof(err)), -1);
    EXPECT_STREQ(err, c.message);
    EXPECT_EQ(cfg.network_mtls_required, c.mtls_applied ? 1 : 0) << c.bad_var;
    EXPECT_STREQ(cfg.network_tls_cert_file, "") << c.bad_var;
  }
}

TEST(ConfigEnv, FullFsyncSwitch) {
  struct Case {
    const char* value;
    bool forces;
  } cases[] = {{"yes", true}, {"True", true}, {"1", true}, {"Y", true}, {"t", true},
               {"on", false}, {"2", false},   {"", false}, {nullptr, false}};
  for (const Case& c : cases) {
    ScopedEnv env;
    // Both globals outlive a single case, so they are cleared each time; otherwise the first value
    // that forces the switch would make later ones appear to force it too.
    g_full_env_forced = 0;
    g_ledger_full_fsync = 0;
    if (c.value != nullptr) {
      env.set("OBRIDB_FULL_FSYNC", c.value);
    } else {
      // Setting the variable through ScopedEnv first records its original value; the direct
      // unsetenv then creates the unset state, and the destructor still restores what was there.
      env.set("OBRIDB_FULL_FSYNC", "x");
      unsetenv("OBRIDB_FULL_FSYNC");
    }
    ledger_durability_env_init();
    EXPECT_EQ(g_full_env_forced, c.forces ? 1 : 0) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(g_ledger_full_fsync, c.forces ? 1 : 0) << (c.value ? c.value : "(unset)");
  }

  NodeConfig cfg;
  ledger_config_defaults(&cfg);
  // Not forced: the record decides and the previous value is returned.
  g_full_env_forced = 0;
  g_ledger_full_fsync = 0;
  cfg.storage_full_fsync = 1;
  // The return value is the setting before the call, not the new one: it goes from 0 to 1 here and
  // returns 0, and the next call returns 1 while switching it off.
  EXPECT_EQ(ledger_apply_full_fsync(&cfg), 0);
  EXPECT_EQ(g_ledger_full_fsync, 1);
  cfg.storage_full_fsync = 0;
  EXPECT_EQ(ledger_apply_full_fsync(&cfg), 1);
  EXPECT_EQ(g_ledger_full_fsync, 0);
  EXPECT_EQ(ledger_apply_full_fsync(nullptr), 0);
  // Forced by the environment: a record that says 0 leaves it on.
  g_full_env_forced = 1;
  g_ledger_full_fsync = 1;
  EXPECT_EQ(ledger_apply_full_fsync(&cfg), 1);
  EXPECT_EQ(g_ledger_full_fsync, 1);
  // The switches are turned off again because they would affect every later test in this process.
  g_full_env_forced = 0;
  g_ledger_full_fsync = 0;
}

TEST(ConfigEnv, FlushBatchClosesItsDescriptors) {
  // A batch owns the descriptors placed in it: commit and abort both close them and reset the
  // count, so the test does not close them itself.
  FlushBatch batch;
  ledger_flush_batch_begin(&batch);
  EXPECT_EQ(ledger_flush_batch_commit(&batch), 0);  // fresh batch: nothing to close
  EXPECT_EQ(batch.count, 0u);

  for (bool commit : {true, false}) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ledger_flush_batch_begin(&batch);
    // The batch is filled by hand with the two ends of a pipe, which gives known descriptors
    // without touching a file.
    batch.active = 1;
    batch.fds[0] = fds[0];
    batch.fds[1] = fds[1];
    batch.count = 2;
    if (commit) {
      EXPECT_EQ(ledger_flush_batch_commit(&batch), 0);
    } else {
      ledger_flush_batch_abort(&batch);
    }
    EXPECT_EQ(batch.active, 0u);
    EXPECT_EQ(batch.count, 0u);
    // F_GETFD fails on a closed descriptor, so -1 is the proof that the batch closed this one.
    EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);
    EXPECT_EQ(fcntl(fds[1], F_GETFD), -1);
  }
  // All three calls accept null, and commit then reports success.
  ledger_flush_batch_begin(nullptr);
  EXPECT_EQ(ledger_flush_batch_commit(nullptr), 0);
  ledger_flush_batch_abort(nullptr);
}
