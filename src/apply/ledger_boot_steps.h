// The boot sequence's own steps around the stage loads and proofs: the stale-temporary sweep, the fresh-start
// probe and start, the first clustered commit record, the tier-sum rebuild, and the final checks and timing lines.
// Invariant: none of them repairs by guessing: a sweep removes only what an interrupted atomic write left (and
// keeps an unfinished install's own generation), a fresh start needs no account store, no snapshot and no frame.
// Callers: ledger_recover; the checkpoint mirror seed (tier sums).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "apply/ledger_boot_install_hooks.h"
#include "wal/wal.h"

struct LedgerEngine;

// Removes from dir every orphaned temporary of an interrupted atomic write: names ending ".tmp", starting
// "accounts.dat.tmp.", or ending ".preinstall" (unless keep_preinstall: an install still pending names those as
// this node's only own generation; each kept file is logged). A directory that cannot be opened is skipped.
void recovery_sweep_stale_temps(const char* dir, bool keep_preinstall);

// Frame callback of the fresh-start probe: adds one to the uint64_t counter ctx points at.
void wal_probe_count_frame(const WalFrameHeader* header, const uint8_t* payload, uint32_t payload_len, void* ctx);

// Fresh start: no account store, no snapshot generation and no frame in any WAL lane. 1 when it applied (the
// engine is ready: apply cursor and next global batch seq 1, commit record, genesis gates), 0 when the directory
// is not fresh, -1 refused with the reason in err.
int recovery_fresh_start(LedgerEngine* engine, uint64_t start_ns, char* err, size_t err_size);

// On a node with configured peers, makes sure the cluster commit record exists (written beside the WAL at seq 0,
// term 0 on the first clustered boot); without peers nothing. 0, or -1 with the reason in err.
int recovery_init_commit_meta(LedgerEngine* engine, char* err, size_t err_size);

// Resets the tier-sum table and rebuilds it from the accounts' posted balances. A null engine does nothing.
void engine_rebuild_tier_sums(LedgerEngine* engine);

// The timings and counts the completion lines report.
struct RecoveryTimes {
  uint64_t start_ns = 0;
  double snapshot_ms = 0, registries_ms = 0, pidx_ms = 0, qidx_load_ms = 0, wal_replay_ms = 0, qidx_rebuild_ms = 0,
         dedup_rebuild_ms = 0;
  uint64_t snapshot_seq = 0, replayed_seq = 0, frames_applied = 0;
  uint32_t rejected = 0, corrupt = 0;
  bool snapshot_loaded = false, qidx_checkpoint_loaded = false, qidx_catchup_inline = false;
};

// What the replay span audit needs: the booted snapshot's seq, the replay base, the recovered seq, the frames the
// replay found on disk and the sequences excused during replay (beside the WAL's wasted sequences).
struct RecoverySpan {
  uint64_t snapshot_seq = 0, replay_base = 0, recovered_seq = 0, frames_on_disk = 0, applied = 0, excused = 0;
  uint32_t rejected = 0, corrupt = 0;
};

// Final checks: refuses while the idempotency store still holds quarantined runs; rebuilds the tier sums; logs a
// hold audit mismatch and a replay span shortfall (neither stops the boot). 0, or -1 with the reason in err.
int recovery_final_checks(LedgerEngine* engine, bool snapshot_loaded, const RecoverySpan& span, char* err,
                          size_t err_size);

// The "recovery_phase_ms" and "recovery_complete" lines; the figures are kept in engine->recovery.
void recovery_log_complete(LedgerEngine* engine, const RecoveryTimes& times, uint64_t recovered_seq);

// Attached to the engine record as `recovery` (engine_apply_state_attach): what the boot leaves for later readers,
// and the hooks it settles the install files through.
struct EngineRecoveryState {
  // The replay span audit: boots whose replay span was short, and the last shortfall in seqs.
  std::atomic<uint64_t> span_short_total{0};
  std::atomic<uint64_t> span_short_last{0};
  // The last boot's figures: total time and WAL replay time (µs), frames applied and the recovered seq.
  std::atomic<uint64_t> last_total_us{0};
  std::atomic<uint64_t> last_replay_us{0};
  std::atomic<uint64_t> last_frames_applied{0};
  std::atomic<uint64_t> last_recovered_seq{0};
  // Set by checkpoint's attach, before any boot; all null without checkpoint.
  BootInstallHooks install_hooks{};
};
