// Direct I/O for frame writes: the probe on this file system, frames staged and flushed in whole aligned
// blocks with a buffered tail, and the fallbacks (memory or overlay file system on "auto", a refused O_DIRECT
// open, an EINVAL write at run time), each forced through the test seams.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <thread>
#include <vector>

#include "wal/wal.h"
#include "wal/wal_internal.h"
#include "wal_test_support.h"

namespace {

using namespace waltest;

// The faults are global to the process, so one left set would leak into later tests. The
// destructor also runs when an ASSERT leaves the test early. Being declared before the log, it
// resets the faults only after the log has been destroyed.
struct FaultReset {
  ~FaultReset() { wal_fault_injection_reset(); }
};

std::unique_ptr<NodeConfig> dio_config(const TempDir& dir, const char* mode) {
  auto config = make_config(dir.path);
  snprintf(config->wal_direct_io, sizeof(config->wal_direct_io), "%s", mode);
  return config;
}

// Expects seqs 1 to per_lane without a gap in each lane. The pattern is rebuilt from the lane, the
// seq and the length read back, so frames of mixed sizes can share this check. An ASSERT here
// leaves only this helper, not the calling test.
void expect_round_trip(WalState* wal, uint32_t lanes, uint64_t per_lane) {
  for (uint32_t lane = 0; lane < lanes; lane++) {
    LaneRead r = read_lane(wal, lane, true);
    EXPECT_FALSE(r.failed) << r.reason;
    ASSERT_EQ(per_lane, r.frames.size());
    for (uint64_t i = 0; i < per_lane; i++) {
      const Frame& f = r.frames[i];
      EXPECT_EQ(i + 1, f.header.batch_seq);
      std::vector<uint8_t> want(f.payload.size());
      fill_payload(want.data(), uint32_t(want.size()), lane, f.header.batch_seq);
      EXPECT_EQ(want, f.payload);
    }
  }
}

TEST(WalDirectIo, OnWritesWholeBlocksDirectAndReadsBack) {
  quiet_logs();
  TempDir dir;
  // Memory and overlay file systems refuse O_DIRECT by design; their fallback is tested on its own below.
  struct statfs fs;
  if (statfs(dir.path.c_str(), &fs) == 0 &&
      (fs.f_type == 0x01021994 /* tmpfs */ || fs.f_type == 0x794c7630 /* overlay */))
    GTEST_SKIP() << "the test directory's file system refuses O_DIRECT";
  auto config = dio_config(dir, "on");
  config->wal_lane_count = 2;
  config->wal_group_flush_ns = 200000;
  config->wal_segment_bytes = 512 * 1024;
  config->wal_segment_count = 32;
  WalPtr wal = open_wal(config.get());
  ASSERT_TRUE(wal);
  WalMetrics m;
  wal_get_metrics(wal.get(), &m);
  ASSERT_EQ(1u, m.dio_active) << "this test needs a file system that takes O_DIRECT (ext4 under /work)";
  EXPECT_EQ(uint8_t(WAL_DIO_O_DIRECT), m.dio_mode);
  constexpr uint64_t PER_LANE = 120;
  std::vector<std::thread> threads;
  for (uint32_t lane = 0; lane < 2; lane++) {
    // The lane is captured by value because the loop variable changes while the threads run.
    threads.emplace_back([&, lane] {
      // One writer per lane so that seq i carries payload i.
      for (uint64_t i = 1; i <= PER_LANE; i++) {
        // Sizes grow by 37 bytes per seq, from 137 at seq 1 to 4540 at seq 120, so frame ends fall
        // at many different places within a block. A failed ASSERT ends only this writer's lambda.
        ASSERT_EQ(i, append(wal.get(), lane, uint32_t(100 + (i * 37) % 6000), i));
      }
    });
  }
  for (auto& th : threads) th.join();
  wal_get_metrics(wal.get(), &m);
  EXPECT_GT(m.dio_writes, 0u);
  EXPECT_GT(m.dio_bytes, 0u);
  expect_round_trip(wal.get(), 2, PER_LANE);
}

TEST(WalDirectIo, PartialBlockIsBufferedThenRewrittenDirect) {
  quiet_logs();
  TempDir dir;
  auto config = dio_config(dir, "on");
  WalPtr wal = open_wal(config.get());
  ASSERT_TRUE(wal);
  ASSERT_TRUE(wal->dio_active.load());
  // The block size comes from the opened log, so the expected counts below hold for 512-byte and
  // 4096-byte alignment alike.
  const uint64_t a = wal->dio_align;
  // What a flush of each 1024-byte frame must do at this alignment: whole blocks direct, the tail buffered.
  uint64_t flushed = 64, writes = 0, bytes = 0, rewrites = 0, tail = 0;
  for (uint64_t i = 1; i <= 4; i++) {
    ASSERT_EQ(i, append(wal.get(), 0, 968, i));  // 1024 aligned bytes each, starting at offset 64
    // b is the start of the block holding the first unflushed byte, and e is the last block
    // boundary at or below the new end. With 4096 alignment the first frame ends at 1088, so b and
    // e are both 0 and nothing goes direct. The fourth ends at 4160, giving b = 0 and e = 4096.
    uint64_t end = flushed + 1024, b = flushed / a * a, e = end / a * a;
    if (b < e) {
      writes++;
      bytes += e - b;
      // The block begins below the flushed end, so bytes already written through the buffered path
      // are written again as part of a whole block.
      if (b < flushed) rewrites++;
    }
    // Only bytes beyond the last whole block, or beyond the old end if no block was completed,
    // count as tail. At 4096 alignment that is 1024 for each of the first three frames and 4160 -
    // 4096 = 64 for the fourth.
    tail += end - (e > flushed ? e : flushed);
    flushed = end;
    WalMetrics m;
    wal_get_metrics(wal.get(), &m);
    EXPECT_EQ(writes, m.dio_writes) << i;
    EXPECT_EQ(bytes, m.dio_bytes) << i;
    EXPECT_EQ(rewrites, m.dio_tail_rewrites) << i;
    EXPECT_EQ(tail, m.dio_buffered_tail_bytes) << i;
  }
  if (a == 4096) {
    // The first frame went wholly buffered; the fourth pushed the staged end past 4096.
    WalMetrics m;
    wal_get_metrics(wal.get(), &m);
    EXPECT_EQ(1u, m.dio_writes);
    EXPECT_EQ(4096u, m.dio_bytes);
    EXPECT_EQ(1u, m.dio_tail_rewrites);
  }
  expect_round_trip(wal.get(), 1, 4);
}

TEST(WalDirectIo, AutoOnMemoryFileSystemFallsBack) {
  quiet_logs();
  FaultReset reset;
  // The faults must be set before open_wal, since the choice between direct and buffered writes is
  // made while the log opens.
  g_wal_test_faults.dio_fs_type_override = 0x01021994;  // tmpfs
  TempDir dir;
  auto config = dio_config(dir, "auto");
  WalPtr wal = open_wal(config.get());
  ASSERT_TRUE(wal);
  WalMetrics m;
  wal_get_metrics(wal.get(), &m);
  EXPECT_EQ(0u, m.dio_active);
  EXPECT_EQ(uint8_t(WAL_DIO_FALLBACK_NOT_BLOCK_DEVICE_FS), m.dio_fallback_reason);
  for (uint64_t i = 1; i <= 5; i++) ASSERT_EQ(i, append(wal.get(), 0, 700, i));
  expect_round_trip(wal.get(), 1, 5);
}

TEST(WalDirectIo, RefusedProbeOpenFallsBack) {
  quiet_logs();
  FaultReset reset;
  g_wal_test_faults.dio_open_fail = 1;
  TempDir dir;
  auto config = dio_config(dir, "on");
  WalPtr wal = open_wal(config.get());
  ASSERT_TRUE(wal);
  WalMetrics m;
  wal_get_metrics(wal.get(), &m);
  // Even mode "on" falls back when the probe cannot open its file: the log still opens and takes
  // appends, and the reason is kept in the metrics.
  EXPECT_EQ(0u, m.dio_active);
  EXPECT_EQ(uint8_t(WAL_DIO_FALLBACK_OPEN_FAILED), m.dio_fallback_reason);
  // The probe file must be gone on the failure path too, or it would stay behind among the
  // segments.
  EXPECT_NE(0, access((dir.wal_dir() + "/.direct_io_probe").c_str(), F_OK));
  ASSERT_EQ(1u, append(wal.get(), 0, 10, 1));
}

TEST(WalDirectIo, EinvalAtRunTimeSwitchesToBufferedForGood) {
  quiet_logs();
  FaultReset reset;
  TempDir dir;
  auto config = dio_config(dir, "on");
  WalPtr wal = open_wal(config.get());
  ASSERT_TRUE(wal);
  ASSERT_TRUE(wal->dio_active.load());
  // Set only after the open, so that the probe succeeds and direct writes are active when the
  // error strikes.
  g_wal_test_faults.dio_write_einval = 1;
  // Each frame pads to 3072 bytes. With 4096 alignment the first ends at 3136 and stays buffered,
  // while the second ends at 6208, completes a block and so reaches the failing direct write. No
  // append may fail because of it.
  for (uint64_t i = 1; i <= 12; i++) ASSERT_EQ(i, append(wal.get(), 0, 3000, i));
  WalMetrics m;
  wal_get_metrics(wal.get(), &m);
  EXPECT_EQ(0u, m.dio_active);
  EXPECT_EQ(uint8_t(WAL_DIO_FALLBACK_WRITE_EINVAL), m.dio_fallback_reason);
  EXPECT_FALSE(wal->unhealthy.load());
  g_wal_test_faults.dio_write_einval = 0;
  for (uint64_t i = 13; i <= 20; i++) ASSERT_EQ(i, append(wal.get(), 0, 3000, i));
  // The read covers frames from before, during and after the switch, so a block lost or written
  // twice at the changeover would show up here.
  expect_round_trip(wal.get(), 1, 20);
}

}  // namespace

namespace {

using namespace waltest;

TEST(WalFrameCache, ServesRecentFramesUntilOverwrittenOrCut) {
  quiet_logs();
  TempDir dir;
  auto config = dio_config(dir, "on");
  config->wal_direct_io_frame_cache_bytes = 1 << 20;
  WalPtr wal = open_wal(config.get());
  ASSERT_TRUE(wal);
  WalFrameCache* fc = wal->lanes[0].frame_cache;
  ASSERT_NE(nullptr, fc);
  for (uint64_t i = 1; i <= 3; i++) ASSERT_EQ(i, append(wal.get(), 0, 1000, i));
  // Looks up a frame under the lane's read lock, which the called function expects to be held
  // already. The result is a heap copy, so it stays usable after the lock is dropped and the ring
  // moves on. Segment 0 with offset 0 matches by seq alone, and other values must match the cached
  // position too.
  auto copy_of = [&](uint64_t seq, uint64_t segment_id, uint64_t offset, uint32_t* size) {
    pthread_rwlock_rdlock(&wal->lanes[0].write_lock);
    uint64_t seg = 0;
    uint8_t sealed = 0;
    uint8_t* c = wal_fc_copy_at_locked(fc, seq, segment_id, offset, size, &seg, &sealed);
    pthread_rwlock_unlock(&wal->lanes[0].write_lock);
    return c;
  };
  uint32_t size = 0;
  uint8_t* c = copy_of(2, 0, 0, &size);
  ASSERT_NE(nullptr, c);
  // The cached image is the header plus the payload, without the padding that the frame has on
  // disk.
  EXPECT_EQ(56u + 1000, size);
  WalFrameHeader h;
  uint8_t* payload = nullptr;
  uint32_t len = 0;
  ASSERT_EQ(0, wal_fc_open(wal.get(), c, size, 1, 0, 2, &h, &payload, &len));
  std::vector<uint8_t> want(1000);
  fill_payload(want.data(), 1000, 0, 2);
  ASSERT_EQ(1000u, len);
  EXPECT_EQ(0, memcmp(want.data(), payload, 1000));
  free(payload);
  EXPECT_EQ(nullptr, copy_of(0, 0, 0, &size));
  EXPECT_EQ(nullptr, copy_of(2, 1, 64, &size));  // not at that offset
  // Frame 1 holds 1056 bytes and pads to 1536, so frame 2 starts at 64 + 1536 = 1600 in segment 1.
  EXPECT_NE(nullptr, c = copy_of(2, 1, 64 + 1536, &size));
  EXPECT_EQ(-1, wal_fc_open(wal.get(), c, size, 1, 0, 3, &h, &payload, &len));  // wrong expected seq
  // Twenty more 60 KB frames overwrite the 1 MiB ring: the early copies are dead.
  for (uint64_t i = 4; i <= 24; i++) ASSERT_EQ(i, append(wal.get(), 0, 60000, i));
  EXPECT_EQ(nullptr, copy_of(2, 0, 0, &size));
  ASSERT_NE(nullptr, c = copy_of(24, 0, 0, &size));
  free(c);
  wal_fc_bump_generation(fc);  // as a cut does
  // Seq 24 was found just before, so it is the new generation that makes the entry invalid and not
  // an overwrite.
  EXPECT_EQ(nullptr, copy_of(24, 0, 0, &size));
}

}  // namespace

namespace {

using namespace waltest;

TEST(WalDirectIo, FullDiskFailsOneAppendAndLeavesTheWalHealthy) {
  quiet_logs();
  FaultReset reset;
  TempDir dir;
  auto config = dio_config(dir, "on");
  WalPtr wal = open_wal(config.get());
  ASSERT_TRUE(wal);
  ASSERT_EQ(1u, append(wal.get(), 0, 2000, 1));
  // Taken before the failure as the point to which the lane must return.
  uint64_t offset = wal->lanes[0].active_offset.load();
  g_wal_test_faults.dio_write_fail_errno = ENOSPC;
  uint32_t status = 0;
  // The second frame ends past offset 4096, so even with 4096 alignment it completes a block and
  // reaches the direct write that fails. A failed append returns 0, which is not a valid seq, and
  // puts the cause in status.
  EXPECT_EQ(0u, append(wal.get(), 0, 2000, 2, &status));
  EXPECT_EQ(uint32_t(ERR_DISK_WRITE), status);
  g_wal_test_faults.dio_write_fail_errno = 0;
  EXPECT_FALSE(wal->unhealthy.load());
  EXPECT_EQ(offset, wal->lanes[0].active_offset.load());
  struct stat st;
  ASSERT_EQ(0, stat(wal->lanes[0].slots[wal->lanes[0].active].path, &st));
  // The file ends exactly at the lane's offset, so no part of the failed frame remains for a later
  // reader to trip over.
  EXPECT_EQ(offset, uint64_t(st.st_size));
  WalMetrics m;
  wal_get_metrics(wal.get(), &m);
  EXPECT_EQ(1u, m.disk_full);
  // Seq 2 is given out again, so the failed append leaves no gap in the lane.
  ASSERT_EQ(2u, append(wal.get(), 0, 2000, 2));  // space is back: the next append succeeds
  expect_round_trip(wal.get(), 1, 2);
}

TEST(WalDirectIo, OtherWriteFailureLatchesUnhealthy) {
  quiet_logs();
  FaultReset reset;
  TempDir dir;
  auto config = dio_config(dir, "on");
  config->wal_lane_count = 2;
  WalPtr wal = open_wal(config.get());
  ASSERT_TRUE(wal);
  ASSERT_EQ(1u, append(wal.get(), 1, 2000, 1));
  g_wal_test_faults.dio_write_fail_errno = EIO;
  uint32_t status = 0;
  EXPECT_EQ(0u, append(wal.get(), 1, 2000, 2, &status));
  EXPECT_EQ(uint32_t(ERR_DISK_WRITE), status);
  g_wal_test_faults.dio_write_fail_errno = 0;
  // Checked after the fault is cleared: unlike a full disk, this error leaves the log marked
  // unhealthy even though writes could work again.
  EXPECT_TRUE(wal->unhealthy.load());
  LaneRead r = read_lane(wal.get(), 1, true);
  // The frame stored before the failure can still be read, and nothing of the failed one is
  // returned.
  EXPECT_EQ(1u, r.frames.size());
}

}  // namespace
