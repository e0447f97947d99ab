// The mirror artifacts writer: a mirror seeded from the published pair and fed the live log through T publishes a
// pair that holds the live state at T and that a fresh boot loads; the positions move and the previous generation
// becomes the fallback; a partition index that cannot follow puts the previous snapshot back; an evicting mirror is
// refused; a passed deadline skips only the query-index checkpoint; the reclaim behind the pair names its holder.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apply/ledger_emit_cert.h"
#include "checkpoint/ledger_ckpt_committed.h"
#include "checkpoint/ledger_ckpt_mirror.h"
#include "checkpoint/ledger_mirror_apply.h"
#include "checkpoint/ledger_mirror_artifacts.h"
#include "checkpoint/ledger_reclaim_floor.h"
#include "cluster/ledger_cluster.h"
#include "dedup/ledger_dedup_store.h"
#include "engine/ledger_engine_fingerprint.h"
#include "foundation/ledger_durable.h"
#include "foundation/ledger_log.h"
#include "support/apply_test_support.h"
#include "support/cluster_role.h"
#include "support/node_api.h"
#include "support/snapshot_test_support.h"

namespace {

using namespace snaptest;

uint64_t frame_seq(const WalFrameHeader& h) { return h.global_seq != 0 ? h.global_seq : h.batch_seq; }

// Every line at INFO and above, read back from a file (the capture hook sees WARN and above only).
struct InfoLog {
  FILE* file = tmpfile();
  InfoLog() {
    ledger_log_configure(LOG_LEVEL_INFO, LOG_FORMAT_PLAIN);
    ledger_log_throttle_set_window_ns(0);
    ledger_log_set_output(file);
  }
  ~InfoLog() {
    ledger_log_set_output(stderr);
    ledger_log_throttle_set_window_ns(1000000000ULL);
    waltest::quiet_logs();
    fclose(file);
  }
  std::vector<std::string> of(const char* event) {
    flockfile(file);  // another thread's line between the rewind and the seek back would overwrite the start
    fflush(file);
    rewind(file);
    std::vector<std::string> out;
    char line[4096];
    while (fgets(line, sizeof line, file) != nullptr)
      if (strstr(line, event) != nullptr) out.push_back(line);
    fseek(file, 0, SEEK_END);
    funlockfile(file);
    return out;
  }
};

// A live node in a directory that outlives it (for the boot), and a mirror of it brought to the live target.
struct Rig {
  waltest::TempDir dir;
  std::unique_ptr<TransferEngine> live;
  LedgerEngine* mirror = nullptr;
  std::string mirror_path;
  MirrorApplyContext ctx{};
  uint64_t base = 0, T = 0, term = 0;

  Rig() {
    live = std::make_unique<TransferEngine>(xfertest::EngineOptions(), dir.path);
    setup_registry(*live);
  }
  ~Rig() {
    close_mirror();
    live.reset();
  }
  LedgerEngine* e() { return live->e(); }
  uint64_t live_snapshot() {
    uint64_t seq = 0;
    EXPECT_EQ(ledger_write_state_snapshot(e(), &seq), SNAPSHOT_WRITTEN);
    return seq;
  }
  // Seeds a mirror from the published pair and feeds it the live log above its base through the live target.
  void build_mirror() {
    checkpoint_pick_target(e(), &T, &term);
    ASSERT_GT(T, 0u);
    NodeConfig c{};
    char path[CHECKPOINT_MIRROR_PATH_MAX];
    ASSERT_EQ(checkpoint_mirror_config_from_live(e(), &c, path, sizeof path), 0);
    mirror_path = path;
    mirror = new LedgerEngine();
    char err[1024] = {};
    int rc = ledger_init_checkpoint_mirror(mirror, &c, err, sizeof err);
    ASSERT_EQ(rc, 0) << err;
    uint64_t base_term = 0, pidx_seq = 0, coverage = 0;
    CheckpointLanes lanes{};
    const char* stage = nullptr;
    ASSERT_EQ(
        checkpoint_seed_mirror_from_live(mirror, e(), &base, &base_term, &lanes, &pidx_seq, &coverage, &stage, nullptr),
        0)
        << stage;
    ctx = MirrorApplyContext{};
    ctx.mirror = mirror;
    ctx.target_seq = T;
    waltest::LaneRead lane = waltest::read_lane(e()->wal, 0, true);
    ASSERT_FALSE(lane.failed) << lane.reason;
    for (const waltest::Frame& f : lane.frames) {
      uint64_t seq = frame_seq(f.header);
      if (seq <= base || seq > T) continue;
      checkpoint_mirror_apply_frame(&f.header, f.payload.data(), uint32_t(f.payload.size()), &ctx);
    }
    ASSERT_EQ(ctx.failed_frames, 0u);
    ASSERT_EQ(ctx.corrupt_frames, 0u);
    ASSERT_EQ(mirror->published_batch_seq.load(), T);
  }
  int write(uint64_t* out) { return checkpoint_write_mirror_artifacts(e(), mirror, &ctx, T, term, out); }
  void close_mirror() {
    if (mirror == nullptr) return;
    ledger_shutdown(mirror);
    delete mirror;
    mirror = nullptr;
    checkpoint_mirror_remove_tree(mirror_path.c_str());
  }
  PublishedPair pair() {
    const NodeConfig& c = e()->config;
    return read_pair(dir.path, c.partition_count, uint32_t(c.max_accounts));
  }
  std::map<std::string, std::string> live_accounts() {
    std::vector<AccountRecord> records(e()->config.max_accounts + 1);
    uint32_t n = ledger_account_dir_flatten(&e()->accounts, records.data(), uint32_t(records.size()));
    return accounts_by_id(records.data(), n);
  }
};

// The published pair is the live state at T; its files and the positions name T, the previous generation is the
// fallback; a fresh boot from the directory loads the pair and replays what was written after it.
TEST(MirrorArtifacts, ThePublishedPairIsTheLiveStateAtTAndABootLoadsIt) {
  // The partition index chained and incremental (the default), then compact.
  for (uint32_t incremental : {1u, 0u}) {
    SCOPED_TRACE(incremental != 0 ? "incremental partition index" : "compact partition index");
    Rig rig;
    rig.e()->config.pidx_incremental = incremental;
    write_load(*rig.live, 21, 40, nullptr);
    uint64_t s0 = rig.live_snapshot();
    write_load(*rig.live, 22, 60, nullptr);
    rig.build_mirror();
    ASSERT_GT(rig.T, s0);
    ASSERT_EQ(rig.base, s0);
    ASSERT_EQ(engine_state_fingerprint(rig.mirror), engine_state_fingerprint(rig.e()));
    uint64_t passes = rig.e()->reclaim->reclaim_passes.load();

    uint64_t out = 0;
    ASSERT_EQ(rig.write(&out), 0);
    EXPECT_EQ(out, rig.T);

    PublishedPair p = rig.pair();
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.seq, rig.T);
    EXPECT_EQ(p.term, rig.term);
    EXPECT_EQ(p.pidx_seq, rig.T);
    EXPECT_EQ(p.lanes.lane_count, 1u);
    EXPECT_EQ(p.lanes.global_seq, rig.T);
    EXPECT_EQ(p.lanes.lane_seqs[0], rig.T);
    EXPECT_EQ(p.pidx_lanes.lane_count, 1u);
    EXPECT_EQ(p.pidx_lanes.batch_seq[0], rig.T);
    EXPECT_EQ(p.pidx_lanes.segment_id[0], wal_segment_id_for_seq_lane(rig.e()->wal, 0, rig.T));
    EXPECT_EQ(p.accounts, rig.live_accounts());
    EXPECT_FALSE(p.holds.empty()) << "the load leaves reservations open";
    EXPECT_EQ(p.holds, holds_of(rig.e()));
    IdentitySet identities = identities_of(&rig.e()->partition_index);
    EXPECT_FALSE(identities.empty());
    EXPECT_EQ(p.pidx_identities, identities);
    EXPECT_EQ(p.dedup_identities, identities);
    uint64_t prev = 0;
    ASSERT_EQ(snapshot_store_read_prev_seq(rig.dir.path.c_str(), &prev), 0);
    EXPECT_EQ(prev, s0) << "the replaced generation is kept as .prev";

    EngineCheckpointCursor& c = rig.e()->ckpt;
    EXPECT_EQ(c.snapshot_index.load(), rig.T);
    EXPECT_EQ(c.snapshot_term.load(), rig.term);
    EXPECT_EQ(c.snapshot_lane_seqs[0].load(), rig.T);
    EXPECT_EQ(c.fallback_seq.load(), s0);
    EXPECT_EQ(c.fallback_lane_seqs[0].load(), s0);
    EXPECT_EQ(rig.e()->reclaim->reclaim_passes.load(), passes + 1);
    EXPECT_EQ(c.reclaim_floor.load(), s0) << "held at the fallback generation";
    EXPECT_EQ(rig.e()->reclaim->reclaim_holder.load(), RECLAIM_HOLDER_FALLBACK);
    EXPECT_GT(rig.e()->ckpt_committed->last_pair_write_ns.load(), 0u);

    // Writes after the pair; the boot loads the pair at T and replays them from the log.
    write_load(*rig.live, 23, 30, nullptr);
    uint64_t end = rig.e()->published_batch_seq.load();
    ASSERT_GT(end, rig.T);
    uint64_t fingerprint = engine_state_fingerprint(rig.e());
    rig.close_mirror();
    rig.live.reset();
    TransferEngine boot(xfertest::EngineOptions(), rig.dir.path);
    EXPECT_EQ(boot.e()->ckpt.snapshot_index.load(), rig.T) << "booted from the mirror's pair";
    EXPECT_EQ(boot.e()->published_batch_seq.load(), end);
    EXPECT_EQ(engine_state_fingerprint(boot.e()), fingerprint);
  }
}

// A cold tier that claims coverage, as one that evicted identities would.
uint64_t evicted_coverage(DedupStoreHandle*) { return 17; }

// A refused write leaves the published pair, the positions and the WAL as they were.
TEST(MirrorArtifacts, ARefusedWriteLeavesThePreviousPairAndPositions) {
  static DedupStoreOps evicting{};
  evicting.name = "evicting";
  evicting.coverage_seq = evicted_coverage;
  static DedupStoreHandle evicting_handle{&evicting, nullptr};
  static DedupStoreHandle* own = nullptr;
  struct Case {
    const char* what;
    const char* event;
    std::string (*line)(uint64_t T);  // the message, or its start when `whole` is false
    bool whole;
    void (*arm)(Rig&);
    void (*disarm)(Rig&);
  } cases[] = {
      {"a partition index that cannot follow", "checkpoint_pidx_publish_failed",
       [](uint64_t T) {
         return "[checkpoint] partition-index publish FAILED at seq=" + std::to_string(T) +
                " after the state snapshot was already published; rolled back to the retained generation (rc=0). "
                "Without the rollback this leaves pidx_seq<" +
                std::to_string(T) + " on disk and wedges every later checkpoint at stage=pidx-seq-mismatch\n";
       },
       true,
       [](Rig&) {
         g_veto_name = "partition_idx";
         g_ledger_sync_observer = veto_by_name;
       },
       [](Rig&) {
         g_ledger_sync_observer = nullptr;
         g_veto_name.clear();
       }},
      {"a snapshot that cannot be written", "checkpoint_snapshot_write_failed",
       [](uint64_t T) { return "[checkpoint] snapshot write at seq " + std::to_string(T) + " into "; }, false,
       [](Rig&) {
         g_veto_name = "state_snapshot";
         g_ledger_sync_observer = veto_by_name;
       },
       [](Rig&) {
         g_ledger_sync_observer = nullptr;
         g_veto_name.clear();
       }},
      {"a mirror with a cold tier", "checkpoint_mirror_evicted",
       [](uint64_t) {
         return std::string(
             "[checkpoint] mirror cold-tier coverage=17 is non-zero — the mirror must stay fully resident (never "
             "evict); refusing to ship a possibly-incomplete snapshot as complete\n");
       },
       true,
       [](Rig& r) {
         own = r.mirror->dedup_store;
         r.mirror->dedup_store = &evicting_handle;
       },
       [](Rig& r) { r.mirror->dedup_store = own; }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Rig rig;
    write_load(*rig.live, 31, 40, nullptr);
    uint64_t s0 = rig.live_snapshot();
    write_load(*rig.live, 32, 40, nullptr);
    rig.build_mirror();
    std::string before = applytest::slurp(rig.dir.path + "/state_snapshot.dat");
    uint64_t reclaimed = wal_reclaimed_through(rig.e()->wal, 0);
    uint64_t passes = rig.e()->reclaim->reclaim_passes.load();
    uint64_t out = 0;
    int rc;
    {
      applytest::LogCapture logs;
      k.arm(rig);
      rc = rig.write(&out);
      k.disarm(rig);
      auto lines = logs.of(k.event);
      ASSERT_EQ(lines.size(), 1u);
      std::string want = k.line(rig.T);
      if (k.whole) {
        EXPECT_EQ(lines[0].message, want);
      } else {
        EXPECT_EQ(lines[0].message.compare(0, want.size(), want), 0) << lines[0].message;
      }
      EXPECT_EQ(lines[0].level, LOG_LEVEL_ERROR);
    }
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(out, 0u);
    PublishedPair p = rig.pair();
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.seq, s0);
    EXPECT_EQ(p.pidx_seq, s0);
    EXPECT_EQ(applytest::slurp(rig.dir.path + "/state_snapshot.dat"), before) << "the previous snapshot is back";
    EXPECT_EQ(rig.e()->ckpt.snapshot_index.load(), s0);
    EXPECT_EQ(rig.e()->ckpt.fallback_seq.load(), 0u) << "the fallback moves only with a publish";
    EXPECT_EQ(rig.e()->reclaim->reclaim_passes.load(), passes) << "no reclaim behind a pair that was not published";
    EXPECT_EQ(wal_reclaimed_through(rig.e()->wal, 0), reclaimed);
    // The same mirror publishes once the fault is gone.
    ASSERT_EQ(rig.write(&out), 0);
    EXPECT_EQ(rig.pair().seq, rig.T);
  }
  uint64_t out = 0;
  EXPECT_EQ(checkpoint_write_mirror_artifacts(nullptr, nullptr, nullptr, 5, 1, &out), -1);
}

// The first pair has no previous generation to roll back to: the line says the rollback failed, and the positions
// stay where they were until a later write publishes a coherent pair.
TEST(MirrorArtifacts, APartitionIndexFailureWithNothingToRollBackToSaysSo) {
  Rig rig;
  write_load(*rig.live, 35, 40, nullptr);
  rig.build_mirror();
  ASSERT_EQ(rig.base, 0u);
  uint64_t out = 0;
  int rc;
  {
    applytest::LogCapture logs;
    g_veto_name = "partition_idx";
    g_ledger_sync_observer = veto_by_name;
    rc = rig.write(&out);
    g_ledger_sync_observer = nullptr;
    g_veto_name.clear();
    auto lines = logs.of("checkpoint_pidx_publish_failed");
    ASSERT_EQ(lines.size(), 1u);
    const std::string suffix =
        " -- ROLLBACK FAILED, no retained generation; this node's checkpoints are now wedged and its WAL will not "
        "reclaim until the seed self-heal republishes\n";
    ASSERT_GT(lines[0].message.size(), suffix.size());
    EXPECT_EQ(lines[0].message.substr(lines[0].message.size() - suffix.size()), suffix);
    EXPECT_EQ(lines[0].message.find("(rc=0)"), std::string::npos) << lines[0].message;
  }
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(rig.e()->ckpt.snapshot_index.load(), 0u);
  ASSERT_EQ(rig.write(&out), 0);
  PublishedPair p = rig.pair();
  EXPECT_EQ(p.seq, rig.T);
  EXPECT_EQ(p.pidx_seq, rig.T);
}

// A checkpoint whose deadline passed while the pair was written still publishes it, without the query-index
// checkpoint.
TEST(MirrorArtifacts, APassedDeadlineSkipsOnlyTheQueryIndexCheckpoint) {
  Rig rig;
  write_load(*rig.live, 41, 40, nullptr);
  rig.live_snapshot();
  write_load(*rig.live, 42, 20, nullptr);
  rig.build_mirror();
  rig.e()->ckpt_committed->deadline_ns.store(1);
  applytest::LogCapture logs;
  uint64_t out = 0;
  EXPECT_EQ(rig.write(&out), 0);
  EXPECT_EQ(out, rig.T);
  EXPECT_EQ(rig.e()->ckpt_committed->qidx_skipped_deadline.load(), 1u);
  auto lines = logs.of("index_checkpoint_skipped_deadline");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "[checkpoint] query-index checkpoint NOT published at seq=" + std::to_string(rig.T) +
                                  ": the checkpoint's deadline passed after the snapshot and pidx were published\n");
  EXPECT_EQ(rig.e()->ckpt.snapshot_index.load(), rig.T);
  EXPECT_EQ(rig.pair().seq, rig.T);
}

// The first checkpoint has no fallback generation: peers' floors above T are clamped to it and the boundary holds.
TEST(MirrorArtifacts, AFloorAboveTheSnapshotIsClampedToItAndNamed) {
  Rig rig;
  write_load(*rig.live, 51, 40, nullptr);
  rig.build_mirror();
  ASSERT_EQ(rig.base, 0u) << "nothing published before";
  // The node alone reports itself applied well past T.
  std::optional<test_support::ClusterRoleScope> alone;
  alone.emplace(rig.e()->runtime.cluster, RAFT_ROLE_LEADER, cluster_current_term(rig.e()->runtime.cluster), 0u);
  alone->set_self_applied(rig.T + 50);
  // Without an emit certificate: its segment mark, synced through T by the write, would hold lane 0 at T first.
  rig.e()->emit_cert->issued.store(0);
  applytest::LogCapture logs;
  uint64_t out = 0;
  int rc = rig.write(&out);
  alone.reset();
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(rig.e()->ckpt.reclaim_floor.load(), rig.T);
  EXPECT_EQ(rig.e()->reclaim->reclaim_holder.load(), RECLAIM_HOLDER_BOUNDARY);
  auto lines = logs.of("reclaim_above_snapshot");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "[checkpoint] lane=0 reclaim floor " + std::to_string(rig.T + 50) +
                                  " exceeds the snapshot boundary " + std::to_string(rig.T) +
                                  " — clamping. Freeing above the boundary leaves a restart unable to replay the gap, "
                                  "and it is reported as a clean recovery\n");
  auto held = logs.of("reclaim_floor_held");
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].level, LOG_LEVEL_WARN);
  EXPECT_EQ(held[0].message, "[checkpoint] WAL reclaim floor held at " + std::to_string(rig.T) +
                                 " by snapshot boundary (uncapped " + std::to_string(rig.T + 50) + ", snapshot_seq " +
                                 std::to_string(rig.T) + ")\n");
  EXPECT_LE(wal_reclaimed_through(rig.e()->wal, 0), rig.T) << "nothing above the boundary is freed";
}

// A floor the fallback generation holds is said at INFO; a publish that rotated a readable .prev clears the
// fallback-unusable flag.
TEST(MirrorArtifacts, TheFallbackHoldIsInfoAndAReadablePrevClearsTheUnusableFlag) {
  Rig rig;
  write_load(*rig.live, 61, 40, nullptr);
  uint64_t s0 = rig.live_snapshot();
  write_load(*rig.live, 62, 40, nullptr);
  rig.build_mirror();
  rig.e()->snapshot_words.fallback_unusable.store(1);
  InfoLog log;
  uint64_t out = 0;
  ASSERT_EQ(rig.write(&out), 0);
  EXPECT_EQ(rig.e()->reclaim->reclaim_holder.load(), RECLAIM_HOLDER_FALLBACK);
  auto held = log.of("reclaim_floor_held");
  ASSERT_EQ(held.size(), 1u);
  EXPECT_NE(held[0].find("INFO"), std::string::npos) << held[0];
  EXPECT_NE(held[0].find("[checkpoint] WAL reclaim floor held at " + std::to_string(s0) +
                         " by snapshot fallback generation (uncapped " + std::to_string(rig.T) + ", snapshot_seq " +
                         std::to_string(rig.T) + ")"),
            std::string::npos)
      << held[0];
  EXPECT_EQ(rig.e()->snapshot_words.fallback_unusable.load(), 0);
  auto restored = log.of("fallback_generation_restored");
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_NE(restored[0].find("(seq=" + std::to_string(s0) + ")"), std::string::npos) << restored[0];
  EXPECT_EQ(log.of("checkpoint_mirror_written").size(), 1u);
}

}  // namespace
