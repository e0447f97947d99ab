// The pending-hold index: one hold per open two-phase reservation, keyed by transfer id, kept densely in chunks
// behind an open-addressing slot table that grows and shrinks incrementally, with two age heaps over the holds'
// HLC stamps.
// Invariant: every hold is reachable from the slot table and counted in its presence bucket; memory is allocated
// and freed only while the index mutex is released; no single operation migrates more than 64 holds except an
// insert that meets the three-quarter load limit.
// Called by the two-phase staging and settling, expiry, apply, snapshots, the consistency check, fingerprints and
// metrics. pc_verify_locked names the first broken rule.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <mutex>

#include "foundation/ledger_status.h"

struct LedgerEngine;

constexpr uint32_t PC_CHUNK_ENTRIES = 1024;
constexpr uint32_t PC_PRESENCE_BUCKETS = 4096;
constexpr uint32_t PC_MIGRATE_PER_OP = 64;
constexpr uint32_t PC_OLDEST_MAX = 21;
constexpr uint32_t PC_DEFAULT_INITIAL_SLOTS = 65536;
constexpr uint8_t PC_FLAG_TIERED = 0x08;

// One hold.
struct PendingCacheEntry {
  uint8_t transfer_id[32];
  uint8_t debit_account[16];
  uint8_t credit_account[16];
  uint8_t second_debit_account[16];
  uint8_t second_credit_account[16];
  uint32_t source_id;
  uint32_t ledger_id;
  uint32_t currency_id;
  int64_t amount;
  int64_t second_amount;
  uint32_t partition;
  uint64_t hlc;        // HlcTimestamp of the reservation; 0 = unstamped (in no age heap)
  uint64_t stamp_seq;  // WAL seq the hold was inserted under
  uint8_t flags;       // the request's flags; PC_FLAG_TIERED marks a multi-leg hold
  uint8_t leg_count;   // 1 or 2
  uint8_t txn_id_len;  // 0..36
  char txn_id[37];     // NUL-terminated
  uint8_t live;        // 1 while in use
};

struct PendingCacheChunk;  // 1,024 entries, their heap positions and tags, and 1,024 nodes of each heap

struct PendingCacheStats {
  uint32_t live_count;
  uint32_t slot_capacity;
  uint32_t target_capacity;
  uint32_t chunk_count;
  uint32_t young_heap_size;
  uint32_t old_heap_size;
  uint64_t resizes_completed;
  uint64_t memory_bytes;
};

// The index, embedded in the engine as `pending`. Everything except published_count and presence is guarded by
// mutex.
struct PendingCache {
  PendingCacheChunk** chunks = nullptr;
  uint32_t chunk_count = 0;
  uint32_t directory_capacity = 0;
  uint64_t* slots = nullptr;
  uint32_t slot_capacity = 0;
  uint32_t live_count = 0;
  uint64_t* resize_target = nullptr;  // null when no resize runs
  uint32_t target_capacity = 0;
  uint32_t migration_cursor = 0;      // dense entries below it are already in the target
  uint64_t* prepared = nullptr;       // a zeroed table allocated outside the lock for the next resize
  uint32_t prepared_capacity = 0;
  uint32_t allocation_requested = 0;
  PendingCacheChunk* spare_chunk = nullptr;
  uint64_t* retired_table = nullptr;  // a resize target a clear took out under the caller's lock; freed on release
  uint32_t heap_size[2] = {0, 0};  // young, old
  uint64_t age_threshold_ms = 0;
  uint64_t mutation_count = 0;
  uint64_t resizes_completed = 0;
  uint32_t hold_time_stats = 0;
  std::atomic<uint64_t> longest_wall_hold_ns{0};
  std::atomic<uint64_t> longest_cpu_hold_ns{0};
  uint64_t acquired_wall_ns = 0;
  uint64_t acquired_cpu_ns = 0;
  std::atomic<uint32_t> published_count{0};
  std::atomic<int32_t> presence[PC_PRESENCE_BUCKETS] = {};
  std::mutex mutex;
  // Fixed at init from the configuration.
  uint32_t initial_capacity = 0;
  uint32_t max_capacity = 0;
  uint32_t hold_limit_configured = 0;  // 1 when pending_index_max_slots bounds the index
  // Test seam: a positive count makes the next removals answer ERR_CAPACITY without removing.
  std::atomic<int32_t> delete_fault_count{0};
};

// Lifecycle. init: 0, or -1 with nothing kept; free is safe on a never-initialised index.
int pc_index_init(LedgerEngine* engine);
void pc_index_free(LedgerEngine* engine);
void pc_clear(LedgerEngine* engine);
void pc_clear_locked(LedgerEngine* engine);

// Inserts. OK, ERR_CONFIG without an engine, ERR_CAPACITY when there is no room (nothing changed).
LedgerStatus pc_put(LedgerEngine* engine, const uint8_t debit_account[16], const uint8_t credit_account[16],
                    uint32_t source_id, const uint8_t transfer_id[32], uint32_t ledger_id, uint32_t currency_id,
                    int64_t amount, uint8_t flags, const char* txn_id, uint8_t txn_id_len, uint32_t partition,
                    uint64_t hlc);
LedgerStatus pc_put_tiered(LedgerEngine* engine, const uint8_t debit_account[16], const uint8_t credit_account[16],
                           const uint8_t second_debit_account[16], const uint8_t second_credit_account[16],
                           const uint8_t transfer_id[32], uint32_t source_id, uint32_t ledger_id,
                           uint32_t currency_id, int64_t amount, uint8_t flags, const char* txn_id,
                           uint8_t txn_id_len, uint32_t partition, uint64_t hlc);
LedgerStatus pc_put_entry(LedgerEngine* engine, const PendingCacheEntry* entry);

// Lookups. pc_get: a copy in a buffer of the calling thread, valid until its next pc_get; null when absent (no lock
// is taken when the id's presence bucket is empty). pc_snapshot: the hold, or an all-zero record.
const PendingCacheEntry* pc_get(LedgerEngine* engine, const uint8_t transfer_id[32]);
void pc_snapshot(PendingCacheEntry* out, LedgerEngine* engine, const uint8_t transfer_id[32]);
uint32_t pc_snapshot_many(LedgerEngine* engine, const uint8_t (*transfer_ids)[32], uint32_t n,
                          PendingCacheEntry* out);

// Removals: OK also when absent; ERR_CONFIG without an engine.
LedgerStatus pc_del(LedgerEngine* engine, const uint8_t transfer_id[32]);
LedgerStatus pc_del_reported(LedgerEngine* engine, int* removed, const uint8_t transfer_id[32]);
LedgerStatus pc_del_if_since(LedgerEngine* engine, uint64_t stamp_seq, int* removed, const uint8_t transfer_id[32]);

// Walks.
void pc_lock(LedgerEngine* engine);
void pc_unlock(LedgerEngine* engine);
uint32_t pc_live_count_locked(LedgerEngine* engine);
const PendingCacheEntry* pc_live_at_locked(LedgerEngine* engine, uint32_t index);

// Age statistics over stamped holds: how many are at least age_ns old at now_ms (Unix ms) and the oldest age.
void pc_age_stats(LedgerEngine* engine, uint64_t now_ms, uint64_t age_ns, uint64_t* oldest_age_ns, uint64_t* count);
// Up to min(n, PC_OLDEST_MAX) oldest stamped holds, oldest first; how many.
uint32_t pc_oldest(LedgerEngine* engine, uint32_t n, PendingCacheEntry* out);
void pc_stats(LedgerEngine* engine, PendingCacheStats* out);
// Null when sound, else the first broken rule.
const char* pc_verify_locked(LedgerEngine* engine);
// (hold limit, maximum capacity); the limit is 0 when pending_index_max_slots is 0 (unlimited).
void pc_hold_limit(LedgerEngine* engine, uint64_t* limit, uint64_t* max_capacity);
// The calling thread's stamp-seq override (flag 0 switches it off).
void pc_stamp_seq_set(int flag, uint64_t seq);
