// The duplicate veto of the committed-frame apply and the operations around it: midstage refusal, readmission
// check, slot reservation and tombstone, and the boot-replay fallbacks for a full index and a missing terminal.
// Invariant: the decision runs under the identity's partition lock and never touches a balance; a record whose
// applied state cannot be told is neither posted nor marked applied: it latches a replay hole.
// Called by the transfer-frame apply for every record.
#include "apply/ledger_replica_veto.h"

#include <stdlib.h>
#include <string.h>

#include "dedup/ledger_dedup_store.h"
#include "engine/ledger_engine.h"
#include "engine/ledger_engine_replica_apply.h"
#include "foundation/ledger_clock.h"
#include "foundation/ledger_log.h"
#include "query/ledger_query_state.h"
#include "query/ledger_txn_presence.h"
#include "wal/ledger_wal_record.h"
#include "wal/wal.h"

namespace {

constexpr uint64_t COLD_LOG_EVERY_NS = 1000000000ULL;
constexpr uint8_t STRANDED_MASK = 0xE7;
constexpr uint8_t STRANDED_PATTERN = 0xA5;

// Per thread: the hole belongs to the frame this thread is applying.
thread_local uint64_t tl_hole_seq = 0;

bool phase_final(uint8_t phase) { return phase >= PHASE_POSTED && phase <= PHASE_EXPIRED; }
bool stranded(const PartitionEntry* e) { return (e->flags & STRANDED_MASK) == STRANDED_PATTERN; }
bool replaying(const LedgerEngine* engine) { return engine->replay_active.load() != 0; }

// An earlier outcome that may not be committed state: flagged stranded, or its seq lies in a range a suffix
// truncation stranded. Only such an outcome can be readmitted; any other earlier outcome of the identity is
// committed, and a later frame carrying the identity again (a retry of a frame the leader thought failed) must
// not post it a second time.
bool readmissible(LedgerEngine* engine, uint8_t flags, uint64_t entry_seq) {
  if ((flags & STRANDED_MASK) == STRANDED_PATTERN) return true;
  uint64_t low = 0, high = 0;
  return engine->wal != nullptr && wal_stranded_range_find(engine->wal, entry_seq, &low, &high) == 1;
}

// Opening records start an identity: PENDING, and single-phase POSTED; every other accepted record closes one.
bool record_opens(const LedgerWalDecoded* r) {
  if (r->status != 0) return false;
  return r->phase == PHASE_PENDING || (r->phase == PHASE_POSTED && (r->flags & TRANSFER_FLAG_SINGLE_PHASE) != 0);
}

void count_veto(LedgerEngine* engine, uint64_t entry_seq, uint64_t seq, bool cold) {
  ReplicaApplyCounters& c = *engine->replica_apply;
  (cold ? c.cold_vetoes : c.hot_vetoes).fetch_add(1);
  if (entry_seq < seq) c.older_vetoes.fetch_add(1);
}

void log_cold_above_applied(LedgerEngine* engine, uint64_t entry_seq) {
  ReplicaApplyCounters& c = *engine->replica_apply;
  uint64_t now = ledger_mono_ns();
  uint64_t last = c.cold_above_applied_last_ns.load();
  if (last != 0 && now - last < COLD_LOG_EVERY_NS) {
    c.cold_above_applied_suppressed.fetch_add(1);
    return;
  }
  if (!c.cold_above_applied_last_ns.compare_exchange_strong(last, now)) {
    c.cold_above_applied_suppressed.fetch_add(1);
    return;
  }
  uint64_t suppressed = c.cold_above_applied_suppressed.exchange(0);
  ledger_log_message(LOG_LEVEL_INFO, "core", "cold_dedup_above_applied_state",
                     "[replica-apply] cold-tier entry for this transfer commits at seq=%llu, above the applied state "
                     "(seq=%llu) — its effects are not in the loaded state, so the frame is APPLIED rather than "
                     "treated as already-applied (%llu such frame(s) since the last line; logged at most once a "
                     "second)\n",
                     (unsigned long long)entry_seq, (unsigned long long)engine->applied.applied_seq.load(),
                     (unsigned long long)(suppressed + 1));
}

// Slot reservation for a record about to apply; partition lock held.
LedgerStatus reserve_slot(LedgerEngine* engine, PartitionSlab* slab, const uint8_t* id, uint32_t partition,
                          const LedgerWalDecoded* r, uint64_t seq, bool* slot_reserved) {
  uint64_t deadline = r->phase == PHASE_POSTED ? 0 : r->pending_word;
  if (replay_partition_insert(engine, slab, id, partition, 0, r->phase, deadline, seq, r->index) == 0) {
    *slot_reserved = true;
    return OK;
  }
  // Boot replay may post a single-phase transfer without a slot: its identity is recorded as missing later.
  if (r->phase == PHASE_POSTED && replaying(engine)) return OK;
  return ERR_CAPACITY;
}

// 1 applied, 0 not, -1 cannot tell: for the frame being applied the thread's captured fact answers.
int frame_applied(LedgerEngine* engine, uint64_t entry_seq, uint64_t seq) {
  ApplyThreadContext* ctx = engine_apply_thread_context();
  int32_t fact;
  if (entry_seq == seq && ctx->depth > 0) {
    fact = ctx->entry.already_applied;
  } else {
    uint32_t v = engine_frame_already_applied(engine, entry_seq);
    fact = v <= 1 ? int32_t(v) : -1;
  }
  return fact < 0 ? -1 : fact;
}

}  // namespace

bool replica_phase_in_flight(uint8_t phase) {
  return phase == PHASE_COMMITTING || phase == PHASE_ROLLING_BACK || phase == PHASE_RESERVING;
}

LedgerStatus replica_refuse_midstage(LedgerEngine* engine, uint64_t seq, uint8_t record_phase, uint8_t entry_phase) {
  engine_apply_thread_context()->midstage_refused = 1;
  engine->replica_apply->midstage_refusals.fetch_add(1);
  ledger_log_message(LOG_LEVEL_DEBUG, "core", "replica_refused_midstage",
                     "[replica-apply] REFUSED seq=%llu (record phase=%u) because this node holds an unresolved local "
                     "stage for the same transfer (entry phase=%u, in-memory only). The frame is committed; the "
                     "refusal is local state, not consensus\n",
                     (unsigned long long)seq, unsigned(record_phase), unsigned(entry_phase));
  return ERR_WRONG_PHASE;
}

uint64_t replica_apply_hole_seq(void) { return tl_hole_seq; }
void replica_apply_hole_reset(void) { tl_hole_seq = 0; }

LedgerStatus replica_apply_check_duplicate(LedgerEngine* engine, const uint8_t* id, uint32_t partition,
                                           const LedgerWalDecoded* r, uint64_t seq, int mode, int publish, bool* apply,
                                           bool* slot_reserved) {
  *apply = true;
  *slot_reserved = false;
  PartitionIndex* pidx = &engine->partition_index;
  if (pidx->slabs == nullptr || partition >= pidx->partition_count) return ERR_CAPACITY;
  PartitionSlab* slab = &pidx->slabs[partition];
  bool opens = record_opens(r);
  partition_lock(slab);
  PartitionEntry* e = partition_probe(pidx, id, partition);
  // 1: a slot that is not used, or an unresolved local stage.
  if (e != nullptr && e->state != PARTITION_SLOT_USED) {
    partition_unlock(slab);
    *apply = false;
    return ERR_WRONG_PHASE;
  }
  if (e != nullptr && (e->phase == PHASE_RESERVING || (e->phase == PHASE_COMMITTING && e->kind != 0))) {
    uint8_t entry_phase = e->phase;
    partition_unlock(slab);
    *apply = false;
    return replica_refuse_midstage(engine, seq, r->phase, entry_phase);
  }
  PartitionEntry cold{};
  bool cold_reserve = false;
  if (e == nullptr) {
    // 2-3: nothing resident; the idempotency store decides.
    int found = engine->dedup_store != nullptr ? dedup_store_lookup(engine->dedup_store, id, &cold) : 0;
    if (found < 0 || found > 1) {
      partition_unlock(slab);
      *apply = false;
      engine_halt_fmt(engine, "core", "replica_dedup_cold_lookup_failed",
                      "[replica-apply] cold-store lookup could not prove absence (rc=%d); engine halted rather than "
                      "risk re-applying a committed transfer",
                      found);
      return ERR_CORRUPTION;
    }
    if (found == 0) {
      LedgerStatus st = opens ? reserve_slot(engine, slab, id, partition, r, seq, slot_reserved) : OK;
      partition_unlock(slab);
      if (st != OK) *apply = false;
      return st;
    }
    if (opens && cold.state == PARTITION_SLOT_USED && phase_final(cold.phase) && cold.seq != 0 && cold.seq < seq &&
        readmissible(engine, cold.flags, cold.seq)) {
      // 4: readmission of an identity whose earlier outcome the log must back.
      if (!replica_readmit_backed(engine, id, cold.seq, seq)) {
        partition_unlock(slab);
        *apply = false;
        return ERR_CORRUPTION;
      }
      engine->replica_apply->readmissions.fetch_add(1);
      LedgerStatus st = reserve_slot(engine, slab, id, partition, r, seq, slot_reserved);
      partition_unlock(slab);
      if (st != OK) *apply = false;
      return st;
    }
    cold_reserve = opens;
  } else {
    // 4: a resident final entry older than the record, under an opening record, is a readmission.
    if (opens && phase_final(e->phase) && e->seq != 0 && e->seq < seq && readmissible(engine, e->flags, e->seq)) {
      uint64_t entry_seq = e->seq;
      if (!replica_readmit_backed(engine, id, entry_seq, seq)) {
        partition_unlock(slab);
        *apply = false;
        return ERR_CORRUPTION;
      }
      engine->replica_apply->readmissions.fetch_add(1);
      LedgerStatus st = reserve_slot(engine, slab, id, partition, r, seq, slot_reserved);
      partition_unlock(slab);
      if (st != OK) *apply = false;
      return st;
    }
    // 5: an open entry lets its closing record through.
    if (!phase_final(e->phase) && e->kind == 0 && r->phase != PHASE_PENDING) {
      uint8_t entry_phase = e->phase;
      partition_unlock(slab);
      if (r->phase >= PHASE_POSTED && r->phase <= PHASE_EXPIRED) {
        if (entry_phase == PHASE_PENDING) return OK;
        if (replica_phase_in_flight(entry_phase)) {
          *apply = false;
          return replica_refuse_midstage(engine, seq, r->phase, entry_phase);
        }
      }
      *apply = false;
      return ERR_WRONG_PHASE;
    }
    // 5: vetoed by the resident entry, unless it is the frame's own earlier application.
    uint8_t entry_phase = e->phase;
    uint64_t entry_seq = e->seq;
    bool self = entry_seq == seq && uint32_t(e->result) == r->index && !stranded(e) && !replaying(engine);
    uint64_t deadline = e->deadline;
    partition_unlock(slab);
    *apply = false;
    if (self) {
      engine->replica_apply->self_matches.fetch_add(1);
      ledger_log_message(LOG_LEVEL_DEBUG, "core", "replica_veto_self_match",
                         "[replica-apply] seq=%llu index=%u already applied by its own record (entry phase=%u at the "
                         "same position): skipped, not a duplicate\n",
                         (unsigned long long)seq, unsigned(r->index), unsigned(entry_phase));
    } else {
      count_veto(engine, entry_seq, seq, false);
      ledger_log_message(LOG_LEVEL_WARN, "core", "replica_veto_hot_dup",
                         "[replica-apply] VETO from resident index: record seq=%llu vetoed by entry seq=%llu "
                         "phase=%u expiry=%llu. The bench never reuses a transfer id, so a veto here is a committed "
                         "transfer being dropped on this replica\n",
                         (unsigned long long)seq, (unsigned long long)entry_seq, unsigned(entry_phase),
                         (unsigned long long)deadline);
    }
    return replica_apply_duplicate_complete(engine, seq, entry_phase, mode, publish, id);
  }
  // 6: a store entry; is its frame in the loaded state?
  int applied = cold.seq == 0 ? 1 : frame_applied(engine, cold.seq, seq);
  if (applied < 0) {
    partition_unlock(slab);
    *apply = false;
    engine->replica_apply->state_unknown.fetch_add(1);
    ledger_log_message(LOG_LEVEL_ERROR, "core", "replica_apply_state_unknown",
                       "[replica-apply] cannot tell whether seq=%llu was already applied (the out-of-order record "
                       "lost %llu..%llu and that range has a gap); not posting it, and latching seq=%llu as a replay "
                       "hole rather than counting it applied: a snapshot install repairs it\n",
                       (unsigned long long)cold.seq, (unsigned long long)engine->applied.applied_seq.load(),
                       (unsigned long long)cold.seq, (unsigned long long)seq);
    // Vetoing alone would leave a committed transfer silently missing: the hole keeps this node from admitting
    // or leading until an install covers the seq, and the frame is never counted as applied.
    engine_replay_hole_latch(engine, seq, ERR_CORRUPTION);
    tl_hole_seq = seq;
    return OK;
  }
  if (applied == 0) {
    log_cold_above_applied(engine, cold.seq);
    LedgerStatus st = cold_reserve ? reserve_slot(engine, slab, id, partition, r, seq, slot_reserved) : OK;
    partition_unlock(slab);
    if (st != OK) *apply = false;
    return st;
  }
  partition_unlock(slab);
  *apply = false;
  count_veto(engine, cold.seq, seq, true);
  ledger_log_message(LOG_LEVEL_WARN, "core", "replica_veto_cold_dup",
                     "[replica-apply] VETO from cold tier: record seq=%llu vetoed by cold entry seq=%llu phase=%u "
                     "(applied=%llu). The bench never reuses a transfer id, so a veto here is a committed transfer "
                     "being dropped on this replica\n",
                     (unsigned long long)seq, (unsigned long long)cold.seq, unsigned(cold.phase),
                     (unsigned long long)engine->applied.applied_seq.load());
  return replica_apply_duplicate_complete(engine, seq, cold.phase, mode, publish, id);
}

LedgerStatus replica_apply_duplicate_complete(LedgerEngine* engine, uint64_t seq, uint8_t entry_phase, int mode,
                                              int publish, const uint8_t* id) {
  if (mode == 2 && recovery_query_record_present(engine, seq, entry_phase, 1, id) != 1) {
    ledger_query_state_invalidate(engine);
  }
  if (publish != 0) engine_publish_batch_seq(engine, seq);
  engine_apply_mark_applied(engine, seq);
  return OK;
}

bool replica_readmit_backed(LedgerEngine* engine, const uint8_t* id, uint64_t entry_seq, uint64_t frame_seq) {
  uint64_t low = 0, high = 0;
  if (engine->wal == nullptr || wal_stranded_range_find(engine->wal, entry_seq, &low, &high) != 1) return true;
  WalFrameHeader header{};
  uint8_t* payload = nullptr;
  uint32_t len = 0;
  const char* why = "cannot be read to confirm";
  if (wal_fetch_frame(engine->wal, 0, entry_seq, &header, &payload, &len) == 0) {
    why = "does not carry";
    for (uint32_t at = 0; len >= 32 && at <= len - 32; at++) {
      if (memcmp(payload + at, id, 32) == 0) {
        free(payload);
        return true;
      }
    }
    free(payload);
  }
  engine->replica_apply->readmit_unbacked.fetch_add(1);
  engine_halt_fmt(engine, "core", "replica_readmit_unbacked",
                  "[replica] frame seq=%llu re-admits an identity whose entry at seq=%llu is not backed by this "
                  "node's log (a suffix truncation stranded applied state in [%llu, %llu] and the frame now at "
                  "seq=%llu %s this transfer id): the entry is stranded state (P24-B) and following the leader would "
                  "post the transfer twice. Halting fail-closed; a restart re-derives state from the committed log",
                  (unsigned long long)frame_seq, (unsigned long long)entry_seq, (unsigned long long)low,
                  (unsigned long long)high, (unsigned long long)entry_seq, why);
  return false;
}

LedgerStatus replica_apply_reserve_pending_slot_before_terminal(LedgerEngine* engine, const uint8_t* id,
                                                                uint32_t partition, uint64_t seq, uint32_t index,
                                                                bool* slot_reserved) {
  PartitionIndex* pidx = &engine->partition_index;
  PartitionSlab* slab = &pidx->slabs[partition];
  partition_lock(slab);
  PartitionEntry* e = partition_probe(pidx, id, partition);
  if (e != nullptr && e->state == PARTITION_SLOT_USED) {
    partition_unlock(slab);
    return OK;
  }
  int rc = replay_partition_insert(engine, slab, id, partition, 0, PHASE_PENDING, 0, seq, index);
  partition_unlock(slab);
  if (rc == 0) {
    *slot_reserved = true;
    return OK;
  }
  engine_halt_fmt(engine, "core", "replica_apply_dedup_capacity_preapply",
                  "[replica] committed terminal 2PC apply found pending state but no idempotency slot, and the slot "
                  "could not be reserved before balance mutation; halting fail-closed before applying money movement");
  return ERR_CAPACITY;
}

void replica_apply_tombstone_reserved(LedgerEngine* engine, const uint8_t* id, uint32_t partition) {
  PartitionIndex* pidx = &engine->partition_index;
  if (pidx->slabs == nullptr || partition >= pidx->partition_count) return;
  PartitionSlab* slab = &pidx->slabs[partition];
  partition_lock(slab);
  (void)partition_tombstone(pidx, id, partition);
  partition_unlock(slab);
}

int replay_partition_insert(LedgerEngine* engine, PartitionSlab* slab, const uint8_t* id, uint32_t partition,
                            uint8_t kind, uint8_t phase, uint64_t deadline, uint64_t seq, uint32_t index) {
  PartitionIndex* pidx = &engine->partition_index;
  if (partition_insert(pidx, id, partition, kind, phase, 0, 0, deadline, seq, int32_t(index)) == 0) return 0;
  uint64_t horizon = engine_idem_purge_floor(engine);
  if (!replaying(engine) || horizon == 0) return -1;
  // Boot replay: entries the history purge already retired make room, once.
  partition_unlock(slab);
  partition_scan_expired_upto(pidx, &horizon, UINT64_MAX, nullptr, nullptr);
  engine->replica_apply->replay_index_purges.fetch_add(1);
  partition_lock(slab);
  return partition_insert(pidx, id, partition, kind, phase, 0, 0, deadline, seq, int32_t(index)) == 0 ? 0 : -1;
}

bool replay_terminal_missing(LedgerEngine* engine, uint64_t seq) {
  if (!replaying(engine)) return false;
  ReplicaApplyCounters& c = *engine->replica_apply;
  c.replay_terminals_missing.fetch_add(1);
  uint64_t cur = c.lowest_missing_seq.load();
  while ((cur == 0 || seq < cur) && !c.lowest_missing_seq.compare_exchange_weak(cur, seq)) {
  }
  // TODO: boot recovery turns this flag into the dedup-rebuild-missing latch when it lands.
  c.missing_identity.store(1);
  return true;
}
