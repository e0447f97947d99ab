// Default locations a node and its sidecars must agree on: the data directory and the metrics snapshot inside it.
// Header-only on purpose: the Prometheus exporter links none of the engine but must name the same default path
// the daemon writes, so both take it from here and cannot drift apart.
// Used by the configuration defaults, the daemon's snapshot writer and obridb_prometheus_exporter.
#pragma once

// The built-in `data_dir`.
#define LEDGER_DEFAULT_DATA_DIR "/var/ledger/data"
// Where the daemon writes its metrics snapshot, relative to the data directory (appended to it).
#define LEDGER_METRICS_SNAPSHOT_SUFFIX "/runtime/metrics.json"
// The snapshot path of a node that runs with the built-in data directory.
#define LEDGER_DEFAULT_METRICS_SNAPSHOT LEDGER_DEFAULT_DATA_DIR LEDGER_METRICS_SNAPSHOT_SUFFIX
