// The callbacks node installs on an engine so that the floors below it reach code above them: the mirror engine's
// open and shutdown (checkpoint), the TTL reaper's restart (apply), the census's history walk and checkpoint and
// the snapshot after an eviction (engine's idempotency code).
#pragma once

struct LedgerEngine;

// Installs every callback on an engine whose per-engine state is attached (ledger_attach_state calls it last).
// Idempotent.
void node_hooks_install(LedgerEngine* engine);
