// History segments and disk space: a directory told to defer its append target creates and preallocates nothing
// until its first append, and an append target whose preallocation a full filesystem refuses gives back the blocks
// it got and names the error (on a small loop-mounted filesystem, skipped where the machine cannot mount one).
#include <errno.h>
#include <gtest/gtest.h>

#include "segment_test_support.h"
#include "support/test_small_fs.h"

namespace {

struct SegmentSpace : ::testing::Test {
  void SetUp() override { ledger_log_configure(LOG_LEVEL_FATAL, LOG_FORMAT_PLAIN); }
  void TearDown() override { ledger_log_configure(LOG_LEVEL_INFO, LOG_FORMAT_PLAIN); }
};

TEST_F(SegmentSpace, ADeferredAppendTargetIsOpenedByTheFirstAppend) {
  ScratchDir scratch;
  OpenDir d;
  ASSERT_EQ(d.init(scratch.seg()), 0);
  segment_dir_defer_append_target(d.get(), 1);
  ASSERT_EQ(d.scan(), 0);
  EXPECT_EQ(d->count, 0u);
  EXPECT_EQ(file_size(scratch.file(1)), -1) << "no segment file before an append needs one";
  TxnSegmentRecord r = make_record(1, 0);
  uint64_t id = 0;
  ASSERT_EQ(segment_write_txn_batch(d.get(), &r, 1, &id, nullptr), 0);
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(file_size(scratch.file(1)), off_t(SEGMENT_FILE_BYTES));
  TxnSegmentRecord back{};
  ASSERT_EQ(segment_read_record(d.get(), 1, 1, &back), 0);
  EXPECT_TRUE(same_record(back, r));
}

TEST_F(SegmentSpace, ARefusedPreallocationGivesItsBlocksBackAndNamesTheError) {
  test_support::SmallFilesystem fs(128ULL << 20);
  if (!fs.mounted) GTEST_SKIP() << "needs a small filesystem of its own: " << fs.why_not;
  const std::string dir = fs.path("segments");
  uint64_t before = fs.free_bytes();
  OpenDir d;
  ASSERT_EQ(d.init(dir), 0);
  EXPECT_EQ(d.scan(), -1) << "a 128 MiB filesystem cannot hold a 384 MiB segment";
  EXPECT_EQ(segment_dir_append_prealloc_errno(d.get()), ENOSPC);
  EXPECT_EQ(file_size(dir + "/00000001.seg"), off_t(SEGMENT_HEADER_BYTES)) << "back to a spare's size";
  EXPECT_GE(fs.free_bytes() + (1ULL << 20), before) << "the blocks the refused preallocation took are free again";
}

}  // namespace
