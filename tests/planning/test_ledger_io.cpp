// The process-wide I/O service on a hooked clock: the bulk budgets' schedule (idle credit, bursts, the 2 s cap per
// call), the sleep's early ends (hold, interrupt, lifted budget), exemptions and their unbalanced end; the deferred
// page-cache drops (the eight-entry list, the live inode, the pinned newest checkpoint, install-origin entries and
// the install flush that never waits, 64 MiB chunks); descriptor exhaustion and the name tables.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ledger_log.h"
#include "planning/ledger_io_stats.h"
#include "support/test_temp_dir.h"

namespace {

constexpr uint64_t MIB = 1ULL << 20;
constexpr uint64_t MS = 1000000ULL;
constexpr uint64_t SEC = 1000000000ULL;

// A clock that moves only when the pacer sleeps; on_slice runs before slice number `act_at` (1-based) is slept.
struct FakeClock {
  // Starting at 1000 s leaves a long idle stretch before the first call and makes any recorded
  // time nonzero.
  std::atomic<uint64_t> now{1000 * SEC};
  std::atomic<uint64_t> slept{0};
  std::atomic<uint32_t> slices{0};
  std::atomic<uint64_t> longest_slice{0};
  // The default 0 matches no slice, because fake_sleep counts from 1.
  uint32_t act_at = 0;
  void (*on_slice)() = nullptr;
  // When the action started, taken before its slice is slept, so now minus this is what was still
  // slept after the action began.
  uint64_t acted_at_ns = 0;
};

uint64_t fake_now(void* ctx) { return static_cast<FakeClock*>(ctx)->now.load(); }

// Runs on the thread that waits, so a sleep costs no real time and the totals are exact. The
// action fires before the clock advances, and the slice it fires in is still slept in full. The
// longest slice is kept by a separate load and store, which suits the one pacing thread these
// tests use.
void fake_sleep(void* ctx, uint64_t ns) {
  auto* c = static_cast<FakeClock*>(ctx);
  uint32_t n = c->slices.fetch_add(1) + 1;
  if (c->on_slice != nullptr && n == c->act_at) {
    c->acted_at_ns = c->now.load();
    c->on_slice();
  }
  if (ns > c->longest_slice.load()) c->longest_slice.store(ns);
  c->now.fetch_add(ns);
  c->slept.fetch_add(ns);
}

// Which budget a case paces.
struct BudgetSide {
  const char* name;
  void (*set)(uint64_t);
  void (*wait)(uint64_t);
  uint64_t (*slept)(void);
  // The opposite budget's sleep counter, read to show that pacing one side charges nothing to the
  // other.
  uint64_t (*other_slept)(void);
};
// The order matters: act_lift_budget takes index 0 as the write budget and any other as the read
// budget.
const BudgetSide SIDES[] = {
    {"write", ledger_io_set_bulk_budget, ledger_io_bulk_budget_wait, ledger_io_budget_sleep_ns,
     ledger_io_read_budget_sleep_ns},
    {"read", ledger_io_set_bulk_read_budget, ledger_io_bulk_read_wait, ledger_io_read_budget_sleep_ns,
     ledger_io_budget_sleep_ns},
};

// Budgets and clock belong to the process, not to the fixture. TearDown lifts both budgets as it
// puts the clock back, since a budget left set would make later tests in this process sleep for
// real.
struct PacingFixture : ::testing::Test {
  FakeClock clock;
  void SetUp() override { ledger_io_pacing_test_set_clock(fake_now, fake_sleep, &clock); }
  void TearDown() override {
    ledger_io_set_bulk_budget(0);
    ledger_io_set_bulk_read_budget(0);
    ledger_io_pacing_test_set_clock(nullptr, nullptr, nullptr);
  }
  // Lets one test run many cases as if each were the first: the time goes back to 1000 s, the
  // totals go to zero and no action is armed.
  void restart() {
    clock.now = 1000 * SEC;
    clock.slept = 0;
    clock.slices = 0;
    clock.longest_slice = 0;
    clock.act_at = 0;
    clock.on_slice = nullptr;
    ledger_io_pacing_test_set_clock(fake_now, fake_sleep, &clock);  // a fresh, idle schedule
  }
};

// The credit is a number of bytes, so its worth in time depends on the bandwidth: 32 MiB is 2 s at
// 16 MiB/s but 0.5 s at 64 MiB/s. There 64 MiB costs 1 s and sleeps 0.5 s. One 200 MiB call at 16
// MiB/s costs 12.5 s, 10.5 s after the credit, and the cap cuts that to 2 s.
TEST_F(PacingFixture, ScheduleFollowsTheBandwidthWithCreditAndCap) {
  struct Case {
    const char* name;
    uint64_t bytes_per_sec;
    uint64_t call_bytes;
    uint32_t calls;
    int exempt;
    int hold;
    // The sum over all calls, which does not depend on how the bytes are split. In 1 MiB calls the
    // 64 MiB burst sleeps 62.5 ms in each of the last 32; in 4 MiB calls it sleeps 250 ms in each
    // of the last 8. Both make 2 s.
    uint64_t want_slept_ns;
  } cases[] = {
      // 32 MiB of credit after a long idle: a first 16 MiB sleeps nothing.
      {"idle credit absorbs 16 MiB", 16 * MIB, 16 * MIB, 1, 0, 0, 0},
      {"credit is exactly 32 MiB", 16 * MIB, MIB, 32, 0, 0, 0},
      // 4 s of cost less 2 s of credit.
      {"64 MiB burst", 16 * MIB, MIB, 64, 0, 0, 2 * SEC},
      {"64 MiB burst in 4 MiB calls", 16 * MIB, 4 * MIB, 16, 0, 0, 2 * SEC},
      {"one 200 MiB call sleeps at most 2 s", 16 * MIB, 200 * MIB, 1, 0, 0, 2 * SEC},
      {"credit scales with the bandwidth", 64 * MIB, MIB, 64, 0, 0, SEC / 2},
      {"no budget", 0, 200 * MIB, 3, 0, 0, 0},
      {"exempt thread", 16 * MIB, 200 * MIB, 3, 1, 0, 0},
      {"hold active", 16 * MIB, 200 * MIB, 3, 0, 1, 0},
  };
  for (const BudgetSide& side : SIDES) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(side.name) + ": " + c.name);
      restart();
      side.set(c.bytes_per_sec);
      // The service's counters run on for the life of the process, so each case compares
      // differences.
      uint64_t before = side.slept(), other_before = side.other_slept();
      if (c.exempt) ledger_io_budget_exempt_enter();
      if (c.hold) ledger_io_budget_hold_enter();
      for (uint32_t i = 0; i < c.calls; i++) side.wait(c.call_bytes);
      // Both scopes are closed inside the case, or the next one would inherit a hold or an
      // exemption and sleep nothing.
      if (c.hold) ledger_io_budget_hold_leave();
      if (c.exempt) ledger_io_budget_exempt_leave();
      side.set(0);
      EXPECT_EQ(clock.slept.load(), c.want_slept_ns);
      EXPECT_EQ(side.slept() - before, c.want_slept_ns);
      EXPECT_EQ(side.other_slept(), other_before);
      // Long sleeps are cut into slices of at most 50 ms, so a 2 s sleep takes at least 40 of
      // them. That is what lets a hold or an interrupt take effect soon.
      EXPECT_LE(clock.longest_slice.load(), 50 * MS);
    }
  }
}

// Writers sharing a budget queue on its one schedule: after the credit, each 1 MiB waits its own 62.5 ms.
TEST_F(PacingFixture, CallsAfterTheCreditEachWaitTheirCost) {
  // No time passes on the fake clock between calls, so the credit does not grow back: 32 calls
  // spend it exactly, and the fourth call after that brings the total to 250 ms.
  ledger_io_set_bulk_budget(16 * MIB);
  for (int i = 0; i < 32; i++) ledger_io_bulk_budget_wait(MIB);
  EXPECT_EQ(clock.slept.load(), 0u);
  for (int i = 1; i <= 4; i++) {
    ledger_io_bulk_budget_wait(MIB);
    EXPECT_EQ(clock.slept.load(), i * 62500000ULL);
  }
}

// The SIDES index under test, passed through a global because an on_slice action takes no
// arguments.
std::atomic<int> g_budget_to_zero_side{0};
// The hold outlives the action, so the test must leave it once the wait has returned.
void act_hold() { ledger_io_budget_hold_enter(); }
void act_interrupt() { ledger_io_budget_interrupt(); }
void act_lift_budget() {
  if (g_budget_to_zero_side.load() == 0) {
    ledger_io_set_bulk_budget(0);
  } else {
    ledger_io_set_bulk_read_budget(0);
  }
}

// A 200 MiB call would sleep 2 s; what happens during its third slice ends the sleep within that slice.
TEST_F(PacingFixture, HoldInterruptOrLiftedBudgetEndTheSleepWithinOneSlice) {
  struct Case {
    const char* name;
    void (*act)();
    int hold_taken;
  } cases[] = {{"hold", act_hold, 1}, {"interrupt", act_interrupt, 0}, {"budget lifted", act_lift_budget, 0}};
  for (int s = 0; s < 2; s++) {
    const BudgetSide& side = SIDES[s];
    g_budget_to_zero_side = s;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(side.name) + ": " + c.name);
      restart();
      side.set(16 * MIB);
      // Spending the credit exactly causes no slice, so slice 1 is the first one of the 200 MiB
      // call and act_at = 3 falls inside it.
      for (int i = 0; i < 32; i++) side.wait(MIB);  // spend the credit
      clock.act_at = 3;
      clock.on_slice = c.act;
      side.wait(200 * MIB);
      // Closes the hold that act_hold took from within the sleep; the other two actions leave
      // nothing open.
      if (c.hold_taken) ledger_io_budget_hold_leave();
      side.set(0);
      // The action runs at the start of slice 3, that slice is finished, and a fourth would mean
      // the wait had not noticed the change.
      EXPECT_EQ(clock.slices.load(), 3u);
      EXPECT_GT(clock.acted_at_ns, 0u);
      EXPECT_LE(clock.now.load() - clock.acted_at_ns, 50 * MS);
      EXPECT_LT(clock.slept.load(), 2 * SEC);
    }
  }
  // A hold left open here would switch pacing off for the tests that follow.
  EXPECT_EQ(ledger_io_budget_hold_depth(), 0u);
}

std::mutex g_events_mutex;
std::vector<std::string> g_events;
// Joins level, component, event and message with bars, so a test can compare a whole log record as
// one string.
void capture_event(int level, const char* component, const char* event, const char* message) {
  std::lock_guard<std::mutex> hold(g_events_mutex);
  g_events.push_back(std::to_string(level) + "|" + component + "|" + event + "|" + message);
}

// Set once this process has seen the unbalanced end logged, so repeated runs expect no second line.
bool g_unbalanced_logged_before = false;

// The lowest level the log emits now, so a test that changes it can put it back for the tests after it.
int current_log_level() {
  for (int level = int(LOG_LEVEL_TRACE); level < int(LOG_LEVEL_OFF); level++)
    if (ledger_log_should_emit(level)) return level;
  return LOG_LEVEL_OFF;
}

TEST_F(PacingFixture, ExemptionNestsAndAnUnbalancedLeaveIsCountedAndLoggedOnce) {
  const int level_before = current_log_level();
  ledger_log_configure(LOG_LEVEL_WARN, LOG_FORMAT_PLAIN);
  // With throttling off, a single line for two unbalanced leaves shows that the service itself
  // logs this once, not that the throttle swallowed the second.
  ledger_log_throttle_set_window_ns(0);
  {
    std::lock_guard<std::mutex> hold(g_events_mutex);
    g_events.clear();
  }
  ledger_log_set_capture(capture_event);
  uint64_t unbalanced = ledger_io_budget_exempt_unbalanced();
  ledger_io_budget_exempt_enter();
  ledger_io_budget_exempt_enter();
  EXPECT_EQ(ledger_io_budget_exempt_depth(), 2u);
  ledger_io_set_bulk_budget(16 * MIB);
  ledger_io_bulk_budget_wait(200 * MIB);
  EXPECT_EQ(clock.slept.load(), 0u);
  ledger_io_budget_exempt_leave();
  ledger_io_budget_exempt_leave();
  EXPECT_EQ(ledger_io_budget_exempt_depth(), 0u);
  EXPECT_EQ(ledger_io_budget_exempt_unbalanced(), unbalanced);
  // Two leaves without an enter: the depth must stay at 0 rather than wrap below it, and each one
  // is counted although at most one is logged.
  ledger_io_budget_exempt_leave();
  ledger_io_budget_exempt_leave();
  EXPECT_EQ(ledger_io_budget_exempt_depth(), 0u);
  EXPECT_EQ(ledger_io_budget_exempt_unbalanced(), unbalanced + 2);
  // The capture and the log settings are put back before the log is judged, so a failing ASSERT,
  // which returns at once, cannot leave them changed for later tests.
  ledger_log_set_capture(nullptr);
  ledger_log_throttle_set_window_ns(1000000000ULL);
  ledger_log_configure(level_before, LOG_FORMAT_PLAIN);
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> hold(g_events_mutex);
    lines = g_events;
  }
  const std::string want = std::to_string(LOG_LEVEL_WARN) +
                           "|io|budget_exempt_unbalanced|[io] ledger_io_budget_exempt_leave without a matching enter "
                           "on this thread -- a lock holder's budget exemption is mis-paired (bug); counted in "
                           "io_budget_exempt_unbalanced_total\n";
  if (g_unbalanced_logged_before) {
    EXPECT_TRUE(lines.empty());
  } else {
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], want);
  }
  g_unbalanced_logged_before = true;
}

// -------------------------------------------------------------------------------------------------------------
// Deferred drops.

struct SeenDrop {
  ino_t inode;
  uint64_t offset;
  uint64_t length;
  uint32_t site;
};
std::mutex g_seen_mutex;
std::vector<SeenDrop> g_seen;
// Resolves the descriptor to its inode while it is still open. A descriptor that cannot be
// examined is not recorded, so it would show up as a missing drop.
void observe_drop(void* ctx, int fd, uint64_t offset, uint64_t length, uint32_t site) {
  (void)ctx;
  struct stat st{};
  if (fstat(fd, &st) != 0) return;
  std::lock_guard<std::mutex> hold(g_seen_mutex);
  g_seen.push_back({st.st_ino, offset, length, site});
}

struct DropFixture : ::testing::Test {
  test_support::TempDir dir{"io-drop"};
  // The order keeps tests apart: entries left by others are flushed before the hook is installed,
  // and what an earlier test recorded is thrown away.
  void SetUp() override {
    ledger_io_prev_drop_flush();  // nothing left from elsewhere
    take();
    ledger_io_drop_test_set_hook(observe_drop, nullptr);
  }
  // The hook goes first so the last flush is not recorded. That flush empties the process-wide
  // list while the temporary directory still exists, as the fixture's members are destroyed after
  // TearDown.
  void TearDown() override {
    ledger_io_drop_test_set_hook(nullptr, nullptr);
    ledger_io_prev_drop_install_origin(0);
    ledger_io_ckpt_drop_newest_set(0);
    ledger_io_prev_drop_flush();
  }
  // The default of 8192 bytes is the figure the tests expect in the drop byte counters.
  std::string make(const std::string& name, size_t bytes = 8192) {
    std::string path = dir.file(name);
    int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    std::vector<char> data(bytes, 'x');
    EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fd);
    return path;
  }
  static ino_t inode(const std::string& path) {
    struct stat st{};
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return st.st_ino;
  }
  // Swapping hands over the records and leaves the list empty in one step under the lock, so each
  // check sees just the drops since the one before.
  static std::vector<SeenDrop> take() {
    std::lock_guard<std::mutex> hold(g_seen_mutex);
    std::vector<SeenDrop> out;
    out.swap(g_seen);
    return out;
  }
  // The inodes dropped since the last take, in order.
  static std::vector<ino_t> dropped() {
    std::vector<ino_t> out;
    for (const SeenDrop& d : take())
      out.push_back(d.inode);
    return out;
  }
};

TEST_F(DropFixture, NinthPathIgnoredAndARepeatAddsNothing) {
  std::vector<std::string> paths;
  std::vector<ino_t> want;
  for (int i = 0; i < 9; i++) paths.push_back(make("f" + std::to_string(i)));
  std::string live = make("live");
  for (int i = 0; i < 8; i++) {
    ledger_io_prev_drop_defer(paths[i].c_str(), live.c_str());
    want.push_back(inode(paths[i]));
  }
  // The list is full by now. The repeat of the first path must neither add an entry nor move it,
  // and the ninth path must not push one out: the flush still drops eight files in the order they
  // were deferred, 65536 bytes in all.
  ledger_io_prev_drop_defer(paths[0].c_str(), live.c_str());
  ledger_io_prev_drop_defer(paths[8].c_str(), live.c_str());
  uint64_t before = ledger_io_drop_bytes(IO_DROP_SITE_CHECKPOINT_PREV);
  ledger_io_prev_drop_flush();
  EXPECT_EQ(dropped(), want);
  EXPECT_EQ(ledger_io_drop_bytes(IO_DROP_SITE_CHECKPOINT_PREV) - before, 8 * 8192u);
  ledger_io_prev_drop_flush();  // the flush emptied the list
  EXPECT_TRUE(dropped().empty());
}

TEST_F(DropFixture, RefusedRequestsListNothing) {
  std::string f = make("f");
  // 512 characters is too long for an entry, whether it is the path to drop or the live path.
  std::string long_path(512, 'a');
  ledger_io_prev_drop_defer(nullptr, f.c_str());
  ledger_io_prev_drop_defer("", f.c_str());
  ledger_io_prev_drop_defer(f.c_str(), nullptr);
  ledger_io_prev_drop_defer(long_path.c_str(), f.c_str());
  ledger_io_prev_drop_defer(f.c_str(), long_path.c_str());
  ledger_io_ckpt_drop_newest_set(1);
  ledger_io_newest_drop_defer(f.c_str());  // outside a newest scope
  // With the switch on and a scope open, the next two requests can be refused for nothing but
  // their path, empty or too long.
  ledger_io_newest_scope_enter();
  ledger_io_newest_drop_defer("");
  ledger_io_newest_drop_defer(long_path.c_str());
  ledger_io_ckpt_drop_newest_set(0);
  ledger_io_newest_drop_defer(f.c_str());  // switch off
  ledger_io_newest_scope_leave();
  ledger_io_newest_scope_leave();  // at depth 0: nothing
  ledger_io_prev_drop_flush();
  EXPECT_TRUE(dropped().empty());
}

// A superseded path that now names the live file (a link, or renamed back) keeps its pages.
TEST_F(DropFixture, LiveInodeNotDropped) {
  std::string live = make("snapshot");
  std::string linked = dir.file("snapshot.prev");
  // A hard link gives the live file's inode a second name, so comparing path strings would miss
  // it; the check has to compare inodes.
  ASSERT_EQ(link(live.c_str(), linked.c_str()), 0);
  std::string other = make("pidx.prev");
  ledger_io_prev_drop_defer(linked.c_str(), live.c_str());
  ledger_io_prev_drop_defer(other.c_str(), live.c_str());
  ledger_io_prev_drop_defer(dir.file("gone").c_str(), live.c_str());  // cannot be opened: skipped
  ledger_io_prev_drop_flush();
  EXPECT_EQ(dropped(), std::vector<ino_t>{inode(other)});
}

TEST_F(DropFixture, PinnedNewestCheckpointNotDropped) {
  std::string newest = make("snapshot");
  std::string prev = make("snapshot.prev");
  ledger_io_ckpt_drop_newest_set(1);
  ledger_io_newest_scope_enter();
  // Scopes nest: after the inner leave the outer one is still open, so the newest file is accepted
  // for a drop.
  ledger_io_newest_scope_enter();
  ledger_io_newest_scope_leave();
  ledger_io_newest_drop_defer(newest.c_str());
  ledger_io_newest_scope_leave();
  ledger_io_prev_drop_defer(prev.c_str(), newest.c_str());
  uint64_t newest_before = ledger_io_drop_bytes(IO_DROP_SITE_CHECKPOINT_NEWEST);
  // The pin covers the flush, not the defer: the newest file is already listed and is passed over
  // when the flush reaches it, while the superseded file in the same list is still dropped.
  ledger_io_newest_reader_pin(+1);
  ledger_io_prev_drop_flush();
  ledger_io_newest_reader_pin(-1);
  std::vector<SeenDrop> seen = take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].inode, inode(prev));
  EXPECT_EQ(seen[0].site, uint32_t(IO_DROP_SITE_CHECKPOINT_PREV));
  EXPECT_EQ(ledger_io_drop_bytes(IO_DROP_SITE_CHECKPOINT_NEWEST), newest_before);
  ledger_io_prev_drop_flush();  // discarded, not kept for later
  EXPECT_TRUE(dropped().empty());

  // Unpinned, the newest file is dropped at its own site.
  ledger_io_newest_scope_enter();
  ledger_io_newest_drop_defer(newest.c_str());
  ledger_io_newest_scope_leave();
  ledger_io_prev_drop_flush();
  seen = take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].inode, inode(newest));
  EXPECT_EQ(seen[0].site, uint32_t(IO_DROP_SITE_CHECKPOINT_NEWEST));
  EXPECT_EQ(ledger_io_drop_bytes(IO_DROP_SITE_CHECKPOINT_NEWEST) - newest_before, 8192u);
}

TEST_F(DropFixture, InstallFlushDropsInstallEntriesOnlyAndNeverWaits) {
  std::string a = make("a"), b = make("b"), c = make("c"), live = make("live");
  ledger_io_prev_drop_install_origin(1);
  ledger_io_prev_drop_defer(a.c_str(), live.c_str());
  ledger_io_prev_drop_defer(c.c_str(), live.c_str());
  // A repeat made under the same origin changes nothing, so c stays in the install group and is
  // listed once.
  ledger_io_prev_drop_defer(c.c_str(), live.c_str());  // still install-origin
  ledger_io_prev_drop_install_origin(0);
  ledger_io_prev_drop_defer(b.c_str(), live.c_str());
  ledger_io_prev_drop_defer(a.c_str(), live.c_str());  // an ordinary defer takes a out of the install group

  // The hold is released by this same thread two lines on, so an install flush that waited would
  // hang the test. It has to return having dropped nothing and keep its entries for the next call.
  ledger_io_prev_drop_test_hold_flush(1);  // a checkpoint's flush is running
  ledger_io_prev_drop_flush_install();
  ledger_io_prev_drop_test_hold_flush(0);
  EXPECT_TRUE(dropped().empty());

  // The list is now a, c, b with c alone of install origin, so this call takes c from the middle
  // and leaves the others for the ordinary flush.
  ledger_io_prev_drop_flush_install();
  EXPECT_EQ(dropped(), std::vector<ino_t>{inode(c)});
  ledger_io_prev_drop_flush();
  EXPECT_EQ(dropped(), (std::vector<ino_t>{inode(a), inode(b)}));  // kept in their order
}

TEST_F(DropFixture, LargeFileDroppedIn64MiBChunks) {
  std::string big = dir.file("big");
  int fd = open(big.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, off_t(64 * MIB + 4096)), 0);  // sparse: nothing is written
  close(fd);
  std::string live = make("live");
  ledger_io_prev_drop_defer(big.c_str(), live.c_str());
  ledger_io_prev_drop_flush();
  // 64 MiB + 4096 bytes must arrive as one full chunk and a 4096-byte remainder that starts where
  // the first ended.
  std::vector<SeenDrop> seen = take();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].offset, 0u);
  EXPECT_EQ(seen[0].length, 64 * MIB);
  EXPECT_EQ(seen[1].offset, 64 * MIB);
  EXPECT_EQ(seen[1].length, 4096u);
}

// -------------------------------------------------------------------------------------------------------------
// Forced write-back.

struct SeenPiece {
  int fd;
  uint64_t offset;
  uint64_t length;
};
// in_flight counts the hook calls running at this moment and most_in_flight keeps its highest
// value; a value above 1 means two writers were writing at once.
struct PieceLog {
  std::mutex mutex;
  std::vector<SeenPiece> pieces;
  std::atomic<int> in_flight{0};
  std::atomic<int> most_in_flight{0};
};
void observe_piece(void* ctx, int fd, uint64_t offset, uint64_t length) {
  PieceLog* log = static_cast<PieceLog*>(ctx);
  int now = log->in_flight.fetch_add(1) + 1;
  int most = log->most_in_flight.load();
  // Raises the maximum without a lock. A failed exchange reloads most with the current value, so
  // the loop ends when this thread has stored its count or another has stored one at least as
  // high.
  while (now > most && !log->most_in_flight.compare_exchange_weak(most, now)) {
  }
  {
    std::lock_guard<std::mutex> hold(log->mutex);
    log->pieces.push_back({fd, offset, length});
  }
  usleep(500);  // long enough for a second writer to come in beside this one if the turn let it
  log->in_flight.fetch_sub(1);
}

struct WritebackFixture : ::testing::Test {
  test_support::TempDir dir{"io-writeback"};
  PieceLog log;
  void SetUp() override { ledger_io_writeback_test_set_hook(observe_piece, &log); }
  void TearDown() override { ledger_io_writeback_test_set_hook(nullptr, nullptr); }
  // Returns the descriptor still open, and the caller must close it. The data is written but not
  // synced, which leaves something to write back.
  int dirty_file(const std::string& name, size_t bytes) {
    int fd = open(dir.file(name).c_str(), O_CREAT | O_TRUNC | O_RDWR | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    std::vector<char> data(bytes, 'w');
    EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    return fd;
  }
};

TEST_F(WritebackFixture, WritersTakeTurnsOnePieceAtATimeEachRangeWhole) {
  constexpr int WRITERS = 4;
  constexpr uint64_t BYTES = 2 * IO_WRITEBACK_PIECE_BYTES + 12345;  // three pieces, the last one short
  int fds[WRITERS];
  for (int i = 0; i < WRITERS; i++) fds[i] = dirty_file("w" + std::to_string(i), BYTES);
  uint64_t windows = ledger_io_writeback_windows(), bytes = ledger_io_writeback_bytes();
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < WRITERS; i++)
    threads.emplace_back([&, i] { failed += ledger_io_force_writeback(fds[i], 0, BYTES) != 0; });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(log.most_in_flight.load(), 1);
  // A window is one successful call, not one piece: four writers with three pieces each note 4
  // windows, while the byte counter grows by all four ranges.
  EXPECT_EQ(ledger_io_writeback_windows() - windows, uint64_t(WRITERS));
  EXPECT_EQ(ledger_io_writeback_bytes() - bytes, WRITERS * BYTES);
  for (int i = 0; i < WRITERS; i++) {
    uint64_t next = 0;
    size_t last_at = 0;
    bool seen = false;
    // The threads have been joined, so the log can be read without its lock. For each writer the
    // pieces must follow on without a gap or overlap from 0 to BYTES.
    for (size_t at = 0; at < log.pieces.size(); at++) {
      const SeenPiece& p = log.pieces[at];
      if (p.fd != fds[i]) continue;
      EXPECT_EQ(p.offset, next) << "writer " << i;
      EXPECT_LE(p.length, IO_WRITEBACK_PIECE_BYTES);
      // Served in turn: while one writer waits for its next piece, each other writer gets at most one.
      if (seen) {
        // The difference less one is the number of other writers' pieces in between. In the order
        // 0, 1, 2, 3, 0, writer 0 is at positions 0 and 4, which gives 3, the most allowed for
        // four writers.
        EXPECT_LE(at - last_at - 1, size_t(WRITERS - 1)) << "writer " << i;
      }
      next = p.offset + p.length;
      last_at = at;
      seen = true;
    }
    EXPECT_EQ(next, BYTES) << "writer " << i;
    close(fds[i]);
  }
}

TEST_F(WritebackFixture, AFailedPieceEndsTheCallNotesNothingAndLeavesTheTurnFree) {
  uint64_t windows = ledger_io_writeback_windows();
  // Cleared first, so that EBADF below must come from this call.
  errno = 0;
  EXPECT_EQ(ledger_io_force_writeback(-1, 0, 3 * IO_WRITEBACK_PIECE_BYTES), -1);
  EXPECT_EQ(errno, EBADF);
  // The hook sees a piece even when its write-back fails, so one record for a range of three
  // pieces shows that the call stopped at the first.
  EXPECT_EQ(log.pieces.size(), 1u);  // the rest of the range is not tried
  // An empty range succeeds without looking at the descriptor, and it notes no window.
  EXPECT_EQ(ledger_io_force_writeback(-1, 0, 0), 0);
  EXPECT_EQ(ledger_io_writeback_windows(), windows);
  int fd = dirty_file("after", 8192);
  EXPECT_EQ(ledger_io_force_writeback(fd, 0, 8192), 0);  // would hang if the failed piece kept the turn
  EXPECT_EQ(ledger_io_writeback_windows() - windows, 1u);
  close(fd);
}

// -------------------------------------------------------------------------------------------------------------
// Counters and names.

TEST(IoCounters, DescriptorExhaustionCountsOnlyEnfileAndEmfile) {
  struct {
    int err;
    uint64_t counted;
  } cases[] = {{EACCES, 0}, {ENOENT, 0}, {0, 0}, {ENFILE, 1}, {EMFILE, 1}};
  for (const auto& c : cases) {
    uint64_t before = ledger_fd_exhausted_total();
    ledger_fd_exhausted_note(c.err);
    EXPECT_EQ(ledger_fd_exhausted_total() - before, c.counted) << c.err;
  }
}

// The COUNT values lie one past the last valid index: adding there must touch no counter, and
// reading there gives 0. The later add of 7 shows that a valid class still counts.
TEST(IoCounters, OutOfRangeAndZeroAreIgnored) {
  uint64_t wal = ledger_io_bytes(IO_CLASS_WAL);
  ledger_io_bytes_add(IO_CLASS_WAL, 0);
  ledger_io_bytes_add(IO_CLASS_COUNT, 100);
  EXPECT_EQ(ledger_io_bytes(IO_CLASS_WAL), wal);
  EXPECT_EQ(ledger_io_bytes(IO_CLASS_COUNT), 0u);
  ledger_io_bytes_add(IO_CLASS_WAL, 7);
  EXPECT_EQ(ledger_io_bytes(IO_CLASS_WAL), wal + 7);
  ledger_io_drop_note(IO_DROP_SITE_COUNT, 100);
  EXPECT_EQ(ledger_io_drop_bytes(IO_DROP_SITE_COUNT), 0u);
  // Index 8 is the last named class and 7 the last named drop site, so adding an entry to either
  // table means changing the pair of checks for it.
  EXPECT_STREQ(ledger_io_class_name(8), "acct_store");
  EXPECT_STREQ(ledger_io_class_name(9), "unknown");
  EXPECT_STREQ(ledger_io_drop_site_name(7), "checkpoint_newest");
  EXPECT_STREQ(ledger_io_drop_site_name(8), "unknown");
  ledger_io_walk_drop_scope_set(3);
  EXPECT_EQ(ledger_io_walk_drop_scope(), 3);
  // An out-of-range scope is not kept or clamped: it replaces the 3 set before with -1, which is
  // also the state this test leaves behind.
  ledger_io_walk_drop_scope_set(8);
  EXPECT_EQ(ledger_io_walk_drop_scope(), -1);
}

}  // namespace
