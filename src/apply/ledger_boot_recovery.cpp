// Boot recovery: the stage order that turns an opened, empty engine into the state the node last acknowledged.
// Latches, stale-temporary sweep, install gaps, control-account latch, identity key format, registries; then a
// fresh start, or the checkpointed state (snapshot generation or account store), the interrupted install and the
// partition-index checkpoint, the segment-history proof, the dedup coverage proof, the WAL replay, the rebuilds
// after it and the final checks.
// Invariant: it never repairs by guessing: whatever it cannot prove refuses the open with a text naming the remedy,
// or starts the node under a durable latch; latches are restored before anything else, and coverage counts as
// proven only when the proof held (or a rebuild from segments re-created every identity) and no latch is up.
// Called by the engine open (ledger_engine_open.cpp).
#include "apply/ledger_boot_recovery.h"

#include <stdio.h>
#include <string.h>

#include "apply/ledger_boot_load.h"
#include "apply/ledger_boot_proof.h"
#include "apply/ledger_boot_replay.h"
#include "apply/ledger_boot_segments.h"
#include "apply/ledger_boot_steps.h"
#include "apply/ledger_identity_key_format.h"
#include "apply/ledger_replica_veto.h"
#include "engine/ledger_engine.h"
#include "engine/ledger_engine_record_gaps.h"
#include "engine/ledger_recovery_latch.h"
#include "engine/ledger_registry.h"
#include "store/acct_store.h"
#include "store/ledger_pidx_checkpoint.h"
#include "wal/wal.h"

namespace {

// The ranges a snapshot install left without records or account history: unreadable refuses the open rather than
// serve incomplete history.
int load_install_gaps(LedgerEngine* engine, char* err, size_t err_size) {
  const BootInstallHooks& hooks = engine->recovery->install_hooks;
  int rc = hooks.gap_load != nullptr ? hooks.gap_load(engine) : 0;
  if (rc == 0) return 0;
  snprintf(err, err_size,
           "%s/%s is unreadable, corrupt or of another version: this node cannot tell which committed ranges a "
           "snapshot install left it without records or account history for; refusing to start rather than serve "
           "incomplete history. Re-seed the node from a peer",
           engine_snapshot_dir(engine), rc == -2 ? METADATA_HISTORY_GAPS_FILE : INSTALL_RECORD_GAPS_FILE);
  return -1;
}

// Forgets a cached partition-index chain and sweeps what interrupted atomic writes left in the data, snapshot and
// meta directories (each once). An install still pending keeps its *.preinstall files: after a crash between its
// last two stages they are this node's only own generation.
void housekeeping(LedgerEngine* engine) {
  const NodeConfig& c = engine->config;
  if (c.data_dir[0] == 0) return;
  const char* snap = engine_snapshot_dir(engine);
  const char* meta = engine_account_store_dir(engine);
  pidx_store_chain_forget(snap);
  const BootInstallHooks& hooks = engine->recovery->install_hooks;
  bool keep = hooks.preinstall_keep != nullptr && hooks.preinstall_keep(engine) != 0;
  recovery_sweep_stale_temps(c.data_dir, keep);
  if (strcmp(snap, c.data_dir) != 0) recovery_sweep_stale_temps(snap, keep);
  if (strcmp(meta, c.data_dir) != 0 && strcmp(meta, snap) != 0) recovery_sweep_stale_temps(meta, keep);
}

double ms_since(uint64_t start_ns) { return double(ledger_mono_ns() - start_ns) / 1e6; }

// Stages 9 to 15: the checkpointed state, the interrupted install and the partition-index checkpoint, the
// segment-history proof, the dedup coverage proof, the WAL replay, the rebuilds after it and the final checks.
int recover_state(LedgerEngine* engine, RecoveryTimes* times, char* err, size_t err_size) {
  uint64_t t = ledger_mono_ns();
  RecoveryLoadResult load{};
  if (recovery_load_state(engine, &load, err, err_size) != 0) return -1;
  times->snapshot_ms = ms_since(t);
  int loaded = load.snapshot_loaded != 0 ? 1 : 0;
  uint64_t S = loaded != 0 ? load.snapshot_seq : 0;

  recovery_covering_marker_check(engine, S);
  BootInstallResult install{};
  if (recovery_interrupted_install(engine, loaded, S, &install, err, err_size) != 0) return -1;
  t = ledger_mono_ns();
  BootPidxResult pidx{};
  recovery_pidx_checkpoint(engine, loaded, S, &pidx);
  times->pidx_ms = ms_since(t);

  BootSegmentsInputs seg_in{};
  seg_in.snapshot_loaded = uint8_t(loaded);
  seg_in.snapshot_seq = S;
  seg_in.replay_base = pidx.replay_base;
  BootSegmentsResult seg{};
  if (recovery_segment_history(engine, &seg_in, &seg, err, err_size) != 0) return -1;

  bool single = engine->wal == nullptr || wal_lane_count(engine->wal) < 2;
  BootCoverageInputs cov_in{};
  cov_in.snapshot_loaded = uint8_t(loaded);
  cov_in.snapshot_seq = S;
  cov_in.single_lane = single ? 1 : 0;
  cov_in.oldest_retained_seq = engine->wal != nullptr ? wal_oldest_retained_seq(engine->wal, 0) : 0;
  BootCoverageResult cov{};
  if (recovery_dedup_coverage_proof(engine, &cov_in, &pidx, &install, &cov, err, err_size) != 0) return -1;
  if (recovery_snapshot_dedup_reload(engine, loaded, S, &pidx, err, err_size) != 0) return -1;
  if (install.settle_needed != 0 && recovery_install_settle(engine, &install, err, err_size) != 0) return -1;
  if (recovery_purged_history_check(engine, loaded, S, &pidx, err, err_size) != 0) return -1;

  BootReplayInput rin{};
  rin.snapshot_seq = S;
  rin.snapshot_term = loaded != 0 ? load.snapshot_term : 0;
  rin.snapshot_loaded = loaded;
  rin.previous_generation_booted = load.fallback_boot != 0 ? 1 : 0;
  rin.pidx_checkpoint_seq = pidx.loaded != 0 ? engine->rebuild.pidx_checkpoint_seq.load() : 0;
  rin.pidx_replay_base = pidx.replay_base;
  rin.pidx_lane_count = pidx.lanes.lane_count;
  for (uint32_t l = 0; l < pidx.lanes.lane_count && l < 16; l++)
    rin.pidx_lane_seqs[l] = pidx.lanes.batch_seq[l];
  rin.backfill_first_written_seq = seg.backfill_ran != 0 ? seg.backfill.start_seq : 0;
  bool missing_latched_at_boot = engine->latches.dedup_missing_latched.load() != 0;
  auto missing_before = engine->replica_apply->missing_identity.load();
  BootReplayResult rr{};
  if (recovery_replay_wal(engine, &rin, &rr, err, err_size) != 0) return -1;
  times->qidx_load_ms = rr.qidx_load_ms;
  times->wal_replay_ms = rr.wal_replay_ms;
  if (rr.wal_tail > S) {
    engine_loaded_log_position_record(engine, rr.wal_tail, rr.wal_tail_term);
  } else {
    engine_loaded_log_position_record(engine, S, rin.snapshot_term);
  }
  times->qidx_rebuild_ms = rr.qidx_rebuild_ms;

  t = ledger_mono_ns();
  int latch_restored = missing_latched_at_boot && engine->replica_apply->missing_identity.load() == missing_before;
  if (recovery_dedup_rebuilds_after_replay(engine, &cov, &pidx, rr.recovered_seq, latch_restored ? 1 : 0, err,
                                           err_size) != 0) {
    return -1;
  }
  times->dedup_rebuild_ms = ms_since(t);
  // Coverage counts as proven only when the proof held, or the rebuild from segments that stood in for it
  // re-created every identity through the recovered seq (a miss refuses the boot), and no latch is up.
  bool covered = cov.proven != 0 || cov.rebuild_after_replay != 0;
  if (covered && recovery_latch_any_up(engine) == 0) engine_dedup_coverage_mark_ok(engine);

  RecoverySpan span;
  span.snapshot_seq = S;
  span.replay_base = rr.replay_base;
  span.recovered_seq = rr.recovered_seq;
  span.frames_on_disk = rr.frames_applied + rr.frames_rejected + rr.frames_corrupt;
  span.applied = rr.frames_applied;
  span.rejected = uint32_t(rr.frames_rejected);
  span.corrupt = uint32_t(rr.frames_corrupt);
  if (recovery_final_checks(engine, loaded != 0, span, err, err_size) != 0) return -1;
  times->snapshot_loaded = loaded != 0;
  times->snapshot_seq = S;
  times->replayed_seq = rr.recovered_seq;
  times->frames_applied = rr.frames_applied;
  times->rejected = uint32_t(rr.frames_rejected);
  times->corrupt = uint32_t(rr.frames_corrupt);
  times->qidx_checkpoint_loaded = rr.qidx_checkpoint_loaded != 0;
  times->qidx_catchup_inline = rr.qidx_catchup_deferred == 0;
  recovery_log_complete(engine, *times, rr.recovered_seq);
  return 0;
}

}  // namespace

int ledger_recover(LedgerEngine* engine, char* err, size_t err_size) {
  if (engine == nullptr) return -1;
  RecoveryTimes times;
  times.start_ns = ledger_mono_ns();
  recovery_restore_latches(engine);
  housekeeping(engine);
  if (load_install_gaps(engine, err, err_size) != 0) return -1;
  recovery_restore_control_diverged(engine);
  if (recovery_identity_key_format_boot(engine, err, err_size) != 0) return -1;
  uint64_t registries_start = ledger_mono_ns();
  if (recovery_load_registries(engine, err, err_size) != 0) return -1;
  times.registries_ms = double(ledger_mono_ns() - registries_start) / 1e6;
  int fresh = recovery_fresh_start(engine, times.start_ns, err, err_size);
  if (fresh < 0) return -1;
  // Nothing was ever written, so no identity can be missing; a latch restored above still stands.
  if (fresh > 0) {
    if (recovery_latch_any_up(engine) == 0) engine_dedup_coverage_mark_ok(engine);
    return 0;
  }
  if (recover_state(engine, &times, err, err_size) != 0) return -1;
  return 0;
}
