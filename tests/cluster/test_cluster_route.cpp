// Request routing and read-your-writes waits on cluster states built by cluster_init, on a virtual clock: the
// verdicts by role, lease, read index and raft-meta fault; the client-sequence waits (unknown sequences on leader
// and follower, the grace, a sequence that becomes known, the applied position moving, shutdown); the waiter limit
// shared by event threads and the per-dispatch allowance; what counts as a known sequence.
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "cluster/cluster_lease_test_support.h"

namespace {

using namespace leasetest;

constexpr uint64_t SEQ_FAR = 50;  // beyond every batch the nodes below know (they committed 10)

// A clock that stands still: waits end by the applied position moving or by the real-time backstop.
void long_lease(NodeConfig* c) {
  // The lease runs 2 x 1000 - 25 ms from a round, so the virtual clock may move for a while without losing it.
  c->raft_heartbeat_ms = 1000;
  c->cluster_read_index_timeout_ms = 20;
  c->read_catchup_timeout_ms = 10000;
}

// Node 1 leading TERM with commit and applied at 10, both peers acknowledging a round sent 10 ms ago.
std::unique_ptr<ctrltest::Node> leased_leader(void (*edit)(NodeConfig*) = long_lease) {
  auto node = leader_node({2, 3}, edit);
  ClusterState* c = node->get();
  c->apply_index.store(10);
  uint64_t now = ledger_now_ms();
  acked(node->peer(2), now, now - 10);
  acked(node->peer(3), now, now - 10);
  return node;
}

// Raises the applied position to seq, waking the waiters as the apply tracking does.
void apply_to(ClusterState* c, uint64_t seq) { cluster_store_apply_lane(c, 0, seq, TERM); }

// Binds the calling thread to a shared waiter counter for the scope, as an event-loop thread is.
struct EventThreadScope {
  EventThreadScope(std::atomic<uint32_t>* waits, uint32_t limit) {
    cluster_read_wait_bind_thread(waits, limit);
    cluster_read_wait_dispatch_begin();
  }
  ~EventThreadScope() { cluster_read_wait_bind_thread(nullptr, 0); }
};

// Moves the virtual clock 1 ms per step from its own thread, waking the apply waiters after each step, and runs
// on_step with the milliseconds advanced so far. At most 5000 steps.
struct ClockDriver {
  std::atomic<bool> stop{false};
  std::thread thread;
  ClockDriver(ClusterState* c, VirtualClock* clock, std::function<void(uint64_t)> on_step = nullptr) {
    thread = std::thread([this, c, clock, on_step] {
      for (uint64_t ms = 1; ms <= 5000 && !stop.load(); ms++) {
        ledger_clock_advance_ms(clock, 1);
        if (on_step) on_step(ms);
        cluster_repl_ack_bump(c);
        std::this_thread::sleep_for(std::chrono::microseconds(300));  // paces the clock; results allow for drift
      }
    });
  }
  ~ClockDriver() {
    stop.store(true);
    thread.join();
  }
};

uint64_t real_ms_now() {
  return uint64_t(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

TEST(ClusterRoute, VerdictsByRoleLeaseAndReadIndex) {
  enum Call { PLAIN, FLAGS };
  struct Case {
    const char* name;
    bool alone;  // no peers; else the leased leader of three
    std::function<void(ClusterState*)> setup;
    Call call;
    int write;
    uint64_t seq;
    uint32_t flags;
    int expected;
    uint64_t timeouts;  // read_catchup_timeouts_total afterwards
  };
  auto follower = [](ClusterState* c) { c->role.store(RAFT_ROLE_FOLLOWER); };
  auto lease_off = [](ClusterState* c) { c->linearizable_reads = 0; };
  auto no_lease = [](ClusterState* c) {
    c->linearizable_reads = 0;
    for (uint32_t i = 0; i < c->peer_count; i++)
      c->peers[i].echo_leader_clock_ms = ledger_now_ms() - 5000;
  };
  auto barrier_open = [](ClusterState* c) { c->commit_term.store(TERM - 1); };  // the read index cannot confirm
  const Case cases[] = {
      {"alone: a write", true, nullptr, PLAIN, 1, 0, 0, CLUSTER_ROUTE_WRITE_HERE, 0},
      {"alone: a write naming a sequence", true, nullptr, FLAGS, 1, SEQ_FAR, 0, CLUSTER_ROUTE_WRITE_HERE, 0},
      {"alone: a read beyond what it applied", true, nullptr, PLAIN, 0, SEQ_FAR, 0, CLUSTER_ROUTE_READ_HERE, 0},
      {"alone: a linearizable read", true, nullptr, FLAGS, 0, SEQ_FAR, 2, CLUSTER_ROUTE_READ_HERE, 0},
      {"alone with a raft-meta fault still serves", true, [](ClusterState* c) { c->raft_meta_fault.store(1); }, PLAIN,
       0, 0, 0, CLUSTER_ROUTE_READ_HERE, 0},
      {"leader: a write", false, nullptr, PLAIN, 1, 0, 0, CLUSTER_ROUTE_WRITE_HERE, 0},
      {"follower: a write is forwarded", false, follower, FLAGS, 1, 0, 0, CLUSTER_ROUTE_FORWARD, 0},
      {"follower: a read", false, follower, PLAIN, 0, 0, 0, CLUSTER_ROUTE_READ_LEADER_ONLY, 0},
      {"follower: a read allowing followers", false, follower, FLAGS, 0, 5, 1, CLUSTER_ROUTE_READ_LEADER_ONLY, 0},
      {"candidate: a read allowing followers", false, [](ClusterState* c) { c->role.store(RAFT_ROLE_CANDIDATE); },
       FLAGS, 0, 0, 1, CLUSTER_ROUTE_READ_LEADER_ONLY, 0},
      {"raft-meta fault: a write is forwarded", false, [](ClusterState* c) { c->raft_meta_fault.store(1); }, PLAIN, 1,
       0, 0, CLUSTER_ROUTE_FORWARD, 0},
      {"raft-meta fault: a read", false, [](ClusterState* c) { c->raft_meta_fault.store(1); }, FLAGS, 0, 0, 1,
       CLUSTER_ROUTE_READ_QUORUM_DOWN, 0},
      {"leader, lease read, sequence applied", false, lease_off, PLAIN, 0, 10, 0, CLUSTER_ROUTE_READ_HERE, 0},
      {"leader, lease read, sequence applied, no lease", false, no_lease, PLAIN, 0, 10, 0,
       CLUSTER_ROUTE_READ_QUORUM_DOWN, 0},
      {"leader, lease read without a sequence, no lease", false, no_lease, FLAGS, 0, 0, 0,
       CLUSTER_ROUTE_READ_QUORUM_DOWN, 0},
      {"leader, read index confirmed by the lease", false, nullptr, PLAIN, 0, 10, 0, CLUSTER_ROUTE_READ_HERE, 0},
      {"leader, read index fails", false, barrier_open, PLAIN, 0, 10, 0, CLUSTER_ROUTE_READ_QUORUM_DOWN, 0},
      {"leader, lease reads, the lease serves while the barrier is open", false,
       [=](ClusterState* c) {
         lease_off(c);
         barrier_open(c);
       },
       FLAGS, 0, 10, 0, CLUSTER_ROUTE_READ_HERE, 0},
      {"leader, lease reads, flag 2 asks for the read index", false,
       [=](ClusterState* c) {
         lease_off(c);
         barrier_open(c);
       },
       FLAGS, 0, 10, 2, CLUSTER_ROUTE_READ_QUORUM_DOWN, 0},
      {"leader, read index, a sequence it never produced", false, nullptr, PLAIN, 0, SEQ_FAR, 0,
       CLUSTER_ROUTE_SEQ_UNKNOWN, 1},
      {"leader, lease read, a sequence it never produced", false, lease_off, FLAGS, 0, SEQ_FAR, 0,
       CLUSTER_ROUTE_SEQ_UNKNOWN, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ClockScope clock;
    std::unique_ptr<ctrltest::Node> node;
    if (k.alone) {
      node.reset(new ctrltest::Node(1, {}, long_lease));
    } else {
      node = leased_leader();
    }
    ClusterState* c = node->get();
    if (k.setup) k.setup(c);
    uint64_t real_start = real_ms_now();
    int got = k.call == PLAIN ? cluster_route(c, k.write, k.seq) : cluster_route_with_flags(c, k.write, k.seq, k.flags);
    EXPECT_EQ(got, k.expected);
    // Nothing here waits: every case is decided at once (a wait would run into the 10 s backstop).
    EXPECT_LT(real_ms_now() - real_start, 2000u);
    EXPECT_EQ(c->read_catchup_timeouts_total.load(), k.timeouts);
  }
  EXPECT_EQ(cluster_route(nullptr, 1, SEQ_FAR), CLUSTER_ROUTE_WRITE_HERE);
  EXPECT_EQ(cluster_route_with_flags(nullptr, 0, SEQ_FAR, 3), CLUSTER_ROUTE_READ_HERE);
}

TEST(ClusterRoute, KnownSequences) {
  struct Tails {
    uint64_t tail = 0;
    ClusterVoteTailSeam seam{1, &Tails::read, this};
    static int read(void* ctx, uint32_t, uint64_t* durable, uint64_t* index, uint64_t* term) {
      *durable = *index = static_cast<Tails*>(ctx)->tail;
      *term = TERM;
      return 0;
    }
  };
  struct Case {
    const char* name;
    std::function<void(ClusterState*, Tails&)> setup;
    uint64_t seq;
    int leader_knows, follower_knows;
  } cases[] = {
      {"at the applied position", nullptr, 10, 1, 1},
      {"beyond everything", nullptr, 11, 0, 0},
      {"at the commit", [](ClusterState* c, Tails&) { c->commit_index.store(20); }, 20, 1, 1},
      {"at the snapshot", [](ClusterState* c, Tails&) { c->snapshot_index = 30; }, 30, 1, 1},
      {"past the snapshot", [](ClusterState* c, Tails&) { c->snapshot_index = 30; }, 31, 0, 0},
      {"at lane 0's recorded commit", [](ClusterState* c, Tails&) { c->lane_committed_hw[0].store(25); }, 25, 1, 1},
      {"at lane 0's commit", [](ClusterState* c, Tails&) { c->lane_commit[0].store(25); }, 25, 1, 1},
      {"in a follower's log tail only", [](ClusterState*, Tails& t) { t.tail = 40; }, 40, 0, 1},
      {"past a follower's log tail", [](ClusterState*, Tails& t) { t.tail = 40; }, 41, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    for (int role : {RAFT_ROLE_LEADER, RAFT_ROLE_FOLLOWER}) {
      ClockScope clock;
      auto node = leased_leader();
      ClusterState* c = node->get();
      c->role.store(uint32_t(role));
      Tails tails;
      cluster_test_set_vote_tail_seam(c, &tails.seam);
      if (k.setup) k.setup(c, tails);
      EXPECT_EQ(cluster_read_seq_known(c, k.seq), role == RAFT_ROLE_LEADER ? k.leader_knows : k.follower_knows)
          << "role " << role;
      cluster_test_set_vote_tail_seam(c, nullptr);
    }
  }
  EXPECT_EQ(cluster_read_seq_known(nullptr, 0), 0);
}

TEST(ClusterRoute, SeveralLanesKnowWhatTheEngineHandedOut) {
  ClockScope clock;
  auto node = leased_leader();
  node->attach_engine(2);
  ClusterState* c = node->get();
  std::atomic<uint64_t> next{31};
  ClusterEngineHooks hooks{};
  hooks.next_global_batch_seq = [](void* ctx) { return static_cast<std::atomic<uint64_t>*>(ctx)->load(); };
  hooks.ctx = &next;
  cluster_set_engine_hooks(c, &hooks);
  c->lane_committed_hw[0].store(45);  // a lane seq: no global position
  EXPECT_EQ(cluster_read_seq_known(c, 30), 1);
  EXPECT_EQ(cluster_read_seq_known(c, 31), 0);
  EXPECT_EQ(cluster_read_seq_known(c, 45), 0);
  next.store(0);  // the engine hands out no global seqs
  EXPECT_EQ(cluster_read_seq_known(c, 30), 0);
  EXPECT_EQ(cluster_read_seq_known(c, 10), 1);
  cluster_set_engine_hooks(c, nullptr);
}

TEST(ClusterRoute, UnknownSequenceOnAFollowerWaitsOutTheGrace) {
  struct Case {
    const char* name;
    uint32_t heartbeat_ms;
    uint64_t grace_ms;
  } cases[] = {
      {"default heartbeat", 50, 200},
      {"no heartbeat period", 0, 200},
      {"a short heartbeat clamps to 100", 10, 100},
      {"a long heartbeat", 150, 600},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ClockScope clock;
    auto node = leader_node({2, 3}, [](NodeConfig* cfg) { cfg->read_catchup_timeout_ms = 5000; });
    ClusterState* c = node->get();
    c->raft_heartbeat_ms = k.heartbeat_ms;
    c->role.store(RAFT_ROLE_FOLLOWER);
    c->apply_index.store(10);
    uint64_t start = clock.now();
    int got;
    {
      ClockDriver driver(c, &clock.clock);
      got = cluster_wait_for_client_seq(c, SEQ_FAR, 0);  // 0: the configured bound, 5 s
    }
    uint64_t waited = clock.now() - start;
    EXPECT_EQ(got, -3);
    EXPECT_GE(waited, k.grace_ms);
    EXPECT_LT(waited, k.grace_ms + 200) << "the grace, not the 5 s bound, ended the wait";
    EXPECT_EQ(c->read_catchup_timeouts_total.load(), 1u);
  }
  // The leader knows every batch that exists: no grace.
  ClockScope clock;
  auto node = leased_leader();
  ClusterState* c = node->get();
  uint64_t real_start = real_ms_now();
  EXPECT_EQ(cluster_wait_for_client_seq(c, SEQ_FAR, 0), -3);
  EXPECT_LT(real_ms_now() - real_start, 2000u);
  ClusterMetrics* m = new ClusterMetrics();
  cluster_get_metrics(c, m);
  EXPECT_EQ(m->read_catchup_timeouts_total, 1u);
  delete m;
}

TEST(ClusterRoute, WaitsEndWhenTheSequenceIsApplied) {
  // A follower whose sequence becomes known within the grace waits on past the grace until it is applied.
  {
    ClockScope clock;
    auto node = leader_node({2, 3}, [](NodeConfig* cfg) { cfg->read_catchup_timeout_ms = 5000; });
    ClusterState* c = node->get();
    c->role.store(RAFT_ROLE_FOLLOWER);
    c->apply_index.store(10);
    uint64_t start = clock.now();
    int got;
    {
      ClockDriver driver(c, &clock.clock, [c](uint64_t ms) {
        if (ms == 100) c->commit_index.store(SEQ_FAR);
        if (ms == 400) apply_to(c, SEQ_FAR);
      });
      got = cluster_wait_for_client_seq(c, SEQ_FAR, 0);
    }
    EXPECT_EQ(got, 0);
    EXPECT_GE(clock.now() - start, 400u);
    EXPECT_EQ(c->read_catchup_timeouts_total.load(), 0u);
  }
  // The same follower times out when nothing is applied within the bound.
  {
    ClockScope clock;
    auto node = leader_node({2, 3}, [](NodeConfig* cfg) { cfg->read_catchup_timeout_ms = 300; });
    ClusterState* c = node->get();
    c->role.store(RAFT_ROLE_FOLLOWER);
    c->apply_index.store(9);
    uint64_t start = clock.now();
    int got;
    {
      ClockDriver driver(c, &clock.clock);
      got = cluster_wait_for_client_seq(c, 10, 0);  // committed, never applied
    }
    EXPECT_EQ(got, -1);
    EXPECT_GE(clock.now() - start, 300u);
    EXPECT_EQ(c->read_catchup_timeouts_total.load(), 1u);
  }
  // The leader's read of a committed sequence and its read index both wait for the applied position to move;
  // a writer raises it in steps while the reads wait.
  struct Case {
    const char* name;
    uint8_t linearizable;
  } cases[] = {{"lease read", 0}, {"read index", 1}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ClockScope clock;
    auto node = leased_leader();
    ClusterState* c = node->get();
    c->linearizable_reads = k.linearizable;
    c->commit_index.store(20);
    for (uint32_t id : {2u, 3u})
      acked(node->peer(id), clock.now(), clock.now() - 10, 1, 20);  // the lease needs the commit applied there
    std::atomic<bool> reading{false};
    std::thread writer([c, &reading] {
      ASSERT_TRUE(eventually([&] { return reading.load(); }));
      for (uint64_t seq = 11; seq <= 20; seq++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        apply_to(c, seq);
      }
    });
    reading.store(true);
    uint64_t real_start = real_ms_now();
    EXPECT_EQ(cluster_route(c, 0, 20), CLUSTER_ROUTE_READ_HERE);
    writer.join();
    EXPECT_LT(real_ms_now() - real_start, 5000u) << "the apply, not the 10 s backstop, ended the wait";
    EXPECT_EQ(c->read_catchup_timeouts_total.load(), 0u);
  }
  // A wait for an applied or empty sequence returns at once; a null state has nothing to wait for.
  ClockScope clock;
  auto node = leased_leader();
  EXPECT_EQ(cluster_wait_for_seq(node->get(), 10, 0), 0);
  EXPECT_EQ(cluster_wait_for_seq(node->get(), 11, 0), -1);
  EXPECT_EQ(cluster_wait_for_client_seq(node->get(), 0, 0), 0);
  EXPECT_EQ(cluster_wait_for_client_seq(nullptr, SEQ_FAR, 0), 0);
  EXPECT_EQ(cluster_wait_for_seq(nullptr, SEQ_FAR, 0), 0);
  EXPECT_EQ(node->get()->read_catchup_timeouts_total.load(), 1u);
}

TEST(ClusterRoute, ShutdownEndsAWait) {
  ClockScope clock;
  auto node = leased_leader();
  ClusterState* c = node->get();
  c->lane_committed_hw[0].store(SEQ_FAR);  // logged, not committed: the limited wait
  std::atomic<uint32_t> waits{0};
  std::thread stopper([c, &waits] {
    if (eventually([&] { return waits.load() == 1; })) c->cluster_stopping.store(1);
  });
  int got;
  uint64_t real_start = real_ms_now();
  {
    EventThreadScope bound(&waits, 4);
    got = cluster_wait_for_client_seq(c, SEQ_FAR, 0);
  }
  stopper.join();
  EXPECT_EQ(got, -1);
  EXPECT_LT(real_ms_now() - real_start, 5000u);
  EXPECT_EQ(waits.load(), 0u);
  EXPECT_EQ(cluster_wait_for_seq(c, SEQ_FAR, 10000), -1) << "stopping: no wait at all";
  EXPECT_EQ(c->read_catchup_timeouts_total.load(), 2u);
}

TEST(ClusterRoute, TheFifthEventThreadIsRefusedWhileFourWait) {
  // Eight event threads share a limit of four.
  ClockScope clock;
  auto node = leased_leader();
  ClusterState* c = node->get();
  c->linearizable_reads = 0;
  c->lane_committed_hw[0].store(SEQ_FAR);  // logged by the leader, not committed yet
  std::atomic<uint32_t> waits{0};
  std::vector<std::thread> readers;
  std::atomic<int> served{0};
  for (int i = 0; i < 4; i++) {
    readers.emplace_back([&] {
      ledger_clock_bind_thread(&clock.clock);
      EventThreadScope bound(&waits, 4);
      if (cluster_route(c, 0, SEQ_FAR) == CLUSTER_ROUTE_READ_HERE) served.fetch_add(1);
      ledger_clock_unbind_thread();
    });
  }
  ASSERT_TRUE(eventually([&] { return waits.load() == 4; }));
  {
    EventThreadScope bound(&waits, 4);
    EXPECT_EQ(cluster_route(c, 0, SEQ_FAR), CLUSTER_ROUTE_RYW_FULL);
    EXPECT_EQ(cluster_wait_for_client_seq(c, SEQ_FAR, 0), -2);
  }
  // A thread that is not an event thread has no limit: it waits beside the four (bounded here by 0 ms).
  EXPECT_EQ(cluster_wait_for_client_seq(c, SEQ_FAR, 1), -1);
  EXPECT_EQ(waits.load(), 4u);
  apply_to(c, SEQ_FAR);
  for (std::thread& t : readers)
    t.join();
  EXPECT_EQ(served.load(), 4);
  EXPECT_EQ(waits.load(), 0u);
  EXPECT_EQ(c->read_catchup_timeouts_total.load(), 3u);
}

TEST(ClusterRoute, OneDispatchSpendsAboutOneHundredMillisecondsWaiting) {
  ClockScope clock;
  auto node = leased_leader();
  ClusterState* c = node->get();
  c->linearizable_reads = 0;
  c->lane_committed_hw[0].store(SEQ_FAR);
  std::atomic<uint32_t> waits{0};
  EventThreadScope bound(&waits, 4);
  // Each read waits 60 ms on the virtual clock before its sequence is applied.
  auto read_after_60ms = [&](uint64_t seq) {
    std::thread writer([&] {
      if (!eventually([&] { return waits.load() == 1; })) return;
      ledger_clock_advance_ms(&clock.clock, 60);
      apply_to(c, seq);
    });
    int route = cluster_route(c, 0, seq);
    writer.join();
    return route;
  };
  EXPECT_EQ(read_after_60ms(11), CLUSTER_ROUTE_READ_HERE);
  EXPECT_EQ(read_after_60ms(12), CLUSTER_ROUTE_READ_HERE) << "60 ms waited before it: still served";
  uint64_t real_start = real_ms_now();
  EXPECT_EQ(cluster_route(c, 0, 13), CLUSTER_ROUTE_RYW_FULL) << "120 ms waited in this dispatch";
  EXPECT_LT(real_ms_now() - real_start, 2000u);
  EXPECT_EQ(cluster_route(c, 0, 12), CLUSTER_ROUTE_READ_HERE) << "an applied sequence needs no wait";
  // The next dispatch has its allowance back; a failed wait uses it up at once.
  cluster_read_wait_dispatch_begin();
  EXPECT_EQ(cluster_wait_for_client_seq(c, 13, 1), -1);
  EXPECT_EQ(cluster_wait_for_client_seq(c, 13, 1), -2);
  cluster_read_wait_dispatch_begin();
  EXPECT_EQ(read_after_60ms(13), CLUSTER_ROUTE_READ_HERE);
  EXPECT_EQ(waits.load(), 0u);
  EXPECT_EQ(c->read_catchup_timeouts_total.load(), 3u);
}

}  // namespace
