// Follower acceptance of AppendEntries (term rules, persisting before adopting, log matching over the WAL and the
// snapshot position, the lane checks), the leader's bookkeeping of replies (step-down, heard, the match, applied and
// next cursors, refusal counters and their once-a-minute lines, successes of another term not credited), the
// follower's appended and match positions, the post-install trace and the server's frame figures.
// Each test drives a cluster state built by cluster_init over a temporary directory, on a virtual clock.
#include <string>
#include <vector>

#include "cluster/cluster_ctrl_test_support.h"
#include "foundation/ledger_clock.h"
#include "wal/wal_test_support.h"

namespace {

using namespace ctrltest;
using clustertest::LogCapture;

// Most tests set a role and term directly in memory with follow() or lead(), make one cluster call
// per table row, then compare the returned code and the state it left. The rows of a table share
// one node, so counters, the persisted term and fault flags carry over unless the loop resets
// them. Time is virtual and moves only when a test advances it, which lets timestamps be compared
// exactly. Injected term-file failures are switched on around a single call and off again before
// the results are checked.
constexpr uint64_t T0 = 1000000;
// LEADER is a name for node 2, not a role: in the tests that call lead(), SELF leads and node 2 is
// merely a peer that replies.
constexpr uint32_t SELF = 1, LEADER = 2, OTHER = 3;

using waltest::append_term;

// The clock is declared before the node and so outlives it. TearDown also destroys the node while
// the clock is still bound to the thread.
class FollowerTest : public ::testing::Test {
 protected:
  VirtualClock clock;
  std::unique_ptr<Node> node;

  void SetUp() override {
    ledger_clock_init(&clock);
    // Virtual mode comes before the set, and binding comes before the node is built, so the node
    // is constructed under time T0.
    ledger_clock_use_virtual(&clock, 1);
    ledger_clock_set_ms(&clock, T0);
    ledger_clock_bind_thread(&clock);
    node.reset(new Node(SELF, {{LEADER, heartbeat_addr(9)}, {OTHER, heartbeat_addr(10)}}));
  }
  void TearDown() override {
    // The failure switch takes no cluster state, so it is not tied to this node. A test that stops
    // early on an ASSERT could otherwise leave it on for the next one.
    cluster_test_set_raft_meta_fail(0);
    node.reset();
    ledger_clock_unbind_thread();
  }
  ClusterState* s() { return node->get(); }
  // A follower of LEADER in term.
  void follow(uint64_t term) {
    // Only memory is written here and in lead(). The term file keeps whatever an earlier call
    // persisted, so persisted_term() can differ from current_term.
    s()->current_term.store(term);
    s()->role.store(RAFT_ROLE_FOLLOWER);
    s()->leader_id.store(LEADER);
  }
  void lead(uint64_t term) {
    s()->current_term.store(term);
    s()->role.store(RAFT_ROLE_LEADER);
    s()->leader_id.store(SELF);
  }
  uint64_t persisted_term() {
    uint64_t term = 0;
    uint32_t vote = 0;
    // A failed load reads as 0, so a test that expects a nonzero term also proves that the load
    // worked.
    return cluster_load_raft_state(s(), &term, &vote) == 0 ? term : 0;
  }
};

// match is the position reported back with the code: a hint for the leader on a refusal, the lane
// commit on an acceptance. term_after shows whether the sender's term was adopted.
struct AcceptCase {
  const char* name;
  uint32_t lane, lane_count;
  uint64_t term, prev_seq, prev_term;
  int meta_fail;
  uint32_t code;
  uint64_t match;
  uint64_t term_after;
};

// A single-lane follower of LEADER in term 7, lane commit 12: its WAL holds frames 1..3 of term 3 after a reset to
// a snapshot of seq 0, or nothing after a reset to the snapshot at seq 50 of term 4, or ends at 100.
TEST_F(FollowerTest, AcceptanceFollowsTheTermRulesAndTheLogMatchingTest) {
  node->attach_engine(1);
  WalState* wal = node->wal.get();
  for (int i = 0; i < 3; i++)
    ASSERT_EQ(append_term(wal, 3), uint64_t(i + 1));
  // The rows pin the order of checks as well as the results. Term 1 is stale against 7, yet with a
  // lane count of 2 the answer is LANE_COUNT. A prev_seq of 4 against a log ending at 3 is a GAP
  // with match 3. A prev_seq of 2 in term 4, where the log has term 3, is a mismatch with match 2
  // - 1 = 1.
  const AcceptCase in_log[] = {
      {"stale term", 0, 1, 5, 0, 0, 0, APPEND_REJECT_STALE_TERM, 12, 7},
      {"lane count differs, before any term", 0, 2, 1, 0, 0, 0, APPEND_REJECT_LANE_COUNT, 0, 7},
      {"lane out of range", 1, 1, 7, 0, 0, 0, APPEND_REJECT_LOCAL_ERROR, 0, 7},
      {"term file fails", 0, 1, 9, 0, 0, 1, APPEND_REJECT_LOCAL_ERROR, 12, 7},
      {"prev beyond the log", 0, 1, 7, 4, 3, 0, APPEND_REJECT_GAP, 3, 7},
      {"prev of another term", 0, 1, 7, 2, 4, 0, APPEND_REJECT_TERM_MISMATCH, 1, 7},
      {"prev matches", 0, 1, 7, 3, 3, 0, APPEND_ACCEPTED, 12, 7},
      {"first entry", 0, 1, 7, 0, 0, 0, APPEND_ACCEPTED, 12, 7},
  };
  for (const AcceptCase& c : in_log) {
    SCOPED_TRACE(c.name);
    follow(7);
    s()->lane_commit[0].store(12);
    cluster_test_set_raft_meta_fail(c.meta_fail);
    // 99 is a value no row expects, so an output the call left unwritten fails the comparison.
    uint32_t code = 99;
    uint64_t match = 99;
    int accepted =
        cluster_accept_append(s(), c.lane, c.lane_count, wal, c.term, LEADER, c.prev_seq, c.prev_term, &code, &match);
    cluster_test_set_raft_meta_fail(0);
    EXPECT_EQ(accepted, c.code == APPEND_ACCEPTED ? 1 : 0);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(match, c.match);
    // In the "term file fails" row term 9 is newer than 7, but the term stays 7 because it could
    // not be persisted. This is the row that shows persisting comes before adopting.
    EXPECT_EQ(s()->current_term.load(), c.term_after);
    EXPECT_EQ(s()->raft_meta_fault.load(), c.meta_fail != 0 ? 1 : 0);
    // The fault flag outlasts the call that raised it. Without this reset the next row would find
    // 1 where it expects 0.
    s()->raft_meta_fault.store(0);
  }

  // The snapshot position stands in for an entry the log no longer holds; the log ends at the snapshot.
  ASSERT_EQ(wal_reset_to_snapshot(wal, 50), 0);
  ASSERT_EQ(wal_lane_assigned_seq(wal, 0), 50u);
  // The reset above was given only the WAL, so the cluster's own snapshot position is set by hand
  // to agree with it.
  s()->snapshot_index = 50;
  s()->snapshot_term = 4;
  // Position 50 matches only with the snapshot's own term 4. With term 5 the answer is a GAP at
  // 50, not a term mismatch at 49, and an older position such as 30 gets the same hint. The
  // accepted row still reports 12, the lane commit stored by the loop above.
  const AcceptCase at_snapshot[] = {
      {"snapshot position and term", 0, 1, 7, 50, 4, 0, APPEND_ACCEPTED, 12, 7},
      {"snapshot position, another term", 0, 1, 7, 50, 5, 0, APPEND_REJECT_GAP, 50, 7},
      {"covered by the snapshot", 0, 1, 7, 30, 4, 0, APPEND_REJECT_GAP, 50, 7},
  };
  for (const AcceptCase& c : at_snapshot) {
    SCOPED_TRACE(c.name);
    uint32_t code = 99;
    uint64_t match = 99;
    EXPECT_EQ(
        cluster_accept_append(s(), c.lane, c.lane_count, wal, c.term, LEADER, c.prev_seq, c.prev_term, &code, &match),
        c.code == APPEND_ACCEPTED ? 1 : 0);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(match, c.match);
  }
  ASSERT_EQ(wal_reset_to_snapshot(wal, 100), 0);
  uint32_t code = 99;
  uint64_t match = 99;
  // snapshot_index is still 50 here, so the reported 100 can only come from the end of the log.
  EXPECT_EQ(cluster_accept_append(s(), 0, 1, wal, 7, LEADER, 150, 7, &code, &match), 0);
  EXPECT_EQ(code, APPEND_REJECT_GAP);
  EXPECT_EQ(match, 100u);
}

// Without a WAL the log ends at the lane commit, and a prev_seq above the snapshot that the log cannot show is a
// local error pointing just below it.
TEST_F(FollowerTest, WithoutALogOnlyTheSnapshotCanMatch) {
  follow(7);
  s()->lane_commit[0].store(20);
  s()->snapshot_index = 10;
  s()->snapshot_term = 2;
  struct Case {
    uint64_t prev_seq, prev_term;
    uint32_t code;
    // The log end is taken as 20. Position 21 lies past it, so it is a GAP at 20. Position 15 lies
    // inside it but above snapshot 10, where no term can be looked up, so it is refused with 15 -
    // 1 = 14. Position 10 is the snapshot itself and is accepted.
    uint64_t match;
  } cases[] = {{15, 2, APPEND_REJECT_LOCAL_ERROR, 14}, {10, 2, APPEND_ACCEPTED, 20}, {21, 2, APPEND_REJECT_GAP, 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prev_seq);
    uint32_t code = 99;
    uint64_t match = 99;
    cluster_accept_append(s(), 0, 1, nullptr, 7, LEADER, c.prev_seq, c.prev_term, &code, &match);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(match, c.match);
  }
}

TEST_F(FollowerTest, ANewerTermIsPersistedThenAdoptedWithItsLeader) {
  // Starting as leader makes the same call show the step-down too. With a prev_seq of 0 there is
  // nothing to match, so no WAL is needed.
  lead(7);
  uint32_t code = 99;
  uint64_t match = 99;
  EXPECT_EQ(cluster_accept_append(s(), 0, 1, nullptr, 9, LEADER, 0, 0, &code, &match), 1);
  EXPECT_EQ(persisted_term(), 9u);
  EXPECT_EQ(s()->current_term.load(), 9u);
  EXPECT_EQ(s()->role.load(), uint32_t(RAFT_ROLE_FOLLOWER));
  EXPECT_EQ(s()->leader_id.load(), LEADER);

  // The same term from the known leader refreshes the contact time; from another sender it follows that one.
  ledger_clock_advance_ms(&clock, 700);
  EXPECT_EQ(cluster_accept_append(s(), 0, 1, nullptr, 9, LEADER, 0, 0, &code, &match), 1);
  // The 700 ms step matters: without it the contact time of the first call would already equal
  // now, and a missing refresh would go unnoticed.
  EXPECT_EQ(s()->last_leader_contact_ms, ledger_now_ms());
  EXPECT_EQ(cluster_accept_append(s(), 0, 1, nullptr, 9, OTHER, 0, 0, &code, &match), 1);
  EXPECT_EQ(s()->leader_id.load(), OTHER);
  EXPECT_EQ(s()->current_term.load(), 9u);
}

// The two gates differ in strictness. Chain repair needs the current term and the leader already
// followed, while a snapshot of the current term may also come from a node not followed so far.
TEST_F(FollowerTest, ChainRepairAndSnapshotTermGates) {
  struct RepairCase {
    const char* name;
    uint64_t term;
    uint32_t leader;
    int accepted;
    uint64_t term_after;
    uint32_t leader_after;
  } repairs[] = {
      {"the known leader", 7, LEADER, 1, 7, LEADER}, {"another sender", 7, OTHER, 0, 7, LEADER},
      {"older term", 6, LEADER, 0, 7, LEADER},       {"zero term", 0, LEADER, 0, 7, LEADER},
      {"zero leader", 7, 0, 0, 7, LEADER},           {"newer term: adopted, still refused", 9, LEADER, 0, 9, 0},
  };
  for (const RepairCase& c : repairs) {
    SCOPED_TRACE(c.name);
    follow(7);
    EXPECT_EQ(cluster_accept_chain_repair(s(), c.term, c.leader), c.accepted);
    EXPECT_EQ(s()->current_term.load(), c.term_after);
    EXPECT_EQ(s()->leader_id.load(), c.leader_after);
  }
  // follow(7) in the loop rewrote only memory, so the 9 on disk comes from the newer-term row.
  EXPECT_EQ(persisted_term(), 9u);

  struct SnapshotCase {
    const char* name;
    uint64_t term;
    int meta_fail, accepted;
    uint32_t code;
    uint64_t term_after;
  } snapshots[] = {
      {"older term", 6, 0, 0, 1, 7},
      {"newer term, term file fails", 8, 1, 0, 3, 7},
      {"this term", 7, 0, 1, 0, 7},
      {"newer term", 8, 0, 1, 0, 8},
  };
  for (const SnapshotCase& c : snapshots) {
    SCOPED_TRACE(c.name);
    follow(7);
    // Following OTHER first makes an accepted snapshot visible as a change of leader, even when
    // the term stays the same.
    s()->leader_id.store(OTHER);
    cluster_test_set_raft_meta_fail(c.meta_fail);
    uint32_t code = 99;
    EXPECT_EQ(cluster_accept_snapshot(s(), c.term, LEADER, &code), c.accepted);
    cluster_test_set_raft_meta_fail(0);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(s()->current_term.load(), c.term_after);
    if (c.accepted) {
      EXPECT_EQ(s()->leader_id.load(), LEADER);
    }
    s()->raft_meta_fault.store(0);
  }
}

// The leader's bookkeeping, one reply at a time from a peer whose lane-0 cursors start at match 60 (applied 80).
TEST_F(FollowerTest, RepliesMoveThePeersCursors) {
  struct Case {
    const char* name;
    uint64_t reply_term;
    int success;
    uint32_t code;
    uint64_t match_seq, sent_term, next_before;
    uint64_t match_after, next_after;
    uint32_t role_after;
    uint64_t term_after;
  } cases[] = {
      {"rejection with match 0 leaves next", 7, 0, APPEND_REJECT_LOCAL_ERROR, 0, 7, 90, 60, 90, RAFT_ROLE_LEADER, 7},
      {"rejection with match 40 lowers next", 7, 0, APPEND_REJECT_GAP, 40, 7, 90, 60, 41, RAFT_ROLE_LEADER, 7},
      {"success below the match keeps it", 7, 1, 0, 50, 7, 55, 60, 61, RAFT_ROLE_LEADER, 7},
      {"success above the match raises both", 7, 1, 0, 120, 7, 90, 120, 121, RAFT_ROLE_LEADER, 7},
      {"success of another term than sent", 7, 1, 0, 120, 6, 90, 60, 90, RAFT_ROLE_LEADER, 7},
      {"success of an older term", 6, 1, 0, 120, 0, 90, 60, 90, RAFT_ROLE_LEADER, 7},
      {"step-down code", 7, 0, APPEND_REJECT_STEP_DOWN, 0, 7, 90, 60, 90, RAFT_ROLE_FOLLOWER, 7},
      {"higher reply term", 9, 0, APPEND_REJECT_STALE_TERM, 30, 7, 90, 60, 31, RAFT_ROLE_FOLLOWER, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two rows end with the node as follower, one of them in term 9, so role, term and cursors are
    // set afresh for each row.
    lead(7);
    ClusterPeer& p = node->peer(LEADER);
    p.match_index[0].store(60);
    p.next_index[0].store(c.next_before);
    p.applied_seq[0].store(80);
    p.heard = 0;
    // The counter runs on across rows, so each row is checked against its value just before the
    // call.
    uint64_t mismatches = s()->ae_success_term_mismatch_total.load();
    cluster_note_append_response_sent(s(), LEADER, 0, c.reply_term, c.success, c.code, c.match_seq, c.sent_term);
    EXPECT_EQ(p.match_index[0].load(), c.match_after);
    EXPECT_EQ(p.next_index[0].load(), c.next_after);
    EXPECT_EQ(s()->role.load(), c.role_after);
    EXPECT_EQ(s()->current_term.load(), c.term_after);
    // A sent term of 0 does not count as crossed. The row with reply term 6 uses it, and is left
    // uncredited because its term is older than 7.
    bool crossed = c.success && c.sent_term != 0 && c.sent_term != c.reply_term;
    // A reported applied position never stands above what the peer is known to hold, unless nothing was credited.
    if (c.success && (crossed || c.reply_term < 7)) {
      EXPECT_EQ(p.applied_seq[0].load(), 80u);
    } else {
      // Refusals take this branch too: the applied position starts at 80 against a match of 60 and
      // has to come down.
      EXPECT_LE(p.applied_seq[0].load(), p.match_index[0].load());
    }
    EXPECT_EQ(s()->ae_success_term_mismatch_total.load(), mismatches + (crossed ? 1 : 0));
    // Contact is recorded for each of these replies, including refusals and successes that are not
    // credited.
    EXPECT_EQ(p.heard, 1);
    EXPECT_EQ(p.ae_answer_ms.load(), ledger_now_ms());
  }
  EXPECT_EQ(persisted_term(), 9u);
}

// The once-a-minute limit holds per kind of refusal, not per peer: OTHER's refusal within the
// minute adds to the total but writes no second line.
TEST_F(FollowerTest, RefusalsAreCountedAndLoggedOnceAMinute) {
  LogCapture logs;
  lead(7);
  ClusterPeer& p = node->peer(LEADER);
  struct Kind {
    uint32_t code;
    const char* event;
    std::atomic<uint64_t>* total;
    std::atomic<uint32_t>* last_node;
  } kinds[] = {
      {APPEND_REJECT_SEGMENT_CAPACITY, "follower_segment_table_full", &s()->follower_segment_capacity_rejects_total,
       &s()->follower_segment_capacity_node},
      {APPEND_REJECT_DISK_LOW, "follower_disk_low", &s()->follower_disk_low_rejects_total,
       &s()->follower_disk_low_node},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.event);
    for (uint32_t from : {LEADER, OTHER, LEADER})
      cluster_note_append_response_sent(s(), from, 0, 7, 0, k.code, 5, 7);
    EXPECT_EQ(k.total->load(), 3u);
    EXPECT_EQ(k.last_node->load(), LEADER);
    EXPECT_EQ(logs.of(k.event).size(), 1u);
    // A full 60000 ms is already enough for the next line. The clock is not set back, so the
    // second kind starts a minute later than the first.
    ledger_clock_advance_ms(&clock, 60000);
    cluster_note_append_response_sent(s(), OTHER, 0, 7, 0, k.code, 5, 7);
    EXPECT_EQ(logs.of(k.event).size(), 2u);
  }
  std::vector<LogCapture::Line> disk = logs.of("follower_disk_low");
  ASSERT_FALSE(disk.empty());
  EXPECT_NE(disk[0].message.find("below a quarter of its free-space reserve"), std::string::npos) << disk[0].message;
  // Each of the two kinds makes 3 + 1 = 4 refusals, 8 in all. LEADER sends two of each kind, which
  // gives the 4 on its own counter below.
  EXPECT_EQ(s()->append_reject_total.load(), 8u);
  EXPECT_EQ(p.ae_rejects_total.load(), 4u);
  // A disk refusal marks the peer short of disk until its next success.
  EXPECT_EQ(p.disk_pressure_ms, ledger_now_ms() - 60000);
  cluster_note_append_response_sent(s(), LEADER, 0, 7, 1, 0, 70, 7);
  EXPECT_EQ(p.disk_pressure_ms, 0u);
  EXPECT_EQ(p.ae_success_ms.load(), ledger_now_ms());
  EXPECT_EQ(p.ae_first_success_ms.load(), ledger_now_ms());

  // Code 6 marks the peer and moves nothing; an unknown sender or a lane out of range changes nothing.
  p.next_index[0].store(71);
  cluster_note_append_response_sent(s(), LEADER, 0, 7, 0, APPEND_REJECT_LANE_COUNT, 0, 7);
  EXPECT_EQ(p.lane_count_mismatch, 1);
  // Both calls report a success at 500, far above the current 70, so wrongly crediting either
  // would show in the cursors below.
  cluster_note_append_response(s(), 77, 0, 7, 1, 0, 500);
  cluster_note_append_response_sent(s(), LEADER, CLUSTER_LANES, 7, 1, 0, 500, 7);
  EXPECT_EQ(p.match_index[0].load(), 70u);
  EXPECT_EQ(p.next_index[0].load(), 71u);
  EXPECT_EQ(logs.of("integrity_error").size(), 1u);
  // The crossed success says why it is not credited.
  cluster_note_append_response_sent(s(), LEADER, 0, 7, 1, 0, 90, 6);
  std::vector<LogCapture::Line> crossed = logs.of("ae_success_term_mismatch");
  ASSERT_EQ(crossed.size(), 1u);
  EXPECT_NE(crossed[0].message.find("sent in term 6 with a success in term 7 (match=90) -- not credited"),
            std::string::npos);
  ClusterMetrics m{};
  cluster_metrics_fill_follower(s(), &m);
  EXPECT_EQ(m.follower_disk_low_rejects_total, 4u);
  EXPECT_EQ(m.follower_segment_capacity_rejects_total, 4u);
  EXPECT_EQ(m.follower_disk_low_node, OTHER);
  // The ninth refusal is the lane count one. The later calls were all successes, credited or not.
  EXPECT_EQ(m.append_reject_total, 9u);
  EXPECT_EQ(m.ae_success_term_mismatch_total, 1u);
}

// One term and leader pair covers all lanes, so a change seen on one lane clears the others: lane
// 0 in term 5 drops lane 1 from 8 to 0. Within the same pair a position never falls, so 6 after 10
// leaves 10.
TEST_F(FollowerTest, AppendedPositionsResetOnANewTermOrLeader) {
  struct Step {
    uint32_t lane;
    uint64_t term;
    uint32_t leader;
    uint64_t last_seq;
    uint64_t lane0, lane1;
  } steps[] = {
      {0, 4, LEADER, 10, 10, 0}, {1, 4, LEADER, 8, 10, 8}, {0, 4, LEADER, 6, 10, 8},
      {0, 5, LEADER, 3, 3, 0},   {1, 5, OTHER, 2, 0, 2},   {1, 5, OTHER, 9, 0, 9},
  };
  for (const Step& st : steps) {
    cluster_note_follower_appended(s(), st.lane, st.term, st.leader, st.last_seq);
    EXPECT_EQ(s()->follower_appended_seq[0].load(), st.lane0) << st.term << "/" << st.leader;
    EXPECT_EQ(s()->follower_appended_seq[1].load(), st.lane1);
    EXPECT_EQ(s()->follower_appended_term.load(), st.term);
    EXPECT_EQ(s()->follower_appended_leader.load(), st.leader);
  }
  // The match position only rises with appends; a chain repair's cut lowers it and the appended position with it.
  cluster_follower_match_raise(s(), 1, 9);
  cluster_follower_match_raise(s(), 1, 4);
  EXPECT_EQ(cluster_follower_match(s(), 1), 9u);
  cluster_follower_match_lower(s(), 1, 5);
  EXPECT_EQ(cluster_follower_match(s(), 1), 5u);
  EXPECT_EQ(s()->follower_appended_seq[1].load(), 5u);
  // Lowering to 7 when the match is already 5 changes nothing; a cut can't raise the position.
  cluster_follower_match_lower(s(), 1, 7);
  EXPECT_EQ(cluster_follower_match(s(), 1), 5u);
}

// Arming starts a generation, and the responded stage ends it after being logged itself. Stages
// noted before arming or after the response leave no line.
TEST_F(FollowerTest, ThePostInstallTraceLogsUntilTheFirstResponse) {
  LogCapture logs;
  cluster_ae_trace_stage(s(), AE_TRACE_RECEIVED, 4);
  EXPECT_EQ(logs.text().find("post-install AE"), std::string::npos);
  cluster_ae_trace_arm(s());
  cluster_ae_trace_stage(s(), AE_TRACE_CONN_ACCEPT, 0);
  cluster_ae_trace_stage(s(), AE_TRACE_RECEIVED, 41);
  uint32_t stage = 0;
  uint64_t seq = 0, generation = 0;
  EXPECT_EQ(cluster_ae_trace_read(s(), &stage, &seq, &generation), 1);
  EXPECT_EQ(stage, AE_TRACE_RECEIVED);
  EXPECT_EQ(seq, 41u);
  EXPECT_EQ(generation, 1u);
  cluster_ae_trace_stage(s(), AE_TRACE_RESPONDED, 42);
  // The read returns 0 once the trace has ended. It also accepts a null pointer for an output the
  // caller does not want.
  EXPECT_EQ(cluster_ae_trace_read(s(), &stage, &seq, nullptr), 0);
  cluster_ae_trace_stage(s(), AE_TRACE_RECEIVED, 43);
  std::string text = logs.text();
  for (const char* line :
       {"post-install AE generation=1 seq=0 stage=conn_accept", "post-install AE generation=1 seq=41 stage=received",
        "post-install AE generation=1 seq=42 stage=responded"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  EXPECT_EQ(text.find("seq=43"), std::string::npos);
  EXPECT_STREQ(cluster_ae_trace_stage_name(7), "applied");
  EXPECT_STREQ(cluster_ae_trace_stage_name(9), "?");
}

// The notes combine differently by kind: the payload size keeps its maximum, so 300 after 5000
// leaves 5000, while the others add up.
TEST_F(FollowerTest, ServerNotesReachTheMetrics) {
  cluster_server_note(s(), CLUSTER_NOTE_AE_PAYLOAD_MAX, 5000);
  cluster_server_note(s(), CLUSTER_NOTE_AE_PAYLOAD_MAX, 300);
  cluster_server_note(s(), CLUSTER_NOTE_FABRIC_BUF_GROWS, 1);
  cluster_server_note(s(), CLUSTER_NOTE_FABRIC_BUF_SHRINKS, 2);
  cluster_server_note(s(), CLUSTER_NOTE_FABRIC_OVERSIZED, 1);
  cluster_server_note(s(), CLUSTER_NOTE_AE_RECEIVED, 7);
  // A null state is tolerated, and the entry total checked below stays at 7 instead of reaching
  // 14.
  cluster_server_note(nullptr, CLUSTER_NOTE_AE_RECEIVED, 7);
  uint32_t code = 0;
  uint64_t match = 0;
  follow(3);
  cluster_accept_append(s(), 0, 1, nullptr, 3, LEADER, 0, 0, &code, &match);
  ClusterMetrics m{};
  cluster_metrics_fill_follower(s(), &m);
  EXPECT_EQ(m.ae_recv_max_bytes, 5000u);
  EXPECT_EQ(m.ae_recv_grow_total, 1u);
  EXPECT_EQ(m.ae_recv_shrink_total, 2u);
  EXPECT_EQ(m.ae_recv_too_large_total, 1u);
  EXPECT_EQ(m.append_recv_entries_total, 7u);
  // This counts calls to cluster_accept_append, one here, whereas the entry total of 7 comes from
  // the server's note.
  EXPECT_EQ(m.append_recv_total, 1u);
}

}  // namespace
