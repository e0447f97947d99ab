// The duplicate veto of the committed-frame apply: for every committed transfer record a node did not stage, the
// decision whether it is new, a duplicate of state already held, a readmission the local log must back, or a
// record over an unresolved local stage; with the slot reservation, tombstone and boot-replay fallbacks around it.
// Invariant: every answer but "apply" leaves balances untouched; a record this node cannot prove new or old is
// never posted and never counted as applied: it latches a replay hole. Called by the transfer-frame apply.
#pragma once

#include <stdint.h>

#include <atomic>

#include "foundation/ledger_status.h"

struct LedgerEngine;
struct LedgerWalDecoded;
struct PartitionSlab;

// The veto's counters and the boot-replay fallbacks' state, attached to the engine by the open (zeroed).
// The daemon's metrics snapshot reads them in place.
struct ReplicaApplyCounters {
  std::atomic<uint64_t> midstage_refusals{0};
  std::atomic<uint64_t> readmissions{0};
  std::atomic<uint64_t> readmit_unbacked{0};
  std::atomic<uint64_t> hot_vetoes{0};
  std::atomic<uint64_t> cold_vetoes{0};
  std::atomic<uint64_t> older_vetoes{0};
  std::atomic<uint64_t> self_matches{0};
  std::atomic<uint64_t> state_unknown{0};
  std::atomic<uint64_t> replay_index_purges{0};
  std::atomic<uint64_t> replay_terminals_missing{0};
  std::atomic<uint64_t> replay_rejections_missing{0};
  std::atomic<uint64_t> terminal_without_reserve{0};
  // "cold_dedup_above_applied_state" is logged at most once a second; the lines suppressed since are counted.
  std::atomic<uint64_t> cold_above_applied_last_ns{0};
  std::atomic<uint64_t> cold_above_applied_suppressed{0};
  // The lowest seq boot replay could not record an identity for (0 unset) and the flag boot recovery turns into
  // the missing-identity latch.
  std::atomic<uint64_t> lowest_missing_seq{0};
  std::atomic<int32_t> missing_identity{0};
};

// Midstage refusal: the calling thread's midstage-refused flag set, counted, logged; answers ERR_WRONG_PHASE.
LedgerStatus replica_refuse_midstage(LedgerEngine* engine, uint64_t seq, uint8_t record_phase, uint8_t entry_phase);
// True for an entry phase that means an unresolved local stage (COMMITTING, ROLLING_BACK, RESERVING).
bool replica_phase_in_flight(uint8_t phase);

// The decision for one accepted record (or a tiered pair's identity). OK with *apply true: go on, and
// *slot_reserved tells whether this call inserted the identity. OK with *apply false: a duplicate (already
// finished) or a record whose state cannot be told (a replay hole latched, see replica_apply_hole_seq).
// ERR_WRONG_PHASE midstage or conflicting entry, ERR_CAPACITY no slot, ERR_CORRUPTION halted or unbacked.
LedgerStatus replica_apply_check_duplicate(LedgerEngine* engine, const uint8_t* id, uint32_t partition,
                                           const LedgerWalDecoded* record, uint64_t seq, int mode, int publish,
                                           bool* apply, bool* slot_reserved);
// Finishes a record judged a duplicate: mode 2 marks the query state stale when history lacks the record;
// publishes seq when asked and marks it applied. Answers OK.
LedgerStatus replica_apply_duplicate_complete(LedgerEngine* engine, uint64_t seq, uint8_t entry_phase, int mode,
                                              int publish, const uint8_t* id);
// True unless the entry's seq lies in a stranded range whose frame does not carry the identity (then halted).
bool replica_readmit_backed(LedgerEngine* engine, const uint8_t* id, uint64_t entry_seq, uint64_t frame_seq);
// Inserts the identity before a terminal apply moves money when no used entry holds it; OK or ERR_CAPACITY
// (halted).
LedgerStatus replica_apply_reserve_pending_slot_before_terminal(LedgerEngine* engine, const uint8_t* id,
                                                                uint32_t partition, uint64_t seq, uint32_t index,
                                                                bool* slot_reserved);
// Tombstones a slot this apply reserved, under the partition lock.
void replica_apply_tombstone_reserved(LedgerEngine* engine, const uint8_t* id, uint32_t partition);
// Inserts under the held partition lock; during boot replay a full partition gets one purge up to the history
// purge horizon and one retry. 0, or -1.
int replay_partition_insert(LedgerEngine* engine, PartitionSlab* slab, const uint8_t* id, uint32_t partition,
                            uint8_t kind, uint8_t phase, uint64_t deadline, uint64_t seq, uint32_t index);
// During boot replay: the seq recorded as missing an identity (answers true); outside it false.
bool replay_terminal_missing(LedgerEngine* engine, uint64_t seq);

// The seq of the frame whose record the calling thread could not judge (a replay hole was latched for it), or 0.
// The transfer-frame apply clears it at the start of each outer frame and does not mark such a frame applied.
uint64_t replica_apply_hole_seq(void);
void replica_apply_hole_reset(void);
