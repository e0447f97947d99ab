// Three cluster nodes as separate processes on loopback (cluster_node_main, no engine): exactly one leader; a
// killed leader is replaced and rejoins as a follower when restarted; a stopped leader is replaced and steps down
// at the higher term when continued; a leader sent SIGTERM hands leadership to another before its budget ends.
// Every case runs twice: with plain control links, and with heartbeat mutual TLS, each node on a loopback host of
// its own with a certificate for it (where a HELLO in the clear is also shown to be refused).
// Waits only by polling the nodes' output with a bound; every process is ended by its pid.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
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
#include <vector>

#include "cluster/ledger_cluster.h"
#include "support/test_certs.h"
#include "support/test_ports.h"
#include "support/test_temp_dir.h"

#ifndef CLUSTER_NODE_MAIN_PATH
#error "CLUSTER_NODE_MAIN_PATH names the node program (tests/CMakeLists.txt)"
#endif

namespace {

constexpr uint32_t NODES = 3;
constexpr uint32_t HEARTBEAT_MS = 20, ELECTION_MIN_MS = 100, ELECTION_MAX_MS = 200;
// A leader among three fresh processes: many election timeouts, sanitizer start-up included.
constexpr int LEADER_WAIT_MS = 8000;

struct NodeState {
  std::string role;  // "" before the first line
  uint64_t term = 0;
  uint32_t leader = 0;
};

// One node process: its configuration, data dir and output; started and ended by the test.
struct NodeProc {
  uint32_t node_id = 0;
  std::unique_ptr<test_support::TempDir> dir;
  std::string config_path;
  pid_t pid = -1;
  int out_fd = -1;
  std::string partial;
  std::vector<std::string> lines;
  NodeState state;
  int handoff = -2;      // the "handoff=" line's value, -2 before it
  uint32_t targets = 0;  // the last "targets=" line's value

  bool start() {
    int fds[2];
    if (pipe(fds) != 0) return false;
    std::string log = dir->file("node.log");
    pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
      dup2(fds[1], STDOUT_FILENO);
      int err_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (err_fd >= 0) dup2(err_fd, STDERR_FILENO);
      close(fds[0]);
      close(fds[1]);
      execl(CLUSTER_NODE_MAIN_PATH, CLUSTER_NODE_MAIN_PATH, config_path.c_str(), (char*)nullptr);
      _exit(127);
    }
    close(fds[1]);
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    out_fd = fds[0];
    pid = child;
    partial.clear();
    state = NodeState{};
    handoff = -2;
    targets = 0;
    return true;
  }

  // Reads what is there without waiting; parses every complete line.
  void drain() {
    if (out_fd < 0) return;
    char buf[4096];
    for (int rounds = 0; rounds < 64; rounds++) {
      ssize_t n = read(out_fd, buf, sizeof(buf));
      if (n <= 0) break;
      partial.append(buf, size_t(n));
    }
    size_t at;
    while ((at = partial.find('\n')) != std::string::npos) {
      std::string line = partial.substr(0, at);
      partial.erase(0, at + 1);
      lines.push_back(line);
      char role[32] = {};
      unsigned long long term = 0;
      unsigned leader = 0;
      int result = 0;
      unsigned count = 0;
      if (sscanf(line.c_str(), "role=%31s term=%llu leader=%u", role, &term, &leader) == 3) {
        state.role = role;
        state.term = term;
        state.leader = leader;
      } else if (sscanf(line.c_str(), "handoff=%d", &result) == 1) {
        handoff = result;
      } else if (sscanf(line.c_str(), "targets=%u", &count) == 1) {
        targets = count;
      }
    }
  }

  // Sends sig and, for a signal that ends the process, reaps it within 10 s (then SIGKILL). Answers the exit
  // status, or -1 when it did not exit by itself.
  int end(int sig) {
    if (pid <= 0) return -1;
    kill(pid, sig);
    int status = -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid) break;
      drain();
      pollfd p{out_fd, POLLIN, 0};
      poll(&p, 1, 10);
    }
    if (waitpid(pid, &status, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      status = -1;
    }
    drain();
    close(out_fd);
    out_fd = -1;
    pid = -1;
    return status;
  }

  std::string log_text() const {
    std::ifstream in(dir->file("node.log"));
    std::stringstream s;
    s << in.rdbuf();
    std::string text = s.str();
    return text.size() > 300000 ? text.substr(text.size() - 300000) : text;
  }
};

// How the nodes' control links run.
enum class Links { PLAIN, HEARTBEAT_MTLS };

class ClusterProcesses : public ::testing::TestWithParam<Links> {
 protected:
  std::vector<NodeProc> nodes{NODES};
  std::unique_ptr<test_support::TempDir> cert_dir;
  std::unique_ptr<test_support::TestCa> ca;
  std::vector<uint16_t> heartbeat_ports;

  static bool mtls() { return GetParam() == Links::HEARTBEAT_MTLS; }
  // Under mutual TLS every node has a host of its own, so a certificate proves one node only.
  static std::string host(uint32_t id) { return mtls() ? "127.0.0.1" + std::to_string(id) : "127.0.0.1"; }

  void SetUp() override {
    if (mtls()) {
      cert_dir = std::make_unique<test_support::TempDir>("cproc-certs");
      ca = std::make_unique<test_support::TestCa>(cert_dir->path, "cluster-ca");
    }
    // Client, heartbeat, fabric and query ports for every node, chosen together so none repeats.
    std::vector<uint16_t> ports = test_support::free_ports(4 * NODES);
    auto client = [&](uint32_t id) { return ports[4 * (id - 1)]; };
    auto heartbeat = [&](uint32_t id) { return ports[4 * (id - 1) + 1]; };
    auto fabric = [&](uint32_t id) { return ports[4 * (id - 1) + 2]; };
    auto query = [&](uint32_t id) { return ports[4 * (id - 1) + 3]; };
    for (uint32_t id = 1; id <= NODES; id++) {
      NodeProc& n = nodes[id - 1];
      n.node_id = id;
      n.dir = std::make_unique<test_support::TempDir>("cproc");
      std::ostringstream c;
      c << "node_id = " << id << "\n"
        << "node_addr = \"" << host(id) << ":" << client(id) << "\"\n"
        << "heartbeat_port = " << heartbeat(id) << "\n"
        << "fabric_port = " << fabric(id) << "\n"
        << "query_port = " << query(id) << "\n"
        << "data_dir = \"" << n.dir->path << "\"\n"
        << "raft_heartbeat_ms = " << HEARTBEAT_MS << "\n"
        << "raft_election_min_ms = " << ELECTION_MIN_MS << "\n"
        << "raft_election_max_ms = " << ELECTION_MAX_MS << "\n"
        << "cluster_clock_skew_max_ms = 10\n"
        << "heartbeat_io_timeout_ms = 10\n"
        << "leader_step_down_ms = 400\n";
      if (mtls()) {
        test_support::TestCertSpec spec;
        spec.common_name = "node " + std::to_string(id);
        spec.ip_names = {host(id)};
        test_support::TestIdentity cert = ca->issue("node-" + std::to_string(id), spec);
        c << "heartbeat_tls_enabled = 1\n"
          << "heartbeat_mtls_required = 1\n"
          << "network_tls_cert_file = \"" << cert.cert_path << "\"\n"
          << "network_tls_key_file = \"" << cert.key_path << "\"\n"
          << "network_tls_ca_file = \"" << ca->cert_path() << "\"\n";
      }
      for (uint32_t p = 1; p <= NODES; p++) {
        if (p == id) continue;
        c << "peer_" << p << " = \"" << host(p) << ":" << client(p) << "\"\n"
          << "peer_" << p << "_heartbeat = \"" << host(p) << ":" << heartbeat(p) << "\"\n"
          << "peer_" << p << "_fabric = \"" << host(p) << ":" << fabric(p) << "\"\n";
      }
      n.config_path = n.dir->file("node.toml");
      std::ofstream(n.config_path) << c.str();
    }
    for (uint32_t id = 1; id <= NODES; id++)
      heartbeat_ports.push_back(heartbeat(id));
    for (NodeProc& n : nodes)
      ASSERT_TRUE(n.start()) << "cannot start node " << n.node_id;
  }

  void TearDown() override {
    for (NodeProc& n : nodes) {
      if (n.pid <= 0) continue;
      kill(n.pid, SIGCONT);  // a stopped node must run to take SIGKILL's reaping cleanly
      n.end(SIGKILL);
    }
  }

  // Polls every node's output until cond holds, for at most timeout_ms; a node that exits by itself ends the wait
  // at once (false, with its status in the dump).
  bool wait_for(int timeout_ms, const std::function<bool()>& cond) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      std::vector<pollfd> fds;
      for (NodeProc& n : nodes) {
        n.drain();
        int status = 0;
        if (n.pid > 0 && waitpid(n.pid, &status, WNOHANG) == n.pid) {
          n.drain();
          close(n.out_fd);
          n.out_fd = -1;
          n.pid = -1;
          exits_ += "node " + std::to_string(n.node_id) + " exited by itself (status " + std::to_string(status) + ")\n";
          return false;
        }
        if (n.out_fd >= 0) fds.push_back({n.out_fd, POLLIN, 0});
      }
      if (cond()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      poll(fds.data(), fds.size(), 10);
    }
  }

  // The one node every running node names as leader, itself reporting leader of that term; 0 otherwise.
  uint32_t agreed_leader(const std::vector<uint32_t>& among) {
    uint32_t leader = 0;
    for (uint32_t id : among) {
      const NodeState& s = nodes[id - 1].state;
      if (s.leader == 0) return 0;
      if (leader != 0 && s.leader != leader) return 0;
      leader = s.leader;
    }
    // A leader that is no longer among them (killed) is only what the others last heard.
    if (leader == 0 || std::find(among.begin(), among.end(), leader) == among.end()) return 0;
    const NodeState& l = nodes[leader - 1].state;
    if (l.role != "leader") return 0;
    for (uint32_t id : among)
      if (nodes[id - 1].state.term != l.term) return 0;
    return leader;
  }

  std::vector<uint32_t> running() {
    std::vector<uint32_t> out;
    for (NodeProc& n : nodes)
      if (n.pid > 0) out.push_back(n.node_id);
    return out;
  }

  // Every term at most one leader, across every line any node printed.
  std::string two_leaders_in_a_term() {
    std::map<uint64_t, uint32_t> leader_of;
    for (NodeProc& n : nodes)
      for (const std::string& line : n.lines) {
        char role[32] = {};
        unsigned long long term = 0;
        unsigned leader = 0;
        if (sscanf(line.c_str(), "role=%31s term=%llu leader=%u", role, &term, &leader) != 3) continue;
        if (std::string(role) != "leader") continue;
        auto [it, fresh] = leader_of.emplace(term, n.node_id);
        if (!fresh && it->second != n.node_id)
          return "term " + std::to_string(term) + " led by " + std::to_string(it->second) + " and " +
                 std::to_string(n.node_id);
      }
    return "";
  }

  std::string exits_;

  std::string dump() {
    std::ostringstream out;
    out << exits_;
    for (NodeProc& n : nodes) {
      out << "--- node " << n.node_id << " (pid " << n.pid << ") output:\n";
      for (const std::string& l : n.lines)
        out << "  " << l << "\n";
      out << "--- node " << n.node_id << " log tail:\n" << n.log_text() << "\n";
    }
    return out.str();
  }

  // Waits for one agreed leader among the running nodes and answers it (0 after the bound, with a failure).
  uint32_t expect_one_leader(const char* when) {
    uint32_t leader = 0;
    bool found = wait_for(LEADER_WAIT_MS, [&] { return (leader = agreed_leader(running())) != 0; });
    EXPECT_TRUE(found) << "no agreed leader " << when << " within " << LEADER_WAIT_MS << " ms ("
                       << LEADER_WAIT_MS / ELECTION_MAX_MS << " election timeouts)\n"
                       << dump();
    return found ? leader : 0;
  }
};

// A TCP connection from one loopback host to another's port; -1 when it cannot be made.
int connect_from(const std::string& source, const std::string& host, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (fd < 0 || inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
      inet_pton(AF_INET, host.c_str(), &to.sin_addr) != 1 ||
      bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

TEST_P(ClusterProcesses, ExactlyOneLeader) {
  uint32_t leader = expect_one_leader("after the start");
  if (leader == 0) return;
  if (mtls()) {
    // A HELLO in the clear that claims to be node 1, sent to node 3 from node 1's own host: the port speaks only
    // TLS, so it is refused at the handshake and cannot take node 1's link over.
    int fd = connect_from(host(1), host(3), heartbeat_ports[2]);
    ASSERT_GE(fd, 0) << strerror(errno);
    uint8_t hello[CLUSTER_TCP_HELLO_WIRE];
    cluster_tcp_hello_encode(hello, 1);
    EXPECT_EQ(send(fd, hello, sizeof(hello), MSG_NOSIGNAL), ssize_t(sizeof(hello)));
    bool refused = wait_for(LEADER_WAIT_MS, [&] {
      return nodes[2].log_text().find("[heartbeat] TLS accept failed: ") != std::string::npos;
    });
    close(fd);
    EXPECT_TRUE(refused) << "node 3 did not refuse a HELLO in the clear\n" << dump();
  }
  // Ten more election timeouts: the leader holds and no term ever had two leaders.
  uint64_t term = nodes[leader - 1].state.term;
  wait_for(10 * ELECTION_MAX_MS, [] { return false; });
  EXPECT_EQ(two_leaders_in_a_term(), "") << dump();
  EXPECT_EQ(agreed_leader(running()), leader) << dump();
  EXPECT_EQ(nodes[leader - 1].state.term, term) << "a quiet cluster changed its term\n" << dump();
}

TEST_P(ClusterProcesses, KilledLeaderIsReplacedAndRejoinsAsFollower) {
  uint32_t old_leader = expect_one_leader("after the start");
  if (old_leader == 0) return;
  uint64_t old_term = nodes[old_leader - 1].state.term;
  nodes[old_leader - 1].end(SIGKILL);
  uint32_t successor = expect_one_leader("after kill -9 of the leader");
  if (successor == 0) return;
  EXPECT_NE(successor, old_leader);
  EXPECT_GT(nodes[successor - 1].state.term, old_term);
  ASSERT_TRUE(nodes[old_leader - 1].start());
  NodeProc& back = nodes[old_leader - 1];
  bool rejoined = wait_for(LEADER_WAIT_MS, [&] {
    return back.state.role == "follower" && back.state.leader == successor &&
           back.state.term == nodes[successor - 1].state.term;
  });
  EXPECT_TRUE(rejoined) << "the restarted node did not follow node " << successor << "\n" << dump();
  EXPECT_EQ(agreed_leader(running()), successor) << dump();
  EXPECT_EQ(two_leaders_in_a_term(), "") << dump();
}

TEST_P(ClusterProcesses, StoppedLeaderIsReplacedAndStepsDownWhenContinued) {
  uint32_t old_leader = expect_one_leader("after the start");
  if (old_leader == 0) return;
  uint64_t old_term = nodes[old_leader - 1].state.term;
  NodeProc& stopped = nodes[old_leader - 1];
  kill(stopped.pid, SIGSTOP);
  std::vector<uint32_t> others;
  for (uint32_t id : running())
    if (id != old_leader) others.push_back(id);
  uint32_t successor = 0;
  bool elected = wait_for(LEADER_WAIT_MS, [&] { return (successor = agreed_leader(others)) != 0; });
  ASSERT_TRUE(elected) << "no leader among the others while node " << old_leader << " was stopped\n" << dump();
  uint64_t new_term = nodes[successor - 1].state.term;
  EXPECT_GT(new_term, old_term);
  // Several election timeouts more with the old leader still stopped.
  wait_for(5 * ELECTION_MAX_MS, [] { return false; });
  kill(stopped.pid, SIGCONT);
  bool stepped_down = wait_for(LEADER_WAIT_MS, [&] {
    return stopped.state.role == "follower" && stopped.state.term >= nodes[successor - 1].state.term &&
           stopped.state.leader != old_leader && stopped.state.leader != 0;
  });
  EXPECT_TRUE(stepped_down) << "the continued old leader did not step down at the higher term\n" << dump();
  EXPECT_EQ(two_leaders_in_a_term(), "") << dump();
}

TEST_P(ClusterProcesses, TerminatedLeaderHandsLeadershipOffWithinItsBudget) {
  uint32_t old_leader = expect_one_leader("after the start");
  if (old_leader == 0) return;
  // The followers are eligible targets once the leader has heard both acknowledge its term: a follower that has
  // just learnt of a new term may take its first acknowledgement past many heartbeats on a slow disk.
  NodeProc& leading = nodes[old_leader - 1];
  bool heard = wait_for(LEADER_WAIT_MS, [&] { return leading.targets == NODES - 1; });
  ASSERT_TRUE(heard) << "the leader never counted both followers as hand-off targets\n" << dump();
  uint64_t old_term = leading.state.term;
  int status = nodes[old_leader - 1].end(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << dump();
  // Before it exited the old leader ordered a successor and saw it lead the next term. It cannot see it serving
  // (the hand-off's 1) until leaders report themselves admission-ready, which comes with log replication.
  NodeProc& old = nodes[old_leader - 1];
  EXPECT_NE(old.handoff, -2) << "no hand-off result printed\n" << dump();
  EXPECT_NE(old.log_text().find("orderly shutdown: handing leadership of term " + std::to_string(old_term)),
            std::string::npos)
      << dump();
  EXPECT_EQ(old.state.role, "follower") << dump();
  EXPECT_EQ(old.state.term, old_term + 1) << dump();
  uint32_t successor = expect_one_leader("after the hand-off");
  if (successor == 0) return;
  EXPECT_NE(successor, old_leader);
  EXPECT_EQ(old.state.leader, successor) << "the old leader did not see its successor lead\n" << dump();
  EXPECT_EQ(nodes[successor - 1].state.term, old_term + 1) << "the hand-off took more than one term\n" << dump();
  EXPECT_EQ(two_leaders_in_a_term(), "") << dump();
}

INSTANTIATE_TEST_SUITE_P(ControlLinks, ClusterProcesses, ::testing::Values(Links::PLAIN, Links::HEARTBEAT_MTLS),
                         [](const ::testing::TestParamInfo<Links>& info) {
                           return info.param == Links::PLAIN ? "Plain" : "HeartbeatMtls";
                         });

}  // namespace
