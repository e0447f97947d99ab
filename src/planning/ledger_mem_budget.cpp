// The memory budget's sampling and hysteresis, and the process memory figures from /proc/self/statm and mallinfo2.
// Invariant: every field a sample writes is an atomic exchange or add (the peak a compare-and-swap loop), and one
// caller at a time samples (the winner of the compare-and-swap on last_poll_ns), so admission threads only load.
#include "planning/ledger_mem_budget.h"

#include <stdio.h>
#include <unistd.h>

#include "foundation/ledger_heap.h"
#include "foundation/ledger_status.h"

namespace {

// The allocator's free bytes at the last ledger_process_heap_free_bytes call (per process, as the heap is).
std::atomic<uint64_t> g_heap_free_last{0};

int read_anon(uint64_t* out) {
  MemBudgetReadHook hook = ledger_mem_budget_read_hook.load(std::memory_order_acquire);
  if (hook != nullptr) return hook(out) == 0 ? 0 : -1;
  return ledger_process_anon_bytes(out);
}

void raise_peak(std::atomic<uint64_t>* peak, uint64_t value) {
  uint64_t seen = peak->load();
  while (value > seen && !peak->compare_exchange_weak(seen, value)) {
  }
}

void sample(MemBudget* budget, int force) {
  if (budget == nullptr || budget->enabled == 0) return;
  uint64_t now = ledger_mono_ns();
  if (now == 0) now = 1;
  if (force != 0) {
    budget->last_poll_ns.exchange(now);
  } else {
    uint64_t last = budget->last_poll_ns.load();
    if (last != 0 && now - last < MEM_BUDGET_POLL_NS) return;
    // One caller samples; the others go on with the verdict of the last sample.
    if (!budget->last_poll_ns.compare_exchange_strong(last, now)) return;
  }
  budget->polls.fetch_add(1);
  uint64_t anon = 0;
  if (read_anon(&anon) != 0) {
    // An unreadable figure never opens or closes admission.
    budget->read_failures.fetch_add(1);
    return;
  }
  budget->last_anon_bytes.exchange(anon);
  raise_peak(&budget->peak_anon_bytes, anon);
  uint64_t total = anon;
  uint64_t extra = 0;
  if (budget->extra_fn != nullptr) {
    extra = budget->extra_fn(budget->extra_arg);
    // A projection too large to add is as over the budget as any.
    total = anon + extra < anon ? UINT64_MAX : anon + extra;
  }
  budget->last_extra_bytes.exchange(extra);
  if (budget->closed.load() != 0) {
    if (total < budget->resume_bytes) budget->closed.exchange(0);
  } else if (total >= budget->limit_bytes) {
    // Forced samples may race an ordinary one: the episode is counted by the caller that closed it.
    uint32_t open = 0;
    if (budget->closed.compare_exchange_strong(open, 1)) budget->close_count.fetch_add(1);
  }
}

}  // namespace

std::atomic<MemBudgetReadHook> ledger_mem_budget_read_hook{nullptr};

void ledger_mem_budget_init(MemBudget* budget, uint64_t limit_bytes, uint32_t resume_pct) {
  if (budget == nullptr) return;
  budget->last_poll_ns.exchange(0);
  budget->last_anon_bytes.exchange(0);
  budget->peak_anon_bytes.exchange(0);
  budget->closed.exchange(0);
  budget->close_count.exchange(0);
  budget->polls.exchange(0);
  budget->read_failures.exchange(0);
  budget->extra_fn = nullptr;
  budget->extra_arg = nullptr;
  budget->last_extra_bytes.exchange(0);
  budget->limit_bytes = limit_bytes;
  budget->resume_pct = resume_pct >= 1 && resume_pct <= 99 ? resume_pct : MEM_BUDGET_DEFAULT_RESUME_PCT;
  budget->resume_bytes = uint64_t(budget->resume_pct) * (limit_bytes / 100);
  budget->enabled = limit_bytes != 0 ? 1 : 0;
}

uint64_t ledger_mem_budget_resolve(uint64_t explicit_bytes, uint32_t pct, uint64_t limit_bytes) {
  if (explicit_bytes != 0) return explicit_bytes;
  if (pct != 0 && limit_bytes != 0) return uint64_t(pct) * (limit_bytes / 100);
  return 0;
}

void ledger_mem_budget_poll(MemBudget* budget, int force) { sample(budget, force); }

int ledger_mem_budget_over(MemBudget* budget) {
  if (budget == nullptr || budget->enabled == 0) return 0;
  sample(budget, 0);
  return budget->closed.load() != 0 ? 1 : 0;
}

int ledger_process_anon_bytes(uint64_t* out) {
  if (out == nullptr) return -1;
  *out = 0;
  FILE* f = fopen("/proc/self/statm", "re");
  if (f == nullptr) return -1;
  unsigned long long total = 0, resident = 0, shared = 0;
  int fields = fscanf(f, "%llu %llu %llu", &total, &resident, &shared);
  fclose(f);
  long page = sysconf(_SC_PAGESIZE);
  if (fields != 3 || page <= 0) return -1;
  *out = resident > shared ? uint64_t(resident - shared) * uint64_t(page) : 0;
  return 0;
}

int ledger_process_heap_free_bytes(uint64_t* out) {
  if (out == nullptr) return -1;
  *out = ledger_heap_free_bytes();
  g_heap_free_last.exchange(*out);
  return 0;
}

uint64_t ledger_process_heap_free_last(void) { return g_heap_free_last.load(); }
