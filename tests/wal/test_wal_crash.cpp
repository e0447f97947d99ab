// Crash safety: a child process appends from several threads to two lanes and reports each acknowledged seq
// through a pipe once its wait returned; it is killed with SIGKILL at a random moment, or from the sync
// observer right before or right after a sync. Reading the lanes back must find every acknowledged frame
// intact, in order, for each back end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <random>
#include <thread>
#include <vector>

#include "wal/wal.h"
#include "wal_test_support.h"

namespace {

using namespace waltest;

enum class Backend { Sync, IoUring, Async, DirectIo };

[[noreturn]] void child_main(const std::string& data_dir, Backend backend, int write_fd, int64_t countdown, int phase) {
  quiet_logs();
  auto engine = make_engine(data_dir);
  snprintf(engine->config.wal_backend, sizeof(engine->config.wal_backend), "%s",
           backend == Backend::IoUring ? "io_uring" : "sync");
  engine->config.async_flush = backend == Backend::Async ? 1 : 0;
  if (backend == Backend::DirectIo) snprintf(engine->config.wal_direct_io, sizeof(engine->config.wal_direct_io), "on");
  engine->config.wal_lane_count = 2;
  engine->config.wal_segment_bytes = 128 * 1024;
  engine->config.wal_segment_count = 64;
  engine->config.wal_max_payload_bytes = 8 * 1024;
  engine->config.wal_group_flush_ns = 50000;
  WalState* wal = new WalState();
  if (wal_init(wal, engine.get()) != 0) _exit(3);
  if (countdown >= 0) arm_kill_at_sync(countdown, phase);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; t++) {
    threads.emplace_back([=] {
      for (uint64_t i = 0;; i++) {
        uint32_t lane = uint32_t(t % 2);
        uint64_t index = (uint64_t(t) << 32) | i;
        uint32_t len = uint32_t(1 + (index * 2654435761u) % 3000);
        uint64_t seq = append(wal, lane, len, index);
        if (seq == 0) continue;
        AckRecord rec{lane, len, seq, index};
        if (write(write_fd, &rec, sizeof(rec)) != (ssize_t)sizeof(rec)) _exit(4);
      }
    });
  }
  for (auto& th : threads) th.join();
  _exit(0);
}

// Acknowledgements seen over all runs of a test, so a test whose child never got to write fails.
uint64_t g_total_acks = 0;

// One run: start the child, kill it (timer) or let the observer kill it, then check every acknowledged frame.
void crash_run(Backend backend, uint32_t seed, bool by_observer) {
  TempDir dir;
  std::mt19937 rng(seed);
  int64_t countdown = -1;
  int phase = 0;
  if (by_observer) {
    countdown = int64_t(10 + rng() % 200);
    phase = int(rng() % 2);
  }
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    child_main(dir.path, backend, fds[1], countdown, phase);
  }
  close(fds[1]);
  if (!by_observer) {
    usleep(20000 + rng() % 150000);
    kill(pid, SIGKILL);
  }
  std::vector<AckRecord> acks;
  // Read until the child is gone; a watchdog kill bounds the wait if the observer never fires.
  std::thread watchdog([pid] {
    for (int i = 0; i < 100; i++) {
      if (kill(pid, 0) != 0) return;
      usleep(100000);
    }
    kill(pid, SIGKILL);
  });
  AckRecord rec;
  ssize_t n;
  while ((n = read(fds[0], &rec, sizeof(rec))) == (ssize_t)sizeof(rec)) acks.push_back(rec);
  close(fds[0]);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  watchdog.join();
  g_total_acks += acks.size();
  ASSERT_TRUE(WIFSIGNALED(wstatus)) << "child exit " << WEXITSTATUS(wstatus);
  EXPECT_EQ(SIGKILL, WTERMSIG(wstatus));

  quiet_logs();
  auto engine = make_engine(dir.path);
  engine->config.wal_lane_count = 2;
  engine->config.wal_segment_bytes = 128 * 1024;
  engine->config.wal_segment_count = 64;
  engine->config.wal_max_payload_bytes = 8 * 1024;
  WalPtr wal = open_wal(engine.get());
  ASSERT_TRUE(wal);
  std::map<uint64_t, const AckRecord*> want[2];
  for (const AckRecord& a : acks) want[a.lane][a.seq] = &a;
  for (uint32_t lane = 0; lane < 2; lane++) {
    LaneRead r = read_lane(wal.get(), lane, false);
    EXPECT_FALSE(r.failed) << r.reason << " seed " << seed;
    std::map<uint64_t, const Frame*> got;
    uint64_t prev = 0;
    for (const Frame& f : r.frames) {
      EXPECT_GT(f.header.batch_seq, prev);
      prev = f.header.batch_seq;
      got[f.header.batch_seq] = &f;
    }
    for (const auto& [seq, a] : want[lane]) {
      auto it = got.find(seq);
      ASSERT_TRUE(it != got.end()) << "acknowledged lane " << lane << " seq " << seq << " lost, seed " << seed;
      std::vector<uint8_t> payload(a->len);
      fill_payload(payload.data(), a->len, lane, a->index);
      ASSERT_EQ(payload, it->second->payload) << "lane " << lane << " seq " << seq;
    }
  }
}

void crash_runs(Backend backend) {
  for (uint32_t run = 0; run < 4; run++) crash_run(backend, 1000 + run, false);
  for (uint32_t run = 0; run < 4; run++) crash_run(backend, 2000 + run, true);
  EXPECT_GT(g_total_acks, 100u);
  printf("acknowledged frames checked: %llu\n", (unsigned long long)g_total_acks);
}

TEST(WalCrash, AcknowledgedFramesSurviveKillWithFdatasync) { crash_runs(Backend::Sync); }
TEST(WalCrash, AcknowledgedFramesSurviveKillWithIoUring) { crash_runs(Backend::IoUring); }
TEST(WalCrash, AcknowledgedFramesSurviveKillWithAsyncFlush) { crash_runs(Backend::Async); }
TEST(WalCrash, AcknowledgedFramesSurviveKillWithDirectIo) { crash_runs(Backend::DirectIo); }

}  // namespace
