// wal_init: the engine's thin entry over wal_open, filling the log's settings from the engine configuration.
// Invariant: nothing but the configuration reaches the log; a refused open leaves `wal` with nothing to shut down.
// Callers: the engine's open; tests that pair a WAL with a hand-built engine.
#include <errno.h>

#include "engine/ledger_engine.h"
#include "engine/ledger_engine_wal.h"
#include "wal/wal.h"

int wal_init(WalState* wal, LedgerEngine* engine) {
  if (wal == nullptr || engine == nullptr) {
    errno = EINVAL;
    return -1;
  }
  WalSettings settings;
  wal_settings_from_config(&engine->config, &settings);
  return wal_open(wal, &settings);
}
