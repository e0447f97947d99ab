// Stands an engine's cluster state where the election code leaves it, for the scope: leader or follower of a term,
// with peer entries (in the peer table only, so the membership and its quorums stay this node's unless
// members_from_peers is asked) and the leader's barrier applied or pending; the peers' reported positions, answers
// and flags, and this node's commit and applied positions, are set through the setters. The code under test then
// reads a real clustered state; the scope puts back what it changed, so the engine shuts down as the node alone it
// was opened as.
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>

#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include "cluster/ledger_cluster.h"
#include "foundation/ledger_clock.h"

namespace test_support {

class ClusterRoleScope {
 public:
  // peers entries get node ids from 2 up (skipping this node's); a follower follows the first of them.
  ClusterRoleScope(ClusterState* cluster, RaftRole role, uint64_t term, uint32_t peers, bool barrier_applied = true)
      : c_(cluster) {
    std::vector<uint32_t> ids;
    uint32_t next_id = 2;
    for (uint32_t i = 0; i < peers; i++) {
      if (next_id == c_->node_id) next_id++;
      ids.push_back(next_id++);
    }
    enter(role, term, ids, barrier_applied);
  }
  // The peers get exactly these node ids.
  ClusterRoleScope(ClusterState* cluster, RaftRole role, uint64_t term, const std::vector<uint32_t>& node_ids,
                   bool barrier_applied = true)
      : c_(cluster) {
    enter(role, term, node_ids, barrier_applied);
  }
  ~ClusterRoleScope() {
    cluster_config_lock(c_);
    if (saved_config_) {
      c_->persisted_config = *saved_config_;
      (void)cluster_quorum_config_locked(c_);  // the phase cache follows the configuration back
    }
    for (uint32_t i = saved_peer_count_; i < c_->peer_count && i < LEDGER_MAX_NODES; i++)
      clear_peer(c_->peers[i]);
    c_->peer_count = saved_peer_count_;
    c_->role.store(saved_role_);
    c_->leader_id.store(saved_leader_);
    c_->current_term.store(saved_term_);
    c_->commit_term.store(saved_commit_term_);
    c_->last_leader_contact_ms = saved_contact_ms_;
    c_->leadership_start_ms = saved_start_ms_;
    c_->barrier_term.store(0);
    c_->barrier_seq.store(0);
    if (positions_saved_) {
      c_->commit_index.store(saved_commit_);
      c_->apply_index.store(saved_apply_);
      for (uint32_t l = 0; l < CLUSTER_LANES; l++) {
        c_->lane_commit[l].store(saved_lane_commit_[l]);
        c_->lane_applied[l].store(saved_lane_applied_[l]);
      }
    }
    cluster_config_unlock(c_);
  }
  ClusterRoleScope(const ClusterRoleScope&) = delete;
  ClusterRoleScope& operator=(const ClusterRoleScope&) = delete;

  // The peers become members of the applied configuration (in memory only) beside this node: voters, and learners
  // for the entries set_learner made so before; kind 1 makes it joint, with the phase bits phases gives by node id
  // (this node and any node not named: both halves).
  void members_from_peers(uint8_t kind = 0, std::initializer_list<std::pair<uint32_t, uint8_t>> phases = {}) {
    cluster_config_lock(c_);
    if (!saved_config_) saved_config_ = std::make_unique<ClusterConfig>(c_->persisted_config);
    ClusterConfig& cfg = c_->persisted_config;
    cfg.kind = kind;
    cfg.member_count = 0;
    auto add = [&](uint32_t node_id, uint8_t role, uint8_t evicted) {
      if (cfg.member_count >= CLUSTER_MAX_MEMBERS) return;
      ClusterMember& m = cfg.members[cfg.member_count++];
      m = ClusterMember{};
      cluster_member_set_identity(&m, node_id, role);
      m.bytes[MEMBER_EVICTED_VOTER_AT] = evicted;
      for (const auto& [id, bits] : phases)
        if (id == node_id && role == CLUSTER_ROLE_VOTER) m.bytes[MEMBER_PHASE_AT] = bits;
    };
    add(c_->node_id, CLUSTER_ROLE_VOTER, 0);
    for (uint32_t i = saved_peer_count_; i < c_->peer_count; i++)
      add(c_->peers[i].node_id, c_->peers[i].role, c_->peers[i].evicted_voter);
    (void)cluster_quorum_config_locked(c_);
    cluster_config_unlock(c_);
  }

  // The peer entry of node_id (one the scope added or one that was there).
  ClusterPeer& peer(uint32_t node_id) {
    for (uint32_t i = 0; i < c_->peer_count; i++)
      if (c_->peers[i].node_id == node_id) return c_->peers[i];
    ADD_FAILURE_AT(__FILE__, __LINE__) << "no peer entry for node " << node_id;
    return c_->peers[c_->peer_count];
  }
  // What the peer reported: its applied position of a lane (durable and match follow it), its last answer (now
  // when 0) and its node flags in a term.
  void set_applied(uint32_t node_id, uint64_t seq, uint32_t lane = 0) {
    ClusterPeer& p = peer(node_id);
    p.applied_seq[lane].store(seq);
    p.durable_seq[lane].store(seq);
    p.match_index[lane].store(seq);
  }
  void set_answered(uint32_t node_id, uint64_t ms = 0) {
    cluster_config_lock(c_);
    ClusterPeer& p = peer(node_id);
    p.ack_ms = ms != 0 ? ms : ledger_now_ms();
    p.heard = 1;
    cluster_config_unlock(c_);
  }
  void set_node_flags(uint32_t node_id, uint32_t flags, uint64_t term) {
    cluster_config_lock(c_);
    ClusterPeer& p = peer(node_id);
    p.node_flags = flags;
    p.node_flags_term = term;
    cluster_config_unlock(c_);
  }
  void set_features(uint32_t node_id, uint64_t mask) {
    cluster_config_lock(c_);
    peer(node_id).supported_features = mask;
    cluster_config_unlock(c_);
  }
  // The peer refused replication for low disk at ms (0: never).
  void set_disk_low(uint32_t node_id, uint64_t ms) {
    cluster_config_lock(c_);
    peer(node_id).disk_pressure_ms = ms;
    cluster_config_unlock(c_);
  }
  // A learner, an evicted voter among them when evicted is set (the one lag tracking follows).
  void set_learner(uint32_t node_id, uint8_t evicted) {
    cluster_config_lock(c_);
    ClusterPeer& p = peer(node_id);
    p.role = CLUSTER_ROLE_LEARNER;
    p.evicted_voter = evicted;
    cluster_config_unlock(c_);
  }
  // This node's commit and applied positions (lane 0 and the global ones), put back at the end of the scope.
  void set_commit(uint64_t seq) {
    save_positions();
    c_->commit_index.store(seq);
    c_->lane_commit[0].store(seq);
  }
  void set_self_applied(uint64_t seq) {
    save_positions();
    c_->apply_index.store(seq);
    c_->lane_applied[0].store(seq);
  }

 private:
  static constexpr uint32_t MEMBER_PHASE_AT = 5;
  static constexpr uint32_t MEMBER_EVICTED_VOTER_AT = 436;

  void save_positions() {
    if (positions_saved_) return;
    positions_saved_ = true;
    saved_commit_ = c_->commit_index.load();
    saved_apply_ = c_->apply_index.load();
    for (uint32_t l = 0; l < CLUSTER_LANES; l++) {
      saved_lane_commit_[l] = c_->lane_commit[l].load();
      saved_lane_applied_[l] = c_->lane_applied[l].load();
    }
  }

  static void clear_peer(ClusterPeer& p) {
    p.node_id = 0;
    p.role = 0;
    p.removed = 0;
    p.evicted_voter = 0;
    p.heard = 0;
    p.ack_ms = 0;
    p.node_flags = 0;
    p.node_flags_term = 0;
    p.supported_features = 0;
    p.disk_pressure_ms = 0;
    p.ae_answer_ms.store(0);
    p.reclaim_release_seq.store(0);
    p.lag_excluded_log_ms.store(0);
    for (uint32_t l = 0; l < CLUSTER_LANES; l++) {
      p.applied_seq[l].store(0);
      p.durable_seq[l].store(0);
      p.match_index[l].store(0);
    }
  }

  void enter(RaftRole role, uint64_t term, const std::vector<uint32_t>& node_ids, bool barrier_applied) {
    cluster_config_lock(c_);
    saved_role_ = c_->role.load();
    saved_leader_ = c_->leader_id.load();
    saved_term_ = c_->current_term.load();
    saved_commit_term_ = c_->commit_term.load();
    saved_peer_count_ = c_->peer_count;
    saved_contact_ms_ = c_->last_leader_contact_ms;
    saved_start_ms_ = c_->leadership_start_ms;
    uint32_t first_peer = 0;
    for (uint32_t id : node_ids) {
      if (c_->peer_count >= LEDGER_MAX_NODES) break;
      ClusterPeer& p = c_->peers[c_->peer_count++];
      clear_peer(p);
      p.node_id = id;
      p.role = CLUSTER_ROLE_VOTER;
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

  ClusterState* c_;
  uint32_t saved_role_ = 0, saved_leader_ = 0, saved_peer_count_ = 0;
  uint64_t saved_term_ = 0, saved_commit_term_ = 0, saved_contact_ms_ = 0, saved_start_ms_ = 0;
  bool positions_saved_ = false;
  uint64_t saved_commit_ = 0, saved_apply_ = 0;
  uint64_t saved_lane_commit_[CLUSTER_LANES] = {}, saved_lane_applied_[CLUSTER_LANES] = {};
  std::unique_ptr<ClusterConfig> saved_config_;
};

}  // namespace test_support
