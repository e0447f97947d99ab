// Leader readiness on cluster states built by cluster_init, driven by a virtual clock: the barrier of a new leader
// (its no-op, or the first commit of its term) gating write admission, the admission refusals before it, the
// late-barrier window and the hand-off or step-down it leads to, the readiness verdict's reasons and the status
// record. The engine is a stand-in reached only through the hooks the engine open installs.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cluster/cluster_ctrl_test_support.h"
#include "foundation/ledger_clock.h"
#include "foundation/ledger_status.h"

namespace {

using namespace ctrltest;
using clustertest::LogCapture;

// The start lies far enough above zero that a test can place a contact or an earlier attempt
// before now without the unsigned time wrapping.
constexpr uint64_t T0 = 1000000;  // the virtual clock's start
constexpr uint64_t TERM = 7;
// The fixture hands this to the node as its longest election timeout, and the step-down test
// divides by it: a window of 5000 ms is logged as 10 election timeouts.
constexpr uint32_t E_MS = 500;  // raft_election_max_ms

// What the engine answers through its hooks.
struct FakeEngine {
  // With every field at zero the engine is healthy and has applied and published nothing, so a
  // test sets just the field it is about.
  std::atomic<uint64_t> watermark{0}, published{0}, skew_ms{0};
  std::atomic<int> halted{0}, settle_degraded{0}, diverged{0}, wal_latched{0};
  std::atomic<uint32_t> wal_status{0};
  // This is a plain vector without a lock, so the tests read it only after the call that may
  // append to it has returned.
  std::vector<uint64_t> noops_applied;

  // The hooks are lambdas without captures, because the table holds plain function pointers. The
  // engine they answer for therefore arrives through ctx.
  static FakeEngine* of(void* ctx) { return static_cast<FakeEngine*>(ctx); }
  static ClusterEngineHooks hooks(FakeEngine* f) {
    ClusterEngineHooks h{};
    h.applied_watermark = [](void* c) { return of(c)->watermark.load(); };
    h.control_account_diverged = [](void* c) { return of(c)->diverged.load(); };
    h.engine_halted = [](void* c) { return of(c)->halted.load(); };
    h.settle_order_degraded = [](void* c) { return of(c)->settle_degraded.load(); };
    // Two answers come back: the latch as the return value and its cause through status. Readiness
    // needs both, since a latch caused by ERR_QUORUM_TIMEOUT leaves the node ready while
    // ERR_DISK_WRITE does not.
    h.wal_unhealthy = [](void* c, uint32_t* status) {
      *status = of(c)->wal_status.load();
      return of(c)->wal_latched.load();
    };
    h.published_batch_seq = [](void* c) { return of(c)->published.load(); };
    h.noop_frame_applied = [](void* c, uint64_t seq) { of(c)->noops_applied.push_back(seq); };
    h.peer_skew_max_ms = [](void* c) { return of(c)->skew_ms.load(); };
    h.ctx = f;
    return h;
  }
};

// Frames the node sent through the send hook (a transfer's CTRL_TIMEOUT_NOW).
struct SentFrames {
  std::mutex mu;
  std::vector<uint32_t> targets;
  // Only the target is kept. The frame is dropped, so no peer ever answers a transfer and the
  // tests see just whom the leader chose.
  static int hook(void* ctx, uint32_t peer, const uint8_t*, uint32_t) {
    SentFrames* self = static_cast<SentFrames*>(ctx);
    std::lock_guard<std::mutex> g(self->mu);
    self->targets.push_back(peer);
    return 0;
  }
};

// Node 1 with peers 2 and 3 (UDP heartbeats), an engine stand-in, on a virtual clock at T0.
struct Fixture {
  VirtualClock clock{};
  FakeEngine engine;
  SentFrames sent;
  // Declared after the clock, the engine and the sent frames, which the node reaches through
  // pointers, so that it is also destroyed before them.
  std::unique_ptr<Node> node;

  // The virtual clock is set and bound to this thread before the node is built, so that times
  // taken on this thread during construction already count from T0.
  explicit Fixture(std::vector<uint32_t> peers = {2, 3}) {
    ledger_clock_init(&clock);
    ledger_clock_set_ms(&clock, T0);
    ledger_clock_use_virtual(&clock, 1);
    ledger_clock_bind_thread(&clock);
    std::vector<PeerSpec> specs;
    for (uint32_t id : peers)
      specs.push_back(PeerSpec{id, heartbeat_addr(uint16_t(19100 + id))});
    node.reset(new Node(1, specs, [](NodeConfig* c) {
      snprintf(c->heartbeat_transport, sizeof(c->heartbeat_transport), "udp");
      c->raft_election_min_ms = 250;
      c->raft_election_max_ms = E_MS;
      c->raft_heartbeat_ms = 50;
    }));
    get()->engine = reinterpret_cast<LedgerEngine*>(&engine);
    ClusterEngineHooks hooks = FakeEngine::hooks(&engine);
    cluster_set_engine_hooks(get(), &hooks);
    cluster_set_ctrl_send_hook(get(), &SentFrames::hook, &sent);
  }
  // The send hook goes first, so that a node being torn down cannot record into sent. The node
  // goes next, while this thread still reads the virtual clock, and the clock is unbound last.
  ~Fixture() {
    cluster_set_ctrl_send_hook(get(), nullptr, nullptr);
    node.reset();
    ledger_clock_unbind_thread();
  }
  ClusterState* get() const { return node->get(); }
  // This moves time and nothing else. A test that wants the leader to react to the new time calls
  // the readiness tick itself afterwards.
  void advance(uint64_t ms) { ledger_clock_advance_ms(&clock, ms); }
  uint64_t now() const { return ledger_now_ms(); }

  // What an election won in term leaves: leader, its barrier pending, leadership starting now.
  void win(uint64_t term) {
    // The state is changed under the node's lock because arming the barrier expects the caller to
    // hold it, and so that term, role and leader change together.
    node->with_lock([&](ClusterState* c) {
      c->current_term.store(term);
      c->role.store(RAFT_ROLE_LEADER);
      c->leader_id.store(c->node_id);
      c->leadership_start_ms = ledger_now_ms();
      // After arming, barrier_seq still reads 0, meaning the seq is unknown. A test either stores
      // a no-op's seq itself or lets the first commit of the term supply it.
      cluster_leader_barrier_arm_locked(c, term);
    });
  }
  // The contact time is a parameter so that a case can put it in the past or the future. A leader
  // of 0 stands for no leader known.
  void follow(uint64_t term, uint32_t leader, uint64_t heard_ms) {
    node->with_lock([&](ClusterState* c) {
      c->current_term.store(term);
      c->role.store(RAFT_ROLE_FOLLOWER);
      c->leader_id.store(leader);
      c->last_leader_contact_ms = heard_ms;
    });
  }
  // A peer that acknowledged in term, fresh, caught up at seq, reporting the node flags.
  void peer_acked(uint32_t id, uint64_t term, uint32_t flags, uint64_t durable0, uint64_t seq) {
    node->with_lock([&](ClusterState*) {
      // Only lane 0 is filled. Match and durable are separate arguments because they answer
      // separate questions: match says whether the peer is caught up, durable ranks the peers that
      // are.
      ClusterPeer& p = node->peer(id);
      p.heard = 1;
      p.last_heard_ms = ledger_now_ms();
      p.ack_ms = ledger_now_ms();
      p.node_flags_term = term;
      p.node_flags = flags;
      p.durable_seq[0].store(durable0);
      p.match_index[0].store(seq);
    });
  }
  void committed(uint64_t index, uint64_t term) {
    get()->commit_index.store(index);
    get()->commit_term.store(term);
  }
  RaftRole role() const { return RaftRole(get()->role.load()); }
};

// The barrier opens when the commit index and the engine's watermark have both reached its seq.
// With seq 120, commit 120 and watermark 119 refuse, and so do commit 119 and watermark 125; only
// 120 and 120 admit. The steps share one fixture and depend on their order, since the last one
// checks that an opened barrier stays open.
TEST(ClusterBarrier, ALeaderRefusesWritesUntilItsNoopIsCommittedAndApplied) {
  Fixture f;
  LogCapture logs;
  f.win(TERM);
  f.get()->barrier_seq.store(120);  // the no-op's seq
  // These three refusals are counted up and come back in the leader_ready line as "3 refused while
  // not ready".
  for (int i = 0; i < 3; i++)
    cluster_note_write_refused_not_ready(f.get());
  struct Step {
    const char* name;
    uint64_t commit, watermark;
    int admits;
  } steps[] = {
      {"nothing committed", 0, 0, 0},          {"committed below the no-op", 119, 119, 0},
      {"committed, not applied", 120, 119, 0}, {"applied past a commit below it", 119, 125, 0},
      {"committed and applied", 120, 120, 1},  {"still admitting later", 130, 130, 1},
  };
  for (const Step& s : steps) {
    // A commit of 0 is paired with term 0, the state of a log in which nothing has been committed.
    f.committed(s.commit, s.commit != 0 ? TERM : 0);
    f.engine.watermark.store(s.watermark);
    EXPECT_EQ(cluster_leader_admission_ready(f.get()), s.admits) << s.name;
    // Asked second on purpose: once the first question has completed the barrier, this one must
    // still answer yes for the same term.
    EXPECT_EQ(cluster_leader_barrier_applied(f.get(), TERM), s.admits) << s.name;
  }
  auto ready = logs.of("leader_ready");
  ASSERT_EQ(ready.size(), 1u) << "once per term";
  EXPECT_NE(ready[0].message.find("leader of term 7 committed and applied its barrier (seq 120): admitting client "
                                  "writes (3 refused while not ready)"),
            std::string::npos)
      << ready[0].message;
  // A barrier_term of 0 means that no barrier is pending any more.
  EXPECT_EQ(f.get()->barrier_term.load(), 0u);
  // Another term's question, or a follower's, is not answered yes.
  EXPECT_EQ(cluster_leader_barrier_applied(f.get(), TERM + 1), 0);
  f.follow(TERM, 2, f.now());
  // Term 0 equals the cleared barrier_term, so comparing terms alone could answer yes here. It is
  // the follower role that has to refuse.
  EXPECT_EQ(cluster_leader_barrier_applied(f.get(), 0), 0);
  EXPECT_EQ(cluster_leader_admission_ready(f.get()), 0);
}

// With barrier_seq at 0 the leader waits for a commit made in its own term. Commit 100 of term 6
// proves nothing about term 7 and leaves the seq at 0; commit 130 of term 7 becomes the barrier.
TEST(ClusterBarrier, AFailedNoopTakesTheSeqFromTheFirstCommitOfItsTerm) {
  Fixture f;
  f.win(TERM);
  // The watermark is far past both commits, so in these steps a refusal can come only from the
  // commit's term.
  f.engine.watermark.store(1000);
  struct Step {
    const char* name;
    uint64_t commit, commit_term;
    uint64_t barrier_seq;  // what the barrier's seq reads after the question
    int admits;
  } steps[] = {
      {"an earlier term's commit", 100, TERM - 1, 0, 0},
      {"the first commit of the term", 130, TERM, 130, 1},
  };
  for (const Step& s : steps) {
    f.committed(s.commit, s.commit_term);
    EXPECT_EQ(cluster_leader_admission_ready(f.get()), s.admits) << s.name;
    EXPECT_EQ(f.get()->barrier_seq.load(), s.barrier_seq) << s.name;
  }
  // The seq taken is still waited for by the engine's watermark.
  Fixture g;
  g.win(TERM);
  g.committed(130, TERM);
  g.engine.watermark.store(129);
  EXPECT_EQ(cluster_leader_admission_ready(g.get()), 0);
  // The refused question has already fixed the seq at 130. What is missing is the engine, which
  // stands one short at 129.
  EXPECT_EQ(g.get()->barrier_seq.load(), 130u);
  g.engine.watermark.store(130);
  EXPECT_EQ(cluster_leader_admission_ready(g.get()), 1);
}

TEST(ClusterBarrier, TheNoopIsWrittenOnlyWhereItOrdersTheLogAndTellsTheEngine) {
  // The simulation form writes only with a WAL, an engine, peers and a single lane.
  struct Case {
    const char* name;
    std::vector<uint32_t> peers;
    uint32_t lanes;  // 0: no WAL
    bool engine;
    bool writes;
  } cases[] = {
      {"one lane", {2, 3}, 1, true, true},    {"two lanes", {2, 3}, 2, true, false}, {"no WAL", {2, 3}, 0, true, false},
      {"no engine", {2, 3}, 1, false, false}, {"no peers", {}, 1, true, false},
  };
  for (const Case& k : cases) {
    Fixture f(k.peers);
    LogCapture logs;
    if (k.lanes != 0) {
      f.node->attach_engine(k.lanes);
      f.get()->engine = reinterpret_cast<LedgerEngine*>(&f.engine);
    }
    // Cleared last, so that this case has its WAL and its lane and lacks only the engine.
    if (!k.engine) f.get()->engine = nullptr;
    // The barrier has to be armed before the no-op is written, because the write stores its seq
    // into that barrier.
    f.win(TERM);
    uint64_t seq = cluster_sim_write_leader_noop(f.get());
    EXPECT_EQ(seq != 0, k.writes) << k.name;
    // One comparison covers both outcomes: a written no-op leaves its seq in the barrier, and a
    // skipped one returns 0 and leaves the barrier at 0.
    EXPECT_EQ(f.get()->barrier_seq.load(), seq) << k.name;
    // The in-flight mark has to be down again whether the no-op was written or skipped.
    EXPECT_EQ(f.get()->noop_in_flight.load(), 0) << k.name;
    if (!k.writes) continue;
    // Nothing was published before it: the engine counts it applied at once.
    EXPECT_EQ(f.engine.noops_applied, std::vector<uint64_t>{seq}) << k.name;
    EXPECT_NE(logs.text().find("leader no-op barrier committed-pending seq=" + std::to_string(seq) + " term=7"),
              std::string::npos)
        << k.name;
    // A second one while nothing is published past 0 is not noted, and the barrier keeps the first seq.
    uint64_t again = cluster_write_leader_noop(f.get());
    // The second no-op gets a higher seq, yet the barrier must not move up to it: the first is
    // already an entry of this term, and waiting for a later one would only delay admission.
    ASSERT_GT(again, seq) << k.name;
    EXPECT_EQ(f.engine.noops_applied.size(), 1u) << k.name;
    EXPECT_EQ(f.get()->barrier_seq.load(), seq) << k.name;
  }
  // A leader without a WAL reports the failure, and the barrier stays unknown.
  Fixture f;
  LogCapture logs;
  f.win(TERM);
  EXPECT_EQ(cluster_write_leader_noop(f.get()), 0u);
  auto failed = logs.of("noop_barrier");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].message.find("leader no-op barrier write failed term=7"), std::string::npos);
  // With the seq still 0 the leader is not stuck: the first commit of its term can take the
  // no-op's place, as in the test of the failed no-op.
  EXPECT_EQ(f.get()->barrier_seq.load(), 0u);
}

// Every row starts from a leader whose barrier at 50 is committed and applied, so a refusal can
// come only from what its setup changes.
TEST(ClusterAdmission, RefusalsComeBeforeTheBarrierVerdict) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> setup;
    int admits;
  } cases[] = {
      {"barrier applied", nullptr, 1},
      {"shutdown hand-off begun", [](Fixture& f) { f.get()->shutdown_draining.store(1); }, 0},
      {"transfer holds writes",
       [](Fixture& f) {
         f.get()->transfer_hold_term.store(TERM);
         // The hold ends when the clock reaches this time. An end of now + 1 still refuses, while
         // the next row's end of exactly now admits; both rows use the leader's own term, so only
         // the time differs.
         f.get()->transfer_hold_until_ms.store(f.now() + 1);
       },
       0},
      {"transfer hold passed",
       [](Fixture& f) {
         f.get()->transfer_hold_term.store(TERM);
         f.get()->transfer_hold_until_ms.store(f.now());
       },
       1},
      {"dedup coverage missing and required",
       [](Fixture& f) {
         f.get()->dedup_coverage_ok.store(0);
         f.get()->config.leader_require_dedup_coverage = 1;
       },
       0},
      {"dedup coverage missing, not required",
       [](Fixture& f) {
         f.get()->dedup_coverage_ok.store(0);
         // Both coverage rows set the option explicitly, so neither depends on its default.
         f.get()->config.leader_require_dedup_coverage = 0;
       },
       1},
  };
  for (const Case& k : cases) {
    Fixture f;
    f.win(TERM);
    f.committed(50, TERM);
    f.get()->barrier_seq.store(50);
    f.engine.watermark.store(50);
    // The first row has no setup, and calling an empty std::function would throw.
    if (k.setup) k.setup(f);
    EXPECT_EQ(cluster_leader_admission_ready(f.get()), k.admits) << k.name;
  }
  // Without a cluster there is no barrier to wait for, so both questions answer yes. The readiness
  // verdict does the opposite and reports a null cluster as not ready.
  EXPECT_EQ(cluster_leader_admission_ready(nullptr), 1);
  EXPECT_EQ(cluster_leader_barrier_applied(nullptr, 3), 1);
  // The empty list is spelled out because a fixture made without an argument gets peers 2 and 3.
  Fixture alone(std::vector<uint32_t>{});
  EXPECT_EQ(cluster_leader_admission_ready(alone.get()), 1) << "a node without peers leads itself";
}

// The rows fit a base of five election timeouts, at least 5000 ms, doubled for each earlier
// attempt: two attempts give 5000 << 2 = 20000. The doubling stops at six, so nine attempts give
// 5000 << 6 = 320000. Attempts count while the last is at most 600000 ms old; one millisecond
// later the window is back at its base.
TEST(ClusterReadinessTick, TheBarrierWindowDoublesPerAttemptAndIsForgotten) {
  struct Case {
    uint32_t election_max_ms, attempts;
    uint64_t last_ms, now_ms, window;
  } cases[] = {
      {500, 0, 0, T0, 5000},
      {2000, 0, 0, T0, 10000},
      {0, 0, 0, T0, 5000},
      {500, 1, T0, T0 + 1, 10000},
      {500, 2, T0, T0 + 1, 20000},
      {500, 2, T0, T0 + 600000, 20000},
      {500, 2, T0, T0 + 600001, 5000},
      {500, 9, T0, T0 + 1, 5000ull << 6},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(cluster_readiness_window_ms(k.election_max_ms, k.attempts, k.last_ms, k.now_ms), k.window)
        << k.election_max_ms << " ms, " << k.attempts << " attempts";
  }
}

TEST(ClusterReadinessTick, ALeaderWhoseBarrierIsLateStepsDownAfterItsWindow) {
  // No peer acknowledged, so nobody can take over: past the window the leader steps down in its term.
  struct Case {
    const char* name;
    uint32_t attempts;
    // In the third row this is 620001 ms, past the 600000 ms for which attempts are remembered, so
    // the two attempts no longer widen the window.
    uint64_t last_attempt_back_ms;  // how far before the win the last attempt lies (0: none)
    uint64_t window;
  } cases[] = {
      {"first time", 0, 0, 5000},
      {"after two attempts", 2, 1, 20000},
      {"attempts long ago", 2, 600001 + 20000, 5000},
  };
  for (const Case& k : cases) {
    Fixture f;
    LogCapture logs;
    // Moves now to T0 + 700000, so that even the oldest last attempt, 620001 ms back, lies after
    // the clock's start.
    f.advance(700000);
    f.get()->late_barrier_handoffs.store(k.attempts);
    if (k.last_attempt_back_ms != 0) f.get()->late_barrier_last_ms.store(f.now() - k.last_attempt_back_ms);
    f.win(TERM);
    // The limit is exclusive: at exactly the window the leader stays, and one millisecond later it
    // steps down.
    f.advance(k.window);
    cluster_sim_leader_readiness_tick(f.get());
    EXPECT_EQ(f.role(), RAFT_ROLE_LEADER) << k.name << ": not before the window has passed";
    f.advance(1);
    cluster_sim_leader_readiness_tick(f.get());
    EXPECT_EQ(f.role(), RAFT_ROLE_FOLLOWER) << k.name;
    EXPECT_EQ(f.get()->current_term.load(), TERM) << k.name << ": the same term";
    auto lines = logs.of("leader_unready_step_down");
    ASSERT_EQ(lines.size(), 1u) << k.name;
    // The text gives the window in election timeouts: 5000 / 500 = 10 and 20000 / 500 = 40.
    std::string expect = "leader of term 7 has not applied its barrier after " + std::to_string(k.window / E_MS) +
                         " election timeouts and could not hand off (no caught-up covered voter): stepping down";
    EXPECT_NE(lines[0].message.find(expect), std::string::npos) << lines[0].message;
    // The attempt is counted as a started hand-off even though no voter could take it.
    EXPECT_EQ(f.get()->handoffs_started_total.load(), 1u) << k.name;
    // Remembered attempts are added to, so the second row goes from 2 to 3. Forgotten ones are
    // dropped first, so the third row also starts at 2 but ends at 1.
    EXPECT_EQ(f.get()->late_barrier_handoffs.load(), (k.window == 20000 ? 2u : 0u) + 1u) << k.name;
    EXPECT_EQ(f.get()->late_barrier_last_ms.load(), f.now()) << k.name;
  }
}

TEST(ClusterReadinessTick, ALateBarrierHandsOffToTheCoveredVoterFurthestAhead) {
  Fixture f({2, 3, 4});
  LogCapture logs;
  f.win(TERM);
  f.committed(10, TERM - 1);  // the barrier is not committed
  // Time moves before the peers acknowledge. In the other order their acknowledgements would be
  // 5001 ms old at the tick instead of fresh.
  f.advance(5001);
  f.peer_acked(2, TERM, 0x01, 40, 10);
  f.peer_acked(3, TERM, 0x01, 60, 10);
  f.peer_acked(4, TERM, 0x00, 90, 10);  // not covered: never a target
  cluster_sim_leader_readiness_tick(f.get());
  // All three peers match the commit at 10, so durable decides between the covered ones: 60 beats
  // 40. Node 4 has the highest, 90, but its flags lack 0x01.
  ASSERT_EQ(f.sent.targets, std::vector<uint32_t>{3});
  auto lines = logs.of("leader_handoff");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].message.find("leader cannot serve writes (barrier not applied in time): handing leadership to "
                                  "node 3"),
            std::string::npos)
      << lines[0].message;
  EXPECT_EQ(f.get()->late_barrier_handoffs.load(), 1u);
  EXPECT_EQ(f.get()->handoffs_started_total.load(), 1u);
  // The next attempt waits its throttle: max(2000, 2 x E).
  f.advance(1999);
  // Twice 500 is 1000, so the floor of 2000 applies, and 1999 ms falls one short of it.
  cluster_sim_leader_readiness_tick(f.get());
  EXPECT_EQ(f.sent.targets.size(), 1u);
}

TEST(ClusterReadinessTick, ADivergedControlAccountStepsTheLeaderDown) {
  Fixture f;
  LogCapture logs;
  f.win(TERM);
  f.engine.diverged.store(1);
  // No time has passed since the win: a diverged control account does not wait for the barrier
  // window, and one tick is enough.
  cluster_sim_leader_readiness_tick(f.get());
  EXPECT_EQ(f.role(), RAFT_ROLE_FOLLOWER);
  EXPECT_EQ(logs.of("control_account_diverged_stepdown").size(), 1u);
}

// Several conditions can hold at once, and the verdict names the first in a fixed order. For a
// follower the leader's last contact may be up to 1000 ms old, that age included; 1001 ms gives
// NODE_READY_NO_LEADER, and a contact time ahead of now counts as fresh.
TEST(ClusterReadiness, EveryReasonInItsOrder) {
  struct Case {
    const char* name;
    std::vector<uint32_t> peers;
    std::function<void(Fixture&)> setup;
    uint32_t reason;
  } cases[] = {
      {"alone", {}, nullptr, NODE_READY},
      {"alone, halted", {}, [](Fixture& f) { f.engine.halted.store(1); }, NODE_READY_ENGINE_HALTED},
      {"alone, WAL failed",
       {},
       [](Fixture& f) {
         f.engine.wal_latched.store(1);
         f.engine.wal_status.store(ERR_DISK_WRITE);
       },
       NODE_READY_WAL_FAILED},
      {"alone, WAL latched by a quorum failure",
       {},
       [](Fixture& f) {
         f.engine.wal_latched.store(1);
         f.engine.wal_status.store(ERR_QUORUM_TIMEOUT);
       },
       NODE_READY},
      {"follower heard now", {2, 3}, [](Fixture& f) { f.follow(TERM, 2, f.now()); }, NODE_READY},
      {"follower heard 1000 ms ago", {2, 3}, [](Fixture& f) { f.follow(TERM, 2, f.now() - 1000); }, NODE_READY},
      {"follower heard 1001 ms ago",
       {2, 3},
       [](Fixture& f) { f.follow(TERM, 2, f.now() - 1001); },
       NODE_READY_NO_LEADER},
      {"follower heard 1500 ms ago",
       {2, 3},
       [](Fixture& f) { f.follow(TERM, 2, f.now() - 1500); },
       NODE_READY_NO_LEADER},
      {"follower heard in the future", {2, 3}, [](Fixture& f) { f.follow(TERM, 2, f.now() + 50); }, NODE_READY},
      {"no leader known", {2, 3}, [](Fixture& f) { f.follow(TERM, 0, f.now()); }, NODE_READY_NO_LEADER},
      {"leader with its lease",
       {2, 3},
       [](Fixture& f) {
         // The barrier is still pending after this win and the row still expects NODE_READY: the
         // verdict looks at the lease, while write admission is a separate question.
         f.win(TERM);
         f.node->with_lock([&](ClusterState*) {
           for (uint32_t id : {2u, 3u}) {
             ClusterPeer& p = f.node->peer(id);
             p.heard = 1;
             p.echo_term = TERM;
             // The peers echo the leader's own clock reading, so the age of the lease is measured
             // on one clock and does not depend on the peers' clocks.
             p.echo_leader_clock_ms = f.now();
           }
         });
       },
       NODE_READY},
      {"leader without a lease", {2, 3}, [](Fixture& f) { f.win(TERM); }, NODE_READY_LEADER_NO_QUORUM},
      {"raft meta fault",
       {2, 3},
       [](Fixture& f) {
         // The leader was heard just now, so without the meta fault this node would be ready.
         f.follow(TERM, 2, f.now());
         f.get()->raft_meta_fault.store(1);
       },
       NODE_READY_RAFT_META_FAULT},
      {"commit meta fault",
       {2, 3},
       [](Fixture& f) {
         f.follow(TERM, 2, f.now());
         f.get()->commit_meta_error.store(5);
       },
       NODE_READY_COMMIT_META_FAULT},
      {"halted before a meta fault",
       {2, 3},
       [](Fixture& f) {
         // Two reasons hold here, and the halted engine has to be the one reported.
         f.get()->raft_meta_fault.store(1);
         f.engine.halted.store(1);
       },
       NODE_READY_ENGINE_HALTED},
      {"settle order degraded",
       {2, 3},
       [](Fixture& f) { f.engine.settle_degraded.store(1); },
       NODE_READY_SETTLE_ORDER_DEGRADED},
      {"WAL failed",
       {2, 3},
       [](Fixture& f) {
         // This row and its neighbours name no leader, so they also show that an engine reason is
         // reported ahead of NODE_READY_NO_LEADER.
         f.engine.wal_latched.store(1);
         f.engine.wal_status.store(ERR_CORRUPTION);
       },
       NODE_READY_WAL_FAILED},
      {"control account diverged",
       {2, 3},
       [](Fixture& f) { f.engine.diverged.store(1); },
       NODE_READY_CONTROL_ACCOUNT_DIVERGED},
  };
  for (const Case& k : cases) {
    Fixture f(k.peers);
    if (k.setup) k.setup(f);
    // 99 is overwritten in every case, which shows that the reason is also written when the node
    // is ready.
    uint32_t reason = 99;
    EXPECT_EQ(cluster_get_readiness(f.get(), &reason), k.reason == NODE_READY ? 1 : 0) << k.name;
    EXPECT_EQ(reason, k.reason) << k.name;
    // The reason is optional: a null pointer must not change the verdict.
    EXPECT_EQ(cluster_get_readiness(f.get(), nullptr), k.reason == NODE_READY ? 1 : 0) << k.name;
  }
  uint32_t reason = 99;
  EXPECT_EQ(cluster_get_readiness(nullptr, &reason), 0);
  EXPECT_EQ(reason, uint32_t(NODE_READY_NO_LEADER));
}

TEST(ClusterStatusRecord, FilledFromTheStateAndZeroWithoutOne) {
  ClusterStatus s;
  // Filling the record with 0xAB first means that the zeros read below were written by the call
  // and were not there by chance.
  memset(&s, 0xAB, sizeof(s));
  EXPECT_EQ(cluster_get_status_fast(nullptr, &s), 0);
  EXPECT_EQ(s.node_id, 0u);
  EXPECT_EQ(s.current_term, 0u);
  EXPECT_EQ(s.forward_failures_total, 0u);
  // A missing record is the error case, whereas a missing state merely yields a zeroed record and
  // 0.
  EXPECT_EQ(cluster_get_status_fast(nullptr, nullptr), -1);

  Fixture f;
  f.follow(TERM, 3, f.now());
  f.committed(42, TERM);
  // Apply differs from commit, 40 against 42, so a mix-up of the two fields would show.
  f.get()->apply_index.store(40);
  ASSERT_EQ(cluster_get_status_fast(f.get(), &s), 0);
  EXPECT_EQ(s.node_id, 1u);
  EXPECT_EQ(s.leader_id, 3u);
  EXPECT_EQ(s.role, uint32_t(RAFT_ROLE_FOLLOWER));
  // The count covers the peers alone, without the node itself.
  EXPECT_EQ(s.peer_count, 2u);
  EXPECT_EQ(s.commit_index, 42u);
  EXPECT_EQ(s.apply_index, 40u);
  EXPECT_EQ(s.current_term, TERM);
  EXPECT_EQ(s.forwarded_total, 0u);

  f.engine.skew_ms.store(37);
  // The skew is asked from the engine through its hook; without a cluster it reads 0.
  EXPECT_EQ(cluster_max_peer_skew_ms(f.get()), 37u);
  EXPECT_EQ(cluster_max_peer_skew_ms(nullptr), 0u);
}

}  // namespace
