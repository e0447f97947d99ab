// Where the full-copy join journal (fullsync.dat) lives, and whether one is in force on a node's directory.
// Invariant: only a missing file reads as "no join"; a file this build cannot vouch for is a failure, never absent.
// Callers: the offline join-status command; later the full-copy join driver and engine open.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "cluster/ledger_cluster.h"

int ledger_fullsync_path(const char* dir, char* out, size_t size) {
  if (dir == nullptr || out == nullptr || size == 0) return -1;
  int n = snprintf(out, size, "%s/%s", dir, LEDGER_FULLSYNC_FILE);
  if (n < 0 || size_t(n) >= size) return -1;
  return 0;
}

int ledger_fullsync_read(const char* path, uint8_t record[LEDGER_FULLSYNC_RECORD_SIZE]) {
  if (path == nullptr || record == nullptr) {
    errno = EINVAL;
    return -1;
  }
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? 0 : -1;  // any other open failure keeps its errno
  close(fd);
  // TODO: decode and validate the journal once the full-copy join defines it; until then a present journal
  // cannot be read, so the caller must not treat it as no join in force.
  errno = ENOTSUP;
  return -1;
}
