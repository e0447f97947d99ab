// What a committed-WAL checkpoint costs in disk space: its mirror engine holds no preallocated history segment,
// so a checkpoint needs no more free space than the pair it writes (the pair it replaces goes after the new one is
// published, the one before that stays the fallback). Checked by the mirror's blocks on any filesystem, and on a
// small loop-mounted one whose free space is below a history segment's size (skipped where it cannot mount). What
// a checkpoint takes of free space raises the reserve the free-space guard keeps.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "checkpoint/ledger_ckpt_committed.h"
#include "checkpoint/ledger_ckpt_runtime.h"
#include "foundation/ledger_durable.h"
#include "planning/ledger_disk_guard.h"
#include "store/ledger_segment.h"
#include "support/snapshot_test_support.h"
#include "support/test_small_fs.h"

namespace {

using namespace snaptest;

constexpr uint64_t FS_OWN_BYTES = 1ULL << 20;
constexpr uint64_t GIB = 1ULL << 30;

// A 100 GiB filesystem as the guard's hook reports it, which loses a GiB once the checkpointing thread syncs a file.
std::atomic<uint64_t> g_hooked_free{50 * GIB};
std::thread::id g_checkpointing_thread;
std::atomic<int> g_taking{0};
int hooked_statvfs(const char*, uint64_t* free_bytes, uint64_t* total_bytes) {
  *free_bytes = g_hooked_free.load();
  *total_bytes = 100 * GIB;
  return 0;
}
int sync_takes_a_gib(int, int, int phase) {
  if (phase == LEDGER_SYNC_PHASE_AFTER && g_taking.load() != 0 && std::this_thread::get_id() == g_checkpointing_thread)
    g_hooked_free = 49 * GIB;
  return 0;
}

// Bytes of disk the files under dir hold (allocated blocks, not their sizes).
uint64_t allocated_under(const std::string& dir) {
  uint64_t sum = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) sum += uint64_t(st.st_blocks) * 512;
  }
  return sum;
}

TEST(CheckpointSpace, TheMirrorKeepsNoPreallocatedHistorySegment) {
  TransferEngine leader;
  ASSERT_EQ(ledger_start(leader.e()), 0);
  setup_registry(leader);
  write_load(leader, 51, 120, nullptr);
  uint64_t seq = 0;
  ASSERT_EQ(ledger_write_committed_wal_checkpoint(leader.e(), &seq), 0);
  write_load(leader, 52, 60, nullptr);
  ASSERT_EQ(ledger_write_committed_wal_checkpoint(leader.e(), &seq), 0) << "the warm mirror's checkpoint";
  // The warm mirror stays between checkpoints; its directory must not pin a segment's worth of disk meanwhile.
  uint64_t mirror_bytes = allocated_under(leader.path + "/runtime");
  EXPECT_LT(mirror_bytes, SEGMENT_FILE_BYTES / 8) << "the mirror's directory holds " << (mirror_bytes >> 20) << " MiB";
  engine_checkpoint_warm_release(leader.e());
}

TEST(CheckpointSpace, WithLessFreeSpaceThanASegmentTheCheckpointIsWrittenAndCostsOnlyItsPair) {
  test_support::SmallFilesystem fs(700ULL << 20);
  if (!fs.mounted) GTEST_SKIP() << "needs a small filesystem of its own: " << fs.why_not;
  EngineOptions o;
  // No reserve: this measures the checkpoint's own cost. (After the first checkpoint a reserve keeps twice its
  // burst plus 768 MiB, at most half the filesystem, which on one this small refuses the rounds' transfers.)
  o.tweak = [](NodeConfig* c) {
    c->disk_min_free_pct = 0;
    c->disk_min_free_bytes = 0;
  };
  {
    TransferEngine leader(o, fs.path("data"));
    ASSERT_EQ(ledger_start(leader.e()), 0);
    ASSERT_LT(fs.free_bytes(), SEGMENT_FILE_BYTES) << "the live segment leaves less than a segment free";
    setup_registry(leader);
    write_load(leader, 53, 200, nullptr);
    for (int round = 0; round < 3; round++) {
      uint64_t before = fs.free_bytes();
      uint64_t seq = 0;
      ASSERT_EQ(ledger_write_committed_wal_checkpoint(leader.e(), &seq), 0) << "round " << round;
      EXPECT_EQ(seq, leader.e()->published_batch_seq.load());
      uint64_t pair = allocated_under(fs.path("data")) - allocated_under(fs.path("data/segments")) -
                      allocated_under(fs.path("data/wal"));
      uint64_t after = fs.free_bytes();
      // The space taken is at most the new generation beside the fallback (the replaced one was given back), with
      // room for the filesystem's own blocks (the mirror's directories, the journal).
      EXPECT_LE(before > after ? before - after : 0, pair + FS_OWN_BYTES) << "round " << round;
      write_load(leader, 54 + round, 60, nullptr);
    }
    PublishedPair p =
        read_pair(leader.path, leader.e()->config.partition_count, uint32_t(leader.e()->config.max_accounts));
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.pidx_seq, p.seq);
    engine_checkpoint_warm_release(leader.e());
  }
}

// The guard samples every filesystem when a checkpoint starts and once its files are written; the difference is the
// checkpoint's burst, and the reserve keeps twice it plus the engine's 768 MiB margin.
TEST(CheckpointSpace, WhatACheckpointTakesOfFreeSpaceRaisesTheReserve) {
  g_hooked_free = 50 * GIB;
  ledger_disk_guard_set_statvfs_hook(hooked_statvfs);
  EngineOptions o;
  o.tweak = [](NodeConfig* c) {
    c->disk_min_free_pct = 0;
    c->disk_min_free_bytes = 64ULL << 20;
  };
  {
    TransferEngine leader(o);
    ASSERT_EQ(ledger_start(leader.e()), 0);
    setup_registry(leader);
    write_load(leader, 56, 40, nullptr);
    DiskGuard& guard = leader.e()->write.admission.disk_guard;
    ASSERT_EQ(guard.fs_count.load(), 1u) << "every directory is on the one filesystem the hook reports";
    EXPECT_EQ(guard.fs[0].reserve_bytes.load(), 64ULL << 20);
    g_checkpointing_thread = std::this_thread::get_id();
    g_taking = 1;
    g_ledger_sync_observer = sync_takes_a_gib;
    uint64_t seq = 0;
    int rc = ledger_write_committed_wal_checkpoint(leader.e(), &seq);
    g_ledger_sync_observer = nullptr;
    g_taking = 0;
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(guard.fs[0].burst_bytes.load(), GIB);
    EXPECT_EQ(guard.fs[0].reserve_bytes.load(), 2 * GIB + (768ULL << 20));
    engine_checkpoint_warm_release(leader.e());
  }
  ledger_disk_guard_set_statvfs_hook(nullptr);
}

}  // namespace
