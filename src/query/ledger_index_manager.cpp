// The least query-index checkpoint manager: the switched-off case, the empty set's stamp, and the test seam.
// Invariant: nothing is reported written that is not on disk (the empty set holds nothing); with no chain files
// there is never a set to load.
// Callers: the query-index checkpoint publish and its retirement.
#include "query/ledger_index_manager.h"

#include <atomic>
#include <mutex>

#include "engine/ledger_engine.h"

namespace {
std::mutex g_hook_mutex;
QueryIndexCheckpointTestHook* g_hook = nullptr;
QueryIndexDiskSet g_hook_disk{};
}  // namespace

void ledger_index_manager_test_set_hook(QueryIndexCheckpointTestHook* hook) {
  std::lock_guard<std::mutex> hold(g_hook_mutex);
  g_hook = hook;
  g_hook_disk = QueryIndexDiskSet{};
}

int ledger_index_manager_checkpoint_query_indexes(LedgerEngine* engine, uint64_t seq) {
  if (engine == nullptr || seq == 0) return -1;
  {
    std::lock_guard<std::mutex> hold(g_hook_mutex);
    if (g_hook != nullptr && g_hook->enabled != 0) {
      g_hook->last_seq = seq;
      g_hook->calls++;
      if (g_hook->rc == 0) {
        g_hook_disk.seq = seq > g_hook->disk_lag ? seq - g_hook->disk_lag : 0;
        g_hook_disk.same_lineage = g_hook->same_lineage;
      }
      return g_hook->rc;
    }
  }
  if (engine->config.disable_query_index_checkpoints != 0) return 0;
  // TODO: the chain writer lands with the query indexes. Until then no index holds anything, so the set is empty
  // and stands written at any seq: record it as the set on disk, which is all a checkpoint of nothing does.
  engine->query.checkpoint_seq.store(seq);
  return 0;
}

int ledger_index_manager_remove_query_checkpoints(const char* dir) {
  if (dir == nullptr) return -1;
  // TODO: the chain files and manifest land with the query indexes; none are ever written before then.
  return 0;
}

int ledger_index_manager_load_query_indexes(LedgerEngine* engine, uint64_t* out_seq) {
  (void)engine;
  if (out_seq != nullptr) *out_seq = 0;
  return -1;
}

void ledger_index_manager_disk_set(LedgerEngine* engine, QueryIndexDiskSet* out) {
  if (out == nullptr) return;
  std::lock_guard<std::mutex> hold(g_hook_mutex);
  if (g_hook != nullptr && g_hook->enabled != 0) {
    *out = g_hook_disk;
    return;
  }
  *out = QueryIndexDiskSet{engine != nullptr ? engine->query.checkpoint_seq.load() : 0, 1};
}
