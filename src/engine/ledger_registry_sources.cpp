// The source registry: numeric ids, upper-case labels and active flags of the origins of transfers, and
// sources.dat.
// Invariant: labels are stored normalised (A..Z, 0..9, zero-filled) and unique, numerics are non-zero and
// unique, and nothing is removed; a loaded file that breaks this is refused.
// Callers: engine open/shutdown, boot recovery (load), the server and metadata apply, admission.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/ledger_registry.h"
#include "engine/ledger_registry_internal.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"

int source_alpha_validate(const char* text, char* out) {
  if (text == nullptr || out == nullptr) return 0;
  memset(out, 0, SOURCE_ALPHA_SIZE);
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

SourceRecord* find_alpha_locked(SourceRegistry* reg, const char normalised[SOURCE_ALPHA_SIZE]) {
  if (reg->records == nullptr) return nullptr;
  for (uint32_t i = 0; i < reg->count; i++) {
    if (memcmp(reg->records[i].alpha, normalised, SOURCE_ALPHA_SIZE) == 0) return &reg->records[i];
  }
  return nullptr;
}

uint32_t highest_numeric_locked(const SourceRegistry* reg) {
  uint32_t highest = 0;
  for (uint32_t i = 0; i < reg->count; i++) highest = std::max(highest, reg->records[i].numeric);
  return highest;
}

LedgerStatus create_common(SourceRegistry* reg, const SourceRecord* record, uint32_t* out_numeric, bool exact) {
  if (reg == nullptr || record == nullptr || reg->records == nullptr) return ERR_CONFIG;
  SourceRecord r = *record;
  if (!exact && r.created_at == 0) r.created_at = registry_unix_now_s();
  char label[SOURCE_ALPHA_SIZE];
  if (!normalise_field(record->alpha, label)) return ERR_CONFIG;
  memcpy(r.alpha, label, SOURCE_ALPHA_SIZE);
  if (exact) {
    r.active = r.active != 0 ? 1 : 0;
  } else if (r.active == 0) {
    r.active = 1;
  }

  LedgerStatus status = OK;
  bool legacy_numeric = false;
  registry_spin_lock(&reg->lock);
  const SourceRecord* by_label = find_alpha_locked(reg, r.alpha);
  if (by_label != nullptr) {
    if (r.numeric != 0 && r.numeric != by_label->numeric) {
      status = ERR_INVARIANT_VIOLATED;
    } else {
      status = OK_DUPLICATE;
      if (out_numeric != nullptr) *out_numeric = by_label->numeric;
    }
    registry_spin_unlock(&reg->lock);
    return status;
  }
  if (r.numeric != 0) {
    if (find_numeric_locked(reg, r.numeric) != nullptr) status = ERR_INVARIANT_VIOLATED;
  } else if (!exact) {
    r.numeric = source_directory_next_numeric_locked(reg);
    if (r.numeric == 0) status = ERR_CAPACITY;
  } else {
    // A replayed record from before numerics were always filled in: every node replays it with the same
    // allocator, so every node gets the same numeric. Past 0xFFFFFFFF that allocator would hand out 0.
    uint32_t highest = highest_numeric_locked(reg);
    if (highest == 0xFFFFFFFFu) {
      status = ERR_CAPACITY;
    } else {
      r.numeric = highest + 1;
      legacy_numeric = true;
    }
  }
  if (status == OK && reg->count >= reg->capacity) status = ERR_CAPACITY;
  if (status == OK) {
    reg->records[reg->count] = r;
    reg->count++;
    if (out_numeric != nullptr) *out_numeric = r.numeric;
  }
  registry_spin_unlock(&reg->lock);
  if (status == OK && legacy_numeric) {
    ledger_log_message(LOG_LEVEL_WARN, "registry", "legacy_source_numeric_zero",
                       "legacy numeric-0 source create record for '%s': replayed with the pre-fix allocator -> "
                       "numeric %u",
                       r.alpha, r.numeric);
  }
  return status;
}

}  // namespace

SourceRecord* source_directory_init(SourceRegistry* reg) {
  if (reg == nullptr) return nullptr;
  reg->records = static_cast<SourceRecord*>(calloc(SOURCE_REGISTRY_CAPACITY, sizeof(SourceRecord)));
  reg->count = 0;
  reg->capacity = reg->records != nullptr ? SOURCE_REGISTRY_CAPACITY : 0;
  reg->lock.store(0);
  return reg->records;
}

void source_directory_destroy(SourceRegistry* reg) {
  if (reg == nullptr) return;
  free(reg->records);
  reg->records = nullptr;
  reg->count = 0;
  reg->capacity = 0;
}

void source_directory_lock(SourceRegistry* reg) { registry_spin_lock(&reg->lock); }
void source_directory_unlock(SourceRegistry* reg) { registry_spin_unlock(&reg->lock); }

SourceRecord* source_directory_get_by_numeric_locked(SourceRegistry* reg, uint32_t numeric) {
  if (reg == nullptr) return nullptr;
  return find_numeric_locked(reg, numeric);
}

SourceRecord* source_directory_get_by_alpha_locked(SourceRegistry* reg, const char* text) {
  if (reg == nullptr) return nullptr;
  char label[SOURCE_ALPHA_SIZE];
  if (source_alpha_validate(text, label) != 1) return nullptr;
  return find_alpha_locked(reg, label);
}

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
    if (n < slots) used[n] = 1;
  }
  uint32_t free_id = 0;
  for (size_t id = 1; id < slots; id++) {
    if (used[id] == 0) {
      free_id = uint32_t(id);
      break;
    }
  }
  free(used);
  return free_id;
}

int source_directory_active_check(SourceRegistry* reg, uint32_t numeric) {
  if (reg == nullptr) return -1;
  registry_spin_lock(&reg->lock);
  const SourceRecord* r = find_numeric_locked(reg, numeric);
  int answer = r == nullptr ? -1 : (r->active != 0 ? 1 : 0);
  registry_spin_unlock(&reg->lock);
  return answer;
}

LedgerStatus source_directory_create(SourceRegistry* reg, const SourceRecord* record, uint32_t* out_numeric) {
  return create_common(reg, record, out_numeric, false);
}

LedgerStatus source_directory_create_exact(SourceRegistry* reg, const SourceRecord* record, uint32_t* out_numeric) {
  return create_common(reg, record, out_numeric, true);
}

LedgerStatus source_directory_set_active(SourceRegistry* reg, uint32_t numeric, uint32_t flag) {
  if (reg == nullptr) return ERR_CONFIG;
  registry_spin_lock(&reg->lock);
  SourceRecord* r = find_numeric_locked(reg, numeric);
  // The replicated payload's flag means "active" by its low byte; every node reads it the same way.
  if (r != nullptr) r->active = (flag & 0xFFu) != 0 ? 1 : 0;
  registry_spin_unlock(&reg->lock);
  return r != nullptr ? OK : ERR_NOT_FOUND;
}

uint32_t source_directory_flatten(SourceRegistry* reg, SourceRecord* dst, uint32_t max) {
  if (reg == nullptr) return 0;
  registry_spin_lock(&reg->lock);
  uint32_t n = std::min(reg->count, max);
  if (dst != nullptr && n > 0) memcpy(dst, reg->records, size_t(n) * sizeof(SourceRecord));
  registry_spin_unlock(&reg->lock);
  return n;
}

LedgerStatus source_directory_save(SourceRegistry* reg, const char* path) {
  if (reg == nullptr || path == nullptr) return ERR_CONFIG;
  std::vector<uint8_t> body;
  RegistryFileHeader header{SOURCES_DAT_MAGIC, SOURCES_DAT_VERSION, 0, 0};
  registry_spin_lock(&reg->lock);
  header.count = reg->count;
  body.resize(size_t(reg->count) * SOURCE_RECORD_SIZE);
  for (uint32_t i = 0; i < reg->count; i++) source_record_encode(&reg->records[i], body.data() + i * SOURCE_RECORD_SIZE);
  registry_spin_unlock(&reg->lock);
  uint8_t head[REGISTRY_FILE_HEADER_SIZE];
  registry_header_encode(&header, head);
  RegistryReplaceResult rc = registry_durable_replace(path, head, sizeof head, body.data(), body.size(), 0644);
  if (rc == REGISTRY_REPLACE_PATH_TOO_LONG) return ERR_CONFIG;
  return rc == REGISTRY_REPLACE_OK ? OK : ERR_DISK_WRITE;
}

LedgerStatus source_directory_load(SourceRegistry* reg, const char* path) {
  if (reg == nullptr || path == nullptr || reg->records == nullptr) return ERR_CONFIG;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) return ERR_DISK_WRITE;
    registry_spin_lock(&reg->lock);
    reg->count = 0;
    registry_spin_unlock(&reg->lock);
    return OK;
  }
  uint8_t head[REGISTRY_FILE_HEADER_SIZE];
  RegistryFileHeader header;
  ssize_t got = ledger_read_full(fd, head, sizeof head);
  if (got == ssize_t(sizeof head)) registry_header_decode(head, &header);
  if (got != ssize_t(sizeof head) || header.magic != SOURCES_DAT_MAGIC || header.version != SOURCES_DAT_VERSION ||
      header.count > SOURCE_REGISTRY_CAPACITY || header.count > reg->capacity) {
    close(fd);
    return ERR_CORRUPTION;
  }
  std::vector<uint8_t> body(size_t(header.count) * SOURCE_RECORD_SIZE);
  got = ledger_read_full(fd, body.data(), body.size());
  close(fd);
  if (got != ssize_t(body.size())) {
    registry_spin_lock(&reg->lock);
    reg->count = 0;
    registry_spin_unlock(&reg->lock);
    return ERR_CORRUPTION;
  }
  std::vector<SourceRecord> loaded(header.count);
  std::vector<uint32_t> numerics(header.count);
  std::vector<std::string> labels(header.count);
  for (uint32_t i = 0; i < header.count; i++) {
    SourceRecord& r = loaded[i];
    source_record_decode(body.data() + i * SOURCE_RECORD_SIZE, &r);
    // Only normalised, non-zero, unique entries can have been registered; anything else is damage.
    char label[SOURCE_ALPHA_SIZE];
    if (r.numeric == 0 || !normalise_field(r.alpha, label) || memcmp(label, r.alpha, SOURCE_ALPHA_SIZE) != 0) {
      return ERR_CORRUPTION;
    }
    numerics[i] = r.numeric;
    labels[i].assign(label);
  }
  std::sort(numerics.begin(), numerics.end());
  std::sort(labels.begin(), labels.end());
  if (std::adjacent_find(numerics.begin(), numerics.end()) != numerics.end() ||
      std::adjacent_find(labels.begin(), labels.end()) != labels.end()) {
    return ERR_CORRUPTION;
  }
  registry_spin_lock(&reg->lock);
  if (header.count > 0) memcpy(reg->records, loaded.data(), loaded.size() * sizeof(SourceRecord));
  reg->count = header.count;
  registry_spin_unlock(&reg->lock);
  return OK;
}
