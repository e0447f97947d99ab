// The index cold tier: one store per query index kind, holding the references the hot index evicted as
// immutable, sorted run files (`run-%020llu.crun`) with a durable prune floor (`prune.floor`); keyed and range
// scans over them, a process-wide descriptor budget for scans, and the maintenance operations (compaction,
// prunes, the retain rewrite, truncation).
// Invariant: derived data fails closed: damage found at open or by a read is counted and makes every read of the
// tier refuse (the caller takes the segment scan) until the query indexes are rebuilt; a scan delivers every
// matching reference or reports failure, never a silently partial result; files leave the disk only after they
// left the run list.
// Callers: the index builder (append, compaction), the read API (scan), checkpoints (prune below), recovery and
// rebuilds (prune at or above, retain, truncate), engine open and shutdown.
#pragma once

#include <stdint.h>

#include <atomic>
#include <mutex>

// The run file and the prune floor open with their magic and then their version.
constexpr uint32_t COLD_RUN_MAGIC = 0x314E5243;  // "CRN1"
constexpr uint16_t COLD_RUN_VERSION = 1;
constexpr uint32_t COLD_FLOOR_MAGIC = 0x52464C43;  // "CLFR"
constexpr uint32_t COLD_FLOOR_VERSION = 1;
constexpr uint32_t COLD_RUN_HEADER_BYTES = 96;
constexpr uint32_t COLD_BLOOM_BYTES = 512;
constexpr uint32_t COLD_PATH_MAX = 512;

// Write classes of the write counters.
enum : uint32_t { COLD_WRITE_SPILL = 0, COLD_WRITE_COMPACTION = 1, COLD_WRITE_REWRITE = 2 };

struct ColdRunMeta {
  uint64_t run_seq;
  uint64_t min_seq;
  uint64_t max_seq;
  uint64_t count;
  uint8_t has_bloom;
  uint8_t bad;
  uint8_t bloom[COLD_BLOOM_BYTES];
};

struct ColdOpenStats {
  uint64_t open_ns;
  uint32_t runs_loaded;
  uint32_t damaged_at_open;
  uint64_t run_bytes;
  uint64_t header_bytes_read;
};
static_assert(sizeof(ColdOpenStats) == 32);

typedef void (*ColdBadRunHook)(void* context);

struct StorageKey;

struct IndexColdStore {
  char dir[COLD_PATH_MAX] = {};
  const StorageKey* storage_key = nullptr;  // the owner's, given at open; null: runs are written and read plain
  uint32_t ref_size = 0;
  uint32_t seq_offset = 0;
  uint32_t key_offset = 0;
  uint32_t key_len = 0;
  std::mutex list_lock;
  std::mutex maint_lock;
  ColdRunMeta* runs = nullptr;
  uint32_t run_count = 0;
  uint32_t run_capacity = 0;
  uint64_t next_run_seq = 0;
  uint64_t record_count = 0;
  uint64_t prune_floor = 0;
  uint64_t list_generation = 0;
  uint32_t active_rewrites = 0;
  std::atomic<uint64_t> scan_list_changed{0};
  std::atomic<uint64_t> write_bytes[3] = {};
  std::atomic<uint64_t> write_runs[3] = {};
  std::atomic<uint64_t> spill_skipped{0};
  std::atomic<uint64_t> scan_failures{0};
  uint32_t damage_count = 0;
  uint8_t floor_damaged = 0;
  std::atomic<uint64_t> floor_save_failures{0};
  uint64_t highest_listed_at_open = 0;  // all ones when the listing failed
  uint32_t bad_runs = 0;
  ColdBadRunHook bad_hook = nullptr;
  void* bad_hook_context = nullptr;
  ColdOpenStats open_stats = {};
  std::atomic<uint32_t> open{0};
  std::atomic<uint64_t> paced_windows{0};  // write-back windows of the paced run writer
  std::atomic<uint64_t> full_sorts{0};     // opens that sorted the whole run list
  std::atomic<uint32_t> open_workers{0};   // threads (the caller included) the last open loaded headers with
};

// Opens the store of one kind under cold_dir/kind: 0, or -1 for a missing argument or directories that cannot be
// made. Damage found while opening only marks the tier. Until it is closed the store seals new runs with key and
// opens sealed ones with it (the owner keeps the key alive that long); with null it writes plain runs, and a read
// of a sealed run fails and marks the run bad.
int ledger_cold_store_open(IndexColdStore* store, const char* cold_dir, const StorageKey* key, const char* kind,
                           uint32_t ref_size, uint32_t seq_offset, uint32_t key_offset, uint32_t key_len);
void ledger_cold_store_close(IndexColdStore* store);
void ledger_cold_store_set_bad_hook(IndexColdStore* store, ColdBadRunHook hook, void* context);
// Stores a batch of evicted references (any order) as one new run: 0 (also when nothing is left above the prune
// floor), -1 on failure (the caller counts those references lost to the tier).
int ledger_cold_store_append_run(IndexColdStore* store, const void* refs, uint64_t count);
// Bad runs plus damage count; non-zero means reads of the tier refuse.
uint32_t ledger_cold_store_damaged(const IndexColdStore* store);

void ledger_cold_store_open_stats(const IndexColdStore* store, ColdOpenStats* out);
uint64_t ledger_cold_store_record_count(IndexColdStore* store);
uint32_t ledger_cold_store_run_count(IndexColdStore* store);
uint64_t ledger_cold_store_bytes(IndexColdStore* store);
uint64_t ledger_cold_store_min_seq(IndexColdStore* store);
uint64_t ledger_cold_store_max_seq(IndexColdStore* store);
uint64_t ledger_cold_store_write_bytes(const IndexColdStore* store, uint32_t write_class);
uint64_t ledger_cold_store_write_runs(const IndexColdStore* store, uint32_t write_class);
uint64_t ledger_cold_store_spill_skipped(const IndexColdStore* store);
uint64_t ledger_cold_store_floor_persist_failures(const IndexColdStore* store);
uint64_t ledger_cold_test_paced_windows(const IndexColdStore* store);

// Scans: emit(ctx, record) for every reference with after_seq < seq <= upto_seq (0 = no bound) and, for a keyed
// store given a key, whose key equals it. 0 when the tier was read completely, -1 otherwise.
typedef void (*ColdScanEmit)(void* context, const void* record);
int ledger_cold_store_scan(IndexColdStore* store, uint64_t after_seq, uint64_t upto_seq, const void* key,
                           ColdScanEmit emit, void* context);
void ledger_cold_scan_fd_limits_set(uint32_t per_scan, uint32_t budget);
uint32_t ledger_cold_scan_fds_per_scan(void);
uint32_t ledger_cold_scan_fd_budget(void);
uint32_t ledger_cold_scan_fds_in_use(void);
uint32_t ledger_cold_scan_fds_peak(void);
uint32_t ledger_cold_scan_fds_peak_reset(void);
uint64_t ledger_cold_scan_fd_budget_exhausted_total(void);
uint64_t ledger_cold_store_scan_list_changed(const IndexColdStore* store);
uint64_t ledger_cold_store_scan_failures(const IndexColdStore* store);

// Maintenance, under the store's maintenance lock.
// Merges at most one group of small runs: the net number of runs removed (0 also when busy or on failure).
int ledger_cold_store_compact(IndexColdStore* store, uint64_t small_below, uint64_t max_records);
// Deletes every run with min seq >= seq; *straddles (optional) = 1 when a kept run still reaches seq.
uint32_t ledger_cold_store_prune_at_or_above(IndexColdStore* store, uint64_t seq, int* straddles);
// Leaves only references with seq < seq (straddling runs are rewritten durably); limit 0 = no bound on the
// references one rewrite may read. 0, or -1.
int ledger_cold_store_retain_below(IndexColdStore* store, uint64_t seq, uint64_t limit);
// Raises the durable prune floor to seq and deletes the runs wholly at or below it: the number deleted.
uint32_t ledger_cold_store_prune_below(IndexColdStore* store, uint64_t seq);
// Deletes every run, clearing bad marks and, where possible, the damage.
void ledger_cold_store_truncate(IndexColdStore* store);

// Test seams, inert unless a test sets them.
uint64_t ledger_cold_test_full_sorts(const IndexColdStore* store);
void ledger_cold_test_rewrite_cap(uint64_t cap);
void ledger_cold_test_rewrite_crash_stage(int stage);
