// The install-hidden filter the engine hands to the history segments as their scan callback: with no
// install-hidden table loaded, a window scan through it keeps every record.
#include <gtest/gtest.h>

#include <vector>

#include "checkpoint/ledger_install_hidden.h"
#include "store/segment_test_support.h"

namespace {

TEST(InstallHidden, WithoutATableWindowScansKeepEveryRecord) {
  segment_set_append_pwrite(1);
  ScratchDir scratch;
  OpenDir d;
  ASSERT_EQ(d.init(scratch.seg()), 0);
  ASSERT_EQ(d.scan(), 0);
  std::vector<TxnSegmentRecord> recs = records_from(1, 6);
  ASSERT_EQ(segment_write_txn_batch(d.get(), recs.data(), 6, nullptr, nullptr), 0);
  TxnSegmentRecord page[8];
  uint32_t got = 0;
  segment_dir_set_scan_callback(d.get(), engine_install_hidden_scan_cb, nullptr);
  ASSERT_EQ(segment_scan_all(d.get(), 0, 0, 0, 8, page, &got), 0);
  EXPECT_EQ(got, 6u) << "no install-hidden table: everything is kept";
  for (uint32_t i = 0; i < 6; i++) EXPECT_EQ(txn_record_batch_seq(&page[i]), uint64_t(i + 1));
}

}  // namespace
