// Resolution of dedup_backend "auto" against the data directory: the run tier when the store is fresh or
// already holds one, the in-memory back end otherwise, and the tier's recorded shard count over the configured one.
// Invariant: a store built under "memory" is never reopened as a run tier, and an existing tier's shard count (its
// routing) always wins. Called by the engine open and the memory plan before validation; logs as "config".
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "dedup/ledger_dedup_shardset.h"
#include "dedup/ledger_dedup_store.h"
#include "foundation/ledger_config.h"
#include "foundation/ledger_log.h"
#include "planning/ledger_autotune.h"

namespace {

constexpr const char* CONFIG_COMPONENT = "config";

bool text_set(const char* text) { return text[0] != '\0'; }

void copy_backend(NodeConfig* cfg, const char* name) {
  snprintf(cfg->dedup_backend, sizeof(cfg->dedup_backend), "%s", name);
}

}  // namespace

void ledger_config_resolve_dedup_backend(NodeConfig* cfg) {
  if (cfg == nullptr || strcmp(cfg->dedup_backend, "auto") != 0) return;
  cfg->dedup_backend_auto_resolved = 1;
  // The run tier keeps one WAL lane's order; several lanes stay in memory.
  if (cfg->wal_lane_count > 1) {
    copy_backend(cfg, "memory");
    return;
  }
  const char* tier_parent = text_set(cfg->dedup_dir)  ? cfg->dedup_dir
                            : text_set(cfg->meta_dir) ? cfg->meta_dir
                                                      : cfg->data_dir;
  char tier_dir[320];
  snprintf(tier_dir, sizeof(tier_dir), "%s/dedup_runs", tier_parent);
  struct stat tier_stat;
  const bool tier_exists = stat(tier_dir, &tier_stat) == 0 && S_ISDIR(tier_stat.st_mode);
  // A store built under "memory" cannot be reopened by the run tier; only a fresh node may start on it.
  const bool fresh = autotune_data_dir_fresh(cfg->data_dir) == 1 &&
                     (!text_set(cfg->wal_dir) || autotune_wal_dir_fresh(cfg->wal_dir) == 1);
  if (!tier_exists && !fresh) {
    copy_backend(cfg, "memory");
    ledger_log_message(LOG_LEVEL_INFO, CONFIG_COMPONENT, "dedup_backend_auto_kept_memory",
                       "[config] dedup_backend=\"auto\": %s holds a store created under the \"memory\" backend, so it "
                       "stays there (a run tier cannot be reopened as \"memory\", which would end in-place rollback). "
                       "Set dedup_backend=\"run\" to move it to the run tier.\n",
                       cfg->data_dir);
    return;
  }
  copy_backend(cfg, "run");
  // The shard count routes identities, so an existing tier's count wins over the configured one.
  uint32_t recorded_shards = 0;
  if (dedup_shardset_read_shards(tier_dir, &recorded_shards) == 0) {
    if (recorded_shards != cfg->dedup_run_shards) {
      ledger_log_message(
          LOG_LEVEL_INFO, CONFIG_COMPONENT, "dedup_backend_auto_shards",
          "[config] dedup_backend=\"auto\": dedup_run_shards %u -> %u, the count the run tier at %s was built with\n",
          cfg->dedup_run_shards, recorded_shards, tier_dir);
      cfg->dedup_run_shards = recorded_shards;
    }
  } else if (cfg->partition_count != 0 && cfg->partition_count < cfg->dedup_run_shards) {
    uint32_t fitted = 1;
    while (fitted <= cfg->partition_count / 2)
      fitted *= 2;
    ledger_log_message(LOG_LEVEL_INFO, CONFIG_COMPONENT, "dedup_backend_auto_shards",
                       "[config] dedup_backend=\"auto\": dedup_run_shards %u -> %u to fit partition_count=%u\n",
                       cfg->dedup_run_shards, fitted, cfg->partition_count);
    cfg->dedup_run_shards = fitted;
  }
  if (cfg->dedup_hot_target_entries == 0 && cfg->dedup_hot_hard_limit_entries == 0) {
    cfg->dedup_hot_target_entries = 200000;
    cfg->dedup_hot_hard_limit_entries = 600000;
  }
}
