// History record reads and window scans: point reads by (segment id, slot), the slot readers walks use, the
// sequential read-ahead for sealed segments, the bounded page of the N lowest keys, and the window scans of all
// records or one account's records in ascending (batch_seq, index) order.
// Invariant: a record is returned only after it opened (when sealed) and its CRC verified; a slot beyond the
// published count is never read as a record.
// Callers: the query read API, replication and retention walks, recovery, the partition index's resolvers.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "foundation/ledger_log.h"
#include "foundation/ledger_endian.h"
#include "planning/ledger_io_stats.h"
#include "store/ledger_segment_internal.h"

using namespace seg;

namespace {

// Per thread: the tracker follows the reads one thread makes of one sealed segment.
struct SeqTracker {
  // A read continues a run only if both this pointer and the segment id match, because a table
  // entry can come to hold another segment.
  const SegmentEntry* entry;
  uint64_t segment_id;
  uint32_t last_slot;
  int direction;  // 1 ascending, -1 descending, 0 none
  // Counts consecutive neighbouring reads in one direction, the first included, and stops growing
  // at 4, the value from which seq_note prefetches.
  uint32_t run;
  uint64_t ahead_mark;  // prefetched up to (ascending)
  uint64_t low_mark;    // prefetched down to (descending); 0 = none
  // Tells "nothing prefetched yet" apart from a descending run that has already reached file
  // offset 0, where low_mark is 0 as well.
  uint8_t has_low;
};
// There is one tracker per thread, so a thread that alternates between two segments starts over at
// each switch and does not build up a run.
thread_local SeqTracker t_seq;

// The window reaches 1 MiB past the reader and is extended once no more than 512 KiB of it is
// left, so a steady run asks for about half a window at a time.
constexpr uint64_t PREFETCH_BYTES = 1048576;
constexpr uint64_t PREFETCH_SLACK = 524288;
constexpr uint64_t PREFETCH_PIECE = 131072;

void prefetch(SegmentDirectory* segments, const SegmentEntry* e, uint64_t from, uint64_t to) {
  // The range is empty when an ascending run has already asked up to the end of the file, or a
  // descending one down to its start.
  if (to <= from) return;
  ledger_io_drop_test_observe(e->fd, from, to - from, IO_DROP_SITE_SEGMENT_SCAN);
  uint64_t at = from;
  while (at < to) {
    // Pieces end on 128 KiB boundaries: 100000 to 300000 is sent as 100000-131072, 131072-262144
    // and 262144-300000.
    uint64_t piece_end = std::min(to, (at / PREFETCH_PIECE + 1) * PREFETCH_PIECE);
    // The result is ignored because this is advice: without it a later read still works and just
    // waits for the disk.
    posix_fadvise(e->fd, static_cast<off_t>(at), static_cast<off_t>(piece_end - at), POSIX_FADV_WILLNEED);
    at = piece_end;
  }
  ledger_io_prefetch_note(to - from);
  segments->seq_prefetch_bytes.fetch_add(to - from, std::memory_order_relaxed);
}

// Turns single reads into a run and starts read-ahead from the fourth neighbouring read on. The
// caller holds the entry's read lock, which keeps map_len steady against a seal that replaces the
// mapping.
void seq_note(SegmentDirectory* segments, const SegmentEntry* e, uint32_t slot) {
  SeqTracker& t = t_seq;
  if (t.entry != e || t.segment_id != e->segment_id) {
    t = SeqTracker{e, e->segment_id, slot, 0, 1, 0, 0, 0};
    return;
  }
  // The descending test adds 1 to slot instead of subtracting from last_slot, so the unsigned
  // values cannot wrap below zero. Reading the same slot twice gives 0, like a jump.
  int dir = slot == t.last_slot + 1 ? 1 : (slot + 1 == t.last_slot ? -1 : 0);
  t.last_slot = slot;
  if (dir == 0) {
    t.direction = 0;
    t.run = 1;
    t.ahead_mark = t.low_mark = 0;
    t.has_low = 0;
    return;
  }
  // On a turn, the previous read and this one already form a pair, so the run restarts at 2, and
  // the marks stay because those bytes were already asked for. Ascending slots 10, 11, 12, 13 on a
  // fresh tracker give runs 1, 2, 3, 4, so the read of 13 is the first to prefetch.
  if (dir != t.direction) {
    t.direction = dir;
    t.run = 2;
    return;
  }
  if (t.run < 4) t.run++;
  if (t.run < 4) return;
  if (dir > 0) {
    uint64_t h = uint64_t{slot} * SEGMENT_SLOT_BYTES;
    // With h at 2000000 and no mark, the request is 2000000-3048576. Nothing more is sent until h
    // reaches 2524288, and then the next request starts at 3048576, where the last one ended.
    if (t.ahead_mark > h + PREFETCH_SLACK) return;
    uint64_t from = std::max(t.ahead_mark, h);
    uint64_t to = std::min(e->map_len, h + PREFETCH_BYTES);
    prefetch(segments, e, from, to);
    if (to > t.ahead_mark) t.ahead_mark = to;
  } else {
    uint64_t end = uint64_t{slot} * SEGMENT_SLOT_BYTES + SEGMENT_SLOT_BYTES;
    // Mirror of the ascending test: nothing is sent while the prefetched part still reaches more
    // than 512 KiB below the end of this slot.
    if (t.has_low && t.low_mark + PREFETCH_SLACK < end) return;
    // Low slots take offset 0 directly, since the offsets are unsigned and a subtraction below
    // zero would wrap to a huge value.
    uint64_t f = slot < 2730 ? 0 : uint64_t{slot} * SEGMENT_SLOT_BYTES - 1048192;
    // The request stops at the old low_mark, so bytes that an earlier descending step asked for
    // are not requested again.
    uint64_t to = t.has_low ? std::min(t.low_mark, end) : end;
    prefetch(segments, e, f, to);
    t.low_mark = f;
    t.has_low = 1;
  }
}

// Strict order by (batch_seq, index). Two equal keys are not less than each other, so the page
// treats a duplicate as a separate record and does not merge it.
bool key_less(const TxnSegmentRecord* a, const TxnSegmentRecord* b) {
  uint64_t sa = txn_record_batch_seq(a), sb = txn_record_batch_seq(b);
  if (sa != sb) return sa < sb;
  return txn_record_item_index(a) < txn_record_item_index(b);
}

// Restores the max-heap below i after h[i] was replaced by a smaller record: the larger child
// moves up until neither child is greater. Both children are checked against n, so a node without
// children ends the loop.
void sift_down(TxnSegmentRecord* h, uint32_t n, uint32_t i) {
  for (;;) {
    uint32_t l = 2 * i + 1, r = l + 1, big = i;
    if (l < n && key_less(&h[big], &h[l])) big = l;
    if (r < n && key_less(&h[big], &h[r])) big = r;
    if (big == i) return;
    std::swap(h[i], h[big]);
    i = big;
  }
}

// Moves a record just placed at the end up past smaller parents, until its parent is at least as
// large or it becomes the root.
void sift_up(TxnSegmentRecord* h, uint32_t i) {
  while (i > 0) {
    uint32_t parent = (i - 1) / 2;
    if (!key_less(&h[parent], &h[i])) return;
    std::swap(h[parent], h[i]);
    i = parent;
  }
}

// Switches the page from an ascending array to a max-heap. Ascending arrivals need no heap, so
// this cost is put off until the first record that breaks the order or replaces one in a full
// page.
void make_heap_mode(SegmentPageHeap* page) {
  if (page->heap_mode) return;
  // Nodes from count / 2 upward have no children, so the build starts just below: with 5 records
  // it sifts index 1 and then index 0.
  for (uint32_t i = page->count / 2; i-- > 0;) sift_down(page->records, page->count, i);
  page->heap_mode = 1;
}

// The largest key sits at the root in heap mode and at the end in array mode. An empty page gives
// null, so callers that dereference the result first establish that the page is full.
const TxnSegmentRecord* page_largest(const SegmentPageHeap* page) {
  if (page->count == 0) return nullptr;
  return page->heap_mode ? &page->records[0] : &page->records[page->count - 1];
}

// A page of capacity 0 is not full by this test, so the page functions check for capacity 0
// separately before they rely on it.
bool page_full(const SegmentPageHeap* page) { return page->capacity > 0 && page->count >= page->capacity; }

// A whole segment may be dropped only if its highest sequence is final and exact, hence the tests
// for sealed and trusted bounds. With a floor of 500, a segment whose highest is 500 is skipped
// and one whose highest is 501 is read. A floor of 0 means there is none.
bool below_floor_entry(const SegmentDirectory* dir, const SegmentEntry* e) {
  uint64_t fl = dir->floor.load(std::memory_order_acquire);
  return fl != 0 && entry_sealed(e) && e->bounds_trusted && e->highest_seq <= fl;
}

// Entry skips shared by the window scans.
bool skip_entry(const SegmentDirectory* dir, const SegmentEntry* e, uint64_t from_seq, uint64_t to_seq) {
  // The comparison is strict because a segment that ends exactly at from_seq can still hold
  // indexes after from_index. An unsealed segment is not skipped here, since it can still receive
  // higher sequences.
  if (entry_sealed(e) && e->highest_seq != 0 && e->highest_seq < from_seq) return true;
  if (to_seq != 0 && e->lowest_seq > to_seq) return true;
  return below_floor_entry(dir, e);
}

// The start cursor is exclusive: after (100, 3), record (100, 3) is left out and (100, 4) is the
// first one returned.
bool key_at_or_below(const TxnSegmentRecord* r, uint64_t seq, uint32_t index) {
  uint64_t b = txn_record_batch_seq(r);
  return b < seq || (b == seq && txn_record_item_index(r) <= index);
}

// A record is hidden only when a callback is set and returns 0; without a callback every record
// stays visible.
bool hidden_by_callback(SegmentDirectory* dir, const TxnSegmentRecord* r, uint64_t id, uint32_t slot) {
  return dir->scan_cb && dir->scan_cb(dir->scan_user, r, id, slot) == 0;
}

}  // namespace

uint64_t segment_seq_prefetch_bytes(const SegmentDirectory* dir) {
  return dir != nullptr ? dir->seq_prefetch_bytes.load(std::memory_order_relaxed) : 0;
}
std::atomic<int> seg::force_slot_reads{0};
void segment_test_scan_force_mmap(int flag) { force_slot_reads.store(flag ? 1 : 0); }

// Opens the caller's copy in place and then checks its CRC, so after a failure the buffer must not
// be used as a record. The segment id and the slot go into the opening next to the key, and must
// be those the record was read from.
int seg::check_slot(const SegmentDirectory* dir, const SegmentEntry* e, uint64_t slot, TxnSegmentRecord* rec) {
  if (e->encrypted) {
    if (!dir->encryption_on) return SEGMENT_READ_DAMAGED;
    uint8_t tag[16];
    memcpy(tag, rec->bytes + TxnSegmentRecord::SEAL_TAG, 16);
    if (ledger_crypto_open_in_place(&dir->key, SEGMENT_RECORD_SEAL_LABEL, e->segment_id, slot, nullptr, 0,
                                    rec->bytes, TxnSegmentRecord::SEALED_BYTES, tag, 16) != 0) {
      return SEGMENT_READ_DAMAGED;
    }
    // The tag is cleared before the CRC check, so the check and the caller see zeroes in that
    // field.
    memset(rec->bytes + TxnSegmentRecord::SEAL_TAG, 0, 16);
  }
  return txn_record_verify(rec) == 0 ? SEGMENT_READ_OK : SEGMENT_READ_DAMAGED;
}

int seg::read_handle_slot(const SegmentDirectory* dir, SegmentEntry* e, uint32_t slot, TxnSegmentRecord* out) {
  if (!dir) return SEGMENT_READ_DAMAGED;
  // Slot 0 is the file header, so records are numbered 1 to count.
  if (slot == 0 || slot > e->count.load(std::memory_order_acquire)) return SEGMENT_READ_NOT_FOUND;
  uint64_t off = uint64_t{slot} * SEGMENT_SLOT_BYTES;
  bool copied = false;
  // Sealing swaps the mapping under the write lock; the read lock keeps the mapped bytes in place
  // during the copy. Opening and verifying then work on the copy, outside the lock.
  if (e->lock_init) pthread_rwlock_rdlock(&e->lock);
  if (e->map && off + SEGMENT_SLOT_BYTES <= e->map_len) {
    memcpy(out->bytes, e->map + off, SEGMENT_SLOT_BYTES);
    copied = true;
  }
  if (e->lock_init) pthread_rwlock_unlock(&e->lock);
  // Without a mapping that covers the slot, the file itself is read. A short read counts as not
  // found, not as damage.
  if (!copied && read_full(e->fd, out->bytes, SEGMENT_SLOT_BYTES, off) != static_cast<int>(SEGMENT_SLOT_BYTES)) {
    return SEGMENT_READ_NOT_FOUND;
  }
  return check_slot(dir, e, slot, out);
}

int segment_read_record(SegmentDirectory* dir, uint64_t segment_id, uint32_t slot, TxnSegmentRecord* out) {
  if (!dir || !out || !dir->table || slot == 0) return SEGMENT_READ_NOT_FOUND;
  // Ids below the purge mark are answered without taking the directory lock. Id 0 is exempt and
  // goes through the table search.
  if (segment_id != 0 && segment_id < dir->purged_below) {
    dir->reads_below_floor.fetch_add(1, std::memory_order_relaxed);
    return SEGMENT_READ_PURGED;
  }
  dir->record_reads.fetch_add(1, std::memory_order_relaxed);
  segment_dir_read_lock(dir);
  SegmentEntry* e = nullptr;
  for (uint32_t i = 0; i < dir->count; i++) {
    if (dir->table[i].segment_id == segment_id) {
      e = &dir->table[i];
      break;
    }
  }
  if (!e) {
    // The mark is tested again under the lock, so a segment purged after the first test is
    // reported as purged and not as unknown.
    int rc = (segment_id != 0 && segment_id < dir->purged_below) ? SEGMENT_READ_PURGED : SEGMENT_READ_NOT_FOUND;
    segment_dir_read_unlock(dir);
    return rc;
  }
  int rc = SEGMENT_READ_OK;
  if (slot > e->count.load(std::memory_order_acquire)) {
    rc = SEGMENT_READ_NOT_FOUND;
  } else {
    uint64_t off = uint64_t{slot} * SEGMENT_SLOT_BYTES;
    bool copied = false;
    if (e->lock_init) pthread_rwlock_rdlock(&e->lock);
    if (e->map && off + SEGMENT_SLOT_BYTES <= e->map_len) {
      // Mappings advised as random get no useful kernel read-ahead, so sequential runs are
      // detected here instead. It runs before the copy so that the advice goes out before the copy
      // touches the pages.
      if (entry_sealed(e) && ledger_io_segment_map_random()) seq_note(dir, e, slot);
      memcpy(out->bytes, e->map + off, SEGMENT_SLOT_BYTES);
      copied = true;
    }
    if (e->lock_init) pthread_rwlock_unlock(&e->lock);
    if (!copied &&
        read_full(e->fd, out->bytes, SEGMENT_SLOT_BYTES, off) != static_cast<int>(SEGMENT_SLOT_BYTES)) {
      rc = SEGMENT_READ_NOT_FOUND;
    }
  }
  if (rc == SEGMENT_READ_OK) {
    if (e->encrypted) {
      // The record is opened in a scratch copy, so a failed authentication does not leave
      // half-processed bytes in the caller's buffer.
      TxnSegmentRecord probe = *out;
      uint8_t tag[16];
      memcpy(tag, probe.bytes + TxnSegmentRecord::SEAL_TAG, 16);
      if (!dir->encryption_on ||
          ledger_crypto_open_in_place(&dir->key, SEGMENT_RECORD_SEAL_LABEL, e->segment_id, slot, nullptr, 0,
                                      probe.bytes, TxnSegmentRecord::SEALED_BYTES, tag, 16) != 0) {
        ledger_log_message(LOG_LEVEL_ERROR, "seg", "integrity_error",
                           "[seg] encrypted record authentication failed seg=%llu slot=%u\n",
                           static_cast<unsigned long long>(segment_id), slot);
        rc = SEGMENT_READ_DAMAGED;
      } else {
        memset(probe.bytes + TxnSegmentRecord::SEAL_TAG, 0, 16);
        *out = probe;
      }
    }
    if (rc == SEGMENT_READ_OK && txn_record_verify(out) != 0) {
      ledger_log_message(LOG_LEVEL_ERROR, "seg", "integrity_error", "[seg] CRC mismatch seg=%llu slot=%u\n",
                         static_cast<unsigned long long>(segment_id), slot);
      rc = SEGMENT_READ_DAMAGED;
    }
  }
  segment_dir_read_unlock(dir);
  return rc;
}

// ---------------------------------------------------------------------------------------------------------------
// The page of the N lowest keys.

void segment_page_init(SegmentPageHeap* page, TxnSegmentRecord* records, uint32_t capacity) {
  if (!page) return;
  page->records = records;
  // A null buffer turns into capacity 0, which makes every later offer a refusal instead of a
  // write through null.
  page->capacity = records ? capacity : 0;
  page->count = 0;
  page->heap_mode = 0;
}

// Returns 0 when the record took a free place and 1 otherwise, even when it replaced the largest
// one. With capacity 3 and keys 10, 20, 30, an offer of 15 builds the heap, overwrites 30 at the
// root and leaves 10, 15, 20 after the final sort.
int segment_page_offer(SegmentPageHeap* page, const TxnSegmentRecord* record) {
  if (!page || page->capacity == 0 || !record) return 1;
  if (!page_full(page)) {
    // Records that arrive in ascending order are simply appended, which keeps the array sorted
    // without heap work.
    if (!page->heap_mode && (page->count == 0 || !key_less(record, &page->records[page->count - 1]))) {
      page->records[page->count++] = *record;
      return 0;
    }
    make_heap_mode(page);
    page->records[page->count] = *record;
    sift_up(page->records, page->count);
    page->count++;
    return 0;
  }
  const TxnSegmentRecord* largest = page_largest(page);
  // The test comes before the switch to heap mode, so a refused record does not disturb a sorted
  // page.
  if (!key_less(record, largest)) return 1;
  make_heap_mode(page);
  page->records[0] = *record;
  sift_down(page->records, page->count, 0);
  return 1;
}

// Tells a scan of ascending records whether it can stop. With a full page whose largest key is
// (50, 2), sequence 50 gives 0, since (50, 1) could still enter, while 51 gives 1.
int segment_page_past(const SegmentPageHeap* page, uint64_t batch_seq) {
  if (!page || page->capacity == 0) return 1;
  if (!page_full(page)) return 0;
  return txn_record_batch_seq(page_largest(page)) < batch_seq ? 1 : 0;
}

int segment_page_wants_segment(const SegmentPageHeap* page, const SegmentEntry* entry) {
  if (!page || page->capacity == 0) return 0;
  // A lowest_seq of 0 gives no usable bound, so such a segment is read even when the page is full.
  if (entry->lowest_seq == 0 || !page_full(page)) return 1;
  return txn_record_batch_seq(page_largest(page)) >= entry->lowest_seq ? 1 : 0;
}

// Leaves the records ascending and returns their number. Clearing heap_mode keeps page_largest
// correct afterwards, because the largest record is then at the end.
uint32_t segment_page_finish(SegmentPageHeap* page) {
  if (!page) return 0;
  if (page->heap_mode) {
    std::sort(page->records, page->records + page->count,
              [](const TxnSegmentRecord& a, const TxnSegmentRecord& b) { return key_less(&a, &b); });
    page->heap_mode = 0;
  }
  return page->count;
}

// n is the count the scan read earlier, while running_prefix may have grown since; the smaller
// value keeps the jump inside the slots being scanned.
uint32_t segment_scan_sorted_prefix(const SegmentEntry* entry, uint32_t n) {
  return entry ? std::min(n, entry->running_prefix) : 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Window scans.

int segment_dir_scan_in_order(SegmentDirectory* dir, uint64_t from_seq, uint64_t to_seq) {
  uint64_t prev_high = 0;
  bool untrusted_seen = false;
  for (uint32_t i = 0; i < dir->count; i++) {
    const SegmentEntry* e = &dir->table[i];
    uint32_t n = e->count.load(std::memory_order_acquire);
    if (n == 0) continue;
    if (entry_sealed(e) && e->highest_seq != 0 && e->highest_seq < from_seq) continue;
    if (to_seq != 0 && e->lowest_seq > to_seq) continue;
    if (below_floor_entry(dir, e)) continue;
    // Each segment in the window must be sorted throughout and start no lower than the previous
    // one ended: 1-40 followed by 40-90 passes, 1-40 followed by 35-90 does not. Untrusted bounds
    // are accepted only on the last segment considered, as nothing after it is compared with its
    // highest sequence.
    if (untrusted_seen || e->running_prefix != n || e->lowest_seq == 0 || e->lowest_seq < prev_high) return 0;
    if (!e->bounds_trusted) untrusted_seen = true;
    prev_high = e->highest_seq;
  }
  return 1;
}

// Returns the budget if stopping early is sound, otherwise 0, which the account scan takes as no
// limit.
uint64_t segment_dir_budget_sound(SegmentDirectory* dir, uint64_t budget, uint64_t from_seq, uint64_t to_seq,
                                  const char* scan_name) {
  if (!dir || budget == 0) return 0;
  if (segment_dir_scan_in_order(dir, from_seq, to_seq)) return budget;
  uint64_t times = dir->scan_budget_refusals.fetch_add(1, std::memory_order_relaxed) + 1;
  // True for powers of two, so refusals 1, 2, 4, 8 and so on are logged and the rest only counted.
  if ((times & (times - 1)) == 0) {
    ledger_log_message(LOG_LEVEL_INFO, "seg", "scan_budget_unordered",
                       "[seg] %s: scan budget %llu NOT applied -- the segments hold rows out of (batch_seq, index) "
                       "order, so a truncated page has no sound resume cursor; the scan completes instead (%llu "
                       "time(s) so far)\n",
                       scan_name ? scan_name : "scan", static_cast<unsigned long long>(budget),
                       static_cast<unsigned long long>(times));
  }
  return 0;
}

// The caller holds the directory lock. Damage ends the scan, but the records gathered so far are
// still sorted and counted, so callers must look at the return code before using the page.
int segment_scan_all_locked(SegmentDirectory* dir, uint64_t from_seq, uint32_t from_index, uint64_t to_seq,
                            uint32_t capacity, TxnSegmentRecord* records, uint32_t* count_out) {
  SegmentPageHeap page;
  segment_page_init(&page, records, capacity);
  uint64_t fl = dir->floor.load(std::memory_order_acquire);
  int rc = 0;
  for (uint32_t i = 0; i < dir->count && rc == 0; i++) {
    SegmentEntry* e = &dir->table[i];
    uint32_t n = e->count.load(std::memory_order_acquire);
    if (n == 0 || skip_entry(dir, e, from_seq, to_seq) || !segment_page_wants_segment(&page, e)) continue;
    uint32_t prefix = segment_scan_sorted_prefix(e, n);
    TxnSegmentRecord rec;
    for (uint32_t slot = 1; slot <= n; slot++) {
      int r = segment_read_record(dir, e->segment_id, slot, &rec);
      if (r == SEGMENT_READ_DAMAGED) {
        rc = SEGMENT_READ_DAMAGED;
        break;
      }
      if (r != SEGMENT_READ_OK) continue;
      uint64_t b = txn_record_batch_seq(&rec);
      if (slot <= prefix && segment_page_past(&page, b)) {
        // The loop increment moves on to the first slot after the prefix: with a prefix of 800 of
        // 1000 slots, a stop at slot 300 continues at 801, because the unsorted rest can still
        // hold low keys.
        slot = prefix;  // nothing later in the prefix can enter
        continue;
      }
      // Records with sequence 0 are exempt from the floor.
      if (b != 0 && fl != 0 && b <= fl) continue;
      if (key_at_or_below(&rec, from_seq, from_index)) continue;
      if (to_seq != 0 && b > to_seq) continue;
      if (hidden_by_callback(dir, &rec, e->segment_id, slot)) continue;
      segment_page_offer(&page, &rec);
    }
  }
  uint32_t count = segment_page_finish(&page);
  if (count_out) *count_out = count;
  return rc;
}

int segment_scan_all(SegmentDirectory* dir, uint64_t from_seq, uint32_t from_index, uint64_t to_seq,
                     uint32_t capacity, TxnSegmentRecord* records, uint32_t* count_out) {
  if (count_out) *count_out = 0;
  if (!dir || !dir->table) return SEGMENT_READ_NOT_FOUND;
  segment_dir_read_lock(dir);
  int rc = segment_scan_all_locked(dir, from_seq, from_index, to_seq, capacity, records, count_out);
  segment_dir_read_unlock(dir);
  return rc;
}

int segment_scan_account_budgeted(SegmentDirectory* dir, SegmentAccountFilterFn filter, void* filter_context,
                                  uint64_t from_seq, uint32_t from_index, uint64_t to_seq, uint64_t account_lo,
                                  uint64_t account_hi, uint32_t ledger, uint32_t currency, uint32_t capacity,
                                  TxnSegmentRecord* records, uint32_t* count_out, uint64_t budget,
                                  uint64_t* visited_out, uint8_t* truncated_out, uint64_t* last_seq_out,
                                  uint32_t* last_index_out) {
  if (count_out) *count_out = 0;
  if (visited_out) *visited_out = 0;
  if (truncated_out) *truncated_out = 0;
  if (!dir || !dir->table) return SEGMENT_READ_NOT_FOUND;
  segment_dir_read_lock(dir);
  // Checked under the directory lock, so that the verdict and the scan see the same table.
  if (budget != 0) budget = segment_dir_budget_sound(dir, budget, from_seq, to_seq, "account history scan");
  SegmentPageHeap page;
  segment_page_init(&page, records, capacity);
  uint64_t fl = dir->floor.load(std::memory_order_acquire);
  uint8_t account[16];
  put_u64le(account, account_lo);
  put_u64le(account + 8, account_hi);
  uint64_t visited = 0, last_seq = 0;
  uint32_t last_index = 0;
  bool truncated = false;
  int rc = 0;
  for (uint32_t i = 0; i < dir->count && rc == 0 && !truncated; i++) {
    SegmentEntry* e = &dir->table[i];
    uint32_t n = e->count.load(std::memory_order_acquire);
    if (n == 0 || skip_entry(dir, e, from_seq, to_seq) || !segment_page_wants_segment(&page, e)) continue;
    if (budget != 0 && visited > budget - 1) {
      truncated = true;
      break;
    }
    uint32_t prefix = segment_scan_sorted_prefix(e, n);
    TxnSegmentRecord rec;
    for (uint32_t slot = 1; slot <= n; slot++) {
      int r = segment_read_record(dir, e->segment_id, slot, &rec);
      if (r == SEGMENT_READ_DAMAGED) {
        rc = SEGMENT_READ_DAMAGED;
        break;
      }
      if (r != SEGMENT_READ_OK) continue;
      // The budget counts every record read successfully, whether or not it belongs to the
      // account.
      visited++;
      uint64_t b = txn_record_batch_seq(&rec);
      bool past = slot <= prefix && segment_page_past(&page, b);
      if (!past) {
        bool debit = memcmp(rec.bytes + TxnSegmentRecord::DEBIT_ACCOUNT_ID, account, 16) == 0;
        bool credit = memcmp(rec.bytes + TxnSegmentRecord::CREDIT_ACCOUNT_ID, account, 16) == 0;
        if ((debit || credit) && !(b != 0 && fl != 0 && b <= fl) && !key_at_or_below(&rec, from_seq, from_index) &&
            !(to_seq != 0 && b > to_seq)) {
          // Set before the ledger, currency and filter tests, so the position also moves past
          // account records that those tests turn down.
          last_seq = b;
          last_index = txn_record_item_index(&rec);
          bool accept = get_u32le(rec.bytes + TxnSegmentRecord::LEDGER) == ledger &&
                        get_u32le(rec.bytes + TxnSegmentRecord::CURRENCY) == currency;
          if (!accept && filter) {
            // A debit match passes 0; a match on the credit side alone passes the XOR of the low
            // halves of the account and the debit id. The floor argument can be true only for
            // sequence 0, as other records at or below the floor were dropped above.
            uint64_t id_xor = debit ? 0 : account_lo ^ get_u64le(rec.bytes + TxnSegmentRecord::DEBIT_ACCOUNT_ID);
            accept = filter(&rec, filter_context, id_xor, fl != 0 && fl >= b) != 0;
          }
          if (accept && !hidden_by_callback(dir, &rec, e->segment_id, slot)) segment_page_offer(&page, &rec);
        }
      }
      // Same as visited >= budget; the test for 0 comes first because budget - 1 would wrap.
      if (budget != 0 && visited > budget - 1) {
        truncated = true;
        break;
      }
      if (past) slot = prefix;
    }
  }
  uint32_t count = segment_page_finish(&page);
  segment_dir_read_unlock(dir);
  if (count_out) *count_out = count;
  if (visited_out) *visited_out = visited;
  // A full page is not reported as truncated, since its last record already shows where to go on.
  // page_full uses only count and capacity, so it still holds after the final sort.
  if (truncated_out) *truncated_out = (truncated && !page_full(&page)) ? 1 : 0;
  if (last_seq_out) *last_seq_out = last_seq;
  if (last_index_out) *last_index_out = last_index;
  return rc;
}

int segment_scan_account(SegmentDirectory* dir, SegmentAccountFilterFn filter, void* filter_context,
                         uint64_t from_seq, uint32_t from_index, uint64_t to_seq, uint64_t account_lo,
                         uint64_t account_hi, uint32_t ledger, uint32_t currency, uint32_t capacity,
                         TxnSegmentRecord* records, uint32_t* count_out) {
  // Budget 0 means the scan runs to its end, so the outputs about visits, truncation and position
  // are not requested.
  return segment_scan_account_budgeted(dir, filter, filter_context, from_seq, from_index, to_seq, account_lo,
                                       account_hi, ledger, currency, capacity, records, count_out, 0, nullptr,
                                       nullptr, nullptr, nullptr);
}
