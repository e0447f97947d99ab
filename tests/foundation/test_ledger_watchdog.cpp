// Hang watchdog: start and stop rules, slot claims (33rd refused, the thread key freeing the slot of an
// exited thread), alerts of a stalled thread with the 60 s repeat limit and no alert for a ticking one.
// Stall recorder: step names, the 20 ms boundary, the 10 s report period and deferred reports.
// Clocks are the module's test seam; the monitor runs for real with a 50 ms check, every wait is bounded.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ledger_log.h"
#include "foundation/ledger_watchdog.h"
#include "log_test_support.h"

namespace {

constexpr uint64_t T0_MONO_MS = 5000000;
constexpr uint64_t T0_WALL_MS = 1700000000000ULL;
constexpr uint64_t MS = 1000000;  // ns

std::atomic<uint64_t> g_mono_ms{T0_MONO_MS};
std::atomic<uint64_t> g_wall_ms{T0_WALL_MS};
uint64_t fake_mono_ms(void) { return g_mono_ms.load(); }
uint64_t fake_wall_ms(void) { return g_wall_ms.load(); }

struct Line {
  std::string event;
  std::string message;
  uint64_t alerts_total_then;
};
std::mutex g_lines_mutex;
std::vector<Line> g_lines;

void capture_line(int level, const char* component, const char* event, const char* message) {
  std::lock_guard<std::mutex> lock(g_lines_mutex);
  g_lines.push_back({event, message, ledger_watchdog_alerts_total()});
}

std::vector<Line> lines() {
  std::lock_guard<std::mutex> lock(g_lines_mutex);
  return g_lines;
}

// Polls every 2 ms until the condition holds or 10 s pass.
bool wait_until(const std::function<bool()>& condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A thread that registers with the watchdog and stays alive until destroyed.
class ParkedThread {
 public:
  explicit ParkedThread(const char* name) {
    thread_ = std::thread([this, name] {
      slot_ = ledger_watchdog_register(name);
      registered_.release();
      leave_.acquire();
    });
    registered_.acquire();
  }
  ~ParkedThread() {
    leave_.release();
    thread_.join();
  }
  int slot() const { return slot_; }

 private:
  std::thread thread_;
  int slot_ = -2;
  std::binary_semaphore registered_{0};
  std::binary_semaphore leave_{0};
};

// The calling thread's registration, released when the test ends however it ends.
struct Registration {
  explicit Registration(const char* name) : slot(ledger_watchdog_register(name)) {}
  ~Registration() { ledger_watchdog_unregister(slot); }
  int slot;
};

class Watchdog : public ::testing::Test {
 protected:
  void SetUp() override {
    restore_log_defaults();
    ledger_log_throttle_set_window_ns(0);
    {
      std::lock_guard<std::mutex> lock(g_lines_mutex);
      g_lines.clear();
    }
    ledger_log_set_capture(capture_line);
    g_mono_ms = T0_MONO_MS;
    g_wall_ms = T0_WALL_MS;
    ledger_watchdog_test_set_clocks(fake_mono_ms, fake_wall_ms);
    ledger_stall_test_reset();
    ASSERT_EQ(ledger_watchdog_slots_in_use(), 0u);
  }
  void TearDown() override {
    ledger_watchdog_stop();
    ledger_watchdog_test_set_clocks(nullptr, nullptr);
    ledger_stall_test_reset();
    restore_log_defaults();
  }
};

TEST_F(Watchdog, StartAppliesDefaultsAndTheTwoCheckMinimumAndRunsOnce) {
  FILE* out = tmpfile();
  ASSERT_NE(out, nullptr);
  ledger_log_set_output(out);
  struct Case {
    uint64_t check_ms;
    uint64_t threshold_ms;
    const char* message;
  } cases[] = {
      {500, 800, "[watchdog] monitor started (check=500ms threshold=1000ms)"},
      {0, 0, "[watchdog] monitor started (check=1000ms threshold=10000ms)"},
      {50, 0, "[watchdog] monitor started (check=50ms threshold=10000ms)"},
      {200, 400, "[watchdog] monitor started (check=200ms threshold=400ms)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ledger_watchdog_running(), 0);
    ASSERT_EQ(ledger_watchdog_start(c.check_ms, c.threshold_ms), 0);
    EXPECT_EQ(ledger_watchdog_running(), 1);
    EXPECT_EQ(ledger_watchdog_start(c.check_ms, c.threshold_ms), -1) << "already running";
    EXPECT_EQ(ledger_watchdog_stop(), 1);  // wakes the monitor at once, even with a 1 s check
    EXPECT_EQ(ledger_watchdog_running(), 0);
    EXPECT_EQ(ledger_watchdog_stop(), 0);
  }
  ledger_log_set_output(nullptr);
  rewind(out);
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, out)) > 0) text.append(buf, n);
  fclose(out);
  size_t at = 0;
  for (const Case& c : cases) {
    at = text.find(std::string("INFO [watchdog] started: ") + c.message + "\n", at);
    EXPECT_NE(at, std::string::npos) << c.message << "\n" << text;
  }
}

TEST_F(Watchdog, TheMonitorThreadIsNamed) {
  auto monitor_named = [] {
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      if (std::getline(comm, name) && name == "odb-watchdog") return true;
    }
    return false;
  };
  EXPECT_FALSE(monitor_named());
  ASSERT_EQ(ledger_watchdog_start(1000, 0), 0);
  EXPECT_TRUE(wait_until(monitor_named));
  ASSERT_EQ(ledger_watchdog_stop(), 1);
  // A joined thread's entry under /proc/self/task can outlive the join by a moment: it must go, not be gone.
  EXPECT_TRUE(wait_until([&] { return !monitor_named(); })) << "stop joined the monitor";
}

TEST_F(Watchdog, AStalledThreadAlertsOnceThenAtMostOncePer60Seconds) {
  const uint64_t base = ledger_watchdog_alerts_total();  // the total is process-wide
  ASSERT_EQ(ledger_watchdog_start(50, 100), 0);
  Registration stalled("stalled-worker");
  ASSERT_GE(stalled.slot, 0);
  g_mono_ms = T0_MONO_MS + 100;  // exactly the threshold

  ASSERT_TRUE(wait_until([&] { return ledger_watchdog_alerts_total() >= base + 4; }));
  std::vector<Line> seen = lines();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].event, "thread_hang_suspected");
  EXPECT_EQ(seen[0].message, "[watchdog] thread 'stalled-worker' has not ticked for 100 ms (threshold 100 ms; 0 more "
                             "alert(s) for it since the last report)");
  EXPECT_EQ(seen[0].alerts_total_then, base + 1);

  g_mono_ms = T0_MONO_MS + 100 + 59999;
  uint64_t total = ledger_watchdog_alerts_total();
  ASSERT_TRUE(wait_until([&] { return ledger_watchdog_alerts_total() >= total + 3; }));
  EXPECT_EQ(lines().size(), 1u) << "still inside the 60 s after the first line";

  g_mono_ms = T0_MONO_MS + 100 + 60000;
  ASSERT_TRUE(wait_until([] { return lines().size() >= 2; }));
  seen = lines();
  // Every check counted: the first line's alert, the suppressed ones, and this line's own alert.
  uint64_t suppressed = seen[1].alerts_total_then - base - 2;
  EXPECT_GE(suppressed, 6u);
  EXPECT_EQ(seen[1].message, "[watchdog] thread 'stalled-worker' has not ticked for 60100 ms (threshold 100 ms; " +
                                 std::to_string(suppressed) + " more alert(s) for it since the last report)");
}

TEST_F(Watchdog, AThreadThatKeepsTickingNeverAlerts) {
  const uint64_t base = ledger_watchdog_alerts_total();
  ASSERT_EQ(ledger_watchdog_start(50, 100), 0);
  Registration ticking("ticking-worker");
  ASSERT_GE(ticking.slot, 0);
  ParkedThread stalled("parked-worker");  // registered at the same instant, never ticks
  ASSERT_GE(stalled.slot(), 0);

  g_mono_ms = T0_MONO_MS + 99;  // both just under the threshold
  ledger_watchdog_tick(ticking.slot);
  g_mono_ms = T0_MONO_MS + 100;  // the parked one reaches it; the ticking one is 1 ms old

  ASSERT_TRUE(wait_until([&] { return ledger_watchdog_alerts_total() >= base + 3; }));
  std::vector<Line> seen = lines();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].message.find("'parked-worker'"), std::string::npos) << seen[0].message;
}

TEST_F(Watchdog, AnExitedThreadGivesItsSlotBack) {
  std::thread worker([] {
    ASSERT_GE(ledger_watchdog_register("first-name"), 0);
    // Registering again moves the thread to a new slot and frees the old one.
    ASSERT_GE(ledger_watchdog_register("second-name"), 0);
    EXPECT_EQ(ledger_watchdog_slots_in_use(), 1u);
  });
  worker.join();
  EXPECT_EQ(ledger_watchdog_slots_in_use(), 0u) << "the thread key's destructor released it";

  // A thread that unregisters itself leaves nothing for the destructor to do.
  std::thread tidy([] { ledger_watchdog_unregister(ledger_watchdog_register("tidy")); });
  tidy.join();
  EXPECT_EQ(ledger_watchdog_slots_in_use(), 0u);
}

TEST_F(Watchdog, ASlotFreedByAnotherThreadIsNotFreedAgainWhenItsOldOwnerExits) {
  auto owner = std::make_unique<ParkedThread>("owner");
  int slot = owner->slot();
  ASSERT_GE(slot, 0);
  ledger_watchdog_unregister(slot);  // another thread gives the owner's slot back
  EXPECT_EQ(ledger_watchdog_slots_in_use(), 0u);
  // The free slot goes to a new registrant (the first free one, so the same number).
  Registration newcomer("newcomer");
  ASSERT_EQ(newcomer.slot, slot);
  owner.reset();  // the old owner exits: its thread key must leave the newcomer's slot alone
  EXPECT_EQ(ledger_watchdog_slots_in_use(), 1u) << "the newcomer's slot was released by the old owner's exit";
  // And a re-registration of the old owner's thread would not free it either.
  std::thread again([slot] {
    int mine = ledger_watchdog_register("again");
    ASSERT_GE(mine, 0);
    EXPECT_NE(mine, slot);
  });
  again.join();
  EXPECT_EQ(ledger_watchdog_slots_in_use(), 1u);
}

TEST_F(Watchdog, The33rdRegistrationIsRefused) {
  {
    std::vector<std::unique_ptr<ParkedThread>> parked;
    std::vector<bool> taken(LEDGER_WATCHDOG_SLOTS, false);
    for (uint32_t i = 0; i < LEDGER_WATCHDOG_SLOTS; i++) {
      parked.push_back(std::make_unique<ParkedThread>("parked"));
      int slot = parked.back()->slot();
      ASSERT_GE(slot, 0) << i;
      ASSERT_LT(slot, int(LEDGER_WATCHDOG_SLOTS));
      ASSERT_FALSE(taken[slot]) << "slot " << slot << " handed out twice";
      taken[slot] = true;
    }
    EXPECT_EQ(ledger_watchdog_slots_in_use(), 32u);
    EXPECT_EQ(ledger_watchdog_register("one-too-many"), -1);

    parked[7].reset();  // that thread exits: its slot is free again
    Registration late_comer("late-comer");
    EXPECT_GE(late_comer.slot, 0);
  }
  EXPECT_EQ(ledger_watchdog_slots_in_use(), 0u);
}

TEST_F(Watchdog, BadNamesAndSlotsAreIgnored) {
  EXPECT_EQ(ledger_watchdog_register(nullptr), -1);
  EXPECT_EQ(ledger_watchdog_register(""), -1);
  {
    Registration real("real");
    ASSERT_GE(real.slot, 0);
    for (int bad : {-1, 32, 1000}) {
      ledger_watchdog_tick(bad);
      ledger_watchdog_unregister(bad);
    }
    EXPECT_EQ(ledger_watchdog_slots_in_use(), 1u);
  }
  EXPECT_EQ(ledger_watchdog_slots_in_use(), 0u);
}

TEST(StallNames, EveryStepHasItsNameAndOthersAreUnknown) {
  const char* expected[] = {"dedup_batch_begin", "batch_staging",       "dedup_batch_end", "wal_wait",
                            "batch_apply",       "run_resident_load",   "wal_roll_lock",   "wal_reclaim_lock",
                            "mirror_init",       "mirror_teardown",     "partition_grow_lock", "run_free",
                            "wal_reclaim_unlink", "wal_reclaim_dir_fsync", "wal_pwrite"};
  static_assert(std::size(expected) == LEDGER_STALL_STEPS);
  for (uint32_t i = 0; i < LEDGER_STALL_STEPS; i++) EXPECT_STREQ(ledger_stall_name(i), expected[i]);
  EXPECT_STREQ(ledger_stall_name(STALL_WAL_PWRITE), "wal_pwrite");
  EXPECT_STREQ(ledger_stall_name(15), "unknown");
  EXPECT_STREQ(ledger_stall_name(UINT32_MAX), "unknown");
}

using Stall = Watchdog;

TEST_F(Stall, TwentyMillisecondsIsNotSlowAndOneNanosecondMoreIs) {
  ledger_stall_note(STALL_WAL_WAIT, 5 * MS);
  g_wall_ms = T0_WALL_MS + 1;
  ledger_stall_note(STALL_WAL_WAIT, 20 * MS);
  g_wall_ms = T0_WALL_MS + 2;
  ledger_stall_note(STALL_WAL_WAIT, 3 * MS);  // not a new maximum: its time is not taken
  StallRecord records[LEDGER_STALL_STEPS];
  ledger_stall_snapshot(records);
  EXPECT_EQ(records[STALL_WAL_WAIT].max_ns, 20 * MS);
  EXPECT_EQ(records[STALL_WAL_WAIT].max_at_ms, T0_WALL_MS + 1);
  EXPECT_EQ(records[STALL_WAL_WAIT].slow_count, 0u);
  EXPECT_TRUE(lines().empty());

  ledger_stall_note(STALL_WAL_WAIT, 20 * MS + 1);
  ledger_stall_snapshot(records);
  EXPECT_EQ(records[STALL_WAL_WAIT].slow_count, 1u);
  EXPECT_EQ(records[STALL_WAL_WAIT].max_ns, 20 * MS + 1);
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0].event, "stall_step_slow");
  EXPECT_EQ(lines()[0].message, "[stall] wal_wait took 20.0 ms (max 20.0 ms; 0 more over 20 ms since the last report)");

  ledger_stall_note(LEDGER_STALL_STEPS, 500 * MS);  // no such step: ignored
  StallRecord after[LEDGER_STALL_STEPS];
  ledger_stall_snapshot(after);
  for (uint32_t i = 0; i < LEDGER_STALL_STEPS; i++) EXPECT_EQ(after[i].slow_count, i == STALL_WAL_WAIT ? 1u : 0u);
  EXPECT_EQ(lines().size(), 1u);
}

TEST_F(Stall, ReportsComeAtMostOncePer10SecondsPerStepAndCountWhatTheySkipped) {
  ledger_stall_note(STALL_BATCH_APPLY, 25 * MS);
  g_wall_ms = T0_WALL_MS + 1000;
  ledger_stall_note(STALL_BATCH_APPLY, 30 * MS);     // counted only
  ledger_stall_note(STALL_WAL_ROLL_LOCK, 45 * MS);   // another step has its own period
  g_wall_ms = T0_WALL_MS + 9999;
  ledger_stall_note(STALL_BATCH_APPLY, 10 * MS);     // not slow: neither logged nor counted
  g_wall_ms = T0_WALL_MS + 10000;
  ledger_stall_note(STALL_BATCH_APPLY, 21500000);

  std::vector<Line> seen = lines();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].message, "[stall] batch_apply took 25.0 ms (max 25.0 ms; 0 more over 20 ms since the last report)");
  EXPECT_EQ(seen[1].message, "[stall] wal_roll_lock took 45.0 ms (max 45.0 ms; 0 more over 20 ms since the last report)");
  EXPECT_EQ(seen[2].message, "[stall] batch_apply took 21.5 ms (max 30.0 ms; 1 more over 20 ms since the last report)");
  StallRecord records[LEDGER_STALL_STEPS];
  ledger_stall_snapshot(records);
  EXPECT_EQ(records[STALL_BATCH_APPLY].slow_count, 3u);
  EXPECT_EQ(records[STALL_BATCH_APPLY].max_ns, 30 * MS);
  EXPECT_EQ(records[STALL_BATCH_APPLY].max_at_ms, T0_WALL_MS + 1000);

  ledger_stall_test_reset();
  ledger_stall_snapshot(records);
  for (const StallRecord& record : records) {
    EXPECT_EQ(record.max_ns, 0u);
    EXPECT_EQ(record.max_at_ms, 0u);
    EXPECT_EQ(record.slow_count, 0u);
  }
  ledger_stall_note(STALL_BATCH_APPLY, 22 * MS);  // the period was reset too
  EXPECT_EQ(lines().size(), 4u);
}

TEST_F(Stall, ConcurrentSlowNotesLogOncePerPeriod) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([] {
      for (int i = 0; i < 500; i++) ledger_stall_note(STALL_RUN_FREE, 21 * MS + uint64_t(i));
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(lines().size(), 1u);
  StallRecord records[LEDGER_STALL_STEPS];
  ledger_stall_snapshot(records);
  EXPECT_EQ(records[STALL_RUN_FREE].slow_count, 2000u);
  EXPECT_EQ(records[STALL_RUN_FREE].max_ns, 21 * MS + 499);

  g_wall_ms = T0_WALL_MS + 10000;
  ledger_stall_note(STALL_RUN_FREE, 21 * MS);
  ASSERT_EQ(lines().size(), 2u);
  // Notes counted while the first report was being made may go into it: together the two name every other note.
  auto more = [](const std::string& message) {
    size_t at = message.find("; ");
    return at == std::string::npos ? ~0ULL : std::stoull(message.substr(at + 2));
  };
  EXPECT_EQ(more(lines()[0].message) + more(lines()[1].message), 1999u)
      << lines()[0].message << "\n" << lines()[1].message;
}

TEST_F(Stall, ADeferredNoteIsLoggedByTheFlush) {
  ledger_stall_note_deferred(STALL_WAL_PWRITE, 40 * MS);
  ledger_stall_note_deferred(STALL_WAL_PWRITE, 50 * MS);  // a report is already pending: counted
  ledger_stall_note_deferred(STALL_WAL_PWRITE, 1 * MS);   // not slow
  EXPECT_TRUE(lines().empty()) << "nothing is logged inside the critical section";
  StallRecord records[LEDGER_STALL_STEPS];
  ledger_stall_snapshot(records);
  EXPECT_EQ(records[STALL_WAL_PWRITE].slow_count, 2u);

  // Another thread's flush does not carry this thread's report.
  std::thread other([] { ledger_stall_flush(); });
  other.join();
  EXPECT_TRUE(lines().empty());

  ledger_stall_flush();
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0].message, "[stall] wal_pwrite took 40.0 ms (max 50.0 ms; 1 more over 20 ms since the last report)");
  ledger_stall_flush();  // nothing pending any more
  EXPECT_EQ(lines().size(), 1u);

  // Non-deferred notes of this thread log at once again.
  ledger_stall_note(STALL_WAL_RECLAIM_UNLINK, 33 * MS);
  EXPECT_EQ(lines().size(), 2u);
}

TEST_F(Stall, AFlushInsideTheReportPeriodOnlyCounts) {
  ledger_stall_note(STALL_WAL_RECLAIM_DIR_FSYNC, 30 * MS);  // reported now
  g_wall_ms = T0_WALL_MS + 1000;
  ledger_stall_note_deferred(STALL_WAL_RECLAIM_DIR_FSYNC, 35 * MS);
  ledger_stall_flush();
  EXPECT_EQ(lines().size(), 1u);
  g_wall_ms = T0_WALL_MS + 10000;
  ledger_stall_note_deferred(STALL_WAL_RECLAIM_DIR_FSYNC, 36 * MS);
  ledger_stall_flush();
  ASSERT_EQ(lines().size(), 2u);
  EXPECT_EQ(lines()[1].message,
            "[stall] wal_reclaim_dir_fsync took 36.0 ms (max 36.0 ms; 1 more over 20 ms since the last report)");
}

}  // namespace
