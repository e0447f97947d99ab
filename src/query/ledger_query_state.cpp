// Query read state: the flags and counters that say whether query reads may be served, and the repair requests.
// Invariant: an invalidation always leaves a repair requested (or deferred by the cool-down) and reads closed, in
// that order, so the repair thread that clears the request can never miss the closed reads.
// Called by the query append path, the indexers, boot recovery, snapshot install and the query repair thread.
#include "query/ledger_query_state.h"

#include "engine/ledger_engine.h"
#include "engine/ledger_engine_watermark.h"
#include "foundation/ledger_status.h"

namespace {

constexpr uint64_t NS_PER_MS = 1000000;

}  // namespace

int ledger_query_state_reads_servable(LedgerEngine* engine) {
  return engine != nullptr && engine_halted(engine) == 0 ? 1 : 0;
}

int ledger_query_state_reads_safe(LedgerEngine* engine) {
  if (ledger_query_state_reads_servable(engine) == 0) return 0;
  return engine->query.reads_closed.load() == 0 ? 1 : 0;
}

int ledger_query_state_index_usable(LedgerEngine* engine) {
  if (ledger_query_state_reads_safe(engine) == 0) return 0;
  // Events diverted to the overflow-gap list are not in the indexes until replayed from the segments.
  const IndexBuilder& b = engine->query.builder;
  return b.gap_processed.load() == b.gap_recorded.load() ? 1 : 0;
}

int ledger_query_state_index_complete(LedgerEngine* engine) { return ledger_query_state_index_usable(engine); }

void ledger_query_repair_request(LedgerEngine* engine) {
  if (engine == nullptr) return;
  QueryState& q = engine->query;
  q.invalidations.fetch_add(1);
  uint64_t last = q.last_repair_ns.load();
  uint64_t cooldown_ns = uint64_t(engine->config.query_repair_cooldown_ms) * NS_PER_MS;
  uint64_t now = ledger_mono_ns();
  if (last != 0 && now >= last && now - last < cooldown_ns) {
    q.repair_pending.store(1);
    q.repairs_suppressed_total.fetch_add(1);
  } else {
    q.repair_requested.store(1);
  }
  q.reads_closed.store(1);
}

void ledger_query_state_invalidate(LedgerEngine* engine) {
  if (engine == nullptr) return;
  engine->query.invalidations.fetch_add(1);
  engine->query.repair_requested.store(1);
  engine->query.reads_closed.store(1);
}

void ledger_query_catchup_request(LedgerEngine* engine, uint64_t seq) {
  if (engine == nullptr || seq == 0) return;
  uint64_t current = engine->query.catchup_seq.load();
  while (seq > current && !engine->query.catchup_seq.compare_exchange_weak(current, seq)) {
  }
}
