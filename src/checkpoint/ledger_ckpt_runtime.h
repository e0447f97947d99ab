// The checkpoint work the engine's own threads and shutdown drive: WAL reclaim passes and the warm mirror release.
// Invariant: a WAL segment is reclaimed only when a durable checkpoint vouches for every frame in it and no local
// reader of the log still needs one (see checkpoint/ledger_reclaim_floor.h).
// Callers: the engine's WAL reclaim thread (every 250 ms) and the first phase of engine shutdown.
#pragma once

struct LedgerEngine;

// One WAL reclaim pass: the floors from the peers and the last completed snapshot, every cap, then the sealed
// segments below them freed (a reclaim or checkpoint already running skips the pass). Nothing while the WAL is
// not open.
void engine_wal_reclaim_step(LedgerEngine* engine);
// Discards the warm checkpoint mirror; safe when none exists.
void engine_checkpoint_warm_release(LedgerEngine* engine);
