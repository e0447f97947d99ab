// The checkpoint work the engine's own threads and shutdown drive: WAL reclaim passes and the warm mirror release.
// Invariant: a WAL segment is reclaimed only when a durable checkpoint vouches for every frame in it.
// Callers: the engine's WAL reclaim thread (every 250 ms) and the first phase of engine shutdown.
#pragma once

struct LedgerEngine;

// One WAL reclaim pass.
void engine_wal_reclaim_step(LedgerEngine* engine);
// Discards the warm checkpoint mirror; safe when none exists.
void engine_checkpoint_warm_release(LedgerEngine* engine);
