// The registry table: create, set-active, flatten, save and load once for every registry file, each step
// taking from the file's kind what differs (record codec and key, header magic and version, create rules,
// load checks).
// Invariant: records and count change only under the table's spin lock, file I/O never runs under it, and a
// loaded file reaches the table only after its header and every record checked out.
// Callers: the public entries of ledger_registry_ledgers/sources/currencies/allow.cpp.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "engine/ledger_registry_internal.h"

namespace {

uint8_t* record_at(const RegistryKind* kind, const RegistryTable* table, uint32_t i) {
  return static_cast<uint8_t*>(table->records) + size_t(i) * kind->record_size;
}

void* find_key_locked(const RegistryKind* kind, const RegistryTable* table, uint32_t key) {
  if (table->records == nullptr) return nullptr;
  for (uint32_t i = 0; i < *table->count; i++) {
    uint8_t* r = record_at(kind, table, i);
    if (kind->key(r) == key) return r;
  }
  return nullptr;
}

// Count and header word together, so no reader sees the one without the other.
void install_locked(const RegistryTable* table, uint32_t count, uint32_t header_word) {
  *table->count = count;
  if (table->header_word != nullptr) table->header_word->store(header_word);
}

}  // namespace

LedgerStatus registry_table_create(const RegistryKind* kind, const RegistryTable* table, const void* record,
                                   bool exact, uint32_t* out_key) {
  if (record == nullptr || table->records == nullptr) return ERR_CONFIG;
  RegistryRecordSlot slot;
  memcpy(&slot, record, kind->record_size);
  LedgerStatus status = kind->create_prepare(&slot, exact);
  if (status != OK) return status;
  bool announce = false;
  registry_spin_lock(table->lock);
  status = kind->create_resolve_locked(table, &slot, exact, out_key, &announce);
  if (status == OK && *table->count >= table->capacity) status = ERR_CAPACITY;
  if (status == OK) {
    memcpy(record_at(kind, table, *table->count), &slot, kind->record_size);
    (*table->count)++;
    if (out_key != nullptr) *out_key = kind->key(&slot);
  }
  registry_spin_unlock(table->lock);
  if (status == OK && announce && kind->create_announce != nullptr) kind->create_announce(&slot);
  return status;
}

LedgerStatus registry_table_set_active(const RegistryKind* kind, const RegistryTable* table, uint32_t key,
                                       uint32_t flag) {
  registry_spin_lock(table->lock);
  uint8_t* r = static_cast<uint8_t*>(find_key_locked(kind, table, key));
  // The replicated payload's flag means "active" by its low byte; every node reads it the same way.
  if (r != nullptr) r[kind->active_offset] = (flag & 0xFFu) != 0 ? 1 : 0;
  registry_spin_unlock(table->lock);
  return r != nullptr ? OK : ERR_NOT_FOUND;
}

uint32_t registry_table_flatten(const RegistryKind* kind, const RegistryTable* table, void* dst, uint32_t max) {
  registry_spin_lock(table->lock);
  uint32_t n = std::min(*table->count, max);
  if (dst != nullptr && n > 0) memcpy(dst, table->records, size_t(n) * kind->record_size);
  registry_spin_unlock(table->lock);
  return n;
}

LedgerStatus registry_replace_status(RegistryReplaceResult rc) {
  if (rc == REGISTRY_REPLACE_PATH_TOO_LONG) return ERR_CONFIG;
  return rc == REGISTRY_REPLACE_OK ? OK : ERR_DISK_WRITE;
}

LedgerStatus registry_table_save(const RegistryKind* kind, const RegistryTable* table, const char* path) {
  // Encode a consistent copy under the lock; the file I/O runs outside it.
  std::vector<uint8_t> body;
  RegistryFileHeader header{kind->magic, kind->version, 0, 0};
  registry_spin_lock(table->lock);
  header.count = *table->count;
  if (table->header_word != nullptr) header.word3 = table->header_word->load() == 1 ? 1 : 0;
  body.resize(size_t(header.count) * kind->record_size);
  for (uint32_t i = 0; i < header.count; i++) {
    kind->encode(record_at(kind, table, i), body.data() + size_t(i) * kind->record_size);
  }
  registry_spin_unlock(table->lock);
  uint8_t head[REGISTRY_FILE_HEADER_SIZE];
  registry_header_encode(&header, head);
  return registry_replace_status(
      registry_durable_replace(path, head, sizeof head, body.data(), body.size(), 0644, kind->fault_site));
}

LedgerStatus registry_table_load(const RegistryKind* kind, const RegistryTable* table, const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) return ERR_DISK_WRITE;
    registry_spin_lock(table->lock);
    install_locked(table, 0, 0);
    registry_spin_unlock(table->lock);
    return OK;
  }
  uint8_t head[REGISTRY_FILE_HEADER_SIZE];
  RegistryFileHeader header;
  if (ledger_read_full(fd, head, sizeof head) != ssize_t(sizeof head)) {
    close(fd);
    return ERR_CORRUPTION;
  }
  registry_header_decode(head, &header);
  if (header.magic != kind->magic) {
    close(fd);
    return ERR_CORRUPTION;
  }
  if (header.version != kind->version) {
    close(fd);
    if (kind->load_version_refused != nullptr) kind->load_version_refused(path, header.version);
    return ERR_CORRUPTION;
  }
  // A header word other than 0 or 1 is damage; reading it as "off" would silently stop refusing
  // unregistered currencies.
  if (header.count > kind->file_capacity || header.count > table->capacity ||
      (table->header_word != nullptr && header.word3 > 1)) {
    close(fd);
    return ERR_CORRUPTION;
  }
  uint32_t header_word = table->header_word != nullptr ? header.word3 : 0;
  std::vector<uint8_t> body(size_t(header.count) * kind->record_size);
  ssize_t got = ledger_read_full(fd, body.data(), body.size());
  close(fd);
  if (got != ssize_t(body.size())) {
    // A torn body leaves no half registry behind: empty, and the caller stops the boot.
    registry_spin_lock(table->lock);
    install_locked(table, 0, header_word);
    registry_spin_unlock(table->lock);
    return ERR_CORRUPTION;
  }
  // Decoded apart from the table: no create can store what load_sound refuses, so such bytes are damage and
  // must never answer admission. (Allocated storage suits every record's alignment.)
  std::vector<uint8_t> loaded(body.size());
  for (uint32_t i = 0; i < header.count; i++) {
    size_t at = size_t(i) * kind->record_size;
    kind->decode(body.data() + at, loaded.data() + at);
  }
  if (!kind->load_sound(loaded.data(), header.count)) return ERR_CORRUPTION;
  registry_spin_lock(table->lock);
  if (header.count > 0) memcpy(table->records, loaded.data(), size_t(header.count) * kind->record_size);
  install_locked(table, header.count, header_word);
  registry_spin_unlock(table->lock);
  return OK;
}
