// The plain transfer write road of the engine: results, staging records, the batch driver, the WAL batches and
// their acknowledgement check, durable rejections, the idempotency glue, the settle order, the answer map, the
// digest-cut barrier, balances and record seqs.
// Invariant: no batch is acknowledged before its frame is durable; each identity ends with exactly one outcome.
// Included at the end of engine/ledger_engine.h; callers: the server's batch runners, the two-phase paths, apply.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "engine/ledger_account_snapshot.h"
#include "foundation/ledger_transfer.h"

struct WalSubmitBatch;
struct LedgerTxnKey;
struct DiskGuardFs;

// One item's answer.
struct TransferResult {
  uint8_t identity[32];
  AccountSnapshot debit;
  AccountSnapshot credit;
  uint32_t phase;      // TransferPhase
  uint32_t status;     // LedgerStatus
  int64_t seq;         // WAL seq of the item's frame
  uint64_t timestamp;  // HlcTimestamp
  uint32_t frame_index;
  uint8_t undone;     // a failed frame undid the item
  uint8_t duplicate;  // the answer is an earlier outcome
};

// One tiered item's answer: the four accounts in leg order (position debit, position credit, settlement debit,
// settlement credit); each snapshot's account word is the account's record seq after the item.
struct TieredTransferResult {
  uint8_t identity[32];
  AccountSnapshot debit_position;
  AccountSnapshot credit_position;
  AccountSnapshot debit_settlement;
  AccountSnapshot credit_settlement;
  uint32_t phase;   // TransferPhase
  uint32_t status;  // LedgerStatus
  int64_t seq;      // WAL seq of the item's frame
  uint64_t timestamp;
  uint32_t frame_index;
  uint32_t reserved;
};
static_assert(sizeof(TieredTransferResult) == 384);

// The claim a durable rejection holds on its identity between staging and the WAL write.
struct RejectClaim {
  uint8_t claimed;
  uint8_t took_over;  // took over a retired final outcome, restored on release
  uint8_t saved_phase;
  uint8_t saved_kind;
};

// A non-retryable refusal waiting for the WAL.
struct StagedRejection {
  TransferRequest request;
  uint8_t identity[32];
  uint32_t partition;
  uint32_t phase;
  uint32_t reason;
  uint64_t stamp;
  AccountRecord debit_snapshot;
  AccountRecord credit_snapshot;
  uint8_t has_debit_snapshot;
  uint8_t has_credit_snapshot;
  RejectClaim claim;
};

// One staged single-phase transfer.
struct SinglePhaseStage {
  TransferRequest request;  // working copy: flag 0x04 set, item_index = record position
  uint8_t identity[32];
  uint32_t partition;
  uint32_t debit_slab;
  uint32_t credit_slab;
  AccountRecord* debit;
  AccountRecord* credit;
  HotRingSlot* hot_slot;
  PartitionEntry prior;  // the partition's admission state before the insert
  uint64_t stamp;
  uint64_t stage_start_ns;
  AccountRecord debit_after;
  AccountRecord credit_after;
  uint8_t staged;
  uint8_t settled;  // settled in the frame's turn: effects retired, record seqs bumped, after-images copied
  uint64_t debit_seq;
  uint64_t credit_seq;
};

// The largest packed WAL group of one tiered item: two records with their u16 lengths.
constexpr uint32_t TIERED_GROUP_MAX_BYTES = 512;

// A tiered rejection waiting for the WAL (single-phase tiered batch).
struct TieredRejection {
  TieredTransferRequest request;
  uint8_t identity[32];
  uint32_t partition;
  uint32_t phase;
  uint32_t reason;
  uint64_t stamp;
  AccountRecord snapshots[4];  // leg order, uncommitted effects removed
  uint8_t snapshots_valid;     // bit k: snapshots[k] holds account k
  uint32_t group_len;
  uint8_t group[TIERED_GROUP_MAX_BYTES];
  RejectClaim claim;
};

// One staged single-phase tiered transfer.
struct TieredStage {
  uint8_t identity[32];
  uint32_t partition;
  uint32_t hot_index;  // UINT32_MAX when the engine has no hot ring
  TransferRequest position;
  TransferRequest settlement;
  AccountRecord* accounts[4];  // leg order
  uint32_t slabs[4];
  PartitionEntry prior;    // the identity's admission state before the insert
  HotRingImage saved_hot;  // the hot-ring slot before the stage took it
  uint8_t answered;        // answered from the index
  uint8_t admitted;        // the identity was inserted in phase 4
  uint8_t deltas_applied;  // the four posted deltas are on the accounts
  uint8_t effects_pending;
  uint64_t start_ns;
  uint64_t stamp;
  uint32_t group_len;
  uint8_t group[TIERED_GROUP_MAX_BYTES];
  AccountRecord after[4];  // the four accounts as committed right after the item (its frame's settle turn)
  TieredTransferResult result;
};

// Per batch: what earlier items staged on each account, so later items may spend it.
struct FrameOwnEntry {
  const AccountRecord* account;
  int64_t credits;
  int64_t debits;
};
struct FrameOwnTable {
  FrameOwnEntry* entries;
  uint32_t capacity;  // power of two
};

// ---------------------------------------------------------------------------------------------------------
// Batch entry points and the driver.

// A frame the log has not answered wal_write_timeout_us after its submission answers its items ERR_WAL_TIMEOUT
// (retryable, outcome unknown: a retry with the same transaction id answers the real one) while the write goes on
// and its end runs late; 0 waits for the log. A batch ended by engine_transfer_batch_end waits for the log.
LedgerStatus engine_transfer_batch(LedgerEngine* engine, const TransferRequest* requests, uint32_t n,
                                   TransferResult* results, uint32_t* statuses);
// The shutdown's step once the writers have drained (late ends included): joins every late-end thread; none is
// started after it.
void engine_late_ends_join(LedgerEngine* engine);
// A plain batch in two calls, so a client can stage its next batch while this one's frame waits on the WAL:
// begin stages the batch and submits its frame without waiting, end waits for the frame, settles and finalizes.
// Together they answer exactly as engine_transfer_batch. When begin leaves *ticket null the batch is already
// answered (its return value is the batch's); otherwise the caller must call end on the same thread, for its
// begun batches in begin order, and keep requests, results and statuses alive until then. A thread holds at most
// ENGINE_PIPELINE_MAX begun batches (the next begin answers ERR_CAPACITY); an end out of order answers ERR_CONFIG
// and changes nothing. A later begin on the thread settles and finalizes a begun batch itself once its frame is
// durable and its settle turn has come (the frames after it wait for that settle), and a whole batch
// (engine_transfer_batch) first ends every begun one; end then only gives the answer. A begun batch holds the
// write admission, so shutdown waits for its end.
constexpr uint32_t ENGINE_PIPELINE_MAX = 4;
struct EngineBatchTicket;
LedgerStatus engine_transfer_batch_begin(LedgerEngine* engine, const TransferRequest* requests, uint32_t n,
                                         TransferResult* results, uint32_t* statuses, EngineBatchTicket** ticket);
LedgerStatus engine_transfer_batch_end(LedgerEngine* engine, EngineBatchTicket* ticket);
LedgerStatus engine_transfer(LedgerEngine* engine, const TransferRequest* request, TransferResult* result);
// Answers every item of a batch with one status and a zeroed result (either array may be null).
void engine_answer_all(TransferResult* results, uint32_t* statuses, uint32_t n, uint32_t status);
void engine_tiered_answer_all(TieredTransferResult* results, uint32_t* statuses, uint32_t n, uint32_t status);
// Ends every plain batch this thread began and has not ended: a frame the thread is about to wait for settles only
// after them. Nothing while the thread is inside the plain driver.
void engine_transfer_batch_end_begun(LedgerEngine* engine);
// Two-phase batches of 1 to ENGINE_BATCH_MAX items: reserves open holds, commits post them, rollbacks release them.
// The batch answers the first item status of 2 or more (0 when none).
LedgerStatus engine_reserve_batch(LedgerEngine* engine, const TransferRequest* requests, uint32_t n,
                                  TransferResult* results, uint32_t* statuses);
LedgerStatus engine_commit_batch(LedgerEngine* engine, const uint8_t (*ids)[32], uint32_t n, TransferResult* results,
                                 uint32_t* statuses);
LedgerStatus engine_rollback_batch(LedgerEngine* engine, const uint8_t (*ids)[32], uint32_t n, TransferResult* results,
                                   uint32_t* statuses);
// One-item calls: a batch that reports success without an item status is ambiguous and answers 12.
LedgerStatus engine_reserve(LedgerEngine* engine, const TransferRequest* request, TransferResult* result);
LedgerStatus engine_commit(LedgerEngine* engine, TransferResult* result, const uint8_t id[32]);
LedgerStatus engine_rollback(LedgerEngine* engine, TransferResult* result, const uint8_t id[32]);
LedgerStatus engine_transfer_batch_unified(LedgerEngine* engine, const TransferRequest* requests, uint32_t count,
                                           TransferResult* results, uint32_t* statuses);

// Tiered batches of 1 to ENGINE_BATCH_MAX items, answered as the plain ones. A tiered transfer posts its position
// and settlement legs together; a tiered reserve holds both debit legs; a tiered commit or rollback names the
// reservation by its identity.
LedgerStatus engine_tiered_transfer_batch(LedgerEngine* engine, const TieredTransferRequest* requests, uint32_t n,
                                          TieredTransferResult* results, uint32_t* statuses);
LedgerStatus engine_tiered_transfer_batch_unified(LedgerEngine* engine, const TieredTransferRequest* requests,
                                                  uint32_t n, TieredTransferResult* results, uint32_t* statuses);
LedgerStatus engine_tiered_reserve_batch(LedgerEngine* engine, const TieredTransferRequest* requests, uint32_t n,
                                         TieredTransferResult* results, uint32_t* statuses);
LedgerStatus engine_tiered_commit_batch(LedgerEngine* engine, const uint8_t (*ids)[32], uint32_t n,
                                        TieredTransferResult* results, uint32_t* statuses);
LedgerStatus engine_tiered_rollback_batch(LedgerEngine* engine, const uint8_t (*ids)[32], uint32_t n,
                                          TieredTransferResult* results, uint32_t* statuses);
// Reverts one staged single-phase tiered item (its frame failed): effects, deltas, admission and hot-ring slot.
void engine_revert_tiered_transfer_stage(LedgerEngine* engine, TieredStage* stage, uint32_t status);

// Test hooks, unset by default.
typedef void (*EngineStageHookFn)(LedgerEngine* engine, uint32_t index, void* ctx);
typedef void (*EngineRejectClaimHookFn)(LedgerEngine* engine, int point, void* ctx, int unused);
void engine_test_set_stage_hook(EngineStageHookFn hook, void* ctx);
// Fires in the plain batch once its settle turn is handed on, before its finalize; index is the frame's seq.
void engine_test_set_finalize_hook(EngineStageHookFn hook, void* ctx);
// Fires in the plain batch when its finalize is about to wait for the partitions it found held, every other item
// of the frame finalized; index is the frame's seq.
void engine_test_set_finalize_wait_hook(EngineStageHookFn hook, void* ctx);
void engine_test_set_reject_claim_hook(EngineRejectClaimHookFn hook, void* ctx);

// ---------------------------------------------------------------------------------------------------------
// Single-phase staging, settling, finalizing and undoing.

// The identity checks every staging of a new transfer runs first: the hot ring, the partition index, the
// idempotency store and the capacity gates. An identity seen before is answered (its status, no lock held); a new
// one answers STAGE_IDENTITY_NEW with its partition locked.
constexpr uint32_t STAGE_IDENTITY_NEW = 0xFFFFFFFFu;
uint32_t engine_stage_identity_probe(LedgerEngine* engine, const uint8_t* id, uint32_t partition, uint64_t now,
                                     TransferResult* result);
// The hot-ring deadline of an identity staged at now_hlc (0 when the ring keeps no deadline).
uint64_t engine_hot_ring_deadline(LedgerEngine* engine, uint64_t now_hlc);
AccountKey engine_key_from_id(const uint8_t id[16], uint32_t ledger, uint32_t currency);
// The account with its uncommitted effect removed, read under its slab lock; false when it cannot be found.
bool engine_durable_account_copy(LedgerEngine* engine, const AccountRecord* record, AccountRecord* out);
// The checks every transfer runs first on its two locked accounts, in order: inactive debit, inactive credit,
// ledger, currency, control permission. 0 when all pass.
uint32_t engine_account_pair_checks(const TransferRequest& req, const AccountRecord* debit,
                                    const AccountRecord* credit);
// Moves amount from the debit account's tier to the credit account's in the tier sums (reverse: back).
void engine_apply_tier_sums(LedgerEngine* engine, const AccountRecord* debit, const AccountRecord* credit,
                            uint32_t ledger, uint32_t currency, int64_t amount, bool reverse);
// The status an earlier outcome gives a new request for the same identity, and its answer filled into a result.
uint32_t engine_idem_answer_status(uint8_t phase, uint8_t kind);
void engine_idem_fill_answer(TransferResult* out, const uint8_t* id, const PartitionEntry* entry);
// An earlier outcome's answer: identity, phase, seq, frame index, status, and the duplicate flag.
void engine_fill_duplicate_answer(TransferResult* result, const uint8_t* id, uint8_t phase, uint64_t seq,
                                  uint32_t frame_index, uint32_t status);

LedgerStatus engine_stage_single_phase_keyed(LedgerEngine* engine, const TransferRequest* request,
                                             TransferResult* result, AccountLookupCache* cache, SinglePhaseStage* stage,
                                             StagedRejection* rejection, const uint8_t* identity,
                                             int duplicate_in_batch, FrameOwnTable* own);
// Inside the frame's settle turn, items in record order: one hold of the item's slab pair retires its effects,
// bumps both record seqs and copies the durable after-images. Finalize then takes no slab lock.
void engine_settle_single_phase(LedgerEngine* engine, SinglePhaseStage* stage);
// Cache hints issued ahead, so the random reads of the index, the hot ring and the accounts overlap. A lookup that
// goes through headers is hinted in rounds, each reading only lines an earlier round fetched: headers (account
// slabs, the identity's partition) ENGINE_PREFETCH_HEADERS x ENGINE_PREFETCH_AHEAD items ahead, then slots
// (primary-index slots, the partition's sprig), then entries (account records and their effect slots, hot-ring and
// partition slots) ENGINE_PREFETCH_AHEAD items ahead. Settling hints both account records, whose addresses it has.
constexpr uint32_t ENGINE_PREFETCH_AHEAD = 8;
constexpr uint32_t ENGINE_PREFETCH_HEADERS = 3;  // a round's value is its distance in ENGINE_PREFETCH_AHEAD steps
constexpr uint32_t ENGINE_PREFETCH_SLOTS = 2;
constexpr uint32_t ENGINE_PREFETCH_ENTRIES = 1;
void engine_stage_prefetch(LedgerEngine* engine, const TransferRequest* request, const uint8_t* identity,
                           uint32_t round);
void engine_settle_prefetch(const SinglePhaseStage* stage);
void engine_finalize_prefetch(LedgerEngine* engine, const SinglePhaseStage* stage, uint32_t round);
// `location`, when not 0, is the word of the item's history record, already appended: the identity points at it
// from the same hold of its partition.
void engine_finalize_single_phase(LedgerEngine* engine, SinglePhaseStage* stage, uint64_t seq, uint64_t location,
                                  TransferResult* result);
// engine_finalize_single_phase when the item's partition lock is free now; false, with nothing done, when another
// thread holds it (the caller finalizes the item later).
bool engine_finalize_single_phase_try(LedgerEngine* engine, SinglePhaseStage* stage, uint64_t seq, uint64_t location,
                                      TransferResult* result);
void engine_unstage_single_phase(LedgerEngine* engine, SinglePhaseStage* stage);
FrameOwnEntry* engine_frame_own_slot(FrameOwnTable* table, const AccountRecord* account, int create);

// ---------------------------------------------------------------------------------------------------------
// Staging gate and batch scratch.

int engine_batch_scratch_borrow(LedgerEngine* engine, uint32_t count, uint32_t flags, BatchScratch* scratch);
void engine_batch_scratch_return(LedgerEngine* engine, BatchScratch* scratch);
void engine_stage_gate_enter(LedgerEngine* engine);
void engine_stage_gate_exit(LedgerEngine* engine);
int engine_stage_gate_held_by_self(LedgerEngine* engine);
int engine_stage_gate_suspend(LedgerEngine* engine);
void engine_stage_gate_resume(LedgerEngine* engine, int suspended);
void engine_stage_gate_resume_wait(LedgerEngine* engine, int suspended, uint32_t bound_ms);
void engine_stage_gate_note_wal_wait(LedgerEngine* engine);

// ---------------------------------------------------------------------------------------------------------
// Digest-cut write barrier.

void engine_cut_enter(LedgerEngine* engine);
void engine_cut_adopt(LedgerEngine* engine);
void engine_cut_exit(LedgerEngine* engine);
// 0 closed and drained (call engine_cut_open on this thread), 1 refused or not drained in time.
int engine_cut_close(LedgerEngine* engine, uint32_t timeout_ms);
void engine_cut_open(LedgerEngine* engine);
// 1 when this thread is inside the barrier (a cut it closed itself would wait for it), else 0.
int engine_cut_inside(LedgerEngine* engine);

// ---------------------------------------------------------------------------------------------------------
// WAL transfer batches and commit.

WalSubmitBatch* engine_wal_build_transfer_batch_n(LedgerEngine* engine, const TransferRequest* const* records,
                                                  const uint8_t* const* identities, const uint32_t* phases,
                                                  const uint32_t* statuses, const uint64_t* stamps, uint32_t count);
WalSubmitBatch* engine_wal_build_transfer_batch(LedgerEngine* engine, const TransferRequest* request, uint32_t phase,
                                                uint32_t status, uint64_t stamp, const uint8_t* identity);
WalSubmitBatch* engine_wal_build_batched_records_routed(LedgerEngine* engine, int32_t kind, uint32_t item_count,
                                                        const uint8_t* const* records, const uint32_t* lengths,
                                                        uint32_t count, uint32_t route);
WalSubmitBatch* engine_wal_build_batched_records(LedgerEngine* engine, int32_t kind, uint32_t item_count,
                                                 const uint8_t* const* records, const uint32_t* lengths,
                                                 uint32_t count);
// The frame's seq, or 0 with the reason in *status_out. The caller frees the batch in every case.
// A frame in the log whose acknowledgement the durability check could not give within ENGINE_ACK_HOLD_BOUND_NS has
// halted the engine: then 0 comes with ERR_WAL_TIMEOUT and the frame's seq in *in_log_seq_out, and the caller
// must neither answer success nor undo (the frame may be durable; a restart re-derives the state from the log).
uint64_t engine_wal_submit_wait_batch(LedgerEngine* engine, WalSubmitBatch* batch, uint32_t* status_out,
                                      uint64_t* in_log_seq_out = nullptr);
// The same in two halves, so a caller can work between them (a pipelined batch driver): submit queues the frame and
// notes what the wait needs; the wait answers as engine_wal_submit_wait_batch does. Every submit is waited for once.
struct EngineWalSubmit {
  uint64_t start_ns;
  uint64_t reserved_gseq;
  uint64_t install_generation;
  int suspended;
  int refused;  // the WAL refused the frame at submit: the wait only reports why
};
void engine_wal_submit_batch(LedgerEngine* engine, WalSubmitBatch* batch, EngineWalSubmit* submit);
uint64_t engine_wal_wait_batch(LedgerEngine* engine, WalSubmitBatch* batch, const EngineWalSubmit* submit,
                               uint32_t* status_out, uint64_t* in_log_seq_out = nullptr);
uint64_t engine_wal_commit(LedgerEngine* engine, const TransferRequest* request, uint32_t phase, uint32_t status,
                           uint64_t stamp, uint32_t* status_out, const uint8_t* identity);
// 0 covered, 1 written but not synced (asynchronous flush), 2 not covered.
int engine_ack_durability_classify(LedgerEngine* engine, uint32_t lane, uint64_t seq, uint64_t* watermark_out,
                                   uint64_t* durable_out);

struct WalSubmitEpoch {
  uint32_t lane;
  uint64_t lane_generation;
  uint64_t install_generation;
};
void engine_wal_note_submit(const WalSubmitBatch* batch, uint64_t install_generation);
void engine_wal_last_submit(WalSubmitEpoch* out);
int engine_wal_frame_log_current(LedgerEngine* engine, const WalSubmitEpoch* epoch);
// Test seam: forget the two acknowledgement switches and the self-test's one-shot flag, so the next wait reads
// OBRIDB_ENFORCE_ACK_DURABILITY and OBRIDB_FALSE_ACK_SELFTEST again.
void engine_wal_ack_switches_reset_for_test(void);
// How long a frame's settle turn waits for the frame before it (then the node is marked degraded).
constexpr uint64_t ENGINE_SETTLE_TURN_DEADLINE_NS = 2000000000ULL;
// A frame the lane's durability watermark did not cover when its WAL wait returned is held this long for it
// before the engine halts. The writer syncs a group within milliseconds, so a real cover comes well within it; it
// stays below the settle turn's deadline so that the frames queued behind a held one see it answered, or the
// engine halted, before their own turn gives up and degrades the node.
constexpr uint64_t ENGINE_ACK_HOLD_BOUND_NS = 1000000000ULL;
static_assert(ENGINE_ACK_HOLD_BOUND_NS < ENGINE_SETTLE_TURN_DEADLINE_NS);
// Test seam: a hook that makes the durability classification see seq as not covered while it answers non-zero,
// and the bound of the acknowledgement hold (0: ENGINE_ACK_HOLD_BOUND_NS). Unset by default.
typedef int (*EngineAckUncoveredHookFn)(LedgerEngine* engine, uint32_t lane, uint64_t seq, void* ctx);
void engine_test_set_ack_hold(EngineAckUncoveredHookFn hook, void* ctx, uint64_t bound_ns);

// ---------------------------------------------------------------------------------------------------------
// Durable rejections.

LedgerStatus engine_reject_claim(LedgerEngine* engine, const uint8_t* identity, uint32_t partition, uint32_t reason,
                                 RejectClaim* claim, uint32_t* phase_out, uint64_t* seq_out, uint32_t* value_out);
void engine_reject_claim_release(LedgerEngine* engine, const uint8_t* identity, uint32_t partition, RejectClaim* claim);
LedgerStatus engine_publish_rejection(LedgerEngine* engine, const TransferRequest* request, const uint8_t* identity,
                                      uint32_t partition, uint32_t phase, uint32_t reason,
                                      const AccountRecord* debit_snapshot, const AccountRecord* credit_snapshot,
                                      uint64_t seq, uint64_t stamp, TransferResult* result);
LedgerStatus engine_record_rejected_transfer(LedgerEngine* engine, const TransferRequest* request,
                                             const uint8_t* identity, uint32_t partition, uint32_t phase,
                                             uint32_t reason, const AccountRecord* debit_snapshot,
                                             const AccountRecord* credit_snapshot, TransferResult* result);

// The tiered forms: four snapshots in leg order (null when unknown), two history records at 2 x position and
// 2 x position + 1.
LedgerStatus engine_publish_tiered_rejection(LedgerEngine* engine, const TieredTransferRequest* request,
                                             const uint8_t* identity, uint32_t partition, uint32_t phase,
                                             uint32_t reason, const AccountRecord* const* snapshots, uint64_t seq,
                                             uint64_t stamp, uint32_t position, TieredTransferResult* result);
LedgerStatus engine_record_rejected_tiered_transfer(LedgerEngine* engine, const TieredTransferRequest* request,
                                                    const uint8_t* identity, uint32_t partition, uint32_t phase,
                                                    uint32_t reason, const AccountRecord* const* snapshots,
                                                    TieredTransferResult* result);
// The position and settlement history records of one tiered step, appended together (images: the four accounts
// in leg order); the history state is invalidated when they cannot be built or written.
void engine_append_tiered_history(LedgerEngine* engine, const TransferRequest* position,
                                  const TransferRequest* settlement, const uint8_t* identity,
                                  const AccountRecord* images, uint64_t stamp, uint64_t seq, uint32_t partition,
                                  uint8_t phase, uint32_t status, uint32_t position_index, uint32_t settlement_index);

// ---------------------------------------------------------------------------------------------------------
// Idempotency glue.

uint8_t* derive_key(uint8_t out[32], LedgerEngine* engine, uint32_t source, uint32_t ledger, uint32_t currency,
                    const char* txn_id, uint8_t length);
// derive_key for n keys at once (the batch's identity pass): same bytes, hashes shared where the processor allows.
void derive_keys(LedgerEngine* engine, size_t n, const LedgerTxnKey* keys, uint8_t* const* out);
uint64_t engine_idem_purge_floor(const LedgerEngine* engine);
// The history floor as identities may be retired by it: the floor while its recorded log position lies within the
// log (or boot replay runs, or there is no open log), else 0. A floor recorded beyond the log's end belongs to a
// history this node has not replayed yet; retiring by it could admit a retry of a transfer the log still holds.
uint64_t engine_idem_retire_floor(const LedgerEngine* engine);
int engine_idem_key_retired_pos(const LedgerEngine* engine, uint8_t phase, uint64_t terminal_seq);
int engine_idem_key_retained(LedgerEngine* engine, uint64_t* out_seq, const uint8_t* id);
int engine_dedup_cold_verdict(LedgerEngine* engine, TransferResult* out, const uint8_t* id);
int engine_dedup_cold_verdict_locked_optimistic(LedgerEngine* engine, PartitionSlab* held_slab, uint32_t partition,
                                                TransferResult* out, const uint8_t* id);
struct DedupBatchContext {
  DedupStoreHandle* saved_store;
  void* saved_batch;
  void* handle;
};
int engine_dedup_batch_enabled(LedgerEngine* engine);
void engine_dedup_batch_begin(LedgerEngine* engine, const uint8_t (*ids)[32], uint32_t n, DedupBatchContext* context);
void engine_dedup_batch_end(LedgerEngine* engine, DedupBatchContext* context);
int engine_dedup_prefetch_enabled(LedgerEngine* engine);
void engine_dedup_prefetch_digests(LedgerEngine* engine, const uint8_t (*ids)[32], uint32_t n);
int engine_dedup_publish_uncovered(LedgerEngine* engine, const PartitionEntry* entries, size_t n);
uint64_t engine_dedup_tier_seq_hi(LedgerEngine* engine);
// Eviction of final identities at or below a seq bound into the idempotency store (a store that persists
// batches only): the count removed from memory, or -1. maybe_evict decides the bound from the hot target.
int64_t engine_dedup_evict_below(LedgerEngine* engine, uint64_t bound);
int64_t engine_dedup_maybe_evict(LedgerEngine* engine);
// One slice of the partition sweep over n partitions from its cursor (reclaim_owner "sweep" or "both"): removes,
// oldest first, final identities proven to be in the store from partitions above their share of the hot target.
// Entry flags of the sweep: PARTITION_FLAG_SWEEP_QUEUED (0x02) lives with the partition index, because its
// admission undo clears it too (see there); PARTITION_FLAG_IN_COLD_TIER marks an identity proven in the store.
constexpr uint8_t PARTITION_FLAG_IN_COLD_TIER = 0x08;
int64_t engine_dedup_sweep_partitions(LedgerEngine* engine, uint32_t partitions);
// After a rebuild from history: publishes every final identity with 1 <= seq <= upto to the store, removes them
// from memory and advances the store's coverage to upto. The count removed, or -1.
int64_t engine_dedup_republish_rebuilt(LedgerEngine* engine, uint64_t upto);
int engine_terminal_identity_finalize(LedgerEngine* engine, PartitionEntry* entry, const uint8_t* id, uint64_t seq,
                                      int32_t value, uint8_t phase);

// ---------------------------------------------------------------------------------------------------------
// Admission gates: 0 admit, 1 refuse (ERR_CAPACITY to the caller).

int engine_admission_capacity_blocked(LedgerEngine* engine);
// The disk reserve gate alone: refuses while the engine's free-space guard finds a filesystem below its reserve.
int engine_disk_admission_blocked(LedgerEngine* engine);
// The segment gate alone (counts, latches and logs an episode), and its test alone (1 while the emitter holds a
// frame for lack of room or the table cannot take the open holds' records).
int engine_segment_admission_blocked(LedgerEngine* engine);
int engine_segment_capacity_short(LedgerEngine* engine);
// The memory gate alone: refuses while the engine's memory budget is closed; 0 when no budget is configured.
int engine_memory_admission_blocked(LedgerEngine* engine);
// The gate steps with their condition given, so each latch is driven without a full disk or a real budget.
// The disk step takes the tightest filesystem (null: none), whose figures it logs when the gate closes or reopens.
int engine_admission_disk_step(LedgerEngine* engine, int below_reserve, const DiskGuardFs* tightest);
int engine_admission_disk_quorum_step(LedgerEngine* engine, int short_of_quorum);
int engine_admission_segment_step(LedgerEngine* engine, int short_of_room, uint32_t segment_limit, uint32_t headroom);
int engine_admission_memory_step(LedgerEngine* engine, int over_budget, uint64_t anon_bytes, uint64_t projected_bytes);
int engine_admission_idem_step(LedgerEngine* engine);
// Before a write that may take in new identities: while the resident index is at the hard limit and the evictor
// thread runs and moved identities in its last cycle, waits for its cycles (at most the gates'
// backpressure_wait_max_ms) instead of letting the gate refuse at once, so a burst slows the writers to the pace
// the evictor holds. Returns at once without a hard limit, below it, or when the evictor is not moving anything;
// the gate then decides as before. Called with no admission or cut held.
void engine_dedup_backpressure_wait(LedgerEngine* engine);
// Whether a writer waiting at the hard limit stops waiting: a whole cycle ran since the wait began (the one that
// ends first may have drained the ring before the wait) and it neither moved identities nor left any on their way.
bool engine_dedup_backpressure_hopeless(uint32_t cycles_at_start, uint32_t cycles_seen, uint8_t progress);
// After each evictor cycle: records whether it moved identities or left some coming (`progress`) and wakes the
// writers waiting at the limit.
void engine_dedup_backpressure_cycle_done(LedgerEngine* engine, bool progress);
// How long a write call waits for the WAL ring at this fill (hundredths of a percent, wal_ring_fill_bp): 0 below
// the pacing band, a delay growing with the fill inside it, UINT64_MAX (hold until it drains) at the hold mark or
// above. Pure.
uint64_t engine_wal_ring_pace_ns(uint32_t fill_bp);
// Before a write call stages anything: only a checkpoint frees the WAL ring, so writers that outrun the checkpoints
// are slowed as the fullest lane fills, then held while it is nearly full (until the engine halts or the hold's
// limit passes), instead of filling it and having every write refused until a checkpoint completes. Called with no
// admission or cut held. The time it waited.
uint64_t engine_wal_ring_pace(LedgerEngine* engine);
// Turns the WAL ring pacing on or off: on once a checkpoint worker runs that frees the ring under pressure.
void engine_set_wal_ring_pacing(LedgerEngine* engine, int on);
// How long a write call waits at this resident count of the idempotency index: 0 up to a quarter of the way from the
// hot target to the hard limit, a delay growing with the count from there, 0 again at the limit (the hard-limit wait
// decides there), without a limit above the target and without a target (nothing is evicted then). Pure.
uint64_t engine_dedup_resident_pace_ns(uint64_t resident, uint64_t hot_target, uint64_t hard_limit);
// Before a write call stages anything, while an evictor runs (only it releases resident identities): slowed by
// engine_dedup_resident_pace_ns at the last counted resident total, less the waited_ns it has already waited for the
// WAL ring. Called with no admission or cut held.
void engine_dedup_resident_pace(LedgerEngine* engine, uint64_t waited_ns);
// A batch's pass through the hard limit, decided once at its entry (after the wait when `wait`): with the count
// below the limit then, none of its items is refused for the limit, so the batch's own identities taking the count
// over it do not split it into admitted and refused items; the count passes the limit by at most the batches in
// flight. Entered at the limit, its items are refused as before. Scoped to the calling thread, which stages the
// batch; a nested pass restores the outer one.
struct EngineLimitPass {
  const LedgerEngine* saved;
  EngineLimitPass(LedgerEngine* engine, bool wait);
  ~EngineLimitPass();
  EngineLimitPass(const EngineLimitPass&) = delete;
  EngineLimitPass& operator=(const EngineLimitPass&) = delete;
};
// Called once by the open, before recovery: the disk guard watches the data, meta, snapshot, segment and WAL
// filesystems (warning when no reserve is configured), is handed to the cluster state and logs each one with its
// reserve.
void engine_disk_guard_init(LedgerEngine* engine);
uint8_t engine_dedup_compaction_level(uint8_t previous_level, uint32_t worst_shard_live_runs, uint32_t growth_ticks);
void engine_dedup_refresh_backpressure(LedgerEngine* engine);
void engine_dedup_refresh_compaction_pressure(LedgerEngine* engine);
LedgerEngine* engine_dedup_scan_step(LedgerEngine* engine);

// ---------------------------------------------------------------------------------------------------------
// Settle order, anomaly report and the answer map.

void engine_unc_settle_turn(LedgerEngine* engine, uint64_t seq);
// 1 when engine_unc_settle_turn would return at once for this frame seq.
int engine_unc_settle_turn_ready(LedgerEngine* engine, uint64_t seq);
void engine_unc_note_anomaly(LedgerEngine* engine, const char* what);
struct AnswerMap {
  void* table;
  uint32_t capacity;
  uint32_t generation;
};
int engine_ans_map_init(LedgerEngine* engine, AnswerMap* map, uint32_t n);
const AccountRecord* engine_ans_get(LedgerEngine* engine, AnswerMap* map, const AccountRecord* account);
void engine_ans_map_free(AnswerMap* map);
AccountRecord* engine_get_account_ptr(LedgerEngine* engine, const AccountKey* key);
int engine_account_resolve_id_p1(LedgerEngine* engine, uint64_t id_lo, uint64_t id_hi, uint8_t out[24]);
uint32_t engine_flatten_accounts(LedgerEngine* engine, AccountRecord* out, uint32_t max);

// ---------------------------------------------------------------------------------------------------------
// Balances, record seqs and rejection counting.

LedgerStatus engine_get_balance(LedgerEngine* engine, AccountSnapshot* out, const AccountKey* key);
LedgerStatus engine_list_account_balances(LedgerEngine* engine, uint32_t ledger, const uint8_t id[16],
                                          AccountRecord* out, uint32_t max, uint32_t* out_count);
uint64_t engine_seq_bump(LedgerEngine* engine, AccountRecord* record, uint32_t site);
void engine_account_note_record_seq(LedgerEngine* engine, uint32_t site, uint64_t frame_seq, const AccountKey* key);
void engine_account_note_record_at(LedgerEngine* engine, uint32_t site, const AccountKey* key);
void engine_account_note_record(LedgerEngine* engine, const AccountKey* key);
int engine_reject_claim_count_locked(LedgerEngine* engine, const uint8_t* identity, uint64_t frame_seq,
                                     uint32_t partition);
int engine_reject_claim_count(LedgerEngine* engine, const uint8_t* identity, uint64_t frame_seq, uint32_t partition);
void engine_reject_trace(LedgerEngine* engine, uint64_t seq, uint32_t site);
void engine_reject_probe_trace(LedgerEngine* engine, uint64_t seq, const char* name, uint32_t partition, int found,
                               uint32_t state, uint32_t phase);
extern const char* const ledger_seq_site_names[ENGINE_SEQ_SITE_COUNT];

// Ledger creates against the accounts already on the ledger, and registry enforcement against accounts on
// unregistered ledgers.
LedgerStatus engine_ledger_create_account_conflict(LedgerEngine* engine, const LedgerRecord* record,
                                                   LedgerAccountSummary* out_summary, uint16_t* out_tier);
int engine_accounts_on_unregistered_ledgers(LedgerEngine* engine, uint64_t* out_count, uint32_t* out_first_ledger,
                                            uint32_t* out_first_currency);
// The legacy control account (id 0, ledger 1, currency 100) that older builds created on one node only.
constexpr const char* CONTROL_ACCOUNT_DIVERGED_FILE = "control_account.diverged";
constexpr const char* CONTROL_ACCOUNT_REPLICATED_FILE = "control_account.replicated";
int engine_legacy_control_node_local(LedgerEngine* engine);
int engine_legacy_control_diverged(LedgerEngine* engine);
void engine_legacy_control_note_refusal(LedgerEngine* engine, const LedgerRecord* record);
