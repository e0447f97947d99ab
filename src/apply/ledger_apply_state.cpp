// The per-engine state apply owns, allocated at open and freed with the record.
#include <new>

#include "apply/ledger_boot_proof.h"
#include "apply/ledger_boot_recovery.h"
#include "apply/ledger_boot_steps.h"
#include "apply/ledger_emit_cert.h"
#include "apply/ledger_replica_veto.h"
#include "engine/ledger_engine.h"

namespace {

void apply_state_detach(LedgerEngine* engine) {
  delete engine->recovery;
  engine->recovery = nullptr;
  delete engine->boot_proof;
  engine->boot_proof = nullptr;
  delete engine->replica_apply;
  engine->replica_apply = nullptr;
  delete engine->emit_cert;
  engine->emit_cert = nullptr;
}

}  // namespace

int engine_apply_state_attach(LedgerEngine* engine) {
  if (engine_attach_register(engine, apply_state_detach) != 0) return -1;
  if (engine->recovery == nullptr) engine->recovery = new (std::nothrow) EngineRecoveryState();
  if (engine->boot_proof == nullptr) engine->boot_proof = new (std::nothrow) BootProofState();
  if (engine->replica_apply == nullptr) engine->replica_apply = new (std::nothrow) ReplicaApplyCounters();
  if (engine->emit_cert == nullptr) engine->emit_cert = new (std::nothrow) EmitCertState();
  return engine->recovery != nullptr && engine->boot_proof != nullptr && engine->replica_apply != nullptr &&
                 engine->emit_cert != nullptr
             ? 0
             : -1;
}
