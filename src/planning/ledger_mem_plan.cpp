// Noted-memory counters: process-wide, atomic, one per slot; out-of-range slots are ignored.
#include "planning/ledger_mem_plan.h"

#include <atomic>

namespace {
std::atomic<uint64_t> g_mem_noted[LEDGER_MEM_NOTE_SLOTS];
}

void ledger_mem_note(uint32_t slot, uint64_t bytes) {
  if (slot < LEDGER_MEM_NOTE_SLOTS) g_mem_noted[slot].fetch_add(bytes, std::memory_order_relaxed);
}

void ledger_mem_note_peak(uint32_t slot, uint64_t bytes) {
  if (slot >= LEDGER_MEM_NOTE_SLOTS) return;
  uint64_t seen = g_mem_noted[slot].load(std::memory_order_relaxed);
  while (bytes > seen && !g_mem_noted[slot].compare_exchange_weak(seen, bytes, std::memory_order_relaxed)) {
  }
}

uint64_t ledger_mem_noted(uint32_t slot) {
  return slot < LEDGER_MEM_NOTE_SLOTS ? g_mem_noted[slot].load(std::memory_order_relaxed) : 0;
}

void ledger_mem_note_reset(void) {
  for (auto& counter : g_mem_noted) counter.store(0, std::memory_order_relaxed);
}

void ledger_mem_plan(const NodeConfig*, MemPlan* plan) {
  if (plan) *plan = MemPlan{};
}

void ledger_mem_limit_resolve(MemLimit* limit, uint64_t) {
  if (limit) *limit = MemLimit{};
}

void ledger_mem_limit_warn_unseen(const MemLimit*, const char*) {}

int ledger_mem_fit_report(const NodeConfig*, const MemPlan*, const MemLimit*, uint32_t) { return 1; }

int ledger_mem_plan_json(FILE* stream, const NodeConfig*, const MemPlan* plan, const MemLimit* limit,
                         uint32_t headroom_pct) {
  if (stream) {
    fprintf(stream, "{\"need\": %llu, \"limit_bytes\": %llu, \"limit_source\": %u, \"headroom_pct\": %u, \"fits\": true}\n",
            (unsigned long long)(plan ? plan->need_bytes : 0), (unsigned long long)(limit ? limit->usable_bytes : 0),
            limit ? limit->source : 0, headroom_pct);
  }
  return 1;
}
