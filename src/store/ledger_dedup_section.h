// The dedup section of state snapshots: the identity set of the partition index (status, phase, terminal
// seq, index within the frame, hold deadline) in format version 3 (versions 1 and 2 still read), its
// in-memory writer, its fixed-footprint stream writer, every loader, and the writers' failure accounting.
// Invariant: a section is used only after its header and rows verify; bad deadlines never fail a load but
// always report the set as not covered. The stream writes its header last, so a torn section never verifies.
// Callers: the snapshot writers, boot recovery and snapshot install.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "store/ledger_partition_index.h"

constexpr uint32_t DEDUP_SECTION_MAGIC = 0x50554444;
constexpr uint32_t DEDUP_EXPIRY_MAGIC = 0x50584544;
constexpr uint32_t DEDUP_SECTION_HEADER = 48;
constexpr uint32_t DEDUP_ROW_STRIDE = 46;
constexpr uint32_t DEDUP_ROW_STRIDE_SHORT = 34;
constexpr uint32_t DEDUP_DEADLINE_BYTES = 8;
constexpr uint64_t DEDUP_MAX_ROWS = 341606371735362066ULL;  // largest n with 48 + 54 n below 2^64
constexpr uint64_t DEDUP_RAM_MAX_BYTES = 4294967294ULL;

// One DedupSectionRow as callers supply it (extra rows of the in-memory writer).
struct DedupSectionRow {
  uint8_t id[32];
  uint8_t status;
  uint8_t phase;
  uint64_t seq;
  uint32_t index_in_frame;
};
void dedup_row_encode(const DedupSectionRow& row, uint8_t out[DEDUP_ROW_STRIDE]);
void dedup_row_decode(const uint8_t in[DEDUP_ROW_STRIDE], DedupSectionRow* row);

struct DedupHeaderDecoded {
  uint32_t version;
  uint32_t stride;
  uint32_t header_len;
  uint64_t row_count;
  uint64_t coverage_seq;
  uint32_t rows_crc;
  uint32_t deadlines_crc;
};

// Format operations.
uint64_t pidx_dedup_blob_len(uint64_t rows);
void pidx_dedup_hdr_encode(uint8_t out[DEDUP_SECTION_HEADER], uint64_t rows, uint64_t coverage_seq, uint32_t rows_crc,
                           uint32_t deadlines_crc);
int pidx_dedup_hdr_decode(const uint8_t* buf, size_t available, uint64_t section_len, DedupHeaderDecoded* out);
int pidx_dedup_v3_parse_ram(const uint8_t* section, uint64_t len, DedupHeaderDecoded* out, const uint8_t** rows_out,
                            const uint8_t** deadlines_out);
int pidx_dedup_exp_state(const uint8_t* section, uint64_t len, uint64_t rows_end, uint64_t row_count,
                         const uint8_t** deadlines_out);

// In-memory writer.
int pidx_store_serialize_dedup_ex_exp(PartitionIndex* index, const DedupSectionRow* extra_rows,
                                      const uint64_t* extra_deadlines, uint64_t extra_count, uint64_t coverage_seq,
                                      uint8_t** out, uint64_t* out_len);
int pidx_store_serialize_dedup(PartitionIndex* index, uint64_t coverage_seq, uint8_t** out, uint64_t* out_len);
int pidx_store_serialize_dedup_ex(PartitionIndex* index, const DedupSectionRow* extra_rows, uint64_t extra_count,
                                  uint64_t coverage_seq, uint8_t** out, uint64_t* out_len);
void pidx_dedup_free(uint8_t* buffer);

// Loads of a section held in memory. The callback receives batches of 64-byte entry images.
typedef int (*DedupBatchFn)(void* user, const PartitionEntry* entries, uint32_t count);
int pidx_store_load_dedup(PartitionIndex* index, uint32_t partition_count, const uint8_t* section, uint64_t len,
                          uint64_t* uncovered_out);
int pidx_store_load_dedup_upto(PartitionIndex* index, uint32_t partition_count, const uint8_t* section, uint64_t len,
                               uint64_t* uncovered_out, uint64_t upto_seq);
int pidx_store_load_dedup_upto_batches(PartitionIndex* index, uint32_t partition_count, const uint8_t* section,
                                       uint64_t len, uint64_t* uncovered_out, uint64_t upto_seq, DedupBatchFn callback,
                                       void* user);
int pidx_store_dedup_overflows_resident(PartitionIndex* index, uint32_t partition_count, const uint8_t* section,
                                        uint64_t len, uint64_t upto_seq, int pending_only, uint64_t* rows_out,
                                        uint32_t* partition_out);
int pidx_store_dedup_peek_coverage(const uint8_t* section, uint64_t len, uint64_t* uncovered_out);
int pidx_store_dedup_exp_ok(const uint8_t* section, uint64_t len);

// Streamed loads from a region of a snapshot file.
int pidx_store_load_dedup_from_fd(int fd, uint64_t offset, uint64_t len, uint32_t expected_crc, DedupBatchFn callback,
                                  void* user, uint64_t* uncovered_out);
int pidx_store_load_dedup_from_fd_ex(int fd, uint64_t offset, uint64_t len, uint32_t expected_crc,
                                     DedupBatchFn callback, void* user, uint64_t* uncovered_out,
                                     int* deadlines_lost_out);

// Stream writer.
struct DedupSectionStream;
constexpr size_t DEDUP_STREAM_FOOTPRINT = 132224;
DedupSectionStream* pidx_dedup_stream_begin(int fd, uint64_t section_offset, const char* spill_dir);
DedupSectionStream* pidx_dedup_stream_begin_sized(int fd, uint64_t section_offset, const char* spill_dir,
                                                  uint64_t announced_rows);
int pidx_dedup_stream_put(DedupSectionStream* s, const PartitionEntry* entry, uint8_t status, uint8_t phase,
                          uint64_t seq, uint32_t index_in_frame, uint64_t deadline);
int pidx_dedup_stream_put_resident(DedupSectionStream* s, PartitionIndex* index);
int pidx_dedup_stream_finish(DedupSectionStream* s, uint64_t coverage_seq, uint64_t* len_out, uint32_t* crc_out);
void pidx_dedup_stream_abort(DedupSectionStream* s);
int pidx_dedup_stream_mismatched(const DedupSectionStream* s);
size_t pidx_dedup_stream_footprint_bytes(void);
int pidx_dedup_direct_allowed(void);
uint32_t pidx_crc32_combine(uint32_t crc1, uint32_t crc2, uint64_t len2);

// Writer failure accounting: writer 0 in-memory, writer 1 stream; class 0 periodic checkpoint, 1 live snapshot.
int pidx_store_dexp_class_enter(int cls);
void pidx_store_dexp_class_leave(int cls);
uint64_t pidx_store_dexp_write_failures_consecutive(int writer);
uint64_t pidx_store_dexp_write_failures_total(int writer);
uint64_t pidx_store_dexp_write_failures_consecutive_class(int writer, int cls);
void pidx_store_dexp_fault_set(int on);
void pidx_store_dexp_race_hook_set(void (*hook)(void*), void* user);
