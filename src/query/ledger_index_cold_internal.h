// Private to the index cold tier: the run-file header codec, the bloom hash, the run writer, the run-list
// helpers and the test seams shared by the store (ledger_index_cold.cpp) and its scans and maintenance
// (ledger_index_cold_scan.cpp).
// Invariant: every run file is described by one header that these helpers encode and check the same way; the
// run list stays sorted by (min seq, run seq) through runs_insert_sorted_locked.
// Callers: those two files and the cold-tier tests.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "query/ledger_index_cold.h"

constexpr uint16_t COLD_FLAG_RESERVED = 0x1;
constexpr uint16_t COLD_FLAG_SORTED = 0x2;
constexpr uint16_t COLD_FLAG_SEALED = 0xC;  // both bits; bit 2 alone is invalid
constexpr uint16_t COLD_FLAG_SEAL_LOW = 0x4;
constexpr uint32_t COLD_SEAL_GROUP_RECORDS = 256;
constexpr uint32_t COLD_SEAL_TAG_BYTES = 32;
constexpr uint32_t COLD_BLOOM_BITS = 4096;
constexpr uint32_t COLD_BLOOM_HASHES = 6;
constexpr uint32_t COLD_RUN_NAME_LEN = 29;  // "run-" + 20 digits + ".crun"
constexpr const char* COLD_SEAL_LABEL = "idxcold";
constexpr const char* COLD_LOG_COMPONENT = "index";

constexpr uint32_t COLD_FLOOR_BYTES = 24;

// Header byte offsets.
constexpr size_t COLD_HDR_MAGIC = 0;
constexpr size_t COLD_HDR_VERSION = 4;
constexpr size_t COLD_HDR_FLAGS = 6;
constexpr size_t COLD_HDR_RECORD_SIZE = 8;
constexpr size_t COLD_HDR_COUNT = 12;
constexpr size_t COLD_HDR_RUN_SEQ = 16;
constexpr size_t COLD_HDR_MIN_SEQ = 24;
constexpr size_t COLD_HDR_MAX_SEQ = 32;
constexpr size_t COLD_HDR_BLOOM_BYTES = 40;
constexpr size_t COLD_HDR_RECORDS_CRC = 44;
constexpr size_t COLD_HDR_BLOOM_CRC = 48;
constexpr size_t COLD_HDR_HEADER_CRC = 52;
constexpr size_t COLD_HDR_NONCE_BASE = 56;
constexpr size_t COLD_HDR_RESERVED = 64;
constexpr size_t COLD_HDR_PER_GROUP = 88;
constexpr size_t COLD_HDR_GROUP_COUNT = 92;
// Bytes 52..87 (header CRC, nonce base, reserved) are zeroed in the seal's associated data.
constexpr size_t COLD_HDR_AD_ZERO_FROM = 52;
constexpr size_t COLD_HDR_AD_ZERO_TO = 88;
static_assert(COLD_HDR_GROUP_COUNT + 4 == COLD_RUN_HEADER_BYTES);
static_assert(COLD_HDR_PER_GROUP - COLD_HDR_RESERVED == 24);

struct ColdRunHeader {
  uint32_t magic;
  uint16_t version;
  uint16_t flags;
  uint32_t record_size;
  uint32_t record_count;
  uint64_t run_seq;
  uint64_t min_seq;
  uint64_t max_seq;
  uint32_t bloom_bytes;
  uint32_t records_crc;
  uint32_t bloom_crc;
  uint32_t header_crc;
  uint64_t nonce_base;
  uint32_t per_group;
  uint32_t group_count;
};

void cold_header_encode(const ColdRunHeader& header, uint8_t out[COLD_RUN_HEADER_BYTES]);
void cold_header_decode(const uint8_t in[COLD_RUN_HEADER_BYTES], ColdRunHeader* header);
// wal_crc32 of the 96 bytes with the header CRC field taken as zero.
uint32_t cold_header_crc(const uint8_t in[COLD_RUN_HEADER_BYTES]);
// The seal's associated data: the header with bytes 52..87 zeroed.
void cold_header_seal_ad(const uint8_t in[COLD_RUN_HEADER_BYTES], uint8_t out[COLD_RUN_HEADER_BYTES]);
inline bool cold_header_sealed(const ColdRunHeader& header) {
  return (header.flags & COLD_FLAG_SEALED) == COLD_FLAG_SEALED;
}
inline uint32_t cold_header_groups(const ColdRunHeader& header) {
  return cold_header_sealed(header) ? header.group_count : 0;
}
// 96 + bloom bytes + 32 x seal groups + count x record size.
uint64_t cold_header_file_bytes(const ColdRunHeader& header);
// Decodes and checks what every reader checks: magic, version, record size against the store, header CRC,
// flags, bloom bytes 0 or 512 and, when sealed, a non-zero group size and a group count covering the records.
bool cold_header_check(const IndexColdStore* store, const uint8_t raw[COLD_RUN_HEADER_BYTES], ColdRunHeader* out);

// The bloom filter's six bit positions of one key.
struct ColdBloomProbe {
  uint16_t byte[COLD_BLOOM_HASHES];
  uint8_t mask[COLD_BLOOM_HASHES];
};
void cold_bloom_probe(const uint8_t* key, uint32_t key_len, ColdBloomProbe* out);
inline bool cold_bloom_match(const uint8_t* bloom, const ColdBloomProbe& probe) {
  for (uint32_t k = 0; k < COLD_BLOOM_HASHES; k++)
    if ((bloom[probe.byte[k]] & probe.mask[k]) == 0) return false;
  return true;
}

inline uint64_t cold_rec_seq(const IndexColdStore* store, const uint8_t* record) {
  uint64_t seq = 0;
  for (int i = 7; i >= 0; i--)
    seq = (seq << 8) | record[store->seq_offset + uint32_t(i)];
  return seq;
}

// "<dir>/run-%020llu.crun" into out (COLD_PATH_MAX + 64 bytes is always enough).
constexpr size_t COLD_RUN_PATH_MAX = COLD_PATH_MAX + 64;
void cold_run_path(const IndexColdStore* store, uint64_t run_seq, char out[COLD_RUN_PATH_MAX]);
// True when the first 29 characters of name read as "run-%020llu.crun"; *seq gets the number.
bool cold_run_name_parse(const char* name, uint64_t* seq);

// Writes one run file (header, bloom, tags, records) under its temporary name and renames it into place; a
// keyed store's records are sorted first. Durable runs are fdatasynced before the rename. 0 with *meta_out
// filled and the class counters raised, or -1 with nothing changed in memory and no temporary file left.
int cold_write_run_ex(IndexColdStore* store, uint64_t run_seq, const uint8_t* records, uint64_t count,
                      ColdRunMeta* meta_out, uint32_t write_class, bool durable);
// Saves the prune floor durably: 0, or -1 with errno.
int cold_floor_store(IndexColdStore* store, uint64_t floor);
// fsync of the tier directory through the sync observer: 0, or -1 with errno.
int cold_dir_sync(const IndexColdStore* store);

// Run-list helpers; the caller holds the list lock.
int run_meta_cmp(const ColdRunMeta& a, const ColdRunMeta& b);
// Index of the run with this (min seq, run seq), or -1.
int64_t runs_find_locked(const IndexColdStore* store, uint64_t min_seq, uint64_t run_seq);
// Index of the run with this run seq, or -1.
int64_t runs_find_seq_locked(const IndexColdStore* store, uint64_t run_seq);
// Inserts after every entry sorting before or equal; -1 when the list cannot grow.
int runs_insert_sorted_locked(IndexColdStore* store, const ColdRunMeta& meta);
void runs_remove_at_locked(IndexColdStore* store, uint32_t index);
// Marks a listed run bad once: true when this call set the mark (the caller runs the hook after unlocking).
bool runs_mark_bad_locked(IndexColdStore* store, uint64_t min_seq, uint64_t run_seq);
// Marks the run bad under the list lock and calls the bad-run hook when newly marked.
void cold_mark_bad(IndexColdStore* store, uint64_t min_seq, uint64_t run_seq);

// The process-wide scan descriptor budget: grants up to want, waiting at most 20 ms while none is free.
uint32_t cold_fd_acquire(uint32_t want);
void cold_fd_release(uint32_t count);

// Test seams, inert unless a test sets them.
int cold_test_rewrite_crash_stage(void);
// Worker threads (the caller included) the store's last open used to load run headers.
uint32_t ledger_cold_test_open_workers(const IndexColdStore* store);
// Called by a scan after it chose its candidates, with no lock held.
typedef void (*ColdScanSelectedHook)(IndexColdStore* store, void* context);
void ledger_cold_test_scan_selected_hook(ColdScanSelectedHook hook, void* context);
