// Boot recovery's replay stage: loads the query indexes, checks the log above the snapshot, picks how the replay may
// treat wasted global seqs, replays every lane through recovery_apply_frame, judges what the replay left, and hands
// the recovered positions to the cluster state and the engine (applied watermark, next global batch seq, apply
// cursor).
// Invariant: a frame that cannot be applied is never skipped silently: the boot refuses, latches a replay hole, or
// stops the applied watermark below it; the node never advertises a position its state does not back.
// Called by ledger_recover after the state load, the identity sources and the segment-history proof.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct LedgerEngine;

// What the earlier stages of the boot found.
struct BootReplayInput {
  uint64_t snapshot_seq;          // S; 0 with no snapshot loaded
  uint64_t snapshot_term;
  uint32_t snapshot_version;      // of the loaded snapshot (0 none)
  int32_t snapshot_loaded;
  int32_t previous_generation_booted;  // the boot fell back to the previous snapshot generation (logged only)
  uint64_t pidx_checkpoint_seq;   // seq of the usable partition-index checkpoint; 0 none
  uint64_t pidx_replay_base;      // the partition-index checkpoint's replay base
  uint32_t pidx_lane_count;       // lanes the partition-index checkpoint recorded (0 none)
  uint64_t pidx_lane_seqs[16];
  uint64_t backfill_first_written_seq;  // lowest seq the emitter-hole backfill wrote a record for; 0 none
};

// What the later stages read.
struct BootReplayResult {
  uint64_t recovered_seq;   // R: the seq the state backs
  uint64_t recovered_term;
  uint64_t wal_tail;        // T: the tail the replay reached
  uint64_t wal_tail_term;   // the term of the last frame the replay delivered (the snapshot's without one)
  uint64_t commit_bound;    // K
  uint64_t commit_term;
  uint64_t applied_seq;     // A: the applied watermark published; next global batch seq and apply cursor are A + 1
  uint64_t replay_base;     // B
  uint64_t dedup_rebuild_low;   // single lane: the identity rebuild's bounds (0 and 0 on several lanes)
  uint64_t dedup_rebuild_high;
  uint64_t frames_applied, frames_rejected, frames_corrupt;
  uint64_t unapplied_seq;   // the frame left below the cursor; 0 none
  int32_t commit_record_loaded;
  int32_t qidx_checkpoint_loaded;
  int32_t qidx_catchup_deferred;
  double qidx_load_ms, wal_replay_ms, qidx_rebuild_ms;
};

// Stage 13 of the boot. 0 (the engine may have been halted or latched, and starts so), or -1 with the refusal text.
int recovery_replay_wal(LedgerEngine* engine, const BootReplayInput* in, BootReplayResult* out, char* err,
                        size_t err_size);

// The check of the log right above a loaded snapshot (single lane): 0 nothing missing or a node with peers (WARN
// logged), -1 with the refusal text when a node without peers would come up short of committed frames.
int recovery_wal_gap_above_snapshot(LedgerEngine* engine, uint64_t snapshot_seq, char* err, size_t err_size);

