// The two-phase slow path: one commit, rollback or expiry of a plain reservation, written as a WAL frame of its
// own, for items that could not join a group (a hold gone from the index, or past its deadline); a tiered
// reservation is handed to the tiered slow path.
// Invariant: balances, the identity and the hold change before the frame only in ways the undo puts back exactly;
// a rollback's release touches the live account only once its frame is durable; a frame in the log is never undone.
// Called by the batch loop (engine_commit_inner, engine_rollback_inner) when staging answers slow path.
#include <string.h>

#include <shared_mutex>

#include "engine/ledger_account_snapshot.h"
#include "engine/ledger_balance_arith.h"
#include "engine/ledger_engine_admission.h"
#include "engine/ledger_engine_replica_apply.h"
#include "foundation/ledger_log.h"
#include "query/ledger_query_append.h"
#include "query/ledger_txn_scan.h"
#include "store/ledger_transfer_convert.h"
#include "twophase/ledger_engine_twopc.h"
#include "twophase/ledger_twopc_internal.h"
#include "wal/wal.h"

namespace {

constexpr uint32_t SITE_2PC_COMMIT = 3;
constexpr uint32_t SITE_2PC_ROLLBACK = 4;

// What one slow-path item holds between its steps.
struct SlowItem {
  const uint8_t* id;
  uint32_t partition;
  PartitionSlab* pslab;
  PartitionEntry saved_entry;
  PendingCacheEntry saved_hold;
  TransferRequest request;
  int64_t amount;
  AccountRecord* debit;
  AccountRecord* credit;
  uint32_t debit_slab;
  uint32_t credit_slab;
  uint64_t now;
  uint64_t start_ns;
};

void slabs_lock(LedgerEngine* engine, const SlowItem& s) {
  ledger_account_slabs_lock(&engine->accounts, s.debit_slab, s.credit_slab);
}
void slabs_unlock(LedgerEngine* engine, const SlowItem& s) {
  ledger_account_slabs_unlock(&engine->accounts, s.debit_slab, s.credit_slab);
}

// Steps 1 to 4: answers a status with nothing locked, or STAGE_IDENTITY_NEW with the partition locked and its
// plain entry PENDING in *entry.
uint32_t slow_start(LedgerEngine* engine, TransferResult* result, const uint8_t* id, int commit, SlowItem* s,
                    PartitionEntry** entry) {
  memset(s, 0, sizeof(*s));
  s->id = id;
  s->start_ns = ledger_mono_ns();
  LedgerStatus live = engine_admit_live(engine);
  if (live != OK) return live;
  PartitionIndex* index = &engine->partition_index;
  const PendingCacheEntry* held = pc_get(engine, id);
  s->partition = held != nullptr && held->partition < index->partition_count
                     ? held->partition
                     : partition_id_from_digest(id, index->partition_count);
  s->pslab = &index->slabs[s->partition];
  partition_lock(s->pslab);
  PartitionEntry* e = partition_probe(index, id, s->partition);
  if (e == nullptr) {
    partition_unlock(s->pslab);
    return engine_2pc_no_entry_answer(engine, commit, result, id);
  }
  if (e->phase != PHASE_PENDING) {
    uint8_t phase = e->phase;
    uint64_t seq = e->seq;
    uint32_t position = uint32_t(e->result);
    partition_unlock(s->pslab);
    if (phase == (commit != 0 ? PHASE_POSTED : PHASE_VOIDED)) {
      engine_fill_duplicate_answer(result, id, phase, seq, position, OK_DUPLICATE);
      engine->write.counters.duplicates_total.fetch_add(1, std::memory_order_relaxed);
      return OK_DUPLICATE;
    }
    if (phase == PHASE_EXPIRED) {
      engine_fill_duplicate_answer(result, id, PHASE_EXPIRED, seq, position, ERR_RESERVE_EXPIRED);
      return ERR_RESERVE_EXPIRED;
    }
    return ERR_WRONG_PHASE;
  }
  // 4: a tiered reservation takes the tiered slow path.
  if (engine_is_tiered_pending_txn(engine, e, id) != 0) {
    partition_unlock(s->pslab);
    TieredTransferResult tiered;
    LedgerStatus status = commit != 0 ? engine_tiered_commit_inner(engine, &tiered, id)
                                      : engine_tiered_rollback_inner(engine, &tiered, id);
    ledger_transfer_result_from_tiered(&tiered, result);
    result->frame_index = tiered.frame_index;
    result->duplicate = status == OK_DUPLICATE ? 1 : 0;
    return status;
  }
  *entry = e;
  return STAGE_IDENTITY_NEW;
}

// Step 6: what the reservation holds, from its hold or else its history record. False with the partition
// unlocked when neither exists.
bool slow_held(LedgerEngine* engine, SlowItem* s, const PartitionEntry* e) {
  pc_snapshot(&s->saved_hold, engine, s->id);
  if (s->saved_hold.live != 0) {
    engine_fill_req_from_pce(&s->saved_hold, &s->request);
  } else {
    TxnSegmentRecord record;
    if (!twopc_pending_record(engine, e, s->id, &record)) {
      partition_unlock(s->pslab);
      return false;
    }
    ledger_transfer_create_from_txn_record(&record, &s->request);
  }
  s->amount = int64_t(s->request.amount);
  s->saved_entry = *e;
  return true;
}

// Step 7: both accounts under their slab locks; false with every lock released when either is missing.
bool slow_accounts(LedgerEngine* engine, SlowItem* s) {
  AccountDirectory* dir = &engine->accounts;
  AccountKey dk = engine_key_from_id(s->request.debit_account_id, s->request.ledger_id, s->request.currency_id);
  AccountKey ck = engine_key_from_id(s->request.credit_account_id, s->request.ledger_id, s->request.currency_id);
  s->debit_slab = ledger_account_slab_id(dir, &dk);
  s->credit_slab = ledger_account_slab_id(dir, &ck);
  slabs_lock(engine, *s);
  s->debit = ledger_account_slab_find(ledger_account_slab_at(dir, s->debit_slab), &dk);
  s->credit = ledger_account_slab_find(ledger_account_slab_at(dir, s->credit_slab), &ck);
  if (s->debit != nullptr && s->credit != nullptr) return true;
  slabs_unlock(engine, *s);
  partition_unlock(s->pslab);
  return false;
}

// Both answer images, net of uncommitted effects, each under its slab lock.
void slow_snapshots(LedgerEngine* engine, const SlowItem& s, TransferResult* result) {
  AccountRecord d, c;
  engine_durable_account_copy(engine, s.debit, &d);
  engine_durable_account_copy(engine, s.credit, &c);
  ledger_account_snapshot(&result->debit, &d);
  ledger_account_snapshot(&result->credit, &c);
}

// The frame of one item: its seq, or 0 with *status (and *in_log when the frame is in the log unconfirmed).
uint64_t slow_write(LedgerEngine* engine, const SlowItem& s, uint8_t phase, uint32_t status, uint32_t* failure,
                    uint64_t* in_log) {
  *failure = OK;
  *in_log = 0;
  TransferRequest copy = s.request;
  copy.item_index = 0;
  WalSubmitBatch* batch = engine_wal_build_transfer_batch(engine, &copy, phase, status, s.now, s.id);
  if (batch == nullptr) {
    *failure = ERR_CAPACITY;
    return 0;
  }
  uint64_t seq = engine_wal_submit_wait_batch(engine, batch, failure, in_log);
  wal_batch_free(engine->wal, batch);
  if (seq == 0 && *failure == OK) *failure = ERR_DISK_WRITE;
  return seq;
}

// The durable tail both operations share: the record seqs, the identity final, the frame applied, the history.
void slow_durable_tail(LedgerEngine* engine, const SlowItem& s, TransferResult* result, uint64_t seq, uint8_t target,
                       uint32_t status, uint32_t site, const char* op) {
  slabs_lock(engine, s);
  uint64_t debit_seq = engine_seq_bump(engine, s.debit, site);
  uint64_t credit_seq = s.credit == s.debit ? debit_seq : engine_seq_bump(engine, s.credit, site);
  slabs_unlock(engine, s);
  engine_note_frame_settled(engine, seq);
  engine_finalize_default_2pc_partition_phase(engine, s.id, s.partition,
                                              target == PHASE_POSTED ? PHASE_COMMITTING : PHASE_ROLLING_BACK, target,
                                              seq, status, op);
  slow_snapshots(engine, s, result);
  result->debit.account_word = debit_seq;
  result->credit.account_word = credit_seq;
  engine_apply_mark_applied(engine, seq);
  memcpy(result->identity, s.id, 32);
  result->phase = target;
  result->status = status;
  result->seq = int64_t(seq);
  result->frame_index = 0;
  result->timestamp = s.now;
  if (!engine_history_by_emitter(engine, seq)) {
    QueryAppendEntry entry;
    AccountRecord d, c;
    engine_durable_account_copy(engine, s.debit, &d);
    engine_durable_account_copy(engine, s.credit, &c);
    int built = target == PHASE_POSTED ? ledger_query_append_init_posted(engine, &entry, &s.request, s.id, &d, &c,
                                                                         s.request.amount, seq, s.now, OK, s.partition)
                                       : ledger_query_append_init_phase(engine, &entry, &s.request, s.id, &d, &c, s.now,
                                                                        seq, s.partition, target, status, 0);
    if (built != 0 || (entry.valid != 0 && ledger_query_append_flush_batch(engine, &entry, 1) != 0)) {
      ledger_query_state_invalidate(engine);
    }
  }
  engine_gauge_down(engine->write.counters.pending_reservations);
}

// A frame that never became durable: the identity and the hold as they were.
void slow_restore_identity(LedgerEngine* engine, const SlowItem& s) {
  partition_lock(s.pslab);
  PartitionEntry* e = partition_probe(&engine->partition_index, s.id, s.partition);
  if (e != nullptr && memcmp(e->id, s.id, 32) == 0) *e = s.saved_entry;
  partition_unlock(s.pslab);
  engine_restore_pc_slot(engine, &s.saved_hold, s.id);
}

LedgerStatus slow_failed(TransferResult* result, const uint8_t* id, uint32_t failure, uint64_t in_log) {
  memcpy(result->identity, id, 32);
  result->phase = 0;
  result->seq = int64_t(in_log);
  result->status = failure;
  return failure;
}

}  // namespace

void engine_finalize_default_2pc_partition_phase(LedgerEngine* engine, const uint8_t id[32], uint32_t partition,
                                                 uint8_t expected_phase, uint8_t target_phase, uint64_t seq,
                                                 uint32_t status, const char* op) {
  int actual = -1;
  const char* why =
      twopc_finalize_identity(engine, id, partition, expected_phase, target_phase, seq, 0, status, &actual);
  if (why != nullptr) {
    engine_halt_fmt(engine, "core", "twopc_phase_finalize_failed",
                    "[2pc] %s durable but partition phase finalize failed %s (expected_phase=%u actual_phase=%d "
                    "target_phase=%u); engine halted",
                    op, why, unsigned(expected_phase), actual, unsigned(target_phase));
  }
  engine_hot_slot_mark_final(engine, id, target_phase, seq, 0, status);
}

LedgerStatus engine_commit_inner(LedgerEngine* engine, TransferResult* result, const uint8_t id[32]) {
  if (engine == nullptr || result == nullptr || id == nullptr) return ERR_CONFIG;
  SlowItem s;
  PartitionEntry* e = nullptr;
  uint32_t st = slow_start(engine, result, id, 1, &s, &e);
  if (st != STAGE_IDENTITY_NEW) return st;
  // 5: a late commit goes the rollback road, which expires it.
  s.now = engine_hlc_now(engine);
  if (e->deadline != 0 && s.now >= e->deadline) {
    partition_unlock(s.pslab);
    return engine_rollback_inner(engine, result, id);
  }
  // 6-8: what is held, and both accounts.
  if (!slow_held(engine, &s, e) || !slow_accounts(engine, &s)) {
    memcpy(result->identity, id, 32);
    return ERR_NOT_FOUND;
  }
  auto refuse = [&](LedgerStatus status) {
    slabs_unlock(engine, s);
    partition_unlock(s.pslab);
    memcpy(result->identity, id, 32);
    return status;
  };
  // 9-11: the move must fit, the accounts take it, and its effects have room.
  if (!ledger_pending_can_commit_i64(s.debit, s.credit, s.amount)) return refuse(ERR_INVARIANT_VIOLATED);
  uint32_t code = twopc_commit_account_checks(engine, s.debit, s.credit, s.amount);
  if (code != OK) return refuse(code);
  AccountRecord* both[2] = {s.debit, s.credit};
  if (ledger_account_unc_reserve(&engine->accounts, both, s.debit == s.credit ? 1 : 2) != 0) {
    engine->write.counters.unc_reserve_failed.fetch_add(1, std::memory_order_relaxed);
    return refuse(ERR_CAPACITY);
  }
  // 12-13: apply, the identity in flight, the hold gone (or everything back).
  ledger_pending_apply_commit_i64(s.debit, s.credit, s.amount);
  engine_apply_tier_sums(engine, s.debit, s.credit, s.request.ledger_id, s.request.currency_id, s.amount, false);
  e->phase = PHASE_COMMITTING;
  e->deadline = 0;
  LedgerStatus removed = pc_del(engine, id);
  if (removed != OK) {
    LedgerStatus undo = ledger_pending_undo_commit_i64(s.debit, s.credit, s.amount);
    if (undo != OK) {
      engine_halt_fmt(engine, "core", "pending_commit_undo_failed", "[2pc] commit undo failed status=%d; engine halted",
                      int(undo));
    }
    engine_apply_tier_sums(engine, s.debit, s.credit, s.request.ledger_id, s.request.currency_id, s.amount, true);
    *e = s.saved_entry;
    return refuse(removed);
  }
  // 14: the provisional answer and the effects.
  ledger_account_snapshot(&result->debit, s.debit);
  ledger_account_snapshot(&result->credit, s.credit);
  memcpy(result->identity, id, 32);
  result->phase = PHASE_POSTED;
  result->status = OK;
  result->seq = int64_t(engine->applied.applied_seq.load(std::memory_order_acquire));
  UncommittedDelta dd = twopc_commit_debit_delta(s.amount);
  UncommittedDelta cd = twopc_commit_credit_delta(s.amount);
  if (ledger_account_unc_add(&engine->accounts, s.debit, &dd) != 0 ||
      ledger_account_unc_add(&engine->accounts, s.credit, &cd) != 0) {
    engine_unc_note_anomaly(engine, "record_without_reserve");
  }
  slabs_unlock(engine, s);
  partition_unlock(s.pslab);
  // 15: the frame.
  uint32_t failure = OK;
  uint64_t in_log = 0;
  uint64_t seq = slow_write(engine, s, PHASE_POSTED, OK, &failure, &in_log);
  if (in_log != 0) return slow_failed(result, id, failure, in_log);  // in the log, unconfirmed: nothing undone
  auto retire = [&] {
    if (ledger_account_unc_retire(&engine->accounts, s.debit, &dd) != 0 ||
        ledger_account_unc_retire(&engine->accounts, s.credit, &cd) != 0) {
      twopc_note_effect_missing(engine, "retire_missing");
    }
  };
  if (seq == 0) {
    // 17: not durable: everything as it was.
    partition_lock(s.pslab);
    slabs_lock(engine, s);
    retire();
    if (ledger_pending_undo_commit_i64(s.debit, s.credit, s.amount) == OK) {
      engine_apply_tier_sums(engine, s.debit, s.credit, s.request.ledger_id, s.request.currency_id, s.amount, true);
    } else {
      engine_halt_fmt(engine, "core", "pending_commit_undo_failed", "[2pc] commit undo failed status=%d; engine halted",
                      int(ERR_LIMIT));
    }
    slabs_unlock(engine, s);
    partition_unlock(s.pslab);
    slow_restore_identity(engine, s);
    return slow_failed(result, id, failure, 0);
  }
  // 16: durable.
  engine_unc_settle_turn(engine, seq);
  slabs_lock(engine, s);
  retire();
  slabs_unlock(engine, s);
  slow_durable_tail(engine, s, result, seq, PHASE_POSTED, OK, SITE_2PC_COMMIT, "commit");
  twopc_count_durable(engine, TWOPC_COMMITTED, ledger_mono_ns() - s.start_ns, TWOPC_COUNT_TRANSFER);
  return OK;
}

LedgerStatus engine_rollback_inner(LedgerEngine* engine, TransferResult* result, const uint8_t id[32]) {
  if (engine == nullptr || result == nullptr || id == nullptr) return ERR_CONFIG;
  SlowItem s;
  PartitionEntry* e = nullptr;
  uint32_t st = slow_start(engine, result, id, 0, &s, &e);
  if (st != STAGE_IDENTITY_NEW) return st;
  // 2-3: what is held, both accounts, the time.
  if (!slow_held(engine, &s, e) || !slow_accounts(engine, &s)) {
    memcpy(result->identity, id, 32);
    return ERR_NOT_FOUND;
  }
  s.now = engine_hlc_now(engine);
  auto refuse = [&](LedgerStatus status) {
    slabs_unlock(engine, s);
    partition_unlock(s.pslab);
    memcpy(result->identity, id, 32);
    return status;
  };
  // 4: past its deadline the hold expires: the reaper records that when it runs, else this rollback does.
  uint8_t target = PHASE_VOIDED;
  uint32_t status = OK;
  if (e->deadline != 0 && e->deadline <= s.now) {
    if (engine->threads.running.load(std::memory_order_acquire) != 0 &&
        engine->threads.reaper_stop.load(std::memory_order_acquire) == 0) {
      result->phase = PHASE_EXPIRED;
      return refuse(ERR_RESERVE_EXPIRED);
    }
    target = PHASE_EXPIRED;
    status = ERR_RESERVE_EXPIRED;
  }
  // 5-6: the release must be possible; the identity in flight and the hold gone. The live account keeps the hold.
  if (!ledger_pending_can_release_i64(s.debit, s.amount)) return refuse(ERR_INVARIANT_VIOLATED);
  e->phase = PHASE_ROLLING_BACK;
  e->deadline = 0;
  LedgerStatus removed = pc_del(engine, id);
  if (removed != OK) {
    *e = s.saved_entry;
    return refuse(removed);
  }
  AccountRecord released = *s.debit;
  ledger_pending_apply_release_i64(&released, s.amount);
  ledger_account_snapshot(&result->debit, &released);
  ledger_account_snapshot(&result->credit, s.credit == s.debit ? &released : s.credit);
  memcpy(result->identity, id, 32);
  result->phase = target;
  result->status = status;
  result->seq = int64_t(engine->applied.applied_seq.load(std::memory_order_acquire));
  slabs_unlock(engine, s);
  partition_unlock(s.pslab);
  // 7: the frame.
  uint32_t failure = OK;
  uint64_t in_log = 0;
  uint64_t seq = slow_write(engine, s, target, status, &failure, &in_log);
  if (in_log != 0) return slow_failed(result, id, failure, in_log);
  if (seq == 0) {
    // 9: not durable.
    slow_restore_identity(engine, s);
    return slow_failed(result, id, failure, 0);
  }
  // 8: durable: the hold's release on the live account, unless an install replaced the log meanwhile.
  engine_unc_settle_turn(engine, seq);
  WalSubmitEpoch epoch{};
  engine_wal_last_submit(&epoch);
  {
    // An install holds the apply lock exclusively: the log cannot be replaced between the check and the release.
    std::shared_lock<std::shared_mutex> apply_lock(engine->apply_driver.apply_lock);
    if (engine_wal_frame_log_current(engine, &epoch) != 0) {
      slabs_lock(engine, s);
      bool released_live = ledger_pending_can_release_i64(s.debit, s.amount);
      if (released_live) ledger_pending_apply_release_i64(s.debit, s.amount);
      slabs_unlock(engine, s);
      if (!released_live) {
        engine_halt_fmt(engine, "core", "rollback_release_failed",
                        "[2pc] durable rollback could not release its hold (amount=%lld); engine halted",
                        (long long)s.amount);
      }
    } else {
      engine->write.counters.rollback_release_after_install_total.fetch_add(1, std::memory_order_relaxed);
      ledger_log_message(LOG_LEVEL_WARN, "2pc", "rollback_release_after_install",
                         "[2pc] a durable rollback resolved after a snapshot install replaced the log; its hold "
                         "release is left to the installed state\n");
    }
  }
  slow_durable_tail(engine, s, result, seq, target, status, SITE_2PC_ROLLBACK,
                    target == PHASE_EXPIRED ? "expire" : "rollback");
  twopc_count_durable(engine, target == PHASE_EXPIRED ? TWOPC_EXPIRED : TWOPC_ROLLED_BACK,
                      ledger_mono_ns() - s.start_ns, 0);
  return status;
}

bool twopc_pending_record(LedgerEngine* engine, const PartitionEntry* e, const uint8_t id[32], TxnSegmentRecord* out) {
  if (engine->segments == nullptr) return false;
  uint64_t segment = e != nullptr ? e->location >> 24 : 0, slot = e != nullptr ? e->location & 0xFFFFFF : 0;
  if (segment != 0 && slot != 0 &&
      segment_read_record(engine->segments, segment, uint32_t(slot), out) == SEGMENT_READ_OK &&
      memcmp(out->bytes + TxnSegmentRecord::TRANSFER_ID, id, 32) == 0 && out->bytes[TxnSegmentRecord::FLAGS] == 0) {
    return true;
  }
  return engine_find_txn_record_by_id_phase(engine, UINT64_MAX, PHASE_PENDING, out, nullptr, id) == 0;
}
