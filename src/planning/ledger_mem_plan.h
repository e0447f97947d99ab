// Memory plan. For now: the noted-memory counters where allocation sites record their sizes.
// TODO: the memory plan and its fit check land with the capacity-planning work.
#pragma once

#include <stdint.h>

constexpr uint32_t LEDGER_MEM_NOTE_SLOTS = 12;
// Slots used so far.
constexpr uint32_t LEDGER_MEM_SLOT_PARTITION_INDEX = 7;
constexpr uint32_t LEDGER_MEM_SLOT_SNAPSHOT_IMAGE = 10;

void ledger_mem_note(uint32_t slot, uint64_t bytes);
void ledger_mem_note_peak(uint32_t slot, uint64_t bytes);
uint64_t ledger_mem_noted(uint32_t slot);
void ledger_mem_note_reset(void);
