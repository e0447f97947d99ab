// The committed-WAL gap closer (frames this node holds and nothing applied here, applied or marked applied up to a
// quorum-acknowledged seq) and the boot replay's frame callback with the record it fills.
// Invariant: neither marks a frame applied that it cannot prove applied or absent; the replay callback never stops
// the replay (only a capacity refusal halts). Callers: the quorum-ack handling (gap closer), boot recovery (callback).
#pragma once

#include <stdint.h>

#include "apply/ledger_apply_transfer.h"
#include "foundation/ledger_status.h"

struct LedgerEngine;
struct WalFrameHeader;

// Handed to the WAL replay with recovery_apply_frame; boot recovery sets the inputs and judges the rest after.
struct RecoveryReplayContext {
  // Inputs.
  LedgerEngine* engine;
  uint64_t first_seq;   // frames below are ignored
  uint64_t commit_cap;  // frames above are ignored while the cap is engaged
  int32_t cap_engaged;
  ApplyHistoryBatch* batch;
  // Written by the callback.
  uint64_t applied;
  uint64_t undecodable;
  uint64_t rejected;
  uint64_t first_fail_seq;
  uint32_t first_fail_lane;
  uint64_t first_fail_batch_seq;
  uint64_t first_capacity_seq;
  uint64_t first_unapplied_seq;
  uint64_t first_unapplied_ledger_status;  // ledger id in the high 32 bits, status in the low 32
  uint32_t first_unapplied_len;
  uint64_t lowest_metaless_seq;
  void* emit_replay;  // opened by the callback; whoever ran the replay ends it (engine_query_emit_replay_end)
  int32_t emit_replay_begun;
  uint64_t last_term;
  uint64_t highest_seq;
  uint64_t lane_highest_batch_seq[16];
};

// Applies or marks applied every committed frame of the lane from the published seq (or the lower applied
// watermark) up to target; *out_cursor gets the seq reached. 0 done (or nothing to do), ERR_WRONG_PHASE a frame
// still owned by a local writer or pinned midstage, ERR_NOT_FOUND no frame left on the lane, ERR_CONFIG no engine,
// otherwise the status of the frame that stopped it.
LedgerStatus engine_apply_committed_wal_gap(LedgerEngine* engine, uint32_t lane, uint64_t target, uint64_t* out_cursor);
// A committed configuration frame that could not be applied: counted, remembered, logged once per seq.
void engine_note_config_apply_blocked(LedgerEngine* engine, uint64_t seq, const WalFrameHeader* header,
                                      LedgerStatus status, const char* arm);
// Clears the blocked-configuration seq when it is non-zero and at or below seq.
void engine_apply_gap_gauge_reconcile(LedgerEngine* engine, uint64_t seq);
// The WAL replay's frame callback (WalReplayFn); ctx is a RecoveryReplayContext.
void recovery_apply_frame(const WalFrameHeader* header, const uint8_t* payload, uint32_t length, void* ctx);
