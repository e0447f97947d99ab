// The reconfiguration gate on a leader whose peer entries the tests fill: the strict check's voter sets, liveness
// reasons and texts (stable and joint, an empty proposal, the 95-character lists), enforcement switched off
// (logged and counted apart), configuration seq minting over the mint watermark, and the change flag (a held
// flag times out, a stopping cluster gives up, a release lets a waiter in).
#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "cluster/cluster_lease_test_support.h"

namespace {

using namespace leasetest;
using clustertest::Config;
using clustertest::LogCapture;
using clustertest::make_config;

const uint8_t V = CLUSTER_ROLE_VOTER, L = CLUSTER_ROLE_LEARNER;

// Sets the minimum that makes a peer count as live: heard, at a given time, with an
// acknowledgement in the leader's term. Callers pass an earlier time for a peer that has gone
// silent.
void live(ClusterPeer& p, uint64_t now_ms) {
  p.heard = 1;
  p.last_heard_ms = now_ms;
  p.node_flags_term = TERM;
}

// Builds the exact text the check is expected to give. half_and_voters has to start with a space,
// because a joint proposal puts the name of the failing half there, as in " (joint C_new)
// {1,4,5}". Only the first voter that is down is named.
std::string refusal(const std::string& half_and_voters, uint32_t quorum, const std::string& live_voters,
                    const std::string& first_down) {
  return "strict reconfig check: proposed voters" + half_and_voters + " need " + std::to_string(quorum) +
         " live for a quorum, live are " + live_voters + " (" + first_down + "); retry once they are up and caught up";
}

// An rc of 0 means the proposal may go ahead and 1 means it is refused.
struct Check {
  int rc;
  std::string message;
};

Check check(ClusterState* c, const ClusterConfig* current, const ClusterConfig* proposed, const char* what = nullptr) {
  char msg[512];
  // The buffer starts with a leftover text, so an empty message proves that the check cleared it.
  snprintf(msg, sizeof(msg), "stale");
  int rc = cluster_strict_reconfig_check(c, current, proposed, what, msg, sizeof(msg));
  return {rc, msg};
}

// The check first asks whether the voter set changes. If it does not, the proposal passes even
// with every peer down, whatever the order of the members. Otherwise a majority of the proposed
// voters has to be live, and a joint proposal needs that in each of its halves.
TEST(ClusterReconfig, StrictCheckVoterSets) {
  using Setup = std::function<void(ctrltest::Node&, uint64_t now)>;
  struct Case {
    const char* name;
    Config current;  // null: none given
    Config proposed;
    Setup setup;
    std::string message;  // empty: allowed
  };
  // Leaves the peers as the node created them, never heard from, so that only node 1, the leader,
  // counts as live.
  Setup none = [](ctrltest::Node&, uint64_t) {};
  // The third number says which half a voter belongs to: 1 the old, 2 the new, 3 both. That gives
  // C_old {1,2,3} and C_new {1,4,5}, each with a quorum of 2, and node 1 counts in both.
  Config joint_12345 = make_config({{1, V, 3}, {2, V, 1}, {3, V, 1}, {4, V, 2}, {5, V, 2}}, 1);
  // The quorum is half the voters, rounded down, plus one: three voters need 2, two need 2, and an
  // empty list still needs 1, so a proposal without voters is refused when the current side has
  // some. A voter silent for 1500 ms is not live, one heard exactly 1000 ms ago is. In the last
  // row the current half {1,3} equals the proposal, so nothing is judged.
  Case cases[] = {
      {"same voters, only learners change, every peer down", make_config({{1, V, 3}, {2, V, 3}, {3, V, 3}, {4, L, 0}}),
       make_config({{3, V, 3}, {2, V, 3}, {1, V, 3}, {5, L, 0}}), none, ""},
      {"a voter not in the peer table", make_config({{1, V, 3}, {2, V, 3}, {3, V, 3}}),
       make_config({{1, V, 3}, {9, V, 3}}),
       [](ctrltest::Node& n, uint64_t now) { live(n.peer(2), now), live(n.peer(3), now); },
       refusal(" {1,9}", 2, "{1}", "n9: not a member yet (add it as a learner first)")},
      {"one of three silent for 1,500 ms", make_config({{1, V, 3}, {2, V, 3}}),
       make_config({{1, V, 3}, {2, V, 3}, {3, V, 3}}),
       [](ctrltest::Node& n, uint64_t now) { live(n.peer(2), now), live(n.peer(3), now - 1500); }, ""},
      {"two of three silent for 1,500 ms", make_config({{1, V, 3}, {2, V, 3}}),
       make_config({{1, V, 3}, {2, V, 3}, {3, V, 3}}),
       [](ctrltest::Node& n, uint64_t now) { live(n.peer(2), now - 1500), live(n.peer(3), now - 1500); },
       refusal(" {1,2,3}", 2, "{1}", "n2: not heard from recently")},
      {"heard exactly 1,000 ms ago is recent", make_config({{1, V, 3}}), make_config({{1, V, 3}, {2, V, 3}}),
       [](ctrltest::Node& n, uint64_t now) { live(n.peer(2), now - 1000); }, ""},
      {"joint, the new half down", make_config({{1, V, 3}, {2, V, 3}, {3, V, 3}}), clustertest::copy_of(*joint_12345),
       [](ctrltest::Node& n, uint64_t now) { live(n.peer(2), now), live(n.peer(3), now); },
       refusal(" (joint C_new) {1,4,5}", 2, "{1}", "n4: not heard from recently")},
      {"joint, the old half down", make_config({{1, V, 3}, {2, V, 3}, {3, V, 3}}), clustertest::copy_of(*joint_12345),
       [](ctrltest::Node& n, uint64_t now) { live(n.peer(4), now), live(n.peer(5), now); },
       refusal(" (joint C_old) {1,2,3}", 2, "{1}", "n2: not heard from recently")},
      {"joint, both halves live", make_config({{1, V, 3}, {2, V, 3}, {3, V, 3}}), clustertest::copy_of(*joint_12345),
       [](ctrltest::Node& n, uint64_t now) { live(n.peer(2), now), live(n.peer(4), now); }, ""},
      {"no proposed voter", make_config({{1, V, 3}, {2, V, 3}, {3, V, 3}}), make_config({{2, L, 0}}), none,
       refusal(" {}", 1, "{}", "n0: not live")},
      {"no voter on either side", make_config({{1, L, 0}, {2, L, 0}}), make_config({{1, L, 0}, {3, L, 0}}), none, ""},
      {"no current configuration: judged", nullptr, make_config({{1, V, 3}, {2, V, 3}}), none,
       refusal(" {1,2}", 2, "{1}", "n2: not heard from recently")},
      {"current joint: its new half is the voter set", make_config({{1, V, 3}, {2, V, 1}, {3, V, 2}}, 1),
       make_config({{1, V, 3}, {3, V, 3}}), none, ""},
  };
  for (Case& k : cases) {
    ClockScope clock;
    // Peers 2 to 5 are in the table, which makes node 9 of the second row an unknown member.
    auto node = leader_node({2, 3, 4, 5});
    k.setup(*node, clock.now());
    Check r = check(node->get(), k.current.get(), k.proposed.get(), "reconfig RPC");
    EXPECT_EQ(r.rc, k.message.empty() ? 0 : 1) << k.name;
    EXPECT_EQ(r.message, k.message) << k.name;
    EXPECT_EQ(node->get()->strict_reconfig_refused_total.load(), k.message.empty() ? 0u : 1u) << k.name;
  }
}

// The proposal {1,2} needs both voters, so peer 2 alone decides the result and the message shows
// why it was not counted. Each row starts from a live peer and changes only what it is about.
TEST(ClusterReconfig, StrictCheckLivenessReasons) {
  using Setup = std::function<void(ClusterState*, ClusterPeer&, uint64_t now)>;
  struct Case {
    const char* name;
    Setup setup;
    const char* why;  // null: live
  } cases[] = {
      {"live", [](ClusterState*, ClusterPeer&, uint64_t) {}, nullptr},
      {"removed slot", [](ClusterState*, ClusterPeer& p, uint64_t) { p.removed = 1; },
       "not a member yet (add it as a learner first)"},
      {"lane counts differ", [](ClusterState*, ClusterPeer& p, uint64_t) { p.lane_count_mismatch = 1; },
       "lane-count mismatch"},
      {"never heard", [](ClusterState*, ClusterPeer& p, uint64_t) { p.heard = 0; }, "not heard from recently"},
      {"acked in another term only", [](ClusterState*, ClusterPeer& p, uint64_t) { p.node_flags_term = TERM - 1; },
       "no ack in this term"},
      {"answered an append in this term",
       [](ClusterState*, ClusterPeer& p, uint64_t) {
         // The acknowledgement is from an earlier term, but an answered append in the current term
         // does equally well.
         p.node_flags_term = TERM - 1;
         p.ae_answered_term = TERM;
       },
       nullptr},
      {"no progress for 30 s, behind and failing",
       [](ClusterState*, ClusterPeer& p, uint64_t now) {
         // A stall takes three things together: at least 30000 ms without progress, a match that
         // is behind, and failing sends. The next two rows each take one away, with 29999 ms and
         // with no failed send, and the peer counts as live again.
         p.last_progress_ms = now - 30000;
         p.match_index[0] = 5;
         p.send_fail_count = 1;
       },
       "replication stalled"},
      {"no progress for 29,999 ms",
       [](ClusterState*, ClusterPeer& p, uint64_t now) {
         p.last_progress_ms = now - 29999;
         p.match_index[0] = 5;
         p.send_fail_count = 1;
       },
       nullptr},
      {"no progress for 30 s, behind, sends not failing",
       [](ClusterState*, ClusterPeer& p, uint64_t now) {
         p.last_progress_ms = now - 30000;
         p.match_index[0] = 5;
       },
       nullptr},
      {"no progress for 30 s against the lane commit",
       [](ClusterState* c, ClusterPeer& p, uint64_t now) {
         // One entry is enough to be behind: the lane commit is 12 and the match 11.
         c->lane_commit[0].store(12);
         p.last_progress_ms = now - 30000;
         p.match_index[0] = 11;
         p.send_fail_count = 1;
       },
       "replication stalled"},
      {"lag of 10,000 is within the bound",
       [](ClusterState* c, ClusterPeer& p, uint64_t) {
         // 10010 - 10 is a lag of exactly 10000, the largest still accepted.
         c->lane_commit[0].store(10010);
         p.match_index[0] = 10;
       },
       nullptr},
      {"durable one past match keeps it within",
       [](ClusterState* c, ClusterPeer& p, uint64_t) {
         c->lane_commit[0].store(10011);
         p.durable_seq[0] = 11;  // the larger of match and durable counts
         p.match_index[0] = 10;
       },
       nullptr},
      {"lag of 10,001 by match and durable",
       [](ClusterState* c, ClusterPeer& p, uint64_t) {
         // 10011 - 10 is 10001, one past the bound, and no durable seq makes up for it here.
         c->lane_commit[0].store(10011);
         p.match_index[0] = 10;
       },
       "too far behind"},
      {"the admission lag widens the bound",
       [](ClusterState* c, ClusterPeer& p, uint64_t) {
         // The configured lag is added to the bound: 10000 + 5 = 10005, which is exactly 10015 -
         // 10.
         c->config.write_admit_max_peer_lag = 5;
         c->lane_commit[0].store(10015);
         p.match_index[0] = 10;
       },
       nullptr},
  };
  // The current side has node 1 alone, so the proposal changes the voter set and is judged in
  // every row.
  Config current = make_config({{1, V, 3}});
  Config proposed = make_config({{1, V, 3}, {2, V, 3}});
  for (const Case& k : cases) {
    ClockScope clock;
    auto node = leader_node({2, 3});
    // The peer is made live before the setup runs; the other way round this would overwrite what
    // the setup changed.
    live(node->peer(2), clock.now());
    k.setup(node->get(), node->peer(2), clock.now());
    Check r = check(node->get(), current.get(), proposed.get());
    EXPECT_EQ(r.rc, k.why == nullptr ? 0 : 1) << k.name;
    EXPECT_EQ(r.message, k.why == nullptr ? "" : refusal(" {1,2}", 2, "{1}", std::string("n2: ") + k.why)) << k.name;
  }
}

TEST(ClusterReconfig, RefusalAndBypassAreLoggedAndCountedApart) {
  Config current = make_config({{1, V, 3}});
  Config proposed = make_config({{1, V, 3}, {2, V, 3}});
  std::string reason = refusal(" {1,2}", 2, "{1}", "n2: not heard from recently");
  {
    // The inner block ends the first clock, log capture and node before the second set is created,
    // so neither lines nor counters carry over.
    ClockScope clock;
    LogCapture logs;
    auto node = leader_node({2});
    Check r = check(node->get(), current.get(), proposed.get());
    EXPECT_EQ(r.rc, 1);
    auto lines = logs.of("strict_reconfig_refused");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "[cluster] REFUSED reconfig: " + reason +
                                    ". Nothing was proposed. (cluster_strict_reconfig_check=0 bypasses this for "
                                    "disaster recovery)\n");
    // A caller may leave out the message buffer: the refusal still stands and is counted, which
    // brings the total to 2.
    EXPECT_EQ(cluster_strict_reconfig_check(node->get(), current.get(), proposed.get(), "x", nullptr, 0), 1);
    EXPECT_EQ(node->get()->strict_reconfig_refused_total.load(), 2u);
    EXPECT_EQ(node->get()->strict_reconfig_bypassed_total.load(), 0u);
  }
  ClockScope clock;
  LogCapture logs;
  auto node = leader_node({2}, [](NodeConfig* c) { c->cluster_strict_reconfig_check = 0; });
  Check r = check(node->get(), current.get(), proposed.get(), "auto-promote");
  EXPECT_EQ(r.rc, 0);
  // With enforcement off the caller gets no message at all. The reason it would have been refused
  // goes to the log alone.
  EXPECT_EQ(r.message, "");
  EXPECT_EQ(node->get()->strict_reconfig_refused_total.load(), 0u);
  EXPECT_EQ(node->get()->strict_reconfig_bypassed_total.load(), 1u);
  auto lines = logs.of("strict_reconfig_bypassed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message,
            "[cluster] strict reconfig check DISABLED (cluster_strict_reconfig_check=0): auto-promote proceeds "
            "although it would be REFUSED -- " +
                reason +
                ". The change cannot commit until that quorum is live, and a follower that appends it will act on "
                "it (Raft 4.1)\n");
  // A passing proposal is still reported while enforcement is off, and not counted.
  live(node->peer(2), clock.now());
  r = check(node->get(), current.get(), proposed.get(), "follower evict");
  EXPECT_EQ(r.rc, 0);
  // The counter covers only proposals that would have been refused, so this passing one leaves it
  // at 1 although it is logged.
  EXPECT_EQ(node->get()->strict_reconfig_bypassed_total.load(), 1u);
  lines = logs.of("strict_reconfig_bypassed");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].message,
            "[cluster] strict reconfig check DISABLED (cluster_strict_reconfig_check=0): follower evict proposes "
            "voters {1,2}; it would have been allowed (live {1,2}, quorum 2)\n");
  std::unique_ptr<ClusterMetrics> m(new ClusterMetrics());
  cluster_get_metrics(node->get(), m.get());
  // The metrics report the same two counters, still kept apart.
  EXPECT_EQ(m->strict_reconfig_bypassed_total, 1u);
  EXPECT_EQ(m->strict_reconfig_refused_total, 0u);
}

TEST(ClusterReconfig, StrictCheckEdgesOfItsArguments) {
  ClockScope clock;
  auto node = leader_node({2});
  Config proposed = make_config({{1, V, 3}, {2, V, 3}});
  // Without a cluster there is nothing to judge, so the proposal passes, and the same holds below
  // for a missing proposal.
  Check r = check(nullptr, nullptr, proposed.get());
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.message, "") << "the message is emptied first";
  EXPECT_EQ(check(node->get(), nullptr, nullptr).rc, 0);

  // 32 voters of 7-digit ids: the list is cut at 95 characters and loses its closing brace.
  Config many(new ClusterConfig());
  std::string full = "{";
  for (uint32_t i = 0; i < CLUSTER_MAX_MEMBERS; i++) {
    // The ids go in descending while the expected text lists them ascending, so the check has to
    // order them itself.
    many->members[many->member_count++] = clustertest::member({1000031 - i, V, 3});
    full += (i == 0 ? "" : ",") + std::to_string(1000000 + i);
  }
  full += "}";
  // Eleven ids with the opening brace take 1 + 11 x 7 + 10 = 88 characters. The 7 left hold
  // ",100001", so the cut falls inside the twelfth id. The quorum is 32 / 2 + 1 = 17, and the live
  // list is empty because the leader is not among these voters.
  r = check(node->get(), nullptr, many.get());
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.message,
            refusal(" " + full.substr(0, 95), 17, "{}", "n1000000: not a member yet (add it as a learner first)"));

  // The test seam lets every proposal through.
  cluster_test_set_strict_reconfig_allow(1);
  EXPECT_EQ(check(node->get(), nullptr, many.get()).rc, 0);
  // The switch takes no cluster, so it is not tied to this node. Left on, it would let proposals
  // through in later tests of the same process.
  cluster_test_set_strict_reconfig_allow(0);
  EXPECT_EQ(check(node->get(), nullptr, many.get()).rc, 1);
}

// A new seq is one more than the larger of the applied configuration's seq and the mint watermark,
// and minting raises the watermark to it.
TEST(ClusterReconfig, MintsFollowTheAppliedSeqAndTheWatermark) {
  ClockScope clock;
  auto node = leader_node({2});
  ClusterState* c = node->get();
  EXPECT_EQ(cluster_mint_config_seq(nullptr), 0u);
  EXPECT_EQ(cluster_mint_config_seq_locked(nullptr), 0u);
  // persisted_config and the _locked calls are used with the config lock held; the plain mint is
  // called without it.
  cluster_config_lock(c);
  c->persisted_config.seq = 40;
  cluster_config_unlock(c);
  EXPECT_EQ(cluster_mint_config_seq(c), 41u);
  // The applied seq is still 40, yet this gives 42: the watermark remembers 41, so two proposals
  // made before either is applied do not share a seq.
  EXPECT_EQ(cluster_mint_config_seq(c), 42u);
  cluster_config_lock(c);
  EXPECT_EQ(cluster_config_mint_watermark_locked(c), 42u);
  cluster_config_mint_watermark_raise_locked(c, 30);  // never lowers
  EXPECT_EQ(cluster_config_mint_watermark_locked(c), 42u);
  cluster_config_mint_watermark_raise_locked(c, 60);  // a seq seen in the log
  // The watermark of 60 now outweighs the applied 40, giving 61.
  EXPECT_EQ(cluster_mint_config_seq_locked(c), 61u);
  c->persisted_config.seq = 90;  // applied past everything minted
  // Here the applied 90 outweighs the watermark of 61, giving 91.
  EXPECT_EQ(cluster_mint_config_seq_locked(c), 91u);
  cluster_config_unlock(c);
}

TEST(ClusterReconfig, ChangeFlagOneAtATime) {
  auto node = leader_node({2});
  ClusterState* c = node->get();
  EXPECT_EQ(cluster_config_change_try_begin(nullptr), 0);
  EXPECT_EQ(cluster_config_change_begin(nullptr, 10), 0);
  // An assertion that ends the test, because everything below relies on the flag being held.
  ASSERT_EQ(cluster_config_change_try_begin(c), 1);
  EXPECT_EQ(cluster_config_change_try_begin(c), 0);
  EXPECT_EQ(cluster_config_change_begin(c, 20), 0) << "held: the wait ends at its time-out";

  // Released by its holder while a second change waits: the waiter takes it.
  std::atomic<int> taken{-1};
  // The release may come before or after this thread starts to wait, and it takes the flag either
  // way. The 10 seconds are only an upper limit.
  std::thread waiter([&] { taken.store(cluster_config_change_begin(c, 10000)); });
  cluster_config_change_end(c);
  waiter.join();
  EXPECT_EQ(taken.load(), 1);
  // The waiter's thread has ended and the flag is still held: it belongs to the change and not to
  // a thread, so this thread can release it below.
  EXPECT_EQ(c->config_change_flag.load(), 1u);

  // A stopping cluster gives up at once, whatever the time-out.
  c->cluster_stopping.store(1);
  // The flag is held and the time-out is ten minutes, so a wait that ignored the stop would hang
  // the test here.
  EXPECT_EQ(cluster_config_change_begin(c, 600000), 0);
  cluster_config_change_end(c);
  EXPECT_EQ(cluster_config_change_begin(c, 600000), 0) << "free, but stopping";
  c->cluster_stopping.store(0);
  // A time-out of 0 still takes a flag that is free; it only rules out waiting.
  EXPECT_EQ(cluster_config_change_begin(c, 0), 1);
  cluster_config_change_end(c);
  EXPECT_EQ(c->config_change_flag.load(), 0u);
}

}  // namespace
