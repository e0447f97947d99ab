// Record presence at one batch seq: every segment whose bounds may hold the seq is walked (binary search of a
// sorted segment or of an unsorted one's sorted prefix, an exhaustive scan of an out-of-order tail). A presence
// scope keeps each segment's rows of one seq per thread; a replay pass memoises exhaustive scans as (seq, slot).
// Invariant: a failed slot read is remembered with the rows and the pairs; a miss over them answers -1; every
// memoised candidate is read again before it counts, so a stale pair can never make a record appear.
// Called by the boot repairs of the query-record emitter, boot replay and the committed-frame apply.
#include "query/ledger_txn_presence.h"

#include <string.h>

#include <algorithm>
#include <new>
#include <utility>
#include <vector>

#include "engine/ledger_engine.h"
#include "foundation/ledger_log.h"
#include "query/ledger_recovery_bits.h"
#include "store/ledger_segment.h"

namespace {

constexpr uint64_t SCOPE_ROWS_MAX = 262144;   // a thread never keeps more rows than this
constexpr uint64_t PASS_PAIRS_MAX = 2097152;  // a replay pass never keeps more (seq, slot) pairs than this
constexpr size_t PASS_PAIRS_FIRST = 1024;
constexpr size_t PASS_UNSORTED_TAIL_MAX = 1024;
constexpr int64_t ANY_INDEX = -1;

struct PresenceRow {
  uint8_t id[32];
  uint8_t phase;
  uint32_t index;
};

bool row_less(const PresenceRow& a, const PresenceRow& b) {
  int c = memcmp(a.id, b.id, 32);
  if (c != 0) return c < 0;
  if (a.phase != b.phase) return a.phase < b.phase;
  return a.index < b.index;
}

bool row_equal(const PresenceRow& a, const PresenceRow& b) { return !row_less(a, b) && !row_less(b, a); }

// A segment's descriptor as one walk sees it; a cached entry whose snapshot differs is gathered again.
struct SegmentSnap {
  uint64_t segment_id;
  uint32_t count;
  uint32_t prefix;
  uint64_t lowest;
  uint64_t highest;
  uint8_t bounds_valid;
  uint8_t unsorted;
  uint8_t out_of_order_tail;
  bool operator==(const SegmentSnap&) const = default;
};

// The count is loaded first: an append raises the bounds before it publishes its count, so trusted bounds cover
// every counted slot, the active segment's too.
SegmentSnap snap_of(const SegmentEntry* e) {
  SegmentSnap s{};
  s.segment_id = e->segment_id;
  s.count = e->count.load(std::memory_order_acquire);
  s.prefix = e->running_prefix;
  s.lowest = e->lowest_seq.load(std::memory_order_acquire);
  s.highest = e->highest_seq.load(std::memory_order_acquire);
  s.bounds_valid = e->bounds_trusted;
  s.unsorted = e->unsorted;
  s.out_of_order_tail = e->out_of_order_seen;
  return s;
}

bool may_hold(const SegmentSnap& s, uint64_t seq) {
  if (s.bounds_valid == 0) return true;
  return s.lowest <= seq && (s.highest == 0 || s.highest >= seq);
}

enum CacheState : uint8_t { CACHE_EMPTY = 0, CACHE_ROWS = 1, CACHE_NOT_CACHEABLE = 2 };

struct CacheEntry {
  SegmentSnap snap{};
  uint8_t state = CACHE_EMPTY;
  int result = 0;  // of the walk that gathered the rows
  std::vector<PresenceRow> rows;
};

struct PresenceScope {
  int32_t depth = 0;
  LedgerEngine* engine = nullptr;
  uint64_t seq = 0;  // the seq the rows describe; 0 = none
  uint64_t rows_total = 0;
  std::vector<CacheEntry> entries;  // indexed like the segment directory
  uint64_t gathers = 0;
};

// Per thread: the presence scope this thread opened (its engine, seq and gathered rows).
thread_local PresenceScope t_scope;

// A process-unique token per thread (0 is never one): names the owner of an engine's pass cache.
uint64_t thread_token() {
  static std::atomic<uint64_t> next{1};
  thread_local uint64_t token = next.fetch_add(1);
  return token;
}

void scope_drop_rows(PresenceScope& scope) {
  for (CacheEntry& c : scope.entries) {
    scope.rows_total -= std::min<uint64_t>(scope.rows_total, c.rows.size());
    std::vector<PresenceRow>().swap(c.rows);
    c.state = CACHE_EMPTY;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// The pass cache.

struct PassEntry {
  uint64_t segment_id = 0;
  uint32_t first_slot = 0;
  uint32_t last_read = 0;
  std::vector<std::pair<uint64_t, uint32_t>> pairs;  // (seq, slot); [0, sorted) ordered
  size_t sorted = 0;
  bool read_error = false;
  bool disabled = false;
};

struct PresencePassCache {
  uint64_t owner = 0;
  uint64_t total = 0;  // pairs across entries
  std::vector<PassEntry> entries;
};

namespace {

PresencePassCache* owned_pass(LedgerEngine* engine) {
  TxnLookupState& t = *engine->txn_lookup;
  // Only the owner dereferences the cache, so it cannot be freed under a reader.
  if (t.pass_owner.load(std::memory_order_acquire) != thread_token()) return nullptr;
  return t.pass.load(std::memory_order_acquire);
}

void pass_entry_empty(PresencePassCache* pass, PassEntry* e) {
  pass->total -= std::min<uint64_t>(pass->total, e->pairs.size());
  std::vector<std::pair<uint64_t, uint32_t>>().swap(e->pairs);
  e->sorted = 0;
  e->read_error = false;
}

void pass_entry_disable(PresencePassCache* pass, PassEntry* e) {
  pass_entry_empty(pass, e);
  e->disabled = true;
}

// One presence walk over one segment: match mode answers a hit at once, collect mode gathers the rows of seq.
struct Walk {
  LedgerEngine* engine;
  SegmentDirectory* dir;
  SegmentSnap seg;
  uint64_t seq;
  const uint8_t* id;
  uint8_t phase;
  int64_t index;
  std::vector<PresenceRow>* rows;  // null: match mode
  bool overflow;
};

bool read_slot(Walk& w, uint32_t slot, TxnSegmentRecord* rec, uint64_t* seq) {
  w.engine->txn_lookup->presence_reads_total.fetch_add(1, std::memory_order_relaxed);
  if (segment_read_record(w.dir, w.seg.segment_id, slot, rec) != SEGMENT_READ_OK) return false;
  *seq = txn_record_batch_seq(rec);
  return true;
}

// A record carrying the walk's seq: true on a match (match mode); collected otherwise.
bool visit(Walk& w, const TxnSegmentRecord& rec) {
  const uint8_t* id = rec.bytes + TxnSegmentRecord::TRANSFER_ID;
  uint8_t phase = rec.bytes[TxnSegmentRecord::PHASE];
  uint32_t index = txn_record_item_index(&rec);
  if (w.rows == nullptr) {
    return memcmp(id, w.id, 32) == 0 && phase == w.phase && (w.index < 0 || index == uint32_t(w.index));
  }
  if (w.overflow) return false;
  if (t_scope.rows_total >= SCOPE_ROWS_MAX) {
    w.overflow = true;
    return false;
  }
  PresenceRow row;
  memcpy(row.id, id, 32);
  row.phase = phase;
  row.index = index;
  try {
    w.rows->push_back(row);
  } catch (const std::bad_alloc&) {
    w.overflow = true;
    return false;
  }
  t_scope.rows_total++;
  return false;
}

// The memoised form of an exhaustive scan (collect mode, owner thread). false: the plain scan decides.
bool pass_scan(Walk& w, PresencePassCache* pass, uint32_t lo, uint32_t hi, int* answer) {
  PassEntry* e = nullptr;
  for (PassEntry& c : pass->entries) {
    if (c.segment_id == w.seg.segment_id && c.first_slot == lo) e = &c;
  }
  try {
    if (e == nullptr) {
      if (pass->entries.size() == pass->entries.capacity())
        pass->entries.reserve(std::max<size_t>(8, 2 * pass->entries.size()));
      pass->entries.push_back(PassEntry{});
      e = &pass->entries.back();
      e->segment_id = w.seg.segment_id;
      e->first_slot = lo;
      e->last_read = lo - 1;
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (e->disabled) return false;
  if (hi < e->last_read) {
    // The segment shrank: what was read of it is no longer there.
    pass_entry_empty(pass, e);
    e->last_read = lo - 1;
  }
  TxnSegmentRecord rec;
  if (hi > e->last_read) {
    uint64_t fresh = hi - e->last_read;
    if (pass->total + fresh > PASS_PAIRS_MAX) {
      pass_entry_disable(pass, e);
      return false;
    }
    try {
      size_t want = e->pairs.size() + fresh;
      if (want > e->pairs.capacity()) e->pairs.reserve(std::max({want, PASS_PAIRS_FIRST, 2 * e->pairs.capacity()}));
    } catch (const std::bad_alloc&) {
      pass_entry_disable(pass, e);
      return false;
    }
    size_t before = e->pairs.size();
    for (uint32_t slot = e->last_read + 1; slot <= hi; slot++) {
      uint64_t s = 0;
      if (!read_slot(w, slot, &rec, &s)) {
        e->read_error = true;
      } else if (s != 0) {
        e->pairs.emplace_back(s, slot);
      }
    }
    pass->total += e->pairs.size() - before;
    e->last_read = hi;
    size_t tail = e->pairs.size() - e->sorted;
    if (tail != 0 && (tail > PASS_UNSORTED_TAIL_MAX || e->sorted == 0 || tail > e->sorted / 8)) {
      std::sort(e->pairs.begin(), e->pairs.end());
      e->sorted = e->pairs.size();
    }
  }
  std::vector<uint32_t> candidates;
  auto head_end = e->pairs.begin() + ptrdiff_t(e->sorted);
  auto first = std::lower_bound(e->pairs.begin(), head_end, std::make_pair(w.seq, uint32_t(0)));
  for (auto it = first; it != head_end && it->first == w.seq; ++it)
    candidates.push_back(it->second);
  for (auto it = head_end; it != e->pairs.end(); ++it) {
    if (it->first == w.seq) candidates.push_back(it->second);
  }
  bool failed = e->read_error;
  for (uint32_t slot : candidates) {
    uint64_t s = 0;
    if (!read_slot(w, slot, &rec, &s)) {
      failed = true;
      continue;
    }
    if (s != w.seq) {
      // The slot changed under the memo: it cannot be trusted for this segment any more.
      pass_entry_disable(pass, e);
      return false;
    }
    visit(w, rec);
  }
  *answer = failed ? -1 : 0;
  return true;
}

// Every slot of lo..hi (lo 0 means 1), counted as one exhaustive scan.
int exhaustive(Walk& w, uint32_t lo, uint32_t hi) {
  if (lo == 0) lo = 1;
  if (hi < lo) return 0;
  TxnLookupState& t = *w.engine->txn_lookup;
  t.scan_exhaustive_total.fetch_add(1, std::memory_order_relaxed);
  t.scan_exhaustive_slots_total.fetch_add(uint64_t(hi - lo + 1), std::memory_order_relaxed);
  if (w.rows != nullptr) {
    PresencePassCache* pass = owned_pass(w.engine);
    int answer = 0;
    if (pass != nullptr && pass_scan(w, pass, lo, hi, &answer)) return answer;
  }
  bool failed = false;
  TxnSegmentRecord rec;
  for (uint32_t slot = lo; slot <= hi; slot++) {
    uint64_t s = 0;
    if (!read_slot(w, slot, &rec, &s)) {
      failed = true;
    } else if (s == w.seq && visit(w, rec)) {
      return 1;
    }
  }
  return failed ? -1 : 0;
}

// lo..hi claim to be sorted by seq: the lowest slot holding seq by binary search, checked against the slot before
// it, then forward while the seq lasts. A failed read during the search, or a broken order, hands the range to
// the exhaustive scan.
int search_sorted(Walk& w, uint32_t lo, uint32_t hi) {
  if (hi < lo) return 0;
  TxnSegmentRecord rec;
  uint32_t a = lo, b = hi + 1;  // the first slot whose seq is at least w.seq lies in [a, b]
  while (a < b) {
    uint32_t mid = a + (b - a) / 2;
    uint64_t s = 0;
    if (!read_slot(w, mid, &rec, &s)) return exhaustive(w, lo, hi);
    if (s < w.seq) {
      a = mid + 1;
    } else {
      b = mid;
    }
  }
  if (a > hi) return 0;
  uint64_t s = 0;
  if (!read_slot(w, a, &rec, &s)) return exhaustive(w, lo, hi);
  if (s != w.seq) return 0;
  if (a > lo) {
    uint64_t before = 0;
    if (!read_slot(w, a - 1, &rec, &before)) return exhaustive(w, lo, hi);
    if (before >= w.seq) {
      ledger_log_message(LOG_LEVEL_ERROR, "storage", "txn_scan_segment_unordered",
                         "[txn-scan] segment %llu is NOT sorted by batch_seq (slot %u has %llu, at/above the %llu "
                         "found at slot %u) \xe2\x80\x94 the indexed search cannot be trusted here; falling back to "
                         "an exhaustive scan of this segment\n",
                         (unsigned long long)w.seg.segment_id, a - 1, (unsigned long long)before,
                         (unsigned long long)w.seq, a);
      return exhaustive(w, 1, w.seg.count);
    }
  }
  bool failed = false;
  for (uint32_t slot = a; slot <= hi; slot++) {
    if (!read_slot(w, slot, &rec, &s)) {
      failed = true;
      continue;
    }
    if (s != w.seq) break;
    if (visit(w, rec)) return 1;
  }
  return failed ? -1 : 0;
}

int combine(int a, int b) {
  if (a == 1 || b == 1) return 1;
  return (a < 0 || b < 0) ? -1 : 0;
}

// A sorted segment is searched whole. An unsorted one is searched over its sorted prefix, and its tail searched
// too or, once out-of-order records reached it, scanned exhaustively.
int walk_segment(Walk& w) {
  const SegmentSnap& s = w.seg;
  if (s.count == 0) return 0;
  if (s.unsorted == 0) return search_sorted(w, 1, s.count);
  uint32_t e = std::min(s.prefix, s.count);
  if (e == 0) return exhaustive(w, 1, s.count);
  int head = search_sorted(w, 1, e);
  if (head == 1) return 1;
  int tail = s.out_of_order_tail != 0 ? exhaustive(w, e + 1, s.count) : search_sorted(w, e + 1, s.count);
  return combine(head, tail);
}

int match_rows(const std::vector<PresenceRow>& rows, const uint8_t id[32], uint8_t phase, int64_t index) {
  PresenceRow key;
  memcpy(key.id, id, 32);
  key.phase = phase;
  key.index = index < 0 ? 0 : uint32_t(index);
  auto it = std::lower_bound(rows.begin(), rows.end(), key, row_less);
  return it != rows.end() && memcmp(it->id, id, 32) == 0 && it->phase == phase &&
         (index < 0 || it->index == uint32_t(index));
}

// One segment inside the scope: its cached rows when the segment is unchanged, else gathered again.
int scoped_segment(Walk& w, CacheEntry& c, bool* gathered) {
  if (c.state != CACHE_EMPTY && c.snap == w.seg) {
    if (c.state == CACHE_NOT_CACHEABLE) return walk_segment(w);
    return match_rows(c.rows, w.id, w.phase, w.index) ? 1 : c.result;
  }
  PresenceScope& scope = t_scope;
  scope.rows_total -= std::min<uint64_t>(scope.rows_total, c.rows.size());
  std::vector<PresenceRow>().swap(c.rows);
  c.snap = w.seg;
  *gathered = true;
  Walk collect = w;
  collect.rows = &c.rows;
  collect.overflow = false;
  int result = walk_segment(collect);
  if (collect.overflow) {
    scope.rows_total -= std::min<uint64_t>(scope.rows_total, c.rows.size());
    std::vector<PresenceRow>().swap(c.rows);
    c.state = CACHE_NOT_CACHEABLE;
    return walk_segment(w);
  }
  std::sort(c.rows.begin(), c.rows.end(), row_less);
  size_t before = c.rows.size();
  c.rows.erase(std::unique(c.rows.begin(), c.rows.end(), row_equal), c.rows.end());
  scope.rows_total -= std::min<uint64_t>(scope.rows_total, before - c.rows.size());
  c.result = result;
  c.state = CACHE_ROWS;
  return match_rows(c.rows, w.id, w.phase, w.index) ? 1 : c.result;
}

int has_record(LedgerEngine* engine, uint64_t seq, uint8_t phase, const uint8_t id[32], int64_t index) {
  if (engine == nullptr || id == nullptr || seq == 0) return 0;
  uint64_t ceiling = engine->txn_lookup->presence_ceiling.load(std::memory_order_acquire);
  if (ceiling != 0 && seq > ceiling) return 0;
  SegmentDirectory* dir = engine->segments;
  if (dir == nullptr || dir->table == nullptr) return 0;
  PresenceScope& scope = t_scope;
  bool in_scope = scope.depth > 0 && scope.engine == engine;
  if (in_scope && scope.seq != seq) {
    scope_drop_rows(scope);
    scope.seq = seq;
  }
  segment_dir_read_lock(dir);
  int answer = 0;
  bool gathered = false;
  for (uint32_t i = 0; i < dir->count && answer != 1; i++) {
    Walk w{engine, dir, snap_of(&dir->table[i]), seq, id, phase, index, nullptr, false};
    if (w.seg.count == 0 || !may_hold(w.seg, seq)) continue;
    int r;
    bool cached = in_scope;
    if (cached && scope.entries.size() < dir->count) {
      try {
        scope.entries.resize(dir->count);
      } catch (const std::bad_alloc&) {
        cached = false;  // no room to remember: walk directly
      }
    }
    r = cached ? scoped_segment(w, scope.entries[i], &gathered) : walk_segment(w);
    answer = combine(answer, r);
  }
  segment_dir_read_unlock(dir);
  if (gathered) scope.gathers++;
  return answer;
}

}  // namespace

int engine_has_txn_record_phase_at_seq(LedgerEngine* engine, uint64_t seq, uint8_t phase, const uint8_t id[32]) {
  return has_record(engine, seq, phase, id, ANY_INDEX);
}

int engine_has_txn_record_at_seq_index(LedgerEngine* engine, uint64_t seq, uint32_t index, uint8_t phase,
                                       const uint8_t id[32]) {
  return has_record(engine, seq, phase, id, int64_t(index));
}

int recovery_query_record_present(LedgerEngine* engine, uint64_t seq, uint8_t phase, int has_timestamp,
                                  const uint8_t* id) {
  (void)has_timestamp;
  if (engine == nullptr || id == nullptr || engine->segments == nullptr) return -1;
  // Boot's bitmap of the seqs history held answers the seqs without any record at once.
  if (engine_recovery_seq_bits_absent(engine, seq) != 0) return 0;
  return engine_has_txn_record_phase_at_seq(engine, seq, phase, id);
}

void engine_presence_frame_begin(LedgerEngine* engine) {
  PresenceScope& scope = t_scope;
  if (scope.depth++ > 0) return;
  scope.engine = engine;
  scope.seq = 0;
}

void engine_presence_frame_end(LedgerEngine* engine) {
  (void)engine;
  PresenceScope& scope = t_scope;
  if (scope.depth == 0 || --scope.depth > 0) return;
  scope_drop_rows(scope);
  std::vector<CacheEntry>().swap(scope.entries);
  scope.engine = nullptr;
  scope.seq = 0;
}

void engine_presence_pass_begin(LedgerEngine* engine) {
  if (engine == nullptr) return;
  engine_presence_pass_end(engine);
  auto* pass = new (std::nothrow) PresencePassCache();
  if (pass == nullptr) return;  // exhaustive scans stay plain
  pass->owner = thread_token();
  engine->txn_lookup->pass.store(pass, std::memory_order_release);
  engine->txn_lookup->pass_owner.store(pass->owner, std::memory_order_release);
}

void engine_presence_pass_end(LedgerEngine* engine) {
  if (engine == nullptr) return;
  TxnLookupState& t = *engine->txn_lookup;
  // The owner word goes first, so no other thread starts using the cache; the owner itself is the caller here.
  t.pass_owner.store(0, std::memory_order_release);
  delete t.pass.exchange(nullptr, std::memory_order_acq_rel);
}

uint64_t presence_test_gathers(void) { return t_scope.gathers; }
