// The state snapshot file (state_snapshot.dat): its header and sections, the writers that publish a new
// generation, the full, streaming and section readers, the chunked install from a leader and the generations.
// Invariant: a generation becomes current only by rename of a synced file, the current name is never moved
// away, and every reader checks header, CRCs (or the seal) before it trusts a byte; with storage encryption on,
// only a sealed file's payload is trusted.
// Callers: checkpoints and install (write, stage), boot recovery (read, promote), backup/upgrade tools (probes).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "foundation/ledger_crypto.h"
#include "foundation/ledger_registry_records.h"
#include "store/acct_store.h"

// ---------------------------------------------------------------------------------------------------------
// File format.

constexpr uint32_t SNAPSHOT_MAGIC = 0x4C534E50u;  // "PNSL" on disk
constexpr size_t SNAPSHOT_HEADER_BYTES = 64;
constexpr uint8_t SNAPSHOT_FLAG_SEALED = 0x01;
constexpr uint8_t SNAPSHOT_FLAG_PAYLOAD_CRC = 0x02;
constexpr size_t SNAPSHOT_ACCOUNT_BYTES = 128;
constexpr size_t SNAPSHOT_PATH_MAX = 512;
constexpr uint32_t SNAPSHOT_MAX_LANES = 16;
constexpr uint32_t SNAPSHOT_MAX_CHAIN_ENTRIES = 16;
constexpr uint32_t SNAPSHOT_PENDING_RECORD_BYTES = 192;
constexpr uint32_t SNAPSHOT_FACT_MAX = 2048;
constexpr uint32_t SNAPSHOT_HCOV_MAX = 8192;
constexpr uint32_t SNAPSHOT_CCFG_MAX = 16384;
constexpr const char* SNAPSHOT_SEAL_LABEL = "snapshot-store";
// A sealed file carries its layout version (1, 3..8) with this bit set in the version byte when its seal takes a
// per-file random nonce: header bytes 32..47 then hold the first 16 tag bytes and 48..63 the nonce. Files sealed
// before (the bit clear, a 32-byte tag, sealed under seq and term alone) are still read. A build that does not
// know the bit reads such a file as a version it does not read, never as damage.
constexpr uint8_t SNAPSHOT_VERSION_NONCE_SEALED = 0x80;
constexpr size_t SNAPSHOT_NONCE_TAG_BYTES = 16;
// The versions a reader names when it meets one it does not read.
constexpr const char* SNAPSHOT_READABLE_VERSIONS_TEXT = "1, 3, 4, 5, 6, 7, 8 (sealed: 129, 131 to 136)";

// Header offsets.
constexpr size_t SNAP_HDR_MAGIC = 0;
constexpr size_t SNAP_HDR_VERSION = 4;
constexpr size_t SNAP_HDR_FLAGS = 5;
constexpr size_t SNAP_HDR_ACCOUNT_COUNT = 8;
constexpr size_t SNAP_HDR_CRC = 12;
constexpr size_t SNAP_HDR_SEQ = 16;
constexpr size_t SNAP_HDR_TERM = 24;
constexpr size_t SNAP_HDR_TAG = 32;    // seal tag (32 bytes, or 16 with a nonce) or payload CRC (u32)
constexpr size_t SNAP_HDR_NONCE = 48;  // nonce-sealed files: the nonce (16 bytes)

struct SnapshotFileHeader {
  uint32_t magic;
  uint8_t version;  // the layout version; the nonce bit of the stored byte is nonce_sealed
  uint8_t flags;
  uint32_t account_count;
  uint32_t header_crc;
  uint64_t seq;
  uint64_t term;
  uint8_t tag[32];  // sealed: the tag (with a nonce, 16 bytes and zeros); payload CRC flag: u32 CRC at 0, rest zero
  uint8_t nonce_sealed;  // 1: the version byte has SNAPSHOT_VERSION_NONCE_SEALED, and nonce is stored
  uint8_t nonce[LEDGER_SEAL_NONCE_BYTES];
};

// Section magics (the name reads from the most significant byte) and their u64 tags.
constexpr uint32_t SNAP_SECTION_REGS = 0x52454753u;
constexpr uint32_t SNAP_SECTION_GCLC = 0x434C4347u;
constexpr uint32_t SNAP_SECTION_SENL = 0x4C4E4553u;
constexpr uint32_t SNAP_SECTION_DEDP = 0x50444544u;
constexpr uint32_t SNAP_SECTION_CHNS = 0x534E4843u;
constexpr uint32_t SNAP_SECTION_SDNP = 0x504E4453u;
constexpr uint32_t SNAP_SECTION_FACT = 0x54434146u;
constexpr uint32_t SNAP_SECTION_HCOV = 0x564F4348u;
// Guarded 12-byte record magics.
constexpr uint32_t SNAP_RECORD_FEAT = 0x54414546u;
constexpr uint32_t SNAP_RECORD_RHOL = 0x4C4F4852u;
constexpr uint32_t SNAP_RECORD_HPFL = 0x4C465048u;

// A section tag read as one u64: magic | version << 32 | header size << 48.
struct SnapshotSectionTag {
  uint32_t magic;
  uint16_t version;
  uint16_t header_size;
};
constexpr uint64_t snapshot_section_tag_u64(uint32_t magic, uint16_t version, uint16_t header_size) {
  return uint64_t(magic) | (uint64_t(version) << 32) | (uint64_t(header_size) << 48);
}
static_assert(snapshot_section_tag_u64(SNAP_SECTION_REGS, 1, 32) == 0x0020000152454753ULL);
static_assert(snapshot_section_tag_u64(SNAP_SECTION_SENL, 2, 96) == 0x006000024C4E4553ULL);
static_assert(snapshot_section_tag_u64(SNAP_SECTION_HCOV, 2, 32) == 0x00200002564F4348ULL);

// One lane's chain position in its 48-byte file form: u64 base seq at 0, u8 head-valid flag at 8, 7 zero
// bytes, the 32-byte head at 16 (zero when not known).
struct SnapshotChainEntry {
  static constexpr size_t SEQ = 0;
  static constexpr size_t HEAD_VALID = 8;
  static constexpr size_t HEAD = 16;
  static constexpr size_t SIZE = 48;
  uint8_t bytes[SIZE];
};
static_assert(sizeof(SnapshotChainEntry) == 48);
void snapshot_chain_entry_set(SnapshotChainEntry* e, uint64_t seq, int head_valid, const uint8_t* head32);
uint64_t snapshot_chain_entry_seq(const SnapshotChainEntry* e);
int snapshot_chain_entry_head_valid(const SnapshotChainEntry* e);

struct SnapshotLanesInfo {
  uint32_t lane_count;  // 1..16
  uint64_t global_seq;
  uint64_t lane_seqs[SNAPSHOT_MAX_LANES];
};

struct SnapshotChainInfo {
  uint32_t entry_count;  // 1..16 for a chain section to be written
  uint32_t mode;         // low byte becomes the mode byte: 0 not recorded, 255 chain off, else the mode
  SnapshotChainEntry entries[SNAPSHOT_MAX_CHAIN_ENTRIES];
};

// Writes the whole dedup body at `offset` by positioned writes, sets its length and CRC-32, returns 0.
typedef int (*SnapshotDedupStreamFn)(int fd, uint64_t offset, void* ctx, uint64_t* out_len, uint32_t* out_crc);

struct SnapshotSectionVersion {
  const char* name;
  uint16_t version;
};

void snapshot_header_encode(const SnapshotFileHeader* h, uint8_t out[SNAPSHOT_HEADER_BYTES]);
void snapshot_header_decode(const uint8_t in[SNAPSHOT_HEADER_BYTES], SnapshotFileHeader* out);
// CRC-32 of the 64 bytes with the header CRC field taken as 0.
uint32_t snapshot_header_crc(const uint8_t in[SNAPSHOT_HEADER_BYTES]);
// The version byte as stored: the layout version, with the nonce bit for a nonce-sealed header.
uint8_t snapshot_header_version_byte(const SnapshotFileHeader* h);
// 1 for the version bytes this build reads: 1, 3..8, each also with the nonce bit (for sealed files only).
int snapshot_version_readable(uint32_t version_byte);
// The header check every reader applies: 0 with header and file size, or -1 with errno and one log line.
int snapshot_read_header_fd(int fd, SnapshotFileHeader* out, uint64_t* out_size);
// Section version rules of the two tail sections.
uint16_t snapshot_fact_section_version(const uint8_t* body, size_t len);
uint16_t snapshot_hcov_section_version(const uint8_t* body, size_t len);

// ---------------------------------------------------------------------------------------------------------
// Thread-local staged values (read by the writers) and result slots (set by the readers): one set per thread.

void snapshot_store_stage_currency_enforcement(int on);
void snapshot_store_stage_feature_mask(uint64_t mask);
void snapshot_store_stage_replay_hole(uint64_t seq);
void snapshot_store_stage_history_floor(uint64_t floor);
// A null source or a length above 2048 (8192) stages nothing (length 0).
void snapshot_store_stage_feature_records(const void* data, size_t len);
void snapshot_store_stage_history_coverage(const void* data, size_t len);
void snapshot_store_staged_tail(const uint8_t** fact, uint32_t* fact_len, const uint8_t** hcov, uint32_t* hcov_len);

int snapshot_store_read_currency_enforcement(void);
uint64_t snapshot_store_read_feature_mask(void);
int snapshot_store_read_feature_mask_status(void);
// Copies the stored configuration when its length is 1..capacity; returns the length in any case.
uint32_t snapshot_store_read_cluster_config(void* buf, size_t capacity);
int snapshot_store_read_cluster_config_status(void);
int snapshot_store_read_retired_idem_pad(void);
uint64_t snapshot_store_read_replay_hole(void);
uint64_t snapshot_store_read_history_floor(void);
int snapshot_store_read_history_floor_status(void);

// ---------------------------------------------------------------------------------------------------------
// Fault injection (tests only): every snapshot write, data sync, directory sync and publishing rename asks
// the plan first. Disarmed, it never fails anything.

enum SnapFaultKind : uint32_t {
  SNAP_FAULT_WRITE = 0,
  SNAP_FAULT_SYNC = 1,
  SNAP_FAULT_RENAME = 2,
  SNAP_FAULT_DIR_SYNC = 3,
  SNAP_FAULT_LINK = 4,  // the hard link that keeps the replaced generation as ".prev"
};
constexpr uint32_t SNAP_FAULT_KINDS = 5;
// Fails the call of that kind after `after_calls` successful ones, and every later one of that kind.
void snapshot_fault_arm(uint32_t kind, uint64_t after_calls);
void snapshot_fault_injection_reset(void);
uint64_t snapshot_fault_calls(uint32_t kind);
uint64_t snapshot_fault_injected(uint32_t kind);
// 1 when the plan fails this call (errno set to EIO).
int snapshot_fault_should_fail(uint32_t kind);

// 0 restores 0xFFFFFFFF.
void snapshot_store_test_set_dedup_v2_threshold(uint64_t threshold);

// ---------------------------------------------------------------------------------------------------------
// The content record: what one snapshot carries besides the staged values, whatever its format version.
// Every writer entry below fills one for snapshot_store_write_content; every full-read entry has its buffers
// filled as one (by snapshot_store_read_content, or by the streaming read).
// The storage key belongs to whoever owns the directory (the engine): every entry that seals, opens a seal or
// refuses an unsealed file takes it (in the record, else right after dir); null means storage encryption is off.

// What a writer takes. An array may be null only with a count of 0; a null configuration is written as empty
// (a streamed write refuses one with a length).
struct SnapshotContent {
  // The owner's storage key: the payload is sealed with it; null (encryption off) writes it plain.
  const StorageKey* key;
  const AccountRecord* accounts;
  uint32_t account_count;
  const LedgerRecord* ledgers;
  uint32_t ledger_count;
  const SourceRecord* sources;
  uint32_t source_count;
  const CurrencyRecord* currencies;
  uint32_t currency_count;
  const SourceAllowPair* allow;
  uint32_t allow_count;
  const uint8_t* config;
  uint32_t config_len;
  const SnapshotLanesInfo* lanes;
  const SnapshotChainInfo* chain;
  const uint8_t* pending;  // whole SNAPSHOT_PENDING_RECORD_BYTES records
  uint32_t pending_len;
  // The dedup body: dedup_len bytes at dedup, or, with dedup_streamed, whatever dedup_fn writes at the body's
  // file offset (none without a callback). A streamed body makes the whole write positioned writes into the
  // file, which storage encryption does not allow.
  const uint8_t* dedup;
  uint32_t dedup_len;
  bool dedup_streamed;
  SnapshotDedupStreamFn dedup_fn;
  void* dedup_ctx;
  uint64_t seq;
  uint64_t term;
};

// What a full read fills: each array up to its capacity (a null buffer has none), and the counts, lengths,
// seq and term it found. The lanes and chain outputs are filled only for a caller that takes them.
struct SnapshotContentBuffers {
  // The owner's storage key: a sealed file is opened with it; null (encryption off) reads plain files only.
  const StorageKey* key;
  AccountRecord* accounts;
  uint32_t account_cap;
  uint32_t account_count;
  LedgerRecord* ledgers;
  uint32_t ledger_cap;
  uint32_t ledger_count;
  SourceRecord* sources;
  uint32_t source_cap;
  uint32_t source_count;
  CurrencyRecord* currencies;
  uint32_t currency_cap;
  uint32_t currency_count;
  SourceAllowPair* allow;
  uint32_t allow_cap;
  uint32_t allow_count;
  uint8_t* config;
  uint32_t config_cap;
  uint32_t config_len;
  SnapshotLanesInfo* lanes;
  uint8_t* dedup;
  uint64_t dedup_cap;
  uint64_t dedup_len;
  SnapshotChainInfo* chain;
  uint64_t seq;
  uint64_t term;
};

// The one writer. version 1 writes the header and the accounts only; 3..7 is the newest layout the caller asks
// for, and the selection rules may write an older one (or 8, when feature records are staged). A streamed dedup
// body needs lanes and a chain, so it asks for 6 or 7. 0 or -1; every version but 1 clears the thread's staged
// FACT/HCOV lengths.
int snapshot_store_write_content(const char* dir, const SnapshotContent* content, uint32_t version);

// The one full reader, for versions 3..8 (a version 1 file fails after its accounts were copied out). The
// takes argument names the newest part the caller wants beyond accounts and registries: 0 none, 3 the
// configuration body, 4 also the lanes (required then), 5 also the dedup body, 6 also the chain. 0 or -1.
int snapshot_store_read_content(const char* dir, SnapshotContentBuffers* out, uint32_t takes);

// ---------------------------------------------------------------------------------------------------------
// Writers: 0 or -1. Every in-memory and streaming entry point clears the thread's staged FACT/HCOV lengths.

int snapshot_store_write_full(const char* dir, const StorageKey* key, const AccountRecord* accounts,
                              uint32_t account_count, const LedgerRecord* ledgers, uint32_t ledger_count,
                              const SourceRecord* sources, uint32_t source_count, const CurrencyRecord* currencies,
                              uint32_t currency_count, const SourceAllowPair* allow, uint32_t allow_count, uint64_t seq,
                              uint64_t term);
int snapshot_store_write_full_v3(const char* dir, const StorageKey* key, const AccountRecord* accounts,
                                 uint32_t account_count, const LedgerRecord* ledgers, uint32_t ledger_count,
                                 const SourceRecord* sources, uint32_t source_count, const CurrencyRecord* currencies,
                                 uint32_t currency_count, const SourceAllowPair* allow, uint32_t allow_count,
                                 const uint8_t* config, uint32_t config_len, uint64_t seq, uint64_t term);
int snapshot_store_write_full_v4(const char* dir, const StorageKey* key, const AccountRecord* accounts,
                                 uint32_t account_count, const LedgerRecord* ledgers, uint32_t ledger_count,
                                 const SourceRecord* sources, uint32_t source_count, const CurrencyRecord* currencies,
                                 uint32_t currency_count, const SourceAllowPair* allow, uint32_t allow_count,
                                 const uint8_t* config, uint32_t config_len, const SnapshotLanesInfo* lanes,
                                 uint64_t seq, uint64_t term);
int snapshot_store_write_full_v5(const char* dir, const StorageKey* key, const AccountRecord* accounts,
                                 uint32_t account_count, const LedgerRecord* ledgers, uint32_t ledger_count,
                                 const SourceRecord* sources, uint32_t source_count, const CurrencyRecord* currencies,
                                 uint32_t currency_count, const SourceAllowPair* allow, uint32_t allow_count,
                                 const uint8_t* config, uint32_t config_len, const SnapshotLanesInfo* lanes,
                                 const uint8_t* dedup, uint32_t dedup_len, uint64_t seq, uint64_t term);
int snapshot_store_write_full_v6(const char* dir, const StorageKey* key, const AccountRecord* accounts,
                                 uint32_t account_count, const LedgerRecord* ledgers, uint32_t ledger_count,
                                 const SourceRecord* sources, uint32_t source_count, const CurrencyRecord* currencies,
                                 uint32_t currency_count, const SourceAllowPair* allow, uint32_t allow_count,
                                 const uint8_t* config, uint32_t config_len, const SnapshotLanesInfo* lanes,
                                 const uint8_t* dedup, uint32_t dedup_len, const SnapshotChainInfo* chain, uint64_t seq,
                                 uint64_t term);
int snapshot_store_write_full_v7(const char* dir, const StorageKey* key, const AccountRecord* accounts,
                                 uint32_t account_count, const LedgerRecord* ledgers, uint32_t ledger_count,
                                 const SourceRecord* sources, uint32_t source_count, const CurrencyRecord* currencies,
                                 uint32_t currency_count, const SourceAllowPair* allow, uint32_t allow_count,
                                 const uint8_t* config, uint32_t config_len, const SnapshotLanesInfo* lanes,
                                 const uint8_t* dedup, uint32_t dedup_len, const SnapshotChainInfo* chain,
                                 const uint8_t* pending, uint32_t pending_len, uint64_t seq, uint64_t term);
// Streaming writer (storage encryption off; a key refuses it): the dedup body comes from the callback at its file
// offset.
int snapshot_store_write_full_v7_streaming(const char* dir, const StorageKey* key, const AccountRecord* accounts,
                                           uint32_t account_count, const LedgerRecord* ledgers, uint32_t ledger_count,
                                           const SourceRecord* sources, uint32_t source_count,
                                           const CurrencyRecord* currencies, uint32_t currency_count,
                                           const SourceAllowPair* allow, uint32_t allow_count, const uint8_t* config,
                                           uint32_t config_len, const SnapshotLanesInfo* lanes,
                                           const SnapshotChainInfo* chain, SnapshotDedupStreamFn dedup_fn,
                                           void* dedup_ctx, const uint8_t* pending, uint32_t pending_len, uint64_t seq,
                                           uint64_t term);
int snapshot_store_write_full_v6_streaming(const char* dir, const StorageKey* key, const AccountRecord* accounts,
                                           uint32_t account_count, const LedgerRecord* ledgers, uint32_t ledger_count,
                                           const SourceRecord* sources, uint32_t source_count,
                                           const CurrencyRecord* currencies, uint32_t currency_count,
                                           const SourceAllowPair* allow, uint32_t allow_count, const uint8_t* config,
                                           uint32_t config_len, const SnapshotLanesInfo* lanes,
                                           const SnapshotChainInfo* chain, SnapshotDedupStreamFn dedup_fn,
                                           void* dedup_ctx, uint64_t seq, uint64_t term);
// Version 1: header and accounts only.
int snapshot_store_write(const char* dir, const StorageKey* key, const AccountRecord* accounts, uint32_t account_count,
                         uint64_t seq, uint64_t term);
// Moves a synced temporary file over "<dir>/state_snapshot.dat", keeping the replaced file as ".prev".
// The current name is never moved away: ".prev" is a hard link, else a synced copy, else the old ".prev" stays.
int snapshot_publish_checked(const char* dir, const char* tmp_path, const char* final_path);

// ---------------------------------------------------------------------------------------------------------
// Full readers.

int snapshot_store_pin(const char* dir);
void snapshot_store_unpin(void);

int snapshot_store_read_full(const char* dir, const StorageKey* key, AccountRecord* accounts, uint32_t account_cap,
                             uint32_t* out_account_count, LedgerRecord* ledgers, uint32_t ledger_cap,
                             uint32_t* out_ledger_count, SourceRecord* sources, uint32_t source_cap,
                             uint32_t* out_source_count, CurrencyRecord* currencies, uint32_t currency_cap,
                             uint32_t* out_currency_count, SourceAllowPair* allow, uint32_t allow_cap,
                             uint32_t* out_allow_count, uint64_t* out_seq, uint64_t* out_term);
int snapshot_store_read_full_v3(const char* dir, const StorageKey* key, AccountRecord* accounts, uint32_t account_cap,
                                uint32_t* out_account_count, LedgerRecord* ledgers, uint32_t ledger_cap,
                                uint32_t* out_ledger_count, SourceRecord* sources, uint32_t source_cap,
                                uint32_t* out_source_count, CurrencyRecord* currencies, uint32_t currency_cap,
                                uint32_t* out_currency_count, SourceAllowPair* allow, uint32_t allow_cap,
                                uint32_t* out_allow_count, uint8_t* config, uint32_t config_cap,
                                uint32_t* out_config_len, uint64_t* out_seq, uint64_t* out_term);
int snapshot_store_read_full_v4(const char* dir, const StorageKey* key, AccountRecord* accounts, uint32_t account_cap,
                                uint32_t* out_account_count, LedgerRecord* ledgers, uint32_t ledger_cap,
                                uint32_t* out_ledger_count, SourceRecord* sources, uint32_t source_cap,
                                uint32_t* out_source_count, CurrencyRecord* currencies, uint32_t currency_cap,
                                uint32_t* out_currency_count, SourceAllowPair* allow, uint32_t allow_cap,
                                uint32_t* out_allow_count, uint8_t* config, uint32_t config_cap,
                                uint32_t* out_config_len, SnapshotLanesInfo* out_lanes, uint64_t* out_seq,
                                uint64_t* out_term);
int snapshot_store_read_full_v5(const char* dir, const StorageKey* key, AccountRecord* accounts, uint32_t account_cap,
                                uint32_t* out_account_count, LedgerRecord* ledgers, uint32_t ledger_cap,
                                uint32_t* out_ledger_count, SourceRecord* sources, uint32_t source_cap,
                                uint32_t* out_source_count, CurrencyRecord* currencies, uint32_t currency_cap,
                                uint32_t* out_currency_count, SourceAllowPair* allow, uint32_t allow_cap,
                                uint32_t* out_allow_count, uint8_t* config, uint32_t config_cap,
                                uint32_t* out_config_len, SnapshotLanesInfo* out_lanes, uint8_t* dedup,
                                uint64_t dedup_cap, uint64_t* out_dedup_len, uint64_t* out_seq, uint64_t* out_term);
int snapshot_store_read_full_v6(const char* dir, const StorageKey* key, AccountRecord* accounts, uint32_t account_cap,
                                uint32_t* out_account_count, LedgerRecord* ledgers, uint32_t ledger_cap,
                                uint32_t* out_ledger_count, SourceRecord* sources, uint32_t source_cap,
                                uint32_t* out_source_count, CurrencyRecord* currencies, uint32_t currency_cap,
                                uint32_t* out_currency_count, SourceAllowPair* allow, uint32_t allow_cap,
                                uint32_t* out_allow_count, uint8_t* config, uint32_t config_cap,
                                uint32_t* out_config_len, SnapshotLanesInfo* out_lanes, uint8_t* dedup,
                                uint64_t dedup_cap, uint64_t* out_dedup_len, SnapshotChainInfo* out_chain,
                                uint64_t* out_seq, uint64_t* out_term);
// Versions 6..8, unsealed: everything but the dedup body, which is left on disk at the returned offset.
int snapshot_store_read_full_streaming(const char* dir, const StorageKey* key, AccountRecord* accounts,
                                       uint32_t account_cap, uint32_t* out_account_count, LedgerRecord* ledgers,
                                       uint32_t ledger_cap, uint32_t* out_ledger_count, SourceRecord* sources,
                                       uint32_t source_cap, uint32_t* out_source_count, CurrencyRecord* currencies,
                                       uint32_t currency_cap, uint32_t* out_currency_count, SourceAllowPair* allow,
                                       uint32_t allow_cap, uint32_t* out_allow_count, SnapshotLanesInfo* out_lanes,
                                       SnapshotChainInfo* out_chain, int* out_fd, uint64_t* out_dedup_offset,
                                       uint64_t* out_dedup_len, uint64_t* out_seq, uint64_t* out_term);

// ---------------------------------------------------------------------------------------------------------
// Section readers, header readers and the format scan.

// The open holds' section: 0 with its length and record count (0 without a file or section), -1 when it cannot be
// read or does not fit; a null buffer with capacity 0 answers the length and count only.
int snapshot_store_read_pending_section(const char* dir, const StorageKey* key, uint8_t* buf, uint64_t capacity,
                                        uint64_t* out_len, uint32_t* out_count);
int snapshot_store_read_feature_section(const char* dir, const StorageKey* key, uint8_t* buf, uint32_t capacity,
                                        uint32_t* out_len);
int snapshot_store_read_history_coverage(const char* dir, const StorageKey* key, uint8_t* buf, uint32_t capacity,
                                         uint32_t* out_len);
int snapshot_store_locate_dedup_section(const char* dir, const StorageKey* key, int* out_fd, uint64_t* out_offset,
                                        uint64_t* out_len, uint32_t* out_crc, uint16_t* out_version);
int snapshot_store_read_meta(const char* dir, uint32_t* out_account_count, uint64_t* out_seq, uint64_t* out_term,
                             uint64_t* out_size);
int snapshot_store_open_for_stream(const char* dir, int* out_fd, uint64_t* out_size, uint64_t* out_seq,
                                   uint64_t* out_term);
int snapshot_store_peek_version(const char* dir, uint32_t* out_version, uint64_t* out_seq);
int snapshot_store_read_version(const char* dir);
// 1 with the recorded mode (0 for chain off), 2 nothing recorded, 0 no file, -1 failure.
int snapshot_store_peek_chain_mode(const char* dir, uint32_t* out_mode);
int snapshot_peek_chain_mode_fd(int fd, uint32_t* out_mode);
// The whole file in one malloc'd buffer the caller frees.
int snapshot_store_load_blob(const char* dir, uint8_t** out_buf, uint64_t* out_size, uint64_t* out_seq,
                             uint64_t* out_term);
int snapshot_store_read(const char* dir, const StorageKey* key, AccountRecord* accounts, uint32_t capacity,
                        uint32_t* out_count, uint64_t* out_seq, uint64_t* out_term);
int snapshot_store_has_registry_sections(const char* dir);
int snapshot_store_section_versions(const char* path, SnapshotSectionVersion* entries, uint32_t capacity,
                                    uint32_t* out_count);

// ---------------------------------------------------------------------------------------------------------
// Chunk install and generations.

// 0 written (last chunk: published and durable), 1 resume from *out_next, -1 failure, -2 published but the
// directory sync failed, -3 the snapshot's chain mode differs (in *out_chain_mode; staged file removed).
int snapshot_store_stage_chunk_ex(const char* dir, const StorageKey* key, const uint8_t* chunk, uint64_t offset,
                                  uint32_t len, uint64_t total_len, uint8_t last, uint64_t expected_seq,
                                  uint64_t expected_term, int expected_chain_mode, int* out_chain_mode,
                                  uint64_t* out_next);
int snapshot_store_stage_chunk(const char* dir, const StorageKey* key, const uint8_t* chunk, uint64_t offset,
                               uint32_t len, uint64_t total_len, uint8_t last, uint64_t expected_seq,
                               uint64_t expected_term, uint64_t* out_next);
// The whole-file check every staged install passes before it is published: header, seal or account CRC, every
// section's tag, length and CRC, guarded records, zero pads and the exact end. 0 sound, -1 (one log line).
int snapshot_verify_fd(const StorageKey* key, int fd);
int snapshot_store_verify_file(const char* path, const StorageKey* key);
int snapshot_store_exists(const char* dir);
int snapshot_store_prev_exists(const char* dir);
int snapshot_store_read_prev_seq(const char* dir, uint64_t* out_seq);
int snapshot_store_probe_unsupported(const char* dir, int which, uint32_t* out_version, char* path_buf,
                                     size_t path_buf_size);
// 1 when state_snapshot.dat (which 0) or its ".prev" (which 1) has a sound header but is not sealed while storage
// encryption is on (a key), so every reader refuses it; 0 otherwise (no file, a damaged header, sealed, no key).
int snapshot_store_probe_unsealed(const char* dir, const StorageKey* key, int which);
int snapshot_store_promote_previous(const char* dir);
int snapshot_store_rollback_to_prev(const char* dir);
// Test seam: the free bytes the install's space check sees (statvfs answer); UINT64_MAX restores statvfs.
void snapshot_store_test_set_free_bytes(uint64_t bytes);
