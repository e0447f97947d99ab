// The sync observer, the sync helpers (a descriptor, a directory, a path's directory) and the whole-transfer
// reads and writes every durable file uses.
// Invariant: a vetoed sync never reaches the kernel and reports EIO, exactly like a failed one, so tests
// can fail any sync of the system without a faulty disk. Callers: every writer of a durable file.
#include "foundation/ledger_durable.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

// Test seam: set only by tests and the daemon's power-loss test mode, read around every sync.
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

int ledger_durable_fsync_parent_dir(const char* path) {
  if (path == nullptr || path[0] == 0) {
    errno = EINVAL;
    return -1;
  }
  constexpr size_t PATH_LIMIT = 1024;
  size_t len = strnlen(path, PATH_LIMIT);
  if (len >= PATH_LIMIT) {
    errno = ENAMETOOLONG;
    return -1;
  }
  char dir[PATH_LIMIT];
  const char* slash = strrchr(path, '/');
  if (slash == nullptr) {
    memcpy(dir, ".", 2);
  } else if (slash == path) {
    memcpy(dir, "/", 2);
  } else {
    memcpy(dir, path, size_t(slash - path));
    dir[slash - path] = 0;
  }
  return ledger_fsync_dir(dir);
}

int ledger_write_full(int fd, const void* buf, size_t len) {
  const uint8_t* p = static_cast<const uint8_t*>(buf);
  size_t done = 0;
  while (done < len) {
    ssize_t n = write(fd, p + done, len - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) {
      errno = EIO;
      return -1;
    }
    done += size_t(n);
  }
  return 0;
}

int ledger_pwrite_full(int fd, const void* buf, size_t len, uint64_t off) {
  const uint8_t* p = static_cast<const uint8_t*>(buf);
  size_t done = 0;
  while (done < len) {
    ssize_t n = pwrite(fd, p + done, len - done, off_t(off + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) {
      errno = EIO;
      return -1;
    }
    done += size_t(n);
  }
  return 0;
}

ssize_t ledger_read_full(int fd, void* buf, size_t len) {
  uint8_t* p = static_cast<uint8_t*>(buf);
  size_t done = 0;
  while (done < len) {
    ssize_t n = read(fd, p + done, len - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += size_t(n);
  }
  return ssize_t(done);
}

ssize_t ledger_pread_full(int fd, void* buf, size_t len, uint64_t off) {
  uint8_t* p = static_cast<uint8_t*>(buf);
  size_t done = 0;
  while (done < len) {
    ssize_t n = pread(fd, p + done, len - done, off_t(off + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += size_t(n);
  }
  return ssize_t(done);
}
