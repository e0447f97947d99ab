// WAL reclaim floors: the checkpoint cursors they start from (the last completed snapshot and the retained
// fallback generation, published by the checkpoint writers), the caps every local reader of the log puts on them,
// what the reclaim timer keeps (its last floor, pass count, export-hold gauges and ring-pressure latches), and the
// snapshot writer's own pass behind the pair it published (its floor and what held it).
// Invariant: a cap only ever lowers a floor; a floor never passes the last completed snapshot, an unapplied frame
// still in the log, the emitter's cursor, the coverage indexer's proof, a held export or the fallback generation.
// Callers: the reclaim timer (engine_wal_reclaim_step), the checkpoint writers, snapshot install and boot recovery.
#pragma once

#include <stdint.h>

#include <atomic>
#include <mutex>

struct LedgerEngine;

constexpr uint32_t RECLAIM_LANES = 16;

// What held the snapshot writer's lane-0 floor below what the peers and the snapshot allowed.
constexpr uint32_t RECLAIM_HOLDER_NONE = 0;
constexpr uint32_t RECLAIM_HOLDER_QUERY_EMIT = 1;
constexpr uint32_t RECLAIM_HOLDER_DEDUP_INDEX = 2;
constexpr uint32_t RECLAIM_HOLDER_EXPORT = 3;
constexpr uint32_t RECLAIM_HOLDER_FALLBACK = 4;
constexpr uint32_t RECLAIM_HOLDER_PEER = 5;
constexpr uint32_t RECLAIM_HOLDER_BOUNDARY = 6;

// Part of the engine record as `ckpt`; zero at engine creation (no snapshot, no fallback generation).
struct CheckpointCursorState {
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
  // The snapshot writer's last floor for lane 0, what held it (RECLAIM_HOLDER_*) and its passes.
  std::atomic<uint64_t> reclaim_floor{0};
  std::atomic<uint32_t> reclaim_holder{0};
  std::atomic<uint64_t> reclaim_passes{0};
  // The reclaim timer's outputs.
  std::atomic<uint64_t> timer_floor{0};     // lane 0's floor of the last pass that freed
  std::atomic<uint64_t> timer_reclaims{0};  // passes that freed below a non-zero floor
  std::atomic<uint64_t> applied_hole_misses{0};
  // Replicated export hold gauges and the ring-pressure counters.
  std::atomic<uint64_t> export_hold_pipelines{0};
  std::atomic<uint64_t> export_hold_seq{0};
  std::atomic<uint8_t> export_hold_unservable{0};  // the hold lies below the retained log
  std::atomic<uint64_t> export_hold_released{0};   // pipelines released by the last pass
  std::atomic<uint64_t> export_hold_max_batches_releases{0};
  std::atomic<uint64_t> export_hold_ring_releases{0};
  std::atomic<uint64_t> export_lease_ring_releases{0};
  // Ring-pressure episodes (they only govern logging): local lease, replicated hold.
  std::atomic<uint8_t> lease_ring_latch{0};
  std::atomic<uint8_t> hold_ring_latch{0};
  // Query-index checkpoint publishes skipped: a rebuild held the gate, the indexer lagged, the index went
  // incomplete.
  std::atomic<uint64_t> qidx_skipped_rebuilding{0};
  std::atomic<uint64_t> qidx_skipped_indexer_behind{0};
  std::atomic<uint64_t> qidx_skipped_incomplete{0};
};

// Publishing the cursors (the checkpoint writers, with the checkpoint mutex held). The lanes are stored before the
// seq, so a reader that sees the seq sees its lanes. A null lane array stores zeros.
void engine_snapshot_cursor_publish(LedgerEngine* engine, uint64_t seq, uint64_t term,
                                    const uint64_t lane_seqs[RECLAIM_LANES]);
uint64_t engine_snapshot_index(const LedgerEngine* engine);
void engine_fallback_generation_set(LedgerEngine* engine, uint64_t seq, const uint64_t lane_seqs[RECLAIM_LANES]);

// The caps (Floors: 16 entries, lowered in place; only the first wal_lane_count matter).
void engine_cap_reclaim_at_applied_watermark(LedgerEngine* engine, uint64_t floors[RECLAIM_LANES]);
void cap_reclaim_at_query_emit_watermark(LedgerEngine* engine, uint64_t floors[RECLAIM_LANES]);
void cap_reclaim_at_dedup_index_watermark(LedgerEngine* engine, uint64_t floors[RECLAIM_LANES]);
void cap_reclaim_at_local_export_lease(LedgerEngine* engine, uint64_t floors[RECLAIM_LANES]);
void cap_reclaim_at_replicated_export_hold(LedgerEngine* engine, uint64_t floors[RECLAIM_LANES]);
// The local lease cap, then the replicated hold cap.
void engine_cap_reclaim_at_export_lease(LedgerEngine* engine, uint64_t floors[RECLAIM_LANES]);
void engine_clamp_reclaim_to_fallback_generation(LedgerEngine* engine, uint64_t floors[RECLAIM_LANES],
                                                 uint64_t fallback_seq,
                                                 const uint64_t fallback_lane_seqs[RECLAIM_LANES]);

// The snapshot writer's reclaim behind the pair it just published at seq (lane positions lane_seqs over lanes
// lanes): the peers' floors (raised to the snapshot on a node alone), every cap, then the snapshot boundary; stores
// the floor and its holder, says what holds the log, and frees segments only when the partition index was published.
void engine_snapshot_reclaim_pass(LedgerEngine* engine, uint64_t seq, const uint64_t lane_seqs[RECLAIM_LANES],
                                  uint32_t lanes, bool pidx_published);

// Which writer runs the pass: it names the pass in the log lines and in the WAL's reclaim reason.
enum class ReclaimWriter : uint8_t { LIVE_SNAPSHOT, MIRROR_ARTIFACTS };

// What differs between the writers' passes.
struct SnapshotReclaimOptions {
  ReclaimWriter writer = ReclaimWriter::LIVE_SNAPSHOT;
  // The mirror's pass also holds the log above an apply hole the live engine can still repair from it.
  bool cap_applied_watermark = false;
  // Clamp at this fallback generation instead of the one published on the engine (the mirror moves the engine's
  // fallback only after its pass).
  bool fallback_given = false;
  uint64_t fallback_seq = 0;
  const uint64_t* fallback_lane_seqs = nullptr;  // RECLAIM_LANES entries, or null (zeros)
  bool pidx_published = true;
};

// The same pass with the writer's options.
void engine_snapshot_reclaim_pass_ex(LedgerEngine* engine, uint64_t seq, const uint64_t lane_seqs[RECLAIM_LANES],
                                     uint32_t lanes, const SnapshotReclaimOptions& options);
