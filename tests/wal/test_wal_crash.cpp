// Crash safety: a child process appends from several threads to two lanes and reports each acknowledged seq
// through a pipe once its wait returned; it is killed with SIGKILL at a random moment, or from the sync
// observer right before or right after a sync. The parent then drops what a power loss would drop (every file
// cut back to its last synced length) and reads the lanes back: every acknowledged frame must be there intact,
// in order, for each back end. With async_flush an answer runs ahead of its sync by design: there every frame at
// or below the durable seq the child saw must survive. The child's syncs are audited as well.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "wal/wal.h"
#include "wal_test_support.h"

namespace {

using namespace waltest;

enum class Backend { Sync, IoUring, Async, DirectIo };

[[noreturn]] void child_main(const std::string& data_dir, Backend backend, int write_fd, int64_t countdown, int phase,
                            PowerLoss& loss) {
  loss.arm_child();
  quiet_logs();
  auto config = make_config(data_dir);
  snprintf(config->wal_backend, sizeof(config->wal_backend), "%s",
           backend == Backend::IoUring ? "io_uring" : "sync");
  config->async_flush = backend == Backend::Async ? 1 : 0;
  if (backend == Backend::DirectIo) snprintf(config->wal_direct_io, sizeof(config->wal_direct_io), "on");
  config->wal_lane_count = 2;
  config->wal_segment_bytes = 128 * 1024;
  config->wal_segment_count = 64;
  config->wal_max_payload_bytes = 8 * 1024;
  config->wal_group_flush_ns = 50000;
  WalState* wal = wal_state_alloc();
  if (open_from_config(wal, config.get()) != 0) _exit(3);
  audit_register(wal);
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
        AckRecord rec{lane, len, seq, index, wal_lane_durable_seq(wal, lane)};
        if (write(write_fd, &rec, sizeof(rec)) != (ssize_t)sizeof(rec)) _exit(4);
      }
    });
  }
  for (auto& th : threads) th.join();
  _exit(0);
}

struct Counted {
  uint64_t answered = 0;  // acknowledgements the child sent
  uint64_t checked = 0;   // of those, the ones promised durable and checked
};

// One run: start the child, kill it (timer) or let the observer kill it, drop what a power loss drops, then
// check every acknowledged frame.
Counted crash_run(Backend backend, uint32_t seed, bool by_observer) {
  TempDir dir;
  PowerLoss loss(dir.path);
  std::mt19937 rng(seed);
  int64_t countdown = -1;
  int phase = 0;
  if (by_observer) {
    countdown = int64_t(10 + rng() % 200);
    phase = int(rng() % 2);
  }
  int fds[2];
  EXPECT_EQ(0, pipe(fds));
  pid_t pid = fork();
  EXPECT_GE(pid, 0);
  if (pid < 0) return {};
  if (pid == 0) {
    close(fds[0]);
    child_main(dir.path, backend, fds[1], countdown, phase, loss);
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
  EXPECT_TRUE(WIFSIGNALED(wstatus)) << "child exit " << WEXITSTATUS(wstatus);
  if (!WIFSIGNALED(wstatus)) return {};
  EXPECT_EQ(SIGKILL, WTERMSIG(wstatus));
  loss.apply();

  quiet_logs();
  auto config = make_config(dir.path);
  config->wal_lane_count = 2;
  config->wal_segment_bytes = 128 * 1024;
  config->wal_segment_count = 64;
  config->wal_max_payload_bytes = 8 * 1024;
  WalPtr wal = open_wal(config.get());
  EXPECT_TRUE(wal);
  if (!wal) return {};
  // With async_flush an answer comes before its sync: only frames at or below a durable seq the child saw count.
  uint64_t durable_seen[2] = {0, 0};
  for (const AckRecord& a : acks) durable_seen[a.lane] = std::max(durable_seen[a.lane], a.durable);
  std::map<uint64_t, const AckRecord*> want[2];
  Counted counted{acks.size(), 0};
  for (const AckRecord& a : acks) {
    if (backend == Backend::Async && a.seq > durable_seen[a.lane]) continue;
    want[a.lane][a.seq] = &a;
    counted.checked++;
  }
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
      EXPECT_TRUE(it != got.end()) << "acknowledged lane " << lane << " seq " << seq << " lost, seed " << seed;
      if (it == got.end()) return counted;
      std::vector<uint8_t> payload(a->len);
      fill_payload(payload.data(), a->len, lane, a->index);
      EXPECT_EQ(payload, it->second->payload) << "lane " << lane << " seq " << seq;
    }
  }
  return counted;
}

// Each test counts its own acknowledgements, so a test whose children never got to answer fails.
void crash_runs(Backend backend) {
  Counted total;
  for (uint32_t seed : {1000u, 1001u, 1002u, 1003u, 2000u, 2001u, 2002u, 2003u}) {
    Counted c = crash_run(backend, seed, seed >= 2000);
    total.answered += c.answered;
    total.checked += c.checked;
  }
  EXPECT_GT(total.answered, 100u);
  EXPECT_GT(total.checked, 0u);
  printf("acknowledged frames: %llu, checked: %llu\n", (unsigned long long)total.answered,
         (unsigned long long)total.checked);
}

TEST(WalCrash, AcknowledgedFramesSurviveKillWithFdatasync) { crash_runs(Backend::Sync); }
TEST(WalCrash, AcknowledgedFramesSurviveKillWithIoUring) { crash_runs(Backend::IoUring); }
TEST(WalCrash, AcknowledgedFramesSurviveKillWithAsyncFlush) { crash_runs(Backend::Async); }
TEST(WalCrash, AcknowledgedFramesSurviveKillWithDirectIo) { crash_runs(Backend::DirectIo); }

}  // namespace
