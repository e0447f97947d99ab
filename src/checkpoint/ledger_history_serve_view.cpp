// The history serving's view of the engine (declared with the full-copy sync's history reads in the cluster): the
// history segments and floor, the applied positions, the install record gaps and hidden set, the query emitter.
// It lives here, the lowest floor that sees every one of them (the record gaps belong to this folder).
#include <algorithm>

#include "apply/ledger_query_emit.h"
#include "checkpoint/ledger_install_gap.h"
#include "cluster/ledger_migrate_engine.h"
#include "engine/ledger_engine.h"
#include "engine/ledger_engine_install_hidden.h"
#include "store/ledger_segment.h"

HistoryServeEngineView (*history_serve_engine_view_test_hook)(LedgerEngine*) = nullptr;

namespace {

// The higher of the retention floor and the purged-through seq: a range reaching below either is not whole here.
uint64_t serve_history_floor(LedgerEngine* engine) {
  uint64_t floor = 0, position = 0;
  segment_dir_floor_read(engine->segments, &floor, &position);
  return std::max(floor, segment_dir_purged_through_seq(engine->segments));
}

int serve_record_gap_hits(LedgerEngine* engine, uint64_t lo, uint64_t hi) {
  return lo < hi && engine_install_gap_hits(engine, lo + 1, hi) != 0 ? 1 : 0;
}

}  // namespace

HistoryServeEngineView history_serve_engine_view(LedgerEngine* engine) {
  if (history_serve_engine_view_test_hook != nullptr) return history_serve_engine_view_test_hook(engine);
  if (engine == nullptr) return HistoryServeEngineView{};
  bool emitter = engine_query_emit_active(engine) != 0;
  return HistoryServeEngineView{engine->segments,
                                uint8_t(engine->config.wal_lane_count >= 2 ? 1 : 0),
                                engine->published_batch_seq.load(),
                                engine->applied.applied_seq.load(),
                                engine->applied.gap_open_seq.load(),
                                &serve_history_floor,
                                &serve_record_gap_hits,
                                emitter ? &engine_query_emit_drain_through : nullptr,
                                emitter ? &engine_query_emit_cursor : nullptr,
                                &engine_install_hidden_kind};
}
