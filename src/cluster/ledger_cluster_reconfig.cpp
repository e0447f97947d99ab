// The reconfiguration gate: one membership change at a time, configuration seq minting, the strict check.
#include "cluster/ledger_cluster.h"
#include "cluster/ledger_cluster_internal.h"

#include <stdio.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "foundation/ledger_status.h"

// TODO(placeholder): the gate lands here.
namespace {
std::atomic<int> g_test_strict_allow{0};
}  // namespace

int cluster_config_change_try_begin(ClusterState* cluster) {
  uint32_t free_flag = 0;
  return cluster != nullptr && cluster->config_change_flag.compare_exchange_strong(free_flag, 1) ? 1 : 0;
}

int cluster_config_change_begin(ClusterState* cluster, uint32_t timeout_ms) {
  if (cluster == nullptr) return 0;
  uint64_t deadline_ns = ledger_mono_ns() + uint64_t(timeout_ms) * 1000000u;
  for (;;) {
    if (cluster_config_change_try_begin(cluster)) return 1;
    if (ledger_mono_ns() >= deadline_ns) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void cluster_config_change_end(ClusterState* cluster) {
  if (cluster != nullptr) cluster->config_change_flag.store(0);
}

uint64_t cluster_mint_config_seq(ClusterState*) { return 0; }
uint64_t cluster_mint_config_seq_locked(ClusterState*) { return 0; }

int cluster_strict_reconfig_check(ClusterState*, const ClusterConfig*, const ClusterConfig*, const char* what,
                                  char* message, size_t message_size) {
  if (message != nullptr && message_size > 0) message[0] = 0;
  if (g_test_strict_allow.load() != 0) return 0;
  if (message != nullptr && message_size > 0)
    snprintf(message, message_size, "%s refused: this node has no cluster peers, so no proposed voter is live",
             what != nullptr ? what : "reconfig");
  return 1;
}

void cluster_test_set_strict_reconfig_allow(int allow) { g_test_strict_allow.store(allow != 0 ? 1 : 0); }
