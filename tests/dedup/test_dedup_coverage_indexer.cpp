// The coverage indexer's sizing rules, which need no node: the handoff and deferred-removal ring sizes for their
// settings, the publish batch ceiling, and the adaptive batch rule over its inputs.
#include <gtest/gtest.h>

#include "dedup/ledger_dedup_coverage_indexer.h"
#include "foundation/ledger_config.h"

namespace {

TEST(CoverageIndexerSizing, RingsAndCeilingFollowTheirSettings) {
  struct {
    uint32_t configured;
    uint64_t slots;
  } rings[] = {{0, 1048576}, {1, 1}, {5, 8}, {1024, 1024}, {20000000, 16777216}};
  for (auto& r : rings) EXPECT_EQ(engine_dedup_index_ring_slots_for(r.configured), r.slots) << r.configured;
  struct {
    uint64_t target;
    uint32_t slots;
  } deferred[] = {{10, 1024}, {5000, 5000}, {2000000, 1048576}};
  for (auto& d : deferred) EXPECT_EQ(engine_dedup_index_deferred_slots_for(d.target), d.slots) << d.target;
  struct {
    uint32_t base, adaptive;
    uint64_t hard;
    uint32_t ceiling;
  } ceilings[] = {{0, 500, 0, 0},       {100, 0, 0, 1600},        {100000, 0, 0, 1048576},
                  {100, 300, 0, 300},   {100, 50, 0, 100},        {100, 0, 4000, 500},
                  {100, 0, 400, 100},   {1, 30000000, 0, 16777216}};
  for (auto& c : ceilings) {
    NodeConfig cfg;
    ledger_config_defaults(&cfg);
    cfg.dedup_evict_max_batch = c.base;
    cfg.dedup_evict_adaptive_max_batch = c.adaptive;
    cfg.dedup_hot_hard_limit_entries = c.hard;
    EXPECT_EQ(engine_dedup_index_batch_ceiling(&cfg), c.ceiling) << c.base << " " << c.adaptive << " " << c.hard;
  }
}

TEST(CoverageIndexerSizing, AdaptiveBatchRule) {
  const uint64_t max_ns = 1000000000ULL;
  struct {
    uint32_t batch, base, ceiling;
    uint8_t capped, failed;
    uint64_t backlog, previous, slowest;
    uint32_t expect;
    int direction;
  } cases[] = {
      {100, 100, 1600, 1, 0, 250, 200, 0, 200, 1},        // capped, backlog holds 2+ batches and grew
      {200, 100, 1600, 0, 0, 20, 0, 0, 100, -1},          // drained
      {800, 100, 1600, 1, 0, 5000, 6000, 0, 800, 0},      // capped but the backlog shrank
      {800, 100, 1600, 0, 1, 5000, 0, 0, 100, -1},        // failed cycle resets
      {800, 100, 1600, 0, 0, 5000, 0, 2 * max_ns, 400, -1},  // slow publish
      {1600, 100, 1600, 1, 0, 99999, 0, 0, 1600, 0},      // at the ceiling
      {50, 100, 100, 1, 0, 99999, 0, 0, 100, 0},          // no room to adapt
  };
  for (auto& c : cases) {
    DedupAdaptInput in{c.batch, c.base, c.ceiling, c.capped, c.failed, c.backlog, c.previous, c.slowest, max_ns};
    DedupAdaptOutput out{};
    engine_dedup_index_adapt_step(&in, &out);
    EXPECT_EQ(out.batch, c.expect) << c.batch << " backlog " << c.backlog;
    EXPECT_EQ(out.direction, c.direction) << c.batch << " backlog " << c.backlog;
    if (c.direction == 0) {
      EXPECT_STREQ(out.reason, "unchanged");
    }
  }
}

}  // namespace
