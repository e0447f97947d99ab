// Stands an engine's cluster state where the election code leaves it, for the scope: leader or follower of a term,
// with peer entries (in the peer table only, so the membership and its quorums stay this node's) and the leader's
// barrier applied or pending. The code under test then reads a real clustered state; the scope puts back what it
// changed, so the engine shuts down as the node alone it was opened as.
#pragma once

#include <stdint.h>

#include "cluster/ledger_cluster.h"
#include "foundation/ledger_clock.h"

namespace test_support {

class ClusterRoleScope {
 public:
  // peers entries get node ids from 2 up (skipping this node's); a follower follows the first of them.
  ClusterRoleScope(ClusterState* cluster, RaftRole role, uint64_t term, uint32_t peers, bool barrier_applied = true)
      : c_(cluster) {
    cluster_config_lock(c_);
    saved_role_ = c_->role.load();
    saved_leader_ = c_->leader_id.load();
    saved_term_ = c_->current_term.load();
    saved_commit_term_ = c_->commit_term.load();
    saved_peer_count_ = c_->peer_count;
    saved_contact_ms_ = c_->last_leader_contact_ms;
    saved_start_ms_ = c_->leadership_start_ms;
    uint32_t next_id = 2;
    uint32_t first_peer = 0;
    for (uint32_t i = 0; i < peers && c_->peer_count < LEDGER_MAX_NODES; i++) {
      if (next_id == c_->node_id) next_id++;
      ClusterPeer& p = c_->peers[c_->peer_count++];
      p.node_id = next_id++;
      p.role = CLUSTER_ROLE_VOTER;
      p.removed = 0;
      if (first_peer == 0) first_peer = p.node_id;
    }
    uint64_t now = ledger_now_ms();
    c_->current_term.store(term);
    c_->role.store(role);
    if (role == RAFT_ROLE_LEADER) {
      c_->leader_id.store(c_->node_id);
      c_->leadership_start_ms = now;
      c_->barrier_seq.store(0);
      c_->barrier_term.store(barrier_applied ? 0 : term);
      if (barrier_applied) c_->commit_term.store(term);
    } else {
      c_->leader_id.store(first_peer);
      c_->last_leader_contact_ms = now;
      c_->barrier_term.store(0);
    }
    cluster_config_unlock(c_);
  }
  ~ClusterRoleScope() {
    cluster_config_lock(c_);
    for (uint32_t i = saved_peer_count_; i < c_->peer_count && i < LEDGER_MAX_NODES; i++) {
      ClusterPeer& p = c_->peers[i];
      p.node_id = 0;
      p.role = 0;
    }
    c_->peer_count = saved_peer_count_;
    c_->role.store(saved_role_);
    c_->leader_id.store(saved_leader_);
    c_->current_term.store(saved_term_);
    c_->commit_term.store(saved_commit_term_);
    c_->last_leader_contact_ms = saved_contact_ms_;
    c_->leadership_start_ms = saved_start_ms_;
    c_->barrier_term.store(0);
    c_->barrier_seq.store(0);
    cluster_config_unlock(c_);
  }
  ClusterRoleScope(const ClusterRoleScope&) = delete;
  ClusterRoleScope& operator=(const ClusterRoleScope&) = delete;

 private:
  ClusterState* c_;
  uint32_t saved_role_ = 0, saved_leader_ = 0, saved_peer_count_ = 0;
  uint64_t saved_term_ = 0, saved_commit_term_ = 0, saved_contact_ms_ = 0, saved_start_ms_ = 0;
};

}  // namespace test_support
