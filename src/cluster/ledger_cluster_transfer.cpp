// Leadership transfer and the shutdown hand-off: checking that a voter can lead, the optional write hold while it
// catches up, the CTRL_TIMEOUT_NOW order and its receipt, and the draining hand-off the daemon runs on the way down.
// Invariant: every check and every piece of bookkeeping runs under the main mutex; waits and sends run outside it,
// and every wait is bounded by a pass count as well as by the cluster clock.
// Callers: the server (operator transfers), the readiness tick, the daemon's hand-off thread, the control receive
// path (type 7) and the engine's leader admission (the hold and the drain flag).
#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>

#include "cluster/ledger_cluster.h"
#include "cluster/ledger_cluster_internal.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"
#include "wal/wal.h"

namespace {

using M = ClusterCtrlMsg;

constexpr uint64_t TRANSFER_MAX_LAG = 64;               // entries a target may trail a lane's commit by
constexpr uint64_t TRANSFER_DISK_QUIET_MS = 10000;      // a target must not have reported disk pressure this recently
constexpr uint32_t TRANSFER_NODE_FLAG_COVERED = 0x01;   // the peer's dedup coverage is complete
constexpr uint32_t TRANSFER_NODE_FLAG_DECLINES = 0x20;  // the peer never campaigns right now
constexpr uint32_t TRANSFER_POLL_MS = 2;
constexpr uint32_t HANDOFF_POLL_MS = 5;
constexpr uint64_t HANDOFF_KEY_MATCH_CAP = (1ULL << 62) - 1;

// F: the election bound a transfer waits on (1000 ms when the setting is 0).
uint64_t transfer_span_ms(const ClusterState* c) {
  return c->raft_election_max_ms != 0 ? c->raft_election_max_ms : 1000;
}
// The lane's committed seq a peer is measured against; 0 means "skip the lane". Lane 0 of a single-lane log without
// a lane commit stands on the cluster commit index.
uint64_t lane_committed(const ClusterState* c, uint32_t lane, uint32_t lanes) {
  uint64_t committed = c->lane_commit[lane].load();
  if (lane == 0 && committed == 0 && lanes <= 1) committed = c->commit_index.load();
  return committed;
}

// The leader's WAL tip on lane 0: the last assigned seq with a WAL, the commit index without one.
uint64_t leader_tip(ClusterState* c) {
  if (c->wal != nullptr) return wal_lane_assigned_seq(c->wal, 0);
  return c->commit_index.load();
}

// True when the peer trails some lane's commit by more than the allowed lag.
bool peer_far_behind(const ClusterState* c, const ClusterPeer* p) {
  uint32_t lanes = cluster_position_lanes(c);
  for (uint32_t lane = 0; lane < lanes; lane++) {
    uint64_t committed = lane_committed(c, lane, lanes);
    if (committed != 0 && p->match_index[lane] + TRANSFER_MAX_LAG < committed) return true;
  }
  return false;
}

// The node's quorum phase in the configuration: 3 a stable voter, its phase bits in a joint one, 0 a learner,
// -1 absent.
int config_phase(const ClusterConfig* config, uint32_t node_id) {
  const ClusterMember* m = cluster_config_find_member(config, node_id);
  return m != nullptr ? int(cluster_member_phase(config, m)) : -1;
}

bool config_lists_learner(const ClusterConfig* config, uint32_t node_id) {
  const ClusterMember* m = cluster_config_find_member(config, node_id);
  return m != nullptr && cluster_member_role(m) == CLUSTER_ROLE_LEARNER;
}

ClusterPeer* live_peer_locked(ClusterState* c, uint32_t node_id) {
  int at = cluster_peer_index_locked(c, node_id);
  if (at < 0 || c->peers[at].removed != 0) return nullptr;
  return &c->peers[at];
}

uint64_t peer_disk_report_ms(const ClusterPeer* p) { return std::max(p->disk_critical_since_ms, p->disk_pressure_ms); }

void clear_hold(ClusterState* c) {
  c->transfer_hold_term.store(0);
  c->transfer_hold_until_ms.store(0);
}

int refuse(char* err, size_t err_size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int refuse(char* err, size_t err_size, const char* fmt, ...) {
  if (err != nullptr && err_size > 0) {
    va_list args;
    va_start(args, fmt);
    vsnprintf(err, err_size, fmt, args);
    va_end(args);
  }
  return -1;
}

// What step 2 of a transfer notes about the target under the mutex.
struct TargetView {
  int phase;      // config_phase
  uint8_t joint;  // the quorum configuration is joint
  bool in_peers;  // a live peer entry exists
  bool reported;  // fresh and reported the current term
  bool declines;  // node flag 0x20
  uint64_t excluded_until_ms;
  uint64_t match0;
  uint64_t commit0;
  bool far_behind;
};

TargetView view_target_locked(ClusterState* c, uint32_t target, uint64_t now) {
  TargetView v{};
  const ClusterConfig* config = cluster_quorum_config_locked(c);
  v.phase = config != nullptr ? config_phase(config, target) : -1;
  v.joint = config != nullptr && config->kind != 0 ? 1 : 0;
  ClusterPeer* p = live_peer_locked(c, target);
  if (p == nullptr) return v;
  v.in_peers = true;
  uint64_t term = c->current_term.load();
  v.reported = cluster_peer_fresh_locked(c, p, now) != 0 && p->node_flags_term == term;
  v.declines = (p->node_flags & TRANSFER_NODE_FLAG_DECLINES) != 0;
  v.excluded_until_ms = p->transfer_excluded_until_ms;
  v.match0 = p->match_index[0];
  v.commit0 = lane_committed(c, 0, cluster_position_lanes(c));
  v.far_behind = peer_far_behind(c, p);
  return v;
}

// Step 4: holds writes until the target's lane-0 match reaches the leader's tip; 0 caught up, -1 refused.
int wait_for_catch_up(ClusterState* c, uint32_t target, uint64_t term, char* err, size_t err_size) {
  uint64_t span = transfer_span_ms(c);
  uint64_t start = ledger_now_ms();
  c->transfer_hold_term.store(term);
  c->transfer_hold_until_ms.store(start + 3 * span);
  // The clock ends the wait; the pass bound (ten times the passes the span holds) ends it on a clock that stalls.
  uint64_t passes = 10 * (span / TRANSFER_POLL_MS) + 100;
  uint64_t match = 0, tip = 0;
  for (uint64_t pass = 0; pass < passes; pass++) {
    cluster_lock(c, __LINE__);
    bool leading = c->role.load() == RAFT_ROLE_LEADER && c->current_term.load() == term;
    ClusterPeer* p = live_peer_locked(c, target);
    match = p != nullptr ? p->match_index[0].load() : 0;
    cluster_unlock(c);
    tip = leader_tip(c);
    if (!leading) {
      clear_hold(c);
      return refuse(err, err_size, "lost the leadership of term %llu while node_id=%u caught up",
                    (unsigned long long)term, target);
    }
    if (match >= tip) return 0;
    if (ledger_now_ms() - start >= span) break;
    usleep(TRANSFER_POLL_MS * 1000);
  }
  clear_hold(c);
  return refuse(err, err_size,
                "target node_id=%u did not catch up within %llu ms (lane-0 match=%llu last=%llu); writes admitted "
                "again",
                target, (unsigned long long)span, (unsigned long long)match, (unsigned long long)tip);
}

// Draining is for good, so the first drain of a leader is the one hand-off this state begins: counted once,
// whether the blocking form, its steps or a single order attempt began it.
void mark_draining(ClusterState* c) {
  c->shutdown_draining.store(1);
  if (c->shutdown_drain_logged.exchange(1) != 0) return;
  if (c->role.load() == RAFT_ROLE_LEADER) c->shutdown_handoffs_total.fetch_add(1);
  ledger_log_message(LOG_LEVEL_INFO, "cluster", "shutdown_drain",
                     "[cluster] orderly shutdown: draining (no new writes admitted, no candidacy) role=%s "
                     "term=%llu\n",
                     c->role.load() == RAFT_ROLE_LEADER ? "leader" : "follower",
                     (unsigned long long)c->current_term.load());
}

struct HandoffCandidate {
  uint64_t key;
  uint32_t slot;
  uint32_t node_id;
};

// One order attempt: drains, then asks the eligible peers in key order until one is sent CTRL_TIMEOUT_NOW.
// The target, or 0; *eligible_out gets the eligible peers counted before the caught-up filter.
uint32_t cluster_shutdown_handoff_order(ClusterState* c, int prefer_caught_up, uint32_t* eligible_out) {
  *eligible_out = 0;
  mark_draining(c);
  if (c->role.load() != RAFT_ROLE_LEADER) return 0;
  HandoffCandidate list[LEDGER_MAX_NODES];
  uint32_t count = 0, eligible = 0;
  uint64_t tip = leader_tip(c);
  uint64_t now = ledger_now_ms();
  cluster_lock(c, __LINE__);
  uint64_t term = c->current_term.load();
  for (uint32_t i = 0; i < c->peer_count && i < LEDGER_MAX_NODES; i++) {
    const ClusterPeer* p = &c->peers[i];
    if (cluster_handoff_target_eligible_locked(c, p) == 0 || cluster_peer_fresh_locked(c, p, now) == 0) continue;
    eligible++;
    if (prefer_caught_up != 0 && p->match_index[0] < tip) continue;
    bool covered = p->node_flags_term == term && (p->node_flags & TRANSFER_NODE_FLAG_COVERED) != 0;
    uint64_t key = std::min(p->match_index[0].load(), HANDOFF_KEY_MATCH_CAP) | (covered ? 1ULL << 63 : 0);
    list[count++] = HandoffCandidate{key, i, p->node_id};
  }
  cluster_unlock(c);
  *eligible_out = eligible;
  // Stable: equal keys keep peer-slot order.
  std::stable_sort(list, list + count,
                   [](const HandoffCandidate& a, const HandoffCandidate& b) { return a.key > b.key; });
  char err[256];
  for (uint32_t i = 0; i < count; i++) {
    if (cluster_transfer_leadership_ex(c, list[i].node_id, 0, err, sizeof(err)) != 0) continue;
    c->handoffs_ordered_total.fetch_add(1);
    ledger_log_message(LOG_LEVEL_WARN, "cluster", "shutdown_handoff",
                       "[cluster] orderly shutdown: handing leadership of term %llu to node %u (tip=%llu, %s)\n",
                       (unsigned long long)term, list[i].node_id, (unsigned long long)tip,
                       prefer_caught_up != 0 ? "caught up" : "most caught up");
    return list[i].node_id;
  }
  return 0;
}

// The outcome of one hand-off pass.
enum HandoffPass {
  HANDOFF_CONTINUE,
  HANDOFF_NEVER_LEADER,  // not leader and never was during this hand-off
  HANDOFF_COMPLETE,      // the successor serves a newer term
  HANDOFF_STILL_LEADER,  // the budget ran out while still leading
  HANDOFF_NO_CANDIDATE,  // no eligible peer left to order
  HANDOFF_UNCONFIRMED,   // leadership left, but no successor was seen serving by the budget
};

// One pass at now; out_of_time also ends the budget (the blocking form's pass bound).
HandoffPass handoff_pass(ClusterState* c, HandoffProgress* pr, uint64_t now, bool out_of_time) {
  bool past = out_of_time || now >= pr->deadline_ms;
  if (c->role.load() == RAFT_ROLE_LEADER) {
    pr->was_leader = 1;
    pr->term = c->current_term.load();
    if (past) return HANDOFF_STILL_LEADER;
    if (pr->ordered_target != 0 && now - pr->last_order_ms < transfer_span_ms(c)) return HANDOFF_CONTINUE;
    uint32_t eligible = 0;
    uint32_t target = cluster_shutdown_handoff_order(c, now < pr->halfway_ms ? 1 : 0, &eligible);
    if (target != 0) {
      pr->ordered_target = target;
      pr->last_order_ms = now;
      return HANDOFF_CONTINUE;
    }
    if (eligible != 0) return HANDOFF_CONTINUE;
    // A leader that stepped down while the attempt ran (its successor's term reached it) has not run out of
    // candidates: the next pass waits for the successor instead of abandoning a hand-off that is succeeding.
    if (c->role.load() != RAFT_ROLE_LEADER) return HANDOFF_CONTINUE;
    pr->no_candidate = 1;
    return HANDOFF_NO_CANDIDATE;
  }
  if (pr->was_leader == 0) return HANDOFF_NEVER_LEADER;
  if (cluster_shutdown_handoff_done(c, pr->term) != 0) return HANDOFF_COMPLETE;
  return past ? HANDOFF_UNCONFIRMED : HANDOFF_CONTINUE;
}

}  // namespace

int cluster_transfer_leadership(ClusterState* cluster, uint32_t target_node_id, char* text, size_t text_size) {
  return cluster_transfer_leadership_ex(cluster, target_node_id, 1, text, text_size);
}

int cluster_transfer_leadership_ex(ClusterState* c, uint32_t target, int hold, char* err, size_t err_size) {
  if (c == nullptr || !c->sync_ready) return refuse(err, err_size, "null ClusterState");
  // A node alone has nobody to hand to; say so rather than judge a target against a one-member configuration.
  if (cluster_has_peers(c) == 0)
    return refuse(err, err_size, "cannot transfer leadership to node %u: this node has no cluster peers", target);
  if (c->role.load() != RAFT_ROLE_LEADER) return refuse(err, err_size, "not currently leader");
  if (target == 0 || target == c->node_id) return refuse(err, err_size, "invalid target node_id=%u", target);
  uint64_t now = ledger_now_ms();
  cluster_lock(c, __LINE__);
  TargetView v = view_target_locked(c, target, now);
  uint64_t term = c->current_term.load();
  cluster_unlock(c);
  if (v.phase <= 0) return refuse(err, err_size, "target node_id=%u is not a voter in persisted_config", target);
  if (v.joint != 0 && (v.phase & VOTER_PHASE_NEW) == 0)
    return refuse(err, err_size,
                  "target node_id=%u is a voter in C_old only (phase_bits=0x%x); during joint consensus the target "
                  "must be in C_new (pick a node that survives the in-flight reconfig)",
                  target, unsigned(v.phase));
  if (!v.in_peers) return refuse(err, err_size, "target node_id=%u not in cs->peers", target);
  if (!v.reported)
    return refuse(err, err_size,
                  "target node_id=%u is not reachable or has not reported this term (stopped, crashed or "
                  "partitioned): it could not take over",
                  target);
  if (v.declines)
    return refuse(err, err_size,
                  "target node_id=%u never leads right now (it declines candidacy: a replay hole or diverged control "
                  "account -- re-seed it --, a raft meta persist fault -- restart it --, a failed WAL, vote "
                  "abstention, a shutdown, an install or a disk hold)",
                  target);
  if (now < v.excluded_until_ms)
    return refuse(err, err_size,
                  "target node_id=%u did not act on this leader's last transfer (abandoned); not a target for "
                  "another %llu ms",
                  target, (unsigned long long)(v.excluded_until_ms - now));
  if (v.far_behind)
    return refuse(err, err_size, "target node_id=%u too far behind (lane-0 match=%llu commit=%llu)", target,
                  (unsigned long long)v.match0, (unsigned long long)v.commit0);

  if (hold != 0 && wait_for_catch_up(c, target, term, err, err_size) != 0) return -1;

  uint64_t span = transfer_span_ms(c);
  now = ledger_now_ms();
  cluster_lock(c, __LINE__);
  ClusterPeer* p = live_peer_locked(c, target);
  const char* gone = nullptr;
  if (p == nullptr)
    gone = "was removed from the configuration";
  else if ((p->node_flags & TRANSFER_NODE_FLAG_DECLINES) != 0)
    gone = "declines candidacy now (it never leads)";
  else if (now < p->transfer_excluded_until_ms)
    gone = "did not act on this leader's last transfer (backed off)";
  if (gone != nullptr) {
    cluster_unlock(c);
    if (hold != 0) clear_hold(c);
    return refuse(err, err_size, "target node_id=%u %s before it was ordered to take over; writes admitted again",
                  target, gone);
  }
  uint64_t order_term = c->current_term.load();
  uint64_t previous_order_term = c->transfer_order_term;
  c->transfer_prev_order_term = previous_order_term;
  c->transfer_order_term = order_term;
  c->transfer_start_ms = now;
  c->transfer_target = target;
  c->transfer_hold_term.store(order_term);
  c->transfer_hold_until_ms.store(now + 2 * span);
  cluster_unlock(c);

  if (cluster_send_timeout_now_to(c, target) == 0) {
    ledger_log_message(LOG_LEVEL_INFO, "cluster", "leader_transfer",
                       "[cluster] leader_transfer target=node_id=%u CTRL_TIMEOUT_NOW sent (awaiting term-bump)\n",
                       target);
    return 0;
  }
  cluster_lock(c, __LINE__);
  clear_hold(c);
  // Another transfer recorded meanwhile keeps its own bookkeeping.
  if (c->transfer_order_term == order_term && c->transfer_start_ms == now && c->transfer_target == target)
    c->transfer_order_term = previous_order_term;
  cluster_unlock(c);
  return refuse(err, err_size, "send_control_msg(CTRL_TIMEOUT_NOW) to node_id=%u failed", target);
}

int cluster_transfer_holds_writes(ClusterState* c) {
  if (c == nullptr) return 0;
  uint64_t hold_term = c->transfer_hold_term.load();
  if (hold_term == 0 || hold_term != c->current_term.load()) return 0;
  return ledger_now_ms() < c->transfer_hold_until_ms.load() ? 1 : 0;
}

int cluster_send_timeout_now_to(ClusterState* c, uint32_t target) {
  if (c == nullptr || !c->sync_ready || target == 0 || target == c->node_id) return -1;
  cluster_lock(c, __LINE__);
  bool live = live_peer_locked(c, target) != nullptr;
  uint64_t term = c->current_term.load();
  uint64_t commit = c->commit_index.load();
  uint64_t commit_term = c->commit_term.load();
  cluster_unlock(c);
  if (!live) return -1;
  uint8_t frame[CLUSTER_CTRL_MSG_SIZE];
  cluster_ctrl_build_common(c, CTRL_TIMEOUT_NOW, frame);
  put_u32le(frame + M::SENDER_ID, c->node_id);
  put_u32le(frame + M::LEADER_ID, c->node_id);
  put_u64le(frame + M::CTRL_TERM, term);
  put_u64le(frame + M::CTRL_INDEX, commit);
  put_u64le(frame + M::CTRL_INDEX_TERM, commit_term);
  return cluster_ctrl_send_to_node(c, target, frame);
}

void cluster_handle_timeout_now(ClusterState* c, const uint8_t* frame) {
  if (c == nullptr || frame == nullptr || !c->sync_ready) return;
  uint32_t sender = get_u32le(frame + M::SENDER_ID);
  uint64_t ctrl_term = get_u64le(frame + M::CTRL_TERM);
  cluster_lock(c, __LINE__);
  uint64_t term = c->current_term.load();
  // Only a live peer may order an election here; the election thread also demands it be the current leader.
  if (sender == 0 || sender == c->node_id || live_peer_locked(c, sender) == nullptr) {
    cluster_unlock(c);
    return;
  }
  if (ctrl_term < term) {
    cluster_unlock(c);
    ledger_log_message(LOG_LEVEL_INFO, "cluster", "leader_transfer",
                       "[cluster] stale CTRL_TIMEOUT_NOW (sender_term=%llu < current_term=%llu)\n",
                       (unsigned long long)ctrl_term, (unsigned long long)term);
    return;
  }
  if (c->role.load() == RAFT_ROLE_LEADER) {
    cluster_unlock(c);
    return;
  }
  const ClusterConfig* config = cluster_quorum_config_locked(c);
  if (config != nullptr && config_lists_learner(config, c->node_id)) {
    cluster_unlock(c);
    ledger_log_message(LOG_LEVEL_INFO, "cluster", "leader_transfer",
                       "[cluster] ignoring CTRL_TIMEOUT_NOW: self is a learner\n");
    return;
  }
  c->timeout_now_term = ctrl_term;
  c->timeout_now_sender = sender;
  c->timeout_now_armed.store(1);
  c->election_deadline_ms.store(0);
  pthread_cond_broadcast(&c->election_cond);
  cluster_unlock(c);
  ledger_log_message(LOG_LEVEL_INFO, "cluster", "leader_transfer",
                     "[cluster] CTRL_TIMEOUT_NOW armed (sender=%u term=%llu)\n", sender, (unsigned long long)ctrl_term);
}

int cluster_handoff_target_eligible_locked(ClusterState* c, const ClusterPeer* p) {
  if (c == nullptr || p == nullptr || p->removed != 0) return 0;
  uint64_t now = ledger_now_ms();
  if (now < p->transfer_excluded_until_ms) return 0;
  if (p->node_flags_term != c->current_term.load()) return 0;
  if ((p->node_flags & TRANSFER_NODE_FLAG_DECLINES) != 0) return 0;
  if (cluster_peer_fresh_locked(c, p, now) == 0) return 0;
  uint64_t disk = peer_disk_report_ms(p);
  if (disk != 0 && (disk > now || now - disk < TRANSFER_DISK_QUIET_MS)) return 0;
  const ClusterConfig* config = cluster_quorum_config_locked(c);
  if (config == nullptr || config->member_count == 0) return 0;
  int phase = config_phase(config, p->node_id);
  if (phase <= 0 || (config->kind != 0 && (phase & VOTER_PHASE_NEW) == 0)) return 0;
  return peer_far_behind(c, p) ? 0 : 1;
}

uint32_t cluster_shutdown_handoff_begin(ClusterState* c, int prefer_caught_up) {
  if (c == nullptr || !c->sync_ready) return 0;
  uint32_t eligible = 0;
  return cluster_shutdown_handoff_order(c, prefer_caught_up, &eligible);
}

int cluster_shutdown_handoff_done(ClusterState* c, uint64_t term) {
  if (c == nullptr || !c->sync_ready) return 1;
  cluster_lock(c, __LINE__);
  uint32_t leader = c->leader_id.load();
  bool done = leader != 0 && leader != c->node_id && c->serving_term.load() > term;
  cluster_unlock(c);
  return done ? 1 : 0;
}

void cluster_shutdown_handoff_init(ClusterState* c, HandoffProgress* pr, uint32_t budget_ms) {
  if (pr == nullptr) return;
  *pr = {};
  if (c == nullptr || !c->sync_ready) return;
  mark_draining(c);
  uint64_t now = ledger_now_ms();
  pr->start_ms = now;
  pr->deadline_ms = now + budget_ms;
  pr->halfway_ms = now + budget_ms / 2;
  pr->was_leader = c->role.load() == RAFT_ROLE_LEADER ? 1 : 0;
  if (pr->was_leader != 0) pr->term = c->current_term.load();
}

int cluster_shutdown_handoff_step(ClusterState* c, HandoffProgress* pr) {
  if (c == nullptr || pr == nullptr || !c->sync_ready) return -1;
  switch (handoff_pass(c, pr, ledger_now_ms(), false)) {
    case HANDOFF_CONTINUE:
      return 0;
    case HANDOFF_NEVER_LEADER:
    case HANDOFF_COMPLETE:
      return 1;
    default:
      return -1;
  }
}

int cluster_shutdown_handoff(ClusterState* c, uint32_t budget_ms) {
  if (c == nullptr || !c->sync_ready || cluster_has_peers(c) == 0) return 0;
  HandoffProgress pr;
  cluster_shutdown_handoff_init(c, &pr, budget_ms);
  // The clock ends the budget; the pass bound (ten times the passes it holds) ends it on a clock that stalls.
  uint64_t passes = 10 * (uint64_t(budget_ms) / HANDOFF_POLL_MS) + 100;
  HandoffPass outcome = HANDOFF_CONTINUE;
  for (uint64_t pass = 0; outcome == HANDOFF_CONTINUE; pass++) {
    outcome = handoff_pass(c, &pr, ledger_now_ms(), pass + 1 >= passes);
    if (outcome == HANDOFF_CONTINUE) usleep(HANDOFF_POLL_MS * 1000);
  }
  if (outcome == HANDOFF_NEVER_LEADER) return 0;
  if (outcome == HANDOFF_NO_CANDIDATE) {
    if (pr.ordered_target != 0)
      ledger_log_message(LOG_LEVEL_WARN, "cluster", "shutdown_handoff_result",
                         "[cluster] orderly shutdown hand-off abandoned after %llums: ordered target node %u stopped "
                         "answering and no other live eligible voter can take term %llu\n",
                         (unsigned long long)(ledger_now_ms() - pr.start_ms), pr.ordered_target,
                         (unsigned long long)pr.term);
    else
      ledger_log_message(LOG_LEVEL_WARN, "cluster", "shutdown_handoff_result",
                         "[cluster] orderly shutdown hand-off skipped: no live eligible voter to hand term %llu to\n",
                         (unsigned long long)pr.term);
    return -1;
  }
  const char* what = outcome == HANDOFF_COMPLETE       ? "complete: successor is serving"
                     : outcome == HANDOFF_STILL_LEADER ? "FAILED: still leader at the budget"
                                                       : "unconfirmed: successor not seen serving";
  ledger_log_message(outcome == HANDOFF_COMPLETE ? LOG_LEVEL_INFO : LOG_LEVEL_WARN, "cluster",
                     "shutdown_handoff_result",
                     "[cluster] orderly shutdown hand-off %s after %llums (term %llu -> %llu, leader=%u, ordered "
                     "target=%u)\n",
                     what, (unsigned long long)(ledger_now_ms() - pr.start_ms), (unsigned long long)pr.term,
                     (unsigned long long)c->current_term.load(), c->leader_id.load(), pr.ordered_target);
  return outcome == HANDOFF_COMPLETE ? 1 : -1;
}

int cluster_shutdown_handoff_begun(ClusterState* c) { return c != nullptr && c->shutdown_draining.load() != 0 ? 1 : 0; }

// The hand-offs ordered are read from the state in place by the daemon's metrics; the record has no field for them.
void cluster_metrics_fill_transfer(ClusterState*, ClusterMetrics*) {}
