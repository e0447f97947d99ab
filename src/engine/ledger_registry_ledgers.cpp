// The ledger registry: which ledgers exist, the currency, mode and tiers each is bound to, its reservation
// time-to-live and amount cap, and ledgers.dat.
// Invariant: a registered ledger's identity (bytes 0..15) never changes and no record is ever removed; ids
// stay within 1..0xFFFFFFEF and unique, so a loaded file that breaks either is refused.
// Callers: engine open/shutdown, boot recovery (load), the server and metadata apply (create, setters, save).
#include <fcntl.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "engine/ledger_registry.h"
#include "engine/ledger_registry_internal.h"
#include "foundation/ledger_log.h"

namespace {

// Decides whether a repeated create of an existing id is a harmless repeat or a conflict.
// created_at, reserve_ttl_ns and max_amount are left out on purpose of the comparison: the setters
// may have changed the last two since registration, so comparing them would turn a late repeat
// into a conflict.
bool same_identity(const LedgerRecord* a, const LedgerRecord* b) {
  return a->ledger_id == b->ledger_id && a->currency == b->currency && a->mode == b->mode &&
         a->active == b->active && a->default_tier == b->default_tier && a->position_tier == b->position_tier &&
         a->settlement_tier == b->settlement_tier;
}

// Linear scan; the caller holds the lock. Ids are unique, so the first match is the only one. The
// pointer leads into the registry's own array, so a write through it changes the stored record.
LedgerRecord* find_locked(LedgerRegistry* reg, uint32_t ledger_id) {
  if (reg->records == nullptr) return nullptr;
  for (uint32_t i = 0; i < reg->count; i++) {
    if (reg->records[i].ledger_id == ledger_id) return &reg->records[i];
  }
  return nullptr;
}

// One above the highest id, in 64 bits; 1 for an empty registry.
uint64_t next_id_wide_locked(const LedgerRegistry* reg) {
  // A registry whose allocation failed, or which was destroyed, counts as empty here.
  if (reg->records == nullptr || reg->count == 0) return 1;
  uint32_t highest = 0;
  for (uint32_t i = 0; i < reg->count; i++) highest = std::max(highest, reg->records[i].ledger_id);
  // Widening before the addition keeps the top value from wrapping: 0xFFFFFFFF gives 0x100000000,
  // not 0, so a caller's comparison with LEDGER_ID_MAX still catches it. Gaps are not reused: ids
  // 1 and 5 give 6.
  return uint64_t(highest) + 1;
}

LedgerStatus prepare(void* record, bool exact) {
  LedgerRecord* r = static_cast<LedgerRecord*>(record);
  // The flag is stored as 0 or 1 by both creates, so the leader's fresh registration and every node's replay of
  // its committed record hold the same bytes; a fresh registration is always active.
  if (exact) {
    r->active = r->active != 0 ? 1 : 0;
  } else {
    // Only a fresh registration reads the clock. An exact create keeps even a zero created_at,
    // because each node replaying the record would otherwise stamp its own time and the stored
    // bytes would differ.
    if (r->created_at == 0) r->created_at = registry_unix_now_s();
    r->active = 1;
  }
  return OK;
}

// Runs under the table's lock, so the lookup, the id choice and the append that follows see the
// same records. An id of 0 asks for allocation, in both create modes; any other id is a request
// for exactly that ledger.
LedgerStatus resolve_locked(const RegistryTable* table, void* record, bool, uint32_t* out_id, bool*) {
  LedgerRegistry* reg = static_cast<LedgerRegistry*>(table->owner);
  LedgerRecord* r = static_cast<LedgerRecord*>(record);
  if (r->ledger_id != 0) {
    const LedgerRecord* stored = find_locked(reg, r->ledger_id);
    if (stored != nullptr) {
      // With ledger 7 stored in currency 1, a request for 7 in currency 2 is refused. A request
      // that differs only in max_amount passes as a duplicate, and the stored cap stays as it was.
      if (!same_identity(stored, r)) return ERR_INVARIANT_VIOLATED;
      if (out_id != nullptr) *out_id = stored->ledger_id;
      return OK_DUPLICATE;
    }
    // An explicit id may skip ahead of the highest one; later automatic ids then continue above
    // it.
    return r->ledger_id > LEDGER_ID_MAX ? ERR_CONFIG : OK;
  }
  uint64_t next = next_id_wide_locked(reg);
  // Once LEDGER_ID_MAX itself is registered, automatic allocation ends here even if lower ids are
  // free. Those can still be registered by naming them.
  if (next > LEDGER_ID_MAX) return ERR_CAPACITY;
  r->ledger_id = uint32_t(next);
  return OK;
}

// No create can store these, so the bytes are damaged: refuse rather than answer admission from them.
bool load_sound(const void* records, uint32_t count) {
  const LedgerRecord* loaded = static_cast<const LedgerRecord*>(records);
  std::vector<uint32_t> ids(count);
  for (uint32_t i = 0; i < count; i++) {
    const LedgerRecord& r = loaded[i];
    if (r.ledger_id == 0 || r.ledger_id > LEDGER_ID_MAX || r.max_amount < 0) return false;
    ids[i] = r.ledger_id;
  }
  // Sorting brings equal ids together, so one pass over neighbours finds a duplicate: 3, 1, 3
  // becomes 1, 3, 3. An empty file passes.
  std::sort(ids.begin(), ids.end());
  return std::adjacent_find(ids.begin(), ids.end()) == ids.end();
}

// Only reports the version; refusing the file is left to the load that calls this hook.
void log_version_refused(const char* path, uint32_t version) {
  ledger_log_message(LOG_LEVEL_FATAL, "engine", "ledgers_dat_version_refused",
                     "[ledger_dir] FATAL: %s is ledgers.dat version %u; this build reads version %u only. "
                     "Recreate the store, or re-seed this node from a peer\n",
                     path, version, LEDGERS_DAT_VERSION);
}

// Binds the shared table code to ledger records. The captureless lambdas convert to plain function
// pointers and restore the record type behind the void pointers. There is no announce hook, and
// resolve_locked never asks for one.
const RegistryKind k_ledgers_dat = {
    .magic = LEDGERS_DAT_MAGIC,
    .version = LEDGERS_DAT_VERSION,
    .file_capacity = LEDGER_REGISTRY_CAPACITY,
    .record_size = LEDGER_RECORD_SIZE,
    .encode = [](const void* r, uint8_t* out) { ledger_record_encode(static_cast<const LedgerRecord*>(r), out); },
    .decode = [](const uint8_t* in, void* r) { ledger_record_decode(in, static_cast<LedgerRecord*>(r)); },
    .key = [](const void* r) { return static_cast<const LedgerRecord*>(r)->ledger_id; },
    .active_offset = offsetof(LedgerRecord, active),
    .create_prepare = prepare,
    .create_resolve_locked = resolve_locked,
    .create_announce = nullptr,
    .load_sound = load_sound,
    .load_version_refused = log_version_refused,
    .fault_site = METADATA_FAULT_SITE_LEDGERS,
};

// Builds a short-lived view for one call. count and lock are pointers to the live registry fields,
// while records and capacity are copied, so a view must not be kept across init or destroy. The
// null last member marks the header's fourth word as reserved.
RegistryTable table_of(LedgerRegistry* reg) {
  return RegistryTable{reg, reg->records, &reg->count, reg->capacity, &reg->lock, nullptr};
}

}  // namespace

// Returns null when the allocation fails, leaving a registry with zero capacity in which lookups
// find nothing. An array from an earlier init is not freed, so destroy must come first.
LedgerRecord* ledger_directory_init(LedgerRegistry* reg) {
  if (reg == nullptr) return nullptr;
  reg->records = static_cast<LedgerRecord*>(calloc(LEDGER_REGISTRY_CAPACITY, sizeof(LedgerRecord)));
  reg->count = 0;
  reg->capacity = reg->records != nullptr ? LEDGER_REGISTRY_CAPACITY : 0;
  // Zero is an even version, which means unlocked.
  reg->lock.store(0);
  return reg->records;
}

// Takes no lock, so every other user of the registry must have finished. Pointers handed out by
// ledger_directory_get_locked dangle afterwards.
void ledger_directory_destroy(LedgerRegistry* reg) {
  if (reg == nullptr) return;
  free(reg->records);
  reg->records = nullptr;
  reg->count = 0;
  reg->capacity = 0;
}

void ledger_directory_lock(LedgerRegistry* reg) { registry_spin_lock(&reg->lock); }
void ledger_directory_unlock(LedgerRegistry* reg) { registry_spin_unlock(&reg->lock); }
// A reader copies what it needs between begin and retry, and uses it only if retry returns false.
// If begin returned 4 and a writer ran, the word went to 5 and then 6, so retry reports a change.
uint32_t ledger_directory_read_begin(const LedgerRegistry* reg) { return registry_read_begin(&reg->lock); }
bool ledger_directory_read_retry(const LedgerRegistry* reg, uint32_t version) {
  return registry_read_retry(&reg->lock, version);
}

// The caller holds ledger_directory_lock for as long as it uses the pointer; after the unlock a
// setter may change the record underneath it.
LedgerRecord* ledger_directory_get_locked(LedgerRegistry* reg, uint32_t ledger_id) {
  if (reg == nullptr) return nullptr;
  return find_locked(reg, ledger_id);
}

// Takes the lock itself, and the lock is not recursive: a caller already holding it would spin
// forever.
bool ledger_directory_exists(LedgerRegistry* reg, uint32_t ledger_id) {
  if (reg == nullptr) return false;
  registry_spin_lock(&reg->lock);
  bool found = find_locked(reg, ledger_id) != nullptr;
  registry_spin_unlock(&reg->lock);
  return found;
}

// Returns 0 when no id can be allocated, which is never a valid ledger id. The answer is a
// preview: nothing is reserved, and another create may take the id once the lock is released.
uint32_t ledger_directory_next_auto_id_locked(LedgerRegistry* reg) {
  if (reg == nullptr) return 0;
  uint64_t next = next_id_wide_locked(reg);
  return next > LEDGER_ID_MAX ? 0 : uint32_t(next);
}

LedgerStatus ledger_directory_create(LedgerRegistry* reg, const LedgerRecord* record, uint32_t* out_id) {
  if (reg == nullptr) return ERR_CONFIG;
  RegistryTable table = table_of(reg);
  return registry_table_create(&k_ledgers_dat, &table, record, false, out_id);
}

LedgerStatus ledger_directory_create_exact(LedgerRegistry* reg, const LedgerRecord* record, uint32_t* out_id) {
  if (reg == nullptr) return ERR_CONFIG;
  RegistryTable table = table_of(reg);
  return registry_table_create(&k_ledgers_dat, &table, record, true, out_id);
}

LedgerStatus ledger_directory_set_expiry(LedgerRegistry* reg, uint32_t ledger_id, uint64_t reserve_ttl_ns) {
  if (reg == nullptr) return ERR_CONFIG;
  registry_spin_lock(&reg->lock);
  LedgerRecord* r = find_locked(reg, ledger_id);
  // Changing the field under the lock also moves the version on, so an optimistic reader that
  // overlapped this write retries.
  if (r != nullptr) r->reserve_ttl_ns = reserve_ttl_ns;
  registry_spin_unlock(&reg->lock);
  // r is only compared with null here, not followed, so this needs no lock.
  return r != nullptr ? OK : ERR_INVARIANT_VIOLATED;
}

LedgerStatus ledger_directory_set_max_amount(LedgerRegistry* reg, uint32_t ledger_id, int64_t max_amount) {
  // load_sound refuses a file holding a negative cap, so storing one here would make the next
  // saved ledgers.dat unloadable.
  if (reg == nullptr || max_amount < 0) return ERR_CONFIG;
  registry_spin_lock(&reg->lock);
  LedgerRecord* r = find_locked(reg, ledger_id);
  if (r != nullptr) r->max_amount = max_amount;
  registry_spin_unlock(&reg->lock);
  return r != nullptr ? OK : ERR_INVARIANT_VIOLATED;
}

uint32_t ledger_directory_flatten(LedgerRegistry* reg, LedgerRecord* dst, uint32_t max) {
  if (reg == nullptr) return 0;
  RegistryTable table = table_of(reg);
  return registry_table_flatten(&k_ledgers_dat, &table, dst, max);
}

LedgerStatus ledger_directory_save(LedgerRegistry* reg, const char* path) {
  if (reg == nullptr || path == nullptr) return ERR_CONFIG;
  RegistryTable table = table_of(reg);
  return registry_table_save(&k_ledgers_dat, &table, path);
}

LedgerStatus ledger_directory_load(LedgerRegistry* reg, const char* path) {
  if (reg == nullptr || path == nullptr || reg->records == nullptr) return ERR_CONFIG;
  RegistryTable table = table_of(reg);
  return registry_table_load(&k_ledgers_dat, &table, path);
}

// Returns 1 only for a file with the ledgers.dat magic and a different version. A 0 covers a
// missing, unreadable, short or foreign file as well as the current version, so it does not show
// that the file will load. out_version is written only together with a 1.
int ledger_directory_probe_unsupported(const char* path, uint32_t* out_version) {
  if (path == nullptr) return 0;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  uint8_t head[REGISTRY_FILE_HEADER_SIZE];
  ssize_t got = ledger_read_full(fd, head, sizeof head);
  // Closed before the length is checked, so the early returns below cannot leak the descriptor.
  close(fd);
  if (got != ssize_t(sizeof head)) return 0;
  RegistryFileHeader header;
  registry_header_decode(head, &header);
  if (header.magic != LEDGERS_DAT_MAGIC || header.version == LEDGERS_DAT_VERSION) return 0;
  if (out_version != nullptr) *out_version = header.version;
  return 1;
}
