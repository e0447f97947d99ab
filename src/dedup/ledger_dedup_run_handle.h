// Open handles of run files: validation at open, resident sparse index and fuse filter, lookups that never
// answer "absent" wrongly, whole-body verification and scrub verdicts.
// Invariant: an absence is answered only by a validated filter or by a record search over a body whose CRC has
// matched, through addressing whose checksum still matches; every doubt answers -1 (cannot prove).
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
int dedup_run_verify_open(const char* path, DedupRun** out);
int dedup_run_verify_path(const char* path);

// 1 found (entry copied when given), 0 absent, -1 cannot prove.
int dedup_run_lookup(DedupRun* run, const uint8_t* id, DedupRunEntry* entry);
int dedup_run_lookup_hinted(DedupRun* run, const uint8_t* id, DedupRunEntry* entry, uint8_t verdict);
void dedup_run_filter_verdict_many(DedupRun* run, const uint8_t (*ids)[32], const uint64_t* keys, size_t count,
                                   uint8_t* verdicts);
int dedup_run_has_valid_filter(DedupRun* run);
void dedup_run_filter_stats(DedupRun* run, uint64_t* negatives, uint64_t* unfiltered);
void dedup_run_filter_info(DedupRun* run, DedupRunFilterInfo* info);
uint64_t dedup_run_lookup_reads(DedupRun* run);

void dedup_run_verify_begin(DedupRun* run, DedupRunVerifyCursor* cursor);
// 0 more to do, 1 done and sound, -1 body corrupt, 2 addressing failed.
int dedup_run_verify_step(DedupRun* run, DedupRunVerifyCursor* cursor, uint64_t budget, uint64_t* bytes_read);
int dedup_run_verify(DedupRun* run);
int dedup_run_record_scrub(DedupRun* run, int ok);
int dedup_run_body_state(DedupRun* run);
int dedup_run_addressing_failed(DedupRun* run);
int dedup_run_check_addressing(DedupRun* run);
int dedup_run_addressing_claim(DedupRun* run);

int dedup_run_read(DedupRun* run, uint64_t first, DedupRunEntry* out, size_t max, size_t* count);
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
// code 0 flips a byte of resident sparse index entry index; code 1 changes the entry count (addressing).
void dedup_run_test_rot_resident(DedupRun* run, uint32_t code, uint32_t index);
uint8_t dedup_run_test_filter_verdict(DedupRun* run, const uint8_t* id);
