// Frame reading and verification: a flipped byte, a torn tail, a zero-filled tail, mid-log header damage,
// version 0, a repeated seq, short and non-zero padding and skipped frames, each told apart as the replay
// rules say, on a single node and on a clustered node.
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

constexpr uint32_t PAYLOAD = 100;  // every frame occupies 512 bytes
constexpr uint64_t FRAMES = 8;

// Holds only for the fixture's lane, where seqs start at 1 and all frames sit in the first
// segment: seq 1 is at 64, seq 5 at 2112.
uint64_t frame_offset(uint64_t seq) { return 64 + (seq - 1) * 512; }

// Writes the frames through a real log that closes at the end of the constructor, so tests damage
// a file the log no longer has open. Every read opens the log again, and whatever that changes in
// the file stays for the next read.
struct Fixture {
  TempDir dir;
  std::unique_ptr<NodeConfig> config;
  std::string segment;
  Fixture() {
    quiet_logs();
    config = make_config(dir.path);
    WalPtr wal = open_wal(config.get());
    EXPECT_TRUE(wal);
    for (uint64_t i = 1; i <= FRAMES; i++) EXPECT_EQ(i, append(wal.get(), 0, PAYLOAD, i));
    segment = wal->lanes[0].slots[0].path;
  }
  // Overwrites in place without truncating; writing at or past the end makes the file longer.
  void poke(uint64_t offset, const void* bytes, size_t len) {
    int fd = open(segment.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ((ssize_t)len, pwrite(fd, bytes, len, (off_t)offset));
    close(fd);
  }
  void flip(uint64_t offset) {
    uint8_t b = 0;
    int fd = open(segment.c_str(), O_RDWR);
    ASSERT_EQ(1, pread(fd, &b, 1, (off_t)offset));
    b ^= 0x20;
    ASSERT_EQ(1, pwrite(fd, &b, 1, (off_t)offset));
    close(fd);
  }
  void truncate_to(uint64_t size) { ASSERT_EQ(0, truncate(segment.c_str(), (off_t)size)); }
  uint64_t size() {
    struct stat st;
    stat(segment.c_str(), &st);
    return uint64_t(st.st_size);
  }
  // Reopens the log and reads lane 0 with a boot (exclusive) cursor, or a read-only one.
  LaneRead read(bool read_only, int single_node, uint64_t committed_floor = 0, uint64_t skip_through = 0) {
    WalPtr wal = open_wal(config.get());
    EXPECT_TRUE(wal);
    LaneRead out;
    if (!wal) return out;
    WalReplayCursor c;
    replay_cursor_init(wal.get(), &c, 0, read_only ? 1 : 0, skip_through);
    // The log is opened from the same config in either case; clustered rules are chosen by
    // overriding the cursor, which has to happen before the first peek.
    c.single_node = uint8_t(single_node);
    c.committed_floor = committed_floor;
    uint64_t segs = 0, skipped = 0, last_skipped = 0;
    while (replay_cursor_peek(wal.get(), &c, &segs, &skipped, &last_skipped) == 1) {
      Frame f;
      wal_frame_header_decode(c.ready_header, WAL_FRAME_HEADER_SIZE, &f.header);
      f.payload.assign(c.payload, c.payload + c.ready_len);
      out.frames.push_back(std::move(f));
      // Clearing ready gives the frame back so that the next peek moves on; header and payload are
      // copied out before that.
      c.ready = 0;
    }
    out.torn = c.torn;
    out.failed = c.failed;
    out.reason = c.reason;
    out.torn_offset = c.torn_offset;
    replay_cursor_release(&c);
    return out;
  }
};

TEST(WalReader, IntactLaneReadsBackEveryFrame) {
  Fixture fx;
  for (bool read_only : {false, true}) {
    LaneRead r = fx.read(read_only, 1);
    EXPECT_FALSE(r.failed) << r.reason;
    EXPECT_FALSE(r.torn);
    ASSERT_EQ(FRAMES, r.frames.size());
    for (uint64_t i = 0; i < FRAMES; i++) {
      std::vector<uint8_t> want(PAYLOAD);
      fill_payload(want.data(), PAYLOAD, 0, i + 1);
      EXPECT_EQ(want, r.frames[i].payload);
    }
  }
}

TEST(WalReader, FlippedPayloadByteStopsSingleNodeAndCutsClustered) {
  Fixture fx;
  fx.flip(frame_offset(5) + 56 + 10);
  LaneRead single = fx.read(false, 1);
  EXPECT_TRUE(single.failed);
  EXPECT_EQ("CRC mismatch", single.reason);
  EXPECT_EQ(4u, single.frames.size());
  LaneRead clustered = fx.read(false, 0);
  EXPECT_FALSE(clustered.failed);
  EXPECT_TRUE(clustered.torn);
  EXPECT_EQ(frame_offset(5), clustered.torn_offset);
  EXPECT_EQ(4u, clustered.frames.size());
  // A committed floor above the last verified frame turns the cut into a stop.
  LaneRead floor_above = fx.read(false, 0, 6);
  EXPECT_TRUE(floor_above.failed);
  LaneRead floor_below = fx.read(false, 0, 4);
  EXPECT_FALSE(floor_below.failed);
  EXPECT_TRUE(floor_below.torn);
}

TEST(WalReader, FlippedHeaderByteIsCaughtByTheCrc) {
  Fixture fx;
  fx.flip(frame_offset(3) + 20);  // count field
  LaneRead r = fx.read(false, 1);
  EXPECT_TRUE(r.failed);
  EXPECT_EQ("CRC mismatch", r.reason);
  EXPECT_EQ(2u, r.frames.size());
}

TEST(WalReader, TornTailEndsTheLaneAtTheFrame) {
  Fixture fx;
  fx.truncate_to(frame_offset(FRAMES) + 3);  // 3 bytes into the last header
  for (int single : {1, 0}) {
    LaneRead r = fx.read(false, single);
    EXPECT_FALSE(r.failed) << r.reason;
    EXPECT_TRUE(r.torn);
    EXPECT_EQ(frame_offset(FRAMES), r.torn_offset);
    EXPECT_EQ(FRAMES - 1, r.frames.size());
  }
  fx.truncate_to(frame_offset(FRAMES) + 56 + 50);  // inside the last payload
  LaneRead r = fx.read(false, 1);
  EXPECT_FALSE(r.failed);
  EXPECT_TRUE(r.torn);
  EXPECT_EQ(FRAMES - 1, r.frames.size());
}

TEST(WalReader, ZeroFilledTailIsATornTailNotDamage) {
  Fixture fx;
  std::vector<uint8_t> zeros(4096, 0);
  // The zeros start at 4160, right after the last frame, and nothing valid follows them. That is
  // what separates this case from a zeroed header with frames behind it.
  fx.poke(frame_offset(FRAMES + 1), zeros.data(), zeros.size());
  for (int single : {1, 0}) {
    LaneRead r = fx.read(false, single);
    EXPECT_FALSE(r.failed) << r.reason;
    EXPECT_TRUE(r.torn);
    EXPECT_EQ(frame_offset(FRAMES + 1), r.torn_offset);
    EXPECT_EQ(FRAMES, r.frames.size());
  }
}

TEST(WalReader, ZeroedHeaderWithValidFramesBeyondStopsSingleNode) {
  Fixture fx;
  std::vector<uint8_t> zeros(56, 0);
  // Seqs 5 to 8 are still valid behind the zeroed header, so a single-node boot cursor takes this
  // for damage and fails. A clustered cursor cuts at seq 4, and a read-only one also just ends
  // there, even under single-node rules.
  fx.poke(frame_offset(4), zeros.data(), zeros.size());
  LaneRead single = fx.read(false, 1);
  EXPECT_TRUE(single.failed);
  EXPECT_EQ("bad WAL frame magic", single.reason);
  EXPECT_EQ(3u, single.frames.size());
  LaneRead clustered = fx.read(false, 0);
  EXPECT_FALSE(clustered.failed);
  EXPECT_TRUE(clustered.torn);
  EXPECT_EQ(frame_offset(4), clustered.torn_offset);
  LaneRead read_only = fx.read(true, 1);
  EXPECT_FALSE(read_only.failed);
  EXPECT_TRUE(read_only.torn);
}

TEST(WalReader, VersionZeroUnderTheMagic) {
  Fixture fx;
  uint8_t zero = 0;
  // Byte 4 of the frame header is the version. The CRC is not recomputed, yet the reason names the
  // version, so that is checked first. A clustered boot cursor cuts at version 0, while a
  // read-only one fails on it.
  fx.poke(frame_offset(6) + 4, &zero, 1);
  LaneRead single = fx.read(false, 1);
  EXPECT_TRUE(single.failed);
  EXPECT_EQ("unknown WAL frame version", single.reason);
  LaneRead clustered = fx.read(false, 0);
  EXPECT_FALSE(clustered.failed);
  EXPECT_TRUE(clustered.torn);
  LaneRead read_only = fx.read(true, 0);
  EXPECT_TRUE(read_only.failed);
  uint8_t five = 5;
  // A nonzero foreign version is not taken for a torn write, so here even the clustered boot
  // cursor fails instead of cutting.
  fx.poke(frame_offset(6) + 4, &five, 1);
  LaneRead other = fx.read(false, 0);
  EXPECT_TRUE(other.failed);
  EXPECT_EQ("unknown WAL frame version", other.reason);
}

TEST(WalReader, RepeatedSeqIsAHardStopEvenWithAValidCrc) {
  Fixture fx;
  std::vector<uint8_t> frame(512);
  int fd = open(fx.segment.c_str(), O_RDONLY);
  ASSERT_EQ(512, pread(fd, frame.data(), 512, (off_t)frame_offset(3)));
  close(fd);
  // Seq 3 now also stands where 4 belongs, with its CRC intact. The clustered cursor, which would
  // cut at a CRC mismatch, fails here instead.
  fx.poke(frame_offset(4), frame.data(), frame.size());
  LaneRead r = fx.read(false, 0);
  EXPECT_TRUE(r.failed);
  EXPECT_EQ("non-monotonic frame seq", r.reason);
  EXPECT_EQ(3u, r.frames.size());
}

TEST(WalReader, ShortPaddingIsRestoredAndNonZeroPaddingOnlyWarns) {
  Fixture fx;
  // The payload of seq 8 ends at 3804 and the file at 3814, so no data is missing. The frame
  // counts, and the file is brought back to its full 4160 bytes.
  fx.truncate_to(frame_offset(FRAMES) + 56 + PAYLOAD + 10);  // ends inside the last frame's padding
  LaneRead r = fx.read(false, 1);
  EXPECT_FALSE(r.failed);
  EXPECT_EQ(FRAMES, r.frames.size());
  EXPECT_EQ(frame_offset(FRAMES) + 512, fx.size());
  uint8_t junk = 0x7F;
  // The padding of seq 2 starts 156 bytes into the frame, so byte 300 lies outside what the CRC
  // covers.
  fx.poke(frame_offset(2) + 300, &junk, 1);
  r = fx.read(false, 1);
  EXPECT_FALSE(r.failed);
  EXPECT_EQ(FRAMES, r.frames.size());
}

TEST(WalReader, SkippedFramesAreNotCrcChecked) {
  Fixture fx;
  fx.flip(frame_offset(2) + 56 + 1);
  // Skipping through seq 3 passes over the damaged seq 2, so five frames remain, starting at 4.
  LaneRead r = fx.read(false, 1, 0, 3);
  EXPECT_FALSE(r.failed) << r.reason;
  ASSERT_EQ(FRAMES - 3, r.frames.size());
  EXPECT_EQ(4u, r.frames[0].header.batch_seq);
}

TEST(WalReader, ReadFrameAtFd) {
  Fixture fx;
  int fd = open(fx.segment.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  WalFrameHeader h;
  uint8_t* payload = nullptr;
  uint32_t len = 0;
  ASSERT_EQ(0, wal_read_frame_at_fd(nullptr, fd, 1, 0, frame_offset(2), 2, &h, &payload, &len));
  EXPECT_EQ(2u, h.batch_seq);
  ASSERT_EQ(PAYLOAD, len);
  std::vector<uint8_t> want(PAYLOAD);
  fill_payload(want.data(), PAYLOAD, 0, 2);
  EXPECT_EQ(0, memcmp(want.data(), payload, PAYLOAD));
  // On success the payload is a heap buffer that belongs to the caller.
  free(payload);
  EXPECT_EQ(-1, wal_read_frame_at_fd(nullptr, fd, 1, 0, frame_offset(2), 3, &h, &payload, &len));
  EXPECT_EQ(-1, wal_read_frame_at_fd(nullptr, fd, 1, 1, frame_offset(2), 2, &h, &payload, &len));  // sealed, no key
  EXPECT_EQ(-1, wal_read_frame_at_fd(nullptr, fd, 1, 0, frame_offset(2) + 512 * 100, 0, &h, &payload, &len));
  close(fd);
}

TEST(WalReader, FirstFrameClassification) {
  TempDir dir;
  std::string path = dir.path + "/seg";
  int fd = open(path.c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> zeros(580, 0);
  // 579 = 64 + 512 + 3, one byte short of the four that a magic at 576 would need.
  ASSERT_EQ(579, pwrite(fd, zeros.data(), 579, 0));
  uint32_t version = 0;
  uint64_t at = 0;
  EXPECT_EQ(0, seg_frames_compatible_at(fd, 579, &version, &at));
  uint32_t magic = WAL_FRAME_MAGIC;
  // The first frame's place is zero but a magic stands 512 bytes further on, so the answer is -2
  // rather than the 0 of an all-zero file, and at tells where the magic was found.
  ASSERT_EQ(4, pwrite(fd, &magic, 4, 576));
  EXPECT_EQ(-2, seg_frames_compatible_at(fd, 580, &version, &at));
  EXPECT_EQ(576u, at);
  uint8_t hdr[8] = {0x47, 0x44, 0x45, 0x4C, 3, 0, 0, 0};
  // A magic in the first frame's place settles the result by its version: 3 gives -1 and 4 gives
  // 1, and the magic at 576 no longer matters.
  ASSERT_EQ(8, pwrite(fd, hdr, 8, 64));
  EXPECT_EQ(-1, seg_frames_compatible_at(fd, 580, &version, &at));
  EXPECT_EQ(3u, version);
  hdr[4] = 4;
  ASSERT_EQ(8, pwrite(fd, hdr, 8, 64));
  EXPECT_EQ(1, seg_frames_compatible_at(fd, 580, &version, &at));
  close(fd);
}

TEST(WalReader, DirectoryProbes) {
  Fixture fx;
  char path[512];
  uint64_t at = 0;
  uint32_t version = 0;
  int is_frame = -1;
  EXPECT_EQ(0, wal_dir_probe_damaged_first_frame(fx.dir.wal_dir().c_str(), path, sizeof(path), &at));
  EXPECT_EQ(0, wal_dir_probe_unsupported(fx.dir.wal_dir().c_str(), path, sizeof(path), &version, &is_frame));
  EXPECT_EQ(0, wal_dir_probe_damaged_first_frame("", path, sizeof(path), &at));
  std::vector<uint8_t> zeros(56, 0);
  fx.poke(frame_offset(1), zeros.data(), zeros.size());
  ASSERT_EQ(1, wal_dir_probe_damaged_first_frame(fx.dir.wal_dir().c_str(), path, sizeof(path), &at));
  EXPECT_EQ(fx.segment, std::string(path));
  // The reported offset is that of the surviving seq 2 at 576, not of the zeroed header at 64.
  EXPECT_EQ(frame_offset(2), at);
  uint8_t v7 = 7;
  uint32_t magic = WAL_FRAME_MAGIC;
  // With its magic back, the first frame is no longer reported as damaged but as version 7, and
  // is_frame marks that version as a frame's.
  fx.poke(frame_offset(1), &magic, 4);
  fx.poke(frame_offset(1) + 4, &v7, 1);
  ASSERT_EQ(1, wal_dir_probe_unsupported(fx.dir.wal_dir().c_str(), path, sizeof(path), &version, &is_frame));
  EXPECT_EQ(7u, version);
  EXPECT_EQ(1, is_frame);
}

}  // namespace
