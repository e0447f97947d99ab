// The source allow-list: (ledger, source) pairs; a ledger with no pair admits every active source, a ledger
// with pairs only the sources paired with it. Persisted in ledger_sources.dat.
// Invariant: pairs are unique (a duplicate would let a removed pair keep admitting its source); a removal
// moves the last pair into the freed place.
// Callers: engine open/shutdown, boot recovery and snapshot restore (load), metadata apply, admission, server.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "engine/ledger_registry.h"
#include "engine/ledger_registry_internal.h"

namespace {

// Linear scan over the live pairs; the caller must hold the list's lock. The index comes back as
// int64_t so that any uint32_t position fits beside the -1 for "absent".
int64_t find_locked(const SourceAllowList* list, uint32_t ledger_id, uint32_t numeric) {
  for (uint32_t i = 0; i < list->count; i++) {
    if (list->pairs[i].ledger_id == ledger_id && list->pairs[i].numeric == numeric) return i;
  }
  return -1;
}

// Packs each pair into one 64-bit key, ledger in the high half and source in the low half, so
// ledger 2 with source 5 becomes 0x0000000200000005 and different pairs cannot share a key.
// Sorting brings equal keys together, which leaves one pass over neighbours to find a repeat. With
// n of 0 the pairs pointer is not read.
bool has_duplicates(const SourceAllowPair* pairs, uint32_t n) {
  std::vector<uint64_t> keys(n);
  for (uint32_t i = 0; i < n; i++) keys[i] = (uint64_t(pairs[i].ledger_id) << 32) | pairs[i].numeric;
  std::sort(keys.begin(), keys.end());
  return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
}

// A duplicate pair would let a removed pair keep admitting its source: such a file is damage.
bool load_sound(const void* records, uint32_t count) {
  return !has_duplicates(static_cast<const SourceAllowPair*>(records), count);
}

// A pair has no key of its own and no active flag, so those slots are empty. The create hooks are
// null as well, because new pairs are written directly by ledger_source_allow_add.
const RegistryKind k_ledger_sources_dat = {
    .magic = LEDGER_SOURCES_DAT_MAGIC,
    .version = LEDGER_SOURCES_DAT_VERSION,
    .file_capacity = SOURCE_ALLOW_CAPACITY,
    .record_size = SOURCE_ALLOW_PAIR_SIZE,
    .encode = [](const void* p, uint8_t* out) {
      source_allow_pair_encode(static_cast<const SourceAllowPair*>(p), out);
    },
    .decode = [](const uint8_t* in, void* p) { source_allow_pair_decode(in, static_cast<SourceAllowPair*>(p)); },
    .key = nullptr,
    .active_offset = 0,
    .create_prepare = nullptr,
    .create_resolve_locked = nullptr,
    .create_announce = nullptr,
    .load_sound = load_sound,
    .load_version_refused = nullptr,
    .fault_site = METADATA_FAULT_SITE_LEDGER_SOURCES,
};

// The view points at the live count and lock but copies the array pointer and capacity, so it is
// built afresh for each call. The last slot is null because this list has no enforcement switch.
RegistryTable table_of(SourceAllowList* list) {
  return RegistryTable{list, list->pairs, &list->count, list->capacity, &list->lock, nullptr};
}

}  // namespace

// Resets the lock word without taking it, so it has to run before the list is shared. When the
// allocation fails, capacity is 0 and pairs is null, and add, remove and load then answer
// ERR_CONFIG.
SourceAllowPair* ledger_source_allow_init(SourceAllowList* list) {
  if (list == nullptr) return nullptr;
  list->pairs = static_cast<SourceAllowPair*>(calloc(SOURCE_ALLOW_CAPACITY, sizeof(SourceAllowPair)));
  list->count = 0;
  list->capacity = list->pairs != nullptr ? SOURCE_ALLOW_CAPACITY : 0;
  list->lock.store(0);
  return list->pairs;
}

// Takes no lock, so no other thread may still be using the list. A second call does no harm, since
// free accepts the null pointer left by the first.
void ledger_source_allow_destroy(SourceAllowList* list) {
  if (list == nullptr) return;
  free(list->pairs);
  list->pairs = nullptr;
  list->count = 0;
  list->capacity = 0;
}

LedgerStatus ledger_source_allow_add(SourceAllowList* list, uint32_t ledger_id, uint32_t numeric) {
  if (list == nullptr || list->pairs == nullptr) return ERR_CONFIG;
  LedgerStatus status = OK;
  registry_spin_lock(&list->lock);
  // The duplicate test comes before the capacity test, so adding a pair again to a full list still
  // answers OK_DUPLICATE and not ERR_CAPACITY.
  if (find_locked(list, ledger_id, numeric) >= 0) {
    status = OK_DUPLICATE;
  } else if (list->count >= list->capacity) {
    status = ERR_CAPACITY;
  } else {
    list->pairs[list->count] = SourceAllowPair{ledger_id, numeric};
    list->count++;
  }
  registry_spin_unlock(&list->lock);
  return status;
}

LedgerStatus ledger_source_allow_remove(SourceAllowList* list, uint32_t ledger_id, uint32_t numeric) {
  if (list == nullptr || list->pairs == nullptr) return ERR_CONFIG;
  registry_spin_lock(&list->lock);
  int64_t at = find_locked(list, ledger_id, numeric);
  if (at >= 0) {
    // With pairs A, B, C and A removed, C is copied to place 0, place 2 is zeroed and the count
    // becomes 2, leaving C, B. When the match is itself the last pair, it is copied onto itself
    // and then zeroed. Storage order is therefore not registration order after a removal.
    list->pairs[at] = list->pairs[list->count - 1];
    list->pairs[list->count - 1] = SourceAllowPair{0, 0};
    list->count--;
  }
  registry_spin_unlock(&list->lock);
  return at >= 0 ? OK : ERR_NOT_FOUND;
}

bool ledger_source_allow_has_any(SourceAllowList* list, uint32_t ledger_id) {
  if (list == nullptr || list->pairs == nullptr) return false;
  bool found = false;
  registry_spin_lock(&list->lock);
  for (uint32_t i = 0; i < list->count && !found; i++) found = list->pairs[i].ledger_id == ledger_id;
  registry_spin_unlock(&list->lock);
  return found;
}

// Answers only whether this exact pair is stored. A ledger with no pairs at all also gets false,
// so the rule that such a ledger is open needs ledger_source_allow_has_any as well. Each of the
// two takes the lock separately, so the list may change between them.
bool ledger_source_allow_check(SourceAllowList* list, uint32_t ledger_id, uint32_t numeric) {
  if (list == nullptr || list->pairs == nullptr) return false;
  registry_spin_lock(&list->lock);
  bool found = find_locked(list, ledger_id, numeric) >= 0;
  registry_spin_unlock(&list->lock);
  return found;
}

uint32_t ledger_source_allow_list_for_ledger(SourceAllowList* list, uint32_t ledger_id, uint32_t* dst,
                                             uint32_t max) {
  if (list == nullptr || list->pairs == nullptr || dst == nullptr || max == 0) return 0;
  uint32_t n = 0;
  registry_spin_lock(&list->lock);
  // Stops without a signal once dst is full, so a result equal to max may mean that more sources
  // exist.
  for (uint32_t i = 0; i < list->count && n < max; i++) {
    if (list->pairs[i].ledger_id == ledger_id) dst[n++] = list->pairs[i].numeric;
  }
  registry_spin_unlock(&list->lock);
  return n;
}

uint32_t ledger_source_allow_flatten(SourceAllowList* list, SourceAllowPair* dst, uint32_t max) {
  if (list == nullptr || list->pairs == nullptr || dst == nullptr || max == 0) return 0;
  RegistryTable table = table_of(list);
  return registry_table_flatten(&k_ledger_sources_dat, &table, dst, max);
}

LedgerStatus ledger_source_allow_load_entries(SourceAllowList* list, const SourceAllowPair* pairs, uint32_t n) {
  if (list == nullptr || list->pairs == nullptr || (n > 0 && pairs == nullptr)) return ERR_CONFIG;
  if (n > SOURCE_ALLOW_CAPACITY || n > list->capacity) return ERR_CAPACITY;
  // The input is checked before the lock is taken and before anything is written, so a refused
  // call leaves the current list as it was.
  if (has_duplicates(pairs, n)) return ERR_CONFIG;
  registry_spin_lock(&list->lock);
  // Replaces the whole list instead of merging into it. With n of 0 the copy is skipped, since
  // pairs may then be null, and the list ends up empty.
  if (n > 0) memcpy(list->pairs, pairs, size_t(n) * sizeof(SourceAllowPair));
  list->count = n;
  registry_spin_unlock(&list->lock);
  return OK;
}

LedgerStatus ledger_source_allow_save(SourceAllowList* list, const char* path) {
  if (list == nullptr || path == nullptr) return ERR_CONFIG;
  RegistryTable table = table_of(list);
  return registry_table_save(&k_ledger_sources_dat, &table, path);
}

LedgerStatus ledger_source_allow_load(SourceAllowList* list, const char* path) {
  if (list == nullptr || path == nullptr || list->pairs == nullptr) return ERR_CONFIG;
  RegistryTable table = table_of(list);
  return registry_table_load(&k_ledger_sources_dat, &table, path);
}
