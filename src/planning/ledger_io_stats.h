// Process-wide I/O and descriptor accounting, and the preallocation wrapper every store uses.
// Invariant: counters only grow and are plain atomic additions; nothing here blocks or allocates.
// Callers: the write-ahead log and the stores, after each write and at each failed open.
// TODO: write-back windows, bulk pacing and page-cache drop accounting land with the capacity-planning work.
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
constexpr uint32_t LEDGER_IO_CLASSES = 9;

// Adds bytes to the class counter; a class above 8 or a count of 0 is ignored.
void ledger_io_bytes_add(uint32_t io_class, uint64_t bytes);
// Bytes counted so far for a class (0 for a class above 8).
uint64_t ledger_io_bytes_total(uint32_t io_class);
// Counts one open failure caused by descriptor exhaustion (ENFILE or EMFILE); nothing for other errno values.
void ledger_fd_exhausted_note(int err);
uint64_t ledger_fd_exhausted_total(void);
// 0 when [offset, offset + len) was preallocated (or fd < 0, or len 0); 1 when the file system cannot
// preallocate (EINVAL, ENOSYS, EOPNOTSUPP); -1 for any other failure with errno kept.
int ledger_fs_reserve(int fd, uint64_t offset, uint64_t len);
