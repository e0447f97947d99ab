// Start and stop of history retention's purge thread.
// Invariant: stop is safe when the thread never started.
// Callers: engine start and shutdown.
#include "query/ledger_history_retention.h"

void history_retention_start(LedgerEngine* engine) {
  (void)engine;
  // TODO: the purge thread lands with history retention; until then nothing is purged.
}

void history_retention_stop(LedgerEngine* engine) { (void)engine; }
