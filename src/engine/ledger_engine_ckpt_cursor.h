// The checkpoint cursors (the last completed snapshot and the retained fallback generation), the checkpoint mutex
// and the reclaim timer's export-hold gauges: the core holds them because metrics, retention and boot read them.
// Invariant: a cursor's lanes are stored before its seq, so a reader that sees the seq sees its lanes.
#pragma once

#include <stdint.h>

#include <atomic>
#include <mutex>

struct LedgerEngine;

constexpr uint32_t RECLAIM_LANES = 16;

// Part of the engine record as `ckpt`; zero at engine creation (no snapshot, no fallback generation).
struct EngineCheckpointCursor {
  // The engine's checkpoint mutex: the snapshot publishes, the committed-log checkpoint publish, the reclaim step
  // and an install window hold it, so a reclaim never reads a half-published cursor.
  std::mutex checkpoint_mutex;
  // The last completed snapshot: seq, term, and the per-lane positions it covers.
  std::atomic<uint64_t> snapshot_index{0};
  std::atomic<uint64_t> snapshot_term{0};
  std::atomic<uint64_t> snapshot_lane_seqs[RECLAIM_LANES] = {};
  // The retained previous generation a boot may fall back to (0 = none, 1 = hold everything) and its lanes.
  std::atomic<uint64_t> fallback_seq{0};
  std::atomic<uint64_t> fallback_lane_seqs[RECLAIM_LANES] = {};
  // The snapshot writer's last floor for lane 0 (what held it and its passes are checkpoint's reclaim counters).
  std::atomic<uint64_t> reclaim_floor{0};
  // Replicated export hold gauges and the ring-pressure counters.
  std::atomic<uint64_t> export_hold_pipelines{0};
  std::atomic<uint64_t> export_hold_seq{0};
  std::atomic<uint8_t> export_hold_unservable{0};  // the hold lies below the retained log
  std::atomic<uint64_t> export_hold_max_batches_releases{0};
  std::atomic<uint64_t> export_hold_ring_releases{0};
  std::atomic<uint64_t> export_lease_ring_releases{0};
  // Ring-pressure episodes (they only govern logging): local lease, replicated hold.
  std::atomic<uint8_t> lease_ring_latch{0};
  std::atomic<uint8_t> hold_ring_latch{0};
};

// Publishing the cursors (the checkpoint writers, with the checkpoint mutex held). The lanes are stored before the
// seq, so a reader that sees the seq sees its lanes. A null lane array stores zeros.
void engine_snapshot_cursor_publish(LedgerEngine* engine, uint64_t seq, uint64_t term,
                                    const uint64_t lane_seqs[RECLAIM_LANES]);
uint64_t engine_snapshot_index(const LedgerEngine* engine);
void engine_fallback_generation_set(LedgerEngine* engine, uint64_t seq, const uint64_t lane_seqs[RECLAIM_LANES]);
