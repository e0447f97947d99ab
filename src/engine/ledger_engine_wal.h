// The engine's entry to its write-ahead log: wal_init opens the log from the settings the node configuration
// gives (the log itself opens from WalSettings alone, see wal_open).
// Invariant: the settings are exactly the engine configuration's WAL keys; every default and limit is the log's.
// Callers: the engine's open, and tests that open a WAL beside a hand-built engine.
#pragma once

struct LedgerEngine;
struct WalState;

// Opens `wal` from engine->config; `wal` is cleared first. 0, or -1 with errno.
int wal_init(WalState* wal, LedgerEngine* engine);
