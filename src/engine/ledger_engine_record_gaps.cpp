// The read-only lookups of the record and metadata-history gaps the engine holds.
// Invariant: a copy of a list is taken whole under the gap mutex, so a reader never sees half of a change; the
// "no gap" tests read the counts alone.
// Called by the dedup census, account metadata history, the snapshot install and the tests.
#include "engine/ledger_engine_record_gaps.h"

#include <string.h>

#include "engine/ledger_engine.h"

uint32_t engine_install_gap_get(LedgerEngine* engine, SeqRange* dst) {
  if (engine == nullptr) return 0;
  std::lock_guard<std::mutex> hold(engine->record_gaps.mutex);
  uint32_t n = engine->record_gaps.record_count.load();
  if (dst != nullptr && n != 0) memcpy(dst, engine->record_gaps.record, 16 * size_t(n));
  return n;
}

uint32_t engine_meta_gap_get(LedgerEngine* engine, SeqRange* dst) {
  if (engine == nullptr) return 0;
  std::lock_guard<std::mutex> hold(engine->record_gaps.mutex);
  uint32_t n = engine->record_gaps.meta_count.load();
  if (dst != nullptr && n != 0) memcpy(dst, engine->record_gaps.meta, 16 * size_t(n));
  return n;
}

int engine_meta_gap_account_whole(LedgerEngine* engine, uint64_t seq) {
  if (engine == nullptr || engine->record_gaps.meta_count.load() == 0) return 1;
  if (seq == 0) return 0;
  std::lock_guard<std::mutex> hold(engine->record_gaps.mutex);
  const EngineRecordGaps* st = &engine->record_gaps;
  for (uint32_t i = 0; i < st->meta_count.load(); i++) {
    if (seq < st->meta[i].hi) return 0;
  }
  return 1;
}

int engine_install_meta_history_gap(LedgerEngine* engine) {
  return engine != nullptr && engine->record_gaps.meta_count.load() != 0 ? 1 : 0;
}
