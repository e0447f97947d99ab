// Memory plan. For now: the noted-memory counters where allocation sites record their sizes.
// TODO: the memory plan and its fit check land with the capacity-planning work.
#pragma once

#include <stdint.h>
#include <stdio.h>

constexpr uint32_t LEDGER_MEM_NOTE_SLOTS = 12;
// Slots used so far.
constexpr uint32_t LEDGER_MEM_SLOT_PARTITION_INDEX = 7;
constexpr uint32_t LEDGER_MEM_SLOT_SNAPSHOT_IMAGE = 10;

void ledger_mem_note(uint32_t slot, uint64_t bytes);
void ledger_mem_note_peak(uint32_t slot, uint64_t bytes);
uint64_t ledger_mem_noted(uint32_t slot);
void ledger_mem_note_reset(void);

// The memory plan of a configuration and the node's usable-memory limit, as the daemon's fit check asks for them.
// TODO: the itemised plan, the limit's resolution (cgroup, configured, physical RAM) and the fit report land with the
// capacity-planning work; until then the plan is empty, the limit unresolved and every fit answer is "fits".
struct NodeConfig;
struct MemPlan {
  uint64_t need_bytes;  // total need of the plan ("need" in its JSON form)
};
// Sources of a resolved limit: 0 unresolved, 1 cgroup v2, 2 cgroup v1, 3 memory_limit_bytes, 4 RAM, 5 --assume-memory.
constexpr uint32_t MEM_LIMIT_SOURCE_ASSUMED = 5;
struct MemLimit {
  uint64_t total_bytes;
  uint64_t usable_bytes;
  uint32_t source;
};
void ledger_mem_plan(const NodeConfig* config, MemPlan* plan);
void ledger_mem_limit_resolve(MemLimit* limit, uint64_t memory_limit_bytes);
void ledger_mem_limit_warn_unseen(const MemLimit* limit, const char* label);
// 1 fits, 0 does not.
int ledger_mem_fit_report(const NodeConfig* config, const MemPlan* plan, const MemLimit* limit, uint32_t headroom_pct);
int ledger_mem_plan_json(FILE* stream, const NodeConfig* config, const MemPlan* plan, const MemLimit* limit,
                         uint32_t headroom_pct);
