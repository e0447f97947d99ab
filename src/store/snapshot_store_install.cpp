// Chunked install of a leader's snapshot into "state_snapshot.dat.installing", and the generations around the
// current file: existence probes, the previous generation's seq, the unsupported-version and unsealed probes, promote
// and rollback.
// Invariant: staged bytes only ever grow in order; the staged file is published only after its length, the whole
// file's check and its sync pass, so a crash at any point leaves the previous current generation in place and
// readable.
// Callers: the install handler of the server (chunks), boot recovery (promote, probes), checkpoint/install (rollback).
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>

#include "foundation/ledger_crypto.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"
#include "planning/ledger_io_stats.h"
#include "store/snapshot_store_internal.h"

namespace {

constexpr uint64_t INSTALL_CEILING = uint64_t(1) << 44;  // 16 TiB
// Test seam: set only by tests, read by every install's space check.
std::atomic<uint64_t> g_test_free_bytes{UINT64_MAX};

// 0 with the available bytes, -1 when they cannot be known (no space check then).
int available_bytes(const char* dir, uint64_t* out) {
  uint64_t forced = g_test_free_bytes.load(std::memory_order_relaxed);
  // UINT64_MAX means that no test value is set, so a test can force any other figure, including 0
  // for a full disk.
  if (forced != UINT64_MAX) {
    *out = forced;
    return 0;
  }
  // f_bavail counts the blocks open to unprivileged processes, in units of f_frsize. Both are
  // widened to 64 bits before the product so that it cannot wrap where those fields are narrower.
  struct statvfs vfs;
  if (statvfs(dir, &vfs) != 0) return -1;
  *out = uint64_t(vfs.f_bavail) * uint64_t(vfs.f_frsize);
  return 0;
}

// 1 when the first 64 staged bytes are a sound header of the expected seq and term.
bool staged_header_matches(int fd, uint64_t seq, uint64_t term) {
  uint8_t raw[SNAPSHOT_HEADER_BYTES];
  if (snap_pread_full(fd, raw, sizeof(raw), 0) != ssize_t(sizeof(raw))) return false;
  SnapshotFileHeader h;
  snapshot_header_decode(raw, &h);
  // Seq and term count only once the header CRC holds. Damage beyond the header goes unnoticed
  // here and is left to the whole-file check on the last chunk.
  return h.magic == SNAPSHOT_MAGIC && snapshot_header_crc(raw) == h.header_crc && h.seq == seq && h.term == term;
}

}  // namespace

void snapshot_store_test_set_free_bytes(uint64_t bytes) { g_test_free_bytes.store(bytes, std::memory_order_relaxed); }

// Returns 0 when the chunk was taken, and after the last one when the file is published. 1 means
// nothing was written and the sender must continue at *out_next. -1 is a refusal or failure, -2 a
// published file whose directory sync failed, and -3 a chain mode other than expected, with the
// found mode in *out_chain_mode. A negative expected_chain_mode turns that check off.
int snapshot_store_stage_chunk_ex(const char* dir, const StorageKey* key, const uint8_t* chunk, uint64_t offset,
                                  uint32_t len, uint64_t total_len, uint8_t last, uint64_t expected_seq,
                                  uint64_t expected_term, int expected_chain_mode, int* out_chain_mode,
                                  uint64_t* out_next) {
  if (out_chain_mode != nullptr) *out_chain_mode = 0;
  if (out_next != nullptr) *out_next = 0;
  if ((chunk == nullptr && len != 0) || total_len < SNAPSHOT_HEADER_BYTES || dir == nullptr) return -1;
  char staged[SNAPSHOT_PATH_MAX], final_path[SNAPSHOT_PATH_MAX];
  if (snap_path(staged, sizeof(staged), dir, ".installing") != 0 ||
      snap_path(final_path, sizeof(final_path), dir, "") != 0)
    return -1;
  snap_mkdir(dir);
  SnapFd fd(open(staged, O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (fd.fd < 0) {
    ledger_fd_exhausted_note(errno);
    return -1;
  }
  // Each call opens its own descriptor, so this lock also keeps out a second call in the same
  // process. The loser gets -1 at once instead of waiting.
  if (flock(fd.fd, LOCK_EX | LOCK_NB) != 0) return -1;
  struct stat st;
  if (offset == 0) {
    // An offset of 0 may be a sender starting again after an interruption. With 400 of 1000 bytes
    // staged under a matching header, the call returns 1 with *out_next = 400 and ignores the
    // chunk. An expected_seq of 0 turns resuming off, and a staged file already at or past
    // total_len is started afresh.
    if (expected_seq != 0 && fstat(fd.fd, &st) == 0 && uint64_t(st.st_size) >= SNAPSHOT_HEADER_BYTES &&
        uint64_t(st.st_size) < total_len && staged_header_matches(fd.fd, expected_seq, expected_term)) {
      ledger_log_message(LOG_LEVEL_INFO, SNAP_LOG_COMPONENT, "snapshot_stage_resume",
                         "[snapshot] resuming staged install for seq=%llu term=%llu at offset %llu of %llu",
                         (unsigned long long)expected_seq, (unsigned long long)expected_term,
                         (unsigned long long)st.st_size, (unsigned long long)total_len);
      if (out_next != nullptr) *out_next = uint64_t(st.st_size);
      return 1;
    }
    // Dropping the old bytes makes the staged length 0, which the offset comparison below needs in
    // order to accept the first chunk.
    if (ftruncate(fd.fd, 0) != 0) return -1;
    if (total_len > INSTALL_CEILING) {
      ledger_log_message(LOG_LEVEL_ERROR, SNAP_LOG_COMPONENT, "snapshot_store",
                         "[snapshot] refusing install: total_len=%llu exceeds the absolute ceiling %llu",
                         (unsigned long long)total_len, (unsigned long long)INSTALL_CEILING);
      unlink(staged);
      return -1;
    }
    uint64_t avail = 0;
    // One sixteenth of the free space stays in reserve: with 1600 bytes available, a total_len of
    // 1500 passes and 1501 is refused. The check runs only at offset 0, for the whole transfer.
    if (available_bytes(dir, &avail) == 0 && avail - avail / 16 < total_len) {
      ledger_log_message(LOG_LEVEL_ERROR, SNAP_LOG_COMPONENT, "snapshot_store",
                         "[snapshot] refusing install: total_len=%llu exceeds free space %llu on %s",
                         (unsigned long long)total_len, (unsigned long long)avail, dir);
      unlink(staged);
      return -1;
    }
  }
  if (fstat(fd.fd, &st) != 0) return -1;
  uint64_t staged_len = uint64_t(st.st_size);
  // The staged file's length is the only record of progress. With 300 bytes staged, a repeated
  // chunk at 200 and an early one at 400 both get 1 with *out_next = 300, so no chunk can
  // overwrite bytes or leave a hole.
  if (offset != staged_len) {
    if (out_next != nullptr) *out_next = staged_len;
    return 1;
  }
  // Testing offset first keeps the subtraction from wrapping, and subtracting avoids an overflow
  // in offset + len. For total_len 1000 and offset 900, a len of 101 is refused.
  if (offset > total_len || uint64_t(len) > total_len - offset) return -1;
  if (len != 0 && snap_pwrite_full(fd.fd, chunk, len, offset) != 0) return -1;
  if (!last) {
    if (out_next != nullptr) *out_next = offset + len;
    return 0;
  }
  SnapshotFileHeader h;
  uint64_t size = 0;
  // The whole assembled file is checked, not only its header: a damaged chunk must never become current while
  // the good generation is moved to ".prev".
  bool sound = total_len == offset + len && fstat(fd.fd, &st) == 0 && uint64_t(st.st_size) == total_len &&
               snapshot_read_header_fd(fd.fd, &h, &size) == 0 && snapshot_verify_fd(key, fd.fd) == 0 &&
               snap_sync_data(fd.fd) == 0;
  // The file is removed because a short one with a matching header would otherwise be resumed by
  // the next offset 0 call, keeping the damaged bytes.
  if (!sound) {
    unlink(staged);
    return -1;
  }
  // This runs before publishing, so a mismatch leaves the current generation alone. A file whose
  // mode cannot be peeked is not treated as a mismatch.
  if (expected_chain_mode >= 0) {
    uint32_t found = 0;
    if (snapshot_peek_chain_mode_fd(fd.fd, &found) == 1 && int(found) != expected_chain_mode) {
      unlink(staged);
      if (out_chain_mode != nullptr) *out_chain_mode = int(found);
      return -3;
    }
  }
  // release() empties the guard, so its destructor cannot close the same descriptor number again
  // after it may have been reused.
  close(fd.release());
  if (snapshot_publish_checked(dir, staged, final_path) != 0) return -1;
  if (snap_sync_dir(dir) != 0) {
    ledger_log_message(LOG_LEVEL_ERROR, SNAP_LOG_COMPONENT, "fsync_failed",
                       "[snapshot] fdatasync dir %s: %s (install not durable)", dir, strerror(errno));
    return -2;
  }
  if (out_next != nullptr) *out_next = total_len;
  return 0;
}

int snapshot_store_stage_chunk(const char* dir, const StorageKey* key, const uint8_t* chunk, uint64_t offset,
                               uint32_t len, uint64_t total_len, uint8_t last, uint64_t expected_seq,
                               uint64_t expected_term, uint64_t* out_next) {
  return snapshot_store_stage_chunk_ex(dir, key, chunk, offset, len, total_len, last, expected_seq, expected_term, -1,
                                       nullptr, out_next);
}

// Tells presence only, not readability; every stat failure counts as absent.
int snapshot_store_exists(const char* dir) {
  char path[SNAPSHOT_PATH_MAX];
  struct stat st;
  return snap_path(path, sizeof(path), dir, "") == 0 && stat(path, &st) == 0 ? 1 : 0;
}

int snapshot_store_prev_exists(const char* dir) {
  char path[SNAPSHOT_PATH_MAX];
  struct stat st;
  return snap_path(path, sizeof(path), dir, ".prev") == 0 && stat(path, &st) == 0 ? 1 : 0;
}

// Returns 0 with the seq, 1 when there is no previous generation, -2 when it cannot be opened for
// another reason, and -1 for a bad argument or header.
int snapshot_store_read_prev_seq(const char* dir, uint64_t* out_seq) {
  if (out_seq != nullptr) *out_seq = 0;
  char path[SNAPSHOT_PATH_MAX];
  if (out_seq == nullptr || snap_path(path, sizeof(path), dir, ".prev") != 0) return -1;
  SnapFd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return errno == ENOENT ? 1 : -2;
  // Clearing errno separates a header rejected without an error code, reported as EINVAL, from a
  // read that set its own.
  errno = 0;
  SnapshotFileHeader h;
  if (snapshot_read_header_fd(fd.fd, &h, nullptr) != 0) {
    if (errno == 0) errno = EINVAL;
    return -1;
  }
  *out_seq = h.seq;
  return 0;
}

int snapshot_store_probe_unsupported(const char* dir, int which, uint32_t* out_version, char* path_buf,
                                     size_t path_buf_size) {
  if (out_version != nullptr) *out_version = 0;
  if (dir == nullptr) return 0;
  char path[SNAPSHOT_PATH_MAX];
  if (snap_path(path, sizeof(path), dir, which == 0 ? "" : ".prev") != 0) return 0;
  // Filled before the open, so the caller has the path even when the result is 0.
  if (path_buf != nullptr && path_buf_size > 0) snprintf(path_buf, path_buf_size, "%s", path);
  SnapFd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return 0;
  uint8_t raw[SNAPSHOT_HEADER_BYTES];
  if (snap_pread_full(fd.fd, raw, sizeof(raw), 0) != ssize_t(sizeof(raw))) return 0;
  SnapshotFileHeader h;
  snapshot_header_decode(raw, &h);
  // A damaged header is not reported as an unsupported version, since its version byte means
  // nothing.
  if (h.magic != SNAPSHOT_MAGIC || snapshot_header_crc(raw) != h.header_crc) return 0;
  if (snapshot_version_readable(raw[SNAP_HDR_VERSION])) return 0;
  if (out_version != nullptr) *out_version = raw[SNAP_HDR_VERSION];
  return 1;
}

int snapshot_store_probe_unsealed(const char* dir, const StorageKey* key, int which) {
  if (dir == nullptr || key == nullptr) return 0;
  char path[SNAPSHOT_PATH_MAX];
  if (snap_path(path, sizeof(path), dir, which == 0 ? "" : ".prev") != 0) return 0;
  SnapFd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return 0;
  uint8_t raw[SNAPSHOT_HEADER_BYTES];
  if (snap_pread_full(fd.fd, raw, sizeof(raw), 0) != ssize_t(sizeof(raw))) return 0;
  SnapshotFileHeader h;
  snapshot_header_decode(raw, &h);
  if (h.magic != SNAPSHOT_MAGIC || snapshot_header_crc(raw) != h.header_crc) return 0;
  // The opposite of the version test in snapshot_store_probe_unsupported, so flags are read only
  // from a version this code understands.
  if (!snapshot_version_readable(raw[SNAP_HDR_VERSION])) return 0;
  return (h.flags & SNAPSHOT_FLAG_SEALED) == 0 ? 1 : 0;
}

int snapshot_store_promote_previous(const char* dir) {
  char cur[SNAPSHOT_PATH_MAX], prev[SNAPSHOT_PATH_MAX], bad[SNAPSHOT_PATH_MAX];
  if (snap_path(cur, sizeof(cur), dir, "") != 0 || snap_path(prev, sizeof(prev), dir, ".prev") != 0 ||
      snap_path(bad, sizeof(bad), dir, ".bad") != 0)
    return -1;
  struct stat st;
  // Checked before anything moves, so without a previous generation the current file stays where
  // it is.
  if (stat(prev, &st) != 0) return -1;
  if (stat(cur, &st) == 0) (void)rename(cur, bad);
  if (rename(prev, cur) != 0) {
    ledger_log_message(LOG_LEVEL_ERROR, SNAP_LOG_COMPONENT, "snapshot_store",
                       "[snapshot] could not promote previous generation: %s", strerror(errno));
    return -1;
  }
  ledger_log_message(LOG_LEVEL_WARN, SNAP_LOG_COMPONENT, "snapshot_promote_previous",
                     "[snapshot] newest snapshot unreadable \xe2\x80\x94 promoted the previous generation and kept the "
                     "rejected file at %s. Recovery replays the WAL forward from the older snapshot.",
                     bad);
  return 0;
}

// Unlike promotion, this replaces the current file without keeping a copy, and it uses up ".prev",
// so an immediate second call returns -1. A failed directory sync also gives -1, although the
// rename has already happened.
int snapshot_store_rollback_to_prev(const char* dir) {
  char cur[SNAPSHOT_PATH_MAX], prev[SNAPSHOT_PATH_MAX];
  if (snap_path(cur, sizeof(cur), dir, "") != 0 || snap_path(prev, sizeof(prev), dir, ".prev") != 0) return -1;
  struct stat st;
  if (stat(prev, &st) != 0 || rename(prev, cur) != 0) return -1;
  return snap_sync_dir(dir) == 0 ? 0 : -1;
}
