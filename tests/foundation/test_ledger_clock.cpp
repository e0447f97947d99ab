// The cluster clock and the virtual clocks bound per thread: each bound thread sees its own clock, an unbound (or
// disabled) one the real monotonic and real-time clocks, the wall offset saturates, advancing is atomic, a null
// clock is ignored, and the hybrid logical clock reads the same virtual wall time.
#include <gtest/gtest.h>

#include <string.h>
#include <time.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "foundation/ledger_clock.h"
#include "foundation/ledger_hlc.h"

namespace {

uint64_t read_ms(clockid_t id) {
  struct timespec now;
  clock_gettime(id, &now);
  return uint64_t(now.tv_sec) * 1000ULL + uint64_t(now.tv_nsec) / 1000000ULL;
}

// Binds a fresh enabled clock to the calling thread for the scope.
struct BoundClock {
  VirtualClock clock;
  BoundClock(uint64_t now_ms, int64_t wall_offset_ms) {
    ledger_clock_init(&clock);
    ledger_clock_set_ms(&clock, now_ms);
    ledger_clock_set_wall_offset_ms(&clock, wall_offset_ms);
    ledger_clock_use_virtual(&clock, 1);
    ledger_clock_bind_thread(&clock);
  }
  ~BoundClock() { ledger_clock_unbind_thread(); }
};

// The real clocks, checked against clock_gettime read just before and just after.
void expect_real_clocks(const char* where) {
  SCOPED_TRACE(where);
  uint64_t mono_lo = read_ms(CLOCK_MONOTONIC);
  uint64_t now = ledger_now_ms();
  uint64_t sim = cluster_sim_now_ms();
  uint64_t mono_hi = read_ms(CLOCK_MONOTONIC);
  EXPECT_GE(now, mono_lo);
  EXPECT_LE(sim, mono_hi);
  EXPECT_LE(now, sim);
  uint64_t wall_lo = read_ms(CLOCK_REALTIME);
  uint64_t wall = ledger_wall_now_ms();
  uint64_t wall_hi = read_ms(CLOCK_REALTIME);
  EXPECT_GE(wall, wall_lo);
  EXPECT_LE(wall, wall_hi);
  uint64_t out = 77;
  EXPECT_EQ(ledger_clock_virtual_now(&out), 0);
  EXPECT_EQ(ledger_clock_virtual_wall_now(&out), 0);
  EXPECT_EQ(out, 77u);
}

TEST(LedgerClock, ThreadsOnTwoVirtualClocksReadTheirOwnTimeAtOnce) {
  struct Seen {
    uint64_t now = 0, sim = 0, wall = 0, virtual_now = 0;
    int has_virtual = 0;
  };
  Seen seen[2];
  const uint64_t start_ms[2] = {5, 9000000};
  const int64_t offset_ms[2] = {1700000000000LL, -1000};
  std::latch bound(3), read(3);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; i++) {
    threads.emplace_back([&, i] {
      BoundClock c(start_ms[i], offset_ms[i]);
      bound.arrive_and_wait();
      seen[i].now = ledger_now_ms();
      seen[i].sim = cluster_sim_now_ms();
      seen[i].wall = ledger_wall_now_ms();
      seen[i].has_virtual = ledger_clock_virtual_now(&seen[i].virtual_now);
      read.arrive_and_wait();
    });
  }
  bound.arrive_and_wait();
  expect_real_clocks("unbound main thread while two others are bound");
  read.arrive_and_wait();
  for (auto& t : threads) t.join();
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(seen[i].now, start_ms[i]);
    EXPECT_EQ(seen[i].sim, start_ms[i]);
    EXPECT_EQ(seen[i].has_virtual, 1);
    EXPECT_EQ(seen[i].virtual_now, start_ms[i]);
    EXPECT_EQ(seen[i].wall, uint64_t(int64_t(start_ms[i]) + offset_ms[i]));
  }
  EXPECT_NE(seen[0].now, seen[1].now);
}

// A binding means nothing while the clock is disabled, and unbinding returns the thread to the real clocks.
TEST(LedgerClock, DisabledOrUnboundClockReadsTheRealClocks) {
  expect_real_clocks("never bound");
  VirtualClock clock;
  ledger_clock_init(&clock);
  ledger_clock_set_ms(&clock, 42);
  ledger_clock_bind_thread(&clock);
  expect_real_clocks("bound, not enabled");
  ledger_clock_use_virtual(&clock, 7);  // any non-zero flag enables
  EXPECT_EQ(clock.enabled, 1u);
  EXPECT_EQ(ledger_now_ms(), 42u);
  ledger_clock_use_virtual(&clock, 0);
  expect_real_clocks("bound, disabled again");
  ledger_clock_use_virtual(&clock, 1);
  ledger_clock_unbind_thread();
  expect_real_clocks("unbound");
  ledger_clock_bind_thread(nullptr);
  expect_real_clocks("bound to null");
}

TEST(LedgerClock, WallTimeAddsTheOffsetAndSaturates) {
  struct Case {
    uint64_t now_ms;
    int64_t offset_ms;
    uint64_t wall_ms;
  } cases[] = {
      {5, -10, 0},
      {5, -5, 0},
      {5, -4, 1},
      {0, INT64_MIN, 0},
      {UINT64_MAX, INT64_MIN, UINT64_MAX - (uint64_t(1) << 63)},
      {1000, 1700000000000LL, 1700000001000ULL},
      {UINT64_MAX - 1, 5, UINT64_MAX},
      {UINT64_MAX, INT64_MAX, UINT64_MAX},
      {UINT64_MAX - uint64_t(INT64_MAX), INT64_MAX, UINT64_MAX},
      {UINT64_MAX, 0, UINT64_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "now " << c.now_ms << " offset " << c.offset_ms);
    BoundClock bound(c.now_ms, c.offset_ms);
    uint64_t wall = 0;
    ASSERT_EQ(ledger_clock_virtual_wall_now(&wall), 1);
    EXPECT_EQ(wall, c.wall_ms);
    EXPECT_EQ(ledger_wall_now_ms(), c.wall_ms);
    EXPECT_EQ(ledger_now_ms(), c.now_ms);  // the offset moves wall time only
  }
}

// Several threads advancing one clock lose no step; a thread bound to it meanwhile never sees time go back.
TEST(LedgerClock, AdvanceIsAtomicAcrossThreads) {
  constexpr int ADVANCERS = 4;
  constexpr uint64_t STEPS = 20000, STEP_MS = 3, START_MS = 1000;
  VirtualClock clock;
  ledger_clock_init(&clock);
  ledger_clock_set_ms(&clock, START_MS);
  ledger_clock_use_virtual(&clock, 1);
  std::atomic<bool> done{false};
  std::atomic<uint64_t> backwards{0}, last_seen{0};
  std::thread reader([&] {
    ledger_clock_bind_thread(&clock);
    uint64_t last = 0;
    for (uint64_t n = 0; n < 10 * STEPS && !done.load(); n++) {
      uint64_t now = ledger_now_ms();
      if (now < last) backwards.fetch_add(1);
      last = now;
    }
    last_seen.store(last);
    ledger_clock_unbind_thread();
  });
  std::vector<std::thread> advancers;
  for (int i = 0; i < ADVANCERS; i++) {
    advancers.emplace_back([&] {
      for (uint64_t n = 0; n < STEPS; n++) ledger_clock_advance_ms(&clock, STEP_MS);
    });
  }
  for (auto& t : advancers) t.join();
  done.store(true);
  reader.join();
  EXPECT_EQ(clock.now_ms, START_MS + ADVANCERS * STEPS * STEP_MS);
  EXPECT_EQ(backwards.load(), 0u);
  EXPECT_LE(last_seen.load(), clock.now_ms);
}

TEST(LedgerClock, NullClocksAreIgnored) {
  ledger_clock_init(nullptr);
  ledger_clock_use_virtual(nullptr, 1);
  ledger_clock_set_ms(nullptr, 5);
  ledger_clock_advance_ms(nullptr, 5);
  ledger_clock_set_wall_offset_ms(nullptr, 5);
  expect_real_clocks("after setters on null");
  // A bound clock is not touched by setters given null.
  BoundClock bound(10, 20);
  ledger_clock_set_ms(nullptr, 99);
  ledger_clock_advance_ms(nullptr, 99);
  ledger_clock_set_wall_offset_ms(nullptr, 99);
  ledger_clock_use_virtual(nullptr, 0);
  EXPECT_EQ(ledger_now_ms(), 10u);
  EXPECT_EQ(ledger_wall_now_ms(), 30u);
  // A null out pointer still answers whether a virtual clock is in use.
  EXPECT_EQ(ledger_clock_virtual_now(nullptr), 1);
  EXPECT_EQ(ledger_clock_virtual_wall_now(nullptr), 1);
}

TEST(LedgerClock, InitZeroesTheClock) {
  VirtualClock clock;
  memset(&clock, 0xA5, sizeof(clock));
  ledger_clock_init(&clock);
  EXPECT_EQ(clock.enabled, 0u);
  EXPECT_EQ(clock.wall_offset_ms, 0);
  EXPECT_EQ(clock.now_ms, 0u);
}

// The hybrid logical clock stamps from the virtual wall time, the same value ledger_wall_now_ms gives.
TEST(LedgerClock, HybridClockStampsTheVirtualWallTime) {
  const uint64_t wall_ms = 1700000000123ULL;
  BoundClock bound(123, int64_t(wall_ms - 123));
  LedgerClock hlc;
  ledger_hlc_seed(&hlc);
  HlcTimestamp first = ledger_hlc_now(&hlc);
  EXPECT_EQ(ledger_hlc_physical_ms(first), wall_ms);
  EXPECT_EQ(ledger_hlc_physical_ms(first), ledger_wall_now_ms());
  ledger_clock_advance_ms(&bound.clock, 250);
  EXPECT_EQ(ledger_hlc_physical_ms(ledger_hlc_now(&hlc)), wall_ms + 250);
  EXPECT_EQ(ledger_now_ms(), 373u);
}

}  // namespace
