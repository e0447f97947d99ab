// The configuration's CPU-dependent figures: the resolved event-thread count and the thread-plan posture lines
// that ledger_config_warn() hands to foundation's warning pass.
// Invariant: one CPU budget per warning pass, resolved where the thread inventory is reported; the messages and
// their order are those of the posture list.
// Called by the engine open and the daemon (warnings), the server start and the metrics (event threads).
#include "planning/ledger_config_threads.h"

#include <string.h>

#include "foundation/ledger_log.h"
#include "planning/ledger_cpu_budget.h"

namespace {

constexpr const char* CONFIG_COMPONENT = "config";

void warn_thread_plan(const NodeConfig* cfg, bool has_peer, const CpuBudget* cpus, uint32_t event_threads) {
  const char* bound_by = cpus->source != nullptr ? cpus->source : "?";
  const uint32_t follower_apply = has_peer ? 1 : 0;
  const bool run_tier = strcmp(cfg->dedup_backend, "run") == 0;

  // 7: the whole thread inventory against the CPUs it will share.
  ThreadInventory inventory;
  ledger_thread_inventory(&inventory, event_threads, follower_apply, cfg->wal_lane_count,
                          run_tier ? cfg->dedup_run_shards : 0);
  if (cpus->effective > 0 && 4 * cpus->effective < inventory.total) {
    ledger_log_message(LOG_LEVEL_WARN, CONFIG_COMPONENT, "thread_inventory_vs_cpus",
                       "[config] WARN: ~%ld threads on %ld effective CPU(s) (%.1f per core). Budgeted %ld (event %u + "
                       "follower apply %u + wal lanes %u); NOT budgeted %ld (%ld dedup run compactors + %ld "
                       "background). CPU bound_by=%s. The unbudgeted threads are mostly blocked, so this is usually "
                       "survivable -- but if this node is CPU-throttled, lower dedup_run_shards (only on a FRESH "
                       "store: the shard count is persisted and is routing, not tuning) or raise the CPU quota.",
                       long(inventory.total), long(cpus->effective), double(inventory.total) / double(cpus->effective),
                       long(inventory.budgeted), event_threads, follower_apply, cfg->wal_lane_count,
                       long(inventory.compactors + inventory.background), long(inventory.compactors),
                       long(inventory.background), bound_by);
  }
}

void warn_cpu_budget(const NodeConfig* cfg, bool has_peer, const CpuBudget* cpus, uint32_t event_threads) {
  const char* bound_by = cpus->source != nullptr ? cpus->source : "?";
  const uint32_t explicit_events =
      cfg->server_event_threads == LEDGER_CONFIG_EVENT_THREADS_AUTO ? 0 : cfg->server_event_threads;
  ThreadBudget plan;
  ledger_thread_budget_resolve(&plan, cpus->effective, cfg->wal_lane_count, has_peer ? 1 : 0, explicit_events);
  // 13: the thread plan, always.
  ledger_log_message(
      LOG_LEVEL_INFO, CONFIG_COMPONENT, "cpu_budget",
      "[threads] effective_cpus=%ld (online=%ld affinity=%ld cgroup_cpus=%ld bound_by=%s); auto_thread_scaling=%s; "
      "plan event=%ld%s follower_apply=%ld wal_reserve=%ld bg=%ld%s; effective sizing event=%u%s (PERF-1)",
      long(cpus->effective), long(cpus->online), long(cpus->affinity), long(cpus->cgroup_cpus), bound_by,
      cfg->auto_thread_scaling ? "on" : "off", long(plan.event_threads), plan.event_threads_explicit ? "(pin)" : "",
      long(plan.follower_apply), long(plan.wal_lanes), long(plan.spare), plan.oversubscribed ? " OVERSUBSCRIBED" : "",
      event_threads, event_threads == 0 ? " (legacy thread-per-conn)" : "");
  // A cgroup CPU quota this process cannot see makes the plan above too generous; that check speaks for itself.
  ledger_cpu_limit_warn_unseen(cpus);
}

// The budget one warning pass resolves at the thread inventory and reports again with the thread plan.
struct ThreadWarnPass {
  CpuBudget cpus;
};

uint32_t thread_inventory_posture(const NodeConfig* cfg, bool has_peer, void* context) {
  ThreadWarnPass* pass = static_cast<ThreadWarnPass*>(context);
  memset(&pass->cpus, 0, sizeof(pass->cpus));
  ledger_cpu_budget_resolve(&pass->cpus, cfg->cpu_budget);
  const uint32_t event_threads = ledger_config_resolved_event_threads(cfg);
  warn_thread_plan(cfg, has_peer, &pass->cpus, event_threads);
  return event_threads;
}

void cpu_budget_report(const NodeConfig* cfg, bool has_peer, uint32_t event_threads, void* context) {
  const ThreadWarnPass* pass = static_cast<const ThreadWarnPass*>(context);
  warn_cpu_budget(cfg, has_peer, &pass->cpus, event_threads);
}

}  // namespace

uint32_t ledger_config_resolved_event_threads(const NodeConfig* cfg) {
  if (cfg == nullptr) return 0;
  if (cfg->server_event_threads != LEDGER_CONFIG_EVENT_THREADS_AUTO) return cfg->server_event_threads;
  if (!cfg->auto_thread_scaling) return 4;
  CpuBudget cpus;
  ledger_cpu_budget_resolve(&cpus, cfg->cpu_budget);
  ThreadBudget plan;
  ledger_thread_budget_resolve(&plan, cpus.effective, cfg->wal_lane_count,
                               ledger_config_peer_census(cfg).configured > 0, 0);
  return static_cast<uint32_t>(plan.event_threads);
}

void ledger_config_warn(const NodeConfig* cfg) {
  if (cfg == nullptr) return;
  ThreadWarnPass pass;
  const ConfigThreadWarnings threads = {&pass, thread_inventory_posture, cpu_budget_report};
  ledger_config_warn_postures(cfg, &threads);
}
