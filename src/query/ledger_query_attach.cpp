// The per-engine state query owns, allocated at open and freed with the record.
#include "engine/ledger_engine.h"
#include "query/ledger_query_state.h"
#include "query/ledger_txn_presence.h"

namespace {

void query_state_detach(LedgerEngine* engine) {
  // The shutdown has stopped the filer; a thread still running would end the process when its state is deleted.
  if (engine->query != nullptr) query_filer_stop(&engine->query->filer);
  engine_detach_delete(engine->query);
  engine_detach_delete(engine->txn_lookup);
}

}  // namespace

int engine_query_state_attach(LedgerEngine* engine) {
  if (engine_attach_register(engine, query_state_detach) != 0) return -1;
  return engine_attach_new(engine->query) && engine_attach_new(engine->txn_lookup) ? 0 : -1;
}
