// In-memory partition index of transfer identities: partitions chosen by an identity's first 12 bits, each a
// locked set of open-addressing sub-tables (sprigs) of 64-byte entries, grown off the write path.
// Invariant: single-identity calls run under that identity's partition lock; whole-index walks take one
// partition lock at a time, in ascending order. Callers: the engine's write, apply, expiry and checkpoint paths.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "foundation/ledger_transfer.h"

// Slot states.
enum : uint8_t {
  PARTITION_SLOT_EMPTY = 0,
  PARTITION_SLOT_USED = 1,
  PARTITION_SLOT_TOMBSTONE = 255,
};

// Flags bit 0x02, the engine's "queued for sweep removal" mark. The flags byte is the engine's, but the admission
// undo restores its saved entry without this bit: it can restore a retired final entry that a sweep had queued, the
// staging insert over that entry cleared every flag and so already cancelled the sweep's removal, and a mark
// restored with the entry would keep it out of every later sweep. Checkpoint files store entries as they lie in
// memory, so the value never moves.
constexpr uint8_t PARTITION_FLAG_SWEEP_QUEUED = 0x02;

constexpr uint32_t PARTITION_MAX_PARTITIONS = 4096;
constexpr uint32_t PARTITION_MAX_SPRIGS = 64;
constexpr uint32_t PARTITION_DEFAULT_LOAD_PCT = 70;
constexpr uint64_t PARTITION_SEGMENT_LIMIT = 1ULL << 40;  // segment ids stay below
constexpr uint64_t PARTITION_SLOT_LIMIT = 1ULL << 24;     // slot numbers stay below
constexpr uint32_t PARTITION_LOCATION_SHIFT = 24;

// One slot, exactly one cache line. The checkpoint file stores these bytes as they lie in memory.
struct PartitionEntry {
  uint8_t id[32];     // TransferId
  uint64_t location;  // history segment id << 24 | slot; 0 = unknown (inherited from an installed snapshot)
  uint64_t deadline;  // hold deadline, HLC timestamp; 0 = none
  uint64_t seq;       // log batch seq of the current state (the final seq once final); 0 = none
  int32_t result;     // the engine keeps the transfer's index within its WAL frame here
  uint8_t kind;       // the engine keeps the outcome's status code here; 0 = an ordinary transfer
  uint8_t phase;      // TransferPhase
  uint8_t state;      // PARTITION_SLOT_*
  uint8_t flags;      // engine-owned bits; cleared by inserts and by updates carrying a newer seq
};
static_assert(sizeof(PartitionEntry) == 64);
static_assert(offsetof(PartitionEntry, id) == 0);
static_assert(offsetof(PartitionEntry, location) == 32);
static_assert(offsetof(PartitionEntry, deadline) == 40);
static_assert(offsetof(PartitionEntry, seq) == 48);
static_assert(offsetof(PartitionEntry, result) == 56);
static_assert(offsetof(PartitionEntry, kind) == 60);
static_assert(offsetof(PartitionEntry, phase) == 61);
static_assert(offsetof(PartitionEntry, state) == 62);
static_assert(offsetof(PartitionEntry, flags) == 63);

// Where a table's memory came from, which decides how it is given back.
enum : uint8_t {
  PARTITION_ALLOC_CALLER = 0,
  PARTITION_ALLOC_MAPPED = 1,
  PARTITION_ALLOC_HEAP = 2,
};

// One sub-table. Every field is read and written under the partition lock.
struct PartitionSprig {
  PartitionEntry* table;
  uint32_t slots;  // power of two
  uint32_t used;
  uint32_t tombstones;
  uint32_t slot_cap;   // largest power of two not above the partition's slot cap; 0 = none
  uint8_t alloc_kind;  // PARTITION_ALLOC_*
  uint8_t grow_requested;
};

// One partition. Only live, the grow flag and the highest removed seq are read without the lock.
// The sprig table's address and count, read ahead without the lock, on a line apart from the lock and counts
// that every insert writes.
struct alignas(64) PartitionSlab {
  PartitionSprig* sprigs;
  uint32_t sprig_count;  // power of two, 1..64
  alignas(64) uint64_t total_slots;
  std::atomic<uint64_t> live;
  uint64_t tombstones;
  uint32_t load_factor_pct;  // 0 means 70
  uint32_t slot_cap;         // whole partition; 0 = none
  std::atomic<uint8_t> grow_requested;
  // Set by a cut (partition_capture_arm) without the lock; the next lock copies the partition and clears it.
  std::atomic<uint8_t> capture_armed;
  std::atomic<uint32_t> lock;                 // 0 free, 1 held, 2 held with sleepers
  std::atomic<uint64_t> highest_removed_seq;  // raised, never lowered
  // The copy a lock took for the armed capture, until it is claimed. Under the partition lock.
  PartitionEntry* capture_rows;
  uint32_t capture_count;
  uint8_t capture_state;                        // PARTITION_CAPTURE_*
  uint8_t capture_in_arena;                     // capture_rows lies in capture_arena: not freed on its own
  struct PartitionCaptureArena* capture_arena;  // set by the arm, cleared with the copy
};

// Rows for one deferred capture, mapped and populated before the cut: the lock that takes a partition's copy
// then writes into pages already there instead of faulting fresh ones in while other writers wait on it.
struct PartitionCaptureArena {
  PartitionEntry* rows = nullptr;
  uint64_t slots = 0;
  std::atomic<uint64_t> used{0};
};

enum : uint8_t {
  PARTITION_CAPTURE_NONE = 0,
  PARTITION_CAPTURE_TAKEN = 1,   // capture_rows holds the copy
  PARTITION_CAPTURE_FAILED = 2,  // the copy could not be allocated
};

// Fired under the caller's partition lock: when an entry becomes final with a seq, and when an open hold
// gets a deadline.
typedef void (*PartitionTerminalHook)(void* user, const uint8_t* id, uint64_t seq);
typedef void (*PartitionDeadlineHook)(void* user, const uint8_t* id, uint32_t partition, uint64_t deadline);

// A table replaced while a grower runs waits here until the grower frees it, off the write path.
struct PartitionRetiredTable {
  PartitionRetiredTable* next;
  PartitionEntry* table;
  uint64_t bytes;
  uint8_t alloc_kind;
};

struct PartitionIndex {
  // Read by every probe and insert and set only at init: kept apart from the counters below, whose writes would
  // otherwise take this line from every writer thread.
  PartitionSlab* slabs;
  uint32_t partition_count;  // power of two, at most 4096
  uint32_t load_factor_pct;
  uint32_t slot_cap;
  // Tables mapped for this index are populated when mapped: set for a private index built in bulk, whose inserts
  // would otherwise read each fresh page (mapping the shared zero page) and then write it, a second fault that
  // flushes the page from every processor running one of the process's threads.
  bool populate_tables;
  PartitionTerminalHook terminal_hook;
  void* terminal_user;
  PartitionDeadlineHook deadline_hook;
  void* deadline_user;
  alignas(64) std::atomic<uint64_t> grow_failures;
  std::atomic<uint64_t> grows_completed;
  std::atomic<uint64_t> grow_entries_moved;
  std::atomic<uint64_t> grow_ns_max;
  std::atomic<uint64_t> insert_failures;
  std::atomic<uint64_t> same_size_rebuilds;
  std::atomic<PartitionRetiredTable*> graveyard;
  std::atomic<uint64_t> inline_rehashes;
  std::atomic<uint64_t> graveyard_bytes;
  std::atomic<uint8_t> grower_present;
  std::atomic<uint64_t> grow_requests;
  std::atomic<uint64_t> grow_requests_handled;
  std::atomic<uint64_t> grower_pass_start_ns;
  uint64_t grower_stall_warnings;    // kept by the engine
  std::atomic<uint8_t> capture_out;  // a deferred capture is armed or not yet dropped
};

// Creation and destruction. On -1 the record holds no index.
int partition_index_init_ex(PartitionIndex* index, void* memory, uint32_t partition_count, uint32_t slots,
                            uint32_t load_factor_pct, uint32_t slot_cap);
int partition_index_init(PartitionIndex* index, void* memory, uint32_t partition_count, uint32_t slots);
void partition_index_destroy(PartitionIndex* index);

// Spins briefly, then sleeps until the holder's unlock wakes it. With a capture armed on the partition, the lock
// first copies its live entries (every change happens under this lock, so the copy is the partition at the arm).
void partition_lock(PartitionSlab* slab);
// partition_lock when the lock is free now; false, with nothing taken, when another thread holds it.
bool partition_try_lock(PartitionSlab* slab);
void partition_unlock(PartitionSlab* slab);

// Deferred capture: a cut arms every partition (a flag each, no lock taken, nothing waited on) while no writer can
// change the index, and reopens at once; each partition is then copied by the first lock after that, a writer's or
// the collector's, before that lock's holder changes anything. The copy happens once per partition, beside the
// writers. One capture at a time: -1 when one is armed or not yet collected. The copies are cut from `arena` while
// it has room (it must outlive the capture's drop), from the heap otherwise or when it is null.
int partition_capture_arm(PartitionIndex* index, PartitionCaptureArena* arena);
// Hands over partition p's copy (taken now when no lock took it since the arm) and leaves the partition clear;
// *caller_frees says whether the caller frees *rows with free() (false: it lies in the arena). 0, or -1 when the
// copy could not be allocated.
int partition_capture_claim(PartitionIndex* index, uint32_t partition, PartitionEntry** rows, uint32_t* count,
                            bool* caller_frees);
// Maps and populates room for `slots` rows; false, with the arena empty, when the memory is not there (the
// capture then copies into the heap as without one).
bool partition_capture_arena_init(PartitionCaptureArena* arena, uint64_t slots);
void partition_capture_arena_free(PartitionCaptureArena* arena);
// Disarms every partition, frees what was copied and not claimed, and lets the next capture arm.
void partition_capture_drop(PartitionIndex* index);

// Slot hash of an identity (bytes 2..17); the sprig comes from byte 18, the partition from bytes 0..1.
uint64_t partition_id_hash(const uint8_t* id);
// The partition of an identity: its first 12 bits masked by the (power-of-two) count taken as 16 bits; 0 for 0.
uint32_t partition_id_from_digest(const uint8_t* id, uint32_t count);
uint32_t partition_sprig_index(const PartitionSlab* slab, const uint8_t* id);
uint32_t partition_sprig_count_for(uint32_t slots, uint32_t slot_cap);

// Single-identity operations: the caller holds the partition's lock.
PartitionEntry* partition_probe(PartitionIndex* index, const uint8_t* id, uint32_t partition);
// Cache hints for an identity's lookup, taken without the partition lock (they read nothing they rely on) and
// issued in rounds a few items apart, each reading only what an earlier round fetched: the partition's header,
// its sprig's header, then the identity's home slot.
void partition_prefetch_slab(PartitionIndex* index, uint32_t partition);
void partition_prefetch_sprig(PartitionIndex* index, const uint8_t* id, uint32_t partition);
void partition_prefetch(PartitionIndex* index, const uint8_t* id, uint32_t partition);
int partition_insert(PartitionIndex* index, const uint8_t* id, uint32_t partition, uint8_t kind, uint8_t phase,
                     uint64_t segment_id, uint64_t slot, uint64_t deadline, uint64_t seq, int32_t result);
int partition_update_slot(PartitionIndex* index, const uint8_t* id, uint32_t partition, uint8_t phase,
                          uint64_t segment_id, uint64_t slot, uint64_t seq, int32_t result, uint64_t deadline);
int partition_tombstone(PartitionIndex* index, const uint8_t* id, uint32_t partition);
int partition_tombstone_if_seq(PartitionIndex* index, const uint8_t* id, uint32_t partition, uint64_t seq);
void partition_admission_prior(PartitionIndex* index, const uint8_t* id, uint32_t partition, PartitionEntry* out);
int partition_undo_admission(PartitionIndex* index, const uint8_t* id, uint32_t partition, const PartitionEntry* prior);
int partition_reconcile_inherited(PartitionIndex* index, const uint8_t* id, uint32_t partition, uint8_t kind,
                                  uint8_t phase, uint64_t deadline, uint64_t seq, int32_t result);

// Removes a used slot the way every removal does (counts, highest removed seq, grow request past 255
// tombstones). clear_fields = false leaves everything but the state as it was. Partition lock held.
void partition_remove_slot_locked(PartitionIndex* index, PartitionSlab* slab, PartitionSprig* sprig,
                                  PartitionEntry* entry, bool clear_fields);

// Sprig growth. The plan answers -1 refused, 0 nothing to do, 1 grow to *planned_slots.
int partition_sprig_rehash_plan(const PartitionSlab* slab, const PartitionSprig* sprig, uint32_t target,
                                uint32_t* planned_slots);
int partition_sprig_rehash_ex(PartitionIndex* index, PartitionSlab* slab, PartitionSprig* sprig, uint32_t target);

// Growth off the write path: one grower pass, the grower's stall check, and pre-growth before a bulk load.
void partition_index_grow_pending(PartitionIndex* index);
int partition_grower_stalled(PartitionIndex* index, uint64_t now_ns, uint64_t threshold_ns, uint64_t* waited_ms_out);
uint32_t partition_index_reserve(PartitionIndex* index, const uint32_t* expected, uint32_t stride);
uint64_t partition_heap_table_released_bytes(void);

// Whole-index walks (each takes the partition locks itself; the caller holds none).
typedef void (*PartitionExpiredFn)(void* user, const uint8_t* id);
// Answers 1 to let the entry go; anything else keeps it.
typedef int (*PidxPruneApproveFn)(void* user, const PartitionEntry* entry);
// Sees each batch of candidates before they are offered, then (nullptr, 0) when the batch is done.
typedef void (*PidxPruneBatchFn)(const PartitionEntry* entries, uint32_t count, void* user);

uint64_t partition_count_pending(PartitionIndex* index);
// Used entries that carry a seq but no history location (a checkpoint form that keeps none brought them back):
// their count, and their lowest and highest seq (both 0 when there are none).
uint64_t partition_unlocated_range(PartitionIndex* index, uint64_t* lowest_seq, uint64_t* highest_seq);
uint64_t partition_min_open_hold_ex(PartitionIndex* index, uint64_t* min_seq, uint64_t* min_segment,
                                    uint64_t* min_segment_no_seq);
uint64_t partition_min_open_hold(PartitionIndex* index, uint64_t* min_seq, uint64_t* min_segment);
void partition_scan_expired_upto(PartitionIndex* index, const uint64_t* floor, uint64_t bound,
                                 PartitionExpiredFn callback, void* user);
void partition_scan_expired(PartitionIndex* index, const uint64_t* floor, PartitionExpiredFn callback, void* user);
uint64_t pidx_prune_terminal_below(PartitionIndex* index, uint64_t bound, PidxPruneApproveFn approve, void* user,
                                   uint64_t* refused_out);
uint64_t pidx_prune_terminal_below_range(PartitionIndex* index, uint32_t first, uint32_t end, uint64_t bound,
                                         PidxPruneApproveFn approve, void* user, uint64_t* refused_out);
uint64_t pidx_prune_terminal_below_range_ex(PartitionIndex* index, uint32_t first, uint32_t end, uint64_t bound,
                                            PidxPruneApproveFn approve, PidxPruneBatchFn batch, void* user,
                                            uint64_t* refused_out);
void partition_slab_clear(PartitionSlab* slab);
void partition_scan_stale_pending(void);
