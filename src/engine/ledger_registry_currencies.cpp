// The currency registry: numeric codes with their optional alphabetic code, name, minor-unit scale and active
// flag, the enforcement switch, and currencies.dat.
// Invariant: numerics (1..0xFFFFFFFE) and alphabetic codes are unique, scales stay within 0..8, names are
// NUL-terminated within 40 bytes; enforcement is 0 or 1 and never turned off by a damaged file.
// Callers: engine open/shutdown, boot recovery (load), the server and metadata apply, admission.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "engine/ledger_registry.h"
#include "engine/ledger_registry_internal.h"
#include "foundation/ledger_endian.h"

namespace {

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
char upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

// The alpha field as stored: all zero, or three letters upper-cased and a NUL. False when it is neither.
bool normalise_alpha_field(char alpha[CURRENCY_ALPHA_SIZE]) {
  if (alpha[0] == 0) {
    memset(alpha, 0, CURRENCY_ALPHA_SIZE);
    return true;
  }
  if (!is_letter(alpha[0]) || !is_letter(alpha[1]) || !is_letter(alpha[2]) || alpha[3] != 0) return false;
  for (int i = 0; i < 3; i++) alpha[i] = upper(alpha[i]);
  return true;
}

CurrencyRecord* find_numeric_locked(CurrencyRegistry* reg, uint32_t numeric) {
  if (reg->records == nullptr) return nullptr;
  for (uint32_t i = 0; i < reg->count; i++) {
    if (reg->records[i].numeric == numeric) return &reg->records[i];
  }
  return nullptr;
}

CurrencyRecord* find_alpha_locked(CurrencyRegistry* reg, const char alpha[CURRENCY_ALPHA_SIZE]) {
  if (reg->records == nullptr || alpha[0] == 0) return nullptr;
  for (uint32_t i = 0; i < reg->count; i++) {
    if (memcmp(reg->records[i].alpha, alpha, CURRENCY_ALPHA_SIZE) == 0) return &reg->records[i];
  }
  return nullptr;
}

CurrencyRecord* find_name_locked(CurrencyRegistry* reg, const char* name) {
  if (reg->records == nullptr || name == nullptr || name[0] == 0) return nullptr;
  for (uint32_t i = 0; i < reg->count; i++) {
    const CurrencyRecord& r = reg->records[i];
    if (r.name[0] != 0 && strncmp(r.name, name, CURRENCY_NAME_SIZE) == 0 &&
        strnlen(name, CURRENCY_NAME_SIZE) < CURRENCY_NAME_SIZE) {
      return &reg->records[i];
    }
  }
  return nullptr;
}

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
    if (n < used.size()) used[n] = 1;
  }
  for (size_t id = 1; id < used.size(); id++) {
    if (used[id] == 0) return id < 0xFFFFFFFFu ? uint32_t(id) : 0;
  }
  return 0;
}

LedgerStatus create_common(CurrencyRegistry* reg, const CurrencyRecord* record, uint32_t* out_numeric, bool exact) {
  if (reg == nullptr || record == nullptr || reg->records == nullptr) return ERR_CONFIG;
  CurrencyRecord r = *record;
  if (!exact && r.created_at == 0) r.created_at = registry_unix_now_s();
  if (!normalise_alpha_field(r.alpha)) return ERR_CONFIG;
  r.name[CURRENCY_NAME_SIZE - 1] = 0;
  if (exact) {
    r.active = r.active != 0 ? 1 : 0;
  } else if (r.active == 0) {
    r.active = 1;
  }
  if (r.scale > CURRENCY_SCALE_MAX || r.numeric == 0xFFFFFFFFu) return ERR_CONFIG;

  LedgerStatus status = OK;
  registry_spin_lock(&reg->lock);
  const CurrencyRecord* hit = find_alpha_locked(reg, r.alpha);
  if (hit == nullptr) hit = find_name_locked(reg, r.name);
  if (hit != nullptr) {
    if (r.numeric != 0 && r.numeric != hit->numeric) {
      status = ERR_INVARIANT_VIOLATED;
    } else if (exact && !bytes_equal(hit, &r)) {
      status = ERR_INVARIANT_VIOLATED;
    } else if (hit->scale != r.scale) {
      status = ERR_INVARIANT_VIOLATED;
    } else {
      status = OK_DUPLICATE;
      if (out_numeric != nullptr) *out_numeric = hit->numeric;
    }
    registry_spin_unlock(&reg->lock);
    return status;
  }
  if (r.numeric != 0) {
    hit = find_numeric_locked(reg, r.numeric);
    if (hit != nullptr) {
      bool equal = exact ? bytes_equal(hit, &r)
                         : memcmp(hit->alpha, r.alpha, CURRENCY_ALPHA_SIZE) == 0 &&
                               memcmp(hit->name, r.name, CURRENCY_NAME_SIZE) == 0 && hit->scale == r.scale;
      status = equal ? OK_DUPLICATE : ERR_INVARIANT_VIOLATED;
      if (out_numeric != nullptr) *out_numeric = hit->numeric;
      registry_spin_unlock(&reg->lock);
      return status;
    }
  } else {
    r.numeric = smallest_free_numeric_locked(reg);
    if (r.numeric == 0) status = ERR_CAPACITY;
  }
  if (status == OK && reg->count >= reg->capacity) status = ERR_CAPACITY;
  if (status == OK) {
    reg->records[reg->count] = r;
    reg->count++;
    if (out_numeric != nullptr) *out_numeric = r.numeric;
  }
  registry_spin_unlock(&reg->lock);
  return status;
}

}  // namespace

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

void currency_directory_lock(CurrencyRegistry* reg) { registry_spin_lock(&reg->lock); }
void currency_directory_unlock(CurrencyRegistry* reg) { registry_spin_unlock(&reg->lock); }

int currency_alpha_validate(const char* text, char* out) {
  if (text == nullptr) return 0;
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
  return reg != nullptr && reg->enforcement.load(std::memory_order_acquire) == 1;
}

void currency_directory_set_enforcement(CurrencyRegistry* reg, uint32_t value) {
  if (reg == nullptr) return;
  registry_spin_lock(&reg->lock);
  reg->enforcement.store(value == 1 ? 1 : 0, std::memory_order_release);
  registry_spin_unlock(&reg->lock);
}

int currency_directory_active_check(CurrencyRegistry* reg, uint32_t numeric) {
  if (reg == nullptr) return -1;
  registry_spin_lock(&reg->lock);
  const CurrencyRecord* r = find_numeric_locked(reg, numeric);
  int answer = r == nullptr ? -1 : (r->active != 0 ? 1 : 0);
  registry_spin_unlock(&reg->lock);
  return answer;
}

LedgerStatus currency_directory_create(CurrencyRegistry* reg, const CurrencyRecord* record, uint32_t* out_numeric) {
  return create_common(reg, record, out_numeric, false);
}

LedgerStatus currency_directory_create_exact(CurrencyRegistry* reg, const CurrencyRecord* record,
                                             uint32_t* out_numeric) {
  return create_common(reg, record, out_numeric, true);
}

LedgerStatus currency_directory_set_active(CurrencyRegistry* reg, uint32_t numeric, uint32_t flag) {
  if (reg == nullptr) return ERR_CONFIG;
  registry_spin_lock(&reg->lock);
  CurrencyRecord* r = find_numeric_locked(reg, numeric);
  // The replicated payload's flag means "active" by its low byte; every node reads it the same way.
  if (r != nullptr) r->active = (flag & 0xFFu) != 0 ? 1 : 0;
  registry_spin_unlock(&reg->lock);
  return r != nullptr ? OK : ERR_NOT_FOUND;
}

uint32_t currency_directory_flatten(CurrencyRegistry* reg, CurrencyRecord* dst, uint32_t max) {
  if (reg == nullptr) return 0;
  registry_spin_lock(&reg->lock);
  uint32_t n = std::min(reg->count, max);
  if (dst != nullptr && n > 0) memcpy(dst, reg->records, size_t(n) * sizeof(CurrencyRecord));
  registry_spin_unlock(&reg->lock);
  return n;
}

LedgerStatus currency_directory_save(CurrencyRegistry* reg, const char* path) {
  if (reg == nullptr || path == nullptr) return ERR_CONFIG;
  std::vector<uint8_t> body;
  RegistryFileHeader header{CURRENCIES_DAT_MAGIC, CURRENCIES_DAT_VERSION, 0, 0};
  registry_spin_lock(&reg->lock);
  header.count = reg->count;
  header.word3 = reg->enforcement.load() == 1 ? 1 : 0;
  body.resize(size_t(reg->count) * CURRENCY_RECORD_SIZE);
  for (uint32_t i = 0; i < reg->count; i++) {
    currency_record_encode(&reg->records[i], body.data() + i * CURRENCY_RECORD_SIZE);
  }
  registry_spin_unlock(&reg->lock);
  uint8_t head[REGISTRY_FILE_HEADER_SIZE];
  registry_header_encode(&header, head);
  RegistryReplaceResult rc = registry_durable_replace(path, head, sizeof head, body.data(), body.size(), 0644);
  if (rc == REGISTRY_REPLACE_PATH_TOO_LONG) return ERR_CONFIG;
  return rc == REGISTRY_REPLACE_OK ? OK : ERR_DISK_WRITE;
}

LedgerStatus currency_directory_load(CurrencyRegistry* reg, const char* path) {
  if (reg == nullptr || path == nullptr || reg->records == nullptr) return ERR_CONFIG;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) return ERR_DISK_WRITE;
    registry_spin_lock(&reg->lock);
    reg->count = 0;
    reg->enforcement.store(0);
    registry_spin_unlock(&reg->lock);
    return OK;
  }
  uint8_t head[REGISTRY_FILE_HEADER_SIZE];
  RegistryFileHeader header;
  ssize_t got = ledger_read_full(fd, head, sizeof head);
  if (got == ssize_t(sizeof head)) registry_header_decode(head, &header);
  // An enforcement word other than 0 or 1 is damage; reading it as "off" would silently stop refusing
  // unregistered currencies.
  if (got != ssize_t(sizeof head) || header.magic != CURRENCIES_DAT_MAGIC ||
      header.version != CURRENCIES_DAT_VERSION || header.count > CURRENCY_REGISTRY_CAPACITY ||
      header.count > reg->capacity || header.word3 > 1) {
    close(fd);
    return ERR_CORRUPTION;
  }
  std::vector<uint8_t> body(size_t(header.count) * CURRENCY_RECORD_SIZE);
  got = ledger_read_full(fd, body.data(), body.size());
  close(fd);
  if (got != ssize_t(body.size())) {
    registry_spin_lock(&reg->lock);
    reg->count = 0;
    reg->enforcement.store(header.word3);
    registry_spin_unlock(&reg->lock);
    return ERR_CORRUPTION;
  }
  std::vector<CurrencyRecord> loaded(header.count);
  std::vector<uint32_t> numerics(header.count);
  std::vector<uint32_t> alphas;
  for (uint32_t i = 0; i < header.count; i++) {
    CurrencyRecord& r = loaded[i];
    currency_record_decode(body.data() + i * CURRENCY_RECORD_SIZE, &r);
    // Only what a create can store: anything else is damage and must not answer admission.
    char alpha[CURRENCY_ALPHA_SIZE];
    memcpy(alpha, r.alpha, sizeof alpha);
    if (r.numeric == 0 || r.numeric == 0xFFFFFFFFu || r.scale > CURRENCY_SCALE_MAX ||
        r.name[CURRENCY_NAME_SIZE - 1] != 0 || !normalise_alpha_field(alpha) ||
        memcmp(alpha, r.alpha, sizeof alpha) != 0) {
      return ERR_CORRUPTION;
    }
    numerics[i] = r.numeric;
    if (r.alpha[0] != 0) alphas.push_back(get_u32le(reinterpret_cast<const uint8_t*>(r.alpha)));
  }
  std::sort(numerics.begin(), numerics.end());
  std::sort(alphas.begin(), alphas.end());
  if (std::adjacent_find(numerics.begin(), numerics.end()) != numerics.end() ||
      std::adjacent_find(alphas.begin(), alphas.end()) != alphas.end()) {
    return ERR_CORRUPTION;
  }
  registry_spin_lock(&reg->lock);
  if (header.count > 0) memcpy(reg->records, loaded.data(), loaded.size() * sizeof(CurrencyRecord));
  reg->count = header.count;
  reg->enforcement.store(header.word3);
  registry_spin_unlock(&reg->lock);
  return OK;
}
