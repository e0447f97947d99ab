// Engine start and phased shutdown: the start's step order and threads, the shutdown's phase order and thread
// stops, idle and busy shutdowns within the phase budget, reopen after shutdown, shutdown without start, the
// grower the open starts (and the index growth it carries for an engine never started), failed starts (reaper
// creation, injected service refusals, audit/OTLP/event log asked for but not built) and what they leave running,
// the TTL reaper restart, the OTLP protocol choice and the audit watermark key decoding.
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include "engine_start_test_support.h"
#include "foundation/ledger_watchdog.h"
#include "planning/ledger_io_stats.h"
#include "security/ledger_audit.h"
#include "transfer_test_support.h"

using namespace starttest;
using opentest::EnginePtr;
using opentest::TempDir;

namespace {

// The full order a successful start records. A step is recorded even when it finds its work done,
// as partition_grower does when the open already made that thread. The refusal tests compare only
// the last recorded step with the one that refused.
const std::vector<std::string> START_STEPS = {"io_pacing",
                                              "audit",
                                              "cluster",
                                              "authn",
                                              "watchdog",
                                              "tracer",
                                              "otlp",
                                              "events",
                                              "dedup_evictor",
                                              "wal_reclaim",
                                              "ttl_reaper",
                                              "query_repair",
                                              "partition_grower",
                                              "history_retention",
                                              "ingress_batcher",
                                              "query_emit",
                                              "segment_writeback",
                                              "idem_census"};

// The whole list is expected of a started engine, of one that was only opened and of a refused
// open that had built something. Phases therefore run, and are recorded, even when they have
// nothing to stop or free.
const std::vector<std::string> SHUTDOWN_PHASES = {
    "begin",           "checkpoint_warm", "idem_census",       "query_emit",       "segment_writeback",
    "ingress_batcher", "query_repair",    "history_retention", "partition_grower", "dedup_evictor",
    "ttl_reaper",      "index_builder",   "hb_commit",         "cluster_threads",  "wal",
    "services",        "free_registries", "dedup_store_close", "slow_report",      "free_structures",
    "keys_and_lock"};

// A zero-initialised handle stands for "no thread". This works only while the engine resets a
// handle after joining its thread, which the shutdown checks below rely on.
bool has(const pthread_t& h) { return !pthread_equal(h, pthread_t{}); }

// At each shutdown phase, which engine threads still have a handle (set by the observer below).
std::atomic<LedgerEngine*> g_watched{nullptr};
// Guards the map between the observer that fills it and the test that reads it. The map is written
// only while g_watched holds an engine.
std::mutex g_alive_mutex;
std::map<std::string, std::string> g_alive_at_phase;

// Builds one string with a trailing space after each name, and expected values must match it
// exactly. The fixed order follows the order in which the shutdown stops these threads, so the
// string loses names from its front as the phases go by.
std::string alive_threads(LedgerEngine* e) {
  const EngineThreads& t = e->threads;
  std::string s;
  if (has(t.segwb)) s += "segwb ";
  if (has(t.qrepair)) s += "qrepair ";
  if (has(t.grower)) s += "grower ";
  if (has(t.reclaim)) s += "reclaim ";
  if (has(t.evictor)) s += "evictor ";
  if (has(t.reaper)) s += "reaper ";
  return s;
}

// Forwards to observe first, so the step and phase records stay complete with this observer
// installed. Kind 1 is a shutdown phase. The snapshot is taken as the phase is announced, before
// it joins its own threads, so a phase still sees the thread it is about to stop.
void observe_with_threads(int kind, const char* name) {
  observe(kind, name);
  LedgerEngine* e = g_watched.load();
  if (kind != 1 || e == nullptr) return;
  std::lock_guard<std::mutex> hold(g_alive_mutex);
  g_alive_at_phase[name] = alive_threads(e);
}

// A run-tier configuration whose idempotency store can persist batches, so the evictor and the indexer start.
NodeConfig run_tier_config(const std::string& dir) {
  NodeConfig c = opentest::test_config(dir);
  snprintf(c.dedup_backend, sizeof(c.dedup_backend), "%s", "run");
  c.dedup_hot_target_entries = 1000;
  return c;
}

// Looks threads up by name instead of by handle, so a thread that still runs after its handle was
// cleared is found too.
void expect_no_engine_threads() {
  for (const std::string& name : engine_thread_names())
    EXPECT_TRUE(wait_thread_count(name, 0)) << name;
}

// Reads timings that the shutdown left in the engine, so it must be called after ledger_shutdown
// and while the engine object still exists.
void expect_phases_within_budget(const LedgerEngine* e) {
  for (uint32_t p = 0; p < SHUTDOWN_PHASE_COUNT; p++) {
    EXPECT_LE(e->runtime.shutdown_phase_ns[p], ENGINE_SHUTDOWN_PHASE_BUDGET_NS) << engine_shutdown_phase_name(p);
  }
  EXPECT_LE(e->runtime.shutdown_timed_ns, e->runtime.shutdown_total_ns);
  // The total is held to the budget of a single phase, which is stricter than the loop above:
  // several phases that each stay just under the limit would pass there and fail here.
  EXPECT_LE(e->runtime.shutdown_total_ns, ENGINE_SHUTDOWN_PHASE_BUDGET_NS);
}

TEST(EngineStart, StepsRunInOrderAndShutdownStopsThreadsPhaseByPhase) {
  // Locals are destroyed in reverse order, so with the guard and the directory declared first the
  // engine goes before either of them. Keep this order in new tests.
  SeamGuard seams;
  g_engine_lifecycle_observer.store(observe_with_threads);
  TempDir dir;
  EnginePtr e = opentest::open_engine(run_tier_config(dir.path));
  ASSERT_EQ(e->data_dir_lock_fd >= 0, true);
  // The open already runs the grower; the start keeps that one rather than making a second.
  ASSERT_TRUE(has(e->threads.grower));
  // The handle is copied before the start because the field alone could not show whether the start
  // replaced the thread.
  const pthread_t grower_of_open = e->threads.grower;
  clear_records();
  // The latch, and the checkpoint setting when the warm mirror is configured, are put to the
  // opposite of what the start should leave. The checks after the start then pass only if the
  // start itself wrote them.
  e->audit_failure_latch.store(1);
  ledger_io_ckpt_drop_newest_set(0);
  ASSERT_EQ(ledger_start(e.get()), 0);
  EXPECT_EQ(start_steps(), START_STEPS);
  EXPECT_TRUE(pthread_equal(e->threads.grower, grower_of_open));
  EXPECT_EQ(e->threads.running.load(), 1);
  EXPECT_EQ(e->audit_failure_latch.load(), 0) << "a start serves again after an earlier audit failure";
  EXPECT_EQ(ledger_io_ckpt_drop_newest(), e->config.checkpoint_warm_mirror != 0 ? 1 : 0);
  EXPECT_EQ(e->threads.watchdog_started, 1);
  EXPECT_EQ(ledger_watchdog_running(), 1);
  for (const std::string& name : engine_thread_names())
    EXPECT_TRUE(wait_thread_count(name, 1)) << name;
  EXPECT_EQ(e->segments->deferred.load(), 1) << "write-back runs on its own thread while it is up";
  EXPECT_EQ(e->threads.segwb_started, 1);

  // The engine is watched only around the shutdown, and the pointer is cleared straight after, so
  // the observer never holds an engine that is about to be destroyed.
  g_watched.store(e.get());
  ledger_shutdown(e.get());
  g_watched.store(nullptr);
  EXPECT_EQ(shutdown_phases(), SHUTDOWN_PHASES);
  // Each phase finds the threads of the phases before it joined and its own still up.
  std::lock_guard<std::mutex> hold(g_alive_mutex);
  // Each string is the state on entry to the phase. At segment_writeback all six threads are up;
  // by query_repair segwb is gone. The dedup_evictor phase takes two at once: it enters with
  // reclaim, evictor and reaper, and the next phase finds only the reaper.
  EXPECT_EQ(g_alive_at_phase["segment_writeback"], "segwb qrepair grower reclaim evictor reaper ");
  EXPECT_EQ(g_alive_at_phase["query_repair"], "qrepair grower reclaim evictor reaper ");
  EXPECT_EQ(g_alive_at_phase["partition_grower"], "grower reclaim evictor reaper ");
  EXPECT_EQ(g_alive_at_phase["dedup_evictor"], "reclaim evictor reaper ");
  EXPECT_EQ(g_alive_at_phase["ttl_reaper"], "reaper ");
  // Indexing a map gives an empty string for a missing phase as well, so it is the comparison with
  // SHUTDOWN_PHASES above that shows the wal phase really ran.
  EXPECT_EQ(g_alive_at_phase["wal"], "");
  expect_no_engine_threads();
  EXPECT_EQ(e->threads.running.load(), 0);
  EXPECT_EQ(ledger_watchdog_running(), 0);
  EXPECT_EQ(e->wal, nullptr);
  EXPECT_EQ(e->segments, nullptr);
  EXPECT_EQ(e->dedup_store, nullptr);
  EXPECT_EQ(e->data_dir_lock_fd, -1);
  EXPECT_EQ(e->open_built, 0u);
  expect_phases_within_budget(e.get());
}

TEST(EngineStart, IdleShutdownKeepsEveryPhaseWithinBudgetAndTheDirectoryReopens) {
  SeamGuard seams;
  TempDir dir;
  NodeConfig c = run_tier_config(dir.path);
  {
    EnginePtr e = opentest::open_engine(c);
    ASSERT_EQ(ledger_start(e.get()), 0);
    ledger_shutdown(e.get());
    // Must stay inside the block, since the timings live in the engine and the engine goes away at
    // the closing brace, before the directory is opened again.
    expect_phases_within_budget(e.get());
  }
  // The lock and every store were released: a second open and start of the same directory work.
  EnginePtr again = opentest::open_engine(c);
  ASSERT_GE(again->data_dir_lock_fd, 0);
  ASSERT_EQ(ledger_start(again.get()), 0);
  for (const std::string& name : engine_thread_names())
    EXPECT_TRUE(wait_thread_count(name, 1)) << name;
  ledger_shutdown(again.get());
  expect_no_engine_threads();
}

TEST(EngineStart, BusyShutdownAfterConcurrentBatchesKeepsEveryPhaseWithinBudget) {
  SeamGuard seams;
  xfertest::EngineOptions options;
  xfertest::TransferEngine te(options);
  ASSERT_TRUE(te.real);
  constexpr uint32_t ACCOUNTS = 64;
  // Account ids start at 1 because the posters compute ids as 1 + x % ACCOUNTS, which covers 1 to
  // 64 and never gives 0.
  for (uint32_t a = 1; a <= ACCOUNTS; a++)
    te.account(a);
  ASSERT_EQ(ledger_start(te.e()), 0);

  constexpr uint32_t POSTERS = 4;
  constexpr uint32_t BATCHES = 40;
  constexpr uint32_t BATCH = 16;
  std::atomic<uint32_t> posted_ok{0};
  std::vector<std::thread> posters;
  for (uint32_t t = 0; t < POSTERS; t++) {
    // The thread number is captured by value because the loop changes it while earlier posters
    // run. The rest is captured by reference and stays valid because the posters are joined before
    // it goes out of scope. Each poster has its own request and result vectors, so posted_ok is
    // the only counter they share.
    posters.emplace_back([&, t] {
      std::vector<TransferRequest> reqs(BATCH);
      std::vector<TransferResult> results(BATCH);
      std::vector<uint32_t> statuses(BATCH);
      for (uint32_t b = 0; b < BATCHES; b++) {
        for (uint32_t i = 0; i < BATCH; i++) {
          // Spreads the posters over overlapping accounts so that their batches contend. For t =
          // 1, b = 0, i = 0 the debit is 1 + 7 % 64 = 8 and the credit 1 + 9 % 64 = 10.
          uint64_t debit = 1 + (t * 7 + b + i) % ACCOUNTS;
          uint64_t credit = 1 + (debit + 1 + i) % ACCOUNTS;
          // Moves a credit equal to its debit on to the next account, so no request pays an
          // account from itself. The credit lies i + 2 places past the debit, so they meet when i
          // + 2 is a multiple of ACCOUNTS; mind this when changing BATCH or ACCOUNTS.
          if (credit == debit) credit = 1 + credit % ACCOUNTS;
          // Thread, batch and index make each id unique. A repeated id would be answered as a
          // duplicate, which is not OK, and the total below would fall short.
          std::string txn = "busy-" + std::to_string(t) + "-" + std::to_string(b) + "-" + std::to_string(i);
          reqs[i] = xfertest::req(txn, debit, credit, 1 + i);
        }
        engine_transfer_batch(te.e(), reqs.data(), BATCH, results.data(), statuses.data());
        for (uint32_t i = 0; i < BATCH; i++)
          posted_ok += statuses[i] == OK ? 1 : 0;
      }
    });
  }
  // The posters finish before the shutdown begins, so no call is inside the engine while it is
  // torn down. What the shutdown meets is the work their batches left behind.
  for (std::thread& th : posters)
    th.join();
  // 4 posters * 40 batches * 16 transfers = 2560, so a single refused transfer fails the test.
  EXPECT_EQ(posted_ok.load(), POSTERS * BATCHES * BATCH);
  ledger_shutdown(te.e());
  expect_phases_within_budget(te.e());
  expect_no_engine_threads();
  EXPECT_EQ(te.e()->wal, nullptr);
}

TEST(EngineStart, ShutdownOfAnOpenedNeverStartedEngineFreesEverythingAndReleasesTheLock) {
  SeamGuard seams;
  TempDir dir;
  EnginePtr e = opentest::open_engine(opentest::test_config(dir.path));
  ASSERT_GE(e->data_dir_lock_fd, 0);
  // Of the engine's threads only the grower runs on an opened engine; the shutdown joins it in its phase.
  EXPECT_TRUE(wait_thread_count("odb-idx-grow", 1));
  for (const std::string& name : engine_thread_names()) {
    if (name != "odb-idx-grow") {
      EXPECT_EQ(thread_count(name), 0) << name;
    }
  }
  // Drops what the open recorded, so that the comparison after the shutdown sees the phases of
  // that one call.
  clear_records();
  ledger_shutdown(e.get());
  EXPECT_EQ(shutdown_phases(), SHUTDOWN_PHASES);
  EXPECT_FALSE(has(e->threads.grower));
  expect_no_engine_threads();
  EXPECT_EQ(e->data_dir_lock_fd, -1);
  EXPECT_EQ(e->wal, nullptr);
  EXPECT_EQ(e->segments, nullptr);
  EXPECT_EQ(e->dedup_store, nullptr);
  EXPECT_EQ(e->account_queue, nullptr);
  EXPECT_EQ(e->open_built, 0u);
  // Another process can take the directory's lock now.
  opentest::LockHolder holder;
  EXPECT_TRUE(holder.start(dir.path));
  holder.kill9();
  // A second shutdown and a null engine are harmless.
  ledger_shutdown(e.get());
  ledger_shutdown(nullptr);
  // Unlike the shutdown, which ignores a null engine, the start reports it as a failure.
  EXPECT_EQ(ledger_start(nullptr), -1);
}

// An engine that is only opened grows its partition index on the grower thread: enough distinct transfers to
// double every sprig more than once, posted in batches small enough for the grower to keep up (each batch waits,
// bounded, until the grower has handled every request), grow it with no inline growth on the write path. Every
// insert stays findable: the retries of all of them answer the first outcome, and the balances add up.
TEST(EngineStart, AnOpenedNeverStartedEngineGrowsItsPartitionIndexOnTheGrower) {
  SeamGuard seams;
  xfertest::EngineOptions options;
  xfertest::TransferEngine te(options);
  ASSERT_TRUE(te.real);
  LedgerEngine* e = te.e();
  ASSERT_TRUE(has(e->threads.grower));
  EXPECT_EQ(e->threads.running.load(), 0);
  constexpr uint32_t ACCOUNTS = 32;
  for (uint32_t a = 1; a <= ACCOUNTS; a++)
    te.account(a);
  PartitionIndex* index = &e->partition_index;
  uint64_t slots_before = 0;
  for (uint32_t p = 0; p < index->partition_count; p++) {
    // The grower is already running and may change a slab at any time, so the slot count is read
    // under that partition's lock.
    partition_lock(&index->slabs[p]);
    slots_before += index->slabs[p].total_slots;
    partition_unlock(&index->slabs[p]);
  }

  constexpr uint32_t BATCH = 64;
  // Posts about two transfers for each slot the index began with. If it had 4096 slots, 8192 / 64
  // gives 128 batches. More entries than slots cannot fit without growth, and the size follows the
  // configuration instead of a fixed count.
  const uint32_t batches = uint32_t(slots_before * 2 / BATCH);
  // Depends on b and i alone, so the second pass rebuilds exactly the same requests and they count
  // as retries. The credit lies 1 to 7 accounts past the debit and never equals it: b = 0, i = 0
  // moves 1 from account 1 to account 2.
  auto request = [&](uint32_t b, uint32_t i) {
    uint64_t debit = 1 + (b + i) % ACCOUNTS;
    uint64_t credit = 1 + (debit + i % 7) % ACCOUNTS;
    return xfertest::req("grow-" + std::to_string(b) + "-" + std::to_string(i), debit, credit, 1 + i);
  };
  std::vector<TransferRequest> reqs(BATCH);
  std::vector<TransferResult> results(BATCH);
  std::vector<uint32_t> statuses(BATCH);
  // Keeps the sequence number of each first outcome at b * BATCH + i, for comparison with what its
  // retry returns.
  std::vector<int64_t> seqs(size_t(batches) * BATCH);
  std::map<uint64_t, int64_t> expected_net;
  for (uint32_t b = 0; b < batches; b++) {
    for (uint32_t i = 0; i < BATCH; i++)
      reqs[i] = request(b, i);
    engine_transfer_batch(e, reqs.data(), BATCH, results.data(), statuses.data());
    for (uint32_t i = 0; i < BATCH; i++) {
      ASSERT_EQ(statuses[i], uint32_t(OK)) << b << "/" << i;
      seqs[size_t(b) * BATCH + i] = results[i].seq;
      // Repeats the debit and credit formulas of the request lambda: the debit loses 1 + i and the
      // credit gains it. A change to one must be made in the other, or the balance check at the
      // end fails.
      expected_net[1 + (b + i) % ACCOUNTS] -= 1 + i;
      expected_net[1 + (1 + (b + i) % ACCOUNTS + i % 7) % ACCOUNTS] += 1 + i;
    }
    bool caught_up = false;
    // Allows up to 5000 sleeps of one millisecond, so a stuck grower fails the test after some
    // five seconds instead of hanging it.
    for (int wait = 0; wait < 5000 && !caught_up; wait++) {
      // Equality is a stable sign of rest here: the batch has returned and no other thread posts,
      // so nothing adds requests while the grower catches up.
      caught_up = index->grow_requests_handled.load() == index->grow_requests.load();
      if (!caught_up) {
        struct timespec ts = {0, 1000 * 1000};
        nanosleep(&ts, nullptr);
      }
    }
    ASSERT_TRUE(caught_up) << "the grower never handled the growth batch " << b << " asked for";
  }
  uint64_t slots_after = 0;
  for (uint32_t p = 0; p < index->partition_count; p++) {
    partition_lock(&index->slabs[p]);
    slots_after += index->slabs[p].total_slots;
    partition_unlock(&index->slabs[p]);
  }
  // A strict bound above twice the old total means that some part of the index must have doubled
  // more than once.
  EXPECT_GT(slots_after, 2 * slots_before);
  EXPECT_GT(index->grows_completed.load(), 0u);
  // Zero shows that the grower did all of the growth and no transfer paid for a rehash. The wait
  // after each batch is what makes this hold regardless of scheduling.
  EXPECT_EQ(index->inline_rehashes.load(), 0u) << "growth below the full-sprig limit ran inline on the write path";
  EXPECT_EQ(index->insert_failures.load(), 0u);
  // Counts live entries after all the growth, so an entry lost or doubled while slots were moved
  // would show here.
  EXPECT_EQ(engine_partition_live_total(e), uint64_t(batches) * BATCH);

  // Taken before the retries, because a duplicate must be answered without adding a frame to the
  // log.
  uint64_t frames = te.frames();
  xfertest::ExpireHotRing(e);  // the retries are answered from the grown partition index itself
  for (uint32_t b = 0; b < batches; b++) {
    for (uint32_t i = 0; i < BATCH; i++)
      reqs[i] = request(b, i);
    engine_transfer_batch(e, reqs.data(), BATCH, results.data(), statuses.data());
    for (uint32_t i = 0; i < BATCH; i++) {
      ASSERT_EQ(statuses[i], uint32_t(OK_DUPLICATE)) << b << "/" << i;
      // The status alone would not show that the right entry was found; the same sequence number
      // does.
      EXPECT_EQ(results[i].seq, seqs[size_t(b) * BATCH + i]) << b << "/" << i;
    }
  }
  EXPECT_EQ(te.frames(), frames) << "retries write nothing";
  for (const auto& [account, net] : expected_net)
    EXPECT_EQ(te.net(account), net) << "account " << account;
}

TEST(EngineStart, AReaperThatCannotBeCreatedFailsTheStartAndShutdownStopsTheRest) {
  SeamGuard seams;
  TempDir dir;
  EnginePtr e = opentest::open_engine(run_tier_config(dir.path));
  // The mask holds one bit per engine thread. It is set after the open, so only the start meets
  // the failure.
  g_engine_thread_create_fail.store(1u << ENGINE_THREAD_REAPER);
  EXPECT_EQ(ledger_start(e.get()), -1);
  EXPECT_EQ(count_logged("[engine] failed to start ttl reaper thread"), 1);
  EXPECT_EQ(start_steps().back(), "ttl_reaper");
  // A raised stop flag together with an empty handle is the state that means no reaper. The flag
  // is left raised after the failed creation.
  EXPECT_EQ(e->threads.reaper_stop.load(), 1);
  EXPECT_FALSE(has(e->threads.reaper));
  EXPECT_EQ(e->threads.running.load(), 0);
  // What came before the reaper is left running for the shutdown.
  EXPECT_TRUE(has(e->threads.reclaim));
  EXPECT_TRUE(has(e->threads.evictor));
  EXPECT_TRUE(wait_thread_count("odb-reclaim", 1));
  EXPECT_TRUE(wait_thread_count("odb-evict", 1));
  // Nothing restarts the reaper of an engine that is not running.
  EXPECT_EQ(ledger_reaper_ensure_running(e.get()), 0);
  EXPECT_FALSE(has(e->threads.reaper));
  ledger_shutdown(e.get());
  expect_no_engine_threads();
  EXPECT_EQ(e->data_dir_lock_fd, -1);
}

TEST(EngineStart, ThreadsWhoseCreationFailsOnlyLogAndTheStartGoesOn) {
  SeamGuard seams;
  TempDir dir;
  // The grower is the open's: its creation fails there (logged, the open goes on) and the start tries once more.
  g_engine_thread_create_fail.store(1u << ENGINE_THREAD_GROWER);
  EnginePtr e = opentest::open_engine(run_tier_config(dir.path));
  ASSERT_GE(e->data_dir_lock_fd, 0);
  EXPECT_EQ(count_logged("[engine] failed to start partition grower thread"), 1);
  EXPECT_FALSE(has(e->threads.grower));
  // The reaper is left out of this mask because its failure refuses the whole start, while these
  // five only cost the engine a helper thread.
  g_engine_thread_create_fail.store((1u << ENGINE_THREAD_EVICTOR) | (1u << ENGINE_THREAD_RECLAIM) |
                                    (1u << ENGINE_THREAD_QREPAIR) | (1u << ENGINE_THREAD_GROWER) |
                                    (1u << ENGINE_THREAD_SEGWB));
  ASSERT_EQ(ledger_start(e.get()), 0);
  EXPECT_EQ(count_logged("[engine] failed to start dedup evictor thread"), 1);
  EXPECT_EQ(count_logged("[engine] failed to start the WAL reclaim thread"), 1);
  EXPECT_EQ(count_logged("[engine] failed to start query repair thread"), 1);
  // The count is 2 because the records are not cleared between the open and the start, so it holds
  // one message from each attempt.
  EXPECT_EQ(count_logged("[engine] failed to start partition grower thread"), 2);
  EXPECT_EQ(e->threads.grower_stop.load(), 1);
  EXPECT_FALSE(has(e->threads.grower));
  EXPECT_EQ(thread_count("odb-idx-grow"), 0);
  // The write-back thread's failure is silent and hands write-back back to the appends.
  EXPECT_EQ(e->threads.segwb_started, 0);
  EXPECT_EQ(e->segments->deferred.load(), 0);
  EXPECT_TRUE(wait_thread_count("odb-ttl", 1));
  EXPECT_EQ(thread_count("odb-reclaim"), 0);
  ledger_shutdown(e.get());
  expect_no_engine_threads();
}

// One row per injected refusal. With both flags false, as for ingress_batcher, the start has
// stopped the reaper and the query repair thread again, but this test says nothing about the
// services; a later table checks those.
struct InjectedCase {
  int step;
  const char* step_name;
  // Null where the step refuses without a message of its own, in which case the log check is
  // skipped.
  const char* logged;
  bool services_undone;      // authentication and the tracer are shut down again (or never came up)
  bool reaper_left_running;  // the step fails with nothing undone
};

TEST(EngineStart, AServiceThatRefusesFailsTheStartWithItsMessageAndItsUndo) {
  const InjectedCase cases[] = {
      {ENGINE_START_STEP_CLUSTER, "cluster", "[engine] failed to start cluster runtime", true, false},
      {ENGINE_START_STEP_AUTHN, "authn", "[engine] authn init failed: injected failure", true, false},
      {ENGINE_START_STEP_TRACER, "tracer", "[engine] tracer init failed", true, false},
      {ENGINE_START_STEP_INGRESS_BATCHER, "ingress_batcher", "[engine] failed to start leader ingress batcher", false,
       false},
      {ENGINE_START_STEP_QUERY_EMIT, "query_emit", nullptr, false, true},
  };
  for (const InjectedCase& k : cases) {
    SCOPED_TRACE(k.step_name);
    SeamGuard seams;
    TempDir dir;
    EnginePtr e = opentest::open_engine(opentest::test_config(dir.path));
    clear_records();
    // Set once the engine is open, so the open runs undisturbed and the refusal falls in the
    // start.
    g_engine_start_fail_step.store(k.step);
    EXPECT_EQ(ledger_start(e.get()), -1);
    EXPECT_EQ(start_steps().back(), k.step_name);
    if (k.logged != nullptr) {
      EXPECT_EQ(count_logged(k.logged), 1);
    }
    if (k.services_undone) {
      EXPECT_EQ(e->runtime.tracer.initialised, 0);
      EXPECT_EQ(e->runtime.authn_ready, 0);
    }
    if (k.reaper_left_running) {
      EXPECT_TRUE(wait_thread_count("odb-ttl", 1));
      // The engine still counts as running after this refusal although the start returned -1. The
      // caller must therefore still shut it down, as after the other refusals.
      EXPECT_EQ(e->threads.running.load(), 1);
    } else {
      EXPECT_EQ(thread_count("odb-ttl"), 0);
      EXPECT_EQ(thread_count("odb-qrepair"), 0);
      // The grower runs while the engine is open, whatever became of the start.
      EXPECT_TRUE(wait_thread_count("odb-idx-grow", 1));
      EXPECT_EQ(e->threads.running.load(), 0);
    }
    ledger_shutdown(e.get());
    expect_no_engine_threads();
    EXPECT_EQ(e->data_dir_lock_fd, -1);
  }
}

struct FailingServiceCase {
  const char* name;
  // A plain function pointer, so the lambdas cannot capture anything; the directory is passed in
  // because the paths they set must lie inside the test's own directory.
  void (*configure)(NodeConfig* c, const std::string& dir);
  // Text to look for in the log. Where a message goes on with a path, the text stops at the
  // opening quote, since the path differs on each run.
  const char* logged;
  const char* last_step;
};

TEST(EngineStart, ServicesTurnedOnThatCannotStartFailTheStartInsteadOfRunningWithoutThem) {
  const FailingServiceCase cases[] = {
      {"audit log",
       [](NodeConfig* c, const std::string& d) {
         c->audit_log_enabled = 1;
         snprintf(c->audit_log_dir, sizeof(c->audit_log_dir), "%s", d.c_str());
         FILE* log = fopen((d + "/audit.log").c_str(), "w");  // a last line without a chain head
         if (log == nullptr) return;
         fputs("{\"seq\":0}\n", log);
         fclose(log);
       },
       "[engine] audit log open failed: recovering audit chain head from '", "audit"},
      {"audit dir",
       [](NodeConfig* c, const std::string& d) {
         c->audit_log_enabled = 1;
         // A directory cannot be made beneath a regular file, whoever runs the test. A refusal
         // built on permission bits would not hold for root.
         snprintf(c->audit_log_dir, sizeof(c->audit_log_dir), "%s/plain-file/audit", d.c_str());
       },
       "[engine] could not create audit dir", "audit"},
      {"otlp",
       [](NodeConfig* c, const std::string&) {
         snprintf(c->otlp_endpoint, sizeof(c->otlp_endpoint), "%s", "http://127.0.0.1:4318");
         g_engine_start_fail_step.store(ENGINE_START_STEP_OTLP);
       },
       "[engine] OTLP exporter start failed: injected failure", "otlp"},
      {"event log",
       [](NodeConfig* c, const std::string& d) {
         c->event_stream_enabled = 1;
         snprintf(c->event_stream_dir, sizeof(c->event_stream_dir), "%s/plain-file/events", d.c_str());
       },
       "[engine] event stream open failed: could not create event dir '", "events"},
  };
  for (const FailingServiceCase& k : cases) {
    SCOPED_TRACE(k.name);
    SeamGuard seams;
    TempDir dir;
    // Created before configure and the open, so that the paths beneath it are already impossible
    // when the start tries them.
    FILE* f = fopen((dir.path + "/plain-file").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    NodeConfig c = opentest::test_config(dir.path);
    k.configure(&c, dir.path);
    EnginePtr e = opentest::open_engine(c);
    clear_records();
    EXPECT_EQ(ledger_start(e.get()), -1);
    EXPECT_EQ(count_logged(k.logged), 1);
    EXPECT_EQ(start_steps().back(), k.last_step);
    // Refusals of later steps must leave the earlier services down too, so the same checks apply
    // to every row whichever service refused.
    EXPECT_EQ(e->runtime.audit_log.fd, -1);
    EXPECT_EQ(e->runtime.tracer.initialised, 0);
    EXPECT_EQ(e->runtime.authn_ready, 0);
    EXPECT_EQ(e->threads.otlp_started, 0);
    EXPECT_EQ(e->runtime.events_open, 0);
    EXPECT_EQ(e->threads.running.load(), 0);
    // Only the grower runs: it is the open's, and the engine is still open.
    for (const std::string& name : engine_thread_names()) {
      if (name == "odb-idx-grow")
        EXPECT_TRUE(wait_thread_count(name, 1));
      else
        EXPECT_EQ(thread_count(name), 0) << name;
    }
    ledger_shutdown(e.get());
    EXPECT_EQ(e->data_dir_lock_fd, -1);
  }
}

TEST(EngineStart, TheAuditDirectoryIsCreatedOwnerOnlyAndTheLogOpensInIt) {
  SeamGuard seams;
  TempDir dir;
  NodeConfig c = opentest::test_config(dir.path);
  // Only the switch is set here. The directory keeps its configured value, and the checks expect
  // the log at audit/audit.log below the data directory.
  c.audit_log_enabled = 1;
  EnginePtr e = opentest::open_engine(c);
  ASSERT_EQ(ledger_start(e.get()), 0);
  struct stat st;
  ASSERT_EQ(stat((dir.path + "/audit").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask drops the file type bits and keeps the permissions, so access for group or others
  // would fail the comparison.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(std::string(e->runtime.audit_log.path), dir.path + "/audit/audit.log");
  EXPECT_GE(e->runtime.audit_log.fd, 0);
  ledger_shutdown(e.get());
  EXPECT_EQ(e->runtime.audit_log.fd, -1);
  EXPECT_EQ(e->runtime.audit_log.path[0], 0);
}

TEST(EngineStart, WithExportAndTheEventLogOnTheExporterRunsAndTheLogHoldsStartRoleAndStop) {
  SeamGuard seams;
  TempDir dir;
  NodeConfig c = opentest::test_config(dir.path);
  // Nothing listens there: the exporter runs and its posts fail, which costs the engine nothing.
  snprintf(c.otlp_endpoint, sizeof(c.otlp_endpoint), "%s", "http://127.0.0.1:9/v1/traces");
  c.otlp_export_interval_ns = 0;
  c.event_stream_enabled = 1;
  EnginePtr e = opentest::open_engine(c);
  ASSERT_EQ(ledger_start(e.get()), 0);
  EXPECT_EQ(e->threads.otlp_started, 1);
  EXPECT_TRUE(wait_thread_count("odb-otlp", 1));
  EXPECT_EQ(e->runtime.otlp.interval_ns, 1000000000ULL) << "0 stands for one second";
  ASSERT_NE(e->runtime.events, nullptr);
  ledger_shutdown(e.get());
  expect_no_engine_threads();
  EXPECT_EQ(thread_count("odb-otlp"), 0);
  EXPECT_EQ(e->threads.otlp_started, 0);
  EXPECT_EQ(e->runtime.events, nullptr);
  // The monitor writes the role it found before anything else, and the shutdown joins it before "stopping".
  std::ifstream in(dir.path + "/events/events.log");
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration. The file is read after the shutdown, when the event log has been closed and its
  // last event is in it.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t started = text.find("\"name\":\"started\",\"msg\":\"obridb engine ready node_id=");
  size_t observed = text.find("\"name\":\"role_observed\"");
  size_t stopping = text.find("\"name\":\"stopping\",\"msg\":\"obridb engine shutting down node_id=");
  EXPECT_NE(started, std::string::npos) << text;
  EXPECT_NE(stopping, std::string::npos) << text;
  EXPECT_LT(started, observed);
  // This also catches a missing role event: find then returns npos, the largest value, which
  // passes the comparison before this one but cannot be less than the position of "stopping".
  EXPECT_LT(observed, stopping);
}

TEST(EngineStart, ReaperEnsureRunningLeavesARunningReaperAndReplacesAStoppedOne) {
  SeamGuard seams;
  TempDir dir;
  EnginePtr e = opentest::open_engine(opentest::test_config(dir.path));
  // Not started: the start owns the reaper, nothing is made here.
  EXPECT_EQ(ledger_reaper_ensure_running(e.get()), 0);
  EXPECT_FALSE(has(e->threads.reaper));
  EXPECT_EQ(ledger_reaper_ensure_running(nullptr), 0);

  ASSERT_EQ(ledger_start(e.get()), 0);
  ASSERT_TRUE(wait_thread_count("odb-ttl", 1));
  // Kept to show that a call on a healthy reaper leaves the very same thread in place, not merely
  // one with the same name.
  pthread_t first = e->threads.reaper;
  EXPECT_EQ(ledger_reaper_ensure_running(e.get()), 0);
  EXPECT_TRUE(pthread_equal(first, e->threads.reaper));
  EXPECT_EQ(thread_count("odb-ttl"), 1);

  // A stopped reaper is replaced by exactly one new one.
  e->threads.reaper_stop.store(1);
  // The raised flag is what marks the reaper as stopped. The call has to clear it again, or the
  // new thread would be told to stop as soon as it ran.
  EXPECT_EQ(ledger_reaper_ensure_running(e.get()), 0);
  EXPECT_EQ(e->threads.reaper_stop.load(), 0);
  EXPECT_TRUE(has(e->threads.reaper));
  EXPECT_TRUE(wait_thread_count("odb-ttl", 1));

  // A replacement that cannot be created: -1, stop flag set, no handle.
  e->threads.reaper_stop.store(1);
  g_engine_thread_create_fail.store(1u << ENGINE_THREAD_REAPER);
  // The old reaper is gone by the time the creation fails, so the engine is left with none, as the
  // count of 0 below confirms.
  EXPECT_EQ(ledger_reaper_ensure_running(e.get()), -1);
  EXPECT_EQ(e->threads.reaper_stop.load(), 1);
  EXPECT_FALSE(has(e->threads.reaper));
  EXPECT_TRUE(wait_thread_count("odb-ttl", 0));
  // The failure is not final: with creation working again, the next call starts a reaper from the
  // state with the flag raised and no handle.
  g_engine_thread_create_fail.store(0);
  EXPECT_EQ(ledger_reaper_ensure_running(e.get()), 0);
  EXPECT_TRUE(wait_thread_count("odb-ttl", 1));
  ledger_shutdown(e.get());
  expect_no_engine_threads();
}

TEST(EngineStart, ReaperRestartsRacingTheShutdownNeverOutliveIt) {
  SeamGuard seams;
  TempDir dir;
  EnginePtr e = opentest::open_engine(opentest::test_config(dir.path));
  ASSERT_EQ(ledger_start(e.get()), 0);
  std::atomic<bool> done{false};
  std::atomic<uint32_t> restarts{0};
  // Plays a caller that keeps stopping and replacing the reaper. It is told to end only after the
  // shutdown has returned, so its calls fall before, during and after the shutdown.
  std::thread apply([&] {
    while (!done.load()) {
      e->threads.reaper_stop.store(1);
      // A call on an engine that no longer runs also returns 0, without making a thread, so the
      // counter may go on rising after the shutdown.
      if (ledger_reaper_ensure_running(e.get()) == 0) restarts++;
    }
  });
  // Waits for five successful calls before the shutdown, so the race is under way when it begins;
  // 1000 sleeps of 5 ms bound the wait to about five seconds.
  for (int i = 0; i < 1000 && restarts.load() < 5; i++) {
    struct timespec ts = {0, 5 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
  ledger_shutdown(e.get());
  done.store(true);
  // Joined before the handle is checked, so no later call could still create a reaper, and before
  // the engine that the thread uses is destroyed.
  apply.join();
  EXPECT_GE(restarts.load(), 5u);
  EXPECT_FALSE(has(e->threads.reaper));
  EXPECT_EQ(e->threads.running.load(), 0);
  EXPECT_TRUE(wait_thread_count("odb-ttl", 0));
}

TEST(EngineStart, OtlpProtocolChoiceFallsBackToJsonWithOneWarning) {
  struct Case {
    const char* text;
    int protobuf;
    bool warns;
  };
  // Case does not matter, but the whole text must match: "proto" is accepted while "proto3" and "
  // json" are not, so there is no prefix match and no trimming. An empty text means JSON without a
  // warning.
  const Case cases[] = {{"", 0, false},         {"json", 0, false},  {"JSON", 0, false},
                        {"protobuf", 1, false}, {"Proto", 1, false}, {"PROTOBUF", 1, false},
                        {"xml", 0, true},       {"proto3", 0, true}, {" json", 0, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    // A fresh guard for each row keeps the counts apart; three rows log the same unknown-protocol
    // key and each must see it exactly once.
    SeamGuard seams;
    EXPECT_EQ(engine_otlp_protocol_protobuf(k.text), k.protobuf);
    EXPECT_EQ(count_logged("otlp_protocol_unknown|"), k.warns ? 1 : 0);
    if (k.warns) {
      EXPECT_EQ(
          count_logged(std::string("[engine] otlp_protocol='") + k.text + "' not recognised; falling back to JSON"), 1);
    }
  }
  EXPECT_EQ(engine_otlp_protocol_protobuf(nullptr), 0);
}

TEST(EngineStart, AuditWatermarkKeyDecodesExactly64HexDigits) {
  const std::string good = "00112233445566778899aabbccddeeffFFEEDDCCBBAA99887766554433221100";
  uint8_t key[AUDIT_WATERMARK_KEY_BYTES];
  ASSERT_EQ(audit_watermark_key_decode(good.c_str(), key), 0);
  EXPECT_EQ(key[0], 0x00);
  // Two digits make one byte, the high half first, so 64 digits fill the 32 bytes. Bytes 15 and 16
  // are written as "ff" and "FF", which shows that both cases decode alike.
  EXPECT_EQ(key[1], 0x11);
  EXPECT_EQ(key[15], 0xFF);
  EXPECT_EQ(key[16], 0xFF);
  EXPECT_EQ(key[31], 0x00);
  std::string bad_digit = good;
  // Position 41 is the second digit of byte 20, so a decoder working from the front has 20 good
  // bytes behind it when it refuses. That makes the check for a cleared key meaningful.
  bad_digit[41] = 'g';
  // The prefix, blank and sign entries keep the length at 64, so they must be refused for their
  // characters. Number parsers such as strtoul would accept those forms. The 62-digit entry is a
  // whole number of bytes but still too short.
  const std::string bad[] = {"",
                             good.substr(0, 63),
                             good.substr(0, 62),
                             good + "0",
                             "0x" + good.substr(2),
                             " " + good.substr(1),
                             "+f" + good.substr(2),
                             bad_digit};
  for (const std::string& text : bad) {
    SCOPED_TRACE(text);
    // Filled with a non-zero pattern first, so the zeros found afterwards can only come from the
    // decoder.
    memset(key, 0xAB, sizeof(key));
    EXPECT_EQ(audit_watermark_key_decode(text.c_str(), key), -1);
    for (uint8_t b : key)
      ASSERT_EQ(b, 0) << "a refused key leaves no partial key behind";
  }
  EXPECT_EQ(audit_watermark_key_decode(nullptr, key), -1);
}

// What each refused start leaves up, step by step: the services a refusal undoes and the ones it leaves to the
// shutdown (a refusal past the events step undoes no service; past the ingress batcher, nothing). Then the
// shutdown stops the rest and the directory opens and starts again.
struct RefusalCase {
  const char* name;
  void (*arrange)(NodeConfig* c);  // turns on a service this build cannot bring up, or injects a refusal
  const char* last_step;
  // These four flags tell what is still up after the refused start. The rows show the groups: a
  // refusal at the tracer, otlp or events step keeps the watchdog alone, one at the reaper or the
  // ingress batcher also keeps the services, evictor and reclaim, and one at query_emit keeps
  // everything.
  bool watchdog;
  bool tracer_and_authn;
  bool evictor_and_reclaim;
  bool reaper_and_qrepair;
};

TEST(EngineStart, EachRefusalUndoesExactlyItsStepsAndTheDirectoryStartsAgain) {
  const RefusalCase cases[] = {
      {"audit",
       [](NodeConfig* c) {
         c->audit_log_enabled = 1;
         c->audit_stream_enabled = 1;
         // A socket path past what a Unix socket holds refuses the stream after the log opened.
         std::string dir = std::string(c->data_dir) + "/" + std::string(120, 'a');
         // A name of 120 characters is within the usual 255-byte limit for a file name, so the
         // directory can be made and the log opened. It exceeds the 108 bytes Linux gives a Unix
         // socket path, so the refusal comes from the stream.
         snprintf(c->audit_log_dir, sizeof(c->audit_log_dir), "%s", dir.c_str());
       },
       "audit", false, false, false, false},
      {"cluster", [](NodeConfig*) { g_engine_start_fail_step.store(ENGINE_START_STEP_CLUSTER); }, "cluster", false,
       false, false, false},
      {"authn", [](NodeConfig*) { g_engine_start_fail_step.store(ENGINE_START_STEP_AUTHN); }, "authn", false, false,
       false, false},
      {"authn without its key file",
       [](NodeConfig* c) {
         std::string keys = std::string(c->data_dir) + "/no-such-api-keys";
         snprintf(c->api_key_file, sizeof(c->api_key_file), "%s", keys.c_str());
       },
       "authn", false, false, false, false},
      {"tracer", [](NodeConfig*) { g_engine_start_fail_step.store(ENGINE_START_STEP_TRACER); }, "tracer", true, false,
       false, false},
      {"otlp",
       [](NodeConfig* c) {
         snprintf(c->otlp_endpoint, sizeof(c->otlp_endpoint), "%s", "http://127.0.0.1:4318");
         g_engine_start_fail_step.store(ENGINE_START_STEP_OTLP);
       },
       "otlp", true, false, false, false},
      {"events",
       [](NodeConfig* c) {
         // The exporter is up when the event log's directory turns out to be a file: the refusal stops it again.
         snprintf(c->otlp_endpoint, sizeof(c->otlp_endpoint), "%s", "http://127.0.0.1:4318");
         c->event_stream_enabled = 1;
         std::string events = std::string(c->data_dir) + "/not-a-dir";
         FILE* f = fopen(events.c_str(), "w");
         if (f != nullptr) fclose(f);
         snprintf(c->event_stream_dir, sizeof(c->event_stream_dir), "%s/events", events.c_str());
       },
       "events", true, false, false, false},
      {"ttl_reaper", [](NodeConfig*) { g_engine_thread_create_fail.store(1u << ENGINE_THREAD_REAPER); }, "ttl_reaper",
       true, true, true, false},
      {"ingress_batcher", [](NodeConfig*) { g_engine_start_fail_step.store(ENGINE_START_STEP_INGRESS_BATCHER); },
       "ingress_batcher", true, true, true, false},
      {"query_emit", [](NodeConfig*) { g_engine_start_fail_step.store(ENGINE_START_STEP_QUERY_EMIT); }, "query_emit",
       true, true, true, true},
  };
  for (const RefusalCase& k : cases) {
    SCOPED_TRACE(k.name);
    SeamGuard seams;
    TempDir dir;
    NodeConfig c = run_tier_config(dir.path);
    EnginePtr e = opentest::open_engine(c);
    clear_records();
    // The arrangement works on the test's copy of the configuration and is put into the engine
    // only after the open. The open thus runs with plain settings, and the refusal can only come
    // from the start.
    k.arrange(&c);
    e->config = c;
    EXPECT_EQ(ledger_start(e.get()), -1);
    // Both injections are cleared right after the refused start, so that the second open and start
    // of this directory do not meet them.
    g_engine_start_fail_step.store(0);
    g_engine_thread_create_fail.store(0);
    EXPECT_EQ(start_steps().back(), k.last_step);
    EXPECT_EQ(e->runtime.audit_log.fd, -1);
    EXPECT_EQ(e->threads.otlp_started, 0);
    EXPECT_EQ(e->runtime.events_open, 0);
    EXPECT_EQ(e->threads.watchdog_started, k.watchdog ? 1 : 0);
    EXPECT_EQ(ledger_watchdog_running(), k.watchdog ? 1 : 0);
    EXPECT_EQ(e->runtime.tracer.initialised, k.tracer_and_authn ? 1 : 0);
    EXPECT_EQ(e->runtime.authn_ready, k.tracer_and_authn ? 1 : 0);
    EXPECT_EQ(has(e->threads.evictor), k.evictor_and_reclaim);
    EXPECT_EQ(has(e->threads.reclaim), k.evictor_and_reclaim);
    EXPECT_EQ(has(e->threads.reaper), k.reaper_and_qrepair);
    EXPECT_EQ(has(e->threads.qrepair), k.reaper_and_qrepair);
    // The grower is the open's, not the start's: no refusal of the start stops it.
    EXPECT_TRUE(has(e->threads.grower));
    // Running goes with the reaper: it is 1 only for query_emit, the one row whose refusal comes
    // with all the threads before it left up.
    EXPECT_EQ(e->threads.running.load(), k.reaper_and_qrepair ? 1 : 0);
    EXPECT_EQ(e->threads.segwb_started, 0);
    ledger_shutdown(e.get());
    expect_no_engine_threads();
    EXPECT_EQ(ledger_watchdog_running(), 0);
    EXPECT_EQ(e->data_dir_lock_fd, -1);
    EXPECT_EQ(e->open_built, 0u);
    // Uses a new configuration because c still carries the settings that caused the refusal.
    EnginePtr again = opentest::open_engine(run_tier_config(dir.path));
    ASSERT_EQ(ledger_start(again.get()), 0);
    ledger_shutdown(again.get());
    expect_no_engine_threads();
  }
}

// A refused open unwinds through the shutdown exactly once from the chain mode check on; a refusal before it only
// closes the lock (no shutdown phase runs).
TEST(EngineStart, ARefusedOpenUnwindsThroughOneShutdownOnlyOnceItHasBuiltSomething) {
  struct Case {
    // The injected open step. Refusals at validate and storage_keys come before anything has been
    // built; the other four have state to unwind.
    int step;
    bool shutdown;
  } cases[] = {
      {ENGINE_OPEN_STEP_VALIDATE, false},    {ENGINE_OPEN_STEP_STORAGE_KEYS, false},
      {ENGINE_OPEN_STEP_MEMORY_SLABS, true}, {ENGINE_OPEN_STEP_DEDUP_OPEN, true},
      {ENGINE_OPEN_STEP_WAL, true},          {ENGINE_OPEN_STEP_MANIFEST_FLOOR, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.step);
    SeamGuard seams;
    TempDir dir;
    g_engine_open_fail_step.store(k.step);
    std::string err;
    // The refused open still hands back an engine object, so its lock and build state can be
    // inspected below.
    EnginePtr e = opentest::open_engine(opentest::test_config(dir.path), &err);
    g_engine_open_fail_step.store(0);
    EXPECT_NE(err, "");
    // Comparing the whole list also proves a single unwinding: a second shutdown that ran its
    // phases again would make the record longer.
    EXPECT_EQ(shutdown_phases(), k.shutdown ? SHUTDOWN_PHASES : std::vector<std::string>{});
    EXPECT_EQ(e->data_dir_lock_fd, -1);
    EXPECT_EQ(e->open_built, 0u);
  }
}

}  // namespace

TEST(EngineStart, ASecondStartIsRefusedAndLeavesTheRunningEngineAlone) {
  SeamGuard seams;
  TempDir dir;
  EnginePtr e = opentest::open_engine(run_tier_config(dir.path));
  ASSERT_EQ(ledger_start(e.get()), 0);
  ASSERT_TRUE(wait_thread_count("odb-ttl", 1));
  // Copied so that the checks after the refused call can tell the original threads from
  // replacements, which would carry the same names.
  const pthread_t reaper = e->threads.reaper;
  const pthread_t reclaim = e->threads.reclaim;
  clear_records();
  EXPECT_EQ(ledger_start(e.get()), -1);
  EXPECT_TRUE(start_steps().empty()) << "the second start ran no step";
  EXPECT_EQ(count_logged("already started"), 1);
  EXPECT_TRUE(pthread_equal(e->threads.reaper, reaper));
  EXPECT_TRUE(pthread_equal(e->threads.reclaim, reclaim));
  EXPECT_EQ(thread_count("odb-ttl"), 1) << "no second reaper";
  // The refused second call must not reset this flag, since the shutdown that follows belongs to
  // the first start.
  EXPECT_EQ(e->threads.running.load(), 1);
  ledger_shutdown(e.get());
  expect_no_engine_threads();
}
