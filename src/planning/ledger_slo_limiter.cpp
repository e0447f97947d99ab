// The write-latency limiter's state and its bounds. The measurement windows and the cut, grow and revert
// decisions are not built yet: admission admits every write (counting it in flight) and completion decides nothing.
// Callers: the client API server.
#include "planning/ledger_slo_limiter.h"

#include <new>

void slo_limiter_init(WriteSloLimiter* lim) {
  if (lim == nullptr) return;
  lim->~WriteSloLimiter();
  new (lim) WriteSloLimiter();
}

void slo_limiter_set_bounds(WriteSloLimiter* lim, uint32_t max_limit, uint64_t target_ns) {
  if (lim == nullptr) return;
  if (max_limit == 0) max_limit = 1;
  if (lim->max_limit.load(std::memory_order_relaxed) != max_limit) lim->max_limit.store(max_limit);
  if (lim->target_ns.load(std::memory_order_relaxed) != target_ns) lim->target_ns.store(target_ns);
}

uint32_t slo_limiter_limit(const WriteSloLimiter* lim) {
  if (lim == nullptr) return 1;
  uint32_t bound = lim->max_limit.load();
  if (bound == 0) bound = 1;
  uint32_t limit = lim->limit.load();
  return limit != 0 && limit <= bound ? limit : bound;
}

int slo_limiter_admit(WriteSloLimiter* lim) {
  if (lim == nullptr) return 1;
  // TODO: refusal at the adaptive limit lands with the capacity-planning work.
  lim->inflight.fetch_add(1);
  return 1;
}

void slo_limiter_cancel(WriteSloLimiter* lim) {
  if (lim == nullptr) return;
  uint64_t cur = lim->inflight.load();
  while (cur > 0 && !lim->inflight.compare_exchange_weak(cur, cur - 1)) {
  }
}

SloLimiterOutcome slo_limiter_complete(WriteSloLimiter* lim, uint64_t now_ns, uint64_t latency_ns, uint64_t term) {
  (void)now_ns;
  (void)latency_ns;
  (void)term;
  slo_limiter_cancel(lim);
  // TODO: the measurement windows and their verdicts land with the capacity-planning work.
  return SLO_NONE;
}
