// The currency registry: numeric codes with their optional alphabetic code, name, minor-unit scale and active
// flag, the enforcement switch, and currencies.dat.
// Invariant: numerics (1..0xFFFFFFFE) and alphabetic codes are unique, scales stay within 0..8, names are
// NUL-terminated within 40 bytes; enforcement is 0 or 1 and never turned off by a damaged file.
// Callers: engine open/shutdown, boot recovery (load), the server and metadata apply, admission.
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "engine/ledger_registry.h"
#include "engine/ledger_registry_internal.h"
#include "foundation/ledger_endian.h"

namespace {

// Tests the ASCII ranges directly, so the answer does not depend on the process locale as isalpha
// would.
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
char upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

// The alpha field as stored: all zero, or three letters upper-cased and a NUL. False when it is neither.
bool normalise_alpha_field(char alpha[CURRENCY_ALPHA_SIZE]) {
  // The first byte alone decides that there is no code; whatever follows it is cleared so that all
  // records without a code hold the same four bytes.
  if (alpha[0] == 0) {
    memset(alpha, 0, CURRENCY_ALPHA_SIZE);
    return true;
  }
  // Exactly three letters pass: "usd" is stored as "USD", while "US" fails on its third byte.
  if (!is_letter(alpha[0]) || !is_letter(alpha[1]) || !is_letter(alpha[2]) || alpha[3] != 0) return false;
  for (int i = 0; i < 3; i++) alpha[i] = upper(alpha[i]);
  return true;
}

// The caller holds the lock, because the result points into the live record array.
CurrencyRecord* find_numeric_locked(CurrencyRegistry* reg, uint32_t numeric) {
  if (reg->records == nullptr) return nullptr;
  for (uint32_t i = 0; i < reg->count; i++) {
    if (reg->records[i].numeric == numeric) return &reg->records[i];
  }
  return nullptr;
}

CurrencyRecord* find_alpha_locked(CurrencyRegistry* reg, const char alpha[CURRENCY_ALPHA_SIZE]) {
  // An empty code matches nothing. Otherwise every record without a code would look like a
  // duplicate of every other one.
  if (reg->records == nullptr || alpha[0] == 0) return nullptr;
  for (uint32_t i = 0; i < reg->count; i++) {
    // A plain four-byte compare is enough because stored codes are already upper-cased and
    // NUL-terminated, and callers normalise the code they search for.
    if (memcmp(reg->records[i].alpha, alpha, CURRENCY_ALPHA_SIZE) == 0) return &reg->records[i];
  }
  return nullptr;
}

CurrencyRecord* find_name_locked(CurrencyRegistry* reg, const char* name) {
  if (reg->records == nullptr || name == nullptr || name[0] == 0) return nullptr;
  for (uint32_t i = 0; i < reg->count; i++) {
    const CurrencyRecord& r = reg->records[i];
    // The match is case-sensitive. A name with no NUL within its 40 bytes is never a match, even
    // if those bytes equal the start of a stored name.
    if (r.name[0] != 0 && strncmp(r.name, name, CURRENCY_NAME_SIZE) == 0 &&
        strnlen(name, CURRENCY_NAME_SIZE) < CURRENCY_NAME_SIZE) {
      return &reg->records[i];
    }
  }
  return nullptr;
}

// Compares the encoded file form and not the structs, so padding bytes in memory cannot make two
// equal records differ.
bool bytes_equal(const CurrencyRecord* a, const CurrencyRecord* b) {
  uint8_t ea[CURRENCY_RECORD_SIZE];
  uint8_t eb[CURRENCY_RECORD_SIZE];
  currency_record_encode(a, ea);
  currency_record_encode(b, eb);
  return memcmp(ea, eb, sizeof ea) == 0;
}

// Smallest numeric from 1 upwards that no record uses; 0 when none is left below 0xFFFFFFFF.
uint32_t smallest_free_numeric_locked(const CurrencyRegistry* reg) {
  // At most count numerics are taken, so one of 1..count+1 is free.
  std::vector<uint8_t> used(size_t(reg->count) + 2, 0);
  for (uint32_t i = 0; i < reg->count; i++) {
    uint32_t n = reg->records[i].numeric;
    // Larger numerics are skipped because they cannot occupy a place in 1..count+1. With 1, 2 and
    // 5 in use the vector has five places, 5 is ignored and the result is 3.
    if (n < used.size()) used[n] = 1;
  }
  for (size_t id = 1; id < used.size(); id++) {
    if (used[id] == 0) return id < 0xFFFFFFFFu ? uint32_t(id) : 0;
  }
  return 0;
}

// Works only on the record it is given and reads no registry state. An exact create keeps
// created_at as it came, whereas a fresh one with 0 there gets the current time.
LedgerStatus prepare(void* record, bool exact) {
  CurrencyRecord* r = static_cast<CurrencyRecord*>(record);
  if (!exact && r->created_at == 0) r->created_at = registry_unix_now_s();
  if (!normalise_alpha_field(r->alpha)) return ERR_CONFIG;
  // Forces termination, so a name that fills all 40 bytes loses its last one.
  r->name[CURRENCY_NAME_SIZE - 1] = 0;
  // The flag is stored as 0 or 1 by both creates, so the leader's fresh registration and every node's replay of
  // its committed record hold the same bytes; a fresh registration is always active.
  r->active = exact ? (r->active != 0 ? 1 : 0) : 1;
  // A numeric of 0 passes here on purpose: it asks resolve_locked to pick a number.
  if (r->scale > CURRENCY_SCALE_MAX || r->numeric == 0xFFFFFFFFu) return ERR_CONFIG;
  return OK;
}

// Decides whether the record is new, a repeat or a conflict. The alphabetic code is tried first,
// then the name, then the numeric, and a number is assigned only when none of them settles it.
// Needs the registry lock, so that the answer still holds when the record is stored.
LedgerStatus resolve_locked(const RegistryTable* table, void* record, bool exact, uint32_t* out_numeric, bool*) {
  CurrencyRegistry* reg = static_cast<CurrencyRegistry*>(table->owner);
  CurrencyRecord* r = static_cast<CurrencyRecord*>(record);
  const CurrencyRecord* hit = find_alpha_locked(reg, r->alpha);
  if (hit == nullptr) hit = find_name_locked(reg, r->name);
  if (hit != nullptr) {
    // If USD is stored as 840, a request for USD with 841 is a conflict, while one with 0 and the
    // same scale is a duplicate and reports 840.
    if (r->numeric != 0 && r->numeric != hit->numeric) return ERR_INVARIANT_VIOLATED;
    if (exact && !bytes_equal(hit, r)) return ERR_INVARIANT_VIOLATED;
    // Scale is compared for a fresh create too, because amounts in minor units would mean
    // something else under another scale.
    if (hit->scale != r->scale) return ERR_INVARIANT_VIOLATED;
    if (out_numeric != nullptr) *out_numeric = hit->numeric;
    return OK_DUPLICATE;
  }
  if (r->numeric != 0) {
    hit = find_numeric_locked(reg, r->numeric);
    if (hit == nullptr) return OK;
    // Reached when neither code nor name matched but the number is taken. A fresh create ignores
    // created_at and the active flag here, so repeating a request later still counts as a
    // duplicate. A request for 840 without a code conflicts with a stored 840 that has one.
    bool equal = exact ? bytes_equal(hit, r)
                       : memcmp(hit->alpha, r->alpha, CURRENCY_ALPHA_SIZE) == 0 &&
                             memcmp(hit->name, r->name, CURRENCY_NAME_SIZE) == 0 && hit->scale == r->scale;
    // The number is written even when the answer is a conflict, so the status has to be checked
    // before it is used.
    if (out_numeric != nullptr) *out_numeric = hit->numeric;
    return equal ? OK_DUPLICATE : ERR_INVARIANT_VIOLATED;
  }
  r->numeric = smallest_free_numeric_locked(reg);
  return r->numeric == 0 ? ERR_CAPACITY : OK;
}

// Only what a create can store: anything else is damage and must not answer admission.
bool load_sound(const void* records, uint32_t count) {
  const CurrencyRecord* loaded = static_cast<const CurrencyRecord*>(records);
  std::vector<uint32_t> numerics(count);
  std::vector<uint32_t> alphas;
  for (uint32_t i = 0; i < count; i++) {
    const CurrencyRecord& r = loaded[i];
    char alpha[CURRENCY_ALPHA_SIZE];
    // Normalising writes to its argument, so it runs on a copy. Comparing the copy with the stored
    // bytes then refuses a code that is not in stored form, such as "usd" in lower case or stray
    // bytes after an empty first one.
    memcpy(alpha, r.alpha, sizeof alpha);
    if (r.numeric == 0 || r.numeric == 0xFFFFFFFFu || r.scale > CURRENCY_SCALE_MAX ||
        r.name[CURRENCY_NAME_SIZE - 1] != 0 || !normalise_alpha_field(alpha) ||
        memcmp(alpha, r.alpha, sizeof alpha) != 0) {
      return false;
    }
    numerics[i] = r.numeric;
    // The four bytes are packed into one integer only to make sorting and comparing cheap; "USD"
    // becomes 0x00445355. Empty codes are left out, since many records may lack one.
    if (r.alpha[0] != 0) alphas.push_back(get_u32le(reinterpret_cast<const uint8_t*>(r.alpha)));
  }
  std::sort(numerics.begin(), numerics.end());
  std::sort(alphas.begin(), alphas.end());
  return std::adjacent_find(numerics.begin(), numerics.end()) == numerics.end() &&
         std::adjacent_find(alphas.begin(), alphas.end()) == alphas.end();
}

// The numeric serves as the record key, and active_offset tells the shared table code where the
// flag sits. The two create hooks differ in what they need: prepare only sees the record, while
// resolve_locked reads the registry.
const RegistryKind k_currencies_dat = {
    .magic = CURRENCIES_DAT_MAGIC,
    .version = CURRENCIES_DAT_VERSION,
    .file_capacity = CURRENCY_REGISTRY_CAPACITY,
    .record_size = CURRENCY_RECORD_SIZE,
    .encode = [](const void* r, uint8_t* out) { currency_record_encode(static_cast<const CurrencyRecord*>(r), out); },
    .decode = [](const uint8_t* in, void* r) { currency_record_decode(in, static_cast<CurrencyRecord*>(r)); },
    .key = [](const void* r) { return static_cast<const CurrencyRecord*>(r)->numeric; },
    .active_offset = offsetof(CurrencyRecord, active),
    .create_prepare = prepare,
    .create_resolve_locked = resolve_locked,
    .create_announce = nullptr,
    .load_sound = load_sound,
    .load_version_refused = nullptr,
    .fault_site = METADATA_FAULT_SITE_CURRENCIES,
};

// The enforcement switch travels in the file header's fourth word.
RegistryTable table_of(CurrencyRegistry* reg) {
  return RegistryTable{reg, reg->records, &reg->count, reg->capacity, &reg->lock, &reg->enforcement};
}

}  // namespace

// Must finish before the registry is shared, as it resets the lock word without taking it.
// Enforcement starts switched off.
CurrencyRecord* currency_directory_init(CurrencyRegistry* reg) {
  if (reg == nullptr) return nullptr;
  reg->records = static_cast<CurrencyRecord*>(calloc(CURRENCY_REGISTRY_CAPACITY, sizeof(CurrencyRecord)));
  reg->count = 0;
  reg->capacity = reg->records != nullptr ? CURRENCY_REGISTRY_CAPACITY : 0;
  reg->enforcement.store(0);
  reg->lock.store(0);
  return reg->records;
}

void currency_directory_destroy(CurrencyRegistry* reg) {
  if (reg == nullptr) return;
  free(reg->records);
  reg->records = nullptr;
  reg->count = 0;
  reg->capacity = 0;
}

// The lock is a bare spin word that records no owner. Functions that take it themselves, such as
// currency_directory_exists, must not be called while it is held, or the thread spins on itself.
void currency_directory_lock(CurrencyRegistry* reg) { registry_spin_lock(&reg->lock); }
void currency_directory_unlock(CurrencyRegistry* reg) { registry_spin_unlock(&reg->lock); }

int currency_alpha_validate(const char* text, char* out) {
  if (text == nullptr) return 0;
  // Reads at most four bytes: "US" gives 2 and "USDT" gives 4, so both are refused. On refusal out
  // is left untouched.
  if (strnlen(text, 4) != 3 || !is_letter(text[0]) || !is_letter(text[1]) || !is_letter(text[2])) return 0;
  if (out != nullptr) {
    for (int i = 0; i < 3; i++) out[i] = upper(text[i]);
    out[3] = 0;
  }
  return 1;
}

CurrencyRecord* currency_directory_get_by_numeric_locked(CurrencyRegistry* reg, uint32_t numeric) {
  if (reg == nullptr) return nullptr;
  return find_numeric_locked(reg, numeric);
}

CurrencyRecord* currency_directory_get_by_alpha_locked(CurrencyRegistry* reg, const char* text) {
  if (reg == nullptr) return nullptr;
  char alpha[CURRENCY_ALPHA_SIZE];
  // Validation also upper-cases, so a search for "usd" finds the stored "USD".
  if (currency_alpha_validate(text, alpha) != 1) return nullptr;
  return find_alpha_locked(reg, alpha);
}

CurrencyRecord* currency_directory_get_by_name_locked(CurrencyRegistry* reg, const char* name) {
  if (reg == nullptr) return nullptr;
  return find_name_locked(reg, name);
}

bool currency_directory_exists(CurrencyRegistry* reg, uint32_t numeric) {
  if (reg == nullptr) return false;
  registry_spin_lock(&reg->lock);
  bool found = find_numeric_locked(reg, numeric) != nullptr;
  registry_spin_unlock(&reg->lock);
  return found;
}

bool currency_directory_enforced(CurrencyRegistry* reg) {
  // The acquire load pairs with the release store in currency_directory_set_enforcement, which
  // lets admission read the switch without the spin lock.
  return reg != nullptr && reg->enforcement.load(std::memory_order_acquire) == 1;
}

void currency_directory_set_enforcement(CurrencyRegistry* reg, uint32_t value) {
  if (reg == nullptr) return;
  registry_spin_lock(&reg->lock);
  // Only 1 switches enforcement on and any other value is stored as 0, which keeps the word within
  // the two values that a load accepts.
  reg->enforcement.store(value == 1 ? 1 : 0, std::memory_order_release);
  registry_spin_unlock(&reg->lock);
}

int currency_directory_active_check(CurrencyRegistry* reg, uint32_t numeric) {
  if (reg == nullptr) return -1;
  registry_spin_lock(&reg->lock);
  const CurrencyRecord* r = find_numeric_locked(reg, numeric);
  // The flag is read before the unlock, so the record pointer is not used once the lock is
  // released.
  int answer = r == nullptr ? -1 : (r->active != 0 ? 1 : 0);
  registry_spin_unlock(&reg->lock);
  return answer;
}

// For a new registration: the record becomes active whatever its flag says, and a numeric of 0
// gets the smallest free one. If 1 and 2 are taken, it receives 3.
LedgerStatus currency_directory_create(CurrencyRegistry* reg, const CurrencyRecord* record, uint32_t* out_numeric) {
  if (reg == nullptr) return ERR_CONFIG;
  RegistryTable table = table_of(reg);
  return registry_table_create(&k_currencies_dat, &table, record, false, out_numeric);
}

// For replaying a committed record: the time and flag are kept, and a match with any differing
// encoded byte is a conflict instead of a duplicate.
LedgerStatus currency_directory_create_exact(CurrencyRegistry* reg, const CurrencyRecord* record,
                                             uint32_t* out_numeric) {
  if (reg == nullptr) return ERR_CONFIG;
  RegistryTable table = table_of(reg);
  return registry_table_create(&k_currencies_dat, &table, record, true, out_numeric);
}

// An inactive currency stays in the table, and the lookups ignore the flag, so its number, code
// and name remain taken.
LedgerStatus currency_directory_set_active(CurrencyRegistry* reg, uint32_t numeric, uint32_t flag) {
  if (reg == nullptr) return ERR_CONFIG;
  RegistryTable table = table_of(reg);
  return registry_table_set_active(&k_currencies_dat, &table, numeric, flag);
}

uint32_t currency_directory_flatten(CurrencyRegistry* reg, CurrencyRecord* dst, uint32_t max) {
  if (reg == nullptr) return 0;
  RegistryTable table = table_of(reg);
  return registry_table_flatten(&k_currencies_dat, &table, dst, max);
}

LedgerStatus currency_directory_save(CurrencyRegistry* reg, const char* path) {
  if (reg == nullptr || path == nullptr) return ERR_CONFIG;
  RegistryTable table = table_of(reg);
  return registry_table_save(&k_currencies_dat, &table, path);
}

LedgerStatus currency_directory_load(CurrencyRegistry* reg, const char* path) {
  // Needs a successful currency_directory_init first, because the records are loaded into the
  // array allocated there.
  if (reg == nullptr || path == nullptr || reg->records == nullptr) return ERR_CONFIG;
  RegistryTable table = table_of(reg);
  return registry_table_load(&k_currencies_dat, &table, path);
}
