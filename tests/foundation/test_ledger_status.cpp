// Status table, classification and the time primitives.
#include <gtest/gtest.h>

#include <string.h>

#include "foundation/ledger_status.h"

// Pins down the status codes' names and classes, the rounding to a power of two, the clock helpers
// and the cancel-safe condition waits. The first tests are plain tables over pure functions. The
// last one runs a real thread that blocks on a condition, cancels it, and then tests the mutex
// both of them share.
TEST(LedgerStatus, NamesAndUnknownCodes) {
  struct Case {
    uint32_t code;
    const char* name;
  } cases[] = {{0, "OK"},
               {1, "OK_DUPLICATE"},
               {12, "ERR_QUORUM_TIMEOUT"},
               {17, "ERR_CORRUPTION"},
               {45, "RESERVED_45"},
               {46, "RESERVED_46"},
               {47, "ERR_EXPORT_GROUP_CONFLICT"},
               {48, "ERR_RECONFIG_NO_QUORUM"},
               {49, "ERR_UNKNOWN"},
               {0xFFFFFFFFu, "ERR_UNKNOWN"}};
  for (const Case& c : cases) EXPECT_STREQ(ledger_status_str(c.code), c.name) << c.code;
}

TEST(LedgerStatus, EveryCodeHasExactlyOneClass) {
  // Codes 0 and 1 are successes and these nine may be retried; everything else up to 199 must be
  // permanent, including numbers from 49 on that have no name of their own.
  const uint32_t retryable[] = {4, 10, 12, 13, 14, 18, 21, 38, 48};
  for (uint32_t code = 0; code < 200; code++) {
    bool expect_retry = false;
    for (uint32_t r : retryable) expect_retry |= (r == code);
    bool ok = ledger_status_is_ok(code);
    bool retry = ledger_status_is_retryable(code);
    bool perm = ledger_status_is_permanent(code);
    EXPECT_EQ(ok, code < 2) << code;
    EXPECT_EQ(retry, expect_retry) << code;
    EXPECT_EQ(int(ok) + int(retry) + int(perm), 1) << code;
  }
  EXPECT_TRUE(ledger_status_is_permanent(0xFFFFFFFFu));
}

// Zero rounds up to 1, and anything above 2^31 is held at 2^31, since the next power would not fit
// in 32 bits.
TEST(LedgerStatus, NextPow2) {
  struct Case {
    uint32_t in, out;
  } cases[] = {{0, 1}, {1, 1}, {2, 2}, {3, 4}, {1000, 1024}, {1024, 1024}, {(1u << 31), (1u << 31)},
               {(1u << 31) + 1, (1u << 31)}, {0xFFFFFFFFu, (1u << 31)}};
  for (const Case& c : cases) EXPECT_EQ(ledger_next_pow2_u32(c.in), c.out) << c.in;
}

TEST(LedgerStatus, RealtimeDeadlineIsNormalised) {
  struct timespec before, deadline;
  clock_gettime(CLOCK_REALTIME, &before);
  // This is 2 s and 999999999 ns, so nearly any current time forces a carry: 500 ns past a second
  // sums to 1000000499 ns, which must become one more second and 499 ns.
  ledger_make_realtime_deadline(2999999999ULL, &deadline);
  EXPECT_LT(deadline.tv_nsec, 1000000000L);
  EXPECT_GE(deadline.tv_nsec, 0);
  int64_t delta_ns = (int64_t(deadline.tv_sec) - before.tv_sec) * 1000000000LL + (deadline.tv_nsec - before.tv_nsec);
  EXPECT_GE(delta_ns, 2999999999LL);
  ledger_make_realtime_deadline(1, nullptr);  // must not crash
}

TEST(LedgerStatus, MonotonicClockAdvances) {
  uint64_t a = ledger_mono_ns();
  uint64_t b = ledger_mono_ns();
  EXPECT_GE(b, a);
  EXPECT_GT(a, 0u);
}

namespace {
// Lives on the test's stack and is used by the waiting thread, so that thread must be joined
// before the fixture goes out of scope.
struct CancelFixture {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
  bool timed = false;
};

void* wait_forever(void* arg) {
  auto* f = static_cast<CancelFixture*>(arg);
  pthread_mutex_lock(&f->mutex);
  if (f->timed) {
    struct timespec deadline;
    // An hour ahead, so cancellation and not the timeout is what ends the wait.
    ledger_make_realtime_deadline(3600ULL * 1000000000ULL, &deadline);
    for (;;) ledger_cond_timedwait_cancel_safe(&f->cond, &f->mutex, &deadline);
  }
  for (;;) ledger_cond_wait_cancel_safe(&f->cond, &f->mutex);
  return nullptr;
}
}  // namespace

// A thread cancelled inside the wait must not leave the mutex locked behind it.
TEST(LedgerStatus, CancelledWaiterReleasesMutex) {
  for (bool timed : {false, true}) {
    CancelFixture f;
    f.timed = timed;
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, wait_forever, &f), 0);
    // Wait until the thread sits in the wait (the mutex is free again while it waits).
    for (int i = 0; i < 2000; i++) {
      if (pthread_mutex_trylock(&f.mutex) == 0) {
        pthread_mutex_unlock(&f.mutex);
        break;
      }
      struct timespec pause = {0, 1000000};
      nanosleep(&pause, nullptr);
    }
    ASSERT_EQ(pthread_cancel(thread), 0);
    // The join comes first so that the thread's cancellation cleanup has finished. Trylock then
    // reports a mutex left locked as a failure, where a plain lock would hang the test.
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    EXPECT_EQ(pthread_mutex_trylock(&f.mutex), 0) << "timed=" << timed;
    pthread_mutex_unlock(&f.mutex);
  }
}
