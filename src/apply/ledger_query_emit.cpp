// The least query-record emitter: no query indexes consume committed frames yet, so there is nothing to emit.
// Invariant: shutdown is safe whether or not init ran.
// Callers: engine start and shutdown.
#include "apply/ledger_engine_replica_apply.h"

int engine_query_emit_init(LedgerEngine* engine) {
  (void)engine;
  // TODO: the emitter thread and its frame cursor land with the query indexes.
  return 0;
}

void engine_query_emit_shutdown(LedgerEngine* engine) { (void)engine; }
