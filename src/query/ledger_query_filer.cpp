// The index filer's thread, its queue and the wait for a job (see ledger_query_filer.h).
#include "query/ledger_query_filer.h"

#include <pthread.h>
#include <time.h>

#include "foundation/ledger_futex.h"
#include "foundation/ledger_status.h"

namespace {

// A job usually ends within a batch's filing: spin that long before sleeping.
constexpr uint64_t FILER_SPIN_NS = 20000;
// A sleeper looks again at least this often, whatever wakes it.
constexpr long FILER_NAP_NS = 1000000;

bool queued_or_stopping(QueryFiler* filer) {
  std::lock_guard<std::mutex> guard(filer->mutex);
  return filer->head != nullptr || filer->accepting == 0;
}

void filer_main(QueryFiler* filer) {
  pthread_setname_np(pthread_self(), "odb-filer");
  for (;;) {
    QueryFilerJob* job = nullptr;
    {
      std::unique_lock<std::mutex> lock(filer->mutex);
      filer->work.wait(lock, [&] { return filer->head != nullptr || filer->accepting == 0; });
      if (filer->head == nullptr) return;  // stopped, and nothing is left queued
      job = filer->head;
      filer->head = job->next;
      if (filer->head == nullptr) filer->tail = nullptr;
    }
    job->run(job->context);
    filer->jobs_total.fetch_add(1, std::memory_order_relaxed);
    // The job lives on its waiter's stack: once done is set it may be gone, so only the word's address is used.
    std::atomic<uint32_t>* done = &job->done;
    done->store(1, std::memory_order_seq_cst);
    ledger_futex_wake(done, 1);
    while (filer->idle != nullptr && !queued_or_stopping(filer) && filer->idle(filer->idle_context)) {
    }
  }
}

}  // namespace

int query_filer_start(QueryFiler* filer) {
  if (filer == nullptr || filer->running != 0) return filer == nullptr ? -1 : 0;
  {
    std::lock_guard<std::mutex> guard(filer->mutex);
    filer->accepting = 1;
  }
  try {
    filer->thread = std::thread(filer_main, filer);
  } catch (...) {
    std::lock_guard<std::mutex> guard(filer->mutex);
    filer->accepting = 0;
    return -1;
  }
  filer->running = 1;
  return 0;
}

void query_filer_stop(QueryFiler* filer) {
  if (filer == nullptr || filer->running == 0) return;
  {
    std::lock_guard<std::mutex> guard(filer->mutex);
    filer->accepting = 0;
  }
  filer->work.notify_all();
  filer->thread.join();
  filer->running = 0;
}

bool query_filer_submit(QueryFiler* filer, QueryFilerJob* job) {
  job->next = nullptr;
  job->done.store(0, std::memory_order_relaxed);
  bool was_empty = false;
  {
    std::lock_guard<std::mutex> guard(filer->mutex);
    if (filer->accepting == 0) return false;
    was_empty = filer->head == nullptr;
    if (filer->tail != nullptr) {
      filer->tail->next = job;
    } else {
      filer->head = job;
    }
    filer->tail = job;
  }
  if (was_empty) filer->work.notify_one();  // with jobs queued the thread is awake already
  return true;
}

uint64_t query_filer_wait(QueryFilerJob* job) {
  if (job->done.load(std::memory_order_seq_cst) != 0) return 0;
  uint64_t start = ledger_mono_ns();
  uint64_t now = start;
  while (now - start < FILER_SPIN_NS && job->done.load(std::memory_order_seq_cst) == 0) {
    for (uint32_t i = 0; i < 64; i++)
      ledger_cpu_pause();
    now = ledger_mono_ns();
  }
  // The filer always finishes a queued job (stop files them too), so this wait ends.
  while (job->done.load(std::memory_order_seq_cst) == 0) {
    struct timespec nap = {0, FILER_NAP_NS};
    ledger_futex_wait(&job->done, 0, &nap);
  }
  return ledger_mono_ns() - start;
}
