// Run files of the idempotency store's cold tier: the on-disk format and the writer that produces it.
// Invariant: a run is valid only after finish returned 0: the real header (magic, CRCs) is written last and the
// file and its directory are synced, so a run cut short by a crash carries a zero magic and is refused.
// Callers: the shard run set's publish and merge paths.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "dedup/ledger_dedup_store.h"
#include "store/ledger_partition_index.h"

constexpr uint32_t DEDUP_RUN_MAGIC = 0x314E5552;     // "RUN1"
constexpr uint32_t DEDUP_RUN_VERSION = 1;
constexpr uint32_t DEDUP_FILTER_MAGIC = 0x36314642;  // "BF16", whatever the fingerprint width
constexpr uint32_t DEDUP_FILTER_VERSION = 1;
constexpr size_t DEDUP_RUN_HEADER_SIZE = 64;
constexpr size_t DEDUP_RUN_ENTRY_SIZE = 48;
constexpr size_t DEDUP_RUN_INDEX_ENTRY_SIZE = 40;
constexpr size_t DEDUP_FILTER_HEADER_SIZE = 32;
constexpr size_t DEDUP_FILTER_BLOCK_SIZE = 64;
constexpr uint32_t DEDUP_RUN_INDEX_INTERVAL = 64;  // one sparse index entry per 64 run entries
constexpr uint32_t DEDUP_FILTER_STRIDE = 2048;     // sparse index entries per filter block
constexpr uint64_t DEDUP_FILTER_SECTION_MAX = 0x1000000000ULL;
constexpr size_t DEDUP_RUN_PATH_MAX = 600;

// Header field offsets.
constexpr size_t DEDUP_RUN_OFF_MAGIC = 0;
constexpr size_t DEDUP_RUN_OFF_VERSION = 4;
constexpr size_t DEDUP_RUN_OFF_COUNT = 8;
constexpr size_t DEDUP_RUN_OFF_INDEX_COUNT = 12;
constexpr size_t DEDUP_RUN_OFF_FIRST_PREFIX = 16;
constexpr size_t DEDUP_RUN_OFF_LAST_PREFIX = 24;
constexpr size_t DEDUP_RUN_OFF_MIN_SEQ = 32;
constexpr size_t DEDUP_RUN_OFF_MAX_SEQ = 40;
constexpr size_t DEDUP_RUN_OFF_LEGACY_FILTER = 48;
constexpr size_t DEDUP_RUN_OFF_FILTER_MAGIC = 52;
constexpr size_t DEDUP_RUN_OFF_FILTER_CRC = 56;
constexpr size_t DEDUP_RUN_OFF_HEADER_CRC = 60;
static_assert(DEDUP_RUN_OFF_HEADER_CRC + 4 == DEDUP_RUN_HEADER_SIZE);

// Entry, sparse-index and filter-block field offsets.
constexpr size_t DEDUP_RUN_ENTRY_OFF_TERMINAL = 32;
constexpr size_t DEDUP_RUN_ENTRY_OFF_RESERVED0 = 40;
constexpr size_t DEDUP_RUN_ENTRY_OFF_STATUS = 44;
constexpr size_t DEDUP_RUN_ENTRY_OFF_PHASE = 45;
constexpr size_t DEDUP_RUN_ENTRY_OFF_RESERVED1 = 46;
static_assert(DEDUP_RUN_ENTRY_OFF_RESERVED1 + 2 == DEDUP_RUN_ENTRY_SIZE);
constexpr size_t DEDUP_RUN_INDEX_OFF_OFFSET = 32;
static_assert(DEDUP_RUN_INDEX_OFF_OFFSET + 8 == DEDUP_RUN_INDEX_ENTRY_SIZE);
constexpr size_t DEDUP_FILTER_HDR_OFF_BLOCKS = 8;
constexpr size_t DEDUP_FILTER_HDR_OFF_STRIDE = 12;
constexpr size_t DEDUP_FILTER_HDR_OFF_LENGTH = 16;
constexpr size_t DEDUP_FILTER_HDR_OFF_WIDTH = 24;
static_assert(DEDUP_FILTER_HDR_OFF_WIDTH + 8 == DEDUP_FILTER_HEADER_SIZE);
constexpr size_t DEDUP_FILTER_BLK_OFF_SEED = 32;
constexpr size_t DEDUP_FILTER_BLK_OFF_FP_OFFSET = 40;
constexpr size_t DEDUP_FILTER_BLK_OFF_KEYS = 48;
constexpr size_t DEDUP_FILTER_BLK_OFF_SEGMENT_LENGTH = 52;
constexpr size_t DEDUP_FILTER_BLK_OFF_SEGMENT_COUNT = 56;
constexpr size_t DEDUP_FILTER_BLK_OFF_ARRAY_LENGTH = 60;
static_assert(DEDUP_FILTER_BLK_OFF_ARRAY_LENGTH + 4 == DEDUP_FILTER_BLOCK_SIZE);

constexpr uint64_t TERMINAL_SEQ_LIMIT = 1ULL << 51;
constexpr uint32_t TERMINAL_INDEX_MAX = 8191;

int terminal_id_pack(uint64_t seq, uint32_t index, uint64_t* out);
inline uint64_t terminal_id_seq(uint64_t id) { return id >> 13; }
inline uint32_t terminal_id_index(uint64_t id) { return uint32_t(id & 0x1FFF); }

// 48-byte on-disk form of an entry.
void dedup_run_entry_encode(const DedupRunEntry* entry, uint8_t* out);
void dedup_run_entry_decode(const uint8_t* in, DedupRunEntry* entry);

struct DedupRunWriter;

int dedup_run_writer_open(const char* path, uint64_t expected_entries, DedupRunWriter** out);
// mode 0: 16-bit fingerprints, mode 2: 32-bit; 0 expected entries: no filter section.
int dedup_run_writer_open_filter(const char* path, uint64_t expected_entries, int mode, DedupRunWriter** out);
int dedup_run_writer_append(DedupRunWriter* writer, const DedupRunEntry* entry);
// Completes and syncs the run; frees the writer whatever the outcome; on -1 the file is unlinked.
int dedup_run_writer_finish(DedupRunWriter* writer);
void dedup_run_writer_abort(DedupRunWriter* writer);
uint32_t dedup_run_writer_count(const DedupRunWriter* writer);

int dedup_run_write_stats_filter(const char* path, const PartitionEntry* entries, size_t count, int mode,
                                 uint64_t* written, uint64_t* min_seq, uint64_t* max_seq);
int dedup_run_write_stats(const char* path, const PartitionEntry* entries, size_t count, uint64_t* written,
                          uint64_t* min_seq, uint64_t* max_seq);
int dedup_run_write(const char* path, const PartitionEntry* entries, size_t count);

uint64_t dedup_run_io_failures_total();

// Test switch: later writers use n sparse-index entries per filter block (0 restores 2048).
void dedup_run_test_fuse_block_strides(uint32_t n);
