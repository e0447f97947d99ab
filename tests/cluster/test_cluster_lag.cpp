// The leader's views of its peers' positions, over peer entries filled by hand on a virtual clock: the quorum lag
// of a table of voter lags (stable, joint, unknown), the admission view (fresh and silent peers, a clamped peer left
// out and named, evicted voters, the eight-laggard list), the voters' disk quorum as refusals come and age, the
// per-lane reclaim floors (the slowest peer, the lag release, the ring-pressure release and its end), the join view
// and the counters the metrics copy.
#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "cluster/cluster_lease_test_support.h"
#include "cluster/ledger_cluster_ae.h"

namespace {

using namespace leasetest;
using clustertest::LogCapture;

constexpr uint64_t U = UINT64_MAX;  // an unknown lag
constexpr uint64_t COMMIT = 1000;

// What a heartbeat acknowledgement at ms leaves: the peer's applied position and its answer time.
void answered(ClusterPeer& p, uint64_t ms, uint64_t applied) {
  // Sets what the lag views need: a position counts only with a recent answer behind it. The
  // durable position is left alone.
  p.heard = 1;
  p.ack_ms = ms;
  p.applied_seq[0].store(applied);
}

std::unique_ptr<ctrltest::Node> leader_at_commit(std::initializer_list<uint32_t> peers, uint64_t commit = COMMIT) {
  auto node = leader_node(peers);
  // The global commit and that of lane 0 are raised together, so a lag comes out the same
  // whichever of them it is measured against.
  node->get()->commit_index.store(commit);
  node->get()->lane_commit[0].store(commit);
  return node;
}

TEST(ClusterLag, QuorumLagIsTheLargerMedianOfTheHalves) {
  // A voter with both bits belongs to the old and the new half of a joint configuration and is
  // counted in each.
  const uint8_t B = VOTER_PHASE_BOTH, O = VOTER_PHASE_OLD, N = VOTER_PHASE_NEW;
  struct Case {
    const char* name;
    std::vector<uint64_t> lags;
    std::vector<uint8_t> phases;
    uint64_t expected;
  } cases[] = {
      {"three voters", {0, 5, 100}, {B, B, B}, 5},
      {"four voters", {0, 5, 10, 100}, {B, B, B, B}, 10},
      {"unsorted input", {100, 0, 10, 5}, {B, B, B, B}, 10},
      {"joint: the new half lags more", {0, 5, 100, 50, 60}, {B, O, O, N, N}, 50},
      {"joint: the old half lags more", {0, 70, 100, 5, 6}, {B, O, O, N, N}, 70},
      {"joint: a half of one", {0, 9, 3}, {O, N, N}, 9},
      {"the median voter unknown", {0, U, U}, {B, B, B}, U},
      {"an unknown beyond the median", {0, 5, U}, {B, B, B}, 5},
      {"entries without phase bits do not count", {0, 500, 500}, {B, 0, 0}, 0},
      {"no entries", {}, {}, 0},
  };
  // The median is the entry at index n / 2 of the sorted lags, which is the lag a majority stays
  // within: 0, 5, 10, 100 gives 10. For a joint table each half is taken by itself: {0, 5, 100}
  // gives 5, {0, 50, 60} gives 50, and the larger one counts. An unknown lag sorts last, so it
  // matters only when it reaches the middle.
  for (const Case& k : cases) {
    EXPECT_EQ(cluster_quorum_lag_compute(k.lags.data(), k.phases.data(), uint32_t(k.lags.size())), k.expected)
        << k.name;
  }
  // The count of 3 is given on purpose: a null table must be refused before its length is
  // believed.
  EXPECT_EQ(cluster_quorum_lag_compute(nullptr, nullptr, 3), 0u);
  // At most 161 entries are read: 80 at 0 and 81 at 9 have the median 9; 39 more zeros past them would make it 0.
  std::vector<uint64_t> many(200, 0);
  std::vector<uint8_t> bits(200, B);
  // Among the first 161 entries, sorted index 80 is the first of the nines. If all 200 were read
  // there would be 119 zeros, and index 100 would fall on one of them.
  for (uint32_t i = 80; i < 161; i++)
    many[i] = 9;
  EXPECT_EQ(cluster_quorum_lag_compute(many.data(), bits.data(), 200), 9u) << "entries past 161 are not read";
}

TEST(ClusterLag, AdmitViewCountsFreshVotersAndMarksTheUnknown) {
  // Four followers; heartbeat 50, so a peer is fresh for 1,000 ms after its last answer.
  struct Case {
    const char* name;
    // Gets the current virtual time so that answer ages can be given relative to it.
    std::function<void(ctrltest::Node&, uint64_t now)> arrange;
    uint64_t quorum, admission, max_peer, non_voter;
    // Set when the median falls on a voter whose lag is not known; the quorum lag is then the
    // largest lag that is known.
    uint8_t undetermined;
    uint32_t phased;
    std::vector<uint32_t> laggards;  // threshold 50
  } cases[] = {
      {"every voter fresh",
       [](ctrltest::Node& n, uint64_t now) {
         // With this node's own 0 the lags are 0, 5, 100, 10 and 0, and the middle of the sorted
         // five is 5. Node 3 alone is past the threshold of 50.
         answered(n.peer(2), now, COMMIT - 5);
         answered(n.peer(3), now, COMMIT - 100);
         answered(n.peer(4), now, COMMIT - 10);
         answered(n.peer(5), now, COMMIT + 3);  // past the commit: no lag
       },
       5,
       5,
       100,
       0,
       0,
       5,
       {3}},
      {"an answer 1,000 ms old is fresh, 1,001 ms old is not",
       [](ctrltest::Node& n, uint64_t now) {
         // The edge of the window still counts, so node 2 adds its 60. Node 3 is one millisecond
         // too old and becomes unknown: its 70 shows neither in the maximum nor among the
         // laggards.
         answered(n.peer(2), now - 1000, COMMIT - 60);
         answered(n.peer(3), now - 1001, COMMIT - 70);
         answered(n.peer(4), now, COMMIT);
         answered(n.peer(5), now, COMMIT);
       },
       0,
       0,
       60,
       0,
       0,
       5,
       {2}},
      {"an AppendEntries answer counts as one",
       [](ctrltest::Node& n, uint64_t now) {
         // The heartbeat answers are 5 seconds old and would be too stale alone; the AppendEntries
         // answer 10 ms ago keeps these peers fresh.
         for (uint32_t id : {2, 3, 4, 5}) {
           answered(n.peer(id), now - 5000, COMMIT - 80);
           n.peer(id).ae_answer_ms.store(now - 10);
         }
       },
       80,
       80,
       80,
       0,
       0,
       5,
       {2, 3, 4, 5}},
      {"three of five silent for 3 s: the largest known lag, marked",
       [](ctrltest::Node& n, uint64_t now) {
         answered(n.peer(2), now, COMMIT - 7);
         for (uint32_t id : {3, 4, 5})
           answered(n.peer(id), now - 3000, COMMIT);
       },
       7,
       7,
       7,
       0,
       1,
       5,
       {}},
      {"never answered",
       [](ctrltest::Node& n, uint64_t) {
         // A position without any answer behind it proves nothing: although every peer is recorded
         // at the commit, all four count as unknown.
         for (uint32_t id : {2, 3, 4, 5})
           n.peer(id).applied_seq[0].store(COMMIT);
       },
       0,
       0,
       0,
       0,
       1,
       5,
       {}},
      {"an evicted voter is tracked, a plain learner and a removed entry are not",
       [](ctrltest::Node& n, uint64_t now) {
         // Voters are this node and node 2, with lags 0 and 4, so the quorum lag is 4. The evicted
         // node 3 adds its 300 as a non-voter and thereby sets the admission lag, while the
         // learner's 900 and the removed entry's 800 appear nowhere.
         answered(n.peer(2), now, COMMIT - 4);
         answered(n.peer(3), now, COMMIT - 300);
         answered(n.peer(4), now, COMMIT - 900);
         answered(n.peer(5), now, COMMIT - 800);
         n.peer(3).role = CLUSTER_ROLE_LEARNER;
         n.peer(3).evicted_voter = 1;
         n.peer(4).role = CLUSTER_ROLE_LEARNER;
         n.peer(5).removed = 1;
       },
       4,
       300,
       300,
       300,
       0,
       2,
       {3}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ClockScope clock;
    auto node = leader_at_commit({2, 3, 4, 5});
    // The roles the cases give count only through a configuration built from the entries.
    k.arrange(*node, clock.now());
    // Built after the case has arranged the entries, so that a role it changed is in the
    // configuration too; the entries alone would not decide who votes.
    std::unique_ptr<ClusterConfig> config(new ClusterConfig());
    // This node is not in its own peer table, so it has to be added by hand.
    cluster_member_set_identity(&config->members[config->member_count++], 1, CLUSTER_ROLE_VOTER);
    for (uint32_t i = 0; i < node->get()->peer_count; i++) {
      const ClusterPeer& p = node->get()->peers[i];
      if (p.removed) continue;
      ClusterMember& m = config->members[config->member_count++];
      cluster_member_set_identity(&m, p.node_id, p.role);
      // The eviction mark has to travel with the member, or the configuration would show node 3 of
      // the last case as an ordinary learner.
      m.bytes[436] = p.evicted_voter;
    }
    cluster_config_lock(node->get());
    node->get()->persisted_config = *config;
    (void)cluster_quorum_config_locked(node->get());
    cluster_config_unlock(node->get());

    ClusterLagView v;
    // The threshold is 50 and the 0 asks for a view that neither logs nor counts excluded peers.
    cluster_admit_lag_view(node->get(), 50, 0, &v);
    EXPECT_EQ(v.quorum_lag, k.quorum);
    EXPECT_EQ(v.admission_lag, k.admission);
    EXPECT_EQ(v.max_peer_lag, k.max_peer);
    EXPECT_EQ(v.non_voter_lag, k.non_voter);
    EXPECT_EQ(v.quorum_undetermined, k.undetermined);
    EXPECT_EQ(v.joint, 0);
    EXPECT_EQ(v.phased_entries, k.phased);
    // Ends the case on a mismatch, since the loop below uses the view's count to index the
    // expected list.
    ASSERT_EQ(v.laggard_count, k.laggards.size());
    for (uint32_t i = 0; i < v.laggard_count; i++) {
      EXPECT_EQ(v.laggard_node[i], k.laggards[i]);
      EXPECT_EQ(v.laggard_lag[i], COMMIT - node->peer(k.laggards[i]).applied_seq[0].load());
    }
    // The two single-number helpers must give what the full view gives, so that callers of either
    // act on the same lag.
    EXPECT_EQ(cluster_quorum_voter_lag(node->get()), k.quorum);
    EXPECT_EQ(cluster_max_voter_lag(node->get()), k.max_peer);
  }
}

TEST(ClusterLag, AdmitViewOfAJointConfigurationTakesTheLargerMedian) {
  ClockScope clock;
  auto node = leader_at_commit({2, 3, 4, 5});
  const uint8_t V = CLUSTER_ROLE_VOTER;
  // Old half {1, 2, 3}, new half {1, 4, 5}; a voter of no phase is no voter.
  set_config(node->get(), *clustertest::make_config({{1, V, 3}, {2, V, 1}, {3, V, 1}, {4, V, 2}, {5, V, 2}}, 1, 5));
  uint64_t now = clock.now();
  answered(node->peer(2), now, COMMIT - 10);
  answered(node->peer(3), now, COMMIT - 20);
  answered(node->peer(4), now, COMMIT - 30);
  answered(node->peer(5), now, COMMIT - 40);
  ClusterLagView v;
  // With the largest possible threshold no lag can be past it, so the laggard list stays out of
  // this test.
  cluster_admit_lag_view(node->get(), U, 0, &v);
  EXPECT_EQ(v.joint, 1);
  EXPECT_EQ(v.phased_entries, 5u);
  EXPECT_EQ(v.quorum_lag, 30u) << "old median 10, new median 30";
  EXPECT_EQ(v.quorum_undetermined, 0);
  // The new half loses both its peers to silence: its median is unknown, the largest known voter lag stands in.
  answered(node->peer(4), now - 3000, COMMIT);
  answered(node->peer(5), now - 3000, COMMIT);
  // The old half still has 0, 10 and 20, the new one 0 and two unknown. The result is 20, the
  // largest known lag of any voter, and not the old half's median of 10.
  cluster_admit_lag_view(node->get(), U, 0, &v);
  EXPECT_EQ(v.quorum_undetermined, 1);
  EXPECT_EQ(v.quorum_lag, 20u);
}

TEST(ClusterLag, AClampedPeerIsLeftOutCountedAndNamed) {
  ClockScope clock;
  LogCapture logs;
  auto node = leader_at_commit({2, 3});
  uint64_t now = clock.now();
  answered(node->peer(2), now, COMMIT - 5);
  answered(node->peer(3), now, COMMIT - 400);
  // The 0x04 bit is the one a follower sets when it had to lower its reported position. The peer
  // answers in time, so this flag is the only thing that excludes it.
  node->peer(3).node_flags = 0x04 | 0x01;
  ClusterLagView v;
  cluster_admit_lag_view(node->get(), 50, 0, &v);
  EXPECT_EQ(v.max_peer_lag, 5u) << "nothing else is recorded for it";
  EXPECT_EQ(v.laggard_count, 0u);
  EXPECT_EQ(v.quorum_lag, 5u) << "entries {0, 5, unknown}";
  EXPECT_EQ(node->get()->lag_peer_excluded_total.load(), 0u) << "a view without logging counts nothing";
  EXPECT_TRUE(logs.of("lag_peer_excluded_held_back").empty());

  // The counter moves with each logging view, the log line is limited in time: three views in the
  // same instant give a count of 3 and one line.
  for (int i = 0; i < 3; i++)
    cluster_admit_lag_view(node->get(), 50, 1, &v);
  EXPECT_EQ(node->get()->lag_peer_excluded_total.load(), 3u);
  std::vector<LogCapture::Line> lines = logs.of("lag_peer_excluded_held_back");
  ASSERT_EQ(lines.size(), 1u) << "once per 5 s per peer";
  EXPECT_EQ(lines[0].level, LOG_LEVEL_WARN);
  // The text is compared in full because it carries the numbers an operator needs: node 3 stands
  // at 1000 - 400 = 600.
  EXPECT_EQ(lines[0].message,
            "[cluster] peer 3 EXCLUDED from write-admission lag: it reports its applied advert is CLAMPED by an "
            "unapplied frame below its cursor (peer at 600, commit 1000, lag 400). That hole cannot be repaired in "
            "place, so shedding for it relieves nothing. THIS NODE IS DIVERGENT and needs a snapshot re-derive or "
            "removal\n");
  clock.advance(5000);
  // Five seconds are far past the 1,000 ms for which an answer is fresh. Without new answers node
  // 3 would be left out as silent, not as clamped, and the second line would not appear.
  answered(node->peer(2), clock.now(), COMMIT - 5);
  answered(node->peer(3), clock.now(), COMMIT - 400);
  cluster_admit_lag_view(node->get(), 50, 1, &v);
  EXPECT_EQ(logs.of("lag_peer_excluded_held_back").size(), 2u);
  // With the other follower held back too, the median is unknown.
  node->peer(2).node_flags = 0x04;
  cluster_admit_lag_view(node->get(), 50, 0, &v);
  EXPECT_EQ(v.quorum_undetermined, 1);
  // The only lag still known is this node's own 0, so there is no peer lag to stand in; the 0 must
  // be read together with the undetermined mark.
  EXPECT_EQ(v.quorum_lag, 0u);
}

TEST(ClusterLag, AtMostEightLaggardsAreListedAndNothingOffALeader) {
  ClockScope clock;
  auto node = leader_at_commit({2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13});
  // Each lag is 100 plus the node id, 102 to 113, so a listed lag can be matched to its node.
  for (uint32_t id = 2; id <= 13; id++)
    answered(node->peer(id), clock.now(), COMMIT - 100 - id);
  ClusterLagView v;
  cluster_admit_lag_view(node->get(), 99, 0, &v);
  // Twelve peers are past the threshold of 99; the first eight in table order are listed, not the
  // eight worst.
  ASSERT_EQ(v.laggard_count, CLUSTER_LAG_LAGGARDS_MAX);
  for (uint32_t i = 0; i < CLUSTER_LAG_LAGGARDS_MAX; i++) {
    EXPECT_EQ(v.laggard_node[i], i + 2);
    EXPECT_EQ(v.laggard_lag[i], 102 + i);
  }
  EXPECT_EQ(v.phased_entries, 13u);
  EXPECT_EQ(v.max_peer_lag, 113u);
  // Thirteen entries sort to 0, 102, 103 and so on, and index 6 is 107. The quorum figures thus
  // cover all peers, including those the list had no room for.
  EXPECT_EQ(v.quorum_lag, 107u) << "the median of 0 and 102..113";
  cluster_admit_lag_view(node->get(), 110, 0, &v);
  // A lag equal to the threshold is not past it: 110 is left out, and 111, 112 and 113 remain.
  EXPECT_EQ(v.laggard_count, 3u) << "only lags past the threshold";

  for (RaftRole role : {RAFT_ROLE_FOLLOWER, RAFT_ROLE_CANDIDATE}) {
    node->get()->role.store(role);
    // Filled with a pattern first, so that a field the function leaves untouched differs from zero
    // in the comparison.
    memset(&v, 0xAB, sizeof(v));
    cluster_admit_lag_view(node->get(), 0, 1, &v);
    ClusterLagView zero{};
    EXPECT_EQ(memcmp(&v, &zero, sizeof(v)), 0) << "off a leader the view is zero";
    EXPECT_EQ(cluster_quorum_voter_lag(node->get()), 0u);
    EXPECT_EQ(cluster_max_voter_lag(node->get()), 0u);
  }
  cluster_admit_lag_view(nullptr, 0, 1, &v);
  EXPECT_EQ(v.admission_lag, 0u);
  EXPECT_EQ(cluster_quorum_voter_lag(nullptr), 0u);
}

// A follower's refusal for low disk, as its AppendEntries reply reaches the leader.
void refused_for_disk(ClusterState* c, uint32_t follower) {
  // The 0 after TERM reports a failed append, with the disk reason following it. The success that
  // clears a refusal in the next test passes 1 in that place.
  cluster_note_append_response(c, follower, 0, TERM, 0, APPEND_REJECT_DISK_LOW, 0);
}

TEST(ClusterLag, DiskQuorumShortWhileTooFewVotersHaveRoom) {
  LogCapture logs;  // quiet the refusal lines
  ClockScope clock;
  auto node = leader_at_commit({2, 3});
  ClusterState* c = node->get();
  EXPECT_EQ(cluster_disk_quorum_short(c), 0);
  refused_for_disk(c, 2);
  EXPECT_EQ(cluster_disk_quorum_short(c), 0) << "this node and node 3 are a quorum";
  // Only this node has room now, one of three voters, and a majority needs two.
  refused_for_disk(c, 3);
  EXPECT_EQ(cluster_disk_quorum_short(c), 1);
  clock.advance(9999);
  EXPECT_EQ(cluster_disk_quorum_short(c), 1) << "a refusal 9,999 ms old still counts";
  // A refusal counts while it is younger than 10,000 ms, so it has lapsed at exactly that age. A
  // follower that stops answering therefore cannot keep the leader's disk quorum short for good.
  clock.advance(1);
  EXPECT_EQ(cluster_disk_quorum_short(c), 0) << "10 s without refusals";
  EXPECT_EQ(cluster_disk_quorum_short(c), 0) << "the answer without the lock agrees";
  // A new refusal is seen at once, and a success clears its peer's.
  refused_for_disk(c, 2);
  refused_for_disk(c, 3);
  EXPECT_EQ(cluster_disk_quorum_short(c), 1);
  // A successful append from node 3 shows that it has room again. With this node that makes two of
  // three, although node 2's refusal still stands.
  cluster_note_append_response(c, 3, 0, TERM, 1, 0, 10);
  EXPECT_EQ(cluster_disk_quorum_short(c), 0);
  // Off a leader, and without peers, there is nothing to test.
  refused_for_disk(c, 3);
  EXPECT_EQ(cluster_disk_quorum_short(c), 1);
  // The refusals are still recorded and recent, so it is the role alone that changes the answer to
  // 0.
  c->role.store(RAFT_ROLE_FOLLOWER);
  EXPECT_EQ(cluster_disk_quorum_short(c), 0);
  EXPECT_EQ(cluster_disk_quorum_short(nullptr), 0);
}

TEST(ClusterLag, DiskQuorumCountsOnlyVotersByTheQuorumRule) {
  LogCapture logs;
  ClockScope clock;
  const uint8_t V = CLUSTER_ROLE_VOTER, L = CLUSTER_ROLE_LEARNER;
  struct Case {
    const char* name;
    clustertest::Config config;  // null: the bootstrap configuration (every peer a voter)
    std::vector<uint32_t> refused;
    int expected;
  };
  // The quorum is short when, in the stable set or in either half of a joint one, the voters with
  // room are no majority. In the joint cases the old half is {1, 2} and the new one {3, 4, 5}: a
  // half of two needs both, so node 2 refusing is enough, while the new half can spare one.
  Case cases[] = {
      {"two of five refused", nullptr, {2, 3}, 0},
      {"three of five refused", nullptr, {2, 3, 4}, 1},
      {"learners refusing do not count",
       clustertest::make_config({{1, V, 3}, {2, V, 3}, {3, L, 0}, {4, L, 0}, {5, L, 0}}),
       {3, 4, 5},
       0},
      {"a learner with room does not make up a quorum",
       clustertest::make_config({{1, V, 3}, {2, V, 3}, {3, V, 3}, {4, L, 0}, {5, L, 0}}),
       {2, 3},
       1},
      {"joint: the new half short",
       clustertest::make_config({{1, V, 1}, {2, V, 1}, {3, V, 2}, {4, V, 2}, {5, V, 2}}, 1),
       {3, 4},
       1},
      {"joint: one of each half",
       clustertest::make_config({{1, V, 1}, {2, V, 1}, {3, V, 2}, {4, V, 2}, {5, V, 2}}, 1),
       {2, 3},
       1},
      {"joint: one of the new half",
       clustertest::make_config({{1, V, 1}, {2, V, 1}, {3, V, 2}, {4, V, 2}, {5, V, 2}}, 1),
       {3},
       0},
  };
  for (const Case& k : cases) {
    // A new node for each case, as refusals from the case before would still be recent on the same
    // clock.
    auto node = leader_at_commit({2, 3, 4, 5});
    if (k.config != nullptr) set_config(node->get(), *k.config);
    for (uint32_t id : k.refused)
      refused_for_disk(node->get(), id);
    EXPECT_EQ(cluster_disk_quorum_short(node->get()), k.expected) << k.name;
  }
}

// A leader over a one- or two-lane WAL, this node applied through SELF on every lane.
constexpr uint64_t SELF = 500;
std::unique_ptr<ctrltest::Node> floor_leader(std::initializer_list<uint32_t> peers, uint32_t lanes) {
  // The commit is set to this node's own applied position, so unless a case changes it, this
  // node's floor is 500 on each lane and a peer below that is what lowers it.
  auto node = leader_at_commit(peers, SELF);
  node->attach_engine(lanes);
  for (uint32_t l = 0; l < lanes; l++) {
    node->get()->lane_applied[l].store(SELF);
    node->get()->lane_commit[l].store(SELF);
  }
  node->get()->apply_index.store(SELF);
  return node;
}

void applied_lanes(ClusterPeer& p, std::initializer_list<uint64_t> per_lane) {
  // The first value goes to lane 0, the next to lane 1 and so on; lanes without a value keep what
  // they had.
  uint32_t l = 0;
  for (uint64_t seq : per_lane)
    p.applied_seq[l++].store(seq);
}

TEST(ClusterLag, ReclaimFloorsFollowTheSlowestPeerPerLane) {
  struct Case {
    const char* name;
    uint32_t lanes;
    std::function<void(ctrltest::Node&)> arrange;
    std::vector<uint64_t> floors;  // per lane
    uint32_t holder;
    uint64_t holder_seq;
    uint32_t released;
  } cases[] = {
      {"the slowest of two",
       1,
       [](ctrltest::Node& n) {
         // The floor is the smallest of this node's 500 and the peers' 480 and 450. Log above 450
         // must stay, because node 3 still has to be sent it.
         applied_lanes(n.peer(2), {480});
         applied_lanes(n.peer(3), {450});
       },
       {450},
       3,
       450,
       0},
      {"peers ahead of this node hold nothing",
       1,
       [](ctrltest::Node& n) {
         // A peer level with this node or ahead of it does not lower the floor, so no holder is
         // named and the floor stays at this node's own 500.
         applied_lanes(n.peer(2), {SELF});
         applied_lanes(n.peer(3), {SELF + 20});
       },
       {SELF},
       0,
       0,
       0},
      {"a removed entry holds nothing",
       1,
       [](ctrltest::Node& n) {
         applied_lanes(n.peer(2), {490});
         applied_lanes(n.peer(3), {7});
         n.peer(3).removed = 1;
       },
       {490},
       2,
       490,
       0},
      {"a learner holds too",
       1,
       [](ctrltest::Node& n) {
         // A learner does not vote but still has to be fed from the log, so it holds the floor
         // just as a voter does.
         applied_lanes(n.peer(2), {490});
         applied_lanes(n.peer(3), {300});
         n.peer(3).role = CLUSTER_ROLE_LEARNER;
       },
       {300},
       3,
       300,
       0},
      {"per lane: each lane by its own slowest, lane 0 names its holder",
       2,
       [](ctrltest::Node& n) {
         // Lane 0 is held by node 3 at 460 and lane 1 by node 2 at 420. The report has room for
         // one holder and takes it from lane 0, even though lane 1 is held further back.
         applied_lanes(n.peer(2), {470, 420});
         applied_lanes(n.peer(3), {460, 499});
       },
       {460, 420},
       3,
       460,
       0},
      {"a lane 1,000,001 behind its commit releases the peer",
       2,
       [](ctrltest::Node& n) {
         // Lane 1 is committed to 1,000,300 and node 3 stands at 299 there, 1,000,001 behind and
         // one more than the limit. The release covers the whole peer: its 100 on lane 0 no longer
         // holds either, and that floor rises to node 2's 480.
         n->lane_commit[1].store(1000000 + 300);
         n->lane_applied[1].store(1000000 + 300);
         applied_lanes(n.peer(2), {480, 1000000 + 290});
         applied_lanes(n.peer(3), {100, 299});
       },
       {480, 1000000 + 290},
       2,
       480,
       1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto node = floor_leader({2, 3}, k.lanes);
    k.arrange(*node);
    uint64_t floors[16];
    ClusterReclaimReport report;
    // A pattern in the report shows any field that the call forgets to set, such as the holder
    // when there is none.
    memset(&report, 0xAB, sizeof(report));
    cluster_min_reclaim_seq_per_lane_ex(node->get(), floors, &report);
    // All sixteen slots are checked, as the call must also write a 0 for the lanes this node does
    // not use.
    for (uint32_t l = 0; l < 16; l++) {
      uint64_t expected = l < k.floors.size() ? k.floors[l] : 0;
      EXPECT_EQ(floors[l], expected) << "lane " << l;
    }
    EXPECT_EQ(report.self_floors[0], SELF);
    EXPECT_EQ(report.holder_node, k.holder);
    EXPECT_EQ(report.holder_seq, k.holder_seq);
    EXPECT_EQ(report.peers_released, k.released);
    EXPECT_EQ(report.peers_released_ring, 0u);
    EXPECT_EQ(node->get()->wal_reclaim_peer_exclusions_total.load(), k.released);
  }
}

TEST(ClusterLag, APeerTooFarBehindHoldsNoFloorUnlessTheLagReleaseIsOff) {
  auto node = floor_leader({2, 3}, 1);
  ClusterState* c = node->get();
  c->commit_index.store(2000000);
  c->lane_commit[0].store(2000000);
  c->lane_applied[0].store(2000000);
  c->apply_index.store(2000000);
  applied_lanes(node->peer(2), {1999990});
  applied_lanes(node->peer(3), {500000});  // 1,500,000 behind
  EXPECT_EQ(c->config.wal_max_peer_lag_entries, 1000000u) << "the default";
  uint64_t floors[16];
  ClusterReclaimReport report;
  // The last argument is the floor the ring needs; 0 means that there is no pressure, so only the
  // lag release is at work.
  cluster_min_reclaim_seq_per_lane_ex2(c, floors, &report, 0);
  EXPECT_EQ(floors[0], 1999990u);
  EXPECT_EQ(report.holder_node, 2u);
  EXPECT_EQ(report.peers_released, 1u);
  EXPECT_EQ(c->wal_reclaim_peer_exclusions_total.load(), 1u);
  EXPECT_EQ(cluster_min_reclaim_seq(c), 1999990u);
  EXPECT_EQ(c->wal_reclaim_peer_exclusions_total.load(), 2u) << "the lane 0 form counts it too";
  // A single-lane node that never raised lane 0's commit measures against the global commit.
  c->lane_commit[0].store(0);
  // With lane 0's commit at 0 a lag taken from it would make no sense, so the global 2,000,000 is
  // used and node 3 is still 1,500,000 behind. Otherwise it would hold the floor at 500,000.
  cluster_min_reclaim_seq_per_lane(c, floors);
  EXPECT_EQ(floors[0], 1999990u);
  // A limit of 0 means no limit, not that every lag is too large.
  c->config.wal_max_peer_lag_entries = 0;
  cluster_min_reclaim_seq_per_lane(c, floors);
  EXPECT_EQ(floors[0], 500000u) << "with the lag release off every peer holds";
  EXPECT_EQ(cluster_min_reclaim_seq(c), 500000u);
  ClusterMetrics* m = new ClusterMetrics();
  cluster_get_metrics(c, m);
  // Three passes left node 3 out: the first, the lane 0 form and the one with the commit at 0. The
  // two passes with the release switched off add nothing.
  EXPECT_EQ(m->wal_reclaim_peer_exclusions_total, 3u);
  EXPECT_EQ(m->wal_reclaim_ring_pressure_releases_total, 0u);
  delete m;
}

TEST(ClusterLag, RingPressureReleasesAPeerUntilItReachesItsReleasePoint) {
  LogCapture logs;
  auto node = floor_leader({2, 3}, 1);
  ClusterState* c = node->get();
  applied_lanes(node->peer(2), {480});
  applied_lanes(node->peer(3), {450});
  uint64_t floors[16];
  ClusterReclaimReport report;
  // Under pressure the ring needs a floor of at least 460: node 3 is let go, node 2 is above it and holds.
  cluster_min_reclaim_seq_per_lane_ex2(c, floors, &report, 460);
  EXPECT_EQ(floors[0], 480u);
  EXPECT_EQ(report.holder_node, 2u);
  EXPECT_EQ(report.peers_released, 1u);
  EXPECT_EQ(report.peers_released_ring, 1u);
  // The needed floor is stored in the peer's entry as its release point, so later passes know how
  // far it must come before it holds again.
  EXPECT_EQ(node->peer(3).reclaim_release_seq.load(), 460u);
  EXPECT_EQ(c->wal_reclaim_ring_pressure_releases_total.load(), 1u);
  std::vector<LogCapture::Line> lines = logs.of("wal_reclaim_ring_pressure_release");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message,
            "[cluster] peer 3 RELEASED from the WAL reclaim floor: keeping its position (applied 450) would push the "
            "WAL ring past wal_ring_peer_release_pct (needs floor >= 460). It will catch up by snapshot install; "
            "until then the leader reclaims past it so the ring cannot fill and stop the cluster\n");
  // Released it stays, without pressure and below its point, counted each pass but logged once.
  applied_lanes(node->peer(3), {459});
  cluster_min_reclaim_seq_per_lane_ex2(c, floors, &report, 0);
  // Node 3 at 459 is one short of its point and stays released although the pressure is gone.
  // Letting it hold again at once would pull the floor back below what the ring had needed.
  EXPECT_EQ(floors[0], 480u);
  EXPECT_EQ(report.peers_released_ring, 1u);
  // The report names the released peer in each pass, while this total moves when a release begins,
  // so it stays at 1.
  EXPECT_EQ(c->wal_reclaim_ring_pressure_releases_total.load(), 1u);
  EXPECT_EQ(logs.of("wal_reclaim_ring_pressure_release").size(), 1u);
  // At its point it holds again on the next computation.
  applied_lanes(node->peer(3), {460});
  cluster_min_reclaim_seq_per_lane_ex2(c, floors, &report, 0);
  EXPECT_EQ(floors[0], 460u);
  EXPECT_EQ(report.holder_node, 3u);
  EXPECT_EQ(report.peers_released, 0u);
  // The point is cleared once the peer holds again, so a later release starts anew with its own
  // point.
  EXPECT_EQ(node->peer(3).reclaim_release_seq.load(), 0u);
  // A node of two lanes releases nobody for ring pressure.
  auto wide = floor_leader({2}, 2);
  applied_lanes(wide->peer(2), {100, 100});
  // Node 2 is at 100, far below the 460 asked for, and still holds the floor, because the ring
  // release applies to nodes of a single lane.
  cluster_min_reclaim_seq_per_lane_ex2(wide->get(), floors, &report, 460);
  EXPECT_EQ(floors[0], 100u);
  EXPECT_EQ(report.peers_released_ring, 0u);
  ClusterMetrics* m = new ClusterMetrics();
  cluster_get_metrics(c, m);
  EXPECT_EQ(m->wal_reclaim_ring_pressure_releases_total, 1u);
  delete m;
}

TEST(ClusterLag, ReclaimFloorsOffALeaderAreThisNodesOwn) {
  auto node = floor_leader({2}, 1);
  ClusterState* c = node->get();
  applied_lanes(node->peer(2), {10});
  uint64_t floors[16];
  ClusterReclaimReport report;
  c->role.store(RAFT_ROLE_FOLLOWER);
  // The peer's 10 would be the floor on a leader. A follower does not feed its peers, so the
  // positions it has for them do not count.
  cluster_min_reclaim_seq_per_lane_ex(c, floors, &report);
  EXPECT_EQ(floors[0], SELF);
  EXPECT_EQ(report.holder_node, 0u);
  // Lane 0 of a single-lane node that never raised it: the global applied position.
  c->lane_applied[0].store(0);
  // Lane 0 reads 0 because this node never raised it, not because nothing was applied; the global
  // position of 500 is used in its place. A floor of 0 would stop reclaim altogether.
  cluster_min_reclaim_seq_per_lane_ex(c, floors, &report);
  EXPECT_EQ(floors[0], SELF);
  EXPECT_EQ(report.self_floors[0], SELF);
  EXPECT_EQ(cluster_min_reclaim_seq(c), SELF);
  for (uint64_t& f : floors)
    f = 77;
  // Without a state there is nothing to compute, yet the floors must be written: the 77s show that
  // the caller does not get back what was in its array.
  cluster_min_reclaim_seq_per_lane_ex2(nullptr, floors, &report, 0);
  for (uint64_t f : floors)
    EXPECT_EQ(f, 0u) << "no state: no floor";
  EXPECT_EQ(cluster_min_reclaim_seq(nullptr), 0u);
}

uint64_t full_sync_mask(void*) { return 1ull << 5; }
// Every bit but bit 5, so a check that looked at the wrong bit, or just for a nonzero mask, would
// wrongly report full sync.
uint64_t other_features(void*) { return ~(1ull << 5); }

TEST(ClusterLag, JoinViewReadsThePeerTable) {
  auto node = leader_at_commit({2, 3});
  ClusterPeer& p = node->peer(2);
  p.node_flags = 0x37;  // covered, migrated, clamped, history, declines
  p.node_flags_term = 6;
  p.supported_features = 0x3FB;
  // Each lane gets a different value, so a mix-up of lanes in the copy shows.
  for (uint32_t l = 0; l < CLUSTER_LANES; l++)
    p.match_index[l].store(100 + l);
  ClusterPeerJoinView v;
  ASSERT_EQ(cluster_peer_join_view(node->get(), 2, &v), 1);
  EXPECT_EQ(v.node_id, 2u);
  // Of the five bits set in 0x37 three are join flags. The clamped bit 0x04 and the declining bit
  // 0x20 concern lag and elections and must not leak into the view.
  EXPECT_EQ(v.join_flags, CLUSTER_JOIN_DEDUP_OK | CLUSTER_JOIN_MIGRATE_OK | CLUSTER_JOIN_HISTORY_OK);
  EXPECT_EQ(v.flags_term, 6u);
  EXPECT_EQ(v.supported_features, 0x3FBu);
  for (uint32_t l = 0; l < CLUSTER_LANES; l++)
    EXPECT_EQ(v.lane_match[l], 100 + l);
  EXPECT_EQ(cluster_peer_join_view(node->get(), 9, &v), 0) << "no such peer";
  EXPECT_EQ(cluster_peer_join_view(node->get(), 1, &v), 0) << "this node is no peer";
  node->peer(3).removed = 1;
  EXPECT_EQ(cluster_peer_join_view(node->get(), 3, &v), 0) << "a removed entry";
  EXPECT_EQ(cluster_peer_join_view(nullptr, 2, &v), 0);

  EXPECT_EQ(cluster_join_full_sync_active(node->get()), 0) << "no engine hooks";
  ClusterEngineHooks hooks{};
  hooks.features_activated = other_features;
  cluster_set_engine_hooks(node->get(), &hooks);
  EXPECT_EQ(cluster_join_full_sync_active(node->get()), 0);
  hooks.features_activated = full_sync_mask;
  // The hooks are registered again after the change, so the test does not depend on whether the
  // node keeps a copy or the pointer.
  cluster_set_engine_hooks(node->get(), &hooks);
  EXPECT_EQ(cluster_join_full_sync_active(node->get()), 1);
  EXPECT_EQ(cluster_join_full_sync_active(nullptr), 0);
}

}  // namespace
