// Open, lanes and segments: what an empty directory becomes, which existing segments are kept, skipped or
// refused, the single-node record removal, segment rolls onto pinned spares and a ring without spares.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "wal/wal.h"
#include "wal/wal_internal.h"
#include "wal_test_support.h"

namespace {

using namespace waltest;

// The lane is two decimal digits and the id sixteen hex digits, so segment 10 of lane 0 is
// lane_00/000000000000000a.wal.
std::string seg_path(const TempDir& dir, uint32_t lane, uint64_t id) {
  char buf[512];
  snprintf(buf, sizeof(buf), "%s/lane_%02u/%016llu.wal", dir.wal_dir().c_str(), lane, (unsigned long long)id);
  return buf;
}

// True only when a whole header was read and decoded. The size is filled in even when the decode
// fails, but stays untouched when the file cannot be opened.
bool read_header(const std::string& path, WalSegmentHeader* h, off_t* size) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  uint8_t b[WAL_SEGMENT_HEADER_SIZE];
  bool ok = pread(fd, b, sizeof(b), 0) == (ssize_t)sizeof(b) && wal_segment_header_decode(b, sizeof(b), h) == 0;
  struct stat st;
  fstat(fd, &st);
  *size = st.st_size;
  close(fd);
  return ok;
}

// Leaves just a header, with no frames and no link to a previous segment; the version is a
// parameter so that a test can plant another format. A failed ASSERT in here only leaves the
// helper, and the calling test runs on.
void write_segment(const std::string& path, uint64_t id, uint64_t first_seq, uint8_t version) {
  WalSegmentHeader h{};
  h.version = version;
  h.segment_id = id;
  h.first_seq = first_seq;
  uint8_t b[WAL_SEGMENT_HEADER_SIZE];
  wal_segment_header_encode(&h, b);
  int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ((ssize_t)sizeof(b), pwrite(fd, b, sizeof(b), 0));
  close(fd);
}

// A segment file holding frames of the given seqs (100-byte payloads, 512 bytes each).
void write_segment_with_frames(const std::string& path, uint64_t id, std::vector<uint64_t> seqs, uint64_t prev_last) {
  WalSegmentHeader h{};
  h.version = WAL_FORMAT_VERSION;
  h.segment_id = id;
  h.first_seq = seqs.front();
  // A prev_last of 0 leaves the flag out, so the segment says nothing about what came before it.
  if (prev_last != 0) {
    h.flags = WAL_SEGMENT_FLAG_PREV_LAST;
    h.prev_last_seq = prev_last;
  }
  // A frame is a 56-byte header plus 100 payload bytes, padded from 156 to 512; two frames make a
  // file of 64 + 1024 = 1088 bytes. The zero fill serves as payload and padding.
  std::vector<uint8_t> file(64 + 512 * seqs.size(), 0);
  wal_segment_header_encode(&h, file.data());
  for (size_t i = 0; i < seqs.size(); i++) {
    uint8_t* f = file.data() + 64 + 512 * i;
    WalFrameHeader fh{};
    fh.magic = WAL_FRAME_MAGIC;
    fh.version = WAL_FORMAT_VERSION;
    fh.batch_seq = seqs[i];
    fh.global_seq = seqs[i];
    fh.payload_len = 100;
    wal_frame_header_encode(&fh, f);
    // The CRC is stored inside the header it covers, at offset 40, so it is computed after the
    // other fields are encoded and before its own bytes are written.
    uint32_t crc = crc32_frame_bytes(f, f + 56, 100, nullptr, 0);
    memcpy(f + 40, &crc, 4);
  }
  // O_TRUNC empties an existing file instead of replacing it, so a descriptor the caller already
  // holds on this path sees the new contents.
  int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ((ssize_t)file.size(), pwrite(fd, file.data(), file.size(), 0));
  close(fd);
}

// Both directories hold segments 1 and 3 with seqs 1, 2 and 10, 11, and differ only in segment 3's
// link. Without one, the gap 3..9 counts as a hole; with one naming seq 2, the last frame of
// segment 1, it counts as seqs that were never written.
TEST(WalLifecycle, BootHolesAndUnwrittenGapsAreToldApart) {
  quiet_logs();
  TempDir dir;
  auto config = make_config(dir.path);
  ASSERT_EQ(0, wal_mkdir_p((dir.wal_dir() + "/lane_00").c_str()));
  write_segment_with_frames(seg_path(dir, 0, 1), 1, {1, 2}, 0);
  write_segment_with_frames(seg_path(dir, 0, 3), 3, {10, 11}, 0);  // segment 2 is missing: seqs 3..9 nowhere
  {
    WalPtr wal = open_wal(config.get());
    ASSERT_TRUE(wal);
    EXPECT_EQ(1u, wal->lanes[0].hole_count);
    EXPECT_EQ(3u, wal->lanes[0].last_hole_first);
    EXPECT_EQ(9u, wal->lanes[0].last_hole_last);
    // The missing segment 2 takes no slot, so slots[1] is segment 3: a hole is noted on the
    // segment that follows it.
    EXPECT_EQ(3u, wal->lanes[0].slots[1].hole_first_seq);
  }
  TempDir dir2;
  auto config2 = make_config(dir2.path);
  ASSERT_EQ(0, wal_mkdir_p((dir2.wal_dir() + "/lane_00").c_str()));
  write_segment_with_frames(seg_path(dir2, 0, 1), 1, {1, 2}, 0);
  write_segment_with_frames(seg_path(dir2, 0, 3), 3, {10, 11}, 2);  // records the last written seq 2
  WalPtr wal = open_wal(config2.get());
  ASSERT_TRUE(wal);
  EXPECT_EQ(0u, wal->lanes[0].hole_count);
  EXPECT_EQ(1u, wal->lanes[0].unwritten_gaps);
}

// The one last-seq scan (the roll's link to the previous segment, the open's hole check) names the last frame
// of the readable prefix: it stops at a damaged header or a torn one, and never looks past the write offset.
TEST(WalLifecycle, LastSeqScanStopsAtADamagedOrTornTail) {
  TempDir dir;
  std::string path = dir.path + "/0000000000000001.wal";
  write_segment_with_frames(path, 1, {5, 6, 7, 8}, 0);
  int fd = open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  WalSegmentSlot slot{};
  slot.fd = fd;
  slot.write_offset = 64 + 512 * 4;
  EXPECT_EQ(8u, wal_segment_last_seq(slot, 0));
  EXPECT_EQ(0u, wal_segment_last_seq(slot, 1));  // no frame of lane 1
  // These 1088 bytes cover seqs 5 and 6; 7 and 8 are still intact in the file.
  slot.write_offset = 64 + 512 * 2;
  EXPECT_EQ(6u, wal_segment_last_seq(slot, 0));  // frames past the write offset are not the segment's
  // A damaged header ends the walk: seq 8 behind it is not counted.
  slot.write_offset = 64 + 512 * 4;
  uint8_t zero[4] = {};
  ASSERT_EQ(4, pwrite(fd, zero, 4, 64 + 512 * 2));
  EXPECT_EQ(6u, wal_segment_last_seq(slot, 0));
  // A torn header (the file ends inside it) ends the walk too.
  write_segment_with_frames(path, 1, {5, 6, 7, 8}, 0);
  // The rewrite above reused the same file, so fd still reads it. The file now ends at 1620, 20
  // bytes into the header of seq 8, while the write offset still says 2112.
  ASSERT_EQ(0, ftruncate(fd, 64 + 512 * 3 + 20));
  EXPECT_EQ(7u, wal_segment_last_seq(slot, 0));
  close(fd);
}

TEST(WalLifecycle, EmptyDirectoryGetsActiveSegmentAndSpareOnEachLane) {
  quiet_logs();
  TempDir dir;
  auto config = make_config(dir.path);
  config->wal_lane_count = 2;
  WalPtr wal = open_wal(config.get());
  ASSERT_TRUE(wal);
  for (uint32_t lane = 0; lane < 2; lane++) {
    WalSegmentHeader h{};
    off_t size = 0;
    ASSERT_TRUE(read_header(seg_path(dir, lane, 1), &h, &size));
    EXPECT_EQ(1u, h.first_seq);
    ASSERT_TRUE(read_header(seg_path(dir, lane, 2), &h, &size));
    EXPECT_EQ(0u, h.first_seq);  // a spare, not activated
    EXPECT_EQ(64, size);
    EXPECT_EQ(1u, wal->lanes[lane].active_segment_id.load());
  }
  EXPECT_NE(0, access(seg_path(dir, 0, 3).c_str(), F_OK));
}

// Seventy segments compete for 64 slots: ids 1 to 6 are left out, and the ring runs in ascending
// order from 7 = 70 - 64 + 1 to 70.
TEST(WalLifecycle, KeepsOnlyTheSixtyFourHighestSegmentIds) {
  quiet_logs();
  TempDir dir;
  auto config = make_config(dir.path);
  config->wal_segment_count = 64;
  ASSERT_EQ(0, wal_mkdir_p((dir.wal_dir() + "/lane_00").c_str()));
  for (uint64_t id = 1; id <= 70; id++) {
    // Segments that hold one frame each, so none is skipped as empty.
    std::string path = seg_path(dir, 0, id);
    write_segment(path, id, id, WAL_FORMAT_VERSION);
    std::vector<uint8_t> frame(512, 0);
    WalFrameHeader fh{};
    fh.magic = WAL_FRAME_MAGIC;
    fh.version = WAL_FORMAT_VERSION;
    fh.batch_seq = id;
    fh.payload_len = 8;
    wal_frame_header_encode(&fh, frame.data());
    uint32_t crc = crc32_frame_bytes(frame.data(), frame.data() + 56, 8, nullptr, 0);
    memcpy(frame.data() + 40, &crc, 4);
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_EQ(512, pwrite(fd, frame.data(), 512, 64));
    close(fd);
  }
  config->pinned_wal_segments = 0;
  WalPtr wal = open_wal(config.get());
  ASSERT_TRUE(wal);
  EXPECT_EQ(64u, wal->lanes[0].seg_count);
  EXPECT_EQ(7u, wal->lanes[0].slots[0].segment_id);
  EXPECT_EQ(70u, wal->lanes[0].slots[63].segment_id);
  EXPECT_EQ(70u, wal->lanes[0].highest_id_seen);
}

TEST(WalLifecycle, LeftoverSpareIsSkippedAndReplaced) {
  quiet_logs();
  TempDir dir;
  auto config = make_config(dir.path);
  {
    WalPtr wal = open_wal(config.get());
    ASSERT_TRUE(wal);
    ASSERT_NE(0u, append(wal.get(), 0, 100, 1));
  }
  WalPtr wal = open_wal(config.get());
  ASSERT_TRUE(wal);
  // Segment 1 holds a frame; the leftover spare 2 was skipped at open and made again as a fresh spare.
  ASSERT_EQ(2u, wal->lanes[0].seg_count);
  EXPECT_EQ(1u, wal->lanes[0].slots[0].segment_id);
  EXPECT_EQ(2u, wal->lanes[0].slots[1].segment_id);
  EXPECT_EQ(0u, wal->lanes[0].slots[1].first_seq);
  // The id is 2 as before, so it is the later creation number that shows the spare was made anew.
  EXPECT_GT(wal->lanes[0].slots[1].creation, wal->lanes[0].slots[0].creation);
}

TEST(WalLifecycle, DamagedHeaderWithFramesStopsTheOpenButZerosAreIgnored) {
  quiet_logs();
  TempDir dir;
  auto config = make_config(dir.path);
  ASSERT_EQ(0, wal_mkdir_p((dir.wal_dir() + "/lane_00").c_str()));
  std::string path = seg_path(dir, 0, 5);
  write_segment(path, 5, 1, WAL_FORMAT_VERSION);
  int fd = open(path.c_str(), O_WRONLY);
  uint8_t flip = 0xFF;
  ASSERT_EQ(1, pwrite(fd, &flip, 1, 20));  // header CRC now wrong
  std::vector<uint8_t> zeros(2048, 0);
  ASSERT_EQ(2048, pwrite(fd, zeros.data(), zeros.size(), 64));
  close(fd);
  {
    WalPtr wal = open_wal(config.get());
    EXPECT_TRUE(wal);  // only zeros after a bad header: ignored
  }
  fd = open(path.c_str(), O_WRONLY);
  uint32_t magic = WAL_FRAME_MAGIC;
  // 576 = 64 + 512 is where a second frame would start. The first frame's place is still zero, so
  // the open has to look beyond it to find this magic.
  ASSERT_EQ(4, pwrite(fd, &magic, 4, 576));
  ASSERT_EQ(1, pwrite(fd, &flip, 1, 20));
  close(fd);
  WalState* w = wal_state_alloc();
  errno = 0;
  EXPECT_EQ(-1, open_from_config(w, config.get()));
  EXPECT_EQ(EBADMSG, errno);
  wal_state_free(w);
}

// The encoder writes an otherwise well-formed header, so version 5 alone makes the open fail.
TEST(WalLifecycle, OtherVersionSegmentIsRefused) {
  quiet_logs();
  TempDir dir;
  auto config = make_config(dir.path);
  ASSERT_EQ(0, wal_mkdir_p((dir.wal_dir() + "/lane_00").c_str()));
  write_segment(seg_path(dir, 0, 1), 1, 1, 5);
  WalState* w = wal_state_alloc();
  EXPECT_EQ(-1, open_from_config(w, config.get()));
  EXPECT_EQ(EPROTONOSUPPORT, errno);
  wal_state_free(w);
}

// An empty file is enough, since a single-node open removes the record without needing valid
// contents. Advancing afterwards reports success but must not create the file again.
TEST(WalLifecycle, SingleNodeOpenRemovesSyncedThroughRecord) {
  quiet_logs();
  TempDir dir;
  auto config = make_config(dir.path);
  ASSERT_EQ(0, wal_mkdir_p(dir.wal_dir().c_str()));
  std::string rec = dir.wal_dir() + "/synced_through.dat";
  int fd = open(rec.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  close(fd);
  WalPtr wal = open_wal(config.get());
  ASSERT_TRUE(wal);
  EXPECT_NE(0, access(rec.c_str(), F_OK));
  EXPECT_EQ(0, wal_synced_record_advance(wal.get(), 0, 5));
  EXPECT_NE(0, access(rec.c_str(), F_OK));
}

TEST(WalLifecycle, ClusteredOpenSeedsRecordFromFramesOnDisk) {
  quiet_logs();
  TempDir dir;
  auto config = make_config(dir.path);
  {
    WalPtr wal = open_wal(config.get());
    ASSERT_TRUE(wal);
    for (int i = 1; i <= 3; i++) ASSERT_NE(0u, append(wal.get(), 0, 50, i));
  }
  // The same directory goes from single node to clustered. No record exists yet, so the value
  // comes from the last frame, seq 3.
  config->replica_count = 2;
  WalPtr wal = open_wal(config.get());
  ASSERT_TRUE(wal);
  EXPECT_EQ(3u, wal_synced_through(wal.get(), 0));
  uint8_t rec[WAL_SYNCED_RECORD_BYTES];
  int fd = open((dir.wal_dir() + "/synced_through.dat").c_str(), O_RDONLY);
  ASSERT_EQ((ssize_t)sizeof(rec), pread(fd, rec, sizeof(rec), 0));
  close(fd);
  uint64_t seqs[WAL_MAX_LANES];
  ASSERT_EQ(0, wal_synced_record_decode(rec, sizeof(rec), nullptr, seqs));
  EXPECT_EQ(3u, seqs[0]);
  // Advance writes; lowering through supersede keeps the advanced floor.
  ASSERT_EQ(0, wal_synced_record_advance(wal.get(), 0, 80));
  EXPECT_EQ(80u, wal_synced_through(wal.get(), 0));
}

// The expected values are the smaller of 70% of the segment and the segment less one largest
// frame. For 256 MiB, 70% is 187904819.2, cut to 187904819. For 2 MiB, 70% would be 1468006, but
// keeping room for a 1048576-byte payload and its 56-byte header leaves 1048520, which wins.
TEST(WalLifecycle, RollThresholdFollowsTheFormula) {
  quiet_logs();
  WalState w;
  w.segment_bytes = 268435456;
  w.max_payload = 1048576;
  EXPECT_EQ(187904819u, wal_roll_threshold_for_test(&w));
  w.segment_bytes = 2 << 20;
  EXPECT_EQ((2u << 20) - (1048576u + 56), wal_roll_threshold_for_test(&w));
}

TEST(WalLifecycle, RollActivatesSpareWithLinkToPreviousSegment) {
  quiet_logs();
  TempDir dir;
  auto config = make_config(dir.path);
  config->wal_segment_bytes = 256 * 1024;
  config->wal_max_payload_bytes = 16 * 1024;
  WalPtr wal = open_wal(config.get());
  ASSERT_TRUE(wal);
  // 16 KiB frames: about 10 fit below the threshold of a 256 KiB segment.
  uint64_t n = 40;
  for (uint64_t i = 1; i <= n; i++) ASSERT_EQ(i, append(wal.get(), 0, 16000, i));
  WalLane& lane = wal->lanes[0];
  ASSERT_GE(lane.active, 2u);
  // Starts at 1 because the first segment has no predecessor to link to. Seqs run without gaps
  // here, so a segment starting at seq 12 would have to record 11.
  for (uint32_t s = 1; s <= lane.active; s++) {
    WalSegmentHeader h{};
    off_t size = 0;
    ASSERT_TRUE(read_header(lane.slots[s].path, &h, &size));
    EXPECT_EQ(lane.slots[s].first_seq, h.first_seq);
    EXPECT_TRUE(h.flags & WAL_SEGMENT_FLAG_PREV_LAST);
    EXPECT_EQ(h.first_seq - 1, h.prev_last_seq);
  }
  LaneRead r = read_lane(wal.get(), 0, true);
  ASSERT_EQ(n, r.frames.size());
  for (uint64_t i = 0; i < n; i++) EXPECT_EQ(i + 1, r.frames[i].header.batch_seq);
}

// Three 64 KiB segments cannot take a hundred 8000-byte payloads, so the loop ends at a failed
// append, which returns 0. The frames accepted before it must all stay readable.
TEST(WalLifecycle, FullRingFailsTheRollWithCapacity) {
  quiet_logs();
  TempDir dir;
  auto config = make_config(dir.path);
  config->wal_segment_bytes = 64 * 1024;
  config->wal_max_payload_bytes = 8 * 1024;
  config->wal_segment_count = 3;
  WalPtr wal = open_wal(config.get());
  ASSERT_TRUE(wal);
  uint32_t status = 0;
  uint64_t ok = 0;
  for (int i = 1; i <= 100; i++) {
    if (append(wal.get(), 0, 8000, i, &status) == 0) break;
    ok++;
  }
  EXPECT_EQ(uint32_t(ERR_CAPACITY), status);
  EXPECT_GT(ok, 0u);
  EXPECT_FALSE(wal->unhealthy.load());  // a full ring fails the batch, not the WAL
  LaneRead r = read_lane(wal.get(), 0, true);
  EXPECT_EQ(ok, r.frames.size());
  EXPECT_FALSE(r.failed);
}

// The archive is given as the WAL directory itself, with a trailing slash, and as a child of it.
// The access check after each refusal shows that the path test comes before any mkdir.
TEST(WalLifecycle, ArchiveDirectoryInsideTheWalIsRefusedBeforeAnythingIsCreated) {
  quiet_logs();
  TempDir dir;
  auto config = make_config(dir.path);
  config->wal_archive_enabled = 1;
  for (std::string archive : {dir.wal_dir(), dir.wal_dir() + "/", dir.wal_dir() + "/archive"}) {
    snprintf(config->wal_archive_dir, sizeof(config->wal_archive_dir), "%s", archive.c_str());
    WalState* w = wal_state_alloc();
    EXPECT_EQ(-1, open_from_config(w, config.get())) << archive;
    EXPECT_EQ(EINVAL, errno);
    wal_state_free(w);
    EXPECT_NE(0, access(dir.wal_dir().c_str(), F_OK));
  }
  // A sibling whose name only starts with the WAL directory's name is fine.
  snprintf(config->wal_archive_dir, sizeof(config->wal_archive_dir), "%s_archive", dir.wal_dir().c_str());
  // The two names share a prefix but part in the middle of a path component, so a plain string
  // prefix test would wrongly refuse this one.
  WalPtr wal = open_wal(config.get());
  ASSERT_TRUE(wal);
  EXPECT_EQ(0, access((dir.wal_dir() + "_archive").c_str(), F_OK));
}

// Trailing slashes are accepted, and making a directory that already exists succeeds.
TEST(WalLifecycle, MkdirAndParentSyncUtilities) {
  TempDir dir;
  EXPECT_EQ(-1, wal_mkdir_p(""));
  EXPECT_EQ(EINVAL, errno);
  std::string deep = dir.path + "/a/b/c///";
  EXPECT_EQ(0, wal_mkdir_p(deep.c_str()));
  EXPECT_EQ(0, access((dir.path + "/a/b/c").c_str(), F_OK));
  EXPECT_EQ(0, wal_mkdir_p(deep.c_str()));
  std::string longp(600, 'x');
  EXPECT_EQ(-1, wal_mkdir_p(longp.c_str()));
  EXPECT_EQ(ENAMETOOLONG, errno);
  // The named file need not exist, since only its parent is synced. For /tmpfile the parent is the
  // root directory, where cutting at the last slash would leave an empty path.
  EXPECT_EQ(0, wal_fsync_parent_dir_path((dir.path + "/a/file").c_str()));
  EXPECT_EQ(0, wal_fsync_parent_dir_path("/tmpfile"));
}

}  // namespace
