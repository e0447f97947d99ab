// A failed invariant stops the process with a message naming it; a holding one costs nothing visible.
#include <gtest/gtest.h>

#include "foundation/ledger_assert.h"

namespace {

TEST(LedgerAssertDeathTest, FailedInvariantStopsNamingIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int applied = 5, committed = 4;
  EXPECT_DEATH(LEDGER_ASSERT(applied <= committed), "invariant failed: applied <= committed");
  LEDGER_ASSERT(committed <= applied);
}

}  // namespace
