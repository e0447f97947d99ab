// The full-copy sync's transaction history reads: the digest of a seq range and a page of its records, served to a
// joining peer. Invariant: an answer of 0 vouches for the whole range: above this node's history floor, applied
// through hi with no hole, no install gap, emitted, walked to its end (a deadline checked every 4096 records) with
// the floor unmoved; records the install-hidden set hides are never folded or paged.
// Called by the migration source's record digest and page requests, on the server's request threads.
#include <stdlib.h>
#include <time.h>

#include "cluster/ledger_migrate.h"
#include "cluster/ledger_migrate_engine.h"
#include "foundation/ledger_clock.h"
#include "store/ledger_segment.h"

namespace {

constexpr uint64_t HISTORY_BUDGET_DEFAULT_MS = 120000;
constexpr uint64_t HISTORY_BUDGET_MAX_MS = 600000;
constexpr uint32_t HISTORY_DONE = 0, HISTORY_BELOW_FLOOR = 1, HISTORY_GAP = 2, HISTORY_NOT_YET = 3,
                   HISTORY_OVER_BUDGET = 4, HISTORY_FLOOR_MOVED = 5, HISTORY_BAD = 6;
constexpr int WALK_DEADLINE = 1;  // what the walks' stop calls answer once the deadline has passed

uint64_t history_deadline_ms(uint32_t budget_ms) {
  uint64_t budget = budget_ms == 0 ? HISTORY_BUDGET_DEFAULT_MS : budget_ms;
  return ledger_now_ms() + (budget > HISTORY_BUDGET_MAX_MS ? HISTORY_BUDGET_MAX_MS : budget);
}

// Whether this node can vouch for (lo, hi] now: 0 to walk it (floor_out the floor before the walk), or the status
// to answer. lo = hi answers 0 with *empty set: nothing to walk.
int history_range_admit(LedgerEngine* engine, const HistoryServeEngineView& v, uint64_t lo, uint64_t hi,
                        uint64_t deadline_ms, uint64_t* floor_out, bool* empty) {
  *empty = false;
  if (hi < lo || v.multi_lane != 0 || v.segments == nullptr || v.history_floor == nullptr) return HISTORY_BAD;
  uint64_t floor = v.history_floor(engine);
  if (lo < floor) return HISTORY_BELOW_FLOOR;
  if (lo == hi) {
    *empty = true;
    return HISTORY_DONE;
  }
  if (v.applied_position < hi) return HISTORY_NOT_YET;
  if (v.record_gap_hits != nullptr && v.record_gap_hits(engine, lo, hi) != 0) return HISTORY_GAP;
  if (v.applied_watermark < hi) {
    // A hole below hi with later frames applied will not fill by waiting; a frame merely in flight will.
    bool hole = v.lowest_missing != 0 && hi >= v.lowest_missing && v.applied_watermark < v.lowest_missing;
    return hole ? HISTORY_GAP : HISTORY_NOT_YET;
  }
  if (v.emit_drain_through != nullptr && v.emit_cursor != nullptr) {
    v.emit_drain_through(engine, hi);
    const struct timespec poll = {0, 1000000};
    // Bounded by the deadline: the clock is read once per 1 ms poll.
    while (v.emit_cursor(engine) < hi) {
      if (ledger_now_ms() >= deadline_ms) return HISTORY_NOT_YET;
      nanosleep(&poll, nullptr);
    }
  }
  *floor_out = floor;
  return HISTORY_DONE;
}

struct HistoryWalk {
  LedgerEngine* engine;
  const HistoryServeEngineView* view;
  uint64_t deadline_ms;
  HistoryDigest128 digest;
};

bool walk_hidden(const HistoryWalk* w, uint64_t segment_id, uint32_t slot, const TxnSegmentRecord* record) {
  return w->view->hidden_kind != nullptr && w->view->hidden_kind(w->engine, segment_id, slot, record) != 0;
}

int walk_past_deadline(void* ctx) {
  return ledger_now_ms() >= static_cast<HistoryWalk*>(ctx)->deadline_ms ? WALK_DEADLINE : 0;
}

int digest_visit(void* ctx, uint64_t segment_id, uint32_t slot, const TxnSegmentRecord* record) {
  HistoryWalk* w = static_cast<HistoryWalk*>(ctx);
  if (!walk_hidden(w, segment_id, slot, record)) ledger_history_rec_fold(&w->digest, record->bytes);
  return 0;
}

// Page filter: a progress call (no record) stops past the deadline; hidden records are skipped.
int page_filter(void* ctx, const TxnSegmentRecord* record, uint64_t segment_id, uint32_t slot) {
  HistoryWalk* w = static_cast<HistoryWalk*>(ctx);
  if (record == nullptr) return walk_past_deadline(ctx) != 0 ? -1 : 0;
  return walk_hidden(w, segment_id, slot, record) ? 0 : 1;
}

}  // namespace

int engine_history_partition_digest(LedgerEngine* engine, uint64_t first, uint64_t last, uint32_t budget_ms,
                                    uint8_t* digest_out, uint64_t* second_out) {
  const HistoryDigest128 zero = {};
  if (digest_out != nullptr) ledger_digest128_put(digest_out, &zero);
  if (second_out != nullptr) *second_out = 0;
  if (engine == nullptr || digest_out == nullptr) return HISTORY_BAD;
  HistoryServeEngineView v = history_serve_engine_view(engine);
  HistoryWalk w{engine, &v, history_deadline_ms(budget_ms), {}};
  uint64_t floor = 0;
  bool empty = false;
  int status = history_range_admit(engine, v, first, last, w.deadline_ms, &floor, &empty);
  if (status != 0 || empty) return status;

  uint64_t rows = 0;
  int rc = segment_history_digest_scan_ex(v.segments, first, last, &digest_visit, &walk_past_deadline, &w, &rows);
  if (second_out != nullptr) *second_out = rows;
  if (rc == WALK_DEADLINE) return HISTORY_OVER_BUDGET;
  if (rc != 0) return HISTORY_BAD;
  if (v.history_floor(engine) != floor) return HISTORY_FLOOR_MOVED;
  ledger_digest128_put(digest_out, &w.digest);
  return HISTORY_DONE;
}

int engine_history_partition_page(LedgerEngine* engine, uint64_t first, uint64_t last, const uint8_t* resume,
                                  uint32_t limit, uint32_t budget_ms, TxnSegmentRecord* records_out,
                                  uint8_t* positions_out, uint32_t* count_out, uint8_t* more_out, void*) {
  if (count_out != nullptr) *count_out = 0;
  if (more_out != nullptr) *more_out = 0;
  if (engine == nullptr || records_out == nullptr || positions_out == nullptr || count_out == nullptr ||
      more_out == nullptr || limit == 0)
    return HISTORY_BAD;
  HistoryServeEngineView v = history_serve_engine_view(engine);
  HistoryWalk w{engine, &v, history_deadline_ms(budget_ms), {}};
  uint64_t floor = 0;
  bool empty = false;
  int status = history_range_admit(engine, v, first, last, w.deadline_ms, &floor, &empty);
  if (status != 0 || empty) return status;

  SegmentHistoryKey from;
  if (resume != nullptr) mig_rec_txn_cursor_get(resume, &from);
  SegmentHistoryKey* keys = static_cast<SegmentHistoryKey*>(malloc(sizeof(SegmentHistoryKey) * limit));
  if (keys == nullptr) return HISTORY_BAD;
  uint32_t count = 0;
  uint8_t more = 0;
  uint64_t visited = 0;
  int rc = segment_history_page(v.segments, first, last, resume != nullptr ? &from : nullptr, limit, &page_filter, &w,
                                records_out, keys, &count, &more, &visited);
  // The filter ends the walk (2) only once the deadline has passed.
  status = rc == 2 ? HISTORY_OVER_BUDGET : rc != 0 ? HISTORY_BAD : HISTORY_DONE;
  if (status == HISTORY_DONE && v.history_floor(engine) != floor) status = HISTORY_FLOOR_MOVED;
  if (status == HISTORY_DONE) {
    for (uint32_t i = 0; i < count; i++)
      mig_rec_txn_cursor_put(&keys[i], positions_out + size_t(i) * MIG_PAGE_POSITION_BYTES);
    *count_out = count;
    *more_out = more;
  }
  free(keys);
  return status;
}
