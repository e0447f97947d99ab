// Committed-frame apply. For now only the mid-stage hand-over, which has no pinned cursor to release yet.
// TODO: the apply cursor and its pin at the mid-stage seq land with the apply work.
#include "apply/ledger_engine_replica_apply.h"

void engine_apply_midstage_resolved(LedgerEngine*, uint64_t) {}
