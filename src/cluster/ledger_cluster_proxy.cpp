// The write forwarding proxy of a follower: admission of client writes (hold budget, leader contact), the pending
// queue and its batcher thread "odb-proxy-bat" that spreads groups over the forwarding lanes, the batcher's
// housekeeping (leader-change cuts, hold cuts, reaping of stale queued work) and the direct one-RPC path.
// Invariant: every submitted request is answered exactly once, also at stop (38 never sent, 12 possibly sent); a
// group's frames stay together, in order, on one lane.
// Callers: the server's write path and export-lease forward (submission), cluster_start and cluster_stop_threads.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "cluster/ledger_cluster.h"
#include "cluster/ledger_cluster_internal.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_status.h"
#include "net/ledger_tls.h"

namespace {

constexpr uint64_t NS_PER_MS = 1000000ULL;
constexpr uint64_t BATCHER_IDLE_NS = 10 * NS_PER_MS;  // the idle wake that runs housekeeping
// Sets the pace of reaping while batches keep coming; an idle batcher reaps on each of its idle
// wakes instead.
constexpr uint64_t REAP_PERIOD_NS = 10 * NS_PER_MS;
constexpr uint16_t FLAG_DEADLINE = WIRE_FLAG_DEADLINE;

// The batcher passes absolute monotonic times to its timed waits. A default condition variable
// would compare them with the wall clock, where such a time is long past, and the wait would
// return at once.
void cond_init_monotonic(pthread_cond_t* cond) {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(cond, &attr);
  pthread_condattr_destroy(&attr);
}

// Splits nanoseconds because tv_nsec must stay below one second: 2500000000 becomes 2 s and
// 500000000 ns.
timespec monotonic_at(uint64_t ns) { return timespec{time_t(ns / 1000000000ULL), long(ns % 1000000000ULL)}; }

// A pooled record keeps its mutex and condition from thread start until the state is destroyed,
// through every reuse; an extra record gets them in take_record and loses them in release_record.
void record_sync_init(ProxyRequest* r) {
  pthread_mutex_init(&r->done_mutex, nullptr);
  cond_init_monotonic(&r->done_cond);
}

void record_sync_destroy(ProxyRequest* r) {
  pthread_cond_destroy(&r->done_cond);
  pthread_mutex_destroy(&r->done_mutex);
}

// Clamps the configured count to 1..PROXY_LANES_MAX, so 0 gives one lane. Thread start, dispatch
// and housekeeping must all use this same number, or work could land on a lane that has no worker.
uint32_t worker_lanes(const ProxyPool& pool) {
  uint32_t w = pool.worker_count;
  return w == 0 ? 1 : (w > PROXY_LANES_MAX ? PROXY_LANES_MAX : w);
}

// A record from the free list, or an extra one; null without memory.
ProxyRequest* take_record(ProxyPool* pool) {
  pthread_mutex_lock(&pool->free_mutex);
  ProxyRequest* r = pool->free_list;
  if (r != nullptr) pool->free_list = r->next;
  pthread_mutex_unlock(&pool->free_mutex);
  // An empty free list does not block the submitter: a record is allocated outside the lock, and
  // its extra mark tells release_record to delete it rather than add it to the pool.
  if (r == nullptr) {
    r = new (std::nothrow) ProxyRequest();
    if (r == nullptr) return nullptr;
    record_sync_init(r);
    r->extra = 1;
  }
  // A recycled record still holds the outcome of its last request. A done flag left at 1 would let
  // wait_done return before the new request is answered, and an old hold deadline would get it
  // reaped.
  r->next = nullptr;
  r->done = 0;
  r->status = ERR_QUORUM_TIMEOUT;
  r->reply_len = 0;
  // A record is a group of one until cluster_proxy_batch_submit_many_at links several together.
  r->group_size = 1;
  r->hold_deadline_ns = 0;
  r->leader_id = 0;
  r->leader_addr[0] = 0;
  return r;
}

// Call this only for a record no queue holds any more: one that was never enqueued, or one whose
// answer has been waited for. The caller must have copied status and reply length first, since an
// extra record is deleted here.
void release_record(ProxyPool* pool, ProxyRequest* r) {
  // Still set only when the request was not answered, for example after a refused enqueue;
  // proxy_answer frees the copy and clears the mark itself.
  if (r->owned_payload) {
    free(const_cast<uint8_t*>(r->payload));
    r->owned_payload = 0;
  }
  r->payload = nullptr;
  if (r->extra) {
    record_sync_destroy(r);
    delete r;
    return;
  }
  pthread_mutex_lock(&pool->free_mutex);
  r->next = pool->free_list;
  pool->free_list = r;
  pthread_mutex_unlock(&pool->free_mutex);
}

// Copies the frame into the record: ERR_CONFIG for a frame that cannot be one, ERR_CAPACITY without memory.
uint32_t fill_record(ProxyRequest* r, const uint8_t header[WIRE_HEADER_SIZE], const uint8_t* payload, uint8_t* reply,
                     uint32_t reply_cap) {
  // The record holds its own decoded header, so the flags and deadline can be changed later
  // without touching the client's bytes.
  wire_header_decode(header, &r->header);
  uint32_t len = r->header.payload_len;
  if (len > WIRE_MAX_PAYLOAD || (len > 0 && payload == nullptr)) return ERR_CONFIG;
  // Queue age for proxy_forward_timeout_ms counts from here, unless apply_hold moves the anchor to
  // the receive time.
  r->anchor_ns = ledger_mono_ns();
  // The reply buffer is borrowed, not copied. This works because the submitter stays blocked in
  // wait_done until the record is answered.
  r->reply = reply;
  r->reply_cap = reply_cap;
  // Small payloads live inside the record and need no allocation. A larger one is copied to the
  // heap, and owned_payload makes the record responsible for freeing it.
  if (len <= PROXY_INLINE_PAYLOAD) {
    if (len > 0) memcpy(r->inline_payload, payload, len);
    r->payload = r->inline_payload;
    return 0;
  }
  uint8_t* owned = static_cast<uint8_t*>(malloc(len));
  if (owned == nullptr) return ERR_CAPACITY;
  memcpy(owned, payload, len);
  r->payload = owned;
  r->owned_payload = 1;
  return 0;
}

// The loop absorbs spurious wakeups, and there is no timeout here: whoever takes a record off a
// queue must answer it, or the submitter hangs. Once this returns, the record belongs to the
// submitter again.
void wait_done(ProxyRequest* r) {
  pthread_mutex_lock(&r->done_mutex);
  while (!r->done)  // the stop sequence answers whatever is still owed, so this ends
    pthread_cond_wait(&r->done_cond, &r->done_mutex);
  pthread_mutex_unlock(&r->done_mutex);
}

// The hold budget for a client header under write_latency_slo_ms: the setting, or the client's own smaller
// non-zero budget; 0 when hold budgets are off.
uint32_t hold_budget_ms(const ClusterState* c, const WireHeader& h) {
  uint32_t budget = c->write_slo_ms;
  if (budget == 0) return 0;
  // With a setting of 200, a client deadline of 50 gives 50, one of 500 gives 200, and a flagged
  // deadline of 0 gives 200.
  if ((h.flags & FLAG_DEADLINE) != 0 && h.deadline_ms != 0 && h.deadline_ms < budget) budget = h.deadline_ms;
  return budget;
}

// Stamps the budget on the record; a client 0x20 with a zero budget is left for the leader to refuse.
void apply_hold(ProxyRequest* r, uint32_t budget_ms, uint64_t anchor_ns, bool keep_zero_budget) {
  // Single submissions pass true and keep such a header unchanged. Groups pass false, so a zero
  // item takes the group's budget. The local hold deadline below is set in both cases.
  if (!(keep_zero_budget && (r->header.flags & FLAG_DEADLINE) != 0 && r->header.deadline_ms == 0)) {
    r->header.flags |= FLAG_DEADLINE;
    r->header.deadline_ms = budget_ms;
  }
  r->anchor_ns = anchor_ns;
  // An anchor at 1000 ms with a budget of 50 ms must be on its way by 1050 ms. A value of 0 in
  // this field means no hold budget, which the reaper relies on.
  r->hold_deadline_ns = anchor_ns + uint64_t(budget_ms) * NS_PER_MS;
}

// Prefers the receive time, then the fallback, then now. An anchor later than now is replaced by
// now, so a wrong timestamp cannot stretch the budget.
uint64_t hold_anchor(uint64_t recv_ns, uint64_t fallback_ns, uint64_t now_ns) {
  uint64_t anchor = recv_ns != 0 ? recv_ns : fallback_ns;
  return anchor != 0 && anchor <= now_ns ? anchor : now_ns;
}

// Appends a chain of records (count frames) to the pending queue: false when the proxy is stopped.
bool enqueue_pending(ProxyPool* pool, ProxyRequest* first, ProxyRequest* last, uint32_t count) {
  pthread_mutex_lock(&pool->mutex);
  // Checked under the same mutex that cluster_proxy_threads_stop holds while it sets the flag. A
  // chain is therefore either refused here or already in the queue when the stop drains it;
  // otherwise its submitter could wait forever.
  if (pool->stop.load()) {
    pthread_mutex_unlock(&pool->mutex);
    return false;
  }
  // Only the change from empty to non-empty stamps first_ns, because the batch window runs from
  // the oldest waiting request. Later arrivals do not extend it.
  if (pool->head == nullptr) {
    pool->head = first;
    pool->first_ns = ledger_mono_ns();
  } else {
    pool->tail->next = first;
  }
  pool->tail = last;
  last->next = nullptr;
  pool->count += count;
  pthread_cond_signal(&pool->cond);
  pthread_mutex_unlock(&pool->mutex);
  return true;
}

// Every role but leader takes the batched path while batching is on, so a candidate queues its
// writes too.
bool batched_path(const ClusterState* c) { return c->proxy.batch_max != 0 && c->role.load() != RAFT_ROLE_LEADER; }

// Answers a detached chain; next is read before each answer (the submitter may release the record at once).
void answer_chain(ProxyRequest* r, uint32_t status) {
  while (r != nullptr) {
    ProxyRequest* next = r->next;
    proxy_answer(r, status, 0);
    r = next;
  }
}

// ---- Housekeeping.

void abort_stale_rpcs(ClusterState* c) {
  ProxyPool& pool = c->proxy;
  uint32_t leader = c->leader_id.load();
  uint32_t cut = 0, old_leader = 0;
  for (uint32_t i = 0; i < worker_lanes(pool); i++) {
    ProxyLane& lane = pool.lanes[i];
    uint32_t target = lane.target_leader.load();
    // Skips lanes without a target, lanes already on the current leader and lanes cut before, so
    // repeated housekeeping turns do not count or log the same cut twice.
    if (target == 0 || target == leader || lane.cut_leader_change.load()) continue;
    // proxy_lane_close closes the descriptor under this mutex. Without it the number could be
    // closed and reused between the check and the shutdown, and some other connection would be
    // cut.
    pthread_mutex_lock(&lane.conn_mutex);
    // The mark is set before the shutdown, so the reason is already recorded when the lane's
    // blocked I/O returns with an error.
    lane.cut_leader_change.store(1);
    if (lane.fd >= 0) shutdown(lane.fd, SHUT_RDWR);
    pthread_mutex_unlock(&lane.conn_mutex);
    cut++;
    old_leader = target;
  }
  if (cut == 0) return;
  proxy_count(c, PROXY_LEADER_CHANGE_ABORTS, cut);
  ledger_log_message(LOG_LEVEL_WARN, "cluster", "proxy_leader_changed",
                     "[cluster] leader changed (node %u -> %u): cut %u in-flight proxied write RPC(s) short instead of "
                     "waiting out peer_rpc_io_timeout_ms=%u; unsent work follows the new leader, sent work is answered "
                     "ERR_QUORUM_TIMEOUT (outcome unknown: retry with the same idempotency key)\n",
                     old_leader, leader, cut, c->peer_rpc_io_timeout_ms);
}

// Does for expired hold budgets what abort_stale_rpcs does for leader changes: it marks the lane
// first, then shuts the socket down under conn_mutex. Marked lanes are skipped, and a hold of 0
// means there is no deadline to enforce.
void cut_held_rpcs(ClusterState* c) {
  ProxyPool& pool = c->proxy;
  uint64_t now = ledger_mono_ns();
  for (uint32_t i = 0; i < worker_lanes(pool); i++) {
    ProxyLane& lane = pool.lanes[i];
    uint64_t hold = lane.hold_deadline_ns.load();
    if (hold == 0 || hold > now || lane.cut_deadline.load()) continue;
    pthread_mutex_lock(&lane.conn_mutex);
    lane.cut_deadline.store(1);
    if (lane.fd >= 0) shutdown(lane.fd, SHUT_RDWR);
    pthread_mutex_unlock(&lane.conn_mutex);
  }
}

// Removes queued groups that waited too long, whole groups at a time, so no group is partly
// forwarded. Expired groups are collected in a private chain under the lane lock and answered
// after it is released, so the lane is not held up by waking submitters.
void reap_stale_queued(ClusterState* c) {
  ProxyPool& pool = c->proxy;
  uint64_t now = ledger_mono_ns();
  uint64_t forward_ns = uint64_t(c->proxy_forward_timeout_ms) * NS_PER_MS;
  uint32_t stale = 0, held = 0;
  for (uint32_t i = 0; i < worker_lanes(pool); i++) {
    ProxyLane& lane = pool.lanes[i];
    // A cheap look without the lock; dispatch_batch raises the count before it links frames, so a
    // chunk missed here is only just arriving.
    if (lane.count.load() == 0) continue;
    ProxyRequest* removed = nullptr;
    ProxyRequest** removed_tail = &removed;
    uint32_t frames = 0;
    pthread_mutex_lock(&lane.queue_mutex);
    // The last record of the nearest group that stays in the queue; null while everything before
    // the current group has been removed.
    ProxyRequest* prev = nullptr;
    ProxyRequest* g = lane.head;
    while (g != nullptr) {  // one group per turn
      // Only the first record of a group carries its size, and the others carry 0. Stepping by
      // this size keeps g on group heads.
      uint32_t size = g->group_size != 0 ? g->group_size : 1;
      ProxyRequest* last = g;
      for (uint32_t k = 1; k < size && last->next != nullptr; k++)
        last = last->next;
      bool remove;
      // With a hold deadline only that deadline counts, and the scan goes on past a group that
      // stays: a later arrival with a smaller budget can expire first.
      if (g->hold_deadline_ns != 0) {
        remove = g->hold_deadline_ns <= now;
      } else if (forward_ns != 0 && now > g->anchor_ns && now - g->anchor_ns > forward_ns) {
        remove = true;
      } else {
        break;  // the rest queued after it
      }
      ProxyRequest* after = last->next;
      if (!remove) {
        prev = last;
        g = after;
        continue;
      }
      (g->hold_deadline_ns != 0 ? held : stale) += size;
      frames += size;
      if (prev == nullptr) {
        lane.head = after;
      } else {
        prev->next = after;
      }
      // If the last group goes, the tail moves back to the group before it, or to null together
      // with the head when the lane is now empty.
      if (lane.tail == last) lane.tail = prev;
      // Ends the removed group here so that the private chain does not run on into records that
      // stay in the lane.
      last->next = nullptr;
      *removed_tail = g;
      removed_tail = &last->next;
      g = after;
    }
    pthread_mutex_unlock(&lane.queue_mutex);
    // The counter drops after the unlinking, so for a moment it can read too high, which at worst
    // makes the lane look busier than it is.
    if (frames != 0) lane.count.fetch_sub(frames);
    answer_chain(removed, ERR_DEADLINE_EXCEEDED);
  }
  if (stale != 0) {
    proxy_count(c, PROXY_STALE_SHED, stale);
    ledger_log_message(LOG_LEVEL_WARN, "cluster", "proxy_forward_timeout",
                       "[cluster] shed %u proxied write(s) queued over proxy_forward_timeout_ms=%u behind a busy proxy "
                       "lane: answered ERR_DEADLINE_EXCEEDED, never sent (retry with backoff)\n",
                       stale, c->proxy_forward_timeout_ms);
  }
  if (held != 0) proxy_note_hold_shed(c, held, "queued behind a busy proxy lane");
}

// Called by the batcher with the pool mutex released, because it takes lane locks, answers
// submitters and writes logs; holding the mutex would stall every new submission meanwhile.
void housekeeping(ClusterState* c, bool reap_due) {
  abort_stale_rpcs(c);
  if (c->write_slo_ms != 0) cut_held_rpcs(c);
  // reap_due alone is not enough: with both limits off nothing in a queue can expire, and the
  // lanes need not be scanned.
  if (reap_due && (c->proxy_forward_timeout_ms != 0 || c->write_slo_ms != 0)) {
    reap_stale_queued(c);
    c->proxy.last_reap_ns = ledger_mono_ns();
  }
}

// ---- The batcher.

// Spreads one detached batch of n frames over the lanes.
void dispatch_batch(ClusterState* c, ProxyRequest* batch, uint32_t n) {
  ProxyPool& pool = c->proxy;
  c->proxy_batches_total.fetch_add(1);
  c->proxy_batch_items_total.fetch_add(n);
  // Read once, so the whole batch goes to one leader even if an election ends meanwhile.
  uint32_t leader = c->leader_id.load();
  char addr[CLUSTER_ADDR_BYTES] = {};
  int at = -1;
  // An unknown leader, or this node itself, leaves the index at -1, and the batch is answered
  // below without being queued on a lane.
  if (leader != 0 && leader != c->node_id) {
    cluster_lock(c, __LINE__);
    at = cluster_peer_index_locked(c, leader);
    // The address is copied out under the lock, so the records can be filled after it is released.
    if (at >= 0) memcpy(addr, c->peers[at].fabric_addr, sizeof(addr));
    cluster_unlock(c);
    addr[sizeof(addr) - 1] = 0;
  }
  if (at < 0) {
    answer_chain(batch, ERR_QUORUM_TIMEOUT);
    return;
  }
  // Stamped while the batcher still owns the chain; once a chunk is linked into a lane, its worker
  // may already be using the records.
  for (ProxyRequest* r = batch; r != nullptr; r = r->next) {
    memcpy(r->leader_addr, addr, sizeof(addr));
    r->leader_id = leader;
    r->dial_timeout_ms = c->repl_connect_timeout_ms;
  }
  const uint32_t lanes = worker_lanes(pool);
  const uint32_t share = proxy_lane_share(n, lanes);
  bool marked[PROXY_LANES_MAX] = {};
  uint32_t counts[PROXY_LANES_MAX];
  uint32_t shed = 0;
  ProxyRequest* r = batch;
  while (r != nullptr) {  // one chunk of whole groups per turn
    ProxyRequest* first = r;
    ProxyRequest* last = nullptr;
    uint32_t frames = 0;
    while (r != nullptr) {
      uint32_t size = r->group_size != 0 ? r->group_size : 1;
      // The first group is taken even if it exceeds the share, or the loop would make no progress.
      // With a share of 25 and groups of 10, a chunk takes two groups, since a third would make
      // 30.
      if (frames != 0 && frames + size > share) break;
      for (uint32_t k = 0; k < size && r != nullptr; k++) {
        last = r;
        r = r->next;
        frames++;
      }
    }
    // Cuts the chunk off the batch; r already points at the first record of the next one.
    last->next = nullptr;
    // Read again for each chunk, because the chunks placed before it have raised the counters and
    // the workers may have lowered them.
    for (uint32_t i = 0; i < lanes; i++)
      counts[i] = pool.lanes[i].count.load();
    int pick = proxy_pick_lane(counts, lanes, frames, pool.lane_capacity);
    // No lane has room, so this chunk is answered unsent. The loop goes on, since a smaller chunk
    // may still fit or a lane may have drained by then.
    if (pick < 0) {
      shed += frames;
      answer_chain(first, ERR_DEADLINE_EXCEEDED);
      continue;
    }
    ProxyLane& lane = pool.lanes[pick];
    // Raised before the frames become visible, so a consumer that takes them at once cannot bring
    // the counter below zero.
    lane.count.fetch_add(frames);
    pthread_mutex_lock(&lane.queue_mutex);
    if (lane.head == nullptr) {
      lane.head = first;
    } else {
      lane.tail->next = first;
    }
    lane.tail = last;
    pthread_mutex_unlock(&lane.queue_mutex);
    marked[pick] = true;
  }
  // Each lane that got work is signalled once, after all chunks are placed. Taking queue_mutex
  // closes the gap in which a worker has found its queue empty but is not yet waiting.
  for (uint32_t i = 0; i < lanes; i++) {
    if (!marked[i]) continue;
    pthread_mutex_lock(&pool.lanes[i].queue_mutex);
    pthread_cond_signal(&pool.lanes[i].queue_cond);
    pthread_mutex_unlock(&pool.lanes[i].queue_mutex);
  }
  if (shed != 0) {
    proxy_count(c, PROXY_QUEUE_FULL_SHED, shed);
    ledger_log_message(LOG_LEVEL_WARN, "cluster", "proxy_queue_full",
                       "[cluster] every proxy lane is full (%u frames): shed %u proxied write(s) unsent with "
                       "ERR_DEADLINE_EXCEEDED (nothing reached the leader; retry with backoff)\n",
                       pool.lane_capacity, shed);
  }
  c->proxy_forwards_total.fetch_add(n - shed);
}

// Holds the pool mutex except during waits, housekeeping and dispatch, so submitters can queue the
// next batch while the current one is spread over the lanes.
void* proxy_batcher_thread_fn(void* arg) {
  ProxyPool* pool = static_cast<ProxyPool*>(arg);
  ClusterState* c = pool->cluster;
  if (pool->sim_clock != nullptr) ledger_clock_bind_thread(pool->sim_clock);
  const bool hold_or_timeout = c->proxy_forward_timeout_ms != 0 || c->write_slo_ms != 0;
  pthread_mutex_lock(&pool->mutex);
  for (;;) {  // one batch per turn; ends at stop
    // The test hold keeps work pending as if the queue were empty, but stop overrides it, so a
    // held batcher can still be joined.
    while ((pool->count == 0 || pool->batcher_hold) && !pool->stop.load()) {
      timespec at = monotonic_at(ledger_mono_ns() + BATCHER_IDLE_NS);
      pthread_cond_timedwait(&pool->cond, &pool->mutex, &at);
      // Housekeeping runs only when the wake brought no work. The mutex is dropped for it, which
      // is why the outer condition is tested again afterwards.
      if (pool->count == 0 || pool->batcher_hold) {
        pthread_mutex_unlock(&pool->mutex);
        housekeeping(c, hold_or_timeout);
        pthread_mutex_lock(&pool->mutex);
      }
    }
    if (pool->stop.load()) break;  // what is queued is answered by the stop
    if (pool->batch_window_ns != 0) {
      // Filling stops early at batch_max or at one full group per lane, whichever is smaller. It
      // is a point to stop waiting, not a cap: the whole queue is taken below.
      uint32_t target = pool->batch_max < worker_lanes(*pool) * PROXY_GROUP_MAX ? pool->batch_max
                                                                                : worker_lanes(*pool) * PROXY_GROUP_MAX;
      // Counted from the first request's arrival, not from now. With a window of 2 ms and an
      // arrival at 10 ms the batch leaves at 12 ms, and at once if the previous dispatch lasted
      // beyond that.
      uint64_t until = pool->first_ns + pool->batch_window_ns;
      while (!pool->stop.load() && pool->count < target && ledger_mono_ns() < until) {
        timespec at = monotonic_at(until);
        pthread_cond_timedwait(&pool->cond, &pool->mutex, &at);
      }
      if (pool->stop.load()) break;
    }
    // Detaches the whole queue in one step; the next enqueue finds an empty head and starts a new
    // window.
    ProxyRequest* batch = pool->head;
    uint32_t n = pool->count;
    pool->head = pool->tail = nullptr;
    pool->count = 0;
    pthread_mutex_unlock(&pool->mutex);
    // Under steady load the idle wakes do not happen, so cuts are checked before each batch and
    // reaping runs once its period has passed.
    housekeeping(c, ledger_mono_ns() - pool->last_reap_ns >= REAP_PERIOD_NS);
    dispatch_batch(c, batch, n);
    pthread_mutex_lock(&pool->mutex);
  }
  pthread_mutex_unlock(&pool->mutex);
  if (pool->sim_clock != nullptr) ledger_clock_unbind_thread();
  return nullptr;
}

uint32_t direct_path(ClusterState* c, const uint8_t header[WIRE_HEADER_SIZE], const uint8_t* payload, uint8_t* reply,
                     uint32_t reply_cap, uint32_t* reply_len);

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Shared with the lane workers.

void proxy_answer(ProxyRequest* r, uint32_t status, uint32_t reply_len) {
  // The payload is freed before done is set, because from then on the submitter may recycle or
  // delete the record.
  if (r->owned_payload) {
    free(const_cast<uint8_t*>(r->payload));
    r->payload = nullptr;
    r->owned_payload = 0;
  }
  pthread_mutex_lock(&r->done_mutex);
  r->status = status;
  // A failed request reports no reply bytes, whatever length the caller passed.
  r->reply_len = status == 0 ? reply_len : 0;
  r->done = 1;
  // Signalled while the mutex is held. After the unlock the waiter may destroy the condition
  // variable, so nothing here may touch the record past that point.
  pthread_cond_signal(&r->done_cond);
  pthread_mutex_unlock(&r->done_mutex);
}

bool proxy_leader_contact_stale(ClusterState* c) {
  ProxyPool& pool = c->proxy;
  uint32_t leader = c->leader_id.load();
  bool running = pool.sim_threads_running != 0 || cluster_threads_running(c) != 0;
  // Staleness is judged only on a follower with running threads and a known leader other than
  // itself; in other states the caller's own leader checks decide.
  if (!running || c->role.load() != RAFT_ROLE_FOLLOWER || leader == 0 || leader == c->node_id) return false;
  // With raft_election_max_ms unset the limit is 1000 ms: a silence of exactly 1000 still passes
  // and 1001 is refused.
  uint64_t limit = c->raft_election_max_ms != 0 ? c->raft_election_max_ms : 1000;
  // Written under the main mutex, which this check does not take: one word read as it stands.
  uint64_t heard = std::atomic_ref<uint64_t>(c->last_leader_contact_ms).load(std::memory_order_relaxed);
  uint64_t now = ledger_now_ms();
  uint64_t silence = now > heard ? now - heard : 0;
  if (silence > limit) {
    // The exchange lets just one of several concurrent submitters log the loss, and the one below
    // does the same for the recovery, so each change gives one line rather than one per write.
    if (pool.contact_lost.exchange(1) == 0) {
      ledger_log_message(LOG_LEVEL_WARN, "cluster", "proxy_leader_contact_lost",
                         "[cluster] no contact from leader node %u for %llums (> raft_election_max_ms=%llu): refusing "
                         "proxied client writes at admission (ERR_QUORUM_TIMEOUT, nothing sent) instead of holding "
                         "them for a leader this node cannot reach\n",
                         leader, (unsigned long long)silence, (unsigned long long)limit);
    }
    return true;
  }
  if (pool.contact_lost.exchange(0) != 0) {
    ledger_log_message(LOG_LEVEL_WARN, "cluster", "proxy_leader_contact_regained",
                       "[cluster] heard from leader node %u again: proxying client writes to it\n", leader);
  }
  return false;
}

void proxy_note_hold_shed(ClusterState* c, uint32_t n, const char* where) {
  proxy_count(c, PROXY_HOLD_UNSENT_SHED, n);
  ledger_log_message(LOG_LEVEL_WARN, "cluster", "proxy_hold_budget_shed",
                     "[cluster] shed %u proxied write(s) %s past their hold budget (write_latency_slo_ms=%u, or the "
                     "client's smaller deadline): answered ERR_DEADLINE_EXCEEDED, never sent (retry with backoff)\n",
                     n, where, c->write_slo_ms);
}

void proxy_hold_note(ClusterState* c, uint64_t anchor_ns) {
  uint64_t now = ledger_mono_ns();
  uint64_t us = now > anchor_ns ? (now - anchor_ns) / 1000 : 0;
  proxy_count(c, PROXY_HOLD_COUNT, 1);
  proxy_count(c, PROXY_HOLD_SUM_US, us);
  cluster_atomic_raise(c->proxy_counters[PROXY_HOLD_MAX_US], us);
  // Counts as over budget only past 20 ms of slack: with a setting of 200 ms, above 220000 us. The
  // setting is used even where the client asked for less.
  if (us > uint64_t(c->write_slo_ms) * 1000 + 20000) proxy_count(c, PROXY_HOLD_OVER_BUDGET, 1);
}

void proxy_lane_close(ProxyLane* lane) {
  pthread_mutex_lock(&lane->conn_mutex);
  if (lane->fd >= 0) {
    // TLS state is looked up by descriptor, so it goes before the close; afterwards the number may
    // already belong to a new connection.
    ledger_tls_discard_fd(lane->fd);
    close(lane->fd);
  }
  // The value -1 makes the cut functions and the stop skip this lane, since 0 would be a valid
  // descriptor.
  lane->fd = -1;
  lane->fd_leader = 0;
  pthread_mutex_unlock(&lane->conn_mutex);
}

// ---------------------------------------------------------------------------------------------------------------
// Placement rules.

uint32_t proxy_lane_share(uint32_t frames, uint32_t worker_count) {
  uint32_t w = worker_count == 0 ? 1 : (worker_count > PROXY_LANES_MAX ? PROXY_LANES_MAX : worker_count);
  // Rounds up so the lanes together can take all frames: 10 frames over 4 lanes give (10+3)/4 = 3.
  // The sum is done in 64 bits so that a large count cannot wrap.
  uint32_t share = uint32_t((uint64_t(frames) + w - 1) / w);
  if (share == 0) return 1;
  return share > PROXY_GROUP_MAX ? PROXY_GROUP_MAX : share;
}

// The first empty lane wins, otherwise the least loaded one, the lower index on a tie. With counts
// {3,1,2} and capacity 5, a chunk of 4 goes to lane 1 and a chunk of 5 gives -1. The array needs
// an entry for each lane in use.
int proxy_pick_lane(const uint32_t* lane_counts, uint32_t worker_count, uint32_t chunk_frames, uint32_t capacity) {
  uint32_t w = worker_count == 0 ? 1 : (worker_count > PROXY_LANES_MAX ? PROXY_LANES_MAX : worker_count);
  uint32_t best = 0;
  for (uint32_t i = 0; i < w; i++) {
    if (lane_counts[i] == 0) return int(i);
    if (lane_counts[i] < lane_counts[best]) best = i;
  }
  // An empty lane takes a chunk of any size; a busy one only what still fits.
  if (uint64_t(lane_counts[best]) + chunk_frames > capacity) return -1;
  return int(best);
}

// ---------------------------------------------------------------------------------------------------------------
// Lifecycle.

void cluster_proxy_state_init(ClusterState* c) {
  ProxyPool& pool = c->proxy;
  pool.cluster = c;
  pool.stop.store(1);  // nothing is taken before the threads run
  pthread_mutex_init(&pool.mutex, nullptr);
  cond_init_monotonic(&pool.cond);
  pthread_mutex_init(&pool.free_mutex, nullptr);
  for (uint32_t i = 0; i < PROXY_LANES_MAX; i++) {
    ProxyLane& lane = pool.lanes[i];
    lane.fd = -1;
    lane.index = i;
    lane.pool = &pool;
    pthread_mutex_init(&lane.queue_mutex, nullptr);
    cond_init_monotonic(&lane.queue_cond);
    pthread_mutex_init(&lane.conn_mutex, nullptr);
  }
  pool.worker_count = 1;
  pool.lane_capacity = PROXY_LANE_CAPACITY;
  // Set last: start, stop, destroy and submission all test it before they touch a mutex.
  pool.sync_ready = 1;
}

void cluster_proxy_state_destroy(ClusterState* c) {
  ProxyPool& pool = c->proxy;
  if (!pool.sync_ready) return;
  // The threads must be joined before their mutexes and records go. Submitters must have returned
  // as well, since they still use their records after being answered.
  cluster_proxy_threads_stop(c);
  if (pool.records != nullptr) {
    for (uint32_t i = 0; i < PROXY_FREE_RECORDS; i++)
      record_sync_destroy(&pool.records[i]);
    delete[] pool.records;
    pool.records = nullptr;
    pool.free_list = nullptr;
  }
  for (ProxyLane& lane : pool.lanes) {
    pthread_mutex_destroy(&lane.conn_mutex);
    pthread_cond_destroy(&lane.queue_cond);
    pthread_mutex_destroy(&lane.queue_mutex);
  }
  pthread_mutex_destroy(&pool.free_mutex);
  pthread_cond_destroy(&pool.cond);
  pthread_mutex_destroy(&pool.mutex);
  pool.sync_ready = 0;
}

// A zero proxy setting falls back to the node's general batch setting. The worker count and the
// hold budget are read from the cluster state, so they must be filled in before this call, and
// this call must come before the threads start.
void cluster_proxy_copy_settings(ClusterState* c, const NodeConfig* cfg) {
  ProxyPool& pool = c->proxy;
  pool.batch_window_ns = cfg->proxy_batch_window_ns != 0 ? cfg->proxy_batch_window_ns : cfg->batch_window_ns;
  pool.batch_max = cfg->proxy_batch_max_count != 0 ? cfg->proxy_batch_max_count : cfg->batch_max_count;
  pool.worker_count = c->proxy_worker_count;
  pool.lane_capacity = PROXY_LANE_CAPACITY;
  c->proxy_chunk_gather_ms = cfg->proxy_chunk_gather_ms;
  c->proxy_counters[PROXY_HOLD_BUDGET_MS].store(c->write_slo_ms);
}

int cluster_proxy_threads_start(ClusterState* c) {
  ProxyPool& pool = c->proxy;
  if (!pool.sync_ready || pool.batch_max == 0) return 0;  // batching off: the direct path needs no thread
  if (pool.batcher_started) return 0;
  // The records outlive a stop, so a later start reuses them and the free list as they are.
  if (pool.records == nullptr) {
    pool.records = new (std::nothrow) ProxyRequest[PROXY_FREE_RECORDS]();
    if (pool.records == nullptr) return -1;
    for (uint32_t i = 0; i < PROXY_FREE_RECORDS; i++) {
      record_sync_init(&pool.records[i]);
      pool.records[i].next = i + 1 < PROXY_FREE_RECORDS ? &pool.records[i + 1] : nullptr;
    }
    pool.free_list = &pool.records[0];
  }
  // Cleared before the threads are created, or the batcher would see stop and leave at once.
  // Submissions are accepted from here on.
  pthread_mutex_lock(&pool.mutex);
  pool.stop.store(0);
  pthread_mutex_unlock(&pool.mutex);
  for (uint32_t i = 0; i < worker_lanes(pool); i++) {
    ProxyLane& lane = pool.lanes[i];
    // On failure the workers already started keep running; the caller must run
    // cluster_proxy_threads_stop, as cluster_sim_proxy_start does.
    if (pthread_create(&lane.thread, nullptr, proxy_worker_loop_fn, &lane) != 0) {
      ledger_log_message(LOG_LEVEL_ERROR, "cluster", "thread_start_failed", "[cluster] cannot start thread %s\n",
                         "odb-proxy-wk");
      return -1;
    }
    pthread_setname_np(lane.thread, "odb-proxy-wk");
    lane.thread_started = 1;
    pool.workers_running.fetch_add(1);
  }
  // The batcher comes last, so every lane it can choose already has its worker.
  if (pthread_create(&pool.batcher, nullptr, proxy_batcher_thread_fn, &pool) != 0) {
    ledger_log_message(LOG_LEVEL_ERROR, "cluster", "thread_start_failed", "[cluster] cannot start thread %s\n",
                       "odb-proxy-bat");
    return -1;
  }
  pthread_setname_np(pool.batcher, "odb-proxy-bat");
  pool.batcher_started = 1;
  return 0;
}

// Works after a partly failed start and when called again: only threads marked as started are
// joined, and empty queues have nothing to answer. The order matters: refuse new work, cut the
// sockets, join the batcher, join the workers, then answer what is left.
void cluster_proxy_threads_stop(ClusterState* c) {
  ProxyPool& pool = c->proxy;
  if (!pool.sync_ready) return;
  pthread_mutex_lock(&pool.mutex);
  pool.stop.store(1);
  pthread_cond_broadcast(&pool.cond);
  pthread_mutex_unlock(&pool.mutex);
  // A worker blocked on the leader returns now rather than after its I/O timeout; what it sent is answered 12.
  for (ProxyLane& lane : pool.lanes) {
    pthread_mutex_lock(&lane.conn_mutex);
    if (lane.fd >= 0) shutdown(lane.fd, SHUT_RDWR);
    pthread_mutex_unlock(&lane.conn_mutex);
  }
  // The batcher goes first, because it could otherwise append to a lane after that lane's worker
  // has left.
  if (pool.batcher_started) {
    pthread_join(pool.batcher, nullptr);
    pool.batcher_started = 0;
  }
  for (ProxyLane& lane : pool.lanes) {
    if (lane.thread_started) {
      // Taken so that a worker about to wait on its condition does not miss the broadcast, which
      // would block the join.
      pthread_mutex_lock(&lane.queue_mutex);
      pthread_cond_broadcast(&lane.queue_cond);
      pthread_mutex_unlock(&lane.queue_mutex);
      pthread_join(lane.thread, nullptr);
      lane.thread_started = 0;
    }
    proxy_lane_close(&lane);
  }
  pool.workers_running.store(0);
  // Nothing of what is still queued reached the leader.
  pthread_mutex_lock(&pool.mutex);
  ProxyRequest* pending = pool.head;
  pool.head = pool.tail = nullptr;
  pool.count = 0;
  pthread_mutex_unlock(&pool.mutex);
  answer_chain(pending, ERR_DEADLINE_EXCEEDED);
  // With batcher and workers gone nothing else takes from the lanes, so what remains is detached
  // and answered here. The counters are reset for a later start.
  for (ProxyLane& lane : pool.lanes) {
    pthread_mutex_lock(&lane.queue_mutex);
    ProxyRequest* queued = lane.head;
    lane.head = lane.tail = nullptr;
    pthread_mutex_unlock(&lane.queue_mutex);
    lane.count.store(0);
    lane.target_leader.store(0);
    lane.hold_deadline_ns.store(0);
    answer_chain(queued, ERR_DEADLINE_EXCEEDED);
  }
}

int cluster_sim_proxy_start(ClusterState* cluster) {
  if (cluster == nullptr || !cluster->proxy.sync_ready) return -1;
  // cluster_proxy_threads_start reports success without starting a thread when batching is off, so
  // that case is refused here.
  if (cluster->proxy.worker_count == 0 || cluster->proxy.batch_max == 0) return -1;
  if (cluster_proxy_threads_start(cluster) != 0) {
    cluster_proxy_threads_stop(cluster);
    return -1;
  }
  return 0;
}

void cluster_sim_proxy_stop(ClusterState* cluster) {
  if (cluster != nullptr) cluster_proxy_threads_stop(cluster);
}

// ---------------------------------------------------------------------------------------------------------------
// Submission.

uint32_t cluster_proxy_batch_submit_at(ClusterState* c, const uint8_t header[24], const uint8_t* payload,
                                       uint8_t* reply, uint32_t reply_cap, uint32_t* reply_len, uint64_t recv_ns) {
  // Cleared before any check, so each early return leaves the caller with an empty reply.
  if (reply_len != nullptr) *reply_len = 0;
  if (c == nullptr || !c->sync_ready || c->peer_count == 0 || header == nullptr || reply == nullptr ||
      reply_len == nullptr)
    return ERR_CONFIG;
  if (!batched_path(c)) return direct_path(c, header, payload, reply, reply_cap, reply_len);
  ProxyPool* pool = &c->proxy;
  // Tested before a record is taken, so a refusal costs no memory and no waiting.
  if (proxy_leader_contact_stale(c)) {
    proxy_count(c, PROXY_NO_CONTACT_REFUSALS, 1);
    return ERR_QUORUM_TIMEOUT;
  }
  ProxyRequest* r = take_record(pool);
  if (r == nullptr) return ERR_CAPACITY;
  uint32_t st = fill_record(r, header, payload, reply, reply_cap);
  if (st != 0) {
    release_record(pool, r);
    return st;
  }
  uint32_t budget = hold_budget_ms(c, r->header);
  if (budget != 0) {
    uint64_t now = ledger_mono_ns();
    apply_hold(r, budget, hold_anchor(recv_ns, 0, now), true);
    // The budget may have run out before the request got here: received at 1000 ms with a budget
    // of 50 ms, it is refused at 1050 ms or later without being queued.
    if (r->hold_deadline_ns <= now) {
      proxy_count(c, PROXY_HOLD_UNSENT_SHED, 1);
      proxy_hold_note(c, r->anchor_ns);
      release_record(pool, r);
      return ERR_DEADLINE_EXCEEDED;
    }
  }
  if (!enqueue_pending(pool, r, r, 1)) {
    release_record(pool, r);
    return ERR_DEADLINE_EXCEEDED;  // the proxy is stopped: nothing was sent
  }
  wait_done(r);
  // Copied out before release_record, after which another submitter may own the record.
  st = r->status;
  *reply_len = r->reply_len;
  if (budget != 0) proxy_hold_note(c, r->anchor_ns);
  release_record(pool, r);
  return st;
}

uint32_t cluster_proxy_batch_submit(ClusterState* c, const uint8_t header[24], const uint8_t* payload, uint8_t* reply,
                                    uint32_t reply_cap, uint32_t* reply_len) {
  // A receive time of 0 makes the hold budget start at submission.
  return cluster_proxy_batch_submit_at(c, header, payload, reply, reply_cap, reply_len, 0);
}

// Submits the frames as one group that stays together on a lane, and blocks until each is
// answered. Every item gets its own status; the return value is the last non-zero one, or 0 when
// all succeeded.
uint32_t cluster_proxy_batch_submit_many_at(ClusterState* c, const uint8_t* const* headers,
                                            const uint8_t* const* payloads, uint8_t* const* replies,
                                            const uint32_t* reply_caps, uint32_t* reply_lens, uint32_t* statuses,
                                            uint32_t count, uint64_t recv_ns) {
  auto answer_all = [&](uint32_t from, uint32_t status) {
    for (uint32_t i = from; statuses != nullptr && i < count; i++)
      statuses[i] = status;
    return status;
  };
  for (uint32_t i = 0; reply_lens != nullptr && i < count; i++)
    reply_lens[i] = 0;
  if (c == nullptr || !c->sync_ready || c->peer_count == 0 || headers == nullptr || payloads == nullptr ||
      replies == nullptr || reply_caps == nullptr || reply_lens == nullptr || statuses == nullptr || count == 0)
    return answer_all(0, ERR_CONFIG);
  // The record array below has this fixed size, and a lane chunk is built around the same limit.
  if (count > PROXY_GROUP_MAX) return answer_all(0, ERR_CAPACITY);
  if (!batched_path(c)) {
    uint32_t last = 0;
    // Without batching the items go out one after another, each waiting for its reply, and a
    // failed item does not stop those after it.
    for (uint32_t i = 0; i < count; i++) {
      statuses[i] = headers[i] == nullptr || replies[i] == nullptr
                        ? uint32_t(ERR_CONFIG)
                        : direct_path(c, headers[i], payloads[i], replies[i], reply_caps[i], &reply_lens[i]);
      if (statuses[i] != 0) last = statuses[i];
    }
    return last;
  }
  if (proxy_leader_contact_stale(c)) {
    proxy_count(c, PROXY_NO_CONTACT_REFUSALS, count);
    return answer_all(0, ERR_QUORUM_TIMEOUT);
  }
  ProxyPool* pool = &c->proxy;
  ProxyRequest* recs[PROXY_GROUP_MAX] = {};
  // Presets the items ahead of a failure. If item 2 of 4 gets no memory, items 0 and 1 report
  // ERR_QUORUM_TIMEOUT, items 2 and 3 report ERR_CAPACITY, and none was queued.
  answer_all(0, ERR_QUORUM_TIMEOUT);
  auto release_taken = [&](uint32_t taken) {
    for (uint32_t k = 0; k < taken; k++)
      release_record(pool, recs[k]);
  };
  for (uint32_t i = 0; i < count; i++) {
    if (headers[i] == nullptr || replies[i] == nullptr) {
      release_taken(i);
      return answer_all(i, ERR_CONFIG);
    }
    recs[i] = take_record(pool);
    uint32_t st = recs[i] == nullptr ? uint32_t(ERR_CAPACITY)
                                     : fill_record(recs[i], headers[i], payloads[i], replies[i], reply_caps[i]);
    if (st != 0) {
      // A record that was taken but could not be filled must be given back too, hence i + 1;
      // without a record only the earlier ones are.
      release_taken(recs[i] != nullptr ? i + 1 : i);
      return answer_all(i, st);
    }
  }
  uint32_t budget = c->write_slo_ms;
  if (budget != 0) {
    // One budget serves the whole group: the smallest any item asks for.
    for (uint32_t i = 0; i < count; i++) {
      const WireHeader& h = recs[i]->header;
      if ((h.flags & FLAG_DEADLINE) != 0 && h.deadline_ms != 0 && h.deadline_ms < budget) budget = h.deadline_ms;
    }
    uint64_t now = ledger_mono_ns();
    uint64_t anchor = hold_anchor(recv_ns, recs[0]->anchor_ns, now);
    for (uint32_t i = 0; i < count; i++)
      apply_hold(recs[i], budget, anchor, false);
    // All items share one anchor and one budget, so the first record decides for the group.
    if (recs[0]->hold_deadline_ns <= now) {
      proxy_count(c, PROXY_HOLD_UNSENT_SHED, count);
      for (uint32_t i = 0; i < count; i++)
        proxy_hold_note(c, anchor);
      release_taken(count);
      return answer_all(0, ERR_DEADLINE_EXCEEDED);
    }
  }
  for (uint32_t i = 0; i < count; i++) {
    // Only the first record carries the size. The dispatcher and the reaper rely on this to move
    // the group as a unit.
    recs[i]->group_size = i == 0 ? count : 0;
    recs[i]->next = i + 1 < count ? recs[i + 1] : nullptr;
  }
  if (!enqueue_pending(pool, recs[0], recs[count - 1], count)) {
    release_taken(count);
    return answer_all(0, ERR_DEADLINE_EXCEEDED);
  }
  uint32_t last = 0;
  // Waiting in order loses nothing, because all answers are needed before returning; an item
  // answered early keeps its result in its record until its turn.
  for (uint32_t i = 0; i < count; i++) {
    wait_done(recs[i]);
    statuses[i] = recs[i]->status;
    reply_lens[i] = recs[i]->reply_len;
    if (statuses[i] != 0) last = statuses[i];
    if (budget != 0) proxy_hold_note(c, recs[i]->anchor_ns);
  }
  release_taken(count);
  return last;
}

uint32_t cluster_proxy_batch_submit_many(ClusterState* c, const uint8_t* const* headers, const uint8_t* const* payloads,
                                         uint8_t* const* replies, const uint32_t* reply_caps, uint32_t* reply_lens,
                                         uint32_t* statuses, uint32_t count) {
  return cluster_proxy_batch_submit_many_at(c, headers, payloads, replies, reply_caps, reply_lens, statuses, count, 0);
}

uint32_t cluster_proxy_request(ClusterState* c, const uint8_t header[24], const uint8_t* payload, uint8_t* reply,
                               uint32_t reply_cap, uint32_t* reply_len) {
  if (reply_len != nullptr) *reply_len = 0;
  if (c == nullptr || !c->sync_ready || c->peer_count == 0 || header == nullptr || reply == nullptr ||
      reply_len == nullptr)
    return ERR_CONFIG;
  // Goes straight to the leader even when batching is on.
  return direct_path(c, header, payload, reply, reply_cap, reply_len);
}

namespace {

// Sends one frame on the calling thread over the peer's RPC connection and waits for the reply,
// with no queue, lane or record involved.
uint32_t direct_path(ClusterState* c, const uint8_t header[WIRE_HEADER_SIZE], const uint8_t* payload, uint8_t* reply,
                     uint32_t reply_cap, uint32_t* reply_len) {
  const uint64_t start_ns = ledger_mono_ns();
  *reply_len = 0;
  uint32_t leader = c->leader_id.load();
  if (leader == 0) {
    c->proxy_direct_failures_total.fetch_add(1);
    return ERR_QUORUM_TIMEOUT;
  }
  if (proxy_leader_contact_stale(c)) {
    proxy_count(c, PROXY_NO_CONTACT_REFUSALS, 1);
    return ERR_QUORUM_TIMEOUT;
  }
  int at = -1;
  if (leader != c->node_id) {
    cluster_lock(c, __LINE__);
    at = cluster_peer_index_locked(c, leader);
    cluster_unlock(c);
  }
  // The known leader is this node itself or has no entry in the peer table, so there is nowhere to
  // send.
  if (at < 0) {
    proxy_count(c, PROXY_ROUTING_GAP_REFUSALS, 1);
    return ERR_QUORUM_TIMEOUT;
  }
  WireHeader h;
  wire_header_decode(header, &h);
  if (h.payload_len > 0 && payload == nullptr) return ERR_CONFIG;
  h.flags |= WIRE_FLAG_PROXIED | WIRE_FLAG_CHUNK_LAST | WIRE_FLAG_SELF_FORWARD;
  uint32_t budget = hold_budget_ms(c, h);
  if (budget != 0) {
    // Time already spent here is taken off the budget passed on: 200 ms with 3 ms elapsed leaves
    // 197. A spent budget returns before anything is sent.
    uint64_t elapsed_ms = (ledger_mono_ns() - start_ns) / NS_PER_MS;
    if (elapsed_ms >= budget) return ERR_DEADLINE_EXCEEDED;
    h.flags |= FLAG_DEADLINE;
    h.deadline_ms = budget - uint32_t(elapsed_ms);
  }
  uint8_t raw[WIRE_HEADER_SIZE];
  wire_header_encode(&h, raw);
  // The flags and possibly the deadline have changed, so the client's checksum no longer fits. The
  // header is encoded once to be summed and again to carry the result.
  h.crc = wire_crc32(raw, payload, h.payload_len);
  wire_header_encode(&h, raw);
  c->proxy_forwards_total.fetch_add(1);
  // One RPC at a time per peer: concurrent direct calls queue up here, and this wait is not taken
  // off the budget computed above.
  pthread_mutex_lock(&c->peers[at].rpc_mutex);
  int rc = do_rpc_peer(c, uint32_t(at), raw, payload, reply, reply_cap, reply_len);
  pthread_mutex_unlock(&c->peers[at].rpc_mutex);
  if (rc != 0) {
    c->proxy_direct_failures_total.fetch_add(1);
    *reply_len = 0;
    return uint32_t(rc);
  }
  // A completed exchange also shows that the leader is reachable, so it is reported as a sign of
  // life.
  cluster_mark_peer_alive_impl(c, 0, leader, c->commit_index.load(), c->current_term.load(), 0);
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Figures and test switches.

void cluster_metrics_fill_proxy(ClusterState* c, ClusterMetrics* out) {
  out->proxy_forwards_total = c->proxy_forwards_total.load();
  out->proxy_batches_total = c->proxy_batches_total.load();
  out->proxy_batch_items_total = c->proxy_batch_items_total.load();
  out->proxy_pipelines_total = c->proxy_pipelines_total.load();
  out->proxy_pipeline_items_total = c->proxy_pipeline_items_total.load();
  for (uint32_t i = 0; i < CLUSTER_PROXY_COUNTERS; i++)
    out->proxy_counters[i] = c->proxy_counters[i].load();
}

void cluster_proxy_stage_figures(ClusterState* c, uint64_t* workers, uint64_t* busy_ns) {
  if (workers != nullptr) *workers = c != nullptr ? c->proxy.workers_running.load() : 0;
  if (busy_ns != nullptr) *busy_ns = c != nullptr ? c->proxy_worker_busy_ns_total.load() : 0;
}

// Set the clock before the threads start: the batcher binds it once, at its start. assume_running
// makes the leader contact check apply even without cluster threads.
void cluster_test_proxy_contact_clock(ClusterState* c, VirtualClock* clock, int assume_running) {
  if (c == nullptr) return;
  c->proxy.sim_clock = clock;
  c->proxy.sim_threads_running = assume_running != 0 ? 1 : 0;
}

// While held, submitted requests pile up in the pending queue and housekeeping goes on. The
// broadcast lets a release take effect at once instead of at the next idle wake.
void cluster_test_proxy_hold_batcher(ClusterState* c, int hold) {
  if (c == nullptr || !c->proxy.sync_ready) return;
  pthread_mutex_lock(&c->proxy.mutex);
  c->proxy.batcher_hold = hold != 0 ? 1 : 0;
  pthread_cond_broadcast(&c->proxy.cond);
  pthread_mutex_unlock(&c->proxy.mutex);
}

// Counts frames still waiting for the batcher, not those already handed to a lane.
uint32_t cluster_test_proxy_pending(ClusterState* c) {
  if (c == nullptr || !c->proxy.sync_ready) return 0;
  pthread_mutex_lock(&c->proxy.mutex);
  uint32_t n = c->proxy.count;
  pthread_mutex_unlock(&c->proxy.mutex);
  return n;
}

uint32_t cluster_test_proxy_lane_count(ClusterState* c, uint32_t lane) {
  return c != nullptr && lane < PROXY_LANES_MAX ? c->proxy.lanes[lane].count.load() : 0;
}
