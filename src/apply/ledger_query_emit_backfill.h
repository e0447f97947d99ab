// Boot repairs of the query-record emitter: the backfill that re-walks committed frames whose history records a
// crash may have lost, the replay hooks that write the records of replayed frames the apply could not write
// itself, and the check for records without trailing metadata.
// Invariant: a record is written only when a probe of the segments did not find it (or the caller's bitmap says
// its seq holds none), with balance-after values from a shadow rewound to just before the frame; a probe that
// cannot tell fails the repair rather than risk a duplicate.
// Called by boot recovery (backfill, replay hooks through the boot replay's frame callback) before the emitter
// starts.
#pragma once

#include <stdint.h>

#include "apply/ledger_apply_transfer.h"

struct LedgerEngine;
struct WalFrameHeader;

// What a backfill or a replay pass did.
struct EmitReport {
  uint64_t start_seq;          // where the repair decided to start
  uint64_t first_forward_seq;  // where its forward (re-emit) walk began
  uint64_t frames_visited;
  uint64_t records_written;
  uint64_t records_skipped;    // already present
  uint64_t first_written_seq;  // first seq that wrote a record; 0 = none
  uint64_t lowest_missing_seq;   // frames missing from the log; 0 = none
  uint64_t highest_missing_seq;
  int32_t failed;              // a write failed, a slot would not read, or the repair could not finish
  int32_t capacity_refused;    // the segment table refused an append
  uint64_t first_capacity_seq;
};
static_assert(sizeof(EmitReport) == 80);

// Rewrites the history records of frames in (from_seq, to_seq] that the segments lack, on a single-lane log whose
// live accounts are the state at to_seq. suspect_bits has one bit per seq (bit seq - from_seq - 1), set where the
// segments already hold some record of that seq; all_suspect treats every seq as such; no_certificate walks from
// from_seq + 1 and probes every frame. The appends are not filed in the query indexes. 0 done (report filled,
// also with nothing to do: no open log, several lanes, an empty range); -1 without a bitmap or without memory for
// the probe (report: start from_seq + 1, failed).
int engine_query_emit_backfill(LedgerEngine* engine, uint64_t from_seq, uint64_t to_seq, const uint8_t* suspect_bits,
                               int all_suspect, int no_certificate, EmitReport* report);

// Replay hooks. Begin (before the first frame fed, with the accounts as the replay left them) answers the context,
// null only when not even that could be allocated; frame feeds one applied frame (append_batch: the replay's
// pending history rows, flushed before a probe); end fills the report (failed for a null context) and frees it.
void* engine_query_emit_replay_begin(LedgerEngine* engine, uint64_t seq);
void engine_query_emit_replay_frame(LedgerEngine* engine, void* context, const WalFrameHeader* frame_header,
                                    const uint8_t* payload, uint32_t payload_len, ApplyHistoryBatch* append_batch);
void engine_query_emit_replay_end(void* context, EmitReport* report);

// 1 when a data frame of kind -2 or of a ledger id holds a writable record without a timestamp or without the full
// trailing metadata (also when its records cannot be listed); 0 otherwise.
int engine_frame_has_metaless_records(const WalFrameHeader* frame_header, const uint8_t* payload, uint32_t payload_len);
