// Durable rejections: a final refusal travels through the WAL like a transfer (phase VOIDED, the refusal as its
// status) and its identity keeps the verdict, so every retry gets the same answer.
// Invariant: a claim (phase 4, kind = reason) holds the identity from staging until the verdict is published
// with its WAL seq or the claim is released; a published verdict never overwrites another outcome.
// Called by the single-phase staging and the plain batch (claim, release, publish) and the reserve paths (record).
#include <string.h>

#include "engine/ledger_engine_admit_gate.h"
#include "foundation/ledger_log.h"
#include "query/ledger_query_append.h"
#include "twophase/ledger_engine_transfer_internal.h"
#include "wal/wal.h"

namespace {

// Test seam: set only by tests, null in the program.
std::atomic<EngineRejectClaimHookFn> g_reject_claim_hook{nullptr};
std::atomic<void*> g_reject_claim_hook_ctx{nullptr};

bool phase_final(uint8_t phase) { return phase >= PHASE_POSTED && phase <= PHASE_EXPIRED; }
bool phase_in_flight(uint8_t phase) { return phase >= PHASE_COMMITTING && phase <= PHASE_RESERVING; }

constexpr uint32_t SITE_NOTE_REJECT_LEADER_SINGLE = 15;

}  // namespace

// Fills the record from the best source: the durable copy of the live account, else the bytes the
// caller gave, else a zeroed record that carries only the account id and ledger.
void engine_reject_committed_snapshot(LedgerEngine* engine, const AccountRecord* given, const uint8_t* account_id,
                                      uint32_t ledger, AccountRecord* out) {
  memset(out, 0, sizeof(*out));
  if (given != nullptr) {
    AccountKey key = acct_record_key(given);
    AccountRecord* live = engine_get_account_ptr(engine, &key);
    if (live != nullptr && engine_durable_account_copy(engine, live, out)) return;
    memcpy(out->bytes, given->bytes, AccountRecord::SIZE);
    return;
  }
  memcpy(out->bytes + AccountRecord::ID, account_id, 16);
  acct_put_u32(out, AccountRecord::LEDGER, ledger);
}

void engine_test_set_reject_claim_hook(EngineRejectClaimHookFn hook, void* ctx) {
  // The context is stored before the hook, so a thread that sees a newly set hook also sees its
  // context.
  g_reject_claim_hook_ctx.exchange(ctx);
  g_reject_claim_hook.exchange(hook);
}

// Point 0 fires before the claim takes the lock, 1 once the claim stands, and 2 just before the
// verdict is published. At each point the calls here hold no partition lock.
void engine_fire_reject_claim_hook(LedgerEngine* engine, int point) {
  EngineRejectClaimHookFn hook = g_reject_claim_hook.load(std::memory_order_acquire);
  if (hook != nullptr) hook(engine, point, g_reject_claim_hook_ctx.load(std::memory_order_acquire), 0);
}

// Returns OK when the claim is taken. Otherwise it returns the answer due to the client, with the
// standing entry's phase, sequence and value in the optional outputs when there is such an entry.
LedgerStatus engine_reject_claim(LedgerEngine* engine, const uint8_t* identity, uint32_t partition, uint32_t reason,
                                 RejectClaim* claim, uint32_t* phase_out, uint64_t* seq_out, uint32_t* value_out) {
  // Cleared before any check, so releasing a claim that was never taken does nothing.
  if (claim != nullptr) memset(claim, 0, sizeof(*claim));
  if (claim == nullptr || engine == nullptr || identity == nullptr) return ERR_CONFIG;
  PartitionIndex* index = &engine->partition_index;
  if (index->slabs == nullptr || partition >= index->partition_count) return ERR_CONFIG;
  // A nonzero kind is what tells a claim from another committing entry, so a reason of 0 is
  // replaced.
  uint8_t kind = uint8_t(reason != 0 ? reason : ERR_CONFIG);
  engine_fire_reject_claim_hook(engine, 0);
  PartitionSlab* slab = &index->slabs[partition];
  partition_lock(slab);
  PartitionEntry* e = partition_probe(index, identity, partition);
  if (e != nullptr) {
    // A verdict at or below the retire floor no longer binds, so its slot is reused in place. With
    // floor 500, a voided entry at 420 becomes the claim; only phase and kind are saved, because
    // sequence and value stay untouched until publishing.
    if (!phase_in_flight(e->phase) && e->seq != 0 && phase_final(e->phase) &&
        e->seq <= engine_idem_retire_floor(engine)) {
      engine->write.counters.idem_floor_retired_hits_total.fetch_add(1, std::memory_order_relaxed);
      claim->saved_phase = e->phase;
      claim->saved_kind = e->kind;
      claim->took_over = 1;
      e->phase = PHASE_COMMITTING;
      e->kind = kind;
      claim->claimed = 1;
      partition_unlock(slab);
      engine_fire_reject_claim_hook(engine, 1);
      return OK;
    }
    if (phase_out != nullptr) *phase_out = e->phase;
    if (seq_out != nullptr) *seq_out = e->seq;
    if (value_out != nullptr) *value_out = uint32_t(e->result);
    // Worked out under the lock, so it matches the phase and sequence just copied.
    uint32_t answer = engine_idem_answer_status(e->phase, e->kind);
    partition_unlock(slab);
    return answer;
  }
  if (partition_insert(index, identity, partition, kind, PHASE_COMMITTING, 0, 0, 0, 0, 0) != 0) {
    partition_unlock(slab);
    // A full partition leaves nothing claimed, so the caller has nothing to release.
    if (phase_out != nullptr) *phase_out = PHASE_VOIDED;
    return ERR_CAPACITY;
  }
  claim->claimed = 1;
  partition_unlock(slab);
  engine_fire_reject_claim_hook(engine, 1);
  return OK;
}

// Undoes a claim whose rejection did not reach the log, so that the identity can be tried again. A
// second call finds claimed at 0 and returns.
void engine_reject_claim_release(LedgerEngine* engine, const uint8_t* identity, uint32_t partition,
                                 RejectClaim* claim) {
  if (engine == nullptr || identity == nullptr || claim == nullptr || claim->claimed == 0) return;
  PartitionIndex* index = &engine->partition_index;
  if (index->slabs == nullptr || partition >= index->partition_count) return;
  PartitionSlab* slab = &index->slabs[partition];
  partition_lock(slab);
  PartitionEntry* e = partition_probe(index, identity, partition);
  // The lock was free since the claim, so the slot is probed again. A verdict published in between
  // no longer has the committing phase and is left standing.
  if (e != nullptr && e->phase == PHASE_COMMITTING && e->kind != 0) {
    // A taken-over slot gets its old verdict back; a slot made for the claim is removed.
    if (claim->took_over != 0) {
      e->phase = claim->saved_phase;
      e->kind = claim->saved_kind;
    } else {
      partition_tombstone(index, identity, partition);
    }
  }
  partition_unlock(slab);
  claim->claimed = 0;
}

// Turns the claim into the final verdict. An absent entry is inserted, a claim or the identical
// verdict is written over, and anything else is a conflict. The output count is set only when OK
// is returned.
LedgerStatus engine_reject_publish_slot(LedgerEngine* engine, const uint8_t* identity, uint32_t partition,
                                        uint32_t phase, uint32_t reason, uint64_t seq, int32_t value, int* claims) {
  PartitionIndex* index = &engine->partition_index;
  if (index->slabs == nullptr || partition >= index->partition_count) return ERR_CONFIG;
  PartitionSlab* slab = &index->slabs[partition];
  partition_lock(slab);
  PartitionEntry* e = partition_probe(index, identity, partition);
  engine_reject_probe_trace(engine, seq, "record_enter", partition, e != nullptr ? 1 : 0, e != nullptr ? e->state : 0,
                            e != nullptr ? e->phase : 0);
  bool is_claim = e != nullptr && e->phase == PHASE_COMMITTING && e->kind != 0;
  // Makes publishing repeatable: the same rejection at sequence 900 may be written twice, while
  // one at 901 conflicts with it. Sequence 0 never matches, as it identifies no log record.
  bool same_verdict = e != nullptr && seq != 0 && e->phase == phase && e->kind == uint8_t(reason) && e->seq == seq;
  if (e != nullptr && !is_claim && !same_verdict) {
    partition_unlock(slab);
    engine->write.counters.reject_publish_conflicts.fetch_add(1, std::memory_order_relaxed);
    ledger_log_message(LOG_LEVEL_WARN, "core", "reject_publish_slot_conflict",
                       "[reject-wal] rejection reason=%d at seq=%llu found its identity's slot held by another "
                       "verdict; NOT overwriting it (the client is answered WRONG_PHASE and reads the standing "
                       "verdict on retry)",
                       int(reason), (unsigned long long)seq);
    return ERR_WRONG_PHASE;
  }
  if (e != nullptr) {
    // A fresh claim has sequence 0 and a taken-over one its old sequence, so a new log position
    // clears flags left from before.
    if (seq > e->seq) e->flags = 0;
    e->phase = uint8_t(phase);
    e->seq = seq;
    e->result = value;
    e->deadline = 0;
    e->kind = uint8_t(reason);
    // The hook runs with the partition lock held, and only for a verdict that has a log position.
    if (seq != 0 && index->terminal_hook != nullptr) index->terminal_hook(index->terminal_user, identity, seq);
  } else if (partition_insert(index, identity, partition, uint8_t(reason), uint8_t(phase), 0, 0, 0, seq, value) != 0) {
    partition_unlock(slab);
    // Carrying on would leave the verdict out of the index, and a retry could then pass as a new
    // transfer.
    engine_halt_fmt(engine, "core", "reject_partition_insert_failed",
                    "[reject-wal] partition insert failed reason=%d phase=%u; engine halted", int(reason),
                    unsigned(phase));
    return ERR_CORRUPTION;
  }
  *claims = engine_reject_claim_count_locked(engine, identity, seq, partition);
  partition_unlock(slab);
  return OK;
}

// Publishes the slot first, then the account notes, the history record and the result. Success
// returns the refusal reason, not OK, so callers must not test the return value against OK.
LedgerStatus engine_publish_rejection(LedgerEngine* engine, const TransferRequest* request, const uint8_t* identity,
                                      uint32_t partition, uint32_t phase, uint32_t reason,
                                      const AccountRecord* debit_snapshot, const AccountRecord* credit_snapshot,
                                      uint64_t seq, uint64_t stamp, TransferResult* result) {
  if (engine == nullptr || request == nullptr || identity == nullptr) return ERR_CONFIG;
  AccountRecord debit, credit;
  // These copies feed both the history record and the result, so the two show the same balances.
  engine_reject_committed_snapshot(engine, debit_snapshot, request->debit_account_id, request->ledger_id, &debit);
  engine_reject_committed_snapshot(engine, credit_snapshot, request->credit_account_id, request->ledger_id, &credit);
  TransferPathCounters& c = engine->write.counters;
  // Counted before the checks, so refused and conflicting publishes are included.
  c.rejected_total.fetch_add(1, std::memory_order_relaxed);
  // Sequence 0 is acceptable only when the engine runs without a WAL.
  if (seq == 0 && engine->wal != nullptr) {
    c.reject_published_without_walseq_total.fetch_add(1, std::memory_order_relaxed);
    ledger_log_message(LOG_LEVEL_WARN, "core", "reject_publish_refused",
                       "[reject-wal] refusing to publish a rejection with no WAL sequence (reason=%d phase=%u) - "
                       "substituting the cursor would alias it onto another transfer's position",
                       int(reason), unsigned(phase));
    if (result != nullptr) {
      memcpy(result->identity, identity, 32);
      result->phase = PHASE_VOIDED;
      result->status = ERR_DISK_WRITE;
      result->timestamp = stamp;
    }
    return ERR_DISK_WRITE;
  }
  int count = 0;
  LedgerStatus slot =
      engine_reject_publish_slot(engine, identity, partition, phase, reason, seq, int32_t(request->item_index), &count);
  // The client sees the identity as still in flight instead of the refusal that lost; a retry then
  // reads the verdict that stands.
  if (slot == ERR_WRONG_PHASE && result != nullptr) {
    memcpy(result->identity, identity, 32);
    result->phase = PHASE_COMMITTING;
    result->status = ERR_WRONG_PHASE;
  }
  if (slot != OK) return slot;
  // The count taken under the slot's lock decides whether this sequence is noted on the two
  // accounts.
  if (count != 0) {
    AccountKey dk = engine_key_from_id(request->debit_account_id, request->ledger_id, request->currency_id);
    AccountKey ck = engine_key_from_id(request->credit_account_id, request->ledger_id, request->currency_id);
    engine_account_note_record_seq(engine, SITE_NOTE_REJECT_LEADER_SINGLE, seq, &dk);
    engine_account_note_record_seq(engine, SITE_NOTE_REJECT_LEADER_SINGLE, seq, &ck);
  }
  // The rejection's history record, appended alone, unless the query emitter writes it from the log.
  if (seq != 0 && !engine_history_by_emitter(engine, seq)) {
    QueryAppendEntry entry;
    if (ledger_query_append_init_phase(engine, &entry, request, identity, &debit, &credit, stamp, seq, partition,
                                       uint8_t(phase), reason, request->item_index) != 0 ||
        ledger_query_append_flush_batch(engine, &entry, 1) != 0) {
      // The verdict is already published and cannot be withdrawn, so a failed history write
      // invalidates the query state instead of failing the rejection.
      ledger_query_state_invalidate(engine);
    }
  }
  if (result != nullptr) {
    memcpy(result->identity, identity, 32);
    result->phase = phase;
    result->status = reason;
    result->seq = int64_t(seq);
    result->timestamp = stamp;
    ledger_account_snapshot(&result->debit, &debit);
    ledger_account_snapshot(&result->credit, &credit);
  }
  return reason;
}

// Claims the identity, logs the refusal, waits for the log, publishes and marks the sequence
// applied. OK does not mean the transfer was accepted: the refusal is in the result's status.
LedgerStatus engine_record_rejected_transfer(LedgerEngine* engine, const TransferRequest* request,
                                             const uint8_t* identity, uint32_t partition, uint32_t phase,
                                             uint32_t reason, const AccountRecord* debit_snapshot,
                                             const AccountRecord* credit_snapshot, TransferResult* result) {
  EngineWriteHold hold(engine);
  // Nothing has been claimed or logged yet, so the client can simply retry.
  if (!hold.admitted) {
    if (result != nullptr) {
      if (identity != nullptr) memcpy(result->identity, identity, 32);
      result->status = ERR_WAL_TIMEOUT;
    }
    return ERR_WAL_TIMEOUT;
  }
  if (engine == nullptr || request == nullptr || identity == nullptr) return ERR_CONFIG;
  TransferPathCounters& c = engine->write.counters;
  // Recording a passing condition would turn it into the permanent answer for this identity.
  if (ledger_status_is_retryable(reason)) {
    if (result != nullptr) {
      memcpy(result->identity, identity, 32);
      result->status = reason;
    }
    c.reject_unrecorded_retryable_total.fetch_add(1, std::memory_order_relaxed);
    return reason;
  }
  RejectClaim claim;
  uint32_t old_phase = 0, old_value = 0;
  uint64_t old_seq = 0;
  // Claiming before the log write keeps two requests with one identity from both logging a
  // refusal.
  LedgerStatus answer =
      engine_reject_claim(engine, identity, partition, reason, &claim, &old_phase, &old_seq, &old_value);
  if (answer != OK) {
    if (result != nullptr) {
      memcpy(result->identity, identity, 32);
      result->phase = old_phase;
      result->seq = int64_t(old_seq);
      result->frame_index = old_value;
      result->status = answer;
      // A full partition holds no earlier outcome for this identity, so that answer is not marked
      // as a duplicate.
      result->duplicate = answer != ERR_CAPACITY ? 1 : 0;
    }
    return answer;
  }
  uint64_t stamp = engine_hlc_now(engine);
  uint64_t seq = 0;
  if (engine->wal != nullptr) {
    TransferRequest copy = *request;
    // The refusal is logged in a batch of its own, so a request that was item 7 of its caller's
    // batch becomes item 0, and the slot's value follows the copy.
    copy.item_index = 0;
    uint32_t status = OK;
    uint64_t in_log_seq = 0;
    WalSubmitBatch* batch = engine_wal_build_transfer_batch(engine, &copy, phase, reason, stamp, identity);
    if (batch == nullptr) {
      status = ERR_CAPACITY;
    } else {
      // Three outcomes follow: a nonzero return is confirmed, a nonzero in_log_seq is written but
      // unconfirmed, and with both at 0 the log holds nothing.
      seq = engine_wal_submit_wait_batch(engine, batch, &status, &in_log_seq);
      wal_batch_free(engine->wal, batch);
      // Without this, a submit that gave no sequence and no error would be reported as OK.
      if (seq == 0 && status == OK) status = ERR_DISK_WRITE;
    }
    if (in_log_seq != 0) {
      // In the log but unconfirmed, and the engine has halted: the claim stays; the answer claims nothing.
      if (result != nullptr) {
        memcpy(result->identity, identity, 32);
        result->seq = int64_t(in_log_seq);
        result->status = status;
      }
      // Releasing the claim here could admit a retry although the log already holds the refusal.
      // While it stands, retries are answered ERR_WRONG_PHASE.
      return status;
    }
    if (seq == 0) {
      c.reject_walseq0_single_total.fetch_add(1, std::memory_order_relaxed);
      if (result != nullptr) {
        memcpy(result->identity, identity, 32);
        result->phase = PHASE_VOIDED;
        result->status = status;
      }
      // The log holds no refusal, so the identity goes back to its state before the claim.
      engine_reject_claim_release(engine, identity, partition, &claim);
      return status;
    }
    engine_fire_reject_claim_hook(engine, 2);
    LedgerStatus st = engine_publish_rejection(engine, &copy, identity, partition, phase, reason, debit_snapshot,
                                               credit_snapshot, seq, stamp, result);
    // Done even after a publish conflict: the sequence is in the log and would otherwise stay
    // unapplied.
    engine_apply_mark_applied(engine, seq);
    return st == ERR_WRONG_PHASE ? ERR_WRONG_PHASE : OK;
  }
  // With no WAL the verdict is published at sequence 0. It gets no history record here, and
  // because of the zero it never counts as retired.
  c.reject_walseq0_notready_total.fetch_add(1, std::memory_order_relaxed);
  engine_fire_reject_claim_hook(engine, 2);
  LedgerStatus st = engine_publish_rejection(engine, request, identity, partition, phase, reason, debit_snapshot,
                                             credit_snapshot, 0, stamp, result);
  return st == ERR_WRONG_PHASE ? ERR_WRONG_PHASE : OK;
}
