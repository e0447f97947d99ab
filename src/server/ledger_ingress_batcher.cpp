// The least leader ingress batcher: no ingress queue exists yet, so there is no thread to run and nothing queued.
// Invariant: never claims a queued request it does not hold.
// Callers: engine start and shutdown.
#include "server/ledger_ingress_batcher.h"

int engine_leader_ingress_batcher_start(LedgerEngine* engine) {
  (void)engine;
  // TODO: the ingress queue and its batching thread land with the client API server.
  return 0;
}

void engine_leader_ingress_batcher_stop(LedgerEngine* engine) { (void)engine; }
