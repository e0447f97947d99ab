// Submission, group commit and the durability back ends: many threads on several lanes read back
// byte-identical and in order; groups really group; no synchronous waiter returns before the durable seq
// covers its frame, and the sync audit sees no frame counted durable before its sync, for every back end;
// refusals, failed writes and syncs, forced io_uring fallbacks and the shutdown race.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "wal/wal.h"
#include "wal/wal_internal.h"
#include "wal_test_support.h"

namespace {

using namespace waltest;

std::atomic<int> g_veto_fdatasync{0};
std::atomic<uint64_t> g_fdatasyncs{0};

int counting_observer(int fd, int kind, int phase) {
  if (kind != LEDGER_SYNC_FDATASYNC) return 0;
  if (phase == LEDGER_SYNC_PHASE_BEFORE) {
    // A positive count vetoes that many syncs; a negative one vetoes every sync until reset.
    int v = g_veto_fdatasync.load();
    if (v > 0) return g_veto_fdatasync.fetch_sub(1) > 0 ? 1 : 0;
    return v < 0 ? 1 : 0;
  }
  g_fdatasyncs.fetch_add(1);
  return 0;
}

// Counts and vetoes syncs behind the durability audit.
struct ObserverGuard {
  ObserverGuard() {
    g_veto_fdatasync = 0;
    g_fdatasyncs = 0;
    set_sync_hook(counting_observer);
  }
  ~ObserverGuard() {
    set_sync_hook(nullptr);
    wal_fault_injection_reset();
  }
};

enum class Mode { Sync, IoUring, Async, DirectIo };

void configure(NodeConfig* c, Mode mode) {
  snprintf(c->wal_backend, sizeof(c->wal_backend), "%s", mode == Mode::IoUring ? "io_uring" : "sync");
  c->async_flush = mode == Mode::Async ? 1 : 0;
  if (mode == Mode::DirectIo) snprintf(c->wal_direct_io, sizeof(c->wal_direct_io), "%s", "on");
}

// The audit looked at frames during the test (and found nothing counted durable before its sync).
struct AuditCount {
  uint64_t before = sync_audit().frames_checked.load();
  uint64_t checked() const { return sync_audit().frames_checked.load() - before; }
};

struct Written {
  uint32_t len;
  uint64_t index;
};

// Many threads on three lanes; every acknowledged frame reads back byte-identical, in seq order, CRC checked.
void round_trip(Mode mode) {
  quiet_logs();
  ObserverGuard guard;
  AuditCount audit;
  TempDir dir;
  auto config = make_config(dir.path);
  configure(config.get(), mode);
  config->wal_lane_count = 3;
  config->wal_segment_bytes = 512 * 1024;  // several rolls
  config->wal_segment_count = 16;
  config->wal_group_flush_ns = 100000;
  WalPtr wal = open_wal(config.get());
  ASSERT_TRUE(wal);
  constexpr int THREADS = 8, PER_THREAD = 60;
  std::mutex mu;
  std::map<uint64_t, Written> written[3];
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; t++) {
    threads.emplace_back([&, t] {
      uint32_t lane = uint32_t(t % 3);
      for (int i = 0; i < PER_THREAD; i++) {
        uint64_t index = uint64_t(t) * 1000 + uint64_t(i);
        uint32_t len = uint32_t((index * 7919) % 9000);
        uint64_t seq = append(wal.get(), lane, len, index);
        if (seq == 0) {
          failures++;
          continue;
        }
        if (mode != Mode::Async && wal_lane_durable_seq(wal.get(), lane) < seq) failures++;
        std::lock_guard<std::mutex> lock(mu);
        written[lane][seq] = Written{len, index};
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(0, failures.load());
  for (uint32_t lane = 0; lane < 3; lane++) {
    LaneRead r = read_lane(wal.get(), lane, true);
    EXPECT_FALSE(r.failed) << r.reason;
    ASSERT_EQ(written[lane].size(), r.frames.size());
    uint64_t expect_seq = 1;
    for (const Frame& f : r.frames) {
      ASSERT_EQ(expect_seq, f.header.batch_seq);
      EXPECT_EQ(lane, f.header.lane);
      EXPECT_EQ(f.header.batch_seq, f.header.global_seq);
      const Written& w = written[lane].at(expect_seq);
      ASSERT_EQ(w.len, f.payload.size());
      std::vector<uint8_t> want(w.len);
      fill_payload(want.data(), w.len, lane, w.index);
      EXPECT_EQ(want, f.payload);
      expect_seq++;
    }
  }
  WalMetrics m;
  wal_get_metrics(wal.get(), &m);
  EXPECT_EQ(uint64_t(THREADS * PER_THREAD), m.appends);
  EXPECT_EQ(0u, m.write_errors);
  EXPECT_EQ(mode == Mode::DirectIo ? 1u : 0u, m.dio_active);
  wal.reset();  // the shutdown syncs are audited too
  EXPECT_GE(audit.checked(), uint64_t(THREADS * PER_THREAD));
}

TEST(WalSubmit, RoundTripManyThreadsSeveralLanesSync) { round_trip(Mode::Sync); }
TEST(WalSubmit, RoundTripManyThreadsSeveralLanesIoUring) { round_trip(Mode::IoUring); }
TEST(WalSubmit, RoundTripManyThreadsSeveralLanesAsyncFlush) { round_trip(Mode::Async); }
TEST(WalSubmit, RoundTripManyThreadsSeveralLanesDirectIo) { round_trip(Mode::DirectIo); }

// Concurrent submitters on one lane: fewer syncs than batches, and each synchronous waiter sees its frame durable.
void group_commit(Mode mode) {
  quiet_logs();
  ObserverGuard guard;
  AuditCount audit;
  TempDir dir;
  auto config = make_config(dir.path);
  configure(config.get(), mode);
  config->wal_lane_count = 2;
  config->wal_group_flush_ns = 500000;
  config->wal_group_early_flush_batches = 16;
  WalPtr wal = open_wal(config.get());
  ASSERT_TRUE(wal);
  uint64_t syncs_before = g_fdatasyncs.load();
  constexpr int THREADS = 32, PER_THREAD = 10;
  std::atomic<int> not_covered{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < PER_THREAD; i++) {
        WalSubmitBatch* b = wal_batch_alloc(wal.get(), 256);
        b->lane = 1;
        b->payload_len = 256;
        b->ledger_id = 1;
        fill_payload(b->payload, 256, 1, uint64_t(t * 100 + i));
        uint64_t seq = wal_submit_and_wait(wal.get(), b);
        if (seq == 0) failed++;
        // With async_flush the answer comes before the sync by design.
        if (mode != Mode::Async && wal_lane_durable_seq(wal.get(), 1) < b->batch_seq) not_covered++;
        wal_batch_free(wal.get(), b);
      }
    });
  }
  for (auto& th : threads) th.join();
  uint64_t syncs = g_fdatasyncs.load() - syncs_before;
  EXPECT_EQ(0, failed.load());
  EXPECT_EQ(0, not_covered.load());
  EXPECT_LT(syncs, uint64_t(THREADS * PER_THREAD));
  EXPECT_GT(syncs, 0u);
  WalMetrics m;
  wal_get_metrics(wal.get(), &m);
  EXPECT_LT(m.groups, uint64_t(THREADS * PER_THREAD));
  EXPECT_GT(m.largest_group, 1u);
  wal.reset();
  EXPECT_GE(audit.checked(), uint64_t(THREADS * PER_THREAD));
}

TEST(WalSubmit, GroupCommitGroupsWithFdatasync) { group_commit(Mode::Sync); }
TEST(WalSubmit, GroupCommitGroupsWithIoUring) { group_commit(Mode::IoUring); }
TEST(WalSubmit, GroupCommitGroupsWithAsyncFlush) { group_commit(Mode::Async); }
TEST(WalSubmit, GroupCommitGroupsWithDirectIo) { group_commit(Mode::DirectIo); }

TEST(WalSubmit, RefusalsCarryTheirStatus) {
  quiet_logs();
  TempDir dir;
  auto config = make_config(dir.path);
  WalPtr wal = open_wal(config.get());
  ASSERT_TRUE(wal);
  WalSubmitBatch* b = wal_batch_alloc(wal.get(), 100);
  ASSERT_NE(nullptr, b);
  b->lane = 16;
  EXPECT_EQ(-1, wal_submit(wal.get(), b));
  EXPECT_EQ(uint32_t(ERR_CONFIG), wal_batch_result(b));
  EXPECT_TRUE(b->done.load());
  wal_batch_free(wal.get(), b);
  EXPECT_EQ(nullptr, wal_batch_alloc(wal.get(), 64 * 1024 + 1));
  EXPECT_EQ(uint32_t(ERR_CONFIG), wal_batch_result(nullptr));
  EXPECT_EQ(-1, wal_submit(nullptr, nullptr));
  EXPECT_EQ(0u, wal_wait(nullptr, nullptr));

  // Replication size limit: exactly the limit passes, one byte more is refused.
  wal_set_replication_limit(wal.get(), 1000);
  uint32_t status = 0;
  EXPECT_NE(0u, append(wal.get(), 0, 1000, 1, &status));
  EXPECT_EQ(0u, append(wal.get(), 0, 1001, 2, &status));
  EXPECT_EQ(uint32_t(ERR_CAPACITY), status);
  wal_set_replication_limit(wal.get(), 0);

  // Capacity latch: transfer frames refused, control frames pass.
  wal_set_capacity_latch(wal.get(), 1);
  EXPECT_EQ(0u, append(wal.get(), 0, 10, 3, &status));
  EXPECT_EQ(uint32_t(ERR_CAPACITY), status);
  EXPECT_NE(0u, wal_noop_submit_and_wait(wal.get(), 0, 0, 0));
  const char body[] = "ledger";
  EXPECT_NE(0u, wal_metadata_submit_and_wait(wal.get(), 33, 0, body, sizeof(body)));
  const char cfg[] = "config-bytes";
  EXPECT_NE(0u, wal_config_submit_and_wait(wal.get(), 0, cfg, sizeof(cfg)));
  wal_set_capacity_latch(wal.get(), 0);

  // Fail-closed: every later submit is refused with 17.
  wal_fail_closed(wal.get(), "test");
  EXPECT_EQ(0u, append(wal.get(), 0, 10, 4, &status));
  EXPECT_EQ(uint32_t(ERR_CORRUPTION), status);
}

TEST(WalSubmit, LoneSubmitOnLaneZeroIsWrittenInline) {
  quiet_logs();
  TempDir dir;
  auto config = make_config(dir.path);
  WalPtr wal = open_wal(config.get());
  ASSERT_TRUE(wal);
  WalSubmitBatch* b = wal_batch_alloc(wal.get(), 10);
  b->payload_len = 10;
  ASSERT_EQ(0, wal_submit(wal.get(), b));
  EXPECT_TRUE(b->done.load());  // written and synced by the caller's thread
  EXPECT_EQ(1u, wal_wait(wal.get(), b));
  EXPECT_EQ(1u, wal_lane_durable_seq(wal.get(), 0));
  wal_batch_free(wal.get(), b);
  WalMetrics m;
  wal_get_metrics(wal.get(), &m);
  EXPECT_EQ(0u, m.groups);
  EXPECT_EQ(1u, m.appends);
}

// Holds the first sync after arming (the inline writer's) until released.
struct HeldSync {
  std::mutex mu;
  std::condition_variable cond;
  bool armed = false, entered = false, released = false;
};
HeldSync* g_held_sync = nullptr;

int holding_observer(int, int kind, int phase) {
  HeldSync* h = g_held_sync;
  if (h == nullptr || kind != LEDGER_SYNC_FDATASYNC || phase != LEDGER_SYNC_PHASE_BEFORE) return 0;
  std::unique_lock<std::mutex> lock(h->mu);
  if (!h->armed) return 0;
  h->armed = false;
  h->entered = true;
  h->cond.notify_all();
  h->cond.wait_for(lock, std::chrono::seconds(30), [&] { return h->released; });
  return 0;
}

// On a single node a frame submitted while another submitter syncs its own frame inline waits for that sync, not
// for the linger: once the device is free the writer takes it at once, though fewer batches than the early-flush
// count are pending and the linger is far from over.
TEST(WalSubmit, AFrameBehindAnInlineSyncLeavesWhenTheSyncEnds) {
  for (Mode mode : {Mode::Sync, Mode::IoUring}) {
    quiet_logs();
    TempDir dir;
    auto config = make_config(dir.path);
    configure(config.get(), mode);
    config->wal_group_flush_ns = 20'000'000'000ULL;
    config->wal_group_early_flush_batches = 4;
    WalPtr wal = open_wal(config.get());
    ASSERT_TRUE(wal);
    HeldSync held;
    held.armed = true;
    g_held_sync = &held;
    set_sync_hook(holding_observer);
    std::thread inline_writer([&] { EXPECT_NE(0u, append(wal.get(), 0, 100, 1)); });
    bool entered = false;
    {
      std::unique_lock<std::mutex> lock(held.mu);
      entered = held.cond.wait_for(lock, std::chrono::seconds(10), [&] { return held.entered; });
    }
    EXPECT_TRUE(entered) << "the lone submit did not sync inline";
    std::atomic<uint64_t> second_seq{0};
    std::atomic<bool> second_done{false};
    std::thread behind([&] {
      second_seq = append(wal.get(), 0, 100, 2);
      second_done = true;
    });
    // It queues for the writer: the lane is held by the inline sync.
    for (int i = 0; i < 100000 && wal_lane_queued_batches(wal.get(), 0) == 0; i++)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    EXPECT_EQ(1u, wal_lane_queued_batches(wal.get(), 0));
    EXPECT_FALSE(second_done.load());
    uint64_t released_ns = ledger_mono_ns();
    {
      std::lock_guard<std::mutex> lock(held.mu);
      held.released = true;
      held.cond.notify_all();
    }
    inline_writer.join();
    behind.join();
    uint64_t waited_ms = (ledger_mono_ns() - released_ns) / 1000000;
    EXPECT_EQ(2u, second_seq.load()) << (mode == Mode::Sync ? "sync" : "io_uring");
    EXPECT_LT(waited_ms, 5000u) << "the second frame waited for the linger";
    set_sync_hook(nullptr);
    g_held_sync = nullptr;
  }
}

TEST(WalSubmit, FailedSyncCutsBackLatchesAndFailsWith18) {
  for (Mode mode : {Mode::Sync, Mode::IoUring}) {
    quiet_logs();
    ObserverGuard guard;
    TempDir dir;
    auto config = make_config(dir.path);
    configure(config.get(), mode);
    config->wal_lane_count = 2;
    WalPtr wal = open_wal(config.get());
    ASSERT_TRUE(wal);
    ASSERT_EQ(1u, append(wal.get(), 1, 100, 1));
    uint64_t offset_before = wal->lanes[1].active_offset.load();
    g_veto_fdatasync = 1;  // only the group's sync; the cut-back's own sync goes through
    uint32_t status = 0;
    EXPECT_EQ(0u, append(wal.get(), 1, 100, 2, &status));
    EXPECT_EQ(uint32_t(ERR_DISK_WRITE), status);
    g_veto_fdatasync = 0;
    EXPECT_TRUE(wal->unhealthy.load());
    EXPECT_EQ(1u, wal_lane_assigned_seq(wal.get(), 1));  // the failed seq was given back
    EXPECT_EQ(offset_before, wal->lanes[1].active_offset.load());
    struct stat st;
    ASSERT_EQ(0, stat(wal->lanes[1].slots[wal->lanes[1].active].path, &st));
    EXPECT_EQ(offset_before, uint64_t(st.st_size));  // the unsynced frame was cut off
    EXPECT_EQ(0u, append(wal.get(), 1, 100, 3, &status));
    EXPECT_EQ(uint32_t(ERR_DISK_WRITE), status);
    LaneRead r = read_lane(wal.get(), 1, true);
    EXPECT_EQ(1u, r.frames.size());
  }
}

// A cut-back that fails after a failed sync leaves the frames in the log under callers told 18: the lowest of
// them (no-op frames left out) is reported kept, by the lane's failed-kept seq and the failed-kept hook, so that
// replay and the callers agree; the failed cut-back is counted.
struct KeptReports {
  int calls = 0;
  uint32_t lane = 99;
  uint64_t seq = 0;
};
void note_kept(void* ctx, uint32_t lane, uint64_t seq, const char*) {
  KeptReports* k = static_cast<KeptReports*>(ctx);
  k->calls++;
  k->lane = lane;
  k->seq = seq;
}

TEST(WalSubmit, AFailedCutBackReportsTheFramesItLeavesAsKept) {
  struct Case {
    const char* name;
    Mode mode;
    uint32_t lane;  // lane 0 takes the lone submit inline
    bool noop;
    int truncate_errno;
  };
  const Case cases[] = {
      {"writer group, the cut-back's sync fails", Mode::Sync, 1, false, 0},
      {"writer group, the cut-back's ftruncate fails", Mode::Sync, 1, false, EIO},
      {"io_uring group, the cut-back's sync fails", Mode::IoUring, 1, false, 0},
      {"inline write, the cut-back's sync fails", Mode::Sync, 0, false, 0},
      {"a lone no-op frame is not reported", Mode::Sync, 1, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quiet_logs();
    ObserverGuard guard;
    TempDir dir;
    auto config = make_config(dir.path);
    configure(config.get(), c.mode);
    config->wal_lane_count = 2;
    WalPtr wal = open_wal(config.get());
    ASSERT_TRUE(wal);
    KeptReports kept;
    wal_set_failed_kept_hook(wal.get(), note_kept, &kept);
    ASSERT_EQ(1u, append(wal.get(), c.lane, 100, 1));
    g_wal_test_faults.truncate_fail_errno = c.truncate_errno;
    g_veto_fdatasync = c.truncate_errno != 0 ? 1 : 2;  // the group's sync, then the cut-back's own
    uint32_t status = 0;
    if (c.noop) {
      EXPECT_EQ(0u, wal_noop_submit_and_wait(wal.get(), 0, c.lane, 0));
    } else {
      EXPECT_EQ(0u, append(wal.get(), c.lane, 100, 2, &status));
      EXPECT_EQ(uint32_t(ERR_DISK_WRITE), status);
    }
    g_veto_fdatasync = 0;
    g_wal_test_faults.truncate_fail_errno = 0;
    EXPECT_TRUE(wal->unhealthy.load());
    EXPECT_EQ(1u, wal->counters.cutback_failures.load());
    uint64_t want = c.noop ? 0 : 2;
    EXPECT_EQ(c.noop ? 0 : 1, kept.calls);
    if (!c.noop) {
      EXPECT_EQ(c.lane, kept.lane);
    }
    EXPECT_EQ(want, kept.seq);
    EXPECT_EQ(want, wal_lane_take_failed_kept(wal.get(), c.lane));
    // Where the cut did not even reach the page cache, the frame is plainly there for replay to find.
    if (c.truncate_errno != 0) {
      EXPECT_EQ(2u, read_lane(wal.get(), c.lane, true).frames.size());
    }
  }
}

TEST(WalSubmit, FailedFrameWriteFailsOnlyItsBatch) {
  quiet_logs();
  ObserverGuard guard;
  TempDir dir;
  auto config = make_config(dir.path);
  WalPtr wal = open_wal(config.get());
  ASSERT_TRUE(wal);
  ASSERT_EQ(1u, append(wal.get(), 0, 100, 1));
  g_wal_test_faults.pwrite_fail_errno = ENOSPC;
  uint32_t status = 0;
  EXPECT_EQ(0u, append(wal.get(), 0, 100, 2, &status));
  EXPECT_EQ(uint32_t(ERR_DISK_WRITE), status);
  g_wal_test_faults.pwrite_fail_errno = 0;
  EXPECT_FALSE(wal->unhealthy.load());
  EXPECT_EQ(2u, append(wal.get(), 0, 100, 3));  // the seq was given back and reused, same offset
  WalMetrics m;
  wal_get_metrics(wal.get(), &m);
  EXPECT_EQ(1u, m.disk_full);
  LaneRead r = read_lane(wal.get(), 0, true);
  ASSERT_EQ(2u, r.frames.size());
  EXPECT_EQ(2u, r.frames[1].header.batch_seq);
}

TEST(WalSubmit, IoUringRefusedByKernelFallsBackToSync) {
  quiet_logs();
  ObserverGuard guard;
  g_wal_test_faults.refuse_iouring = 1;
  TempDir dir;
  auto config = make_config(dir.path);
  configure(config.get(), Mode::IoUring);
  WalPtr wal = open_wal(config.get());
  ASSERT_TRUE(wal);
  WalMetrics m;
  wal_get_metrics(wal.get(), &m);
  EXPECT_EQ(uint32_t(WAL_BACKEND_IO_URING), m.backend_word & 0xFF);
  EXPECT_EQ(uint32_t(WAL_BACKEND_SYNC), (m.backend_word >> 8) & 0xFF);
  EXPECT_EQ(1u, (m.backend_word >> 16) & 0xFF);
  EXPECT_EQ(1u, append(wal.get(), 0, 10, 1));
}

TEST(WalSubmit, IoUringSubmitFailureUsesBlockingSync) {
  quiet_logs();
  ObserverGuard guard;
  TempDir dir;
  auto config = make_config(dir.path);
  configure(config.get(), Mode::IoUring);
  config->wal_lane_count = 2;
  WalPtr wal = open_wal(config.get());
  ASSERT_TRUE(wal);
  WalMetrics m;
  wal_get_metrics(wal.get(), &m);
  ASSERT_EQ(uint32_t(WAL_BACKEND_IO_URING), (m.backend_word >> 8) & 0xFF);
  g_wal_test_faults.iouring_submit_fail = 1;
  for (uint64_t i = 1; i <= 5; i++) {
    ASSERT_EQ(i, append(wal.get(), 1, 100, i));
    EXPECT_GE(wal_lane_durable_seq(wal.get(), 1), i);
  }
  wal_get_metrics(wal.get(), &m);
  EXPECT_GE(m.iouring_fallbacks, 5u);
  EXPECT_EQ(1u, m.iouring_degraded);
  g_wal_test_faults.iouring_submit_fail = 0;
  ASSERT_EQ(6u, append(wal.get(), 1, 100, 6));
  wal_get_metrics(wal.get(), &m);
  EXPECT_EQ(0u, m.iouring_degraded);
}

TEST(WalSubmit, AsyncFlushFailureLatchesAfterCompletion) {
  quiet_logs();
  ObserverGuard guard;
  TempDir dir;
  auto config = make_config(dir.path);
  configure(config.get(), Mode::Async);
  WalPtr wal = open_wal(config.get());
  ASSERT_TRUE(wal);
  ASSERT_EQ(1u, append(wal.get(), 0, 10, 1));
  // The background sync catches up (bounded wait).
  uint64_t deadline = ledger_mono_ns() + 5000000000ULL;
  while (wal_lane_durable_seq(wal.get(), 0) < 1 && ledger_mono_ns() < deadline) usleep(1000);
  EXPECT_EQ(1u, wal_lane_durable_seq(wal.get(), 0));
  g_veto_fdatasync = -1;
  EXPECT_EQ(2u, append(wal.get(), 0, 10, 2));  // completes before its sync
  deadline = ledger_mono_ns() + 5000000000ULL;
  while (!wal->unhealthy.load() && ledger_mono_ns() < deadline) usleep(1000);
  g_veto_fdatasync = 0;
  EXPECT_TRUE(wal->unhealthy.load());
  EXPECT_EQ(1u, wal_lane_durable_seq(wal.get(), 0));
}

TEST(WalSubmit, SubmitRacingShutdownIsAnsweredNotStranded) {
  quiet_logs();
  ObserverGuard guard;
  TempDir dir;
  auto config = make_config(dir.path);
  config->wal_lane_count = 2;
  WalState* wal = wal_state_alloc();
  ASSERT_EQ(0, open_from_config(wal, config.get()));
  WalSubmitBatch* b = wal_batch_alloc(wal, 10);
  ASSERT_NE(nullptr, b);
  b->lane = 1;
  b->payload_len = 10;
  // The submit passes its stop check, then pauses while shutdown stops the writers.
  g_wal_test_faults.submit_pause_ms = 300;
  std::atomic<uint32_t> status{0};
  std::atomic<uint64_t> seq{99};
  std::thread submitter([&] {
    seq = wal_submit_and_wait(wal, b);
    status = wal_batch_result(b);
    wal_batch_free(wal, b);
  });
  usleep(50000);
  wal_shutdown(wal);
  submitter.join();
  EXPECT_EQ(0u, seq.load());
  EXPECT_EQ(uint32_t(ERR_CORRUPTION), status.load());
  wal_state_free(wal);
}

TEST(WalSubmit, ControlFramesAndConfigLog) {
  quiet_logs();
  TempDir dir;
  auto config = make_config(dir.path);
  WalPtr wal = open_wal(config.get());
  ASSERT_TRUE(wal);
  EXPECT_NE(0u, wal_metadata_submit_and_wait(wal.get(), 65, 3, nullptr, 0));
  std::vector<uint8_t> big(64 * 1024 - 16, 0xAB);
  EXPECT_NE(0u, wal_metadata_submit_and_wait(wal.get(), 65, 3, big.data(), big.size()));
  big.push_back(0);
  EXPECT_EQ(0u, wal_metadata_submit_and_wait(wal.get(), 65, 3, big.data(), big.size()));
  uint64_t g0 = wal_cfglog_generation(wal.get());
  const char c1[] = "cfg-one";
  const char c2[] = "cfg-two";
  uint64_t s1 = wal_config_submit_and_wait(wal.get(), 3, c1, sizeof(c1));
  uint64_t s2 = wal_config_submit_and_wait(wal.get(), 3, c2, sizeof(c2));
  ASSERT_NE(0u, s1);
  ASSERT_EQ(s1 + 1, s2);
  EXPECT_EQ(g0 + 2, wal_cfglog_generation(wal.get()));
  struct Seen {
    std::vector<uint64_t> committed, pending;
  } seen;
  auto on_committed = [](void* ctx, const WalConfigLogEntry* e) { static_cast<Seen*>(ctx)->committed.push_back(e->seq); };
  auto on_pending = [](void* ctx, const WalConfigLogEntry* e) { static_cast<Seen*>(ctx)->pending.push_back(e->seq); };
  uint64_t g = wal_cfglog_visit(wal.get(), s1, on_committed, on_pending, &seen);
  EXPECT_EQ(g0 + 3, g);
  EXPECT_EQ(std::vector<uint64_t>{s1}, seen.committed);
  EXPECT_EQ(std::vector<uint64_t>{s2}, seen.pending);
  uint64_t noop = wal_noop_submit_and_wait(wal.get(), 9, 0, 0);
  ASSERT_NE(0u, noop);
  LaneRead r = read_lane(wal.get(), 0, true);
  ASSERT_EQ(noop, r.frames.size());
  const Frame& first = r.frames[0];
  WalMetadataDecoded md;
  ASSERT_EQ(0, wal_metadata_decode(&first.header, first.payload.data(), uint32_t(first.payload.size()), &md));
  EXPECT_EQ(65, md.kind);
  EXPECT_EQ(0u, md.body_len);
  const Frame& last = r.frames.back();
  EXPECT_EQ(WAL_BATCH_KIND_NOOP, last.header.ledger_id);
  EXPECT_EQ(9u, last.header.term);
  ASSERT_EQ(8u, last.payload.size());
  EXPECT_EQ(9, last.payload[0]);
}

}  // namespace
