// The replication figures of the metrics record, read from the counters their owners keep.
// Callers: cluster_get_metrics.
#include "cluster/ledger_cluster.h"
#include "cluster/ledger_cluster_internal.h"

void cluster_metrics_fill_repl(const ClusterState* cluster, ClusterMetrics* out) {
  (void)cluster;
  (void)out;
  // TODO: the deposed-wait, hand-off, transfer and stranded counters.
}
