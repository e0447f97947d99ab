// The consensus simulation's network and node driver: frames the send hook hands over wait in one ordered queue
// until their drawn delivery time; each node's election and heartbeat steps run as its threads would, through the
// sim_* entry points, on the node's own virtual clock.
// Invariant: nothing here sleeps or starts a thread; a frame is delivered only to a node that is up at that time.
// Callers: test_cluster_consensus_sim.cpp.
#include "cluster/cluster_sim_net.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

namespace clustersim {

namespace {

// True time starts well above 0 so no clock reads 0 (several stamps use 0 for "never").
constexpr uint64_t BASE_MS = 1000000;
constexpr uint32_t ELECTION_TICK_MS = 10;  // the election thread's pass
// Added to the wait limit of an ordered election in election_step, on top of four times the
// minimum election timeout.
constexpr uint32_t ORDERED_EXTRA_MS = 4000;
// At the limit of 50 ppm a clock gains or loses 1 ms per 20 s of true time.
constexpr uint32_t MAX_DRIFT_PPM = 50;

// ctx is the address of a SimNode inside nodes_, handed over in boot. The vector is sized once in
// the constructor and must not grow or move afterwards, or this pointer dangles.
int send_hook(void* ctx, uint32_t peer_node_id, const uint8_t* frame, uint32_t len) {
  SimNode* from = static_cast<SimNode*>(ctx);
  return from->net->enqueue(from->node_id, peer_node_id, frame, len);
}

std::string peer_heartbeat(uint32_t node_id) {
  // Never bound: the send hook carries every frame, these only name the peers.
  return "127.0.0.1:" + std::to_string(47000 + node_id);
}

}  // namespace

// For each node the draws come in a fixed order: offset, drift, election tick, heartbeat tick.
// Adding or moving a draw changes the run that an existing seed produces.
SimNet::SimNet(uint64_t seed, const SimSettings& settings, SimHost* host)
    : settings_(settings), host_(host), random_(seed) {
  const uint32_t n = settings_.node_count;
  nodes_.resize(n);
  // A square table with the sender as row and the receiver as column, as index() computes it. The
  // diagonal entries exist but enqueue refuses a node sending to itself.
  links_.assign(size_t(n) * n, LinkFaults{});
  for (uint32_t i = 0; i < n; i++) {
    SimNode& node = nodes_[i];
    node.net = this;
    node.node_id = i + 1;
    node.dir = std::make_unique<test_support::TempDir>("csim");
    // Offsets and drift together stay within the configured skew over any run the tests make (under 200 s).
    int64_t span = settings_.clock_skew_max_ms / 4;
    // With a skew of 10 the span is 2, so below(5) gives 0 to 4 and the offset lands in -2 to 2. A
    // skew under 4 gives span 0 and an offset of 0, without taking a draw.
    node.offset_ms = span > 0 ? int64_t(random_.below(uint32_t(2 * span + 1))) - span : 0;
    // below(101) gives 0 to 100, so the drift is between -50 and 50 ppm inclusive.
    node.drift_ppm = int32_t(random_.below(2 * MAX_DRIFT_PPM + 1)) - int32_t(MAX_DRIFT_PPM);
    ledger_clock_init(&node.clock);
    ledger_clock_use_virtual(&node.clock, 1);
    // The clock gets its time before the host's configure or boot can read it.
    set_clock(node);
    node.config.reset(new NodeConfig());
    NodeConfig* c = node.config.get();
    ledger_config_defaults(c);
    c->node_id = node.node_id;
    snprintf(c->data_dir, sizeof(c->data_dir), "%s", node.dir->path.c_str());
    snprintf(c->node_addr, sizeof(c->node_addr), "127.0.0.1:%u", 46000 + node.node_id);
    c->heartbeat_port = uint16_t(47000 + node.node_id);
    c->raft_heartbeat_ms = settings_.heartbeat_ms;
    c->raft_election_min_ms = settings_.election_min_ms;
    c->raft_election_max_ms = settings_.election_max_ms;
    c->cluster_clock_skew_max_ms = settings_.clock_skew_max_ms;
    c->leader_step_down_ms = settings_.leader_step_down_ms;
    // Peer slots are indexed by node id, not packed, so the node's own slot is skipped and
    // peer_count ends at n - 1.
    for (uint32_t p = 1; p <= n; p++) {
      if (p == node.node_id) continue;
      snprintf(c->peer_addr[p], sizeof(c->peer_addr[p]), "127.0.0.1:%u", 46000 + p);
      snprintf(c->peer_heartbeat[p], sizeof(c->peer_heartbeat[p]), "%s", peer_heartbeat(p).c_str());
      c->peer_count++;
    }
    if (host_ != nullptr) {
      ClockBind bind(this, &node.clock);
      host_->configure(node, *c);
    }
    // The election ticks are spread over the pass, as independent threads would be.
    node.next_election_tick = random_.below(ELECTION_TICK_MS);
    node.next_heartbeat_tick = random_.below(settings_.heartbeat_ms);
  }
  for (SimNode& node : nodes_)
    boot(node);
}

SimNet::~SimNet() {
  for (SimNode& node : nodes_) {
    if (node.state == nullptr) continue;
    ClockBind bind(this, &node.clock);
    close_node(node);
  }
}

// The caller must have bound the node's clock. Clearing state is what marks the node down:
// deliver_due, step and the accessors test it for null.
void SimNet::close_node(SimNode& n) {
  if (host_ != nullptr) {
    host_->close(n);
  } else {
    cluster_shutdown(n.state);
    cluster_state_free(n.state);
  }
  n.state = nullptr;
}

// Bindings nest: the previous clock is remembered so that the destructor can put it back. Objects
// must therefore be destroyed in reverse order of creation, as scoped locals are.
SimNet::ClockBind::ClockBind(SimNet* owner, VirtualClock* clock) : net(owner), prev(owner->bound_) {
  net->bound_ = clock;
  ledger_clock_bind_thread(clock);
}

SimNet::ClockBind::~ClockBind() {
  net->bound_ = prev;
  if (prev != nullptr)
    ledger_clock_bind_thread(prev);
  else
    ledger_clock_unbind_thread();
}

// The clock is computed afresh from true time rather than advanced, so rounding never accumulates.
// At true time 40000 with offset -2 and drift 50 ppm, the drift is 2 ms and the clock reads
// 1040000. The signed casts keep negative offsets and drifts correct.
void SimNet::set_clock(SimNode& n) {
  int64_t drift = int64_t(true_ms_) * n.drift_ppm / 1000000;
  ledger_clock_set_ms(&n.clock, uint64_t(int64_t(BASE_MS + true_ms_) + n.offset_ms + drift));
}

// On failure state stays null, so the node simply counts as down and a later restart can try
// again. The phase is reset because a wait from before a crash means nothing to the new state.
void SimNet::boot(SimNode& n) {
  ClockBind bind(this, &n.clock);
  if (host_ != nullptr) {
    ClusterState* opened = host_->open(n);
    if (opened == nullptr) {
      fprintf(stderr, "[sim] node %u: the host could not open it\n", n.node_id);
      return;
    }
    cluster_set_ctrl_send_hook(opened, send_hook, &n);
    n.state = opened;
    n.phase = ElectionPhase::IDLE;
    return;
  }
  ClusterState* state = cluster_state_alloc();
  if (state == nullptr || cluster_init(state, n.config.get()) != 0) {
    fprintf(stderr, "[sim] node %u: cluster_init failed\n", n.node_id);
    if (state != nullptr) {
      cluster_shutdown(state);
      cluster_state_free(state);
    }
    return;
  }
  cluster_set_ctrl_send_hook(state, send_hook, &n);
  n.state = state;
  n.phase = ElectionPhase::IDLE;
}

void SimNet::on_node(uint32_t node_id, const std::function<void(ClusterState*)>& fn) {
  SimNode& n = node(node_id);
  if (n.state == nullptr) return;
  ClockBind bind(this, &n.clock);
  fn(n.state);
}

// Returns -1 for a bad target or a blocked link. A randomly dropped frame still returns 0, so the
// sender cannot tell loss from delay.
int SimNet::enqueue(uint32_t from, uint32_t to, const uint8_t* frame, uint32_t len) {
  if (to == 0 || to > nodes_.size() || to == from || frame == nullptr) return -1;
  std::lock_guard<std::mutex> hold(traffic_mu_);
  const LinkFaults& l = links_[index(from, to)];
  if (l.blocked) {
    counters_.sends_refused++;
    return -1;
  }
  counters_.frames_sent++;
  uint32_t copies = 1;
  // A draw is taken even when the rate is 0. The duplicate draw happens only if the frame was not
  // dropped, so a frame is never both.
  if (random_.chance_permille(l.drop_permille)) copies = 0;
  if (copies == 1 && random_.chance_permille(l.dup_permille)) copies = 2;
  if (copies == 0) counters_.frames_dropped++;
  if (copies == 2) counters_.frames_duplicated++;
  for (uint32_t i = 0; i < copies; i++) {
    // With delays 1 to 3 the spread is 3, below(3) gives 0 to 2, and the frame is due 1 to 3 ms
    // from now. A maximum at or below the minimum gives a fixed delay.
    uint32_t spread = l.delay_max_ms > l.delay_min_ms ? l.delay_max_ms - l.delay_min_ms + 1 : 1;
    const uint64_t now = true_ms_;
    uint64_t at = now + l.delay_min_ms + random_.below(spread);
    if (at <= now) at = now + 1;  // never inside the sender's own call
    // The bytes are copied, so the sender's buffer may be reused at once. Each copy draws its own
    // delay, and the sequence number makes frames due in the same millisecond arrive in the order
    // they were queued.
    Frame f{at, ++frame_seq_, from, to, std::vector<uint8_t>(frame, frame + len)};
    in_flight_.emplace(std::make_pair(at, f.seq), std::move(f));
  }
  return 0;
}

void SimNet::deliver_due() {
  // Bounded: frames sent while delivering are due at least 1 ms later, so this drains what was due at entry.
  for (;;) {
    Frame f{};
    SimNode* target = nullptr;
    {
      // The lock covers only taking the frame off the queue. The receiver may answer from inside
      // cluster_deliver_control, which reaches enqueue and takes the same non-recursive mutex.
      std::lock_guard<std::mutex> hold(traffic_mu_);
      if (in_flight_.empty() || in_flight_.begin()->first.first > true_ms_) return;
      f = std::move(in_flight_.begin()->second);
      in_flight_.erase(in_flight_.begin());
      target = &node(f.to);
      // Liveness is judged at delivery, not at sending: a frame to a node that crashed and
      // restarted in the meantime still arrives.
      if (target->state == nullptr) {
        counters_.frames_dropped++;
        continue;
      }
      counters_.frames_delivered++;
    }
    ClockBind bind(this, &target->clock);
    cluster_deliver_control(target->state, f.from, f.bytes.data(), uint32_t(f.bytes.size()));
    note("deliver");
  }
}

// One pass of the election thread for a node, with the thread's waits turned into phases that end on the same
// conditions: the round settled or won, the term moved, or the wait limit passed.
void SimNet::election_step(SimNode& n) {
  // Everything the decisions below compare is read under one hold of the config lock, so role,
  // term and vote tallies belong to the same moment.
  ClusterState* c = n.state;
  const uint64_t now = ledger_now_ms();
  const uint32_t min_ms = settings_.election_min_ms != 0 ? settings_.election_min_ms : 500;
  cluster_config_lock(c);
  const uint32_t role = c->role.load();
  const uint64_t term = c->current_term.load();
  const bool armed = c->timeout_now_armed.load() != 0;
  const uint64_t deadline = c->election_deadline_ms.load();
  const uint64_t round = c->prevote_term.load();
  const uint32_t voters = c->peer_count + 1;
  // Three voters need 2 and four need 3. Here it serves to end a pre-vote round once that many
  // peers have rejected it.
  const uint32_t majority = voters / 2 + 1;
  const bool prevote_won = cluster_election_satisfies_quorum_locked(c, c->prevote_flags) != 0;
  const bool vote_won = cluster_election_satisfies_quorum_locked(c, c->vote_flags) != 0;
  const uint32_t prevote_rejects = c->prevote_rejects.load();
  const bool meta_fault = c->raft_meta_fault.load() != 0;
  // As the thread's pass: a known leader ends the back-off.
  if (c->leader_id.load() != 0) c->failed_elections.store(0);
  cluster_config_unlock(c);
  if (meta_fault) return;  // the thread only sleeps while the term file cannot be written

  if (n.phase == ElectionPhase::PRE_VOTE) {
    // A round asks for the term after the current one: opened at term 5 it carries 6, so any
    // change of the current term ends the wait.
    bool done = role == RAFT_ROLE_LEADER || round != n.phase_term || term + 1 != n.phase_term || prevote_won ||
                prevote_rejects >= majority || cluster_sim_pre_vote_settled(c) != 0 || now >= n.phase_limit_ms;
    if (!done) return;
    n.phase = ElectionPhase::IDLE;
    int won = cluster_sim_pre_vote_conclude(c);
    note("pre_vote_conclude");
    if (won == 1) {
      if (cluster_sim_start_election_begin(c) == 1) {
        counters_.elections_begun++;
        n.phase = ElectionPhase::CANDIDATE;
        n.phase_term = c->current_term.load();
        // The limit is the later of the election deadline and four minimum timeouts from now, 400
        // ms with the default settings.
        n.phase_limit_ms = std::max<uint64_t>(c->election_deadline_ms.load(), ledger_now_ms() + 4ULL * min_ms);
      }
      note("start_election_begin");
    }
    return;
  }
  if (n.phase == ElectionPhase::CANDIDATE) {
    bool done = role != RAFT_ROLE_CANDIDATE || term != n.phase_term || vote_won || now >= n.phase_limit_ms;
    if (!done) return;
    n.phase = ElectionPhase::IDLE;
    cluster_sim_election_conclude(c);
    note("election_conclude");
    return;
  }
  // Running waits above are checked on each step, but an idle node gets here only once per 10 ms
  // of true time.
  if (true_ms_ < n.next_election_tick) return;
  n.next_election_tick = true_ms_ + ELECTION_TICK_MS;
  if (role == RAFT_ROLE_LEADER) {
    (void)cluster_sim_arm_election_timer(c);  // a leader never times out
    return;
  }
  // An armed node goes straight to the election, without a pre-vote round and without waiting for
  // its deadline.
  if (armed) {
    int begun = cluster_sim_start_election_begin(c);
    note("ordered_election_begin");
    if (begun == 1) {
      counters_.ordered_elections++;
      n.phase = ElectionPhase::CANDIDATE;
      n.phase_term = c->current_term.load();
      // With the default minimum of 100 ms this allows at least 4400 ms.
      n.phase_limit_ms =
          std::max<uint64_t>(c->election_deadline_ms.load(), ledger_now_ms() + 4ULL * min_ms + ORDERED_EXTRA_MS);
    }
    return;
  }
  if (now < deadline) return;
  int opened = cluster_sim_pre_vote_begin(c);
  note("pre_vote_begin");
  if (opened == 1) {
    counters_.prevote_rounds++;
    n.phase = ElectionPhase::PRE_VOTE;
    n.phase_term = c->prevote_term.load();
    n.phase_limit_ms = ledger_now_ms() + 4ULL * min_ms;
  }
}

// Order matters: clocks move first, so due frames are handled at the new time, and the nodes then
// act on what was just delivered. Nodes step in id order, which keeps a run repeatable.
void SimNet::step() {
  true_ms_++;
  for (SimNode& n : nodes_)
    set_clock(n);
  deliver_due();
  for (SimNode& n : nodes_) {
    if (n.state == nullptr) continue;
    ClockBind bind(this, &n.clock);
    election_step(n);
    if (n.state != nullptr && true_ms_ >= n.next_heartbeat_tick) {
      n.next_heartbeat_tick = true_ms_ + settings_.heartbeat_ms;
      // The heartbeat thread's iteration: a leader's round is part of it.
      cluster_sim_heartbeat_thread_tick(n.state);
      note("heartbeat_iteration");
    }
    if (host_ != nullptr && n.state != nullptr) {
      host_->step(n);
      note("host_step");
    }
  }
}

// Frames already queued, from or to this node, stay in flight. The data directory is kept for
// restart.
void SimNet::crash(uint32_t node_id) {
  SimNode& n = node(node_id);
  if (n.state == nullptr) return;
  ClockBind bind(this, &n.clock);
  close_node(n);
  n.phase = ElectionPhase::IDLE;
  counters_.crashes++;
}

void SimNet::restart(uint32_t node_id) {
  SimNode& n = node(node_id);
  if (n.state != nullptr) return;
  boot(n);
  if (n.state != nullptr) counters_.restarts++;
}

// Affects later sends only; deliver_due does not look at links, so frames already queued still
// arrive.
void SimNet::block(uint32_t from, uint32_t to, bool blocked) {
  if (from == to) return;
  links_[index(from, to)].blocked = blocked;
}

// A passed frame counts as sent and delivered at once: nothing is queued, delayed or duplicated.
// The drop draw comes from the shared generator, so each call shifts later draws.
bool SimNet::pass_frame(uint32_t from, uint32_t to) {
  if (to == 0 || to > nodes_.size() || from == 0 || from > nodes_.size() || to == from) return false;
  std::lock_guard<std::mutex> hold(traffic_mu_);
  const LinkFaults& l = links_[index(from, to)];
  if (l.blocked) {
    counters_.sends_refused++;
    return false;
  }
  counters_.frames_sent++;
  if (random_.chance_permille(l.drop_permille)) {
    counters_.frames_dropped++;
    return false;
  }
  counters_.frames_delivered++;
  return true;
}

void SimNet::partition(uint32_t a, uint32_t b) {
  block(a, b, true);
  block(b, a, true);
}

// The loop also meets the node itself, which block ignores.
void SimNet::isolate(uint32_t node_id) {
  for (uint32_t other = 1; other <= node_count(); other++)
    partition(node_id, other);
}

void SimNet::heal_all() {
  for (LinkFaults& l : links_)
    l.blocked = false;
}

void SimNet::set_link_quality(uint32_t drop_permille, uint32_t dup_permille, uint32_t delay_min_ms,
                              uint32_t delay_max_ms) {
  for (LinkFaults& l : links_) {
    l.drop_permille = drop_permille;
    l.dup_permille = dup_permille;
    l.delay_min_ms = delay_min_ms;
    l.delay_max_ms = delay_max_ms;
  }
}

bool SimNet::connected(uint32_t a, uint32_t b) const {
  if (a == b) return true;
  return !links_[index(a, b)].blocked && !links_[index(b, a)].blocked;
}

bool SimNet::lossless(uint32_t a, uint32_t b) const {
  if (a == b) return true;
  return links_[index(a, b)].drop_permille == 0 && links_[index(b, a)].drop_permille == 0;
}

// Tries each subset of nodes as a bit mask, so the cost doubles per node. With three live nodes
// and the link between 1 and 2 cut, masks 5 and 6 both qualify and 5 is returned. The answer is 0
// when no node is up.
uint32_t SimNet::largest_connected_live_set() const {
  const uint32_t n = node_count();
  uint32_t best = 0, best_size = 0;
  for (uint32_t mask = 1; mask < (1u << n); mask++) {
    uint32_t size = uint32_t(__builtin_popcount(mask));
    // Masks rise, and one must be strictly larger to replace the best, which leaves ties with the
    // lowest mask.
    if (size <= best_size) continue;
    bool ok = true;
    for (uint32_t a = 1; a <= n && ok; a++) {
      if (!(mask & (1u << (a - 1)))) continue;
      if (!live(a)) ok = false;
      for (uint32_t b = a + 1; b <= n && ok; b++)
        if ((mask & (1u << (b - 1))) && !connected(a, b)) ok = false;
    }
    if (ok) {
      best = mask;
      best_size = size;
    }
  }
  return best;
}

NodeView SimNet::view(uint32_t node_id) {
  NodeView v;
  v.node_id = node_id;
  SimNode& n = node(node_id);
  // A node that is down shows its id and the defaults, with live false.
  if (n.state == nullptr) return v;
  v.live = true;
  ClockBind bind(this, &n.clock);
  cluster_config_lock(n.state);
  v.role = n.state->role.load();
  v.term = n.state->current_term.load();
  v.leader_id = n.state->leader_id.load();
  v.voted_for = n.state->voted_for;
  cluster_config_unlock(n.state);
  // Asked after the lock is released, so it is not part of the same snapshot as the fields above.
  v.read_lease = cluster_has_read_quorum(n.state) != 0;
  return v;
}

std::vector<NodeView> SimNet::views() {
  std::vector<NodeView> out;
  for (uint32_t id = 1; id <= node_count(); id++)
    out.push_back(view(id));
  return out;
}

int SimNet::transfer(uint32_t leader, uint32_t target, std::string* err) {
  SimNode& n = node(leader);
  if (n.state == nullptr) {
    if (err != nullptr) *err = "leader is down";
    return -1;
  }
  // Zeroed so that err receives a valid, possibly empty, string even if the call writes no text.
  // err is overwritten on success too.
  char text[256] = {};
  ClockBind bind(this, &n.clock);
  int rc = cluster_transfer_leadership_ex(n.state, target, 0, text, sizeof(text));
  if (err != nullptr) *err = text;
  note("transfer");
  return rc;
}

}  // namespace clustersim
