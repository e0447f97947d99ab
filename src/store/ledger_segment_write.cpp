// History record write path: appends batches of records to the active segment, keeps its header current,
// rolls onto the next spare, writes back completed 16 MiB windows and makes appended history durable.
// Invariant: one append publishes all of its records with one count store, or none of them: a batch never
// straddles two segments, so a failed append leaves nothing behind that a retry would write twice.
// Callers: the query append path and the committed-frame apply (appends), the engine (admission, write-back
// thread), recovery (segment_dir_sync_records before a durable mark).
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>

#include "foundation/ledger_durable.h"
#include "foundation/ledger_fault_seams.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_status.h"
#include "planning/ledger_io_stats.h"
#include "store/ledger_segment_internal.h"

using namespace seg;

// Test seams: installed only by tests, called for every directory.
SegmentAppendPublishedHook g_segment_append_published_hook = nullptr;
SegmentRangeSyncHook g_segment_range_sync_hook = nullptr;

namespace {

uint64_t per_segment_records(const SegmentDirectory* dir) { return roll_records(dir) - 1; }

void drop_window(SegmentEntry* e, uint64_t offset, uint64_t length) {
  if (offset == 0 || !e->map || offset + length > e->map_len) return;
  madvise(e->map + offset, length, MADV_DONTNEED);
  posix_fadvise(e->fd, static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_DONTNEED);
}

void raise_writeback(SegmentEntry* e, uint64_t to) {
  uint64_t cur = e->writeback_off.load(std::memory_order_acquire);
  while (to > cur && !e->writeback_off.compare_exchange_weak(cur, to, std::memory_order_acq_rel)) {
  }
}

// The table entry of a segment id, newest first; null when it is not in the table. Under the directory's read lock.
SegmentEntry* entry_of(SegmentDirectory* dir, uint64_t segment_id) {
  for (uint32_t i = dir->count; i-- > 0;) {
    if (dir->table[i].segment_id == segment_id) return &dir->table[i];
  }
  return nullptr;
}

// Write-back of the windows an append completed (deferred mode off), run by the appender after it let go of the
// append lock so that other appends go on during the sync. The table's shared lock keeps the entry in place and
// its own lock keeps a seal from unmapping it; a sealed entry was synced by its seal. The write-back only keeps
// the dirty tail short: when another thread is already writing back, this one leaves its windows to that thread's
// successor (each pass syncs every whole window below the end it read), the seal or a record sync.
void writeback_after_append(SegmentDirectory* dir, uint64_t segment_id, uint64_t end) {
  segment_dir_read_lock(dir);
  if (dir->wb_mutex_init && pthread_mutex_trylock(&dir->wb_mutex) != 0) {
    segment_dir_read_unlock(dir);
    return;
  }
  SegmentEntry* e = entry_of(dir, segment_id);
  if (e != nullptr && e->lock_init) pthread_rwlock_rdlock(&e->lock);
  if (e != nullptr && !e->not_appendable && e->map && e->fd >= 0) {
    uint64_t off = e->writeback_off.load(std::memory_order_acquire) / SEGMENT_WINDOW_BYTES * SEGMENT_WINDOW_BYTES;
    uint64_t done = off;
    while (off + SEGMENT_WINDOW_BYTES <= end) {
      if (msync_range(e, off, SEGMENT_WINDOW_BYTES, "append writeback") != 0) {
        e->sync_failed.store(1);
      } else {
        drop_window(e, off, SEGMENT_WINDOW_BYTES);
      }
      off += SEGMENT_WINDOW_BYTES;
      done = off;
    }
    raise_writeback(e, done);
  }
  if (e != nullptr && e->lock_init) pthread_rwlock_unlock(&e->lock);
  if (dir->wb_mutex_init) pthread_mutex_unlock(&dir->wb_mutex);
  segment_dir_read_unlock(dir);
}

// Starts the write-out of appended bytes without waiting for it, once WRITE_OUT_MIN_BYTES of them wait: the
// window's sync then waits only for what is still in flight, instead of writing the whole window while its
// appender's client waits. Smaller appends wait for the next one, so a trickle of small frames does not put a
// device write beside every WAL sync. Durability still comes from the window's sync alone.
constexpr uint64_t WRITE_OUT_MIN_BYTES = uint64_t(1) << 20;

void start_write_out(SegmentDirectory* dir, uint64_t segment_id, uint64_t offset, uint64_t length) {
  segment_dir_read_lock(dir);
  SegmentEntry* e = entry_of(dir, segment_id);
  if (e != nullptr && e->lock_init) pthread_rwlock_rdlock(&e->lock);
  if (e != nullptr && !e->not_appendable && e->fd >= 0) {
    uint64_t end = offset + length;
    uint64_t from = e->write_out_off.load(std::memory_order_acquire);
    if (end > from && end - from >= WRITE_OUT_MIN_BYTES &&
        e->write_out_off.compare_exchange_strong(from, end, std::memory_order_acq_rel)) {
      (void)sync_file_range(e->fd, static_cast<off_t>(from), static_cast<off_t>(end - from), SYNC_FILE_RANGE_WRITE);
    }
  }
  if (e != nullptr && e->lock_init) pthread_rwlock_unlock(&e->lock);
  segment_dir_read_unlock(dir);
}

// Seals a segment an append rolled away from. The table's shared lock keeps the entry in place, and no append
// reaches it any more; the seal takes the entry's own lock against its readers and write-backs.
void seal_left_behind(SegmentDirectory* dir, uint64_t segment_id) {
  segment_dir_read_lock(dir);
  SegmentEntry* e = entry_of(dir, segment_id);
  if (e != nullptr && uint32_t(e - dir->table) != active_index(dir)) segment_seal(dir, uint32_t(e - dir->table));
  segment_dir_read_unlock(dir);
}

int write_header_active(SegmentEntry* e) {
  SegmentFileHeader header;
  encode_active_header(e, &header);
  if (e->plain_write) return write_full(e->fd, header.bytes, SEGMENT_HEADER_BYTES, 0);
  memcpy(e->map, header.bytes, SEGMENT_HEADER_BYTES);
  return 0;
}

}  // namespace

int seg::msync_range(SegmentEntry* e, uint64_t offset, uint64_t length, const char* purpose) {
  if (!e->map || length == 0 || offset >= e->map_len) return 0;
  if (offset + length > e->map_len) length = e->map_len - offset;
  int err = 0;
  if (ledger_writeback_fault_should_fail()) {
    err = EIO;
  } else if (g_segment_range_sync_hook && g_segment_range_sync_hook(e, offset, length, 0) != 0) {
    err = EIO;
  } else if (e->plain_write) {
    if (ledger_sync_fd(e->fd, LEDGER_SYNC_FDATASYNC) != 0) err = errno ? errno : EIO;
  } else {
    uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    uint64_t start = offset / page * page;
    if (msync(e->map + start, length + (offset - start), MS_SYNC) != 0) err = errno;
  }
  if (err != 0) {
    ledger_log_message(LOG_LEVEL_ERROR, "seg", "msync_failed", "[seg] %s: msync %s off=%llu len=%llu failed: %s\n",
                       purpose, e->path, static_cast<unsigned long long>(offset),
                       static_cast<unsigned long long>(length), strerror(err));
    errno = err;
    return -1;
  }
  if (g_segment_range_sync_hook) g_segment_range_sync_hook(e, offset, length, 1);
  return 0;
}

uint64_t seg::append_room_locked(SegmentDirectory* dir) {
  uint64_t r = roll_records(dir);
  uint64_t p = r - 1;
  bool full = dir->table_full.load(std::memory_order_acquire) != 0;
  uint32_t a = active_index(dir);
  uint64_t room = 0;
  if (a != SEGMENT_NO_ACTIVE && !full) {
    const SegmentEntry* e = &dir->table[a];
    uint64_t s = dir->next_slot.load(std::memory_order_acquire);
    uint64_t n = e->count.load(std::memory_order_acquire);
    if (!e->not_appendable && e->map && s < r && n < r - 1) room = std::min(r - s, r - 1 - n);
  }
  uint64_t slots = dir->max_segments > dir->count ? dir->max_segments - dir->count : 0;
  if (!full && a != SEGMENT_NO_ACTIVE) {
    for (uint32_t i = a + 1; i < dir->count; i++) {
      if (dir->table[i].count.load(std::memory_order_relaxed) == 0) slots++;
    }
  }
  return room + p * slots;
}

uint64_t segment_dir_append_room(SegmentDirectory* dir) {
  if (!dir || !dir->table) return 0;
  append_lock(dir);
  uint64_t room = append_room_locked(dir);
  append_unlock(dir);
  return room;
}

int segment_dir_reserve_short(SegmentDirectory* dir, uint64_t wanted) {
  if (!dir || !dir->table) return 0;
  uint64_t p = per_segment_records(dir);
  if (wanted + p < wanted) return 1;
  unsigned __int128 have = static_cast<unsigned __int128>(dir->headroom.load(std::memory_order_acquire)) * p;
  return static_cast<unsigned __int128>(wanted + p) > have ? 1 : 0;
}

int segment_dir_admission_blocked(SegmentDirectory* dir) {
  if (!dir || !dir->table) return 0;
  return dir->headroom.load(std::memory_order_acquire) == 0 ? 1 : 0;
}

uint32_t segment_roll_records_for_pct(uint32_t percent) {
  if (percent < 1 || percent > 100) return SEGMENT_ROLL_DEFAULT;
  return std::min<uint32_t>(static_cast<uint32_t>(uint64_t{percent} * 262144 / 25), 1032192);
}

namespace {

// Where an append's records come from: one contiguous array, or one address per record.
struct AppendSource {
  const TxnSegmentRecord* contiguous;
  const TxnSegmentRecord* const* gathered;
  const TxnSegmentRecord* at(uint32_t i) const { return contiguous != nullptr ? &contiguous[i] : gathered[i]; }
};

// Writes k records given by address to consecutive slots from offset, a vector of them per system call; a short
// write resumes inside the record it stopped in. 0 / -1 with errno.
int write_gathered(int fd, const TxnSegmentRecord* const* records, uint32_t k, uint64_t offset) {
  constexpr uint32_t VECTOR_MAX = 1024;  // IOV_MAX on Linux
  struct iovec iov[VECTOR_MAX];
  uint32_t i = 0;
  size_t skip = 0;  // bytes of records[i] already written
  while (i < k) {
    uint32_t m = 0;
    for (; m < VECTOR_MAX && i + m < k; m++) {
      size_t from = m == 0 ? skip : 0;
      iov[m].iov_base = const_cast<uint8_t*>(records[i + m]->bytes) + from;
      iov[m].iov_len = SEGMENT_SLOT_BYTES - from;
    }
    ssize_t n =
        pwritev(fd, iov, static_cast<int>(m), static_cast<off_t>(offset + uint64_t{i} * SEGMENT_SLOT_BYTES + skip));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) {
      errno = EIO;
      return -1;
    }
    size_t done = skip + static_cast<size_t>(n);
    i += static_cast<uint32_t>(done / SEGMENT_SLOT_BYTES);
    skip = done % SEGMENT_SLOT_BYTES;
  }
  return 0;
}

// With a hand-off, the write-back of completed windows is the caller's (see segment_write_txn_gather_deferred).
int append_records(SegmentDirectory* dir, AppendSource records, uint32_t k, uint64_t* segment_ids_out,
                   uint32_t* slots_out, SegmentWriteback* hand_off = nullptr) {
  // One append lands in one segment so that it is published whole or not at all; no single segment can take
  // more than this.
  if (k > SEGMENT_RECORDS_MAX) return -1;
  append_lock(dir);
  if (append_room_locked(dir) < k) {
    uint64_t refusals = dir->rollover_refusals.fetch_add(1, std::memory_order_relaxed) + 1;
    uint64_t now = ledger_mono_ns();
    if (dir->rollover_last_log_ns == 0 || now - dir->rollover_last_log_ns >= 60000000000ULL) {
      dir->rollover_last_log_ns = now;
      ledger_log_message(LOG_LEVEL_WARN, "seg", "segment_rollover_unavailable",
                         "[seg] segment table cannot take %u more record(s): %u of %u slots in use and no spare left "
                         "(%llu refusals so far; logged at most once a minute)\n",
                         k, dir->count, dir->max_segments, static_cast<unsigned long long>(refusals));
    }
    append_unlock(dir);
    return -2;
  }
  const uint32_t r = roll_records(dir);
  SegmentEntry* e = nullptr;
  uint32_t s = 0, n = 0;
  bool placed = false;
  uint64_t left = 0;  // the segment a handed-off roll left unsealed
  // At most one roll is ever needed: a fresh segment takes any batch this call accepts.
  for (int attempt = 0; attempt < 3 && !placed; attempt++) {
    if (dir->count == 0 && open_active(dir) != 0) break;
    uint32_t a = active_index(dir);
    if (a == SEGMENT_NO_ACTIVE) break;
    e = &dir->table[a];
    s = dir->next_slot.load(std::memory_order_relaxed);
    n = e->count.load(std::memory_order_relaxed);
    bool no_fit = k > SEGMENT_SLOTS - s;
    if (e->not_appendable || s >= r || n >= r - 1 || n > SEGMENT_RECORDS_MAX - 1 || (no_fit && n > 0)) {
      // With a hand-off, the seal and the top-up wait for the caller outside the append lock: only the activation
      // of the next spare, which this append needs, stays here.
      bool hand = hand_off != nullptr && left == 0 && !e->not_appendable;
      if (hand) {
        left = e->segment_id;
        e->seal_handed_off = 1;
      } else {
        segment_seal(dir, a);
      }
      if (open_active(dir, hand ? 0 : 1) != 0) break;
      continue;
    }
    placed = !no_fit;
    if (no_fit) break;
  }
  if (left != 0) {
    hand_off->seal_segment_id = left;
    hand_off->top_up = 1;
  }
  if (!placed) {
    append_unlock(dir);
    return -1;
  }
  if (!e->map || e->not_appendable || e->map_len < (uint64_t{s} + k) * SEGMENT_SLOT_BYTES) {
    ledger_log_message(LOG_LEVEL_INFO, "seg", "segment", "[seg] active mapping missing for slots %u..%u\n", s,
                       s + k - 1);
    append_unlock(dir);
    return -1;
  }
  // Bytes first; nothing below is visible to readers until the count is stored.
  if (e->encrypted) {
    for (uint32_t i = 0; i < k; i++) {
      TxnSegmentRecord copy = *records.at(i);
      memset(copy.bytes + TxnSegmentRecord::SEAL_TAG, 0, 16);
      uint8_t tag[LEDGER_CRYPTO_TAG_BYTES];
      if (ledger_crypto_seal_in_place(&dir->key, SEGMENT_RECORD_SEAL_LABEL, e->segment_id, s + i, nullptr, 0,
                                      copy.bytes, TxnSegmentRecord::SEALED_BYTES, tag) != 0) {
        ledger_log_message(LOG_LEVEL_ERROR, "seg", "encryption_failed", "[seg] encrypt record seg=%llu slot=%u failed\n",
                           static_cast<unsigned long long>(e->segment_id), s + i);
        append_unlock(dir);
        return -1;
      }
      memcpy(copy.bytes + TxnSegmentRecord::SEAL_TAG, tag, 16);
      uint64_t off = (uint64_t{s} + i) * SEGMENT_SLOT_BYTES;
      if (e->plain_write) {
        if (write_full(e->fd, copy.bytes, SEGMENT_SLOT_BYTES, off) != 0) {
          ledger_log_message(LOG_LEVEL_ERROR, "seg", "write_failed", "[seg] append seg=%llu slots %u..%u: %s\n",
                             static_cast<unsigned long long>(e->segment_id), s, s + k - 1, strerror(errno));
          append_unlock(dir);
          return -1;
        }
      } else {
        memcpy(e->map + off, copy.bytes, SEGMENT_SLOT_BYTES);
      }
    }
  } else if (e->plain_write) {
    uint64_t off = uint64_t{s} * SEGMENT_SLOT_BYTES;
    int rc = records.contiguous != nullptr ? write_full(e->fd, records.contiguous, size_t{k} * SEGMENT_SLOT_BYTES, off)
                                           : write_gathered(e->fd, records.gathered, k, off);
    if (rc != 0) {
      ledger_log_message(LOG_LEVEL_ERROR, "seg", "write_failed", "[seg] append seg=%llu slots %u..%u: %s\n",
                         static_cast<unsigned long long>(e->segment_id), s, s + k - 1, strerror(errno));
      append_unlock(dir);
      return -1;
    }
  } else if (records.contiguous != nullptr) {
    memcpy(e->map + uint64_t{s} * SEGMENT_SLOT_BYTES, records.contiguous, size_t{k} * SEGMENT_SLOT_BYTES);
  } else {
    for (uint32_t i = 0; i < k; i++) {
      memcpy(e->map + (uint64_t{s} + i) * SEGMENT_SLOT_BYTES, records.gathered[i]->bytes, SEGMENT_SLOT_BYTES);
    }
  }

  uint64_t lo = 0, hi = 0;
  uint64_t running_max = e->highest_seq;
  uint64_t first_bad = 0, bad_max = 0;
  for (uint32_t i = 0; i < k; i++) {
    if (segment_ids_out) segment_ids_out[i] = e->segment_id;
    if (slots_out) slots_out[i] = s + i;
    uint64_t b = txn_record_batch_seq(records.at(i));
    if (b != 0 && (lo == 0 || b < lo)) lo = b;
    if (b > hi) hi = b;
    if (b != 0 && b < running_max) {
      if (first_bad == 0) {
        first_bad = b;
        bad_max = running_max;
      }
    } else if (b != 0) {
      running_max = b;
    }
    if (e->prefix_intact) {
      if (b >= e->prefix_max && b != 0) {
        e->running_prefix++;
        e->prefix_max = b;
      } else {
        e->prefix_intact = 0;
      }
    }
  }
  if (first_bad != 0) {
    e->out_of_order_seen = 1;
    if (!e->unsorted) {
      e->unsorted = 1;
      ledger_log_message(LOG_LEVEL_WARN, "seg", "segment_append_out_of_order",
                         "[seg] segment %llu received batch_seq %llu below its running max %llu \xe2\x80\x94 segment is "
                         "NOT sorted; presence lookups fall back to an exhaustive scan here\n",
                         static_cast<unsigned long long>(e->segment_id), static_cast<unsigned long long>(first_bad),
                         static_cast<unsigned long long>(bad_max));
    }
  }
  if (lo != 0 && (e->lowest_seq == 0 || e->lowest_seq > lo)) e->lowest_seq = lo;
  if (hi > e->highest_seq) e->highest_seq = hi;

  e->count.store(n + k, std::memory_order_release);
  dir->next_slot.store(s + k, std::memory_order_release);
  if (g_segment_append_published_hook) g_segment_append_published_hook(dir, e->segment_id, s, k);
  if (write_header_active(e) != 0) e->sync_failed.store(1);

  uint64_t end = (uint64_t{s} + k) * SEGMENT_SLOT_BYTES;
  uint64_t window_end = e->writeback_off.load(std::memory_order_acquire) / SEGMENT_WINDOW_BYTES *
                            SEGMENT_WINDOW_BYTES + SEGMENT_WINDOW_BYTES;
  bool write_back = false;
  if (window_end <= end) {
    if (dir->deferred.load(std::memory_order_acquire)) {
      dir->pending.store(1, std::memory_order_release);
    } else {
      write_back = e->map != nullptr;
    }
  }
  uint64_t segment_id = e->segment_id;
  bool through_file = e->plain_write && e->fd >= 0;
  ledger_io_bytes_add(IO_CLASS_SEGMENT, uint64_t{k} * SEGMENT_SLOT_BYTES);
  append_unlock(dir);
  if (hand_off != nullptr && through_file) {
    hand_off->segment_id = segment_id;
    hand_off->start_off = uint64_t{s} * SEGMENT_SLOT_BYTES;
    hand_off->start_len = uint64_t{k} * SEGMENT_SLOT_BYTES;
  }
  if (write_back && hand_off != nullptr) {
    hand_off->segment_id = segment_id;
    hand_off->end = end;
  } else if (write_back) {
    writeback_after_append(dir, segment_id, end);
  }
  return 0;
}

}  // namespace

int segment_write_txn_batch(SegmentDirectory* dir, const TxnSegmentRecord* records, uint32_t k,
                            uint64_t* segment_ids_out, uint32_t* slots_out) {
  if (!dir || !dir->table || !records || k == 0) return -1;
  return append_records(dir, AppendSource{records, nullptr}, k, segment_ids_out, slots_out);
}

int segment_write_txn_gather(SegmentDirectory* dir, const TxnSegmentRecord* const* records, uint32_t k,
                             uint64_t* segment_ids_out, uint32_t* slots_out) {
  if (!dir || !dir->table || !records || k == 0) return -1;
  for (uint32_t i = 0; i < k; i++) {
    if (records[i] == nullptr) return -1;
  }
  return append_records(dir, AppendSource{nullptr, records}, k, segment_ids_out, slots_out);
}

int segment_write_txn_gather_deferred(SegmentDirectory* dir, const TxnSegmentRecord* const* records, uint32_t k,
                                      uint64_t* segment_ids_out, uint32_t* slots_out, SegmentWriteback* writeback) {
  if (writeback != nullptr) *writeback = SegmentWriteback{};
  if (!dir || !dir->table || !records || k == 0) return -1;
  for (uint32_t i = 0; i < k; i++) {
    if (records[i] == nullptr) return -1;
  }
  return append_records(dir, AppendSource{nullptr, records}, k, segment_ids_out, slots_out, writeback);
}

void segment_dir_writeback(SegmentDirectory* dir, const SegmentWriteback* writeback) {
  if (!dir || !dir->table || writeback == nullptr) return;
  if (writeback->start_len != 0) {
    start_write_out(dir, writeback->segment_id, writeback->start_off, writeback->start_len);
  }
  if (writeback->end != 0) writeback_after_append(dir, writeback->segment_id, writeback->end);
  if (writeback->seal_segment_id != 0) seal_left_behind(dir, writeback->seal_segment_id);
  if (writeback->top_up != 0) {
    append_lock(dir);
    (void)ensure_spares(dir);  // a failure is logged; the next roll prepares a spare before it needs one
    append_unlock(dir);
  }
}

int segment_write_txn(SegmentDirectory* dir, const TxnSegmentRecord* record) {
  uint32_t slot = 0;
  if (segment_write_txn_batch(dir, record, 1, nullptr, &slot) != 0) return -1;
  return static_cast<int>(slot);
}

uint32_t segment_dir_writeback_completed(SegmentDirectory* dir) {
  if (!dir || !dir->table) return 0;
  if (dir->pending.exchange(0, std::memory_order_acq_rel) == 0) return 0;
  uint32_t windows = 0;
  // Bounded: every pass either syncs a window (of which there are finitely many) or ends the walk.
  for (;;) {
    bool synced = false;
    segment_dir_read_lock(dir);
    for (uint32_t i = 0; i < dir->count && !synced; i++) {
      SegmentEntry* e = &dir->table[i];
      uint32_t n = e->count.load(std::memory_order_acquire);
      if (n == 0 || entry_sealed(e) || e->not_appendable || e->sync_failed.load() || !e->map) continue;
      if (dir->wb_mutex_init) pthread_mutex_lock(&dir->wb_mutex);
      if (e->lock_init) pthread_rwlock_rdlock(&e->lock);
      uint64_t off = e->writeback_off.load(std::memory_order_acquire);
      if ((uint64_t{n} + 1) * SEGMENT_SLOT_BYTES >= off + SEGMENT_WINDOW_BYTES) {
        uint64_t t0 = ledger_mono_ns();
        if (msync_range(e, off, SEGMENT_WINDOW_BYTES, "deferred writeback") != 0) {
          e->sync_failed.store(1);
        } else {
          drop_window(e, off, SEGMENT_WINDOW_BYTES);
          raise_writeback(e, off + SEGMENT_WINDOW_BYTES);
          dir->wb_windows.fetch_add(1, std::memory_order_relaxed);
          uint64_t took = ledger_mono_ns() - t0;
          uint64_t prev = dir->wb_longest_ns.load(std::memory_order_relaxed);
          while (took > prev && !dir->wb_longest_ns.compare_exchange_weak(prev, took)) {
          }
          windows++;
          synced = true;
        }
      }
      if (e->lock_init) pthread_rwlock_unlock(&e->lock);
      if (dir->wb_mutex_init) pthread_mutex_unlock(&dir->wb_mutex);
    }
    segment_dir_read_unlock(dir);
    if (!synced) break;
  }
  return windows;
}

int segment_dir_sync_records(SegmentDirectory* dir) {
  if (!dir || !dir->table) return -1;
  int rc = 0;
  uint32_t synced = 0;
  uint64_t bytes = 0, wait_ns = 0, sync_ns = 0;
  segment_dir_read_lock(dir);
  for (uint32_t i = 0; i < dir->count; i++) {
    SegmentEntry* e = &dir->table[i];
    uint32_t n = e->count.load(std::memory_order_acquire);
    if (n == 0) continue;
    if (e->sync_failed.load()) {
      rc = -1;
      continue;
    }
    if (e->not_appendable) continue;  // sealing made it durable
    uint64_t t0 = ledger_mono_ns();
    if (dir->wb_mutex_init) pthread_mutex_lock(&dir->wb_mutex);
    if (e->lock_init) pthread_rwlock_rdlock(&e->lock);
    uint64_t t1 = ledger_mono_ns();
    wait_ns += t1 - t0;
    uint64_t len = (uint64_t{n} + 1) * SEGMENT_SLOT_BYTES;
    uint64_t old = e->writeback_off.load(std::memory_order_acquire);
    uint64_t o = std::min(len, old);
    int r;
    if (o > SEGMENT_SLOT_BYTES) {
      r = msync_range(e, 0, SEGMENT_SLOT_BYTES, "emit mark header");
      if (r == 0 && o < len) r = msync_range(e, o, len - o, "emit mark tail");
      bytes += SEGMENT_SLOT_BYTES + (len - o);
    } else {
      r = msync_range(e, o, len - o, "emit mark tail");
      bytes += len - o;
    }
    if (r != 0) {
      e->sync_failed.store(1);
      rc = -1;
    } else {
      uint64_t boundary = len / SEGMENT_WINDOW_BYTES * SEGMENT_WINDOW_BYTES;
      for (uint64_t w = old / SEGMENT_WINDOW_BYTES * SEGMENT_WINDOW_BYTES; w < boundary; w += SEGMENT_WINDOW_BYTES) {
        drop_window(e, w, SEGMENT_WINDOW_BYTES);
      }
      raise_writeback(e, boundary);
      synced++;
    }
    sync_ns += ledger_mono_ns() - t1;
    if (e->lock_init) pthread_rwlock_unlock(&e->lock);
    if (dir->wb_mutex_init) pthread_mutex_unlock(&dir->wb_mutex);
  }
  segment_dir_read_unlock(dir);
  dir->sync_segments = synced;
  dir->sync_bytes = bytes;
  dir->sync_lock_wait_ns = wait_ns;
  dir->sync_ns = sync_ns;
  return rc;
}
