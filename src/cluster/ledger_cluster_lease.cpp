// Leases, contact quorum and read-index.
#include "cluster/ledger_cluster.h"
#include "cluster/ledger_cluster_internal.h"

// TODO(placeholder): leases land here.
int cluster_has_contact_quorum(ClusterState*, uint64_t) { return 1; }
int cluster_has_read_quorum(ClusterState*) { return 0; }
int cluster_read_index_confirm(ClusterState*, uint32_t, uint64_t*) { return -1; }
int cluster_leader_contact_lost(ClusterState*) { return 0; }
int cluster_leader_uncovered(ClusterState*) { return 0; }
void cluster_metrics_fill_leases(ClusterState*, ClusterMetrics*) {}
