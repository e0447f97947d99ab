// The query index builder as engine shutdown and the checkpoint publish see it.
// Invariant: stop is safe on a builder that is absent or never started; a publish and a rebuild never hold the
// publish gate together.
// Callers: engine shutdown (its "index_builder" phase), the query-index checkpoint publish.
#pragma once

#include <stdint.h>

struct LedgerIndexBuilder;
struct LedgerEngine;

// The engine's builder, or null while none runs. TODO: the builder lands with the query indexes; null until then.
LedgerIndexBuilder* ledger_index_builder_of(LedgerEngine* engine);

// Stops and joins the builder's threads; a null builder is ignored.
void ledger_index_builder_stop(LedgerIndexBuilder* builder);

// The publish gate a query-index rebuild holds: a token (>= 0) to hand back to exit, or negative while a rebuild
// holds it. TODO: the gate lands with the builder; until then only the test seam below ever holds it.
int ledger_index_builder_publish_tryenter(LedgerIndexBuilder* builder);
void ledger_index_builder_publish_exit(LedgerIndexBuilder* builder, int token);
// Waits up to timeout_ms until the indexer applied every published event: non-zero when it did in time.
// TODO: the indexer lands with the builder; until then there is nothing to wait for (non-zero at once).
int ledger_index_builder_wait_drained(LedgerIndexBuilder* builder, uint32_t timeout_ms);
// Waits up to timeout_ms until the refs the indexer evicted are durable in the index cold tiers, flushing them on
// the caller's thread when inline_flush is set: 0 when they are. TODO: no index evicts before the cold tier lands,
// so there is never anything to flush.
int ledger_index_builder_cold_flush_through(LedgerEngine* engine, uint32_t timeout_ms, int inline_flush);
// Test seams, off by default: a rebuild holds the publish gate; the indexer never drains.
void ledger_index_builder_test_hold_gate(int held);
void ledger_index_builder_test_never_drain(int on);
