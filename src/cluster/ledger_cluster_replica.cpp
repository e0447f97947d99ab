// Replica workers: one odb-repl thread per peer running replication cycles towards it.
// TODO: placeholder bodies moved here; land with log replication.
#include "cluster/ledger_cluster.h"
#include "cluster/ledger_cluster_internal.h"

#include <string.h>

#include <atomic>
#include <mutex>

void cluster_replica_state_init(ClusterState*) {}
void cluster_replica_state_destroy(ClusterState*) {}
// Starts the workers of peer slots first .. end-1 (not in the simulation mode): 0, or -1.
int cluster_replica_workers_start(ClusterState*, uint32_t, uint32_t) { return 0; }
void cluster_replica_workers_stop(ClusterState*) {}
void* peer_replica_loop_fn(void*) { return nullptr; }
void peer_replica_step_locked(ReplicaWorker*) {}
int cluster_sim_peer_replica_tick(ClusterState*, uint32_t) { return 0; }
int peer_replicate_fn(ReplicaWorker*) { return 0; }
void cluster_note_ae_refused(ClusterState*, uint32_t, uint64_t) {}
uint64_t cluster_snapshot_backoff_ms(uint32_t) { return 0; }
uint32_t cluster_send_snapshot(ClusterState*, uint32_t, uint64_t, char*, size_t) { return 0; }
int cluster_try_chain_self_heal(ClusterState*, uint32_t, uint32_t, uint64_t) { return 0; }
void cluster_metrics_fill_replica(const ClusterState*, ClusterMetrics*) {}
