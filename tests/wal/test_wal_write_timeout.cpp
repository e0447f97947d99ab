// A slow device is not a failed one: a device call that hangs (held by a test seam: a sync, an io_uring
// completion, a direct-I/O flush, a frame write) only delays its waiters. wal_write_timeout_us bounds how long a
// caller looks (wal_wait_bounded answers 0 past it) but fails nothing: the WAL stays healthy, and once the call
// returns every frame it carried is durable and its waiter answered with its seq. 0 means no bound.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "wal/wal.h"
#include "wal/wal_internal.h"
#include "wal_test_support.h"

namespace {

using namespace waltest;

// The callers' bound: short, since passing it changes nothing but the bounded look's answer.
constexpr uint32_t BOUND_US = 50000;

// Polls until the condition holds, at most bound_ms: waits for a state, never for luck.
bool eventually(const std::function<bool()>& cond, uint64_t bound_ms = 10000) {
  uint64_t deadline = ledger_mono_ns() + bound_ms * 1000000ULL;
  while (!cond()) {
    if (ledger_mono_ns() > deadline) return false;
    usleep(1000);
  }
  return true;
}

struct FaultReset {
  ~FaultReset() { wal_fault_injection_reset(); }
};

// Lets a held call go on any exit, before the threads waiting on it are joined.
struct ReleaseHolds {
  ~ReleaseHolds() {
    g_wal_test_faults.hold_syncs = 0;
    g_wal_test_faults.hold_writes = 0;
  }
};

// One append on its own thread: a bounded look first (its answer and when it came), then the wait for the outcome.
struct Appender {
  std::thread thread;
  std::atomic<bool> looked{false};
  std::atomic<bool> done{false};
  int bounded = -1;
  uint64_t looked_ns = 0;
  uint64_t seq = 0;
  uint32_t status = 0;
  uint64_t waited_ns = 0;

  void start(WalState* wal, uint32_t lane, uint64_t index) {
    thread = std::thread([this, wal, lane, index] {
      WalSubmitBatch* b = wal_batch_alloc(wal, 100);
      b->lane = uint16_t(lane);
      b->ledger_id = 7;
      b->count = 1;
      b->payload_len = 100;
      fill_payload(b->payload, 100, lane, index);
      uint64_t t0 = ledger_mono_ns();
      if (wal_submit(wal, b) == 0) {
        bounded = wal_wait_bounded(wal, b, t0);
        looked_ns = ledger_mono_ns() - t0;
        looked = true;
        seq = wal_wait(wal, b);
      }
      looked = true;
      waited_ns = ledger_mono_ns() - t0;
      status = wal_batch_result(b);
      wal_batch_free(wal, b);
      done = true;
    });
  }
  ~Appender() {
    if (thread.joinable()) thread.join();
  }
};

enum class Hang { Sync, IoUringCompletion, IoUringFallbackWrite, DirectIoFlush, AsyncFrameWrite, InlineSync };

struct HangCase {
  const char* name;
  Hang hang;
};

void configure(NodeConfig* c, Hang hang) {
  bool ring = hang == Hang::IoUringCompletion || hang == Hang::IoUringFallbackWrite;
  snprintf(c->wal_backend, sizeof(c->wal_backend), "%s", ring ? "io_uring" : "sync");
  c->async_flush = hang == Hang::AsyncFrameWrite ? 1 : 0;
  if (hang == Hang::DirectIoFlush) snprintf(c->wal_direct_io, sizeof(c->wal_direct_io), "%s", "on");
  c->wal_lane_count = 2;
  c->wal_write_timeout_us = BOUND_US;
}

std::atomic<int>& hold_of(Hang hang) {
  bool write = hang == Hang::DirectIoFlush || hang == Hang::AsyncFrameWrite || hang == Hang::IoUringFallbackWrite;
  return write ? g_wal_test_faults.hold_writes : g_wal_test_faults.hold_syncs;
}

TEST(WalWriteTimeout, AHungDeviceCallOnlyDelaysItsWaitersAndLatchesNothing) {
  const HangCase cases[] = {
      {"fdatasync of a writer group", Hang::Sync},
      {"io_uring completion", Hang::IoUringCompletion},
      {"frame write, io_uring refusing the sync (blocking fallback)", Hang::IoUringFallbackWrite},
      {"direct-I/O stage flush", Hang::DirectIoFlush},
      {"frame write with async_flush", Hang::AsyncFrameWrite},
      {"fdatasync of the inline write", Hang::InlineSync},
  };
  for (const HangCase& c : cases) {
    SCOPED_TRACE(c.name);
    quiet_logs();
    FaultReset reset;
    TempDir dir;
    auto config = make_config(dir.path);
    configure(config.get(), c.hang);
    WalPtr wal = open_wal(config.get());
    ASSERT_TRUE(wal);
    WalMetrics m;
    wal_get_metrics(wal.get(), &m);
    bool ring = c.hang == Hang::IoUringCompletion || c.hang == Hang::IoUringFallbackWrite;
    ASSERT_EQ(uint32_t(ring ? WAL_BACKEND_IO_URING : WAL_BACKEND_SYNC), (m.backend_word >> 8) & 0xFF);
    ASSERT_EQ(c.hang == Hang::DirectIoFlush ? 1u : 0u, m.dio_active);
    if (c.hang == Hang::IoUringFallbackWrite) g_wal_test_faults.iouring_submit_fail = 1;
    // Lane 0 takes a lone submit inline in the caller's thread; lane 1 goes through the writer.
    uint32_t lane = c.hang == Hang::InlineSync ? 0 : 1;
    ASSERT_EQ(1u, append(wal.get(), lane, 100, 1));

    hold_of(c.hang) = 1;
    Appender first, queued;
    ReleaseHolds release;
    first.start(wal.get(), lane, 2);
    ASSERT_TRUE(eventually([] { return g_wal_test_faults.holds_caught.load() > 0; })) << "the call was never held";
    queued.start(wal.get(), lane, 3);
    // The bound passes for the waiter queued behind the hung call (and for the one on it, unless it is the inline
    // caller making the call itself): each look answers 0 at its bound while the call still hangs.
    ASSERT_TRUE(eventually([&] { return queued.looked.load(); })) << "the bounded look did not return";
    EXPECT_EQ(0, queued.bounded);
    EXPECT_GE(queued.looked_ns, uint64_t(BOUND_US) * 1000);
    if (c.hang != Hang::InlineSync) {
      ASSERT_TRUE(eventually([&] { return first.looked.load(); }));
      EXPECT_EQ(0, first.bounded);
    }
    EXPECT_EQ(1, hold_of(c.hang).load()) << "still hung while they looked";
    EXPECT_FALSE(first.done.load());
    EXPECT_FALSE(queued.done.load());
    EXPECT_FALSE(wal->unhealthy.load()) << "elapsed time latched the WAL";

    hold_of(c.hang) = 0;
    ASSERT_TRUE(eventually([&] { return first.done.load() && queued.done.load(); }));
    first.thread.join();
    queued.thread.join();
    // The call came back: both frames are durable and answered with their seqs, and the log goes on.
    EXPECT_EQ(0u, first.status);
    EXPECT_EQ(2u, first.seq);
    EXPECT_EQ(0u, queued.status);
    EXPECT_EQ(3u, queued.seq);
    EXPECT_FALSE(wal->unhealthy.load());
    EXPECT_EQ(4u, append(wal.get(), lane, 100, 4));
    ASSERT_TRUE(eventually([&] { return wal->batches_out.load() == 0; }));
    // With async_flush the sync thread raises the durable seq after the answers.
    EXPECT_TRUE(eventually([&] { return wal_lane_durable_seq(wal.get(), lane) == 4; }));
    LaneRead r = read_lane(wal.get(), lane, true);
    ASSERT_EQ(4u, r.frames.size());
    for (uint32_t i = 0; i < 4; i++) EXPECT_EQ(uint64_t(i + 1), r.frames[i].header.batch_seq);
    EXPECT_GE(wal->counters.write_timeouts.load(), 1u);
  }
}

TEST(WalWriteTimeout, ZeroMeansNoBound) {
  quiet_logs();
  FaultReset reset;
  TempDir dir;
  auto config = make_config(dir.path);
  configure(config.get(), Hang::Sync);
  config->wal_write_timeout_us = 0;
  WalPtr wal = open_wal(config.get());
  ASSERT_TRUE(wal);
  g_wal_test_faults.hold_syncs = 1;
  Appender a;
  ReleaseHolds release;
  a.start(wal.get(), 1, 1);
  ASSERT_TRUE(eventually([] { return g_wal_test_faults.holds_caught.load() > 0; }));
  // Without a bound the look hands straight over to the wait, which waits the call out.
  ASSERT_TRUE(eventually([&] { return a.looked.load(); }));
  EXPECT_EQ(1, a.bounded);
  usleep(4 * BOUND_US);
  EXPECT_FALSE(a.done.load());
  g_wal_test_faults.hold_syncs = 0;
  ASSERT_TRUE(eventually([&] { return a.done.load(); }));
  EXPECT_EQ(0u, a.status);
  EXPECT_EQ(1u, a.seq);
  EXPECT_FALSE(wal->unhealthy.load());
  EXPECT_EQ(0u, wal->counters.write_timeouts.load());
}

// Every sync is slow but completes: the waiters queued longest pass their bound, and every one of them is still
// answered with its durable seq; nothing is refused and the WAL never latches.
TEST(WalWriteTimeout, ALongQueueOfSlowSyncsAnswersEveryWaiter) {
  quiet_logs();
  FaultReset reset;
  TempDir dir;
  auto config = make_config(dir.path);
  configure(config.get(), Hang::Sync);
  config->wal_group_max_batches = 1;
  WalPtr wal = open_wal(config.get());
  ASSERT_TRUE(wal);
  g_wal_test_faults.sync_delay_us = 20000;
  constexpr int THREADS = 24;  // 24 syncs of 20 ms: the last waiter queues about 480 ms, far past the bound
  std::vector<std::unique_ptr<Appender>> appenders;
  for (int t = 0; t < THREADS; t++) {
    appenders.push_back(std::make_unique<Appender>());
    appenders.back()->start(wal.get(), 1, uint64_t(t + 1));
  }
  uint64_t longest = 0;
  int past_bound = 0;
  for (auto& a : appenders) {
    a->thread.join();
    EXPECT_EQ(0u, a->status);
    EXPECT_NE(0u, a->seq);
    longest = std::max(longest, a->waited_ns);
    past_bound += a->bounded == 0 ? 1 : 0;
  }
  EXPECT_GT(longest, uint64_t(BOUND_US) * 1000) << "the queue never outlasted the bound";
  EXPECT_GE(past_bound, 1);
  EXPECT_FALSE(wal->unhealthy.load());
  EXPECT_EQ(uint64_t(THREADS), wal_lane_durable_seq(wal.get(), 1));
}

}  // namespace
