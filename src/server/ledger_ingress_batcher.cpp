// The least leader ingress batcher: no ingress queue exists yet, so there is no thread to run and nothing queued.
// Invariant: never claims a queued request it does not hold.
// Callers: engine start and shutdown.
#include "server/ledger_ingress_batcher.h"

#include <atomic>

#include "server/ledger_server_internal.h"

int engine_leader_ingress_batcher_start(LedgerEngine* engine) {
  (void)engine;
  // TODO: the ingress queue and its batching thread land with the client API server.
  return 0;
}

void engine_leader_ingress_batcher_stop(LedgerEngine* engine) { (void)engine; }

namespace {
std::atomic<int> g_force_pipeline{0};
}

void server_test_force_leader_pipeline(int on) { g_force_pipeline.store(on); }

int server_leader_pipeline_enabled(LedgerEngine* engine) {
  (void)engine;
  // TODO: true while the batcher runs with batch_max_count > 1 and batch_window_ns > 0; it never runs yet, so
  // pipelined writes are served one frame at a time through the dispatch.
  return g_force_pipeline.load();
}
