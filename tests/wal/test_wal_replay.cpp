// Boot replay over damaged WAL directories: a torn tail is cut and appending resumes after it, a hard corruption
// latches the log with the reason and the segment, several lanes merge by global seq under the gap rule, skip
// seqs, a torn first frame of a segment, read-only replay with a stop seq, boot holes, and the seq queries.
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
// The first 64 bytes are the segment header. The index counts from zero, so frame 10 has index 9
// and starts at 64 + 9 * 512 = 4672. This holds just for segments filled with PAYLOAD-sized
// frames.
uint64_t frame_offset(uint64_t index_in_segment) { return 64 + index_in_segment * 512; }

// Fixture writer: damages a segment file at a chosen offset.
void flip_byte(const std::string& path, uint64_t offset) {
  int fd = open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  uint8_t b = 0;
  ASSERT_EQ(1, pread(fd, &b, 1, (off_t)offset));
  // XOR with a nonzero mask changes the byte whatever it held, so the damage cannot turn out to be
  // a no-op.
  b ^= 0x40;
  ASSERT_EQ(1, pwrite(fd, &b, 1, (off_t)offset));
  close(fd);
}
void cut_file(const std::string& path, uint64_t size) { ASSERT_EQ(0, truncate(path.c_str(), (off_t)size)); }
uint64_t file_size(const std::string& path) {
  struct stat st;
  // A missing file reads as size 0, which no check in these tests expects, so a vanished segment
  // shows up as a mismatch.
  if (stat(path.c_str(), &st) != 0) return 0;
  return uint64_t(st.st_size);
}

// The two vectors run in parallel: index i in both is the same frame, in the order replay
// delivered it.
struct Seen {
  std::vector<WalFrameHeader> headers;
  std::vector<std::vector<uint8_t>> payloads;
};
// Replay callback; ctx is the Seen to fill. Header and payload are copied, so the checks do not
// depend on how long replay keeps its buffers.
void collect(const WalFrameHeader* h, const uint8_t* payload, uint32_t len, void* ctx) {
  Seen* s = static_cast<Seen*>(ctx);
  s->headers.push_back(*h);
  s->payloads.emplace_back(payload, payload + len);
}

// Appends a frame with a global seq chosen by the caller, which is how the tests leave gaps. The
// answer is that global seq, not the lane's own: the second frame of lane 0 with global seq 4
// returns 4. A failed allocation returns 0.
uint64_t append_g(WalState* wal, uint32_t lane, uint64_t global_seq, uint64_t index) {
  WalSubmitBatch* b = wal_batch_alloc(wal, PAYLOAD);
  if (b == nullptr) return 0;
  b->lane = uint16_t(lane);
  b->frame_type = WAL_FRAME_TYPE_DATA;
  b->ledger_id = 7;
  b->count = 1;
  b->payload_len = PAYLOAD;
  b->global_seq = global_seq;
  fill_payload(b->payload, PAYLOAD, lane, index);
  uint64_t seq = wal_submit_and_wait(wal, b);
  // The batch goes back after the wait has returned, when the submission no longer needs its
  // payload.
  wal_batch_free(wal, b);
  return seq;
}

TEST(WalReplay, TornTailIsCutAndAppendingResumesAfterIt) {
  quiet_logs();
  TempDir dir;
  auto config = make_config(dir.path);
  std::string seg;
  {
    WalPtr wal = open_wal(config.get());
    ASSERT_TRUE(wal);
    for (uint64_t i = 1; i <= 10; i++) ASSERT_EQ(i, append(wal.get(), 0, PAYLOAD, i));
    seg = wal->lanes[0].slots[0].path;
  }
  // Frame 10 starts at 4672, so the file ends at 4772 and the frame is incomplete. Replay must
  // bring the file back to 4672.
  cut_file(seg, frame_offset(9) + 100);  // frame 10 torn mid-payload
  {
    WalPtr wal = open_wal(config.get());
    ASSERT_TRUE(wal);
    Seen seen;
    EXPECT_EQ(9u, wal_replay(wal.get(), collect, &seen));
    ASSERT_EQ(9u, seen.headers.size());
    for (uint64_t i = 0; i < 9; i++) {
      EXPECT_EQ(i + 1, seen.headers[i].batch_seq);
      std::vector<uint8_t> want(PAYLOAD);
      fill_payload(want.data(), PAYLOAD, 0, i + 1);
      EXPECT_EQ(want, seen.payloads[i]);
    }
    EXPECT_EQ(frame_offset(9), file_size(seg));
    // The lane's counters have to match the cut file. Were assigned still 10, the next append
    // would leave a gap after seq 9.
    EXPECT_EQ(9u, wal_lane_assigned_seq(wal.get(), 0));
    EXPECT_EQ(9u, wal_lane_durable_seq(wal.get(), 0));
    EXPECT_FALSE(wal->unhealthy.load());
    // Seq 10 is used again, with a different payload seed (1010) than the lost frame had. The last
    // replay can thus tell that it reads the new frame and not leftovers of the old one.
    EXPECT_EQ(10u, append(wal.get(), 0, PAYLOAD, 1010));
    EXPECT_EQ(11u, append(wal.get(), 0, PAYLOAD, 1011));
  }
  WalPtr wal = open_wal(config.get());
  ASSERT_TRUE(wal);
  Seen seen;
  EXPECT_EQ(11u, wal_replay(wal.get(), collect, &seen));
  ASSERT_EQ(11u, seen.headers.size());
  for (uint64_t i = 0; i < 11; i++) EXPECT_EQ(i + 1, seen.headers[i].batch_seq);
  std::vector<uint8_t> want(PAYLOAD);
  fill_payload(want.data(), PAYLOAD, 0, 1010);
  EXPECT_EQ(want, seen.payloads[9]);
  EXPECT_EQ(12u, append(wal.get(), 0, PAYLOAD, 12));
}

TEST(WalReplay, HardCorruptionLatchesWithReasonAndCutsNothing) {
  quiet_logs();
  TempDir dir;
  auto config = make_config(dir.path);
  std::string seg;
  {
    WalPtr wal = open_wal(config.get());
    ASSERT_TRUE(wal);
    for (uint64_t i = 1; i <= 10; i++) ASSERT_EQ(i, append(wal.get(), 0, PAYLOAD, i));
    seg = wal->lanes[0].slots[0].path;
  }
  uint64_t before = file_size(seg);
  // Frame 5 starts at 64 + 4 * 512 = 2112. Its length is intact and five frames follow it, so this
  // is not a torn tail.
  flip_byte(seg, frame_offset(4) + WAL_FRAME_HEADER_SIZE + 7);  // frame 5's payload: CRC mismatch mid-log
  WalPtr wal = open_wal(config.get());
  ASSERT_TRUE(wal);
  Seen seen;
  // Opening succeeds despite the damage; the latch comes from replay, which still delivers the
  // four good frames in front of it.
  EXPECT_EQ(4u, wal_replay(wal.get(), collect, &seen));
  EXPECT_EQ(4u, seen.headers.size());
  EXPECT_TRUE(wal->unhealthy.load());
  EXPECT_EQ(uint32_t(ERR_CORRUPTION), wal->unhealthy_status.load());
  std::string expect_reason =
      "CRC mismatch in " + seg + " at offset " + std::to_string(frame_offset(4)) + " (lane 0)";
  // The offset in the reason is the start of the bad frame, 2112, not the position of the flipped
  // byte.
  EXPECT_EQ(expect_reason, std::string(wal->halt_reason));
  EXPECT_EQ(before, file_size(seg));
  uint32_t status = 0;
  // Once latched, the log refuses appends: seq 0 comes back and the status carries the latched
  // error.
  EXPECT_EQ(0u, append(wal.get(), 0, PAYLOAD, 99, &status));
  EXPECT_EQ(uint32_t(ERR_CORRUPTION), status);
}

// Leaves a closed two-lane log on disk for a test to reopen. The WalPtr is local to the
// constructor, so the log is closed when it ends, while dir and config live on. EXPECT is used
// because gtest's ASSERT macros do not work in constructors.
struct TwoLaneLog {
  TempDir dir;
  std::unique_ptr<NodeConfig> config;
  std::string seg[2];
  TwoLaneLog() {
    quiet_logs();
    config = make_config(dir.path);
    config->wal_lane_count = 2;
    WalPtr wal = open_wal(config.get());
    EXPECT_TRUE(wal);
    // Global seqs 1, 2, 4, 5 (3 was never written): lane 0 holds 1 and 4, lane 1 holds 2 and 5.
    EXPECT_EQ(1u, append_g(wal.get(), 0, 1, 1));
    EXPECT_EQ(2u, append_g(wal.get(), 1, 2, 2));
    EXPECT_EQ(4u, append_g(wal.get(), 0, 4, 4));
    EXPECT_EQ(5u, append_g(wal.get(), 1, 5, 5));
    seg[0] = wal->lanes[0].slots[0].path;
    seg[1] = wal->lanes[1].slots[0].path;
  }
};

TEST(WalReplay, LanesMergeByGlobalSeqAndAGapAboveTheFloorStops) {
  TwoLaneLog log;
  WalPtr wal = open_wal(log.config.get());
  ASSERT_TRUE(wal);
  Seen seen;
  // The last 0 before the null lane floors is the commit floor. Nothing counts as committed, so
  // the missing seq 3 ends the merge at 2, although 4 and 5 are intact.
  EXPECT_EQ(2u, wal_replay_from_lanes(wal.get(), nullptr, nullptr, 0, 0, 0, nullptr, collect, &seen));
  ASSERT_EQ(2u, seen.headers.size());
  EXPECT_EQ(1u, seen.headers[0].global_seq);
  EXPECT_EQ(0u, seen.headers[0].lane);
  EXPECT_EQ(2u, seen.headers[1].global_seq);
  EXPECT_EQ(1u, seen.headers[1].lane);
  // Both lanes were cut at their pending frames.
  EXPECT_EQ(frame_offset(1), file_size(log.seg[0]));
  EXPECT_EQ(frame_offset(1), file_size(log.seg[1]));
  // Dropping the pending frames takes both lanes back to their own seq 1, in step with files of
  // 576 bytes.
  EXPECT_EQ(1u, wal_lane_assigned_seq(wal.get(), 0));
  EXPECT_EQ(1u, wal_lane_assigned_seq(wal.get(), 1));
  EXPECT_FALSE(wal->unhealthy.load());
}

TEST(WalReplay, AGapAtOrBelowTheCommitFloorIsAccepted) {
  TwoLaneLog log;
  {
    WalPtr wal = open_wal(log.config.get());
    ASSERT_TRUE(wal);
    Seen seen;
    // With a commit floor of 10 the missing seq 3 lies below it and is passed over. The result is
    // the highest global seq, 5, while four frames were delivered.
    EXPECT_EQ(5u, wal_replay_from_lanes(wal.get(), nullptr, nullptr, 0, 0, 10, nullptr, collect, &seen));
    ASSERT_EQ(4u, seen.headers.size());
    uint64_t want[4] = {1, 2, 4, 5};
    for (int i = 0; i < 4; i++) EXPECT_EQ(want[i], seen.headers[i].global_seq);
    EXPECT_EQ(2u, wal_lane_assigned_seq(wal.get(), 0));
    EXPECT_EQ(2u, wal_lane_assigned_seq(wal.get(), 1));
  }
  // Per-lane floors with no exhausted lane short of its floor leave the gap accepted.
  WalPtr wal = open_wal(log.config.get());
  ASSERT_TRUE(wal);
  // Lane 1's floor of 3 is above the two frames it holds. That does not matter here: when the gap
  // at 3 is met, both lanes still have a frame waiting (4 and 5), so neither is exhausted.
  uint64_t floors[2] = {2, 3};
  Seen seen;
  EXPECT_EQ(5u, wal_replay_from_lanes(wal.get(), nullptr, nullptr, 0, 0, 10, floors, collect, &seen));
  EXPECT_EQ(4u, seen.headers.size());
}

TEST(WalReplay, AnExhaustedLaneShortOfItsFloorStopsAtAGap) {
  quiet_logs();
  TempDir dir;
  auto config = make_config(dir.path);
  config->wal_lane_count = 2;
  {
    WalPtr wal = open_wal(config.get());
    ASSERT_TRUE(wal);
    ASSERT_EQ(1u, append_g(wal.get(), 0, 1, 1));  // the answer is the global seq
    ASSERT_EQ(2u, append_g(wal.get(), 1, 2, 2));
    ASSERT_EQ(4u, append_g(wal.get(), 0, 4, 4));
  }
  WalPtr wal = open_wal(config.get());
  ASSERT_TRUE(wal);
  // At the gap, lane 0 waits with global seq 4 and lane 1 has run out at its seq 1, short of 2.
  // The missing frame could be lane 1's, so the merge stops although the gap is below the commit
  // floor.
  uint64_t floors[2] = {2, 2};  // lane 1 should reach seq 2 but holds only seq 1
  Seen seen;
  EXPECT_EQ(2u, wal_replay_from_lanes(wal.get(), nullptr, nullptr, 0, 0, 10, floors, collect, &seen));
  EXPECT_EQ(2u, seen.headers.size());
}

TEST(WalReplay, SkippedFramesCountAndRaiseTheResult) {
  quiet_logs();
  TempDir dir;
  auto config = make_config(dir.path);
  {
    WalPtr wal = open_wal(config.get());
    ASSERT_TRUE(wal);
    for (uint64_t i = 1; i <= 60; i++) ASSERT_EQ(i, append(wal.get(), 0, PAYLOAD, i));
  }
  WalPtr wal = open_wal(config.get());
  ASSERT_TRUE(wal);
  Seen seen;
  // Frames 1 to 50 are read and counted but not delivered. The result is the last seq, 60, not the
  // ten frames handed over, and the next append takes 61.
  EXPECT_EQ(60u, wal_replay_from(wal.get(), 50, 0, collect, &seen));
  ASSERT_EQ(10u, seen.headers.size());
  EXPECT_EQ(51u, seen.headers.front().batch_seq);
  EXPECT_EQ(60u, seen.headers.back().batch_seq);
  EXPECT_EQ(50u, wal->replay_frames_skipped.load());
  EXPECT_EQ(61u, append(wal.get(), 0, PAYLOAD, 61));
}

TEST(WalReplay, TornFirstFrameOfASegmentResetsItToAHeader) {
  quiet_logs();
  TempDir dir;
  auto config = make_config(dir.path);
  config->wal_segment_bytes = 16384;
  config->wal_max_payload_bytes = 4096;
  std::string last_path;
  uint64_t last_first = 0;
  {
    WalPtr wal = open_wal(config.get());
    ASSERT_TRUE(wal);
    uint64_t seq = 0;
    // Append until a second segment holds exactly one frame.
    while (wal->lanes[0].active == 0 || wal->lanes[0].slots[wal->lanes[0].active].write_offset == 64) {
      seq++;
      ASSERT_EQ(seq, append(wal.get(), 0, 1000, seq));
      ASSERT_LT(seq, 100u);
    }
    const WalSegmentSlot& s = wal->lanes[0].slots[wal->lanes[0].active];
    last_path = s.path;
    last_first = s.first_seq;
    ASSERT_EQ(seq, last_first);
  }
  // Leaves the header whole and 300 bytes of a frame whose payload alone is 1000 bytes.
  cut_file(last_path, 64 + 300);
  WalPtr wal = open_wal(config.get());
  ASSERT_TRUE(wal);
  // The segment keeps no frame, so the lane ends one seq before its first. The file is kept at 64
  // bytes instead of being removed.
  EXPECT_EQ(last_first - 1, wal_replay(wal.get(), nullptr, nullptr));
  EXPECT_EQ(64u, file_size(last_path));
  // The header is read back from disk through a separate descriptor, to show that the file itself
  // still names the same first seq.
  int fd = open(last_path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  uint8_t hb[64];
  ASSERT_EQ(64, pread(fd, hb, 64, 0));
  close(fd);
  WalSegmentHeader h;
  ASSERT_EQ(WAL_SEGHDR_VALID, wal_segment_header_decode(hb, 64, &h));
  EXPECT_EQ(last_first, h.first_seq);
  WalLane& lane = wal->lanes[0];
  EXPECT_EQ(last_path, std::string(lane.slots[lane.active].path));
  // Slots behind the active one must look like unused spares, so that the lane can roll into them
  // later.
  for (uint32_t s = lane.active + 1; s < lane.seg_count; s++) {
    EXPECT_EQ(0u, lane.slots[s].first_seq);
    EXPECT_TRUE(lane.slots[s].sealed_inactive);
  }
  EXPECT_EQ(last_first, append(wal.get(), 0, 1000, last_first));
}

TEST(WalReplay, ReadOnlyReplayStopsAtTheStopSeqAndChangesNoFile) {
  quiet_logs();
  TempDir dir;
  auto config = make_config(dir.path);
  WalPtr wal = open_wal(config.get());
  ASSERT_TRUE(wal);
  for (uint64_t i = 1; i <= 30; i++) ASSERT_EQ(i, append(wal.get(), 0, PAYLOAD, i));
  std::string seg = wal->lanes[0].slots[0].path;
  // The original size is kept to prove at the end that the cut below really shortened the file.
  uint64_t size = file_size(seg);
  Seen seen;
  // The 20 is a stop seq and is inclusive: frame 20 is delivered, frames 21 to 30 stay unread.
  EXPECT_EQ(20u, wal_replay_from_lanes_readonly(wal.get(), nullptr, nullptr, 0, 0, 20, collect, &seen));
  ASSERT_EQ(20u, seen.headers.size());
  EXPECT_EQ(20u, seen.headers.back().batch_seq);
  // A torn tail seen read-only is only the end of the lane.
  cut_file(seg, frame_offset(29) + 80);
  Seen all;
  EXPECT_EQ(29u, wal_replay_from_lanes_readonly(wal.get(), nullptr, nullptr, 0, 0, 0, collect, &all));
  // The 80 torn bytes remain after frame 29: 14912 + 80 = 14992. Normal replay would cut them;
  // this one leaves the file alone and does not latch.
  EXPECT_EQ(frame_offset(29) + 80, file_size(seg));
  EXPECT_NE(size, file_size(seg));
  EXPECT_FALSE(wal->unhealthy.load());
}

TEST(WalReplay, TornLaneIsCutBeforeAHardStopLatches) {
  quiet_logs();
  TempDir dir;
  auto config = make_config(dir.path);
  config->wal_lane_count = 2;
  std::string seg[2];
  {
    WalPtr wal = open_wal(config.get());
    ASSERT_TRUE(wal);
    for (uint64_t i = 1; i <= 6; i++) {
      // Lane 0 gets the odd global seqs and lane 1 the even ones, so the merge alternates between
      // them. The sixth frames are 11 and 12.
      ASSERT_NE(0u, append_g(wal.get(), 0, 2 * i - 1, i));
      ASSERT_NE(0u, append_g(wal.get(), 1, 2 * i, i));
    }
    seg[0] = wal->lanes[0].slots[0].path;
    seg[1] = wal->lanes[1].slots[0].path;
  }
  flip_byte(seg[0], frame_offset(5) + WAL_FRAME_HEADER_SIZE + 3);  // lane 0 seq 6: CRC mismatch (single node)
  cut_file(seg[1], frame_offset(5) + 90);                          // lane 1 seq 6 torn
  WalPtr wal = open_wal(config.get());
  ASSERT_TRUE(wal);
  wal_replay_from_lanes(wal.get(), nullptr, nullptr, 0, 0, 0, nullptr, nullptr, nullptr);
  // Lane 1 is cut to 64 + 5 * 512 = 2624 bytes even though lane 0 stops the replay for good. The
  // latched reason must name lane 0, not the torn lane.
  EXPECT_EQ(frame_offset(5), file_size(seg[1]));
  EXPECT_TRUE(wal->unhealthy.load());
  EXPECT_EQ(uint32_t(ERR_CORRUPTION), wal->unhealthy_status.load());
  EXPECT_NE(nullptr, strstr(wal->halt_reason, "(lane 0)"));
}

TEST(WalReplay, BootHolesAndSeqQueries) {
  quiet_logs();
  TempDir dir;
  auto config = make_config(dir.path);
  config->wal_segment_bytes = 16384;
  config->wal_max_payload_bytes = 4096;
  std::vector<std::pair<uint64_t, uint64_t>> segs;  // (id, first seq)
  std::vector<std::string> paths;
  {
    WalPtr wal = open_wal(config.get());
    ASSERT_TRUE(wal);
    uint64_t seq = 0;
    // Runs until the third segment is active, so that the middle one can be removed later with
    // neighbours on both sides.
    while (wal->lanes[0].active < 2) {
      seq++;
      ASSERT_EQ(seq, append(wal.get(), 0, 1000, seq));
    }
    WalLane& lane = wal->lanes[0];
    for (uint32_t s = 0; s <= lane.active; s++) {
      segs.emplace_back(lane.slots[s].segment_id, lane.slots[s].first_seq);
      paths.push_back(lane.slots[s].path);
    }
    // A spare alone holds no seq.
    EXPECT_EQ(0u, wal_next_present_seq(wal.get(), 0, segs[2].second + 50));
    // The seq just below a segment's first belongs to the segment before it; the first seq itself
    // belongs to the new one.
    EXPECT_EQ(segs[1].first, wal_segment_id_for_seq_lane(wal.get(), 0, segs[2].second - 1));
    EXPECT_EQ(segs[2].first, wal_segment_id_for_seq_lane(wal.get(), 0, segs[2].second));
    EXPECT_EQ(segs[0].first, wal_segment_id_for_seq(wal.get(), 1));
    EXPECT_EQ(0u, wal_segment_id_for_seq_lane(wal.get(), 0, 0));
    // The search moves by segment: from seq 1 the answer is the second segment's first seq, not 2.
    EXPECT_EQ(segs[1].second, wal_next_present_seq(wal.get(), 0, 1));
    EXPECT_EQ(1u, wal_oldest_retained_seq(wal.get(), 0));
    EXPECT_EQ(seq, wal_written_tail(wal.get(), 0));
    // t starts at 9 to show that the call sets it to 0. A lane that does not exist returns 1 and
    // clears the durable seq.
    uint64_t d = 0, g = 0, t = 9;
    EXPECT_EQ(0, wal_lane_durable_tail(wal.get(), 0, &d, &g, &t));
    EXPECT_EQ(seq, d);
    EXPECT_EQ(seq, g);
    EXPECT_EQ(0u, t);
    EXPECT_EQ(1, wal_lane_durable_tail(wal.get(), 1, &d, &g, &t));
    EXPECT_EQ(0u, d);
    // Global seq 0 stands for none and is not counted, so the total after both calls is 1.
    wal_note_wasted_gseq(wal.get(), 0);
    wal_note_wasted_gseq(wal.get(), 77);
    EXPECT_EQ(1u, wal_wasted_gseq_total(wal.get()));
  }
  ASSERT_EQ(0, unlink(paths[1].c_str()));  // the middle segment is gone: a hole before the third
  WalPtr wal = open_wal(config.get());
  ASSERT_TRUE(wal);
  uint64_t low = 1, high = 1;
  // If the segments start at 1, 11 and 21, removing the second leaves a hole from 11 to 20.
  uint64_t hole_low = segs[1].second, hole_high = segs[2].second - 1;
  EXPECT_EQ(1, wal_boot_hole_above(wal.get(), 0, 1, &low, &high));
  EXPECT_EQ(hole_low, low);
  EXPECT_EQ(hole_high, high);
  // Nothing is missing above the hole's last seq, so the answer is 0 and low is cleared.
  EXPECT_EQ(0, wal_boot_hole_above(wal.get(), 0, hole_high, &low, &high));
  EXPECT_EQ(0u, low);
  EXPECT_EQ(0, wal_boot_hole_above(wal.get(), 0, hole_high + 10, &low, &high));
  // The first segment is still on disk, yet the oldest retained seq lies after the hole, where the
  // unbroken run up to the tail begins.
  EXPECT_EQ(segs[2].second, wal_oldest_retained_seq(wal.get(), 0));
  EXPECT_EQ(0, wal_boot_hole_above(wal.get(), 5, 1, &low, &high));
}

}  // namespace
