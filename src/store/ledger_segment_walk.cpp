// History walks for replication, retention and census: the digest walk, the paged history export in a total
// key order, retention's age scan, the head census with per-segment caches, and the physical lag count.
// Invariant: walks hold the shared table lock for one segment at a time (ids only grow between holds) and read
// sealed segments through 1 MiB streams that drop the pages they leave behind; caches are kept on sealed
// segments only, which never change.
// Callers: history digests and full-copy sync, history retention, the idempotency census, metrics.
#include <fcntl.h>
#include <sys/stat.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "planning/ledger_io_stats.h"
#include "foundation/ledger_endian.h"
#include "store/ledger_segment_internal.h"

using namespace seg;

namespace {

// stream_slot fills the buffer with up to this many slots in one read, so STREAM_SLOTS *
// SEGMENT_SLOT_BYTES must never exceed STREAM_BYTES. With these values a slot can be at most 384
// bytes; a larger slot needs a smaller count here.
constexpr uint32_t STREAM_SLOTS = 2730;
constexpr size_t STREAM_BYTES = 1048576;
constexpr uint64_t PROGRESS_EVERY = 4096;

bool g_force_slot_reads() { return force_slot_reads.load(std::memory_order_relaxed) != 0; }

// Both buf and fd are borrowed, from the walk's buffer and from the segment entry, so nothing here
// frees or closes them. The walks initialise this struct by position, so a new or moved field
// means changing each of those initialisers too.
struct ScanStream {
  uint8_t* buf;
  SegmentEntry* entry;
  int fd;
  uint32_t first_slot;
  uint32_t slots;
  uint32_t last_slot;
  uint64_t dropped_to;
  uint8_t active;
};

// Rounds down to a whole page so that a page still holding unread slots stays cached: with
// 4096-byte pages, up_to 10000 drops only up to 8192. dropped_to moves on even if the advice
// fails, so a range is tried once and only successful drops are counted.
void stream_drop(ScanStream* s, uint64_t up_to) {
  uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  up_to = up_to / page * page;
  if (!s->active || up_to <= s->dropped_to) return;
  ledger_io_drop_test_observe(s->fd, s->dropped_to, up_to - s->dropped_to, IO_DROP_SITE_SEGMENT_SCAN);
  if (posix_fadvise(s->fd, static_cast<off_t>(s->dropped_to), static_cast<off_t>(up_to - s->dropped_to),
                    POSIX_FADV_DONTNEED) == 0) {
    ledger_io_drop_note(IO_DROP_SITE_SEGMENT_SCAN, up_to - s->dropped_to);
  }
  s->dropped_to = up_to;
}

void stream_begin(ScanStream* s, SegmentEntry* e, uint32_t last_slot) {
  s->entry = e;
  s->first_slot = 0;
  s->slots = 0;
  s->last_slot = last_slot;
  s->dropped_to = 0;
  s->active = 0;
  s->fd = -1;
  // Without a buffer, or with slot reads forced, the stream stays inactive and stream_slot reads
  // each record through read_handle_slot. A failed buffer allocation therefore slows a walk down
  // but does not fail it.
  if (!s->buf || g_force_slot_reads()) return;
  // The entry lock covers only the look at the sealed state and the descriptor. The copied fd is
  // used after it is released, while the walk still holds the shared table lock, which it keeps
  // until after stream_end.
  if (e->lock_init) pthread_rwlock_rdlock(&e->lock);
  if (entry_sealed(e) && e->fd >= 0) {
    s->active = 1;
    s->fd = e->fd;
  }
  if (e->lock_init) pthread_rwlock_unlock(&e->lock);
}

void stream_end(ScanStream* s) {
  // Slot k starts at byte k * SEGMENT_SLOT_BYTES, so the end of the last slot is one slot further
  // on. This must run before active is cleared, because stream_drop ignores an inactive stream.
  stream_drop(s, (uint64_t{s->last_slot} + 1) * SEGMENT_SLOT_BYTES);
  s->active = 0;
}

// 0 / -1 unreadable / -2 damaged.
int stream_slot(const SegmentDirectory* dir, ScanStream* s, uint32_t slot, TxnSegmentRecord* out) {
  if (!s->active) return read_handle_slot(dir, s->entry, slot, out);
  if (slot == 0 || slot > s->entry->count.load(std::memory_order_acquire)) return SEGMENT_READ_NOT_FOUND;
  // The window covers first_slot up to first_slot + slots - 1, and slots == 0 means it is empty,
  // which forces a read on first use.
  if (slot < s->first_slot || slot >= s->first_slot + s->slots) {
    stream_drop(s, uint64_t{slot} * SEGMENT_SLOT_BYTES);
    // With last_slot 5000, slot 1 loads slots 1..2730 and slot 2731 loads the remaining 2270. The
    // slot must not lie beyond last_slot, or the unsigned subtraction wraps.
    uint32_t m = std::min<uint32_t>(s->last_slot - slot + 1, STREAM_SLOTS);
    size_t want = size_t{m} * SEGMENT_SLOT_BYTES;
    if (read_full(s->fd, s->buf, want, uint64_t{slot} * SEGMENT_SLOT_BYTES) != static_cast<int>(want)) {
      // A short read may have overwritten part of the buffer, so the window is marked empty before
      // this one slot is read on its own. The next slot tries a full window again.
      s->slots = 0;
      return read_handle_slot(dir, s->entry, slot, out);
    }
    s->first_slot = slot;
    s->slots = m;
  }
  // The record is copied out first and checked in the copy, so streamed records get their slot
  // check one by one, when they are asked for and not when the window is loaded.
  memcpy(out->bytes, s->buf + size_t{slot - s->first_slot} * SEGMENT_SLOT_BYTES, SEGMENT_SLOT_BYTES);
  return check_slot(dir, s->entry, slot, out);
}

// The entry with the lowest id at or above next_id, or nullptr (caller holds the shared lock).
SegmentEntry* entry_at_or_above(SegmentDirectory* dir, uint64_t next_id) {
  // The first match is the lowest id only because the table is kept in ascending segment_id order.
  for (uint32_t i = 0; i < dir->count; i++) {
    if (dir->table[i].segment_id >= next_id) return &dir->table[i];
  }
  return nullptr;
}

// A highest_seq of 0 counts as unknown. Taken at face value it would satisfy highest_seq <=
// from_seq for any range, and the walks would skip the segment unread.
bool trusted(const SegmentEntry* e) { return e->bounds_trusted && e->highest_seq != 0; }

// First slot in 1..prefix whose batch_seq satisfies above(b); prefix + 1 when none. A failed read stops the search
// where it is (the slots from there are read exhaustively).
template <typename Above>
uint32_t search_prefix(const SegmentDirectory* dir, SegmentEntry* e, uint32_t prefix, Above above) {
  // Needs above() to be false and then true along the prefix. For sequences 5, 5, 8, 9 and b > 5,
  // mid 3 gives hi = 3, mid 2 gives lo = 3, and the result is slot 3. An empty prefix returns 1.
  // Slots below lo are already known to fail the test, so stopping early on a bad read loses no
  // match.
  uint32_t lo = 1, hi = prefix + 1;
  TxnSegmentRecord rec;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (read_handle_slot(dir, e, mid, &rec) != 0) break;
    if (above(txn_record_batch_seq(&rec))) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}

std::unique_ptr<uint8_t[]> stream_buffer() { return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[STREAM_BYTES]); }

// Compares 16 bytes as one little-endian number, high half first. A plain memcmp would differ: it
// puts 256 (00 01 ...) before 1 (01 00 ...).
int cmp_u128(const uint8_t* a, const uint8_t* b) {
  uint64_t ah = get_u64le(a + 8), bh = get_u64le(b + 8), al = get_u64le(a), bl = get_u64le(b);
  if (ah != bh) return ah < bh ? -1 : 1;
  if (al != bl) return al < bl ? -1 : 1;
  return 0;
}

bool is_head(const TxnSegmentRecord* r) {
  uint8_t kind = r->bytes[TxnSegmentRecord::PHASE];
  // A nonzero status makes the record a head whatever its kind is.
  return kind == 1 || kind == 2 || kind == 3 || r->bytes[TxnSegmentRecord::STATUS] != 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Digest walk.

int segment_history_digest_scan_ex(SegmentDirectory* dir, uint64_t from_seq, uint64_t to_seq,
                                   SegmentHistoryRecordFn record_cb, SegmentHistoryStopFn stop_cb, void* context,
                                   uint64_t* visited_out) {
  // Covers batch_seq in (from_seq, to_seq], delivered in segment and slot order, which need not be
  // sequence order. Returns -1 on bad arguments or an unreadable slot, otherwise the first nonzero
  // callback result. Both callbacks run under the shared table lock. visited_out is filled in even
  // when the walk stops early.
  if (visited_out) *visited_out = 0;
  if (!dir || !dir->table || !record_cb) return -1;
  std::unique_ptr<uint8_t[]> buf = stream_buffer();
  uint64_t next_id = 0, visited = 0;
  int rc = 0;
  for (;;) {
    segment_dir_read_lock_walk(dir);
    SegmentEntry* e = entry_at_or_above(dir, next_id);
    if (!e) {
      segment_dir_read_unlock(dir);
      break;
    }
    // Only the id is carried past the unlock, never the entry pointer, so the table may change
    // between holds. Adding one guarantees that the walk moves forward.
    next_id = e->segment_id + 1;
    uint32_t n = e->count.load(std::memory_order_acquire);
    // Segment 0 is exempt from the purge test. Bounds may rule a segment out only when they are
    // trusted; otherwise its slots have to be read.
    bool skip = n == 0 || (e->segment_id != 0 && e->segment_id < dir->purged_below) ||
                (trusted(e) && (e->highest_seq <= from_seq || e->lowest_seq > to_seq));
    if (!skip) {
      uint32_t p = segment_scan_sorted_prefix(e, n);
      uint32_t start = search_prefix(dir, e, p, [&](uint64_t b) { return b > from_seq; });
      ScanStream s{buf.get(), nullptr, -1, 0, 0, 0, 0, 0};
      stream_begin(&s, e, n);
      TxnSegmentRecord rec;
      for (uint32_t slot = start; slot <= n && rc == 0; slot++) {
        if (stream_slot(dir, &s, slot, &rec) != 0) {
          rc = -1;
          break;
        }
        visited++;
        uint64_t b = txn_record_batch_seq(&rec);
        if (b > to_seq) {
          // The loop's increment then lands on p + 1. With p = 100 and n = 120, passing to_seq at
          // slot 40 continues at slot 101, since the unsorted tail can still hold records in
          // range.
          if (slot <= p) slot = p;  // the rest of the prefix is larger still
        } else if (b > from_seq) {
          int r = record_cb(context, e->segment_id, slot, &rec);
          if (r != 0) rc = r;
        }
        // visited runs on across segments, so the poll interval does not restart with each one,
        // and small segments still add up to a poll.
        if (rc == 0 && stop_cb && visited % PROGRESS_EVERY == 0) {
          int r = stop_cb(context);
          if (r != 0) rc = r;
        }
      }
      stream_end(&s);
    }
    segment_dir_read_unlock(dir);
    if (rc != 0) break;
  }
  if (visited_out) *visited_out = visited;
  return rc;
}

int segment_history_digest_scan(SegmentDirectory* dir, uint64_t from_seq, uint64_t to_seq,
                                SegmentHistoryRecordFn record_cb, void* context, uint64_t* visited_out) {
  return segment_history_digest_scan_ex(dir, from_seq, to_seq, record_cb, nullptr, context, visited_out);
}

// ---------------------------------------------------------------------------------------------------------------
// History keys and pages.

uint8_t segment_history_key_of(SegmentHistoryKey* key, const TxnSegmentRecord* r, uint64_t segment_id,
                               uint32_t slot) {
  // Clears padding as well as fields, so equal keys are also equal byte for byte.
  memset(key, 0, sizeof *key);
  key->batch_seq = txn_record_batch_seq(r);
  key->index = txn_record_item_index(r);
  key->kind = r->bytes[TxnSegmentRecord::PHASE];
  memcpy(key->first_account, r->bytes + TxnSegmentRecord::DEBIT_ACCOUNT_ID, 16);
  memcpy(key->second_account, r->bytes + TxnSegmentRecord::CREDIT_ACCOUNT_ID, 16);
  memcpy(key->transfer_id, r->bytes + TxnSegmentRecord::TRANSFER_ID, 32);
  key->segment_id = segment_id;
  key->slot = slot;
  return key->kind;
}

// Segment id and slot come last as tie-breakers, so two stored copies of the same record still
// compare as different. Paging depends on this: resuming strictly after a key neither repeats a
// copy nor loses one.
int segment_history_key_cmp(const SegmentHistoryKey* a, const SegmentHistoryKey* b) {
  if (a->batch_seq != b->batch_seq) return a->batch_seq < b->batch_seq ? -1 : 1;
  if (a->index != b->index) return a->index < b->index ? -1 : 1;
  if (a->kind != b->kind) return a->kind < b->kind ? -1 : 1;
  int c = cmp_u128(a->first_account, b->first_account);
  if (c != 0) return c;
  c = cmp_u128(a->second_account, b->second_account);
  if (c != 0) return c;
  c = memcmp(a->transfer_id, b->transfer_id, 32);
  if (c != 0) return c < 0 ? -1 : 1;
  if (a->segment_id != b->segment_id) return a->segment_id < b->segment_id ? -1 : 1;
  if (a->slot != b->slot) return a->slot < b->slot ? -1 : 1;
  return 0;
}

namespace {

// A max-heap laid over the caller's output arrays: keys[0] is the largest key kept, and so the
// first to give way. Records and keys must move together, because records are ordered only through
// their keys.
struct PageHeap {
  TxnSegmentRecord* records;
  SegmentHistoryKey* keys;
  uint32_t count;
  bool less(uint32_t i, uint32_t j) const { return segment_history_key_cmp(&keys[i], &keys[j]) < 0; }
  void swap(uint32_t i, uint32_t j) {
    std::swap(records[i], records[j]);
    std::swap(keys[i], keys[j]);
  }
  void up(uint32_t i) {
    while (i > 0 && less((i - 1) / 2, i)) {
      swap((i - 1) / 2, i);
      i = (i - 1) / 2;
    }
  }
  // n bounds the part that is still a heap. The final sort shrinks it so that entries already
  // placed behind it are left alone.
  void down(uint32_t i, uint32_t n) {
    for (;;) {
      uint32_t l = 2 * i + 1, r = l + 1, big = i;
      if (l < n && less(big, l)) big = l;
      if (r < n && less(big, r)) big = r;
      if (big == i) return;
      swap(i, big);
      i = big;
    }
  }
};

}  // namespace

int segment_history_page(SegmentDirectory* dir, uint64_t from_seq, uint64_t to_seq, const SegmentHistoryKey* resume,
                         uint32_t capacity, SegmentHistoryFilterFn filter, void* context, TxnSegmentRecord* records,
                         SegmentHistoryKey* keys, uint32_t* count_out, uint8_t* more_out, uint64_t* visited_out) {
  // Collects the smallest `capacity` keys after `resume` within (from_seq, to_seq], in ascending
  // order. Returns -1 on bad arguments or an unreadable slot and 2 when the filter stops it. On
  // any failure count_out stays 0, though the arrays may have been written to.
  if (count_out) *count_out = 0;
  if (more_out) *more_out = 0;
  if (visited_out) *visited_out = 0;
  if (!dir || !dir->table || !records || !keys || capacity == 0 || !count_out) return -1;
  // The resume batch itself is included, since some of its records may sort after the resume key.
  // With from_seq 10 the walk starts at 11, or at 15 if the resume key is in batch 15.
  uint64_t start_seq = (resume && resume->batch_seq > from_seq) ? resume->batch_seq : from_seq + 1;
  std::unique_ptr<uint8_t[]> buf = stream_buffer();
  PageHeap heap{records, keys, 0};
  uint8_t more = 0;
  uint64_t visited = 0, next_id = 0;
  int rc = 0;
  for (;;) {
    segment_dir_read_lock_walk(dir);
    SegmentEntry* e = entry_at_or_above(dir, next_id);
    if (!e) {
      segment_dir_read_unlock(dir);
      break;
    }
    next_id = e->segment_id + 1;
    // A floor of 0 means no floor. Otherwise records at or below it are left out, and a sealed
    // segment with trusted bounds wholly at or below it is not read.
    uint64_t fl = dir->floor.load(std::memory_order_acquire);
    uint32_t n = e->count.load(std::memory_order_acquire);
    bool skip = n == 0 || (e->segment_id != 0 && e->segment_id < dir->purged_below) ||
                (fl != 0 && entry_sealed(e) && trusted(e) && e->highest_seq <= fl);
    if (!skip && trusted(e)) {
      if (e->highest_seq < start_seq || e->lowest_seq > to_seq) {
        // With a full page whose largest batch lies below this segment's lowest, no record here
        // can displace a kept one. `more` is set without asking the filter, so it says that more
        // may follow, and the next page can still come back empty.
        skip = true;
      } else if (heap.count == capacity && keys[0].batch_seq < e->lowest_seq) {
        more = 1;
        skip = true;
      }
    }
    if (!skip) {
      uint32_t p = segment_scan_sorted_prefix(e, n);
      uint32_t first = search_prefix(dir, e, p, [&](uint64_t b) { return b >= start_seq; });
      ScanStream s{buf.get(), nullptr, -1, 0, 0, 0, 0, 0};
      stream_begin(&s, e, n);
      TxnSegmentRecord rec;
      for (uint32_t slot = first; slot <= n && rc == 0; slot++) {
        if (stream_slot(dir, &s, slot, &rec) != 0) {
          rc = -1;
          break;
        }
        visited++;
        // A call with a null record is only a poll for stopping, so filters must accept one. For
        // real records, negative stops the walk, 0 rejects and positive keeps.
        if (filter && visited % PROGRESS_EVERY == 0 && filter(context, nullptr, 0, 0) < 0) {
          rc = 2;
          break;
        }
        uint64_t b = txn_record_batch_seq(&rec);
        if (b <= from_seq) continue;
        if (b > to_seq) {
          if (slot <= p) slot = p;
          continue;
        }
        // Only a strictly larger batch can be dismissed here. An equal batch needs the full key
        // comparison below.
        if (heap.count == capacity && keys[0].batch_seq < b) {
          more = 1;
          if (slot <= p) slot = p;
          continue;
        }
        if (fl != 0 && b <= fl) continue;
        SegmentHistoryKey key;
        segment_history_key_of(&key, &rec, e->segment_id, slot);
        if (resume && segment_history_key_cmp(&key, resume) <= 0) continue;
        if (filter) {
          int f = filter(context, &rec, e->segment_id, slot);
          if (f < 0) {
            rc = 2;
            break;
          }
          if (f == 0) continue;
        }
        if (heap.count < capacity) {
          records[heap.count] = rec;
          keys[heap.count] = key;
          // up() looks only at parents, so it may run before count includes the new entry.
          heap.up(heap.count);
          heap.count++;
        } else {
          // Either this record or the evicted one is left out, so more follows in both cases. With
          // capacity 2 and batches 5, 9, 7, the 7 replaces the 9 at the root and the page ends as
          // 5, 7.
          more = 1;
          if (segment_history_key_cmp(&key, &keys[0]) < 0) {
            records[0] = rec;
            keys[0] = key;
            heap.down(0, heap.count);
          }
        }
      }
      stream_end(&s);
    }
    segment_dir_read_unlock(dir);
    if (rc != 0) break;
  }
  if (rc != 0) {
    if (visited_out) *visited_out = visited;
    return rc;
  }
  // Heap sort in place: the largest remaining key goes to the end and the heap shrinks by one,
  // which leaves the arrays ascending and the last key fit to be the next resume point.
  for (uint32_t end = heap.count; end > 1; end--) {
    heap.swap(0, end - 1);
    heap.down(0, end - 1);
  }
  *count_out = heap.count;
  if (more_out) *more_out = more;
  if (visited_out) *visited_out = visited;
  return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Retention's age scan.

int segment_history_age_scan(SegmentDirectory* dir, uint64_t from_seq, uint64_t to_seq, uint64_t young_cutoff,
                             uint64_t old_cutoff, uint32_t segment_budget, uint64_t* first_young_out,
                             uint64_t* last_old_out, uint64_t* resume_out, uint64_t* visited_out) {
  // first_young is the lowest batch in range with a timestamp above young_cutoff, or NONE.
  // last_old is the highest batch below it with a timestamp at or under old_cutoff. The second
  // needs the first as its ceiling, hence two passes, both under a single lock hold so that they
  // see the same table. Outputs are written only on success.
  if (!dir || !dir->table) return -1;
  constexpr uint64_t NONE = UINT64_MAX;
  uint64_t first_young = NONE, last_old = 0, resume = NONE, visited = 0;
  std::unique_ptr<uint8_t[]> buf = stream_buffer();
  int rc = 0;
  segment_dir_read_lock(dir);
  for (int pass = 0; pass < 2 && rc == 0; pass++) {
    uint32_t scans = 0;
    for (uint32_t i = 0; i < dir->count && rc == 0; i++) {
      SegmentEntry* e = &dir->table[i];
      uint32_t n = e->count.load(std::memory_order_acquire);
      if (n == 0 || e->segment_id < dir->purged_below) continue;
      uint64_t upper = to_seq;
      // Once a young batch is known, only lower ones matter. With first_young 50 the ceiling is
      // 49, and a trusted segment starting at 60 is skipped.
      if (first_young != NONE && first_young - 1 < upper) upper = first_young - 1;
      bool is_trusted = trusted(e);
      if (is_trusted && (e->highest_seq <= from_seq || e->lowest_seq > upper)) continue;
      if (entry_sealed(e) && is_trusted && e->age_valid) {
        if (pass == 0) {
          // Cached timestamp bounds settle a segment without a read when all of it lies on one
          // side of the cutoff. If the cutoff falls between the bounds, the slots are scanned.
          if (young_cutoff >= e->age_highest_ts) continue;
          if (young_cutoff < e->age_lowest_ts) {
            // The segment may begin before the range, so the candidate is raised to from_seq + 1.
            // It is a lower bound and need not be the batch of a stored record.
            uint64_t cand = std::max(e->lowest_seq.load(), from_seq + 1);
            if (cand < first_young) first_young = cand;
            continue;
          }
        } else if (old_cutoff >= e->age_highest_ts && e->age_lowest_ts != 0) {
          uint64_t top = std::min(to_seq, e->highest_seq.load());
          if (upper >= top && top > last_old) last_old = top;
          continue;
        }
      }
      // The budget counts segments read in one pass. The loop goes on after it is spent, because
      // later segments may still be answered from their cached bounds.
      if (scans >= segment_budget) {
        // from_seq is exclusive, so a segment whose lowest batch is 200 gives 199. The smallest
        // such point wins, and untrusted bounds fall back to from_seq.
        uint64_t r = is_trusted ? e->lowest_seq - 1 : from_seq;
        if (r < resume) resume = r;
        continue;
      }
      scans++;
      ScanStream s{buf.get(), nullptr, -1, 0, 0, 0, 0, 0};
      stream_begin(&s, e, n);
      bool complete = true;
      uint64_t lo_ts = NONE, hi_ts = 0;
      TxnSegmentRecord rec;
      for (uint32_t slot = 1; slot <= n; slot++) {
        int r = stream_slot(dir, &s, slot, &rec);
        // Damage ends the whole scan with -2. A slot that is merely unreadable only marks the
        // segment incomplete, which pulls resume back to from_seq and keeps its age bounds out of
        // the cache.
        if (r == SEGMENT_READ_DAMAGED) {
          rc = -2;
          break;
        }
        if (r != 0) {
          complete = false;
          continue;
        }
        visited++;
        uint64_t ts = txn_record_timestamp(&rec);
        if (ts < lo_ts) lo_ts = ts;
        if (ts > hi_ts) hi_ts = ts;
        uint64_t w = txn_record_batch_seq(&rec);
        uint64_t up = to_seq;
        if (first_young != NONE && first_young - 1 < up) up = first_young - 1;
        if (pass == 0) {
          if (w > from_seq && w <= to_seq && ts > young_cutoff && w < first_young) first_young = w;
        } else if (w > from_seq && w <= up && ts <= old_cutoff && w > last_old) {
          last_old = w;
        }
      }
      stream_end(&s);
      if (rc != 0) break;
      if (!complete) {
        if (from_seq < resume) resume = from_seq;
      } else if (entry_sealed(e)) {
        // These bounds cover every record in the segment, not just those in range, so they hold
        // for later calls with other ranges and cutoffs.
        e->age_lowest_ts = lo_ts == NONE ? 0 : lo_ts;
        e->age_highest_ts = hi_ts;
        e->age_valid = 1;
      }
    }
  }
  segment_dir_read_unlock(dir);
  if (rc != 0) return rc;
  if (first_young != NONE && last_old >= first_young) last_old = first_young - 1;
  if (first_young_out) *first_young_out = first_young;
  if (last_old_out) *last_old_out = last_old;
  if (resume_out) *resume_out = resume;
  if (visited_out) *visited_out = visited;
  return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Head census.

namespace {

// Each range excludes its lower end and includes its upper: 10 and 20 cover 11 to 20. Ranges may
// overlap or come in any order.
bool in_excluded(uint64_t b, const uint64_t* lower, const uint64_t* upper, uint32_t n) {
  for (uint32_t i = 0; i < n; i++) {
    if (lower[i] < b && b <= upper[i]) return true;
  }
  return false;
}

// Summaries must be merged in walk order, since the last head so far is compared with the first
// head of the next run. A lowest_timestamp of 0 means that none was seen.
void merge_summary(SegmentCensusSummary* totals, const SegmentCensusSummary* s) {
  totals->distinct_heads += s->distinct_heads;
  totals->duplicate_heads += s->duplicate_heads;
  totals->records_seen += s->records_seen;
  if (s->lowest_timestamp != 0 && (totals->lowest_timestamp == 0 || s->lowest_timestamp < totals->lowest_timestamp)) {
    totals->lowest_timestamp = s->lowest_timestamp;
  }
  // A run without heads leaves the boundary untouched, so duplicates on either side of it are
  // still joined.
  if (!s->has_head) return;
  if (totals->has_head && s->first_head_seq == totals->last_head_seq &&
      memcmp(s->first_head_id, totals->last_head_id, 32) == 0 && totals->distinct_heads > 0) {
    // The boundary split one head's duplicates between two runs.
    totals->distinct_heads--;
    totals->duplicate_heads++;
  }
  if (!totals->has_head) {
    totals->has_head = 1;
    totals->first_head_seq = s->first_head_seq;
    memcpy(totals->first_head_id, s->first_head_id, 32);
  }
  totals->last_head_seq = s->last_head_seq;
  memcpy(totals->last_head_id, s->last_head_id, 32);
}

}  // namespace

int segment_head_census_scan(SegmentDirectory* dir, uint64_t from_seq, uint64_t to_seq, const uint64_t* excluded_lower,
                             const uint64_t* excluded_upper, uint32_t excluded_count, SegmentCensusProgressFn progress,
                             void* context, SegmentCensusSummary* totals) {
  // Returns -1 for bad arguments, an unreadable slot or a stop asked for by progress. After a
  // failure totals still hold the segments merged so far, but not the counts of the one that
  // failed.
  if (!dir || !dir->table || !totals) return -1;
  memset(totals, 0, sizeof *totals);
  if (!excluded_lower || !excluded_upper) excluded_count = 0;
  std::unique_ptr<uint8_t[]> buf = stream_buffer();
  uint64_t next_id = 0;
  int rc = 0;
  for (;;) {
    segment_dir_read_lock_walk(dir);
    SegmentEntry* e = entry_at_or_above(dir, next_id);
    if (!e) {
      segment_dir_read_unlock(dir);
      break;
    }
    next_id = e->segment_id + 1;
    uint32_t n = e->count.load(std::memory_order_acquire);
    bool is_trusted = trusted(e);
    bool skip = n == 0 || (e->segment_id != 0 && e->segment_id < dir->purged_below) ||
                (is_trusted && (e->highest_seq <= from_seq || e->lowest_seq > to_seq));
    if (skip) {
      segment_dir_read_unlock(dir);
      continue;
    }
    // A summary may be cached only if it does not depend on the arguments: the whole segment must
    // lie in range and no exclusion may touch it. For batches 100..200, an exclusion of (200, 300]
    // leaves it cacheable and (50, 100] does not.
    bool cacheable = is_trusted && entry_sealed(e) && from_seq < e->lowest_seq && e->highest_seq <= to_seq;
    for (uint32_t x = 0; cacheable && x < excluded_count; x++) {
      if (excluded_lower[x] < e->highest_seq && excluded_upper[x] >= e->lowest_seq) cacheable = false;
    }
    SegmentCensusSummary sum{};
    if (cacheable && e->census_valid) {
      sum = e->census;
      totals->segments_from_cache++;
    } else {
      ScanStream s{buf.get(), nullptr, -1, 0, 0, 0, 0, 0};
      stream_begin(&s, e, n);
      TxnSegmentRecord rec;
      for (uint32_t slot = 1; slot <= n; slot++) {
        if (stream_slot(dir, &s, slot, &rec) != 0) {
          rc = -1;
          break;
        }
        // Counts every slot read, including records that the range or an exclusion then drops.
        sum.records_seen++;
        uint64_t b = txn_record_batch_seq(&rec);
        if (b <= from_seq || b > to_seq || in_excluded(b, excluded_lower, excluded_upper, excluded_count)) continue;
        uint64_t ts = txn_record_timestamp(&rec);
        if (ts != 0 && (sum.lowest_timestamp == 0 || ts < sum.lowest_timestamp)) sum.lowest_timestamp = ts;
        if (!is_head(&rec)) continue;
        const uint8_t* id = rec.bytes + TxnSegmentRecord::TRANSFER_ID;
        if (!sum.has_head) {
          sum.has_head = 1;
          sum.first_head_seq = sum.last_head_seq = b;
          memcpy(sum.first_head_id, id, 32);
          memcpy(sum.last_head_id, id, 32);
          sum.distinct_heads++;
        } else if (b == sum.last_head_seq && memcmp(id, sum.last_head_id, 32) == 0) {
          sum.duplicate_heads++;
        } else {
          sum.distinct_heads++;
          sum.last_head_seq = b;
          memcpy(sum.last_head_id, id, 32);
        }
      }
      stream_end(&s);
      totals->segments_read++;
      if (rc == 0 && cacheable) {
        e->census = sum;
        e->census_valid = 1;
      }
    }
    segment_dir_read_unlock(dir);
    if (rc != 0) break;
    // sum is a local copy, so merging and the progress call both run after the table lock is
    // released.
    merge_summary(totals, &sum);
    if (progress && progress(context, totals->records_seen, totals->distinct_heads) != 0) {
      rc = -1;
      break;
    }
  }
  return rc;
}

// Measures the leading run of sealed segments whose batches all lie at or below the floor. With no
// floor set, the result is 0.
uint32_t segment_dir_physical_lag(SegmentDirectory* dir, uint64_t* bytes_out) {
  if (bytes_out) *bytes_out = 0;
  if (!dir || !dir->table) return 0;
  uint64_t fl = dir->floor.load(std::memory_order_acquire);
  if (fl == 0) return 0;
  uint32_t segments = 0;
  uint64_t bytes = 0;
  segment_dir_read_lock(dir);
  uint32_t a = active_index(dir);
  uint32_t limit = a == SEGMENT_NO_ACTIVE ? dir->count : a;
  for (uint32_t i = 0; i < limit; i++) {
    SegmentEntry* e = &dir->table[i];
    // Stops at the first segment that does not qualify, so a qualifying one behind it is not
    // counted.
    if (!entry_sealed(e) || e->highest_seq > fl) break;
    segments++;
    struct stat st;
    // A segment that has no open descriptor or fails fstat still counts, but adds no bytes.
    if (e->fd >= 0 && fstat(e->fd, &st) == 0) bytes += static_cast<uint64_t>(st.st_size);
  }
  segment_dir_read_unlock(dir);
  if (bytes_out) *bytes_out = bytes;
  return segments;
}
