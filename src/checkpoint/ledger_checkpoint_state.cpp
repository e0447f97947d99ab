// The per-engine state checkpoint owns, allocated at open and freed with the record, the hooks boot recovery
// settles the install files through, and the call it gives query.
#include "apply/ledger_boot_install_hooks.h"
#include "apply/ledger_boot_steps.h"
#include "checkpoint/ledger_ckpt_boot.h"
#include "checkpoint/ledger_ckpt_committed.h"
#include "checkpoint/ledger_ckpt_mirror.h"
#include "checkpoint/ledger_install_gap.h"
#include "checkpoint/ledger_install_hidden.h"
#include "checkpoint/ledger_mirror_audit.h"
#include "checkpoint/ledger_mirror_prune.h"
#include "checkpoint/ledger_qidx_publish.h"
#include "checkpoint/ledger_reclaim_floor.h"
#include "checkpoint/ledger_snapshot_install.h"
#include "checkpoint/ledger_snapshot_state.h"
#include "engine/ledger_engine.h"
#include "query/ledger_query_hooks.h"

namespace {

constexpr BootInstallHooks BOOT_INSTALL_HOOKS = {
    engine_install_gap_load,     engine_install_gap_add,           engine_install_hidden_load,
    engine_install_hidden_build, install_retire_query_checkpoints, install_preinstall_keep,
};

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
  // Boot's hooks live in apply's state, attached first (ledger_attach_state).
  if (engine->recovery == nullptr) return -1;
  engine->recovery->install_hooks = BOOT_INSTALL_HOOKS;
  if (engine_attach_register(engine, checkpoint_state_detach) != 0) return -1;
  if (!(engine_attach_new(engine->snapshot) && engine_attach_new(engine->reclaim) && engine_attach_new(engine->warm) &&
        engine_attach_new(engine->install_gap) && engine_attach_new(engine->install_hidden) &&
        engine_attach_new(engine->ckpt_prune) && engine_attach_new(engine->warm_audit) &&
        engine_attach_new(engine->ckpt_committed))) {
    return -1;
  }
  // Query's reads withdraw what an install gap could hide. Query's state is attached first.
  const QueryCheckpointHooks hooks{engine_install_gap_hits};
  return engine_query_checkpoint_hooks_install(engine, &hooks);
}
