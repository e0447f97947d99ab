// The launcher of obridbd clusters for process tests and benchmarks: free loopback ports, a temporary directory per
// node, each node's configuration text (every other node named as peer_<n>), fork/exec of OBRIDBD_PATH (the child
// dies with the thread that started it), the leader found by the cluster status request, signals sent by process
// id, and a node's files cut back to what its syncs covered (the power-loss ledger) before it starts again.
// Invariant: every process it started is ended (SIGCONT, then SIGKILL, then reaped) by its pid when it goes; every
// wait polls with a bound. Under mutual TLS every node has a loopback host of its own (127.0.0.11, .12, ...) and a
// certificate naming only it, and the launcher's clients present a certificate of the same authority.
// Used by tests/programs (and bench/ with OBRIDBD_CLUSTER_NO_POWER_LOSS: no cut).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/kavrin_client.h"
#include "support/test_certs.h"
#include "support/test_ports.h"
#include "support/test_temp_dir.h"
#ifndef OBRIDBD_CLUSTER_NO_POWER_LOSS
#include "wal/wal_durability_check.h"
#endif

#ifndef OBRIDBD_PATH
#error "OBRIDBD_PATH names the daemon binary (tests/CMakeLists.txt)"
#endif

namespace obridbd_cluster {

// Shared by every node unless a test overrides it in ClusterOptions::common.
struct ClusterOptions {
  uint32_t nodes = 3;
  // Short timings so a lost leader is replaced within a second; the skew bound must stay below 2 * heartbeat.
  uint32_t heartbeat_ms = 30;
  uint32_t election_min_ms = 200;
  uint32_t election_max_ms = 400;
  // Extra configuration lines for every node (after the launcher's own; a repeated key takes the last value).
  std::string common;
  // Each start records the node's syncs in a power-loss ledger, so cut_to_synced() can model a power loss.
  bool power_loss = true;
  const char* prefix = "obridbd-cluster";
  // Every port (client, query, fabric, heartbeat) speaks TLS and asks for the peer's certificate.
  bool mtls = false;
};

// Where a node dials one peer's fabric, heartbeat and query ports: 0 is the peer's own port, anything else a port
// that stands for it (a relay of the chaos run).
struct PeerPorts {
  uint16_t fabric = 0, heartbeat = 0, query = 0;
};

struct NodeProcess {
  uint32_t id = 0;
  uint16_t client_port = 0, fabric_port = 0, heartbeat_port = 0, query_port = 0;
  std::unique_ptr<test_support::TempDir> dir;  // config, log, output and the data directory
  std::string data_dir, config_path, log_path, out_path;
  std::string extra;                       // this node's own extra lines (after the common ones)
  std::map<uint32_t, PeerPorts> peer_via;  // by peer id; a peer absent here is dialled at its own ports
  pid_t pid = -1;
  bool stopped = false;  // SIGSTOPped by the launcher and not continued yet
  int last_status = -1;  // wait status of the last exit reaped
#ifndef OBRIDBD_CLUSTER_NO_POWER_LOSS
  std::unique_ptr<waltest::PowerLoss> power_loss;  // the ledger of the current (or last) run
#endif
  std::unique_ptr<test_support::TestIdentity> cert;  // under mutual TLS: the node's certificate
};

inline std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline size_t count_text(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    n++;
  return n;
}

// Polls cond every 10 ms until it holds or timeout_ms passed: whether it held.
inline bool poll_until(int timeout_ms, const std::function<bool()>& cond) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A node's answer to a digest cut asked at seq 1 with a short wait: answered, and either the seq it has applied
// (seq 1 was too late there) or that it is still catching up (a node that has not applied past seq 1 arms or
// captures its cut there instead).
struct AppliedProbe {
  bool answered = false;
  bool catching_up = false;
  uint64_t applied = 0;
};

// The seq every node has applied once all of them are past seq 1 and agree (bounded), else the highest any has: a
// follower may apply a committed frame before the leader does, and one still catching up applies frames already
// committed, so no single node's applied seq names a seq that no node passes before a cut at the next is armed.
// Until every node is past seq 1 the probes themselves arm cuts there, which meet a waiter's cut as busy. 0 when a
// probe was not answered (the probe reports why).
inline uint64_t settled_applied_seq(uint32_t nodes, const std::function<AppliedProbe(uint32_t id)>& probe) {
  uint64_t highest = 0;
  for (int round = 0; round < 100; round++) {
    uint64_t lowest = UINT64_MAX;
    highest = 0;
    bool catching_up = false;
    for (uint32_t id = 1; id <= nodes; id++) {
      AppliedProbe p = probe(id);
      if (!p.answered) return 0;
      if (p.catching_up) {
        catching_up = true;
        continue;
      }
      lowest = std::min(lowest, p.applied);
      highest = std::max(highest, p.applied);
    }
    if (!catching_up && lowest == highest) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return highest;
}

class ObridbdCluster {
 public:
  explicit ObridbdCluster(ClusterOptions options = ClusterOptions()) : opts_(std::move(options)) {
    std::vector<uint16_t> ports = test_support::free_ports(4 * size_t(opts_.nodes));
    for (uint32_t id = 1; id <= opts_.nodes; id++) {
      auto n = std::make_unique<NodeProcess>();
      n->id = id;
      n->client_port = ports[4 * (id - 1)];
      n->fabric_port = ports[4 * (id - 1) + 1];
      n->heartbeat_port = ports[4 * (id - 1) + 2];
      n->query_port = ports[4 * (id - 1) + 3];
      n->dir = std::make_unique<test_support::TempDir>(opts_.prefix);
      n->data_dir = n->dir->file("data");
      n->config_path = n->dir->file("node.toml");
      n->log_path = n->dir->file("node.log");
      n->out_path = n->dir->file("out.txt");
      mkdir(n->data_dir.c_str(), 0700);
      nodes_.push_back(std::move(n));
    }
    if (opts_.mtls) issue_certificates();
  }
  ~ObridbdCluster() {
    for (auto& n : nodes_)
      end_by_pid(*n);
  }
  ObridbdCluster(const ObridbdCluster&) = delete;
  ObridbdCluster& operator=(const ObridbdCluster&) = delete;

  uint32_t size() const { return uint32_t(nodes_.size()); }
  NodeProcess& node(uint32_t id) { return *nodes_.at(id - 1); }
  const ClusterOptions& options() const { return opts_; }

  // The configuration of node id: its ports, directories and timings, then every other node as a peer, then the
  // common and the node's own extra lines.
  std::string config_text(uint32_t id) const {
    const NodeProcess& n = *nodes_.at(id - 1);
    std::ostringstream c;
    c << "node_id = " << id << "\n"
      << "node_addr = \"" << host(id) << ":" << n.client_port << "\"\n"
      << "fabric_port = " << n.fabric_port << "\n"
      << "heartbeat_port = " << n.heartbeat_port << "\n"
      << "query_port = " << n.query_port << "\n"
      << "data_dir = \"" << n.data_dir << "\"\n"
      << "log_sink = \"file:" << n.log_path << "\"\n"
      << "unauthenticated_role = \"ledger-operator\"\n"
      // No test may depend on the free space of the machine it runs on, nor on how fast its disk syncs while other
      // tests load it: a write is answered late (ERR_WAL_TIMEOUT, then retried) only past 2 s, not 100 ms.
      << "disk_min_free_pct = 0\ndisk_min_free_bytes = 0\nwal_write_timeout_us = 2000000\n"
      << "replica_count = " << (nodes_.size() - 1) << "\n"
      << "raft_heartbeat_ms = " << opts_.heartbeat_ms << "\n"
      << "raft_election_min_ms = " << opts_.election_min_ms << "\n"
      << "raft_election_max_ms = " << opts_.election_max_ms << "\n"
      << "cluster_clock_skew_max_ms = " << std::max<uint32_t>(1, opts_.heartbeat_ms / 2) << "\n";
    for (const auto& p : nodes_) {
      if (p->id == id) continue;
      auto via = n.peer_via.find(p->id);
      PeerPorts ports = via != n.peer_via.end() ? via->second : PeerPorts{};
      c << "peer_" << p->id << " = \"" << host(p->id) << ":" << p->client_port << "\"\n"
        << "peer_" << p->id << "_heartbeat = \"" << host(p->id) << ":"
        << (ports.heartbeat != 0 ? ports.heartbeat : p->heartbeat_port) << "\"\n"
        << "peer_" << p->id << "_fabric = \"" << host(p->id) << ":"
        << (ports.fabric != 0 ? ports.fabric : p->fabric_port) << "\"\n"
        << "peer_" << p->id << "_query = \"" << host(p->id) << ":" << (ports.query != 0 ? ports.query : p->query_port)
        << "\"\n";
    }
    if (opts_.mtls) {
      c << "network_tls_enabled = 1\nnetwork_mtls_required = 1\n"
        << "network_tls_cert_file = \"" << n.cert->cert_path << "\"\n"
        << "network_tls_key_file = \"" << n.cert->key_path << "\"\n"
        << "network_tls_ca_file = \"" << ca_->cert_path()
        << "\"\n"
        // A client certificate's principal gets the default role: the launcher's clients must write.
        << "default_role = \"ledger-operator\"\n";
    }
    c << opts_.common << n.extra;
    return c.str();
  }

  // Under mutual TLS the cluster's authority, which can issue further client certificates; null otherwise.
  test_support::TestCa* ca() const { return ca_.get(); }

  // The loopback host node id listens on.
  std::string host(uint32_t id) const { return opts_.mtls ? "127.0.0.1" + std::to_string(id) : "127.0.0.1"; }

  // Client options for the launcher's nodes: defaults, short time-outs, and under mutual TLS the authority and the
  // client certificate (the strings stay owned by the launcher). host and port are the caller's.
  void client_options(KavrinClientOptions* o, int timeout_ms) const {
    kavrin_client_options_defaults(o);
    o->connect_timeout_ms = timeout_ms;
    o->read_timeout_ms = timeout_ms;
    o->write_timeout_ms = timeout_ms;
    if (!opts_.mtls) return;
    o->tls_enabled = 1;
    o->tls_ca_file = ca_->cert_path().c_str();
    o->tls_cert_file = client_cert_->cert_path.c_str();
    o->tls_key_file = client_cert_->key_path.c_str();
  }

  // A client of node id's port (its client port when 0): whether it connected (h is closed when it did not).
  bool connect(uint32_t id, KavrinClientHandle* h, uint16_t port = 0, int timeout_ms = 1000) const {
    const NodeProcess& n = *nodes_.at(id - 1);
    std::string where = host(id);
    KavrinClientOptions o;
    client_options(&o, timeout_ms);
    o.host = where.c_str();
    o.port = port != 0 ? port : n.client_port;
    kavrin_client_init(h);
    if (kavrin_client_connect(h, &o) == 0) return true;
    kavrin_client_close(h);
    return false;
  }

  // Writes node id's configuration and forks obridbd on it (env: extra NAME=value entries). The child's output
  // goes to out.txt; it gets SIGKILL when the starting thread ends, so a crashed test leaves no node behind.
  bool start(uint32_t id, const std::vector<std::string>& env = {}) {
    NodeProcess& n = node(id);
    if (n.pid > 0) return false;
    std::ofstream(n.config_path) << config_text(id);
    std::vector<std::string> child_env = env;
#ifndef OBRIDBD_CLUSTER_NO_POWER_LOSS
    if (opts_.power_loss) {
      // What is on disk now counts as durable: the node starts from it.
      n.power_loss = std::make_unique<waltest::PowerLoss>(n.data_dir);
      child_env.push_back("OBRIDB_TEST_POWER_LOSS_LEDGER=" + n.power_loss->ledger_path);
    }
#endif
    ready_before_[id] = count_text(read_text(n.log_path), READY_LINE);
    pid_t parent = getpid();
    pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(126);
      int fd = open(n.out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      if (chdir(n.dir->path.c_str()) != 0) _exit(125);  // never discover a stray ./obridb.toml
      for (const std::string& e : child_env)
        putenv(strdup(e.c_str()));
      execl(OBRIDBD_PATH, OBRIDBD_PATH, "--config", n.config_path.c_str(), (char*)nullptr);
      _exit(127);
    }
    n.pid = child;
    n.stopped = false;
    return true;
  }

  // Waits until the run started last logged that it is ready; false after the bound or when it exited.
  bool wait_ready(uint32_t id, int timeout_ms = 60000) {
    NodeProcess& n = node(id);
    bool ready = false;
    poll_until(timeout_ms, [&] {
      if (n.pid <= 0 || reap(n)) return true;  // gone: it will not become ready
      ready = count_text(read_text(n.log_path), READY_LINE) > ready_before_[id];
      return ready;
    });
    return ready;
  }

  bool start_all(const std::vector<std::string>& env = {}) {
    for (uint32_t id = 1; id <= size(); id++)
      if (!start(id, env)) return false;
    for (uint32_t id = 1; id <= size(); id++)
      if (!wait_ready(id)) return false;
    return true;
  }

  // True once the process is gone (reaped now or before); its wait status in last_status.
  bool reap(NodeProcess& n) {
    if (n.pid <= 0) return true;
    int status = 0;
    if (waitpid(n.pid, &status, WNOHANG) != n.pid) return false;
    n.last_status = status;
    n.pid = -1;
    n.stopped = false;
    return true;
  }
  bool running(uint32_t id) { return !reap(node(id)); }

  // Waits (bounded) for node id to exit by itself: its wait status, or -1 (it is then killed).
  int wait_exit(uint32_t id, int timeout_ms) {
    NodeProcess& n = node(id);
    if (poll_until(timeout_ms, [&] { return reap(n); })) return n.last_status;
    end_by_pid(n);
    return -1;
  }

  // kill -9 by pid and reap: the wait status.
  int kill9(uint32_t id) {
    NodeProcess& n = node(id);
    if (n.pid <= 0) return n.last_status;
    kill(n.pid, SIGKILL);
    int status = -1;
    waitpid(n.pid, &status, 0);  // SIGKILL ends even a stopped process
    n.pid = -1;
    n.stopped = false;
    n.last_status = status;
    return status;
  }
  // SIGTERM by pid: the wait status of the orderly exit, or -1 after the bound (then killed).
  int terminate(uint32_t id, int timeout_ms = 30000) {
    NodeProcess& n = node(id);
    if (n.pid <= 0) return n.last_status;
    if (n.stopped) cont(id);
    kill(n.pid, SIGTERM);
    return wait_exit(id, timeout_ms);
  }
  void stop(uint32_t id) {
    NodeProcess& n = node(id);
    if (n.pid > 0 && kill(n.pid, SIGSTOP) == 0) n.stopped = true;
  }
  void cont(uint32_t id) {
    NodeProcess& n = node(id);
    if (n.pid > 0 && kill(n.pid, SIGCONT) == 0) n.stopped = false;
  }

#ifndef OBRIDBD_CLUSTER_NO_POWER_LOSS
  // A power loss of a node that is gone: every file of its data directory cut back to what its last completed sync
  // covered (a file no sync covered removed). Answers the bytes dropped; the files changed in *files when given.
  uint64_t cut_to_synced(uint32_t id, uint32_t* files = nullptr) {
    NodeProcess& n = node(id);
    uint64_t dropped = 0;
    uint32_t changed = 0;
    if (n.pid <= 0 && n.power_loss) changed = n.power_loss->apply_under(n.data_dir, SIZE_MAX, &dropped);
    if (files != nullptr) *files = changed;
    return dropped;
  }
#endif

  // The cluster status node id answers (ok false when it does not answer within timeout_ms).
  KavrinClusterStatus status(uint32_t id, bool* ok, int timeout_ms = 1000) {
    KavrinClusterStatus st{};
    *ok = false;
    NodeProcess& n = node(id);
    if (n.pid <= 0 || n.stopped) return st;
    KavrinClientHandle h;
    if (!connect(id, &h, 0, timeout_ms)) return st;
    if (kavrin_get_cluster_status(&h, &st) == 0) *ok = true;
    kavrin_client_close(&h);
    return st;
  }

  // The leader every answering node agrees on now: a node that reports itself leader, named leader by a majority of
  // the cluster in its term. 0 when there is none.
  uint32_t agreed_leader() {
    std::vector<KavrinClusterStatus> answers;
    for (uint32_t id = 1; id <= size(); id++) {
      bool ok = false;
      KavrinClusterStatus st = status(id, &ok, 500);
      if (ok) answers.push_back(st);
    }
    for (const KavrinClusterStatus& self : answers) {
      if (self.role != 0 || self.leader_id != self.node_id) continue;
      uint32_t votes = 0;
      for (const KavrinClusterStatus& other : answers)
        if (other.leader_id == self.node_id && other.current_term == self.current_term) votes++;
      if (votes > size() / 2) return self.node_id;
    }
    return 0;
  }
  // Polls for an agreed leader: its id, or 0 after the bound.
  uint32_t wait_leader(int timeout_ms = 20000, uint32_t not_this = 0) {
    uint32_t leader = 0;
    poll_until(timeout_ms, [&] {
      leader = agreed_leader();
      return leader != 0 && leader != not_this;
    });
    return leader != not_this ? leader : 0;
  }

  // "<host>:<client port>,..." of every node, for the leader-following client.
  std::string node_list() const {
    std::string out;
    // Appended piece by piece: GCC 12's Release build warns (-Wrestrict, wrongly) on "," + a temporary string.
    for (const auto& n : nodes_) {
      if (!out.empty()) out += ",";
      out += host(n->id) + ":" + std::to_string(n->client_port);
    }
    return out;
  }

  std::string log_text(uint32_t id, size_t tail = 200000) {
    std::string text = read_text(node(id).log_path) + read_text(node(id).out_path);
    return text.size() > tail ? text.substr(text.size() - tail) : text;
  }
  // Every node's state, its last warnings and errors, its last log lines and the end of its output, for a failure
  // message (about lines_each lines of each).
  std::string dump(size_t lines_each = 40) {
    std::ostringstream out;
    for (auto& n : nodes_) {
      reap(*n);
      std::vector<std::string> lines, warned;
      std::istringstream in(read_text(n->log_path));
      for (std::string line; std::getline(in, line) && lines.size() < 10000000;) {
        if (line.find(" WARN ") != std::string::npos || line.find(" ERROR ") != std::string::npos ||
            line.find(" FATAL ") != std::string::npos)
          warned.push_back(line);
        lines.push_back(line);
      }
      auto tail = [&](const std::vector<std::string>& v, size_t k) {
        for (size_t i = v.size() > k ? v.size() - k : 0; i < v.size(); i++)
          out << "  " << v[i].substr(0, 600) << "\n";
      };
      out << "--- node " << n->id << " pid " << n->pid << (n->stopped ? " (stopped)" : "") << " last status "
          << n->last_status << "; warnings and errors:\n";
      tail(warned, lines_each);
      out << "--- node " << n->id << " last lines:\n";
      tail(lines, lines_each / 4 + 1);
      // The output holds the configuration banner (box-drawing lines) and whatever the node printed outside its log.
      std::vector<std::string> printed;
      std::istringstream o(read_text(n->out_path));
      for (std::string line; std::getline(o, line) && printed.size() < 10000000;)
        if (!line.empty() && uint8_t(line[0]) != 0xe2) printed.push_back(line);
      out << "--- node " << n->id << " output tail:\n";
      // A sanitizer report is shown from its first line: its end names only where the thread was created.
      size_t report = printed.size();
      for (size_t i = 0; i < printed.size(); i++)
        if (printed[i].find("ERROR: AddressSanitizer") != std::string::npos ||
            printed[i].find("ERROR: LeakSanitizer") != std::string::npos ||
            printed[i].find("runtime error:") != std::string::npos) {
          report = i;
          break;
        }
      if (report < printed.size()) {
        for (size_t i = report; i < printed.size() && i < report + 80; i++)
          out << "  " << printed[i].substr(0, 600) << "\n";
      } else {
        tail(printed, 5);
      }
    }
    return out.str();
  }

  static constexpr const char* READY_LINE = "ObriDB Engine ready";

 private:
  // One authority; a certificate per node naming its host only, and one for the launcher's clients.
  void issue_certificates() {
    cert_dir_ = std::make_unique<test_support::TempDir>(opts_.prefix);
    ca_ = std::make_unique<test_support::TestCa>(cert_dir_->path, "cluster-ca");
    test_support::TestCertSpec client_spec;
    client_spec.common_name = "cluster test client";
    client_spec.ip_names = {"127.0.0.1"};
    client_cert_ = std::make_unique<test_support::TestIdentity>(ca_->issue("client", client_spec));
    for (auto& n : nodes_) {
      test_support::TestCertSpec spec;
      spec.common_name = "node " + std::to_string(n->id);
      spec.ip_names = {host(n->id)};
      n->cert = std::make_unique<test_support::TestIdentity>(ca_->issue("node-" + std::to_string(n->id), spec));
    }
  }

  static void end_by_pid(NodeProcess& n) {
    if (n.pid <= 0) return;
    kill(n.pid, SIGCONT);  // a stopped node must run to be reaped cleanly
    kill(n.pid, SIGKILL);
    int status = 0;
    waitpid(n.pid, &status, 0);
    n.last_status = status;
    n.pid = -1;
    n.stopped = false;
  }

  ClusterOptions opts_;
  std::unique_ptr<test_support::TempDir> cert_dir_;
  std::unique_ptr<test_support::TestCa> ca_;
  std::unique_ptr<test_support::TestIdentity> client_cert_;
  std::vector<std::unique_ptr<NodeProcess>> nodes_;
  std::map<uint32_t, size_t> ready_before_;
};

}  // namespace obridbd_cluster
