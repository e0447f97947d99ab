// Heartbeat commit advance: the one-slot mailbox the heartbeat handler posts a leader's lane commits into, the
// "odb-hb-commit" thread that advances, persists and wakes the apply from it, and the apply wake itself.
// Invariant: a heartbeat commit never passes what this follower holds durably nor what it appended from that very
// leader in that very term, so an older term's suffix is never committed by a newer leader's number.
// Callers: cluster_handle_heartbeat (post), cluster_start / cluster_hb_commit_stop (thread), the server (wake).
#include "cluster/ledger_cluster.h"
#include "cluster/ledger_cluster_internal.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_status.h"
#include "wal/wal.h"

#include <pthread.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>

namespace {

// The advance's profile, per process as the daemon's metrics writer reads it (no cluster argument).
std::atomic<uint64_t> g_prof_holds{0}, g_prof_hold_ns{0}, g_prof_mark_ns{0};

constexpr uint64_t WAKE_WAIT_SLICE_NS = 10000000;  // an unregister re-checks a running callback every 10 ms

// The three loads are separate, so the answer holds only for the moment of the call. Callers test
// it again after a wait: mail from term 7 must not count once this node is in term 8.
bool follows(const ClusterState* c, uint64_t term, uint32_t leader) {
  return c->role.load() == RAFT_ROLE_FOLLOWER && c->leader_id.load() == leader && c->current_term.load() == term;
}

// What this follower may commit of the lane on that leader's word: its durable tail and WAL end, and what it
// appended from that leader in that term (nothing after a term or leader change until an append arrives).
uint64_t lane_have(ClusterState* c, uint32_t lane, uint64_t term, uint32_t leader) {
  WalState* wal = c->wal;
  if (wal == nullptr) return 0;
  // The lowest figure wins. With 110 durable, 115 assigned and 100 appended from this leader in
  // this term, the result is 100; if the leader or term differs, appended counts as 0 and so does
  // the result.
  uint64_t have = std::min(wal_lane_durable_seq(wal, lane), wal_lane_assigned_seq(wal, lane));
  bool same_source = c->follower_appended_leader.load() == leader && c->follower_appended_term.load() == term;
  uint64_t appended = same_source ? c->follower_appended_seq[lane].load() : 0;
  return std::min(have, appended);
}

// The deadline is on the monotonic clock, so the condition variable it is used with must be set up
// for CLOCK_MONOTONIC as well.
void abs_deadline_ns(struct timespec* ts, uint64_t from_now_ns) {
  clock_gettime(CLOCK_MONOTONIC, ts);
  // The sum may pass one second and is carried over: 995000000 ns plus 10000000 ns gives one more
  // second and 5000000 ns.
  uint64_t ns = uint64_t(ts->tv_nsec) + from_now_ns;
  ts->tv_sec += time_t(ns / 1000000000ull);
  ts->tv_nsec = long(ns % 1000000000ull);
}

void* hb_commit_thread(void* arg) {
  ClusterState* c = static_cast<ClusterState*>(arg);
  pthread_mutex_lock(&c->hb_mail_mutex);
  while (!c->hb_mail_stop) {
    // Every wake returns to the loop head, so the stop flag and the slot are both tested again and
    // a spurious wake does no harm.
    if (!c->hb_mail_pending) {
      (void)cluster_cond_wait_cancel_safe(&c->hb_mail_cond, &c->hb_mail_mutex);
      continue;
    }
    // The slot is copied out so that the advance, which may wait and persist, runs without the
    // mail mutex and heartbeats can keep posting.
    uint64_t commits[CLUSTER_LANES];
    uint64_t term = c->hb_mail_term;
    uint32_t leader = c->hb_mail_leader;
    uint32_t lanes = std::min<uint32_t>(c->hb_mail_lanes, CLUSTER_LANES);
    memcpy(commits, c->hb_mail_commits, sizeof(commits));
    // Cleared before the mutex is released: a post that arrives during the advance sets it again
    // and is taken on the next pass.
    c->hb_mail_pending = 0;
    pthread_mutex_unlock(&c->hb_mail_mutex);
    c->hb_wakeups_total.fetch_add(1);
    // The term or leader may have changed while the mail lay in the slot; such mail is counted as
    // stale and dropped.
    if (c->engine != nullptr && follows(c, term, leader))
      (void)cluster_hb_commit_advance(c, commits, lanes, term, leader, 1);
    else
      c->hb_stale_total.fetch_add(1);
    pthread_mutex_lock(&c->hb_mail_mutex);
  }
  pthread_mutex_unlock(&c->hb_mail_mutex);
  return nullptr;
}

int start_thread(ClusterState* c) {
  pthread_mutex_lock(&c->hb_mail_mutex);
  // A second start finds the flag set and returns success without creating another thread.
  if (c->hb_commit_thread_started) {
    pthread_mutex_unlock(&c->hb_mail_mutex);
    return 0;
  }
  c->hb_mail_stop = 0;
  // Set before the thread exists, but under the mutex, so no post sees it early. If creation fails
  // it goes back to 0, and cluster_hb_commit_post then advances in the caller's thread.
  c->hb_mail_running = 1;
  if (pthread_create(&c->hb_commit_thread, nullptr, hb_commit_thread, c) != 0) {
    c->hb_mail_running = 0;
    pthread_mutex_unlock(&c->hb_mail_mutex);
    ledger_log_message(LOG_LEVEL_ERROR, "cluster", "hb_commit_start_failed",
                       "[cluster] cannot start the heartbeat-commit thread; heartbeat commits advance inline");
    return -1;
  }
  pthread_setname_np(c->hb_commit_thread, "odb-hb-commit");
  c->hb_commit_thread_started = 1;
  pthread_mutex_unlock(&c->hb_mail_mutex);
  return 0;
}

}  // namespace

void cluster_hb_commit_post(ClusterState* c, const uint64_t* commits, uint32_t lane_count, uint64_t term,
                            uint32_t leader_id) {
  if (c == nullptr || commits == nullptr || lane_count == 0) return;
  uint32_t lanes = std::min<uint32_t>(lane_count, CLUSTER_LANES);
  pthread_mutex_lock(&c->hb_mail_mutex);
  if (c->hb_mail_stop) {  // stopping or stopped: the engine is going away
    pthread_mutex_unlock(&c->hb_mail_mutex);
    return;
  }
  if (c->hb_mail_running) {
    // Unread mail from the same leader and term is merged lane by lane: pending {10, 7} and a new
    // {9, 12} become {10, 12}, so a late heartbeat cannot take a commit back.
    if (c->hb_mail_pending && c->hb_mail_term == term && c->hb_mail_leader == leader_id) {
      for (uint32_t i = 0; i < lanes; i++)
        c->hb_mail_commits[i] = std::max(c->hb_mail_commits[i], commits[i]);
      c->hb_mail_lanes = std::max(c->hb_mail_lanes, lanes);
    } else {
      // Mail from another leader or term is replaced, not merged. Zeroing first leaves the lanes
      // beyond the new count at 0, which the advance skips.
      memset(c->hb_mail_commits, 0, sizeof(c->hb_mail_commits));
      memcpy(c->hb_mail_commits, commits, lanes * sizeof(uint64_t));
      c->hb_mail_term = term;
      c->hb_mail_leader = leader_id;
      c->hb_mail_lanes = lanes;
    }
    c->hb_mail_pending = 1;
    pthread_cond_signal(&c->hb_mail_cond);
    pthread_mutex_unlock(&c->hb_mail_mutex);
    c->hb_mail_posted_total.fetch_add(1);
    return;
  }
  // No worker is running, so the caller advances by itself, with blocking 0 so that it does not
  // wait for another advance.
  pthread_mutex_unlock(&c->hb_mail_mutex);
  if (follows(c, term, leader_id))
    (void)cluster_hb_commit_advance(c, commits, lanes, term, leader_id, 0);
  else
    c->hb_stale_total.fetch_add(1);
}

int cluster_hb_commit_advance(ClusterState* c, const uint64_t* commits, uint32_t lane_count, uint64_t term,
                              uint32_t leader, int blocking) {
  if (c == nullptr || commits == nullptr || c->wal == nullptr) return 0;
  bool advanced = false;
  uint32_t lanes = std::min<uint32_t>(lane_count, CLUSTER_LANES);
  for (uint32_t lane = 0; lane < lanes; lane++) {
    const uint64_t wanted = commits[lane];
    if (wanted == 0) continue;
    // Capped by what this node holds: a leader's 120 becomes 100 if lane_have gives 100.
    uint64_t target = std::min(wanted, lane_have(c, lane, term, leader));
    uint64_t frame_term = 0;
    // A cheap test before the mutex is taken. A target of 0 ends here too, since no commit is
    // below it, and so does an entry whose term the WAL cannot give.
    if (c->lane_commit[lane].load() >= target || wal_fetch_term(c->wal, lane, target, &frame_term) != 0) continue;
    // A non-blocking caller skips a lane that is being advanced elsewhere and leaves it to a later
    // call; the worker thread counts the contention and waits.
    if (pthread_mutex_trylock(&c->hb_advance_mutex) != 0) {
      if (!blocking) continue;
      c->hb_advance_contended_total.fetch_add(1);
      pthread_mutex_lock(&c->hb_advance_mutex);
    }
    uint64_t t0 = ledger_mono_ns();
    // The wait for the mutex may have outlasted the term or leader. The remaining lanes come from
    // the same heartbeat, so the loop ends, while lanes already advanced still lead to a wake
    // below.
    if (!follows(c, term, leader)) {
      pthread_mutex_unlock(&c->hb_advance_mutex);
      c->hb_stale_total.fetch_add(1);
      break;
    }
    uint64_t have = lane_have(c, lane, term, leader);
    target = std::min(wanted, have);
    // Compared again under the mutex, because another advance may have reached this target in the
    // meantime.
    if (c->lane_commit[lane].load() >= target) {
      pthread_mutex_unlock(&c->hb_advance_mutex);
      continue;
    }
    if (wanted > have && wal_fetch_term(c->wal, lane, target, &frame_term) != 0) {
      pthread_mutex_unlock(&c->hb_advance_mutex);
      continue;
    }
    cluster_store_commit_lane(c, lane, target, frame_term);
    pthread_mutex_unlock(&c->hb_advance_mutex);
    uint64_t t1 = ledger_mono_ns();
    // Persisting comes after the in-memory store and outside the advance mutex, so a slow write
    // does not hold up other advances.
    cluster_commit_persist_after_store(c, lane, target, leader, term);
    g_prof_holds.fetch_add(1);
    g_prof_hold_ns.fetch_add(t1 - t0);
    g_prof_mark_ns.fetch_add(ledger_mono_ns() - t1);
    advanced = true;
  }
  if (!advanced) return 0;
  // One count and one apply wake per call, however many lanes moved.
  c->hb_advances_total.fetch_add(1);
  (void)cluster_call_apply_wake(c);
  return 1;
}

int cluster_hb_commit_start(ClusterState* c) { return c != nullptr ? start_thread(c) : -1; }

void cluster_hb_commit_stop(ClusterState* c) {
  if (c == nullptr) return;
  pthread_mutex_lock(&c->hb_mail_mutex);
  // The worker tests this before looking at the slot, so mail still pending is not advanced on the
  // way out.
  c->hb_mail_stop = 1;
  pthread_cond_broadcast(&c->hb_mail_cond);
  bool started = c->hb_commit_thread_started != 0;
  pthread_mutex_unlock(&c->hb_mail_mutex);
  // Joined with the mutex released, since the worker needs it to see the flag and leave its loop.
  if (started) pthread_join(c->hb_commit_thread, nullptr);
  pthread_mutex_lock(&c->hb_mail_mutex);
  // hb_mail_stop stays 1, so later posts are dropped rather than advanced inline, until
  // start_thread clears it.
  c->hb_mail_running = 0;
  c->hb_commit_thread_started = 0;
  pthread_mutex_unlock(&c->hb_mail_mutex);
}

int cluster_sim_hb_commit_worker_start(ClusterState* c) { return c != nullptr ? start_thread(c) : -1; }

void cluster_sim_hb_commit_worker_stop(ClusterState* c) { cluster_hb_commit_stop(c); }

// Gives, in order, the number of lane advances, the nanoseconds spent under the advance mutex and
// the nanoseconds spent persisting.
void cluster_hb_commit_prof_get(uint64_t out[3]) {
  if (out == nullptr) return;
  out[0] = g_prof_holds.load();
  out[1] = g_prof_hold_ns.load();
  out[2] = g_prof_mark_ns.load();
}

// ---- The apply wake.
void cluster_register_apply_wake(ClusterState* c, ClusterApplyWakeFn fn, void* ctx) {
  if (c == nullptr) return;
  // Without apply_wake_locked the pair is stored plainly and nobody waits for a running callback.
  if (!c->apply_wake_locked) {
    c->apply_wake_fn = fn;
    c->apply_wake_ctx = ctx;
    return;
  }
  pthread_mutex_lock(&c->apply_wake_mutex);
  // The new pair goes in before the wait, so calls that start during it already use the new
  // callback. A callback must not register or unregister itself in this mode: its own count would
  // keep the wait from ending.
  c->apply_wake_fn = fn;
  c->apply_wake_ctx = ctx;
  // Bounded by the running callback: it returns, uncounts and broadcasts.
  while (c->apply_wake_in_progress != 0) {
    struct timespec ts;
    abs_deadline_ns(&ts, WAKE_WAIT_SLICE_NS);
    (void)pthread_cond_timedwait(&c->apply_wake_cond, &c->apply_wake_mutex, &ts);
  }
  pthread_mutex_unlock(&c->apply_wake_mutex);
}

void cluster_unregister_apply_wake_ctx(ClusterState* c, void* ctx) {
  if (c == nullptr) return;
  if (!c->apply_wake_locked) {
    if (c->apply_wake_ctx == ctx) {
      c->apply_wake_fn = nullptr;
      c->apply_wake_ctx = nullptr;
    }
    return;
  }
  pthread_mutex_lock(&c->apply_wake_mutex);
  // Clears the callback only if it still belongs to ctx, so a late unregister does not remove a
  // successor's registration.
  if (c->apply_wake_ctx == ctx) {
    c->apply_wake_fn = nullptr;
    c->apply_wake_ctx = nullptr;
  }
  // Runs even when ctx did not match: a call begun earlier may still be using the old ctx, and the
  // owner may want to free it on return.
  while (c->apply_wake_in_progress != 0) {
    struct timespec ts;
    abs_deadline_ns(&ts, WAKE_WAIT_SLICE_NS);
    (void)pthread_cond_timedwait(&c->apply_wake_cond, &c->apply_wake_mutex, &ts);
  }
  pthread_mutex_unlock(&c->apply_wake_mutex);
}

// Returns 1 if a callback was run and 0 if none is registered.
int cluster_call_apply_wake(ClusterState* c) {
  if (c == nullptr) return 0;
  if (!c->apply_wake_locked) {
    ClusterApplyWakeFn fn = c->apply_wake_fn;
    if (fn == nullptr) return 0;
    fn(c->apply_wake_ctx);
    return 1;
  }
  pthread_mutex_lock(&c->apply_wake_mutex);
  ClusterApplyWakeFn fn = c->apply_wake_fn;
  void* ctx = c->apply_wake_ctx;
  if (fn == nullptr) {
    pthread_mutex_unlock(&c->apply_wake_mutex);
    return 0;
  }
  // Counted while the mutex is still held, so an unregister that comes next sees the call and
  // waits for it. The callback itself runs without the mutex.
  c->apply_wake_in_progress++;
  pthread_mutex_unlock(&c->apply_wake_mutex);
  fn(ctx);
  pthread_mutex_lock(&c->apply_wake_mutex);
  // Several wakes may overlap, so only the last one to finish signals the waiters.
  if (--c->apply_wake_in_progress == 0) pthread_cond_broadcast(&c->apply_wake_cond);
  pthread_mutex_unlock(&c->apply_wake_mutex);
  return 1;
}
