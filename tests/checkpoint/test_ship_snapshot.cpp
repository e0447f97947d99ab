// The shipping snapshot: the published pair rewritten with the live cold tier folded into its dedup section, the
// engine and the published files untouched; a cold tier that cannot be walked whole fails the build; the
// uncovered answer follows the node's coverage state.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "checkpoint/ledger_ship_snapshot.h"
#include "dedup/ledger_dedup_store.h"
#include "support/snapshot_test_support.h"
#include "support/test_temp_dir.h"

namespace {

using namespace snaptest;
using test_support::TempDir;

// A cold tier of `count` posted identities (0xC0 | i in every byte), or one that fails after its first entry.
struct FakeCold {
  // Static because the scan is a plain function pointer that ignores its handle. The values
  // outlive a test, so each test that builds from this tier sets both first.
  static int count;
  static bool fail;
  static int scan(DedupStoreHandle*, DedupScanFn cb, void* user) {
    for (int i = 0; i < count; i++) {
      DedupRunEntry e{};
      // Ids stay distinct only while i is below 64: i = 4 fills 0xC4, but i = 64 would fill 0xC0
      // again and break the identity counts compared below.
      memset(e.id, 0xC0 | i, 32);
      e.phase = PHASE_POSTED;
      if (cb(user, &e, 0, PHASE_POSTED, uint64_t(i + 1), 0) != 0) return -1;
      // Checked after the callback, so the caller has already taken one row when the failure
      // arrives. With a count of 0 the loop never runs and the scan succeeds even when fail is
      // set.
      if (fail) return -1;
    }
    return 0;
  }
  static uint64_t coverage(DedupStoreHandle*) { return 2; }
};
int FakeCold::count = 0;
bool FakeCold::fail = false;

// A leader whose snapshot is published first and whose cold store is swapped for the fake
// afterwards, so the fake identities can reach an artifact only through the shipping build. Member
// order matters: cold points at ops, and leader, declared first, is destroyed last.
struct Published {
  TransferEngine leader;
  uint64_t seq = 0;
  DedupStoreOps ops{};
  DedupStoreHandle cold{&ops, nullptr};
  DedupStoreHandle* own = nullptr;
  Published() {
    setup_registry(leader);
    write_load(leader, 31, 60, nullptr);
    EXPECT_EQ(ledger_write_state_snapshot(leader.e(), &seq), SNAPSHOT_WRITTEN);
    ops.name = "fake-cold";
    ops.scan_all = FakeCold::scan;
    ops.coverage_seq = FakeCold::coverage;
    own = leader.e()->dedup_store;
    leader.e()->dedup_store = &cold;
  }
  // Runs before the members are destroyed. Without it the engine would be torn down holding a
  // pointer to cold, which is already gone by then.
  ~Published() { leader.e()->dedup_store = own; }
  PublishedPair read(const std::string& dir) {
    const NodeConfig& c = leader.e()->config;
    return read_pair(dir, c.partition_count, uint32_t(c.max_accounts));
  }
};

TEST(ShipSnapshot, TheArtifactCarriesThePublishedSnapshotAndTheColdTier) {
  struct Case {
    const char* name;
    uint64_t cap;
    int cold;
    size_t extra;  // identities the artifact holds beyond the published ones
  } cases[] = {{"cold tier embedded", 268435456ULL, 5, 5}, {"cap 0 carries no cold tier", 0, 5, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Published pub;
    FakeCold::count = c.cold;
    FakeCold::fail = false;
    pub.leader.e()->config.dedup_snapshot_cold_cap_bytes = c.cap;
    TempDir out;
    ASSERT_EQ(checkpoint_build_shipping_snapshot(pub.leader.e(), out.path.c_str()), 0);
    PublishedPair published = pub.read(pub.leader.path);
    PublishedPair shipped = pub.read(out.path);
    ASSERT_TRUE(shipped.ok);
    EXPECT_EQ(shipped.seq, pub.seq);
    EXPECT_EQ(shipped.term, published.term);
    EXPECT_EQ(shipped.accounts, published.accounts);
    EXPECT_EQ(shipped.holds, published.holds);
    // With N published identities the artifact holds N + 5 under the large cap and N under cap 0.
    // The loop below then shows that the surplus did not displace or alter a published entry.
    EXPECT_EQ(shipped.dedup_identities.size(), published.dedup_identities.size() + c.extra);
    for (const auto& kv : published.dedup_identities) {
      auto it = shipped.dedup_identities.find(kv.first);
      ASSERT_NE(it, shipped.dedup_identities.end());
      EXPECT_TRUE(it->second == kv.second);
    }
    // The published pair and the engine are untouched.
    EXPECT_EQ(pub.leader.e()->ckpt.snapshot_index.load(), pub.seq);
    EXPECT_EQ(published.seq, pub.seq);
  }
}

TEST(ShipSnapshot, AColdTierThatCannotBeWalkedWholeFailsTheBuild) {
  Published pub;
  FakeCold::count = 5;
  FakeCold::fail = true;
  TempDir out;
  EXPECT_EQ(checkpoint_build_shipping_snapshot(pub.leader.e(), out.path.c_str()), -1);
  EXPECT_EQ(snapshot_store_exists(out.path.c_str()), 0);
  // The expectations above are non-fatal, so this reset runs even when they fail and later tests
  // do not inherit the failing scan.
  FakeCold::fail = false;
}

TEST(ShipSnapshot, NoPublishedSnapshotOrSeqZeroFails) {
  TransferEngine leader;
  TempDir out;
  EXPECT_EQ(checkpoint_build_shipping_snapshot(leader.e(), out.path.c_str()), -1);
  EXPECT_EQ(checkpoint_build_shipping_snapshot(nullptr, out.path.c_str()), -1);
  AccountRecord none{};
  SnapshotLanesInfo lanes{};
  lanes.lane_count = 1;
  SnapshotChainInfo chain{};
  chain.entry_count = 1;
  chain.mode = 255;
  // Puts a real snapshot in place at seq 0 with no accounts, so the refusal below comes from the
  // seq and not from a missing file.
  ASSERT_EQ(snapshot_store_write_full_v6(leader.path.c_str(), nullptr, &none, 0, nullptr, 0, nullptr, 0, nullptr, 0,
                                         nullptr, 0, nullptr, 0, &lanes, nullptr, 0, &chain, 0, 1),
            0);
  EXPECT_EQ(checkpoint_build_shipping_snapshot(leader.e(), out.path.c_str()), -1);
  EXPECT_EQ(snapshot_store_exists(out.path.c_str()), 0);
}

TEST(ShipSnapshot, UncoveredAnswerFollowsTheCoverageState) {
  TransferEngine leader;
  RecoveryLatchState& l = leader.e()->latches;
  l.dedup_coverage_ok.store(0);
  EXPECT_EQ(engine_snapshot_ships_uncovered(leader.e()), 1);
  l.dedup_coverage_ok.store(1);
  EXPECT_EQ(engine_snapshot_ships_uncovered(leader.e()), 0);
  // The latches accumulate through the test: coverage_ok is still 1 here, so the uncovered latch
  // alone turns the answer back to 1.
  l.dedup_uncovered.store(1);
  EXPECT_EQ(engine_snapshot_ships_uncovered(leader.e()), 1);
  l.dedup_uncovered_marker_valid.store(1);
  l.dedup_uncovered_covering.store(1);
  EXPECT_EQ(engine_snapshot_ships_uncovered(leader.e()), 0);
  // A null engine answers 0, the same as a covered node, whereas the build reports null as a
  // failure.
  EXPECT_EQ(engine_snapshot_ships_uncovered(nullptr), 0);
}

}  // namespace
