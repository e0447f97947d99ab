// The engine's memory budget at open and the checkpoint projection the admission gate calls back.
#include "node/ledger_engine_mem_budget.h"

#include <stdio.h>

#include <algorithm>

#include "engine/ledger_engine.h"
#include "foundation/ledger_log.h"
#include "node/ledger_engine_mem_plan.h"
#include "planning/ledger_mem_budget.h"

namespace {

constexpr uint32_t IMPLIED_BUDGET_PCT = 90;  // of memory_limit_bytes when no budget is set

}  // namespace

// Estimates the bytes the next checkpoint will add, which the budget set up below reads through
// its extra_fn hook. A null engine projects 0, and a sum too large for 64 bits is pinned at
// UINT64_MAX. The figure follows the live partition count, so it changes from call to call.
uint64_t engine_mem_budget_project(LedgerEngine* engine) {
  if (engine == nullptr) return 0;
  const NodeConfig* c = &engine->config;
  uint64_t live = engine_partition_live_total(engine);
  // Both the setting and the gauge must be non-zero. With the setting on but no mirror kept yet,
  // the cold path below applies, because the mirror's own memory is still to come.
  if (c->checkpoint_warm_mirror != 0 && engine->ckpt_gauges.warm_mirror_kept.load() != 0) {
    // A kept warm mirror is already resident: the next checkpoint adds its artifacts, and perhaps an audit image.
    uint64_t bytes = ledger_mem_checkpoint_bytes(c, live, 0);
    // The audit image counts only with at most one WAL lane. The larger of the two figures is
    // taken, not their sum.
    if (c->checkpoint_warm_audit != 0 && c->wal_lane_count <= 1)
      bytes = std::max(bytes, ledger_mem_audit_bytes(c, live));
    return bytes;
  }
  uint64_t cold = ledger_mem_checkpoint_bytes(c, live, 1);
  // Both calls pass zero live entries and differ only in the last argument, so their difference
  // isolates the mirror's modelled share. The comparison keeps the unsigned subtraction from
  // wrapping.
  uint64_t with_mirror = ledger_mem_checkpoint_bytes(c, 0, 1);
  uint64_t without_mirror = ledger_mem_checkpoint_bytes(c, 0, 0);
  uint64_t modelled = with_mirror > without_mirror ? with_mirror - without_mirror : 0;
  uint64_t measured = engine->ckpt_gauges.mirror_build_growth_bytes.load();
  // A mirror build seen to take more than the model says is projected at what it took.
  if (measured > modelled && cold != UINT64_MAX) {
    // Swaps the modelled share for the measured one: with cold at 10 GiB, modelled 4 and measured
    // 6, rest is 6 and the projection 12 GiB. A cold figure already at UINT64_MAX skips this,
    // since the swap could lower it.
    uint64_t rest = cold > modelled ? cold - modelled : 0;
    // An unsigned sum smaller than one of its terms has wrapped.
    return rest + measured < rest ? UINT64_MAX : rest + measured;
  }
  return cold;
}

// Sets the admission budget from the configuration, which must be filled in beforehand. The budget
// lives inside the engine and keeps a raw pointer back to it, so the engine must stay at the same
// address while the budget is in use.
void engine_mem_budget_init(LedgerEngine* engine) {
  if (engine == nullptr) return;
  const NodeConfig& c = engine->config;
  MemBudget* budget = &engine->write.admission.memory_budget;
  uint32_t pct = c.memory_budget_pct;
  bool implied = false;
  if (c.memory_budget_pct == 0 && c.memory_budget_bytes == 0) {
    if (c.memory_limit_bytes == 0) {
      ledger_mem_budget_init(budget, 0, c.memory_budget_resume_pct);
      return;
    }
    // A node told its memory limit sheds load before it reaches it, even with no budget of its own.
    pct = IMPLIED_BUDGET_PCT;
    implied = true;
  }
  MemLimit limit{};
  // The limit is resolved even for a budget given in bytes, because the above-limit check and the
  // log lines further down use it.
  ledger_mem_limit_resolve(&limit, c.memory_limit_bytes);
  if (c.memory_budget_bytes == 0) ledger_mem_limit_warn_unseen(&limit, "memory_budget_pct");
  uint64_t bytes = ledger_mem_budget_resolve(c.memory_budget_bytes, pct, limit.bytes);
  const char* source = ledger_mem_limit_source_name(limit.source);
  if (bytes == 0) {
    ledger_mem_budget_init(budget, 0, c.memory_budget_resume_pct);
    // Only a configured percentage is reported here; an implied budget that resolves to 0 takes
    // this exit without the message.
    if (c.memory_budget_pct != 0 && c.memory_budget_bytes == 0) {
      ledger_log_message(LOG_LEVEL_WARN, "engine", "memory_budget_off",
                         "[memory] memory_budget_pct=%u but this machine's memory limit is unknown: no memory "
                         "budget. Set memory_budget_bytes\n",
                         c.memory_budget_pct);
    }
    return;
  }
  if (implied) {
    ledger_log_message(LOG_LEVEL_INFO, "engine", "memory_budget_from_limit",
                       "[memory] memory_limit_bytes=%llu MiB and no memory budget: new transfers are refused at %u%% "
                       "of the machine's limit (%llu MiB, %s). Set memory_budget_pct or memory_budget_bytes to choose "
                       "another\n",
                       (unsigned long long)(c.memory_limit_bytes >> 20), pct, (unsigned long long)(limit.bytes >> 20),
                       source);
  }
  ledger_mem_budget_init(budget, bytes, c.memory_budget_resume_pct);
  // The hook has to be in place before the poll below, whose projected figure feeds the log lines.
  // The lambda captures nothing and gets the engine through extra_arg.
  budget->extra_arg = engine;
  budget->extra_fn = [](void* arg) { return engine_mem_budget_project(static_cast<LedgerEngine*>(arg)); };
  // An unknown limit (0) skips the check, and equality already warns. The budget stays in force
  // either way.
  if (c.memory_budget_bytes != 0 && limit.bytes != 0 && c.memory_budget_bytes >= limit.bytes) {
    ledger_log_message(LOG_LEVEL_WARN, "engine", "memory_budget_above_limit",
                       "[memory] memory_budget_bytes (%llu MiB) is at or above this machine's memory limit (%llu MiB, "
                       "%s): the process would be killed before the budget sheds anything. Set it below the limit, "
                       "with headroom for allocator retention after checkpoints\n",
                       (unsigned long long)(c.memory_budget_bytes >> 20), (unsigned long long)(limit.bytes >> 20),
                       source);
  }
  MemPlan plan{};
  ledger_mem_plan(&c, &plan);
  // This poll comes before the three loads because they report its reading.
  ledger_mem_budget_poll(budget, 1);
  uint64_t anon = budget->last_anon_bytes.load();
  uint64_t projected = budget->last_extra_bytes.load();
  if (budget->closed.load() != 0) {
    ledger_log_message(LOG_LEVEL_WARN, "engine", "memory_budget_closed_at_boot",
                       "[memory] the budget (%llu MiB) is below the footprint now (%llu MiB) plus one checkpoint "
                       "(%llu MiB projected): admission is closed from the start and no transfer will be accepted. A "
                       "budget must hold the idle footprint plus at least one checkpoint, plus the growth you want to "
                       "allow\n",
                       (unsigned long long)(bytes >> 20), (unsigned long long)(anon >> 20),
                       (unsigned long long)(projected >> 20));
  }
  char origin[160];
  if (c.memory_budget_bytes != 0) {
    snprintf(origin, sizeof origin, "memory_budget_bytes");
  } else {
    snprintf(origin, sizeof origin, "%s=%u of %llu MiB from %s",
             implied ? "implied by memory_limit_bytes" : "memory_budget_pct", pct,
             (unsigned long long)(limit.bytes >> 20), source);
  }
  // Only the steady need is compared: a 10 GiB budget with 8 steady and 4 transient logs at info
  // level, though the two add up to 12.
  bool below_need = bytes < plan.steady;
  ledger_log_message(
      below_need ? LOG_LEVEL_WARN : LOG_LEVEL_INFO, "engine", "memory_budget",
      "[memory] budget %llu MiB (%s), admission reopens below %u%% (%llu MiB); anonymous footprint now "
      "%llu MiB + next checkpoint projected %llu MiB; memory plan steady need %llu MiB + largest "
      "transient %llu MiB (%s)%s\n",
      (unsigned long long)(bytes >> 20), origin, budget->resume_pct, (unsigned long long)(budget->resume_bytes >> 20),
      (unsigned long long)(anon >> 20), (unsigned long long)(projected >> 20), (unsigned long long)(plan.steady >> 20),
      (unsigned long long)(plan.transient >> 20), plan.transient_name != nullptr ? plan.transient_name : "none",
      below_need ? " -- the budget is BELOW the steady need: new transfers will be refused once the "
                   "tables fill. Raise the budget or lower the config's limits"
                 : "");
}
