// The live snapshot writer's reclaim behind the pair it published: the peers' floors (raised to the snapshot on a
// node alone), every reader's cap, then the snapshot boundary; a table of holds, each checked for the floor and the
// holder it reports, that nothing above the floor is freed and that the segments wholly below it are.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "checkpoint/ledger_state_snapshot.h"
#include "engine/transfer_test_support.h"
#include "reclaim_test_support.h"
#include "support/apply_test_support.h"
#include "support/node_api.h"

namespace {

using reclaimtest::Rig;

constexpr uint64_t FRAMES = 30;
constexpr uint64_t SNAPSHOT = 20;

struct PassCase {
  const char* name;
  uint64_t expect;  // the floor
  uint32_t holder;
  const char* event;  // the line that names the holder, or null
  std::function<void(Rig&)> hold;
  std::function<void(Rig&)> release;
};

const PassCase CASES[] = {
    {"alone: the snapshot itself", SNAPSHOT, RECLAIM_HOLDER_NONE, nullptr, nullptr, nullptr},
    {"a cluster floor above the snapshot is clamped to it", SNAPSHOT, RECLAIM_HOLDER_BOUNDARY, "reclaim_above_snapshot",
     [](Rig& r) { r.alone_applied(28); }, nullptr},
    {"the emitter's cursor", 14, RECLAIM_HOLDER_QUERY_EMIT, "reclaim_floor_held",
     [](Rig& r) { reclaimtest::start_emitter_at(r.e(), 14); }, [](Rig& r) { reclaimtest::stop_emitter(r.e()); }},
    {"the coverage indexer's proof", 13, RECLAIM_HOLDER_DEDUP_INDEX, "reclaim_floor_held",
     [](Rig& r) {
       r.e()->dedup_index.counters.durable_seq.store(13);
       r.e()->dedup_index.active.store(1);
     },
     [](Rig& r) { r.e()->dedup_index.active.store(0); }},
    {"an export lease", 9, RECLAIM_HOLDER_EXPORT, "reclaim_floor_held",
     [](Rig& r) {
       LedgerEngine* e = r.e();
       e->config.export_lease_ttl_ms = 600000;
       e->config.wal_ring_export_release_pct = 0;
       std::string path = r.dir.path + "/export_leases.dat";
       ASSERT_EQ(export_lease_init(&e->export_leases, path.c_str(), 600000, 0), 0);
       ASSERT_EQ(export_lease_renew(&e->export_leases, 0x51, 9, ledger_now_ms()), 0);
     },
     [](Rig& r) { export_lease_free(&r.e()->export_leases); }},
    {"the fallback generation", 12, RECLAIM_HOLDER_FALLBACK, nullptr,  // logged at INFO
     [](Rig& r) { engine_fallback_generation_set(r.e(), 12, nullptr); }, nullptr},
};

TEST(SnapshotReclaim, EachHolderKeepsItsFramesAndIsNamed) {
  waltest::quiet_logs();
  for (const PassCase& c : CASES) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.open();
    ASSERT_TRUE(r.write(FRAMES));
    if (c.hold) c.hold(r);
    applytest::LogCapture logs;
    uint64_t lanes[RECLAIM_LANES] = {SNAPSHOT};
    engine_snapshot_reclaim_pass(r.e(), SNAPSHOT, lanes, 1, true);
    EXPECT_EQ(r.e()->ckpt.reclaim_floor.load(), c.expect);
    EXPECT_EQ(r.e()->reclaim->reclaim_holder.load(), c.holder);
    EXPECT_EQ(r.e()->reclaim->reclaim_passes.load(), 1u);
    if (c.event != nullptr) {
      EXPECT_EQ(logs.of(c.event).size(), 1u) << c.event;
    }
    uint64_t freed = wal_reclaimed_through(r.wal.get(), 0);
    EXPECT_LE(freed, c.expect) << "nothing above the floor is freed";
    EXPECT_TRUE(r.holds_from(c.expect + 1));
    EXPECT_GT(freed + 3, c.expect) << "segments hold three frames each: those wholly below the floor go";
    if (c.release) c.release(r);
  }
}

// A pair whose partition index did not follow frees nothing, whatever the floor.
TEST(SnapshotReclaim, NothingIsFreedWithoutThePartitionIndex) {
  waltest::quiet_logs();
  Rig r;
  r.open();
  ASSERT_TRUE(r.write(FRAMES));
  uint64_t lanes[RECLAIM_LANES] = {SNAPSHOT};
  engine_snapshot_reclaim_pass(r.e(), SNAPSHOT, lanes, 1, false);
  EXPECT_EQ(r.e()->ckpt.reclaim_floor.load(), SNAPSHOT);
  EXPECT_EQ(wal_reclaimed_through(r.wal.get(), 0), 0u);
  EXPECT_TRUE(r.holds_from(1));
}

}  // namespace

namespace {

void tiny_ring(NodeConfig* c) {
  reclaimtest::small_ring(c, 8);
  c->dedup_hot_target_entries = 0;  // no eviction: only this test's snapshots move the floor
}

// Posts single transfers until one is refused or count are in: how many went in.
uint32_t post_until_refused(xfertest::TransferEngine& f, const std::string& prefix, uint32_t count,
                            uint32_t snapshot_every) {
  for (uint32_t i = 0; i < count; i++) {
    if (xfertest::post(f.e(), xfertest::req(prefix + std::to_string(i), 1 + i % 4, 1 + (i + 1) % 4, 1)).status != OK)
      return i;
    if (snapshot_every != 0 && (i + 1) % snapshot_every == 0) {
      uint64_t seq = 0;
      EXPECT_EQ(ledger_write_state_snapshot(f.e(), &seq), 0) << "after " << i + 1;
    }
  }
  return count;
}

}  // namespace

// A started engine over a ring of eight small segments: without snapshots a long load fills it and writes are
// refused; with live snapshots taken along the way, the same load runs through, many rings long.
TEST(SnapshotReclaim, LiveSnapshotsKeepALongLoadFromFillingTheRing) {
  constexpr uint32_t LOAD = 1200;  // about seven rings
  for (bool snapshots : {false, true}) {
    SCOPED_TRACE(snapshots ? "with snapshots" : "without");
    xfertest::EngineOptions o;
    o.tweak = tiny_ring;
    xfertest::TransferEngine f(o);
    ASSERT_TRUE(f.real);
    for (uint64_t a = 1; a <= 4; a++)
      f.account(a);
    ASSERT_EQ(ledger_start(f.e()), 0);
    // The ring keeps two generations (the fallback's too): snapshots every 25 frames fit eight segments of ~22.
    uint32_t done = post_until_refused(f, "ring-", LOAD, snapshots ? 25 : 0);
    if (snapshots) {
      EXPECT_EQ(done, LOAD);
      EXPECT_GT(wal_oldest_retained_seq(f.e()->wal, 0), 1u) << "the ring was recycled";
      EXPECT_GT(f.e()->reclaim->reclaim_passes.load(), 0u);
    } else {
      EXPECT_LT(done, LOAD) << "the load is longer than the ring";
    }
  }
}
