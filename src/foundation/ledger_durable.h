// Durable-write primitives every file the system makes durable goes through: whole reads and writes that
// retry short transfers and EINTR, one data or full sync of a descriptor, and the sync of a directory that
// makes a new name durable.
// Invariant: the process-wide sync observer sees every such sync before and after, and can veto it.
// Callers: the identity contract, the write-ahead log and the stores.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

// Called as (descriptor, kind, phase). Phase 0 comes before the sync: a non-zero answer fails it with EIO
// and nothing is synced. Phase 1 comes after a successful sync; its answer is ignored.
typedef int (*LedgerSyncObserverFn)(int fd, int kind, int phase);
extern LedgerSyncObserverFn g_ledger_sync_observer;

constexpr int LEDGER_SYNC_FDATASYNC = 0;
constexpr int LEDGER_SYNC_FSYNC = 1;
constexpr int LEDGER_SYNC_PHASE_BEFORE = 0;
constexpr int LEDGER_SYNC_PHASE_AFTER = 1;

// fdatasync (kind 0) or fsync (kind 1) with the observer around it: 0, or -1 with errno (EINVAL for any
// other kind, EIO when the observer vetoes).
int ledger_sync_fd(int fd, int kind);
// Opens the directory, fsyncs it through ledger_sync_fd and closes it: 0, or -1 with errno.
int ledger_fsync_dir(const char* path);
// Syncs the directory that holds path ("." for a bare name, "/" for an entry of the root) as ledger_fsync_dir
// does: 0, or -1 with errno (ENAMETOOLONG for a path of 1,024 bytes or more, EINVAL for an empty path).
int ledger_durable_fsync_parent_dir(const char* path);

// Writes all len bytes at the file position (or at off), retrying short writes and EINTR; a write that makes
// no progress fails with EIO. 0, or -1 with errno (part of the bytes may have been written).
int ledger_write_full(int fd, const void* buf, size_t len);
int ledger_pwrite_full(int fd, const void* buf, size_t len, uint64_t off);
// Reads up to len bytes from the file position (or from off), stopping early only at end of file: the count
// read, or -1 with errno.
ssize_t ledger_read_full(int fd, void* buf, size_t len);
ssize_t ledger_pread_full(int fd, void* buf, size_t len, uint64_t off);
