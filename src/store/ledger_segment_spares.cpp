// Segment spares, activation, sealing and rolling: new segment ids, blank spare files prepared ahead of need,
// a spare becoming the active (mapped, preallocated) segment, and a finished segment sealed and cut to size.
// Invariant: a seal is written only once every byte it vouches for is durable; otherwise the header stays
// active and the next boot repairs the segment. The spare top-up counts the spares that already exist.
// Callers: the append path, the boot scan, the purge and adoption, under the append lock or exclusivity.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "foundation/ledger_durable.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_status.h"
#include "planning/ledger_io_stats.h"
#include "store/ledger_segment_internal.h"

using namespace seg;

namespace {
// Per process: the notice is written once to the process log, whichever directory meets it first.
std::atomic<int> g_prealloc_unsupported_logged{0};

// New headers take their flags from the directory's current encryption setting, so the header and
// the entry's encrypted field must be set from the same state.
uint8_t dir_flags(const SegmentDirectory* dir) { return dir->encryption_on ? SEGMENT_FLAG_SEALED_RECORDS : 0; }

// Logs at most once a minute: true when this call may log.
bool once_a_minute(uint64_t* last_ns) {
  // A stored time of 0 means nothing has been logged yet, so the first call passes. After a log at
  // 5 s, a call at 64 s is refused and one at 65 s passes and restarts the minute.
  uint64_t now = ledger_mono_ns();
  if (*last_ns != 0 && now - *last_ns < 60000000000ULL) return false;
  *last_ns = now;
  return true;
}

// Creates or reuses a blank segment file and fills the entry only after the header is durable.
// Each failure returns before the entry is touched, so the caller has nothing to undo for this
// entry. On success the entry takes over the descriptor.
int prepare_file(SegmentDirectory* dir, uint64_t id, SegmentEntry* e) {
  make_dirs(dir->path);
  char path[512];
  segment_file_path(dir->path, id, path, sizeof path);
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    ledger_fd_exhausted_note(errno);
    ledger_log_message(LOG_LEVEL_ERROR, "seg", "open_failed", "[seg] open %s: %s\n", path, strerror(errno));
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return -1;
  }
  // A file longer than one slot reaches past the header slot into the records. It is refused here,
  // before the truncation below could destroy them.
  if (st.st_size > static_cast<off_t>(SEGMENT_SLOT_BYTES)) {
    ledger_log_message(LOG_LEVEL_ERROR, "seg", "segment_id_in_use",
                       "[seg] refusing to reuse %s for segment %llu: the file holds %lld bytes of records this "
                       "process did not load; leaving it intact\n",
                       path, static_cast<unsigned long long>(id), static_cast<long long>(st.st_size));
    close(fd);
    return -1;
  }
  SegmentHeaderFields f{};
  f.magic = SEGMENT_MAGIC;
  f.version = SEGMENT_VERSION;
  f.segment_id = id;
  f.flags = dir_flags(dir);
  SegmentFileHeader header;
  segment_header_encode(&f, &header);
  // The file is emptied first so that no old bytes follow the new header, and it is synced before
  // the entry may refer to it.
  if (ftruncate(fd, 0) != 0 || write_full(fd, header.bytes, SEGMENT_HEADER_BYTES, 0) != 0 ||
      ledger_sync_fd(fd, LEDGER_SYNC_FDATASYNC) != 0) {
    close(fd);
    return -1;
  }
  entry_clear(e);
  e->segment_id = id;
  e->fd = fd;
  // Not appendable together with a count of 0 is what marks a spare; is_spare tests exactly this
  // pair.
  e->not_appendable = 1;
  e->prefix_intact = 1;
  e->encrypted = dir->encryption_on;
  // If the lock cannot be created, lock_init stays 0 and the code that reads and seals this entry
  // goes on without locking.
  e->lock_init = pthread_rwlock_init(&e->lock, nullptr) == 0;
  if (strlen(path) < sizeof e->path) memcpy(e->path, path, strlen(path) + 1);
  // Remembers the id even if the entry is dropped later, so next_segment_id does not hand it out
  // again.
  if (id > dir->highest_id_seen) dir->highest_id_seen = id;
  return 0;
}

bool is_spare(const SegmentEntry* e) { return e->not_appendable && e->count.load(std::memory_order_relaxed) == 0; }

// Index of the entry that would become active next, or SEGMENT_NO_ACTIVE.
uint32_t next_spare_index(const SegmentDirectory* dir) {
  uint32_t a = active_index(dir);
  // With an active segment, the entry right after it is taken without a test, so the table must
  // keep the spares directly behind the active one.
  if (a != SEGMENT_NO_ACTIVE) return a + 1 < dir->count ? a + 1 : SEGMENT_NO_ACTIVE;
  // Without an active segment the search walks back over the spares at the end of the table and
  // returns the first: with 5 entries of which 3 and 4 are spares, it returns 3. Spares are thus
  // used in table order.
  uint32_t start = dir->count;
  while (start > 0 && is_spare(&dir->table[start - 1])) start--;
  return start < dir->count ? start : SEGMENT_NO_ACTIVE;
}

void log_rollover_unavailable(SegmentDirectory* dir) {
  uint64_t refusals = dir->rollover_refusals.fetch_add(1, std::memory_order_relaxed) + 1;
  if (once_a_minute(&dir->rollover_last_log_ns)) {
    ledger_log_message(LOG_LEVEL_WARN, "seg", "segment_rollover_unavailable",
                       "[seg] no spare segment available for rollover: the table is at %u of %u slots (%llu refusals "
                       "so far; logged at most once a minute)\n",
                       dir->count, dir->max_segments, static_cast<unsigned long long>(refusals));
  }
}

}  // namespace

// Returns the previous setting, or -1 without a directory. A segment that is already mapped keeps
// its write mode, because map_active copies the setting into the entry when it maps.
int segment_dir_set_append_pwrite(SegmentDirectory* dir, int flag) {
  if (dir == nullptr) return -1;
  return dir->append_pwrite.exchange(flag ? 1 : 0);
}

// Returns 0 on success, which the callers test for.
int seg::write_full(int fd, const void* data, size_t len, uint64_t offset) {
  return ledger_pwrite_full(fd, data, len, offset);
}

// The byte count is returned as an int and compared with the length asked for, so a short read at
// the end of the file is noticed by the caller. The length must therefore fit in an int.
int seg::read_full(int fd, void* data, size_t len, uint64_t offset) {
  return static_cast<int>(ledger_pread_full(fd, data, len, offset));
}

// Takes the highest of four lower bounds. With a last table id of 7, a highest seen id of 9 and a
// reserved bound of 12, the result is 12. An id below purged_below would make segment_read_record
// report live records as purged.
uint64_t seg::next_segment_id(const SegmentDirectory* dir) {
  uint64_t id = dir->count > 0 ? dir->table[dir->count - 1].segment_id + 1 : 1;
  if (dir->highest_id_seen >= id) id = dir->highest_id_seen + 1;
  if (dir->purged_below > id) id = dir->purged_below;
  if (dir->reserved_below > id) id = dir->reserved_below;
  return id;
}

void seg::publish_headroom(SegmentDirectory* dir) {
  // Free table entries count as room, and so do empty entries after the active one: with 100
  // slots, 10 in use and the active one at index 7, the result is 90 + 2 = 92.
  uint32_t free_entries = dir->max_segments > dir->count ? dir->max_segments - dir->count : 0;
  uint32_t empty_after = 0;
  if (!dir->table_full.load(std::memory_order_acquire)) {
    uint32_t a = active_index(dir);
    // Without an active segment the loop starts at count and adds nothing, so spares are not
    // included then.
    for (uint32_t i = a == SEGMENT_NO_ACTIVE ? dir->count : a + 1; i < dir->count; i++) {
      if (dir->table[i].count.load(std::memory_order_relaxed) == 0) empty_after++;
    }
  }
  dir->headroom.store(free_entries + empty_after, std::memory_order_release);
}

// Reserves disk blocks for the whole segment up front. A filesystem that cannot do this is
// accepted; a real failure stops a segment meant for append but not one that is merely loaded.
int seg::reserve_blocks(SegmentDirectory* dir, int fd, const char* path, int for_append) {
  int rc = ledger_fs_reserve(fd, 0, SEGMENT_FILE_BYTES);
  // Any outcome but a failure clears the stored append error, so it reflects the latest attempt
  // for append.
  if (for_append && rc != -1) dir->prealloc_append_errno = 0;
  if (rc == 0) return 0;
  if (rc == 1) {
    if (g_prealloc_unsupported_logged.exchange(1) == 0) {
      ledger_log_message(LOG_LEVEL_INFO, "seg", "segment_prealloc_unsupported",
                         "[seg] %s: this filesystem or OS cannot preallocate segment blocks; a full disk is caught "
                         "by the free-space reserve (disk_min_free_pct / disk_min_free_bytes) only. Logged once\n",
                         path);
    }
    return 0;
  }
  // Saved at once because the logging below can change errno; it is put back before the return for
  // the caller to examine.
  int err = errno;
  if (for_append) dir->prealloc_append_errno = err;
  uint64_t refusals = dir->prealloc_refusals.fetch_add(1, std::memory_order_relaxed) + 1;
  if (once_a_minute(&dir->prealloc_last_log_ns)) {
    ledger_log_message(LOG_LEVEL_ERROR, "seg", "segment_prealloc_failed",
                       "[seg] cannot allocate %zu MiB for segment %s: %s. %s (%llu refusal(s) so far; logged at most "
                       "once a minute)\n",
                       static_cast<size_t>(384), path, strerror(err),
                       for_append ? "It is not opened for append -- storing records into it would kill the process "
                                    "(SIGBUS) when the disk fills; the append fails instead and the WAL keeps the "
                                    "frames"
                                  : "Loading it anyway, as before: free disk space now",
                       static_cast<unsigned long long>(refusals));
  }
  errno = err;
  return for_append ? -1 : 0;
}

// Maps the full segment size, so the file must already have that length: touching mapped pages
// beyond the end of a file raises SIGBUS. If mapping fails the entry is left without a map, and
// reads use the descriptor.
int seg::map_active(const SegmentDirectory* dir, SegmentEntry* e) {
  if (e->fd < 0) return -1;
  entry_unmap(e);
  int plain = dir->append_pwrite.load(std::memory_order_relaxed);
  // In pwrite mode the mapping is read-only, so a stray store through it faults instead of
  // changing the file.
  void* m = mmap(nullptr, SEGMENT_FILE_BYTES, plain ? PROT_READ : (PROT_READ | PROT_WRITE), MAP_SHARED, e->fd, 0);
  if (m == MAP_FAILED) {
    ledger_log_message(LOG_LEVEL_INFO, "seg", "mmap_failed", "[seg] mmap active %s: %s\n", e->path, strerror(errno));
    return -1;
  }
  e->map = static_cast<uint8_t*>(m);
  e->map_len = SEGMENT_FILE_BYTES;
  // Writers must follow this field and not the directory setting, because it matches the
  // protection the mapping really has.
  e->plain_write = plain ? 1 : 0;
  return 0;
}

int seg::map_sealed(SegmentEntry* e, uint64_t length) {
  // A length of 0 is turned down before the old mapping is dropped, as mmap would reject it
  // anyway.
  if (e->fd < 0 || length == 0) return -1;
  entry_unmap(e);
  void* m = mmap(nullptr, length, PROT_READ, MAP_SHARED, e->fd, 0);
  if (m == MAP_FAILED) {
    ledger_log_message(LOG_LEVEL_INFO, "seg", "mmap_failed", "[seg] mmap sealed %s: %s\n", e->path, strerror(errno));
    return -1;
  }
  e->map = static_cast<uint8_t*>(m);
  e->map_len = length;
  if (ledger_io_segment_map_random()) {
    // Random advice turns off the kernel's own read-ahead for the mapping; seq_note makes up for
    // it when reads turn out to be sequential.
    madvise(m, length, MADV_RANDOM);
    ledger_io_map_random_note();
  }
  return 0;
}

// The highest sequence, prefix and stamp stay 0, since they are not final while the segment can
// still grow.
void seg::encode_active_header(const SegmentEntry* e, SegmentFileHeader* header) {
  SegmentHeaderFields f{};
  f.magic = SEGMENT_MAGIC;
  f.version = SEGMENT_VERSION;
  f.segment_id = e->segment_id;
  f.lowest_seq = e->lowest_seq;
  f.count = e->count.load(std::memory_order_relaxed);
  f.flags = e->encrypted ? SEGMENT_FLAG_SEALED_RECORDS : 0;
  f.unsorted = e->unsorted ? 1 : 0;
  segment_header_encode(&f, header);
}

void seg::encode_sealed_header(const SegmentEntry* e, SegmentFileHeader* header) {
  uint32_t n = e->count.load(std::memory_order_relaxed);
  SegmentHeaderFields f{};
  f.magic = SEGMENT_MAGIC;
  f.version = SEGMENT_VERSION;
  f.segment_id = e->segment_id;
  f.lowest_seq = e->lowest_seq;
  f.highest_seq = e->highest_seq;
  f.count = n;
  f.flags = e->encrypted ? SEGMENT_FLAG_SEALED_RECORDS : 0;
  // The prefix is capped at the record count. With 900 ordered records out of 1000 the header says
  // prefix 900 and unsorted 1; with all 1000 in order it says unsorted 0.
  f.prefix = std::min(e->running_prefix, n);
  f.stamp = SEGMENT_PREFIX_STAMP;
  f.unsorted = f.prefix < n ? 1 : 0;
  segment_header_encode(&f, header);
}

// Adds n prepared entries or none. They are built beyond count, where readers do not look, and
// become visible together when count is raised.
int seg::precreate_slots(SegmentDirectory* dir, uint64_t first_id, uint32_t n, int activate_first) {
  if (n == 0) return 0;
  // Added in 64 bits so that a large n cannot wrap around and pass the test.
  if (uint64_t{dir->count} + n > dir->max_segments) {
    ledger_log_message(LOG_LEVEL_ERROR, "seg", "segment_table_full",
                       "[seg] segment table full: %u of %u slots used, %u more requested. Sealed segments are removed "
                       "only by history retention (history_retention_hours); without it raise max_segments (ceiling "
                       "%u) or move to a fresh data directory\n",
                       dir->count, dir->max_segments, n, SEGMENT_TABLE_MAX);
    return -1;
  }
  // Raises a first id of 0 to 1, so id 0 is not given to a segment.
  uint64_t base = std::max<uint64_t>(first_id, 1);
  for (uint32_t i = 0; i < n; i++) {
    SegmentEntry* e = &dir->table[dir->count + i];
    if (base + i > SEGMENT_ID_MAX || prepare_file(dir, base + i, e) != 0) {
      // Only the entries before i need clearing, as a failed prepare_file leaves its own entry
      // untouched. The files already created stay on disk; holding just a header, they pass the
      // size test if their ids are prepared again.
      for (uint32_t j = 0; j < i; j++) entry_clear(&dir->table[dir->count + j]);
      return -1;
    }
    // An empty segment has nothing its bounds could miss, so they count as exact from the start.
    e->bounds_trusted = 1;
    ledger_log_message(LOG_LEVEL_INFO, "seg", "segment_prepared", "[seg] prepared pinned segment %llu: %s\n",
                       static_cast<unsigned long long>(base + i), e->path);
  }
  uint32_t old = dir->count;
  // Readers under the shared lock walk entries below count: the new entries are complete before they count.
  std::atomic_thread_fence(std::memory_order_release);
  dir->count += n;
  publish_headroom(dir);
  return activate_first ? activate_precreated(dir, old) : 0;
}

int seg::ensure_spares(SegmentDirectory* dir) {
  if (dir->pinned < 1) return 0;
  // Count the segments already pinned ahead: the active one and every prepared spare after it. Counting only
  // the active one would prepare new spares on every top-up until the table reads full.
  uint32_t a = active_index(dir);
  uint32_t k = 0;
  if (a != SEGMENT_NO_ACTIVE) {
    for (uint32_t i = a; i < dir->count; i++) {
      const SegmentEntry* e = &dir->table[i];
      // An appendable entry counts only if it is the active one, and a non-appendable one only if
      // it is empty, so sealed segments with records are left out.
      if (!e->not_appendable ? i == a : is_spare(e)) k++;
    }
  } else {
    for (uint32_t i = dir->count; i > 0 && is_spare(&dir->table[i - 1]); i--) k++;
  }
  if (k >= dir->pinned) return 0;
  // A full table is not an error here: the active segment can still take records, so the call
  // returns 0. open_active notices the lack of a spare by searching again.
  if (dir->count >= dir->max_segments) {
    uint32_t expected = 0;
    // The exchange from 0 to 1 succeeds once, so the message appears a single time even if several
    // threads get here.
    if (dir->table_full_logged.compare_exchange_strong(expected, 1)) {
      ledger_log_message(LOG_LEVEL_ERROR, "seg", "segment_table_at_cap",
                         "[seg] segment table is FULL: %u of %u slots, none reclaimable (sealed segments are removed "
                         "only by history retention, history_retention_hours). Only the precreated spares are left, "
                         "and once the last of them is the append target NEW transfers are refused with ERR_CAPACITY "
                         "so that every committed transfer keeps its history. Enable history_retention_hours, raise "
                         "max_segments (ceiling %u) and restart, or move to a fresh data directory\n",
                         dir->count, dir->max_segments, SEGMENT_TABLE_MAX);
    }
    return 0;
  }
  if (segment_table_near_cap(dir->count, dir->max_segments)) {
    uint32_t expected = 0;
    if (dir->near_cap_logged.compare_exchange_strong(expected, 1)) {
      ledger_log_message(LOG_LEVEL_WARN, "seg", "segment_table_near_cap",
                         "[seg] segment table is %u of %u slots and rising -- sealed segments are removed only by "
                         "history retention (history_retention_hours), so without it the count cannot fall. When the "
                         "last segment the table can hold becomes the append target, NEW transfers are refused with "
                         "ERR_CAPACITY. Enable history_retention_hours or raise max_segments (ceiling %u) at the next "
                         "restart, or plan a move to a fresh data directory, while there is still room\n",
                         dir->count, dir->max_segments, SEGMENT_TABLE_MAX);
    }
  }
  // The active segment is part of k: with pinned at 4, an active segment and one spare, 2 more are
  // prepared, or fewer if the table has less room.
  uint32_t n = std::min(dir->pinned - k, dir->max_segments - dir->count);
  return precreate_slots(dir, next_segment_id(dir), n, 0);
}

int segment_table_near_cap(uint32_t in_use, uint32_t max_segments) {
  // True from 90 percent use: 90 of 100 counts, 89 does not. Tables of 15 slots or fewer do not
  // report it. The products are 64-bit so they cannot overflow.
  return (max_segments > 15 && uint64_t{in_use} * 10 >= uint64_t{max_segments} * 9) ? 1 : 0;
}

// Turns a spare into the append target: full size, reserved blocks, durable header, fresh entry
// state, mapping, and only then publication. A failure on the way returns before active_index
// changes, so the previous target stays in place.
int seg::activate_precreated(SegmentDirectory* dir, uint32_t index) {
  if (index >= dir->count) return -1;
  SegmentEntry* e = &dir->table[index];
  if (e->fd < 0) return -1;
  if (ftruncate(e->fd, static_cast<off_t>(SEGMENT_FILE_BYTES)) != 0) {
    ledger_log_message(LOG_LEVEL_ERROR, "seg", "truncate_failed", "[seg] truncate %s: %s\n", e->path, strerror(errno));
    return -1;
  }
  if (reserve_blocks(dir, e->fd, e->path, 1) != 0) {
    // A refused preallocation can keep the blocks it got (all the free space, on a full disk): the file goes back
    // to a spare's size, so the space returns to the WAL and the checkpoints.
    int err = errno;
    if (ftruncate(e->fd, static_cast<off_t>(SEGMENT_HEADER_BYTES)) != 0) {
      ledger_log_message(LOG_LEVEL_ERROR, "seg", "truncate_failed", "[seg] truncate %s: %s\n", e->path,
                         strerror(errno));
    }
    errno = err;
    return -1;
  }
  SegmentHeaderFields f{};
  f.magic = SEGMENT_MAGIC;
  f.version = SEGMENT_VERSION;
  f.segment_id = e->segment_id;
  f.flags = dir_flags(dir);
  SegmentFileHeader header;
  segment_header_encode(&f, &header);
  // The header is written again because the encryption setting may differ from when the spare was
  // prepared; the entry's encrypted field is set from the same setting below.
  if (write_full(e->fd, header.bytes, SEGMENT_HEADER_BYTES, 0) != 0) {
    ledger_log_message(LOG_LEVEL_ERROR, "seg", "write_failed", "[seg] rewrite header %s failed\n", e->path);
    return -1;
  }
  if (ledger_sync_fd(e->fd, LEDGER_SYNC_FDATASYNC) != 0) return -1;
  entry_unmap(e);
  e->count.store(0, std::memory_order_relaxed);
  e->not_appendable = 0;
  e->bounds_trusted = 1;
  e->lowest_seq = e->highest_seq = 0;
  // The counters, bounds and failure marks restart from empty, so nothing left in the entry can
  // affect the new segment's order checks or its seal.
  e->running_prefix = e->stamped_prefix = 0;
  e->prefix_intact = 1;
  e->prefix_max = 0;
  e->out_of_order_seen = e->unsorted = 0;
  e->writeback_off.store(0, std::memory_order_relaxed);
  e->write_out_off.store(0, std::memory_order_relaxed);
  e->sync_failed.store(0, std::memory_order_relaxed);
  e->seal_refusal_logged = 0;
  e->encrypted = dir->encryption_on;
  if (map_active(dir, e) != 0) return -1;
  // Stored with release order after the entry is complete, so a thread that loads the new index
  // with acquire order also sees the entry's fields.
  dir->active_index.store(index, std::memory_order_release);
  // Appending starts at slot 1 because slot 0 holds the header.
  dir->next_slot.store(1, std::memory_order_release);
  publish_headroom(dir);
  ledger_log_message(LOG_LEVEL_INFO, "seg", "segment_activated", "[seg] activated pinned segment %llu: %s\n",
                     static_cast<unsigned long long>(e->segment_id), e->path);
  return 0;
}

// Returns 0 on success, -2 when no spare can be had and -1 on other failures. With top_up set, -1
// can also mean that a segment was activated and only the refill of spares failed.
int seg::open_active(SegmentDirectory* dir, int top_up) {
  if (dir->count == 0) {
    // An empty table gets at least one segment even if pinned is 0, and the first one is activated
    // at once.
    return precreate_slots(dir, next_segment_id(dir), std::max<uint32_t>(dir->pinned, 1), 1);
  }
  uint32_t next = next_spare_index(dir);
  if (next == SEGMENT_NO_ACTIVE) {
    if (ensure_spares(dir) != 0) return -1;
    next = next_spare_index(dir);
    if (next == SEGMENT_NO_ACTIVE) {
      log_rollover_unavailable(dir);
      return -2;
    }
  }
  if (activate_precreated(dir, next) != 0) return -1;
  return top_up ? ensure_spares(dir) : 0;
}

// Makes the records durable first, then the sealed header, then cuts the file and remaps it
// read-only. Spares and segments already sealed are left alone. Failures are reported through the
// log and the entry, not by a return value.
void segment_seal(SegmentDirectory* dir, uint32_t index) {
  if (!dir || !dir->table || index >= dir->count) return;
  SegmentEntry* e = &dir->table[index];
  if (e->not_appendable || e->fd < 0) return;
  uint32_t n = e->count.load(std::memory_order_acquire);
  // Bounds that may miss older records are rebuilt from the file, since the sealed header would
  // otherwise let scans skip records that exist.
  if (!e->bounds_trusted && n > 0) {
    uint64_t lo = 0, hi = 0;
    bool any = false;
    TxnSegmentRecord rec;
    for (uint32_t slot = 1; slot <= n; slot++) {
      // read_handle_slot takes the entry's read lock, so this pass must finish before the write
      // lock is taken below; in the other order the thread would block on itself.
      if (read_handle_slot(dir, e, slot, &rec) != 0) continue;
      uint64_t b = txn_record_batch_seq(&rec);
      if (b == 0) continue;
      if (!any || b < lo) lo = b;
      if (!any || b > hi) hi = b;
      any = true;
    }
    if (any && (e->highest_seq < hi || e->lowest_seq == 0 || e->lowest_seq > lo)) {
      ledger_log_message(LOG_LEVEL_INFO, "seg", "segment_bounds_rescan",
                         "[seg] segment %llu was reloaded active with records; bounds rebuilt from post-restart "
                         "appends read [%llu,%llu] and the file actually holds [%llu,%llu] \xe2\x80\x94 stamping the "
                         "real ones so the sealed header is not durably short\n",
                         static_cast<unsigned long long>(e->segment_id),
                         static_cast<unsigned long long>(e->lowest_seq),
                         static_cast<unsigned long long>(e->highest_seq), static_cast<unsigned long long>(lo),
                         static_cast<unsigned long long>(hi));
      // The bounds are only widened: with 900-950 in memory and 400-950 in the file, the lowest
      // becomes 400 and the highest stays.
      if (e->lowest_seq == 0 || e->lowest_seq > lo) e->lowest_seq = lo;
      if (e->highest_seq < hi) e->highest_seq = hi;
    }
    e->bounds_trusted = 1;
  }
  // Keeps readers from copying out of the mapping while the header is replaced and the mapping is
  // exchanged for a shorter one.
  if (e->lock_init) pthread_rwlock_wrlock(&e->lock);
  // The header slot plus n record slots: 1000 records give 1001 slots.
  uint64_t len = (uint64_t{n} + 1) * SEGMENT_SLOT_BYTES;
  SegmentFileHeader header;
  if (e->map) {
    // Rounds the written-back position down to the start of its window, so a partly written window
    // is synced again in full. The cap at len keeps len - from from wrapping.
    uint64_t from = std::min(e->writeback_off.load(std::memory_order_relaxed) / SEGMENT_WINDOW_BYTES *
                                 SEGMENT_WINDOW_BYTES,
                             len);
    if (msync_range(e, from, len - from, "seal final window") != 0) e->sync_failed.store(1);
    // The header goes in only after the records were synced without error; otherwise a crash could
    // leave a sealed header over records that did not reach the disk.
    if (!e->sync_failed.load()) {
      encode_sealed_header(e, &header);
      int rc;
      if (e->plain_write) {
        rc = write_full(e->fd, header.bytes, SEGMENT_HEADER_BYTES, 0);
      } else {
        memcpy(e->map, header.bytes, SEGMENT_HEADER_BYTES);
        rc = 0;
      }
      if (rc == 0) rc = msync_range(e, 0, SEGMENT_HEADER_BYTES, "seal header");
      if (rc != 0) {
        e->sync_failed.store(1);
        // The sealed header may still reach the disk through normal writeback even though its sync
        // failed, so the active header is put back over it.
        encode_active_header(e, &header);
        if (e->plain_write) {
          write_full(e->fd, header.bytes, SEGMENT_HEADER_BYTES, 0);
        } else {
          memcpy(e->map, header.bytes, SEGMENT_HEADER_BYTES);
        }
      }
    }
  } else {
    // Without a mapping the whole file is synced through the descriptor. The header written next
    // becomes durable with the sync that follows the cut.
    if (ledger_sync_fd(e->fd, LEDGER_SYNC_FDATASYNC) != 0) e->sync_failed.store(1);
    if (!e->sync_failed.load()) {
      encode_sealed_header(e, &header);
      if (write_full(e->fd, header.bytes, SEGMENT_HEADER_BYTES, 0) != 0) {
        ledger_log_message(LOG_LEVEL_ERROR, "seg", "write_failed", "[seg] seal: header pwrite failed\n");
        if (e->lock_init) pthread_rwlock_unlock(&e->lock);
        return;
      }
    }
  }
  // The failure mark stays until the entry is activated afresh, so later calls are refused as
  // well. The counter and the message are tied to seal_refusal_logged, so repeated attempts on one
  // segment count once.
  if (e->sync_failed.load()) {
    if (e->lock_init) pthread_rwlock_unlock(&e->lock);
    if (!e->seal_refusal_logged) {
      e->seal_refusal_logged = 1;
      dir->seal_refusals.fetch_add(1, std::memory_order_relaxed);
      ledger_log_message(LOG_LEVEL_ERROR, "seg", "segment_seal_writeback_failed",
                         "[seg] seal of segment %llu (%s) REFUSED: a writeback window failed, so the file cannot be "
                         "vouched for. Its on-disk header stays ACTIVE and it is never trusted as sealed history; "
                         "history retention cannot purge past it until the next restart, whose scan rewrites every "
                         "byte it can still read, syncs it, and seals only records that verify. A record whose bytes "
                         "did not survive reads back as an integrity error, never as history. Check the device.\n",
                         static_cast<unsigned long long>(e->segment_id), e->path);
    }
    return;
  }
  // Cuts off the preallocated tail. Slots 1 to n lie below len, so the records stay readable even
  // if a later step fails.
  if (ftruncate(e->fd, static_cast<off_t>(len)) != 0) {
    ledger_log_message(LOG_LEVEL_ERROR, "seg", "truncate_failed", "[seg] seal: truncate %s failed: %s\n", e->path,
                       strerror(errno));
    if (e->lock_init) pthread_rwlock_unlock(&e->lock);
    return;
  }
  if (ledger_sync_fd(e->fd, LEDGER_SYNC_FDATASYNC) != 0) {
    ledger_log_message(LOG_LEVEL_ERROR, "seg", "fsync_failed", "[seg] seal: fdatasync %s failed: %s\n", e->path,
                       strerror(errno));
    if (e->lock_init) pthread_rwlock_unlock(&e->lock);
    return;
  }
  // The old mapping is dropped even if the new one fails; reads then go through the descriptor.
  if (map_sealed(e, len) != 0) {
    if (e->lock_init) pthread_rwlock_unlock(&e->lock);
    return;
  }
  // Set last, so that an early return above leaves the entry appendable and a later call does not
  // skip it.
  e->not_appendable = 1;
  if (e->lock_init) pthread_rwlock_unlock(&e->lock);
  ledger_log_message(LOG_LEVEL_INFO, "seg", "segment_sealed", "[seg] sealed segment %llu (%u records)\n",
                     static_cast<unsigned long long>(e->segment_id), n);
}

// Ends the active segment on request and opens the next one, under the append lock so that no
// append falls in between. An empty active segment is kept and 0 returned, since replacing it
// would use up a table slot for nothing.
int segment_dir_roll(SegmentDirectory* dir) {
  if (!dir || !dir->table) return -1;
  append_lock(dir);
  int rc = 0;
  uint32_t a = active_index(dir);
  if (dir->table_full.load()) {
    rc = -2;
  } else if (a != SEGMENT_NO_ACTIVE && !dir->table[a].not_appendable && dir->table[a].count.load() > 0) {
    segment_seal(dir, a);
    // Runs even when the seal was refused, so that appends move on to a new segment and leave the
    // failed one behind.
    rc = open_active(dir);
    // The changed index, not rc, shows that a new segment took over, because open_active can
    // activate one and still report a failed top-up.
    if (active_index(dir) != a) dir->next_slot.store(1);
  }
  append_unlock(dir);
  return rc;
}
