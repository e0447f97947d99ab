// The free-space guard: a reserve of free space kept on every filesystem that holds part of a node's data, so a
// filling disk is met by refusing new work early instead of by failed writes of committed data.
// Invariant: verdicts change only at samples (at most one every 250 ms unless forced); a guard never blocks a
// writer, its queries only measure, record and answer. A filesystem that cannot be read keeps its last verdicts.
// Callers: the engine (set-up at open, the admission gate, readiness and metrics), the follower's append, the
// checkpoint writers (burst measurement) and the daemon's probe reserve.
#pragma once

#include <stdint.h>

#include <atomic>

constexpr uint32_t DISK_GUARD_MAX_FS = 8;
constexpr uint32_t DISK_GUARD_MAX_PCT = 50;
constexpr uint64_t DISK_GUARD_POLL_NS = 250000000ULL;
// A burst measurement is announced only once it is at least this large (64 MiB - 1) and a quarter above the last.
constexpr uint64_t DISK_GUARD_BURST_LOG_MIN = 0x3FFFFFFULL;

struct DiskGuardFs {
  char path[256];  // the directory first added for this filesystem
  uint64_t dev;
  std::atomic<uint64_t> free_bytes{0};     // space available to the process
  std::atomic<uint64_t> total_bytes{0};    // the filesystem's size
  std::atomic<uint64_t> reserve_bytes{0};  // computed at the last sample
  std::atomic<uint64_t> burst_bytes{0};    // what checkpoints were seen to consume, decaying
  std::atomic<uint32_t> low{0};            // free < reserve (an eighth above it to clear)
  std::atomic<uint32_t> critical{0};       // free < reserve / 2
  std::atomic<uint32_t> exhausted{0};      // free < reserve / 4
  std::atomic<uint32_t> size_unknown_logged{0};
  std::atomic<uint32_t> capped_logged{0};
  std::atomic<uint32_t> statvfs_failed_logged{0};
};

struct DiskGuard {
  std::atomic<uint32_t> fs_count{0};  // grows only while the engine opens, before any sample
  uint32_t min_free_pct = 0;          // disk_min_free_pct, capped at 50
  uint64_t min_free_bytes = 0;        // disk_min_free_bytes
  uint32_t enabled = 0;               // either setting non-zero
  uint64_t burst_margin = 0;          // added to twice the measured burst; set by the owner after init
  DiskGuardFs fs[DISK_GUARD_MAX_FS];
  std::atomic<uint64_t> last_poll_ns{0};
  std::atomic<uint32_t> any_low{0};
  std::atomic<uint32_t> any_critical{0};
  std::atomic<uint32_t> any_exhausted{0};
  std::atomic<uint32_t> tightest{0};  // index of the entry with the least room above its reserve
  std::atomic<uint64_t> polls{0};
  std::atomic<uint64_t> statvfs_failures{0};
};

// Zero-fills the guard, stores the percentage (capped at 50) and the byte floor; enabled when either is non-zero.
void ledger_disk_guard_init(DiskGuard* guard, uint32_t min_free_pct, uint64_t min_free_bytes);
// 0 when the filesystem of path is watched (newly or already: one entry per device), -1 when the path is empty or
// missing or 8 filesystems are watched already.
int ledger_disk_guard_add(DiskGuard* guard, const char* path);
// Samples every filesystem; without force at most once per 250 ms across all callers. Nothing for a missing,
// disabled or empty guard.
void ledger_disk_guard_poll(DiskGuard* guard, int force);
// The three verdicts over all filesystems, each sampling first when due; 0 for a missing or disabled guard.
// Low: below the reserve (new transfers are refused). Critical: below half of it (candidacy is held back).
// Exhausted: below a quarter (replicated transfers are refused).
int ledger_disk_guard_low(DiskGuard* guard);
int ledger_disk_guard_critical(DiskGuard* guard);
int ledger_disk_guard_exhausted(DiskGuard* guard);
// The filesystem with the least room above its reserve (the first entry when none has a reserve yet); null when
// nothing is watched. Its fields are atomics, read as they stand.
const DiskGuardFs* ledger_disk_guard_tightest(DiskGuard* guard);
// Zero-fills the 8 slots, forces a sample and copies each watched filesystem's free bytes, in entry order.
void ledger_disk_guard_sample(DiskGuard* guard, uint64_t out_free[DISK_GUARD_MAX_FS]);
// Records what a checkpoint consumed between two samples (the burst decays by an eighth per call and jumps to any
// larger measurement), then forces a sample. Nothing is recorded for a disabled guard or a missing array.
void ledger_disk_guard_note_burst(DiskGuard* guard, const uint64_t free_before[DISK_GUARD_MAX_FS],
                                  const uint64_t free_after[DISK_GUARD_MAX_FS]);
// The reserve a guard with these settings and no measured burst keeps on the filesystem of path: max(bytes, pct of
// its size), at most half of it; 0 when both settings are 0 or the filesystem cannot be read (*ok, when given, is
// 1 when it was read). Logs nothing.
uint64_t ledger_disk_guard_reserve_for_path(const char* path, uint32_t min_free_pct, uint64_t min_free_bytes, int* ok);

// Replaces the filesystem query for tests (path, free bytes out, total bytes out; 0 for success, else errno set);
// null means statvfs. Process-wide, as the filesystems it stands for are; unset in production.
using DiskGuardStatvfsHook = int (*)(const char* path, uint64_t* free_bytes, uint64_t* total_bytes);
extern std::atomic<DiskGuardStatvfsHook> ledger_disk_guard_statvfs_hook;
void ledger_disk_guard_set_statvfs_hook(DiskGuardStatvfsHook hook);
