// The least cluster runtime lifecycle (the cluster clock lives in foundation/ledger_clock.cpp).
#include "cluster/ledger_cluster.h"

#include <string.h>

void cluster_get_metrics(ClusterState* cluster, ClusterMetrics* out) {
  (void)cluster;
  if (out) memset(out, 0, sizeof(*out));
}

int cluster_start(ClusterState* cluster) {
  if (cluster == nullptr) return 0;  // single node: nothing to run
  // TODO: starting elections, peer transport and replication lands with the consensus work.
  return -1;
}

void cluster_stop_threads(ClusterState* cluster) { (void)cluster; }

void cluster_shutdown(ClusterState* cluster) { (void)cluster; }

void cluster_hb_commit_stop(ClusterState* cluster) { (void)cluster; }

const char* cluster_self_role_name(ClusterState* cluster) {
  (void)cluster;
  // TODO: the real role lands with elections; without them no role is known.
  return "unknown";
}
