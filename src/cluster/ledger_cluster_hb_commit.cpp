// Heartbeat commit advance (mailbox and the odb-hb-commit thread) and the apply wake.
// TODO: placeholder bodies moved here; land with log replication.
#include "cluster/ledger_cluster.h"
#include "cluster/ledger_cluster_internal.h"

#include <string.h>

#include <atomic>
#include <mutex>

void cluster_register_apply_wake(ClusterState* cluster, ClusterApplyWakeFn fn, void* ctx) {
  (void)cluster;
  (void)fn;
  (void)ctx;
}

void cluster_unregister_apply_wake_ctx(ClusterState* cluster, void* ctx) {
  (void)cluster;
  (void)ctx;
}

int cluster_call_apply_wake(ClusterState*) { return 0; }

void cluster_hb_commit_prof_get(uint64_t out[3]) {
  if (out != nullptr) out[0] = out[1] = out[2] = 0;
}

int cluster_hb_commit_start(ClusterState*) { return 0; }

void cluster_hb_commit_stop(ClusterState* cluster) {
  (void)cluster;  // TODO: the heartbeat-commit thread lands with log replication; nothing runs yet.
}

void cluster_hb_commit_post(ClusterState*, const uint64_t*, uint32_t, uint64_t, uint32_t) {}
int cluster_hb_commit_advance(ClusterState*, const uint64_t*, uint32_t, uint64_t, uint32_t, int) { return 0; }
int cluster_sim_hb_commit_worker_start(ClusterState* cluster) { return cluster != nullptr ? 0 : -1; }
void cluster_sim_hb_commit_worker_stop(ClusterState* cluster) { cluster_hb_commit_stop(cluster); }
