// The leader ingress batcher: queues the leader's write requests, closes a group when enough wait or the linger
// has passed, releases its members and lets the first member back run the group for all of them.
// Asynchronous requests (the owner does not wait) leave as soon as a batcher thread is free, which runs them; with
// several threads one group stages while another's frame syncs.
// Invariant: a member returns only once its group's run is done (a stop does not cut a formed group short), and the
// last member returns the record to the pool; only requests still queued at a stop are cancelled.
// Callers: the engine open/shutdown and start/shutdown, the leader write path.
#include "engine/ledger_ingress_batcher.h"

#include <atomic>
#include <chrono>

#include "engine/ledger_engine.h"
#include "foundation/ledger_assert.h"
#include "foundation/ledger_status.h"
#include "planning/ledger_cpu_budget.h"

namespace {

using Lock = std::unique_lock<std::mutex>;

LeaderIngressBatcher* batcher_of(LedgerEngine* engine) { return engine != nullptr ? &engine->leader_ingress : nullptr; }

// Under the mutex: every queued request goes free with cancelled set and the queue is emptied. Returns the
// asynchronous ones (through async_next), whose done the caller calls once the mutex is let go.
LeaderIngressRequest* cancel_queued_locked(LeaderIngressBatcher* b) {
  LeaderIngressRequest* async_head = nullptr;
  LeaderIngressRequest** async_tail = &async_head;
  LeaderIngressRequest* r = b->head;
  while (r != nullptr) {
    LeaderIngressRequest* next = r->next;
    r->next = nullptr;
    r->group = nullptr;
    r->cancelled = 1;
    r->released = 1;
    if (r->done != nullptr) {
      r->async_next = nullptr;
      *async_tail = r;
      async_tail = &r->async_next;
    }
    r = next;
  }
  b->head = b->tail = nullptr;
  b->queued = 0;
  b->async_queued = 0;
  b->queued_items = 0;
  b->first_enqueue_ns = 0;
  return async_head;
}

// Outside the mutex: hands cancelled asynchronous requests back to their owners.
void finish_cancelled(LeaderIngressRequest* r) {
  while (r != nullptr) {
    LeaderIngressRequest* next = r->async_next;
    r->async_next = nullptr;
    r->done(r);
    r = next;
  }
}

void chain_pool_locked(LeaderIngressBatcher* b) {
  b->free_list = nullptr;
  for (uint32_t i = LEADER_INGRESS_GROUP_POOL; i-- > 0;) {
    LeaderIngressGroup* g = &b->pool[i];
    *g = LeaderIngressGroup{};
    g->next = b->free_list;
    b->free_list = g;
  }
}

// What a request weighs against the group's item cap; past the cap it goes alone whatever it says it holds.
uint32_t weight_of(const LeaderIngressRequest* r) {
  return r->items == 0 ? 1 : r->items > LEADER_INGRESS_GROUP_ITEMS ? LEADER_INGRESS_GROUP_ITEMS + 1 : r->items;
}

bool group_due_locked(const LeaderIngressBatcher* b, uint64_t now_ns) {
  // Nobody waits for an asynchronous request's group to form: it leaves as soon as no group runs, and what arrives
  // while the group commits joins the next one; a whole engine call's worth need not wait for that.
  if (b->async_queued != 0) return b->async_running == 0 || b->queued_items >= LEADER_INGRESS_GROUP_ITEMS;
  if (b->min_count <= 1 || b->linger_ns == 0 || b->first_enqueue_ns == 0) return true;
  if (b->queued >= b->min_count) return true;
  return now_ns >= b->first_enqueue_ns && now_ns - b->first_enqueue_ns >= b->linger_ns;
}

// A closed group as the batcher thread sees it: the record (null when the members run alone) and the asynchronous
// members it has to finish itself.
struct ClosedGroup {
  LeaderIngressGroup* group;
  LeaderIngressRequest* async_head;
};

// Under the mutex: detaches the queue as one group and releases its members. A queue holding an asynchronous
// request gives up only its head, up to one engine call's items (the first request whatever its size), so that the
// rest can leave on another thread; what is left keeps queueing, with its own first-enqueue time. A group holding
// an asynchronous member is marked running here, so its waiting members leave its run to the batcher thread.
ClosedGroup close_group_locked(LeaderIngressBatcher* b) {
  LeaderIngressRequest* first = b->head;
  uint32_t cap = b->async_queued != 0 ? LEADER_INGRESS_GROUP_ITEMS : UINT32_MAX;
  uint32_t n = 0, waiting = 0, items = 0, async_n = 0;
  bool one_run = first != nullptr && first->run != nullptr;
  LeaderIngressRequest* async_head = nullptr;
  LeaderIngressRequest** async_tail = &async_head;
  LeaderIngressRequest* last = nullptr;
  for (LeaderIngressRequest* r = first; r != nullptr; r = r->next) {
    uint32_t weight = weight_of(r);
    if (n > 0 && uint64_t(items) + weight > cap) break;
    items += weight;
    n++;
    last = r;
    if (r->run != first->run) one_run = false;
    if (r->done != nullptr) {
      async_n++;
      r->async_next = nullptr;
      *async_tail = r;
      async_tail = &r->async_next;
    } else {
      waiting++;
    }
  }
  b->head = last != nullptr ? last->next : nullptr;
  if (last != nullptr) last->next = nullptr;
  if (b->head == nullptr) b->tail = nullptr;
  b->queued -= n;
  b->async_queued -= async_n;
  b->queued_items -= items;
  b->first_enqueue_ns = b->head != nullptr ? b->head->enqueue_ns : 0;
  LeaderIngressGroup* g = one_run ? b->free_list : nullptr;
  if (g != nullptr) {
    b->free_list = g->next;
    g->next = nullptr;
    g->first = first;
    g->run = first->run;
    g->count = n;
    // The batcher thread holds no reference: it is done with the record when it marks the run done.
    g->references = async_head != nullptr ? waiting : n;
    g->state = async_head != nullptr ? LEADER_INGRESS_GROUP_RUNNING : LEADER_INGRESS_GROUP_IDLE;
  }
  uint64_t now_ns = ledger_mono_ns();
  uint64_t wait_ns = 0;
  LeaderIngressRequest* r = first;
  while (r != nullptr) {
    LeaderIngressRequest* next = r->next;
    // Without a group nobody walks the chain, and the owners may reuse the requests at once.
    if (g == nullptr) r->next = nullptr;
    r->group = g;
    if (r->enqueue_ns != 0 && r->enqueue_ns < now_ns) wait_ns += now_ns - r->enqueue_ns;
    r->cancelled = 0;
    r->released = 1;
    r = next;
  }
  b->groups_formed.fetch_add(1, std::memory_order_relaxed);
  b->requests_grouped.fetch_add(n, std::memory_order_relaxed);
  if (b->engine != nullptr) b->engine->stage_ingress_queue_ns_total.fetch_add(wait_ns, std::memory_order_relaxed);
  b->cond.notify_all();
  // What is left may be due for another thread (a whole engine call queued behind this group).
  if (b->head != nullptr) b->work_cond.notify_one();
  return ClosedGroup{g, async_head};
}

// Runs a group holding asynchronous members on the batcher thread, then completes and hands back each of them in
// queue order; the waiting members return once the run is marked done. Called and returns with the mutex held.
void run_async_group_locked(LeaderIngressBatcher* b, const ClosedGroup& closed, Lock& lock) {
  LeaderIngressGroup* g = closed.group;
  b->async_running++;
  lock.unlock();
  if (g != nullptr) {
    uint64_t start_ns = ledger_mono_ns();
    g->run(g->first, g->count);
    if (b->engine != nullptr) {
      b->engine->stage_ingress_run_ns_total.fetch_add(ledger_mono_ns() - start_ns, std::memory_order_relaxed);
      b->engine->stage_ingress_runs_total.fetch_add(1, std::memory_order_relaxed);
    }
    lock.lock();
    g->state = LEADER_INGRESS_GROUP_DONE;
    if (g->references == 0) {
      *g = LeaderIngressGroup{};
      g->next = b->free_list;
      b->free_list = g;
    }
    b->cond.notify_all();
    // The group's frame is durable and its members answered: the next group may stage on a free thread while this
    // one hands its members back, which for a full group of single transfers takes as long as a sync.
    b->async_running--;
    if (b->head != nullptr) b->work_cond.notify_one();
    lock.unlock();
  }
  // Only the batcher thread touches an asynchronous member until its done, so no lock is needed here.
  LeaderIngressRequest* r = closed.async_head;
  while (r != nullptr) {
    LeaderIngressRequest* next = r->async_next;
    r->async_next = nullptr;
    r->group = nullptr;
    if (!r->handled && r->completion != nullptr) r->completion(r);
    r->done(r);
    r = next;
  }
  lock.lock();
  if (g == nullptr) {
    // Members that ran alone ran in their completions: what queued behind them may leave now.
    b->async_running--;
    if (b->head != nullptr) b->work_cond.notify_one();
  }
}

void* batcher_thread_fn(void* arg) {
  LeaderIngressBatcher* b = static_cast<LeaderIngressBatcher*>(arg);
  Lock lock(b->mutex);
  while (!b->stop.load(std::memory_order_relaxed)) {
    if (b->head == nullptr) {
      b->work_cond.wait(lock);
      continue;
    }
    bool due = false;
    for (;;) {
      uint64_t now_ns = ledger_mono_ns();
      if (group_due_locked(b, now_ns)) {
        due = true;
        break;
      }
      if (b->async_queued != 0) {
        b->work_cond.wait(lock);  // until a run ends or a whole engine call's items queue
      } else {
        uint64_t remaining_ns = b->first_enqueue_ns + b->linger_ns - now_ns;
        b->work_cond.wait_for(lock, std::chrono::nanoseconds(remaining_ns));
      }
      if (b->stop.load(std::memory_order_relaxed) || b->head == nullptr) break;
    }
    if (!due) continue;
    ClosedGroup closed = close_group_locked(b);
    if (closed.async_head != nullptr) run_async_group_locked(b, closed, lock);
  }
  // Every thread cancels what it still finds queued: the first one out empties the queue.
  LeaderIngressRequest* cancelled = cancel_queued_locked(b);
  b->cond.notify_all();
  b->work_cond.notify_all();
  lock.unlock();
  finish_cancelled(cancelled);
  return nullptr;
}

// Under the mutex: a request not yet released can only be waited for while the batcher runs; otherwise it is not
// in the queue (a stop cancels everything queued in the same critical section that sets the flag).
bool never_released_locked(const LeaderIngressBatcher* b) {
  return b->stop.load(std::memory_order_relaxed) || !b->started.load(std::memory_order_relaxed);
}

// Under the mutex: waits for the release; false when cancelled or when the request can never be released.
bool wait_release_locked(LeaderIngressBatcher* b, LeaderIngressRequest* request, Lock& lock) {
  while (!request->released) {
    if (never_released_locked(b)) return false;
    b->cond.wait(lock);
  }
  return request->cancelled == 0;
}

}  // namespace

int engine_leader_ingress_queue_init(LedgerEngine* engine) {
  LeaderIngressBatcher* b = batcher_of(engine);
  if (b == nullptr || b->started.load()) return -1;
  std::lock_guard<std::mutex> guard(b->mutex);
  b->head = b->tail = nullptr;
  b->first_enqueue_ns = 0;
  b->queued = 0;
  b->async_queued = 0;
  b->queued_items = 0;
  b->async_running = 0;
  b->linger_ns = engine->config.batch_window_ns;
  b->min_count = engine->config.batch_max_count > 1 ? engine->config.batch_max_count : 1;
  b->groups_formed.store(0);
  b->requests_grouped.store(0);
  engine->stage_ingress_queue_ns_total.store(0);
  engine->stage_ingress_run_ns_total.store(0);
  engine->stage_ingress_runs_total.store(0);
  chain_pool_locked(b);
  b->stop.store(0);
  b->initialised = 1;
  return 0;
}

void engine_leader_ingress_queue_destroy(LedgerEngine* engine) {
  LeaderIngressBatcher* b = batcher_of(engine);
  if (b == nullptr) return;
  engine_leader_ingress_batcher_stop(engine);
  Lock lock(b->mutex);
  if (!b->initialised) return;
  LeaderIngressRequest* cancelled = cancel_queued_locked(b);
  b->free_list = nullptr;
  for (LeaderIngressGroup& g : b->pool)
    g = LeaderIngressGroup{};
  b->linger_ns = 0;
  b->min_count = 0;
  b->initialised = 0;
  lock.unlock();
  finish_cancelled(cancelled);
}

int engine_leader_ingress_batcher_start(LedgerEngine* engine) {
  LeaderIngressBatcher* b = batcher_of(engine);
  if (b == nullptr) return -1;
  if (b->started.load()) return 0;
  if (!b->initialised && engine_leader_ingress_queue_init(engine) != 0) return -1;
  {
    std::lock_guard<std::mutex> guard(b->mutex);
    b->stop.store(0);
    b->engine = engine;
  }
  // As many threads as staging places (batch_stage_concurrency, else the CPU budget), up to the maximum, so full
  // batches stage beside a running group. Only one by default while history is written on demand (no emitter
  // thread): a checkpoint then writes the backlog of history before it can reclaim the WAL ring, which keeps pace
  // only with about the rate one thread posts; faster, the ring fills and new writes are refused.
  int64_t places = engine->config.batch_stage_concurrency;
  if (places == 0 && engine->config.query_emit_interval_us != 0) {
    CpuBudget budget;
    ledger_cpu_budget_resolve(&budget, engine->config.cpu_budget);
    places = budget.effective;
  }
  uint32_t wanted = places >= int64_t(LEADER_INGRESS_THREADS_MAX) ? LEADER_INGRESS_THREADS_MAX
                    : places >= 1                                 ? uint32_t(places)
                                                                  : 1;
  pthread_attr_t attr;
  bool have_attr = pthread_attr_init(&attr) == 0;
  if (have_attr && pthread_attr_setstacksize(&attr, LEADER_INGRESS_THREAD_STACK_BYTES) != 0) {
    pthread_attr_destroy(&attr);
    have_attr = false;
  }
  pthread_t threads[LEADER_INGRESS_THREADS_MAX];
  uint32_t started = 0;
  while (started < wanted &&
         pthread_create(&threads[started], have_attr ? &attr : nullptr, batcher_thread_fn, b) == 0)
    started++;
  if (have_attr) pthread_attr_destroy(&attr);
  std::lock_guard<std::mutex> guard(b->mutex);
  if (started == 0) {
    b->stop.store(1);
    return -1;
  }
  for (uint32_t i = 0; i < started; i++)
    b->threads[i] = threads[i];
  b->thread_count = started;
  b->started.store(1);
  return 0;
}

void engine_leader_ingress_batcher_stop(LedgerEngine* engine) {
  LeaderIngressBatcher* b = batcher_of(engine);
  if (b == nullptr || !b->started.load()) return;
  LeaderIngressRequest* cancelled = nullptr;
  {
    std::lock_guard<std::mutex> guard(b->mutex);
    b->stop.store(1);
    cancelled = cancel_queued_locked(b);
    b->cond.notify_all();
    b->work_cond.notify_all();
  }
  finish_cancelled(cancelled);
  for (uint32_t i = 0; i < b->thread_count; i++)
    pthread_join(b->threads[i], nullptr);
  std::lock_guard<std::mutex> guard(b->mutex);
  for (uint32_t i = 0; i < b->thread_count; i++)
    b->threads[i] = pthread_t{};
  b->thread_count = 0;
  b->stop.store(0);
  b->started.store(0);
}

namespace {

int submit(LedgerEngine* engine, LeaderIngressRequest* request, bool async) {
  LeaderIngressBatcher* b = batcher_of(engine);
  if (b == nullptr || request == nullptr || (async && request->done == nullptr)) return -1;
  uint64_t now_ns = ledger_mono_ns();
  std::lock_guard<std::mutex> guard(b->mutex);
  request->released = 0;
  request->cancelled = 0;
  request->handled = 0;
  request->next = nullptr;
  request->group = nullptr;
  request->async_next = nullptr;
  if (!async) request->done = nullptr;
  request->batcher = b;
  request->enqueue_ns = now_ns;
  if (!b->started.load(std::memory_order_relaxed) || b->stop.load(std::memory_order_relaxed)) return -1;
  bool was_empty = b->head == nullptr;
  if (was_empty) {
    b->head = request;
    b->first_enqueue_ns = now_ns;
  } else {
    b->tail->next = request;
  }
  b->tail = request;
  b->queued++;
  if (async) b->async_queued++;
  uint32_t before = b->queued_items;
  b->queued_items = before + weight_of(request);
  bool whole_call = before < LEADER_INGRESS_GROUP_ITEMS && b->queued_items >= LEADER_INGRESS_GROUP_ITEMS;
  // A batcher thread only needs waking when its decision can change: it sleeps without deadline on an empty
  // queue, and until the linger deadline otherwise, so only the first request, the first asynchronous one and the
  // one reaching the minimum count matter, and the item that completes a whole engine call while a group runs.
  // One thread decides; it wakes another when it leaves work behind.
  if (was_empty || b->queued >= b->min_count || (async && b->async_queued == 1) || (async && whole_call))
    b->work_cond.notify_one();
  return 0;
}

}  // namespace

int engine_leader_ingress_batch_submit(LedgerEngine* engine, LeaderIngressRequest* request) {
  return submit(engine, request, false);
}

int engine_leader_ingress_batch_submit_async(LedgerEngine* engine, LeaderIngressRequest* request) {
  return submit(engine, request, true);
}

int engine_leader_ingress_batch_wait_released(LedgerEngine* engine, LeaderIngressRequest* request) {
  (void)engine;
  if (request == nullptr || request->batcher == nullptr) return -1;
  LeaderIngressBatcher* b = request->batcher;
  Lock lock(b->mutex);
  return wait_release_locked(b, request, lock) ? 0 : -1;
}

int engine_leader_ingress_batch_wait_done(LedgerEngine* engine, LeaderIngressRequest* request) {
  if (request == nullptr || request->batcher == nullptr) return -1;
  LeaderIngressBatcher* b = request->batcher;
  Lock lock(b->mutex);
  if (!wait_release_locked(b, request, lock)) return -1;
  LeaderIngressGroup* g = request->group;
  if (g != nullptr && g->run != nullptr) {
    if (g->state == LEADER_INGRESS_GROUP_IDLE) {
      g->state = LEADER_INGRESS_GROUP_RUNNING;
      LeaderIngressRunFn run = g->run;
      LeaderIngressRequest* first = g->first;
      uint32_t count = g->count;
      lock.unlock();
      uint64_t start_ns = ledger_mono_ns();
      run(first, count);
      uint64_t run_ns = ledger_mono_ns() - start_ns;
      LedgerEngine* owner = engine != nullptr ? engine : b->engine;
      if (owner != nullptr) {
        owner->stage_ingress_run_ns_total.fetch_add(run_ns, std::memory_order_relaxed);
        owner->stage_ingress_runs_total.fetch_add(1, std::memory_order_relaxed);
      }
      lock.lock();
      g->state = LEADER_INGRESS_GROUP_DONE;
      b->cond.notify_all();
    } else {
      // Even a stopping batcher waits here: the runner still writes this member's reply, so returning early would
      // let the owner free or reuse a slot under it.
      while (g->state != LEADER_INGRESS_GROUP_DONE)
        b->cond.wait(lock);
    }
    LEDGER_ASSERT(g->references > 0);
    if (--g->references == 0) {
      *g = LeaderIngressGroup{};
      g->next = b->free_list;
      b->free_list = g;
      b->cond.notify_all();
    }
  }
  request->group = nullptr;  // the record may be reused by another group from here on
  lock.unlock();
  if (!request->handled && request->completion != nullptr) request->completion(request);
  return 0;
}

int engine_leader_ingress_batch_wait(LedgerEngine* engine, LeaderIngressRequest* request) {
  if (engine_leader_ingress_batch_submit(engine, request) != 0) return -1;
  return engine_leader_ingress_batch_wait_done(engine, request);
}

uint32_t engine_leader_ingress_group_free_count(LedgerEngine* engine) {
  LeaderIngressBatcher* b = batcher_of(engine);
  if (b == nullptr) return 0;
  std::lock_guard<std::mutex> guard(b->mutex);
  uint32_t n = 0;
  for (const LeaderIngressGroup* g = b->free_list; g != nullptr && n <= LEADER_INGRESS_GROUP_POOL; g = g->next)
    n++;
  return n;
}
