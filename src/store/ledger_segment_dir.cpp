// Segment directory: the table of loaded segments, its locks, its set-up from configuration, the boot scan that
// rebuilds it from the files (skipping and reserving damaged ones, re-sealing stranded ones) and closing.
// Invariant: entries stay in strictly ascending id order; an id that is present on disk but not loaded is
// reserved so that no new segment ever reuses it and no purge passes it.
// Callers: the engine's open and shutdown; every other segment file takes the locks defined here.
#include <errno.h>
#include <fcntl.h>
#include <dirent.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "foundation/ledger_crc32.h"
#include "foundation/ledger_durable.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_fault_seams.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_status.h"
#include "planning/ledger_io_stats.h"
#include "store/ledger_segment_internal.h"

using namespace seg;

namespace {

// Per thread: the locks this thread holds and its walk budget, whatever directory they are on.
struct ThreadLocks {
  // Counts nested read holds. segment_dir_walk_next gives up the lock only at depth 1, where one
  // unlock really releases it.
  uint32_t shared_depth;
  uint32_t append_depth;
  // Nanoseconds this thread may still spend stepping aside. Each segment_dir_read_lock_walk
  // refills it, and it can end below zero because the measured sleep is charged.
  int64_t walk_budget_ns;
  // Set only while the outermost read hold came from segment_dir_read_lock_walk; a plain read lock
  // never gives way in mid-walk.
  uint8_t walk;
};
thread_local ThreadLocks t_locks;

// 50 ms, which is at most about 500 steps of 100 us, so a steady stream of writers cannot hold a
// walker back for ever.
constexpr int64_t WALK_BUDGET_NS = 50000000;

void sleep_ns(uint64_t ns) {
  struct timespec ts;
  // tv_nsec must stay below one billion, so 1500000000 ns becomes 1 s and 500000000 ns. A signal
  // can end the sleep early, so callers must not count on the full time.
  ts.tv_sec = static_cast<time_t>(ns / 1000000000ULL);
  ts.tv_nsec = static_cast<long>(ns % 1000000000ULL);
  nanosleep(&ts, nullptr);
}

// Waits in 100 us steps while a writer is waiting, within the thread's walk budget.
void walk_step_aside(SegmentDirectory* dir) {
  while (dir->writer_waiting.load(std::memory_order_acquire) && t_locks.walk_budget_ns > 0) {
    dir->walk_yields.fetch_add(1, std::memory_order_relaxed);
    uint64_t t0 = ledger_mono_ns();
    sleep_ns(100000);
    t_locks.walk_budget_ns -= static_cast<int64_t>(ledger_mono_ns() - t0);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Locks.

int seg::make_dirs(const char* path) {
  char buf[256];
  size_t len = strlen(path);
  // Paths of 256 bytes or more are refused, since the terminator must fit in buf as well.
  if (len == 0 || len >= sizeof buf) return -1;
  memcpy(buf, path, len + 1);
  // Starts at 1 to skip a leading slash and runs through the terminator so that the last component
  // is made too: /a/b creates /a, then /a/b. A component that already exists is no error.
  for (size_t i = 1; i <= len; i++) {
    if (buf[i] == '/' || buf[i] == '\0') {
      char saved = buf[i];
      buf[i] = '\0';
      if (mkdir(buf, 0755) != 0 && errno != EEXIST) return -1;
      buf[i] = saved;
    }
  }
  return 0;
}

// A spin lock without recursion: a thread that already holds it would spin here for ever. The
// acquire pairs with the release store in append_unlock.
void seg::append_lock(SegmentDirectory* dir) {
  for (;;) {
    if (dir->append_lock.exchange(1, std::memory_order_acquire) == 0) break;
    // Waits with plain loads, which keep the cache line shared, and yields the CPU after 63 tries
    // in case the holder is not running.
    for (int spin = 0; spin < 63 && dir->append_lock.load(std::memory_order_relaxed); spin++) {
      __builtin_ia32_pause();
    }
    if (dir->append_lock.load(std::memory_order_relaxed)) sched_yield();
  }
  t_locks.append_depth++;
}

void seg::append_unlock(SegmentDirectory* dir) {
  t_locks.append_depth--;
  dir->append_lock.store(0, std::memory_order_release);
}

// Takes the append lock first and then only tries the table lock, so it never blocks on readers
// while holding up appends. Between tries it drops the append lock and sleeps 1 ms; after 2000
// tries, about 2 s or more, it returns -1 holding nothing. It does not set errno itself.
int seg::table_try_exclusive(SegmentDirectory* dir) {
  if (!dir->table_lock_init) {
    append_lock(dir);
    return 0;
  }
  // writer_waiting is what makes walkers step aside. It is raised only if this thread has no read
  // hold of its own, and it is a counter because several writers can wait at once.
  bool set_waiting = t_locks.shared_depth == 0;
  if (set_waiting) dir->writer_waiting.fetch_add(1, std::memory_order_acq_rel);
  int rc = -1;
  for (int attempt = 0; attempt < 2000; attempt++) {
    append_lock(dir);
    if (pthread_rwlock_trywrlock(&dir->table_lock) == 0) {
      rc = 0;
      break;
    }
    append_unlock(dir);
    sleep_ns(1000000);
  }
  if (set_waiting) dir->writer_waiting.fetch_sub(1, std::memory_order_acq_rel);
  return rc;
}

// Must follow a successful table_try_exclusive on the same thread. It tests the same init flag, so
// it releases exactly what was taken.
void seg::table_exclusive_release(SegmentDirectory* dir) {
  if (dir->table_lock_init) pthread_rwlock_unlock(&dir->table_lock);
  append_unlock(dir);
}

// May nest on one thread; each call needs its own segment_dir_read_unlock. If the lock was never
// initialised, both do nothing and the depth stays balanced.
void segment_dir_read_lock(SegmentDirectory* dir) {
  if (!dir || !dir->table_lock_init) return;
  pthread_rwlock_rdlock(&dir->table_lock);
  t_locks.shared_depth++;
}

// Read lock for long walks over the table: it lets waiting writers go first and marks the hold so
// that segment_dir_walk_next may release it between entries.
void segment_dir_read_lock_walk(SegmentDirectory* dir) {
  if (!dir || !dir->table_lock_init) return;
  t_locks.walk_budget_ns = WALK_BUDGET_NS;
  if (t_locks.shared_depth > 0 || t_locks.append_depth > 0) {
    // Stepping aside while holding anything could deadlock against this thread's own holds.
    pthread_rwlock_rdlock(&dir->table_lock);
    t_locks.shared_depth++;
    return;
  }
  walk_step_aside(dir);
  pthread_rwlock_rdlock(&dir->table_lock);
  if (t_locks.shared_depth == 0) t_locks.walk = 1;
  t_locks.shared_depth++;
}

void segment_dir_read_unlock(SegmentDirectory* dir) {
  if (!dir || !dir->table_lock_init) return;
  if (t_locks.shared_depth > 0) t_locks.shared_depth--;
  if (t_locks.shared_depth == 0) t_locks.walk = 0;
  pthread_rwlock_unlock(&dir->table_lock);
}

// Returns the index to visit next, perhaps after releasing and retaking the lock. Callers must
// then drop pointers into the table and compare the result with count again, since it can equal
// count.
uint32_t segment_dir_walk_next(SegmentDirectory* dir, uint32_t index) {
  if (!dir || !dir->table_lock_init || t_locks.shared_depth != 1 || !t_locks.walk || t_locks.append_depth != 0 ||
      t_locks.walk_budget_ns <= 0 || !dir->writer_waiting.load(std::memory_order_acquire) || index >= dir->count) {
    return index + 1;
  }
  // The place is kept by id, because entries may shift while the lock is free. If a walker at
  // index 3 with id 8 comes back to a table of 5, 9, it goes on at index 1.
  uint64_t id = dir->table[index].segment_id;
  pthread_rwlock_unlock(&dir->table_lock);
  walk_step_aside(dir);
  pthread_rwlock_rdlock(&dir->table_lock);
  uint32_t i = 0;
  while (i < dir->count && dir->table[i].segment_id <= id) i++;
  return i;
}

// ---------------------------------------------------------------------------------------------------------------
// Entries and reserved ids.

void seg::entry_unmap(SegmentEntry* e) {
  // Resetting the pointer and length makes a second call harmless, which entry_clear relies on.
  if (e->map) munmap(e->map, e->map_len);
  e->map = nullptr;
  e->map_len = 0;
}

// Releases the mapping, the descriptor and the lock, but leaves the file on disk alone. An unused
// entry must have fd -1, because 0 would be closed as a real descriptor. Nobody may hold the
// entry's lock.
void seg::entry_clear(SegmentEntry* e) {
  entry_unmap(e);
  if (e->fd >= 0) close(e->fd);
  if (e->lock_init) pthread_rwlock_destroy(&e->lock);
  e->segment_id = 0;
  e->fd = -1;
  e->count.store(0, std::memory_order_relaxed);
  e->lowest_seq = e->highest_seq = 0;
  e->not_appendable = e->seal_handed_off = e->encrypted = 0;
  e->writeback_off.store(0, std::memory_order_relaxed);
  e->write_out_off.store(0, std::memory_order_relaxed);
  e->sync_failed.store(0, std::memory_order_relaxed);
  e->seal_refusal_logged = 0;
  e->stamped_prefix = e->running_prefix = 0;
  e->prefix_intact = 0;
  e->prefix_max = 0;
  e->out_of_order_seen = e->bounds_trusted = e->unsorted = e->plain_write = 0;
  e->age_lowest_ts = e->age_highest_ts = 0;
  e->age_valid = 0;
  memset(&e->census, 0, sizeof e->census);
  e->census_valid = 0;
  e->lock_init = 0;
  e->path[0] = '\0';
}

// Hands the descriptor and mapping over to dst, which must be empty because its old ones are not
// released. The atomics and the lock rule out plain assignment, so a new field has to be added
// both here and in entry_clear.
void seg::entry_move(SegmentEntry* dst, SegmentEntry* src) {
  dst->segment_id = src->segment_id;
  dst->fd = src->fd;
  dst->map = src->map;
  dst->map_len = src->map_len;
  dst->count.store(src->count.load(std::memory_order_relaxed), std::memory_order_relaxed);
  dst->lowest_seq.store(src->lowest_seq.load());
  dst->highest_seq.store(src->highest_seq.load());
  dst->not_appendable = src->not_appendable;
  dst->seal_handed_off = src->seal_handed_off;
  dst->encrypted = src->encrypted;
  dst->writeback_off.store(src->writeback_off.load(std::memory_order_relaxed), std::memory_order_relaxed);
  dst->write_out_off.store(src->write_out_off.load(std::memory_order_relaxed), std::memory_order_relaxed);
  dst->sync_failed.store(src->sync_failed.load(std::memory_order_relaxed), std::memory_order_relaxed);
  dst->seal_refusal_logged = src->seal_refusal_logged;
  dst->stamped_prefix = src->stamped_prefix;
  dst->running_prefix = src->running_prefix;
  dst->prefix_intact = src->prefix_intact;
  dst->prefix_max = src->prefix_max;
  dst->out_of_order_seen = src->out_of_order_seen;
  dst->bounds_trusted = src->bounds_trusted;
  dst->unsorted = src->unsorted;
  dst->plain_write = src->plain_write;
  dst->age_lowest_ts = src->age_lowest_ts;
  dst->age_highest_ts = src->age_highest_ts;
  dst->age_valid = src->age_valid;
  dst->census = src->census;
  dst->census_valid = src->census_valid;
  // Locks are never moved: the destination gets a fresh one (nobody holds entry locks under exclusivity).
  dst->lock_init = pthread_rwlock_init(&dst->lock, nullptr) == 0;
  memcpy(dst->path, src->path, sizeof dst->path);
  // dst owns the mapping and descriptor now. Without these resets, entry_clear would unmap and
  // close them under it; as it is, the call just destroys src's lock and blanks the rest.
  src->map = nullptr;
  src->map_len = 0;
  src->fd = -1;
  entry_clear(src);
}

void seg::reserve_id(SegmentDirectory* dir, uint64_t id) {
  // Raised before the list is searched, so the id counts as seen even when the list is full.
  if (id > dir->highest_id_seen) dir->highest_id_seen = id;
  for (uint32_t i = 0; i < dir->reserved_count; i++) {
    if (dir->reserved_ids[i] == id) return;
  }
  if (dir->reserved_count >= SEGMENT_RESERVED_IDS_MAX) {
    // From here on the list is incomplete. segment_dir_scan checks this flag before deriving a
    // purge floor from it.
    dir->reserved_overflow = 1;
    return;
  }
  dir->reserved_ids[dir->reserved_count++] = id;
}

// The list is unsorted, so all of it is searched. With 9, 4, 7 reserved, asking from 5 gives 7 and
// asking from 10 gives 0, which means none.
uint64_t seg::lowest_reserved_at_or_above(const SegmentDirectory* dir, uint64_t id) {
  uint64_t best = 0;
  for (uint32_t i = 0; i < dir->reserved_count; i++) {
    uint64_t r = dir->reserved_ids[i];
    if (r >= id && (best == 0 || r < best)) best = r;
  }
  return best;
}

// ---------------------------------------------------------------------------------------------------------------
// Set-up.

int segment_dir_init(SegmentDirectory* dir, const char* segments_path, uint32_t max_segments, uint32_t pinned) {
  if (!dir) return -1;
  // Rebuilds the object in place, so every member starts from its initial value. Settings made
  // before this call are lost; the setters belong after it.
  std::destroy_at(dir);
  std::construct_at(dir);
  if (max_segments < 1 || max_segments > SEGMENT_TABLE_MAX) {
    ledger_log_message(LOG_LEVEL_ERROR, "seg", "segment_table_size_invalid", "[seg] max_segments=%u is outside 1..%u\n",
                       max_segments, SEGMENT_TABLE_MAX);
    return -1;
  }
  dir->table = new (std::nothrow) SegmentEntry[max_segments]();
  if (!dir->table) {
    ledger_log_message(LOG_LEVEL_ERROR, "seg", "segment_table_alloc_failed",
                       "[seg] cannot allocate the %u-slot segment table (%zu bytes)\n", max_segments,
                       static_cast<size_t>(max_segments) * sizeof(SegmentEntry));
    return -1;
  }
  // Zeroed entries would hold descriptor 0, which entry_clear would close; -1 marks them as having
  // no file.
  for (uint32_t i = 0; i < max_segments; i++) dir->table[i].fd = -1;
  dir->max_segments = max_segments;
  dir->pinned = pinned;
  snprintf(dir->path, sizeof dir->path, "%s", segments_path ? segments_path : "");
  dir->roll_records = SEGMENT_ROLL_DEFAULT;
  dir->headroom.store(max_segments);
  // 1 GiB of boot rewriting, the limit repair_stranded works against.
  dir->reseal_budget = 1073741824ULL;
  dir->active_index.store(0);
  dir->next_slot.store(1);
  // A failed initialisation does not fail the call. The flag stays 0, and the lock functions and
  // segment_dir_shutdown skip that lock.
  dir->table_lock_init = pthread_rwlock_init(&dir->table_lock, nullptr) == 0;
  dir->wb_mutex_init = pthread_mutex_init(&dir->wb_mutex, nullptr) == 0;
  dir->floor_mutex_init = pthread_mutex_init(&dir->floor_mutex, nullptr) == 0;
  return 0;
}

// With this on, segment_dir_scan leaves an empty directory without an append target instead of
// opening one.
void segment_dir_defer_append_target(SegmentDirectory* dir, int on) {
  if (dir != nullptr) dir->defer_append_target = on != 0 ? 1 : 0;
}

int segment_dir_append_prealloc_errno(const SegmentDirectory* dir) {
  return dir != nullptr ? dir->prealloc_append_errno : 0;
}

// Zero restores the default, and otherwise only 50 to 95 is accepted; a refused value leaves the
// old setting. The product is formed in 64 bits and rounded down: 80 percent of 1000 slots would
// be 800.
int segment_dir_set_roll_pct(SegmentDirectory* dir, uint32_t percent) {
  if (!dir) return -1;
  if (percent == 0) {
    dir->roll_records = SEGMENT_ROLL_DEFAULT;
    return 0;
  }
  if (percent < 50 || percent > 95) return -1;
  dir->roll_records = static_cast<uint32_t>(uint64_t{percent} * SEGMENT_SLOTS / 100);
  return 0;
}

int segment_dir_set_encryption(SegmentDirectory* dir, const SegmentEncryptionSettings* settings, char* err,
                               size_t err_size) {
  if (!dir || !settings) return -1;
  dir->interim_plaintext = settings->interim_plaintext ? 1 : 0;
  if (!settings->enabled) {
    dir->encryption_on = 0;
    return 0;
  }
  dir->encryption_on = 1;
  // On failure encryption is switched off again and any partly loaded key is wiped. The caller has
  // to heed the -1, because the directory is then in plaintext mode.
  if (ledger_crypto_load_key(settings->key_hex, settings->key_file, dir->key.bytes, err, err_size) != 0) {
    dir->encryption_on = 0;
    ledger_secure_zero(dir->key.bytes, sizeof dir->key.bytes);
    return -1;
  }
  return 0;
}

void segment_dir_set_scan_callback(SegmentDirectory* dir, SegmentScanFn fn, void* user) {
  if (!dir) return;
  dir->scan_cb = fn;
  dir->scan_user = user;
}

// ---------------------------------------------------------------------------------------------------------------
// Boot scan.

namespace {

// Derives the ascending prefix of a loaded segment by reading its records; stamps sealed headers.
void derive_prefix(SegmentDirectory* dir, SegmentEntry* e, const SegmentHeaderFields* h) {
  uint32_t n = e->count.load(std::memory_order_relaxed);
  dir->prefixes_derived.fetch_add(1, std::memory_order_relaxed);
  std::unique_ptr<TxnSegmentRecord[]> run(new (std::nothrow) TxnSegmentRecord[64]);
  // Counts records from slot 1 on while their batch sequence does not fall. The sequences 5, 6, 6,
  // 4, 9 give prefix 3 and prefix_max 6, and the segment is marked unsorted.
  uint32_t prefix = 0;
  uint64_t prefix_max = 0;
  // Set when the records could not be read at all. The prefix then becomes 0 whatever was counted,
  // unlike broken, which keeps the records before the break.
  bool forced = run == nullptr;
  bool broken = false;
  for (uint32_t slot = 1; slot <= n && !forced && !broken;) {
    // Reads up to 64 records at a time: 150 records are read as 64, 64 and 22.
    uint32_t m = std::min<uint32_t>(64, n - slot + 1);
    size_t want = size_t{m} * SEGMENT_SLOT_BYTES;
    if (read_full(e->fd, run.get(), want, uint64_t{slot} * SEGMENT_SLOT_BYTES) != static_cast<int>(want)) {
      forced = true;
      break;
    }
    for (uint32_t i = 0; i < m; i++) {
      TxnSegmentRecord* r = &run[i];
      int rc = check_slot(dir, e, slot + i, r);
      if (rc != 0) {
        if (e->encrypted && dir->encryption_on) {
          // A record that will not open under our key: nothing after it can be trusted as ordered.
          forced = true;
        }
        broken = true;
        break;
      }
      uint64_t b = txn_record_batch_seq(r);
      if (b < prefix_max) {
        broken = true;
        break;
      }
      prefix++;
      prefix_max = b;
    }
    slot += m;
  }
  // Returns before the header is stamped, so a prefix forced to 0 is not made permanent and the
  // next boot scans again.
  if (forced) {
    e->stamped_prefix = e->running_prefix = 0;
    e->prefix_intact = 0;
    e->unsorted = e->out_of_order_seen = 1;
    ledger_log_message(LOG_LEVEL_INFO, "seg", "segment_prefix_derived",
                       "[seg] segment %llu: ascending prefix %u of %u records%s -- marked unsorted, tail read "
                       "exhaustively. Derived by scan; the header flag is not trusted because older builds never "
                       "wrote it\n",
                       static_cast<unsigned long long>(e->segment_id), 0u, n, " (a slot would not read; prefix forced to 0)");
    return;
  }
  e->stamped_prefix = e->running_prefix = prefix;
  e->prefix_max = prefix_max;
  e->prefix_intact = prefix == n;
  if (prefix < n) {
    e->unsorted = e->out_of_order_seen = 1;
    ledger_log_message(LOG_LEVEL_INFO, "seg", "segment_prefix_derived",
                       "[seg] segment %llu: ascending prefix %u of %u records%s -- marked unsorted, tail read "
                       "exhaustively. Derived by scan; the header flag is not trusted because older builds never "
                       "wrote it\n",
                       static_cast<unsigned long long>(e->segment_id), prefix, n, "");
  }
  // Only a sealed header, one with a highest sequence, is stamped; an unsealed segment keeps its
  // header as it is.
  if (h->highest_seq == 0) return;
  SegmentFileHeader header;
  SegmentHeaderFields f = *h;
  f.version = SEGMENT_VERSION;
  f.prefix = prefix;
  f.stamp = SEGMENT_PREFIX_STAMP;
  f.unsorted = prefix < n ? 1 : 0;
  segment_header_encode(&f, &header);
  // A failure here is only logged, since the entry in memory already has the right prefix.
  if (write_full(e->fd, header.bytes, SEGMENT_HEADER_BYTES, 0) == 0 &&
      ledger_sync_fd(e->fd, LEDGER_SYNC_FDATASYNC) == 0) {
    dir->header_rewrites.fetch_add(1, std::memory_order_relaxed);
    ledger_log_message(LOG_LEVEL_INFO, "seg", "segment_prefix_stamped",
                       "[seg] segment %llu: legacy header (v%u) rewritten with its derived ascending prefix %u of "
                       "%u; later boots will not scan it\n",
                       static_cast<unsigned long long>(e->segment_id), h->version, prefix, n);
  } else {
    ledger_log_message(LOG_LEVEL_WARN, "seg", "segment_prefix_stamp_failed",
                       "[seg] segment %llu: could not rewrite the header with its derived prefix (%s); this boot is "
                       "correct, the next one scans again\n",
                       static_cast<unsigned long long>(e->segment_id), strerror(errno));
  }
}

}  // namespace

// Returns 1 with the segment appended at table[count - 1], 0 if it was not loaded, and -1 if the
// directory must not open. It always appends, so callers pass ids in ascending order or, like
// segment_dir_adopt_sealed, move the entry afterwards. listed is used only in a log message.
int seg::load_file(SegmentDirectory* dir, uint64_t id, int listed) {
  char path[512];
  segment_file_path(dir->path, id, path, sizeof path);
  // Opened for writing even if sealed, because derive_prefix may have to rewrite the header.
  int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    ledger_fd_exhausted_note(err);
    ledger_log_message(LOG_LEVEL_ERROR, "seg", "segment_open_failed",
                       "[seg] cannot open %s (%s); not loaded -- its id is reserved and history retention will not "
                       "purge past it\n",
                       path, strerror(err));
    reserve_id(dir, id);
    return 0;
  }
  SegmentFileHeader header;
  int got = read_full(fd, header.bytes, SEGMENT_HEADER_BYTES, 0);
  struct stat st;
  bool have_size = fstat(fd, &st) == 0;
  if (got != static_cast<int>(SEGMENT_HEADER_BYTES)) {
    // An empty file holds nothing worth keeping, so its id stays free. Any other short header, or
    // an unknown size, reserves the id.
    if (!have_size || st.st_size != 0) {
      ledger_log_message(LOG_LEVEL_ERROR, "seg", "segment_header_short",
                         "[seg] %s: header unreadable; not loaded -- its id is reserved and history retention will "
                         "not purge past it\n",
                         path);
      reserve_id(dir, id);
    }
    close(fd);
    return 0;
  }
  bool all_zero = true;
  for (size_t i = 0; i < SEGMENT_HEADER_BYTES && all_zero; i++) all_zero = header.bytes[i] == 0;
  if (all_zero) {
    reserve_id(dir, id);
    close(fd);
    return 0;
  }
  SegmentHeaderFields h;
  segment_header_decode(&header, &h);
  // Tested before the checksum, so a file in a refused format stops the open rather than being
  // skipped as damaged.
  if (segment_header_format_refused(&header)) {
    ledger_log_message(LOG_LEVEL_FATAL, "seg", "segment_format_refused",
                       "[seg] FATAL: %s has magic 0x%08X version %u; this build reads magic 0x%08X versions %s. "
                       "Refusing to open. Recreate the store, or wipe this node and re-seed it from a peer\n",
                       path, h.magic, h.version, SEGMENT_MAGIC, "4");
    close(fd);
    return -1;
  }
  if (!segment_header_verify(&header)) {
    uint32_t computed = 0;
    {
      SegmentFileHeader copy = header;
      // The checksum is taken with its own field set to zero; this copy serves only to show the
      // computed value in the message.
      put_u32le(copy.bytes + SegmentHeaderOffsets::CRC, 0);
      computed = wal_crc32(copy.bytes, SEGMENT_HEADER_BYTES);
    }
    ledger_log_message(LOG_LEVEL_ERROR, "seg", "integrity_error",
                       "[seg] header CRC mismatch on %s (v%u stored=0x%08X computed=0x%08X); skipping segment -- its "
                       "id is reserved so no spare can overwrite it\n",
                       path, h.version, h.crc, computed);
    reserve_id(dir, id);
    close(fd);
    return 0;
  }
  uint64_t file_size = have_size ? static_cast<uint64_t>(st.st_size) : 0;
  // Needs a known size of at most one slot. A larger file with a blank record count goes on to be
  // loaded as an unsealed segment.
  if (h.count == 0 && h.lowest_seq == 0 && h.highest_seq == 0 && have_size && file_size <= SEGMENT_SLOT_BYTES) {
    close(fd);  // a spare prepared by an earlier run and never used
    return 0;
  }
  // Checked only now, so that spares and damaged files, which take no slot, do not count against
  // the table.
  if (dir->count >= dir->max_segments) {
    ledger_log_message(LOG_LEVEL_ERROR, "seg", "segment_scan_exceeds_table",
                       "[seg] %s holds more record-bearing segments than max_segments=%u slots (%d files listed; "
                       "stopped at id %llu). Loading part of them would hide the rest from reads, purge pins and the "
                       "id allocator. Refusing to open: raise max_segments (ceiling %u) to at least the number of "
                       "segment files\n",
                       dir->path, dir->max_segments, listed, static_cast<unsigned long long>(id), SEGMENT_TABLE_MAX);
    close(fd);
    return -1;
  }
  if (id > dir->highest_id_seen) dir->highest_id_seen = id;
  // The entry lies beyond count until the very end, so each failure below needs only entry_clear,
  // which also closes fd.
  SegmentEntry* e = &dir->table[dir->count];
  entry_clear(e);
  e->segment_id = id;
  e->fd = fd;
  e->lock_init = pthread_rwlock_init(&e->lock, nullptr) == 0;
  // A record count beyond the file's capacity is damage: never trust it to size reads.
  uint32_t n = std::min<uint32_t>(h.count, SEGMENT_RECORDS_MAX);
  e->count.store(n, std::memory_order_relaxed);
  e->lowest_seq = h.lowest_seq;
  e->highest_seq = h.highest_seq;
  e->encrypted = (h.flags & SEGMENT_FLAG_SEALED_RECORDS) ? 1 : 0;
  e->unsorted = h.unsorted ? 1 : 0;
  // A path too long for the entry stays empty. Code that unlinks by path, such as
  // segment_dir_drop_adopted, passes over empty ones.
  if (strlen(path) < sizeof e->path) memcpy(e->path, path, strlen(path) + 1);

  // The stamp is believed only for a sealed header whose prefix fits the record count. With 100
  // records and prefix 80, the last 20 lie outside the ordered part and the segment is marked
  // unsorted.
  if (h.highest_seq != 0 && h.stamp == SEGMENT_PREFIX_STAMP && h.prefix <= n) {
    e->stamped_prefix = e->running_prefix = h.prefix;
    e->prefix_intact = 0;
    if (h.prefix < n) e->unsorted = e->out_of_order_seen = 1;
  } else if (e->encrypted && !dir->encryption_on) {
    // Without our key the records cannot be read; keep what the header says.
    e->stamped_prefix = e->running_prefix = (h.stamp == SEGMENT_PREFIX_STAMP && h.prefix <= n) ? h.prefix : 0;
  } else if (n > 0) {
    // Needs the descriptor, count and encryption flag set above, since it reads the records
    // through the entry.
    derive_prefix(dir, e, &h);
  } else {
    e->prefix_intact = 1;
  }

  // A non-zero highest sequence is the mark of a sealed segment; it is mapped as sealed and takes
  // no more appends.
  if (h.highest_seq != 0) {
    e->not_appendable = 1;
    e->bounds_trusted = 1;
    // If the size is not known, the length follows from the count: one header slot plus n record
    // slots.
    uint64_t len = (have_size && file_size > 0) ? file_size : (uint64_t{n} + 1) * SEGMENT_SLOT_BYTES;
    if (map_sealed(e, len) != 0) {
      reserve_id(dir, id);
      entry_clear(e);
      return 0;
    }
    dir->count++;
    return 1;
  }
  // An unsealed header carries no usable bounds. With records present, the segment also counts as
  // unsorted, whatever derive_prefix found.
  if (n > 0) {
    e->bounds_trusted = 0;
    e->unsorted = 1;
  } else {
    e->bounds_trusted = 1;
  }
  // The file gets its full size before it is mapped, because touching a mapped page past the end
  // of a file raises SIGBUS. The added part reads as zeros.
  if (ftruncate(fd, static_cast<off_t>(SEGMENT_FILE_BYTES)) != 0) {
    ledger_log_message(LOG_LEVEL_INFO, "seg", "segment", "[seg] expand active %s: %s\n", path, strerror(errno));
    reserve_id(dir, id);
    entry_clear(e);
    return 0;
  }
  reserve_blocks(dir, fd, path, 0);
  if (map_active(dir, e) != 0) {
    reserve_id(dir, id);
    entry_clear(e);
    return 0;
  }
  dir->count++;
  return 1;
}

// Reads the first bytes of the file and writes them back unchanged, which makes the pages dirty
// again so that the sync really sends them to the device. After an earlier failed writeback, the
// kernel may hold pages as clean that never reached the disk.
int seg::rewrite_for_reseal(SegmentDirectory* dir, SegmentEntry* e, uint64_t bytes) {
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[1048576]);
  uint64_t off = 0;
  uint64_t flushed = 0;
  const char* why = nullptr;
  int err = 0;
  if (!buf) {
    why = "out of memory";
  }
  while (!why && off < bytes) {
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(1048576, bytes - off));
    if (read_full(e->fd, buf.get(), chunk, off) != static_cast<int>(chunk)) {
      // A read that just ends early may leave errno at 0, so EIO stands in for it.
      err = errno ? errno : EIO;
      why = "short read";
      break;
    }
    if (write_full(e->fd, buf.get(), chunk, off) != 0) {
      err = errno;
      why = "write";
      break;
    }
    off += chunk;
    dir->boot_rewrite_bytes.fetch_add(chunk, std::memory_order_relaxed);
    if (off - flushed >= SEGMENT_WINDOW_BYTES || off == bytes) {
      // With a window of 8 MiB and 20 MiB to write, ranges are pushed out at 8 and 16 MiB and the
      // last 4 are left to the sync below.
      if (off == bytes && off - flushed < SEGMENT_WINDOW_BYTES) break;  // the final fdatasync covers the tail
      if (ledger_writeback_fault_should_fail()) {
        err = EIO;
        why = "range sync";
        break;
      }
      if (ledger_io_force_writeback(e->fd, flushed, off - flushed) != 0) {
        err = errno;
        why = "range sync";
        break;
      }
      ledger_io_bulk_budget_wait(off - flushed);
      flushed = off;
    }
  }
  if (!why && ledger_sync_fd(e->fd, LEDGER_SYNC_FDATASYNC) != 0) {
    err = errno;
    why = "fdatasync";
  }
  if (why) {
    ledger_log_message(LOG_LEVEL_ERROR, "seg", "segment_boot_rewrite_failed",
                       "[seg] rewriting stranded segment %llu before its seal failed at offset %zu: %s -- left "
                       "unsealed and untrusted\n",
                       static_cast<unsigned long long>(e->segment_id), static_cast<size_t>(off),
                       err ? strerror(err) : why);
    return -1;
  }
  return 0;
}

namespace {

// Handles segments that were loaded unsealed with records. The append target is rewritten so it
// can go on taking appends; one that appends have moved past is rewritten and sealed, within the
// budget. It may leave the directory without an append target, which segment_dir_scan then
// provides.
void repair_stranded(SegmentDirectory* dir) {
  uint64_t total = 0;
  uint32_t stranded = 0, attempted = 0, deferred = 0;
  uint32_t active = active_index(dir);
  for (uint32_t i = 0; i < dir->count; i++) {
    SegmentEntry* e = &dir->table[i];
    uint32_t n = e->count.load(std::memory_order_relaxed);
    if (e->not_appendable || e->fd < 0 || n == 0) continue;
    // Appends moved on from it when a later segment holds records or is the append target (activated by a roll
    // whose seal of this one did not finish).
    bool later_records = active != SEGMENT_NO_ACTIVE && active > i;
    // Only later entries that hold records count; empty spares behind a segment do not make it
    // stranded.
    for (uint32_t j = i + 1; j < dir->count && !later_records; j++) {
      later_records = dir->table[j].count.load(std::memory_order_relaxed) > 0;
    }
    // The header slot plus n records: 99 records make 100 slots to rewrite.
    uint64_t w = (uint64_t{n} + 1) * SEGMENT_SLOT_BYTES;
    if (!later_records) {
      if (i != active) continue;
      if (rewrite_for_reseal(dir, e, w) == 0) {
        // Rounded down to whole windows, so a part-filled last window is not marked as written
        // out: 20 MiB with an 8 MiB window gives 16.
        e->writeback_off.store(w / SEGMENT_WINDOW_BYTES * SEGMENT_WINDOW_BYTES, std::memory_order_relaxed);
        ledger_log_message(LOG_LEVEL_INFO, "seg", "segment_boot_active_rewritten",
                           "[seg] reloaded active segment %llu: rewrote and synced its %zu MiB of pre-restart "
                           "records before appending, so its later seal cannot vouch for bytes that exist only in "
                           "the page cache\n",
                           static_cast<unsigned long long>(e->segment_id), static_cast<size_t>(w >> 20));
      } else {
        e->sync_failed.store(1, std::memory_order_relaxed);
        dir->stranded_seal_failures.fetch_add(1, std::memory_order_relaxed);
        ledger_log_message(LOG_LEVEL_ERROR, "seg", "segment_boot_active_rewrite_failed",
                           "[seg] reloaded active segment %llu could not be rewritten and synced; it is left "
                           "UNSEALED and untrusted (its seal refuses) and appends move to a fresh segment. The next "
                           "restart retries it as a stranded segment. Check the device\n",
                           static_cast<unsigned long long>(e->segment_id));
        dir->active_index.store(SEGMENT_NO_ACTIVE);
      }
      continue;
    }
    stranded++;
    // The first stranded segment is taken whatever its size, so each boot makes progress. With a
    // 1024 MiB budget and sizes of 600, 500 and 300, the 500 is deferred, while the 300 still fits
    // and is done.
    if (total > 0 && total + w > dir->reseal_budget) {
      deferred++;
      dir->stranded_deferred.fetch_add(1, std::memory_order_relaxed);
      e->bounds_trusted = 0;
      if (i == active) dir->active_index.store(SEGMENT_NO_ACTIVE);
      continue;
    }
    attempted++;
    ledger_log_message(LOG_LEVEL_WARN, "seg", "segment_boot_reseal",
                       "[seg] segment %llu was reloaded UNSEALED with newer history after it (an earlier seal was "
                       "refused or interrupted); rewriting %zu MiB and sealing it from the records the file actually "
                       "holds (boot re-seal %u, %llu MiB so far)\n",
                       static_cast<unsigned long long>(e->segment_id), static_cast<size_t>(w >> 20), attempted,
                       static_cast<unsigned long long>(total >> 20));
    // The seal is attempted even after a failed rewrite, with sync_failed set first so that it can
    // see it. The outcome is read from not_appendable, not from a return value.
    if (rewrite_for_reseal(dir, e, w) != 0) e->sync_failed.store(1, std::memory_order_relaxed);
    segment_seal(dir, i);
    if (e->not_appendable) {
      dir->stranded_sealed.fetch_add(1, std::memory_order_relaxed);
    } else {
      dir->stranded_seal_failures.fetch_add(1, std::memory_order_relaxed);
    }
    total += w;
    if (i == active) dir->active_index.store(SEGMENT_NO_ACTIVE);
  }
  if (stranded > 0) {
    ledger_log_message(LOG_LEVEL_WARN, "seg", "segment_boot_reseal_summary",
                       "[seg] boot found %u stranded (unsealed, older) segment(s): %u re-sealed or attempted, %llu MiB "
                       "rewritten synchronously before serving; %u deferred to a later restart (budget %llu MiB). "
                       "Deferred and failed ones stay unsealed and untrusted, and history retention cannot purge past "
                       "them until they are sealed\n",
                       stranded, attempted, static_cast<unsigned long long>(total >> 20), deferred,
                       static_cast<unsigned long long>(dir->reseal_budget >> 20));
  }
}

}  // namespace

// Rebuilds the table from the directory and provides an append target unless that is deferred or
// the table is full. It runs after segment_dir_init and the setters, because encryption, the table
// size and the budget steer what it does. Returns -1 when the store must not open.
int segment_dir_scan(SegmentDirectory* dir) {
  if (!dir || !dir->table) return -1;
  make_dirs(dir->path);
  manifest_boot(dir);
  uint64_t f = dir->boot_floor_id;
  // Purged ids count as seen even though their files are gone: a floor of 40 gives at least 39.
  // The test for f > 1 also keeps f - 1 from wrapping at 0.
  if (f > 1 && dir->highest_id_seen < f - 1) dir->highest_id_seen = f - 1;

  std::vector<uint64_t> ids;
  uint64_t leftovers = 0;
  DIR* d = opendir(dir->path);
  if (d) {
    while (struct dirent* de = readdir(d)) {
      if (!strstr(de->d_name, ".seg")) continue;
      // The leading digits of the name are the id. A name without any gives 0, which is not
      // removed here and is skipped in the load loop.
      uint64_t id = strtoull(de->d_name, nullptr, 10);
      if (id != 0 && id < f) {
        char path[512];
        snprintf(path, sizeof path, "%s/%s", dir->path, de->d_name);
        // A file that is already gone counts as removed.
        if (unlink(path) == 0 || errno == ENOENT) {
          leftovers++;
          dir->leftovers_removed.fetch_add(1, std::memory_order_relaxed);
        } else {
          dir->unlink_failures.fetch_add(1, std::memory_order_relaxed);
          ledger_log_message(LOG_LEVEL_WARN, "seg", "history_purge_leftover_unlink_failed",
                             "[seg] %s is below the history purge floor %llu but could not be removed (%s); it is "
                             "not loaded\n",
                             path, static_cast<unsigned long long>(f), strerror(errno));
        }
        continue;
      }
      try {
        if (ids.empty()) ids.reserve(256);
        ids.push_back(id);
      } catch (const std::bad_alloc&) {
        ledger_log_message(LOG_LEVEL_ERROR, "seg", "segment_scan_overflow",
                           "[seg] could not list the %s files in %s (out of memory after %d) -- an unlisted "
                           "record-bearing file would be reused by the allocator. Refusing to open\n",
                           ".seg", dir->path, static_cast<int>(ids.size()));
        closedir(d);
        return -1;
      }
    }
    closedir(d);
  }
  if (leftovers > 0) {
    // A failed sync is only a warning: a file that comes back after a crash is still below the
    // floor and is removed at the next boot.
    if (ledger_fsync_dir(dir->path) != 0) {
      ledger_log_message(LOG_LEVEL_WARN, "seg", "history_purge_leftover_dir_sync_failed",
                         "[seg] directory fsync after removing purge leftovers failed: %s\n", strerror(errno));
    }
    ledger_log_message(LOG_LEVEL_WARN, "seg", "history_purge_leftovers_removed",
                       "[seg] removed %llu segment file(s) below the history purge floor %llu -- an earlier purge "
                       "was interrupted after it became durable\n",
                       static_cast<unsigned long long>(leftovers), static_cast<unsigned long long>(f));
  }
  // readdir gives no order, and load_file appends, so the sort is what keeps the table ascending.
  // Duplicates must go because two names with the same leading number would load one segment
  // twice.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  bool active_found = false;
  dir->active_index.store(SEGMENT_NO_ACTIVE);
  for (uint64_t id : ids) {
    if (id == 0) continue;  // id 0 never names a segment
    int rc = load_file(dir, id, static_cast<int>(ids.size()));
    if (rc < 0) return -1;
    if (rc == 1) {
      SegmentEntry* e = &dir->table[dir->count - 1];
      if (!e->not_appendable) {
        active_found = true;
        // Ids ascend, so the last unsealed segment ends up as the append target; earlier ones are
        // left to repair_stranded. With 10 records in it, the next slot is 11.
        dir->active_index.store(dir->count - 1);
        dir->next_slot.store(e->count.load(std::memory_order_relaxed) + 1);
      }
    }
  }
  ledger_log_message(LOG_LEVEL_INFO, "seg", "segment_scan_complete", "[seg] scanned %d segments\n",
                     static_cast<int>(dir->count));
  if (active_found) {
    repair_stranded(dir);
    // An active segment in the other encryption form than this directory's must not take appends: an empty one
    // is re-activated in the current form, one with records is sealed and appends move to a fresh segment.
    uint32_t a = active_index(dir);
    if (a != SEGMENT_NO_ACTIVE && dir->table[a].encrypted != dir->encryption_on) {
      SegmentEntry* e = &dir->table[a];
      if (e->count.load(std::memory_order_relaxed) == 0) {
        if (activate_precreated(dir, a) != 0) dir->active_index.store(SEGMENT_NO_ACTIVE);
      } else {
        segment_seal(dir, a);
        dir->active_index.store(SEGMENT_NO_ACTIVE);
      }
    }
  }
  // Without a known floor, the lowest id present, loaded or reserved, becomes the floor: a table
  // starting at 20 with 14 and 31 reserved gives 14. After an overflow this is skipped, because a
  // lower id may be absent from the list.
  if (dir->floor_unknown && !dir->reserved_overflow) {
    uint64_t lowest = 0;
    if (dir->count > 0) lowest = dir->table[0].segment_id;
    for (uint32_t i = 0; i < dir->reserved_count; i++) {
      if (lowest == 0 || dir->reserved_ids[i] < lowest) lowest = dir->reserved_ids[i];
    }
    if (lowest > dir->purged_below) dir->purged_below = lowest;
  }
  if (dir->count == 0) {
    if (dir->defer_append_target) {
      dir->active_index.store(SEGMENT_NO_ACTIVE);  // the first append opens it (see the append path)
    } else {
      dir->active_index.store(0);
      if (open_active(dir) != 0) return -1;
    }
  } else {
    // Remembered before spares are added, since the first new spare lands at exactly this index:
    // with 4 loaded, entry 4 is activated.
    uint32_t loaded = dir->count;
    if (ensure_spares(dir) != 0) return -1;
    if (active_index(dir) == SEGMENT_NO_ACTIVE) {
      if (loaded < dir->count) {
        if (activate_precreated(dir, loaded) != 0) return -1;
      } else {
        ledger_log_message(LOG_LEVEL_ERROR, "seg", "segment_table_full_at_boot",
                           "[seg] starting with a FULL segment table (%u of %u slots, none reclaimable): no segment "
                           "can be opened for append, so NEW TRANSFERS ARE REFUSED with ERR_CAPACITY (retryable) "
                           "until there is room -- committing them would leave them without history. Enable "
                           "history_retention_hours, raise max_segments (ceiling %u) or move to a fresh data "
                           "directory; without retention this does not recover on its own\n",
                           dir->count, dir->max_segments, SEGMENT_TABLE_MAX);
        // The scan still succeeds, so existing history stays readable. While the flag is set,
        // segment_dir_reserve_ids returns -2.
        dir->table_full.store(1);
      }
    }
  }
  publish_headroom(dir);
  return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Closing.

int segment_dir_close(SegmentDirectory* dir) {
  if (!dir || !dir->table) return 0;
  int last = 0;
  // The active segment, and any an append rolled away from whose handed-off seal never ran.
  for (uint32_t i = 0; i < dir->count; i++) {
    // All seals run before the loop below unmaps and closes the files, and before the key is
    // wiped.
    if (i == active_index(dir) || dir->table[i].seal_handed_off) segment_seal(dir, i);
  }
  for (uint32_t i = 0; i < dir->count; i++) {
    SegmentEntry* e = &dir->table[i];
    entry_unmap(e);
    if (e->fd >= 0) {
      last = close(e->fd);
      e->fd = -1;
    }
  }
  ledger_secure_zero(dir->key.bytes, sizeof dir->key.bytes);
  return last;
}

// Frees the table but closes no descriptors, so segment_dir_close has to run first. It goes
// through max_segments rather than count, letting lock_init tell which entries still have a lock.
// A second call finds no table and does nothing harmful.
void segment_dir_destroy(SegmentDirectory* dir) {
  if (!dir) return;
  if (dir->table) {
    for (uint32_t i = 0; i < dir->max_segments; i++) {
      if (dir->table[i].lock_init) pthread_rwlock_destroy(&dir->table[i].lock);
    }
  }
  delete[] dir->table;
  dir->table = nullptr;
  dir->count = 0;
  dir->headroom.store(0);
}

// The directory's own locks go last, after the seals and the table. Clearing the flags makes a
// repeated call harmless and turns later read locks into no-ops, but no other thread may still be
// using the directory.
int segment_dir_shutdown(SegmentDirectory* dir) {
  if (!dir) return 0;
  int rc = segment_dir_close(dir);
  segment_dir_destroy(dir);
  if (dir->table_lock_init) pthread_rwlock_destroy(&dir->table_lock);
  if (dir->wb_mutex_init) pthread_mutex_destroy(&dir->wb_mutex);
  if (dir->floor_mutex_init) pthread_mutex_destroy(&dir->floor_mutex);
  dir->table_lock_init = dir->wb_mutex_init = dir->floor_mutex_init = 0;
  return rc;
}
