// What the offline commands share with the rest of obrictl: the text form of a membership configuration (printed
// by topology and by reconfig --show-only) and the one-key reader of a node's metrics snapshot.
// Both only read; neither touches a node. Callers: obrictl_offline.cpp, and reconfig's offline forms.
#pragma once

#include <stddef.h>

#include "cluster/ledger_cluster.h"

namespace obrictl {

// The configuration as text on standard output: a header line, one line per member, and a topology line after a
// member that has any label or a priority.
void topo_print_config(const ClusterConfig* config);

// The raw scalar of "key" in a metrics snapshot (one key per line), quotes stripped, cut to capacity - 1.
// 0 with out filled; -1 when the file cannot be opened or no line holds the key.
int metrics_json_scalar(const char* path, const char* key, char* out, size_t capacity);

}  // namespace obrictl
