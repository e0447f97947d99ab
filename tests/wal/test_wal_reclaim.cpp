// Segment reclaim: a sealed segment freed exactly at its last seq and kept below it, the bound taken from the
// next segment after a reopen, forty segments freed in two passes, nothing unarchived freed with the archive
// on, the ring-pressure floor, a chain base carrying offline verification across reclaim, and a kill during
// reclaim that loses nothing above the floor.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "wal/wal.h"
#include "wal/wal_internal.h"
#include "wal_test_support.h"

namespace {

using namespace waltest;

// With frames taking 4096 bytes on disk (three make the 12288 used further down), the 64-byte
// segment header plus four frames would need 16448 bytes, more than the 16384 a segment has.
constexpr uint32_t BIG = 4000;  // three frames fill a 16 KiB segment's roll threshold

// A payload limit of 4096 leaves room for BIG, and 64 segments let the longest test here seal 41
// without running out of ring. Chain mode 1 has to match the mode stored by record_base.
std::unique_ptr<NodeConfig> small_ring(const std::string& dir) {
  auto config = make_config(dir);
  config->wal_segment_bytes = 16384;
  config->wal_max_payload_bytes = 4096;
  config->wal_segment_count = 64;
  config->wal_chain_mode = 1;
  return config;
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

struct SegInfo {
  std::string path;
  uint64_t first, highest;
};
// Lists lane 0 in slot order, which the tests rely on as seq order. A slot with first_seq 0 is a
// spare without frames and is left out. Paths are copied into strings, so they can still be
// checked after reclaim or after the log is closed.
std::vector<SegInfo> sealed_segments(WalState* wal) {
  std::vector<SegInfo> out;
  const WalLane& l = wal->lanes[0];
  for (uint32_t s = 0; s < l.seg_count; s++)
    if (s != l.active && l.slots[s].fd >= 0 && l.slots[s].first_seq != 0)
      out.push_back({l.slots[s].path, l.slots[s].first_seq, l.slots[s].highest_seq});
  return out;
}

TEST(WalReclaim, FreedAtItsLastSeqAndKeptBelowIt) {
  quiet_logs();
  TempDir dir;
  auto config = small_ring(dir.path);
  WalPtr wal = open_wal(config.get());
  ASSERT_TRUE(wal);
  for (uint64_t i = 1; i <= 12; i++) ASSERT_EQ(i, append(wal.get(), 0, BIG, i));
  std::vector<SegInfo> segs = sealed_segments(wal.get());
  ASSERT_GE(segs.size(), 2u);
  EXPECT_EQ(1u, segs[0].first);
  // If the first segment holds seqs 1 to 3, last is 3: a floor of 2 must keep the file because seq
  // 3 is still needed, a floor of 3 frees it, and the oldest retained seq becomes 4.
  uint64_t last = segs[0].highest;
  ASSERT_GT(last, 1u);
  wal_reclaim_segments(wal.get(), last - 1);
  EXPECT_TRUE(exists(segs[0].path));
  EXPECT_EQ(0u, wal_reclaimed_through(wal.get(), 0));
  wal_reclaim_segments(wal.get(), last);
  EXPECT_FALSE(exists(segs[0].path));
  EXPECT_TRUE(exists(segs[1].path));
  EXPECT_EQ(last, wal_reclaimed_through(wal.get(), 0));
  EXPECT_EQ(last + 1, wal_oldest_retained_seq(wal.get(), 0));
  // Freeing a segment must not disturb numbering: the lane goes on at 13, whatever was unlinked
  // below.
  EXPECT_EQ(13u, append(wal.get(), 0, BIG, 13));
  EXPECT_FALSE(wal->unhealthy.load());
}

// The last seq of a sealed segment is bounded here by the first seq of its successor, minus one.
// With a second segment starting at 4 the bound is 3, so a floor of 2 keeps the first file and 3
// frees it.
TEST(WalReclaim, AfterAReopenTheNextSegmentBoundsASegment) {
  quiet_logs();
  TempDir dir;
  auto config = small_ring(dir.path);
  std::vector<SegInfo> segs;
  {
    WalPtr wal = open_wal(config.get());
    ASSERT_TRUE(wal);
    for (uint64_t i = 1; i <= 12; i++) ASSERT_EQ(i, append(wal.get(), 0, BIG, i));
    segs = sealed_segments(wal.get());
  }
  WalPtr wal = open_wal(config.get());
  ASSERT_TRUE(wal);
  // Replay runs before reclaim, as at a normal boot. The null callback means the frames are walked
  // without being handed to anyone.
  wal_replay(wal.get(), nullptr, nullptr);
  uint64_t bound = segs[1].first - 1;
  wal_reclaim_segments(wal.get(), bound - 1);
  EXPECT_TRUE(exists(segs[0].path));
  wal_reclaim_segments(wal.get(), bound);
  EXPECT_FALSE(exists(segs[0].path));
  EXPECT_EQ(bound, wal_reclaimed_through(wal.get(), 0));
}

TEST(WalReclaim, FortySegmentsGoInTwoPasses) {
  quiet_logs();
  TempDir dir;
  auto config = small_ring(dir.path);
  WalPtr wal = open_wal(config.get());
  ASSERT_TRUE(wal);
  uint64_t seq = 0;
  // The 41st sealed segment is the control: it lies just above the floor and has to survive while
  // the forty before it go.
  while (sealed_segments(wal.get()).size() < 41) {
    seq++;
    ASSERT_EQ(seq, append(wal.get(), 0, BIG, seq));
  }
  std::vector<SegInfo> segs = sealed_segments(wal.get());
  uint64_t floor = segs[39].highest;
  // A single call has to free all forty, however many passes it makes inside; the test never calls
  // it again to finish the work.
  wal_reclaim_segments(wal.get(), floor);
  for (size_t i = 0; i < 40; i++) EXPECT_FALSE(exists(segs[i].path)) << i;
  EXPECT_TRUE(exists(segs[40].path));
  EXPECT_EQ(floor, wal_reclaimed_through(wal.get(), 0));
  EXPECT_EQ(seq + 1, append(wal.get(), 0, BIG, seq + 1));
}

TEST(WalReclaim, NothingUnarchivedIsFreedWithTheArchiveOn) {
  quiet_logs();
  TempDir dir;
  auto config = small_ring(dir.path);
  config->wal_archive_enabled = 1;
  config->wal_archive_fail_closed = 1;
  WalPtr wal = open_wal(config.get());
  ASSERT_TRUE(wal);
  for (uint64_t i = 1; i <= 12; i++) ASSERT_EQ(i, append(wal.get(), 0, BIG, i));
  std::vector<SegInfo> segs = sealed_segments(wal.get());
  // The archive thread copies concurrently: whatever reclaim frees must already have its published copy.
  wal_reclaim_segments(wal.get(), 12);
  auto published = [&](const std::string& seg_path) {
    // The substring starts at the slash, so the name can be appended to the lane directory as it
    // is. A copy counts as published when its manifest exists too.
    std::string name = seg_path.substr(seg_path.rfind('/'));
    std::string copy = dir.path + "/wal_archive/lane_00" + name;
    return exists(copy) && exists(copy + ".manifest");
  };
  // Either outcome is accepted because the archive thread's progress is not known at this moment.
  // A segment that is gone without a published copy is the failure.
  for (const SegInfo& s : segs) EXPECT_TRUE(exists(s.path) || published(s.path)) << s.path;
  // The lane's archive failed and fail-closed is on: reclaim latches instead of freeing.
  for (uint64_t i = 13; i <= 24; i++) ASSERT_EQ(i, append(wal.get(), 0, BIG, i));
  // Waiting for the archive to go idle keeps its thread from still working on these segments when
  // the failure flag is set by hand below.
  ASSERT_EQ(0, wal_archive_wait_idle(wal.get(), 0, 20000));
  // The list is taken afresh, since the reclaim above may already have freed files named in the
  // earlier one.
  std::vector<SegInfo> later = sealed_segments(wal.get());
  wal->lanes[0].archive_failed.store(1);
  wal_reclaim_segments(wal.get(), 24);
  for (const SegInfo& s : later) EXPECT_TRUE(exists(s.path)) << s.path;
  EXPECT_TRUE(wal->unhealthy.load());
  EXPECT_EQ(uint32_t(ERR_DISK_WRITE), wal->unhealthy_status.load());
}

TEST(WalReclaim, RingPressureFloor) {
  quiet_logs();
  TempDir dir;
  auto config = small_ring(dir.path);
  WalPtr wal = open_wal(config.get());
  ASSERT_TRUE(wal);
  for (uint64_t i = 1; i <= 30; i++) ASSERT_EQ(i, append(wal.get(), 0, BIG, i));
  // Starting both values at 1 shows that the call really writes 0 to bytes, even when a percentage
  // of 0 turns the floor off. 101 is out of range and gives 0 as well, with null outputs accepted.
  uint64_t bytes = 1, threshold = 1;
  EXPECT_EQ(0u, wal_ring_pressure_floor(wal.get(), 0, 0, &bytes, &threshold));
  EXPECT_EQ(0u, bytes);
  EXPECT_EQ(0u, wal_ring_pressure_floor(wal.get(), 0, 101, nullptr, nullptr));
  EXPECT_EQ(0u, wal_ring_pressure_floor(wal.get(), 0, 100, &bytes, &threshold));  // far below the whole ring
  // Thirty frames of 4096 bytes are 122880, and the segment headers push the count above that.
  EXPECT_GT(bytes, 10u * 12288u);
  uint64_t floor = wal_ring_pressure_floor(wal.get(), 0, 5, &bytes, &threshold);
  // The division comes before the multiplication: 62 * 16384 / 100 is 10158, times 5 is 50790. The
  // lane holds more than 122880 bytes, so this percentage yields a floor, while 100 percent
  // (1015800) did not.
  EXPECT_EQ(5u * ((62u * 16384u) / 100u), threshold);
  EXPECT_GT(floor, 1u);
  EXPECT_LE(floor, 30u);
}

// The ring's fill counts every segment holding frames whole, though each is sealed before its bytes run out, and
// the active one by its written share, against the segments less the spare; reclaim lowers it.
TEST(WalReclaim, RingFillCountsSealedSegmentsWhole) {
  quiet_logs();
  TempDir dir;
  auto config = small_ring(dir.path);
  // Nine segments less the spare leave eight, so one whole segment weighs 10000 / 8 = 1250 basis
  // points.
  config->wal_segment_count = 9;
  WalPtr wal = open_wal(config.get());
  ASSERT_TRUE(wal);
  EXPECT_EQ(0u, wal_ring_fill_bp(nullptr, 0));
  EXPECT_EQ(0u, wal_ring_fill_bp(wal.get(), 1)) << "no such lane";
  for (uint64_t i = 1; i <= 12; i++) ASSERT_EQ(i, append(wal.get(), 0, BIG, i));
  size_t sealed = sealed_segments(wal.get()).size();
  ASSERT_GE(sealed, 3u);
  uint32_t fill = wal_ring_fill_bp(wal.get(), 0);
  // With three sealed segments the fill lies from 3750 up to, but not including, 5000; the active
  // segment's written share makes up the part above 3750.
  EXPECT_GE(fill, sealed * 10000 / 8);
  EXPECT_LT(fill, (sealed + 1) * 10000 / 8);
  uint64_t bytes = 0, usable = 0;
  (void)wal_ring_pressure_floor(wal.get(), 0, 100, &bytes, &usable);
  EXPECT_GT(fill, bytes * 10000 / usable) << "bytes alone undercount the sealed segments";
  // The floor is the last seq of the newest sealed segment, so all sealed ones go and the active
  // one can account for at most 1250.
  wal_reclaim_segments(wal.get(), sealed_segments(wal.get()).back().highest);
  EXPECT_LT(wal_ring_fill_bp(wal.get(), 0), 10000u / 8 + 1) << "only the active segment left";
}

// The chain head at the floor goes into the base file before reclaim; offline verification then starts there.
void record_base(WalState* wal, const std::string& wal_dir, uint64_t floor) {
  // Zeroing the set leaves the other lanes and bases unknown; one entry for lane 0 is filled in.
  // The head is asked for while the frames up to the floor are still on disk, so callers run this
  // before reclaim.
  WalChainBaseSet set{};
  set.lane_count = 1;
  set.mode = 1;
  set.count[0] = 1;
  set.bases[0][0].seq = floor;
  set.bases[0][0].known = 1;
  ASSERT_EQ(1, wal_chain_head_at(wal, 0, floor, set.bases[0][0].head));
  ASSERT_EQ(0, wal_chain_base_store(wal_dir.c_str(), &set));
}

// The same log is built twice, first reclaimed without a base and then with one, to show that the
// base alone decides whether verification succeeds.
TEST(WalReclaim, TheChainBaseCarriesVerificationAcrossReclaim) {
  quiet_logs();
  TempDir dir;
  auto config = small_ring(dir.path);
  uint64_t live_seq = 0;
  uint8_t live[32];
  uint64_t floor = 0;
  {
    WalPtr wal = open_wal(config.get());
    ASSERT_TRUE(wal);
    for (uint64_t i = 1; i <= 20; i++) ASSERT_EQ(i, append(wal.get(), 0, BIG, i));
    floor = sealed_segments(wal.get())[2].highest;
    wal_reclaim_segments(wal.get(), floor);
    ASSERT_EQ(1, wal_chain_head(wal.get(), 0, &live_seq, live));
  }
  WalChainVerifyReport rep;
  // The return value 0 says that the check ran; the verdict is in the lane's report. If the floor
  // is 9, the message names frame 10 after head 0.
  ASSERT_EQ(0, wal_chain_offline_verify(dir.wal_dir().c_str(), 1, nullptr, nullptr, &rep));
  EXPECT_FALSE(rep.lanes[0].verified);  // no base: the chain cannot be recomputed from genesis
  EXPECT_EQ("sequence gap: frame " + std::to_string(floor + 1) + " follows head 0", std::string(rep.lanes[0].message));
  {
    // A missing base affects offline verification, not operation: the reclaimed log still replays
    // and takes seqs 21 to 26.
    WalPtr wal = open_wal(config.get());
    ASSERT_TRUE(wal);
    wal_replay(wal.get(), nullptr, nullptr);
    for (uint64_t i = 21; i <= 26; i++) ASSERT_EQ(i, append(wal.get(), 0, BIG, i));
  }
  TempDir dir2;
  auto config2 = small_ring(dir2.path);
  {
    WalPtr wal = open_wal(config2.get());
    ASSERT_TRUE(wal);
    for (uint64_t i = 1; i <= 20; i++) ASSERT_EQ(i, append(wal.get(), 0, BIG, i));
    floor = sealed_segments(wal.get())[2].highest;
    record_base(wal.get(), dir2.wal_dir(), floor);
    wal_reclaim_segments(wal.get(), floor);
    ASSERT_EQ(1, wal_chain_head(wal.get(), 0, &live_seq, live));
  }
  ASSERT_EQ(0, wal_chain_offline_verify(dir2.wal_dir().c_str(), 1, nullptr, nullptr, &rep));
  EXPECT_TRUE(rep.lanes[0].verified) << rep.lanes[0].message;
  EXPECT_TRUE(rep.lanes[0].base_found);
  EXPECT_EQ(floor, rep.lanes[0].base_seq);
  // Ending on the same seq and head as the live log proves that the chain was recomputed over all
  // retained frames, starting from the stored base.
  EXPECT_EQ(live_seq, rep.lanes[0].final_seq);
  EXPECT_EQ(0, memcmp(live, rep.lanes[0].final_head, 32));
}

// A negative countdown means disarmed. The forked child sets both values; the parent's copies stay
// as they are.
std::atomic<int64_t> g_countdown{-1};
std::atomic<int> g_phase{0};
int kill_at_sync(int, int, int phase) {
  // The phase is tested first, so syncs of the other phase do not use up the countdown. fetch_sub
  // returns the old value, so a countdown of 0 kills at the first matching call. SIGKILL lets no
  // cleanup run.
  if (phase == g_phase.load() && g_countdown.load() >= 0 && g_countdown.fetch_sub(1) == 0) kill(getpid(), SIGKILL);
  return 0;
}

TEST(WalReclaim, AKillDuringReclaimLosesNothingAboveTheFloor) {
  // Killed right before and right after the lane directory sync that follows the unlinks.
  for (int phase = 0; phase < 2; phase++) {
    quiet_logs();
    TempDir dir;
    auto config = small_ring(dir.path);
    uint64_t floor = 0, live_seq = 0;
    uint8_t live[32];
    {
      WalPtr wal = open_wal(config.get());
      ASSERT_TRUE(wal);
      for (uint64_t i = 1; i <= 40; i++) ASSERT_EQ(i, append(wal.get(), 0, BIG, i));
      floor = sealed_segments(wal.get())[5].highest;
      record_base(wal.get(), dir.wal_dir(), floor);
      ASSERT_EQ(1, wal_chain_head(wal.get(), 0, &live_seq, live));
    }
    // The log was closed at the end of the block above, so the fork happens without a WalState
    // open in this test. A child inherits just the forking thread.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      quiet_logs();
      WalState* wal = wal_state_alloc();
      // _exit skips destructors and exit handlers, so the child cannot run the cleanup of objects
      // the parent still uses. Codes 3 and 0 are both normal exits and fail the WIFSIGNALED check
      // below.
      if (open_from_config(wal, config.get()) != 0) _exit(3);
      wal_replay(wal, nullptr, nullptr);
      // The hook is armed after open and replay, so that syncs made by those steps cannot trigger
      // the kill before reclaim starts.
      g_phase = phase;
      g_countdown = 0;
      set_sync_hook(kill_at_sync);
      wal_reclaim_segments(wal, floor);
      _exit(0);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    ASSERT_TRUE(WIFSIGNALED(wstatus)) << "phase " << phase;
    WalPtr wal = open_wal(config.get());
    ASSERT_TRUE(wal);
    std::vector<uint64_t> seqs;
    wal_replay(
        wal.get(), [](const WalFrameHeader* h, const uint8_t*, uint32_t, void* ctx) {
          static_cast<std::vector<uint64_t>*>(ctx)->push_back(h->batch_seq);
        },
        &seqs);
    EXPECT_FALSE(wal->unhealthy.load());
    ASSERT_FALSE(seqs.empty());
    // How many unlinks survived the kill is open, so older frames may still be there. With a floor
    // of 18 replay may start anywhere up to 19, but must run without a gap to 40.
    EXPECT_LE(seqs.front(), floor + 1);
    EXPECT_EQ(40u, seqs.back());
    for (size_t i = 1; i < seqs.size(); i++) ASSERT_EQ(seqs[i - 1] + 1, seqs[i]);
    // The log is closed before the directory is verified offline. The final head must equal the
    // one taken before the fork.
    wal.reset();
    WalChainVerifyReport rep;
    ASSERT_EQ(0, wal_chain_offline_verify(dir.wal_dir().c_str(), 1, nullptr, nullptr, &rep));
    EXPECT_TRUE(rep.lanes[0].verified) << rep.lanes[0].message;
    EXPECT_EQ(0, memcmp(live, rep.lanes[0].final_head, 32));
  }
}

}  // namespace
