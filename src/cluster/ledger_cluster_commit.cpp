// Quorum wait and commit tracking: the per-lane and global commit, applied and stable positions, the quorum wait
// that decides a lane seq (joint-consensus counting, re-posting laggards to their replica workers, extending while
// a voter repairs, refusing to count-commit an earlier term's frame), and the commit's persistence.
// Invariant: positions only rise (compare-and-swap to the maximum); the apply cursor never passes what the engine
// applied. Callers: the raft work thread (the wait), the fabric server (mark committed), the apply path (apply entry).
#include "cluster/ledger_cluster.h"
#include "cluster/ledger_cluster_internal.h"
#include "foundation/ledger_clock.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_status.h"
#include "wal/wal.h"

#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>

namespace {

// Bounds how long a repairing voter can hold the wait: at_deadline gives each extension a full
// timeout, so with the 5000 ms fallback in replicate one wait lasts about 13 * 5 s = 65 s at most.
constexpr uint32_t EXTENSIONS_MAX = 12;
// Longest single sleep between passes. An acknowledgement bump ends the sleep early; the slice
// makes the wait look again at role, term and worker answers even when no bump comes.
constexpr uint64_t WAIT_SLICE_MS = 20;
constexpr uint64_t WAIT_SLICE_SELF_MS = 1;  // while the leader's own fsync is pending
constexpr uint32_t SIM_ROUNDS_MAX = 64;     // the simulation twin's stepping rounds per wait
constexpr uint32_t MAX_PEERS = LEDGER_MAX_NODES;

thread_local uint32_t tl_failure_kind = 0;  // per thread by design: each waiter reads its own last outcome

bool leads(const ClusterState* c) { return c->role.load() == RAFT_ROLE_LEADER; }

// Call this only after pos was raised to seq. The term is recorded only if seq is where the
// position now stands: with pos at 10, a late call for seq 8 leaves the term alone, since the term
// on record belongs to 10. Terms also only rise, so passing term 0 changes nothing.
void raise_term_at(std::atomic<uint64_t>& pos, uint64_t seq, std::atomic<uint64_t>& term_at, uint64_t term) {
  if (pos.load() == seq) cluster_atomic_raise(term_at, term);
}

// The frame's global seq, or its lane seq when it carries none; for a frame that cannot be read, the lane seq on a
// single-lane node and 0 on a multi-lane one (a lane seq is no global position there).
uint64_t global_of(ClusterState* c, uint32_t lane, uint64_t seq) {
  WalState* wal = c->wal;
  if (wal == nullptr) return seq;
  uint32_t lanes = wal_lane_count(wal);
  if (lane >= lanes) return lanes <= 1 ? seq : 0;
  WalFrameHeader h{};
  // On a multi-lane node lane 2 seq 7 may map to global 31. If that frame cannot be read the
  // result is 0, which the store functions take as "leave the global position alone", because
  // raising it to 7 or guessing higher would misstate it.
  if (wal_fetch_frame(wal, lane, seq, &h, nullptr, nullptr) == 0) return h.global_seq != 0 ? h.global_seq : seq;
  return lanes <= 1 ? seq : 0;
}

// Stable means both committed and applied, so it is the lower of the two: commit 12 and apply 9
// give stable 9. Both the commit and the apply side call this after their own raise, because
// either one can be the cursor that was holding stable back.
void raise_stable(ClusterState* c, uint64_t term) {
  uint64_t s = std::min(c->commit_index.load(), c->apply_index.load());
  cluster_atomic_raise(c->stable_index, s);
  raise_term_at(c->stable_index, s, c->stable_term, term);
}

// What a node's acknowledgement counts toward: a learner, a non-member or an evicted member never counts; with no
// members every node counts toward both halves.
uint8_t ack_phase(const ClusterConfig* cfg, uint32_t node_id) {
  if (cfg == nullptr || cfg->member_count == 0) return VOTER_PHASE_BOTH;
  const ClusterMember* m = cluster_config_find_member(cfg, node_id);
  // Eviction is tested before the phase, so an evicted voter that is still listed in the config
  // adds nothing to either half. voters_in_phase leaves the same members out of the thresholds,
  // and the two must stay in step, or a quorum would need votes that nobody can cast.
  if (m == nullptr || cluster_member_evicted_voter(m) != 0) return VOTER_PHASE_NONE;
  return cluster_member_phase(cfg, m);
}

// A member whose phase has both bits is counted by the call for each half. The clamp keeps the
// loop inside the fixed members array.
uint32_t voters_in_phase(const ClusterConfig* cfg, uint8_t bit) {
  uint32_t n = 0;
  uint32_t count = std::min<uint32_t>(cfg->member_count, CLUSTER_MAX_MEMBERS);
  for (uint32_t i = 0; i < count; i++) {
    const ClusterMember* m = &cfg->members[i];
    if (cluster_member_evicted_voter(m) == 0 && (cluster_member_phase(cfg, m) & bit) != 0) n++;
  }
  return n;
}

// One peer as the wait sees it, snapshotted under the main mutex each turn.
struct PeerView {
  // removed and mismatch each exclude the peer from both counting and posting; voter 0 still lets
  // it be posted, so a learner receives the frame without counting toward the quorum.
  uint8_t removed, mismatch, voter;
  uint32_t node_id;
  uint64_t match;
};

// The state of one quorum wait.
struct Wait {
  ClusterState* c;
  LedgerEngine* engine;
  uint32_t lane;
  uint64_t seq, term;
  bool sim;
  ClusterQuorumTally tally;
  // These flags belong to one node for the whole wait and record which half its acknowledgement
  // already went to; counted_old and counted_new do the same per peer. They are what stops a node
  // seen on every pass from being counted twice.
  uint8_t self_old, self_new;
  bool self_counted;
  bool self_deferred;  // async flush: the leader counts once its own WAL made seq durable
  uint32_t peer_count;
  PeerView view[MAX_PEERS];
  uint8_t counted_old[MAX_PEERS], counted_new[MAX_PEERS];
  uint8_t posted[MAX_PEERS];
  uint32_t first_posts;  // peers posted for the first time in this wait
  // Replication positions at the start of the wait or at the last extension. at_deadline compares
  // against them to tell a peer under repair from one that is stuck.
  uint64_t seen_next[MAX_PEERS], seen_match[MAX_PEERS];
  uint32_t extensions;
};

// Hands seq to peer i's worker, or returns false if the worker is not ready or has a request
// pending or running, so work in flight is never overwritten. The caller tries again on a later
// pass.
bool post_idle(ClusterState* c, uint32_t i, uint64_t seq, uint64_t term, uint32_t lane) {
  ReplicaWorker& w = c->peers[i].worker;
  if (!w.sync_ready) return false;
  bool posted = false;
  pthread_mutex_lock(&w.mutex);
  if (!w.request_pending && !w.running) {
    w.target_seq = seq;
    w.request_term = term;
    w.lane = lane;
    // The old answer is cleared together with the new request. Otherwise worker_answer could take
    // an earlier refusal of the same seq as the reply to this request and post again too soon.
    w.done = 0;
    w.result = 0;
    w.request_pending = 1;
    pthread_cond_signal(&w.cond);
    posted = true;
  }
  pthread_mutex_unlock(&w.mutex);
  return posted;
}

// The worker's answer for seq: 1 held, 0 answered not held, -1 still busy or no answer for seq.
int worker_answer(ClusterState* c, uint32_t i, uint64_t seq, bool* idle) {
  ReplicaWorker& w = c->peers[i].worker;
  *idle = false;
  if (!w.sync_ready) return -1;
  pthread_mutex_lock(&w.mutex);
  int answer = -1;
  *idle = !w.request_pending && !w.running;
  // An answer for another seq is ignored, since the worker may last have served a different batch.
  // The result then stays -1, which drive_peers treats as "leave it alone".
  if (w.done && w.answered_seq == seq) answer = w.result == 1 ? 1 : 0;
  pthread_mutex_unlock(&w.mutex);
  return answer;
}

// Refreshes the config and copies the peers in a single lock hold, so a pass works on one
// consistent view and the main mutex is free again before drive_peers takes the worker mutexes.
void snapshot_peers(Wait& w) {
  ClusterState* c = w.c;
  cluster_lock(c, __LINE__);
  cluster_log_config_refresh_locked(c, 0);
  w.tally.config = cluster_quorum_config_locked(c);
  // view and the other per-peer arrays hold MAX_PEERS entries, so every later loop over peer_count
  // relies on this clamp.
  w.peer_count = std::min<uint32_t>(c->peer_count, MAX_PEERS);
  for (uint32_t i = 0; i < w.peer_count; i++) {
    const ClusterPeer& p = c->peers[i];
    PeerView& v = w.view[i];
    v.removed = p.removed;
    v.mismatch = p.lane_count_mismatch;
    v.node_id = p.node_id;
    v.voter = ack_phase(w.tally.config, p.node_id) != VOTER_PHASE_NONE;
    v.match = p.match_index[w.lane].load();
  }
  cluster_unlock(c);
}

// Takes the main mutex again and rereads the config, because the snapshot's lock was released and
// membership may have changed since. Returns true only if this call added to at least one half, so
// a peer that is already counted does not look like progress.
bool count_peer(Wait& w, uint32_t i) {
  cluster_lock(w.c, __LINE__);
  w.tally.config = cluster_quorum_config_locked(w.c);
  bool counted =
      cluster_quorum_add_ack_locked(w.c, &w.tally, w.view[i].node_id, &w.counted_old[i], &w.counted_new[i], w.seq) != 0;
  cluster_unlock(w.c);
  return counted;
}

// Counts this node's own vote under the same rules as a peer's. An own role that counts for
// nothing, such as a learner's, adds no acknowledgement.
bool count_self(Wait& w) {
  if (w.self_counted) return false;
  cluster_lock(w.c, __LINE__);
  w.tally.config = cluster_quorum_config_locked(w.c);
  (void)cluster_quorum_add_ack_locked(w.c, &w.tally, w.c->node_id, &w.self_old, &w.self_new, w.seq);
  cluster_unlock(w.c);
  // Set even when the vote added nothing: it means the question is settled, which stops further
  // attempts and ends the short polling slice in replicate.
  w.self_counted = true;
  return true;
}

// Without a WAL there is nothing to flush, so the node's own copy is taken as durable at once.
bool self_durable(Wait& w) { return w.c->wal == nullptr || wal_lane_durable_seq(w.c->wal, w.lane) >= w.seq; }

// A peer the replica cycle paused (a refusal without progress) is not re-posted before its pause ends; while a
// chain question holds the peer-lane, the pause counts only until the hold's own deadline.
bool paused(ClusterState* c, uint32_t i, uint32_t lane) {
  const ClusterPeer& p = c->peers[i];
  uint64_t now = ledger_now_ms();
  uint64_t until = p.pause_until_ms[lane].load();
  // Zero means no pause. Example with a pause until 5000 and a hold until 3000: at 2500 the peer
  // is paused, at 3500 it may be posted again because the hold has run out. With hold 0 it stays
  // paused until 5000.
  if (until == 0 || now >= until) return false;
  uint64_t hold = p.chain_hold[lane].load();
  return hold == 0 || now < hold;
}

// One pass over the peers (step e): counts the ones that hold seq, posts or re-posts the ones that do not.
bool drive_peers(Wait& w) {
  bool changed = false;
  ClusterState* c = w.c;
  for (uint32_t n = 0; n < w.peer_count; n++) {
    uint32_t i = n;
    const PeerView& v = w.view[i];
    // Such a peer is neither counted nor sent anything, even if its match position has already
    // reached seq.
    if (v.removed || v.mismatch) continue;
    bool both = w.counted_old[i] && w.counted_new[i];
    if (v.voter && !both && v.match >= w.seq) {
      // The match position alone is proof enough here; no worker request is needed. This covers a
      // peer that got the frame through another batch's replication.
      if (count_peer(w, i)) changed = true;
      continue;
    }
    if (v.match >= w.seq) continue;
    if (!w.posted[i]) {
      if (post_idle(c, i, w.seq, w.term, w.lane)) {
        // Marked only once the worker accepted the request. A busy worker leaves posted at 0, so
        // the next pass tries again, and step 5 of replicate can still pick the peer up after the
        // quorum.
        w.posted[i] = 1;
        w.first_posts++;
        changed = true;
      }
      continue;
    }
    bool idle = false;
    int answer = worker_answer(c, i, w.seq, &idle);
    if (answer == 1) {
      // The worker's answer can be newer than the match value in the snapshot, so it counts
      // straight away. A learner's answer is never counted.
      if (v.voter && !both && count_peer(w, i)) changed = true;
    } else if (answer == 0 && idle && !paused(c, i, w.lane)) {
      // Re-posts only after a definite refusal from an idle worker whose pause is over. Posting
      // clears the answer, so one refusal leads to one new request and not to one on every pass.
      if (post_idle(c, i, w.seq, w.term, w.lane)) changed = true;
    }
  }
  return changed;
}

// Steps every peer's worker once, in the order the test's callback chooses (slot order without one).
void sim_step_peers(Wait& w) {
  ClusterState* c = w.c;
  uint32_t order[MAX_PEERS];
  uint32_t n = w.peer_count;
  for (uint32_t i = 0; i < n; i++)
    order[i] = i;
  if (c->sim_replicate_order != nullptr)
    n = std::min(c->sim_replicate_order(c->sim_replicate_order_ctx, w.lane, w.seq, order, n), w.peer_count);
  for (uint32_t k = 0; k < n; k++) {
    // The callback may return fewer slots, to hold some peers back, and a slot number out of range
    // is skipped. A slot it lists twice is stepped twice.
    if (order[k] >= w.peer_count) continue;
    (void)cluster_sim_peer_replica_tick(c, order[k]);
  }
}

// Step g at the deadline: 1 extended (keep waiting), 0 leave the loop.
int at_deadline(Wait& w, uint64_t now, uint64_t timeout, uint64_t* deadline) {
  ClusterState* c = w.c;
  // A peer counts as reachable if it was heard within two heartbeats: a 150 ms heartbeat gives a
  // 300 ms window. With no heartbeat configured the window is 100 ms.
  uint64_t window = c->raft_heartbeat_ms != 0 ? 2ull * c->raft_heartbeat_ms : 100;
  // reachable starts at 1 for this node itself, which has no entry among the peers.
  uint32_t reachable = 1, voters = 0;
  bool moved = false;
  cluster_lock(c, __LINE__);
  const ClusterConfig* cfg = cluster_quorum_config_locked(c);
  uint32_t members = std::min<uint32_t>(cfg != nullptr ? cfg->member_count : 0, CLUSTER_MAX_MEMBERS);
  for (uint32_t m = 0; m < members; m++) {
    const ClusterMember* mem = &cfg->members[m];
    if (cluster_member_evicted_voter(mem) == 0 && cluster_member_role(mem) == CLUSTER_ROLE_VOTER) voters++;
  }
  for (uint32_t i = 0; i < w.peer_count; i++) {
    const ClusterPeer& p = c->peers[i];
    if (!w.view[i].voter || w.view[i].removed || !p.heard || now > p.ack_ms + window) continue;
    reachable++;
    uint64_t next = p.next_index[w.lane].load(), match = p.match_index[w.lane].load();
    // Any change of next_index counts, including a step backwards, since a repair first has to
    // walk back to the point where the logs agree. A peer that already holds seq is no reason to
    // wait longer.
    if (match < w.seq && (next != w.seen_next[i] || match != w.seen_match[i])) moved = true;
  }
  cluster_unlock(c);
  // Strict majority without division: with 5 voters, 3 reachable pass (5 < 6) and 2 fail (5 < 4 is
  // false); with 4 voters, 2 fail as well (4 < 4 is false). With no voters configured the test
  // passes.
  bool majority_reachable = voters == 0 || voters < 2 * reachable;
  if (majority_reachable && moved && w.extensions < EXTENSIONS_MAX) {
    w.extensions++;
    // Takes a new baseline, so the next extension has to be earned by movement after this point
    // and one early step cannot use up all twelve.
    for (uint32_t i = 0; i < w.peer_count; i++) {
      w.seen_next[i] = c->peers[i].next_index[w.lane].load();
      w.seen_match[i] = c->peers[i].match_index[w.lane].load();
    }
    *deadline = now + timeout;
    c->quorum_extensions_total.fetch_add(1);
    ledger_log_message(LOG_LEVEL_WARN, "cluster", "barrier_repair_pending",
                       "[cluster] batch=%llu lane=%u: quorum not yet reached but a pending voter is repairing "
                       "(per-peer next_index/durable moved; %u/%u voters reachable and fresh) — extending %u/%u "
                       "instead of discarding the barrier",
                       (unsigned long long)w.seq, w.lane, reachable, voters, w.extensions, EXTENSIONS_MAX);
    return 1;
  }
  if (!majority_reachable) {
    c->quorum_unreachable_total.fetch_add(1);
    ledger_log_message(LOG_LEVEL_WARN, "cluster", "barrier_quorum_unreachable",
                       "[cluster] batch=%llu lane=%u: only %u/%u voters reachable — real quorum loss, not a repair; "
                       "failing the barrier",
                       (unsigned long long)w.seq, w.lane, reachable, voters);
  }
  // Also reached, without a message here, when a majority is reachable but nothing moved or the
  // extensions are used up. replicate then counts and logs the timeout.
  return 0;
}

// Sleeps until the generation moves on, the node stops or until_ms passes. It may also wake for no
// reason, which is harmless because each caller checks its conditions again in a loop.
void sleep_on_acks(ClusterState* c, uint64_t generation, uint64_t until_ms) {
  uint64_t now = ledger_now_ms();
  if (until_ms <= now) return;
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // The remaining milliseconds are added to the nanosecond part and carried over: 990000000 ns
  // plus 20 ms is 1010000000, which becomes one more second and 10000000 ns.
  // pthread_cond_timedwait rejects a tv_nsec of a full second or more.
  uint64_t ns = uint64_t(ts.tv_nsec) + (until_ms - now) * 1000000ull;
  ts.tv_sec += time_t(ns / 1000000000ull);
  ts.tv_nsec = long(ns % 1000000000ull);
  pthread_mutex_lock(&c->repl_mutex);
  // Checked under repl_mutex, the mutex cluster_repl_ack_bump holds while it raises the
  // generation. A bump between the caller's read and this point is therefore seen here, and a
  // later one finds the thread waiting, so no wake is lost.
  if (c->ack_generation.load() == generation && !c->cluster_stopping.load())
    (void)pthread_cond_timedwait(&c->repl_cond, &c->repl_mutex, &ts);
  pthread_mutex_unlock(&c->repl_mutex);
}

// Returns ERR_CONFIG and leaves the thread's failure kind at NONE, which sets a refusal apart from
// the ERR_QUORUM_TIMEOUT results.
uint32_t refuse(ClusterState* c, uint64_t seq, uint64_t call_term, uint64_t frame_term) {
  c->prior_term_refused_total.fetch_add(1);
  ledger_log_message(LOG_LEVEL_WARN, "cluster", "quorum_prior_term_refused",
                     "[cluster] refusing prior-term/stale count-commit batch=%llu call_term=%llu cur_term=%llu "
                     "frame_term=%llu leader=%d",
                     (unsigned long long)seq, (unsigned long long)call_term, (unsigned long long)c->current_term.load(),
                     (unsigned long long)frame_term, leads(c) ? 1 : 0);
  return ERR_CONFIG;
}

uint32_t commit_now(Wait& w) {
  ClusterState* c = w.c;
  // The commit is stored before the heartbeat goes out, so the cluster state the heartbeat is sent
  // from already has the new position. Passing this node's own id makes note_contact skip the
  // peer-alive mark.
  cluster_on_quorum_ack(c, w.lane, w.seq, w.term, c->node_id);
  if (cluster_has_peers(c) && leads(c)) cluster_send_heartbeat_once(c);
  return OK;
}

// Step 7: a quorum was reached; commit unless the frame is of an earlier term than the one it is counted in.
uint32_t prior_term_rule(Wait& w, uint64_t deadline) {
  ClusterState* c = w.c;
  bool have_frame_term = false;
  uint64_t frame_term = 0;
  // The frame's own term is checked only on a single-lane WAL. With more lanes, without a WAL or
  // when the term cannot be read, have_frame_term stays false and the frame is handled as one of
  // the call's term.
  if (c->wal != nullptr && wal_lane_count(c->wal) <= 1 && wal_fetch_term(c->wal, w.lane, w.seq, &frame_term) == 0)
    have_frame_term = true;
  bool other_term = have_frame_term && frame_term != w.term;
  if (leads(c) && c->current_term.load() == w.term) {
    if (!other_term) return commit_now(w);
    // Raft's rule: copies of an earlier term's frame do not commit it, since a later leader could
    // still replace it. A frame of term 3 counted in term 5 is refused here; it becomes committed
    // once a term 5 frame behind it is.
    return refuse(c, w.seq, w.term, frame_term);
  }
  // Still or again leader, but in another term than the one the votes were collected in, so those
  // votes cannot commit anything now.
  if (leads(c)) {
    if (other_term) return refuse(c, w.seq, w.term, frame_term);
    tl_failure_kind = CLUSTER_REPLICATE_FAIL_DEPOSED;
    return ERR_QUORUM_TIMEOUT;
  }
  if (other_term) return refuse(c, w.seq, w.term, frame_term);
  // No longer leading: the successor decides; wait (bounded by the deadline) for its commit to pass seq.
  for (;;) {
    if (c->lane_commit[w.lane].load() >= w.seq) {
      c->successor_released_total.fetch_add(1);
      ledger_log_message(LOG_LEVEL_WARN, "cluster", "quorum_event",
                         "[cluster] batch=%llu lane=%u: leadership of term %llu lost after its quorum; the successor "
                         "committed it (commit=%llu) -- releasing the waiters",
                         (unsigned long long)w.seq, w.lane, (unsigned long long)w.term,
                         (unsigned long long)c->lane_commit[w.lane].load());
      // The frame is committed, yet this call did not commit it, so the caller gets the timeout
      // code with failure kind NONE. DEPOSED and STOPPING mark the outcomes where the successor's
      // commit was not seen.
      return ERR_QUORUM_TIMEOUT;
    }
    if (leads(c)) {
      tl_failure_kind = CLUSTER_REPLICATE_FAIL_DEPOSED;
      return ERR_QUORUM_TIMEOUT;
    }
    if (c->cluster_stopping.load()) {
      tl_failure_kind = CLUSTER_REPLICATE_FAIL_STOPPING;
      return ERR_QUORUM_TIMEOUT;
    }
    uint64_t now = ledger_now_ms();
    // The simulation gives up after one look, because no other thread would move the commit while
    // it waits.
    if (w.sim || now >= deadline) break;
    sleep_on_acks(c, c->ack_generation.load(), std::min(deadline, now + WAIT_SLICE_MS));
  }
  // Role and term are read once more after the wait, and only an exact match with the call's term
  // may commit. The refusal logs frame_term 0 when the term was never read.
  if (leads(c) && c->current_term.load() == w.term) return commit_now(w);
  return refuse(c, w.seq, w.term, frame_term);
}

uint32_t replicate(ClusterState* c, LedgerEngine* engine, uint32_t lane, uint64_t seq, uint64_t term, bool sim) {
  // Reset before any return, so a caller never reads the kind left by an earlier batch on the same
  // thread.
  tl_failure_kind = CLUSTER_REPLICATE_FAIL_NONE;
  if (c == nullptr) return ERR_CONFIG;
  if (!cluster_has_peers(c)) {
    // With no peers this node is the whole quorum and commits at once. Seq 0 stands for nothing to
    // commit and still returns OK.
    if (seq != 0) cluster_on_quorum_ack(c, lane, seq, term, c->node_id);
    return OK;
  }
  if (!c->sync_ready || !leads(c)) return ERR_CONFIG;
  if (engine == nullptr || seq == 0 || lane >= CLUSTER_LANES) return ERR_CONFIG;
  // Allocated on the heap because of the per-peer arrays. The parentheses matter: they zero every
  // flag and counter, and the counting code depends on that.
  Wait* wp = new (std::nothrow) Wait();
  if (wp == nullptr) return ERR_QUORUM_TIMEOUT;
  std::unique_ptr<Wait> hold(wp);
  Wait& w = *wp;
  w.c = c;
  w.engine = engine;
  w.lane = lane;
  w.seq = seq;
  w.term = term;
  w.sim = sim;
  // Step 2.
  cluster_lock(c, __LINE__);
  // Has to come before the first vote: it clears the counts and sets the thresholds, and a tally
  // whose thresholds are still 0 would pass as reached.
  cluster_quorum_tally_begin_locked(c, &w.tally);
  cluster_unlock(c);
  // The leader's vote must stand for a durable copy. With asynchronous flushing on a node that is
  // not marked single, and the lane not yet durable through seq, the vote is held back until
  // self_durable turns true in the loop.
  w.self_deferred = c->wal != nullptr && wal_async_flush(c->wal) && !wal_single_node(c->wal) && !self_durable(w);
  if (!w.self_deferred) count_self(w);
  // Step 3.
  const uint64_t timeout = c->quorum_ack_timeout_ms != 0 ? c->quorum_ack_timeout_ms : 5000;
  uint64_t deadline = ledger_now_ms() + timeout;
  // Read before the first pass, so an acknowledgement that arrives during the pass shows up as a
  // changed generation and prevents the sleep.
  uint64_t generation = c->ack_generation.load();
  for (uint32_t i = 0; i < MAX_PEERS; i++) {
    w.seen_next[i] = c->peers[i].next_index[lane].load();
    w.seen_match[i] = c->peers[i].match_index[lane].load();
  }
  // Step 4. Bounded: each turn either sleeps until the deadline's slice or moves something; the deadline ends it
  // after at most 12 extensions; the simulation twin takes at most SIM_ROUNDS_MAX rounds.
  uint32_t rounds = 0;
  while (!cluster_quorum_tally_reached(&w.tally)) {
    if (sim) sim_step_peers(w);        // the peers move first, as a worker would have meanwhile
    if (c->cluster_stopping.load()) {  // a
      tl_failure_kind = CLUSTER_REPLICATE_FAIL_STOPPING;
      return ERR_QUORUM_TIMEOUT;
    }
    // Three outcomes: the successor's commit has passed seq and the waiter is released; this node
    // leads again in another term and the batch has failed; or it is a follower now and keeps
    // waiting, since the successor may still commit the frame before the deadline.
    if (!leads(c) || c->current_term.load() != term) {  // b
      uint64_t commit = c->lane_commit[lane].load();
      if (commit >= seq) {
        c->successor_released_total.fetch_add(1);
        ledger_log_message(LOG_LEVEL_WARN, "cluster", "quorum_event",
                           "[cluster] batch=%llu lane=%u: leadership of term %llu lost while awaiting quorum; the "
                           "successor committed it (commit=%llu) -- releasing the waiters",
                           (unsigned long long)seq, lane, (unsigned long long)term, (unsigned long long)commit);
        return ERR_QUORUM_TIMEOUT;
      }
      if (leads(c)) {
        tl_failure_kind = CLUSTER_REPLICATE_FAIL_DEPOSED;
        return ERR_QUORUM_TIMEOUT;
      }
    }
    bool changed = false;
    const uint32_t acks_before = w.tally.old_acks + w.tally.new_acks;
    const uint32_t first_posts_before = w.first_posts;
    // Runs before the peers are driven, so a flush that has just finished can complete the quorum
    // in this same pass.
    if (!w.self_counted && self_durable(w)) changed = count_self(w);  // c
    snapshot_peers(w);                                                // d
    if (drive_peers(w)) changed = true;                               // e
    if (cluster_quorum_tally_reached(&w.tally)) break;                // f
    uint64_t now = ledger_now_ms();
    // The simulation twin never sleeps: a round that counted no acknowledgement stands for the deadline, unless it
    // posted a peer for the first time (that peer's step, and so its answer, comes in the next round).
    const bool counted = w.tally.old_acks + w.tally.new_acks != acks_before;
    const bool first_post = w.first_posts != first_posts_before;
    // In the simulation, rounds goes up only in a round that counted a vote or made a first post;
    // any other round expires at once. In a real wait rounds stays 0, so the deadline alone
    // decides.
    bool expired = sim ? ((!counted && !first_post) || ++rounds >= SIM_ROUNDS_MAX) : now >= deadline;
    if (expired) {  // g
      // An extension moves the deadline and goes straight to the next pass. The rounds test
      // matters only to the simulation, where it keeps extensions from outlasting the round limit.
      if (at_deadline(w, now, timeout, &deadline) == 1 && rounds < SIM_ROUNDS_MAX) continue;
      break;
    }
    uint64_t gen_now = c->ack_generation.load();
    // Sleeps only if this pass changed nothing and no acknowledgement came in meanwhile; otherwise
    // another pass may already complete the quorum. While the own flush is pending, the 1 ms slice
    // serves to poll self_durable.
    if (!changed && gen_now == generation && !sim) {  // h
      uint64_t slice = w.self_counted ? WAIT_SLICE_MS : WAIT_SLICE_SELF_MS;
      sleep_on_acks(c, generation, std::min(deadline, now + slice));
    }
    generation = c->ack_generation.load();
  }
  // Step 5.
  if (tl_failure_kind != CLUSTER_REPLICATE_FAIL_NONE) return ERR_QUORUM_TIMEOUT;
  // The quorum may be complete before every worker was free. In a three-node cluster the leader
  // and one peer suffice, and the other peer still has to get the frame, so it is posted now
  // without waiting for the result.
  for (uint32_t i = 0; i < w.peer_count; i++) {
    const PeerView& v = w.view[i];
    if (!v.removed && !v.mismatch && v.match < seq && !w.posted[i]) (void)post_idle(c, i, seq, term, lane);
  }
  // Step 6.
  if (!cluster_quorum_tally_reached(&w.tally)) {
    c->quorum_timeouts_total.fetch_add(1);
    ledger_log_message(LOG_LEVEL_WARN, "cluster", "quorum_timeout",
                       "[cluster] quorum timeout batch=%llu old_acks=%d/%d new_acks=%d/%d joint=%u",
                       (unsigned long long)seq, int(w.tally.old_acks), int(w.tally.need_old), int(w.tally.new_acks),
                       int(w.tally.need_new), unsigned(w.tally.joint));
    return ERR_QUORUM_TIMEOUT;
  }
  return prior_term_rule(w, deadline);  // steps 7 and 8
}

void persist_commit(ClusterState* c, bool clamp) {
  // Nothing is written on a node without peers or without a path for the commit file.
  if (!cluster_has_peers(c) || c->commit_meta_path[0] == 0) return;
  uint64_t value = c->commit_index.load();
  uint64_t term = c->commit_term.load();
  if (clamp && c->wal != nullptr && wal_lane_count(c->wal) <= 1) {
    // Example: commit 120 with the WAL written through 115 saves 115, while commit_index in memory
    // stays at 120. A tail of 0 does not clamp. Multi-lane nodes are left out, because their
    // commit_index is a global seq and lane 0's tail is a lane seq.
    uint64_t tail = wal_written_tail(c->wal, 0);
    if (tail != 0 && tail < value) {
      c->commit_meta_clamped_total.fetch_add(1);
      ledger_log_message(LOG_LEVEL_WARN, "cluster", "commit_meta_clamped",
                         "[cluster] commit cursor %llu exceeds this node's written WAL tail %llu — persisting the "
                         "tail instead. The local log has a hole (allocated-but-unwritten seqs); persisting the "
                         "higher value would fail-stop this node on its next restart",
                         (unsigned long long)value, (unsigned long long)tail);
      value = tail;
    }
  }
  // A failed write is not returned to the caller; it is counted and marks the commit-meta fault on
  // the cluster state.
  if (cluster_persist_commit_state(c, value, term) != 0) {
    c->commit_persist_failures_total.fetch_add(1);
    cluster_mark_commit_meta_fault(c);
  }
}

void note_contact(ClusterState* c, uint32_t lane, uint64_t seq, uint32_t node_id, uint64_t term) {
  // Id 0 and this node's own id are no peers, so a commit the leader makes itself does not refresh
  // anyone's liveness.
  if (node_id != 0 && node_id != c->node_id && lane < CLUSTER_LANES)
    cluster_mark_peer_alive_impl(c, lane, node_id, seq, term, term);
}

}  // namespace

// Meaningful only on the thread that made the replicate call, and only until its next one.
uint32_t cluster_replicate_failure_kind(void) { return tl_failure_kind; }
void cluster_replicate_failure_kind_clear(void) { tl_failure_kind = CLUSTER_REPLICATE_FAIL_NONE; }

uint32_t cluster_replicate_batch_seq(ClusterState* cluster, LedgerEngine* engine, uint32_t lane, uint64_t seq,
                                     uint64_t term) {
  return replicate(cluster, engine, lane, seq, term, false);
}

// Same path as a real batch, but the peers are stepped on the calling thread and nothing sleeps,
// so a test decides the order of events.
uint32_t cluster_sim_replicate_batch(ClusterState* cluster, LedgerEngine* engine, uint32_t lane, uint64_t seq,
                                     uint64_t term) {
  return replicate(cluster, engine, lane, seq, term, true);
}

// A null fn restores slot order.
void cluster_sim_set_replicate_order(ClusterState* c, ClusterSimReplicateOrderFn fn, void* ctx) {
  if (c == nullptr) return;
  c->sim_replicate_order = fn;
  c->sim_replicate_order_ctx = ctx;
}

// The frame bytes and length are ignored: the batch is identified by its seq in lane 0 and counted
// in the current term. A null cluster means no replication and is OK here, whereas replicate
// treats it as an error.
uint32_t cluster_replicate_batch(ClusterState* cluster, LedgerEngine* engine, const uint8_t*, uint32_t, uint64_t seq) {
  if (cluster == nullptr) return OK;
  return cluster_replicate_batch_seq(cluster, engine, 0, seq, cluster->current_term.load());
}

uint32_t cluster_replicate_request(ClusterState* c, LedgerEngine* engine, uint32_t flag, uint64_t, uint64_t gseq) {
  if (c == nullptr || !leads(c) || engine == nullptr || flag == 0) return ERR_CONFIG;
  // Read once, before the lane scan. If the term changes while the scan runs, replicate compares
  // it with the current one and does not commit under the wrong term.
  uint64_t term = c->current_term.load();
  uint32_t lanes = c->wal != nullptr ? std::min<uint32_t>(wal_lane_count(c->wal), CLUSTER_LANES) : 1;
  // With a single lane the global seq is the lane seq, so no lookup is needed.
  if (lanes <= 1 || gseq == 0) return cluster_replicate_batch_seq(c, engine, 0, gseq, term);
  for (uint32_t lane = 0; lane < lanes; lane++) {
    uint64_t last = wal_lane_assigned_seq(c->wal, lane);
    // A linear search through every assigned seq of each lane, so its cost grows with the log.
    // Frames that cannot be read are skipped, and the first match wins.
    for (uint64_t s = 1; s <= last; s++) {
      WalFrameHeader h{};
      if (wal_fetch_frame(c->wal, lane, s, &h, nullptr, nullptr) != 0) continue;
      // A frame without a global seq is matched by its lane seq, the same fallback global_of uses.
      if ((h.global_seq != 0 ? h.global_seq : s) == gseq) return cluster_replicate_batch_seq(c, engine, lane, s, term);
    }
  }
  ledger_log_message(LOG_LEVEL_WARN, "cluster", "replicate_unresolved",
                     "[cluster] cannot resolve global batch_seq=%llu to a WAL lane", (unsigned long long)gseq);
  return ERR_CONFIG;
}

// Starts a count; the caller holds the main mutex because the tally keeps a pointer to the current
// config.
void cluster_quorum_tally_begin_locked(ClusterState* c, ClusterQuorumTally* t) {
  *t = ClusterQuorumTally{};
  if (c == nullptr) return;
  t->config = cluster_quorum_config_locked(c);
  const ClusterConfig* cfg = t->config;
  t->joint = cfg != nullptr && cfg->kind == 1 ? 1 : 0;
  uint32_t old_voters = cfg != nullptr ? voters_in_phase(cfg, VOTER_PHASE_OLD) : 0;
  uint32_t new_voters = cfg != nullptr ? voters_in_phase(cfg, VOTER_PHASE_NEW) : 0;
  if (old_voters != 0 || new_voters != 0) {
    // Each half needs its own majority: 3 old voters need 3 / 2 + 1 = 2, and 4 new voters need 4 /
    // 2 + 1 = 3.
    t->need_old = old_voters / 2 + 1;
    t->need_new = new_voters / 2 + 1;
  } else {
    // No voters are configured, so all nodes count. peer_count leaves out this node, hence the +
    // 1: two peers make three nodes and need 3 / 2 + 1 = 2 in both halves.
    t->need_old = t->need_new = (c->peer_count + 1) / 2 + 1;
  }
}

int cluster_quorum_add_ack_locked(ClusterState*, ClusterQuorumTally* t, uint32_t node_id, uint8_t* counted_old,
                                  uint8_t* counted_new, uint64_t) {
  // The two flags belong to the caller, one pair per node, and must last for the whole count. A
  // node already counted in one half can still be added to the other if a config change gives it
  // that phase, and the call then returns 1 again.
  if (t == nullptr || counted_old == nullptr || counted_new == nullptr) return 0;
  uint8_t phase = ack_phase(t->config, node_id);
  int counted = 0;
  if ((phase & VOTER_PHASE_OLD) != 0 && *counted_old == 0) {
    *counted_old = 1;
    t->old_acks++;
    counted = 1;
  }
  if ((phase & VOTER_PHASE_NEW) != 0 && *counted_new == 0) {
    *counted_new = 1;
    t->new_acks++;
    counted = 1;
  }
  return counted;
}

// Both majorities are required: 2 of 3 old voters with only 1 of a needed 2 new ones is not a
// quorum.
int cluster_quorum_tally_reached(const ClusterQuorumTally* t) {
  return t != nullptr && t->old_acks >= t->need_old && t->new_acks >= t->need_new;
}

// Runs in a fixed order: store the commit, persist it, then bring the engine up to it. The apply
// cursor follows what the engine reports and not the commit.
void cluster_on_quorum_ack(ClusterState* c, uint32_t lane, uint64_t seq, uint64_t term, uint32_t node_id) {
  if (c == nullptr) return;
  if (lane < CLUSTER_LANES) {
    cluster_store_commit_lane(c, lane, seq, term);
    cluster_commit_persist_after_store(c, lane, seq, node_id, term);
  }
  if (lane >= CLUSTER_LANES) return;
  // A node without peers applies its own frames as it writes them: there is no gap to close, and its engine
  // keeps its own positions.
  if (c->engine == nullptr || c->engine_hooks.apply_committed_wal_gap == nullptr || !cluster_has_peers(c)) {
    cluster_store_apply_lane(c, lane, seq, term);
    return;
  }
  uint64_t applied = 0;
  uint64_t t0 = ledger_mono_ns();
  uint32_t st = c->engine_hooks.apply_committed_wal_gap(c->engine_hooks.ctx, lane, seq, &applied);
  uint64_t spent = ledger_mono_ns() - t0;
  c->apply_gap_calls_total.fetch_add(1);
  c->apply_gap_ns_total.fetch_add(spent);
  cluster_atomic_raise(c->apply_gap_ns_max, spent);
  // The hook's reported position decides, not its status code, because the engine may already have
  // been at or past seq.
  if (applied >= seq) {
    cluster_store_apply_lane(c, lane, seq, term);
    return;
  }
  // These two statuses are treated as ordinary and stay silent; any other shortfall is counted and
  // logged.
  if (st != ERR_NOT_FOUND && st != ERR_WRONG_PHASE) {
    c->apply_gap_unclosed_total.fetch_add(1);
    ledger_log_message(LOG_LEVEL_WARN, "cluster", "apply_gap_unclosed",
                       "[cluster] committed through %llu but this node has only applied %llu and could not close the "
                       "gap from its own WAL — NOT advancing the apply cursor past unapplied state",
                       (unsigned long long)seq, (unsigned long long)applied);
  }
  if (applied != 0) {
    uint64_t applied_term = 0;
    // Commit 20 with the engine at 17 stores apply 17. The term argument belongs to frame 20, so
    // the term of frame 17 is read from the WAL; if that fails it stays 0, which leaves the
    // recorded term unchanged.
    if (c->wal != nullptr) (void)wal_fetch_term(c->wal, lane, applied, &applied_term);
    cluster_store_apply_lane(c, lane, applied, applied_term);
  }
  (void)cluster_call_apply_wake(c);
}

void cluster_commit_persist_after_store(ClusterState* c, uint32_t lane, uint64_t seq, uint32_t node_id, uint64_t term) {
  if (c == nullptr) return;
  // persist_commit reads commit_index, so the store has to come first or the previous position
  // would be saved.
  persist_commit(c, true);
  note_contact(c, lane, seq, node_id, term);
}

// Records a commit decided by leader and refreshes that node's liveness. It does not touch the
// apply cursors.
void cluster_mark_committed(ClusterState* c, uint32_t lane, uint64_t seq, uint64_t term, uint32_t leader) {
  if (c == nullptr || seq == 0) return;
  cluster_store_commit_lane(c, lane, seq, term);
  persist_commit(c, true);
  note_contact(c, lane, seq, leader, term);
}

// Moves the apply cursor only. The value persisted afterwards is still the commit position, here
// without the clamp to the WAL tail.
void cluster_apply_entry(ClusterState* c, uint32_t lane, uint64_t, uint64_t, uint64_t seq, uint64_t term) {
  if (c == nullptr || seq == 0) return;
  cluster_store_apply_lane(c, lane, seq, term);
  persist_commit(c, false);
}

void cluster_store_commit_lane(ClusterState* c, uint32_t lane, uint64_t seq, uint64_t term) {
  if (c == nullptr || lane >= CLUSTER_LANES || seq == 0) return;
  cluster_atomic_raise(c->lane_commit[lane], seq);
  raise_term_at(c->lane_commit[lane], seq, c->lane_commit_term[lane], term);
  cluster_atomic_raise(c->lane_committed_hw[lane], seq);
  // Lane 1 seq 40 may be global 95: the lane cursors take 40 and commit_index takes 95. When the
  // global seq is unknown, only the lane cursors move.
  uint64_t g = global_of(c, lane, seq);
  if (g != 0) {
    cluster_atomic_raise(c->commit_index, g);
    raise_term_at(c->commit_index, g, c->commit_term, term);
  }
  raise_stable(c, term);
}

void cluster_store_apply_lane(ClusterState* c, uint32_t lane, uint64_t seq, uint64_t term) {
  if (c == nullptr || lane >= CLUSTER_LANES || seq == 0) return;
  cluster_atomic_raise(c->lane_applied[lane], seq);
  raise_term_at(c->lane_applied[lane], seq, c->lane_applied_term[lane], term);
  uint64_t g = global_of(c, lane, seq);
  // Taken before the raise so the end of the function can tell whether the global position moved.
  uint64_t before = c->apply_index.load();
  if (g != 0) {
    cluster_atomic_raise(c->apply_index, g);
    raise_term_at(c->apply_index, g, c->apply_term, term);
  }
  raise_stable(c, term);
  // Wakes sleeping quorum waits only on real progress; a repeated or older entry causes no wake.
  // The bump locks repl_mutex, so callers must not hold it.
  if (c->apply_index.load() > before) cluster_repl_ack_bump(c);
}

// ---- Readers: atomics, no lock; a null state knows nothing (0).
uint64_t cluster_commit_index(ClusterState* c) { return c != nullptr ? c->commit_index.load() : 0; }

uint64_t cluster_commit_index_term(ClusterState* c, uint64_t* out_term) {
  if (out_term != nullptr) *out_term = c != nullptr ? c->commit_term.load() : 0;
  return c != nullptr ? c->commit_index.load() : 0;
}

uint64_t cluster_committed_apply_index(ClusterState* c, uint64_t* out_term) {
  return cluster_stable_index(c, out_term);
}

uint64_t cluster_stable_index(ClusterState* c, uint64_t* out_term) {
  if (out_term != nullptr) *out_term = c != nullptr ? c->stable_term.load() : 0;
  return c != nullptr ? c->stable_index.load() : 0;
}

uint64_t cluster_applied_index_term(ClusterState* c, uint64_t* out_term) {
  if (out_term != nullptr) *out_term = c != nullptr ? c->apply_term.load() : 0;
  return c != nullptr ? c->apply_index.load() : 0;
}

uint64_t cluster_last_applied_index(ClusterState* c) { return c != nullptr ? c->apply_index.load() : 0; }

uint64_t cluster_lane_commit_position(ClusterState* c, uint32_t lane) {
  return c != nullptr && lane < CLUSTER_LANES ? c->lane_commit[lane].load() : 0;
}

uint64_t cluster_lane_apply_cursor(ClusterState* c, uint32_t lane) {
  return c != nullptr && lane < CLUSTER_LANES ? c->lane_applied[lane].load() : 0;
}

uint64_t cluster_lane_committed_high_water(ClusterState* c, uint32_t lane) {
  // Boot seeding raises this value but not lane_commit, so it can be ahead of the lane's commit
  // position.
  return c != nullptr && lane < CLUSTER_LANES ? c->lane_committed_hw[lane].load() : 0;
}

int cluster_lane_committed_seeded(ClusterState* c) { return c != nullptr && c->lane_committed_seeded.load() ? 1 : 0; }

// TODO: the per-lane snapshot bases of a node with more than one WAL lane are not recorded yet; until then the
// lanes have none and the node-wide base is the snapshot position a checkpoint, boot recovery or an install set.
uint64_t cluster_lane_snapshot_base(ClusterState*, uint32_t) { return 0; }
uint64_t cluster_snapshot_base(ClusterState* c) { return c != nullptr ? c->snapshot_index : 0; }

// ---- Boot recovery.
int cluster_recover_seed_leader_committed_per_lane(ClusterState* c, const uint64_t* values, int seed) {
  if (c == nullptr) return 0;
  if (seed != 0 && values != nullptr) {
    // values must hold CLUSTER_LANES entries. Lower values are harmless because the marks only
    // rise.
    for (uint32_t lane = 0; lane < CLUSTER_LANES; lane++)
      cluster_atomic_raise(c->lane_committed_hw[lane], values[lane]);
    return c->lane_committed_seeded.exchange(1);
  }
  if (c->commit_index.load() == 0) return 0;
  // Both exchanges return the flag as it was before, so a caller can tell a first seeding (0) from
  // a repeated one (1). With no commit known, the clearing call leaves the flag as it is.
  return c->lane_committed_seeded.exchange(0);
}

void cluster_recover_positions(ClusterState* c, uint64_t log_end_seq, uint64_t log_end_term, uint64_t commit_seq,
                               uint64_t commit_term, uint64_t label_seq, uint64_t label_term) {
  if (c == nullptr) return;
  (void)log_end_seq;  // the local log end is read from the WAL's lane tails by those who need it
  (void)log_end_term;
  // Example: commit 50 and label 42 give commit 50, apply 42 and stable 42. The lane cursors are
  // restored separately by cluster_recover_lane_position.
  cluster_atomic_raise(c->commit_index, commit_seq);
  raise_term_at(c->commit_index, commit_seq, c->commit_term, commit_term);
  // The label is what recovery applied and knows committed: the applied position and the stable one.
  cluster_atomic_raise(c->apply_index, label_seq);
  raise_term_at(c->apply_index, label_seq, c->apply_term, label_term);
  raise_stable(c, label_term);
}

void cluster_install_positions(ClusterState* c, uint64_t label_seq, uint64_t label_term) {
  // An installed label is both committed and applied, so both cursors rise to it. A node already
  // at commit 80 that installs label 60 keeps 80, and only its apply and stable positions can
  // move.
  if (c == nullptr || label_seq == 0) return;
  cluster_atomic_raise(c->commit_index, label_seq);
  raise_term_at(c->commit_index, label_seq, c->commit_term, label_term);
  cluster_atomic_raise(c->apply_index, label_seq);
  raise_term_at(c->apply_index, label_seq, c->apply_term, label_term);
  raise_stable(c, label_term);
}

void cluster_recover_lane_position(ClusterState* c, uint32_t lane, uint64_t seq, uint64_t term) {
  if (c == nullptr || lane >= CLUSTER_LANES || seq == 0) return;
  cluster_atomic_raise(c->lane_commit[lane], seq);
  // The term is filled in only where none is recorded yet, so a term that is already known for the
  // lane is kept.
  if (c->lane_commit_term[lane].load() == 0) cluster_atomic_raise(c->lane_commit_term[lane], term);
  cluster_atomic_raise(c->lane_committed_hw[lane], seq);
  cluster_follower_match_raise(c, lane, seq);
  // Recovery applied the lane through seq: that is its applied position, whatever an earlier run left.
  c->lane_applied[lane].store(seq);
  // Seq and term are replaced together, so the pair always describes the same frame, even if the
  // earlier values were higher.
  c->lane_applied_term[lane].store(term);
}

void cluster_commit_counters(ClusterState* c, ClusterCommitCounters* out) {
  if (out == nullptr) return;
  *out = ClusterCommitCounters{};
  if (c == nullptr) return;
  out->quorum_timeouts = c->quorum_timeouts_total.load();
  out->extensions = c->quorum_extensions_total.load();
  out->unreachable = c->quorum_unreachable_total.load();
  out->prior_term_refused = c->prior_term_refused_total.load();
  out->successor_released = c->successor_released_total.load();
  out->gap_calls = c->apply_gap_calls_total.load();
  out->gap_ns_total = c->apply_gap_ns_total.load();
  out->gap_ns_max = c->apply_gap_ns_max.load();
  out->gap_unclosed = c->apply_gap_unclosed_total.load();
  out->commit_meta_clamped = c->commit_meta_clamped_total.load();
  out->persist_failures = c->commit_persist_failures_total.load();
  out->hb_posted = c->hb_mail_posted_total.load();
  out->hb_wakeups = c->hb_wakeups_total.load();
  out->hb_stale = c->hb_stale_total.load();
  out->hb_advances = c->hb_advances_total.load();
  out->hb_contended = c->hb_advance_contended_total.load();
}

void cluster_metrics_fill_commit(ClusterState* c, ClusterMetrics* out) {
  if (c == nullptr || out == nullptr) return;
  out->quorum_timeouts_total = c->quorum_timeouts_total.load();
}

void cluster_commit_state_init(ClusterState* c) {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  // sleep_on_acks builds its deadline from CLOCK_MONOTONIC. Condition variables use the realtime
  // clock by default, and against that clock the deadline would be meaningless.
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_mutex_init(&c->repl_mutex, nullptr);
  pthread_cond_init(&c->repl_cond, &attr);
  pthread_mutex_init(&c->hb_mail_mutex, nullptr);
  pthread_cond_init(&c->hb_mail_cond, &attr);
  pthread_mutex_init(&c->hb_advance_mutex, nullptr);
  pthread_mutex_init(&c->apply_wake_mutex, nullptr);
  pthread_cond_init(&c->apply_wake_cond, &attr);
  c->apply_wake_locked = 1;
  // The attribute is needed only while the three condition variables are initialised; destroying
  // it does not affect them.
  pthread_condattr_destroy(&attr);
}

// Call this only once no thread can still wait on or hold any of these; destroying them in use is
// undefined behaviour.
void cluster_commit_state_destroy(ClusterState* c) {
  pthread_cond_destroy(&c->apply_wake_cond);
  pthread_mutex_destroy(&c->apply_wake_mutex);
  pthread_mutex_destroy(&c->hb_advance_mutex);
  pthread_cond_destroy(&c->hb_mail_cond);
  pthread_mutex_destroy(&c->hb_mail_mutex);
  pthread_cond_destroy(&c->repl_cond);
  pthread_mutex_destroy(&c->repl_mutex);
}

void cluster_repl_ack_bump(ClusterState* c) {
  if (c == nullptr) return;
  pthread_mutex_lock(&c->repl_mutex);
  c->ack_generation.fetch_add(1);
  // Broadcast rather than signal, because waits for several batches can sleep on this condition
  // and each has to check its own seq.
  pthread_cond_broadcast(&c->repl_cond);
  pthread_mutex_unlock(&c->repl_mutex);
}
