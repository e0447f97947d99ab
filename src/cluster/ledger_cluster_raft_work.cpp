// The raft work queue: WAL durable ranges queued and replicated by the odb-raft-wk thread.
// TODO: placeholder bodies moved here; land with log replication.
#include "cluster/ledger_cluster.h"
#include "cluster/ledger_cluster_internal.h"

#include <string.h>

#include <atomic>
#include <mutex>

void cluster_raft_work_state_init(ClusterState*) {}
void cluster_raft_work_state_destroy(ClusterState*) {}
int cluster_raft_work_start(ClusterState*) { return 0; }
void cluster_raft_work_stop(ClusterState*) {}

void cluster_attach_wal(ClusterState* cluster, WalState* wal) {
  if (cluster == nullptr || !cluster->sync_ready) return;
  cluster_lock(cluster, __LINE__);
  cluster->wal = wal;
  cluster_unlock(cluster);
}
