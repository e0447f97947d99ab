// Follower append acceptance (term rules and the log-matching test), the leader's bookkeeping of AppendEntries
// replies, the follower's appended and match positions, and the post-install AppendEntries trace.
// Invariant: a newer term is persisted before it is adopted; a success answered in another term than the request was
// sent in never moves a cursor; WAL reads happen with the main mutex released.
// Callers: the fabric server's AppendEntries handler (accept, appended, match), the replica workers (replies).
#include "cluster/ledger_cluster.h"
#include "cluster/ledger_cluster_internal.h"
#include "foundation/ledger_clock.h"
#include "foundation/ledger_log.h"

#include <string.h>

#include <atomic>

namespace {

// Both refusal warnings in cluster_note_append_response_sent pass this 60 s period with their own
// _log_ms field, so a run of one kind does not silence the other.
constexpr uint64_t REFUSAL_LOG_PERIOD_MS = 60000;
// No append is recorded under term 0; cluster_note_follower_appended ignores a call that carries
// it.
constexpr uint64_t NO_APPENDED_TERM = 0;

// Indexed directly by stage number, so the order must follow the AE_TRACE_ values and "responded"
// must stay last: cluster_ae_trace_stage_name takes AE_TRACE_RESPONDED as the upper bound. A new
// stage needs its name at the same position.
const char* const AE_TRACE_STAGE_NAMES[] = {"none",       "conn_accept", "frame_read", "received", "validated",
                                            "wal_submit", "wal_done",    "applied",    "responded"};

// Lowers at to value when value is smaller (an exchange loop: positions a truncation pulls back).
void atomic_lower(std::atomic<uint64_t>& at, uint64_t value) {
  // A failed exchange reloads seen, so the test runs again against the value another thread
  // stored. With 50 held, lowering to 40 stores 40, while lowering to 60 leaves 50.
  uint64_t seen = at.load();
  while (value < seen && !at.compare_exchange_weak(seen, value)) {
  }
}

// A node without a WAL, or with a lane count of 0, counts as having one lane, so it agrees with a
// sender that announces lane_count 1.
uint32_t local_lane_count(WalState* wal) {
  uint32_t lanes = wal != nullptr ? wal_lane_count(wal) : 0;
  return lanes == 0 ? 1 : lanes;
}

// The resume hint a refusal carries: the lane commit, or for a single-lane node without one the global commit.
uint64_t lane_commit_hint(const ClusterState* c, uint32_t lane, uint32_t lanes) {
  uint64_t hint = lane < CLUSTER_LANES ? c->lane_commit[lane].load() : 0;
  // The global commit stands in only for lane 0 of a single-lane node. With several lanes a 0
  // stays 0, which the leader's reply handling takes as no hint at all.
  if (hint == 0 && lanes == 1) hint = lane == 0 ? c->commit_index.load() : 0;
  return hint;
}

// Fills whichever outputs the caller supplied and turns the code into the return value, 1 for
// APPEND_ACCEPTED and 0 for the rest, so each exit of cluster_accept_append is a single return.
int answer(uint32_t* out_code, uint64_t* out_match, uint32_t code, uint64_t match) {
  if (out_code != nullptr) *out_code = code;
  if (out_match != nullptr) *out_match = match;
  return code == APPEND_ACCEPTED ? 1 : 0;
}

ClusterPeer* peer_of(ClusterState* c, uint32_t node_id) {
  // The clamp keeps the scan inside LEDGER_MAX_NODES entries even if peer_count is larger.
  uint32_t count = c->peer_count < LEDGER_MAX_NODES ? c->peer_count : LEDGER_MAX_NODES;
  for (uint32_t i = 0; i < count; i++)
    if (c->peers[i].node_id == node_id) return &c->peers[i];
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Follower side.

int cluster_accept_append(ClusterState* c, uint32_t lane, uint32_t lane_count, WalState* wal, uint64_t term,
                          uint32_t leader, uint64_t prev_seq, uint64_t prev_term, uint32_t* out_code,
                          uint64_t* out_match) {
  if (c == nullptr) return answer(out_code, out_match, APPEND_REJECT_LOCAL_ERROR, 0);
  // Counted before any test, so append_recv_total includes the requests refused below.
  c->append_recv_total.fetch_add(1);
  uint32_t lanes = local_lane_count(wal);
  // Tested before the term is looked at, so a sender with another lane layout changes neither this
  // node's term nor its election deadline.
  if (lane_count != lanes) {
    ledger_log_message(LOG_LEVEL_WARN, "cluster", "lane_count_mismatch",
                       "[append] reject AE from leader=%u: sender lane_count=%u differs from local lane_count=%u — fix "
                       "wal_lane_count on every cluster member and restart",
                       leader, lane_count, lanes);
    return answer(out_code, out_match, APPEND_REJECT_LANE_COUNT, 0);
  }
  // The lane indexes fixed arrays and the WAL further down, so it must fit both before anything
  // else uses it.
  if (lane >= CLUSTER_LANES || (wal != nullptr && lane >= wal_lane_count(wal)))
    return answer(out_code, out_match, APPEND_REJECT_LOCAL_ERROR, 0);

  uint64_t hint = lane_commit_hint(c, lane, lanes);
  cluster_lock(c, __LINE__);
  uint64_t current = c->current_term.load();
  // A sender in an older term is refused without touching the election deadline, so a deposed
  // leader cannot hold off the next election. The hint is read again because the commit may have
  // moved before the mutex was taken.
  if (term < current) {
    hint = lane_commit_hint(c, lane, lanes);
    cluster_unlock(c);
    return answer(out_code, out_match, APPEND_REJECT_STALE_TERM, hint);
  }
  if (term > current) {
    // The term file holds the new term before this node acts in it.
    if (cluster_persist_raft_state(c, term, 0) != 0) {
      // When the term cannot be written, this node stays in its old term, marks the fault and
      // refuses the request as a local error.
      cluster_mark_raft_meta_fault_locked(c);
      hint = lane_commit_hint(c, lane, lanes);
      cluster_unlock(c);
      return answer(out_code, out_match, APPEND_REJECT_LOCAL_ERROR, hint);
    }
    cluster_become_follower_locked_inner(c, term, leader, "cluster_accept_append");
  } else if (c->leader_id.load() == leader && c->role.load() == RAFT_ROLE_FOLLOWER) {
    // The usual case, the known leader in the known term: only the contact time and the election
    // deadline are renewed, with no role change.
    uint64_t now = ledger_now_ms();
    c->last_leader_contact_ms = now;
    schedule_new_election_deadline(c, now);
  } else {
    // Same term, but this node was not a follower or had another leader on record. The term does
    // not change here, so nothing has to be persisted first.
    cluster_become_follower_locked_inner(c, term, leader, "cluster_accept_append");
  }
  hint = lane_commit_hint(c, lane, lanes);
  cluster_unlock(c);

  // From here on the mutex is free for the WAL reads. Without a WAL the commit hint serves as the
  // end of the log.
  uint64_t last = wal != nullptr ? wal_lane_assigned_seq(wal, lane) : hint;
  // The request starts past the end of this lane. With last 100 and prev_seq 120 the answer
  // carries 100, and the leader sets its next index to 101.
  if (prev_seq > last) return answer(out_code, out_match, APPEND_REJECT_GAP, last);
  // Nothing precedes the first entry, so there is no term to compare.
  if (prev_seq == 0) return answer(out_code, out_match, APPEND_ACCEPTED, hint);
  uint64_t held_term = 0;
  if (wal != nullptr && wal_fetch_term(wal, lane, prev_seq, &held_term) == 0) {
    if (held_term == prev_term) return answer(out_code, out_match, APPEND_ACCEPTED, hint);
    // The entry at prev_seq is from another term, so at best the log agrees before it. For
    // prev_seq 50 the hint is 49 and the leader's next index becomes 50. prev_seq is at least 1
    // here, so the subtraction cannot wrap.
    return answer(out_code, out_match, APPEND_REJECT_TERM_MISMATCH, prev_seq - 1);
  }
  // The entry is not (or no longer) in the log: only the exact snapshot position with its term matches.
  uint64_t snapshot_seq = cluster_lane_snapshot_base(c, lane);
  uint64_t snapshot_term;
  cluster_lock(c, __LINE__);
  // A single-lane node without a lane base falls back to the node-wide snapshot index.
  if (snapshot_seq == 0 && lane == 0 && lanes == 1) snapshot_seq = c->snapshot_index;
  snapshot_term = c->snapshot_term;
  cluster_unlock(c);
  if (snapshot_seq == prev_seq && snapshot_term == prev_term) return answer(out_code, out_match, APPEND_ACCEPTED, hint);
  // The snapshot already covers prev_seq but cannot prove the match. With a snapshot at 80 and
  // prev_seq 60 the answer carries 80, so the leader goes on at 81 instead of resending covered
  // entries.
  if (snapshot_seq >= prev_seq) return answer(out_code, out_match, APPEND_REJECT_GAP, snapshot_seq);
  // prev_seq is above the snapshot and inside the assigned range, yet no term could be read for
  // it, so the match can be neither confirmed nor denied.
  return answer(out_code, out_match, APPEND_REJECT_LOCAL_ERROR, prev_seq - 1);
}

// The term gate of a chain repair: only the known leader of this very term may cut this log. A newer term is
// still adopted (leader unknown) so that the next request from its leader can pass.
int cluster_accept_chain_repair(ClusterState* c, uint64_t term, uint32_t leader) {
  // A zero term or leader cannot name a current leader, so it gives no right to cut the log.
  if (c == nullptr || term == 0 || leader == 0) return 0;
  cluster_lock(c, __LINE__);
  int accepted = 0;
  uint64_t current = c->current_term.load();
  if (term > current) {
    // Even when the newer term is adopted, accepted stays 0: this request may not cut the log. A
    // failed write leaves the old term in place and marks the fault.
    if (cluster_persist_raft_state(c, term, 0) != 0)
      cluster_mark_raft_meta_fault_locked(c);
    else
      cluster_become_follower_locked_inner(c, term, 0, "cluster_accept_chain_repair");
  } else if (term == current && c->role.load() == RAFT_ROLE_FOLLOWER && c->leader_id.load() == leader) {
    // A repair request from the known leader counts as contact, so this follower does not start an
    // election while its log is being repaired.
    uint64_t now = ledger_now_ms();
    c->last_leader_contact_ms = now;
    schedule_new_election_deadline(c, now);
    accepted = 1;
  }
  cluster_unlock(c);
  return accepted;
}

// The term gate of a snapshot chunk: code 1 for a stale term, 3 when a newer term cannot be persisted.
int cluster_accept_snapshot(ClusterState* c, uint64_t term, uint32_t leader, uint32_t* code) {
  // Set before the null test, so a caller that gets 0 back for a null cluster still reads a
  // refusal code.
  if (code != nullptr) *code = 1;
  if (c == nullptr) return 0;
  cluster_lock(c, __LINE__);
  uint64_t current = c->current_term.load();
  int accepted = 0;
  if (term < current) {
    if (code != nullptr) *code = 1;
  } else if (term > current && cluster_persist_raft_state(c, term, 0) != 0) {
    cluster_mark_raft_meta_fault_locked(c);
    if (code != nullptr) *code = 3;
  } else {
    // The condition above has already persisted a newer term by the time this branch runs, so
    // adopting it here keeps the order of disk first, memory second. A known leader in the same
    // term only renews its contact.
    if (term > current || c->leader_id.load() != leader || c->role.load() != RAFT_ROLE_FOLLOWER) {
      cluster_become_follower_locked_inner(c, term, leader, "cluster_accept_snapshot");
    } else {
      uint64_t now = ledger_now_ms();
      c->last_leader_contact_ms = now;
      schedule_new_election_deadline(c, now);
    }
    if (code != nullptr) *code = 0;
    accepted = 1;
  }
  cluster_unlock(c);
  return accepted;
}

// Records how far this node has appended on the word of one leader in one term. The heartbeat
// commit is capped by this figure, so it must never carry over from another source.
void cluster_note_follower_appended(ClusterState* c, uint32_t lane, uint64_t term, uint32_t leader, uint64_t last_seq) {
  if (c == nullptr || lane >= CLUSTER_LANES || term == NO_APPENDED_TERM) return;
  // Appends are serialised by the engine's follower append lock, so the reset and the raise do not interleave.
  if (c->follower_appended_term.load() != term || c->follower_appended_leader.load() != leader) {
    // A change of term or leader voids the figures of all lanes. If lane 0 stood at 200 from term
    // 5, a first append in term 6 ending at 150 leaves lane 0 at 150 and the others at 0. The
    // zeros are stored before the new leader and term, so a reader that matches the new pair
    // cannot pick up an old length.
    for (uint32_t l = 0; l < CLUSTER_LANES; l++)
      c->follower_appended_seq[l].store(0);
    c->follower_appended_leader.store(leader);
    c->follower_appended_term.store(term);
  }
  cluster_atomic_raise(c->follower_appended_seq[lane], last_seq);
}

// Moves the lane's match position up only; cluster_follower_match_lower is the way down after a
// truncation.
void cluster_follower_match_raise(ClusterState* c, uint32_t lane, uint64_t seq) {
  if (c == nullptr || lane >= CLUSTER_LANES) return;
  cluster_atomic_raise(c->follower_match_seq[lane], seq);
}

// Pulls both positions back to seq and leaves one that is already lower. With match 100 and
// appended 120, a cut at 110 changes only appended, while a cut at 90 sets both to 90.
void cluster_follower_match_lower(ClusterState* c, uint32_t lane, uint64_t seq) {
  if (c == nullptr || lane >= CLUSTER_LANES) return;
  // A cut suffix is no longer appended either: the heartbeat commit must not count it.
  atomic_lower(c->follower_match_seq[lane], seq);
  atomic_lower(c->follower_appended_seq[lane], seq);
}

uint64_t cluster_follower_match(const ClusterState* c, uint32_t lane) {
  return c != nullptr && lane < CLUSTER_LANES ? c->follower_match_seq[lane].load() : 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Leader side.

void cluster_note_append_response_sent(ClusterState* c, uint32_t follower_id, uint32_t lane, uint64_t reply_term,
                                       int success, uint32_t code, uint64_t match_seq, uint64_t sent_term) {
  if (c == nullptr) return;
  cluster_lock(c, __LINE__);
  ClusterPeer* p = peer_of(c, follower_id);
  cluster_unlock(c);
  if (p == nullptr) return;
  // Dropped before any per-lane array is indexed, and before the peer is marked as heard from.
  if (lane >= CLUSTER_LANES) {
    ledger_log_message(LOG_LEVEL_ERROR, "cluster", "integrity_error",
                       "[cluster] append_response: lane_id=%u out of range", lane);
    return;
  }
  uint64_t now = ledger_now_ms();
  if (success) {
    // One success ends the disk pressure noted for this peer by an earlier APPEND_REJECT_DISK_LOW.
    p->disk_pressure_ms = 0;
  } else {
    // Counted before the reply's term is judged, so failures from an older term are in both totals
    // too.
    c->append_reject_total.fetch_add(1);
    p->ae_rejects_total.fetch_add(1);
  }
  if (!success && code == APPEND_REJECT_SEGMENT_CAPACITY) {
    c->follower_segment_capacity_rejects_total.fetch_add(1);
    c->follower_segment_capacity_node.store(follower_id);
    if (cluster_log_due(c->follower_segment_capacity_log_ms, now, REFUSAL_LOG_PERIOD_MS))
      ledger_log_message(
          LOG_LEVEL_WARN, "cluster", "follower_segment_table_full",
          "[cluster] follower %u cannot take replication: its query segment table is full, its emit drain holds a "
          "committed frame and its WAL ring has filled behind it. It is not acking, so this leader's WAL reclaim is "
          "pinned for it (up to wal_max_peer_lag_entries) and quorum loses a voter. Give that node room: raise its "
          "max_segments and restart it (keep max_segments equal on every node, and raise followers first). Logged at "
          "most once a minute",
          follower_id);
  } else if (!success && code == APPEND_REJECT_DISK_LOW) {
    // 0 is the cleared state set on success, so a clock reading of 0 is stored as 1.
    p->disk_pressure_ms = now != 0 ? now : 1;
    c->follower_disk_low_rejects_total.fetch_add(1);
    c->follower_disk_low_node.store(follower_id);
    if (cluster_log_due(c->follower_disk_low_log_ms, now, REFUSAL_LOG_PERIOD_MS))
      ledger_log_message(LOG_LEVEL_WARN, "cluster", "follower_disk_low",
                         "[cluster] follower %u refuses replication: its disk is below a quarter of its free-space "
                         "reserve. It lags rather than fill the disk and die, and quorum loses a voter until it has "
                         "room. Free space or grow that node's volume. Logged at most once a minute",
                         follower_id);
  }

  cluster_lock(c, __LINE__);
  uint64_t current = c->current_term.load();
  bool leading = c->role.load() == RAFT_ROLE_LEADER;
  // A reply from a newer term ends this node's own term whatever else it says. If that term cannot
  // be persisted, the reply is dropped and neither the peer's cursors nor its contact times
  // change.
  if (reply_term > current) {
    if (cluster_persist_raft_state(c, reply_term, 0) != 0) {
      cluster_mark_raft_meta_fault_locked(c);
      cluster_unlock(c);
      return;
    }
    cluster_become_follower_locked_inner(c, reply_term, 0, "cluster_note_append_response_sent");
  } else if (leading && !success && code == APPEND_REJECT_STEP_DOWN) {
    ledger_log_message(LOG_LEVEL_WARN, "cluster", "server_message",
                       "[cluster] step down: follower %u lane=%u reject_code=%u match=%llu local=%llu term=%llu",
                       follower_id, lane, code, (unsigned long long)match_seq,
                       (unsigned long long)c->lane_commit[lane].load(), (unsigned long long)current);
    // The step-down stays in the current term, so nothing is persisted; leader 0 means no leader
    // is known yet.
    cluster_become_follower_locked_inner(c, current, 0, "cluster_note_append_response_sent");
  } else if (!success && code == APPEND_REJECT_LANE_COUNT) {
    // Returns before the heard stamps and cursors, so a peer with another lane layout is only
    // flagged.
    p->lane_count_mismatch = 1;
    cluster_unlock(c);
    return;
  }
  // The term and role after any step-down above.
  current = c->current_term.load();
  leading = c->role.load() == RAFT_ROLE_LEADER;
  p->heard = 1;
  p->last_heard_ms = now;
  p->ae_answer_ms.store(now != 0 ? now : 1);
  p->ae_answered_term = reply_term;

  if (success) {
    // The peer has been marked as heard from above, but a success given in an older term says
    // nothing about the log this node now replicates.
    if (reply_term < current) {
      cluster_unlock(c);
      return;
    }
    // A request sent in term 5 and answered with success in term 6 is counted and logged but not
    // credited. A sent_term of 0 means the caller did not supply one, and the test is skipped.
    if (sent_term != 0 && sent_term != reply_term) {
      c->ae_success_term_mismatch_total.fetch_add(1);
      cluster_unlock(c);
      ledger_log_message(
          LOG_LEVEL_WARN, "cluster", "ae_success_term_mismatch",
          "[cluster] follower=%u answered an AppendEntries sent in term %llu with a success in term %llu "
          "(match=%llu) -- not credited",
          follower_id, (unsigned long long)sent_term, (unsigned long long)reply_term, (unsigned long long)match_seq);
      return;
    }
    if (leading && reply_term == current) {
      // In ae_first_success_ms 0 means no success yet, so a clock reading of 0 is recorded as 1.
      uint64_t stamp = now != 0 ? now : 1;
      p->ae_success_ms.store(stamp);
      if (p->ae_first_success_ms.load() == 0) {
        p->ae_first_success_ms.store(stamp);
        p->ae_first_success_wait_ms.store(0);
      }
    }
    // Replies can arrive out of order, so the match only rises: with 100 recorded, a late success
    // at 90 leaves 100. Progress is stamped only on a real rise, so repeated successes at one
    // position do not look like progress.
    uint64_t before = p->match_index[lane].load();
    cluster_atomic_raise(p->match_index[lane], match_seq);
    uint64_t match = p->match_index[lane].load();
    if (match > before) p->last_progress_ms = now;
    // The peer's applied position may not stand above its match, so it is pulled down if it does.
    atomic_lower(p->applied_seq[lane], match);
    // Never below what the peer is known to hold: a late success with a lower match cannot pull next back.
    cluster_atomic_raise(p->next_index[lane], match + 1);
  } else {
    if (leading && reply_term == current) p->ae_reject_ms.store(now != 0 ? now : 1);
    atomic_lower(p->applied_seq[lane], p->match_index[lane].load());
    // A hint of 0 says nothing about where the follower's log ends.
    if (match_seq != 0) p->next_index[lane].store(match_seq + 1);
  }
  cluster_unlock(c);
}

void cluster_note_append_response(ClusterState* c, uint32_t follower_id, uint32_t lane, uint64_t reply_term,
                                  int success, uint32_t code, uint64_t match_seq) {
  // The 0 passed as sent_term turns off the comparison of the request's term with the reply's.
  cluster_note_append_response_sent(c, follower_id, lane, reply_term, success, code, match_seq, 0);
}

// ---------------------------------------------------------------------------------------------------------------
// The post-install trace and the server's frame figures.

const char* cluster_ae_trace_stage_name(uint32_t stage) {
  return stage <= AE_TRACE_RESPONDED ? AE_TRACE_STAGE_NAMES[stage] : "?";
}

// Starts a new trace, dropping one still under way. The armed flag is set last, so
// cluster_ae_trace_stage records nothing from an unarmed state until the old values are cleared.
void cluster_ae_trace_arm(ClusterState* c) {
  if (c == nullptr) return;
  c->ae_trace_generation.fetch_add(1);
  c->ae_trace_stage.store(AE_TRACE_NONE);
  c->ae_trace_seq.store(0);
  c->ae_trace_ms.store(0);
  c->ae_trace_armed.store(1);
}

// Fills the outputs whether or not a trace is armed, so the last stage and sequence stay readable
// after it ends; the return value alone tells whether it is still running.
int cluster_ae_trace_read(ClusterState* c, uint32_t* stage, uint64_t* seq, uint64_t* generation) {
  if (stage != nullptr) *stage = c != nullptr ? c->ae_trace_stage.load() : 0;
  if (seq != nullptr) *seq = c != nullptr ? c->ae_trace_seq.load() : 0;
  if (generation != nullptr) *generation = c != nullptr ? c->ae_trace_generation.load() : 0;
  return c != nullptr && c->ae_trace_armed.load() != 0 ? 1 : 0;
}

void cluster_ae_trace_stage(ClusterState* c, uint32_t stage, uint64_t seq) {
  // Unarmed calls stop here, before the clock is read or a line is logged, which keeps the marks
  // cheap on the normal append path.
  if (c == nullptr || c->ae_trace_armed.load() == 0) return;
  c->ae_trace_stage.store(stage);
  c->ae_trace_ms.store(ledger_now_ms());
  c->ae_trace_seq.store(seq);
  ledger_log_message(
      LOG_LEVEL_INFO, "cluster", "post_install_ae_stage", "[cluster] post-install AE generation=%llu seq=%llu stage=%s",
      (unsigned long long)c->ae_trace_generation.load(), (unsigned long long)seq, cluster_ae_trace_stage_name(stage));
  // The first response ends the trace, so later requests are not logged until cluster_ae_trace_arm
  // is called again.
  if (stage == AE_TRACE_RESPONDED) c->ae_trace_armed.store(0);
}

// Takes one figure from the server per call. The payload note keeps the largest value seen; the
// other notes add value to a running total. A note without a case is ignored.
void cluster_server_note(ClusterState* c, ClusterServerNote note, uint64_t value) {
  if (c == nullptr) return;
  switch (note) {
    case CLUSTER_NOTE_AE_PAYLOAD_MAX:
      cluster_atomic_raise(c->ae_recv_max_bytes, value);
      break;
    case CLUSTER_NOTE_FABRIC_BUF_GROWS:
      c->ae_recv_grow_total.fetch_add(value);
      break;
    case CLUSTER_NOTE_FABRIC_OVERSIZED:
      c->ae_recv_too_large_total.fetch_add(value);
      break;
    case CLUSTER_NOTE_FABRIC_BUF_SHRINKS:
      c->ae_recv_shrink_total.fetch_add(value);
      break;
    case CLUSTER_NOTE_AE_RECEIVED:
      // Counts entries, while append_recv_total, raised in cluster_accept_append, counts requests.
      c->append_recv_entries_total.fetch_add(value);
      break;
    case CLUSTER_NOTE_CHUNK_PARTIAL_RUNS:
      c->proxy_counters[PROXY_CHUNK_PARTIAL_RUNS].fetch_add(value);
      break;
    case CLUSTER_NOTE_CHUNK_GATHER_WAITS:
      c->proxy_counters[PROXY_CHUNK_GATHER_WAITS].fetch_add(value);
      break;
    case CLUSTER_NOTE_CHUNK_GATHER_TIMEOUTS:
      c->proxy_counters[PROXY_CHUNK_GATHER_TIMEOUTS].fetch_add(value);
      break;
  }
}

// Each figure is loaded by itself without the mutex, so the set may mix slightly different
// moments.
void cluster_metrics_fill_follower(const ClusterState* c, ClusterMetrics* out) {
  if (c == nullptr || out == nullptr) return;
  out->append_recv_total = c->append_recv_total.load();
  out->append_recv_entries_total = c->append_recv_entries_total.load();
  // Raised on the leader side for failed replies from peers; the requests this node itself refuses
  // are not in it.
  out->append_reject_total = c->append_reject_total.load();
  out->follower_segment_capacity_rejects_total = c->follower_segment_capacity_rejects_total.load();
  out->follower_segment_capacity_node = c->follower_segment_capacity_node.load();
  out->follower_disk_low_rejects_total = c->follower_disk_low_rejects_total.load();
  out->follower_disk_low_node = c->follower_disk_low_node.load();
  out->ae_success_term_mismatch_total = c->ae_success_term_mismatch_total.load();
  out->ae_recv_grow_total = c->ae_recv_grow_total.load();
  out->ae_recv_shrink_total = c->ae_recv_shrink_total.load();
  out->ae_recv_max_bytes = c->ae_recv_max_bytes.load();
  out->ae_recv_too_large_total = c->ae_recv_too_large_total.load();
}
