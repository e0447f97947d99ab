// Two-phase transfers: the work items of reserve, commit and rollback batches, the groups they are staged into
// (one WAL frame each), and the calls that stage, submit, settle or undo them.
// Invariant: a staged item is answered success only after its group's frame is durable; a group whose frame never
// reached the log puts back every hold, identity, hot-ring slot and balance it touched, last item first. A reserve
// consumes funds at staging; a rollback frees them only once durable.
// Called by the batch entry points (engine_reserve_batch, engine_commit_batch, engine_rollback_batch).
#pragma once

#include <stdint.h>

#include <atomic>

#include "engine/ledger_engine.h"
#include "engine/ledger_pending_index.h"

enum ApplyWorkKind : uint8_t {
  APPLY_WORK_RESERVE = 0,
  APPLY_WORK_COMMIT = 1,
  APPLY_WORK_ROLLBACK = 2,
  APPLY_WORK_TIERED_RESERVE = 5,
  APPLY_WORK_TIERED_COMMIT = 6,
  APPLY_WORK_TIERED_ROLLBACK = 7,
};

// The answer of one staging call.
enum StageOutcome : int {
  STAGE_ANSWERED = 0,   // status and result final without the log
  STAGE_STAGED = 1,     // in the next slot of the open group
  STAGE_NO_ROOM = 2,    // does not fit what is left of the group's byte budget
  STAGE_SLOW_PATH = 3,  // must be committed or rolled back by itself
};

// One two-phase work item, zero-filled per batch item.
struct ApplyWork {
  uint8_t kind;  // ApplyWorkKind
  TransferRequest request;
  uint8_t transfer_id[32];
  TransferResult result;
  TieredTransferRequest tiered_request;  // kind 5
  TieredTransferResult tiered_result;    // kinds 5 to 7
  uint8_t want_result;
  uint32_t status;
  std::atomic<uint8_t> done;
};

// One staged item of a group; cleared before each staging call.
struct TwoPhaseGroupSlot {
  ApplyWork* work;
  uint8_t kind;  // 0 reserve, 1 commit, 2 rollback
  uint8_t previous_phase;
  uint8_t query_record;
  uint64_t start_ns;
  uint64_t timestamp;  // the item's HLC
  uint32_t partition;
  uint32_t hot_index;  // reserve: its hot-ring slot, UINT32_MAX when none
  uint32_t record_len;
  uint8_t identity[32];
  uint8_t batch_identity[32];  // the copy the frame builder reads
  TransferRequest request;     // the record written: a reserve's own request, else rebuilt from the hold
  uint64_t deadline;           // reserve
  uint32_t index;              // within the group, set at submit
  PartitionEntry saved_entry;  // commit and rollback: the entry before staging; reserve: the admission state
  HotRingImage saved_hot;      // reserve: the hot-ring slot before it took it
  PendingCacheEntry saved_hold;  // live = 1 when a hold existed before staging
  AccountRecord debit_image;     // the accounts as they stand after this item
  AccountRecord credit_image;
  AccountRecord* debit;
  AccountRecord* credit;
  uint32_t debit_slab;
  uint32_t credit_slab;
  uint64_t debit_seq;  // record seqs after the item, bumped in the frame's settle turn
  uint64_t credit_seq;
};

// The open group of a batch: its slots (at most ENGINE_GROUP_SLOTS_MAX), how many are staged and their bytes.
struct TwoPhaseGroup {
  TwoPhaseGroupSlot* slots;
  uint32_t count;
  uint64_t bytes;
};

// One staged tiered two-phase item of a group; cleared before each staging call. The four accounts are in leg
// order: position debit, position credit, settlement debit, settlement credit.
struct TieredGroupSlot {
  ApplyWork* work;
  uint8_t kind;          // ApplyWorkKind 5, 6 or 7
  uint8_t entry_phase;   // commit and rollback: the entry's phase when staged
  uint8_t record_phase;  // reserve 0, commit 1, rollback 2
  uint8_t is_commit;
  uint8_t balances_moved;
  uint8_t effects_registered;
  uint8_t deferred_release;  // rollback: the holds are released once the frame is durable
  uint64_t started;
  uint64_t stamp;
  uint32_t partition;
  uint32_t hot_slot;
  uint32_t payload_len;
  uint8_t identity[32];
  PartitionEntry* entry;
  HotRingSlot* hot;
  uint8_t probe_key[32];
  PartitionEntry saved_entry;  // reserve: the prior admission state; commit and rollback: the entry before the move
  uint8_t payload[TIERED_GROUP_MAX_BYTES];
  TransferRequest position;
  TransferRequest settlement;
  PendingCacheEntry saved_hold;
  HotRingImage saved_hot;
  AccountRecord before[4];
  AccountRecord after[4];
  AccountRecord* accounts[4];
  uint64_t seq;             // set at submit
  uint32_t lane;            // the lane of its frame, set at submit
  uint32_t index;           // within the items of its frame
  uint32_t status;          // the frame's failure status
  uint64_t record_seqs[4];  // the four accounts' record seqs after the item, once durable
};

// The largest frame payload a group may fill.
constexpr uint64_t TWOPC_GROUP_BUDGET_MAX = 204680;
uint64_t engine_twopc_group_budget(const LedgerEngine* engine);

// The answer to a commit (flag 1) or rollback (flag 0) of a transfer with no live partition entry.
LedgerStatus engine_2pc_no_entry_answer(LedgerEngine* engine, int commit, TransferResult* result, const uint8_t id[32]);

// Staging one item into slot; a StageOutcome, with the item's status in the work item.
int engine_stage_reserve_work(LedgerEngine* engine, ApplyWork* work, TwoPhaseGroupSlot* slot, uint64_t group_bytes,
                              uint64_t budget);
int engine_stage_commit_work(LedgerEngine* engine, ApplyWork* work, TwoPhaseGroupSlot* slot, uint64_t group_bytes,
                             uint64_t budget, int id_batch);
int engine_stage_rollback_work(LedgerEngine* engine, ApplyWork* work, TwoPhaseGroupSlot* slot, uint64_t group_bytes,
                               uint64_t budget, int id_batch);
int engine_stage_twopc_work_ex(LedgerEngine* engine, ApplyWork* work, TwoPhaseGroupSlot* slot, uint64_t group_bytes,
                               uint64_t budget, int id_batch);
// After slot n was staged: the deferred releases of the group's earlier rollbacks shown in its images.
void engine_twopc_group_fold_deferred_releases(TwoPhaseGroupSlot* group, uint32_t n);
// Writes a closed group as one frame and settles (or undoes) every item; marks every item done.
void engine_submit_twopc_group(LedgerEngine* engine, TwoPhaseGroupSlot* group, uint32_t n);
void engine_finalize_twopc_partition_phase(LedgerEngine* engine, TwoPhaseGroupSlot* slot, uint8_t expected_phase,
                                           uint8_t target_phase, uint64_t seq, uint32_t frame_index);
// A final identity's live hot-ring slot: a non-zero in-flight status cleared (counted) and replaced by status, with
// the phase, seq, frame index and a fresh time to live. Nothing for seq 0 on a writable engine.
void engine_hot_slot_mark_final(LedgerEngine* engine, const uint8_t id[32], uint8_t phase, uint64_t seq,
                                uint32_t frame_index, uint32_t status = OK);
// Lowers a gauge by one, never below 0.
void engine_gauge_down(std::atomic<int64_t>& gauge);
void engine_restore_pc_slot(LedgerEngine* engine, const PendingCacheEntry* saved, const uint8_t id[32]);
void engine_restore_hot_slot(LedgerEngine* engine, uint32_t slot_index, const HotRingImage* saved,
                             const uint8_t id[32]);

// The plain request a hold stands for.
void engine_fill_req_from_pce(const PendingCacheEntry* hold, TransferRequest* out);

// The batch loop: stages items into groups, submits each group, and collects every item's answer.
LedgerStatus engine_twopc_batch_dispatch(LedgerEngine* engine, uint32_t kind, const uint8_t (*ids)[32], uint32_t n,
                                         TransferResult* results, uint32_t* statuses);
LedgerStatus engine_twopc_batch_direct_stage_submit(LedgerEngine* engine, uint32_t kind,
                                                    const TransferRequest* requests, const uint8_t (*ids)[32],
                                                    uint32_t n, TransferResult* results, uint32_t* statuses,
                                                    int id_batch);
void engine_complete_apply_work(ApplyWork* work);
void engine_wait_apply_work(ApplyWork* work);

// A commit or rollback that cannot join a group, taken alone with a frame of its own: a hold gone from the index
// (its history record stands in), or a late commit, which becomes the rollback that expires the hold. Tiered holds
// go to the tiered slow path; its answer comes back as a plain result (the position legs' accounts).
LedgerStatus engine_commit_inner(LedgerEngine* engine, TransferResult* result, const uint8_t id[32]);
LedgerStatus engine_rollback_inner(LedgerEngine* engine, TransferResult* result, const uint8_t id[32]);
// After the slow path's frame is durable: the identity from expected to target phase at seq with its status, and
// its hot-ring slot; any mismatch halts the engine (op names the operation in the message).
void engine_finalize_default_2pc_partition_phase(LedgerEngine* engine, const uint8_t id[32], uint32_t partition,
                                                 uint8_t expected_phase, uint8_t target_phase, uint64_t seq,
                                                 uint32_t status, const char* op);

// Tiered two-phase: staging into a group (a StageOutcome, the item's status in the work item), the tiered
// two-phase payload of a kind -3 frame, the fold of earlier deferred releases into a new stage's answers, the group
// submit and the revert of an item whose frame failed.
int engine_stage_tiered_2pc_work_ex(LedgerEngine* engine, ApplyWork* work, TieredGroupSlot* stage,
                                    uint64_t group_bytes, uint64_t budget, int slow_path);
int engine_stage_tiered_reserve_work(LedgerEngine* engine, ApplyWork* work, TieredGroupSlot* stage,
                                     uint64_t group_bytes, uint64_t budget);
int engine_stage_tiered_commit_rollback_work(LedgerEngine* engine, ApplyWork* work, TieredGroupSlot* stage,
                                             uint64_t group_bytes, uint64_t budget, int slow_path);
int engine_pack_tiered_2pc_payload(const TransferRequest* position, const TransferRequest* settlement, uint8_t phase,
                                   int32_t status, uint64_t stamp, uint8_t* out, const uint8_t id[32],
                                   uint32_t capacity, uint32_t* out_len);
void engine_tiered_group_fold_deferred_releases(TieredGroupSlot* stages, uint32_t n);
void engine_submit_tiered_2pc_group(LedgerEngine* engine, TieredGroupSlot* stages, uint32_t n);
void engine_revert_tiered_stage(LedgerEngine* engine, TieredGroupSlot* stage);

// The tiered slow path: one held tiered transfer committed or rolled back with a frame of its own (kind -1), or
// expired when its deadline passed and no reaper runs.
LedgerStatus engine_tiered_commit_inner(LedgerEngine* engine, TieredTransferResult* result, const uint8_t id[32]);
LedgerStatus engine_tiered_rollback_inner(LedgerEngine* engine, TieredTransferResult* result, const uint8_t id[32]);
LedgerStatus engine_tiered_commit_or_rollback_inner(LedgerEngine* engine, TieredTransferResult* result,
                                                    const uint8_t id[32], int commit);
// After a tiered item's frame is durable: the identity from expected to target phase at seq, with its position in
// the frame (0 for a frame of its own), and its live hot-ring slot; a missing, moved or different entry halts the
// engine (label names the operation). 0 done, -1 the identity's finalize refused (not halted, hot slot untouched),
// -2 halted. *out_entry (when given) is the entry finalized, else null.
int engine_finalize_tiered_2pc_partition_phase(LedgerEngine* engine, uint32_t partition, const uint8_t id[32],
                                               uint8_t expected_phase, uint8_t target_phase, uint64_t seq,
                                               const char* label, PartitionEntry** out_entry,
                                               uint32_t frame_index = 0);
// The tiered batch loop (kinds 5, 6, 7).
LedgerStatus engine_tiered_batch_dispatch(LedgerEngine* engine, uint32_t kind, const TieredTransferRequest* requests,
                                          const uint8_t (*ids)[32], uint32_t n, TieredTransferResult* results,
                                          uint32_t* statuses);
LedgerStatus engine_tiered_batch_direct_stage_submit(LedgerEngine* engine, uint32_t kind,
                                                     const TieredTransferRequest* requests, const uint8_t (*ids)[32],
                                                     uint32_t n, TieredTransferResult* results, uint32_t* statuses,
                                                     int by_identity);

// Test seam: fires after each reserve is staged into a group, with the item's index.
void engine_test_set_reserve_stage_hook(EngineStageHookFn hook, void* ctx);
void engine_fire_reserve_stage_hook(LedgerEngine* engine, uint32_t index);
