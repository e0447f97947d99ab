// Temporary, sync, rename, directory sync: the one way a small durable file is replaced.
// Invariant: until the rename the previous file is untouched, and every failure before it unlinks the temporary.
#include "foundation/ledger_publish.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "foundation/ledger_durable.h"

// Replaces a file by filling a temporary and renaming it over the target, with one LedgerPublish
// carrying the descriptor, both paths and the first write error from call to call. Begin opens the
// temporary, writes append to it, and commit or abort ends the publication and sets fd to -1.
// ledger_publish_file runs the sequence in one call. An optional hook can fail a write, the sync
// or the rename just before it is tried.
void ledger_parent_dir(const char* path, char* out, size_t out_size) {
  const char* slash = strrchr(path, '/');
  if (slash == nullptr) {
    snprintf(out, out_size, ".");
  } else if (slash == path) {
    snprintf(out, out_size, "/");
  } else {
    snprintf(out, out_size, "%.*s", int(slash - path), path);
  }
}

namespace {

int fault_at(const LedgerPublish* pub, int step) {
  if (pub->fault == nullptr || pub->fault(step, pub->fault_site) == 0) return 0;
  errno = EIO;
  return -1;
}

}  // namespace

// Leaves fault, fault_site and sync_kind as the caller set them. fd becomes -1 first, so a commit
// or abort after a failed begin touches no descriptor.
LedgerPublishResult ledger_publish_begin(LedgerPublish* pub, const char* path, const char* tmp_path, mode_t mode) {
  pub->fd = -1;
  pub->failed = 0;
  pub->saved_errno = 0;
  size_t n = strlen(path);
  if (n >= sizeof(pub->path)) {
    errno = ENAMETOOLONG;
    return LEDGER_PUBLISH_PATH_TOO_LONG;
  }
  memcpy(pub->path, path, n + 1);
  int m = tmp_path != nullptr ? snprintf(pub->tmp_path, sizeof(pub->tmp_path), "%s", tmp_path)
                              : snprintf(pub->tmp_path, sizeof(pub->tmp_path), "%s.tmp", path);
  // snprintf returns the length it needed, so 1024 or more means truncation: with the default
  // suffix a path of 1019 bytes fits and one of 1020 does not.
  if (m < 0 || size_t(m) >= sizeof(pub->tmp_path)) {
    errno = ENAMETOOLONG;
    return LEDGER_PUBLISH_PATH_TOO_LONG;
  }
  pub->fd = open(pub->tmp_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  return pub->fd < 0 ? LEDGER_PUBLISH_FAILED : LEDGER_PUBLISH_OK;
}

int ledger_publish_write(LedgerPublish* pub, const void* data, size_t len) {
  if (pub->failed) {
    errno = pub->saved_errno;
    return -1;
  }
  if (len == 0) return 0;
  if (fault_at(pub, LEDGER_PUBLISH_STEP_WRITE) != 0 || ledger_write_full(pub->fd, data, len) != 0) {
    pub->failed = 1;
    pub->saved_errno = errno;
    return -1;
  }
  return 0;
}

LedgerPublishResult ledger_publish_commit(LedgerPublish* pub) {
  if (pub->fd < 0) {
    errno = EBADF;
    return LEDGER_PUBLISH_FAILED;
  }
  bool ok = pub->failed == 0;
  int saved_errno = pub->saved_errno;
  if (ok && (fault_at(pub, LEDGER_PUBLISH_STEP_SYNC) != 0 || ledger_sync_fd(pub->fd, pub->sync_kind) != 0)) {
    ok = false;
    saved_errno = errno;
  }
  // close runs even after a failure, to release the descriptor; its own error counts only when
  // nothing failed earlier, which keeps the first errno.
  if (close(pub->fd) != 0 && ok) {
    ok = false;
    saved_errno = errno;
  }
  pub->fd = -1;
  if (ok && (fault_at(pub, LEDGER_PUBLISH_STEP_RENAME) != 0 || rename(pub->tmp_path, pub->path) != 0)) {
    ok = false;
    saved_errno = errno;
  }
  if (!ok) {
    // unlink may change errno, so the saved cause is put back after it.
    unlink(pub->tmp_path);
    errno = saved_errno;
    return LEDGER_PUBLISH_FAILED;
  }
  char dir[LEDGER_PUBLISH_PATH_MAX];
  ledger_parent_dir(pub->path, dir, sizeof(dir));
  return ledger_fsync_dir(dir) == 0 ? LEDGER_PUBLISH_OK : LEDGER_PUBLISH_DIR_SYNC_FAILED;
}

void ledger_publish_abort(LedgerPublish* pub) {
  if (pub->fd < 0) return;
  int saved_errno = errno;
  close(pub->fd);
  pub->fd = -1;
  unlink(pub->tmp_path);
  errno = saved_errno;
}

LedgerPublishResult ledger_publish_file(const char* path, const void* head, size_t head_len, const void* body,
                                        size_t body_len, mode_t mode, LedgerPublishFaultFn fault, uint32_t fault_site) {
  LedgerPublish pub;
  pub.fault = fault;
  pub.fault_site = fault_site;
  LedgerPublishResult rc = ledger_publish_begin(&pub, path, nullptr, mode);
  if (rc != LEDGER_PUBLISH_OK) return rc;
  // Both results can be dropped: a failed write sets pub.failed, so the next write returns at once
  // and commit reports the failure.
  ledger_publish_write(&pub, head, head_len);
  ledger_publish_write(&pub, body, body_len);
  return ledger_publish_commit(&pub);
}
