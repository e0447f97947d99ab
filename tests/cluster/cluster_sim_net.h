// The consensus simulation: several cluster states in one process (no engine, no thread, no socket), each on its
// own virtual clock, joined by a seeded test network that drops, delays, duplicates and reorders per link.
// Invariant: every call on node N runs with the thread bound to N's clock, and only the sim_* entry points drive
// elections and heartbeat rounds, so one seed always replays the same run.
// Callers: test_cluster_consensus_sim.cpp (schedules and property checks); cluster_repl_sim.cpp puts an engine
// behind each node through a SimHost.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cluster/ledger_cluster.h"
#include "foundation/ledger_clock.h"
#include "support/test_temp_dir.h"

namespace clustersim {

// xorshift64*: the one random source of a run, so the seed alone fixes the schedule and every network choice.
struct SimRandom {
  uint64_t state;
  explicit SimRandom(uint64_t seed) : state(seed * 0x9E3779B97F4A7C15ULL + 0x2545F4914F6CDD1DULL) {
    if (state == 0) state = 1;
  }
  uint64_t next() {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 0x2545F4914F6CDD1DULL;
  }
  uint32_t below(uint32_t n) { return n == 0 ? 0 : uint32_t(next() % n); }
  bool chance_permille(uint32_t permille) { return below(1000) < permille; }
};

struct SimSettings {
  uint32_t node_count = 3;
  uint32_t heartbeat_ms = 20;
  uint32_t election_min_ms = 100;
  uint32_t election_max_ms = 200;
  uint32_t clock_skew_max_ms = 10;
  uint32_t leader_step_down_ms = 400;
};

// One direction of a link. A blocked link fails the send, as a control link that is down does.
struct LinkFaults {
  bool blocked = false;
  uint32_t drop_permille = 0;
  uint32_t dup_permille = 0;
  uint32_t delay_min_ms = 1;
  uint32_t delay_max_ms = 3;  // delays drawn per frame; a spread reorders frames
};

// What a node shows, read under its main mutex (live = the node is up).
struct NodeView {
  uint32_t node_id = 0;
  bool live = false;
  uint32_t role = RAFT_ROLE_FOLLOWER;
  uint64_t term = 0;
  uint32_t leader_id = 0;
  uint32_t voted_for = 0;
  bool read_lease = false;  // cluster_has_read_quorum asked on the node's own clock
};

struct SimCounters {
  uint64_t frames_sent = 0, frames_delivered = 0, frames_dropped = 0, frames_duplicated = 0, sends_refused = 0;
  uint64_t prevote_rounds = 0, elections_begun = 0, ordered_elections = 0, crashes = 0, restarts = 0;
};

class SimNet;

// The election-thread state the simulation keeps per node in place of the thread's locals.
enum class ElectionPhase { IDLE, PRE_VOTE, CANDIDATE };

struct SimNode {
  SimNet* net = nullptr;
  uint32_t node_id = 0;
  std::unique_ptr<test_support::TempDir> dir;  // survives crashes: cluster_raft.meta lives here
  std::unique_ptr<NodeConfig> config;
  ClusterState* state = nullptr;  // null while crashed
  VirtualClock clock{};
  int64_t offset_ms = 0;  // fixed offset from true time
  int32_t drift_ppm = 0;  // rate error, parts per million
  ElectionPhase phase = ElectionPhase::IDLE;
  uint64_t phase_term = 0;           // the round's or the election's term
  uint64_t phase_limit_ms = 0;       // the wait limit on the node's clock
  uint64_t next_election_tick = 0;   // true time
  uint64_t next_heartbeat_tick = 0;  // true time
};

// What a node is made of when it is more than a bare cluster state: the host adjusts its configuration, opens it
// (answering the cluster state to drive, null when it cannot open), closes it on a crash and takes one more step
// after the node's election and heartbeat steps. Every call runs on the node's clock. Without a host a node is
// cluster_init over its configuration.
struct SimHost {
  virtual ~SimHost() = default;
  virtual void configure(SimNode& node, NodeConfig& config) {
    (void)node;
    (void)config;
  }
  virtual ClusterState* open(SimNode& node) = 0;
  virtual void close(SimNode& node) = 0;
  virtual void step(SimNode& node) { (void)node; }
};

class SimNet {
 public:
  SimNet(uint64_t seed, const SimSettings& settings, SimHost* host = nullptr);
  ~SimNet();
  SimNet(const SimNet&) = delete;
  SimNet& operator=(const SimNet&) = delete;

  const SimSettings& settings() const { return settings_; }
  uint32_t node_count() const { return uint32_t(nodes_.size()); }
  // Node ids are 1..node_count.
  bool live(uint32_t node_id) const { return node(node_id).state != nullptr; }
  uint64_t true_now() const { return true_ms_; }
  uint64_t node_now(uint32_t node_id) const { return node(node_id).clock.now_ms; }
  const SimCounters& counters() const { return counters_; }
  SimRandom& random() { return random_; }

  // Runs fn with the thread bound to the node's clock (fn gets the live state; the node must be up).
  void on_node(uint32_t node_id, const std::function<void(ClusterState*)>& fn);

  // One millisecond of true time: clocks advance, due frames are delivered, every live node takes its election
  // and heartbeat steps. after_action runs after every delivery and every node step.
  void step();
  std::function<void(const char* what)> after_action;

  // Faults. crash = cluster_shutdown + free; restart = cluster_init again from the same data dir.
  void crash(uint32_t node_id);
  void restart(uint32_t node_id);
  void block(uint32_t from, uint32_t to, bool blocked);  // one way
  void partition(uint32_t a, uint32_t b);                // both ways
  // Whether one frame from -> to gets through now: the link is up and the drop draw spares it (a refused send is
  // counted as the send hook counts it).
  bool pass_frame(uint32_t from, uint32_t to);
  void isolate(uint32_t node_id);  // from every other node
  void heal_all();                 // unblocks every link, keeps loss settings
  void set_link_quality(uint32_t drop_permille, uint32_t dup_permille, uint32_t delay_min_ms, uint32_t delay_max_ms);
  const LinkFaults& link(uint32_t from, uint32_t to) const { return links_[index(from, to)]; }
  // Bidirectionally unblocked (loss aside).
  bool connected(uint32_t a, uint32_t b) const;
  bool lossless(uint32_t a, uint32_t b) const;
  // The biggest set of live nodes that all reach each other both ways (bit n-1 for node n), ties to the lowest mask.
  uint32_t largest_connected_live_set() const;

  SimNode& node(uint32_t node_id) { return nodes_[node_id - 1]; }
  const SimNode& node(uint32_t node_id) const { return nodes_[node_id - 1]; }

  NodeView view(uint32_t node_id);
  std::vector<NodeView> views();

  // A leadership transfer without the write hold, as the shutdown hand-off asks it; 0 ordered, -1 with err.
  int transfer(uint32_t leader, uint32_t target, std::string* err);

  // The send hook's entry (public for the C callback).
  int enqueue(uint32_t from, uint32_t to, const uint8_t* frame, uint32_t len);

 private:
  // Binds this thread to a node's clock for the object's life and restores the earlier binding after, so a check
  // run from inside a node's step (after_action) leaves that step on its own clock.
  struct ClockBind {
    SimNet* net;
    VirtualClock* prev;
    ClockBind(SimNet* owner, VirtualClock* clock);
    ~ClockBind();
  };
  struct Frame {
    uint64_t deliver_at;
    uint64_t seq;
    uint32_t from, to;
    std::vector<uint8_t> bytes;
  };
  size_t index(uint32_t from, uint32_t to) const { return size_t(from - 1) * nodes_.size() + (to - 1); }
  void boot(SimNode& n);
  void close_node(SimNode& n);
  void set_clock(SimNode& n);
  void election_step(SimNode& n);
  void deliver_due();
  void note(const char* what) {
    if (after_action) after_action(what);
  }

  SimSettings settings_;
  SimHost* host_ = nullptr;
  SimRandom random_;
  // Frames may be sent from a replication simulation's write threads (a maintenance tick heartbeats) while the main
  // thread steps: the queue, its draws and the traffic counters are taken under traffic_mu_, and true time is read
  // from those threads too.
  std::atomic<uint64_t> true_ms_{0};
  std::mutex traffic_mu_;
  uint64_t frame_seq_ = 0;
  std::vector<SimNode> nodes_;
  std::vector<LinkFaults> links_;
  std::multimap<std::pair<uint64_t, uint64_t>, Frame> in_flight_;  // by (deliver_at, seq)
  SimCounters counters_;
  VirtualClock* bound_ = nullptr;
};

}  // namespace clustersim
