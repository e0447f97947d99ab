// The boot's replay stage over a log a started leader wrote (replicated into a second engine's log): the state
// equals the leader's and the positions are the recovered seq + 1; the refusals and latches a node without the
// cluster can reach print their texts; several lanes hand out strictly rising, unique global seqs.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "apply/apply_test_support.h"
#include "apply/ledger_apply_gap.h"
#include "apply/ledger_boot_replay.h"
#include "apply/ledger_query_emit_backfill.h"
#include "apply/replicated_registry_support.h"
#include "checkpoint/snapshot_test_support.h"
#include "cluster/ledger_cluster.h"
#include "engine/ledger_engine_start.h"
#include "twophase/ledger_engine_twopc.h"
#include "wal/wal.h"

namespace {

using namespace reptest;

// Clears the commit-record seam whatever the test did.
struct CommitSeam {
  ~CommitSeam() { cluster_test_set_commit_state(0, -1, 0, 0); }
  void set(int status, uint64_t seq, uint64_t term) { cluster_test_set_commit_state(1, status, seq, term); }
};

// A leader with the registry and the shared seeded mix (plain batches, reservations settled both ways, tiered holds
// and transfers); answers the number of frames in its log.
uint64_t lead(TransferEngine& leader, uint32_t seed, int steps) {
  setup_registry(leader);
  snaptest::write_load(leader, seed, steps, nullptr);
  return waltest::read_lane(leader.w(), 0, true).frames.size();
}

// Appends the leader's frames with batch seq at or above `from` to the node's log.
void ship(TransferEngine& leader, TransferEngine& node, uint64_t from = 1) {
  for (const waltest::Frame& f : waltest::read_lane(leader.w(), 0, true).frames) {
    if (f.header.batch_seq < from) continue;
    ASSERT_EQ(wal_append_replica_frame(node.w(), &f.header, f.payload.data(), 0), 0) << f.header.batch_seq;
  }
}

struct Outcome {
  int rc = 0;
  std::string err;
  BootReplayResult out{};
};

Outcome replay(TransferEngine& node, const BootReplayInput& in = BootReplayInput{}) {
  Outcome o;
  char err[2048] = {};
  o.rc = recovery_replay_wal(node.e(), &in, &o.out, err, sizeof(err));
  o.err = err;
  return o;
}

void expect_positions(TransferEngine& node, uint64_t seq) {
  LedgerEngine* e = node.e();
  EXPECT_EQ(e->published_batch_seq.load(), seq);
  EXPECT_EQ(e->applied.applied_seq.load(), seq);
  EXPECT_EQ(e->next_global_batch_seq.load(), seq + 1);
  EXPECT_EQ(e->apply_driver.next_expected.load(), seq + 1);
  EXPECT_EQ(e->never_applied_seq.load(), 0u);
}

TEST(BootReplay, ReplayRebuildsTheLeadersStateAndPositions) {
  for (uint32_t seed : {3u, 11u}) {
    TransferEngine leader;
    uint64_t frames = lead(leader, seed, 120);
    ASSERT_GT(frames, 20u);
    TransferEngine node;
    ship(leader, node);
    applytest::LogCapture logs;
    Outcome o = replay(node);
    ASSERT_EQ(o.rc, 0) << o.err;
    EXPECT_EQ(o.out.wal_tail, frames);
    EXPECT_EQ(o.out.recovered_seq, frames);
    EXPECT_EQ(o.out.commit_bound, frames);
    EXPECT_EQ(o.out.applied_seq, frames);
    EXPECT_EQ(o.out.frames_applied, frames);
    EXPECT_EQ(o.out.frames_rejected + o.out.frames_corrupt, 0u);
    EXPECT_EQ(o.out.unapplied_seq, 0u);
    EXPECT_EQ(engine_halted(node.e()), 0);
    expect_positions(node, frames);
    EXPECT_EQ(node.e()->apply_driver.cursors[0].load(), frames);
    // The state is the leader's: fingerprint, digest, balances, open holds.
    EXPECT_EQ(engine_state_fingerprint(node.e()), engine_state_fingerprint(leader.e()));
    StateDigest a{}, b{};
    engine_state_digest(leader.e(), &a);
    engine_state_digest(node.e(), &b);
    EXPECT_EQ(memcmp(&a, &b, sizeof(a)), 0);
    for (uint64_t id : {1, 2, 3, 4, 5, 6, 11, 12, 21, 22}) {
      uint32_t ledger = id > 10 ? TIERED_LEDGER : LEDGER;
      EXPECT_EQ(node.net(id, ledger), leader.net(id, ledger)) << "account " << id;
    }
    EXPECT_TRUE(logs.of("replay_frames_skipped").empty());
    EXPECT_TRUE(logs.of("watermark_seed_below_reject").empty());
    // A write after the replay continues the log right above it.
    TransferResult result{};
    TransferRequest after = req("after-" + std::to_string(seed), 1, 2, 7);
    ASSERT_EQ(engine_transfer(node.e(), &after, &result), OK);
    EXPECT_EQ(node.e()->published_batch_seq.load(), frames + 1);
  }
}

// A snapshot's state is simulated by applying the first S frames before the stage runs with S as its snapshot.
void apply_prefix(TransferEngine& leader, TransferEngine& node, uint64_t through) {
  ApplyHistoryBatch batch{};
  ASSERT_EQ(apply_history_batch_init(&batch), 0);
  RecoveryReplayContext ctx{};
  ctx.engine = node.e();
  ctx.first_seq = 1;
  ctx.batch = &batch;
  for (const waltest::Frame& f : waltest::read_lane(leader.w(), 0, true).frames) {
    if (f.header.batch_seq > through) break;
    recovery_apply_frame(&f.header, f.payload.data(), uint32_t(f.payload.size()), &ctx);
  }
  apply_history_batch_flush(node.e(), &batch);
  apply_history_batch_free(&batch);
  if (ctx.emit_replay != nullptr) {
    EmitReport report{};
    engine_query_emit_replay_end(ctx.emit_replay, &report);
  }
  ASSERT_EQ(ctx.applied, through);
}

TEST(BootReplay, ReplayAboveASnapshotAppliesOnlyTheFramesAboveIt) {
  TransferEngine leader;
  uint64_t frames = lead(leader, 5, 80);
  TransferEngine node;
  ship(leader, node);
  uint64_t s = 20;
  apply_prefix(leader, node, s);
  BootReplayInput in{};
  in.snapshot_loaded = 1;
  in.snapshot_seq = s;
  in.snapshot_term = 0;
  Outcome o = replay(node, in);
  ASSERT_EQ(o.rc, 0) << o.err;
  EXPECT_EQ(o.out.frames_applied, frames - s);
  EXPECT_EQ(o.out.replay_base, s);
  EXPECT_EQ(o.out.recovered_seq, frames);
  EXPECT_EQ(o.out.dedup_rebuild_low, 0u);
  EXPECT_EQ(o.out.dedup_rebuild_high, s + 1);
  EXPECT_EQ(engine_state_fingerprint(node.e()), engine_state_fingerprint(leader.e()));
  expect_positions(node, frames);
}

// The log starts at 6 (a reset to 5), the snapshot claims 3: seqs 4 and 5 are nowhere.
TEST(BootReplay, WalGapAboveTheSnapshotRefusesWithoutPeersAndWarnsWithThem) {
  TransferEngine leader;
  lead(leader, 7, 10);
  struct Case {
    const char* name;
    uint32_t peers;
    bool refused;
  };
  const Case cases[] = {{"no peers", 0, true}, {"peers", 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransferEngine node;
    node.e()->config.peer_count = c.peers;
    ASSERT_EQ(wal_reset_to_snapshot(node.w(), 5), 0);
    ship(leader, node, 6);
    ASSERT_EQ(wal_oldest_retained_seq(node.w(), 0), 6u);
    applytest::LogCapture logs;
    BootReplayInput in{};
    in.snapshot_loaded = 1;
    in.snapshot_seq = 3;
    in.previous_generation_booted = 0;  // the refusal does not depend on which generation was booted
    Outcome out = replay(node, in);
    if (c.refused) {
      EXPECT_EQ(out.rc, -1);
      EXPECT_EQ(out.err,
                "WAL gap above snapshot: loaded snapshot covers seq=3 but the oldest retained WAL frame is seq=6, so "
                "committed transfers in (3, 6) exist in neither the snapshot nor the WAL. Refusing to start rather "
                "than serve a ledger that is silently short; restore the WAL for that range, or restore this node "
                "from a backup or a healthy peer.");
      EXPECT_EQ(logs.of("recovery_wal_gap_above_snapshot_fatal").size(), 1u);
      EXPECT_EQ(node.e()->published_batch_seq.load(), 0u) << "nothing replayed";
    } else {
      EXPECT_EQ(out.rc, 0) << out.err;
      ASSERT_EQ(logs.of("recovery_wal_gap_above_snapshot").size(), 1u);
      EXPECT_NE(logs.of("recovery_wal_gap_above_snapshot")[0].message.find("committed range (3, 6) is on no local"),
                std::string::npos);
      // No commit record on a node with peers: it comes up at the snapshot, the frames above stay for the leader.
      EXPECT_EQ(logs.of("recovery_warning").size(), 1u);
      EXPECT_EQ(out.out.recovered_seq, 3u);
      EXPECT_EQ(out.out.frames_applied, 0u);
    }
  }
}

TEST(BootReplay, CommitRecordRefusals) {
  TransferEngine leader;
  uint64_t frames = lead(leader, 9, 15);
  struct Case {
    const char* name;
    int status;
    uint64_t seq;
    std::string want;
  };
  const Case cases[] = {
      {"above the tail", 0, frames + 4,
       "commit meta seq " + std::to_string(frames + 4) + " exceeds local WAL tail " + std::to_string(frames)},
      {"unreadable format", -2, 0,
       "/cluster_commit.meta is a commit record of a format this build does not read; "
       "recreate the store or re-seed the node from a peer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransferEngine node;
    ship(leader, node);
    CommitSeam seam;
    seam.set(c.status, c.seq, 1);
    Outcome o = replay(node);
    EXPECT_EQ(o.rc, -1);
    EXPECT_NE(o.err.find(c.want), std::string::npos) << o.err;
  }
}

// A commit record below the log's tail bounds what the node claims committed, and one below the snapshot is raised
// to it; without peers nothing is capped.
TEST(BootReplay, CommitRecordBelowTheSnapshotIsRaisedToIt) {
  TransferEngine leader;
  uint64_t frames = lead(leader, 13, 40);
  TransferEngine node;
  ship(leader, node);
  apply_prefix(leader, node, 12);
  CommitSeam seam;
  seam.set(0, 8, 1);
  applytest::LogCapture logs;
  BootReplayInput in{};
  in.snapshot_loaded = 1;
  in.snapshot_seq = 12;
  Outcome o = replay(node, in);
  ASSERT_EQ(o.rc, 0) << o.err;
  ASSERT_EQ(logs.of("recovery_warning").size(), 1u);
  EXPECT_NE(logs.of("recovery_warning")[0].message.find("commit meta seq=8 lags snapshot seq=12"), std::string::npos);
  EXPECT_EQ(o.out.recovered_seq, 12u);
  EXPECT_EQ(o.out.commit_bound, frames);
  expect_positions(node, frames);
  EXPECT_EQ(engine_state_fingerprint(node.e()), engine_state_fingerprint(leader.e()));
}

// A frame with a ledger id in the reserved control range is no frame this build writes: a solo node refuses; a
// node with peers and a commit record latches a replay hole there and seeds its watermark below it.
TEST(BootReplay, UnappliedFrameVerdicts) {
  TransferEngine leader;
  uint64_t frames = lead(leader, 17, 20);
  std::vector<waltest::Frame> log = waltest::read_lane(leader.w(), 0, true).frames;
  // The odd frame: the leader's last transfer frame re-labelled, appended after the leader's frames.
  waltest::Frame odd;
  for (const waltest::Frame& f : log)
    if (f.header.frame_type == WAL_FRAME_TYPE_DATA) odd = f;
  ASSERT_NE(odd.header.batch_seq, 0u);
  odd.header.batch_seq = frames + 1;
  odd.header.global_seq = frames + 1;
  odd.header.ledger_id = int32_t(0xFFFFFFF5u);
  struct Case {
    const char* name;
    uint32_t peers;
    bool commit_record;
  };
  const Case cases[] = {{"solo", 0, false}, {"peers with a commit record", 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransferEngine node;
    node.e()->config.peer_count = c.peers;
    ship(leader, node);
    ASSERT_EQ(wal_append_replica_frame(node.w(), &odd.header, odd.payload.data(), 0), 0);
    CommitSeam seam;
    if (c.commit_record) seam.set(0, frames + 1, 1);
    applytest::LogCapture logs;
    Outcome out = replay(node);
    if (!c.commit_record) {
      EXPECT_EQ(out.rc, -1);
      EXPECT_NE(out.err.find("WAL replay did not apply committed transfer frame seq=" + std::to_string(frames + 1)),
                std::string::npos)
          << out.err;
      EXPECT_NE(out.err.find("its ledger_id 0xFFFFFFF5 is in the reserved control-frame range [0xFFFFFFF0, "
                             "0xFFFFFFFF]"),
                std::string::npos)
          << out.err;
      continue;
    }
    ASSERT_EQ(out.rc, 0) << out.err;
    EXPECT_EQ(node.e()->latches.replay_hole_seq.load(), frames + 1);
    EXPECT_EQ(out.out.unapplied_seq, frames + 1);
    EXPECT_EQ(node.e()->never_applied_seq.load(), frames + 1);
    EXPECT_EQ(node.e()->applied.applied_seq.load(), frames);
    EXPECT_EQ(node.e()->published_batch_seq.load(), frames + 1);
    EXPECT_EQ(logs.of("watermark_seed_below_reject").size(), 1u);
    EXPECT_EQ(logs.of("replay_frames_skipped").size(), 1u);
    for (uint64_t id : {1, 2, 3, 4, 5, 6, 11, 12, 21, 22}) {
      uint32_t ledger = id > 10 ? TIERED_LEDGER : LEDGER;
      EXPECT_EQ(node.net(id, ledger), leader.net(id, ledger)) << "account " << id;
    }
  }
}

// Without a commit record or a snapshot a node with peers cannot tell which of its frames committed.
TEST(BootReplay, PeersWithoutCommitRecordOrSnapshotRefuse) {
  TransferEngine leader;
  uint64_t frames = lead(leader, 19, 5);
  TransferEngine node;
  node.e()->config.peer_count = 1;
  ship(leader, node);
  applytest::LogCapture logs;
  Outcome out = replay(node);
  EXPECT_EQ(out.rc, -1);
  EXPECT_EQ(out.err, "cluster commit meta missing for seq " + std::to_string(frames) +
                         " on a node with peers and no snapshot: re-seed this node from a healthy peer (wipe its data "
                         "directory and rejoin) or restore it from a backup; see docs/operations/upgrade-policy.md");
  EXPECT_EQ(logs.of("recovery_commit_meta_missing").size(), 1u);
}

// The recovery mode is logged on several lanes only.
TEST(BootReplay, RecoveryModeIsLoggedOnSeveralLanesOnly) {
  for (uint32_t lanes : {1u, 2u}) {
    SCOPED_TRACE(lanes);
    xfertest::EngineOptions o;
    o.lanes = lanes;
    TransferEngine node(o);
    CommitSeam seam;
    seam.set(0, 0, 0);
    // The mode line is INFO, which the capture does not see: the log goes to a file.
    std::string path = node.path + "/info.log";
    FILE* sink = fopen(path.c_str(), "w");
    ASSERT_NE(sink, nullptr);
    ledger_log_configure(LOG_LEVEL_INFO, LOG_FORMAT_PLAIN);
    ledger_log_set_output(sink);
    Outcome out = replay(node);
    ledger_log_set_output(nullptr);
    ledger_log_configure(LOG_LEVEL_ERROR, LOG_FORMAT_PLAIN);
    fclose(sink);
    ASSERT_EQ(out.rc, 0) << out.err;
    bool logged = applytest::slurp(path).find(
                      "[recovery] multi-lane: peer_count=0 wasted-gseq-skip=yes "
                      "(committed_watermark=0)") != std::string::npos;
    EXPECT_EQ(logged, lanes > 1);
    // An empty log: positions start at 1.
    expect_positions(node, 0);
  }
}

// Two lanes under concurrent writers: along each lane the global seq strictly rises, no two frames share one, and a
// fresh start hands out 1 first.
TEST(BootReplay, SeveralLanesHandOutRisingUniqueGlobalSeqs) {
  xfertest::EngineOptions o;
  o.lanes = 2;
  TransferEngine node(o);
  EXPECT_EQ(node.e()->next_global_batch_seq.load(), 1u) << "a fresh start seeds the global seq at 1";
  for (uint64_t id = 1; id <= 8; id++)
    node.account(id);
  constexpr int WRITERS = 4, BATCHES = 60;
  // A pause between a submit's checks and its push widens the window in which another writer's batch can reach
  // the lane first: a global seq taken before the lane orders the batch would then run backwards.
  g_wal_test_faults.submit_pause_ms.store(1);
  std::vector<std::thread> threads;
  for (int t = 0; t < WRITERS; t++) {
    threads.emplace_back([&node, t] {
      for (int i = 0; i < BATCHES; i++) {
        std::vector<TransferRequest> batch;
        for (int k = 0; k < 1 + (i % 3); k++)
          batch.push_back(req("g" + std::to_string(t) + "-" + std::to_string(i) + "-" + std::to_string(k),
                              1 + uint64_t((t + k) % 8), 1 + uint64_t((t + k + 1) % 8), 1));
        std::vector<TransferResult> results(batch.size());
        std::vector<uint32_t> statuses(batch.size());
        engine_transfer_batch(node.e(), batch.data(), uint32_t(batch.size()), results.data(), statuses.data());
      }
    });
  }
  for (std::thread& t : threads)
    t.join();
  g_wal_test_faults.submit_pause_ms.store(0);
  std::set<uint64_t> seen;
  uint64_t data_frames = 0;
  uint32_t lanes_used = 0;
  for (uint32_t lane = 0; lane < 2; lane++) {
    waltest::LaneRead read = waltest::read_lane(node.w(), lane, true);
    ASSERT_FALSE(read.failed) << read.reason;
    uint64_t prev = 0;
    for (const waltest::Frame& f : read.frames) {
      uint64_t g = f.header.global_seq;
      EXPECT_GT(g, prev) << "lane " << lane << " batch seq " << f.header.batch_seq;
      EXPECT_TRUE(seen.insert(g).second) << "global seq " << g << " twice";
      prev = g;
      if (f.header.frame_type == WAL_FRAME_TYPE_DATA) data_frames++;
    }
    if (!read.frames.empty()) lanes_used++;
  }
  EXPECT_EQ(lanes_used, 2u);
  EXPECT_GE(data_frames, uint64_t(WRITERS * BATCHES));
  EXPECT_EQ(*seen.begin(), 1u);
}

}  // namespace
