// The write-latency limiter: admission against the in-flight limit, and the measurement windows whose closing
// completion decides to cut the limit, grow it, undo a cut that did not help, or hold.
// Invariant: lock-free; in-flight never goes below zero, and only the thread that wins the close of a window takes
// its counters and decides, so each completion is counted in exactly one window and each window decides once.
// Callers: the client API server's write admission (admit, cancel, complete) and its metrics (limit).
#include "planning/ledger_slo_limiter.h"

#include <new>

namespace {

constexpr uint64_t MIN_WINDOW_NS = 50000000ULL;      // a window lasts at least max(target, 50 ms)
constexpr uint64_t IDLE_GAP_CAP_NS = 1000000000ULL;  // a gap above min(4 windows, 1 s) is idle
constexpr uint64_t LONG_WINDOW_NS = 2000000000ULL;   // a thin window closes after 2 s
constexpr uint64_t FULL_WINDOW_COMPLETIONS = 256;
constexpr uint64_t THIN_WINDOW_COMPLETIONS = 32;
constexpr uint64_t FEW_SETTLED = 31;  // at most this many settled samples say nothing
constexpr uint32_t EVAL_WINDOWS = 3;
constexpr uint64_t HOLD_BASE_WINDOWS = 20;
constexpr uint32_t HOLD_MAX_DOUBLINGS = 4;         // 20, 40, 80, 160, then 320 windows
constexpr uint64_t TPUT_SCALE = 1000000000000ULL;  // completions per 1000 s, over nanoseconds

uint32_t effective_bound(const WriteSloLimiter* lim) {
  uint32_t bound = lim->max_limit.load();
  return bound == 0 ? 1 : bound;
}

void raise_to(std::atomic<uint64_t>* v, uint64_t x) {
  uint64_t cur = v->load();
  while (cur < x && !v->compare_exchange_weak(cur, x)) {
  }
}

void decrement_floor_zero(std::atomic<uint64_t>* v) {
  uint64_t cur = v->load();
  while (cur > 0 && !v->compare_exchange_weak(cur, cur - 1)) {
  }
}

// Completions per 1000 s of k completions over len_ns (never 0 here: a window lasts at least 50 ms).
uint64_t window_tput(uint64_t k, uint64_t len_ns) {
  if (len_ns == 0) return 0;
  unsigned __int128 t = static_cast<unsigned __int128>(k) * TPUT_SCALE / len_ns;
  return t > UINT64_MAX ? UINT64_MAX : uint64_t(t);
}

// a * b < c * d without overflow.
bool product_below(uint64_t a, uint64_t b, uint64_t c, uint64_t d) {
  return static_cast<unsigned __int128>(a) * b < static_cast<unsigned __int128>(c) * d;
}

// A quarter of the concurrency the smoothed throughput needs at the target latency (Little's law), in 1..bound:
// a cut never goes below what the current load needs to flow.
uint32_t throughput_floor(const WriteSloLimiter* lim, uint32_t bound) {
  double f = double(lim->tput_ewma.load()) / 1000.0 * double(lim->target_ns.load()) / 1e9 * 0.25;
  if (f < 1.0) return 1;
  if (f > double(bound)) return bound;
  return uint32_t(f);
}

SloLimiterOutcome revert_cut(WriteSloLimiter* lim, uint32_t reason, uint64_t now_ns, uint64_t window_len_ns,
                             uint64_t min_window_ns) {
  lim->last_revert_reason.store(reason);
  lim->limit.store(lim->limit_before_cut.load());
  lim->last_change_ns.store(now_ns);
  uint32_t k = lim->revert_count.fetch_add(1);
  uint64_t windows = HOLD_BASE_WINDOWS << (k < HOLD_MAX_DOUBLINGS ? k : HOLD_MAX_DOUBLINGS);
  uint64_t len = window_len_ns > min_window_ns ? window_len_ns : min_window_ns;
  unsigned __int128 until = static_cast<unsigned __int128>(windows) * len + now_ns;
  lim->hold_until_ns.store(until > UINT64_MAX ? UINT64_MAX : uint64_t(until));
  lim->held.store(1);
  lim->probe_tput.store(0);
  lim->reverts.fetch_add(1);
  return SLO_REVERTED;
}

// The first cut of an episode records the throughput it must not cost.
void note_baseline(WriteSloLimiter* lim, uint64_t window_tput_now) {
  if (lim->baseline_tput.load() != 0) return;
  uint64_t ewma = lim->tput_ewma.load();
  lim->baseline_tput.store(ewma != 0 ? ewma : (window_tput_now > 0 ? window_tput_now : 1));
}

void apply_limit(WriteSloLimiter* lim, uint32_t next, uint64_t now_ns) {
  lim->limit.store(next);
  lim->last_change_ns.store(now_ns);
}

}  // namespace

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
  uint32_t bound = effective_bound(lim);
  uint32_t limit = lim->limit.load();
  return limit != 0 && limit <= bound ? limit : bound;
}

int slo_limiter_admit(WriteSloLimiter* lim) {
  if (lim == nullptr) return 1;
  const uint64_t limit = slo_limiter_limit(lim);
  const uint64_t prev = lim->inflight.fetch_add(1);
  if (prev >= limit) {
    lim->inflight.fetch_sub(1);
    lim->refused.fetch_add(1);
    lim->win_saturated.store(1);
    return 0;
  }
  if (prev + 1 >= limit) lim->win_saturated.store(1);
  raise_to(&lim->win_max_inflight, prev + 1);
  return 1;
}

void slo_limiter_cancel(WriteSloLimiter* lim) {
  if (lim == nullptr) return;
  decrement_floor_zero(&lim->inflight);
}

SloLimiterOutcome slo_limiter_complete(WriteSloLimiter* lim, uint64_t now_ns, uint64_t latency_ns, uint64_t term) {
  if (lim == nullptr) return SLO_NONE;
  // 1.-2. Release the place; without a target nothing is measured.
  decrement_floor_zero(&lim->inflight);
  const uint64_t target_ns = lim->target_ns.load();
  if (target_ns == 0) return SLO_NONE;

  // 3. Idle: a gap between completions longer than a few windows (at most a second).
  const uint64_t prev_completion = lim->last_completion_ns.exchange(now_ns);
  const uint64_t min_window = target_ns > MIN_WINDOW_NS ? target_ns : MIN_WINDOW_NS;
  const uint64_t idle_gap = 4 * min_window < IDLE_GAP_CAP_NS ? 4 * min_window : IDLE_GAP_CAP_NS;
  const bool idle = prev_completion != 0 && prev_completion + idle_gap < now_ns;

  // 4. A new leadership term restarts the learning: what was measured under the old leader says nothing now.
  uint64_t stored_term = lim->term.load();
  if (term != stored_term && lim->term.compare_exchange_strong(stored_term, term)) {
    lim->last_change_ns.store(now_ns);
    lim->fresh.store(1);
    lim->win_settled.store(0);
    lim->win_over_target.store(0);
    lim->win_over_90pct.store(0);
    lim->win_saturated.store(0);
    lim->win_max_inflight.store(0);
    lim->win_latency_sum.store(0);
    if (idle) {
      lim->window_start_ns.store(now_ns);
      lim->win_completions.store(0);
      if (lim->probe_tput.load() != 0 || lim->verify_cut.load() != 0) {
        lim->limit.store(lim->limit_before_cut.load());
        lim->last_change_ns.store(now_ns);
      }
      lim->tput_ewma.store(0);
      lim->baseline_tput.store(0);
      lim->probe_tput.store(0);
      lim->eval_windows_left.store(0);
      lim->best_tput.store(0);
      lim->verify_cut.store(0);
      lim->verify_passed.store(0);
    }
  }

  // 5.-7. Count the completion into the open window.
  uint64_t window_start = lim->window_start_ns.load();
  if (window_start == 0 && lim->window_start_ns.compare_exchange_strong(window_start, now_ns)) window_start = now_ns;
  const uint64_t completions = lim->win_completions.fetch_add(1) + 1;
  const uint64_t started = latency_ns > now_ns ? 0 : now_ns - latency_ns;
  if (started >= lim->last_change_ns.load()) {
    // Only writes admitted under the current limit tell what that limit does.
    lim->win_settled.fetch_add(1);
    lim->win_latency_sum.fetch_add(latency_ns);
    if (latency_ns > target_ns) lim->win_over_target.fetch_add(1);
    if (product_below(target_ns, 9, latency_ns, 10)) lim->win_over_90pct.fetch_add(1);
  }

  // 8.-9. Close the window: long enough, and enough completions to count on.
  if (now_ns < window_start || now_ns - window_start < min_window) return SLO_NONE;
  const bool full = completions >= FULL_WINDOW_COMPLETIONS;
  const bool thin_but_long = completions >= THIN_WINDOW_COMPLETIONS && now_ns - window_start >= LONG_WINDOW_NS;
  if (!full && !thin_but_long) return SLO_NONE;
  if (!lim->window_start_ns.compare_exchange_strong(window_start, now_ns)) return SLO_NONE;
  const uint64_t settled = lim->win_settled.exchange(0);
  const uint64_t latency_sum = lim->win_latency_sum.exchange(0);
  const uint64_t over = lim->win_over_target.exchange(0);
  const uint64_t over_90 = lim->win_over_90pct.exchange(0);
  const uint64_t closed_completions = lim->win_completions.exchange(0);
  const bool saturated = lim->win_saturated.exchange(0) != 0;
  const uint64_t max_inflight = lim->win_max_inflight.exchange(0);
  const uint64_t window_len = now_ns - window_start;

  // 10.-11. Throughput; the average is frozen while a cut episode holds a baseline to compare against.
  const uint64_t tput = window_tput(closed_completions, window_len);
  if (lim->baseline_tput.load() == 0) {
    uint64_t ewma = lim->tput_ewma.load();
    lim->tput_ewma.store(ewma == 0 ? tput : ewma + tput / 4 - ewma / 4);
  }

  // 12. The verdict of the window: more than 1 % of settled writes over the target is a breach.
  if (settled == 0) return SLO_NONE;
  const uint32_t bound = effective_bound(lim);
  uint32_t cur = slo_limiter_limit(lim);
  const uint64_t mean = latency_sum / settled;
  const bool breach = settled < 100 * over;

  // 13. A cut made without saturation must show it lowered latency by at least a quarter.
  if (lim->verify_cut.load() == 1) {
    if (settled <= FEW_SETTLED) return SLO_NONE;
    lim->verify_cut.store(0);
    if (product_below(lim->mean_before_cut.load(), 3, mean, 4))
      return revert_cut(lim, 2, now_ns, window_len, min_window);
    lim->probe_tput.store(1);
    lim->verify_passed.store(1);
  }

  // 14. A cut must not cost throughput: over its evaluation the best window has to come near the baseline.
  if (lim->probe_tput.load() != 0) {
    raise_to(&lim->best_tput, tput);
    uint32_t left = lim->eval_windows_left.load();
    lim->eval_windows_left.store(left > 0 ? left - 1 : 0);
    if (left > 1) return SLO_NONE;
    lim->probe_tput.store(0);
    const bool verified = lim->verify_passed.exchange(0) != 0;
    const uint64_t best = lim->best_tput.load(), baseline = lim->baseline_tput.load();
    const bool cost_throughput = verified ? product_below(best, 10, baseline, 9) : product_below(best, 4, baseline, 3);
    if (cost_throughput) return revert_cut(lim, 1, now_ns, window_len, min_window);
    cur = slo_limiter_limit(lim);
  }

  // 15. Hold-off and the end of a cut episode.
  const bool fresh = lim->fresh.exchange(0) != 0;
  const bool holding = now_ns < lim->hold_until_ns.load();
  if (fresh && (settled <= FEW_SETTLED || closed_completions > 2 * settled)) {
    // Most of this window began under the old term: too little to learn from, but past a hold-off it may act.
    if (holding) return breach ? SLO_HELD : SLO_NONE;
    lim->held.store(0);
    if (!breach) lim->baseline_tput.store(0);
  } else if (holding) {
    if (breach) return SLO_HELD;
    lim->hold_until_ns.store(0);
    lim->revert_count.store(0);
    lim->held.store(0);
    lim->baseline_tput.store(0);
  } else if (!breach) {
    lim->revert_count.store(0);
    lim->held.store(0);
    lim->baseline_tput.store(0);
  } else {
    lim->held.store(0);
  }

  // 16.-18. Decide.
  const uint32_t floor = throughput_floor(lim, bound);
  if (saturated) {
    if (!breach) {
      if (settled < 100 * over_90 || cur >= bound) return SLO_NONE;
      uint32_t next = cur <= 15 ? cur + 1 : cur + cur / 16;
      if (next < floor) next = floor;
      if (next > bound) next = bound;
      apply_limit(lim, next, now_ns);
      lim->grows.fetch_add(1);
      return SLO_GROW;
    }
    uint32_t next = cur / 2 > 0 ? cur / 2 : 1;
    if (next < floor) next = floor;
    if (next >= cur) return SLO_NONE;
    note_baseline(lim, tput);
    lim->limit_before_cut.store(cur);
    lim->best_tput.store(0);
    lim->eval_windows_left.store(EVAL_WINDOWS);
    lim->probe_tput.store(tput > 0 ? tput : 1);
    apply_limit(lim, next, now_ns);
    lim->cuts.fetch_add(1);
    return SLO_CUT;
  }
  if (max_inflight < 2 * uint64_t(floor) + 2) {
    // Few writes were ever in flight: no queue at the door to shorten.
    if (!breach) return SLO_NONE;
    lim->baseline_tput.store(0);
    lim->held.store(1);
    return SLO_NOT_QUEUEING;
  }
  if (!breach) return SLO_NONE;
  const uint64_t reached = max_inflight < cur ? max_inflight : cur;
  uint64_t next = reached / 2;
  if (next < floor) next = floor;  // floor is at least 1
  if (next >= cur) return SLO_NONE;
  note_baseline(lim, tput);
  lim->limit_before_cut.store(cur);
  lim->best_tput.store(0);
  lim->eval_windows_left.store(EVAL_WINDOWS);
  lim->mean_before_cut.store(mean > 0 ? mean : 1);
  lim->verify_cut.store(1);
  apply_limit(lim, uint32_t(next), now_ns);
  lim->cuts.fetch_add(1);
  return SLO_CUT;
}
