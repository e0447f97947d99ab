// Autotune at start, its one-shot modes, the AT-6 tick, the legacy control account and fresh-cluster activation.
// Invariant: only a data directory held by another process refuses the start; probe and record problems never do;
// g_control_account_replicated and the activation-busy flag change only by atomic exchange.
// Called by main() (start-up steps 19 and 21, one-shot dispatch) and the main loop (tick steps 10 and 11).
#include "programs/obridbd/obridbd_autotune.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cluster/ledger_cluster.h"
#include "cluster/ledger_data_dir_lock.h"
#include "engine/ledger_engine.h"
#include "engine/ledger_engine_transfer.h"
#include "engine/ledger_registry.h"
#include "foundation/ledger_clock.h"
#include "foundation/ledger_config.h"
#include "foundation/ledger_crc32.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_status.h"
#include "planning/ledger_autotune.h"
#include "planning/ledger_mem_plan.h"
#include "programs/obridbd/obridbd_startup.h"
#include "server/ledger_admin_requests.h"
#include "server/ledger_wire_payload.h"
#include "store/acct_store.h"

ObridbdAutotuneState g_autotune;
std::atomic<int> g_control_account_replicated{0};

namespace {

constexpr const char* AUTOTUNE = "autotune";
constexpr const char* BOOTSTRAP = "bootstrap";
constexpr uint32_t FEATURE_JOIN_FULL_SYNC_MASK = 0x20;
// TODO: the disk probe, the autotune record and its resolution land with the capacity-planning work; until then
// no record is ever held and nothing is measured.
constexpr const char* PROBE_NOT_BUILT = "the disk probe is not built yet";

std::atomic<int> g_fresh_activation_busy{0};
bool g_fresh_activation_started = false;
pthread_t g_fresh_activation_tid{};
uint64_t g_control_account_warn_ms = 0;
uint64_t g_activation_warn_ms = 0;

AccountCreateRequest control_account_definition() {
  AccountCreateRequest request{};
  request.ledger = 1;
  request.currency = 100;
  request.tier = 0;
  request.flags = 6;  // credit-normal (2) and control (4)
  request.limit_low = -1000000000000000000LL;
  request.limit_high = 1000000000000000000LL;
  return request;
}

bool control_account_exists(LedgerEngine* engine) {
  AccountKey key{0, 0, 1, 100};
  return engine_get_account_ptr(engine, &key) != nullptr;
}

bool is_leader(LedgerEngine* engine) { return cluster_raft_role(engine->runtime.cluster) == RAFT_ROLE_LEADER; }

bool cluster_has_peers(LedgerEngine* engine) { return cluster_peer_count(engine->runtime.cluster) > 0; }

void log_report_line(const char* line) {
  if (strstr(line, "WARN the WAL shares") != nullptr) {
    ledger_log_message(LOG_LEVEL_WARN, AUTOTUNE, "autotune_shared_layout", "%s", line);
  } else if (strstr(line, "WARN wal_group_flush_ns") != nullptr) {
    ledger_log_message(LOG_LEVEL_WARN, AUTOTUNE, "autotune_flush_unresolved", "%s", line);
  } else if (strstr(line, "WARN write_latency_slo_ms") != nullptr) {
    ledger_log_message(LOG_LEVEL_WARN, AUTOTUNE, "autotune_slo_unresolved", "%s", line);
  } else if (strstr(line, "WARN ") != nullptr) {
    ledger_log_message(LOG_LEVEL_WARN, AUTOTUNE, "autotune_warn", "%s", line);
  } else {
    ledger_log_message(LOG_LEVEL_INFO, AUTOTUNE, "autotune_explain", "%s", line);
  }
}

// The report without a record: what a node with no tuning record can say.
void autotune_report(char* buf, size_t size) {
  snprintf(buf, size, "autotune: no tuning record; nothing to derive from\nautotune: layout now = %s\n",
           "undetermined");
}

}  // namespace

bool obridbd_autotune_on(const NodeConfig* config) {
  return strcmp(config->autotune, "observe") == 0 || strcmp(config->autotune, "apply") == 0;
}

void obridbd_autotune_paths(const NodeConfig* config, char probe_path[600], char record_path[600]) {
  if (config->wal_dir[0] != '\0') {
    snprintf(probe_path, 600, "%s", config->wal_dir);
  } else {
    snprintf(probe_path, 600, "%s/wal", config->data_dir);
  }
  struct stat st {};
  while (stat(probe_path, &st) != 0) {
    char* slash = strrchr(probe_path, '/');
    if (slash == nullptr) {
      snprintf(probe_path, 600, ".");
    } else if (slash == probe_path) {
      probe_path[1] = '\0';
    } else {
      *slash = '\0';
      continue;
    }
    break;
  }
  snprintf(record_path, 600, "%s/%s", config->data_dir, "autotune.json");
}

int obridbd_autotune_start(const NodeConfig* config, bool reprobe, int* lock_fd) {
  *lock_fd = -1;
  g_autotune = ObridbdAutotuneState{};
  g_autotune.active = true;
  g_autotune.apply = strcmp(config->autotune, "apply") == 0;
  char probe_path[600];
  char record_path[600];
  obridbd_autotune_paths(config, probe_path, record_path);
  char holder[256] = {};
  int fd = -1;
  int lock = ledger_data_dir_lock_acquire(config->data_dir, &fd, holder, sizeof(holder));
  if (lock == DATA_DIR_LOCK_HELD) {
    ledger_log_message(LOG_LEVEL_ERROR, "engine", "data_dir_locked",
                       "data directory %s is already open by another process (%s) -- refusing to start; stop it first",
                       config->data_dir, holder[0] != '\0' ? holder : "holder unknown");
    return 1;
  }
  if (lock < 0) {
    ledger_log_message(LOG_LEVEL_ERROR, "engine", "autotune_lock_failed", "cannot take the data-dir lock of %s",
                       config->data_dir);
    return 1;
  }
  bool locked = lock == DATA_DIR_LOCK_ACQUIRED;
  if (locked) *lock_fd = fd;
  int fresh = autotune_data_dir_fresh(config->data_dir) == 1 &&
              (config->wal_dir[0] == '\0' || autotune_wal_dir_fresh(config->wal_dir) == 1);
  bool want_probe = reprobe || fresh;
  if (want_probe && !locked) {
    ledger_log_message(LOG_LEVEL_WARN, AUTOTUNE, "autotune_probe_skipped",
                       "autotune: probe skipped: the data-dir lock is unavailable here (%s); nothing measured", holder);
  } else if (want_probe) {
    ledger_log_message(LOG_LEVEL_WARN, AUTOTUNE, "autotune_probe_skipped", "autotune: probe skipped: %s",
                       PROBE_NOT_BUILT);
  } else {
    ledger_log_message(LOG_LEVEL_INFO, AUTOTUNE, "autotune_no_record",
                       "autotune: no record at %s and data_dir is not fresh: nothing measured. --autotune-reprobe "
                       "measures (a node out of service)",
                       record_path);
  }
  char report[8192];
  autotune_report(report, sizeof(report));
  char* save = nullptr;
  for (char* line = strtok_r(report, "\n", &save); line != nullptr; line = strtok_r(nullptr, "\n", &save)) {
    log_report_line(line);
  }
  return 0;
}

int obridbd_autotune_one_shot(const NodeConfig* config, const ObridbdOptions* options) {
  char probe_path[600];
  char record_path[600];
  obridbd_autotune_paths(config, probe_path, record_path);
  if (options->autotune_explain) {
    printf("autotune: autotune = %s%s\n", config->autotune,
           strcmp(config->autotune, "off") == 0 ? " in this config: nothing is probed at startup" : "");
    printf("autotune: record %s\n", record_path);
    printf("autotune: record %s\n", "missing");
    char report[8192];
    autotune_report(report, sizeof(report));
    fputs(report, stdout);
    return OBRIDBD_EXIT_OK;
  }
  if (options->rate_run_count > 0) {
    fprintf(stderr, "--autotune-rate: record %s %s\n", record_path,
            "is missing (start once with autotune = observe on a fresh data_dir, or --autotune-reprobe)");
    return OBRIDBD_EXIT_FAILURE;
  }
  if (options->autotune_probe) {
    if (!obridbd_autotune_on(config)) {
      fprintf(stderr, "--autotune-probe needs autotune = observe or apply in the config\n");
      return OBRIDBD_EXIT_CONFIG;
    }
    char holder[256] = {};
    if (ledger_data_dir_is_live(config->data_dir, holder, sizeof(holder)) == 1) {
      fprintf(stderr, "--autotune-probe: %s is in use by a running node (%s); take it out of service first\n",
              config->data_dir, holder[0] != '\0' ? holder : "holder unknown");
      return OBRIDBD_EXIT_FAILURE;
    }
    fprintf(stderr, "--autotune-probe: the probe did not run (%s)\n", PROBE_NOT_BUILT);
    return OBRIDBD_EXIT_FAILURE;
  }
  if (options->autotune_reprobe && !obridbd_autotune_on(config)) {
    fprintf(stderr, "--autotune-reprobe needs autotune = observe or apply in the config\n");
    return OBRIDBD_EXIT_CONFIG;
  }
  return -1;
}

int obridbd_control_account_at_start(LedgerEngine* engine) {
  bool peers = cluster_has_peers(engine);
  if (peers) {
    bool node_local = engine_legacy_control_node_local(engine) != 0;
    if (node_local && engine_legacy_control_diverged(engine) != 0) {
      ledger_log_message(LOG_LEVEL_ERROR, BOOTSTRAP, "control_account_local_only_diverged",
                         "account 0 (ledger 1 / currency 100) exists on this node only, and a committed ledger-create "
                         "for ledger 1 was refused here because of it while the other nodes applied it "
                         "(control_account.diverged): this node's ledger directory and account set differ from every "
                         "other node's, and the account is not replicated. It never leads and reports not ready "
                         "(obridb_control_account_diverged 1). Re-seed this node from a peer (rolling-upgrade.md "
                         "section 10)");
    } else if (node_local) {
      g_control_account_replicated.exchange(2);
      ledger_log_message(LOG_LEVEL_WARN, BOOTSTRAP, "control_account_local_only",
                         "account 0 (ledger 1 / currency 100) exists on this node only: an older build created it "
                         "node-locally (OBRIDBD_BOOTSTRAP_CONTROL_ACCOUNT=1), so other nodes may lack it and a "
                         "ledger-create for ledger 1 can diverge. It is replicated to every node if this node leads "
                         "before ledger 1 is registered; once a ledger-create for ledger 1 is refused here this node "
                         "never leads and must be re-seeded from a peer (rolling-upgrade.md section 10)");
    }
  }
  if (!env_truthy("OBRIDBD_BOOTSTRAP_CONTROL_ACCOUNT")) {
    ledger_log_message(LOG_LEVEL_INFO, BOOTSTRAP, "control_account_autobootstrap_skipped",
                       "set OBRIDBD_BOOTSTRAP_CONTROL_ACCOUNT=1 to recreate id=0 on fresh data dir");
    return 0;
  }
  if (peers) {
    if (!control_account_exists(engine) && g_control_account_replicated.load() == 0) {
      g_control_account_replicated.exchange(1);
    }
    return 0;
  }
  if (control_account_exists(engine)) return 0;
  AccountCreateRequest request = control_account_definition();
  LedgerStatus status = engine_create_account(engine, &request);
  if (status == OK) {
    ledger_log_message(LOG_LEVEL_INFO, BOOTSTRAP, "control_account_created", "id=0 ledger=1 tier=0 (legacy opt-in)");
    return 0;
  }
  if (status == OK_DUPLICATE) return 0;
  if (status == ERR_TIER || status == ERR_CURRENCY_MISMATCH || status == ERR_UNKNOWN_LEDGER) {
    ledger_log_message(LOG_LEVEL_ERROR, BOOTSTRAP, "control_account_create_failed",
                       "id=0 status=%s: the ledger directory does not admit ledger 1 / currency 100 / tier 0 "
                       "(registry populated or registry_strict); register ledger 1 or unset "
                       "OBRIDBD_BOOTSTRAP_CONTROL_ACCOUNT",
                       ledger_status_str(status));
  } else {
    ledger_log_message(LOG_LEVEL_ERROR, BOOTSTRAP, "control_account_create_failed", "id=0 status=%s",
                       ledger_status_str(status));
  }
  return -1;
}

void obridbd_self_rating(LedgerEngine* engine, const NodeConfig* config) {
  CapacityRating rating{};
  rating.state = CAPACITY_RATING_UNRATED;  // no autotune record is held until the record lands
  MemLimit limit{};
  ledger_mem_limit_resolve(&limit, config->memory_limit_bytes);
  if (limit.bytes != 0) {
    uint32_t headroom = config->memory_fit_headroom_pct < 100 ? config->memory_fit_headroom_pct : 100;
    uint64_t mib = ((limit.bytes / 100) * (100 - headroom)) >> 20;
    rating.memory_mib = mib > 0xFFFFFFFFULL ? 0xFFFFFFFFu : (uint32_t)mib;
  }
  cluster_set_self_rating(engine->runtime.cluster, &rating);
}

void obridbd_at6_tick(LedgerEngine*, const NodeConfig* config) {
  if (!obridbd_autotune_on(config)) return;
  // TODO: the resource ceiling (rc_init, rc_update) and the pressure samples land with the capacity-planning work;
  // until then the tick advertises no ceiling and applies none.
}

void control_account_replicated_pass(LedgerEngine* engine) {
  int state = g_control_account_replicated.load();
  if (state == 0 || !is_leader(engine)) return;
  if (state == 2 && engine_legacy_control_diverged(engine) != 0) {
    g_control_account_replicated.exchange(0);
    ledger_log_message(LOG_LEVEL_ERROR, BOOTSTRAP, "control_account_local_only_diverged",
                       "account 0 is not replicated: this node refused the cluster's ledger 1 because of it "
                       "(control_account.diverged). Re-seed this node from a peer (rolling-upgrade.md section 10)");
    return;
  }
  if (state == 1 && control_account_exists(engine)) {
    g_control_account_replicated.exchange(0);
    return;
  }
  AccountCreateRequest request = control_account_definition();
  uint8_t payload[4 + WIRE_ACCOUNT_RECORD_SIZE] = {1, 0, 0, 0};
  wire_encode_account(&request, payload + 4);
  uint32_t item = ERR_CONFIG;
  LedgerStatus status = state == 2 ? ledger_server_create_account_replicated(engine, payload, &item)
                                   : ledger_server_create_accounts(engine, payload, 1, &item);
  bool call_ok = status == OK || status == OK_DUPLICATE;
  bool item_ok = item == OK || item == OK_DUPLICATE;
  if (call_ok && item_ok) {
    g_control_account_replicated.exchange(0);
    if (state == 1) {
      ledger_log_message(LOG_LEVEL_INFO, BOOTSTRAP, "control_account_created",
                         "id=0 ledger=1 tier=0 (legacy opt-in, replicated by the leader)");
    } else {
      char marker[600];
      const char* dir = engine->config.meta_dir[0] != '\0' ? engine->config.meta_dir : engine->config.data_dir;
      snprintf(marker, sizeof(marker), "%s/control_account.replicated", dir);
      FILE* file = fopen(marker, "w");
      if (file != nullptr) {
        fputs("replicated\n", file);
        fclose(file);
      }
      ledger_log_message(LOG_LEVEL_INFO, BOOTSTRAP, "control_account_created",
                         "id=0 ledger=1 tier=0: this node's node-local copy (an older build's) replicated by the "
                         "leader to every node");
    }
    return;
  }
  if (state == 2 && (item == ERR_TIER || item == ERR_CURRENCY_MISMATCH || item == ERR_UNKNOWN_LEDGER)) {
    g_control_account_replicated.exchange(0);
    ledger_log_message(LOG_LEVEL_ERROR, BOOTSTRAP, "control_account_local_only_conflict",
                       "account 0 (ledger 1 / currency 100 / tier 0) exists on this node only and the cluster's "
                       "ledger 1 does not admit it (%s): it is not replicated, and this node's account set differs "
                       "from every other node's (digest-at-cut differs). Re-seed this node from a peer "
                       "(rolling-upgrade.md section 10)",
                       ledger_status_str((LedgerStatus)item));
    return;
  }
  uint64_t now = ledger_now_ms();
  if (g_control_account_warn_ms == 0 || now - g_control_account_warn_ms >= 60000) {
    g_control_account_warn_ms = now;
    ledger_log_message(LOG_LEVEL_WARN, BOOTSTRAP, "control_account_create_failed",
                       "id=0 status=%s: the leader could not create the legacy control account (ledger 1 / currency "
                       "100 / tier 0); retried each second, logged once a minute. Register ledger 1 to admit it, or "
                       "unset OBRIDBD_BOOTSTRAP_CONTROL_ACCOUNT",
                       ledger_status_str(!call_ok ? status : (LedgerStatus)item));
  }
}

void* fresh_activation_thread(void* arg) {
  LedgerEngine* engine = static_cast<LedgerEngine*>(arg);
  control_account_replicated_pass(engine);
  if (is_leader(engine)) {
    uint64_t common = cluster_genesis_common(engine->runtime.cluster, engine->recovery.genesis_gates.load());
    uint64_t active = ledger_features_activated_mask(&engine->features);
    uint64_t wanted = common & ~active & FEATURE_JOIN_FULL_SYNC_MASK;
    for (uint32_t feature = 0; feature <= 9; feature++) {
      if ((wanted & (1ULL << feature)) == 0) continue;
      const char* text = nullptr;
      LedgerStatus status = ledger_server_activate_feature(engine, feature, &text);
      if (status == OK) {
        ledger_log_message(LOG_LEVEL_INFO, "upgrade", "upgrade_gate_auto_activated",
                           "feature %u activated: every voter's data directory was created by a build that supports "
                           "it (fresh cluster); upgrade-finalize is not needed",
                           feature);
      } else {
        uint64_t now = ledger_now_ms();
        if (g_activation_warn_ms == 0 || now - g_activation_warn_ms >= 60000) {
          g_activation_warn_ms = now;
          ledger_log_message(LOG_LEVEL_WARN, "upgrade", "upgrade_gate_auto_activation_failed",
                             "feature %u could not be activated automatically: %s (retried each second; logged once "
                             "a minute)",
                             feature, text != nullptr && text[0] != '\0' ? text : ledger_status_str(status));
        }
      }
    }
  }
  g_fresh_activation_busy.exchange(0);
  return nullptr;
}

void obridbd_fresh_cluster_gate(LedgerEngine* engine) {
  if (g_fresh_activation_busy.load() != 0 || !is_leader(engine)) return;
  uint64_t common = cluster_genesis_common(engine->runtime.cluster, engine->recovery.genesis_gates.load());
  uint64_t active = ledger_features_activated_mask(&engine->features);
  bool feature_due = (common & FEATURE_JOIN_FULL_SYNC_MASK) != 0 && (active & FEATURE_JOIN_FULL_SYNC_MASK) == 0;
  if (!feature_due && g_control_account_replicated.load() == 0) return;
  obridbd_fresh_activation_join();
  g_fresh_activation_busy.exchange(1);
  if (pthread_create(&g_fresh_activation_tid, nullptr, fresh_activation_thread, engine) != 0) {
    g_fresh_activation_busy.exchange(0);
    return;
  }
  g_fresh_activation_started = true;
}

void obridbd_fresh_activation_join(void) {
  if (!g_fresh_activation_started) return;
  pthread_join(g_fresh_activation_tid, nullptr);
  g_fresh_activation_started = false;
}
