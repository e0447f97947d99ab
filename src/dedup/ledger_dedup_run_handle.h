// Open handles of run files: validation at open, resident sparse index and fuse filter, lookups that never
// answer "absent" wrongly, whole-body verification and scrub verdicts.
// Invariant: an absence is answered only by a validated filter or by a record search, and a found outcome only by
// a record search, over a body whose CRC has matched, through addressing whose checksum still matches; every
// doubt answers -1 (cannot prove).
// Callers: the shard run set (open, lookups, verification, reads) and the run reaper (last release).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "dedup/ledger_dedup_store.h"

struct DedupRun;

// Per-identity filter verdicts handed from batched callers back to lookups.
enum : uint8_t {
  RUN_VERDICT_NO_FILTER = 2,
  RUN_VERDICT_ABSENT = 8,
  RUN_VERDICT_MAYBE = 9,
  RUN_VERDICT_BLOCK_UNFILTERED = 10,
  RUN_VERDICT_NONE = 255,
};

// Stepwise verification over the body, then the filter section.
struct DedupRunVerifyCursor {
  uint64_t offset;
  uint64_t remaining;
  uint32_t crc;
  uint32_t phase;  // 0 body, 1 filter section, 2 done
  uint32_t index_crc;
  int32_t drop_site;  // -1: no page-cache dropping
  uint64_t drop_position;
};

// Sequential reader over a run's entries for merges and walks.
struct DedupRunStream;

typedef void (*DedupRunPrefetchHook)(void* context, DedupRun* run, uint64_t offset, uint64_t length);

// Codes of dedup_run_test_rot_resident: which resident structure to damage.
enum : uint32_t {
  RUN_ROT_INDEX_ENTRY = 0,  // a byte of sparse index entry index
  RUN_ROT_ENTRY_COUNT = 1,
  RUN_ROT_INDEX_COUNT = 2,
  RUN_ROT_ENTRIES_OFFSET = 3,
  RUN_ROT_INDEX_OFFSET = 4,
  RUN_ROT_BLOCK_KEY = 5,    // block directory entry index
  RUN_ROT_BLOCK_WIDTH = 6,  // block directory entry index
  RUN_ROT_BLOCK_COUNT = 7,
  RUN_ROT_SECTION_POINTER = 8,
  RUN_ROT_SECTION_OFFSET = 9,
  RUN_ROT_SECTION_LENGTH = 10,
  RUN_ROT_FILTER_CRC = 11,
  RUN_ROT_DESCRIPTOR = 12,
};

struct DedupRunFilterInfo {
  uint32_t kind;  // 0 none or unusable, 2 16-bit, 3 32-bit
  uint64_t resident_bytes;
  uint32_t drops;
  uint32_t index_retirements;
  uint32_t addressing_failed;
};

int dedup_run_open_ex(const char* path, uint32_t flags, DedupRun** out);
int dedup_run_open(const char* path, DedupRun** out);
void dedup_run_ref(DedupRun* run);
void dedup_run_unref(DedupRun* run);
void dedup_run_close(DedupRun* run);
void dedup_run_mark_for_unlink(DedupRun* run);
// 1 when the file at path begins with a valid run header (magic, version, header CRC), 0 when not, -1 when it
// cannot be opened.
int dedup_run_path_has_header(const char* path);
// Renames the run's file and the handle's path with it; only while no other thread holds the handle.
int dedup_run_rename(DedupRun* run, const char* path);
int dedup_run_verify_open(const char* path, DedupRun** out);
int dedup_run_verify_path(const char* path);

// 1 found (entry copied when given), 0 absent, -1 cannot prove.
int dedup_run_lookup(DedupRun* run, const uint8_t* id, DedupRunEntry* entry);
int dedup_run_lookup_hinted(DedupRun* run, const uint8_t* id, DedupRunEntry* entry, uint8_t verdict);
// Without reading anything: 0 when the run is empty or its filter verdict proves id absent (counted as a filter
// negative, as the lookup would), 2 when only a read could tell, -1 when the run's addressing failed.
int dedup_run_absent_without_read(DedupRun* run, const uint8_t* id, uint8_t verdict);
void dedup_run_filter_verdict_many(DedupRun* run, const uint8_t (*ids)[32], const uint64_t* keys, size_t count,
                                   uint8_t* verdicts);
int dedup_run_has_valid_filter(DedupRun* run);
void dedup_run_filter_stats(DedupRun* run, uint64_t* negatives, uint64_t* unfiltered);
void dedup_run_filter_info(DedupRun* run, DedupRunFilterInfo* info);
uint64_t dedup_run_lookup_reads(DedupRun* run);

// Read-ahead of the stride that would hold an identity: 1 requested, 0 none needed or possible, -1 null arguments.
int dedup_run_prefetch(DedupRun* run, const uint8_t* id);
int dedup_run_prefetch_hinted(DedupRun* run, const uint8_t* id, uint8_t verdict);
// Answer the number of read-aheads requested; verdict i is read at byte i * step.
uint64_t dedup_run_prefetch_many(DedupRun* run, const uint8_t (*ids)[32], size_t count);
uint64_t dedup_run_prefetch_many_hinted(DedupRun* run, const uint8_t (*ids)[32], const uint8_t* verdicts, size_t step,
                                        size_t count);
uint64_t dedup_run_prefetch_hints(DedupRun* run);
// 1 with the file range of the identity's stride; 0 when that needs disk reads, the run is empty or its
// addressing failed; -1 for null arguments.
int dedup_run_stride_range(DedupRun* run, const uint8_t* id, uint64_t* offset, uint64_t* length);
void dedup_run_set_prefetch_hook(DedupRunPrefetchHook hook, void* context);

void dedup_run_verify_begin(DedupRun* run, DedupRunVerifyCursor* cursor);
// Turns on page-cache dropping behind the cursor, reported under site.
void dedup_run_verify_drop_behind(DedupRunVerifyCursor* cursor, int32_t site);
// 0 more to do, 1 done and sound, -1 body corrupt, 2 addressing failed.
int dedup_run_verify_step(DedupRun* run, DedupRunVerifyCursor* cursor, uint64_t budget, uint64_t* bytes_read);
int dedup_run_verify(DedupRun* run);
// Completes a body CRC taken over every entry (running, all ones at the start) with the sparse index read from
// disk and compares it with the stored body CRC: 1 match, -1 mismatch or read failure, 2 addressing failed.
int dedup_run_check_entries_crc(DedupRun* run, uint32_t entries_crc);
int dedup_run_record_scrub(DedupRun* run, int ok);
// A body found corrupt outside the scrub (a walk's check): poisoned as a lookup's failed check does, logged once
// per handle.
void dedup_run_mark_corrupt(DedupRun* run);
int dedup_run_body_state(DedupRun* run);
int dedup_run_addressing_failed(DedupRun* run);
int dedup_run_check_addressing(DedupRun* run);
int dedup_run_addressing_claim(DedupRun* run);

int dedup_run_read(DedupRun* run, uint64_t first, DedupRunEntry* out, size_t max, size_t* count);
// As dedup_run_read through descriptor fd (-1: the handle's own).
int dedup_run_read_fd(DedupRun* run, int fd, uint64_t first, DedupRunEntry* out, size_t max, size_t* count);
// A new descriptor on the same file (same device and inode), or -1.
int dedup_run_open_walk_fd(DedupRun* run);
DedupRunStream* dedup_run_stream_open(DedupRun* run, uint64_t first, int direct);
// 0 with up to max entries in file order (0 at the end), -1 on failure.
int dedup_run_stream_read(DedupRunStream* stream, DedupRunEntry* out, size_t max, size_t* count);
void dedup_run_stream_close(DedupRunStream* stream);
int dedup_run_stream_fd(DedupRunStream* stream);
int dedup_run_stream_is_direct(DedupRunStream* stream);
// The stream's run moves from unverified to verified.
void dedup_run_mark_verified(DedupRunStream* stream);
// Bytes dropped from the page cache over [from, to) (both rounded down to pages), reported under site.
uint64_t dedup_run_drop_cache(DedupRun* run, uint64_t from, uint64_t to, int32_t site);
uint64_t dedup_run_drop_cache_all(DedupRun* run, int32_t site);
int dedup_run_header_seq_range(DedupRun* run, uint64_t* min_seq, uint64_t* max_seq);
uint32_t dedup_run_entry_count(const DedupRun* run);
uint64_t dedup_run_file_bytes(const DedupRun* run);
uint64_t dedup_run_record_off(uint64_t i);

uint64_t dedup_run_opens_total();
uint64_t dedup_run_handles_live();
uint64_t dedup_run_verify_handle_reuse_total();

// Test switches.
void dedup_run_test_fail_verify(uint32_t n);
void dedup_run_test_fail_addressing(DedupRun* run);
void dedup_run_test_rot_resident_fuse(DedupRun* run);
// Damages the resident structure chosen by code (RUN_ROT_*) so that each checksum path can be exercised.
void dedup_run_test_rot_resident(DedupRun* run, uint32_t code, uint32_t index);
void dedup_run_test_retire_resident(DedupRun* run);
void dedup_run_test_fuse_read_chunk(uint64_t bytes);  // 0 restores 1 MiB
void dedup_run_test_fuse_load_nomem(int on);
void dedup_run_stream_test_chunk(uint64_t bytes);  // honoured when a non-zero multiple of 4096
uint64_t dedup_run_test_resident_hints_after_fill();
uint8_t dedup_run_test_filter_verdict(DedupRun* run, const uint8_t* id);
