// The per-engine state checkpoint owns, allocated at open and freed with the record.
#include "checkpoint/ledger_ckpt_boot.h"
#include "checkpoint/ledger_ckpt_committed.h"
#include "checkpoint/ledger_ckpt_mirror.h"
#include "checkpoint/ledger_install_gap.h"
#include "checkpoint/ledger_install_hidden.h"
#include "checkpoint/ledger_mirror_audit.h"
#include "checkpoint/ledger_mirror_prune.h"
#include "checkpoint/ledger_reclaim_floor.h"
#include "checkpoint/ledger_snapshot_state.h"
#include "engine/ledger_engine.h"

namespace {

void checkpoint_state_detach(LedgerEngine* engine) {
  engine_detach_delete(engine->snapshot);
  engine_detach_delete(engine->reclaim);
  engine_detach_delete(engine->warm);
  engine_detach_delete(engine->install_gap);
  engine_detach_delete(engine->install_hidden);
  engine_detach_delete(engine->ckpt_prune);
  engine_detach_delete(engine->warm_audit);
  engine_detach_delete(engine->ckpt_committed);
}

}  // namespace

int engine_checkpoint_state_attach(LedgerEngine* engine) {
  if (engine_attach_register(engine, checkpoint_state_detach) != 0) return -1;
  return engine_attach_new(engine->snapshot) && engine_attach_new(engine->reclaim) && engine_attach_new(engine->warm) &&
                 engine_attach_new(engine->install_gap) && engine_attach_new(engine->install_hidden) &&
                 engine_attach_new(engine->ckpt_prune) && engine_attach_new(engine->warm_audit) &&
                 engine_attach_new(engine->ckpt_committed)
             ? 0
             : -1;
}
