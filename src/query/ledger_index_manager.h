// The index manager: the catalogue of the engine's indexes, the query indexes' health and rebuild bookkeeping, and
// the query-index checkpoints: per kind a chain of a base and delta files under <meta or data dir>/indexes, named by
// `index_manifest.dat`, written at every engine checkpoint and loaded at boot.
// Invariant: a checkpoint never touches a file the current manifest names, so a failure at any step leaves the
// previous set loadable; loading is all or nothing (any doubt empties the three indexes and recovery rebuilds them).
// Callers: the query-index checkpoint publish and its retirement after a snapshot install, boot recovery (load),
// the query-index rebuild (marks), the daemon's metrics snapshot (health).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

struct LedgerEngine;

constexpr uint32_t QIDX_KIND_COUNT = 3;        // account history, timestamp, facet time
constexpr uint32_t QIDX_CHAIN_MAX = 65;        // entries a manifest chain may hold
constexpr uint32_t QIDX_DELTA_CHAIN_MAX = 63;  // a chain this long takes a base next

// One row of the catalogue of the engine's indexes.
enum IndexClass : uint32_t {
  INDEX_CLASS_AUTHORITATIVE_CHECKPOINT = 1,
  INDEX_CLASS_DERIVED_CHECKPOINT = 2,
  INDEX_CLASS_EPHEMERAL_CACHE = 3,
};
enum IndexRecoveryMode : uint32_t {
  INDEX_RECOVERY_LOAD_REPLAY_TAIL = 1,
  INDEX_RECOVERY_REBUILD_OR_SCAN = 2,
  INDEX_RECOVERY_START_EMPTY = 3,
};
struct IndexDescriptor {
  uint32_t id;
  const char* name;
  uint32_t index_class;
  uint32_t recovery_mode;
  uint8_t persisted;  // the three flag bytes: published with the table, read by nothing
  uint8_t checkpointed;
  uint8_t rebuildable;
  const char* rebuild_source;
  const char* file;  // null for none
};

enum QueryHealth : uint8_t {
  QUERY_HEALTH_UNAVAILABLE = 0,
  QUERY_HEALTH_READY = 1,
  QUERY_HEALTH_LOADING = 2,
  QUERY_HEALTH_REBUILDING = 3,
  QUERY_HEALTH_DEGRADED_REBUILD = 4,
};

struct QueryHealthReport {
  uint8_t health;
  uint8_t checkpoint_loaded;
  uint8_t rebuild_active;
  uint8_t rebuild_background;
  uint64_t checkpoint_loaded_seq;
  uint64_t last_checkpoint_seq;
  uint64_t manifest_seq_at_load;
  uint64_t rebuild_from_seq;
  uint64_t rebuild_to_seq;
  uint64_t rebuild_workers;
  uint64_t last_checkpoint_refs;
  uint64_t loaded_refs;
};

struct IndexRebuildStats {
  uint64_t checkpoint_attempts, checkpoint_published, checkpoint_failed, checkpoint_refused_torn,
      checkpoint_torn_retries, checkpoint_published_after_retry, checkpoint_refused_straddle;
  uint64_t load_attempts, load_succeeded, load_failed, load_fallback_rebuild;
  uint64_t rebuilds_started, rebuilds_succeeded, rebuilds_failed;
  uint64_t last_rebuild_ns;
  uint64_t rebuilds_bounded, rebuilds_to_tail;
};

// Health and rebuild bookkeeping kept in the engine (query.health); every field a single atomic word.
struct QueryIndexHealthState {
  std::atomic<uint8_t> health{QUERY_HEALTH_UNAVAILABLE};
  std::atomic<uint8_t> checkpoint_loaded{0};
  std::atomic<uint64_t> checkpoint_loaded_seq{0};
  std::atomic<uint8_t> rebuild_active{0};
  std::atomic<uint8_t> rebuild_background{0};
  std::atomic<uint64_t> last_checkpoint_seq{0};
  std::atomic<uint64_t> manifest_seq_at_load{0};
  std::atomic<uint64_t> rebuild_from_seq{0};
  std::atomic<uint64_t> rebuild_to_seq{0};
  std::atomic<uint64_t> rebuild_workers{0};
  std::atomic<uint64_t> rebuild_start_ns{0};
  std::atomic<uint64_t> last_rebuild_ns{0};
  std::atomic<uint64_t> last_checkpoint_refs{0};
  std::atomic<uint64_t> loaded_refs{0};
  std::atomic<uint64_t> hot_start_seq[QIDX_KIND_COUNT] = {};
  std::atomic<uint64_t> ckpt_attempts{0}, ckpt_published{0}, ckpt_failed{0}, ckpt_refused_torn{0}, ckpt_torn_retries{0},
      ckpt_published_after_retry{0}, ckpt_refused_straddle{0}, ckpt_refused_cold_unflushed{0};
  std::atomic<uint64_t> load_attempts{0}, load_succeeded{0}, load_failed{0}, load_fallback_rebuild{0};
  std::atomic<uint64_t> rebuilds_started{0}, rebuilds_succeeded{0}, rebuilds_failed{0}, rebuilds_bounded{0},
      rebuilds_to_tail{0};
};

// The checkpoint chain files ("*.idx") and their manifest ("index_manifest.dat") open with their magic and then a
// 16-bit version.
constexpr uint32_t QIDX_CHECKPOINT_FILE_MAGIC = 0x54494458;  // "XDIT"
constexpr uint16_t QIDX_CHECKPOINT_FILE_VERSION = 2;
constexpr uint32_t QIDX_MANIFEST_MAGIC = 0x54494D46;  // "FMIT"
constexpr uint16_t QIDX_MANIFEST_VERSION = 3;

// One chain entry of the manifest (32 bytes on disk).
struct IndexCheckpointChainEntry {
  uint64_t from_seq;
  uint64_t seq;
  uint64_t count;
  uint32_t records_crc;
  uint32_t flags;  // bit 0 base file; bit 1 the file carries the alternate-name mark ".b"
};
static_assert(sizeof(IndexCheckpointChainEntry) == 32);

// The manifest as the engine last wrote or loaded it, and the set on disk (query.chain).
struct QueryIndexChainState {
  std::atomic<uint64_t> index_epoch{0};  // non-zero; changed at every query-index rebuild
  std::atomic<uint64_t> disk_epoch{0};
  std::atomic<uint64_t> disk_seq{0};
  // Cached manifest; touched only by the checkpoint worker (and cleared by install and creation).
  uint8_t cache_valid = 0;
  uint8_t force_base[QIDX_KIND_COUNT] = {};
  uint32_t chain_len[QIDX_KIND_COUNT] = {};
  uint64_t cache_epoch = 0;
  uint64_t cache_seq = 0;
  IndexCheckpointChainEntry chain[QIDX_KIND_COUNT][QIDX_CHAIN_MAX] = {};
};

// One query index as its checkpoint files see it; k_qkinds holds them in kind order (0 account history,
// 1 timestamp, 2 facet time), the order every chain, manifest and loop of the checkpoints uses.
struct QueryIndexKind {
  const char* name;         // also the prefix of the kind's chain file names
  const char* legacy_file;  // single-file checkpoint of an older layout, only ever deleted
  uint16_t index_id;        // the kind's row in g_index_descriptors, stored in chain file headers
  uint32_t ref_size;        // bytes of one in-memory reference
  uint32_t record_size;     // bytes of one checkpoint record
  uint32_t ref_seq_offset;  // offset of the u64 batch seq in a reference and in a record
  uint32_t record_seq_offset;
  // Copies up to count references from ring position first into dest, with the index generation of the copy.
  int (*range)(LedgerEngine* engine, uint32_t first, uint32_t count, void* dest, uint32_t* out_count,
               uint64_t* out_generation);
  // Writes one reference as a record into record_size zeroed bytes, little-endian.
  void (*serialize)(const void* ref, uint8_t* record);
};
extern const QueryIndexKind k_qkinds[QIDX_KIND_COUNT];

constexpr uint32_t INDEX_DESCRIPTOR_COUNT = 10;
extern const IndexDescriptor g_index_descriptors[INDEX_DESCRIPTOR_COUNT];

// Catalogue.
uint32_t ledger_index_manager_descriptor_count(void);
const IndexDescriptor* ledger_index_manager_descriptor_at(uint32_t i);
const IndexDescriptor* ledger_index_manager_find_descriptor(uint32_t id);
const char* ledger_index_manager_class_name(uint32_t index_class);
const char* ledger_index_manager_recovery_mode_name(uint32_t mode);
const char* ledger_index_manager_health_status_name(uint32_t health);

// Health and rebuild bookkeeping.
int ledger_index_manager_get_query_health(LedgerEngine* engine, QueryHealthReport* report, IndexRebuildStats* stats);
void ledger_index_manager_mark_rebuild_start(LedgerEngine* engine, uint64_t from_seq, uint64_t to_seq, uint64_t workers,
                                             int background);
void ledger_index_manager_mark_rebuild_done(LedgerEngine* engine, int failed, uint64_t from_seq, uint64_t to_seq,
                                            uint64_t workers);
void ledger_index_manager_schedule_background_rebuild(LedgerEngine* engine, uint64_t from_seq);
void ledger_index_manager_schedule_tail_catchup(LedgerEngine* engine, uint64_t through_seq);
// Clears the cached manifest (snapshot install).
void ledger_index_manager_forget_cache(LedgerEngine* engine);

// Writes the query-index checkpoint set stamped seq: 0 written, already on disk, or checkpoints switched off
// (disable_query_index_checkpoints); -1 otherwise (also for seq 0 or a missing engine).
int ledger_index_manager_checkpoint_query_indexes(LedgerEngine* engine, uint64_t seq);
// Boot: loads the three indexes from the set on disk: 0 with its seq, -1 (indexes empty) otherwise.
int ledger_index_manager_load_query_indexes(LedgerEngine* engine, uint64_t* out_seq);
// Reads and validates <dir>/indexes/index_manifest.dat: 0 with its seq, -1 when absent or invalid.
int ledger_index_manager_peek_checkpoint_seq(const char* dir, uint64_t* out_seq);
// Deletes the checkpoint set in <dir>/indexes: 0 (also when the directory is missing), -1 for a missing argument.
int ledger_index_manager_remove_query_checkpoints(const char* dir);

// The set on disk as the engine last wrote or loaded it: its seq (0 = none) and whether its lineage is this
// index's (the epoch it was written under equals the current index epoch).
struct QueryIndexDiskSet {
  uint64_t seq;
  uint8_t same_lineage;
};
void ledger_index_manager_disk_set(LedgerEngine* engine, QueryIndexDiskSet* out);

// Test seam, off by default. While on, a checkpoint answers rc and, when rc is 0, records the set on disk at its
// seq minus disk_lag with the given lineage; the last seq asked for is kept in last_seq.
struct QueryIndexCheckpointTestHook {
  int enabled;
  int rc;
  uint64_t disk_lag;
  uint8_t same_lineage;
  uint64_t last_seq;
  uint32_t calls;
};
void ledger_index_manager_test_set_hook(QueryIndexCheckpointTestHook* hook);
// Test seam, unset by default: called before every chunk the checkpoint writer reads from an index (kind index),
// so a test can move the index between chunks.
typedef void (*QueryIndexChunkTestHook)(LedgerEngine* engine, uint32_t kind, void* context);
void ledger_index_manager_test_set_chunk_hook(QueryIndexChunkTestHook hook, void* context);
