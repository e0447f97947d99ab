// The audit log file: open with head recovery, hash-chained appends, grouped syncs, the lost-sync latch and the
// reopen for rotation.
// Invariant: next_seq and head move only after a whole line reached the file; a write cut short is cut back out of
// the file, or the log refuses appends until a reopen; once a sync failed with records pending no flush succeeds
// until a reopen.
// Callers: engine start and shutdown, the server (append), the daemon (reopen), the watermark thread (chain head).
#include "security/ledger_audit.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "foundation/ledger_crypto.h"
#include "foundation/ledger_durable.h"
#include "foundation/ledger_fault_seams.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_status.h"
#include "security/ledger_audit_internal.h"

namespace {

constexpr const char* COMPONENT = "audit";
constexpr size_t SCAN_BLOCK = 4096;
constexpr int OPEN_FLAGS = O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC;

// The offset of the last byte before `from` that is a newline (or, with newline false, is not one): >= 0, -1 when
// there is none, -2 on a read error.
int64_t scan_back(int fd, uint64_t from, bool newline) {
  char buf[SCAN_BLOCK];
  uint64_t pos = from;
  while (pos > 0) {
    size_t n = pos < SCAN_BLOCK ? size_t(pos) : SCAN_BLOCK;
    pos -= n;
    if (ledger_pread_full(fd, buf, n, pos) != ssize_t(n)) return -2;
    for (size_t i = n; i-- > 0;)
      if ((buf[i] == '\n') == newline) return int64_t(pos + i);
  }
  return -1;
}

// Cuts the bytes after the last newline (an interrupted write's torn tail): the file's length after, or -1.
int64_t cut_torn_tail(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  if (st.st_size == 0) return 0;
  int64_t nl = scan_back(fd, uint64_t(st.st_size), true);
  if (nl == -2) return -1;
  int64_t keep = nl + 1;  // 0 when no newline: a lone torn first record
  if (keep < st.st_size && ftruncate(fd, keep) != 0) return -1;
  return keep;
}

// next_seq and head from the last line; recovery trusts that line and does not verify the chain. 0, or -1.
int recover_head(AuditLogState* log) {
  log->next_seq = 0;
  memset(log->head, 0, sizeof(log->head));
  int64_t end = cut_torn_tail(log->fd);
  if (end <= 0) return int(end);
  // The writer never leaves a blank line; should one appear, the record before it is the head, as the verifier
  // skips blank lines too.
  int64_t last = scan_back(log->fd, uint64_t(end), false);
  if (last == -1) return 0;
  if (last == -2) return -1;
  int64_t before = scan_back(log->fd, uint64_t(last), true);
  if (before == -2) return -1;
  uint64_t begin = uint64_t(before + 1);
  uint64_t len = uint64_t(last) + 1 - begin;
  if (len > AUDIT_READ_LINE_MAX) return -1;
  char line[AUDIT_READ_LINE_MAX];
  if (ledger_pread_full(log->fd, line, size_t(len), begin) != ssize_t(len)) return -1;
  uint64_t seq = 0;
  if (audit_record_head(line, size_t(len), &seq, log->head) != 0) return -1;
  log->next_seq = seq + 1;
  return 0;
}

int sync_file(AuditLogState* log) {
  if (metadata_fault_should_fail_fsync(AUDIT_FAULT_SITE) != 0) {
    errno = EIO;
    return -1;
  }
  return ledger_sync_fd(log->fd, LEDGER_SYNC_FSYNC);
}

int flush_locked(AuditLogState* log) {
  if (log->fd < 0) {
    errno = EBADF;
    return -1;
  }
  if (log->sync_lost) {
    log->flushes_refused++;
    errno = EIO;
    return -1;
  }
  if (sync_file(log) == 0) {
    log->pending = 0;
    log->last_flush_ns = ledger_mono_ns();
    return 0;
  }
  int e = errno != 0 ? errno : EIO;
  if (log->pending > 0) {
    log->sync_lost = true;
    log->sync_lost_events.fetch_add(1);
    ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "audit_sync_lost",
                       "[audit] fsync of %s failed with %u record(s) pending: %s. Those records may never reach the "
                       "disk and a later fsync cannot prove otherwise, so every flush of this file now fails until "
                       "the log is reopened (SIGHUP / rotation)\n",
                       log->path, log->pending, strerror(e));
  }
  errno = e;
  return -1;
}

// After a write that put only `written` bytes of a line into the file: cut them back out so that the next record
// starts on a line of its own. When that fails, appends are refused until a reopen.
void cut_short_write(AuditLogState* log, size_t written) {
  struct stat st;
  int e = 0;
  if (fstat(log->fd, &st) != 0 || uint64_t(st.st_size) < written) {
    e = errno != 0 ? errno : EIO;
  } else if (ftruncate(log->fd, off_t(uint64_t(st.st_size) - written)) != 0) {
    e = errno;
  }
  if (e == 0) return;
  log->append_refused = true;
  ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "audit_short_write_cut_failed",
                     "[audit] a short write left %zu byte(s) of a partial record in %s and cutting them failed: %s; "
                     "appends are refused until the log is reopened (SIGHUP / rotation)\n",
                     written, log->path, strerror(e));
}

void stream_send_locked(AuditStream* s, const char* line, size_t len) {
  std::lock_guard<std::mutex> hold(s->lock);
  for (uint32_t i = 0; i < s->count;) {
    ssize_t n;
    do {
      n = send(s->subscribers[i], line, len, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n == ssize_t(len)) {
      i++;
      continue;
    }
    // A slow or gone reader loses its connection; the moved last subscriber is sent the line in this slot.
    close(s->subscribers[i]);
    s->subscribers[i] = s->subscribers[--s->count];
  }
}

void state_reset(AuditLogState* log) {
  log->fd = -1;
  memset(log->path, 0, sizeof(log->path));
  log->flush_every = 0;
  log->flush_interval_ns = 0;
  log->last_flush_ns = 0;
  log->next_seq = 0;
  memset(log->head, 0, sizeof(log->head));
  log->pending = 0;
  log->sync_lost = false;
  log->append_refused = false;
  log->flushes_refused = 0;
  log->sync_lost_events.store(0);
  AuditStream* s = &log->stream;
  s->fd = -1;
  memset(s->path, 0, sizeof(s->path));
  s->stop.store(0);
  s->started = 0;
  s->subscribers = nullptr;
  s->count = 0;
  s->capacity = 0;
}

}  // namespace

int audit_log_open(AuditLogState* log, const char* path, uint32_t flush_every, uint64_t flush_interval_ns, char* err,
                   size_t err_size) {
  if (err != nullptr && err_size > 0) err[0] = 0;
  if (log == nullptr || path == nullptr || path[0] == 0 || strlen(path) >= sizeof(log->path)) {
    audit_reason(err, err_size, "invalid arguments");
    return -1;
  }
  std::lock_guard<std::mutex> hold(log->lock);
  state_reset(log);
  memcpy(log->path, path, strlen(path) + 1);
  log->flush_every = flush_every != 0 ? flush_every : AUDIT_FLUSH_EVERY_DEFAULT;
  log->flush_interval_ns = flush_interval_ns != 0 ? flush_interval_ns : AUDIT_FLUSH_INTERVAL_NS_DEFAULT;
  log->last_flush_ns = ledger_mono_ns();
  log->fd = open(path, OPEN_FLAGS, 0600);
  if (log->fd < 0) {
    audit_reason(err, err_size, "open audit log '%s' failed: %s", path, strerror(errno));
    state_reset(log);
    return -1;
  }
  if (recover_head(log) != 0) {
    audit_reason(err, err_size, "recovering audit chain head from '%s' failed", path);
    close(log->fd);
    state_reset(log);
    return -1;
  }
  return 0;
}

int audit_log_append(AuditLogState* log, uint64_t ts_ns, const char* principal, const char* role, const char* peer,
                     uint32_t op, const uint8_t* payload, uint32_t payload_len, int32_t result) {
  if (log == nullptr) return -1;
  AuditRecord rec{};
  if (ts_ns == 0) {
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) return -1;
    ts_ns = uint64_t(now.tv_sec) * 1000000000ULL + uint64_t(now.tv_nsec);
  }
  rec.ts_ns = ts_ns;
  rec.op = uint8_t(op);
  rec.result = result;
  // The digest, the costliest step for a large batch, stays outside the lock.
  if (payload != nullptr && payload_len > 0) ledger_sha3_256(payload, payload_len, rec.payload_sha3_256);
  audit_text_cut(principal, AUDIT_PRINCIPAL_BYTES, rec.principal);
  audit_text_cut(role, AUDIT_ROLE_BYTES, rec.role);
  audit_text_cut(peer, AUDIT_PEER_BYTES, rec.peer);

  std::unique_lock<std::mutex> hold(log->lock);
  if (log->fd < 0 || log->append_refused) {
    errno = log->fd < 0 ? EBADF : EIO;
    return -1;
  }
  rec.seq = log->next_seq;
  memcpy(rec.prev_hash, log->head, sizeof(rec.prev_hash));
  audit_record_chain_hash(&rec, rec.this_hash);
  char line[AUDIT_LINE_MAX];
  size_t len = audit_record_format(&rec, line, sizeof(line));
  if (len == 0) {
    errno = EMSGSIZE;
    return -1;
  }
  // An injected write fault puts half the line in the file, as a full disk cuts a write short.
  bool injected = metadata_fault_should_fail_write(AUDIT_FAULT_SITE) != 0;
  ssize_t written = write(log->fd, line, injected ? len / 2 : len);
  if (written != ssize_t(len)) {
    int e = written < 0 ? errno : EIO;
    if (written > 0) cut_short_write(log, size_t(written));
    errno = e;
    return -1;
  }
  if (log->stream.started) stream_send_locked(&log->stream, line, len);
  log->pending++;
  log->next_seq++;
  memcpy(log->head, rec.this_hash, sizeof(log->head));
  if (log->pending < log->flush_every && ledger_mono_ns() - log->last_flush_ns < log->flush_interval_ns) return 0;
  hold.unlock();
  return audit_log_flush(log);
}

int audit_log_flush(AuditLogState* log) {
  if (log == nullptr) {
    errno = EINVAL;
    return -1;
  }
  std::lock_guard<std::mutex> hold(log->lock);
  return flush_locked(log);
}

int audit_log_reopen(AuditLogState* log) {
  if (log == nullptr) {
    errno = EINVAL;
    return -1;
  }
  std::lock_guard<std::mutex> hold(log->lock);
  if (log->path[0] == 0) {
    errno = EINVAL;
    return -1;
  }
  if (log->fd >= 0) {
    if (!log->sync_lost && sync_file(log) != 0) {
      int e = errno != 0 ? errno : EIO;
      if (log->pending > 0) {
        log->sync_lost = true;
        log->sync_lost_events.fetch_add(1);
      }
      ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "audit_reopen_fsync_failed",
                         "[audit] fsync before rotating %s failed with %u record(s) pending: %s -- records appended "
                         "since the last successful flush may not be durable\n",
                         log->path, log->pending, strerror(e));
    }
    close(log->fd);
    log->fd = -1;
  }
  int fd = open(log->path, OPEN_FLAGS, 0600);
  if (fd < 0) {
    errno = errno != 0 ? errno : EIO;
    return -1;
  }
  // A partial record a failed cut left behind is cut now, should the file not have been rotated away.
  if (log->append_refused && cut_torn_tail(fd) < 0) {
    int e = errno != 0 ? errno : EIO;
    close(fd);
    errno = e;
    return -1;
  }
  log->fd = fd;
  if (log->sync_lost) {
    ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "audit_sync_lost_reopened",
                       "[audit] reopened %s after a lost fsync: the previous file may be missing records (the chain "
                       "verifier will show the break); flushes of the new file are trusted again\n",
                       log->path);
  }
  log->sync_lost = false;
  log->append_refused = false;
  log->flushes_refused = 0;
  log->pending = 0;
  log->last_flush_ns = ledger_mono_ns();
  return 0;
}

int audit_log_chain_head(AuditLogState* log, uint64_t* seq_out, uint8_t hash_out[AUDIT_HEAD_HASH_BYTES]) {
  if (seq_out != nullptr) *seq_out = 0;
  if (hash_out != nullptr) memset(hash_out, 0, AUDIT_HEAD_HASH_BYTES);
  if (log == nullptr) return -1;
  std::lock_guard<std::mutex> hold(log->lock);
  if (log->fd < 0) return -1;
  if (log->next_seq == 0) return 1;
  if (seq_out != nullptr) *seq_out = log->next_seq - 1;
  if (hash_out != nullptr) memcpy(hash_out, log->head, AUDIT_HEAD_HASH_BYTES);
  return 0;
}

void audit_log_close(AuditLogState* log) {
  if (log == nullptr) return;
  audit_log_close_stream(log);
  std::lock_guard<std::mutex> hold(log->lock);
  if (log->fd >= 0) {
    (void)flush_locked(log);
    close(log->fd);
  }
  log->fd = -1;
  log->path[0] = 0;
}
