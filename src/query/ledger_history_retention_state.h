// The history retention state of an engine: the retention mutex, the export-position registry with its auto-forget
// bookkeeping, the replicated export coverage, and the purge decisions and thread.
// Invariant: allocated once by history_retention_init and freed with the engine; null while retention never
// initialised, which every entry point reads as "retention off".
// Callers: the history retention units of this folder and the export requests.
#pragma once

#include <stdint.h>

#include <atomic>
#include <mutex>

#include "query/ledger_export_coverage.h"
#include "query/ledger_export_registry.h"

struct LedgerEngine;

struct HistoryRetention {
  std::mutex mutex;  // the retention mutex
  ExportPinRegistry registry;
  ExportAutoForget autoforget;
  ExportCoverageState coverage;
  HistoryPurgeState purge;
};

// The engine's retention state, or null before history_retention_init.
HistoryRetention* history_retention_state(LedgerEngine* engine);
// Frees the state (engine teardown; the purge thread is stopped first).
void history_retention_free(LedgerEngine* engine);
