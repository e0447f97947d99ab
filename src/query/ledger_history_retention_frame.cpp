// Replicated history-purge frames: what every node does with a committed MSG_HISTORY_PURGE record at its log
// position (the floor it raises, the export coverage it carries). Invariant: the floor only moves up, a malformed
// frame changes nothing, and the purge manifest names a floor only once the WAL is durable past its frame.
// Callers: the metadata apply (kind 86) on every node, leader included, and boot replay.
#include <string.h>

#include "engine/ledger_engine.h"
#include "engine/ledger_registry.h"
#include "foundation/ledger_clock.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_hlc.h"
#include "foundation/ledger_log.h"
#include "query/ledger_history_retention.h"
#include "query/ledger_history_retention_internal.h"
#include "store/ledger_segment.h"
#include "wal/wal.h"

namespace {

// The pending-drop notes follow the coverage's dropped entries (auto-forget consumes them). Spin flag held.
void update_pending_drops(ExportCoverageState* cs, const ExportCoverage* c, uint64_t now_ms) {
  uint32_t kept = 0;
  for (uint32_t d = 0; d < cs->drop_count; d++) {
    const ExportPendingDrop& note = cs->drops[d];
    bool carried = false;
    for (uint32_t i = 0; i < c->entry_count && !carried; i++) {
      carried = c->entries[i].pipeline_id == note.pipeline_id && (c->entries[i].flags & COVERAGE_FLAG_DROPPED) &&
                c->forgets[i].drop_time == note.drop_time && c->forgets[i].forget_point == note.forget_point;
    }
    if (carried) cs->drops[kept++] = note;
  }
  cs->drop_count = kept;
  for (uint32_t i = 0; i < c->entry_count; i++) {
    if ((c->entries[i].flags & COVERAGE_FLAG_DROPPED) == 0) continue;
    ExportPendingDrop* note = nullptr;
    for (uint32_t d = 0; d < cs->drop_count && note == nullptr; d++) {
      if (cs->drops[d].pipeline_id == c->entries[i].pipeline_id) note = &cs->drops[d];
    }
    if (note == nullptr) {
      if (cs->drop_count >= EXPORT_COVERAGE_MAX_ENTRIES) continue;
      note = &cs->drops[cs->drop_count++];
      *note = ExportPendingDrop{c->entries[i].pipeline_id, 0, 0, 0};
    }
    if (note->noted_ms == 0 || note->drop_time != c->forgets[i].drop_time ||
        note->forget_point != c->forgets[i].forget_point) {
      note->drop_time = c->forgets[i].drop_time;
      note->forget_point = c->forgets[i].forget_point;
      note->noted_ms = now_ms;
    }
  }
}

// Coverage-only frames form runs of consecutive positions that exporters never read. Spin flag held.
void note_coverage_only(ExportCoverageState* cs, uint64_t position) {
  if (position == 0) return;
  if (cs->run_first == 0) {
    cs->run_first = cs->run_last = position;
  } else if (position == cs->run_last + 1) {
    cs->run_last = position;
  } else if (position < cs->run_first || position > cs->run_last) {
    cs->run_first = cs->run_last = position;
  }
}

}  // namespace

LedgerStatus history_retention_apply_frame(LedgerEngine* engine, uint64_t position, const uint8_t* payload,
                                           uint32_t length) {
  if (engine == nullptr) return ERR_CONFIG;
  if (payload == nullptr || length < HISTORY_PURGE_HEADER_SIZE || length > HISTORY_PURGE_FRAME_MAX_BYTES) {
    return ERR_CORRUPTION;
  }
  HistoryPurgeFrameHeader h{};
  hr_purge_header_decode(payload, &h);
  ExportCoverage decoded{};
  if (h.version == 1) {
    if (length != HISTORY_PURGE_HEADER_SIZE || h.through_seq == 0) return ERR_CORRUPTION;
  } else if (h.version < 2 || h.version > 4 ||
             hr_coverage_decode(payload + HISTORY_PURGE_HEADER_SIZE, length - HISTORY_PURGE_HEADER_SIZE, h.version,
                                &decoded) != 0) {
    return ERR_CORRUPTION;
  }
  if (get_u32le(payload + 4) != 0) return ERR_CORRUPTION;
  if (h.through_seq != 0 && h.through_seq >= position) return ERR_CORRUPTION;
  if (!ledger_features_is_active(&engine->features, FEATURE_HISTORY_PURGE)) {
    ledger_log_message(LOG_LEVEL_ERROR, "history", "history_purge_frame_without_feature",
                       "[history] MSG_HISTORY_PURGE at log position %llu (through seq %llu) but feature history-purge "
                       "is not active on this node; refusing the frame",
                       (unsigned long long)position, (unsigned long long)h.through_seq);
    return ERR_CONFIG;
  }
  uint32_t lanes = engine->wal != nullptr ? wal_lane_count(engine->wal) : engine->config.wal_lane_count;
  if (lanes > 1) {
    ledger_log_message(LOG_LEVEL_ERROR, "history", "history_purge_frame_multilane",
                       "[history] MSG_HISTORY_PURGE at log position %llu on a multi-lane WAL (unsupported); refusing "
                       "the frame",
                       (unsigned long long)position);
    return ERR_CONFIG;
  }
  HistoryRetention* hr = history_retention_state(engine);
  int advanced = 0;
  if (h.through_seq != 0 && engine->segments != nullptr) {
    // The manifest may name the floor only once the frame that set it survives a crash; otherwise a restart could
    // find a floor whose record the WAL lost.
    bool durable = engine->wal == nullptr || wal_lane_durable_seq(engine->wal, 0) >= position;
    advanced = segment_dir_advance_history_floor(engine->segments, h.through_seq, position, h.decision_time,
                                                 h.export_floor, durable ? 1 : 0);
    if (advanced > 0 && !durable && hr != nullptr) hr->coverage.floor_persist_pending.store(1);
    if (advanced < 0 && hr != nullptr) hr->coverage.floor_persist_pending.store(1);  // in force; the pass retries
  }
  if (hr != nullptr) {
    ExportCoverageState* cs = &hr->coverage;
    if (h.version >= 2) {
      uint64_t now_ms = ledger_now_ms();
      hr_spin_lock(cs);
      update_pending_drops(cs, &decoded, now_ms);
      cs->cov = decoded;
      cs->position = position;
      if (h.through_seq == 0) note_coverage_only(cs, position);
      hr_spin_unlock(cs);
    }
    cs->frames_applied.fetch_add(1);
    uint64_t last = cs->last_frame_position.load();
    while (position > last && !cs->last_frame_position.compare_exchange_weak(last, position)) {
    }
  }
  if (advanced != 0) {
    ledger_log_message(LOG_LEVEL_INFO, "history", "history_floor_advanced",
                       "[history] history purged through seq %llu at log position %llu (decided at replicated time "
                       "%llu ms, window %llu ms, export floor %llu, lowest open hold %llu): every read at or below it "
                       "answers HISTORY_PURGED",
                       (unsigned long long)h.through_seq, (unsigned long long)position,
                       (unsigned long long)ledger_hlc_physical_ms(h.decision_time), (unsigned long long)h.window_ms,
                       (unsigned long long)h.export_floor, (unsigned long long)h.lowest_hold);
  }
  return OK;
}

uint64_t history_retention_purge_horizon(LedgerEngine* engine) {
  if (engine == nullptr || engine->segments == nullptr) return 0;
  return engine->segments->floor.load();
}
