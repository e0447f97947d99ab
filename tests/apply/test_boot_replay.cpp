// The boot's replay stage over a log a started leader wrote (replicated into a second engine's log): the state
// equals the leader's and the positions are the recovered seq + 1; the refusals and latches a node without the
// cluster can reach print their texts; several lanes hand out strictly rising, unique global seqs.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "apply/ledger_apply_gap.h"
#include "apply/ledger_boot_replay.h"
#include "apply/ledger_query_emit_backfill.h"
#include "apply/replicated_registry_support.h"
#include "cluster/ledger_cluster.h"
#include "foundation/ledger_endian.h"
#include "query/ledger_query_state.h"
#include "store/acct_store.h"
#include "store/ledger_segment.h"
#include "support/apply_test_support.h"
#include "support/node_api.h"
#include "support/snapshot_test_support.h"
#include "twophase/ledger_engine_twopc.h"
#include "wal/ledger_wal_record.h"
#include "wal/wal.h"

namespace {

using namespace reptest;

// The commit record the node's cluster reads at boot: beside its WAL.
std::string commit_record_path(TransferEngine& node) { return node.e()->runtime.cluster->commit_meta_path; }

// Writes a current record at (seq, term) there, or (old_format) one of an earlier format the reader refuses.
void write_commit_record(const std::string& path, uint64_t seq, uint64_t term, bool old_format = false) {
  if (!old_format) {
    ASSERT_EQ(cluster_commit_meta_write_at(path.c_str(), seq, term), 0) << path;
    return;
  }
  uint8_t bytes[CLUSTER_COMMIT_META_SIZE] = {};
  put_u64le(bytes, CLUSTER_COMMIT_META_MAGIC_V2);
  put_u64le(bytes + CLUSTER_COMMIT_META_OFF_SEQ, seq);
  put_u64le(bytes + CLUSTER_COMMIT_META_OFF_TERM, term);
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  ASSERT_EQ(fwrite(bytes, 1, sizeof(bytes), f), sizeof(bytes));
  fclose(f);
}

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
       "/wal/cluster_commit.meta is a commit record of a format this build does not read; "
       "recreate the store or re-seed the node from a peer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransferEngine node;
    ship(leader, node);
    write_commit_record(commit_record_path(node), c.seq, 1, c.status == -2);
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
  write_commit_record(commit_record_path(node), 8, 1);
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
    if (c.commit_record) write_commit_record(commit_record_path(node), frames + 1, 1);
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

// The last transfer frame of `source`'s log, placed at seq `at` (with another ledger id and payload when given).
waltest::Frame data_frame_at(TransferEngine& source, uint64_t at, const std::vector<uint8_t>* legacy = nullptr) {
  waltest::Frame odd;
  for (const waltest::Frame& f : waltest::read_lane(source.w(), 0, true).frames)
    if (f.header.frame_type == WAL_FRAME_TYPE_DATA) odd = f;
  EXPECT_NE(odd.header.batch_seq, 0u);
  odd.header.batch_seq = at;
  odd.header.global_seq = at;
  if (legacy != nullptr) {
    odd.header.ledger_id = 0;
    odd.payload = *legacy;
    odd.header.payload_len = uint32_t(legacy->size());
  }
  return odd;
}

// A committed transfer frame the replay cannot apply, by its cause and the node's shape. A solo node refuses
// (nothing re-applies a frame below the cursor); a node with peers and a commit record latches a replay hole at the
// frame and seeds its watermark below it; a halt raised by the frame refuses either way. Frames that failed to
// decode are reported as WAL corruption.
TEST(BootReplay, UnappliedFrameVerdictsByCauseAndShape) {
  // The leader's log ends with account 2 credited 4.5e18; another log posts from an account this node never
  // created, and two more credit account 2 with 4.5e18 each, which wraps its credits on the second.
  TransferEngine leader;
  uint64_t frames = lead(leader, 23, 20);
  constexpr uint64_t BIG = 4500000000000000000ull;
  ASSERT_EQ(post(leader.e(), req("big-1", 1, 2, BIG)).status, OK);
  frames += 1;
  TransferEngine foreign;
  setup_registry(foreign);
  commit_meta(foreign, META_KIND_ACCOUNT_CREATE,
              account_body(50, LEDGER, 0, INT64_MIN / 2, engine_hlc_now(foreign.e())));
  ASSERT_EQ(post(foreign.e(), req("foreign", 50, 1, 5)).status, OK);
  // Each other leader credits account 2 with 4.5e18 within its own limits; on this node the second wraps it.
  TransferEngine wrap_a, wrap_b;
  for (TransferEngine* w : {&wrap_a, &wrap_b}) {
    setup_registry(*w);
    ASSERT_EQ(post(w->e(), req(w == &wrap_a ? "wrap-4" : "wrap-5", w == &wrap_a ? 4 : 5, 2, BIG)).status, OK);
  }
  // A 33-byte frame on ledger id 0 is the legacy two-phase shape no binary writes: refused as corruption.
  const std::vector<uint8_t> legacy(33, 0x5A);
  const std::string seq = std::to_string(frames + 1);
  enum Cause { UNDECODABLE, UNKNOWN_ACCOUNT, WRAP };
  struct Case {
    const char* name;
    Cause cause;
    uint32_t peers;
    std::string refusal;  // empty: latched
    uint32_t latched_status;
  };
  const Case cases[] = {
      {"solo, undecodable", UNDECODABLE, 0,
       "WAL replay did not apply committed transfer frame seq=" + seq + " (" + ledger_status_str(ERR_CORRUPTION) +
           "); later frames applied on top of it and nothing re-applies a frame below the cursor. Refusing to start: "
           "restore this node from a backup or re-seed it from a snapshot",
       0},
      {"solo, unknown account", UNKNOWN_ACCOUNT, 0,
       "WAL replay did not apply committed transfer frame seq=" + seq + " (" + ledger_status_str(ERR_NOT_FOUND) +
           "); later frames applied on top of it and nothing re-applies a frame below the cursor. Refusing to start: "
           "restore this node from a backup or re-seed it from a snapshot",
       0},
      {"solo, a balance would wrap", WRAP, 0, "the engine halted during WAL replay (", 0},
      {"peers, undecodable", UNDECODABLE, 1, "", ERR_CORRUPTION},
      {"peers, unknown account", UNKNOWN_ACCOUNT, 1, "", ERR_NOT_FOUND},
      {"peers, a balance would wrap", WRAP, 1, "the engine halted during WAL replay (", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransferEngine node;
    node.e()->config.peer_count = c.peers;
    ship(leader, node);
    std::vector<waltest::Frame> odd;
    if (c.cause == UNDECODABLE) odd.push_back(data_frame_at(leader, frames + 1, &legacy));
    if (c.cause == UNKNOWN_ACCOUNT) odd.push_back(data_frame_at(foreign, frames + 1));
    if (c.cause == WRAP) {
      odd.push_back(data_frame_at(wrap_a, frames + 1));
      odd.push_back(data_frame_at(wrap_b, frames + 2));
    }
    for (const waltest::Frame& f : odd) {
      ASSERT_EQ(wal_append_replica_frame(node.w(), &f.header, f.payload.data(), 0), 0);
    }
    const std::string unapplied = std::to_string(frames + odd.size());
    if (c.peers != 0) write_commit_record(commit_record_path(node), frames + odd.size(), 1);
    applytest::LogCapture logs;
    Outcome out = replay(node);
    if (!c.refusal.empty()) {
      EXPECT_EQ(out.rc, -1);
      EXPECT_EQ(out.err.rfind(c.refusal, 0), 0u) << out.err;
      if (c.cause == WRAP) {
        EXPECT_NE(out.err.find("committed POSTED apply would overflow a balance counter"), std::string::npos)
            << out.err;
        EXPECT_NE(out.err.find("; first unapplied frame seq=" + unapplied +
                               "). Refusing to start; fix the cause and restart -- replay runs again"),
                  std::string::npos)
            << out.err;
        EXPECT_NE(engine_halted(node.e()), 0);
      }
      EXPECT_EQ(node.e()->latches.replay_hole_seq.load(), 0u);
      continue;
    }
    ASSERT_EQ(out.rc, 0) << out.err;
    EXPECT_EQ(node.e()->latches.replay_hole_seq.load(), frames + 1);
    auto latched = logs.of("replay_hole_latched");
    ASSERT_EQ(latched.size(), 1u);
    EXPECT_NE(latched[0].message.find("committed transfer frame seq=" + unapplied + " was NOT applied during replay (" +
                                      ledger_status_str(LedgerStatus(c.latched_status)) + ")"),
              std::string::npos)
        << latched[0].message;
    EXPECT_EQ(node.e()->applied.applied_seq.load(), frames) << "the watermark stops below the frame";
    EXPECT_EQ(node.e()->never_applied_seq.load(), frames + 1);
    auto skipped = logs.of("replay_frames_skipped");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_NE(skipped[0].message.find("[recovery] 1 frame(s) NOT applied during replay, the first at seq=" + unapplied),
              std::string::npos)
        << skipped[0].message;
    auto corrupt = logs.of("recovery_warning");
    EXPECT_EQ(out.out.frames_corrupt, c.cause == UNDECODABLE ? 1u : 0u);
    EXPECT_EQ(out.out.frames_rejected, c.cause == UNDECODABLE ? 0u : 1u);
    if (c.cause == UNDECODABLE) {
      ASSERT_EQ(corrupt.size(), 1u);
      EXPECT_EQ(corrupt[0].message,
                "[recovery] WARNING: 1 frames failed to decode (WAL corruption) — investigate data dir before "
                "proceeding\n");
    } else {
      EXPECT_TRUE(corrupt.empty());
    }
  }
}

// A node whose partition index is capped below what the log holds cannot reserve a slot for a committed frame: it
// refuses naming the knob to raise, never skipping the frame.
TEST(BootReplay, AFrameWithoutRoomInThePartitionIndexRefusesNamingTheCap) {
  TransferEngine leader;
  setup_registry(leader);
  // Open reservations stay resident in the partition index: more of them than the node's cap.
  for (int i = 0; i < 700; i++) {
    TransferResult result{};
    TransferRequest r = req("cap-" + std::to_string(i), 1 + uint64_t(i % 6), 1 + uint64_t((i + 1) % 6), 1);
    ASSERT_EQ(engine_reserve(leader.e(), &r, &result), OK) << i;
  }
  xfertest::EngineOptions o;
  o.partitions = 1;
  o.tweak = [](NodeConfig* c) { c->idem_slab_max_slots = 512; };
  TransferEngine node(o);
  ship(leader, node);
  applytest::LogCapture logs;
  Outcome out = replay(node);
  EXPECT_EQ(out.rc, -1);
  EXPECT_NE(
      out.err.find("a slot it needs could not be reserved (partition slab at its cap, idem_slab_max_slots=512, 0 = "
                   "derived from max_transfers). Raise idem_slab_max_slots (or max_transfers) and restart. "
                   "Refusing to start rather than skip a committed frame"),
      std::string::npos)
      << out.err;
  EXPECT_EQ(out.err.rfind("WAL replay could not apply frame seq=", 0), 0u) << out.err;
}

// A node with peers whose log runs past its commit record: the frames above it are not applied (the cap is
// engaged), the count is logged, and the node claims only the committed seq.
TEST(BootReplay, FramesAboveTheCommitRecordAreReportedAndNotApplied) {
  TransferEngine leader;
  uint64_t frames = lead(leader, 29, 20);
  for (uint64_t above : {1u, 3u}) {
    SCOPED_TRACE(above);
    TransferEngine node;
    node.e()->config.peer_count = 1;
    ship(leader, node);
    write_commit_record(commit_record_path(node), frames - above, 1);
    applytest::LogCapture logs;
    Outcome out = replay(node);
    ASSERT_EQ(out.rc, 0) << out.err;
    EXPECT_EQ(out.out.wal_tail, frames);
    EXPECT_EQ(out.out.recovered_seq, frames - above);
    EXPECT_EQ(out.out.frames_applied, frames - above);
    EXPECT_EQ(out.out.commit_bound, frames - above);
    expect_positions(node, frames - above);
    auto lines = logs.of("replay_above_committed");
    ASSERT_EQ(lines.size(), 1u);
    std::string want = "[recovery] WAL tail " + std::to_string(frames) + " is above committed " +
                       std::to_string(frames - above) + " — " + std::to_string(above) + " uncommitted entr" +
                       (above == 1 ? "y" : "ies") + " present in the log. cap=ENGAGED (not applied).";
    EXPECT_EQ(lines[0].message.rfind(want, 0), 0u) << lines[0].message;
  }
}

// Tiered frames leave their history to the emitter's walk during the replay; with no room left in the segment
// table it cannot write it, and the boot refuses naming max_segments rather than record the history as lost.
TEST(BootReplay, TieredHistoryWithAFullSegmentTableRefuses) {
  TransferEngine leader;
  lead(leader, 53, 60);
  uint64_t first_tiered = 0;
  for (const waltest::Frame& f : waltest::read_lane(leader.w(), 0, true).frames) {
    if (f.header.frame_type == WAL_FRAME_TYPE_DATA && first_tiered == 0 &&
        (f.header.ledger_id == TRANSFER_FRAME_KIND_TIERED_PAIR || f.header.ledger_id == TRANSFER_FRAME_KIND_GROUPS)) {
      first_tiered = f.header.batch_seq;
    }
  }
  ASSERT_NE(first_tiered, 0u) << "the seeded mix posts tiered transfers";
  TransferEngine node;
  ship(leader, node);
  SegmentDirectory* segments = node.e()->segments;
  ASSERT_NE(segments, nullptr);
  uint32_t max_segments = segments->max_segments;
  segments->max_segments = segments->count;
  segments->table_full.store(1);
  applytest::LogCapture logs;
  Outcome out = replay(node);
  segments->max_segments = max_segments;
  segments->table_full.store(0);
  EXPECT_EQ(out.rc, -1);
  EXPECT_EQ(out.err, "the query segment table is full (max_segments=" + std::to_string(node.e()->config.max_segments) +
                         ") and the tiered tail backfill must write committed history from seq " +
                         std::to_string(first_tiered) +
                         "; restart with a larger max_segments (nothing is lost, the WAL holds it)");
  auto lines = logs.of("recovery_segment_table_full");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].message.find("[recovery] the tiered tail backfill must write the history of committed frames "
                                  "from seq " +
                                  std::to_string(first_tiered) + " and the query segment table is FULL"),
            std::string::npos)
      << lines[0].message;
  EXPECT_NE(lines[0].message.find("(ceiling 16384)"), std::string::npos) << lines[0].message;
}

// A snapshot above the log's tail moves the log up to it, so the next frame follows the snapshot. A move that
// cannot be made durable refuses; with the disk healthy the log continues right above the snapshot.
TEST(BootReplay, ALogBelowTheSnapshotIsMovedUpOrTheBootRefuses) {
  TransferEngine leader;
  lead(leader, 59, 3);
  for (bool veto : {true, false}) {
    SCOPED_TRACE(veto ? "syncs fail" : "healthy");
    TransferEngine node;
    BootReplayInput in{};
    in.snapshot_loaded = 1;
    in.snapshot_seq = 20;
    Outcome out;
    {
      std::unique_ptr<applytest::SyncWatch> watch;
      if (veto) watch = std::make_unique<applytest::SyncWatch>(true, true);
      out = replay(node, in);
    }
    if (veto) {
      EXPECT_EQ(out.rc, -1);
      EXPECT_EQ(out.err, "wal_reset_to_snapshot(lane0 -> 20) failed during recovery");
      continue;
    }
    ASSERT_EQ(out.rc, 0) << out.err;
    waltest::Frame at_21 = data_frame_at(leader, 21);
    EXPECT_EQ(wal_append_replica_frame(node.w(), &at_21.header, at_21.payload.data(), 0), 0)
        << "the next frame follows the snapshot";
    expect_positions(node, 20);
  }
}

// An account-history log whose torn tail cannot even be read refuses before any frame is replayed.
TEST(BootReplay, AnAccountHistoryTailThatCannotBeRepairedRefuses) {
  TransferEngine leader;
  lead(leader, 31, 5);
  TransferEngine node;
  ship(leader, node);
  std::string log = std::string(engine_account_store_dir(node.e())) + "/accounts.history.log";
  unlink(log.c_str());
  ASSERT_EQ(symlink("accounts.history.log", log.c_str()), 0) << "a link to itself: every open fails";
  Outcome out = replay(node);
  unlink(log.c_str());
  EXPECT_EQ(out.rc, -1);
  EXPECT_EQ(out.err, std::string(engine_account_store_dir(node.e())) +
                         "/accounts.history.log ends in a torn append that could not be cut off (" + strerror(ELOOP) +
                         "): fix the disk error and restart");
  EXPECT_EQ(out.out.frames_applied, 0u);
  EXPECT_EQ(node.e()->replay_active.load(), 0u) << "the replay flag is lowered on the way out";
}

// The segment files of lane 0 of a WAL directory that hold frames, in segment order, with each frame's offset and batch
// seq (found by the frame magic and version at the start of each header).
struct WalFile {
  std::string path;
  std::vector<size_t> offsets;
  std::vector<uint64_t> seqs;
};
std::vector<WalFile> wal_files_with_frames(const std::string& wal_directory) {
  const std::string lane = wal_directory + "/lane_00";
  std::vector<std::string> names;
  if (DIR* dir = opendir(lane.c_str())) {
    for (dirent* d = readdir(dir); d != nullptr; d = readdir(dir))
      if (d->d_name[0] != '.') names.push_back(d->d_name);
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  uint8_t magic[4];
  put_u32le(magic, WAL_FRAME_MAGIC);
  std::vector<WalFile> out;
  for (const std::string& name : names) {
    WalFile f{lane + "/" + name, {}, {}};
    std::string bytes = applytest::slurp(f.path);
    for (size_t p = bytes.find(reinterpret_cast<const char*>(magic), 0, 4); p != std::string::npos;
         p = bytes.find(reinterpret_cast<const char*>(magic), p + 1, 4)) {
      if (p + WAL_FRAME_OFF_LEDGER_ID > bytes.size() || uint8_t(bytes[p + WAL_FRAME_OFF_VERSION]) != WAL_FORMAT_VERSION)
        continue;
      f.offsets.push_back(p);
      f.seqs.push_back(get_u64le(reinterpret_cast<const uint8_t*>(bytes.data()) + p + WAL_FRAME_OFF_BATCH_SEQ));
    }
    if (!f.offsets.empty()) out.push_back(f);
  }
  return out;
}

// A WAL frame whose header is damaged in the middle of the log (valid frames beyond it) fails the replay closed:
// the boot finishes and the node starts halted. The halt reason starts with the location and always ends with the
// remedy, however long the segment path (the location gives way in the fixed-size halt text).
TEST(BootReplay, MidLogDamageHaltsTheNodeButTheBootFinishes) {
  TransferEngine leader;
  uint64_t frames = lead(leader, 37, 20);
  TransferEngine node;
  ship(leader, node);
  std::vector<WalFile> files = wal_files_with_frames(wal_dir(node.w()));
  ASSERT_EQ(files.size(), 1u) << "one segment holds the log";
  const std::vector<size_t>& at = files[0].offsets;
  ASSERT_EQ(at.size(), size_t(frames));
  const std::string& segment = files[0].path;
  std::string bytes = applytest::slurp(segment);
  size_t victim = at[at.size() / 2];
  int fd = open(segment.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  uint8_t flipped = uint8_t(bytes[victim] ^ 0xFF);
  ASSERT_EQ(pwrite(fd, &flipped, 1, off_t(victim)), 1);
  close(fd);
  applytest::LogCapture logs;
  Outcome out = replay(node);
  ASSERT_EQ(out.rc, 0) << out.err;
  EXPECT_LT(out.out.wal_tail, frames) << "nothing past the damage is replayed";
  ASSERT_NE(engine_halted(node.e()), 0);
  std::string reason = node.e()->halt_message;
  EXPECT_EQ(reason.rfind("WAL replay failed closed on an integrity fault (status=17): bad WAL frame magic in ", 0), 0u)
      << reason;
  EXPECT_NE(reason.find(". The log past that point cannot be trusted -- halting reads+writes; re-seed this node from a "
                        "healthy peer, or restore it from backup"),
            std::string::npos)
      << reason;
}

// The query indexes after the replay: rebuilt before the call returns without the background thread (a failed
// rebuild is handed to it, one that could not re-create identities latches), deferred to it otherwise.
TEST(BootReplay, QueryIndexCatchUpAfterTheReplay) {
  TransferEngine leader;
  lead(leader, 41, 10);
  struct Case {
    const char* name;
    uint8_t background;
    int rebuild_answer;
    const char* event;
    bool reads_safe;
    bool missing_latched;
  } cases[] = {
      {"inline", 0, 0, "query_index_rebuild_on_recovery", true, false},
      {"inline, fails", 0, -1, "query_index_background_rebuild_scheduled", false, false},
      {"inline, identities missing", 0, -3, "query_index_rebuild_on_recovery", true, true},
      {"background", 1, 0, "query_index_rebuild_deferred", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransferEngine node;
    node.e()->config.query_index_rebuild_background = c.background;
    ship(leader, node);
    static int answer = 0;
    static int calls = 0;
    answer = c.rebuild_answer;
    calls = 0;
    ledger_query_rebuild_test_set_hook(
        [](LedgerEngine*, int, void*) {
          calls++;
          return answer;
        },
        nullptr);
    applytest::LogCapture logs;
    Outcome out = replay(node);
    ledger_query_rebuild_test_set_hook(nullptr, nullptr);
    ASSERT_EQ(out.rc, 0) << out.err;
    EXPECT_EQ(calls, c.background != 0 ? 0 : 1);
    EXPECT_EQ(logs.of(c.event).size(), 1u) << c.event;
    EXPECT_EQ(ledger_query_state_reads_safe(node.e()) != 0, c.reads_safe);
    EXPECT_EQ(node.e()->latches.dedup_missing_latched.load() != 0, c.missing_latched);
    if (c.missing_latched) {
      auto latched = logs.of("dedup_rebuild_missing_latched");
      ASSERT_EQ(latched.size(), 1u);
      EXPECT_NE(latched[0].message.find("the recovery query-index rebuild"), std::string::npos) << latched[0].message;
    }
  }
}

// A WAL segment lost from the middle of the log: the frames after it replay on top of the gap. A node without
// peers has nobody to refill it and refuses to start, naming the missing seqs; a node with peers whose commit
// record covers the gap starts with a replay hole latched at its first seq (it refuses admissions, the leader's
// snapshot install repairs it).
TEST(BootReplay, AWalSegmentLostFromTheMiddleRefusesASoloNodeAndLatchesOneWithPeers) {
  test_support::TempDir dir{"hole"};
  xfertest::EngineOptions o;
  o.tweak = [](NodeConfig* c) { c->wal_segment_bytes = 16384; };
  uint64_t frames = 0;
  std::string wal_directory;
  {
    TransferEngine leader(o, dir.path);
    frames = lead(leader, 43, 150);
    wal_directory = wal_dir(leader.w());
  }
  std::vector<WalFile> files = wal_files_with_frames(wal_directory);
  ASSERT_GE(files.size(), 3u) << "the log spans several segments";
  const WalFile& lost = files[1];
  uint64_t lo = lost.seqs.front(), hi = lost.seqs.back();
  ASSERT_EQ(files[0].seqs.back() + 1, lo);
  ASSERT_EQ(files[2].seqs.front(), hi + 1);
  ASSERT_LT(hi, frames);
  ASSERT_EQ(unlink(lost.path.c_str()), 0);
  const std::string range = std::to_string(lo) + ".." + std::to_string(hi);
  for (uint32_t peers : {0u, 1u}) {
    SCOPED_TRACE(peers == 0 ? "solo" : "peers with a commit record");
    // Each shape boots its own copy of the damaged directory.
    test_support::TempDir copy{"hole-copy"};
    std::filesystem::copy(dir.path, copy.path,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    NodeConfig c = opentest::test_config(copy.path);
    c.partition_count = 16;
    c.wal_max_payload_bytes = o.wal_max_payload;
    c.peer_count = peers;
    o.tweak(&c);
    if (peers != 0) write_commit_record(copy.path + "/wal/" + CLUSTER_COMMIT_META_FILE, frames, 1);
    std::string err;
    applytest::LogCapture logs;
    opentest::EnginePtr e = opentest::open_engine(c, &err);
    if (peers == 0) {
      auto lines = logs.of("replay_wal_hole_refused");
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].message.rfind("[recovery] refusing to start: WAL seqs " + range +
                                           " are in no segment and above the recovery base 0 (snapshot 0), so "
                                           "committed frames are lost",
                                       0),
                0u)
          << lines[0].message;
      EXPECT_EQ(err, "WAL hole: seqs " + range +
                         " are in no WAL segment and above the recovery base 0, so committed frames are missing. "
                         "Refusing to start: restore the missing segment from the WAL archive, restore the node from a "
                         "backup, or re-seed it from a healthy peer (runbooks.md 16b)");
      continue;
    }
    ASSERT_EQ(err, "");
    auto lines = logs.of("replay_wal_hole_latched");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "[recovery] WAL seqs " + range +
                                    " are in no segment and above the recovery base 0, within the committed bound " +
                                    std::to_string(frames) + ": latching (replay_hole_latched follows)\n");
    EXPECT_EQ(e->latches.replay_hole_seq.load(), lo);
    EXPECT_TRUE(logs.of("replay_wal_hole_refused").empty());
  }
}

// The account history's last records torn by a crash: the boot cuts them back to the last whole record before the
// replay, and the replay of their frame writes them again, so the node starts with its history whole.
TEST(BootReplay, ATornHistoryTailIsCutAndWrittenAgainByItsFrame) {
  test_support::TempDir dir{"torn"};
  std::string history;
  {
    TransferEngine leader(xfertest::EngineOptions(), dir.path);
    setup_registry(leader);
    history = std::string(engine_account_store_dir(leader.e())) + "/accounts.history.log";
  }
  std::string bytes = applytest::slurp(history);
  ASSERT_GT(bytes.size(), 40u);
  ASSERT_EQ(truncate(history.c_str(), off_t(bytes.size() - 20)), 0);
  NodeConfig c = opentest::test_config(dir.path);
  c.partition_count = 16;
  c.wal_max_payload_bytes = xfertest::EngineOptions().wal_max_payload;
  std::string err;
  applytest::LogCapture logs;
  opentest::EnginePtr e = opentest::open_engine(c, &err);
  ASSERT_EQ(err, "");
  EXPECT_EQ(logs.of("history_torn_batch_cut").size(), 1u);
  EXPECT_EQ(acct_store_history_cut_state(e->acct_store), HISTORY_CUT_NONE);
  EXPECT_EQ(applytest::slurp(history), bytes) << "the replayed frame wrote the cut records again";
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
    write_commit_record(commit_record_path(node), 0, 0);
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
