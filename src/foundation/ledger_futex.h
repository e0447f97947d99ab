// Futex wait and wake on a 32-bit atomic word, and the adaptive lock built on them: a short pause spin, then a
// sleep in the kernel until the holder's unlock wakes exactly one sleeper.
// Invariant: a lock word reads 0 free, 1 held, 2 held with possible sleepers; an unlock that finds 2 always wakes
// one sleeper, and one that finds 1 makes no system call. Callers: the partition-index and account-slab locks,
// and the engine's watermark sleepers.
#pragma once

#include <linux/futex.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

// Sleeps while *word still equals expected, until a wake, a signal or the relative timeout (none: no limit).
// Returns at once when the word differs; callers re-check their condition after every return.
inline long ledger_futex_wait(std::atomic<uint32_t>* word, uint32_t expected, const struct timespec* timeout) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, timeout, nullptr, 0);
}

// Wakes up to count sleepers on word.
inline long ledger_futex_wake(std::atomic<uint32_t>* word, int count) {
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

inline void ledger_cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

constexpr uint32_t LEDGER_LOCK_FREE = 0;
constexpr uint32_t LEDGER_LOCK_HELD = 1;
constexpr uint32_t LEDGER_LOCK_CONTENDED = 2;  // held, and a thread may be asleep on the word
// Pause rounds before a waiter sleeps: enough to outlast a short critical section on a running holder, short
// enough that a waiter behind a descheduled holder gives its core back instead of burning it.
constexpr uint32_t LEDGER_LOCK_SPIN_ROUNDS = 128;

// The contended path: spin while the holder is likely running, then mark the word contended and sleep on it.
// A thread that takes the lock from here leaves the word at 2 (it cannot know whether others still sleep), which
// costs at most one spare wake at its unlock.
inline void ledger_futex_lock_slow(std::atomic<uint32_t>* word) {
  uint32_t c = word->load(std::memory_order_relaxed);
  for (uint32_t rounds = 0; rounds < LEDGER_LOCK_SPIN_ROUNDS; ++rounds) {
    if (c == LEDGER_LOCK_FREE &&
        word->compare_exchange_weak(c, LEDGER_LOCK_HELD, std::memory_order_acquire, std::memory_order_relaxed)) {
      return;
    }
    ledger_cpu_pause();
    c = word->load(std::memory_order_relaxed);
  }
  c = word->exchange(LEDGER_LOCK_CONTENDED, std::memory_order_acquire);
  while (c != LEDGER_LOCK_FREE) {
    ledger_futex_wait(word, LEDGER_LOCK_CONTENDED, nullptr);
    c = word->exchange(LEDGER_LOCK_CONTENDED, std::memory_order_acquire);
  }
}

inline void ledger_futex_lock(std::atomic<uint32_t>* word) {
  uint32_t expected = LEDGER_LOCK_FREE;
  if (word->compare_exchange_strong(expected, LEDGER_LOCK_HELD, std::memory_order_acquire, std::memory_order_relaxed)) {
    return;
  }
  ledger_futex_lock_slow(word);
}

// Takes the lock only when it is free now: no spin, no sleep.
inline bool ledger_futex_try_lock(std::atomic<uint32_t>* word) {
  uint32_t expected = LEDGER_LOCK_FREE;
  return word->compare_exchange_strong(expected, LEDGER_LOCK_HELD, std::memory_order_acquire,
                                       std::memory_order_relaxed);
}

inline void ledger_futex_unlock(std::atomic<uint32_t>* word) {
  if (word->exchange(LEDGER_LOCK_FREE, std::memory_order_release) == LEDGER_LOCK_CONTENDED) {
    ledger_futex_wake(word, 1);
  }
}
