// The read API around the search: one transaction by identity, account history, the transfer, rejected and
// pending lists, whether a pending row is still an open reservation, and the account search.
// Invariant: every read refuses while reads are halted, catches the query-record emitter up first, hides history
// at or below the logical history floor, and withdraws a page or record an install gap or emitter hole could
// touch, so a caller never takes a hole for an absence; ERR_NOT_FOUND for an identity needs proven coverage.
// Callers: the server's read requests (get, history, lists, account search).
#include <string.h>

#include <algorithm>

#include "dedup/ledger_dedup_store.h"
#include "engine/ledger_engine.h"
#include "engine/ledger_engine_install_hidden.h"
#include "engine/ledger_pending_index.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_transfer.h"
#include "query/ledger_query_api.h"
#include "query/ledger_query_hooks.h"
#include "query/ledger_query_state.h"
#include "query/ledger_txn_scan.h"

namespace {

// Answers reads from the segment records, with the partition index, account index and dedup store
// as guides to them. Each record read first checks that reads are servable, then takes the
// published batch seq as its upper bound and drains the emitter, so later batches stay out of the
// answer. Rows are collected in the caller's buffer, put in batch and item order, and checked
// against record gaps before the count is handed over; a refused page thus reports zero rows even
// if the buffer was written. The account search is separate: it walks live account slabs, not
// records.
constexpr uint64_t SEQ_ALL = ~uint64_t(0);
// As an after_index this puts the cursor behind a whole batch: no 32-bit item index exceeds it, so
// key_above admits just later batches.
constexpr uint32_t ALL_OF_BATCH = 0xFFFFFFFFu;

// Orders by batch seq, then by item index within the batch, the same pair a page cursor is made
// of.
bool record_seq_less(const TxnSegmentRecord& a, const TxnSegmentRecord& b) {
  uint64_t sa = txn_record_batch_seq(&a), sb = txn_record_batch_seq(&b);
  if (sa != sb) return sa < sb;
  return txn_record_item_index(&a) < txn_record_item_index(&b);
}

// The floor itself is hidden: with floor 100, batch 100 is below and 101 is not. A zero on either
// side means "no seq" or "no floor" and hides nothing.
bool below_floor(uint64_t batch_seq, uint64_t floor) { return batch_seq != 0 && floor != 0 && batch_seq <= floor; }

// Strictly after the cursor: for cursor (7, 2), item 7/3 and item 8/0 pass while 7/2 does not, so
// a row is not repeated on the next page.
bool key_above(const TxnSegmentRecord* r, uint64_t after_seq, uint32_t after_index) {
  uint64_t b = txn_record_batch_seq(r);
  return b > after_seq || (b == after_seq && txn_record_item_index(r) > after_index);
}

uint64_t history_floor(LedgerEngine* e) { return e->segments ? e->segments->floor.load() : 0; }

// Lowest batch a gap could hide rows of. A cursor inside batch 7 gives 7, since the rest of that
// batch is still due; a cursor behind all of batch 7 gives 8. SEQ_ALL is left as it is because
// adding 1 would wrap to 0.
uint64_t gap_low(uint64_t after_seq, uint32_t after_index) {
  return (after_index == ALL_OF_BATCH && after_seq != SEQ_ALL) ? after_seq + 1 : after_seq;
}

// Highest batch the page makes a claim about. A short page says nothing else exists up to the
// bound, so 4 rows of limit 10 with upto 500 give 500. A full page speaks just for what it holds,
// so 10 rows ending in batch 120 give 120, and a gap at 300 does not matter to it.
uint64_t page_high(const TxnSegmentRecord* out, uint32_t count, uint32_t limit, uint64_t upto) {
  if (count < limit) return upto;
  uint64_t high = 0;
  for (uint32_t i = 0; i < count; i++)
    high = std::max(high, txn_record_batch_seq(&out[i]));
  return high;
}

// The record-gap check of a page: true withdraws it.
bool page_touches_gap(LedgerEngine* e, uint64_t after_seq, uint32_t after_index, const TxnSegmentRecord* out,
                      uint32_t count, uint32_t limit, uint64_t upto) {
  return query_hook_record_gap_hits(e, gap_low(after_seq, after_index), page_high(out, count, limit, upto)) != 0;
}

// U, taken before the drain so every frame at or below it has its records once the drain returns.
uint64_t drain_and_bound(LedgerEngine* e) {
  uint64_t upto = e->published_batch_seq.load();
  query_hook_emit_drain(e);
  return upto;
}

// Fits history_keep_other_key to the scan's callback shape; context must point to a
// HistoryKeepOther that outlives the scan.
int keep_other_scan_filter(const TxnSegmentRecord* record, void* context, uint64_t, int) {
  return history_keep_other_key(record, static_cast<const HistoryKeepOther*>(context));
}

LedgerStatus purged(LedgerEngine* e, TxnSegmentRecord* out) {
  // Clears the output so that a record already copied there cannot be taken for the answer.
  if (out != nullptr) memset(out, 0, sizeof(*out));
  e->query->read_counters.history_purged_answers.fetch_add(1);
  return ERR_HISTORY_PURGED;
}

// The identity's entry in the partition index (used slots only): 1 with a copy, 0 none.
int probe_identity(LedgerEngine* e, const uint8_t* id, PartitionEntry* entry) {
  PartitionIndex* pidx = &e->partition_index;
  // A partition index that is not set up holds no identity, and the partition choice below never
  // sees a count of 0.
  if (pidx->slabs == nullptr || pidx->partition_count == 0) return 0;
  uint32_t part = partition_id_from_digest(id, pidx->partition_count);
  // The probe returns a pointer into the slab, so the entry is copied before the lock is released;
  // the caller works on the copy.
  partition_lock(&pidx->slabs[part]);
  const PartitionEntry* found = partition_probe(pidx, id, part);
  int answer = 0;
  if (found != nullptr && found->state == PARTITION_SLOT_USED) {
    *entry = *found;
    answer = 1;
  }
  partition_unlock(&pidx->slabs[part]);
  return answer;
}

// A location packs the segment id above PARTITION_LOCATION_SHIFT and the slot in the low 24 bits.
// Slots count from 1, so a zero in either half means there is no record to go to.
bool location_valid(uint64_t location) {
  return (location >> PARTITION_LOCATION_SHIFT) != 0 && (location & 0xFFFFFF) != 0;
}

// Step 6 of a get: a final record stands; a non-final one only when no gap or hole could hide a later state.
LedgerStatus found_record(LedgerEngine* e, const TxnSegmentRecord* rec, uint64_t upto) {
  uint8_t phase = rec->bytes[TxnSegmentRecord::PHASE];
  // These phases are final, so nothing written later can change the answer and gaps after the
  // record are irrelevant.
  if (phase >= PHASE_POSTED && phase <= PHASE_EXPIRED) return OK;
  uint64_t b = txn_record_batch_seq(rec);
  if (query_hook_install_gap_hits(e, b, upto) != 0) return ERR_QUERY_UNAVAILABLE;
  // Across an emitter hole the partition index can still vouch for a pending record. With the
  // record in batch 40, the bound at 90 and a hole at 60, the record is returned if
  // list_pending_row_open says it is still open, and refused otherwise.
  if (query_hook_emit_hole_hits(e, b, upto) != 0 && (phase != PHASE_PENDING || list_pending_row_open(e, rec) == 0))
    return ERR_QUERY_UNAVAILABLE;
  return OK;
}

// The answer for a terminal seq T that the segments could not produce: purged when a floor covers it, else
// damaged (E = -2) or unavailable.
LedgerStatus missing_with_terminal(LedgerEngine* e, TxnSegmentRecord* out, uint64_t terminal, uint64_t floor,
                                   int e_code) {
  // Terminal 0 must be settled first: the purge test below compares with >=, so a seq of 0 would
  // always count as purged.
  if (terminal == 0) return e_code == SEGMENT_READ_DAMAGED ? ERR_CORRUPTION : ERR_QUERY_UNAVAILABLE;
  // With terminal 80, a logical floor of 100 or segments purged through 100 explains the missing
  // record. If both stop at 50, the record ought to exist and its absence is reported as an error.
  if ((floor != 0 && floor >= terminal) || segment_dir_purged_through_seq(e->segments) >= terminal)
    return purged(e, out);
  return e_code == SEGMENT_READ_DAMAGED ? ERR_CORRUPTION : ERR_QUERY_UNAVAILABLE;
}

// The walk shared by the rejected and pending lists.
LedgerStatus list_filtered(LedgerEngine* e, uint64_t after_seq, uint32_t after_index, uint32_t limit,
                           TxnSegmentRecord* out, uint32_t* out_count, bool pending) {
  if (out_count == nullptr) return ERR_CONFIG;
  *out_count = 0;
  if (ledger_query_state_reads_servable(e) == 0) return ERR_QUERY_UNAVAILABLE;
  // A call without a buffer or with limit 0 succeeds with zero rows, before any drain.
  if (out == nullptr || limit == 0) return OK;
  uint64_t upto = drain_and_bound(e);
  SegmentDirectory* dir = e->segments;
  if (dir == nullptr) return OK;
  uint64_t floor = dir->floor.load();
  SegmentPageHeap page;
  segment_page_init(&page, out, limit);
  // Held for the whole walk so entries stay in place; every way out of the loops must release it.
  segment_dir_read_lock_walk(dir);
  for (uint32_t i = 0; i < dir->count; i = segment_dir_walk_next(dir, i)) {
    SegmentEntry* entry = &dir->table[i];
    // The acquire load makes the slots up to n readable. Appends after this point are not looked
    // at, and need not be: the drain has already brought in every batch up to the bound.
    uint32_t n = entry->count.load(std::memory_order_acquire);
    if (n == 0) continue;
    bool sealed = entry->not_appendable != 0;
    // A segment is skipped for the floor just when it is sealed, its bounds are trusted and its
    // highest seq is non-zero and at or below the floor. If one of these is in doubt, its records
    // are tested one by one.
    bool above_floor =
        floor == 0 || !sealed || !entry->bounds_trusted || entry->highest_seq > floor || entry->highest_seq == 0;
    if (!above_floor || entry->lowest_seq > upto || segment_page_wants_segment(&page, entry) == 0) continue;
    // Early exit by seq holds just for the slots known to be in order; those after the prefix must
    // all be visited.
    uint32_t prefix = segment_scan_sorted_prefix(entry, n);
    uint64_t segment_id = entry->segment_id;
    for (uint32_t slot = 1; slot <= n; slot++) {
      TxnSegmentRecord rec;
      int rc = segment_read_record(dir, segment_id, slot, &rec);
      // One damaged record fails the whole list, since leaving it out would look like a row that
      // does not exist.
      if (rc == SEGMENT_READ_DAMAGED) {
        segment_dir_read_unlock(dir);
        return ERR_CORRUPTION;
      }
      if (rc != SEGMENT_READ_OK) continue;
      uint64_t b = txn_record_batch_seq(&rec);
      if (slot <= prefix && segment_page_past(&page, b) != 0) {
        // The loop's increment then moves on to the unsorted tail: with a prefix of 80, a stop at
        // slot 30 resumes at slot 81.
        slot = prefix;  // the rest of the sorted prefix is past the page too
        continue;
      }
      if (below_floor(b, floor) || b > upto || !key_above(&rec, after_seq, after_index)) continue;
      if (engine_install_hidden_kind(e, segment_id, slot, &rec) == INSTALL_HIDDEN_KIND_HIDDEN) continue;
      // The phase is tested first, so the partition lock inside list_pending_row_open is taken for
      // pending records alone. That lock is taken while the directory's read lock is held, an
      // order other code must respect.
      bool wanted = pending ? rec.bytes[TxnSegmentRecord::PHASE] == PHASE_PENDING && list_pending_row_open(e, &rec) != 0
                            : rec.bytes[TxnSegmentRecord::STATUS] > 1;
      if (wanted) segment_page_offer(&page, &rec);
    }
  }
  segment_dir_read_unlock(dir);
  uint32_t count = segment_page_finish(&page);
  uint64_t low = gap_low(after_seq, after_index);
  if (!pending) {
    if (page_touches_gap(e, after_seq, after_index, out, count, limit, upto)) return ERR_QUERY_UNAVAILABLE;
  } else {
    // Install gaps are checked up to the bound even for a full page, because a record lost there
    // could have settled a row shown here. Emitter holes matter just up to the page's end. With a
    // page ending at 120 and a bound of 500, an install gap at 300 withdraws the page and an
    // emitter hole at 300 does not.
    if (query_hook_install_gap_hits(e, low, upto) != 0) return ERR_QUERY_UNAVAILABLE;
    if (query_hook_emit_hole_hits(e, low, page_high(out, count, limit, upto)) != 0) return ERR_QUERY_UNAVAILABLE;
  }
  *out_count = count;
  return OK;
}

}  // namespace

// Goes from the cheapest evidence to the widest: the indexed location, then a search of the
// segments, then the dedup store. Each stage may end in "purged" or "unavailable", and "not found"
// is left to the last, when the coverage latch is set.
LedgerStatus engine_get_transaction(LedgerEngine* engine, TxnSegmentRecord* out, const TransferId* id) {
  if (ledger_query_state_reads_servable(engine) == 0) return ERR_QUERY_UNAVAILABLE;
  if (out == nullptr || id == nullptr) return ERR_CONFIG;
  LedgerEngine* e = engine;
  const uint8_t* k = id->bytes;
  uint64_t upto = drain_and_bound(e);
  SegmentDirectory* dir = e->segments;
  uint64_t floor = history_floor(e);
  uint64_t purge_floor = segment_dir_purged_below_id(dir);

  // Step 2: where the partition index (or, once history was purged, the idempotency cold tier) says K lives.
  PartitionEntry entry{};
  uint64_t terminal = 0, location = 0;
  bool have_location = false;
  // The cold tier is asked at this point just when something may have been purged or the floor is
  // unknown; otherwise a miss goes straight to the segment search and the tier is consulted at the
  // end.
  if (probe_identity(e, k, &entry) != 0) {
    terminal = entry.seq;
    location = entry.location;
    have_location = location_valid(location);
  } else if ((purge_floor != 0 || (dir != nullptr && dir->floor_unknown != 0) || floor != 0) &&
             e->dedup_store != nullptr && dedup_store_lookup(e->dedup_store, k, &entry) == 1) {
    terminal = entry.seq;
    location = entry.location;
    have_location = location_valid(location);
  }
  // The seq alone decides here: at or below the floor the answer is "purged", whether or not the
  // record can still be read.
  if (terminal != 0 && floor != 0 && terminal <= floor) return purged(e, out);

  // Step 4: the record at that location, when it is K's and visible.
  int step4_code = 0;
  if (have_location) {
    uint64_t segment_id = location >> PARTITION_LOCATION_SHIFT;
    uint32_t slot = uint32_t(location & 0xFFFFFF);
    TxnSegmentRecord rec;
    int rc = segment_read_record(dir, segment_id, slot, &rec);
    if (rc == SEGMENT_READ_PURGED) return ERR_HISTORY_PURGED;
    if (rc == SEGMENT_READ_DAMAGED) return ERR_CORRUPTION;
    step4_code = rc;
    uint64_t b = txn_record_batch_seq(&rec);
    // The location is a hint. If the slot holds another identity or a batch beyond the bound, the
    // search in step 5 decides instead.
    if (rc == SEGMENT_READ_OK && b <= upto && memcmp(rec.bytes + TxnSegmentRecord::TRANSFER_ID, k, 32) == 0) {
      if (below_floor(b, floor)) return purged(e, out);
      uint8_t hidden = engine_install_hidden_kind(e, segment_id, slot, &rec);
      if (hidden == 0) {
        *out = rec;
        return found_record(e, out, upto);
      }
      // A hidden record of the HIDDEN kind falls through to step 5, where another record of K may
      // be visible; any other hidden kind refuses the read.
      if (hidden != INSTALL_HIDDEN_KIND_HIDDEN) {
        e->query->read_counters.hidden_refusals.fetch_add(1);
        return ERR_QUERY_UNAVAILABLE;
      }
    }
  }

  // Step 5: the newest visible record of K in the segments.
  TxnSegmentRecord rec;
  uint8_t hidden = 0;
  int read_code = 0;
  // Returns 0 when a record was found; -2 together with a damaged read code marks damage met on
  // the way.
  int found = engine_find_txn_record_by_id_visible(e, upto, &rec, &hidden, &read_code, k);
  if (found == 0) {
    if (below_floor(txn_record_batch_seq(&rec), floor)) return purged(e, out);
    if (hidden != 0) {
      e->query->read_counters.hidden_refusals.fetch_add(1);
      return ERR_QUERY_UNAVAILABLE;
    }
    *out = rec;
    return found_record(e, out, upto);
  }
  int e_code = (found == -2 && read_code == SEGMENT_READ_DAMAGED) ? SEGMENT_READ_DAMAGED : step4_code;
  // An index knew a place for K, so K exists or existed, and "not found" is no longer a possible
  // answer.
  if (have_location) return missing_with_terminal(e, out, terminal, floor, e_code);
  bool proven = e->latches.dedup_coverage_ok.load() != 0;
  if (e->dedup_store == nullptr) return proven ? ERR_NOT_FOUND : ERR_QUERY_UNAVAILABLE;
  PartitionEntry cold{};
  int answer = dedup_store_lookup(e->dedup_store, k, &cold);
  // A miss in the store proves absence just while the coverage latch is set; without it the
  // identity may simply not have been recorded there.
  if (answer == 0) return proven ? ERR_NOT_FOUND : ERR_QUERY_UNAVAILABLE;
  if (answer < 0) return ERR_QUERY_UNAVAILABLE;
  return missing_with_terminal(e, out, cold.seq, floor, e_code);
}

LedgerStatus engine_get_account_history_by_key(LedgerEngine* engine, uint64_t after_seq, uint32_t after_index,
                                               uint32_t limit, TxnSegmentRecord* out, uint32_t* out_count,
                                               const AccountKey* key) {
  if (out_count != nullptr) *out_count = 0;
  if (ledger_query_state_reads_servable(engine) == 0) return ERR_QUERY_UNAVAILABLE;
  if (out == nullptr || limit == 0 || out_count == nullptr) return OK;
  if (key == nullptr) return ERR_NOT_FOUND;
  LedgerEngine* e = engine;
  uint64_t upto = drain_and_bound(e);
  // An asynchronous index builder gets a limited time to reach the bound. The outcome is ignored
  // because the scan below takes over when the index cannot answer.
  if (e->config.index_read_wait_ms != 0 && ledger_index_builder_is_async(&e->query->builder) != 0) {
    (void)ledger_index_builder_wait_applied(&e->query->builder, upto, e->config.index_read_wait_ms);
  }
  const AccountRecord* account = engine_get_account_ptr(e, key);
  if (account == nullptr) return ERR_NOT_FOUND;
  HistoryKeepOther keep{e, *key, account};
  uint8_t id[16];
  // The index is asked by the 16-byte id alone, low half first. Ledger and currency are not part
  // of it, so the full key travels in keep for the filter.
  put_u64le(id, key->id_lo);
  put_u64le(id + 8, key->id_hi);
  uint32_t count = 0;
  int rc = account_history_index_get(e, id, &keep, after_seq, after_index, upto, 0, 0, limit, nullptr, nullptr, out,
                                     &count, nullptr);
  // The index could not answer, so rows it may have counted are dropped before the scan fills the
  // buffer from the start.
  if (rc != 0) {
    count = 0;
    if (acct_get_u64(account, AccountRecord::RECORD_SEQ) == 0) return OK;
    int scan = segment_scan_account(e->segments, keep_other_scan_filter, &keep, after_seq, after_index, upto,
                                    key->id_lo, key->id_hi, key->ledger, key->currency, limit, out, &count);
    if (scan == SEGMENT_READ_DAMAGED) return ERR_CORRUPTION;
    // Restores batch and item order, so the last row can serve as the next cursor.
    std::sort(out, out + count, record_seq_less);
  }
  if (page_touches_gap(e, after_seq, after_index, out, count, limit, upto)) return ERR_QUERY_UNAVAILABLE;
  *out_count = count;
  return OK;
}

// Demands that the exact key exists before reading history. The slab lock covers just this check
// and is released before the call below, which looks the account up again.
LedgerStatus engine_get_account_history_ex(LedgerEngine* engine, uint64_t after_seq, uint32_t after_index,
                                           uint32_t limit, TxnSegmentRecord* out, uint32_t* out_count,
                                           const AccountKey* key) {
  if (out_count != nullptr) *out_count = 0;
  if (ledger_query_state_reads_servable(engine) == 0) return ERR_QUERY_UNAVAILABLE;
  if (out == nullptr || limit == 0 || out_count == nullptr) return OK;
  if (key == nullptr || engine->accounts.slabs == nullptr) return ERR_NOT_FOUND;
  AccountSlab* slab = ledger_account_slab_at(&engine->accounts, ledger_account_slab_id(&engine->accounts, key));
  if (slab == nullptr) return ERR_NOT_FOUND;
  ledger_account_slab_lock(slab);
  bool present = ledger_account_slab_find_exact(slab, key) != nullptr;
  ledger_account_slab_unlock(slab);
  if (!present) return ERR_NOT_FOUND;
  return engine_get_account_history_by_key(engine, after_seq, after_index, limit, out, out_count, key);
}

LedgerStatus engine_get_account_history(LedgerEngine* engine, uint64_t after_seq, uint32_t limit, TxnSegmentRecord* out,
                                        uint32_t* out_count, const AccountKey* key) {
  // Passes item index 0, not ALL_OF_BATCH, so the gap check starts at after_seq itself and not at
  // the batch after it.
  return engine_get_account_history_ex(engine, after_seq, 0, limit, out, out_count, key);
}

LedgerStatus engine_list_transfers(LedgerEngine* engine, uint64_t after_seq, uint32_t after_index, uint32_t limit,
                                   TxnSegmentRecord* out, uint32_t* out_count) {
  if (out_count != nullptr) *out_count = 0;
  if (ledger_query_state_reads_servable(engine) == 0) return ERR_QUERY_UNAVAILABLE;
  if (out == nullptr || limit == 0 || out_count == nullptr) return OK;
  uint64_t upto = drain_and_bound(engine);
  uint32_t count = 0;
  // Rows are written directly to out, but out_count stays 0 until the damage and gap checks have
  // passed.
  int rc = segment_scan_all(engine->segments, after_seq, after_index, upto, limit, out, &count);
  if (rc == SEGMENT_READ_DAMAGED) return ERR_CORRUPTION;
  std::sort(out, out + count, record_seq_less);
  if (page_touches_gap(engine, after_seq, after_index, out, count, limit, upto)) return ERR_QUERY_UNAVAILABLE;
  *out_count = count;
  return OK;
}

LedgerStatus engine_list_rejected_transfers(LedgerEngine* engine, uint64_t after_seq, uint32_t after_index,
                                            uint32_t limit, TxnSegmentRecord* out, uint32_t* out_count) {
  return list_filtered(engine, after_seq, after_index, limit, out, out_count, false);
}

LedgerStatus engine_list_pending_reservations(LedgerEngine* engine, uint64_t after_seq, uint32_t after_index,
                                              uint32_t limit, TxnSegmentRecord* out, uint32_t* out_count) {
  return list_filtered(engine, after_seq, after_index, limit, out, out_count, true);
}

// Returns 1 while the reservation made by this record is still undecided. The partition index
// speaks first; the pending cache is asked when the index has no entry or the entry is still being
// staged.
int list_pending_row_open(LedgerEngine* engine, const TxnSegmentRecord* record) {
  if (engine == nullptr || record == nullptr) return 0;
  const uint8_t* id = record->bytes + TxnSegmentRecord::TRANSFER_ID;
  PartitionEntry entry{};
  // With no index entry, a hold in the pending cache is the sole sign that the reservation is
  // open.
  if (probe_identity(engine, id, &entry) == 0) return pc_get(engine, id) != nullptr ? 1 : 0;
  uint64_t b = txn_record_batch_seq(record);
  // Equal seqs mean the entry still describes this very record. A different one means another
  // batch has since taken the identity over, which closes the row unless the entry is a
  // reservation being staged with seq 0.
  if (entry.seq == b) {
    if (entry.kind != 0) return 0;
    // A commit or rollback under way has not yet settled the reservation, so the row still counts
    // as open.
    if (entry.phase == PHASE_PENDING || entry.phase == PHASE_COMMITTING || entry.phase == PHASE_ROLLING_BACK) return 1;
    if (!(entry.seq == 0 && entry.phase == PHASE_RESERVING)) return 0;
  } else if (!(entry.seq == 0 && entry.phase == PHASE_RESERVING && entry.kind == 0)) {
    return 0;
  }
  // A reservation still being staged: open when its hold was stamped before this record's batch.
  PendingCacheEntry hold;
  pc_snapshot(&hold, engine, id);
  // For a record in batch 50, a live hold stamped 49 makes the row open; one stamped 50 or later,
  // or not stamped at all, does not.
  return hold.live == 1 && hold.stamp_seq != 0 && hold.stamp_seq < b ? 1 : 0;
}

LedgerStatus engine_search_accounts(LedgerEngine* engine, const AccountSearchQuery* query, AccountRecord* out,
                                    uint32_t* out_total, uint32_t* out_count) {
  if (engine == nullptr || query == nullptr || out_total == nullptr || out_count == nullptr) return ERR_CONFIG;
  if (ledger_query_state_reads_servable(engine) == 0) return ERR_QUERY_UNAVAILABLE;
  *out_total = 0;
  *out_count = 0;
  AccountDirectory* dir = &engine->accounts;
  uint32_t total = 0, copied = 0;
  for (uint32_t s = 0; s < dir->slab_count; s++) {
    AccountSlab* slab = ledger_account_slab_at(dir, s);
    if (slab == nullptr) continue;
    // Locks one slab at a time, so other slabs may change during the walk and the result is not a
    // snapshot of a single moment.
    ledger_account_slab_lock(slab);
    for (uint32_t i = 0; i < slab->count; i++) {
      // Balances are adjusted on a copy, so the live record stays untouched; the delta lookup
      // below still needs the live record's address.
      AccountRecord copy = slab->records[i];
      const UncommittedDelta* unc = ledger_account_unc_find(dir, &slab->records[i]);
      if (unc != nullptr) {
        // Pending balances are shown net of effects not yet committed.
        const uint64_t deltas[4] = {uint64_t(unc->credits_posted), uint64_t(unc->debits_posted),
                                    uint64_t(unc->credits_pending), uint64_t(unc->debits_pending)};
        // The deltas must stand in the order of the four adjacent 8-byte balance fields. Unsigned
        // arithmetic wraps, so a delta cast from a negative value is added back: 100 minus
        // uint64_t(-5) gives 105.
        for (uint32_t lane = 0; lane < 4; lane++) {
          size_t off = AccountRecord::CREDITS_POSTED + 8 * lane;
          acct_put_u64(&copy, off, acct_get_u64(&copy, off) - deltas[lane]);
        }
      }
      // Matching comes after the adjustment, so balance conditions are tested on the figures the
      // caller will see.
      if (ledger_account_matches_query(&copy, query) == 0) continue;
      // The total counts every match, so the walk goes on after the page is full. With offset 20
      // and limit 10, matches 20 to 29 are copied and later ones just counted; a null out gives
      // the total alone.
      if (total >= query->offset && copied < query->limit && out != nullptr) out[copied++] = copy;
      total++;
    }
    ledger_account_slab_unlock(slab);
  }
  *out_total = total;
  *out_count = copied;
  return OK;
}
