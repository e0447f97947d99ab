// The stage-and-submit loop of reserve, commit and rollback batches: one thread stages the items one by one into
// groups of at most 256 (one WAL frame each), submits each group outside the staging gate, and collects the
// answers in item order.
// Invariant: every item is done exactly once, by its staging call or by its group's submit; a group never holds
// two operations on one transfer id; no account, partition or hold lock is held across a log wait.
// Called by the batch entry points (ledger_engine_batch.cpp).
#include <sched.h>
#include <string.h>

#include <new>

#include "twophase/ledger_engine_twopc.h"

namespace {

bool id_in_group(const TwoPhaseGroup& group, const uint8_t* id) {
  for (uint32_t j = 0; j < group.count; j++) {
    if (memcmp(group.slots[j].identity, id, 32) == 0) return true;
  }
  return false;
}

// Closes the open group: the gate given up, the group written and settled.
void close_group(LedgerEngine* engine, TwoPhaseGroup* group) {
  engine_stage_gate_exit(engine);
  if (group->count == 0) return;
  engine_submit_twopc_group(engine, group->slots, group->count);
  for (uint32_t j = 0; j < group->count; j++) {
    TwoPhaseGroupSlot* s = &group->slots[j];
    if (s->kind == APPLY_WORK_ROLLBACK && s->work->status == OK) s->work->result.timestamp = s->timestamp;
  }
}

}  // namespace

void engine_gauge_down(std::atomic<int64_t>& gauge) {
  int64_t v = gauge.load(std::memory_order_relaxed);
  while (v > 0 && !gauge.compare_exchange_weak(v, v - 1, std::memory_order_relaxed)) {
  }
}

void engine_complete_apply_work(ApplyWork* work) {
  if (work != nullptr) work->done.store(1, std::memory_order_release);
}

void engine_wait_apply_work(ApplyWork* work) {
  if (work == nullptr) return;
  for (;;) {
    for (int i = 0; i < 128; i++) {
      if (work->done.load(std::memory_order_acquire) != 0) return;
      __builtin_ia32_pause();
    }
    sched_yield();
  }
}

int engine_stage_twopc_work_ex(LedgerEngine* engine, ApplyWork* work, TwoPhaseGroupSlot* slot, uint64_t group_bytes,
                               uint64_t budget, int id_batch) {
  if (work == nullptr) return STAGE_ANSWERED;
  switch (work->kind) {
    case APPLY_WORK_COMMIT:
      return engine_stage_commit_work(engine, work, slot, group_bytes, budget, id_batch);
    case APPLY_WORK_ROLLBACK:
      return engine_stage_rollback_work(engine, work, slot, group_bytes, budget, id_batch);
    case APPLY_WORK_RESERVE:
      return engine_stage_reserve_work(engine, work, slot, group_bytes, budget);
    default:
      work->status = ERR_CONFIG;
      return STAGE_ANSWERED;
  }
}

LedgerStatus engine_twopc_batch_direct_stage_submit(LedgerEngine* engine, uint32_t kind,
                                                    const TransferRequest* requests, const uint8_t (*ids)[32],
                                                    uint32_t n, TransferResult* results, uint32_t* statuses,
                                                    int id_batch) {
  // 1: the scratch.
  BatchScratch scratch;
  if (engine_batch_scratch_borrow(engine, n, BATCH_SCRATCH_WANT_APPLY_WORK | BATCH_SCRATCH_WANT_GROUPS, &scratch) !=
      0) {
    engine_answer_all(results, statuses, n, ERR_CAPACITY);
    return ERR_CAPACITY;
  }
  // A frame this thread waits for below settles only after the plain batches it began earlier.
  engine_transfer_batch_end_begun(engine);
  // 2: one work item per batch item.
  ApplyWork* works = scratch.apply_work;
  for (uint32_t i = 0; i < n; i++) {
    ApplyWork* w = new (&works[i]) ApplyWork{};
    w->kind = uint8_t(kind);
    if (kind == APPLY_WORK_RESERVE) {
      w->request = requests[i];
    } else {
      memcpy(w->transfer_id, ids[i], 32);
    }
    if (statuses != nullptr) statuses[i] = OK;
  }
  uint64_t budget = engine_twopc_group_budget(engine);
  TwoPhaseGroup group{scratch.group_slots, 0, 0};
  uint32_t i = 0;
  while (i < n) {
    // 3: a new group.
    engine_stage_gate_enter(engine);
    group.count = 0;
    group.bytes = 0;
    while (i < n && group.count < ENGINE_GROUP_SLOTS_MAX) {
      ApplyWork* w = &works[i];
      // 5: one operation per transfer id in a group; the second sees the first's outcome.
      if (id_batch != 0 && group.count != 0 && id_in_group(group, w->transfer_id)) break;
      // 4: stage by outcome.
      TwoPhaseGroupSlot* slot = &group.slots[group.count];
      int outcome = engine_stage_twopc_work_ex(engine, w, slot, group.bytes, budget, id_batch);
      if (outcome == STAGE_STAGED) {
        engine_twopc_group_fold_deferred_releases(group.slots, group.count);
        group.bytes += uint64_t(slot->record_len) + 2;
        group.count++;
        if (kind == APPLY_WORK_RESERVE) engine_fire_reserve_stage_hook(engine, i);
      } else if (outcome == STAGE_ANSWERED) {
        engine_complete_apply_work(w);
      } else if (group.count != 0) {
        break;  // no room, or a slow path: the item goes first in the next group
      } else if (outcome == STAGE_NO_ROOM) {
        w->status = ERR_CAPACITY;
        engine_complete_apply_work(w);
      } else {
        engine_stage_gate_exit(engine);
        w->status = kind == APPLY_WORK_COMMIT ? engine_commit_inner(engine, &w->result, w->transfer_id)
                                              : engine_rollback_inner(engine, &w->result, w->transfer_id);
        engine_complete_apply_work(w);
        engine_stage_gate_enter(engine);
      }
      i++;
    }
    // 6: close and submit.
    close_group(engine, &group);
  }
  // 7-8: collect in item order; the first failure of 2 or more is the batch's.
  LedgerStatus batch = OK;
  for (uint32_t k = 0; k < n; k++) {
    ApplyWork* w = &works[k];
    engine_wait_apply_work(w);
    w->result.status = w->status;
    if (results != nullptr) results[k] = w->result;
    if (statuses != nullptr) statuses[k] = w->status;
    if (batch == OK && w->status >= 2) batch = w->status;
    w->~ApplyWork();
  }
  engine_batch_scratch_return(engine, &scratch);
  return batch;
}

LedgerStatus engine_twopc_batch_dispatch(LedgerEngine* engine, uint32_t kind, const uint8_t (*ids)[32], uint32_t n,
                                         TransferResult* results, uint32_t* statuses) {
  if (n == 0 || kind == 0 || kind > APPLY_WORK_ROLLBACK || ids == nullptr || engine == nullptr ||
      n > ENGINE_BATCH_MAX) {
    engine_answer_all(results, statuses, n, ERR_CONFIG);
    return ERR_CONFIG;
  }
  if (engine_halted(engine) != 0) {
    engine_answer_all(results, statuses, n, ERR_CORRUPTION);
    return ERR_CORRUPTION;
  }
  if (engine->wal == nullptr || engine->wal_opened.load(std::memory_order_acquire) == 0) {
    engine_answer_all(results, statuses, n, ERR_DISK_WRITE);
    return ERR_DISK_WRITE;
  }
  return engine_twopc_batch_direct_stage_submit(engine, kind, nullptr, ids, n, results, statuses, 1);
}
