// The single-phase tiered batch: each item posts a position leg and a settlement leg as one step. Items are staged
// by the engine itself under the staging gate (four-leg checks on the four locked accounts), written as kind -3
// groups in frames cut per WAL lane, and each durable frame is settled in its turn and finalized at once.
// Invariant: an item is answered success only after its frame is durable; an undone item leaves balances, its
// identity, its hot-ring slot and the uncommitted effects as they were before it; a frame in the log is never
// undone, and a failed frame undoes only its own lane's items from it on.
// Called by the server (engine_tiered_transfer_batch).
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "engine/ledger_engine_admit_gate.h"
#include "engine/ledger_engine_replica_apply.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_hlc.h"
#include "query/ledger_query_append.h"
#include "twophase/ledger_engine_transfer_internal.h"
#include "twophase/ledger_engine_twopc.h"
#include "twophase/ledger_multileg.h"
#include "wal/ledger_wal_record.h"
#include "wal/wal.h"

namespace {

constexpr uint32_t DUP_TABLE_SLOTS = 2048;
constexpr uint32_t FRAME_PAYLOAD_MAX = 204680;
constexpr uint32_t LANES_MAX = 16;
constexpr uint32_t NO_HOT_INDEX = UINT32_MAX;

enum : uint8_t { ITEM_ANSWERED = 0, ITEM_STAGED = 1, ITEM_REJECTION = 2 };

// The call's working memory beyond the borrowed scratch, kept per thread.
struct TieredWorkspace {
  uint8_t identities[ENGINE_BATCH_MAX][32];
  uint8_t cold_ids[ENGINE_BATCH_MAX][32];
  uint8_t parsed[ENGINE_BATCH_MAX];
  uint32_t statuses[ENGINE_BATCH_MAX];
  uint16_t dup_table[DUP_TABLE_SLOTS];
  uint32_t inputs[ENGINE_BATCH_MAX];  // the items with a group to write, in item order
  uint32_t lane[ENGINE_BATCH_MAX];    // of them, one lane's, in item order
  const uint8_t* frame_groups[ENGINE_BATCH_MAX];
  uint32_t frame_lengths[ENGINE_BATCH_MAX];
  QueryAppendEntry history[QUERY_APPEND_BATCH_MAX];
  uint8_t busy;
};

struct WorkspaceFree {
  void operator()(TieredWorkspace* w) const { free(w); }
};
// Per thread: the tiered batch's scratch, kept for this thread's next batch.
thread_local std::unique_ptr<TieredWorkspace, WorkspaceFree> tl_workspace;

// This thread's workspace, or a fresh one while it is in use (a hook re-entering the batch); freed by the lease.
struct WorkspaceLease {
  TieredWorkspace* w = nullptr;
  bool owned = false;
  WorkspaceLease() {
    if (!tl_workspace) tl_workspace.reset(static_cast<TieredWorkspace*>(calloc(1, sizeof(TieredWorkspace))));
    if (tl_workspace && tl_workspace->busy == 0) {
      w = tl_workspace.get();
    } else {
      w = static_cast<TieredWorkspace*>(calloc(1, sizeof(TieredWorkspace)));
      owned = true;
    }
    if (w != nullptr) w->busy = 1;
  }
  ~WorkspaceLease() {
    if (w == nullptr) return;
    w->busy = 0;
    if (owned) free(w);
  }
  WorkspaceLease(const WorkspaceLease&) = delete;
  WorkspaceLease& operator=(const WorkspaceLease&) = delete;
};

// One call: its arguments, the borrowed scratch and the workspace.
struct TieredBatch {
  LedgerEngine* engine;
  const TieredTransferRequest* requests;
  uint32_t count;
  TieredStage* stages;
  TieredRejection* rejections;
  uint8_t* state;
  TieredWorkspace* w;
};

// 1 when an earlier item of the batch has the same identity.
bool dup_probe(const TieredWorkspace* w, const uint8_t* id) {
  uint32_t pos = get_u32le(id) & (DUP_TABLE_SLOTS - 1);
  for (uint32_t n = 0; n < DUP_TABLE_SLOTS; n++, pos = (pos + 1) & (DUP_TABLE_SLOTS - 1)) {
    uint16_t v = w->dup_table[pos];
    if (v == 0) return false;
    if (memcmp(w->identities[v - 1], id, 32) == 0) return true;
  }
  return false;
}

void dup_insert(TieredWorkspace* w, uint32_t item) {
  uint32_t pos = get_u32le(w->identities[item]) & (DUP_TABLE_SLOTS - 1);
  for (uint32_t n = 0; n < DUP_TABLE_SLOTS; n++, pos = (pos + 1) & (DUP_TABLE_SLOTS - 1)) {
    if (w->dup_table[pos] == 0) {
      w->dup_table[pos] = uint16_t(item + 1);
      return;
    }
  }
}

void leg_account_ids(const TieredTransferRequest* r, const uint8_t* out[4]) {
  out[0] = r->debit_position_account_id;
  out[1] = r->credit_position_account_id;
  out[2] = r->debit_settlement_account_id;
  out[3] = r->credit_settlement_account_id;
}

// The uncommitted effect of leg k: debit legs (0, 2) post a debit, credit legs (1, 3) a credit.
UncommittedDelta leg_delta(uint32_t k, int64_t amount) {
  return (k & 1) == 0 ? UncommittedDelta{0, amount, 0, 0, amount, 0} : UncommittedDelta{amount, 0, 0, 0, 0, amount};
}

// The stage's slab set: ascending, each slab once.
uint32_t slab_set(const TieredStage* s, uint32_t out[4]) {
  memcpy(out, s->slabs, sizeof(s->slabs));
  return sort_dedup_sids(out, 4);
}

bool all_accounts(const TieredStage* s) {
  return s->accounts[0] != nullptr && s->accounts[1] != nullptr && s->accounts[2] != nullptr &&
         s->accounts[3] != nullptr;
}

// The four legs of a staged item, from its two derived requests.
void stage_legs(const TieredStage* s, MultilegLegRef legs[4]) {
  MultilegTransfer transfer;
  engine_build_tiered_multileg_from_pair_reqs(&s->position, &s->settlement, &transfer);
  engine_fill_tiered_leg_refs(&transfer, s->accounts, legs);
}

// Retires the effects the stage added; the caller holds its slab locks.
void retire_effects(LedgerEngine* engine, TieredStage* s) {
  bool missing = false;
  for (uint32_t k = 0; k < 4; k++) {
    UncommittedDelta d = leg_delta(k, int64_t(k < 2 ? s->position.amount : s->settlement.amount));
    missing |= ledger_account_unc_retire(&engine->accounts, s->accounts[k], &d) != 0;
  }
  if (missing) {
    engine->write.counters.unc_retire_missing.fetch_add(1, std::memory_order_relaxed);
    engine_unc_note_anomaly(engine, "retire_missing");
  }
  s->effects_pending = 0;
}

HotRingSlot* hot_at(LedgerEngine* engine, uint32_t index) {
  HotRing* ring = &engine->write.hot_ring;
  if (ring->slots == nullptr || index >= ring->slot_count) return nullptr;
  return &ring->slots[index];
}

void set_result_accounts(TieredTransferResult* r, const AccountRecord* const accounts[4]) {
  ledger_account_snapshot(&r->debit_position, accounts[0]);
  ledger_account_snapshot(&r->credit_position, accounts[1]);
  ledger_account_snapshot(&r->debit_settlement, accounts[2]);
  ledger_account_snapshot(&r->credit_settlement, accounts[3]);
}

// A refusal of the account checks, with no lock held: a retryable one is only answered; a final one claims the
// identity and waits, packed, for the frame (or is recorded at once when its group cannot be packed).
LedgerStatus stage_tiered_reject(LedgerEngine* engine, const TieredTransferRequest* req, TieredStage* stage,
                                 TieredRejection* rejection, uint32_t code, uint64_t stamp) {
  TieredTransferResult* result = &stage->result;
  const uint8_t* id = stage->identity;
  if (ledger_status_is_retryable(code)) {
    result->status = code;
    engine->write.counters.reject_unrecorded_retryable_total.fetch_add(1, std::memory_order_relaxed);
    return code;
  }
  uint32_t old_phase = 0, old_value = 0;
  uint64_t old_seq = 0;
  LedgerStatus claimed =
      engine_reject_claim(engine, id, stage->partition, code, &rejection->claim, &old_phase, &old_seq, &old_value);
  if (claimed != OK) {
    result->phase = old_phase;
    result->seq = int64_t(old_seq);
    result->frame_index = old_value;
    stage->answered = claimed != ERR_CAPACITY ? 1 : 0;
    return claimed;
  }
  rejection->request = *req;
  rejection->request.flags |= TRANSFER_FLAG_SINGLE_PHASE;  // its legs carry the batch's mark, as staged ones do
  memcpy(rejection->identity, id, 32);
  rejection->partition = stage->partition;
  rejection->phase = PHASE_VOIDED;
  rejection->reason = code;
  rejection->stamp = stamp;
  const AccountRecord* known[4] = {};
  for (uint32_t k = 0; k < 4; k++) {
    if (stage->accounts[k] != nullptr &&
        engine_durable_account_copy(engine, stage->accounts[k], &rejection->snapshots[k])) {
      rejection->snapshots_valid |= uint8_t(1u << k);
      known[k] = &rejection->snapshots[k];
    }
  }
  TransferRequest position, settlement;
  ledger_fill_position_req_from_tiered(&rejection->request, &position);
  ledger_fill_settlement_req_from_tiered(&rejection->request, &settlement);
  if (engine_pack_tiered_2pc_payload(&position, &settlement, PHASE_VOIDED, int32_t(code), stamp, rejection->group, id,
                                     TIERED_GROUP_MAX_BYTES, &rejection->group_len) != 0) {
    engine_reject_claim_release(engine, id, stage->partition, &rejection->claim);
    LedgerStatus recorded =
        engine_record_rejected_tiered_transfer(engine, req, id, stage->partition, PHASE_VOIDED, code, known, result);
    return recorded != OK ? recorded : code;
  }
  result->phase = PHASE_VOIDED;
  result->status = code;
  result->seq = 0;
  result->timestamp = stamp;
  set_result_accounts(result, known);
  return code;
}

// Stages one item inside the staging gate; its answer so far is in stage->result.
LedgerStatus stage_tiered_item(LedgerEngine* engine, const TieredTransferRequest* req, const uint8_t* identity,
                               bool duplicate, TieredStage* stage, TieredRejection* rejection) {
  // 1-2: cleared, then the gates that record nothing.
  memset(stage, 0, sizeof(*stage));
  memset(rejection, 0, sizeof(*rejection));
  stage->hot_index = NO_HOT_INDEX;
  stage->start_ns = ledger_mono_ns();
  TieredTransferResult* result = &stage->result;
  if (engine_halted(engine) != 0) return ERR_CORRUPTION;
  if (engine->wal == nullptr || engine->wal_opened.load(std::memory_order_acquire) == 0) return ERR_DISK_WRITE;
  if (!engine->config.tiered_transfers) return ERR_CONFIG;
  if (req->ledger_id == 0 || req->ledger_id > ACCOUNT_LEDGER_MAX_CLIENT) return ERR_CONFIG;
  if ((req->flags & TRANSFER_FLAG_REJECTION_REASON) != 0) return ERR_WIRE_PARSE;
  char field[TXN_ID_FIELD_SIZE];
  LedgerStatus parsed = ledger_txn_id_parse(req->txn_id, req->txn_id_len, field);
  if (parsed != OK) return parsed;
  PartitionIndex* index = &engine->partition_index;
  if (index->slabs == nullptr || index->partition_count == 0) return ERR_CONFIG;
  // 3: identity, partition, hot-ring slot.
  uint8_t* id = stage->identity;
  if (identity != nullptr) {
    memcpy(id, identity, 32);
  } else {
    derive_key(id, engine, req->source_id, req->ledger_id, req->currency_id, req->txn_id, req->txn_id_len);
  }
  uint32_t partition = partition_id_from_digest(id, index->partition_count);
  stage->partition = partition;
  HotRingSlot* hot = engine_hot_ring_slot_for(&engine->write.hot_ring, id);
  if (hot != nullptr) stage->hot_index = uint32_t(hot - engine->write.hot_ring.slots);
  memcpy(result->identity, id, 32);
  // 4: a second item of this batch with the identity waits for the first's outcome.
  if (duplicate) {
    result->phase = PHASE_COMMITTING;
    return ERR_WRONG_PHASE;
  }
  // 5-7: an identity seen before is answered; a new one comes back with its partition locked.
  uint64_t now = engine_hlc_now(engine);
  TransferResult seen{};
  uint32_t probe = engine_stage_identity_probe(engine, id, partition, now, &seen);
  if (probe != STAGE_IDENTITY_NEW) {
    result->phase = seen.phase;
    result->seq = seen.seq;
    result->frame_index = seen.frame_index;
    if (seen.duplicate != 0) {
      stage->answered = 1;
      if (probe != ERR_WRONG_PHASE) engine->write.counters.tiered_duplicates_total.fetch_add(1);
    }
    return probe;
  }
  PartitionSlab* pslab = &index->slabs[partition];
  const uint8_t* account_ids[4];
  leg_account_ids(req, account_ids);
  // 8: no account may serve both tiers.
  for (uint32_t p = 0; p < 2; p++) {
    for (uint32_t s = 2; s < 4; s++) {
      if (memcmp(account_ids[p], account_ids[s], 16) == 0) {
        partition_unlock(pslab);
        return stage_tiered_reject(engine, req, stage, rejection, ERR_CONFIG, now);
      }
    }
  }
  // 9: the four accounts under their slab locks, ascending.
  AccountDirectory* dir = &engine->accounts;
  AccountKey keys[4];
  for (uint32_t k = 0; k < 4; k++) {
    keys[k] = engine_key_from_id(account_ids[k], req->ledger_id, req->currency_id);
    stage->slabs[k] = ledger_account_slab_id(dir, &keys[k]);
  }
  uint32_t set[4];
  uint32_t set_n = slab_set(stage, set);
  acct_n_slabs_lock(dir, set, set_n);
  for (uint32_t k = 0; k < 4; k++)
    stage->accounts[k] = ledger_account_slab_find(ledger_account_slab_at(dir, stage->slabs[k]), &keys[k]);
  uint32_t code = all_accounts(stage) ? uint32_t(OK) : uint32_t(ERR_NOT_FOUND);
  // 10: the legs, validated under the locks with debit limits enforced.
  ledger_fill_position_req_from_tiered(req, &stage->position);
  ledger_fill_settlement_req_from_tiered(req, &stage->settlement);
  stage->position.flags |= TRANSFER_FLAG_SINGLE_PHASE;
  stage->settlement.flags |= TRANSFER_FLAG_SINGLE_PHASE;
  MultilegTransfer transfer;
  engine_build_tiered_multileg_create(req, &transfer);
  MultilegLegRef legs[4];
  engine_fill_tiered_leg_refs(&transfer, stage->accounts, legs);
  if (code == OK) code = engine_validate_multileg_locked(engine, &transfer, legs, 4, 1);
  // 11: room for the effects.
  if (code == OK && ledger_account_unc_reserve(dir, stage->accounts, 4) != 0) {
    engine->write.counters.unc_reserve_failed.fetch_add(1, std::memory_order_relaxed);
    code = ERR_CAPACITY;
  }
  if (code != OK) {
    acct_n_slabs_unlock(dir, set, set_n);
    partition_unlock(pslab);
    return stage_tiered_reject(engine, req, stage, rejection, code, now);
  }
  // 12: the four posted deltas.
  LedgerStatus applied = engine_apply_multileg_posted(engine, legs, 4, 0);
  if (applied != OK) {
    acct_n_slabs_unlock(dir, set, set_n);
    partition_unlock(pslab);
    return applied;
  }
  stage->deltas_applied = 1;
  // 13: the identity, in flight, and its hot-ring slot.
  partition_admission_prior(index, id, partition, &stage->prior);
  if (partition_insert(index, id, partition, 0, PHASE_COMMITTING, 0, 0, 0, 0, 0) != 0) {
    LedgerStatus undo = engine_apply_multileg_posted(engine, legs, 4, 1);
    acct_n_slabs_unlock(dir, set, set_n);
    partition_unlock(pslab);
    stage->deltas_applied = 0;
    if (undo != OK) {
      engine_halt_fmt(engine, "core", "tiered_batch_delta_undo_failed",
                      "[tiered-batch] rollback delta undo failed status=%d undo_status=%d; engine halted",
                      int(ERR_CAPACITY), int(undo));
    }
    return ERR_CAPACITY;
  }
  stage->admitted = 1;
  if (hot != nullptr) {
    engine_hot_slot_lock(hot);
    engine_hot_image_save(&stage->saved_hot, hot);
    memcpy(hot->id, id, 32);
    hot->state = HOT_RING_LIVE;
    hot->status = 0;
    hot->phase = PHASE_COMMITTING;
    hot->seq = 0;
    hot->frame_index = 0;
    hot->partition = partition;
    hot->deadline = engine_hot_ring_deadline(engine, engine_hlc_now(engine));
    engine_hot_slot_unlock(hot);
  }
  // 14: stamp, answer so far, effects.
  stage->stamp = engine_hlc_now(engine);
  const AccountRecord* live[4] = {stage->accounts[0], stage->accounts[1], stage->accounts[2], stage->accounts[3]};
  set_result_accounts(result, live);
  bool unreserved = false;
  for (uint32_t k = 0; k < 4; k++) {
    UncommittedDelta d = leg_delta(k, int64_t(req->amount));
    unreserved |= ledger_account_unc_add(dir, stage->accounts[k], &d) != 0;
  }
  if (unreserved) engine_unc_note_anomaly(engine, "record_without_reserve");
  stage->effects_pending = 1;
  acct_n_slabs_unlock(dir, set, set_n);
  partition_unlock(pslab);
  // 15: the group the frame carries.
  if (engine_pack_tiered_2pc_payload(&stage->position, &stage->settlement, PHASE_POSTED, OK, stage->stamp, stage->group,
                                     id, TIERED_GROUP_MAX_BYTES, &stage->group_len) != 0) {
    engine_revert_tiered_transfer_stage(engine, stage, ERR_CONFIG);
    memset(result, 0, sizeof(*result));
    memcpy(result->identity, id, 32);
    return ERR_CONFIG;
  }
  result->phase = PHASE_POSTED;
  result->status = OK;
  result->seq = 0;
  result->timestamp = stage->stamp;
  return OK;
}

const uint8_t* item_group(const TieredBatch& b, uint32_t i, uint32_t* len) {
  if (b.state[i] == ITEM_STAGED) {
    *len = b.stages[i].group_len;
    return b.stages[i].group;
  }
  *len = b.rejections[i].group_len;
  return b.rejections[i].group;
}

// An item whose frame failed or was never written: put back, answered with the failure.
void undo_item(const TieredBatch& b, uint32_t i, uint32_t failure) {
  TieredStage* s = &b.stages[i];
  if (b.state[i] == ITEM_STAGED) {
    engine_revert_tiered_transfer_stage(b.engine, s, failure);
  } else {
    TieredRejection* r = &b.rejections[i];
    engine_reject_claim_release(b.engine, r->identity, r->partition, &r->claim);
  }
  memset(&s->result, 0, sizeof(s->result));
  memcpy(s->result.identity, s->identity, 32);
  s->result.phase = PHASE_VOIDED;
  s->result.status = failure;
  b.w->statuses[i] = failure;
}

// In the frame's turn: the item's effects retired, its record seqs bumped and the four accounts read as committed,
// which is exactly the frame's items up to this one (the later ones are still effects).
void settle_item(LedgerEngine* engine, TieredStage* s) {
  if (!all_accounts(s)) return;
  AccountDirectory* dir = &engine->accounts;
  uint32_t set[4];
  uint32_t n = slab_set(s, set);
  acct_n_slabs_lock(dir, set, n);
  if (s->effects_pending != 0) retire_effects(engine, s);
  MultilegLegRef legs[4];
  stage_legs(s, legs);
  engine_multileg_bump_seq(engine, legs, 4, nullptr);
  for (uint32_t k = 0; k < 4; k++)
    ledger_account_durable_copy(dir, s->accounts[k], &s->after[k]);
  acct_n_slabs_unlock(dir, set, n);
}

// A staged item of a durable frame at position p: its identity and hot-ring slot final, its answer.
void finalize_item(const TieredBatch& b, uint32_t i, uint64_t seq, uint32_t p) {
  LedgerEngine* engine = b.engine;
  TieredStage* s = &b.stages[i];
  s->position.item_index = 2 * p;
  s->settlement.item_index = 2 * p + 1;
  PartitionIndex* index = &engine->partition_index;
  PartitionSlab* pslab = &index->slabs[s->partition];
  partition_lock(pslab);
  PartitionEntry* e = partition_probe(index, s->identity, s->partition);
  bool ok = e != nullptr && e->phase == PHASE_COMMITTING &&
            engine_terminal_identity_finalize(engine, e, s->identity, seq, int32_t(p), PHASE_POSTED) == 0;
  if (ok) e->kind = 0;
  partition_unlock(pslab);
  if (!ok) {
    engine_halt_fmt(engine, "core", "tiered_batch_phase_finalize_failed",
                    "[tiered-batch] durable transfer but partition phase finalize failed expected=%u final=%u; "
                    "engine halted",
                    unsigned(PHASE_COMMITTING), unsigned(PHASE_POSTED));
  }
  HotRingSlot* hot = hot_at(engine, s->hot_index);
  if (hot != nullptr) {
    engine_hot_slot_lock(hot);
    if (hot->state == HOT_RING_LIVE && memcmp(hot->id, s->identity, 32) == 0) {
      hot->phase = PHASE_POSTED;
      hot->seq = seq;
      hot->frame_index = p;
    }
    engine_hot_slot_unlock(hot);
  }
  TieredTransferResult* r = &s->result;
  r->phase = PHASE_POSTED;
  r->status = ok ? OK : ERR_CORRUPTION;
  r->seq = int64_t(seq);
  r->timestamp = s->stamp;
  r->frame_index = p;
  const AccountRecord* after[4] = {&s->after[0], &s->after[1], &s->after[2], &s->after[3]};
  set_result_accounts(r, after);
  if (!ok) b.w->statuses[i] = ERR_CORRUPTION;
}

// The posted items' history records, both legs of an item in one append, unless the query emitter writes them.
void append_history(const TieredBatch& b, const uint32_t* items, uint32_t n, uint64_t seq) {
  LedgerEngine* engine = b.engine;
  if (engine_history_by_emitter(engine, seq)) return;
  bool failed = false;
  uint32_t built = 0;
  for (uint32_t p = 0; p < n; p++) {
    uint32_t i = items[p];
    if (b.state[i] != ITEM_STAGED) continue;
    TieredStage* s = &b.stages[i];
    if (built + 2 > QUERY_APPEND_BATCH_MAX) {
      failed |= ledger_query_append_flush_batch(engine, b.w->history, built) != 0;
      built = 0;
    }
    failed |= ledger_query_append_init_posted(engine, &b.w->history[built++], &s->position, s->identity, &s->after[0],
                                              &s->after[1], s->position.amount, seq, s->stamp, OK, s->partition) != 0;
    failed |= ledger_query_append_init_posted(engine, &b.w->history[built++], &s->settlement, s->identity, &s->after[2],
                                              &s->after[3], s->settlement.amount, seq, s->stamp, OK, s->partition) != 0;
  }
  if (built != 0) failed |= ledger_query_append_flush_batch(engine, b.w->history, built) != 0;
  if (failed) ledger_query_state_invalidate(engine);
}

// A durable frame of n items at seq: settled in its turn, its posted items finalized, its refusals published.
void frame_durable(const TieredBatch& b, const uint32_t* items, uint32_t n, uint64_t seq) {
  LedgerEngine* engine = b.engine;
  uint32_t staged = 0;
  for (uint32_t p = 0; p < n; p++)
    staged += b.state[items[p]] == ITEM_STAGED ? 1 : 0;
  if (staged != 0) {
    engine_unc_settle_turn(engine, seq);
    for (uint32_t p = 0; p < n; p++) {
      if (b.state[items[p]] == ITEM_STAGED) settle_item(engine, &b.stages[items[p]]);
    }
    engine_note_frame_settled(engine, seq);
  }
  engine_publish_batch_seq(engine, seq);
  uint64_t latency = 0;
  uint64_t now = ledger_mono_ns();
  for (uint32_t p = 0; p < n; p++) {
    uint32_t i = items[p];
    if (b.state[i] != ITEM_STAGED) continue;
    finalize_item(b, i, seq, p);
    latency += now - b.stages[i].start_ns;
  }
  // The refusals come after the posted items, so the frame is marked applied (each publish marks it) only once
  // every identity it carries is final.
  for (uint32_t p = 0; p < n; p++) {
    uint32_t i = items[p];
    if (b.state[i] != ITEM_REJECTION) continue;
    TieredRejection* r = &b.rejections[i];
    const AccountRecord* snaps[4];
    for (uint32_t k = 0; k < 4; k++)
      snaps[k] = (r->snapshots_valid & (1u << k)) != 0 ? &r->snapshots[k] : nullptr;
    engine_fire_reject_claim_hook(engine, 2);
    LedgerStatus st = engine_publish_tiered_rejection(engine, &r->request, r->identity, r->partition, r->phase,
                                                      r->reason, snaps, seq, r->stamp, p, &b.stages[i].result);
    if (st != r->reason) b.w->statuses[i] = st;
    b.stages[i].result.frame_index = p;
  }
  engine_apply_mark_applied(engine, seq);
  if (staged != 0) {
    append_history(b, items, n, seq);
    TransferPathCounters& c = engine->write.counters;
    c.transfer_count.fetch_add(2 * uint64_t(staged), std::memory_order_relaxed);
    c.transfers_total.fetch_add(2 * uint64_t(staged), std::memory_order_relaxed);
    c.tiered_transfers_total.fetch_add(staged, std::memory_order_relaxed);
    c.transfer_ns_total.fetch_add(latency, std::memory_order_relaxed);
  }
}

// One lane's items (item order) as frames of at most limit payload bytes, each written after the one before it is
// durable and settled at once. A failed frame undoes the lane's items from its first on, last first.
void run_lane(const TieredBatch& b, const uint32_t* lane, uint32_t n, uint32_t limit) {
  LedgerEngine* engine = b.engine;
  TransferPathCounters& c = engine->write.counters;
  TieredWorkspace* w = b.w;
  uint32_t start = 0;
  while (start < n) {
    uint32_t end = start;
    uint64_t bytes = 0;
    while (end < n) {
      uint32_t len = 0;
      item_group(b, lane[end], &len);
      if (end > start && bytes + len + 2 > limit) break;
      bytes += uint64_t(len) + 2;
      end++;
    }
    uint32_t groups = end - start;
    uint32_t failure = OK;
    uint64_t seq = 0;
    uint64_t in_log_seq = 0;
    if (engine_halted(engine) != 0) {
      failure = ERR_CORRUPTION;
    } else {
      for (uint32_t j = 0; j < groups; j++)
        w->frame_groups[j] = item_group(b, lane[start + j], &w->frame_lengths[j]);
      WalSubmitBatch* batch =
          engine_wal_build_batched_records_routed(engine, TRANSFER_FRAME_KIND_GROUPS, 2 * groups, w->frame_groups,
                                                  w->frame_lengths, groups, get_u32le(b.stages[lane[start]].identity));
      if (batch == nullptr) {
        failure = ERR_CAPACITY;
        c.wal_batch_build_null_total.fetch_add(1, std::memory_order_relaxed);
      } else {
        seq = engine_wal_submit_wait_batch(engine, batch, &failure, &in_log_seq);
        wal_batch_free(engine->wal, batch);
        if (seq == 0) {
          if (failure == OK) failure = ERR_DISK_WRITE;
          c.wal_batch_submit_fail_total.fetch_add(1, std::memory_order_relaxed);
          c.wal_batch_submit_fail_status_last.exchange(int32_t(failure));
        }
      }
    }
    if (in_log_seq != 0) {
      // In the log but unconfirmed, and the engine has halted: the frame's items stay as they are (a restart
      // re-derives them from the log) and are answered with the failure; the lane's later items were never written.
      for (uint32_t p = 0; p < groups; p++) {
        TieredStage* s = &b.stages[lane[start + p]];
        memset(&s->result, 0, sizeof(s->result));
        memcpy(s->result.identity, s->identity, 32);
        s->result.status = failure;
        s->result.seq = int64_t(in_log_seq);
        s->result.frame_index = p;
        w->statuses[lane[start + p]] = failure;
      }
      for (uint32_t k = n; k-- > end;)
        undo_item(b, lane[k], failure);
      return;
    }
    if (seq == 0) {
      for (uint32_t k = n; k-- > start;)
        undo_item(b, lane[k], failure);
      return;
    }
    frame_durable(b, lane + start, groups, seq);
    start = end;
  }
}

}  // namespace

void engine_revert_tiered_transfer_stage(LedgerEngine* engine, TieredStage* stage, uint32_t status) {
  if (engine == nullptr || stage == nullptr) return;
  PartitionIndex* index = &engine->partition_index;
  if (index->slabs == nullptr || stage->partition >= index->partition_count) return;
  PartitionSlab* pslab = &index->slabs[stage->partition];
  AccountDirectory* dir = &engine->accounts;
  uint32_t set[4];
  uint32_t n = slab_set(stage, set);
  partition_lock(pslab);
  acct_n_slabs_lock(dir, set, n);
  if (stage->effects_pending != 0) retire_effects(engine, stage);
  const char* halt = nullptr;
  LedgerStatus undo = OK;
  if (stage->deltas_applied != 0) {
    if (!all_accounts(stage)) {
      halt = "[tiered-batch] rollback could not find all accounts status=%d; engine halted";
    } else {
      MultilegLegRef legs[4];
      stage_legs(stage, legs);
      undo = engine_apply_multileg_posted(engine, legs, 4, 1);
      if (undo == OK) stage->deltas_applied = 0;
    }
  }
  acct_n_slabs_unlock(dir, set, n);
  if (stage->admitted != 0) {
    partition_undo_admission(index, stage->identity, stage->partition, &stage->prior);
    stage->admitted = 0;
  }
  engine_restore_hot_slot(engine, stage->hot_index, &stage->saved_hot, stage->identity);
  partition_unlock(pslab);
  if (halt != nullptr) {
    engine_halt_fmt(engine, "core", "tiered_batch_delta_undo_failed",
                    "[tiered-batch] rollback could not find all accounts status=%d; engine halted", int(status));
  } else if (undo != OK) {
    engine_halt_fmt(engine, "core", "tiered_batch_delta_undo_failed",
                    "[tiered-batch] rollback delta undo failed status=%d undo_status=%d; engine halted", int(status),
                    int(undo));
  }
}

LedgerStatus engine_tiered_transfer_batch_unified(LedgerEngine* engine, const TieredTransferRequest* requests,
                                                  uint32_t count, TieredTransferResult* results, uint32_t* statuses) {
  if (count == 0) return engine == nullptr ? ERR_CONFIG : OK;
  if (engine == nullptr || requests == nullptr || count > ENGINE_BATCH_MAX) {
    engine_tiered_answer_all(results, statuses, count, ERR_CONFIG);
    return ERR_CONFIG;
  }
  // 1: the scratch and the workspace.
  BatchScratch scratch;
  if (engine_batch_scratch_borrow(engine, count, BATCH_SCRATCH_WANT_TIERED, &scratch) != 0) {
    engine_tiered_answer_all(results, statuses, count, ERR_CAPACITY);
    return ERR_CAPACITY;
  }
  WorkspaceLease lease;
  if (lease.w == nullptr) {
    engine_batch_scratch_return(engine, &scratch);
    engine_tiered_answer_all(results, statuses, count, ERR_CAPACITY);
    return ERR_CAPACITY;
  }
  TieredWorkspace* w = lease.w;
  TieredBatch b{engine, requests, count, scratch.tiered_stages, scratch.tiered_rejections, scratch.item_state, w};
  // A frame this thread waits for below settles only after the plain batches it began earlier.
  engine_transfer_batch_end_begun(engine);
  memset(b.state, ITEM_ANSWERED, count);
  memset(w->dup_table, 0, sizeof(w->dup_table));
  // 2: identities, outside the gate.
  int batched = engine_dedup_batch_enabled(engine);
  uint32_t cold_n = 0;
  for (uint32_t i = 0; i < count; i++) {
    const TieredTransferRequest& r = requests[i];
    char field[TXN_ID_FIELD_SIZE];
    w->parsed[i] = ledger_txn_id_parse(r.txn_id, r.txn_id_len, field) == OK ? 1 : 0;
    if (w->parsed[i] == 0) continue;
    derive_key(w->identities[i], engine, r.source_id, r.ledger_id, r.currency_id, r.txn_id, r.txn_id_len);
    if (batched != 0) memcpy(w->cold_ids[cold_n++], w->identities[i], 32);
  }
  DedupBatchContext dctx{};
  if (batched != 0) engine_dedup_batch_begin(engine, w->cold_ids, cold_n, &dctx);
  // 3-5: staging under the gate.
  engine_stage_gate_enter(engine);
  for (uint32_t i = 0; i < count; i++) {
    bool parsed = w->parsed[i] != 0;
    bool duplicate = parsed && dup_probe(w, w->identities[i]);
    LedgerStatus st = stage_tiered_item(engine, &requests[i], parsed ? w->identities[i] : nullptr, duplicate,
                                        &b.stages[i], &b.rejections[i]);
    w->statuses[i] = st;
    b.stages[i].result.status = st;
    if (b.rejections[i].claim.claimed != 0) {
      b.state[i] = ITEM_REJECTION;
    } else if (st == OK && b.stages[i].answered == 0) {
      b.state[i] = ITEM_STAGED;
    }
    if (b.state[i] != ITEM_ANSWERED && parsed) dup_insert(w, i);
  }
  engine_stage_gate_exit(engine);
  engine_dedup_batch_end(engine, &dctx);
  // 6-9: the groups to write, per lane, frame by frame.
  uint32_t inputs = 0;
  for (uint32_t i = 0; i < count; i++) {
    if (b.state[i] != ITEM_ANSWERED) w->inputs[inputs++] = i;
  }
  if (inputs != 0) {
    uint32_t lanes = engine->wal != nullptr ? wal_lane_count(engine->wal) : 1;
    lanes = lanes < 1 ? 1 : lanes > LANES_MAX ? LANES_MAX : lanes;
    uint32_t configured = engine->config.wal_max_payload_bytes;
    uint32_t limit = configured >= 1 && configured <= FRAME_PAYLOAD_MAX ? configured : FRAME_PAYLOAD_MAX;
    for (uint32_t r = 0; r < lanes; r++) {
      uint32_t n = 0;
      for (uint32_t k = 0; k < inputs; k++) {
        uint32_t i = w->inputs[k];
        if (get_u32le(b.stages[i].identity) % lanes == r) w->lane[n++] = i;
      }
      if (n != 0) run_lane(b, w->lane, n, limit);
    }
  }
  // 10: answers, and the scratch back.
  LedgerStatus batch_status = OK;
  for (uint32_t i = 0; i < count; i++) {
    uint32_t st = w->statuses[i];
    b.stages[i].result.status = st;
    if (results != nullptr) results[i] = b.stages[i].result;
    if (statuses != nullptr) statuses[i] = st;
    if (st > OK_DUPLICATE && batch_status == OK) batch_status = LedgerStatus(st);
  }
  engine_batch_scratch_return(engine, &scratch);
  return batch_status;
}

void engine_tiered_answer_all(TieredTransferResult* results, uint32_t* statuses, uint32_t n, uint32_t status) {
  for (uint32_t i = 0; i < n; i++) {
    if (results != nullptr) {
      memset(&results[i], 0, sizeof(TieredTransferResult));
      results[i].status = status;
    }
    if (statuses != nullptr) statuses[i] = status;
  }
}

LedgerStatus engine_tiered_transfer_batch(LedgerEngine* engine, const TieredTransferRequest* requests, uint32_t n,
                                          TieredTransferResult* results, uint32_t* statuses) {
  EngineLimitPass pass(engine, true);
  EngineWriteHold hold(engine);
  if (!hold.admitted) {
    engine_tiered_answer_all(results, statuses, n, ERR_WAL_TIMEOUT);
    return ERR_WAL_TIMEOUT;
  }
  if (engine_leader_admission_ready(engine) == 0) {
    engine_tiered_answer_all(results, statuses, n, ERR_QUORUM_TIMEOUT);
    return ERR_QUORUM_TIMEOUT;
  }
  if (engine_idem_admission_enter(engine) != 0) {
    engine_tiered_answer_all(results, statuses, n, ERR_CAPACITY);
    return ERR_CAPACITY;
  }
  LedgerStatus answer = OK;
  if (n == 0 || n > ENGINE_BATCH_MAX || requests == nullptr || engine == nullptr) {
    answer = ERR_CONFIG;
  } else if (engine_halted(engine) != 0) {
    answer = ERR_CORRUPTION;
  } else if (engine->wal == nullptr || engine->wal_opened.load(std::memory_order_acquire) == 0) {
    answer = ERR_DISK_WRITE;
  } else if (!engine->config.tiered_transfers) {
    answer = ERR_CONFIG;
  }
  if (answer != OK) {
    engine_tiered_answer_all(results, statuses, n, answer);
  } else {
    answer = engine_tiered_transfer_batch_unified(engine, requests, n, results, statuses);
  }
  engine_idem_admission_exit(engine);
  if (results != nullptr && statuses != nullptr) {
    for (uint32_t i = 0; i < n; i++)
      results[i].status = statuses[i];
  }
  return answer;
}
