// Cluster administration requests on a started node without peers: the reconfiguration and promote-standby
// refusals with their exact texts, the membership-change gate held by another change, the promotion readiness and
// standby eligibility rules over peer entries that report their join state, one configuration commit through the
// log, and a round trip on the client port.
#include <gtest/gtest.h>
#include <string.h>

#include <optional>
#include <string>
#include <vector>

#include "cluster/ledger_cluster.h"
#include "foundation/ledger_role.h"
#include "foundation/ledger_status.h"
#include "server/ledger_cluster_admin.h"
#include "server/server_test_support.h"
#include "support/cluster_role.h"

namespace {

using servertest::Reply;

struct MemberSpec {
  uint32_t node_id;
  uint8_t role;
  const char* group;
  uint32_t priority;
};

// Writes the fields straight into the raw member bytes: node id at 0, role at 4, group text at 392
// and priority at 432. The group field is 40 bytes, so it ends exactly where the priority begins,
// and snprintf keeps at most 39 characters plus the terminator. Bytes not written stay zero. The
// defaults give a stable configuration without a stamp.
ClusterConfig make_config(std::initializer_list<MemberSpec> members, uint8_t kind = 0, uint64_t seq = 0) {
  ClusterConfig c{};
  c.seq = seq;
  c.kind = kind;
  for (const MemberSpec& m : members) {
    // member_count serves as the write index and is advanced in the same step, so members keep the
    // order of the list; tests below address them by that order.
    uint8_t* b = c.members[c.member_count++].bytes;
    put_u32le(b, m.node_id);
    b[4] = m.role;
    b[5] = m.role == CLUSTER_ROLE_VOTER ? 3 : 0;
    snprintf(reinterpret_cast<char*>(b + 392), 40, "%s", m.group);
    put_u32le(b + 432, m.priority);
  }
  return c;
}

// The buffer is sized by the encoder's own size function, and the expectation checks that the
// encoder filled exactly that many bytes.
std::vector<uint8_t> encode(const ClusterConfig& c) {
  std::vector<uint8_t> out(cluster_config_encoded_size(&c));
  EXPECT_EQ(cluster_config_encode(&c, out.data(), uint32_t(out.size())), int(out.size()));
  return out;
}

// Calls the handler directly, without a port or a connection. The lambda only adapts the
// signature, dropping the server argument that this handler does not take.
Reply reconfig(LedgerEngine* e, const std::vector<uint8_t>& payload) {
  return servertest::call_handler([](LedgerServer*, LedgerEngine* engine, const WireHeader* h, const uint8_t* p,
                                     uint8_t* r) { return server_handle_cluster_reconfig(engine, h, p, r); },
                                  e, MSG_CLUSTER_RECONFIG, payload);
}

Reply promote(LedgerEngine* e, const std::vector<uint8_t>& payload) {
  return servertest::call_handler([](LedgerServer*, LedgerEngine* engine, const WireHeader* h, const uint8_t* p,
                                     uint8_t* r) { return server_handle_cluster_promote_standby_rpc(engine, h, p, r); },
                                  e, MSG_CLUSTER_PROMOTE_STANDBY, payload);
}

// A promote-standby payload is the bare group name, with neither a length prefix nor a terminator.
std::vector<uint8_t> bytes_of(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// A peer caught up to lane position 10 with every join flag and feature.
ClusterPeerJoinView ready_peer(uint32_t node_id) {
  ClusterPeerJoinView p{};
  p.node_id = node_id;
  p.join_flags = CLUSTER_JOIN_DEDUP_OK | CLUSTER_JOIN_MIGRATE_OK | CLUSTER_JOIN_HISTORY_OK;
  // Only lane 0 gets a position and flags_term stays 0. A test that checks lane 1, or that needs
  // the flags to count for term TERM, has to set those itself.
  p.lane_match[0] = 10;
  p.supported_features = ~0ull;
  return p;
}

// This is bit 5, value 0x20, of the engine's active feature mask; report_peers sets or clears this
// bit alone.
constexpr uint64_t JOIN_FULL_SYNC_FEATURE = 1ull << 5;

// The strict-check allowance is process-wide: every test leaves it cleared.
class ClusterAdmin : public ::testing::Test {
 protected:
  void TearDown() override {
    // The role scope works on the node's cluster state, so it ends first, while the node is still
    // running; the feature mask is then put back as it was at construction.
    peers_.reset();
    node.e()->features.active_mask.store(saved_features_);
    cluster_test_set_strict_reconfig_allow(0);
  }
  ClusterState* cluster() { return node.e()->runtime.cluster; }
  // This node leads term TERM with a peer entry for each view, holding the join state the view gives (a heartbeat
  // acknowledgement's flags and features, the replication's match); full_sync activates the join-full-sync feature.
  void report_peers(const std::vector<ClusterPeerJoinView>& views, int full_sync) {
    // Ends the previous scope before a new one is built, since the readiness test calls this once
    // per case on the same node.
    peers_.reset();
    std::vector<uint32_t> ids;
    for (const ClusterPeerJoinView& v : views)
      ids.push_back(v.node_id);
    // An empty list of views still makes the node a leader, just one that knows no peer.
    peers_.emplace(cluster(), RAFT_ROLE_LEADER, TERM, ids);
    for (const ClusterPeerJoinView& v : views) {
      peers_->set_node_flags(v.node_id, v.join_flags, v.flags_term);
      peers_->set_features(v.node_id, v.supported_features);
      // Writes all lanes, so a lane that the view does not mention is stored as 0 and not left at
      // an older value.
      for (uint32_t lane = 0; lane < CLUSTER_LANES; lane++)
        peers_->peer(v.node_id).match_index[lane].store(v.lane_match[lane]);
    }
    // Starts from the saved mask, not the current one, so a call with full_sync = 0 also clears
    // the bit that an earlier call had set.
    uint64_t mask = saved_features_ & ~JOIN_FULL_SYNC_FEATURE;
    node.e()->features.active_mask.store(full_sync ? mask | JOIN_FULL_SYNC_FEATURE : mask);
  }
  static constexpr uint64_t TERM = 1;  // the term the node alone leads
  servertest::EngineUnderTest node{[](NodeConfig& c) {
    c.raft_append_timeout_ms = 1;
    c.quorum_ack_timeout_ms = 1;  // the gate is waited for 2 ms
  }};
  // Declared after node because its initializer reads the running engine's mask; members are
  // initialized in declaration order.
  uint64_t saved_features_ = node.e()->features.active_mask.load();
  std::optional<test_support::ClusterRoleScope> peers_;
};

// The cases follow the payload through the checks: length, decoding, configuration kind, then the
// voter change itself. The expected texts are compared whole, so rewording a message in the server
// breaks this test.
TEST_F(ClusterAdmin, ReconfigRefusalsOnANodeWithoutPeers) {
  std::vector<uint8_t> damaged = encode(make_config({{2, CLUSTER_ROLE_VOTER, "", 0}}));
  // Byte 70 lies beyond the 64-byte minimum, so the length check still passes and the damage is
  // found only while decoding.
  damaged[70] ^= 1;
  // The node's own applied configuration is the bootstrap one: node 1, a voter, alone.
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
    uint32_t status;
    std::string text;
  } cases[] = {
      {"empty", {}, ERR_WIRE_PARSE, "short cluster_config payload"},
      {"63 bytes", std::vector<uint8_t>(63, 0), ERR_WIRE_PARSE, "short cluster_config payload"},
      {"64 zero bytes", std::vector<uint8_t>(64, 0), ERR_CORRUPTION, "cluster_config decode failed"},
      {"member crc", damaged, ERR_CORRUPTION, "cluster_config decode failed"},
      {"joint", encode(make_config({{2, CLUSTER_ROLE_VOTER, "", 0}}, 1)), ERR_CONFIG,
       "client-submitted config must be kind=stable; joint configs are derived internally"},
      {"one voter added", encode(make_config({{1, CLUSTER_ROLE_VOTER, "", 0}, {2, CLUSTER_ROLE_VOTER, "", 0}})),
       ERR_RECONFIG_NO_QUORUM,
       "strict reconfig check: proposed voters {1,2} need 2 live for a quorum, live are {1} (n2: not a member yet "
       "(add it as a learner first)); retry once they are up and caught up"},
      {"three voters added",
       encode(make_config({{1, CLUSTER_ROLE_VOTER, "", 0},
                           {2, CLUSTER_ROLE_VOTER, "", 0},
                           {3, CLUSTER_ROLE_VOTER, "", 0},
                           {4, CLUSTER_ROLE_VOTER, "", 0}})),
       ERR_CONFIG,
       "rejected: single-server unsafe (voter-set symmetric difference=3 exceeds single-server limit of 1 (before "
       "voters=1, after voters=4)); joint-derive failed (joint reconfig cannot change endpoints for no"},
      {"this node swapped for another", encode(make_config({{2, CLUSTER_ROLE_VOTER, "", 0}})), ERR_RECONFIG_NO_QUORUM,
       "strict reconfig check: proposed voters (joint C_new) {2} need 1 live for a quorum, live are {} (n2: not a "
       "member yet (add it as a learner first)); retry once they are up and caught up"},
  };
  // One node serves all cases in turn, so a refusal must leave its configuration alone. Adding
  // voters 2, 3 and 4 to {1} differs by 3, over the limit of 1. Swapping 1 for 2 differs by 2 and
  // is judged as a joint change, where the new set {2} needs one live voter and has none.
  for (const Case& k : cases) {
    Reply r = reconfig(node.e(), k.payload);
    EXPECT_EQ(r.type, MSG_REPLY_ERROR) << k.name;
    EXPECT_EQ(r.status, k.status) << k.name;
    EXPECT_EQ(r.text, k.text) << k.name;
  }
}

// The gate lets one membership change run at a time. The test first fixes how long a request waits
// for it, then holds the gate itself to see both requests refused, and finally checks that refused
// requests give it back.
TEST_F(ClusterAdmin, GateHeldByAnotherChangeRefusesBothRequestsUntilReleased) {
  EXPECT_EQ(server_cluster_change_timeout_ms(0), 10000u);
  // The wait is twice the configured timeout, 5000 giving 10000, and 0 behaves as if 5000 had been
  // configured.
  EXPECT_EQ(server_cluster_change_timeout_ms(5000), 10000u);
  EXPECT_EQ(server_cluster_change_timeout_ms(1), 2u);
  // Doubling would overflow 32 bits here, so the result stays at the maximum instead of wrapping.
  EXPECT_EQ(server_cluster_change_timeout_ms(UINT32_MAX), UINT32_MAX);

  ClusterState* cluster = node.e()->runtime.cluster;
  EXPECT_EQ(cluster_config_change_begin(nullptr, 0), 0) << "no state, no gate";
  ASSERT_EQ(cluster_config_change_begin(cluster, 0), 1);
  // The 63-byte payload is itself invalid, yet the answer is the busy text: the gate is taken
  // before the payload is looked at.
  Reply held[] = {reconfig(node.e(), std::vector<uint8_t>(63, 0)), promote(node.e(), bytes_of("g"))};
  for (const Reply& r : held) {
    EXPECT_EQ(r.status, uint32_t(ERR_CONFIG));
    EXPECT_EQ(r.text, CLUSTER_ADMIN_GATE_BUSY);
  }
  cluster_config_change_end(cluster);
  // Released, and released again by each request that took it.
  for (int i = 0; i < 2; i++) {
    // The second pass can reach the payload check only if the first request released the gate on
    // its error path.
    Reply r = reconfig(node.e(), std::vector<uint8_t>(63, 0));
    EXPECT_EQ(r.text, "short cluster_config payload");
  }
  // Taking the gate with a timeout of 0 succeeds at once, which shows that no request above still
  // holds it.
  ASSERT_EQ(cluster_config_change_begin(cluster, 0), 1);
  cluster_config_change_end(cluster);
}

TEST_F(ClusterAdmin, PromoteStandbyRefusals) {
  // The name is cut to 39 characters. The 'b' at index 39 is the first one dropped, so keeping one
  // character too many would show in the reply.
  std::string long_group(60, 'a');
  long_group.replace(39, 1, "b");  // byte 40 onwards is not part of the name
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
    bool follower;
    uint32_t status;
    std::string text;
  } cases[] = {
      {"empty", {}, false, ERR_WIRE_PARSE, "promote-standby: empty group"},
      {"follower", bytes_of("g"), true, ERR_CONFIG, "promote-standby must be sent to the leader"},
      {"no learner", bytes_of("g"), false, ERR_CONFIG, "no standby learner in group 'g'"},
      {"60-byte name", bytes_of(long_group), false, ERR_CONFIG,
       "no standby learner in group '" + std::string(39, 'a') + "'"},
  };
  for (const Case& k : cases) {
    // A follower of term 1 with its leader as the one peer; otherwise the node alone, leading itself.
    std::optional<test_support::ClusterRoleScope> follower;
    // The scope lives for one iteration, so the node is back to leading itself before the next
    // case. The same payload "g" gives a different text on a leader, which shows that the role is
    // checked before the group is searched.
    if (k.follower) follower.emplace(node.e()->runtime.cluster, RAFT_ROLE_FOLLOWER, 1, 1);
    Reply r = promote(node.e(), k.payload);
    EXPECT_EQ(r.type, MSG_REPLY_ERROR) << k.name;
    EXPECT_EQ(r.status, k.status) << k.name;
    EXPECT_EQ(r.text, k.text) << k.name;
  }
}

// A caught-up learner of the group is a candidate the leader judges through its peer entry: the request must be
// answered (the judging once took the cluster mutex a second time and hung the node).
TEST_F(ClusterAdmin, PromoteStandbyOfACaughtUpLearnerIsAnswered) {
  // Peer 2 exists only as an entry and no such node runs, so the strict quorum check has to be
  // told to let it through.
  cluster_test_set_strict_reconfig_allow(1);
  ClusterPeerJoinView two = ready_peer(2);
  two.flags_term = TERM;
  report_peers({two}, 0);
  peers_->set_learner(2, 0);
  // Builds the configuration's members from the peer entries, so it comes after the learner mark.
  // Node 2 then sits at index 1, where the group name is set below.
  peers_->members_from_peers();
  cluster_config_lock(cluster());
  cluster_member_set_text(&cluster()->persisted_config.members[1], CLUSTER_MEMBER_TOPOLOGY_GROUP, "g");
  // The lock must be given back before promote() is called, because the request takes the same
  // lock itself.
  cluster_config_unlock(cluster());
  Reply r = promote(node.e(), bytes_of("g"));
  EXPECT_EQ(r.type, MSG_REPLY_OK) << r.status << " " << r.text;
  // A successful reply carries just the id of the promoted node, as four bytes.
  ASSERT_EQ(r.payload.size(), 4u);
  EXPECT_EQ(get_u32le(r.payload.data()), 2u);
}

// Readiness is asked only of nodes that turn from learner into voter. DEDUP_OK and MIGRATE_OK are
// required in either mode. HISTORY_OK and flags reported in the leader's own term matter only
// under full sync: flags of term 4 are refused with it, while without it the same term passes even
// with HISTORY_OK missing.
TEST_F(ClusterAdmin, PromotionReadinessNamesTheFirstUnreadyNewVoter) {
  auto with = [](uint32_t node_id, uint8_t flags, uint64_t term) {
    ClusterPeerJoinView p = ready_peer(node_id);
    p.join_flags = flags;
    p.flags_term = term;
    return p;
  };
  const uint8_t ALL = CLUSTER_JOIN_DEDUP_OK | CLUSTER_JOIN_MIGRATE_OK | CLUSTER_JOIN_HISTORY_OK;
  struct Case {
    const char* name;
    std::vector<ClusterPeerJoinView> peers;  // empty: no peer is known
    int full_sync;
    std::string text;  // empty: ready
  } cases[] = {
      {"unknown peer", {}, 0, "promotion refused: node 7 has reported no join readiness (not a known peer)"},
      {"another peer only",
       {with(8, ALL, TERM)},
       0,
       "promotion refused: node 7 has reported no join readiness (not a known peer)"},
      {"flags of another term",
       {with(7, ALL, 4)},
       1,
       "promotion refused: node 7 has not reported its join readiness to this leader yet (retry in a moment)"},
      {"no dedup",
       {with(7, ALL & ~CLUSTER_JOIN_DEDUP_OK, TERM)},
       0,
       "promotion refused: node 7 lacks dedup coverage (join flag DEDUP_OK unset) -- as a voter it could accept a "
       "duplicate of a pre-snapshot transfer"},
      {"no migrate",
       {with(7, ALL & ~CLUSTER_JOIN_MIGRATE_OK, TERM)},
       0,
       "promotion refused: node 7 has an incomplete delta migration (join flag MIGRATE_OK unset)"},
      {"no history under full sync",
       {with(7, ALL & ~CLUSTER_JOIN_HISTORY_OK, TERM)},
       1,
       "promotion refused: node 7 lacks HISTORY_OK -- its full-copy join has not finished (obrictl join-status on "
       "it)"},
      {"no history without full sync", {with(7, ALL & ~CLUSTER_JOIN_HISTORY_OK, 4)}, 0, ""},
      {"ready", {with(7, ALL, TERM)}, 1, ""},
      {"flags beyond the join state are not join state", {with(7, ALL | 0x24, TERM)}, 1, ""},
  };
  // Voter 2 stays a voter (never checked); learner 7 becomes one.
  ClusterConfig current = make_config({{2, CLUSTER_ROLE_VOTER, "", 0}, {7, CLUSTER_ROLE_LEARNER, "", 0}});
  ClusterConfig proposed = make_config({{2, CLUSTER_ROLE_VOTER, "", 0}, {7, CLUSTER_ROLE_VOTER, "", 0}});
  for (const Case& k : cases) {
    report_peers(k.peers, k.full_sync);
    // Left uninitialized on purpose of the check below: a ready result must itself write an empty
    // string, or the comparison with "" would read leftover bytes.
    char msg[CLUSTER_ADMIN_READINESS_TEXT];
    int rc = reconfig_promotion_readiness(cluster(), &current, &proposed, msg, sizeof(msg));
    EXPECT_EQ(rc, k.text.empty() ? 0 : -1) << k.name;
    EXPECT_EQ(std::string(msg), k.text) << k.name;
  }
}

// The same request is sent twice with only the peer state changed in between: refused while node 7
// is unknown, committed once it has reported in the leader's term.
TEST_F(ClusterAdmin, ReconfigPastTheQuorumCheckStopsAtReadinessOrCommits) {
  servertest::LogFile log(LOG_LEVEL_WARN);
  // Node 7 is not really running, so without the allowance the request would end at the quorum
  // check and never reach readiness.
  cluster_test_set_strict_reconfig_allow(1);
  std::vector<uint8_t> add_seven =
      encode(make_config({{1, CLUSTER_ROLE_VOTER, "", 0}, {7, CLUSTER_ROLE_VOTER, "", 0}}));
  Reply r = reconfig(node.e(), add_seven);
  EXPECT_EQ(r.status, uint32_t(ERR_CONFIG));
  EXPECT_EQ(r.text, "promotion refused: node 7 has reported no join readiness (not a known peer)");
  EXPECT_EQ(log.count("reconfig_promotion_not_ready"), 1);

  ClusterPeerJoinView seven = ready_peer(7);
  seven.flags_term = TERM;
  report_peers({seven}, 0);
  r = reconfig(node.e(), add_seven);
  EXPECT_EQ(r.type, MSG_REPLY_OK) << r.status << " " << r.text;
  EXPECT_TRUE(r.payload.empty());
}

TEST_F(ClusterAdmin, ConfigCommitReportsASupersededConfigAsAFailure) {
  servertest::LogFile log(LOG_LEVEL_WARN);
  char text[CLUSTER_ADMIN_COMMIT_TEXT] = {};
  // Reads the configuration back from the data directory, so the checks below see what was
  // persisted and not just what the running node holds.
  auto persisted_seq = [&]() {
    ClusterConfig* c = new ClusterConfig();
    EXPECT_EQ(cluster_config_read(node.e()->config.data_dir, c), 0);
    uint64_t seq = c->seq;
    delete c;
    return seq;
  };
  // This node stays the only voter throughout: a second one would leave it without a quorum to commit with.
  // A stamped seq 5 is committed, applied and persisted.
  std::vector<uint8_t> five = encode(make_config({{1, CLUSTER_ROLE_VOTER, "", 0}}, 0, 5));
  EXPECT_EQ(server_commit_one_config_frame(node.e(), five.data(), uint32_t(five.size()), text, sizeof(text)), 0u)
      << text;
  EXPECT_EQ(persisted_seq(), 5u);
  // An older one (term 0: by seq) is committed but skipped: reported as a failure, and nothing changes.
  std::vector<uint8_t> three = encode(make_config({{1, CLUSTER_ROLE_VOTER, "", 7}}, 0, 3));
  EXPECT_EQ(server_commit_one_config_frame(node.e(), three.data(), uint32_t(three.size()), text, sizeof(text)),
            uint32_t(ERR_CONFIG));
  EXPECT_STREQ(text, "config superseded: a newer config is already persisted (refresh and retry)");
  EXPECT_EQ(log.count("config_commit_skipped"), 1);
  EXPECT_EQ(persisted_seq(), 5u);
  // The one already held counts as applied.
  text[0] = 0;
  EXPECT_EQ(server_commit_one_config_frame(node.e(), five.data(), uint32_t(five.size()), text, sizeof(text)), 0u);
  EXPECT_STREQ(text, "");
  // An unstamped (bootstrap) configuration always replaces the persisted one.
  std::vector<uint8_t> unstamped = encode(make_config({{1, CLUSTER_ROLE_VOTER, "", 0}}));
  // This step has to come last: it takes the persisted seq from 5 back to 0, after which the
  // comparisons with 5 above would no longer hold.
  EXPECT_EQ(server_commit_one_config_frame(node.e(), unstamped.data(), uint32_t(unstamped.size()), text, sizeof(text)),
            0u);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(persisted_seq(), 0u);
  // Still one: neither the repeated seq 5 nor the unstamped configuration was counted as skipped.
  EXPECT_EQ(log.count("config_commit_skipped"), 1);
}

// The learners differ from a ready one in a single respect each, except 3, 10 and 11, which are
// ready. This shows which condition rules a node out before the pick among the remaining ones is
// tested.
TEST_F(ClusterAdmin, StandbyCandidatesJudgeCatchUpAndJoinStateThenPickByPriority) {
  servertest::LogFile log(LOG_LEVEL_WARN);
  ClusterConfig config = make_config({{1, CLUSTER_ROLE_VOTER, "g", 0},
                                      {3, CLUSTER_ROLE_LEARNER, "g", 5},
                                      {4, CLUSTER_ROLE_LEARNER, "g", 9},
                                      {5, CLUSTER_ROLE_LEARNER, "g", 9},
                                      {6, CLUSTER_ROLE_LEARNER, "g", 9},
                                      {7, CLUSTER_ROLE_LEARNER, "g", 9},
                                      {8, CLUSTER_ROLE_LEARNER, "g", 9},
                                      {9, CLUSTER_ROLE_LEARNER, "g", 9},
                                      {10, CLUSTER_ROLE_LEARNER, "h", 9},
                                      {11, CLUSTER_ROLE_LEARNER, "g", 5}});
  std::vector<ClusterPeerJoinView> peers = {ready_peer(3), ready_peer(4), ready_peer(5),  ready_peer(6),
                                            ready_peer(8), ready_peer(9), ready_peer(10), ready_peer(11)};
  for (ClusterPeerJoinView& p : peers)
    p.lane_match[1] = p.node_id == 4 ? 19 : 20;              // 4: behind on lane 1
  // Node 7 has no entry in peers, so indexes and node ids drift apart: index 2 is node 5 and 3 is
  // node 6, but 4 is node 8 and 5 is node 9.
  peers[2].join_flags &= uint8_t(~CLUSTER_JOIN_DEDUP_OK);    // 5
  peers[3].join_flags &= uint8_t(~CLUSTER_JOIN_MIGRATE_OK);  // 6
  peers[4].flags_term = 3;                                   // 8: flags of an old term under full sync
  peers[5].supported_features = 0;                           // 9: lacks the active feature (mask 1)
  report_peers(peers, 1);
  // 7 is no known peer; 10 is caught up but of another group.
  uint64_t lane_commit[2] = {10, 20};
  StandbyCandidate out[CLUSTER_ADMIN_CANDIDATES_MAX] = {};
  uint32_t n = server_standby_candidates(cluster(), &config, lane_commit, 2, 0, 1, out, CLUSTER_ADMIN_CANDIDATES_MAX);
  // Ineligible learners are listed too, even the unknown node 7; only voter 1 is left out. Group
  // membership plays no part yet, so node 10 of group "h" appears as well.
  ASSERT_EQ(n, 9u);
  const uint32_t nodes[] = {3, 4, 5, 6, 7, 8, 9, 10, 11};
  const uint8_t eligible[] = {1, 0, 0, 0, 0, 0, 0, 1, 1};
  for (uint32_t i = 0; i < n; i++) {
    EXPECT_EQ(out[i].node_id, nodes[i]) << i;
    EXPECT_EQ(out[i].eligible, eligible[i]) << out[i].node_id;
  }
  // Nodes 5, 6, 8 and 9 each fail a different check, and each reason is logged once.
  for (const char* event : {"manual_promotion_uncovered", "manual_promotion_migrating",
                            "manual_promotion_history_incomplete", "manual_promotion_feature_incompatible"})
    EXPECT_EQ(log.count(event), 1) << event;

  char msg[160];
  // 3 and 11 share priority 5: the lower node id wins; 10 is of group "h".
  EXPECT_EQ(cluster_config_pick_standby(&config, "g", out, n, msg, sizeof(msg)), 3u);
  EXPECT_EQ(cluster_config_pick_standby(&config, "h", out, n, msg, sizeof(msg)), 10u);
  // Entries 0 and 8 are nodes 3 and 11, the only eligible ones in group "g". Without them the pick
  // returns 0, and the message counts the group's eight learners: 3 to 9 and 11.
  out[0].eligible = out[8].eligible = 0;
  EXPECT_EQ(cluster_config_pick_standby(&config, "g", out, n, msg, sizeof(msg)), 0u);
  EXPECT_STREQ(msg, "8 learner(s) in group 'g' but none are caught up to the committed boundary");
}

// Runs the wire test once per ingress model, since the requests reach the handlers by a different
// route in each.
class ClusterAdminWire : public servertest::IngressModelTest {};
SERVERTEST_BOTH_INGRESS_MODELS(ClusterAdminWire);

TEST_P(ClusterAdminWire, ClientPortAnswersBothRequests) {
  // The client sends no credentials, so the role given to unauthenticated connections has to
  // permit cluster administration.
  servertest::EngineUnderTest node{model([](NodeConfig& c) { c.unauthenticated_role = LEDGER_ROLE_CLUSTER_ADMIN; })};
  servertest::ServerUnderTest server(node.e(), SERVER_MODE_CLIENT);
  servertest::Client client(server.port());
  // The same change and text as in the direct handler test, so the route over the port must
  // neither alter nor cut the message.
  Reply r = client.request(MSG_CLUSTER_RECONFIG,
                           encode(make_config({{1, CLUSTER_ROLE_VOTER, "", 0}, {2, CLUSTER_ROLE_VOTER, "", 0}})));
  EXPECT_EQ(r.status, uint32_t(ERR_RECONFIG_NO_QUORUM));
  EXPECT_EQ(r.text,
            "strict reconfig check: proposed voters {1,2} need 2 live for a quorum, live are {1} (n2: not a member yet "
            "(add it as a learner first)); retry once they are up and caught up");
  r = client.request(MSG_CLUSTER_PROMOTE_STANDBY, bytes_of("east"));
  EXPECT_EQ(r.status, uint32_t(ERR_CONFIG));
  EXPECT_EQ(r.text, "no standby learner in group 'east'");
  EXPECT_EQ(client.request(MSG_PING).type, MSG_REPLY_OK);  // the connection goes on serving
}

}  // namespace
