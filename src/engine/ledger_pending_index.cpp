// The pending-hold index: dense hold storage in chunks, the open-addressing slot table with its incremental
// resize, the presence counters that let a negative lookup skip the mutex, and the two age heaps.
// Invariant: nothing is allocated or freed while the mutex is held (memory retired under it is carried to the
// next release); only an insert that meets the three-quarter load limit migrates more than 64 holds at once.
// Called through ledger_pending_index.h by staging, apply, expiry, snapshots, checks, fingerprints and metrics.
#include "engine/ledger_pending_index.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>

#include "engine/ledger_engine.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_hlc.h"

namespace {

// Dense position i lives in chunk i >> 10 at entry i & 1023, so the shift, the mask and
// PC_CHUNK_ENTRIES have to change together; the assert ties the shift to the chunk size.
constexpr uint32_t CHUNK_SHIFT = 10;
constexpr uint32_t CHUNK_MASK = PC_CHUNK_ENTRIES - 1;
static_assert(PC_CHUNK_ENTRIES == 1u << CHUNK_SHIFT);
// Chunk pointers the first directory holds, enough for 16 * 1,024 = 16,384 holds; a full directory
// is replaced by one twice as long.
constexpr uint32_t FIRST_DIRECTORY = 16;
// Bounds the retries of pc_lock_room: other threads may use up the room one thread just installed,
// and after this many rounds the insert gives up with ERR_CAPACITY.
constexpr uint32_t ROOM_ROUNDS = 64;
// Heap moves done under one mutex hold by pc_age_stats before it lets other threads in.
constexpr uint32_t AGE_BATCH = 1024;
constexpr uint32_t OLDEST_FRONTIER = 64;
constexpr uint32_t RETIRED_TABLES = 4;
// The largest power of two a uint32_t can hold; capacities stay powers of two because probing
// wraps with capacity - 1 as a mask.
constexpr uint32_t MAX_CAPACITY = 1u << 31;
// Index into heap_size and into a chunk's nodes. The tag kept in PcAux is this index plus one, so
// that a zeroed PcAux means "in no heap".
constexpr uint32_t YOUNG = 0;
constexpr uint32_t OLD = 1;
// Longest transaction id kept; a terminating zero follows it, at index 36 at the furthest.
constexpr uint32_t TXN_ID_MAX = 36;

}  // namespace

// Heap tag 0: in no heap; 1: young heap; 2: old heap.
struct PcAux {
  // Back pointer from a hold to its heap node, which lets a delete or a changed stamp take the
  // node out without searching the heap. heap_place writes node and back pointer together to keep
  // them in step.
  uint32_t heap_pos;
  uint8_t heap_tag;
};

// One element of a binary min-heap ordered by key. The node names its hold by dense position, so a
// hold that changes position must have its node corrected as well.
struct PcHeapNode {
  uint64_t key;  // HLC stamp
  uint32_t dense;
};

// Storage for 1,024 dense positions. A chunk never moves once allocated; growth replaces only the
// directory that points to it. A hold sits in at most one heap, so neither heap outgrows the live
// count and the chunks that fit the holds also fit the nodes.
struct PendingCacheChunk {
  PendingCacheEntry entries[PC_CHUNK_ENTRIES];
  PcAux aux[PC_CHUNK_ENTRIES];
  PcHeapNode nodes[2][PC_CHUNK_ENTRIES];  // heap node p of a heap lives in chunk p / 1,024
};

namespace {

// Memory taken out of the index under the mutex, freed once it is released.
struct PcRetired {
  uint64_t* tables[RETIRED_TABLES] = {};
  uint32_t table_count = 0;
  PendingCacheChunk* chunk = nullptr;
  PendingCacheChunk** directory = nullptr;
};

// Per thread: the copy a lookup answers with, valid until this thread's next lookup.
thread_local PendingCacheEntry t_get_buffer;
// Per thread: the seq stamped on the holds a parallel apply worker adds for the frame it runs.
thread_local int t_stamp_override = 0;
// Read only while t_stamp_override is set; otherwise the engine's applied seq is the stamp.
thread_local uint64_t t_stamp_seq = 0;

uint64_t now_ns(clockid_t clock) {
  struct timespec ts;
  clock_gettime(clock, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ULL + uint64_t(ts.tv_nsec);
}

// Takes the mutex and, with hold_time_stats set, notes when. The two start times are plain fields
// because only the thread holding the mutex touches them.
void pc_mutex_take(PendingCache* pc) {
  pc->mutex.lock();
  if (pc->hold_time_stats != 0) {
    pc->acquired_wall_ns = now_ns(CLOCK_MONOTONIC);
    pc->acquired_cpu_ns = now_ns(CLOCK_THREAD_CPUTIME_ID);
  }
}

// Lock-free maximum: a failed exchange reloads seen, so the loop ends once v is stored or another
// thread has stored something at least as large.
void raise_to(std::atomic<uint64_t>* longest, uint64_t v) {
  uint64_t seen = longest->load(std::memory_order_relaxed);
  while (v > seen && !longest->compare_exchange_weak(seen, v, std::memory_order_relaxed)) {
  }
}

// Every release also frees what a caller holding the lock retired (a clear's resize target).
void pc_mutex_release(PendingCache* pc) {
  // A zero start time means the statistics were off when the mutex was taken; without that test
  // the whole clock value would count as a hold time.
  if (pc->hold_time_stats != 0 && pc->acquired_wall_ns != 0) {
    raise_to(&pc->longest_wall_hold_ns, now_ns(CLOCK_MONOTONIC) - pc->acquired_wall_ns);
    raise_to(&pc->longest_cpu_hold_ns, now_ns(CLOCK_THREAD_CPUTIME_ID) - pc->acquired_cpu_ns);
    pc->acquired_wall_ns = 0;
  }
  // The pointer is taken over while the mutex is still held, so no two threads can free the same
  // table; the free itself waits until after the unlock.
  uint64_t* retired = pc->retired_table;
  pc->retired_table = nullptr;
  pc->mutex.unlock();
  free(retired);
}

// Takes ownership of the table; null is ignored, so callers pass whatever pointer they are about
// to clear.
void retire_table(PcRetired* r, uint64_t* table) {
  if (table == nullptr) return;
  if (r->table_count < RETIRED_TABLES) {
    r->tables[r->table_count++] = table;
  } else {
    free(table);  // more than ever piles up in one operation: the one exception to freeing unlocked
  }
}

void retire_chunk(PcRetired* r, PendingCacheChunk* chunk) {
  if (chunk == nullptr) return;
  if (r->chunk == nullptr) {
    r->chunk = chunk;
  } else {
    free(chunk);
  }
}

// Call it only with the mutex released. It resets the record, so pc_lock_room can use the same one
// again in its next round.
void free_retired(PcRetired* r) {
  for (uint32_t i = 0; i < r->table_count; i++)
    free(r->tables[i]);
  r->table_count = 0;
  free(r->chunk);
  r->chunk = nullptr;
  free(r->directory);
  r->directory = nullptr;
}

// Mixes only the first 16 bytes of the id. Ids that differ only in the last 16 get the same hash,
// so a hash match proves nothing until all 32 bytes have been compared. The low bits choose both
// the home slot and the presence bucket.
uint32_t hash32(const uint8_t id[32]) {
  uint64_t w0 = get_u64le(id), w1 = get_u64le(id + 8);
  uint64_t x = (w1 * 0x9E3779B97F4A7C15ULL) ^ w0;
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDULL;
  x ^= x >> 33;
  x *= 0xC4CEB9FE1A85EC53ULL;
  x ^= x >> 33;
  return uint32_t(x);
}

// Hash in the high half, dense position plus one in the low half. The plus one keeps every word
// nonzero, as 0 marks an empty slot: hash 0xAB at position 5 gives 0x000000AB00000006, and hash 0
// at position 0 gives 1.
uint64_t slot_word(uint32_t h32, uint32_t dense) { return (uint64_t(h32) << 32) | (uint64_t(dense) + 1); }

// Position 2,500 is entry 452 of chunk 2 (2,500 - 2 * 1,024). The position must lie below
// chunk_count * PC_CHUNK_ENTRIES; nothing is checked here.
PendingCacheEntry* entry_at(PendingCache* pc, uint32_t i) {
  return &pc->chunks[i >> CHUNK_SHIFT]->entries[i & CHUNK_MASK];
}
PcAux* aux_at(PendingCache* pc, uint32_t i) { return &pc->chunks[i >> CHUNK_SHIFT]->aux[i & CHUNK_MASK]; }
PcHeapNode* node_at(PendingCache* pc, uint32_t heap, uint32_t p) {
  return &pc->chunks[p >> CHUNK_SHIFT]->nodes[heap][p & CHUNK_MASK];
}

// Three quarters of the capacity, 768 of 1,024. The quarter left empty is what ends a probe for an
// absent id early. Widened to 64 bits because the product overflows 32 bits for large tables.
uint32_t load_limit(uint32_t capacity) { return uint32_t(uint64_t(capacity) * 3 / 4); }

// Rounds up to a power of two, 1,000 to 1,024, and stops at MAX_CAPACITY for anything larger.
uint32_t pow2_at_least(uint64_t v) {
  uint64_t p = 1;
  while (p < v && p < MAX_CAPACITY)
    p <<= 1;
  return uint32_t(p);
}

// ---- Slot tables -------------------------------------------------------------------------------------------

void table_insert(uint64_t* table, uint32_t capacity, uint64_t word) {
  uint32_t mask = capacity - 1;
  uint32_t pos = uint32_t(word >> 32) & mask;
  for (uint32_t n = 0; n < capacity; n++, pos = (pos + 1) & mask) {
    if (table[pos] == 0) {
      table[pos] = word;
      return;
    }
  }
}

// Position of the exact word on its probe path, or capacity when it is not there.
uint32_t table_find_word(const uint64_t* table, uint32_t capacity, uint64_t word) {
  uint32_t mask = capacity - 1;
  uint32_t pos = uint32_t(word >> 32) & mask;
  for (uint32_t n = 0; n < capacity; n++, pos = (pos + 1) & mask) {
    if (table[pos] == word) return pos;
    if (table[pos] == 0) break;
  }
  return capacity;
}

// Empties pos and closes the gap: a later slot moves back into the hole unless its home lies cyclically in
// (hole, slot], where the probe from its home would no longer cross the hole.
void table_remove_at(uint64_t* table, uint32_t capacity, uint32_t pos) {
  uint32_t mask = capacity - 1;
  uint32_t hole = pos;
  table[hole] = 0;
  uint32_t j = hole;
  for (uint32_t n = 0; n < capacity; n++) {
    j = (j + 1) & mask;
    if (table[j] == 0) return;
    uint32_t home = uint32_t(table[j] >> 32) & mask;
    // Example with capacity 8 and the hole at 7: a word in slot 0 with home 0 stays, since its
    // probe never crosses slot 7, while one in slot 0 with home 7 moves back into the hole. The
    // second branch handles this wrapped case, where the hole index is above the slot index.
    bool stays = hole <= j ? (hole < home && home <= j) : (home > hole || home <= j);
    if (stays) continue;
    table[hole] = table[j];
    table[j] = 0;
    // The slot just emptied is the new hole, and the scan goes on from it until it meets an empty
    // slot, the end of the run.
    hole = j;
  }
}

void table_remove_word(uint64_t* table, uint32_t capacity, uint64_t word) {
  uint32_t pos = table_find_word(table, capacity, word);
  if (pos < capacity) table_remove_at(table, capacity, pos);
}

// Gives a hold its new dense position in place. That works only because both words carry the same
// hash, so the slot remains on the probe path.
void table_rewrite_word(uint64_t* table, uint32_t capacity, uint64_t from, uint64_t to) {
  uint32_t pos = table_find_word(table, capacity, from);
  if (pos < capacity) table[pos] = to;
}

// ---- Heaps -------------------------------------------------------------------------------------------------

void heap_place(PendingCache* pc, uint32_t heap, uint32_t p, PcHeapNode node) {
  *node_at(pc, heap, p) = node;
  PcAux* aux = aux_at(pc, node.dense);
  aux->heap_pos = p;
  aux->heap_tag = uint8_t(heap + 1);
}

// Carries the node upward while its key is smaller than its parent's. Equal keys stop the climb,
// and the last heap_place writes the node's position even when nothing moved.
void heap_sift_up(PendingCache* pc, uint32_t heap, uint32_t p) {
  PcHeapNode moving = *node_at(pc, heap, p);
  while (p > 0) {
    uint32_t parent = (p - 1) / 2;
    PcHeapNode above = *node_at(pc, heap, parent);
    if (!(moving.key < above.key)) break;
    heap_place(pc, heap, p, above);
    p = parent;
  }
  heap_place(pc, heap, p, moving);
}

void heap_sift_down(PendingCache* pc, uint32_t heap, uint32_t p) {
  // heap_size must already have its new value: pc_heap_detach lowers it first, so the vacated last
  // node is not taken for a child.
  uint32_t size = pc->heap_size[heap];
  PcHeapNode moving = *node_at(pc, heap, p);
  for (;;) {
    uint32_t child = 2 * p + 1;
    if (child >= size) break;
    // Picks the smaller child, as lifting the larger one would put it above its smaller sibling.
    if (child + 1 < size && node_at(pc, heap, child + 1)->key < node_at(pc, heap, child)->key) child++;
    PcHeapNode below = *node_at(pc, heap, child);
    if (!(below.key < moving.key)) break;
    heap_place(pc, heap, p, below);
    p = child;
  }
  heap_place(pc, heap, p, moving);
}

// The node's place exists already: the hold is in no other heap, so the new heap position is below
// the live count and thus inside the chunks.
void heap_push(PendingCache* pc, uint32_t heap, uint64_t key, uint32_t dense) {
  uint32_t p = pc->heap_size[heap]++;
  heap_place(pc, heap, p, PcHeapNode{key, dense});
  heap_sift_up(pc, heap, p);
}

// Takes the hold out of its heap: the heap's last node fills the gap and sifts whichever way restores order.
void pc_heap_detach(PendingCache* pc, uint32_t dense) {
  PcAux* aux = aux_at(pc, dense);
  if (aux->heap_tag == 0) return;
  uint32_t heap = aux->heap_tag - 1u;
  uint32_t p = aux->heap_pos;
  aux->heap_tag = 0;
  aux->heap_pos = 0;
  uint32_t last = --pc->heap_size[heap];
  // The hold was the heap's last node, so lowering the size has already removed it.
  if (p == last) return;
  heap_place(pc, heap, p, *node_at(pc, heap, last));
  // The last node may come from another subtree and be smaller than the parent at p, so sifting
  // down alone would not always restore the order.
  if (p > 0 && node_at(pc, heap, p)->key < node_at(pc, heap, (p - 1) / 2)->key) {
    heap_sift_up(pc, heap, p);
  } else {
    heap_sift_down(pc, heap, p);
  }
}

// Moves the minimum of one heap into the other.
void heap_move_min(PendingCache* pc, uint32_t from, uint32_t to) {
  // Copied before the detach, which overwrites position 0 with the heap's last node.
  PcHeapNode root = *node_at(pc, from, 0);
  pc_heap_detach(pc, root.dense);
  heap_push(pc, to, root.key, root.dense);
}

// ---- Find, insert, replace, delete -------------------------------------------------------------------------

struct PcFound {
  // Positions within the dense array and the current slot table. Both go stale with the next
  // change to the index or once the mutex is released.
  uint32_t dense;
  uint32_t slot;
  uint32_t h32;
};

// Searches only the current table, even during a resize, because that table stays complete until
// the target replaces it. An empty slot ends the probe: removals close their gaps, so no hold can
// lie beyond one.
bool pc_find_locked(PendingCache* pc, const uint8_t id[32], PcFound* out) {
  if (pc->slots == nullptr || pc->live_count == 0) return false;
  uint32_t h = hash32(id);
  uint32_t mask = pc->slot_capacity - 1;
  uint32_t pos = h & mask;
  for (uint32_t n = 0; n < pc->slot_capacity; n++, pos = (pos + 1) & mask) {
    uint64_t w = pc->slots[pos];
    if (w == 0) return false;
    // The stored hash is compared first, so the hold's chunk is read only when all 32 hash bits
    // agree.
    if (uint32_t(w >> 32) != h) continue;
    uint32_t dense = uint32_t(w) - 1;
    if (dense < pc->live_count && memcmp(entry_at(pc, dense)->transfer_id, id, 32) == 0) {
      *out = PcFound{dense, pos, h};
      return true;
    }
  }
  return false;
}

// Copies live_count to an atomic so that the count can be read without the mutex; every change of
// live_count is followed by this call.
void publish_count(PendingCache* pc) { pc->published_count.store(pc->live_count, std::memory_order_release); }

// Requires that pc_lock_room has just returned OK under this same mutex hold and that the id is
// absent. The hold goes to the end of the dense array and only into the current table; a running
// resize reaches it later, since its position is not below the cursor.
void pc_insert_new_locked(PendingCache* pc, const PendingCacheEntry* entry) {
  uint32_t n = pc->live_count;
  uint32_t h = hash32(entry->transfer_id);
  PendingCacheEntry* slot_entry = entry_at(pc, n);
  *slot_entry = *entry;
  slot_entry->live = 1;
  PcAux* aux = aux_at(pc, n);
  // The copied entry says nothing about heaps, and heap_push fills these in only for a hold with a
  // stamp.
  aux->heap_tag = 0;
  aux->heap_pos = 0;
  table_insert(pc->slots, pc->slot_capacity, slot_word(h, n));
  pc->live_count = n + 1;
  pc->presence[h & (PC_PRESENCE_BUCKETS - 1)].fetch_add(1, std::memory_order_acq_rel);
  // A hold without an HLC stamp joins no heap, so pc_age_stats and pc_oldest do not see it.
  if (entry->hlc != 0) heap_push(pc, YOUNG, entry->hlc, n);
  pc->mutation_count++;
  publish_count(pc);
}

// Overwrites a hold at its own position. The id is unchanged, so slot tables and presence counts
// need no update; only a different stamp touches the heaps.
void pc_replace_locked(PendingCache* pc, uint32_t dense, const PendingCacheEntry* entry) {
  PendingCacheEntry* at = entry_at(pc, dense);
  // Saved before the overwrite, as the heap node still carries the old key and has to be replaced
  // when the stamps differ.
  uint64_t old_hlc = at->hlc;
  *at = *entry;
  at->live = 1;
  if (old_hlc != entry->hlc) {
    pc_heap_detach(pc, dense);
    // The hold goes to the young heap even if it came from the old one; the next pc_age_stats
    // moves it over if it is due.
    if (entry->hlc != 0) heap_push(pc, YOUNG, entry->hlc, dense);
  }
  pc->mutation_count++;
}

bool resize_running(const PendingCache* pc) { return pc->resize_target != nullptr; }

// Removes a hold and keeps the dense array without gaps by moving the last hold into its place.
// Each reference to the moved hold must follow: its heap node, its word in the current table and,
// during a resize, its word in the target. The steps run in this order because found.slot holds
// only until the table changes, and the detach can move other holds' nodes.
void pc_delete_locked(PendingCache* pc, const PcFound& found) {
  uint32_t a = found.dense;
  uint32_t l = pc->live_count - 1;
  bool resizing = resize_running(pc);
  uint32_t cursor = pc->migration_cursor;
  // 1-3: the slot, the presence bucket, and the migrated copy in the resize target.
  table_remove_at(pc->slots, pc->slot_capacity, found.slot);
  pc->presence[found.h32 & (PC_PRESENCE_BUCKETS - 1)].fetch_sub(1, std::memory_order_acq_rel);
  // Positions below the cursor are the ones already copied to the target; a position at or above
  // it has no word there to remove.
  if (resizing && a < cursor) table_remove_word(pc->resize_target, pc->target_capacity, slot_word(found.h32, a));
  // 4. Out of its heap.
  pc_heap_detach(pc, a);
  // 5. The last hold fills the gap, and every word naming it follows.
  if (a != l) {
    PendingCacheEntry* last = entry_at(pc, l);
    uint32_t hl = hash32(last->transfer_id);
    *entry_at(pc, a) = *last;
    // Read only after the detach above, which may have used the last hold's node to fill its gap
    // and so changed this record.
    PcAux moved = *aux_at(pc, l);
    *aux_at(pc, a) = moved;
    // The heap order is unaffected because the key stays the same; only the position that the node
    // names changes.
    if (moved.heap_tag != 0) node_at(pc, moved.heap_tag - 1u, moved.heap_pos)->dense = a;
    table_rewrite_word(pc->slots, pc->slot_capacity, slot_word(hl, l), slot_word(hl, a));
    if (resizing) {
      if (l < cursor) {
        // The last hold was already migrated, so its word in the target is renamed like the one in
        // the current table.
        table_rewrite_word(pc->resize_target, pc->target_capacity, slot_word(hl, l), slot_word(hl, a));
      } else if (a < cursor) {
        // The hold moves from above the cursor to below it, where migration will not come again,
        // so it is copied now. With cursor 64 and 100 live, deleting position 10 removes one
        // target word and adds the one for old position 99, now 10: the target still holds 64.
        table_insert(pc->resize_target, pc->target_capacity, slot_word(hl, a));
      }
    }
  }
  // 6. The vacated last position.
  memset(static_cast<void*>(entry_at(pc, l)), 0, sizeof(PendingCacheEntry));
  aux_at(pc, l)->heap_tag = 0;
  aux_at(pc, l)->heap_pos = 0;
  pc->live_count = l;
  // Keeps the cursor at or below the live count; resize_migrate subtracts the two as unsigned
  // numbers.
  if (pc->migration_cursor > l) pc->migration_cursor = l;
  pc->mutation_count++;
  publish_count(pc);
}

// ---- Resizing ----------------------------------------------------------------------------------------------

void resize_start(PendingCache* pc) {
  // Turns the prepared table, zeroed by its allocation, into the target. Nothing is copied yet,
  // and the current table goes on answering lookups.
  pc->resize_target = pc->prepared;
  pc->target_capacity = pc->prepared_capacity;
  pc->migration_cursor = 0;
  pc->prepared = nullptr;
  pc->prepared_capacity = 0;
}

// Abandons a resize. Only the copying done so far is lost, since the current table still names
// every hold.
void resize_drop(PendingCache* pc, PcRetired* r) {
  retire_table(r, pc->resize_target);
  pc->resize_target = nullptr;
  pc->target_capacity = 0;
  pc->migration_cursor = 0;
}

// Migrates up to limit holds from the cursor on; once the cursor meets the live count the target takes over.
void resize_migrate(PendingCache* pc, uint32_t limit, PcRetired* r) {
  // Compares the remaining count rather than cursor + limit, which would overflow for the limit
  // UINT32_MAX. With cursor 64, 1,000 live and limit 64, positions 64 to 127 are migrated.
  uint32_t end = pc->live_count - pc->migration_cursor > limit ? pc->migration_cursor + limit : pc->live_count;
  for (uint32_t i = pc->migration_cursor; i < end; i++) {
    table_insert(pc->resize_target, pc->target_capacity, slot_word(hash32(entry_at(pc, i)->transfer_id), i));
  }
  pc->migration_cursor = end;
  if (pc->migration_cursor < pc->live_count) return;
  // The swap happens under the mutex, so no lookup sees a partly filled table; the old one is only
  // retired here and freed after the release.
  retire_table(r, pc->slots);
  pc->slots = pc->resize_target;
  pc->slot_capacity = pc->target_capacity;
  pc->resize_target = nullptr;
  pc->target_capacity = 0;
  pc->migration_cursor = 0;
  pc->resizes_completed++;
}

// The capacity the table should move to, or 0: double past half full, shrink below an eighth.
uint32_t pc_target_cap(const PendingCache* pc) {
  uint32_t cap = pc->slot_capacity;
  // With capacity 1,024 the 512th live hold triggers the doubling, long before the hard limit of
  // 768, which leaves room to migrate in small steps.
  if (uint64_t(pc->live_count) + 1 > cap / 2 && cap < pc->max_capacity) {
    return uint32_t(std::min<uint64_t>(pc->max_capacity, uint64_t(cap) * 2));
  }
  if (cap > pc->initial_capacity && pc->live_count < cap / 8) {
    // Aims at a quarter full, so a table does not grow again right after shrinking: 1,000 holds in
    // 8,192 slots give 4,096, where neither rule applies. The initial capacity is the floor.
    uint32_t smaller = std::max(pc->initial_capacity, pow2_at_least(uint64_t(pc->live_count) * 4));
    if (smaller < cap) return smaller;
  }
  return 0;
}

PendingCacheChunk* chunk_alloc() { return static_cast<PendingCacheChunk*>(calloc(1, sizeof(PendingCacheChunk))); }
uint64_t* table_alloc(uint32_t capacity) { return static_cast<uint64_t*>(calloc(capacity, sizeof(uint64_t))); }

// Returns with the mutex held and room for one more hold, or ERR_CAPACITY with the mutex released and nothing
// changed. Anything to allocate is allocated with the mutex released, then installed on the next round.
LedgerStatus pc_lock_room(PendingCache* pc, PcRetired* r) {
  if (pc->initial_capacity == 0) return ERR_CAPACITY;  // never initialised: no table to grow from
  pc_mutex_take(pc);
  for (uint32_t round = 0; round < ROOM_ROUNDS; round++) {
    uint32_t want_table = 0;
    bool want_chunk = false;
    uint32_t want_directory = 0;
    // 1. A table to start from.
    if (pc->slots == nullptr) {
      // There is no table after pc_index_free, which keeps initial_capacity; the first insert then
      // allocates one, and the next round installs it here.
      if (pc->prepared != nullptr) {
        pc->slots = pc->prepared;
        pc->slot_capacity = pc->prepared_capacity;
        pc->prepared = nullptr;
        pc->prepared_capacity = 0;
      } else {
        want_table = pc->initial_capacity;
      }
    }
    // 2. Load: a running resize is finished now; without one, one is started or a table allocated for it.
    if (pc->slots != nullptr && uint64_t(pc->live_count) + 1 > load_limit(pc->slot_capacity)) {
      // A running resize may be a shrink whose target could not take one more hold either. It is
      // dropped so that a larger table can be started instead.
      if (resize_running(pc) && uint64_t(pc->live_count) + 1 > load_limit(pc->target_capacity)) resize_drop(pc, r);
      if (!resize_running(pc)) {
        // At the largest capacity there is nothing to grow into; the break leads to the release
        // and ERR_CAPACITY at the end.
        if (pc->slot_capacity >= pc->max_capacity) break;
        // A prepared table can also be meant for a shrink, so only a larger one helps here.
        if (pc->prepared != nullptr && pc->prepared_capacity > pc->slot_capacity) {
          resize_start(pc);
        } else {
          want_table = uint32_t(std::min<uint64_t>(pc->max_capacity, uint64_t(pc->slot_capacity) * 2));
        }
      }
      // Migrates everything in one mutex hold, because the insert cannot go ahead until the larger
      // table has taken over.
      if (resize_running(pc)) resize_migrate(pc, UINT32_MAX, r);
    }
    // 3. A chunk for the next dense position.
    if (uint64_t(pc->live_count) >= uint64_t(pc->chunk_count) * PC_CHUNK_ENTRIES) {
      // The directory grows first, as a chunk pointer needs a place to go. The chunk itself is
      // requested or installed in the next round.
      if (pc->chunk_count == pc->directory_capacity) {
        want_directory = pc->directory_capacity == 0 ? FIRST_DIRECTORY : pc->directory_capacity * 2;
      } else if (pc->spare_chunk != nullptr) {
        pc->chunks[pc->chunk_count++] = pc->spare_chunk;
        pc->spare_chunk = nullptr;
      } else {
        want_chunk = true;
      }
    }
    // 4. Room.
    bool loaded = pc->slots != nullptr && uint64_t(pc->live_count) + 1 <= load_limit(pc->slot_capacity);
    bool chunked = uint64_t(pc->live_count) < uint64_t(pc->chunk_count) * PC_CHUNK_ENTRIES;
    if (want_table == 0 && !want_chunk && want_directory == 0 && loaded && chunked) return OK;
    if (want_table == 0 && !want_chunk && want_directory == 0) continue;
    // 5. Allocate unlocked, install what is still wanted.
    pc_mutex_release(pc);
    free_retired(r);
    uint64_t* table = want_table != 0 ? table_alloc(want_table) : nullptr;
    PendingCacheChunk* chunk = want_chunk ? chunk_alloc() : nullptr;
    PendingCacheChunk** directory =
        want_directory != 0 ? static_cast<PendingCacheChunk**>(calloc(want_directory, sizeof(PendingCacheChunk*)))
                            : nullptr;
    bool failed = (want_table != 0 && table == nullptr) || (want_chunk && chunk == nullptr) ||
                  (want_directory != 0 && directory == nullptr);
    // Whichever allocations succeeded are given back; the index has not been touched by them and
    // the mutex is already released.
    if (failed) {
      free(table);
      free(chunk);
      free(directory);
      return ERR_CAPACITY;
    }
    pc_mutex_take(pc);
    if (table != nullptr) {
      // Another thread may have offered a table meanwhile. The larger of the two is kept and the
      // other retired.
      if (pc->prepared == nullptr || pc->prepared_capacity < want_table) {
        retire_table(r, pc->prepared);
        pc->prepared = table;
        pc->prepared_capacity = want_table;
      } else {
        retire_table(r, table);
      }
    }
    if (chunk != nullptr) {
      if (pc->spare_chunk == nullptr) {
        pc->spare_chunk = chunk;
      } else {
        retire_chunk(r, chunk);
      }
    }
    if (directory != nullptr) {
      // Another thread may have grown the directory already. Only a longer one is installed, which
      // also guarantees that the existing chunk pointers fit; the old array is freed after the
      // release, when no thread can be reading it.
      if (want_directory > pc->directory_capacity) {
        if (pc->chunks != nullptr) memcpy(directory, pc->chunks, sizeof(PendingCacheChunk*) * pc->chunk_count);
        r->directory = pc->chunks;
        pc->chunks = directory;
        pc->directory_capacity = want_directory;
      } else {
        free(r->directory);  // cannot happen twice in a round: a directory is wanted only when full
        r->directory = directory;
      }
    }
  }
  pc_mutex_release(pc);
  free_retired(r);
  return ERR_CAPACITY;
}

// The bookkeeping every mutating operation ends with: one resize step or the decision to start one, dropping a
// chunk that has fallen far behind, then the release, the frees, and a requested table allocated and offered.
void pc_unlock_maint(PendingCache* pc, PcRetired* r) {
  // Capacity of the table to allocate after the release; 0 means none.
  uint32_t request = 0;
  if (resize_running(pc)) {
    // A bounded step for each operation, so a long migration is spread over many short mutex
    // holds.
    resize_migrate(pc, PC_MIGRATE_PER_OP, r);
  } else {
    uint32_t target = pc_target_cap(pc);
    if (target == 0) {
      // The table no longer needs to move, so one prepared for an earlier need is given up rather
      // than kept in memory.
      retire_table(r, pc->prepared);
      pc->prepared = nullptr;
      pc->prepared_capacity = 0;
    } else if (pc->prepared != nullptr && pc->prepared_capacity == target) {
      resize_start(pc);
      resize_migrate(pc, PC_MIGRATE_PER_OP, r);
    } else {
      retire_table(r, pc->prepared);
      pc->prepared = nullptr;
      pc->prepared_capacity = 0;
      // Lets one thread at a time allocate on behalf of all; others that see the flag leave
      // without a request.
      if (pc->allocation_requested == 0) {
        pc->allocation_requested = 1;
        request = target;
      }
    }
  }
  // Drops at most one chunk per call and leaves at least 1,024 positions spare, so neither holds
  // nor heap nodes lie in the dropped one. With 1,000 live, three chunks (3,072 against 3,048)
  // shrink to two, and a third is not needed again before 2,048 holds.
  if (pc->chunk_count > 1 && uint64_t(pc->chunk_count) * PC_CHUNK_ENTRIES >= uint64_t(pc->live_count) + 2048) {
    PendingCacheChunk* last = pc->chunks[--pc->chunk_count];
    pc->chunks[pc->chunk_count] = nullptr;
    if (pc->spare_chunk == nullptr) {
      // Kept as the spare, so that the next growth takes it without an allocation.
      pc->spare_chunk = last;
    } else {
      retire_chunk(r, last);
    }
  }
  pc_mutex_release(pc);
  free_retired(r);
  if (request == 0) return;
  uint64_t* table = table_alloc(request);
  pc_mutex_take(pc);
  pc->allocation_requested = 0;
  // The index may have changed during the allocation, so the table is offered only if the same
  // capacity is still wanted and nothing else is prepared or running. A later mutating operation
  // starts the resize.
  if (table != nullptr && !resize_running(pc) && pc->prepared == nullptr && pc_target_cap(pc) == request) {
    pc->prepared = table;
    pc->prepared_capacity = request;
    table = nullptr;
  }
  pc_mutex_release(pc);
  // Frees the table when it was not offered; once offered, the pointer is null and this does
  // nothing.
  free(table);
}

// The seq a new hold is stamped with: the thread's override while one is set, so that a parallel
// worker stamps its own frame's seq, otherwise the engine's applied seq.
uint64_t current_stamp_seq(LedgerEngine* engine) {
  if (t_stamp_override != 0) return t_stamp_seq;
  return engine->applied.applied_seq.load(std::memory_order_acquire);
}

void fill_txn(PendingCacheEntry* e, const char* txn_id, uint8_t txn_id_len) {
  // A null id counts as empty, and a longer one is cut to 36 bytes rather than refused.
  uint8_t n = txn_id != nullptr ? std::min<uint8_t>(txn_id_len, TXN_ID_MAX) : 0;
  if (n != 0) memcpy(e->txn_id, txn_id, n);
  e->txn_id[n] = 0;
  e->txn_id_len = n;
}

// Inserts or replaces the hold; tiered_merge applies the second-leg rule of a plain put.
LedgerStatus pc_store(LedgerEngine* engine, const PendingCacheEntry* entry, bool tiered_merge) {
  PendingCache* pc = &engine->pending;
  PcRetired r;
  // Room is made before the id is looked up, because an allocation releases the mutex and would
  // make a found position stale.
  LedgerStatus st = pc_lock_room(pc, &r);
  if (st != OK) return st;
  PcFound found;
  if (!pc_find_locked(pc, entry->transfer_id, &found)) {
    pc_insert_new_locked(pc, entry);
  } else {
    PendingCacheEntry* have = entry_at(pc, found.dense);
    // Only a plain put of a tiered hold over another tiered hold counts as a second leg; in every
    // other case the new entry replaces the old one whole.
    bool second_leg = tiered_merge && (have->flags & PC_FLAG_TIERED) != 0 && (entry->flags & PC_FLAG_TIERED) != 0;
    if (!second_leg) {
      // A put that repeats both accounts of the first leg changes nothing, so putting the same leg
      // twice does not make it a second leg. A hold that already has two legs is left alone as
      // well. Both cases still return OK.
      pc_replace_locked(pc, found.dense, entry);
    } else if (have->leg_count < 2 && (memcmp(have->debit_account, entry->debit_account, 16) != 0 ||
                                       memcmp(have->credit_account, entry->credit_account, 16) != 0)) {
      memcpy(have->second_debit_account, entry->debit_account, 16);
      memcpy(have->second_credit_account, entry->credit_account, 16);
      have->second_amount = entry->amount;
      have->leg_count = 2;
      // Counted here by hand, since this path calls neither the insert nor the replace that would
      // count it.
      pc->mutation_count++;
    }
  }
  pc_unlock_maint(pc, &r);
  return OK;
}

// Uses up one unit of a fault counter: with a count of 2, two removals fail with ERR_CAPACITY and
// leave the index alone. The exchange makes sure that concurrent removals do not spend the same
// unit.
bool consume_delete_fault(PendingCache* pc) {
  int32_t left = pc->delete_fault_count.load();
  while (left > 0) {
    if (pc->delete_fault_count.compare_exchange_weak(left, left - 1)) return true;
  }
  return false;
}

// stamp_seq: remove only a hold stamped with it; UINT64_MAX-free variant via match_seq false.
LedgerStatus pc_remove(LedgerEngine* engine, const uint8_t transfer_id[32], bool match_seq, uint64_t stamp_seq,
                       int* removed) {
  if (removed != nullptr) *removed = 0;
  if (engine == nullptr) return ERR_CONFIG;
  PendingCache* pc = &engine->pending;
  if (consume_delete_fault(pc)) return ERR_CAPACITY;
  PcRetired r;
  pc_mutex_take(pc);
  PcFound found;
  // An absent hold or a stamp that does not match is not an error: the result is OK and removed
  // stays 0. Lookup, stamp check and delete share one mutex hold, so the hold cannot be replaced
  // between them.
  if (pc_find_locked(pc, transfer_id, &found) && (!match_seq || entry_at(pc, found.dense)->stamp_seq == stamp_seq)) {
    pc_delete_locked(pc, found);
    if (removed != nullptr) *removed = 1;
  }
  // Runs even when nothing was removed, so a running resize still advances by one step.
  pc_unlock_maint(pc, &r);
  return OK;
}

}  // namespace

// ---- Lifecycle ---------------------------------------------------------------------------------------------

int pc_index_init(LedgerEngine* engine) {
  if (engine == nullptr) return -1;
  PendingCache* pc = &engine->pending;
  pc_index_free(engine);  // an index initialised twice starts over rather than leaking the first
  uint32_t configured = engine->config.pending_index_initial_slots;
  // Rounded up to a power of two and to at least 8 slots, so a configured 1,000 gives 1,024.
  uint32_t initial = configured == 0 ? PC_DEFAULT_INITIAL_SLOTS : pow2_at_least(std::max<uint32_t>(configured, 8));
  uint32_t max_slots = engine->config.pending_index_max_slots;
  uint32_t max_capacity = MAX_CAPACITY;
  if (max_slots != 0) {
    uint32_t below = 1u << 31;
    // Rounds down so that the configured maximum is not exceeded: 100,000 gives 65,536. A larger
    // initial capacity wins over it on the line below.
    while (below > max_slots)
      below >>= 1;
    max_capacity = std::max(initial, below);
  }
  // All three blocks are allocated before the mutex is taken; if one fails, the others are freed
  // and the index stays empty.
  uint64_t* slots = table_alloc(initial);
  PendingCacheChunk* chunk = chunk_alloc();
  PendingCacheChunk** directory = static_cast<PendingCacheChunk**>(calloc(FIRST_DIRECTORY, sizeof(*directory)));
  if (slots == nullptr || chunk == nullptr || directory == nullptr) {
    free(slots);
    free(chunk);
    free(directory);
    return -1;
  }
  std::lock_guard<std::mutex> guard(pc->mutex);
  directory[0] = chunk;
  pc->chunks = directory;
  pc->chunk_count = 1;
  pc->directory_capacity = FIRST_DIRECTORY;
  pc->slots = slots;
  pc->slot_capacity = initial;
  pc->initial_capacity = initial;
  pc->max_capacity = max_capacity;
  pc->hold_limit_configured = max_slots != 0 ? 1 : 0;
  for (std::atomic<int32_t>& bucket : pc->presence)
    bucket.store(0, std::memory_order_relaxed);
  // live_count is 0 here, cleared by the pc_index_free above.
  publish_count(pc);
  return 0;
}

// Detaches every pointer under the mutex and frees the memory after releasing it. A second call
// finds only nulls and zero counts and does nothing. The capacity settings stay, so a later insert
// can build a new table from them.
void pc_index_free(LedgerEngine* engine) {
  if (engine == nullptr) return;
  PendingCache* pc = &engine->pending;
  PendingCacheChunk** chunks;
  uint32_t chunk_count;
  uint64_t *slots, *target, *prepared, *retired;
  PendingCacheChunk* spare;
  {
    std::lock_guard<std::mutex> guard(pc->mutex);
    chunks = pc->chunks;
    chunk_count = pc->chunk_count;
    slots = pc->slots;
    target = pc->resize_target;
    prepared = pc->prepared;
    spare = pc->spare_chunk;
    retired = pc->retired_table;
    pc->retired_table = nullptr;
    pc->chunks = nullptr;
    pc->chunk_count = pc->directory_capacity = 0;
    pc->slots = pc->resize_target = pc->prepared = nullptr;
    pc->slot_capacity = pc->target_capacity = pc->prepared_capacity = 0;
    pc->live_count = pc->migration_cursor = pc->allocation_requested = 0;
    pc->spare_chunk = nullptr;
    pc->heap_size[YOUNG] = pc->heap_size[OLD] = 0;
    for (std::atomic<int32_t>& bucket : pc->presence)
      bucket.store(0, std::memory_order_relaxed);
    publish_count(pc);
  }
  for (uint32_t i = 0; i < chunk_count; i++)
    free(chunks[i]);
  free(chunks);
  free(slots);
  free(target);
  free(prepared);
  free(retired);
  free(spare);
}

// Empties the index but keeps its chunks, slot table, prepared table and spare chunk for reuse.
// The caller must hold the mutex and let it go through pc_mutex_release, which frees the retired
// target.
void pc_clear_locked(LedgerEngine* engine) {
  if (engine == nullptr) return;
  PendingCache* pc = &engine->pending;
  // Needs live_count as it was, so the count is reset only after this loop; positions past it were
  // zeroed when their holds were deleted.
  for (uint32_t i = 0; i < pc->live_count; i++) {
    memset(static_cast<void*>(entry_at(pc, i)), 0, sizeof(PendingCacheEntry));
    *aux_at(pc, i) = PcAux{0, 0};
  }
  if (pc->slots != nullptr) memset(pc->slots, 0, sizeof(uint64_t) * pc->slot_capacity);
  // Freed by the caller's release. No resize can start while the caller holds the lock, so the retired slot is
  // empty here.
  if (pc->resize_target != nullptr) {
    pc->retired_table = pc->resize_target;
    pc->resize_target = nullptr;
    pc->target_capacity = 0;
  }
  pc->live_count = 0;
  pc->migration_cursor = 0;
  pc->heap_size[YOUNG] = pc->heap_size[OLD] = 0;
  for (std::atomic<int32_t>& bucket : pc->presence)
    bucket.store(0, std::memory_order_release);
  publish_count(pc);
  pc->mutation_count++;
}

void pc_clear(LedgerEngine* engine) {
  if (engine == nullptr) return;
  pc_mutex_take(&engine->pending);
  pc_clear_locked(engine);
  pc_mutex_release(&engine->pending);
}

// ---- Inserts -----------------------------------------------------------------------------------------------

namespace {

// A hold's first leg as a plain put records it, stamped with the calling thread's stamp seq.
PendingCacheEntry first_leg_hold(LedgerEngine* engine, const uint8_t debit_account[16],
                                 const uint8_t credit_account[16], uint32_t source_id, const uint8_t transfer_id[32],
                                 uint32_t ledger_id, uint32_t currency_id, int64_t amount, uint8_t flags,
                                 const char* txn_id, uint8_t txn_id_len, uint32_t partition, uint64_t hlc) {
  // Zeroed first, so that the second-leg fields of a plain hold are 0 and its live mark stays 0
  // until it is stored.
  PendingCacheEntry e{};
  memcpy(e.transfer_id, transfer_id, 32);
  memcpy(e.debit_account, debit_account, 16);
  memcpy(e.credit_account, credit_account, 16);
  e.source_id = source_id;
  e.ledger_id = ledger_id;
  e.currency_id = currency_id;
  e.amount = amount;
  e.partition = partition;
  e.hlc = hlc;
  e.stamp_seq = current_stamp_seq(engine);
  e.flags = flags;
  e.leg_count = 1;
  fill_txn(&e, txn_id, txn_id_len);
  return e;
}

}  // namespace

// Adds or replaces a hold with one leg. Two calls for the same id, both with PC_FLAG_TIERED and
// with different accounts, end as one hold with two legs: the second call fills the second
// accounts and second_amount.
LedgerStatus pc_put(LedgerEngine* engine, const uint8_t debit_account[16], const uint8_t credit_account[16],
                    uint32_t source_id, const uint8_t transfer_id[32], uint32_t ledger_id, uint32_t currency_id,
                    int64_t amount, uint8_t flags, const char* txn_id, uint8_t txn_id_len, uint32_t partition,
                    uint64_t hlc) {
  if (engine == nullptr) return ERR_CONFIG;
  PendingCacheEntry e = first_leg_hold(engine, debit_account, credit_account, source_id, transfer_id, ledger_id,
                                       currency_id, amount, flags, txn_id, txn_id_len, partition, hlc);
  return pc_store(engine, &e, true);
}

// Stores both legs at once with the same amount on each. It sets PC_FLAG_TIERED itself and
// replaces an existing hold instead of merging into it.
LedgerStatus pc_put_tiered(LedgerEngine* engine, const uint8_t debit_account[16], const uint8_t credit_account[16],
                           const uint8_t second_debit_account[16], const uint8_t second_credit_account[16],
                           const uint8_t transfer_id[32], uint32_t source_id, uint32_t ledger_id, uint32_t currency_id,
                           int64_t amount, uint8_t flags, const char* txn_id, uint8_t txn_id_len, uint32_t partition,
                           uint64_t hlc) {
  if (engine == nullptr) return ERR_CONFIG;
  PendingCacheEntry e =
      first_leg_hold(engine, debit_account, credit_account, source_id, transfer_id, ledger_id, currency_id, amount,
                     uint8_t(flags | PC_FLAG_TIERED), txn_id, txn_id_len, partition, hlc);
  memcpy(e.second_debit_account, second_debit_account, 16);
  memcpy(e.second_credit_account, second_credit_account, 16);
  e.second_amount = amount;
  e.leg_count = 2;
  return pc_store(engine, &e, false);
}

// Stores a ready-made entry, legs and flags included. A stamp already in it is kept, and only 0 is
// replaced by the current one. The changes are made on a copy, so the caller's entry is untouched.
LedgerStatus pc_put_entry(LedgerEngine* engine, const PendingCacheEntry* entry) {
  if (engine == nullptr || entry == nullptr) return ERR_CONFIG;
  PendingCacheEntry e = *entry;
  if (e.stamp_seq == 0) e.stamp_seq = current_stamp_seq(engine);
  // Clamped first, because the next line uses the length as an index for the terminating zero.
  if (e.txn_id_len > TXN_ID_MAX) e.txn_id_len = TXN_ID_MAX;
  e.txn_id[e.txn_id_len] = 0;
  return pc_store(engine, &e, false);
}

// ---- Lookups -----------------------------------------------------------------------------------------------

const PendingCacheEntry* pc_get(LedgerEngine* engine, const uint8_t transfer_id[32]) {
  if (engine == nullptr) return nullptr;
  PendingCache* pc = &engine->pending;
  // A zero bucket is proof of absence: inserts count the bucket before the hold can be looked for.
  if (pc->presence[hash32(transfer_id) & (PC_PRESENCE_BUCKETS - 1)].load(std::memory_order_acquire) == 0) {
    return nullptr;
  }
  pc_mutex_take(pc);
  PcFound found;
  bool have = pc_find_locked(pc, transfer_id, &found);
  // Copied under the mutex: after the release a delete could move another hold into this position.
  if (have) t_get_buffer = *entry_at(pc, found.dense);
  pc_mutex_release(pc);
  return have ? &t_get_buffer : nullptr;
}

// Copies the hold into the caller's own buffer, which later lookups do not overwrite. For an
// absent id the buffer is all zero, so live tells the cases apart: 1 for a stored hold, 0 for
// none.
void pc_snapshot(PendingCacheEntry* out, LedgerEngine* engine, const uint8_t transfer_id[32]) {
  if (out == nullptr) return;
  memset(static_cast<void*>(out), 0, sizeof(*out));
  if (engine == nullptr) return;
  PendingCache* pc = &engine->pending;
  pc_mutex_take(pc);
  PcFound found;
  if (pc_find_locked(pc, transfer_id, &found)) *out = *entry_at(pc, found.dense);
  pc_mutex_release(pc);
}

// Looks up all ids in one mutex hold, so the answers belong to the same state of the index. out[i]
// answers transfer_ids[i] and stays zero when absent; an id listed twice is counted twice.
uint32_t pc_snapshot_many(LedgerEngine* engine, const uint8_t (*transfer_ids)[32], uint32_t n, PendingCacheEntry* out) {
  if (out == nullptr || transfer_ids == nullptr) return 0;
  memset(static_cast<void*>(out), 0, sizeof(*out) * n);
  if (engine == nullptr) return 0;
  PendingCache* pc = &engine->pending;
  uint32_t found_count = 0;
  pc_mutex_take(pc);
  for (uint32_t i = 0; i < n; i++) {
    PcFound found;
    if (!pc_find_locked(pc, transfer_ids[i], &found)) continue;
    out[i] = *entry_at(pc, found.dense);
    found_count++;
  }
  pc_mutex_release(pc);
  return found_count;
}

// ---- Removals ----------------------------------------------------------------------------------------------

LedgerStatus pc_del(LedgerEngine* engine, const uint8_t transfer_id[32]) {
  return pc_remove(engine, transfer_id, false, 0, nullptr);
}

LedgerStatus pc_del_reported(LedgerEngine* engine, int* removed, const uint8_t transfer_id[32]) {
  return pc_remove(engine, transfer_id, false, 0, removed);
}

// Removes the hold only if it still carries the given stamp, so one put again under another seq
// survives; removed tells which happened.
LedgerStatus pc_del_if_since(LedgerEngine* engine, uint64_t stamp_seq, int* removed, const uint8_t transfer_id[32]) {
  return pc_remove(engine, transfer_id, true, stamp_seq, removed);
}

// ---- Walks -------------------------------------------------------------------------------------------------

void pc_lock(LedgerEngine* engine) {
  if (engine != nullptr) pc_mutex_take(&engine->pending);
}

void pc_unlock(LedgerEngine* engine) {
  // Goes through pc_mutex_release and not a bare unlock, so a table retired by pc_clear_locked is
  // freed here.
  if (engine != nullptr) pc_mutex_release(&engine->pending);
}

uint32_t pc_live_count_locked(LedgerEngine* engine) { return engine != nullptr ? engine->pending.live_count : 0; }

// Returns a pointer into the storage, not a copy, so it holds only while the caller keeps the
// mutex and changes nothing. A delete moves the last hold into the gap, so an index does not name
// the same hold for ever.
const PendingCacheEntry* pc_live_at_locked(LedgerEngine* engine, uint32_t index) {
  if (engine == nullptr || index >= engine->pending.live_count) return nullptr;
  return entry_at(&engine->pending, index);
}

// ---- Ages --------------------------------------------------------------------------------------------------

void pc_age_stats(LedgerEngine* engine, uint64_t now_ms, uint64_t age_ns, uint64_t* oldest_age_ns, uint64_t* count) {
  if (oldest_age_ns != nullptr) *oldest_age_ns = 0;
  if (count != nullptr) *count = 0;
  if (engine == nullptr) return;
  PendingCache* pc = &engine->pending;
  // Rounded up to whole milliseconds, so a hold is not counted before it reaches the age:
  // 1,500,000 ns becomes 2 ms. An age of 0 gives threshold 0, which sorts no hold into the old
  // heap.
  uint64_t threshold_ms = age_ns / 1000000 + (age_ns % 1000000 != 0 ? 1 : 0);
  pc_mutex_take(pc);
  // A new threshold: every old hold goes back to the young heap, a batch per mutex hold.
  if (threshold_ms != pc->age_threshold_ms) {
    while (pc->heap_size[OLD] != 0) {
      for (uint32_t n = 0; n < AGE_BATCH && pc->heap_size[OLD] != 0; n++)
        heap_move_min(pc, OLD, YOUNG);
      // Releasing between batches lets waiting threads in; the heaps are consistent after each
      // single move, so they may change them meanwhile.
      if (pc->heap_size[OLD] != 0) {
        pc_mutex_release(pc);
        pc_mutex_take(pc);
      }
    }
    // Recorded only once the old heap has been emptied, so holds sorted by the former threshold
    // are not counted under the new one.
    pc->age_threshold_ms = threshold_ms;
  }
  if (threshold_ms != 0) {
    for (;;) {
      uint32_t moved = 0;
      // The heap's root is its oldest hold, so the first root that is not yet due ends the search.
      // With a threshold of 500 ms, a hold opened at 1,000 moves once now_ms reaches 1,500.
      while (moved < AGE_BATCH && pc->heap_size[YOUNG] != 0 &&
             now_ms >= ledger_hlc_physical_ms(node_at(pc, YOUNG, 0)->key) + pc->age_threshold_ms) {
        heap_move_min(pc, YOUNG, OLD);
        moved++;
      }
      // Stopping short of a full batch means that no due hold was left; a full batch may have left
      // more, so the loop goes on after a release.
      if (moved < AGE_BATCH) break;
      pc_mutex_release(pc);
      pc_mutex_take(pc);
    }
  }
  bool any = pc->heap_size[YOUNG] != 0 || pc->heap_size[OLD] != 0;
  // The oldest hold is the smaller of the two roots. Both are compared, because a replaced hold
  // enters the young heap whatever its age.
  uint64_t oldest_key = UINT64_MAX;
  if (pc->heap_size[YOUNG] != 0) oldest_key = node_at(pc, YOUNG, 0)->key;
  if (pc->heap_size[OLD] != 0) oldest_key = std::min(oldest_key, node_at(pc, OLD, 0)->key);
  uint64_t old_count = pc->heap_size[OLD];
  pc_mutex_release(pc);
  if (!any) return;
  uint64_t opened_ms = ledger_hlc_physical_ms(oldest_key);
  // A hold stamped later than now_ms gets age 0; the unsigned subtraction would otherwise wrap to
  // a huge number.
  if (oldest_age_ns != nullptr) *oldest_age_ns = now_ms > opened_ms ? (now_ms - opened_ms) * 1000000ULL : 0;
  if (count != nullptr) *count = old_count;
}

uint32_t pc_oldest(LedgerEngine* engine, uint32_t n, PendingCacheEntry* out) {
  if (engine == nullptr || out == nullptr) return 0;
  PendingCache* pc = &engine->pending;
  // Returns up to n holds, oldest first, without changing the heaps. The frontier holds the nodes
  // whose parents have been taken, so the next oldest hold is always among them. With a root of 10
  // and children 20 and 15 it takes 10, then 15, then the least of 20 and the children of 15.
  uint32_t want = std::min(n, PC_OLDEST_MAX);
  struct Spot {
    uint32_t heap, pos;
  };
  Spot frontier[OLDEST_FRONTIER];
  uint32_t size = 0, taken = 0;
  pc_mutex_take(pc);
  for (uint32_t heap : {YOUNG, OLD}) {
    if (pc->heap_size[heap] != 0) frontier[size++] = Spot{heap, 0};
  }
  while (taken < want && size != 0) {
    uint32_t best = 0;
    for (uint32_t i = 1; i < size; i++) {
      if (node_at(pc, frontier[i].heap, frontier[i].pos)->key <
          node_at(pc, frontier[best].heap, frontier[best].pos)->key) {
        best = i;
      }
    }
    Spot s = frontier[best];
    // Closes the gap left by the chosen node. Frontier order does not matter, since each round
    // scans all of it.
    memmove(&frontier[best], &frontier[best + 1], sizeof(Spot) * (size - best - 1));
    size--;
    out[taken++] = *entry_at(pc, node_at(pc, s.heap, s.pos)->dense);
    // Taking a node removes one spot and adds at most two, so from the two roots the frontier
    // grows by at most one for each hold taken.
    for (uint32_t child = 2 * s.pos + 1; child <= 2 * s.pos + 2; child++) {
      if (child < pc->heap_size[s.heap] && size < OLDEST_FRONTIER) frontier[size++] = Spot{s.heap, child};
    }
  }
  pc_mutex_release(pc);
  return taken;
}

// ---- Figures and the self-check ----------------------------------------------------------------------------

void pc_stats(LedgerEngine* engine, PendingCacheStats* out) {
  if (out == nullptr) return;
  memset(out, 0, sizeof(*out));
  if (engine == nullptr) return;
  PendingCache* pc = &engine->pending;
  pc_mutex_take(pc);
  out->live_count = pc->live_count;
  out->slot_capacity = pc->slot_capacity;
  out->target_capacity = pc->target_capacity;
  out->chunk_count = pc->chunk_count;
  out->young_heap_size = pc->heap_size[YOUNG];
  out->old_heap_size = pc->heap_size[OLD];
  out->resizes_completed = pc->resizes_completed;
  // The spare chunk is allocated memory too, though chunk_count does not include it.
  uint64_t chunks = uint64_t(pc->chunk_count) + (pc->spare_chunk != nullptr ? 1 : 0);
  out->memory_bytes = chunks * sizeof(PendingCacheChunk) +
                      8 * (uint64_t(pc->slot_capacity) + pc->target_capacity + pc->prepared_capacity);
  pc_mutex_release(pc);
}

// Returns null when every rule holds, otherwise a text naming the first one found broken. The
// caller must hold the mutex. The order matters: slot words are checked to name live positions
// before later loops follow them to an entry.
const char* pc_verify_locked(LedgerEngine* engine) {
  if (engine == nullptr) return nullptr;
  PendingCache* pc = &engine->pending;
  uint32_t live = pc->live_count;
  if (uint64_t(live) > uint64_t(pc->chunk_count) * PC_CHUNK_ENTRIES) return "pc dense count exceeds chunks";
  if (live != 0 && pc->slots == nullptr) return "pc holds without a slot table";
  if (pc->slots != nullptr) {
    if (live > load_limit(pc->slot_capacity)) return "pc live count over the table's hard limit";
    uint32_t occupied = 0;
    for (uint32_t i = 0; i < pc->slot_capacity; i++) {
      uint64_t w = pc->slots[i];
      if (w == 0) continue;
      uint32_t dense = uint32_t(w) - 1;
      if (dense >= live) return "pc slot points past the dense array";
      if (hash32(entry_at(pc, dense)->transfer_id) != uint32_t(w >> 32)) return "pc slot hash mismatch";
      occupied++;
    }
    // Every word names a live hold by now, so equal counts together with the reachability check
    // below mean one word for each hold.
    if (occupied != live) return "pc slot occupancy != live count";
  }
  // Counted on the stack: the check runs under the mutex, where nothing may be allocated.
  uint32_t buckets[PC_PRESENCE_BUCKETS] = {};
  for (uint32_t i = 0; i < live; i++)
    buckets[hash32(entry_at(pc, i)->transfer_id) & (PC_PRESENCE_BUCKETS - 1)]++;
  for (uint32_t b = 0; b < PC_PRESENCE_BUCKETS; b++) {
    // The stored counter is signed and compared in 64 bits, so one that fell below zero shows up
    // as a mismatch instead of wrapping.
    if (int64_t(buckets[b]) != pc->presence[b].load(std::memory_order_acquire)) {
      return "pc presence count != live holds in its bucket";
    }
  }
  uint32_t stamped = 0, in_heaps = 0;
  for (uint32_t i = 0; i < live; i++) {
    const PendingCacheEntry* e = entry_at(pc, i);
    if (e->live != 1) return "pc dense entry not LIVE";
    uint32_t h = hash32(e->transfer_id);
    if (table_find_word(pc->slots, pc->slot_capacity, slot_word(h, i)) == pc->slot_capacity) {
      return "pc dense entry unreachable from the slot table";
    }
    if (resize_running(pc) && i < pc->migration_cursor &&
        table_find_word(pc->resize_target, pc->target_capacity, slot_word(h, i)) == pc->target_capacity) {
      return "pc migrated entry unreachable from the resize target";
    }
    uint32_t mask = pc->slot_capacity - 1;
    uint32_t pos = h & mask;
    for (uint32_t n = 0; n < pc->slot_capacity; n++, pos = (pos + 1) & mask) {
      uint64_t w = pc->slots[pos];
      if (w == 0) break;
      if (uint32_t(w >> 32) != h) continue;
      if (memcmp(entry_at(pc, uint32_t(w) - 1)->transfer_id, e->transfer_id, 32) != 0) continue;
      // The first word on the probe path that leads to an equal id must be this hold's own;
      // another word there means that two positions hold the same id.
      if (w != slot_word(h, i)) return "pc duplicate transfer id";
      break;
    }
    const PcAux* aux = aux_at(pc, i);
    if (e->hlc != 0) stamped++;
    if (e->hlc != 0 && aux->heap_tag == 0) return "pc hold with an HLC is in no age heap";
    if (aux->heap_tag == 0) continue;
    if (aux->heap_tag > 2 || aux->heap_pos >= pc->heap_size[aux->heap_tag - 1u]) {
      return "pc heap position out of range";
    }
    const PcHeapNode* node = node_at(pc, aux->heap_tag - 1u, aux->heap_pos);
    // Checks the link in both directions: the position in PcAux must lead to a node that names
    // this very hold and carries its stamp.
    if (node->dense != i || node->key != e->hlc) return "pc heap node mismatch";
    in_heaps++;
  }
  // Each stamped hold has its own node, so equal totals mean that the heaps contain no extra
  // nodes.
  if (stamped != in_heaps || uint64_t(in_heaps) != uint64_t(pc->heap_size[YOUNG]) + pc->heap_size[OLD]) {
    return "pc heap sizes do not match";
  }
  for (uint32_t heap : {YOUNG, OLD}) {
    for (uint32_t p = 1; p < pc->heap_size[heap]; p++) {
      if (node_at(pc, heap, p)->key < node_at(pc, heap, (p - 1) / 2)->key) return "pc heap order violated";
    }
  }
  if (resize_running(pc)) {
    uint32_t occupied = 0;
    for (uint32_t i = 0; i < pc->target_capacity; i++)
      occupied += pc->resize_target[i] != 0 ? 1 : 0;
    // The target must hold exactly the holds below the cursor, a count that pc_delete_locked
    // preserves when it moves holds across it.
    if (occupied != pc->migration_cursor) return "pc resize target occupancy != moved count";
  }
  return nullptr;
}

// Reports the most holds the index accepts, three quarters of the largest capacity: 49,152 for
// 65,536 slots. A limit of 0 means that none was configured, while max_capacity is given in either
// case.
void pc_hold_limit(LedgerEngine* engine, uint64_t* limit, uint64_t* max_capacity) {
  uint64_t cap = engine != nullptr ? engine->pending.max_capacity : 0;
  if (max_capacity != nullptr) *max_capacity = cap;
  if (limit != nullptr) {
    *limit = engine != nullptr && engine->pending.hold_limit_configured != 0 ? uint64_t(cap) * 3 / 4 : 0;
  }
}

// Affects only the calling thread. The override lasts until a call with flag 0, so a worker has to
// clear it after its frame or its later holds would carry the old seq.
void pc_stamp_seq_set(int flag, uint64_t seq) {
  t_stamp_override = flag != 0 ? 1 : 0;
  t_stamp_seq = flag != 0 ? seq : 0;
}
