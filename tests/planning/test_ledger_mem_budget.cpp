// The memory budget on hooked samples: the resolve table, the resume level and its hysteresis, a projection that
// overflows, failed reads that change nothing, a disabled budget that never samples; and the process memory
// figures read from the real process.
#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "planning/ledger_mem_budget.h"

namespace {

constexpr uint64_t MIB = 1ULL << 20;
constexpr uint64_t GIB = 1ULL << 30;

// What the hook below reports, whether it fails, and how often it was called. They are atomic
// because the concurrent test reaches the hook from several threads.
std::atomic<uint64_t> g_anon{0};
std::atomic<int> g_fail{0};
std::atomic<uint64_t> g_reads{0};
// Writes the figure even when it returns -1, so a budget that used the output of a failed read
// would show the wrong number in its fields.
int fake_anon(uint64_t* out) {
  g_reads.fetch_add(1);
  *out = g_anon.load();
  return g_fail.load() != 0 ? -1 : 0;
}

// Resets the three globals before the hook goes in and takes the hook out again at scope end, so
// no figure leaks into the next test. Keep it alive for as long as the budget is sampled.
struct HookedMemory {
  HookedMemory() {
    g_anon = 0;
    g_fail = 0;
    g_reads = 0;
    ledger_mem_budget_read_hook.store(fake_anon);
  }
  ~HookedMemory() { ledger_mem_budget_read_hook.store(nullptr); }
};

// Samples at once with anon bytes and answers the verdict.
int closed_at(MemBudget* b, uint64_t anon) {
  // The figure must be stored before the poll, which reads it through the hook.
  g_anon = anon;
  ledger_mem_budget_poll(b, 1);
  return int(b->closed.load());
}

// The percentage divides before it multiplies: 90 percent of 16 GiB is 90 x 171798691 =
// 15461882190 bytes. The remainder is lost, but the product cannot overflow for percentages up to
// 100.
TEST(MemBudget, ResolveTakesTheBytesElseThePercentOfTheLimitElseNothing) {
  struct Case {
    uint64_t bytes;
    uint32_t pct;
    uint64_t limit, want;
  } cases[] = {
      {0, 0, 0, 0},
      {0, 90, 16 * GIB, 90 * (16 * GIB / 100)},
      {512 * MIB, 90, 16 * GIB, 512 * MIB},  // the explicit bytes win
      {512 * MIB, 0, 0, 512 * MIB},
      {0, 90, 0, 0},  // a percent of an unknown limit is no budget
      {0, 0, 16 * GIB, 0},
      {0, 100, 1000, 1000},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ledger_mem_budget_resolve(c.bytes, c.pct, c.limit), c.want) << c.bytes << " " << c.pct << " " << c.limit;
}

// A resume percentage from 1 to 99 is kept; 0, 100 and 200 become 95. With 1000 MiB one percent is
// exactly 10 MiB, so 95 gives a resume level of 950 MiB.
TEST(MemBudget, InitStoresTheResumeLevelAndClearsWhatWasBefore) {
  struct Case {
    uint32_t pct_in, pct_stored;
  } cases[] = {{0, 95}, {100, 95}, {1, 1}, {50, 50}, {99, 99}, {200, 95}};
  for (const Case& c : cases) {
    MemBudget b;
    b.closed.store(1);
    b.polls.store(7);
    b.extra_fn = [](void*) { return uint64_t(1); };
    ledger_mem_budget_init(&b, 1000 * MIB, c.pct_in);
    EXPECT_EQ(b.resume_pct, c.pct_stored) << c.pct_in;
    EXPECT_EQ(b.resume_bytes, c.pct_stored * (1000 * MIB / 100)) << c.pct_in;
    EXPECT_EQ(b.enabled, 1u);
    EXPECT_EQ(b.closed.load(), 0u);
    EXPECT_EQ(b.polls.load(), 0u);
    EXPECT_EQ(b.extra_fn, nullptr) << "the owner installs its projection afterwards";
  }
}

TEST(MemBudget, ClosesAtTheBudgetStaysClosedAboveTheResumeLevelAndReopensBelowIt) {
  HookedMemory memory;
  MemBudget b;
  ledger_mem_budget_init(&b, 1000 * MIB, 95);
  // Exactly 1000 MiB closes, and exactly 950 MiB is not yet below the resume level. 990 MiB is
  // accepted after the reopening although 960 MiB was refused before it: between the two levels
  // the previous verdict stands.
  struct Step {
    uint64_t anon;
    int closed;
  } steps[] = {
      {999 * MIB, 0}, {1000 * MIB, 1}, {960 * MIB, 1},  {950 * MIB, 1},
      {949 * MIB, 0}, {990 * MIB, 0},  {1200 * MIB, 1}, {0, 0},
  };
  for (const Step& s : steps)
    EXPECT_EQ(closed_at(&b, s.anon), s.closed) << (s.anon >> 20) << " MiB";
  EXPECT_EQ(b.close_count.load(), 2u);
  EXPECT_EQ(b.polls.load(), 8u);
  EXPECT_EQ(b.peak_anon_bytes.load(), 1200 * MIB);
  EXPECT_EQ(b.last_anon_bytes.load(), 0u);
  // ledger_mem_budget_over samples once the last sample is old enough.
  g_anon = 1000 * MIB;
  // Makes the last sample look ancient, so the next call has to take the ninth one itself.
  b.last_poll_ns.store(1);
  EXPECT_EQ(ledger_mem_budget_over(&b), 1);
  EXPECT_EQ(b.polls.load(), 9u);
}

TEST(MemBudget, TheProjectionCountsAndOneThatOverflowsIsOver) {
  HookedMemory memory;
  MemBudget b;
  ledger_mem_budget_init(&b, 1000 * MIB, 95);
  // Static storage lets the lambda below use these without capturing anything.
  static std::atomic<uint64_t> extra{0};
  int context = 0;
  static std::atomic<void*> seen{nullptr};
  b.extra_arg = &context;
  b.extra_fn = [](void* arg) {
    seen.store(arg);
    return extra.load();
  };
  extra = 100 * MIB;
  EXPECT_EQ(closed_at(&b, 899 * MIB), 0);
  EXPECT_EQ(b.last_extra_bytes.load(), 100 * MIB);
  EXPECT_EQ(seen.load(), &context);
  EXPECT_EQ(closed_at(&b, 900 * MIB), 1) << "900 MiB + 100 MiB projected reach the budget";
  EXPECT_EQ(b.last_anon_bytes.load(), 900 * MIB);
  EXPECT_EQ(closed_at(&b, 0), 0);
  // Added to 1 MiB this wraps to 1048565 bytes, which would look far below the budget.
  extra = UINT64_MAX - 10;
  EXPECT_EQ(closed_at(&b, 1 * MIB), 1) << "a sum that wraps is over, not small";
}

TEST(MemBudget, AFailedReadCountsAndChangesNoVerdict) {
  HookedMemory memory;
  MemBudget b;
  ledger_mem_budget_init(&b, 1000 * MIB, 95);
  ASSERT_EQ(closed_at(&b, 500 * MIB), 0);
  g_fail = 1;
  // The open verdict survives a failed read of 2000 MiB; further down the closed one survives a
  // failed read of 0. Both failures still count as polls, which makes four.
  EXPECT_EQ(closed_at(&b, 2000 * MIB), 0);
  EXPECT_EQ(b.last_anon_bytes.load(), 500 * MIB) << "a failed read stores nothing";
  g_fail = 0;
  ASSERT_EQ(closed_at(&b, 2000 * MIB), 1);
  g_fail = 1;
  EXPECT_EQ(closed_at(&b, 0), 1);
  EXPECT_EQ(b.read_failures.load(), 2u);
  EXPECT_EQ(b.polls.load(), 4u);
  EXPECT_EQ(b.close_count.load(), 1u);
}

TEST(MemBudget, ADisabledOrMissingBudgetAdmitsAndNeverSamples) {
  HookedMemory memory;
  // This figure would close any enabled budget, so an answer of 0 can only come from the budget
  // being off.
  g_anon = UINT64_MAX;
  MemBudget b;
  ledger_mem_budget_init(&b, 0, 95);
  EXPECT_EQ(b.enabled, 0u);
  EXPECT_EQ(ledger_mem_budget_over(&b), 0);
  ledger_mem_budget_poll(&b, 1);
  EXPECT_EQ(ledger_mem_budget_over(nullptr), 0);
  ledger_mem_budget_poll(nullptr, 1);
  EXPECT_EQ(b.polls.load(), 0u);
  EXPECT_EQ(g_reads.load(), 0u);
}

// Many admission threads at once: every sample is counted once and the verdict follows the figure.
TEST(MemBudget, ConcurrentCallersShareSamplesAndAgreeOnTheVerdict) {
  HookedMemory memory;
  MemBudget b;
  ledger_mem_budget_init(&b, 1000 * MIB, 95);
  g_anon = 2000 * MIB;
  constexpr int THREADS = 8, CALLS = 2000;
  std::atomic<int> closed_seen{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; t++)
    threads.emplace_back([&] {
      for (int i = 0; i < CALLS; i++) {
        if (i % 500 == 0) ledger_mem_budget_poll(&b, 1);
        closed_seen.fetch_add(ledger_mem_budget_over(&b));
      }
    });
  // The threads use the budget and the counter by reference, so they must end before those are
  // checked or destroyed.
  for (std::thread& t : threads)
    t.join();
  EXPECT_EQ(b.closed.load(), 1u);
  EXPECT_EQ(b.close_count.load(), 1u) << "one episode however many threads saw it";
  EXPECT_EQ(b.polls.load(), g_reads.load());
  EXPECT_GE(closed_seen.load(), 1);
}

TEST(MemBudget, TheProcessFiguresComeFromTheRealProcess) {
  uint64_t anon = 1;
  EXPECT_EQ(ledger_process_anon_bytes(nullptr), -1);
  ASSERT_EQ(ledger_process_anon_bytes(&anon), 0);
  EXPECT_GT(anon, 0u) << "a running test holds anonymous memory";
  // Not more than what is resident.
  unsigned long long total = 0, resident = 0;
  // statm counts in pages, and its second field is the resident size, hence the multiplication by
  // the page size below.
  FILE* statm = fopen("/proc/self/statm", "re");
  ASSERT_NE(statm, nullptr);
  ASSERT_EQ(fscanf(statm, "%llu %llu", &total, &resident), 2);
  fclose(statm);
  EXPECT_LE(anon, uint64_t(resident) * uint64_t(sysconf(_SC_PAGESIZE)) * 2) << "allowing for growth in between";

  EXPECT_EQ(ledger_process_heap_free_bytes(nullptr), -1);
  uint64_t heap = 0;
  ASSERT_EQ(ledger_process_heap_free_bytes(&heap), 0);
  // Returns what the call just above measured; another measurement in between could change it.
  EXPECT_EQ(ledger_process_heap_free_last(), heap);
}

}  // namespace
