// The leader ingress batcher: when a group closes (minimum count, linger), what makes a group (one run function),
// who runs it (the first member back) and when the others return (after the run), completion of unanswered
// requests, stop and restart (queued requests cancelled, running groups finished, every pool record back), the
// counters, the pipeline switch and the engine lifecycle around it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/ledger_engine.h"
#include "engine/ledger_ingress_batcher.h"
#include "node/ledger_engine_metrics.h"
#include "node/ledger_engine_open.h"
#include "planning/ledger_cpu_budget.h"
#include "server/ledger_server_internal.h"
#include "server_test_support.h"

namespace {

constexpr uint64_t LONG_LINGER_NS = 10'000'000'000ULL;  // never reached: a group must close for another reason
constexpr int BOUND_MS = 5000;                          // every wait in these tests gives up after this

// What a run writes for a member and what the member's thread saw when its wait returned.
struct Probe {
  int id = 0;
  std::atomic<uint32_t> answer{0};
  std::atomic<uint32_t> completions{0};
  std::atomic<uint32_t> seen_at_return{0};
};

// Every run function call, with what it walked.
struct RunLog {
  std::mutex mutex;
  std::condition_variable cond;
  std::vector<std::vector<int>> runs;  // member ids in chain order, one entry per call
  std::vector<std::thread::id> threads;
  bool gate_open = true;
  int entered = 0;
};
RunLog* g_log = nullptr;

std::vector<int> walk(LeaderIngressRequest* first, uint32_t count) {
  std::vector<int> ids;
  LeaderIngressRequest* r = first;
  for (uint32_t i = 0; i < count && r != nullptr; i++, r = r->next)
    ids.push_back(static_cast<Probe*>(r->source)->id);
  EXPECT_EQ(ids.size(), count) << "the chain is shorter than the group";
  return ids;
}

// Answers members whose id is even (odd ones are left for their completion), after the gate opens.
void answer_even_members(LeaderIngressRequest* first, uint32_t count) {
  std::vector<int> ids = walk(first, count);
  {
    std::unique_lock<std::mutex> lock(g_log->mutex);
    g_log->runs.push_back(ids);
    g_log->threads.push_back(std::this_thread::get_id());
    g_log->entered++;
    g_log->cond.notify_all();
    g_log->cond.wait_for(lock, std::chrono::milliseconds(BOUND_MS), [] { return g_log->gate_open; });
  }
  LeaderIngressRequest* r = first;
  for (uint32_t i = 0; i < count; i++, r = r->next) {
    Probe* p = static_cast<Probe*>(r->source);
    if (p->id % 2 != 0) continue;
    p->answer.store(1000 + p->id);
    r->handled = 1;
  }
}

// A second kind: the same behaviour under another function pointer, so it is another grouping key.
void answer_even_members_other_kind(LeaderIngressRequest* first, uint32_t count) { answer_even_members(first, count); }

void count_completion(LeaderIngressRequest* request) { static_cast<Probe*>(request->source)->completions++; }

// A batcher over a value-initialised engine (no open), with its queue set up from the given settings and started.
// It owns the requests it hands out, so a failed assertion never frees a request the batcher still holds.
struct Batcher {
  opentest::EnginePtr engine = opentest::new_engine();
  RunLog log;
  std::vector<std::unique_ptr<Probe>> probes;
  std::deque<LeaderIngressRequest> requests;  // stable addresses

  // One batcher thread unless asked: the group order and the thread that runs a group are then fixed.
  Batcher(uint32_t max_count, uint64_t window_ns, uint32_t threads = 1) {
    g_log = &log;
    engine->config.batch_max_count = max_count;
    engine->config.batch_window_ns = window_ns;
    engine->config.batch_stage_concurrency = threads;
    EXPECT_EQ(engine_leader_ingress_queue_init(e()), 0);
    EXPECT_EQ(engine_leader_ingress_batcher_start(e()), 0);
  }
  ~Batcher() {
    engine.reset();  // the shutdown stops the batcher and frees the queue
    g_log = nullptr;
  }
  LedgerEngine* e() { return engine.get(); }

  LeaderIngressRequest* request(LeaderIngressRunFn run) {
    probes.push_back(std::make_unique<Probe>());
    probes.back()->id = int(probes.size()) - 1;
    LeaderIngressRequest& r = requests.emplace_back();
    r.run = run;
    r.completion = count_completion;
    r.source = probes.back().get();
    return &r;
  }
  Probe* probe(const LeaderIngressRequest* r) { return static_cast<Probe*>(r->source); }

  void close_gate() {
    std::lock_guard<std::mutex> lock(log.mutex);
    log.gate_open = false;
  }
  void open_gate() {
    std::lock_guard<std::mutex> lock(log.mutex);
    log.gate_open = true;
    log.cond.notify_all();
  }
  bool wait_entered(int n) {
    std::unique_lock<std::mutex> lock(log.mutex);
    return log.cond.wait_for(lock, std::chrono::milliseconds(BOUND_MS), [&] { return log.entered >= n; });
  }
  size_t run_count() {
    std::lock_guard<std::mutex> lock(log.mutex);
    return log.runs.size();
  }

  // Waits on the batcher's own condition (every release is broadcast) for the request's release, within the bound.
  bool released_within(LeaderIngressRequest* r, int ms = BOUND_MS) {
    LeaderIngressBatcher* b = &e()->leader_ingress;
    std::unique_lock<std::mutex> lock(b->mutex);
    return b->cond.wait_for(lock, std::chrono::milliseconds(ms), [&] { return r->released != 0; });
  }
};

// Takes every group record: with a minimum count of 1 each request, released before the next is queued, closes a
// group of its own and holds it until its wait. The requests must be waited for by the caller.
void hold_every_group_record(Batcher& t, std::vector<LeaderIngressRequest*>& held) {
  held.clear();
  for (uint32_t i = 0; i < LEADER_INGRESS_GROUP_POOL; i++) {
    held.push_back(t.request(answer_even_members));
    ASSERT_EQ(engine_leader_ingress_batch_submit(t.e(), held.back()), 0);
    ASSERT_TRUE(t.released_within(held.back()));
    ASSERT_NE(held.back()->group, nullptr) << "request " << i;
  }
  EXPECT_EQ(engine_leader_ingress_group_free_count(t.e()), 0u);
}

TEST(LeaderIngressBatcher, GroupClosesAtMinimumCountOrAfterTheLinger) {
  struct Case {
    const char* name;
    uint32_t max_count;
    uint64_t window_ns;
    uint32_t submitted;
    bool closes_before_linger;
  };
  const Case cases[] = {
      {"minimum count 1 closes at once", 1, LONG_LINGER_NS, 1, true},
      {"minimum count reached closes at once", 4, LONG_LINGER_NS, 4, true},
      {"short of the minimum waits out the linger", 1000, 2'000'000, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Batcher t(c.max_count, c.window_ns);
    std::vector<LeaderIngressRequest*> reqs;
    uint64_t first_ns = ledger_mono_ns();
    for (uint32_t i = 0; i < c.submitted; i++) {
      reqs.push_back(t.request(answer_even_members));
      ASSERT_EQ(engine_leader_ingress_batch_submit(t.e(), reqs.back()), 0);
    }
    for (LeaderIngressRequest* r : reqs)
      ASSERT_TRUE(t.released_within(r));
    uint64_t released_ns = ledger_mono_ns();
    if (c.closes_before_linger) {
      EXPECT_LT(released_ns - first_ns, c.window_ns);
    } else {
      EXPECT_GE(released_ns - reqs[0]->enqueue_ns, c.window_ns);
    }
    // One group of every submitted request, chained in submission order.
    LeaderIngressGroup* g = reqs[0]->group;
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->count, c.submitted);
    EXPECT_EQ(g->references, c.submitted);
    EXPECT_EQ(g->first, reqs[0]);
    for (uint32_t i = 0; i < c.submitted; i++) {
      EXPECT_EQ(reqs[i]->group, g);
      EXPECT_EQ(reqs[i]->cancelled, 0);
      EXPECT_EQ(reqs[i]->next, i + 1 < c.submitted ? reqs[i + 1] : nullptr);
    }
    EXPECT_EQ(t.e()->leader_ingress.groups_formed.load(), 1u);
    EXPECT_EQ(t.e()->leader_ingress.requests_grouped.load(), c.submitted);
    for (LeaderIngressRequest* r : reqs)
      EXPECT_EQ(engine_leader_ingress_batch_wait_done(t.e(), r), 0);
    ASSERT_EQ(t.run_count(), 1u);
    std::vector<int> expected_ids;
    for (uint32_t i = 0; i < c.submitted; i++)
      expected_ids.push_back(int(i));
    EXPECT_EQ(t.log.runs[0], expected_ids);
    EXPECT_EQ(engine_leader_ingress_group_free_count(t.e()), LEADER_INGRESS_GROUP_POOL);
  }
}

TEST(LeaderIngressBatcher, OnlyRequestsOfOneRunFunctionShareAGroup) {
  struct Case {
    const char* name;
    LeaderIngressRunFn first_run;
    LeaderIngressRunFn second_run;
    bool grouped;
  };
  const Case cases[] = {
      {"same run function", answer_even_members, answer_even_members, true},
      {"different run functions", answer_even_members, answer_even_members_other_kind, false},
      {"one without run function", answer_even_members, nullptr, false},
      {"both without run function", nullptr, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Batcher t(2, LONG_LINGER_NS);
    LeaderIngressRequest* a = t.request(c.first_run);
    LeaderIngressRequest* b = t.request(c.second_run);
    ASSERT_EQ(engine_leader_ingress_batch_submit(t.e(), a), 0);
    ASSERT_EQ(engine_leader_ingress_batch_submit(t.e(), b), 0);
    ASSERT_TRUE(t.released_within(a));
    ASSERT_TRUE(t.released_within(b));
    EXPECT_EQ(t.e()->leader_ingress.groups_formed.load(), 1u);  // closed together, grouped or not
    EXPECT_EQ(a->group != nullptr, c.grouped);
    EXPECT_EQ(b->group, a->group);
    if (!c.grouped) {
      EXPECT_EQ(a->next, nullptr);  // nobody walks an ungrouped chain
      EXPECT_EQ(engine_leader_ingress_group_free_count(t.e()), LEADER_INGRESS_GROUP_POOL);
    }
    EXPECT_EQ(engine_leader_ingress_batch_wait_done(t.e(), a), 0);
    EXPECT_EQ(engine_leader_ingress_batch_wait_done(t.e(), b), 0);
    EXPECT_EQ(t.run_count(), c.grouped ? 1u : 0u);
    // Member 0 is answered by a run, member 1 never is: only unanswered requests are completed.
    EXPECT_EQ(t.probe(a)->completions.load(), c.grouped ? 0u : 1u);
    EXPECT_EQ(t.probe(b)->completions.load(), 1u);
    EXPECT_EQ(a->group, nullptr);
    EXPECT_EQ(b->group, nullptr);
  }
}

TEST(LeaderIngressBatcher, FirstMemberBackRunsTheGroupAndTheOthersReturnAfterIt) {
  constexpr int MEMBERS = 4;
  Batcher t(MEMBERS, LONG_LINGER_NS);
  t.close_gate();
  // Each member's request lives on the heap of its own thread and is freed the moment its wait returns, so a wait
  // that returned while the run still wrote would be a use-after-free under ASan, besides missing its answer.
  std::vector<LeaderIngressRequest*> reqs(MEMBERS);
  for (int i = 0; i < MEMBERS; i++) {
    reqs[i] = new LeaderIngressRequest(*t.request(answer_even_members));
    ASSERT_EQ(engine_leader_ingress_batch_submit(t.e(), reqs[i]), 0);
  }
  std::atomic<int> returned{0};
  std::vector<std::thread::id> member_threads(MEMBERS);
  std::vector<std::thread> threads;
  for (int i = 0; i < MEMBERS; i++) {
    threads.emplace_back([&, i] {
      member_threads[i] = std::this_thread::get_id();
      std::unique_ptr<LeaderIngressRequest> r(reqs[i]);
      EXPECT_EQ(engine_leader_ingress_batch_wait_done(t.e(), r.get()), 0);
      Probe* p = static_cast<Probe*>(r->source);
      p->seen_at_return.store(p->answer.load());
      returned++;
    });
  }
  EXPECT_TRUE(t.wait_entered(1));
  EXPECT_EQ(returned.load(), 0);
  EXPECT_EQ(t.probes[0]->answer.load(), 0u);
  t.open_gate();
  for (std::thread& th : threads)
    th.join();
  ASSERT_EQ(t.run_count(), 1u);
  EXPECT_EQ(t.log.runs[0], (std::vector<int>{0, 1, 2, 3}));
  bool ran_on_a_member = false;
  for (const std::thread::id& id : member_threads)
    ran_on_a_member |= id == t.log.threads[0];
  EXPECT_TRUE(ran_on_a_member) << "the run must happen on a waiting member's thread";
  for (int i = 0; i < MEMBERS; i++) {
    Probe* p = t.probes[i].get();
    bool answered = i % 2 == 0;
    EXPECT_EQ(p->seen_at_return.load(), answered ? uint32_t(1000 + i) : 0u) << "member " << i;
    EXPECT_EQ(p->completions.load(), answered ? 0u : 1u) << "member " << i;
  }
  EXPECT_EQ(engine_leader_ingress_group_free_count(t.e()), LEADER_INGRESS_GROUP_POOL);
}

TEST(LeaderIngressBatcher, StopCancelsQueuedRequestsAndRefusesUntilRestarted) {
  Batcher t(1000, LONG_LINGER_NS);
  std::vector<LeaderIngressRequest*> reqs;
  for (int i = 0; i < 3; i++) {
    reqs.push_back(t.request(answer_even_members));
    ASSERT_EQ(engine_leader_ingress_batch_submit(t.e(), reqs.back()), 0);
  }
  // Two wait for the whole group, one only for its release.
  std::vector<int> rcs(3, 99);
  std::thread w0([&] { rcs[0] = engine_leader_ingress_batch_wait_done(t.e(), reqs[0]); });
  std::thread w1([&] { rcs[1] = engine_leader_ingress_batch_wait_done(t.e(), reqs[1]); });
  std::thread w2([&] { rcs[2] = engine_leader_ingress_batch_wait_released(t.e(), reqs[2]); });
  engine_leader_ingress_batcher_stop(t.e());
  w0.join();
  w1.join();
  w2.join();
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(rcs[i], -1) << "request " << i;
    EXPECT_EQ(reqs[i]->released, 1);
    EXPECT_EQ(reqs[i]->cancelled, 1);
    EXPECT_EQ(reqs[i]->group, nullptr);
    EXPECT_EQ(t.probes[i]->completions.load(), 0u);
  }
  EXPECT_EQ(t.run_count(), 0u);
  EXPECT_EQ(t.e()->leader_ingress.groups_formed.load(), 0u);
  EXPECT_EQ(t.e()->leader_ingress.head, nullptr);
  EXPECT_EQ(t.e()->leader_ingress.queued, 0u);

  // Stopped: refused, and a wait on the refused request returns at once instead of hanging.
  LeaderIngressRequest* late = t.request(answer_even_members);
  EXPECT_EQ(engine_leader_ingress_batch_submit(t.e(), late), -1);
  EXPECT_EQ(engine_leader_ingress_batch_wait_done(t.e(), late), -1);
  EXPECT_EQ(engine_leader_ingress_batch_wait(t.e(), late), -1);
  engine_leader_ingress_batcher_stop(t.e());  // a second stop does nothing

  t.e()->leader_ingress.min_count = 1;  // set while no batcher thread reads it
  ASSERT_EQ(engine_leader_ingress_batcher_start(t.e()), 0);
  EXPECT_EQ(engine_leader_ingress_batcher_start(t.e()), 0);  // already running
  EXPECT_EQ(engine_leader_ingress_batch_wait(t.e(), late), 0);
  EXPECT_EQ(t.run_count(), 1u);
}

TEST(LeaderIngressBatcher, StopWhileAGroupRunsWaitsForTheRunAndKeepsEveryRecord) {
  Batcher t(2, LONG_LINGER_NS);
  t.close_gate();
  std::vector<LeaderIngressRequest*> members(2);
  for (int i = 0; i < 2; i++) {
    members[i] = new LeaderIngressRequest(*t.request(answer_even_members));
    ASSERT_EQ(engine_leader_ingress_batch_submit(t.e(), members[i]), 0);
  }
  ASSERT_TRUE(t.released_within(members[0]));
  // Queued behind the closed group, short of the minimum: the stop finds it still queued.
  LeaderIngressRequest* queued = t.request(answer_even_members);
  ASSERT_EQ(engine_leader_ingress_batch_submit(t.e(), queued), 0);

  std::vector<int> rcs(2, 99);
  std::atomic<int> returned{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; i++) {
    threads.emplace_back([&, i] {
      std::unique_ptr<LeaderIngressRequest> r(members[i]);  // freed as soon as the wait returns
      rcs[i] = engine_leader_ingress_batch_wait_done(t.e(), r.get());
      Probe* p = static_cast<Probe*>(r->source);
      p->seen_at_return.store(p->answer.load());
      returned++;
    });
  }
  EXPECT_TRUE(t.wait_entered(1));
  uint64_t blocked_from_ns = ledger_mono_ns();
  engine_leader_ingress_batcher_stop(t.e());  // joins the batcher thread only, not the run
  EXPECT_EQ(engine_leader_ingress_batch_wait_done(t.e(), queued), -1);
  EXPECT_EQ(queued->cancelled, 1);
  EXPECT_EQ(returned.load(), 0);
  EXPECT_EQ(t.e()->leader_ingress.started.load(), 0);
  uint64_t blocked_ns = ledger_mono_ns() - blocked_from_ns;
  t.open_gate();
  for (std::thread& th : threads)
    th.join();
  EXPECT_EQ(rcs, (std::vector<int>{0, 0}));
  EXPECT_EQ(t.probes[0]->seen_at_return.load(), 1000u);
  EXPECT_EQ(t.probes[1]->completions.load(), 1u);
  EXPECT_EQ(t.run_count(), 1u);
  EXPECT_EQ(t.e()->stage_ingress_runs_total.load(), 1u);
  EXPECT_GE(t.e()->stage_ingress_run_ns_total.load(), blocked_ns);
  EXPECT_EQ(engine_leader_ingress_group_free_count(t.e()), LEADER_INGRESS_GROUP_POOL);

  // Restarted, the batcher has every record again: all 1024 can be held at once.
  t.e()->leader_ingress.min_count = 1;  // set while no batcher thread reads it; the pool is left as the stop left it
  ASSERT_EQ(engine_leader_ingress_batcher_start(t.e()), 0);
  std::vector<LeaderIngressRequest*> held;
  hold_every_group_record(t, held);
  for (LeaderIngressRequest* r : held)
    EXPECT_EQ(engine_leader_ingress_batch_wait_done(t.e(), r), 0);
  EXPECT_EQ(engine_leader_ingress_group_free_count(t.e()), LEADER_INGRESS_GROUP_POOL);
}

TEST(LeaderIngressBatcher, ExhaustedPoolReleasesWithoutGroupThroughCompletion) {
  Batcher t(1, LONG_LINGER_NS);
  std::vector<LeaderIngressRequest*> held;
  hold_every_group_record(t, held);
  LeaderIngressRequest* extra = t.request(answer_even_members);  // id 1024: a run would answer it
  ASSERT_EQ(engine_leader_ingress_batch_submit(t.e(), extra), 0);
  ASSERT_TRUE(t.released_within(extra));
  EXPECT_EQ(extra->group, nullptr);
  EXPECT_EQ(engine_leader_ingress_batch_wait_done(t.e(), extra), 0);
  EXPECT_EQ(t.probe(extra)->completions.load(), 1u);
  EXPECT_EQ(t.run_count(), 0u);
  // Each held record goes back as its only member returns.
  for (uint32_t i = 0; i < held.size(); i++) {
    EXPECT_EQ(engine_leader_ingress_batch_wait_done(t.e(), held[i]), 0);
    EXPECT_EQ(engine_leader_ingress_group_free_count(t.e()), i + 1);
  }
  EXPECT_EQ(t.run_count(), LEADER_INGRESS_GROUP_POOL);
  EXPECT_EQ(t.e()->leader_ingress.groups_formed.load(), LEADER_INGRESS_GROUP_POOL + 1);
  EXPECT_EQ(t.e()->stage_ingress_runs_total.load(), LEADER_INGRESS_GROUP_POOL);
}

TEST(LeaderIngressBatcher, CountersAccountGroupsItemsQueueWaitAndRuns) {
  constexpr uint64_t LINGER_NS = 2'000'000;
  Batcher t(1000, LINGER_NS);
  LeaderIngressBatcher* b = &t.e()->leader_ingress;
  // A group of three, closed by the linger: the first member alone waited at least the linger.
  std::vector<LeaderIngressRequest*> reqs;
  for (int i = 0; i < 3; i++) {
    reqs.push_back(t.request(answer_even_members));
    ASSERT_EQ(engine_leader_ingress_batch_submit(t.e(), reqs.back()), 0);
  }
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(engine_leader_ingress_batch_wait_done(t.e(), reqs[i]), 0);
  EXPECT_EQ(b->groups_formed.load(), 1u);
  EXPECT_EQ(b->requests_grouped.load(), 3u);
  EXPECT_EQ(t.e()->stage_ingress_runs_total.load(), 1u);
  uint64_t queue_ns = t.e()->stage_ingress_queue_ns_total.load();
  EXPECT_GE(queue_ns, LINGER_NS);
  // Two of different kinds: closed and counted as one more group of two, but nothing runs.
  reqs.push_back(t.request(answer_even_members));
  reqs.push_back(t.request(answer_even_members_other_kind));
  ASSERT_EQ(engine_leader_ingress_batch_submit(t.e(), reqs[3]), 0);
  ASSERT_EQ(engine_leader_ingress_batch_submit(t.e(), reqs[4]), 0);
  EXPECT_EQ(engine_leader_ingress_batch_wait_done(t.e(), reqs[3]), 0);
  EXPECT_EQ(engine_leader_ingress_batch_wait_done(t.e(), reqs[4]), 0);
  EXPECT_EQ(b->groups_formed.load(), 2u);
  EXPECT_EQ(b->requests_grouped.load(), 5u);
  EXPECT_EQ(t.e()->stage_ingress_runs_total.load(), 1u);
  EXPECT_GE(t.e()->stage_ingress_queue_ns_total.load(), queue_ns + LINGER_NS);
  // The open zeroes them all again.
  ASSERT_EQ(engine_leader_ingress_queue_init(t.e()), -1) << "not while the batcher runs";
  engine_leader_ingress_batcher_stop(t.e());
  ASSERT_EQ(engine_leader_ingress_queue_init(t.e()), 0);
  EXPECT_EQ(b->groups_formed.load(), 0u);
  EXPECT_EQ(b->requests_grouped.load(), 0u);
  EXPECT_EQ(t.e()->stage_ingress_queue_ns_total.load(), 0u);
  EXPECT_EQ(t.e()->stage_ingress_run_ns_total.load(), 0u);
  EXPECT_EQ(t.e()->stage_ingress_runs_total.load(), 0u);
}

TEST(LeaderIngressBatcher, PipelineCountsAsEnabledOnlyWhileGroupingRuns) {
  struct Case {
    const char* name;
    bool forced;
    bool running;
    uint32_t max_count;
    uint64_t window_ns;
    int expected;
  };
  const Case cases[] = {
      {"running with grouping on", false, true, 8192, 5'000'000, 1},
      {"minimum count of one", false, true, 1, 5'000'000, 0},
      {"no linger", false, true, 8192, 0, 0},
      {"not running", false, false, 8192, 5'000'000, 0},
      {"forced though not running", true, false, 1, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Batcher t(8192, 5'000'000);
    if (!c.running) engine_leader_ingress_batcher_stop(t.e());
    t.e()->config.batch_max_count = c.max_count;
    t.e()->config.batch_window_ns = c.window_ns;
    server_test_force_leader_pipeline(c.forced ? 1 : 0);
    EXPECT_EQ(server_leader_pipeline_enabled(t.e()), c.expected);
    server_test_force_leader_pipeline(0);
  }
  EXPECT_EQ(server_leader_pipeline_enabled(nullptr), 0);
  server_test_force_leader_pipeline(1);
  EXPECT_EQ(server_leader_pipeline_enabled(nullptr), 1);
  server_test_force_leader_pipeline(0);
}

TEST(LeaderIngressBatcherLifecycle, OpenedEngineRunsTheBatcherFromStartToShutdown) {
  RunLog log;
  g_log = &log;
  servertest::EngineUnderTest t;  // default settings: minimum count 8192, linger 5 ms
  LedgerEngine* e = t.e();
  EXPECT_EQ(e->leader_ingress.min_count, 8192u);
  EXPECT_EQ(e->leader_ingress.linger_ns, 5'000'000u);
  EXPECT_EQ(server_leader_pipeline_enabled(e), 1);

  // A lone request goes after the linger, runs as a group of one and shows in the metrics record.
  Probe probe;
  probe.id = 0;
  LeaderIngressRequest r{};
  r.run = answer_even_members;
  r.completion = count_completion;
  r.source = &probe;
  ASSERT_EQ(engine_leader_ingress_batch_wait(e, &r), 0);
  EXPECT_EQ(log.runs.size(), 1u);
  EXPECT_EQ(probe.answer.load(), 1000u);
  EXPECT_EQ(probe.completions.load(), 0u);
  EXPECT_GE(e->stage_ingress_queue_ns_total.load(), 5'000'000u);
  auto metrics = std::make_unique<EngineMetrics>();
  engine_get_metrics(e, metrics.get());
  EXPECT_EQ(metrics->leader_ingress_batches_total, 1u);
  EXPECT_EQ(metrics->leader_ingress_batch_items_total, 1u);

  ledger_shutdown(e);
  EXPECT_EQ(server_leader_pipeline_enabled(e), 0);
  EXPECT_EQ(engine_leader_ingress_batch_submit(e, &r), -1);
  EXPECT_EQ(e->leader_ingress.started.load(), 0);
  EXPECT_EQ(e->leader_ingress.initialised, 0);
  g_log = nullptr;
  // The engine's deleter shuts it down once more: nothing is stopped or freed twice.
}

TEST(LeaderIngressBatcherLifecycle, RefusedOpenLeavesNoQueueAndStartSetsOneUp) {
  opentest::TempDir dir;
  NodeConfig c = opentest::test_config(dir.path);
  // Before the queue is set up, and after it (the refusal unwinds through the shutdown).
  for (int step : {int(ENGINE_OPEN_STEP_BATCH_SCRATCH), int(ENGINE_OPEN_STEP_PARTITION_INDEX),
                   int(ENGINE_OPEN_STEP_SEGMENT_TABLE)}) {
    SCOPED_TRACE(step);
    g_engine_open_fail_step.store(step);
    std::string err;
    opentest::EnginePtr e = opentest::open_engine(c, &err);
    g_engine_open_fail_step.store(0);
    EXPECT_FALSE(err.empty());
    EXPECT_EQ(e->leader_ingress.initialised, 0);
    EXPECT_EQ(e->leader_ingress.started.load(), 0);
    EXPECT_EQ(engine_leader_ingress_group_free_count(e.get()), 0u);
  }
  // A start without an open sets the queue up from the configuration itself.
  opentest::EnginePtr bare = opentest::new_engine();
  bare->config.batch_max_count = 0;
  ASSERT_EQ(engine_leader_ingress_batcher_start(bare.get()), 0);
  EXPECT_EQ(bare->leader_ingress.initialised, 1);
  EXPECT_EQ(bare->leader_ingress.min_count, 1u);
  EXPECT_EQ(engine_leader_ingress_group_free_count(bare.get()), LEADER_INGRESS_GROUP_POOL);
  EXPECT_EQ(engine_leader_ingress_batcher_start(nullptr), -1);
  EXPECT_EQ(engine_leader_ingress_batch_submit(nullptr, nullptr), -1);
  EXPECT_EQ(engine_leader_ingress_batch_wait_done(bare.get(), nullptr), -1);
  LeaderIngressRequest never_submitted{};
  EXPECT_EQ(engine_leader_ingress_batch_wait_done(bare.get(), &never_submitted), -1);
}

// The owner side of asynchronous requests: every done call in order, with what the request said at that moment.
struct DoneLog {
  std::mutex mutex;
  std::condition_variable cond;
  std::vector<int> order;
  std::vector<int> cancelled;
  std::vector<uint32_t> completions_before;  // completions of the member when its done came
  std::vector<std::thread::id> threads;
  bool wait_for(size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    return cond.wait_for(lock, std::chrono::milliseconds(BOUND_MS), [&] { return order.size() >= n; });
  }
};

void record_done(LeaderIngressRequest* request) {
  DoneLog* log = static_cast<DoneLog*>(request->owner);
  Probe* p = static_cast<Probe*>(request->source);
  std::lock_guard<std::mutex> lock(log->mutex);
  log->order.push_back(p->id);
  log->cancelled.push_back(request->cancelled);
  log->completions_before.push_back(p->completions.load());
  log->threads.push_back(std::this_thread::get_id());
  log->cond.notify_all();
}

LeaderIngressRequest* async_request(Batcher& t, DoneLog* log, LeaderIngressRunFn run) {
  LeaderIngressRequest* r = t.request(run);
  r->done = record_done;
  r->owner = log;
  return r;
}

// While one group's run is held (a commit in flight), the requests of many owners arriving meanwhile queue up and
// leave together as the next run, as soon as the batcher thread is free: neither the minimum count nor the long
// linger holds them. The batcher thread runs both groups, completes what the run left and then hands each member
// back once, in queue order; nobody waits on the submitting thread.
TEST(LeaderIngressBatcherAsync, RequestsArrivingDuringARunLeaveTogetherAsTheNextRun) {
  Batcher t(8192, LONG_LINGER_NS);
  DoneLog done;
  t.close_gate();
  LeaderIngressRequest* first = async_request(t, &done, answer_even_members);
  ASSERT_EQ(engine_leader_ingress_batch_submit_async(t.e(), first), 0);
  ASSERT_TRUE(t.wait_entered(1)) << "a lone request waited for the linger";
  std::vector<LeaderIngressRequest*> later;
  for (int i = 0; i < 4; i++) {
    later.push_back(async_request(t, &done, answer_even_members));
    ASSERT_EQ(engine_leader_ingress_batch_submit_async(t.e(), later.back()), 0);
  }
  EXPECT_EQ(t.run_count(), 1u);  // the four wait behind the held run
  t.open_gate();
  ASSERT_TRUE(done.wait_for(5));
  std::lock_guard<std::mutex> lock(t.log.mutex);
  ASSERT_EQ(t.log.runs.size(), 2u);
  EXPECT_EQ(t.log.runs[0], (std::vector<int>{0}));
  EXPECT_EQ(t.log.runs[1], (std::vector<int>{1, 2, 3, 4}));
  EXPECT_NE(t.log.threads[0], std::this_thread::get_id());
  EXPECT_EQ(t.log.threads[0], t.log.threads[1]);
  std::lock_guard<std::mutex> done_lock(done.mutex);
  EXPECT_EQ(done.order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(done.cancelled, (std::vector<int>{0, 0, 0, 0, 0}));
  // Odd members were left by the run: completed once, before their done; even ones answered by the run.
  EXPECT_EQ(done.completions_before, (std::vector<uint32_t>{0, 1, 0, 1, 0}));
  for (std::thread::id id : done.threads)
    EXPECT_EQ(id, t.log.threads[0]);
  EXPECT_EQ(t.probe(later[1])->answer.load(), 1002u);
  EXPECT_EQ(t.e()->leader_ingress.groups_formed.load(), 2u);
  EXPECT_EQ(t.e()->leader_ingress.requests_grouped.load(), 5u);
  EXPECT_EQ(engine_leader_ingress_group_free_count(t.e()), LEADER_INGRESS_GROUP_POOL);
}

// A waiting member in the same group as an asynchronous one: the batcher thread runs the group and the waiter
// returns after it, without running it; members of two run functions go alone, each completed where it belongs.
TEST(LeaderIngressBatcherAsync, WaitingAndAsynchronousMembersShareOneRun) {
  Batcher t(8192, LONG_LINGER_NS);
  DoneLog done;
  t.close_gate();
  LeaderIngressRequest* held = async_request(t, &done, answer_even_members);
  ASSERT_EQ(engine_leader_ingress_batch_submit_async(t.e(), held), 0);
  ASSERT_TRUE(t.wait_entered(1));
  LeaderIngressRequest* waiter = t.request(answer_even_members);  // id 1
  ASSERT_EQ(engine_leader_ingress_batch_submit(t.e(), waiter), 0);
  LeaderIngressRequest* async_two = async_request(t, &done, answer_even_members);  // id 2
  ASSERT_EQ(engine_leader_ingress_batch_submit_async(t.e(), async_two), 0);
  int waited = 1;
  std::thread w([&] { waited = engine_leader_ingress_batch_wait_done(t.e(), waiter); });
  t.open_gate();
  w.join();
  EXPECT_EQ(waited, 0);
  ASSERT_TRUE(done.wait_for(2));
  {
    std::lock_guard<std::mutex> lock(t.log.mutex);
    ASSERT_EQ(t.log.runs.size(), 2u);
    EXPECT_EQ(t.log.runs[1], (std::vector<int>{1, 2}));
    EXPECT_EQ(t.log.threads[1], t.log.threads[0]);  // the batcher thread's, not the waiter's
  }
  EXPECT_EQ(t.probe(waiter)->completions.load(), 1u);  // odd: completed on its own thread after the run
  // Two run functions: no shared run; the asynchronous one is completed by the batcher thread before its done.
  LeaderIngressRequest* a = async_request(t, &done, answer_even_members);             // id 3
  LeaderIngressRequest* b = async_request(t, &done, answer_even_members_other_kind);  // id 4
  t.close_gate();
  LeaderIngressRequest* hold = async_request(t, &done, answer_even_members);  // id 5
  ASSERT_EQ(engine_leader_ingress_batch_submit_async(t.e(), hold), 0);
  ASSERT_TRUE(t.wait_entered(3));
  ASSERT_EQ(engine_leader_ingress_batch_submit_async(t.e(), a), 0);
  ASSERT_EQ(engine_leader_ingress_batch_submit_async(t.e(), b), 0);
  t.open_gate();
  ASSERT_TRUE(done.wait_for(5));
  std::lock_guard<std::mutex> lock(done.mutex);
  EXPECT_EQ(done.order, (std::vector<int>{0, 2, 5, 3, 4}));
  EXPECT_EQ(t.run_count(), 3u);  // nothing ran a and b as a group
  EXPECT_EQ(t.probe(a)->completions.load(), 1u);
  EXPECT_EQ(t.probe(b)->completions.load(), 1u);
  EXPECT_EQ(engine_leader_ingress_group_free_count(t.e()), LEADER_INGRESS_GROUP_POOL);
}

// A stop hands every queued asynchronous request back cancelled (never run, never completed) while the run in
// flight still finishes and hands its member back as usual.
TEST(LeaderIngressBatcherAsync, StopHandsQueuedRequestsBackCancelled) {
  Batcher t(8192, LONG_LINGER_NS);
  DoneLog done;
  t.close_gate();
  LeaderIngressRequest* running = async_request(t, &done, answer_even_members);
  ASSERT_EQ(engine_leader_ingress_batch_submit_async(t.e(), running), 0);
  ASSERT_TRUE(t.wait_entered(1));
  LeaderIngressRequest* queued1 = async_request(t, &done, answer_even_members);
  LeaderIngressRequest* queued2 = async_request(t, &done, answer_even_members);
  ASSERT_EQ(engine_leader_ingress_batch_submit_async(t.e(), queued1), 0);
  ASSERT_EQ(engine_leader_ingress_batch_submit_async(t.e(), queued2), 0);
  std::thread stopper([&] { engine_leader_ingress_batcher_stop(t.e()); });
  ASSERT_TRUE(done.wait_for(2));  // handed back by the stop while the run is still held
  t.open_gate();
  stopper.join();
  ASSERT_TRUE(done.wait_for(3));
  std::lock_guard<std::mutex> lock(done.mutex);
  EXPECT_EQ(done.order, (std::vector<int>{1, 2, 0}));
  EXPECT_EQ(done.cancelled, (std::vector<int>{1, 1, 0}));
  EXPECT_EQ(t.run_count(), 1u);
  EXPECT_EQ(t.probe(queued1)->completions.load(), 0u);
  EXPECT_EQ(engine_leader_ingress_batch_submit_async(t.e(), async_request(t, &done, answer_even_members)), -1);
  LeaderIngressRequest no_done{};
  EXPECT_EQ(engine_leader_ingress_batch_submit_async(t.e(), &no_done), -1);
  EXPECT_EQ(engine_leader_ingress_group_free_count(t.e()), LEADER_INGRESS_GROUP_POOL);
}

// A group closes with at most one engine call's items: a request already over the cap alone, then as many as fit;
// what is left queues on and leaves as the next group.
TEST(LeaderIngressBatcherAsync, GroupsCloseAtOneEngineCallOfItems) {
  Batcher t(8192, LONG_LINGER_NS);
  DoneLog done;
  t.close_gate();
  LeaderIngressRequest* held = async_request(t, &done, answer_even_members);  // id 0 holds the thread
  ASSERT_EQ(engine_leader_ingress_batch_submit_async(t.e(), held), 0);
  ASSERT_TRUE(t.wait_entered(1));
  const uint32_t items[] = {2000, 600, 400, 100, 1024, 1};  // ids 1 to 6
  for (uint32_t n : items) {
    LeaderIngressRequest* r = async_request(t, &done, answer_even_members);
    r->items = n;
    ASSERT_EQ(engine_leader_ingress_batch_submit_async(t.e(), r), 0);
  }
  t.open_gate();
  ASSERT_TRUE(done.wait_for(7));
  std::lock_guard<std::mutex> lock(t.log.mutex);
  const std::vector<std::vector<int>> expected = {{0}, {1}, {2, 3}, {4}, {5}, {6}};
  EXPECT_EQ(t.log.runs, expected);
  EXPECT_EQ(t.e()->leader_ingress.requests_grouped.load(), 7u);
  EXPECT_EQ(engine_leader_ingress_group_free_count(t.e()), LEADER_INGRESS_GROUP_POOL);
}

// How many batcher threads start: the staging places when set (at most the maximum); without them one while
// history is written on demand, and the CPU budget's (at most the maximum) while an emitter thread writes it.
TEST(LeaderIngressBatcher, ThreadsFollowTheStagingPlacesAndOneWhileHistoryIsWrittenOnDemand) {
  CpuBudget budget;
  ledger_cpu_budget_resolve(&budget, 0);
  uint32_t from_budget =
      std::min<uint32_t>(uint32_t(std::max<int64_t>(budget.effective, 1)), LEADER_INGRESS_THREADS_MAX);
  struct Case {
    uint32_t places, emit_interval_us, want;
  };
  const Case cases[] = {
      {0, 0, 1}, {0, 1000, from_budget}, {3, 0, 3}, {3, 1000, 3}, {20, 0, LEADER_INGRESS_THREADS_MAX}};
  for (const Case& c : cases) {
    opentest::EnginePtr engine = opentest::new_engine();
    engine->config.batch_stage_concurrency = c.places;
    engine->config.query_emit_interval_us = c.emit_interval_us;
    engine->config.cpu_budget = 0;
    ASSERT_EQ(engine_leader_ingress_queue_init(engine.get()), 0);
    ASSERT_EQ(engine_leader_ingress_batcher_start(engine.get()), 0);
    EXPECT_EQ(engine->leader_ingress.thread_count, c.want)
        << c.places << " places, emitter every " << c.emit_interval_us << " us";
  }
}

// With two batcher threads a queue holding a whole engine call's items leaves on the second thread while the first
// group is still held (its frame syncing); a stop then hands back what is queued, cancelled, lets both runs finish
// and joins both threads.
TEST(LeaderIngressBatcherAsync, TwoThreadsRunAWholeEngineCallBesideAHeldGroupAndStopJoinsBoth) {
  Batcher t(8192, LONG_LINGER_NS, 2);
  ASSERT_EQ(t.e()->leader_ingress.thread_count, 2u);
  DoneLog done;
  t.close_gate();
  ASSERT_EQ(engine_leader_ingress_batch_submit_async(t.e(), async_request(t, &done, answer_even_members)), 0);
  ASSERT_TRUE(t.wait_entered(1));
  LeaderIngressRequest* whole = async_request(t, &done, answer_even_members);  // id 1
  whole->items = LEADER_INGRESS_GROUP_ITEMS;
  ASSERT_EQ(engine_leader_ingress_batch_submit_async(t.e(), whole), 0);
  ASSERT_TRUE(t.wait_entered(2)) << "a whole engine call waited for the held group";
  ASSERT_EQ(engine_leader_ingress_batch_submit_async(t.e(), async_request(t, &done, answer_even_members)), 0);
  std::thread stopper([&] { engine_leader_ingress_batcher_stop(t.e()); });
  ASSERT_TRUE(done.wait_for(1));  // id 2, cancelled while both runs are held
  t.open_gate();
  stopper.join();
  ASSERT_TRUE(done.wait_for(3));
  std::lock_guard<std::mutex> lock(t.log.mutex);
  ASSERT_EQ(t.log.threads.size(), 2u);
  EXPECT_NE(t.log.threads[0], t.log.threads[1]);
  std::lock_guard<std::mutex> done_lock(done.mutex);
  EXPECT_EQ(done.order[0], 2);
  EXPECT_EQ(done.cancelled, (std::vector<int>{1, 0, 0}));
  EXPECT_EQ(t.e()->leader_ingress.thread_count, 0u);
  EXPECT_EQ(engine_leader_ingress_group_free_count(t.e()), LEADER_INGRESS_GROUP_POOL);
}

// With two threads, small requests arriving while a group runs still wait for it and leave together as the next
// group (one engine call), not one by one on the free thread.
TEST(LeaderIngressBatcherAsync, SmallRequestsWaitForTheRunningGroupWhateverThreadIsFree) {
  Batcher t(8192, LONG_LINGER_NS, 2);
  DoneLog done;
  t.close_gate();
  ASSERT_EQ(engine_leader_ingress_batch_submit_async(t.e(), async_request(t, &done, answer_even_members)), 0);
  ASSERT_TRUE(t.wait_entered(1));
  for (int i = 0; i < 3; i++) {
    LeaderIngressRequest* r = async_request(t, &done, answer_even_members);
    r->items = 300;
    ASSERT_EQ(engine_leader_ingress_batch_submit_async(t.e(), r), 0);
  }
  {
    LeaderIngressBatcher* b = &t.e()->leader_ingress;
    std::lock_guard<std::mutex> lock(b->mutex);
    EXPECT_EQ(b->queued, 3u);  // decided under the mutex at each submit: nothing was due
    EXPECT_EQ(b->queued_items, 900u);
  }
  t.open_gate();
  ASSERT_TRUE(done.wait_for(4));
  std::lock_guard<std::mutex> lock(t.log.mutex);
  EXPECT_EQ(t.log.runs, (std::vector<std::vector<int>>{{0}, {1, 2, 3}}));
}

// A member whose owner is slow to take it back (its done blocks) does not hold the next group: once its group's run
// is over, small requests arriving meanwhile run on the other thread before that done returns.
struct HeldDone {
  DoneLog* log;
  std::mutex mutex;
  std::condition_variable cond;
  bool entered = false, open = false;
};

void held_done(LeaderIngressRequest* request) {
  HeldDone* h = static_cast<HeldDone*>(request->owner);
  {
    std::unique_lock<std::mutex> lock(h->mutex);
    h->entered = true;
    h->cond.notify_all();
    h->cond.wait_for(lock, std::chrono::milliseconds(BOUND_MS), [&] { return h->open; });
  }
  request->owner = h->log;
  record_done(request);
}

TEST(LeaderIngressBatcherAsync, TheNextGroupRunsWhileTheLastOneHandsItsMembersBack) {
  Batcher t(8192, LONG_LINGER_NS, 2);
  DoneLog done;
  HeldDone held;
  held.log = &done;
  LeaderIngressRequest* slow = t.request(answer_even_members);
  slow->done = held_done;
  slow->owner = &held;
  ASSERT_EQ(engine_leader_ingress_batch_submit_async(t.e(), slow), 0);
  {
    std::unique_lock<std::mutex> lock(held.mutex);
    ASSERT_TRUE(held.cond.wait_for(lock, std::chrono::milliseconds(BOUND_MS), [&] { return held.entered; }));
  }
  ASSERT_EQ(engine_leader_ingress_batch_submit_async(t.e(), async_request(t, &done, answer_even_members)), 0);
  EXPECT_TRUE(done.wait_for(1)) << "the next group waited for the last one's hand-back";
  {
    std::lock_guard<std::mutex> lock(held.mutex);
    held.open = true;
    held.cond.notify_all();
  }
  ASSERT_TRUE(done.wait_for(2));
  std::lock_guard<std::mutex> lock(t.log.mutex);
  EXPECT_EQ(t.log.runs, (std::vector<std::vector<int>>{{0}, {1}}));
  ASSERT_EQ(t.log.threads.size(), 2u);
  EXPECT_NE(t.log.threads[0], t.log.threads[1]);
  std::lock_guard<std::mutex> done_lock(done.mutex);
  EXPECT_EQ(done.order, (std::vector<int>{1, 0}));
}

}  // namespace
