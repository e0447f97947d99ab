// The three maintenance threads on an engine with written transfers: the evictor moves identities to the store and
// stops promptly (also inside its start delay), warns once about a wedged sweep under an injected clock and clears
// once, and holds a writer at the hard limit until its next cycle; the TTL reaper sweeps at once, then per interval,
// and watches the grower; the query repair thread runs requested repairs, supersedes catch-ups, gives up on cold
// damage after four repairs, reports stale holds oldest first and stays quiet about them when the alert is off.
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "dedup/ledger_dedup_runstore.h"
#include "dedup/ledger_dedup_store.h"
#include "foundation/ledger_clock.h"
#include "maint_test_support.h"
#include "support/node_api.h"
#include "transfer_test_support.h"

using namespace xfertest;
using mainttest::BodyThread;
using mainttest::eventually;
using mainttest::LogTap;

namespace {

// Nanoseconds in one second. The cycle, pass and step functions take their clock as a parameter,
// so a time such as 31 * S + S / 2 below means 31.5 s on a clock the test sets, with no real
// waiting.
constexpr uint64_t S = 1000000000ULL;

// A store that keeps what it is given in memory.
struct MemoryCold {
  // Held for every access to entries: while the evictor thread persists, the test thread reads the
  // size through stored().
  std::mutex mutex;
  // Keyed by the 32 raw bytes of the identity, so its size counts distinct identities, not persist
  // calls.
  std::map<std::string, PartitionEntry> entries;
};

// Valid only for a handle whose state points at a MemoryCold, as the one in EvictEngine does.
MemoryCold* cold_of(DedupStoreHandle* h) { return static_cast<MemoryCold*>(h->state); }

// Answers 1 with *out filled on a hit. On a miss it answers 0 and leaves *out untouched, so the
// caller must look at the result before the entry.
int cold_lookup(DedupStoreHandle* h, const uint8_t* id, PartitionEntry* out) {
  MemoryCold* c = cold_of(h);
  std::lock_guard<std::mutex> hold(c->mutex);
  // The length is passed explicitly because an identity may contain zero bytes, which would end a
  // plain C string early and make different identities share a key.
  auto it = c->entries.find(std::string(reinterpret_cast<const char*>(id), 32));
  if (it == c->entries.end()) return 0;
  *out = it->second;
  return 1;
}

// Keeps a copy of each entry, so the caller's array may go once this returns. An identity
// persisted twice replaces its first entry, and a batch of zero entries succeeds without a change.
int cold_persist(DedupStoreHandle* h, const PartitionEntry* e, size_t n) {
  MemoryCold* c = cold_of(h);
  std::lock_guard<std::mutex> hold(c->mutex);
  for (size_t i = 0; i < n; i++)
    c->entries[std::string(reinterpret_cast<const char*>(e[i].id), 32)] = e[i];
  return 0;
}

// Only the name, the lookup and the uncovered persist are filled in; the value-initialised struct
// leaves the other operations unset. A test that drives the engine into another store operation
// has to add it here first.
const DedupStoreOps cold_ops = [] {
  DedupStoreOps ops{};
  ops.name = "test-cold";
  ops.lookup = cold_lookup;
  ops.persist_batch_uncovered = cold_persist;
  return ops;
}();

// An assembled engine (the test owns its store) with two accounts and n posted transfers.
struct EvictEngine {
  // The member order matters: handle points at cold, and the engine in f is given a pointer to
  // handle. Members are destroyed in reverse, so the engine goes first and both targets outlive
  // it.
  MemoryCold cold;
  DedupStoreHandle handle{&cold_ops, &cold};
  std::unique_ptr<TransferEngine> f;
  // Posts x0, x1, ... of amount 1 each from account 1 to account 2, so net(2) equals the number of
  // transfers and a transfer posted twice would show as one too many. With with_store false no
  // store is attached here.
  explicit EvictEngine(int transfers, bool with_store = true) {
    EngineOptions o;
    o.real_open = false;
    f = std::make_unique<TransferEngine>(o);
    LedgerEngine* e = f->e();
    // With 0 the evicted identities reach the store through cold_persist. The coverage indexer
    // test sets 1 instead and builds the index itself.
    e->config.dedup_eviction_wal_index = 0;
    if (with_store) e->dedup_store = &handle;
    f->account(1);
    f->account(2);
    // EXPECT and not ASSERT, because a fatal googletest assertion returns from the function it
    // stands in and cannot be used in a constructor.
    for (int i = 0; i < transfers; i++)
      EXPECT_EQ(post(e, req("x" + std::to_string(i), 1, 2, 1)).status, uint32_t(OK));
  }
  // The handle is a member of this object, not a store made by dedup_store_run_create. The pointer
  // is cleared before f is destroyed, so the engine's teardown finds no store to work on.
  ~EvictEngine() { f->e()->dedup_store = nullptr; }
  LedgerEngine* e() { return f->e(); }
  size_t stored() {
    std::lock_guard<std::mutex> hold(cold.mutex);
    return cold.entries.size();
  }
};

// Uses the steady clock, so a change of the wall clock during a test cannot distort the measured
// stop time.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Dedup evictor.

TEST(EngineMaintEvictor, MovesIdentitiesAboveTheHotTargetToTheStoreAndStopsOnItsFlag) {
  // Twelve residents against a target of 4 mean at least 8 must leave memory, which is where the 8
  // in the wait below comes from. Checking both sides shows that the identities were moved and not
  // just dropped.
  EvictEngine r(12);
  LedgerEngine* e = r.e();
  e->config.dedup_hot_target_entries = 4;
  LogTap log;
  // The tap is set up before the thread starts and read after it has stopped, so the started,
  // final stats and stopped lines all fall within its life.
  BodyThread evictor(dedup_evictor_thread_fn, e, &e->threads.evictor_stop);
  ASSERT_TRUE(eventually([&] { return engine_partition_live_total(e) <= 4 && r.stored() >= 8; }));
  ASSERT_TRUE(eventually([&] { return e->maint.evict_cycles.load() >= 2; }));
  auto start = std::chrono::steady_clock::now();
  evictor.stop();
  EXPECT_LT(seconds_since(start), 2.0);
  EXPECT_EQ(log.count("[dedup-evictor] started"), 1);
  EXPECT_EQ(log.count("[dedup-evictor] stats(final): cycles="), 1);
  EXPECT_EQ(log.count("[dedup-evictor] stopped"), 1);
  // Evicted identities still answer their retries, from the store.
  ExpireHotRing(e);
  // The retry repeats x0 with its first accounts and amount. A duplicate answer together with a
  // balance of 12, not 13, shows that it was recognised and moved no money again.
  Posted again = post(e, req("x0", 1, 2, 1));
  EXPECT_EQ(again.status, uint32_t(OK_DUPLICATE));
  EXPECT_EQ(r.f->net(2), 12);
  std::unique_ptr<EngineMetrics> m(new EngineMetrics);
  engine_get_metrics(e, m.get());
  EXPECT_EQ(m->dedup_evict_cycles_total, e->maint.evict_cycles.load());
  EXPECT_GT(m->dedup_evict_sleep_ns_total, 0u);
}

// Uses a real run store and the log-driven index in place of the in-memory store. The set-up order
// counts: the store is opened and attached first, then the index is activated, initialised and
// given its cursor, and only then are accounts and transfers written, so the index is ready for
// all of them.
TEST(EngineMaintEvictor, WithTheCoverageIndexerCoversTheLogAndTheSweepReleasesCoveredIdentities) {
  EngineOptions o;
  o.real_open = false;
  TransferEngine f(o);
  LedgerEngine* e = f.e();
  e->config.dedup_eviction_wal_index = 1;
  e->config.dedup_hot_target_entries = 4;
  snprintf(e->config.reclaim_owner, sizeof(e->config.reclaim_owner), "%s", "sweep");
  DedupStoreHandle* store = dedup_store_run_create(4);
  ASSERT_NE(store, nullptr);
  std::string dir = f.path + "/idem";
  mkdir(dir.c_str(), 0755);
  ASSERT_EQ(store->ops->open(store, dir.c_str()), 0);
  e->dedup_store = store;
  ASSERT_EQ(engine_dedup_index_will_activate(e), 1);
  engine_dedup_index_activate(e);
  ASSERT_EQ(engine_dedup_index_init(e), 0);
  // The cursor starts from the coverage the opened store reports, so the index continues where the
  // store ends. This happens before the first transfer of the test is written.
  engine_dedup_index_seed_cursor(e, dedup_store_coverage_seq(store));
  engine_dedup_index_arm_gap_check(e);
  f.account(1);
  f.account(2);
  for (int i = 0; i < 40; i++)
    ASSERT_EQ(post(e, req("c" + std::to_string(i), 1, 2, 1)).status, uint32_t(OK));
  // Read after the last post and before the evictor starts: the store's coverage has to reach this
  // mark to include all forty transfers.
  uint64_t published = e->published_batch_seq.load();
  {
    // The evictor is confined to this block, which closes before the index is freed and the store
    // is closed below, since the evictor's cycles work on both.
    BodyThread evictor(dedup_evictor_thread_fn, e, &e->threads.evictor_stop);
    EXPECT_TRUE(eventually([&] { return dedup_store_coverage_seq(store) >= published; }));
    EXPECT_TRUE(eventually([&] { return engine_partition_live_total(e) < 40; }));
  }
  EXPECT_GE(e->dedup_index.counters.entries.load(), 40u);
  // Every identity still answers its retry, from memory or from the tier.
  ExpireHotRing(e);
  // Tries c0, c7, c14, c21, c28 and c35, a spread from the oldest to the newest, so that both
  // released identities and ones still in memory can be among them.
  for (int i = 0; i < 40; i += 7)
    EXPECT_EQ(post(e, req("c" + std::to_string(i), 1, 2, 1)).status, uint32_t(OK_DUPLICATE)) << i;
  EXPECT_EQ(f.net(2), 40);
  // The index goes first, then the store, and the pointer is cleared last. The engine is destroyed
  // at the end of the test and must not be left pointing at a closed store.
  engine_dedup_index_free(e);
  dedup_store_close(store);
  e->dedup_store = nullptr;
}

TEST(EngineMaintEvictor, StopsDuringItsStartDelay) {
  EvictEngine r(0);
  LedgerEngine* e = r.e();
  e->config.dedup_hot_target_entries = 4;
  // A minute is far beyond the 2 s allowed for the stop, so a prompt end can only come from the
  // stop flag and not from the delay running out. The cycle count of 0 confirms that the first
  // cycle was never reached.
  e->config.dedup_evict_start_delay_ms = 60000;
  LogTap log;
  BodyThread evictor(dedup_evictor_thread_fn, e, &e->threads.evictor_stop);
  // Waits for the started line so that the stop reaches a thread that is already running.
  ASSERT_TRUE(eventually([&] { return log.count("[dedup-evictor] started") == 1; }));
  auto start = std::chrono::steady_clock::now();
  evictor.stop();
  EXPECT_LT(seconds_since(start), 2.0) << "the delay is sliced and checks the stop flag";
  EXPECT_EQ(e->maint.evict_cycles.load(), 0u);
  EXPECT_EQ(log.count("[dedup-evictor] stopped"), 1);
}

TEST(EngineMaintEvictor, AWedgedSweepWarnsAfterThirtySecondsAndClearsOnce) {
  // Three residents stand above both the target of 1 and the hard limit of 2, and stay there
  // through every cycle of this test.
  EvictEngine r(3, /*with_store=*/false);  // nothing can be released: no store to prove identities in
  LedgerEngine* e = r.e();
  e->config.dedup_hot_target_entries = 1;
  e->config.dedup_hot_hard_limit_entries = 2;
  LogTap log;
  DedupEvictorLocal local{};
  // Stops just before the duration, so counting this prefix finds a wedge warning of any length,
  // while the longer text below also checks the seconds.
  const std::string wedged = "[dedup-evictor] resident index 3 >= dedup_hot_hard_limit_entries 2 for ";
  EXPECT_EQ(dedup_evictor_cycle(e, &local, 1 * S), DEDUP_EVICTOR_SLEEP);
  EXPECT_EQ(e->write.admission.backpressure.load(), 1) << "at the limit: admission sheds";
  // The refused transfer adds no identity, so the resident count stays at 3, as the later log
  // lines expect. The test leaves evictor_alive alone, so the post is refused and not held back as
  // in the waiting-writer test below.
  EXPECT_EQ(post(e, req("shed", 1, 2, 1)).status, uint32_t(ERR_CAPACITY));
  // The wedge clock started with the cycle at 1 s. At 20 s it has run 19 s and at 31 s exactly 30
  // s, which is not yet enough. At 31.5 s it has run 30.5 s and the warning reports 30 whole
  // seconds.
  dedup_evictor_cycle(e, &local, 20 * S);
  dedup_evictor_cycle(e, &local, 31 * S);
  EXPECT_EQ(log.count(wedged), 0) << "not before 30 s";
  dedup_evictor_cycle(e, &local, 31 * S + S / 2);
  EXPECT_EQ(log.count(wedged + "30 s with NO entry the sweep could release"), 1);
  // Only 28.5 s after the warning, so inside the minute in which it may not be repeated.
  dedup_evictor_cycle(e, &local, 60 * S);
  EXPECT_EQ(log.count(wedged), 1) << "at most one a minute";
  // The limit is raised: the cleared line comes once, and admission opens.
  e->config.dedup_hot_hard_limit_entries = 1000;
  // Three residents are now under the limit of 1000, so this cycle logs the cleared line and opens
  // admission. The cycle a second later finds no wedge to clear and must add no second line.
  dedup_evictor_cycle(e, &local, 61 * S);
  dedup_evictor_cycle(e, &local, 62 * S);
  EXPECT_EQ(log.count("[dedup-evictor] the sweep is releasing entries again (resident 3, hard limit 1000)"), 1);
  EXPECT_EQ(e->write.admission.backpressure.load(), 0);
  EXPECT_EQ(post(e, req("admitted", 1, 2, 1)).status, uint32_t(OK));
}

// A writer at the hard limit while the evictor runs waits for its cycles instead of being refused at once; the
// cycle that takes the count under the limit lets it in, two that move nothing leave the refusal to the gate. The
// test drives the cycles itself, standing in for the evictor thread.
struct WaitingWriter {
  // Atomic because the test thread reads it while the writer may still be posting.
  std::atomic<bool> done{false};
  // Needs no atomic: it is written before done is set, and the test reads it only after joining
  // the thread.
  uint32_t status = 0;
  // Declared last so that done and status are already initialised when the thread starts in the
  // constructor. Placed above them, the writer could store its result and have it overwritten by
  // their initialisers.
  std::thread thread;
  WaitingWriter(LedgerEngine* e, const char* id)
      : thread([this, e, id] {
          status = post(e, req(id, 1, 2, 1)).status;
          done.store(true);
        }) {}
  // A std::thread destroyed while joinable ends the process. The test joins on its normal path;
  // this covers an assertion that leaves the test early.
  ~WaitingWriter() {
    if (thread.joinable()) thread.join();
  }
};

TEST(EngineMaintEvictor, AWriterAtTheHardLimitWaitsForTheEvictorsNextCycle) {
  struct Case {
    const char* name;
    uint64_t limit_at_the_cycle;  // the hard limit when the awaited cycle runs
    bool stale_cycle_first;       // a cycle that began before the wait ends first, having moved nothing
    uint32_t want;
  };
  const Case cases[] = {
      {"the cycle takes the count under the limit: admitted", 1000, false, OK},
      {"the cycles move nothing and the count stays at the limit: refused", 2, false, ERR_CAPACITY},
      {"a cycle begun before the wait ends empty, the next takes the count under: admitted", 1000, true, OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EvictEngine r(3, /*with_store=*/false);  // nothing can be released
    LedgerEngine* e = r.e();
    AdmissionGates& g = e->write.admission;
    e->config.dedup_hot_target_entries = 1;
    e->config.dedup_hot_hard_limit_entries = 2;
    DedupEvictorLocal local{};
    dedup_evictor_cycle(e, &local, 1 * S);
    ASSERT_EQ(g.backpressure.load(), 1) << "at the limit";
    // Set before the writer starts, since a writer is held back only while an evictor counts as
    // alive. No evictor thread exists here, so this flag stands in for it.
    g.evictor_alive.store(1);
    // Ten minutes in milliseconds, so that the outcome is decided by the cycles and not by the
    // time limit.
    g.backpressure_wait_max_ms = 600000;  // only a writer that never wakes reaches it
    uint64_t refused_before = g.hard_limit_rejected_total.load();
    WaitingWriter writer(e, "held");
    // No cycle may run before the writer is counted as waiting. Otherwise the raised limit could
    // open the gate first and the post would pass without waiting at all.
    ASSERT_TRUE(eventually([&] { return g.backpressure_waiters.load() == 1; }));
    EXPECT_FALSE(writer.done.load()) << "held back, not refused";
    // Reports the end of a cycle without progress. It moves the cycle count by one, and the writer
    // needs two before it gives up, so it must still be waiting when the real cycle takes the
    // count under the limit.
    if (c.stale_cycle_first) engine_dedup_backpressure_cycle_done(e, false);
    e->config.dedup_hot_hard_limit_entries = c.limit_at_the_cycle;
    // Two cycles are needed for the refusal case: the first to end may have begun before the wait,
    // so only the second proves that nothing can move. In the other cases the first cycle already
    // admits the writer.
    dedup_evictor_cycle(e, &local, 2 * S);
    dedup_evictor_cycle(e, &local, 3 * S);
    writer.thread.join();
    EXPECT_EQ(writer.status, c.want);
    EXPECT_EQ(g.backpressure_waiters.load(), 0u);
    EXPECT_EQ(g.backpressure_waits_total.load(), 1u);
    // Counted against the value taken before the writer started. A refusal after a wait adds
    // exactly one rejection, and an admitted writer adds none.
    EXPECT_EQ(g.hard_limit_rejected_total.load() - refused_before, c.want == OK ? 0u : 1u);
    g.evictor_alive.store(0);
  }
}

// Over its target under a light load, every cycle moves the few identities committed since the last one; running
// the next cycle at once would write a small run to every shard with its syncs back to back beside the WAL's.
TEST(EngineMaintEvictor, RunsAgainAtOnceOnlyForABatchsWorthOfWorkOrWaitingWriters) {
  struct Case {
    const char* name;
    int64_t moved;
    uint64_t backlog, resident;
    uint32_t waiters;
    bool again;
  };
  const uint64_t target = 200000;
  // Moved identities count as a batch's worth only over the target: 4096 at 204,096 residents asks
  // for another cycle, 5000 at 150,000 does not. Entries still on the ring count on their own, as
  // 4096 do with just 100 residents. One waiting writer is enough once something moved, but zero
  // moved or a fault never runs again at once.
  const Case cases[] = {
      {"nothing moved, however much waits", 0, 100000, 900000, 3, false},
      {"a fault", -1, 100000, 900000, 3, false},
      {"a trickle over the target", 300, 20, 200300, 0, false},
      {"a batch's worth over the target", 4096, 0, 204096, 0, true},
      {"a batch's worth under the target", 5000, 0, 150000, 0, false},
      {"a batch's worth still on the ring", 10, 4096, 100, 0, true},
      {"writers held at the hard limit", 1, 0, 600000, 1, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(engine_dedup_evictor_work_left(c.moved, c.backlog, c.resident, target, c.waiters), c.again) << c.name;
}

// A writer gives up waiting only on a cycle that ran wholly after its wait began (the first to end may have drained
// the ring before the writers' last batches reached it) and neither moved identities nor left any on their way:
// still on the ring, or in frames written and not yet published.
TEST(EngineMaintEvictor, WritersAtTheLimitGiveUpOnlyWhenNoCycleCanMoveAnything) {
  struct Progress {
    const char* name;
    int64_t moved;
    uint64_t backlog, assigned, published;
    bool progress;
  };
  // Assigned 12 against published 10 means two batches are written whose identities have yet to
  // arrive, which counts as progress even when the cycle moved nothing. A fault outweighs both
  // signs: its row has a backlog of 7 and the same gap, and still reports none.
  const Progress cycles[] = {
      {"moved identities", 5, 0, 10, 10, true},
      {"a fault", -1, 7, 12, 10, false},
      {"nothing moved, nothing coming", 0, 0, 10, 10, false},
      {"nothing moved, identities still on the ring", 0, 3, 10, 10, true},
      {"nothing moved, frames written and not yet published", 0, 0, 12, 10, true},
  };
  for (const Progress& c : cycles)
    EXPECT_EQ(engine_dedup_evictor_progress(c.moved, c.backlog, c.assigned, c.published), c.progress) << c.name;
  struct Wait {
    const char* name;
    uint32_t at_start, seen;
    uint8_t progress;
    bool hopeless;
  };
  // The wait is hopeless once two cycles have ended since it began and the latest made no
  // progress: 7 to 8 is one, 7 to 9 is two. The counts are compared by unsigned difference, so
  // from 0xFFFFFFFF to 1 is also two, where a plain comparison would see the count go backwards.
  const Wait waits[] = {
      {"no cycle ended yet", 7, 7, 0, false},
      {"the cycle running when the wait began ended with nothing", 7, 8, 0, false},
      {"a whole cycle since, with nothing", 7, 9, 0, true},
      {"a whole cycle since, with progress", 7, 9, 1, false},
      {"the cycle count wrapped", 0xFFFFFFFFu, 1, 0, true},
  };
  for (const Wait& w : waits)
    EXPECT_EQ(engine_dedup_backpressure_hopeless(w.at_start, w.seen, w.progress), w.hopeless) << w.name;
}

TEST(EngineMaintEvictor, ReportsEveryTwentyCyclesAndEndsOnAFaultOfAHaltedEngine) {
  EvictEngine r(2);
  LedgerEngine* e = r.e();
  e->config.dedup_hot_target_entries = 100;
  LogTap log;
  DedupEvictorLocal local{};
  // Two residents against a target of 100 leave nothing to evict, so all forty cycles are empty
  // ones. The periodic line is due on the 20th and the 40th, which makes two.
  for (int i = 1; i <= 40; i++)
    EXPECT_EQ(dedup_evictor_cycle(e, &local, uint64_t(i) * S), DEDUP_EVICTOR_SLEEP);
  EXPECT_EQ(log.count("[dedup-evictor] stats(periodic)"), 2);
  EXPECT_EQ(e->maint.evict_cycles.load(), 40u);
  EXPECT_EQ(e->maint.evict_empty_cycles.load(), 40u) << "under the hot target nothing moves";
  ledger_halt(e, ERR_INVARIANT_VIOLATED, "test halt");
  EXPECT_EQ(dedup_evictor_cycle(e, &local, 41 * S), DEDUP_EVICTOR_EXIT);
}

// ---------------------------------------------------------------------------------------------------------
// TTL reaper.

TEST(EngineMaintReaper, FirstPassSweepsAtOnceThenOncePerInterval) {
  TransferEngine f;
  f.account(1);
  f.account(2);
  LedgerEngine* e = f.e();
  Posted a = post(e, req("a", 1, 2, 1));
  Posted b = post(e, req("b", 1, 2, 1));
  // The floor is recorded at position 1, which the log has already reached, so it is in force and
  // may retire identities. It covers the first transfer and leaves the second one resident.
  ASSERT_EQ(segment_dir_advance_history_floor(e->segments, uint64_t(a.result.seq), 1, 0, 0, 0), 1);
  TtlReaperLocal local{};
  const uint64_t interval = 100000000ULL;
  // The zeroed local state has its next sweep at 0, so the pass at 5 s is already due. It sweeps
  // and sets the next one 60 s on, at 65 s. The returned wait is at most the 100 ms interval, less
  // the time the pass took.
  uint64_t wait = ttl_reaper_pass(e, &local, 5 * S, 60 * S, interval);
  EXPECT_LE(wait, interval);
  EXPECT_EQ(local.next_sweep_ns, 65 * S);
  EXPECT_EQ(e->maint.floor_retired.load(), 1u);
  ASSERT_EQ(segment_dir_advance_history_floor(e->segments, uint64_t(b.result.seq), 2, 0, 0, 0), 1);
  ttl_reaper_pass(e, &local, 6 * S, 60 * S, interval);
  EXPECT_EQ(e->maint.floor_retired.load(), 1u) << "no sweep before its interval";
  // With 50 ms left to the sweep, the wait is cut from 100 ms to that remainder. The lower bound
  // of 40 ms checks that the pass does not come back early to spin until the sweep is due.
  wait = ttl_reaper_pass(e, &local, 65 * S - 50000000ULL, 60 * S, interval);
  EXPECT_LE(wait, 50000000ULL) << "the wait ends at the sweep";
  EXPECT_GT(wait, 40000000ULL);
  // Exactly at 65 s the sweep is due, and it retires the second transfer, whose floor has been
  // waiting since before the pass at 6 s.
  ttl_reaper_pass(e, &local, 65 * S, 60 * S, interval);
  EXPECT_EQ(e->maint.floor_retired.load(), 2u);
  EXPECT_EQ(engine_partition_live_total(e), 0u);
}

TEST(EngineMaintReaper, WarnsAboutAStalledGrowerAtMostOncePerMinute) {
  // The stall is staged by hand below: the open's own grower would sweep it away, so this engine runs none.
  g_engine_thread_create_fail.store(1u << ENGINE_THREAD_GROWER);
  TransferEngine f;
  // The switch is global and was read while the engine opened. It is cleared at once so that
  // engines opened later get their grower again.
  g_engine_thread_create_fail.store(0);
  LedgerEngine* e = f.e();
  ASSERT_TRUE(pthread_equal(e->threads.grower, pthread_t{}));
  PartitionIndex* index = &e->partition_index;
  // These three values stage the stall: a grower that claims to be present, whose last pass began
  // at 89 s, with one grow request still unhandled.
  index->grower_present.store(1);
  index->grower_pass_start_ns.store(89 * S);
  index->grow_requests.store(index->grow_requests_handled.load() + 1);
  LogTap log;
  TtlReaperLocal local{};
  // Puts the next floor sweep out of reach, so these passes do nothing but watch the grower.
  local.next_sweep_ns = UINT64_MAX;
  const std::string line = "[pidx] the idempotency-slab grower (odb-idx-grow) has not swept for ";
  // Measured from 89 s: at 99 s the grower is 10 s behind, not yet a stall; at 100 s it is 11 s
  // behind and is reported as 11000 ms. At 150 s only 50 s have passed since that warning, and at
  // 160 s the full minute has, so the second one comes.
  ttl_reaper_pass(e, &local, 99 * S, 60 * S, 100000000ULL);
  EXPECT_EQ(log.count(line), 0) << "10 s is not yet a stall";
  ttl_reaper_pass(e, &local, 100 * S, 60 * S, 100000000ULL);
  EXPECT_EQ(log.count(line + "11000 ms"), 1);
  ttl_reaper_pass(e, &local, 150 * S, 60 * S, 100000000ULL);
  EXPECT_EQ(log.count(line), 1);
  ttl_reaper_pass(e, &local, 160 * S, 60 * S, 100000000ULL);
  EXPECT_EQ(log.count(line), 2);
  std::unique_ptr<EngineMetrics> m(new EngineMetrics);
  engine_get_metrics(e, m.get());
  EXPECT_EQ(m->partition_grow_stall_warnings_total, 2u);
  // Withdraws the claim before the engine is torn down, as no grower thread exists behind it.
  index->grower_present.store(0);
}

TEST(EngineMaintReaper, ThreadRetiresByTheFloorAndStopsOnItsFlag) {
  TransferEngine f;
  f.account(1);
  f.account(2);
  LedgerEngine* e = f.e();
  Posted a = post(e, req("a", 1, 2, 1));
  ASSERT_EQ(segment_dir_advance_history_floor(e->segments, uint64_t(a.result.seq), 1, 0, 0, 0), 1);
  LogTap log;
  BodyThread reaper(ttl_reaper_thread_fn, e, &e->threads.reaper_stop);
  ASSERT_TRUE(eventually([&] { return engine_partition_live_total(e) == 0; }));
  auto start = std::chrono::steady_clock::now();
  reaper.stop();
  EXPECT_LT(seconds_since(start), 2.0);
  EXPECT_EQ(log.count("[ttl-reaper] started"), 1);
  EXPECT_EQ(log.count("[ttl-reaper] stopped"), 1);
}

// ---------------------------------------------------------------------------------------------------------
// Query repair.

TEST(EngineMaintQueryRepair, ARequestRunsARebuildAndReopensReads) {
  TransferEngine f;
  LedgerEngine* e = f.e();
  LogTap log;
  // Starts with a retry delay of 1 s and no polls counted.
  QueryRepairLocal local{1, 0};
  ledger_query_state_invalidate(e);
  EXPECT_EQ(ledger_query_state_reads_safe(e), 0);
  // This step runs the whole rebuild, on an engine without transfers, hence through seq=0. It
  // answers AGAIN so that the caller looks for further work at once; the next step finds none and
  // answers POLL.
  EXPECT_EQ(query_repair_step(e, &local, 7 * S, nullptr), QUERY_REPAIR_AGAIN);
  EXPECT_EQ(e->query_flags.repair_requested.load(), 0);
  EXPECT_EQ(e->query_flags.repair_pending.load(), 0);
  EXPECT_EQ(e->query_flags.last_repair_ns.load(), 7 * S);
  EXPECT_EQ(ledger_query_state_reads_safe(e), 1);
  EXPECT_EQ(log.count("[query-repair] rebuilding derived query indexes in background through seq=0"), 1);
  EXPECT_EQ(log.count("[query-repair] repair complete"), 1);
  EXPECT_EQ(query_repair_step(e, &local, 8 * S, nullptr), QUERY_REPAIR_POLL);
  EXPECT_EQ(e->query_flags.invalidations.load(), 1u);
}

TEST(EngineMaintQueryRepair, ARequestWaitsQuietlyWhileASnapshotInstallHoldsTheGate) {
  TransferEngine f;
  LedgerEngine* e = f.e();
  LogTap log;
  QueryRepairLocal local{1, 0};
  ledger_query_state_invalidate(e);
  uint64_t token = engine_install_rebuild_gate_enter(e);
  // A hundred steps while the gate is held must log nothing: the gate is looked at before the
  // rebuild announces itself, so waiting for a long install does not fill the log.
  for (int i = 0; i < 100; i++)
    ASSERT_EQ(query_repair_step(e, &local, 7 * S, nullptr), QUERY_REPAIR_GATE_WAIT);
  EXPECT_EQ(e->query_flags.repair_requested.load(), 1) << "the request is kept for after the install";
  EXPECT_EQ(log.count("[query-repair] rebuilding derived query indexes"), 0);
  EXPECT_EQ(log.count("gave way to a snapshot install"), 0);
  engine_install_rebuild_gate_exit(e, token);
  EXPECT_EQ(query_repair_step(e, &local, 8 * S, nullptr), QUERY_REPAIR_AGAIN);
  EXPECT_EQ(ledger_query_state_reads_safe(e), 1);
  EXPECT_EQ(log.count("[query-repair] rebuilding derived query indexes"), 1);
}

TEST(EngineMaintQueryRepair, APendingRepairWaitsOutTheCooldown) {
  TransferEngine f;
  LedgerEngine* e = f.e();
  e->config.query_repair_cooldown_ms = 30000;
  QueryRepairLocal local{1, 0};
  // Staged by hand: the last repair was at 10 s and the cooldown is 30 s, so the pending repair
  // may not start before 40 s.
  e->query_flags.last_repair_ns.store(10 * S);
  e->query_flags.repair_pending.store(1);
  e->query_flags.reads_closed.store(1);
  EXPECT_EQ(query_repair_step(e, &local, 20 * S, nullptr), QUERY_REPAIR_POLL);
  EXPECT_EQ(e->query_flags.repair_pending.load(), 1);
  EXPECT_EQ(ledger_query_state_reads_safe(e), 0) << "reads stay closed while the repair waits";
  // At exactly 40 s the first step only turns the pending repair into a requested one. The rebuild
  // itself runs in the step after it, which is why two steps are taken at the same time.
  EXPECT_EQ(query_repair_step(e, &local, 40 * S, nullptr), QUERY_REPAIR_AGAIN);
  EXPECT_EQ(e->query_flags.repair_requested.load(), 1);
  EXPECT_EQ(query_repair_step(e, &local, 40 * S, nullptr), QUERY_REPAIR_AGAIN);
  EXPECT_EQ(e->query_flags.last_repair_ns.load(), 40 * S);
  EXPECT_EQ(ledger_query_state_reads_safe(e), 1);
}

TEST(EngineMaintQueryRepair, ACatchUpIsSupersededByAPendingRepairElseRuns) {
  TransferEngine f;
  LedgerEngine* e = f.e();
  LogTap log;
  QueryRepairLocal local{1, 0};
  // Both kinds of work are due at once. The first step drops the catch-up, since a full repair
  // covers it too, and leaves the request standing; the second step then runs that repair.
  ledger_query_catchup_request(e, 50);
  ledger_query_repair_request(e);
  EXPECT_EQ(query_repair_step(e, &local, 1 * S, nullptr), QUERY_REPAIR_AGAIN);
  EXPECT_EQ(e->query_flags.catchup_seq.load(), 0u);
  EXPECT_EQ(log.count("[query-repair] query-index catch-up through seq=50 superseded by a pending full repair"), 1);
  EXPECT_EQ(e->query_flags.repair_requested.load(), 1) << "the repair itself still runs";
  EXPECT_EQ(query_repair_step(e, &local, 1 * S, nullptr), QUERY_REPAIR_AGAIN);
  EXPECT_EQ(e->query_flags.repair_requested.load(), 0);

  // A catch-up runs onto a loaded checkpoint at or below its target.
  e->query->health.checkpoint_loaded.store(1);
  // The checkpoint at 1 lies below the target of 60, so there is a base to catch up from and no
  // full rebuild is needed.
  e->query->checkpoint_seq.store(1);
  ledger_query_catchup_request(e, 60);
  EXPECT_EQ(query_repair_step(e, &local, 2 * S, nullptr), QUERY_REPAIR_AGAIN);
  EXPECT_EQ(e->query_flags.catchup_seq.load(), 0u);
  EXPECT_EQ(e->maint.query_catchups_done.load(), 1u);
  EXPECT_GE(e->maint.query_catchup_last_ms.load(), 1u);
  EXPECT_EQ(log.count("through seq=60 done in "), 1);
  EXPECT_EQ(log.count("derived reads reopened"), 1);
  std::unique_ptr<EngineMetrics> m(new EngineMetrics);
  engine_get_metrics(e, m.get());
  EXPECT_EQ(m->query_repair_suppressed_total, 1u);
  EXPECT_EQ(m->query_repair_requests_total, 1u);
}

TEST(EngineMaintQueryRepair, ColdDamageAfterFourRepairsIsOnlyReported) {
  TransferEngine f;
  LedgerEngine* e = f.e();
  LogTap log;
  QueryRepairLocal local{1, 0};
  // Damage marked while no cold run is damaged any more: the mark clears, nothing is repaired.
  e->query_flags.cold_damage.store(1);
  EXPECT_EQ(query_repair_step(e, &local, 1 * S, nullptr), QUERY_REPAIR_POLL);
  EXPECT_EQ(e->query_flags.cold_damage.load(), 0);
  EXPECT_EQ(e->query_flags.cold_repair_count.load(), 0u);
  EXPECT_EQ(e->query_flags.repair_requested.load(), 0);
  // The fifth report, after four repairs.
  e->query_flags.cold_repair_count.store(4);
  e->query_flags.cold_damage.store(1);
  // Only the repair count differs from the first report, and it decides the outcome: at 4 the
  // damage is reported and given up on. The mark is cleared in both cases, so the same damage is
  // not reported again on the next poll.
  EXPECT_EQ(query_repair_step(e, &local, 2 * S, nullptr), QUERY_REPAIR_POLL);
  EXPECT_EQ(e->query_flags.cold_damage.load(), 0);
  EXPECT_EQ(e->query_flags.repair_requested.load(), 0);
  EXPECT_EQ(log.count("[index-cold] a cold run failed verification again after 4 repairs; not repairing again"), 1);
  EXPECT_EQ(ledger_query_state_reads_safe(e), 1);
}

TEST(EngineMaintQueryRepair, EndsOnItsStopFlagOrWhenWorkIsDueOnAHaltedEngine) {
  TransferEngine f;
  LedgerEngine* e = f.e();
  QueryRepairLocal local{1, 0};
  EXPECT_EQ(query_repair_step(e, &local, 1 * S, nullptr), QUERY_REPAIR_POLL) << "nothing due: keeps polling";
  ledger_halt(e, ERR_INVARIANT_VIOLATED, "test halt");
  // A halt alone does not end the thread. It is looked at only when work is due, which is why the
  // same step answers EXIT as soon as a repair has been requested.
  EXPECT_EQ(query_repair_step(e, &local, 1 * S, nullptr), QUERY_REPAIR_POLL) << "a halted engine with nothing due";
  ledger_query_repair_request(e);
  EXPECT_EQ(query_repair_step(e, &local, 1 * S, nullptr), QUERY_REPAIR_EXIT);
  e->threads.qrepair_stop.store(1);
  EXPECT_EQ(query_repair_step(e, &local, 1 * S, nullptr), QUERY_REPAIR_EXIT);
}

TEST(EngineMaintQueryRepair, StaleHoldsAreNeverReportedWithTheAlertOff) {
  TransferEngine f;
  LedgerEngine* e = f.e();
  e->config.pending_reserve_alert_age_ns = 0;
  LogTap log;
  QueryRepairLocal local{1, 0};
  // The steps are 0.1 s apart on the injected clock. 1200 of them pass the 600th poll twice, which
  // leaves the count at 0 again.
  for (int i = 0; i < 1200; i++)
    ASSERT_EQ(query_repair_step(e, &local, uint64_t(i + 1) * S / 10, nullptr), QUERY_REPAIR_POLL);
  EXPECT_EQ(local.polls, 0u) << "the count restarts on the 600th poll";
  engine_warn_stale_pending(e);
  engine_warn_stale_pending(nullptr);
  EXPECT_EQ(log.count("stale"), 0);
}

// Holds older than the alert age are reported with their detail, oldest first; a fresh one is not.
TEST(EngineMaintQueryRepair, StaleHoldsAreReportedOldestFirst) {
  TransferEngine f;
  LedgerEngine* e = f.e();
  e->config.pending_reserve_alert_age_ns = 60ULL * 1000000000;
  uint64_t now_ms = ledger_wall_now_ms();
  struct Hold {
    uint8_t first_byte;
    uint64_t opened_ago_ms;
    int64_t amount;
    uint64_t stamp_seq;
  } holds[] = {{0xA1, 120000, 11, 31}, {0xB2, 7200000, 22, 32}, {0xC3, 0, 33, 33}};
  for (const Hold& h : holds) {
    uint8_t id[32] = {h.first_byte}, debit[16] = {1}, credit[16] = {2};
    // Fixes the seq that the next put is stamped with, so that the report can be checked for an
    // exact seq. It is switched off after the loop so that later puts are not affected.
    pc_stamp_seq_set(1, h.stamp_seq);
    ASSERT_EQ(
        pc_put(e, debit, credit, 1, id, 1, 840, h.amount, 0, "h", 1, 0, ledger_hlc_encode(now_ms - h.opened_ago_ms, 0)),
        OK);
  }
  pc_stamp_seq_set(0, 0);
  LogTap log;
  engine_warn_stale_pending(e);
  std::string text = log.text();
  EXPECT_EQ(log.count("2 pending reservation(s) have been open longer"), 1);
  size_t oldest = text.find("stale hold b2000000... amount=22 opened at seq=32");
  size_t younger = text.find("stale hold a1000000... amount=11 opened at seq=31");
  ASSERT_NE(oldest, std::string::npos) << text;
  ASSERT_NE(younger, std::string::npos) << text;
  // The two old holds were put with the 2 minute one first and the 2 hour one second. Finding them
  // the other way round shows that the report sorts by age and does not follow the order of
  // insertion.
  EXPECT_LT(oldest, younger);
  EXPECT_EQ(log.count("stale hold c3"), 0);
  // These holds were put directly and not through a transfer, so no dedup entry exists for them
  // and both lines show the phase as 255.
  EXPECT_EQ(log.count("dedup_phase=255 (no dedup entry"), 2);
}

TEST(EngineMaintQueryRepair, ThreadServesARequestAndStopsOnItsFlag) {
  TransferEngine f;
  LedgerEngine* e = f.e();
  LogTap log;
  BodyThread repair(query_repair_thread_fn, e, &e->threads.qrepair_stop);
  ledger_query_state_invalidate(e);
  ASSERT_TRUE(
      eventually([&] { return e->query_flags.last_repair_ns.load() != 0 && ledger_query_state_reads_safe(e); }));
  auto start = std::chrono::steady_clock::now();
  repair.stop();
  EXPECT_LT(seconds_since(start), 2.0);
  EXPECT_EQ(log.count("[query-repair] started"), 1);
  EXPECT_EQ(log.count("[query-repair] repair complete"), 1);
  EXPECT_EQ(log.count("[query-repair] stopped"), 1);
}

namespace {

// Scripted rebuild answers: each call takes the next answer of its kind (the last one repeats).
struct ScriptedRebuild {
  // Neither list may be empty, because answer() takes size() - 1 as the last index, and that would
  // wrap round for an empty one.
  std::vector<int> repair_answers{0};
  std::vector<int> catchup_answers{0};
  size_t repairs = 0;
  size_t catchups = 0;
  bool request_during_repair = false;
  // Kind 1 asks for a catch-up, every other kind for a repair. The context must be the
  // ScriptedRebuild that ScriptGuard registered.
  static int answer(LedgerEngine* e, int kind, void* context) {
    ScriptedRebuild* s = static_cast<ScriptedRebuild*>(context);
    if (kind == 1) {
      const std::vector<int>& a = s->catchup_answers;
      return a[std::min(s->catchups++, a.size() - 1)];
    }
    // Raised before the answer is given, so to the caller the request arrives while its rebuild is
    // still running.
    if (s->request_during_repair) ledger_query_repair_request(e);
    const std::vector<int>& a = s->repair_answers;
    // The index stops at the last answer while the counter runs on: {-2, 0} gives -2, 0, 0, and
    // repairs still holds the total number of calls, which the tests can check.
    int rc = a[std::min(s->repairs++, a.size() - 1)];
    // A successful repair opens reads, so the script has to do it as well. Reads found closed
    // after an answer of 0 therefore come from how the step treats a request made in the meantime.
    if (rc == 0) e->query_flags.reads_closed.store(0);
    return rc;
  }
};

// The hook is global and keeps a pointer to the script, so a guard must be declared after its
// script to be destroyed before it. Clearing the hook gives later tests the real rebuild again.
struct ScriptGuard {
  explicit ScriptGuard(ScriptedRebuild* s) { ledger_query_rebuild_test_set_hook(ScriptedRebuild::answer, s); }
  ~ScriptGuard() { ledger_query_rebuild_test_set_hook(nullptr, nullptr); }
};

}  // namespace

TEST(EngineMaintQueryRepair, AFailedRepairIsRetriedWithADelayDoublingToAMinute) {
  TransferEngine f;
  LedgerEngine* e = f.e();
  ScriptedRebuild script;
  script.repair_answers = {-1, -1, -1, -1, -1, -1, -1, -1, 0};
  ScriptGuard guard(&script);
  LogTap log;
  QueryRepairLocal local{1, 0};
  ledger_query_state_invalidate(e);
  std::vector<uint32_t> sleeps;
  for (int i = 0; i < 8; i++) {
    uint32_t sleep_s = 0;
    // The step does not sleep itself but hands the delay back, so all eight failures can run at
    // the same clock time. The delay doubles from 1 to 32 s, and the next value, 64, is cut to 60.
    ASSERT_EQ(query_repair_step(e, &local, 1 * S, &sleep_s), QUERY_REPAIR_RETRY);
    EXPECT_EQ(e->query_flags.repair_requested.load(), 1) << "a failed repair stays requested";
    EXPECT_EQ(ledger_query_state_reads_safe(e), 0);
    sleeps.push_back(sleep_s);
  }
  EXPECT_EQ(sleeps, (std::vector<uint32_t>{1, 2, 4, 8, 16, 32, 60, 60}));
  EXPECT_EQ(log.count("[query-repair] rebuild failed; retrying in 1s"), 1);
  EXPECT_EQ(log.count("[query-repair] rebuild failed; retrying in 60s"), 2);
  EXPECT_EQ(e->maint.query_repair_failures.load(), 8u);
  EXPECT_EQ(query_repair_step(e, &local, 2 * S, nullptr), QUERY_REPAIR_AGAIN);
  EXPECT_EQ(ledger_query_state_reads_safe(e), 1);
  EXPECT_EQ(local.retry_delay_s, 1u) << "a success resets the delay";
}

TEST(EngineMaintQueryRepair, ARepairThatGivesWayToAnInstallIsRequestedAgain) {
  TransferEngine f;
  LedgerEngine* e = f.e();
  ScriptedRebuild script;
  script.repair_answers = {-2, 0};
  ScriptGuard guard(&script);
  QueryRepairLocal local{1, 0};
  ledger_query_repair_request(e);
  // The answer -2 means that the rebuild gave way. The request is put back and no failure is
  // counted, so the second step serves it without any retry delay.
  EXPECT_EQ(query_repair_step(e, &local, 1 * S, nullptr), QUERY_REPAIR_GATE_WAIT);
  EXPECT_EQ(e->query_flags.repair_requested.load(), 1);
  EXPECT_EQ(e->maint.query_repair_failures.load(), 0u) << "giving way is not a failure";
  EXPECT_EQ(query_repair_step(e, &local, 1 * S, nullptr), QUERY_REPAIR_AGAIN);
  EXPECT_EQ(e->query_flags.repair_requested.load(), 0);
}

TEST(EngineMaintQueryRepair, ARequestArrivingDuringARebuildLeavesItPendingWithReadsClosedUntilTheCooldown) {
  TransferEngine f;
  LedgerEngine* e = f.e();
  e->config.query_repair_cooldown_ms = 30000;
  ScriptedRebuild script;
  script.request_during_repair = true;
  ScriptGuard guard(&script);
  QueryRepairLocal local{1, 0};
  ledger_query_state_invalidate(e);
  // The repair at 10 s succeeds, but the request made during it falls inside the 30 s cooldown and
  // becomes pending. It waits at 20 s, turns into a request at 40 s and is served by the step
  // after that.
  EXPECT_EQ(query_repair_step(e, &local, 10 * S, nullptr), QUERY_REPAIR_AGAIN);
  EXPECT_EQ(e->query_flags.repair_requested.load(), 0);
  EXPECT_EQ(e->query_flags.repair_pending.load(), 1);
  EXPECT_EQ(ledger_query_state_reads_safe(e), 0) << "the rebuild may have missed what the new request is about";
  EXPECT_EQ(query_repair_step(e, &local, 20 * S, nullptr), QUERY_REPAIR_POLL);
  EXPECT_EQ(query_repair_step(e, &local, 40 * S, nullptr), QUERY_REPAIR_AGAIN);
  // Without this the second rebuild would raise a request of its own and leave yet another repair
  // pending.
  script.request_during_repair = false;
  EXPECT_EQ(query_repair_step(e, &local, 40 * S, nullptr), QUERY_REPAIR_AGAIN);
  EXPECT_EQ(e->query_flags.repair_pending.load(), 0);
  EXPECT_EQ(ledger_query_state_reads_safe(e), 1);
  EXPECT_EQ(script.repairs, 2u);
}

TEST(EngineMaintQueryRepair, AFailedCatchUpFallsBackToAFullRepairOnlyWhileReadsAreClosed) {
  struct Case {
    const char* name;
    int answer;
    bool reads_closed;
    bool want_repair;
    const char* want_head;  // the line up to its duration
    const char* want_tail;  // after it
  };
  // A full repair follows only if reads are closed and the catch-up did not give way: -1 and -4
  // then request one, with different log lines. With reads open, -1 is only logged. After -2 there
  // is neither a repair nor a line, although reads are closed.
  const Case cases[] = {
      {"failed, reads closed", -1, true, true, "catch-up through seq=9 failed after ",
       "ms; a full repair runs instead; derived reads stay closed until it completes"},
      {"no checkpoint, reads closed", -4, true, true, "catch-up through seq=9 superseded by a full rebuild after ",
       "ms; a full repair runs instead"},
      {"failed, reads open", -1, false, false, "catch-up through seq=9 failed after ", "ms; derived reads are open"},
      {"gave way to an install", -2, true, false, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransferEngine f;
    LedgerEngine* e = f.e();
    ScriptedRebuild script;
    script.catchup_answers = {c.answer};
    ScriptGuard guard(&script);
    LogTap log;
    QueryRepairLocal local{1, 0};
    e->query_flags.reads_closed.store(c.reads_closed ? 1 : 0);
    ledger_query_catchup_request(e, 9);
    EXPECT_EQ(query_repair_step(e, &local, 1 * S, nullptr), QUERY_REPAIR_AGAIN);
    EXPECT_EQ(e->query_flags.catchup_seq.load(), 0u);
    EXPECT_EQ(e->query_flags.repair_requested.load(), c.want_repair ? 1 : 0);
    if (c.want_head != nullptr) {
      // The line is checked in two pieces because the duration between them differs from run to
      // run.
      EXPECT_EQ(log.count(c.want_head), 1) << log.text();
      EXPECT_EQ(log.count(c.want_tail), 1) << log.text();
    } else {
      EXPECT_EQ(log.count("catch-up through seq=9"), 0) << log.text();
    }
    EXPECT_EQ(e->maint.query_catchups_done.load(), 0u);
  }
}
