// The engine and its memory budget: over the budget new transfers are refused with ERR_CAPACITY and nothing is
// written, once logged per episode, while retries of known ids, two-phase commits and rollbacks and reads go on,
// and admission reopens only below the resume level; the open resolves the budget (bytes, a percent of the
// machine's limit, or 90 % of memory_limit_bytes alone), logs it, and says so when the footprint plus one
// checkpoint already reach it. The process's memory is read through the budget's hook, never the machine's.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "engine/engine_open_test_support.h"
#include "engine/ledger_engine_mem_plan.h"
#include "engine/ledger_engine_metrics.h"
#include "engine/transfer_test_support.h"
#include "node/ledger_engine_mem_budget.h"
#include "planning/ledger_mem_budget.h"
#include "planning/ledger_mem_plan.h"
#include "support/node_api.h"
#include "twophase/ledger_engine_twopc.h"
#include "wal/wal.h"

using namespace xfertest;

namespace {

constexpr uint64_t MIB = 1ULL << 20;

// Stands in for the process's anonymous memory: set_anon and HookedMemory write it, fake_anon
// hands it to the budget. It is atomic, so a poll on another thread than the test's reads a whole
// value.
std::atomic<uint64_t> g_anon{0};
// Answers like a reader that succeeded: 0 is the good result, and the first test checks that
// memory_budget_read_errors stays 0 with this hook in place.
int fake_anon(uint64_t* out) {
  *out = g_anon.load();
  return 0;
}

// The budget reads g_anon while it lives.
struct HookedMemory {
  // The figure is stored before the hook, so the first sample taken through the hook cannot see
  // what an earlier test left in g_anon.
  explicit HookedMemory(uint64_t anon = 0) {
    g_anon = anon;
    ledger_mem_budget_read_hook.store(fake_anon);
  }
  // Declare this object before the engine: locals die in reverse order, so the engine then closes
  // while the hook is still in place, and later tests get the real reader back.
  ~HookedMemory() { ledger_mem_budget_read_hook.store(nullptr); }
};

// The engine's lines while it lives: WARN and above as (level, event, message), and every line at INFO and above
// of the "engine" component as plain text.
struct EngineLog {
  // Event and message are copied into strings, so a line stays valid after the log call that
  // produced it has returned.
  struct Line {
    int level;
    std::string event, message;
  };
  // The capture is a plain function with no context argument, so the mutex and the lines are
  // static and shared by all EngineLog objects. Let one live at a time: a second would clear the
  // first one's lines, and its destructor would cut the first one off.
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<Line>& lines() {
    static std::vector<Line> v;
    return v;
  }
  // Takes the lock because the logging thread need not be the test's. The component, its second
  // argument, is dropped.
  static void capture(int level, const char*, const char* event, const char* message) {
    std::lock_guard<std::mutex> hold(mutex());
    lines().push_back(Line{level, event, message});
  }
  FILE* sink = nullptr;
  // The lines are cleared before the capture is installed, so no earlier test's events are
  // counted. The throttle window of 0 matters for the counts: with throttling on, a single line
  // per episode could be the throttle's work and not the engine's.
  EngineLog() {
    lines().clear();
    sink = tmpfile();
    ledger_log_set_output(sink);
    ledger_log_set_component_level("engine", LOG_LEVEL_INFO);
    ledger_log_throttle_set_window_ns(0);
    ledger_log_set_capture(capture);
  }
  // Undoes the constructor. The logger is taken off the sink before the sink is closed, because
  // otherwise the next line would go to a closed file; closing a tmpfile also removes it.
  ~EngineLog() {
    ledger_log_set_capture(nullptr);
    ledger_log_throttle_set_window_ns(1000000000ULL);
    ledger_log_clear_component_levels();
    ledger_log_set_output(nullptr);
    if (sink != nullptr) fclose(sink);
    waltest::quiet_logs();
  }
  // Returns copies made under the lock, so the caller can walk the result while the engine goes on
  // logging.
  std::vector<Line> named(const char* event) {
    std::lock_guard<std::mutex> hold(mutex());
    std::vector<Line> out;
    for (const Line& l : lines())
      if (l.event == event) out.push_back(l);
    return out;
  }
  // The plain lines that contain needle.
  std::vector<std::string> text(const char* needle) {
    // Reads back the same stream the logger writes. The flush and rewind are required between
    // writing and reading one FILE, and the final seek puts the position at the end again so that
    // later lines are appended. A line longer than 4095 characters arrives in pieces, and each
    // piece is searched on its own.
    std::vector<std::string> out;
    fflush(sink);
    rewind(sink);
    char line[4096];
    while (fgets(line, sizeof line, sink) != nullptr)
      if (strstr(line, needle) != nullptr) out.push_back(line);
    fseek(sink, 0, SEEK_END);
    return out;
  }
};

MemBudget* budget_of(LedgerEngine* e) { return &e->write.admission.memory_budget; }

// Sets the process's anonymous memory and samples at once, as the next due poll would.
void set_anon(LedgerEngine* e, uint64_t bytes) {
  // The figure goes in before the poll, which reads it through the hook; in the other order the
  // budget would still be judged by the previous figure.
  g_anon = bytes;
  ledger_mem_budget_poll(budget_of(e), 1);
}

// Shifts away the fraction, so 1572864 bytes (1.5 MiB) give "1". The expected texts rely on the
// engine's messages rounding down in the same way.
std::string mib_text(uint64_t bytes) { return std::to_string(bytes >> 20); }

// Walks through one episode on one engine: open with no memory in use, fill the budget, check what
// is refused and what goes on, then step over the resume level one byte at a time. The counters
// are cumulative, so an added post or hold changes the totals further down.
TEST(EngineMemBudget, OverTheBudgetOnlyNewTransfersAreRefusedUntilMemoryFallsBelowTheResumeLevel) {
  constexpr uint64_t BUDGET = 4096 * MIB;
  HookedMemory memory(0);
  EngineLog log;
  EngineOptions o;
  o.tweak = [](NodeConfig* c) {
    // The lambda can use BUDGET without a capture because it is a constexpr local.
    c->memory_budget_bytes = BUDGET;
    c->memory_budget_resume_pct = 95;
  };
  TransferEngine f(o);
  LedgerEngine* e = f.e();
  ASSERT_EQ(budget_of(e)->limit_bytes, BUDGET);
  ASSERT_EQ(budget_of(e)->enabled, 1u);
  f.account(1);
  f.account(2);
  ASSERT_EQ(post(e, req("before", 1, 2, 5)).status, uint32_t(OK));
  TransferResult held_commit{}, held_roll{};
  // Both holds are made while memory is low, since a new hold is refused over the budget. The
  // amounts 11 and 13 differ, so the balance later shows which of the two was committed.
  TransferRequest commit_later = req("hold-commit", 1, 2, 11), roll_later = req("hold-roll", 1, 2, 13);
  ASSERT_EQ(engine_reserve(e, &commit_later, &held_commit), OK);
  ASSERT_EQ(engine_reserve(e, &roll_later, &held_roll), OK);
  uint64_t projected = engine_mem_budget_project(e);
  // The projection is added to the hooked figure when the budget is judged. Were it close to the
  // budget, admission could be closed at a hooked 0 and the steps below would prove nothing.
  ASSERT_LT(projected, BUDGET / 2) << "the test's engine must leave the hooked figure in charge";
  EXPECT_GT(projected, 0u) << "a checkpoint builds a mirror engine";
  EXPECT_EQ(projected, ledger_mem_checkpoint_bytes(&e->config, engine_partition_live_total(e), 1)) << "a cold mirror";

  set_anon(e, BUDGET);
  // Frame count and lane 0's tail are noted just before the refusals, so a frame written for one
  // of them would show in the comparison below.
  uint64_t frames = f.frames();
  uint64_t tail = wal_lane_assigned_seq(e->wal, 0);
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(post(e, req("new-" + std::to_string(i), 1, 2, 7)).status, uint32_t(ERR_CAPACITY)) << i;
  TransferRequest new_hold = req("new-hold", 1, 2, 3);
  TransferResult refused{};
  EXPECT_EQ(engine_reserve(e, &new_hold, &refused), ERR_CAPACITY);
  EXPECT_EQ(f.frames(), frames) << "a refused transfer writes nothing";
  EXPECT_EQ(wal_lane_assigned_seq(e->wal, 0), tail);
  // Three refused posts and one refused hold make 4; the retry and the settling of the holds
  // further down do not add to it.
  EXPECT_EQ(e->write.admission.memory_rejected_total.load(), 4u);
  std::vector<EngineLog::Line> blocked = log.named("memory_budget_admission_blocked");
  ASSERT_EQ(blocked.size(), 1u) << "once per episode";
  EXPECT_EQ(blocked[0].level, int(LOG_LEVEL_ERROR));
  EXPECT_NE(blocked[0].message.find("[admit] MEMORY BUDGET REACHED: the process holds 4096 MiB of anonymous memory, "
                                    "and the next checkpoint is projected to add " +
                                    mib_text(projected) + " MiB, against a budget of 4096 MiB."),
            std::string::npos)
      << blocked[0].message;
  EXPECT_NE(blocked[0].message.find("Admission reopens below 95% of the budget."), std::string::npos);

  // What the engine already knows goes on.
  EXPECT_EQ(post(e, req("before", 1, 2, 5)).status, uint32_t(OK_DUPLICATE)) << "a known transfer is answered";
  TransferResult answer{};
  EXPECT_EQ(engine_commit(e, &answer, held_commit.identity), OK);
  EXPECT_EQ(engine_rollback(e, &answer, held_roll.identity), OK);
  // The first transfer's 5 and the committed 11 make 16. The rolled-back 13, the refused posts and
  // the repeated 5 leave no trace in the balance.
  EXPECT_EQ(f.net(2), 5 + 11) << "reads go on";

  EngineMetrics m{};
  engine_get_metrics(e, &m);
  EXPECT_EQ(m.memory_budget_bytes, BUDGET);
  // The used figure is the process's memory alone; the projection is reported in a field of its
  // own.
  EXPECT_EQ(m.memory_budget_used_bytes, BUDGET);
  EXPECT_EQ(m.memory_budget_peak_bytes, BUDGET);
  EXPECT_EQ(m.memory_budget_blocked, 1u);
  EXPECT_EQ(m.memory_budget_rejected, 4u);
  EXPECT_EQ(m.memory_budget_episodes, 1u);
  EXPECT_EQ(m.memory_budget_read_errors, 0u);
  // Compared with what the last poll stored, not with the local projected, which was worked out at
  // an earlier moment.
  EXPECT_EQ(m.memory_budget_projected_bytes, budget_of(e)->last_extra_bytes.load());

  // Below the budget but not below 95 % of it (with the projection counted): still closed.
  uint64_t resume = budget_of(e)->resume_bytes;
  // The division comes first and drops the remainder: 4294967296 / 100 is 42949672, times 95 is
  // 4080218840 bytes. Multiplying first would give a slightly different level.
  ASSERT_EQ(resume, 95 * (BUDGET / 100));
  // Memory plus projection now equals the resume level exactly, and equal is not below, so
  // admission stays closed. One byte less, in the next step, reopens it.
  set_anon(e, resume - budget_of(e)->last_extra_bytes.load());
  EXPECT_EQ(post(e, req("still-high", 1, 2, 7)).status, uint32_t(ERR_CAPACITY));
  set_anon(e, resume - budget_of(e)->last_extra_bytes.load() - 1);
  EXPECT_EQ(post(e, req("after", 1, 2, 7)).status, uint32_t(OK));
  EXPECT_EQ(post(e, req("after-2", 1, 2, 7)).status, uint32_t(OK));
  EXPECT_EQ(log.named("memory_budget_admission_resumed").size(), 1u);
  EXPECT_EQ(log.named("memory_budget_admission_blocked").size(), 1u);
  // The two admitted transfers of 7 add 14 to the earlier 16, which makes 30.
  EXPECT_EQ(f.net(2), 5 + 11 + 14);
  engine_get_metrics(e, &m);
  EXPECT_EQ(m.memory_budget_blocked, 0u);
  // The refusal at the resume level is the fifth, yet the episode count stays 1, because admission
  // had not reopened in between.
  EXPECT_EQ(m.memory_budget_rejected, 5u);
  EXPECT_EQ(m.memory_budget_episodes, 1u);
}

// The checkpoint the budget projects: the warm mirror's artifacts when one is kept (or its audit image, if larger),
// else a cold build, whose mirror is counted at what the last one was seen to take when the model says less.
TEST(EngineMemBudget, TheProjectionFollowsTheMirrorTheNextCheckpointUses) {
  // No checkpoint is run here: the test writes the configuration and the gauges the projection
  // reads, then compares its answer with the planning functions.
  TransferEngine f;
  LedgerEngine* e = f.e();
  f.account(1);
  f.account(2);
  ASSERT_EQ(post(e, req("one", 1, 2, 5)).status, uint32_t(OK));
  const NodeConfig* c = &e->config;
  uint64_t live = engine_partition_live_total(e);
  ASSERT_GT(live, 0u);
  uint64_t cold = ledger_mem_checkpoint_bytes(c, live, 1);
  uint64_t warm = ledger_mem_checkpoint_bytes(c, live, 0);
  uint64_t audit = ledger_mem_audit_bytes(c, live);
  // The mirror's own share of a cold checkpoint, isolated as the difference between cold and warm
  // at zero live identities. A measured figure replaces just this share.
  uint64_t modelled = ledger_mem_checkpoint_bytes(c, 0, 1) - ledger_mem_checkpoint_bytes(c, 0, 0);
  ASSERT_GT(modelled, 0u);
  // In the row measured above the model, the modelled share is taken out of the cold figure and
  // the measured one put in, so the wanted value comes to cold plus 64 MiB.
  struct Case {
    const char* name;
    uint32_t warm_configured, warm_audit;
    uint64_t warm_kept, measured, want;
  } cases[] = {
      {"cold", 0, 0, 0, 0, cold},
      {"warm configured, none kept", 1, 0, 0, 0, cold},
      {"warm kept but not configured", 0, 0, 1, 0, cold},
      {"warm kept", 1, 0, 1, 0, warm},
      {"warm kept with its audit", 1, 1, 1, 0, std::max(warm, audit)},
      {"measured below the model", 0, 0, 0, modelled - 1, cold},
      {"measured above the model", 0, 0, 0, modelled + 64 * MIB, cold - modelled + modelled + 64 * MIB},
      {"measured ignored by a warm mirror", 1, 0, 1, modelled + 64 * MIB, warm},
  };
  // Each round sets all four inputs, so no row inherits a value from the one before.
  for (const Case& k : cases) {
    e->config.checkpoint_warm_mirror = k.warm_configured;
    e->config.checkpoint_warm_audit = k.warm_audit;
    e->ckpt_gauges.warm_mirror_kept.store(k.warm_kept);
    e->ckpt_gauges.mirror_build_growth_bytes.store(k.measured);
    EXPECT_EQ(engine_mem_budget_project(e), k.want) << k.name;
  }
  e->ckpt_gauges.warm_mirror_kept.store(0);
}

// How the open arrives at its budget, and the lines it logs for it.
TEST(EngineMemBudget, TheOpenResolvesTheBudgetAndLogsIt) {
  // The expected values are built from what the resolver returns on this machine, once with no
  // configured limit and once with 1024 MiB, so the table holds on machines of different sizes.
  MemLimit machine{};
  ledger_mem_limit_resolve(&machine, 0);
  ASSERT_NE(machine.bytes, 0u) << "physical RAM is always known";
  MemLimit configured{};
  ledger_mem_limit_resolve(&configured, 1024 * MIB);
  // The percentages divide first here too: if the configured limit resolves to 1073741824 bytes,
  // 90 percent is 90 * 10737418 = 966367620 bytes, printed as 921 MiB.
  struct Case {
    const char* name;
    uint64_t budget_bytes, limit_bytes;
    uint32_t pct;
    uint64_t want;
    std::string origin;  // in the summary line
    bool from_limit;     // the implied budget's line
  } cases[] = {
      {"nothing set", 0, 0, 0, 0, "", false},
      {"bytes", 256 * MIB, 0, 0, 256 * MIB, "budget 256 MiB (memory_budget_bytes)", false},
      {"bytes win over a percent", 256 * MIB, 0, 50, 256 * MIB, "budget 256 MiB (memory_budget_bytes)", false},
      {"percent of the machine", 0, 0, 50, 50 * (machine.bytes / 100),
       "(memory_budget_pct=50 of " + mib_text(machine.bytes) + " MiB from ", false},
      {"memory_limit_bytes alone", 0, 1024 * MIB, 0, 90 * (configured.bytes / 100),
       "(implied by memory_limit_bytes=90 of " + mib_text(configured.bytes) + " MiB from ", true},
  };
  for (const Case& k : cases) {
    HookedMemory memory(0);
    EngineLog log;
    waltest::TempDir dir;
    NodeConfig c = opentest::test_config(dir.path);
    c.memory_budget_bytes = k.budget_bytes;
    c.memory_budget_pct = k.pct;
    c.memory_limit_bytes = k.limit_bytes;
    std::string err;
    opentest::EnginePtr e = opentest::open_engine(c, &err);
    ASSERT_EQ(err, "") << k.name;
    MemBudget* b = budget_of(e.get());
    EXPECT_EQ(b->limit_bytes, k.want) << k.name;
    EXPECT_EQ(b->enabled, k.want != 0 ? 1u : 0u) << k.name;
    std::vector<std::string> summary = log.text("[memory] budget ");
    std::vector<std::string> from_limit = log.text("and no memory budget: new transfers are refused at");
    if (k.want == 0) {
      EXPECT_TRUE(summary.empty()) << k.name;
      // Asked before the poll count is read, so the count of 0 shows that the question itself
      // takes no sample when there is no budget.
      EXPECT_EQ(ledger_mem_budget_over(b), 0) << k.name;
      EXPECT_EQ(b->polls.load(), 0u) << "no budget never samples: " << k.name;
      continue;
    }
    ASSERT_EQ(summary.size(), 1u) << k.name;
    EXPECT_NE(summary[0].find(k.origin), std::string::npos) << k.name << ": " << summary[0];
    // The footprint is 0 MiB because HookedMemory starts at 0. The test sets no resume percentage,
    // so the 95 is the one in force by default.
    EXPECT_NE(summary[0].find("admission reopens below 95% (" + mib_text(b->resume_bytes) +
                              " MiB); anonymous footprint now 0 MiB + next checkpoint projected " +
                              mib_text(b->last_extra_bytes.load()) + " MiB; memory plan steady need "),
              std::string::npos)
        << k.name << ": " << summary[0];
    EXPECT_EQ(b->polls.load(), 1u) << "one forced sample at open: " << k.name;
    ASSERT_EQ(from_limit.size(), k.from_limit ? 1u : 0u) << k.name;
    if (k.from_limit) {
      EXPECT_NE(from_limit[0].find("[memory] memory_limit_bytes=1024 MiB and no memory budget: new transfers are "
                                   "refused at 90% of the machine's limit (" +
                                   mib_text(configured.bytes) + " MiB, "),
                std::string::npos)
          << from_limit[0];
    }
    EXPECT_TRUE(log.named("memory_budget_closed_at_boot").empty()) << k.name;
  }
}

// A budget the idle footprint plus one checkpoint already fill: said once at open, and nothing new gets in.
TEST(EngineMemBudget, ABudgetBelowTheFootprintAtOpenIsClosedFromTheStart) {
  constexpr uint64_t BUDGET = 64 * MIB;
  // The memory is set before the engine exists, because the open takes its sample while it runs.
  // Footprint and budget are equal, so any projection at all puts the sum above the budget.
  HookedMemory memory(BUDGET);
  EngineLog log;
  EngineOptions o;
  o.tweak = [](NodeConfig* c) { c->memory_budget_bytes = BUDGET; };
  TransferEngine f(o);
  LedgerEngine* e = f.e();
  std::vector<EngineLog::Line> closed = log.named("memory_budget_closed_at_boot");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].level, int(LOG_LEVEL_WARN));
  EXPECT_NE(closed[0].message.find("[memory] the budget (64 MiB) is below the footprint now (64 MiB) plus one "
                                   "checkpoint (" +
                                   mib_text(budget_of(e)->last_extra_bytes.load()) +
                                   " MiB projected): admission is closed from the start"),
            std::string::npos)
      << closed[0].message;
  // The open itself closed admission; no transfer has asked for it yet.
  EXPECT_EQ(budget_of(e)->closed.load(), 1u);
  f.account(1);
  f.account(2);
  // Noted after both accounts exist, so their creation is not mistaken for something the refused
  // transfer wrote. The accounts are there so that the budget, and not a missing account, is the
  // cause of the refusal.
  uint64_t frames = f.frames();
  EXPECT_EQ(post(e, req("first", 1, 2, 5)).status, uint32_t(ERR_CAPACITY));
  EXPECT_EQ(f.frames(), frames);
  // This line comes with the first refusal and is separate from the warning logged at open.
  EXPECT_EQ(log.named("memory_budget_admission_blocked").size(), 1u);
}

}  // namespace
