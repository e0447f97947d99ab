// The least WAL reclaim pass and warm mirror release.
// Invariant: nothing is reclaimed here yet: without a checkpoint no WAL frame is vouched for, and freeing a
// segment would lose acknowledged frames.
// Callers: the engine's WAL reclaim thread and engine shutdown.
#include "checkpoint/ledger_ckpt_runtime.h"

void engine_wal_reclaim_step(LedgerEngine* engine) {
  (void)engine;
  // TODO: reclaim WAL segments below the newest durable checkpoint once checkpoints are written.
}

void engine_checkpoint_warm_release(LedgerEngine* engine) {
  (void)engine;
  // TODO: the warm checkpoint mirror lands with the checkpoint work.
}
