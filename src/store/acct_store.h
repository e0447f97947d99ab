// Account store: the checkpoint accounts.dat, the change log accounts.meta.log and the account history log
// accounts.history.log of one meta directory, reached through a handle opened once for that directory, with the
// record types they share with the rest of the system.
// Invariant: an account change is acknowledged only after its record is durable; readers cut or stop at a torn
// tail and fail on damage; a format version this build does not read is refused, never skipped.
// Callers: the engine (opens the handle, appends, history reads), boot recovery and checkpoints (loads).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "foundation/ledger_crypto.h"
#include "foundation/ledger_endian.h"

// ---------------------------------------------------------------------------------------------------------------
// AccountRecord: 128 bytes, little-endian; the unit of the account directory, the snapshot's account array and,
// as a store image, of accounts.dat and accounts.meta.log. Fields are reached only through these offsets.
struct AccountRecord {
  static constexpr size_t ID = 0;                // 16 bytes: low 64 bits at 0, high at 8
  static constexpr size_t LEDGER = 16;           // u32
  static constexpr size_t CURRENCY = 20;         // u32
  static constexpr size_t TIER = 24;             // u16
  static constexpr size_t FLAGS = 26;            // u16
  static constexpr size_t ZERO_28 = 28;          // 4 zero bytes
  static constexpr size_t CREDITS_POSTED = 32;   // i64
  static constexpr size_t DEBITS_POSTED = 40;    // i64
  static constexpr size_t CREDITS_PENDING = 48;  // i64
  static constexpr size_t DEBITS_PENDING = 56;   // i64
  static constexpr size_t LIMIT_LOW = 64;        // i64
  static constexpr size_t LIMIT_HIGH = 72;       // i64
  static constexpr size_t RECORD_SEQ = 80;       // u64
  static constexpr size_t UNUSED_88 = 88;        // 8 bytes, zero in the store's files
  static constexpr size_t CREATED_AT = 96;       // u64 HlcTimestamp
  static constexpr size_t ZERO_104 = 104;        // u8
  static constexpr size_t HAS_VALUE = 105;       // u8
  static constexpr size_t CREATION_STATE = 106;  // u8: bit 0 fingerprint present, bit 1 created inactive
  static constexpr size_t FINGERPRINT = 107;     // 5 bytes: low 40 bits of the creation mix
  static constexpr size_t VALUE = 112;           // u64
  static constexpr size_t ZERO_120 = 120;        // 8 zero bytes
  static constexpr size_t SIZE = 128;
  uint8_t bytes[SIZE];
};
static_assert(sizeof(AccountRecord) == 128);

constexpr uint16_t ACCOUNT_FLAG_DEBIT_NORMAL = 0x0001;
constexpr uint16_t ACCOUNT_FLAG_CREDIT_NORMAL = 0x0002;
constexpr uint16_t ACCOUNT_FLAG_CONTROL = 0x0004;
constexpr uint16_t ACCOUNT_FLAG_SETTLEMENT = 0x0008;
constexpr uint16_t ACCOUNT_FLAG_ALLOW_NEGATIVE = 0x0010;
constexpr uint16_t ACCOUNT_FLAG_CLOSED = 0x0020;
constexpr uint16_t ACCOUNT_FLAG_NO_DEBITS = 0x0040;
constexpr uint16_t ACCOUNT_FLAG_NO_CREDITS = 0x0080;
constexpr uint16_t ACCOUNT_FLAG_INACTIVE = 0x0100;

// Names an account: every lookup of the store compares the id and the ledger-and-currency word.
struct AccountKey {
  uint64_t id_lo;
  uint64_t id_hi;
  uint32_t ledger;
  uint32_t currency;
};

// Little-endian field access on an account record; inline because the write path reads and writes fields of
// two records for every transfer.
inline uint64_t acct_get_u64(const AccountRecord* r, size_t off) { return get_u64le(r->bytes + off); }
inline void acct_put_u64(AccountRecord* r, size_t off, uint64_t v) { put_u64le(r->bytes + off, v); }
inline uint32_t acct_get_u32(const AccountRecord* r, size_t off) { return get_u32le(r->bytes + off); }
inline void acct_put_u32(AccountRecord* r, size_t off, uint32_t v) { put_u32le(r->bytes + off, v); }
inline uint16_t acct_get_u16(const AccountRecord* r, size_t off) { return get_u16le(r->bytes + off); }
inline void acct_put_u16(AccountRecord* r, size_t off, uint16_t v) { put_u16le(r->bytes + off, v); }
inline AccountKey acct_record_key(const AccountRecord* r) {
  AccountKey k{};
  k.id_lo = acct_get_u64(r, AccountRecord::ID);
  k.id_hi = acct_get_u64(r, AccountRecord::ID + 8);
  k.ledger = acct_get_u32(r, AccountRecord::LEDGER);
  k.currency = acct_get_u32(r, AccountRecord::CURRENCY);
  return k;
}
inline int acct_key_equal(const AccountKey* a, const AccountKey* b) {
  return a->id_lo == b->id_lo && a->id_hi == b->id_hi && a->ledger == b->ledger && a->currency == b->currency;
}
// The record with the balances, record seq and the bytes the store never uses set to zero.
void acct_store_image(const AccountRecord* in, AccountRecord* out);
// What an update record changes on the account it names: the two limits and the inactive bit. Both the limit
// update and the activation write the account's whole current record, so the last one holds both as they are;
// the other flags, the creation fields and everything else never change after creation and are left alone.
void acct_store_update_apply(AccountRecord* account, const AccountRecord* image);
// The 64-bit mix of the creation-time limits; the record keeps its low 40 bits.
uint64_t acct_creation_fingerprint_mix(int64_t limit_low, int64_t limit_high);

// ---------------------------------------------------------------------------------------------------------------
// AccountHistoryEvent: 80 bytes, stored as is (after normal form).
struct AccountHistoryEvent {
  static constexpr size_t TIMESTAMP = 0;       // u64
  static constexpr size_t LEDGER = 8;          // u32
  static constexpr size_t CURRENCY = 12;       // u32
  static constexpr size_t ID = 16;             // 16 bytes
  static constexpr size_t OLD_LIMIT_LOW = 32;  // i64
  static constexpr size_t OLD_LIMIT_HIGH = 40; // i64
  static constexpr size_t NEW_LIMIT_LOW = 48;  // i64
  static constexpr size_t NEW_LIMIT_HIGH = 56; // i64
  static constexpr size_t VALUE = 64;          // u64
  static constexpr size_t KIND = 72;           // u8
  static constexpr size_t WHICH_LIMIT = 73;    // u8
  static constexpr size_t HAS_VALUE = 74;      // u8
  static constexpr size_t ZERO_75 = 75;        // 5 zero bytes
  static constexpr size_t SIZE = 80;
  uint8_t bytes[SIZE];
};
static_assert(sizeof(AccountHistoryEvent) == 80);

enum AccountHistoryKind : uint8_t {
  ACCOUNT_HISTORY_CREATE = 1,
  ACCOUNT_HISTORY_LIMIT_UPDATE = 2,
};

enum AccountMetaOp : uint8_t {
  ACCOUNT_META_CREATE = 1,
  ACCOUNT_META_UPDATE = 2,
};

// Where an event's frame is in the log; orders by frame seq, then event index. Frame seq 0 = unpositioned.
struct AccountHistoryPosition {
  uint64_t frame_seq;
  uint32_t event_index;
  uint32_t flags;  // bit 0: node-local
};
constexpr uint32_t ACCOUNT_HISTORY_POS_NODE_LOCAL = 0x1;

inline uint64_t acct_event_get_u64(const AccountHistoryEvent* e, size_t off) { return get_u64le(e->bytes + off); }
inline void acct_event_put_u64(AccountHistoryEvent* e, size_t off, uint64_t v) { put_u64le(e->bytes + off, v); }
inline uint32_t acct_event_get_u32(const AccountHistoryEvent* e, size_t off) { return get_u32le(e->bytes + off); }
inline void acct_event_put_u32(AccountHistoryEvent* e, size_t off, uint32_t v) { put_u32le(e->bytes + off, v); }
AccountKey acct_event_key(const AccountHistoryEvent* e);
// Bytes 75..79 zero, and the value zero when has-value is 0.
void acct_event_normalize(AccountHistoryEvent* e);

// ---------------------------------------------------------------------------------------------------------------
// File formats.
constexpr uint32_t ACCT_CHECKPOINT_MAGIC = 0x4C414354;
constexpr uint8_t ACCT_CHECKPOINT_VERSION = 2;
constexpr size_t ACCT_CHECKPOINT_HEADER_SIZE = 64;
constexpr size_t ACCT_CKPT_OFF_MAGIC = 0;
constexpr size_t ACCT_CKPT_OFF_VERSION = 4;
constexpr size_t ACCT_CKPT_OFF_FLAGS = 5;
constexpr size_t ACCT_CKPT_OFF_COUNT = 8;
constexpr size_t ACCT_CKPT_OFF_CRC = 12;
constexpr size_t ACCT_CKPT_OFF_TAG = 16;
constexpr size_t ACCT_CKPT_OFF_NONCE = 48;
constexpr size_t ACCT_CKPT_OFF_LABEL = 56;
// After its images a checkpoint ends in a trailer: a magic and the CRC-32 of the header and the images as
// stored, so that damage to plain images is seen. Readers never read past the images before it existed, and
// a checkpoint without it (an older writer's) still loads.
constexpr uint32_t ACCT_CHECKPOINT_TRAILER_MAGIC = 0x4C41434B;
constexpr size_t ACCT_CHECKPOINT_TRAILER_SIZE = 8;

constexpr uint32_t ACCT_META_MAGIC = 0x4C414D45;
constexpr uint8_t ACCT_META_VERSION = 2;
constexpr size_t ACCT_META_HEADER_SIZE = 24;
constexpr size_t ACCT_META_OFF_MAGIC = 0;
constexpr size_t ACCT_META_OFF_VERSION = 4;
constexpr size_t ACCT_META_OFF_OP = 5;
constexpr size_t ACCT_META_OFF_FLAGS = 6;
constexpr size_t ACCT_META_OFF_SEQ = 8;
constexpr size_t ACCT_META_OFF_CRC = 16;
constexpr size_t ACCT_META_RECORD_SIZE = 152;
constexpr size_t ACCT_META_RECORD_SIZE_SEALED = 168;
static_assert(ACCT_META_HEADER_SIZE + AccountRecord::SIZE == ACCT_META_RECORD_SIZE);
static_assert(ACCT_META_RECORD_SIZE + 16 == ACCT_META_RECORD_SIZE_SEALED);

constexpr uint32_t ACCT_HISTORY_MAGIC = 0x4C41484D;
constexpr uint8_t ACCT_HISTORY_VERSION = 3;
constexpr uint8_t ACCT_HISTORY_VERSION_OLD = 2;
constexpr size_t ACCT_HIST_OFF_MAGIC = 0;
constexpr size_t ACCT_HIST_OFF_VERSION = 4;
constexpr size_t ACCT_HIST_OFF_FLAGS = 5;
constexpr size_t ACCT_HIST_OFF_CRC = 8;
constexpr size_t ACCT_HIST_OFF_INDEX = 12;
constexpr size_t ACCT_HIST_OFF_NONCE = 16;
constexpr size_t ACCT_HIST_OFF_FRAME_SEQ = 24;
constexpr size_t ACCT_HIST_HEADER_V2 = 24;
constexpr size_t ACCT_HIST_HEADER_V3 = 32;
constexpr uint8_t ACCT_HIST_FLAG_SEALED = 0x1;
constexpr uint8_t ACCT_HIST_FLAG_NODE_LOCAL = 0x2;
constexpr size_t ACCT_HIST_RECORD_V3 = 112;
constexpr size_t ACCT_HIST_RECORD_V3_SEALED = 128;
constexpr size_t ACCT_HIST_RECORD_V2 = 104;
constexpr size_t ACCT_HIST_RECORD_V2_SEALED = 120;
constexpr size_t ACCT_SEAL_TAG_KEPT = 16;
static_assert(ACCT_HIST_HEADER_V3 + AccountHistoryEvent::SIZE == ACCT_HIST_RECORD_V3);
static_assert(ACCT_HIST_HEADER_V2 + AccountHistoryEvent::SIZE == ACCT_HIST_RECORD_V2);

constexpr uint32_t HISTORY_CUT_MAGIC = 0x4C414843;
constexpr uint32_t HISTORY_CUT_VERSION = 1;
constexpr size_t HISTORY_CUT_RECORD_SIZE = 56;

// The directory the store lives in is joined into fixed buffers of this size; a longer one is refused.
constexpr size_t ACCT_STORE_PATH_MAX = 512;

// One account store: the files of one meta directory, the lock every operation on them takes (not recursive;
// "_locked" functions expect it held) and what is kept in memory over them (the change log's tail, the history
// index, the cut guard, the older-log replay buffer). Open one handle per directory: two handles over one
// directory would not serialise against each other. Handles over different directories share nothing.
struct AcctStore;

// A handle over dir (copied) that seals and opens records with key (kept, not copied: the owner's key outlives
// the handle; null: storage encryption off, plain records written and sealed ones refused). None when dir is
// absent or memory runs out. Touches no file.
AcctStore* acct_store_open(const char* dir, const StorageKey* key);
// Frees the handle and everything it holds in memory; the files stay. None: nothing to do.
void acct_store_close(AcctStore* store);
// The directory the handle was opened over.
const char* acct_store_dir(const AcctStore* store);
// The handle's lock, for callers of the "_locked" functions.
void acct_store_lock(AcctStore* store);
void acct_store_unlock(AcctStore* store);

// Nonce of a checkpoint or history seal: a fresh counter value XOR the real-time clock XOR the pid << 32.
uint64_t acct_store_seal_nonce(void);

// ---------------------------------------------------------------------------------------------------------------
// Format probes (headers only).
int acct_store_probe_unsupported(AcctStore* store, char* path_out, size_t path_out_size, uint32_t* found_version,
                                 uint32_t* supported_version);
int acct_store_history_max_version(const char* history_path, uint32_t* version_out);
int acct_store_history_needs_migration(AcctStore* store);

// ---------------------------------------------------------------------------------------------------------------
// Checkpoint and change log.
int acct_store_write(AcctStore* store, const AccountRecord* records, uint32_t count);
int acct_store_write_labeled(AcctStore* store, const AccountRecord* records, uint32_t count, uint64_t label);
int acct_store_write_locked(AcctStore* store, const AccountRecord* records, uint32_t count, uint64_t label);
int acct_store_read_checkpoint(AcctStore* store, AccountRecord* records, uint32_t capacity, uint32_t* count_out,
                               uint64_t* label_out);
int acct_store_replay_meta_log(AcctStore* store, AccountRecord* records, uint32_t capacity, uint32_t* count_inout);
int acct_store_read(AcctStore* store, AccountRecord* records, uint32_t capacity);
int acct_store_append(AcctStore* store, const AccountRecord* record);
int acct_store_append_update(AcctStore* store, const AccountRecord* record);
int acct_store_append_batch(AcctStore* store, const AccountRecord* records, uint32_t count);
int acct_store_checkpoint_find(AcctStore* store, AccountRecord* record_out, uint64_t* label_out, const AccountKey* key);
int acct_store_exists(AcctStore* store);
uint64_t acct_store_signature(AcctStore* store);
int acct_store_meta_log_size(AcctStore* store, uint64_t* size_out);
int acct_store_compact(AcctStore* store, uint32_t capacity);
int acct_store_compact_if_needed(AcctStore* store, uint32_t capacity, uint64_t threshold_bytes);

// ---------------------------------------------------------------------------------------------------------------
// History log: record reader, encoder, and the store's index (all index state under the store's lock).
struct HistoryLogChunk {
  uint64_t start;         // offset of its first record
  uint64_t lowest_seq;    // lowest non-zero frame seq (all ones while none)
  uint64_t highest_seq;   // highest non-zero frame seq (0 while none)
  uint32_t records;
  uint32_t unpositioned;  // records with frame seq 0
};

constexpr uint32_t HISTORY_CHUNK_RECORDS = 4096;

// One account of a history index's per-account table: where its newest positioned and newest
// unpositioned events lie in the log.
struct HistoryAccountSlot {
  AccountKey key;
  AccountHistoryPosition newest_position;  // frame seq 0: none
  uint64_t newest_start;
  uint64_t newest_end;
  uint64_t unpositioned_start_plus1;  // 0: none
  uint8_t used;
  uint8_t is_new;  // added since the last scan
};

constexpr uint32_t HISTORY_ACCOUNT_KEYS_MAX = 262144;

// The history index of one store (its handle holds it): chunk bounds, the max position, one sorted chunk cache.
struct HistoryLogIndex {
  int in_use;
  uint64_t dev;
  uint64_t ino;
  uint64_t indexed_end;
  HistoryLogChunk* chunks;
  uint32_t chunk_count;
  uint32_t chunk_capacity;
  AccountHistoryPosition max_position;
  int64_t cached_chunk;  // -1: none
  AccountHistoryPosition* cache;
  uint32_t cache_count;
  // Per-account table, filled lazily for the accounts asked about.
  HistoryAccountSlot* accounts;
  uint32_t account_capacity;
  uint32_t account_count;
  uint64_t account_scan_end;
  int account_rescan;
  int account_wanted;
};

// Reads the record at the descriptor's position. 1: read, positioned after it; 0: the log ends here (cleanly
// or at a tolerated torn end); -1: damage or a refused version.
// Sealed records open with key; without one (null) they are refused.
int history_read_next(const StorageKey* key, int fd, const char* path, AccountHistoryEvent* event_out,
                      uint32_t* version_out, AccountHistoryPosition* position_out);
// A version 3 record of the event into out (at least 128 bytes): 112, 128 when sealed with key (null: plain),
// 0 when sealing failed.
size_t history_encode_record(const StorageKey* key, const AccountHistoryEvent* event,
                             const AccountHistoryPosition* position, uint8_t* out);
int history_tail_all_zero(int fd, int64_t offset);
int history_torn_end(int fd, int64_t record_start, uint64_t record_size);

// The store's index, built or brought up to the log's end; none when it cannot be had. Lock held.
HistoryLogIndex* hidx_get_locked(AcctStore* store);
// The store's index as it stands (none when it has none); builds nothing. Lock held.
HistoryLogIndex* hidx_find_locked(AcctStore* store);
int hidx_note(HistoryLogIndex* ix, uint64_t start, uint64_t end, const AccountHistoryPosition* position);
int hidx_contains(HistoryLogIndex* ix, const StorageKey* key, const char* log_path,
                  const AccountHistoryPosition* position);
// Drops the store's index. Lock held.
void hidx_drop_dir_locked(AcctStore* store);
int acct_store_history_holds(AcctStore* store, const AccountHistoryPosition* position);
int acct_store_history_index_forget(AcctStore* store);
uint64_t acct_store_history_index_builds(const AcctStore* store);

// ---------------------------------------------------------------------------------------------------------------
// History append, reads and walks.
typedef int (*AcctHistoryWalkFn)(void* context, const AccountHistoryEvent* event,
                                 const AccountHistoryPosition* position, uint64_t end_offset);

int acct_store_append_history_batch_pos(AcctStore* store, const AccountHistoryEvent* events,
                                        const AccountHistoryPosition* positions, uint32_t n);
int acct_store_append_history_batch(AcctStore* store, const AccountHistoryEvent* events, uint32_t n);
int acct_store_append_history(AcctStore* store, const AccountHistoryEvent* event);
int acct_store_read_history(AcctStore* store, uint64_t timestamp_cursor, AccountHistoryEvent* events_out,
                            uint32_t capacity, uint32_t* count_out, const AccountKey* key);
int acct_store_read_history_first(AcctStore* store, AccountHistoryEvent* event_out,
                                  AccountHistoryPosition* position_out, int* found_out, const AccountKey* key);
int acct_store_history_walk(AcctStore* store, uint64_t from_seq, uint64_t to_seq, uint64_t min_offset,
                            uint64_t deadline_ns, AcctHistoryWalkFn callback, void* context, int* truncated_out);
int acct_store_history_walk_ex(AcctStore* store, uint64_t from_seq, uint64_t to_seq, uint64_t min_offset,
                               uint64_t deadline_ns, AcctHistoryWalkFn callback, void* context, int* truncated_out,
                               int include_unpositioned);
uint64_t acct_store_history_already_logged_total(const AcctStore* store);
uint64_t acct_store_history_unpositioned_walk_records(const AcctStore* store);

// ---------------------------------------------------------------------------------------------------------------
// History torn-tail repair and cut guard.
enum HistoryCutState : int {
  HISTORY_CUT_NONE = 0,
  HISTORY_CUT_GUARDING = 1,
  HISTORY_CUT_REFUSED = 2,
  HISTORY_CUT_LOST = 3,
};

// The guard file's record (56 bytes on disk, followed by the cut bytes).
struct HistoryCutRecord {
  uint64_t cut_offset;
  uint64_t cut_length;
  uint64_t first_seq;
  uint64_t last_seq;  // == first_seq: one frame; all ones: any frame at or after first_seq
  uint32_t first_index;
  uint32_t record_count;
};

// The store's cut guard (its handle holds it).
struct HistoryCutGuard {
  int state;  // HistoryCutState; 0: no guard
  HistoryCutRecord record;
};

int acct_store_history_repair_torn_tail(AcctStore* store, uint64_t replay_base, uint64_t* cut_length_out);
// 0 no guard file, 1 valid (record, and the cut bytes when asked), -1 unreadable or invalid.
int hcut_load(AcctStore* store, HistoryCutRecord* record_out, uint8_t** bytes_out);
// The store's guard, cleared first when it had none (its state stays 0 until the caller sets it). Lock held.
HistoryCutGuard* hcut_take_locked(AcctStore* store);
void hcut_refuse_locked(AcctStore* store, const char* reason);
int history_slot_whole(int fd, uint64_t offset, uint64_t size, uint8_t header_out[32]);
int acct_store_history_cut_covers(AcctStore* store, const AccountHistoryPosition* position);
int acct_store_history_cut_refuse(AcctStore* store, const char* reason);
int acct_store_history_cut_frame_done(AcctStore* store, uint64_t frame_seq, int create_without_leader_ts);
int acct_store_history_lost_refuse(AcctStore* store, const char* reason);
int acct_store_history_cut_state(AcctStore* store);
int acct_store_history_cut_installed(AcctStore* store, uint64_t installed_snapshot_seq);

// ---------------------------------------------------------------------------------------------------------------
// History per-account index.
int acct_store_history_index_warm(AcctStore* store);
int acct_store_history_account_want(AcctStore* store, const AccountKey* keys, uint32_t n);
int acct_store_history_account_wanted(AcctStore* store);
int acct_store_history_account_newest(AcctStore* store, AccountHistoryEvent* event_out,
                                      AccountHistoryPosition* position_out, uint64_t* end_offset_out,
                                      const AccountKey* key);
int acct_store_history_account_unpositioned_from(AcctStore* store, uint64_t offset, const AccountKey* key);
uint64_t acct_store_history_account_index_records(const AcctStore* store);
// The store's largest per-account table since the previous call (which it resets).
uint64_t acct_store_history_account_index_keys_peak(AcctStore* store);

// ---------------------------------------------------------------------------------------------------------------
// History replay over an older build's log: events held back while boot replay runs over a log of only
// unpositioned records, then matched against its tail. The store's handle holds the buffer.
struct HistoryReplayBuffer {
  int in_use;
  uint32_t count;
  uint32_t capacity;
  AccountHistoryEvent* events;
  AccountHistoryPosition* positions;
};

int acct_store_append_history_replay(AcctStore* store, const AccountHistoryEvent* events,
                                     const AccountHistoryPosition* positions, uint32_t n);
int acct_store_history_replay_finish(AcctStore* store);
int acct_store_history_replay_abort(AcctStore* store);

// ---------------------------------------------------------------------------------------------------------------
// History full-sync staging and merge.
int acct_store_history_stage_append(AcctStore* store, const AccountHistoryEvent* events,
                                    const AccountHistoryPosition* positions, uint32_t n);
int acct_store_history_stage_drop(AcctStore* store);
int acct_store_history_stage_commit(AcctStore* store, uint64_t lo, uint64_t hi);
