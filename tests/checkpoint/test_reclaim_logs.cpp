// What the reclaim pass and the export caps say and hold at their edges: nothing before the first checkpoint and
// no warning; a stalled emitter named as what zeroed the floor; a lease inert on a log of two lanes; ring pressure
// overriding a local lease only when its percentage allows, once per episode.
#include <gtest/gtest.h>

#include <string>

#include "engine/ledger_engine_metrics.h"
#include "reclaim_test_support.h"
#include "support/apply_test_support.h"
#include "support/node_api.h"

namespace {

using applytest::LogCapture;
using reclaimtest::Rig;

TEST(ReclaimLogs, BeforeTheFirstCheckpointNothingGoesAndNothingWarns) {
  Rig r;
  r.open();
  ASSERT_TRUE(r.write(12));
  LogCapture logs;
  engine_wal_reclaim_step(r.e());
  EXPECT_EQ(wal_reclaimed_through(r.wal.get(), 0), 0u);
  EXPECT_TRUE(logs.events().empty());
}

TEST(ReclaimLogs, AStalledEmitterIsNamedAsWhatZeroedTheFloor) {
  Rig r;
  r.open();
  ASSERT_TRUE(r.write(12));
  r.snapshot(9);
  reclaimtest::start_emitter_at(r.e(), 0);
  {
    LogCapture logs;
    engine_wal_reclaim_step(r.e());
    std::vector<LogCapture::Line> zero = logs.of("reclaim_timer_floor_zero");
    ASSERT_EQ(zero.size(), 1u);
    EXPECT_NE(zero[0].message.find("ZEROED BY: query-emit watermark"), std::string::npos) << zero[0].message;
    std::vector<LogCapture::Line> detail = logs.of("reclaim_zero_query_detail");
    ASSERT_EQ(detail.size(), 1u);
    EXPECT_NE(detail[0].message.find("emit_active=1 emit_map=set emit_cursor=0"), std::string::npos)
        << detail[0].message;
  }
  EXPECT_TRUE(r.holds_from(1));
  reclaimtest::stop_emitter(r.e());
}

TEST(ReclaimLogs, ALeaseOnTwoLanesHoldsNothingAndSaysSoEveryPass) {
  Rig r;
  LedgerEngine* e = r.e();
  e->config.wal_lane_count = 2;
  e->config.export_lease_ttl_ms = 600000;
  std::string path = r.dir.path + "/export_leases.dat";
  ASSERT_EQ(export_lease_init(&e->export_leases, path.c_str(), 600000, 0), 0);
  ASSERT_EQ(export_lease_renew(&e->export_leases, 0x77, 3, ledger_now_ms()), 0);
  LogCapture logs;
  for (int pass = 0; pass < 2; pass++) {
    uint64_t floors[16] = {50, 60};
    cap_reclaim_at_local_export_lease(e, floors);
    EXPECT_EQ(floors[0], 50u);
    EXPECT_EQ(floors[1], 60u);
  }
  EXPECT_EQ(logs.of("lease_multilane_inert").size(), 2u);
  export_lease_free(&e->export_leases);
}

// A ring of eight segments five deep, a lease at seq 1: at 0 % the lease holds whatever the ring holds; at 50 % the
// ring's pressure floor overrides it, logged once for the episode.
TEST(ReclaimLogs, RingPressureOverridesALeaseOnlyWhenItsPercentageAllows) {
  for (uint32_t percent : {0u, 50u}) {
    SCOPED_TRACE("wal_ring_export_release_pct=" + std::to_string(percent));
    Rig r(8);
    r.open();
    ASSERT_TRUE(r.write(14));
    LedgerEngine* e = r.e();
    e->config.export_lease_ttl_ms = 600000;
    e->config.wal_ring_export_release_pct = percent;
    std::string path = r.dir.path + "/export_leases.dat";
    ASSERT_EQ(export_lease_init(&e->export_leases, path.c_str(), 600000, 0), 0);
    ASSERT_EQ(export_lease_renew(&e->export_leases, 0x99, 1, ledger_now_ms()), 0);
    LogCapture logs;
    for (int pass = 0; pass < 3; pass++) {
      uint64_t floors[16] = {13};
      cap_reclaim_at_local_export_lease(e, floors);
      if (percent == 0) {
        EXPECT_EQ(floors[0], 1u);
      } else {
        EXPECT_GT(floors[0], 1u) << "the pressure floor wins";
        EXPECT_LE(floors[0], 13u) << "a cap never raises a floor";
      }
    }
    EXPECT_EQ(logs.of("export_hold_ring_release").size(), percent == 0 ? 0u : 1u);
    EXPECT_EQ(e->ckpt.export_lease_ring_releases.load(), percent == 0 ? 0u : 1u);
    auto metrics = std::make_unique<EngineMetrics>();
    engine_get_metrics(e, metrics.get());
    EXPECT_EQ(metrics->wal_export_hold_ring_releases_total, percent == 0 ? 0u : 1u);
    export_lease_free(&e->export_leases);
  }
}

}  // namespace
