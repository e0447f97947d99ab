// Partition index: creation, the lock with its deferred capture, single-identity operations with their hooks, and
// sprig growth (inline when a sprig is full, otherwise by the grower pass that the engine's grower thread runs).
// Invariant: a sprig's used + tombstone counts match its table, and the slab's sums match its sprigs.
// Callers: the engine's write, apply and recovery paths (under the partition lock) and its grower thread.
#include "store/ledger_partition_index.h"
#include "foundation/ledger_endian.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <new>

#include "foundation/ledger_futex.h"
#include "foundation/ledger_status.h"
#include "foundation/ledger_watchdog.h"
#include "planning/ledger_mem_plan.h"

namespace {

// Tables up to this many slots come from the heap; larger ones are anonymous mappings.
constexpr uint32_t HEAP_TABLE_MAX_SLOTS = 16384;
// Freeing a heap table larger than this first hands its interior pages back to the system.
constexpr uint64_t HEAP_RELEASE_MIN_BYTES = 65535;
// A sprig with more tombstones than this asks the grower to rebuild it.
constexpr uint32_t TOMBSTONE_REBUILD_AT = 255;
// How often grow_sprig plans again when the sprig changed while the new table was being allocated,
// before it leaves the work to a later pass.
constexpr uint32_t GROW_ATTEMPTS = 3;
constexpr uint64_t PAGE_BYTES = 4096;

// Per process: heap pages given back to the system, whichever index freed them (reported beside the heap's).
std::atomic<uint64_t> g_heap_released_bytes{0};

bool is_pow2(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Largest power of two not above v, held to at most 2^31 so that it fits the return type: 100
// gives 64. Zero stays zero, which callers use as "no cap".
uint32_t pow2_floor(uint64_t v) {
  if (v == 0) return 0;
  uint64_t p = 1;
  while (p <= v / 2 && p < (1ULL << 31))
    p <<= 1;
  return static_cast<uint32_t>(p);
}

// The three phase tests below rely on the numeric order of the PHASE constants. Adding or
// reordering a phase changes what these ranges include.
bool phase_is_final(uint8_t phase) { return phase >= PHASE_POSTED && phase <= PHASE_EXPIRED; }
bool phase_in_flight(uint8_t phase) { return phase >= PHASE_COMMITTING && phase <= PHASE_RESERVING; }
bool phase_is_open(uint8_t phase) { return phase == PHASE_PENDING || phase == PHASE_RESERVING; }

uint32_t effective_load_pct(uint32_t pct) { return pct == 0 ? PARTITION_DEFAULT_LOAD_PCT : pct; }

// Raises the value to a maximum without a lock. A failed exchange reloads seen, so the loop ends
// as soon as another thread has stored something at least as large.
void raise_atomic(std::atomic<uint64_t>& target, uint64_t value) {
  uint64_t seen = target.load(std::memory_order_relaxed);
  while (value > seen && !target.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

// Every page of a fresh private mapping written once, a few MiB a call where the kernel can: one call holds the
// process's map lock for reading throughout, and a mapping change queued behind it would hold up every page fault.
// False when the memory is not there.
constexpr uint64_t POPULATE_STEP_BYTES = 4ULL << 20;

// EINVAL selects the fallback, which touches the rest of the range one page at a time. It writes
// zeros, so it may run only on a fresh mapping that holds no data yet.
bool populate_pages(void* base, uint64_t bytes) {
  uint8_t* at = static_cast<uint8_t*>(base);
  for (uint64_t off = 0; off < bytes; off += POPULATE_STEP_BYTES) {
    uint64_t len = bytes - off < POPULATE_STEP_BYTES ? bytes - off : POPULATE_STEP_BYTES;
    if (madvise(at + off, len, MADV_POPULATE_WRITE) == 0) continue;
    if (errno != EINVAL) return false;
    // A kernel without the call: one write a page does the same.
    volatile uint8_t* bytes_ptr = at;
    for (uint64_t page = off; page < bytes; page += PAGE_BYTES)
      bytes_ptr[page] = 0;
    return true;
  }
  return true;
}

// Returns a zeroed table, which the probes read as all empty, and reports how it has to be freed.
// Large tables are mapped, and if the mapping fails they fall back to the heap. At 64 bytes an
// entry, the heap normally serves tables up to 16384 slots, or 1 MiB.
PartitionEntry* table_alloc(uint32_t slots, uint8_t* kind_out, bool prefault) {
  uint64_t bytes = static_cast<uint64_t>(slots) * sizeof(PartitionEntry);
  if (slots > HEAP_TABLE_MAX_SLOTS) {
    void* mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapped != MAP_FAILED) {
      // The grower faults pages in here, outside the lock, so the move under the lock does not.
      if (prefault) populate_pages(mapped, bytes);
      *kind_out = PARTITION_ALLOC_MAPPED;
      return static_cast<PartitionEntry*>(mapped);
    }
  }
  // The alignment keeps each 64-byte entry within one 64-byte block.
  void* heap = aligned_alloc(64, bytes);
  if (heap == nullptr) return nullptr;
  memset(heap, 0, bytes);
  *kind_out = PARTITION_ALLOC_HEAP;
  return static_cast<PartitionEntry*>(heap);
}

// Frees according to the recorded kind. A table in the caller's memory matches neither branch and
// is left alone.
void table_free_now(PartitionEntry* table, uint64_t bytes, uint8_t kind) {
  if (table == nullptr) return;
  if (kind == PARTITION_ALLOC_MAPPED) {
    munmap(table, bytes);
  } else if (kind == PARTITION_ALLOC_HEAP) {
    if (bytes > HEAP_RELEASE_MIN_BYTES) {
      // Only whole pages inside the table may be dropped, so the start is rounded up and the end
      // down; the partial pages may also hold the allocator's data or neighbouring blocks. A table
      // of 0x20000 bytes at 0x10040 releases 0x11000 to 0x30000, which is 126976 bytes.
      uintptr_t start = (reinterpret_cast<uintptr_t>(table) + PAGE_BYTES - 1) & ~(PAGE_BYTES - 1);
      uintptr_t end = (reinterpret_cast<uintptr_t>(table) + bytes) & ~(PAGE_BYTES - 1);
      if (end > start && madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED) == 0)
        g_heap_released_bytes.fetch_add(end - start, std::memory_order_relaxed);
    }
    free(table);
  }
}

// Takes the whole list in one exchange, so tables retired meanwhile start a new list and no two
// reapers see the same node. No partition lock is needed.
void graveyard_reap(PartitionIndex* index) {
  PartitionRetiredTable* node = index->graveyard.exchange(nullptr, std::memory_order_acq_rel);
  while (node != nullptr) {
    PartitionRetiredTable* next = node->next;
    table_free_now(node->table, node->bytes, node->alloc_kind);
    index->graveyard_bytes.fetch_sub(node->bytes, std::memory_order_relaxed);
    free(node);
    node = next;
  }
}

// A table replaced by inline growth: with a grower running it is freed there, off the caller's lock.
void table_retire(PartitionIndex* index, PartitionEntry* table, uint32_t slots, uint8_t kind) {
  // Memory the caller supplied at init is not the index's to free.
  if (kind == PARTITION_ALLOC_CALLER || table == nullptr) return;
  uint64_t bytes = static_cast<uint64_t>(slots) * sizeof(PartitionEntry);
  if (index->grower_present.load(std::memory_order_acquire)) {
    auto* node = static_cast<PartitionRetiredTable*>(malloc(sizeof(PartitionRetiredTable)));
    // If the small list node cannot be allocated, the table is freed right here, under the
    // caller's lock: slower, but nothing leaks.
    if (node != nullptr) {
      node->table = table;
      node->bytes = bytes;
      node->alloc_kind = kind;
      // Counted before the node becomes visible, so a reaper that takes it at once cannot subtract
      // bytes that were not added yet.
      index->graveyard_bytes.fetch_add(bytes, std::memory_order_relaxed);
      PartitionRetiredTable* head = index->graveyard.load(std::memory_order_relaxed);
      do {
        node->next = head;
      } while (
          !index->graveyard.compare_exchange_weak(head, node, std::memory_order_release, std::memory_order_relaxed));
      return;
    }
  }
  table_free_now(table, bytes, kind);
}

// Under the partition lock, which every change of the count holds: a plain read and write, as a locked add would
// stall the insert until its stores to a freshly missed entry line have landed. Readers without the lock read it
// relaxed.
void live_add(PartitionSlab* slab, int64_t delta) {
  // A delta of -1 becomes 2^64 - 1 in the cast, and the unsigned addition wraps round to one less.
  slab->live.store(slab->live.load(std::memory_order_relaxed) + uint64_t(delta), std::memory_order_relaxed);
}

// Under the partition lock. A slab already asked for holds a request no grower pass has taken yet (a pass clears
// the slab's flag under this lock before it looks at the sprigs), so that pass finds this sprig too: counting the
// request again would only make every insert past the threshold write the index's shared counter.
void request_grow(PartitionIndex* index, PartitionSlab* slab, PartitionSprig* sprig) {
  // The sprig's flag tells the grower which table to look at, the slab's flag which partition to
  // lock, and the index counter that there is work at all.
  sprig->grow_requested = 1;
  if (slab->grow_requested.load(std::memory_order_relaxed) != 0) return;
  slab->grow_requested.store(1, std::memory_order_release);
  index->grow_requests.fetch_add(1, std::memory_order_acq_rel);
}

// Resolves an id to its sprig and checks each level on the way, so null here means a bad partition
// or an index without tables. slab_out is written only on success.
PartitionSprig* sprig_for(PartitionIndex* index, const uint8_t* id, uint32_t partition, PartitionSlab** slab_out) {
  if (index == nullptr || index->slabs == nullptr || partition >= index->partition_count) return nullptr;
  PartitionSlab* slab = &index->slabs[partition];
  if (slab->sprigs == nullptr || slab->sprig_count == 0) return nullptr;
  PartitionSprig* sprig = &slab->sprigs[partition_sprig_index(slab, id)];
  if (sprig->table == nullptr || sprig->slots == 0) return nullptr;
  *slab_out = slab;
  return sprig;
}

// Linear probe from the id's home position, wrapping through the mask. An empty slot ends the
// search, while a tombstone does not, since the id may have been placed beyond it before that slot
// was vacated. The bound on n ends the walk in a table without an empty slot.
PartitionEntry* sprig_find(const PartitionSprig* sprig, const uint8_t* id) {
  uint32_t mask = sprig->slots - 1;
  uint32_t pos = static_cast<uint32_t>(partition_id_hash(id)) & mask;
  for (uint32_t n = 0; n < sprig->slots; ++n, pos = (pos + 1) & mask) {
    PartitionEntry* entry = &sprig->table[pos];
    if (entry->state == PARTITION_SLOT_EMPTY) return nullptr;
    if (entry->state == PARTITION_SLOT_USED && memcmp(entry->id, id, 32) == 0) return entry;
  }
  return nullptr;
}

// Moves every used entry of the sprig into a fresh zeroed table of new_slots; tombstones are dropped.
uint32_t move_entries(const PartitionSprig* sprig, PartitionEntry* fresh, uint32_t new_slots) {
  // The mask works because new_slots is a power of two, and the inner loop ends because the fresh
  // table has room for every used entry. Positions are computed again, as a larger mask takes in
  // more bits of the hash.
  uint32_t mask = new_slots - 1;
  uint32_t moved = 0;
  for (uint32_t i = 0; i < sprig->slots; ++i) {
    const PartitionEntry* entry = &sprig->table[i];
    if (entry->state != PARTITION_SLOT_USED) continue;
    uint32_t pos = static_cast<uint32_t>(partition_id_hash(entry->id)) & mask;
    while (fresh[pos].state != PARTITION_SLOT_EMPTY)
      pos = (pos + 1) & mask;
    fresh[pos] = *entry;
    ++moved;
  }
  return moved;
}

// Installs the fresh table in the sprig and fixes the slab's sums; returns the old table for the caller to free.
PartitionEntry* install_table(PartitionSlab* slab, PartitionSprig* sprig, PartitionEntry* fresh, uint32_t new_slots,
                              uint8_t new_kind, uint32_t moved) {
  // Replaces the table under the partition lock. The slab's live count is untouched because the
  // same entries are still there; only slots and tombstones change in the sums.
  PartitionEntry* old = sprig->table;
  slab->total_slots = slab->total_slots + new_slots - sprig->slots;
  // The fresh table has no tombstones, so the sprig's old share leaves the slab's sum.
  slab->tombstones = slab->tombstones >= sprig->tombstones ? slab->tombstones - sprig->tombstones : 0;
  sprig->table = fresh;
  sprig->slots = new_slots;
  sprig->used = moved;
  sprig->tombstones = 0;
  sprig->alloc_kind = new_kind;
  sprig->grow_requested = 0;
  return old;
}

void fire_hooks(PartitionIndex* index, const uint8_t* id, uint32_t partition, uint8_t phase, uint64_t deadline,
                uint64_t seq) {
  // At most one hook runs per call: a final phase with a sequence number reports as terminal,
  // otherwise an open phase with a deadline reports its deadline. The hooks run inside the
  // caller's partition lock, so they must not take that lock again.
  if (index->terminal_hook != nullptr && seq != 0 && phase_is_final(phase)) {
    index->terminal_hook(index->terminal_user, id, seq);
  } else if (index->deadline_hook != nullptr && deadline != 0 && phase_is_open(phase)) {
    index->deadline_hook(index->deadline_user, id, partition, deadline);
  }
}

void fire_deadline(PartitionIndex* index, const uint8_t* id, uint32_t partition, uint8_t phase, uint64_t deadline) {
  if (index->deadline_hook != nullptr && deadline != 0 && phase_is_open(phase))
    index->deadline_hook(index->deadline_user, id, partition, deadline);
}

// Sets the fields to their initial values and frees nothing. Calling it on an index that still
// owns tables would lose them.
void index_reset(PartitionIndex* index) {
  index->slabs = nullptr;
  index->partition_count = 0;
  index->grow_failures = 0;
  index->grows_completed = 0;
  index->grow_entries_moved = 0;
  index->grow_ns_max = 0;
  index->insert_failures = 0;
  index->same_size_rebuilds = 0;
  index->load_factor_pct = 0;
  index->slot_cap = 0;
  index->populate_tables = false;
  index->terminal_hook = nullptr;
  index->terminal_user = nullptr;
  index->deadline_hook = nullptr;
  index->deadline_user = nullptr;
  index->graveyard = nullptr;
  index->inline_rehashes = 0;
  index->graveyard_bytes = 0;
  index->grower_present = 0;
  index->grow_requests = 0;
  index->grow_requests_handled = 0;
  index->grower_pass_start_ns = 0;
  index->grower_stall_warnings = 0;
  index->capture_out = 0;
}

// Same-size rebuild is allowed when the sprig cap does not forbid a table of the current size.
bool cap_allows(const PartitionSprig* sprig, uint32_t slots) {
  return sprig->slot_cap == 0 || sprig->slot_cap >= slots;
}

}  // namespace

// Mixes id bytes 2 to 17 into a table position. The partition comes from bytes 0 and 1 and the
// sprig from byte 18, so ids that share a partition and sprig still spread over the table.
// Changing the bytes or constants moves every entry's home, so all tables in memory must be built
// with the same hash.
uint64_t partition_id_hash(const uint8_t* id) {
  uint64_t a = get_u64le(id + 2);
  uint64_t b = get_u64le(id + 10);
  uint64_t z = ((b << 29) | (b >> 35)) ^ a ^ 0x9e3779b97f4a7c15ULL;
  z ^= z >> 30;
  z *= 0xbf58476d1ce4e5b9ULL;
  z ^= z >> 27;
  z *= 0x94d049bb133111ebULL;
  z ^= z >> 31;
  return z;
}

// Takes the first 12 bits of the id and masks them with count - 1, so count must be a power of
// two. Bytes AB CD give 0xABC: partition 12 of 16, or 2748 of 4096. Counts above 4096 would leave
// the higher partitions unused, and a count whose low 16 bits are zero gives 0.
uint32_t partition_id_from_digest(const uint8_t* id, uint32_t count) {
  uint16_t c = uint16_t(count);
  if (c == 0) return 0;
  return ((uint32_t(id[0]) << 4) | (uint32_t(id[1]) >> 4)) & uint32_t(c - 1);
}

// Byte 18 picks the sprig, and sprig_count is a power of two: 0xB7 with 8 sprigs gives 7. One byte
// can tell at most 256 sprigs apart.
uint32_t partition_sprig_index(const PartitionSlab* slab, const uint8_t* id) {
  return slab->sprig_count <= 1 ? 0 : id[18] & (slab->sprig_count - 1);
}

// Aims at 128 slots a sprig: 4096 slots ask for 32 before the limits apply. The result is at least
// 1 and a power of two, as partition_sprig_index needs.
uint32_t partition_sprig_count_for(uint32_t slots, uint32_t slot_cap) {
  uint32_t count = slots < 128 ? 1 : slots / 128;
  if (count > PARTITION_MAX_SPRIGS) count = PARTITION_MAX_SPRIGS;
  if (count > slots) count = slots;
  if (slot_cap != 0 && slot_cap < count) count = slot_cap;
  if (count == 0) count = 1;
  return pow2_floor(count);
}

namespace {

// The armed partition's live entries, copied before the lock holder can change any; lock held.
void capture_take_locked(PartitionSlab* slab) {
  // The counts give the exact size first, so the copy needs one allocation and no growing while
  // the lock is held.
  uint64_t used = 0;
  for (uint32_t s = 0; slab->sprigs != nullptr && s < slab->sprig_count; ++s)
    used += slab->sprigs[s].used;
  if (used > 0xFFFFFFFFull) {
    slab->capture_state = PARTITION_CAPTURE_FAILED;
    return;
  }
  PartitionEntry* rows = nullptr;
  PartitionCaptureArena* arena = slab->capture_arena;
  if (arena != nullptr && arena->rows != nullptr && used != 0) {
    // Reserves a range with one atomic add, so partitions can capture at the same time. A
    // reservation that does not fit is not handed back: with 100 slots and 90 taken, a partition
    // of 20 goes to the heap and the counter stays at 110, which sends later captures to the heap
    // too.
    uint64_t at = arena->used.fetch_add(used, std::memory_order_relaxed);
    if (at + used <= arena->slots) rows = arena->rows + at;
  }
  slab->capture_in_arena = rows != nullptr ? 1 : 0;
  if (rows == nullptr) {
    // At least one row is requested, so a null result means no memory even for an empty partition.
    rows = static_cast<PartitionEntry*>(malloc(static_cast<size_t>(used == 0 ? 1 : used) * sizeof(PartitionEntry)));
    if (rows == nullptr) {
      slab->capture_state = PARTITION_CAPTURE_FAILED;
      return;
    }
  }
  uint32_t n = 0;
  for (uint32_t s = 0; slab->sprigs != nullptr && s < slab->sprig_count; ++s) {
    const PartitionSprig* sprig = &slab->sprigs[s];
    if (sprig->table == nullptr) continue;
    for (uint32_t i = 0; i < sprig->slots && n < used; ++i)
      if (sprig->table[i].state == PARTITION_SLOT_USED) rows[n++] = sprig->table[i];
  }
  slab->capture_rows = rows;
  slab->capture_count = n;
  slab->capture_state = PARTITION_CAPTURE_TAKEN;
}

void capture_clear_locked(PartitionSlab* slab) {
  // Arena rows are released with the arena; heap rows that nobody claimed are freed here.
  if (slab->capture_in_arena == 0) free(slab->capture_rows);
  slab->capture_rows = nullptr;
  slab->capture_in_arena = 0;
  slab->capture_arena = nullptr;
  slab->capture_count = 0;
  slab->capture_state = PARTITION_CAPTURE_NONE;
  slab->capture_armed.store(0, std::memory_order_relaxed);
}

void capture_if_armed_locked(PartitionSlab* slab) {
  // Cheap when nothing is armed: one load for each lock. The flag is cleared after the copy, so
  // later locks of the same round skip it.
  if (slab->capture_armed.load(std::memory_order_acquire) != 0) {
    capture_take_locked(slab);
    slab->capture_armed.store(0, std::memory_order_relaxed);
  }
}

}  // namespace

// Every ordinary lock goes through here, so an armed partition is copied before its new holder can
// change it. Taking the futex directly would bypass that, and the changes made under it would end
// up in the capture.
void partition_lock(PartitionSlab* slab) {
  ledger_futex_lock(&slab->lock);
  capture_if_armed_locked(slab);
}

bool partition_try_lock(PartitionSlab* slab) {
  if (!ledger_futex_try_lock(&slab->lock)) return false;
  capture_if_armed_locked(slab);
  return true;
}

void partition_unlock(PartitionSlab* slab) { ledger_futex_unlock(&slab->lock); }

// Starts a capture without taking a partition lock, so writers are not stopped: each partition is
// copied by the next thread that locks it. A thread already holding the lock finishes its changes
// first, and the copy includes them.
int partition_capture_arm(PartitionIndex* index, PartitionCaptureArena* arena) {
  if (index == nullptr || index->slabs == nullptr) return 0;
  uint8_t idle = 0;
  // One capture may be out at a time. The flag stays set until partition_capture_drop, even after
  // every partition has been claimed.
  if (!index->capture_out.compare_exchange_strong(idle, 1)) return -1;
  for (uint32_t p = 0; p < index->partition_count; ++p) {
    // The arena goes in before the flag a lock acquires, so a lock that sees the flag sees the arena.
    index->slabs[p].capture_arena = arena;
    index->slabs[p].capture_armed.store(1, std::memory_order_release);
  }
  return 0;
}

bool partition_capture_arena_init(PartitionCaptureArena* arena, uint64_t slots) {
  arena->rows = nullptr;
  arena->slots = 0;
  arena->used.store(0);
  if (slots == 0) return false;
  uint64_t bytes = slots * sizeof(PartitionEntry);
  void* mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapped == MAP_FAILED) return false;
  // Unlike table_alloc, this treats pages that cannot be populated as a failure, so the arena
  // either has its memory or is not used.
  if (!populate_pages(mapped, bytes)) {
    munmap(mapped, bytes);
    return false;
  }
  arena->rows = static_cast<PartitionEntry*>(mapped);
  arena->slots = slots;
  return true;
}

// Rows claimed from the arena point into this mapping, so they must no longer be in use. The
// fields are reset, so a second call does nothing.
void partition_capture_arena_free(PartitionCaptureArena* arena) {
  if (arena->rows != nullptr) munmap(arena->rows, arena->slots * sizeof(PartitionEntry));
  arena->rows = nullptr;
  arena->slots = 0;
  arena->used.store(0);
}

// Hands over one partition's copy. Returns -1 when no copy was armed or the copy failed. When
// caller_frees is true the rows came from malloc and the caller frees them; otherwise they belong
// to the arena.
int partition_capture_claim(PartitionIndex* index, uint32_t partition, PartitionEntry** rows, uint32_t* count,
                            bool* caller_frees) {
  *rows = nullptr;
  *count = 0;
  *caller_frees = false;
  if (index == nullptr || index->slabs == nullptr || partition >= index->partition_count) return -1;
  PartitionSlab* slab = &index->slabs[partition];
  partition_lock(slab);  // takes the copy now if it is still armed
  int rc = slab->capture_state == PARTITION_CAPTURE_TAKEN ? 0 : -1;
  if (rc == 0) {
    *rows = slab->capture_rows;
    *count = slab->capture_count;
    *caller_frees = slab->capture_in_arena == 0;
    // Ownership has passed to the caller. Without this the clear below would free heap rows that
    // were just handed out.
    slab->capture_rows = nullptr;
  }
  capture_clear_locked(slab);
  partition_unlock(slab);
  return rc;
}

void partition_capture_drop(PartitionIndex* index) {
  if (index == nullptr || index->slabs == nullptr) return;
  for (uint32_t p = 0; p < index->partition_count; ++p) {
    PartitionSlab* slab = &index->slabs[p];
    // Uses the raw futex on purpose: partition_lock would make a copy of a partition still armed,
    // only for it to be thrown away.
    ledger_futex_lock(&slab->lock);
    capture_clear_locked(slab);
    ledger_futex_unlock(&slab->lock);
  }
  index->capture_out.store(0);
}

// Builds the partitions with equal sprigs. Partition and slot counts must be powers of two, and a
// slot_cap below slots becomes the starting size. Returns -1 on bad arguments or lack of memory,
// with everything already allocated released.
int partition_index_init_ex(PartitionIndex* index, void* memory, uint32_t partition_count, uint32_t slots,
                            uint32_t load_factor_pct, uint32_t slot_cap) {
  if (index == nullptr) return -1;
  // Resets without freeing, so an index already in use has to be destroyed first.
  index_reset(index);
  if (!is_pow2(partition_count) || partition_count > PARTITION_MAX_PARTITIONS || !is_pow2(slots)) return -1;
  uint32_t initial = (slot_cap != 0 && slot_cap < slots) ? slot_cap : slots;
  // 1024 slots without a cap ask for 8 sprigs of 128. A cap of 100 gives one sprig of 100, which
  // the check below rejects because a table size has to be a power of two.
  uint32_t sprig_count = partition_sprig_count_for(initial, slot_cap);
  uint32_t per_sprig = initial / sprig_count;
  if (per_sprig == 0 || !is_pow2(per_sprig) || per_sprig * sprig_count != initial) return -1;

  // Value initialisation zeroes the slabs, which lets partition_index_destroy clean up after a
  // failure halfway through: sprig arrays and tables not reached yet are null.
  index->slabs = new (std::nothrow) PartitionSlab[partition_count]();
  if (index->slabs == nullptr) return -1;
  index->partition_count = partition_count;
  index->load_factor_pct = load_factor_pct == 0 ? PARTITION_DEFAULT_LOAD_PCT : load_factor_pct;
  index->slot_cap = slot_cap;
  index->populate_tables = false;

  uint64_t table_bytes = static_cast<uint64_t>(per_sprig) * sizeof(PartitionEntry);
  for (uint32_t p = 0; p < partition_count; ++p) {
    PartitionSlab* slab = &index->slabs[p];
    slab->load_factor_pct = index->load_factor_pct;
    slab->slot_cap = slot_cap;
    slab->sprigs = new (std::nothrow) PartitionSprig[sprig_count]();
    if (slab->sprigs == nullptr) {
      partition_index_destroy(index);
      return -1;
    }
    slab->sprig_count = sprig_count;
    for (uint32_t s = 0; s < sprig_count; ++s) {
      PartitionSprig* sprig = &slab->sprigs[s];
      // Each sprig may grow up to the partition's cap rounded down to a power of two. The total
      // over its sprigs is held by the slab's own cap in partition_sprig_rehash_plan.
      sprig->slot_cap = pow2_floor(slot_cap);
      if (memory != nullptr) {
        // Each partition takes the next `initial` slots of the caller's memory, its sprigs side by side.
        sprig->table = static_cast<PartitionEntry*>(memory) + static_cast<uint64_t>(p) * initial +
                       static_cast<uint64_t>(s) * per_sprig;
        memset(sprig->table, 0, table_bytes);
        sprig->alloc_kind = PARTITION_ALLOC_CALLER;
      } else {
        sprig->table = table_alloc(per_sprig, &sprig->alloc_kind, false);
        if (sprig->table == nullptr) {
          partition_index_destroy(index);
          return -1;
        }
      }
      sprig->slots = per_sprig;
      slab->total_slots += per_sprig;
      ledger_mem_note(LEDGER_MEM_SLOT_PARTITION_INDEX, table_bytes);
    }
  }
  return 0;
}

int partition_index_init(PartitionIndex* index, void* memory, uint32_t partition_count, uint32_t slots) {
  return partition_index_init_ex(index, memory, partition_count, slots, PARTITION_DEFAULT_LOAD_PCT, 0);
}

// Takes no locks, so no other thread, the grower included, may still be using the index. The final
// reset leaves no slabs behind, so a second call finds nothing to free.
void partition_index_destroy(PartitionIndex* index) {
  if (index == nullptr) return;
  graveyard_reap(index);
  if (index->slabs != nullptr) {
    for (uint32_t p = 0; p < index->partition_count; ++p) {
      PartitionSlab* slab = &index->slabs[p];
      if (slab->capture_in_arena == 0) free(slab->capture_rows);
      if (slab->sprigs == nullptr) continue;
      for (uint32_t s = 0; s < slab->sprig_count; ++s) {
        PartitionSprig* sprig = &slab->sprigs[s];
        table_free_now(sprig->table, static_cast<uint64_t>(sprig->slots) * sizeof(PartitionEntry), sprig->alloc_kind);
      }
      delete[] slab->sprigs;
    }
    delete[] index->slabs;
  }
  index_reset(index);
}

// The returned pointer stays valid only while the partition lock is held, because growth can move
// the entries to another table.
PartitionEntry* partition_probe(PartitionIndex* index, const uint8_t* id, uint32_t partition) {
  PartitionSlab* slab = nullptr;
  PartitionSprig* sprig = sprig_for(index, id, partition, &slab);
  return sprig == nullptr ? nullptr : sprig_find(sprig, id);
}

void partition_prefetch_slab(PartitionIndex* index, uint32_t partition) {
  if (index == nullptr || index->slabs == nullptr || partition >= index->partition_count) return;
  // For writing, both lines: the probe reads the sprigs from the first, the caller takes the lock in the second.
  __builtin_prefetch(&index->slabs[partition], 1, 3);
  __builtin_prefetch(&index->slabs[partition].lock, 1, 3);
}

void partition_prefetch_sprig(PartitionIndex* index, const uint8_t* id, uint32_t partition) {
  if (index == nullptr || index->slabs == nullptr || partition >= index->partition_count) return;
  PartitionSlab* slab = &index->slabs[partition];
  if (slab->sprigs == nullptr || slab->sprig_count == 0) return;
  __builtin_prefetch(&slab->sprigs[partition_sprig_index(slab, id)], 0, 3);
}

void partition_prefetch(PartitionIndex* index, const uint8_t* id, uint32_t partition) {
  if (index == nullptr || index->slabs == nullptr || partition >= index->partition_count) return;
  PartitionSlab* slab = &index->slabs[partition];
  // The sprig array lives as long as the index; a grower may swap a sprig's table meanwhile, so the table and its
  // size are read as they are: a stale pair only aims the hint at memory nobody reads through it.
  if (slab->sprigs == nullptr || slab->sprig_count == 0) return;
  PartitionSprig* sprig = &slab->sprigs[partition_sprig_index(slab, id)];
  PartitionEntry* table = __atomic_load_n(&sprig->table, __ATOMIC_RELAXED);
  uint32_t slots = __atomic_load_n(&sprig->slots, __ATOMIC_RELAXED);
  if (table == nullptr || slots == 0) return;
  __builtin_prefetch(&table[static_cast<uint32_t>(partition_id_hash(id)) & (slots - 1)], 1, 3);
}

// Inserts the id or overwrites its entry, without comparing sequence numbers; an overwrite also
// clears the flags. Returns -1 for an out-of-range location, a bad partition, or a full sprig that
// cannot grow. The caller holds the partition lock.
int partition_insert(PartitionIndex* index, const uint8_t* id, uint32_t partition, uint8_t kind, uint8_t phase,
                     uint64_t segment_id, uint64_t slot, uint64_t deadline, uint64_t seq, int32_t result) {
  if (segment_id >= PARTITION_SEGMENT_LIMIT || slot >= PARTITION_SLOT_LIMIT) return -1;
  // Segment and slot share one 64-bit word, which is why both were checked against their limits: a
  // larger slot would spill into the segment's bits.
  uint64_t location = (segment_id << PARTITION_LOCATION_SHIFT) | slot;
  for (;;) {
    PartitionSlab* slab = nullptr;
    PartitionSprig* sprig = sprig_for(index, id, partition, &slab);
    if (sprig == nullptr) return -1;

    // One walk finds the id, or else the first tombstone and the first empty slot on its path.
    uint32_t mask = sprig->slots - 1;
    uint32_t pos = static_cast<uint32_t>(partition_id_hash(id)) & mask;
    PartitionEntry* tombstone = nullptr;
    PartitionEntry* empty = nullptr;
    PartitionEntry* found = nullptr;
    for (uint32_t n = 0; n < sprig->slots; ++n, pos = (pos + 1) & mask) {
      PartitionEntry* entry = &sprig->table[pos];
      if (entry->state == PARTITION_SLOT_EMPTY) {
        empty = entry;
        break;
      }
      if (entry->state == PARTITION_SLOT_USED) {
        if (memcmp(entry->id, id, 32) == 0) {
          found = entry;
          break;
        }
      } else if (tombstone == nullptr) {
        // The first tombstone is only remembered. The walk goes on to an empty slot, because the
        // id may sit further along, and reusing the tombstone at once would store it twice.
        tombstone = entry;
      }
    }

    if (found != nullptr) {
      found->kind = kind;
      found->phase = phase;
      found->state = PARTITION_SLOT_USED;
      found->flags = 0;
      found->location = location;
      found->deadline = deadline;
      found->seq = seq;
      found->result = result;
      fire_hooks(index, id, partition, phase, deadline, seq);
      return 0;
    }

    // Past the load threshold the grower is asked to grow the sprig; this insert goes on at once.
    uint64_t load = static_cast<uint64_t>(sprig->used) + sprig->tombstones + 1;
    if (load * 100 >= static_cast<uint64_t>(sprig->slots) * effective_load_pct(slab->load_factor_pct))
      request_grow(index, slab, sprig);

    if (tombstone == nullptr && empty == nullptr) {
      // Completely full of used entries: grow now, or fail the insert and let the caller decide.
      if (sprig->slots >= (1U << 31) || partition_sprig_rehash_ex(index, slab, sprig, sprig->slots * 2) != 0) {
        index->insert_failures.fetch_add(1, std::memory_order_relaxed);
        return -1;
      }
      index->inline_rehashes.fetch_add(1, std::memory_order_relaxed);
      // The table has been replaced, so the positions found above point into the old one. The walk
      // starts again.
      continue;
    }

    PartitionEntry* target = empty;
    if (tombstone != nullptr) {
      // Reusing a tombstone keeps the entry nearer its home and turns the slot back into a used
      // one, so both tombstone counts go down.
      target = tombstone;
      if (sprig->tombstones > 0) --sprig->tombstones;
      if (slab->tombstones > 0) --slab->tombstones;
    }
    memcpy(target->id, id, 32);
    target->kind = kind;
    target->phase = phase;
    target->state = PARTITION_SLOT_USED;
    target->flags = 0;
    target->location = location;
    target->deadline = deadline;
    target->seq = seq;
    target->result = result;
    ++sprig->used;
    live_add(slab, 1);
    fire_hooks(index, id, partition, phase, deadline, seq);
    return 0;
  }
}

// Returns -1 when the id is absent or the location is out of range. Phase, location, seq and
// result are taken whatever the old sequence was; a newer seq also clears the flags and may set
// the deadline. Callers that need ordering check it first, as partition_reconcile_inherited does.
int partition_update_slot(PartitionIndex* index, const uint8_t* id, uint32_t partition, uint8_t phase,
                          uint64_t segment_id, uint64_t slot, uint64_t seq, int32_t result, uint64_t deadline) {
  PartitionEntry* entry = partition_probe(index, id, partition);
  if (entry == nullptr) return -1;
  if (segment_id >= PARTITION_SEGMENT_LIMIT || slot >= PARTITION_SLOT_LIMIT) return -1;
  // The old values are kept because the hook decisions below compare them with what the entry
  // becomes.
  uint8_t old_phase = entry->phase;
  uint64_t old_seq = entry->seq;
  uint64_t old_deadline = entry->deadline;
  entry->phase = phase;
  entry->location = (segment_id << PARTITION_LOCATION_SHIFT) | slot;
  bool newer = seq > old_seq;
  if (newer) {
    entry->flags = 0;
    // Zero means the caller has no deadline to give, and the one already in the entry stays.
    if (deadline != 0) entry->deadline = deadline;
    entry->seq = seq;
    entry->result = result;
  } else {
    entry->seq = seq;
    entry->result = result;
    // The same final outcome applied again, as when a sequence is replayed: the terminal hook does
    // not run a second time for it.
    if (phase_is_final(old_phase) && seq == old_seq) {
      fire_deadline(index, id, partition, phase, entry->deadline);
      return 0;
    }
  }
  if (seq != 0 && index->terminal_hook != nullptr && phase_is_final(phase))
    index->terminal_hook(index->terminal_user, id, seq);
  // Skips the deadline hook when the entry was open already, its deadline is the same and the
  // sequence is no real advance. Open at seq 0 and then at seq 5 with the same deadline is
  // skipped; open at 7 and then at 9 fires again.
  bool already_open_unchanged =
      phase_is_open(old_phase) && entry->deadline == old_deadline && (old_seq == 0 || old_seq >= seq);
  if (!already_open_unchanged) fire_deadline(index, id, partition, phase, entry->deadline);
  return 0;
}

// Frees a slot with the partition lock held. The slot becomes a tombstone rather than empty, since
// an empty slot would end the probe for ids stored beyond it. With clear_fields false the other
// fields stay readable in the dead slot.
void partition_remove_slot_locked(PartitionIndex* index, PartitionSlab* slab, PartitionSprig* sprig,
                                  PartitionEntry* entry, bool clear_fields) {
  // Read before the fields are cleared. Entries in flight are left out, so their sequence does not
  // count as one that was removed.
  if (entry->seq != 0 && !phase_in_flight(entry->phase)) raise_atomic(slab->highest_removed_seq, entry->seq);
  entry->state = PARTITION_SLOT_TOMBSTONE;
  if (clear_fields) {
    entry->kind = 0;
    entry->phase = 0;
    entry->location = 0;
    entry->deadline = 0;
    entry->seq = 0;
    entry->result = 0;
  }
  if (sprig->used > 0) --sprig->used;
  live_add(slab, -1);
  ++sprig->tombstones;
  ++slab->tombstones;
  if (sprig->tombstones > TOMBSTONE_REBUILD_AT) request_grow(index, slab, sprig);
}

int partition_tombstone(PartitionIndex* index, const uint8_t* id, uint32_t partition) {
  PartitionSlab* slab = nullptr;
  PartitionSprig* sprig = sprig_for(index, id, partition, &slab);
  if (sprig == nullptr) return -1;
  PartitionEntry* entry = sprig_find(sprig, id);
  if (entry == nullptr) return -1;
  partition_remove_slot_locked(index, slab, sprig, entry, true);
  return 0;
}

// Removes the id only if the entry still carries the expected sequence, so a removal decided
// earlier cannot delete an entry that was updated since.
int partition_tombstone_if_seq(PartitionIndex* index, const uint8_t* id, uint32_t partition, uint64_t seq) {
  PartitionSlab* slab = nullptr;
  PartitionSprig* sprig = sprig_for(index, id, partition, &slab);
  if (sprig == nullptr) return -1;
  PartitionEntry* entry = sprig_find(sprig, id);
  if (entry == nullptr || entry->seq != seq) return -1;
  partition_remove_slot_locked(index, slab, sprig, entry, true);
  return 0;
}

// Saves the entry before an admission changes it, for partition_undo_admission. An absent id gives
// a zeroed image, whose state and id then tell the undo that there was nothing before.
void partition_admission_prior(PartitionIndex* index, const uint8_t* id, uint32_t partition, PartitionEntry* out) {
  if (out == nullptr) return;
  PartitionEntry* entry = partition_probe(index, id, partition);
  if (entry != nullptr) {
    *out = *entry;
  } else {
    memset(out, 0, sizeof(*out));
  }
}

int partition_undo_admission(PartitionIndex* index, const uint8_t* id, uint32_t partition,
                             const PartitionEntry* prior) {
  // Without a used prior entry for this very id, undoing means removing what the admission added.
  if (prior == nullptr || prior->state != PARTITION_SLOT_USED || memcmp(prior->id, id, 32) != 0)
    return partition_tombstone(index, id, partition);
  PartitionEntry* entry = partition_probe(index, id, partition);
  // The entry has gone in the meantime, so it is inserted again first. That keeps the counts
  // right, and the whole image is copied over it afterwards.
  if (entry == nullptr) {
    // The packed location is split again, because partition_insert takes segment and slot
    // separately and checks both.
    if (partition_insert(index, id, partition, prior->kind, prior->phase, prior->location >> PARTITION_LOCATION_SHIFT,
                         prior->location & (PARTITION_SLOT_LIMIT - 1), prior->deadline, prior->seq, prior->result) != 0)
      return -1;
    entry = partition_probe(index, id, partition);
    if (entry == nullptr) return -1;
  }
  *entry = *prior;
  entry->flags &= static_cast<uint8_t>(~PARTITION_FLAG_SWEEP_QUEUED);
  return 0;
}

// Merges an entry from another source, returning 1 when the index changed and 0 when it did not. A
// higher sequence wins. At equal sequence a final phase replaces one that is not final, and
// otherwise the incoming entry can do no more than fill in a missing deadline.
int partition_reconcile_inherited(PartitionIndex* index, const uint8_t* id, uint32_t partition, uint8_t kind,
                                  uint8_t phase, uint64_t deadline, uint64_t seq, int32_t result) {
  PartitionEntry* entry = partition_probe(index, id, partition);
  if (entry == nullptr) return partition_insert(index, id, partition, kind, phase, 0, 0, deadline, seq, result) == 0;
  if (entry->seq > seq) return 0;
  if (entry->seq == seq) {
    if (!phase_is_final(phase)) {
      if (entry->deadline == 0 && deadline != 0 && !phase_is_final(entry->phase)) {
        entry->deadline = deadline;
        fire_deadline(index, id, partition, entry->phase, deadline);
        return 1;
      }
      return 0;
    }
    if (phase_is_final(entry->phase)) return 0;
  }
  // The location is written as segment 0, slot 0, the same as for an entry inserted above.
  if (partition_update_slot(index, id, partition, phase, 0, 0, seq, result, deadline) != 0) return 0;
  entry = partition_probe(index, id, partition);
  if (entry == nullptr) return 0;
  // partition_update_slot takes a deadline only with a newer sequence, so at equal sequence it has
  // to be set here.
  if (deadline != 0) entry->deadline = deadline;
  fire_deadline(index, id, partition, entry->phase, entry->deadline);
  entry->kind = kind;
  return 1;
}

// Returns 1 with the size to build, 0 when the sprig is already large enough, and -1 when no
// growth is possible. planned_slots is written only with 1, and it may be smaller than the target
// when a cap cuts it down.
int partition_sprig_rehash_plan(const PartitionSlab* slab, const PartitionSprig* sprig, uint32_t target,
                                uint32_t* planned_slots) {
  if (!is_pow2(target)) return -1;
  uint32_t current = sprig->slots;
  if (current >= target) return 0;
  if (sprig->slot_cap != 0 && sprig->slot_cap < target) {
    if (current >= sprig->slot_cap) return -1;
    target = sprig->slot_cap;
  }
  if (slab->slot_cap != 0) {
    uint64_t room = slab->slot_cap > slab->total_slots ? slab->slot_cap - slab->total_slots : 0;
    if (room == 0) return -1;
    // The room left in the partition is added to the sprig's own size, as its old table goes away.
    // 128 slots with room for 300 more can reach 428, so a target of 1024 becomes 256; with room
    // for 64 the floor is 128 again and growth is refused.
    if (static_cast<uint64_t>(current) + room < target) {
      target = pow2_floor(static_cast<uint64_t>(current) + room);
      if (target <= current) return -1;
    }
  }
  *planned_slots = target;
  return 1;
}

// Grows a sprig while the partition lock stays held throughout, allocation included. A return of 0
// covers both growth and a sprig that was big enough, and growth may stop short of the target, so
// a caller that needs the full size checks sprig->slots.
int partition_sprig_rehash_ex(PartitionIndex* index, PartitionSlab* slab, PartitionSprig* sprig, uint32_t target) {
  uint32_t planned = 0;
  int plan = partition_sprig_rehash_plan(slab, sprig, target, &planned);
  if (plan <= 0) return plan;
  uint8_t kind = 0;
  PartitionEntry* fresh = table_alloc(planned, &kind, index->populate_tables);
  if (fresh == nullptr) return -1;
  // Saved before install_table overwrites them; the old table is retired by its own size and kind.
  uint32_t old_slots = sprig->slots;
  uint8_t old_kind = sprig->alloc_kind;
  uint32_t moved = move_entries(sprig, fresh, planned);
  PartitionEntry* old = install_table(slab, sprig, fresh, planned, kind, moved);
  table_retire(index, old, old_slots, old_kind);
  return 0;
}

namespace {

enum GrowPlan { PLAN_NOTHING, PLAN_REBUILD, PLAN_DOUBLE, PLAN_REFUSED };

// The grower's choice for a sprig of S slots, U used and T tombstones.
GrowPlan grower_plan(const PartitionSlab* slab, const PartitionSprig* sprig, uint32_t load_pct, uint32_t* slots_out) {
  uint64_t s = sprig->slots, u = sprig->used, t = sprig->tombstones;
  *slots_out = sprig->slots;
  bool doubling_possible = s < (1ULL << 31);
  // Many tombstones are handled before plain load. With 1024 slots, 400 used and 300 tombstones,
  // at most half is in use, so a rebuild at the same size is enough.
  if (t >= 256 && (t >= u / 2 || (u + t) * 100 >= 70 * s)) {
    if (is_pow2(s) && 2 * u <= s && cap_allows(sprig, sprig->slots)) return PLAN_REBUILD;
    // More than half full, so doubling is tried first. With 600 used of 1024 the plan is 2048
    // slots.
    if (doubling_possible) {
      int plan = partition_sprig_rehash_plan(slab, sprig, sprig->slots * 2, slots_out);
      if (plan == 1) return PLAN_DOUBLE;
      if (plan == 0) return PLAN_NOTHING;
    }
    *slots_out = sprig->slots;
    // Growth is refused, but a rebuild still drops the tombstones as long as an eighth of the
    // slots would be free afterwards: 600 used of 1024 passes, since 4800 is at most 7168.
    if (8 * u <= 7 * s && cap_allows(sprig, sprig->slots)) return PLAN_REBUILD;
    return PLAN_REFUSED;
  }
  if ((u + t) * 100 < static_cast<uint64_t>(load_pct) * s) return PLAN_NOTHING;
  if (!doubling_possible) return PLAN_REFUSED;
  int plan = partition_sprig_rehash_plan(slab, sprig, sprig->slots * 2, slots_out);
  if (plan == 1) return PLAN_DOUBLE;
  return plan == 0 ? PLAN_NOTHING : PLAN_REFUSED;
}

// Grows or rebuilds one sprig with the lock held only for planning and for moving entries. The
// table is allocated, and its pages faulted in, between the two, while other threads may change
// the sprig.
void grow_sprig(PartitionIndex* index, PartitionSlab* slab, PartitionSprig* sprig, uint32_t load_pct) {
  for (uint32_t attempt = 0; attempt < GROW_ATTEMPTS; ++attempt) {
    partition_lock(slab);
    if (attempt == 0) {
      if (!sprig->grow_requested) {
        partition_unlock(slab);
        return;
      }
      // Cleared before planning, so a request made after the lock is released stays visible unless
      // the new table answers it.
      sprig->grow_requested = 0;
    }
    uint64_t plan_start_ns = ledger_mono_ns();
    uint32_t planned = 0;
    GrowPlan plan = grower_plan(slab, sprig, load_pct, &planned);
    PartitionEntry* seen_table = sprig->table;
    uint32_t seen_slots = sprig->slots;
    partition_unlock(slab);

    if (plan == PLAN_NOTHING) return;
    if (plan == PLAN_REFUSED) {
      index->grow_failures.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    uint8_t kind = 0;
    PartitionEntry* fresh = table_alloc(planned, &kind, true);
    if (fresh == nullptr) {
      if (plan == PLAN_DOUBLE) index->grow_failures.fetch_add(1, std::memory_order_relaxed);
      // The flag is already cleared, but a later insert past the threshold, or a removal with too
      // many tombstones, asks again.
      return;
    }

    partition_lock(slab);
    uint64_t locked_at_ns = ledger_mono_ns();
    uint32_t replan_slots = 0;
    // The sprig may have been grown inline, or its load may have changed, while the lock was free.
    // The new table is used only if planning again gives the same choice and size. Entries added
    // meanwhile are no problem, because the move reads the table as it is now.
    bool same = sprig->table == seen_table && sprig->slots == seen_slots;
    bool still_holds = same && grower_plan(slab, sprig, load_pct, &replan_slots) == plan && replan_slots == planned;
    PartitionEntry* old = nullptr;
    uint32_t old_slots = sprig->slots;
    uint8_t old_kind = sprig->alloc_kind;
    uint32_t moved = 0;
    if (still_holds) {
      moved = move_entries(sprig, fresh, planned);
      old = install_table(slab, sprig, fresh, planned, kind, moved);
    }
    uint64_t done_ns = ledger_mono_ns();
    partition_unlock(slab);
    ledger_stall_note(STALL_PARTITION_GROW_LOCK, done_ns - locked_at_ns);

    if (still_holds) {
      // Freed after the unlock, so handing back a large table does not lengthen the time the
      // partition is held.
      table_free_now(old, static_cast<uint64_t>(old_slots) * sizeof(PartitionEntry), old_kind);
      if (plan == PLAN_DOUBLE) {
        index->grows_completed.fetch_add(1, std::memory_order_relaxed);
        index->grow_entries_moved.fetch_add(moved, std::memory_order_relaxed);
        raise_atomic(index->grow_ns_max, done_ns - plan_start_ns);
      } else {
        index->same_size_rebuilds.fetch_add(1, std::memory_order_relaxed);
      }
      return;
    }
    // The plan no longer fits, so the unused table is dropped and the next attempt plans afresh.
    table_free_now(fresh, static_cast<uint64_t>(planned) * sizeof(PartitionEntry), kind);
  }
  // The sprig kept changing under us: leave it flagged for a later pass.
  partition_lock(slab);
  request_grow(index, slab, sprig);
  partition_unlock(slab);
}

}  // namespace

// One pass of the grower. It empties the graveyard, and if requests have arrived since the last
// handled count, it visits the flagged partitions and grows their flagged sprigs.
void partition_index_grow_pending(PartitionIndex* index) {
  if (index == nullptr || index->slabs == nullptr) return;
  // From the first pass on, table_retire parks replaced tables in the graveyard instead of freeing
  // them. The flag stays set until index_reset, so passes have to keep coming for that memory to
  // be returned.
  index->grower_present.store(1, std::memory_order_release);
  index->grower_pass_start_ns.store(ledger_mono_ns(), std::memory_order_relaxed);
  graveyard_reap(index);
  // Read before the scan. A request that arrives during the pass leaves the counter above the
  // handled value stored at the end, so the next pass does not return early.
  uint64_t requests = index->grow_requests.load(std::memory_order_acquire);
  if (requests == index->grow_requests_handled.load(std::memory_order_relaxed)) return;

  for (uint32_t p = 0; p < index->partition_count; ++p) {
    PartitionSlab* slab = &index->slabs[p];
    if (!slab->grow_requested.load(std::memory_order_acquire)) continue;
    partition_lock(slab);
    // Cleared under the lock and before the sprigs are examined, so a request made from now on
    // sets the flag again and is counted.
    slab->grow_requested.store(0, std::memory_order_relaxed);
    uint32_t load_pct = effective_load_pct(slab->load_factor_pct);
    uint32_t sprig_count = slab->sprig_count;
    partition_unlock(slab);
    for (uint32_t s = 0; s < sprig_count; ++s)
      grow_sprig(index, slab, &slab->sprigs[s], load_pct);
  }

  index->grow_requests_handled.store(requests, std::memory_order_release);
  graveyard_reap(index);
}

// Returns 1 when the last pass began longer ago than the threshold and requests are still
// unhandled; an idle grower with no work is not stalled. The waited time is reported even when the
// answer is 0. A start at 1 s, now at 7 s and a threshold of 5 s give 6000 ms.
int partition_grower_stalled(PartitionIndex* index, uint64_t now_ns, uint64_t threshold_ns, uint64_t* waited_ms_out) {
  if (waited_ms_out != nullptr) *waited_ms_out = 0;
  if (index == nullptr || !index->grower_present.load(std::memory_order_acquire)) return 0;
  uint64_t start_ns = index->grower_pass_start_ns.load(std::memory_order_relaxed);
  if (start_ns >= now_ns) return 0;
  uint64_t waited_ns = now_ns - start_ns;
  if (waited_ms_out != nullptr) *waited_ms_out = waited_ns / 1000000;
  bool unhandled = index->grow_requests.load(std::memory_order_acquire) !=
                   index->grow_requests_handled.load(std::memory_order_acquire);
  return waited_ns > threshold_ns && unhandled ? 1 : 0;
}

// Grows sprigs ahead of a known load and returns how many reached their new size. expected holds
// one row of stride counts for each partition, indexed by sprig. Tables are allocated and filled
// with the partition lock held.
uint32_t partition_index_reserve(PartitionIndex* index, const uint32_t* expected, uint32_t stride) {
  if (index == nullptr || index->slabs == nullptr || expected == nullptr || stride == 0) return 0;
  uint32_t grown = 0;
  uint32_t targets[PARTITION_MAX_SPRIGS];
  for (uint32_t p = 0; p < index->partition_count; ++p) {
    PartitionSlab* slab = &index->slabs[p];
    partition_lock(slab);
    uint32_t count = slab->sprig_count;
    // A row too short for this partition's sprigs would make the loop read the next partition's
    // counts, so the partition is skipped.
    if (count < 1 || count > stride) {
      partition_unlock(slab);
      continue;
    }
    uint64_t load_pct = slab->load_factor_pct == 0 ? PARTITION_DEFAULT_LOAD_PCT
                                                   : (slab->load_factor_pct > 100 ? 100 : slab->load_factor_pct);
    bool feasible = true;
    uint64_t target_sum = 0;
    for (uint32_t s = 0; s < count && feasible; ++s) {
      const PartitionSprig* sprig = &slab->sprigs[s];
      // Slots needed to stay under the load limit, counting tombstones too. 1000 expected in an
      // empty sprig at 70 percent need 100000 / 70 + 1 = 1429, so 128 slots double up to 2048.
      uint64_t need =
          (static_cast<uint64_t>(expected[static_cast<uint64_t>(p) * stride + s]) + sprig->used + sprig->tombstones) *
              100 / load_pct +
          1;
      uint64_t target = sprig->slots == 0 ? 1 : sprig->slots;
      // Computed in 64 bits, so passing 2^31 is seen as a value too large and not as a wrap to
      // zero.
      while (target < need && target <= (1ULL << 31))
        target <<= 1;
      if (target > (1ULL << 31))
        feasible = false;
      else if (sprig->slot_cap != 0 && target > sprig->slot_cap && sprig->slots < target)
        feasible = false;
      targets[s] = static_cast<uint32_t>(target);
      target_sum += target;
    }
    // All or nothing for each partition: if the planned sizes together exceed its cap, none of its
    // sprigs is grown. Otherwise the first sprigs could use up the room the later ones need.
    if (feasible && slab->slot_cap != 0 && target_sum > slab->slot_cap) feasible = false;
    if (feasible) {
      for (uint32_t s = 0; s < count; ++s) {
        PartitionSprig* sprig = &slab->sprigs[s];
        // A failed allocation leaves that sprig as it was, and the loop goes on with the others.
        if (sprig->slots < targets[s] && partition_sprig_rehash_ex(index, slab, sprig, targets[s]) == 0 &&
            sprig->slots >= targets[s])
          ++grown;
      }
    }
    partition_unlock(slab);
  }
  // Once a grower pass has run, the replaced tables were parked in the graveyard. They are freed
  // here, with no partition lock held.
  graveyard_reap(index);
  return grown;
}

uint64_t partition_heap_table_released_bytes(void) { return g_heap_released_bytes.load(std::memory_order_relaxed); }
