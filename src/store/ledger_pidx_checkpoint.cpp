// The full partition-index checkpoint partition_idx.dat: writer (compact v6, entry-image v7 plain, v9 sealed
// under a per-file nonce), reader of versions 4 to 7 and 9 (8 goes to the chain loader), peeks, publication
// with .prev, promotion and discard; plus the bulk I/O helpers the other pidx_store files share.
// Invariant: a file is published only after its data sync, and there is never a moment without a current
// partition_idx.dat once one exists; a load inserts nothing from a file that fails any check, and with storage
// encryption on nothing from a file that is not sealed.
// Callers: checkpoint writers, boot recovery, the checkpoint mirror, the coverage indexer.
#include "store/ledger_pidx_internal.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "foundation/ledger_assert.h"
#include "foundation/ledger_crc32.h"
#include "foundation/ledger_crypto.h"
#include "foundation/ledger_durable.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_fault_seams.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_status.h"
#include "planning/ledger_io_stats.h"

namespace {

// Per thread: why this thread's last read refused, for its caller to report.
thread_local const char* t_pidx_read_cause = "none";
// Per process: loads into any index (live, mirror, rebuild) count here, and no engine is known at this layer.
std::atomic<uint64_t> g_pidx_leaked_reserve_scrubbed{0};

// Sealing and opening pass this same label, so both sides must keep one value.
constexpr const char* SEAL_LABEL = "pidx-store";

// A malloc'd buffer that a failed allocation leaves unchanged.
struct ScratchBuf {
  // Null until the first successful reserve with a non-zero size; code that reserves zero bytes
  // must not read through it.
  void* ptr = nullptr;
  size_t cap = 0;
  ~ScratchBuf() { free(ptr); }
  // Grows to the larger of twice the capacity and the request: from 100 bytes, a request for 120
  // gives 200 and one for 500 gives 500. Existing bytes survive the growth, but pointers taken
  // before it may dangle.
  bool reserve(size_t bytes) {
    if (bytes <= cap) return true;
    size_t want = cap * 2 > bytes ? cap * 2 : bytes;
    void* p = realloc(ptr, want);
    if (p == nullptr) return false;
    ptr = p;
    cap = want;
    return true;
  }
};

// Setting fd to -1 gives up ownership, which is how the descriptor is handed over to the chain
// loader without being closed here.
struct FdGuard {
  int fd = -1;
  ~FdGuard() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

// Turns a fault seam's answer into an ordinary failure. The callers log errno afterwards, so a
// seam that left it at 0 is reported as EIO; a non-zero errno is kept.
bool pidx_seam_fired(int answer) {
  if (answer == 0) return false;
  if (errno == 0) errno = EIO;
  return true;
}

// ---- codecs ----

void pidx_header_encode(const PidxHeader& h, uint8_t out[PIDX_HEADER_SIZE]) {
  // The clearing also matters for the checksum: bytes 24 to 27 must be zero when the CRC is taken,
  // and the tag and body CRC are zero bytes until the caller has filled them in.
  memset(out, 0, PIDX_HEADER_SIZE);
  put_u32le(out + 0, h.magic);
  put_u32le(out + 4, h.version);
  put_u64le(out + 8, h.seq);
  put_u64le(out + 16, h.entry_count);
  put_u64le(out + 28, h.segment_id);
  put_u32le(out + 36, h.flags);
  memcpy(out + 40, h.tag, 16);
  put_u32le(out + 56, 0);
  put_u32le(out + 60, h.body_crc);
  // This has to stay the last write. The CRC covers the whole header with its own field still
  // zero, so a field stored after this line would make pidx_header_crc_ok reject the file.
  put_u32le(out + 24, wal_crc32(out, PIDX_HEADER_SIZE));
}

// Only unpacks. header_crc is the stored value, not a verified one; callers test magic, version
// and pidx_header_crc_ok before they rely on the other fields.
void pidx_header_decode(const uint8_t in[PIDX_HEADER_SIZE], PidxHeader* h) {
  h->magic = get_u32le(in + 0);
  h->version = get_u32le(in + 4);
  h->seq = get_u64le(in + 8);
  h->entry_count = get_u64le(in + 16);
  h->header_crc = get_u32le(in + 24);
  h->segment_id = get_u64le(in + 28);
  h->flags = get_u32le(in + 36);
  memcpy(h->tag, in + 40, 16);
  h->zero = get_u32le(in + 56);
  h->body_crc = get_u32le(in + 60);
}

// Zeroes the CRC field in a copy, because the caller's raw bytes must stay as read: a sealed load
// later rebuilds its authenticated data from them.
bool pidx_header_crc_ok(const uint8_t in[PIDX_HEADER_SIZE]) {
  uint8_t copy[PIDX_HEADER_SIZE];
  memcpy(copy, in, PIDX_HEADER_SIZE);
  put_u32le(copy + 24, 0);
  return wal_crc32(copy, PIDX_HEADER_SIZE) == get_u32le(in + 24);
}

// Gives a lanes block that the decoder's count check accepts: null or empty input becomes one lane
// made of seq and segment_id, and a count above PIDX_MAX_LANES is cut down to it.
void pidx_lanes_fill(CheckpointLanes* out, const CheckpointLanes* in, uint64_t seq, uint64_t segment_id) {
  memset(out, 0, sizeof(*out));
  if (in == nullptr || in->lane_count == 0) {
    out->lane_count = 1;
    out->batch_seq[0] = seq;
    out->segment_id[0] = segment_id;
    return;
  }
  out->lane_count = in->lane_count > PIDX_MAX_LANES ? PIDX_MAX_LANES : in->lane_count;
  for (uint32_t i = 0; i < out->lane_count; ++i) {
    out->batch_seq[i] = in->batch_seq[i];
    out->segment_id[i] = in->segment_id[i];
  }
}

// The count is at 0, the CRC at 4, batch seqs from 8 and segment ids from 136. The 128 bytes
// between the two arrays hold 16 numbers, so a PIDX_MAX_LANES above 16 would make them overlap.
// Slots past lane_count are written as zero.
void pidx_lanes_encode(const CheckpointLanes& lanes, uint8_t out[PIDX_LANES_SIZE]) {
  memset(out, 0, PIDX_LANES_SIZE);
  put_u32le(out, lanes.lane_count);
  for (uint32_t i = 0; i < PIDX_MAX_LANES; ++i) {
    put_u64le(out + 8 + 8 * i, i < lanes.lane_count ? lanes.batch_seq[i] : 0);
    put_u64le(out + 136 + 8 * i, i < lanes.lane_count ? lanes.segment_id[i] : 0);
  }
  put_u32le(out + 4, wal_crc32(out, PIDX_LANES_SIZE));
}

// Returns -1 for a CRC mismatch and -2 for a count out of range, which the loader logs
// differently. On either failure *out is left untouched, so a caller that cleared it beforehand
// still sees zeros.
int pidx_lanes_decode(const uint8_t in[PIDX_LANES_SIZE], CheckpointLanes* out) {
  uint8_t copy[PIDX_LANES_SIZE];
  memcpy(copy, in, PIDX_LANES_SIZE);
  put_u32le(copy + 4, 0);
  if (wal_crc32(copy, PIDX_LANES_SIZE) != get_u32le(in + 4)) return -1;
  uint32_t count = get_u32le(in);
  // The count is looked at only once the CRC holds, and this bound keeps the loop below inside
  // both the block and the arrays of CheckpointLanes.
  if (count == 0 || count > PIDX_MAX_LANES) return -2;
  memset(out, 0, sizeof(*out));
  out->lane_count = count;
  out->crc = get_u32le(in + 4);
  for (uint32_t i = 0; i < count; ++i) {
    out->batch_seq[i] = get_u64le(in + 8 + 8 * i);
    out->segment_id[i] = get_u64le(in + 136 + 8 * i);
  }
  return 0;
}

// The flag separates "no coverage recorded" from a recorded coverage of 0; the seq alone could not
// tell them apart. The CRC at byte 12 is taken last, over the block with that field zero.
void pidx_coverage_encode(uint64_t coverage_seq, uint32_t flag, uint8_t out[PIDX_COVERAGE_SIZE]) {
  memset(out, 0, PIDX_COVERAGE_SIZE);
  put_u64le(out, coverage_seq);
  put_u32le(out + 8, flag);
  put_u32le(out + 12, wal_crc32(out, PIDX_COVERAGE_SIZE));
}

// Checks the CRC before it writes either output, so both keep their old values on failure. A true
// return says the block is intact, not that coverage is present; that takes the flag.
bool pidx_coverage_decode(const uint8_t in[PIDX_COVERAGE_SIZE], uint64_t* coverage_seq, uint32_t* flag) {
  uint8_t copy[PIDX_COVERAGE_SIZE];
  memcpy(copy, in, PIDX_COVERAGE_SIZE);
  put_u32le(copy + 12, 0);
  if (wal_crc32(copy, PIDX_COVERAGE_SIZE) != get_u32le(in + 12)) return false;
  *coverage_seq = get_u64le(in);
  *flag = get_u32le(in + 8);
  return true;
}

// Uses 64 bytes with no gaps: 32 of id, three 8-byte numbers, the 4-byte result and four single
// bytes. A negative result travels as its bit pattern, so -1 is stored as 0xFFFFFFFF and the
// decoder's cast restores it.
void pidx_entry_encode(const PartitionEntry& e, uint8_t out[PIDX_ENTRY_ROW]) {
  memcpy(out, e.id, 32);
  put_u64le(out + 32, e.location);
  put_u64le(out + 40, e.deadline);
  put_u64le(out + 48, e.seq);
  put_u32le(out + 56, uint32_t(e.result));
  out[60] = e.kind;
  out[61] = e.phase;
  out[62] = e.state;
  out[63] = e.flags;
}

void pidx_entry_decode(const uint8_t in[PIDX_ENTRY_ROW], PartitionEntry* e) {
  memcpy(e->id, in, 32);
  e->location = get_u64le(in + 32);
  e->deadline = get_u64le(in + 40);
  e->seq = get_u64le(in + 48);
  e->result = int32_t(get_u32le(in + 56));
  e->kind = in[60];
  e->phase = in[61];
  e->state = in[62];
  e->flags = in[63];
}

namespace {

// Stores 56 bytes and drops location, state and flags. compact_decode therefore returns location 0
// and marks each row as used, so this form suits only entries that can do without those three.
void compact_encode(const PartitionEntry& e, uint8_t out[PIDX_COMPACT_ROW]) {
  memcpy(out, e.id, 32);
  out[32] = e.kind;
  out[33] = e.phase;
  out[34] = 0;
  out[35] = 0;
  put_u64le(out + 36, e.deadline);
  put_u64le(out + 44, e.seq);
  put_u32le(out + 52, uint32_t(e.result));
}

}  // namespace

// ---- I/O helpers ----

void pidx_strerror(int err, char* buf, size_t len) {
  char tmp[96];
  // This variant of strerror_r returns the text and may leave tmp unused, so the returned pointer
  // is what gets copied.
  const char* text = strerror_r(err, tmp, sizeof(tmp));
  snprintf(buf, len, "%s", text);
}

// Starts writeback for the bytes past *mark once more than PIDX_WRITEBACK_WINDOW of them have
// gathered, and does nothing before that. This is pacing only; the caller still needs its own sync
// before publishing.
int pidx_paced_writeback(int fd, uint64_t* mark, uint64_t end) {
  // The first comparison guards the subtraction: with end below *mark the unsigned difference
  // would wrap to a huge length. The mark moves only after a successful writeback, so a failed
  // range is not counted as handled.
  if (end <= *mark || end - *mark <= PIDX_WRITEBACK_WINDOW) return 0;
  uint64_t length = end - *mark;
  if (ledger_writeback_fault_should_fail()) {
    errno = EIO;
    return -1;
  }
  if (ledger_io_force_writeback(fd, *mark, length) != 0) return -1;
  ledger_io_bulk_budget_wait(length);
  *mark = end;
  return 0;
}

// Writes at the descriptor's current position in pieces of at most PIDX_IO_PIECE. written grows
// after each finished piece, so after a failure it leaves out the piece that failed. The writeback
// mark is left to pidx_paced_writeback.
int pidx_write_all(PidxWriter* w, const void* data, size_t len) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (len > 0) {
    size_t piece = len > PIDX_IO_PIECE ? PIDX_IO_PIECE : len;
    if (ledger_write_full(w->fd, p, piece) != 0) return -1;
    ledger_io_bytes_add(IO_CLASS_PIDX, piece);
    p += piece;
    len -= piece;
    w->written += piece;
  }
  return 0;
}

// Counterpart of pidx_write_all for a given offset. It touches no PidxWriter, so patching the
// header at offset 0 does not disturb the count of bytes written.
int pidx_pwrite_all(int fd, const void* data, size_t len, uint64_t offset) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (len > 0) {
    size_t piece = len > PIDX_IO_PIECE ? PIDX_IO_PIECE : len;
    if (ledger_pwrite_full(fd, p, piece, offset) != 0) return -1;
    ledger_io_bytes_add(IO_CLASS_PIDX, piece);
    p += piece;
    len -= piece;
    offset += piece;
  }
  return 0;
}

// Returns 0 when the buffer is full, -1 on a read error with errno set, and -2 at end of file,
// where errno means nothing. *got is set in all three cases, so the caller can log where the read
// stopped.
int pidx_read_full(int fd, void* buf, size_t size, size_t* got) {
  uint8_t* p = static_cast<uint8_t*>(buf);
  size_t done = 0;
  int rc = 0;
  while (done < size) {
    size_t piece = size - done > PIDX_IO_PIECE ? PIDX_IO_PIECE : size - done;
    ssize_t n = read(fd, p + done, piece);
    if (n < 0) {
      // A signal that interrupts the read is no failure; the loop asks again for the same
      // remaining bytes.
      if (errno == EINTR) continue;
      rc = -1;
      break;
    }
    if (n == 0) {
      rc = -2;
      break;
    }
    done += size_t(n);
  }
  if (got != nullptr) *got = done;
  return rc;
}

// A short read sets no errno of its own, so EIO is filled in for callers that log it; the -2 still
// lets them tell it from a failed read.
int pidx_pread_exact(int fd, void* buf, size_t size, uint64_t offset) {
  ssize_t got = ledger_pread_full(fd, buf, size, offset);
  if (got < 0) return -1;
  if (size_t(got) != size) {
    errno = EIO;
    return -2;
  }
  return 0;
}

int pidx_pread_full(int fd, void* buf, size_t size, uint64_t offset) {
  return pidx_pread_exact(fd, buf, size, offset) == 0 ? 0 : -1;
}

namespace {

// The wording depends on the caller: a load says that the index will be rebuilt, while a header
// peek only says that the file is not used.
void log_version_unsupported(const char* path, uint32_t version, bool rebuilding) {
  if (rebuilding)
    PIDX_LOG(LOG_LEVEL_ERROR, "pidx_version_unsupported",
             "[pidx_store] %s is partition-index checkpoint version %u; this build reads versions 4, 5, 6, 7, 8, 9 -- "
             "ignoring it and rebuilding the index",
             path, version);
  else
    PIDX_LOG(LOG_LEVEL_ERROR, "pidx_version_unsupported",
             "[pidx_store] %s is partition-index checkpoint version %u; this build reads versions 4, 5, 6, 7, 8, 9 -- "
             "it is not used",
             path, version);
}

// 0 with the header when magic, version and CRC hold; logs an unsupported version when asked.
int read_header_path(const char* path, PidxHeader* out, bool log_version) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  uint8_t raw[PIDX_HEADER_SIZE];
  int rc = pidx_pread_exact(fd, raw, sizeof(raw), 0);
  close(fd);
  if (rc != 0) return -1;
  PidxHeader h;
  pidx_header_decode(raw, &h);
  if (h.magic != PIDX_MAGIC) return -1;
  // The version is tested before the CRC, so a file of an unknown version is reported as that and
  // not passed over silently as damaged. Only the header is examined; the body may still be bad.
  if (!pidx_version_readable(h.version)) {
    if (log_version) log_version_unsupported(path, h.version, false);
    return -1;
  }
  if (!pidx_header_crc_ok(raw)) return -1;
  *out = h;
  return 0;
}

// Returns false when the name did not fit. The cut-off text in out must not be used then, since it
// would name some other file.
bool dir_path(char* out, size_t len, const char* dir, const char* name) {
  int n = snprintf(out, len, "%s/%s", dir, name);
  return n > 0 && size_t(n) < len;
}

}  // namespace

int pidx_read_hdr_checked_path(const char* path, PidxHeader* out) { return read_header_path(path, out, true); }

// Syncing the directory is what makes a rename or unlink inside it durable; syncing the file
// itself does not cover its name.
int pidx_fsync_parent_dir(const char* dir) {
  if (dir == nullptr || dir[0] == 0) {
    errno = EINVAL;
    return -1;
  }
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int rc = ledger_sync_fd(fd, LEDGER_SYNC_FSYNC);
  // close may overwrite errno, and callers log the sync's error, so it is kept across the close.
  int saved = errno;
  close(fd);
  errno = saved;
  return rc;
}

namespace {

// Copies src to a new file dst and makes its data durable; used when a hard link is not possible.
int copy_file_durable(const char* src, const char* dst) {
  int in = open(src, O_RDONLY | O_CLOEXEC);
  if (in < 0) return -1;
  // Truncates whatever an earlier attempt left under dst. If this open fails, the source
  // descriptor is closed here and the open's errno is kept for the caller.
  int out = open(dst, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    int saved = errno;
    close(in);
    errno = saved;
    return -1;
  }
  std::vector<uint8_t> buf(1 << 16);
  int rc = 0;
  for (;;) {
    ssize_t n = read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      rc = -1;
      break;
    }
    if (n == 0) break;
    // A writer made for one chunk, used only for the piecewise write; its counters are thrown
    // away.
    PidxWriter w{out, 0, 0};
    if (pidx_write_all(&w, buf.data(), size_t(n)) != 0) {
      rc = -1;
      break;
    }
  }
  // The copy has to be on disk before it gets the .prev name, or a crash could leave .prev
  // pointing at incomplete data.
  if (rc == 0) rc = ledger_sync_fd(out, LEDGER_SYNC_FDATASYNC);
  int saved = errno;
  close(in);
  close(out);
  if (rc != 0) {
    // A partial copy is removed so that it cannot be taken for a generation; errno is restored
    // because unlink may change it.
    unlink(dst);
    errno = saved;
  }
  return rc;
}

}  // namespace

// The current file stays in place until the rename of the new one replaces it atomically: the previous
// generation is made under a temporary name (hard link, or a synced copy) and renamed to .prev first.
int pidx_publish_checked(const char* dir, const char* tmp_path, const char* final_path) {
  char prev[512], prev_tmp[512];
  // The longer name decides the limit: with 9 characters for ".prev.tmp" and the terminator,
  // final_path may have at most 502 characters in a 512-byte buffer. A cut-off name could hit
  // another file, so it is refused.
  if (snprintf(prev, sizeof(prev), "%s.prev", final_path) >= int(sizeof(prev)) ||
      snprintf(prev_tmp, sizeof(prev_tmp), "%s.prev.tmp", final_path) >= int(sizeof(prev_tmp))) {
    errno = ENAMETOOLONG;
    return -1;
  }
  struct stat st;
  // On a first publication there is no current file, so no .prev is made and only the final rename
  // happens.
  bool had_final = stat(final_path, &st) == 0;
  if (had_final) {
    // link refuses an existing target, so a leftover must go first. One can remain even after a
    // success: if .prev already links to the current file, renaming a second link to it over .prev
    // does nothing and leaves .prev.tmp behind.
    if (unlink(prev_tmp) != 0 && errno != ENOENT) return -1;
    // A hard link adds a second name for the current file without copying data. When the new file
    // later takes over the final name, the old data lives on under this one.
    if (link(final_path, prev_tmp) != 0 && copy_file_durable(final_path, prev_tmp) != 0) return -1;
    if (rename(prev_tmp, prev) != 0) {
      int saved = errno;
      unlink(prev_tmp);
      errno = saved;
      return -1;
    }
    // Makes the .prev name durable before the current file is replaced, so a crash after the next
    // rename still finds the previous generation.
    if (pidx_fsync_parent_dir(dir) != 0) return -1;
  }
  if (pidx_seam_fired(metadata_fault_should_fail_rename())) return -1;
  // The caller must sync the directory after this. Until then a crash may bring back the old file
  // under the final name.
  if (rename(tmp_path, final_path) != 0) return -1;
  if (had_final) ledger_io_prev_drop_defer(prev, final_path);
  return 0;
}

// ---- entries ----

uint32_t pidx_slab_used_locked(const PartitionSlab* slab) {
  // The caller holds the slab lock. The sum serves as a buffer size for the copy that follows, so
  // lock and count belong together: once the lock is released the number may be out of date.
  uint64_t used = 0;
  if (slab->sprigs == nullptr) return 0;
  for (uint32_t s = 0; s < slab->sprig_count; ++s)
    used += slab->sprigs[s].used;
  // Sums in 64 bits and clamps, because a plain cast of 2^32 + 5 would give 5 and the copy would
  // silently stop after five entries.
  return used > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(used);
}

// Copies used slots until capacity is reached and returns how many it copied. Call it under the
// same lock hold as pidx_slab_used_locked, so that no entry is added between sizing the buffer and
// filling it.
uint32_t pidx_slab_copy_live_locked(PartitionSlab* slab, PartitionEntry* out, uint32_t capacity) {
  uint32_t copied = 0;
  if (slab->sprigs == nullptr) return 0;
  for (uint32_t s = 0; s < slab->sprig_count && copied < capacity; ++s) {
    const PartitionSprig* sprig = &slab->sprigs[s];
    // A sprig without a table holds nothing to copy and must not be indexed.
    if (sprig->table == nullptr) continue;
    for (uint32_t i = 0; i < sprig->slots && copied < capacity; ++i) {
      if (sprig->table[i].state == PARTITION_SLOT_USED) out[copied++] = sprig->table[i];
    }
  }
  return copied;
}

// Orders by the 32 id bytes compared as unsigned values. Entries with equal ids compare as 0, and
// qsort leaves their relative order open.
int pidx_entry_digest_cmp(const void* a, const void* b) {
  return memcmp(static_cast<const PartitionEntry*>(a)->id, static_cast<const PartitionEntry*>(b)->id, 32);
}

void pidx_leaked_reserve_note(const char* context, uint64_t count) {
  if (count == 0) return;
  // fetch_add returns the value before the addition, so count is added again for the log: 10
  // earlier rows and 3 new ones report 13. Relaxed order is enough because the counter guards no
  // other data.
  uint64_t total = g_pidx_leaked_reserve_scrubbed.fetch_add(count, std::memory_order_relaxed) + count;
  PIDX_LOG(LOG_LEVEL_WARN, "pidx_leaked_reserve_scrubbed",
           "[pidx_store] %s: dropped %llu dedup row(s) of the shape a pre-fix build leaked for a FAILED staged tiered "
           "reserve (VOIDED, DISK_WRITE, seq 0, never in the WAL); a retry of each is processed fresh "
           "(pidx_leaked_reserve_scrubbed_total=%llu)",
           context, (unsigned long long)count, (unsigned long long)total);
}

uint64_t pidx_store_leaked_reserve_scrubbed_total(void) {
  return g_pidx_leaked_reserve_scrubbed.load(std::memory_order_relaxed);
}

// Keeps the pointer, not a copy, so a cause must outlive the thread's last use of it; the callers
// here pass string literals.
void pidx_set_read_cause(const char* cause) { t_pidx_read_cause = cause; }
const char* pidx_store_last_read_cause(void) { return t_pidx_read_cause; }

// Clearing a slab raises its highest removed seq to the seqs it held; entries of a refused load were never
// answered from, so the floor goes back to where it stood and a refusal leaves no trace in the index.
void pidx_index_empty(PartitionIndex* index) {
  // Clears the whole index and not just the rows of the refused load, so anything that was in it
  // before the load is gone too.
  if (index == nullptr || index->slabs == nullptr) return;
  for (uint32_t p = 0; p < index->partition_count; ++p) {
    PartitionSlab* slab = &index->slabs[p];
    partition_lock(slab);
    // Must be read before the clear, which raises it, and put back before the unlock, so that a
    // thread taking the lock next does not see the raised value.
    uint64_t floor = slab->highest_removed_seq.load(std::memory_order_relaxed);
    partition_slab_clear(slab);
    slab->highest_removed_seq.store(floor, std::memory_order_relaxed);
    partition_unlock(slab);
  }
}

// Sets up one counter per partition and sprig, with rows as wide as the largest sprig count: at 8
// columns, partition 2 and sprig 3 use slot 2 * 8 + 3 = 19. Partitions with fewer sprigs leave the
// end of their row at zero.
void PidxPresize::init(PartitionIndex* index) {
  ok = false;
  columns = 0;
  if (index == nullptr || index->slabs == nullptr) return;
  for (uint32_t p = 0; p < index->partition_count; ++p) {
    partition_lock(&index->slabs[p]);
    if (index->slabs[p].sprig_count > columns) columns = index->slabs[p].sprig_count;
    partition_unlock(&index->slabs[p]);
  }
  if (columns == 0) return;
  // Running out of memory here does not fail the load. ok stays false, add and apply then do
  // nothing, and the rows are inserted without room reserved beforehand.
  try {
    counts.assign(size_t(index->partition_count) * columns, 0);
  } catch (...) {
    return;
  }
  ok = true;
}

void PidxPresize::add(PartitionIndex* index, const uint8_t* id) {
  if (!ok) return;
  uint32_t p = pidx_partition_of(id, index->partition_count);
  // The sprig count only changes under the grower, which a load does not run beside.
  uint32_t s = partition_sprig_index(&index->slabs[p], id);
  // Keeps a sprig index beyond the width measured in init from running into the next partition's
  // counters.
  if (s < columns) ++counts[size_t(p) * columns + s];
}

// For a caller that already knows the partition; an out-of-range partition is ignored and not
// counted.
void PidxPresize::add_to(PartitionIndex* index, uint32_t partition, const uint8_t* id) {
  if (!ok || partition >= index->partition_count) return;
  uint32_t s = partition_sprig_index(&index->slabs[partition], id);
  if (s < columns) ++counts[size_t(partition) * columns + s];
}

// Call once, after the last add and before the first insert, so that the reservation sees the
// complete counts.
void PidxPresize::apply(PartitionIndex* index) {
  if (ok) partition_index_reserve(index, counts.data(), columns);
}

// Returns 1 when inserted, 0 when the id maps to a partition this index does not have, and -1 when
// the insert failed. *partition_out is set in all three cases, so the caller can log it.
int pidx_insert_loaded(PartitionIndex* index, const uint8_t* id, uint8_t status, uint8_t phase, uint64_t location,
                       uint64_t deadline, uint64_t seq, uint32_t index_in_frame, uint32_t* partition_out) {
  uint32_t p = pidx_partition_of(id, index->partition_count);
  if (partition_out != nullptr) *partition_out = p;
  if (p >= index->partition_count) return 0;
  PartitionSlab* slab = &index->slabs[p];
  partition_lock(slab);
  // Splits the packed location into the part above PARTITION_LOCATION_SHIFT and the low bits. The
  // mask works as a remainder only while PARTITION_SLOT_LIMIT is a power of two.
  int rc = partition_insert(index, id, p, status, phase, location >> PARTITION_LOCATION_SHIFT,
                            location & (PARTITION_SLOT_LIMIT - 1), deadline, seq, int32_t(index_in_frame));
  if (rc == 0) {
    // Found again under the same lock hold, so nobody who takes the lock sees the entry without
    // its loaded flags. The flags byte stored in the file is not used.
    PartitionEntry* e = partition_probe(index, id, p);
    if (e != nullptr) e->flags = PIDX_LOADED_FLAGS;
  }
  partition_unlock(slab);
  return rc == 0 ? 1 : -1;
}

// ---- writer ----

namespace {

// Owns the temporary file while fd is open: an early return from the writer closes and unlinks it.
// Setting fd to -1 ends that ownership, and from then on the writer removes the file itself. tmp
// is borrowed and must outlive this object.
struct WriteCtx {
  const char* tmp;
  int fd = -1;
  ~WriteCtx() {
    if (fd >= 0) {
      close(fd);
      unlink(tmp);
    }
  }
};

// Reads errno on entry, so call it straight after the failing step. The format must take exactly
// one string.
void log_errno(const char* event, const char* fmt_with_s) {
  char err[96];
  pidx_strerror(errno, err, sizeof(err));
  PIDX_LOG(LOG_LEVEL_ERROR, event, fmt_with_s, err);
}

// Writes one block or body piece sequentially after consulting the write seam; logs with `what` on failure.
int write_step(PidxWriter* w, const void* data, size_t len, const char* what) {
  // The seam is asked first, so a simulated failure writes nothing of this block.
  if (pidx_seam_fired(metadata_fault_should_fail_write(METADATA_FAULT_SITE_PARTITION_INDEX)) ||
      pidx_write_all(w, data, len) != 0) {
    char err[96];
    pidx_strerror(errno, err, sizeof(err));
    PIDX_LOG(LOG_LEVEL_ERROR, "write_failed", "[pidx_store] write %s: %s", what, err);
    return -1;
  }
  return 0;
}

}  // namespace

// Returns 0 only after data, rename and directory sync have all succeeded. Plain files are
// streamed partition by partition and get their header patched at the end; sealed files are built
// in memory first, since the tag in the header depends on the whole body.
int pidx_store_write_impl(const char* dir, const StorageKey* key, PartitionIndex* index, uint64_t seq,
                          uint64_t wal_segment_id, const CheckpointLanes* lanes, int compact, int with_coverage,
                          uint64_t coverage_seq) {
  if (dir == nullptr || index == nullptr || index->slabs == nullptr) return -1;
  char tmp[512], fin[512];
  if (!dir_path(tmp, sizeof(tmp), dir, "partition_idx.dat.tmp") || !dir_path(fin, sizeof(fin), dir, "partition_idx.dat"))
    return -1;
  // Creates only the last path component; a missing parent is an error, an existing directory is
  // not.
  if (mkdir(dir, 0755) != 0 && errno != EEXIST) {
    log_errno("open_failed", "[pidx_store] create snapshot directory: %s");
    return -1;
  }
  const bool sealed = key != nullptr;
  // A key overrides compact. Without one, compact is used only while no entry is pending, because
  // compact rows carry neither state nor location: with compact set and 3 pending entries, version
  // 7 is written.
  const uint32_t version = sealed                                             ? PIDX_VERSION_NONCE_SEALED
                           : (compact && partition_count_pending(index) == 0) ? 6
                                                                              : 7;

  WriteCtx ctx;
  ctx.tmp = tmp;
  ctx.fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (ctx.fd < 0) {
    char err[96];
    pidx_strerror(errno, err, sizeof(err));
    PIDX_LOG(LOG_LEVEL_ERROR, "open_failed", "[pidx_store] open %s: %s", tmp, err);
    return -1;
  }

  // Zero-initialised, so flags, tag, entry count and body CRC hold zero until the branch below
  // that knows them fills them in.
  PidxHeader h{};
  h.magic = PIDX_MAGIC;
  h.version = version;
  h.seq = seq;
  h.segment_id = wal_segment_id;
  CheckpointLanes L;
  pidx_lanes_fill(&L, lanes, seq, wal_segment_id);
  uint8_t hdr[PIDX_HEADER_SIZE], lanes_raw[PIDX_LANES_SIZE], cov_raw[PIDX_COVERAGE_SIZE];
  pidx_lanes_encode(L, lanes_raw);
  pidx_coverage_encode(with_coverage ? coverage_seq : 0, with_coverage ? 1 : 0, cov_raw);
  // written counts from the start of the file, while the writeback mark starts at the end of the
  // fixed blocks, so pacing leaves out the header, which is written a second time later.
  PidxWriter w{ctx.fd, 0, PIDX_FIXED};
  uint64_t entries = 0;

  if (!sealed) {
    // A placeholder that reserves the space: its entry count and body CRC are still zero, and the
    // patch at the end replaces it.
    pidx_header_encode(h, hdr);
    if (write_step(&w, hdr, sizeof(hdr), "hdr") != 0) return -1;
    if (write_step(&w, lanes_raw, sizeof(lanes_raw), "lanes block") != 0) return -1;
    if (write_step(&w, cov_raw, sizeof(cov_raw), "coverage block") != 0) return -1;
    ScratchBuf copy, rows;
    // The running CRC starts with all bits set and is inverted after the last partition, so the
    // result matches the one-shot wal_crc32 with which the reader checks a version 7 body.
    uint32_t crc = 0xFFFFFFFFu;
    const size_t row_size = version == 6 ? PIDX_COMPACT_ROW : PIDX_ENTRY_ROW;
    for (uint32_t p = 0; p < index->partition_count; ++p) {
      PartitionSlab* slab = &index->slabs[p];
      // The lock covers counting and copying only; encoding and disk writes run after it is
      // released. Partitions are therefore copied one after another, and a change made meanwhile
      // can show up in a later partition.
      partition_lock(slab);
      uint32_t used = pidx_slab_used_locked(slab);
      // An empty slab asks for 0 bytes, which succeeds without allocating; the copy then yields 0
      // entries and the partition is skipped.
      if (!copy.reserve(size_t(used) * sizeof(PartitionEntry))) {
        partition_unlock(slab);
        return -1;
      }
      uint32_t n = pidx_slab_copy_live_locked(slab, static_cast<PartitionEntry*>(copy.ptr), used);
      partition_unlock(slab);
      if (n == 0) continue;
      if (!rows.reserve(size_t(n) * row_size)) return -1;
      uint8_t* out = static_cast<uint8_t*>(rows.ptr);
      const PartitionEntry* src = static_cast<const PartitionEntry*>(copy.ptr);
      for (uint32_t i = 0; i < n; ++i) {
        if (version == 6)
          compact_encode(src[i], out + size_t(i) * row_size);
        else
          pidx_entry_encode(src[i], out + size_t(i) * row_size);
      }
      if (write_step(&w, out, size_t(n) * row_size, "entries") != 0) return -1;
      crc = wal_crc32_continue(crc, out, size_t(n) * row_size);
      entries += n;
      if (pidx_paced_writeback(ctx.fd, &w.mark, w.written) != 0) {
        log_errno("writeback_failed", "[pidx_store] paced writeback: %s (checkpoint abandoned)");
        return -1;
      }
    }
    h.entry_count = entries;
    // An empty body stores 0, which the readers take as "no CRC to check". compact_crc_bad even
    // refuses a non-zero CRC together with zero entries.
    h.body_crc = entries == 0 ? 0 : ~crc;
    // Encoding again also recomputes the header's own CRC over the final count and body CRC;
    // patching single fields would leave the old one in place.
    pidx_header_encode(h, hdr);
    if (pidx_seam_fired(metadata_fault_should_fail_write(METADATA_FAULT_SITE_PARTITION_INDEX)) ||
        pidx_pwrite_all(ctx.fd, hdr, sizeof(hdr), 0) != 0) {
      log_errno("write_failed", "[pidx_store] patch hdr: %s");
      return -1;
    }
  } else {
    // Sealed: the whole body is gathered, sorted by identity and sealed in one piece.
    std::vector<PartitionEntry> all;
    try {
      for (uint32_t p = 0; p < index->partition_count; ++p) {
        PartitionSlab* slab = &index->slabs[p];
        partition_lock(slab);
        uint32_t used = pidx_slab_used_locked(slab);
        size_t base = all.size();
        // The inner handler exists only to release the slab lock before the exception moves on;
        // the outer one turns it into -1.
        try {
          all.resize(base + used);
        } catch (...) {
          partition_unlock(slab);
          throw;
        }
        uint32_t n = pidx_slab_copy_live_locked(slab, all.data() + base, used);
        partition_unlock(slab);
        // Gives back the part of the reserved range that the copy did not fill, so no zeroed entry
        // gets sealed into the body.
        all.resize(base + n);
      }
    } catch (...) {
      return -1;
    }
    if (all.size() > 1) qsort(all.data(), all.size(), sizeof(PartitionEntry), pidx_entry_digest_cmp);
    entries = all.size();
    ScratchBuf body;
    // One byte is requested even for an empty index, so the seal call gets a real buffer; the tag
    // then still authenticates the header.
    if (!body.reserve(entries == 0 ? 1 : size_t(entries) * PIDX_ENTRY_ROW)) return -1;
    uint8_t* out = static_cast<uint8_t*>(body.ptr);
    for (uint64_t i = 0; i < entries; ++i)
      pidx_entry_encode(all[i], out + i * PIDX_ENTRY_ROW);
    h.entry_count = entries;
    // Set before the header is encoded as authenticated data, so the flag itself is covered by the
    // tag.
    h.flags = PIDX_FLAG_SEALED;
    uint8_t ad[PIDX_HEADER_SIZE];
    // The authenticated data is the header with tag and CRC as zero, since neither is known before
    // sealing. The reader zeroes the same bytes, so apart from the tag no header field may change
    // after this point, or the file will not open.
    pidx_header_encode(h, ad);
    put_u32le(ad + 24, 0);
    // A rewrite at the same seq and segment (a retried checkpoint, a node that rolled back) holds other
    // entries: the file's own nonce keeps it from sharing a keystream with the earlier one.
    uint8_t nonce[PIDX_NONCE_SIZE];
    if (ledger_crypto_fresh_nonce(nonce) != 0) {
      log_errno("crypto_failed", "[pidx_store] no random nonce for the sealed checkpoint: %s");
      return -1;
    }
    uint64_t a = 0, b = 0;
    // Derives the two numbers for the seal from the nonce together with seq and segment id. The
    // reader makes the same call with the nonce block from the file, so the arguments must match.
    ledger_crypto_nonce_numbers(nonce, seq, wal_segment_id, &a, &b);
    uint8_t tag[LEDGER_CRYPTO_TAG_BYTES];
    if (ledger_crypto_seal_in_place(key, SEAL_LABEL, a, b, ad, sizeof(ad), out, size_t(entries) * PIDX_ENTRY_ROW,
                                    tag) != 0) {
      PIDX_LOG(LOG_LEVEL_ERROR, "crypto_failed", "[pidx_store] encrypt checkpoint failed");
      return -1;
    }
    memcpy(h.tag, tag, 16);
    pidx_header_encode(h, hdr);
    // The reader consumes the blocks in this order: header, lanes, coverage, nonce, entries. The
    // header is already final here, so unlike the plain branch nothing is patched.
    if (write_step(&w, hdr, sizeof(hdr), "hdr") != 0) return -1;
    if (write_step(&w, lanes_raw, sizeof(lanes_raw), "lanes block") != 0) return -1;
    if (write_step(&w, cov_raw, sizeof(cov_raw), "coverage block") != 0) return -1;
    if (write_step(&w, nonce, sizeof(nonce), "nonce block") != 0) return -1;
    if (entries > 0 && write_step(&w, out, size_t(entries) * PIDX_ENTRY_ROW, "entries") != 0) return -1;
  }

  if (pidx_seam_fired(metadata_fault_should_fail_fsync(METADATA_FAULT_SITE_PARTITION_INDEX)) ||
      ledger_sync_fd(ctx.fd, LEDGER_SYNC_FDATASYNC) != 0) {
    log_errno("fsync_failed", "[pidx_store] fdatasync: %s");
    return -1;
  }
  // Some file systems report a write error only at close, so the result is checked before
  // publishing. A failed close is not tried again, since the descriptor number may already belong
  // to another thread.
  if (close(ctx.fd) != 0) {
    ctx.fd = -1;
    unlink(tmp);
    log_errno("fsync_failed", "[pidx_store] fdatasync: %s");
    return -1;
  }
  // From here on the destructor no longer cleans up, so it cannot unlink a published file; a
  // failed publication removes the temporary file explicitly.
  ctx.fd = -1;
  if (pidx_publish_checked(dir, tmp, fin) != 0) {
    log_errno("rename_failed", "[pidx_store] rename: %s");
    unlink(tmp);
    return -1;
  }
  // A failure here returns -1 although the new file already has the final name. A caller must not
  // read -1 as proof that the old checkpoint is still the current one.
  if (pidx_seam_fired(metadata_fault_should_fail_fsync(METADATA_FAULT_SITE_PARTITION_INDEX)) ||
      pidx_fsync_parent_dir(dir) != 0) {
    char err[96];
    pidx_strerror(errno, err, sizeof(err));
    PIDX_LOG(LOG_LEVEL_ERROR, "fsync_failed", "[pidx_store] fdatasync dir %s: %s (checkpoint not durable)", dir, err);
    return -1;
  }
  ledger_io_newest_drop_defer(fin);
  PIDX_LOG(LOG_LEVEL_INFO, "written", "[pidx_store] checkpoint written — seq=%llu segment_id=%llu entries=%llu version=%u",
           (unsigned long long)seq, (unsigned long long)wal_segment_id, (unsigned long long)entries, version);
  return 0;
}

int pidx_store_write(const char* dir, const StorageKey* key, PartitionIndex* index, uint64_t seq,
                     uint64_t wal_segment_id, const CheckpointLanes* lanes) {
  return pidx_store_write_impl(dir, key, index, seq, wal_segment_id, lanes, 0, 0, 0);
}

// Compact is a request: with a key, or with pending entries, another version is written, and the
// "written" log line names it.
int pidx_store_write_compact(const char* dir, const StorageKey* key, PartitionIndex* index, uint64_t seq,
                             uint64_t wal_segment_id, const CheckpointLanes* lanes) {
  return pidx_store_write_impl(dir, key, index, seq, wal_segment_id, lanes, 1, 0, 0);
}

// A coverage_seq of 0 is still recorded as coverage, because the flag is set; the peek then
// returns 1 with the value 0.
int pidx_store_write_cov(const char* dir, const StorageKey* key, PartitionIndex* index, uint64_t seq,
                         uint64_t wal_segment_id, const CheckpointLanes* lanes, uint64_t coverage_seq) {
  return pidx_store_write_impl(dir, key, index, seq, wal_segment_id, lanes, 0, 1, coverage_seq);
}

int pidx_store_write_compact_cov(const char* dir, const StorageKey* key, PartitionIndex* index, uint64_t seq,
                                 uint64_t wal_segment_id, const CheckpointLanes* lanes, uint64_t coverage_seq) {
  return pidx_store_write_impl(dir, key, index, seq, wal_segment_id, lanes, 1, 1, coverage_seq);
}

// ---- reader ----

// Every refusal names the file it refuses, so an operator knows which one to look at.
namespace {

// At end of file errno says nothing about the read, so it is printed only for a real error. Call
// this before anything else can change errno.
void log_short_read(const char* path, const char* part, int rc, uint64_t offset, size_t wanted, size_t got) {
  char err[96] = "";
  bool eof = rc == -2;
  if (!eof) pidx_strerror(errno, err, sizeof(err));
  PIDX_LOG(LOG_LEVEL_ERROR, "read_failed",
           "[pidx_store] %s: %s read %s at offset=%llu: wanted=%zu got=%zu%s%s — refusing checkpoint", path, part,
           eof ? "hit EOF (file truncated/short)" : "failed", (unsigned long long)offset, wanted, got,
           eof ? "" : " errno=", eof ? "" : err);
}

// Always returns -1, so a check can set the cause and leave in one statement.
int refuse(const char* cause) {
  pidx_set_read_cause(cause);
  return -1;
}

int integrity(const char* path, const char* what) {
  PIDX_LOG(LOG_LEVEL_ERROR, "integrity_error", "[pidx_store] %s: %s", path, what);
  return refuse("integrity");
}

// Versions 5, 7 and 9: the whole body is read, checked (CRC or seal), presized and inserted. A version 9 body is
// sealed under its nonce; an older sealed body under its seq and segment id alone.
int read_entry_body(int fd, const char* path, const StorageKey* key, const uint8_t raw_hdr[PIDX_HEADER_SIZE],
                    const PidxHeader& h, uint64_t fixed, const uint8_t* nonce, PartitionIndex* index,
                    uint64_t* inserted_out) {
  // With 64-byte rows the largest accepted count, 2^58 - 1, needs 2^64 - 64 bytes and still fits
  // in 64 bits; 2^58 would wrap to 0 and pass for an empty body.
  if (h.entry_count > (1ULL << 58) - 1) {
    PIDX_LOG(LOG_LEVEL_ERROR, "integrity_error", "[pidx_store] %s: entry_count %llu overflows payload size — refusing",
             path, (unsigned long long)h.entry_count);
    return refuse("integrity");
  }
  size_t bytes = size_t(h.entry_count) * PIDX_ENTRY_ROW;
  LEDGER_ASSERT(bytes / PIDX_ENTRY_ROW == h.entry_count);  // the bound above keeps the body size from wrapping
  // malloc(0) may return null, which would look like a failed allocation, so an empty body still
  // asks for one byte.
  uint8_t* body = static_cast<uint8_t*>(malloc(bytes == 0 ? 1 : bytes));
  if (body == nullptr) {
    PIDX_LOG(LOG_LEVEL_ERROR, "read_failed",
             "[pidx_store] %s: cannot allocate %zu-byte entry payload (entry_count=%llu) — refusing checkpoint", path,
             bytes, (unsigned long long)h.entry_count);
    return refuse("out-of-memory");
  }
  std::unique_ptr<uint8_t, decltype(&free)> guard(body, &free);
  if (bytes > 0) {
    size_t got = 0;
    int rc = pidx_read_full(fd, body, bytes, &got);
    if (rc != 0) {
      log_short_read(path, "entry payload", rc, fixed + got, bytes, got);
      return refuse("short-read/io");
    }
  }
  if ((h.flags & PIDX_FLAG_SEALED) == 0) {
    // A stored 0 means that the file carries no body CRC, as the writer leaves it for an empty
    // body.
    if (h.body_crc != 0 && wal_crc32(body, bytes) != h.body_crc)
      return integrity(path, "entry body CRC mismatch — rejecting checkpoint");
  } else {
    if (key == nullptr) {
      PIDX_LOG(LOG_LEVEL_ERROR, "crypto_failed",
               "[pidx_store] %s: encrypted checkpoint requires storage encryption key", path);
      return refuse("crypto");
    }
    uint8_t ad[PIDX_HEADER_SIZE];
    // Rebuilds what the writer authenticated: the header bytes as read, with the CRC at 24 and the
    // tag at 40 set to zero. A changed seq, count or segment id in the header thus makes the open
    // fail.
    memcpy(ad, raw_hdr, sizeof(ad));
    put_u32le(ad + 24, 0);
    memset(ad + 40, 0, 16);
    uint64_t a = h.seq, b = h.segment_id;
    if (nonce != nullptr) ledger_crypto_nonce_numbers(nonce, h.seq, h.segment_id, &a, &b);
    // Decrypts in place, so body holds plain rows afterwards. This comes before the first row is
    // decoded, and a failure leaves the index untouched.
    if (ledger_crypto_open_in_place(key, SEAL_LABEL, a, b, ad, sizeof(ad), body, bytes, h.tag, 16) != 0) {
      PIDX_LOG(LOG_LEVEL_ERROR, "crypto_failed", "[pidx_store] %s: decrypt/authenticate checkpoint failed", path);
      return refuse("crypto");
    }
  }
  // The body is walked twice, first to count rows per sprig and then to insert them. Both loops
  // must skip the same rows, or the reserved sizes no longer fit what is inserted.
  PidxPresize presize;
  presize.init(index);
  PartitionEntry e;
  for (uint64_t i = 0; i < h.entry_count; ++i) {
    pidx_entry_decode(body + i * PIDX_ENTRY_ROW, &e);
    if (e.state == PARTITION_SLOT_USED && !pidx_is_leaked_reserve(e.phase, e.kind, e.seq)) presize.add(index, e.id);
  }
  presize.apply(index);
  uint64_t leaked = 0, inserted = 0;
  for (uint64_t i = 0; i < h.entry_count; ++i) {
    pidx_entry_decode(body + i * PIDX_ENTRY_ROW, &e);
    if (e.state != PARTITION_SLOT_USED) continue;
    if (pidx_is_leaked_reserve(e.phase, e.kind, e.seq)) {
      ++leaked;
      continue;
    }
    uint32_t p = 0;
    // A result of 0 means that the partition lies outside this index; the row is then counted
    // neither as inserted nor as leaked.
    int rc = pidx_insert_loaded(index, e.id, e.kind, e.phase, e.location, e.deadline, e.seq, uint32_t(e.result), &p);
    if (rc < 0) {
      PIDX_LOG(LOG_LEVEL_ERROR, "checkpoint_load_failed",
               "[pidx_store] %s: partition insert failed at entry=%llu pid=%u; rejecting partial checkpoint", path,
               (unsigned long long)i, p);
      // Earlier rows are already in the index, so it is emptied; a refused file must not leave
      // part of its entries behind.
      pidx_index_empty(index);
      return refuse("index-insert");
    }
    if (rc > 0) ++inserted;
  }
  // Each row was inserted, skipped as a leaked reserve or not in use: never counted twice.
  LEDGER_ASSERT(inserted + leaked <= h.entry_count);
  // Reached only after a complete load, so rows of a refused file do not enter the process-wide
  // total.
  pidx_leaked_reserve_note("checkpoint load", leaked);
  *inserted_out = inserted;
  return 0;
}

// Fills in what a compact row does not store: location and flags become 0 and the state becomes
// used.
void compact_decode(const uint8_t* row, PartitionEntry* e) {
  memset(e, 0, sizeof(*e));
  memcpy(e->id, row, 32);
  e->kind = row[32];
  e->phase = row[33];
  e->deadline = get_u64le(row + 36);
  e->seq = get_u64le(row + 44);
  e->result = int32_t(get_u32le(row + 52));
  e->state = PARTITION_SLOT_USED;
}

// Takes the running CRC before its final inversion. A stored 0 passes unchecked, and a non-zero
// CRC with no entries is bad: a count of 0 with body_crc 5 is refused, as the writer stores 0 for
// an empty body.
bool compact_crc_bad(const PidxHeader& h, uint32_t running_crc) {
  return h.body_crc != 0 && (h.entry_count == 0 || h.body_crc != ~running_crc);
}

// Versions 4 and 6: a first pass with positioned reads checks the body CRC and presizes, so nothing of a
// damaged body reaches the index (or its hooks); the verified body is then streamed in under the CRC again,
// in case the file changed in between.
int read_compact_body(int fd, const char* path, const PidxHeader& h, uint64_t fixed, PartitionIndex* index,
                      uint64_t* inserted_out) {
  if (h.flags & PIDX_FLAG_SEALED) {
    PIDX_LOG(LOG_LEVEL_ERROR, "crypto_failed", "[pidx_store] %s: encrypted compact checkpoints are unsupported", path);
    return refuse("crypto");
  }
  // Memory use stays at one chunk however many entries there are, unlike read_entry_body, which
  // holds the entire body.
  const size_t chunk_bytes = size_t(PIDX_COMPACT_CHUNK_ROWS) * PIDX_COMPACT_ROW;
  uint8_t* chunk = static_cast<uint8_t*>(malloc(chunk_bytes));
  if (chunk == nullptr) return refuse("out-of-memory");
  std::unique_ptr<uint8_t, decltype(&free)> guard(chunk, &free);
  const char* crc_mismatch = "compact body CRC mismatch — rejecting checkpoint";

  PidxPresize presize;
  presize.init(index);
  uint32_t crc = 0xFFFFFFFFu;
  for (uint64_t done = 0; done < h.entry_count;) {
    // The last chunk takes what is left: with chunks of 1000 rows, 2500 entries would be read as
    // 1000, 1000 and 500.
    uint64_t n = h.entry_count - done > PIDX_COMPACT_CHUNK_ROWS ? PIDX_COMPACT_CHUNK_ROWS : h.entry_count - done;
    size_t want = size_t(n) * PIDX_COMPACT_ROW;
    uint64_t offset = fixed + done * PIDX_COMPACT_ROW;
    // Positioned reads leave the descriptor where the caller's sequential reads ended, at the
    // first row. The second pass relies on that and does not seek.
    ssize_t got = ledger_pread_full(fd, chunk, want, offset);
    if (got != ssize_t(want)) {
      size_t have = got < 0 ? 0 : size_t(got);
      log_short_read(path, "compact body", got < 0 ? -1 : -2, offset + have, want, have);
      return refuse("short-read/io");
    }
    crc = wal_crc32_continue(crc, chunk, want);
    PartitionEntry e;
    for (uint64_t i = 0; i < n; ++i) {
      compact_decode(chunk + i * PIDX_COMPACT_ROW, &e);
      if (!pidx_is_leaked_reserve(e.phase, e.kind, e.seq)) presize.add(index, e.id);
    }
    done += n;
  }
  // Up to here the index has not been changed, so there is nothing to undo; from apply onwards
  // there is.
  if (compact_crc_bad(h, crc)) return integrity(path, crc_mismatch);
  presize.apply(index);

  crc = 0xFFFFFFFFu;
  uint64_t leaked = 0, inserted = 0;
  for (uint64_t done = 0; done < h.entry_count;) {
    uint64_t n = h.entry_count - done > PIDX_COMPACT_CHUNK_ROWS ? PIDX_COMPACT_CHUNK_ROWS : h.entry_count - done;
    size_t want = size_t(n) * PIDX_COMPACT_ROW, got = 0;
    int rc = pidx_read_full(fd, chunk, want, &got);
    if (rc != 0) {
      log_short_read(path, "compact body", rc, fixed + done * PIDX_COMPACT_ROW + got, want, got);
      // Rows of earlier chunks may already be inserted, so from this pass on each refusal empties
      // the index first.
      pidx_index_empty(index);
      return refuse("short-read/io");
    }
    crc = wal_crc32_continue(crc, chunk, want);
    PartitionEntry e;
    for (uint64_t i = 0; i < n; ++i) {
      compact_decode(chunk + i * PIDX_COMPACT_ROW, &e);
      if (pidx_is_leaked_reserve(e.phase, e.kind, e.seq)) {
        ++leaked;
        continue;
      }
      uint32_t p = 0;
      int ins = pidx_insert_loaded(index, e.id, e.kind, e.phase, 0, e.deadline, e.seq, uint32_t(e.result), &p);
      if (ins < 0) {
        PIDX_LOG(LOG_LEVEL_ERROR, "checkpoint_load_failed",
                 "[pidx_store] %s: compact partition insert failed at entry=%llu pid=%u; rejecting partial checkpoint",
                 path, (unsigned long long)(done + i), p);
        pidx_index_empty(index);
        return refuse("index-insert");
      }
      if (ins > 0) ++inserted;
    }
    done += n;
  }
  // The rows of this pass are already in the index, so a mismatch empties it, even though the
  // first pass accepted the file.
  if (compact_crc_bad(h, crc)) {
    pidx_index_empty(index);
    return integrity(path, crc_mismatch);
  }
  LEDGER_ASSERT(inserted + leaked <= h.entry_count);
  pidx_leaked_reserve_note("compact checkpoint load", leaked);
  *inserted_out = inserted;
  return 0;
}

}  // namespace

// Returns 0 or -1, with the reason for -1 in pidx_store_last_read_cause on the same thread. The
// outputs are cleared first and, for files handled here, filled only after the body has loaded, so
// a refusal shows zeros and not values from a rejected header.
int pidx_store_read(const char* dir, const StorageKey* key, PartitionIndex* index, uint64_t* seq_out,
                    uint64_t* segment_id_out, CheckpointLanes* lanes_out) {
  pidx_set_read_cause("none");
  if (dir == nullptr || index == nullptr || index->slabs == nullptr) return refuse("invalid-argument");
  if (seq_out != nullptr) *seq_out = 0;
  if (segment_id_out != nullptr) *segment_id_out = 0;
  if (lanes_out != nullptr) memset(lanes_out, 0, sizeof(*lanes_out));
  char path[512];
  if (!dir_path(path, sizeof(path), dir, "partition_idx.dat")) return refuse("open-failed");
  FdGuard fd;
  fd.fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd.fd < 0) return refuse("open-failed");

  uint8_t raw[PIDX_HEADER_SIZE];
  size_t got = 0;
  int rc = pidx_read_full(fd.fd, raw, sizeof(raw), &got);
  if (rc != 0) {
    log_short_read(path, "header", rc, got, sizeof(raw), got);
    return refuse("short-read/io");
  }
  PidxHeader h;
  pidx_header_decode(raw, &h);
  if (h.magic != PIDX_MAGIC) return integrity(path, "bad magic");
  if (!pidx_version_readable(h.version)) {
    log_version_unsupported(path, h.version, true);
    return refuse("integrity");
  }
  if (!pidx_header_crc_ok(raw)) return integrity(path, "header CRC mismatch");
  const bool sealed = (h.flags & PIDX_FLAG_SEALED) != 0;
  // Without this test a version 9 file lacking the flag would take the plain branch of
  // read_entry_body, where a body CRC of 0 is not checked at all.
  if (h.version == PIDX_VERSION_NONCE_SEALED && !sealed) return integrity(path, "version 9 body is not sealed");
  // Under storage encryption every writer seals, so a plain file (compact, entry image or chain manifest) was not
  // written by this node: trusting it could make identities it never held read as absent.
  if (!sealed && key != nullptr) {
    PIDX_LOG(LOG_LEVEL_ERROR, "crypto_failed",
             "[pidx_store] %s: checkpoint is not sealed but storage encryption is on -- refusing checkpoint", path);
    return refuse("crypto");
  }

  uint8_t lanes_raw[PIDX_LANES_SIZE];
  rc = pidx_read_full(fd.fd, lanes_raw, sizeof(lanes_raw), &got);
  if (rc != 0) {
    log_short_read(path, "lanes block", rc, PIDX_LANES_OFFSET + got, sizeof(lanes_raw), got);
    return refuse("short-read/io");
  }
  CheckpointLanes lanes;
  int lrc = pidx_lanes_decode(lanes_raw, &lanes);
  if (lrc == -1) return integrity(path, "lanes block CRC mismatch");
  if (lrc == -2) {
    PIDX_LOG(LOG_LEVEL_ERROR, "integrity_error", "[pidx_store] %s: lanes block lane_count out of range: %u", path,
             get_u32le(lanes_raw));
    return refuse("integrity");
  }
  // Versions 4 and 5 go straight from the lanes block to the rows. fixed tracks where the body
  // starts and must agree with the bytes read so far.
  uint64_t fixed = PIDX_FIXED_OLD;
  if (h.version >= 6) {
    uint8_t cov_raw[PIDX_COVERAGE_SIZE];
    rc = pidx_read_full(fd.fd, cov_raw, sizeof(cov_raw), &got);
    if (rc != 0) {
      log_short_read(path, "coverage block", rc, PIDX_COVERAGE_OFFSET + got, sizeof(cov_raw), got);
      return refuse("short-read/io");
    }
    uint64_t cov_seq = 0;
    uint32_t cov_flag = 0;
    // The load only verifies the coverage block and discards its values; callers get them through
    // pidx_store_peek_coverage.
    if (!pidx_coverage_decode(cov_raw, &cov_seq, &cov_flag)) return integrity(path, "coverage block CRC mismatch");
    fixed = PIDX_FIXED;
  }
  uint8_t nonce[PIDX_NONCE_SIZE];
  if (h.version == PIDX_VERSION_NONCE_SEALED) {
    rc = pidx_read_full(fd.fd, nonce, sizeof(nonce), &got);
    if (rc != 0) {
      log_short_read(path, "nonce block", rc, PIDX_NONCE_OFFSET + got, sizeof(nonce), got);
      return refuse("short-read/io");
    }
    fixed = PIDX_FIXED_NONCE;
  }
  if (h.version == PIDX_VERSION_CHAIN) {
    int chain_fd = fd.fd;
    // The descriptor is handed to the chain loader, so the guard must let go of it before the call
    // and not close it on return.
    fd.fd = -1;
    return pidx_chain_load(dir, chain_fd, index, seq_out, segment_id_out, lanes_out);
  }
  // Past the checks: versions 4 to 7 and 9 remain, each with a fixed part of its own size.
  LEDGER_ASSERT(pidx_version_unchained(h.version));
  LEDGER_ASSERT(fixed == (h.version == PIDX_VERSION_NONCE_SEALED ? PIDX_FIXED_NONCE
                          : h.version >= 6                       ? PIDX_FIXED
                                                                 : PIDX_FIXED_OLD));
  const uint64_t row = (h.version == 4 || h.version == 6) ? PIDX_COMPACT_ROW : PIDX_ENTRY_ROW;
  struct stat st;
  // Catches a truncated file before a body buffer is allocated. If fstat fails the check is
  // skipped, and the body reads still report a short file.
  if (fstat(fd.fd, &st) == 0) {
    // Computed in 128 bits because entry_count comes from the file: 2^58 rows of 64 bytes would
    // wrap to 0 in 64 bits and pass the size test.
    unsigned __int128 need = (unsigned __int128)h.entry_count * row + fixed;
    if (need > (unsigned __int128)uint64_t(st.st_size)) {
      PIDX_LOG(LOG_LEVEL_ERROR, "integrity_error",
               "[pidx_store] %s: file truncated: size=%llu < header(%llu) + entry_count(%llu) x %zu — refusing "
               "checkpoint",
               path, (unsigned long long)st.st_size, (unsigned long long)fixed, (unsigned long long)h.entry_count,
               size_t(row));
      return refuse("truncated");
    }
  }
  uint64_t inserted = 0;
  bool compact = row == PIDX_COMPACT_ROW;
  rc = compact ? read_compact_body(fd.fd, path, h, fixed, index, &inserted)
               : read_entry_body(fd.fd, path, key, raw, h, fixed,
                                 h.version == PIDX_VERSION_NONCE_SEALED ? nonce : nullptr, index, &inserted);
  if (rc != 0) return -1;
  if (seq_out != nullptr) *seq_out = h.seq;
  if (segment_id_out != nullptr) *segment_id_out = h.segment_id;
  if (lanes_out != nullptr) *lanes_out = lanes;
  PIDX_LOG(LOG_LEVEL_INFO, "loaded",
           compact ? "[pidx_store] compact checkpoint loaded — seq=%llu segment_id=%llu entries=%llu/%llu"
                   : "[pidx_store] checkpoint loaded — seq=%llu segment_id=%llu entries=%llu/%llu",
           (unsigned long long)h.seq, (unsigned long long)h.segment_id, (unsigned long long)inserted,
           (unsigned long long)h.entry_count);
  return 0;
}

// ---- peeks ----

int pidx_store_exists(const char* dir) {
  // A result of 1 vouches for the header alone; the lanes, coverage and body are not looked at, so
  // a later load can still refuse the file.
  if (dir == nullptr) return 0;
  char path[512];
  if (!dir_path(path, sizeof(path), dir, "partition_idx.dat")) return 0;
  PidxHeader h;
  return read_header_path(path, &h, true) == 0 ? 1 : 0;
}

int pidx_store_peek_seq(const char* dir, uint64_t* seq_out) {
  if (seq_out != nullptr) *seq_out = 0;
  // Unlike in the load, seq_out is required here, because it is the only result.
  if (dir == nullptr || seq_out == nullptr) return -1;
  char path[512];
  if (!dir_path(path, sizeof(path), dir, "partition_idx.dat")) return -1;
  PidxHeader h;
  if (read_header_path(path, &h, true) != 0) return -1;
  *seq_out = h.seq;
  return 0;
}

// Returns 1 with a coverage value, 0 when the header is good but gives no usable coverage (version
// 4 or 5, a damaged block or flag 0), and -1 when the file cannot be read. On 0, *seq_out still
// holds the checkpoint's seq.
int pidx_store_peek_coverage(const char* dir, uint64_t* seq_out, uint64_t* coverage_out) {
  if (seq_out != nullptr) *seq_out = 0;
  if (coverage_out != nullptr) *coverage_out = 0;
  if (dir == nullptr) return -1;
  char path[512];
  if (!dir_path(path, sizeof(path), dir, "partition_idx.dat")) return -1;
  PidxHeader h;
  // Unlike the other peeks, this one does not log an unsupported version.
  if (read_header_path(path, &h, false) != 0) return -1;
  if (seq_out != nullptr) *seq_out = h.seq;
  if (h.version < 6) return 0;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  uint8_t raw[PIDX_COVERAGE_SIZE];
  int rc = pidx_pread_full(fd, raw, sizeof(raw), PIDX_COVERAGE_OFFSET);
  close(fd);
  if (rc != 0) return -1;
  uint64_t cov = 0;
  uint32_t flag = 0;
  if (!pidx_coverage_decode(raw, &cov, &flag) || flag == 0) return 0;
  if (coverage_out != nullptr) *coverage_out = cov;
  return 1;
}

// lanes_out is zeroed first and the decoder writes to it only on success, so on -1 it has a
// lane_count of 0.
int pidx_store_peek_lanes(const char* dir, CheckpointLanes* lanes_out) {
  if (lanes_out != nullptr) memset(lanes_out, 0, sizeof(*lanes_out));
  if (dir == nullptr || lanes_out == nullptr) return -1;
  char path[512];
  if (!dir_path(path, sizeof(path), dir, "partition_idx.dat")) return -1;
  PidxHeader h;
  if (pidx_read_hdr_checked_path(path, &h) != 0) return -1;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  uint8_t raw[PIDX_LANES_SIZE];
  int rc = pidx_pread_full(fd, raw, sizeof(raw), PIDX_LANES_OFFSET);
  close(fd);
  if (rc != 0) return -1;
  return pidx_lanes_decode(raw, lanes_out) == 0 ? 0 : -1;
}

// ---- generations ----

int pidx_store_promote_previous(const char* dir) {
  if (dir == nullptr) return -1;
  char prev[512], fin[512];
  if (!dir_path(prev, sizeof(prev), dir, "partition_idx.dat.prev") || !dir_path(fin, sizeof(fin), dir, "partition_idx.dat"))
    return -1;
  // Without a previous generation nothing is touched and the current file, if there is one, stays.
  if (access(prev, F_OK) != 0) return -1;
  // Replaces the current file in one step and uses up .prev, so a second promotion fails until
  // another publication has made a new one.
  if (rename(prev, fin) != 0) {
    log_errno("pidx_promote_failed", "[pidx_store] could not promote the previous checkpoint: %s");
    return -1;
  }
  if (pidx_fsync_parent_dir(dir) != 0) {
    char err[96];
    pidx_strerror(errno, err, sizeof(err));
    PIDX_LOG(LOG_LEVEL_ERROR, "fsync_failed",
             "[pidx_store] fdatasync dir %s after promote: %s (promoted checkpoint not durable)", dir, err);
    return -1;
  }
  return 0;
}

// Removes each generation whose header seq is at least seq: with seq 100, a current file at 120
// goes and a .prev at 90 stays under its own name. Files that are missing or whose header does not
// check out are left alone.
int pidx_store_discard_at_or_above(const char* dir, uint64_t seq) {
  if (dir == nullptr) return -1;
  const char* names[2] = {"partition_idx.dat", "partition_idx.dat.prev"};
  int removed = 0;
  for (const char* name : names) {
    char path[512];
    if (!dir_path(path, sizeof(path), dir, name)) return -1;
    PidxHeader h;
    if (pidx_read_hdr_checked_path(path, &h) != 0 || h.seq < seq) continue;
    if (unlink(path) != 0) {
      // The file vanished between the header read and the unlink; it is gone as wanted but is not
      // counted as removed here.
      if (errno == ENOENT) continue;
      return -1;
    }
    ++removed;
  }
  if (removed == 0) return 0;
  int rc = pidx_fsync_parent_dir(dir);
  // The chain cleanup below also runs after a failed sync and may change errno, so the sync's
  // errno is kept and returned along with its result.
  int saved = errno;
  {
    // One hold of the lock covers both collecting the chain files and noting the result, so no
    // other holder of g_chain_mu can run between the two.
    std::lock_guard<std::mutex> chain_lock(g_chain_mu);
    pidx_chain_note_removed(dir, pidx_chain_gc(dir));
  }
  errno = saved;
  return rc;
}
