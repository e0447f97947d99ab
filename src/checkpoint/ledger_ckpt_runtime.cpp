// The reclaim timer's pass and the warm mirror release.
// Invariant: a WAL segment is freed only below a floor that starts at what the peers and the last completed
// snapshot allow and that every local reader of the log has capped; before the first snapshot nothing is freed.
// Callers: the engine's WAL reclaim thread ("odb-reclaim", every 250 ms) and engine shutdown.
#include "checkpoint/ledger_ckpt_runtime.h"

#include <algorithm>
#include <mutex>

#include "apply/ledger_emit_cert.h"
#include "apply/ledger_query_emit.h"
#include "checkpoint/ledger_ckpt_mirror.h"
#include "checkpoint/ledger_mirror_audit.h"
#include "checkpoint/ledger_reclaim_floor.h"
#include "cluster/ledger_cluster.h"
#include "engine/ledger_engine.h"
#include "foundation/ledger_log.h"
#include "planning/ledger_io_stats.h"
#include "wal/wal.h"

namespace {

constexpr const char* COMPONENT = "wal";

// Lane 0's floor after each stage, for the line that names what zeroed it.
enum Stage : uint32_t { STAGE_PEER_SNAPSHOT, STAGE_APPLIED, STAGE_QUERY, STAGE_DEDUP, STAGE_EXPORT, STAGE_FALLBACK };
constexpr uint32_t STAGE_COUNT = 6;
const char* const STAGE_NAMES[STAGE_COUNT] = {"peer/snapshot floor (before any cap)",
                                              "applied watermark",
                                              "query-emit watermark",
                                              "dedup index watermark",
                                              "export lease",
                                              "snapshot fallback generation"};

// Peers' floors, then the last completed snapshot. A clustered node takes the lower of the two; a node alone has no
// peer to wait for, and its floor is the snapshot itself: a restart replays from the snapshot, so nothing above it
// may go, whatever the peers' computation answers.
void apply_snapshot_cap(LedgerEngine* engine, uint64_t floors[RECLAIM_LANES], uint32_t lanes) {
  EngineCheckpointCursor& c = engine->ckpt;
  uint64_t snapshot = c.snapshot_index.load();
  bool single = lanes < 2;
  ClusterState* cluster = engine->runtime.cluster;
  bool clustered = engine->config.peer_count > 0 || cluster_current_voter_count(cluster) > 1;
  for (uint32_t i = 0; i < RECLAIM_LANES; i++) {
    uint64_t k = c.snapshot_lane_seqs[i].load();
    // One lane: its position is the snapshot seq itself. Several: a lane the snapshot names no position for holds.
    if (single) k = k == 0 ? snapshot : std::min(k, snapshot);
    if (!clustered) {
      floors[i] = k;
      continue;
    }
    uint64_t peers = floors[i];
    floors[i] = std::min(peers, k);
    if (i < lanes && peers != 0 && floors[i] == 0) {
      ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "reclaim_held_no_snapshot",
                         "[WAL] lane=%u reclaim floor held at 0: peers allow %llu but no completed snapshot covers it, "
                         "so reclaiming would leave a restart unable to replay. WAL will grow until a snapshot "
                         "completes — this is checkpoint progress, not reclaim frequency. inputs: per_lane_cap=%llu "
                         "scalar_snapshot=%llu apply_per_lane=%llu apply_scalar=%llu lane_count=%u single_lane=%d\n",
                         i, (unsigned long long)peers, (unsigned long long)c.snapshot_lane_seqs[i].load(),
                         (unsigned long long)snapshot, (unsigned long long)cluster_lane_apply_cursor(cluster, i),
                         (unsigned long long)engine->applied.applied_seq.load(), lanes, single ? 1 : 0);
    }
  }
}

void log_floor_zero(LedgerEngine* engine, const uint64_t stages[STAGE_COUNT], uint64_t final_floor) {
  EngineCheckpointCursor& c = engine->ckpt;
  uint64_t snapshot = c.snapshot_index.load();
  uint32_t peers = engine->config.peer_count;
  if (snapshot == 0) {
    ledger_log_message(LOG_LEVEL_DEBUG, COMPONENT, "reclaim_timer_floor_zero_nosnap",
                       "[WAL] timer reclaim floor is 0 because no checkpoint has completed yet (snapshot_index=0 "
                       "peers=%u) — expected, nothing is reclaimable until the first checkpoint\n",
                       peers);
    return;
  }
  uint32_t culprit = STAGE_FALLBACK;
  for (uint32_t s = 0; s < STAGE_COUNT; s++) {
    if (stages[s] == 0) {
      culprit = s;
      break;
    }
  }
  ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "reclaim_timer_floor_zero",
                     "[WAL] timer reclaim floor is 0 DESPITE a completed checkpoint (snapshot_index=%llu peers=%u "
                     "applied_hole=%llu apply_index=%llu) — ZEROED BY: %s. stages: peer/snap=%llu applied=%llu "
                     "query=%llu dedup=%llu export=%llu final=%llu (fallback_seq=%llu). No WAL will be freed on this "
                     "path and reclaim depends entirely on the checkpoint path, which stalls when batch_seq stops "
                     "advancing\n",
                     (unsigned long long)snapshot, peers, (unsigned long long)engine->applied.gap_open_seq.load(),
                     (unsigned long long)engine->applied.applied_seq.load(), STAGE_NAMES[culprit],
                     (unsigned long long)stages[STAGE_PEER_SNAPSHOT], (unsigned long long)stages[STAGE_APPLIED],
                     (unsigned long long)stages[STAGE_QUERY], (unsigned long long)stages[STAGE_DEDUP],
                     (unsigned long long)stages[STAGE_EXPORT], (unsigned long long)final_floor,
                     (unsigned long long)c.fallback_seq.load());
  if (culprit != STAGE_QUERY) return;
  uint64_t durable = 0;
  (void)wal_lane_durable_tail(engine->wal, 0, &durable, nullptr, nullptr);
  ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "reclaim_zero_query_detail",
                     "[WAL] the query-emit cap is what zeroed the floor: emit_active=%d emit_map=%s emit_cursor=%llu "
                     "emit_interval_us=%u current_batch_seq=%llu durable_seq=%llu wasted_gseq_total=%llu. A cursor of "
                     "0 with emit_active=1 and a map present means the drain stalled rather than never ran\n",
                     engine_query_emit_active(engine), engine_query_emit_shadow_slots(engine) != 0 ? "set" : "NULL",
                     (unsigned long long)engine_query_emit_cursor(engine), engine->config.query_emit_interval_us,
                     (unsigned long long)engine->published_batch_seq.load(), (unsigned long long)durable,
                     (unsigned long long)wal_wasted_gseq_total(engine->wal));
}

}  // namespace

void engine_wal_reclaim_step(LedgerEngine* engine) {
  if (engine == nullptr || engine->wal == nullptr || engine->wal_opened.load() == 0) return;
  EngineCheckpointCursor& c = engine->ckpt;
  // A checkpoint publishing now moves the cursors and reclaims behind them itself: skip this tick.
  std::unique_lock<std::mutex> checkpoint(c.checkpoint_mutex, std::try_to_lock);
  if (!checkpoint.owns_lock()) return;
  uint32_t lanes = std::clamp<uint32_t>(wal_lane_count(engine->wal), 1, RECLAIM_LANES);
  uint64_t floors[RECLAIM_LANES];
  uint64_t stages[STAGE_COUNT];
  cluster_min_reclaim_seq_per_lane(engine->runtime.cluster, floors);
  apply_snapshot_cap(engine, floors, lanes);
  stages[STAGE_PEER_SNAPSHOT] = floors[0];
  engine_cap_reclaim_at_applied_watermark(engine, floors);
  stages[STAGE_APPLIED] = floors[0];
  cap_reclaim_at_query_emit_watermark(engine, floors);
  stages[STAGE_QUERY] = floors[0];
  cap_reclaim_at_dedup_index_watermark(engine, floors);
  // One lane with a standing emit certificate: the segments vouch for history only through their mark.
  if (lanes < 2 && engine->emit_cert->issued.load() != 0)
    floors[0] = std::min(floors[0], engine->emit_cert->segment_high_water.load());
  stages[STAGE_DEDUP] = floors[0];
  engine_cap_reclaim_at_export_lease(engine, floors);
  stages[STAGE_EXPORT] = floors[0];
  uint64_t fallback_lanes[RECLAIM_LANES];
  for (uint32_t i = 0; i < RECLAIM_LANES; i++)
    fallback_lanes[i] = c.fallback_lane_seqs[i].load();
  engine_clamp_reclaim_to_fallback_generation(engine, floors, c.fallback_seq.load(), fallback_lanes);
  stages[STAGE_FALLBACK] = floors[0];
  bool any = false;
  for (uint32_t i = 0; i < lanes; i++)
    any = any || floors[i] != 0;
  if (!any) {
    log_floor_zero(engine, stages, floors[0]);
    return;
  }
  ledger_io_budget_hold_enter();
  int ran = wal_reclaim_segments_lanes_try(engine->wal, floors, "timer");
  if (ran != 0) {
    engine->reclaim->timer_floor.store(floors[0]);
    engine->reclaim->timer_reclaims.fetch_add(1);
  }
  ledger_io_budget_hold_leave();
}

void engine_checkpoint_warm_release(LedgerEngine* engine) {
  if (engine == nullptr) return;
  // The shutdown also runs for an open refused before the checkpoint state was attached.
  if (engine->warm_audit != nullptr) warm_audit_image_free(engine->warm_audit->image.exchange(nullptr));
  CheckpointMirror* r = engine->warm != nullptr ? engine->warm->slot.exchange(nullptr) : nullptr;
  engine->ckpt_gauges.warm_mirror_kept.store(0);
  checkpoint_warm_free(r);
}
