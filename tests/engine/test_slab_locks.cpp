// Partition-slab and account-slab locks, one table of cases over both: many threads counting under the lock
// while a holder keeps it long enough that waiters fall asleep on the word, the count exact afterwards; and a
// waiter that is asleep in the kernel on a held lock is woken by the holder's unlock, not by luck or a timeout.
#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "engine/ledger_engine.h"
#include "foundation/ledger_futex.h"
#include "store/ledger_partition_index.h"

namespace {

// Failure bound only: every wait below ends as soon as its condition holds.
constexpr auto GENEROUS = std::chrono::seconds(60);

enum LockKind { PARTITION_SLAB, ACCOUNT_SLAB };

// One lock of either kind, reached through the functions the engine calls.
struct SlabLock {
  LockKind kind;
  PartitionSlab partition{};
  AccountSlab account{};

  explicit SlabLock(LockKind k) : kind(k) {}
  void lock() {
    if (kind == PARTITION_SLAB) {
      partition_lock(&partition);
    } else {
      ledger_account_slab_lock(&account);
    }
  }
  void unlock() {
    if (kind == PARTITION_SLAB) {
      partition_unlock(&partition);
    } else {
      ledger_account_slab_unlock(&account);
    }
  }
  std::atomic<uint32_t>* word() { return kind == PARTITION_SLAB ? &partition.lock : &account.lock; }
};

// True once the word reads "held with sleepers", false at the deadline.
bool await_contended(std::atomic<uint32_t>* word) {
  auto deadline = std::chrono::steady_clock::now() + GENEROUS;
  while (word->load() != LEDGER_LOCK_CONTENDED) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// The scheduler state letter of one thread of this process ('S': asleep in the kernel), '?' when unreadable.
char thread_state(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return '?';
  size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return '?';
  return line[close + 2];
}

class SlabLockTest : public ::testing::TestWithParam<LockKind> {};

TEST_P(SlabLockTest, CountsExactlyUnderContentionWithSleepers) {
  constexpr int THREADS = 8;
  constexpr int ROUNDS = 20000;
  constexpr int HOLDS = 4;
  SlabLock lk(GetParam());
  uint64_t counter = 0;  // plain on purpose: only the lock orders its updates
  std::atomic<int> finished{0};

  // The holder takes the lock before any worker starts, so the workers' first attempts must spin, mark the
  // word contended and sleep.
  lk.lock();
  std::vector<std::thread> workers;
  for (int t = 0; t < THREADS; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < ROUNDS; ++i) {
        lk.lock();
        ++counter;
        lk.unlock();
      }
      finished.fetch_add(1);
    });
  }
  bool saw_sleepers = await_contended(lk.word());
  counter += 1;
  lk.unlock();
  EXPECT_TRUE(saw_sleepers) << "no waiter ever marked the word contended";

  // A few more long holds while the workers still run; each ends once a waiter has marked the word (or the
  // workers are all done, when nobody is left to).
  for (int h = 1; h < HOLDS; ++h) {
    lk.lock();
    auto deadline = std::chrono::steady_clock::now() + GENEROUS;
    while (lk.word()->load() != LEDGER_LOCK_CONTENDED && finished.load() < THREADS &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    counter += 1;
    lk.unlock();
  }
  for (auto& w : workers)
    w.join();
  EXPECT_EQ(uint64_t(THREADS) * ROUNDS + HOLDS, counter);
  EXPECT_EQ(LEDGER_LOCK_FREE, lk.word()->load());
}

TEST_P(SlabLockTest, UnlockWakesASleepingWaiter) {
  SlabLock lk(GetParam());
  lk.lock();
  EXPECT_EQ(LEDGER_LOCK_HELD, lk.word()->load()) << "an uncontended hold makes no sleeper mark";

  std::promise<pid_t> tid_promise;
  std::future<pid_t> tid_future = tid_promise.get_future();
  std::promise<void> acquired;
  std::future<void> acquired_future = acquired.get_future();
  bool inside = false;
  std::thread waiter([&] {
    tid_promise.set_value(pid_t(syscall(SYS_gettid)));
    lk.lock();
    inside = true;
    lk.unlock();
    acquired.set_value();
  });
  pid_t tid = tid_future.get();

  // The waiter has marked the word and then gone to sleep in the kernel: its only sleep after the mark is the
  // futex wait, so from here only a wake brings it back.
  ASSERT_TRUE(await_contended(lk.word()));
  auto deadline = std::chrono::steady_clock::now() + GENEROUS;
  char state = thread_state(tid);
  while (state != 'S' && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
    state = thread_state(tid);
  }
  EXPECT_EQ('S', state) << "the waiter never went to sleep";
  EXPECT_EQ(std::future_status::timeout, acquired_future.wait_for(std::chrono::seconds(0)))
      << "the waiter took a held lock";

  lk.unlock();
  std::future_status woke = acquired_future.wait_for(GENEROUS);
  EXPECT_EQ(std::future_status::ready, woke) << "the unlock left the sleeper asleep";
  if (woke != std::future_status::ready) {
    // Rescue the stuck waiter so the test ends with a failure instead of hanging.
    ledger_futex_wake(lk.word(), 1);
    acquired_future.wait();
  }
  waiter.join();
  EXPECT_TRUE(inside);
  EXPECT_EQ(LEDGER_LOCK_FREE, lk.word()->load());
}

INSTANTIATE_TEST_SUITE_P(BothSlabLocks, SlabLockTest, ::testing::Values(PARTITION_SLAB, ACCOUNT_SLAB),
                         [](const ::testing::TestParamInfo<LockKind>& info) {
                           return std::string(info.param == PARTITION_SLAB ? "Partition" : "Account");
                         });

}  // namespace
