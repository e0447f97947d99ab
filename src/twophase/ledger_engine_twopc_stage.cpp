// Staged two-phase groups: staging a reserve, commit or rollback into the open group, writing the group as one WAL
// frame, then settling every item in the frame's turn (or undoing every item, last first, when the frame failed).
// Invariant: a reserve's funds leave the debit account at staging and a commit's move at staging, both recorded as
// uncommitted effects until the frame is durable; a rollback's release touches the live account only once durable.
// Lock order inside one staging call: partition, account slabs ascending, then the hold index or a hot-ring byte.
// Called by the batch loop (ledger_engine_apply_dispatch.cpp).
#include <string.h>

#include <memory>
#include <new>
#include <shared_mutex>

#include "dedup/ledger_dedup_store.h"
#include "engine/ledger_balance_arith.h"
#include "engine/ledger_engine_admission.h"
#include "engine/ledger_engine_replica_apply.h"
#include "foundation/ledger_clock.h"
#include "foundation/ledger_log.h"
#include "query/ledger_query_append.h"
#include "query/ledger_txn_scan.h"
#include "twophase/ledger_engine_twopc.h"
#include "twophase/ledger_twopc_internal.h"
#include "wal/ledger_wal_record.h"
#include "wal/wal.h"

namespace {

constexpr uint32_t SITE_2PC_RESERVE = 2;
constexpr uint32_t SITE_2PC_COMMIT = 3;
constexpr uint32_t SITE_2PC_ROLLBACK = 4;
// UINT32_MAX can't pass the index check in hot_at, so a slot that carries this value leads to no
// hot-ring slot and every hot-ring step on it does nothing.
constexpr uint32_t NO_HOT_SLOT = UINT32_MAX;



// An unknown transfer id is answered ERR_NOT_FOUND only while the idempotency set is proven complete.
bool identity_coverage_proven(LedgerEngine* engine) {
  // The acquire load makes whatever was written before the flag was set visible here. While the
  // flag is zero, an id found nowhere is answered ERR_QUERY_UNAVAILABLE, because its absence can't
  // be told from a gap in the set.
  return engine->latches.dedup_coverage_ok.load(std::memory_order_acquire) != 0;
}

AccountDirectory* dir_of(LedgerEngine* engine) { return &engine->accounts; }

// Relocks by the slab ids that lock_accounts stored in the slot, so it works only on a slot whose
// accounts were resolved at staging.
void slot_slabs_lock(LedgerEngine* engine, const TwoPhaseGroupSlot* s) {
  ledger_account_slabs_lock(dir_of(engine), s->debit_slab, s->credit_slab);
}
void slot_slabs_unlock(LedgerEngine* engine, const TwoPhaseGroupSlot* s) {
  ledger_account_slabs_unlock(dir_of(engine), s->debit_slab, s->credit_slab);
}

// Locks both accounts' slabs and finds them; false (slabs still locked) when either is missing.
bool lock_accounts(LedgerEngine* engine, TwoPhaseGroupSlot* s, const TransferRequest& req) {
  // Account keys combine the account id with ledger and currency, so one account id in two
  // currencies is two accounts. Both slabs are taken in one call, which leaves the ascending order
  // to ledger_account_slabs_lock; locking them one by one here could deadlock against a transfer
  // running the other way.
  AccountDirectory* dir = dir_of(engine);
  AccountKey dk = engine_key_from_id(req.debit_account_id, req.ledger_id, req.currency_id);
  AccountKey ck = engine_key_from_id(req.credit_account_id, req.ledger_id, req.currency_id);
  s->debit_slab = ledger_account_slab_id(dir, &dk);
  s->credit_slab = ledger_account_slab_id(dir, &ck);
  ledger_account_slabs_lock(dir, s->debit_slab, s->credit_slab);
  s->debit = ledger_account_slab_find(ledger_account_slab_at(dir, s->debit_slab), &dk);
  s->credit = ledger_account_slab_find(ledger_account_slab_at(dir, s->credit_slab), &ck);
  // On false, the side that was found keeps its pointer. The reserve path relies on this to copy
  // whichever account exists into its rejection record.
  return s->debit != nullptr && s->credit != nullptr;
}


// The item's uncommitted effects out of the effect tables (slab locks held).
void retire_slot_effects(LedgerEngine* engine, const TwoPhaseGroupSlot* s) {
  // A staged rollback recorded no effect, so it matches neither branch. The deltas come from the
  // same helpers that staging used, so what is taken out equals what was put in.
  AccountDirectory* dir = dir_of(engine);
  int64_t a = int64_t(s->request.amount);
  bool missing = false;
  if (s->kind == APPLY_WORK_RESERVE) {
    UncommittedDelta d = twopc_reserve_delta(a);
    missing = ledger_account_unc_retire(dir, s->debit, &d) != 0;
  } else if (s->kind == APPLY_WORK_COMMIT) {
    UncommittedDelta d = twopc_commit_debit_delta(a);
    UncommittedDelta c = twopc_commit_credit_delta(a);
    missing = ledger_account_unc_retire(dir, s->debit, &d) != 0;
    // The |= keeps the credit's retire running even when the debit's effect was missing. A
    // short-circuiting || would leave the credit's effect in the table.
    missing |= ledger_account_unc_retire(dir, s->credit, &c) != 0;
  }
  if (missing) twopc_note_effect_missing(engine, "retire_missing");
}

void set_result_images(TransferResult* r, const AccountRecord* debit, const AccountRecord* credit) {
  ledger_account_snapshot(&r->debit, debit);
  ledger_account_snapshot(&r->credit, credit);
}

uint32_t hot_index_of(LedgerEngine* engine, const HotRingSlot* h) {
  // The slot is kept as an index, not a pointer. hot_at turns it back and checks it against the
  // ring again.
  return h == nullptr ? NO_HOT_SLOT : uint32_t(h - engine->write.hot_ring.slots);
}

HotRingSlot* hot_at(LedgerEngine* engine, uint32_t index) {
  HotRing* ring = &engine->write.hot_ring;
  if (ring->slots == nullptr || index >= ring->slot_count) return nullptr;
  return &ring->slots[index];
}

uint8_t result_phase_of(uint8_t kind) {
  // This is the phase an item reaches once durable. It goes both into the WAL frame and into the
  // history entry, so the two agree.
  return kind == APPLY_WORK_RESERVE ? PHASE_PENDING : kind == APPLY_WORK_COMMIT ? PHASE_POSTED : PHASE_VOIDED;
}


// The part commit and rollback staging share, steps 1 to 10. Answers -1 with the partition and both slabs locked
// and the slot filled, else an outcome (no lock held) with the item's status set.
int stage_resolve_common(LedgerEngine* engine, ApplyWork* work, TwoPhaseGroupSlot* slot, uint64_t group_bytes,
                         uint64_t budget, int id_batch, uint8_t kind, PartitionSlab** pslab_out,
                         PartitionEntry** entry_out) {
  // Nothing is changed here beyond the slot and the work's answer: balances, the partition entry
  // and the hold stay as they are. Any exit can therefore just drop its locks. STAGE_SLOW_PATH and
  // STAGE_NO_ROOM leave the work's status unset, since the item has not been answered yet.
  const uint8_t* id = work->transfer_id;
  memset(slot, 0, sizeof(*slot));
  slot->work = work;
  slot->kind = kind;
  slot->start_ns = ledger_mono_ns();
  // The memset left 0 here, which would name the ring's first slot, so the marker has to be
  // written explicitly.
  slot->hot_index = NO_HOT_SLOT;
  memcpy(slot->identity, id, 32);
  TransferResult* result = &work->result;
  // 2: the engine can take writes.
  LedgerStatus live = engine_admit_live(engine);
  if (live != OK) {
    work->status = live;
    return STAGE_ANSWERED;
  }
  // 3: the partition the hold recorded, else the id's own.
  PartitionIndex* index = &engine->partition_index;
  // The hold is read before any lock, so it serves only to choose a partition. The probe under the
  // partition lock decides whether the identity exists.
  const PendingCacheEntry* held = pc_get(engine, id);
  uint32_t partition = held != nullptr ? held->partition : partition_id_from_digest(id, index->partition_count);
  // A recorded partition outside the index would read past the slabs array, so the id's digest
  // chooses instead.
  if (partition >= index->partition_count) partition = partition_id_from_digest(id, index->partition_count);
  PartitionSlab* pslab = &index->slabs[partition];
  partition_lock(pslab);
  PartitionEntry* e = partition_probe(index, id, partition);
  // 4: no live entry.
  if (e == nullptr) {
    // The lock goes first because engine_2pc_no_entry_answer locks the digest's partition itself,
    // and that may be this very slab.
    partition_unlock(pslab);
    result->seq = int64_t(engine->published_batch_seq.load(std::memory_order_acquire));
    work->status = engine_2pc_no_entry_answer(engine, kind == APPLY_WORK_COMMIT ? 1 : 0, result, id);
    return STAGE_ANSWERED;
  }
  // 5: by phase.
  uint8_t target = kind == APPLY_WORK_COMMIT ? PHASE_POSTED : PHASE_VOIDED;
  // Any phase but PENDING ends here. A second commit of a posted id gets OK_DUPLICATE, a rollback
  // of it gets ERR_WRONG_PHASE, and so does a commit of an id that is still RESERVING or
  // COMMITTING in a group not yet settled.
  if (e->phase != PHASE_PENDING) {
    // The fields are copied while the lock is held, since the entry may change as soon as it is
    // released.
    uint8_t phase = e->phase;
    uint64_t seq = e->seq;
    uint32_t position = uint32_t(e->result);
    partition_unlock(pslab);
    if (phase == target) {
      engine_fill_duplicate_answer(result, id, phase, seq, position, OK_DUPLICATE);
      engine->write.counters.duplicates_total.fetch_add(1, std::memory_order_relaxed);
      work->status = OK_DUPLICATE;
    } else if (phase == PHASE_EXPIRED) {
      engine_fill_duplicate_answer(result, id, PHASE_EXPIRED, seq, position, ERR_RESERVE_EXPIRED);
      work->status = ERR_RESERVE_EXPIRED;
    } else {
      memcpy(result->identity, id, 32);
      work->status = ERR_WRONG_PHASE;
    }
    return STAGE_ANSWERED;
  }
  // 6: a tiered hold, or none, goes alone.
  pc_snapshot(&slot->saved_hold, engine, id);
  // The snapshot has two uses: it supplies the request that is rebuilt below, and it is what
  // undo_group puts back if the frame fails.
  if (slot->saved_hold.live == 0 || (slot->saved_hold.flags & PC_FLAG_TIERED) != 0 ||
      engine_is_tiered_pending_txn(engine, e, id) != 0) {
    partition_unlock(pslab);
    return STAGE_SLOW_PATH;
  }
  // 7: a hold past its deadline has expired.
  uint64_t now = engine_hlc_now(engine);
  // A deadline of 0 means the hold does not expire, and a deadline equal to now already counts as
  // passed. Neither exit releases the hold here: the item is either answered as expired or handed
  // to the slow path with the entry untouched.
  if (e->deadline != 0 && e->deadline <= now) {
    partition_unlock(pslab);
    if (id_batch == 0 || engine->threads.running.load(std::memory_order_acquire) != 0) {
      memcpy(result->identity, id, 32);
      result->phase = PHASE_EXPIRED;
      result->status = ERR_RESERVE_EXPIRED;
      work->status = ERR_RESERVE_EXPIRED;
      return STAGE_ANSWERED;
    }
    return STAGE_SLOW_PATH;
  }
  // 8: the record and the group's byte budget.
  TransferRequest req;
  // The work names only an id, so accounts, amount and flags come from the hold. The record
  // length, the account lookup and the WAL record all use this rebuilt request.
  engine_fill_req_from_pce(&slot->saved_hold, &req);
  uint64_t len = ledger_wal_record_len(&req);
  // Each record is charged len + 2 bytes. One that exceeds the budget on its own can't fit any
  // group and is refused for good, while one that only fails to fit beside the earlier items is
  // sent back as STAGE_NO_ROOM. With a budget of 1000 and len 98, group_bytes 900 gives exactly
  // 1000 and fits; 950 gives 1050 and does not.
  if (len == 0 || len + 2 > budget) {
    partition_unlock(pslab);
    memcpy(result->identity, id, 32);
    work->status = ERR_CAPACITY;
    return STAGE_ANSWERED;
  }
  if (group_bytes != 0 && group_bytes + len + 2 > budget) {
    partition_unlock(pslab);
    return STAGE_NO_ROOM;
  }
  // 9: both accounts.
  if (!lock_accounts(engine, slot, req)) {
    // lock_accounts keeps both slabs locked on failure too, so this exit has to unlock them.
    slot_slabs_unlock(engine, slot);
    partition_unlock(pslab);
    memcpy(result->identity, id, 32);
    work->status = ERR_NOT_FOUND;
    return STAGE_ANSWERED;
  }
  // 10: the slot.
  slot->record_len = uint32_t(len);
  slot->partition = partition;
  slot->previous_phase = e->phase;
  slot->query_record = 1;
  // Copied before the caller changes the phase or deadline. A failed staging step and undo_group
  // both write this copy back over the entry.
  slot->saved_entry = *e;
  slot->timestamp = now;
  slot->request = req;
  *pslab_out = pslab;
  *entry_out = e;
  // The callers test for outcome >= 0, so a negative value is what tells them to go on, holding
  // the locks and using the entry pointer.
  return -1;
}

// Answers a commit or rollback refused after the common start: every lock released.
int stage_refuse(LedgerEngine* engine, ApplyWork* work, TwoPhaseGroupSlot* slot, PartitionSlab* pslab,
                 LedgerStatus status) {
  // The caller must have reversed its own balance, tier and entry changes before this call,
  // because the accounts and the entry are open to other threads once the locks drop.
  slot_slabs_unlock(engine, slot);
  partition_unlock(pslab);
  memcpy(work->result.identity, slot->identity, 32);
  work->status = status;
  return STAGE_ANSWERED;
}

// The result of a staged item, before its frame is durable.
void stage_answer(LedgerEngine* engine, TwoPhaseGroupSlot* slot, uint8_t phase) {
  // Both images in the slot must be filled first. The seq is the last published one and stands in
  // until the submit writes the frame's own seq.
  TransferResult* r = &slot->work->result;
  set_result_images(r, &slot->debit_image, &slot->credit_image);
  memcpy(r->identity, slot->identity, 32);
  r->phase = phase;
  r->status = OK;
  r->seq = int64_t(engine->published_batch_seq.load(std::memory_order_acquire));
  r->timestamp = slot->timestamp;
}

// What a credit account is exposed to: its durable credits less debits, plus credits staged in flight.
__int128 credit_exposure(LedgerEngine* engine, const AccountRecord* credit) {
  // Credits staged by earlier items are absent from the durable copy and are added from the effect
  // table, so several in-flight commits can't each fit under the limit alone and pass it together.
  // With 500 credits posted, none pending, 200 debits posted and 50 staged, the exposure is 350.
  // Against a high limit of 400, a commit of 50 passes and one of 51 is refused. The 128-bit sum
  // can't overflow on 64-bit terms.
  AccountDirectory* dir = dir_of(engine);
  AccountRecord durable;
  ledger_account_durable_copy(dir, credit, &durable);
  const UncommittedDelta* c = ledger_account_unc_find(dir, credit);
  return __int128(twopc_get_i64(&durable, AccountRecord::CREDITS_POSTED)) +
         twopc_get_i64(&durable, AccountRecord::CREDITS_PENDING) -
         twopc_get_i64(&durable, AccountRecord::DEBITS_POSTED) + (c != nullptr ? c->staged_credit : 0);
}

// The credit side's code: closed, credits not allowed, or (when checked) over its high limit.
uint32_t credit_code_of(LedgerEngine* engine, const AccountRecord* credit, int64_t amount, bool check_limit) {
  // The flags and the limit come from the live record; only the balances behind the limit come
  // from the durable copy.
  uint16_t cf = acct_get_u16(credit, AccountRecord::FLAGS);
  if ((cf & ACCOUNT_FLAG_CLOSED) != 0) return ERR_ACCOUNT_CLOSED;
  if ((cf & ACCOUNT_FLAG_NO_CREDITS) != 0) return ERR_CREDIT_NOT_ALLOWED;
  if (check_limit &&
      credit_exposure(engine, credit) + amount > __int128(twopc_get_i64(credit, AccountRecord::LIMIT_HIGH))) {
    return ERR_LIMIT;
  }
  return OK;
}

// The debit side's flags: closed, or debits not allowed.
uint32_t debit_flag_code(const AccountRecord* debit) {
  uint16_t df = acct_get_u16(debit, AccountRecord::FLAGS);
  if ((df & ACCOUNT_FLAG_CLOSED) != 0) return ERR_ACCOUNT_CLOSED;
  if ((df & ACCOUNT_FLAG_NO_DEBITS) != 0) return ERR_DEBIT_NOT_ALLOWED;
  return OK;
}

// A reserve's checks on its locked accounts (steps 6 and 7); 0 when all pass. The debit code wins.
uint32_t reserve_account_checks(LedgerEngine* engine, const TransferRequest& req, const AccountRecord* debit,
                                const AccountRecord* credit, int64_t amount) {
  // The pair check runs first, and its code hides any flag or limit code.
  uint32_t pair = engine_account_pair_checks(req, debit, credit);
  if (pair != OK) return pair;
  uint32_t debit_code = debit_flag_code(debit);
  if (debit_code == OK) {
    AccountDirectory* dir = dir_of(engine);
    AccountRecord durable;
    ledger_account_durable_copy(dir, debit, &durable);
    const UncommittedDelta* d = ledger_account_unc_find(dir, debit);
    // The durable balance less the debits staged in flight, so two reserves in one group can't
    // hold the same funds. With credits 1000, debits posted 300 and pending 100 the balance is
    // 600; with 150 staged, 450 is left. At a low limit of 0, a reserve of 450 passes and 451 gets
    // ERR_LIMIT. Credits still in flight are left out, so they can't be spent before they are
    // durable.
    __int128 balance = __int128(twopc_get_i64(&durable, AccountRecord::CREDITS_POSTED)) +
                       twopc_get_i64(&durable, AccountRecord::CREDITS_PENDING) -
                       twopc_get_i64(&durable, AccountRecord::DEBITS_POSTED) -
                       twopc_get_i64(&durable, AccountRecord::DEBITS_PENDING);
    __int128 in_flight = d != nullptr ? d->staged_debit : 0;
    if (balance - in_flight - amount < __int128(twopc_get_i64(debit, AccountRecord::LIMIT_LOW))) debit_code = ERR_LIMIT;
  }
  // Once the debit side has refused, its code wins whatever the credit limit says, so the exposure
  // is not worked out.
  uint32_t credit_code = credit_code_of(engine, credit, amount, debit_code == OK);
  if (debit_code != OK) return debit_code;
  if (credit_code != OK) return credit_code;
  // Keeps the later twopc_add_i64 on DEBITS_PENDING from wrapping. It reads the live field, which
  // already includes holds staged but not yet durable.
  if (__int128(twopc_get_i64(debit, AccountRecord::DEBITS_PENDING)) + amount > __int128(INT64_MAX)) return ERR_LIMIT;
  return OK;
}

// Test seam: set only by tests, null in the program.
std::atomic<EngineStageHookFn> g_reserve_hook{nullptr};
std::atomic<void*> g_reserve_hook_ctx{nullptr};

}  // namespace

// Account fields are stored as unsigned 64-bit words; this reads the same bits as a signed value.
int64_t twopc_get_i64(const AccountRecord* r, size_t off) { return int64_t(acct_get_u64(r, off)); }
void twopc_add_i64(AccountRecord* r, size_t off, int64_t delta) {
  // The sum is done unsigned, where wrapping is defined, so a negative delta works as a
  // subtraction: 100 plus uint64_t(-40) gives 60. Nothing is checked here, so range checks belong
  // to the caller, as does the lock on the account's slab.
  acct_put_u64(r, off, uint64_t(twopc_get_i64(r, off)) + uint64_t(delta));
}
// These three helpers are used both to record an effect and to retire it, so a change in one
// applies to both sides. The initialisers are positional: reordering the fields of
// UncommittedDelta would change their meaning.
UncommittedDelta twopc_reserve_delta(int64_t a) { return UncommittedDelta{0, 0, 0, a, a, 0}; }
UncommittedDelta twopc_commit_debit_delta(int64_t a) { return UncommittedDelta{0, a, 0, -a, 0, 0}; }
UncommittedDelta twopc_commit_credit_delta(int64_t a) { return UncommittedDelta{a, 0, 0, 0, 0, a}; }
void twopc_note_effect_missing(LedgerEngine* engine, const char* what) {
  engine->write.counters.unc_retire_missing.fetch_add(1, std::memory_order_relaxed);
  engine_unc_note_anomaly(engine, what);
}
void twopc_count_durable(LedgerEngine* engine, TwopcOutcome outcome, uint64_t latency_ns, uint32_t count_flags) {
  // Relaxed order is enough because the counters order no other data. A reserve raises the pending
  // gauge; a commit, a rollback and an expiry each lower it. An expiry has its own total but
  // shares the rollback latency sum and count.
  TransferPathCounters& c = engine->write.counters;
  bool gauge = (count_flags & TWOPC_COUNT_GAUGE) != 0;
  if (outcome == TWOPC_COMMITTED) {
    c.commits_total.fetch_add(1, std::memory_order_relaxed);
    if ((count_flags & TWOPC_COUNT_TRANSFER) != 0) c.transfers_total.fetch_add(1, std::memory_order_relaxed);
    if (gauge) engine_gauge_down(c.pending_reservations);
    c.commit_ns_total.fetch_add(latency_ns, std::memory_order_relaxed);
    c.commit_count.fetch_add(1, std::memory_order_relaxed);
  } else if (outcome == TWOPC_RESERVED) {
    c.reserves_total.fetch_add(1, std::memory_order_relaxed);
    if (gauge) c.pending_reservations.fetch_add(1, std::memory_order_relaxed);
    c.reserve_ns_total.fetch_add(latency_ns, std::memory_order_relaxed);
    c.reserve_count.fetch_add(1, std::memory_order_relaxed);
  } else {
    if (outcome == TWOPC_EXPIRED) {
      c.reservations_expired_total.fetch_add(1, std::memory_order_relaxed);
    } else {
      c.rollbacks_total.fetch_add(1, std::memory_order_relaxed);
    }
    if (gauge) engine_gauge_down(c.pending_reservations);
    c.rollback_ns_total.fetch_add(latency_ns, std::memory_order_relaxed);
    c.rollback_count.fetch_add(1, std::memory_order_relaxed);
  }
}

// A commit's checks (step 12): the flags of both sides and the credit's high limit; the debit code wins. A commit
// looks at neither account's inactive flag nor at the debit's limits.
void engine_hot_slot_mark_final(LedgerEngine* engine, const uint8_t id[32], uint8_t phase, uint64_t seq,
                             uint32_t frame_index, uint32_t status) {
  // With an open WAL, seq 0 means no durable frame, and the slot must not be marked final on that
  // basis. Without an open WAL, 0 is accepted.
  if (seq == 0 && engine->wal_opened.load(std::memory_order_acquire) != 0) return;
  HotRingSlot* hot = engine_hot_ring_slot_for(&engine->write.hot_ring, id);
  if (hot == nullptr) return;
  engine_hot_slot_lock(hot);
  // Several ids can map to one ring slot, so the id is compared again under the slot lock. If
  // another identity has taken the slot since, it is left alone.
  if (hot->state == HOT_RING_LIVE && memcmp(hot->id, id, 32) == 0) {
    if (hot->status != 0) engine->write.counters.hot_ring_status_cleared_total.fetch_add(1, std::memory_order_relaxed);
    hot->status = uint8_t(status);
    hot->phase = phase;
    hot->seq = seq;
    hot->frame_index = frame_index;
    // The hold's own deadline no longer applies to a final identity, so it is replaced by one
    // computed by the ring from the present time.
    hot->deadline = engine_hot_ring_deadline(engine, engine_hlc_now(engine));
  }
  engine_hot_slot_unlock(hot);
}

uint32_t twopc_commit_account_checks(LedgerEngine* engine, const AccountRecord* debit, const AccountRecord* credit,
                               int64_t amount) {
  // The debit's low limit needs no second check, because a commit moves the amount from pending to
  // posted and the balance subtracts both. With credits 1000 and a hold of 100, it is 1000 - 0 -
  // 100 = 900 before and 1000 - 100 - 0 = 900 after.
  uint32_t debit_code = debit_flag_code(debit);
  uint32_t credit_code = credit_code_of(engine, credit, amount, true);
  return debit_code != OK ? debit_code : credit_code;
}

void engine_test_set_reserve_stage_hook(EngineStageHookFn hook, void* ctx) {
  // The context is stored before the hook, so a thread that loads the new hook also sees the
  // context that came with it.
  g_reserve_hook_ctx.exchange(ctx);
  g_reserve_hook.exchange(hook);
}

void engine_fire_reserve_stage_hook(LedgerEngine* engine, uint32_t index) {
  EngineStageHookFn hook = g_reserve_hook.load(std::memory_order_acquire);
  if (hook != nullptr) hook(engine, index, g_reserve_hook_ctx.load(std::memory_order_acquire));
}

uint64_t engine_twopc_group_budget(const LedgerEngine* engine) {
  // A null engine, a configured 0 and a value above TWOPC_GROUP_BUDGET_MAX all give the maximum; a
  // smaller configured value is used as it is.
  uint64_t configured = engine != nullptr ? engine->config.wal_max_payload_bytes : 0;
  return configured >= 1 && configured <= TWOPC_GROUP_BUDGET_MAX ? configured : TWOPC_GROUP_BUDGET_MAX;
}

void engine_fill_req_from_pce(const PendingCacheEntry* hold, TransferRequest* out) {
  memset(out, 0, sizeof(*out));
  // A null hold gives an all-zero request rather than leaving the output unset.
  if (hold == nullptr) return;
  // Both the copy and the stored length use the capped value, so a longer recorded length can't
  // drive the memcpy past 36 bytes.
  uint8_t len = hold->txn_id_len <= 36 ? hold->txn_id_len : 36;
  memcpy(out->txn_id, hold->txn_id, len);
  out->txn_id_len = len;
  out->source_id = hold->source_id;
  out->ledger_id = hold->ledger_id;
  out->currency_id = hold->currency_id;
  memcpy(out->debit_account_id, hold->debit_account, 16);
  memcpy(out->credit_account_id, hold->credit_account, 16);
  out->amount = uint64_t(hold->amount);
  out->flags = hold->flags;
}

LedgerStatus engine_2pc_no_entry_answer(LedgerEngine* engine, int commit, TransferResult* result,
                                        const uint8_t id[32]) {
  // Looks for the id in the partition index, then in the dedup store, then among the pending
  // holds, and reports ERR_NOT_FOUND only after all of them. It takes the partition lock itself,
  // so the caller must not hold one.
  if (engine == nullptr || id == nullptr) return ERR_CONFIG;
  uint8_t target = commit != 0 ? PHASE_POSTED : PHASE_VOIDED;
  uint8_t opposite = commit != 0 ? PHASE_VOIDED : PHASE_POSTED;
  PartitionIndex* index = &engine->partition_index;
  bool found = false;
  PartitionEntry seen{};
  if (index->slabs != nullptr) {
    // The caller may have probed the partition recorded in the hold; this one comes from the
    // digest and can differ, so an entry may turn up here after that probe missed.
    uint32_t partition = partition_id_from_digest(id, index->partition_count);
    PartitionSlab* pslab = &index->slabs[partition];
    partition_lock(pslab);
    PartitionEntry* e = partition_probe(index, id, partition);
    if (e != nullptr) {
      seen = *e;
      found = true;
    }
    partition_unlock(pslab);
  }
  if (!found && engine->dedup_store != nullptr) {
    // A result of 1 is a hit and 0 a miss. Anything else means the store could not tell, and
    // treating that as a miss could report a known transfer as unknown.
    int looked = dedup_store_lookup(engine->dedup_store, id, &seen);
    if (looked == 1) {
      found = true;
    } else if (looked != 0) {
      return ERR_QUERY_UNAVAILABLE;
    }
  }
  if (found) {
    if (seen.phase == target || seen.phase == PHASE_EXPIRED) {
      LedgerStatus answer = seen.phase == target ? OK_DUPLICATE : ERR_RESERVE_EXPIRED;
      if (result != nullptr) {
        engine_fill_duplicate_answer(result, id, seen.phase, seen.seq, uint32_t(seen.result), answer);
      }
      if (answer == OK_DUPLICATE) engine->write.counters.duplicates_total.fetch_add(1, std::memory_order_relaxed);
      return answer;
    }
    if (seen.phase == opposite) return ERR_WRONG_PHASE;
  }
  // A hold that is still present shows the id is known although no final answer was found, so
  // ERR_NOT_FOUND would be wrong.
  if (pc_get(engine, id) != nullptr) return ERR_QUERY_UNAVAILABLE;
  return identity_coverage_proven(engine) ? ERR_NOT_FOUND : ERR_QUERY_UNAVAILABLE;
}

int engine_stage_commit_work(LedgerEngine* engine, ApplyWork* work, TwoPhaseGroupSlot* slot, uint64_t group_bytes,
                             uint64_t budget, int id_batch) {
  PartitionSlab* pslab = nullptr;
  PartitionEntry* e = nullptr;
  // On a negative outcome this function owns the partition lock and both slab locks, and each path
  // below has to release them. The steps that can refuse without a trace come first, then the
  // balance move, and the hold's removal last, so there is a single failure to reverse.
  int outcome = stage_resolve_common(engine, work, slot, group_bytes, budget, id_batch, APPLY_WORK_COMMIT, &pslab, &e);
  if (outcome >= 0) return outcome;
  AccountRecord* debit = slot->debit;
  AccountRecord* credit = slot->credit;
  int64_t amount = slot->saved_hold.amount;
  // 11-12: the move must fit; the accounts must take it.
  if (!ledger_pending_can_commit_i64(debit, credit, amount)) {
    // The check comes before the move because ledger_pending_apply_commit_i64 reports no failure
    // of its own here.
    return stage_refuse(engine, work, slot, pslab, ERR_INVARIANT_VIOLATED);
  }
  uint32_t code = twopc_commit_account_checks(engine, debit, credit, amount);
  if (code != OK) return stage_refuse(engine, work, slot, pslab, code);
  // 13: room for the effects.
  AccountRecord* both[2] = {debit, credit};
  // Room is taken before any balance moves, so a full effect table can still refuse the item with
  // nothing to undo. When debit and credit are the same account, it is passed once.
  if (ledger_account_unc_reserve(dir_of(engine), both, debit == credit ? 1 : 2) != 0) {
    engine->write.counters.unc_reserve_failed.fetch_add(1, std::memory_order_relaxed);
    return stage_refuse(engine, work, slot, pslab, ERR_CAPACITY);
  }
  // 14: pending to posted, the tiers, the identity in flight, the hold gone.
  ledger_pending_apply_commit_i64(debit, credit, amount);
  // The tier sums follow the balance move and take the same amount; the last argument turns the
  // call into the reverse, which the undo path below uses.
  engine_apply_tier_sums(engine, debit, credit, slot->request.ledger_id, slot->request.currency_id, amount, false);
  // COMMITTING is what protects the item after the locks drop: step 5 answers another commit or
  // rollback of this id with ERR_WRONG_PHASE. The settle turn later expects exactly this phase.
  e->phase = PHASE_COMMITTING;
  e->deadline = 0;
  LedgerStatus removed = pc_del(engine, slot->identity);
  if (removed != OK) {
    // 15: put everything back.
    LedgerStatus undo = ledger_pending_undo_commit_i64(debit, credit, amount);
    // If the move can't be reversed, the live balances no longer match the records, so the engine
    // halts instead of serving from them.
    if (undo != OK) {
      engine_halt_fmt(engine, "core", "pending_commit_undo_failed",
                      "[2pc-stage] commit undo failed status=%d; engine halted", int(undo));
    }
    engine_apply_tier_sums(engine, debit, credit, slot->request.ledger_id, slot->request.currency_id, amount, true);
    *e = slot->saved_entry;
    return stage_refuse(engine, work, slot, pslab, removed);
  }
  // 16: the answer so far and the effects.
  slot->debit_image = *debit;
  // The images are copied after the move and under the slab locks, so the provisional answer shows
  // this commit as done.
  slot->credit_image = *credit;
  stage_answer(engine, slot, PHASE_POSTED);
  UncommittedDelta dd = twopc_commit_debit_delta(amount);
  UncommittedDelta cd = twopc_commit_credit_delta(amount);
  // The live accounts already include the move. These effects let a durable view leave it out
  // until the frame is written, so they must be recorded before the slabs are unlocked.
  if (ledger_account_unc_add(dir_of(engine), debit, &dd) != 0 ||
      ledger_account_unc_add(dir_of(engine), credit, &cd) != 0) {
    engine_unc_note_anomaly(engine, "record_without_reserve");
  }
  slot_slabs_unlock(engine, slot);
  partition_unlock(pslab);
  return STAGE_STAGED;
}

int engine_stage_rollback_work(LedgerEngine* engine, ApplyWork* work, TwoPhaseGroupSlot* slot, uint64_t group_bytes,
                               uint64_t budget, int id_batch) {
  PartitionSlab* pslab = nullptr;
  PartitionEntry* e = nullptr;
  // Follows the same shape as the commit, but with no balance, tier or effect change to the live
  // accounts, which makes its failure path shorter.
  int outcome =
      stage_resolve_common(engine, work, slot, group_bytes, budget, id_batch, APPLY_WORK_ROLLBACK, &pslab, &e);
  if (outcome >= 0) return outcome;
  int64_t amount = slot->saved_hold.amount;
  // 11: the hold must be there to release.
  if (!ledger_pending_can_release_i64(slot->debit, amount)) {
    return stage_refuse(engine, work, slot, pslab, ERR_INVARIANT_VIOLATED);
  }
  // 12: the release shows in the answer only; the live account keeps the hold until the frame is durable.
  slot->debit_image = *slot->debit;
  // The release is applied to the copy alone. Freeing the funds on the live account now would let
  // another reserve take them, and a failed frame would then have no hold to give back.
  ledger_pending_apply_release_i64(&slot->debit_image, amount);
  e->phase = PHASE_ROLLING_BACK;
  e->deadline = 0;
  LedgerStatus removed = pc_del(engine, slot->identity);
  if (removed != OK) {
    *e = slot->saved_entry;
    // Restoring the entry is enough here, because the balances were not touched.
    return stage_refuse(engine, work, slot, pslab, removed);
  }
  // 14: the answer so far.
  slot->credit_image = slot->credit == slot->debit ? slot->debit_image : *slot->credit;
  // When one account is on both sides, the credit image must show the release as well, so it was
  // taken from the debit image and not from the live account, which still carries the hold.
  stage_answer(engine, slot, PHASE_VOIDED);
  slot_slabs_unlock(engine, slot);
  partition_unlock(pslab);
  return STAGE_STAGED;
}

int engine_stage_reserve_work(LedgerEngine* engine, ApplyWork* work, TwoPhaseGroupSlot* slot, uint64_t group_bytes,
                              uint64_t budget) {
  memset(slot, 0, sizeof(*slot));
  slot->work = work;
  slot->kind = APPLY_WORK_RESERVE;
  slot->start_ns = ledger_mono_ns();
  slot->hot_index = NO_HOT_SLOT;
  TransferResult* result = &work->result;
  // A private copy, because the reservation deadline is written into it later and the caller's
  // request stays as it came.
  TransferRequest req = work->request;
  // 2: frame shape and the rejection reason rule.
  LedgerStatus st = engine_admit_frame(engine, req.ledger_id, req.txn_id, req.txn_id_len, nullptr);
  if (st == OK) st = engine_admit_reject_frame(req.flags, req.reason, 0);
  if (st != OK) {
    work->status = st;
    return STAGE_ANSWERED;
  }
  // 3: identity, record and budget.
  uint8_t id[32];
  // The amount and the accounts are not part of the key. A repeat with the same source, ledger,
  // currency and transaction id gives the same identity even if its amount differs, and is
  // answered from what is known about the first.
  derive_key(id, engine, req.source_id, req.ledger_id, req.currency_id, req.txn_id, req.txn_id_len);
  memcpy(slot->identity, id, 32);
  uint64_t len = ledger_wal_record_len(&req);
  if (len == 0 || len + 2 > budget) {
    memcpy(result->identity, id, 32);
    work->status = ERR_CAPACITY;
    return STAGE_ANSWERED;
  }
  // No lock is held and nothing is recorded yet, so the item can be staged again in the next group
  // as if it were new.
  if (group_bytes != 0 && group_bytes + len + 2 > budget) return STAGE_NO_ROOM;
  // 4-5: an identity seen before is answered; a new one comes back with its partition locked.
  uint64_t now = engine_hlc_now(engine);
  PartitionIndex* index = &engine->partition_index;
  uint32_t partition = index->slabs != nullptr ? partition_id_from_digest(id, index->partition_count) : 0;
  uint32_t probe = engine_stage_identity_probe(engine, id, partition, now, result);
  if (probe != STAGE_IDENTITY_NEW) {
    work->status = probe;
    return STAGE_ANSWERED;
  }
  PartitionSlab* pslab = &index->slabs[partition];
  int64_t amount = int64_t(req.amount);
  // 6-7: the accounts, under their slab locks.
  uint32_t code = OK;
  bool locked = false;
  // The amount is unsigned in the request, so one above INT64_MAX turns negative in the cast and
  // is caught here together with 0. The accounts are not looked up in that case, which is why the
  // locked flag exists.
  if (amount < 1) {
    code = ERR_LIMIT;
  } else {
    locked = true;
    // Each check runs only while the code is still OK, so the first failure is the one recorded.
    // Missing accounts come first because the later account checks use both pointers.
    if (!lock_accounts(engine, slot, req)) code = ERR_NOT_FOUND;
    if (code == OK) code = engine_admit_registry(engine, &req);
    if (code == OK) code = engine_admit_source(engine, req.ledger_id, req.source_id);
    if (code == OK) code = reserve_account_checks(engine, req, slot->debit, slot->credit, amount);
  }
  if (code != OK) {
    // 8: a durable rejection of the reserve, written once no lock is held.
    AccountRecord debit_copy, credit_copy;
    // The copies are needed because the rejection is written after the slabs are unlocked, when
    // the live records may have changed. They come from the durable view, so they show no staged
    // effects.
    bool has_debit = false, has_credit = false;
    if (locked) {
      AccountDirectory* dir = dir_of(engine);
      if (slot->debit != nullptr) ledger_account_durable_copy(dir, slot->debit, &debit_copy), has_debit = true;
      if (slot->credit != nullptr) ledger_account_durable_copy(dir, slot->credit, &credit_copy), has_credit = true;
      slot_slabs_unlock(engine, slot);
    }
    partition_unlock(pslab);
    LedgerStatus recorded =
        engine_record_rejected_transfer(engine, &req, id, partition, PHASE_VOIDED, code,
                                        has_debit ? &debit_copy : nullptr, has_credit ? &credit_copy : nullptr, result);
    // The reason for refusal is reported only if the rejection itself was recorded; otherwise the
    // recording error is returned, since the refusal has no lasting record behind it.
    work->status = recorded != OK ? recorded : code;
    memcpy(result->identity, id, 32);
    return STAGE_ANSWERED;
  }
  AccountRecord* debit = slot->debit;
  AccountRecord* credit = slot->credit;
  // 9: the slot, with the reservation deadline from the ledger's time to live.
  slot->query_record = 1;
  slot->partition = partition;
  slot->record_len = uint32_t(len);
  slot->timestamp = now;
  // The time to live is copied out under the directory lock, so the ledger record is not used
  // after the unlock.
  uint64_t ttl_ns = 0;
  ledger_directory_lock(&engine->ledgers);
  const LedgerRecord* ledger = ledger_directory_get_locked(&engine->ledgers, req.ledger_id);
  if (ledger != nullptr) ttl_ns = ledger->reserve_ttl_ns;
  ledger_directory_unlock(&engine->ledgers);
  uint64_t deadline = 0;
  // If the sum can't be formed, the deadline falls back to 0, which the commit and rollback paths
  // read as a hold without expiry.
  if (ttl_ns != 0 && ledger_hlc_add_duration_ns(now, ttl_ns, &deadline) != 0) deadline = 0;
  slot->deadline = deadline;
  // The deadline is put into the request that becomes the WAL record, so the log carries it too.
  req.reservation = deadline;
  slot->request = req;
  pc_snapshot(&slot->saved_hold, engine, id);
  // 10: the hot ring takes the identity, in flight.
  HotRingSlot* hot = engine_hot_ring_slot_for(&engine->write.hot_ring, id);
  // The index is stored even when no slot exists, so the restore paths need no case of their own:
  // NO_HOT_SLOT makes them return.
  slot->hot_index = hot_index_of(engine, hot);
  if (hot != nullptr) {
    engine_hot_slot_lock(hot);
    // The slot may still belong to another id, so its contents are saved before being overwritten.
    // Seq 0 together with a live state marks the new owner as in flight, a mark that
    // engine_restore_hot_slot relies on.
    engine_hot_image_save(&slot->saved_hot, hot);
    memcpy(hot->id, id, 32);
    hot->state = HOT_RING_LIVE;
    hot->status = 0;
    hot->phase = PHASE_RESERVING;
    hot->seq = 0;
    hot->frame_index = 0;
    hot->deadline = deadline;
    hot->partition = partition;
    engine_hot_slot_unlock(hot);
  }
  AccountDirectory* dir = dir_of(engine);
  // Covers the failures after the hot ring was taken. It drops the locks, so each caller below
  // must first reverse the funds and the hold it added.
  auto refuse = [&](LedgerStatus status) {
    engine_restore_hot_slot(engine, slot->hot_index, &slot->saved_hot, id);
    slot_slabs_unlock(engine, slot);
    partition_unlock(pslab);
    memcpy(result->identity, id, 32);
    work->status = status;
    return int(STAGE_ANSWERED);
  };
  // 11: room for the effect.
  AccountRecord* one[1] = {debit};
  // As in the commit, room comes before the balance change. Only the debit account is passed
  // because a reserve records no effect on the credit side.
  if (ledger_account_unc_reserve(dir, one, 1) != 0) {
    engine->write.counters.unc_reserve_failed.fetch_add(1, std::memory_order_relaxed);
    return refuse(ERR_CAPACITY);
  }
  // 12: the funds are held, and the hold opened.
  twopc_add_i64(debit, AccountRecord::DEBITS_PENDING, amount);
  // The funds are already in DEBITS_PENDING at this point, so a failed put has to subtract the
  // same amount before the locks go.
  LedgerStatus put = pc_put(engine, req.debit_account_id, req.credit_account_id, req.source_id, id, req.ledger_id,
                            req.currency_id, amount, req.flags, req.txn_id, req.txn_id_len, partition, now);
  if (put != OK) {
    twopc_add_i64(debit, AccountRecord::DEBITS_PENDING, -amount);
    return refuse(put);
  }
  // 13: the identity, reserving.
  partition_admission_prior(index, id, partition, &slot->saved_entry);
  // The earlier state of the identity was saved just above, since the insert may replace it and
  // partition_undo_admission needs it back. The insert comes last; when it fails, the hold and the
  // funds are taken back in reverse order.
  if (partition_insert(index, id, partition, 0, PHASE_RESERVING, 0, 0, deadline, 0, 0) != 0) {
    pc_del(engine, id);
    twopc_add_i64(debit, AccountRecord::DEBITS_PENDING, -amount);
    return refuse(ERR_CAPACITY);
  }
  // 14: the answer so far and the effect.
  slot->debit_image = *debit;
  // The slab locks are still held, so both images show the accounts right after this hold and
  // before any other change.
  slot->credit_image = *credit;
  stage_answer(engine, slot, PHASE_PENDING);
  UncommittedDelta rd = twopc_reserve_delta(amount);
  if (ledger_account_unc_add(dir, debit, &rd) != 0) engine_unc_note_anomaly(engine, "record_without_reserve");
  slot_slabs_unlock(engine, slot);
  partition_unlock(pslab);
  return STAGE_STAGED;
}

// Corrects the answer of group[n], the item staged after the n before it; the array must hold n +
// 1 staged slots. Earlier rollbacks in the group have not touched the live accounts, so its images
// still include their holds. With 100 pending, a staged rollback of 100 and then a reserve of 30,
// the image shows 130 pending, and the fold brings it to 30. Live balances are not changed.
void engine_twopc_group_fold_deferred_releases(TwoPhaseGroupSlot* group, uint32_t n) {
  if (group == nullptr) return;
  TwoPhaseGroupSlot* s = &group[n];
  bool released = false;
  for (uint32_t j = 0; j < n; j++) {
    const TwoPhaseGroupSlot* r = &group[j];
    if (r->kind != APPLY_WORK_ROLLBACK) continue;
    int64_t amount = int64_t(r->request.amount);
    if (r->debit == s->debit) {
      ledger_pending_apply_release_i64(&s->debit_image, amount);
      released = true;
    } else if (r->debit == s->credit) {
      ledger_pending_apply_release_i64(&s->credit_image, amount);
      released = true;
    }
  }
  if (!released) return;
  // With one account on both sides, the loop matched the debit branch only, so the corrected image
  // is copied across.
  if (s->debit == s->credit) s->credit_image = s->debit_image;
  set_result_images(&s->work->result, &s->debit_image, &s->credit_image);
}

void engine_restore_pc_slot(LedgerEngine* engine, const PendingCacheEntry* saved, const uint8_t id[32]) {
  if (engine == nullptr || saved == nullptr || id == nullptr) return;
  // A snapshot that was not live means there was no hold before staging, so whatever is there now
  // is deleted. Failing either way would leave the holds out of step with the balances, hence the
  // halt.
  LedgerStatus st = saved->live == 1 ? pc_put_entry(engine, saved) : pc_del(engine, id);
  if (st != OK) {
    engine_halt_fmt(engine, "core", "pc_restore_failed", "[2pc] failed to restore pc index status=%d; engine halted",
                    int(st));
  }
}

void engine_restore_hot_slot(LedgerEngine* engine, uint32_t slot_index, const HotRingImage* saved,
                             const uint8_t id[32]) {
  if (engine == nullptr || saved == nullptr || id == nullptr) return;
  // An index of NO_HOT_SLOT or a ring without slots gives null, and there is nothing to restore.
  HotRingSlot* hot = hot_at(engine, slot_index);
  if (hot == nullptr) return;
  engine_hot_slot_lock(hot);
  // The slot is written back only while it still holds this id; a later owner keeps it.
  if (memcmp(hot->id, id, 32) == 0) {
    if (saved->state == HOT_RING_LIVE && saved->seq == 0) {
      // The slot held another identity still in flight: its own staging owns it, so the slot is left empty.
      memset(hot->id, 0, 32);
      hot->state = HOT_RING_EMPTY;
      hot->phase = 0;
      hot->status = 0;
      hot->seq = 0;
      hot->deadline = 0;
      hot->frame_index = 0;
    } else {
      memcpy(hot->id, saved->id, 32);
      hot->state = saved->state;
      hot->phase = saved->phase;
      hot->status = saved->status;
      hot->partition = saved->partition;
      hot->seq = saved->seq;
      hot->deadline = saved->deadline;
      hot->frame_index = saved->frame_index;
    }
  }
  engine_hot_slot_unlock(hot);
}

int twopc_reserve_identity_pending(LedgerEngine* engine, const uint8_t id[32], uint32_t partition, uint64_t seq,
                                   uint32_t frame_index) {
  PartitionIndex* index = &engine->partition_index;
  PartitionSlab* pslab = &index->slabs[partition];
  partition_lock(pslab);
  PartitionEntry* e = partition_probe(index, id, partition);
  // Returned whether or not the entry was changed: the phase as found, or -1 when there is no
  // entry. The caller treats anything other than PHASE_RESERVING as a failure.
  int actual = e != nullptr ? int(e->phase) : -1;  // read under the lock for the caller's message
  if (actual == PHASE_RESERVING) {
    e->phase = PHASE_PENDING;
    e->seq = seq;
    // The frame index is kept as the entry's result, from which a duplicate answer later reads the
    // item's position. The deadline is left as staged, so the hold can still expire.
    e->result = int32_t(frame_index);
  }
  partition_unlock(pslab);
  return actual;
}

void twopc_reserve_hot_pending(HotRingSlot* hot, const uint8_t id[32], uint64_t seq, uint32_t frame_index) {
  if (hot == nullptr) return;
  engine_hot_slot_lock(hot);
  if (hot->state == HOT_RING_LIVE && memcmp(hot->id, id, 32) == 0) {
    // The phase moves forward from RESERVING only, so one already further on is not set back. A
    // non-zero seq also tells engine_restore_hot_slot that this identity is no longer in flight.
    if (hot->phase == PHASE_RESERVING) hot->phase = PHASE_PENDING;
    hot->seq = seq;
    hot->frame_index = frame_index;
  }
  engine_hot_slot_unlock(hot);
}

const char* twopc_finalize_identity(LedgerEngine* engine, const uint8_t id[32], uint32_t partition,
                                    uint8_t expected_phase, uint8_t target_phase, uint64_t seq, int32_t value,
                                    uint32_t status, int* actual_phase) {
  // Returns null when the entry was found in the expected phase and passed on for finalizing, else
  // a text for the caller's halt message. The tests and the change happen under one hold of the
  // partition lock, so the phase can't move between them.
  PartitionIndex* index = &engine->partition_index;
  PartitionSlab* pslab = &index->slabs[partition];
  partition_lock(pslab);
  PartitionEntry* e = partition_probe(index, id, partition);
  const char* why = nullptr;
  *actual_phase = e != nullptr ? int(e->phase) : -1;
  if (e == nullptr) {
    why = "entry MISSING from the partition index";
  } else if (memcmp(e->id, id, 32) != 0) {
    why = "digest MISMATCH at this slot";
  } else if (e->phase != expected_phase) {
    why = "phase moved underneath us";
  } else if (engine_terminal_identity_finalize(engine, e, id, seq, value, target_phase) == 0 && status != OK) {
    // The status is stored in the kind field only for a result other than OK and only when the
    // finalize reported 0.
    e->kind = uint8_t(status);
  }
  partition_unlock(pslab);
  return why;
}

void engine_finalize_twopc_partition_phase(LedgerEngine* engine, TwoPhaseGroupSlot* slot, uint8_t expected_phase,
                                           uint8_t target_phase, uint64_t seq, uint32_t frame_index) {
  int actual = -1;
  const char* why = twopc_finalize_identity(engine, slot->identity, slot->partition, expected_phase, target_phase,
                                            seq, int32_t(frame_index), OK, &actual);
  // The frame is durable by now, so a mismatch can't be answered by undoing the item. The engine
  // halts, and the hot ring is left unmarked so that it does not show a final phase the index
  // lacks.
  if (why != nullptr) {
    engine_halt_fmt(engine, "core", "twopc_stage_phase_finalize_failed",
                    "[2pc-stage] durable op=%u but partition phase finalize failed: %s (expected_phase=%u "
                    "actual_phase=%d target_phase=%u pid=%u); engine halted",
                    unsigned(slot->kind), why, unsigned(expected_phase), actual, unsigned(target_phase),
                    unsigned(slot->partition));
    return;
  }
  engine_hot_slot_mark_final(engine, slot->identity, target_phase, seq, frame_index, OK);
}

namespace {

// A failed group, last item first: every hold, identity, hot-ring slot and balance back as before staging.
void undo_group(LedgerEngine* engine, TwoPhaseGroupSlot* group, uint32_t n, LedgerStatus status) {
  PartitionIndex* index = &engine->partition_index;
  // Last first, because a later item may have saved state that an earlier one had already changed.
  // Undoing the earlier item first would let the later one write that in-flight state back.
  for (uint32_t i = n; i-- > 0;) {
    TwoPhaseGroupSlot* s = &group[i];
    int64_t amount = int64_t(s->request.amount);
    PartitionSlab* pslab = &index->slabs[s->partition];
    partition_lock(pslab);
    if (s->kind == APPLY_WORK_RESERVE) {
      // A reserve added its identity, so its admission is reversed. A commit or rollback only
      // changed the phase and deadline of an existing entry, so the saved copy is written back,
      // provided the entry still belongs to this id.
      partition_undo_admission(index, s->identity, s->partition, &s->saved_entry);
    } else {
      PartitionEntry* e = partition_probe(index, s->identity, s->partition);
      if (e != nullptr && memcmp(e->id, s->identity, 32) == 0) *e = s->saved_entry;
    }
    partition_unlock(pslab);
    // A staged rollback changed no balance and recorded no effect, so it has nothing to reverse
    // here.
    if (s->kind != APPLY_WORK_ROLLBACK) {
      slot_slabs_lock(engine, s);
      retire_slot_effects(engine, s);
      if (s->kind == APPLY_WORK_COMMIT) {
        if (ledger_pending_undo_commit_i64(s->debit, s->credit, amount) == OK) {
          engine_apply_tier_sums(engine, s->debit, s->credit, s->request.ledger_id, s->request.currency_id, amount,
                                 true);
        } else {
          // The slabs are released around the halt call and then locked again, so that the unlock
          // below matches on every path.
          slot_slabs_unlock(engine, s);
          engine_halt_fmt(engine, "core", "pending_commit_undo_failed",
                          "[2pc-stage] commit undo failed status=%d; engine halted", int(ERR_LIMIT));
          slot_slabs_lock(engine, s);
        }
      } else {
        twopc_add_i64(s->debit, AccountRecord::DEBITS_PENDING, -amount);
      }
      slot_slabs_unlock(engine, s);
    }
    engine_restore_pc_slot(engine, &s->saved_hold, s->identity);
    if (s->kind == APPLY_WORK_RESERVE) engine_restore_hot_slot(engine, s->hot_index, &s->saved_hot, s->identity);
    TransferResult* r = &s->work->result;
    s->work->status = status;
    r->status = status;
    r->seq = 0;
    // A failed reserve is shown as voided, and a failed commit or rollback shows the phase its
    // hold had before staging, which is the one the entry has again.
    r->phase = s->kind == APPLY_WORK_RESERVE ? PHASE_VOIDED : s->previous_phase;
    if (s->kind == APPLY_WORK_RESERVE) r->undone = 1;
  }
  // Works are completed in a second pass, after the whole group is back, so no item is reported
  // while others are still being undone.
  for (uint32_t i = 0; i < n; i++)
    engine_complete_apply_work(group[i].work);
}

// A durable rollback gives its hold back on the live debit account, unless an install replaced the log meanwhile.
// The caller holds the apply lock for reading (an install holds it exclusively, so the log cannot be replaced
// between the check and the release) and then the slot's slab locks.
void release_durable_hold(LedgerEngine* engine, TwoPhaseGroupSlot* s, const WalSubmitEpoch* epoch) {
  int64_t amount = int64_t(s->request.amount);
  // After an install the accounts come from the installed state, so releasing here could take the
  // hold off twice. The event is counted and logged, and the caller goes on with the item.
  if (engine_wal_frame_log_current(engine, epoch) == 0) {
    engine->write.counters.rollback_release_after_install_total.fetch_add(1, std::memory_order_relaxed);
    ledger_log_message(LOG_LEVEL_WARN, "2pc", "rollback_release_after_install",
                       "[2pc-stage] a durable rollback resolved after a snapshot install replaced the log; its hold "
                       "release is left to the installed state\n");
    return;
  }
  bool released = false;
  if (ledger_pending_can_release_i64(s->debit, amount)) {
    ledger_pending_apply_release_i64(s->debit, amount);
    released = true;
  }
  if (!released) {
    // The log already says the hold is gone, so a live account that can't release it contradicts
    // the log, and the engine halts.
    engine_halt_fmt(engine, "core", "rollback_release_failed",
                    "[2pc-stage] durable rollback could not release its hold (amount=%lld); engine halted",
                    (long long)amount);
  }
}

uint32_t site_of(uint8_t kind) {
  return kind == APPLY_WORK_RESERVE  ? SITE_2PC_RESERVE
         : kind == APPLY_WORK_COMMIT ? SITE_2PC_COMMIT
                                     : SITE_2PC_ROLLBACK;
}

// The balances right after each item, from the committed view of the whole group taken apart and put back in slot
// order. Runs in the frame's settle turn with no slab lock held.
void group_answers(LedgerEngine* engine, TwoPhaseGroupSlot* group, uint32_t n) {
  // Pass 0 subtracts every item from the committed balances, which gives the state before the
  // group; pass 1 adds them back one by one and copies the images after each. For a reserve of 100
  // and then a commit of 40 on one debit account, ending at 110 pending: pass 0 goes 110, 10, 50,
  // and pass 1 gives 150 after the reserve and 110 after the commit.
  AnswerMap map;
  bool mapped = engine_ans_map_init(engine, &map, n) == 0;
  for (int pass = 0; mapped && pass < 2; pass++) {
    int64_t sign = pass == 0 ? -1 : 1;
    for (uint32_t i = 0; i < n; i++) {
      TwoPhaseGroupSlot* s = &group[i];
      auto* d = const_cast<AccountRecord*>(engine_ans_get(engine, &map, s->debit));
      auto* c = const_cast<AccountRecord*>(engine_ans_get(engine, &map, s->credit));
      // One missing account spoils the running balances of the whole group, so both passes stop
      // and every item uses the fallback.
      if (d == nullptr || c == nullptr) {
        mapped = false;
        break;
      }
      int64_t a = sign * int64_t(s->request.amount);
      if (s->kind == APPLY_WORK_COMMIT) {
        twopc_add_i64(d, AccountRecord::DEBITS_PENDING, -a);
        twopc_add_i64(d, AccountRecord::DEBITS_POSTED, a);
        twopc_add_i64(c, AccountRecord::CREDITS_POSTED, a);
      } else if (s->kind == APPLY_WORK_ROLLBACK) {
        twopc_add_i64(d, AccountRecord::DEBITS_PENDING, -a);
      } else {
        twopc_add_i64(d, AccountRecord::DEBITS_PENDING, a);
      }
      // The map holds meaningful per-item balances only on the way back up; images taken in pass 0
      // would show half-removed items.
      if (pass == 1) {
        s->debit_image = *d;
        s->credit_image = *c;
      }
    }
  }
  engine_ans_map_free(&map);
  if (!mapped) {
    engine->write.counters.answer_map_fallbacks.fetch_add(1, std::memory_order_relaxed);
    // The fallback gives committed balances without separating the items, so two items on one
    // account can show the same figures.
    for (uint32_t i = 0; i < n; i++) {
      engine_durable_account_copy(engine, group[i].debit, &group[i].debit_image);
      engine_durable_account_copy(engine, group[i].credit, &group[i].credit_image);
    }
  }
  for (uint32_t i = 0; i < n; i++) {
    TwoPhaseGroupSlot* s = &group[i];
    // The map doesn't follow each item's record seq, so the values bumped for this item in the
    // settle turn are written into its images.
    acct_put_u64(&s->debit_image, AccountRecord::RECORD_SEQ, s->debit_seq);
    acct_put_u64(&s->credit_image, AccountRecord::RECORD_SEQ, s->credit_seq);
    set_result_images(&s->work->result, &s->debit_image, &s->credit_image);
  }
}

// The history entries of one group, kept per thread so a group's submit allocates nothing after the first; null
// when that first allocation fails.
QueryAppendEntry* group_history_entries() {
  // A whole group must fit one flush call, as the submit flushes only once.
  static_assert(ENGINE_GROUP_SLOTS_MAX <= QUERY_APPEND_BATCH_MAX);
  thread_local std::unique_ptr<QueryAppendEntry[]> entries;
  if (!entries) entries.reset(new (std::nothrow) QueryAppendEntry[ENGINE_GROUP_SLOTS_MAX]);
  return entries.get();
}

// Marks a reserve's identity and hot-ring slot durable: RESERVING becomes PENDING at seq.
void finalize_reserve(LedgerEngine* engine, TwoPhaseGroupSlot* s, uint64_t seq, uint32_t frame_index) {
  int actual = twopc_reserve_identity_pending(engine, s->identity, s->partition, seq, frame_index);
  // The reserve is already durable, so an identity that is missing or in another phase can't be
  // undone and halts the engine.
  if (actual != PHASE_RESERVING) {
    engine_halt_fmt(engine, "core", "twopc_stage_phase_finalize_failed",
                    "[2pc-stage] durable op=%u but partition phase finalize failed: %s (expected_phase=%u "
                    "actual_phase=%d target_phase=%u pid=%u); engine halted",
                    unsigned(s->kind),
                    actual < 0 ? "entry MISSING from the partition index" : "phase moved underneath us",
                    unsigned(PHASE_RESERVING), actual, unsigned(PHASE_PENDING), unsigned(s->partition));
  }
  twopc_reserve_hot_pending(hot_at(engine, s->hot_index), s->identity, seq, frame_index);
}

}  // namespace

// Takes a fully staged group to its end: written and settled, or undone. n must not exceed
// ENGINE_GROUP_SLOTS_MAX, the size of the arrays below. The group must stay alive and in place
// throughout, since the records and ids point into its slots. No partition or slab lock may be
// held by the caller, because the settle and undo paths take them.
void engine_submit_twopc_group(LedgerEngine* engine, TwoPhaseGroupSlot* group, uint32_t n) {
  if (engine == nullptr || group == nullptr || n == 0) return;
  TransferPathCounters& counters = engine->write.counters;
  // 1: one frame of every slot's record.
  const TransferRequest* records[ENGINE_GROUP_SLOTS_MAX];
  const uint8_t* ids[ENGINE_GROUP_SLOTS_MAX];
  uint32_t phases[ENGINE_GROUP_SLOTS_MAX];
  uint32_t statuses[ENGINE_GROUP_SLOTS_MAX];
  uint64_t stamps[ENGINE_GROUP_SLOTS_MAX];
  for (uint32_t i = 0; i < n; i++) {
    TwoPhaseGroupSlot* s = &group[i];
    s->index = i;
    // An item's place in the group is its place in the frame. The same number later becomes the
    // frame_index of its answer and of its partition entry.
    s->request.item_index = i;
    memcpy(s->batch_identity, s->identity, 32);
    records[i] = &s->request;
    ids[i] = s->batch_identity;
    phases[i] = result_phase_of(s->kind);
    statuses[i] = OK;
    stamps[i] = s->timestamp;
  }
  WalSubmitBatch* batch = engine_wal_build_transfer_batch_n(engine, records, ids, phases, statuses, stamps, n);
  // Nothing reached the log, so the group can be undone in full.
  if (batch == nullptr) {
    counters.wal_batch_build_null_total.fetch_add(1, std::memory_order_relaxed);
    undo_group(engine, group, n, ERR_CAPACITY);
    return;
  }
  // 2: durable, or not.
  uint32_t failure = OK;
  // The submit has three outcomes: a non-zero seq means durable, a non-zero in_log_seq means
  // written but unconfirmed, and both zero means the frame failed and may be undone. The
  // unconfirmed case is tested first because undoing it would contradict a record that may
  // survive.
  uint64_t in_log_seq = 0;
  uint64_t seq = engine_wal_submit_wait_batch(engine, batch, &failure, &in_log_seq);
  // Taken straight after the submit, so it describes this frame. release_durable_hold later
  // compares it with the current log to notice an install in between.
  WalSubmitEpoch epoch{};
  engine_wal_last_submit(&epoch);
  wal_batch_free(engine->wal, batch);
  if (in_log_seq != 0) {
    // In the log but unconfirmed, and the engine has halted: nothing is undone (a restart re-derives the state
    // from the log) and nothing is answered as done.
    for (uint32_t i = 0; i < n; i++) {
      TwoPhaseGroupSlot* s = &group[i];
      s->work->status = failure;
      s->work->result.status = failure;
      s->work->result.seq = int64_t(in_log_seq);
      s->work->result.frame_index = i;
      engine_complete_apply_work(s->work);
    }
    return;
  }
  if (seq == 0) {
    // A failure without a code still needs a non-OK status, or the undone items would be reported
    // as successful.
    if (failure == OK) failure = ERR_DISK_WRITE;
    counters.wal_batch_submit_fail_total.fetch_add(1, std::memory_order_relaxed);
    counters.wal_batch_submit_fail_status_last.exchange(int32_t(failure));
    undo_group(engine, group, n, failure);
    return;
  }
  // 3-5, in the frame's settle turn: effects retired, durable rollbacks released, record seqs bumped, and the
  // balances after each item read from that committed view before any later frame settles.
  engine_unc_settle_turn(engine, seq);
  // The turn is waited for with no slab lock held. Frames settle in order, so the seq bumps and
  // balances below don't mix with those of a later frame.
  for (uint32_t i = 0; i < n; i++) {
    TwoPhaseGroupSlot* s = &group[i];
    // Taken before the slab locks, the order an install takes them in.
    std::shared_lock<std::shared_mutex> apply_lock(engine->apply_driver.apply_lock, std::defer_lock);
    // Only a rollback changes the live balance here, so only it has to keep an install out. The
    // lock lasts until the end of this iteration, which is after the slabs are unlocked.
    if (s->kind == APPLY_WORK_ROLLBACK) apply_lock.lock();
    slot_slabs_lock(engine, s);
    if (s->kind == APPLY_WORK_ROLLBACK) {
      release_durable_hold(engine, s, &epoch);
    } else {
      // The live balances already contain a reserve or commit; dropping its effect is what makes
      // it part of the committed view.
      retire_slot_effects(engine, s);
    }
    uint32_t site = site_of(s->kind);
    s->debit_seq = engine_seq_bump(engine, s->debit, site);
    // An account on both sides gets one bump and one seq per item, not two.
    s->credit_seq = s->credit == s->debit ? s->debit_seq : engine_seq_bump(engine, s->credit, site);
    slot_slabs_unlock(engine, s);
  }
  // Must run before the frame is noted as settled: from then on a later frame can settle, and the
  // committed view would include its changes as well.
  group_answers(engine, group, n);
  engine_note_frame_settled(engine, seq);
  // 4: identities final (commit, rollback) or pending (reserve).
  for (uint32_t i = 0; i < n; i++) {
    TwoPhaseGroupSlot* s = &group[i];
    if (s->kind == APPLY_WORK_COMMIT) {
      // The expected phase is the one staging set. Until this call, other requests for the id are
      // answered ERR_WRONG_PHASE; after it, a repeat of the same operation is a duplicate.
      engine_finalize_twopc_partition_phase(engine, s, PHASE_COMMITTING, PHASE_POSTED, seq, i);
    } else if (s->kind == APPLY_WORK_ROLLBACK) {
      engine_finalize_twopc_partition_phase(engine, s, PHASE_ROLLING_BACK, PHASE_VOIDED, seq, i);
    } else {
      finalize_reserve(engine, s, seq, i);
    }
  }
  // 6: the frame is applied.
  engine_apply_mark_applied(engine, seq);
  // 7: history records, unless the emitter writes them from the log.
  if (!engine_history_by_emitter(engine, seq)) {
    // This comes after the frame is marked applied, and no failure here can change the outcome of
    // the transfers.
    QueryAppendEntry* entries = group_history_entries();
    uint32_t built = 0;
    for (uint32_t i = 0; entries != nullptr && i < n; i++) {
      TwoPhaseGroupSlot* s = &group[i];
      if (s->query_record == 0) continue;
      if (ledger_query_append_init_phase(engine, &entries[built], &s->request, s->identity, &s->debit_image,
                                         &s->credit_image, s->timestamp, seq, s->partition, result_phase_of(s->kind),
                                         OK, i) == 0 &&
          entries[built].valid != 0) {
        // The index advances only for a valid entry, so a skipped or failed one is overwritten by
        // the next and the flushed range has no gaps.
        built++;
      }
    }
    // The transfers are durable and can't be refused now, so a failed allocation or flush marks
    // the query state invalid instead of leaving it quietly short of entries.
    if (entries == nullptr || (built != 0 && ledger_query_append_flush_batch(engine, entries, built) != 0)) {
      ledger_query_state_invalidate(engine);
    }
  }
  // 8: answers and counts.
  uint64_t now = ledger_mono_ns();
  // One clock reading serves the whole group, so each latency runs from the item's staging to this
  // point and includes its wait for the rest of the group.
  for (uint32_t i = 0; i < n; i++) {
    TwoPhaseGroupSlot* s = &group[i];
    TransferResult* r = &s->work->result;
    r->seq = int64_t(seq);
    r->status = OK;
    r->frame_index = i;
    s->work->status = OK;
    if (s->kind == APPLY_WORK_COMMIT) r->timestamp = s->timestamp;
    TwopcOutcome outcome = s->kind == APPLY_WORK_COMMIT     ? TWOPC_COMMITTED
                           : s->kind == APPLY_WORK_ROLLBACK ? TWOPC_ROLLED_BACK
                                                            : TWOPC_RESERVED;
    twopc_count_durable(engine, outcome, now - s->start_ns, TWOPC_COUNT_TRANSFER | TWOPC_COUNT_GAUGE);
    // Completion is the last step for an item, once its result, status and counts are written, so
    // whoever receives the work finds a finished answer.
    engine_complete_apply_work(s->work);
  }
}
