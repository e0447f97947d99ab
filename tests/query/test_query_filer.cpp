// The index filer: jobs run one at a time in the order submitted, a stop runs every job queued before it and then
// refuses more (the submitter runs its own), and a waiter returns only once its job has run, from any thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "query/ledger_query_filer.h"

namespace {

struct Log {
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<bool> release{true};  // a job that finds it false waits for it (bounded)
};

struct Entry {
  Log* log;
  int id;
  QueryFilerJob job;
};

void run_entry(void* context) {
  auto* e = static_cast<Entry*>(context);
  for (int i = 0; i < 20000 && !e->log->release.load(); i++)
    std::this_thread::sleep_for(std::chrono::microseconds(250));
  std::lock_guard<std::mutex> hold(e->log->mutex);
  e->log->order.push_back(e->id);
}

void make_entries(Log* log, std::vector<Entry>* entries) {
  for (int i = 0; i < int(entries->size()); i++) {
    (*entries)[i].log = log;
    (*entries)[i].id = i;
    (*entries)[i].job.run = run_entry;
    (*entries)[i].job.context = &(*entries)[i];
  }
}

TEST(QueryFiler, JobsRunInTheOrderSubmittedAndAStopRunsWhatIsQueuedThenRefusesMore) {
  QueryFiler filer;
  Log log;
  std::vector<Entry> entries(8);
  make_entries(&log, &entries);
  EXPECT_FALSE(query_filer_submit(&filer, &entries[0].job)) << "a filer that was never started queued a job";
  ASSERT_EQ(query_filer_start(&filer), 0);
  // The first job holds the thread while the rest queue behind it.
  log.release.store(false);
  for (Entry& e : entries)
    ASSERT_TRUE(query_filer_submit(&filer, &e.job));
  std::thread stopper([&] { query_filer_stop(&filer); });
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  log.release.store(true);
  stopper.join();
  // The stop returned only after every queued job had run, in order.
  std::vector<int> want;
  for (int i = 0; i < 8; i++)
    want.push_back(i);
  EXPECT_EQ(log.order, want);
  for (Entry& e : entries)
    EXPECT_EQ(e.job.done.load(), 1u);
  EXPECT_EQ(filer.jobs_total.load(), 8u);
  Entry late{&log, 99, {}};
  late.job.run = run_entry;
  late.job.context = &late;
  EXPECT_FALSE(query_filer_submit(&filer, &late.job)) << "a stopped filer queued a job";
  query_filer_stop(&filer);  // idempotent
  // A filer can be started again after a stop.
  ASSERT_EQ(query_filer_start(&filer), 0);
  ASSERT_TRUE(query_filer_submit(&filer, &late.job));
  query_filer_wait(&late.job);
  EXPECT_EQ(log.order.back(), 99);
  query_filer_stop(&filer);
}

// Many submitters, each waiting for its own job: every wait returns after its job, and sees what the job wrote.
TEST(QueryFiler, EachWaiterReturnsOnceItsOwnJobHasRun) {
  constexpr int THREADS = 8;
  constexpr int JOBS = 300;
  QueryFiler filer;
  ASSERT_EQ(query_filer_start(&filer), 0);
  struct Mark {
    uint64_t value = 0;
    QueryFilerJob job;
  };
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; t++) {
    threads.emplace_back([&, t] {
      for (int j = 0; j < JOBS; j++) {
        Mark mark;
        mark.job.run = [](void* c) { static_cast<Mark*>(c)->value = 1; };
        mark.job.context = &mark;
        if (!query_filer_submit(&filer, &mark.job)) {
          wrong.fetch_add(1);
          return;
        }
        query_filer_wait(&mark.job);
        if (mark.value != 1) wrong.fetch_add(1);
        if (j % 50 == t) std::this_thread::sleep_for(std::chrono::microseconds(200));  // let the filer sleep
      }
    });
  }
  for (std::thread& th : threads)
    th.join();
  query_filer_stop(&filer);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(filer.jobs_total.load(), uint64_t(THREADS) * JOBS);
}

// Idle work runs in steps after a job while nothing is queued: a job queued during a step runs before the next
// step, and the steps go on after it until the idle work says it is done.
TEST(QueryFiler, IdleWorkRunsInStepsBetweenJobsAndGivesWayToAQueuedJob) {
  struct Idle {
    QueryFiler filer;
    Log log;
    Entry second{&log, 2, {}};
    std::atomic<int> steps{0};
  } idle;
  idle.second.job.run = run_entry;
  idle.second.job.context = &idle.second;
  idle.filer.idle = [](void* c) {
    auto* i = static_cast<Idle*>(c);
    int step = i->steps.fetch_add(1) + 1;
    {
      std::lock_guard<std::mutex> hold(i->log.mutex);
      i->log.order.push_back(-step);
    }
    if (step == 2) EXPECT_TRUE(query_filer_submit(&i->filer, &i->second.job));
    return step < 5;
  };
  idle.filer.idle_context = &idle;
  ASSERT_EQ(query_filer_start(&idle.filer), 0);
  Entry first{&idle.log, 1, {}};
  first.job.run = run_entry;
  first.job.context = &first;
  ASSERT_TRUE(query_filer_submit(&idle.filer, &first.job));
  query_filer_wait(&first.job);
  for (int i = 0; i < 20000 && idle.steps.load() < 5; i++)
    std::this_thread::sleep_for(std::chrono::microseconds(250));
  query_filer_stop(&idle.filer);
  EXPECT_EQ(idle.second.job.done.load(), 1u);
  EXPECT_EQ(idle.log.order, (std::vector<int>{1, -1, -2, 2, -3, -4, -5}));
}

}  // namespace
