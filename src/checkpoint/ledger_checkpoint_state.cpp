// The per-engine state checkpoint owns, allocated at open and freed with the record.
#include <new>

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
  delete engine->snapshot;
  engine->snapshot = nullptr;
  delete engine->reclaim;
  engine->reclaim = nullptr;
  delete engine->warm;
  engine->warm = nullptr;
  delete engine->install_gap;
  engine->install_gap = nullptr;
  delete engine->install_hidden;
  engine->install_hidden = nullptr;
  delete engine->ckpt_prune;
  engine->ckpt_prune = nullptr;
  delete engine->warm_audit;
  engine->warm_audit = nullptr;
  delete engine->ckpt_committed;
  engine->ckpt_committed = nullptr;
}

}  // namespace

int engine_checkpoint_state_attach(LedgerEngine* engine) {
  if (engine_attach_register(engine, checkpoint_state_detach) != 0) return -1;
  if (engine->snapshot == nullptr) engine->snapshot = new (std::nothrow) EngineSnapshotState();
  if (engine->reclaim == nullptr) engine->reclaim = new (std::nothrow) CheckpointReclaimCounters();
  if (engine->warm == nullptr) engine->warm = new (std::nothrow) CheckpointWarmState();
  if (engine->install_gap == nullptr) engine->install_gap = new (std::nothrow) InstallGapState();
  if (engine->install_hidden == nullptr) engine->install_hidden = new (std::nothrow) InstallHiddenState();
  if (engine->ckpt_prune == nullptr) engine->ckpt_prune = new (std::nothrow) CheckpointPruneCounters();
  if (engine->warm_audit == nullptr) engine->warm_audit = new (std::nothrow) CheckpointWarmAuditState();
  if (engine->ckpt_committed == nullptr) engine->ckpt_committed = new (std::nothrow) CheckpointCommittedState();
  return engine->snapshot != nullptr && engine->reclaim != nullptr && engine->warm != nullptr &&
                 engine->install_gap != nullptr && engine->install_hidden != nullptr && engine->ckpt_prune != nullptr &&
                 engine->warm_audit != nullptr && engine->ckpt_committed != nullptr
             ? 0
             : -1;
}
