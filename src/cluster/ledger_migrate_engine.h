// What the warm join reads and does of the engine that runs it, and what the history digest and page serving read
// of it. The engine sits above this folder, so it hands them these views (defined above it) rather than its record.
#pragma once

#include <stdint.h>

#include <atomic>

struct ClusterState;
struct LedgerEngine;
struct MigFrameEntry;
struct NodeConfig;
struct SegmentDirectory;
struct TxnSegmentRecord;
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

// The history serving's view: positions are read once, when the view is made; the floor is read again after a walk.
struct HistoryServeEngineView {
  SegmentDirectory* segments;  // null: no history
  uint8_t multi_lane;          // the log has two or more lanes
  uint64_t applied_position;   // the highest frame applied
  uint64_t applied_watermark;  // every frame at or below it is applied
  uint64_t lowest_missing;     // the lowest seq still missing while later frames were applied; 0 none
  // The history floor: history at or below it is gone (purged, or below the retention floor).
  uint64_t (*history_floor)(LedgerEngine* engine);
  // 1 when an install record gap intersects (lo, hi].
  int (*record_gap_hits)(LedgerEngine* engine, uint64_t lo, uint64_t hi);
  // Null when the query emitter does not run: makes it emit through seq, and its emitted-through position.
  void (*emit_drain_through)(LedgerEngine* engine, uint64_t seq);
  uint64_t (*emit_cursor)(LedgerEngine* engine);
  // Non-zero when the install-hidden set hides the record in (segment id, slot).
  uint8_t (*hidden_kind)(LedgerEngine* engine, uint64_t segment_id, uint32_t slot, const TxnSegmentRecord* record);
};

// The view of engine (every member null or 0 for a null engine).
HistoryServeEngineView history_serve_engine_view(LedgerEngine* engine);
// Test hook: while set, answers for history_serve_engine_view. Unset in production.
extern HistoryServeEngineView (*history_serve_engine_view_test_hook)(LedgerEngine* engine);
