// Vote granting: the pre-vote and vote answers, the vote fence, log freshness, abstention and the step-down.
#include "cluster/ledger_cluster.h"
#include "cluster/ledger_cluster_internal.h"

#include "wal/wal.h"

// TODO(placeholder): the vote decisions land here.
void cluster_handle_pre_vote_request(ClusterState*, const uint8_t*) {}
void cluster_handle_vote_request(ClusterState*, const uint8_t*) {}
int cluster_vote_fenced_locked(ClusterState*, uint64_t) { return 0; }
void cluster_local_log_freshness(ClusterState*, uint64_t* index, uint64_t* term, int) {
  if (index != nullptr) *index = 0;
  if (term != nullptr) *term = 0;
}
int cluster_vote_abstaining(ClusterState*) { return 0; }
void cluster_vote_abstain_recheck(ClusterState*) {}
void cluster_recover_synced_lost(ClusterState*, uint64_t) {}
void cluster_become_follower_locked_inner(ClusterState* c, uint64_t term, uint32_t leader, const char*) {
  wal_set_local_open_term(c->wal, 0);
  c->current_term.store(term);
  c->role.store(RAFT_ROLE_FOLLOWER);
  c->leader_id.store(leader);
}
void cluster_stepdown_locked(ClusterState* c) {
  if (c == nullptr) return;
  uint64_t term = c->current_term.load();
  wal_set_local_open_term(c->wal, 0);
  wal_close_local_terms_through(c->wal, term);
  c->role.store(RAFT_ROLE_FOLLOWER);
  c->leader_id.store(0);
  pthread_cond_broadcast(&c->election_cond);
}
void cluster_metrics_fill_votes(ClusterState*, ClusterMetrics*) {}
