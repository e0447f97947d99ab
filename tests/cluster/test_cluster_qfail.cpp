// Quorum failure and deposed ranges over a real replicated WAL: the floor that releases writers as success, the
// step-down before a same-term discard, the recovery that truncates the failed suffix, the stranded and
// failed-then-kept checks (halting by default), the latch retry the heartbeat runs, and the deposed range released
// by a successor's commit, re-queued behind the new term's frame, or failed at its deadline.
#include <gtest/gtest.h>

#include "cluster/cluster_raft_work_test_support.h"

namespace {

using namespace rwtest;
using clustertest::LogCapture;

using QuorumFailure = RaftWorkTest;

// The handler takes the larger of the lane's commit and the WAL's quorum-acked seq as the floor,
// releases writers up to it and fails the others. With commit 14 and quorum-acked 18, writers
// 10..18 succeed, 19 and 20 fail, and the log is cut back to 18.
TEST_F(QuorumFailure, WritersAtOrBelowTheQuorumFloorAreReleasedAndTheRestFailed) {
  struct Case {
    const char* name;
    uint64_t lane_commit, wal_acked;
    uint64_t acked_through;  // [10, acked_through] released; the rest of [10, 20] failed
    uint64_t tail_after;     // the lane's last seq once the recovery ran
    uint32_t latched_after;
  };
  const Case cases[] = {
      {"commit 25 covers it all", 25, 0, 20, 20, 0},
      {"commit 14 splits it", 14, 0, 14, 14, 0},
      {"quorum-acked 18 raises the floor", 14, 18, 18, 18, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The fixture's SetUp has already run once for the test, so each case tears it down and builds
    // a new one; otherwise the log, latch and halt events of one case would leak into the next.
    TearDown();
    SetUp();
    make_node();
    open_wal(1);
    write_frames(0, 20, 2);
    attach();
    lead(2);
    // Raises the WAL's own quorum-acked mark and leaves lane_commit at 14, so the expected 18 can
    // come only from the WAL.
    if (k.wal_acked != 0) wal_on_quorum_ack_range(wal.get(), 0, k.wal_acked, k.wal_acked);
    c()->lane_commit[0].store(k.lane_commit);
    park(0, 10, 20);
    cluster_handle_quorum_failure(c(), 0, 10, 20, 1);  // an earlier term: no step-down
    EXPECT_EQ(outcomes(0, 10, k.acked_through), ACKED);
    if (k.acked_through < 20) {
      EXPECT_EQ(outcomes(0, k.acked_through + 1, 20), FAILED);
    }
    EXPECT_EQ(wal_lane_last_written_seq(wal.get(), 0), k.tail_after);
    EXPECT_EQ(latched(), k.latched_after);
    EXPECT_EQ(cluster_raft_role(c()), RAFT_ROLE_LEADER);
    EXPECT_TRUE(engine.halt_events.empty());
  }
}

// The term argument decides whether the leader gives up its role: 4, the current term, makes it
// step down, while 3 and 0 leave it leading. Commit 9 lies just below the range, so 10..12 fails
// whole in each case. The step-down has to come first because a Raft leader must not remove
// entries from its own log.
TEST_F(QuorumFailure, ASameTermFailureStepsDownFirstAnEarlierTermDoesNot) {
  struct Case {
    uint64_t term;
    RaftRole role_after;
    size_t stepdown_lines;
  };
  for (const Case& k : {Case{4, RAFT_ROLE_FOLLOWER, 1}, Case{3, RAFT_ROLE_LEADER, 0}, Case{0, RAFT_ROLE_LEADER, 0}}) {
    SCOPED_TRACE(k.term);
    TearDown();
    SetUp();
    make_node();
    open_wal(1);
    write_frames(0, 12, 4);
    attach();
    lead(4);
    c()->lane_commit[0].store(9);
    park(0, 10, 12);
    LogCapture logs;
    cluster_handle_quorum_failure(c(), 0, 10, 12, k.term);
    EXPECT_EQ(outcomes(0, 10, 12), FAILED);
    EXPECT_EQ(cluster_raft_role(c()), k.role_after);
    EXPECT_EQ(logs.of("quorum_failure_stepdown").size(), k.stepdown_lines);
    EXPECT_EQ(c()->current_term.load(), 4u);
    if (k.role_after == RAFT_ROLE_FOLLOWER) {
      EXPECT_EQ(c()->leader_id.load(), 0u);
    }
    // Own frames of term 4: the same-term ceiling 4 admits them; the earlier-term ceiling 3 still discards them as
    // this node's own tail.
    EXPECT_EQ(wal_lane_last_written_seq(wal.get(), 0), 9u);
    EXPECT_EQ(latched(), 0u);
  }
}

// A cut is stranded when its first discarded seq is at or below the applied position, since the
// engine then holds the effect of a frame the log has lost. From 40 with 40 applied counts,
// because 40 itself is gone; with 39 applied it does not. A truncated_from of 0 means no cut,
// whatever was applied.
TEST_F(QuorumFailure, ATruncationBelowTheAppliedPositionIsStrandedAndHaltsByDefault) {
  struct Case {
    const char* name;
    uint64_t truncated_from, applied;
    uint32_t source;
    bool halt_setting;
    int result;
    const char* event;
    const char* source_text;
  };
  const Case cases[] = {
      {"from 40 with 45 applied", 40, 45, 0, true, 1, "quorum_failstop_stranded", "quorum-failure"},
      {"from 40 with 40 applied", 40, 40, 3, true, 1, "chain_repair_stranded", "chain-repair"},
      {"setting off: logged, no halt", 40, 45, 2, false, 1, "ae_conflict_stranded", "AppendEntries-conflict"},
      {"applied below the cut", 40, 39, 0, true, 0, nullptr, nullptr},
      {"no truncation", 0, 45, 1, true, 0, nullptr, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TearDown();
    SetUp();
    make_node(false, k.halt_setting);
    open_wal(1);
    attach();
    engine.applied_frames = k.applied;
    LogCapture logs;
    EXPECT_EQ(cluster_check_truncation_stranded(c(), 0, k.truncated_from, k.source), k.result);
    // The result reports stranding, not halting: with the setting off the call still returns 1,
    // counts and logs, but neither halts nor latches.
    bool halts = k.result == 1 && k.halt_setting;
    EXPECT_EQ(engine.halt_events.size(), halts ? 1u : 0u);
    EXPECT_EQ(latched(), halts ? uint32_t(ERR_CORRUPTION) : 0u);  // failed closed
    uint64_t counted = c()->quorum_failstop_stranded_total.load() + c()->ae_conflict_stranded_total.load() +
                       c()->chain_repair_stranded_total.load();
    EXPECT_EQ(counted, uint64_t(k.result));
    if (k.event == nullptr) continue;
    std::vector<LogCapture::Line> lines = logs.of(k.event);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].message.find(std::string("[cluster] ") + k.source_text + " truncation discarded lane=0"),
              std::string::npos)
        << lines[0].message;
    if (halts) {
      EXPECT_EQ(engine.halt_events[0], "stranded_halt");
      EXPECT_EQ(engine.halt_reasons[0].rfind(std::string("[cluster] ") + k.source_text + " truncation stranded", 0), 0u)
          << engine.halt_reasons[0];
    }
  }
}

// Floor 39 fails writers 40..50 and cuts the log from 40, although 45 is applied. The recovery
// must therefore leave the latch at ERR_CORRUPTION, not clear it as it does when no applied frame
// is lost.
TEST_F(QuorumFailure, AFailedRangeWhoseDiscardStrandsAppliedStateHalts) {
  make_node();
  open_wal(1);
  write_frames(0, 50, 2);
  attach();
  lead(2);
  c()->lane_commit[0].store(39);
  engine.applied_frames = 45;
  park(0, 40, 50);
  cluster_handle_quorum_failure(c(), 0, 40, 50, 1);
  EXPECT_EQ(outcomes(0, 40, 50), FAILED);
  EXPECT_EQ(wal_lane_last_written_seq(wal.get(), 0), 39u);
  ASSERT_EQ(engine.halt_events.size(), 1u);
  EXPECT_EQ(engine.halt_events[0], "stranded_halt");
  EXPECT_EQ(latched(), uint32_t(ERR_CORRUPTION));
  EXPECT_EQ(c()->quorum_failstop_stranded_total.load(), 1u);
}

// The WAL keeps a record of writers answered as failed, and the check reports those whose frames a
// recovery left in the log. Such a frame could still commit, which would contradict the answer its
// writer already got.
TEST_F(QuorumFailure, FramesKeptUnderFailedWritersAreReportedOnceAndHalt) {
  make_node();
  open_wal(1);
  attach();
  park(0, 12, 12);
  wal_on_quorum_failure_range(wal.get(), 0, 12, 12);  // the WAL remembers 12 as failed yet kept
  LogCapture logs;
  // 15 is one past the last frame that may have been kept, hence the 14 in the message; the final
  // 1 selects the quorum-latch-retry wording.
  EXPECT_EQ(cluster_check_failed_then_kept(c(), 0, 15, 1), 1);
  std::vector<LogCapture::Line> lines = logs.of("quorum_failed_then_kept");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].message.find("[cluster] quorum-latch-retry recovery lane=0 KEPT frames from 12 (through at most "
                                  "14)"),
            std::string::npos)
      << lines[0].message;
  ASSERT_EQ(engine.halt_events.size(), 1u);
  EXPECT_EQ(engine.halt_events[0], "failed_then_kept_halt");
  EXPECT_EQ(latched(), uint32_t(ERR_CORRUPTION));
  EXPECT_EQ(c()->failed_then_kept_total.load(), 1u);
  EXPECT_EQ(cluster_check_failed_then_kept(c(), 0, 15, 1), 0);  // reading cleared it
}

// The heartbeat tick and the direct call must have the same effect: the lane is cut back to its
// commit of 14 and the latch clears. The node is a follower here, so the recovery does not depend
// on leading.
TEST_F(QuorumFailure, TheHeartbeatRetriesTheRecoveryOfALatchedWal) {
  for (bool via_heartbeat : {true, false}) {
    SCOPED_TRACE(via_heartbeat);
    TearDown();
    SetUp();
    make_node();
    open_wal(1);
    write_frames(0, 20, 1);
    attach();
    follow(1, 2);
    c()->lane_commit[0].store(14);
    park(0, 15, 20);
    wal_on_quorum_failure_range(wal.get(), 0, 15, 20);  // latched, nothing recovered yet
    // Checked first, so that the 0 below proves the retry cleared the latch, not that it was never
    // set.
    ASSERT_EQ(latched(), uint32_t(ERR_QUORUM_TIMEOUT));
    if (via_heartbeat) {
      cluster_sim_heartbeat_thread_tick(c());
    } else {
      cluster_sim_quorum_latch_retry(c());
    }
    EXPECT_EQ(latched(), 0u);
    EXPECT_EQ(wal_lane_last_written_seq(wal.get(), 0), 14u);
    EXPECT_TRUE(engine.halt_events.empty());
  }
}

TEST_F(QuorumFailure, TheLatchRetryThatStrandsAppliedStateHalts) {
  make_node();
  open_wal(1);
  write_frames(0, 20, 1);
  attach();
  follow(1, 2);
  c()->lane_commit[0].store(14);
  engine.applied_frames = 17;
  wal_on_quorum_failure_range(wal.get(), 0, 15, 20);
  LogCapture logs;
  cluster_sim_quorum_latch_retry(c());
  EXPECT_EQ(wal_lane_last_written_seq(wal.get(), 0), 14u);
  ASSERT_EQ(logs.of("quorum_failstop_stranded").size(), 1u);
  // The retry logs a stranded cut under the same event name as the failure handler; only the
  // message text tells the two apart.
  EXPECT_NE(logs.of("quorum_failstop_stranded")[0].message.find("quorum-latch-retry truncation discarded lane=0 "
                                                                "uncommitted suffix from 15"),
            std::string::npos);
  ASSERT_EQ(engine.halt_events.size(), 1u);
  EXPECT_EQ(latched(), uint32_t(ERR_CORRUPTION));
}

// Commit 22 covers the range's end at 20, so its writers are released before the deadline.
// Committed frames survive a change of leader, so success is the true answer although this node no
// longer leads.
TEST_F(QuorumFailure, ADeposedRangeIsReleasedByTheSuccessorsCommit) {
  make_node();
  open_wal(1);
  write_frames(0, 20, 2);
  attach();
  follow(3, 2);
  c()->lane_commit[0].store(22);  // the new leader committed past it
  park(0, 10, 20);
  std::atomic<uint64_t> counter{0};
  cluster_dispose_deposed_range(c(), 0, 10, 20, ledger_now_ms() + 300, 2, &counter);
  EXPECT_EQ(outcomes(0, 10, 20), ACKED);
  EXPECT_EQ(wal_lane_last_written_seq(wal.get(), 0), 20u);  // nothing truncated
  EXPECT_EQ(latched(), 0u);
  EXPECT_EQ(counter.load(), 1u);
  EXPECT_EQ(c()->deposed_resolved_by_commit_total.load(), 1u);
}

// At the deadline the range is split by the same floor as a quorum failure: commit 12 releases
// 10..12 and fails 13..20.
TEST_F(QuorumFailure, AFollowerPastTheDeadlineDecidesTheRangeAsAFailure) {
  make_node();
  open_wal(1);
  write_frames(0, 20, 2);
  attach();
  follow(3, 2);
  c()->lane_commit[0].store(12);
  park(0, 10, 20);
  // A deadline of now leaves no time for a further commit to arrive, so the range is decided at
  // once.
  cluster_sim_dispose_deposed_range(c(), 0, 10, 20, ledger_now_ms());
  EXPECT_EQ(outcomes(0, 10, 12), ACKED);
  EXPECT_EQ(outcomes(0, 13, 20), FAILED);
  EXPECT_EQ(wal_lane_last_written_seq(wal.get(), 0), 12u);  // this node's own uncommitted tail goes
}

// A Raft leader may commit by counting replicas only for frames of its own term, and 25..28 are of
// term 2. Widening the range to 30, the first frame of term 3, lets that frame's commit carry the
// older ones. The range 31..34 starts past the tip at 30, so nothing is left to queue.
TEST_F(QuorumFailure, ReElectedTheRangeIsReQueuedBehindTheNewTermsFrameOrDropped) {
  struct Case {
    const char* name;
    uint64_t first, last;
    bool requeued;
    const char* log;
  };
  const Case cases[] = {
      {"re-queued to the tip", 25, 28, true,
       "re-elected in term 3 -- re-queued as 25..30 (to this term's frame at the tip)"},
      {"none of it survives", 31, 34, false, "re-elected in term 3 but none of it survives in the log"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TearDown();
    SetUp();
    make_node();
    open_wal(1);
    write_frames(0, 29, 2);
    write_frames(0, 1, 3);  // the new term's first frame at 30
    attach();
    lead(3);
    LogCapture logs;
    cluster_sim_dispose_deposed_range(c(), 0, k.first, k.last, ledger_now_ms() + 300);
    std::vector<RaftWorkItem> q = queue();
    ASSERT_EQ(q.size(), k.requeued ? 1u : 0u);
    if (k.requeued) {
      EXPECT_EQ(q[0].first_seq, 25u);
      EXPECT_EQ(q[0].last_seq, 30u);
    }
    EXPECT_EQ(c()->deposed_requeued_total.load(), k.requeued ? 1u : 0u);
    EXPECT_NE(logs.text().find(k.log), std::string::npos);
    EXPECT_EQ(latched(), 0u);
  }
}

}  // namespace
