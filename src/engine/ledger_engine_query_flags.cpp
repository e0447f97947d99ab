// Query read flags: the tests that say whether query reads may be served, and the repair and catch-up requests.
// Invariant: an invalidation always leaves a repair requested (or deferred by the cool-down) and reads closed, in
// that order, so the repair thread that clears the request can never miss the closed reads.
// Called by the write path, the query append path, the indexers, boot recovery, snapshot install and the query
// repair thread.
#include "engine/ledger_engine_query_flags.h"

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
  return engine->query_flags.reads_closed.load() == 0 ? 1 : 0;
}

void ledger_query_repair_request(LedgerEngine* engine) {
  if (engine == nullptr) return;
  EngineQueryFlags& q = engine->query_flags;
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
  engine->query_flags.invalidations.fetch_add(1);
  engine->query_flags.repair_requested.store(1);
  engine->query_flags.reads_closed.store(1);
}

void ledger_query_catchup_request(LedgerEngine* engine, uint64_t seq) {
  if (engine == nullptr || seq == 0) return;
  uint64_t current = engine->query_flags.catchup_seq.load();
  while (seq > current && !engine->query_flags.catchup_seq.compare_exchange_weak(current, seq)) {
  }
}
