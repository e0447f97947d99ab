// WAL reclaim floors: the caps every local reader of the log puts on them, what the reclaim timer and the snapshot
// writer count beside the checkpoint cursors the engine holds (engine/ledger_engine_ckpt_cursor.h), and the
// snapshot writer's own pass behind the pair it published (its floor and what held it).
// Invariant: a cap only ever lowers a floor; a floor never passes the last completed snapshot, an unapplied frame
// still in the log, the emitter's cursor, the coverage indexer's proof, a held export or the fallback generation.
// Callers: the reclaim timer (engine_wal_reclaim_step), the checkpoint writers, snapshot install and boot recovery.
#pragma once

#include <stdint.h>

#include <atomic>

#include "engine/ledger_engine_ckpt_cursor.h"

struct LedgerEngine;

// What held the snapshot writer's lane-0 floor below what the peers and the snapshot allowed.
constexpr uint32_t RECLAIM_HOLDER_NONE = 0;
constexpr uint32_t RECLAIM_HOLDER_QUERY_EMIT = 1;
constexpr uint32_t RECLAIM_HOLDER_DEDUP_INDEX = 2;
constexpr uint32_t RECLAIM_HOLDER_EXPORT = 3;
constexpr uint32_t RECLAIM_HOLDER_FALLBACK = 4;
constexpr uint32_t RECLAIM_HOLDER_PEER = 5;
constexpr uint32_t RECLAIM_HOLDER_BOUNDARY = 6;

// The engine's `reclaim`, attached zeroed by the open. The cursors, the checkpoint mutex and the
// export-hold gauges the core reads are the engine's `ckpt` (EngineCheckpointCursor).
struct CheckpointReclaimCounters {
  // What held the snapshot writer's last lane-0 floor (RECLAIM_HOLDER_*) and its passes.
  std::atomic<uint32_t> reclaim_holder{0};
  std::atomic<uint64_t> reclaim_passes{0};
  // The reclaim timer's outputs.
  std::atomic<uint64_t> timer_floor{0};     // lane 0's floor of the last pass that freed
  std::atomic<uint64_t> timer_reclaims{0};  // passes that freed below a non-zero floor
  std::atomic<uint64_t> applied_hole_misses{0};
  std::atomic<uint64_t> export_hold_released{0};  // replicated export pipelines released by the last pass
  // Query-index checkpoint publishes skipped: a rebuild held the gate, the indexer lagged, the index went
  // incomplete.
  std::atomic<uint64_t> qidx_skipped_rebuilding{0};
  std::atomic<uint64_t> qidx_skipped_indexer_behind{0};
  std::atomic<uint64_t> qidx_skipped_incomplete{0};
};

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
