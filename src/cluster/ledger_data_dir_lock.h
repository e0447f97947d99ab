// The data-directory lock: one process owns a data directory, proven by an exclusive flock on
// "<data_dir>/.obridb-dir.lock" held for the owner's lifetime (released by the kernel on close or exit, also a crash).
// Invariant: the file's contents only name the holder ("pid=%ld\n"); the flock alone is the guard.
// Callers: the daemon before the engine open, the engine open itself (offline tools), and tools that rewrite a stopped
// node's files (is-live test).
#pragma once

#include <stddef.h>

enum DataDirLockResult : int {
  DATA_DIR_LOCK_ACQUIRED = 0,
  DATA_DIR_LOCK_HELD = 1,   // another process (or another descriptor of this one) holds it
  DATA_DIR_LOCK_ERROR = 2,  // the lock file could not be opened or locked
};

constexpr size_t DATA_DIR_LOCK_PATH_MAX = 600;  // the lock file's path, its terminating NUL included
constexpr const char* DATA_DIR_LOCK_FILE_NAME = ".obridb-dir.lock";

// Takes the lock. *fd_out is set to -1 first and receives the held descriptor on DATA_DIR_LOCK_ACQUIRED. The text
// buffer (optional) is emptied first and receives the holder line on DATA_DIR_LOCK_HELD, the error text on
// DATA_DIR_LOCK_ERROR. -1 for a null fd_out, a null or empty directory, or a lock path that does not fit.
int ledger_data_dir_lock_acquire(const char* data_dir, int* fd_out, char* text, size_t text_size);

// 1 a live process holds the lock (holder line in text), 0 nobody holds it (also: no lock file; nothing is created),
// -1 the question cannot be answered (bad argument, path too long, unreadable lock file, flock unsupported).
int ledger_data_dir_is_live(const char* data_dir, char* text, size_t text_size);
