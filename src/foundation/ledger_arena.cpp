// The memory arena: a no-reserve anonymous mapping committed in quanta, regions zero-filled on hand-out.
// Invariant: the committed length only grows (by compare-and-swap, so one caller advises and logs each step)
// and never passes the reservation. Called by the engine's open, metrics and shutdown.
#include "foundation/ledger_arena.h"

#include <errno.h>
#include <string.h>
#include <sys/mman.h>

#include "foundation/ledger_log.h"

namespace {

constexpr size_t MIB = 1048576;

bool is_power_of_two(size_t n) { return n != 0 && (n & (n - 1)) == 0; }

void advise_willneed(uint8_t* base, size_t from, size_t to) {
  // Advisory only: the kernel backs pages on first touch anyway, so a refusal changes nothing.
  if (to > from) madvise(base + from, to - from, MADV_WILLNEED);
}

}  // namespace

int arena_init(MemArena* arena, size_t length, size_t growth_quantum, uint32_t watermark_pct) {
  if (arena == nullptr) return -1;
  arena->base = nullptr;
  arena->reserved_bytes = 0;
  arena->committed_bytes.store(0);
  arena->growth_quantum = growth_quantum;
  arena->watermark_pct = watermark_pct;
  // A zero quantum would divide by zero when the arena grows.
  if (!is_power_of_two(growth_quantum)) return -1;

  size_t reserved = 0;
  void* mapped = MAP_FAILED;
  int mmap_errno = ENOMEM;
  if (length <= SIZE_MAX - (ARENA_RESERVE_ALIGN - 1)) {
    reserved = (length + ARENA_RESERVE_ALIGN - 1) & ~(ARENA_RESERVE_ALIGN - 1);
    mapped = mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    mmap_errno = errno;
  } else {
    reserved = length;  // cannot be rounded, let alone mapped
  }
  if (mapped == MAP_FAILED) {
    ledger_log_message(LOG_LEVEL_ERROR, "arena", "mmap_failed", "[arena] mmap %zuMiB failed: %s", reserved / MIB,
                       strerror(mmap_errno));
    return -1;
  }
  arena->base = static_cast<uint8_t*>(mapped);
  arena->reserved_bytes = reserved;
  size_t committed = growth_quantum < reserved ? growth_quantum : reserved;
  advise_willneed(arena->base, 0, committed);
  arena->committed_bytes.store(committed);
  ledger_log_message(LOG_LEVEL_INFO, "arena", "memory_mapped", "[arena] reserved %zuMiB virtual, committed %zuMiB",
                     reserved / MIB, committed / MIB);
  return 0;
}

void* arena_ptr(MemArena* arena, size_t offset, size_t length) {
  if (arena == nullptr || arena->base == nullptr) return nullptr;
  size_t reserved = arena->reserved_bytes;
  if (offset > reserved || length > reserved - offset) {
    size_t need = length > SIZE_MAX - offset ? SIZE_MAX : offset + length;
    ledger_log_message(LOG_LEVEL_INFO, "arena", "arena_message", "[arena] out of virtual space: need %zu have %zu",
                       need, reserved);
    return nullptr;
  }
  size_t end = offset + length;
  size_t committed = arena->committed_bytes.load();
  while (end > committed) {
    // end rounded up to the quantum, capped at the reservation (end <= reserved, so no overflow).
    size_t remainder = end & (arena->growth_quantum - 1);
    size_t target = end;
    if (remainder != 0) {
      size_t gap = arena->growth_quantum - remainder;
      target = gap > reserved - end ? reserved : end + gap;
    }
    if (arena->committed_bytes.compare_exchange_weak(committed, target)) {
      advise_willneed(arena->base, committed, target);
      ledger_log_message(LOG_LEVEL_INFO, "arena", "memory_mapped", "[arena] grew to %zuMiB committed", target / MIB);
      break;
    }
  }
  memset(arena->base + offset, 0, length);
  return arena->base + offset;
}

void arena_destroy(MemArena* arena) {
  if (arena == nullptr) return;
  if (arena->base != nullptr) munmap(arena->base, arena->reserved_bytes);
  arena->base = nullptr;
  arena->committed_bytes.store(0);
}

int arena_above_watermark(const MemArena* arena, size_t bytes_in_use) {
  if (arena == nullptr || arena->reserved_bytes == 0) return 0;
  unsigned __int128 percent = (unsigned __int128)bytes_in_use * 100 / arena->reserved_bytes;
  return percent >= arena->watermark_pct ? 1 : 0;
}
