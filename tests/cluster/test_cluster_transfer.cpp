// Leadership transfer and the shutdown hand-off on engine-less cluster states driven by a virtual clock: the
// refusals (and that none takes the write hold), the hold during catch-up and after the order, the CTRL_TIMEOUT_NOW
// frame sent and received, and the hand-off's drain flag, candidate order and outcomes. Frames leave through the
// send hook, which records them and can play the successor taking over.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cluster/cluster_ctrl_test_support.h"
#include "cluster/ledger_cluster_internal.h"
#include "foundation/ledger_clock.h"

namespace {

using namespace ctrltest;
using clustertest::learner;
using clustertest::LogCapture;
using clustertest::voter;

// The clock stands still unless a test advances it, so expected times can be written exactly, for
// example T0 + 2 * SPAN_MS = 1000040.
constexpr uint64_t T0 = 1000000;  // the virtual clock's start
// Older and newer terms are written as TERM - 1 = 4 and TERM + 1 = 6. Several expected log and
// error texts spell out 4, 5 or 6, so changing this value means changing those strings too.
constexpr uint64_t TERM = 5;
// The catch-up wait ends after this span and the hold after an order ends after twice as long, 40
// ms.
constexpr uint32_t SPAN_MS = 20;  // raft_election_max_ms: F, the transfer's wait span

// Frames the node sent through the hook; fail refuses them; on_send runs after recording (outside the mutex).
struct SentFrames {
  // Guards frames only. Tests that read frames directly do so after the sending call has returned.
  std::mutex mu;
  std::vector<std::pair<uint32_t, Frame>> frames;
  std::atomic<int> fail{0};
  std::function<void(uint32_t)> on_send;

  // Stands in for the transport: 0 means the frame was sent and -1 that it was not. ctx is the
  // SentFrames registered together with the hook.
  static int hook(void* ctx, uint32_t peer, const uint8_t* frame, uint32_t len) {
    SentFrames* self = static_cast<SentFrames*>(ctx);
    {
      // The inner scope releases mu before on_send runs, so a callback may take the cluster lock
      // or call targets() without holding this mutex.
      std::lock_guard<std::mutex> g(self->mu);
      self->frames.emplace_back(peer, Frame(frame, frame + len));
    }
    // The frame is already recorded at this point, so a refused send still shows up in targets().
    if (self->fail.load() != 0) return -1;
    if (self->on_send) self->on_send(peer);
    return 0;
  }
  // Returns a copy of the peer ids in send order, so a test can compare both who was ordered and
  // in which sequence.
  std::vector<uint32_t> targets() {
    std::lock_guard<std::mutex> g(mu);
    std::vector<uint32_t> out;
    for (auto& f : frames)
      out.push_back(f.first);
    return out;
  }
};

// Node 1 leading term TERM over peers 2..4 (UDP heartbeats, so freshness asks only the peer's last-heard and
// acknowledgement times), every peer fresh, caught up and reporting this term.
struct Fixture {
  // Declared before node so that it outlives it: members are destroyed in reverse order.
  VirtualClock clock{};
  std::unique_ptr<Node> node;
  SentFrames sent;

  // An empty list builds a node without peers. Tests that call freshness_rule_present() need peer
  // 2 in the list.
  explicit Fixture(std::vector<uint32_t> peers = {2, 3, 4}) {
    ledger_clock_init(&clock);
    // The time is set before the node is built and before make_fresh reads it, so every stamp
    // taken here equals T0.
    ledger_clock_set_ms(&clock, T0);
    ledger_clock_use_virtual(&clock, 1);
    // The binding belongs to the calling thread. A test that starts another thread has to bind the
    // clock there as well, and unbind it before that thread ends.
    ledger_clock_bind_thread(&clock);
    std::vector<PeerSpec> specs;
    for (uint32_t id : peers)
      specs.push_back(PeerSpec{id, heartbeat_addr(uint16_t(19000 + id))});
    node.reset(new Node(1, specs, [](NodeConfig* c) {
      snprintf(c->heartbeat_transport, sizeof(c->heartbeat_transport), "udp");
      c->raft_election_min_ms = 10;
      c->raft_election_max_ms = SPAN_MS;
      c->raft_heartbeat_ms = 5;
    }));
    // The hook keeps a pointer to sent, so the destructor unregisters it before either object goes
    // away.
    cluster_set_ctrl_send_hook(get(), &SentFrames::hook, &sent);
    // Leadership is written straight into the state rather than won in an election, which gives
    // each test the same term, role and leader without any vote traffic.
    with_lock([&](ClusterState* c) {
      c->current_term.store(TERM);
      c->role.store(RAFT_ROLE_LEADER);
      c->leader_id.store(1);
      for (uint32_t i = 0; i < c->peer_count; i++)
        make_fresh(&c->peers[i]);
    });
  }
  ~Fixture() {
    // The order matters: the hook is cleared first because it points at sent, then the node is
    // destroyed while sent and the clock still exist, and the clock is unbound last. Left to
    // member destruction, sent would be gone before node.
    cluster_set_ctrl_send_hook(get(), nullptr, nullptr);
    node.reset();
    ledger_clock_unbind_thread();
  }

  ClusterState* get() const { return node->get(); }
  void with_lock(const std::function<void(ClusterState*)>& fn) { node->with_lock(fn); }
  ClusterPeer& peer(uint32_t id) { return node->peer(id); }
  // Stamps the peer at the current virtual time and also clears node_flags, so a test that wants a
  // flag must set it after this call. The match index, the removed mark and the transfer back-off
  // are left as they are.
  void make_fresh(ClusterPeer* p) {
    p->heard = 1;
    p->last_heard_ms = ledger_now_ms();
    p->ack_ms = ledger_now_ms();
    p->node_flags_term = TERM;
    p->node_flags = 0;
  }
  // Copies the configuration into the state under the cluster lock, replacing the one the node was
  // built with.
  void set_config(const clustertest::Config& config) {
    with_lock([&](ClusterState* c) { c->persisted_config = *config; });
  }
  // Whether the fixture made peer 2 fresh: every path past the freshness check needs it.
  bool freshness_rule_present() {
    int fresh = 0;
    // Asks the production rule instead of repeating it, so a change to that rule fails here with a
    // clear message and not as a puzzling refusal later in a test.
    with_lock([&](ClusterState* c) { fresh = cluster_peer_fresh_locked(c, &peer(2), ledger_now_ms()); });
    return fresh != 0;
  }
};

// A macro because ASSERT_TRUE returns from the function it stands in: inside a helper it would
// leave only the helper and the test would run on.
#define REQUIRE_FRESH_PEER(fx)                                                       \
  do {                                                                               \
    ASSERT_TRUE((fx).freshness_rule_present()) << "the fixture's peer is not fresh"; \
  } while (0)

TEST(ClusterTransfer, RefusalsTakeNoHoldAndSendNothing) {
  struct Case {
    const char* name;
    uint32_t target;
    std::function<void(Fixture&)> setup;
    const char* expect;  // a substring of the refusal, or null when the order must go out
    // Set for cases that must get past the freshness check. Otherwise a stale fixture peer would
    // be refused for that reason and the case would not reach its own rule.
    bool needs_fresh;
  };
  const std::vector<Case> cases = {
      {"to self", 1, nullptr, "invalid target node_id=1", false},
      {"to node 0", 0, nullptr, "invalid target node_id=0", false},
      {"not leader", 2, [](Fixture& f) { f.get()->role.store(RAFT_ROLE_FOLLOWER); }, "not currently leader", false},
      {"to a learner", 2,
       [](Fixture& f) {
         f.set_config(clustertest::make_config({voter(1), learner(2), voter(3), voter(4)}));
       },
       "target node_id=2 is not a voter in persisted_config", false},
      {"to a node outside the configuration", 9, nullptr, "target node_id=9 is not a voter in persisted_config", false},
      {"to a C_old-only voter in a joint configuration", 2,
       [](Fixture& f) {
         // The third field holds the phase bits: 1 is C_old, 2 is C_new and 3 is both. Node 2 has
         // only bit 1, so it votes in the old set but would have no place in the new one.
         f.set_config(clustertest::make_config({{1, CLUSTER_ROLE_VOTER, 3},
                                                {2, CLUSTER_ROLE_VOTER, 1},
                                                {3, CLUSTER_ROLE_VOTER, 3},
                                                {4, CLUSTER_ROLE_VOTER, 2}},
                                               1));
       },
       "target node_id=2 is a voter in C_old only (phase_bits=0x1); during joint consensus the target must be in "
       "C_new",
       false},
      {"to a voter without a live peer entry", 3, [](Fixture& f) { f.peer(3).removed = 1; },
       "target node_id=3 not in cs->peers", false},
      {"to a peer not heard lately", 2, [](Fixture& f) { ledger_clock_advance_ms(&f.clock, 10000); },
       "target node_id=2 is not reachable or has not reported this term", false},
      {"to a peer that reported an older term", 2, [](Fixture& f) { f.peer(2).node_flags_term = TERM - 1; },
       "target node_id=2 is not reachable or has not reported this term", false},
      {"to a peer that declines candidacy", 2, [](Fixture& f) { f.peer(2).node_flags = 0x20; },
       "target node_id=2 never leads right now (it declines candidacy", true},
      {"to a peer backed off after an abandoned transfer", 2,
       [](Fixture& f) { f.peer(2).transfer_excluded_until_ms = T0 + 1234; },
       "target node_id=2 did not act on this leader's last transfer (abandoned); not a target for another 1234 ms",
       true},
      {"to a peer 65 behind the commit", 2,
       [](Fixture& f) {
         // The lag is 1000 - 935 = 65, one more than the 64 entries allowed. The case with match
         // 936 sits exactly on the limit and is ordered.
         f.get()->commit_index.store(1000);
         f.peer(2).match_index[0] = 935;
       },
       "target node_id=2 too far behind (lane-0 match=935 commit=1000)", true},
      {"to a peer 65 behind its lane commit", 2,
       [](Fixture& f) {
         // The lane's own commit is the yardstick once it is set: 500 - 435 = 65 is refused with
         // commit=500 in the text, although the overall commit is 1000.
         f.get()->commit_index.store(1000);
         f.get()->lane_commit[0].store(500);
         f.peer(2).match_index[0] = 435;
       },
       "target node_id=2 too far behind (lane-0 match=435 commit=500)", true},
      {"to a peer 64 behind the commit", 2,
       [](Fixture& f) {
         f.get()->commit_index.store(1000);
         f.peer(2).match_index[0] = 936;
       },
       nullptr, true},
      {"when the send fails", 2, [](Fixture& f) { f.sent.fail.store(1); },
       "send_control_msg(CTRL_TIMEOUT_NOW) to node_id=2 failed", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    if (c.needs_fresh) {
      ASSERT_TRUE(fx.freshness_rule_present());
    }
    // The value differs from both 0 and TERM, so clearing it and overwriting it would each be
    // noticed.
    fx.get()->transfer_order_term = 3;  // an earlier transfer's ordering term
    if (c.setup) c.setup(fx);
    char err[512] = {};
    // With 0 as the hold argument the call does not wait for catch-up: the target 64 entries
    // behind is ordered at once, although nothing raises its match index.
    int rc = cluster_transfer_leadership_ex(fx.get(), c.target, 0, err, sizeof(err));
    if (c.expect == nullptr) {
      EXPECT_EQ(rc, 0) << err;
      EXPECT_EQ(fx.sent.targets(), std::vector<uint32_t>{c.target});
      // The checks below describe a refusal. A successful order does take the write hold and does
      // set a new ordering term.
      continue;
    }
    EXPECT_EQ(rc, -1);
    EXPECT_NE(std::string(err).find(c.expect), std::string::npos) << err;
    // A term of 0 means that no hold is taken. The field and the query are both checked because
    // writers go by the query.
    EXPECT_EQ(fx.get()->transfer_hold_term.load(), 0u);
    EXPECT_EQ(cluster_transfer_holds_writes(fx.get()), 0);
    EXPECT_EQ(fx.get()->transfer_order_term, 3u) << "a refused transfer keeps the earlier ordering term";
    // The case with the failing send is left out here, since the hook records a frame before it
    // refuses it.
    if (fx.sent.fail.load() == 0) {
      EXPECT_TRUE(fx.sent.targets().empty());
    }
  }
}

TEST(ClusterTransfer, RefusalTextIsCutToTheCallersBuffer) {
  char err[8];
  // Filling the buffer with a non-zero byte makes the terminator visible: 8 bytes must hold 7
  // characters of text and the ending zero.
  memset(err, 'x', sizeof(err));
  EXPECT_EQ(cluster_transfer_leadership(nullptr, 2, err, sizeof(err)), -1);
  EXPECT_STREQ(err, "null Cl");
  // A caller that wants no text may pass a null buffer of size 0 and still gets the refusal code.
  EXPECT_EQ(cluster_transfer_leadership(nullptr, 2, nullptr, 0), -1);
  Fixture solo(std::vector<uint32_t>{});
  char text[128] = {};
  EXPECT_EQ(cluster_transfer_leadership(solo.get(), 2, text, sizeof(text)), -1);
  EXPECT_STREQ(text, "cannot transfer leadership to node 2: this node has no cluster peers");
  EXPECT_EQ(solo.get()->transfer_hold_term.load(), 0u);
}

TEST(ClusterTransfer, OrderCarriesTheLeadersTermAndCommit) {
  Fixture fx;
  REQUIRE_FRESH_PEER(fx);
  // Commit index 77, commit term 4 and leader term 5 all differ, so two swapped fields in the
  // frame could not go unnoticed. Peer 3 is set to match 77 and therefore has no lag.
  fx.get()->commit_index.store(77);
  fx.get()->commit_term.store(4);
  fx.peer(3).match_index[0] = 77;
  LogCapture logs;
  char err[256] = {};
  ASSERT_EQ(cluster_transfer_leadership_ex(fx.get(), 3, 0, err, sizeof(err)), 0) << err;
  ASSERT_EQ(fx.sent.frames.size(), 1u);
  const Frame& f = fx.sent.frames[0].second;
  EXPECT_EQ(fx.sent.frames[0].first, 3u);
  EXPECT_EQ(f[M::CTRL_TYPE], CTRL_TIMEOUT_NOW);
  EXPECT_EQ(get_u32le(f.data() + M::SENDER_ID), 1u);
  EXPECT_EQ(get_u32le(f.data() + M::LEADER_ID), 1u);
  EXPECT_EQ(get_u64le(f.data() + M::CTRL_TERM), TERM);
  EXPECT_EQ(get_u64le(f.data() + M::CTRL_INDEX), 77u);
  EXPECT_EQ(get_u64le(f.data() + M::CTRL_INDEX_TERM), 4u);
  // The leader remembers whom it ordered, in which term and when. The start equals T0 because the
  // clock has not moved.
  EXPECT_EQ(fx.get()->transfer_target, 3u);
  EXPECT_EQ(fx.get()->transfer_order_term, TERM);
  EXPECT_EQ(fx.get()->transfer_start_ms, T0);
  EXPECT_NE(logs.text().find("[cluster] leader_transfer target=node_id=3 CTRL_TIMEOUT_NOW sent (awaiting term-bump)"),
            std::string::npos);
}

TEST(ClusterTransfer, SendTimeoutNowRefusesWhatIsNoLivePeer) {
  Fixture fx;
  fx.peer(4).removed = 1;
  // In turn: no node, the node itself, a removed peer and an id that is not in the peer table.
  for (uint32_t target : {0u, 1u, 4u, 9u}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(cluster_send_timeout_now_to(fx.get(), target), -1);
  }
  EXPECT_TRUE(fx.sent.targets().empty());
  // A live peer is accepted by the same call on the same fixture, which shows that the four
  // refusals came from their targets.
  EXPECT_EQ(cluster_send_timeout_now_to(fx.get(), 2), 0);
  EXPECT_EQ(fx.sent.targets(), std::vector<uint32_t>{2});
}

// The hold after the order: writes wait while the term is unchanged and for less than 2 x F.
TEST(ClusterTransfer, HoldLastsUntilTheTermChangesOrTwiceTheSpan) {
  {
    Fixture fx;
    REQUIRE_FRESH_PEER(fx);
    char err[256] = {};
    // The target is already at the tip, so the call orders without waiting. A wait here would not
    // end, as nothing moves the virtual clock during the call.
    ASSERT_EQ(cluster_transfer_leadership(fx.get(), 2, err, sizeof(err)), 0) << err;
    EXPECT_EQ(cluster_transfer_holds_writes(fx.get()), 1);
    // Checks both sides of the limit: at 39 ms the hold stands, at 40 ms it is over.
    ledger_clock_advance_ms(&fx.clock, 2 * SPAN_MS - 1);
    EXPECT_EQ(cluster_transfer_holds_writes(fx.get()), 1);
    ledger_clock_advance_ms(&fx.clock, 1);
    EXPECT_EQ(cluster_transfer_holds_writes(fx.get()), 0);
  }
  {
    // The hold is taken without the hold argument too, and the new leader's term ends it.
    Fixture fx;
    char err[256] = {};
    ASSERT_EQ(cluster_transfer_leadership_ex(fx.get(), 2, 0, err, sizeof(err)), 0) << err;
    EXPECT_EQ(cluster_transfer_holds_writes(fx.get()), 1);
    // Only the term changes and the clock stays at T0, so the hold cannot have ended by timeout.
    fx.get()->current_term.store(TERM + 1);
    EXPECT_EQ(cluster_transfer_holds_writes(fx.get()), 0);
  }
}

// The hold during catch-up: a target behind the leader's tip holds writes until it catches up, and the wait ends
// when leadership is lost or after F.
TEST(ClusterTransfer, CatchUpWaitOutcomes) {
  enum Helper { RAISE_MATCH, STEP_DOWN, NOTHING };
  struct Case {
    const char* name;
    Helper helper;
    const char* expect;  // null: ordered
  };
  const Case cases[] = {
      {"target catches up", RAISE_MATCH, nullptr},
      {"leadership lost", STEP_DOWN, "lost the leadership of term 5 while node_id=2 caught up"},
      {"never catches up", NOTHING,
       "target node_id=2 did not catch up within 20 ms (lane-0 match=990 last=1000); writes admitted again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    REQUIRE_FRESH_PEER(fx);
    // The target lags by 10 entries: within the 64 allowed, so the transfer is not refused
    // outright, but short of the tip, so it has to wait.
    fx.get()->commit_index.store(1000);
    fx.peer(2).match_index[0] = 990;
    // Starts at -1 so that a helper that never took its sample is told apart from one that saw no
    // hold.
    std::atomic<int> held_seen{-1};
    // The transfer blocks the test's own thread while it waits, so whatever ends the wait has to
    // come from a second thread.
    std::thread helper([&] {
      ledger_clock_bind_thread(&fx.clock);
      // Uses real time on purpose: virtual time moves only when a test advances it, and a hold
      // that is never taken must not hang the test.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (fx.get()->transfer_hold_term.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
      // Sampled before the helper acts, because each of its actions can end the hold.
      held_seen.store(cluster_transfer_holds_writes(fx.get()));
      if (c.helper == RAISE_MATCH) fx.with_lock([&](ClusterState*) { fx.peer(2).match_index[0] = 1000; });
      if (c.helper == STEP_DOWN) fx.get()->role.store(RAFT_ROLE_FOLLOWER);
      // Moves the clock by the whole 20 ms span in one step, which is what the waiting transfer
      // measures its limit against.
      if (c.helper == NOTHING) ledger_clock_advance_ms(&fx.clock, SPAN_MS);
      ledger_clock_unbind_thread();
    });
    char err[256] = {};
    int rc = cluster_transfer_leadership(fx.get(), 2, err, sizeof(err));
    // Joined before the checks and before fx goes out of scope, since the helper uses both fx and
    // held_seen.
    helper.join();
    EXPECT_EQ(held_seen.load(), 1) << "writes are held while the target catches up";
    if (c.expect == nullptr) {
      EXPECT_EQ(rc, 0) << err;
      EXPECT_EQ(fx.sent.targets(), std::vector<uint32_t>{2});
      // The hold after the order runs from the time of the order, still T0, to T0 + 40.
      EXPECT_EQ(fx.get()->transfer_hold_until_ms.load(), T0 + 2 * SPAN_MS);
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_STREQ(err, c.expect);
      // An abandoned wait must let writes in again at once, without waiting for the hold to run
      // out.
      EXPECT_EQ(cluster_transfer_holds_writes(fx.get()), 0);
      EXPECT_TRUE(fx.sent.targets().empty());
    }
  }
}

TEST(ClusterTransfer, TimeoutNowReceipt) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> setup;
    uint32_t sender;
    uint64_t term;
    bool armed;
    const char* line;  // expected in the log, or null
  };
  const std::vector<Case> cases = {
      {"from the leader in this term", nullptr, 2, TERM, true, "[cluster] CTRL_TIMEOUT_NOW armed (sender=2 term=5)"},
      {"of a newer term (the election thread judges it)", nullptr, 2, TERM + 1, true,
       "[cluster] CTRL_TIMEOUT_NOW armed (sender=2 term=6)"},
      {"of a superseded term", nullptr, 2, TERM - 1, false,
       "[cluster] stale CTRL_TIMEOUT_NOW (sender_term=4 < current_term=5)"},
      {"on a leader", [](Fixture& f) { f.get()->role.store(RAFT_ROLE_LEADER); }, 2, TERM, false, nullptr},
      {"on a learner",
       [](Fixture& f) {
         f.set_config(clustertest::make_config({learner(1), voter(2), voter(3), voter(4)}));
       },
       2, TERM, false, "[cluster] ignoring CTRL_TIMEOUT_NOW: self is a learner"},
      {"from a node that is no peer", nullptr, 9, TERM, false, nullptr},
      {"from a removed peer", [](Fixture& f) { f.peer(3).removed = 1; }, 3, TERM, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    // The fixture builds a leader, but this frame is meant for a follower. Node 1 is therefore
    // turned into a follower of node 2, and setup runs afterwards so that a case can make it a
    // leader again.
    fx.get()->role.store(RAFT_ROLE_FOLLOWER);
    fx.get()->leader_id.store(2);
    // A deadline in the future shows whether the frame touched it: arming sets it to 0, which
    // makes an election due immediately, while a refusal leaves T0 + 300.
    fx.get()->election_deadline_ms.store(T0 + 300);
    if (c.setup) c.setup(fx);
    LogCapture logs;
    Frame f(CLUSTER_CTRL_MSG_SIZE, 0);
    // No cluster state is passed, so sender, leader and term are written by hand below. This lets
    // a case claim any sender and any term.
    cluster_ctrl_build_common(nullptr, CTRL_TIMEOUT_NOW, f.data());
    put_u32le(f.data() + M::SENDER_ID, c.sender);
    put_u32le(f.data() + M::LEADER_ID, c.sender);
    put_u64le(f.data() + M::CTRL_TERM, c.term);
    cluster_handle_timeout_now(fx.get(), f.data());
    EXPECT_EQ(fx.get()->timeout_now_armed.load(), c.armed ? 1 : 0);
    if (c.armed) {
      // Term and sender are kept along with the armed flag, so the election thread can judge the
      // order later.
      EXPECT_EQ(fx.get()->timeout_now_term, c.term);
      EXPECT_EQ(fx.get()->timeout_now_sender, c.sender);
      EXPECT_EQ(fx.get()->election_deadline_ms.load(), 0u);
    } else {
      EXPECT_EQ(fx.get()->election_deadline_ms.load(), T0 + 300);
    }
    std::string text = logs.text();
    if (c.line != nullptr) {
      EXPECT_NE(text.find(c.line), std::string::npos) << text;
    } else {
      // These refusals are silent: the log must not mention the frame at all.
      EXPECT_EQ(text.find("CTRL_TIMEOUT_NOW"), std::string::npos) << text;
    }
  }
}

TEST(ClusterTransfer, EligibilityOfHandoffTargets) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> setup;
    int eligible;
  };
  const std::vector<Case> cases = {
      {"a fresh caught-up voter", nullptr, 1},
      {"removed", [](Fixture& f) { f.peer(2).removed = 1; }, 0},
      {"backed off", [](Fixture& f) { f.peer(2).transfer_excluded_until_ms = T0 + 1; }, 0},
      {"flags of an older term", [](Fixture& f) { f.peer(2).node_flags_term = TERM - 1; }, 0},
      {"declines candidacy", [](Fixture& f) { f.peer(2).node_flags = 0x21; }, 0},
      {"not heard lately", [](Fixture& f) { ledger_clock_advance_ms(&f.clock, 10000); }, 0},
      {"disk pressure 9999 ms ago",
       [](Fixture& f) {
         f.peer(2).disk_critical_since_ms = T0;
         ledger_clock_advance_ms(&f.clock, 9999);
         // Refreshed after the advance so that disk pressure, and not a long silence, is what
         // rules the peer out. At 9999 ms the pressure still counts.
         f.make_fresh(&f.peer(2));
       },
       0},
      {"disk pressure 10000 ms ago",
       [](Fixture& f) {
         f.peer(2).disk_critical_since_ms = T0;
         ledger_clock_advance_ms(&f.clock, 10000);
         // Without this the 10000 ms of silence alone would make the peer ineligible, as the "not
         // heard lately" case shows. At exactly 10000 ms disk pressure no longer counts.
         f.make_fresh(&f.peer(2));
       },
       1},
      {"a learner",
       [](Fixture& f) {
         f.set_config(clustertest::make_config({voter(1), learner(2), voter(3)}));
       },
       0},
      {"only in C_old",
       [](Fixture& f) {
         f.set_config(clustertest::make_config({{1, CLUSTER_ROLE_VOTER, 3}, {2, CLUSTER_ROLE_VOTER, 1}}, 1));
       },
       0},
      {"in C_new",
       [](Fixture& f) {
         f.set_config(clustertest::make_config({{1, CLUSTER_ROLE_VOTER, 3}, {2, CLUSTER_ROLE_VOTER, 2}}, 1));
       },
       1},
      {"65 behind", [](Fixture& f) { f.get()->commit_index.store(65); }, 0},
      {"64 behind", [](Fixture& f) { f.get()->commit_index.store(64); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    // A stale fixture peer would give 0 for any case, so the cases that expect 1 check freshness
    // before their setup runs.
    if (c.eligible == 1) {
      ASSERT_TRUE(fx.freshness_rule_present());
    }
    if (c.setup) c.setup(fx);
    int eligible = -1;
    fx.with_lock([&](ClusterState* c2) { eligible = cluster_handoff_target_eligible_locked(c2, &fx.peer(2)); });
    EXPECT_EQ(eligible, c.eligible);
  }
}

TEST(ClusterTransfer, ShutdownOfAFollowerDrainsAndReturnsAtOnce) {
  Fixture fx;
  fx.get()->role.store(RAFT_ROLE_FOLLOWER);
  fx.get()->leader_id.store(2);
  LogCapture logs;
  // The 60 second budget is virtual and nothing advances the clock, so a follower that waited for
  // anything would hang here.
  EXPECT_EQ(cluster_shutdown_handoff(fx.get(), 60000), 0);
  EXPECT_EQ(cluster_shutdown_handoff_begun(fx.get()), 1);
  EXPECT_TRUE(fx.sent.targets().empty());
  std::string text = logs.text();
  EXPECT_NE(text.find("[cluster] orderly shutdown: draining (no new writes admitted, no candidacy) role=follower "
                      "term=5"),
            std::string::npos)
      << text;
  // The drain line is logged once.
  EXPECT_EQ(cluster_shutdown_handoff(fx.get(), 60000), 0);
  // The log only grows, so the offset taken from the earlier text is still valid and the search
  // starts just behind the first match.
  EXPECT_EQ(logs.text().find("draining", text.find("draining") + 1), std::string::npos);
}

TEST(ClusterTransfer, ShutdownOfASoloNodeDoesNotDrain) {
  Fixture fx(std::vector<uint32_t>{});
  // With nobody to hand over to, the call reports success and leaves the drain flag unset, unlike
  // the follower above.
  EXPECT_EQ(cluster_shutdown_handoff(fx.get(), 1000), 0);
  EXPECT_EQ(cluster_shutdown_handoff_begun(fx.get()), 0);
  EXPECT_EQ(cluster_shutdown_handoff(nullptr, 1000), 0);
  EXPECT_EQ(cluster_shutdown_handoff_begun(nullptr), 0);
  // A null state counts as done, so a caller that polls for completion does not wait for ever.
  EXPECT_EQ(cluster_shutdown_handoff_done(nullptr, 7), 1);
}

// A shutdown hand-off is counted once, when a leader starts draining, by whichever form begins it; a follower's
// drain hands nothing off.
TEST(ClusterTransfer, ShutdownHandoffCountedOncePerLeaderDrain) {
  struct Case {
    const char* name;
    RaftRole role;
    std::function<void(ClusterState*)> drive;
    uint64_t counted;
  };
  const Case cases[] = {
      {"blocking form, twice (no eligible peer: each ends at once)", RAFT_ROLE_LEADER,
       [](ClusterState* c) {
         // With every peer declining candidacy the blocking form gives up at once. With an
         // eligible peer it would wait on a clock that nobody advances.
         for (uint32_t i = 0; i < c->peer_count; i++)
           c->peers[i].node_flags = 0x20;
         (void)cluster_shutdown_handoff(c, 100);
         (void)cluster_shutdown_handoff(c, 100);
       },
       1},
      {"one order attempt, twice", RAFT_ROLE_LEADER,
       [](ClusterState* c) {
         (void)cluster_shutdown_handoff_begin(c, 0);
         (void)cluster_shutdown_handoff_begin(c, 0);
       },
       1},
      {"init then steps and an order attempt", RAFT_ROLE_LEADER,
       [](ClusterState* c) {
         HandoffProgress pr;
         // Init, step and begin work on the same drain. Init starts and counts it, and the two
         // calls after it find it already begun.
         cluster_shutdown_handoff_init(c, &pr, 100);
         (void)cluster_shutdown_handoff_step(c, &pr);
         (void)cluster_shutdown_handoff_begin(c, 0);
       },
       1},
      {"a follower", RAFT_ROLE_FOLLOWER, [](ClusterState* c) { (void)cluster_shutdown_handoff(c, 100); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    fx.get()->role.store(c.role);
    if (c.role != RAFT_ROLE_LEADER) fx.get()->leader_id.store(2);
    c.drive(fx.get());
    // The drain begins in every case, the follower's included; only the count tells a hand-off
    // from a plain drain.
    EXPECT_EQ(cluster_shutdown_handoff_begun(fx.get()), 1);
    EXPECT_EQ(fx.get()->shutdown_handoffs_total.load(), c.counted);
  }
}

// A leader that steps down while an order attempt waits for the cluster lock (its successor's term arrived) has not
// run out of candidates: the pass goes on to wait for the successor instead of abandoning the hand-off.
TEST(ClusterTransfer, SteppingDownDuringAnOrderAttemptDoesNotAbandonTheHandoff) {
  Fixture fx;
  REQUIRE_FRESH_PEER(fx);
  LogCapture logs;
  // Filled by hand because cluster_shutdown_handoff_init would start the drain itself. The drain
  // line would then be logged before the thread runs and could not show that the step has reached
  // its order attempt.
  HandoffProgress pr{};
  uint64_t now = ledger_now_ms();
  pr.start_ms = now;
  pr.deadline_ms = now + 1000;
  pr.halfway_ms = now + 500;
  int result = 99;
  // Taken before the thread starts, so the order attempt is bound to stop at the lock until the
  // state below has changed.
  cluster_lock(fx.get(), __LINE__);
  std::thread step([&] {
    ledger_clock_bind_thread(&fx.clock);
    result = cluster_shutdown_handoff_step(fx.get(), &pr);
    ledger_clock_unbind_thread();
  });
  // The attempt logs the drain before it looks at the role and the peers, both of which need the lock held here.
  bool began = false;
  // Polls for up to about 10 seconds of real time, so a missing log line fails the test instead of
  // hanging it.
  for (int i = 0; i < 10000 && !began; i++) {
    began = logs.text().find("orderly shutdown: draining") != std::string::npos;
    if (!began) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Both stores happen while the attempt is blocked: when it gets the lock it finds term 6 and a
  // follower, though the step began on the leader of term 5.
  fx.get()->current_term.store(TERM + 1);
  fx.get()->role.store(RAFT_ROLE_FOLLOWER);
  cluster_unlock(fx.get());
  step.join();
  // Asserted only after unlock and join. A failed assertion returns from the test, and leaving
  // with a joinable thread would terminate the program.
  ASSERT_TRUE(began) << logs.text();
  EXPECT_EQ(result, 0) << "the hand-off ended while its successor was taking over";
  EXPECT_EQ(pr.no_candidate, 0);
  EXPECT_EQ(pr.was_leader, 1);
  EXPECT_TRUE(fx.sent.targets().empty());
  // The successor leads the next term and serves it: the following pass completes the hand-off.
  fx.with_lock([](ClusterState* c) {
    c->leader_id.store(2);
    c->serving_term.store(TERM + 1);
  });
  EXPECT_EQ(cluster_shutdown_handoff_step(fx.get(), &pr), 1);
}

// Two eligible followers: in the first half of the budget only one whose lane-0 match reached the tip is ordered;
// later the largest key wins, and coverage in this term outranks a larger match.
TEST(ClusterTransfer, FirstHalfOrdersOnlyCaughtUpPeers) {
  Fixture fx({2, 3});
  REQUIRE_FRESH_PEER(fx);
  // The lags are 10 and 5 entries, so both peers are eligible, yet neither has reached the tip at
  // 100.
  fx.get()->commit_index.store(100);
  fx.peer(2).match_index[0] = 90;
  fx.peer(2).node_flags = 0x01;
  fx.peer(3).match_index[0] = 95;
  HandoffProgress pr;
  cluster_shutdown_handoff_init(fx.get(), &pr, 1000);
  EXPECT_EQ(cluster_shutdown_handoff_begun(fx.get()), 1);
  EXPECT_EQ(pr.deadline_ms, T0 + 1000);
  EXPECT_EQ(pr.halfway_ms, T0 + 500);
  // Eligible peers exist but none may be ordered yet, so the step reports 0, still in progress,
  // and does not set no_candidate.
  EXPECT_EQ(cluster_shutdown_handoff_step(fx.get(), &pr), 0);
  EXPECT_TRUE(fx.sent.targets().empty()) << "nobody has reached the tip yet";
  EXPECT_EQ(pr.no_candidate, 0);

  // Peer 3 reaches the tip and is ordered, although peer 2 carries the coverage flag: in the first
  // half being caught up comes first.
  fx.peer(3).match_index[0] = 100;
  EXPECT_EQ(cluster_shutdown_handoff_step(fx.get(), &pr), 0);
  EXPECT_EQ(fx.sent.targets(), std::vector<uint32_t>{3});
  EXPECT_EQ(pr.ordered_target, 3u);
  EXPECT_EQ(fx.get()->handoffs_ordered_total.load(), 1u);

  // Inside F of the order nothing is ordered again.
  ledger_clock_advance_ms(&fx.clock, SPAN_MS - 1);
  // Both peers are stamped again so that a missing order cannot be blamed on stale peers. The flag
  // of peer 2 is set last because make_fresh clears it.
  fx.with_lock([&](ClusterState*) {
    fx.make_fresh(&fx.peer(2));
    fx.make_fresh(&fx.peer(3));
    fx.peer(2).node_flags = 0x01;
  });
  EXPECT_EQ(cluster_shutdown_handoff_step(fx.get(), &pr), 0);
  EXPECT_EQ(fx.sent.targets().size(), 1u);

  // Past half-way: the covered peer's key (bit 63) beats the larger match.
  ledger_clock_advance_ms(&fx.clock, 500);
  fx.with_lock([&](ClusterState*) {
    fx.make_fresh(&fx.peer(2));
    fx.make_fresh(&fx.peer(3));
    fx.peer(2).node_flags = 0x01;
  });
  // The time is now T0 + 519: past half-way at 500, before the deadline at 1000 and well beyond
  // the 20 ms since the first order. Peer 2 wins with match 90 against 100.
  EXPECT_EQ(cluster_shutdown_handoff_step(fx.get(), &pr), 0);
  EXPECT_EQ(fx.sent.targets(), (std::vector<uint32_t>{3, 2}));
  EXPECT_EQ(pr.ordered_target, 2u);
}

TEST(ClusterTransfer, HandoffWithoutEligiblePeerIsSkipped) {
  Fixture fx;
  for (uint32_t id : {2u, 3u, 4u})
    fx.peer(id).node_flags = 0x20;
  HandoffProgress pr;
  cluster_shutdown_handoff_init(fx.get(), &pr, 1000);
  // The step fails on the first pass, with the whole budget left, because waiting is pointless
  // when no peer is eligible.
  EXPECT_EQ(cluster_shutdown_handoff_step(fx.get(), &pr), -1);
  EXPECT_EQ(pr.no_candidate, 1);

  LogCapture logs;
  // The drain has already begun through init, yet the blocking form still reaches its own verdict
  // and logs exactly one result line.
  EXPECT_EQ(cluster_shutdown_handoff(fx.get(), 1000), -1);
  auto lines = logs.of("shutdown_handoff_result");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(
      lines[0].message.find("[cluster] orderly shutdown hand-off skipped: no live eligible voter to hand term 5 to"),
      std::string::npos)
      << lines[0].message;
  EXPECT_TRUE(fx.sent.targets().empty());
}

// The successor plays its part in the send hook: it takes the next term and announces it serves (or does not).
TEST(ClusterTransfer, HandoffOutcomes) {
  struct Case {
    const char* name;
    bool successor_serves;
    uint64_t advance_ms;  // after the order
    int step_result;
  };
  const Case cases[] = {
      {"successor serving", true, 0, 1},
      {"successor silent inside the budget", false, 10, 0},
      {"successor silent past the budget", false, 1000, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    REQUIRE_FRESH_PEER(fx);
    // Runs on the calling thread inside the step's send, so the term has already changed when the
    // first step returns. It takes the cluster lock itself.
    fx.sent.on_send = [&](uint32_t target) {
      fx.with_lock([&](ClusterState* s) {
        s->current_term.store(TERM + 1);
        s->role.store(RAFT_ROLE_FOLLOWER);
        s->leader_id.store(target);
        if (c.successor_serves) s->serving_term = TERM + 1;
      });
    };
    HandoffProgress pr;
    cluster_shutdown_handoff_init(fx.get(), &pr, 1000);
    // The pass that sends the order returns 0 even if the successor is serving by then; the next
    // pass judges the outcome.
    EXPECT_EQ(cluster_shutdown_handoff_step(fx.get(), &pr), 0);
    ASSERT_EQ(fx.sent.targets().size(), 1u);
    // The deadline is T0 + 1000, so an advance of 10 stays inside the budget, while 1000 lands
    // exactly on the deadline and already counts as past it.
    ledger_clock_advance_ms(&fx.clock, c.advance_ms);
    EXPECT_EQ(cluster_shutdown_handoff_step(fx.get(), &pr), c.step_result);
    // Progress keeps the term being handed off, 5, although the node has moved on to 6.
    EXPECT_EQ(pr.term, TERM);
  }
  {
    SCOPED_TRACE("blocking form, successor serving");
    Fixture fx;
    REQUIRE_FRESH_PEER(fx);
    fx.sent.on_send = [&](uint32_t target) {
      fx.with_lock([&](ClusterState* s) {
        s->current_term.store(TERM + 1);
        s->role.store(RAFT_ROLE_FOLLOWER);
        s->leader_id.store(target);
        s->serving_term = TERM + 1;
      });
    };
    LogCapture logs;
    // The send hook completes the takeover without moving the clock, hence "after 0ms" in the log.
    // The three peers are equally good and node 2 is chosen.
    EXPECT_EQ(cluster_shutdown_handoff(fx.get(), 1000), 1);
    EXPECT_NE(logs.text().find("[cluster] orderly shutdown hand-off complete: successor is serving after 0ms (term 5 "
                               "-> 6, leader=2, ordered target=2)"),
              std::string::npos)
        << logs.text();
  }
}

TEST(ClusterTransfer, StillLeaderAtTheBudgetFails) {
  Fixture fx;
  REQUIRE_FRESH_PEER(fx);
  HandoffProgress pr;
  cluster_shutdown_handoff_init(fx.get(), &pr, 100);
  EXPECT_EQ(cluster_shutdown_handoff_step(fx.get(), &pr), 0);  // ordered; the target never acts
  // Lands exactly on the deadline, T0 + 100. The role is still leader in the original term, so the
  // hand-off has failed even though an order was sent.
  ledger_clock_advance_ms(&fx.clock, 100);
  EXPECT_EQ(cluster_shutdown_handoff_step(fx.get(), &pr), -1);
}

}  // namespace
