// The committed-WAL checkpoint (see ledger_ckpt_committed.h).
#include "checkpoint/ledger_ckpt_committed.h"

#include "cluster/ledger_cluster.h"
#include "engine/ledger_engine.h"
#include "wal/wal.h"

void checkpoint_pick_target(LedgerEngine* engine, uint64_t* out_seq, uint64_t* out_term) {
  uint64_t seq = 0, term = 0;
  if (engine != nullptr) {
    ClusterState* cluster = engine->runtime.cluster;
    seq = cluster_committed_apply_index(cluster, &term);
    bool alone = engine->config.peer_count == 0 && cluster_current_voter_count(cluster) < 2;
    if (alone) {
      uint64_t published = engine->published_batch_seq.load();
      if (published > seq) {
        seq = published;
        term = 0;
        WalState* wal = engine->wal;
        uint64_t last = wal != nullptr ? wal_lane_last_written_seq(wal, 0) : 0;
        if (last != 0 && wal_fetch_term(wal, 0, last, &term) != 0) term = 0;
      }
      if (seq == 0) seq = cluster_commit_index_term(cluster, &term);
    }
  }
  if (out_seq != nullptr) *out_seq = seq;
  if (out_term != nullptr) *out_term = term;
}
