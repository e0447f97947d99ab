// Fixed-footprint stream writer of the dedup section straight into a snapshot file, the CRC-32 combination
// that lets the sized form report the section CRC without reading it back, and the failure accounting of
// both dedup section writers.
// Invariant: the header is written last, so an unfinished section never verifies; the stream uses exactly
// DEDUP_STREAM_FOOTPRINT bytes whatever the row count. Spill leftovers are swept only in a spill directory
// the caller names as this node's own, never in a shared temporary directory.
// Callers: the live snapshot writer (stream), both writers (accounting), metrics (counters).
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "foundation/ledger_crc32.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_fault_seams.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_status.h"
#include "planning/ledger_io_stats.h"
#include "planning/ledger_mem_plan.h"
#include "store/ledger_dedup_section.h"
#include "store/ledger_pidx_internal.h"

namespace {

// Both buffers have this size. 65536 bytes hold 1424 rows of 46 bytes (65504 bytes, 32 left over)
// or exactly 8192 deadlines of 8 bytes, so the two buffers fill at different moments and are
// flushed independently.
constexpr size_t STREAM_BUF = 65536;
constexpr size_t SPILL_DIR_MAX = 1024;
constexpr uint32_t MEM_PEAK_DEDUP_STREAM = 11;
constexpr uint32_t RESIDENT_FIRST_COPY = 64;
constexpr uint64_t WARN_INTERVAL_MS = 60000;
constexpr const char* SPILL_PREFIX = ".dedup-dexp-spill.";

}  // namespace

// State of one section write, allocated by stream_alloc and freed by finish or abort. The stream
// owns spill_fd but not fd, which stays the caller's to close. Row i and deadline i belong to the
// same identity, so a put has to append to both sequences or to neither.
struct DedupSectionStream {
  int fd;
  // Stays -1 until the first deadline flush of an unsized stream; a sized stream writes its
  // deadlines in place and needs no spill.
  int spill_fd;
  uint64_t section_offset;
  uint64_t next_row_offset;
  uint32_t rows_crc;  // running
  uint32_t deadlines_crc;  // running
  uint64_t rows_put;
  uint64_t row_bytes;
  uint64_t row_mark;
  // Deadline bytes already flushed, counted from the start of the spill file or of the in-place
  // region. Bytes still in deadline_buf are not included.
  uint64_t deadline_pos;
  uint64_t deadline_bytes;
  uint64_t deadline_mark;
  uint64_t announced_rows;
  // Used by the sized form alone: fixed from the announced count before the first row arrives,
  // which is why that count has to be exact.
  uint64_t deadline_region_offset;
  uint8_t sized;
  // Set when more rows arrive than were announced. Too few rows show up as -2 from finish instead.
  uint8_t mismatched;
  // Sticky: after a failed flush or an excess row, puts are refused and finish just frees the
  // stream and returns -1.
  uint8_t failed;
  uint8_t pad[29];
  char spill_dir[SPILL_DIR_MAX];
  uint8_t row_buf[STREAM_BUF];
  uint8_t deadline_buf[STREAM_BUF];
};
// 128 bytes of fields, 1024 of path and two buffers of 65536 make 132224. The pad rounds the first
// part up to 128, so a new small field has to be taken out of it.
static_assert(sizeof(DedupSectionStream) == DEDUP_STREAM_FOOTPRINT);

// ---- failure accounting ----

namespace {

// The count is the current run of failures; the mark records that a failure happened since the
// last reported success.
struct DexpClassState {
  uint64_t count;
  bool mark;
};

// Per thread: the caller class of the section write running on this thread.
thread_local int t_dexp_class = 0;
// Per process: the counts belong to the engine whose snapshots are written, and this layer cannot name it.
std::mutex g_dexp_lock;
// Indexed by writer, then by class. g_dexp_lock guards this and the arrays below it, except the
// totals, which are atomic.
DexpClassState g_dexp_cls[2][2];
uint64_t g_dexp_fail_consec[2];
std::atomic<uint64_t> g_dexp_fail_total[2];
uint64_t g_dexp_warn_ms[2][2];
bool g_dexp_warned[2][2];

// Publishes the worse of the two classes, so a class that succeeds cannot hide one that keeps
// failing: counts of 3 and 0 report 3. Call it with g_dexp_lock held.
void recompute_consec(int writer) {
  g_dexp_fail_consec[writer] = std::max(g_dexp_cls[writer][0].count, g_dexp_cls[writer][1].count);
}

}  // namespace

// Counts one failure against the class set on this thread. The decision to warn is made under the
// lock, but the message is logged after it is released, so logging does not hold up the other
// counters' users.
void pidx_dexp_write_failed(int writer, const char* text) {
  if (writer < 0 || writer > 1) return;
  int cls = t_dexp_class;
  uint64_t count = 0;
  bool warn = false;
  {
    std::lock_guard<std::mutex> lock(g_dexp_lock);
    DexpClassState& st = g_dexp_cls[writer][cls];
    ++st.count;
    st.mark = true;
    recompute_consec(writer);
    count = st.count;
    uint64_t now_ms = ledger_mono_ns() / 1000000;
    // Warns on the first failure of a run, then at most once a minute per writer and class.
    // Failures at 0, 20 and 70 seconds warn at 0 and 70.
    if (count == 1 || !g_dexp_warned[writer][cls] || now_ms - g_dexp_warn_ms[writer][cls] >= WARN_INTERVAL_MS) {
      g_dexp_warn_ms[writer][cls] = now_ms;
      g_dexp_warned[writer][cls] = true;
      warn = true;
    }
  }
  g_dexp_fail_total[writer].fetch_add(1, std::memory_order_relaxed);
  if (!warn) return;
  const char* caller = cls == 0 ? "periodic checkpoint" : "live snapshot / ship build";
  if (writer == 0)
    PIDX_LOG(LOG_LEVEL_WARN, "dedup_expiry_write_failing",
             "[pidx_store] the in-memory dedup section writer failed for a %s (%s); %llu consecutive failure(s) of that "
             "caller. Until it succeeds %s (metric dedup_expiry_ram_write_failures_consecutive)",
             caller, text, (unsigned long long)count,
             cls == 0 ? "NO periodic checkpoint is written (the WAL is not reclaimed)"
                      : "no live snapshot or ship build is written under storage encryption or "
                        "dedup_snapshot_cold_cap_bytes=0");
  else
    PIDX_LOG(LOG_LEVEL_WARN, "dedup_expiry_write_failing",
             "[pidx_store] the streaming dedup section writer failed for a %s (%s); %llu consecutive failure(s) of that "
             "caller. Until it succeeds no unencrypted live snapshot is written and joining peers get no "
             "self-contained snapshot (metric dedup_expiry_stream_write_failures_consecutive)",
             caller, text, (unsigned long long)count);
}

// A success that wrote rows ends the run at once. An empty one proves less: after two failures the
// first empty success leaves the count at 2 and clears the mark, and a second empty success brings
// it to 0.
void pidx_dexp_write_succeeded(int writer, bool with_rows) {
  if (writer < 0 || writer > 1) return;
  std::lock_guard<std::mutex> lock(g_dexp_lock);
  DexpClassState& st = g_dexp_cls[writer][t_dexp_class];
  if (with_rows) {
    st.count = 0;
    st.mark = false;
  } else {
    // A failure since the previous attempt keeps the run going through one empty success.
    if (!st.mark) st.count = 0;
    st.mark = false;
  }
  recompute_consec(writer);
}

// Returns the previous class, which the caller passes to pidx_store_dexp_class_leave to restore
// it. Values other than 0 and 1 are ignored, which keeps t_dexp_class usable as an array index
// without a check.
int pidx_store_dexp_class_enter(int cls) {
  int prev = t_dexp_class;
  if (cls == 0 || cls == 1) t_dexp_class = cls;
  return prev;
}

void pidx_store_dexp_class_leave(int cls) {
  if (cls == 0 || cls == 1) t_dexp_class = cls;
}

uint64_t pidx_store_dexp_write_failures_consecutive(int writer) {
  if (writer < 0 || writer > 1) return 0;
  std::lock_guard<std::mutex> lock(g_dexp_lock);
  return g_dexp_fail_consec[writer];
}

uint64_t pidx_store_dexp_write_failures_total(int writer) {
  if (writer < 0 || writer > 1) return 0;
  return g_dexp_fail_total[writer].load(std::memory_order_relaxed);
}

uint64_t pidx_store_dexp_write_failures_consecutive_class(int writer, int cls) {
  if (writer < 0 || writer > 1 || cls < 0 || cls > 1) return 0;
  std::lock_guard<std::mutex> lock(g_dexp_lock);
  return g_dexp_cls[writer][cls].count;
}

void pidx_store_dexp_fault_set(int on) { (void)on; }
void pidx_store_dexp_race_hook_set(void (*hook)(void*), void* user) {
  (void)hook;
  (void)user;
}

// ---- CRC-32 combination ----

namespace {

// Multiplies a 32 by 32 bit matrix by a vector, with XOR as addition: the columns picked by the
// set bits are combined. For vec 5 the result is mat[0] ^ mat[2].
uint32_t gf2_times(const uint32_t* mat, uint32_t vec) {
  uint32_t sum = 0;
  while (vec != 0) {
    if (vec & 1) sum ^= *mat;
    vec >>= 1;
    ++mat;
  }
  return sum;
}

// Squaring an operator gives the one that does its work twice. The two arrays must differ, because
// later columns are still computed from the whole of mat.
void gf2_square(uint32_t* square, const uint32_t* mat) {
  for (int n = 0; n < 32; ++n)
    square[n] = gf2_times(mat, mat[n]);
}

}  // namespace

// Gives the CRC of A followed by B from the CRC of A, the CRC of B and B's length. It advances
// crc1 as if len2 zero bytes followed A, then XORs in crc2. The cost grows with the number of bits
// in len2, not with len2 itself.
uint32_t pidx_crc32_combine(uint32_t crc1, uint32_t crc2, uint64_t len2) {
  if (len2 == 0) return crc1;
  uint32_t even[32], odd[32];
  odd[0] = 0xEDB88320u;  // operator for one zero bit
  uint32_t row = 1;
  for (int n = 1; n < 32; ++n) {
    odd[n] = row;
    row <<= 1;
  }
  gf2_square(even, odd);  // two zero bits
  gf2_square(odd, even);  // four zero bits
  do {
    // The first squaring turns four zero bits into eight, so this operator stands for one byte;
    // each later squaring doubles it. A len2 of 5 (binary 101) applies the one-byte and the
    // four-byte operators.
    gf2_square(even, odd);
    if (len2 & 1) crc1 = gf2_times(even, crc1);
    len2 >>= 1;
    if (len2 == 0) break;
    gf2_square(odd, even);
    if (len2 & 1) crc1 = gf2_times(odd, crc1);
    len2 >>= 1;
  } while (len2 != 0);
  return crc1 ^ crc2;
}

// ---- stream writer ----

namespace {

// Returns null for a negative fd, a spill path that does not fit, or no memory. It does no file
// I/O, so a stream that is begun and aborted leaves the file untouched.
DedupSectionStream* stream_alloc(int fd, uint64_t section_offset, const char* spill_dir) {
  if (fd < 0) return nullptr;
  if (spill_dir != nullptr && strlen(spill_dir) >= SPILL_DIR_MAX) return nullptr;
  auto* s = static_cast<DedupSectionStream*>(malloc(sizeof(DedupSectionStream)));
  if (s == nullptr) return nullptr;
  // Clears the fields and the path but not the two large buffers, whose contents are read only as
  // far as they have been filled.
  memset(s, 0, offsetof(DedupSectionStream, row_buf));
  s->fd = fd;
  s->spill_fd = -1;
  s->section_offset = section_offset;
  // Leaves a gap of 48 bytes for the header that finish writes last.
  s->next_row_offset = section_offset + DEDUP_SECTION_HEADER;
  s->rows_crc = 0xFFFFFFFFu;
  s->deadlines_crc = 0xFFFFFFFFu;
  s->row_mark = section_offset;
  if (spill_dir != nullptr) snprintf(s->spill_dir, sizeof(s->spill_dir), "%s", spill_dir);
  return s;
}

void stream_free(DedupSectionStream* s) {
  if (s == nullptr) return;
  if (s->spill_fd >= 0) close(s->spill_fd);
  free(s);
}

int stream_writeback(DedupSectionStream* s, uint64_t* mark, uint64_t end, const char* what) {
  if (pidx_paced_writeback(s->fd, mark, end) == 0) return 0;
  char err[96];
  pidx_strerror(errno, err, sizeof(err));
  PIDX_LOG(LOG_LEVEL_ERROR, "writeback_failed", "[pidx_store] %s paced writeback: %s (snapshot abandoned)", what, err);
  return -1;
}

// Writes the buffered rows at the next row offset. The CRC and the offset advance after the write
// has succeeded, so they describe bytes handed to the file and not merely buffered ones.
int flush_rows(DedupSectionStream* s) {
  if (s->row_bytes == 0) return 0;
  if (pidx_pwrite_all(s->fd, s->row_buf, size_t(s->row_bytes), s->next_row_offset) != 0) {
    s->failed = 1;
    return -1;
  }
  s->rows_crc = wal_crc32_continue(s->rows_crc, s->row_buf, size_t(s->row_bytes));
  s->next_row_offset += s->row_bytes;
  s->row_bytes = 0;
  if (stream_writeback(s, &s->row_mark, s->next_row_offset, "dedup section") != 0) {
    s->failed = 1;
    return -1;
  }
  return 0;
}

void spill_fail(DedupSectionStream* s, const char* text) {
  char err[96];
  // Reads errno first, before logging or accounting can overwrite the cause.
  pidx_strerror(errno, err, sizeof(err));
  s->failed = 1;
  PIDX_LOG(LOG_LEVEL_ERROR, "dedup_expiry_spill_failed",
           "[pidx_store] %s (%s) after %llu deadline(s); the dedup section is not written (retried next cycle)", text,
           err, (unsigned long long)s->rows_put);
  pidx_dexp_write_failed(1, text);
}

// Removes spill files an earlier process of this node left in its own spill directory.
void sweep_private_spills(const char* dir) {
  DIR* d = opendir(dir);
  // A directory that cannot be opened is not an error here; spill_create finds out for itself
  // whether it can create a file there.
  if (d == nullptr) return;
  size_t plen = strlen(SPILL_PREFIX);
  while (struct dirent* de = readdir(d)) {
    // The same prefix starts the mkstemp template in spill_create, so a change to one naming
    // scheme has to reach both.
    if (strncmp(de->d_name, SPILL_PREFIX, plen) != 0) continue;
    char path[1200];
    if (snprintf(path, sizeof(path), "%s/%s", dir, de->d_name) < int(sizeof(path))) unlink(path);
  }
  closedir(d);
}

int spill_create(DedupSectionStream* s) {
  const char* dir = s->spill_dir;
  bool private_dir = dir[0] != 0;
  if (!private_dir) {
    const char* env = getenv("TMPDIR");
    dir = (env != nullptr && env[0] != 0) ? env : "/tmp";
  }
  // A shared temporary directory may hold another process's live spill: only a private one is swept.
  if (private_dir) sweep_private_spills(dir);
  // An O_TMPFILE file has no name, so a crash leaves nothing behind. Where the file system or
  // kernel does not support it, the open fails and mkstemp takes over.
  int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  char path[1200];
  if (snprintf(path, sizeof(path), "%s/%sXXXXXX", dir, SPILL_PREFIX) >= int(sizeof(path))) {
    // Set by hand because spill_fail prints errno, and snprintf does not report truncation through
    // it.
    errno = ENAMETOOLONG;
    return -1;
  }
  fd = mkstemp(path);
  if (fd < 0) return -1;
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  // The data lives on through the descriptor after the name is gone. A crash between mkstemp and
  // this call is what leaves a file for the sweep.
  unlink(path);
  return fd;
}

// Empties the deadline buffer into one of two places: the reserved region of the snapshot file
// when the stream is sized, otherwise the spill file, created at the first flush. The running CRC
// covers the deadlines in put order either way.
int flush_deadlines(DedupSectionStream* s) {
  if (s->deadline_bytes == 0) return 0;
  if (s->sized) {
    if (pidx_pwrite_all(s->fd, s->deadline_buf, size_t(s->deadline_bytes), s->deadline_region_offset + s->deadline_pos) !=
        0) {
      char err[96];
      pidx_strerror(errno, err, sizeof(err));
      s->failed = 1;
      pidx_dexp_write_failed(1, "write failed");
      PIDX_LOG(LOG_LEVEL_ERROR, "dedup_expiry_write_failed",
               "[pidx_store] the dedup deadlines could not be written in place (%s); the dedup section is not written "
               "(retried next cycle)",
               err);
      return -1;
    }
    s->deadlines_crc = wal_crc32_continue(s->deadlines_crc, s->deadline_buf, size_t(s->deadline_bytes));
    s->deadline_pos += s->deadline_bytes;
    s->deadline_bytes = 0;
    if (stream_writeback(s, &s->deadline_mark, s->deadline_region_offset + s->deadline_pos, "dedup deadlines") != 0) {
      s->failed = 1;
      return -1;
    }
    return 0;
  }
  if (s->spill_fd < 0) {
    s->spill_fd = spill_create(s);
    if (s->spill_fd < 0) {
      spill_fail(s, "could not create the dedup deadline spill file");
      return -1;
    }
  }
  const uint8_t* p = s->deadline_buf;
  uint64_t left = s->deadline_bytes, pos = s->deadline_pos;
  while (left > 0) {
    // pwrite may accept fewer bytes than asked, so the loop carries on from where it stopped. An
    // interrupted call is repeated, and a zero return becomes EIO so that the message has a cause
    // to show.
    ssize_t n = pwrite(s->spill_fd, p, size_t(left), off_t(pos));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      spill_fail(s, "could not write the dedup deadline spill file");
      return -1;
    }
    ledger_io_bytes_add(IO_CLASS_PIDX, uint64_t(n));
    p += n;
    left -= uint64_t(n);
    pos += uint64_t(n);
  }
  s->deadlines_crc = wal_crc32_continue(s->deadlines_crc, s->deadline_buf, size_t(s->deadline_bytes));
  s->deadline_pos = pos;
  s->deadline_bytes = 0;
  return 0;
}

// Frees the stream, so the caller has to return without touching s again.
void finish_fail(DedupSectionStream* s, const char* text) {
  pidx_dexp_write_failed(1, text);
  PIDX_LOG(LOG_LEVEL_ERROR, "dedup_expiry_write_failed",
           "[pidx_store] the dedup deadlines (%llu) could not be written (%s); the dedup section is not written "
           "(retried next cycle)",
           (unsigned long long)s->rows_put, text);
  stream_free(s);
}

}  // namespace

// The unsized form needs no row count up front. The deadlines follow the last row, whose place is
// not known yet, so they go through the spill file.
DedupSectionStream* pidx_dedup_stream_begin(int fd, uint64_t section_offset, const char* spill_dir) {
  return stream_alloc(fd, section_offset, spill_dir);
}

DedupSectionStream* pidx_dedup_stream_begin_sized(int fd, uint64_t section_offset, const char* spill_dir,
                                                  uint64_t announced_rows) {
  // Keeps 48 + 46 * announced_rows from wrapping in the region offset below.
  if (announced_rows > DEDUP_MAX_ROWS) return nullptr;
  DedupSectionStream* s = stream_alloc(fd, section_offset, spill_dir);
  if (s == nullptr) return nullptr;
  s->sized = 1;
  s->announced_rows = announced_rows;
  // With the section at 4096 and 100 rows announced, the deadlines start at 4096 + 48 + 4600 =
  // 8744.
  s->deadline_region_offset = section_offset + DEDUP_SECTION_HEADER + DEDUP_ROW_STRIDE * announced_rows;
  s->deadline_mark = s->deadline_region_offset;
  return s;
}

int pidx_dedup_stream_put(DedupSectionStream* s, const PartitionEntry* entry, uint8_t status, uint8_t phase,
                          uint64_t seq, uint32_t index_in_frame, uint64_t deadline) {
  if (s == nullptr || entry == nullptr || s->failed) return -1;
  // One row beyond the announced count would be written over the start of the deadline region, so
  // it is refused before anything is buffered.
  if (s->sized && s->rows_put == s->announced_rows) {
    s->mismatched = 1;
    s->failed = 1;
    return -1;
  }
  // Both buffers get their room before either is appended to. A failed flush therefore returns
  // with rows and deadlines still paired.
  if (s->row_bytes + DEDUP_ROW_STRIDE > STREAM_BUF && flush_rows(s) != 0) return -1;
  if (s->deadline_bytes + DEDUP_DEADLINE_BYTES > STREAM_BUF && flush_deadlines(s) != 0) return -1;
  DedupSectionRow row;
  memcpy(row.id, entry->id, 32);
  row.status = status;
  row.phase = phase;
  row.seq = seq;
  row.index_in_frame = index_in_frame;
  dedup_row_encode(row, s->row_buf + s->row_bytes);
  s->row_bytes += DEDUP_ROW_STRIDE;
  put_u64le(s->deadline_buf + s->deadline_bytes, deadline);
  s->deadline_bytes += DEDUP_DEADLINE_BYTES;
  ++s->rows_put;
  return 0;
}

// Streams the index one partition at a time: live entries are copied under the partition lock and
// written after it is released, so file I/O does not block that partition. The result is
// consistent within a partition, not across the whole index.
int pidx_dedup_stream_put_resident(DedupSectionStream* s, PartitionIndex* index) {
  if (s == nullptr || s->failed) return -1;
  if (index == nullptr || index->slabs == nullptr) return 0;
  PartitionEntry* copy = nullptr;
  uint32_t cap = 0;
  int rc = 0;
  for (uint32_t p = 0; p < index->partition_count && rc == 0; ++p) {
    PartitionSlab* slab = &index->slabs[p];
    partition_lock(slab);
    uint32_t used = pidx_slab_used_locked(slab);
    // The buffer grows with the lock dropped, and entries may be added meanwhile, so the count is
    // read again and the loop repeats until the copy fits. For 200 entries an empty buffer goes
    // from 64 through 128 to 256.
    while (used > cap) {
      partition_unlock(slab);
      uint32_t want = cap == 0 ? RESIDENT_FIRST_COPY : cap;
      while (want < used)
        want *= 2;
      auto* grown = static_cast<PartitionEntry*>(realloc(copy, size_t(want) * sizeof(PartitionEntry)));
      if (grown == nullptr) {
        s->failed = 1;
        free(copy);
        return -1;
      }
      copy = grown;
      cap = want;
      partition_lock(slab);
      used = pidx_slab_used_locked(slab);
    }
    uint32_t n = pidx_slab_copy_live_locked(slab, copy, used);
    partition_unlock(slab);
    for (uint32_t i = 0; i < n; ++i) {
      // The entry's kind becomes the row's status and its result becomes the index within the
      // frame.
      if (pidx_dedup_stream_put(s, &copy[i], copy[i].kind, copy[i].phase, copy[i].seq, uint32_t(copy[i].result),
                                copy[i].deadline) != 0) {
        rc = -1;
        break;
      }
    }
  }
  ledger_mem_note_peak(MEM_PEAK_DEDUP_STREAM, DEDUP_STREAM_FOOTPRINT + uint64_t(cap) * sizeof(PartitionEntry));
  free(copy);
  return rc;
}

// Frees the stream on every path, so s is invalid after the call. Returns 0 on success, -2 when a
// sized stream got fewer rows than announced, and -1 for other failures; the outputs stay 0 unless
// a section was written.
int pidx_dedup_stream_finish(DedupSectionStream* s, uint64_t coverage_seq, uint64_t* len_out, uint32_t* crc_out) {
  if (len_out != nullptr) *len_out = 0;
  if (crc_out != nullptr) *crc_out = 0;
  if (s == nullptr) return -1;
  if (s->failed) {
    stream_free(s);
    return -1;
  }
  if (flush_rows(s) != 0) {
    pidx_dexp_write_failed(1, "write failed");
    stream_free(s);
    return -1;
  }
  if (s->sized) {
    if (flush_deadlines(s) != 0) {
      stream_free(s);
      return -1;
    }
    if (s->rows_put != s->announced_rows) {
      stream_free(s);
      return -2;
    }
  }
  const uint64_t rows = s->rows_put;
  // With no rows and no coverage there is nothing to record: no header is written and the caller
  // sees success with length 0.
  if (rows == 0 && coverage_seq == 0) {
    pidx_dexp_write_succeeded(1, false);
    stream_free(s);
    return 0;
  }
  const uint64_t rows_end = s->section_offset + DEDUP_SECTION_HEADER + DEDUP_ROW_STRIDE * rows;
  // An unsized stream now knows where its rows end and copies the spilled deadlines there, reusing
  // deadline_buf, which the flush has just emptied.
  if (rows > 0 && !s->sized) {
    if (flush_deadlines(s) != 0) {
      stream_free(s);
      return -1;
    }
    if (s->deadline_pos != 8 * rows) {
      finish_fail(s, "spilled deadline count mismatch");
      return -1;
    }
    uint32_t check = 0xFFFFFFFFu;
    uint64_t copied = 0;
    while (copied < s->deadline_pos) {
      size_t n = size_t(std::min<uint64_t>(STREAM_BUF, s->deadline_pos - copied));
      if (pidx_pread_full(s->spill_fd, s->deadline_buf, n, copied) != 0) {
        finish_fail(s, "spilled deadlines unreadable");
        return -1;
      }
      if (pidx_pwrite_all(s->fd, s->deadline_buf, n, rows_end + copied) != 0) {
        finish_fail(s, "write failed");
        return -1;
      }
      check = wal_crc32_continue(check, s->deadline_buf, n);
      copied += n;
      if (stream_writeback(s, &s->row_mark, rows_end + copied, "dedup section") != 0) {
        finish_fail(s, "paced writeback failed");
        return -1;
      }
    }
    // Compares what was read back with the CRC taken when the deadlines were spilled, so a spill
    // that changed on disk fails the section instead of entering it.
    if (check != s->deadlines_crc) {
      finish_fail(s, "spilled deadlines changed on disk");
      return -1;
    }
    close(s->spill_fd);
    s->spill_fd = -1;
  }
  pidx_dexp_write_succeeded(1, rows > 0);
  const uint32_t rows_crc = rows == 0 ? 0 : ~s->rows_crc;
  const uint32_t deadlines_crc = rows == 0 ? 0 : ~s->deadlines_crc;
  uint8_t header[DEDUP_SECTION_HEADER];
  pidx_dedup_hdr_encode(header, rows, coverage_seq, rows_crc, deadlines_crc);
  if (pidx_pwrite_all(s->fd, header, sizeof(header), s->section_offset) != 0) {
    stream_free(s);
    return -1;
  }
  const uint64_t len = pidx_dedup_blob_len(rows);
  uint32_t crc = 0;
  // The parts' CRCs are already known, so the section's CRC is combined in file order: 48 header
  // bytes, 46 bytes per row, 8 per deadline. The unsized form reads the finished section back
  // instead.
  if (s->sized) {
    crc = wal_crc32(header, sizeof(header));
    crc = pidx_crc32_combine(crc, rows_crc, DEDUP_ROW_STRIDE * rows);
    crc = pidx_crc32_combine(crc, deadlines_crc, 8 * rows);
  } else {
    uint32_t state = 0xFFFFFFFFu;
    for (uint64_t done = 0; done < len;) {
      size_t n = size_t(std::min<uint64_t>(STREAM_BUF, len - done));
      if (pidx_pread_full(s->fd, s->row_buf, n, s->section_offset + done) != 0) {
        stream_free(s);
        return -1;
      }
      state = wal_crc32_continue(state, s->row_buf, n);
      done += n;
    }
    crc = ~state;
  }
  if (len_out != nullptr) *len_out = len;
  if (crc_out != nullptr) *crc_out = crc;
  stream_free(s);
  return 0;
}

// Leaves any rows already written in the file, but without a header.
void pidx_dedup_stream_abort(DedupSectionStream* s) { stream_free(s); }

// Ask before finish or abort, since both free the stream.
int pidx_dedup_stream_mismatched(const DedupSectionStream* s) { return s != nullptr && s->mismatched ? 1 : 0; }

size_t pidx_dedup_stream_footprint_bytes(void) { return DEDUP_STREAM_FOOTPRINT; }

int pidx_dedup_direct_allowed(void) { return 1; }
