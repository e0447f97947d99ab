// The adaptive write ceiling on given clock values: the update rule (cuts, grows, staleness, the 5 s gap), the
// checkpoint cost estimate, the quorum ceiling across voters, and the token bucket's burst, pace and refunds, also
// under threads admitting and refunding at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "planning/ledger_resource_ceiling.h"

namespace {

constexpr uint64_t SEC = 1000000000ULL;

// Every signal comfortable: a grow is allowed.
CeilingSignals healthy() { return CeilingSignals{0.1, 10.0, 0.1, 10.0, 0, 0}; }

TEST(ResourceCeiling, WithoutARatingNothingMovesAndTheBucketAdmitsEverything) {
  ResourceCeiling rc;
  rc_init(&rc, -5);
  EXPECT_EQ(rc.rated_ops, 0);
  EXPECT_EQ(rc_rate(&rc), 0);
  CeilingSignals bad{-1, -1, -1, -1, 0, 0};
  for (uint64_t t = 0; t < 100; t++)
    EXPECT_EQ(rc_update(&rc, t * 6 * SEC, &bad), RC_UNCHANGED);
  EXPECT_EQ(rc.cuts, 0u);
  std::atomic<uint64_t> tat{77};
  for (int i = 0; i < 5000; i++)
    ASSERT_EQ(rc_bucket_admit(&tat, 0, 1024, 0), 1);
  EXPECT_EQ(rc_bucket_admit_room(&tat, 0, 1024, 0, -1), 1);
  rc_bucket_refund(&tat, 1024, 0);
  EXPECT_EQ(tat.load(), 77u) << "a rate of 0 never touches the word";
}

TEST(ResourceCeiling, UpdateCutsGrowsAndHoldsByTheRules) {
  const double R = 1000;
  ResourceCeiling rc;
  rc_init(&rc, R);
  EXPECT_EQ(rc_rate(&rc), R);

  // Repeated cuts from R: 0.8R, 0.64R, ... never below 0.1R; one update per 5 s at most.
  CeilingSignals ring{0.1, 2.0, 0.1, 10.0, 0, 0};
  double want = R;
  uint64_t now = 10 * SEC;
  for (int i = 0; i < 15; i++, now += 5 * SEC) {
    want = std::max(0.1 * R, 0.8 * want);
    ASSERT_EQ(rc_update(&rc, now, &ring), RC_CUT) << i;
    EXPECT_DOUBLE_EQ(rc_rate(&rc), want) << i;
    EXPECT_EQ(rc_update(&rc, now + 5 * SEC - 1, &ring), RC_UNCHANGED) << "within 5 s of the last update";
  }
  EXPECT_DOUBLE_EQ(rc_rate(&rc), 0.1 * R);
  EXPECT_EQ(rc.cuts, 15u);
  EXPECT_EQ(rc.last_flags, RC_PRESSURE_WAL_RING);

  // Grows by 5 % of R; from 0.97R the grow ends at exactly R, and a grow at R does not count.
  rc.ceiling_ops = 0.97 * R;
  ring = healthy();
  ASSERT_EQ(rc_update(&rc, now, &ring), RC_GROWN);
  EXPECT_EQ(rc_rate(&rc), R);
  EXPECT_EQ(rc.grows, 1u);
  now += 5 * SEC;
  EXPECT_EQ(rc_update(&rc, now, &ring), RC_UNCHANGED);
  EXPECT_EQ(rc.grows, 1u);
  EXPECT_EQ(rc.last_flags, RC_PRESSURE_WAL_RING) << "the flags of the last cut stay";

  struct Case {
    const char* name;
    CeilingSignals signals;
    int result;
    uint32_t flags;  // of the cut
  } cases[] = {
      {"all healthy", healthy(), RC_GROWN, 0},
      {"hand-off 2.5: neither", {0.1, 10.0, 0.1, 2.5, 0, 0}, RC_UNCHANGED, 0},
      {"checkpoint 0.45: neither", {0.45, 10.0, 0.1, 10.0, 0, 0}, RC_UNCHANGED, 0},
      {"ring 4: neither", {0.1, 4.0, 0.1, 10.0, 0, 0}, RC_UNCHANGED, 0},
      {"resident 0.55: neither", {0.1, 10.0, 0.55, 10.0, 0, 0}, RC_UNCHANGED, 0},
      {"checkpoint over 0.5", {0.51, 10.0, 0.1, 10.0, 0, 0}, RC_CUT, RC_PRESSURE_CHECKPOINT},
      {"resident over 0.6", {0.1, 10.0, 0.61, 10.0, 0, 0}, RC_CUT, RC_PRESSURE_DEDUP_RESIDENT},
      {"hand-off below 2", {0.1, 10.0, 0.1, 1.9, 0, 0}, RC_CUT, RC_PRESSURE_DEDUP_HANDOFF},
      {"hand-off missing", {0.1, 10.0, 0.1, -1, 0, 0}, RC_CUT, RC_PRESSURE_DEDUP_HANDOFF | RC_PRESSURE_MISSING},
      {"ring missing", {0.1, -1, 0.1, 10.0, 0, 0}, RC_CUT, RC_PRESSURE_WAL_RING | RC_PRESSURE_MISSING},
      {"resident missing", {0.1, 10.0, -0.5, 10.0, 0, 0}, RC_CUT, RC_PRESSURE_DEDUP_RESIDENT | RC_PRESSURE_MISSING},
      {"checkpoint missing", {-1, 10.0, 0.1, 10.0, 0, 0}, RC_CUT, RC_PRESSURE_CHECKPOINT | RC_PRESSURE_MISSING},
      // Last event at 1 s, interval 10 s, now 100 s: older than three intervals.
      {"checkpoint stale", {0.1, 10.0, 0.1, 10.0, 1 * SEC, 10 * SEC}, RC_CUT, 0x11},
      // Exactly three intervals back is not stale yet.
      {"checkpoint at three intervals", {0.1, 10.0, 0.1, 10.0, 70 * SEC, 10 * SEC}, RC_GROWN, 0},
      {"several at once", {0.9, 1.0, 0.9, 1.0, 0, 0}, RC_CUT, 0x0F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResourceCeiling one;
    rc_init(&one, R);
    one.ceiling_ops = 0.5 * R;
    EXPECT_EQ(rc_update(&one, 100 * SEC, &c.signals), c.result);
    EXPECT_EQ(one.next_update_ns, 105 * SEC);
    if (c.result == RC_CUT) {
      EXPECT_EQ(one.last_flags, c.flags);
      EXPECT_DOUBLE_EQ(rc_rate(&one), 0.4 * R);
      EXPECT_EQ(one.cuts, 1u);
    } else if (c.result == RC_GROWN) {
      EXPECT_DOUBLE_EQ(rc_rate(&one), 0.55 * R);
      EXPECT_EQ(one.grows, 1u);
    } else {
      EXPECT_DOUBLE_EQ(rc_rate(&one), 0.5 * R);
      EXPECT_EQ(one.cuts + one.grows, 0u);
    }
  }
}

TEST(ResourceCeiling, CheckpointCostPicksItsMethod) {
  struct Case {
    const char* name;
    std::vector<uint64_t> batches, durations_ms;
    uint32_t latest;
    uint64_t interval_ms;
    uint32_t method;
    double cost_s;
  } cases[] = {
      {"no samples", {}, {}, 0, 0, RC_COST_NONE, 0},
      {"latest out of range", {10}, {100}, 1, 0, RC_COST_NONE, 0},
      {"newest covers no batch", {10, 0}, {100, 50}, 1, 1000, RC_COST_NONE, 0},
      // 10, 12, 14: spread below 1.5, so no fit; a checkpointer busy 90 % gives the newest ratio.
      {"narrow spread, busy", {10, 12, 14}, {100, 120, 900}, 2, 1000, RC_COST_BUSY_LATEST, 0.9 / 14},
      {"narrow spread, idle", {10, 12, 14}, {100, 120, 140}, 2, 1000, RC_COST_NONE, 0},
      {"busy at exactly 80 %", {10}, {800}, 0, 1000, RC_COST_BUSY_LATEST, 0.08},
      {"two samples, no interval", {10, 40}, {100, 900}, 1, 0, RC_COST_NONE, 0},
      // y = 0.5 + 0.01 x: the slope (0.01) is below the newest ratio (0.9 / 40).
      {"fitted slope", {10, 20, 40}, {600, 700, 900}, 2, 0, RC_COST_FITTED, 0.01},
      // The slope (38 / 1400) is above the newest ratio (0.9 / 40): the smaller of the two is taken.
      {"fitted, ratio smaller", {10, 20, 40}, {100, 300, 900}, 2, 0, RC_COST_FITTED, 0.0225},
      {"fitted negative slope", {10, 20, 40}, {900, 700, 300}, 2, 5000, RC_COST_FITTED, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint64_t> ns;
    for (uint64_t ms : c.durations_ms)
      ns.push_back(ms * 1000000);
    uint32_t method = 99;
    double cost = rc_ckpt_cost_per_batch(c.batches.data(), ns.data(), uint32_t(c.batches.size()), c.latest,
                                         c.interval_ms * 1000000, &method);
    EXPECT_EQ(method, c.method);
    EXPECT_NEAR(cost, c.cost_s, 1e-12);
  }
  uint32_t method = 9;
  EXPECT_EQ(rc_ckpt_cost_per_batch(nullptr, nullptr, 3, 0, 0, &method), 0);
  EXPECT_EQ(method, RC_COST_NONE);
}

TEST(ResourceCeiling, QuorumCeilingIsWhatAMajorityReaches) {
  const uint32_t NONE = 0xFFFFFFFFu;
  struct Case {
    std::vector<uint32_t> values;
    uint32_t want;
  } cases[] = {
      {{}, NONE},
      {{700}, 700},
      {{NONE, 500, 300}, 500},
      {{NONE, NONE, 300}, NONE},
      {{300, 500, NONE}, 500},
      {{100, 200, 300, 400}, 200},       // the third highest of 4
      {{500, 100, 400, 200, 300}, 300},  // the third highest of 5
  };
  for (const Case& c : cases)
    EXPECT_EQ(rc_quorum_ceiling(c.values.data(), uint32_t(c.values.size())), c.want) << c.values.size();
  EXPECT_EQ(rc_quorum_ceiling(nullptr, 3), NONE);
  // Only the first 64 count: 64 entries of 1000 then 100 of 1 still give 1000.
  std::vector<uint32_t> many(64, 1000);
  many.insert(many.end(), 100, 1);
  EXPECT_EQ(rc_quorum_ceiling(many.data(), uint32_t(many.size())), 1000u);
}

TEST(ResourceCeiling, BucketAdmitsItsBurstThenOnePerInterval) {
  // At 1000 ops/s: 1024 operations plus 100 ms, so about 1124 single operations at once.
  std::atomic<uint64_t> tat{0};
  const uint64_t t0 = 50 * SEC;
  uint32_t burst = 0;
  while (burst < 5000 && rc_bucket_admit(&tat, t0, 1, 1000.0) == 1)
    burst++;
  EXPECT_EQ(burst, 1124u);
  EXPECT_EQ(tat.load(), t0 + 1124 * 1000000ULL);
  EXPECT_EQ(rc_bucket_admit(&tat, t0, 1, 1000.0), 0) << "a refusal charges nothing";
  EXPECT_EQ(tat.load(), t0 + 1124 * 1000000ULL);
  // Then one per millisecond of the clock.
  for (uint64_t ms = 1; ms <= 50; ms++) {
    EXPECT_EQ(rc_bucket_admit(&tat, t0 + ms * 1000000ULL, 1, 1000.0), 1) << ms;
    EXPECT_EQ(rc_bucket_admit(&tat, t0 + ms * 1000000ULL, 1, 1000.0), 0) << ms;
  }
  // An idle bucket starts from the clock: no credit beyond the tolerance piles up.
  std::atomic<uint64_t> idle{5};
  const uint64_t later = 1000 * SEC;
  burst = 0;
  while (burst < 5000 && rc_bucket_admit(&idle, later, 1, 1000.0) == 1)
    burst++;
  EXPECT_EQ(burst, 1124u);
}

TEST(ResourceCeiling, BucketPricesBatchesAndRefundsThem) {
  std::atomic<uint64_t> tat{0};
  const uint64_t t0 = 10 * SEC;
  // At 1000 ops/s, 600 then 600 at once: the second would stand 1.2 s ahead of a 1.124 s tolerance.
  EXPECT_EQ(rc_bucket_admit(&tat, t0, 600, 1000.0), 1);
  EXPECT_EQ(tat.load(), t0 + 600 * 1000000ULL);
  EXPECT_EQ(rc_bucket_admit(&tat, t0, 600, 1000.0), 0);
  EXPECT_EQ(rc_bucket_admit(&tat, t0, 524, 1000.0), 1) << "what still fits is taken";
  EXPECT_EQ(tat.load(), t0 + 1124 * 1000000ULL);
  rc_bucket_refund(&tat, 524, 1000.0);
  EXPECT_EQ(tat.load(), t0 + 600 * 1000000ULL);
  // A count of 0 is priced as one operation.
  EXPECT_EQ(rc_bucket_admit(&tat, t0, 0, 1000.0), 1);
  EXPECT_EQ(tat.load(), t0 + 601 * 1000000ULL);
  // A refund larger than the lead sets the word to 0.
  rc_bucket_refund(&tat, 0xFFFFFFFFu, 1.0);
  EXPECT_EQ(tat.load(), 0u);

  // A batch dearer than the whole tolerance goes only into a bucket within 100 ms of its clock.
  std::atomic<uint64_t> big{0};
  EXPECT_EQ(rc_bucket_admit(&big, t0, 5000, 1000.0), 1);  // 5 s of work > 1.124 s of tolerance, bucket idle
  EXPECT_EQ(big.load(), t0 + 5 * SEC);
  EXPECT_EQ(rc_bucket_admit(&big, t0 + 4900 * 1000000ULL, 5000, 1000.0), 1) << "100 ms ahead is still admitted";
  EXPECT_EQ(rc_bucket_admit(&big, t0 + 9800 * 1000000ULL, 5000, 1000.0), 0) << "200 ms ahead is not";
  // A tiny rate clamps the price instead of overflowing.
  std::atomic<uint64_t> slow{0};
  EXPECT_EQ(rc_bucket_admit(&slow, 0, 1024, 1e-12), 1);
  EXPECT_EQ(slow.load(), 9000000000000000000ULL);

  // The room variant: 10 operations of room at 100 ops/s is 100 ms + 100 ms; 0 room is 100 ms only.
  std::atomic<uint64_t> paced{0};
  uint32_t admitted = 0;
  while (admitted < 100 && rc_bucket_admit_room(&paced, t0, 1, 10, 100.0) == 1)
    admitted++;
  EXPECT_EQ(admitted, 20u);
  std::atomic<uint64_t> tight{0};
  admitted = 0;
  while (admitted < 100 && rc_bucket_admit_room(&tight, t0, 1, 0, 100.0) == 1)
    admitted++;
  EXPECT_EQ(admitted, 11u) << "ahead 0..100 ms admits, 110 ms does not";
}

TEST(ResourceCeiling, BucketUnderThreadsNeitherLosesNorInventsTime) {
  // Eight threads at one frozen clock: together they take exactly the burst, and every refund of what they took
  // brings the word back to where it started.
  std::atomic<uint64_t> tat{0};
  const uint64_t t0 = 7 * SEC;
  std::atomic<uint32_t> taken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&] {
      for (int k = 0; k < 500; k++)
        if (rc_bucket_admit(&tat, t0, 1, 1000.0) == 1) taken.fetch_add(1);
    });
  }
  for (std::thread& t : threads)
    t.join();
  EXPECT_EQ(taken.load(), 1124u);
  threads.clear();
  const uint32_t each = taken.load() / 4;
  for (int i = 0; i < 4; i++) {
    threads.emplace_back([&] {
      for (uint32_t k = 0; k < each; k++)
        rc_bucket_refund(&tat, 1, 1000.0);
    });
  }
  for (std::thread& t : threads)
    t.join();
  EXPECT_EQ(tat.load(), t0);
}

}  // namespace
