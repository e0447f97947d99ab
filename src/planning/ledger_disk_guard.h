// Free-space guards and process memory figures as the checkpoint writers read them: a sample of every guarded
// filesystem's free space, the tightest one, a checkpoint's burst of use, and the process's anonymous memory and
// allocator free bytes.
// Invariant: a guard never blocks a writer here; these calls only measure and record.
// Callers: the committed-WAL checkpoint and its artifacts writer.
#pragma once

#include <stdint.h>

struct DiskGuard;

// Free bytes of every guarded filesystem at one moment (the least of them is what a burst is measured against).
struct DiskGuardSample {
  uint32_t count;
  uint64_t least_free_bytes;
};

// The tightest guarded filesystem: its free and reserve bytes.
struct DiskGuardTightest {
  uint64_t free_bytes;
  uint64_t reserve_bytes;
};

// TODO: the guards themselves (which filesystems, their reserves, the refresh of their verdicts and the reserve that
// follows a checkpoint's burst) come with capacity planning; until then no guard exists, a sample counts nothing,
// a poll refreshes nothing and there is no tightest filesystem.
void ledger_disk_guard_sample(DiskGuard* guard, DiskGuardSample* out);
void ledger_disk_guard_note_burst(DiskGuard* guard, const DiskGuardSample* start, const DiskGuardSample* end);
void ledger_disk_guard_poll(DiskGuard* guard, int force);
// 1 with *out filled when a guarded filesystem exists, else 0.
int ledger_disk_guard_tightest(DiskGuard* guard, DiskGuardTightest* out);

// The process's anonymous resident memory (bytes; 0 when it cannot be read) and the allocator's free bytes.
uint64_t ledger_process_anon_bytes(void);
uint64_t ledger_process_heap_free_bytes(void);
