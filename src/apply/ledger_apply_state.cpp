// The per-engine state apply owns, allocated at open and freed with the record, and the calls it gives query.
#include "apply/ledger_apply_metadata.h"
#include "apply/ledger_boot_proof.h"
#include "apply/ledger_boot_recovery.h"
#include "apply/ledger_boot_steps.h"
#include "apply/ledger_apply_metadata.h"
#include "apply/ledger_emit_cert.h"
#include "apply/ledger_query_emit.h"
#include "apply/ledger_replica_veto.h"
#include "engine/ledger_engine.h"
#include "query/ledger_query_hooks.h"

namespace {

void apply_state_detach(LedgerEngine* engine) {
  engine_detach_delete(engine->recovery);
  engine_detach_delete(engine->boot_proof);
  engine_detach_delete(engine->replica_apply);
  engine_detach_delete(engine->emit_cert);
}

}  // namespace

int engine_apply_state_attach(LedgerEngine* engine) {
  if (engine_attach_register(engine, apply_state_detach) != 0) return -1;
  engine->apply_hooks.account_change_replicated = engine_account_change_replicated;
  engine->apply_hooks.emit_stalled_seq = engine_query_emit_stalled_seq;
  if (!(engine_attach_new(engine->recovery) && engine_attach_new(engine->boot_proof) &&
        engine_attach_new(engine->replica_apply) && engine_attach_new(engine->emit_cert))) {
    return -1;
  }
  // Query's reads drain the emitter and test its holes; its retention commits purge frames through the metadata
  // apply. Query's state is attached first.
  const QueryApplyHooks hooks{engine_query_emit_drain, engine_emit_hole_hits, engine_activate_feature_replicated,
                              engine_history_purge_replicated_ex};
  return engine_query_apply_hooks_install(engine, &hooks);
}
