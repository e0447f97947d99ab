// Quorum wait and commit tracking: the per-lane and global positions, the quorum wait, commit persistence.
// TODO: placeholder bodies moved here; the quorum wait and the positions land with log replication.
#include "cluster/ledger_cluster.h"
#include "cluster/ledger_cluster_internal.h"
#include "foundation/ledger_status.h"

#include <pthread.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <mutex>

uint64_t cluster_commit_index(ClusterState*) { return 0; }
uint64_t cluster_committed_apply_index(ClusterState*, uint64_t* out_term) {
  if (out_term != nullptr) *out_term = 0;
  return 0;
}
uint64_t cluster_commit_index_term(ClusterState*, uint64_t* out_term) {
  if (out_term != nullptr) *out_term = 0;
  return 0;
}
void cluster_snapshot_cache_invalidate(ClusterState*) {}
uint64_t cluster_last_applied_index(ClusterState*) { return 0; }
uint64_t cluster_lane_commit_position(ClusterState*, uint32_t) { return 0; }
uint64_t cluster_lane_apply_cursor(ClusterState*, uint32_t) { return 0; }
void cluster_apply_entry(ClusterState*, uint32_t, uint64_t, uint64_t, uint64_t, uint64_t) {}

int cluster_recover_seed_leader_committed_per_lane(ClusterState*, const uint64_t*, int) { return 0; }
void cluster_recover_positions(ClusterState*, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {}
void cluster_recover_lane_position(ClusterState*, uint32_t, uint64_t, uint64_t) {}

void cluster_mark_committed(ClusterState*, uint32_t, uint64_t, uint64_t, uint32_t) {}

uint32_t cluster_replicate_batch(ClusterState* cluster, LedgerEngine*, const uint8_t*, uint32_t, uint64_t) {
  return cluster_has_peers(cluster) ? uint32_t(ERR_QUORUM_TIMEOUT) : 0u;
}

uint64_t cluster_lane_snapshot_base(ClusterState*, uint32_t) { return 0; }
uint64_t cluster_snapshot_base(ClusterState*) { return 0; }

void cluster_commit_state_init(ClusterState* c) {
  pthread_mutex_init(&c->repl_mutex, nullptr);
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&c->repl_cond, &attr);
  pthread_condattr_destroy(&attr);
}

void cluster_commit_state_destroy(ClusterState* c) {
  pthread_cond_destroy(&c->repl_cond);
  pthread_mutex_destroy(&c->repl_mutex);
}

void cluster_repl_ack_bump(ClusterState* c) {
  if (c == nullptr) return;
  pthread_mutex_lock(&c->repl_mutex);
  c->ack_generation.fetch_add(1);
  pthread_cond_broadcast(&c->repl_cond);
  pthread_mutex_unlock(&c->repl_mutex);
}

// First bodies: the signatures the other replication pieces call; the quorum wait and positions follow.
namespace {
thread_local uint32_t tl_failure_kind = 0;  // per thread by design: each waiter reads its own last outcome
}
uint32_t cluster_replicate_failure_kind(void) { return tl_failure_kind; }
void cluster_replicate_failure_kind_clear(void) { tl_failure_kind = 0; }
uint32_t cluster_replicate_batch_seq(ClusterState* cluster, LedgerEngine*, uint32_t, uint64_t, uint64_t) {
  tl_failure_kind = 0;
  return cluster_has_peers(cluster) ? uint32_t(ERR_QUORUM_TIMEOUT) : 0u;
}
uint32_t cluster_replicate_request(ClusterState*, LedgerEngine*, uint32_t, uint64_t, uint64_t) { return ERR_CONFIG; }
void cluster_quorum_tally_begin_locked(ClusterState*, ClusterQuorumTally* tally) { *tally = ClusterQuorumTally{}; }
int cluster_quorum_add_ack_locked(ClusterState*, ClusterQuorumTally*, uint32_t, uint8_t*, uint8_t*, uint64_t) {
  return 0;
}
int cluster_quorum_tally_reached(const ClusterQuorumTally* t) {
  return t->old_acks >= t->need_old && t->new_acks >= t->need_new;
}
void cluster_on_quorum_ack(ClusterState*, uint32_t, uint64_t, uint64_t, uint32_t) {}
void cluster_commit_persist_after_store(ClusterState*, uint32_t, uint64_t, uint32_t, uint64_t) {}
void cluster_store_commit_lane(ClusterState*, uint32_t, uint64_t, uint64_t) {}
void cluster_store_apply_lane(ClusterState*, uint32_t, uint64_t, uint64_t) {}
uint64_t cluster_applied_index_term(ClusterState*, uint64_t* out_term) {
  if (out_term != nullptr) *out_term = 0;
  return 0;
}
uint64_t cluster_stable_index(ClusterState*, uint64_t* out_term) {
  if (out_term != nullptr) *out_term = 0;
  return 0;
}
uint64_t cluster_lane_committed_high_water(ClusterState*, uint32_t) { return 0; }
int cluster_lane_committed_seeded(ClusterState*) { return 0; }
void cluster_sim_set_replicate_order(ClusterState* c, ClusterSimReplicateOrderFn fn, void* ctx) {
  if (c == nullptr) return;
  c->sim_replicate_order = fn;
  c->sim_replicate_order_ctx = ctx;
}
uint32_t cluster_sim_replicate_batch(ClusterState* cluster, LedgerEngine* engine, uint32_t lane, uint64_t seq,
                                     uint64_t term) {
  return cluster_replicate_batch_seq(cluster, engine, lane, seq, term);
}
void cluster_commit_counters(ClusterState*, ClusterCommitCounters* out) {
  if (out != nullptr) *out = ClusterCommitCounters{};
}
