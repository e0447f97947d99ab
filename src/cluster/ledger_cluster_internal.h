// Helpers the cluster's own files share; nothing outside src/cluster includes this.
#pragma once

#include "cluster/ledger_cluster.h"

// The peer entry's index for node_id (removed entries too), or -1. Under the main mutex, or before threads run.
int cluster_peer_index_locked(const ClusterState* cluster, uint32_t node_id);
// Resolves the entry's heartbeat address for the datagram transport: true when it resolved.
bool cluster_peer_resolve_heartbeat(ClusterPeer* peer);
// "host:port" into out; when it does not fit, out is left empty and the line is logged at level.
void cluster_derive_addr(char (&out)[CLUSTER_ADDR_BYTES], const char* host, unsigned port, int level);
// The main mutex, measured: the wait and the hold are compared with the state's maxima, tagged with line.
void cluster_lock(ClusterState* cluster, uint32_t line);
void cluster_unlock(ClusterState* cluster);

// Each consensus file copies the counters it owns into the metrics record (cluster_get_metrics calls them in turn).
void cluster_metrics_fill_votes(ClusterState* cluster, ClusterMetrics* out);
void cluster_metrics_fill_elections(ClusterState* cluster, ClusterMetrics* out);
void cluster_metrics_fill_heartbeats(ClusterState* cluster, ClusterMetrics* out);
void cluster_metrics_fill_leases(ClusterState* cluster, ClusterMetrics* out);
void cluster_metrics_fill_transfer(ClusterState* cluster, ClusterMetrics* out);
