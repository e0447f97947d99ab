// The plain transfer batch: entry points with their gates, and the driver that derives identities, stages every
// item under the staging gate, writes staged transfers and recorded refusals as ONE WAL frame, waits for it to be
// durable, then settles in its turn and finalizes after handing the turn on (or, on failure, undoes everything in
// reverse order). A client held past wal_write_timeout_us is answered ERR_WAL_TIMEOUT while the rest of the end
// runs late, on a thread of its own, as does a history window sync the batch made due.
// Invariant: an item is answered success only after its frame is durable; a frame that never reached the log leaves
// balances, identities and the hot ring exactly as before the batch; a frame in the log is never undone; a batch
// answered early still settles or undoes exactly once, by its late end.
// Called by the server's batch runners (engine_transfer_batch).
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>

#include "engine/ledger_engine_admission.h"
#include "engine/ledger_engine_admit_gate.h"
#include "engine/ledger_engine_phase_timing.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_hlc.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_watchdog.h"
#include "query/ledger_query_append.h"
#include "store/ledger_transfer_id.h"
#include "twophase/ledger_engine_transfer_internal.h"
#include "twophase/ledger_engine_twopc.h"
#include "wal/wal.h"

namespace {

constexpr uint32_t DUP_TABLE_SLOTS = 2048;

// The hint rounds of positions [0, n) in a loop's order: before the loop, each early position gets the rounds
// whose distance reaches it, headers first; at position k, each round hints k + round x ENGINE_PREFETCH_AHEAD.
// Every position so gets every round once, each after the round before it.
template <typename Hint>
void prefetch_prime(uint32_t n, Hint hint) {
  for (uint32_t round : {ENGINE_PREFETCH_HEADERS, ENGINE_PREFETCH_SLOTS, ENGINE_PREFETCH_ENTRIES}) {
    for (uint32_t j = 0; j < n && j < round * ENGINE_PREFETCH_AHEAD; j++)
      hint(j, round);
  }
}

template <typename Hint>
void prefetch_step(uint32_t k, uint32_t n, Hint hint) {
  for (uint32_t round : {ENGINE_PREFETCH_HEADERS, ENGINE_PREFETCH_SLOTS, ENGINE_PREFETCH_ENTRIES}) {
    uint32_t j = k + round * ENGINE_PREFETCH_AHEAD;
    if (j < n) hint(j, round);
  }
}
constexpr uint32_t FRAME_OWN_SLOTS = 4096;
constexpr uint32_t ITEM_STATUS_SENTINEL = 0x7FFFFFFE;

enum : uint8_t { ITEM_ANSWERED = 0, ITEM_STAGED = 1, ITEM_REJECTION = 2 };

// The driver's working memory, one per thread, sized for the largest batch.
struct PlainBatchWorkspace {
  SinglePhaseStage stages[ENGINE_BATCH_MAX];
  StagedRejection rejections[ENGINE_BATCH_MAX];
  TransferResult scratch_results[ENGINE_BATCH_MAX];
  AccountLookupCache caches[ENGINE_BATCH_MAX];
  uint8_t identities[ENGINE_BATCH_MAX][32];
  uint8_t cold_ids[ENGINE_BATCH_MAX][32];
  uint8_t item_state[ENGINE_BATCH_MAX];
  uint8_t parsed[ENGINE_BATCH_MAX];
  uint64_t stage_start_ns[ENGINE_BATCH_MAX];
  uint32_t statuses[ENGINE_BATCH_MAX];
  // WAL inputs, one per written record in item order.
  const TransferRequest* wal_records[ENGINE_BATCH_MAX];
  const uint8_t* wal_ids[ENGINE_BATCH_MAX];
  uint32_t wal_phases[ENGINE_BATCH_MAX];
  uint32_t wal_statuses[ENGINE_BATCH_MAX];
  uint64_t wal_stamps[ENGINE_BATCH_MAX];
  uint32_t wal_items[ENGINE_BATCH_MAX];
  uint32_t deferred[ENGINE_BATCH_MAX];          // record positions the finalize pass found locked, finalized after it
  uint32_t deferred_entries[ENGINE_BATCH_MAX];  // and their history entries
  FrameOwnEntry own_slots[FRAME_OWN_SLOTS];
  QueryAppendEntry history[QUERY_APPEND_BATCH_MAX];
  uint32_t history_built;  // entries the last batch built, which the index filer then read on its own core
  uint16_t dup_table[DUP_TABLE_SLOTS];
  // The call's arguments, and what the end of a begun batch needs.
  const TransferRequest* requests;
  uint32_t count;
  TransferResult* results;
  uint32_t* user_statuses;
  EnginePhaseTimings* timing;
  LedgerStatus batch_status;
  uint32_t records;
  uint32_t failure;
  WalSubmitBatch* batch;  // the submitted frame; null when it failed to build
  EngineWalSubmit submit;
  uint64_t built_ns;
  uint64_t begun;  // this thread's begin count when the batch was begun (ends go in the same order)
  uint8_t busy;    // in use: running, or begun and not yet given back by the caller's end
  uint8_t ended;   // a begun batch whose end has run (perhaps early, inside a later begin): answer holds its answer
  LedgerStatus answer;
  // A late end: the engine it runs for and its thread's slot.
  LedgerEngine* late_engine;
  uint32_t late_slot;
};

struct WorkspaceFree {
  void operator()(PlainBatchWorkspace* w) const { free(w); }
};
// One workspace per batch a thread has begun and not ended, and one for the batch it is running.
thread_local std::unique_ptr<PlainBatchWorkspace, WorkspaceFree> tl_workspaces[ENGINE_PIPELINE_MAX + 1];
// Set while this thread runs the driver: a hook re-entering it is refused.
thread_local uint32_t tl_in_driver = 0;
thread_local uint64_t tl_begun = 0;       // batches begun on this thread
thread_local uint64_t tl_ended = 0;       // of them, whose end has run
thread_local uint64_t tl_given_back = 0;  // of them, whose end the caller has called

// Test seams: set only by tests, null in the program.
std::atomic<EngineStageHookFn> g_stage_hook{nullptr};
std::atomic<void*> g_stage_hook_ctx{nullptr};
std::atomic<EngineStageHookFn> g_finalize_hook{nullptr};
std::atomic<void*> g_finalize_hook_ctx{nullptr};
std::atomic<EngineStageHookFn> g_finalize_wait_hook{nullptr};
std::atomic<void*> g_finalize_wait_hook_ctx{nullptr};

PlainBatchWorkspace* workspace_take() {
  if (tl_in_driver != 0) return nullptr;  // a hook re-entering the driver on this thread
  for (auto& slot : tl_workspaces) {
    if (slot && slot->busy != 0) continue;
    if (!slot) {
      slot.reset(static_cast<PlainBatchWorkspace*>(calloc(1, sizeof(PlainBatchWorkspace))));
      if (!slot) return nullptr;
    }
    slot->busy = 1;
    return slot.get();
  }
  return nullptr;  // ENGINE_PIPELINE_MAX batches begun and not ended
}

void driver_enter() { tl_in_driver = 1; }
void driver_leave() { tl_in_driver = 0; }

// Every item's status to the caller, and the workspace back: the driver's last step on each of its ways out.
void answer_items(PlainBatchWorkspace* w, uint32_t count, TransferResult* results, uint32_t* statuses) {
  for (uint32_t i = 0; i < count; i++) {
    if (statuses != nullptr) statuses[i] = w->statuses[i];
    if (results != nullptr) results[i].status = w->statuses[i];
  }
}

// 1 when an earlier item of the batch has the same identity.
bool dup_probe(const PlainBatchWorkspace* w, const uint8_t* id) {
  uint32_t pos = get_u32le(id) & (DUP_TABLE_SLOTS - 1);
  for (uint32_t n = 0; n < DUP_TABLE_SLOTS; n++, pos = (pos + 1) & (DUP_TABLE_SLOTS - 1)) {
    uint16_t v = w->dup_table[pos];
    if (v == 0) return false;
    if (memcmp(w->identities[v - 1], id, 32) == 0) return true;
  }
  return false;
}

void dup_insert(PlainBatchWorkspace* w, const uint8_t* id, uint32_t item) {
  uint32_t pos = get_u32le(id) & (DUP_TABLE_SLOTS - 1);
  for (uint32_t n = 0; n < DUP_TABLE_SLOTS; n++, pos = (pos + 1) & (DUP_TABLE_SLOTS - 1)) {
    if (w->dup_table[pos] == 0) {
      w->dup_table[pos] = uint16_t(item + 1);
      return;
    }
  }
}

}  // namespace

void engine_test_set_stage_hook(EngineStageHookFn hook, void* ctx) {
  g_stage_hook_ctx.exchange(ctx);
  g_stage_hook.exchange(hook);
}

void engine_test_set_finalize_hook(EngineStageHookFn hook, void* ctx) {
  g_finalize_hook_ctx.exchange(ctx);
  g_finalize_hook.exchange(hook);
}

void engine_test_set_finalize_wait_hook(EngineStageHookFn hook, void* ctx) {
  g_finalize_wait_hook_ctx.exchange(ctx);
  g_finalize_wait_hook.exchange(hook);
}

namespace {

LedgerStatus plain_end(LedgerEngine* engine, PlainBatchWorkspace* w);

// This thread's oldest begun batch whose end has not run, or null. Ends run in begin order.
PlainBatchWorkspace* oldest_unended() {
  if (tl_ended == tl_begun) return nullptr;
  for (auto& slot : tl_workspaces) {
    if (slot && slot->busy != 0 && slot->ended == 0 && slot->begun == tl_ended + 1) return slot.get();
  }
  return nullptr;
}

// The end of a begun batch, run once; the caller's end then only gives its answer.
void run_end(LedgerEngine* engine, PlainBatchWorkspace* w) {
  tl_ended++;
  w->answer = plain_end(engine, w);
  w->ended = 1;
}

// Runs the end of this thread's oldest begun batch now when it would not wait: its frame answered by the WAL and
// its settle turn come (or it has no frame). A client staging its next batch so settles the last one as soon as
// it can, instead of when it calls end: the frames after it, other clients' too, wait for that settle.
void end_ready_oldest(LedgerEngine* engine) {
  PlainBatchWorkspace* w = oldest_unended();
  if (w == nullptr) return;
  if (w->batch != nullptr && w->submit.refused == 0) {
    if (!wal_batch_answered(w->batch)) return;
    uint64_t seq = w->batch->failed == 0 ? w->batch->global_seq : 0;
    if (seq != 0 && engine_unc_settle_turn_ready(engine, seq) == 0) return;
  }
  run_end(engine, w);
}

// Runs the end of every batch this thread began and has not ended, oldest first: a frame this thread waits for
// may only settle after them (they are earlier in the log and only this thread can settle them).
void end_all_unended(LedgerEngine* engine) {
  while (PlainBatchWorkspace* w = oldest_unended())
    run_end(engine, w);
}

// Steps 1-8 up to the frame's submission. Answers the batch when nothing is left for plain_end (returns false);
// otherwise the frame is submitted, or failed to build, and plain_end must follow. The workspace stays the caller's.
bool plain_begin(LedgerEngine* engine, PlainBatchWorkspace* w, LedgerStatus* answer) {
  const TransferRequest* requests = w->requests;
  uint32_t count = w->count;
  TransferResult* results = w->results;
  uint32_t* statuses = w->user_statuses;
  TransferPathCounters& counters = engine->write.counters;
  EnginePhaseTimings* timing = engine->write.phase_timings.load(std::memory_order_acquire);
  w->timing = timing;
  uint64_t entry_ns = timing != nullptr ? ledger_mono_ns() : 0;
  // 1-2: item states, duplicate table, identities (outside the staging gate).
  memset(w->item_state, ITEM_ANSWERED, count);
  memset(w->dup_table, 0, sizeof(w->dup_table));
  int batched = engine_dedup_batch_enabled(engine);
  uint32_t cold_n = 0;
  // Identities are derived four at a time: their hashes share one permutation where the processor allows.
  LedgerTxnKey keys[4];
  uint8_t* key_out[4];
  size_t keyed = 0;
  for (uint32_t i = 0; i < count; i++) {
    const TransferRequest& r = requests[i];
    w->parsed[i] = 0;
    char field[TXN_ID_FIELD_SIZE];
    if (ledger_txn_id_parse(r.txn_id, r.txn_id_len, field) != OK) continue;
    keys[keyed] = LedgerTxnKey{r.source_id, r.ledger_id, r.currency_id, r.txn_id, int8_t(r.txn_id_len)};
    key_out[keyed++] = w->identities[i];
    if (keyed == 4) {
      derive_keys(engine, keyed, keys, key_out);
      keyed = 0;
    }
    w->parsed[i] = 1;
  }
  derive_keys(engine, keyed, keys, key_out);
  if (batched != 0) {
    for (uint32_t i = 0; i < count; i++) {
      if (w->parsed[i] != 0) memcpy(w->cold_ids[cold_n++], w->identities[i], 32);
    }
  }
  // 3: the batched cold lookup stays open on this thread until staging ends.
  DedupBatchContext dctx{};
  if (batched != 0) engine_dedup_batch_begin(engine, w->cold_ids, cold_n, &dctx);
  // 4-5: staging under the gate.
  uint64_t stage_start = ledger_mono_ns();
  if (timing != nullptr) engine_phase_note(timing, ENGINE_PHASE_IDENTITY, stage_start - entry_ns);
  memset(w->own_slots, 0, sizeof(FrameOwnEntry) * (count <= 8 ? 32 : FRAME_OWN_SLOTS));
  FrameOwnTable own{w->own_slots, count <= 8 ? 32u : FRAME_OWN_SLOTS};
  LedgerStatus batch_status = OK;
  engine_stage_gate_enter(engine);
  auto stage_hint = [&](uint32_t j, uint32_t round) {
    engine_stage_prefetch(engine, &requests[j], w->parsed[j] != 0 ? w->identities[j] : nullptr, round);
  };
  prefetch_prime(count, stage_hint);
  for (uint32_t i = 0; i < count; i++) {
    // Every few items, the batch this thread began before gets its end if it is ready (no lock is held here).
    if ((i & 31) == 31) end_ready_oldest(engine);
    prefetch_step(i, count, stage_hint);
    TransferResult* result = results != nullptr ? &results[i] : &w->scratch_results[i];
    // Only what is read before it is written starts cleared: the stage and the refusal are filled whole when used.
    if (results == nullptr) memset(&w->scratch_results[i], 0, sizeof(TransferResult));
    w->caches[i].debit.valid = 0;
    w->caches[i].credit.valid = 0;
    memset(&w->rejections[i].claim, 0, sizeof(RejectClaim));
    w->stages[i].staged = 0;
    w->stages[i].settled = 0;
    w->stage_start_ns[i] = ledger_mono_ns();
    bool duplicate = w->parsed[i] != 0 && dup_probe(w, w->identities[i]);
    LedgerStatus st =
        engine_stage_single_phase_keyed(engine, &requests[i], result, &w->caches[i], &w->stages[i], &w->rejections[i],
                                        w->parsed[i] != 0 ? w->identities[i] : nullptr, duplicate ? 1 : 0, &own);
    w->statuses[i] = st;
    if (w->rejections[i].claim.claimed != 0) {
      w->item_state[i] = ITEM_REJECTION;
    } else if (st == OK) {
      w->item_state[i] = ITEM_STAGED;
    }
    if (w->item_state[i] != ITEM_ANSWERED && w->parsed[i] != 0) dup_insert(w, w->identities[i], i);
    if (st > OK_DUPLICATE && batch_status == OK) batch_status = st;
    EngineStageHookFn hook = g_stage_hook.load(std::memory_order_acquire);
    if (hook != nullptr) hook(engine, i, g_stage_hook_ctx.load(std::memory_order_acquire));
  }
  engine_stage_gate_exit(engine);
  end_ready_oldest(engine);
  uint64_t staged_ns = ledger_mono_ns() - stage_start;
  ledger_stall_note(STALL_BATCH_STAGING, staged_ns);
  counters.stage_batch_stage_ns_total.fetch_add(staged_ns, std::memory_order_relaxed);
  counters.stage_batch_calls_total.fetch_add(1, std::memory_order_relaxed);
  if (timing != nullptr) engine_phase_note(timing, ENGINE_PHASE_STAGING, staged_ns);
  engine_dedup_batch_end(engine, &dctx);
  // 7: the WAL inputs in item order, each with its position in the frame.
  uint32_t records = 0;
  for (uint32_t i = 0; i < count; i++) {
    if (w->item_state[i] == ITEM_STAGED) {
      SinglePhaseStage& s = w->stages[i];
      s.request.item_index = records;
      w->wal_records[records] = &s.request;
      w->wal_ids[records] = s.identity;
      w->wal_phases[records] = PHASE_POSTED;
      w->wal_statuses[records] = OK;
      w->wal_stamps[records] = s.stamp;
    } else if (w->item_state[i] == ITEM_REJECTION) {
      StagedRejection& r = w->rejections[i];
      r.request.item_index = records;
      w->wal_records[records] = &r.request;
      w->wal_ids[records] = r.identity;
      w->wal_phases[records] = r.phase;
      w->wal_statuses[records] = r.reason;
      w->wal_stamps[records] = r.stamp;
    } else {
      continue;
    }
    w->wal_items[records++] = i;
  }
  if (records == 0) {
    answer_items(w, count, results, statuses);
    *answer = batch_status;
    return false;
  }
  // 8: one frame, submitted here and waited for by plain_end.
  w->batch_status = batch_status;
  w->records = records;
  w->failure = OK;
  w->batch = engine_wal_build_transfer_batch_n(engine, w->wal_records, w->wal_ids, w->wal_phases, w->wal_statuses,
                                               w->wal_stamps, records);
  if (w->batch == nullptr) {
    w->failure = ERR_CAPACITY;
    counters.wal_batch_build_null_total.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  if (timing != nullptr) {
    w->built_ns = ledger_mono_ns();
    engine_phase_note(timing, ENGINE_PHASE_FRAME_BUILD, w->built_ns - (stage_start + staged_ns));
  }
  engine_wal_submit_batch(engine, w->batch, &w->submit);
  return true;
}

// A window sync of the history segments, run beside the batch that made it due.
struct WindowSync {
  LedgerEngine* engine;
  SegmentWriteback window;
  uint32_t slot;
};

void* window_sync_thread(void* arg) {
  auto* job = static_cast<WindowSync*>(arg);
  pthread_setname_np(pthread_self(), "odb-winsync");
  LedgerEngine* engine = job->engine;
  segment_dir_writeback(engine->segments, &job->window);
  EngineLateEnds& late = engine->write.late_ends;
  {
    std::lock_guard<std::mutex> guard(late.mutex);
    if (job->slot < ENGINE_LATE_END_MAX && late.state[job->slot] == 1) late.state[job->slot] = 2;
  }
  free(job);
  return nullptr;
}

// A window sync (up to 16 MiB written and synced) or a roll's seal would hold the batch's client, and in an engine
// without the write-back thread nothing else runs it: it runs on a thread of its own, in a late-end slot, so the
// shutdown joins it before the segments close. Without a slot or a thread it runs here, as before.
void window_sync_launch(LedgerEngine* engine, const SegmentWriteback& window) {
  EngineLateEnds& late = engine->write.late_ends;
  auto* job = static_cast<WindowSync*>(malloc(sizeof(WindowSync)));
  uint32_t slot = ENGINE_LATE_END_MAX;
  if (job != nullptr) {
    std::lock_guard<std::mutex> guard(late.mutex);
    for (uint32_t i = 0; late.closed == 0 && i < ENGINE_LATE_END_MAX && slot == ENGINE_LATE_END_MAX; i++) {
      if (late.state[i] == 1) continue;
      if (late.state[i] == 2) pthread_join(late.threads[i], nullptr);  // ended: returns at once
      late.state[i] = 1;
      slot = i;
    }
    if (slot != ENGINE_LATE_END_MAX) {
      *job = WindowSync{engine, window, slot};
      if (pthread_create(&late.threads[slot], nullptr, window_sync_thread, job) == 0) return;
      late.state[slot] = 0;
    }
  }
  free(job);
  segment_dir_writeback(engine->segments, &window);
}

// Steps 8-14 from the wait for the frame; answers the batch. The workspace stays the caller's.
LedgerStatus plain_end(LedgerEngine* engine, PlainBatchWorkspace* w) {
  uint32_t count = w->count;
  TransferResult* results = w->results;
  uint32_t* statuses = w->user_statuses;
  TransferPathCounters& counters = engine->write.counters;
  EnginePhaseTimings* timing = w->timing;
  LedgerStatus batch_status = w->batch_status;
  uint32_t records = w->records;
  uint32_t failure = w->failure;
  uint64_t seq = 0;
  uint64_t in_log_seq = 0;
  if (w->batch != nullptr) {
    // The history entries are rebuilt in the finalize; the index filer read the last batch's on its own core.
    ledger_query_append_entries_release(w->history, std::min(records, w->history_built));
    seq = engine_wal_wait_batch(engine, w->batch, &w->submit, &failure, &in_log_seq);
    wal_batch_free(engine->wal, w->batch);
    w->batch = nullptr;
    if (timing != nullptr) engine_phase_note(timing, ENGINE_PHASE_SUBMIT_WAIT, ledger_mono_ns() - w->built_ns);
    if (seq == 0) {
      if (failure == OK) failure = ERR_DISK_WRITE;
      counters.wal_batch_submit_fail_total.fetch_add(1, std::memory_order_relaxed);
      counters.wal_batch_submit_fail_status_last.exchange(int32_t(failure));
    }
  }
  if (in_log_seq != 0) {
    // The frame is in the log but unconfirmed and the engine has halted: the items stay staged (a restart
    // re-derives the state from the log) and are answered retryable, without a claim that they were not applied.
    for (uint32_t k = 0; k < records; k++) {
      uint32_t i = w->wal_items[k];
      w->statuses[i] = failure;
      if (results != nullptr) {
        memset(&results[i], 0, sizeof(TransferResult));
        memcpy(results[i].identity, w->wal_ids[k], 32);
        results[i].seq = int64_t(in_log_seq);
        results[i].frame_index = k;
      }
    }
    answer_items(w, count, results, statuses);
    return failure;
  }
  if (seq == 0) {
    // 9: undo from the last item back to the first.
    for (uint32_t k = records; k-- > 0;) {
      uint32_t i = w->wal_items[k];
      uint8_t id[32];
      if (w->item_state[i] == ITEM_STAGED) {
        memcpy(id, w->stages[i].identity, 32);
        engine_unstage_single_phase(engine, &w->stages[i]);
      } else {
        StagedRejection& r = w->rejections[i];
        memcpy(id, r.identity, 32);
        engine_reject_claim_release(engine, r.identity, r.partition, &r.claim);
      }
      w->statuses[i] = failure;
      if (results != nullptr) {
        memset(&results[i], 0, sizeof(TransferResult));
        memcpy(results[i].identity, id, 32);
        results[i].phase = PHASE_VOIDED;
        results[i].status = failure;
        results[i].undone = 1;
      }
    }
    answer_items(w, count, results, statuses);
    return failure;
  }
  // 10: settle inside the turn, one pass in record order: a staged item's effects, record seqs and after-images, a
  // refusal's published verdict with its committed snapshots and its note. Then the turn is handed on.
  uint64_t apply_start = ledger_mono_ns();
  if (timing != nullptr) engine_phase_turn_wait_take();
  // The accounts the settle will touch are fetched while this frame waits for its turn, not inside it.
  for (uint32_t k = 0; k < records; k++)
    engine_settle_prefetch(&w->stages[w->wal_items[k]]);
  engine_unc_settle_turn(engine, seq);
  uint64_t turn_ns = timing != nullptr ? engine_phase_turn_wait_take() : 0;
  uint64_t posted = 0;
  uint64_t latency_sum = 0;
  for (uint32_t k = 0; k < records; k++) {
    uint32_t i = w->wal_items[k];
    TransferResult* result = results != nullptr ? &results[i] : &w->scratch_results[i];
    if (k + ENGINE_PREFETCH_AHEAD < records)
      engine_settle_prefetch(&w->stages[w->wal_items[k + ENGINE_PREFETCH_AHEAD]]);
    if (w->item_state[i] == ITEM_STAGED) {
      engine_settle_single_phase(engine, &w->stages[i]);
    } else {
      StagedRejection& r = w->rejections[i];
      engine_fire_reject_claim_hook(engine, 2);
      LedgerStatus st =
          engine_publish_rejection(engine, &r.request, r.identity, r.partition, r.phase, r.reason,
                                   r.has_debit_snapshot ? &r.debit_snapshot : nullptr,
                                   r.has_credit_snapshot ? &r.credit_snapshot : nullptr, seq, r.stamp, result);
      if (st != r.reason) w->statuses[i] = st;
      result->frame_index = k;
    }
  }
  // The history append's ticket, taken while the turn fixes this frame's place: batches then reach the history
  // segments and the query indexes in frame order.
  uint64_t history_ticket = ledger_query_append_ticket(engine);
  engine_note_frame_settled(engine, seq);
  uint64_t settled_ns = 0;
  if (timing != nullptr) {
    settled_ns = ledger_mono_ns();
    engine_phase_note(timing, ENGINE_PHASE_TURN_WAIT, turn_ns);
    engine_phase_note(timing, ENGINE_PHASE_SETTLE, settled_ns - apply_start - turn_ns);
  }
  EngineStageHookFn finalize_hook = g_finalize_hook.load(std::memory_order_acquire);
  if (finalize_hook != nullptr) {
    finalize_hook(engine, uint32_t(seq), g_finalize_hook_ctx.load(std::memory_order_acquire));
  }
  // 11: the staged transfers' history records, one append in the frame's turn, unless the query emitter writes
  // them from the log (the turn is then passed with nothing). It comes before the identities' finalize: a writer
  // reaches its turn straight from the settle turn, which keeps frame order already, so a later frame seldom waits
  // here for an earlier one still finalizing. A failed append leaves the query state stale.
  static_assert(ENGINE_BATCH_MAX <= QUERY_APPEND_BATCH_MAX, "a batch's history is one append");
  uint32_t built = 0;
  bool failed = false;
  bool history_here = !engine_history_by_emitter(engine, seq);
  for (uint32_t k = 0; history_here && k < records; k++) {
    SinglePhaseStage& st = w->stages[w->wal_items[k]];
    if (w->item_state[w->wal_items[k]] != ITEM_STAGED) continue;
    failed |=
        ledger_query_append_init_posted(engine, &w->history[built++], &st.request, st.identity, &st.debit_after,
                                        &st.credit_after, st.request.amount, seq, st.stamp, OK, st.partition) != 0;
  }
  w->history_built = built;
  // 12: finalize outside the turns: identities (each pointed at its history record in the same hold) and the hot
  // ring, with the seqs taken above. Its first pass runs inside the append, once the records have their places,
  // while the append would wait for an index turn (else after its last). An item whose partition another thread
  // holds (a writer staging into it, a background pass) is left for a second pass rather than waited for: by then
  // the holder is usually gone, and the rest of the frame was not held up meanwhile.
  auto finalize_hint = [&](uint32_t k, uint32_t round) {
    engine_finalize_prefetch(engine, &w->stages[w->wal_items[k]], round);
  };
  auto result_at = [&](uint32_t k) {
    uint32_t i = w->wal_items[k];
    return results != nullptr ? &results[i] : &w->scratch_results[i];
  };
  auto finalized = [&](uint32_t k) {
    TransferResult* result = result_at(k);
    if (result->status != OK) w->statuses[w->wal_items[k]] = result->status;
    posted++;
    result->frame_index = k;
  };
  // The staged items are the history entries, in record order.
  auto location_of = [&](uint32_t entry) { return entry < built ? w->history[entry].location : 0; };
  uint32_t deferred = 0;
  bool first_pass_done = false;
  auto first_pass = [&] {
    first_pass_done = true;
    uint32_t entry = 0;
    prefetch_prime(records, finalize_hint);
    for (uint32_t k = 0; k < records; k++) {
      uint32_t i = w->wal_items[k];
      prefetch_step(k, records, finalize_hint);
      if (w->item_state[i] != ITEM_STAGED) continue;
      if (engine_finalize_single_phase_try(engine, &w->stages[i], seq, location_of(entry), result_at(k))) {
        finalized(k);
      } else {
        w->deferred[deferred] = k;
        w->deferred_entries[deferred++] = entry;
      }
      entry++;
    }
  };
  QueryAppendSideWork side{[](void* pass) { (*static_cast<decltype(first_pass)*>(pass))(); }, &first_pass};
  SegmentWriteback window{};
  if (timing != nullptr) (void)ledger_query_append_turn_wait_take();
  failed |= ledger_query_append_flush_ordered_handoff(engine, history_ticket, w->history, built, &window, &side) != 0;
  uint64_t history_wait_ns = timing != nullptr ? ledger_query_append_turn_wait_take() : 0;
  if (timing != nullptr) engine_phase_note(timing, ENGINE_PHASE_HISTORY_TURN, history_wait_ns);
  if (!first_pass_done) first_pass();
  EngineStageHookFn wait_hook = g_finalize_wait_hook.load(std::memory_order_acquire);
  if (deferred != 0 && wait_hook != nullptr) {
    wait_hook(engine, uint32_t(seq), g_finalize_wait_hook_ctx.load(std::memory_order_acquire));
  }
  for (uint32_t d = 0; d < deferred; d++) {
    uint32_t k = w->deferred[d];
    engine_finalize_single_phase(engine, &w->stages[w->wal_items[k]], seq, location_of(w->deferred_entries[d]),
                                 result_at(k));
    finalized(k);
  }
  // 13: the frame is applied. A later frame may have been marked first; the watermark's out-of-order record keeps
  // it from covering this one until now.
  engine_apply_mark_applied(engine, seq);
  if (failed) ledger_query_state_invalidate(engine);
  if (segment_writeback_syncs(window)) window_sync_launch(engine, window);
  // 14: timing and counts.
  uint64_t now = ledger_mono_ns();
  if (timing != nullptr) {
    engine_phase_note(timing, ENGINE_PHASE_FINALIZE, now - settled_ns);
    engine_phase_note(timing, ENGINE_PHASE_FINALIZE_OWN, now - settled_ns - history_wait_ns);
  }
  ledger_stall_note(STALL_BATCH_APPLY, now - apply_start);
  counters.stage_batch_finalize_ns_total.fetch_add(now - apply_start, std::memory_order_relaxed);
  if (posted != 0) {
    for (uint32_t k = 0; k < records; k++) {
      uint32_t i = w->wal_items[k];
      if (w->item_state[i] == ITEM_STAGED) latency_sum += now - w->stage_start_ns[i];
    }
    counters.transfer_count.fetch_add(posted, std::memory_order_relaxed);
    counters.transfers_total.fetch_add(posted, std::memory_order_relaxed);
    counters.transfer_ns_total.fetch_add(latency_sum, std::memory_order_relaxed);
  }
  answer_items(w, count, results, statuses);
  return batch_status;
}

// The driver's own checks and a workspace; false with the batch answered when it cannot start.
bool plain_start(LedgerEngine* engine, const TransferRequest* requests, uint32_t count, TransferResult* results,
                 uint32_t* statuses, PlainBatchWorkspace** out, LedgerStatus* answer) {
  *out = nullptr;
  if (count == 0) {
    *answer = engine == nullptr ? ERR_CONFIG : OK;
    return false;
  }
  if (engine == nullptr || requests == nullptr || count > ENGINE_BATCH_MAX) {
    engine_answer_all(results, statuses, count, ERR_CONFIG);
    *answer = ERR_CONFIG;
    return false;
  }
  PlainBatchWorkspace* w = workspace_take();
  if (w == nullptr) {
    engine_answer_all(results, statuses, count, ERR_CAPACITY);
    *answer = ERR_CAPACITY;
    return false;
  }
  w->requests = requests;
  w->count = count;
  w->results = results;
  w->user_statuses = statuses;
  w->batch = nullptr;
  *out = w;
  return true;
}

}  // namespace

namespace {

// True when the client of w's submitted frame has waited wal_write_timeout_us for it and the log has not answered.
bool late_end_due(LedgerEngine* engine, PlainBatchWorkspace* w) {
  if (w->batch == nullptr || w->submit.refused != 0 || w->submit.suspended != 0) return false;
  return wal_wait_bounded(engine->wal, w->batch, w->submit.start_ns) == 0;
}

// The late end's work: the rest of the end into the workspace's own arrays, then the workspace and the batch's
// admissions given back (the write admission last: the shutdown's drain waits for it).
void late_end_run(LedgerEngine* engine, PlainBatchWorkspace* w) {
  (void)plain_end(engine, w);
  uint32_t slot = w->late_slot;
  free(w);
  EngineLateEnds& late = engine->write.late_ends;
  {
    std::lock_guard<std::mutex> guard(late.mutex);
    if (slot < ENGINE_LATE_END_MAX && late.state[slot] == 1) late.state[slot] = 2;
  }
  engine_idem_admission_exit(engine);
  engine_write_admission_exit(engine);
}

void* late_end_thread(void* arg) {
  auto* w = static_cast<PlainBatchWorkspace*>(arg);
  pthread_setname_np(pthread_self(), "odb-late-end");
  late_end_run(w->late_engine, w);
  return nullptr;
}

// Answers the caller's arrays now (the frame's items ERR_WAL_TIMEOUT: their outcome is not known yet) and hands
// the workspace, with the batch's admissions, to a late end. False, with nothing changed, when no late end can be
// had (all ENGINE_LATE_END_MAX busy, or the engine is shutting down): the caller then waits as usual.
bool late_end_launch(LedgerEngine* engine, PlainBatchWorkspace* w) {
  EngineLateEnds& late = engine->write.late_ends;
  uint32_t slot = ENGINE_LATE_END_MAX;
  {
    std::lock_guard<std::mutex> guard(late.mutex);
    if (late.closed != 0) return false;
    for (uint32_t i = 0; i < ENGINE_LATE_END_MAX && slot == ENGINE_LATE_END_MAX; i++) {
      if (late.state[i] == 1) continue;
      if (late.state[i] == 2) pthread_join(late.threads[i], nullptr);  // ended: returns at once
      late.state[i] = 1;
      slot = i;
    }
  }
  if (slot == ENGINE_LATE_END_MAX) return false;
  TransferResult* results = w->results;
  uint32_t* statuses = w->user_statuses;
  answer_items(w, w->count, results, statuses);
  for (uint32_t k = 0; k < w->records; k++) {
    uint32_t i = w->wal_items[k];
    if (statuses != nullptr) statuses[i] = ERR_WAL_TIMEOUT;
    if (results != nullptr) {
      memset(&results[i], 0, sizeof(TransferResult));
      memcpy(results[i].identity, w->wal_ids[k], 32);
      results[i].status = ERR_WAL_TIMEOUT;
    }
  }
  // From here the workspace is the late end's: this thread takes a fresh one for its next batch.
  w->results = nullptr;
  w->user_statuses = nullptr;
  w->late_engine = engine;
  w->late_slot = slot;
  for (auto& owned : tl_workspaces) {
    if (owned.get() == w) (void)owned.release();
  }
  uint64_t n = late.total.fetch_add(1, std::memory_order_relaxed);
  ledger_log_message(LOG_LEVEL_WARN, "engine", "write_answered_late",
                     "[engine] a frame of %u record(s) was not durable %u us after its submission "
                     "(wal_write_timeout_us): its items are answered ERR_WAL_TIMEOUT, outcome unknown, and a retry "
                     "with the same transaction id answers the real outcome; the write itself goes on (%llu such "
                     "batches so far)",
                     w->records, engine->config.wal_write_timeout_us, (unsigned long long)(n + 1));
  pthread_t thread{};
  if (pthread_create(&thread, nullptr, late_end_thread, w) != 0) {
    // No thread to be had: this caller ends the batch itself, after its answer was already given.
    late_end_run(engine, w);
    std::lock_guard<std::mutex> guard(late.mutex);
    late.state[slot] = 0;
    return true;
  }
  std::lock_guard<std::mutex> guard(late.mutex);
  late.threads[slot] = thread;
  return true;
}

// The whole driver on this thread. With may_detach (the caller holds the batch's admissions) a frame the log has
// not answered by wal_write_timeout_us is left to a late end: *detached is set, the arrays are answered and the
// admissions are the late end's to give back.
LedgerStatus transfer_batch_run(LedgerEngine* engine, const TransferRequest* requests, uint32_t count,
                                TransferResult* results, uint32_t* statuses, bool may_detach, bool* detached) {
  PlainBatchWorkspace* w = nullptr;
  LedgerStatus answer = OK;
  if (!plain_start(engine, requests, count, results, statuses, &w, &answer)) return answer;
  driver_enter();
  bool pending = plain_begin(engine, w, &answer);
  if (pending) {
    end_all_unended(engine);
    if (may_detach && late_end_due(engine, w) && late_end_launch(engine, w)) {
      driver_leave();
      *detached = true;
      return ERR_WAL_TIMEOUT;
    }
    answer = plain_end(engine, w);
  }
  driver_leave();
  w->busy = 0;
  return answer;
}

}  // namespace

LedgerStatus engine_transfer_batch_unified(LedgerEngine* engine, const TransferRequest* requests, uint32_t count,
                                           TransferResult* results, uint32_t* statuses) {
  return transfer_batch_run(engine, requests, count, results, statuses, false, nullptr);
}

void engine_late_ends_join(LedgerEngine* engine) {
  if (engine == nullptr) return;
  EngineLateEnds& late = engine->write.late_ends;
  pthread_t joinable[ENGINE_LATE_END_MAX];
  uint32_t n = 0;
  {
    std::lock_guard<std::mutex> guard(late.mutex);
    late.closed = 1;
    for (uint32_t i = 0; i < ENGINE_LATE_END_MAX; i++) {
      if (late.state[i] != 0) joinable[n++] = late.threads[i];
      late.state[i] = 0;
    }
  }
  for (uint32_t i = 0; i < n; i++)
    pthread_join(joinable[i], nullptr);
}

namespace {

// The entry gates of a plain batch. True with the write and idempotency admissions held; false with the batch
// answered and nothing held.
bool batch_gates(LedgerEngine* engine, const TransferRequest* requests, uint32_t n, TransferResult* results,
                 uint32_t* statuses, LedgerStatus* answer) {
  if (engine_write_admission_enter(engine) != 0) {
    engine_answer_all(results, statuses, n, ERR_WAL_TIMEOUT);
    *answer = ERR_WAL_TIMEOUT;
    return false;
  }
  LedgerStatus refused = OK;
  if (engine_leader_admission_ready(engine) == 0) {
    refused = ERR_QUORUM_TIMEOUT;
  } else if (engine_idem_admission_enter(engine) != 0) {
    refused = ERR_CAPACITY;
  }
  if (refused != OK) {
    engine_answer_all(results, statuses, n, refused);
    engine_write_admission_exit(engine);
    *answer = refused;
    return false;
  }
  if (n == 0 || n > ENGINE_BATCH_MAX || requests == nullptr || engine == nullptr) {
    if (n != 0) engine_answer_all(results, statuses, n, ERR_CONFIG);
    engine_idem_admission_exit(engine);
    engine_write_admission_exit(engine);
    *answer = n == 0 && engine != nullptr ? OK : ERR_CONFIG;
    return false;
  }
  if (engine->config.admissibility_classify) {
    AdmissibilityVerdict verdict;
    if (engine_compute_prefix_min_admissibility(engine, requests, n, &verdict) == OK) {
      TransferPathCounters& c = engine->write.counters;
      if (verdict.admissible != 0) {
        c.adm_batches_fully_admissible_total.fetch_add(1);
      } else if (verdict.prefix_length == 0) {
        c.adm_batches_infeasible_total.fetch_add(1);
      } else {
        c.adm_batches_partial_prefix_total.fetch_add(1);
      }
    }
  }
  if (results != nullptr) memset(results, 0, sizeof(TransferResult) * n);
  return true;
}

// A thread whose begun batches are all given back waits out the idempotency back-pressure before the gates; one
// with a batch still open goes on at once, since later frames wait for that batch's settle turn.
bool may_wait() { return tl_begun == tl_given_back && tl_in_driver == 0; }

// The batch's last step after the driver: the admissions back, each result carrying its item's status.
void batch_release(LedgerEngine* engine, TransferResult* results, const uint32_t* statuses, uint32_t n) {
  engine_idem_admission_exit(engine);
  engine_write_admission_exit(engine);
  if (results != nullptr && statuses != nullptr) {
    for (uint32_t i = 0; i < n; i++)
      results[i].status = statuses[i];
  }
}

}  // namespace

LedgerStatus engine_transfer_batch(LedgerEngine* engine, const TransferRequest* requests, uint32_t n,
                                   TransferResult* results, uint32_t* statuses) {
  LedgerStatus answer = OK;
  EngineLimitPass pass(engine, may_wait());
  if (!batch_gates(engine, requests, n, results, statuses, &answer)) return answer;
  bool detached = false;
  LedgerStatus st = transfer_batch_run(engine, requests, n, results, statuses, true, &detached);
  if (!detached) batch_release(engine, results, statuses, n);
  return st;
}

LedgerStatus engine_transfer_batch_begin(LedgerEngine* engine, const TransferRequest* requests, uint32_t n,
                                         TransferResult* results, uint32_t* statuses, EngineBatchTicket** ticket) {
  if (ticket == nullptr) {
    engine_answer_all(results, statuses, n, ERR_CONFIG);
    return ERR_CONFIG;
  }
  *ticket = nullptr;
  if (tl_begun - tl_given_back >= ENGINE_PIPELINE_MAX) {
    engine_answer_all(results, statuses, n, ERR_CAPACITY);
    return ERR_CAPACITY;
  }
  LedgerStatus answer = OK;
  EngineLimitPass pass(engine, may_wait());
  if (!batch_gates(engine, requests, n, results, statuses, &answer)) return answer;
  PlainBatchWorkspace* w = nullptr;
  bool pending = false;
  if (plain_start(engine, requests, n, results, statuses, &w, &answer)) {
    driver_enter();
    pending = plain_begin(engine, w, &answer);
    driver_leave();
  }
  if (!pending) {
    if (w != nullptr) w->busy = 0;
    batch_release(engine, results, statuses, n);
    return answer;
  }
  w->begun = ++tl_begun;
  w->ended = 0;
  *ticket = reinterpret_cast<EngineBatchTicket*>(w);
  return OK;
}

LedgerStatus engine_transfer_batch_end(LedgerEngine* engine, EngineBatchTicket* ticket) {
  auto* w = reinterpret_cast<PlainBatchWorkspace*>(ticket);
  bool owned = false;
  for (auto& slot : tl_workspaces)
    owned |= w != nullptr && slot.get() == w;
  // Only this thread's oldest begun batch may end: the frames' turns come in log order, which is begin order. One
  // whose end already ran inside a later begin only gives its answer. (Every batch given back has had its end run,
  // so an unended one here is also the oldest unended.)
  if (engine == nullptr || !owned || w->busy == 0 || w->begun != tl_given_back + 1) return ERR_CONFIG;
  if (w->ended == 0) {
    driver_enter();
    run_end(engine, w);
    driver_leave();
  }
  LedgerStatus st = w->answer;
  batch_release(engine, w->results, w->user_statuses, w->count);
  w->busy = 0;
  tl_given_back++;
  return st;
}

LedgerStatus engine_transfer(LedgerEngine* engine, const TransferRequest* request, TransferResult* result) {
  TransferResult local{};
  uint32_t status = ITEM_STATUS_SENTINEL;
  LedgerStatus batch = engine_transfer_batch(engine, request, request != nullptr ? 1 : 0, &local, &status);
  if (request == nullptr) status = ERR_CONFIG;
  if (status == ITEM_STATUS_SENTINEL) status = batch >= 2 ? batch : ERR_QUORUM_TIMEOUT;
  local.status = status;
  if (result != nullptr) *result = local;
  return status;
}

void engine_answer_all(TransferResult* results, uint32_t* statuses, uint32_t n, uint32_t status) {
  for (uint32_t i = 0; i < n; i++) {
    if (results != nullptr) {
      memset(&results[i], 0, sizeof(TransferResult));
      results[i].status = status;
    }
    if (statuses != nullptr) statuses[i] = status;
  }
}

void engine_transfer_batch_end_begun(LedgerEngine* engine) {
  if (engine == nullptr || tl_in_driver != 0) return;
  driver_enter();
  end_all_unended(engine);
  driver_leave();
}

namespace {

// The gates every two-phase entry point passes first; false with the batch answered in *answer and nothing held,
// true with the idempotency admission held.
bool twophase_gates(LedgerEngine* engine, uint32_t n, TransferResult* results, uint32_t* statuses,
                    LedgerStatus* answer) {
  if (engine_leader_admission_ready(engine) == 0) {
    engine_answer_all(results, statuses, n, ERR_QUORUM_TIMEOUT);
    *answer = ERR_QUORUM_TIMEOUT;
    return false;
  }
  if (engine_idem_admission_enter(engine) != 0) {
    engine_answer_all(results, statuses, n, ERR_CAPACITY);
    *answer = ERR_CAPACITY;
    return false;
  }
  return true;
}

// Every entry point's last step: each result carries its item's status when both arrays were given.
void stamp_result_statuses(TransferResult* results, const uint32_t* statuses, uint32_t n) {
  if (results == nullptr || statuses == nullptr) return;
  for (uint32_t i = 0; i < n; i++)
    results[i].status = statuses[i];
}

LedgerStatus reserve_batch_admitted(LedgerEngine* engine, const TransferRequest* requests, uint32_t n,
                                    TransferResult* results, uint32_t* statuses) {
  if (n == 0) return ERR_CONFIG;
  if (n > ENGINE_BATCH_MAX || requests == nullptr || engine == nullptr) {
    engine_answer_all(results, statuses, n, ERR_CONFIG);
    return ERR_CONFIG;
  }
  engine_answer_all(results, statuses, n, OK);
  LedgerStatus live = engine_halted(engine) != 0 ? ERR_CORRUPTION
                      : engine->wal == nullptr || engine->wal_opened.load(std::memory_order_acquire) == 0
                          ? ERR_DISK_WRITE
                          : OK;
  for (uint32_t i = 0; live == OK && i < n; i++) {
    if (requests[i].ledger_id < 1 || requests[i].ledger_id > ACCOUNT_LEDGER_MAX_CLIENT) live = ERR_CONFIG;
  }
  if (live != OK) {
    engine_answer_all(results, statuses, n, live);
    return live;
  }
  return engine_twopc_batch_direct_stage_submit(engine, APPLY_WORK_RESERVE, requests, nullptr, n, results, statuses, 0);
}

// The frame of every two-phase entry point: the write admission, the gates, the body, and each result carrying its
// item's status.
template <typename Body>
LedgerStatus twophase_entry(LedgerEngine* engine, uint32_t n, TransferResult* results, uint32_t* statuses, Body body) {
  EngineWriteHold hold(engine);
  if (!hold.admitted) {
    engine_answer_all(results, statuses, n, ERR_WAL_TIMEOUT);
    return ERR_WAL_TIMEOUT;
  }
  LedgerStatus answer = OK;
  if (!twophase_gates(engine, n, results, statuses, &answer)) return answer;
  answer = body();
  engine_idem_admission_exit(engine);
  stamp_result_statuses(results, statuses, n);
  return answer;
}

}  // namespace

LedgerStatus engine_reserve_batch(LedgerEngine* engine, const TransferRequest* requests, uint32_t n,
                                  TransferResult* results, uint32_t* statuses) {
  EngineLimitPass pass(engine, may_wait());
  return twophase_entry(engine, n, results, statuses,
                        [&] { return reserve_batch_admitted(engine, requests, n, results, statuses); });
}

LedgerStatus engine_commit_batch(LedgerEngine* engine, const uint8_t (*ids)[32], uint32_t n, TransferResult* results,
                                 uint32_t* statuses) {
  return twophase_entry(engine, n, results, statuses, [&] {
    return engine_twopc_batch_dispatch(engine, APPLY_WORK_COMMIT, ids, n, results, statuses);
  });
}

LedgerStatus engine_rollback_batch(LedgerEngine* engine, const uint8_t (*ids)[32], uint32_t n, TransferResult* results,
                                   uint32_t* statuses) {
  return twophase_entry(engine, n, results, statuses, [&] {
    return engine_twopc_batch_dispatch(engine, APPLY_WORK_ROLLBACK, ids, n, results, statuses);
  });
}

namespace {

// The shared tail of the one-item two-phase calls.
LedgerStatus one_item_answer(LedgerStatus batch, uint32_t status, TransferResult* local, TransferResult* result) {
  if (status == ITEM_STATUS_SENTINEL) status = batch >= 2 ? batch : ERR_QUORUM_TIMEOUT;
  local->status = status;
  if (result != nullptr) *result = *local;
  return status;
}

}  // namespace

LedgerStatus engine_reserve(LedgerEngine* engine, const TransferRequest* request, TransferResult* result) {
  TransferResult local{};
  uint32_t status = ITEM_STATUS_SENTINEL;
  LedgerStatus batch = engine_reserve_batch(engine, request, 1, &local, &status);
  return one_item_answer(batch, status, &local, result);
}

LedgerStatus engine_commit(LedgerEngine* engine, TransferResult* result, const uint8_t id[32]) {
  TransferResult local{};
  uint32_t status = ITEM_STATUS_SENTINEL;
  const uint8_t(*ids)[32] = reinterpret_cast<const uint8_t(*)[32]>(id);
  LedgerStatus batch = engine_commit_batch(engine, ids, 1, &local, &status);
  return one_item_answer(batch, status, &local, result);
}

LedgerStatus engine_rollback(LedgerEngine* engine, TransferResult* result, const uint8_t id[32]) {
  TransferResult local{};
  uint32_t status = ITEM_STATUS_SENTINEL;
  const uint8_t(*ids)[32] = reinterpret_cast<const uint8_t(*)[32]>(id);
  LedgerStatus batch = engine_rollback_batch(engine, ids, 1, &local, &status);
  return one_item_answer(batch, status, &local, result);
}
