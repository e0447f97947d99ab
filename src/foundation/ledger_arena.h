// MemArena: one reservation of address space that the engine's fixed tables are carved from at fixed
// offsets, committed (advised WILLNEED) in growth quanta as regions are handed out.
// Invariant: committed length <= reserved length; every handed-out region lies inside the reservation.
// Called by the engine at open (init, regions), by metrics (watermark) and at shutdown (destroy).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

constexpr size_t ARENA_RESERVE_ALIGN = 2097152;  // reservations are whole 2 MiB steps

struct MemArena {
  uint8_t* base = nullptr;                  // none when not mapped
  size_t reserved_bytes = 0;                // a multiple of ARENA_RESERVE_ALIGN
  std::atomic<size_t> committed_bytes{0};   // the prefix advised as needed
  size_t growth_quantum = 0;                // bytes, a power of two
  uint32_t watermark_pct = 0;
};

// Reserves length rounded up to 2 MiB and commits the first min(quantum, reservation) bytes: 0, or -1 with
// no mapping (failed mapping, or a quantum that is 0 or not a power of two).
int arena_init(MemArena* arena, size_t length, size_t growth_quantum, uint32_t watermark_pct);
// The zero-filled region [offset, offset + length), growing the committed prefix as needed; null without a
// mapping or when the region passes the reservation.
void* arena_ptr(MemArena* arena, size_t offset, size_t length);
void arena_destroy(MemArena* arena);
// 1 when bytes_in_use * 100 / reserved length reaches the watermark percent; 0 with no reservation.
int arena_above_watermark(const MemArena* arena, size_t bytes_in_use);
