// Durable rejections of tiered transfers: the publish after the WAL write of a rejected pair, and the one-shot
// recording that claims the identity, writes the pair as one frame and publishes it.
// Invariant: as for plain rejections, a published verdict never overwrites another outcome; both legs' history
// records carry the verdict, at 2 x position and 2 x position + 1 of the frame.
// Called by the tiered batch (publish; record when a refusal's group cannot be packed) and tiered reserve staging.
#include <string.h>

#include "engine/ledger_engine_admit_gate.h"
#include "engine/ledger_engine_replica_apply.h"
#include "foundation/ledger_log.h"
#include "query/ledger_query_append.h"
#include "twophase/ledger_engine_transfer_internal.h"
#include "twophase/ledger_multileg.h"

namespace {

// Gives a refused tiered transfer one lasting outcome, shared by its position leg and its
// settlement leg. The record path claims the identity, appends both legs to the WAL as one frame,
// and hands the frame's sequence to the publish step. That step fills the identity's slot, notes
// the sequence on the accounts, appends the history and marks the frame applied. Callers that
// already hold a sequence enter at the publish step. Claim, log, publish is the required order,
// since an engine with a WAL refuses to publish under sequence 0.
constexpr uint32_t SITE_NOTE_REJECT_LEADER_TIERED = 16;

// The account id of leg k: position debit, position credit, settlement debit, settlement credit.
const uint8_t* leg_account_id(const TieredTransferRequest* r, uint32_t k) {
  // The loops here pass 0 to 3, so the default is leg 3. The same order indexes the snapshots and
  // images: entries 0 and 1 belong to the position leg, 2 and 3 to the settlement leg.
  switch (k) {
    case 0:
      return r->debit_position_account_id;
    case 1:
      return r->credit_position_account_id;
    case 2:
      return r->debit_settlement_account_id;
    default:
      return r->credit_settlement_account_id;
  }
}

void fill_result(TieredTransferResult* result, const uint8_t* identity, uint32_t phase, uint32_t status, uint64_t seq,
                 uint64_t stamp) {
  // Callers may pass a null result. The frame index and the four account snapshots are not touched
  // here, so on a failed publish they keep what the caller had in them.
  if (result == nullptr) return;
  memcpy(result->identity, identity, 32);
  result->phase = phase;
  result->status = status;
  result->seq = int64_t(seq);
  result->timestamp = stamp;
}

}  // namespace

// Success answers the rejection reason, not OK, so a caller has to tell that reason apart from the
// errors of a failed publish.
LedgerStatus engine_publish_tiered_rejection(LedgerEngine* engine, const TieredTransferRequest* request,
                                             const uint8_t* identity, uint32_t partition, uint32_t phase,
                                             uint32_t reason, const AccountRecord* const* snapshots, uint64_t seq,
                                             uint64_t stamp, uint32_t position, TieredTransferResult* result) {
  if (engine == nullptr || request == nullptr || identity == nullptr) return ERR_CONFIG;
  AccountRecord images[4];
  for (uint32_t k = 0; k < 4; k++) {
    // Both the array and its single entries may be null. The images are taken once, before the
    // slot is published, and feed both the history records and the result.
    engine_reject_committed_snapshot(engine, snapshots != nullptr ? snapshots[k] : nullptr, leg_account_id(request, k),
                                     request->ledger_id, &images[k]);
  }
  TransferPathCounters& c = engine->write.counters;
  // Counted before the slot is tried, so the totals also include verdicts that are turned away
  // below.
  c.rejected_total.fetch_add(1, std::memory_order_relaxed);
  c.tiered_rejected_total.fetch_add(1, std::memory_order_relaxed);
  // Sequence 0 is accepted only on an engine without a WAL; the verdict is then published, but the
  // history append further down is skipped.
  if (seq == 0 && engine->wal != nullptr) {
    c.reject_published_without_walseq_total.fetch_add(1, std::memory_order_relaxed);
    ledger_log_message(LOG_LEVEL_WARN, "core", "reject_publish_refused",
                       "[reject-wal] refusing to publish a rejection with no WAL sequence (reason=%d phase=%u) - "
                       "substituting the cursor would alias it onto another transfer's position",
                       int(reason), unsigned(phase));
    fill_result(result, identity, PHASE_VOIDED, ERR_DISK_WRITE, 0, stamp);
    return ERR_DISK_WRITE;
  }
  // The verdict's position is its group's place in the frame, as a posted tiered transfer keeps it.
  int count = 0;
  LedgerStatus slot =
      engine_reject_publish_slot(engine, identity, partition, phase, reason, seq, int32_t(position), &count);
  if (slot == ERR_WRONG_PHASE) fill_result(result, identity, PHASE_COMMITTING, ERR_WRONG_PHASE, 0, stamp);
  // A frame in the log counts as applied whatever this verdict became.
  if (slot == ERR_WRONG_PHASE || slot == ERR_CONFIG) engine_apply_mark_applied(engine, seq);
  if (slot != OK) return slot;
  // The count starts at 0, and the accounts are noted only if the slot publish changed it.
  if (count != 0) {
    for (uint32_t k = 0; k < 4; k++) {
      AccountKey key = engine_key_from_id(leg_account_id(request, k), request->ledger_id, request->currency_id);
      engine_account_note_record_seq(engine, SITE_NOTE_REJECT_LEADER_TIERED, seq, &key);
    }
  }
  // Both legs' history records, appended together, unless the query emitter writes them from the log.
  if (seq != 0 && !engine_history_by_emitter(engine, seq)) {
    TransferRequest legs[2];
    ledger_fill_position_req_from_tiered(request, &legs[0]);
    ledger_fill_settlement_req_from_tiered(request, &legs[1]);
    // Doubling the position keeps the groups of a frame apart: position 3 writes records 6 and 7,
    // position 4 writes 8 and 9.
    engine_append_tiered_history(engine, &legs[0], &legs[1], identity, images, stamp, seq, partition, uint8_t(phase),
                                 reason, 2 * position, 2 * position + 1);
  }
  if (result != nullptr) {
    fill_result(result, identity, phase, reason, seq, stamp);
    // This is the group's place, not a record index: for position 3 it is 3, while the history
    // records sit at 6 and 7.
    result->frame_index = position;
    ledger_account_snapshot(&result->debit_position, &images[0]);
    ledger_account_snapshot(&result->credit_position, &images[1]);
    ledger_account_snapshot(&result->debit_settlement, &images[2]);
    ledger_account_snapshot(&result->credit_settlement, &images[3]);
  }
  // Marked last, once slot, notes and history are done, because engine_unc_settle_turn may let the
  // next frame go on as soon as this one counts as applied.
  engine_apply_mark_applied(engine, seq);
  return reason;
}

LedgerStatus engine_record_rejected_tiered_transfer(LedgerEngine* engine, const TieredTransferRequest* request,
                                                    const uint8_t* identity, uint32_t partition, uint32_t phase,
                                                    uint32_t reason, const AccountRecord* const* snapshots,
                                                    TieredTransferResult* result) {
  EngineWriteHold hold(engine);
  if (!hold.admitted) {
    if (result != nullptr && identity != nullptr) fill_result(result, identity, 0, ERR_WAL_TIMEOUT, 0, 0);
    return ERR_WAL_TIMEOUT;
  }
  if (engine == nullptr || request == nullptr || identity == nullptr) return ERR_CONFIG;
  TransferPathCounters& c = engine->write.counters;
  // A retryable reason is answered before any claim or WAL append, so the identity stays open for
  // another attempt. Only identity and status are written to the result.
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
  LedgerStatus answer =
      engine_reject_claim(engine, identity, partition, reason, &claim, &old_phase, &old_seq, &old_value);
  if (answer != OK) {
    if (result != nullptr) {
      // The identity already has an answer, so the caller gets the earlier phase, sequence and
      // frame index. The result's own timestamp is passed back in and so stays unchanged.
      fill_result(result, identity, old_phase, answer, old_seq, result->timestamp);
      result->frame_index = old_value;
    }
    return answer;
  }
  TransferRequest position, settlement;
  ledger_fill_position_req_from_tiered(request, &position);
  ledger_fill_settlement_req_from_tiered(request, &settlement);
  // One stamp serves the WAL frame, the history and the result, so all three agree.
  uint64_t stamp = engine_hlc_now(engine);
  uint64_t seq = 0;
  if (engine->wal != nullptr) {
    uint32_t wal_status = OK;
    seq = engine_wal_commit_tiered(engine, &position, &settlement, uint8_t(phase), int32_t(reason), stamp, identity,
                                   &wal_status, 0);
    if (seq == 0 && wal_status == ERR_WAL_TIMEOUT) {
      // In the log but unconfirmed, and the engine has halted: the claim stays; the answer claims nothing.
      fill_result(result, identity, 0, wal_status, 0, stamp);
      return wal_status;
    }
    if (seq == 0) {
      // A zero sequence must not leave with OK, or the caller would take an unlogged rejection for
      // a recorded one.
      if (wal_status == OK) wal_status = ERR_DISK_WRITE;
      c.reject_walseq0_single_total.fetch_add(1, std::memory_order_relaxed);
      ledger_log_message(LOG_LEVEL_WARN, "core", "tiered_reject_not_durable",
                         "[reject-wal] tiered rejection reason=%d phase=%u could not be appended (wal status=%d); "
                         "publishing nothing and reporting the append failure -- the outcome is undetermined",
                         int(reason), unsigned(phase), int(wal_status));
      fill_result(result, identity, PHASE_VOIDED, wal_status, 0, stamp);
      // Nothing was published, so the claim is given back. The timeout branch above keeps it
      // because its frame is in the log.
      engine_reject_claim_release(engine, identity, partition, &claim);
      return wal_status;
    }
  } else {
    c.reject_walseq0_notready_total.fetch_add(1, std::memory_order_relaxed);
  }
  engine_fire_reject_claim_hook(engine, 2);
  // The frame holds this one pair, so its position is 0 and its history records are 0 and 1.
  LedgerStatus st = engine_publish_tiered_rejection(engine, request, identity, partition, phase, reason, snapshots, seq,
                                                    stamp, 0, result);
  // A published verdict comes back as its reason and is turned into OK here; the reason itself
  // stays in the result's status.
  return st == ERR_WRONG_PHASE ? ERR_WRONG_PHASE : OK;
}

void engine_append_tiered_history(LedgerEngine* engine, const TransferRequest* position,
                                  const TransferRequest* settlement, const uint8_t* identity,
                                  const AccountRecord* images, uint64_t stamp, uint64_t seq, uint32_t partition,
                                  uint8_t phase, uint32_t status, uint32_t position_index, uint32_t settlement_index) {
  QueryAppendEntry entries[2];
  memset(entries, 0, sizeof(entries));
  // The second entry is not prepared if the first one fails, and the flush takes both or is not
  // called, so no single leg is handed over alone.
  bool failed = ledger_query_append_init_phase(engine, &entries[0], position, identity, &images[0], &images[1], stamp,
                                               seq, partition, phase, status, position_index) != 0 ||
                ledger_query_append_init_phase(engine, &entries[1], settlement, identity, &images[2], &images[3], stamp,
                                               seq, partition, phase, status, settlement_index) != 0;
  if (!failed) failed = ledger_query_append_flush_batch(engine, entries, 2) != 0;
  // The verdict stands even if its history cannot be appended. No error is returned; the query
  // state is invalidated instead.
  if (failed) ledger_query_state_invalidate(engine);
}
