// The index filer: one thread that files the ordered history appends' references into the query indexes, taking
// the appends in the order they reached the segments, while each append's own thread goes on with the rest of its
// batch (its identities' finalize) beside it.
// Invariant: a job is marked done only after its last index holds its references, and a stop files every job
// queued before it; idle work never runs while a job is queued, so a job waits for at most one of its steps.
// Callers: the ordered append (ledger_query_append.cpp) submits and waits; query open and the shutdown start and
// stop it.
#pragma once

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

struct QueryFilerJob {
  void (*run)(void* context) = nullptr;
  void* context = nullptr;
  QueryFilerJob* next = nullptr;
  std::atomic<uint32_t> done{0};  // 1 once run has returned
};

struct QueryFiler {
  std::mutex mutex;
  std::condition_variable work;
  QueryFilerJob* head = nullptr;  // queued jobs, oldest first (under mutex)
  QueryFilerJob* tail = nullptr;
  uint8_t accepting = 0;  // under mutex: submit queues; 0 before start and from stop on
  uint8_t running = 0;    // the thread exists (start and stop only)
  // Work for the gaps between jobs, set before start: run after a job, one step at a time while nothing is
  // queued, until it answers false. Null: none.
  bool (*idle)(void* context) = nullptr;
  void* idle_context = nullptr;
  std::thread thread;
  std::atomic<uint64_t> jobs_total{0};
};

// Starts the thread. 0, or -1 when it cannot be made (appends then file on their own threads).
int query_filer_start(QueryFiler* filer);
// Files what is queued, then ends and joins the thread; later submits are refused. Idempotent.
void query_filer_stop(QueryFiler* filer);
// Queues the job behind every earlier one. False, with nothing queued, when the filer is not running: the caller
// runs the job itself.
bool query_filer_submit(QueryFiler* filer, QueryFilerJob* job);
// Returns once the job is done; the time spent waiting, in ns.
uint64_t query_filer_wait(QueryFilerJob* job);
