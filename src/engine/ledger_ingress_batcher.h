// The leader ingress batcher: one per engine, embedded in it; gathers the leader's pending write requests of every
// connection into groups and hands the first member that comes back to wait the right to run the whole group.
// Invariant: a group runs exactly once, and no member returns from its wait while its group's run may still touch
// it; the last member to return gives the group record back, so the pool never leaks.
// Callers: the engine open and shutdown (queue init/destroy), engine start and shutdown (thread start/stop) and the
// leader write path (submit, wait).
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

struct LedgerEngine;
struct LeaderIngressRequest;
struct LeaderIngressGroup;
struct LeaderIngressBatcher;

constexpr uint32_t LEADER_INGRESS_GROUP_POOL = 1024;
constexpr uint64_t LEADER_INGRESS_THREAD_STACK_BYTES = uint64_t(4) << 20;
// Batcher threads sharing one queue. While one group runs, what arrives queues for the next group (one frame, one
// engine call and one sync for all of it); only a queue holding a whole engine call's items leaves at once on
// another thread, so full batches stage while another's frame syncs. More threads would only queue at the staging
// gate.
constexpr uint32_t LEADER_INGRESS_THREADS_MAX = 8;
// The items of one engine call: a group closes with at most this many (its first request whatever its size).
constexpr uint32_t LEADER_INGRESS_GROUP_ITEMS = 1024;

// run(first request of the group, number of requests); walks the members through their next links.
typedef void (*LeaderIngressRunFn)(LeaderIngressRequest* first, uint32_t count);
// Finishes one request that its group's run did not answer.
typedef void (*LeaderIngressCompletionFn)(LeaderIngressRequest* request);
// Tells the owner of an asynchronous request that the batcher is done with it (run, completed or cancelled).
typedef void (*LeaderIngressDoneFn)(LeaderIngressRequest* request);

// One submitted write request, embedded in the request slot of the connection that owns it (never allocated here).
// The caller fills completion, run and source; the batcher owns the rest from submit until the wait returns.
struct LeaderIngressRequest {
  LeaderIngressRequest* next;            // queue link; kept within a group so the run can walk it
  LeaderIngressGroup* group;             // null when released without a group
  LeaderIngressCompletionFn completion;  // may be null
  LeaderIngressRunFn run;                // the grouping key; may be null
  void* source;                          // the write path's IngressSource of this request
  LeaderIngressBatcher* batcher;         // the batcher it was submitted to
  uint64_t enqueue_ns;                   // monotonic, at submission
  uint32_t items;                        // items it carries, for the group's item cap; 0 counts as 1
  uint8_t released;                      // the batcher let it go
  uint8_t cancelled;                     // released by a stop while still queued
  uint8_t handled;                       // set by the run once it answered this request; suppresses completion
  // Asynchronous requests only: the batcher thread runs the group and the completion, then calls done once; the
  // owner must not touch the request from submission until then.
  LeaderIngressDoneFn done;
  void* owner;                       // for done: whatever the owner needs to find itself
  LeaderIngressRequest* async_next;  // the batcher's list of the asynchronous members of one group
};

constexpr uint8_t LEADER_INGRESS_GROUP_IDLE = 0;
constexpr uint8_t LEADER_INGRESS_GROUP_RUNNING = 1;
constexpr uint8_t LEADER_INGRESS_GROUP_DONE = 2;

// A pool record: the members of one closed group and how far its single run has got.
struct LeaderIngressGroup {
  LeaderIngressGroup* next;  // free-list link
  LeaderIngressRequest* first;
  LeaderIngressRunFn run;
  uint32_t count;
  uint32_t references;  // members that have not finished waiting; the last one returns the record
  uint8_t state;        // LEADER_INGRESS_GROUP_*
};

// One mutex guards the queue, the counts, the flags, the free list and every group's state and references. The
// batcher threads sleep on work_cond, woken one at a time for what may be due; waiting requests sleep on cond, woken
// all at a release or a group's end. Apart, a group closing does not wake every idle batcher thread, nor a new
// request every waiting one.
struct LeaderIngressBatcher {
  std::mutex mutex;
  std::condition_variable cond;
  std::condition_variable work_cond;
  pthread_t threads[LEADER_INGRESS_THREADS_MAX]{};
  uint32_t thread_count = 0;  // started; chosen at start
  LedgerEngine* engine = nullptr;  // set at start; where the queue wait is accounted
  LeaderIngressRequest* head = nullptr;
  LeaderIngressRequest* tail = nullptr;
  uint64_t first_enqueue_ns = 0;  // first request of the forming group; 0 while the queue is empty
  uint64_t linger_ns = 0;         // batch_window_ns
  uint32_t min_count = 0;         // max(batch_max_count, 1)
  uint32_t queued = 0;
  uint32_t async_queued = 0;  // asynchronous requests in the queue: the group leaves as soon as a thread is free
  uint32_t queued_items = 0;  // items of the queued requests (each at least 1)
  uint32_t async_running = 0;  // asynchronous groups whose run is not over (their members may still be handed back)
  std::atomic<uint64_t> groups_formed{0};
  std::atomic<uint64_t> requests_grouped{0};
  LeaderIngressGroup pool[LEADER_INGRESS_GROUP_POOL] = {};
  LeaderIngressGroup* free_list = nullptr;
  std::atomic<uint8_t> stop{0};
  std::atomic<uint8_t> started{0};
  uint8_t initialised = 0;  // the queue was set up; destroy undoes only that
};

// Sets up the engine's queue, pool and settings from its configuration and zeroes the counters: 0, or -1 without
// engine or while the batcher runs.
int engine_leader_ingress_queue_init(LedgerEngine* engine);
// Stops the batcher if it still runs and clears the queue state; safe when never initialised and when repeated.
void engine_leader_ingress_queue_destroy(LedgerEngine* engine);

// 0 when started or already running, -1 without engine or when no thread can be created (the stop flag stays set
// then). Starts one thread, or with batch_stage_concurrency set one per staging place up to
// LEADER_INGRESS_THREADS_MAX (fewer when some cannot be created). Sets up the queue first if the open did not.
int engine_leader_ingress_batcher_start(LedgerEngine* engine);
// Releases every queued request as cancelled, joins the threads and clears both flags; nothing if never started.
// Groups already formed are not cut short: their members still run and wait as usual.
void engine_leader_ingress_batcher_stop(LedgerEngine* engine);

// Queues request: 0, or -1 (not queued) without engine or request, or when the batcher is not running.
int engine_leader_ingress_batch_submit(LedgerEngine* engine, LeaderIngressRequest* request);
// Waits for the release, runs or waits for the request's group, then calls its completion unless handled: 0, or -1
// when the request has no batcher, was cancelled, or was not queued and the batcher is not running.
int engine_leader_ingress_batch_wait_done(LedgerEngine* engine, LeaderIngressRequest* request);
// Queues a request whose owner does not wait: done must be set. As soon as no group runs (or a whole engine call's
// items are queued) a free batcher thread closes the group (the queue's head, up to LEADER_INGRESS_GROUP_ITEMS
// items), runs it (one run for every member when they
// share a run function), completes what the run did not answer and calls done for each asynchronous member, in
// queue order; a stop calls done with cancelled set. Groups closed by different threads run at the same time.
// 0, or -1 (not queued, done never called) as submit.
int engine_leader_ingress_batch_submit_async(LedgerEngine* engine, LeaderIngressRequest* request);
// Submit followed by wait_done.
int engine_leader_ingress_batch_wait(LedgerEngine* engine, LeaderIngressRequest* request);
// Waits only for the release (takes no part in the group): 0, or -1 as wait_done's release step.
int engine_leader_ingress_batch_wait_released(LedgerEngine* engine, LeaderIngressRequest* request);

// Group records on the free list (LEADER_INGRESS_GROUP_POOL when no group is held); 0 without engine.
uint32_t engine_leader_ingress_group_free_count(LedgerEngine* engine);
