// Replicated history-purge frames: the header check every node runs on a committed purge record and the floor it
// raises. Invariant: the floor only moves up, and a frame this build cannot read is refused, never half applied.
// Callers: the metadata apply (kind 86) on every node, leader included, and boot replay.
#include "engine/ledger_engine.h"
#include "foundation/ledger_endian.h"
#include "query/ledger_history_retention.h"

namespace {

constexpr uint32_t PURGE_HEADER_SIZE = 48;
constexpr uint32_t PURGE_FRAME_MAX = 7104;
constexpr uint32_t LEGACY_COVERAGE_MIN = 8;
constexpr uint32_t COVERAGE_MIN = 16;

}  // namespace

LedgerStatus history_retention_apply_frame(LedgerEngine* engine, uint64_t position, const uint8_t* payload,
                                           uint32_t length) {
  if (engine == nullptr) return ERR_CONFIG;
  if (payload == nullptr || length < PURGE_HEADER_SIZE || length > PURGE_FRAME_MAX) return ERR_CORRUPTION;
  uint32_t version = get_u32le(payload);
  uint64_t through = get_u64le(payload + 8);
  if (version < 1 || version > 4) return ERR_CONFIG;
  if (get_u32le(payload + 4) != 0) return ERR_CORRUPTION;
  if (version == 1 && (length != PURGE_HEADER_SIZE || through == 0)) return ERR_CORRUPTION;
  if (version == 2 && length < PURGE_HEADER_SIZE + LEGACY_COVERAGE_MIN) return ERR_CORRUPTION;
  if (version >= 3 && length < PURGE_HEADER_SIZE + COVERAGE_MIN) return ERR_CORRUPTION;
  if (through == 0 || engine->segments == nullptr) return OK;
  int raised = segment_dir_advance_history_floor(engine->segments, through, position, get_u64le(payload + 16),
                                                 get_u64le(payload + 32), 1);
  return raised < 0 ? ERR_DISK_WRITE : OK;
}

uint64_t history_retention_purge_horizon(LedgerEngine* engine) {
  if (engine == nullptr || engine->segments == nullptr) return 0;
  return engine->segments->floor.load();
}

uint64_t history_retention_export_wal_hold(LedgerEngine* engine, uint64_t current_batch_seq, uint64_t max_hold_batches,
                                           uint32_t* out_held, uint32_t* out_second, uint32_t* out_released,
                                           uint64_t* out_first_released, uint64_t* out_holding) {
  (void)engine;
  (void)current_batch_seq;
  (void)max_hold_batches;
  if (out_held != nullptr) *out_held = 0;
  if (out_second != nullptr) *out_second = 0;
  if (out_released != nullptr) *out_released = 0;
  if (out_first_released != nullptr) *out_first_released = 0;
  if (out_holding != nullptr) *out_holding = 0;
  return UINT64_MAX;
}
