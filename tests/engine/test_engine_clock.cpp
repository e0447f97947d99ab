// The engine's clock entries (engine_hlc_*): they move the LedgerClock the engine embeds, observe peers with the
// peer count and skew threshold of the engine's configuration, and do nothing for a null engine. The clock's own
// rules are tested in tests/foundation/test_ledger_hlc.cpp; the wall clock is the ledger_hlc test seam here too.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "engine/ledger_engine.h"
#include "foundation/ledger_hlc.h"
#include "foundation/ledger_log.h"
#include "foundation/log_test_support.h"

namespace {

constexpr uint64_t T0_MS = 1700000000123ULL;

std::atomic<uint64_t> g_wall_ms{T0_MS};
uint64_t fake_wall_ms(void) { return g_wall_ms.load(); }
// The log capture below is a lambda without captures, so the count has to live in a global.
std::atomic<int> g_warn_count{0};

// The wall clock and the log capture are process-wide hooks, so SetUp installs them before the
// engine is made and TearDown removes them again for the next test.
class EngineClock : public ::testing::Test {
 protected:
  void SetUp() override {
    restore_log_defaults();
    // With a throttle window of zero no warning is held back, and g_warn_count sees each one.
    ledger_log_throttle_set_window_ns(0);
    g_warn_count = 0;
    g_wall_ms = T0_MS;
    ledger_hlc_test_set_wall_ms(fake_wall_ms);
    ledger_log_set_capture([](int, const char*, const char*, const char*) { g_warn_count.fetch_add(1); });
    engine_ = std::make_unique<LedgerEngine>();
    ledger_config_defaults(&engine_->config);
  }
  void TearDown() override {
    ledger_hlc_test_set_wall_ms(nullptr);
    restore_log_defaults();
  }
  std::unique_ptr<LedgerEngine> engine_;
};

TEST_F(EngineClock, SeedAndIssueMoveTheEmbeddedClock) {
  engine_->clock.hlc_last = 77;
  engine_hlc_seed(engine_.get());
  // The wall time in milliseconds sits above a 16-bit counter. Seeding lifts the clock from 77 to
  // T0_MS with counter 0; issuing within the same millisecond then adds 1 to the counter.
  EXPECT_EQ(engine_->clock.hlc_last.load(), T0_MS << 16);
  EXPECT_EQ(engine_hlc_now(engine_.get()), (T0_MS << 16) + 1);
  EXPECT_EQ(engine_->clock.hlc_last.load(), (T0_MS << 16) + 1);
}

TEST_F(EngineClock, ANullEngineSeedsNothingIssuesZeroAndObservesNothing) {
  engine_hlc_seed(nullptr);
  EXPECT_EQ(engine_hlc_now(nullptr), 0u);
  engine_hlc_observe_peer(nullptr, 1, ledger_hlc_encode(T0_MS + 9000, 0));
  engine_hlc_observe_peer_ex(nullptr, 1, ledger_hlc_encode(T0_MS + 9000, 0), 1);
  EXPECT_EQ(g_warn_count.load(), 0);
}

TEST_F(EngineClock, ObservationReadsThePeerCountAndThresholdOfTheConfiguration) {
  engine_->config.peer_count = 0;  // a single node: never counts
  engine_hlc_observe_peer(engine_.get(), 2, ledger_hlc_encode(T0_MS + 60000, 0));
  EXPECT_EQ(engine_->clock.hlc_max_skew_ms.load(), 0u);
  EXPECT_EQ(engine_->clock.hlc_skew_count.load(), 0u);

  engine_->config.peer_count = 2;
  engine_->config.hlc_skew_warn_threshold_ms = 7000;
  // 6000 ms is under the threshold of 7000: the largest skew is recorded, but nothing is counted
  // or warned of.
  engine_hlc_observe_peer(engine_.get(), 2, ledger_hlc_encode(T0_MS + 6000, 0));
  EXPECT_EQ(engine_->clock.hlc_max_skew_ms.load(), 6000u);
  EXPECT_EQ(engine_->clock.hlc_skew_count.load(), 0u) << "below the configured threshold";
  EXPECT_EQ(g_warn_count.load(), 0);

  // The last argument limits the measurement to peers ahead. A peer 8000 ms behind would exceed
  // both the recorded 6000 and the threshold, so an unchanged maximum shows that it was ignored.
  engine_hlc_observe_peer_ex(engine_.get(), 2, ledger_hlc_encode(T0_MS - 8000, 0), 1);
  EXPECT_EQ(engine_->clock.hlc_max_skew_ms.load(), 6000u) << "ahead-only: a peer behind is not measured";
  engine_hlc_observe_peer_ex(engine_.get(), 2, ledger_hlc_encode(T0_MS + 8000, 0), 1);
  EXPECT_EQ(engine_->clock.hlc_max_skew_ms.load(), 8000u);
  EXPECT_EQ(engine_->clock.hlc_skew_count.load(), 1u);
  EXPECT_EQ(engine_->clock.hlc_last_warn_ms.load(), T0_MS);
  EXPECT_EQ(g_warn_count.load(), 1);
}

}  // namespace
