// Change export from the retained WAL: pages of transfer records (and, on request, metadata and configuration
// frames) in commit order from a caller's cursor, the replay of every retained record, and audit snapshots that
// pair each record with both accounts' balances after it.
// Invariant: only committed frames (at or below the published batch seq) are read; a record is delivered once per
// cursor position and in log order; a missing frame ends a page, never skips silently.
// Called by the export server (pages, on its own threads, no engine lock) and by audit tooling.
#pragma once

#include <stdint.h>

#include <atomic>

#include "wal/ledger_wal_record.h"

struct LedgerEngine;

constexpr uint32_t REPLAY_ITEM_ALL = 0xFFFFFFFFu;  // the whole frame at the resume seq was delivered
constexpr uint32_t REPLAY_SKIP_BUDGET_DEFAULT = 262144;
constexpr uint32_t REPLAY_MAX_LANES = 16;

// One record: (lane, global seq, batch seq, item index, the decoded record whose index is the item index, user).
typedef void (*ReplayRecordFn)(uint32_t lane, uint64_t global_seq, uint64_t batch_seq, uint32_t item_index,
                               const LedgerWalDecoded* record, void* user_data);
// One metadata or configuration frame: (lane, global seq, batch seq, 0, frame type, metadata kind, global seq,
// payload, length, data); a metadata frame's payload is its decoded body, a configuration frame's the raw payload.
typedef void (*ReplayFrameFn)(uint32_t lane, uint64_t global_seq, uint64_t batch_seq, uint32_t zero, uint8_t frame_type,
                              uint8_t metadata_kind, uint64_t global_seq_again, const uint8_t* payload,
                              uint32_t payload_len, void* data);

struct ReplayPageCursor {
  uint64_t resume_seq;           // last global seq delivered; 0 = from the oldest retained frame
  uint64_t bound_seq;            // highest global seq to deliver; 0 = none
  uint32_t resume_item_index;    // last item delivered within the resume frame; REPLAY_ITEM_ALL = the whole frame
  uint32_t limit;                // records (and frames) per page, non-zero
  ReplayFrameFn frame_callback;  // optional: metadata and configuration frames are delivered through it
  void* frame_callback_data;
  const std::atomic<int32_t>* stop_flag;  // optional: non-zero after a delivery ends the page
  uint32_t partition_count;               // 0 or 1 = none; else frames dealt round-robin by global seq
  uint32_t partition_index;
  uint32_t skip_budget;  // frames of other partitions a page may pass over; 0 = REPLAY_SKIP_BUDGET_DEFAULT
};

// Zeroed at entry.
struct ReplayPageResult {
  uint64_t records;
  uint64_t first_seq;
  uint64_t position_seq;
  uint64_t position_seq_copy;
  uint32_t position_item_index;  // REPLAY_ITEM_ALL after a skipped frame
  uint8_t more;                  // the limit or the skip budget ended the page
  uint64_t frames_skipped;
  uint64_t bytes_skipped;
  uint64_t reclaimed_seq;  // first needed seq found missing although the log was written past it; 0 = none
};

// One page from the cursor; the records delivered. 0 and nothing done for a missing argument, a zero limit, a
// partition index not below the partition count, or a bound below the resume seq.
uint64_t engine_replay_records_page(LedgerEngine* engine, const ReplayPageCursor* cursor,
                                    ReplayRecordFn record_callback, void* user_data, ReplayPageResult* result);
// Every record of every retained committed frame, merged across lanes by global seq; the count (0 with a missing
// argument).
uint64_t engine_replay_records(LedgerEngine* engine, ReplayRecordFn callback, void* user_data);

// One record with both accounts' balance words after it: credits posted, debits posted, credits pending, debits
// pending.
typedef void (*AuditSnapshotFn)(const LedgerWalDecoded* record, const int64_t debit_balances[4],
                                const int64_t credit_balances[4], void* user_data);
// Replays every record from the log's first frame with a balance table starting at zero; the records delivered,
// or 0 when the table is full or cannot be allocated, or when the log no longer starts at seq 1 (balances from a
// reclaimed log would be wrong).
uint64_t engine_build_audit_snapshots(LedgerEngine* engine, AuditSnapshotFn callback, void* user_data);
