// A cluster node without an engine, for the process tests: loads a configuration file as the daemon does, runs
// cluster_init and cluster_start, prints "role=<name> term=<t> leader=<id>" (flushed) whenever one of them changes,
// and while leading "targets=<n>" whenever the number of peers a hand-off could order changes, and on SIGTERM hands
// leadership off ("handoff=<result>"), stops the cluster threads and exits 0. Invariant: the signal is taken
// synchronously by the main thread (blocked in every thread), so no handler runs cluster code. Run by
// test_cluster_processes.cpp; never installed.
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <memory>

#include "cluster/ledger_cluster.h"
#include "cluster/ledger_cluster_internal.h"
#include "foundation/ledger_clock.h"
#include "foundation/ledger_config.h"
#include "net/ledger_tls.h"

namespace {

constexpr long POLL_NS = 10 * 1000 * 1000;  // role changes are reported within 10 ms

struct Seen {
  uint32_t role = UINT32_MAX;
  uint64_t term = UINT64_MAX;
  uint32_t leader = UINT32_MAX;
  uint32_t targets = UINT32_MAX;
};

// The peers a shutdown hand-off begun now could order (0 unless leading): a test sends SIGTERM only once the
// leader has heard each follower acknowledge its term, rather than after a guessed number of heartbeats.
uint32_t handoff_targets(ClusterState* cluster) {
  if (cluster_raft_role(cluster) != RAFT_ROLE_LEADER) return 0;
  uint32_t count = 0;
  uint64_t now = ledger_now_ms();
  cluster_lock(cluster, __LINE__);
  for (uint32_t i = 0; i < cluster->peer_count && i < LEDGER_MAX_NODES; i++) {
    const ClusterPeer* p = &cluster->peers[i];
    if (cluster_handoff_target_eligible_locked(cluster, p) != 0 && cluster_peer_fresh_locked(cluster, p, now) != 0)
      count++;
  }
  cluster_unlock(cluster);
  return count;
}

void report_change(ClusterState* cluster, Seen* seen) {
  uint32_t role = uint32_t(cluster_raft_role(cluster));
  uint64_t term = cluster_current_term(cluster);
  uint32_t leader = cluster->leader_id.load();
  uint32_t targets = handoff_targets(cluster);
  if (role != seen->role || term != seen->term || leader != seen->leader) {
    seen->role = role;
    seen->term = term;
    seen->leader = leader;
    printf("role=%s term=%llu leader=%u\n", cluster_self_role_name(cluster), (unsigned long long)term, leader);
  }
  if (targets != seen->targets) {
    seen->targets = targets;
    printf("targets=%u\n", targets);
  }
  fflush(stdout);
}

// The daemon's hand-off budget: twice the longest election timeout, at least 500 ms, 2000 ms when unset.
uint32_t handoff_budget_ms(const NodeConfig* config) {
  if (config->raft_election_max_ms == 0) return 2000;
  uint32_t budget = 2 * config->raft_election_max_ms;
  return budget < 500 ? 500 : budget;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <config file>\n", argv[0]);
    return 2;
  }
  std::unique_ptr<NodeConfig> config(new NodeConfig());
  ledger_config_defaults(config.get());
  if (ledger_config_load(config.get(), argv[1]) != 0) {
    fprintf(stderr, "Failed to load config: %s\n", argv[1]);
    return 2;
  }
  char err[512] = {};
  // As in the daemon: validation asks the TLS layer whether heartbeat TLS can run.
  ledger_config_set_tls_probe(ledger_tls_available);
  if (ledger_config_validate(config.get(), err, sizeof(err)) != 0) {
    fprintf(stderr, "invalid config %s: %s\n", argv[1], err);
    return 2;
  }
  // Blocked before any cluster thread exists, so every thread inherits the mask and only sigtimedwait takes them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  ClusterState* cluster = cluster_state_alloc();
  if (cluster == nullptr || cluster_init(cluster, config.get()) != 0) {
    fprintf(stderr, "cluster_init failed\n");
    return 1;
  }
  if (cluster_start(cluster) != 0) {
    fprintf(stderr, "cluster_start failed\n");
    cluster_shutdown(cluster);
    cluster_state_free(cluster);
    return 1;
  }
  Seen seen;
  const pid_t parent = getppid();
  for (;;) {
    report_change(cluster, &seen);
    timespec slice{0, POLL_NS};
    int sig = sigtimedwait(&stop_signals, nullptr, &slice);
    if (sig == SIGTERM || sig == SIGINT) break;
    if (getppid() != parent) break;  // the test that started this node is gone: do not linger
  }
  int handoff = cluster_shutdown_handoff(cluster, handoff_budget_ms(config.get()));
  report_change(cluster, &seen);
  printf("handoff=%d\n", handoff);
  fflush(stdout);
  cluster_stop_threads(cluster);
  cluster_shutdown(cluster);
  cluster_state_free(cluster);
  return 0;
}
