// Query-state gates: whether query reads of engine state are allowed now.
// TODO: the reads-safe flag, repair requests and invalidation land with the query indexes.
#pragma once

struct LedgerEngine;

// Non-zero when query reads of engine state are allowed now.
int ledger_query_state_reads_safe(LedgerEngine* engine);
