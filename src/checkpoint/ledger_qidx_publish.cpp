// Query-index checkpoint publish and retirement: the gate, the emitter bound, the indexer wait, the write through
// the index manager and the check that the set on disk is this index's through the stamp.
// Invariant: the publish gate is left on every path that entered it; a skip or failure publishes nothing.
// Callers: see ledger_qidx_publish.h.
#include "checkpoint/ledger_qidx_publish.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "apply/ledger_query_emit.h"
#include "checkpoint/ledger_reclaim_floor.h"
#include "engine/ledger_engine.h"
#include "foundation/ledger_durable.h"
#include "foundation/ledger_log.h"
#include "query/ledger_index_builder.h"
#include "query/ledger_index_manager.h"
#include "query/ledger_query_state.h"

namespace {

constexpr const char* COMPONENT = "storage";
constexpr uint32_t DRAIN_WAIT_MS = 1000;

// Steps 2 to 6 of a publish, with the gate held: 0 published at *stamp, 1 not, -1 failed.
int publish_gated(LedgerEngine* engine, uint64_t seq, uint64_t* stamp) {
  CheckpointReclaimCounters& c = *engine->reclaim;
  uint64_t s = seq;
  if (engine_query_emit_active(engine) != 0) {
    if (engine->config.query_emit_interval_us == 0) engine_query_emit_drain(engine);
    uint64_t emitted = engine_query_emit_cursor(engine);
    if (emitted < s) {
      ledger_log_message(LOG_LEVEL_INFO, COMPONENT, "index_checkpoint_bounded",
                         "[checkpoint] query-index checkpoint stamped at seq=%llu, the query emitter's position, not "
                         "snapshot_seq=%llu: the indexes do not cover above it yet, and recovery replays everything "
                         "above the stamp\n",
                         (unsigned long long)emitted, (unsigned long long)s);
      s = emitted;
    }
  }
  if (s == 0) return 1;
  if (ledger_index_builder_wait_drained(ledger_index_builder_of(engine), DRAIN_WAIT_MS) == 0) {
    c.qidx_skipped_indexer_behind.fetch_add(1);
    ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "index_checkpoint_indexer_behind",
                       "[checkpoint] query-index checkpoint NOT published at seq=%llu: the async indexer did not "
                       "catch up, so the indexes do not cover the stamp yet\n",
                       (unsigned long long)s);
    return 1;
  }
  if (ledger_query_state_index_complete(engine) == 0) {
    c.qidx_skipped_incomplete.fetch_add(1);
    ledger_log_message(LOG_LEVEL_INFO, COMPONENT, "index_checkpoint_skipped_incomplete",
                       "[checkpoint] query-index checkpoint NOT published at seq=%llu: the index became incomplete "
                       "while it was being brought up to date\n",
                       (unsigned long long)s);
    return 1;
  }
  if (ledger_index_manager_checkpoint_query_indexes(engine, s) != 0) return -1;
  if (engine->config.disable_query_index_checkpoints == 0) {
    QueryIndexDiskSet disk{};
    ledger_index_manager_disk_set(engine, &disk);
    if (disk.same_lineage == 0 || disk.seq < s) {
      ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "index_checkpoint_not_on_disk",
                         "[checkpoint] query-index checkpoint at seq=%llu reported published, but the set on disk is "
                         "not this index's through it (disk seq=%llu, %s lineage); treated as not published\n",
                         (unsigned long long)s, (unsigned long long)disk.seq,
                         disk.same_lineage == 0 ? "older" : "same");
      return 1;
    }
  }
  *stamp = s;
  return 0;
}

}  // namespace

int query_index_checkpoint_publish(LedgerEngine* engine, uint64_t seq, uint64_t* out_seq) {
  if (out_seq != nullptr) *out_seq = 0;
  if (engine == nullptr) return 1;
  int token = ledger_index_builder_publish_tryenter(ledger_index_builder_of(engine));
  if (token < 0) {
    engine->reclaim->qidx_skipped_rebuilding.fetch_add(1);
    ledger_log_message(LOG_LEVEL_INFO, COMPONENT, "index_checkpoint_skipped_rebuilding",
                       "[checkpoint] query-index checkpoint NOT published at seq=%llu: a query-index rebuild is "
                       "running; the next checkpoint publishes once it completes\n",
                       (unsigned long long)seq);
    return 1;
  }
  uint64_t stamp = 0;
  int rc = publish_gated(engine, seq, &stamp);
  ledger_index_builder_publish_exit(ledger_index_builder_of(engine), token);
  if (rc == 0 && out_seq != nullptr) *out_seq = stamp;
  return rc;
}

int engine_publish_query_index_checkpoint(LedgerEngine* engine, uint64_t snapshot_seq, uint64_t* out_seq) {
  if (out_seq != nullptr) *out_seq = 0;
  if (engine == nullptr || snapshot_seq == 0) return 1;
  return query_index_checkpoint_publish(engine, snapshot_seq, out_seq);
}

namespace {

// Removes the set under dir and syncs dir/indexes: 0, -1, or the sync's result; a missing directory is fine.
int retire_in(const char* dir) {
  if (ledger_index_manager_remove_query_checkpoints(dir) != 0) return -1;
  char path[PATH_MAX];
  int n = snprintf(path, sizeof(path), "%s/indexes", dir);
  if (n < 0 || size_t(n) >= sizeof(path)) return -1;
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? 0 : -1;
  int rc = ledger_sync_fd(fd, LEDGER_SYNC_FSYNC);
  close(fd);
  return rc;
}

}  // namespace

int install_retire_query_checkpoints(LedgerEngine* engine) {
  if (engine == nullptr) return -1;
  // The index manager keeps the set under the meta directory (else the data directory); a set under the snapshot
  // directory, where one is configured apart, is retired too, so no old set survives the install either way.
  const char* index_dir = engine_account_store_dir(engine);
  int rc = retire_in(index_dir);
  const char* snapshot_dir =
      engine->config.snapshot_dir[0] != 0 ? engine->config.snapshot_dir : engine->config.data_dir;
  if (rc == 0 && strcmp(snapshot_dir, index_dir) != 0) rc = retire_in(snapshot_dir);
  // The cached chain named the removed files: the next checkpoint writes bases.
  ledger_index_manager_forget_cache(engine);
  return rc;
}
