// Leader readiness: the no-op barrier, write admission, the readiness tick, status and readiness verdict.
// TODO: placeholder bodies moved here; the barrier and the readiness verdict land with log replication.
#include "cluster/ledger_cluster.h"
#include "cluster/ledger_cluster_internal.h"

#include <string.h>

#include <atomic>
#include <mutex>

int cluster_get_status_fast(ClusterState* cluster, ClusterStatus* out) {
  if (out == nullptr) return -1;
  *out = ClusterStatus{};
  out->role = cluster_raft_role(cluster);
  out->current_term = cluster_current_term(cluster);
  if (cluster != nullptr) {
    out->node_id = cluster->node_id;
    out->leader_id = cluster->leader_id.load();
    out->peer_count = cluster->peer_count;
  }
  return 0;
}

int cluster_get_readiness(ClusterState* cluster, uint32_t* reason) {
  // TODO: a clustered node's verdict (leader known, quorum) lands with the readiness checks.
  uint32_t why = NODE_READY;
  if (cluster_has_peers(cluster)) {
    if (cluster->raft_meta_fault.load() != 0) {
      why = NODE_READY_RAFT_META_FAULT;
    } else if (cluster_commit_meta_fault_active(cluster) != 0) {
      why = NODE_READY_COMMIT_META_FAULT;  // the writer thread's last write failed and nothing wrote it since
    } else {
      why = NODE_READY_NO_LEADER;
    }
  }
  if (reason != nullptr) *reason = why;
  return why == NODE_READY ? 1 : 0;
}

// The standalone answers; with a cluster state they are not known yet, so they answer as the safe side would.
namespace {
// Test seam: set only by tests, until the cluster state answers this itself.
std::mutex g_test_role_mutex;
std::atomic<int> g_test_role_set{0};
ClusterRoleView g_test_role_view{};

// The test view, when one is set: 1 with a copy.
int test_role_view(ClusterRoleView* out) {
  if (g_test_role_set.load(std::memory_order_acquire) == 0) return 0;
  std::lock_guard<std::mutex> hold(g_test_role_mutex);
  *out = g_test_role_view;
  return 1;
}
}  // namespace

void cluster_test_set_role_view(const ClusterRoleView* view) {
  std::lock_guard<std::mutex> hold(g_test_role_mutex);
  if (view != nullptr) g_test_role_view = *view;
  g_test_role_set.store(view != nullptr ? 1 : 0, std::memory_order_release);
}

uint64_t cluster_current_term(ClusterState* cluster) {
  ClusterRoleView view;
  if (test_role_view(&view) != 0) return view.term;
  return cluster != nullptr ? cluster->current_term.load() : 0;
}
RaftRole cluster_raft_role(ClusterState* cluster) {
  ClusterRoleView view;
  if (test_role_view(&view) != 0) return view.role;
  return cluster != nullptr ? RaftRole(cluster->role.load()) : RAFT_ROLE_LEADER;
}
uint32_t cluster_peer_count(ClusterState* cluster) {
  ClusterRoleView view;
  if (test_role_view(&view) != 0) return view.peers;
  return cluster != nullptr ? cluster->peer_count : 0;
}
int cluster_is_leader_or_standalone(ClusterState* cluster) {
  return !cluster_has_peers(cluster) || cluster->role.load() == RAFT_ROLE_LEADER ? 1 : 0;
}

// TODO: a clustered leader's readiness (its no-op barrier applied) lands with log replication.
int cluster_leader_admission_ready(ClusterState* cluster) { return cluster_has_peers(cluster) ? 0 : 1; }

int cluster_leader_barrier_applied(ClusterState* cluster, uint64_t) {
  ClusterRoleView view;
  if (test_role_view(&view) != 0) return view.barrier_applied;
  return cluster_has_peers(cluster) ? 0 : 1;
}

uint64_t cluster_max_peer_skew_ms(ClusterState*) { return 0; }
