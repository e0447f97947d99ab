// The full-copy join journal (fullsync.dat): its codec, its validity and its durable replace.
// Invariant: only a missing file reads as "no join"; a file that is not an intact valid journal is a failure, never
// absent or guessed at. A write leaves the old journal or the new one, never a torn one, and no temporary file.
// Callers: the offline join-status command, engine open, the full-copy join's engine side and driver.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "cluster/ledger_cluster.h"
#include "cluster/ledger_history_digest.h"
#include "foundation/ledger_crc32.h"
#include "foundation/ledger_durable.h"
#include "foundation/ledger_endian.h"

namespace {

constexpr size_t HEADER_BYTES = 16;  // magic, body length, zero word
constexpr size_t BODY_AT = HEADER_BYTES;
// The checksum covers the header and the whole body. It takes four of the eight trailing bytes,
// and the other four stay zero.
constexpr size_t CRC_AT = BODY_AT + LEDGER_FULLSYNC_RECORD_SIZE;
// The fixed fields end here: the last of them is the u32 at body offset 60, so the partition table
// starts at 64.
constexpr size_t PARTITIONS_AT = 64;
constexpr size_t TMP_PATH_MAX = 1200;  // "<path>.tmp" and its terminator
static_assert(PARTITIONS_AT + LEDGER_FULLSYNC_PARTITIONS_MAX * LEDGER_FULLSYNC_PARTITION_BYTES ==
              LEDGER_FULLSYNC_RECORD_SIZE);
static_assert(CRC_AT + 8 == LEDGER_FULLSYNC_FILE_SIZE);

// Used for the table slots past partition_count, which must carry nothing at all.
bool partition_zero(const LedgerFullsyncPartition& p) {
  return p.state == 0 && p.adoptions == 0 && p.source_node == 0 && p.records == 0 && p.bytes == 0 &&
         p.first_segment == 0 && p.last_segment == 0;
}

// Fills 48 bytes at fixed little-endian offsets, so the file doesn't depend on struct layout or
// host byte order. get_partition must mirror any change here.
void put_partition(uint8_t* out, const LedgerFullsyncPartition& p) {
  put_u32le(out + 0, p.state);
  put_u32le(out + 4, p.adoptions);
  put_u64le(out + 8, p.source_node);
  put_u64le(out + 16, p.records);
  put_u64le(out + 24, p.bytes);
  put_u64le(out + 32, p.first_segment);
  put_u64le(out + 40, p.last_segment);
}

void get_partition(const uint8_t* in, LedgerFullsyncPartition* p) {
  p->state = get_u32le(in + 0);
  p->adoptions = get_u32le(in + 4);
  p->source_node = get_u64le(in + 8);
  p->records = get_u64le(in + 16);
  p->bytes = get_u64le(in + 24);
  p->first_segment = get_u64le(in + 32);
  p->last_segment = get_u64le(in + 40);
}

// The directory that holds path, as the durable replace syncs it: 0, or -1 with EINVAL / ENAMETOOLONG.
int parent_dir_of(const char* path, char* out, size_t size) {
  const char* slash = strrchr(path, '/');
  // "fullsync.dat" gives ".", "/fullsync.dat" gives "/", and "/a/b/fullsync.dat" gives "/a/b".
  if (slash == nullptr) return snprintf(out, size, ".") < 0 ? -1 : 0;
  if (slash == path) return snprintf(out, size, "/") < 0 ? -1 : 0;
  size_t n = size_t(slash - path);
  if (n >= size) {
    errno = ENAMETOOLONG;
    return -1;
  }
  memcpy(out, path, n);
  out[n] = 0;
  return 0;
}

// A rename or unlink is a change to the directory, so it survives a crash for certain only once
// the directory itself is synced.
int sync_parent_dir(const char* path) {
  char dir[TMP_PATH_MAX];
  if (parent_dir_of(path, dir, sizeof dir) != 0) return -1;
  return ledger_fsync_dir(dir);
}

// Writes and syncs the whole file at tmp: 0, or -1 with errno (the descriptor closed either way).
int write_tmp(const char* tmp, const uint8_t* bytes, size_t len) {
  int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  int rc = ledger_write_full(fd, bytes, len);
  // The data must be on disk before the caller renames the file, or a crash could leave the
  // journal's name on incomplete contents.
  if (rc == 0) rc = ledger_sync_fd(fd, LEDGER_SYNC_FSYNC);
  // close may overwrite errno, so the first failure is saved. A close error is reported only when
  // the write and the sync both succeeded.
  int saved = errno;
  if (close(fd) != 0 && rc == 0) {
    rc = -1;
    saved = errno;
  }
  errno = saved;
  return rc;
}

}  // namespace

// Gives -1 for a null argument or a path that doesn't fit. In the latter case out may hold
// truncated text and must not be used.
int ledger_fullsync_path(const char* dir, char* out, size_t size) {
  if (dir == nullptr || out == nullptr || size == 0) return -1;
  int n = snprintf(out, size, "%s/%s", dir, LEDGER_FULLSYNC_FILE);
  if (n < 0 || size_t(n) >= size) return -1;
  return 0;
}

// Builds a fresh journal in the syncing stage, with every partition slot zeroed. The partition
// layout is derived from (lo, hi], not passed in, which lets ledger_fullsync_valid recompute and
// compare it later. Nothing is written to *progress on failure.
int ledger_fullsync_init(LedgerFullsyncProgress* progress, uint64_t lo, uint64_t hi, uint64_t seg_first,
                         uint64_t seg_end) {
  // Segment id 0 is refused because a partition's first_segment and last_segment use 0 for "wrote
  // none".
  if (progress == nullptr || lo >= hi || seg_first == 0 || seg_first >= seg_end) return -1;
  uint32_t shift = 0, count = 0;
  uint64_t first = 0;
  ledger_history_bucket_geometry(lo, hi, &shift, &first, &count);
  if (count == 0 || count > LEDGER_FULLSYNC_PARTITIONS_MAX) return -1;
  memset(progress, 0, sizeof *progress);
  progress->hi = hi;
  progress->lo = lo;
  progress->bucket_first = first;
  progress->bucket_shift = shift;
  progress->partition_count = count;
  progress->seg_first = seg_first;
  progress->seg_end = seg_end;
  // Reserved ids form the half-open range [seg_first, seg_end), and seg_next is the first one not
  // yet used.
  progress->seg_next = seg_first;
  progress->stage = LEDGER_FULLSYNC_STAGE_SYNCING;
  return 0;
}

// Guards both directions: ledger_fullsync_write refuses to store, and ledger_fullsync_parse
// refuses to return, a journal that fails here.
int ledger_fullsync_valid(const LedgerFullsyncProgress* p) {
  if (p == nullptr || p->lo >= p->hi) return 0;
  uint32_t shift = 0, count = 0;
  uint64_t first = 0;
  ledger_history_bucket_geometry(p->lo, p->hi, &shift, &first, &count);
  if (count < 1 || count > LEDGER_FULLSYNC_PARTITIONS_MAX) return 0;
  // The stored layout must equal the one recomputed from the range, since partition indexes mean
  // nothing under another layout.
  if (p->bucket_first != first || p->bucket_shift != shift || p->partition_count != count) return 0;
  if (p->seg_first == 0 || p->seg_first >= p->seg_end) return 0;
  // seg_next may equal seg_end, which means that all reserved ids are used up.
  if (p->seg_next < p->seg_first || p->seg_next > p->seg_end) return 0;
  if (p->stage < LEDGER_FULLSYNC_STAGE_SYNCING || p->stage > LEDGER_FULLSYNC_STAGE_REBUILT) return 0;
  if (p->reserved > 1) return 0;
  for (uint32_t i = 0; i < LEDGER_FULLSYNC_PARTITIONS_MAX; i++) {
    const LedgerFullsyncPartition& part = p->partitions[i];
    if (i >= count) {
      if (!partition_zero(part)) return 0;
      continue;
    }
    if (part.state > LEDGER_FULLSYNC_PART_ADOPTED) return 0;
    bool adopted = part.state == LEDGER_FULLSYNC_PART_ADOPTED;
    // An adopted partition with records must name segments already handed out. With seg_first 100
    // and seg_next 103, segments 100 to 102 pass, while a last_segment of 103 fails. A partition
    // that is not adopted, or adopted with no records, must have both ids zero.
    if (adopted && part.records != 0) {
      if (part.first_segment < p->seg_first || part.last_segment < part.first_segment ||
          part.last_segment >= p->seg_next)
        return 0;
    } else if (part.first_segment != 0 || part.last_segment != 0) {
      return 0;
    }
    // The stage may move past syncing only when every partition in use is adopted.
    if (p->stage != LEDGER_FULLSYNC_STAGE_SYNCING && !adopted) return 0;
  }
  return 1;
}

// Doesn't validate its input; ledger_fullsync_write does that first. The memset also supplies the
// zero words at offset 12 and after the checksum, which parsing insists on.
void ledger_fullsync_encode(const LedgerFullsyncProgress* p, uint8_t out[LEDGER_FULLSYNC_FILE_SIZE]) {
  memset(out, 0, LEDGER_FULLSYNC_FILE_SIZE);
  put_u64le(out + 0, LEDGER_FULLSYNC_MAGIC);
  put_u32le(out + 8, uint32_t(LEDGER_FULLSYNC_RECORD_SIZE));
  uint8_t* body = out + BODY_AT;
  put_u64le(body + 0, p->hi);
  put_u64le(body + 8, p->lo);
  put_u64le(body + 16, p->bucket_first);
  put_u32le(body + 24, p->bucket_shift);
  put_u32le(body + 28, p->partition_count);
  put_u64le(body + 32, p->seg_first);
  put_u64le(body + 40, p->seg_end);
  put_u64le(body + 48, p->seg_next);
  put_u32le(body + 56, p->stage);
  put_u32le(body + 60, p->reserved);
  for (uint32_t i = 0; i < LEDGER_FULLSYNC_PARTITIONS_MAX; i++)
    put_partition(body + PARTITIONS_AT + size_t(i) * LEDGER_FULLSYNC_PARTITION_BYTES, p->partitions[i]);
  // Must come last, as it covers every byte before it.
  put_u32le(out + CRC_AT, wal_crc32(out, CRC_AT));
}

int ledger_fullsync_parse(const uint8_t* file, size_t len, LedgerFullsyncProgress* progress_out) {
  // The length test comes first, so the reads after it stay inside the buffer.
  if (file == nullptr || progress_out == nullptr || len != LEDGER_FULLSYNC_FILE_SIZE ||
      get_u64le(file) != LEDGER_FULLSYNC_MAGIC || get_u32le(file + 8) != LEDGER_FULLSYNC_RECORD_SIZE ||
      get_u32le(file + 12) != 0 || get_u32le(file + CRC_AT + 4) != 0 ||
      get_u32le(file + CRC_AT) != wal_crc32(file, CRC_AT)) {
    errno = EINVAL;
    return -1;
  }
  // Decoded into a local, so *progress_out stays untouched unless the journal passes every check.
  LedgerFullsyncProgress p{};
  const uint8_t* body = file + BODY_AT;
  p.hi = get_u64le(body + 0);
  p.lo = get_u64le(body + 8);
  p.bucket_first = get_u64le(body + 16);
  p.bucket_shift = get_u32le(body + 24);
  p.partition_count = get_u32le(body + 28);
  p.seg_first = get_u64le(body + 32);
  p.seg_end = get_u64le(body + 40);
  p.seg_next = get_u64le(body + 48);
  p.stage = get_u32le(body + 56);
  p.reserved = get_u32le(body + 60);
  for (uint32_t i = 0; i < LEDGER_FULLSYNC_PARTITIONS_MAX; i++)
    get_partition(body + PARTITIONS_AT + size_t(i) * LEDGER_FULLSYNC_PARTITION_BYTES, &p.partitions[i]);
  if (!ledger_fullsync_valid(&p)) {
    errno = EINVAL;
    return -1;
  }
  *progress_out = p;
  return 0;
}

// Returns 1 with the journal, 0 when the file is missing, or -1 with errno. An empty or short file
// is EINVAL, not "missing".
int ledger_fullsync_read(const char* path, LedgerFullsyncProgress* progress_out) {
  if (path == nullptr || progress_out == nullptr) {
    errno = EINVAL;
    return -1;
  }
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? 0 : -1;  // any other open failure keeps its errno
  // One byte past the file's size tells a longer file from an exact one.
  uint8_t file[LEDGER_FULLSYNC_FILE_SIZE + 1];
  size_t got = 0;
  int rc = 0;
  // A read may return fewer bytes than asked for, so it repeats until end of file or a full
  // buffer. A full buffer means the file is too long, and parsing refuses that length.
  while (got < sizeof file) {
    ssize_t n = read(fd, file + got, sizeof file - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      rc = -1;
      break;
    }
    if (n == 0) break;
    got += size_t(n);
  }
  int saved = errno;
  close(fd);
  if (rc != 0) {
    errno = saved;
    return -1;
  }
  if (ledger_fullsync_parse(file, got, progress_out) != 0) return -1;
  return 1;
}

int ledger_fullsync_write(const char* path, const LedgerFullsyncProgress* progress) {
  if (path == nullptr || path[0] == 0 || !ledger_fullsync_valid(progress)) {
    errno = EINVAL;
    return -1;
  }
  char tmp[TMP_PATH_MAX];
  // The temporary file sits beside the journal, so the rename stays within one filesystem. The
  // longest path that fits has 1195 characters, plus ".tmp" and the terminator.
  int n = snprintf(tmp, sizeof tmp, "%s.tmp", path);
  if (n < 0 || size_t(n) >= sizeof tmp) {
    errno = ENAMETOOLONG;
    return -1;
  }
  uint8_t file[LEDGER_FULLSYNC_FILE_SIZE];
  ledger_fullsync_encode(progress, file);
  int rc = write_tmp(tmp, file, sizeof file);
  // rename swaps the name atomically, so a reader opens either the old journal or the new one.
  if (rc == 0 && rename(tmp, path) != 0) rc = -1;
  // A failure here comes after the rename: the call returns -1 although path already names the new
  // journal.
  if (rc == 0) rc = sync_parent_dir(path);
  if (rc != 0) {
    int saved = errno;
    // Clears a partly written temporary file, with errno kept across the unlink. After a
    // successful rename there is nothing left under this name.
    unlink(tmp);
    errno = saved;
  }
  return rc;
}

int ledger_fullsync_remove(const char* path) {
  if (path == nullptr || path[0] == 0) {
    errno = EINVAL;
    return -1;
  }
  // A journal that is already gone counts as removed.
  if (unlink(path) != 0) return errno == ENOENT ? 0 : -1;
  return sync_parent_dir(path);
}
