// The loaded log position: 0 on an engine that opened empty, unmoved by writes while it runs, and at the next open
// the last seq the log's replay delivered, with that frame's term.
#include <gtest/gtest.h>

#include "engine/transfer_test_support.h"

namespace {

using namespace xfertest;

TEST(EngineLoadedLogPosition, RecordedByTheOpenFromTheReplayedLog) {
  TempDir dir;
  uint64_t tail = 0;
  {
    TransferEngine te(EngineOptions(), dir.path);
    EXPECT_EQ(engine_loaded_log_position(te.e()), 0u);
    te.account(1);
    te.account(2);
    for (int i = 0; i < 5; i++)
      ASSERT_EQ(post(te.e(), req("lp-" + std::to_string(i), 1, 2, 10 + i)).status, OK);
    tail = wal_lane_last_written_seq(te.w(), 0);
    ASSERT_GE(tail, 5u);
    EXPECT_EQ(engine_loaded_log_position(te.e()), 0u) << "writes of this run do not move it";
  }
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    TransferEngine again(EngineOptions(), dir.path);
    EXPECT_EQ(engine_loaded_log_position(again.e()), tail);
    uint64_t term = 99;
    ASSERT_EQ(wal_fetch_term(again.w(), 0, tail, &term), 0);
    EXPECT_EQ(engine_loaded_log_term(again.e()), term);
    ASSERT_EQ(post(again.e(), req("lp-more-" + std::to_string(round), 2, 1, 1)).status, OK);
    tail = wal_lane_last_written_seq(again.w(), 0);
  }
  EXPECT_EQ(engine_loaded_log_position(nullptr), 0u);
}

}  // namespace
