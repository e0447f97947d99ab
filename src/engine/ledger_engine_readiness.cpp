// This node's readiness verdict, as the cluster-status request and the metrics give it: the engine's own reasons
// first (it halted, its settle order degraded, its WAL is latched unhealthy, its control account diverged, a disk
// fell below its free-space reserve), then the cluster's verdict.
// Invariant: a node whose new transfers would be refused for its own state never answers ready.
// Callers: the server's cluster-status request and the engine metrics; nothing here takes a lock.
#include "cluster/ledger_cluster.h"
#include "engine/ledger_engine.h"
#include "foundation/ledger_status.h"
#include "wal/wal.h"

int engine_node_readiness(LedgerEngine* engine, uint32_t* reason, uint32_t* detail) {
  uint32_t why = NODE_READY;
  uint32_t more = 0;
  uint32_t wal_status = 0;
  if (engine == nullptr) return cluster_get_readiness(nullptr, reason);
  if (engine_halted(engine) != 0) {
    why = NODE_READY_ENGINE_HALTED;
  } else if (engine->write.settle_degraded.load(std::memory_order_acquire) != 0) {
    why = NODE_READY_SETTLE_ORDER_DEGRADED;
  } else if (engine->wal != nullptr && engine->wal_opened.load() != 0 &&
             wal_health_fault(engine->wal, &wal_status, nullptr, 0) == 1 && wal_status != ERR_QUORUM_TIMEOUT) {
    // A latched quorum failure is the cluster's to judge; any other latch refuses every write here.
    why = NODE_READY_WAL_FAILED;
    more = wal_status != 0 ? wal_status : uint32_t(ERR_DISK_WRITE);
  } else if (engine->latches.control_account_diverged.load() != 0) {
    why = NODE_READY_CONTROL_ACCOUNT_DIVERGED;
  } else if (ledger_disk_guard_low(&engine->write.admission.disk_guard) != 0) {
    why = NODE_READY_DISK_RESERVE;
  }
  if (detail != nullptr) *detail = more;
  if (why != NODE_READY) {
    if (reason != nullptr) *reason = why;
    return 0;
  }
  return cluster_get_readiness(engine->runtime.cluster, reason);
}
