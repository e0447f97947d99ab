// The sync observer and the two sync helpers every durable write uses.
// Invariant: a vetoed sync never reaches the kernel and reports EIO, exactly like a failed one, so tests
// can fail any sync of the system without a faulty disk. Callers: every writer of a durable file.
#include "foundation/ledger_durable.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

LedgerSyncObserverFn g_ledger_sync_observer = nullptr;

int ledger_sync_fd(int fd, int kind) {
  if (kind != LEDGER_SYNC_FDATASYNC && kind != LEDGER_SYNC_FSYNC) {
    errno = EINVAL;
    return -1;
  }
  // One read, so the before and after calls go to the same observer.
  LedgerSyncObserverFn observer = g_ledger_sync_observer;
  if (observer != nullptr && observer(fd, kind, LEDGER_SYNC_PHASE_BEFORE) != 0) {
    errno = EIO;
    return -1;
  }
  int rc = kind == LEDGER_SYNC_FSYNC ? fsync(fd) : fdatasync(fd);
  if (rc != 0) return -1;
  if (observer != nullptr) {
    int saved_errno = errno;
    observer(fd, kind, LEDGER_SYNC_PHASE_AFTER);
    errno = saved_errno;
  }
  return 0;
}

int ledger_fsync_dir(const char* path) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int rc = ledger_sync_fd(fd, LEDGER_SYNC_FSYNC);
  int saved_errno = errno;
  close(fd);
  errno = saved_errno;
  return rc;
}
