// What the warm join reads and does of the engine that runs it. The engine sits above this folder, so it hands the
// join this view (defined with the engine) rather than its record.
#pragma once

#include <stdint.h>

#include <atomic>

struct ClusterState;
struct LedgerEngine;
struct MigFrameEntry;
struct NodeConfig;
struct WalState;

struct MigJoinEngineView {
  const NodeConfig* config;  // TLS client settings, the peer_<n> addresses, storage encryption
  ClusterState* cluster;     // the peer table and this node's id (null: no peers)
  WalState* wal;
  uint64_t loaded_log_position;
  // Published for the metrics snapshot; the join-running flag admits one join of the engine at a time.
  std::atomic<uint64_t>* verified_coverage;
  std::atomic<uint8_t>* caught_up;
  std::atomic<uint8_t>* join_running;
  // Applies one frame as the committed-frame apply would, under the apply lock held for writing; 0 or -1.
  int (*apply)(LedgerEngine* engine, const MigFrameEntry* entry, const uint8_t* payload);
};

// The view of engine (every member null or 0 for a null engine).
MigJoinEngineView mig_join_engine_view(LedgerEngine* engine);
// Test hook: while set, answers for mig_join_engine_view. Unset in production.
extern MigJoinEngineView (*mig_join_engine_view_test_hook)(LedgerEngine* engine);
