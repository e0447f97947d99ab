// Process-wide switches engine start and shutdown set on the I/O pacing: the newest-checkpoint drop switch, the
// superseded-file drop flush and the bulk budget interrupt.
// Invariant: the switches are atomics; none of these blocks.
// Callers: engine start (drop switch), the WAL reclaim thread and the checkpoint writers (flush, newest scope,
// budget hold) and engine shutdown (interrupt).
#include <atomic>

#include "planning/ledger_io_stats.h"

namespace {
std::atomic<int> g_ckpt_drop_newest{0};
}  // namespace

void ledger_io_ckpt_drop_newest_set(int on) { g_ckpt_drop_newest.store(on != 0 ? 1 : 0, std::memory_order_relaxed); }

int ledger_io_ckpt_drop_newest(void) { return g_ckpt_drop_newest.load(std::memory_order_relaxed); }

void ledger_io_prev_drop_flush_install(void) {
  // TODO: evicting the remembered superseded files lands with the capacity-planning drop lists.
}

void ledger_io_prev_drop_flush(void) {
  // TODO: evicting the remembered superseded files lands with the capacity-planning drop lists.
}

namespace {
thread_local uint32_t t_newest_scope_depth = 0;
}  // namespace

// TODO: the newest-file drop list reads the depth once it remembers files; until then only the depth is kept.
void ledger_io_newest_scope_enter(void) { t_newest_scope_depth++; }

void ledger_io_newest_scope_leave(void) {
  if (t_newest_scope_depth != 0) t_newest_scope_depth--;
}

void ledger_io_budget_interrupt(void) {
  // TODO: the bulk budget wait does not sleep yet, so there is no wait to cut short.
}

namespace {
std::atomic<uint32_t> g_budget_hold_depth{0};
}  // namespace

// TODO: the bulk budget wait does not pace yet; once it does it returns at once while the depth is non-zero.
void ledger_io_budget_hold_enter(void) { g_budget_hold_depth.fetch_add(1); }

void ledger_io_budget_hold_leave(void) {
  uint32_t depth = g_budget_hold_depth.load();
  while (depth != 0 && !g_budget_hold_depth.compare_exchange_weak(depth, depth - 1)) {
  }
}

uint32_t ledger_io_budget_hold_depth(void) { return g_budget_hold_depth.load(); }
