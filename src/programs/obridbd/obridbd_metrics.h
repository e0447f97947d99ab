// The metrics snapshot writer: prints every counter and gauge of the node into one JSON document and
// replaces the snapshot file with it, once per main-loop tick.
// Invariant: a document that does not fit 524,287 bytes is never written (the previous file stays);
// the file is replaced whole by rename. Only the daemon's main thread calls write_metrics_snapshot.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "programs/obridbd/obridbd_published.h"

struct LedgerEngine;
struct LedgerServer;
struct NodeConfig;
struct EngineMetrics;

constexpr size_t METRICS_DOC_BYTES = 524288;  // the document buffer; the largest document is one byte less

// 0 when the file was replaced; -1 when path is empty, engine is null or the document did not fit (nothing
// written); otherwise atomic_write_text_file's non-zero result. Any server may be null (its members print 0).
int write_metrics_snapshot(const char* path, LedgerEngine* engine, const NodeConfig* config,
                           const EngineMetrics* metrics, const LedgerServer* client_server,
                           const LedgerServer* fabric_server, const LedgerServer* query_server,
                           const TlsCertSummary* tls_cert);

// The document of the last successful build (NUL-terminated), for tests and the writer's own use.
const char* metrics_snapshot_document(void);
