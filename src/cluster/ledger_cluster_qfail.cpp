// Quorum failure and deposed ranges: what a replicated range that found no quorum ends in.
// TODO: placeholder bodies moved here; land with log replication.
#include "cluster/ledger_cluster.h"
#include "cluster/ledger_cluster_internal.h"

#include <string.h>

#include <atomic>
#include <mutex>

int cluster_check_truncation_stranded(ClusterState*, uint32_t, uint64_t, uint32_t) { return 0; }
