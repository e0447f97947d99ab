// The synced-through record: per lane, the highest seq this node made durable and may have acknowledged,
// kept in synced_through.dat (144 bytes) for clustered nodes, replaced whole by a synced temporary and a rename.
// Invariant: the record on disk is always a whole record, the old or the new one, never a torn mix; memory never
// claims more or less than the file: every failed write restores the old value.
// Callers: the writer after a durable group, the async and io_uring paths, recovery and consensus.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "foundation/ledger_durable.h"
#include "foundation/ledger_endian.h"
#include "planning/ledger_io_stats.h"
#include "wal/wal_internal.h"

namespace {

constexpr const char* WAL_SYNCED_RECORD_NAME = "synced_through.dat";
constexpr const char* WAL_SYNCED_TEMP_NAME = "synced_through.dat.tmp";

}  // namespace

uint32_t wal_synced_record_crc(const uint8_t record[WAL_SYNCED_RECORD_BYTES]) {
  uint32_t seed = wal_crc32(record + 8, 4);
  return wal_crc32_continue(seed, record + 16, WAL_SYNCED_RECORD_BYTES - 16);
}

void wal_synced_record_encode(uint32_t lane_count, const uint64_t synced[WAL_MAX_LANES],
                              uint8_t out[WAL_SYNCED_RECORD_BYTES]) {
  memset(out, 0, WAL_SYNCED_RECORD_BYTES);
  put_u32le(out + 0, WAL_SYNCED_MAGIC);
  put_u32le(out + 4, WAL_SYNCED_VERSION);
  put_u32le(out + 8, lane_count);
  for (uint32_t l = 0; l < WAL_MAX_LANES; l++) put_u64le(out + 16 + 8 * l, synced[l]);
  put_u32le(out + 12, wal_synced_record_crc(out));
}

int wal_synced_record_decode(const uint8_t* bytes, size_t len, uint32_t* lane_count, uint64_t synced[WAL_MAX_LANES]) {
  if (bytes == nullptr || len != WAL_SYNCED_RECORD_BYTES) return -1;
  if (get_u32le(bytes) != WAL_SYNCED_MAGIC || get_u32le(bytes + 4) != WAL_SYNCED_VERSION) return -1;
  uint32_t lanes = get_u32le(bytes + 8);
  if (lanes > WAL_MAX_LANES) return -1;
  if (get_u32le(bytes + 12) != wal_synced_record_crc(bytes)) return -1;
  if (lane_count != nullptr) *lane_count = lanes;
  if (synced != nullptr)
    for (uint32_t l = 0; l < WAL_MAX_LANES; l++) synced[l] = get_u64le(bytes + 16 + 8 * l);
  return 0;
}

// The record is replaced as a whole: an in-place write torn by a crash would leave a record the next open must
// refuse. A temporary left by a crash is never read and is replaced by the next write.
int wal_synced_record_write_locked(WalState* wal) {
  if (wal->synced_fd < 0) {
    int dir_fd = open(wal->dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return -1;
    wal->synced_fd = dir_fd;
  }
  int dir_fd = wal->synced_fd;
  uint8_t rec[WAL_SYNCED_RECORD_BYTES];
  wal_synced_record_encode(wal->lane_count, wal->synced, rec);
  ledger_io_bytes_add(IO_CLASS_WAL, sizeof(rec));
  int fd = openat(dir_fd, WAL_SYNCED_TEMP_NAME, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  int rc = ledger_write_full(fd, rec, sizeof(rec));
  if (rc == 0) rc = ledger_sync_fd(fd, LEDGER_SYNC_FDATASYNC);
  if (close(fd) != 0 && rc == 0) rc = -1;
  if (rc == 0) rc = renameat(dir_fd, WAL_SYNCED_TEMP_NAME, dir_fd, WAL_SYNCED_RECORD_NAME);
  if (rc != 0) {
    int err = errno;
    unlinkat(dir_fd, WAL_SYNCED_TEMP_NAME, 0);
    errno = err;
    return -1;
  }
  // Until the directory is synced a power loss may bring the old record back.
  return ledger_sync_fd(dir_fd, LEDGER_SYNC_FSYNC);
}

int wal_synced_record_advance(WalState* wal, uint32_t lane, uint64_t seq) {
  if (wal == nullptr || wal->single_node || lane >= WAL_MAX_LANES) return 0;
  pthread_mutex_lock(&wal->synced_mutex);
  if (seq > wal->synced[lane]) {
    uint64_t old = wal->synced[lane];
    wal->synced[lane] = seq;
    if (wal_synced_record_write_locked(wal) != 0) {
      int err = errno;
      wal->synced[lane] = old;
      pthread_mutex_unlock(&wal->synced_mutex);
      WAL_LOG(LOG_LEVEL_ERROR, "fsync_failed", "[WAL] synced-through record for lane %u seq %llu not durable: %s", lane,
              (unsigned long long)seq, strerror(err));
      errno = err;
      return -1;
    }
  }
  if (seq > wal->synced_floor[lane]) wal->synced_floor[lane] = seq;
  pthread_mutex_unlock(&wal->synced_mutex);
  return 0;
}

void wal_synced_record_hold(WalState* wal, uint32_t lane, uint64_t seq) {
  if (wal == nullptr || wal->single_node || lane >= WAL_MAX_LANES) return;
  pthread_mutex_lock(&wal->synced_mutex);
  if (seq > wal->synced_hold[lane]) wal->synced_hold[lane] = seq;
  pthread_mutex_unlock(&wal->synced_mutex);
}

int wal_synced_record_supersede(WalState* wal, uint32_t lane, uint64_t seq) {
  if (wal == nullptr || wal->single_node || lane >= WAL_MAX_LANES) return 0;
  pthread_mutex_lock(&wal->synced_mutex);
  uint64_t target = seq > wal->synced_floor[lane] ? seq : wal->synced_floor[lane];
  if (target < wal->synced[lane]) {
    uint64_t old = wal->synced[lane];
    wal->synced[lane] = target;
    if (wal_synced_record_write_locked(wal) != 0) {
      int err = errno;
      wal->synced[lane] = old;
      pthread_mutex_unlock(&wal->synced_mutex);
      errno = err;
      return -1;
    }
  }
  wal->synced_hold[lane] = 0;
  pthread_mutex_unlock(&wal->synced_mutex);
  return 0;
}

int wal_synced_record_lower_for_cut(WalState* wal, uint32_t lane, uint64_t kept_through) {
  if (wal == nullptr || wal->single_node || lane >= WAL_MAX_LANES) return 0;
  pthread_mutex_lock(&wal->synced_mutex);
  if (wal->synced_floor[lane] > kept_through) wal->synced_floor[lane] = kept_through;
  // Never below the recovery's hold: those frames may have been promised and the promise must stand.
  uint64_t target = kept_through > wal->synced_hold[lane] ? kept_through : wal->synced_hold[lane];
  if (target < wal->synced[lane]) {
    uint64_t old = wal->synced[lane];
    wal->synced[lane] = target;
    if (wal_synced_record_write_locked(wal) != 0) {
      int err = errno;
      wal->synced[lane] = old;
      pthread_mutex_unlock(&wal->synced_mutex);
      errno = err;
      return -1;
    }
  }
  pthread_mutex_unlock(&wal->synced_mutex);
  return 0;
}

uint64_t wal_synced_through(WalState* wal, uint32_t lane) {
  if (wal == nullptr || lane >= WAL_MAX_LANES) return 0;
  pthread_mutex_lock(&wal->synced_mutex);
  uint64_t v = wal->synced[lane];
  pthread_mutex_unlock(&wal->synced_mutex);
  return v;
}
