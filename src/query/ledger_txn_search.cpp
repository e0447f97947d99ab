// Transaction search: the plan order (account history, facet time, timestamp, segment scan), the candidate
// gathering from a hot index and its cold tier, the serving loop over candidate records, and the segment scan.
// Invariant: an index plan serves only when it can show the index (with its cold tier) holds every reference of the
// range for the whole read; every doubt gives way to the next plan, and the segment scan answers for all.
// Entry points: engine_search_transactions(_ex) and account_history_index_get (also used by the history read).
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "engine/ledger_engine.h"
#include "engine/ledger_engine_install_hidden.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"
#include "query/ledger_query_api.h"
#include "query/ledger_query_append.h"
#include "query/ledger_query_hooks.h"
#include "query/ledger_query_state.h"

namespace {

// Also the largest value a sequence can hold: gather_candidates and search_with_gap_check test for
// it before adding 1, because the sum would wrap to 0.
constexpr uint64_t SEQ_ALL = ~uint64_t(0);
// Positions in the query state's cold_stores array, so the order must match the one in which that
// array is filled.
constexpr uint32_t COLD_AH = 0, COLD_TS = 1, COLD_FT = 2;
// Upper bound on how long one index plan waits for appends in flight to be filed before it gives
// way to the next plan.
constexpr uint32_t APPEND_FILE_WAIT_MS = 100;

// Both bounds are inclusive and 0 leaves that side open: from 100 with to 0 admits 100 and 5000
// but not 99, and 0 with 0 admits every timestamp.
bool time_within(uint64_t timestamp, uint64_t from, uint64_t to) {
  return (from == 0 || timestamp >= from) && (to == 0 || timestamp <= to);
}

// Strictly above the resume key, so the last row of one page does not open the next. After (7, 3),
// item (7, 4) and item (8, 0) pass, while (7, 3) and (6, 9) do not.
bool key_above(const TxnSegmentRecord* r, uint64_t after_seq, uint32_t after_index) {
  uint64_t b = txn_record_batch_seq(r);
  return b > after_seq || (b == after_seq && txn_record_item_index(r) > after_index);
}

// Must stay the same order as ledger_txn_cursor_ref_after: serve_refs takes the first rows past
// the cursor, and with a different order a page would skip or repeat rows.
bool ref_time_less(const TimestampRef& a, const TimestampRef& b) {
  if (a.timestamp != b.timestamp) return a.timestamp < b.timestamp;
  if (a.batch_seq != b.batch_seq) return a.batch_seq < b.batch_seq;
  if (a.segment_id != b.segment_id) return a.segment_id < b.segment_id;
  return a.slot < b.slot;
}

// Batch sequence leads, so once serve_refs meets a batch past its page, every later reference
// belongs to that batch or a higher one and the loop can end.
bool ref_seq_less(const TimestampRef& a, const TimestampRef& b) {
  if (a.batch_seq != b.batch_seq) return a.batch_seq < b.batch_seq;
  if (a.segment_id != b.segment_id) return a.segment_id < b.segment_id;
  if (a.slot != b.slot) return a.slot < b.slot;
  return a.timestamp < b.timestamp;
}

// Item order inside a batch, the same key as key_above, so the last row of a page is the right
// point to resume from.
bool record_seq_less(const TxnSegmentRecord& a, const TxnSegmentRecord& b) {
  uint64_t sa = txn_record_batch_seq(&a), sb = txn_record_batch_seq(&b);
  if (sa != sb) return sa < sb;
  return txn_record_item_index(&a) < txn_record_item_index(&b);
}

// Without a segment directory the floor is 0, which below_floor reads as no floor at all.
uint64_t history_floor(LedgerEngine* e) { return e->segments ? e->segments->floor.load() : 0; }

// The floor itself is excluded from history: with floor 40, batch 40 is dropped and batch 41
// stays. A record with batch sequence 0 is not judged by the floor.
bool below_floor(uint64_t batch_seq, uint64_t floor) { return batch_seq != 0 && floor != 0 && batch_seq <= floor; }

// ---------------------------------------------------------------------------------------------------------------
// Cold-run callbacks: every accepted reference is kept in the common 32-byte candidate layout.

struct ColdEmitCtx {
  // Owned by the context while a cold scan runs. Growth may move the block, so the caller has to
  // take the pointer back from here and not keep its earlier one.
  TimestampRef* refs;
  uint32_t count;
  uint32_t capacity;
  // Stays set once an allocation fails; later pushes do nothing, and the caller must test it
  // besides the scan's own return code.
  uint8_t failed;
  // The fields from here on are the filter. The account is read by ah_cold_emit alone and the
  // facet pair by ft_cold_emit alone, so the other plans leave them null or 0.
  const uint8_t* account_id;
  uint16_t facet_kind;
  uint64_t facet_value;
  uint64_t time_from;
  uint64_t time_to;
};

void cold_push(ColdEmitCtx* c, uint64_t timestamp, uint64_t batch_seq, uint64_t segment_id, uint32_t slot) {
  if (c->failed) return;
  if (c->count == c->capacity) {
    // Growth runs 64, 128, 256 and so on, or doubles the hot count the context was seeded with.
    // Doubling 2^31 wraps to 0, which the next line treats like a failed allocation.
    uint32_t grown = c->capacity == 0 ? 64 : c->capacity * 2;
    void* p = grown > c->capacity ? realloc(c->refs, size_t{grown} * sizeof(TimestampRef)) : nullptr;
    // A failed realloc leaves the old block valid and still in refs, so the caller can free it.
    if (p == nullptr) {
      c->failed = 1;
      return;
    }
    c->refs = static_cast<TimestampRef*>(p);
    c->capacity = grown;
  }
  c->refs[c->count++] = TimestampRef{timestamp, batch_seq, segment_id, slot, 0};
}

// Layout read here: account id in bytes 0 to 15, timestamp at 16, batch sequence at 24, segment at
// 32, slot at 40. The account is compared again, so records of other accounts handed over by the
// scan do no harm.
void ah_cold_emit(void* context, const void* record) {
  ColdEmitCtx* c = static_cast<ColdEmitCtx*>(context);
  const uint8_t* b = static_cast<const uint8_t*>(record);
  uint64_t ts = get_u64le(b + 16);
  if (memcmp(b, c->account_id, 16) != 0 || !time_within(ts, c->time_from, c->time_to)) return;
  cold_push(c, ts, get_u64le(b + 24), get_u64le(b + 32), get_u32le(b + 40));
}

// This layout has no key in front: timestamp at 0, batch sequence at 8, segment at 16, slot at 24.
// Time is the only filter left to apply.
void ts_cold_emit(void* context, const void* record) {
  ColdEmitCtx* c = static_cast<ColdEmitCtx*>(context);
  const uint8_t* b = static_cast<const uint8_t*>(record);
  uint64_t ts = get_u64le(b);
  if (!time_within(ts, c->time_from, c->time_to)) return;
  cold_push(c, ts, get_u64le(b + 8), get_u64le(b + 16), get_u32le(b + 24));
}

// Facet value at 24, slot at 32 and kind at 36. The kind has to be tested here because the scan
// key built in gather_candidates holds the value alone, and two kinds can share a value, such as
// currency 2 and phase 2.
void ft_cold_emit(void* context, const void* record) {
  ColdEmitCtx* c = static_cast<ColdEmitCtx*>(context);
  const uint8_t* b = static_cast<const uint8_t*>(record);
  uint64_t ts = get_u64le(b);
  if (get_u16le(b + 36) != c->facet_kind || get_u64le(b + 24) != c->facet_value) return;
  if (!time_within(ts, c->time_from, c->time_to)) return;
  cold_push(c, ts, get_u64le(b + 8), get_u64le(b + 16), get_u32le(b + 32));
}

// ---------------------------------------------------------------------------------------------------------------
// One index plan's source: which index, its key and its time bounds.

struct PlanSource {
  uint8_t plan;
  const uint8_t* account_id;  // account history
  uint16_t facet_kind;        // facet time
  uint64_t facet_value;
  // Inclusive bounds as in time_within, 0 meaning open.
  uint64_t time_from;
  uint64_t time_to;
};

// An index serves only if the configuration leaves it on and it was initialised. The segment scan
// and unknown values answer false, as they have no index to consult.
bool plan_enabled(LedgerEngine* e, uint8_t plan) {
  const QueryState& q = *e->query;
  switch (plan) {
    case QUERY_PLAN_ACCOUNT_HISTORY:
      return e->config.disable_account_history_index == 0 && q.account_history.initialised != 0;
    case QUERY_PLAN_FACET_TIME:
      return e->config.disable_facet_time_index == 0 && q.facet_time.initialised != 0;
    case QUERY_PLAN_TIMESTAMP:
      return e->config.disable_timestamp_index == 0 && q.timestamp.initialised != 0;
    default:
      return false;
  }
}

// Highest sequence the hot index may have lost to eviction, 0 for none, as gather_candidates uses
// it. Like the next helpers, it treats every plan other than the first two as the timestamp plan.
uint64_t plan_evict_floor(LedgerEngine* e, uint8_t plan) {
  QueryState& q = *e->query;
  if (plan == QUERY_PLAN_ACCOUNT_HISTORY) return ledger_account_history_index_evict_floor(&q.account_history);
  if (plan == QUERY_PLAN_FACET_TIME) return ledger_facet_time_index_evict_floor(&q.facet_time);
  return ledger_timestamp_index_evict_floor(&q.timestamp);
}

// A gap at or above the start of the wanted range means neither the hot index nor its cold tier
// can vouch for that range; 0 means no gap.
uint64_t plan_spill_gap(LedgerEngine* e, uint8_t plan) {
  QueryState& q = *e->query;
  if (plan == QUERY_PLAN_ACCOUNT_HISTORY) return ledger_account_history_index_spill_gap(&q.account_history);
  if (plan == QUERY_PLAN_FACET_TIME) return ledger_facet_time_index_spill_gap(&q.facet_time);
  return ledger_timestamp_index_spill_gap(&q.timestamp);
}

uint64_t plan_spill_pending(LedgerEngine* e, uint8_t plan) {
  QueryState& q = *e->query;
  if (plan == QUERY_PLAN_ACCOUNT_HISTORY) return ledger_account_history_index_spill_pending(&q.account_history);
  if (plan == QUERY_PLAN_FACET_TIME) return ledger_facet_time_index_spill_pending(&q.facet_time);
  return ledger_timestamp_index_spill_pending(&q.timestamp);
}

// Read before and after a combined hot and cold read; a different value shows that the index
// changed in between.
uint64_t plan_generation(LedgerEngine* e, uint8_t plan) {
  QueryState& q = *e->query;
  uint64_t generation = 0;
  if (plan == QUERY_PLAN_ACCOUNT_HISTORY) {
    ledger_account_history_index_ref_count_gen(&q.account_history, &generation, nullptr, nullptr);
  } else if (plan == QUERY_PLAN_FACET_TIME) {
    ledger_facet_time_index_ref_count_gen(&q.facet_time, &generation, nullptr, nullptr);
  } else {
    ledger_timestamp_index_ref_count_gen(&q.timestamp, &generation, nullptr, nullptr);
  }
  return generation;
}

// The hot index's references of the range as candidates (malloc'd, the caller frees): 0 or -1.
int plan_collect(LedgerEngine* e, const PlanSource& s, uint64_t after, uint64_t through, TimestampRef** out,
                 uint32_t* n) {
  QueryState& q = *e->query;
  *out = nullptr;
  *n = 0;
  if (s.plan == QUERY_PLAN_ACCOUNT_HISTORY) {
    return ledger_account_history_index_collect_range(&q.account_history, s.account_id, after, through, s.time_from,
                                                      s.time_to, out, n);
  }
  if (s.plan == QUERY_PLAN_TIMESTAMP) {
    return ledger_timestamp_index_collect(&q.timestamp, after, through, s.time_from, s.time_to, out, n);
  }
  // The facet index returns its own reference type, so its result is copied into the common
  // candidate layout and the original array freed on each path after a successful collect.
  FacetTimeRef* facets = nullptr;
  uint32_t count = 0;
  if (ledger_facet_time_index_collect(&q.facet_time, s.facet_kind, s.facet_value, after, through, s.time_from,
                                      s.time_to, &facets, &count) != 0) {
    return -1;
  }
  // With no references the pointer stays null and no allocation is made, so null counts as a
  // failure only when count is not 0.
  TimestampRef* refs = count ? static_cast<TimestampRef*>(malloc(size_t{count} * sizeof(TimestampRef))) : nullptr;
  if (count != 0 && refs == nullptr) {
    free(facets);
    return -1;
  }
  for (uint32_t i = 0; i < count; i++)
    refs[i] = TimestampRef{facets[i].timestamp, facets[i].batch_seq, facets[i].segment_id, facets[i].slot, 0};
  free(facets);
  *out = refs;
  *n = count;
  return 0;
}

// The index plan's candidates for (after_seq, upto]: 0 with the references (malloc'd; time order with a cursor,
// sequence order without), or -1 when the index cannot show it holds the whole range.
int gather_candidates(LedgerEngine* e, const PlanSource& s, uint64_t after_seq, uint64_t upto, bool cursor_set,
                      TimestampRef** out, uint32_t* out_n) {
  *out = nullptr;
  *out_n = 0;
  if (!plan_enabled(e, s.plan)) return -1;
  // A history append makes its records readable before it files them: the index is complete for what the
  // segments show only once the appends in flight now are through. One that does not finish in time gives way.
  if (ledger_query_append_wait_filed(e, APPEND_FILE_WAIT_MS) == 0) return -1;
  IndexBuilder* builder = &e->query->builder;
  // Taken before any index is read. The same counter is compared at the end, so an event published
  // at any point between makes this plan give way.
  uint64_t published_before = builder->published_total.load();
  if (ledger_query_state_index_usable(e) == 0) return -1;
  // The asynchronous indexer may still hold queued events of the range: such an index is not complete yet.
  if (ledger_index_builder_wait_applied(builder, upto, 0) == 0) return -1;
  // Stepping back by one keeps batch after_seq in the range, since its later items may still be
  // due: after_seq 7 collects from above 6, and key_above then drops the items already served.
  // Zero is kept as it is because it would wrap.
  uint64_t after = after_seq == 0 ? 0 : after_seq - 1;
  uint64_t floor = plan_evict_floor(e, s.plan);
  TimestampRef* refs = nullptr;
  uint32_t n = 0;
  // The hot index alone is enough when all it evicted lies below the range. With after_seq 9,
  // floor 8 takes this branch, but floor 9 needs the cold tier because part of batch 9 may be
  // gone.
  if (floor == 0 || floor < after_seq) {
    if (plan_collect(e, s, after, upto, &refs, &n) != 0) return -1;
    // Eviction can run during the collect, so the floor is read again afterwards; the first
    // reading says nothing about references that left in the meantime.
    uint64_t again = plan_evict_floor(e, s.plan);
    if (again != 0 && again >= after_seq) {  // evicted while collected: part of the range may be gone
      free(refs);
      return -1;
    }
  } else {
    uint32_t k = s.plan == QUERY_PLAN_ACCOUNT_HISTORY ? COLD_AH : s.plan == QUERY_PLAN_TIMESTAMP ? COLD_TS : COLD_FT;
    IndexColdStore* store = e->query->cold_stores[k];
    // Evicted references can only be found in the cold tier, so a store that is absent or damaged
    // rules this plan out.
    if (store == nullptr || ledger_cold_store_damaged(store) != 0) return -1;
    uint64_t h = history_floor(e);
    uint64_t start = std::max<uint64_t>(after_seq, 1);
    // Lowest sequence the cold store must reach back to; history at or below the floor is not
    // served anyway. With after_seq 0 and floor 40, start is 1 and need is 41, so a store
    // beginning at 41 suffices and one at 42 does not. With after_seq 50 the floor is irrelevant
    // and need is 50.
    uint64_t need = (h != 0 && h != SEQ_ALL && h >= start) ? h + 1 : start;
    uint64_t cold_min = ledger_cold_store_min_seq(store);
    // A minimum of 0 gives no usable starting point and is refused like one that begins too late.
    if (cold_min < 1 || cold_min > need) return -1;
    uint64_t gap = plan_spill_gap(e, s.plan);
    if (gap != 0 && gap >= after_seq) return -1;
    // The order matters: generation first, then the pending test, then the hot collect, then the
    // cold scan. A change after this line shows up in the second generation reading below.
    uint64_t generation = plan_generation(e, s.plan);
    // References still on their way to the cold tier could be absent from it, so the plan gives
    // way without waiting and the event is counted.
    if (plan_spill_pending(e, s.plan) != 0) {
      e->query->read_counters.index_moved_events.fetch_add(1);
      return -1;
    }
    if (plan_collect(e, s, after, upto, &refs, &n) != 0) return -1;
    // Eight or sixteen bytes are filled, depending on the plan. The timestamp plan passes no key,
    // so its scan is narrowed by sequence here and by time in the callback.
    uint8_t key[16] = {};
    const void* key_ptr = nullptr;
    ColdScanEmit emit = ts_cold_emit;
    if (s.plan == QUERY_PLAN_ACCOUNT_HISTORY) {
      memcpy(key, s.account_id, 16);
      key_ptr = key;
      emit = ah_cold_emit;
    } else if (s.plan == QUERY_PLAN_FACET_TIME) {
      put_u64le(key, s.facet_value);
      key_ptr = key;
      emit = ft_cold_emit;
    }
    // The context starts out owning the hot references with count equal to capacity, so cold ones
    // are appended behind them and the first push reallocates. From here on refs may be stale
    // until it is reloaded from the context.
    ColdEmitCtx c{refs, n, n, 0, s.account_id, s.facet_kind, s.facet_value, s.time_from, s.time_to};
    // The context's pointer is the one to free, since pushes made before the failure may have
    // moved the block.
    if (ledger_cold_store_scan(store, after, upto, key_ptr, emit, &c) != 0 || c.failed) {
      free(c.refs);
      return -1;
    }
    refs = c.refs;
    n = c.count;
    // Cold references were appended behind the hot ones, so the merged list has to be sorted
    // before a cursor page can take its first rows from it.
    std::sort(refs, refs + n, ref_time_less);
    // Both checks are repeated after the reads: a gap opened or a reference moved in the meantime
    // could leave a row in neither result.
    gap = plan_spill_gap(e, s.plan);
    bool moved = plan_generation(e, s.plan) != generation;
    if (moved) e->query->read_counters.index_moved_events.fetch_add(1);
    if ((gap != 0 && gap >= after_seq) || moved) {
      free(refs);
      return -1;
    }
  }
  if (builder->published_total.load() != published_before) {  // records reached the indexer while we read
    free(refs);
    return -1;
  }
  // A page without a cursor resumes by batch and item, so the time order is replaced by sequence
  // order.
  if (!cursor_set) std::sort(refs, refs + n, ref_seq_less);
  *out = refs;
  *out_n = n;
  return 0;
}

struct ServeArgs {
  LedgerEngine* engine;
  const uint8_t* account_id;  // account-history plan only
  // When set, history_keep_other_key decides which of the account's records are kept; null keeps
  // them all.
  const HistoryKeepOther* keep_other;
  uint64_t after_seq;
  uint32_t after_index;
  // Highest batch sequence to serve, inclusive; serve_refs applies no upper bound when it is 0.
  uint64_t upto;
  uint32_t limit;
  // Null skips the query filters, leaving range, account and hidden-record tests in force.
  const TxnSearchQuery* query;
  const TxnCursor* cursor;  // set, or null
  TxnSegmentRecord* out;
  uint32_t* out_count;
  // May be null; the page is then built the same way but has_more and the next cursor go
  // unreported.
  TxnSearchInfo* info;
};

// Reads and filters the candidates in order into the page: 0, or -2 when a candidate record is damaged. With a
// cursor the references are in time order and the first `limit` rows above it form the page. Without one they are
// in sequence order, which inside a batch is slot order, not item order: the page keeps the `limit` smallest
// (batch_seq, index) keys and reads on to the end of the last batch it holds, so paging by (after_seq,
// after_index) never passes over a row.
int serve_refs(const ServeArgs& a, const TimestampRef* refs, uint32_t n) {
  LedgerEngine* e = a.engine;
  uint64_t floor = history_floor(e);
  SegmentPageHeap page;
  // The heap works directly in the caller's buffer, so that buffer must hold at least limit
  // records.
  segment_page_init(&page, a.out, a.limit);
  uint32_t count = 0;
  for (uint32_t i = 0; i < n; i++) {
    const TimestampRef& ref = refs[i];
    // Ends the loop only at a batch beyond what the page can still take. The references left over
    // are not filtered, so has_more here says that candidates remain, not that one of them
    // matches.
    if (a.cursor == nullptr && segment_page_past(&page, ref.batch_seq) != 0) {
      if (a.info) a.info->has_more = 1;
      break;
    }
    if (a.info) a.info->refs_examined++;
    if (a.cursor && !ledger_txn_cursor_ref_after(a.cursor, ref.timestamp, ref.batch_seq, ref.segment_id, ref.slot))
      continue;
    TxnSegmentRecord rec;
    int rc = segment_read_record(e->segments, ref.segment_id, ref.slot, &rec);
    if (a.info) a.info->records_read++;
    // Damage fails the whole read, because leaving the row out would pass off a read failure as
    // absence.
    if (rc == SEGMENT_READ_DAMAGED) return -2;
    if (rc != SEGMENT_READ_OK) continue;
    uint64_t b = txn_record_batch_seq(&rec);
    // The reference only led here; range and floor are judged again on the sequence stored in the
    // record itself.
    if (below_floor(b, floor) || !key_above(&rec, a.after_seq, a.after_index) || (a.upto != 0 && b > a.upto)) continue;
    if (a.account_id) {
      // An account matches on either side of the transfer, debit or credit, so a record is dropped
      // only when both ids differ.
      if (memcmp(rec.bytes + TxnSegmentRecord::DEBIT_ACCOUNT_ID, a.account_id, 16) != 0 &&
          memcmp(rec.bytes + TxnSegmentRecord::CREDIT_ACCOUNT_ID, a.account_id, 16) != 0) {
        continue;
      }
      if (a.keep_other && history_keep_other_key(&rec, a.keep_other) == 0) continue;
    }
    if (a.query && ledger_txn_matches_query(&rec, a.query) == 0) continue;
    // A record snapshot install hid is no longer part of this node's history, whichever plan reads it.
    if (engine_install_hidden_kind(e, ref.segment_id, ref.slot, &rec) == INSTALL_HIDDEN_KIND_HIDDEN) continue;
    // Offering continues after the page is full, since a later slot of the same batch can hold a
    // smaller item index and displace a row already kept.
    if (a.cursor == nullptr) {
      if (segment_page_offer(&page, &rec) != 0 && a.info) a.info->has_more = 1;
      continue;
    }
    // Tested after all filters, so in cursor mode has_more is set only when one more row that
    // really belongs was found.
    if (count == a.limit) {
      if (a.info) a.info->has_more = 1;
      break;
    }
    a.out[count++] = rec;
    if (a.info) {
      // Overwritten for each row kept, which leaves the position of the last row, exactly where
      // the next page must start.
      a.info->next_timestamp = ref.timestamp;
      a.info->next_batch_seq = ref.batch_seq;
      a.info->next_segment_id = ref.segment_id;
      a.info->next_slot = ref.slot;
      a.info->next_cursor_valid = 1;
    }
  }
  if (a.cursor == nullptr) {
    // Rows are final only after this call; until then the buffer is in the heap's working order
    // and must not be read as a page.
    count = segment_page_finish(&page);
    if (a.info && count != 0) {
      a.info->next_timestamp = txn_record_timestamp(&a.out[count - 1]);
      a.info->next_batch_seq = txn_record_batch_seq(&a.out[count - 1]);
      // The page heap holds records without their references, so segment and slot are unknown
      // here; sequence pages resume by batch and item instead.
      a.info->next_segment_id = 0;
      a.info->next_slot = 0;
      a.info->next_cursor_valid = 1;
    }
  }
  if (a.info) a.info->rows_returned = count;
  *a.out_count = count;
  return 0;
}

// Returns 0 when served, -1 when the index cannot vouch for the range and -2 on a damaged record.
// The -1 comes before any row is written, so the next plan starts with an untouched page.
int run_index_plan(const PlanSource& s, const ServeArgs& a) {
  TimestampRef* refs = nullptr;
  uint32_t n = 0;
  if (gather_candidates(a.engine, s, a.after_seq, a.upto, a.cursor != nullptr, &refs, &n) != 0) return -1;
  int rc = serve_refs(a, refs, n);
  free(refs);
  // Rows may already be in the caller's buffer, so the count is what marks them as not to be used.
  if (rc != 0) *a.out_count = 0;
  return rc;
}

// ---------------------------------------------------------------------------------------------------------------
// The segment scan.

struct CursorHit {
  uint64_t timestamp;
  uint64_t batch_seq;
  uint64_t segment_id;
  uint32_t slot;
  uint32_t row;  // position of the record in the row store
};

// Time order with the same tie-breaks as the cursor comparison; it also puts the latest kept hit
// at the top of the heap.
bool hit_less(const CursorHit& a, const CursorHit& b) {
  if (a.timestamp != b.timestamp) return a.timestamp < b.timestamp;
  if (a.batch_seq != b.batch_seq) return a.batch_seq < b.batch_seq;
  if (a.segment_id != b.segment_id) return a.segment_id < b.segment_id;
  return a.slot < b.slot;
}

// Cursor mode keeps the `limit` smallest rows in time order over the whole walk (a max-heap of hits), so a page
// never passes over a row it did not see: scan order is not time order.
struct CursorPage {
  // Heap entries are small and get moved around, while the records in rows stay where they were
  // first put; each hit's row field ties the two together.
  CursorHit* hits;
  TxnSegmentRecord* rows;
  uint32_t capacity;
  uint32_t count;

  // 0 kept, 1 refused or displaced another row.
  int offer(const CursorHit& hit, const TxnSegmentRecord& rec) {
    if (count < capacity) {
      CursorHit h = hit;
      h.row = count;
      rows[count] = rec;
      hits[count++] = h;
      std::push_heap(hits, hits + count, hit_less);
      return 0;
    }
    // The top is the latest hit kept, so a hit not earlier than it cannot belong to the page.
    // Refusing it still proves that more rows exist.
    if (!hit_less(hit, hits[0])) return 1;
    std::pop_heap(hits, hits + count, hit_less);
    CursorHit h = hit;
    // The newcomer takes over the displaced record's place. With limit 2 and times 30, 10, 20, the
    // third offer pops 30, reuses row 0 for 20, and the page ends as 10 and 20 with 1 returned.
    h.row = hits[count - 1].row;
    rows[h.row] = rec;
    hits[count - 1] = h;
    std::push_heap(hits, hits + count, hit_less);
    return 1;
  }
};

LedgerStatus segment_scan_plan(LedgerEngine* e, const TxnSearchQuery* q, const TxnCursor* cursor, uint64_t upto,
                               TxnSegmentRecord* out, uint32_t* out_count, TxnSearchInfo* info) {
  static const uint8_t NO_ACCOUNT[16] = {};
  if (info) {
    info->plan = QUERY_PLAN_SEGMENT_SCAN;
    // The scan reports itself as a fallback even when no index plan was tried first.
    info->fell_back = 1;
  }
  SegmentDirectory* dir = e->segments;
  if (dir == nullptr) return OK;
  if (memcmp(q->account_id, NO_ACCOUNT, 16) != 0) {
    AccountKey key{get_u64le(q->account_id), get_u64le(q->account_id + 8), q->ledger_id, q->currency};
    // A found account with record sequence 0 answers with an empty page and no walk. An account
    // that is not found proves nothing, so the scan goes on.
    const AccountRecord* account = engine_get_account_ptr(e, &key);
    if (account != nullptr && acct_get_u64(account, AccountRecord::RECORD_SEQ) == 0) return OK;
  }
  uint64_t budget = e->config.query_scan_budget_records;
  // A time-ordered page needs every row of the walk; only sequence pages can stop early and resume soundly.
  if (cursor != nullptr) budget = 0;
  // The configured budget goes through the directory, which settles what limit is sound for this
  // range; that needs the read lock, taken briefly here and again for the walk.
  if (budget != 0 && info != nullptr) {
    segment_dir_read_lock(dir);
    budget = segment_dir_budget_sound(dir, budget, q->after_seq, upto, "search segment fallback");
    segment_dir_read_unlock(dir);
  }
  // Without info the caller could not learn that a page is partial, so the walk runs to its end.
  if (info == nullptr) budget = 0;
  SegmentPageHeap page;
  segment_page_init(&page, out, q->limit);
  CursorPage cpage{nullptr, nullptr, q->limit, 0};
  if (cursor != nullptr) {
    cpage.hits = static_cast<CursorHit*>(malloc(size_t{q->limit} * sizeof(CursorHit)));
    cpage.rows = static_cast<TxnSegmentRecord*>(malloc(size_t{q->limit} * sizeof(TxnSegmentRecord)));
    // Either allocation may have failed; freeing null is harmless, so both are released together.
    if (cpage.hits == nullptr || cpage.rows == nullptr) {
      free(cpage.hits);
      free(cpage.rows);
      return ERR_QUERY_UNAVAILABLE;
    }
  }
  uint64_t floor = dir->floor.load();
  uint64_t read = 0;
  bool budget_stop = false, has_more = false;
  LedgerStatus status = OK;
  segment_dir_read_lock_walk(dir);
  // The entry is looked up in the table afresh each round, so no entry pointer is carried from one
  // segment to the next.
  for (uint32_t i = 0; i < dir->count && !budget_stop && status == OK; i = segment_dir_walk_next(dir, i)) {
    SegmentEntry* entry = &dir->table[i];
    uint32_t n = entry->count.load(std::memory_order_acquire);
    // The highest sequence is used for skipping only once a segment takes no more appends; an open
    // one may still receive higher batches.
    bool sealed = entry->not_appendable != 0 && n > 0;
    if (n == 0) continue;
    if (sealed && entry->bounds_trusted && entry->highest_seq != 0 && below_floor(entry->highest_seq, floor)) continue;
    if (sealed && entry->highest_seq != 0 && entry->highest_seq < q->after_seq) continue;
    if (upto != 0 && entry->lowest_seq > upto) continue;
    // With info given, the walk goes on past a full page until one further matching row settles
    // has_more. Without info that answer is not needed and such segments are skipped.
    bool keep_looking = info != nullptr && !has_more;
    if (cursor == nullptr && !segment_page_wants_segment(&page, entry) && !keep_looking) continue;
    // The sorted prefix allows a jump by batch order, which says nothing about time, so cursor
    // mode sets it to 0 and looks at each slot.
    uint32_t prefix = cursor == nullptr ? segment_scan_sorted_prefix(entry, n) : 0;
    uint64_t segment_id = entry->segment_id;
    for (uint32_t slot = 1; slot <= n; slot++) {
      // Counts every read, not just matches, and is tested before the next read. With a budget of
      // 1000, the 1001st record stays unread and the page is marked as having more.
      if (budget != 0 && read >= budget) {
        has_more = true;
        budget_stop = true;
        break;
      }
      TxnSegmentRecord rec;
      int rc = segment_read_record(dir, segment_id, slot, &rec);
      read++;
      if (rc == SEGMENT_READ_DAMAGED) {
        status = ERR_CORRUPTION;
        break;
      }
      if (rc != SEGMENT_READ_OK) continue;
      uint64_t b = txn_record_batch_seq(&rec);
      if (cursor == nullptr && slot <= prefix && segment_page_past(&page, b) && !(info != nullptr && !has_more)) {
        // The loop's own increment then moves on to the first slot behind the prefix: a prefix of
        // 100 continues at slot 101, where order is no longer given.
        slot = prefix;  // nothing later in the sorted prefix can enter the page
        continue;
      }
      if (below_floor(b, floor) || !key_above(&rec, q->after_seq, q->after_index) || (upto != 0 && b > upto)) continue;
      uint64_t ts = txn_record_timestamp(&rec);
      if (cursor != nullptr && !ledger_txn_cursor_ref_after(cursor, ts, b, segment_id, slot)) continue;
      if (ledger_txn_matches_query(&rec, q) == 0) continue;
      if (engine_install_hidden_kind(e, segment_id, slot, &rec) == INSTALL_HIDDEN_KIND_HIDDEN) continue;
      if (cursor != nullptr) {
        if (cpage.offer(CursorHit{ts, b, segment_id, slot, 0}, rec) != 0) has_more = true;
      } else if (segment_page_offer(&page, &rec) != 0) {
        has_more = true;
      }
    }
  }
  segment_dir_read_unlock(dir);
  // The info counter has 32 bits, so a longer walk adds the largest 32-bit value rather than a
  // wrapped one.
  if (info) info->records_read += uint32_t(std::min<uint64_t>(read, UINT32_MAX));
  if (status != OK) {
    free(cpage.hits);
    free(cpage.rows);
    return status;
  }
  uint32_t count = 0;
  if (cursor == nullptr) {
    count = segment_page_finish(&page);
    // Puts the rows in batch and item order, which the resume position taken from the last row
    // relies on.
    std::sort(out, out + count, record_seq_less);
    if (info && count != 0) {
      info->next_timestamp = txn_record_timestamp(&out[count - 1]);
      info->next_batch_seq = txn_record_batch_seq(&out[count - 1]);
      info->next_segment_id = 0;
      info->next_slot = 0;
      info->next_cursor_valid = 1;
    }
  } else {
    count = cpage.count;
    // Only the hits are sorted; each record is then copied once, from its row to its final place.
    std::sort(cpage.hits, cpage.hits + count, hit_less);
    for (uint32_t k = 0; k < count; k++)
      out[k] = cpage.rows[cpage.hits[k].row];
    if (info && count != 0) {
      const CursorHit& last = cpage.hits[count - 1];
      info->next_timestamp = last.timestamp;
      info->next_batch_seq = last.batch_seq;
      info->next_segment_id = last.segment_id;
      info->next_slot = last.slot;
      info->next_cursor_valid = 1;
    }
    free(cpage.hits);
    free(cpage.rows);
  }
  if (info) {
    info->has_more = has_more ? 1 : 0;
    info->rows_returned = count;
  }
  *out_count = count;
  // The warning is the operator's sign that scans are being cut short; the caller sees the same
  // through has_more.
  if (budget_stop) {
    ledger_log_message(LOG_LEVEL_WARN, "query", "scan_budget_exhausted",
                       "[query] segment-scan fallback stopped after %llu records (query_scan_budget_records=%llu); "
                       "returning %u row(s) with has_more set -- the page is PARTIAL and the caller must resume from "
                       "next_cursor\n",
                       static_cast<unsigned long long>(read), static_cast<unsigned long long>(budget), count);
  }
  return OK;
}

// The facet of the first given facet filter: kind, currency, phase, ledger.
bool first_facet(const TxnSearchQuery* q, uint16_t* kind, uint64_t* value) {
  // One facet is enough to narrow the candidates. If both kind and ledger are given, kind picks
  // them and ledger_txn_matches_query applies the ledger filter when the records are read.
  if (q->kind != QUERY_MATCH_ANY_U32) {
    *kind = FACET_KIND_STATUS;
    *value = q->kind;
  } else if (q->currency != QUERY_MATCH_ANY_U32) {
    *kind = FACET_KIND_CURRENCY;
    *value = q->currency;
  } else if (q->phase != QUERY_MATCH_ANY_PHASE) {
    *kind = FACET_KIND_PHASE;
    *value = q->phase;
  } else if (q->ledger_id != QUERY_MATCH_ANY_U32) {
    *kind = FACET_KIND_LEDGER;
    *value = q->ledger_id;
  } else {
    // No facet filter is set, so the facet plan is passed over.
    return false;
  }
  return true;
}

LedgerStatus search_transactions_impl(LedgerEngine* e, const TxnSearchQuery* q, TxnSegmentRecord* out,
                                      uint32_t* out_count, TxnSearchInfo* info) {
  static const uint8_t NO_ACCOUNT[16] = {};
  // Cleared before the argument checks, so info holds defined values even when the call is
  // refused.
  if (info) memset(info, 0, sizeof(*info));
  if (q == nullptr || out_count == nullptr || e == nullptr) return ERR_CONFIG;
  *out_count = 0;
  if (ledger_query_state_reads_servable(e) == 0) return ERR_QUERY_UNAVAILABLE;
  // An empty request succeeds with no rows, but only after the check that reads can be served at
  // all.
  if (out == nullptr || q->limit == 0) return OK;
  // U is taken before the drain, which writes the records of every frame up to at least U.
  uint64_t upto = e->published_batch_seq.load();
  query_hook_emit_drain(e);
  // The wait is a courtesy and its result is ignored: gather_candidates asks again with no wait
  // and turns the index down if it still lags.
  if (e->config.index_read_wait_ms != 0 && ledger_index_builder_is_async(&e->query->builder) != 0) {
    (void)ledger_index_builder_wait_applied(&e->query->builder, upto, e->config.index_read_wait_ms);
  }
  TxnCursor cursor = q->cursor;
  // Any position field that is not 0 switches the cursor on, even if the caller left its set flag
  // at 0. The query is const, so a copy is changed.
  if (cursor.timestamp != 0 || cursor.batch_seq != 0 || cursor.segment_id != 0 || cursor.slot != 0) cursor.set = 1;
  const TxnCursor* working = cursor.set != 0 ? &cursor : nullptr;
  // Shared by the facet and timestamp plans. The account pointer is null because there the account
  // is matched as part of the query filters.
  ServeArgs args{e, nullptr, nullptr, q->after_seq, q->after_index, upto, q->limit, q, working, out, out_count, info};

  if (memcmp(q->account_id, NO_ACCOUNT, 16) != 0 && plan_enabled(e, QUERY_PLAN_ACCOUNT_HISTORY)) {
    if (info) info->plan = QUERY_PLAN_ACCOUNT_HISTORY;
    int rc = account_history_index_get(e, q->account_id, nullptr, q->after_seq, q->after_index, upto, q->time_from,
                                       q->time_to, q->limit, q, working, out, out_count, info);
    // The same three answers follow each plan: 0 is final, -2 ends the search as corruption, and
    // -1 moves on to the next plan with fell_back set.
    if (rc == 0) return OK;
    if (rc == -2) return ERR_CORRUPTION;
    if (info) info->fell_back = 1;
  }
  PlanSource facet{QUERY_PLAN_FACET_TIME, nullptr, 0, 0, q->time_from, q->time_to};
  if (plan_enabled(e, QUERY_PLAN_FACET_TIME) && first_facet(q, &facet.facet_kind, &facet.facet_value)) {
    if (info) info->plan = QUERY_PLAN_FACET_TIME;
    int rc = run_index_plan(facet, args);
    if (rc == 0) return OK;
    if (rc == -2) return ERR_CORRUPTION;
    if (info) info->fell_back = 1;
  }
  // The timestamp index is tried only with a time bound, since without one it would narrow
  // nothing.
  if ((q->time_from != 0 || q->time_to != 0) && plan_enabled(e, QUERY_PLAN_TIMESTAMP)) {
    if (info) info->plan = QUERY_PLAN_TIMESTAMP;
    PlanSource ts{QUERY_PLAN_TIMESTAMP, nullptr, 0, 0, q->time_from, q->time_to};
    int rc = run_index_plan(ts, args);
    if (rc == 0) return OK;
    if (rc == -2) return ERR_CORRUPTION;
    if (info) info->fell_back = 1;
  }
  if (info) {
    info->refs_examined = 0;
    info->has_more = 0;
    info->next_cursor_valid = 0;
  }
  return segment_scan_plan(e, q, working, upto, out, out_count, info);
}

// Runs the search first and then asks whether records are missing from the range the page speaks
// for; if so the rows are withdrawn, since they could hide an absence.
LedgerStatus search_with_gap_check(LedgerEngine* e, const TxnSearchQuery* q, TxnSegmentRecord* out, uint32_t* out_count,
                                   TxnSearchInfo* info) {
  LedgerStatus st = search_transactions_impl(e, q, out, out_count, info);
  if (st != OK || q->limit == 0 || out == nullptr) return st;
  uint64_t low = q->after_seq;
  // An item index of all ones means batch after_seq is finished, so its gaps no longer matter:
  // after_seq 7 then checks from 8. The largest sequence is left alone because adding 1 would
  // wrap.
  if (q->after_index == 0xFFFFFFFFu && q->after_seq != SEQ_ALL) low = q->after_seq + 1;
  uint64_t high = e->published_batch_seq.load();
  bool cursor_set = q->cursor.set != 0 || q->cursor.timestamp != 0 || q->cursor.batch_seq != 0 ||
                    q->cursor.segment_id != 0 || q->cursor.slot != 0;
  // A full sequence page claims nothing beyond its highest batch, so gaps above it are left to
  // later pages. A short page claims the whole range, and a cursor page is in time order and could
  // have missed a row from any batch; both keep the published bound.
  if (!cursor_set && *out_count == q->limit) {
    high = 0;
    for (uint32_t i = 0; i < *out_count; i++)
      high = std::max(high, txn_record_batch_seq(&out[i]));
  }
  if (query_hook_record_gap_hits(e, low, high) != 0) {
    *out_count = 0;
    if (info) {
      info->has_more = 0;
      info->rows_returned = 0;
      info->next_cursor_valid = 0;
    }
    return ERR_QUERY_UNAVAILABLE;
  }
  return OK;
}

}  // namespace

// Puts the record's ledger and currency into the context's key. The context's own pair is kept at
// once; another pair is kept only when that key resolves to the very same account record, compared
// by pointer.
int history_keep_other_key(const TxnSegmentRecord* record, const HistoryKeepOther* context) {
  if (record == nullptr || context == nullptr) return 0;
  AccountKey other = context->key;
  other.ledger = get_u32le(record->bytes + TxnSegmentRecord::LEDGER);
  other.currency = get_u32le(record->bytes + TxnSegmentRecord::CURRENCY);
  if (other.ledger == context->key.ledger && other.currency == context->key.currency) return 1;
  return engine_get_account_ptr(context->engine, &other) == context->account ? 1 : 0;
}

// The names are string literals, so callers must not free them.
const char* ledger_query_plan_name(uint8_t plan) {
  switch (plan) {
    case QUERY_PLAN_ACCOUNT_HISTORY:
      return "account_history";
    case QUERY_PLAN_FACET_TIME:
      return "facet_time";
    case QUERY_PLAN_TIMESTAMP:
      return "timestamp";
    case QUERY_PLAN_SEGMENT_SCAN:
      return "segment_scan";
    default:
      return "unknown";
  }
}

int ledger_txn_cursor_is_set(const TxnCursor* cursor) { return cursor != nullptr && cursor->set != 0 ? 1 : 0; }

// Without a cursor every reference counts as after it. Equality returns 0, so the last row is not
// repeated: past (100, 7, 2, 5) comes (100, 7, 2, 6), but neither the same position nor any with
// timestamp 99.
int ledger_txn_cursor_ref_after(const TxnCursor* cursor, uint64_t timestamp, uint64_t batch_seq, uint64_t segment_id,
                                uint32_t slot) {
  if (ledger_txn_cursor_is_set(cursor) == 0) return 1;
  if (timestamp != cursor->timestamp) return timestamp > cursor->timestamp ? 1 : 0;
  if (batch_seq != cursor->batch_seq) return batch_seq > cursor->batch_seq ? 1 : 0;
  if (segment_id != cursor->segment_id) return segment_id > cursor->segment_id ? 1 : 0;
  return slot > cursor->slot ? 1 : 0;
}

// Passes on the result of run_index_plan: 0 served, -1 no answer from this index, so the caller
// must look elsewhere, -2 damaged record. A -1 must not be read as an empty history.
int account_history_index_get(LedgerEngine* engine, const uint8_t account_id[16], const HistoryKeepOther* keep_other,
                              uint64_t after_seq, uint32_t after_index, uint64_t upto_seq, uint64_t time_from,
                              uint64_t time_to, uint32_t limit, const TxnSearchQuery* query, const TxnCursor* cursor,
                              TxnSegmentRecord* out, uint32_t* out_count, TxnSearchInfo* info) {
  if (out_count != nullptr) *out_count = 0;
  if (engine == nullptr || account_id == nullptr || out_count == nullptr) return -1;
  if (!plan_enabled(engine, QUERY_PLAN_ACCOUNT_HISTORY)) return -1;
  if (out == nullptr || limit == 0) return 0;
  // Only the set flag counts here; a position without it is ignored and the page comes in sequence
  // order.
  const TxnCursor* working = ledger_txn_cursor_is_set(cursor) != 0 ? cursor : nullptr;
  PlanSource s{QUERY_PLAN_ACCOUNT_HISTORY, account_id, 0, 0, time_from, time_to};
  ServeArgs a{engine, account_id, keep_other, after_seq, after_index, upto_seq,
              limit,  query,      working,    out,       out_count,   info};
  return run_index_plan(s, a);
}

// With no info a full page does not tell whether more rows follow, and the segment scan runs
// without its record budget.
LedgerStatus engine_search_transactions(LedgerEngine* engine, const TxnSearchQuery* query, TxnSegmentRecord* out,
                                        uint32_t* out_count) {
  return search_with_gap_check(engine, query, out, out_count, nullptr);
}

// The form for paging: info carries has_more and the next position, and passing it lets the
// configured scan budget take effect.
LedgerStatus engine_search_transactions_ex(LedgerEngine* engine, const TxnSearchQuery* query, TxnSegmentRecord* out,
                                           uint32_t* out_count, TxnSearchInfo* info) {
  return search_with_gap_check(engine, query, out, out_count, info);
}
