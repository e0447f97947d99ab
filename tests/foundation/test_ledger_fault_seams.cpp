// Fault seams of the metadata, recovery and writeback paths: none of them fails, even after an arm call.
#include <gtest/gtest.h>

#include "foundation/ledger_fault_seams.h"

namespace {

TEST(FaultSeams, AnswerNoFault) {
  EXPECT_EQ(metadata_fault_should_fail_write(), 0);
  EXPECT_EQ(metadata_fault_should_fail_fsync(), 0);
  EXPECT_EQ(metadata_fault_should_fail_rename(), 0);
  EXPECT_EQ(recovery_fault_should_fail_read(), 0);
  ledger_writeback_fault_arm(1);
  EXPECT_EQ(ledger_writeback_fault_should_fail(), 0);
  EXPECT_EQ(ledger_writeback_fault_calls(), 0u);
  EXPECT_EQ(ledger_writeback_fault_injected(), 0u);
}

}  // namespace
