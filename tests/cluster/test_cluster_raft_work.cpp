// The raft work queue over a real replicated WAL: merge order of queued items, the pool exhausted with allocation
// failing, repair items with and without force, the stop and what it fails, a node alone, the outcomes of one
// processed range (acknowledged, failed, deferred under the prior-term rule and released by the commit), the
// callback the attach installs, and the thread itself.
#include <gtest/gtest.h>

#include "cluster/cluster_raft_work_test_support.h"

namespace {

using namespace rwtest;
using clustertest::LogCapture;

using RaftWork = RaftWorkTest;

// One tick takes the lane at the front of the queue and gathers that lane's other items, even from
// behind another lane's. Here 10..12 and 13..20 become one range with a single wait on 20, and
// lane 1's item, passed over on the way, must keep its place for the next tick.
TEST_F(RaftWork, QueuedItemsMergePerLaneInQueueOrder) {
  make_node();
  open_wal(2);
  attach();
  lead(2);
  park(0, 10, 20);
  park(1, 5, 5);
  cluster_raft_work_enqueue(c(), 0, 10, 12);
  cluster_raft_work_enqueue(c(), 1, 5, 5);
  cluster_raft_work_enqueue(c(), 0, 13, 20);
  EXPECT_EQ(queued(), 3u);
  ASSERT_EQ(cluster_sim_raft_work_tick(c()), 1);
  ASSERT_EQ(replicate.calls.size(), 1u);
  EXPECT_EQ(replicate.calls[0].lane, 0u);
  EXPECT_EQ(replicate.calls[0].seq, 20u);  // one wait for the merged [10, 20]
  EXPECT_EQ(replicate.calls[0].term, 2u);
  EXPECT_EQ(outcomes(0, 10, 20), ACKED);
  EXPECT_EQ(outcome(1, 5), PENDING);
  std::vector<RaftWorkItem> rest = queue();
  ASSERT_EQ(rest.size(), 1u);  // lane 1 went back to the front
  EXPECT_EQ(rest[0].lane, 1u);
  ASSERT_EQ(cluster_sim_raft_work_tick(c()), 1);
  ASSERT_EQ(replicate.calls.size(), 2u);
  EXPECT_EQ(replicate.calls[1].lane, 1u);
  EXPECT_EQ(replicate.calls[1].seq, 5u);
  EXPECT_EQ(outcome(1, 5), ACKED);
  EXPECT_EQ(cluster_sim_raft_work_tick(c()), 0);
  EXPECT_EQ(c()->raft_work_ranges_processed.load(), 2u);
  // 11 seqs from lane 0's 10..20 and one from lane 1.
  EXPECT_EQ(c()->raft_work_seqs_processed.load(), 12u);
}

// Lane 1 uses up the pool, so lane 0 has neither a free item nor a queued one of its own to widen.
// The enqueue must then settle the writers itself, or they would stay parked with nothing queued
// to answer them. With floor 5, below the first seq, the acked part is empty and is logged as
// 10..0.
TEST_F(RaftWork, PoolExhaustedWithAllocationFailingAcksTheQuorumFloorAndFailsTheRest) {
  struct Case {
    const char* name;
    uint64_t lane_commit;
    int head_outcome, tail_outcome;  // [10, 15] and [16, 20]
    const char* log;
  };
  const Case cases[] = {
      {"commit 15 splits the range", 15, ACKED, FAILED, "acking 10..15 (already durable by quorum) and failing 16..20"},
      {"floor 5 fails it whole", 5, FAILED, FAILED, "acking 10..0 (already durable by quorum) and failing 10..20"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TearDown();
    SetUp();
    make_node();
    open_wal(2);
    attach();
    lead(2);
    park(0, 10, 20);
    for (uint32_t i = 0; i < RAFT_WORK_POOL_ITEMS; i++)
      cluster_raft_work_enqueue(c(), 1, 100 + i, 100 + i);
    ASSERT_EQ(queued(), RAFT_WORK_POOL_ITEMS);
    // Makes the allocation that backs up the pool fail as well; an exhausted pool alone would not
    // reach this path.
    c()->raft_work_alloc_fails = 1;
    c()->lane_commit[0].store(k.lane_commit);
    LogCapture logs;
    cluster_raft_work_enqueue(c(), 0, 10, 20);
    EXPECT_EQ(outcomes(0, 10, 15), k.head_outcome);
    EXPECT_EQ(outcomes(0, 16, 20), k.tail_outcome);
    std::vector<LogCapture::Line> lines = logs.of("raft_work_enqueue_oom");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].message.find(k.log), std::string::npos) << lines[0].message;
    EXPECT_EQ(queued(), RAFT_WORK_POOL_ITEMS);  // nothing queued for lane 0
  }
}

// With no item to be had, the lane's first queued item is stretched instead: 100..100 becomes
// 100..410, taking in the seqs between. No writer has to be failed, because a later turn still
// covers 400..410.
TEST_F(RaftWork, WithoutAnItemARangeWidensAQueuedItemOfItsLane) {
  make_node();
  open_wal(2);
  attach();
  lead(2);
  for (uint32_t i = 0; i < RAFT_WORK_POOL_ITEMS; i++)
    cluster_raft_work_enqueue(c(), 1, 100 + i, 100 + i);
  c()->raft_work_alloc_fails = 1;
  cluster_raft_work_enqueue(c(), 1, 400, 410);
  std::vector<RaftWorkItem> q = queue();
  ASSERT_EQ(q.size(), RAFT_WORK_POOL_ITEMS);
  EXPECT_EQ(q[0].first_seq, 100u);
  EXPECT_EQ(q[0].last_seq, 410u);
  EXPECT_EQ(latched(), 0u);  // nothing failed
  // The merged turn covers every queued item of the lane.
  ASSERT_EQ(cluster_sim_raft_work_tick(c()), 1);
  ASSERT_EQ(replicate.calls.size(), 1u);
  EXPECT_EQ(replicate.calls[0].seq, 410u);
  EXPECT_EQ(wal_lane_quorum_acked_seq(wal.get(), 1), 410u);
  EXPECT_EQ(queued(), 0u);
}

// A repair is a repeat when the item at the tail has the same lane and seq; the differing reason
// does not save it. Force queues it anyway, giving two items for seq 7. A null reason is logged as
// "unknown".
TEST_F(RaftWork, RepairItemsDropARepeatOfTheTailUnlessForced) {
  make_node();
  open_wal(2);
  attach();
  struct Case {
    int force;
    uint32_t expect_queued;
  };
  for (const Case& k : {Case{0, 1}, Case{1, 2}}) {
    SCOPED_TRACE(k.force);
    // The node is shared by both cases, so what the previous one queued is drained before counting
    // again.
    while (cluster_sim_raft_work_tick(c()) != 0) {
    }
    LogCapture logs;
    cluster_enqueue_repair_lane_item_locked_safe(c(), 0, 7, nullptr, 0);
    cluster_enqueue_repair_lane_item_locked_safe(c(), 0, 7, "peer-lag", k.force);
    EXPECT_EQ(queued(), k.expect_queued);
    EXPECT_NE(logs.text().find("[cluster] enqueue repair reason=unknown lane=0 seq=7 queue=1"), std::string::npos);
    std::vector<RaftWorkItem> q = queue();
    EXPECT_EQ(q[0].first_seq, 7u);
    EXPECT_EQ(q[0].last_seq, 7u);
  }
}

// Each lane with a nonzero commit gets an item at its own commit, so lanes 1 and 2 are queued at 9
// and 4 and the passed 50 goes unused. Only when no lane has a commit does 50 count, as a single
// item on lane 0.
TEST_F(RaftWork, ForcedRepairQueuesEveryLaneCommitOrLaneZeroAtTheCommit) {
  make_node();
  open_wal(3);
  attach();
  c()->lane_commit[1].store(9);
  c()->lane_commit[2].store(4);
  EXPECT_EQ(cluster_enqueue_repair_item_forced(c(), 50, "heartbeat-ack-behind", 1), 0);
  std::vector<RaftWorkItem> q = queue();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].lane, 1u);
  EXPECT_EQ(q[0].last_seq, 9u);
  EXPECT_EQ(q[1].lane, 2u);
  EXPECT_EQ(q[1].first_seq, 4u);
  while (cluster_sim_raft_work_tick(c()) != 0) {
  }
  c()->lane_commit[1].store(0);
  c()->lane_commit[2].store(0);
  cluster_enqueue_repair_item_forced(c(), 50, "heartbeat-ack-behind", 1);
  q = queue();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].lane, 0u);
  EXPECT_EQ(q[0].first_seq, 50u);
}

// Stop also works when no thread was started. It merges before failing, so 1..2 and 3..3 count as
// one range, and the later enqueue of 4..6 brings the counter to 2. Repair items are dropped after
// the stop, even forced ones.
TEST_F(RaftWork, StopFailsWhatIsQueuedAndEveryLaterEnqueueAtOnce) {
  make_node();
  open_wal(1);
  attach();
  lead(2);
  park(0, 1, 6);
  cluster_raft_work_enqueue(c(), 0, 1, 2);
  cluster_raft_work_enqueue(c(), 0, 3, 3);
  cluster_raft_work_stop(c());
  EXPECT_EQ(outcomes(0, 1, 3), FAILED);
  EXPECT_EQ(c()->raft_work_failed_at_stop.load(), 1u);  // one merged range
  EXPECT_EQ(queued(), 0u);
  cluster_raft_work_enqueue(c(), 0, 4, 6);
  EXPECT_EQ(outcomes(0, 4, 6), FAILED);
  EXPECT_EQ(queued(), 0u);
  EXPECT_EQ(c()->raft_work_failed_at_stop.load(), 2u);
  cluster_enqueue_repair_lane_item_locked_safe(c(), 0, 9, "after-stop", 1);
  EXPECT_EQ(queued(), 0u);
  EXPECT_TRUE(replicate.calls.empty());
}

// Without peers the tick acknowledges the range directly, even though the node was never made
// leader here.
TEST_F(RaftWork, ANodeAloneAcknowledgesWithoutAQuorumWait) {
  make_node(/*alone=*/true);
  open_wal(1);
  attach();
  park(0, 1, 4);
  cluster_raft_work_enqueue(c(), 0, 1, 4);
  ASSERT_EQ(cluster_sim_raft_work_tick(c()), 1);
  EXPECT_EQ(outcomes(0, 1, 4), ACKED);
  EXPECT_TRUE(replicate.calls.empty());
}

// One processed range on a leader of term 3 whose WAL holds frames 1..9 of term 2 and 10 of term 3.
TEST_F(RaftWork, ARangeEndsInTheOutcomeTheQuorumWaitGives) {
  struct Case {
    const char* name;
    // What the stubbed quorum wait returns. With ERR_QUORUM_TIMEOUT, kind 2 fails the range but
    // keeps the role, while kind 0 also steps down. With ERR_CONFIG the term of the frame at last
    // decides: 9 is of term 2, older than the leader's 3, so the range is deferred; 10 is of term
    // 3, so it fails.
    uint32_t status, kind;
    uint64_t last;
    int outcome;
    bool still_leader, deferred;
  };
  const Case cases[] = {
      {"quorum reached", 0, 0, 10, ACKED, true, false},
      {"stopping fails it", ERR_QUORUM_TIMEOUT, 2, 10, FAILED, true, false},
      {"timeout in its own term steps down and fails it", ERR_QUORUM_TIMEOUT, 0, 10, FAILED, false, false},
      {"prior-term frame at last is deferred", ERR_CONFIG, 0, 9, PENDING, true, true},
      {"refusal on a current-term frame is a failure", ERR_CONFIG, 0, 10, FAILED, false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TearDown();
    SetUp();
    make_node();
    open_wal(1);
    write_frames(0, 9, 2);
    write_frames(0, 1, 3);
    attach();
    lead(3);
    // Commit 5 ends just before the range, so no writer is released by the floor and the outcome
    // comes from the wait alone.
    c()->lane_commit[0].store(5);
    park(0, 6, k.last);
    replicate.status = k.status;
    replicate.kind = k.kind;
    raft_work_process_range(c(), c()->engine, 0, 6, k.last);
    EXPECT_EQ(outcomes(0, 6, k.last), k.outcome);
    EXPECT_EQ(cluster_raft_role(c()) == RAFT_ROLE_LEADER, k.still_leader);
    EXPECT_EQ(c()->raft_work_deferred != nullptr, k.deferred);
  }
}

// A deferred range leaves its writers parked without holding a place in the queue, so it must end
// in one of two ways: a commit at or above its last seq releases it, as 12 does for 9, or the stop
// fails it.
TEST_F(RaftWork, ADeferredRangeIsReleasedByTheCommitAndFailedAtStop) {
  for (bool commit_passes : {true, false}) {
    SCOPED_TRACE(commit_passes);
    TearDown();
    SetUp();
    make_node();
    open_wal(1);
    write_frames(0, 9, 2);
    attach();
    lead(3);
    park(0, 6, 9);
    replicate.status = ERR_CONFIG;
    LogCapture logs;
    raft_work_process_range(c(), c()->engine, 0, 6, 9);
    EXPECT_NE(logs.text().find("[cluster] deferred prior-term repair lane=0 batch=9 frame_term=2 current_term=3; "
                               "awaiting current-term barrier"),
              std::string::npos);
    EXPECT_EQ(raft_work_check_deferred(c()), 0u);  // nothing moved yet
    EXPECT_EQ(outcomes(0, 6, 9), PENDING);
    if (commit_passes) {
      c()->lane_commit[0].store(12);  // a current-term frame above it committed
      // The tick returns 0 because the queue is empty, yet it still checks the deferred range and
      // releases it.
      EXPECT_EQ(cluster_sim_raft_work_tick(c()), 0);
      EXPECT_EQ(outcomes(0, 6, 9), ACKED);
    } else {
      cluster_raft_work_stop(c());
      EXPECT_EQ(outcomes(0, 6, 9), FAILED);
      EXPECT_EQ(c()->raft_work_failed_at_stop.load(), 1u);
    }
    EXPECT_EQ(c()->raft_work_deferred, nullptr);
  }
}

TEST_F(RaftWork, AttachInstallsTheQueueOnlyOnAReplicatedWal) {
  make_node();
  open_wal(1);
  attach();
  lead(2);
  WalSubmitBatch* b = wal_batch_alloc(wal.get(), 16);
  ASSERT_NE(b, nullptr);
  b->lane = 0;
  b->frame_type = WAL_FRAME_TYPE_DATA;
  b->ledger_id = 7;
  b->count = 1;
  b->payload_len = 16;
  b->term = 2;
  ASSERT_EQ(wal_submit(wal.get(), b), 0);
  for (int i = 0; i < 5000 && queued() == 0; i++)
    usleep(1000);  // the WAL writer's callback, bounded
  ASSERT_EQ(queued(), 1u);
  // The tick must run before wal_wait: processing the queued range is what acknowledges the frame,
  // and this test has no work thread to do it while the caller waits.
  ASSERT_EQ(cluster_sim_raft_work_tick(c()), 1);
  EXPECT_EQ(wal_wait(wal.get(), b), 1u);
  EXPECT_EQ(wal_batch_result(b), 0u);
  wal_batch_free(wal.get(), b);

  // A WAL opened alone answers its writers itself: nothing reaches the queue.
  auto alone = waltest::make_config(wal_dir.path + "/alone");
  waltest::WalPtr single = waltest::open_wal(alone.get());
  ASSERT_TRUE(single);
  {
    LogCapture logs;
    cluster_attach_wal(c(), single.get());
    EXPECT_EQ(logs.of("replication_off").size(), 1u);  // peers but no replication: said loudly
  }
  EXPECT_EQ(waltest::append(single.get(), 0, 16, 1), 1u);
  EXPECT_EQ(queued(), 0u);
  // The node must not keep pointing at single, which is destroyed when the test body ends, before
  // the fixture's TearDown runs.
  cluster_attach_wal(c(), wal.get());
}

TEST_F(RaftWork, TheThreadProcessesQueuedRangesAndFailsTheRestAtStop) {
  make_node();
  open_wal(1);
  attach();
  lead(2);
  park(0, 1, 3);
  c()->config.wal_group_flush_ns = 0;
  ASSERT_EQ(cluster_raft_work_start(c()), 0);
  ASSERT_EQ(c()->raft_work_started, 1u);
  LogCapture logs;
  cluster_raft_work_enqueue(c(), 0, 1, 3);
  for (int i = 0; i < 5000 && outcome(0, 3) == PENDING; i++)
    usleep(1000);  // bounded poll
  EXPECT_EQ(outcomes(0, 1, 3), ACKED);
  c()->cluster_stopping.store(1);
  cluster_raft_work_stop(c());
  EXPECT_EQ(c()->raft_work_started, 0u);
  // The only range was acknowledged before the stop, so the exit line reports 0 failed.
  EXPECT_NE(logs.text().find("[cluster] raft_work_thread exiting (0 queued range(s) failed at stop)"),
            std::string::npos);
}

}  // namespace
