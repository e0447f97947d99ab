// The mirror artifacts writer: the mirror's state at the target seq becomes the published pair (state snapshot,
// then the partition index beside it), followed by the segment mark, the query-index checkpoint, the reclaim behind
// the pair and the live engine's positions.
// Invariant: the pair is coherent at every moment: an index that cannot follow puts the previous snapshot back, and
// the positions (with the fallback generation) move last, after both files and the reclaim.
// Called by the committed-WAL checkpoint under the live checkpoint mutex; the steps the live snapshot writer shares
// (sections, chain bases, lanes, the reclaim pass, the fallback line, cold-store pruning) are its functions.
#include "checkpoint/ledger_mirror_artifacts.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "apply/ledger_emit_cert.h"
#include "apply/ledger_query_emit.h"
#include "checkpoint/ledger_ckpt_committed.h"
#include "checkpoint/ledger_mirror_apply.h"
#include "checkpoint/ledger_qidx_publish.h"
#include "checkpoint/ledger_reclaim_floor.h"
#include "checkpoint/ledger_state_snapshot.h"
#include "cluster/ledger_cluster.h"
#include "dedup/ledger_dedup_store.h"
#include "engine/ledger_engine.h"
#include "engine/ledger_recovery_latch.h"
#include "foundation/ledger_log.h"
#include "planning/ledger_disk_guard.h"
#include "planning/ledger_io_stats.h"
#include "query/ledger_index_builder.h"
#include "query/ledger_query_state.h"
#include "store/ledger_pidx_checkpoint.h"
#include "twophase/ledger_pending.h"
#include "wal/wal.h"

namespace {

constexpr const char* COMPONENT = "storage";
constexpr uint32_t QIDX_CATCH_UP_WAIT_MS = 1000;  // the indexer's drain and cold flush before its checkpoint

// The flat copies of the mirror's state; freed on every way out.
struct ArtifactBuffers {
  uint8_t* holds = nullptr;
  uint32_t hold_count = 0;
  AccountRecord* accounts = nullptr;
  uint32_t account_count = 0;
  SnapshotRegistryCopies registries;
  ~ArtifactBuffers() {
    free(holds);
    free(accounts);
    snapshot_clear_staged_sections();
  }
};

double ms_since(uint64_t start_ns) { return double(ledger_mono_ns() - start_ns) / 1e6; }

// Step 1: 0, or 1 when the holds cannot be carried.
int capture_holds(LedgerEngine* mirror, uint64_t seq, ArtifactBuffers* b) {
  pc_lock(mirror);
  uint32_t live = pc_live_count_locked(mirror);
  pc_unlock(mirror);
  if (live == 0) return 0;
  uint64_t capacity = (uint64_t(live) + SNAPSHOT_HOLD_SLACK) * PENDING_SNAPSHOT_RECORD_BYTES;
  b->holds = static_cast<uint8_t*>(malloc(capacity));
  uint64_t len = 0;
  if (b->holds != nullptr && pc_encode_snapshot(mirror, b->holds, capacity, &len, &b->hold_count) == 0) return 0;
  ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "checkpoint_pending_capture_failed",
                     "[checkpoint] could not capture the open 2PC holds at seq=%llu; deferring rather than "
                     "publishing balances whose reservations the snapshot would not carry\n",
                     (unsigned long long)seq);
  return 1;
}

// Step 2: 0, or -1 when a buffer cannot be had.
int flatten_state(LedgerEngine* live, LedgerEngine* mirror, uint64_t seq, ArtifactBuffers* b) {
  uint32_t accounts = mirror->accounts.live_count.load();
  b->accounts = static_cast<AccountRecord*>(malloc(sizeof(AccountRecord) * std::max<uint32_t>(accounts, 1)));
  if (b->accounts == nullptr || snapshot_registry_copies_alloc(&b->registries) != 0) {
    ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "checkpoint_artifact_alloc_failed",
                       "[checkpoint] could not allocate the snapshot buffers at seq %llu (%u accounts); nothing was "
                       "written and the checkpoint is abandoned\n",
                       (unsigned long long)seq, accounts);
    return -1;
  }
  b->account_count = ledger_account_dir_flatten(&mirror->accounts, b->accounts, std::max<uint32_t>(accounts, 1));
  snapshot_registry_copies_fill(mirror, &b->registries);
  // The state is the mirror's; the replay hole is what the node itself records.
  snapshot_stage_sections(mirror, live->latches.replay_hole_seq.load());
  return 0;
}

// Step 3: the lanes of the live WAL at seq, from what the replay applied.
void build_lanes(LedgerEngine* live, const MirrorApplyContext* context, uint64_t seq, SnapshotLaneSeqs* lanes,
                 SnapshotChainInfo* chain) {
  uint32_t count = live->wal != nullptr ? wal_lane_count(live->wal) : 0;
  count = std::clamp<uint32_t>(count, 1, SNAPSHOT_MAX_LANES);
  *lanes = SnapshotLaneSeqs{};
  lanes->lane_count = count;
  lanes->global_seq = seq;
  if (count == 1) {
    uint64_t lane0 = context != nullptr ? context->lane_highest_batch_seq[0] : 0;
    lanes->lane_seqs[0] = lane0 != 0 ? lane0 : seq;
  } else {
    for (uint32_t l = 0; l < count && l < MIRROR_APPLY_LANES; l++)
      lanes->lane_seqs[l] = context != nullptr ? context->lane_highest_batch_seq[l] : 0;
  }
  snapshot_fill_chain_info(live->wal, lanes, chain);
  // A head that left the WAL's ring may still be the one the checkpoint found at its target.
  if (count == 1 && chain->mode != 255 && context != nullptr && context->head_known != 0 &&
      context->target_seq == lanes->lane_seqs[0] && !snapshot_chain_entry_head_valid(&chain->entries[0])) {
    snapshot_chain_entry_set(&chain->entries[0], lanes->lane_seqs[0], 1, context->head);
  }
}

void log_snapshot_failed(LedgerEngine* live, const char* dir, uint64_t seq, int rc, int err) {
  DiskGuard* guard = &live->write.admission.disk_guard;
  ledger_disk_guard_poll(guard, 1);
  const DiskGuardFs* tight = ledger_disk_guard_tightest(guard);
  bool guarded = tight != nullptr;
  ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "checkpoint_snapshot_write_failed",
                     "[checkpoint] snapshot write at seq %llu into %s failed (rc=%d, errno=%d %s); %s %llu MiB free, "
                     "reserve %llu MiB. The checkpoint is abandoned and WAL reclaim waits for the next one\n",
                     (unsigned long long)seq, dir, rc, err, strerror(err),
                     guarded ? "tightest guarded filesystem:" : "(no free-space guard)",
                     (unsigned long long)(guarded ? tight->free_bytes.load() >> 20 : 0),
                     (unsigned long long)(guarded ? tight->reserve_bytes.load() >> 20 : 0));
}

// Step 11: the query-index checkpoint never fails the checkpoint.
void publish_query_index(LedgerEngine* live, uint64_t seq) {
  uint64_t deadline = live->ckpt_committed->deadline_ns.load();
  if (deadline != 0 && ledger_mono_ns() >= deadline) {
    live->ckpt_committed->qidx_skipped_deadline.fetch_add(1);
    ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "index_checkpoint_skipped_deadline",
                       "[checkpoint] query-index checkpoint NOT published at seq=%llu: the checkpoint's deadline "
                       "passed after the snapshot and pidx were published\n",
                       (unsigned long long)seq);
    return;
  }
  // The query side catches up here, after the pair stands, and only briefly: the stamp below covers what the
  // indexes hold (lower than the pair when they lag), so a lagging indexer costs the query-index checkpoint its
  // reach and the reclaim behind the pair a second or two, not the pair itself.
  IndexBuilder* builder = ledger_index_builder_of(live);
  ledger_index_builder_wait_drained(builder, QIDX_CATCH_UP_WAIT_MS);
  int gate = ledger_index_builder_publish_tryenter(builder);
  bool rebuilding = gate < 0;
  if (!rebuilding) {
    ledger_index_builder_cold_flush_through(live, QIDX_CATCH_UP_WAIT_MS, 1);
    ledger_index_builder_publish_exit(builder, gate);
  }
  if (rebuilding || ledger_query_state_index_complete(live) == 0) {
    live->reclaim->qidx_skipped_incomplete.fetch_add(1);
    ledger_log_message(LOG_LEVEL_INFO, COMPONENT, "index_checkpoint_skipped_incomplete",
                       "[checkpoint] query-index checkpoint NOT published at seq=%llu: the index is still being "
                       "(re)built, so a body stamped at this seq would not cover it. The next checkpoint publishes "
                       "once the rebuild completes.\n",
                       (unsigned long long)seq);
    return;
  }
  uint64_t published = 0;
  int rc = query_index_checkpoint_publish(live, seq, &published);
  if (rc > 0) {
    ledger_log_message(LOG_LEVEL_INFO, COMPONENT, "index_checkpoint_skipped_empty",
                       "[checkpoint] query-index checkpoint NOT published at seq=%llu: nothing the indexes can vouch "
                       "for yet\n",
                       (unsigned long long)seq);
  } else if (rc < 0) {
    ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "index_checkpoint_publish_failed",
                       "[checkpoint] query-index checkpoint not published at seq=%llu (see the index-manager line "
                       "above for why); the previous query-index checkpoint set, if any, stays in place and recovery "
                       "indexes everything above it from segments\n",
                       (unsigned long long)seq);
  }
}

}  // namespace

int checkpoint_write_mirror_artifacts(LedgerEngine* live, LedgerEngine* mirror, const MirrorApplyContext* context,
                                      uint64_t seq, uint64_t term, uint64_t* out_seq) {
  if (live == nullptr || mirror == nullptr || seq == 0) return -1;
  ArtifactBuffers b;
  if (capture_holds(mirror, seq, &b) != 0) return 1;
  if (flatten_state(live, mirror, seq, &b) != 0) return -1;
  SnapshotLaneSeqs lanes{};
  SnapshotChainInfo chain{};
  build_lanes(live, context, seq, &lanes, &chain);

  // The mirror never evicts identities: a cold tier behind it means its index may be missing some.
  uint64_t mirror_coverage = dedup_store_coverage_seq(mirror->dedup_store);
  if (mirror_coverage != 0) {
    ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "checkpoint_mirror_evicted",
                       "[checkpoint] mirror cold-tier coverage=%llu is non-zero — the mirror must stay fully "
                       "resident (never evict); refusing to ship a possibly-incomplete snapshot as complete\n",
                       (unsigned long long)mirror_coverage);
    return -1;
  }

  // The generation published now becomes the fallback once this one stands.
  uint64_t prev_index = engine_snapshot_index(live);
  uint64_t prev_lanes[RECLAIM_LANES];
  for (uint32_t l = 0; l < RECLAIM_LANES; l++)
    prev_lanes[l] = live->ckpt.snapshot_lane_seqs[l].load();

  snapshot_record_chain_bases(live, &chain, seq);

  const char* dir = engine_snapshot_dir(live);
  uint64_t pair_start = ledger_mono_ns();
  errno = 0;
  const SnapshotRegistryCopies& reg = b.registries;
  int rc = write_v6_snapshot_with_dedup(0, live, dir, b.accounts, b.account_count, reg.ledgers, reg.ledger_count,
                                        reg.sources, reg.source_count, reg.currencies, reg.currency_count, reg.allow,
                                        reg.allow_count, &lanes, &chain, &mirror->partition_index, live->dedup_store, 0,
                                        b.holds, b.hold_count, seq, term);
  int write_errno = errno;
  snapshot_clear_staged_sections();
  if (rc != 0) {
    log_snapshot_failed(live, dir, seq, rc, write_errno);
    return -1;
  }
  double snapshot_ms = ms_since(pair_start);

  uint64_t pidx_start = ledger_mono_ns();
  CheckpointLanes pidx_lanes{};
  snapshot_checkpoint_lanes(live->wal, &lanes, &pidx_lanes);
  uint64_t live_coverage = dedup_store_coverage_seq(live->dedup_store);
  uint64_t segment = live->wal != nullptr ? wal_segment_id_for_seq_lane(live->wal, 0, seq) : 0;
  ledger_io_newest_scope_enter();
  int pidx_rc = live->config.pidx_incremental != 0
                    ? pidx_store_write_incremental_cov(dir, engine_storage_key(live), &mirror->partition_index, seq,
                                                       segment, &pidx_lanes, live_coverage)
                    : pidx_store_write_compact_cov(dir, engine_storage_key(live), &mirror->partition_index, seq,
                                                   segment, &pidx_lanes, live_coverage);
  ledger_io_newest_scope_leave();
  if (pidx_rc != 0) {
    // The snapshot already stands: the previous one goes back so the pair on disk stays coherent.
    int rollback = snapshot_store_rollback_to_prev(dir);
    ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "checkpoint_pidx_publish_failed",
                       "[checkpoint] partition-index publish FAILED at seq=%llu after the state snapshot was already "
                       "published; rolled back to the retained generation (rc=%d). Without the rollback this leaves "
                       "pidx_seq<%llu on disk and wedges every later checkpoint at stage=pidx-seq-mismatch%s\n",
                       (unsigned long long)seq, rollback, (unsigned long long)seq,
                       rollback == 0 ? ""
                                     : " -- ROLLBACK FAILED, no retained generation; this node's checkpoints are now "
                                       "wedged and its WAL will not reclaim until the seed self-heal republishes");
    return -1;
  }
  double pidx_ms = ms_since(pidx_start);
  live->ckpt_committed->last_pair_write_ns.store(std::max<uint64_t>(ledger_mono_ns() - pair_start, 1));

  uint64_t highwater_start = ledger_mono_ns();
  segment_highwater_publish(live);
  double highwater_ms = ms_since(highwater_start);
  uint64_t qidx_start = ledger_mono_ns();
  publish_query_index(live, seq);
  double qidx_ms = ms_since(qidx_start);

  uint64_t drain_start = ledger_mono_ns();
  if (live->config.query_emit_interval_us == 0) engine_query_emit_drain(live);
  double drain_ms = ms_since(drain_start);

  uint64_t published_lanes[RECLAIM_LANES] = {};
  for (uint32_t l = 0; l < RECLAIM_LANES && l < lanes.lane_count; l++)
    published_lanes[l] = lanes.lane_seqs[l];
  uint64_t reclaim_start = ledger_mono_ns();
  SnapshotReclaimOptions reclaim;
  reclaim.writer = ReclaimWriter::MIRROR_ARTIFACTS;
  reclaim.cap_applied_watermark = true;
  reclaim.fallback_given = true;
  reclaim.fallback_seq = prev_index;
  reclaim.fallback_lane_seqs = prev_lanes;
  engine_snapshot_reclaim_pass_ex(live, seq, published_lanes, lanes.lane_count, reclaim);
  double reclaim_ms = ms_since(reclaim_start);

  // The segment sync figures are not kept by the segment mark yet: they read 0.
  ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "checkpoint_artifact_ms",
                     "[checkpoint] artifacts: snapshot=%.0f pidx=%.0f coverage=%.0f emit_drain=%.0f reclaim=%.0f "
                     "(snapshot_seq=%llu) coverage: highwater=%.0f qidx=%.0f seg_sync: segs=%u bytes=%llu "
                     "lock_wait=%.0f msync=%.0f\n",
                     snapshot_ms, pidx_ms, highwater_ms + qidx_ms, drain_ms, reclaim_ms, (unsigned long long)seq,
                     highwater_ms, qidx_ms, 0u, 0ULL, 0.0, 0.0);

  snapshot_prune_query_cold_stores(live);

  engine_fallback_generation_set(live, prev_index, prev_lanes);
  snapshot_fallback_restored_check(live, dir);
  engine_snapshot_cursor_publish(live, seq, term, published_lanes);
  cluster_snapshot_cache_invalidate(live->runtime.cluster);
  ledger_log_message(LOG_LEVEL_INFO, COMPONENT, "checkpoint_mirror_written",
                     "[checkpoint] committed-WAL mirror checkpoint written seq=%llu term=%llu accounts=%u "
                     "pidx_query_indexes=derived\n",
                     (unsigned long long)seq, (unsigned long long)term, b.account_count);
  if (out_seq != nullptr) *out_seq = seq;
  return 0;
}
