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
