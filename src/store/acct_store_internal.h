// Account store internals shared by its files: little-endian helpers, full reads and writes, path joining.
// Invariant: paths longer than the fixed buffers are refused, never cut.
// Callers: src/store/acct_store_*.cpp only.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "foundation/ledger_durable.h"

uint64_t acct_store_realtime_ns(void);
// "%s/%s" into out; -1 when either is absent or the result does not fit.
int acct_store_join(char* out, size_t out_size, const char* dir, const char* name);
// mkdir 0755; an existing directory is fine.
int acct_store_mkdir(const char* dir);

struct AccountHistoryEvent;
struct AccountHistoryPosition;
// The cut guard's gate over an encoded batch (sizes[i] == 0: skipped). 0 write, 1 write and end the guard
// after the sync, -1 refused (the guard is refused; nothing is written). Lock held.
int hcut_gate_locked(const char* dir, const char* log_path, const AccountHistoryPosition* positions,
                     const uint32_t* sizes, uint32_t n);
// The guarded frame wrote its events again: the guard file goes and the slot is cleared. Lock held.
void hcut_end_rewritten_locked(const char* dir, const char* log_path);
// Clears the directory's guard slot without touching the guard file. Lock held.
void hcut_clear_locked(const char* dir);
// 1 while an older-build replay buffer is open for the directory. Lock held.
int v2r_open_locked(const char* dir);
// The directory's guard when it is in state 1 naming exactly one frame within (lo, hi]: the guard file is
// removed and the guard cleared (a merge brought that frame's events). Lock held.
void hcut_merge_covered_locked(const char* dir, uint64_t lo, uint64_t hi);
