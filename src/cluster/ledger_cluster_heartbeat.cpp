// Heartbeats and peer liveness.
#include "cluster/ledger_cluster.h"
#include "cluster/ledger_cluster_internal.h"

#include <unistd.h>

#include "foundation/ledger_watchdog.h"

// TODO(placeholder): heartbeats land here.
void* cluster_heartbeat_thread(void* arg) {
  ClusterState* cluster = static_cast<ClusterState*>(arg);
  int slot = ledger_watchdog_register("cluster_heartbeat");
  while (!cluster->cluster_stopping.load()) {
    ledger_watchdog_tick(slot);
    usleep(10000);
  }
  ledger_watchdog_unregister(slot);
  return nullptr;
}
void cluster_heartbeat_iteration(ClusterState*) {}
void cluster_sim_heartbeat_thread_tick(ClusterState*) {}
void cluster_sim_heartbeat_tick(ClusterState*) {}
void cluster_send_heartbeat_once(ClusterState*) {}
void cluster_send_heartbeat_ack(ClusterState*, uint32_t) {}
void cluster_report_apply_progress(ClusterState*) {}
uint32_t cluster_join_flags_local(ClusterState*) { return 0; }
int cluster_history_ok(ClusterState*) { return 1; }
void cluster_mark_peer_alive_impl(ClusterState*, uint32_t, uint32_t, uint64_t, uint64_t, uint64_t) {}
int cluster_peer_fresh_locked(ClusterState*, const ClusterPeer*, uint64_t) { return 0; }
void cluster_handle_heartbeat(ClusterState*, const uint8_t*) {}
void cluster_handle_heartbeat_ack(ClusterState*, const uint8_t*) {}
void cluster_metrics_fill_heartbeats(ClusterState*, ClusterMetrics*) {}
