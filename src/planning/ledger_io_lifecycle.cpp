// Process-wide pacing controls that engine start, checkpoints and shutdown set: the newest-checkpoint drop switch,
// the pacing holds, the interrupt generation and the per-thread newest-checkpoint scope.
// Invariant: all are atomics or thread-locals; none of these blocks, and the hold count never goes below 0.
// Callers: engine start (drop switch), checkpoints, snapshot installs and the WAL reclaim step (holds), the
// checkpoint writers (newest scope) and engine shutdown (interrupt).
#include <atomic>

#include "planning/ledger_io_internal.h"
#include "planning/ledger_io_stats.h"

namespace {
// Process-wide, as the pacing they steer.
std::atomic<int> g_ckpt_drop_newest{0};
std::atomic<uint32_t> g_budget_holders{0};
std::atomic<uint64_t> g_budget_interrupt_gen{0};
// Per thread: whether this thread is writing a new checkpoint's files.
thread_local uint32_t t_newest_scope_depth = 0;
}  // namespace

void ledger_io_ckpt_drop_newest_set(int on) { g_ckpt_drop_newest.store(on != 0 ? 1 : 0, std::memory_order_relaxed); }

int ledger_io_ckpt_drop_newest(void) { return g_ckpt_drop_newest.load(std::memory_order_relaxed); }

void ledger_io_newest_scope_enter(void) { t_newest_scope_depth++; }

void ledger_io_newest_scope_leave(void) {
  if (t_newest_scope_depth != 0) t_newest_scope_depth--;
}

uint32_t ledger_io_newest_scope_depth(void) { return t_newest_scope_depth; }

void ledger_io_budget_interrupt(void) { g_budget_interrupt_gen.fetch_add(1); }

uint64_t ledger_io_interrupt_generation(void) { return g_budget_interrupt_gen.load(); }

void ledger_io_budget_hold_enter(void) { g_budget_holders.fetch_add(1); }

void ledger_io_budget_hold_leave(void) {
  uint32_t depth = g_budget_holders.load();
  while (depth != 0 && !g_budget_holders.compare_exchange_weak(depth, depth - 1)) {
  }
}

uint32_t ledger_io_budget_hold_depth(void) { return g_budget_holders.load(); }
