// Query-state words and the repair requests; least rebuild bodies while no derived query index exists.
// Invariant: an invalidation always leaves a repair requested and reads closed, in that order, so the repair
// thread that clears the request can never miss the closed reads.
// Called by the query repair thread, the indexers, boot recovery and snapshot install.
#include "query/ledger_query_state.h"

#include "engine/ledger_engine.h"

namespace {

std::atomic<QueryRebuildTestHook> g_rebuild_hook{nullptr};
std::atomic<void*> g_rebuild_hook_context{nullptr};

}  // namespace

void ledger_query_rebuild_test_set_hook(QueryRebuildTestHook hook, void* context) {
  g_rebuild_hook_context.store(context);
  g_rebuild_hook.store(hook);
}

int ledger_query_state_reads_safe(LedgerEngine* engine) {
  if (engine == nullptr) return 0;
  return engine->query.reads_closed.load() == 0 ? 1 : 0;
}

int ledger_query_state_index_complete(LedgerEngine* engine) { return ledger_query_state_reads_safe(engine); }

void ledger_query_repair_request(LedgerEngine* engine) {
  if (engine == nullptr) return;
  engine->query.repair_requests_total.fetch_add(1);
  engine->query.repair_requested.store(1);
}

void ledger_query_state_invalidate(LedgerEngine* engine) {
  if (engine == nullptr) return;
  engine->query.invalidations.fetch_add(1);
  ledger_query_repair_request(engine);
  engine->query.reads_closed.store(1);
}

void ledger_query_catchup_request(LedgerEngine* engine, uint64_t seq) {
  if (engine == nullptr || seq == 0) return;
  uint64_t current = engine->query.catchup_seq.load();
  while (seq > current && !engine->query.catchup_seq.compare_exchange_weak(current, seq)) {
  }
}

int engine_rebuild_query_index_with_mode(LedgerEngine* engine, uint64_t seq, int full, int live) {
  (void)seq;
  (void)full;
  if (engine == nullptr) return -1;
  QueryRebuildTestHook hook = g_rebuild_hook.load();
  if (hook != nullptr) return hook(engine, 0, g_rebuild_hook_context.load());
  // With no derived index there is nothing stale to serve: a completed live repair reopens reads.
  if (live) engine->query.reads_closed.store(0);
  return 0;
}

int engine_rebuild_query_index_tail_catchup(LedgerEngine* engine, uint64_t seq) {
  (void)seq;
  if (engine == nullptr) return -1;
  QueryRebuildTestHook hook = g_rebuild_hook.load();
  return hook != nullptr ? hook(engine, 1, g_rebuild_hook_context.load()) : 0;
}

uint32_t ledger_cold_store_damaged(const LedgerColdStore* store) {
  (void)store;
  return 0;
}

int ledger_cold_store_prune_below(LedgerColdStore* store, uint64_t seq) {
  (void)store;
  (void)seq;
  return 0;
}
