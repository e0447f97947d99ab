// The tiered slow path: one held tiered transfer committed, rolled back or expired by itself with a kind -1 frame.
// Invariant: before the frame, the four accounts, the identity and the hold change only in ways the undo puts back
// exactly; a rollback's or expiry's release touches the live accounts only once its frame is durable, in settle
// order; a frame in the log is never undone.
// Called by the tiered batch loop when staging answers slow path, and by the plain slow path for tiered holds.
#include <string.h>

#include <shared_mutex>

#include "engine/ledger_account_snapshot.h"
#include "engine/ledger_engine.h"
#include "engine/ledger_engine_admission.h"
#include "engine/ledger_engine_replica_apply.h"
#include "foundation/ledger_log.h"
#include "twophase/ledger_engine_twopc.h"
#include "twophase/ledger_multileg.h"
#include "twophase/ledger_twopc_internal.h"

namespace {

constexpr uint32_t TIERED_LEGS = 4;

// What one slow-path item keeps between its steps. Accounts and legs are in leg order: position debit, position
// credit, settlement debit, settlement credit.
struct TieredSlowItem {
  const uint8_t* id;
  int commit;
  uint32_t partition;
  PartitionSlab* pslab;
  TransferRequest position;
  TransferRequest settlement;
  PartitionEntry saved_entry;
  PendingCacheEntry saved_hold;
  AccountKey keys[TIERED_LEGS];
  uint32_t slabs[TIERED_LEGS];
  uint32_t slab_count;
  AccountRecord* accounts[TIERED_LEGS];
  MultilegTransfer transfer;
  MultilegLegRef legs[TIERED_LEGS];
  uint8_t record_phase;  // POSTED, VOIDED or EXPIRED
  uint8_t inflight;      // COMMITTING or ROLLING_BACK
  uint32_t status;       // the answer's: OK, or ERR_RESERVE_EXPIRED for an expiry
  uint64_t now;
  uint64_t start_ns;
};

void slabs_lock(LedgerEngine* engine, const TieredSlowItem& s) {
  acct_n_slabs_lock(&engine->accounts, s.slabs, s.slab_count);
}
void slabs_unlock(LedgerEngine* engine, const TieredSlowItem& s) {
  acct_n_slabs_unlock(&engine->accounts, s.slabs, s.slab_count);
}

// The four accounts' keys and the sorted, deduplicated slab set.
void derive_slabs(LedgerEngine* engine, TieredSlowItem* s) {
  const TransferRequest& p = s->position;
  const TransferRequest& t = s->settlement;
  s->keys[0] = engine_key_from_id(p.debit_account_id, p.ledger_id, p.currency_id);
  s->keys[1] = engine_key_from_id(p.credit_account_id, p.ledger_id, p.currency_id);
  s->keys[2] = engine_key_from_id(t.debit_account_id, t.ledger_id, t.currency_id);
  s->keys[3] = engine_key_from_id(t.credit_account_id, t.ledger_id, t.currency_id);
  for (uint32_t i = 0; i < TIERED_LEGS; i++)
    s->slabs[i] = ledger_account_slab_id(&engine->accounts, &s->keys[i]);
  s->slab_count = sort_dedup_sids(s->slabs, TIERED_LEGS);
}

// Under the slab locks: the four accounts looked up again; true when all are found.
bool find_accounts(LedgerEngine* engine, TieredSlowItem* s) {
  bool all = true;
  for (uint32_t i = 0; i < TIERED_LEGS; i++) {
    AccountSlab* slab =
        ledger_account_slab_at(&engine->accounts, ledger_account_slab_id(&engine->accounts, &s->keys[i]));
    s->accounts[i] = ledger_account_slab_find(slab, &s->keys[i]);
    all = all && s->accounts[i] != nullptr;
  }
  return all;
}

// The effect a commit registers on one leg's account.
UncommittedDelta commit_delta(const MultilegLegRef& leg) {
  return leg.leg.side == MULTILEG_SIDE_DEBIT ? twopc_commit_debit_delta(leg.leg.amount)
                                             : twopc_commit_credit_delta(leg.leg.amount);
}

void retire_effects(LedgerEngine* engine, const TieredSlowItem& s) {
  for (uint32_t i = 0; i < TIERED_LEGS; i++) {
    UncommittedDelta d = commit_delta(s.legs[i]);
    if (s.legs[i].account == nullptr || ledger_account_unc_retire(&engine->accounts, s.legs[i].account, &d) != 0) {
      twopc_note_effect_missing(engine, "retire_missing");
    }
  }
}

bool reaper_running(LedgerEngine* engine) {
  return engine->threads.running.load(std::memory_order_acquire) != 0 &&
         engine->threads.reaper_stop.load(std::memory_order_acquire) == 0;
}

LedgerStatus answer_only(TieredTransferResult* r, const uint8_t* id, LedgerStatus status) {
  memcpy(r->identity, id, 32);
  r->status = status;
  return status;
}

LedgerStatus answer_earlier(TieredTransferResult* r, const uint8_t* id, uint8_t phase, uint64_t seq, uint32_t index,
                            LedgerStatus status) {
  memcpy(r->identity, id, 32);
  r->phase = phase;
  r->seq = int64_t(seq);
  r->frame_index = index;
  r->status = status;
  return status;
}

// Steps 1 to 6: a status with nothing locked, or STAGE_IDENTITY_NEW with the partition locked, the entry PENDING
// in *entry and the outcome (commit, rollback or expiry) chosen.
uint32_t tiered_start(LedgerEngine* engine, TieredTransferResult* r, TieredSlowItem* s, PartitionEntry** entry) {
  LedgerStatus live = engine_admit_live(engine);
  if (live != OK) return answer_only(r, s->id, live);
  if (engine->config.tiered_transfers == 0) return answer_only(r, s->id, ERR_CONFIG);
  PartitionIndex* index = &engine->partition_index;
  if (index->slabs == nullptr || index->partition_count == 0) return answer_only(r, s->id, ERR_CONFIG);
  uint32_t loaded_partition = UINT32_MAX;
  bool loaded = engine_load_tiered_pending_reqs(engine, &s->position, &s->settlement, &loaded_partition, s->id) == 0;
  s->partition = loaded && loaded_partition < index->partition_count
                     ? loaded_partition
                     : partition_id_from_digest(s->id, index->partition_count);
  s->pslab = &index->slabs[s->partition];
  partition_lock(s->pslab);
  PartitionEntry* e = partition_probe(index, s->id, s->partition);
  if (e == nullptr) {
    partition_unlock(s->pslab);
    TransferResult plain{};
    LedgerStatus st = engine_2pc_no_entry_answer(engine, s->commit, &plain, s->id);
    if (st == OK_DUPLICATE || st == ERR_RESERVE_EXPIRED) {
      return answer_earlier(r, s->id, uint8_t(plain.phase), uint64_t(plain.seq), plain.frame_index, st);
    }
    return answer_only(r, s->id, st);
  }
  if (e->phase != PHASE_PENDING) {
    uint8_t phase = e->phase;
    uint64_t seq = e->seq;
    uint32_t position = uint32_t(e->result);
    partition_unlock(s->pslab);
    if (phase == (s->commit != 0 ? PHASE_POSTED : PHASE_VOIDED)) {
      engine->write.counters.duplicates_total.fetch_add(1, std::memory_order_relaxed);
      return answer_earlier(r, s->id, phase, seq, position, OK_DUPLICATE);
    }
    if (phase == PHASE_EXPIRED) return answer_earlier(r, s->id, PHASE_EXPIRED, seq, position, ERR_RESERVE_EXPIRED);
    return answer_only(r, s->id, ERR_WRONG_PHASE);
  }
  if (!loaded) {
    partition_unlock(s->pslab);
    return answer_only(r, s->id, ERR_NOT_FOUND);
  }
  // 6: past its deadline the hold expires: the reaper records that when it runs, else this operation does.
  s->now = engine_hlc_now(engine);
  if (e->deadline != 0 && s->now >= e->deadline) {
    if (reaper_running(engine)) {
      partition_unlock(s->pslab);
      r->phase = PHASE_EXPIRED;
      return answer_only(r, s->id, ERR_RESERVE_EXPIRED);
    }
    s->commit = 0;
    s->record_phase = PHASE_EXPIRED;
    s->inflight = PHASE_ROLLING_BACK;
    s->status = ERR_RESERVE_EXPIRED;
  } else {
    s->record_phase = s->commit != 0 ? PHASE_POSTED : PHASE_VOIDED;
    s->inflight = s->commit != 0 ? PHASE_COMMITTING : PHASE_ROLLING_BACK;
    s->status = OK;
  }
  *entry = e;
  return STAGE_IDENTITY_NEW;
}

// Step 16: the four answers as the committed view, each under its slab lock, with the record seqs bumped.
void fill_answer(LedgerEngine* engine, const TieredSlowItem& s, TieredTransferResult* r, const uint64_t* seqs,
                 AccountRecord images[TIERED_LEGS], uint64_t seq) {
  AccountSnapshot* out[TIERED_LEGS] = {&r->debit_position, &r->credit_position, &r->debit_settlement,
                                       &r->credit_settlement};
  for (uint32_t i = 0; i < TIERED_LEGS; i++) {
    engine_durable_account_copy(engine, s.accounts[i], &images[i]);
    ledger_account_snapshot(out[i], &images[i]);
    out[i]->account_word = seqs[i];
  }
  memcpy(r->identity, s.id, 32);
  r->phase = s.record_phase;
  r->status = s.status;
  r->seq = int64_t(seq);
  r->timestamp = s.now;
  r->frame_index = 0;
}

// Step 18: the position and settlement history records of the outcome, unless the emitter writes them.
void append_history(LedgerEngine* engine, const TieredSlowItem& s, const AccountRecord images[TIERED_LEGS],
                    uint64_t seq) {
  if (engine_history_by_emitter(engine, seq)) return;
  engine_append_tiered_history(engine, &s.position, &s.settlement, s.id, images, s.now, seq, s.partition,
                               s.record_phase, s.status, 0, 1);
}

}  // namespace

LedgerStatus engine_tiered_commit_or_rollback_inner(LedgerEngine* engine, TieredTransferResult* result,
                                                    const uint8_t id[32], int commit) {
  if (engine == nullptr || id == nullptr) return ERR_CONFIG;
  TieredTransferResult scratch;
  TieredTransferResult* r = result != nullptr ? result : &scratch;
  memset(r, 0, sizeof(*r));
  TieredSlowItem s;
  memset(&s, 0, sizeof(s));
  s.id = id;
  s.commit = commit != 0 ? 1 : 0;
  s.start_ns = ledger_mono_ns();
  PartitionEntry* e = nullptr;
  uint32_t st = tiered_start(engine, r, &s, &e);
  if (st != STAGE_IDENTITY_NEW) return st;
  // 7: the entry saved, the four accounts locked and found, the transition validated.
  s.saved_entry = *e;
  derive_slabs(engine, &s);
  slabs_lock(engine, s);
  auto refuse = [&](LedgerStatus status) {
    slabs_unlock(engine, s);
    partition_unlock(s.pslab);
    return answer_only(r, id, status);
  };
  if (!find_accounts(engine, &s)) return refuse(ERR_NOT_FOUND);
  engine_build_tiered_multileg_from_pair_reqs(&s.position, &s.settlement, &s.transfer);
  engine_fill_tiered_leg_refs(&s.transfer, s.accounts, s.legs);
  LedgerStatus v = engine_validate_multileg_pending_transition_locked(&s.transfer, s.legs, TIERED_LEGS, s.commit);
  if (v != OK) return refuse(v);
  // 8-9: the hold saved; a commit checks its credit legs again and readies room for its effects.
  pc_snapshot(&s.saved_hold, engine, id);
  if (s.commit != 0) {
    LedgerStatus c = engine_multileg_commit_credit_checks(engine, s.legs, TIERED_LEGS);
    if (c != OK) return refuse(c);
    if (ledger_account_unc_reserve(&engine->accounts, s.accounts, TIERED_LEGS) != 0) {
      engine->write.counters.unc_reserve_failed.fetch_add(1, std::memory_order_relaxed);
      return refuse(ERR_CAPACITY);
    }
  }
  // 10-11: the transition (a release for a rollback or expiry), the identity in flight, the hold gone.
  int post = s.commit;
  LedgerStatus moved = engine_multileg_apply_pending_transition(engine, s.legs, TIERED_LEGS, post, 0);
  if (moved != OK) return refuse(moved);
  e->phase = s.inflight;
  e->deadline = 0;
  LedgerStatus removed = pc_del(engine, id);
  if (removed != OK) {
    LedgerStatus back = engine_multileg_apply_pending_transition(engine, s.legs, TIERED_LEGS, post, 1);
    if (back != OK) {
      engine_halt_fmt(engine, "tiered", "tiered_transition_undo_failed",
                      "[tiered] transition undo failed after the hold could not be removed status=%d; engine halted "
                      "to prevent silent balance drift",
                      int(back));
    }
    *e = s.saved_entry;
    return refuse(removed);
  }
  // 12: a commit registers its effects; a release is taken back at once so the holds stay until it is durable.
  if (s.commit != 0) {
    bool missed = false;
    for (uint32_t i = 0; i < TIERED_LEGS; i++) {
      UncommittedDelta d = commit_delta(s.legs[i]);
      missed = ledger_account_unc_add(&engine->accounts, s.legs[i].account, &d) != 0 || missed;
    }
    if (missed) engine_unc_note_anomaly(engine, "record_without_reserve");
  } else {
    LedgerStatus kept = engine_multileg_apply_pending_transition(engine, s.legs, TIERED_LEGS, 0, 1);
    if (kept != OK) {
      engine_halt_fmt(engine, "tiered", "tiered_defer_release_failed",
                      "[tiered] rollback could not keep its holds status=%d; engine halted", int(kept));
    }
  }
  slabs_unlock(engine, s);
  partition_unlock(s.pslab);
  // 13: the record pair, written with no lock held.
  s.position.flags = uint8_t((s.position.flags & 0xF3) | TRANSFER_FLAG_TIERED);
  s.settlement.flags = uint8_t((s.settlement.flags & 0xF3) | TRANSFER_FLAG_TIERED);
  uint32_t wal_status = OK;
  uint64_t seq =
      engine_wal_commit_tiered(engine, &s.position, &s.settlement, s.record_phase, 0, s.now, id, &wal_status, 0);
  if (seq == 0 && wal_status == ERR_WAL_TIMEOUT) {
    // In the log but unconfirmed, and the engine has halted: undoing could contradict a durable frame, so
    // nothing is undone and the answer claims nothing.
    memset(r, 0, sizeof(*r));
    return answer_only(r, id, ERR_WAL_TIMEOUT);
  }
  if (seq == 0) {
    // 14: not durable: the effects, the balances, the identity and the hold as they were.
    partition_lock(s.pslab);
    slabs_lock(engine, s);
    if (s.commit != 0) {
      retire_effects(engine, s);
      if (find_accounts(engine, &s)) {
        engine_fill_tiered_leg_refs(&s.transfer, s.accounts, s.legs);
        LedgerStatus back = engine_multileg_apply_pending_transition(engine, s.legs, TIERED_LEGS, 1, 1);
        if (back != OK) {
          engine_halt_fmt(engine, "tiered", "tiered_transition_undo_failed",
                          "[tiered] transition undo failed after WAL failure status=%d; engine halted to prevent "
                          "silent balance drift",
                          int(back));
        }
      }
    }
    slabs_unlock(engine, s);
    PartitionEntry* now_entry = partition_probe(&engine->partition_index, id, s.partition);
    if (now_entry != nullptr && memcmp(now_entry->id, id, 32) == 0) *now_entry = s.saved_entry;
    engine_restore_pc_slot(engine, &s.saved_hold, id);
    partition_unlock(s.pslab);
    memset(r, 0, sizeof(*r));
    return answer_only(r, id, ERR_DISK_WRITE);
  }
  // 15: durable: in settle order, a commit retires its effects; a rollback or expiry releases the holds, unless a
  // snapshot install replaced the log meanwhile.
  engine_unc_settle_turn(engine, seq);
  if (s.commit != 0) {
    slabs_lock(engine, s);
    retire_effects(engine, s);
    slabs_unlock(engine, s);
  } else {
    WalSubmitEpoch epoch{};
    engine_wal_last_submit(&epoch);
    // An install holds the apply lock exclusively: the log cannot be replaced between the check and the release.
    std::shared_lock<std::shared_mutex> apply_lock(engine->apply_driver.apply_lock);
    if (engine_wal_frame_log_current(engine, &epoch) != 0) {
      slabs_lock(engine, s);
      LedgerStatus released = engine_multileg_apply_pending_transition(engine, s.legs, TIERED_LEGS, 0, 0);
      slabs_unlock(engine, s);
      if (released != OK) {
        engine_halt_fmt(engine, "tiered", "tiered_rollback_release_failed",
                        "[tiered] durable rollback could not release its holds status=%d; engine halted",
                        int(released));
      }
    } else {
      engine->write.counters.rollback_release_after_install_total.fetch_add(1, std::memory_order_relaxed);
      ledger_log_message(LOG_LEVEL_WARN, "tiered", "rollback_release_after_install",
                         "[tiered] a durable rollback resolved after a snapshot install replaced the log; its hold "
                         "release is left to the installed state\n");
    }
  }
  // 16-17: the record seqs, the identity final, the answers, the frame applied.
  uint64_t seqs[TIERED_LEGS] = {};
  slabs_lock(engine, s);
  engine_multileg_bump_seq(engine, s.legs, TIERED_LEGS, seqs);
  slabs_unlock(engine, s);
  engine_note_frame_settled(engine, seq);
  engine_finalize_tiered_2pc_partition_phase(engine, s.partition, id, s.inflight, s.record_phase, seq,
                                             s.commit != 0 ? "commit" : "rollback", nullptr);
  AccountRecord images[TIERED_LEGS];
  fill_answer(engine, s, r, seqs, images, seq);
  engine_apply_mark_applied(engine, seq);
  // 18: the history records.
  append_history(engine, s, images, seq);
  // 19: counters.
  TwopcOutcome outcome = s.commit != 0                     ? TWOPC_COMMITTED
                         : s.status == ERR_RESERVE_EXPIRED ? TWOPC_EXPIRED
                                                           : TWOPC_ROLLED_BACK;
  twopc_count_durable(engine, outcome, ledger_mono_ns() - s.start_ns, TWOPC_COUNT_TRANSFER | TWOPC_COUNT_GAUGE);
  return LedgerStatus(s.status);
}

LedgerStatus engine_tiered_commit_inner(LedgerEngine* engine, TieredTransferResult* result, const uint8_t id[32]) {
  return engine_tiered_commit_or_rollback_inner(engine, result, id, 1);
}

LedgerStatus engine_tiered_rollback_inner(LedgerEngine* engine, TieredTransferResult* result, const uint8_t id[32]) {
  return engine_tiered_commit_or_rollback_inner(engine, result, id, 0);
}
