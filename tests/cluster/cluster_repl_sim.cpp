// The replication simulation's engines, transport and steps: each node is an engine opened over the consensus
// simulation's data directory; AppendEntries requests are answered synchronously by the target's endpoint on the
// target's clock; every node's step runs the replication work the cluster threads would run.
// Invariant: before each millisecond every live WAL has synced what it was handed, so a seed replays the same run.
// A crash marks the sync ledger, closes the engine and cuts the node's directory back to the syncs before the mark.
// Callers: test_cluster_repl_sim.cpp, test_cluster_repl_crash.cpp.
#include "cluster/cluster_repl_sim.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include "foundation/ledger_wire.h"

namespace replsim {

using clustersim::SimNode;

namespace {

constexpr uint32_t QUIESCE_LIMIT_MS = 5000;  // a WAL that has not synced its tail by then fails the run
constexpr uint32_t POST_LIMIT_MS = 5000;     // a post that neither reached its WAL nor answered by then

int rpc_hook(void* ctx, uint32_t peer_node_id, const uint8_t* request, uint32_t request_len, uint8_t* response,
             uint32_t response_cap, uint32_t* response_len) {
  auto* hook = static_cast<ReplSim::HookCtx*>(ctx);
  return hook->sim->deliver_rpc(hook->node_id, peer_node_id, request, request_len, response, response_cap,
                                response_len);
}

uint64_t mono_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

void pause_briefly() {
  timespec slice{0, 200 * 1000};
  nanosleep(&slice, nullptr);
}

}  // namespace

ReplSim::ReplSim(uint64_t seed, const clustersim::SimSettings& settings,
                 std::function<void(uint32_t, NodeConfig&)> tweak)
    : tweak_(std::move(tweak)), power_loss_(std::make_unique<waltest::PowerLoss>()) {
  engines_.assign(settings.node_count, nullptr);
  barrier_started_.assign(settings.node_count, 0);
  for (uint32_t i = 0; i < settings.node_count; i++)
    hook_ctx_.push_back(std::make_unique<HookCtx>(HookCtx{this, i + 1}));
  net_ = std::make_unique<clustersim::SimNet>(seed, settings, this);
}

ReplSim::~ReplSim() {
  // A test that stopped early may leave posts waiting on quorums only steps can end, and a shutdown waits for the
  // writes inside: cut off, every node fails them on its own clock first (bounded).
  if (!posts_answered(0)) {
    for (uint32_t id = 1; id <= net_->node_count(); id++)
      net_->isolate(id);
    step_until_posts_answer(0, QUIESCE_LIMIT_MS);
  }
  net_.reset();  // closes every live node (and joins its writes)
  for (auto& w : writes_)
    if (w->thread.joinable()) w->thread.join();
}

void ReplSim::configure(SimNode& node, NodeConfig& c) {
  test_support::repl_engine_sizing(&c);
  c.replica_count = c.peer_count;
  // Posts wait on their own threads for the quorum the steps bring, which a loaded machine makes slow in real
  // time: the real-time bound on a write only ends a run that is stuck, never answers a live one "unknown".
  c.wal_write_timeout_us = 10 * 1000 * 1000;
  c.quorum_ack_timeout_ms = 2000;
  c.raft_append_timeout_ms = 500;
  c.server_event_threads = 0;
  c.heartbeat_io_timeout_ms = c.raft_heartbeat_ms / 2;
  if (tweak_) tweak_(node.node_id, c);
}

ClusterState* ReplSim::open(SimNode& node) {
  std::string err;
  LedgerEngine* engine = test_support::repl_engine_open(*node.config, &err);
  if (engine == nullptr) {
    note_violation("node " + std::to_string(node.node_id) + " did not open: " + err);
    fprintf(stderr, "[repl-sim] node %u did not open: %s\n", node.node_id, err.c_str());
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(engines_mutex_);
    engines_[node.node_id - 1] = engine;
  }
  waltest::audit_register(test_support::repl_engine_wal(engine));
  ClusterState* c = test_support::repl_engine_cluster(engine);
  cluster_set_rpc_hook(c, rpc_hook, hook_ctx_[node.node_id - 1].get());
  return c;
}

void ReplSim::close(SimNode& node) {
  LedgerEngine* engine = engines_[node.node_id - 1];
  if (engine == nullptr) return;
  ClusterState* c = test_support::repl_engine_cluster(engine);
  cluster_set_rpc_hook(c, nullptr, nullptr);
  cluster_set_ctrl_send_hook(c, nullptr, nullptr);
  waltest::audit_unregister(test_support::repl_engine_wal(engine));
  // The shutdown ends the node's pending posts; their threads are joined before the engine goes.
  {
    std::lock_guard<std::mutex> lock(engines_mutex_);
    engines_[node.node_id - 1] = nullptr;
  }
  ledger_shutdown(engine);
  join_writes_of(node.node_id);
  delete engine;
}

// What the node's cluster threads would do in this millisecond: a leader writes its term's barrier and runs its
// readiness pass, takes the raft work queue (whose quorum wait steps every peer's replica worker through the RPC
// hook) and steps any worker a wait left posted; every node applies what it has committed.
void ReplSim::step(SimNode& node) {
  LedgerEngine* engine = engines_[node.node_id - 1];
  if (engine == nullptr) return;
  ClusterState* c = node.state;
  if (cluster_raft_role(c) == RAFT_ROLE_LEADER) {
    const bool held = raft_work_held(node.node_id, c);  // a stall that ends here runs its backlog first
    start_barrier(node.node_id, c);
    cluster_sim_leader_readiness_tick(c);
    if (!held) run_raft_work(c);
    for (uint32_t peer = 0; peer < c->peer_count && peer < LEDGER_MAX_NODES; peer++)
      (void)cluster_sim_peer_replica_tick(c, peer);
  }
  counters_.apply_frames += test_support::repl_engine_apply_committed(engine);
}

// A leader of a new term writes its barrier on a thread of its own: the write waits for the quorum these steps
// drive.
void ReplSim::start_barrier(uint32_t node_id, ClusterState* c) {
  uint64_t term = cluster_current_term(c);
  if (barrier_started_[node_id - 1] == term || c->barrier_term.load() != term || c->barrier_seq.load() != 0) return;
  barrier_started_[node_id - 1] = term;
  auto w = std::make_unique<ClientWrite>();
  w->node_id = node_id;
  w->barrier = true;
  start_write(std::move(w));
}

int ReplSim::deliver_rpc(uint32_t from, uint32_t to, const uint8_t* request, uint32_t request_len, uint8_t* response,
                         uint32_t response_cap, uint32_t* response_len) {
  if (to == 0 || to > engines_.size() || !net_->pass_frame(from, to) || reply_fault_withholds(from, to)) {
    counters_.appends_refused++;
    return -1;
  }
  check_clean_credit(from, to);
  LedgerEngine* target = engines_[to - 1];
  if (target == nullptr) {
    counters_.appends_refused++;
    return -1;
  }
  uint32_t n = 0;
  net_->on_node(to, [&](ClusterState*) {
    n = test_support::repl_engine_append_entries(target, request, request_len, response, response_cap);
  });
  if (n == 0 || n > response_cap) {
    counters_.appends_refused++;
    return -1;
  }
  *response_len = n;
  counters_.appends_delivered++;
  // A success reply may only name frames the follower's WAL already counts durable.
  WireHeader h;
  wire_header_decode(response, &h);
  if (h.msg_type == MSG_REPLY_APPEND_ENTRIES && h.payload_len >= 24) {
    WireAppendEntriesReply reply;
    WireAppendEntries sent{};
    if (request_len >= WIRE_HEADER_SIZE + WIRE_APPEND_ENTRIES_SIZE)
      cluster_ae_request_decode(request + WIRE_HEADER_SIZE, &sent);
    if (cluster_ae_reply_decode(response + WIRE_HEADER_SIZE, h.payload_len, &reply) == 0 && reply.success != 0) {
      counters_.success_replies++;
      uint64_t durable = test_support::repl_engine_durable_seq(target, sent.lane);
      if (reply.match_seq > durable)
        note_violation("node " + std::to_string(to) + " answered success through " + std::to_string(reply.match_seq) +
                       " with only " + std::to_string(durable) + " durable");
    }
  }
  return apply_reply_fault(from, to, response, n);
}

uint32_t ReplSim::leader() {
  uint32_t best = 0;
  uint64_t best_term = 0;
  for (const clustersim::NodeView& v : net_->views()) {
    if (!v.live || v.role != RAFT_ROLE_LEADER) continue;
    if (best == 0 || v.term > best_term) {
      best = v.node_id;
      best_term = v.term;
    }
  }
  return best;
}

void ReplSim::quiesce() {
  const uint64_t limit = mono_ms() + QUIESCE_LIMIT_MS;
  for (uint32_t id = 1; id <= engines_.size(); id++) {
    LedgerEngine* e = engines_[id - 1];
    if (e == nullptr || id == powered_off_ || test_support::repl_engine_halted(e)) continue;
    while (test_support::repl_engine_durable_seq(e, 0) < test_support::repl_engine_assigned_seq(e, 0)) {
      if (mono_ms() > limit) {
        note_violation("node " + std::to_string(id) + ": its WAL did not sync its tail within 5 s");
        return;
      }
      pause_briefly();
    }
  }
}

void ReplSim::run(uint32_t ms) {
  for (uint32_t i = 0; i < ms; i++) {
    quiesce();
    net_->step();
  }
}

bool ReplSim::run_until(const std::function<bool()>& done, uint32_t max_ms) {
  for (uint32_t i = 0; i < max_ms; i++) {
    if (done()) return true;
    run(1);
  }
  return done();
}

uint32_t ReplSim::wait_for_leader(uint32_t max_ms) {
  run_until([&] { return leader() != 0; }, max_ms);
  return leader();
}

uint32_t ReplSim::wait_for_writable_leader(uint32_t max_ms) {
  auto writable = [&] {
    uint32_t id = leader();
    bool ready = false;
    if (id != 0) net_->on_node(id, [&](ClusterState* c) { ready = cluster_leader_admission_ready(c) != 0; });
    return ready;
  };
  return run_until(writable, max_ms) ? leader() : 0;
}

void ReplSim::note_violation(const std::string& what) {
  std::lock_guard<std::mutex> lock(violation_mutex_);
  if (violation_.empty()) violation_ = what;
}

// Run on the write's own thread as the post answers: every acknowledged item's frame is durable on two WALs.
void ReplSim::check_acknowledged(ClientWrite* write, const std::vector<int64_t>& seqs) {
  std::lock_guard<std::mutex> lock(engines_mutex_);
  // An answer after the power went reached no client: it acknowledged nothing.
  if (write->answer_lost.load()) return;
  for (size_t i = 0; i < seqs.size(); i++) {
    if (write->item_statuses[i] != OK || seqs[i] <= 0) continue;
    uint32_t holders = 0;
    for (LedgerEngine* e : engines_)
      if (e != nullptr && test_support::repl_engine_durable_seq(e, 0) >= uint64_t(seqs[i])) holders++;
    if (holders < 2)
      note_violation("a write acknowledged at seq " + std::to_string(seqs[i]) + " while " + std::to_string(holders) +
                     " WAL(s) hold it");
  }
}

ClientWrite* ReplSim::start_write(std::unique_ptr<ClientWrite> owned) {
  ClientWrite* w = owned.get();
  LedgerEngine* e = engines_[w->node_id - 1];
  if (e == nullptr) {
    w->status = ERR_WRONG_MODE;
    w->done = true;
    writes_.push_back(std::move(owned));
    return w;
  }
  const uint64_t before = test_support::repl_engine_assigned_seq(e, 0);
  // The post reads the node's clock (admission's contact check, the quorum wait's deadline), never the real one.
  VirtualClock* clock = &net_->node(w->node_id).clock;
  w->thread = std::thread([this, w, e, clock] {
    ledger_clock_bind_thread(clock);
    if (w->barrier) {
      w->status = cluster_sim_write_leader_noop(test_support::repl_engine_cluster(e)) != 0 ? OK : ERR_QUORUM_TIMEOUT;
    } else if (w->maintenance) {
      ClusterState* c = test_support::repl_engine_cluster(e);
      if (w->maintenance_step) {
        w->maintenance_step(c);
      } else {
        cluster_sim_leader_maintenance_tick(c);
      }
      w->status = OK;
    } else if (!w->accounts.empty()) {
      w->status = OK;
      for (uint64_t id : w->accounts) {
        uint32_t st = test_support::repl_engine_create_account(e, id);
        w->item_statuses.push_back(st);
        if (st != OK) w->status = st;
      }
    } else {
      std::vector<TransferRequest> requests;
      for (const test_support::ReplTransfer& t : w->transfers)
        requests.push_back(test_support::repl_transfer_request(t));
      std::vector<int64_t> seqs;
      w->item_statuses.assign(requests.size(), 0);
      w->status = test_support::repl_engine_transfer_batch(e, requests.data(), uint32_t(requests.size()),
                                                           w->item_statuses.data(), &seqs);
      check_acknowledged(w, seqs);
    }
    ledger_clock_unbind_thread();
    w->done = true;
  });
  writes_.push_back(std::move(owned));
  // The frame reaches the WAL (or the post answers) before the simulation moves on.
  const uint64_t limit = mono_ms() + POST_LIMIT_MS;
  while (!w->done && test_support::repl_engine_assigned_seq(e, 0) == before && mono_ms() < limit)
    pause_briefly();
  return w;
}

ClientWrite* ReplSim::post_transfers(uint32_t node_id, const std::vector<test_support::ReplTransfer>& transfers) {
  auto w = std::make_unique<ClientWrite>();
  w->node_id = node_id;
  w->transfers = transfers;
  return start_write(std::move(w));
}

ClientWrite* ReplSim::create_accounts(uint32_t node_id, const std::vector<uint64_t>& ids) {
  auto w = std::make_unique<ClientWrite>();
  w->node_id = node_id;
  w->accounts = ids;
  return start_write(std::move(w));
}

ClientWrite* ReplSim::start_maintenance(uint32_t node_id, std::function<void(ClusterState*)> step) {
  auto w = std::make_unique<ClientWrite>();
  w->node_id = node_id;
  w->maintenance = true;
  w->maintenance_step = std::move(step);
  return start_write(std::move(w));
}

bool ReplSim::settle(ClientWrite* write, uint32_t max_ms) {
  bool answered = run_until([&] { return write->done.load(); }, max_ms);
  if (answered && write->thread.joinable()) write->thread.join();
  return answered;
}

bool ReplSim::posts_answered(uint32_t node_id) const {
  for (const auto& w : writes_)
    if ((node_id == 0 || w->node_id == node_id) && !w->done.load()) return false;
  return true;
}

bool ReplSim::step_until_posts_answer(uint32_t node_id, uint32_t max_ms) {
  return run_until([&] { return posts_answered(node_id); }, max_ms);
}

bool ReplSim::crash(uint32_t node_id, uint32_t max_ms, CrashAt at) {
  const uint32_t n = net_->node_count();
  std::vector<bool> out(n + 1, false), in(n + 1, false);
  for (uint32_t other = 1; other <= n; other++) {
    if (other == node_id) continue;
    out[other] = net_->link(node_id, other).blocked;
    in[other] = net_->link(other, node_id).blocked;
  }
  // The power goes at the mark: the posts still waiting then answer to nobody (flagged before the mark is read,
  // so every answer given before it had its syncs recorded first).
  const std::string dir = net_->node(node_id).config->data_dir;
  auto power_off = [&] {
    for (auto& w : writes_)
      if (w->node_id == node_id && !w->done.load()) w->answer_lost = true;
    powered_off_ = node_id;
    size_t count = power_loss_->power_off(dir);
    if (on_power_off) on_power_off();
    return count;
  };
  size_t mark = 0;
  if (at == CrashAt::WRITES_IN_FLIGHT) mark = power_off();
  // Cut off, nothing the node does from here reaches the others; its posts' quorum waits fail on its clock.
  net_->isolate(node_id);
  bool answered = step_until_posts_answer(node_id, max_ms);
  if (at == CrashAt::POSTS_ANSWERED) mark = power_off();
  net_->crash(node_id);
  last_cut_ = PowerCut{};
  last_cut_.syncs_counted = mark;
  last_cut_.syncs_dropped = power_loss_->record_count() - mark;
  last_cut_.files = power_loss_->apply_under(dir, mark, &last_cut_.bytes);
  power_loss_->power_on();
  powered_off_ = 0;
  for (uint32_t other = 1; other <= n; other++) {
    if (other == node_id) continue;
    net_->block(node_id, other, out[other]);
    net_->block(other, node_id, in[other]);
  }
  return answered;
}

void ReplSim::join_writes_of(uint32_t node_id) {
  for (auto& w : writes_)
    if (w->node_id == node_id && w->thread.joinable()) w->thread.join();
}

bool ReplSim::balance(uint32_t node_id, uint64_t account, int64_t* posted) {
  LedgerEngine* e = engines_[node_id - 1];
  return e != nullptr && test_support::repl_engine_balance(e, account, posted) != 0;
}

uint64_t ReplSim::durable_seq(uint32_t node_id, uint32_t lane) {
  LedgerEngine* e = engines_[node_id - 1];
  return e != nullptr ? test_support::repl_engine_durable_seq(e, lane) : 0;
}

// ---- reply faults

// The tables are sized on the first exchange, so what a clean reply said before any fault was set is known.
void ReplSim::size_reply_fault_tables() {
  const size_t n = engines_.size();
  if (!reply_faults_.empty()) return;
  reply_faults_.assign(n * n, ReplyFault{});
  clean_match_.assign(n * n, 0);
}

void ReplSim::set_reply_fault(uint32_t leader, uint32_t follower, const ReplyFault& fault) {
  const size_t n = engines_.size();
  if (leader == 0 || follower == 0 || leader > n || follower > n) return;
  size_reply_fault_tables();
  reply_faults_[link_index(leader, follower)] = fault;
}

void ReplSim::set_reply_fault_from(uint32_t follower, const ReplyFault& fault) {
  for (uint32_t leader = 1; leader <= engines_.size(); leader++)
    if (leader != follower) set_reply_fault(leader, follower, fault);
}

void ReplSim::clear_reply_faults() {
  for (ReplyFault& f : reply_faults_)
    f = ReplyFault{};
}

uint64_t ReplSim::clean_match(uint32_t leader, uint32_t follower) const {
  return clean_match_.empty() ? 0 : clean_match_[link_index(leader, follower)];
}

bool ReplSim::reply_fault_withholds(uint32_t from, uint32_t to) {
  size_reply_fault_tables();
  if (!reply_faults_[link_index(from, to)].withhold) return false;
  reply_fault_counters_.withheld++;
  return true;
}

// The follower's reply as the leader gets it: dropped, one payload byte flipped, or as sent. What an undamaged
// success reply names is the most the leader may credit the follower with.
int ReplSim::apply_reply_fault(uint32_t from, uint32_t to, uint8_t* response, uint32_t response_len) {
  const ReplyFault& f = reply_faults_[link_index(from, to)];
  clustersim::SimRandom& random = net_->random();
  if (f.drop_permille != 0 && random.chance_permille(f.drop_permille)) {
    reply_fault_counters_.dropped++;
    return -1;
  }
  if (f.corrupt_permille != 0 && response_len > WIRE_HEADER_SIZE && random.chance_permille(f.corrupt_permille)) {
    uint32_t at = WIRE_HEADER_SIZE + random.below(response_len - WIRE_HEADER_SIZE);
    response[at] ^= uint8_t(1 + random.below(255));
    reply_fault_counters_.corrupted++;
    return 0;
  }
  WireHeader h;
  wire_header_decode(response, &h);
  WireAppendEntriesReply reply;
  if (h.msg_type == MSG_REPLY_APPEND_ENTRIES && response_len >= WIRE_HEADER_SIZE + h.payload_len &&
      cluster_ae_reply_decode(response + WIRE_HEADER_SIZE, h.payload_len, &reply) == 0 && reply.success != 0) {
    reply_fault_counters_.clean_successes++;
    uint64_t& clean = clean_match_[link_index(from, to)];
    if (reply.match_seq > clean) clean = reply.match_seq;
  }
  return 0;
}

void ReplSim::run_raft_work(ClusterState* c) {
  for (uint32_t i = 0; i < 8 && cluster_sim_raft_work_tick(c) == 1; i++) {
  }
}

void ReplSim::hold_raft_work(uint32_t node_id, bool until_new_term) {
  if (node_id == 0 || node_id > engines_.size()) return;
  raft_work_holds_.resize(engines_.size());
  RaftWorkHold& h = raft_work_holds_[node_id - 1];
  h.held = true;
  h.release_above_term = 0;
  if (until_new_term && net_->live(node_id))
    net_->on_node(node_id, [&](ClusterState* c) { h.release_above_term = cluster_current_term(c); });
}

void ReplSim::release_raft_work(uint32_t node_id) {
  if (node_id != 0 && node_id <= raft_work_holds_.size()) raft_work_holds_[node_id - 1].held = false;
}

// Whether the node's raft work stays stalled this step; a stall that ends on a new term runs the backlog here.
bool ReplSim::raft_work_held(uint32_t node_id, ClusterState* c) {
  if (node_id > raft_work_holds_.size() || !raft_work_holds_[node_id - 1].held) return false;
  RaftWorkHold& h = raft_work_holds_[node_id - 1];
  if (h.release_above_term == 0 || cluster_current_term(c) <= h.release_above_term) return true;
  h.held = false;
  run_raft_work(c);
  return false;
}

bool ReplSim::peer_view(uint32_t leader, uint32_t follower, PeerView* out) {
  if (leader == 0 || leader > engines_.size() || engines_[leader - 1] == nullptr) return false;
  ClusterState* c = test_support::repl_engine_cluster(engines_[leader - 1]);
  for (uint32_t i = 0; i < c->peer_count && i < LEDGER_MAX_NODES; i++) {
    const ClusterPeer& p = c->peers[i];
    if (p.node_id != follower) continue;
    out->match = p.match_index[0].load();
    out->lane_count_mismatch = p.lane_count_mismatch != 0;
    out->ae_failures = p.ae_failures_total.load();
    return true;
  }
  return false;
}

// Run before each request on a faulted link: the leader never credits the follower past its last undamaged word.
void ReplSim::check_clean_credit(uint32_t from, uint32_t to) {
  if (reply_faults_.empty()) return;
  const ReplyFault& f = reply_faults_[link_index(from, to)];
  if (f.corrupt_permille == 0 && f.drop_permille == 0) return;
  PeerView v;
  if (peer_view(from, to, &v) && v.match > clean_match_[link_index(from, to)])
    note_violation("node " + std::to_string(from) + " credits node " + std::to_string(to) + " through " +
                   std::to_string(v.match) + " while its undamaged replies said " +
                   std::to_string(clean_match_[link_index(from, to)]));
}

}  // namespace replsim
