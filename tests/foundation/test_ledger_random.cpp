#include "foundation/ledger_random.h"

#include <gtest/gtest.h>
#include <string.h>

#include <set>
#include <string>
#include <thread>

namespace {

// Draws that cross the pool's refills, or exceed a whole pool, never hand the same bytes out twice.
TEST(LedgerRandom, DrawsAcrossRefillsAndLargerThanThePoolNeverRepeat) {
  struct Case {
    const char* what;
    size_t draw;
  } cases[] = {{"span ids", 8}, {"odd size", 24 + 3}, {"two and a half pools", LEDGER_RANDOM_POOL_BYTES * 5 / 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::set<std::string> seen;
    const std::string zero(c.draw, '\0');
    size_t draws = 3 * LEDGER_RANDOM_POOL_BYTES / c.draw + 2;
    for (size_t i = 0; i < draws; i++) {
      std::string bytes(c.draw, '\0');
      ASSERT_EQ(ledger_random_fill(bytes.data(), bytes.size()), 0);
      EXPECT_NE(bytes, zero);
      EXPECT_TRUE(seen.insert(bytes).second) << "draw " << i << " repeated an earlier one";
    }
  }
  EXPECT_EQ(ledger_random_fill(nullptr, 0), 0);
}

// Each thread draws from its own pool: two threads' first draws differ.
TEST(LedgerRandom, ThreadsDrawDifferentBytes) {
  std::string a(16, '\0'), b(16, '\0');
  std::thread ta([&] { EXPECT_EQ(ledger_random_fill(a.data(), a.size()), 0); });
  std::thread tb([&] { EXPECT_EQ(ledger_random_fill(b.data(), b.size()), 0); });
  ta.join();
  tb.join();
  EXPECT_NE(a, b);
}

}  // namespace
