// Publishing and reading the checkpoint cursors the engine record holds.
#include "engine/ledger_engine_ckpt_cursor.h"

#include "cluster/ledger_cluster.h"
#include "engine/ledger_engine.h"

void engine_snapshot_cursor_publish(LedgerEngine* engine, uint64_t seq, uint64_t term,
                                    const uint64_t lane_seqs[RECLAIM_LANES]) {
  if (engine == nullptr) return;
  EngineCheckpointCursor& c = engine->ckpt;
  for (uint32_t i = 0; i < RECLAIM_LANES; i++)
    c.snapshot_lane_seqs[i].store(lane_seqs != nullptr ? lane_seqs[i] : 0);
  c.snapshot_term.store(term);
  c.snapshot_index.store(seq);
  // Replication decides from the cluster's copy whether a follower needs the snapshot instead of the log.
  cluster_note_snapshot_position(engine->runtime.cluster, seq, term);
}

uint64_t engine_snapshot_index(const LedgerEngine* engine) {
  return engine != nullptr ? engine->ckpt.snapshot_index.load() : 0;
}

void engine_fallback_generation_set(LedgerEngine* engine, uint64_t seq, const uint64_t lane_seqs[RECLAIM_LANES]) {
  if (engine == nullptr) return;
  EngineCheckpointCursor& c = engine->ckpt;
  // The seq goes last and is cleared first, so a reader never pairs a new seq with old lanes.
  c.fallback_seq.store(0);
  for (uint32_t i = 0; i < RECLAIM_LANES; i++)
    c.fallback_lane_seqs[i].store(lane_seqs != nullptr ? lane_seqs[i] : 0);
  c.fallback_seq.store(seq);
}
