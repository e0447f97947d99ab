// Elections on engine-less cluster states with a virtual clock: the deadline and its back-off, every refusal to
// campaign, the quorum test over stable and joint configurations, the candidate's response handling, the loss, the
// persist failure at candidacy, ordered elections, the link-ready abandon, and a win through the send hook with a
// scripted voter answering in place of the peers.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cluster/cluster_config_test_support.h"
#include "cluster/cluster_ctrl_test_support.h"
#include "cluster/ledger_cluster.h"
#include "foundation/ledger_endian.h"
#include "planning/ledger_disk_guard.h"
#include "wal/wal.h"

namespace {

using clustertest::LogCapture;
using ctrltest::Frame;
using ctrltest::M;
using ctrltest::Node;
using ctrltest::PeerSpec;

// Virtual time starts far above zero, so expressions such as now() - 1000 cannot wrap, and no real
// reading equals the 0 that last_leader_contact_ms holds before any leader has been heard.
constexpr uint64_t START_MS = 1000000;
constexpr uint64_t BOOT_SETTLE_MS = 1000;  // past the vote fence cluster_init arms

// Binds a virtual clock to the test thread for its scope: cluster_init and every step read it.
struct VirtualTime {
  VirtualClock clock;
  VirtualTime() {
    // The clock is initialised before it is bound, and switched to virtual before its value is
    // set. From then on time on this thread moves only through advance(), which is why the tests
    // can compare deadlines for exact equality.
    ledger_clock_init(&clock);
    ledger_clock_bind_thread(&clock);
    ledger_clock_use_virtual(&clock, 1);
    ledger_clock_set_ms(&clock, START_MS);
  }
  ~VirtualTime() { ledger_clock_unbind_thread(); }
  uint64_t now() const { return clock.now_ms; }
  void advance(uint64_t ms) { ledger_clock_advance_ms(&clock, ms); }
};

// The failure switch takes no state argument, so it would outlast the test that set it. Resetting
// it in the destructor also covers the early return of a failed ASSERT.
struct MetaFailScope {
  explicit MetaFailScope(int mode) { cluster_test_set_raft_meta_fail(mode); }
  ~MetaFailScope() { cluster_test_set_raft_meta_fail(0); }
};

// The frames the node sent, by destination; a test may answer each one at once (respond) or fail some peers.
struct Net {
  struct Sent {
    uint32_t to;
    Frame frame;
  };
  std::vector<Sent> sent;
  // Sends to these ids fail with -1 and are not recorded in sent.
  std::set<uint32_t> unreachable;
  std::function<void(uint32_t to, const uint8_t* frame)> respond;

  // Runs inside the node's own send call. The frame is copied because the pointer belongs to the
  // sender, and it is recorded before it is answered, so sent keeps the send order even if the
  // answer makes the node send again. respond gets the original pointer rather than the stored
  // copy, which a growing vector could move.
  static int hook(void* ctx, uint32_t to, const uint8_t* frame, uint32_t len) {
    Net* net = static_cast<Net*>(ctx);
    if (net->unreachable.count(to) != 0) return -1;
    net->sent.push_back(Sent{to, Frame(frame, frame + len)});
    if (net->respond) net->respond(to, frame);
    return 0;
  }
  size_t count(uint8_t type) const {
    size_t n = 0;
    for (const Sent& s : sent)
      n += s.frame[M::CTRL_TYPE] == type ? 1 : 0;
    return n;
  }
};

// Builds a peer's answer by hand. The common header is built without a state, so the sender id has
// to be filled in afterwards. term is the answering node's own term; round_term is the pre-vote
// round being answered, and vote responses pass 0 there.
Frame response(uint8_t type, uint32_t sender, int granted, uint64_t term, uint64_t round_term) {
  Frame f(CLUSTER_CTRL_MSG_SIZE, 0);
  cluster_ctrl_build_common(nullptr, type, f.data());
  put_u32le(f.data() + M::SENDER_ID, sender);
  put_u32le(f.data() + M::GRANTED, uint32_t(granted));
  put_u64le(f.data() + M::CTRL_TERM, term);
  put_u64le(f.data() + M::CTRL_INDEX_TERM, round_term);
  return f;
}

// A voter that grants whatever it is asked: pre-votes echo the round's term, votes answer in the candidate's term.
void grant_everything(ClusterState* c, uint32_t to, const uint8_t* frame) {
  uint64_t term = get_u64le(frame + M::CTRL_TERM);
  if (frame[M::CTRL_TYPE] == CTRL_PRE_VOTE_REQUEST) {
    // A pre-vote request carries the term the node would campaign in, one above its current term.
    // For a request with term 1 the voter reports its own term as 0 and echoes round 1; reporting
    // 1 would exceed the node's current term 0 and read as a higher term, not as a plain grant.
    cluster_handle_pre_vote_response(c, response(CTRL_PRE_VOTE_RESPONSE, to, 1, term - 1, term).data());
  } else if (frame[M::CTRL_TYPE] == CTRL_VOTE_REQUEST) {
    cluster_handle_vote_response(c, response(CTRL_VOTE_RESPONSE, to, 1, term, 0).data());
  }
}

std::vector<PeerSpec> peers_of(std::initializer_list<uint32_t> ids) {
  std::vector<PeerSpec> out;
  for (uint32_t id : ids)
    out.push_back(PeerSpec{id, ctrltest::heartbeat_addr(uint16_t(9000 + id))});
  return out;
}

// Node 1 with the given peers and the election timing; the network is the test's.
struct Candidate {
  VirtualTime time;
  Net net;
  std::unique_ptr<Node> node;
  Candidate(std::initializer_list<uint32_t> peer_ids, uint32_t min_ms, uint32_t max_ms,
            const std::function<void(NodeConfig*)>& edit = nullptr) {
    // edit runs last, so a test can override the timing set here as well as add other settings.
    node.reset(new Node(1, peers_of(peer_ids), [&](NodeConfig* cfg) {
      cfg->raft_election_min_ms = min_ms;
      cfg->raft_election_max_ms = max_ms;
      if (edit) edit(cfg);
    }));
    cluster_set_ctrl_send_hook(c(), &Net::hook, &net);
    // The node has armed its first deadline at START_MS, so after this step that deadline already
    // lies in the past for short timeouts. The tests call the election steps directly, so nothing
    // fires by itself.
    time.advance(BOOT_SETTLE_MS);
  }
  // The hook is removed before any member goes away, so the node's teardown cannot send into net.
  ~Candidate() { cluster_set_ctrl_send_hook(c(), nullptr, nullptr); }
  ClusterState* c() const { return node->get(); }
  void locked(const std::function<void(ClusterState*)>& fn) { node->with_lock(fn); }
  // Asks the quorum test about a set of granting peers. The node itself is never flagged, because
  // the test adds its own vote where the configuration lists it. An id that is not among the peers
  // is skipped.
  int quorum(const std::vector<uint32_t>& flagged) {
    // Flags are indexed by position in the peers array, not by node id, hence the search for each
    // id.
    uint8_t flags[LEDGER_MAX_NODES] = {};
    int result = 0;
    locked([&](ClusterState* s) {
      for (uint32_t id : flagged)
        for (uint32_t i = 0; i < s->peer_count; i++)
          if (s->peers[i].node_id == id) flags[i] = 1;
      result = cluster_election_satisfies_quorum_locked(s, flags);
    });
    return result;
  }
};

ClusterMember member(uint32_t id, uint8_t role, uint8_t joint_phase) {
  ClusterMember m{};
  cluster_member_set_identity(&m, id, role);
  // 0xFF keeps the phase that cluster_member_set_identity derived from the role; other values
  // overwrite the phase byte. In the joint cases below 1 means the old half, 2 the new half, 3
  // both and 0 neither.
  if (joint_phase != 0xFF) m.bytes[5] = joint_phase;
  return m;
}

// kind 0 stable (phases from the roles), 1 joint (phases as given).
ClusterConfig config_of(uint8_t kind, const std::vector<ClusterMember>& members) {
  ClusterConfig cfg{};
  cfg.kind = kind;
  cfg.seq = 7;
  cfg.term = 1;
  for (const ClusterMember& m : members)
    cfg.members[cfg.member_count++] = m;
  return cfg;
}

// ---------------------------------------------------------------------------------------------------------------
// Deadline and back-off.

TEST(ClusterElectionDeadline, TimeoutAndBackoffTable) {
  struct Case {
    const char* name;
    uint32_t min_ms, max_ms, failed;
    uint64_t expect;
  };
  // The expected delay is the timeout plus a back-off of one minimum per failure, at most eight
  // steps, capped at 8 x max. With min 500, max 100 and 8 failures the steps give 4000, the cap
  // cuts them to 800, and the deadline is 500 + 800 = 1300 ms away. A zero min steps by 500 and a
  // zero max caps at 8000, so 2000/0/8 gives 16000 cut to 8000, plus the 2000 timeout.
  const Case cases[] = {
      {"min equals max, no failure", 300, 300, 0, 300},
      {"one failure adds one minimum", 300, 300, 1, 600},
      {"three failures", 300, 300, 3, 300 + 900},
      {"eight failures", 250, 250, 8, 250 + 2000},
      {"past eight the steps stop growing", 250, 250, 20, 250 + 2000},
      {"the saturated count", 250, 250, 64, 250 + 2000},
      {"a max below min caps at 8 x max", 500, 100, 8, 500 + 800},
      {"min 0 steps by 500", 0, 0, 2, 1000},
      {"max 0 caps at 8000", 2000, 0, 8, 2000 + 8000},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::unique_ptr<ClusterState, ctrltest::StateFree> c(cluster_state_alloc());
    c->raft_election_min_ms = k.min_ms;
    c->raft_election_max_ms = k.max_ms;
    // Any fixed non-zero seed works here: the last check compares it with the state afterwards to
    // show that no random number was drawn.
    c->election_rng_state = 0x1234567;
    c->failed_elections.store(k.failed);
    schedule_new_election_deadline(c.get(), 5000);
    EXPECT_EQ(c->election_deadline_ms.load(), 5000 + k.expect);
    EXPECT_EQ(c->election_rng_state, 0x1234567u) << "no draw when max <= min";
  }
}

TEST(ClusterElectionDeadline, RandomTimeoutsStayInRangeAndVary) {
  std::unique_ptr<ClusterState, ctrltest::StateFree> c(cluster_state_alloc());
  c->raft_election_min_ms = 250;
  c->raft_election_max_ms = 500;
  c->election_rng_state = 0x9E3779B97F4A7C15ULL;
  std::set<uint64_t> seen;
  // The back-off steps stop at eight failures (2000 ms here), below the 8 x max cap (4000 ms).
  const struct {
    uint32_t failed;
    uint64_t backoff;
  } rounds[] = {{0, 0}, {2, 500}, {20, 2000}};
  for (const auto& r : rounds) {
    c->failed_elections.store(r.failed);
    for (int i = 0; i < 200; i++) {
      // With now at 0 the stored deadline is the timeout plus the back-off and nothing else.
      schedule_new_election_deadline(c.get(), 0);
      // Removing the known back-off leaves the random part. If the real back-off were smaller than
      // expected by more than the timeout, the unsigned result would wrap to a huge value and fail
      // the upper bound.
      uint64_t d = c->election_deadline_ms.load() - r.backoff;
      ASSERT_GE(d, 250u);
      ASSERT_LE(d, 500u);
      seen.insert(d);
    }
  }
  // 600 draws fall on 251 possible values, so more than 50 distinct ones is a loose bound that a
  // stuck generator still cannot meet.
  EXPECT_GT(seen.size(), 50u) << "the generator advances on every draw";
}

TEST(ClusterElectionDeadline, FirstDeadlineIsTheMinimumThenRandom) {
  Candidate k({2, 3}, 250, 500);
  // Measured from START_MS and not from now(), because the deadline was armed while the node was
  // built, before the fixture moved the clock on by BOOT_SETTLE_MS.
  EXPECT_EQ(k.c()->election_deadline_ms.load(), START_MS + 250);
  std::set<uint64_t> later;
  // Each arming starts from the current time and no failure is counted, so the difference is the
  // bare random timeout.
  for (int i = 0; i < 20; i++)
    later.insert(cluster_sim_arm_election_timer(k.c()) - k.time.now());
  for (uint64_t d : later) {
    EXPECT_GE(d, 250u);
    EXPECT_LE(d, 500u);
  }
  EXPECT_GT(later.size(), 1u);
}

TEST(ClusterElectionDeadline, FailedElectionsSaturateAndALeaderClearsThem) {
  // A grace longer than the test refuses every candidacy, and each attempt still counts as a failed election.
  Candidate k({2, 3}, 100, 100, [](NodeConfig* cfg) { cfg->raft_startup_election_grace_ms = 600000; });
  for (int i = 0; i < 70; i++)
    ASSERT_EQ(cluster_sim_start_election_begin(k.c()), 0);
  // 70 refused attempts leave the count at 64, where it stops. The back-off uses at most eight of
  // them, so the next deadline is 100 + 8 x 100 = 900 ms away.
  EXPECT_EQ(k.c()->failed_elections.load(), 64u);
  EXPECT_EQ(cluster_sim_arm_election_timer(k.c()), k.time.now() + 100 + 800) << "back-off capped at 8 x max";
  ClusterMetrics metrics{};
  cluster_get_metrics(k.c(), &metrics);
  EXPECT_EQ(metrics.election_backoff_rounds, 64u);
  // Naming another node as leader is enough to clear the count; this node stays a follower and
  // gets the normal timeout again.
  cluster_on_leader_elected(k.c(), 2);
  EXPECT_EQ(k.c()->failed_elections.load(), 0u);
  EXPECT_EQ(k.c()->leader_id.load(), 2u);
  EXPECT_EQ(k.c()->role.load(), uint32_t(RAFT_ROLE_FOLLOWER));
  EXPECT_EQ(k.c()->leader_changes_total.load(), 1u);
}

// ---------------------------------------------------------------------------------------------------------------
// Refusals to campaign.

uint64_t hole_at_41(void*) { return 41; }
int diverged(void*) { return 1; }

TEST(ClusterElectionRefusal, EveryRefusalKeepsTheNodeQuietAndRearms) {
  struct Case {
    const char* name;
    std::function<void(Candidate&)> setup;
    // Pre-vote and election are expected separately, since each entry point has to check the
    // refusals for itself. An election can be started without a pre-vote before it.
    bool refuses_pre_vote;
    bool refuses_election;
  };
  // Static, so the setup lambda can use it without a capture and it outlives each node that is
  // given its address. The setup initialises it anew each time.
  static DiskGuard guard;
  const Case cases[] = {
      {"cluster apply behind commit",
       [](Candidate& k) {
         // A gap of a single entry is enough to refuse: applied 9 against committed 10.
         k.c()->commit_index.store(10);
         k.c()->apply_index.store(9);
       },
       true, true},
      {"a lane's apply behind its commit",
       [](Candidate& k) {
         // One lane out of step refuses even though the cluster-wide indexes agree.
         k.c()->lane_commit[3].store(5);
         k.c()->lane_applied[3].store(4);
       },
       true, true},
      {"startup grace",
       [](Candidate& k) {
         // The node is already built, so both the length of the grace and its end time are set by
         // hand.
         k.c()->raft_startup_election_grace_ms = 1000;
         k.c()->startup_grace_until_ms = k.time.now() + 1000;
       },
       true, true},
      {"snapshot install in progress",
       [](Candidate& k) {
         k.c()->snapshot_install_active.store(1);
         k.c()->snapshot_install_start_ms = k.time.now() - 1000;
       },
       true, true},
      {"draining for a hand-off", [](Candidate& k) { k.c()->shutdown_draining.store(1); }, true, true},
      {"replay hole latched",
       [](Candidate& k) {
         // The other hooks stay null through the value initialisation, so this case tests one
         // reason only. The divergence case does the same.
         ClusterEngineHooks hooks{};
         hooks.replay_hole_seq = hole_at_41;
         cluster_set_engine_hooks(k.c(), &hooks);
       },
       true, true},
      {"control account diverged",
       [](Candidate& k) {
         ClusterEngineHooks hooks{};
         hooks.control_account_diverged = diverged;
         cluster_set_engine_hooks(k.c(), &hooks);
       },
       true, true},
      {"not a voter",
       [](Candidate& k) {
         k.locked([](ClusterState* s) {
           s->persisted_config =
               config_of(0, {member(1, CLUSTER_ROLE_LEARNER, 0xFF), member(2, CLUSTER_ROLE_VOTER, 0xFF),
                             member(3, CLUSTER_ROLE_VOTER, 0xFF)});
         });
       },
       true, true},
      {"phase 0 in a joint configuration",
       [](Candidate& k) {
         // Node 1 is listed as a voter, but phase 0 puts it in neither half of the joint
         // configuration, so its role alone must not let it campaign.
         k.locked([](ClusterState* s) {
           s->persisted_config = config_of(1, {member(1, CLUSTER_ROLE_VOTER, 0), member(2, CLUSTER_ROLE_VOTER, 3),
                                               member(3, CLUSTER_ROLE_VOTER, 3)});
         });
       },
       true, true},
      {"disk critical without a leader",
       [](Candidate& k) {
         ledger_disk_guard_init(&guard, 10, 0);
         guard.any_critical.store(1);
         cluster_set_disk_guard(k.c(), &guard);
       },
       true, true},
      {"raft meta fault latched", [](Candidate& k) { k.c()->raft_meta_fault.store(1); }, true, true},
      {"nothing in the way", [](Candidate&) {}, false, false},
  };
  for (const Case& kase : cases) {
    // Each case builds a new node for the pre-vote and another for the election, so a deadline or
    // failure count from the first cannot affect the second.
    for (int election = 0; election < 2; election++) {
      SCOPED_TRACE(std::string(kase.name) + (election ? " (election)" : " (pre-vote)"));
      Candidate k({2, 3}, 200, 200);
      kase.setup(k);
      uint64_t term = k.c()->current_term.load();
      int opened = election ? cluster_sim_start_election_begin(k.c()) : cluster_sim_pre_vote_begin(k.c());
      bool refused = election ? kase.refuses_election : kase.refuses_pre_vote;
      EXPECT_EQ(opened, refused ? 0 : 1);
      if (refused) {
        EXPECT_TRUE(k.net.sent.empty());
        EXPECT_EQ(k.c()->current_term.load(), term);
        // A prevote_term of 0 means no round is open, so late pre-vote answers have nothing to
        // count towards.
        EXPECT_EQ(k.c()->prevote_term.load(), 0u);
        EXPECT_NE(k.c()->role.load(), uint32_t(RAFT_ROLE_CANDIDATE));
        // A refusal has to push the deadline forward, otherwise the election timer would be due
        // again at once. The bound is open above because back-off or a fence end can add to the
        // 200 ms.
        EXPECT_GE(k.c()->election_deadline_ms.load(), k.time.now() + 200) << "re-armed from now or later";
      } else {
        EXPECT_EQ(k.net.sent.size(), 2u);
        EXPECT_EQ(k.net.count(election ? CTRL_VOTE_REQUEST : CTRL_PRE_VOTE_REQUEST), 2u);
      }
      cluster_set_disk_guard(k.c(), nullptr);
    }
  }
}

TEST(ClusterElectionRefusal, ApplyLagIsCountedAndLoggedOncePerSecond) {
  LogCapture logs;
  Candidate k({2, 3}, 200, 200);
  // The three asks below share one millisecond and give one log line; the fourth comes 1000 ms
  // later and gives the second. The counter is not limited and reaches 4.
  k.c()->commit_index.store(10);
  k.c()->apply_index.store(7);
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(cluster_sim_pre_vote_begin(k.c()), 0);
  k.time.advance(1000);
  EXPECT_EQ(cluster_sim_pre_vote_begin(k.c()), 0);
  EXPECT_EQ(k.c()->raft_prevote_blocked_apply_lag_total.load(), 4u);
  auto lines = logs.of("prevote_blocked_apply_lag");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].message.find("apply=7 < commit=10 (lag=3)"), std::string::npos) << lines[0].message;
  k.c()->apply_index.store(10);
  EXPECT_EQ(cluster_sim_pre_vote_begin(k.c()), 1) << "caught up: the round opens";
}

TEST(ClusterElectionRefusal, DiskHoldEndsAfterFourMinimumsWithoutALeader) {
  LogCapture logs;
  Candidate k({2, 3}, 200, 200);
  DiskGuard guard;
  ledger_disk_guard_init(&guard, 10, 0);
  guard.any_critical.store(1);
  cluster_set_disk_guard(k.c(), &guard);
  // The hold is measured from the last contact with a leader. With a minimum of 200 ms it lasts
  // 800 ms: still held at 799, released at 800.
  k.c()->last_leader_contact_ms = k.time.now();
  EXPECT_EQ(cluster_sim_pre_vote_begin(k.c()), 0);
  k.time.advance(799);
  EXPECT_EQ(cluster_sim_pre_vote_begin(k.c()), 0);
  EXPECT_EQ(logs.of("disk_critical_candidacy_held").size(), 1u) << "at most one line per 10 s";
  k.time.advance(1);
  EXPECT_EQ(cluster_sim_pre_vote_begin(k.c()), 1) << "campaigns anyway after 4 x min without a leader";
  // The guard is a local declared after k and is destroyed first, so it must be detached before
  // the scope ends.
  cluster_set_disk_guard(k.c(), nullptr);
}

TEST(ClusterElectionRefusal, DiskHoldWithoutAnyLeaderCountsFromTheFirstAsk) {
  Candidate k({2, 3}, 200, 200);
  DiskGuard guard;
  ledger_disk_guard_init(&guard, 10, 0);
  guard.any_critical.store(1);
  cluster_set_disk_guard(k.c(), &guard);
  // With no contact on record there is no time to measure from, so the first refused ask starts
  // the 800 ms. Measuring from 0 would make the hold look long expired and let the node campaign
  // at once.
  ASSERT_EQ(k.c()->last_leader_contact_ms, 0u);
  EXPECT_EQ(cluster_sim_pre_vote_begin(k.c()), 0);
  k.time.advance(799);
  EXPECT_EQ(cluster_sim_pre_vote_begin(k.c()), 0);
  k.time.advance(1);
  EXPECT_EQ(cluster_sim_pre_vote_begin(k.c()), 1);
  cluster_set_disk_guard(k.c(), nullptr);
}

// The fence and the abstention are the vote-granting predicates; these check that candidacy obeys them once they
// answer yes for the state set here.
TEST(ClusterElectionRefusal, VoteFenceHoldsCandidacyAndRearmsFromItsEnd) {
  Candidate k({2, 3}, 200, 200);
  uint64_t now = k.time.now();
  k.c()->fence_until_ms.store(now + 90);  // within 2 x 50 ms heartbeats + skew: plausible
  k.c()->leader_id.store(2);
  k.c()->last_leader_contact_ms = now;
  int fenced = 0;
  // The predicate is checked first, so that if its plausibility limits change, the test stops here
  // and does not report a refusal that had another cause.
  k.locked([&](ClusterState* s) { fenced = cluster_vote_fenced_locked(s, now); });
  ASSERT_TRUE(fenced);
  EXPECT_EQ(cluster_sim_pre_vote_begin(k.c()), 0);
  EXPECT_EQ(k.c()->raft_prevote_blocked_recent_leader_total.load(), 1u);
  // Read before the election attempt below, because that refusal counts as a failed election and
  // may re-arm with back-off. The pre-vote refusal adds none: 90 ms of fence plus the 200 ms
  // timeout.
  EXPECT_EQ(k.c()->election_deadline_ms.load(), now + 90 + 200) << "re-armed from the fence end";
  EXPECT_EQ(cluster_sim_start_election_begin(k.c()), 0);
  EXPECT_TRUE(k.net.sent.empty());
}

TEST(ClusterElectionRefusal, AbstentionHoldsCandidacy) {
  Candidate k({2, 3}, 200, 200);
  k.c()->abstain_lost_seq.store(50);
  k.c()->abstain_recovery_term = 0;
  ASSERT_TRUE(cluster_vote_abstaining(k.c()));
  EXPECT_EQ(cluster_sim_pre_vote_begin(k.c()), 0);
  EXPECT_EQ(cluster_sim_start_election_begin(k.c()), 0);
  EXPECT_TRUE(k.net.sent.empty());
}

// ---------------------------------------------------------------------------------------------------------------
// The quorum test.

TEST(ClusterElectionQuorum, StableJointAndEmptyConfigurations) {
  // K keeps the phase derived from the role, which is what the stable configurations use; the
  // joint one gives each phase explicitly.
  const uint8_t V = CLUSTER_ROLE_VOTER, L = CLUSTER_ROLE_LEARNER, K = 0xFF;
  struct Case {
    const char* name;
    ClusterConfig config;
    std::vector<uint32_t> flagged;
    int expect;
  };
  const ClusterConfig five =
      config_of(0, {member(1, V, K), member(2, V, K), member(3, V, K), member(4, V, K), member(5, V, K)});
  const ClusterConfig with_learners =
      config_of(0, {member(1, V, K), member(2, V, K), member(3, V, K), member(4, L, K), member(5, L, K)});
  // Old half {1, 2, 3}, new half {1, 4, 5}.
  const ClusterConfig joint =
      config_of(1, {member(1, V, 3), member(2, V, 1), member(3, V, 1), member(4, V, 2), member(5, V, 2)});
  const ClusterConfig self_outside = config_of(0, {member(2, V, K), member(3, V, K), member(4, V, K)});
  const ClusterConfig empty = config_of(0, {});
  // Five voters need three votes, so self with {2} fails and {2, 3} passes. In the joint case {2,
  // 4} gives nodes 1 and 2 in the old half and 1 and 4 in the new, two of three in each; {2, 3}
  // fills the old half but leaves self alone in the new. With no members listed, four peers give
  // (4 + 1) / 2 + 1 = 3.
  const Case cases[] = {
      {"five voters, self alone", five, {}, 0},
      {"five voters, self and one", five, {2}, 0},
      {"five voters, self and two", five, {2, 3}, 1},
      {"learner grants do not count", with_learners, {4, 5}, 0},
      {"a voter makes the majority of three", with_learners, {3}, 1},
      {"joint: the old half alone is not enough", joint, {2, 3}, 0},
      {"joint: the new half alone is not enough", joint, {4, 5}, 0},
      {"joint: a majority of each half", joint, {2, 4}, 1},
      {"self outside the configuration counts nothing", self_outside, {2}, 0},
      {"self outside, a majority of the listed voters", self_outside, {2, 3}, 1},
      {"empty: (peers + 1) / 2 + 1 of five nodes", empty, {2}, 0},
      {"empty: three of five", empty, {2, 5}, 1},
  };
  Candidate k({2, 3, 4, 5}, 200, 200);
  for (const Case& kase : cases) {
    SCOPED_TRACE(kase.name);
    // The configuration is replaced under the lock the quorum test also runs under. The peer list
    // stays at four nodes throughout, so only membership decides whose grants count.
    k.locked([&](ClusterState* s) { s->persisted_config = kase.config; });
    EXPECT_EQ(k.quorum(kase.flagged), kase.expect);
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Responses.

TEST(ClusterElectionResponses, PreVoteTalliesOnlyTheOpenRoundsAnswers) {
  Candidate k({2, 3, 4, 5}, 200, 200);
  ASSERT_EQ(cluster_sim_pre_vote_begin(k.c()), 1);
  // The round is named after the term it would lead to, current term 0 plus 1, while current_term
  // itself stays at 0.
  uint64_t round = k.c()->prevote_term.load();
  ASSERT_EQ(round, 1u);
  ASSERT_EQ(k.net.count(CTRL_PRE_VOTE_REQUEST), 4u);
  EXPECT_EQ(get_u64le(k.net.sent[0].frame.data() + M::CTRL_TERM), 1u);
  EXPECT_EQ(get_u32le(k.net.sent[0].frame.data() + M::SENDER_ID), 1u);
  struct Step {
    const char* name;
    uint32_t sender;
    int granted;
    uint64_t round_term;
    uint32_t grants, rejects;
  };
  // The steps build on each other. Grants start at 1 for the node's own vote, so the ignored first
  // answer leaves 1 and the first valid grant makes 2.
  const Step steps[] = {
      {"another round's grant is ignored", 2, 1, round + 1, 1, 0},
      {"a grant of the open round counts", 2, 1, round, 2, 0},
      {"the same peer again does not", 2, 1, round, 2, 0},
      {"an unknown sender does not", 9, 1, round, 2, 0},
      {"a refusal counts", 3, 0, round, 2, 1},
      {"a repeated refusal does not", 3, 0, round, 2, 1},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    cluster_handle_pre_vote_response(k.c(),
                                     response(CTRL_PRE_VOTE_RESPONSE, s.sender, s.granted, 0, s.round_term).data());
    EXPECT_EQ(k.c()->prevote_grants.load(), s.grants);
    EXPECT_EQ(k.c()->prevote_rejects.load(), s.rejects);
  }
  // Nodes 4 and 5 have not answered, and their votes could still decide the round.
  EXPECT_EQ(cluster_sim_pre_vote_settled(k.c()), 0);
  EXPECT_EQ(cluster_sim_pre_vote_conclude(k.c()), 0) << "two of five is no quorum";
  EXPECT_EQ(k.c()->prevote_term.load(), 0u) << "the lost round is closed";
  EXPECT_EQ(k.c()->current_term.load(), 0u) << "a pre-vote changes no term";
}

TEST(ClusterElectionResponses, HigherTermStepsDownPersistedFirst) {
  for (int pre_vote = 0; pre_vote < 2; pre_vote++) {
    SCOPED_TRACE(pre_vote ? "pre-vote response" : "vote response");
    Candidate k({2, 3}, 200, 200);
    ASSERT_EQ(pre_vote ? cluster_sim_pre_vote_begin(k.c()) : cluster_sim_start_election_begin(k.c()), 1);
    uint64_t before = k.time.now();
    k.time.advance(5);
    uint8_t type = pre_vote ? CTRL_PRE_VOTE_RESPONSE : CTRL_VOTE_RESPONSE;
    cluster_handle_pre_vote_response(k.c(), nullptr);  // nothing to read: ignored
    // A pre-vote answer must echo the open round, 1, while a vote response leaves that field at 0.
    // In both cases the responder's term 9 is what forces the step-down.
    Frame f = response(type, 2, 0, 9, pre_vote ? 1 : 0);
    if (pre_vote) {
      cluster_handle_pre_vote_response(k.c(), f.data());
    } else {
      cluster_handle_vote_response(k.c(), f.data());
    }
    EXPECT_EQ(k.c()->current_term.load(), 9u);
    EXPECT_EQ(k.c()->role.load(), uint32_t(RAFT_ROLE_FOLLOWER));
    EXPECT_EQ(k.c()->leader_id.load(), 0u);
    EXPECT_EQ(k.c()->prevote_term.load(), 0u);
    EXPECT_EQ(k.c()->vote_grants.load(), 0u);
    // The new deadline counts from the moment the answer arrived, 5 ms after the round began.
    EXPECT_GE(k.c()->election_deadline_ms.load(), before + 5 + 200);
    uint64_t term = 0;
    // Starts at a value no step here writes, so reading back 0 shows that the stored vote was
    // cleared along with the move to term 9.
    uint32_t voted = 7;
    ASSERT_EQ(cluster_load_raft_state(k.c(), &term, &voted), 0);
    EXPECT_EQ(term, 9u);
    EXPECT_EQ(voted, 0u);
    // The two response paths count a higher term in separate metrics.
    EXPECT_EQ(pre_vote ? k.c()->raft_prevote_term_caught_up_total.load() : k.c()->vote_resp_higher_term_total.load(),
              1u);
  }
}

TEST(ClusterElectionResponses, HigherTermWithAFailedPersistLatchesTheFault) {
  Candidate k({2, 3}, 200, 200);
  ASSERT_EQ(cluster_sim_start_election_begin(k.c()), 1);
  // Armed only after the candidacy has started, so the write of term 1 succeeds and the failure
  // hits the step-down to term 9. The node still gives up its candidacy although it cannot adopt
  // the new term.
  MetaFailScope fail(1);
  cluster_handle_vote_response(k.c(), response(CTRL_VOTE_RESPONSE, 2, 0, 9, 0).data());
  EXPECT_EQ(k.c()->raft_meta_fault.load(), 1u);
  EXPECT_EQ(k.c()->current_term.load(), 1u) << "a term not on disk is not adopted";
  EXPECT_EQ(k.c()->role.load(), uint32_t(RAFT_ROLE_FOLLOWER));
}

TEST(ClusterElectionResponses, VoteResponsesAreFilteredByRoleTermAndSender) {
  Candidate k({2, 3, 4, 5}, 200, 200);
  // The term matches the node's current 0 and the sender is known, so only the role can reject
  // this answer: the node is not yet a candidate.
  cluster_handle_vote_response(k.c(), response(CTRL_VOTE_RESPONSE, 2, 1, 0, 0).data());
  EXPECT_EQ(k.c()->vote_resp_not_candidate_total.load(), 1u);
  ASSERT_EQ(cluster_sim_start_election_begin(k.c()), 1);
  ASSERT_EQ(k.c()->current_term.load(), 1u);
  struct Step {
    const char* name;
    uint32_t sender;
    int granted;
    uint64_t term;
    uint32_t grants, rejects;
  };
  const Step steps[] = {
      {"an older term's grant", 2, 1, 0, 1, 0}, {"a grant", 2, 1, 1, 2, 0},   {"a duplicate grant", 2, 1, 1, 2, 0},
      {"an unknown sender", 9, 1, 1, 2, 0},     {"a refusal", 3, 0, 1, 2, 1}, {"a repeated refusal", 3, 0, 1, 2, 1},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    cluster_handle_vote_response(k.c(), response(CTRL_VOTE_RESPONSE, s.sender, s.granted, s.term, 0).data());
    EXPECT_EQ(k.c()->vote_grants.load(), s.grants);
    EXPECT_EQ(k.c()->vote_rejects.load(), s.rejects);
  }
  // Seven answers came in: the one before the candidacy and the six steps. Only the first valid
  // grant raises the counted total; the refusal shows up in vote_rejects instead.
  EXPECT_EQ(k.c()->vote_resp_recv_total.load(), 7u);
  EXPECT_EQ(k.c()->vote_resp_term_mismatch_total.load(), 1u);
  EXPECT_EQ(k.c()->vote_resp_counted_total.load(), 1u);
  EXPECT_EQ(k.c()->vote_resp_filtered_total.load(), 3u);
}

// ---------------------------------------------------------------------------------------------------------------
// Candidacy: the loss, the persist failure, ordered elections, the win.

TEST(ClusterElectionCandidacy, TheLoserReturnsToFollowerInTheSameTerm) {
  Candidate k({2, 3}, 200, 200);
  ASSERT_EQ(cluster_sim_start_election_begin(k.c()), 1);
  EXPECT_EQ(k.c()->role.load(), uint32_t(RAFT_ROLE_CANDIDATE));
  EXPECT_EQ(k.c()->current_term.load(), 1u);
  EXPECT_EQ(k.c()->elections_started_total.load(), 1u);
  ASSERT_EQ(k.net.count(CTRL_VOTE_REQUEST), 2u);
  EXPECT_EQ(get_u64le(k.net.sent[0].frame.data() + M::CTRL_TERM), 1u);
  EXPECT_EQ(k.net.sent[0].frame[M::CTRL_FLAGS] & CLUSTER_CTRL_FLAG_TRANSFER, 0);
  // Self has one vote of three, node 2 refuses and node 3 stays silent, so concluding now finds no
  // majority.
  cluster_handle_vote_response(k.c(), response(CTRL_VOTE_RESPONSE, 2, 0, 1, 0).data());
  k.time.advance(10);
  EXPECT_EQ(cluster_sim_election_conclude(k.c()), 0);
  EXPECT_EQ(k.c()->role.load(), uint32_t(RAFT_ROLE_FOLLOWER));
  EXPECT_EQ(k.c()->current_term.load(), 1u);
  // Only the in-memory vote is released; the check of the stored state below still finds the vote
  // for node 1.
  EXPECT_EQ(k.c()->voted_for, 0u) << "free to vote for another candidate of this term";
  EXPECT_EQ(k.c()->leader_id.load(), 0u);
  EXPECT_GE(k.c()->election_deadline_ms.load(), k.time.now() + 200);
  uint64_t term = 0;
  uint32_t voted = 0;
  ASSERT_EQ(cluster_load_raft_state(k.c(), &term, &voted), 0);
  EXPECT_EQ(term, 1u);
  EXPECT_EQ(voted, 1u) << "the file keeps the self-vote";
}

TEST(ClusterElectionCandidacy, PersistFailureNeverCampaigns) {
  // Both failure modes must have the same outcome: no frame, no new term, no candidacy and a
  // latched fault.
  for (int mode : {1, 2}) {
    SCOPED_TRACE(mode);
    Candidate k({2, 3}, 200, 200);
    MetaFailScope fail(mode);
    EXPECT_EQ(cluster_sim_start_election_begin(k.c()), 0);
    EXPECT_TRUE(k.net.sent.empty()) << "no request leaves before the term is on disk";
    EXPECT_EQ(k.c()->raft_meta_fault.load(), 1u);
    EXPECT_EQ(k.c()->current_term.load(), 0u);
    EXPECT_EQ(k.c()->role.load(), uint32_t(RAFT_ROLE_FOLLOWER));
    EXPECT_EQ(k.c()->elections_started_total.load(), 0u);
    EXPECT_EQ(cluster_sim_pre_vote_begin(k.c()), 0) << "the latch holds every later round";
  }
}

TEST(ClusterElectionCandidacy, OrderedElectionsSkipTheNormalHoldsOnlyWhenValid) {
  struct Case {
    const char* name;
    uint32_t sender;
    int term_delta;  // the ordering term relative to the current one
    bool expedited;
  };
  const Case cases[] = {
      {"ordered by the leader in this term", 2, 0, true},
      {"ordered by another node", 3, 0, false},
      {"ordered in an older term", 2, -1, false},
      {"no sender", 0, 0, false},
  };
  for (const Case& kase : cases) {
    SCOPED_TRACE(kase.name);
    LogCapture logs;
    // The long grace refuses every normal election, so a candidacy that opens can only be due to a
    // valid order.
    Candidate k({2, 3}, 200, 200, [](NodeConfig* cfg) { cfg->raft_startup_election_grace_ms = 600000; });
    k.locked([&](ClusterState* s) {
      s->current_term.store(4);
      s->leader_id.store(2);
      s->timeout_now_armed.store(1);
      // A delta of -1 gives term 3 against the current 4, an order from before the last term
      // change. The order must match both the current term and the known leader, node 2.
      s->timeout_now_term = uint64_t(4 + kase.term_delta);
      s->timeout_now_sender = kase.sender;
    });
    EXPECT_EQ(cluster_sim_start_election_begin(k.c()), kase.expedited ? 1 : 0) << "the grace holds a normal one";
    EXPECT_EQ(k.c()->timeout_now_armed.load(), 0) << "the order is taken either way";
    // An ordered candidacy moves to term 5 and tells the voters who ordered it and in which term:
    // leader 2, prior term 4, with the transfer flag set.
    if (kase.expedited) {
      ASSERT_EQ(k.net.count(CTRL_VOTE_REQUEST), 2u);
      const uint8_t* f = k.net.sent[0].frame.data();
      EXPECT_EQ(get_u64le(f + M::CTRL_TERM), 5u);
      EXPECT_EQ(f[M::CTRL_FLAGS] & CLUSTER_CTRL_FLAG_TRANSFER, CLUSTER_CTRL_FLAG_TRANSFER);
      EXPECT_EQ(get_u32le(f + M::LEADER_ID), 2u);
      EXPECT_EQ(get_u64le(f + M::PRIOR_TERM), 4u);
      // The first 200 is the timeout. The second is one back-off step, because a candidacy counts
      // as a failed election from its start until a win clears it.
      EXPECT_EQ(k.c()->election_deadline_ms.load(), k.time.now() + 200 + 200 + 4000) << "back-off and the extra";
    } else {
      EXPECT_TRUE(k.net.sent.empty());
      EXPECT_EQ(logs.of("leader_transfer").size(), 1u) << "the stale order is reported";
    }
  }
}

TEST(ClusterElectionCandidacy, PreVoteThenElectionWinsThroughTheSendHook) {
  LogCapture logs;
  Candidate k({2, 3}, 200, 200);
  // The answers arrive inside the send call, so both grants are counted before the begin step
  // returns and the round is already settled at the next check.
  k.net.respond = [&](uint32_t to, const uint8_t* frame) { grant_everything(k.c(), to, frame); };
  ASSERT_EQ(cluster_sim_pre_vote_begin(k.c()), 1);
  EXPECT_EQ(cluster_sim_pre_vote_settled(k.c()), 1);
  ASSERT_EQ(cluster_sim_pre_vote_conclude(k.c()), 1);
  EXPECT_EQ(k.c()->current_term.load(), 0u) << "the pre-vote itself changes nothing";
  cluster_start_election(k.c());  // every grant is in before the wait starts: it concludes at once
  EXPECT_EQ(k.c()->role.load(), uint32_t(RAFT_ROLE_LEADER));
  EXPECT_EQ(k.c()->leader_id.load(), 1u);
  EXPECT_EQ(k.c()->current_term.load(), 1u);
  EXPECT_EQ(k.c()->failed_elections.load(), 0u);
  auto won = logs.of("leader_elected");
  ASSERT_EQ(won.size(), 1u);
  EXPECT_NE(won[0].message.find("leader_elected node=1 term=1"), std::string::npos);
  ClusterMetrics metrics{};
  cluster_get_metrics(k.c(), &metrics);
  EXPECT_EQ(metrics.elections_started_total, 1u);
  EXPECT_EQ(metrics.leader_changes_total, 1u);
  // Two pre-vote requests and two grants also passed through the hook, yet these totals stay at 2
  // because they cover the vote round alone.
  EXPECT_EQ(metrics.vote_req_sent_total, 2u);
  EXPECT_EQ(metrics.vote_resp_counted_total, 2u);
  EXPECT_EQ(metrics.vote_resp_filtered_total, 0u);
}

TEST(ClusterElectionCandidacy, AWinNeedsApplyCaughtUp) {
  Candidate k({2, 3}, 200, 200);
  k.net.respond = [&](uint32_t to, const uint8_t* frame) { grant_everything(k.c(), to, frame); };
  ASSERT_EQ(cluster_sim_start_election_begin(k.c()), 1);
  // Both grants are already in, so the quorum is met. The commit index now runs ahead of the
  // applied one, 3 against 0, and that alone turns the win into a return to follower.
  k.c()->commit_index.store(3);  // a commit learned while campaigning
  EXPECT_EQ(cluster_sim_election_conclude(k.c()), 0);
  EXPECT_EQ(k.c()->role.load(), uint32_t(RAFT_ROLE_FOLLOWER));
}

TEST(ClusterElectionCandidacy, UnreachablePeersSettleTheRoundAndLinkReadyAbandonsIt) {
  LogCapture logs;
  Candidate k({2, 3}, 200, 400);
  k.net.unreachable.insert(3);
  ASSERT_EQ(cluster_sim_pre_vote_begin(k.c()), 1);
  // The failed send is remembered as an answer that will not come. The round settles once answers
  // and failed sends cover both peers: one of two here, two of two after node 2's refusal.
  EXPECT_EQ(k.c()->prevote_unreachable.load(), 1u);
  EXPECT_EQ(cluster_sim_pre_vote_settled(k.c()), 0);
  cluster_handle_pre_vote_response(k.c(), response(CTRL_PRE_VOTE_RESPONSE, 2, 0, 0, 1).data());
  EXPECT_EQ(cluster_sim_pre_vote_settled(k.c()), 1);
  cluster_ctrl_link_ready(k.c());  // node 3's link came up: the round it never saw is given up
  EXPECT_EQ(k.c()->prevote_term.load(), 0u);
  // The range allows up to 400 ms, but after a link comes up the node must try again within the
  // minimum, 200 ms.
  EXPECT_LE(k.c()->election_deadline_ms.load(), k.time.now() + 200);
  EXPECT_EQ(k.c()->raft_heal_rearms_total.load(), 1u);
  auto lines = logs.of("election_heal_rearm");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].message.find("abandoned the pre-vote round"), std::string::npos) << lines[0].message;
}

}  // namespace

namespace {

// The election thread itself, on the real clock with short timeouts: a follower whose peers grant everything
// times out, wins its pre-vote and its election, then holds leadership without campaigning again.
TEST(ClusterElectionThread, TimesOutAndWinsThenStaysLeader) {
  // Declared before the node so that it outlives it. While the election thread runs, that thread
  // fills sent through the hook, so the test reads the frames only after the join.
  Net net;
  Node node(1, peers_of({2, 3}), [](NodeConfig* cfg) {
    cfg->raft_election_min_ms = 20;
    cfg->raft_election_max_ms = 40;
  });
  ClusterState* c = node.get();
  net.respond = [&](uint32_t to, const uint8_t* frame) { grant_everything(c, to, frame); };
  cluster_set_ctrl_send_hook(c, &Net::hook, &net);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, nullptr, cluster_election_thread, c), 0);
  // Bounds the polling: if no election is won the loop ends after 10 s and the role check after
  // the join fails, instead of the test hanging.
  uint64_t give_up = ledger_now_ms() + 10000;
  while (c->role.load() != RAFT_ROLE_LEADER && ledger_now_ms() < give_up)
    usleep(1000);
  uint64_t started = c->elections_started_total.load();
  // Several passes of a leader's loop: its own deadline keeps moving, so no new campaign starts.
  uint64_t settle = ledger_now_ms() + 200;
  while (ledger_now_ms() < settle)
    usleep(5000);
  // The flag is set before the broadcast, and the broadcast is sent under the lock the condition
  // variable is used with. The thread therefore either sees the flag before it sleeps or is
  // already waiting and gets woken; without the lock the wake-up could fall between the two.
  c->cluster_stopping.store(1);
  cluster_config_lock(c);
  pthread_cond_broadcast(&c->election_cond);
  cluster_config_unlock(c);
  pthread_join(thread, nullptr);
  cluster_set_ctrl_send_hook(c, nullptr, nullptr);
  ASSERT_EQ(c->role.load(), uint32_t(RAFT_ROLE_LEADER));
  EXPECT_EQ(c->current_term.load(), 1u);
  // Term 1 and a single started election show that the first campaign won. The two frames of each
  // kind below confirm one pre-vote round and one vote round to the two peers.
  EXPECT_EQ(started, 1u);
  EXPECT_EQ(c->elections_started_total.load(), 1u);
  EXPECT_GE(c->election_timer_fires_total.load(), 1u);
  EXPECT_EQ(net.count(CTRL_PRE_VOTE_REQUEST), 2u);
  EXPECT_EQ(net.count(CTRL_VOTE_REQUEST), 2u);
}

TEST(ClusterElectionThread, StopDuringACandidacyEndsTheThreadAtOnce) {
  Net net;
  Node node(1, peers_of({2, 3}), [](NodeConfig* cfg) {
    cfg->raft_election_min_ms = 2000;
    cfg->raft_election_max_ms = 2000;
  });
  ClusterState* c = node.get();
  // Pre-votes are granted, votes never answered: the candidate waits toward a limit seconds away.
  net.respond = [&](uint32_t to, const uint8_t* frame) {
    // Vote requests fall through without an answer, so the node reaches candidacy with its own
    // vote only and stays in its wait.
    if (frame[ClusterCtrlMsg::CTRL_TYPE] == CTRL_PRE_VOTE_REQUEST) grant_everything(c, to, frame);
  };
  cluster_set_ctrl_send_hook(c, &Net::hook, &net);
  // Zero lies in the past for the real clock used here, so the thread does not first sit out the
  // 2000 ms timeout.
  c->election_deadline_ms.store(0);  // campaign on the first pass
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, nullptr, cluster_election_thread, c), 0);
  uint64_t give_up = ledger_now_ms() + 10000;
  // The stop must arrive during the wait for votes, so the test first waits until the thread has
  // become a candidate.
  while (c->role.load() != RAFT_ROLE_CANDIDATE && ledger_now_ms() < give_up)
    usleep(1000);
  ASSERT_EQ(c->role.load(), uint32_t(RAFT_ROLE_CANDIDATE));
  // Taken just before the stop flag is set, so the measured time covers the wake-up, the thread's
  // exit and the join.
  uint64_t stop_at = ledger_now_ms();
  c->cluster_stopping.store(1);
  cluster_config_lock(c);
  pthread_cond_broadcast(&c->election_cond);
  cluster_config_unlock(c);
  pthread_join(thread, nullptr);
  cluster_set_ctrl_send_hook(c, nullptr, nullptr);
  // Far inside the 8-second wait limit: the wait ends on the stop flag, not on its limit.
  EXPECT_LT(ledger_now_ms() - stop_at, 4000u);
  EXPECT_NE(c->role.load(), uint32_t(RAFT_ROLE_LEADER)) << "a stopping candidate never takes office";
}

}  // namespace
