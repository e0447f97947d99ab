// Tier sums: group sums, checks, violations and their log lines, index growth, lost allocations,
// re-initialisation, and concurrent updaters with lock-free readers.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "foundation/ledger_log.h"
#include "store/ledger_tier_sums.h"

namespace {

// The texts are owned copies, so a record can still be compared after the callback has returned,
// whatever happens to the pointers it was given.
struct Captured {
  int level;
  std::string component;
  std::string event;
  std::string message;
};
// Global because the capture callback carries no user pointer. The fixture does not empty it, so a
// test that captures must clear it first. There is no lock, so lines must not be captured from
// several threads at once.
std::vector<Captured> g_captured;

// Null texts become empty strings, because building a std::string from a null pointer is
// undefined.
void capture_line(int level, const char* component, const char* event, const char* message) {
  g_captured.push_back({level, component ? component : "", event ? event : "", message ? message : ""});
}

using Key = std::tuple<uint32_t, uint32_t, uint32_t>;

// user_data must point to exactly this vector type, since the cast is unchecked. Entries are
// appended in the order of the walk, which lets tests compare that order too.
void collect_group(void* user_data, uint32_t ledger_id, uint32_t currency_id, uint32_t tier, int64_t sum) {
  auto* out = static_cast<std::vector<std::pair<Key, int64_t>>*>(user_data);
  out->push_back({Key{ledger_id, currency_id, tier}, sum});
}

class TierSums : public ::testing::Test {
 protected:
  // The count of allocations to fail is global, so it is cleared before init; a leftover count
  // could otherwise make this test's own allocations fail.
  void SetUp() override {
    g_tier_sum_test_fail_allocs.store(0);
    tier_sum_init(&table_);
  }
  // Runs even when an ASSERT ends a test early. The fault count, log capture and throttle window
  // are global, so leaving them changed would leak into later tests. The window goes back to
  // 1,000,000,000 ns, one second.
  void TearDown() override {
    g_tier_sum_test_fail_allocs.store(0);
    tier_sum_destroy(&table_);
    ledger_log_set_capture(nullptr);
    ledger_log_throttle_set_window_ns(1000000000ULL);
  }
  // Also checks on each use that the count returned by the walk equals the number of callbacks
  // made.
  std::vector<std::pair<Key, int64_t>> groups() {
    std::vector<std::pair<Key, int64_t>> out;
    uint32_t count = tier_sum_foreach(&table_, collect_group, &out);
    EXPECT_EQ(count, out.size());
    return out;
  }
  TierSumTable table_{};
};

}  // namespace

TEST_F(TierSums, BalancedLegsLeaveZeroAndNoViolation) {
  // The arguments are ledger, currency and tier, then the amount added and the amount subtracted,
  // so the sum here is 100 - 0 = 100 and the check returns -1 until line-up with the opposite leg.
  tier_sum_apply(&table_, 1, 840, 1, 100, 0);
  EXPECT_EQ(tier_sum_check_key(&table_, 1, 840, 1), -1);
  tier_sum_apply(&table_, 1, 840, 1, 0, 100);
  EXPECT_EQ(tier_sum_check_key(&table_, 1, 840, 1), 0);
  // This check names only ledger and tier, and so covers the currencies under them.
  EXPECT_EQ(tier_sum_check(&table_, 1, 1), 0);
  EXPECT_EQ(tier_sum_violations(&table_, 0), 0u);
  auto all = groups();
  // A group that has returned to zero stays in the table and is still visited.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].first, (Key{1, 840, 1}));
  EXPECT_EQ(all[0].second, 0);
}

// A transfer between two accounts of one group: the group exists afterwards, and its sum is what it was.
TEST_F(TierSums, AMovementInsideOneGroupCreatesItAndLeavesItsSumAlone) {
  tier_sum_apply(&table_, 3, 978, 2, 250, 250);
  auto all = groups();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].first, (Key{3, 978, 2}));
  EXPECT_EQ(all[0].second, 0);
  // The sum becomes 40 - 0 = 40; the next call adds 7 - 7 = 0, so 40 must remain and the key check
  // must still fail.
  tier_sum_apply(&table_, 3, 978, 2, 40, 0);
  tier_sum_apply(&table_, 3, 978, 2, 7, 7);
  all = groups();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].second, 40);
  EXPECT_EQ(tier_sum_check_key(&table_, 3, 978, 2), -1);
}

TEST_F(TierSums, ChecksSeeOnlyTheirGroupsAndUnknownGroupsCountAsZero) {
  tier_sum_apply(&table_, 1, 840, 1, 70, 20);  // +50
  tier_sum_apply(&table_, 1, 978, 1, 10, 10);  // 0
  tier_sum_apply(&table_, 1, 978, 2, 0, 30);   // -30
  tier_sum_apply(&table_, 2, 840, 1, 5, 5);    // 0
  struct {
    uint32_t ledger, currency, tier;
    // The last key was never applied: a missing group passes just like one whose sum is zero.
    int expected;
  } key_cases[] = {{1, 840, 1, -1}, {1, 978, 1, 0}, {1, 978, 2, -1}, {2, 840, 1, 0}, {9, 9, 9, 0}};
  for (const auto& c : key_cases) {
    EXPECT_EQ(tier_sum_check_key(&table_, c.ledger, c.currency, c.tier), c.expected)
        << c.ledger << "/" << c.currency << "/" << c.tier;
  }
  EXPECT_EQ(tier_sum_check(&table_, 1, 1), -1);  // currency 840 is off
  // A negative sum is as much a failure as a positive one: here the only group is at -30.
  EXPECT_EQ(tier_sum_check(&table_, 1, 2), -1);
  EXPECT_EQ(tier_sum_check(&table_, 2, 1), 0);
  // Ledger 3 has no groups, so there is nothing to fail the check.
  EXPECT_EQ(tier_sum_check(&table_, 3, 1), 0);
  EXPECT_EQ(tier_sum_violations(&table_, 0), 2u);

  // Newest first, with the sums as applied.
  auto all = groups();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0], (std::pair<Key, int64_t>{Key{2, 840, 1}, 0}));
  EXPECT_EQ(all[1], (std::pair<Key, int64_t>{Key{1, 978, 2}, -30}));
  EXPECT_EQ(all[2], (std::pair<Key, int64_t>{Key{1, 978, 1}, 0}));
  EXPECT_EQ(all[3], (std::pair<Key, int64_t>{Key{1, 840, 1}, 50}));
  // Without a callback the walk only counts groups, zero sums included.
  EXPECT_EQ(tier_sum_foreach(&table_, nullptr, nullptr), 4u);
}

TEST_F(TierSums, SumsWrapInsteadOfOverflowing) {
  // 2^63 added twice is 2^64, which is 0 modulo 2^64. The check therefore reads the group as
  // balanced: a sum is exact only modulo 2^64.
  const uint64_t half = uint64_t{1} << 63;
  tier_sum_apply(&table_, 1, 1, 1, half, 0);
  tier_sum_apply(&table_, 1, 1, 1, half, 0);
  EXPECT_EQ(tier_sum_check_key(&table_, 1, 1, 1), 0);
  tier_sum_apply(&table_, 1, 1, 1, 0, UINT64_MAX);  // -(2^64 - 1) wraps to +1
  EXPECT_EQ(groups()[0].second, 1);
}

TEST_F(TierSums, ViolationsAreLoggedAsCriticalHalts) {
  g_captured.clear();
  // The same violation is reported twice in quick succession below, and both lines must reach the
  // capture, so the throttle window is set to zero.
  ledger_log_throttle_set_window_ns(0);
  ledger_log_set_capture(capture_line);
  tier_sum_apply(&table_, 7, 840, 2, 0, 25);
  // A group with sum zero sits beside the violating one, to show that it gets no log line.
  tier_sum_apply(&table_, 7, 840, 1, 0, 0);
  // A second argument of 0 counts without logging, hence the empty capture; the call with 1
  // further down also writes the lines.
  EXPECT_EQ(tier_sum_violations(&table_, 0), 1u);
  EXPECT_TRUE(g_captured.empty());
  EXPECT_EQ(tier_sum_assert_all(&table_), 1u);
  // Makes one allocation fail, so the group for ledger 8 cannot be created and its amount is lost.
  g_tier_sum_test_fail_allocs.store(1);
  tier_sum_apply(&table_, 8, 1, 1, 1, 0);
  // Two violations: the group at -25 and the incomplete table itself. The lost group has no line
  // of its own.
  EXPECT_EQ(tier_sum_violations(&table_, 1), 2u);
  ledger_log_set_capture(nullptr);

  // ASSERT rather than EXPECT, because the entries are indexed below.
  ASSERT_EQ(g_captured.size(), 3u);
  for (const Captured& c : g_captured) {
    EXPECT_EQ(c.level, LOG_LEVEL_FATAL);
    EXPECT_EQ(c.component, "storage");
    EXPECT_EQ(c.event, "critical_halt");
  }
  EXPECT_EQ(g_captured[0].message, "[LEDGER CRITICAL] INVARIANT ledger=7 currency=840 tier=2 sum=-25");
  // The second call reports the incomplete table before it walks the groups, so the repeated group
  // line comes third.
  EXPECT_EQ(g_captured[1].message, "[LEDGER CRITICAL] INVARIANT tier_sums incomplete (group allocation failed)");
  EXPECT_EQ(g_captured[2].message, g_captured[0].message);
}

TEST_F(TierSums, ThirtyThirdGroupGrowsTheIndexAndLookupsStillFindEveryGroup) {
  // Currencies 100 to 131 receive sums 1 to 32, so no group is zero and a failed lookup cannot
  // pass as a balanced group.
  for (uint32_t i = 0; i < 32; i++)
    tier_sum_apply(&table_, 1, 100 + i, 1, i + 1, 0);
  TierSumIndex* before = table_.index.load();
  ASSERT_NE(before, nullptr);
  // The mask is the slot count minus one. 32 groups in 64 slots are exactly half full, which does
  // not yet cause growth.
  EXPECT_EQ(before->mask + 1, 64u);
  EXPECT_EQ(table_.retired, nullptr);

  // Continues the pattern with i = 32: currency 132, sum 33. That lets one loop balance all the
  // groups below. 33 groups would fill more than half of 64 slots, so the index doubles to 128.
  tier_sum_apply(&table_, 1, 132, 1, 33, 0);
  TierSumIndex* after = table_.index.load();
  EXPECT_EQ(after->mask + 1, 128u);
  EXPECT_EQ(after->group_count, 33u);
  EXPECT_EQ(table_.retired, before);  // kept for readers that still hold it
  EXPECT_EQ(table_.group_count.load(), 33u);

  // Every group is found through the new index: balancing each one leaves no violation.
  for (uint32_t i = 0; i < 33; i++) {
    // The check must fail before balancing. A group missing from the new index would count as zero
    // and return 0 here.
    EXPECT_EQ(tier_sum_check_key(&table_, 1, 100 + i, 1), -1) << i;
    tier_sum_apply(&table_, 1, 100 + i, 1, 0, i + 1);
  }
  EXPECT_EQ(tier_sum_foreach(&table_, nullptr, nullptr), 33u);
  EXPECT_EQ(tier_sum_violations(&table_, 0), 0u);
}

TEST_F(TierSums, LostAllocationMarksIncompleteUntilInit) {
  tier_sum_apply(&table_, 1, 1, 1, 5, 0);  // non-zero
  tier_sum_apply(&table_, 1, 2, 1, 5, 5);  // zero
  struct {
    const char* what;
    uint32_t groups_before_fault;  // the fault hits the group or, at 32 groups, the index growth
  } cases[] = {{"group allocation", 2}, {"index growth", 32}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Filler groups have zero sums, so they raise the group count without adding violations. The
    // first case already has 2 groups and adds none; the second adds i = 2 to 31 and reaches 32.
    for (uint32_t i = table_.group_count.load(); i < c.groups_before_fault; i++)
      tier_sum_apply(&table_, 2, i, 1, 0, 0);
    g_tier_sum_test_fail_allocs.store(1);
    tier_sum_apply(&table_, 3, 3, 3, 10, 0);
    // Zero left shows that the planned failure was really used up by this update.
    EXPECT_EQ(g_tier_sum_test_fail_allocs.load(), 0u);
    EXPECT_EQ(tier_sum_foreach(&table_, nullptr, nullptr), c.groups_before_fault);
    EXPECT_EQ(tier_sum_violations(&table_, 0), 2u);  // the non-zero group plus the lost amount
    // This group's own sum is zero, yet the check fails: once an amount is lost, no key can be
    // confirmed, not even one that was never used.
    EXPECT_EQ(tier_sum_check_key(&table_, 1, 2, 1), -1);
    EXPECT_EQ(tier_sum_check_key(&table_, 9, 9, 9), -1);
    EXPECT_EQ(tier_sum_check(&table_, 1, 1), -1);

    // Re-initialising keeps the groups with zero sums and trusts the table again.
    tier_sum_init(&table_);
    EXPECT_EQ(tier_sum_foreach(&table_, nullptr, nullptr), c.groups_before_fault);
    EXPECT_EQ(tier_sum_violations(&table_, 0), 0u);
    EXPECT_EQ(tier_sum_check_key(&table_, 1, 1, 1), 0);
    // Init has zeroed this sum, so it is set to 5 again; the next case also expects one non-zero
    // group.
    tier_sum_apply(&table_, 1, 1, 1, 5, 0);
  }
  // After the failed growth the next new group grows the index normally.
  tier_sum_apply(&table_, 3, 3, 3, 10, 10);
  EXPECT_EQ(table_.index.load()->mask + 1, 128u);
  EXPECT_EQ(tier_sum_foreach(&table_, nullptr, nullptr), 33u);
}

// Uses no fixture, because it needs a table that has not been initialised.
TEST(TierSumsLifecycle, AbsentUninitialisedAndDestroyedTables) {
  // A null table counts as one violation here, while tier_sum_assert_all returns 0 for it.
  EXPECT_EQ(tier_sum_violations(nullptr, 1), 1u);
  EXPECT_EQ(tier_sum_assert_all(nullptr), 0u);
  EXPECT_EQ(tier_sum_check_key(nullptr, 1, 1, 1), -1);
  EXPECT_EQ(tier_sum_check(nullptr, 1, 1), -1);
  EXPECT_EQ(tier_sum_foreach(nullptr, nullptr, nullptr), 0u);
  tier_sum_apply(nullptr, 1, 1, 1, 1, 0);
  tier_sum_init(nullptr);
  tier_sum_destroy(nullptr);

  // An update before init cannot be recorded: the table says so.
  TierSumTable table{};
  tier_sum_destroy(&table);  // nothing to do
  tier_sum_apply(&table, 1, 1, 1, 10, 0);
  EXPECT_EQ(tier_sum_foreach(&table, nullptr, nullptr), 0u);
  // No group exists, so the one violation is the mark for the lost update.
  EXPECT_EQ(tier_sum_violations(&table, 0), 1u);

  // The first init starts empty; destroy frees everything and a later init starts over.
  tier_sum_init(&table);
  EXPECT_EQ(tier_sum_violations(&table, 0), 0u);
  // 100 groups are more than the 32 that fit the first index, so destroy also has retired indexes
  // to free.
  for (uint32_t i = 0; i < 100; i++)
    tier_sum_apply(&table, i, 1, 1, 1, 0);
  tier_sum_destroy(&table);
  EXPECT_EQ(table.initialised.load(), 0u);
  EXPECT_EQ(tier_sum_foreach(&table, nullptr, nullptr), 0u);
  tier_sum_init(&table);
  tier_sum_apply(&table, 1, 1, 1, 3, 0);
  // Only the new group counts; any of the 100 earlier sums surviving destroy would raise the
  // number.
  EXPECT_EQ(tier_sum_violations(&table, 0), 1u);
  tier_sum_destroy(&table);
}

TEST_F(TierSums, ConcurrentFirstUseOfOneKeyCreatesOneGroup) {
  constexpr int THREADS = 8;
  constexpr int APPLIES = 500;
  // Start gate: each thread spins until all eight have arrived, so their first updates compete to
  // create the same group.
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; t++) {
    threads.emplace_back([&] {
      ready.fetch_add(1);
      while (ready.load() < THREADS)
        std::this_thread::yield();
      for (int i = 0; i < APPLIES; i++)
        tier_sum_apply(&table_, 5, 840, 1, 3, 1);
    });
  }
  for (auto& t : threads)
    t.join();
  auto all = groups();
  ASSERT_EQ(all.size(), 1u);
  // Each update adds 3 - 1 = 2, so 8 * 500 * 2 = 8000. A lost update would lower the sum, and a
  // second group for the key would fail the size check above.
  EXPECT_EQ(all[0].second, int64_t{THREADS} * APPLIES * 2);
}

TEST_F(TierSums, ConcurrentUpdatersWithLockFreeReaders) {
  // Updaters create 300 groups in an interleaved order (several index growths) and post balanced pairs;
  // readers walk and probe meanwhile. Every reader observation must be a real group with a plausible sum.
  constexpr uint32_t KEYS = 300;
  constexpr int UPDATERS = 4;
  constexpr int READERS = 3;
  std::atomic<bool> stop{false};
  std::atomic<int> updaters_done{0};
  std::atomic<uint64_t> reader_walks{0};
  std::atomic<uint64_t> bad_observations{0};
  std::atomic<int> readers_started{0};

  std::vector<std::thread> threads;
  for (int u = 0; u < UPDATERS; u++) {
    // u is captured by value because the loop variable changes while the threads run. The shared
    // counters are captured by reference and outlive the threads, which are joined below.
    threads.emplace_back([&, u] {
      // Updates start only once every reader runs, so walks really overlap them even on a loaded machine.
      while (readers_started.load() < READERS)
        std::this_thread::yield();
      for (uint32_t round = 0; round < 3; round++) {
        for (uint32_t i = 0; i < KEYS; i++) {
          // 7 and 300 share no factor, so each round visits every key once. The offset u * 31
          // starts each updater at a different key, for example 0, 31, 62 and 93.
          uint32_t k = (i * 7 + static_cast<uint32_t>(u) * 31) % KEYS;
          // Ledger and tier follow from k, so a reader can verify a whole key from its currency
          // alone.
          tier_sum_apply(&table_, k % 5, k, 1 + k % 3, 1000 + k, 0);
          tier_sum_apply(&table_, k % 5, k, 1 + k % 3, 0, 1000 + k);
        }
      }
      tier_sum_apply(&table_, 99, 99, 99, static_cast<uint64_t>(u) + 1, 0);  // the one lasting imbalance
      updaters_done.fetch_add(1);
    });
  }
  for (int r = 0; r < READERS; r++) {
    threads.emplace_back([&] {
      readers_started.fetch_add(1);
      // The body runs before stop is tested, so each reader makes at least one walk even if the
      // updaters finish early.
      do {
        std::vector<std::pair<Key, int64_t>> seen;
        uint32_t count = tier_sum_foreach(&table_, collect_group, &seen);
        // At most 301 groups can exist: the 300 keys plus 99/99/99.
        if (count != seen.size() || count > KEYS + 1) bad_observations.fetch_add(1);
        for (const auto& [key, sum] : seen) {
          auto [ledger, currency, tier] = key;
          bool real = (ledger == 99 && currency == 99 && tier == 99) ||
                      (currency < KEYS && ledger == currency % 5 && tier == 1 + currency % 3);
          // In flight a sum is a whole number of unmatched debits or credits of this key.
          bool plausible = ledger == 99 || sum % (1000 + static_cast<int64_t>(currency)) == 0;
          if (!real || !plausible) bad_observations.fetch_add(1);
        }
        for (uint32_t k = 0; k < KEYS; k += 13)
          (void)tier_sum_check_key(&table_, k % 5, k, 1 + k % 3);
        (void)tier_sum_violations(&table_, 0);
        reader_walks.fetch_add(1);
      } while (!stop.load());
    });
  }
  while (updaters_done.load() < UPDATERS)
    std::this_thread::yield();
  // Readers are stopped only after the last update, so walks go on through all the growth. The
  // exact checks below wait for the joins.
  stop.store(true);
  for (auto& t : threads)
    t.join();

  EXPECT_EQ(bad_observations.load(), 0u);
  EXPECT_GT(reader_walks.load(), 0u);
  auto all = groups();
  EXPECT_EQ(all.size(), KEYS + 1);
  std::map<Key, int> occurrences;
  for (const auto& [key, sum] : all) {
    occurrences[key]++;
    if (std::get<0>(key) == 99) {
      EXPECT_EQ(sum, 1 + 2 + 3 + 4);
    } else {
      EXPECT_EQ(sum, 0);
    }
  }
  EXPECT_EQ(occurrences.size(), KEYS + 1);  // no key twice
  EXPECT_EQ(tier_sum_violations(&table_, 0), 1u);
  EXPECT_EQ(tier_sum_check_key(&table_, 99, 99, 99), -1);
  // 301 groups at no more than half full need at least 602 slots.
  EXPECT_GE(table_.index.load()->mask + 1, 2u * (KEYS + 1));
}
