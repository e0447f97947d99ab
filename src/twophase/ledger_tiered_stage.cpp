// Tiered two-phase groups: staging a tiered reserve, commit or rollback (four accounts, two debit legs) into the
// open group, writing the group as one kind -3 frame per lane, settling every durable item in its frame's turn, and
// reverting every item whose frame failed, last first.
// Invariant: a reserve holds both debit legs at staging and a commit moves all four legs at staging, each recorded
// as uncommitted effects until durable; a rollback's release touches the live accounts only once durable.
// Lock order: partition, then the four accounts' slabs ascending (one set), then the hold index or a hot-ring byte.
// Called by the tiered batch loop (ledger_tiered_batch.cpp) and the tiered slow path (the finalize).
#include <string.h>

#include <memory>
#include <new>
#include <shared_mutex>

#include "engine/ledger_engine_admission.h"
#include "engine/ledger_engine_replica_apply.h"
#include "foundation/ledger_clock.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_hlc.h"
#include "foundation/ledger_log.h"
#include "query/ledger_query_append.h"
#include "twophase/ledger_engine_twopc.h"
#include "twophase/ledger_multileg.h"
#include "twophase/ledger_twopc_internal.h"
#include "wal/ledger_wal_record.h"
#include "wal/wal.h"

namespace {

// A zeroed stage would name hot-ring slot 0, which is a real index, so both staging functions
// store this value before their first gate.
constexpr uint32_t NO_HOT_SLOT = UINT32_MAX;
// Leg order is fixed through the arrays here: 0 position debit, 1 position credit, 2 settlement
// debit, 3 settlement credit. So an even leg is a debit, and a leg below 2 belongs to the position
// tier.
constexpr uint32_t LEGS = 4;
// Sizes the per-lane stack arrays in engine_submit_tiered_2pc_group, which clamps the log's lane
// count to this before indexing them.
constexpr uint32_t MAX_LANES = 16;

AccountDirectory* dir_of(LedgerEngine* engine) { return &engine->accounts; }

bool tiered_enabled(const LedgerEngine* engine) { return engine->config.tiered_transfers != 0; }

// A tiered leg's flags: single-phase bit clear, tiered bit set.
uint8_t tiered_flags(uint8_t flags) { return uint8_t((flags & 0xF3) | TRANSFER_FLAG_TIERED); }

bool is_debit_leg(uint32_t leg) { return leg == 0 || leg == 2; }

// The two legs of a tier share one amount: legs 0 and 1 take the position amount, legs 2 and 3 the
// settlement amount.
int64_t leg_amount(const TieredGroupSlot* s, uint32_t leg) {
  return int64_t(leg < 2 ? s->position.amount : s->settlement.amount);
}

// The leg's account key: position legs from the position request, settlement legs from the settlement one.
AccountKey leg_key(const TieredGroupSlot* s, uint32_t leg) {
  const TransferRequest& r = leg < 2 ? s->position : s->settlement;
  return engine_key_from_id(leg % 2 == 0 ? r.debit_account_id : r.credit_account_id, r.ledger_id, r.currency_id);
}

// The stage's slab set, sorted ascending without repeats; how many.
uint32_t stage_slab_set(LedgerEngine* engine, const TieredGroupSlot* s, uint32_t sids[LEGS]) {
  // Accounts may share a slab, and locking it twice would block this thread on itself, so repeats
  // are dropped after sorting. Slabs 9, 4, 9, 2 become 2, 4, 9 with a count of 3.
  for (uint32_t k = 0; k < LEGS; k++) {
    AccountKey key = leg_key(s, k);
    sids[k] = ledger_account_slab_id(dir_of(engine), &key);
  }
  return sort_dedup_sids(sids, LEGS);
}

// The four accounts into s->accounts (slab locks held); true when all are found.
bool find_accounts(LedgerEngine* engine, TieredGroupSlot* s) {
  // A missing leg leaves null in its place and the search goes on, so a refused reserve can still
  // snapshot the accounts that were found. Pointers are looked up afresh because a revert runs
  // after the staging locks were dropped.
  bool all = true;
  for (uint32_t k = 0; k < LEGS; k++) {
    AccountKey key = leg_key(s, k);
    AccountSlab* slab = ledger_account_slab_at(dir_of(engine), ledger_account_slab_id(dir_of(engine), &key));
    s->accounts[k] = slab != nullptr ? ledger_account_slab_find(slab, &key) : nullptr;
    all &= s->accounts[k] != nullptr;
  }
  return all;
}

// The stage's four legs, built from its pair, with its account pointers.
void stage_refs(const TieredGroupSlot* s, MultilegLegRef refs[LEGS]) {
  // Needs s->accounts filled by find_accounts first; the refs carry those pointers into the
  // balance functions.
  MultilegTransfer transfer;
  engine_build_tiered_multileg_from_pair_reqs(&s->position, &s->settlement, &transfer);
  engine_fill_tiered_leg_refs(&transfer, s->accounts, refs);
}

void set_answers(TieredTransferResult* r, const AccountRecord after[LEGS]) {
  ledger_account_snapshot(&r->debit_position, &after[0]);
  ledger_account_snapshot(&r->credit_position, &after[1]);
  ledger_account_snapshot(&r->debit_settlement, &after[2]);
  ledger_account_snapshot(&r->credit_settlement, &after[3]);
}

// A plain answer (identity probe, no-entry answer) carried into the tiered result.
void take_plain_answer(TieredTransferResult* r, const TransferResult& plain, const uint8_t id[32]) {
  // Only the identity, phase, status and log position are carried over. The four balance snapshots
  // of the tiered result are left as they were.
  memcpy(r->identity, id, 32);
  r->phase = plain.phase;
  r->status = plain.status;
  r->seq = plain.seq;
  r->frame_index = plain.frame_index;
  r->timestamp = plain.timestamp;
}

// Sets the status in both places a caller reads it, the work and its result, and returns
// STAGE_ANSWERED so a staging function can return this call directly. The id is null when a gate
// refuses before the identity is derived.
int answer(ApplyWork* work, const uint8_t id[32], uint32_t status) {
  if (id != nullptr) memcpy(work->tiered_result.identity, id, 32);
  work->tiered_result.status = status;
  work->status = status;
  return STAGE_ANSWERED;
}

int answer_phase(ApplyWork* work, const uint8_t id[32], uint32_t status, uint8_t phase, uint64_t seq,
                 uint32_t frame_index) {
  TieredTransferResult* r = &work->tiered_result;
  r->phase = phase;
  r->seq = int64_t(seq);
  r->frame_index = frame_index;
  return answer(work, id, status);
}

uint32_t hot_index_of(LedgerEngine* engine, const HotRingSlot* h) {
  return h == nullptr ? NO_HOT_SLOT : uint32_t(h - engine->write.hot_ring.slots);
}

// Byte room of a payload of len bytes: OK, ERR_CAPACITY (never fits) or STAGE_NO_ROOM as a negative marker.
constexpr int ROOM_FITS = 0;
constexpr int ROOM_NEVER = 1;
constexpr int ROOM_FULL = 2;
// An item costs its payload plus 2 bytes, the same sum the batch loop adds to its running total.
// With a budget of 1000 and 900 bytes used, a payload of 120 needs 1022 in total and is ROOM_FULL,
// so it can open the next group; a payload of 999 needs 1001 alone and is ROOM_NEVER. An empty
// group never answers ROOM_FULL.
int byte_room(uint64_t len, uint64_t group_bytes, uint64_t budget) {
  if (len > 0xFFFF || len + 2 > budget) return ROOM_NEVER;
  if (group_bytes != 0 && group_bytes + len + 2 > budget) return ROOM_FULL;
  return ROOM_FITS;
}

// The effects a stage registers at staging (retire = 0) or takes back (retire = 1); false when one was missing.
bool stage_effects(LedgerEngine* engine, const TieredGroupSlot* s, int retire) {
  // The delta is computed from the stage's kind and amounts both times, so a retire matches what
  // was added. A failure on one leg is remembered and the other legs still get their turn. A
  // rollback has no effects here, because its release stays off the live balances until the frame
  // is durable.
  bool missing = false;
  for (uint32_t k = 0; k < LEGS; k++) {
    if (s->accounts[k] == nullptr) continue;
    int64_t a = leg_amount(s, k);
    UncommittedDelta d{};
    if (s->kind == APPLY_WORK_TIERED_RESERVE) {
      // A reserve touches the two debit legs; the credit legs first move at the commit.
      if (!is_debit_leg(k)) continue;
      d = twopc_reserve_delta(a);
    } else if (s->kind == APPLY_WORK_TIERED_COMMIT) {
      d = is_debit_leg(k) ? twopc_commit_debit_delta(a) : twopc_commit_credit_delta(a);
    } else {
      continue;
    }
    int rc = retire != 0 ? ledger_account_unc_retire(dir_of(engine), s->accounts[k], &d)
                         : ledger_account_unc_add(dir_of(engine), s->accounts[k], &d);
    missing |= rc != 0;
  }
  return !missing;
}

// The phase a failed item reports. For a commit or rollback, entry_phase was saved after the entry
// had passed the PENDING check, so it names the state the revert restores.
uint8_t reverted_phase(const TieredGroupSlot* s) {
  return s->kind == APPLY_WORK_TIERED_RESERVE ? PHASE_PENDING : s->entry_phase;
}

// Reverts stages [0, n) last first and answers each with status.
void revert_and_answer_all(LedgerEngine* engine, TieredGroupSlot* stages, uint32_t n, uint32_t status) {
  // A later stage took its saved images after the earlier ones had made their changes, so putting
  // them back in reverse ends at the state before the group. The loop tests before it decrements:
  // n = 3 visits 2, 1, 0, and n = 0 visits none.
  for (uint32_t i = n; i-- > 0;) {
    TieredGroupSlot* s = &stages[i];
    engine_revert_tiered_stage(engine, s);
    answer_phase(s->work, s->identity, status, reverted_phase(s), 0, 0);
  }
  // Completion waits for a pass of its own, so whoever waits on one item resumes when the whole
  // group has been undone.
  for (uint32_t i = 0; i < n; i++)
    engine_complete_apply_work(stages[i].work);
}

}  // namespace

// The slow_path choice goes to commits and rollbacks alone; staging a reserve never answers
// STAGE_SLOW_PATH.
int engine_stage_tiered_2pc_work_ex(LedgerEngine* engine, ApplyWork* work, TieredGroupSlot* stage, uint64_t group_bytes,
                                    uint64_t budget, int slow_path) {
  if (work == nullptr || stage == nullptr) return STAGE_ANSWERED;
  switch (work->kind) {
    case APPLY_WORK_TIERED_RESERVE:
      return engine_stage_tiered_reserve_work(engine, work, stage, group_bytes, budget);
    case APPLY_WORK_TIERED_COMMIT:
    case APPLY_WORK_TIERED_ROLLBACK:
      return engine_stage_tiered_commit_rollback_work(engine, work, stage, group_bytes, budget, slow_path);
    default:
      return STAGE_ANSWERED;
  }
}

// Checks that need no lock come first, then the partition is locked by the identity probe, then
// the account slabs. Balances, hold and identity entry follow in that order, and a step that fails
// undoes the ones before it in reverse. STAGE_NO_ROOM is answered before any lock or change, so
// the batch loop can stage the same work again in the next group.
int engine_stage_tiered_reserve_work(LedgerEngine* engine, ApplyWork* work, TieredGroupSlot* stage,
                                     uint64_t group_bytes, uint64_t budget) {
  if (work == nullptr || stage == nullptr) return STAGE_ANSWERED;
  // The flags that steer a revert, balances_moved, effects_registered and deferred_release, must
  // start at zero, since the slot may hold an item of an earlier group.
  memset(stage, 0, sizeof(*stage));
  stage->work = work;
  stage->kind = APPLY_WORK_TIERED_RESERVE;
  stage->record_phase = PHASE_PENDING;
  stage->started = ledger_mono_ns();
  stage->hot_slot = NO_HOT_SLOT;
  const TieredTransferRequest& tr = work->tiered_request;
  TieredTransferResult* result = &work->tiered_result;
  // Gates, then the reason flag and the transaction id.
  LedgerStatus st = engine_admit_live(engine);
  // The gates are chained on st, so the first one to fail decides the answer and the later ones do
  // not run.
  if (st == OK && (!tiered_enabled(engine) || tr.ledger_id < 1 || tr.ledger_id > ACCOUNT_LEDGER_MAX_CLIENT)) {
    st = ERR_CONFIG;
  }
  if (st == OK) st = engine_admit_reject_frame(tr.flags, tr.reason, 0);
  if (st == OK) st = engine_admit_frame(engine, tr.ledger_id, tr.txn_id, tr.txn_id_len, nullptr);
  if (st != OK) return answer(work, nullptr, st);
  // 2: identity and partition.
  uint8_t* id = stage->identity;
  // The identity comes from the source, ledger, currency and transaction id, not from the amount
  // or the accounts. A request repeated with the same four therefore meets its first attempt at
  // the identity probe below.
  derive_key(id, engine, tr.source_id, tr.ledger_id, tr.currency_id, tr.txn_id, tr.txn_id_len);
  memcpy(stage->probe_key, id, 32);
  PartitionIndex* index = &engine->partition_index;
  if (index->slabs == nullptr) return answer(work, id, ERR_CONFIG);
  uint32_t partition = partition_id_from_digest(id, index->partition_count);
  stage->partition = partition;
  // 3: the pair and a trial payload for the byte room.
  ledger_fill_position_req_from_tiered(&tr, &stage->position);
  ledger_fill_settlement_req_from_tiered(&tr, &stage->settlement);
  stage->position.flags = tiered_flags(stage->position.flags);
  stage->settlement.flags = tiered_flags(stage->settlement.flags);
  uint32_t len = 0;
  // Packed with a zero stamp, and before the deadline is known, just to learn the length. The
  // payload that goes to the log is packed again at the end with both filled in.
  if (engine_pack_tiered_2pc_payload(&stage->position, &stage->settlement, PHASE_PENDING, 0, 0, stage->payload, id,
                                     sizeof(stage->payload), &len) != 0) {
    return answer(work, id, ERR_CONFIG);
  }
  int room = byte_room(len, group_bytes, budget);
  if (room == ROOM_NEVER) return answer(work, id, ERR_CAPACITY);
  if (room == ROOM_FULL) return STAGE_NO_ROOM;
  // 4-6: an identity seen before is answered; a new one comes back with its partition locked.
  TransferResult probe_answer{};
  uint32_t probe = engine_stage_identity_probe(engine, id, partition, engine_hlc_now(engine), &probe_answer);
  if (probe != STAGE_IDENTITY_NEW) {
    take_plain_answer(result, probe_answer, id);
    return answer(work, id, probe);
  }
  // The partition lock is held from here on, taken inside the probe, so each return below has to
  // release it.
  PartitionSlab* pslab = &index->slabs[partition];
  // A refusal recorded durably once no lock is held; snapshots in leg order, null when unknown.
  auto refuse_durably = [&](uint32_t code, const AccountRecord* const* snapshots) {
    // This writes to the log and must run after the partition and slab locks are released. If the
    // refusal cannot be recorded, the caller gets the recording's status instead of the refusal
    // code.
    LedgerStatus recorded =
        engine_record_rejected_tiered_transfer(engine, &tr, id, partition, PHASE_VOIDED, code, snapshots, result);
    return answer(work, id, recorded != OK ? recorded : code);
  };
  // 7: the two tiers name four distinct accounts.
  const uint8_t* dp = tr.debit_position_account_id;
  const uint8_t* cp = tr.credit_position_account_id;
  const uint8_t* ds = tr.debit_settlement_account_id;
  const uint8_t* cs = tr.credit_settlement_account_id;
  // The four comparisons run across the tiers. A debit and credit account that are equal within
  // one tier are not caught here.
  if (memcmp(dp, ds, 16) == 0 || memcmp(dp, cs, 16) == 0 || memcmp(cp, ds, 16) == 0 || memcmp(cp, cs, 16) == 0) {
    partition_unlock(pslab);
    return refuse_durably(ERR_CONFIG, nullptr);
  }
  // 8-9: the accounts under their slab locks, then the multi-leg checks with the debit limits.
  AccountDirectory* dir = dir_of(engine);
  uint32_t sids[LEGS];
  uint32_t nsids = stage_slab_set(engine, stage, sids);
  acct_n_slabs_lock(dir, sids, nsids);
  bool all = find_accounts(engine, stage);
  MultilegTransfer transfer;
  MultilegLegRef refs[LEGS];
  // A missing account skips the multi-leg checks, because the refs built for them need four valid
  // pointers.
  uint32_t code = all ? OK : ERR_NOT_FOUND;
  if (code == OK) {
    engine_build_tiered_multileg_create(&tr, &transfer);
    engine_fill_tiered_leg_refs(&transfer, stage->accounts, refs);
    code = engine_validate_multileg_locked(engine, &transfer, refs, LEGS, 1);
  }
  if (code != OK) {
    // Copies, since the refusal is recorded after the slab locks are gone, when the accounts may
    // move again. They live until the return, so the snapshot pointers stay valid through the
    // recording.
    AccountRecord copies[LEGS];
    const AccountRecord* snapshots[LEGS] = {};
    for (uint32_t k = 0; k < LEGS; k++) {
      if (stage->accounts[k] == nullptr) continue;
      ledger_account_durable_copy(dir, stage->accounts[k], &copies[k]);
      snapshots[k] = &copies[k];
    }
    acct_n_slabs_unlock(dir, sids, nsids);
    partition_unlock(pslab);
    return refuse_durably(code, snapshots);
  }
  // 10: the hold as it was, the stamp and the deadline from the ledger's reservation time to live.
  pc_snapshot(&stage->saved_hold, engine, id);
  // One clock reading serves the deadline, the hold, the payload stamp and the answer's timestamp,
  // so the four agree.
  uint64_t now = engine_hlc_now(engine);
  stage->stamp = now;
  uint64_t ttl_ns = 0;
  ledger_directory_lock(&engine->ledgers);
  const LedgerRecord* ledger = ledger_directory_get_locked(&engine->ledgers, tr.ledger_id);
  if (ledger != nullptr) ttl_ns = ledger->reserve_ttl_ns;
  ledger_directory_unlock(&engine->ledgers);
  // A deadline of zero means none: the expiry check at commit or rollback skips it. That is the
  // result for an unknown ledger, for a time to live of zero, and when adding the duration to the
  // clock value fails.
  uint64_t deadline = 0;
  if (ttl_ns != 0 && ledger_hlc_add_duration_ns(now, ttl_ns, &deadline) != 0) deadline = 0;
  // 11: the hot ring takes the identity, reserving.
  HotRingSlot* hot = engine_hot_ring_slot_for(&engine->write.hot_ring, id);
  stage->hot = hot;
  stage->hot_slot = hot_index_of(engine, hot);
  if (hot != nullptr) {
    engine_hot_slot_lock(hot);
    // The old image is saved under the same slot lock that covers the overwrite, so no other
    // writer's change can fall between them and be lost on a restore.
    engine_hot_image_save(&stage->saved_hot, hot);
    memcpy(hot->id, id, 32);
    hot->status = 0;
    hot->state = HOT_RING_LIVE;
    hot->phase = PHASE_RESERVING;
    hot->seq = 0;
    hot->frame_index = 0;
    hot->deadline = deadline;
    hot->partition = partition;
    engine_hot_slot_unlock(hot);
  }
  // Takes back the hot slot and the two locks, nothing more. The steps after the balance move must
  // undo the balances, and the hold if it was stored, before they call this.
  auto refuse = [&](uint32_t status) {
    engine_restore_hot_slot(engine, stage->hot_slot, &stage->saved_hot, id);
    acct_n_slabs_unlock(dir, sids, nsids);
    partition_unlock(pslab);
    return answer(work, id, status);
  };
  // 12: room for the effects, then both debit legs held.
  for (uint32_t k = 0; k < LEGS; k++)
    stage->before[k] = *stage->accounts[k];
  // Room is secured while nothing has moved yet, so that registering the effects further down does
  // not fail after balances, hold and identity are already in place.
  if (ledger_account_unc_reserve(dir, stage->accounts, LEGS) != 0) {
    engine->write.counters.unc_reserve_failed.fetch_add(1, std::memory_order_relaxed);
    return refuse(ERR_CAPACITY);
  }
  // Raises pending debits on legs 0 and 2. The last argument is the direction: 0 applies the
  // holds, 1 takes them back, as the failure branches below do.
  LedgerStatus held = engine_apply_multileg_pending_debits(refs, LEGS, 0);
  if (held != OK) return refuse(held);
  // Tells engine_revert_tiered_stage that there is a balance step to undo. The failures before the
  // unlock do not go through that function; they undo the balances themselves.
  stage->balances_moved = 1;
  // 13: the hold, with both account pairs.
  LedgerStatus put = pc_put_tiered(engine, dp, cp, ds, cs, id, tr.source_id, tr.ledger_id, tr.currency_id, tr.amount,
                                   stage->position.flags, tr.txn_id, tr.txn_id_len, partition, now);
  if (put != OK) {
    engine_apply_multileg_pending_debits(refs, LEGS, 1);
    return refuse(put);
  }
  // 14: the identity, reserving.
  partition_admission_prior(index, id, partition, &stage->saved_entry);
  // The entry stays RESERVING until the frame settles. A commit or rollback that arrives meanwhile
  // finds a phase other than PENDING and is answered ERR_WRONG_PHASE, so it cannot use a reserve
  // that might still be reverted.
  if (partition_insert(index, id, partition, 0, PHASE_RESERVING, 0, 0, deadline, 0, 0) != 0) {
    pc_del(engine, id);
    engine_apply_multileg_pending_debits(refs, LEGS, 1);
    return refuse(ERR_CAPACITY);
  }
  // 15: the answers so far and the debit legs' effects.
  stage->entry = partition_probe(index, id, partition);
  // Read while the slab locks are held, right after the move. These are provisional balances: once
  // the frame is durable, frame_answers replaces them.
  for (uint32_t k = 0; k < LEGS; k++)
    stage->after[k] = *stage->accounts[k];
  set_answers(result, stage->after);
  result->timestamp = now;
  // Registered before the slab locks are released, so another thread that locks these slabs never
  // sees the moved balances without the effects that mark them uncommitted.
  if (!stage_effects(engine, stage, 0)) engine_unc_note_anomaly(engine, "record_without_reserve");
  stage->effects_registered = 1;
  acct_n_slabs_unlock(dir, sids, nsids);
  partition_unlock(pslab);
  // 16: the payload with the deadline and the stamp.
  stage->position.reservation = deadline;
  // The deadline travels in both halves of the pair, so the logged record carries it and not just
  // the in-memory entry.
  stage->settlement.reservation = deadline;
  len = 0;
  // From here a failure has to go through the revert, because the balances, hold, identity and hot
  // slot have changed. The locks were dropped above, and the revert takes them again.
  if (engine_pack_tiered_2pc_payload(&stage->position, &stage->settlement, PHASE_PENDING, 0, now, stage->payload, id,
                                     sizeof(stage->payload), &len) != 0) {
    engine_revert_tiered_stage(engine, stage);
    return answer(work, id, ERR_CONFIG);
  }
  // The length is checked again because the payload now has its real deadline and stamp. ROOM_FULL
  // ends in ERR_CAPACITY here rather than STAGE_NO_ROOM, as the stage has just been reverted and
  // answered.
  if (byte_room(len, group_bytes, budget) != ROOM_FITS) {
    engine_revert_tiered_stage(engine, stage);
    return answer(work, id, ERR_CAPACITY);
  }
  stage->payload_len = len;
  memcpy(result->identity, id, 32);
  result->phase = PHASE_PENDING;
  result->status = OK;
  // Zero until the frame is durable; the submit then writes the real seq and frame index, or
  // replaces this provisional OK with the failure.
  result->seq = 0;
  work->status = OK;
  return STAGE_STAGED;
}

// Reads the hold, locks the partition, settles the cases that need no balance change, then locks
// the accounts and moves them. With slow_path nonzero, a hold this function cannot settle comes
// back as STAGE_SLOW_PATH with nothing changed; with zero it is answered here.
int engine_stage_tiered_commit_rollback_work(LedgerEngine* engine, ApplyWork* work, TieredGroupSlot* stage,
                                             uint64_t group_bytes, uint64_t budget, int slow_path) {
  if (work == nullptr || stage == nullptr) return STAGE_ANSWERED;
  // 1: the kind and the identity.
  memset(stage, 0, sizeof(*stage));
  stage->work = work;
  stage->kind = work->kind;
  stage->is_commit = work->kind == APPLY_WORK_TIERED_COMMIT ? 1 : 0;
  stage->record_phase = stage->is_commit != 0 ? PHASE_POSTED : PHASE_VOIDED;
  stage->started = ledger_mono_ns();
  stage->hot_slot = NO_HOT_SLOT;
  const uint8_t* id = work->transfer_id;
  memcpy(stage->identity, id, 32);
  memcpy(stage->probe_key, id, 32);
  TieredTransferResult* result = &work->tiered_result;
  LedgerStatus live = engine_admit_live(engine);
  if (live == OK && !tiered_enabled(engine)) live = ERR_CONFIG;
  if (live != OK) return answer(work, id, live);
  PartitionIndex* index = &engine->partition_index;
  if (index->slabs == nullptr) return answer(work, id, ERR_CONFIG);
  // 2: the pair the hold stands for, and the byte room of its payload.
  uint32_t partition = 0;
  // Loaded before the partition lock is taken, so the entry is judged again under the lock below.
  // A failed load is not yet an error: the identity may already be posted, voided or expired, and
  // those answers come first.
  bool loaded = engine_load_tiered_pending_reqs(engine, &stage->position, &stage->settlement, &partition, id) == 0;
  if (loaded) {
    stage->position.flags = tiered_flags(stage->position.flags);
    stage->settlement.flags = tiered_flags(stage->settlement.flags);
    uint32_t len = 0;
    if (engine_pack_tiered_2pc_payload(&stage->position, &stage->settlement, stage->record_phase, 0, 0, stage->payload,
                                       id, sizeof(stage->payload), &len) != 0) {
      return answer(work, id, ERR_CONFIG);
    }
    int room = byte_room(len, group_bytes, budget);
    if (room == ROOM_NEVER) return answer(work, id, ERR_CAPACITY);
    if (room == ROOM_FULL) return STAGE_NO_ROOM;
  }
  // Without a usable partition from the hold, the digest gives it, which keeps the slab index
  // below partition_count.
  if (!loaded || partition >= index->partition_count) {
    partition = partition_id_from_digest(id, index->partition_count);
  }
  stage->partition = partition;
  // 3: no live entry.
  PartitionSlab* pslab = &index->slabs[partition];
  partition_lock(pslab);
  PartitionEntry* e = partition_probe(index, id, partition);
  if (e == nullptr) {
    partition_unlock(pslab);
    // The seq is preset to the last published one, which stands unless the no-entry answer sets
    // its own.
    TransferResult plain{};
    plain.seq = int64_t(engine->published_batch_seq.load(std::memory_order_acquire));
    uint32_t status = engine_2pc_no_entry_answer(engine, stage->is_commit, &plain, id);
    take_plain_answer(result, plain, id);
    return answer(work, id, status);
  }
  // 4: by phase.
  if (e->phase != PHASE_PENDING) {
    // Copied out before the unlock, after which another thread may change the entry. The entry's
    // result field is answered as the frame index.
    uint8_t phase = e->phase;
    uint64_t seq = e->seq;
    uint32_t position = uint32_t(e->result);
    partition_unlock(pslab);
    // Committing a POSTED transfer, or rolling back a VOIDED one, is a duplicate and gets the
    // first outcome's seq. Rolling back a POSTED one is ERR_WRONG_PHASE, and so is an operation on
    // one still COMMITTING or ROLLING_BACK.
    if (phase == stage->record_phase) {
      engine->write.counters.duplicates_total.fetch_add(1, std::memory_order_relaxed);
      return answer_phase(work, id, OK_DUPLICATE, phase, seq, position);
    }
    if (phase == PHASE_EXPIRED) return answer_phase(work, id, ERR_RESERVE_EXPIRED, PHASE_EXPIRED, seq, position);
    return answer(work, id, ERR_WRONG_PHASE);
  }
  // 5: a hold that cannot be settled in a group goes alone; one past its deadline has expired.
  if (slow_path != 0 && !loaded) {
    // The entry is PENDING but its pair could not be loaded, so there are no accounts or amounts
    // to build a group item from.
    partition_unlock(pslab);
    return STAGE_SLOW_PATH;
  }
  uint64_t now = engine_hlc_now(engine);
  // A deadline equal to the clock has expired: with a deadline of 500 the operation goes ahead at
  // 499 and is refused at 500.
  if (e->deadline != 0 && e->deadline <= now) {
    partition_unlock(pslab);
    // While the engine's threads run, the expiry is just reported and no balance is touched.
    // Otherwise the slow path is asked to record it.
    if (slow_path == 0 || engine->threads.running.load(std::memory_order_acquire) != 0) {
      return answer_phase(work, id, ERR_RESERVE_EXPIRED, PHASE_EXPIRED, 0, 0);
    }
    return STAGE_SLOW_PATH;
  }
  // 6: nothing to settle from.
  if (!loaded) {
    partition_unlock(pslab);
    return answer(work, id, ERR_NOT_FOUND);
  }
  // 7: the four accounts and the transition's checks.
  stage->saved_entry = *e;
  // The entry is saved whole before its phase and deadline are overwritten; a revert copies it
  // back as it stands.
  stage->entry_phase = e->phase;
  stage->entry = e;
  AccountDirectory* dir = dir_of(engine);
  uint32_t sids[LEGS];
  uint32_t nsids = stage_slab_set(engine, stage, sids);
  acct_n_slabs_lock(dir, sids, nsids);
  // Undoes nothing itself, so it fits the checks made before the transition and the branch that
  // has already put balances and entry back.
  auto refuse = [&](uint32_t status) {
    acct_n_slabs_unlock(dir, sids, nsids);
    partition_unlock(pslab);
    return answer(work, id, status);
  };
  if (!find_accounts(engine, stage)) return refuse(ERR_NOT_FOUND);
  MultilegTransfer transfer;
  MultilegLegRef refs[LEGS];
  engine_build_tiered_multileg_from_pair_reqs(&stage->position, &stage->settlement, &transfer);
  engine_fill_tiered_leg_refs(&transfer, stage->accounts, refs);
  LedgerStatus code = engine_validate_multileg_pending_transition_locked(&transfer, refs, LEGS, stage->is_commit);
  if (code != OK) return refuse(code);
  // 8: what a revert puts back.
  pc_snapshot(&stage->saved_hold, engine, id);
  HotRingSlot* hot = engine_hot_ring_slot_for(&engine->write.hot_ring, id);
  stage->hot = hot;
  stage->hot_slot = hot_index_of(engine, hot);
  if (hot != nullptr) {
    // The slot is saved but not changed at staging. Finalizing the durable identity marks it, and
    // a revert restores it from this image.
    engine_hot_slot_lock(hot);
    engine_hot_image_save(&stage->saved_hot, hot);
    engine_hot_slot_unlock(hot);
  }
  for (uint32_t k = 0; k < LEGS; k++)
    stage->before[k] = *stage->accounts[k];
  // 9: a commit checks its credit legs again and makes room for its effects; then the transition.
  int post = stage->is_commit;
  if (post != 0) {
    // A rollback credits nobody and registers no effects, so neither of these two steps applies to
    // it.
    code = engine_multileg_commit_credit_checks(engine, refs, LEGS);
    if (code != OK) return refuse(code);
    if (ledger_account_unc_reserve(dir, stage->accounts, LEGS) != 0) {
      engine->write.counters.unc_reserve_failed.fetch_add(1, std::memory_order_relaxed);
      return refuse(ERR_CAPACITY);
    }
  }
  // With post set, an amount of 70 leaves each debit leg's pending debits, enters its posted
  // debits, and is added to each credit leg's posted credits. Without post, the 70 just leaves
  // pending debits. The last argument is 1 to reverse the same movement.
  code = engine_multileg_apply_pending_transition(engine, refs, LEGS, post, 0);
  if (code != OK) return refuse(code);
  // 10: the identity in flight, the hold gone.
  stage->balances_moved = 1;
  // The in-flight phase keeps a second commit or rollback out, since both demand PENDING.
  // settle_frame later expects exactly this phase when it makes the identity final.
  e->phase = post != 0 ? PHASE_COMMITTING : PHASE_ROLLING_BACK;
  e->deadline = 0;
  LedgerStatus removed = pc_del(engine, id);
  if (removed != OK) {
    // The hold is still there, so the balances have to go back to match it. If that fails, the
    // engine halts rather than run on with balances that disagree with the hold.
    LedgerStatus undo = engine_multileg_apply_pending_transition(engine, refs, LEGS, post, 1);
    if (undo != OK) {
      engine_halt_fmt(engine, "tiered", "tiered_2pc_delta_undo_failed",
                      "[tiered-2pc] rollback delta undo failed op=%u undo_status=%d; engine halted",
                      unsigned(stage->kind), int(undo));
    }
    stage->balances_moved = 0;
    *e = stage->saved_entry;
    return refuse(removed);
  }
  // 11: the answers so far; a commit's effects, or a rollback's holds kept until durable.
  for (uint32_t k = 0; k < LEGS; k++)
    stage->after[k] = *stage->accounts[k];
  if (post != 0) {
    if (!stage_effects(engine, stage, 0)) engine_unc_note_anomaly(engine, "record_without_reserve");
    stage->effects_registered = 1;
  } else {
    // The after images were copied while the release was applied, and now it is taken back. With
    // 100 pending and a rollback of 30, the answer shows 70 while the live account returns to 100.
    // Otherwise another transfer could spend the 30 before the rollback is durable, and a failed
    // frame could not recover it.
    LedgerStatus kept = engine_multileg_apply_pending_transition(engine, refs, LEGS, 0, 1);
    if (kept != OK) {
      engine_halt_fmt(engine, "tiered", "tiered_2pc_defer_release_failed",
                      "[tiered-2pc] staged rollback could not keep its holds status=%d; engine halted", int(kept));
    } else {
      // The net change on the live accounts is zero, so a revert must not run a balance undo.
      // deferred_release records that settle_frame still owes the release.
      stage->balances_moved = 0;
      stage->deferred_release = 1;
    }
  }
  acct_n_slabs_unlock(dir, sids, nsids);
  partition_unlock(pslab);
  // 12: the payload with the item's stamp.
  stage->stamp = engine_hlc_now(engine);
  uint32_t len = 0;
  if (engine_pack_tiered_2pc_payload(&stage->position, &stage->settlement, stage->record_phase, 0, stage->stamp,
                                     stage->payload, id, sizeof(stage->payload), &len) != 0) {
    // Both late failures revert with no lock held, as the revert locks the partition and slabs
    // itself.
    engine_revert_tiered_stage(engine, stage);
    return answer(work, id, ERR_CONFIG);
  }
  if (byte_room(len, group_bytes, budget) != ROOM_FITS) {
    engine_revert_tiered_stage(engine, stage);
    return answer(work, id, ERR_CAPACITY);
  }
  stage->payload_len = len;
  set_answers(result, stage->after);
  memcpy(result->identity, id, 32);
  result->phase = stage->record_phase;
  result->status = OK;
  result->seq = 0;
  result->timestamp = stage->stamp;
  work->status = OK;
  return STAGE_STAGED;
}

// Expects the newly staged item at stages[n], just past the n earlier ones, which is why the batch
// loop calls it before raising its count. Its after images came from live accounts that still
// carry the holds of earlier rollbacks in the group. With 100 pending, a rollback of 30 and then a
// commit of 20 leave 80 live; folding the 30 in makes the commit's answer 50.
void engine_tiered_group_fold_deferred_releases(TieredGroupSlot* stages, uint32_t n) {
  if (stages == nullptr || n == 0) return;
  TieredGroupSlot* s = &stages[n];
  if (s->work == nullptr) return;
  bool changed = false;
  for (uint32_t k = 0; k < LEGS; k++) {
    const AccountRecord* account = s->accounts[k];
    if (account == nullptr) continue;
    bool seen = false;
    // When two legs share an account, only the first is adjusted here; its image is copied to the
    // other one below.
    for (uint32_t j = 0; j < k && !seen; j++)
      seen = s->accounts[j] == account;
    if (seen) continue;
    for (uint32_t r = 0; r < n; r++) {
      const TieredGroupSlot* earlier = &stages[r];
      if (earlier->kind != APPLY_WORK_TIERED_ROLLBACK || earlier->deferred_release == 0) continue;
      for (uint32_t leg : {0u, 2u}) {
        if (earlier->accounts[leg] != account) continue;
        int64_t amount = leg_amount(earlier, leg);
        int64_t pending = twopc_get_i64(&s->after[k], AccountRecord::DEBITS_PENDING);
        // A subtraction that would take pending debits below zero is skipped, leaving the image as
        // it was.
        if (pending - amount < 0) continue;
        twopc_add_i64(&s->after[k], AccountRecord::DEBITS_PENDING, -amount);
        changed = true;
      }
    }
  }
  if (!changed) return;
  // Legs on one account must show one balance, so a later leg takes the image of the first leg
  // with the same account.
  for (uint32_t k = 1; k < LEGS; k++) {
    for (uint32_t j = 0; j < k; j++) {
      if (s->accounts[j] != nullptr && s->accounts[j] == s->accounts[k]) {
        s->after[k] = s->after[j];
        break;
      }
    }
  }
  set_answers(&s->work->tiered_result, s->after);
}

// Undoes just what the stage's flags say was done, so it serves a failed packing as well as a
// failed frame. It locks the partition and the slabs itself, so the caller must hold neither.
void engine_revert_tiered_stage(LedgerEngine* engine, TieredGroupSlot* stage) {
  if (engine == nullptr || stage == nullptr || engine->partition_index.slabs == nullptr) return;
  TieredGroupSlot* s = stage;
  AccountDirectory* dir = dir_of(engine);
  PartitionIndex* index = &engine->partition_index;
  // 1: partition, then the slab set.
  uint32_t sids[LEGS];
  uint32_t nsids = stage_slab_set(engine, s, sids);
  PartitionSlab* pslab = &index->slabs[s->partition];
  partition_lock(pslab);
  acct_n_slabs_lock(dir, sids, nsids);
  // 2: the effects registered at staging.
  if (s->effects_registered != 0) {
    if (!stage_effects(engine, s, 1)) twopc_note_effect_missing(engine, "retire_missing");
    s->effects_registered = 0;
  }
  // 3: the balance step reversed.
  bool all = find_accounts(engine, s);
  // An account missing at this point matters only when there are balances to move back; then the
  // books cannot be restored and the engine halts.
  if (s->balances_moved != 0) {
    if (!all) {
      engine_halt_fmt(engine, "tiered", "tiered_2pc_delta_undo_failed",
                      "[tiered-2pc] rollback could not find all accounts op=%u; engine halted", unsigned(s->kind));
    } else {
      MultilegLegRef refs[LEGS];
      stage_refs(s, refs);
      LedgerStatus undo = s->kind == APPLY_WORK_TIERED_RESERVE
                              ? engine_apply_multileg_pending_debits(refs, LEGS, 1)
                              : engine_multileg_apply_pending_transition(engine, refs, LEGS, s->is_commit, 1);
      if (undo != OK) {
        engine_halt_fmt(engine, "tiered", "tiered_2pc_delta_undo_failed",
                        "[tiered-2pc] rollback delta undo failed op=%u undo_status=%d; engine halted",
                        unsigned(s->kind), int(undo));
      } else {
        s->balances_moved = 0;
      }
    }
  }
  // The slabs can go now that the balances are right. The partition stays locked until identity,
  // hold and hot slot are back, so another operation on this identity cannot meet a half-restored
  // one.
  acct_n_slabs_unlock(dir, sids, nsids);
  // 4: the identity as it was.
  PartitionEntry* e = partition_probe(index, s->identity, s->partition);
  if (e != nullptr) {
    // A reserve created the entry, so its admission is undone with what was there before. A commit
    // or rollback only changed an existing entry, so the saved copy goes back over it, phase and
    // deadline included, once the digest matches.
    if (s->kind == APPLY_WORK_TIERED_RESERVE) {
      partition_undo_admission(index, s->identity, s->partition, &s->saved_entry);
    } else if (memcmp(e->id, s->identity, 32) == 0) {
      *e = s->saved_entry;
    }
  }
  // 5: the hold and the hot-ring slot.
  engine_restore_pc_slot(engine, &s->saved_hold, s->identity);
  engine_restore_hot_slot(engine, s->hot_slot, &s->saved_hot, s->identity);
  partition_unlock(pslab);
}

// Moves a durable item's entry from its in-flight phase to its final one, taking the partition
// lock itself. Returns 0 when done, -1 for bad arguments or when writing the final entry fails,
// and -2 when the entry is missing or not in the expected phase. That last case halts the engine,
// because the frame is in the log and cannot be undone.
int engine_finalize_tiered_2pc_partition_phase(LedgerEngine* engine, uint32_t partition, const uint8_t id[32],
                                               uint8_t expected_phase, uint8_t target_phase, uint64_t seq,
                                               const char* label, PartitionEntry** out_entry, uint32_t frame_index) {
  if (out_entry != nullptr) *out_entry = nullptr;
  if (engine == nullptr || id == nullptr || engine->partition_index.slabs == nullptr) return -1;
  PartitionIndex* index = &engine->partition_index;
  if (partition >= index->partition_count) partition = partition_id_from_digest(id, index->partition_count);
  PartitionSlab* pslab = &index->slabs[partition];
  partition_lock(pslab);
  PartitionEntry* e = partition_probe(index, id, partition);
  // Kept for the halt message, where -1 stands for a missing entry.
  int actual = e != nullptr ? int(e->phase) : -1;
  const char* why = nullptr;
  if (e == nullptr) {
    why = "entry MISSING from the partition index";
  } else if (memcmp(e->id, id, 32) != 0) {
    why = "digest MISMATCH at this slot";
  } else if (e->phase != expected_phase) {
    why = "phase moved underneath us";
  } else if (engine_terminal_identity_finalize(engine, e, id, seq, int32_t(frame_index), target_phase) != 0) {
    partition_unlock(pslab);
    return -1;
  } else if (out_entry != nullptr) {
    *out_entry = e;
  }
  partition_unlock(pslab);
  int answer_code = 0;
  if (why != nullptr) {
    engine_halt_fmt(engine, "tiered", "tiered_2pc_phase_finalize_failed",
                    "[tiered-2pc] %s durable but partition phase finalize failed: %s (expected_phase=%u "
                    "actual_phase=%d target_phase=%u pid=%u seq=%llu idx=%u); engine halted",
                    label != nullptr ? label : "tiered", why, unsigned(expected_phase), actual, unsigned(target_phase),
                    unsigned(partition), (unsigned long long)seq, 0u);
    answer_code = -2;
  }
  // Reached after a mismatch too: the frame is durable whatever the index holds, so the hot slot
  // still takes the outcome.
  engine_hot_slot_mark_final(engine, id, target_phase, seq, frame_index, OK);
  return answer_code;
}

namespace {

// One kind -3 frame of a group: how many items its lane holds, its seq (0 when it failed) and its epoch. Its items
// are the group's stages of that lane, in group order.
struct LaneFrame {
  uint32_t lane;
  uint32_t count;
  // Read together with in_log_seq: seq nonzero means durable, so the frame settles; both zero
  // means it failed, so its items are reverted; seq zero with in_log_seq nonzero means
  // unconfirmed, so they are neither settled nor reverted.
  uint64_t seq;
  uint64_t in_log_seq;  // in the log but unconfirmed: the engine halted
  uint32_t status;
  WalSubmitEpoch epoch;
};

// The lane depends on the identity's first four bytes alone, so a reserve and its later commit
// share a lane while the lane count stays the same. Bytes 05 00 00 00 read as 5, which is lane 1
// of 4.
uint32_t lane_of(const uint8_t id[32], uint32_t lanes) { return get_u32le(id) % lanes; }

// A durable rollback gives its holds back on the live accounts, unless an install replaced the log meanwhile.
void release_deferred(LedgerEngine* engine, TieredGroupSlot* s, const WalSubmitEpoch* epoch) {
  // An install holds the apply lock exclusively: the log cannot be replaced between the check and the release.
  std::shared_lock<std::shared_mutex> apply_lock(engine->apply_driver.apply_lock);
  // After an install, the accounts hold the installed state, not the one this hold was placed on,
  // so the release is counted and logged but not applied.
  if (engine_wal_frame_log_current(engine, epoch) == 0) {
    engine->write.counters.rollback_release_after_install_total.fetch_add(1, std::memory_order_relaxed);
    ledger_log_message(LOG_LEVEL_WARN, "tiered", "rollback_release_after_install",
                       "[tiered-2pc] a durable rollback resolved after a snapshot install replaced the log; its hold "
                       "release is left to the installed state\n");
    return;
  }
  // Checked for all four legs before the refs are built, so a release is never applied to some
  // legs and not others.
  for (uint32_t k = 0; k < LEGS; k++) {
    if (s->accounts[k] == nullptr) {
      engine_halt_fmt(engine, "tiered", "tiered_rollback_release_failed",
                      "[tiered-2pc] durable rollback has no account refs; engine halted");
      return;
    }
  }
  AccountDirectory* dir = dir_of(engine);
  uint32_t sids[LEGS];
  uint32_t nsids = stage_slab_set(engine, s, sids);
  MultilegLegRef refs[LEGS];
  stage_refs(s, refs);
  acct_n_slabs_lock(dir, sids, nsids);
  // The same release that staging applied and took back, this time for good.
  LedgerStatus st = engine_multileg_apply_pending_transition(engine, refs, LEGS, 0, 0);
  acct_n_slabs_unlock(dir, sids, nsids);
  if (st != OK) {
    engine_halt_fmt(engine, "tiered", "tiered_rollback_release_failed",
                    "[tiered-2pc] durable rollback could not release its holds status=%d; engine halted", int(st));
  } else {
    s->deferred_release = 0;
  }
}

// A reserve's identity and hot-ring slot durable: RESERVING becomes PENDING at seq.
void finalize_reserve(LedgerEngine* engine, TieredGroupSlot* s, uint64_t seq, uint32_t frame_index) {
  // Gives back the phase it found, negative when there was no entry. A phase other than RESERVING
  // means the index disagrees with a durable frame, which halts the engine.
  int actual = twopc_reserve_identity_pending(engine, s->identity, s->partition, seq, frame_index);
  if (actual != PHASE_RESERVING) {
    engine_halt_fmt(engine, "tiered", "tiered_2pc_phase_finalize_failed",
                    "[tiered-2pc] %s durable but partition phase finalize failed: %s (expected_phase=%u "
                    "actual_phase=%d target_phase=%u pid=%u seq=%llu idx=%u); engine halted",
                    "staged reserve",
                    actual < 0 ? "entry MISSING from the partition index" : "phase moved underneath us",
                    unsigned(PHASE_RESERVING), actual, unsigned(PHASE_PENDING), unsigned(s->partition),
                    (unsigned long long)seq, unsigned(frame_index));
  }
  twopc_reserve_hot_pending(engine_hot_ring_slot_for(&engine->write.hot_ring, s->identity), s->identity, seq,
                            frame_index);
}

// An item's own moves on the four images, signed: sign -1 takes them out, +1 puts them in.
void apply_moves(const TieredGroupSlot* s, AccountRecord* images[LEGS], int64_t sign) {
  // Mirrors the live movements of each kind so they can be replayed on copies. A commit of 40 with
  // sign -1 puts 40 back into pending debits and takes 40 out of posted debits and posted credits.
  for (uint32_t k = 0; k < LEGS; k++) {
    int64_t a = sign * leg_amount(s, k);
    AccountRecord* r = images[k];
    if (s->kind == APPLY_WORK_TIERED_COMMIT) {
      if (is_debit_leg(k)) {
        twopc_add_i64(r, AccountRecord::DEBITS_PENDING, -a);
        twopc_add_i64(r, AccountRecord::DEBITS_POSTED, a);
      } else {
        twopc_add_i64(r, AccountRecord::CREDITS_POSTED, a);
      }
    } else if (is_debit_leg(k)) {
      twopc_add_i64(r, AccountRecord::DEBITS_PENDING, s->kind == APPLY_WORK_TIERED_ROLLBACK ? -a : a);
    }
  }
}

// The balances right after each item of one frame: the committed view with the frame's moves taken out, then put
// back item by item in group order. Runs in the frame's settle turn, after its effects are retired.
void frame_answers(LedgerEngine* engine, TieredGroupSlot* stages, uint32_t n, const LaneFrame& f) {
  AnswerMap map;
  // The map keeps one working image per account, shared by the items that touch it. Suppose
  // pending debits stand at 90 after a frame with reserves of 50 and 30. Pass 0 takes both out,
  // giving 10; pass 1 puts them back one at a time, so the first item answers 60 and the second
  // 90. This holds only if the frame's deferred releases have been applied already.
  bool mapped = engine_ans_map_init(engine, &map, f.count * 2) == 0;
  for (int pass = 0; mapped && pass < 2; pass++) {
    for (uint32_t i = 0; i < n && mapped; i++) {
      TieredGroupSlot* s = &stages[i];
      if (s->lane != f.lane) continue;
      AccountRecord* images[LEGS];
      for (uint32_t k = 0; k < LEGS && mapped; k++) {
        images[k] = const_cast<AccountRecord*>(engine_ans_get(engine, &map, s->accounts[k]));
        mapped = images[k] != nullptr;
      }
      if (!mapped) break;
      apply_moves(s, images, pass == 0 ? -1 : 1);
      if (pass == 1) {
        for (uint32_t k = 0; k < LEGS; k++)
          s->after[k] = *images[k];
      }
    }
  }
  engine_ans_map_free(&map);
  if (!mapped) {
    // Without the map, the items take the committed view as it stands, with the whole frame in it:
    // in the case of 50 and 30 above, both would answer 90.
    engine->write.counters.answer_map_fallbacks.fetch_add(1, std::memory_order_relaxed);
    for (uint32_t i = 0; i < n; i++) {
      TieredGroupSlot* s = &stages[i];
      if (s->lane != f.lane) continue;
      for (uint32_t k = 0; k < LEGS; k++)
        engine_durable_account_copy(engine, s->accounts[k], &s->after[k]);
    }
  }
}

// The history entries of one flush, kept per thread; null when the first allocation fails.
QueryAppendEntry* history_entries() {
  // Allocated on a thread's first use and reused by its later flushes. A failed allocation leaves
  // the pointer null, so the next call tries again.
  thread_local std::unique_ptr<QueryAppendEntry[]> entries;
  if (!entries) entries.reset(new (std::nothrow) QueryAppendEntry[QUERY_APPEND_BATCH_MAX]);
  return entries.get();
}

// One durable frame settled in its turn: effects retired, rollbacks released, identities final, answers from the
// committed view, record seqs bumped, the frame applied.
void settle_frame(LedgerEngine* engine, TieredGroupSlot* stages, uint32_t n, const LaneFrame& f) {
  uint64_t seq = f.seq;
  AccountDirectory* dir = dir_of(engine);
  // Frames settle in seq order across threads; the steps below rely on having the turn until the
  // frame is noted as settled.
  engine_unc_settle_turn(engine, seq);
  for (uint32_t i = 0; i < n; i++) {
    TieredGroupSlot* s = &stages[i];
    if (s->lane != f.lane) continue;
    // Skips rollbacks, which registered none. The retiring is finished for the whole frame before
    // frame_answers reads the committed view.
    if (s->effects_registered == 0) continue;
    uint32_t sids[LEGS];
    uint32_t nsids = stage_slab_set(engine, s, sids);
    acct_n_slabs_lock(dir, sids, nsids);
    if (!stage_effects(engine, s, 1)) twopc_note_effect_missing(engine, "retire_missing");
    s->effects_registered = 0;
    acct_n_slabs_unlock(dir, sids, nsids);
  }
  for (uint32_t i = 0; i < n; i++) {
    TieredGroupSlot* s = &stages[i];
    if (s->lane != f.lane) continue;
    s->seq = seq;
    if (s->kind == APPLY_WORK_TIERED_COMMIT) {
      engine_finalize_tiered_2pc_partition_phase(engine, s->partition, s->identity, PHASE_COMMITTING, PHASE_POSTED, seq,
                                                 "staged commit", nullptr, s->index);
    } else if (s->kind == APPLY_WORK_TIERED_ROLLBACK) {
      // The holds are released before the identity turns VOIDED, so nobody who sees the rollback
      // as final still finds its amount held.
      if (s->deferred_release != 0) release_deferred(engine, s, &f.epoch);
      engine_finalize_tiered_2pc_partition_phase(engine, s->partition, s->identity, PHASE_ROLLING_BACK, PHASE_VOIDED,
                                                 seq, "staged rollback", nullptr, s->index);
    } else {
      finalize_reserve(engine, s, seq, s->index);
    }
  }
  frame_answers(engine, stages, n, f);
  for (uint32_t i = 0; i < n; i++) {
    TieredGroupSlot* s = &stages[i];
    if (s->lane != f.lane) continue;
    bool all = true;
    for (uint32_t k = 0; k < LEGS; k++)
      all &= s->accounts[k] != nullptr;
    if (!all) continue;
    MultilegLegRef refs[LEGS];
    stage_refs(s, refs);
    // Runs after frame_answers, whose images replace s->after whole and would wipe out seqs
    // written earlier. Each leg's new record seq is then put into its image.
    engine_multileg_bump_seq(engine, refs, LEGS, s->record_seqs);
    for (uint32_t k = 0; k < LEGS; k++)
      acct_put_u64(&s->after[k], AccountRecord::RECORD_SEQ, s->record_seqs[k]);
  }
  // Ends this frame's turn, so it must follow the steps that depend on settle order; marking the
  // frame applied comes last.
  engine_note_frame_settled(engine, seq);
  engine_apply_mark_applied(engine, seq);
}

// The two history records of every durable item of a frame (position at 2k, settlement at 2k + 1).
void frame_history(LedgerEngine* engine, TieredGroupSlot* stages, uint32_t n, const LaneFrame& f) {
  // The emitter writes the records for this seq, and adding them here would store them twice.
  if (engine_history_by_emitter(engine, f.seq)) return;
  QueryAppendEntry* entries = history_entries();
  if (entries == nullptr) {
    // With no buffer the records cannot be written, so the query state is marked invalid rather
    // than left silently incomplete. A failed flush does the same at the end.
    ledger_query_state_invalidate(engine);
    return;
  }
  uint32_t built = 0;
  bool failed = false;
  auto flush = [&] {
    if (built != 0 && ledger_query_append_flush_batch(engine, entries, built) != 0) failed = true;
    built = 0;
  };
  for (uint32_t i = 0; i < n; i++) {
    TieredGroupSlot* s = &stages[i];
    if (s->lane != f.lane) continue;
    const TransferRequest* reqs[2] = {&s->position, &s->settlement};
    for (uint32_t leg = 0; leg < 2; leg++) {
      // Flushing before the write keeps entries[built] inside the buffer, since the buffer may be
      // full from the previous leg.
      if (built == QUERY_APPEND_BATCH_MAX) flush();
      // Leg 0 takes after images 0 and 1, leg 1 takes 2 and 3. The record number is twice the
      // item's index plus the leg, so item 3 gets records 6 and 7.
      if (ledger_query_append_init_phase(engine, &entries[built], reqs[leg], s->identity, &s->after[2 * leg],
                                         &s->after[2 * leg + 1], s->stamp, f.seq, s->partition, s->record_phase, OK,
                                         2 * s->index + leg) == 0 &&
          entries[built].valid != 0) {
        // An entry that failed to build or is not valid is not counted, and the next one
        // overwrites it.
        built++;
      }
    }
  }
  flush();
  if (failed) ledger_query_state_invalidate(engine);
}

// The time counted runs from the start of staging to settlement, so it includes the wait for the
// log.
void count_durable(LedgerEngine* engine, const TieredGroupSlot* s, uint64_t now) {
  TwopcOutcome outcome = s->kind == APPLY_WORK_TIERED_COMMIT     ? TWOPC_COMMITTED
                         : s->kind == APPLY_WORK_TIERED_ROLLBACK ? TWOPC_ROLLED_BACK
                                                                 : TWOPC_RESERVED;
  twopc_count_durable(engine, outcome, now - s->started, TWOPC_COUNT_TRANSFER | TWOPC_COUNT_GAUGE);
}

}  // namespace

// Sends a staged group to the log and leaves each item settled, reverted or unconfirmed. It waits
// on the log and takes partition and slab locks itself, so the caller must hold none of these and
// must have left the staging gate. Past the argument check, each way out completes every work
// exactly once.
void engine_submit_tiered_2pc_group(LedgerEngine* engine, TieredGroupSlot* stages, uint32_t n) {
  if (engine == nullptr || stages == nullptr || n == 0) return;
  // 1: the group's shape.
  if (n > ENGINE_BATCH_MAX) {
    // A larger group would overrun the records and lengths arrays below.
    revert_and_answer_all(engine, stages, n, ERR_CAPACITY);
    return;
  }
  for (uint32_t i = 0; i < n; i++) {
    // Checked for the whole group before a frame is built, so one bad payload reverts all items
    // while none is in the log.
    if (stages[i].payload_len < 1 || stages[i].payload_len > TIERED_GROUP_MAX_BYTES) {
      revert_and_answer_all(engine, stages, n, ERR_CONFIG);
      return;
    }
  }
  TransferPathCounters& counters = engine->write.counters;
  // 2: one frame per lane, items in group order.
  uint32_t lanes = engine->wal != nullptr ? wal_lane_count(engine->wal) : 1;
  // Keeps the count between 1 and 16: 0 becomes 1, so the modulo in lane_of is defined, and 40
  // becomes 16, so the frames array is not overrun.
  lanes = lanes < 1 ? 1 : lanes > MAX_LANES ? MAX_LANES : lanes;
  LaneFrame frames[MAX_LANES] = {};
  for (uint32_t l = 0; l < lanes; l++)
    frames[l].lane = l;
  for (uint32_t i = 0; i < n; i++) {
    TieredGroupSlot* s = &stages[i];
    s->lane = lane_of(s->identity, lanes);
    // The position inside the lane's frame, not in the group. Items in lanes 1, 0, 1 get indexes
    // 0, 0, 1. These become the frame indexes in the answers.
    s->index = frames[s->lane].count++;
  }
  // Shared by the lanes in turn: a lane's indexes run from 0 to its count less one, so it
  // overwrites exactly the part its frame reads.
  const uint8_t* records[ENGINE_BATCH_MAX];
  uint32_t lengths[ENGINE_BATCH_MAX];
  for (uint32_t l = 0; l < lanes; l++) {
    LaneFrame& f = frames[l];
    if (f.count == 0) continue;
    const uint8_t* route = nullptr;
    for (uint32_t i = 0; i < n; i++) {
      TieredGroupSlot* s = &stages[i];
      if (s->lane != l) continue;
      // Any item of the lane would do, because they agree on the lane its first four bytes give.
      if (route == nullptr) route = s->identity;
      records[s->index] = s->payload;
      lengths[s->index] = s->payload_len;
    }
    // The record count is twice the item count, since a payload carries a position and a
    // settlement transfer.
    WalSubmitBatch* batch = engine_wal_build_batched_records_routed(engine, TRANSFER_FRAME_KIND_GROUPS, 2 * f.count,
                                                                    records, lengths, f.count, get_u32le(route));
    if (batch == nullptr) {
      counters.wal_batch_build_null_total.fetch_add(1, std::memory_order_relaxed);
      // Both seqs stay zero, so step 3 reverts this lane's items while the other lanes go on.
      f.status = ERR_CAPACITY;
      continue;
    }
    uint32_t failure = OK;
    f.seq = engine_wal_submit_wait_batch(engine, batch, &failure, &f.in_log_seq);
    // Read before the next lane submits, so that the epoch belongs to this frame; release_deferred
    // later checks it against the current log.
    engine_wal_last_submit(&f.epoch);
    wal_batch_free(engine->wal, batch);
    if (f.seq == 0) {
      // An item must not be answered OK when its frame has no seq, so a failure without a status
      // of its own becomes ERR_DISK_WRITE.
      f.status = failure != OK ? failure : uint32_t(ERR_DISK_WRITE);
      if (f.in_log_seq == 0) {
        counters.wal_batch_submit_fail_total.fetch_add(1, std::memory_order_relaxed);
        counters.wal_batch_submit_fail_status_last.exchange(int32_t(f.status));
      }
    }
  }
  // 3: items whose frame failed, last first. A frame in the log but unconfirmed halted the engine: its items are
  // neither undone (a restart re-derives them from the log) nor answered as done.
  for (uint32_t i = n; i-- > 0;) {
    TieredGroupSlot* s = &stages[i];
    const LaneFrame& f = frames[s->lane];
    // Lanes succeed or fail apart from each other, so one group can have reverted and durable
    // items side by side.
    if (f.seq != 0) continue;
    s->seq = 0;
    s->status = f.status;
    if (f.in_log_seq != 0) {
      // Answers with the failure status and the seq the frame has in the log, so the caller can
      // tell it from a reverted item, whose seq is 0.
      answer_phase(s->work, s->identity, f.status, reverted_phase(s), f.in_log_seq, s->index);
      continue;
    }
    engine_revert_tiered_stage(engine, s);
    answer_phase(s->work, s->identity, f.status, reverted_phase(s), 0, 0);
  }
  // 4-6: durable frames in ascending seq.
  uint32_t order[MAX_LANES];
  // An insertion sort of the durable lanes by seq. Lanes 0, 1, 2 with seqs 12, 9, 15 give the
  // order 1, 0, 2. Settling 12 first would have this thread wait for the turn of 9, which it has
  // to settle itself.
  uint32_t durable = 0;
  for (uint32_t l = 0; l < lanes; l++) {
    if (frames[l].count == 0 || frames[l].seq == 0) continue;
    uint32_t at = durable++;
    while (at > 0 && frames[order[at - 1]].seq > frames[l].seq) {
      order[at] = order[at - 1];
      at--;
    }
    order[at] = l;
  }
  for (uint32_t d = 0; d < durable; d++) {
    const LaneFrame& f = frames[order[d]];
    settle_frame(engine, stages, n, f);
    // History comes after settling, because its records take the balances and record seqs that
    // settle_frame leaves in s->after.
    frame_history(engine, stages, n, f);
    uint64_t now = ledger_mono_ns();
    for (uint32_t i = 0; i < n; i++) {
      TieredGroupSlot* s = &stages[i];
      if (s->lane != f.lane) continue;
      TieredTransferResult* r = &s->work->tiered_result;
      // Replaces the provisional balances from staging with the settled ones.
      set_answers(r, s->after);
      memcpy(r->identity, s->identity, 32);
      r->phase = s->record_phase;
      r->seq = int64_t(f.seq);
      r->frame_index = s->index;
      r->timestamp = s->stamp;
      r->status = OK;
      s->work->status = OK;
      count_durable(engine, s, now);
    }
  }
  // 7: every item done.
  for (uint32_t i = 0; i < n; i++)
    engine_complete_apply_work(stages[i].work);
}
