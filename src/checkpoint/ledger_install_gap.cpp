// Install record gaps, metadata-history gaps and the prestaged gap: the lists, their three small files in the
// snapshot directory, the boot load that settles an interrupted install, the hit tests the history reads ask and
// the refusal text the server sends.
// Invariant: a list in memory is replaced only after its file is written, except the two cases that widen on
// purpose (metadata gaps, and a failed install's record gap held in memory and retried); every uncertainty
// widens or keeps a gap, never narrows one. All state changes under the gap mutex (record_gaps.mutex).
// Called by boot recovery, the snapshot install and its handler, the full-copy join and the history reads.
#include "checkpoint/ledger_install_gap.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "apply/ledger_emit_cert.h"
#include "apply/ledger_query_emit.h"
#include "cluster/ledger_cluster.h"
#include "engine/ledger_engine.h"
#include "foundation/ledger_crc32.h"
#include "foundation/ledger_durable.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_status.h"
#include "store/ledger_segment.h"
#include "store/snapshot_store.h"

namespace {

constexpr size_t PATH_LEN = 1100;
// The test against this value is a strict greater-than, so a retry waits until at least
// 1,000,000,000 ns have passed since the last write attempt.
constexpr uint64_t RETRY_AFTER_NS = 999999999ULL;
// The highest end of a gap for which the refusal text still names a seq to resume after.
constexpr uint64_t DESCRIBE_RESUME_MAX = UINT64_MAX - 2;  // 2^64 - 3
// Record gaps are collected first and number at most 16, so at least half of these places remain
// for emitter holes.
constexpr uint32_t DESCRIBE_SPANS_MAX = 32;

// An empty snapshot_dir in the configuration means the snapshots and the gap files live in the
// data directory.
const char* snapshot_dir_of(const LedgerEngine* engine) {
  const NodeConfig* c = &engine->config;
  return c->snapshot_dir[0] != '\0' ? c->snapshot_dir : c->data_dir;
}

int path_of(const LedgerEngine* engine, const char* name, char* out, size_t size) {
  int n = snprintf(out, size, "%s/%s", snapshot_dir_of(engine), name);
  // A cut-off path is refused, because it could name some other file that would then be read,
  // written or removed.
  if (n < 0 || size_t(n) >= size) {
    errno = ENAMETOOLONG;
    return -1;
  }
  return 0;
}

std::mutex& gap_mutex(LedgerEngine* engine) { return engine->record_gaps.mutex; }

// Seqs at or below this floor no longer count as gaps. With no segment directory or an unknown
// floor it is 0, which clips nothing and keeps the gaps at full width.
uint64_t purge_floor(LedgerEngine* engine) {
  SegmentDirectory* dir = engine->segments;
  return dir != nullptr && dir->floor_unknown == 0 ? segment_dir_purged_through_seq(dir) : 0;
}

// Two 64-bit values, lo then hi. A range excludes lo and includes hi: (100, 200] stands for seqs
// 101 to 200, which is why messages print lo + 1.
constexpr size_t RANGE_BYTES = 16;
constexpr size_t RECORD_HEADER_BYTES = 16;
constexpr size_t META_HEADER_BYTES = 24;
constexpr size_t PRESTAGE_RANGES_AT = 32;
constexpr size_t PRESTAGE_CRC_AT = 288;
// The space between the two offsets is 256 bytes, 16 ranges of 16 bytes. A different
// INSTALL_GAP_MAX stops the build here instead of letting the ranges run into the checksum.
static_assert(PRESTAGE_RANGES_AT + RANGE_BYTES * INSTALL_GAP_MAX == PRESTAGE_CRC_AT, "prestage layout");
// The checksum takes four of the last eight bytes; the other four stay zero.
static_assert(PRESTAGE_CRC_AT + 8 == INSTALL_GAP_PRESTAGE_BYTES, "prestage layout");

// Stores the ranges field by field in little-endian order, so the file does not depend on the byte
// order of the machine.
void put_ranges(uint8_t* p, const SeqRange* ranges, uint32_t n) {
  for (uint32_t i = 0; i < n; i++) {
    put_u64le(p + RANGE_BYTES * i, ranges[i].lo);
    put_u64le(p + RANGE_BYTES * i + 8, ranges[i].hi);
  }
}
void get_ranges(const uint8_t* p, SeqRange* ranges, uint32_t n) {
  for (uint32_t i = 0; i < n; i++) {
    ranges[i].lo = get_u64le(p + RANGE_BYTES * i);
    ranges[i].hi = get_u64le(p + RANGE_BYTES * i + 8);
  }
}

// Removes a file of the snapshot directory (a missing one is fine) and syncs the directory.
int remove_file(LedgerEngine* engine, const char* name) {
  char path[PATH_LEN];
  if (path_of(engine, name, path, sizeof path) != 0) return -1;
  if (unlink(path) != 0 && errno != ENOENT) return -1;
  // The sync also runs when the file was already gone, so repeating a call whose sync failed can
  // still make the earlier removal durable.
  return ledger_fsync_dir(snapshot_dir_of(engine));
}

// False also covers a path that is too long and any other stat error, not just a missing file.
bool file_exists(LedgerEngine* engine, const char* name) {
  char path[PATH_LEN];
  struct stat st;
  return path_of(engine, name, path, sizeof path) == 0 && stat(path, &st) == 0;
}

// install_record_gaps.dat; an empty list removes the file.
int write_record_file(LedgerEngine* engine, const SeqRange* ranges, uint32_t n) {
  // The loader rejects a record file with a count of 0, so an empty list has to be expressed by
  // the absence of the file.
  if (n == 0) return remove_file(engine, INSTALL_RECORD_GAPS_FILE);
  uint8_t buf[RECORD_HEADER_BYTES + RANGE_BYTES * INSTALL_GAP_MAX];
  size_t body = RANGE_BYTES * n;
  put_ranges(buf + RECORD_HEADER_BYTES, ranges, n);
  put_u32le(buf, INSTALL_RECORD_GAPS_MAGIC);
  put_u32le(buf + 4, INSTALL_RECORD_GAPS_VERSION);
  put_u32le(buf + 8, n);
  // The checksum covers the ranges alone. The loader checks the header fields one by one, and the
  // count again through the file length.
  put_u32le(buf + 12, wal_crc32(buf + RECORD_HEADER_BYTES, body));
  char path[PATH_LEN];
  if (path_of(engine, INSTALL_RECORD_GAPS_FILE, path, sizeof path) != 0) return -1;
  return durable_small_file(path, buf, RECORD_HEADER_BYTES + body);
}

// metadata_history_gaps.dat, written also when empty.
int write_meta_file(LedgerEngine* engine, const SeqRange* ranges, uint32_t n, uint64_t high) {
  uint8_t buf[META_HEADER_BYTES + RANGE_BYTES * ENGINE_META_GAP_MAX];
  size_t len = META_HEADER_BYTES + RANGE_BYTES * n;
  put_u64le(buf + 16, high);
  put_ranges(buf + META_HEADER_BYTES, ranges, n);
  put_u32le(buf, METADATA_HISTORY_GAPS_MAGIC);
  put_u32le(buf + 4, METADATA_HISTORY_GAPS_VERSION);
  put_u32le(buf + 8, n);
  // Covers the high seq as well as the ranges, so a table with no ranges still has eight checked
  // bytes.
  put_u32le(buf + 12, wal_crc32(buf + 16, len - 16));
  char path[PATH_LEN];
  if (path_of(engine, METADATA_HISTORY_GAPS_FILE, path, sizeof path) != 0) return -1;
  return durable_small_file(path, buf, len);
}

int write_prestage_file(LedgerEngine* engine, uint64_t label, uint64_t bound, const SeqRange* saved, uint32_t n) {
  // Zeroed first because the file has a fixed size and its checksum includes the unused range
  // slots and the spare header bytes.
  uint8_t buf[INSTALL_GAP_PRESTAGE_BYTES] = {};
  put_u32le(buf, INSTALL_GAP_PRESTAGE_MAGIC);
  put_u32le(buf + 4, INSTALL_GAP_PRESTAGE_VERSION);
  put_u32le(buf + 8, n);
  // The label is the seq of the snapshot about to be published. At boot it is compared with the
  // snapshot actually found, which tells whether the install got that far.
  put_u64le(buf + 16, label);
  put_u64le(buf + 24, bound);
  put_ranges(buf + PRESTAGE_RANGES_AT, saved, n);
  put_u32le(buf + PRESTAGE_CRC_AT, wal_crc32(buf, PRESTAGE_CRC_AT));
  char path[PATH_LEN];
  if (path_of(engine, INSTALL_GAP_PRESTAGE_FILE, path, sizeof path) != 0) return -1;
  return durable_small_file(path, buf, sizeof buf);
}

// Merges the adjacent pair with the smallest space between them (the first on a tie), skipping a pair whose space
// holds [keep_lo, keep_hi] whole when keep_lo < keep_hi (a range just filled is not covered again if avoidable).
void merge_closest(SeqRange* r, uint32_t* n, uint64_t keep_lo, uint64_t keep_hi) {
  uint32_t best = UINT32_MAX;
  uint64_t best_space = UINT64_MAX;
  // The first pass respects the kept range; the second runs only when that left no pair to merge.
  // For (0,10], (20,30], (33,40] the spaces are 10 and 3, so the result is (0,10], (20,40]. With
  // (30,33] to be kept, the second pair is skipped and the result is (0,30], (33,40].
  for (int pass = 0; pass < 2 && best == UINT32_MAX; pass++) {
    for (uint32_t i = 0; i + 1 < *n; i++) {
      if (pass == 0 && keep_lo < keep_hi && r[i].hi <= keep_lo && r[i + 1].lo >= keep_hi) continue;
      uint64_t space = r[i + 1].lo - r[i].hi;
      if (best == UINT32_MAX || space < best_space) {
        best = i;
        best_space = space;
      }
    }
  }
  // Reached with fewer than two ranges, when there is no pair to merge.
  if (best == UINT32_MAX) return;
  r[best].hi = std::max(r[best].hi, r[best + 1].hi);
  for (uint32_t i = best + 1; i + 1 < *n; i++)
    r[i] = r[i + 1];
  (*n)--;
}

// Works in place and returns the new count: empty ranges dropped, the rest sorted, joined and
// reduced to max. For (5,9], (1,5], (7,7] the last is dropped and the others join into (1,9], so
// the count is 1.
uint32_t normalize_keeping(SeqRange* r, uint32_t n, uint32_t max, uint64_t keep_lo, uint64_t keep_hi) {
  uint32_t m = 0;
  for (uint32_t i = 0; i < n; i++)
    if (r[i].lo < r[i].hi) r[m++] = r[i];
  std::sort(r, r + m, [](const SeqRange& a, const SeqRange& b) { return a.lo < b.lo; });
  uint32_t k = 0;
  for (uint32_t i = 0; i < m; i++) {
    // Equality joins too: (1,5] and (5,9] have no seq between them.
    if (k != 0 && r[i].lo <= r[k - 1].hi) {
      r[k - 1].hi = std::max(r[k - 1].hi, r[i].hi);
    } else {
      r[k++] = r[i];
    }
  }
  // Going over the limit makes gaps wider and never drops one, so some seqs that do have records
  // may be refused. The test for two ranges ends the loop when max is 0, since a single range
  // cannot be merged further.
  while (k > max && k >= 2)
    merge_closest(r, &k, keep_lo, keep_hi);
  return k;
}

// Cuts (lo, hi] out of every range; the result may hold one range more than the input.
uint32_t cut_out(const SeqRange* in, uint32_t n, uint64_t lo, uint64_t hi, SeqRange* out) {
  uint32_t m = 0;
  for (uint32_t i = 0; i < n; i++) {
    SeqRange g = in[i];
    // Ranges that merely touch the cut do not overlap it and are copied unchanged.
    if (!(g.lo < hi && lo < g.hi)) {
      out[m++] = g;
      continue;
    }
    // Both remainders can exist: cutting (10,20] out of (5,30] leaves (5,10] and (20,30]. In a
    // normalized list just one range can be split like this, so callers give out one place more
    // than the list limit.
    if (g.lo < lo) out[m++] = SeqRange{g.lo, lo};
    if (hi < g.hi) out[m++] = SeqRange{hi, g.hi};
  }
  return m;
}

// Writes a record list and installs it; the caller holds the gap mutex. 0, or -1 with memory unchanged.
int record_list_store_locked(LedgerEngine* engine, const SeqRange* ranges, uint32_t n) {
  InstallGapState* st = engine->install_gap;
  EngineRecordGaps* gaps = &engine->record_gaps;
  // Taken before the attempt, so a failed write also postpones the next retry.
  st->last_write_ns = ledger_mono_ns();
  if (write_record_file(engine, ranges, n) != 0) return -1;
  if (n != 0) memcpy(gaps->record, ranges, 16 * size_t(n));
  // The count is stored after the entries because the hit test reads it once without the mutex.
  // That early look only compares it with 0; the entries themselves are read under the mutex.
  gaps->record_count.store(n);
  // File and memory now agree, so a list that was waiting for a retry has nothing left to write.
  st->held_in_memory = 0;
  return 0;
}

// Adds (lo, hi] to the list and stores it. The merged list is copied to out before the write, so
// the caller has it even when this returns -1 and can put it in memory itself.
int record_add_locked(LedgerEngine* engine, uint64_t lo, uint64_t hi, SeqRange* out, uint32_t* out_n) {
  EngineRecordGaps* gaps = &engine->record_gaps;
  uint64_t floor = purge_floor(engine);
  SeqRange list[INSTALL_GAP_MAX + 1];
  uint32_t n = 0, have = gaps->record_count.load();
  // Gaps wholly at or below the purge floor are dropped. With a floor of 100, (40,100] goes, while
  // (90,120] stays with its original lo; the hit test does the clipping.
  for (uint32_t i = 0; i < have; i++)
    if (gaps->record[i].hi > floor) list[n++] = gaps->record[i];
  list[n++] = SeqRange{lo, hi};
  n = normalize_keeping(list, n, INSTALL_GAP_MAX, 0, 0);
  if (out != nullptr) {
    memcpy(out, list, 16 * size_t(n));
    *out_n = n;
  }
  return record_list_store_locked(engine, list, n);
}

void meta_install_locked(LedgerEngine* engine, const SeqRange* ranges, uint32_t n) {
  EngineRecordGaps* gaps = &engine->record_gaps;
  if (n != 0) memcpy(gaps->meta, ranges, 16 * size_t(n));
  gaps->meta_count.store(n);
}

// Memory is changed before the file, the reverse of the record list. A return of -1 therefore
// means the gap is in force but may not be on disk.
int meta_add_locked(LedgerEngine* engine, uint64_t lo, uint64_t hi) {
  InstallGapState* st = engine->install_gap;
  EngineRecordGaps* gaps = &engine->record_gaps;
  SeqRange list[ENGINE_META_GAP_MAX + 1];
  uint32_t n = gaps->meta_count.load();
  memcpy(list, gaps->meta, 16 * size_t(n));
  list[n++] = SeqRange{lo, hi};
  n = normalize_keeping(list, n, ENGINE_META_GAP_MAX, 0, 0);
  // This mark only rises here and is not lowered by a fill. It tells the boot which record gaps
  // the metadata table has already taken into account.
  st->meta_high = std::max(st->meta_high, hi);
  meta_install_locked(engine, list, n);
  return write_meta_file(engine, list, n, st->meta_high);
}

int set_locked(LedgerEngine* engine, const SeqRange* normalized, uint32_t n) {
  return record_list_store_locked(engine, normalized, n);
}

// Puts the saved pre-install gaps back when a prestage is pending; the caller holds the gap mutex.
void abort_locked(LedgerEngine* engine) {
  InstallGapState* st = engine->install_gap;
  if (st->prestage_pending == 0) return;
  // Cleared before the restore is tried, so a second abort does nothing even if the first one
  // failed.
  st->prestage_pending = 0;
  // A local copy, because normalizing changes the list in place and the store may overwrite the
  // record gaps.
  SeqRange saved[INSTALL_GAP_MAX];
  uint32_t n = st->saved_count;
  memcpy(saved, st->saved, 16 * size_t(n));
  n = normalize_keeping(saved, n, INSTALL_GAP_MAX, 0, 0);
  if (set_locked(engine, saved, n) != 0) {
    ledger_log_message(LOG_LEVEL_WARN, "snapshot", "install_record_gap_restore_failed",
                       "[snapshot] the install did not happen, but the record gap recorded before its publish could "
                       "not be removed (%s); reads reaching it refuse (fail closed)\n",
                       strerror(errno));
    // The prestage file stays behind on this path. The next boot finds it and, if the snapshot it
    // boots is not the labelled one, tries the same restore again.
    return;
  }
  (void)remove_file(engine, INSTALL_GAP_PRESTAGE_FILE);
}

// 0 with the booted snapshot's seq (0 without a snapshot), -1 when a snapshot file exists but its header does not
// read.
int booted_snapshot_seq(LedgerEngine* engine, uint64_t* out) {
  // Success with 0 means no snapshot, so a caller that needs a real position has to test for 0 as
  // well as for the return value.
  const char* dir = snapshot_dir_of(engine);
  *out = 0;
  // A previous snapshot alone is enough to go on and read a header.
  if (snapshot_store_exists(dir) == 0 && snapshot_store_prev_exists(dir) == 0) return 0;
  uint32_t version = 0;
  uint64_t seq = 0;
  int rc = snapshot_store_peek_version(dir, &version, &seq);
  if (rc == 1) return 0;
  if (rc != 0) return -1;
  *out = seq;
  return 0;
}

// Reads a whole small file: its length, or -1 (errno ENOENT when absent).
ssize_t read_small(LedgerEngine* engine, const char* name, uint8_t* buf, size_t cap) {
  char path[PATH_LEN];
  if (path_of(engine, name, path, sizeof path) != 0) return -1;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t n = ledger_read_full(fd, buf, cap);
  // close may change errno, and the loaders compare it with ENOENT to tell a missing file from an
  // unreadable one.
  int saved = errno;
  close(fd);
  errno = saved;
  return n;
}

int load_record_gaps(LedgerEngine* engine) {
  EngineRecordGaps* gaps = &engine->record_gaps;
  // One byte larger than the biggest valid file: an oversized file then gives a length that fails
  // the size check instead of looking complete.
  uint8_t buf[RECORD_HEADER_BYTES + RANGE_BYTES * INSTALL_GAP_MAX + 1];
  ssize_t len = read_small(engine, INSTALL_RECORD_GAPS_FILE, buf, sizeof buf);
  // A missing file means no record gaps; any other read error refuses the load.
  if (len < 0) return errno == ENOENT ? 0 : -1;
  if (size_t(len) < RECORD_HEADER_BYTES || get_u32le(buf) != INSTALL_RECORD_GAPS_MAGIC ||
      get_u32le(buf + 4) != INSTALL_RECORD_GAPS_VERSION) {
    return -1;
  }
  uint32_t count = get_u32le(buf + 8);
  // The count is bounded before it is used to size the checksum and the copy below. The length
  // must match it exactly, so trailing bytes are rejected too.
  if (count < 1 || count > INSTALL_GAP_MAX || size_t(len) != RECORD_HEADER_BYTES + RANGE_BYTES * count) return -1;
  if (wal_crc32(buf + RECORD_HEADER_BYTES, RANGE_BYTES * count) != get_u32le(buf + 12)) return -1;
  SeqRange list[INSTALL_GAP_MAX];
  get_ranges(buf + RECORD_HEADER_BYTES, list, count);
  // A matching checksum proves only that the bytes are as written, so an empty or reversed range
  // is still refused.
  for (uint32_t i = 0; i < count; i++)
    if (list[i].lo >= list[i].hi) return -1;
  // The hit tests and the merge step work on a sorted list without overlaps, so the order in the
  // file is not relied on.
  uint32_t n = normalize_keeping(list, count, INSTALL_GAP_MAX, 0, 0);
  memcpy(gaps->record, list, 16 * size_t(n));
  gaps->record_count.store(n);
  for (uint32_t i = 0; i < n; i++) {
    ledger_log_message(LOG_LEVEL_WARN, "engine", "install_record_gap",
                       "[recovery] this node holds no query records for committed seqs %llu..%llu (a snapshot install "
                       "carried the ledger across them); list/history/search reads that reach them answer "
                       "QUERY_UNAVAILABLE until the history purge floor passes %llu\n",
                       (unsigned long long)(list[i].lo + 1), (unsigned long long)list[i].hi,
                       (unsigned long long)list[i].hi);
  }
  return 0;
}

// Logs the path and returns -2 in every case, so a check can return its result directly. The
// separate code reaches the caller of engine_install_gap_load, where the other load failures give
// -1.
int meta_unreadable(LedgerEngine* engine) {
  char path[PATH_LEN];
  (void)path_of(engine, METADATA_HISTORY_GAPS_FILE, path, sizeof path);
  ledger_log_message(LOG_LEVEL_ERROR, "snapshot", "metadata_history_gaps_unreadable",
                     "[recovery] %s is unreadable or corrupt\n", path);
  return -2;
}

// Reads the metadata table, or derives one when the file is missing. The record gaps must already
// be loaded, because they are one of the two sources for the derived table.
int load_meta_gaps(LedgerEngine* engine) {
  InstallGapState* st = engine->install_gap;
  EngineRecordGaps* gaps = &engine->record_gaps;
  uint8_t buf[META_HEADER_BYTES + RANGE_BYTES * ENGINE_META_GAP_MAX + 1];
  ssize_t len = read_small(engine, METADATA_HISTORY_GAPS_FILE, buf, sizeof buf);
  if (len >= 0) {
    if (size_t(len) < META_HEADER_BYTES || get_u32le(buf) != METADATA_HISTORY_GAPS_MAGIC) {
      return meta_unreadable(engine);
    }
    uint32_t version = get_u32le(buf + 4);
    // Tested apart from the magic, so a table of another version gets its own message before the
    // general one.
    if (version != METADATA_HISTORY_GAPS_VERSION) {
      char path[PATH_LEN];
      (void)path_of(engine, METADATA_HISTORY_GAPS_FILE, path, sizeof path);
      ledger_log_message(LOG_LEVEL_ERROR, "snapshot", "metadata_history_gaps_version",
                         "[recovery] %s is version %u; this build reads version %u only. Re-seed the node from a "
                         "peer\n",
                         path, version, METADATA_HISTORY_GAPS_VERSION);
      return meta_unreadable(engine);
    }
    uint32_t count = get_u32le(buf + 8);
    // A count of 0 is valid here, unlike in the record file: the table is written even when empty
    // to keep its high seq.
    if (count > ENGINE_META_GAP_MAX || size_t(len) != META_HEADER_BYTES + RANGE_BYTES * count) {
      return meta_unreadable(engine);
    }
    if (wal_crc32(buf + 16, size_t(len) - 16) != get_u32le(buf + 12)) return meta_unreadable(engine);
    SeqRange list[ENGINE_META_GAP_MAX];
    get_ranges(buf + META_HEADER_BYTES, list, count);
    for (uint32_t i = 0; i < count; i++)
      if (list[i].lo >= list[i].hi) return meta_unreadable(engine);
    uint32_t n = normalize_keeping(list, count, ENGINE_META_GAP_MAX, 0, 0);
    meta_install_locked(engine, list, n);
    st->meta_high = get_u64le(buf + 16);
    return 0;
  }
  // Only a missing file may lead to derived gaps. Any other read error would hide a table that
  // exists, so it refuses the load.
  if (errno != ENOENT) return -2;
  // Just the presence of the old file counts; its content is not read.
  bool legacy = file_exists(engine, METADATA_HISTORY_GAP_LEGACY_FILE);
  uint32_t records = gaps->record_count.load();
  if (!legacy && records == 0) return 0;
  SeqRange list[ENGINE_META_GAP_MAX];
  uint32_t n = 0;
  if (legacy) {
    uint64_t s = 0;
    // Without a usable snapshot seq the end of the old gap is unknown, so it extends over the
    // whole seq space. With a snapshot booted at 5000 the gap is (0,5000].
    if (booted_snapshot_seq(engine, &s) != 0 || s == 0) s = UINT64_MAX;
    list[n++] = SeqRange{0, s};
    st->meta_high = std::max(st->meta_high, s);
  } else {
    // Without the old file, the record gaps are the evidence of earlier installs and are copied as
    // metadata gaps.
    memcpy(list, gaps->record, 16 * size_t(records));
    n = records;
    for (uint32_t i = 0; i < n; i++)
      st->meta_high = std::max(st->meta_high, list[i].hi);
  }
  n = normalize_keeping(list, n, ENGINE_META_GAP_MAX, 0, 0);
  meta_install_locked(engine, list, n);
  // The old file goes only after the new table is on disk. If the write fails the boot continues
  // with the gaps in memory, and the next boot still has the source to derive them from.
  if (write_meta_file(engine, list, n, st->meta_high) == 0 && legacy) {
    (void)remove_file(engine, METADATA_HISTORY_GAP_LEGACY_FILE);
  }
  ledger_log_message(LOG_LEVEL_WARN, "snapshot", "metadata_history_gaps_derived",
                     "[recovery] this node installed a snapshot before its metadata history gaps were recorded: %u "
                     "gap(s) derived (%s); account metadata history refuses there until a join fills them\n",
                     n, legacy ? "through the booted snapshot" : "from the record gaps");
  return 0;
}

// Lets the boot continue with the gaps as loaded. The flag makes
// engine_install_gap_prestage_pending answer 1 until a prestage clear, or a failed install that
// was not rolled back, resets it.
void prestage_unresolved(LedgerEngine* engine, const char* why) {
  engine->install_gap->prestage_unresolved = 1;
  ledger_log_message(LOG_LEVEL_WARN, "snapshot", "install_record_gap_prestage_unresolved",
                     "[recovery] a prestaged install's record could not be settled (%s): its wider gaps stay (reads "
                     "refuse there) and no full-copy sync begins until the next install\n",
                     why);
}

// Settles an install that left its prestage file. With label 900 and bound 700, booting snapshot
// 900 means it was published: the wide gap stays and (700,900] becomes a metadata gap. Booting
// snapshot 500 means it was not, and the saved gaps come back.
int load_prestage(LedgerEngine* engine) {
  uint8_t buf[INSTALL_GAP_PRESTAGE_BYTES + 1];
  ssize_t len = read_small(engine, INSTALL_GAP_PRESTAGE_FILE, buf, sizeof buf);
  if (len < 0 && errno == ENOENT) return 0;
  // The length is tested first, so the fields are read only from a complete record. Read errors
  // other than a missing file give -1 and end up here too.
  if (len != ssize_t(INSTALL_GAP_PRESTAGE_BYTES) || get_u32le(buf) != INSTALL_GAP_PRESTAGE_MAGIC ||
      get_u32le(buf + 4) != INSTALL_GAP_PRESTAGE_VERSION || get_u32le(buf + 8) > INSTALL_GAP_MAX ||
      wal_crc32(buf, PRESTAGE_CRC_AT) != get_u32le(buf + PRESTAGE_CRC_AT)) {
    prestage_unresolved(engine, "the record is unreadable");
    return 0;
  }
  uint64_t label = get_u64le(buf + 16), bound = get_u64le(buf + 24);
  uint32_t saved_n = get_u32le(buf + 8);
  uint64_t s = 0;
  if (booted_snapshot_seq(engine, &s) != 0) {
    prestage_unresolved(engine, "the snapshot header is unreadable");
    return 0;
  }
  // A record that cannot be removed refuses the boot: a later boot would settle it again against another
  // snapshot and could put back gaps older than the ones in force.
  if (label == s) {
    // The metadata gap is written before the prestage file is removed. A crash between the two
    // repeats the step at the next boot, and adding the same range again changes nothing.
    if (bound < label && meta_add_locked(engine, bound, label) != 0) return -1;
    return remove_file(engine, INSTALL_GAP_PRESTAGE_FILE) == 0 ? 0 : -1;
  }
  SeqRange saved[INSTALL_GAP_MAX];
  get_ranges(buf + PRESTAGE_RANGES_AT, saved, saved_n);
  saved_n = normalize_keeping(saved, saved_n, INSTALL_GAP_MAX, 0, 0);
  // Restored before the file is removed, because the file holds the only saved copy; after a crash
  // in between, the next boot can restore the same list again.
  if (set_locked(engine, saved, saved_n) != 0) return -1;
  if (remove_file(engine, INSTALL_GAP_PRESTAGE_FILE) != 0) return -1;
  ledger_log_message(LOG_LEVEL_WARN, "snapshot", "install_record_gap_prestage_undone",
                     "[recovery] an install of the snapshot at seq=%llu recorded its record gap but never published "
                     "it (this node boots the snapshot at %llu): the gaps from before it are back (%u)\n",
                     (unsigned long long)label, (unsigned long long)s, saved_n);
  return 0;
}

// Record gaps above the metadata high seq become metadata gaps too (an install from before metadata gaps were kept).
void take_record_gaps_into_meta(LedgerEngine* engine) {
  InstallGapState* st = engine->install_gap;
  EngineRecordGaps* gaps = &engine->record_gaps;
  // Room for both full lists together; normalizing then brings the result down to the metadata
  // limit.
  SeqRange list[ENGINE_META_GAP_MAX + INSTALL_GAP_MAX];
  uint32_t n = gaps->meta_count.load();
  memcpy(list, gaps->meta, 16 * size_t(n));
  int taken = 0;
  uint64_t high = st->meta_high;
  for (uint32_t i = 0; i < gaps->record_count.load(); i++) {
    // Gaps at or below the mark were known to the table before and may have been filled since, so
    // they must not return. With a mark of 500, (300,400] is skipped, while (450,600] is taken and
    // raises the mark to 600.
    if (gaps->record[i].hi <= st->meta_high) continue;
    list[n++] = gaps->record[i];
    high = std::max(high, gaps->record[i].hi);
    taken++;
  }
  if (taken == 0) return;
  n = normalize_keeping(list, n, ENGINE_META_GAP_MAX, 0, 0);
  st->meta_high = high;
  meta_install_locked(engine, list, n);
  // A failed write does not stop the boot. The file then keeps its old high seq, so the next boot
  // takes in the same gaps again if they are still recorded.
  bool written = write_meta_file(engine, list, n, high) == 0;
  ledger_log_message(LOG_LEVEL_WARN, "snapshot", "metadata_history_gaps_from_record_gaps",
                     "[recovery] %d record gap(s) had no metadata history gap on disk: taken in (%s)\n", taken,
                     written ? "persisted" : "held in memory; refusing those accounts until it is written");
}

// Both ends are included here, unlike in SeqRange, because emitter holes are kept that way and the
// text prints the first and last seq.
struct Span {
  uint64_t first;
  uint64_t last;
  int hole;  // 0 record gap, 1 emitter hole
};

}  // namespace

uint32_t install_gap_normalize(SeqRange* ranges, uint32_t n, uint32_t max) {
  if (ranges == nullptr) return 0;
  return normalize_keeping(ranges, n, max, 0, 0);
}

// ---------------------------------------------------------------------------------------------------------------
// Record gaps.

int engine_install_gap_add(LedgerEngine* engine, uint64_t lo, uint64_t hi) {
  if (engine == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // An empty or reversed range is a successful no-op and does not touch the file.
  if (!(lo < hi)) return 0;
  std::lock_guard<std::mutex> hold(gap_mutex(engine));
  return record_add_locked(engine, lo, hi, nullptr, nullptr);
}

// Replaces the whole list, so a count of 0 removes the gaps and their file. The input may be
// longer than the stored limit; it is normalized down to it first.
int engine_install_gap_set(LedgerEngine* engine, const SeqRange* ranges, uint32_t n) {
  if (engine == nullptr || n > INSTALL_GAP_SET_MAX_INPUT || (n != 0 && ranges == nullptr)) {
    errno = EINVAL;
    return -1;
  }
  // Copied because normalizing sorts in place and the caller's array is const.
  SeqRange list[INSTALL_GAP_SET_MAX_INPUT];
  if (n != 0) memcpy(list, ranges, 16 * size_t(n));
  uint32_t m = normalize_keeping(list, n, INSTALL_GAP_MAX, 0, 0);
  std::lock_guard<std::mutex> hold(gap_mutex(engine));
  return set_locked(engine, list, m);
}

int engine_install_gap_fill(LedgerEngine* engine, uint64_t lo, uint64_t hi) {
  // Unlike an add, filling an empty range is an error.
  if (engine == nullptr || lo >= hi) {
    errno = EINVAL;
    return -1;
  }
  uint32_t left = 0;
  {
    std::lock_guard<std::mutex> hold(gap_mutex(engine));
    EngineRecordGaps* gaps = &engine->record_gaps;
    SeqRange list[INSTALL_GAP_MAX + 1];
    // Cutting the middle out of a gap in a full list of 16 gives 17 ranges, which the next step
    // has to bring back to 16.
    uint32_t n = cut_out(gaps->record, gaps->record_count.load(), lo, hi, list);
    // Naming the filled range steers a forced merge to another pair, so the seqs just filled are
    // covered again only when no other pair exists.
    n = normalize_keeping(list, n, INSTALL_GAP_MAX, lo, hi);
    if (record_list_store_locked(engine, list, n) != 0) return -1;
    left = n;
  }
  // The mutex is already released here. A failure at this point returns -1 with the smaller record
  // list already stored; repeating the call is possible, since a second cut finds nothing to
  // remove.
  if (engine_emit_hole_clear(engine, lo + 1, hi) != 0) return -1;
  ledger_log_message(LOG_LEVEL_WARN, "engine", "install_record_gap_filled",
                     "[join] committed seqs %llu..%llu are no longer an install gap: the full-copy join adopted their "
                     "records (%u gap(s) left)\n",
                     (unsigned long long)(lo + 1), (unsigned long long)hi, left);
  return 0;
}

int engine_install_gap_hits(LedgerEngine* engine, uint64_t first, uint64_t last) {
  if (engine == nullptr || last < first) return 0;
  InstallGapState* st = engine->install_gap;
  EngineRecordGaps* gaps = &engine->record_gaps;
  // The common case without gaps returns without taking the mutex; the count is read again under
  // it.
  if (gaps->record_count.load() == 0) return 0;
  std::lock_guard<std::mutex> hold(gap_mutex(engine));
  uint32_t n = gaps->record_count.load();
  if (n == 0) return 0;
  // A list that could not be written after a failed install is retried from this read path, at
  // most about once a second. The answer to the read does not depend on the result of the write.
  if (st->held_in_memory != 0) {
    uint64_t now = ledger_mono_ns();
    if (now - st->last_write_ns > RETRY_AFTER_NS) {
      st->last_write_ns = now;
      if (write_record_file(engine, gaps->record, n) == 0) {
        st->held_in_memory = 0;
        ledger_log_message(LOG_LEVEL_WARN, "snapshot", "install_record_gap_persisted",
                           "[snapshot] the record gap held in memory after a failed write is now on disk\n");
      }
    }
  }
  uint64_t floor = purge_floor(engine);
  for (uint32_t i = 0; i < n; i++) {
    // The part of a gap below the purge floor is ignored: (100,200] with a floor of 150 counts as
    // (150,200], and with a floor of 200 as nothing.
    uint64_t lo = std::max(gaps->record[i].lo, floor);
    if (lo >= gaps->record[i].hi) continue;
    // first and last are both included. A gap (100,200] is hit by a read of 200..210 but not by
    // 201..210, and not by one ending at 100.
    if (lo < last && gaps->record[i].hi >= first) {
      engine_record_gap_note_set();
      return 1;
    }
  }
  return 0;
}

// The seq up to which records can be relied on, used as the lower end of a new gap. With 900
// applied, a commit index of 880 and an emitter cursor of 850, the bound is at most 850. A lower
// bound makes the gap wider, which is the cautious direction. Both callers in this file run it
// before they take the gap mutex.
uint64_t engine_install_gap_conservative_lo(LedgerEngine* engine) {
  if (engine == nullptr) return 0;
  uint64_t a = engine->applied.applied_seq.load();
  uint64_t b = a;
  // Without replicas there is no commit index to ask, so the applied seq stands in for it.
  if (engine->config.replica_count != 0) b = cluster_commit_index(engine->runtime.cluster);
  if (engine_query_emit_active(engine) != 0) a = engine_query_emit_cursor(engine);
  a = engine_install_gap_records_complete_through(engine, a);
  return std::min(a, b);
}

size_t engine_install_gap_describe(LedgerEngine* engine, uint64_t after_seq, char* buf, size_t size) {
  if (engine == nullptr || buf == nullptr || size == 0) return 0;
  if (engine->record_gaps.record_count.load() == 0 && engine->emit_cert->hole_count.load() == 0) return 0;
  Span spans[DESCRIBE_SPANS_MAX];
  uint32_t count = 0;
  {
    std::lock_guard<std::mutex> hold(gap_mutex(engine));
    uint64_t floor = purge_floor(engine);
    const EngineRecordGaps* gaps = &engine->record_gaps;
    for (uint32_t i = 0; i < gaps->record_count.load() && count < DESCRIBE_SPANS_MAX; i++) {
      uint64_t lo = std::max(gaps->record[i].lo, floor);
      if (lo >= gaps->record[i].hi) continue;
      spans[count++] = Span{lo + 1, gaps->record[i].hi, 0};
    }
    const EmitCertState* h = engine->emit_cert;
    // A negative count is raised to 0 before the conversion, which would otherwise turn it into a
    // huge unsigned number.
    uint32_t holes = uint32_t(std::max(h->hole_count.load(), 0));
    for (uint32_t i = 0; i < holes && i < EMIT_HOLE_MAX && count < DESCRIBE_SPANS_MAX; i++) {
      // Hole bounds are inclusive, so the first seq that can still count is one above the floor.
      uint64_t lo = std::max(h->hole_lo[i], floor + 1);
      if (lo > h->hole_hi[i]) continue;
      spans[count++] = Span{lo, h->hole_hi[i], 1};
    }
  }
  const Span* pick = nullptr;
  for (uint32_t i = 0; i < count; i++) {
    // Picks the lowest span that ends at or after the asked position, whether it is a gap or a
    // hole.
    if (spans[i].last >= after_seq && (pick == nullptr || spans[i].first < pick->first)) pick = &spans[i];
  }
  if (pick == nullptr) return 0;
  uint64_t first = pick->first, resume = pick->last;
  bool mixed = false;
  // Extends the end through spans that overlap or adjoin, so a reader does not resume straight
  // into another gap. Gap 101..200 and hole 201..250 give 101..250 and the wording for mixed
  // kinds. The scan repeats until nothing changes, because gaps and holes are not sorted together.
  for (bool changed = true; changed;) {
    changed = false;
    for (uint32_t i = 0; i < count; i++) {
      // first <= resume + 1 without overflowing at the top of the seq space.
      if (spans[i].first - 1 <= resume && spans[i].last > resume) {
        resume = spans[i].last;
        changed = true;
        if (spans[i].hole != pick->hole) mixed = true;
      }
    }
  }
  const char* kind = mixed ? "record gaps" : (pick->hole != 0 ? "emitter hole" : "snapshot install record gap");
  int n;
  if (resume <= DESCRIBE_RESUME_MAX) {
    n = snprintf(buf, size,
                 "QUERY_UNAVAILABLE: no records for committed seqs %llu..%llu (%s); resume with after_seq=%llu "
                 "after_index=4294967295",
                 (unsigned long long)first, (unsigned long long)resume, kind, (unsigned long long)resume);
  } else {
    n = snprintf(buf, size,
                 "QUERY_UNAVAILABLE: no records for committed seqs %llu.. (%s); this node has none above it to resume "
                 "at",
                 (unsigned long long)first, kind);
  }
  if (n < 0) return 0;
  // snprintf reports the length it wanted, so the result is limited to the characters that fit
  // before the terminating zero.
  return std::min(size_t(n), size - 1);
}

// ---------------------------------------------------------------------------------------------------------------
// Metadata-history gaps.

int engine_meta_gap_add(LedgerEngine* engine, uint64_t lo, uint64_t hi) {
  if (engine == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (!(lo < hi)) return 0;
  std::lock_guard<std::mutex> hold(gap_mutex(engine));
  return meta_add_locked(engine, lo, hi);
}

int engine_meta_gap_fill(LedgerEngine* engine, uint64_t lo, uint64_t hi) {
  if (engine == nullptr || lo >= hi) {
    errno = EINVAL;
    return -1;
  }
  std::lock_guard<std::mutex> hold(gap_mutex(engine));
  InstallGapState* st = engine->install_gap;
  EngineRecordGaps* gaps = &engine->record_gaps;
  SeqRange list[ENGINE_META_GAP_MAX + 1];
  uint32_t n = cut_out(gaps->meta, gaps->meta_count.load(), lo, hi, list);
  // The high seq stays as it is after a fill. Otherwise the next boot could take a record gap over
  // the same seqs back into the table.
  n = normalize_keeping(list, n, ENGINE_META_GAP_MAX, lo, hi);
  // The smaller table is in force even when the write below fails and returns -1; the file may
  // then still hold the wider one.
  meta_install_locked(engine, list, n);
  return write_meta_file(engine, list, n, st->meta_high);
}

int engine_meta_gap_hits(LedgerEngine* engine, uint64_t after, uint64_t through) {
  if (engine == nullptr || engine->record_gaps.meta_count.load() == 0) return 0;
  std::lock_guard<std::mutex> hold(gap_mutex(engine));
  const EngineRecordGaps* gaps = &engine->record_gaps;
  for (uint32_t i = 0; i < gaps->meta_count.load(); i++) {
    // The asked range excludes after and includes through: a gap (100,200] is hit with after at
    // 199 but not at 200. The purge floor plays no part here, unlike for record gaps.
    if (gaps->meta[i].lo < through && after < gaps->meta[i].hi) return 1;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Prestage.

int engine_install_gap_prestage(LedgerEngine* engine, uint64_t seq) {
  // Records the gap an install would leave before its snapshot is published, so a crash at any
  // later point boots with reads refused there.
  if (engine == nullptr) {
    errno = EINVAL;
    return -1;
  }
  uint64_t lo = engine_install_gap_conservative_lo(engine);
  std::lock_guard<std::mutex> hold(gap_mutex(engine));
  InstallGapState* st = engine->install_gap;
  EngineRecordGaps* gaps = &engine->record_gaps;
  // While an earlier prestage is pending the record list already contains its wide gap, so the
  // list saved first is kept as the state to return to.
  if (st->prestage_pending == 0) {
    st->saved_count = gaps->record_count.load();
    memcpy(st->saved, gaps->record, 16 * size_t(st->saved_count));
  }
  // The records already reach the snapshot, so no gap or file is needed. The flag is still set so
  // that a later abort or take finds a saved list.
  if (lo >= seq) {
    st->prestage_pending = 1;
    return 0;
  }
  // The saved list reaches the disk before the wider record list. The other order could leave a
  // widened list after a crash with no copy of the gaps it replaced.
  if (write_prestage_file(engine, seq, lo, st->saved, st->saved_count) != 0) return -1;
  if (record_add_locked(engine, lo, seq, nullptr, nullptr) != 0) return -1;
  st->prestage_pending = 1;
  ledger_log_message(LOG_LEVEL_WARN, "snapshot", "install_record_gap_prestaged",
                     "[snapshot] before publishing the snapshot at seq=%llu: recorded the record gap %llu..%llu "
                     "(commit watermark / emit cursor bound), so a crash from here on boots refusing history reads "
                     "there\n",
                     (unsigned long long)seq, (unsigned long long)(lo + 1), (unsigned long long)seq);
  return 0;
}

// Hands the saved gaps to the caller, which needs room for INSTALL_GAP_MAX ranges. The return
// value tells a pending prestage with no saved gaps, 1, from no prestage, 0. Later aborts do
// nothing, while the prestage file stays until it is cleared.
int engine_install_gap_take_prestage(LedgerEngine* engine, SeqRange* dst, uint32_t* out_count) {
  if (out_count != nullptr) *out_count = 0;
  if (engine == nullptr) return 0;
  std::lock_guard<std::mutex> hold(gap_mutex(engine));
  InstallGapState* st = engine->install_gap;
  if (st->prestage_pending == 0) return 0;
  if (dst != nullptr && st->saved_count != 0) memcpy(dst, st->saved, 16 * size_t(st->saved_count));
  if (out_count != nullptr) *out_count = st->saved_count;
  st->prestage_pending = 0;
  return 1;
}

// Ends the prestage without restoring anything: the record list stays as it is, and the saved gaps
// no longer come back at the next boot once the file is gone.
void engine_install_gap_prestage_clear(LedgerEngine* engine) {
  if (engine == nullptr) return;
  std::lock_guard<std::mutex> hold(gap_mutex(engine));
  engine->install_gap->prestage_pending = 0;
  engine->install_gap->prestage_unresolved = 0;
  (void)remove_file(engine, INSTALL_GAP_PRESTAGE_FILE);
}

int engine_install_gap_prestage_pending(LedgerEngine* engine) {
  if (engine == nullptr) return 0;
  std::lock_guard<std::mutex> hold(gap_mutex(engine));
  // An unsettled record from boot counts as pending too, although there is no saved list to
  // restore for it.
  return engine->install_gap->prestage_pending != 0 || engine->install_gap->prestage_unresolved != 0 ? 1 : 0;
}

void engine_install_gap_prestage_abort(LedgerEngine* engine) {
  if (engine == nullptr) return;
  std::lock_guard<std::mutex> hold(gap_mutex(engine));
  abort_locked(engine);
}

void engine_install_gap_after_failed_install(LedgerEngine* engine, uint64_t seq, int rolled_back) {
  if (engine == nullptr) return;
  // After a rollback the old snapshot is in force again, so the gaps from before the install are
  // right.
  if (rolled_back != 0) {
    engine_install_gap_prestage_abort(engine);
    return;
  }
  {
    std::lock_guard<std::mutex> hold(gap_mutex(engine));
    // The new snapshot stayed live, so the saved gaps are out of date. Flag and file are dropped
    // to stop a later abort or boot from putting them back.
    engine->install_gap->prestage_pending = 0;
    engine->install_gap->prestage_unresolved = 0;
    (void)remove_file(engine, INSTALL_GAP_PRESTAGE_FILE);
  }
  // Computed between two holds of the mutex: the block above has released it and it is taken again
  // below.
  uint64_t lo = engine_install_gap_conservative_lo(engine);
  if (lo >= seq) return;
  std::lock_guard<std::mutex> hold(gap_mutex(engine));
  if (meta_add_locked(engine, lo, seq) != 0) {
    ledger_log_message(LOG_LEVEL_WARN, "snapshot", "metadata_history_gap_unpersisted",
                       "[snapshot] could not persist the metadata history gap %llu..%llu (%s); it holds in memory "
                       "until the next change writes the table\n",
                       (unsigned long long)(lo + 1), (unsigned long long)seq, strerror(errno));
  }
  SeqRange list[INSTALL_GAP_MAX];
  uint32_t n = 0;
  // Even when the write fails, list holds the merged gaps, which are then installed in memory so
  // that reads refuse at once.
  if (record_add_locked(engine, lo, seq, list, &n) != 0) {
    // Fetched first, because the calls that follow may change errno.
    const char* why = strerror(errno);
    InstallGapState* st = engine->install_gap;
    EngineRecordGaps* gaps = &engine->record_gaps;
    memcpy(gaps->record, list, 16 * size_t(n));
    gaps->record_count.store(n);
    // Makes the hit test retry the write. The time stored next delays the first retry by about a
    // second.
    st->held_in_memory = 1;
    st->last_write_ns = ledger_mono_ns();
    ledger_log_message(LOG_LEVEL_ERROR, "snapshot", "install_record_gap_keep_failed",
                       "[snapshot] the failed install left the snapshot at seq=%llu live and the record gap "
                       "%llu..%llu could not be written (%s): held in memory -- reads reaching it refuse -- and "
                       "retried until it is on disk\n",
                       (unsigned long long)seq, (unsigned long long)(lo + 1), (unsigned long long)seq, why);
  }
}

// Returns 1 only when a published snapshot was rolled back to the previous one. If nothing was
// published, the prestage is simply undone.
int engine_install_gap_after_stage_failure(LedgerEngine* engine, uint64_t seq, int published_not_durable) {
  if (engine == nullptr) return 0;
  if (published_not_durable == 0) {
    engine_install_gap_prestage_abort(engine);
    return 0;
  }
  if (snapshot_store_rollback_to_prev(snapshot_dir_of(engine)) == 0) {
    engine_install_gap_prestage_abort(engine);
    return 1;
  }
  // The rollback failed, so the new snapshot has to be treated as live and its gap is kept.
  engine_install_gap_after_failed_install(engine, seq, 0);
  return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Boot.

int engine_install_gap_load(LedgerEngine* engine) {
  if (engine == nullptr) return -1;
  std::lock_guard<std::mutex> hold(gap_mutex(engine));
  // Record gaps come first, because a missing metadata table may be derived from them.
  if (load_record_gaps(engine) != 0) return -1;
  int rc = load_meta_gaps(engine);
  if (rc != 0) return rc;
  // Needs the metadata table in memory, since a published install adds its gap to it.
  if (load_prestage(engine) != 0) return -1;
  // Runs after the prestage is settled. Earlier, it could turn the wide gap of an install that
  // never published into a metadata gap, which restoring the record list would not remove.
  take_record_gaps_into_meta(engine);
  return 0;
}
