// The raft work queue: the WAL hands every locally durable frame group here, the "odb-raft-wk" thread merges one
// lane's queued ranges, waits for a quorum on the last seq and reports the outcome back to the WAL.
// Invariant: every queued range ends in exactly one acknowledgement, failure, deposed-range disposition or prior-term
// deferral, and a deferred range is settled later (commit, deposition or stop); enqueue never blocks the WAL writer.
// Entry points: cluster_attach_wal installs cluster_raft_work_enqueue; cluster_start / cluster_stop_threads run the
// thread; the heartbeat and repair paths queue repair items.
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>

#include "cluster/ledger_cluster.h"
#include "cluster/ledger_cluster_internal.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_status.h"

namespace {

constexpr uint64_t DEFERRED_RECHECK_NS = 20000000ULL;  // a deferred range is looked at again at least this often

// Either hook marks a simulated cluster. It gets no work thread, and ranges of a node that is not
// leading are decided at once instead of waited for.
bool simulated(const ClusterState* c) { return c->rpc_hook != nullptr || c->ctrl_send_hook != nullptr; }
bool is_leader(const ClusterState* c) { return c->role.load() == RAFT_ROLE_LEADER; }
WalState* attached_wal(const ClusterState* c) { return c->raft_work_wal.load(); }

uint64_t ack_timeout_ms(const ClusterState* c) {
  return c->quorum_ack_timeout_ms != 0 ? c->quorum_ack_timeout_ms : 5000;
}

// Under raft_work_mutex.
RaftWorkItem* item_get_locked(ClusterState* c) {
  // Takes from the preallocated list first and falls back to malloc when that is empty. The caller
  // must handle nullptr and fill in all fields, since a reused item keeps its old values.
  RaftWorkItem* it = c->raft_work_free;
  if (it != nullptr) {
    c->raft_work_free = it->next;
    return it;
  }
  if (c->raft_work_alloc_fails) return nullptr;
  return static_cast<RaftWorkItem*>(malloc(sizeof(RaftWorkItem)));
}

// Pool items are parts of one allocation and must go back to the free list, while others came from
// malloc. The address tells them apart, so an item needs no flag.
bool in_pool(const ClusterState* c, const RaftWorkItem* it) {
  return c->raft_work_pool != nullptr && it >= c->raft_work_pool && it < c->raft_work_pool + RAFT_WORK_POOL_ITEMS;
}

// Under raft_work_mutex.
void item_put_locked(ClusterState* c, RaftWorkItem* it) {
  if (in_pool(c, it)) {
    it->next = c->raft_work_free;
    c->raft_work_free = it;
  } else {
    free(it);
  }
}

// Waits on the work condition with raft_work_mutex held by the caller. The deadline is absolute on
// the monotonic clock, which must be the clock set on the condition at init. For example, 1 s and
// 900000000 ns plus 200000000 ns becomes 2 s and 100000000 ns.
void timed_wait_ns(ClusterState* c, uint64_t wait_ns) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t at = uint64_t(ts.tv_sec) * 1000000000ULL + uint64_t(ts.tv_nsec) + wait_ns;
  ts.tv_sec = time_t(at / 1000000000ULL);
  ts.tv_nsec = long(at % 1000000000ULL);
  cluster_cond_timedwait_cancel_safe(&c->raft_work_cond, &c->raft_work_mutex, &ts);
}

// Step 3 of the enqueue without an item: the part a quorum already holds is released, the rest failed.
void enqueue_without_item(ClusterState* c, WalState* wal, uint32_t lane, uint64_t first, uint64_t last) {
  uint64_t floor = lane < CLUSTER_LANES ? c->lane_commit[lane].load() : 0;
  if (wal != nullptr) {
    uint64_t acked = wal_lane_quorum_acked_seq(wal, lane);
    if (acked > floor) floor = acked;
  }
  // For 10..20, a floor of 14 acknowledges 10..14 and fails 15..20. A floor of 9 gives acked_to=0,
  // so everything fails. A floor of 30 acknowledges the whole range, and fail_from=31 lies past
  // last, so nothing fails.
  uint64_t acked_to = floor >= first ? (floor < last ? floor : last) : 0;
  uint64_t fail_from = floor >= first ? floor + 1 : first;
  ledger_log_message(LOG_LEVEL_ERROR, "cluster", "raft_work_enqueue_oom",
                     "[cluster] raft work pool exhausted and malloc failed lane=%u range=%llu..%llu floor=%llu — "
                     "acking %llu..%llu (already durable by quorum) and failing %llu..%llu",
                     lane, (unsigned long long)first, (unsigned long long)last, (unsigned long long)floor,
                     (unsigned long long)first, (unsigned long long)acked_to, (unsigned long long)fail_from,
                     (unsigned long long)last);
  if (wal == nullptr) return;
  if (acked_to != 0) wal_on_quorum_ack_range(wal, lane, first, acked_to);
  if (fail_from <= last) wal_on_quorum_failure_range(wal, lane, fail_from, last);
}

// Appends an item at the tail; under raft_work_mutex.
void append_locked(ClusterState* c, RaftWorkItem* it) {
  it->next = nullptr;
  if (c->raft_work_tail != nullptr) {
    c->raft_work_tail->next = it;
  } else {
    c->raft_work_head = it;
    // Only an item entering an empty queue sets the time. The linger is thus measured from the
    // first arrival, and a steady stream of later ones cannot put the batch off again and again.
    c->raft_work_first_enqueue_ns = ledger_mono_ns();
  }
  c->raft_work_tail = it;
  c->raft_work_count++;
}

// Detaches the whole queue; under raft_work_mutex.
RaftWorkItem* detach_locked(ClusterState* c) {
  RaftWorkItem* list = c->raft_work_head;
  c->raft_work_head = c->raft_work_tail = nullptr;
  c->raft_work_count = 0;
  // Zero means that no linger is running. The caller owns the returned list from here on, outside
  // the lock.
  c->raft_work_first_enqueue_ns = 0;
  return list;
}

void fail_range(ClusterState* c, uint32_t lane, uint64_t first, uint64_t last) {
  WalState* wal = attached_wal(c);
  if (wal != nullptr) wal_on_quorum_failure_range(wal, lane, first, last);
}

// Marks the queue stopped and fails everything queued and deferred: the number of ranges failed.
uint64_t drain_at_stop(ClusterState* c) {
  uint64_t failed = 0;
  pthread_mutex_lock(&c->raft_work_mutex);
  // Set under the mutex, so an enqueue either got its item in before this and is drained here, or
  // sees the flag and fails its range itself.
  c->raft_work_stopped = 1;
  // The deferred list is taken over in the same locked step, which lets the loop below walk it
  // without the mutex.
  RaftWorkDeferred* deferred = c->raft_work_deferred;
  c->raft_work_deferred = nullptr;
  // Bounded: nothing enters a stopped queue, so each pass takes at least one item of what was there.
  for (uint32_t pass = 0; c->raft_work_head != nullptr && pass < 1u << 20; pass++) {
    RaftWorkItem* list = detach_locked(c);
    // The mutex must be free here, because raft_work_take locks it again to return items.
    pthread_mutex_unlock(&c->raft_work_mutex);
    uint32_t lane = 0;
    uint64_t first = 0, last = 0;
    // Each pass fails one lane's merged range, and the other lanes go back into the queue for the
    // next pass. The result counts merged ranges, not queued items.
    if (raft_work_take(c, &list, &lane, &first, &last)) {
      fail_range(c, lane, first, last);
      failed++;
    }
    pthread_mutex_lock(&c->raft_work_mutex);
  }
  pthread_mutex_unlock(&c->raft_work_mutex);
  while (deferred != nullptr) {
    RaftWorkDeferred* d = deferred;
    deferred = d->next;
    fail_range(c, d->lane, d->first_seq, d->last_seq);
    failed++;
    free(d);
  }
  c->raft_work_failed_at_stop.fetch_add(failed);
  return failed;
}

// Measures the whole handling of a range, including any wait for a quorum or a successor. A range
// of 10..14 adds 5 to the seq count.
void process_timed(ClusterState* c, uint32_t lane, uint64_t first, uint64_t last) {
  uint64_t t0 = ledger_mono_ns();
  raft_work_process_range(c, c->engine, lane, first, last);
  c->raft_work_busy_ns.fetch_add(ledger_mono_ns() - t0);
  c->raft_work_ranges_processed.fetch_add(1);
  c->raft_work_seqs_processed.fetch_add(last - first + 1);
}

void* raft_work_thread_fn(void* arg) {
  auto* c = static_cast<ClusterState*>(arg);
  pthread_setname_np(pthread_self(), "odb-raft-wk");
  ledger_log_message(LOG_LEVEL_INFO, "cluster", "raft_work_started", "[cluster] raft_work_thread started");
  pthread_mutex_lock(&c->raft_work_mutex);
  // The mutex is held at each loop test and released around processing. Work left when the flag is
  // seen is not processed but failed by the drain after the loop.
  while (!c->cluster_stopping.load()) {
    if (c->raft_work_head == nullptr) {
      if (c->raft_work_deferred != nullptr) {
        timed_wait_ns(c, DEFERRED_RECHECK_NS);
        // The deferred check takes the mutex itself and may sleep while it settles a deposed
        // range, so it must not run with the mutex held.
        pthread_mutex_unlock(&c->raft_work_mutex);
        raft_work_check_deferred(c);
        pthread_mutex_lock(&c->raft_work_mutex);
      } else {
        timed_wait_ns(c, 200000000ULL);  // a stop is seen within this even without a signal
      }
      continue;
    }
    uint64_t linger = c->raft_work_linger_ns, since = c->raft_work_first_enqueue_ns;
    // The count ends the linger early once enough items wait. A minimum below 2 turns that
    // shortcut off, so the linger time alone decides.
    bool few = c->raft_work_min_batch < 2 || c->raft_work_count < c->raft_work_min_batch;
    uint64_t now = ledger_mono_ns();
    if (few && linger != 0 && since != 0 && now - since < linger) {
      // With a 2 ms linger and 0.5 ms gone, 1.5 ms remain. The wait is shortened when deferred
      // ranges exist, so they are still looked at in time, and after any wakeup the conditions are
      // tested afresh.
      uint64_t wait = since + linger - now;
      if (c->raft_work_deferred != nullptr && wait > DEFERRED_RECHECK_NS) wait = DEFERRED_RECHECK_NS;
      timed_wait_ns(c, wait);
      continue;
    }
    RaftWorkItem* list = detach_locked(c);
    pthread_mutex_unlock(&c->raft_work_mutex);
    uint32_t lane = 0;
    uint64_t first = 0, last = 0;
    if (raft_work_take(c, &list, &lane, &first, &last)) process_timed(c, lane, first, last);
    // Checked after each range as well, because the commit just reached may cover a deferred one,
    // and a busy queue would otherwise never get to the idle branch.
    raft_work_check_deferred(c);
    pthread_mutex_lock(&c->raft_work_mutex);
  }
  pthread_mutex_unlock(&c->raft_work_mutex);
  uint64_t failed = drain_at_stop(c);
  ledger_log_message(LOG_LEVEL_INFO, "cluster", "raft_work_exiting",
                     "[cluster] raft_work_thread exiting (%llu queued range(s) failed at stop)",
                     (unsigned long long)failed);
  return nullptr;
}

// Locks raft_work_mutex itself, so the caller must not hold it. The repair travels as a range of
// one seq through the same queue as new frames.
void enqueue_repair_locked(ClusterState* c, uint32_t lane, uint64_t seq, const char* reason, int force) {
  const char* why = reason != nullptr ? reason : "unknown";
  pthread_mutex_lock(&c->raft_work_mutex);
  const RaftWorkItem* tail = c->raft_work_tail;
  // Only the tail is compared, so an equal item further up does not stop a new one. With force
  // set, even a repeat at the tail is queued.
  bool repeat = tail != nullptr && tail->lane == lane && tail->first_seq == seq && tail->last_seq == seq;
  if (c->raft_work_stopped || (repeat && !force)) {
    pthread_mutex_unlock(&c->raft_work_mutex);
    return;
  }
  RaftWorkItem* it = item_get_locked(c);
  if (it == nullptr) {
    pthread_mutex_unlock(&c->raft_work_mutex);
    return;
  }
  it->lane = lane;
  it->first_seq = it->last_seq = seq;
  append_locked(c, it);
  // Copied under the lock, because the log line is written after the unlock.
  uint32_t queued = c->raft_work_count;
  pthread_cond_signal(&c->raft_work_cond);
  pthread_mutex_unlock(&c->raft_work_mutex);
  ledger_log_message(LOG_LEVEL_DEBUG, "cluster", "repair_enqueue",
                     "[cluster] enqueue repair reason=%s lane=%u seq=%llu queue=%u", why, lane, (unsigned long long)seq,
                     queued);
}

// The prior-term path (status 19): deferred when still leading the term on one lane with an older frame at last.
bool defer_prior_term(ClusterState* c, WalState* wal, uint32_t lane, uint64_t first, uint64_t last, uint64_t term) {
  // True means the range has been taken care of here, and false leaves the decision to the caller.
  // The term must still be the one the quorum wait ran in, or the range belongs to the deposed
  // path.
  if (wal == nullptr || !is_leader(c) || c->current_term.load() != term || wal_lane_count(wal) != 1) return false;
  uint64_t frame_term = 0;
  // A last frame of the current term is not a prior-term case, and an unreadable one proves
  // nothing, so both are refused.
  if (wal_fetch_term(wal, lane, last, &frame_term) != 0 || frame_term == term) return false;
  auto* d = static_cast<RaftWorkDeferred*>(malloc(sizeof(RaftWorkDeferred)));
  if (d == nullptr) return false;  // nowhere to keep it: decided as a failure instead
  d->lane = lane;
  d->first_seq = first;
  d->last_seq = last;
  d->term = term;
  pthread_mutex_lock(&c->raft_work_mutex);
  // The stop drains the deferred list once. An entry added after that would have no one to settle
  // it, so the range is failed here and reported as handled.
  bool stopped = c->raft_work_stopped != 0;
  if (!stopped) {
    d->next = c->raft_work_deferred;
    c->raft_work_deferred = d;
    // Wakes a thread in its longer idle wait, so that it starts the more frequent deferred checks.
    pthread_cond_signal(&c->raft_work_cond);
  }
  pthread_mutex_unlock(&c->raft_work_mutex);
  if (stopped) {
    free(d);
    fail_range(c, lane, first, last);
    c->raft_work_failed_at_stop.fetch_add(1);
    return true;
  }
  c->raft_work_deferred_total.fetch_add(1);
  ledger_log_message(LOG_LEVEL_DEBUG, "cluster", "prior_term_repair_deferred",
                     "[cluster] deferred prior-term repair lane=%u batch=%llu frame_term=%llu current_term=%llu; "
                     "awaiting current-term barrier",
                     lane, (unsigned long long)last, (unsigned long long)frame_term, (unsigned long long)term);
  return true;
}

}  // namespace

void cluster_raft_work_state_init(ClusterState* c) {
  pthread_mutex_init(&c->raft_work_mutex, nullptr);
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  // timed_wait_ns builds its deadlines from the monotonic clock. With the default realtime clock
  // they would not match, and the waits would end at the wrong time.
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&c->raft_work_cond, &attr);
  pthread_condattr_destroy(&attr);
  // A failed allocation is tolerated: the free list stays empty and items come from malloc.
  c->raft_work_pool = static_cast<RaftWorkItem*>(calloc(RAFT_WORK_POOL_ITEMS, sizeof(RaftWorkItem)));
  c->raft_work_free = nullptr;
  for (uint32_t i = 0; c->raft_work_pool != nullptr && i < RAFT_WORK_POOL_ITEMS; i++) {
    c->raft_work_pool[i].next = c->raft_work_free;
    c->raft_work_free = &c->raft_work_pool[i];
  }
  // A linger of 2 ms and a batch of 1024 hold until the start method replaces them with the
  // configured values.
  c->raft_work_linger_ns = 2000000;
  c->raft_work_min_batch = 1024;
  // Set last, since the queue's entry points use this flag to tell whether the mutex and the list
  // exist.
  c->raft_work_sync_ready = 1;
}

// Must run after the thread has been joined, because the lists are taken apart without the mutex.
// Ranges still present are neither acknowledged nor failed. A second call returns at once.
void cluster_raft_work_state_destroy(ClusterState* c) {
  if (!c->raft_work_sync_ready) return;
  // Whatever is still queued was never started on (the WAL is gone by now): only the memory goes.
  RaftWorkItem* list = detach_locked(c);
  while (list != nullptr) {
    RaftWorkItem* next = list->next;
    item_put_locked(c, list);
    list = next;
  }
  while (c->raft_work_deferred != nullptr) {
    RaftWorkDeferred* d = c->raft_work_deferred;
    c->raft_work_deferred = d->next;
    free(d);
  }
  // Comes after the items were put back, because telling pool items from malloc ones needs the
  // pool's address.
  free(c->raft_work_pool);
  c->raft_work_pool = c->raft_work_free = nullptr;
  pthread_cond_destroy(&c->raft_work_cond);
  pthread_mutex_destroy(&c->raft_work_mutex);
  c->raft_work_sync_ready = 0;
}

// Answers 0 also when no thread is needed or one already runs, and -1 only when the thread could
// not be created. The configured linger and batch size are stored before the thread starts, so it
// sees them from its first pass.
int cluster_raft_work_start(ClusterState* c) {
  if (c == nullptr || !c->raft_work_sync_ready || c->raft_work_started) return 0;
  c->raft_work_linger_ns = c->config.wal_group_flush_ns;
  c->raft_work_min_batch = c->config.wal_group_max_batches;
  // A node alone acknowledges in the WAL itself; the simulation steps the queue by cluster_sim_raft_work_tick.
  if (c->peer_count == 0 || simulated(c)) return 0;
  if (pthread_create(&c->raft_work_thread, nullptr, raft_work_thread_fn, c) != 0) {
    ledger_log_message(LOG_LEVEL_ERROR, "cluster", "raft_work_start_failed",
                       "[cluster] the raft work thread could not be started");
    return -1;
  }
  c->raft_work_started = 1;
  return 0;
}

// cluster_stopping must already be set, because the thread's loop tests that flag alone and the
// join would otherwise not return. The broadcast merely shortens its wait.
void cluster_raft_work_stop(ClusterState* c) {
  if (c == nullptr || !c->raft_work_sync_ready) return;
  if (c->raft_work_started) {
    pthread_mutex_lock(&c->raft_work_mutex);
    pthread_cond_broadcast(&c->raft_work_cond);
    pthread_mutex_unlock(&c->raft_work_mutex);
    pthread_join(c->raft_work_thread, nullptr);
    c->raft_work_started = 0;
  }
  drain_at_stop(c);  // no thread ran (or it left): the queue still ends stopped and empty
}

// Stores the WAL twice: in the atomic that the queue reads without the cluster lock, and in the
// field guarded by that lock. A null WAL detaches both and installs no callback.
void cluster_attach_wal(ClusterState* cluster, WalState* wal) {
  if (cluster == nullptr) return;
  cluster->raft_work_wal.store(wal);
  if (cluster->sync_ready) {
    cluster_lock(cluster, __LINE__);
    cluster->wal = wal;
    cluster_unlock(cluster);
  }
  // A WAL opened with replication waits for the quorum this queue decides; one opened alone acknowledges itself.
  if (wal == nullptr) return;
  if (!wal_single_node(wal)) {
    wal_set_replication_callback(wal, cluster_raft_work_enqueue, cluster);
  } else if (cluster->peer_count != 0) {
    ledger_log_message(LOG_LEVEL_ERROR, "cluster", "replication_off",
                       "[cluster] this node has %u peer(s) but its WAL was opened with replica_count=0: writes are "
                       "acknowledged once locally durable and never wait for a quorum. Set replica_count to the number "
                       "of voter peers",
                       cluster->peer_count);
  }
}

// Returns 0 on each path, since the outcome reaches the WAL through its acknowledge and failure
// calls. An empty or reversed range, or one starting at seq 0, is ignored.
int cluster_raft_work_enqueue(void* ctx, uint32_t lane, uint64_t first, uint64_t last) {
  auto* c = static_cast<ClusterState*>(ctx);
  if (c == nullptr || !c->raft_work_sync_ready || first == 0 || last < first) return 0;
  WalState* wal = attached_wal(c);
  pthread_mutex_lock(&c->raft_work_mutex);
  if (c->raft_work_stopped || c->cluster_stopping.load()) {
    // The mutex is released before calling into the WAL, here and in the path without an item, so
    // no WAL call runs under it.
    pthread_mutex_unlock(&c->raft_work_mutex);
    c->raft_work_failed_at_stop.fetch_add(1);
    if (wal != nullptr) wal_on_quorum_failure_range(wal, lane, first, last);
    return 0;
  }
  RaftWorkItem* it = item_get_locked(c);
  if (it == nullptr) {
    // Without a free item the range is folded into one queued for the same lane: 10..12 and 13..15
    // become 10..15. This needs no memory, and the merged range is decided as one, as
    // raft_work_take would have done anyway.
    for (RaftWorkItem* q = c->raft_work_head; q != nullptr; q = q->next) {
      if (q->lane != lane) continue;
      if (first < q->first_seq) q->first_seq = first;
      if (last > q->last_seq) q->last_seq = last;
      pthread_cond_signal(&c->raft_work_cond);
      pthread_mutex_unlock(&c->raft_work_mutex);
      return 0;
    }
    pthread_mutex_unlock(&c->raft_work_mutex);
    enqueue_without_item(c, wal, lane, first, last);
    return 0;
  }
  it->lane = lane;
  it->first_seq = first;
  it->last_seq = last;
  append_locked(c, it);
  pthread_cond_signal(&c->raft_work_cond);
  pthread_mutex_unlock(&c->raft_work_mutex);
  return 0;
}

void cluster_enqueue_repair_lane_item_locked_safe(ClusterState* c, uint32_t lane, uint64_t seq, const char* reason,
                                                  int force) {
  if (c == nullptr || !c->raft_work_sync_ready) return;
  enqueue_repair_locked(c, lane, seq, reason, force);
}

// Queues one repair per lane at that lane's commit. Lanes at 0 have nothing committed and are
// skipped. If that leaves none, the given commit is queued on lane 0.
int cluster_enqueue_repair_item_forced(ClusterState* c, uint64_t commit, const char* reason, int force) {
  if (c == nullptr || !c->raft_work_sync_ready) return 0;
  uint32_t lanes = cluster_position_lanes(c);
  bool queued = false;
  for (uint32_t lane = 0; lane < lanes; lane++) {
    uint64_t at = c->lane_commit[lane].load();
    if (at == 0) continue;
    enqueue_repair_locked(c, lane, at, reason, force);
    // Records that a lane had a commit, not that the item went in, so a repair dropped as a repeat
    // does not trigger the fallback.
    queued = true;
  }
  if (!queued) cluster_enqueue_repair_lane_item_locked_safe(c, 0, commit, reason, force);
  return 0;
}

// Takes the lane of the first item, merges all its ranges in the list and puts the other lanes
// back. From lane 0 5..6, lane 1 3..3 and lane 0 7..9 it returns lane 0 5..9 and re-queues lane 1.
// The list is used up, and the mutex must not be held by the caller. Returns 0 for an empty list.
int raft_work_take(ClusterState* c, RaftWorkItem** list, uint32_t* lane_out, uint64_t* first_out, uint64_t* last_out) {
  if (c == nullptr || list == nullptr || *list == nullptr) return 0;
  RaftWorkItem* taken = nullptr;
  RaftWorkItem *rest_head = nullptr, *rest_tail = nullptr;
  uint32_t rest_count = 0;
  uint32_t lane = (*list)->lane;
  uint64_t first = (*list)->first_seq, last = (*list)->last_seq;
  for (RaftWorkItem* it = *list; it != nullptr;) {
    RaftWorkItem* next = it->next;
    if (it->lane == lane) {
      // Lowest and highest seq are kept, so the result is one span even if the items were out of
      // order or left a gap.
      if (it->first_seq < first) first = it->first_seq;
      if (it->last_seq > last) last = it->last_seq;
      it->next = taken;
      taken = it;
    } else {
      it->next = nullptr;
      // The other lanes are chained at the tail to keep their order. The taken items may end up
      // reversed, since they are only given back.
      if (rest_tail != nullptr) {
        rest_tail->next = it;
      } else {
        rest_head = it;
      }
      rest_tail = it;
      rest_count++;
    }
    it = next;
  }
  *list = nullptr;
  pthread_mutex_lock(&c->raft_work_mutex);
  if (rest_head != nullptr) {
    // The other lanes keep their turn: back in front of whatever arrived meanwhile.
    rest_tail->next = c->raft_work_head;
    // An empty queue has no tail, so it becomes the last returned item and a new linger begins.
    // Otherwise the tail and start time of the newer arrivals stay.
    if (c->raft_work_head == nullptr) {
      c->raft_work_tail = rest_tail;
      c->raft_work_first_enqueue_ns = ledger_mono_ns();
    }
    c->raft_work_head = rest_head;
    c->raft_work_count += rest_count;
    pthread_cond_signal(&c->raft_work_cond);
  }
  while (taken != nullptr) {
    RaftWorkItem* next = taken->next;
    item_put_locked(c, taken);
    taken = next;
  }
  pthread_mutex_unlock(&c->raft_work_mutex);
  *lane_out = lane;
  *first_out = first;
  *last_out = last;
  return 1;
}

// Carries one range through to its outcome: a latched WAL, a node alone and a node not leading are
// settled first, and the rest waits for a quorum on last. The order matters, because a latched WAL
// must not start a new wait. It can block for long, so raft_work_mutex must be free.
void raft_work_process_range(ClusterState* c, LedgerEngine* engine, uint32_t lane, uint64_t first, uint64_t last) {
  if (c == nullptr || first == 0 || last < first) return;
  WalState* wal = attached_wal(c);
  // 1. A latched WAL decides the range itself.
  uint32_t status = 0;
  if (wal != nullptr && wal_health_fault(wal, &status, nullptr, 0) == 1) {
    if (status == uint32_t(ERR_QUORUM_TIMEOUT)) {
      // Term 0 keeps the handler from stepping this node down for a latch that an earlier range
      // caused.
      cluster_handle_quorum_failure(c, lane, first, last, 0);
      return;
    }
    // Other faults get no recovery here. The callers are failed, and frames that stay in the log
    // regardless are counted, reported and, if so configured, halt the engine.
    wal_on_quorum_failure_range(wal, lane, first, last);
    uint64_t kept = wal_lane_take_failed_kept(wal, lane);
    if (kept == 0 || c->cluster_stopping.load()) return;
    c->failed_then_kept_total.fetch_add(1);
    ledger_log_message(LOG_LEVEL_ERROR, "cluster", "failed_then_kept",
                       "[cluster] lane=%u WAL latched status=%u: failed the callers of %llu..%llu (they unstage) while "
                       "the frames stay in the log, from %llu",
                       lane, status, (unsigned long long)first, (unsigned long long)last, (unsigned long long)kept);
    if (c->config.quorum_failstop_halt_on_stranded && c->engine_hooks.halt != nullptr) {
      char reason[192];
      snprintf(reason, sizeof(reason),
               "[cluster] lane %u kept seq %llu under failed callers on a latched WAL (status %u); restart re-derives "
               "state by replay",
               lane, (unsigned long long)kept, status);
      c->engine_hooks.halt(c->engine_hooks.ctx, "failed_then_kept_halt", reason);
    }
    return;
  }
  // 2. Alone: nothing to wait for.
  if (!cluster_has_peers(c)) {
    if (wal != nullptr) wal_on_quorum_ack_range(wal, lane, first, last);
    return;
  }
  // 3. Not leading: the range is decided by whoever leads.
  if (!is_leader(c)) {
    // The simulation decides at once, because the deposed path sleeps and polls the clock. A real
    // node gives the next leader one acknowledgement timeout to commit the range.
    if (simulated(c)) {
      cluster_handle_quorum_failure(c, lane, first, last, 0);
    } else {
      cluster_dispose_deposed_range(c, lane, first, last, ledger_now_ms() + ack_timeout_ms(c), 0,
                                    &c->raft_work_deposed_commit_total);
    }
    return;
  }
  // 4. The quorum wait on the range's last seq.
  uint64_t term = c->current_term.load();
  // The kind tells failures apart beyond rc: 2 fails the range without recovery, 1 sends it down
  // the deposed path, and anything else goes on to the deferral or the general handler.
  uint32_t kind = 0;
  uint32_t rc;
  if (c->raft_work_replicate_hook != nullptr) {
    rc = c->raft_work_replicate_hook(c->raft_work_replicate_ctx, lane, last, term, &kind);
  } else {
    rc = simulated(c) ? cluster_sim_replicate_batch(c, engine, lane, last, term)
                      : cluster_replicate_batch_seq(c, engine, lane, last, term);
    kind = cluster_replicate_failure_kind();
    // Read and then cleared right after the call, so the next range cannot pick up this one's
    // kind.
    cluster_replicate_failure_kind_clear();
  }
  // 5 and 6.
  if (rc == 0) {
    // The wait was on last alone, but the log is replicated in order, so a majority holding last
    // also holds the frames before it.
    if (wal != nullptr) wal_on_quorum_ack_range(wal, lane, first, last);
    return;
  }
  if (kind == 2) {
    fail_range(c, lane, first, last);
    return;
  }
  if (kind == 1) {
    // The deposed path gets the term read before the wait, so a later failure is matched against
    // the term the range was tried in.
    cluster_dispose_deposed_range(c, lane, first, last, ledger_now_ms() + ack_timeout_ms(c), term, nullptr);
    return;
  }
  // 7 and 8.
  if (rc == uint32_t(ERR_CONFIG) && defer_prior_term(c, wal, lane, first, last, term)) return;
  // With the real term passed, a leader still in it steps down before its uncommitted suffix is
  // recovered.
  cluster_handle_quorum_failure(c, lane, first, last, term);
}

// Settles deferred ranges that are committed, that lost their leader or term, or that meet a stop,
// and puts the others back. Returns the number settled. It takes the mutex itself and may wait for
// a whole deadline on a deposed range.
uint32_t raft_work_check_deferred(ClusterState* c) {
  if (c == nullptr || !c->raft_work_sync_ready) return 0;
  pthread_mutex_lock(&c->raft_work_mutex);
  RaftWorkDeferred* list = c->raft_work_deferred;
  // Detaching the list gives this call sole ownership, so it can work without the mutex while new
  // entries go onto a fresh list.
  c->raft_work_deferred = nullptr;
  pthread_mutex_unlock(&c->raft_work_mutex);
  RaftWorkDeferred* keep = nullptr;
  uint32_t settled = 0;
  WalState* wal = attached_wal(c);
  while (list != nullptr) {
    RaftWorkDeferred* d = list;
    list = d->next;
    // The commit is tested before the leadership, so a range that was committed just before a
    // step-down is still released as success.
    uint64_t commit = d->lane < CLUSTER_LANES ? c->lane_commit[d->lane].load() : 0;
    if (commit >= d->last_seq) {
      // A current-term frame above it committed, and with it everything below.
      if (wal != nullptr) wal_on_quorum_ack_range(wal, d->lane, d->first_seq, d->last_seq);
    } else if (!is_leader(c) || c->current_term.load() != d->term || c->cluster_stopping.load()) {
      if (c->cluster_stopping.load()) {
        fail_range(c, d->lane, d->first_seq, d->last_seq);
        c->raft_work_failed_at_stop.fetch_add(1);
      } else {
        cluster_dispose_deposed_range(c, d->lane, d->first_seq, d->last_seq, ledger_now_ms() + ack_timeout_ms(c),
                                      d->term, nullptr);
      }
    } else {
      // Still waiting under the same leader and term. The kept entries come out in reverse order,
      // which does no harm because each is tested by itself.
      d->next = keep;
      keep = d;
      continue;
    }
    free(d);
    settled++;
  }
  if (keep != nullptr) {
    pthread_mutex_lock(&c->raft_work_mutex);
    // While the list was detached, a stop may have drained the queue without seeing these entries.
    // Putting them back would leave their waiters without an answer, so they are failed here.
    if (c->raft_work_stopped) {
      pthread_mutex_unlock(&c->raft_work_mutex);
      while (keep != nullptr) {
        RaftWorkDeferred* d = keep;
        keep = d->next;
        fail_range(c, d->lane, d->first_seq, d->last_seq);
        c->raft_work_failed_at_stop.fetch_add(1);
        free(d);
        settled++;
      }
      return settled;
    }
    // Entries deferred during this check are already on the shared list, so the kept ones are
    // joined in front of them instead of overwriting it.
    RaftWorkDeferred* tail = keep;
    while (tail->next != nullptr)
      tail = tail->next;
    tail->next = c->raft_work_deferred;
    c->raft_work_deferred = keep;
    pthread_mutex_unlock(&c->raft_work_mutex);
  }
  return settled;
}

// Does one step of the thread's loop in the caller's thread, without linger: one lane's merged
// range and then the deferred check. Other lanes stay queued for later ticks. Returns 1 if a range
// was processed, while deferred ranges settled in the step do not show in the result.
int cluster_sim_raft_work_tick(ClusterState* c) {
  if (c == nullptr || !c->raft_work_sync_ready) return 0;
  pthread_mutex_lock(&c->raft_work_mutex);
  RaftWorkItem* list = detach_locked(c);
  pthread_mutex_unlock(&c->raft_work_mutex);
  uint32_t lane = 0;
  uint64_t first = 0, last = 0;
  int did = raft_work_take(c, &list, &lane, &first, &last);
  if (did) process_timed(c, lane, first, last);
  raft_work_check_deferred(c);
  return did;
}
