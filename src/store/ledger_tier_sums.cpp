// Tier sums: lock-free lookups and atomic sum updates; only group creation and index growth take the mutex.
// Invariant: an index or group a reader may hold is never freed or shrunk while the table lives.
// Called by the engine's tiered paths and replay (apply) and by its invariant check (check, violations).
#include "store/ledger_tier_sums.h"

#include <new>

#include "foundation/ledger_log.h"

// Test seam: set only by tests, read by every table's allocations.
std::atomic<uint32_t> g_tier_sum_test_fail_allocs{0};

namespace {

// Odd, so multiplying by it modulo 2^64 gives every tier its own product; tier 0 contributes
// nothing.
constexpr uint64_t GOLDEN_GAMMA = 0x9e3779b97f4a7c15ULL;
// Index sizes stay within what probing with a u64 mask and a u32 group count can address.
constexpr uint64_t MAX_INDEX_SLOTS = uint64_t{1} << 31;

// Ledger and currency fill separate halves of the word: ledger 1, currency 2, tier 0 starts as
// 0x100000002. The shifts and multiplies then spread high bits into the low ones, because callers
// keep only the bits under the index mask. Two keys may still share a slot, so lookups compare the
// full key.
uint64_t tier_sum_hash(uint32_t ledger_id, uint32_t currency_id, uint32_t tier) {
  uint64_t z = ((static_cast<uint64_t>(ledger_id) << 32) | currency_id) ^ (static_cast<uint64_t>(tier) * GOLDEN_GAMMA);
  z ^= z >> 30;
  z *= 0xbf58476d1ce4e5b9ULL;
  z ^= z >> 27;
  z *= 0x94d049bb133111ebULL;
  z ^= z >> 31;
  return z;
}

// Consumes one armed failure per call: with the counter at 2, the next two calls return true and
// the third false. A failed exchange reloads left, so concurrent callers never take the counter
// below zero.
bool alloc_fault_armed() {
  uint32_t left = g_tier_sum_test_fail_allocs.load(std::memory_order_relaxed);
  while (left != 0) {
    if (g_tier_sum_test_fail_allocs.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

bool group_matches(const TierSumGroup* group, uint32_t ledger_id, uint32_t currency_id, uint32_t tier) {
  return group->ledger_id == ledger_id && group->currency_id == currency_id && group->tier == tier;
}

// Linear probing from the hashed slot. An empty slot ends the search because groups are never
// removed from an index, and the probe bound ends it even if no slot were empty. Without the
// mutex, null is only a hint: the caller may hold an index that has since been replaced, or a
// group may be on its way in.
TierSumGroup* index_find(const TierSumIndex* index, uint32_t ledger_id, uint32_t currency_id, uint32_t tier) {
  if (index == nullptr) return nullptr;
  uint64_t slot = tier_sum_hash(ledger_id, currency_id, tier) & index->mask;
  for (uint64_t probes = 0; probes <= index->mask; probes++) {
    TierSumGroup* group = index->slots[slot].load(std::memory_order_acquire);
    if (group == nullptr) return nullptr;
    if (group_matches(group, ledger_id, currency_id, tier)) return group;
    slot = (slot + 1) & index->mask;
  }
  return nullptr;
}

// Under the mutex; the index always keeps a free slot (it holds at most half its size).
void index_put(TierSumIndex* index, TierSumGroup* group) {
  uint64_t slot = tier_sum_hash(group->ledger_id, group->currency_id, group->tier) & index->mask;
  while (index->slots[slot].load(std::memory_order_relaxed) != nullptr)
    slot = (slot + 1) & index->mask;
  // Release pairs with the acquire load in index_find, so a reader that sees the pointer also sees
  // the group's key.
  index->slots[slot].store(group, std::memory_order_release);
  index->group_count++;
}

// slot_count must be a power of two, since slot_count - 1 becomes the probe mask. An out-of-range
// size is refused before the fault check and so uses up no armed failure.
TierSumIndex* index_alloc(uint64_t slot_count) {
  if (slot_count == 0 || slot_count > MAX_INDEX_SLOTS || alloc_fault_armed()) return nullptr;
  TierSumIndex* index = new (std::nothrow) TierSumIndex();
  if (index == nullptr) return nullptr;
  // The trailing parentheses zero the array; null is what marks a slot as empty.
  index->slots = new (std::nothrow) std::atomic<TierSumGroup*>[slot_count]();
  if (index->slots == nullptr) {
    delete index;
    return nullptr;
  }
  index->mask = slot_count - 1;
  return index;
}

void index_free(TierSumIndex* index) {
  delete[] index->slots;
  delete index;
}

// The sum is debits minus credits: a debit of 30 against a credit of 50 adds -20. Relaxed order is
// enough because the sum publishes no other data.
void add_to_sum(TierSumGroup* group, uint64_t debit_amount, uint64_t credit_amount) {
  // A transfer inside one group leaves its sum as it was: no write, so writers do not fight over the line.
  if (debit_amount == credit_amount) return;
  // Unsigned difference: wraps like the stored sum instead of overflowing a signed subtraction.
  group->sum.fetch_add(static_cast<int64_t>(debit_amount - credit_amount), std::memory_order_relaxed);
}

// Under the mutex: an index with room for one more group, growing (and retiring the old one) when needed.
TierSumIndex* index_with_room(TierSumTable* table) {
  TierSumIndex* current = table->index.load(std::memory_order_relaxed);
  if (current == nullptr) {
    TierSumIndex* first = index_alloc(TIER_SUM_FIRST_INDEX_SLOTS);
    if (first != nullptr) table->index.store(first, std::memory_order_release);
    return first;
  }
  uint64_t slot_count = current->mask + 1;
  // Keeps the index at most half full counting the group about to be added: 16 slots with 7 groups
  // pass (16 >= 16), with 8 they do not (16 < 18), and the index doubles to 32.
  if (slot_count >= 2 * (uint64_t{current->group_count} + 1)) return current;
  TierSumIndex* grown = index_alloc(2 * slot_count);
  // The old index stays in place and still serves lookups; only the new group cannot be added.
  if (grown == nullptr) return nullptr;
  // The new index is filled from the group list before it is published, so a reader that loads it
  // finds every earlier group.
  for (TierSumGroup* group = table->groups.load(std::memory_order_relaxed); group != nullptr; group = group->next) {
    index_put(grown, group);
  }
  // Lock-free readers may still be probing the old index, so it is parked on the retired list
  // until tier_sum_destroy.
  current->next_retired = table->retired;
  table->retired = current;
  table->index.store(grown, std::memory_order_release);
  return grown;
}

}  // namespace

// The first call sets up an empty table; later calls zero the sums but keep groups and indexes, so
// pointers held by readers stay valid. No mutex is taken: an apply running alongside a reset could
// have its amount wiped or kept, so callers must keep the two apart.
void tier_sum_init(TierSumTable* table) {
  if (table == nullptr) return;
  if (!table->initialised.load(std::memory_order_acquire)) {
    table->index.store(nullptr, std::memory_order_relaxed);
    table->groups.store(nullptr, std::memory_order_relaxed);
    table->group_count.store(0, std::memory_order_relaxed);
    table->retired = nullptr;
    table->incomplete.store(0, std::memory_order_relaxed);
    table->initialised.store(1, std::memory_order_release);
    return;
  }
  for (TierSumGroup* group = table->groups.load(std::memory_order_acquire); group != nullptr; group = group->next) {
    group->sum.store(0, std::memory_order_relaxed);
  }
  table->incomplete.store(0, std::memory_order_release);
}

// Frees the groups, the current index and the retired ones. Nothing here waits for readers, so no
// other call may be using the table. Afterwards it counts as uninitialised: a second destroy
// returns at once, and tier_sum_init can set it up again.
void tier_sum_destroy(TierSumTable* table) {
  if (table == nullptr || !table->initialised.load(std::memory_order_acquire)) return;
  TierSumGroup* group = table->groups.exchange(nullptr, std::memory_order_acq_rel);
  while (group != nullptr) {
    TierSumGroup* next = group->next;
    delete group;
    group = next;
  }
  TierSumIndex* index = table->index.exchange(nullptr, std::memory_order_acq_rel);
  if (index != nullptr) index_free(index);
  while (table->retired != nullptr) {
    TierSumIndex* next = table->retired->next_retired;
    index_free(table->retired);
    table->retired = next;
  }
  table->group_count.store(0, std::memory_order_relaxed);
  table->incomplete.store(0, std::memory_order_relaxed);
  table->initialised.store(0, std::memory_order_release);
}

// An existing group is updated without the mutex; only a missing key takes the slow path, which
// creates the group first and then adds the amount. Whenever the amount cannot be recorded in a
// non-null table, incomplete is set, which makes the checks fail rather than pass on partial sums.
void tier_sum_apply(TierSumTable* table, uint32_t ledger_id, uint32_t currency_id, uint32_t tier, uint64_t debit_amount,
                    uint64_t credit_amount) {
  if (table == nullptr) return;
  TierSumGroup* group = index_find(table->index.load(std::memory_order_acquire), ledger_id, currency_id, tier);
  if (group != nullptr) {
    add_to_sum(group, debit_amount, credit_amount);
    return;
  }
  if (!table->initialised.load(std::memory_order_acquire)) {
    table->incomplete.store(1, std::memory_order_release);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(table->create_mutex);
    // Looked up again under the mutex, because another thread may have created the group since the
    // first search; a duplicate would split one key's sum in two.
    group = index_find(table->index.load(std::memory_order_relaxed), ledger_id, currency_id, tier);
    if (group == nullptr) {
      TierSumIndex* index = index_with_room(table);
      // If there is no index the fault check is skipped, so one armed failure fails one
      // allocation, not two.
      if (index != nullptr && !alloc_fault_armed()) group = new (std::nothrow) TierSumGroup();
      if (group != nullptr) {
        group->ledger_id = ledger_id;
        group->currency_id = currency_id;
        group->tier = tier;
        group->next = table->groups.load(std::memory_order_relaxed);
        // The key and next link are set before this release store, since list walkers reach the
        // group without the mutex. Being on the list also lets later index growth carry it over.
        table->groups.store(group, std::memory_order_release);
        index_put(index, group);
        table->group_count.fetch_add(1, std::memory_order_relaxed);
      }
    }
  }
  if (group == nullptr) {
    // The amount is lost: from now on the table cannot prove conservation.
    table->incomplete.store(1, std::memory_order_release);
    return;
  }
  // Runs outside the mutex: the group outlives the lock and the addition is atomic.
  add_to_sum(group, debit_amount, credit_amount);
}

// A key with no group passes, as nothing was recorded for it. Two applies that balance only
// together, such as debit 100 and then credit 100, show a sum of 100 in between, so a check at
// that moment returns -1.
int tier_sum_check_key(const TierSumTable* table, uint32_t ledger_id, uint32_t currency_id, uint32_t tier) {
  if (table == nullptr || table->incomplete.load(std::memory_order_acquire)) return -1;
  const TierSumGroup* group = index_find(table->index.load(std::memory_order_acquire), ledger_id, currency_id, tier);
  if (group != nullptr && group->sum.load(std::memory_order_relaxed) != 0) return -1;
  return 0;
}

// Covers every currency of one ledger and tier. The index needs the full key, so this walks the
// whole group list.
int tier_sum_check(const TierSumTable* table, uint32_t ledger_id, uint32_t tier) {
  if (table == nullptr || table->incomplete.load(std::memory_order_acquire)) return -1;
  for (const TierSumGroup* group = table->groups.load(std::memory_order_acquire); group != nullptr;
       group = group->next) {
    if (group->ledger_id == ledger_id && group->tier == tier && group->sum.load(std::memory_order_relaxed) != 0) {
      return -1;
    }
  }
  return 0;
}

// Runs without the mutex, and the sums are read one by one, not as a snapshot. New groups go in at
// the head, so those created during the walk are not visited. A null fn just counts the groups.
uint32_t tier_sum_foreach(const TierSumTable* table, TierSumForeachFn fn, void* user_data) {
  if (table == nullptr) return 0;
  uint32_t count = 0;
  for (const TierSumGroup* group = table->groups.load(std::memory_order_acquire); group != nullptr;
       group = group->next) {
    if (fn != nullptr) {
      fn(user_data, group->ledger_id, group->currency_id, group->tier, group->sum.load(std::memory_order_relaxed));
    }
    count++;
  }
  return count;
}

// Incompleteness counts as one violation beside each non-zero sum: an incomplete table with two
// unbalanced groups returns 3. The walk does not stop at the first finding, so every unbalanced
// group can be logged. A null table returns 1.
uint32_t tier_sum_violations(const TierSumTable* table, int log_findings) {
  if (table == nullptr) return 1;
  uint32_t violations = 0;
  if (table->incomplete.load(std::memory_order_acquire)) {
    violations++;
    if (log_findings) {
      ledger_log_message(LOG_LEVEL_FATAL, "storage", "critical_halt",
                         "[LEDGER CRITICAL] INVARIANT tier_sums incomplete (group allocation failed)");
    }
  }
  for (const TierSumGroup* group = table->groups.load(std::memory_order_acquire); group != nullptr;
       group = group->next) {
    int64_t sum = group->sum.load(std::memory_order_relaxed);
    if (sum == 0) continue;
    violations++;
    if (log_findings) {
      ledger_log_message(LOG_LEVEL_FATAL, "storage", "critical_halt",
                         "[LEDGER CRITICAL] INVARIANT ledger=%u currency=%u tier=%u sum=%lld", group->ledger_id,
                         group->currency_id, group->tier, static_cast<long long>(sum));
    }
  }
  return violations;
}

// Always logs its findings. Unlike tier_sum_violations, it returns 0 for a null table.
uint32_t tier_sum_assert_all(const TierSumTable* table) {
  if (table == nullptr) return 0;
  return tier_sum_violations(table, 1);
}
