// Single-phase transfers: staging one item against the accounts (applied at once, recorded as uncommitted
// effects), and after its frame settling, finalizing, or undoing it.
// Invariant: a staged identity holds phase 4 in the partition index and its amounts sit in both accounts'
// uncommitted effects until its frame is durable (finalized) or failed (undone exactly); readers that subtract the
// effects see only durable balances. Lock order: partition, then slabs ascending, then the hot-ring spin byte.
// Called by the plain batch driver (engine_transfer_batch_unified).
#include <string.h>

#include "engine/ledger_balance_arith.h"
#include "engine/ledger_engine_admission.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"
#include "twophase/ledger_engine_transfer_internal.h"

namespace {

// Moves an amount between two accounts in stages: staging checks it and applies it in memory,
// settling retires its uncommitted effects, and finalizing gives its identity the posted phase and
// the frame's sequence; unstaging takes a staged item back. Staging fills a SinglePhaseStage with
// the records, slab ids, hot slot and prior index state the later calls work from, and its flags
// turn calls on an unstaged item into no-ops. Refusals leave through one path that just answers or
// claims the identity for a rejection. Items of a frame share a FrameOwnTable, and must be settled
// in frame order because settling captures account images.
constexpr uint32_t SITE_LEADER_SINGLE_PHASE = 0;

// Both phase tests compare ranges, so they depend on the numeric order of the phase constants: a
// phase added between two bounds is classified with its neighbours.
bool phase_final(uint8_t phase) { return phase >= PHASE_POSTED && phase <= PHASE_EXPIRED; }
bool phase_in_flight(uint8_t phase) { return phase >= PHASE_COMMITTING && phase <= PHASE_RESERVING; }

// The slot is picked from the identity but may currently hold a different one, so code that reads
// or updates an existing slot compares all 32 bytes first. The result can be null, and callers
// then skip the ring.
HotRingSlot* hot_slot_for(LedgerEngine* engine, const uint8_t* id) {
  return engine_hot_ring_slot_for(&engine->write.hot_ring, id);
}

void hot_lock(HotRingSlot* slot) { engine_hot_slot_lock(slot); }
void hot_unlock(HotRingSlot* slot) { engine_hot_slot_unlock(slot); }

uint64_t hot_deadline(LedgerEngine* engine, uint64_t now_hlc) {
  uint64_t ttl = engine->write.hot_ring.ttl_ns;
  // A deadline of 0 means the slot does not expire by time; the identity probe tests for 0 before
  // it compares with the clock.
  if (ttl == 0) return 0;
  HlcTimestamp out = 0;
  // When the addition fails, the deadline saturates instead of wrapping to a small value that
  // would make the slot look expired at once.
  if (ledger_hlc_add_duration_ns(now_hlc, ttl, &out) != 0) return HLC_SATURATED;
  return out;
}

struct DurableView {
  __int128 cp, dp, cq, dq;
  int64_t staged_debit, staged_credit;
};

// Takes the uncommitted effects out of the record's counters and reports the staged amounts
// separately. With 500 in DEBITS_POSTED, of which 120 is staged, dp is 380 and staged_debit is
// 120. The values are 128-bit so the limit formulas can add several i64 counters without overflow.
// The caller must hold the account's slab lock, or the record and its delta could be read from
// different moments.
DurableView durable_view(AccountDirectory* dir, const AccountRecord* r) {
  DurableView v;
  v.cp = rec_get_i64(r, AccountRecord::CREDITS_POSTED);
  v.dp = rec_get_i64(r, AccountRecord::DEBITS_POSTED);
  v.cq = rec_get_i64(r, AccountRecord::CREDITS_PENDING);
  v.dq = rec_get_i64(r, AccountRecord::DEBITS_PENDING);
  v.staged_debit = 0;
  v.staged_credit = 0;
  const UncommittedDelta* d = ledger_account_unc_find(dir, r);
  if (d != nullptr) {
    v.cp -= d->credits_posted;
    v.dp -= d->debits_posted;
    v.cq -= d->credits_pending;
    v.dq -= d->debits_pending;
    v.staged_debit = d->staged_debit;
    v.staged_credit = d->staged_credit;
  }
  return v;
}

// The amount goes in twice, as posted and as staged: the first lets a reader subtract it from the
// counter, the second lets the limit checks still count it. The fields are set by position, so
// these two helpers depend on the member order of UncommittedDelta.
UncommittedDelta debit_delta(int64_t amount) { return UncommittedDelta{0, amount, 0, 0, amount, 0}; }
UncommittedDelta credit_delta(int64_t amount) { return UncommittedDelta{amount, 0, 0, 0, 0, amount}; }

// Takes back exactly the deltas that staging recorded, built by the same helpers so the two always
// match. It runs under both slab locks, from settling or from unstaging, once per staged item.
void retire_effects(LedgerEngine* engine, const AccountRecord* debit, const AccountRecord* credit, int64_t amount) {
  UncommittedDelta dd = debit_delta(amount);
  UncommittedDelta cd = credit_delta(amount);
  bool missing = ledger_account_unc_retire(&engine->accounts, debit, &dd) != 0;
  // The second retire is a separate statement so that it runs even when the first found nothing; a
  // short-circuiting test would leave the credit side uncommitted.
  missing |= ledger_account_unc_retire(&engine->accounts, credit, &cd) != 0;
  if (missing) {
    engine->write.counters.unc_retire_missing.fetch_add(1, std::memory_order_relaxed);
    engine_unc_note_anomaly(engine, "retire_missing");
  }
}

// The durable image of an account read under its slab lock; false when absent.
bool image_of(LedgerEngine* engine, const AccountRecord* record, AccountRecord* out) {
  return record != nullptr && engine_durable_account_copy(engine, record, out);
}

// A refused item: answered only when retryable, else claimed for a durable rejection. No lock is held.
LedgerStatus stage_reject(LedgerEngine* engine, const TransferRequest* request, uint32_t partition, uint32_t code,
                          const AccountRecord* debit, const AccountRecord* credit, const uint8_t* id, uint64_t stamp,
                          TransferResult* result, StagedRejection* rejection) {
  // A retryable refusal claims nothing in the partition index, so the same identity can be
  // submitted again and judged afresh.
  if (ledger_status_is_retryable(code)) {
    memcpy(result->identity, id, 32);
    result->status = code;
    engine->write.counters.retryable_refusals_total.fetch_add(1, std::memory_order_relaxed);
    return code;
  }
  uint32_t old_phase = 0, old_value = 0;
  uint64_t old_seq = 0;
  // The caller released its locks before coming here, so another submission may have taken the
  // identity meanwhile. The claim settles that race: if it fails, the answer describes the outcome
  // already held by the index instead of this refusal.
  LedgerStatus claimed =
      engine_reject_claim(engine, id, partition, code, &rejection->claim, &old_phase, &old_seq, &old_value);
  if (claimed != OK) {
    memcpy(result->identity, id, 32);
    result->phase = old_phase;
    result->status = claimed;
    result->seq = int64_t(old_seq);
    result->frame_index = old_value;
    // A claim that failed for lack of capacity found no earlier outcome, so it is not reported as
    // a duplicate.
    result->duplicate = claimed != ERR_CAPACITY ? 1 : 0;
    return claimed;
  }
  rejection->request = *request;
  memcpy(rejection->identity, id, 32);
  rejection->partition = partition;
  rejection->phase = PHASE_VOIDED;
  rejection->reason = code;
  rejection->stamp = stamp;
  // A null record, as when the account was not found or not yet looked up, leaves the flag 0, and
  // the result then gets no snapshot for that side.
  rejection->has_debit_snapshot = image_of(engine, debit, &rejection->debit_snapshot) ? 1 : 0;
  rejection->has_credit_snapshot = image_of(engine, credit, &rejection->credit_snapshot) ? 1 : 0;
  memcpy(result->identity, id, 32);
  result->phase = PHASE_VOIDED;
  result->status = code;
  // The rejection has no place in the log yet, so it is answered with sequence 0 and its staging
  // timestamp.
  result->seq = 0;
  result->timestamp = rejection->stamp;
  if (rejection->has_debit_snapshot) ledger_account_snapshot(&result->debit, &rejection->debit_snapshot);
  if (rejection->has_credit_snapshot) ledger_account_snapshot(&result->credit, &rejection->credit_snapshot);
  return code;
}

// The checks of staging steps 11 to 14 on locked accounts; 0 or the refusal.
uint32_t account_checks(LedgerEngine* engine, const TransferRequest& req, AccountRecord* debit, AccountRecord* credit,
                        FrameOwnTable* own, int64_t amount) {
  uint32_t pair = engine_account_pair_checks(req, debit, credit);
  if (pair != OK) return pair;
  uint16_t df = acct_get_u16(debit, AccountRecord::FLAGS);
  uint16_t cf = acct_get_u16(credit, AccountRecord::FLAGS);
  // Debit side.
  if ((df & ACCOUNT_FLAG_CLOSED) != 0) return ERR_ACCOUNT_CLOSED;
  if ((df & ACCOUNT_FLAG_NO_DEBITS) != 0) return ERR_DEBIT_NOT_ALLOWED;
  DurableView dv = durable_view(&engine->accounts, debit);
  // Finds what earlier items of the same frame credited to this account. No entry, or no table at
  // all, counts as 0, which makes the check stricter, not looser.
  const FrameOwnEntry* down = engine_frame_own_slot(own, debit, 0);
  __int128 own_credits = down != nullptr ? down->credits : 0;
  // Staged debits are subtracted again because the durable view removed them, while staged credits
  // count only if they came from this frame. With 1000 credited and 100 debited durably, 200 more
  // staged as debits and 50 credited earlier in this frame, 700 leaves 1000 - 100 + 50 - 200 - 700
  // = 50. If LIMIT_LOW is 0, 750 still passes and 751 is refused.
  __int128 debit_after = dv.cp + dv.cq - dv.dp - dv.dq + own_credits - dv.staged_debit - amount;
  if (debit_after < __int128(rec_get_i64(debit, AccountRecord::LIMIT_LOW))) return ERR_LIMIT;
  // Credit side.
  if ((cf & ACCOUNT_FLAG_CLOSED) != 0) return ERR_ACCOUNT_CLOSED;
  if ((cf & ACCOUNT_FLAG_NO_CREDITS) != 0) return ERR_CREDIT_NOT_ALLOWED;
  DurableView cv = durable_view(&engine->accounts, credit);
  const FrameOwnEntry* cown = engine_frame_own_slot(own, credit, 0);
  __int128 own_debits = cown != nullptr ? cown->debits : 0;
  // The cautious mirror of the debit side: staged credits count in full, and pending debits are
  // not deducted because they may still be rolled back.
  __int128 exposure = cv.cp + cv.cq - cv.dp + cv.staged_credit;
  // Only debits staged earlier in this frame make room. With 400 credited, 100 debited, 50 staged
  // as credits and 30 debited by this frame, an amount of 80 gives 400 - 100 + 50 + 80 - 30 = 400.
  // That passes a LIMIT_HIGH of 400, and 81 is refused.
  if (exposure + amount - own_debits > __int128(rec_get_i64(credit, AccountRecord::LIMIT_HIGH))) return ERR_LIMIT;
  // Counters must stay within i64.
  if (__int128(rec_get_i64(debit, AccountRecord::DEBITS_POSTED)) + amount > __int128(INT64_MAX) ||
      __int128(rec_get_i64(credit, AccountRecord::CREDITS_POSTED)) + amount > __int128(INT64_MAX)) {
    // This test reads the raw counters, staged amounts included, because those are the values the
    // apply step adds to; the 128-bit sum keeps the test itself from overflowing.
    return ERR_LIMIT;
  }
  return OK;
}

}  // namespace

// Compares flags, ledger and currency only and reads no balance or limit. The first failing test
// decides the answer, so when both accounts are inactive the debit side is reported.
uint32_t engine_account_pair_checks(const TransferRequest& req, const AccountRecord* debit,
                                    const AccountRecord* credit) {
  uint16_t df = acct_get_u16(debit, AccountRecord::FLAGS);
  uint16_t cf = acct_get_u16(credit, AccountRecord::FLAGS);
  if ((df & ACCOUNT_FLAG_INACTIVE) != 0) return ERR_DEBIT_ACCOUNT_INACTIVE;
  if ((cf & ACCOUNT_FLAG_INACTIVE) != 0) return ERR_CREDIT_ACCOUNT_INACTIVE;
  if (acct_get_u32(debit, AccountRecord::LEDGER) != req.ledger_id ||
      acct_get_u32(credit, AccountRecord::LEDGER) != req.ledger_id) {
    return ERR_UNKNOWN_LEDGER;
  }
  // A request currency of 0 is refused even if both accounts also carry 0.
  if (req.currency_id == 0 || acct_get_u32(debit, AccountRecord::CURRENCY) != req.currency_id ||
      acct_get_u32(credit, AccountRecord::CURRENCY) != req.currency_id) {
    return ERR_CURRENCY_MISMATCH;
  }
  // One control account on either side is enough to require a control flag, and either of the two
  // flags satisfies it.
  bool permitted = (req.flags & (TRANSFER_FLAG_CONTROL_A | TRANSFER_FLAG_CONTROL_B)) != 0;
  if (((df | cf) & ACCOUNT_FLAG_CONTROL) != 0 && !permitted) return ERR_CONTROL_FORBIDDEN;
  return OK;
}

// Open-addressed lookup keyed by the record's address, so entries hold only while the records stay
// where they are. With create 0 it returns null for an unknown account; with create 1 it claims
// the first empty entry with zero sums. A full table also returns null.
FrameOwnEntry* engine_frame_own_slot(FrameOwnTable* table, const AccountRecord* account, int create) {
  if (table == nullptr || table->entries == nullptr || table->capacity == 0 || account == nullptr) return nullptr;
  uint64_t key = uint64_t(reinterpret_cast<uintptr_t>(account));
  // The mask works as a modulo only if the capacity is a power of two. With capacity 8 the mask is
  // 7, and a probe starting at 6 visits 6, 7, 0, 1 and so on.
  uint32_t mask = table->capacity - 1;
  uint32_t pos = uint32_t((key >> 7) * 0x9E3779B1u) & mask;
  for (uint32_t probes = 0; probes < table->capacity; probes++, pos = (pos + 1) & mask) {
    FrameOwnEntry* e = &table->entries[pos];
    if (e->account == account) return e;
    // An empty entry ends the search, because a record present in the table would have been placed
    // here or earlier. This holds as long as single entries are not cleared.
    if (e->account == nullptr) {
      if (create == 0) return nullptr;
      e->account = account;
      e->credits = 0;
      e->debits = 0;
      return e;
    }
  }
  return nullptr;
}

uint32_t engine_stage_identity_probe(LedgerEngine* engine, const uint8_t* id, uint32_t partition, uint64_t now,
                                     TransferResult* result) {
  TransferPathCounters& counters = engine->write.counters;
  uint64_t floor = engine_idem_retire_floor(engine);
  // 4: the hot ring answers recent identities without the partition lock.
  HotRingSlot* hot = hot_slot_for(engine, id);
  if (hot != nullptr) {
    hot_lock(hot);
    if (hot->state == HOT_RING_LIVE && memcmp(hot->id, id, 32) == 0) {
      if (hot->deadline == 0 || hot->deadline >= now) {
        // A final outcome at or below the retire floor is no longer answered from here. With a
        // floor of 1000, sequence 1000 is stale and 1001 is still a duplicate; sequence 0 means
        // none was assigned and does not count as retired.
        if (phase_final(hot->phase) && hot->seq != 0 && hot->seq <= floor) {
          hot->state = HOT_RING_EXPIRED;
          counters.hot_ring_stale_total.fetch_add(1, std::memory_order_relaxed);
        } else {
          uint32_t answer = engine_idem_answer_status(hot->phase, hot->status);
          engine_fill_duplicate_answer(result, id, hot->phase, hot->seq, hot->frame_index, answer);
          // An identity still in flight is answered but not counted as a duplicate, since it has
          // no outcome to repeat yet.
          if (!phase_in_flight(hot->phase)) counters.duplicates_total.fetch_add(1, std::memory_order_relaxed);
          hot_unlock(hot);
          return answer;
        }
      } else {
        hot->state = HOT_RING_EXPIRED;
      }
    }
    // The spin byte is released before the partition lock is requested, because the lock order
    // puts the partition first.
    hot_unlock(hot);
  }
  // 5: the partition index.
  PartitionIndex* index = &engine->partition_index;
  if (index->slabs == nullptr) return ERR_CONFIG;
  PartitionSlab* pslab = &index->slabs[partition];
  partition_lock(pslab);
  PartitionEntry* existing = partition_probe(index, id, partition);
  if (existing != nullptr) {
    // The same floor rule applies to the index. A retired entry is not an answer, so the search
    // goes on to the cold tier with the partition lock still held.
    if (phase_final(existing->phase) && existing->seq != 0 && existing->seq <= floor) {
      counters.retired_index_hits_total.fetch_add(1, std::memory_order_relaxed);
    } else {
      engine_idem_fill_answer(result, id, existing);
      uint32_t answer = result->status;
      partition_unlock(pslab);
      if (answer == OK_DUPLICATE) counters.duplicates_total.fetch_add(1, std::memory_order_relaxed);
      return answer;
    }
  }
  // 6: the cold tier; 0 returns with the lock held.
  int verdict = engine_dedup_cold_verdict_locked_optimistic(engine, pslab, partition, result, id);
  // The returns for a non-zero verdict do not unlock, so they rely on the callee having released
  // the partition lock in those cases.
  if (verdict == 2) return ERR_WRONG_PHASE;
  if (verdict == 1) return result->status;
  if (verdict != 0) {
    memcpy(result->identity, id, 32);
    return ERR_CORRUPTION;
  }
  // 7: capacity gates for a new identity.
  if (engine_admission_capacity_blocked(engine) != 0) {
    partition_unlock(pslab);
    memcpy(result->identity, id, 32);
    result->status = ERR_CAPACITY;
    return ERR_CAPACITY;
  }
  // The lock stays held from this lookup until the caller inserts the identity or gives up;
  // otherwise two submissions of one identity could both be taken as new.
  return STAGE_IDENTITY_NEW;
}

void engine_apply_tier_sums(LedgerEngine* engine, const AccountRecord* debit, const AccountRecord* credit,
                            uint32_t ledger, uint32_t currency, int64_t amount, bool reverse) {
  if (engine->tier_sums.initialised.load(std::memory_order_acquire) == 0) return;
  uint64_t a = uint64_t(amount);
  uint32_t dt = acct_get_u16(debit, AccountRecord::TIER);
  uint32_t ct = acct_get_u16(credit, AccountRecord::TIER);
  if (dt == ct) {
    // Both sides in one group: the debit and the credit cancel, and one call still creates the group.
    tier_sum_apply(&engine->tier_sums, ledger, currency, dt, a, a);
    return;
  }
  // A reversal swaps the two unsigned amounts instead of negating them. For 50, the forward calls
  // pass (50, 0) to the debit tier and (0, 50) to the credit tier; the reverse passes (0, 50) and
  // (50, 0), so the net returns to where it was.
  if (!reverse) {
    tier_sum_apply(&engine->tier_sums, ledger, currency, dt, a, 0);
    tier_sum_apply(&engine->tier_sums, ledger, currency, ct, 0, a);
  } else {
    tier_sum_apply(&engine->tier_sums, ledger, currency, dt, 0, a);
    tier_sum_apply(&engine->tier_sums, ledger, currency, ct, a, 0);
  }
}

void engine_fill_duplicate_answer(TransferResult* result, const uint8_t* id, uint8_t phase, uint64_t seq,
                                  uint32_t frame_index, uint32_t status) {
  memcpy(result->identity, id, 32);
  result->phase = phase;
  result->seq = int64_t(seq);
  result->frame_index = frame_index;
  result->status = status;
  result->duplicate = 1;
}

uint64_t engine_hot_ring_deadline(LedgerEngine* engine, uint64_t now_hlc) { return hot_deadline(engine, now_hlc); }

LedgerStatus engine_stage_single_phase_keyed(LedgerEngine* engine, const TransferRequest* request,
                                             TransferResult* result, AccountLookupCache* cache, SinglePhaseStage* stage,
                                             StagedRejection* rejection, const uint8_t* identity,
                                             int duplicate_in_batch, FrameOwnTable* own) {
  if (engine == nullptr || request == nullptr || result == nullptr || cache == nullptr || stage == nullptr ||
      rejection == nullptr) {
    return ERR_CONFIG;
  }
  // Works on a copy so the single-phase flag can be forced without changing the caller's request;
  // the copy is also what the stage or the rejection keeps.
  TransferRequest req = *request;
  req.flags |= TRANSFER_FLAG_SINGLE_PHASE;
  // 1-2: frame shape and the rejection reason rule.
  LedgerStatus st = engine_admit_frame(engine, req.ledger_id, req.txn_id, req.txn_id_len, nullptr);
  if (st != OK) return st;
  st = engine_admit_reject_frame(req.flags, req.reason, 1);
  if (st != OK) return st;
  // 3: identity.
  uint8_t id[32];
  if (identity != nullptr) {
    memcpy(id, identity, 32);
  } else {
    derive_key(id, engine, req.source_id, req.ledger_id, req.currency_id, req.txn_id, req.txn_id_len);
  }
  // A repeat within the batch is answered as in flight before any lock is taken or index read, and
  // it leaves no trace to undo.
  if (duplicate_in_batch != 0) {
    memcpy(result->identity, id, 32);
    result->phase = PHASE_COMMITTING;
    result->seq = 0;
    result->status = ERR_WRONG_PHASE;
    return ERR_WRONG_PHASE;
  }
  TransferPathCounters& counters = engine->write.counters;
  // One timestamp per item: it answers the hot ring's deadline check and stamps the item or its refusal.
  uint64_t now = engine_hlc_now(engine);
  PartitionIndex* index = &engine->partition_index;
  // Partition 0 is only a filler when the index has no slabs: the probe then returns a hot-ring
  // answer or ERR_CONFIG before anything is indexed with it.
  uint32_t partition = index->slabs != nullptr ? partition_id_from_digest(id, index->partition_count) : 0;
  // 4-7: an identity seen before is answered; a new one comes back with its partition locked.
  uint32_t probe = engine_stage_identity_probe(engine, id, partition, now, result);
  if (probe != STAGE_IDENTITY_NEW) return probe;
  PartitionSlab* pslab = &index->slabs[partition];
  HotRingSlot* hot = hot_slot_for(engine, id);
  // 8: recorded upstream rejections and amounts below 1.
  int64_t amount = int64_t(req.amount);
  // An amount that turns negative as i64 falls under the same test as 0.
  if ((req.flags & TRANSFER_FLAG_REJECTION_REASON) != 0 || amount < 1) {
    partition_unlock(pslab);
    uint32_t code = (req.flags & TRANSFER_FLAG_REJECTION_REASON) != 0 ? ERR_UPSTREAM_REJECTED : ERR_LIMIT;
    return stage_reject(engine, &req, partition, code, nullptr, nullptr, id, now, result, rejection);
  }
  // 9: the accounts, under their slab locks.
  AccountKey dkey = engine_key_from_id(req.debit_account_id, req.ledger_id, req.currency_id);
  AccountKey ckey = engine_key_from_id(req.credit_account_id, req.ledger_id, req.currency_id);
  AccountDirectory* dir = &engine->accounts;
  uint32_t dslab = ledger_account_slab_id(dir, &dkey);
  uint32_t cslab = ledger_account_slab_id(dir, &ckey);
  ledger_account_slabs_lock(dir, dslab, cslab);
  AccountRecord* debit = ledger_account_cache_find_debit(cache, ledger_account_slab_at(dir, dslab), &dkey);
  AccountRecord* credit = ledger_account_cache_find_credit(cache, ledger_account_slab_at(dir, cslab), &ckey);
  uint32_t code = OK;
  if (debit == nullptr || credit == nullptr) code = ERR_NOT_FOUND;
  // 10-14: registries, then the accounts' state and limits.
  if (code == OK) code = engine_admit_registry(engine, &req);
  if (code == OK) code = engine_admit_source(engine, req.ledger_id, req.source_id);
  if (code == OK) code = account_checks(engine, req, debit, credit, own, amount);
  // 15: room for the uncommitted effects.
  if (code == OK) {
    AccountRecord* both[2] = {debit, credit};
    // Room is taken before any balance changes, so a failure here needs no undo and the later
    // recording has its space. A transfer from an account to itself reserves for one record, not
    // two.
    if (ledger_account_unc_reserve(dir, both, debit == credit ? 1 : 2) != 0) {
      counters.unc_reserve_failed.fetch_add(1, std::memory_order_relaxed);
      code = ERR_CAPACITY;
    }
  }
  if (code != OK) {
    // The locks are dropped before the refusal path because it claims the identity in the
    // partition and copies account images by itself.
    ledger_account_slabs_unlock(dir, dslab, cslab);
    partition_unlock(pslab);
    return stage_reject(engine, &req, partition, code, debit, credit, id, now, result, rejection);
  }
  // 16: apply.
  rec_put_i64(debit, AccountRecord::DEBITS_POSTED, rec_get_i64(debit, AccountRecord::DEBITS_POSTED) + amount);
  rec_put_i64(credit, AccountRecord::CREDITS_POSTED, rec_get_i64(credit, AccountRecord::CREDITS_POSTED) + amount);
  engine_apply_tier_sums(engine, debit, credit, req.ledger_id, req.currency_id, amount, false);
  // 17: admit the identity with phase 4.
  partition_admission_prior(index, id, partition, &stage->prior);
  if (partition_insert(index, id, partition, 0, PHASE_COMMITTING, 0, 0, 0, 0, 0) != 0) {
    // Only balances and tier sums have changed so far. The hot ring and the uncommitted effects
    // come later, so this path has nothing to reverse there.
    LedgerStatus undo = ledger_posted_undo_transfer_i64(debit, credit, amount);
    if (undo != OK) {
      // With the undo failed, the balances no longer match any known state. The engine is halted
      // after the locks are released, and no rejection is claimed.
      ledger_account_slabs_unlock(dir, dslab, cslab);
      partition_unlock(pslab);
      engine_halt_fmt(engine, "core", "posted_undo_failed", "[transfer] posted undo failed status=%d; engine halted",
                      int(undo));
      memcpy(result->identity, id, 32);
      return ERR_CORRUPTION;
    }
    engine_apply_tier_sums(engine, debit, credit, req.ledger_id, req.currency_id, amount, true);
    ledger_account_slabs_unlock(dir, dslab, cslab);
    partition_unlock(pslab);
    return stage_reject(engine, &req, partition, ERR_CAPACITY, debit, credit, id, now, result, rejection);
  }
  // 18: the hot ring takes this identity, in flight.
  uint64_t stamp = now;
  if (hot != nullptr) {
    hot_lock(hot);
    // The slot is taken over whatever identity it held. Another identity may do the same to this
    // one later, which is why finalizing and unstaging compare the id again.
    memcpy(hot->id, id, 32);
    hot->status = 0;
    hot->state = HOT_RING_LIVE;
    hot->phase = PHASE_COMMITTING;
    hot->seq = 0;
    hot->frame_index = 0;
    hot->partition = partition;
    hot->deadline = hot_deadline(engine, stamp);
    hot_unlock(hot);
  }
  // 19: result and stage.
  ledger_account_snapshot(&result->debit, debit);
  ledger_account_snapshot(&result->credit, credit);
  memcpy(result->identity, id, 32);
  result->phase = PHASE_POSTED;
  result->status = OK;
  result->seq = 0;
  result->timestamp = stamp;
  stage->request = req;
  memcpy(stage->identity, id, 32);
  stage->partition = partition;
  stage->debit_slab = dslab;
  stage->credit_slab = cslab;
  stage->debit = debit;
  stage->credit = credit;
  stage->hot_slot = hot;
  stage->stamp = stamp;
  stage->settled = 0;
  stage->staged = 1;
  // 20: uncommitted effects and the frame's own sums.
  UncommittedDelta dd = debit_delta(amount);
  UncommittedDelta cd = credit_delta(amount);
  // The effects are recorded under the same slab locks as the balance change, so nobody holding
  // those locks sees the new balance without its matching delta.
  if (ledger_account_unc_add(dir, debit, &dd) != 0 || ledger_account_unc_add(dir, credit, &cd) != 0) {
    engine_unc_note_anomaly(engine, "record_without_reserve");
  }
  // Recorded only after the item passed its own checks, so an item does not count towards its own
  // limits. Later items of the frame may spend the credit or refill the debited room.
  FrameOwnEntry* down = engine_frame_own_slot(own, debit, 1);
  if (down != nullptr) down->debits += amount;
  FrameOwnEntry* cown = engine_frame_own_slot(own, credit, 1);
  if (cown != nullptr) cown->credits += amount;
  ledger_account_slabs_unlock(dir, dslab, cslab);
  partition_unlock(pslab);
  return OK;
}

namespace {

// One round of hints for an identity's partition lookup.
void partition_hint(PartitionIndex* index, const uint8_t* identity, uint32_t partition, uint32_t round) {
  if (index->slabs == nullptr) return;
  if (round == ENGINE_PREFETCH_HEADERS) {
    partition_prefetch_slab(index, partition);
  } else if (round == ENGINE_PREFETCH_SLOTS) {
    partition_prefetch_sprig(index, identity, partition);
  } else {
    partition_prefetch(index, identity, partition);
  }
}

// One round of hints for an account id's lookup.
void account_hint(AccountDirectory* dir, const uint8_t* account_id, uint32_t round) {
  uint64_t lo = get_u64le(account_id), hi = get_u64le(account_id + 8);
  if (round == ENGINE_PREFETCH_HEADERS) {
    ledger_account_prefetch_slab(dir, lo, hi);
  } else if (round == ENGINE_PREFETCH_SLOTS) {
    ledger_account_prefetch(dir, lo, hi);
  } else {
    ledger_account_prefetch_record(dir, lo, hi);
  }
}

}  // namespace

void engine_stage_prefetch(LedgerEngine* engine, const TransferRequest* request, const uint8_t* identity,
                           uint32_t round) {
  account_hint(&engine->accounts, request->debit_account_id, round);
  account_hint(&engine->accounts, request->credit_account_id, round);
  // Without a derived identity only the accounts can be hinted, since both the hot slot and the
  // partition are chosen from it.
  if (identity == nullptr) return;
  if (round == ENGINE_PREFETCH_ENTRIES) {
    HotRingSlot* hot = hot_slot_for(engine, identity);
    if (hot != nullptr) __builtin_prefetch(hot, 1, 3);
  }
  PartitionIndex* index = &engine->partition_index;
  partition_hint(index, identity,
                 index->slabs != nullptr ? partition_id_from_digest(identity, index->partition_count) : 0, round);
}

void engine_settle_prefetch(const SinglePhaseStage* stage) {
  if (stage->staged == 0) return;
  const uint8_t* d = stage->debit->bytes;
  const uint8_t* c = stage->credit->bytes;
  // Two 64-byte steps per record are requested for writing, ahead of the settle that updates and
  // copies the record.
  __builtin_prefetch(d, 1, 3);
  __builtin_prefetch(d + 64, 1, 3);
  __builtin_prefetch(c, 1, 3);
  __builtin_prefetch(c + 64, 1, 3);
}

void engine_finalize_prefetch(LedgerEngine* engine, const SinglePhaseStage* stage, uint32_t round) {
  if (stage->staged == 0) return;
  if (round == ENGINE_PREFETCH_ENTRIES && stage->hot_slot != nullptr) __builtin_prefetch(stage->hot_slot, 1, 3);
  partition_hint(&engine->partition_index, stage->identity, stage->partition, round);
}

void engine_settle_single_phase(LedgerEngine* engine, SinglePhaseStage* stage) {
  // The settled flag makes a second call harmless: repeating the work would retire effects that
  // are already gone and bump the sequences again.
  if (engine == nullptr || stage == nullptr || stage->staged == 0 || stage->settled != 0) return;
  AccountDirectory* dir = &engine->accounts;
  ledger_account_slabs_lock(dir, stage->debit_slab, stage->credit_slab);
  // Retiring comes before the copies so that each image includes this item. If an account has 100
  // debited durably and items of 10 and 20 staged, the record reads 130; settling the first yields
  // an image of 110 and settling the second 130.
  retire_effects(engine, stage->debit, stage->credit, int64_t(stage->request.amount));
  stage->debit_seq = engine_seq_bump(engine, stage->debit, SITE_LEADER_SINGLE_PHASE);
  // When both sides are one account, its sequence is bumped once and shared.
  stage->credit_seq = stage->credit == stage->debit ? stage->debit_seq
                                                    : engine_seq_bump(engine, stage->credit, SITE_LEADER_SINGLE_PHASE);
  // The frame's later items are still uncommitted effects and its earlier ones are not: each image holds exactly
  // the frame's items up to this one.
  ledger_account_durable_copy(dir, stage->debit, &stage->debit_after);
  ledger_account_durable_copy(dir, stage->credit, &stage->credit_after);
  ledger_account_slabs_unlock(dir, stage->debit_slab, stage->credit_slab);
  stage->settled = 1;
}

namespace {

// The finalize of a staged item whose partition lock the caller has just taken; the lock is released here.
void finalize_locked(LedgerEngine* engine, SinglePhaseStage* stage, uint64_t seq, uint64_t location,
                     TransferResult* result, PartitionSlab* pslab) {
  PartitionIndex* index = &engine->partition_index;
  uint32_t position = stage->request.item_index;
  PartitionEntry* e = partition_probe(index, stage->identity, stage->partition);
  // The entry must still be in the committing phase set by staging; a missing entry or another
  // phase means the index disagrees with the durable frame.
  bool ok = e != nullptr && e->phase == PHASE_COMMITTING &&
            engine_terminal_identity_finalize(engine, e, stage->identity, seq, int32_t(position), PHASE_POSTED) == 0;
  if (ok) {
    e->kind = 0;
    // A location of 0 means none was given, and the entry keeps the one it has.
    if (location != 0) e->location = location;
  }
  partition_unlock(pslab);
  // The transfer is already durable, so it is not undone. The engine halts, but the function
  // carries on so the accounts are settled and the result reports ERR_CORRUPTION.
  if (!ok) {
    engine_halt_fmt(engine, "core", "transfer_phase_finalize_failed",
                    "[transfer] durable transfer but partition phase finalize failed expected=%u final=%u; engine "
                    "halted",
                    unsigned(PHASE_COMMITTING), unsigned(PHASE_POSTED));
  }
  // Settled in the frame's turn; a stage that skipped it (never expected) settles here so nothing is left uncommitted.
  if (stage->settled == 0) engine_settle_single_phase(engine, stage);
  if (result != nullptr) {
    ledger_account_snapshot(&result->debit, &stage->debit_after);
    ledger_account_snapshot(&result->credit, &stage->credit_after);
  }
  HotRingSlot* hot = stage->hot_slot;
  if (hot != nullptr) {
    hot_lock(hot);
    // If another identity has taken the slot since staging, it is left alone; the partition entry
    // still answers for this transfer.
    if (hot->state == HOT_RING_LIVE && memcmp(hot->id, stage->identity, 32) == 0) {
      hot->phase = PHASE_POSTED;
      hot->seq = seq;
      hot->frame_index = position;
    }
    hot_unlock(hot);
  }
  if (result != nullptr) {
    memcpy(result->identity, stage->identity, 32);
    result->phase = PHASE_POSTED;
    result->status = ok ? OK : ERR_CORRUPTION;
    result->seq = int64_t(seq);
    result->timestamp = stage->stamp;
    result->frame_index = position;
  }
}

}  // namespace

void engine_finalize_single_phase(LedgerEngine* engine, SinglePhaseStage* stage, uint64_t seq, uint64_t location,
                                  TransferResult* result) {
  if (engine == nullptr || stage == nullptr || stage->staged == 0) return;
  PartitionSlab* pslab = &engine->partition_index.slabs[stage->partition];
  partition_lock(pslab);
  finalize_locked(engine, stage, seq, location, result, pslab);
}

bool engine_finalize_single_phase_try(LedgerEngine* engine, SinglePhaseStage* stage, uint64_t seq, uint64_t location,
                                      TransferResult* result) {
  if (engine == nullptr || stage == nullptr || stage->staged == 0) return true;
  PartitionSlab* pslab = &engine->partition_index.slabs[stage->partition];
  // A busy partition returns false before anything has changed, so the caller can work on other
  // items and try this one again. True also covers a stage with nothing to finalize, in which case
  // the result is not written.
  if (!partition_try_lock(pslab)) return false;
  finalize_locked(engine, stage, seq, location, result, pslab);
  return true;
}

// Reverses a staged item whose frame failed. It must not follow a settle, which has already
// retired the effects that this call retires.
void engine_unstage_single_phase(LedgerEngine* engine, SinglePhaseStage* stage) {
  if (engine == nullptr || stage == nullptr || stage->staged == 0) return;
  PartitionIndex* index = &engine->partition_index;
  PartitionSlab* pslab = &index->slabs[stage->partition];
  AccountDirectory* dir = &engine->accounts;
  int64_t amount = int64_t(stage->request.amount);
  partition_lock(pslab);
  ledger_account_slabs_lock(dir, stage->debit_slab, stage->credit_slab);
  LedgerStatus undo = ledger_posted_undo_transfer_i64(stage->debit, stage->credit, amount);
  // Effects and tier sums are reversed only once the balances are back, all under the slab locks,
  // so the three stay consistent with each other.
  if (undo == OK) {
    retire_effects(engine, stage->debit, stage->credit, amount);
    engine_apply_tier_sums(engine, stage->debit, stage->credit, stage->request.ledger_id, stage->request.currency_id,
                           amount, true);
  }
  ledger_account_slabs_unlock(dir, stage->debit_slab, stage->credit_slab);
  // On failure the identity stays in flight in the index and the stage stays marked as staged,
  // because the engine is halted with the balances unresolved.
  if (undo != OK) {
    partition_unlock(pslab);
    engine_halt_fmt(engine, "core", "posted_undo_failed", "[transfer] posted undo failed status=%d; engine halted",
                    int(undo));
    return;
  }
  partition_undo_admission(index, stage->identity, stage->partition, &stage->prior);
  HotRingSlot* hot = stage->hot_slot;
  if (hot != nullptr) {
    hot_lock(hot);
    // The slot is emptied, not given back to its previous identity; that one is still found
    // through the partition index. This happens before the partition unlock, since a resubmission
    // of the same identity could otherwise fill the slot and have its fresh state wiped by a
    // matching id.
    if (hot->state == HOT_RING_LIVE && memcmp(hot->id, stage->identity, 32) == 0) {
      memset(hot->id, 0, 32);
      hot->state = HOT_RING_EMPTY;
      hot->phase = 0;
      hot->seq = 0;
      hot->deadline = 0;
    }
    hot_unlock(hot);
  }
  partition_unlock(pslab);
  // Clearing the flag turns later settle, finalize or unstage calls on this stage into no-ops.
  stage->staged = 0;
}
