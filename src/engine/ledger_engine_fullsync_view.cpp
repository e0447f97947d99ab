// What the full-copy sync driver (cluster/fullsync_driver.cpp) reads of the engine that runs it: its cluster state,
// its history floor and its install gaps. The driver sits below the engine, so the engine answers for it here.
#include "cluster/ledger_cluster.h"
#include "engine/ledger_engine.h"
#include "engine/ledger_engine_record_gaps.h"
#include "foundation/ledger_seq_range.h"
#include "store/ledger_segment.h"

ClusterState* fullsync_engine_cluster(LedgerEngine* engine) {
  return engine != nullptr ? engine->runtime.cluster : nullptr;
}

uint64_t fullsync_engine_history_floor(LedgerEngine* engine) {
  uint64_t floor = 0, position = 0;
  if (engine != nullptr && engine->segments != nullptr) segment_dir_floor_read(engine->segments, &floor, &position);
  return floor;
}

uint32_t fullsync_engine_install_gaps(LedgerEngine* engine, SeqRange* out, uint32_t capacity) {
  if (engine == nullptr || out == nullptr) return 0;
  SeqRange gaps[INSTALL_GAP_MAX];
  uint32_t n = engine_install_gap_get(engine, gaps);
  if (n > INSTALL_GAP_MAX) n = INSTALL_GAP_MAX;
  if (n > capacity) n = capacity;
  for (uint32_t i = 0; i < n; i++)
    out[i] = gaps[i];
  return n;
}
