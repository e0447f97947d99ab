// The C library's heap calls made first by many threads at once, in fresh processes: each child process starts its
// threads together on the trim and the free-bytes read, and must exit cleanly. Under a sanitizer that replaces
// malloc, glibc's own allocator is first set up by one of these calls; unguarded, a few children in twenty crashed
// in the trim or aborted as a thread exited.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "foundation/ledger_heap.h"

namespace {

constexpr int CHILDREN = 20;
constexpr int THREADS = 16;

// The child: every thread waits for the start, then trims and reads; 0 once all are joined.
int child_run() {
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < THREADS; i++) {
    threads.emplace_back([&go, i] {
      while (!go.load()) {
      }
      if (i % 2 == 0) ledger_heap_trim();
      (void)ledger_heap_free_bytes();
    });
  }
  go.store(true);
  for (std::thread& t : threads)
    t.join();
  return 0;
}

TEST(LedgerHeap, FirstCallsFromManyThreadsAtOnceLeaveEveryProcessWhole) {
  for (int c = 0; c < CHILDREN; c++) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(child_run());
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "child " << c << " ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "child " << c;
  }
}

}  // namespace
