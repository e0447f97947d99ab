// Tiered two-phase batches: reserves open holds on both debit legs, commits post them, rollbacks release them. One
// thread stages the items into groups of at most 256 (one kind -3 frame per lane each), submits each group outside
// the staging gate, and collects the answers in item order.
// Invariant: every item is done exactly once, by its staging call, its group's submit or the slow path; a group
// never holds two operations on one identity; no account, partition or hold lock is held across a log wait.
// Called by the server's tiered batch runners through engine_tiered_reserve_batch / _commit_ / _rollback_.
#include <string.h>

#include <new>

#include "engine/ledger_engine_admit_gate.h"
#include "twophase/ledger_engine_twopc.h"

namespace {

bool id_in_group(const TieredGroupSlot* slots, uint32_t count, const uint8_t* id) {
  for (uint32_t j = 0; j < count; j++) {
    if (memcmp(slots[j].identity, id, 32) == 0) return true;
  }
  return false;
}

// Closes the open group: the gate given up, the group written and settled.
void close_group(LedgerEngine* engine, TieredGroupSlot* slots, uint32_t* count) {
  engine_stage_gate_exit(engine);
  if (*count != 0) engine_submit_tiered_2pc_group(engine, slots, *count);
  *count = 0;
}

// The frame of every tiered two-phase entry point: the write admission, leader readiness, the idempotency
// admission, the body, and each result carrying its item's status.
template <typename Body>
LedgerStatus tiered_entry(LedgerEngine* engine, uint32_t n, TieredTransferResult* results, uint32_t* statuses,
                          Body body) {
  if (engine == nullptr) return body();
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
  LedgerStatus answer = body();
  engine_idem_admission_exit(engine);
  if (results != nullptr && statuses != nullptr) {
    for (uint32_t i = 0; i < n; i++)
      results[i].status = statuses[i];
  }
  return answer;
}

}  // namespace

LedgerStatus engine_tiered_batch_direct_stage_submit(LedgerEngine* engine, uint32_t kind,
                                                     const TieredTransferRequest* requests, const uint8_t (*ids)[32],
                                                     uint32_t n, TieredTransferResult* results, uint32_t* statuses,
                                                     int by_identity) {
  // 1: the scratch.
  BatchScratch scratch;
  if (engine_batch_scratch_borrow(engine, n, BATCH_SCRATCH_WANT_APPLY_WORK | BATCH_SCRATCH_WANT_TIERED_GROUPS,
                                  &scratch) != 0) {
    engine_tiered_answer_all(results, statuses, n, ERR_CAPACITY);
    return ERR_CAPACITY;
  }
  // A frame this thread waits for below settles only after the plain batches it began earlier.
  engine_transfer_batch_end_begun(engine);
  // 2: one work item per batch item.
  ApplyWork* works = scratch.apply_work;
  for (uint32_t i = 0; i < n; i++) {
    ApplyWork* w = new (&works[i]) ApplyWork{};
    w->kind = uint8_t(kind);
    if (kind == APPLY_WORK_TIERED_RESERVE) {
      w->tiered_request = requests[i];
    } else {
      memcpy(w->transfer_id, ids[i], 32);
    }
    w->want_result = results != nullptr ? 1 : 0;
    if (statuses != nullptr) statuses[i] = OK;
  }
  uint64_t budget = engine_twopc_group_budget(engine);
  TieredGroupSlot* slots = scratch.tiered_group_slots;
  uint32_t count = 0;
  uint64_t bytes = 0;
  uint32_t i = 0;
  while (i < n) {
    // 3: a new group.
    engine_stage_gate_enter(engine);
    count = 0;
    bytes = 0;
    while (i < n && count < ENGINE_GROUP_SLOTS_MAX) {
      ApplyWork* w = &works[i];
      // One operation per identity in a group: the second sees the first's outcome.
      if (by_identity != 0 && count != 0 && id_in_group(slots, count, w->transfer_id)) break;
      TieredGroupSlot* slot = &slots[count];
      int outcome = engine_stage_tiered_2pc_work_ex(engine, w, slot, bytes, budget, by_identity);
      if (outcome == STAGE_STAGED) {
        engine_tiered_group_fold_deferred_releases(slots, count);
        bytes += uint64_t(slot->payload_len) + 2;
        count++;
        if (kind == APPLY_WORK_TIERED_RESERVE) engine_fire_reserve_stage_hook(engine, i);
      } else if (outcome == STAGE_NO_ROOM || outcome == STAGE_SLOW_PATH) {
        if (count != 0) break;  // the item goes first in the next group
        if (outcome == STAGE_NO_ROOM) {
          w->status = ERR_CAPACITY;
          w->tiered_result.status = ERR_CAPACITY;
        } else {
          engine_stage_gate_exit(engine);
          w->status = kind == APPLY_WORK_TIERED_COMMIT
                          ? engine_tiered_commit_inner(engine, &w->tiered_result, w->transfer_id)
                          : engine_tiered_rollback_inner(engine, &w->tiered_result, w->transfer_id);
          engine_stage_gate_enter(engine);
        }
        engine_complete_apply_work(w);
      } else {
        engine_complete_apply_work(w);
      }
      i++;
    }
    // 4: close and submit.
    close_group(engine, slots, &count);
  }
  // 5-6: collect in item order.
  bool reserve = kind == APPLY_WORK_TIERED_RESERVE;
  LedgerStatus batch = OK;
  for (uint32_t k = 0; k < n; k++) {
    ApplyWork* w = &works[k];
    engine_wait_apply_work(w);
    w->tiered_result.status = w->status;
    if (results != nullptr) results[k] = w->tiered_result;
    if (statuses != nullptr) statuses[k] = w->status;
    if (batch == OK) {
      if (reserve && w->status >= 2) batch = w->status;
      if (!reserve && (w->status == ERR_DISK_WRITE || (w->status == ERR_CORRUPTION && engine_halted(engine) != 0))) {
        batch = w->status;
      }
    }
    w->~ApplyWork();
  }
  // 7: the scratch back.
  engine_batch_scratch_return(engine, &scratch);
  return batch;
}

LedgerStatus engine_tiered_batch_dispatch(LedgerEngine* engine, uint32_t kind, const TieredTransferRequest* requests,
                                          const uint8_t (*ids)[32], uint32_t n, TieredTransferResult* results,
                                          uint32_t* statuses) {
  if (n == 0) return ERR_CONFIG;
  bool reserve = kind == APPLY_WORK_TIERED_RESERVE;
  bool by_id = kind == APPLY_WORK_TIERED_COMMIT || kind == APPLY_WORK_TIERED_ROLLBACK;
  if (engine == nullptr || n > ENGINE_BATCH_MAX || (!reserve && !by_id) || (reserve && requests == nullptr) ||
      (by_id && ids == nullptr)) {
    engine_tiered_answer_all(results, statuses, n, ERR_CONFIG);
    return ERR_CONFIG;
  }
  LedgerStatus refused = engine_halted(engine) != 0 ? ERR_CORRUPTION
                         : engine->wal == nullptr || engine->wal_opened.load(std::memory_order_acquire) == 0
                             ? ERR_DISK_WRITE
                         : engine->config.tiered_transfers == 0 ? ERR_CONFIG
                                                                : OK;
  if (refused != OK) {
    engine_tiered_answer_all(results, statuses, n, refused);
    return refused;
  }
  engine_tiered_answer_all(results, statuses, n, OK);
  return engine_tiered_batch_direct_stage_submit(engine, kind, requests, ids, n, results, statuses, by_id ? 1 : 0);
}

LedgerStatus engine_tiered_reserve_batch(LedgerEngine* engine, const TieredTransferRequest* requests, uint32_t n,
                                         TieredTransferResult* results, uint32_t* statuses) {
  return tiered_entry(engine, n, results, statuses, [&] {
    return engine_tiered_batch_dispatch(engine, APPLY_WORK_TIERED_RESERVE, requests, nullptr, n, results, statuses);
  });
}

LedgerStatus engine_tiered_commit_batch(LedgerEngine* engine, const uint8_t (*ids)[32], uint32_t n,
                                        TieredTransferResult* results, uint32_t* statuses) {
  return tiered_entry(engine, n, results, statuses, [&] {
    return engine_tiered_batch_dispatch(engine, APPLY_WORK_TIERED_COMMIT, nullptr, ids, n, results, statuses);
  });
}

LedgerStatus engine_tiered_rollback_batch(LedgerEngine* engine, const uint8_t (*ids)[32], uint32_t n,
                                          TieredTransferResult* results, uint32_t* statuses) {
  return tiered_entry(engine, n, results, statuses, [&] {
    return engine_tiered_batch_dispatch(engine, APPLY_WORK_TIERED_ROLLBACK, nullptr, ids, n, results, statuses);
  });
}
