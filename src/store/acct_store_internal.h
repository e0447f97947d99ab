// Account store internals shared by its files: the handle's layout, little-endian helpers, full reads and
// writes, path joining.
// Invariant: paths longer than the fixed buffers are refused, never cut; everything in a handle is guarded by
// its own lock, so handles over different directories never touch each other's state.
// Callers: src/store/acct_store_*.cpp only.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <atomic>

#include "foundation/ledger_durable.h"
#include "store/acct_store.h"

// The end of the change log's last whole record, remembered so that the cut-before-append check reads only
// what was appended since. used 0: nothing remembered.
struct MetaTailCache {
  dev_t dev;
  ino_t ino;
  uint64_t whole_end;
  int used;
};

struct AcctStore {
  char* dir;  // owned copy of the meta directory
  const StorageKey* key;  // the owner's storage key (not owned); null: plain records
  pthread_mutex_t lock;
  MetaTailCache meta_tail;
  HistoryLogIndex hidx;
  HistoryCutGuard hcut;
  HistoryReplayBuffer v2r;
  // This handle's counters, read without the lock by their accessors.
  std::atomic<uint64_t> hidx_builds{0};
  std::atomic<uint64_t> account_index_records{0};
  std::atomic<uint64_t> account_index_keys_peak{0};
  std::atomic<uint64_t> history_already_logged{0};
  std::atomic<uint64_t> unpositioned_walk_records{0};
};

uint64_t acct_store_realtime_ns(void);
// "%s/%s" into out; -1 when either is absent or the result does not fit.
int acct_store_join(char* out, size_t out_size, const char* dir, const char* name);
// mkdir 0755; an existing directory is fine.
int acct_store_mkdir(const char* dir);

// Frees the index's chunk list, cache and per-account table and clears it (no cached chunk).
void hidx_drop(HistoryLogIndex* ix);
// Frees the replay buffer's arrays and clears it.
void v2r_free(HistoryReplayBuffer* b);

// The cut guard's gate over an encoded batch (sizes[i] == 0: skipped). 0 write, 1 write and end the guard
// after the sync, -1 refused (the guard is refused; nothing is written). Lock held.
int hcut_gate_locked(AcctStore* store, const char* log_path, const AccountHistoryPosition* positions,
                     const uint32_t* sizes, uint32_t n);
// The guarded frame wrote its events again: the guard file goes and the guard is cleared. Lock held.
void hcut_end_rewritten_locked(AcctStore* store, const char* log_path);
// Clears the store's guard without touching the guard file. Lock held.
void hcut_clear_locked(AcctStore* store);
// 1 while an older-build replay buffer is open for the store. Lock held.
int v2r_open_locked(AcctStore* store);
// The store's guard when it is in state 1 naming exactly one frame within (lo, hi]: the guard file is
// removed and the guard cleared (a merge brought that frame's events). Lock held.
void hcut_merge_covered_locked(AcctStore* store, uint64_t lo, uint64_t hi);
