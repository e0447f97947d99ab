// Installs the callbacks the lower floors declare (see ledger_node_hooks.h); each forwards to the function the
// lower floor called directly when it stood in the same folder as the open.
#include "node/ledger_node_hooks.h"

#include "apply/ledger_query_emit.h"
#include "checkpoint/ledger_ckpt_committed.h"
#include "checkpoint/ledger_ckpt_mirror.h"
#include "checkpoint/ledger_state_snapshot.h"
#include "engine/ledger_engine.h"
#include "node/ledger_engine_open.h"
#include "node/ledger_engine_start.h"

namespace {

int dedup_checkpoint(LedgerEngine* engine) { return ledger_write_committed_wal_checkpoint(engine, nullptr); }

int dedup_state_snapshot(LedgerEngine* engine) { return ledger_write_state_snapshot(engine, nullptr); }

}  // namespace

void node_hooks_install(LedgerEngine* engine) {
  if (engine == nullptr) return;
  engine->threads.reaper_ensure_running = ledger_reaper_ensure_running;
  engine->dedup_hooks.history_drain = engine_query_emit_drain_bounded;
  engine->dedup_hooks.checkpoint = dedup_checkpoint;
  engine->dedup_hooks.state_snapshot = dedup_state_snapshot;
  if (engine->warm != nullptr) {
    engine->warm->engine_ops.open = ledger_init_checkpoint_mirror;
    engine->warm->engine_ops.shutdown = ledger_shutdown;
  }
}
