// Process-wide I/O service: written and dropped bytes per class and site, bulk write and read pacing on a virtual
// schedule, forced write-back taken in turn, deferred page-cache drops of checkpoint files, the read-path switches
// and the fallocate wrapper.
// Invariant: counters are atomic words; a pacing call sleeps at most 2 s, and a hold, an interrupt or a lifted
// budget ends its sleep within one 50 ms slice. Callers: the WAL and the stores report and pace here, the
// checkpoint writers defer and flush drops, the daemon sets the budgets and publishes the counters.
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
  IO_DROP_SITE_CHECKPOINT_PREV = 5,
  IO_DROP_SITE_PACED_WRITEBACK = 6,
  IO_DROP_SITE_CHECKPOINT_NEWEST = 7,
};
constexpr uint32_t IO_DROP_SITE_COUNT = 8;

// Written bytes per IoClass; adds ignore a zero amount and a class past the table, reads answer 0 there.
void ledger_io_bytes_add(uint32_t io_class, uint64_t bytes);
uint64_t ledger_io_bytes(uint32_t io_class);
// One paced write-back window: windows + 1, its bytes and wait added, the longest wait raised.
void ledger_io_writeback_note(uint64_t bytes, uint64_t wait_ns);
// Forces write-back of [offset, offset + length) of fd and waits for it (sync_file_range: wait before, write,
// wait after), then notes it as one window with the time it took. The range goes in pieces of at most
// IO_WRITEBACK_PIECE_BYTES, one piece in flight across the process, bulk writers served in turn: windows forced
// by several writers at once all queue ahead of the WAL's next sync, which then waits for every one of them.
// 0 (at once for a zero length, noting nothing), or -1 with errno when a piece fails (the rest is not written
// back, nothing noted).
constexpr uint64_t IO_WRITEBACK_PIECE_BYTES = 4ULL << 20;
int ledger_io_force_writeback(int fd, uint64_t offset, uint64_t length);
uint64_t ledger_io_writeback_windows(void);
uint64_t ledger_io_writeback_bytes(void);
uint64_t ledger_io_writeback_wait_ns(void);
uint64_t ledger_io_writeback_wait_ns_max(void);
void ledger_io_prefetch_note(uint64_t bytes);
uint64_t ledger_io_prefetch_bytes(void);
// Page-cache bytes dropped per IoDropSite (sites 0 to 7).
void ledger_io_drop_note(uint32_t site, uint64_t bytes);
uint64_t ledger_io_drop_bytes(uint32_t site);
// Bytes read by bulk one-shot readers (merge and walk streams over run files).
void ledger_io_bulk_read_note(uint64_t bytes);
uint64_t ledger_io_bulk_read_bytes(void);
void ledger_io_map_random_note(void);
// Maps advised as random access so far.
uint64_t ledger_io_map_random_total(void);
// Counts err only when it is ENFILE or EMFILE (an errno value).
void ledger_fd_exhausted_note(int err);
uint64_t ledger_fd_exhausted_total(void);
// Exemption leaves made at depth 0 (a mis-paired exemption).
uint64_t ledger_io_budget_exempt_unbalanced(void);

// Bulk bandwidth budgets (0 = unlimited); a change takes effect at the next wait.
void ledger_io_set_bulk_budget(uint64_t bytes_per_sec);
uint64_t ledger_io_bulk_budget(void);
void ledger_io_set_bulk_read_budget(uint64_t bytes_per_sec);
uint64_t ledger_io_bulk_read_budget(void);
// Total nanoseconds callers slept for the write and the read budget.
uint64_t ledger_io_budget_sleep_ns(void);
uint64_t ledger_io_read_budget_sleep_ns(void);
// Paces bytes of bulk writing after they were written, or of bulk reading, on the budget's one schedule: an idle
// budget lends at most 32 MiB of credit, and one call sleeps at most 2 s. Returns at once with no budget, for an
// exempt thread or while a hold is active.
void ledger_io_bulk_budget_wait(uint64_t bytes);
void ledger_io_bulk_read_wait(uint64_t bytes);
// The calling thread's nestable exemption from both budgets (code that holds locks); a leave at depth 0 counts
// an unbalanced end and logs it once per process.
void ledger_io_budget_exempt_enter(void);
void ledger_io_budget_exempt_leave(void);
uint32_t ledger_io_budget_exempt_depth(void);
// Suspends pacing for the whole process while any hold is active (checkpoint, state snapshot write, WAL reclaim
// step, snapshot install window); holds nest. The depth now.
void ledger_io_budget_hold_enter(void);
void ledger_io_budget_hold_leave(void);
uint32_t ledger_io_budget_hold_depth(void);
// Makes every sleeping pacer return at its next slice (engine shutdown).
void ledger_io_budget_interrupt(void);

// Deferred page-cache drops of checkpoint files, at most 8 paths of under 512 bytes; a repeat or a ninth path is
// ignored. The superseded generation (site checkpoint_prev) is deferred with the live path it must not be: a
// path that now names the live file is never dropped.
void ledger_io_prev_drop_defer(const char* path, const char* live_path);
// Defers a newest checkpoint file (site checkpoint_newest) when the newest-drop switch is on and the calling
// thread is inside a newest scope; ignored otherwise.
void ledger_io_newest_drop_defer(const char* path);
// The calling thread's nestable scope around writing a new checkpoint's files; a leave at depth 0 does nothing.
void ledger_io_newest_scope_enter(void);
void ledger_io_newest_scope_leave(void);
// Readers holding the newest checkpoint open (+1 pin, -1 unpin); while any is, its files are not dropped.
void ledger_io_newest_reader_pin(int delta);
int64_t ledger_io_newest_reader_pins(void);
// Whether the newest checkpoint's own files are dropped too (set at engine start).
void ledger_io_ckpt_drop_newest_set(int on);
int ledger_io_ckpt_drop_newest(void);
// Marks entries deferred from now on as coming from a snapshot install (the install window sets and clears it).
void ledger_io_prev_drop_install_origin(int on);
// Drops every deferred entry, waiting for a flush in progress (the checkpoint writers, after publishing).
void ledger_io_prev_drop_flush(void);
// Drops the install-origin entries only, and returns at once when a flush is running (the WAL reclaim thread).
void ledger_io_prev_drop_flush_install(void);
// The calling thread's drop site for store walks (0..7), or -1 for none; other values clear it.
void ledger_io_walk_drop_scope_set(int site);
int ledger_io_walk_drop_scope(void);

// Read-path switches the daemon sets at start; each setter stores 0 or 1 and returns what it stored.
int ledger_io_set_bulk_read_direct(int on);
int ledger_io_bulk_read_direct(void);
int ledger_io_set_bulk_read_shaping(int on);
int ledger_io_bulk_read_shaping(void);
int ledger_io_set_segment_map_random(int on);
int ledger_io_segment_map_random(void);

// fallocate(mode 0) of [offset, offset + length): 0 done (also for fd < 0 or length 0), 1 the file system
// cannot preallocate (EINVAL, ENOSYS, EOPNOTSUPP), -1 any other failure with errno kept.
int ledger_fs_reserve(int fd, uint64_t offset, uint64_t length);

// The metrics names of the I/O classes and drop sites (IoClass and IoDropSite order); "unknown" past them.
const char* ledger_io_class_name(uint32_t io_class);
const char* ledger_io_drop_site_name(uint32_t site);

// Test hooks, inert unless a test installs them (process-wide; nullptr uninstalls).
// Called before each page-cache drop, by the deferred drops and the stores' drop-behind paths.
typedef void (*IoDropTestHook)(void* ctx, int fd, uint64_t offset, uint64_t length, uint32_t site);
void ledger_io_drop_test_set_hook(IoDropTestHook hook, void* ctx);
void ledger_io_drop_test_observe(int fd, uint64_t offset, uint64_t length, uint32_t site);
// Called for each piece of a forced write-back while it is the one in flight, before it is written back.
typedef void (*IoWritebackTestHook)(void* ctx, int fd, uint64_t offset, uint64_t length);
void ledger_io_writeback_test_set_hook(IoWritebackTestHook hook, void* ctx);
// The pacer's monotonic clock and its sleep of one slice; installing or removing them restarts both schedules.
typedef uint64_t (*IoPacingClockHook)(void* ctx);
typedef void (*IoPacingSleepHook)(void* ctx, uint64_t ns);
void ledger_io_pacing_test_set_clock(IoPacingClockHook now, IoPacingSleepHook sleep, void* ctx);
// Locks (on) or unlocks (off) the flush mutex from the calling thread, as a running flush would hold it.
void ledger_io_prev_drop_test_hold_flush(int on);
