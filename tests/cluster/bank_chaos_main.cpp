// The bank chaos run: three obridbd processes on loopback, every peer link through a relay of this program, writers
// posting random transfers, and a seeded schedule of faults (kill -9 of the leader or a follower and their restart,
// some after a power loss cut their files to what they synced; the leader or a follower isolated; a one-way cut; a
// node stopped for several election timeouts; a leadership transfer under load). After healing and quiescing, every
// node is read and checked against the writers' journal, their digests at one cut compared, and each stopped data
// directory verified. Usage: bank_chaos [--seed N] [--minutes M | --seconds S] [--report PATH]
// Invariant: every process it starts is ended by its pid; every loop is bounded in count and time; exit 0 only when
// every check passed.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cluster/bank_chaos_checks.h"
#include "cluster/bank_chaos_relay.h"
#include "cluster/bank_chaos_workload.h"
#include "support/obridbd_cluster.h"

#ifndef OBRICTL_PATH
#error "OBRICTL_PATH names obrictl (tests/CMakeLists.txt)"
#endif
#ifndef OBRIDB_VERIFY_STORE_PATH
#error "OBRIDB_VERIFY_STORE_PATH names obridb_verify_store (tests/CMakeLists.txt)"
#endif

namespace bank_chaos {
namespace {

using obridbd_cluster::ObridbdCluster;
using obridbd_cluster::poll_until;
using Clock = std::chrono::steady_clock;

constexpr const char* HALT_BY_DESIGN = "failed_then_kept_halt";
constexpr int LEADER_WAIT_MS = 30000;
constexpr int READY_WAIT_MS = 60000;
constexpr uint32_t MAX_STEPS = 10000;

struct ChaosOptions {
  uint64_t seed = 0;
  bool seed_given = false;
  uint64_t run_ms = 60000;
  std::string report_path;
};

bool chaos_parse(int argc, char** argv, ChaosOptions* o) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (i + 1 >= argc) return false;
    char* end = nullptr;
    const char* v = argv[++i];
    unsigned long long n = strtoull(v, &end, 10);
    bool number = end != v && *end == 0;
    if (a == "--seed" && number) {
      o->seed = n;
      o->seed_given = true;
    } else if (a == "--minutes" && number && n > 0 && n <= 24 * 60) {
      o->run_ms = n * 60000;
    } else if (a == "--seconds" && number && n > 0 && n <= 24 * 3600) {
      o->run_ms = n * 1000;
    } else if (a == "--report") {
      o->report_path = v;
    } else {
      return false;
    }
  }
  return true;
}

enum class FaultKind : uint8_t {
  KILL_LEADER,
  KILL_FOLLOWER,
  ISOLATE_LEADER,
  ISOLATE_FOLLOWER,
  ONE_WAY_CUT,
  STOP_NODE,
  TRANSFER_LEADERSHIP,
  COUNT
};

const char* fault_name(FaultKind k) {
  static const char* names[] = {"kill_leader", "kill_follower", "isolate_leader",     "isolate_follower",
                                "one_way_cut", "sigstop",       "transfer_leadership"};
  return names[size_t(k)];
}

// One step of the schedule, in roles (which node leads is the run's to find): the follower it picks is the
// pick-th one after the leader; the one-way cut runs leader->follower when forward, else follower->leader.
struct FaultStep {
  FaultKind kind;
  uint32_t hold_ms;
  uint32_t pick;
  bool power_loss;  // kills: cut the files to their synced lengths before the restart
  bool forward;     // one-way cut direction; sigstop: stop the leader (else a follower)
};

// Rounds of every kind once, shuffled; in each round exactly one of the two kills restarts after a power loss.
std::vector<FaultStep> chaos_schedule(uint64_t seed, uint32_t election_max_ms) {
  std::mt19937_64 rng(seed ^ 0x5eedc4a05ull);
  std::vector<FaultStep> out;
  while (out.size() + size_t(FaultKind::COUNT) <= MAX_STEPS) {
    std::vector<FaultKind> round;
    for (uint32_t k = 0; k < uint32_t(FaultKind::COUNT); k++)
      round.push_back(FaultKind(k));
    for (size_t i = round.size() - 1; i > 0; i--)
      std::swap(round[i], round[rng() % (i + 1)]);
    bool leader_power_loss = rng() % 2 == 0;
    for (FaultKind k : round) {
      FaultStep s{k, uint32_t(1500 + rng() % 2000), uint32_t(rng() % 2), false, rng() % 2 == 0};
      if (k == FaultKind::KILL_LEADER) s.power_loss = leader_power_loss;
      if (k == FaultKind::KILL_FOLLOWER) s.power_loss = !leader_power_loss;
      if (k == FaultKind::STOP_NODE) s.hold_ms = election_max_ms * uint32_t(3 + rng() % 4);
      out.push_back(s);
    }
  }
  return out;
}

// Runs a program with its output in out_path; its exit code, or -1 when it did not end within timeout_ms (it is
// then killed by its pid) or could not start.
int chaos_run_tool(const std::vector<std::string>& args, const std::string& out_path, int timeout_ms) {
  pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    std::vector<char*> argv;
    for (const std::string& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  bool ended = poll_until(timeout_ms, [&] { return waitpid(child, &status, WNOHANG) == child; });
  if (!ended) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string last_lines(const std::string& text, size_t n) {
  size_t at = text.size();
  for (size_t k = 0; k <= n && at != std::string::npos && at > 0; k++)
    at = text.rfind('\n', at - 1);
  return at == std::string::npos ? text : text.substr(at + 1);
}

class ChaosRun {
 public:
  explicit ChaosRun(const ChaosOptions& o) : opts_(o), cluster_(cluster_options()) {
    start_ = Clock::now();
    // One relay per directed pair: node a dials node b's fabric, heartbeat and query ports through relay a->b.
    for (uint32_t a = 1; a <= cluster_.size(); a++)
      for (uint32_t b = 1; b <= cluster_.size(); b++) {
        if (a == b) continue;
        obridbd_cluster::NodeProcess& to = cluster_.node(b);
        auto r =
            std::make_unique<ChaosRelay>(a, b, std::vector<uint16_t>{to.fabric_port, to.heartbeat_port, to.query_port});
        cluster_.node(a).peer_via[b] = {r->port_for(to.fabric_port), r->port_for(to.heartbeat_port),
                                        r->port_for(to.query_port)};
        relays_.push_back(std::move(r));
      }
  }
  ~ChaosRun() { stop_sampler(); }

  int run();

 private:
  static obridbd_cluster::ClusterOptions cluster_options() {
    obridbd_cluster::ClusterOptions c;
    c.prefix = "bank-chaos";
    // The run moves leadership and takes digests: its anonymous loopback clients act as the cluster's admin.
    c.common = "unauthenticated_role = \"cluster-admin\"\n";
    return c;
  }
  uint64_t now_ms() const {
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count());
  }
  void fault(const std::string& kind, uint32_t node, const std::string& detail) {
    ChaosFaultEvent e{now_ms(), kind, node, detail};
    printf("[%7.1fs] %-20s node %u %s\n", double(e.at_ms) / 1000, kind.c_str(), node, detail.c_str());
    fflush(stdout);
    faults_.push_back(e);
  }
  void problem(const std::string& check, const std::string& what) {
    printf("[%7.1fs] PROBLEM %s: %s\n", double(now_ms()) / 1000, check.c_str(), what.c_str());
    fflush(stdout);
    std::string& d = problems_[check];
    if (d.size() < 2000) d += (d.empty() ? "" : "; ") + what;
  }

  void start_sampler();
  void stop_sampler();
  uint32_t leader(uint32_t not_this = 0) { return cluster_.wait_leader(LEADER_WAIT_MS, not_this); }
  uint32_t follower(uint32_t lead, uint32_t pick) const {
    return (lead + pick % (cluster_.size() - 1)) % cluster_.size() + 1;
  }
  void set_links(uint32_t a, uint32_t b, RelayMode mode) {
    for (auto& r : relays_)
      if (r->from() == a && r->to() == b) r->set_mode(mode);
  }
  void isolate(uint32_t id) {
    for (uint32_t x = 1; x <= cluster_.size(); x++)
      if (x != id) {
        set_links(id, x, RelayMode::CUT);
        set_links(x, id, RelayMode::CUT);
      }
  }
  void heal_all() {
    for (auto& r : relays_)
      r->set_mode(RelayMode::OPEN);
  }
  bool restart(uint32_t id, bool power_loss, const std::string& why);
  void revive_exited();
  void apply(const FaultStep& s);
  void recover(const char* after);
  std::string transfer_leadership(uint32_t lead, uint32_t target, bool* caught_up);
  void hold(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
  bool quiesce(uint64_t* commit_seq);
  ChaosNodeReading read_node(uint32_t id, const std::vector<ChaosJournalEntry>& journal, uint64_t cut);

  ChaosOptions opts_;
  ObridbdCluster cluster_;
  std::vector<std::unique_ptr<ChaosRelay>> relays_;
  std::unique_ptr<ChaosWorkload> load_;
  Clock::time_point start_;
  std::vector<ChaosFaultEvent> faults_;
  std::map<std::string, std::string> problems_;  // harness checks that failed: name -> detail
  std::map<uint32_t, size_t> halts_seen_;
  std::mutex samples_mu_;
  std::vector<ChaosStatusSample> samples_;
  std::atomic<bool> sampler_stop_{false};
  std::thread sampler_;
};

// Asks every node for its status every 50 ms over its own connection; only the ports are shared with the run, so
// the sampler never touches the launcher's process records.
void ChaosRun::start_sampler() {
  sampler_ = std::thread([this] {
    for (uint64_t round = 0; !sampler_stop_.load() && round < 100000000; round++) {
      for (uint32_t id = 1; id <= cluster_.size(); id++) {
        KavrinClientHandle h;
        if (!cluster_.connect(id, &h, 0, 250)) continue;
        KavrinClusterStatus st{};
        if (kavrin_get_cluster_status(&h, &st) == 0) {
          std::lock_guard<std::mutex> lock(samples_mu_);
          samples_.push_back({now_ms(), st.node_id, st.role, st.leader_id, st.current_term, st.commit_index});
        }
        kavrin_client_close(&h);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
}

void ChaosRun::stop_sampler() {
  sampler_stop_ = true;
  if (sampler_.joinable()) sampler_.join();
}

bool ChaosRun::restart(uint32_t id, bool power_loss, const std::string& why) {
  std::string detail = why;
  if (power_loss) {
    uint32_t files = 0;
    uint64_t dropped = cluster_.cut_to_synced(id, &files);
    detail += (detail.empty() ? "" : ", ") + std::to_string(dropped) + " unsynced bytes dropped in " +
              std::to_string(files) + " files";
  }
  fault(power_loss ? "restart_power_loss" : "restart", id, detail.empty() ? "started again" : detail);
  halts_seen_[id] = obridbd_cluster::count_text(obridbd_cluster::read_text(cluster_.node(id).log_path), HALT_BY_DESIGN);
  if (!cluster_.start(id) || !cluster_.wait_ready(id, READY_WAIT_MS)) {
    problem("nodes_restart", "node " + std::to_string(id) + " did not come back ready (status " +
                                 std::to_string(cluster_.node(id).last_status) + ")");
    return false;
  }
  return true;
}

// A node that went away by itself: a leader whose failed write its successor kept halts by design and is started
// again; any other exit is a fault of the node.
void ChaosRun::revive_exited() {
  for (uint32_t id = 1; id <= cluster_.size(); id++) {
    if (cluster_.running(id)) continue;
    size_t halts = obridbd_cluster::count_text(obridbd_cluster::read_text(cluster_.node(id).log_path), HALT_BY_DESIGN);
    bool by_design = halts > halts_seen_[id];
    if (!by_design)
      problem("nodes_stay_up",
              "node " + std::to_string(id) + " exited (status " + std::to_string(cluster_.node(id).last_status) + ")");
    restart(id, false, by_design ? "after it halted by design (failed_then_kept_halt)" : "after it exited");
  }
}

void ChaosRun::apply(const FaultStep& s) {
  uint32_t lead = leader();
  if (lead == 0) {
    problem("progress", std::string("no leader before ") + fault_name(s.kind));
    return;
  }
  uint32_t f = follower(lead, s.pick);
  switch (s.kind) {
    case FaultKind::KILL_LEADER:
    case FaultKind::KILL_FOLLOWER: {
      uint32_t victim = s.kind == FaultKind::KILL_LEADER ? lead : f;
      int status = cluster_.kill9(victim);
      fault(fault_name(s.kind), victim, "kill -9, status " + std::to_string(status));
      if (s.kind == FaultKind::KILL_LEADER && leader(victim) == 0)
        problem("progress", "no new leader after node " + std::to_string(victim) + " was killed");
      hold(s.hold_ms);
      restart(victim, s.power_loss, "");
      break;
    }
    case FaultKind::ISOLATE_LEADER:
    case FaultKind::ISOLATE_FOLLOWER: {
      uint32_t victim = s.kind == FaultKind::ISOLATE_LEADER ? lead : f;
      isolate(victim);
      fault(fault_name(s.kind), victim, "every link cut both ways");
      if (s.kind == FaultKind::ISOLATE_LEADER && leader(victim) == 0)
        problem("progress", "the majority elected no leader while node " + std::to_string(victim) + " was isolated");
      hold(s.hold_ms);
      heal_all();
      fault("heal", victim, "");
      break;
    }
    case FaultKind::ONE_WAY_CUT: {
      uint32_t src = s.forward ? lead : f, dst = s.forward ? f : lead;
      // src's messages no longer reach dst: its requests on its own links and its answers on dst's links.
      set_links(src, dst, RelayMode::BACKWARD_ONLY);
      set_links(dst, src, RelayMode::FORWARD_ONLY);
      fault("one_way_cut", src, std::to_string(src) + "->" + std::to_string(dst));
      hold(s.hold_ms);
      heal_all();
      fault("heal", src, std::to_string(src) + "->" + std::to_string(dst));
      break;
    }
    case FaultKind::STOP_NODE: {
      uint32_t victim = s.forward ? lead : f;
      cluster_.stop(victim);
      fault("sigstop", victim, victim == lead ? "the leader" : "a follower");
      hold(s.hold_ms);
      cluster_.cont(victim);
      fault("sigcont", victim, "after " + std::to_string(s.hold_ms) + " ms");
      break;
    }
    case FaultKind::TRANSFER_LEADERSHIP: {
      // A leader may refuse a target by design (it declines candidacy for a while, was just abandoned, lags): the
      // other follower is asked then. An ordered target may still not act (its vote request can meet voters whose
      // logs grew meanwhile): the leader's readiness tick handles that, so the outcome is reported, not checked.
      for (uint32_t attempt = 0; attempt < 2; attempt++) {
        uint32_t target = follower(lead, s.pick + attempt);
        bool caught_up = false;
        std::string refusal = transfer_leadership(lead, target, &caught_up);
        std::string to = "to node " + std::to_string(target) + (caught_up ? "" : " (still catching up)");
        if (!refusal.empty()) {
          fault("transfer_leadership", lead, to + " refused: " + refusal);
          continue;
        }
        bool moved = poll_until(int(s.hold_ms) + 5000, [&] { return cluster_.agreed_leader() == target; });
        fault("transfer_leadership", lead, to + (moved ? ": it leads" : ": it did not take over"));
        break;
      }
      break;
    }
    case FaultKind::COUNT:
      break;
  }
}

// Asks lead to hand its term to target once target applied what lead committed (bounded): "" when lead accepted,
// else why not.
std::string ChaosRun::transfer_leadership(uint32_t lead, uint32_t target, bool* caught_up) {
  *caught_up = poll_until(10000, [&] {
    bool ok_l = false, ok_t = false;
    KavrinClusterStatus l = cluster_.status(lead, &ok_l), t = cluster_.status(target, &ok_t);
    return ok_l && ok_t && t.apply_index >= l.commit_index;
  });
  KavrinClientHandle h;
  if (!cluster_.connect(lead, &h, 0, 3000)) {
    problem("transfer_leadership", "leader " + std::to_string(lead) + " did not answer the request");
    return "the leader did not answer";
  }
  std::string refusal;
  if (kavrin_cluster_transfer_leadership(&h, target) != 0) refusal = kavrin_client_last_error(&h);
  kavrin_client_close(&h);
  return refusal;
}

// After every fault: a leader again, and the writers getting transfers in.
void ChaosRun::recover(const char* after) {
  revive_exited();
  if (leader() == 0) problem("progress", std::string("no leader after ") + after);
  if (!load_->acknowledges(5, LEADER_WAIT_MS))
    problem("progress", std::string("no transfer acknowledged within 30 s after ") + after);
}

// Every node answering, one leader, the same term and commit seq everywhere and applied up to it.
bool ChaosRun::quiesce(uint64_t* commit_seq) {
  return poll_until(90000, [&] {
    std::vector<KavrinClusterStatus> st;
    for (uint32_t id = 1; id <= cluster_.size(); id++) {
      bool ok = false;
      KavrinClusterStatus s = cluster_.status(id, &ok, 1000);
      if (!ok) return false;
      st.push_back(s);
    }
    uint32_t leaders = 0;
    for (const KavrinClusterStatus& s : st) {
      leaders += s.role == 0 ? 1 : 0;
      if (s.commit_index != st[0].commit_index || s.apply_index < s.commit_index ||
          s.current_term != st[0].current_term)
        return false;
    }
    *commit_seq = st[0].commit_index;
    return leaders == 1;
  });
}

ChaosNodeReading ChaosRun::read_node(uint32_t id, const std::vector<ChaosJournalEntry>& journal, uint64_t cut) {
  ChaosNodeReading r;
  r.node_id = id;
  bool ok = false;
  KavrinClusterStatus st = cluster_.status(id, &ok, 3000);
  KavrinClientHandle h;
  if (!ok || !cluster_.connect(id, &h, cluster_.node(id).query_port, 10000)) return r;
  r.reachable = true;
  r.leader = st.role == 0;
  r.term = st.current_term;
  r.commit_seq = st.commit_index;
  // Every posted transfer by a walk of the node's history: a transfer posted twice shows as two records.
  std::vector<KavrinTxnRecord> page(256);
  uint64_t after_seq = 0;
  uint32_t after_index = 0;
  for (uint32_t pages = 0; pages < 1000000; pages++) {
    uint32_t count = 0;
    if (kavrin_list_transfers_cursor(&h, after_seq, after_index, uint32_t(page.size()), page.data(), &count) != 0 ||
        count == 0)
      break;
    for (uint32_t i = 0; i < count; i++) {
      if (page[i].status != 0) continue;  // a refusal kept under its id, so a retry gets the same answer
      ChaosTxnReading& t = r.txns[page[i].txn_id];
      if (t.found++ == 0) t.amount = page[i].amount;
    }
    const KavrinTxnRecord& last = page[count - 1];
    if (last.batch_seq < after_seq || (last.batch_seq == after_seq && last.batch_index <= after_index)) break;
    after_seq = last.batch_seq;
    after_index = last.batch_index;
  }
  // A journaled id the walk missed is looked up by its key as well (the history may start above a snapshot); a
  // refused transfer's id answers with the refusal's status, which is not a posting.
  for (const ChaosJournalEntry& e : journal) {
    if (r.txns.count(e.txn_id) != 0) continue;
    KavrinTxnRecord rec{};
    if (kavrin_get_transaction_by_key(&h, 0, CHAOS_LEDGER, CHAOS_CURRENCY, e.txn_id.c_str(), &rec) == 0 &&
        rec.status == 0)
      r.txns[e.txn_id] = {1, rec.amount};
  }
  for (uint64_t a : load_->account_ids()) {
    KavrinAccountKey key{};
    key.ledger = CHAOS_LEDGER;
    key.currency = CHAOS_CURRENCY;
    key.account_id = kavrin_u128(0, a);
    KavrinBalance b{};
    if (kavrin_get_balance(&h, &b, key) == 0) r.balances[a] = b.credits_posted - b.debits_posted;
  }
  kavrin_client_close(&h);
  std::string out = cluster_.node(id).dir->file("digest.json");
  // The client port: the query port serves reads only, and the digest is this node's own whichever port asks.
  int rc = chaos_run_tool({OBRICTL_PATH, "--port", std::to_string(cluster_.node(id).client_port), "digest-at-cut",
                           "--seq", std::to_string(cut), "--timeout-ms", "60000", "--json"},
                          out, 180000);
  std::string text = obridbd_cluster::read_text(out);
  if (rc != 0) {
    r.digest_error = "obrictl digest-at-cut exit " + std::to_string(rc) + ": " + last_lines(text, 4);
  } else if (!bank_chaos_digest_components(text, &r.digest, &r.digest_error)) {
    r.digest_error = "digest-at-cut --json: " + r.digest_error;
  }
  return r;
}

int ChaosRun::run() {
  printf("bank chaos: seed %llu, %llu s of faults, nodes under %s\n", (unsigned long long)opts_.seed,
         (unsigned long long)opts_.run_ms / 1000, cluster_.node(1).dir->path.c_str());
  std::vector<FaultStep> schedule = chaos_schedule(opts_.seed, cluster_.options().election_max_ms);
  printf("schedule:");
  for (size_t i = 0; i < size_t(FaultKind::COUNT); i++)
    printf(" %s%s", fault_name(schedule[i].kind), schedule[i].power_loss ? "(power loss)" : "");
  printf(" ...\n");
  fflush(stdout);
  ChaosInputs in;
  ChaosReport report;
  report.seed = opts_.seed;
  std::string error;
  if (!cluster_.start_all()) {
    problem("cluster_start", "the three nodes did not start\n" + cluster_.dump());
  } else if (leader() == 0) {
    problem("cluster_start", "no leader\n" + cluster_.dump());
  }
  ChaosWorkloadConfig wc;
  wc.seed = opts_.seed;
  load_ = std::make_unique<ChaosWorkload>(cluster_, wc);
  if (problems_.empty() && !load_->open_accounts(&error)) problem("cluster_start", error);
  if (problems_.empty()) {
    start_sampler();
    load_->start(leader(), start_);
    if (!load_->acknowledges(50, LEADER_WAIT_MS)) problem("progress", "no transfers before the first fault");
    // Faults until the time is up, at least one round of every kind.
    for (size_t i = 0; i < schedule.size() && (now_ms() < opts_.run_ms || i < size_t(FaultKind::COUNT)); i++) {
      apply(schedule[i]);
      recover(fault_name(schedule[i].kind));
    }
    // The end: everything healed and running, the writers stopped and every open transfer retried to its end.
    heal_all();
    for (uint32_t id = 1; id <= cluster_.size(); id++)
      cluster_.cont(id);
    revive_exited();
    load_->stop();
    printf("[%7.1fs] healed, every node running, writers stopped: settling and quiescing\n", double(now_ms()) / 1000);
    fflush(stdout);
    if (leader() == 0) problem("quiesced", "no leader after healing");
    if (!load_->resolve_unresolved(60000, &error)) problem("ambiguous_settled", error);
    stop_sampler();
    uint64_t cut = 0;
    if (!quiesce(&cut))
      problem("quiesced", "the nodes did not agree on one leader, term and commit seq\n" + cluster_.dump());
    in.journal = load_->journal();
    in.opening = load_->opening();
    {
      std::lock_guard<std::mutex> lock(samples_mu_);
      in.samples = samples_;
    }
    for (uint32_t id = 1; id <= cluster_.size(); id++)
      in.readings.push_back(read_node(id, in.journal, cut));
    for (uint32_t id = 1; id <= cluster_.size(); id++) {
      int status = cluster_.terminate(id, 60000);
      if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0))
        problem("orderly_stop", "node " + std::to_string(id) + " stop status " + std::to_string(status));
    }
    for (ChaosNodeReading& r : in.readings) {
      std::string out = cluster_.node(r.node_id).dir->file("verify.txt");
      r.verify_store_exit =
          chaos_run_tool({OBRIDB_VERIFY_STORE_PATH, "--data-dir", cluster_.node(r.node_id).data_dir}, out, 300000);
      if (r.verify_store_exit != 0) r.verify_store_detail = last_lines(obridbd_cluster::read_text(out), 8);
    }
    report.checks = bank_chaos_run_checks(in);
  }
  report.duration_ms = now_ms();
  report.faults = faults_;
  report.leader_changes = bank_chaos_leader_changes(in.samples);
  report.tally = bank_chaos_tally(in.journal);
  // The harness's own checks: liveness through the faults, the nodes staying up, the end reached.
  for (const char* name : {"progress", "nodes_stay_up", "nodes_restart", "transfer_leadership", "ambiguous_settled",
                           "quiesced", "orderly_stop", "cluster_start"}) {
    auto it = problems_.find(name);
    report.checks.push_back({name, it == problems_.end(), it == problems_.end() ? "" : it->second});
  }
  std::string text = bank_chaos_report_text(report);
  fputs(text.c_str(), stdout);
  std::string path =
      opts_.report_path.empty() ? "bank_chaos_" + std::to_string(opts_.seed) + ".json" : opts_.report_path;
  std::ofstream(path) << bank_chaos_report_json(report);
  bool passed = bank_chaos_passed(report);
  printf("report: %s\n%s\n", path.c_str(), passed ? "PASSED" : "FAILED");
  if (!passed) fputs(cluster_.dump().c_str(), stdout);
  return passed ? 0 : 1;
}

}  // namespace
}  // namespace bank_chaos

int main(int argc, char** argv) {
  bank_chaos::ChaosOptions o;
  if (!bank_chaos::chaos_parse(argc, argv, &o)) {
    fputs("usage: bank_chaos [--seed N] [--minutes M | --seconds S] [--report PATH]\n", stderr);
    return 2;
  }
  if (!o.seed_given) o.seed = uint64_t(std::chrono::system_clock::now().time_since_epoch().count()) % 1000000007;
  signal(SIGPIPE, SIG_IGN);
  bank_chaos::ChaosRun run(o);
  return run.run();
}
