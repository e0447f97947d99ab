// Write time-out: a device call that hangs (held by a test seam: a sync, an io_uring completion, a direct-I/O
// flush, a frame write) no longer blocks its waiters. Once the call has run longer than wal_write_timeout_us they
// answer ERR_WAL_TIMEOUT, the WAL latches unhealthy with a reason naming the lane, the seq and the limit, later
// submits are refused with that status, a batch freed by its giving-up caller is not handed out again while the
// writer still holds it, and when the call finally returns its frames are cut back and never reported durable.
// Calls that complete do not trip the limit however long the queue behind them; 0 means no limit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "wal/wal.h"
#include "wal/wal_internal.h"
#include "wal_test_support.h"

namespace {

using namespace waltest;

// Far above any real sync of a loaded test machine (the slowest seen was under 100 ms), so only a held call trips it.
constexpr uint32_t LIMIT_US = 500000;

// Polls until the condition holds, at most bound_ms: waits for a state, never for luck.
bool eventually(const std::function<bool()>& cond, uint64_t bound_ms = 10000) {
  uint64_t deadline = ledger_mono_ns() + bound_ms * 1000000ULL;
  while (!cond()) {
    if (ledger_mono_ns() > deadline) return false;
    usleep(1000);
  }
  return true;
}

// The unhealthy latch's log lines while alive.
struct LatchLines {
  static inline std::mutex mu;
  static inline std::vector<std::string> lines;
  static void capture(int, const char*, const char* event, const char* message) {
    if (event == nullptr || std::string(event) != "wal_unhealthy") return;
    std::lock_guard<std::mutex> g(mu);
    lines.push_back(message != nullptr ? message : "");
  }
  LatchLines() {
    lines.clear();
    ledger_log_throttle_set_window_ns(0);
    ledger_log_set_capture(capture);
  }
  ~LatchLines() {
    ledger_log_set_capture(nullptr);
    ledger_log_throttle_set_window_ns(1000000000ULL);
  }
  bool any_has_all(const std::vector<std::string>& parts) {
    std::lock_guard<std::mutex> g(mu);
    for (const std::string& l : lines) {
      bool all = true;
      for (const std::string& p : parts) all = all && l.find(p) != std::string::npos;
      if (all) return true;
    }
    return false;
  }
};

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

// One append on its own thread. After the answer the caller frees its batch and takes another: a batch the
// writer still holds must not come back.
struct Appender {
  std::thread thread;
  std::atomic<bool> done{false};
  uint64_t seq = 0;
  uint32_t status = 0;
  uint64_t waited_ns = 0;
  bool handed_back_early = false;

  void start(WalState* wal, uint32_t lane, uint64_t index) {
    thread = std::thread([this, wal, lane, index] {
      WalSubmitBatch* b = wal_batch_alloc(wal, 100);
      b->lane = uint16_t(lane);
      b->ledger_id = 7;
      b->count = 1;
      b->payload_len = 100;
      fill_payload(b->payload, 100, lane, index);
      uint64_t t0 = ledger_mono_ns();
      seq = wal_submit_and_wait(wal, b);
      waited_ns = ledger_mono_ns() - t0;
      status = wal_batch_result(b);
      wal_batch_free(wal, b);
      WalSubmitBatch* again = wal_batch_alloc(wal, 100);
      handed_back_early = again == b && status == ERR_WAL_TIMEOUT;
      wal_batch_free(wal, again);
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
  c->wal_write_timeout_us = LIMIT_US;
}

std::atomic<int>& hold_of(Hang hang) {
  bool write = hang == Hang::DirectIoFlush || hang == Hang::AsyncFrameWrite || hang == Hang::IoUringFallbackWrite;
  return write ? g_wal_test_faults.hold_writes : g_wal_test_faults.hold_syncs;
}

TEST(WalWriteTimeout, AHungDeviceCallAnswers13LatchesAndIsCutBackWhenItReturns) {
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
    LatchLines latch;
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
    uint32_t other = 1 - lane;
    ASSERT_EQ(1u, append(wal.get(), lane, 100, 1));

    hold_of(c.hang) = 1;
    Appender first, queued;
    ReleaseHolds release;
    first.start(wal.get(), lane, 2);
    ASSERT_TRUE(eventually([] { return g_wal_test_faults.holds_caught.load() > 0; })) << "the call was never held";
    queued.start(wal.get(), lane, 3);
    // Both answer while the call still hangs; the inline caller is the one making the call and waits it out.
    ASSERT_TRUE(eventually([&] { return queued.done.load(); })) << "a waiter queued behind the hung call stayed";
    EXPECT_EQ(uint32_t(ERR_WAL_TIMEOUT), queued.status);
    EXPECT_EQ(0u, queued.seq);
    if (c.hang != Hang::InlineSync) {
      ASSERT_TRUE(eventually([&] { return first.done.load(); })) << "the waiter on the hung call stayed";
      EXPECT_EQ(uint32_t(ERR_WAL_TIMEOUT), first.status);
      EXPECT_GE(first.waited_ns, uint64_t(LIMIT_US) * 1000);
      EXPECT_FALSE(first.handed_back_early) << "a batch the writer holds was handed out again";
    }
    EXPECT_FALSE(queued.handed_back_early) << "a batch the writer holds was handed out again";
    EXPECT_EQ(1, hold_of(c.hang).load()) << "still hung while they answered";
    EXPECT_TRUE(wal->unhealthy.load());
    EXPECT_EQ(uint32_t(ERR_WAL_TIMEOUT), wal->unhealthy_status.load());
    EXPECT_TRUE(latch.any_has_all({"lane " + std::to_string(lane), "seq 2", "wal_write_timeout_us=500000"}));
    uint32_t status = 0;
    EXPECT_EQ(0u, append(wal.get(), other, 10, 4, &status));
    EXPECT_EQ(uint32_t(ERR_WAL_TIMEOUT), status) << "later submits carry the latched status";

    hold_of(c.hang) = 0;
    ASSERT_TRUE(eventually([&] { return first.done.load(); }));
    EXPECT_EQ(uint32_t(ERR_WAL_TIMEOUT), first.status) << "the returning call is a failed one";
    first.thread.join();
    queued.thread.join();
    // Every batch comes back once the writer lets go of it, and the frame the hung call wrote is cut back.
    ASSERT_TRUE(eventually([&] { return wal->batches_out.load() == 0; }));
    EXPECT_EQ(1u, wal_lane_durable_seq(wal.get(), lane));
    EXPECT_EQ(1u, wal_lane_assigned_seq(wal.get(), lane));
    LaneRead r = read_lane(wal.get(), lane, true);
    ASSERT_EQ(1u, r.frames.size());
    EXPECT_EQ(1u, r.frames[0].header.batch_seq);
    EXPECT_GE(wal->counters.write_timeouts.load(), 1u);
  }
}

TEST(WalWriteTimeout, ZeroMeansNoLimit) {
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
  usleep(2 * LIMIT_US);  // twice the limit of the other test: still waiting
  EXPECT_FALSE(a.done.load());
  g_wal_test_faults.hold_syncs = 0;
  ASSERT_TRUE(eventually([&] { return a.done.load(); }));
  EXPECT_EQ(0u, a.status);
  EXPECT_EQ(1u, a.seq);
  EXPECT_FALSE(wal->unhealthy.load());
}

// Each sync is slow but completes: a queue far longer than the limit drains without a time-out. The limit here is
// six times the shared one, so that a real sync stalled by a loaded machine never reaches it.
TEST(WalWriteTimeout, ALongQueueOfCompletingCallsDoesNotTripIt) {
  quiet_logs();
  FaultReset reset;
  TempDir dir;
  auto config = make_config(dir.path);
  configure(config.get(), Hang::Sync);
  constexpr uint32_t QUEUE_LIMIT_US = 6 * LIMIT_US;
  config->wal_write_timeout_us = QUEUE_LIMIT_US;
  config->wal_group_max_batches = 1;
  WalPtr wal = open_wal(config.get());
  ASSERT_TRUE(wal);
  g_wal_test_faults.sync_delay_us = 40000;
  constexpr int THREADS = 100;  // 100 syncs of 40 ms: the last waiter queues 4 s, beyond the 3 s limit
  std::vector<std::unique_ptr<Appender>> appenders;
  for (int t = 0; t < THREADS; t++) {
    appenders.push_back(std::make_unique<Appender>());
    appenders.back()->start(wal.get(), 1, uint64_t(t + 1));
  }
  uint64_t longest = 0;
  for (auto& a : appenders) {
    a->thread.join();
    EXPECT_EQ(0u, a->status);
    longest = std::max(longest, a->waited_ns);
  }
  EXPECT_GT(longest, uint64_t(QUEUE_LIMIT_US) * 1000) << "the queue never outlasted the limit";
  EXPECT_FALSE(wal->unhealthy.load());
  EXPECT_EQ(0u, wal->counters.write_timeouts.load());
  EXPECT_EQ(uint64_t(THREADS), wal_lane_durable_seq(wal.get(), 1));
}

}  // namespace
