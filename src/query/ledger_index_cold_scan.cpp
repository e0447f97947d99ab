// Scans and maintenance of the index cold tier: the process-wide scan descriptor budget, range and key scans,
// whole-run reads, compaction of small runs, both prunes, the retain rewrite and truncation.
// Invariant: a scan emits every matching reference of the tier or returns -1 (a run merged, rewritten or found
// bad after the scan chose it ends the scan); maintenance removes a run from the list before its file, so the
// list never names a file that maintenance deleted.
// Callers: the read API (scan), the index builder (compaction), checkpoints (prune below), recovery and index
// rebuilds (prune at or above, retain, truncate), and the engine (descriptor limits).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "foundation/ledger_crc32.h"
#include "foundation/ledger_crypto.h"
#include "foundation/ledger_durable.h"
#include "foundation/ledger_log.h"
#include "planning/ledger_io_stats.h"
#include "query/ledger_index_cold.h"
#include "query/ledger_index_cold_internal.h"

namespace {

// Defaults that ledger_cold_scan_fd_limits_set replaces at run time. With both in force, eight
// scans holding a full share of 64 use up the 512, and a ninth has to wait.
constexpr uint32_t COLD_FD_BUDGET_DEFAULT = 512;
constexpr uint32_t COLD_FD_PER_SCAN_DEFAULT = 64;
constexpr uint32_t COLD_FD_WAIT_MS = 20;
constexpr uint64_t COLD_COMPACT_SMALL_DEFAULT = 4096;
// Also the size of the member array on the stack in cold_compact_inner, so the window chosen there
// is cut to this many runs before the array is filled.
constexpr uint32_t COLD_COMPACT_MAX_MEMBERS = 64;
constexpr uint64_t COLD_SHAPED_READ_PIECE = 1ULL << 20;
constexpr uint64_t COLD_PREFETCH_AHEAD = 2ULL << 20;
constexpr uint64_t COLD_PREFETCH_ALIGN = 128ULL << 10;

// ------------------------------------------------------------------------------------------------------------
// The descriptor budget: one mutex and condition variable guard held; the atomics are the published copies.

struct ColdFdBudget {
  // Guards held and pairs with freed. Grants and releases change held under it, so two scans
  // cannot both take the last free descriptors.
  std::mutex lock;
  std::condition_variable freed;
  uint32_t held = 0;
  std::atomic<uint32_t> budget{COLD_FD_BUDGET_DEFAULT};
  std::atomic<uint32_t> per_scan{COLD_FD_PER_SCAN_DEFAULT};
  // Copy of held, stored under the lock after each change, so that the in-use getter can read it
  // without taking the mutex.
  std::atomic<uint32_t> held_published{0};
  std::atomic<uint32_t> peak{0};
  std::atomic<uint64_t> exhausted{0};
};
// Per process: descriptors are a process limit, so the scans of every engine share the one budget.
ColdFdBudget g_fd_budget;

// Test seams: set only by tests, inert otherwise.
std::atomic<uint64_t> g_rewrite_cap{0};
std::atomic<ColdScanSelectedHook> g_scan_selected_hook{nullptr};
std::atomic<void*> g_scan_selected_context{nullptr};

// Buffers here come from malloc and some are handed over as raw pointers, as by cold_read_run, so
// they must go back through free and not through delete.
struct FreeDeleter {
  void operator()(void* p) const { free(p); }
};
template <typename T>
using MallocPtr = std::unique_ptr<T, FreeDeleter>;
// Uninitialised storage for n elements. No constructors run, so T has to be a plain type that is
// written before it is read.
template <typename T>
MallocPtr<T> malloc_array(size_t n) {
  // A request for 0 elements still allocates one. Null therefore means out of memory and cannot be
  // mistaken for an empty run list.
  return MallocPtr<T>(static_cast<T*>(malloc(std::max<size_t>(n, 1) * sizeof(T))));
}

// Maintenance runs under the store's maintenance lock and outside the bulk I/O budget.
struct ColdBudgetExempt {
  // Entering in the constructor and leaving in the destructor keeps the pair balanced over the
  // many early returns of the maintenance functions. Copying is deleted because a copy would leave
  // twice after one enter.
  ColdBudgetExempt() { ledger_io_budget_exempt_enter(); }
  ~ColdBudgetExempt() { ledger_io_budget_exempt_leave(); }
  ColdBudgetExempt(const ColdBudgetExempt&) = delete;
  ColdBudgetExempt& operator=(const ColdBudgetExempt&) = delete;
};

// Copy of the identity and extent of a listed run, taken under the list lock and used after it is
// released. Indexes or references into store->runs would not survive that, since entries shift
// when others are inserted or removed.
struct ColdRunRef {
  uint64_t run_seq;
  uint64_t min_seq;
  uint64_t max_seq;
  uint64_t count;
};

ColdRunRef run_ref(const ColdRunMeta& meta) { return {meta.run_seq, meta.min_seq, meta.max_seq, meta.count}; }

// Deletes by run seq alone and ignores the result, so a file that is already gone is no error.
// Callers that need the deletion on disk sync the directory afterwards.
void unlink_run(const IndexColdStore* store, uint64_t run_seq) {
  char path[COLD_RUN_PATH_MAX];
  cold_run_path(store, run_seq, path);
  (void)unlink(path);
}

// Record count lowered by a removed run's count, never below 0.
void record_count_drop_locked(IndexColdStore* store, uint64_t count) {
  // The counter is unsigned, so a plain subtraction could wrap to a huge total. Dropping 600 from
  // 500 gives 0.
  store->record_count = store->record_count > count ? store->record_count - count : 0;
}

// ------------------------------------------------------------------------------------------------------------
// Scans.

enum ColdScanFail { COLD_SCAN_OK = 0, COLD_SCAN_CHANGED, COLD_SCAN_OPEN, COLD_SCAN_VERIFY };

// The fixed inputs of one scan, shared by all its runs. emit is called with the list lock released
// and gets a pointer into the mapping or the group buffer, so the record is readable just for the
// duration of the call.
struct ColdScanQuery {
  IndexColdStore* store;
  uint64_t after_seq;
  uint64_t upto_seq;
  const uint8_t* key;  // null unless a key scan of a keyed store
  ColdScanEmit emit;
  void* context;
};

// The lower bound is exclusive, the upper one inclusive, and an upper bound of 0 means none. With
// after 100 and upto 200, seqs 101 to 200 match.
bool seq_in_range(const ColdScanQuery& q, uint64_t seq) {
  return seq > q.after_seq && (q.upto_seq == 0 || seq <= q.upto_seq);
}

// Record access of one mapped run; sealed runs are opened a 256-record group at a time into a buffer.
struct ColdRunReader {
  // Set up by cold_scan_run. records and tags point into its mapping, group_buf belongs to it and
  // is null for an unsealed run, and group_loaded is -1 while no decrypted group is in the buffer.
  const IndexColdStore* store;
  ColdRunHeader header;
  uint8_t ad[COLD_RUN_HEADER_BYTES];
  const uint8_t* records;
  const uint8_t* tags;
  uint8_t* group_buf;
  int64_t group_loaded;
  bool failed;
};

// Returns record index, or null once a group has failed to open. For a sealed run the pointer is
// into group_buf, so a call that loads another group overwrites what earlier calls returned.
const uint8_t* rc_rec(ColdRunReader* r, uint64_t index) {
  const uint32_t rs = r->store->ref_size;
  if (!cold_header_sealed(r->header)) return r->records + index * rs;
  if (r->failed) return nullptr;
  uint64_t per = r->header.per_group;
  // With 256 records to a group, record 600 lies in group 2, which starts at record 512, so it is
  // found at position 88 of the buffer.
  int64_t group = int64_t(index / per);
  if (group != r->group_loaded) {
    uint64_t first = uint64_t(group) * per;
    // The last group may be short: of 600 records, group 2 holds 88. Its tag covers just those, so
    // the length given to the open call must be exact.
    uint64_t in_group = std::min<uint64_t>(per, r->header.record_count - first);
    // The mapping is read-only and decryption works in place, so the ciphertext is copied out
    // first.
    memcpy(r->group_buf, r->records + first * rs, size_t(in_group * rs));
    if (ledger_crypto_open_in_place(r->store->storage_key, COLD_SEAL_LABEL, r->header.run_seq,
                                    r->header.nonce_base + uint64_t(group), r->ad, sizeof r->ad, r->group_buf,
                                    size_t(in_group * rs), r->tags + uint64_t(group) * COLD_SEAL_TAG_BYTES,
                                    COLD_SEAL_TAG_BYTES) != 0) {
      // The failure is sticky. group_buf no longer holds a usable group, so later calls for this
      // run return null as well and the scan of the run ends.
      r->failed = true;
      r->group_loaded = -1;
      return nullptr;
    }
    r->group_loaded = group;
  }
  return r->group_buf + (index - uint64_t(group) * per) * rs;
}

enum ColdRunScan { COLD_RUN_SCANNED = 0, COLD_RUN_UNREADABLE = 1, COLD_RUN_BAD = 2 };

// Unmaps on every way out of cold_scan_run. The MAP_FAILED default makes the destructor do nothing
// when the function returns before or at a failed mmap.
struct ColdMapping {
  void* base = MAP_FAILED;
  size_t length = 0;
  ~ColdMapping() {
    if (base != MAP_FAILED) munmap(base, length);
  }
};

// Emits the matching records of one opened run. UNREADABLE: the run could not be examined (no mark); BAD: the
// run itself failed verification.
ColdRunScan cold_scan_run(const ColdScanQuery& q, int fd) {
  const IndexColdStore* store = q.store;
  struct stat st;
  if (fstat(fd, &st) != 0) return COLD_RUN_UNREADABLE;
  uint64_t size = uint64_t(st.st_size);
  // A file without room for a header cannot be a run. The test also keeps the header check inside
  // the mapping and avoids a mapping of length 0, which mmap refuses.
  if (size < COLD_RUN_HEADER_BYTES) return COLD_RUN_BAD;
  ColdMapping map;
  map.length = size_t(size);
  map.base = mmap(nullptr, map.length, PROT_READ, MAP_PRIVATE, fd, 0);
  if (map.base == MAP_FAILED) return COLD_RUN_UNREADABLE;
  const uint8_t* base = static_cast<const uint8_t*>(map.base);

  ColdRunReader reader = {};
  reader.store = store;
  reader.group_loaded = -1;
  ColdRunHeader& h = reader.header;
  // The header must be accepted before its sizes are used. The file must then be at least as long
  // as they imply, because reading a mapping beyond the end of the file can raise SIGBUS.
  if (!cold_header_check(store, base, &h) || size < cold_header_file_bytes(h)) return COLD_RUN_BAD;
  const bool sealed = cold_header_sealed(h);
  if (sealed && store->storage_key == nullptr) return COLD_RUN_BAD;
  // The layout is header, bloom, tags, records. For 600 sealed records in groups of 256 with a
  // 512-byte bloom, the tags start at 96 + 512 = 608 and the records at 608 + 3 x 32 = 704.
  // Unsealed runs have no groups, so both pointers coincide.
  reader.tags = base + COLD_RUN_HEADER_BYTES + h.bloom_bytes;
  reader.records = reader.tags + uint64_t(COLD_SEAL_TAG_BYTES) * cold_header_groups(h);
  const uint32_t rs = store->ref_size;
  const uint64_t count = h.record_count;
  // An unsealed run is checked whole before its first record is emitted. A sealed run is checked
  // group by group as rc_rec opens it, so it can emit records of earlier groups and then fail.
  if (!sealed && wal_crc32(reader.records, size_t(count * rs)) != h.records_crc) return COLD_RUN_BAD;
  if (count == 0) return COLD_RUN_SCANNED;
  MallocPtr<uint8_t> group_buf;
  if (sealed) {
    // Room for one full group, or for the whole run when it is smaller than a group.
    group_buf = malloc_array<uint8_t>(size_t(std::min<uint64_t>(h.per_group, count) * rs));
    // Lack of memory says nothing about the file, so the scan fails but the run is not marked bad.
    if (group_buf == nullptr) return COLD_RUN_UNREADABLE;
    reader.group_buf = group_buf.get();
    cold_header_seal_ad(base, reader.ad);
    (void)madvise(map.base, map.length, MADV_RANDOM);
    ledger_io_map_random_note();
  }

  const bool key_scan = q.key != nullptr;
  if (key_scan && (h.flags & COLD_FLAG_SORTED) != 0) {
    // Lower-bound search in memcmp order. For keys A, B, B, C and key B the probes are index 2, 1
    // and 0, and lo ends at 1, the first B. In a sealed run a probe may decrypt a group, but later
    // probes that fall in the same group reuse the buffer.
    uint64_t lo = 0, hi = count;  // first record whose key is not below the key
    while (lo < hi) {
      uint64_t mid = lo + (hi - lo) / 2;
      const uint8_t* rec = rc_rec(&reader, mid);
      if (rec == nullptr) return COLD_RUN_BAD;
      if (memcmp(rec + store->key_offset, q.key, store->key_len) < 0)
        lo = mid + 1;
      else
        hi = mid;
    }
    // Equal keys are adjacent in a sorted run, so the walk stops at the first different key. The
    // seq test must skip and not stop, because nothing here relies on the seq order of records
    // with equal keys.
    for (uint64_t i = lo; i < count; i++) {
      const uint8_t* rec = rc_rec(&reader, i);
      if (rec == nullptr) return COLD_RUN_BAD;
      if (memcmp(rec + store->key_offset, q.key, store->key_len) != 0) break;
      if (seq_in_range(q, cold_rec_seq(store, rec))) q.emit(q.context, rec);
    }
    return COLD_RUN_SCANNED;
  }
  // Reads every record: for range scans, and for key scans of a run without the sorted flag, where
  // matches may be anywhere.
  for (uint64_t i = 0; i < count; i++) {
    const uint8_t* rec = rc_rec(&reader, i);
    if (rec == nullptr) return COLD_RUN_BAD;
    if (key_scan && memcmp(rec + store->key_offset, q.key, store->key_len) != 0) continue;
    if (seq_in_range(q, cold_rec_seq(store, rec))) q.emit(q.context, rec);
  }
  return COLD_RUN_SCANNED;
}

// Counts and logs a read that got no descriptor. It raises the process-wide exhausted counter and
// leaves the store's scan_failures alone, since nothing is wrong with the store itself.
void cold_scan_budget_exhausted(const IndexColdStore* store, bool mid_scan) {
  g_fd_budget.exhausted.fetch_add(1, std::memory_order_relaxed);
  if (mid_scan)
    ledger_log_message(LOG_LEVEL_WARN, COLD_LOG_COMPONENT, "cold_scan_fd_budget_exhausted",
                       "[index-cold] %s: the cold-scan descriptor budget (%u) stayed exhausted for %u ms mid-scan -- "
                       "this read takes the segment scan\n",
                       store->dir, g_fd_budget.budget.load(), COLD_FD_WAIT_MS);
  else
    ledger_log_message(LOG_LEVEL_WARN, COLD_LOG_COMPONENT, "cold_scan_fd_budget_exhausted",
                       "[index-cold] %s: the cold-scan descriptor budget (%u, all in use by other scans) stayed "
                       "exhausted for %u ms -- this read takes the segment scan\n",
                       store->dir, g_fd_budget.budget.load(), COLD_FD_WAIT_MS);
}

// Common exit of a failed scan: counts it, logs the cause and returns -1. run_seq is 0 when no
// single run is to blame, as for an active rewrite or a failed allocation, and err matters just
// for COLD_SCAN_OPEN.
int cold_scan_fail(IndexColdStore* store, ColdScanFail fail, uint64_t run_seq, int err) {
  store->scan_failures.fetch_add(1, std::memory_order_relaxed);
  unsigned long long seq = static_cast<unsigned long long>(run_seq);
  if (fail == COLD_SCAN_CHANGED) {
    store->scan_list_changed.fetch_add(1, std::memory_order_relaxed);
    ledger_log_message(LOG_LEVEL_WARN, COLD_LOG_COMPONENT, "cold_scan_list_changed",
                       "[index-cold] %s: run %llu was merged or rewritten before this batched scan reached it -- this "
                       "read takes the segment scan\n",
                       store->dir, seq);
  } else if (fail == COLD_SCAN_OPEN) {
    bool out_of_fds = err == ENFILE || err == EMFILE;
    ledger_log_message(LOG_LEVEL_WARN, COLD_LOG_COMPONENT, "cold_scan_failed",
                       "[index-cold] %s: cannot open run %llu (%s%s) -- this read and every one covering that run "
                       "fall back to the segment scan\n",
                       store->dir, seq, strerror(err), out_of_fds ? "; the process is out of file descriptors" : "");
  } else {
    ledger_log_message(LOG_LEVEL_WARN, COLD_LOG_COMPONENT, "cold_scan_failed",
                       "[index-cold] %s: run %llu failed verification (map, CRC, GCM tag or decrypt) -- this read and "
                       "every one covering that run fall back to the segment scan; rebuild the query indexes if it "
                       "persists\n",
                       store->dir, seq);
  }
  return -1;
}

// ------------------------------------------------------------------------------------------------------------
// Whole-run reads for compaction and the retain rewrite.

int cold_pread_exact(int fd, void* buf, uint64_t length, uint64_t offset) {
  // A short read counts as a failure, so a file that ends too early is reported and not taken as a
  // shorter run.
  ssize_t n = ledger_pread_full(fd, buf, size_t(length), offset);
  return n == ssize_t(length) ? 0 : -1;
}

// Shaped: pieces of at most 1 MiB, each noted as a bulk read, with the next 2 MiB announced when shaping is on.
int cold_read_records_shaped(int fd, uint8_t* out, uint64_t length, uint64_t offset) {
  const bool shaping = ledger_io_bulk_read_shaping() != 0;
  // End of what has been announced to the kernel. It only moves forward, so overlapping windows of
  // successive pieces do not announce the same bytes twice.
  uint64_t prefetched_to = offset;
  for (uint64_t done = 0; done < length;) {
    uint64_t pos = offset + done;
    if (shaping) {
      uint64_t target = std::min(offset + length, pos + COLD_PREFETCH_AHEAD);
      while (prefetched_to < target) {
        // Steps end on 128 KiB file offsets. If the records start at 608, the first step covers
        // 608 to 131072 and the following ones are 128 KiB each, until the target cuts the last
        // one short.
        uint64_t piece_end = std::min(target, (prefetched_to / COLD_PREFETCH_ALIGN + 1) * COLD_PREFETCH_ALIGN);
        (void)posix_fadvise(fd, off_t(prefetched_to), off_t(piece_end - prefetched_to), POSIX_FADV_WILLNEED);
        ledger_io_prefetch_note(piece_end - prefetched_to);
        prefetched_to = piece_end;
      }
    }
    // The smaller of 1 MiB and what is left: a 2.5 MiB run is read as 1, 1 and 0.5 MiB.
    uint64_t piece = std::min(COLD_SHAPED_READ_PIECE, length - done);
    if (cold_pread_exact(fd, out + done, piece, pos) != 0) return -1;
    ledger_io_bulk_read_note(piece);
    done += piece;
  }
  return 0;
}

// 0 with *records_out (the caller frees it), -1 out of memory, -2 any read or verification failure.
int cold_read_run(const IndexColdStore* store, int fd, ColdRunHeader* header_out, uint8_t** records_out, bool shaped) {
  *records_out = nullptr;
  uint8_t raw[COLD_RUN_HEADER_BYTES];
  ColdRunHeader& h = *header_out;
  // The raw bytes are kept besides the decoded header because the seal's associated data is built
  // from them further down.
  if (cold_pread_exact(fd, raw, sizeof raw, 0) != 0 || !cold_header_check(store, raw, &h)) return -2;
  uint64_t offset = COLD_RUN_HEADER_BYTES;
  if (h.bloom_bytes != 0) {
    // The fixed buffer fits because cold_header_check accepts a bloom size of 0 or 512. The
    // content is not used here, but a damaged bloom fails the read, so such a run is not merged or
    // rewritten.
    uint8_t bloom[COLD_BLOOM_BYTES];
    if (cold_pread_exact(fd, bloom, sizeof bloom, offset) != 0 || wal_crc32(bloom, sizeof bloom) != h.bloom_crc)
      return -2;
    offset += COLD_BLOOM_BYTES;
  }
  const bool sealed = cold_header_sealed(h);
  MallocPtr<uint8_t> tags;
  if (sealed) {
    if (store->storage_key == nullptr) return -2;
    uint64_t tag_bytes = uint64_t(h.group_count) * COLD_SEAL_TAG_BYTES;
    tags = malloc_array<uint8_t>(size_t(tag_bytes));
    // Running out of memory gives -1 and not -2, because cold_read_member marks a run bad on -2.
    if (tags == nullptr) return -1;
    if (cold_pread_exact(fd, tags.get(), tag_bytes, offset) != 0) return -2;
    offset += tag_bytes;
  }
  const uint32_t rs = store->ref_size;
  uint64_t record_bytes = uint64_t(h.record_count) * rs;
  MallocPtr<uint8_t> records = malloc_array<uint8_t>(size_t(record_bytes));
  if (records == nullptr) return -1;
  int rc = shaped ? cold_read_records_shaped(fd, records.get(), record_bytes, offset)
                  : cold_pread_exact(fd, records.get(), record_bytes, offset);
  if (rc != 0) return -2;
  if (sealed) {
    uint8_t ad[COLD_RUN_HEADER_BYTES];
    cold_header_seal_ad(raw, ad);
    for (uint32_t g = 0; g < h.group_count; g++) {
      uint64_t first = uint64_t(g) * h.per_group;
      uint64_t in_group = std::min<uint64_t>(h.per_group, h.record_count - first);
      // Label, run seq, nonce and associated data must be the same as in rc_rec, as both open the
      // same files. The nonce is the base plus the group number, so group 2 uses nonce_base + 2.
      if (ledger_crypto_open_in_place(store->storage_key, COLD_SEAL_LABEL, h.run_seq, h.nonce_base + g, ad, sizeof ad,
                                      records.get() + first * rs, size_t(in_group * rs),
                                      tags.get() + uint64_t(g) * COLD_SEAL_TAG_BYTES, COLD_SEAL_TAG_BYTES) != 0)
        return -2;
    }
  }
  // Checked after decryption, so for a sealed run the stored CRC is that of the plaintext records.
  if (wal_crc32(records.get(), size_t(record_bytes)) != h.records_crc) return -2;
  *records_out = records.release();
  return 0;
}

// Opens and reads one listed run whole; a verification failure marks it bad. 0, -1 or -2 as cold_read_run (an
// open failure is -1).
int cold_read_member(IndexColdStore* store, const ColdRunRef& run, ColdRunHeader* header, uint8_t** records,
                     bool shaped) {
  char path[COLD_RUN_PATH_MAX];
  cold_run_path(store, run.run_seq, path);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // errno is passed on at once, before another call can change it. A failed open does not mark
    // the run bad, since the cause may be a lack of descriptors.
    ledger_fd_exhausted_note(errno);
    return -1;
  }
  // Length 0 means up to the end of the file. On Linux this advice turns kernel readahead off,
  // leaving the prefetching to the announcements in cold_read_records_shaped.
  if (shaped && ledger_io_bulk_read_shaping() != 0) (void)posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
  int rc = cold_read_run(store, fd, header, records, shaped);
  close(fd);
  // The file is intact but its header names another run. Its records must not be used under this
  // run's identity, so they are freed and the case is handled as a verification failure.
  if (rc == 0 && header->run_seq != run.run_seq) {
    free(*records);
    *records = nullptr;
    rc = -2;
  }
  // Takes the list lock itself, so cold_read_member must be called without it.
  if (rc == -2) cold_mark_bad(store, run.min_seq, run.run_seq);
  return rc;
}

// ------------------------------------------------------------------------------------------------------------
// Maintenance.

int cold_compact_inner(IndexColdStore* store, uint64_t small_below, uint64_t max_records) {
  // small_below 0 selects 4096. A max_records below the small limit, 0 included, is replaced by
  // eight times that limit, which is 32768 with the default.
  const uint64_t small = small_below != 0 ? small_below : COLD_COMPACT_SMALL_DEFAULT;
  const uint64_t cap = max_records >= small ? max_records : 8 * small;
  ColdRunRef members[COLD_COMPACT_MAX_MEMBERS];
  uint32_t member_count = 0;
  uint64_t selected_records = 0;
  uint64_t new_seq, floor;
  {
    std::lock_guard<std::mutex> guard(store->list_lock);
    const uint32_t n = store->run_count;
    // Looks for the first run that is small and not bad and has at least one neighbour to merge
    // with, and stops at the first window found. One call thus does at most one merge.
    for (uint32_t i = 0; n >= 2 && i + 1 < n && member_count == 0; i++) {
      const ColdRunMeta& seed = store->runs[i];
      if (seed.count >= small || seed.bad != 0) continue;
      uint64_t sum = seed.count;
      // Only the seed has to be small; the runs after it just have to fit under the cap. With a
      // limit of 4096, a cap of 32768 and counts 10000, 3000, 2000, 28000, the seed is 3000, 2000
      // joins, and 28000 would make 33000 and ends the window. Taking neighbours in list order
      // keeps the merged range compact.
      uint32_t end = i + 1;
      while (end < n && store->runs[end].bad == 0 && sum + store->runs[end].count <= cap)
        sum += store->runs[end++].count;
      if (end - i < 2) continue;
      end = std::min(end, i + COLD_COMPACT_MAX_MEMBERS);
      for (uint32_t k = i; k < end; k++) {
        members[member_count++] = run_ref(store->runs[k]);
        selected_records += store->runs[k].count;
      }
    }
    if (member_count == 0) return 0;
    // The seq is reserved under the list lock, before the slow work starts, so no other run can be
    // given the same file name. If the merge is given up later, the number stays unused.
    new_seq = store->next_run_seq++;
    floor = store->prune_floor;
  }

  MallocPtr<uint8_t> merged = malloc_array<uint8_t>(size_t(selected_records) * store->ref_size);
  // Giving up before the list is touched costs nothing: the members stay listed and readable, and
  // 0 tells the caller that nothing was merged.
  if (merged == nullptr) return 0;
  const uint32_t rs = store->ref_size;
  uint64_t kept = 0;
  for (uint32_t m = 0; m < member_count; m++) {
    ColdRunHeader header;
    uint8_t* records = nullptr;
    if (cold_read_member(store, members[m], &header, &records, true) != 0) return 0;
    MallocPtr<uint8_t> owned(records);
    // The buffer was sized from the listed counts. A file holding more records than its entry says
    // would write past the end of it, so the merge is dropped.
    if (header.record_count > members[m].count) return 0;
    for (uint64_t i = 0; i < header.record_count; i++) {
      const uint8_t* rec = records + i * rs;
      // References at or below the prune floor are left out, so a merge also removes pruned
      // records from runs that prune_below had to keep because they reached above the floor.
      if (floor == 0 || cold_rec_seq(store, rec) > floor) memcpy(merged.get() + (kept++) * rs, rec, rs);
    }
  }

  ColdRunMeta meta;
  // When the floor covers all the records there is nothing to write, and the members are just
  // removed. On a write failure the function returns before the list changes.
  if (kept != 0 && cold_write_run_ex(store, new_seq, merged.get(), kept, &meta, COLD_WRITE_COMPACTION, false) != 0)
    return 0;
  {
    std::lock_guard<std::mutex> guard(store->list_lock);
    for (uint32_t m = 0; m < member_count; m++) {
      // The list lock was released during reading and writing, so positions from the selection may
      // be out of date and each member is looked up again.
      int64_t at = runs_find_locked(store, members[m].min_seq, members[m].run_seq);
      if (at >= 0) runs_remove_at_locked(store, uint32_t(at));
    }
    // At least two entries just left the list, so the insert never has to grow it.
    if (kept != 0) (void)runs_insert_sorted_locked(store, meta);
    // Tells scans in progress to look up their remaining candidates again. Those still waiting to
    // open a member then end with COLD_SCAN_CHANGED.
    store->list_generation++;
    record_count_drop_locked(store, selected_records);
    // The listed counts went out and the kept count comes in. Three runs of 1000, 1000 and 500
    // with 300 pruned references lower the total by 2500 and raise it by 2200.
    store->record_count += kept;
    store->next_run_seq = std::max(store->next_run_seq, new_seq + 1);
  }
  // The files go after the entries have left the list. A scan that already opened one can finish,
  // since an unlinked file stays readable through its open descriptor.
  for (uint32_t m = 0; m < member_count; m++)
    unlink_run(store, members[m].run_seq);
  (void)cold_dir_sync(store);
  // The number of entries the list lost: merging 5 runs into one gives 4, and 5 when nothing was
  // kept.
  return kept != 0 ? int(member_count) - 1 : int(member_count);
}

// Takes every run for which drop(run) holds out of the list, lowering the record count and the bad-run count,
// and raises the generation when any left. Their run seqs go to *removed; false (nothing taken) when the working
// array cannot be allocated. The caller holds the list lock and deletes the files after releasing it.
template <typename Drop>
bool runs_take_out_locked(IndexColdStore* store, Drop drop, MallocPtr<uint64_t>* removed, uint32_t* removed_count) {
  *removed_count = 0;
  *removed = malloc_array<uint64_t>(store->run_count);
  if (*removed == nullptr) return false;
  uint32_t kept = 0;
  // Packs the survivors towards the front in their old order, so the list stays sorted without a
  // new sort. From A, B, C with B dropped, C moves to slot 1 and the count becomes 2.
  for (uint32_t i = 0; i < store->run_count; i++) {
    const ColdRunMeta& run = store->runs[i];
    if (drop(run)) {
      removed->get()[(*removed_count)++] = run.run_seq;
      record_count_drop_locked(store, run.count);
      if (run.bad != 0 && store->bad_runs != 0) store->bad_runs--;
      continue;
    }
    if (kept != i) store->runs[kept] = run;
    kept++;
  }
  store->run_count = kept;
  if (*removed_count != 0) store->list_generation++;
  return true;
}

// To be called without the list lock, after the entries are gone. The whole batch shares one
// directory sync, and the early return for 0 also covers a removed array that was never allocated.
uint32_t unlink_runs_and_sync(const IndexColdStore* store, const MallocPtr<uint64_t>& removed, uint32_t count) {
  if (count == 0) return 0;
  for (uint32_t i = 0; i < count; i++)
    unlink_run(store, removed.get()[i]);
  (void)cold_dir_sync(store);
  return count;
}

// Drops the runs that lie wholly at or above seq and reports whether any remaining run still
// reaches it. At seq 100, a run 100..150 goes, 50..99 stays, and 80..120 stays and sets the
// straddle flag. A seq of 0 removes nothing.
uint32_t cold_prune_at_or_above_inner(IndexColdStore* store, uint64_t seq, int* straddles) {
  int straddle = 0;
  MallocPtr<uint64_t> removed;
  uint32_t removed_count = 0;
  if (seq != 0) {
    std::lock_guard<std::mutex> guard(store->list_lock);
    if (!runs_take_out_locked(
            store, [seq](const ColdRunMeta& run) { return run.min_seq >= seq; }, &removed, &removed_count)) {
      straddle = 1;  // nothing deleted, and the caller must not assume a clean cut
    } else {
      for (uint32_t i = 0; i < store->run_count; i++)
        if (store->runs[i].max_seq >= seq) straddle = 1;
    }
  }
  if (straddles != nullptr) *straddles = straddle;
  return unlink_runs_and_sync(store, removed, removed_count);
}

// Rewrites one straddling run without its references at or above seq: 0 or -1.
int cold_rewrite_straddler(IndexColdStore* store, const ColdRunRef& run, uint64_t seq) {
  ColdRunHeader header;
  uint8_t* records = nullptr;
  if (cold_read_member(store, run, &header, &records, false) != 0) return -1;
  MallocPtr<uint8_t> owned(records);
  const uint32_t rs = store->ref_size;
  uint64_t kept = 0;
  for (uint64_t i = 0; i < header.record_count; i++) {
    const uint8_t* rec = records + i * rs;
    if (cold_rec_seq(store, rec) < seq) {
      // Filters inside the buffer that was read. kept is never greater than i, so a move cannot
      // overwrite a record that has not been examined yet.
      if (kept != i) memmove(records + kept * rs, rec, rs);
      kept++;
    }
  }
  // The range in the list promised references below seq but the file has none, so the entry and
  // the file are removed and no empty run is written.
  if (kept == 0) {
    {
      std::lock_guard<std::mutex> guard(store->list_lock);
      int64_t at = runs_find_seq_locked(store, run.run_seq);
      if (at >= 0) {
        record_count_drop_locked(store, store->runs[at].count);
        runs_remove_at_locked(store, uint32_t(at));
      }
      store->list_generation++;
    }
    unlink_run(store, run.run_seq);
    return cold_dir_sync(store) == 0 ? 0 : -1;
  }
  ColdRunMeta meta;
  // Uses the same run seq, so the rename replaces the old file in one step. Until the entry is
  // swapped below, the list still describes the old content; scans are held off meanwhile by
  // active_rewrites, which cold_retain_below_inner raised.
  if (cold_write_run_ex(store, run.run_seq, records, kept, &meta, COLD_WRITE_REWRITE, true) != 0) return -1;
  // Test stage 2 stops here, with the new file in place and the list still holding the old entry.
  if (cold_test_rewrite_crash_stage() == 2) return -1;
  int synced = cold_dir_sync(store);
  {
    std::lock_guard<std::mutex> guard(store->list_lock);
    int64_t at = runs_find_seq_locked(store, run.run_seq);
    if (at >= 0) {
      // Takes off the old entry's count before its replacement adds its own, so the total changes
      // by the number of references cut away.
      record_count_drop_locked(store, store->runs[at].count);
      runs_remove_at_locked(store, uint32_t(at));
    }
    store->record_count += meta.count;
    // The entry just removed left room for its replacement.
    (void)runs_insert_sorted_locked(store, meta);
  }
  // The list is updated even when the directory sync failed, because the file under that name is
  // already the new one. The failure is still returned to the caller.
  return synced == 0 ? 0 : -1;
}

int cold_retain_below_inner(IndexColdStore* store, uint64_t seq, uint64_t limit) {
  int straddles = 0;
  (void)cold_prune_at_or_above_inner(store, seq, &straddles);
  if (straddles == 0) return 0;
  uint64_t cap = g_rewrite_cap.load();
  // The test cap can only tighten the limit, where 0 means unlimited. With a cap of 1000, a limit
  // of 0 becomes 1000 and a limit of 500 stays.
  if (cap != 0 && (limit == 0 || limit > cap)) limit = cap;
  MallocPtr<ColdRunRef> straddlers;
  uint32_t straddler_count = 0;
  {
    std::lock_guard<std::mutex> guard(store->list_lock);
    // Checks for damage, bad runs and the size limit all come before the first rewrite, so a
    // refusal here leaves the straddling runs as they were. The runs wholly at or above seq have
    // been pruned by then.
    if (store->damage_count != 0) return -1;
    straddlers = malloc_array<ColdRunRef>(store->run_count);
    if (straddlers == nullptr) return -1;
    uint64_t total = 0;
    for (uint32_t i = 0; i < store->run_count; i++) {
      const ColdRunMeta& run = store->runs[i];
      // A run straddles when seq lies after its first reference and not beyond its last. For seq
      // 100, 80..100 qualifies, while 80..99 does not.
      if (!(run.min_seq < seq && seq <= run.max_seq)) continue;
      if (run.bad != 0) return -1;
      straddlers.get()[straddler_count++] = run_ref(run);
      total += run.count;
    }
    if (limit != 0 && total > limit) return -1;
    // While this is above 0, a scan fails at the start of its next batch. A rewrite changes a file
    // under an unchanged name, so a scan could otherwise pair the old entry with the new content.
    store->active_rewrites++;
    store->list_generation++;
  }
  int rc = 0;
  // Stops at the first failure. Runs rewritten before it stay rewritten, and the lowering of
  // active_rewrites below is still reached.
  for (uint32_t i = 0; i < straddler_count && rc == 0; i++)
    rc = cold_rewrite_straddler(store, straddlers.get()[i], seq);
  std::lock_guard<std::mutex> guard(store->list_lock);
  if (store->active_rewrites != 0) store->active_rewrites--;
  store->list_generation++;
  return rc;
}

uint32_t cold_prune_below_inner(IndexColdStore* store, uint64_t seq) {
  uint64_t saved_floor;
  {
    std::lock_guard<std::mutex> guard(store->list_lock);
    // With a damaged floor nothing is pruned; cold_truncate_inner is where that state is cleared.
    if (store->floor_damaged != 0 || seq == 0) return 0;
    saved_floor = store->prune_floor;
  }
  // The floor is saved before any run is deleted, so runs do not vanish under a floor that was not
  // recorded. A seq at or below the saved floor needs no new save.
  if (seq > saved_floor && cold_floor_store(store, seq) != 0) {
    // Copied first, because the calls that follow may change errno before the message is built.
    int err = errno;
    store->floor_save_failures.fetch_add(1, std::memory_order_relaxed);
    ledger_log_message(LOG_LEVEL_WARN, COLD_LOG_COMPONENT, "cold_floor_persist_failed",
                       "[index-cold] %s: cannot save the prune floor %llu (%s); pruning only below the saved floor "
                       "%llu -- cold runs above it stay on disk until this succeeds\n",
                       store->dir, static_cast<unsigned long long>(seq), strerror(err),
                       static_cast<unsigned long long>(saved_floor));
    if (saved_floor == 0) return 0;
    // Falls back to what is already saved. If 500 cannot be stored over a floor of 300, only runs
    // ending at or before 300 are deleted.
    seq = saved_floor;
  }
  MallocPtr<uint64_t> removed;
  uint32_t removed_count = 0;
  {
    // The test is inclusive: at seq 500 a run 400..500 goes, while 400..501 stays whole until
    // compaction drops its pruned references.
    std::lock_guard<std::mutex> guard(store->list_lock);
    if (!runs_take_out_locked(
            store, [seq](const ColdRunMeta& run) { return run.max_seq <= seq; }, &removed, &removed_count))
      return 0;
    // max keeps the floor from moving back when a caller passes a lower seq. Scans compare against
    // it to tell a pruned run from one that was merged or rewritten.
    store->prune_floor = std::max(store->prune_floor, seq);
  }
  return unlink_runs_and_sync(store, removed, removed_count);
}

// Unlinks every run file at or below the highest seq listed at open (every one when the listing failed): false
// when the directory cannot be listed.
bool cold_sweep_unlisted_locked(IndexColdStore* store) {
  DIR* dir = opendir(store->dir);
  if (dir == nullptr) return false;
  const uint64_t highest = store->highest_listed_at_open;
  for (;;) {
    struct dirent* de = readdir(dir);
    if (de == nullptr) break;
    uint64_t seq = 0;
    // The parser reads 29 characters, so shorter names are turned away first. Longer names that
    // begin like a run file are matched too and fall under the same seq test.
    if (strlen(de->d_name) < COLD_RUN_NAME_LEN || !cold_run_name_parse(de->d_name, &seq)) continue;
    // Files with a higher seq appeared after the store was opened, so they are not part of the
    // damage found then and are left alone.
    if (seq <= highest) (void)unlinkat(dirfd(dir), de->d_name, 0);
  }
  closedir(dir);
  return true;
}

void cold_truncate_inner(IndexColdStore* store) {
  {
    // Held over the unlinks as well, so no scan can look up an entry whose file is already gone.
    // Opening files is done under the same lock.
    std::lock_guard<std::mutex> guard(store->list_lock);
    for (uint32_t i = 0; i < store->run_count; i++)
      unlink_run(store, store->runs[i].run_seq);
    store->list_generation++;
    store->run_count = 0;
    store->record_count = 0;
    store->bad_runs = 0;
    // A damaged floor is replaced by 0, and the mark is cleared only if that value reached the
    // disk.
    if (store->floor_damaged != 0) {
      store->prune_floor = 0;
      if (cold_floor_store(store, 0) == 0) store->floor_damaged = 0;
    }
    // The damage count blocks every scan, so it is lowered only after the sweep could list the
    // directory. A floor that is still damaged keeps it at 1.
    if (store->damage_count != 0 && cold_sweep_unlisted_locked(store))
      store->damage_count = store->floor_damaged != 0 ? 1 : 0;
  }
  (void)cold_dir_sync(store);
}

bool cold_store_usable(const IndexColdStore* store) { return store != nullptr && store->open.load() != 0; }

}  // namespace

// ------------------------------------------------------------------------------------------------------------
// The descriptor budget.

uint32_t cold_fd_acquire(uint32_t want) {
  ColdFdBudget& b = g_fd_budget;
  std::unique_lock<std::mutex> lock(b.lock);
  // Waits only when nothing at all is free. The predicate is evaluated again after each wake-up,
  // so a spurious one or a descriptor taken by another scan just continues the wait until the
  // deadline.
  if (b.held >= b.budget.load()) {
    auto deadline = std::chrono::system_clock::now() + std::chrono::milliseconds(COLD_FD_WAIT_MS);
    b.freed.wait_until(lock, deadline, [&b] { return b.held < b.budget.load(); });
  }
  uint32_t budget = b.budget.load();
  // Covers the timeout and a budget that was lowered below held, where budget - held would wrap
  // around.
  if (b.held >= budget) return 0;
  uint32_t grant = std::min(want, budget - b.held);
  b.held += grant;
  b.held_published.store(b.held);
  if (b.held > b.peak.load()) b.peak.store(b.held);
  return grant;
}

void cold_fd_release(uint32_t count) {
  if (count == 0) return;
  ColdFdBudget& b = g_fd_budget;
  {
    std::lock_guard<std::mutex> lock(b.lock);
    // Clamped at 0 so that releasing too many cannot wrap the unsigned count.
    b.held = count > b.held ? 0 : b.held - count;
    b.held_published.store(b.held);
  }
  // All waiters are woken because one release may free enough descriptors for several scans.
  b.freed.notify_all();
}

void ledger_cold_scan_fd_limits_set(uint32_t per_scan, uint32_t budget) {
  ColdFdBudget& b = g_fd_budget;
  // Both values are at least 1 and the share cannot exceed the budget: per_scan 64 with budget 16
  // becomes 16. Waiters are woken afterwards because a larger budget may let them proceed.
  budget = std::max<uint32_t>(budget, 1);
  {
    std::lock_guard<std::mutex> lock(b.lock);
    b.budget.store(budget);
    b.per_scan.store(std::min(std::max<uint32_t>(per_scan, 1), budget));
  }
  b.freed.notify_all();
}

uint32_t ledger_cold_scan_fds_per_scan(void) { return g_fd_budget.per_scan.load(); }
uint32_t ledger_cold_scan_fd_budget(void) { return g_fd_budget.budget.load(); }
uint32_t ledger_cold_scan_fds_in_use(void) { return g_fd_budget.held_published.load(); }
uint32_t ledger_cold_scan_fds_peak(void) { return g_fd_budget.peak.load(); }

uint32_t ledger_cold_scan_fds_peak_reset(void) {
  // Under the lock, so no grant can fall between reading held and storing it as the new peak.
  // Returns the peak of the period that just ended.
  std::lock_guard<std::mutex> lock(g_fd_budget.lock);
  return g_fd_budget.peak.exchange(g_fd_budget.held);
}

uint64_t ledger_cold_scan_fd_budget_exhausted_total(void) { return g_fd_budget.exhausted.load(); }

uint64_t ledger_cold_store_scan_list_changed(const IndexColdStore* store) {
  return store != nullptr ? store->scan_list_changed.load() : 0;
}

uint64_t ledger_cold_store_scan_failures(const IndexColdStore* store) {
  return store != nullptr ? store->scan_failures.load() : 0;
}

void ledger_cold_test_scan_selected_hook(ColdScanSelectedHook hook, void* context) {
  // The context is stored before the hook, so a scan that sees the new hook also finds its
  // context.
  g_scan_selected_context.store(context);
  g_scan_selected_hook.store(hook);
}

// ------------------------------------------------------------------------------------------------------------
// The scan.

int ledger_cold_store_scan(IndexColdStore* store, uint64_t after_seq, uint64_t upto_seq, const void* key,
                           ColdScanEmit emit, void* context) {
  // An unusable store gives -1 and not 0, because 0 would tell the caller that the tier was
  // searched in full. After -1 the caller may already have received some references through emit.
  if (!cold_store_usable(store) || emit == nullptr) return -1;
  ColdScanQuery q = {store, after_seq, upto_seq, nullptr, emit, context};
  ColdBloomProbe probe = {};
  // For a store without keys the key is ignored, and the scan emits all references in the seq
  // range.
  if (key != nullptr && store->key_len > 0) {
    q.key = static_cast<const uint8_t*>(key);
    cold_bloom_probe(q.key, store->key_len, &probe);
  }
  uint32_t share = std::max<uint32_t>(ledger_cold_scan_fds_per_scan(), 1);
  // Taken before the list lock, since the wait can last 20 ms and would otherwise block everyone
  // who needs the list.
  uint32_t grant = cold_fd_acquire(share);
  if (grant == 0) {
    cold_scan_budget_exhausted(store, false);
    return -1;
  }

  std::unique_lock<std::mutex> lock(store->list_lock);
  if (store->damage_count != 0) {
    uint32_t damage = store->damage_count;
    lock.unlock();
    cold_fd_release(grant);
    store->scan_failures.fetch_add(1, std::memory_order_relaxed);
    ledger_log_message(LOG_LEVEL_WARN, COLD_LOG_COMPONENT, "cold_scan_failed",
                       "[index-cold] %s: %u damaged run file(s) found at open -- every read of this tier falls back "
                       "to the segment scan until the query indexes are rebuilt\n",
                       store->dir, damage);
    return -1;
  }
  MallocPtr<ColdRunRef> candidates = malloc_array<ColdRunRef>(store->run_count);
  // Sized by the full share and not by the first grant, because a later batch can be granted more
  // than the first one got.
  MallocPtr<int> fds = malloc_array<int>(share);
  MallocPtr<ColdRunRef> opened_runs = malloc_array<ColdRunRef>(share);
  ColdScanFail fail = COLD_SCAN_OK;
  uint64_t fail_seq = 0;
  int fail_err = 0;
  if (candidates == nullptr || fds == nullptr || opened_runs == nullptr) {
    lock.unlock();
    cold_fd_release(grant);
    return cold_scan_fail(store, COLD_SCAN_VERIFY, 0, 0);
  }
  size_t candidate_count = 0;
  // Goes from the end of the sorted list, so runs with the highest min seq are scanned first.
  for (uint32_t i = store->run_count; i-- > 0;) {
    const ColdRunMeta& run = store->runs[i];
    if (run.max_seq <= after_seq || (upto_seq != 0 && run.min_seq > upto_seq)) continue;
    // A bloom filter can report a key that is absent but does not miss one that is present, so a
    // run without a match can be skipped.
    if (q.key != nullptr && run.has_bloom != 0 && !cold_bloom_match(run.bloom, probe)) continue;
    // Comes after the range and bloom tests, so a bad run fails just those scans that would need
    // it.
    if (run.bad != 0) {
      fail = COLD_SCAN_VERIFY;
      fail_seq = run.run_seq;
      break;
    }
    candidates.get()[candidate_count++] = run_ref(run);
  }
  // Read under the same lock as the candidates. As long as it is unchanged, the batches below can
  // open files without looking the runs up again.
  const uint64_t generation = store->list_generation;
  if (fail == COLD_SCAN_OK && candidate_count == 0) {
    lock.unlock();
    cold_fd_release(grant);
    return 0;
  }
  ColdScanSelectedHook hook = g_scan_selected_hook.load();
  if (fail == COLD_SCAN_OK && hook != nullptr) {
    // The hook must run unlocked so that a test can change the list at this point; the changes
    // then show up through the generation.
    lock.unlock();
    hook(store, g_scan_selected_context.load());
    lock.lock();
  }

  size_t next = 0;
  while (fail == COLD_SCAN_OK) {
    // List lock held here.
    uint32_t opened = 0;
    if (store->active_rewrites != 0) {
      fail = COLD_SCAN_CHANGED;
      fail_seq = 0;
    }
    // Opens up to grant runs while holding the list lock. Maintenance takes a run off the list
    // under this lock before unlinking it, so a run found in the list still has its file, and an
    // open descriptor outlives the unlink.
    while (fail == COLD_SCAN_OK && next < candidate_count && opened < grant) {
      const ColdRunRef& c = candidates.get()[next++];
      if (store->list_generation != generation) {
        int64_t at = runs_find_locked(store, c.min_seq, c.run_seq);
        if (at < 0) {
          if (store->prune_floor >= c.max_seq) continue;  // pruned: its references are gone for good
          fail = COLD_SCAN_CHANGED;
          fail_seq = c.run_seq;
          break;
        }
        const ColdRunMeta& now = store->runs[at];
        // A rewritten run can keep both its min seq and its run seq, so the lookup alone would
        // accept it. Its max seq or count shows that it has changed.
        if (now.max_seq != c.max_seq || now.count != c.count) {
          fail = COLD_SCAN_CHANGED;
          fail_seq = c.run_seq;
          break;
        }
        if (now.bad != 0) {
          fail = COLD_SCAN_VERIFY;
          fail_seq = c.run_seq;
          break;
        }
      }
      char path[COLD_RUN_PATH_MAX];
      cold_run_path(store, c.run_seq, path);
      int fd = open(path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        fail = COLD_SCAN_OPEN;
        fail_seq = c.run_seq;
        fail_err = errno;
        ledger_fd_exhausted_note(fail_err);
        break;
      }
      fds.get()[opened] = fd;
      opened_runs.get()[opened++] = c;
    }
    // Released before the runs are read, so slow reads and the emit callback do not hold up the
    // list. cold_mark_bad also takes this lock and would deadlock otherwise.
    lock.unlock();
    // Returns what the batch did not use, for instance 60 of 64 when four runs were left. grant is
    // then zeroed so that the release at the end does not return it again.
    cold_fd_release(grant - opened);
    grant = 0;
    for (uint32_t k = 0; k < opened; k++) {
      int fd = fds.get()[k];
      // After a failure the remaining runs are not scanned, but their descriptors are still
      // closed.
      if (fail == COLD_SCAN_OK) {
        const ColdRunRef& run = opened_runs.get()[k];
        ColdRunScan outcome = cold_scan_run(q, fd);
        if (outcome != COLD_RUN_SCANNED) {
          fail = COLD_SCAN_VERIFY;
          fail_seq = run.run_seq;
          if (outcome == COLD_RUN_BAD) cold_mark_bad(store, run.min_seq, run.run_seq);
        }
      }
      close(fd);
    }
    cold_fd_release(opened);
    if (fail != COLD_SCAN_OK || next >= candidate_count) break;
    // By now all descriptors of the previous batch are back. A scan holds none while it waits
    // here, so scans cannot block one another by each keeping a part of the budget.
    grant = cold_fd_acquire(uint32_t(std::min<size_t>(share, candidate_count - next)));
    if (grant == 0) {
      cold_scan_budget_exhausted(store, true);
      return -1;
    }
    lock.lock();
  }
  // Still locked only when the candidate loop failed on a bad run and the batch loop was not
  // entered. In that case the first grant is also still held and is returned next.
  if (lock.owns_lock()) lock.unlock();
  cold_fd_release(grant);
  return fail == COLD_SCAN_OK ? 0 : cold_scan_fail(store, fail, fail_seq, fail_err);
}

// ------------------------------------------------------------------------------------------------------------
// Maintenance entry points.

int ledger_cold_store_compact(IndexColdStore* store, uint64_t small_below, uint64_t max_records) {
  if (!cold_store_usable(store)) return 0;
  // Does not wait: if other maintenance holds the lock, the call returns 0 as if there were
  // nothing to merge. The other entry points block until they get it.
  std::unique_lock<std::mutex> maint(store->maint_lock, std::try_to_lock);
  if (!maint.owns_lock()) return 0;
  ColdBudgetExempt exempt;
  return cold_compact_inner(store, small_below, max_records);
}

uint32_t ledger_cold_store_prune_at_or_above(IndexColdStore* store, uint64_t seq, int* straddles) {
  if (!cold_store_usable(store)) {
    // The output is set on this path too, so the caller never reads an uninitialised flag.
    if (straddles != nullptr) *straddles = 0;
    return 0;
  }
  std::lock_guard<std::mutex> maint(store->maint_lock);
  ColdBudgetExempt exempt;
  return cold_prune_at_or_above_inner(store, seq, straddles);
}

int ledger_cold_store_retain_below(IndexColdStore* store, uint64_t seq, uint64_t limit) {
  // A seq of 0 is refused with -1, unlike in the prunes, where it does nothing and returns 0.
  if (!cold_store_usable(store) || seq == 0) return -1;
  std::lock_guard<std::mutex> maint(store->maint_lock);
  ColdBudgetExempt exempt;
  return cold_retain_below_inner(store, seq, limit);
}

uint32_t ledger_cold_store_prune_below(IndexColdStore* store, uint64_t seq) {
  if (!cold_store_usable(store)) return 0;
  std::lock_guard<std::mutex> maint(store->maint_lock);
  ColdBudgetExempt exempt;
  return cold_prune_below_inner(store, seq);
}

void ledger_cold_store_truncate(IndexColdStore* store) {
  if (!cold_store_usable(store)) return;
  std::lock_guard<std::mutex> maint(store->maint_lock);
  ColdBudgetExempt exempt;
  cold_truncate_inner(store);
}

void ledger_cold_test_rewrite_cap(uint64_t cap) { g_rewrite_cap.store(cap); }
