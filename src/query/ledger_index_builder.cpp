// The least index builder stop: no builder is created yet, so there is nothing to join.
// Invariant: a null builder is ignored.
// Callers: engine shutdown.
#include "query/ledger_index_builder.h"

void ledger_index_builder_stop(LedgerIndexBuilder* builder) {
  (void)builder;
  // TODO: the builder threads and intake ring land with the query indexes.
}
