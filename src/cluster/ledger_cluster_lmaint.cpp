// Leader maintenance: the thread that, on a leader, evicts stale voters, writes placement drift, promotes standbys,
// completes joint configurations and refreshes the configuration, then retries unstarted replicas and the no-op
// barrier. Invariant: one pass at a time, and none while an operator's change holds the change flag.
// Callers: cluster_start (the thread), the simulation (one pass per tick).
#include <unistd.h>

#include "cluster/ledger_cluster.h"
#include "cluster/ledger_cluster_internal.h"
#include "foundation/ledger_watchdog.h"

void* cluster_leader_maintenance_thread(void* arg) {
  ClusterState* cluster = static_cast<ClusterState*>(arg);
  int slot = ledger_watchdog_register("cluster_leader_maint");
  // TODO: the maintenance pass.
  while (!cluster->cluster_stopping.load()) {
    ledger_watchdog_tick(slot);
    usleep(10000);  // the stop flag is seen within 10 ms
  }
  ledger_watchdog_unregister(slot);
  return nullptr;
}
