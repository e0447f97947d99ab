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
