// Leadership transfer and the shutdown hand-off.
#include "cluster/ledger_cluster.h"
#include "cluster/ledger_cluster_internal.h"

#include <stdio.h>

// TODO(placeholder): transfers land here.
int cluster_transfer_leadership(ClusterState* cluster, uint32_t target_node_id, char* text, size_t text_size) {
  return cluster_transfer_leadership_ex(cluster, target_node_id, 1, text, text_size);
}
int cluster_transfer_leadership_ex(ClusterState*, uint32_t target, int, char* text, size_t text_size) {
  if (text != nullptr && text_size > 0)
    snprintf(text, text_size, "cannot transfer leadership to node %u: this node has no cluster peers",
             unsigned(target));
  return -1;
}
int cluster_transfer_holds_writes(ClusterState*) { return 0; }
int cluster_send_timeout_now_to(ClusterState*, uint32_t) { return -1; }
void cluster_handle_timeout_now(ClusterState*, const uint8_t*) {}
int cluster_handoff_target_eligible_locked(ClusterState*, const ClusterPeer*) { return 0; }
int cluster_shutdown_handoff(ClusterState*, uint32_t) { return 0; }
int cluster_shutdown_handoff_begun(ClusterState*) { return 0; }
void cluster_shutdown_handoff_init(ClusterState*, HandoffProgress* progress, uint32_t) { *progress = {}; }
int cluster_shutdown_handoff_step(ClusterState*, HandoffProgress*) { return 0; }
uint32_t cluster_shutdown_handoff_begin(ClusterState*, int) { return 0; }
int cluster_shutdown_handoff_done(ClusterState*, uint64_t) { return 1; }
void cluster_metrics_fill_transfer(ClusterState*, ClusterMetrics*) {}
