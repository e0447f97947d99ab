// Chain base bookkeeping: the checkpoint merge rule with floors, the eighth-base limit, unknown bases, the
// mode record with the chain off, the mode peek, and boot seeding that carries the live chain across reclaim
// (or pauses a lane whose replay start has no base).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "wal/wal.h"
#include "wal/wal_internal.h"
#include "wal_test_support.h"

namespace {

using namespace waltest;

// Reads the base file from disk rather than any state in memory, and keeps the stored order, so
// the expected lists also check that the newest base comes first.
std::vector<uint64_t> lane0_seqs(const std::string& wal_dir) {
  WalChainBaseSet set;
  EXPECT_EQ(0, wal_chain_base_load(wal_dir.c_str(), &set, nullptr));
  std::vector<uint64_t> out;
  for (uint32_t i = 0; i < set.count[0]; i++) out.push_back(set.bases[0][i].seq);
  return out;
}

// Small segments make a few large appends spread over several files, which the reclaim test
// depends on.
struct ChainDir {
  TempDir dir;
  std::unique_ptr<NodeConfig> config;
  WalPtr wal;
  explicit ChainDir(uint32_t mode = 1) {
    quiet_logs();
    config = make_config(dir.path);
    config->wal_chain_mode = mode;
    config->wal_segment_bytes = 16384;
    config->wal_max_payload_bytes = 4096;
    config->wal_segment_count = 64;
    wal = open_wal(config.get());
    EXPECT_TRUE(wal);
  }
  // Records one base for lane 0. The head is made up, its first byte the low byte of seq and the
  // rest zero, and no frame with that seq need exist. Without a floor a null array is passed,
  // which differs from a floor of 0.
  int record(uint64_t seq, uint8_t known, uint64_t floor, bool with_floor = true) {
    WalChainBase b{seq, known, {uint8_t(seq)}};
    uint64_t floors[1] = {floor};
    return wal_chain_base_record(wal.get(), &b, 1, with_floor ? floors : nullptr, 0);
  }
};

TEST(WalChainBaseRecord, FloorsKeepTheNearestBelowAndEverythingAtOrUnderTheFloor) {
  ChainDir d;
  for (uint64_t s : {100, 200, 250, 300, 400}) ASSERT_EQ(0, d.record(s, 1, 0, false));
  EXPECT_EQ((std::vector<uint64_t>{400, 300, 250, 200, 100}), lane0_seqs(d.dir.wal_dir()));
  // Of 100 to 400, the floor 200 keeps 100 and 200, and 400 stays as the nearest below the new
  // 500. 250 and 300 are neither and go.
  ASSERT_EQ(0, d.record(500, 1, 200));
  EXPECT_EQ((std::vector<uint64_t>{500, 400, 200, 100}), lane0_seqs(d.dir.wal_dir()));
  // An unknown base removes a stored base of its seq.
  ASSERT_EQ(0, d.record(400, 0, 0));
  EXPECT_EQ((std::vector<uint64_t>{500, 200, 100}), lane0_seqs(d.dir.wal_dir()));
}

TEST(WalChainBaseRecord, ANinthBaseDropsTheOldest) {
  ChainDir d;
  for (uint64_t s = 1; s <= 9; s++) ASSERT_EQ(0, d.record(s * 10, 1, 0, false));
  EXPECT_EQ((std::vector<uint64_t>{90, 80, 70, 60, 50, 40, 30, 20}), lane0_seqs(d.dir.wal_dir()));
}

TEST(WalChainBaseRecord, ModePeekAndTheChainOffRecord) {
  ChainDir off(0);
  // A value no mode has here, so the 0 below shows that the peek writes its output even when there
  // is no file.
  uint32_t mode = 9;
  EXPECT_EQ(0, wal_chain_base_peek_mode(off.dir.wal_dir().c_str(), &mode));
  EXPECT_EQ(0u, mode);
  // Mode 0 is reported both without a file and with a chain-off record. Only the return value, 0
  // or 1, tells the two apart.
  ASSERT_EQ(0, wal_chain_base_record_off(off.wal.get()));
  EXPECT_EQ(1, wal_chain_base_peek_mode(off.dir.wal_dir().c_str(), &mode));
  EXPECT_EQ(0u, mode);
  ChainDir on(2);
  ASSERT_EQ(0, on.record(5, 1, 0));
  EXPECT_EQ(1, wal_chain_base_peek_mode(on.dir.wal_dir().c_str(), &mode));
  EXPECT_EQ(2u, mode);
  int fd = open((on.dir.wal_dir() + "/chain_base.dat").c_str(), O_RDWR);
  uint8_t junk = 0x77;
  ASSERT_EQ(1, pwrite(fd, &junk, 1, 30));
  close(fd);
  // A damaged file has its own answer, 3, so it is not mistaken for a missing one.
  EXPECT_EQ(3, wal_chain_base_peek_mode(on.dir.wal_dir().c_str(), &mode));
  ASSERT_EQ(0, wal_chain_base_remove(on.wal.get()));
  EXPECT_EQ(0, wal_chain_base_peek_mode(on.dir.wal_dir().c_str(), &mode));
}

TEST(WalChainBaseSeed, BootSeedingCarriesTheChainAcrossReclaim) {
  ChainDir d;
  // Five 4000-byte payloads exceed 16384 bytes, so a segment holds at most four and 20 frames need
  // at least five segments.
  for (uint64_t i = 1; i <= 20; i++) ASSERT_EQ(i, append(d.wal.get(), 0, 4000, i));
  const WalLane& lane = d.wal->lanes[0];
  // The last seq of the third slot, so the reclaim below has whole segments at or under the floor
  // to release.
  uint64_t floor = lane.slots[2].highest_seq;
  ASSERT_GT(floor, 0u);
  uint64_t seqs[1] = {floor};
  // The base must be on disk before the reclaim: once the frames up to the floor are gone, their
  // head cannot be computed again.
  ASSERT_EQ(0, wal_chain_base_persist(d.wal.get(), seqs, 1));
  wal_reclaim_segments(d.wal.get(), floor);
  uint64_t live_seq = 0;
  uint8_t live[32];
  ASSERT_EQ(1, wal_chain_head(d.wal.get(), 0, &live_seq, live));
  d.wal.reset();
  d.wal = open_wal(d.config.get());
  ASSERT_TRUE(d.wal);
  // Must come before the replay. It sets the chain to the head at the floor, so that the first
  // replayed frame, floor + 1, follows it; a chain still at seq 0 would see a gap.
  wal_chain_base_seed(d.wal.get(), seqs, 1, 0);
  wal_replay_from(d.wal.get(), floor, 0, nullptr, nullptr);
  uint64_t seq = 0;
  uint8_t head[32];
  ASSERT_EQ(1, wal_chain_head(d.wal.get(), 0, &seq, head));
  EXPECT_EQ(live_seq, seq);
  EXPECT_EQ(0, memcmp(live, head, 32));
  // A replay start with no base, or from the oldest retained segment above seq 1, pauses the lane.
  d.wal.reset();
  d.wal = open_wal(d.config.get());
  // One past the stored base. A base for a neighbouring seq is no substitute, since the chain
  // needs the head at exactly the replay start.
  uint64_t other[1] = {floor + 1};
  wal_chain_base_seed(d.wal.get(), other, 1, 0);
  EXPECT_EQ(0, wal_chain_head(d.wal.get(), 0, nullptr, nullptr));
  d.wal.reset();
  d.wal = open_wal(d.config.get());
  wal_chain_base_seed(d.wal.get(), nullptr, 0, 0);
  EXPECT_EQ(0, wal_chain_head(d.wal.get(), 0, nullptr, nullptr));
}

}  // namespace
