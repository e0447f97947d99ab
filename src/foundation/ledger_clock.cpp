// The cluster clock, the wall clock and the virtual clocks tests bind per thread.
// Invariant: lock-free; an unbound thread reads CLOCK_MONOTONIC for the cluster clock and CLOCK_REALTIME for wall.
// Callers: see ledger_clock.h.
#include "foundation/ledger_clock.h"

#include <time.h>

namespace {

// Per-thread context, not shared state: each thread may be bound to its own clock (null = the real clocks).
thread_local VirtualClock* t_bound_clock = nullptr;

uint64_t clock_ms(clockid_t id) {
  struct timespec now;
  clock_gettime(id, &now);
  return uint64_t(now.tv_sec) * 1000ULL + uint64_t(now.tv_nsec) / 1000000ULL;
}

// The bound clock when it is enabled, else null. Fields are read atomically: another thread may advance it.
const VirtualClock* active_clock(void) {
  const VirtualClock* clock = t_bound_clock;
  if (clock == nullptr || __atomic_load_n(&clock->enabled, __ATOMIC_ACQUIRE) == 0) return nullptr;
  return clock;
}

uint64_t saturating_offset(uint64_t now_ms, int64_t offset_ms) {
  if (offset_ms >= 0) {
    uint64_t add = uint64_t(offset_ms);
    return now_ms > UINT64_MAX - add ? UINT64_MAX : now_ms + add;
  }
  uint64_t sub = uint64_t(-(offset_ms + 1)) + 1;  // |offset| without overflowing on INT64_MIN
  return now_ms < sub ? 0 : now_ms - sub;
}

}  // namespace

uint64_t ledger_now_ms(void) {
  uint64_t virtual_ms = 0;
  if (ledger_clock_virtual_now(&virtual_ms)) return virtual_ms;
  return clock_ms(CLOCK_MONOTONIC);
}

uint64_t cluster_sim_now_ms(void) { return ledger_now_ms(); }

uint64_t ledger_wall_now_ms(void) {
  uint64_t virtual_ms = 0;
  if (ledger_clock_virtual_wall_now(&virtual_ms)) return virtual_ms;
  return clock_ms(CLOCK_REALTIME);
}

void ledger_clock_init(VirtualClock* clock) {
  if (clock == nullptr) return;
  __atomic_store_n(&clock->enabled, 0u, __ATOMIC_RELEASE);
  __atomic_store_n(&clock->wall_offset_ms, int64_t(0), __ATOMIC_RELAXED);
  __atomic_store_n(&clock->now_ms, uint64_t(0), __ATOMIC_RELAXED);
}

void ledger_clock_bind_thread(VirtualClock* clock) { t_bound_clock = clock; }

void ledger_clock_unbind_thread(void) { t_bound_clock = nullptr; }

void ledger_clock_use_virtual(VirtualClock* clock, int flag) {
  if (clock != nullptr) __atomic_store_n(&clock->enabled, flag != 0 ? 1u : 0u, __ATOMIC_RELEASE);
}

void ledger_clock_set_ms(VirtualClock* clock, uint64_t now_ms) {
  if (clock != nullptr) __atomic_store_n(&clock->now_ms, now_ms, __ATOMIC_RELAXED);
}

void ledger_clock_advance_ms(VirtualClock* clock, uint64_t delta_ms) {
  if (clock != nullptr) __atomic_fetch_add(&clock->now_ms, delta_ms, __ATOMIC_RELAXED);
}

void ledger_clock_set_wall_offset_ms(VirtualClock* clock, int64_t offset_ms) {
  if (clock != nullptr) __atomic_store_n(&clock->wall_offset_ms, offset_ms, __ATOMIC_RELAXED);
}

int ledger_clock_virtual_now(uint64_t* out_ms) {
  const VirtualClock* clock = active_clock();
  if (clock == nullptr) return 0;
  if (out_ms != nullptr) *out_ms = __atomic_load_n(&clock->now_ms, __ATOMIC_RELAXED);
  return 1;
}

int ledger_clock_virtual_wall_now(uint64_t* out_ms) {
  const VirtualClock* clock = active_clock();
  if (clock == nullptr) return 0;
  if (out_ms != nullptr) {
    *out_ms = saturating_offset(__atomic_load_n(&clock->now_ms, __ATOMIC_RELAXED),
                                __atomic_load_n(&clock->wall_offset_ms, __ATOMIC_RELAXED));
  }
  return 1;
}
