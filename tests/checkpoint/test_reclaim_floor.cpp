// The reclaim timer's floor: a table of what each reader of the log holds (snapshot, peers, an unapplied frame, the
// emitter's cursor, the coverage indexer, an export lease, the emit certificate's mark, the fallback generation),
// each checked to keep every frame above its hold and to free the segments wholly below it; and a write load
// longer than the ring, which never fills while snapshots advance and reclaim passes run.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "apply/ledger_emit_cert.h"
#include "reclaim_test_support.h"

namespace {

using reclaimtest::Rig;

constexpr uint64_t FRAMES = 30;
constexpr uint64_t SNAPSHOT = 20;

struct HoldCase {
  const char* name;
  uint64_t snapshot;  // 0: no checkpoint completed yet
  uint64_t expect;    // the floor: every frame above it kept, every segment wholly at or below it freed
  std::function<void(Rig&)> hold;
  std::function<void(Rig&)> release;
};

const HoldCase CASES[] = {
    {"no snapshot yet", 0, 0, nullptr, nullptr},
    {"standalone: the snapshot", SNAPSHOT, SNAPSHOT, nullptr, nullptr},
    {"standalone: a cluster floor above the snapshot does not lift it", SNAPSHOT, SNAPSHOT,
     [](Rig& r) { r.alone_applied(28); }, nullptr},
    {"clustered: a follower behind the snapshot", SNAPSHOT, 11, [](Rig& r) { r.lead({11}); }, nullptr},
    {"clustered: the slowest of two followers behind the snapshot", SNAPSHOT, 11,
     [](Rig& r) {
       r.lead({27, 11});
     },
     nullptr},
    {"clustered: followers past the snapshot", SNAPSHOT, SNAPSHOT,
     [](Rig& r) {
       r.lead({27, 28});
     },
     nullptr},
    {"clustered: no peer position known", SNAPSHOT, 0, [](Rig& r) { r.lead({0}); }, nullptr},
    {"an unapplied frame still in the log", SNAPSHOT, 7, [](Rig& r) { r.e()->applied.gap_open_seq.store(8); },
     [](Rig& r) { r.e()->applied.gap_open_seq.store(0); }},
    {"the emitter's cursor", SNAPSHOT, 14, [](Rig& r) { reclaimtest::start_emitter_at(r.e(), 14); },
     [](Rig& r) { reclaimtest::stop_emitter(r.e()); }},
    {"the coverage indexer's proof", SNAPSHOT, 13,
     [](Rig& r) {
       r.e()->dedup_index.counters.durable_seq.store(13);
       r.e()->dedup_index.active.store(1);
     },
     [](Rig& r) { r.e()->dedup_index.active.store(0); }},
    {"an export lease", SNAPSHOT, 9,
     [](Rig& r) {
       LedgerEngine* e = r.e();
       e->config.export_lease_ttl_ms = 600000;
       e->config.wal_ring_export_release_pct = 0;
       std::string path = r.dir.path + "/export_leases.dat";
       ASSERT_EQ(export_lease_init(&e->export_leases, path.c_str(), 600000, 0), 0);
       ASSERT_EQ(export_lease_renew(&e->export_leases, 0x51, 9, ledger_now_ms()), 0);
     },
     [](Rig& r) { export_lease_free(&r.e()->export_leases); }},
    {"the emit certificate's segment mark", SNAPSHOT, 16,
     [](Rig& r) {
       r.e()->emit_cert->segment_high_water.store(16);
       r.e()->emit_cert->issued.store(1);
     },
     nullptr},
    {"the fallback generation", SNAPSHOT, 12, [](Rig& r) { engine_fallback_generation_set(r.e(), 12, nullptr); },
     nullptr},
};

TEST(ReclaimFloor, EachReaderHoldsItsFramesAndSegmentsBelowEveryCapGo) {
  waltest::quiet_logs();
  for (const HoldCase& c : CASES) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.open();
    ASSERT_TRUE(r.write(FRAMES));
    if (c.snapshot != 0) r.snapshot(c.snapshot);
    if (c.hold) c.hold(r);
    engine_wal_reclaim_step(r.e());
    uint64_t freed = wal_reclaimed_through(r.wal.get(), 0);
    EXPECT_LE(freed, c.expect) << "nothing above the hold is freed";
    EXPECT_TRUE(r.holds_from(c.expect + 1));
    if (c.expect >= 6) {
      // Segments hold three frames each: one wholly at or below the floor is gone.
      EXPECT_GT(freed + 3, c.expect) << "freed through " << freed;
      EXPECT_EQ(wal_oldest_retained_seq(r.wal.get(), 0), freed + 1);
      EXPECT_EQ(r.e()->reclaim->timer_floor.load(), c.expect);
    } else {
      EXPECT_EQ(freed, 0u);
      EXPECT_TRUE(r.holds_from(1));
    }
    if (c.release) c.release(r);
  }
}

// Several holds at once: the lowest wins, and lifting it lets the next pass free up to the next one.
TEST(ReclaimFloor, TheLowestHoldWinsAndLiftingItFreesUpToTheNext) {
  waltest::quiet_logs();
  Rig r;
  r.open();
  ASSERT_TRUE(r.write(FRAMES));
  r.snapshot(SNAPSHOT);
  engine_fallback_generation_set(r.e(), 17, nullptr);
  r.e()->applied.gap_open_seq.store(7);
  engine_wal_reclaim_step(r.e());
  EXPECT_LE(wal_reclaimed_through(r.wal.get(), 0), 6u);
  EXPECT_TRUE(r.holds_from(7));
  r.e()->applied.gap_open_seq.store(0);
  engine_wal_reclaim_step(r.e());
  uint64_t freed = wal_reclaimed_through(r.wal.get(), 0);
  EXPECT_LE(freed, 17u);
  EXPECT_GT(freed + 3, 17u);
  EXPECT_TRUE(r.holds_from(18));
  EXPECT_EQ(r.e()->reclaim->timer_reclaims.load(), 2u);
}

// An unapplied frame the log no longer holds cannot be repaired from it: it does not hold reclaim.
TEST(ReclaimFloor, AnAppliedHoleAlreadyReclaimedHoldsNothing) {
  waltest::quiet_logs();
  Rig r;
  r.open();
  ASSERT_TRUE(r.write(FRAMES));
  r.snapshot(12);
  engine_wal_reclaim_step(r.e());
  uint64_t gone = wal_reclaimed_through(r.wal.get(), 0);
  ASSERT_GE(gone, 3u);
  r.e()->applied.gap_open_seq.store(2);
  r.snapshot(SNAPSHOT);
  engine_wal_reclaim_step(r.e());
  EXPECT_GT(wal_reclaimed_through(r.wal.get(), 0) + 3, SNAPSHOT);
  EXPECT_EQ(r.e()->reclaim->applied_hole_misses.load(), 1u);
  EXPECT_TRUE(r.holds_from(SNAPSHOT + 1));
}

// The fallback clamp per lane: a multi-lane log whose fallback generation names no lane positions holds lane 0.
TEST(ReclaimFloor, FallbackClampTakesLaneSeqsAndHoldsALaneWithoutOne) {
  Rig r;
  uint64_t floors[16];
  for (uint64_t& f : floors)
    f = 100;
  uint64_t lanes[16] = {0, 40};
  r.e()->config.wal_lane_count = 2;
  engine_clamp_reclaim_to_fallback_generation(r.e(), floors, 50, lanes);
  EXPECT_EQ(floors[0], 0u);
  EXPECT_EQ(floors[1], 40u);
  EXPECT_EQ(floors[2], 0u);
  r.e()->config.wal_lane_count = 1;
  for (uint64_t& f : floors)
    f = 100;
  engine_clamp_reclaim_to_fallback_generation(r.e(), floors, 50, nullptr);
  EXPECT_EQ(floors[0], 50u);
  for (uint64_t& f : floors)
    f = 100;
  engine_clamp_reclaim_to_fallback_generation(r.e(), floors, 0, nullptr);
  EXPECT_EQ(floors[0], 100u) << "no fallback generation, no clamp";
}

// A write load many times the ring: with snapshots advancing and a reclaim pass between writes the ring never
// fills; the same load without the passes does fill it, so the passes are what keeps it open.
TEST(ReclaimFloor, ALoadLongerThanTheRingNeverFillsItWhileReclaimRuns) {
  waltest::quiet_logs();
  constexpr uint64_t LOAD = 240;  // eighty segments through a ring of eight
  for (bool reclaim : {true, false}) {
    SCOPED_TRACE(reclaim ? "with reclaim passes" : "without them");
    Rig r(8);
    r.open();
    uint32_t status = 0;
    bool filled = false;
    for (uint64_t i = 0; i < LOAD && !filled; i++) {
      filled = !r.write(1, &status);
      if (reclaim && r.written % 4 == 0) {
        r.snapshot(r.written - 2);
        engine_wal_reclaim_step(r.e());
        EXPECT_TRUE(r.holds_from(r.written - 1)) << "nothing above the snapshot is freed";
      }
    }
    if (reclaim) {
      EXPECT_FALSE(filled) << "status " << status << " at seq " << r.written;
      EXPECT_EQ(r.written, LOAD);
      EXPECT_GT(r.e()->reclaim->timer_reclaims.load(), 20u);
    } else {
      EXPECT_TRUE(filled);
      EXPECT_EQ(status, uint32_t(ERR_CAPACITY));
    }
  }
}

}  // namespace
