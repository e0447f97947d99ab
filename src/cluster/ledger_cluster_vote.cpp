// Vote granting: how this node answers pre-vote and vote requests, the step-down to follower, and the vote fence,
// log freshness and abstention predicates both sides of an election use.
// Invariant: no answer leaves before the term or vote it states is on disk; a refusal never moves the term unless
// the higher term was persisted first. Decisions run under the main mutex, sends after it is released.
// Callers: the control receive path (the two handlers), elections, heartbeats, transfer, configuration apply, boot
// recovery (cluster_recover_synced_lost) and the fabric server (cluster_vote_abstain_recheck).
#include <atomic>

#include "cluster/ledger_cluster.h"
#include "cluster/ledger_cluster_internal.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"
#include "wal/wal.h"

namespace {

using M = ClusterCtrlMsg;

// Spaces repeated warnings of one kind, so a peer that keeps asking does not flood the log; the
// counters still count each event.
constexpr uint64_t VOTE_LOG_INTERVAL_MS = 1000;
// Limits only the configured span in cluster_vote_fenced_locked; the heartbeat-plus-skew floor and
// the span already seen can still raise the bound above it.
constexpr uint64_t FENCE_SPAN_CAP_MS = 60000;
// Written to both index and term, a position no real log reaches, so a reader that sees only the
// two numbers still finds this node fresher than a real candidate.
constexpr uint64_t FRESHNESS_UNRESOLVED = ~0ULL;

// Voter of the quorum configuration (an empty configuration counts every node). For the log lines only: voter
// status never decides a vote.
int is_voter_locked(ClusterState* c, uint32_t node_id) {
  const ClusterConfig* config = cluster_quorum_config_locked(c);
  if (config == nullptr || config->member_count == 0) return 1;
  // The second limit keeps the scan inside the member array even if the stored count is larger
  // than the array.
  for (uint32_t i = 0; i < config->member_count && i < CLUSTER_MAX_MEMBERS; i++) {
    if (cluster_member_node_id(&config->members[i]) == node_id)
      return cluster_member_role(&config->members[i]) == CLUSTER_ROLE_VOTER ? 1 : 0;
  }
  // A node missing from a non-empty configuration is reported as a non-voter.
  return 0;
}

// Every feature the cluster has activated is set in the request's mask (true when none is activated).
int features_ok(ClusterState* c, uint64_t request_mask) {
  // Without a hook nothing counts as activated, so any mask passes. With activated bits 0b101, a
  // mask of 0b111 passes and 0b001 fails, because bit 2 is missing; extra bits in the request do
  // no harm.
  const ClusterEngineHooks& hooks = c->engine_hooks;
  uint64_t activated = hooks.features_activated != nullptr ? hooks.features_activated(hooks.ctx) : 0;
  return (request_mask & activated) == activated ? 1 : 0;
}

// The test seam, when set, replaces the WAL completely. freshness() reads the result as 0 for a
// position found, 1 for nothing to compare in this lane, and anything else as a tail that could
// not be read.
int lane_tail(ClusterState* c, uint32_t lane, uint64_t* durable, uint64_t* index, uint64_t* term) {
  if (c->vote_tail_seam != nullptr) return c->vote_tail_seam->tail(c->vote_tail_seam->ctx, lane, durable, index, term);
  return wal_lane_durable_tail(c->wal, lane, durable, index, term);
}

// With neither a seam nor a WAL there are no lanes, so lane_tail is not reached with a null WAL
// from the loop in freshness(). The clamp matters because the lane number also indexes
// lane_commit.
uint32_t lane_count(ClusterState* c) {
  uint32_t lanes = c->vote_tail_seam != nullptr ? c->vote_tail_seam->lane_count
                   : c->wal != nullptr          ? wal_lane_count(c->wal)
                                                : 0;
  return lanes > CLUSTER_LANES ? CLUSTER_LANES : lanes;
}

// The local last log position; answers false (and all ones) when fail_closed and a lane tail above its commit
// cannot be read, since the unread frames might be fresher than any candidate's.
bool freshness(ClusterState* c, uint64_t* out_index, uint64_t* out_term, int fail_closed) {
  // The snapshot and commit positions are the starting point, so a node whose lanes hold nothing
  // still reports what it has already compacted or committed.
  uint64_t index = c->snapshot_index, term = c->snapshot_term;
  uint64_t commit = c->commit_index.load(), commit_term = c->commit_term.load();
  if (commit > index || (commit == index && commit_term > term)) {
    index = commit;
    term = commit_term;
  }
  uint32_t lanes = lane_count(c);
  for (uint32_t lane = 0; lane < lanes; lane++) {
    uint64_t durable = 0, last_index = 0, last_term = 0;
    int rc = lane_tail(c, lane, &durable, &last_index, &last_term);
    if (rc == 0) {
      // The highest index wins and brings its own term along; at an equal index the higher term
      // wins. From commit 100 at term 5, a lane tail of 103 at term 6 gives 103/6, and another
      // lane ending at 90 changes nothing.
      if (last_index > index) {
        index = last_index;
        term = last_term;
      } else if (last_index == index && last_term > term) {
        term = last_term;
      }
      continue;
    }
    // An unreadable lane is passed over only when the caller accepts a best-effort answer; a
    // result of 1 is passed over in both modes.
    if (rc == 1 || fail_closed == 0) continue;
    uint64_t lane_committed = c->lane_commit[lane].load();
    // With a single lane the overall commit index stands in for a lane commit that is still zero.
    // With commit 500, lane commit 0 and durable 480, the next check then passes; compared with 0
    // it would refuse every vote over frames that are already committed.
    if (lanes == 1 && lane == 0 && lane_committed == 0) lane_committed = commit;
    if (durable <= lane_committed) continue;  // everything unread is committed, hence in the commit position
    // Counted on each failed evaluation, while the warning is limited by time, so the counter
    // shows how often it happened.
    c->raft_freshness_unresolved_total.fetch_add(1);
    if (cluster_log_due(c->freshness_log_ms, ledger_now_ms(), VOTE_LOG_INTERVAL_MS)) {
      ledger_log_message(LOG_LEVEL_WARN, "cluster", "freshness_unresolved",
                         "[cluster] lane=%u durable=%llu unreadable and above commit=%llu - local log freshness "
                         "FAIL-CLOSED; this node will deny every vote until the tail resolves\n",
                         lane, (unsigned long long)durable, (unsigned long long)lane_committed);
    }
    *out_index = FRESHNESS_UNRESOLVED;
    *out_term = FRESHNESS_UNRESOLVED;
    // One unresolved lane settles the answer, so the remaining lanes are not read.
    return false;
  }
  *out_index = index;
  *out_term = term;
  return true;
}

// The candidate's log is at least as fresh as ours, never when ours is unresolved (a candidate claiming all ones
// must not pass the fail-closed answer).
int log_ok_locked(ClusterState* c, uint64_t candidate_index, uint64_t candidate_term) {
  uint64_t index = 0, term = 0;
  // Fail-closed mode is what turns an unreadable tail into a refusal here.
  if (!freshness(c, &index, &term, 1)) return 0;
  return cluster_candidate_log_fresh(candidate_index, candidate_term, index, term);
}

// A request's fields, read once at their offsets.
struct VoteRequest {
  uint32_t sender;
  uint64_t term, last_index, last_term, feature_mask, prior_term;
  uint8_t flags;
  uint32_t leader;
};

// No length is passed in, so the caller must hand over a frame that covers all these offsets.
// Multi-byte fields are little-endian on the wire whatever the host order.
VoteRequest read_request(const uint8_t* frame) {
  VoteRequest r;
  r.sender = get_u32le(frame + M::SENDER_ID);
  r.term = get_u64le(frame + M::CTRL_TERM);
  r.last_index = get_u64le(frame + M::CTRL_INDEX);
  r.last_term = get_u64le(frame + M::CTRL_INDEX_TERM);
  r.feature_mask = get_u64le(frame + M::FEATURE_MASK);
  r.prior_term = get_u64le(frame + M::PRIOR_TERM);
  r.flags = frame[M::CTRL_FLAGS];
  r.leader = get_u32le(frame + M::LEADER_ID);
  return r;
}

// Why a vote was refused; each cause has its own counter.
enum class VoteDeny { NONE, META_FAULT, STALE, RECENT_LEADER, PERSIST, ABSTAIN, LOG_BEHIND, FEATURE, VOTED, UNKNOWN };

// Adds one to the total and one to the counter of the cause. NONE would raise the total alone, but
// decide_vote_locked calls this only with a real cause.
void count_deny(ClusterState* c, VoteDeny cause) {
  c->votes_denied_total.fetch_add(1);
  switch (cause) {
    case VoteDeny::META_FAULT:
      c->vote_deny_meta_fault.fetch_add(1);
      break;
    case VoteDeny::STALE:
      c->vote_deny_stale_term.fetch_add(1);
      break;
    case VoteDeny::RECENT_LEADER:
      c->vote_deny_recent_leader.fetch_add(1);
      break;
    case VoteDeny::PERSIST:
      c->vote_deny_persist_fail.fetch_add(1);
      break;
    case VoteDeny::ABSTAIN:
      c->vote_deny_abstain.fetch_add(1);
      break;
    case VoteDeny::LOG_BEHIND:
      c->vote_deny_log_behind.fetch_add(1);
      break;
    case VoteDeny::FEATURE:
      c->vote_deny_feature.fetch_add(1);
      break;
    case VoteDeny::VOTED:
      c->vote_deny_already_voted.fetch_add(1);
      break;
    case VoteDeny::UNKNOWN:
      c->vote_deny_unknown_sender.fetch_add(1);
      break;
    case VoteDeny::NONE:
      break;
  }
}

// The vote decision under the main mutex: 1 granted, 0 refused. *addressable: the candidate has a peer entry.
int decide_vote_locked(ClusterState* c, const VoteRequest& r, uint64_t now, bool* addressable) {
  // The first cause found wins and later stages run only while it is still NONE. A refusal before
  // the term step leaves term and vote as they were; a refusal after it keeps the adopted term.
  VoteDeny cause = VoteDeny::NONE;
  int recent_leader = 0, log_ok = 0, feat_ok = 0, persist_failed = 0;
  // The term before this request. The transfer test and the stale log line need this value even if
  // the term moves below.
  uint64_t own = c->current_term.load();
  *addressable = r.sender != 0 && r.sender != c->node_id && cluster_peer_index_locked(c, r.sender) >= 0;
  // Tested before everything else, because with faulty vote metadata neither a term nor a vote
  // could be stated with its disk copy behind it.
  if (c->raft_meta_fault.load() != 0) {
    cause = VoteDeny::META_FAULT;
  } else if (!*addressable) {
    cause = VoteDeny::UNKNOWN;  // a vote is only ever persisted for a node of the peer table
  } else if (r.term < own) {
    cause = VoteDeny::STALE;
  }
  // A handover skips the leader fence only if it names the leader we follow and the very next
  // term: at term 7 under leader 3 that means term 8, prior term 7, leader 3. It must be worked
  // out before the term step, which clears leader_id and moves the current term.
  bool transfer = (r.flags & CLUSTER_CTRL_FLAG_TRANSFER) != 0 && r.term == own + 1 && r.prior_term == own &&
                  r.leader != 0 && r.leader == c->leader_id.load();
  if (cause == VoteDeny::NONE && r.term > own) {
    // A leader is not held back by the fence at this step, so a higher term makes it step down
    // even when the vote itself is refused later.
    bool is_leader = c->role.load() == RAFT_ROLE_LEADER;
    if (!transfer && !is_leader && cluster_vote_fenced_locked(c, now) != 0) {
      cause = VoteDeny::RECENT_LEADER;  // the live leader's lease may still run: do not even adopt its successor term
      recent_leader = 1;
    } else if (cluster_persist_raft_state(c, r.term, 0) != 0) {
      cluster_mark_raft_meta_fault_locked(c);
      cause = VoteDeny::PERSIST;
      persist_failed = 1;
    } else {
      // Runs only after the higher term is persisted with an empty vote. It also clears voted_for,
      // so a vote given in the old term does not block this candidate.
      cluster_become_follower_locked_inner(c, r.term, 0, "vote_request");
    }
  }
  if (cause == VoteDeny::NONE) {
    // The fence is tested again because a request at our own term skipped the step above, and so
    // did a leader that has just stepped down. After a term change leader_id is zero, so only the
    // fence end time can still refuse.
    recent_leader = !transfer && cluster_vote_fenced_locked(c, now) != 0 ? 1 : 0;
    // Log and feature checks run before the cause is chosen, so the refusal line below can show
    // both results even when another cause comes first.
    log_ok = log_ok_locked(c, r.last_index, r.last_term);
    feat_ok = features_ok(c, r.feature_mask);
    // This call can also end the abstention, in which case the same request goes on to the
    // remaining checks.
    if (cluster_vote_abstaining(c) != 0) {
      cause = VoteDeny::ABSTAIN;
    } else if (recent_leader != 0) {
      cause = VoteDeny::RECENT_LEADER;
    } else if (log_ok == 0) {
      cause = VoteDeny::LOG_BEHIND;
    } else if (feat_ok == 0) {
      // A vote already held by the same sender passes, so a candidate that lost our reply and asks
      // again in the same term gets the same answer.
      cause = VoteDeny::FEATURE;
    } else if (c->voted_for != 0 && c->voted_for != r.sender) {
      // The vote goes to disk before voted_for changes in memory. In the other order, a crash
      // after the reply could let this node vote for a second candidate in the same term.
      cause = VoteDeny::VOTED;
    } else if (cluster_persist_raft_state(c, c->current_term.load(), r.sender) != 0) {
      cluster_mark_raft_meta_fault_locked(c);
      cause = VoteDeny::PERSIST;
      persist_failed = 1;
    }
  }
  if (cause == VoteDeny::NONE) {
    c->voted_for = r.sender;
    // The same resets as in cluster_become_follower_locked_inner, repeated here because a request
    // at our own term arrives without having gone through it.
    wal_set_local_open_term(c->wal, 0);
    c->role.store(RAFT_ROLE_FOLLOWER);
    c->leader_id.store(0);
    // A granted vote counts as contact and moves the election deadline, so this node does not soon
    // campaign against the candidate it has just backed.
    c->last_leader_contact_ms = now;
    schedule_new_election_deadline(c, now);
    cluster_election_round_clear_locked(c);
    // Wakes threads waiting on the election condition so that they see the new role and deadline.
    pthread_cond_broadcast(&c->election_cond);
    c->votes_granted_total.fetch_add(1);
    return 1;
  }
  count_deny(c, cause);
  // Stale requests have their own log timer, so a lagging node that keeps retrying cannot silence
  // the more detailed line for other causes.
  if (cause == VoteDeny::STALE) {
    if (cluster_log_due(c->votereq_stale_log_ms, now, VOTE_LOG_INTERVAL_MS)) {
      ledger_log_message(LOG_LEVEL_WARN, "cluster", "votereq_denied",
                         "[cluster] VOTE DENIED to node=%llu term=%llu (mine=%llu): stale_term\n",
                         (unsigned long long)r.sender, (unsigned long long)r.term, (unsigned long long)own);
    }
  } else if (cluster_log_due(c->votereq_denied_log_ms, now, VOTE_LOG_INTERVAL_MS)) {
    // Checks that were not reached print as 0. With meta_fault=1 or an early recent_leader=1,
    // log_ok=0 and feat_ok=0 mean not evaluated rather than failed. The term shown as mine may
    // already be the one adopted from this request.
    ledger_log_message(LOG_LEVEL_WARN, "cluster", "votereq_denied",
                       "[cluster] VOTE DENIED to node=%llu term=%llu (mine=%llu): req_voter=%d self_voter=%d "
                       "recent_leader=%d log_ok=%d feat_ok=%d voted_for=%llu persist_failed=%d meta_fault=%d\n",
                       (unsigned long long)r.sender, (unsigned long long)r.term,
                       (unsigned long long)c->current_term.load(), is_voter_locked(c, r.sender),
                       is_voter_locked(c, c->node_id), recent_leader, log_ok, feat_ok, (unsigned long long)c->voted_for,
                       persist_failed, int(c->raft_meta_fault.load()));
  }
  return 0;
}

}  // namespace

// The term decides first and the index only between equal terms. A candidate at 90/term 6 beats
// our 100/term 5, an equal 100/5 passes, and 99/5 fails.
int cluster_candidate_log_fresh(uint64_t candidate_index, uint64_t candidate_term, uint64_t own_index,
                                uint64_t own_term) {
  if (candidate_term != own_term) return candidate_term > own_term ? 1 : 0;
  return candidate_index >= own_index ? 1 : 0;
}

// Only the pointer is kept, so the seam must outlive its use; null returns to the WAL. The lock is
// taken only once sync_ready says it exists, which lets a test install the seam early.
void cluster_test_set_vote_tail_seam(ClusterState* cluster, const ClusterVoteTailSeam* seam) {
  if (cluster == nullptr) return;
  if (cluster->sync_ready) cluster_lock(cluster, __LINE__);
  cluster->vote_tail_seam = seam;
  if (cluster->sync_ready) cluster_unlock(cluster);
}

// Answers whether a vote could be won without moving this node's term, vote, role or deadline, so
// a cut-off node can probe without disturbing a working leader. The conditions are read under one
// lock hold, and the reply leaves after it is released.
void cluster_handle_pre_vote_request(ClusterState* c, const uint8_t* frame) {
  if (c == nullptr || frame == nullptr || !c->sync_ready) return;
  VoteRequest r = read_request(frame);
  uint64_t now = ledger_now_ms();
  uint8_t resp[CLUSTER_CTRL_MSG_SIZE];
  cluster_ctrl_build_common(c, CTRL_PRE_VOTE_RESPONSE, resp);
  cluster_lock(c, __LINE__);
  uint64_t own = c->current_term.load();
  bool known = r.sender != 0 && r.sender != c->node_id && cluster_peer_index_locked(c, r.sender) >= 0;
  int is_leader = c->role.load() == RAFT_ROLE_LEADER ? 1 : 0;
  // Unlike a real vote, a pre-vote has no transfer exemption from the fence.
  int recent_leader = cluster_vote_fenced_locked(c, now) != 0 ? 1 : 0;
  int log_ok = log_ok_locked(c, r.last_index, r.last_term);
  int abstain = cluster_vote_abstaining(c) != 0 ? 1 : 0;
  if (abstain != 0) c->prevote_abstain_total.fetch_add(1);
  int feat_ok = features_ok(c, r.feature_mask);
  int meta_fault = c->raft_meta_fault.load() != 0 ? 1 : 0;
  int term_gt = r.term > own ? 1 : 0;
  // Every condition was evaluated beforehand so the refusal line can show them together. The term
  // must be strictly higher here, while a real vote request may also come at our own term.
  int granted = known && feat_ok && !meta_fault && !is_leader && !recent_leader && !abstain && term_gt && log_ok;
  if (granted == 0) {
    c->raft_prevote_denied_total.fetch_add(1);
    if (cluster_log_due(c->prevote_denied_log_ms, now, VOTE_LOG_INTERVAL_MS)) {
      ledger_log_message(LOG_LEVEL_WARN, "cluster", "prevote_denied",
                         "[cluster] pre-vote DENIED to node=%llu term=%llu (mine=%llu): req_voter=%d self_voter=%d "
                         "feat_ok=%d meta_fault=%d is_leader=%d recent_leader=%d term_gt=%d log_ok=%d abstain=%d\n",
                         (unsigned long long)r.sender, (unsigned long long)r.term, (unsigned long long)own,
                         is_voter_locked(c, r.sender), is_voter_locked(c, c->node_id), feat_ok, meta_fault, is_leader,
                         recent_leader, term_gt, log_ok, abstain);
    }
  }
  // Our own term goes in CTRL_TERM and the probed term is echoed in CTRL_INDEX_TERM. At term 7, a
  // probe for term 9 is answered with 7 and 9, granted or not. The leader and term are copied
  // under the lock so they match the decision.
  put_u32le(resp + M::LEADER_ID, c->leader_id.load());
  put_u32le(resp + M::GRANTED, uint32_t(granted));
  put_u64le(resp + M::CTRL_TERM, own);
  put_u64le(resp + M::CTRL_INDEX_TERM, r.term);
  cluster_unlock(c);
  if (r.sender == 0) return;  // nobody to answer
  // An unknown sender, or this node's own id, has no peer entry to send to; the missing reply is
  // counted as a failed send.
  if (!known) {
    c->raft_prevote_resp_send_failed_total.fetch_add(1);
    return;
  }
  if (cluster_ctrl_send_to_node(c, r.sender, resp) != 0) {
    c->raft_prevote_resp_send_failed_total.fetch_add(1);
    ledger_log_message(LOG_LEVEL_WARN, "cluster", "prevote_resp_send_failed",
                       "[cluster] could NOT send pre-vote response to node=%llu (granted=%d term=%llu) -- the "
                       "candidate will hear nothing and re-probe at its stale term\n",
                       (unsigned long long)r.sender, granted, (unsigned long long)own);
  }
}

// Wraps decide_vote_locked: it builds the reply header, takes the decision under the lock, then
// sends. A failed send does not undo a granted vote, which is already on disk.
void cluster_handle_vote_request(ClusterState* c, const uint8_t* frame) {
  if (c == nullptr || frame == nullptr || !c->sync_ready) return;
  VoteRequest r = read_request(frame);
  uint64_t now = ledger_now_ms();
  // Counted before any check, so refused and unanswerable requests are included.
  c->vote_req_recv_total.fetch_add(1);
  if (cluster_log_due(c->votereq_rx_log_ms, now, VOTE_LOG_INTERVAL_MS)) {
    ledger_log_message(LOG_LEVEL_WARN, "cluster", "votereq_rx",
                       "[cluster] VOTE request from node=%llu term=%llu (mine=%llu) commit=%llu log_term=%llu\n",
                       (unsigned long long)r.sender, (unsigned long long)r.term,
                       (unsigned long long)c->current_term.load(), (unsigned long long)r.last_index,
                       (unsigned long long)r.last_term);
  }
  uint8_t resp[CLUSTER_CTRL_MSG_SIZE];
  cluster_ctrl_build_common(c, CTRL_VOTE_RESPONSE, resp);
  cluster_lock(c, __LINE__);
  // Taken before the decision, which may clear leader_id; the reply thus names the leader known
  // when the request came in.
  put_u32le(resp + M::LEADER_ID, c->leader_id.load());
  bool addressable = false;
  int granted = decide_vote_locked(c, r, now, &addressable);
  put_u32le(resp + M::GRANTED, uint32_t(granted));
  // Taken after the decision, so a refusal can carry an adopted term. At term 7, a request for
  // term 9 with an older log is answered with granted 0 and term 9.
  put_u64le(resp + M::CTRL_TERM, c->current_term.load());
  cluster_unlock(c);
  // A sender without a peer entry gets no reply and is counted with the failed sends.
  if (addressable && cluster_ctrl_send_to_node(c, r.sender, resp) == 0) {
    c->vote_resp_sent_total.fetch_add(1);
  } else {
    c->vote_resp_send_fail_total.fetch_add(1);
  }
}

// Tells whether a leader may still be relying on this node's silence. Either recent contact with a
// known leader or an unexpired fence end is enough. The main mutex must be held, since several of
// these fields are plain values.
int cluster_vote_fenced_locked(ClusterState* c, uint64_t now_ms) {
  if (c == nullptr) return 0;
  uint64_t pair = cluster_heartbeat_pair_ms(c->raft_heartbeat_ms);
  uint64_t contact = c->last_leader_contact_ms;
  // The handlers read the clock before they take the lock, so contact may be later than now_ms.
  // That counts as recent; the unsigned subtraction alone would wrap to a huge age and drop the
  // fence.
  if (c->leader_id.load() != 0 && (now_ms < contact || now_ms - contact < pair)) return 1;
  uint64_t until = c->fence_until_ms.load();
  if (now_ms >= until) return 0;
  // The bound is the capped span, raised to heartbeat pair plus clock skew and to the longest span
  // seen. With a span of 5000 and both others smaller, an end 4000 ms away fences, while one 70000
  // ms away is ignored and cannot block votes for good.
  uint64_t bound = c->vote_fence_span_ms < FENCE_SPAN_CAP_MS ? c->vote_fence_span_ms : FENCE_SPAN_CAP_MS;
  uint64_t floor = pair + c->cluster_clock_skew_max_ms;
  if (floor > bound) bound = floor;
  if (c->fence_span_seen_ms > bound) bound = c->fence_span_seen_ms;
  return until - now_ms <= bound ? 1 : 0;  // a fence end further away than any span promised is bogus
}

// Gives 0/0 for a null cluster, and either output may be null. The success flag is dropped, so a
// fail-closed caller must recognise an unresolved log by all ones in both values; with fail_closed
// 0 that result is not produced.
void cluster_local_log_freshness(ClusterState* c, uint64_t* index, uint64_t* term, int fail_closed) {
  uint64_t i = 0, t = 0;
  if (c != nullptr) (void)freshness(c, &i, &t, fail_closed);
  if (index != nullptr) *index = i;
  if (term != nullptr) *term = t;
}

// Not a pure query: when the log has recovered, this call itself ends the abstention. It reads
// abstain_recovery_term, a plain field, so callers hold the main mutex once threads are running.
int cluster_vote_abstaining(ClusterState* c) {
  if (c == nullptr) return 0;
  uint64_t lost = c->abstain_lost_seq.load();
  if (lost == 0) return 0;
  uint64_t recovery_term = c->abstain_recovery_term;
  WalState* wal = c->wal;
  // Without a WAL the tip is 0, below any lost seq, so the node keeps abstaining and the WAL calls
  // further down are not reached.
  uint64_t tip = wal != nullptr ? wal_lane_last_written_seq(wal, 0) : 0;
  uint64_t tip_term = 0;
  // There are two ways out. With lost seq 500 and recovery term 7, a tip of 500 is enough whatever
  // its term, while a tip of 480 counts only if its entry has term 8 or more, hence was written
  // after recovery.
  if (tip < lost) {
    // With no recovery term or an empty log there is nothing to prove that the tip is new, so only
    // reaching the lost seq can help.
    if (recovery_term == 0 || tip == 0) return 1;
    if (wal_fetch_term(wal, 0, tip, &tip_term) != 0) return 1;
    if (tip_term <= recovery_term) return 1;  // the tip may still be the damaged log's own stale entry
  }
  // Must succeed before the marker is cleared; on failure the abstention stays and the next call
  // tries again.
  if (wal_synced_record_supersede(wal, 0, tip) != 0) return 1;          // the record still promises frames we lack
  if (!c->abstain_lost_seq.compare_exchange_strong(lost, 0)) return 0;  // a racing change keeps its own value
  if (tip < lost) {
    ledger_log_message(LOG_LEVEL_WARN, "cluster", "vote_abstain_lifted",
                       "[cluster] WAL tip %llu holds a term-%llu entry, above the recovery term %llu, below the lost "
                       "seq %llu; voting again\n",
                       (unsigned long long)tip, (unsigned long long)tip_term, (unsigned long long)recovery_term,
                       (unsigned long long)lost);
  } else {
    ledger_log_message(LOG_LEVEL_WARN, "cluster", "vote_abstain_lifted",
                       "[cluster] WAL tip %llu is back at the lost seq %llu; voting again\n", (unsigned long long)tip,
                       (unsigned long long)lost);
  }
  return 0;
}

// Gives the abstention a chance to end without waiting for a vote request. The first load avoids
// the lock in the usual case, and the state is checked again once the lock is held.
void cluster_vote_abstain_recheck(ClusterState* c) {
  if (c == nullptr || !c->sync_ready || c->abstain_lost_seq.load() == 0) return;
  cluster_lock(c, __LINE__);
  (void)cluster_vote_abstaining(c);
  cluster_unlock(c);
}

// Starts the abstention that cluster_vote_abstaining later ends. A zero seq means nothing was
// promised, so nothing is lost. Boot may call it before the lock exists.
void cluster_recover_synced_lost(ClusterState* c, uint64_t synced_seq) {
  if (c == nullptr || synced_seq == 0) return;
  if (c->sync_ready) cluster_lock(c, __LINE__);
  // Stored before the seq, because a non-zero seq is what makes readers use this term. The
  // persisted term should already be loaded: a recorded 0 leaves reaching the lost seq as the only
  // way to vote again.
  c->abstain_recovery_term = c->current_term.load();
  c->abstain_lost_seq.store(synced_seq);
  if (c->sync_ready) cluster_unlock(c);
}

// Changes memory only and writes nothing to disk, so a caller passing a higher term must have
// persisted it first, as decide_vote_locked does. It serves every starting role, and a repeat with
// the same leader and term still refreshes contact and deadline.
void cluster_become_follower_locked_inner(ClusterState* c, uint64_t term, uint32_t leader, const char* caller) {
  if (c == nullptr) return;
  uint32_t old_role = c->role.load();
  uint64_t old_term = c->current_term.load();
  uint32_t old_leader = c->leader_id.load();
  uint64_t now = ledger_now_ms();
  // Only a former leader has local terms to close here. The larger of the two terms is used, so
  // going from 7 to 9 closes through 9.
  if (old_role == RAFT_ROLE_LEADER) {
    c->stepdown_ms = now;
    wal_close_local_terms_through(c->wal, old_term > term ? old_term : term);
  }
  wal_set_local_open_term(c->wal, 0);
  c->current_term.store(term);
  c->last_leader_contact_ms = now;
  c->role.store(RAFT_ROLE_FOLLOWER);
  c->leader_id.store(leader);
  // Each lane's heartbeat position is overwritten with this node's own lane commit, so no value
  // stored before the change carries over.
  for (uint32_t lane = 0; lane < CLUSTER_LANES; lane++)
    c->hb_commit_pos[lane].store(c->lane_commit[lane].load());
  // The vote belongs to its term. Clearing it when the term is unchanged would allow a second vote
  // in that term.
  if (term > old_term) c->voted_for = 0;
  cluster_election_round_clear_locked(c);
  schedule_new_election_deadline(c, now);
  // Before sync_ready the condition variable may not be initialised, and broadcasting on it would
  // be undefined.
  if (c->sync_ready) pthread_cond_broadcast(&c->election_cond);
  // A repeat with nothing changed stays out of the log, but only after the refresh above has been
  // done.
  if (old_role == RAFT_ROLE_FOLLOWER && old_term == term && old_leader == leader) return;
  ledger_log_message(LOG_LEVEL_INFO, "cluster", "become_follower",
                     "[cluster] become_follower caller=%s old_role=%u old_term=%llu old_leader=%u -> new_term=%llu "
                     "new_leader=%u",
                     caller != nullptr ? caller : "?", old_role, (unsigned long long)old_term, old_leader,
                     (unsigned long long)term, leader);
}

// Gives up leadership without changing the term. Since the term is equal, the inner call keeps
// voted_for, so nothing has to be persisted. Local terms are closed here whatever the role, while
// the inner call does so only for a leader.
void cluster_stepdown_locked(ClusterState* c) {
  if (c == nullptr) return;
  uint64_t term = c->current_term.load();
  wal_set_local_open_term(c->wal, 0);
  wal_close_local_terms_through(c->wal, term);
  cluster_become_follower_locked_inner(c, term, 0, "stepdown");
}

// Each counter is loaded by itself without the mutex. While requests are being handled, the causes
// need not add up to the total in one reading.
void cluster_metrics_fill_votes(ClusterState* c, ClusterMetrics* out) {
  if (c == nullptr || out == nullptr) return;
  out->votes_granted_total = c->votes_granted_total.load();
  out->votes_denied_total = c->votes_denied_total.load();
  out->vote_deny_stale_term = c->vote_deny_stale_term.load();
  out->vote_deny_not_voter = 0;  // voter status never decides a vote
  out->vote_deny_recent_leader = c->vote_deny_recent_leader.load();
  out->vote_deny_log_behind = c->vote_deny_log_behind.load();
  out->vote_deny_feature = c->vote_deny_feature.load();
  out->vote_deny_already_voted = c->vote_deny_already_voted.load();
  out->vote_deny_persist_fail = c->vote_deny_persist_fail.load();
  out->vote_deny_meta_fault = c->vote_deny_meta_fault.load();
  out->vote_resp_sent_total = c->vote_resp_sent_total.load();
  out->vote_resp_send_fail_total = c->vote_resp_send_fail_total.load();
  out->vote_req_recv_total = c->vote_req_recv_total.load();
  out->raft_freshness_unresolved_total = c->raft_freshness_unresolved_total.load();
  out->raft_prevote_denied_total = c->raft_prevote_denied_total.load();
  out->raft_prevote_resp_send_failed_total = c->raft_prevote_resp_send_failed_total.load();
}
