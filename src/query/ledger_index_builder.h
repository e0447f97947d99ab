// The query index builder as engine shutdown sees it.
// Invariant: stop is safe on a builder that is absent or never started.
// Callers: engine shutdown (its "index_builder" phase).
#pragma once

struct LedgerIndexBuilder;

// Stops and joins the builder's threads; a null builder is ignored.
void ledger_index_builder_stop(LedgerIndexBuilder* builder);
