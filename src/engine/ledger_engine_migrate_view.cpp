// The warm join's view of the engine: configuration, cluster, WAL, loaded position, its published fields, and the
// one-frame apply it runs under the apply lock held for writing.
#include <mutex>
#include <shared_mutex>

#include "cluster/ledger_migrate.h"
#include "cluster/ledger_migrate_engine.h"
#include "engine/ledger_engine.h"
#include "engine/ledger_engine_admit_gate.h"
#include "engine/ledger_engine_replica_apply.h"
#include "engine/ledger_engine_watermark.h"

MigJoinEngineView (*mig_join_engine_view_test_hook)(LedgerEngine*) = nullptr;

namespace {

int migrate_apply_frame(LedgerEngine* engine, const MigFrameEntry* entry, const uint8_t* payload) {
  if (engine == nullptr || entry == nullptr) return -1;
  // Excludes the committed-frame apply for this one frame; it runs again between frames.
  std::unique_lock<std::shared_mutex> lock(engine->apply_driver.apply_lock);
  // A frame this node applied before (its own log's replay) is not applied again.
  if (entry->global_seq <= engine->published_batch_seq.load()) return 0;
  engine_idem_frame_pos_set(entry->global_seq);
  LedgerStatus status = engine_apply_replica_wal_frame_typed(engine, entry->batch_seq, entry->ledger_id,
                                                             entry->frame_type, payload, entry->payload_len);
  engine_idem_frame_pos_set(0);
  if (!engine_drain_status_is_applied(status)) return -1;
  // Marked as the committed-frame apply marks its frames, so that it skips these when their commit arrives.
  engine_publish_batch_seq(engine, entry->global_seq);
  engine_apply_mark_applied(engine, entry->global_seq);
  return 0;
}

}  // namespace

MigJoinEngineView mig_join_engine_view(LedgerEngine* engine) {
  if (mig_join_engine_view_test_hook != nullptr) return mig_join_engine_view_test_hook(engine);
  if (engine == nullptr) return MigJoinEngineView{};
  return MigJoinEngineView{&engine->config,
                           engine->runtime.cluster,
                           engine->wal,
                           engine_loaded_log_position(engine),
                           &engine->migrate_verified_coverage,
                           &engine->migrate_caught_up,
                           &engine->migrate_join_running,
                           &migrate_apply_frame};
}
