// The free-space guard: a reserve of free space kept on every filesystem that holds part of a node's data, so a
// filling disk is met by refusing new work early instead of by failed writes of committed data; and the process's
// anonymous memory figures the checkpoint writers read.
// Invariant: verdicts change only at samples (at most one every 250 ms unless forced); a guard never blocks a
// writer, its queries only measure, record and answer. A filesystem that cannot be read keeps its last verdict.
// Callers: the engine (set-up at open, the admission gate, readiness and metrics), the checkpoint writers.
#pragma once

#include <stdint.h>

#include <atomic>

constexpr uint32_t DISK_GUARD_MAX_FS = 8;
constexpr uint32_t DISK_GUARD_MAX_PCT = 50;
constexpr uint64_t DISK_GUARD_POLL_NS = 250000000ULL;

struct DiskGuardFs {
  char path[256];  // the directory first added for this filesystem
  uint64_t dev;
  std::atomic<uint64_t> free_bytes{0};   // space available to the process
  std::atomic<uint64_t> total_bytes{0};  // the filesystem's size
  std::atomic<uint64_t> reserve_bytes{0};
  std::atomic<uint32_t> low{0};
  std::atomic<uint32_t> size_unknown_logged{0};
  std::atomic<uint32_t> capped_logged{0};
  std::atomic<uint32_t> statvfs_failed_logged{0};
};

// TODO: the critical and exhausted verdicts (candidacy and replicated appends) and the reserve that follows a
// checkpoint's measured burst come with the rest of capacity planning; until then the reserve is the settings'.
struct DiskGuard {
  std::atomic<uint32_t> fs_count{0};  // grows only while the engine opens, before any sample
  uint32_t min_free_pct = 0;          // disk_min_free_pct, capped at 50
  uint64_t min_free_bytes = 0;        // disk_min_free_bytes
  uint32_t enabled = 0;               // either setting non-zero
  uint64_t burst_margin = 0;
  DiskGuardFs fs[DISK_GUARD_MAX_FS];
  std::atomic<uint64_t> last_poll_ns{0};
  std::atomic<uint32_t> any_low{0};
  std::atomic<uint32_t> tightest{0};
  std::atomic<uint64_t> polls{0};
  std::atomic<uint64_t> statvfs_failures{0};
};

// Free bytes of every guarded filesystem at one moment (the least of them is what a burst is measured against).
struct DiskGuardSample {
  uint32_t count;
  uint64_t least_free_bytes;
};

// The tightest guarded filesystem: its free and reserve bytes, its size and the directory that names it.
struct DiskGuardTightest {
  uint64_t free_bytes;
  uint64_t reserve_bytes;
  uint64_t total_bytes;
  const char* path;
};

// Zero-fills the guard, stores the percentage (capped at 50) and the byte floor; enabled when either is non-zero.
void ledger_disk_guard_init(DiskGuard* guard, uint32_t min_free_pct, uint64_t min_free_bytes);
// 0 when the filesystem of path is watched (newly or already: one entry per device), -1 when the path is empty or
// missing or 8 filesystems are watched already.
int ledger_disk_guard_add(DiskGuard* guard, const char* path);
// Samples every filesystem; without force at most once per 250 ms across all callers. Nothing for a missing,
// disabled or empty guard.
void ledger_disk_guard_poll(DiskGuard* guard, int force);
// 1 while some guarded filesystem is below its reserve (it must climb an eighth above it to clear); samples first
// when due. 0 for a missing or disabled guard.
int ledger_disk_guard_low(DiskGuard* guard);
// 1 with *out filled when a guarded filesystem exists, else 0.
int ledger_disk_guard_tightest(DiskGuard* guard, DiskGuardTightest* out);
// The reserve a guard with these settings keeps on the filesystem of path: max(bytes, pct of its size), at most
// half of it; 0 when both settings are 0 or the filesystem cannot be read (*ok, when given, says which).
uint64_t ledger_disk_guard_reserve_for_path(const char* path, uint32_t min_free_pct, uint64_t min_free_bytes, int* ok);
// Forces a sample and reports the least free space.
void ledger_disk_guard_sample(DiskGuard* guard, DiskGuardSample* out);
void ledger_disk_guard_note_burst(DiskGuard* guard, const DiskGuardSample* start, const DiskGuardSample* end);

// Replaces the filesystem query for tests (path, free bytes out, total bytes out; 0 for success); null restores
// statvfs. Process-wide, as the filesystems it stands for are.
using DiskGuardStatvfsHook = int (*)(const char* path, uint64_t* free_bytes, uint64_t* total_bytes);
void ledger_disk_guard_set_statvfs_hook(DiskGuardStatvfsHook hook);

// The process's anonymous resident memory (bytes; 0 when it cannot be read) and the allocator's free bytes.
uint64_t ledger_process_anon_bytes(void);
uint64_t ledger_process_heap_free_bytes(void);
