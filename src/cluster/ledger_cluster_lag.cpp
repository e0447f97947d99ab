// Replication lag views, the disk quorum and the WAL reclaim floors, from the peer table.
// Invariant: every view is computed from positions the peers reported, never guessed; off a leader they are empty.
// Callers: the write admission, the engine's capacity gate, the reclaim floor, the metrics snapshot.
#include "cluster/ledger_cluster.h"
#include "cluster/ledger_cluster_internal.h"
