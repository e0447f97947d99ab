// History segment store: numbered ".seg" files of 384-byte transaction records, the in-memory segment table,
// appends, point reads and window scans, spares and sealing, the physical purge with its manifest.
// Invariant: a record is counted (visible) only after its bytes are in place, and a purge is durable in the
// manifest before any segment leaves the table or the disk.
// Callers: the engine (open, close, admission), the committed-frame apply and query append path (appends),
// the query read API, retention and recovery (reads, scans, purge, floor).
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "foundation/ledger_crypto.h"

// ---------------------------------------------------------------------------------------------------------------
// TxnSegmentRecord: 384 bytes, little-endian, fields contiguous; never a C++ object on disk, only these offsets.
struct TxnSegmentRecord {
  static constexpr size_t TRANSFER_ID = 0;             // 32 bytes
  static constexpr size_t DEBIT_ACCOUNT_ID = 32;       // 16 bytes
  static constexpr size_t CREDIT_ACCOUNT_ID = 48;      // 16 bytes
  static constexpr size_t BATCH_SEQ = 64;              // u64
  static constexpr size_t TIMESTAMP = 72;              // u64
  static constexpr size_t AMOUNT = 80;                 // i64
  static constexpr size_t LEDGER = 88;                 // u32
  static constexpr size_t CRC = 92;                    // u32
  static constexpr size_t SOURCE_ID = 96;              // u32
  static constexpr size_t PHASE = 100;                 // u8
  static constexpr size_t FLAGS = 101;                 // u8
  static constexpr size_t TXN_ID = 102;                // 38 bytes: text, zero fill, length byte at 139
  static constexpr size_t TXN_ID_LEN = 139;            // u8
  static constexpr size_t STATUS = 140;                // u8, then 3 zero bytes
  static constexpr size_t DEBIT_CREDITS_POSTED = 144;  // i64
  static constexpr size_t DEBIT_DEBITS_POSTED = 152;   // i64
  static constexpr size_t CREDIT_CREDITS_POSTED = 160; // i64
  static constexpr size_t CREDIT_DEBITS_POSTED = 168;  // i64
  static constexpr size_t DEBIT_AVAILABLE_AFTER = 176; // i64
  static constexpr size_t CREDIT_AVAILABLE_AFTER = 184;// i64
  static constexpr size_t IDENTITY = 192;              // 32 bytes
  static constexpr size_t IDENTITY_PRESENT = 224;      // u8, then 3 zero bytes
  static constexpr size_t CURRENCY = 228;              // u32
  static constexpr size_t ITEM_INDEX = 232;            // u32
  static constexpr size_t REASON_CODE = 236;           // u32
  static constexpr size_t RESERVED = 240;              // 144 bytes, zero when built
  static constexpr size_t SEAL_TAG = 368;              // 16 bytes: the storage seal tag on disk
  static constexpr size_t SEALED_BYTES = 368;          // bytes 0..367 are encrypted under the seal
  static constexpr size_t TXN_ID_MAX = 36;
  static constexpr size_t SIZE = 384;
  uint8_t bytes[SIZE];
};
static_assert(sizeof(TxnSegmentRecord) == 384);
static_assert(TxnSegmentRecord::DEBIT_ACCOUNT_ID == TxnSegmentRecord::TRANSFER_ID + 32);
static_assert(TxnSegmentRecord::CREDIT_ACCOUNT_ID == TxnSegmentRecord::DEBIT_ACCOUNT_ID + 16);
static_assert(TxnSegmentRecord::BATCH_SEQ == TxnSegmentRecord::CREDIT_ACCOUNT_ID + 16);
static_assert(TxnSegmentRecord::TIMESTAMP == TxnSegmentRecord::BATCH_SEQ + 8);
static_assert(TxnSegmentRecord::AMOUNT == TxnSegmentRecord::TIMESTAMP + 8);
static_assert(TxnSegmentRecord::LEDGER == TxnSegmentRecord::AMOUNT + 8);
static_assert(TxnSegmentRecord::CRC == TxnSegmentRecord::LEDGER + 4);
static_assert(TxnSegmentRecord::SOURCE_ID == TxnSegmentRecord::CRC + 4);
static_assert(TxnSegmentRecord::PHASE == TxnSegmentRecord::SOURCE_ID + 4);
static_assert(TxnSegmentRecord::FLAGS == TxnSegmentRecord::PHASE + 1);
static_assert(TxnSegmentRecord::TXN_ID == TxnSegmentRecord::FLAGS + 1);
static_assert(TxnSegmentRecord::TXN_ID_LEN == TxnSegmentRecord::TXN_ID + 37);
static_assert(TxnSegmentRecord::STATUS == TxnSegmentRecord::TXN_ID + 38);
static_assert(TxnSegmentRecord::DEBIT_CREDITS_POSTED == TxnSegmentRecord::STATUS + 4);
static_assert(TxnSegmentRecord::CREDIT_AVAILABLE_AFTER == TxnSegmentRecord::DEBIT_CREDITS_POSTED + 40);
static_assert(TxnSegmentRecord::IDENTITY == TxnSegmentRecord::CREDIT_AVAILABLE_AFTER + 8);
static_assert(TxnSegmentRecord::IDENTITY_PRESENT == TxnSegmentRecord::IDENTITY + 32);
static_assert(TxnSegmentRecord::CURRENCY == TxnSegmentRecord::IDENTITY_PRESENT + 4);
static_assert(TxnSegmentRecord::ITEM_INDEX == TxnSegmentRecord::CURRENCY + 4);
static_assert(TxnSegmentRecord::REASON_CODE == TxnSegmentRecord::ITEM_INDEX + 4);
static_assert(TxnSegmentRecord::RESERVED == TxnSegmentRecord::REASON_CODE + 4);
static_assert(TxnSegmentRecord::RESERVED + 144 == TxnSegmentRecord::SIZE);
static_assert(TxnSegmentRecord::SEAL_TAG + 16 == TxnSegmentRecord::SIZE);

uint64_t txn_record_batch_seq(const TxnSegmentRecord* record);
uint32_t txn_record_item_index(const TxnSegmentRecord* record);
uint64_t txn_record_timestamp(const TxnSegmentRecord* record);
// CRC-32 of the 384 bytes with the CRC field (92..95) taken as zero; crc32_record is the same value.
uint32_t txn_record_crc32(const TxnSegmentRecord* record);
uint32_t crc32_record(const TxnSegmentRecord* record);
// 0 when the stored CRC matches, -1 otherwise (also for an absent record).
int txn_record_verify(const TxnSegmentRecord* record);

// ---------------------------------------------------------------------------------------------------------------
// Segment files.
constexpr uint32_t SEGMENT_MAGIC = 0x4C454447;  // "GDEL"
constexpr uint32_t SEGMENT_VERSION = 4;
constexpr size_t SEGMENT_HEADER_BYTES = 256;
constexpr size_t SEGMENT_SLOT_BYTES = 384;
constexpr uint32_t SEGMENT_SLOTS = 1048576;                 // header slot included
constexpr uint32_t SEGMENT_RECORDS_MAX = SEGMENT_SLOTS - 1;  // 1,048,575
constexpr uint64_t SEGMENT_FILE_BYTES = 402653184;           // SEGMENT_SLOTS x 384
constexpr uint64_t SEGMENT_ID_MAX = 0xFFFFFFFFFFULL;         // ids live in 40 bits of a location word
constexpr uint32_t SEGMENT_TABLE_MAX = 16384;
constexpr uint32_t SEGMENT_ROLL_DEFAULT = 734003;
constexpr uint8_t SEGMENT_FLAG_SEALED_RECORDS = 0x01;
constexpr uint8_t SEGMENT_PREFIX_STAMP = 0x5A;
constexpr uint64_t SEGMENT_WINDOW_BYTES = 16ULL << 20;
constexpr const char* SEGMENT_RECORD_SEAL_LABEL = "txn-segment-record";
static_assert(SEGMENT_FILE_BYTES == uint64_t{SEGMENT_SLOTS} * SEGMENT_SLOT_BYTES);

// Header byte offsets.
struct SegmentHeaderOffsets {
  static constexpr size_t MAGIC = 0;
  static constexpr size_t VERSION = 4;
  static constexpr size_t SEGMENT_ID = 8;
  static constexpr size_t LOWEST_SEQ = 16;
  static constexpr size_t HIGHEST_SEQ = 24;
  static constexpr size_t COUNT = 32;
  static constexpr size_t CRC = 36;
  static constexpr size_t FLAGS = 40;
  static constexpr size_t ZERO_246 = 246;
  static constexpr size_t PREFIX = 250;
  static constexpr size_t STAMP = 254;
  static constexpr size_t UNSORTED = 255;
};
static_assert(SegmentHeaderOffsets::UNSORTED + 1 == SEGMENT_HEADER_BYTES);

struct SegmentFileHeader {
  uint8_t bytes[SEGMENT_HEADER_BYTES];
};
static_assert(sizeof(SegmentFileHeader) == 256);

// Decoded header fields.
struct SegmentHeaderFields {
  uint32_t magic;
  uint32_t version;
  uint64_t segment_id;
  uint64_t lowest_seq;
  uint64_t highest_seq;
  uint32_t count;
  uint32_t crc;
  uint8_t flags;
  uint32_t prefix;
  uint8_t stamp;
  uint8_t unsorted;
};

// Fills all 256 bytes from the fields (zero elsewhere, magic and version as given) and finalizes.
void segment_header_encode(const SegmentHeaderFields* fields, SegmentFileHeader* header);
void segment_header_decode(const SegmentFileHeader* header, SegmentHeaderFields* fields);
void segment_header_finalize(SegmentFileHeader* header);
int segment_header_verify(const SegmentFileHeader* header);
int segment_header_format_refused(const SegmentFileHeader* header);
int segment_dir_probe_unsupported(const char* dir_path, char* text, size_t text_size, uint32_t* magic_out,
                                  uint32_t* version_out);
// "%s/%08llu.seg" into buf; the length printed (may exceed size - 1, then the name is cut).
int segment_file_path(const char* dir_path, uint64_t segment_id, char* buf, size_t size);

// ---------------------------------------------------------------------------------------------------------------
// The segment table.

// Census summary of a run of history (cached on a sealed segment; also the running totals of a census).
struct SegmentCensusSummary {
  uint64_t distinct_heads;
  uint64_t duplicate_heads;
  uint64_t records_seen;
  uint64_t lowest_timestamp;  // lowest non-zero record timestamp; 0 = none
  uint32_t has_head;
  uint64_t first_head_seq;
  uint64_t last_head_seq;
  uint8_t first_head_id[32];
  uint8_t last_head_id[32];
  uint32_t segments_from_cache;  // totals only
  uint32_t segments_read;        // totals only
};

// Scan callback (the engine's install-hidden filter): 0 hides the record.
typedef int (*SegmentScanFn)(void* user, const TxnSegmentRecord* record, uint64_t segment_id, uint32_t slot);

struct SegmentEntry {
  uint64_t segment_id;
  int32_t fd;
  uint8_t* map;
  uint64_t map_len;
  std::atomic<uint32_t> count;
  // Atomic: window scans and lookups read the bounds while an append raises them.
  std::atomic<uint64_t> lowest_seq;
  std::atomic<uint64_t> highest_seq;
  uint8_t not_appendable;  // sealed or a prepared spare
  uint8_t seal_handed_off;  // an append rolled away from it and left its seal to the append's caller
  uint8_t encrypted;
  std::atomic<uint64_t> writeback_off;  // bytes below this 16 MiB boundary are synced
  std::atomic<uint64_t> write_out_off;  // appended bytes below this had their write-out started
  std::atomic<uint8_t> sync_failed;
  uint8_t seal_refusal_logged;
  uint32_t stamped_prefix;
  uint32_t running_prefix;
  uint8_t prefix_intact;
  uint64_t prefix_max;
  uint8_t out_of_order_seen;
  uint8_t bounds_trusted;
  uint8_t unsorted;
  uint8_t plain_write;
  // Caches of a sealed segment, filled by the walks that read it whole.
  uint64_t age_lowest_ts;
  uint64_t age_highest_ts;
  uint8_t age_valid;
  SegmentCensusSummary census;
  uint8_t census_valid;
  pthread_rwlock_t lock;
  uint8_t lock_init;
  char path[320];
};

constexpr uint32_t SEGMENT_NO_ACTIVE = 0xFFFFFFFFu;
constexpr uint32_t SEGMENT_RESERVED_IDS_MAX = 64;

struct SegmentDirectory {
  SegmentEntry* table;
  uint32_t count;
  uint32_t max_segments;
  uint32_t pinned;
  uint32_t roll_records;  // a segment rolls when its next slot reaches this
  std::atomic<uint32_t> headroom;
  std::atomic<uint64_t> rollover_refusals;
  uint64_t rollover_last_log_ns;
  std::atomic<uint32_t> table_full_logged;
  std::atomic<uint32_t> near_cap_logged;
  std::atomic<uint32_t> table_full;
  std::atomic<uint32_t> active_index;  // SEGMENT_NO_ACTIVE (or >= count) when there is none
  std::atomic<uint32_t> next_slot;
  std::atomic<uint32_t> append_lock;
  char path[256];
  uint8_t encryption_on;
  StorageKey key;
  // Counters.
  std::atomic<uint64_t> record_reads;
  std::atomic<uint64_t> scan_budget_refusals;
  std::atomic<uint64_t> prefixes_derived;
  std::atomic<uint64_t> header_rewrites;
  std::atomic<uint64_t> seal_refusals;
  std::atomic<uint64_t> prealloc_refusals;
  uint64_t prealloc_last_log_ns;
  int prealloc_append_errno;  // errno of the last append target's preallocation, 0 when it succeeded
  std::atomic<uint64_t> stranded_sealed;
  std::atomic<uint64_t> boot_rewrite_bytes;
  std::atomic<uint64_t> stranded_seal_failures;
  std::atomic<uint64_t> stranded_deferred;
  std::atomic<uint64_t> adoptions;
  std::atomic<uint64_t> purge_busy;
  std::atomic<uint64_t> walk_yields;
  std::atomic<uint64_t> reads_below_floor;
  std::atomic<uint64_t> leftovers_removed;
  std::atomic<uint64_t> unlink_failures;
  std::atomic<uint64_t> floor_ahead_refusals;
  std::atomic<uint64_t> seq_prefetch_bytes;  // read-ahead of sequential slot reads
  // Append mode: 1 writes records with pwrite into a read-only mapping, 0 stores them into a writable mapping.
  // An active segment takes it when it is mapped.
  std::atomic<int> append_pwrite{1};
  uint64_t reseal_budget;
  uint64_t highest_id_seen;
  uint64_t reserved_below;
  uint8_t interim_plaintext;  // recorded, not consulted
  pthread_rwlock_t table_lock;
  uint8_t table_lock_init;
  std::atomic<uint32_t> writer_waiting;
  // Purge state.
  uint64_t purged_below;
  uint64_t purged_through;
  uint64_t purged_segments;
  uint64_t purged_bytes;
  uint64_t reserved_ids[SEGMENT_RESERVED_IDS_MAX];
  uint32_t reserved_count;
  uint8_t reserved_overflow;
  uint8_t floor_unknown;
  uint8_t marker_failed;  // the last manifest write could not write its second copy
  char marker_path[512];
  // Logical history floor (under floor_mutex) and the floor the manifest named at boot.
  std::atomic<uint64_t> floor;
  uint64_t floor_position;
  uint64_t floor_decision_time;
  uint64_t floor_export;
  uint64_t manifest_floor;
  uint64_t manifest_floor_position;
  uint64_t manifest_floor_decision_time;
  uint64_t manifest_floor_export;
  uint64_t boot_floor_id;
  pthread_mutex_t floor_mutex;
  uint8_t floor_mutex_init;
  // The floor and its position as every release of floor_mutex leaves them, for segment_dir_floor_read, which every
  // transfer's staging calls and which so takes no lock: a sequence count, odd while the pair is rewritten.
  std::atomic<uint64_t> floor_seen_seq{0};
  std::atomic<uint64_t> floor_seen{0};
  std::atomic<uint64_t> floor_seen_position{0};
  // Write-back state.
  std::atomic<uint8_t> deferred;
  std::atomic<uint8_t> pending;
  pthread_mutex_t wb_mutex;
  uint8_t wb_mutex_init;
  std::atomic<uint64_t> wb_windows;
  std::atomic<uint64_t> wb_longest_ns;
  // Statistics of the last segment_dir_sync_records.
  uint32_t sync_segments;
  uint64_t sync_bytes;
  uint64_t sync_lock_wait_ns;
  uint64_t sync_ns;
  SegmentScanFn scan_cb;
  void* scan_user;
  uint8_t defer_append_target;  // an empty directory's scan opens no append target: its first append does
};

// Directory lifecycle.
int segment_dir_init(SegmentDirectory* dir, const char* segments_path, uint32_t max_segments, uint32_t pinned);
int segment_dir_set_roll_pct(SegmentDirectory* dir, uint32_t percent);
// Sets the append mode (1 pwrite, 0 stores into the mapping) for segments mapped from now on; the previous mode.
int segment_dir_set_append_pwrite(SegmentDirectory* dir, int flag);
// What segment encryption opens from: the switch, the key's two sources as ledger_crypto_load_key reads them,
// and the interim-layout setting. The engine fills it from its configuration (segment_dir_configure_encryption).
struct SegmentEncryptionSettings {
  uint8_t enabled;            // storage_encryption_enabled
  uint8_t interim_plaintext;  // segment_interim_header_plaintext
  const char* key_hex;        // storage_encryption_key_hex
  const char* key_file;       // storage_encryption_key_file
};
// -1 without directory or settings. Off: encryption off, 0. On: loads the directory's own key (messages go to
// err); a failed load turns encryption off and answers -1. The interim-layout setting is copied in either case.
int segment_dir_set_encryption(SegmentDirectory* dir, const SegmentEncryptionSettings* settings, char* err,
                               size_t err_size);
int segment_dir_scan(SegmentDirectory* dir);
// Before the scan: an empty directory then opens no append target (no segment is created or preallocated) until
// its first append. For an engine that never writes history, such as the checkpoint's mirror, whose 384 MiB
// preallocation would otherwise be space a checkpoint needs beyond what it writes.
void segment_dir_defer_append_target(SegmentDirectory* dir, int on);
// The errno of the last append target's refused preallocation (ENOSPC on a full disk), 0 when it succeeded.
int segment_dir_append_prealloc_errno(const SegmentDirectory* dir);
int segment_dir_close(SegmentDirectory* dir);
int segment_dir_shutdown(SegmentDirectory* dir);
void segment_dir_destroy(SegmentDirectory* dir);
void segment_dir_set_scan_callback(SegmentDirectory* dir, SegmentScanFn fn, void* user);

// Locks.
void segment_dir_read_lock(SegmentDirectory* dir);
void segment_dir_read_lock_walk(SegmentDirectory* dir);
void segment_dir_read_unlock(SegmentDirectory* dir);
uint32_t segment_dir_walk_next(SegmentDirectory* dir, uint32_t index);

// Spares, activation, sealing and rolling.
void segment_seal(SegmentDirectory* dir, uint32_t index);
int segment_dir_roll(SegmentDirectory* dir);
int segment_table_near_cap(uint32_t in_use, uint32_t max_segments);

// Appends.
int segment_write_txn_batch(SegmentDirectory* dir, const TxnSegmentRecord* records, uint32_t k,
                            uint64_t* segment_ids_out, uint32_t* slots_out);
// The same append with the records given by address (they need not be contiguous): k record pointers, none null.
int segment_write_txn_gather(SegmentDirectory* dir, const TxnSegmentRecord* const* records, uint32_t k,
                             uint64_t* segment_ids_out, uint32_t* slots_out);
// The write-back of the 16 MiB windows an append completed, left to its caller (end 0: nothing to write back),
// and the bytes the append wrote through the file, whose write-out it starts (start_len 0: none). An append that
// rolled onto the next segment leaves the seal of the one it left (seal_segment_id, 0: none) and the top-up of
// the spares (top_up) to the same call: they sync several times, and the next append need not wait for them.
struct SegmentWriteback {
  uint64_t segment_id = 0;
  uint64_t end = 0;
  uint64_t start_off = 0;
  uint64_t start_len = 0;
  uint64_t seal_segment_id = 0;
  uint8_t top_up = 0;
};
// Whether a hand-off leaves a sync to run: a window, a seal or a top-up (the write-out start alone needs none).
inline bool segment_writeback_syncs(const SegmentWriteback& w) {
  return w.end != 0 || w.seal_segment_id != 0 || w.top_up != 0;
}
// segment_write_txn_gather, except that the window write-back (a sync of up to 16 MiB) and a roll's seal and spare
// top-up are handed to the caller in *writeback instead of run: appends made in turn run them with
// segment_dir_writeback after passing the turn on. That call also starts the write-out of the append's own bytes,
// so a window's sync later finds little left to write. Until the seal runs, the segment left behind takes no
// append and counts as unsealed: a record sync covers it, a purge seals it first, and a close seals it.
int segment_write_txn_gather_deferred(SegmentDirectory* dir, const TxnSegmentRecord* const* records, uint32_t k,
                                      uint64_t* segment_ids_out, uint32_t* slots_out, SegmentWriteback* writeback);
void segment_dir_writeback(SegmentDirectory* dir, const SegmentWriteback* writeback);
int segment_write_txn(SegmentDirectory* dir, const TxnSegmentRecord* record);
uint64_t segment_dir_append_room(SegmentDirectory* dir);
int segment_dir_reserve_short(SegmentDirectory* dir, uint64_t wanted);
int segment_dir_admission_blocked(SegmentDirectory* dir);
uint32_t segment_roll_records_for_pct(uint32_t percent);
uint32_t segment_dir_writeback_completed(SegmentDirectory* dir);
int segment_dir_sync_records(SegmentDirectory* dir);
// Location word kept by the partition index: segment id << 24 | slot.
inline uint64_t segment_location_word(uint64_t segment_id, uint32_t slot) { return (segment_id << 24) | slot; }

// Reads and window scans.
enum SegmentReadResult : int {
  SEGMENT_READ_OK = 0,
  SEGMENT_READ_NOT_FOUND = -1,
  SEGMENT_READ_DAMAGED = -2,
  SEGMENT_READ_PURGED = -3,
};

struct SegmentPageHeap {
  TxnSegmentRecord* records;
  uint32_t capacity;
  uint32_t count;
  uint8_t heap_mode;
};

int segment_read_record(SegmentDirectory* dir, uint64_t segment_id, uint32_t slot, TxnSegmentRecord* out);
void segment_page_init(SegmentPageHeap* page, TxnSegmentRecord* records, uint32_t capacity);
int segment_page_offer(SegmentPageHeap* page, const TxnSegmentRecord* record);
int segment_page_past(const SegmentPageHeap* page, uint64_t batch_seq);
int segment_page_wants_segment(const SegmentPageHeap* page, const SegmentEntry* entry);
uint32_t segment_page_finish(SegmentPageHeap* page);
uint32_t segment_scan_sorted_prefix(const SegmentEntry* entry, uint32_t n);
int segment_scan_all(SegmentDirectory* dir, uint64_t from_seq, uint32_t from_index, uint64_t to_seq,
                     uint32_t capacity, TxnSegmentRecord* records, uint32_t* count_out);
int segment_scan_all_locked(SegmentDirectory* dir, uint64_t from_seq, uint32_t from_index, uint64_t to_seq,
                            uint32_t capacity, TxnSegmentRecord* records, uint32_t* count_out);

// Account scan filter: (record, context, account-id xor, floor covers record) -> non-zero accepts.
typedef int (*SegmentAccountFilterFn)(const TxnSegmentRecord* record, void* context, uint64_t id_xor,
                                      int floor_covers);
int segment_scan_account(SegmentDirectory* dir, SegmentAccountFilterFn filter, void* filter_context,
                         uint64_t from_seq, uint32_t from_index, uint64_t to_seq, uint64_t account_lo,
                         uint64_t account_hi, uint32_t ledger, uint32_t currency, uint32_t capacity,
                         TxnSegmentRecord* records, uint32_t* count_out);
int segment_scan_account_budgeted(SegmentDirectory* dir, SegmentAccountFilterFn filter, void* filter_context,
                                  uint64_t from_seq, uint32_t from_index, uint64_t to_seq, uint64_t account_lo,
                                  uint64_t account_hi, uint32_t ledger, uint32_t currency, uint32_t capacity,
                                  TxnSegmentRecord* records, uint32_t* count_out, uint64_t budget,
                                  uint64_t* visited_out, uint8_t* truncated_out, uint64_t* last_seq_out,
                                  uint32_t* last_index_out);
int segment_dir_scan_in_order(SegmentDirectory* dir, uint64_t from_seq, uint64_t to_seq);
uint64_t segment_dir_budget_sound(SegmentDirectory* dir, uint64_t budget, uint64_t from_seq, uint64_t to_seq,
                                  const char* scan_name);

// Purge, purge manifest and history floor.
constexpr uint32_t HISTORY_PURGE_MAGIC = 0x47525048;  // "HPRG"
constexpr uint32_t HISTORY_PURGE_VERSION = 3;
constexpr size_t HISTORY_PURGE_MANIFEST_BYTES = 128;
constexpr const char* HISTORY_PURGE_FILE = "history_purge.dat";
// The manifest's second copy, kept in the snapshot directory.
constexpr const char* HISTORY_PURGE_MARKER_FILE = "history_purge.marker";

struct HistoryPurgeManifest {
  uint32_t version;
  uint64_t purged_below;
  uint64_t purged_through;
  uint64_t segments_purged;
  uint64_t written_ms;
  uint64_t floor;
  uint64_t floor_position;
  uint64_t floor_decision_time;
  uint64_t floor_export;
  uint64_t bytes_purged;
};
void history_purge_manifest_encode(const HistoryPurgeManifest* manifest, uint8_t out[HISTORY_PURGE_MANIFEST_BYTES]);

struct SegmentPurgeCandidate {
  uint64_t segment_id;
  uint64_t lowest_seq;
  uint64_t highest_seq;
  uint32_t count;
  uint64_t mtime_s;
  uint64_t file_bytes;
  uint8_t bounds_trusted;
};

struct SegmentPurgeResult {
  uint32_t purged;
  uint32_t offered;
  uint64_t bytes_freed;
  uint64_t purged_below;
  uint64_t purged_through;
  uint8_t busy;
  uint8_t blocked;
  uint8_t manifest_failed;
  uint64_t blocking_id;
};

// Retention's decision for one candidate: non-zero releases it, 0 stops the purge there.
typedef int (*SegmentPurgeEligibleFn)(void* context, const SegmentPurgeCandidate* candidate);

void segment_dir_set_purge_marker(SegmentDirectory* dir, const char* path);
int segment_purge_prefix(SegmentDirectory* dir, uint32_t max_segments, SegmentPurgeEligibleFn eligible,
                         void* context, SegmentPurgeResult* result);
uint64_t segment_dir_purged_below_id(const SegmentDirectory* dir);
uint64_t segment_dir_purged_through_seq(const SegmentDirectory* dir);
int segment_dir_advance_history_floor(SegmentDirectory* dir, uint64_t floor, uint64_t position,
                                      uint64_t decision_time, uint64_t export_floor, int persist);
int segment_dir_persist_floor(SegmentDirectory* dir);
// The logical history floor and the log position recorded with it, read together (0 and 0 for no directory).
void segment_dir_floor_read(SegmentDirectory* dir, uint64_t* floor, uint64_t* position);
// The hybrid-clock time the floor was decided at and the export floor recorded with it, read together.
void segment_dir_floor_decision_read(SegmentDirectory* dir, uint64_t* decision_hlc, uint64_t* export_floor);
// Segments and bytes the purges removed, as the purge manifest counts them.
uint64_t segment_dir_purged_segments_total(const SegmentDirectory* dir);
uint64_t segment_dir_purged_bytes_total(const SegmentDirectory* dir);
int segment_dir_reconcile_manifest_floor(SegmentDirectory* dir, uint64_t recovered_log_end);
int segment_manifest_clear_logical_floor(const char* manifest_path, uint64_t* old_floor_out);

// Adopted history segments.
int segment_dir_reserve_ids(SegmentDirectory* dir, uint64_t n, uint64_t* first_out, uint64_t* end_out);
void segment_dir_raise_reserved_below(SegmentDirectory* dir, uint64_t id);
int segment_dir_adopt_sealed(SegmentDirectory* dir, uint64_t segment_id, const TxnSegmentRecord* records,
                             uint32_t k);
int segment_dir_drop_adopted(SegmentDirectory* dir, uint64_t first, uint64_t end, uint32_t* removed_out);

// History walks for replication, retention and census.
struct SegmentHistoryKey {
  uint64_t batch_seq;
  uint32_t index;
  uint8_t kind;
  uint8_t zero[3];
  uint8_t first_account[16];
  uint8_t second_account[16];
  uint8_t transfer_id[32];
  uint64_t segment_id;
  uint32_t slot;
  uint8_t zero2[4];
};
typedef int (*SegmentHistoryRecordFn)(void* context, uint64_t segment_id, uint32_t slot,
                                      const TxnSegmentRecord* record);
typedef int (*SegmentHistoryStopFn)(void* context);
// Page filter, given each record with its location: record absent = progress call (negative stops); negative
// stops, 0 skips, positive accepts.
typedef int (*SegmentHistoryFilterFn)(void* context, const TxnSegmentRecord* record, uint64_t segment_id,
                                      uint32_t slot);
// Census progress: non-zero stops the census.
typedef int (*SegmentCensusProgressFn)(void* context, uint64_t records_seen, uint64_t merge_value);

int segment_history_digest_scan_ex(SegmentDirectory* dir, uint64_t from_seq, uint64_t to_seq,
                                   SegmentHistoryRecordFn record_cb, SegmentHistoryStopFn stop_cb, void* context,
                                   uint64_t* visited_out);
int segment_history_digest_scan(SegmentDirectory* dir, uint64_t from_seq, uint64_t to_seq,
                                SegmentHistoryRecordFn record_cb, void* context, uint64_t* visited_out);
uint8_t segment_history_key_of(SegmentHistoryKey* key, const TxnSegmentRecord* record, uint64_t segment_id,
                               uint32_t slot);
int segment_history_key_cmp(const SegmentHistoryKey* a, const SegmentHistoryKey* b);
int segment_history_page(SegmentDirectory* dir, uint64_t from_seq, uint64_t to_seq, const SegmentHistoryKey* resume,
                         uint32_t capacity, SegmentHistoryFilterFn filter, void* context, TxnSegmentRecord* records,
                         SegmentHistoryKey* keys, uint32_t* count_out, uint8_t* more_out, uint64_t* visited_out);
int segment_history_age_scan(SegmentDirectory* dir, uint64_t from_seq, uint64_t to_seq, uint64_t young_cutoff,
                             uint64_t old_cutoff, uint32_t segment_budget, uint64_t* first_young_out,
                             uint64_t* last_old_out, uint64_t* resume_out, uint64_t* visited_out);
int segment_head_census_scan(SegmentDirectory* dir, uint64_t from_seq, uint64_t to_seq, const uint64_t* excluded_lower,
                             const uint64_t* excluded_upper, uint32_t excluded_count, SegmentCensusProgressFn progress,
                             void* context, SegmentCensusSummary* totals);
uint32_t segment_dir_physical_lag(SegmentDirectory* dir, uint64_t* bytes_out);

// Test seams: never installed by the program.
// Called after an append's records are published (count and next slot stored).
typedef void (*SegmentAppendPublishedHook)(SegmentDirectory* dir, uint64_t segment_id, uint32_t first_slot,
                                           uint32_t records);
extern SegmentAppendPublishedHook g_segment_append_published_hook;
// Called by the purge after its manifest is durable (1), after the table change (2), after the first unlink (3).
typedef void (*SegmentPurgeFaultHook)(int step);
extern SegmentPurgeFaultHook g_segment_purge_fault_hook;
// Range-sync hook: phase 0 before (non-zero fails with EIO), phase 1 after.
typedef int (*SegmentRangeSyncHook)(const SegmentEntry* entry, uint64_t offset, uint64_t length, int phase);
extern SegmentRangeSyncHook g_segment_range_sync_hook;
// Walks read slot by slot instead of through a stream.
void segment_test_scan_force_mmap(int flag);
// Bytes of read-ahead the directory's sequential slot reads asked for.
uint64_t segment_seq_prefetch_bytes(const SegmentDirectory* dir);
