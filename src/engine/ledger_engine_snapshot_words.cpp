// The engine's snapshot words: settling a pending install floor and clearing the fallback-unusable flag once the
// fallback generation reads back (see ledger_engine_snapshot_words.h).
// Invariant: the pending floor's words change only under pending_floor_mutex.
// Called by the live snapshot writer, the committed-log checkpoint and the mirror artifacts writer.
#include "engine/ledger_engine_snapshot_words.h"

#include <errno.h>
#include <string.h>

#include "engine/ledger_engine.h"
#include "engine/ledger_recovery_latch.h"
#include "foundation/ledger_log.h"
#include "store/snapshot_store.h"

int checkpoint_settle_install_floor(LedgerEngine* engine, uint64_t seq) {
  EngineSnapshotWords& st = engine->snapshot_words;
  std::lock_guard<std::mutex> g(st.pending_floor_mutex);
  if (st.pending_floor_set == 0) return 0;
  if (install_floor_write(engine, st.pending_floor, 0, nullptr) == 0) {
    st.pending_floor_set = 0;
    return 0;
  }
  if (st.pending_floor_label != seq) return 0;
  ledger_log_message(LOG_LEVEL_ERROR, "storage", "checkpoint_deferred_install_floor",
                     "[checkpoint] deferred: a checkpoint at seq=%llu would stand at the label of an install whose "
                     "floor still says pending, and the floor could not be settled (%s); checkpoints above it publish "
                     "normally\n",
                     (unsigned long long)seq, strerror(errno));
  return 1;
}

void snapshot_fallback_restored_check(LedgerEngine* engine, const char* dir) {
  if (engine == nullptr || dir == nullptr) return;
  EngineSnapshotWords& st = engine->snapshot_words;
  uint64_t prev_seq = 0;
  if (st.fallback_unusable.load() != 0 && snapshot_store_read_prev_seq(dir, &prev_seq) == 0) {
    st.fallback_unusable.store(0);
    ledger_log_message(LOG_LEVEL_INFO, "recovery", "fallback_generation_restored",
                       "[snapshot] a publish rotated a readable state_snapshot.dat.prev (seq=%llu); the fallback "
                       "generation is usable again\n",
                       (unsigned long long)prev_seq);
  }
}
