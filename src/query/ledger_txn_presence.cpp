// Record presence at one batch seq: every segment whose bounds may hold the seq is searched (binary search over its
// sorted prefix, a full read of its unsorted tail) for the rows of that seq, which are then matched by identity,
// phase and item index. A presence scope keeps the rows of one seq per thread while the segments stay unchanged.
// Invariant: a failed slot read is remembered with the rows; a miss over rows gathered with one answers -1.
// Called by the boot repairs of the query-record emitter and the committed-frame apply.
#include "query/ledger_txn_presence.h"

#include <string.h>

#include <algorithm>
#include <vector>

#include "engine/ledger_engine.h"
#include "foundation/ledger_log.h"
#include "store/ledger_segment.h"

namespace {

constexpr uint64_t SCOPE_ROWS_MAX = 262144;  // a thread never keeps more rows than this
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

// What the segments looked like when rows were gathered: a changed count or bound means gather again.
struct SegmentStamp {
  uint64_t segment_id;
  uint32_t count;
  uint64_t lowest;
  uint64_t highest;
  uint32_t prefix;
  uint8_t unsorted;
  bool operator==(const SegmentStamp&) const = default;
};

struct Gathered {
  std::vector<PresenceRow> rows;  // sorted
  bool unreadable = false;
};

struct PresenceScope {
  int32_t depth = 0;
  LedgerEngine* engine = nullptr;
  uint64_t seq = 0;  // the seq the rows describe; 0 = none
  bool cached = false;
  Gathered rows;
  std::vector<SegmentStamp> stamps;
  uint64_t gathers = 0;
};

thread_local PresenceScope t_scope;

// Reads one slot: its seq, or false (noted unreadable) when the slot cannot be read.
bool slot_seq(SegmentDirectory* dir, const SegmentEntry* e, uint32_t slot, TxnSegmentRecord* rec, uint64_t* seq,
              Gathered* out) {
  if (segment_read_record(dir, e->segment_id, slot, rec) != SEGMENT_READ_OK) {
    out->unreadable = true;
    return false;
  }
  *seq = txn_record_batch_seq(rec);
  return true;
}

void add_row(const TxnSegmentRecord& rec, Gathered* out) {
  PresenceRow row;
  memcpy(row.id, rec.bytes + TxnSegmentRecord::TRANSFER_ID, 32);
  row.phase = rec.bytes[TxnSegmentRecord::PHASE];
  row.index = txn_record_item_index(&rec);
  out->rows.push_back(row);
}

void scan_range(SegmentDirectory* dir, const SegmentEntry* e, uint32_t lo, uint32_t hi, uint64_t seq, Gathered* out) {
  TxnSegmentRecord rec;
  for (uint32_t slot = lo; slot <= hi; slot++) {
    uint64_t b = 0;
    if (slot_seq(dir, e, slot, &rec, &b, out) && b == seq) add_row(rec, out);
  }
}

// Slots lo..hi are sorted by seq: the first slot holding seq, found by binary search, then forward while it lasts.
// A failed read during the search hands the range to a full read.
void search_sorted(SegmentDirectory* dir, const SegmentEntry* e, uint32_t lo, uint32_t hi, uint64_t seq,
                   Gathered* out) {
  TxnSegmentRecord rec;
  uint32_t a = lo, b = hi + 1;  // first slot whose seq is at least `seq` lies in [a, b]
  while (a < b) {
    uint32_t mid = a + (b - a) / 2;
    uint64_t s = 0;
    Gathered probe;
    if (!slot_seq(dir, e, mid, &rec, &s, &probe)) {
      scan_range(dir, e, lo, hi, seq, out);
      return;
    }
    if (s < seq) {
      a = mid + 1;
    } else {
      b = mid;
    }
  }
  if (a > lo) {
    // The slot before the hit must hold a smaller seq, or the range is not what its prefix claims.
    uint64_t before = 0;
    Gathered probe;
    if (slot_seq(dir, e, a - 1, &rec, &before, &probe) && before >= seq) {
      ledger_log_message(LOG_LEVEL_ERROR, "storage", "txn_scan_segment_unordered",
                         "[txn-scan] segment %llu is NOT sorted by batch_seq (slot %u has %llu, at/above the %llu "
                         "found at slot %u) \xe2\x80\x94 the indexed search cannot be trusted here; falling back to "
                         "an exhaustive scan of this segment\n",
                         (unsigned long long)e->segment_id, a - 1, (unsigned long long)before, (unsigned long long)seq,
                         a);
      scan_range(dir, e, lo, hi, seq, out);
      return;
    }
  }
  for (uint32_t slot = a; slot <= hi; slot++) {
    uint64_t s = 0;
    if (!slot_seq(dir, e, slot, &rec, &s, out)) continue;
    if (s != seq) break;
    add_row(rec, out);
  }
}

// Called after the segment's count was loaded: an append raises the bounds before it publishes its count, so
// trusted bounds cover every counted slot, the active segment's too.
bool may_hold(const SegmentEntry* e, uint64_t seq) {
  if (e->bounds_trusted == 0) return true;
  uint64_t lowest = e->lowest_seq.load(std::memory_order_acquire);
  uint64_t highest = e->highest_seq.load(std::memory_order_acquire);
  return lowest <= seq && (highest == 0 || highest >= seq);
}

// The rows of seq from every segment that may hold it, with the segments' stamps; the caller holds the read lock.
void gather_locked(SegmentDirectory* dir, uint64_t seq, Gathered* out, std::vector<SegmentStamp>* stamps) {
  for (uint32_t i = 0; i < dir->count; i++) {
    const SegmentEntry* e = &dir->table[i];
    uint32_t n = e->count.load(std::memory_order_acquire);
    if (stamps != nullptr) {
      stamps->push_back(SegmentStamp{e->segment_id, n, e->lowest_seq, e->highest_seq, e->running_prefix, e->unsorted});
    }
    if (n == 0 || !may_hold(e, seq)) continue;
    uint32_t prefix = segment_scan_sorted_prefix(e, n);
    if (prefix != 0) search_sorted(dir, e, 1, prefix, seq, out);
    if (prefix < n) scan_range(dir, e, prefix + 1, n, seq, out);
  }
  std::sort(out->rows.begin(), out->rows.end(), row_less);
  out->rows.erase(
      std::unique(out->rows.begin(), out->rows.end(),
                  [](const PresenceRow& a, const PresenceRow& b) { return !row_less(a, b) && !row_less(b, a); }),
      out->rows.end());
}

std::vector<SegmentStamp> current_stamps_locked(SegmentDirectory* dir) {
  std::vector<SegmentStamp> stamps;
  stamps.reserve(dir->count);
  for (uint32_t i = 0; i < dir->count; i++) {
    const SegmentEntry* e = &dir->table[i];
    stamps.push_back(SegmentStamp{e->segment_id, e->count.load(std::memory_order_acquire), e->lowest_seq,
                                  e->highest_seq, e->running_prefix, e->unsorted});
  }
  return stamps;
}

int match(const Gathered& g, uint8_t phase, const uint8_t id[32], int64_t index) {
  PresenceRow key;
  memcpy(key.id, id, 32);
  key.phase = phase;
  key.index = index < 0 ? 0 : uint32_t(index);
  auto it = std::lower_bound(g.rows.begin(), g.rows.end(), key, row_less);
  if (it != g.rows.end() && memcmp(it->id, id, 32) == 0 && it->phase == phase &&
      (index < 0 || it->index == uint32_t(index))) {
    return 1;
  }
  return g.unreadable ? -1 : 0;
}

int has_record(LedgerEngine* engine, uint64_t seq, uint8_t phase, const uint8_t id[32], int64_t index) {
  if (engine == nullptr || id == nullptr || seq == 0) return 0;
  SegmentDirectory* dir = engine->segments;
  if (dir == nullptr || dir->table == nullptr) return 0;
  PresenceScope& scope = t_scope;
  bool in_scope = scope.depth > 0 && scope.engine == engine;
  segment_dir_read_lock(dir);
  int answer;
  if (in_scope && scope.cached && scope.seq == seq && scope.stamps == current_stamps_locked(dir)) {
    answer = match(scope.rows, phase, id, index);
  } else {
    Gathered g;
    std::vector<SegmentStamp> stamps;
    try {
      gather_locked(dir, seq, &g, in_scope ? &stamps : nullptr);
    } catch (...) {
      // No memory for the rows: nothing can be told.
      segment_dir_read_unlock(dir);
      return -1;
    }
    answer = match(g, phase, id, index);
    if (in_scope) {
      scope.gathers++;
      scope.cached = g.rows.size() <= SCOPE_ROWS_MAX;
      scope.seq = seq;
      scope.rows = scope.cached ? std::move(g) : Gathered{};
      scope.stamps = scope.cached ? std::move(stamps) : std::vector<SegmentStamp>{};
    }
  }
  segment_dir_read_unlock(dir);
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

void engine_presence_frame_begin(LedgerEngine* engine) {
  PresenceScope& scope = t_scope;
  if (scope.depth++ > 0) return;
  scope.engine = engine;
  scope.seq = 0;
  scope.cached = false;
}

void engine_presence_frame_end(LedgerEngine* engine) {
  (void)engine;
  PresenceScope& scope = t_scope;
  if (scope.depth == 0 || --scope.depth > 0) return;
  scope.engine = nullptr;
  scope.seq = 0;
  scope.cached = false;
  scope.rows = Gathered{};
  scope.stamps = std::vector<SegmentStamp>{};
}

uint64_t presence_test_gathers(void) { return t_scope.gathers; }
