// Query-state gates. Without query indexes nothing can make reads unsafe, so they are always allowed.
// TODO: read the engine's reads-safe flag once the query indexes and their repair exist.
#include "query/ledger_query_state.h"

int ledger_query_state_reads_safe(LedgerEngine* engine) { return engine != nullptr ? 1 : 0; }
