// Point-in-time restore over hand-built WAL segments: gathering with archive manifests, time and seq targets,
// the continuity check (hash chain, terms, lane seqs), materialisation with its gap check, and the staged rebuild.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pitr_test_support.h"
#include "programs/obridb_backup/backup_pitr.h"
#include "store/snapshot_store.h"
#include "support/test_temp_dir.h"

namespace fs = std::filesystem;
using namespace obridb_backup;

namespace {

using namespace pitrtest;

// Lays out a staging directory with live segments under wal and archived ones under wal_archive,
// and gathers both the way a restore does. Tests write files first, call gather(), and pass the
// sorted list to the step they check.
class PitrWalTest : public ::testing::Test {
 protected:
  // The lane is padded to two digits and the id to sixteen, so lane 0 with id 1 becomes
  // lane_00/0000000000000001.wal.
  fs::path wal_segment(uint32_t lane, uint64_t id) const {
    char name[64];
    snprintf(name, sizeof(name), "lane_%02u/%016llu.wal", lane, (unsigned long long)id);
    return root_ / "staging" / "wal" / name;
  }
  // Uses the same names as wal_segment under another root, so one segment can exist as a live and
  // as an archived copy.
  fs::path archive_segment(uint32_t lane, uint64_t id) const {
    char name[64];
    snprintf(name, sizeof(name), "lane_%02u/%016llu.wal", lane, (unsigned long long)id);
    return root_ / "staging" / "wal_archive" / name;
  }
  // Writes an archived copy and its manifest.
  void archive(uint32_t lane, uint64_t id, uint64_t first_seq, const std::vector<TestFrame>& frames,
               const ManifestChain& chain = {}) {
    fs::path path = archive_segment(lane, id);
    // The segment goes to disk before the manifest is built, because the manifest states the size
    // and digest of that file.
    write_file(path, encode_segment(id, first_seq, frames));
    write_text(path.string() + ".manifest", manifest_for(path, chain));
  }
  // Collects the live root first and the archive second into the same list, then sorts it. If the
  // live root fails, the archive is not read and that failure code is what rc receives. A caller
  // that omits rc gets whatever was gathered, without notice of a failure.
  std::vector<PitrSegment> gather(int* rc = nullptr) {
    std::vector<PitrSegment> segments;
    int a = pitr_collect_segments_from_root((root_ / "staging" / "wal").c_str(), false, &segments);
    int b = a == 0 ? pitr_collect_segments_from_root((root_ / "staging" / "wal_archive").c_str(), true, &segments) : a;
    if (rc != nullptr) *rc = b;
    pitr_sort_segments(&segments);
    return segments;
  }

  // Declared before root_, whose initialiser reads its path; members are initialised in
  // declaration order.
  test_support::TempDir dir_{"obridb-pitr"};
  fs::path root_ = dir_.path;
};

// Puts six candidates in place, of which one may survive.
TEST_F(PitrWalTest, GatheringKeepsTheArchivedCopySkipsSparesAndForeignNames) {
  std::vector<TestFrame> frames = {transfer(1, 1, 1, 100), transfer(2, 2, 1, 200)};
  write_file(wal_segment(0, 1), encode_segment(1, 1, frames));
  write_file(wal_segment(0, 2), encode_segment(2, 0, {}));  // a spare never activated
  // lane_16 has the right shape but a number that is not accepted as a lane, and lane_1x is not a
  // number at all. Both hold valid segments, so only the directory name can exclude them.
  write_file(root_ / "staging/wal/lane_16/0000000000000001.wal", encode_segment(1, 1, frames));
  write_file(root_ / "staging/wal/lane_1x/0000000000000001.wal", encode_segment(1, 1, frames));
  write_text(root_ / "staging/wal/lane_00/notes.txt", "not a segment");
  archive(0, 1, 1, frames);

  int rc = -1;
  std::vector<PitrSegment> segments = gather(&rc);
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(segments.size(), 1u);
  // Lane 0, id 1 exists in both roots with equal content. One entry must remain, and it is the
  // archived one although the live copy was collected first.
  EXPECT_TRUE(segments[0].from_archive);
  EXPECT_EQ(segments[0].path, archive_segment(0, 1).string());
  EXPECT_EQ(segments[0].activation_seq, 1u);
}

// Every manifest below differs from a good one in a single respect, and each must stop the
// collection with the same message. An archived copy is not used just because its own bytes look
// right.
TEST_F(PitrWalTest, ArchivedSegmentWhoseManifestDoesNotNameItIsRefused) {
  fs::path path = archive_segment(2, 7);
  write_file(path, encode_segment(7, 10, {transfer(10, 10, 1, 100)}));
  std::string good = manifest_for(path);
  struct Case {
    const char* name;
    std::string manifest;
  };
  std::string wrong_size = good;
  // The search text is nine characters long, so this overwrites the first digit of the size: 576
  // becomes 976.
  wrong_size.replace(wrong_size.find("\"bytes\": ") + 9, 1, "9");
  std::string wrong_digest = good;
  // Thirteen characters on, at is the first digit of the digest. The replacement depends on that
  // digit, so the digest is certain to change.
  size_t at = wrong_digest.find("\"sha3_256\": \"") + 13;
  wrong_digest[at] = wrong_digest[at] == '0' ? '1' : '0';
  std::string upper_digest = good;
  // The same digest value in capitals is still refused: the digits are compared as text.
  for (size_t i = at; i < at + 64; i++)
    upper_digest[i] = char(toupper(upper_digest[i]));
  std::string other_format = good;
  other_format.replace(other_format.find("segment-v1"), 10, "segment-v2");
  // In the first case the opening brace is cut off and the format name put in front, so a search
  // for that name alone would accept it. The manifest has to parse as JSON.
  const Case cases[] = {
      {"not JSON but holding the format string", "obridb-wal-archive-segment-v1 " + good.substr(1)},
      {"wrong size", wrong_size},
      {"wrong digest", wrong_digest},
      {"digest in upper case", upper_digest},
      {"other format", other_format},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(path.string() + ".manifest", c.manifest);
    std::vector<PitrSegment> segments;
    testing::internal::CaptureStderr();
    int rc = pitr_collect_segments_from_root((root_ / "staging/wal_archive").c_str(), true, &segments);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, "archive manifest mismatch for " + path.string() + "\n");
  }
  // With the unedited manifest the same file is accepted, which shows that the refusals came from
  // the edits alone.
  write_text(path.string() + ".manifest", good);
  std::vector<PitrSegment> segments;
  EXPECT_EQ(pitr_collect_segments_from_root((root_ / "staging/wal_archive").c_str(), true, &segments), 0);
  EXPECT_EQ(segments.size(), 1u);
}

// A damaged header in the live root must fail the whole collection. Passing over it like an unused
// spare would silently drop the frames behind it.
TEST_F(PitrWalTest, DamagedSegmentHeaderIsRefused) {
  Bytes bytes = encode_segment(1, 1, {transfer(1, 1, 1, 100)});
  // The exclusive-or flips one bit, so the byte changes whatever it held.
  bytes[20] ^= 0x40;  // inside the CRC-covered header
  write_file(wal_segment(0, 1), bytes);
  std::vector<PitrSegment> segments;
  testing::internal::CaptureStderr();
  EXPECT_EQ(pitr_collect_segments_from_root((root_ / "staging/wal").c_str(), false, &segments), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "invalid WAL segment header: " + wal_segment(0, 1).string() + "\n");
}

// Each data-frame layout carries its transfer time; no-op, expiry and metadata frames carry none and are passed over.
TEST_F(PitrWalTest, TimeTargetReadsEveryFrameLayoutAndPassesOverFramesWithoutTime) {
  Bytes noop(WAL_NOOP_PAYLOAD_BYTES, 0);
  Bytes expiry = prefixed({Bytes(60, 0x11)});
  // The leading numbers are lane sequence, global batch sequence and term. A batch is a list of
  // length-prefixed records, a tiered pair is such a list of two, groups nest one list in another,
  // and kind 7 is a bare record without a prefix. Frame 6, a group frame with an empty payload, is
  // valid and carries no time.
  std::vector<TestFrame> frames = {
      {1, 1, 1, TRANSFER_FRAME_KIND_BATCH, prefixed({record_at(100), record_at(150)})},
      {2, 2, 1, TRANSFER_FRAME_KIND_NOOP, noop},
      {3, 3, 1, TRANSFER_FRAME_KIND_TIERED_PAIR, prefixed({record_at(200), record_at(210)})},
      {4, 4, 1, TRANSFER_FRAME_KIND_RESERVE_EXPIRE, expiry},
      {5, 5, 1, TRANSFER_FRAME_KIND_GROUPS, prefixed({prefixed({record_at(300), record_at(305)})})},
      {6, 6, 1, TRANSFER_FRAME_KIND_GROUPS, {}},
      {7, 7, 1, 7, record_at(400)},
      {8, 8, 1, 0, Bytes(16, 0), WAL_FRAME_TYPE_METADATA},
      {9, 9, 1, TRANSFER_FRAME_KIND_BATCH, prefixed({record_at(500)})},
  };
  write_file(wal_segment(0, 1), encode_segment(1, 1, frames));
  std::vector<PitrSegment> segments = gather();
  struct Case {
    uint64_t ms;
    uint64_t want;
  };
  // A frame's time is its highest record's (frame 1: 150); frames without time never become the target.
  const Case cases[] = {{150, 1}, {199, 1}, {210, 3}, {305, 5}, {399, 5}, {400, 7}, {499, 7}};
  // For 199 the answer is frame 1, because frame 3 reaches up to 210 and counts only once the
  // target covers all of it. The targets stay below 500, since reaching the last timed frame
  // prints a warning and this loop expects silence.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ms);
    uint64_t resolved = 0;
    testing::internal::CaptureStderr();
    ASSERT_EQ(pitr_resolve_time_target(segments, PitrTargetKind::UNIX_MS, c.ms, &resolved), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(resolved, c.want);
  }
  // The same through the HLC: the target compares with the whole timestamp.
  uint64_t resolved = 0;
  // Frame 3 is chosen only when the second part of the timestamp reaches 3 as well; with 2 the
  // result falls back to frame 1, although the milliseconds are equal.
  ASSERT_EQ(pitr_resolve_time_target(segments, PitrTargetKind::HLC, ledger_hlc_encode(210, 2), &resolved), 0);
  EXPECT_EQ(resolved, 1u);
  ASSERT_EQ(pitr_resolve_time_target(segments, PitrTargetKind::HLC, ledger_hlc_encode(210, 3), &resolved), 0);
  EXPECT_EQ(resolved, 3u);
}

// The two ends of the range behave differently: too late still succeeds with a warning, too early
// succeeds quietly with 0.
TEST_F(PitrWalTest, TimeTargetBeyondTheLastFrameWarnsAndBeforeTheFirstResolvesToNothing) {
  write_file(wal_segment(0, 1), encode_segment(1, 1, {transfer(1, 1, 1, 100), transfer(2, 2, 1, 200)}));
  std::vector<PitrSegment> segments = gather();
  uint64_t resolved = 99;
  testing::internal::CaptureStderr();
  // The target is past both frames, so the result is the last one, sequence 2, and the message
  // names it because the operator gets less than was asked for.
  ASSERT_EQ(pitr_resolve_time_target(segments, PitrTargetKind::UNIX_MS, 5000, &resolved), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "pitr-restore: warning — requested time target is at or beyond the latest available WAL record; "
            "restoring to the latest available point (seq=2), not an exact point-in-time before the data ends\n");
  EXPECT_EQ(resolved, 2u);
  testing::internal::CaptureStderr();
  // 0 stands for "no frame at or before this time". The call itself returns success, so a caller
  // has to check for 0, as the rebuild does when it refuses such a target.
  ASSERT_EQ(pitr_resolve_time_target(segments, PitrTargetKind::UNIX_MS, 50, &resolved), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(resolved, 0u);
}

// A frame of a kind that carries time but cannot be decoded must fail the lookup. Treating it like
// a frame without time could move the target to the wrong place.
TEST_F(PitrWalTest, UndecodableTimeBearingFrameFailsTheTimeTarget) {
  Bytes record = record_at(100);
  struct Case {
    const char* name;
    int32_t kind;
    Bytes payload;
  };
  // One byte short, so the last record's length points past the end of the payload.
  Bytes cut = prefixed({record});
  cut.pop_back();
  const Case cases[] = {
      {"zero length", TRANSFER_FRAME_KIND_BATCH, Bytes{0, 0}},
      {"list not filling the payload", TRANSFER_FRAME_KIND_BATCH, cut},
      {"pair with one record", TRANSFER_FRAME_KIND_TIERED_PAIR, prefixed({record})},
      {"group with three records", TRANSFER_FRAME_KIND_GROUPS, prefixed({prefixed({record, record, record})})},
      {"single record too short", 7, Bytes(40, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path path = wal_segment(0, 1);
    // The first frame is sound and has a time of its own, so the failure has to come from the
    // second frame and name its offset.
    write_file(path, encode_segment(1, 1, {transfer(1, 1, 1, 50), {2, 2, 1, c.kind, c.payload}}));
    std::vector<PitrSegment> segments = gather();
    uint64_t resolved = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(pitr_resolve_time_target(segments, PitrTargetKind::UNIX_MS, 1000, &resolved), -1);
    // The transfer frame before it takes 512 bytes, which puts the damaged frame at 64 + 512 =
    // 576.
    uint64_t second_frame = WAL_SEGMENT_HEADER_SIZE + 512;
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "could not decode timestamp-bearing WAL frame in " + path.string() + " at offset " +
                  std::to_string(second_frame) + "\npitr-restore failed resolving timestamp target from WAL archive\n");
  }
}

// Encryption hides the record times in the payload, while the sequence numbers stay readable. A
// time target therefore has to be refused, and a sequence target still works on the same file.
TEST_F(PitrWalTest, EncryptedSegmentRefusesTimeTargetsButScansBySeq) {
  fs::path path = wal_segment(1, 3);
  write_file(path, encode_segment(3, 1, {transfer(1, 1, 1, 100), transfer(2, 2, 1, 200)}, true));
  std::vector<PitrSegment> segments = gather();
  ASSERT_EQ(segments.size(), 1u);
  uint64_t resolved = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(pitr_resolve_time_target(segments, PitrTargetKind::UNIX_MS, 150, &resolved), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "timestamp PITR target cannot inspect encrypted WAL segment " + path.string() +
                "; use --target-batch-seq or restore with engine-managed decryption support\n"
                "pitr-restore failed resolving timestamp target from WAL archive\n");
  // With the limit at 1, the first frame is kept and the scan stops at the second. next_offset is
  // then 576, the end of the kept prefix and the place where a shortened copy would be cut.
  PitrScanResult scan;
  uint64_t limit = 1;
  std::vector<uint64_t> positions;
  ASSERT_EQ(pitr_scan_segment(segments[0], PitrTargetKind::BATCH_SEQ, 1, &limit, &positions, &scan), 0);
  EXPECT_TRUE(scan.encrypted);
  EXPECT_EQ(scan.frames_kept, 1u);
  EXPECT_EQ(scan.next_offset, WAL_SEGMENT_HEADER_SIZE + 512u);
  EXPECT_EQ(positions, std::vector<uint64_t>{1});
}

// Damages the first frame in one bit and expects an error with the file and offset. The limit and
// position arguments are null here, so both are optional.
TEST_F(PitrWalTest, ScanRefusesDamagedFrames) {
  struct Case {
    const char* name;
    size_t offset;  // within the first frame
    const char* message;
  };
  // The frame's magic is tested before its checksum, which is why the first case has its own
  // message. The term lies in the frame header and is still covered by the checksum.
  const Case cases[] = {
      {"bad magic", 0, "invalid WAL frame in "},
      {"payload bit flip", WAL_FRAME_HEADER_SIZE + 3, "WAL frame checksum mismatch in "},
      {"term changed", WAL_FRAME_OFF_TERM, "WAL frame checksum mismatch in "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = encode_segment(1, 1, {transfer(1, 1, 1, 100)});
    // The first frame starts right after the segment header, hence "offset 64" in the message
    // whichever byte inside the frame is hit.
    bytes[WAL_SEGMENT_HEADER_SIZE + c.offset] ^= 0x08;
    fs::path path = wal_segment(0, 1);
    write_file(path, bytes);
    std::vector<PitrSegment> segments = gather();
    PitrScanResult scan;
    testing::internal::CaptureStderr();
    EXPECT_EQ(pitr_scan_segment(segments[0], PitrTargetKind::BATCH_SEQ, 5, nullptr, nullptr, &scan), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message + path.string() + " at offset 64\n");
  }
}

// The continuity table: each row is one lane history that must be refused (or accepted) with its message.
TEST_F(PitrWalTest, ContinuityRefusesBrokenHistories) {
  // The chain starts from sequence 0 with a zero head. Each later head is derived from the one
  // before it and the frames in between, so after_first is both the end of segment 1 and the
  // required start of segment 2.
  ChainHead zero{0, {}};
  std::vector<TestFrame> first = {transfer(1, 1, 1, 100), transfer(2, 2, 1, 110)};
  std::vector<TestFrame> second = {transfer(3, 3, 1, 120), transfer(4, 4, 2, 130)};
  ChainHead after_first = chain_over(zero, first);
  ChainHead after_second = chain_over(after_first, second);
  // Each altered head differs from the true one in a single byte, while its sequence number stays
  // right, so only comparing the heads can reveal it.
  ChainHead stale = after_first;
  stale.head[0] ^= 0xff;
  ChainHead stale_end = after_second;
  stale_end.head[5] ^= 0x01;
  std::string seg1 = archive_segment(0, 1).string(), seg2 = archive_segment(0, 2).string();
  auto head8 = [](const ChainHead& h) { return hex(h.head, 8); };
  struct Case {
    const char* name;
    std::vector<TestFrame> second_frames;
    ChainHead second_start;
    ChainHead second_end;
    std::string message;  // empty: accepted
  };
  // The last two rows keep the end head of the good frames although their own frames differ. Their
  // messages still name the term and the lane sequence, so those are checked before the end head.
  // In the last row lane sequence 2 follows 2: a repeat is refused just like a step back.
  const Case cases[] = {
      {"continuous", second, after_first, after_second, ""},
      {"start head differs", second, stale, after_second,
       "pitr-restore: WAL hash-chain break at " + seg2 +
           " seq 3: the chain head before this segment (seq 2, archive "
           "manifest) does not match the preceding history (" +
           head8(stale) + "... vs " + head8(after_first) +
           "...). One of the copies holds frames the cluster replaced (a stale archive/upload copy). Refusing to "
           "restore.\n"},
      {"end head differs", second, after_first, stale_end,
       "pitr-restore: WAL hash-chain break in " + seg2 +
           " at seq 4: the frames re-derive a head that differs from "
           "the manifest's chain_end_head (" +
           head8(after_second) + "... vs " + head8(stale_end) + "...). Refusing to restore.\n"},
      {"term regresses",
       {transfer(3, 3, 1, 120), transfer(4, 4, 0, 130)},
       after_first,
       after_second,
       "pitr-restore: raft term regresses at " + seg2 +
           " seq 4: term 0 after 1 (frames from a replaced term). "
           "Refusing to restore.\n"},
      {"lane seq goes backwards",
       {transfer(2, 3, 1, 120)},
       after_first,
       after_second,
       "pitr-restore: WAL history goes backwards at " + seg2 +
           ": lane seq 2 follows 2 (a stale or reused-id "
           "segment copy). Refusing to restore.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous row's segments and manifests, so each row starts with its own two files
    // only.
    fs::remove_all(root_ / "staging");
    archive(0, 1, 1, first, {&zero, &after_first});
    archive(0, 2, 3, c.second_frames, {&c.second_start, &c.second_end});
    std::vector<PitrSegment> segments = gather();
    ASSERT_EQ(segments.size(), 2u);
    testing::internal::CaptureStderr();
    // The limit of 100 lies above every sequence in the table, so no frame escapes the check.
    int rc = pitr_check_continuity(segments, 100);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    EXPECT_EQ(rc, c.message.empty() ? 0 : -1);
    (void)seg1;
  }
}

TEST_F(PitrWalTest, ContinuityIgnoresFramesPastTheTargetAndReadsOnlyWellFormedManifests) {
  // A term regression beyond the target does not matter: the lane stops at the first frame past it.
  archive(0, 1, 1, {transfer(1, 1, 2, 100), transfer(2, 2, 2, 110)});
  // Sequence 3 has term 1 after term 2. With the target at 2 the lane ends before this frame and
  // passes; with the target at 3 the same files are refused.
  archive(0, 2, 3, {transfer(3, 3, 1, 120)});
  std::vector<PitrSegment> segments = gather();
  EXPECT_EQ(pitr_check_continuity(segments, 2), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(pitr_check_continuity(segments, 3), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("raft term regresses"), std::string::npos);

  // A chain member with a malformed value makes the manifest unreadable for this check.
  fs::path manifest = archive_segment(0, 1).string() + ".manifest";
  std::string text = manifest_for(archive_segment(0, 1));
  // The fifteen characters replaced are the member with its number, and the text stays valid JSON
  // with a string in its place. Only the type of the value is wrong.
  text.replace(text.find("\"chain_mode\": 0"), 15, "\"chain_mode\": \"two\"");
  write_text(manifest, text);
  testing::internal::CaptureStderr();
  // Target 2 passed above with the same gathered list, so the check reads the manifest again
  // instead of relying on what gathering saw.
  EXPECT_EQ(pitr_check_continuity(segments, 2), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "pitr-restore: unreadable archive manifest for " + archive_segment(0, 1).string() + "\n");
}

TEST_F(PitrWalTest, MaterialisationKeepsSegmentPrefixesAndRefusesAGap) {
  // The global sequence is spread over two lanes: 1, 3 and 5 in lane 0, 2 and 4 in lane 1. Neither
  // lane is continuous by itself, so the gap check has to look at both together.
  std::vector<TestFrame> lane0 = {transfer(1, 1, 1, 100), transfer(2, 3, 1, 300), transfer(3, 5, 1, 500)};
  std::vector<TestFrame> lane1 = {transfer(1, 2, 1, 200), transfer(2, 4, 1, 400)};
  write_file(wal_segment(0, 1), encode_segment(1, 1, lane0));
  write_file(wal_segment(1, 1), encode_segment(1, 1, lane1));
  std::vector<PitrSegment> segments = gather();
  fs::path out = root_ / "rebuilt";
  PitrMaterialized kept;
  // Target 4 keeps 1 and 3 from lane 0 and both frames of lane 1. Lane 0 is cut before sequence 5,
  // leaving 64 + 2 * 512 = 1088 bytes.
  ASSERT_EQ(pitr_materialize_wal(segments, 4, 0, out.string(), &kept), 0);
  EXPECT_EQ(kept.highest, 4u);
  EXPECT_EQ(kept.frames_kept, 4u);
  Bytes source0 = read_file(wal_segment(0, 1));
  Bytes copy0 = read_file(out / "lane_00/0000000000000001.wal");
  ASSERT_EQ(copy0.size(), WAL_SEGMENT_HEADER_SIZE + 2u * 512);
  // The shortened file must be an unchanged prefix of its source, so the header and frame
  // checksums in it stay valid.
  EXPECT_TRUE(std::equal(copy0.begin(), copy0.end(), source0.begin()));
  EXPECT_EQ(read_file(out / "lane_01/0000000000000001.wal"), read_file(wal_segment(1, 1)));
  struct stat st;
  ASSERT_EQ(stat((out / "lane_01/0000000000000001.wal").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A target at the base keeps nothing above it; the frames below the base the segments hold stay.
  ASSERT_EQ(pitr_materialize_wal(segments, 2, 2, (root_ / "at-base").string(), &kept), 0);
  EXPECT_EQ(kept.highest, 2u);
  EXPECT_EQ(kept.frames_kept, 2u);

  // Without lane 1, positions 2 and 4 are missing between the base and the target.
  fs::remove_all(root_ / "staging/wal/lane_01");
  segments = gather();
  testing::internal::CaptureStderr();
  // Lane 0 alone offers 1, 3 and 5 above a base of 1, so 2 and 4 are missing. The message reports
  // only the first hole, as the range 2..2.
  EXPECT_EQ(pitr_materialize_wal(segments, 5, 1, (root_ / "holed").string(), &kept), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "pitr-restore: WAL gap — global_batch_seq 2..2 missing between the base snapshot (seq=1) and the "
            "materialized target (seq=5). The WAL/archive stream is not contiguous: a segment was lost, pruned by "
            "retention, or never archived (wal_archive_fail_closed=false). Refusing to restore a holed WAL.\n");
  // Positions at or below the base need no frames.
  EXPECT_EQ(pitr_materialize_wal(segments, 3, 2, (root_ / "above-base").string(), &kept), 0);
}

// Adds a snapshot and runs the whole rebuild on the staging directory, which it changes in place.
// Tests that call rebuild() more than once therefore work on what the previous call left behind.
class PitrRebuildTest : public PitrWalTest {
 protected:
  // Writes a snapshot without content; the tests depend only on its sequence, which becomes the
  // base, and its term. The directory is created first because a test may call this before any
  // segment exists.
  void snapshot_at(uint64_t seq, uint64_t term) {
    fs::create_directories(staging());
    ASSERT_EQ(snapshot_store_write(staging().c_str(), nullptr, nullptr, 0, seq, term), 0);
  }
  fs::path staging() const { return root_ / "staging"; }
  // Returns the result code and always stores what was printed in err, on success as well. An
  // empty wal_archive_dir means no archive beyond the staged one, and a caller that does not need
  // the outcome may leave it null.
  int rebuild(PitrTargetKind kind, uint64_t target, std::string* err, PitrOutcome* outcome = nullptr,
              const std::string& wal_archive_dir = "") {
    PitrOutcome local;
    testing::internal::CaptureStderr();
    int rc = pitr_rebuild_staging(staging().c_str(), wal_archive_dir.c_str(), kind, target,
                                  outcome != nullptr ? outcome : &local);
    *err = testing::internal::GetCapturedStderr();
    return rc;
  }
};

// Follows one full rebuild: a snapshot at 2, frames 1 and 2 in the archive, 3 and 4 in the live
// WAL. Both roots are needed to get from the base to the target.
TEST_F(PitrRebuildTest, RebuildsTheWalToTheTargetAndClampsTheCommitRecord) {
  snapshot_at(2, 1);
  std::vector<TestFrame> frames = {transfer(1, 1, 1, 100), transfer(2, 2, 1, 200), transfer(3, 3, 2, 300),
                                   transfer(4, 4, 3, 400)};
  archive(0, 1, 1, {frames[0], frames[1]});
  write_file(wal_segment(0, 2), encode_segment(2, 3, {frames[2], frames[3]}));
  // None of these four files may survive the rebuild, as the checks below confirm: they belong to
  // the state before the restore.
  write_text(staging() / "wal/chain_base.dat", "dropped with the old WAL");
  write_text(staging() / "indexes/x", "index");
  write_text(staging() / "segments/y", "history");
  write_text(staging() / "cluster_commit.meta", "old top-level record");

  std::string err;
  PitrOutcome outcome;
  // At 350 ms the last frame not past the target is sequence 3, stamped 300. Frames 1 and 2 are
  // kept along with it, which makes three.
  ASSERT_EQ(rebuild(PitrTargetKind::UNIX_MS, 350, &err, &outcome), 0) << err;
  EXPECT_EQ(outcome.base_seq, 2u);
  EXPECT_EQ(outcome.resolved_target, 3u);
  EXPECT_EQ(outcome.frames_kept, 3u);
  EXPECT_FALSE(fs::exists(staging() / "indexes"));
  EXPECT_FALSE(fs::exists(staging() / "segments"));
  EXPECT_FALSE(fs::exists(staging() / "cluster_commit.meta"));
  EXPECT_FALSE(fs::exists(staging() / "wal/chain_base.dat"));
  EXPECT_TRUE(fs::exists(staging() / "wal/cluster_commit.meta"));
  // Segment 2 held sequences 3 and 4 and is cut after the first, leaving 64 + 512 = 576 bytes.
  // Segment 1 lies wholly below the target and must be copied unchanged.
  EXPECT_EQ(fs::file_size(staging() / "wal/lane_00/0000000000000002.wal"), WAL_SEGMENT_HEADER_SIZE + 512u);
  EXPECT_EQ(read_file(staging() / "wal/lane_00/0000000000000001.wal"), read_file(archive_segment(0, 1)));
  uint64_t seq = 0, term = 0;
  // The new record sits under wal and names sequence 3 with term 2, the term of that frame. Term 3
  // belongs to the dropped frame 4 and must not appear.
  ASSERT_EQ(read_commit_record(staging() / "wal/cluster_commit.meta", &seq, &term), 0);
  EXPECT_EQ(seq, 3u);
  EXPECT_EQ(term, 2u);
}

// Provokes the refusals one after another on the same staging directory, then ends with a rebuild
// that succeeds there.
TEST_F(PitrRebuildTest, RefusalsOfTheRebuild) {
  std::string err;
  fs::create_directories(staging());
  // Staging exists but holds no snapshot, so there is no base to replay from and the target does
  // not matter.
  EXPECT_EQ(rebuild(PitrTargetKind::BATCH_SEQ, 3, &err), -1);
  EXPECT_EQ(err,
            "pitr-restore requires a backup with durable state_snapshot.dat; take an online-full/cold backup with a "
            "snapshot first\n");

  snapshot_at(3, 1);
  write_file(wal_segment(0, 1), encode_segment(1, 1,
                                               {transfer(1, 1, 1, 100), transfer(2, 2, 1, 200), transfer(3, 3, 1, 300),
                                                transfer(4, 4, 1, 400)}));
  // Replay only goes forward: the snapshot already contains sequence 3, and nothing can take it
  // back to 2.
  EXPECT_EQ(rebuild(PitrTargetKind::BATCH_SEQ, 2, &err), -1);
  EXPECT_EQ(err, "pitr-restore base snapshot seq=3 is newer than target seq=2; use an older full backup\n");
  // The earliest frame is stamped 100, so the lookup yields 0. The rebuild turns that into its own
  // message instead of comparing 0 with the base.
  EXPECT_EQ(rebuild(PitrTargetKind::UNIX_MS, 50, &err), -1);
  EXPECT_EQ(err,
            "pitr-restore target is before the first timestamped WAL frame available; use an older backup or "
            "--target-batch-seq\n");
  // Coverage is still reported up to 4, which shows that the refusals before it left the staged
  // WAL in place.
  EXPECT_EQ(rebuild(PitrTargetKind::BATCH_SEQ, 9, &err), -1);
  EXPECT_EQ(err, "pitr-restore WAL/archive coverage stops at seq=4 before requested target seq=9\n");
  // An archive directory named by --wal-archive-dir that cannot be listed.
  fs::path not_a_dir = root_ / "archive-file";
  write_text(not_a_dir, "x");
  // Staging alone would cover target 4. The rebuild is refused all the same, because an archive
  // the operator named must not be silently ignored.
  EXPECT_EQ(rebuild(PitrTargetKind::BATCH_SEQ, 4, &err, nullptr, not_a_dir.string()), -1);
  EXPECT_EQ(err, "pitr-restore failed scanning WAL archive: " + not_a_dir.string() + "\n");
  // The frames above the snapshot may come from there alone.
  fs::path elsewhere = root_ / "elsewhere";
  fs::path copy = elsewhere / "lane_00/0000000000000002.wal";
  // Holds sequence 5 only, with its manifest beside it. Sequences 1 to 4 come from staging, so the
  // five frames kept below can only be a merge of both places.
  write_file(copy, encode_segment(2, 5, {transfer(5, 5, 1, 500)}));
  write_text(copy.string() + ".manifest", manifest_for(copy));
  PitrOutcome outcome;
  ASSERT_EQ(rebuild(PitrTargetKind::BATCH_SEQ, 5, &err, &outcome, elsewhere.string()), 0) << err;
  EXPECT_EQ(outcome.frames_kept, 5u);
}

// Runs two rebuilds with the target equal to the base. The commit record is written only if the
// staged backup had one, so a restore does not add state that the backup lacked.
TEST_F(PitrRebuildTest, TargetAtTheBaseWritesNoCommitRecordUnlessOneExisted) {
  // The snapshot's term 4 differs from the frames' term 1 on purpose, so the check at the end can
  // tell which of them the record takes.
  snapshot_at(2, 4);
  write_file(wal_segment(0, 1), encode_segment(1, 1, {transfer(1, 1, 1, 100), transfer(2, 2, 1, 200)}));
  std::string err;
  ASSERT_EQ(rebuild(PitrTargetKind::BATCH_SEQ, 2, &err), 0) << err;
  EXPECT_FALSE(fs::exists(staging() / "wal/cluster_commit.meta"));

  write_text(staging() / "cluster_commit.meta", "old top-level record");
  // Works on the WAL the first rebuild left, now with a top-level record present. The new record
  // goes under wal, and the old one is removed.
  ASSERT_EQ(rebuild(PitrTargetKind::BATCH_SEQ, 2, &err), 0) << err;
  uint64_t seq = 0, term = 0;
  ASSERT_EQ(read_commit_record(staging() / "wal/cluster_commit.meta", &seq, &term), 0);
  EXPECT_EQ(seq, 2u);
  EXPECT_EQ(term, 1u);  // the last kept frame's term
  EXPECT_FALSE(fs::exists(staging() / "cluster_commit.meta"));
}

}  // namespace
