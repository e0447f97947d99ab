// Offline chain verification of stopped WAL directories: a clean log arrives at the live heads, a missing
// segment or reordered frames show as a sequence gap naming the lane's seqs, altered bytes (CRC made valid)
// end at a head the live node never had, a chain base lets the walk start later, every one of more than 64
// segment files is walked, and damaged base files load as holding no bases.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "wal/wal.h"
#include "wal/wal_internal.h"
#include "wal_test_support.h"

namespace {

using namespace waltest;

// Holds exactly two lanes, as chain_config sets up. The heads are uninitialised until write_log
// fills them.
struct LiveHeads {
  uint64_t seq[2] = {0, 0};
  uint8_t head[2][32];
};

// Writes `frames` frames to each of two lanes with the chain on and returns the live heads at shutdown.
LiveHeads write_log(NodeConfig* config, uint64_t frames, std::vector<std::string>* lane0_paths = nullptr) {
  LiveHeads live;
  WalPtr wal = open_wal(config);
  EXPECT_TRUE(wal);
  for (uint64_t i = 1; i <= frames; i++) {
    // The index i * 2 + lane gives each frame its own payload, also across lanes: for i = 3 lane 0
    // gets 6 and lane 1 gets 7. Equal content therefore cannot hide a mix-up.
    for (uint32_t lane = 0; lane < 2; lane++) EXPECT_NE(0u, append(wal.get(), lane, 700, i * 2 + lane));
  }
  for (uint32_t lane = 0; lane < 2; lane++) EXPECT_EQ(1, wal_chain_head(wal.get(), lane, &live.seq[lane], live.head[lane]));
  if (lane0_paths != nullptr) {
    const WalLane& l = wal->lanes[0];
    // A slot whose first_seq is 0 is a spare without frames, and its path would not be part of the
    // chain.
    for (uint32_t s = 0; s < l.seg_count; s++)
      if (l.slots[s].first_seq != 0) lane0_paths->push_back(l.slots[s].path);
  }
  // The WAL closes as this function returns, so callers always work on the files of a stopped log.
  return live;
}

// A 700-byte payload occupies 1024 bytes, so at most fifteen such frames fit behind the 64-byte
// header of a 16384-byte segment. Forty frames therefore spread over three or more files per lane.
std::unique_ptr<NodeConfig> chain_config(const std::string& dir) {
  auto config = make_config(dir);
  config->wal_chain_mode = 1;
  config->wal_lane_count = 2;
  config->wal_segment_bytes = 16384;
  config->wal_max_payload_bytes = 4096;
  return config;
}

TEST(WalChainVerify, ACleanLogArrivesAtTheLiveHeads) {
  quiet_logs();
  TempDir dir;
  auto config = chain_config(dir.path);
  std::vector<std::string> paths;
  LiveHeads live = write_log(config.get(), 40, &paths);
  WalChainVerifyReport rep;
  ASSERT_EQ(0, wal_chain_offline_verify(dir.wal_dir().c_str(), 0, nullptr, nullptr, &rep));  // mode 0 reads as 1
  ASSERT_EQ(2u, rep.lane_count);
  for (uint32_t lane = 0; lane < 2; lane++) {
    const WalChainVerifyLane& r = rep.lanes[lane];
    // verified says that the walk met no break. Whether the content is what the node wrote is
    // decided by comparing final_head with the live head below.
    EXPECT_TRUE(r.verified) << r.message;
    EXPECT_TRUE(r.has_segments);
    EXPECT_FALSE(r.base_found);
    EXPECT_EQ(40u, r.frames_hashed);
    EXPECT_EQ(live.seq[lane], r.final_seq);
    EXPECT_EQ(0, memcmp(live.head[lane], r.final_head, 32));
    EXPECT_GT(r.segments_walked, 2u);
    EXPECT_GT(r.segments_found, r.segments_walked);  // the unused spares hold no frame and are left out
  }
  // The slots the live WAL had used and the files the offline walk read are counted independently
  // and must agree.
  EXPECT_EQ(paths.size(), rep.lanes[0].segments_walked);
}

TEST(WalChainVerify, AMissingSegmentIsASequenceGapNamingTheSeqs) {
  quiet_logs();
  TempDir dir;
  auto config = chain_config(dir.path);
  std::vector<std::string> paths;
  write_log(config.get(), 40, &paths);
  ASSERT_GT(paths.size(), 3u);
  // The header is read before the file is removed, because its first seq is needed to say where
  // the gap must appear.
  int fd = open(paths[2].c_str(), O_RDONLY);
  uint8_t hb[64];
  ASSERT_EQ(64, pread(fd, hb, 64, 0));
  close(fd);
  WalSegmentHeader h;
  ASSERT_EQ(WAL_SEGHDR_VALID, wal_segment_header_decode(hb, 64, &h));
  ASSERT_EQ(0, unlink(paths[2].c_str()));
  WalChainVerifyReport rep;
  // A gap is a finding, not a failure of the call: it returns 0 and the lane's verified flag
  // carries the result.
  ASSERT_EQ(0, wal_chain_offline_verify(dir.wal_dir().c_str(), 1, nullptr, nullptr, &rep));
  EXPECT_FALSE(rep.lanes[0].verified);
  // The frames of the removed segment are missing: the next segment's first frame follows the one before them.
  std::string want = "sequence gap: frame ";
  // Position 0 means the message starts with this text. The frame number after it is left open, as
  // it depends on where the next segment begins.
  EXPECT_EQ(0u, std::string(rep.lanes[0].message).find(want)) << rep.lanes[0].message;
  // If the removed file began at seq N, the last frame hashed is N - 1, and that is the head named
  // in the message.
  EXPECT_NE(std::string::npos, std::string(rep.lanes[0].message).find("follows head " + std::to_string(h.first_seq - 1)))
      << rep.lanes[0].message;
  // Each lane has its own chain, so the loss in lane 0 must leave lane 1 verified.
  EXPECT_TRUE(rep.lanes[1].verified) << rep.lanes[1].message;
}

TEST(WalChainVerify, ReorderedFramesAreASequenceGap) {
  quiet_logs();
  TempDir dir;
  auto config = chain_config(dir.path);
  std::vector<std::string> paths;
  write_log(config.get(), 5, &paths);
  // Frames 3 and 4 of lane 0 change places (each occupies 1024 bytes).
  int fd = open(paths[0].c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> a(1024), b(1024);
  // Frame n begins at 64 + (n - 1) * 1024, so frame 3 is at 2112 and frame 4 at 3136.
  uint64_t off3 = 64 + 2 * 1024, off4 = 64 + 3 * 1024;
  // Both blocks are read before either is written; otherwise the second read would return the
  // frame just moved.
  ASSERT_EQ(1024, pread(fd, a.data(), 1024, (off_t)off3));
  ASSERT_EQ(1024, pread(fd, b.data(), 1024, (off_t)off4));
  ASSERT_EQ(1024, pwrite(fd, b.data(), 1024, (off_t)off3));
  ASSERT_EQ(1024, pwrite(fd, a.data(), 1024, (off_t)off4));
  close(fd);
  WalChainVerifyReport rep;
  ASSERT_EQ(0, wal_chain_offline_verify(dir.wal_dir().c_str(), 1, nullptr, nullptr, &rep));
  EXPECT_FALSE(rep.lanes[0].verified);
  // The frames moved whole, so their CRCs still match and only the order gives them away. The walk
  // hashes 1 and 2, meets 4 and stops, which leaves final_seq at 2.
  EXPECT_STREQ("sequence gap: frame 4 follows head 2", rep.lanes[0].message);
  EXPECT_EQ(2u, rep.lanes[0].final_seq);
}

TEST(WalChainVerify, AlteredBytesWithAValidCrcEndAtAnotherHead) {
  quiet_logs();
  TempDir dir;
  auto config = chain_config(dir.path);
  std::vector<std::string> paths;
  LiveHeads live = write_log(config.get(), 6, &paths);
  int fd = open(paths[0].c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  uint64_t off = 64 + 1024;  // frame 2
  std::vector<uint8_t> frame(WAL_FRAME_HEADER_SIZE + 700);
  ASSERT_EQ((ssize_t)frame.size(), pread(fd, frame.data(), frame.size(), (off_t)off));
  // One flipped bit in the payload; the header and its seq stay as they were.
  frame[WAL_FRAME_HEADER_SIZE + 10] ^= 0x01;
  // Without a new CRC the frame would count as damaged, and the test would not reach the case
  // where only the hash differs.
  uint32_t crc = crc32_frame_bytes(frame.data(), frame.data() + WAL_FRAME_HEADER_SIZE, 700, nullptr, 0);
  // The CRC is stored with its lowest byte first.
  for (int i = 0; i < 4; i++) frame[WAL_FRAME_OFF_CRC + i] = uint8_t(crc >> (8 * i));
  ASSERT_EQ((ssize_t)frame.size(), pwrite(fd, frame.data(), frame.size(), (off_t)off));
  close(fd);
  WalChainVerifyReport rep;
  ASSERT_EQ(0, wal_chain_offline_verify(dir.wal_dir().c_str(), 1, nullptr, nullptr, &rep));
  // Still verified, because the seqs are complete and the CRCs match. The chain has no stored
  // heads inside the frames to compare with, so the change shows only in the final head.
  EXPECT_TRUE(rep.lanes[0].verified);
  EXPECT_EQ(live.seq[0], rep.lanes[0].final_seq);
  EXPECT_NE(0, memcmp(live.head[0], rep.lanes[0].final_head, 32));  // the live node's head tells it apart
  EXPECT_EQ(0, memcmp(live.head[1], rep.lanes[1].final_head, 32));
}

TEST(WalChainVerify, AChainBaseStartsTheWalkLater) {
  quiet_logs();
  TempDir dir;
  auto config = chain_config(dir.path);
  LiveHeads live;
  WalChainBaseSet set{};
  {
    // Scoped so that the WAL is closed before the base file is written and the directory is
    // verified.
    WalPtr wal = open_wal(config.get());
    ASSERT_TRUE(wal);
    for (uint64_t i = 1; i <= 30; i++)
      for (uint32_t lane = 0; lane < 2; lane++) ASSERT_NE(0u, append(wal.get(), lane, 300, i));
    set.lane_count = 2;
    set.mode = 1;
    set.count[0] = 1;
    set.bases[0][0].seq = 10;
    set.bases[0][0].known = 1;
    // The head at seq 10 comes from the live ring, so it has to be fetched while the WAL is open.
    ASSERT_EQ(1, wal_chain_head_at(wal.get(), 0, 10, set.bases[0][0].head));
    for (uint32_t lane = 0; lane < 2; lane++) ASSERT_EQ(1, wal_chain_head(wal.get(), lane, &live.seq[lane], live.head[lane]));
  }
  ASSERT_EQ(0, wal_chain_base_store(dir.wal_dir().c_str(), &set));
  WalChainVerifyReport rep;
  ASSERT_EQ(0, wal_chain_offline_verify(dir.wal_dir().c_str(), 1, nullptr, nullptr, &rep));
  EXPECT_TRUE(rep.lanes[0].base_found);
  EXPECT_EQ(10u, rep.lanes[0].base_seq);
  // Frames 1 to 10 are covered by the base and skipped, and 11 to 30 are hashed: 10 + 20 = 30.
  EXPECT_EQ(10u, rep.lanes[0].frames_skipped);
  EXPECT_EQ(20u, rep.lanes[0].frames_hashed);
  EXPECT_TRUE(rep.lanes[0].verified) << rep.lanes[0].message;
  // Starting from the base's head must end at the same head as hashing the lane from its
  // beginning.
  EXPECT_EQ(0, memcmp(live.head[0], rep.lanes[0].final_head, 32));
  // The set holds no base for lane 1, so that lane is walked from the zero head.
  EXPECT_FALSE(rep.lanes[1].base_found);
  EXPECT_EQ(0, memcmp(live.head[1], rep.lanes[1].final_head, 32));
  // A base recorded in another mode is ignored for every lane.
  set.mode = 2;
  ASSERT_EQ(0, wal_chain_base_store(dir.wal_dir().c_str(), &set));
  ASSERT_EQ(0, wal_chain_offline_verify(dir.wal_dir().c_str(), 1, nullptr, nullptr, &rep));
  EXPECT_FALSE(rep.lanes[0].base_found);
  // Without a usable base the walk falls back to the first frame, which works here because no
  // segment was reclaimed.
  EXPECT_EQ(30u, rep.lanes[0].frames_hashed);
}

// Fixture writer: a lane of `n` one-frame segment files, as a long-lived node leaves them.
void write_segments(const std::string& lane_dir, uint32_t n, uint8_t out_head[32]) {
  mkdir(lane_dir.c_str(), 0755);
  uint8_t head[32] = {0};
  for (uint32_t i = 1; i <= n; i++) {
    char path[512];
    snprintf(path, sizeof(path), "%s/%016u.wal", lane_dir.c_str(), i);
    // Room for the segment header and one 512-byte frame, with zeros after the 40-byte payload.
    std::vector<uint8_t> file(64 + 512, 0);
    WalSegmentHeader sh{};
    sh.version = WAL_FORMAT_VERSION;
    sh.segment_id = i;
    sh.first_seq = i;
    wal_segment_header_encode(&sh, file.data());
    WalFrameHeader fh{};
    fh.magic = WAL_FRAME_MAGIC;
    fh.version = WAL_FORMAT_VERSION;
    fh.batch_seq = i;
    fh.global_seq = i;
    fh.ledger_id = 7;
    fh.count = 1;
    fh.payload_len = 40;
    uint8_t* frame = file.data() + 64;
    fill_payload(frame + WAL_FRAME_HEADER_SIZE, 40, 0, i);
    // The header is encoded twice: first with a CRC of 0 so that there are bytes to compute it
    // over, then again to put the result in place.
    wal_frame_header_encode(&fh, frame);
    fh.crc = crc32_frame_bytes(frame, frame + WAL_FRAME_HEADER_SIZE, 40, nullptr, 0);
    wal_frame_header_encode(&fh, frame);
    uint8_t next[32];
    // The expected head is built alongside the files, independently of the verifier. The result
    // goes to a separate buffer and becomes the previous head of the next round.
    wal_chain_step(1, head, &fh, frame + WAL_FRAME_HEADER_SIZE, 40, next);
    memcpy(head, next, 32);
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // ASSERT returns only from this helper, which is why it must be void. After a failure out_head
    // stays unset and the calling test runs on.
    ASSERT_GE(fd, 0);
    ASSERT_EQ((ssize_t)file.size(), write(fd, file.data(), file.size()));
    close(fd);
  }
  memcpy(out_head, head, 32);
}

TEST(WalChainVerify, EverySegmentIsWalkedBeyondSixtyFour) {
  quiet_logs();
  TempDir dir;
  std::string wal_dir = dir.wal_dir();
  // No WAL is opened in this test, so the parent directory has to be made here before
  // write_segments adds the lane.
  mkdir(wal_dir.c_str(), 0755);
  uint8_t want[32];
  write_segments(wal_dir + "/lane_00", 150, want);
  WalChainVerifyReport rep;
  ASSERT_EQ(0, wal_chain_offline_verify(wal_dir.c_str(), 1, nullptr, nullptr, &rep));
  // The lane count comes from what is on disk: a single lane directory gives 1.
  ASSERT_EQ(1u, rep.lane_count);
  const WalChainVerifyLane& r = rep.lanes[0];
  EXPECT_TRUE(r.verified) << r.message;
  EXPECT_EQ(150u, r.segments_found);
  EXPECT_EQ(150u, r.segments_walked);
  EXPECT_EQ(150u, r.frames_hashed);
  EXPECT_EQ(150u, r.final_seq);
  EXPECT_EQ(0, memcmp(want, r.final_head, 32));
  // A segment lost past the 64th is found too.
  char path[512];
  snprintf(path, sizeof(path), "%s/lane_00/%016u.wal", wal_dir.c_str(), 100u);
  // Segment i holds just frame i, so removing file 100 loses exactly seq 100 and the walk goes
  // from 99 to 101.
  ASSERT_EQ(0, unlink(path));
  ASSERT_EQ(0, wal_chain_offline_verify(wal_dir.c_str(), 1, nullptr, nullptr, &rep));
  EXPECT_FALSE(rep.lanes[0].verified);
  EXPECT_STREQ("sequence gap: frame 101 follows head 99", rep.lanes[0].message);
}

TEST(WalChainVerify, NoLaneZeroDirectoryFails) {
  quiet_logs();
  TempDir dir;
  WalChainVerifyReport rep;
  // The temp directory itself has no lane directory. This and the null path return -1, unlike a
  // broken chain, which returns 0 with verified false.
  EXPECT_EQ(-1, wal_chain_offline_verify(dir.path.c_str(), 1, nullptr, nullptr, &rep));
  EXPECT_EQ(-1, wal_chain_offline_verify(nullptr, 1, nullptr, nullptr, &rep));
}

TEST(WalChainBase, DamagedFilesLoadAsNoBases) {
  quiet_logs();
  TempDir dir;
  WalChainBaseSet set{};
  set.lane_count = 2;
  set.mode = 1;
  set.count[1] = 2;
  // Stored in ascending order on purpose; after the load 9 must come before 7.
  set.bases[1][0] = WalChainBase{7, 1, {1}};
  set.bases[1][1] = WalChainBase{9, 1, {2}};
  ASSERT_EQ(0, wal_chain_base_store(dir.path.c_str(), &set));
  WalChainBaseSet loaded;
  int present = 0;
  ASSERT_EQ(0, wal_chain_base_load(dir.path.c_str(), &loaded, &present));
  EXPECT_EQ(1, present);
  ASSERT_EQ(2u, loaded.count[1]);
  EXPECT_EQ(9u, loaded.bases[1][0].seq);  // newest first
  EXPECT_EQ(7u, loaded.bases[1][1].seq);
  std::string path = dir.path + "/chain_base.dat";
  // Each case overwrites four bytes of a good file at the given offset.
  struct Case {
    const char* name;
    size_t offset;
    uint32_t value;
  } cases[] = {{"slots 0", 16, 0}, {"slots 9", 16, 9}, {"17 lanes", 8, 17}, {"version 2", 4, 2}, {"bad crc", 12, 1}};
  for (const Case& k : cases) {
    // Written afresh for each case, so that one case's damage does not carry over and cause the
    // next failure.
    ASSERT_EQ(0, wal_chain_base_store(dir.path.c_str(), &set));
    int fd = open(path.c_str(), O_RDWR);
    // Lowest byte first; the upper two bytes can be fixed at 0 because the values are small.
    uint8_t v[4] = {uint8_t(k.value), uint8_t(k.value >> 8), 0, 0};
    ASSERT_EQ(4, pwrite(fd, v, 4, (off_t)k.offset));
    close(fd);
    EXPECT_EQ(-1, wal_chain_base_load(dir.path.c_str(), &loaded, nullptr)) << k.name;
    // loaded still held two bases from the good load above, so the first case also shows that a
    // failed load empties the set.
    EXPECT_EQ(0u, loaded.count[1]) << k.name;
  }
  unlink(path.c_str());
  // A missing file is no error: the load returns 0 and reports through present, which was 1
  // before, that there was nothing to read.
  EXPECT_EQ(0, wal_chain_base_load(dir.path.c_str(), &loaded, &present));
  EXPECT_EQ(0, present);
}

}  // namespace
