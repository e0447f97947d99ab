// Private to the registry and feature files: the spin lock of every registry, the bounded reads their loaders use,
// and the registry table behind every registry's create, set-active, flatten, save and load (the durable replace
// of one small file they share is public, in ledger_registry.h).
// Invariant: a new file content reaches its name only after the temporary file is synced, and the name is
// made durable by a directory sync before success is reported.
// Callers: ledger_registry_*.cpp and ledger_features*.cpp only.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "engine/ledger_registry.h"
#include "foundation/ledger_durable.h"

#include <atomic>

constexpr size_t REGISTRY_FILE_HEADER_SIZE = 16;

// Tight compare-and-swap loop from 0 to 1; released by exchanging 0 back.
void registry_spin_lock(std::atomic<uint32_t>* word);
void registry_spin_unlock(std::atomic<uint32_t>* word);
// Optimistic reads under the same word: begin waits out a writer and returns the version; retry is true when a
// writer ran since, and the reader must then discard what it read and begin again.
uint32_t registry_read_begin(const std::atomic<uint32_t>* word);
bool registry_read_retry(const std::atomic<uint32_t>* word, uint32_t version);

// What a save reports for a replace: ERR_CONFIG when the path is too long, ERR_DISK_WRITE for any other failure
// (a failed directory sync included).
LedgerStatus registry_replace_status(RegistryReplaceResult rc);

// Wall clock, unix seconds, for created_at stamps.
uint32_t registry_unix_now_s(void);

// A loaded file's 16-byte header, decoded field by field.
struct RegistryFileHeader {
  uint32_t magic;
  uint32_t version;
  uint32_t count;
  uint32_t word3;  // reserved, or the currency enforcement word
};
void registry_header_encode(const RegistryFileHeader* header, uint8_t out[REGISTRY_FILE_HEADER_SIZE]);
void registry_header_decode(const uint8_t in[REGISTRY_FILE_HEADER_SIZE], RegistryFileHeader* header);

// The feature record block: activation positions, plus the owner table when asked and mask bit 8 is set.
// 0 when the buffer cannot hold it all.
struct FeatureSet;
size_t ledger_features_encode_block(FeatureSet* set, uint8_t* buffer, size_t capacity, bool with_owner_table);

// ---------------------------------------------------------------------------------------------------------------
// The registry table: one implementation of create, set-active, flatten, save and load for ledgers.dat,
// sources.dat, currencies.dat and ledger_sources.dat. A kind describes what differs between the files; a table
// is the view of one registry's storage that the public entries of each file hand in.

// One registry's storage. lock guards records and count.
struct RegistryTable {
  void* owner;  // the typed registry, for the kind's hooks
  void* records;
  uint32_t* count;
  uint32_t capacity;
  std::atomic<uint32_t>* lock;
  // Saved as the header's fourth word (0 or 1) and restored from it: the currency enforcement switch. Null
  // when that word is reserved; a load then ignores it.
  std::atomic<uint32_t>* header_word;
};

// Room for a copy of any kind's record.
union RegistryRecordSlot {
  LedgerRecord ledger;
  SourceRecord source;
  CurrencyRecord currency;
  SourceAllowPair pair;
};

struct RegistryKind {
  uint32_t magic;
  uint32_t version;
  uint32_t file_capacity;  // most records a loaded file may hold
  size_t record_size;      // in memory and in the file alike
  void (*encode)(const void* record, uint8_t* out);
  void (*decode)(const uint8_t* in, void* record);
  // The id create reports and set-active looks up (null for the allow list, which has neither).
  uint32_t (*key)(const void* record);
  size_t active_offset;  // the u8 active flag set-active writes
  // Create, before the lock: normalises the copy of the caller's record; OK, or the refusal.
  LedgerStatus (*create_prepare)(void* record, bool exact);
  // Create, under the lock: a stored record this create answers to gives the final status (and *out_key when
  // the kind reports one); otherwise the record gets its key and OK lets the table append it. Setting
  // *announce asks for create_announce after a successful append.
  LedgerStatus (*create_resolve_locked)(const RegistryTable* table, void* record, bool exact, uint32_t* out_key,
                                        bool* announce);
  void (*create_announce)(const void* record);
  // Load: false when the decoded records hold one no create could have stored (a bad field, a duplicate).
  bool (*load_sound)(const void* records, uint32_t count);
  // Load: told when the header's version is not the kind's, before the file is refused (null: refused quietly).
  void (*load_version_refused)(const char* path, uint32_t version);
  uint32_t fault_site;  // the file's metadata fault site
};

// ERR_CONFIG without a record or storage; else the kind's statuses, ERR_CAPACITY when the table is full.
LedgerStatus registry_table_create(const RegistryKind* kind, const RegistryTable* table, const void* record,
                                   bool exact, uint32_t* out_key);
// The flag's low byte means "active". ERR_NOT_FOUND without a record of that key.
LedgerStatus registry_table_set_active(const RegistryKind* kind, const RegistryTable* table, uint32_t key,
                                       uint32_t flag);
// Copies up to max records in registration order (none when dst is null) and returns how many there are.
uint32_t registry_table_flatten(const RegistryKind* kind, const RegistryTable* table, void* dst, uint32_t max);
// The 16-byte header and the records, encoded under the lock and written outside it by the durable replace.
LedgerStatus registry_table_save(const RegistryKind* kind, const RegistryTable* table, const char* path);
// A missing file loads as empty; a damaged one is ERR_CORRUPTION and leaves the table as it was, except that a
// torn body empties it.
LedgerStatus registry_table_load(const RegistryKind* kind, const RegistryTable* table, const char* path);
