// The engine's registries (ledgers, sources, currencies), the source allow-list and the feature set with its
// files (ledgers.dat, sources.dat, currencies.dat, ledger_sources.dat, features.dat, genesis), and the durable
// small-file replace those files and the recovery marker files share.
// Invariant: identity fields of a registration never change once stored, nothing is ever removed from a
// registry, activation positions are written once, and every file reaches its name only through a synced rename.
// Callers: engine open and shutdown, boot recovery, snapshot install, committed metadata apply, admission, server.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <atomic>

#include "foundation/ledger_fault_seams.h"
#include "foundation/ledger_hlc.h"
#include "foundation/ledger_registry_records.h"
#include "foundation/ledger_status.h"

// The records and their file forms live in foundation/ledger_registry_records.h: the snapshot carries them too.

// ---------------------------------------------------------------------------------------------------------------
// Ledger registry (ledgers.dat)

constexpr uint32_t LEDGER_REGISTRY_CAPACITY = 4096;
constexpr uint32_t LEDGER_ID_MAX = 0xFFFFFFEFu;  // 0xFFFFFFF0.. are the batch kinds of WAL data frames
constexpr uint32_t LEDGERS_DAT_MAGIC = 0x474C4C54u;  // "TLLG"
constexpr uint32_t LEDGERS_DAT_VERSION = 3;
constexpr uint8_t LEDGER_MODE_DEFAULT = 0;
constexpr uint8_t LEDGER_MODE_POSITION_SETTLEMENT = 1;

struct LedgerRegistry {
  LedgerRecord* records;  // LEDGER_REGISTRY_CAPACITY entries, registration order
  uint32_t count;
  uint32_t capacity;
  std::atomic<uint32_t> lock;  // spin word: 0 free, 1 held
};

LedgerRecord* ledger_directory_init(LedgerRegistry* reg);
void ledger_directory_destroy(LedgerRegistry* reg);
void ledger_directory_lock(LedgerRegistry* reg);
void ledger_directory_unlock(LedgerRegistry* reg);
// An optimistic read without the lock: what ledger_directory_get_locked returns between begin and a retry that
// answers false is a consistent view; on true, read again. The record array never moves while the registry lives.
uint32_t ledger_directory_read_begin(const LedgerRegistry* reg);
bool ledger_directory_read_retry(const LedgerRegistry* reg, uint32_t version);
// Lock held by the caller; the pointer is valid only while it is held.
LedgerRecord* ledger_directory_get_locked(LedgerRegistry* reg, uint32_t ledger_id);
bool ledger_directory_exists(LedgerRegistry* reg, uint32_t ledger_id);
// 0 when no automatic id is left (or no registry). Lock held by the caller.
uint32_t ledger_directory_next_auto_id_locked(LedgerRegistry* reg);
LedgerStatus ledger_directory_create(LedgerRegistry* reg, const LedgerRecord* record, uint32_t* out_id);
LedgerStatus ledger_directory_create_exact(LedgerRegistry* reg, const LedgerRecord* record, uint32_t* out_id);
LedgerStatus ledger_directory_set_expiry(LedgerRegistry* reg, uint32_t ledger_id, uint64_t reserve_ttl_ns);
LedgerStatus ledger_directory_set_max_amount(LedgerRegistry* reg, uint32_t ledger_id, int64_t max_amount);
uint32_t ledger_directory_flatten(LedgerRegistry* reg, LedgerRecord* dst, uint32_t max);
LedgerStatus ledger_directory_save(LedgerRegistry* reg, const char* path);
LedgerStatus ledger_directory_load(LedgerRegistry* reg, const char* path);
int ledger_directory_probe_unsupported(const char* path, uint32_t* out_version);

// ---------------------------------------------------------------------------------------------------------------
// Source registry (sources.dat) and source allow-list (ledger_sources.dat)

constexpr uint32_t SOURCE_REGISTRY_CAPACITY = 65536;
constexpr uint32_t SOURCE_ALLOW_CAPACITY = 65536;
constexpr uint32_t SOURCES_DAT_MAGIC = 0x47525354u;  // "TSRG"
constexpr uint32_t SOURCES_DAT_VERSION = 1;
constexpr uint32_t LEDGER_SOURCES_DAT_MAGIC = 0x4153534Cu;  // "LSSA"
constexpr uint32_t LEDGER_SOURCES_DAT_VERSION = 1;

struct SourceRegistry {
  SourceRecord* records;  // SOURCE_REGISTRY_CAPACITY entries, registration order
  uint32_t count;
  uint32_t capacity;
  std::atomic<uint32_t> lock;
};

struct SourceAllowList {
  SourceAllowPair* pairs;  // SOURCE_ALLOW_CAPACITY entries; unique; removal moves the last into the hole
  uint32_t count;
  uint32_t capacity;
  std::atomic<uint32_t> lock;
};

SourceRecord* source_directory_init(SourceRegistry* reg);
void source_directory_destroy(SourceRegistry* reg);
void source_directory_lock(SourceRegistry* reg);
void source_directory_unlock(SourceRegistry* reg);
// 1 when text is a label; out (36 bytes) gets it upper-cased, NUL-terminated and zero-filled.
int source_alpha_validate(const char* text, char* out);
SourceRecord* source_directory_get_by_numeric_locked(SourceRegistry* reg, uint32_t numeric);
SourceRecord* source_directory_get_by_alpha_locked(SourceRegistry* reg, const char* text);
uint32_t source_directory_next_numeric_locked(SourceRegistry* reg);
// 1 active, 0 inactive, -1 not registered.
int source_directory_active_check(SourceRegistry* reg, uint32_t numeric);
LedgerStatus source_directory_create(SourceRegistry* reg, const SourceRecord* record, uint32_t* out_numeric);
LedgerStatus source_directory_create_exact(SourceRegistry* reg, const SourceRecord* record, uint32_t* out_numeric);
LedgerStatus source_directory_set_active(SourceRegistry* reg, uint32_t numeric, uint32_t flag);
uint32_t source_directory_flatten(SourceRegistry* reg, SourceRecord* dst, uint32_t max);
LedgerStatus source_directory_save(SourceRegistry* reg, const char* path);
LedgerStatus source_directory_load(SourceRegistry* reg, const char* path);

SourceAllowPair* ledger_source_allow_init(SourceAllowList* list);
void ledger_source_allow_destroy(SourceAllowList* list);
LedgerStatus ledger_source_allow_add(SourceAllowList* list, uint32_t ledger_id, uint32_t numeric);
LedgerStatus ledger_source_allow_remove(SourceAllowList* list, uint32_t ledger_id, uint32_t numeric);
bool ledger_source_allow_has_any(SourceAllowList* list, uint32_t ledger_id);
bool ledger_source_allow_check(SourceAllowList* list, uint32_t ledger_id, uint32_t numeric);
uint32_t ledger_source_allow_list_for_ledger(SourceAllowList* list, uint32_t ledger_id, uint32_t* dst, uint32_t max);
uint32_t ledger_source_allow_flatten(SourceAllowList* list, SourceAllowPair* dst, uint32_t max);
LedgerStatus ledger_source_allow_load_entries(SourceAllowList* list, const SourceAllowPair* pairs, uint32_t n);
LedgerStatus ledger_source_allow_save(SourceAllowList* list, const char* path);
LedgerStatus ledger_source_allow_load(SourceAllowList* list, const char* path);

// ---------------------------------------------------------------------------------------------------------------
// Currency registry (currencies.dat) and ISO 4217 minor units

constexpr uint32_t CURRENCY_REGISTRY_CAPACITY = 4096;
constexpr uint8_t CURRENCY_SCALE_MAX = 8;
constexpr uint32_t CURRENCIES_DAT_MAGIC = 0x59434352u;  // "RCCY"
constexpr uint32_t CURRENCIES_DAT_VERSION = 1;
constexpr uint32_t ISO4217_MINOR_UNITS_ROWS = 167;

struct CurrencyRegistry {
  CurrencyRecord* records;  // CURRENCY_REGISTRY_CAPACITY entries, registration order
  uint32_t count;
  uint32_t capacity;
  std::atomic<uint32_t> enforcement;  // 1 on, 0 off; read without the lock
  std::atomic<uint32_t> lock;
};

struct Iso4217MinorUnits {
  uint16_t code;
  uint8_t minor_units;
};
extern const Iso4217MinorUnits k_iso4217_minor_units[ISO4217_MINOR_UNITS_ROWS];

CurrencyRecord* currency_directory_init(CurrencyRegistry* reg);
void currency_directory_destroy(CurrencyRegistry* reg);
void currency_directory_lock(CurrencyRegistry* reg);
void currency_directory_unlock(CurrencyRegistry* reg);
// 1 when text is exactly three letters; out (4 bytes) gets them upper-cased and a NUL.
int currency_alpha_validate(const char* text, char* out);
CurrencyRecord* currency_directory_get_by_numeric_locked(CurrencyRegistry* reg, uint32_t numeric);
CurrencyRecord* currency_directory_get_by_alpha_locked(CurrencyRegistry* reg, const char* text);
CurrencyRecord* currency_directory_get_by_name_locked(CurrencyRegistry* reg, const char* name);
bool currency_directory_exists(CurrencyRegistry* reg, uint32_t numeric);
bool currency_directory_enforced(CurrencyRegistry* reg);
void currency_directory_set_enforcement(CurrencyRegistry* reg, uint32_t value);
// 1 active, 0 inactive, -1 not registered (or no registry).
int currency_directory_active_check(CurrencyRegistry* reg, uint32_t numeric);
LedgerStatus currency_directory_create(CurrencyRegistry* reg, const CurrencyRecord* record, uint32_t* out_numeric);
LedgerStatus currency_directory_create_exact(CurrencyRegistry* reg, const CurrencyRecord* record,
                                             uint32_t* out_numeric);
LedgerStatus currency_directory_set_active(CurrencyRegistry* reg, uint32_t numeric, uint32_t flag);
uint32_t currency_directory_flatten(CurrencyRegistry* reg, CurrencyRecord* dst, uint32_t max);
LedgerStatus currency_directory_save(CurrencyRegistry* reg, const char* path);
// Refuses an enforcement word other than 0 or 1 as ERR_CORRUPTION: damage must never switch enforcement off.
LedgerStatus currency_directory_load(CurrencyRegistry* reg, const char* path);
// Table minor units of the code, or -1 when it is not in the table.
int currency_iso4217_minor_units(uint32_t code);
// Table minor units of the code, 0 when it is not in the table.
uint8_t currency_autoregister_scale(uint32_t code);

// ---------------------------------------------------------------------------------------------------------------
// Feature gates (features.dat) and the genesis file

enum FeatureId : uint32_t {
  FEATURE_RESERVE_EXPIRY = 0,
  FEATURE_SNAPSHOT_CLUSTER_CONFIG = 1,
  FEATURE_UNSUPPORTED_2 = 2,
  FEATURE_HISTORY_PURGE = 3,
  FEATURE_ALWAYS_ON_4 = 4,
  FEATURE_JOIN_FULL_SYNC = 5,
  FEATURE_LEDGER_REGISTRY_EXPLICIT = 6,
  FEATURE_LEDGER_REGISTRY_ENFORCE = 7,
  FEATURE_EXPORT_LEASE_OWNER = 8,
  FEATURE_JOIN_FULL_V3 = 9,
};
constexpr uint32_t FEATURE_ID_MAX = 9;
constexpr uint64_t FEATURE_SUPPORTED_MASK = 0x3FB;
constexpr uint64_t FEATURE_ALWAYS_ON_MASK = 0x350;  // forced into every stored mask
constexpr uint32_t FEATURES_DAT_MAGIC = 0x54414546u;  // "FEAT"
constexpr uint32_t FEATURE_RECORD_BLOCK_MAX = 2048;
constexpr uint32_t FEATURE_RECORD_HP_ACTIVATION = 3;
constexpr uint32_t FEATURE_RECORD_JFS_ACTIVATION = 5;
constexpr uint32_t FEATURE_RECORD_ELO_TABLE = 8;
constexpr uint32_t EXPORT_LEASE_OWNER_ROWS = 64;
constexpr uint32_t GENESIS_GATE_JOIN_FULL_SYNC = 0x20;

// Name the command-line tool accepts and prints for a feature id; null for ids without one.
const char* ledger_features_name(uint32_t id);

struct ExportLeaseOwnerRow {
  uint64_t lease_key;  // non-zero, unique in the table
  uint64_t owner_tag;
  uint64_t wall_ms;
};

struct FeatureSet {
  std::atomic<uint64_t> active_mask;
  std::atomic<uint64_t> hp_activation_seq;  // history-purge: WAL seq of the activation, 0 = not activated
  std::atomic<uint64_t> hp_activation_hlc;
  std::atomic<uint64_t> jfs_activation_seq;  // join-full-sync
  std::atomic<uint8_t> owner_lock;
  uint32_t owner_count;  // 0..64, under owner_lock
  ExportLeaseOwnerRow owner_rows[EXPORT_LEASE_OWNER_ROWS];
};

void ledger_features_init(FeatureSet* set);
uint64_t ledger_features_supported_mask(void);
uint64_t ledger_features_activated_mask(const FeatureSet* set);
bool ledger_features_supports_all_active(uint64_t mask);
bool ledger_features_is_active(const FeatureSet* set, uint32_t id);
LedgerStatus ledger_features_activate(FeatureSet* set, uint32_t id);
LedgerStatus ledger_features_set_mask(FeatureSet* set, uint64_t mask);

void ledger_features_set_hp_activation(FeatureSet* set, uint64_t seq, HlcTimestamp hlc);
uint64_t ledger_features_hp_activation_seq(const FeatureSet* set);
HlcTimestamp ledger_features_hp_activation_hlc(const FeatureSet* set);
void ledger_features_set_jfs_activation(FeatureSet* set, uint64_t seq);
uint64_t ledger_features_jfs_activation_seq(const FeatureSet* set);

bool ledger_features_elo_lookup(FeatureSet* set, uint64_t key, uint64_t* owner_out, uint64_t* wall_ms_out);
void ledger_features_elo_apply(FeatureSet* set, uint64_t key, uint64_t owner, uint64_t wall_ms);
int ledger_features_elo_victim(FeatureSet* set, uint64_t key, ExportLeaseOwnerRow* row_out);
void ledger_features_elo_clear(FeatureSet* set);
uint32_t ledger_features_elo_count(FeatureSet* set);

// Byte count, or 0 when the buffer cannot hold every record.
size_t ledger_features_encode_records(FeatureSet* set, uint8_t* buffer, size_t capacity);
LedgerStatus ledger_features_decode_records(FeatureSet* set, const uint8_t* block, size_t length);
LedgerStatus ledger_features_save(FeatureSet* set, const char* path);
LedgerStatus ledger_features_load(FeatureSet* set, const char* path);
int ledger_features_probe_unsupported(const char* path, uint32_t* version_out);

// 0 or -1.
int ledger_genesis_write(const char* directory, uint32_t gates);
// The gate mask, 0 when the file is missing or unparsable.
uint32_t ledger_genesis_read(const char* directory);

// ---------------------------------------------------------------------------------------------------------------
// Durable small-file replace: the registry and feature files above and the recovery marker files.

constexpr size_t REGISTRY_PATH_MAX = 1024;

enum RegistryReplaceResult : int {
  REGISTRY_REPLACE_OK = 0,
  REGISTRY_REPLACE_PATH_TOO_LONG = 1,    // "<path>.tmp" does not fit REGISTRY_PATH_MAX
  REGISTRY_REPLACE_FAILED = 2,           // nothing replaced; the temporary file is gone
  REGISTRY_REPLACE_DIR_SYNC_FAILED = 3,  // the new file is in place but its name may not survive a crash
};

// Writes head then body (either may be empty) to "<path>.tmp" (write-only, created, truncated, close-on-exec) with
// the given mode, fsyncs it, renames it over path and fsyncs the containing directory; every sync passes the
// process sync observer, which may veto it (EIO). A failure before the rename unlinks the temporary and leaves the
// previous file untouched. errno is preserved from the failing step. fault_site: the file's metadata fault site.
RegistryReplaceResult registry_durable_replace(const char* path, const uint8_t* head, size_t head_len,
                                               const uint8_t* body, size_t body_len, mode_t mode, uint32_t fault_site);
