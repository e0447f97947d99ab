// Query read state: whether the query indexes may answer a read (reads safe and every diverted event replayed).
// Invariant: usable implies reads safe; the builder's gap test only narrows the core's read flags.
// Called by the search planner and the query-index checkpoint.
#include "query/ledger_query_state.h"

#include "engine/ledger_engine.h"

int ledger_query_state_index_usable(LedgerEngine* engine) {
  if (ledger_query_state_reads_safe(engine) == 0) return 0;
  // Events diverted to the overflow-gap list are not in the indexes until replayed from the segments.
  const IndexBuilder& b = engine->query->builder;
  return b.gap_processed.load() == b.gap_recorded.load() ? 1 : 0;
}

int ledger_query_state_index_complete(LedgerEngine* engine) { return ledger_query_state_index_usable(engine); }
