// The per-engine state query owns, allocated at open and freed with the record.
#include <new>

#include "engine/ledger_engine.h"
#include "query/ledger_query_state.h"
#include "query/ledger_txn_presence.h"

namespace {

void query_state_detach(LedgerEngine* engine) {
  delete engine->query;
  engine->query = nullptr;
  delete engine->txn_lookup;
  engine->txn_lookup = nullptr;
}

}  // namespace

int engine_query_state_attach(LedgerEngine* engine) {
  if (engine_attach_register(engine, query_state_detach) != 0) return -1;
  if (engine->query == nullptr) engine->query = new (std::nothrow) QueryState();
  if (engine->txn_lookup == nullptr) engine->txn_lookup = new (std::nothrow) TxnLookupState();
  return engine->query != nullptr && engine->txn_lookup != nullptr ? 0 : -1;
}
