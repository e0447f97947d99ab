// The maintenance threads' decisions without threads or a clock: the headroom estimator over 10 s windows, the
// wedge clock, the sweep pacing, the reaper's wait, the cold-repair back-off; and the floor sweep on a real engine
// (hot-ring aging, retiring identities from the partition index, skipping unchanged floors, floors beyond the log).
#include <math.h>

#include <vector>

#include "maint_test_support.h"
#include "support/node_api.h"
#include "transfer_test_support.h"

using namespace xfertest;

namespace {

constexpr uint64_t S = 1000000000ULL;
constexpr uint64_t MS = 1000000ULL;

struct HeadroomSample {
  uint64_t t_s;
  uint64_t resident;
  uint64_t batch_seq;
  uint64_t taken_in;
  uint64_t covered_seq;
  int want_warn;
};

struct HeadroomCase {
  const char* name;
  uint64_t hot_target;
  uint64_t hard_limit;
  std::vector<HeadroomSample> samples;
};

// Residents grow by `per_s` every second from `start`, sampled every 10 s for `windows` windows.
std::vector<HeadroomSample> steady_growth(uint64_t start, uint64_t per_s, int windows, const std::vector<int>& warns) {
  std::vector<HeadroomSample> out;
  for (int w = 0; w <= windows; w++) {
    int warn = 0;
    for (int at : warns) warn |= at == w ? 1 : 0;
    out.push_back({uint64_t(1 + 10 * w), start + per_s * 10 * uint64_t(w), uint64_t(w), 0, uint64_t(w), warn});
  }
  return out;
}

}  // namespace

TEST(EngineMaintHeadroom, WarnsFromTheSixthGrowthWindowAndAtMostOncePerMinute) {
  std::vector<HeadroomCase> cases = {
      // 2,000/s towards 1,000,000: the sixth window projects 439 s to the limit; the next warning comes 60 s later.
      {"fast growth", 1000, 1000000, steady_growth(2000, 2000, 13, {6, 12})},
      // The same growth never counts while the residents stay at or below the hot target.
      {"below the hot target", 10000000, 20000000, steady_growth(2000, 2000, 13, {})},
      // Growth that would take longer than 10 minutes is not a warning.
      {"slow growth", 1000, 100000000, steady_growth(2000, 2000, 13, {})},
      // Five windows, a flat one, five more: the run of windows restarts.
      {"interrupted growth", 1000, 1000000,
       {{1, 2000, 0, 0, 0, 0}, {11, 22000, 0, 0, 0, 0}, {21, 42000, 0, 0, 0, 0}, {31, 62000, 0, 0, 0, 0},
        {41, 82000, 0, 0, 0, 0}, {51, 102000, 0, 0, 0, 0}, {61, 102000, 0, 0, 0, 0}, {71, 122000, 0, 0, 0, 0},
        {81, 142000, 0, 0, 0, 0}, {91, 162000, 0, 0, 0, 0}, {101, 182000, 0, 0, 0, 0}, {111, 202000, 0, 0, 0, 0}}},
      // At the hard limit the estimator never warns: admission already sheds.
      {"at the limit", 10, 5000, steady_growth(5000, 2000, 8, {})},
      // Hard limit 0: the residents are always "at" it, so there is never a warning.
      {"no hard limit", 0, 0, steady_growth(2000, 2000, 8, {})},
      // 1,000 identities/s taken in while the durable cover lags 100 s of batches: 100,000 held > 50,000.
      {"lag-held over the limit", 1000, 50000,
       {{1, 10, 1000, 0, 0, 0}, {11, 10, 1100, 10000, 100, 1}, {21, 10, 1200, 20000, 200, 0},
        {61, 10, 1600, 60000, 600, 0}, {81, 10, 1800, 80000, 800, 1}}},
  };
  for (const HeadroomCase& c : cases) {
    SCOPED_TRACE(c.name);
    DedupHeadroomWindow state{};
    for (size_t i = 0; i < c.samples.size(); i++) {
      const HeadroomSample& s = c.samples[i];
      DedupHeadroomResult out{};
      DedupHeadroomAnswer a = engine_dedup_headroom_window(&state, s.t_s * S, s.resident, s.batch_seq, s.taken_in,
                                                           s.covered_seq, c.hot_target, c.hard_limit, &out);
      EXPECT_EQ(a.warn, s.want_warn) << "sample " << i;
      EXPECT_EQ(out.valid, i == 0 ? 0 : 1) << "sample " << i;
      if (s.resident >= c.hard_limit && i > 0) {
        EXPECT_TRUE(isinf(a.seconds_to_limit)) << "sample " << i;
      }
    }
  }
}

TEST(EngineMaintHeadroom, ReportsTheLagHeldResidentsAndTheProjection) {
  DedupHeadroomWindow state{};
  DedupHeadroomResult out{};
  DedupHeadroomAnswer a = engine_dedup_headroom_window(&state, 5 * S, 100, 10, 0, 0, 0, 1000000, &out);
  EXPECT_EQ(a.warn, 0);
  EXPECT_EQ(a.seconds_to_limit, 0.0);
  // A sample not newer than the stored one only replaces it.
  a = engine_dedup_headroom_window(&state, 5 * S, 100, 10, 0, 0, 0, 1000000, &out);
  EXPECT_EQ(out.valid, 0);
  a = engine_dedup_headroom_window(&state, 15 * S, 1100, 110, 5000, 60, 0, 1000000, &out);
  EXPECT_EQ(out.valid, 1);
  EXPECT_DOUBLE_EQ(out.growth, 100.0);
  EXPECT_DOUBLE_EQ(out.ingest, 500.0);
  EXPECT_EQ(out.lag_batches, 50u);
  EXPECT_DOUBLE_EQ(out.lag_seconds, 5.0);  // 50 batches at 10 batches/s
  EXPECT_EQ(out.lag_held, 2500u);
  EXPECT_EQ(out.windows, 1u);
  EXPECT_EQ(a.warn, 0);
  EXPECT_TRUE(isinf(a.seconds_to_limit)) << "not projected before the sixth window";
}

TEST(EngineMaintWedge, WarnsAfterThirtySecondsThenOncePerMinuteAndClearsOnce) {
  struct Step {
    uint64_t t_ns;
    int wedged;
    int want;
    uint64_t want_seconds;
  };
  const Step steps[] = {
      {1 * S, 1, DEDUP_WEDGE_NONE, 0},              // the clock starts
      {31 * S, 1, DEDUP_WEDGE_NONE, 0},             // exactly 30 s: not yet
      {31 * S + 1, 1, DEDUP_WEDGE_WARN, 30},        // just over 30 s
      {80 * S, 1, DEDUP_WEDGE_NONE, 0},             // within a minute of the warning
      {91 * S + 1, 1, DEDUP_WEDGE_WARN, 90},        // a minute later
      {92 * S, 0, DEDUP_WEDGE_CLEARED, 0},          // released: cleared, once
      {93 * S, 0, DEDUP_WEDGE_NONE, 0},
      {94 * S, 1, DEDUP_WEDGE_NONE, 0},             // a new wedge starts its own clock
      {124 * S + 1, 1, DEDUP_WEDGE_WARN, 30},
  };
  DedupWedgeState state{};
  for (const Step& s : steps) {
    uint64_t seconds = 99;
    EXPECT_EQ(engine_dedup_wedge_step(&state, s.t_ns, s.wedged, &seconds), s.want) << "at " << s.t_ns;
    EXPECT_EQ(seconds, s.want_seconds) << "at " << s.t_ns;
  }
}

TEST(EngineMaintPacing, SweepSlicesFollowTheEvictStepsCostAndTakeAWholePassOverTheTarget) {
  struct Case {
    uint64_t step_ns;
    uint32_t partitions;
    bool over_target;
    uint32_t want;
  };
  const Case cases[] = {
      {0, 4096, false, 1},       {25 * MS - 1, 4096, false, 1}, {25 * MS, 4096, false, 1},
      {100 * MS, 4096, false, 4}, {10 * S, 4096, false, 64},    {10 * S, 100, false, 2},
      {100 * MS, 4, false, 1},   {100 * MS, 0, false, 1},
      // Over the hot target a cheap step still sweeps every partition once.
      {0, 4096, true, 64},       {100 * MS, 4096, true, 64},    {0, 100, true, 2},
      {0, 4, true, 1},           {0, 0, true, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(engine_dedup_sweep_slices(c.step_ns, c.partitions, c.over_target), c.want)
        << c.step_ns << " ns, " << c.partitions << (c.over_target ? " over" : " under") << " the target";
  }
}

TEST(EngineMaintPacing, ReaperWaitBacksOffOnFailedExpireFramesAndNeverPassesTheSweep) {
  struct Case {
    uint64_t interval_ns;
    uint32_t failed;
    uint64_t took_ns;
    uint64_t now_ns;
    uint64_t next_sweep_ns;
    uint64_t want_ns;
  };
  const uint64_t far = 1000 * S;
  const Case cases[] = {
      {100 * MS, 3, 0, 0, far, 800 * MS},       // 100 ms x 2^3
      {100 * MS, 20, 0, 0, far, 30 * S},        // capped at 30 s
      {1 * MS, 16, 0, 0, far, 30 * S},          // 2^16 ms is past the cap
      {1 * MS, 40, 0, 0, far, 30 * S},          // the shift stops at 16
      {100 * MS, 1, 5 * S, 0, far, 200 * MS},   // a back-off ignores how long the pass took
      {100 * MS, 0, 30 * MS, 0, far, 70 * MS},  // the rest of the interval
      {100 * MS, 0, 100 * MS, 0, far, 0},       // exactly the interval: next pass at once
      {100 * MS, 0, 150 * MS, 0, far, 1 * MS},  // longer than the interval
      {100 * MS, 3, 0, 10 * S, 10 * S + 500 * MS, 500 * MS},  // never past the next sweep
      {100 * MS, 0, 0, 10 * S, 9 * S, 0},                     // a sweep is due: at once
  };
  for (const Case& c : cases) {
    EXPECT_EQ(engine_ttl_reaper_wait_ns(c.interval_ns, c.failed, c.took_ns, c.now_ns, c.next_sweep_ns), c.want_ns)
        << "interval " << c.interval_ns << " failed " << c.failed << " took " << c.took_ns;
  }
}

TEST(EngineMaintColdRepair, BackOffDoublesFromTwiceTheCooldownUpToAnHour) {
  struct Case {
    uint32_t cooldown_ms;
    uint32_t count;
    uint64_t want_ms;
  };
  const Case cases[] = {
      {0, 0, 2000},          {1000, 0, 2000},       {1000, 1, 4000},          {1000, 3, 16000},
      {30000, 0, 60000},     {30000, 6, 3600000},   {3000000, 0, 3600000},    {1, 40, 3600000},
  };
  for (const Case& c : cases)
    EXPECT_EQ(engine_cold_repair_backoff_ms(c.cooldown_ms, c.count), c.want_ms) << c.cooldown_ms << "/" << c.count;
}

TEST(EngineMaintColdRepair, FourRepairsSpacedByTheBackOffThenTheFifthReportIsExhausted) {
  const uint32_t cooldown_ms = 1000;
  uint32_t count = 0;
  uint64_t next = 0;
  uint64_t now = 100 * S;
  std::vector<uint64_t> backoffs;
  for (int report = 1; report <= 5; report++) {
    // A report that comes before the back-off has passed waits.
    if (next != 0) {
      ColdRepairDecision early = engine_cold_repair_decide(count, next, next - 1, 1, cooldown_ms);
      if (count < 4) {
        EXPECT_EQ(early.action, COLD_REPAIR_WAIT) << "report " << report;
      }
      now = next;
    }
    ColdRepairDecision d = engine_cold_repair_decide(count, next, now, 1, cooldown_ms);
    if (report == 5) {
      EXPECT_EQ(d.action, COLD_REPAIR_EXHAUSTED);
      break;
    }
    ASSERT_EQ(d.action, COLD_REPAIR_RUN) << "report " << report;
    EXPECT_EQ(d.count_after, count + 1);
    EXPECT_EQ(d.next_ns, now + d.backoff_ms * MS);
    backoffs.push_back(d.backoff_ms);
    count = d.count_after;
    next = d.next_ns;
  }
  EXPECT_EQ(backoffs, (std::vector<uint64_t>{2000, 4000, 8000, 16000}));
  // When the time comes and no damaged run is left, the mark simply clears.
  EXPECT_EQ(engine_cold_repair_decide(1, 0, now, 0, cooldown_ms).action, COLD_REPAIR_CLEAN);
}

TEST(EngineMaintFloor, DropCeilingIsTheLowerOfTheBoundAndTheSnapshotBoundary) {
  EXPECT_EQ(engine_floor_drop_ceiling(100, 40), 40u);
  EXPECT_EQ(engine_floor_drop_ceiling(40, 100), 40u);
  EXPECT_EQ(engine_floor_drop_ceiling(100, 0), 0u) << "no snapshot: nothing may be dropped";
}

// ---------------------------------------------------------------------------------------------------------
// Floor sweep on a real engine.

namespace {

HotRingSlot* put_slot(LedgerEngine* e, uint32_t index, uint8_t state, uint8_t phase, uint64_t seq,
                      uint64_t deadline = 0) {
  HotRingSlot* slot = &e->write.hot_ring.slots[index];
  memset(slot->id, 0, 32);
  slot->id[0] = uint8_t(index);
  slot->state = state;
  slot->phase = phase;
  slot->seq = seq;
  slot->deadline = deadline;
  return slot;
}

HotRingSlot* slot_of(LedgerEngine* e, const uint8_t* id) {
  HotRing& ring = e->write.hot_ring;
  return &ring.slots[get_u64le(id) & (ring.slot_count - 1)];
}

bool resident(LedgerEngine* e, const uint8_t* id) {
  PartitionIndex* index = &e->partition_index;
  uint32_t p = partition_id_from_digest(id, index->partition_count);
  partition_lock(&index->slabs[p]);
  bool found = partition_probe(index, id, p) != nullptr;
  partition_unlock(&index->slabs[p]);
  return found;
}

}  // namespace

TEST(EngineMaintFloor, HotRingSlotsBelowTheFloorInAFinalPhaseExpire) {
  TransferEngine f;
  LedgerEngine* e = f.e();
  ASSERT_NE(e->segments, nullptr);
  ASSERT_GT(e->write.hot_ring.slot_count, 16u);
  struct Case {
    uint8_t state;
    uint8_t phase;
    uint64_t seq;
    uint8_t want_state;
  };
  const Case cases[] = {
      {HOT_RING_LIVE, PHASE_POSTED, 5, HOT_RING_EXPIRED},   {HOT_RING_LIVE, PHASE_VOIDED, 10, HOT_RING_EXPIRED},
      {HOT_RING_LIVE, PHASE_EXPIRED, 1, HOT_RING_EXPIRED},  {HOT_RING_LIVE, PHASE_POSTED, 11, HOT_RING_LIVE},
      {HOT_RING_LIVE, PHASE_POSTED, 0, HOT_RING_LIVE},      {HOT_RING_LIVE, PHASE_PENDING, 3, HOT_RING_LIVE},
      {HOT_RING_LIVE, PHASE_RESERVING, 3, HOT_RING_LIVE},   {HOT_RING_LIVE, PHASE_COMMITTING, 3, HOT_RING_LIVE},
      {HOT_RING_EMPTY, PHASE_POSTED, 3, HOT_RING_EMPTY},
  };
  for (uint32_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
    put_slot(e, i, cases[i].state, cases[i].phase, cases[i].seq);
  ASSERT_EQ(segment_dir_advance_history_floor(e->segments, 10, 0, 0, 0, 0), 1);
  EXPECT_EQ(engine_idem_floor_sweep(e), 0) << "nothing resident to retire";
  for (uint32_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
    EXPECT_EQ(e->write.hot_ring.slots[i].state, cases[i].want_state) << "slot " << i;
  EXPECT_EQ(e->maint.floor_hot_expired.load(), 3u);
  EXPECT_EQ(engine_idem_floor_sweep(nullptr), 0);
}

TEST(EngineMaintFloor, RetiresResidentsAtOrBelowTheFloorAndSkipsTheScanUntilTheFloorOrAnInstallMoves) {
  TransferEngine f;
  f.account(1);
  f.account(2);
  LedgerEngine* e = f.e();
  std::vector<TransferResult> posted;
  for (int i = 0; i < 5; i++) {
    Posted p = post(e, req("t" + std::to_string(i), 1, 2, 1));
    ASSERT_EQ(p.status, uint32_t(OK));
    posted.push_back(p.result);
  }
  uint64_t floor = uint64_t(posted[2].seq);
  ASSERT_EQ(segment_dir_advance_history_floor(e->segments, floor, floor, 0, 0, 0), 1);
  EXPECT_EQ(engine_idem_floor_sweep(e), 3);
  EXPECT_EQ(e->maint.floor_retired.load(), 3u);
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(resident(e, posted[i].identity), i >= 3) << i;
    EXPECT_EQ(slot_of(e, posted[i].identity)->state, i < 3 ? HOT_RING_EXPIRED : HOT_RING_LIVE) << i;
  }
  // An identity that shows up below an unchanged floor is left to the next change: the scan is skipped.
  uint8_t late[32] = {0x42, 0x17, 7};
  uint32_t p = partition_id_from_digest(late, e->partition_index.partition_count);
  partition_lock(&e->partition_index.slabs[p]);
  ASSERT_EQ(partition_insert(&e->partition_index, late, p, 0, PHASE_POSTED, 0, 0, 0, 1, 0), 0);
  partition_unlock(&e->partition_index.slabs[p]);
  EXPECT_EQ(engine_idem_floor_sweep(e), 0);
  EXPECT_TRUE(resident(e, late));
  // A snapshot install (its generation moved) brings the scan back.
  e->write.install_generation.fetch_add(2);
  EXPECT_EQ(engine_idem_floor_sweep(e), 1);
  EXPECT_FALSE(resident(e, late));
  EXPECT_EQ(engine_idem_floor_sweep(e), 0);
  // So does a higher floor.
  ASSERT_EQ(segment_dir_advance_history_floor(e->segments, uint64_t(posted[4].seq), uint64_t(posted[4].seq), 0, 0, 0),
            1);
  EXPECT_EQ(engine_idem_floor_sweep(e), 2);
  EXPECT_EQ(engine_partition_live_total(e), 0u);
  EXPECT_EQ(e->maint.floor_drop_ceiling.load(), 0u) << "no snapshot boundary yet: the cold tier keeps its runs";
  // The retired identities are new again.
  EXPECT_EQ(post(e, req("t0", 1, 2, 1)).status, uint32_t(OK));
  EXPECT_EQ(f.net(2), 6);
}

TEST(EngineMaintFloor, AFloorRecordedBeyondTheLogsEndOnlyAgesTheHotRingUnlessReplaying) {
  TransferEngine f;
  f.account(1);
  f.account(2);
  LedgerEngine* e = f.e();
  Posted a = post(e, req("a", 1, 2, 1));
  Posted b = post(e, req("b", 1, 2, 1));
  ASSERT_EQ(a.status, uint32_t(OK));
  ASSERT_EQ(b.status, uint32_t(OK));
  uint64_t end = wal_lane_assigned_seq(e->wal, 0);
  ASSERT_EQ(segment_dir_advance_history_floor(e->segments, uint64_t(b.result.seq), end + 5, 0, 0, 0), 1);
  EXPECT_EQ(engine_idem_floor_sweep(e), 0);
  EXPECT_EQ(engine_partition_live_total(e), 2u) << "no identity retired by a floor the log has not reached";
  EXPECT_EQ(slot_of(e, a.result.identity)->state, HOT_RING_EXPIRED);
  EXPECT_EQ(slot_of(e, b.result.identity)->state, HOT_RING_EXPIRED);
  // While boot recovery replays, the recorded floor is in force.
  e->replay_active.store(1);
  EXPECT_EQ(engine_idem_floor_sweep(e), 2);
  e->replay_active.store(0);
  EXPECT_EQ(engine_partition_live_total(e), 0u);
}

// The write path reads the floor as the sweep does: a floor recorded beyond the log's end retires nothing, so a
// retry of a transfer at or below it is answered as a duplicate, never posted again.
TEST(EngineMaintFloor, ARetryBelowAFloorRecordedBeyondTheLogsEndAnswersItsFirstOutcome) {
  TransferEngine f;
  f.account(1);
  f.account(2);
  LedgerEngine* e = f.e();
  Posted a = post(e, req("a", 1, 2, 5));
  Posted b = post(e, req("b", 1, 2, 7));
  ASSERT_EQ(a.status, uint32_t(OK));
  ASSERT_EQ(b.status, uint32_t(OK));
  uint64_t through = uint64_t(b.result.seq);
  uint64_t end = wal_lane_assigned_seq(e->wal, 0);
  ASSERT_EQ(segment_dir_advance_history_floor(e->segments, through, end + 5, 0, 0, 0), 1);
  EXPECT_EQ(engine_idem_retire_floor(e), 0u);
  EXPECT_EQ(engine_idem_key_retired_pos(e, PHASE_POSTED, through), 0);
  uint64_t seq = 0;
  EXPECT_EQ(engine_idem_key_retained(e, &seq, a.result.identity), 1);
  for (const char* id : {"a", "b"}) {
    Posted again = post(e, req(id, 1, 2, id[0] == 'a' ? 5 : 7));
    EXPECT_EQ(again.status, uint32_t(OK_DUPLICATE)) << id;
  }
  EXPECT_EQ(f.net(2), 12) << "each transfer posted once";
  // Once the log reaches the recorded position the floor is in force for the write path too.
  while (wal_lane_assigned_seq(e->wal, 0) < end + 5)
    ASSERT_EQ(post(e, req("pad" + std::to_string(wal_lane_assigned_seq(e->wal, 0)), 1, 2, 1)).status, uint32_t(OK));
  EXPECT_EQ(engine_idem_retire_floor(e), through);
  EXPECT_EQ(engine_idem_key_retired_pos(e, PHASE_POSTED, through), 1);
}

TEST(EngineMaintFloor, HotRingDeadlinesBelowTheClockExpire) {
  TransferEngine f;
  LedgerEngine* e = f.e();
  uint64_t now = engine_hlc_now(e);
  put_slot(e, 1, HOT_RING_LIVE, PHASE_PENDING, 0, now - 1);
  put_slot(e, 2, HOT_RING_LIVE, PHASE_PENDING, 0, now + (uint64_t(3600000) << 16));
  put_slot(e, 3, HOT_RING_LIVE, PHASE_POSTED, 4, 0);
  EXPECT_EQ(engine_hot_ring_expire_deadlines(e, now), 1u);
  EXPECT_EQ(e->write.hot_ring.slots[1].state, HOT_RING_EXPIRED);
  EXPECT_EQ(e->write.hot_ring.slots[2].state, HOT_RING_LIVE);
  EXPECT_EQ(e->write.hot_ring.slots[3].state, HOT_RING_LIVE);
}
