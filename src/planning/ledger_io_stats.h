// Process-wide I/O, page-cache and descriptor accounting, bulk write pacing and file preallocation.
// Invariant: every counter is an atomic word; nothing here blocks except the bulk budget wait, which is bounded.
// Callers: the write-ahead log and the stores report here; metrics read the totals.
// TODO: pacing against the bulk write budget and the page-cache drop lists land with the capacity-planning work.
#pragma once

#include <stdint.h>

enum IoClass : uint32_t {
  IO_CLASS_WAL = 0,
  IO_CLASS_WAL_ARCHIVE = 1,
  IO_CLASS_SNAPSHOT = 2,
  IO_CLASS_PIDX = 3,
  IO_CLASS_DEDUP_RUN = 4,
  IO_CLASS_SEGMENT = 5,
  IO_CLASS_QIDX_CHECKPOINT = 6,
  IO_CLASS_QIDX_COLD = 7,
  IO_CLASS_ACCT_STORE = 8,
};
constexpr uint32_t IO_CLASS_COUNT = 9;

enum IoDropSite : uint32_t {
  IO_DROP_SITE_DEDUP_RUN_OUTPUT = 0,
  IO_DROP_SITE_DEDUP_RUN_MERGE_INPUT = 1,
  IO_DROP_SITE_DEDUP_RUN_SCRUB = 2,
  IO_DROP_SITE_DEDUP_RUN_COLD_WALK = 3,
  IO_DROP_SITE_SEGMENT_SCAN = 4,
};
constexpr uint32_t IO_DROP_SITE_COUNT = 8;

void ledger_io_bytes_add(uint32_t io_class, uint64_t bytes);
uint64_t ledger_io_bytes_total(uint32_t io_class);
void ledger_io_writeback_note(uint64_t bytes, uint64_t ns);
// Paced write-back windows noted so far.
uint64_t ledger_io_writeback_windows(void);
// Their bytes, the nanoseconds spent waiting on them and the longest such wait.
uint64_t ledger_io_writeback_bytes(void);
uint64_t ledger_io_writeback_wait_ns(void);
uint64_t ledger_io_writeback_wait_ns_max(void);
void ledger_io_bulk_budget_wait(uint64_t bytes);
// The calling thread's nestable exemption from the bulk write budget (maintenance whose writes must not be
// throttled); a leave at depth 0 does nothing.
void ledger_io_budget_exempt_enter(void);
void ledger_io_budget_exempt_leave(void);
void ledger_io_prefetch_note(uint64_t bytes);
uint64_t ledger_io_prefetch_bytes(void);
void ledger_io_drop_note(uint32_t site, uint64_t bytes);
uint64_t ledger_io_drop_total(uint32_t site);
void ledger_io_drop_test_observe(int fd, uint64_t offset, uint64_t length, uint32_t site);
// Bulk sequential reads (merge and walk streams over run files).
int ledger_io_bulk_read_direct(void);
int ledger_io_bulk_read_shaping(void);
void ledger_io_bulk_read_note(uint64_t bytes);
uint64_t ledger_io_bulk_read_total(void);
void ledger_io_bulk_read_wait(uint64_t bytes);
// The calling thread's page-cache drop site for a store walk (0..7), or -1 for none; other values clear it.
int ledger_io_walk_drop_scope(void);
void ledger_io_walk_drop_scope_set(int site);
int ledger_io_segment_map_random(void);
// Set once at engine open from io_segment_map_random (default on).
void ledger_io_segment_map_random_set(int on);
void ledger_io_map_random_note(void);
// Maps advised as random access so far.
uint64_t ledger_io_map_random_total(void);
void ledger_fd_exhausted_note(int err);
uint64_t ledger_fd_exhausted_total(void);
// fallocate(mode 0) of [offset, offset + length): 0 done (also for fd < 0 or length 0), 1 the file system
// cannot preallocate (EINVAL, ENOSYS, EOPNOTSUPP), -1 any other failure with errno kept.
int ledger_fs_reserve(int fd, uint64_t offset, uint64_t length);

// Page-cache drop lists for checkpoint files and the count of readers holding the newest snapshot open.
// TODO: the drop flush that evicts the remembered files lands with the capacity-planning work; until then the
// lists only remember the paths.
void ledger_io_newest_drop_defer(const char* path);
void ledger_io_prev_drop_defer(const char* superseded_path, const char* live_path);
void ledger_io_newest_reader_pin(int delta);
int64_t ledger_io_newest_reader_pins(void);

// Engine start and shutdown controls of the bulk I/O pacing and page-cache drops.
// Whether the newest checkpoint's pages may be dropped from the page cache (set at engine start).
void ledger_io_ckpt_drop_newest_set(int on);
int ledger_io_ckpt_drop_newest(void);
// Drops the pages of the superseded checkpoint files remembered so far (the WAL reclaim thread calls it).
void ledger_io_prev_drop_flush_install(void);
// Drops every deferred superseded file now, waiting for a flush in progress (the checkpoint writers, after
// publishing).
void ledger_io_prev_drop_flush(void);
// The calling thread's nestable scope around writing a new checkpoint's files; a leave at depth 0 does nothing.
void ledger_io_newest_scope_enter(void);
void ledger_io_newest_scope_leave(void);
// Makes every bulk budget wait in progress return at once (engine shutdown).
void ledger_io_budget_interrupt(void);
// Suspends bulk I/O pacing for the whole process while any holder is inside (holds nest); the depth now.
void ledger_io_budget_hold_enter(void);
void ledger_io_budget_hold_leave(void);
uint32_t ledger_io_budget_hold_depth(void);

// Process-wide I/O shaping switches the daemon sets at start (0 lifts a budget).
// TODO: pacing against the budgets lands with the capacity-planning work; until then the switches only store.
void ledger_io_set_bulk_budget(uint64_t bytes_per_s);
void ledger_io_set_bulk_read_budget(uint64_t bytes_per_s);
void ledger_io_set_bulk_read_direct(int on);
void ledger_io_set_bulk_read_shaping(int on);
void ledger_io_set_segment_map_random(int on);
uint64_t ledger_io_bulk_budget(void);
uint64_t ledger_io_bulk_read_budget(void);

// The metrics names of the I/O classes and drop-behind sites (IoClass and IoDropSite order); "unknown" past them.
const char* ledger_io_class_name(uint32_t io_class);
const char* ledger_io_drop_site_name(uint32_t site);
