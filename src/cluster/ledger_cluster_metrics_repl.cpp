// The replication figures of the metrics record, copied from the counters their owners keep.
// Invariant: a plain copy: nothing here changes the cluster or takes its mutex (every source is an atomic).
// Callers: cluster_get_metrics, after the record is zeroed and the state is known to be initialised.
#include "cluster/ledger_cluster.h"
#include "cluster/ledger_cluster_internal.h"

void cluster_metrics_fill_repl(const ClusterState* cluster, ClusterMetrics* out) {
  if (cluster == nullptr || out == nullptr) return;
  // Truncations that stranded applied state after a quorum failure (the AppendEntries-conflict and chain-repair
  // truncations keep their own counters, which the snapshot reads in place).
  out->quorum_failstop_stranded_total = cluster->quorum_failstop_stranded_total.load(std::memory_order_relaxed);
}
