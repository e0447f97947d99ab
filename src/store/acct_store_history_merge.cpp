// Full-sync staging and merge: history records pulled from a peer for the frames (lo, hi] are staged in
// accounts.history.log.join, then merged into the log in place of the node's own records of those frames.
// Invariant: the log is replaced only by the rename of a fully synced merge file, so a crash leaves either
// the old log or the new one.
// Callers: joining by full history sync (replication); the caller serialises staging and the commit.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "foundation/ledger_crypto.h"
#include "foundation/ledger_durable.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_publish.h"
#include "planning/ledger_io_stats.h"
#include "store/acct_store.h"
#include "store/acct_store_internal.h"

namespace {

constexpr size_t COPY_BLOCK = 65536;

// Copies the whole staging file into the merge file. 0 or -1.
int copy_staging(int staging_fd, int merge_fd) {
  std::vector<uint8_t> buf(COPY_BLOCK);
  off_t off = 0;
  for (;;) {
    ssize_t got = ledger_pread_full(staging_fd, buf.data(), buf.size(), off);
    if (got < 0) return -1;
    if (got == 0) return 0;
    if (ledger_write_full(merge_fd, buf.data(), static_cast<size_t>(got)) != 0) return -1;
    ledger_io_bytes_add(IO_CLASS_ACCT_STORE, static_cast<uint64_t>(got));
    off += got;
  }
}

struct MergeCopy {
  int log_fd;
  int staging_fd;
  int merge_fd;
  const char* log_path;
  uint64_t lo;
  uint64_t hi;
  uint64_t insertion_point;
  bool inserted;
};

// Copies the log's records from `from` (stopping before a record starting at or after `stop`, when stop is
// not UINT64_MAX) under the copy rules; returns the offset after the last record read, or -1.
int64_t copy_pass(MergeCopy* m, const StorageKey* key, uint64_t from, uint64_t stop) {
  if (lseek(m->log_fd, static_cast<off_t>(from), SEEK_SET) < 0) return -1;
  uint64_t at = from;
  while (at < stop) {
    AccountHistoryPosition p;
    int r = history_read_next(key, m->log_fd, m->log_path, nullptr, nullptr, &p);
    if (r < 0) return -1;
    if (r == 0) break;
    off_t after = lseek(m->log_fd, 0, SEEK_CUR);
    if (after < 0) return -1;
    uint64_t size = static_cast<uint64_t>(after) - at;
    bool in_range = p.frame_seq != 0 && p.frame_seq > m->lo && p.frame_seq <= m->hi;
    if (!in_range) {
      if (!m->inserted && (at >= m->insertion_point || p.frame_seq > m->hi)) {
        if (copy_staging(m->staging_fd, m->merge_fd) != 0) return -1;
        m->inserted = true;
      }
      uint8_t rec[ACCT_HIST_RECORD_V3_SEALED];
      if (size > sizeof rec ||
          ledger_pread_full(m->log_fd, rec, size, static_cast<off_t>(at)) != static_cast<ssize_t>(size) ||
          ledger_write_full(m->merge_fd, rec, size) != 0) {
        return -1;
      }
      ledger_io_bytes_add(IO_CLASS_ACCT_STORE, size);
    }
    at = static_cast<uint64_t>(after);
  }
  return static_cast<int64_t>(at);
}

// The offset after the last positioned record with frame seq <= lo; else the first positioned record's
// start; else the size. -1 on a reader error.
int64_t insertion_point(const StorageKey* key, int fd, const char* path, uint64_t size, uint64_t lo) {
  if (size == 0) return 0;
  if (lseek(fd, 0, SEEK_SET) < 0) return -1;
  int64_t after_lo = -1;
  int64_t first_positioned = -1;
  uint64_t at = 0;
  while (at < size) {
    AccountHistoryPosition p;
    int r = history_read_next(key, fd, path, nullptr, nullptr, &p);
    if (r < 0) return -1;
    if (r == 0) break;
    off_t after = lseek(fd, 0, SEEK_CUR);
    if (after < 0) return -1;
    if (p.frame_seq != 0) {
      if (first_positioned < 0) first_positioned = static_cast<int64_t>(at);
      if (p.frame_seq <= lo) after_lo = after;
    }
    at = static_cast<uint64_t>(after);
  }
  if (after_lo >= 0) return after_lo;
  if (first_positioned >= 0) return first_positioned;
  return static_cast<int64_t>(size);
}

}  // namespace

int acct_store_history_stage_append(AcctStore* store, const AccountHistoryEvent* events,
                                    const AccountHistoryPosition* positions, uint32_t n) {
  if (!store || (!events && n > 0) || !positions) return -1;
  if (n == 0) return 0;
  char path[ACCT_STORE_PATH_MAX];
  if (acct_store_join(path, sizeof path, store->dir, "accounts.history.log.join") != 0) return -1;
  std::vector<uint8_t> out;
  try {
    out.resize(static_cast<size_t>(n) * ACCT_HIST_RECORD_V3_SEALED);
  } catch (...) {
    return -1;
  }
  size_t len = 0;
  for (uint32_t i = 0; i < n; i++) {
    size_t size = history_encode_record(store->key, &events[i], &positions[i], out.data() + len);
    if (size == 0) return -1;
    len += size;
  }
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  int rc = ledger_write_full(fd, out.data(), len);
  if (rc == 0) ledger_io_bytes_add(IO_CLASS_ACCT_STORE, len);
  close(fd);
  return rc;
}

int acct_store_history_stage_drop(AcctStore* store) {
  char path[ACCT_STORE_PATH_MAX];
  if (!store || acct_store_join(path, sizeof path, store->dir, "accounts.history.log.join") != 0) return -1;
  if (unlink(path) != 0 && errno != ENOENT) return -1;
  return 0;
}

int acct_store_history_stage_commit(AcctStore* store, uint64_t lo, uint64_t hi) {
  if (!store || lo >= hi) return -1;
  const char* dir = store->dir;
  char log_path[ACCT_STORE_PATH_MAX];
  char staging_path[ACCT_STORE_PATH_MAX];
  char merge_path[ACCT_STORE_PATH_MAX];
  if (acct_store_join(log_path, sizeof log_path, dir, "accounts.history.log") != 0 ||
      acct_store_join(staging_path, sizeof staging_path, dir, "accounts.history.log.join") != 0 ||
      acct_store_join(merge_path, sizeof merge_path, dir, "accounts.history.log.merge") != 0) {
    return -1;
  }
  int staging_fd = open(staging_path, O_RDONLY | O_CLOEXEC);
  // The merge file is the log's publication: written here, then synced and renamed over the log.
  LedgerPublish merge;
  merge.sync_kind = LEDGER_SYNC_FDATASYNC;
  bool merge_open = ledger_publish_begin(&merge, log_path, merge_path, 0644) == LEDGER_PUBLISH_OK;
  int merge_fd = merge.fd;
  auto close_inputs = [&](int log_fd) {
    if (log_fd >= 0) close(log_fd);
    if (staging_fd >= 0) close(staging_fd);
  };
  auto fail_unlocked = [&](int log_fd) {
    close_inputs(log_fd);
    ledger_publish_abort(&merge);
    if (!merge_open) unlink(merge_path);
    return -1;
  };
  pthread_mutex_lock(&store->lock);
  int log_fd = open(log_path, O_RDONLY | O_CLOEXEC);
  int log_errno = errno;
  if (log_fd < 0) {
    pthread_mutex_unlock(&store->lock);
    if (staging_fd < 0 || merge_fd < 0 || log_errno != ENOENT) return fail_unlocked(-1);
    pthread_mutex_lock(&store->lock);
    if (copy_staging(staging_fd, merge_fd) != 0) {
      pthread_mutex_unlock(&store->lock);
      return fail_unlocked(-1);
    }
  } else {
    struct stat st;
    if (fstat(log_fd, &st) != 0) {
      pthread_mutex_unlock(&store->lock);
      return fail_unlocked(log_fd);
    }
    uint64_t Z = static_cast<uint64_t>(st.st_size);
    pthread_mutex_unlock(&store->lock);
    if (staging_fd < 0 || merge_fd < 0) return fail_unlocked(log_fd);
    int64_t ip = insertion_point(store->key, log_fd, log_path, Z, lo);
    if (ip < 0) return fail_unlocked(log_fd);
    MergeCopy m{log_fd, staging_fd, merge_fd, log_path, lo, hi, static_cast<uint64_t>(ip), false};
    int64_t first_end = copy_pass(&m, store->key, 0, Z);
    if (first_end < 0) return fail_unlocked(log_fd);
    pthread_mutex_lock(&store->lock);
    if (copy_pass(&m, store->key, static_cast<uint64_t>(first_end), UINT64_MAX) < 0 ||
        (!m.inserted && copy_staging(staging_fd, merge_fd) != 0)) {
      pthread_mutex_unlock(&store->lock);
      return fail_unlocked(log_fd);
    }
  }
  // Lock held from here on. A failed sync or rename removes the merge file and leaves the log as it was.
  LedgerPublishResult published = ledger_publish_commit(&merge);
  close_inputs(log_fd);
  if (published == LEDGER_PUBLISH_FAILED) {
    pthread_mutex_unlock(&store->lock);
    return -1;
  }
  hidx_drop_dir_locked(store);
  hidx_get_locked(store);
  int dir_ok = dir[0] != '\0' && published == LEDGER_PUBLISH_OK;
  if (dir_ok) {
    unlink(staging_path);
    hcut_merge_covered_locked(store, lo, hi);
  }
  pthread_mutex_unlock(&store->lock);
  return dir_ok ? 0 : -1;
}
