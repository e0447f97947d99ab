// Node compatibility: the versions this build speaks and whether every voter supports a feature mask.
// TODO: the per-peer checks (key format, retention, segment table) land with the control frames.
#include "cluster/ledger_cluster.h"

void cluster_ctrl_version_range(uint32_t* min_out, uint32_t* max_out) {
  if (min_out != nullptr) *min_out = 8;
  if (max_out != nullptr) *max_out = 8;
}

// TODO: the voters' advertised feature masks land with the peer transport; a node alone is every voter there is.
int cluster_all_voters_support(ClusterState* cluster, uint64_t) { return cluster_has_peers(cluster) ? 0 : 1; }
