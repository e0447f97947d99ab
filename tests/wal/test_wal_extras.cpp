// Sealed frames under storage encryption, a lane rebased under a waiting batch, the config-frame log's
// supersede rule, and the io_uring retirement plan's ordering.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "wal/wal.h"
#include "wal/wal_internal.h"
#include "wal_test_support.h"

namespace {

using namespace waltest;

const char* const KEY_A = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
// Differs from the other key in its first byte only, which must be enough for the frames to be
// refused.
const char* const KEY_B = "ff0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

TEST(WalSealed, SealedFramesReadBackAndAnotherKeyIsRefused) {
  quiet_logs();
  TempDir dir;
  auto config = make_config(dir.path);
  config->storage_encryption_enabled = 1;
  snprintf(config->storage_encryption_key_hex, sizeof(config->storage_encryption_key_hex), "%s", KEY_A);
  {
    WalPtr wal = open_wal(config.get());
    ASSERT_TRUE(wal);
    EXPECT_EQ(1u, wal->lanes[0].slots[0].sealed_frames);
    for (uint64_t i = 1; i <= 4; i++) ASSERT_EQ(i, append(wal.get(), 0, i == 1 ? 424 : 425, i));
    // A sealed frame carries a 32-byte tag: 56 + 424 + 32 is exactly 512, while one more payload
    // byte pushes the frame to 1024. The end is therefore 64 + 512 + 3072 = 3648.
    EXPECT_EQ(64u + 512 + 3 * 1024, wal->lanes[0].active_offset.load());  // 424 fits 512 sealed, 425 does not
    LaneRead r = read_lane(wal.get(), 0, true);
    EXPECT_FALSE(r.failed) << r.reason;
    ASSERT_EQ(4u, r.frames.size());
    std::vector<uint8_t> want(425);
    fill_payload(want.data(), 425, 0, 4);
    EXPECT_EQ(want, r.frames[3].payload);
  }
  snprintf(config->storage_encryption_key_hex, sizeof(config->storage_encryption_key_hex), "%s", KEY_B);
  WalPtr wal = open_wal(config.get());
  // Opening with the wrong key succeeds, and the mismatch appears only when a frame is read. An
  // open log is thus no proof that the key fits.
  ASSERT_TRUE(wal);
  LaneRead r = read_lane(wal.get(), 0, false);
  EXPECT_TRUE(r.failed);
  EXPECT_EQ("encryption tag mismatch", r.reason);
  EXPECT_EQ(0u, r.frames.size());
}

TEST(WalSubmit, WaiterOnARebasedLaneFailsWith13) {
  quiet_logs();
  TempDir dir;
  auto config = make_config(dir.path);
  // With a second replica the append has to wait for an acknowledgement after its local write. The
  // callback below only counts calls and nothing acknowledges, so the writer stays blocked until
  // the lane changes under it.
  config->replica_count = 2;
  WalPtr wal = open_wal(config.get());
  ASSERT_TRUE(wal);
  std::atomic<uint64_t> calls{0};
  wal_set_replication_callback(
      wal.get(), [](void* ctx, uint32_t, uint64_t, uint64_t) { static_cast<std::atomic<uint64_t>*>(ctx)->fetch_add(1); return 0; },
      &calls);
  uint32_t status = 0;
  std::thread writer([&] { EXPECT_EQ(0u, append(wal.get(), 0, 10, 1, &status)); });
  uint64_t deadline = ledger_mono_ns() + 5000000000ULL;
  while (calls.load() == 0 && ledger_mono_ns() < deadline) usleep(1000);
  ASSERT_EQ(1u, calls.load());
  // Changed only once the callback has run, when the batch is known to be in flight. An earlier
  // change could come before the append had begun, and then nothing would be rebased under it.
  wal->lanes[0].rebase_generation.fetch_add(1);  // as a snapshot install would
  writer.join();
  // The join above makes this read of the plain status variable well defined.
  EXPECT_EQ(uint32_t(ERR_WAL_TIMEOUT), status);
  // The failed batch must also take its waiter entry with it, or a later batch with the same seq
  // could meet a stale one.
  EXPECT_EQ(0, wal_inflight_waiter_peek(wal.get(), 0, 1));
}

TEST(WalConfigLog, RewrittenSeqReplacesLaterEntriesOfItsLane) {
  quiet_logs();
  TempDir dir;
  auto config = make_config(dir.path);
  config->wal_lane_count = 2;
  WalPtr wal = open_wal(config.get());
  ASSERT_TRUE(wal);
  const uint8_t a[] = {1}, b[] = {2}, c[] = {3}, d[] = {4};
  wal_cfglog_note(wal.get(), 0, 10, 0, 1, a, 1);
  wal_cfglog_note(wal.get(), 0, 12, 0, 1, b, 1);
  wal_cfglog_note(wal.get(), 1, 11, 0, 1, c, 1);
  // Writing seq 10 of lane 0 again drops that lane's entries from 10 on, so both 10 and 12 go. Seq
  // 11 belongs to lane 1 and stays.
  wal_cfglog_note(wal.get(), 0, 10, 0, 2, d, 1);
  std::vector<std::pair<uint32_t, uint8_t>> seen;
  wal_cfglog_visit(wal.get(), 0, nullptr,
                   [](void* ctx, const WalConfigLogEntry* e) {
                     static_cast<std::vector<std::pair<uint32_t, uint8_t>>*>(ctx)->push_back({e->lane, e->payload[0]});
                   },
                   &seen);
  ASSERT_EQ(2u, seen.size());
  // Entries come in the order they were noted and not by seq: lane 1's seq 11 precedes the
  // rewritten seq 10 of lane 0.
  EXPECT_EQ(std::make_pair(1u, uint8_t(3)), seen[0]);
  EXPECT_EQ(std::make_pair(0u, uint8_t(4)), seen[1]);
  // Giving back a failed range drops that lane's entries inside it.
  uint64_t g = wal_cfglog_generation(wal.get());
  wal->lanes[1].next_seq.store(11);
  wal_lane_return_failed_range(wal.get(), 1, 11, 11);
  // Dropping entries moves the generation on, so a reader that remembered the old value can tell
  // that its view is out of date.
  EXPECT_EQ(g + 1, wal_cfglog_generation(wal.get()));
  EXPECT_EQ(10u, wal_lane_assigned_seq(wal.get(), 1));
  wal_cfglog_destroy(wal.get());
  // Visiting after the destroy finds nothing and returns 0 without calling the null callback.
  EXPECT_EQ(0u, wal_cfglog_visit(wal.get(), 0, nullptr, nullptr, nullptr));
}

TEST(WalIoUringPlan, GroupsRetireInSeqOrderAndNothingAfterAFailure) {
  // Lane 0: seqs 20 (done), 10 (done) -> both retire, 10 first. Lane 1: 5 failed, 7 done -> one fail action.
  // Lane 2: 3 not completed, 4 done -> nothing.
  WalRetireCandidate c[] = {
      {20, 3000, 0, 1, 1, 1, 0, 0}, {10, 2000, 0, 1, 1, 1, 0, 0}, {7, 900, 1, 0, 1, 1, 0, 0},
      {5, 600, 1, 0, 1, 1, 1, 0},   {3, 100, 2, 0, 1, 0, 0, 0},   {4, 200, 2, 0, 1, 1, 0, 0},
  };
  WalRetireAction actions[8];
  // The candidates arrive in mixed order and an action's record is an index into the array as
  // passed. The planner marks what it retires in the array itself, which the check on c[2] relies
  // on.
  uint32_t n = wal_iouring_plan_retirement_inplace(c, 6, 3, actions, 8);
  ASSERT_EQ(3u, n);
  EXPECT_EQ(1, actions[0].kind);
  EXPECT_EQ(1u, actions[0].record);  // seq 10
  EXPECT_EQ(1, actions[1].kind);
  EXPECT_EQ(0u, actions[1].record);  // seq 20
  EXPECT_EQ(2, actions[2].kind);
  EXPECT_EQ(3u, actions[2].record);  // seq 5 failed; 7 is never retired
  // The cut is made at the failed frame's own offset. Seq 7 lies behind it at 900, so it is lost
  // with the cut although its write completed.
  EXPECT_EQ(600u, actions[2].truncate_offset);
  EXPECT_EQ(0u, c[2].retired);
  // The copying form plans the same and leaves the caller's candidates as they were.
  WalRetireCandidate e[] = {{2, 0, 0, 0, 1, 1, 0, 0}, {1, 0, 0, 0, 1, 1, 0, 0}};
  // The candidates are again out of order, so index 1, which holds seq 1, must come first.
  EXPECT_EQ(2u, wal_iouring_plan_retirement(e, 2, 1, actions, 8));
  EXPECT_EQ(1u, actions[0].record);
  EXPECT_EQ(0u, e[0].retired);
  // Capacity bounds the actions.
  WalRetireCandidate d[] = {{1, 0, 0, 0, 1, 1, 0, 0}, {2, 0, 0, 0, 1, 1, 0, 0}};
  // Both records are ready, but there is room for only one action, so the plan stops there and
  // does not write past the array.
  EXPECT_EQ(1u, wal_iouring_plan_retirement_inplace(d, 2, 1, actions, 1));
}

}  // namespace
