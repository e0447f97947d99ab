// Fault-injection seams consulted by the metadata, recovery and bulk write-back paths, and the power-loss ledger.
// Invariant: nothing arms them but the environment switches and the test-only metadata arm below; every other
// question answers "no fault" (0).
// Callers: the account store, index checkpoints, the audit log, recovery reads, the segment write-back, the
// transfer write path (the halt switch), the daemon's main (the power-loss ledger and the kill switch) and the
// forked crash tests.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

// Sites of the metadata fault seams: each metadata file writer asks with its own.
constexpr uint32_t METADATA_FAULT_SITE_LEDGERS = 0;
constexpr uint32_t METADATA_FAULT_SITE_SOURCES = 1;
constexpr uint32_t METADATA_FAULT_SITE_CURRENCIES = 2;
constexpr uint32_t METADATA_FAULT_SITE_LEDGER_SOURCES = 3;
constexpr uint32_t METADATA_FAULT_SITE_ACCOUNT_STORE = 4;
constexpr uint32_t METADATA_FAULT_SITE_PARTITION_INDEX = 5;
constexpr uint32_t METADATA_FAULT_SITE_QUERY_INDEX = 6;
constexpr uint32_t METADATA_FAULT_SITE_AUDIT = 7;
// The other files published through the registry writer (features, recovery latch, emit certificate).
constexpr uint32_t METADATA_FAULT_SITE_OTHER = 8;

int metadata_fault_should_fail_write(uint32_t site);
int metadata_fault_should_fail_fsync(uint32_t site);
int metadata_fault_should_fail_rename(void);
int recovery_fault_should_fail_read(void);
int ledger_writeback_fault_should_fail(void);
// Test only: the write (or, with fsync set, the sync) seam of `site` lets `skip` questions pass, then answers
// "fail" to the next `fail_count` (0: to every later one). One arm per step; a new arm replaces the old.
void metadata_fault_arm(uint32_t site, bool fsync, uint64_t skip, uint64_t fail_count);
// Disarms both steps.
void metadata_fault_injection_reset(void);
void ledger_writeback_fault_arm(uint64_t after_calls);
uint64_t ledger_writeback_fault_calls(void);
uint64_t ledger_writeback_fault_injected(void);

// Test switch OBRIDB_FAULT_HALT_AT_BATCH, read once: the batch sequence from which the write path halts the
// engine after the batch is durable, so a test can halt a running daemon. Unset, 0 or not a number: 0 (never).
uint64_t ledger_fault_halt_at_batch(void);

// Power-loss ledger: one 256-byte record per completed sync of a regular file (the length it covered), and one
// per name a directory sync made durable. A crash test reads it after the process is gone and cuts every file
// back to what a power loss would have kept. The forked tests and the daemon write it through the same code.
constexpr size_t POWER_LOSS_RECORD_SIZE = 256;
constexpr size_t POWER_LOSS_PATH_BYTES = 228;
constexpr size_t POWER_LOSS_OFF_DEV = 0;
constexpr size_t POWER_LOSS_OFF_INO = 8;
constexpr size_t POWER_LOSS_OFF_LENGTH = 16;
constexpr size_t POWER_LOSS_OFF_FLAGS = 24;
constexpr size_t POWER_LOSS_OFF_PATH = 28;
static_assert(POWER_LOSS_OFF_PATH + POWER_LOSS_PATH_BYTES == POWER_LOSS_RECORD_SIZE);
// Set on a record that a directory sync wrote: the file's name is durable, none of its data.
constexpr uint32_t POWER_LOSS_NAME_ONLY = 1;

struct PowerLossRecord {
  uint64_t dev;
  uint64_t ino;
  uint64_t length;
  uint32_t flags;
  char path[POWER_LOSS_PATH_BYTES];  // NUL-terminated, cut to fit
};

void power_loss_record_encode(const PowerLossRecord* rec, uint8_t out[POWER_LOSS_RECORD_SIZE]);
// 0, or -1 when len is short of a whole record (a torn last append).
int power_loss_record_decode(const uint8_t* buf, size_t len, PowerLossRecord* out);

// Appends one record to the ledger (one write, never synced). A sync that finishes after a later one of the same
// file (the sync thread behind a roll's seal, io_uring completions out of order) does not lower the length, unless
// the file really shrank (its size below the length noted before: read again from file_fd under the note's lock when
// file_fd >= 0, else size_now).
void power_loss_note(int ledger_fd, int file_fd, uint64_t dev, uint64_t ino, uint64_t size_now, uint64_t covered,
                     const char* path, uint32_t flags);

// The length one sync of a regular file covers, tracked per thread across its two observer calls: the before-call
// (phase 0) remembers the file's length; the after-call returns after_bound when the sync names its end (io_uring,
// >= 0), else what the file held when this thread's before-call of the same descriptor ran, else size_now.
uint64_t power_loss_sync_covered(int fd, int phase, uint64_t size_now, int64_t after_bound);

// Notes one observer call of a sync of fd (st its fstat): a directory's before-call remembers its regular files
// and its after-call notes each name as durable; a regular file's after-call notes `covered`.
void power_loss_note_sync(int ledger_fd, int fd, int phase, const struct stat* st, uint64_t covered);

// The path a descriptor names (/proc/self/fd): its length, or 0 when unknown (out then holds "").
size_t ledger_fd_path(int fd, char* out, size_t cap);

// Test switch OBRIDB_TEST_POWER_LOSS_LEDGER=<path>, read once: when set, opens the ledger (append, created 0600)
// and installs a sync observer that notes every completed sync in it. after_bound (may be null) gives the end an
// io_uring sync covered on the calling thread, -1 outside one; the write-ahead log owns that value. Unset or empty:
// nothing installed. Returns 1 when installed, 0 when not asked, -1 when the ledger would not open.
int ledger_fault_power_loss_install(int64_t (*after_bound)(void));

// Test switch OBRIDB_TEST_KILL_AT_SYNC=<n>:<phase>:<substr>, read once: the process kills itself (SIGKILL) at the
// n-th (from 1) sync observer call of that phase (0 before the sync, 1 after it) on a descriptor whose path holds
// substr ("/wal/", "cluster_commit.meta"), so a crash test can end a node at one chosen sync. Chained after the
// observer already installed (the power-loss ledger notes the sync first). Parsed by ledger_fault_kill_at_sync_parse.
struct KillAtSyncSpec {
  uint64_t nth;
  int phase;
  char substr[128];
};
// 0 with *out filled, or -1 for a text that is not "<n>:<0|1>:<substr>" (n >= 1, substr 1..127 bytes).
int ledger_fault_kill_at_sync_parse(const char* text, KillAtSyncSpec* out);
// Returns 1 when installed, 0 when not asked, -1 when the switch's text is malformed (the daemon then refuses to
// start rather than run a crash test that would never crash).
int ledger_fault_kill_at_sync_install(void);
