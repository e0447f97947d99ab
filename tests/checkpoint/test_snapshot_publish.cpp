// What the live snapshot writer publishes around the pair: the file version its contents choose, the query-index
// checkpoint stamped at the cut, pacing suspended while files are written, an install after the cut or an
// unsettled install floor at the cut's label deferring the publish, the per-lane positions of a several-lane log,
// and the snapshot the evictor writes once identities live only in the cold tier.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "checkpoint/ledger_snapshot_state.h"
#include "cluster/ledger_cluster.h"
#include "engine/ledger_recovery_latch.h"
#include "foundation/ledger_durable.h"
#include "foundation/ledger_log.h"
#include "planning/ledger_io_stats.h"
#include "query/ledger_index_manager.h"
#include "store/snapshot_store.h"
#include "support/apply_test_support.h"
#include "support/snapshot_test_support.h"
#include "wal/wal.h"

namespace {

using namespace snaptest;
using applytest::LogCapture;

PublishedPair pair_of(TransferEngine& t) {
  const NodeConfig& c = t.e()->config;
  return read_pair(t.path, c.partition_count, uint32_t(c.max_accounts));
}

uint32_t file_version(TransferEngine& t) {
  uint32_t version = 0;
  uint64_t seq = 0;
  EXPECT_EQ(snapshot_store_peek_version(t.path.c_str(), &version, &seq), 0);
  return version;
}

TEST(SnapshotPublish, TheFileVersionFollowsWhatItCarries) {
  struct Case {
    const char* name;
    bool open_hold;
    bool feature_record;
    uint32_t version;
  };
  const Case cases[] = {
      {"accounts and identities only", false, false, 6},
      {"an open hold", true, false, 7},
      {"a feature record", false, true, 8},
      {"both", true, true, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransferEngine leader;
    setup_registry(leader);
    TransferResult result{};
    TransferRequest posted = req("posted", 1, 2, 5);
    ASSERT_EQ(engine_transfer(leader.e(), &posted, &result), OK);
    if (c.open_hold) {
      TransferRequest hold = req("held", 1, 2, 5);
      ASSERT_EQ(engine_reserve(leader.e(), &hold, &result), OK);
    }
    FeatureSet* features = &leader.e()->features;
    // An active export-lease owner feature carries its owner table as a record even when empty: switched off here
    // (activation is one-way, so straight in the mask) to reach the versions without records.
    features->active_mask.fetch_and(~(1ULL << FEATURE_EXPORT_LEASE_OWNER));
    if (c.feature_record) ledger_features_set_jfs_activation(features, 3);
    ASSERT_EQ(ledger_write_state_snapshot(leader.e(), nullptr), SNAPSHOT_WRITTEN);
    EXPECT_EQ(file_version(leader), c.version);
    EXPECT_EQ(pair_of(leader).holds.size(), c.open_hold ? 1u : 0u);
  }
}

// The query-index checkpoint follows every published pair at its seq; a manager failure is logged and the pair
// stands; a pair that was not published stamps nothing.
TEST(SnapshotPublish, TheQueryIndexCheckpointIsStampedAtThePublishedSeq) {
  struct Case {
    const char* name;
    int manager_rc;  // -2: no hook, the engine's own (empty) index set
    bool logged_failure;
  };
  const Case cases[] = {
      {"the engine's own set", -2, false},
      {"the manager writes", 0, false},
      {"the manager fails", -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransferEngine leader;
    setup_registry(leader);
    write_load(leader, 31, 30, nullptr);
    LogCapture logs;
    QueryIndexCheckpointTestHook hook{};
    hook.enabled = c.manager_rc != -2 ? 1 : 0;
    hook.rc = c.manager_rc;
    hook.same_lineage = 1;
    ledger_index_manager_test_set_hook(&hook);
    uint64_t seq = 0;
    int rc = ledger_write_state_snapshot(leader.e(), &seq);
    ledger_index_manager_test_set_hook(nullptr);
    ASSERT_EQ(rc, SNAPSHOT_WRITTEN);
    ASSERT_GT(seq, 0u);
    EXPECT_EQ(leader.e()->ckpt.snapshot_index.load(), seq);
    EXPECT_EQ(logs.of("index_checkpoint_failed").size(), c.logged_failure ? 1u : 0u);
    EXPECT_TRUE(logs.of("index_checkpoint_not_on_disk").empty());
    if (hook.enabled != 0) {
      EXPECT_EQ(hook.calls, 1u);
      EXPECT_EQ(hook.last_seq, seq);
    } else {
      QueryIndexDiskSet disk{};
      ledger_index_manager_disk_set(leader.e(), &disk);
      EXPECT_EQ(disk.seq, seq);
      EXPECT_EQ(disk.same_lineage, 1);
    }
  }
}

std::atomic<int> g_syncs{0};
std::atomic<int> g_paced_syncs{0};
int note_pacing(int, int, int phase) {
  if (phase != LEDGER_SYNC_PHASE_BEFORE) return 0;
  g_syncs.fetch_add(1);
  if (ledger_io_budget_hold_depth() == 0) g_paced_syncs.fetch_add(1);
  return 0;
}

TEST(SnapshotPublish, BulkPacingIsSuspendedWhileThePairIsWritten) {
  TransferEngine leader;
  setup_registry(leader);
  write_load(leader, 32, 30, nullptr);
  g_syncs.store(0);
  g_paced_syncs.store(0);
  g_ledger_sync_observer = note_pacing;
  int rc = ledger_write_state_snapshot(leader.e(), nullptr);
  g_ledger_sync_observer = nullptr;
  ASSERT_EQ(rc, SNAPSHOT_WRITTEN);
  EXPECT_GE(g_syncs.load(), 4) << "the snapshot and the partition index, each file and directory";
  EXPECT_EQ(g_paced_syncs.load(), 0);
  EXPECT_EQ(ledger_io_budget_hold_depth(), 0u);
}

// An install that lands between the cut and the publish (here: while the writer waits for replica apply to yield)
// abandons the publish: nothing is written and the cursor stays.
TEST(SnapshotPublish, AnInstallAfterTheCutDefersAndWritesNothing) {
  TransferEngine leader;
  setup_registry(leader);
  write_load(leader, 33, 30, nullptr);
  uint64_t s1 = 0;
  ASSERT_EQ(ledger_write_state_snapshot(leader.e(), &s1), SNAPSHOT_WRITTEN);
  write_load(leader, 34, 30, nullptr);
  LedgerEngine* e = leader.e();
  uint64_t deferred = e->snapshot->deferred.load();
  e->apply_driver.apply_lock.lock_shared();
  std::atomic<int> rc{-100};
  std::thread writer([&] { rc.store(ledger_write_state_snapshot(e, nullptr)); });
  // The barrier closes after the writer has read the install generation; the apply lock keeps it from copying.
  bool closed = false;
  for (int i = 0; i < 200000 && !closed; i++) {
    closed = e->write.cut.gate_closed.load() != 0;
    if (!closed) usleep(20);
  }
  e->write.install_generation.fetch_add(1);
  e->apply_driver.apply_lock.unlock_shared();
  writer.join();
  ASSERT_TRUE(closed);
  EXPECT_EQ(rc.load(), SNAPSHOT_DEFERRED);
  EXPECT_EQ(e->snapshot->deferred.load(), deferred + 1);
  EXPECT_EQ(e->ckpt.snapshot_index.load(), s1);
  PublishedPair p = pair_of(leader);
  EXPECT_EQ(p.seq, s1);
  EXPECT_EQ(p.pidx_seq, s1);
}

// An install's floor that still says pending is settled by the next publish; when it cannot be written, a cut at
// the install's label defers, a cut at another label publishes and leaves it pending.
TEST(SnapshotPublish, APendingInstallFloorIsSettledOrDefersACutAtItsLabel) {
  TransferEngine leader;
  setup_registry(leader);
  write_load(leader, 35, 30, nullptr);
  LedgerEngine* e = leader.e();
  uint64_t S = e->state_batch_seq.load();
  // A non-empty directory where the floor file goes: its replace fails.
  std::string floor_path = std::string(engine_account_store_dir(e)) + "/" + DEDUP_INSTALL_FLOOR_FILE;
  ASSERT_EQ(mkdir(floor_path.c_str(), 0700), 0);
  applytest::write_file(floor_path + "/occupied", "x");
  EngineSnapshotWords& st = e->snapshot_words;
  auto set_pending = [&](uint64_t label) {
    std::lock_guard<std::mutex> g(st.pending_floor_mutex);
    st.pending_floor_set = 1;
    st.pending_floor = 7;
    st.pending_floor_label = label;
  };
  LogCapture logs;
  set_pending(S);
  EXPECT_EQ(ledger_write_state_snapshot(e, nullptr), SNAPSHOT_DEFERRED);
  EXPECT_EQ(logs.of("checkpoint_deferred_install_floor").size(), 1u);
  EXPECT_EQ(e->snapshot->deferred.load(), 1u);
  EXPECT_EQ(e->ckpt.snapshot_index.load(), 0u);
  EXPECT_EQ(st.pending_floor_set, 1);

  set_pending(S + 100);
  uint64_t seq = 0;
  EXPECT_EQ(ledger_write_state_snapshot(e, &seq), SNAPSHOT_WRITTEN);
  EXPECT_EQ(seq, S);
  EXPECT_EQ(st.pending_floor_set, 1) << "still pending: the file could not be written";

  ASSERT_EQ(unlink((floor_path + "/occupied").c_str()), 0);
  ASSERT_EQ(rmdir(floor_path.c_str()), 0);
  write_load(leader, 36, 10, nullptr);
  EXPECT_EQ(ledger_write_state_snapshot(e, nullptr), SNAPSHOT_WRITTEN);
  EXPECT_EQ(st.pending_floor_set, 0);
  uint64_t floor = 0, pending = 0;
  ASSERT_EQ(install_floor_read(e, &floor, &pending, nullptr), 1);
  EXPECT_EQ(floor, 7u);
  EXPECT_EQ(pending, 0u);
}

// The chain base follows every published pair: with the hash chain on, lane 0's newest base is the chain head at
// the cut's seq; with it off, the base file records the mode only.
TEST(SnapshotPublish, TheChainBaseIsRecordedAtTheCut) {
  for (uint32_t mode : {1u, 0u}) {
    SCOPED_TRACE(mode);
    EngineOptions o;
    if (mode == 0) o.tweak = [](NodeConfig* c) { c->wal_chain_mode = 0; };
    TransferEngine leader(o);
    ASSERT_EQ(wal_chain_mode(leader.e()->wal), mode);
    setup_registry(leader);
    write_load(leader, 39, 40, nullptr);
    uint64_t seq = 0;
    ASSERT_EQ(ledger_write_state_snapshot(leader.e(), &seq), SNAPSHOT_WRITTEN);
    ASSERT_GT(seq, 0u);
    auto set = std::make_unique<WalChainBaseSet>();
    int present = 0;
    ASSERT_EQ(wal_chain_base_load((leader.path + "/wal").c_str(), set.get(), &present), 0);
    ASSERT_EQ(present, 1);
    EXPECT_EQ(set->mode, mode);
    if (mode == 0) {
      EXPECT_EQ(set->count[0], 0u);
      continue;
    }
    ASSERT_GE(set->count[0], 1u);
    const WalChainBase& newest = set->bases[0][0];
    EXPECT_EQ(newest.seq, seq);
    EXPECT_EQ(newest.known, 1);
    uint8_t head[WAL_CHAIN_HEAD_BYTES];
    ASSERT_EQ(wal_chain_head_at(leader.e()->wal, 0, seq, head), 1);
    EXPECT_EQ(memcmp(newest.head, head, WAL_CHAIN_HEAD_BYTES), 0);
  }
}

// Several lanes and no peers: each lane's position in the pair is what that lane had written at the cut, and the
// cursor keeps the same per-lane positions.
TEST(SnapshotPublish, SeveralLanesRecordEachLanesPositionAtTheCut) {
  EngineOptions o;
  o.lanes = 2;
  TransferEngine leader(o);
  setup_registry(leader);
  write_load(leader, 37, 60, nullptr);
  uint64_t seq = 0;
  ASSERT_EQ(ledger_write_state_snapshot(leader.e(), &seq), SNAPSHOT_WRITTEN);
  CheckpointLanes lanes{};
  ASSERT_EQ(pidx_store_peek_lanes(leader.path.c_str(), &lanes), 0);
  ASSERT_EQ(lanes.lane_count, 2u);
  uint64_t total = 0;
  for (uint32_t l = 0; l < 2; l++) {
    SCOPED_TRACE(l);
    EXPECT_EQ(lanes.batch_seq[l], wal_lane_last_written_seq(leader.e()->wal, l));
    EXPECT_EQ(leader.e()->ckpt.snapshot_lane_seqs[l].load(), lanes.batch_seq[l]);
    total += lanes.batch_seq[l];
  }
  EXPECT_GT(total, 0u);
  EXPECT_EQ(pair_of(leader).seq, seq);
}

// Several lanes with peers: the cut is exact only when the cluster's committed label (committed and applied) names
// the state seq, and the pair carries that label's term.
TEST(SnapshotPublish, SeveralLanesWithPeersCutOnlyAtTheClustersCommittedLabel) {
  struct Case {
    const char* name;
    uint64_t behind;  // how far the label lags the state
    int result;
  } cases[] = {{"the label names the state", 0, SNAPSHOT_WRITTEN}, {"the label lags it", 1, SNAPSHOT_DEFERRED}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EngineOptions o;
    o.lanes = 2;
    TransferEngine leader(o);
    setup_registry(leader);
    write_load(leader, 39, 30, nullptr);
    LedgerEngine* e = leader.e();
    ClusterState* c = e->runtime.cluster;
    ASSERT_NE(c, nullptr);
    const uint64_t S = e->applied.applied_seq.load();
    ASSERT_GT(S, 1u);
    c->peer_count = 1;  // stands for a clustered node: only the peer count is asked
    c->commit_index.store(S);
    c->stable_index.store(S - k.behind);
    c->stable_term.store(6);
    uint64_t seq = 0;
    EXPECT_EQ(ledger_write_state_snapshot(e, &seq), k.result);
    c->peer_count = 0;
    if (k.result == SNAPSHOT_WRITTEN) {
      PublishedPair p = pair_of(leader);
      EXPECT_EQ(p.seq, S);
      EXPECT_EQ(p.term, 6u);
    }
  }
}

// Once the evictor moved identities to the cold tier it writes a snapshot; that pair's dedup section still holds
// every identity, resident or evicted.
TEST(SnapshotPublish, TheEvictorSnapshotsWithTheEvictedIdentitiesInItsDedupSection) {
  EngineOptions o;
  o.tweak = [](NodeConfig* c) { snprintf(c->dedup_backend, sizeof(c->dedup_backend), "run"); };
  TransferEngine leader(o);
  setup_registry(leader);
  write_load(leader, 38, 80, nullptr);
  LedgerEngine* e = leader.e();
  IdentitySet before = identities_of(&e->partition_index);
  ASSERT_GT(before.size(), 20u);
  ExpireHotRing(e);
  e->config.dedup_hot_target_entries = 4;
  int64_t removed = engine_dedup_maybe_evict(e);
  ASSERT_GT(removed, 0);
  EXPECT_LT(identities_of(&e->partition_index).size(), before.size());
  EXPECT_EQ(e->ckpt.snapshot_index.load(), e->state_batch_seq.load());
  PublishedPair p = pair_of(leader);
  EXPECT_EQ(p.seq, e->ckpt.snapshot_index.load());
  for (const auto& [id, view] : before)
    EXPECT_EQ(p.dedup_identities.count(id), 1u);
}

}  // namespace
