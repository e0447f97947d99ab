// Boot stage that decides how far the history segments can be trusted: checks the segment mark against the
// segments, withdraws an emit certificate that is no longer true, re-walks committed frames the WAL still holds
// below the snapshot to write their missing records, records as emitter holes the ranges that can no longer be
// written, and extends or withdraws the certificate.
// Invariant: a certificate stands after this stage only when the segments were synced, a mark vouches for them
// and no hole is recorded; a range whose records cannot be written is recorded before the boot goes on.
// Called by boot recovery (ledger_recover) after the partition-index checkpoint is chosen and before the dedup
// coverage proof, which reads the outcome (engine->boot_proof).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "apply/ledger_query_emit_backfill.h"

struct LedgerEngine;

// What boot recovery knows when the stage runs.
struct BootSegmentsInputs {
  uint8_t snapshot_loaded;
  uint64_t snapshot_seq;
  uint64_t replay_base;  // the partition-index replay base (0 unknown)
  // The query-index checkpoint seq on disk (0 none). TODO: the query-index manager's peek supplies it once the
  // query indexes land; until then the caller passes 0.
  uint64_t query_checkpoint_seq;
};

struct BootSegmentsResult {
  // Mark check (single-lane logs only).
  uint8_t mark_checked;
  uint8_t synced;  // the appended history was made durable
  uint8_t mark_present;
  uint8_t mark_short;  // a segment of the mark is gone, or the mark saw more than the segments hold
  uint8_t mark_rewritten;
  uint8_t cert_withdrawn;
  uint64_t segment_max_seq;  // M
  uint64_t proven_high_water;
  // Backfill.
  uint64_t highest_record_seq;  // H
  uint8_t window;               // a window was computed
  uint64_t window_start;        // W
  uint8_t backfill_ran;
  EmitReport backfill;
  uint32_t holes_appended;
  uint64_t replay_start;  // the certificate's start
  uint8_t hole_present;   // emit_hole.marker exists after the stage
};

// Reasons the certificate is withdrawn for, shared with the tests.
extern const char* const SEGMENTS_NOT_SYNCED_REASON;
extern const char* const SEGMENTS_NO_MARK_REASON;

// The segment mark check (stage 11a). 0, or -1 with the refusal text.
int recovery_segment_mark_check(LedgerEngine* engine, BootSegmentsResult* out, char* err, size_t err_size);
// The emitter-hole backfill (stage 11b). 0, or -1 with the refusal text (empty when err is null).
int recovery_emit_hole_backfill(LedgerEngine* engine, const BootSegmentsInputs* in, BootSegmentsResult* out, char* err,
                                size_t err_size);
// Both in order: the mark check only on a single-lane log, the backfill on every log.
int recovery_segment_history(LedgerEngine* engine, const BootSegmentsInputs* in, BootSegmentsResult* out, char* err,
                             size_t err_size);
