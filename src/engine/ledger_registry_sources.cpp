// The source registry: numeric ids, upper-case labels and active flags of the origins of transfers, and
// sources.dat.
// Invariant: labels are stored normalised (A..Z, 0..9, zero-filled) and unique, numerics are non-zero and
// unique, and nothing is removed; a loaded file that breaks this is refused.
// Callers: engine open/shutdown, boot recovery (load), the server and metadata apply, admission.
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/ledger_registry.h"
#include "engine/ledger_registry_internal.h"
#include "foundation/ledger_log.h"

// Writes the upper-case, zero-filled form of text to out, which must have room for
// SOURCE_ALPHA_SIZE bytes: "ab1" becomes "AB1" followed by zeros. out is cleared before text is
// read, so the two must not overlap. On a refusal with a valid out, the buffer is left all zero.
int source_alpha_validate(const char* text, char* out) {
  if (text == nullptr || out == nullptr) return 0;
  memset(out, 0, SOURCE_ALPHA_SIZE);
  // Reads at most SOURCE_ALPHA_SIZE bytes. Reaching that limit means no terminator was found, so
  // the longest accepted label is one character shorter and out always ends in a zero byte.
  size_t len = strnlen(text, SOURCE_ALPHA_SIZE);
  if (len == 0 || len >= SOURCE_ALPHA_SIZE) {
    memset(out, 0, SOURCE_ALPHA_SIZE);
    return 0;
  }
  for (size_t i = 0; i < len; i++) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    bool digit = c >= '0' && c <= '9';
    if (!letter && !digit) {
      // Clears what was already copied: "ab-1" would otherwise leave "AB" behind.
      memset(out, 0, SOURCE_ALPHA_SIZE);
      return 0;
    }
    out[i] = char(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  }
  return 1;
}

namespace {

// The record's label field as a bounded C string (the field may hold no NUL when it came from outside).
bool normalise_field(const char field[SOURCE_ALPHA_SIZE], char out[SOURCE_ALPHA_SIZE]) {
  char bounded[SOURCE_ALPHA_SIZE + 1];
  memcpy(bounded, field, SOURCE_ALPHA_SIZE);
  bounded[SOURCE_ALPHA_SIZE] = 0;
  return source_alpha_validate(bounded, out) == 1;
}

SourceRecord* find_numeric_locked(SourceRegistry* reg, uint32_t numeric) {
  if (reg->records == nullptr) return nullptr;
  for (uint32_t i = 0; i < reg->count; i++) {
    if (reg->records[i].numeric == numeric) return &reg->records[i];
  }
  return nullptr;
}

// Compares the whole field, which works because stored labels are upper-case and zero-filled. The
// argument must be normalised the same way, or an existing source is missed.
SourceRecord* find_alpha_locked(SourceRegistry* reg, const char normalised[SOURCE_ALPHA_SIZE]) {
  if (reg->records == nullptr) return nullptr;
  for (uint32_t i = 0; i < reg->count; i++) {
    if (memcmp(reg->records[i].alpha, normalised, SOURCE_ALPHA_SIZE) == 0) return &reg->records[i];
  }
  return nullptr;
}

// Returns 0 for an empty registry, a value no registered source has. records is not checked for
// null: init and destroy set count to 0 when there is no array, so the loop does not run.
uint32_t highest_numeric_locked(const SourceRegistry* reg) {
  uint32_t highest = 0;
  for (uint32_t i = 0; i < reg->count; i++) highest = std::max(highest, reg->records[i].numeric);
  return highest;
}

LedgerStatus prepare(void* record, bool exact) {
  SourceRecord* r = static_cast<SourceRecord*>(record);
  // An exact create keeps a zero created_at; reading the clock during replay would give each node
  // different bytes.
  if (!exact && r->created_at == 0) r->created_at = registry_unix_now_s();
  char label[SOURCE_ALPHA_SIZE];
  if (!normalise_field(r->alpha, label)) return ERR_CONFIG;
  // The normalised label must replace the caller's before resolve_locked runs, since its label
  // search compares raw bytes.
  memcpy(r->alpha, label, SOURCE_ALPHA_SIZE);
  // The flag is stored as 0 or 1 by both creates, so the leader's fresh registration and every node's replay of
  // its committed record hold the same bytes; a fresh registration is always active.
  r->active = exact ? (r->active != 0 ? 1 : 0) : 1;
  return OK;
}

// Runs under the table's lock and checks the label before the numeric. With "ABC" stored as 4, a
// request for "ABC" with numeric 0 or 4 is a duplicate and reports 4, while "ABC" with 5 and "XYZ"
// with 4 are both conflicts.
LedgerStatus resolve_locked(const RegistryTable* table, void* record, bool exact, uint32_t* out_numeric,
                            bool* legacy_numeric) {
  SourceRegistry* reg = static_cast<SourceRegistry*>(table->owner);
  SourceRecord* r = static_cast<SourceRecord*>(record);
  const SourceRecord* by_label = find_alpha_locked(reg, r->alpha);
  if (by_label != nullptr) {
    if (r->numeric != 0 && r->numeric != by_label->numeric) return ERR_INVARIANT_VIOLATED;
    if (out_numeric != nullptr) *out_numeric = by_label->numeric;
    // The stored record is not touched, so repeating a create does not reactivate a source that
    // was switched off.
    return OK_DUPLICATE;
  }
  if (r->numeric != 0) return find_numeric_locked(reg, r->numeric) != nullptr ? ERR_INVARIANT_VIOLATED : OK;
  if (!exact) {
    r->numeric = source_directory_next_numeric_locked(reg);
    // The allocator's 0 also covers failed scratch memory, so ERR_CAPACITY does not always mean
    // that the registry is full.
    return r->numeric == 0 ? ERR_CAPACITY : OK;
  }
  // A replayed record from before numerics were always filled in: every node replays it with the same
  // allocator, so every node gets the same numeric. Past 0xFFFFFFFF that allocator would hand out 0.
  uint32_t highest = highest_numeric_locked(reg);
  // Unlike source_directory_next_numeric_locked, this path does not search for gaps once the top
  // numeric is taken. Switching it to that allocator would change what a replay yields.
  if (highest == 0xFFFFFFFFu) return ERR_CAPACITY;
  r->numeric = highest + 1;
  *legacy_numeric = true;
  return OK;
}

// Called after the append, so the numeric logged is the one stored. Printing alpha as a string
// relies on normalisation, which leaves at least one zero byte at its end.
void announce_legacy_numeric(const void* record) {
  const SourceRecord* r = static_cast<const SourceRecord*>(record);
  ledger_log_message(LOG_LEVEL_WARN, "registry", "legacy_source_numeric_zero",
                     "legacy numeric-0 source create record for '%s': replayed with the pre-fix allocator -> "
                     "numeric %u",
                     r->alpha, r->numeric);
}

// Only normalised, non-zero, unique entries can have been registered; anything else is damage.
bool load_sound(const void* records, uint32_t count) {
  const SourceRecord* loaded = static_cast<const SourceRecord*>(records);
  std::vector<uint32_t> numerics(count);
  std::vector<std::string> labels(count);
  for (uint32_t i = 0; i < count; i++) {
    const SourceRecord& r = loaded[i];
    char label[SOURCE_ALPHA_SIZE];
    // Normalising must give back the same bytes. A lower-case letter or stray bytes after the
    // terminator fail here; such a label would load but never match a search in find_alpha_locked.
    if (r.numeric == 0 || !normalise_field(r.alpha, label) || memcmp(label, r.alpha, SOURCE_ALPHA_SIZE) != 0) {
      return false;
    }
    numerics[i] = r.numeric;
    // label is always terminated, so the string holds just the visible characters and compares by
    // content.
    labels[i].assign(label);
  }
  // After sorting, duplicates stand side by side: 7, 2, 7 becomes 2, 7, 7. Numerics and labels are
  // sorted separately, since each must be unique by itself.
  std::sort(numerics.begin(), numerics.end());
  std::sort(labels.begin(), labels.end());
  return std::adjacent_find(numerics.begin(), numerics.end()) == numerics.end() &&
         std::adjacent_find(labels.begin(), labels.end()) == labels.end();
}

// Differs from the ledger kind in two hooks: a replayed numeric-0 record is announced, and a file
// of another version is refused without a message from here.
const RegistryKind k_sources_dat = {
    .magic = SOURCES_DAT_MAGIC,
    .version = SOURCES_DAT_VERSION,
    .file_capacity = SOURCE_REGISTRY_CAPACITY,
    .record_size = SOURCE_RECORD_SIZE,
    .encode = [](const void* r, uint8_t* out) { source_record_encode(static_cast<const SourceRecord*>(r), out); },
    .decode = [](const uint8_t* in, void* r) { source_record_decode(in, static_cast<SourceRecord*>(r)); },
    .key = [](const void* r) { return static_cast<const SourceRecord*>(r)->numeric; },
    .active_offset = offsetof(SourceRecord, active),
    .create_prepare = prepare,
    .create_resolve_locked = resolve_locked,
    .create_announce = announce_legacy_numeric,
    .load_sound = load_sound,
    .load_version_refused = nullptr,
    .fault_site = METADATA_FAULT_SITE_SOURCES,
};

// The view points at the live count and lock but copies records and capacity, so it is built anew
// for each call. owner lets resolve_locked get back to the typed registry.
RegistryTable table_of(SourceRegistry* reg) {
  return RegistryTable{reg, reg->records, &reg->count, reg->capacity, &reg->lock, nullptr};
}

}  // namespace

// On a failed allocation this returns null and the capacity stays 0. It does not free an array
// from an earlier init.
SourceRecord* source_directory_init(SourceRegistry* reg) {
  if (reg == nullptr) return nullptr;
  reg->records = static_cast<SourceRecord*>(calloc(SOURCE_REGISTRY_CAPACITY, sizeof(SourceRecord)));
  reg->count = 0;
  reg->capacity = reg->records != nullptr ? SOURCE_REGISTRY_CAPACITY : 0;
  reg->lock.store(0);
  return reg->records;
}

// Does not take the lock: all users must be done, and record pointers obtained earlier become
// invalid. A second call only frees null, which does nothing.
void source_directory_destroy(SourceRegistry* reg) {
  if (reg == nullptr) return;
  free(reg->records);
  reg->records = nullptr;
  reg->count = 0;
  reg->capacity = 0;
}

// Needed around the three _locked functions below. Do not call source_directory_active_check while
// holding it, as that takes the same non-recursive lock and would spin forever.
void source_directory_lock(SourceRegistry* reg) { registry_spin_lock(&reg->lock); }
void source_directory_unlock(SourceRegistry* reg) { registry_spin_unlock(&reg->lock); }

SourceRecord* source_directory_get_by_numeric_locked(SourceRegistry* reg, uint32_t numeric) {
  if (reg == nullptr) return nullptr;
  return find_numeric_locked(reg, numeric);
}

// Accepts either letter case, as the text is normalised before the search. Null means an invalid
// label as well as an unknown one.
SourceRecord* source_directory_get_by_alpha_locked(SourceRegistry* reg, const char* text) {
  if (reg == nullptr) return nullptr;
  char label[SOURCE_ALPHA_SIZE];
  if (source_alpha_validate(text, label) != 1) return nullptr;
  return find_alpha_locked(reg, label);
}

// Returns 0 when no numeric can be given. The caller holds the lock until the numeric is stored,
// or two creates could receive the same one.
uint32_t source_directory_next_numeric_locked(SourceRegistry* reg) {
  if (reg == nullptr || reg->records == nullptr || reg->count == 0) return 1;
  uint32_t highest = highest_numeric_locked(reg);
  if (highest != 0xFFFFFFFFu) return highest + 1;
  // The top id is taken: the smallest free id in 1..count+1 (one always is, by pigeonhole).
  size_t slots = size_t(reg->count) + 2;
  uint8_t* used = static_cast<uint8_t*>(calloc(slots, 1));
  if (used == nullptr) return 0;
  for (uint32_t i = 0; i < reg->count; i++) {
    uint32_t n = reg->records[i].numeric;
    // Numerics above count+1 cannot be the answer, so they need no mark. For 1, 2 and 0xFFFFFFFF
    // there are 5 slots, 1 and 2 are marked, and the result is 3.
    if (n < slots) used[n] = 1;
  }
  uint32_t free_id = 0;
  // Starts at 1 because 0 means "no numeric".
  for (size_t id = 1; id < slots; id++) {
    if (used[id] == 0) {
      free_id = uint32_t(id);
      break;
    }
  }
  free(used);
  return free_id;
}

// Three answers: 1 active, 0 registered but inactive, -1 unknown or no registry. Testing the
// result as a plain boolean would treat an unknown source as active.
int source_directory_active_check(SourceRegistry* reg, uint32_t numeric) {
  if (reg == nullptr) return -1;
  registry_spin_lock(&reg->lock);
  const SourceRecord* r = find_numeric_locked(reg, numeric);
  // Read before the unlock, because the flag may change as soon as the lock is released.
  int answer = r == nullptr ? -1 : (r->active != 0 ? 1 : 0);
  registry_spin_unlock(&reg->lock);
  return answer;
}

// For a fresh registration: the record becomes active whatever its flag says, and a numeric of 0
// asks for the next one.
LedgerStatus source_directory_create(SourceRegistry* reg, const SourceRecord* record, uint32_t* out_numeric) {
  if (reg == nullptr) return ERR_CONFIG;
  RegistryTable table = table_of(reg);
  return registry_table_create(&k_sources_dat, &table, record, false, out_numeric);
}

// For replaying a committed record: its active flag and created_at are kept, with the flag reduced
// to 0 or 1.
LedgerStatus source_directory_create_exact(SourceRegistry* reg, const SourceRecord* record, uint32_t* out_numeric) {
  if (reg == nullptr) return ERR_CONFIG;
  RegistryTable table = table_of(reg);
  return registry_table_create(&k_sources_dat, &table, record, true, out_numeric);
}

// Only the low byte of flag counts, so 1 activates the source and 256 deactivates it.
LedgerStatus source_directory_set_active(SourceRegistry* reg, uint32_t numeric, uint32_t flag) {
  if (reg == nullptr) return ERR_CONFIG;
  RegistryTable table = table_of(reg);
  return registry_table_set_active(&k_sources_dat, &table, numeric, flag);
}

uint32_t source_directory_flatten(SourceRegistry* reg, SourceRecord* dst, uint32_t max) {
  if (reg == nullptr) return 0;
  RegistryTable table = table_of(reg);
  return registry_table_flatten(&k_sources_dat, &table, dst, max);
}

LedgerStatus source_directory_save(SourceRegistry* reg, const char* path) {
  if (reg == nullptr || path == nullptr) return ERR_CONFIG;
  RegistryTable table = table_of(reg);
  return registry_table_save(&k_sources_dat, &table, path);
}

LedgerStatus source_directory_load(SourceRegistry* reg, const char* path) {
  // A load needs the array from a successful source_directory_init to hold the decoded records.
  if (reg == nullptr || path == nullptr || reg->records == nullptr) return ERR_CONFIG;
  RegistryTable table = table_of(reg);
  return registry_table_load(&k_sources_dat, &table, path);
}
