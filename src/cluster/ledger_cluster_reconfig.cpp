// The guards in front of every membership change a leader proposes: the one-change-at-a-time flag, configuration
// seq minting above everything this node has seen, and the strict check that the proposed voters can form a live,
// caught-up quorum now.
// Invariant: a minted seq exceeds the applied configuration's and every seq minted or seen before; a refused check
// proposes nothing.
// Callers: the server's reconfiguration and promote-standby requests, leader maintenance, the apply's gap repair.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "cluster/ledger_cluster.h"
#include "cluster/ledger_cluster_internal.h"
#include "foundation/ledger_log.h"
#include "wal/wal.h"

namespace {

constexpr uint32_t CHANGE_POLL_MS = 5;
constexpr uint64_t DEFAULT_MAX_LAG = 10000;
constexpr uint64_t STALL_AFTER_MS = 30000;
constexpr size_t VOTER_LIST_CHARS = 95;

// Per process: a test seam some server tests set to pass every proposal.
std::atomic<int> g_test_strict_allow{0};

// One voter set of the check, ascending by node id.
struct VoterSet {
  uint32_t ids[CLUSTER_MAX_MEMBERS];
  uint32_t count;
};

// Voters (role 0) of config whose phase has a bit of phase_mask; mask 0 takes every voter.
void collect_voters(const ClusterConfig* config, uint8_t phase_mask, VoterSet* out) {
  out->count = 0;
  for (uint32_t i = 0; i < config->member_count && i < CLUSTER_MAX_MEMBERS; i++) {
    const ClusterMember* m = &config->members[i];
    if (cluster_member_role(m) != CLUSTER_ROLE_VOTER) continue;
    if (phase_mask != 0 && (m->bytes[5] & phase_mask) == 0) continue;
    out->ids[out->count++] = cluster_member_node_id(m);
  }
  std::sort(out->ids, out->ids + out->count);
}

bool same_voters(const VoterSet& a, const VoterSet& b) {
  return a.count == b.count && std::equal(a.ids, a.ids + a.count, b.ids);
}

// "{1,2,3}" in at most 95 characters; a list that does not fit is cut and loses its closing brace.
void render_voters(const uint32_t* ids, uint32_t count, char (&out)[VOTER_LIST_CHARS + 1]) {
  char list[CLUSTER_MAX_MEMBERS * 11 + 1];
  char full[sizeof(list) + 2];
  snprintf(full, sizeof(full), "{%s}", cluster_node_list_text(ids, count, list, sizeof(list)));
  snprintf(out, sizeof(out), "%.*s", int(VOTER_LIST_CHARS), full);
}

struct StrictSettings {
  bool enforcing;
  uint64_t lag_bound;
};

// From the node's configuration; a state cluster_init never filled enforces with the default bound.
StrictSettings strict_settings(const ClusterState* c) {
  if (!c->sync_ready) return {true, DEFAULT_MAX_LAG};
  return {c->config.cluster_strict_reconfig_check != 0,
          c->config.cluster_strict_reconfig_max_lag + c->config.write_admit_max_peer_lag};
}

// Why the voter cannot answer for a quorum now, or null when it is live (main mutex held).
const char* voter_not_live_locked(ClusterState* c, uint32_t node_id, uint64_t now_ms, uint64_t lag_bound) {
  if (node_id == c->node_id) return nullptr;
  const ClusterPeer* p = nullptr;
  for (uint32_t i = 0; i < c->peer_count && i < LEDGER_MAX_NODES; i++)
    if (c->peers[i].node_id == node_id && c->peers[i].removed == 0) p = &c->peers[i];
  if (p == nullptr) return "not a member yet (add it as a learner first)";
  if (p->lane_count_mismatch != 0) return "lane-count mismatch";
  uint64_t heard_limit_ms = c->raft_heartbeat_ms != 0 ? std::max<uint64_t>(1000, 8ull * c->raft_heartbeat_ms) : 1000;
  if (p->heard == 0 || p->last_heard_ms == 0 ||
      (now_ms > p->last_heard_ms && now_ms - p->last_heard_ms > heard_limit_ms))
    return "not heard from recently";
  uint64_t term = c->current_term.load();
  if (p->node_flags_term != term && p->ae_answered_term != term) return "no ack in this term";
  if (c->fabric != nullptr && cluster_tcp_peer_alive(c->fabric, node_id) == 0) return "connection down";
  uint64_t target = c->lane_commit[0].load();
  if (target == 0) target = c->commit_index.load();
  bool progress_old = now_ms < p->last_progress_ms ? false : now_ms - p->last_progress_ms >= STALL_AFTER_MS;
  if (progress_old && p->match_index[0] < target && p->send_fail_count > 0) return "replication stalled";
  uint32_t lanes = c->wal != nullptr ? wal_lane_count(c->wal) : 1;
  lanes = std::min<uint32_t>(std::max<uint32_t>(lanes, 1), CLUSTER_LANES);
  for (uint32_t lane = 0; lane < lanes; lane++) {
    uint64_t position = std::max(p->match_index[lane].load(), p->durable_seq[lane].load());
    uint64_t commit = c->lane_commit[lane].load();
    if (commit > position && commit - position > lag_bound) return "too far behind";
  }
  return nullptr;
}

// One judged set: its live voters and whether they reach a majority.
struct JudgedSet {
  VoterSet voters;
  VoterSet live;
  uint32_t quorum;
  bool passes;
};

}  // namespace

int cluster_config_change_try_begin(ClusterState* cluster) {
  uint32_t free_flag = 0;
  return cluster != nullptr && cluster->config_change_flag.compare_exchange_strong(free_flag, 1) ? 1 : 0;
}

int cluster_config_change_begin(ClusterState* cluster, uint32_t timeout_ms) {
  if (cluster == nullptr) return 0;
  uint64_t deadline_ms = ledger_now_ms() + timeout_ms;
  // Each retry sleeps at least CHANGE_POLL_MS, so this many retries also bound a clock that does not move.
  uint64_t retries_left = timeout_ms / CHANGE_POLL_MS + 1;
  for (;;) {
    if (cluster->cluster_stopping.load() != 0) return 0;
    if (cluster_config_change_try_begin(cluster)) return 1;
    if (ledger_now_ms() >= deadline_ms || retries_left-- == 0) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(CHANGE_POLL_MS));
  }
}

void cluster_config_change_end(ClusterState* cluster) {
  if (cluster != nullptr) cluster->config_change_flag.store(0);
}

uint64_t cluster_config_mint_watermark_locked(ClusterState* cluster) {
  return cluster != nullptr ? cluster->config_mint_watermark : 0;
}

void cluster_config_mint_watermark_raise_locked(ClusterState* cluster, uint64_t seq) {
  if (cluster != nullptr && seq > cluster->config_mint_watermark) cluster->config_mint_watermark = seq;
}

uint64_t cluster_mint_config_seq_locked(ClusterState* cluster) {
  if (cluster == nullptr) return 0;
  uint64_t next = std::max(cluster->persisted_config.seq, cluster->config_mint_watermark) + 1;
  cluster->config_mint_watermark = next;
  return next;
}

uint64_t cluster_mint_config_seq(ClusterState* cluster) {
  if (cluster == nullptr) return 0;
  if (!cluster->sync_ready) return cluster_mint_config_seq_locked(cluster);  // no thread can share it yet
  cluster_lock(cluster, __LINE__);
  uint64_t seq = cluster_mint_config_seq_locked(cluster);
  cluster_unlock(cluster);
  return seq;
}

int cluster_strict_reconfig_check(ClusterState* cluster, const ClusterConfig* current, const ClusterConfig* proposed,
                                  const char* what, char* message, size_t message_size) {
  if (message != nullptr && message_size > 0) message[0] = 0;
  if (cluster == nullptr || proposed == nullptr) return 0;
  if (g_test_strict_allow.load() != 0) return 0;
  if (what == nullptr) what = "reconfig";
  bool joint = proposed->kind != 0;
  JudgedSet sets[2] = {};
  uint32_t set_count = joint ? 2 : 1;
  collect_voters(proposed, joint ? VOTER_PHASE_OLD : 0, &sets[0].voters);
  if (joint) collect_voters(proposed, VOTER_PHASE_NEW, &sets[1].voters);
  if (!joint && current != nullptr && current->member_count != 0) {
    VoterSet current_voters;
    collect_voters(current, current->kind != 0 ? VOTER_PHASE_NEW : 0, &current_voters);
    if (same_voters(current_voters, sets[0].voters)) return 0;  // no vote moves
  }
  StrictSettings settings = strict_settings(cluster);

  uint32_t first_down_id = 0;
  const char* first_down_why = nullptr;
  if (cluster->sync_ready) cluster_lock(cluster, __LINE__);
  uint64_t now = ledger_now_ms();
  for (uint32_t s = 0; s < set_count; s++) {
    JudgedSet& set = sets[s];
    for (uint32_t i = 0; i < set.voters.count; i++) {
      uint32_t id = set.voters.ids[i];
      const char* why = voter_not_live_locked(cluster, id, now, settings.lag_bound);
      if (why == nullptr) {
        set.live.ids[set.live.count++] = id;
      } else if (first_down_why == nullptr) {
        first_down_id = id;
        first_down_why = why;
      }
    }
  }
  if (cluster->sync_ready) cluster_unlock(cluster);

  const JudgedSet* failing = nullptr;
  for (uint32_t s = 0; s < set_count; s++) {
    JudgedSet& set = sets[s];
    set.quorum = set.voters.count / 2 + 1;
    set.passes = set.voters.count != 0 && set.live.count >= set.quorum;
    if (!set.passes && failing == nullptr) failing = &set;
  }
  if (failing == nullptr) {
    if (!settings.enforcing) {
      char voters[VOTER_LIST_CHARS + 1], live[VOTER_LIST_CHARS + 1];
      render_voters(sets[0].voters.ids, sets[0].voters.count, voters);
      render_voters(sets[0].live.ids, sets[0].live.count, live);
      ledger_log_message(LOG_LEVEL_WARN, "cluster", "strict_reconfig_bypassed",
                         "[cluster] strict reconfig check DISABLED (cluster_strict_reconfig_check=0): %s proposes "
                         "voters %s; it would have been allowed (live %s, quorum %u)\n",
                         what, voters, live, sets[0].quorum);
    }
    return 0;
  }
  char voters[VOTER_LIST_CHARS + 1], live[VOTER_LIST_CHARS + 1];
  render_voters(failing->voters.ids, failing->voters.count, voters);
  render_voters(failing->live.ids, failing->live.count, live);
  const char* half = !joint ? "" : failing == &sets[0] ? " (joint C_old)" : " (joint C_new)";
  char reason[512];
  snprintf(reason, sizeof(reason),
           "strict reconfig check: proposed voters%s %s need %u live for a quorum, live are %s (n%u: %s); retry once "
           "they are up and caught up",
           half, voters, failing->quorum, live, first_down_id, first_down_why != nullptr ? first_down_why : "not live");
  if (settings.enforcing) {
    cluster->strict_reconfig_refused_total.fetch_add(1);
    ledger_log_message(LOG_LEVEL_WARN, "cluster", "strict_reconfig_refused",
                       "[cluster] REFUSED %s: %s. Nothing was proposed. (cluster_strict_reconfig_check=0 bypasses "
                       "this for disaster recovery)\n",
                       what, reason);
    if (message != nullptr && message_size > 0) snprintf(message, message_size, "%s", reason);
    return 1;
  }
  cluster->strict_reconfig_bypassed_total.fetch_add(1);
  ledger_log_message(LOG_LEVEL_WARN, "cluster", "strict_reconfig_bypassed",
                     "[cluster] strict reconfig check DISABLED (cluster_strict_reconfig_check=0): %s proceeds although "
                     "it would be REFUSED -- %s. The change cannot commit until that quorum is live, and a follower "
                     "that appends it will act on it (Raft 4.1)\n",
                     what, reason);
  return 0;
}

void cluster_test_set_strict_reconfig_allow(int allow) { g_test_strict_allow.store(allow != 0 ? 1 : 0); }
