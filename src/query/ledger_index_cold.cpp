// The index cold store: run-file and prune-floor codecs, the paced run writer, opening and recovering a tier,
// appending spilled references as new runs, damage marks and the statistics.
// Invariant: a run file reaches its final name only by a rename of a completely written temporary file, and
// the run list holds exactly the runs whose headers, blooms and sizes checked out (or that this process wrote);
// anything else found at open is counted as damage, which makes every read of the tier refuse.
// Callers: engine open and shutdown, the index builder's spill writer, and ledger_index_cold_scan.cpp.
#include "query/ledger_index_cold.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "foundation/ledger_crc32.h"
#include "foundation/ledger_crypto.h"
#include "foundation/ledger_durable.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_status.h"
#include "planning/ledger_io_stats.h"
#include "query/ledger_index_cold_internal.h"

namespace {

constexpr uint64_t COLD_WRITE_CALL_MAX = 64ULL << 20;
constexpr uint64_t COLD_WRITEBACK_WINDOW = 0x400000;
constexpr uint32_t COLD_DROP_SITE_PACED_WRITEBACK = 6;
constexpr uint32_t COLD_RUN_LIST_INITIAL = 8;
constexpr size_t COLD_OPEN_LIST_INITIAL = 64;
constexpr uint32_t COLD_OPEN_WORKERS_MAX = 8;
constexpr size_t COLD_OPEN_FILES_PER_WORKER = 64;
// One read of this size gets the header and, when there is one, the bloom that follows it, so a
// run is checked at open with a single pread and its records are never touched.
constexpr size_t COLD_OPEN_READ_BYTES = COLD_RUN_HEADER_BYTES + COLD_BLOOM_BYTES;
constexpr uint32_t COLD_OPEN_RETRY_ROUNDS = 3;
constexpr uint64_t COLD_OPEN_RETRY_WINDOW_NS = 3000000000ULL;
constexpr useconds_t COLD_OPEN_RETRY_SLEEP_US = 20000;

// Test seam: set only by tests, read by every durable rewrite.
std::atomic<int> g_rewrite_crash_stage{0};

// The buffers here come from malloc, calloc and realloc, so they must go back through free; the
// default deleter would call delete on them, which is undefined.
struct FreeDeleter {
  void operator()(void* p) const { free(p); }
};
using MallocBytes = std::unique_ptr<uint8_t, FreeDeleter>;

// ------------------------------------------------------------------------------------------------------------
// Sorting: key bytes by memcmp, then the seq field.

int cold_rec_cmp(const void* a, const void* b, void* context) {
  // The context is the argument that qsort_r passes through. It supplies the key and seq offsets,
  // so one comparator serves every record layout.
  const IndexColdStore* store = static_cast<const IndexColdStore*>(context);
  const uint8_t* ra = static_cast<const uint8_t*>(a);
  const uint8_t* rb = static_cast<const uint8_t*>(b);
  int c = memcmp(ra + store->key_offset, rb + store->key_offset, store->key_len);
  if (c != 0) return c;
  uint64_t sa = cold_rec_seq(store, ra);
  uint64_t sb = cold_rec_seq(store, rb);
  // Two 64-bit values are compared rather than subtracted, because a difference cut down to int
  // could have the wrong sign or be zero for unequal values.
  return sa < sb ? -1 : (sa > sb ? 1 : 0);
}

// Grows by doubling from 8, so needing a ninth slot makes room for 16. On failure neither the list
// nor its capacity changes, and the caller can go on using the old array. The caller holds
// list_lock, since realloc may move the entries.
int runs_reserve_locked(IndexColdStore* store, uint32_t need) {
  if (need <= store->run_capacity) return 0;
  uint32_t capacity = store->run_capacity == 0 ? COLD_RUN_LIST_INITIAL : store->run_capacity;
  while (capacity < need) {
    // Without this test a capacity of 2147483648 would double to 0 and the loop would never end.
    if (capacity > UINT32_MAX / 2) return -1;
    capacity *= 2;
  }
  void* grown = realloc(store->runs, size_t(capacity) * sizeof(ColdRunMeta));
  if (grown == nullptr) return -1;
  store->runs = static_cast<ColdRunMeta*>(grown);
  store->run_capacity = capacity;
  return 0;
}

// ------------------------------------------------------------------------------------------------------------
// The paced writer: write calls of at most 64 MiB that never cross the next 4 MiB write-back point; each full
// window is synced, dropped from the page cache and charged to the bulk write budget.

struct ColdPacedWriter {
  IndexColdStore* store;  // counts the windows
  int fd;
  // Bytes written so far, which is also the file offset, as the writer starts on an empty file and
  // only appends.
  uint64_t pos;
  // Start of the bytes not yet forced to disk. It never passes pos, and between two cold_put calls
  // the gap is less than one window.
  uint64_t writeback_from;
};

// The order matters: the kernel drops only clean pages, so the write-back has to finish before the
// DONTNEED advice can free the range. The start of the window moves on only after the write-back
// succeeded.
int cold_writeback_window(ColdPacedWriter* w) {
  uint64_t length = w->pos - w->writeback_from;
  if (ledger_io_force_writeback(w->fd, w->writeback_from, length) != 0) return -1;
  (void)posix_fadvise(w->fd, off_t(w->writeback_from), off_t(length), POSIX_FADV_DONTNEED);
  ledger_io_drop_test_observe(w->fd, w->writeback_from, length, COLD_DROP_SITE_PACED_WRITEBACK);
  ledger_io_drop_note(COLD_DROP_SITE_PACED_WRITEBACK, length);
  ledger_io_bulk_budget_wait(length);
  w->writeback_from = w->pos;
  w->store->paced_windows.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

// The window carries over from one call to the next, so header, bloom, tags and records share
// windows as one stream. A file of 10 MiB is forced out at 4 MiB and 8 MiB, and its last 2 MiB are
// left to the caller. Short writes are taken as progress and the rest is tried again.
int cold_put(ColdPacedWriter* w, const uint8_t* data, uint64_t length) {
  while (length > 0) {
    uint64_t room = w->writeback_from + COLD_WRITEBACK_WINDOW - w->pos;  // > 0: a full window is flushed below
    uint64_t chunk = std::min({length, COLD_WRITE_CALL_MAX, room});
    ssize_t n = write(w->fd, data, size_t(chunk));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // A write of zero bytes makes no progress and sets no errno. Treating it as an I/O error keeps
    // the loop from spinning and gives the caller an error to report.
    if (n == 0) {
      errno = EIO;
      return -1;
    }
    ledger_io_bytes_add(IO_CLASS_QIDX_COLD, uint64_t(n));
    w->pos += uint64_t(n);
    data += n;
    length -= uint64_t(n);
    if (w->pos - w->writeback_from >= COLD_WRITEBACK_WINDOW && cold_writeback_window(w) != 0) return -1;
  }
  return 0;
}

// Draws the random start of a run's nonces; group g later uses this value plus g. On every failure
// errno is set here, also for a short read, where getrandom itself leaves it alone.
int cold_nonce_base(uint64_t* out) {
  uint8_t bytes[8];
  ssize_t n;
  do {
    n = getrandom(bytes, sizeof bytes, 0);
  } while (n < 0 && errno == EINTR);
  if (n != ssize_t(sizeof bytes)) {
    if (n >= 0) errno = EIO;
    return -1;
  }
  *out = get_u64le(bytes);
  // Zero is what the header of an unsealed run holds in this field, so it is not handed out. The
  // draw fails instead of being repeated.
  if (*out == 0) {
    errno = EIO;
    return -1;
  }
  return 0;
}

// ------------------------------------------------------------------------------------------------------------
// Directories and the prune floor.

int cold_mkdir_p(const char* path) {
  size_t length = strlen(path);
  if (length == 0 || length >= COLD_PATH_MAX) {
    errno = ENAMETOOLONG;
    return -1;
  }
  char buf[COLD_PATH_MAX];
  memcpy(buf, path, length + 1);
  // Starting at 1 keeps a leading slash from being cut to an empty path. For "/a/b" the loop makes
  // "/a" at i = 2 and "/a/b" at i = 4, where the terminator counts as the end of the last part. A
  // directory that already exists is no error.
  for (size_t i = 1; i <= length; i++) {
    if (buf[i] != '/' && buf[i] != '\0') continue;
    if (buf[i - 1] == '/') continue;  // repeated slash
    char saved = buf[i];
    buf[i] = '\0';
    if (mkdir(buf, 0755) != 0 && errno != EEXIST) return -1;
    buf[i] = saved;
  }
  return 0;
}

// Missing is kept apart from corrupt because a new, empty tier has no floor file yet, while a file
// that is there but cannot be used is damage.
enum ColdFloorLoad { COLD_FLOOR_OK = 0, COLD_FLOOR_MISSING = 1, COLD_FLOOR_CORRUPT = 2 };

void cold_floor_path(const IndexColdStore* store, const char* suffix, char out[COLD_RUN_PATH_MAX]) {
  snprintf(out, COLD_RUN_PATH_MAX, "%s/prune.floor%s", store->dir, suffix);
}

// Layout: magic at 0, version at 4, floor at 8, and at 16 a CRC over the 16 bytes before it. The
// output is written only when everything matches, so the caller's value stands in the other two
// cases.
ColdFloorLoad cold_floor_load(const IndexColdStore* store, uint64_t* floor) {
  char path[COLD_RUN_PATH_MAX];
  cold_floor_path(store, "", path);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  // Only ENOENT means there is no file. Any other error leaves the floor unknown, and the tier
  // must not then be taken for a new one.
  if (fd < 0) return errno == ENOENT ? COLD_FLOOR_MISSING : COLD_FLOOR_CORRUPT;
  uint8_t buf[COLD_FLOOR_BYTES];
  ssize_t n = ledger_pread_full(fd, buf, sizeof buf, 0);
  close(fd);
  if (n != ssize_t(sizeof buf) || get_u32le(buf) != COLD_FLOOR_MAGIC || get_u32le(buf + 4) != COLD_FLOOR_VERSION ||
      get_u32le(buf + 16) != wal_crc32(buf, 16))
    return COLD_FLOOR_CORRUPT;
  *floor = get_u64le(buf + 8);
  return COLD_FLOOR_OK;
}

// ------------------------------------------------------------------------------------------------------------
// Opening: the header load of one listed file, run by the caller and up to seven short-lived workers.

enum ColdOpenState : int { COLD_OPEN_GOOD = 0, COLD_OPEN_DAMAGED = 1, COLD_OPEN_TRANSIENT = 2 };

// One per listed file. The entries are moved by realloc and cleared with memset, so the struct and
// ColdRunMeta must stay plain data without constructors or owned pointers.
struct ColdOpenEntry {
  uint64_t run_seq;
  int state;
  // The errno of the last load, kept here because errno belongs to the thread that ran the load,
  // which may be a worker that has ended by the time the outcome is logged.
  int err;
  uint64_t file_bytes;
  uint64_t header_bytes_read;
  ColdRunMeta meta;
};

// Errors that can pass without the file changing, such as a lack of descriptors or memory. Any
// other error, ENOENT included, is counted as damage at once and not retried.
bool cold_errno_transient(int err) {
  return err == EINTR || err == EIO || err == EAGAIN || err == ENOMEM || err == ENFILE || err == EMFILE;
}

// Sets the state on every path, so it can be called again for a retry. It writes only to its own
// entry and reads the store, which lets several threads run it on different entries without a
// lock.
void load_run_header(const IndexColdStore* store, ColdOpenEntry* entry) {
  entry->err = 0;
  char path[COLD_RUN_PATH_MAX];
  cold_run_path(store, entry->run_seq, path);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    entry->err = errno;
    ledger_fd_exhausted_note(entry->err);
    entry->state = cold_errno_transient(entry->err) ? COLD_OPEN_TRANSIENT : COLD_OPEN_DAMAGED;
    return;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    entry->err = errno;
    entry->state = COLD_OPEN_TRANSIENT;
    close(fd);
    return;
  }
  uint64_t size = uint64_t(st.st_size);
  // From here on damaged is the default: each plain return below leaves it so, and the state turns
  // good only after the last check.
  entry->state = COLD_OPEN_DAMAGED;
  if (size < COLD_RUN_HEADER_BYTES) {
    close(fd);
    return;
  }
  uint8_t buf[COLD_OPEN_READ_BYTES];
  // A small run without a bloom can be shorter than the buffer, so the read is limited to the file
  // size. The checks below decide whether enough bytes came back.
  size_t want = size_t(std::min<uint64_t>(size, sizeof buf));
  ssize_t n = ledger_pread_full(fd, buf, want, 0);
  // Saved before close, which may overwrite errno.
  int read_err = errno;
  close(fd);
  if (n < 0) {
    entry->err = read_err;
    entry->state = cold_errno_transient(read_err) ? COLD_OPEN_TRANSIENT : COLD_OPEN_DAMAGED;
    return;
  }
  entry->header_bytes_read += uint64_t(n);
  ColdRunHeader header;
  if (size_t(n) < COLD_RUN_HEADER_BYTES || !cold_header_check(store, buf, &header)) return;
  // The number in the header must agree with the one in the file name, or a valid file copied or
  // renamed to another number would pass as that run.
  if (header.run_seq != entry->run_seq) return;
  bool has_bloom = header.bloom_bytes == COLD_BLOOM_BYTES;
  if (has_bloom && (size_t(n) < COLD_OPEN_READ_BYTES ||
                    wal_crc32(buf + COLD_RUN_HEADER_BYTES, COLD_BLOOM_BYTES) != header.bloom_crc))
    return;
  // An exact match finds both a cut-off file and one with extra bytes. The records are not read at
  // open, so their CRC is not tested here.
  if (cold_header_file_bytes(header) != size) return;
  entry->state = COLD_OPEN_GOOD;
  entry->file_bytes = size;
  ColdRunMeta& meta = entry->meta;
  meta.run_seq = header.run_seq;
  meta.min_seq = header.min_seq;
  meta.max_seq = header.max_seq;
  meta.count = header.record_count;
  meta.has_bloom = has_bloom ? 1 : 0;
  meta.bad = 0;
  if (has_bloom)
    memcpy(meta.bloom, buf + COLD_RUN_HEADER_BYTES, COLD_BLOOM_BYTES);
  else
    memset(meta.bloom, 0, COLD_BLOOM_BYTES);
}

// Answers the number of threads (the caller included) that loaded headers.
uint32_t cold_load_headers_parallel(const IndexColdStore* store, ColdOpenEntry* entries, size_t n) {
  // One thread for each full 64 files, at least 1 and at most 8: 63 files are loaded by the caller
  // alone, 200 files by 3 threads, and 512 or more by 8.
  uint32_t workers =
      uint32_t(std::min<size_t>(COLD_OPEN_WORKERS_MAX, std::max<size_t>(1, n / COLD_OPEN_FILES_PER_WORKER)));
  // Each index is handed out once, so no two threads share an entry. Relaxed order is enough
  // because the joins below make the workers' writes visible to the caller.
  std::atomic<size_t> next{0};
  auto cold_open_worker = [&]() {
    for (;;) {
      size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= n) return;
      load_run_header(store, &entries[i]);
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(workers - 1);
  for (uint32_t w = 1; w < workers; w++) {
    try {
      threads.emplace_back(cold_open_worker);
    } catch (...) {
      // A worker that cannot be started is simply not used.
    }
  }
  // The caller takes indexes too, so every file is loaded even if no worker could be started.
  cold_open_worker();
  // The workers use the counter and the arguments by reference, so they must be finished before
  // this function returns.
  for (std::thread& t : threads)
    t.join();
  return uint32_t(threads.size()) + 1;
}

// Retries the files that failed with a transient error, for at most 3 s and 3 rounds, and logs the outcome.
void cold_retry_transient(const IndexColdStore* store, ColdOpenEntry* entries, size_t n, uint64_t first_pass_ns) {
  std::vector<size_t> transient;
  for (size_t i = 0; i < n; i++)
    if (entries[i].state == COLD_OPEN_TRANSIENT) transient.push_back(i);
  if (transient.empty()) return;
  // The window counts from the end of the first pass, so a slow first pass over many files does
  // not use up the time for retries.
  uint64_t deadline_ns = first_pass_ns + COLD_OPEN_RETRY_WINDOW_NS;
  for (uint32_t round = 0; round < COLD_OPEN_RETRY_ROUNDS; round++) {
    if (ledger_mono_ns() >= deadline_ns) break;
    bool any = false;
    usleep(COLD_OPEN_RETRY_SLEEP_US);
    for (size_t i : transient) {
      // An earlier round may have settled this file as good or damaged; either answer is final.
      if (entries[i].state != COLD_OPEN_TRANSIENT) continue;
      if (ledger_mono_ns() >= deadline_ns) break;
      load_run_header(store, &entries[i]);
      // Stays false once no file tried in this round is still transient, which ends the rounds
      // early.
      any = any || entries[i].state == COLD_OPEN_TRANSIENT;
    }
    if (!any) break;
  }
  // Counts every file that did not turn good, also one whose retry found real damage, since the
  // caller treats both as damaged.
  uint32_t still = 0;
  int last_err = 0;
  for (size_t i : transient) {
    if (entries[i].state == COLD_OPEN_GOOD) continue;
    still++;
    if (entries[i].err != 0) last_err = entries[i].err;
  }
  ledger_log_message(still != 0 ? LOG_LEVEL_WARN : LOG_LEVEL_INFO, COLD_LOG_COMPONENT, "cold_open_transient",
                     "[index-cold] %s: %u run file(s) could not be read on the first try; %u still failing after %u "
                     "retries (last: %s)%s\n",
                     store->dir, uint32_t(transient.size()), still, COLD_OPEN_RETRY_ROUNDS,
                     last_err != 0 ? strerror(last_err) : "-", still != 0 ? " -- counted as damaged" : "");
}

// Runs with both store locks held by the open. It lists the directory, loads the headers, then
// fills and sorts the run list. If the listing fails part way it returns with no runs loaded,
// because a partial list would silently hide records.
void recover_runs(IndexColdStore* store) {
  DIR* dir = opendir(store->dir);
  if (dir == nullptr) {
    int err = errno;
    store->damage_count++;
    // All ones means that the highest run number on disk is not known.
    store->highest_listed_at_open = ~uint64_t(0);
    ledger_log_message(LOG_LEVEL_WARN, COLD_LOG_COMPONENT, "cold_open_damaged",
                       "[index-cold] %s: cannot list the cold tier (%s); treating it as damaged -- reads fail closed "
                       "until the query indexes are rebuilt\n",
                       store->dir, strerror(err));
    return;
  }
  std::unique_ptr<ColdOpenEntry, FreeDeleter> entries;
  size_t n = 0, capacity = 0;
  uint64_t highest = 0;
  const char* listing_error = nullptr;
  bool listing_failed = false;
  for (;;) {
    // readdir answers null both at the end and on an error; only errno tells them apart, so it has
    // to be cleared before each call.
    errno = 0;
    struct dirent* de = readdir(dir);
    if (de == nullptr) {
      if (errno != 0) {
        listing_error = strerror(errno);
        listing_failed = true;
      }
      break;
    }
    const char* name = de->d_name;
    size_t length = strlen(name);
    // Leftovers of writes that never reached their rename, of runs as well as of the floor file.
    // Since every such name is removed, no writer may be at work in this directory while the tier
    // is opened.
    if (length > 4 && strcmp(name + length - 4, ".tmp") == 0) {
      (void)unlinkat(dirfd(dir), name, 0);
      continue;
    }
    uint64_t seq = 0;
    // Names that are not run files, prune.floor among them, are passed over and do not count as
    // damage.
    if (length != COLD_RUN_NAME_LEN || !cold_run_name_parse(name, &seq)) continue;
    if (n == capacity) {
      size_t grown_capacity = capacity == 0 ? COLD_OPEN_LIST_INITIAL : capacity * 2;
      // After a successful realloc the old pointer is already gone, so it is released without a
      // free before the new one is taken over. After a failure the smart pointer still owns the
      // old block.
      void* grown = realloc(entries.get(), grown_capacity * sizeof(ColdOpenEntry));
      if (grown == nullptr) {
        listing_error = "out of memory";
        break;
      }
      (void)entries.release();
      entries.reset(static_cast<ColdOpenEntry*>(grown));
      capacity = grown_capacity;
    }
    memset(&entries.get()[n], 0, sizeof(ColdOpenEntry));
    entries.get()[n++].run_seq = seq;
    // Taken from the name before the header is checked, so damaged files count as well.
    highest = std::max(highest, seq);
  }
  closedir(dir);
  if (listing_error != nullptr) {
    store->damage_count++;
    store->highest_listed_at_open = listing_failed ? ~uint64_t(0) : highest;
    if (highest != ~uint64_t(0)) store->next_run_seq = std::max(store->next_run_seq, highest + 1);
    ledger_log_message(LOG_LEVEL_WARN, COLD_LOG_COMPONENT, "cold_open_damaged",
                       "[index-cold] %s: run listing incomplete (%s); treating the tier as damaged -- reads fail "
                       "closed until the query indexes are rebuilt\n",
                       store->dir, listing_error);
    return;
  }
  store->highest_listed_at_open = highest;
  // New runs are numbered above every listed file, also a damaged one, so a later rename cannot
  // replace it. With files 3 and 7 the next number is 8. The first test keeps the largest 64-bit
  // number from wrapping to 0.
  if (highest != ~uint64_t(0) && highest + 1 > store->next_run_seq) store->next_run_seq = highest + 1;

  ColdOpenEntry* list = entries.get();
  store->open_workers.store(cold_load_headers_parallel(store, list, n), std::memory_order_relaxed);
  cold_retry_transient(store, list, n, ledger_mono_ns());

  uint32_t damaged = 0;
  for (size_t i = 0; i < n; i++) {
    ColdOpenEntry& entry = list[i];
    store->open_stats.header_bytes_read += entry.header_bytes_read;
    // A run that finds no room in the list counts as damage too: leaving it out quietly would make
    // reads miss its records.
    if (entry.state != COLD_OPEN_GOOD || runs_reserve_locked(store, store->run_count + 1) != 0) {
      damaged++;
      continue;
    }
    store->runs[store->run_count++] = entry.meta;
    store->record_count += entry.meta.count;
    store->open_stats.run_bytes += entry.file_bytes;
  }
  // readdir gives no useful order, while the binary searches and the lowest-seq answer depend on a
  // list sorted by min_seq and then run_seq.
  if (store->run_count > 1) {
    std::sort(store->runs, store->runs + store->run_count,
              [](const ColdRunMeta& a, const ColdRunMeta& b) { return run_meta_cmp(a, b) < 0; });
    store->full_sorts.fetch_add(1, std::memory_order_relaxed);
  }
  store->damage_count += damaged;
  store->open_stats.runs_loaded = store->run_count;
  store->open_stats.damaged_at_open = store->damage_count;
  if (damaged != 0)
    ledger_log_message(LOG_LEVEL_WARN, COLD_LOG_COMPONENT, "cold_open_damaged",
                       "[index-cold] %s: %u run file(s) failed header/bloom/size checks at open; every read of this "
                       "tier fails closed (segment scan) until the query indexes are rebuilt\n",
                       store->dir, damaged);
}

// Frees the list of an earlier open, so runs must be null or a list from this code when this is
// called. The other fields go back to their starting values, with run numbers beginning at 1.
void cold_store_reset(IndexColdStore* store) {
  free(store->runs);
  memset(store->dir, 0, sizeof store->dir);
  store->storage_key = nullptr;
  store->ref_size = store->seq_offset = store->key_offset = store->key_len = 0;
  store->runs = nullptr;
  store->run_count = store->run_capacity = 0;
  store->next_run_seq = 1;
  store->record_count = store->prune_floor = store->list_generation = 0;
  store->active_rewrites = 0;
  store->scan_list_changed.store(0);
  for (uint32_t c = 0; c < 3; c++) {
    store->write_bytes[c].store(0);
    store->write_runs[c].store(0);
  }
  store->spill_skipped.store(0);
  store->scan_failures.store(0);
  store->damage_count = 0;
  store->floor_damaged = 0;
  store->floor_save_failures.store(0);
  store->highest_listed_at_open = 0;
  store->bad_runs = 0;
  // Opening forgets the hook, so it has to be set after the open, not before.
  store->bad_hook = nullptr;
  store->bad_hook_context = nullptr;
  store->open_stats = {};
  store->open.store(0);
}

// The lock is held only to take a number and later to insert the finished run, so readers of the
// list do not wait for the disk.
int cold_append_run_write(IndexColdStore* store, const uint8_t* refs, uint64_t count) {
  uint64_t run_seq;
  {
    std::lock_guard<std::mutex> guard(store->list_lock);
    // Taking the number before the write gives two appends at the same time different file names.
    // A failed write leaves a gap in the numbers, which does no harm.
    run_seq = store->next_run_seq++;
  }
  ColdRunMeta meta;
  // The durable flag is off, so there is no fdatasync before the rename. Success means that the
  // run is complete and listed, not that it has reached stable storage.
  if (cold_write_run_ex(store, run_seq, refs, count, &meta, COLD_WRITE_SPILL, false) != 0) return -1;
  std::lock_guard<std::mutex> guard(store->list_lock);
  // On failure the file stays on disk and the next open lists it.
  if (runs_insert_sorted_locked(store, meta) != 0) return -1;
  store->record_count += meta.count;
  store->next_run_seq = std::max(store->next_run_seq, run_seq + 1);
  return 0;
}

}  // namespace

// ------------------------------------------------------------------------------------------------------------
// Codecs and helpers shared with the scan and maintenance file.

void cold_header_encode(const ColdRunHeader& h, uint8_t out[COLD_RUN_HEADER_BYTES]) {
  // Bytes that belong to no field are written as zero, so the header CRC covers defined content.
  // The offsets used here and in cold_header_decode are the file format and must change together.
  memset(out, 0, COLD_RUN_HEADER_BYTES);
  put_u32le(out + COLD_HDR_MAGIC, h.magic);
  put_u16le(out + COLD_HDR_VERSION, h.version);
  put_u16le(out + COLD_HDR_FLAGS, h.flags);
  put_u32le(out + COLD_HDR_RECORD_SIZE, h.record_size);
  put_u32le(out + COLD_HDR_COUNT, h.record_count);
  put_u64le(out + COLD_HDR_RUN_SEQ, h.run_seq);
  put_u64le(out + COLD_HDR_MIN_SEQ, h.min_seq);
  put_u64le(out + COLD_HDR_MAX_SEQ, h.max_seq);
  put_u32le(out + COLD_HDR_BLOOM_BYTES, h.bloom_bytes);
  put_u32le(out + COLD_HDR_RECORDS_CRC, h.records_crc);
  put_u32le(out + COLD_HDR_BLOOM_CRC, h.bloom_crc);
  put_u32le(out + COLD_HDR_HEADER_CRC, h.header_crc);
  put_u64le(out + COLD_HDR_NONCE_BASE, h.nonce_base);
  put_u32le(out + COLD_HDR_PER_GROUP, h.per_group);
  put_u32le(out + COLD_HDR_GROUP_COUNT, h.group_count);
}

// Only translates bytes into fields. Nothing is checked, so values from disk must go through
// cold_header_check before they are used.
void cold_header_decode(const uint8_t in[COLD_RUN_HEADER_BYTES], ColdRunHeader* h) {
  h->magic = get_u32le(in + COLD_HDR_MAGIC);
  h->version = get_u16le(in + COLD_HDR_VERSION);
  h->flags = get_u16le(in + COLD_HDR_FLAGS);
  h->record_size = get_u32le(in + COLD_HDR_RECORD_SIZE);
  h->record_count = get_u32le(in + COLD_HDR_COUNT);
  h->run_seq = get_u64le(in + COLD_HDR_RUN_SEQ);
  h->min_seq = get_u64le(in + COLD_HDR_MIN_SEQ);
  h->max_seq = get_u64le(in + COLD_HDR_MAX_SEQ);
  h->bloom_bytes = get_u32le(in + COLD_HDR_BLOOM_BYTES);
  h->records_crc = get_u32le(in + COLD_HDR_RECORDS_CRC);
  h->bloom_crc = get_u32le(in + COLD_HDR_BLOOM_CRC);
  h->header_crc = get_u32le(in + COLD_HDR_HEADER_CRC);
  h->nonce_base = get_u64le(in + COLD_HDR_NONCE_BASE);
  h->per_group = get_u32le(in + COLD_HDR_PER_GROUP);
  h->group_count = get_u32le(in + COLD_HDR_GROUP_COUNT);
}

uint32_t cold_header_crc(const uint8_t in[COLD_RUN_HEADER_BYTES]) {
  uint8_t copy[COLD_RUN_HEADER_BYTES];
  memcpy(copy, in, sizeof copy);
  // A CRC cannot cover its own value, so the field counts as zero. The result is the same before
  // and after the CRC is put in, which lets the writer and the check share this function.
  put_u32le(copy + COLD_HDR_HEADER_CRC, 0);
  return wal_crc32(copy, sizeof copy);
}

// Makes the associated data that ties each sealed group to its header. The writer calls this while
// nonce_base and header_crc are still zero, so a field filled in later must lie inside the zeroed
// range; otherwise the finished header would give other bytes and the tags would not match.
void cold_header_seal_ad(const uint8_t in[COLD_RUN_HEADER_BYTES], uint8_t out[COLD_RUN_HEADER_BYTES]) {
  memcpy(out, in, COLD_RUN_HEADER_BYTES);
  memset(out + COLD_HDR_AD_ZERO_FROM, 0, COLD_HDR_AD_ZERO_TO - COLD_HDR_AD_ZERO_FROM);
}

uint64_t cold_header_file_bytes(const ColdRunHeader& h) {
  // The casts come before the products because 32 bits are too few: 200,000,000 records of 64
  // bytes are 12.8 GB. The parts are header, bloom, tags and records, so a new section in the
  // writer has to be added here as well.
  return COLD_RUN_HEADER_BYTES + uint64_t(h.bloom_bytes) + uint64_t(COLD_SEAL_TAG_BYTES) * cold_header_groups(h) +
         uint64_t(h.record_count) * h.record_size;
}

// The output is filled in before the checks, so it must be ignored when the answer is false. The
// CRC is tested before flags and counts, which means the later tests see the values the writer
// stored.
bool cold_header_check(const IndexColdStore* store, const uint8_t raw[COLD_RUN_HEADER_BYTES], ColdRunHeader* out) {
  cold_header_decode(raw, out);
  if (out->magic != COLD_RUN_MAGIC || out->version != COLD_RUN_VERSION || out->record_size != store->ref_size)
    return false;
  if (out->header_crc != cold_header_crc(raw)) return false;
  if ((out->flags & COLD_FLAG_RESERVED) != 0) return false;
  // Within the bits of COLD_FLAG_SEALED a run must not carry COLD_FLAG_SEAL_LOW alone; such a
  // half-set mark is refused rather than read as sealed or plain.
  if ((out->flags & COLD_FLAG_SEALED) == COLD_FLAG_SEAL_LOW) return false;
  if (out->bloom_bytes != 0 && out->bloom_bytes != COLD_BLOOM_BYTES) return false;
  if (cold_header_sealed(*out)) {
    // Has to come before the division below.
    if (out->per_group == 0) return false;
    // Rounds up, in 64 bits so that the sum cannot wrap. With 256 per group, 1000 records give
    // 1255 / 256 = 4 groups.
    uint64_t groups = (uint64_t(out->record_count) + out->per_group - 1) / out->per_group;
    if (groups != out->group_count) return false;
  }
  return true;
}

// One hash of the key yields all probes by double hashing: probe k uses h + k * step. Writer and
// readers must get the same bits, so changing the start value, the multiplier or the step would
// make the blooms already on disk deny keys they hold.
void cold_bloom_probe(const uint8_t* key, uint32_t key_len, ColdBloomProbe* out) {
  uint64_t h = 0x14650FB0739D0383ULL;
  for (uint32_t i = 0; i < key_len; i++)
    h = (h ^ key[i]) * 0x100000001B3ULL;
  // The lowest bit is set so that the step is odd and never zero; a zero step would put all probes
  // on the same bit.
  uint64_t step = (h >> 32) | 1;
  for (uint32_t k = 0; k < COLD_BLOOM_HASHES; k++) {
    uint64_t v = h + k * step;
    // The low three bits choose the bit and the next ones the byte: 43 gives byte 5 and mask 8.
    // Masking instead of a modulo needs COLD_BLOOM_BYTES to be a power of two.
    out->byte[k] = uint16_t((v >> 3) & (COLD_BLOOM_BYTES - 1));
    out->mask[k] = uint8_t(1u << (v & 7));
  }
}

// Twenty digits hold the largest 64-bit number, so all names have the same length, which the
// parser relies on, and sort in number order.
void cold_run_path(const IndexColdStore* store, uint64_t run_seq, char out[COLD_RUN_PATH_MAX]) {
  snprintf(out, COLD_RUN_PATH_MAX, "%s/run-%020llu.crun", store->dir, static_cast<unsigned long long>(run_seq));
}

// Looks at fixed positions and does not test what follows the suffix, so the caller checks the
// length first. A shorter name stops at its terminator, which is not a digit. The output is set
// only on success.
bool cold_run_name_parse(const char* name, uint64_t* seq) {
  if (strncmp(name, "run-", 4) != 0) return false;
  uint64_t value = 0;
  for (int i = 4; i < 24; i++) {
    char c = name[i];
    if (c < '0' || c > '9') return false;
    uint64_t digit = uint64_t(c - '0');
    // Twenty digits can exceed 64 bits. For 18446744073709551616 the value before the last digit
    // is 1844674407370955161, above the limit of 1844674407370955160 for a final 6, so the name is
    // refused.
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  if (strncmp(name + 24, ".crun", 5) != 0) return false;
  *seq = value;
  return true;
}

int cold_write_run_ex(IndexColdStore* store, uint64_t run_seq, const uint8_t* records, uint64_t count,
                      ColdRunMeta* meta_out, uint32_t write_class, bool durable) {
  const uint32_t rs = store->ref_size;
  // The header stores the count in 32 bits, and write_class is an index into the counters, so both
  // are limited before anything is allocated. An empty run is refused too, as it would have no
  // lowest or highest seq.
  if (records == nullptr || count == 0 || count > UINT32_MAX || write_class > COLD_WRITE_REWRITE) {
    errno = EINVAL;
    return -1;
  }
  size_t record_bytes = size_t(count) * rs;
  // Sorting and sealing both change the bytes in place, so they work on a copy and the caller's
  // records stay as they were.
  MallocBytes copy(static_cast<uint8_t*>(malloc(record_bytes)));
  if (copy == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  uint8_t* recs = copy.get();
  memcpy(recs, records, record_bytes);
  const bool keyed = store->key_len > 0;
  // Without a key there is nothing to sort by, so the records keep the caller's order and the run
  // gets neither the sorted flag nor a bloom.
  if (keyed) qsort_r(recs, size_t(count), rs, cold_rec_cmp, store);

  ColdRunHeader h = {};
  h.magic = COLD_RUN_MAGIC;
  h.version = COLD_RUN_VERSION;
  h.flags = keyed ? COLD_FLAG_SORTED : 0;
  h.record_size = rs;
  h.record_count = uint32_t(count);
  h.run_seq = run_seq;
  h.min_seq = UINT64_MAX;
  for (uint64_t i = 0; i < count; i++) {
    uint64_t seq = cold_rec_seq(store, recs + i * rs);
    h.min_seq = std::min(h.min_seq, seq);
    h.max_seq = std::max(h.max_seq, seq);
  }
  // Taken over the sorted records before they are sealed, so for a sealed run the CRC can only be
  // compared after decryption.
  h.records_crc = wal_crc32(recs, record_bytes);
  uint8_t bloom[COLD_BLOOM_BYTES] = {};
  if (keyed) {
    for (uint64_t i = 0; i < count; i++) {
      ColdBloomProbe probe;
      cold_bloom_probe(recs + i * rs + store->key_offset, store->key_len, &probe);
      for (uint32_t k = 0; k < COLD_BLOOM_HASHES; k++)
        bloom[probe.byte[k]] |= probe.mask[k];
    }
    h.bloom_bytes = COLD_BLOOM_BYTES;
    h.bloom_crc = wal_crc32(bloom, sizeof bloom);
  }

  uint8_t raw[COLD_RUN_HEADER_BYTES];
  MallocBytes tags;
  if (store->storage_key != nullptr) {
    uint64_t nonce_base = 0;
    if (cold_nonce_base(&nonce_base) != 0) return -1;
    h.flags |= COLD_FLAG_SEALED;
    h.per_group = COLD_SEAL_GROUP_RECORDS;
    h.group_count = uint32_t((count + COLD_SEAL_GROUP_RECORDS - 1) / COLD_SEAL_GROUP_RECORDS);
    tags.reset(static_cast<uint8_t*>(calloc(h.group_count, COLD_SEAL_TAG_BYTES)));
    if (tags == nullptr) {
      errno = ENOMEM;
      return -1;
    }
    // The header must be final here except for nonce_base and header_crc, since it goes into the
    // tag of each group. Any other field set after this point would break the match.
    cold_header_encode(h, raw);
    uint8_t ad[COLD_RUN_HEADER_BYTES];
    cold_header_seal_ad(raw, ad);
    // Each group has its own nonce and tag, so it can be opened without the rest of the run. The
    // last group may be smaller, and its real size is what gets sealed.
    for (uint32_t g = 0; g < h.group_count; g++) {
      uint64_t first = uint64_t(g) * COLD_SEAL_GROUP_RECORDS;
      uint64_t in_group = std::min<uint64_t>(COLD_SEAL_GROUP_RECORDS, count - first);
      if (ledger_crypto_seal_in_place(store->storage_key, COLD_SEAL_LABEL, run_seq, nonce_base + g, ad, sizeof ad,
                                      recs + first * rs, size_t(in_group * rs),
                                      tags.get() + size_t(g) * COLD_SEAL_TAG_BYTES) != 0) {
        errno = EIO;
        return -1;
      }
    }
    h.nonce_base = nonce_base;
  }
  cold_header_encode(h, raw);
  // The CRC comes last because it covers all other fields. It is patched into the encoded bytes,
  // and h.header_crc stays zero.
  put_u32le(raw + COLD_HDR_HEADER_CRC, cold_header_crc(raw));

  char path[COLD_RUN_PATH_MAX], tmp[COLD_RUN_PATH_MAX + 8];
  cold_run_path(store, run_seq, path);
  // The temporary name is in the same directory, as rename is atomic only within one file system,
  // and its suffix is what recovery looks for when it clears leftovers.
  snprintf(tmp, sizeof tmp, "%s.tmp", path);
  int fd = open(tmp, O_CREAT | O_TRUNC | O_RDWR | O_CLOEXEC, 0644);
  if (fd < 0) {
    ledger_fd_exhausted_note(errno);
    return -1;
  }
  ColdPacedWriter writer = {store, fd, 0, 0};
  // This order is the file layout. The first failure stops the chain, and its errno is kept for
  // the caller.
  bool ok = cold_put(&writer, raw, sizeof raw) == 0 && (!keyed || cold_put(&writer, bloom, sizeof bloom) == 0) &&
            (h.group_count == 0 || cold_put(&writer, tags.get(), uint64_t(h.group_count) * COLD_SEAL_TAG_BYTES) == 0) &&
            cold_put(&writer, recs, record_bytes) == 0;
  // Starts writing the last, partly filled window without waiting for it. The result is ignored
  // because this only speeds things up; the durable path below does its own sync.
  if (ok) (void)sync_file_range(fd, off_t(writer.writeback_from), 0, SYNC_FILE_RANGE_WRITE);
  if (ok && durable) {
    ok = ledger_sync_fd(fd, LEDGER_SYNC_FDATASYNC) == 0;
    if (ok && g_rewrite_crash_stage.load() == 1) {
      close(fd);  // the crash keeps the temporary file
      errno = EIO;
      return -1;
    }
  }
  // Closed before the rename because close can still report a write error, and a file with such an
  // error must not get its final name. The descriptor is then set to -1 so that the cleanup does
  // not close it twice.
  if (ok) {
    ok = close(fd) == 0;
    fd = -1;
  }
  // Replaces any file with the same run number. The directory is not synced here, even when
  // durable is set; a caller that needs the new name to survive a crash calls cold_dir_sync.
  if (ok) ok = rename(tmp, path) == 0;
  if (!ok) {
    // close and unlink may change errno, so the cause of the failure is put back after the
    // cleanup.
    int saved = errno;
    if (fd >= 0) close(fd);
    unlink(tmp);
    errno = saved;
    return -1;
  }
  store->write_bytes[write_class].fetch_add(writer.pos, std::memory_order_relaxed);
  store->write_runs[write_class].fetch_add(1, std::memory_order_relaxed);
  meta_out->run_seq = run_seq;
  meta_out->min_seq = h.min_seq;
  meta_out->max_seq = h.max_seq;
  meta_out->count = count;
  meta_out->has_bloom = keyed ? 1 : 0;
  meta_out->bad = 0;
  memcpy(meta_out->bloom, bloom, COLD_BLOOM_BYTES);
  return 0;
}

// Writes the new floor beside the old one, syncs it and only then renames it, so a crash leaves
// either the old floor or the new one. If just the final directory sync fails, the answer is an
// error although the new file is already in place.
int cold_floor_store(IndexColdStore* store, uint64_t floor) {
  uint8_t buf[COLD_FLOOR_BYTES] = {};
  put_u32le(buf, COLD_FLOOR_MAGIC);
  put_u32le(buf + 4, COLD_FLOOR_VERSION);
  put_u64le(buf + 8, floor);
  put_u32le(buf + 16, wal_crc32(buf, 16));
  char path[COLD_RUN_PATH_MAX], tmp[COLD_RUN_PATH_MAX];
  cold_floor_path(store, "", path);
  cold_floor_path(store, ".tmp", tmp);
  int fd = open(tmp, O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  int rc = ledger_pwrite_full(fd, buf, sizeof buf, 0);
  if (rc == 0) rc = ledger_sync_fd(fd, LEDGER_SYNC_FSYNC);
  int saved = errno;
  if (close(fd) != 0 && rc == 0) {
    rc = -1;
    saved = errno;
  }
  if (rc == 0 && rename(tmp, path) != 0) {
    rc = -1;
    saved = errno;
  }
  if (rc != 0) {
    unlink(tmp);
    errno = saved;
    return -1;
  }
  return cold_dir_sync(store);
}

int cold_dir_sync(const IndexColdStore* store) { return ledger_fsync_dir(store->dir); }

// Orders by lowest seq; the run number breaks ties, so two different runs never compare as equal.
int run_meta_cmp(const ColdRunMeta& a, const ColdRunMeta& b) {
  if (a.min_seq != b.min_seq) return a.min_seq < b.min_seq ? -1 : 1;
  if (a.run_seq != b.run_seq) return a.run_seq < b.run_seq ? -1 : 1;
  return 0;
}

// Finds the first entry not below the probe and then tests it for equality. Only the two fields
// that run_meta_cmp reads are set in the probe, so a further field in the ordering must be set
// here too.
int64_t runs_find_locked(const IndexColdStore* store, uint64_t min_seq, uint64_t run_seq) {
  ColdRunMeta probe;
  probe.min_seq = min_seq;
  probe.run_seq = run_seq;
  uint32_t lo = 0, hi = store->run_count;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (run_meta_cmp(store->runs[mid], probe) < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo < store->run_count && run_meta_cmp(store->runs[lo], probe) == 0) return lo;
  return -1;
}

// Goes through the whole list because it is sorted by min_seq first, which puts the run numbers in
// no useful order.
int64_t runs_find_seq_locked(const IndexColdStore* store, uint64_t run_seq) {
  for (uint32_t i = 0; i < store->run_count; i++)
    if (store->runs[i].run_seq == run_seq) return i;
  return -1;
}

int runs_insert_sorted_locked(IndexColdStore* store, const ColdRunMeta& meta) {
  // Room is made before anything moves, so a failure leaves the list untouched.
  if (runs_reserve_locked(store, store->run_count + 1) != 0) return -1;
  uint32_t n = store->run_count;
  uint32_t at = n;
  // A run that sorts at the end, the usual place for newer references, skips the search and the
  // move. Inserting min_seq 25 among 10, 20 and 30 ends with lo = 2, and only the last entry moves
  // up.
  if (n != 0 && run_meta_cmp(meta, store->runs[n - 1]) < 0) {
    uint32_t lo = 0, hi = n;  // first entry sorting strictly after meta
    while (lo < hi) {
      uint32_t mid = lo + (hi - lo) / 2;
      if (run_meta_cmp(store->runs[mid], meta) <= 0)
        lo = mid + 1;
      else
        hi = mid;
    }
    at = lo;
    memmove(&store->runs[at + 1], &store->runs[at], size_t(n - at) * sizeof(ColdRunMeta));
  }
  store->runs[at] = meta;
  store->run_count = n + 1;
  return 0;
}

// The index must be below run_count. Only the list changes; record_count and bad_runs are left for
// the caller to adjust.
void runs_remove_at_locked(IndexColdStore* store, uint32_t index) {
  memmove(&store->runs[index], &store->runs[index + 1], size_t(store->run_count - index - 1) * sizeof(ColdRunMeta));
  store->run_count--;
}

// Answers true only for the first mark of a run, so bad_runs counts each run once however many
// reads fail on it. A run no longer in the list is ignored.
bool runs_mark_bad_locked(IndexColdStore* store, uint64_t min_seq, uint64_t run_seq) {
  int64_t i = runs_find_locked(store, min_seq, run_seq);
  if (i < 0 || store->runs[i].bad != 0) return false;
  store->runs[i].bad = 1;
  store->bad_runs++;
  return true;
}

void cold_mark_bad(IndexColdStore* store, uint64_t min_seq, uint64_t run_seq) {
  ColdBadRunHook hook = nullptr;
  void* context = nullptr;
  {
    std::lock_guard<std::mutex> guard(store->list_lock);
    if (!runs_mark_bad_locked(store, min_seq, run_seq)) return;
    hook = store->bad_hook;
    context = store->bad_hook_context;
  }
  // Called after the lock is released, because list_lock is not recursive and a hook that asks
  // this store for its damage count would deadlock. The hook can therefore still run just after it
  // was replaced, so its context must outlive such a call.
  if (hook != nullptr) hook(context);
}

int cold_test_rewrite_crash_stage(void) { return g_rewrite_crash_stage.load(); }

uint32_t ledger_cold_test_open_workers(const IndexColdStore* store) {
  return store != nullptr ? store->open_workers.load() : 0;
}

// ------------------------------------------------------------------------------------------------------------
// Public interface.

int ledger_cold_store_open(IndexColdStore* store, const char* cold_dir, const StorageKey* key, const char* kind,
                           uint32_t ref_size, uint32_t seq_offset, uint32_t key_offset, uint32_t key_len) {
  if (store == nullptr || cold_dir == nullptr || kind == nullptr || kind[0] == '\0' || ref_size == 0) return -1;
  // Added in 64 bits so that large offsets cannot wrap. The seq field takes 8 bytes: with records
  // of 40 bytes an offset of 32 is accepted and 33 is not. A key_len of 0 is allowed and gives
  // unsorted runs without blooms.
  if (uint64_t(seq_offset) + 8 > ref_size || uint64_t(key_offset) + key_len > ref_size) return -1;
  size_t dir_length = strlen(cold_dir);
  if (dir_length == 0 || dir_length >= COLD_PATH_MAX) return -1;
  // maint_lock is taken before list_lock; code that needs both must keep this order to avoid a
  // deadlock. Both are held until recovery is done, so an append that already sees the open flag
  // still waits for the finished list.
  std::lock_guard<std::mutex> maint(store->maint_lock);
  std::lock_guard<std::mutex> guard(store->list_lock);
  cold_store_reset(store);
  int n = snprintf(store->dir, sizeof store->dir, "%s/%s", cold_dir, kind);
  if (n < 0 || size_t(n) >= sizeof store->dir) return -1;
  // Only the pointer is kept, so the key must stay valid for as long as runs are written. A null
  // key means plain runs.
  store->storage_key = key;
  store->ref_size = ref_size;
  store->seq_offset = seq_offset;
  store->key_offset = key_offset;
  store->key_len = key_len;
  if (cold_mkdir_p(cold_dir) != 0) return -1;
  if (mkdir(store->dir, 0755) != 0 && errno != EEXIST) return -1;
  store->open.store(1);
  uint64_t started_ns = ledger_mono_ns();

  uint64_t floor = 0;
  ColdFloorLoad floor_state = cold_floor_load(store, &floor);
  if (floor_state == COLD_FLOOR_OK) store->prune_floor = floor;
  recover_runs(store);
  if (floor_state == COLD_FLOOR_CORRUPT) {
    store->damage_count++;
    store->floor_damaged = 1;
    ledger_log_message(LOG_LEVEL_WARN, COLD_LOG_COMPONENT, "cold_floor_damaged",
                       "[index-cold] %s: prune.floor is %s%s; every read of this tier fails closed until the query "
                       "indexes are rebuilt\n",
                       store->dir, "unreadable or corrupt", "");
  } else if (floor_state == COLD_FLOOR_MISSING) {
    // A missing floor is normal only in an empty tier, which gets a floor of 0. Beside runs or
    // other damage nobody can tell how far the tier was pruned, and assuming 0 could bring pruned
    // references back.
    if (store->run_count != 0 || store->damage_count != 0) {
      store->damage_count++;
      store->floor_damaged = 1;
      ledger_log_message(LOG_LEVEL_WARN, COLD_LOG_COMPONENT, "cold_floor_damaged",
                         "[index-cold] %s: prune.floor is %s%s; every read of this tier fails closed until the "
                         "query indexes are rebuilt\n",
                         store->dir, "missing", " beside existing runs");
    } else {
      (void)cold_floor_store(store, 0);
    }
  }
  store->open_stats.open_ns = ledger_mono_ns() - started_ns;
  // A damaged tier opens with success as well, so callers learn of damage from
  // ledger_cold_store_damaged and not from this result.
  return 0;
}

// Frees just the run list and clears the open flag. The directory, the counters and the hook keep
// their values until the next open resets them.
void ledger_cold_store_close(IndexColdStore* store) {
  if (store == nullptr) return;
  std::lock_guard<std::mutex> guard(store->list_lock);
  free(store->runs);
  store->runs = nullptr;
  store->run_count = 0;
  store->run_capacity = 0;
  store->open.store(0);
}

void ledger_cold_store_set_bad_hook(IndexColdStore* store, ColdBadRunHook hook, void* context) {
  if (store == nullptr) return;
  std::lock_guard<std::mutex> guard(store->list_lock);
  store->bad_hook = hook;
  store->bad_hook_context = context;
}

int ledger_cold_store_append_run(IndexColdStore* store, const void* refs, uint64_t count) {
  if (store == nullptr || store->open.load() == 0) return -1;
  if (count == 0) return 0;
  if (refs == nullptr) return -1;
  const uint8_t* records = static_cast<const uint8_t*>(refs);
  uint64_t floor;
  {
    std::lock_guard<std::mutex> guard(store->list_lock);
    floor = store->prune_floor;
  }
  // A floor of 0 means nothing was pruned, so no record needs to be tested.
  if (floor == 0) return cold_append_run_write(store, records, count);
  const uint32_t rs = store->ref_size;
  uint64_t kept = 0;
  // The floor itself counts as pruned. With a floor of 100, records 99, 100 and 101 leave one to
  // write and add two to spill_skipped. If none is left the append succeeds without a file.
  for (uint64_t i = 0; i < count; i++)
    if (cold_rec_seq(store, records + i * rs) > floor) kept++;
  if (kept != count) store->spill_skipped.fetch_add(count - kept, std::memory_order_relaxed);
  if (kept == 0) return 0;
  if (kept == count) return cold_append_run_write(store, records, count);
  // The first pass counted the survivors, so the buffer has exactly the right size, and the copy
  // below keeps their order.
  MallocBytes above(static_cast<uint8_t*>(malloc(size_t(kept) * rs)));
  if (above == nullptr) return -1;
  uint64_t at = 0;
  for (uint64_t i = 0; i < count; i++) {
    const uint8_t* record = records + i * rs;
    if (cold_rec_seq(store, record) > floor) memcpy(above.get() + (at++) * rs, record, rs);
  }
  return cold_append_run_write(store, above.get(), kept);
}

uint32_t ledger_cold_store_damaged(const IndexColdStore* store) {
  if (store == nullptr) return 0;
  IndexColdStore* s = const_cast<IndexColdStore*>(store);  // the list lock guards the counters
  std::lock_guard<std::mutex> guard(s->list_lock);
  // Adds runs marked bad since the open to the damage found by it. Anything above zero means that
  // the tier must not answer reads.
  return store->bad_runs + store->damage_count;
}

void ledger_cold_store_open_stats(const IndexColdStore* store, ColdOpenStats* out) {
  if (out == nullptr) return;
  if (store == nullptr) {
    *out = {};
    return;
  }
  IndexColdStore* s = const_cast<IndexColdStore*>(store);
  std::lock_guard<std::mutex> guard(s->list_lock);
  *out = store->open_stats;
}

uint64_t ledger_cold_store_record_count(IndexColdStore* store) {
  if (store == nullptr) return 0;
  std::lock_guard<std::mutex> guard(store->list_lock);
  return store->record_count;
}

uint32_t ledger_cold_store_run_count(IndexColdStore* store) {
  if (store == nullptr) return 0;
  std::lock_guard<std::mutex> guard(store->list_lock);
  return store->run_count;
}

uint64_t ledger_cold_store_bytes(IndexColdStore* store) {
  if (store == nullptr) return 0;
  std::lock_guard<std::mutex> guard(store->list_lock);
  // Worked out from the counts without touching the disk. It covers records and headers but not
  // blooms or seal tags, so it is lower than the space used when runs have those.
  return store->record_count * store->ref_size + uint64_t(COLD_RUN_HEADER_BYTES) * store->run_count;
}

uint64_t ledger_cold_store_min_seq(IndexColdStore* store) {
  if (store == nullptr) return 0;
  std::lock_guard<std::mutex> guard(store->list_lock);
  if (store->run_count == 0) return 0;
  // With a floor of 100 the answer is 101, even if the first run starts elsewhere, because a run
  // may still hold records at or below the floor. Without a floor the sorted list has the lowest
  // seq in its first entry.
  return store->prune_floor != 0 ? store->prune_floor + 1 : store->runs[0].min_seq;
}

uint64_t ledger_cold_store_max_seq(IndexColdStore* store) {
  if (store == nullptr) return 0;
  std::lock_guard<std::mutex> guard(store->list_lock);
  uint64_t max_seq = 0;
  // All runs are looked at because the list is sorted by lowest seq: with runs 1 to 90 and 50 to
  // 60 the highest seq is in the first one.
  for (uint32_t i = 0; i < store->run_count; i++)
    max_seq = std::max(max_seq, store->runs[i].max_seq);
  return max_seq;
}

uint64_t ledger_cold_store_write_bytes(const IndexColdStore* store, uint32_t write_class) {
  // The class is checked against the last valid one because it indexes the array; an unknown class
  // answers 0. The totals cover whole files, headers included, and only those that reached their
  // final name.
  return store != nullptr && write_class <= COLD_WRITE_REWRITE ? store->write_bytes[write_class].load() : 0;
}

uint64_t ledger_cold_store_write_runs(const IndexColdStore* store, uint32_t write_class) {
  return store != nullptr && write_class <= COLD_WRITE_REWRITE ? store->write_runs[write_class].load() : 0;
}

uint64_t ledger_cold_store_spill_skipped(const IndexColdStore* store) {
  return store != nullptr ? store->spill_skipped.load() : 0;
}

uint64_t ledger_cold_store_floor_persist_failures(const IndexColdStore* store) {
  return store != nullptr ? store->floor_save_failures.load() : 0;
}

uint64_t ledger_cold_test_paced_windows(const IndexColdStore* store) {
  return store != nullptr ? store->paced_windows.load() : 0;
}

uint64_t ledger_cold_test_full_sorts(const IndexColdStore* store) {
  return store != nullptr ? store->full_sorts.load() : 0;
}

void ledger_cold_test_rewrite_crash_stage(int stage) { g_rewrite_crash_stage.store(stage); }
