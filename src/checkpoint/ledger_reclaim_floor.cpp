// The reclaim caps: each local reader of the WAL lowers the per-lane floors to what it still needs, and the
// snapshot writer's pass behind a new pair runs them.
// Invariant: a cap only lowers a floor, and when it cannot tell what its reader needs it holds (caps low) rather
// than frees; a ring-pressure override of an export hold is logged once per episode.
// Callers: the reclaim timer and the checkpoint writers.
#include "checkpoint/ledger_reclaim_floor.h"

#include <stdlib.h>

#include <algorithm>

#include "apply/ledger_emit_cert.h"
#include "apply/ledger_query_emit.h"
#include "cluster/ledger_cluster.h"
#include "engine/ledger_engine.h"
#include "foundation/ledger_clock.h"
#include "foundation/ledger_log.h"
#include "query/ledger_history_retention.h"
#include "wal/wal.h"

namespace {

// Works out how far the WAL may be freed and then frees it. The pass starts from the cluster's
// per-lane floors, hands the same array to one cap after another, clamps it to the snapshot
// boundary, records which stage held lane 0 and passes the result to the WAL. Ring pressure may
// lift an export hold; latches on the checkpoint cursor remember this between passes, so the
// override and its end are logged once. The holder recorded by one pass also decides whether the
// next may release a lagging peer.
constexpr const char* COMPONENT = "wal";
// Answer of the two export hold queries when nothing is held. As the largest seq it must be tested
// for before any arithmetic such as held + 1, which would wrap to 0.
constexpr uint64_t NONE = UINT64_MAX;

uint32_t lane_count(const LedgerEngine* engine) {
  // An opened log knows its real lane count; before that the configured one stands in. The clamp
  // keeps loops over the result inside arrays of RECLAIM_LANES and makes a count of 0 behave as
  // one lane.
  uint32_t n = engine->wal != nullptr && engine->wal_opened.load() != 0 ? wal_lane_count(engine->wal)
                                                                        : engine->config.wal_lane_count;
  return std::clamp<uint32_t>(n, 1, RECLAIM_LANES);
}

bool wal_open(const LedgerEngine* engine) { return engine->wal != nullptr && engine->wal_opened.load() != 0; }

// The lower watermark a ring-pressure episode must fall under before an export hold is in force again.
uint64_t lower_watermark(LedgerEngine* engine, uint32_t percent) {
  // The gap between release and restore keeps a ring near the limit from flipping the hold on
  // every pass. A release percentage of 80 gives 70, 8 gives 4, and 1 gives 0, where the watermark
  // is 0 and no longer delays the restore.
  uint32_t low = percent > 10 ? percent - 10 : (percent >= 2 ? percent / 2 : 0);
  if (low == 0 || !wal_open(engine)) return 0;
  return wal_ring_pressure_floor(engine->wal, 0, low, nullptr, nullptr);
}

uint64_t oldest_retained(LedgerEngine* engine) {
  // With the log closed the answer 0 makes the tests against the oldest seq pass, so a hold is not
  // reported as unservable.
  return wal_open(engine) ? wal_oldest_retained_seq(engine->wal, 0) : 0;
}

}  // namespace

void engine_cap_reclaim_at_applied_watermark(LedgerEngine* engine, uint64_t floors[RECLAIM_LANES]) {
  if (engine == nullptr || floors == nullptr) return;
  // The seq of the open gap in what was applied, with 0 for none. Reclaim has to stop one below it
  // so that the missing frame can still be read: a hole at 101 lowers floors above 100 to 100.
  uint64_t hole = engine->applied.gap_open_seq.load();
  if (hole == 0) return;
  uint32_t lanes = lane_count(engine);
  bool above = false;
  for (uint32_t i = 0; i < lanes; i++)
    above = above || floors[i] > hole - 1;
  // Leaving early when no lane reaches the hole spares the frame read below, which is needed only
  // if the cap would change something.
  if (!above) return;
  // A hole whose frame the log no longer holds cannot be repaired from it; holding reclaim would only fill the ring.
  WalFrameHeader header{};
  uint8_t* payload = nullptr;
  uint32_t len = 0;
  if (!wal_open(engine) || wal_fetch_frame(engine->wal, 0, hole, &header, &payload, &len) != 0) {
    engine->reclaim->applied_hole_misses.fetch_add(1);
    return;
  }
  // The fetch serves as a test that the frame can still be read; its contents are not used, but
  // the buffer belongs to the caller.
  free(payload);
  for (uint32_t i = 0; i < RECLAIM_LANES; i++)
    floors[i] = std::min(floors[i], hole - 1);
}

void cap_reclaim_at_query_emit_watermark(LedgerEngine* engine, uint64_t floors[RECLAIM_LANES]) {
  if (engine == nullptr || floors == nullptr) return;
  uint64_t global = 0;
  uint64_t lanes[RECLAIM_LANES] = {};
  // The return value selects the form of the answer: 0 means there is no cursor to respect, 1
  // means the global position bounds lane 0, and 2 or more means the lanes have positions of their
  // own.
  uint32_t walked = engine_query_emit_cursors(engine, &global, lanes);
  if (walked == 0) return;
  if (walked < 2) {
    floors[0] = std::min(floors[0], global);
    return;
  }
  for (uint32_t i = 0; i < RECLAIM_LANES; i++)
    floors[i] = std::min(floors[i], lanes[i]);
}

void cap_reclaim_at_dedup_index_watermark(LedgerEngine* engine, uint64_t floors[RECLAIM_LANES]) {
  if (engine == nullptr || floors == nullptr) return;
  bool apply = engine->dedup_index.active.load() != 0;
  // Before the indexer runs the note keeps its prestart bookkeeping; it answers 0 once the indexer is active.
  if (!apply && engine_dedup_index_will_activate(engine) != 0)
    apply = engine_dedup_index_note_prestart_reclaim(engine, floors[0]) == 0;
  if (!apply) return;
  uint64_t dedup[RECLAIM_LANES];
  engine_dedup_index_reclaim_floor(engine, dedup);
  for (uint32_t i = 0; i < RECLAIM_LANES; i++)
    floors[i] = std::min(floors[i], dedup[i]);
}

void cap_reclaim_at_local_export_lease(LedgerEngine* engine, uint64_t floors[RECLAIM_LANES]) {
  if (engine == nullptr || floors == nullptr || engine->config.export_lease_ttl_ms == 0) return;
  EngineCheckpointCursor& c = engine->ckpt;
  uint32_t lanes = lane_count(engine);
  if (lanes > 1) {
    ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "lease_multilane_inert",
                       "[export-lease] export_lease_ttl_ms is set but wal_lane_count=%u; a lease watermark is a "
                       "cluster gseq and cannot bound a per-lane reclaim floor. Holds are NOT in force.",
                       lanes);
    return;
  }
  // The lowest seq that a local lease still holds at this moment. The clock is passed in because
  // leases expire, so the hold can vanish between passes without a release.
  uint64_t held = export_lease_floor(&engine->export_leases, ledger_now_ms(), engine->published_batch_seq.load());
  if (held == NONE) {
    // With no lease left, an episode has nothing more to override. The exchange resets the latch
    // and tells whether an episode was open, so its end is logged once.
    if (c.lease_ring_latch.exchange(0) != 0) {
      ledger_log_message(LOG_LEVEL_INFO, COMPONENT, "export_hold_ring_restored",
                         "[export-lease] ring-pressure episode over: no local export lease is held any more");
    }
    return;
  }
  uint32_t percent = engine->config.wal_ring_export_release_pct;
  uint64_t cap = held;
  bool pressed = false;
  // Pressure matters only if the lease would really hold the log back, a release percentage is set
  // and there is an open ring to measure.
  if (held < floors[0] && percent != 0 && wal_open(engine)) {
    uint64_t bytes = 0, budget = 0;
    uint64_t pressure = wal_ring_pressure_floor(engine->wal, 0, percent, &bytes, &budget);
    // With a floor of 900, a lease at 400 and a pressure floor of 600, the cap becomes 600: the
    // lease loses 401 to 600, but reclaim still stops short of 900. A pressure floor of 950 would
    // leave the floor at 900, since the cap is applied only when it is lower.
    if (held < pressure) {
      pressed = true;
      cap = pressure;
      // The exchange opens the episode, so the counter and the warning happen on the first pressed
      // pass and later ones stay silent while the latch is set.
      if (c.lease_ring_latch.exchange(1) == 0) {
        c.export_lease_ring_releases.fetch_add(1);
        ExportLeaseEntry leases[EXPORT_LEASE_SLOTS];
        uint32_t n = export_lease_snapshot(&engine->export_leases, leases, EXPORT_LEASE_SLOTS);
        uint64_t pipeline = 0;
        for (uint32_t i = 0; i < n && pipeline == 0; i++) {
          // Looks up the key of the lease that sets the floor, for the log line only. If no lease
          // in the snapshot stands at that seq any more, the key is printed as 0.
          if (leases[i].held == held) pipeline = leases[i].key;
        }
        ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "export_hold_ring_release",
                           "[export-lease] WAL ring pressure OVERRIDES the local export lease hold: pipeline "
                           "0x%016llx holds at seq %llu, but keeping it would retain %llu bytes against a budget of "
                           "%llu (wal_ring_export_release_pct=%u). Reclaiming to seq %llu; that exporter's resume may "
                           "answer EXPORT_RANGE_RECLAIMED",
                           (unsigned long long)pipeline, (unsigned long long)held, (unsigned long long)bytes,
                           (unsigned long long)budget, percent, (unsigned long long)pressure);
      }
    }
  }
  // Ending an episode takes more than one pass without pressure: the frame after the held seq must
  // still be in the log, and the lease must have reached the lower watermark. Otherwise the log
  // would claim a hold that cannot be honoured or that is about to be overridden again.
  if (!pressed && c.lease_ring_latch.load() != 0 && held + 1 >= oldest_retained(engine) &&
      held >= lower_watermark(engine, percent)) {
    c.lease_ring_latch.store(0);
    ledger_log_message(LOG_LEVEL_INFO, COMPONENT, "export_hold_ring_restored",
                       "[export-lease] ring-pressure episode over (wal_ring_export_release_pct=%u): the local export "
                       "lease hold is in force again",
                       percent);
  }
  if (cap < floors[0]) {
    ledger_log_message(LOG_LEVEL_INFO, COMPONENT, "lease_held_reclaim",
                       "[export-lease] holding WAL reclaim at gseq %llu (would have been %llu) for a registered "
                       "export consumer",
                       (unsigned long long)cap, (unsigned long long)floors[0]);
    floors[0] = cap;
  }
  (void)export_lease_persist(&engine->export_leases, 0);
}

void cap_reclaim_at_replicated_export_hold(LedgerEngine* engine, uint64_t floors[RECLAIM_LANES]) {
  if (engine == nullptr || floors == nullptr) return;
  EngineCheckpointCursor& c = engine->ckpt;
  // The committed position against which the lag limit is measured: pipelines further behind than
  // max_hold are reported in released instead of taking part in the hold.
  uint64_t current = engine->published_batch_seq.load();
  uint64_t max_hold = engine->config.export_lease_max_hold_batches;
  uint32_t held_count = 0, second = 0, released = 0;
  uint64_t first_released = 0, holding = 0;
  uint64_t hold = history_retention_export_wal_hold(engine, current, max_hold, &held_count, &second, &released,
                                                    &first_released, &holding);
  c.export_hold_pipelines.store(held_count);
  // This gauge is overwritten on each pass and so falls back to 0 when no pipeline is beyond the
  // limit, while the releases total below only grows.
  engine->reclaim->export_hold_released.store(released);
  if (released != 0) {
    c.export_hold_max_batches_releases.fetch_add(released);
    ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "export_hold_max_batches_release",
                       "[export-hold] %u leased export pipeline(s) (first 0x%016llx) fell more than "
                       "export_lease_max_hold_batches=%llu behind the committed seq %llu; their replicated WAL hold is "
                       "RELEASED on this node. If this node leads next, their resume may answer "
                       "EXPORT_RANGE_RECLAIMED",
                       released, (unsigned long long)first_released, (unsigned long long)max_hold,
                       (unsigned long long)current);
  }
  uint32_t percent = engine->config.wal_ring_export_release_pct;
  if (hold == NONE) {
    // This latch is separate from the local lease's, so the two kinds of hold can be in different
    // ring-pressure episodes at the same time.
    if (c.hold_ring_latch.exchange(0) != 0) {
      ledger_log_message(LOG_LEVEL_INFO, COMPONENT, "export_hold_ring_restored",
                         "[export-hold] ring-pressure episode over (wal_ring_export_release_pct=%u): %s", percent,
                         "no leased exporter is held any more");
    }
    // The gauges are cleared before returning; otherwise they would go on showing the last
    // exporter's seq after its hold ended.
    c.export_hold_pipelines.store(0);
    c.export_hold_seq.store(0);
    c.export_hold_unservable.store(0);
    return;
  }
  uint64_t cap = hold;
  uint64_t bytes = 0, budget = 0;
  if (hold < floors[0] && percent != 0 && wal_open(engine)) {
    // The larger value wins because pressure may only weaken a hold: hold 400 with pressure floor
    // 600 caps at 600, while pressure floor 300 leaves 400. A cap that differs from the hold is
    // therefore the sign of an override in the tests below.
    cap = std::max(hold, wal_ring_pressure_floor(engine->wal, 0, percent, &bytes, &budget));
  }
  uint64_t oldest = oldest_retained(engine);
  if (cap != hold && c.hold_ring_latch.load() == 0) {
    c.hold_ring_latch.store(1);
    c.export_hold_ring_releases.fetch_add(1);
    ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "export_hold_ring_release",
                       "[export-hold] WAL ring pressure OVERRIDES the replicated export hold: pipeline 0x%016llx "
                       "resumes after seq %llu, but keeping it would retain %llu bytes against a budget of %llu "
                       "(wal_ring_export_release_pct=%u). Reclaiming to seq %llu; if this node leads next, that "
                       "exporter's resume answers EXPORT_RANGE_RECLAIMED",
                       (unsigned long long)holding, (unsigned long long)hold, (unsigned long long)bytes,
                       (unsigned long long)budget, percent, (unsigned long long)cap);
  } else if (c.hold_ring_latch.load() != 0 &&
             (percent == 0 || (cap == hold && hold + 1 >= oldest && hold >= lower_watermark(engine, percent)))) {
    // Reached when the override has been switched off (percentage 0) or when the hold is back in
    // full force with its next frame still in the log. While pressure persists neither branch
    // runs, and the latch stays set without a new log line.
    c.hold_ring_latch.store(0);
    ledger_log_message(LOG_LEVEL_INFO, COMPONENT, "export_hold_ring_restored",
                       "[export-hold] ring-pressure episode over (wal_ring_export_release_pct=%u): %s", percent,
                       "the exporter's resume is back inside the WAL and the ring is under the lower watermark; the "
                       "replicated export hold is in force again");
  }
  c.export_hold_seq.store(hold);
  // The exporter resumes at hold + 1. With a hold of 400 and an oldest frame of 401 it can still
  // continue; with an oldest frame of 402 it cannot, and the gauge shows 1.
  c.export_hold_unservable.store(hold + 1 < oldest ? 1 : 0);
  floors[0] = std::min(floors[0], cap);
}

void engine_cap_reclaim_at_export_lease(LedgerEngine* engine, uint64_t floors[RECLAIM_LANES]) {
  // The order has an effect: the replicated hold checks for pressure only if it lies below floor 0
  // as the local lease left it.
  cap_reclaim_at_local_export_lease(engine, floors);
  cap_reclaim_at_replicated_export_hold(engine, floors);
}

void engine_clamp_reclaim_to_fallback_generation(LedgerEngine* engine, uint64_t floors[RECLAIM_LANES],
                                                 uint64_t fallback_seq,
                                                 const uint64_t fallback_lane_seqs[RECLAIM_LANES]) {
  // A fallback seq of 0 means no older generation is kept, so there is nothing to protect.
  if (engine == nullptr || floors == nullptr || fallback_seq == 0) return;
  bool single = lane_count(engine) < 2;
  for (uint32_t i = 0; i < RECLAIM_LANES; i++) {
    uint64_t lane = fallback_lane_seqs != nullptr ? fallback_lane_seqs[i] : 0;
    // A lane without a recorded seq gets bound 0 and frees nothing, except lane 0 of a single-lane
    // log, where the generation's overall seq is the lane's seq. With fallback_seq 500 and no lane
    // seqs, lane 0 is bounded at 500 on one lane and at 0 on several.
    uint64_t bound = i == 0 && lane == 0 ? (single ? fallback_seq : 0) : lane;
    if (floors[i] <= bound) continue;
    ledger_log_message(LOG_LEVEL_DEBUG, "snapshot", "reclaim_floor_fallback_clamped",
                       "[snapshot] lane %u reclaim floor %llu clamped to the retained fallback generation %llu so a "
                       "boot from state_snapshot.dat.prev can replay the WAL forward\n",
                       i, (unsigned long long)floors[i], (unsigned long long)bound);
    floors[i] = bound;
  }
}

namespace {

const char* holder_text(uint32_t holder) {
  switch (holder) {
    case RECLAIM_HOLDER_QUERY_EMIT: return "query-emit watermark";
    case RECLAIM_HOLDER_DEDUP_INDEX: return "dedup index durable watermark";
    case RECLAIM_HOLDER_EXPORT: return "export lease";
    case RECLAIM_HOLDER_FALLBACK: return "snapshot fallback generation";
    case RECLAIM_HOLDER_PEER: return "lagging peer apply floor";
    case RECLAIM_HOLDER_BOUNDARY: return "snapshot boundary";
    default: return "none";
  }
}

}  // namespace

void engine_snapshot_reclaim_pass(LedgerEngine* engine, uint64_t seq, const uint64_t lane_seqs[RECLAIM_LANES],
                                  uint32_t lanes, bool pidx_published) {
  SnapshotReclaimOptions options;
  options.pidx_published = pidx_published;
  engine_snapshot_reclaim_pass_ex(engine, seq, lane_seqs, lanes, options);
}

void engine_snapshot_reclaim_pass_ex(LedgerEngine* engine, uint64_t seq, const uint64_t lane_seqs[RECLAIM_LANES],
                                     uint32_t lanes, const SnapshotReclaimOptions& options) {
  // The stages below depend on their order. Floors are raised only at the start, then each cap may
  // lower them, and the holder is derived from which stage lowered lane 0 last. A new cap belongs
  // before the boundary clamp and needs its own before/after comparison if it is to be named as
  // holder.
  if (engine == nullptr) return;
  EngineCheckpointCursor& c = engine->ckpt;
  CheckpointReclaimCounters& r = *engine->reclaim;
  ClusterState* cluster = engine->runtime.cluster;
  bool mirror = options.writer == ReclaimWriter::MIRROR_ARTIFACTS;
  const char* tag = mirror ? "[checkpoint]" : "[snapshot]";
  lanes = std::clamp<uint32_t>(lanes, 1, RECLAIM_LANES);
  // Either sign is enough: configured peers count even when the voter count does not show them. A
  // node wrongly taken for a lone one would raise its floors past what a peer still needs.
  bool clustered = engine->config.peer_count > 0 || cluster_current_voter_count(cluster) > 1;
  // a. Under ring pressure a lagging peer that held the last floor is released down to the pressure floor.
  uint64_t release = 0;
  uint32_t pct = engine->config.wal_ring_peer_release_pct;
  // Relies on the holder stored by the previous pass, so a peer is first seen holding the log and
  // can be released for pressure on a later pass at the earliest. It also needs a single lane,
  // since the pressure floor is measured on lane 0.
  if (pct != 0 && lanes == 1 && clustered && r.reclaim_holder.load() == RECLAIM_HOLDER_PEER && wal_open(engine)) {
    release = wal_ring_pressure_floor(engine->wal, 0, pct, nullptr, nullptr);
  }
  // b-c. The peers' floors; a node alone raises each lane to what the snapshot covers.
  uint64_t floors[RECLAIM_LANES];
  ClusterReclaimReport holder{};
  cluster_min_reclaim_seq_per_lane_ex2(cluster, floors, &holder, release);
  if (!clustered) {
    // With no peer to wait for, the snapshot alone justifies freeing. lane_seqs must have
    // RECLAIM_LANES entries here, whatever lanes says.
    for (uint32_t i = 0; i < RECLAIM_LANES; i++) floors[i] = std::max(floors[i], lane_seqs[i]);
  }
  // Lane 0 before the local caps, kept to tell a peer's hold from a local one and to show in the
  // logs what was given up.
  uint64_t uncapped = floors[0];
  // d. Every local reader of the log caps it; each stage notes whether it lowered lane 0.
  uint64_t before = floors[0];
  cap_reclaim_at_query_emit_watermark(engine, floors);
  bool by_emit = floors[0] < before;
  before = floors[0];
  if (options.cap_applied_watermark) engine_cap_reclaim_at_applied_watermark(engine, floors);
  cap_reclaim_at_dedup_index_watermark(engine, floors);
  if (lanes == 1 && engine->emit_cert->issued.load() != 0)
    floors[0] = std::min(floors[0], engine->emit_cert->segment_high_water.load());
  // Covers the three caps since the last comparison, namely the applied hole, the dedup index and
  // the emit certificate, so a hold by one of them is recorded under the dedup index holder.
  bool by_dedup = floors[0] < before;
  before = floors[0];
  cap_reclaim_at_local_export_lease(engine, floors);
  cap_reclaim_at_replicated_export_hold(engine, floors);
  bool by_export = floors[0] < before;
  before = floors[0];
  uint64_t fallback_lanes[RECLAIM_LANES] = {};
  uint64_t fallback_seq = 0;
  // A caller that names its own fallback replaces the one on the cursor entirely. If it gives no
  // lane seqs, they stay 0 and the clamp falls back on the overall seq for a single lane.
  if (options.fallback_given) {
    fallback_seq = options.fallback_seq;
    for (uint32_t i = 0; i < RECLAIM_LANES && options.fallback_lane_seqs != nullptr; i++)
      fallback_lanes[i] = options.fallback_lane_seqs[i];
  } else {
    fallback_seq = c.fallback_seq.load();
    for (uint32_t i = 0; i < RECLAIM_LANES; i++)
      fallback_lanes[i] = c.fallback_lane_seqs[i].load();
  }
  engine_clamp_reclaim_to_fallback_generation(engine, floors, fallback_seq, fallback_lanes);
  bool by_fallback = floors[0] < before;
  // e. Nothing above the snapshot the pair just published may go: a restart replays from it.
  bool by_boundary = false;
  if (seq != 0) {
    for (uint32_t i = 0; i < RECLAIM_LANES; i++) {
      // On a single lane the snapshot seq bounds the array's slots; with several, each lane has
      // its own boundary, and one without a seq is left to the earlier caps.
      uint64_t boundary = lanes == 1 ? seq : lane_seqs[i];
      if (boundary == 0 || floors[i] <= boundary) continue;
      if (i == 0) {
        by_boundary = true;
        ledger_log_message(LOG_LEVEL_WARN, "wal", "reclaim_above_snapshot",
                           "%s lane=%u reclaim floor %llu exceeds the snapshot boundary %llu — clamping. "
                           "Freeing above the boundary leaves a restart unable to replay the gap, and it is reported "
                           "as a clean recovery\n",
                           tag, i, (unsigned long long)floors[i], (unsigned long long)boundary);
      }
      floors[i] = boundary;
    }
  }
  // f. Who holds lane 0.
  uint32_t who = RECLAIM_HOLDER_NONE;
  // Tested from the last stage to the first, because the last one that lowered lane 0 set its
  // final value. If the query emitter brings 900 down to 800 and an export lease then brings it to
  // 700, the export lease is the holder.
  if (by_boundary) who = RECLAIM_HOLDER_BOUNDARY;
  else if (by_fallback) who = RECLAIM_HOLDER_FALLBACK;
  else if (by_export) who = RECLAIM_HOLDER_EXPORT;
  else if (by_dedup) who = RECLAIM_HOLDER_DEDUP_INDEX;
  else if (by_emit) who = RECLAIM_HOLDER_QUERY_EMIT;
  else if (holder.holder_node != 0 && uncapped < holder.self_floors[0]) who = RECLAIM_HOLDER_PEER;
  // Floor and holder are published even if nothing is freed below, and the holder feeds the peer
  // release test at the start of the next pass.
  c.reclaim_floor.store(floors[0]);
  r.reclaim_holder.store(who);
  r.reclaim_passes.fetch_add(1);
  // g. Say what holds the log.
  int level = who == RECLAIM_HOLDER_FALLBACK ? LOG_LEVEL_INFO : LOG_LEVEL_WARN;
  if (mirror) {
    bool open = wal_open(engine);
    if (floors[0] == 0 || !open) {
      ledger_log_message(LOG_LEVEL_WARN, "wal", "reclaim_skipped",
                         "[checkpoint] NO WAL reclaimed this pass: floor=%llu sidecar_ok=%d wal_ready=%d "
                         "(snapshot_seq %llu). The ring will fill and the node will stop committing with every gauge "
                         "green.\n",
                         (unsigned long long)floors[0], 1, open ? 1 : 0, (unsigned long long)seq);
    } else if (who != RECLAIM_HOLDER_NONE) {
      ledger_log_message(level, "wal", "reclaim_floor_held",
                         "[checkpoint] WAL reclaim floor held at %llu by %s (uncapped %llu, snapshot_seq %llu)\n",
                         (unsigned long long)floors[0], holder_text(who), (unsigned long long)uncapped,
                         (unsigned long long)seq);
    }
  } else {
    if (floors[0] == 0) {
      ledger_log_message(LOG_LEVEL_WARN, "wal", "reclaim_floor_zero",
                         "[snapshot] WAL reclaim floor is 0 at snapshot_seq %llu — NO WAL will be reclaimed this pass "
                         "and the ring will fill. peer_count=%u lane_count=%u self_floor=%llu held_by_peer=%u "
                         "peer_applied=%llu peers_released=%u\n",
                         (unsigned long long)seq, engine->config.peer_count, lanes,
                         (unsigned long long)holder.self_floors[0], holder.holder_node,
                         (unsigned long long)holder.holder_seq, holder.peers_released);
    }
    if (who != RECLAIM_HOLDER_NONE) {
      // For a peer the uncapped value already contains its hold, so the node's own floor is the
      // meaningful comparison. With a self floor of 900 and a peer at 600, the line reports 300
      // retained batches.
      uint64_t shown = who == RECLAIM_HOLDER_PEER ? holder.self_floors[0] : uncapped;
      ledger_log_message(level, "wal", "reclaim_floor_held",
                         "[snapshot] WAL reclaim floor held at %llu by %s (uncapped would have been %llu, "
                         "snapshot_seq %llu) — %llu batches of WAL are retained by that holder%s\n",
                         (unsigned long long)floors[0], holder_text(who), (unsigned long long)shown,
                         (unsigned long long)seq, (unsigned long long)(shown > floors[0] ? shown - floors[0] : 0),
                         who == RECLAIM_HOLDER_PEER ? " (see peer node id below)" : "");
    }
  }
  if (who == RECLAIM_HOLDER_PEER) {
    ledger_log_message(LOG_LEVEL_WARN, "wal", "reclaim_floor_held_by_peer",
                       "%s reclaim floor holder is peer node %u at applied=%llu (leader self_floor=%llu, %u "
                       "peer(s) released for lag or ring pressure) — the ring cannot recycle past this peer until "
                       "it catches up or the lag limit excludes it\n",
                       tag, holder.holder_node, (unsigned long long)holder.holder_seq,
                       (unsigned long long)holder.self_floors[0], holder.peers_released);
  }
  // h. Free what every holder let go, once the pair it rests on is whole.
  uint64_t highest = 0;
  // One lane above 0 is enough to go ahead; lanes whose floor is 0 are passed along unchanged. If
  // the partition index was not published, the floors are still recorded but the log is left
  // alone.
  for (uint32_t i = 0; i < lanes; i++) highest = std::max(highest, floors[i]);
  if (wal_open(engine) && highest != 0 && options.pidx_published)
    wal_reclaim_segments_lanes(engine->wal, floors, mirror ? "mirror-artifacts" : "snapshot");
}
