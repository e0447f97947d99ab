// Boot stages that prove every acknowledged transfer identity is still held somewhere after a restart: finishing a
// snapshot install that stopped half way, choosing the partition-index checkpoint, checking the cold tier's coverage
// against what that checkpoint delegated to it, reloading the snapshot's dedup section, settling the install, and
// the rebuilds from history segments after the WAL replay.
// Invariant: whatever cannot be proven refuses the boot (or latches), never passes; a redone install empties the
// tier and discards this node's own checkpoints before the snapshot's set is reloaded.
// Called by boot recovery (ledger_recover), in its stage order: 10 (covering marker, install, checkpoint), 12
// (coverage proof, snapshot dedup section, install settle, purged history) and 14 (rebuilds after replay).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "engine/ledger_recovery_latch.h"
#include "store/ledger_pidx_checkpoint.h"

struct LedgerEngine;

constexpr const char* DEDUP_COVERAGE_SIDECAR_FILE = "dedup_coverage";
constexpr const char* DEDUP_COVERAGE_SIDECAR_PREV_FILE = "dedup_coverage.prev";
constexpr uint32_t DEDUP_COVERAGE_SIDECAR_MAGIC = 0x47564344;  // "DCVG" in file order
constexpr uint32_t DEDUP_COVERAGE_SIDECAR_VERSION = 1;
constexpr size_t DEDUP_COVERAGE_SIDECAR_BYTES = 28;

// What the boot publishes in the engine for the apply path, the emitter, checkpoints and coverage checks; zeroed
// when the open attaches it.
struct BootProofState {
  // Local records at or below it fill locators only, never dedup entries (0 = no install).
  std::atomic<uint64_t> install_floor{0};
  // The seq through which the tier's contents were rebuilt from segments; -1 while a replay from genesis restores
  // them (the boot turns a -1 left over into the applied watermark).
  std::atomic<int64_t> dedup_rebuilt_through{0};
  std::atomic<uint64_t> dedup_rebuilds{0};
  // The dedup rebuild bound the replay records: max(snapshot seq, replay base) + 1 on a single-lane log, 0 unknown.
  // TODO: the WAL replay at boot sets it; until then the missing-identity retry counts only on segments.
  std::atomic<uint64_t> dedup_rebuild_bound{0};
  // Segment history (stage 11).
  std::atomic<uint8_t> segments_vouched{0};      // the mark check passed with a certificate standing
  std::atomic<uint8_t> emit_hole_present{0};     // emit_hole.marker records a range with no records
  std::atomic<uint64_t> emit_backfill_start{0};  // where the boot's emitter backfill started; 0 none
};

// Stage 10b: the interrupted install.
struct BootInstallResult {
  uint8_t record_present;  // dedup_install_floor exists
  uint64_t floor;
  uint64_t pending;  // an install that had not finished replacing the dedup state; 0 none
  InstallFloorExtra extra;
  uint8_t settle_needed;  // redone at this boot; stage 12c records it complete
};

// Stage 10c: the partition-index checkpoint.
struct BootPidxResult {
  int64_t delegation_label;  // 0 no checkpoint, -1 its header does not verify, else its seq
  uint64_t replay_base;      // the loaded checkpoint's seq when usable for replay, else 0
  uint64_t segment_hint;     // zeroed when the checkpoint is behind the snapshot
  CheckpointLanes lanes;     // per-lane bases, zeroed likewise
  uint8_t loaded;            // read into the partition index
};

// Stage 12a: the coverage proof.
struct BootCoverageResult {
  uint8_t proven;                // the tier held what was delegated (or nothing needed proving)
  uint8_t rebuild_after_replay;  // stage 14 rebuilds the index from the segments
  uint64_t rebuild_through;      // a pre-replay rebuild ran through it (0 none)
  uint64_t delegated_coverage;   // D (0 when no record was found)
  uint8_t coverage_record_found;
};

// What boot recovery knows when stage 12a runs.
struct BootCoverageInputs {
  uint8_t snapshot_loaded;
  uint64_t snapshot_seq;
  uint8_t single_lane;
  uint64_t oldest_retained_seq;  // of lane 0 (the single lane); 0 unknown
};

// The legacy coverage sidecar: 1 with its coverage seq when valid for label, else 0.
int dedup_coverage_read_one(const char* path, uint64_t label, uint64_t* coverage);

// Stage 10a: a covering dedup-uncovered marker written for another snapshot than the one booted is downgraded.
void recovery_covering_marker_check(LedgerEngine* engine, uint64_t booted_snapshot_seq);

// Stage 10b. 0, or -1 with the refusal text. snapshot_seq is 0 when none was loaded.
int recovery_interrupted_install(LedgerEngine* engine, int snapshot_loaded, uint64_t snapshot_seq,
                                 BootInstallResult* out, char* err, size_t err_size);

// Stage 10c. Never refuses; sets the engine's loaded-checkpoint seq (rebuild.pidx_checkpoint_seq) to the replay
// base. The partition index must be empty (created by the open).
void recovery_pidx_checkpoint(LedgerEngine* engine, int snapshot_loaded, uint64_t snapshot_seq, BootPidxResult* out);

// Stage 12a, after the segment-history stages. 0, or -1 with the refusal text.
int recovery_dedup_coverage_proof(LedgerEngine* engine, const BootCoverageInputs* in, const BootPidxResult* pidx,
                                  const BootInstallResult* install, BootCoverageResult* out, char* err,
                                  size_t err_size);

// Stage 12b: with a snapshot above the replay base, its dedup section is loaded up to the snapshot seq; then the
// identity seed floor is raised. 0, or -1 with the refusal text.
int recovery_snapshot_dedup_reload(LedgerEngine* engine, int snapshot_loaded, uint64_t snapshot_seq,
                                   const BootPidxResult* pidx, char* err, size_t err_size);

// Stage 12c (settle needed only). 0, or -1 with the refusal text.
int recovery_install_settle(LedgerEngine* engine, const BootInstallResult* install, char* err, size_t err_size);

// Stage 12d. 0, or -1 with the refusal text.
int recovery_purged_history_check(LedgerEngine* engine, int snapshot_loaded, uint64_t snapshot_seq,
                                  const BootPidxResult* pidx, char* err, size_t err_size);

// Stage 14, after the replay recovered through recovered_seq. 0, or -1 with the refusal text.
// latch_restored_at_boot: the missing-identity latch came from its file and the replay did not latch it anew.
int recovery_dedup_rebuilds_after_replay(LedgerEngine* engine, const BootCoverageResult* coverage,
                                         const BootPidxResult* pidx, uint64_t recovered_seq, int latch_restored_at_boot,
                                         char* err, size_t err_size);

// Test seam: non-zero makes the partition-index checkpoint read fail as a damaged file would.
extern int g_boot_pidx_read_fault;

// The lowest first seq over the segments that hold records (0 none); shared with the segment-history stage.
uint64_t recovery_segments_lowest_seq(LedgerEngine* engine);
// The cold tier's name for messages: its operations' name, or "cold-tier".
const char* recovery_tier_name(const LedgerEngine* engine);
// 1 when the idempotency store is the run tier.
int recovery_tier_is_run(const LedgerEngine* engine);
