// The write road's shared machinery: the staging gate and scratch pool, the digest-cut barrier, the admission
// gates' latches and levels (the hard limit decided once per batch), the registry admission rules, the prefix
// probe, balance arithmetic, the answer map and the settle turn.
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/ledger_balance_arith.h"
#include "engine/ledger_engine_admission.h"
#include "transfer_test_support.h"

using namespace xfertest;

namespace {

// Spins (yielding) until the condition holds; false after a generous bound so a broken gate fails, never hangs.
template <typename F>
bool eventually(F cond) {
  for (uint64_t i = 0; i < 200000000ULL; i++) {
    if (cond()) return true;
    std::this_thread::yield();
  }
  return false;
}

std::mutex g_events_mutex;
std::vector<std::string> g_events;
void capture_event(int, const char*, const char* event, const char*) {
  std::lock_guard<std::mutex> hold(g_events_mutex);
  g_events.push_back(event);
}
size_t events_named(const char* name) {
  std::lock_guard<std::mutex> hold(g_events_mutex);
  size_t n = 0;
  for (const std::string& e : g_events)
    n += e == name ? 1 : 0;
  return n;
}

}  // namespace

TEST(TransferGates, StageGateOfOneMakesTheSecondThreadWait) {
  EngineOptions o;
  o.open_wal = false;
  TransferEngine f(o);
  f.e()->config.batch_stage_concurrency = 1;
  engine_batch_scratch_destroy(f.e());
  ASSERT_EQ(engine_batch_scratch_init(f.e()), 0);
  StageGate& g = f.e()->write.gate;
  ASSERT_EQ(g.capacity, 1u);
  engine_stage_gate_enter(f.e());
  std::atomic<int> entered{0};
  std::thread other([&] {
    engine_stage_gate_enter(f.e());
    entered.store(1);
    engine_stage_gate_exit(f.e());
  });
  ASSERT_TRUE(eventually([&] { return g.waiters.load() == 1; }));
  EXPECT_EQ(entered.load(), 0);
  engine_stage_gate_exit(f.e());
  other.join();
  EXPECT_EQ(entered.load(), 1);
  EXPECT_EQ(g.holders.load(), 0);
  EXPECT_GE(g.waits_total.load(), 1u);
}

TEST(TransferGates, StageGateNestsAndSuspends) {
  EngineOptions o;
  o.open_wal = false;
  TransferEngine f(o);
  StageGate& g = f.e()->write.gate;
  engine_stage_gate_enter(f.e());
  engine_stage_gate_enter(f.e());
  EXPECT_EQ(g.holders.load(), 1) << "a nested enter takes no second place";
  EXPECT_EQ(engine_stage_gate_held_by_self(f.e()), 1);
  engine_stage_gate_exit(f.e());
  EXPECT_EQ(g.holders.load(), 1);
  engine_stage_gate_exit(f.e());
  EXPECT_EQ(g.holders.load(), 0);
  // Suspend gives the place up; exiting afterwards gives back nothing more.
  engine_stage_gate_enter(f.e());
  EXPECT_EQ(engine_stage_gate_suspend(f.e()), 1);
  EXPECT_EQ(g.holders.load(), 0);
  EXPECT_EQ(engine_stage_gate_held_by_self(f.e()), 0);
  EXPECT_EQ(engine_stage_gate_suspend(f.e()), 0) << "already given up";
  engine_stage_gate_exit(f.e());
  EXPECT_EQ(g.holders.load(), 0);
  // Suspend and resume with a wait takes the place back.
  engine_stage_gate_enter(f.e());
  int s = engine_stage_gate_suspend(f.e());
  engine_stage_gate_resume_wait(f.e(), s, 100);
  EXPECT_EQ(g.holders.load(), 1);
  EXPECT_EQ(engine_stage_gate_held_by_self(f.e()), 1);
  engine_stage_gate_exit(f.e());
  EXPECT_EQ(g.holders.load(), 0);
}

TEST(TransferGates, ScratchPoolLendsOnceThenAllocates) {
  EngineOptions o;
  o.open_wal = false;
  TransferEngine f(o);
  BatchScratch a, b;
  ASSERT_EQ(engine_batch_scratch_borrow(f.e(), 10, BATCH_SCRATCH_WANT_TIERED, &a), 0);
  EXPECT_EQ(a.pooled, 1);
  ASSERT_EQ(engine_batch_scratch_borrow(f.e(), 10, BATCH_SCRATCH_WANT_TIERED | BATCH_SCRATCH_WANT_APPLY_WORK, &b), 0);
  EXPECT_EQ(b.pooled, 0);
  EXPECT_NE(b.item_state, nullptr);
  EXPECT_NE(b.apply_work, nullptr);
  EXPECT_EQ(b.group_slots, nullptr) << "only what the flags ask for";
  engine_batch_scratch_return(f.e(), &b);
  engine_batch_scratch_return(f.e(), &a);
  ASSERT_EQ(engine_batch_scratch_borrow(f.e(), 1, 0, &a), 0);
  EXPECT_EQ(a.pooled, 1) << "the pool is free again";
  engine_batch_scratch_return(f.e(), &a);
  EXPECT_EQ(engine_batch_scratch_borrow(f.e(), 0, 1, &a), -1);
  EXPECT_EQ(engine_batch_scratch_borrow(f.e(), 1025, 1, &a), -1);
  engine_batch_scratch_destroy(f.e());
  EXPECT_EQ(engine_batch_scratch_borrow(f.e(), 1, 1, &a), -1);
  engine_stage_gate_enter(f.e());  // an uninitialised gate does nothing
  EXPECT_EQ(f.e()->write.gate.holders.load(), 0);
  engine_stage_gate_exit(f.e());
}

TEST(TransferGates, CutBarrierDrainsWritersAndNeverBlocksOneInside) {
  EngineOptions o;
  o.open_wal = false;
  TransferEngine f(o);
  CutBarrier& cut = f.e()->write.cut;
  // A cut asked from inside a write is refused at once.
  engine_cut_enter(f.e());
  EXPECT_EQ(engine_cut_close(f.e(), 1000), 1);
  // A writer that does not leave makes the cut give up and reopen.
  std::thread timed([&] { EXPECT_EQ(engine_cut_close(f.e(), 1), 1); });
  timed.join();
  EXPECT_EQ(cut.gate_closed.load(), 0);
  // A cut waiting on this writer: the writer re-enters without blocking, and the cut waits for its last exit.
  std::atomic<int> closed{-1};
  std::thread cutter([&] {
    closed.store(engine_cut_close(f.e(), 60000));
    if (closed.load() == 0) engine_cut_open(f.e());
  });
  ASSERT_TRUE(eventually([&] { return cut.gate_closed.load() == 1; }));
  engine_cut_enter(f.e());
  EXPECT_EQ(cut.writers_inside.load(), 2u);
  engine_cut_exit(f.e());
  EXPECT_EQ(closed.load(), -1);
  engine_cut_exit(f.e());
  cutter.join();
  EXPECT_EQ(closed.load(), 0);
  EXPECT_EQ(cut.closed_periods.load(), 1u);
  EXPECT_EQ(cut.writers_inside.load(), 0u);
}

TEST(TransferGates, CapacityLatchesLogOncePerEpisodeAndCountEveryRefusal) {
  EngineOptions o;
  o.open_wal = false;
  TransferEngine f(o);
  ledger_log_set_capture(capture_event);
  ledger_log_configure(LOG_LEVEL_WARN, LOG_FORMAT_PLAIN);
  ledger_log_throttle_set_window_ns(0);
  g_events.clear();
  LedgerEngine* e = f.e();
  DiskGuardFs fs;
  snprintf(fs.path, sizeof fs.path, "%s", "/data");
  fs.free_bytes = 10 << 20;
  fs.total_bytes = 100 << 20;
  fs.reserve_bytes = 20 << 20;
  EXPECT_EQ(engine_admission_disk_step(e, 1, &fs), 1);
  EXPECT_EQ(engine_admission_disk_step(e, 1, &fs), 1);
  fs.free_bytes = 30 << 20;
  EXPECT_EQ(engine_admission_disk_step(e, 0, &fs), 0);
  EXPECT_EQ(engine_admission_disk_step(e, 0, nullptr), 0);
  EXPECT_EQ(e->write.admission.disk_rejected_total.load(), 2u);
  EXPECT_EQ(events_named("disk_capacity_admission_blocked"), 1u);
  EXPECT_EQ(events_named("disk_capacity_admission_resumed"), 1u);
  EXPECT_EQ(engine_admission_disk_quorum_step(e, 1), 1);
  EXPECT_EQ(engine_admission_disk_quorum_step(e, 0), 0);
  EXPECT_EQ(events_named("disk_quorum_admission_blocked"), 1u);
  EXPECT_EQ(engine_admission_segment_step(e, 1, 1024, 0), 1);
  EXPECT_EQ(engine_admission_segment_step(e, 1, 1024, 0), 1);
  EXPECT_EQ(events_named("segment_capacity_admission_blocked"), 1u);
  EXPECT_EQ(engine_admission_memory_step(e, 1, 1 << 30, 1 << 20), 1);
  EXPECT_EQ(events_named("memory_budget_admission_blocked"), 1u);
  ledger_log_set_capture(nullptr);
  ledger_log_throttle_set_window_ns(1000000000ULL);
  waltest::quiet_logs();
}

// The segment gate keeps room for four history records per open hold: with one segment of headroom left it
// admits while no hold is open and refuses once one is; a second segment of headroom makes room again.
TEST(TransferGates, SegmentGateReservesFourRecordsPerOpenHold) {
  EngineOptions o;
  o.open_wal = false;
  TransferEngine f(o);
  LedgerEngine* e = f.e();
  TempDir segments_dir;
  SegmentDirectory segments{};
  ASSERT_EQ(segment_dir_init(&segments, segments_dir.path.c_str(), 8, 2), 0);
  segments.headroom.store(1);
  e->segments = &segments;
  ASSERT_EQ(pc_index_init(e), 0);
  EXPECT_EQ(engine_admission_capacity_blocked(e), 0);
  uint8_t id[32] = {9}, debit[16] = {1}, credit[16] = {2};
  ASSERT_EQ(pc_put(e, debit, credit, 1, id, LEDGER, CURRENCY, 5, 0, "h", 1, 0, 0), OK);
  EXPECT_EQ(engine_admission_capacity_blocked(e), 1);
  EXPECT_EQ(e->write.admission.segment_rejected_total.load(), 1u);
  segments.headroom.store(2);
  EXPECT_EQ(engine_admission_capacity_blocked(e), 0);
  segments.headroom.store(1);
  ASSERT_EQ(pc_del(e, id), OK);
  EXPECT_EQ(engine_admission_capacity_blocked(e), 0) << "the hold resolved: its records are no longer reserved";
  e->segments = nullptr;
  segment_dir_shutdown(&segments);
  pc_index_free(e);
}

TEST(TransferGates, IdempotencyGateLevels) {
  EngineOptions o;
  o.open_wal = false;
  TransferEngine f(o);
  LedgerEngine* e = f.e();
  AdmissionGates& g = e->write.admission;
  // Amber without a hard limit refuses nothing; red refuses everything.
  g.compaction_level.store(1);
  for (int i = 0; i < 8; i++)
    EXPECT_EQ(engine_admission_idem_step(e), 0);
  g.compaction_level.store(2);
  for (int i = 0; i < 8; i++)
    EXPECT_EQ(engine_admission_idem_step(e), 1);
  EXPECT_EQ(g.red_rejected_total.load(), 8u);
  // Amber with a hard limit refuses exactly one call in four.
  e->config.dedup_hot_hard_limit_entries = 1000000;
  g.compaction_level.store(1);
  int refused = 0;
  for (int i = 0; i < 40; i++)
    refused += engine_admission_idem_step(e);
  EXPECT_EQ(refused, 10);
  // Past the hard limit the recount turns backpressure on.
  g.compaction_level.store(0);
  e->config.dedup_hot_hard_limit_entries = 1;
  uint8_t id[32] = {1, 2, 3};
  partition_lock(&e->partition_index.slabs[0]);
  ASSERT_EQ(partition_insert(&e->partition_index, id, 0, 0, PHASE_POSTED, 0, 0, 0, 5, 0), 0);
  partition_unlock(&e->partition_index.slabs[0]);
  engine_dedup_refresh_backpressure(e);
  EXPECT_EQ(engine_admission_idem_step(e), 1);
  EXPECT_EQ(g.hard_limit_seen.load(), 1);

  struct Level {
    uint8_t previous;
    uint32_t runs;
    uint32_t ticks;
    uint8_t level;
  };
  const Level levels[] = {{0, 0, 0, 0},  {0, 47, 19, 0}, {0, 48, 0, 1}, {0, 10, 20, 1},
                          {0, 72, 0, 2}, {2, 60, 0, 2},  {2, 59, 0, 1}, {1, 71, 0, 1}};
  for (const Level& l : levels) {
    EXPECT_EQ(engine_dedup_compaction_level(l.previous, l.runs, l.ticks), l.level)
        << int(l.previous) << " " << l.runs << " " << l.ticks;
  }
}

// The hard limit is decided once per batch, at its entry: a batch that enters below it keeps every item even when its
// own identities take the count over it (the writers' recount raises the flag mid-batch); the next batch, entering at
// the limit with no evictor running, is refused whole.
TEST(TransferGates, HardLimitDecidedAtTheBatchEntryDoesNotSplitABatch) {
  TransferEngine f;
  f.account(1);
  f.account(2);
  LedgerEngine* e = f.e();
  e->config.dedup_hot_hard_limit_entries = 300;
  constexpr uint32_t N = 1024;
  std::vector<TransferRequest> reqs;
  for (uint32_t i = 0; i < N; i++)
    reqs.push_back(req("lim" + std::to_string(i), 1, 2, 1));
  std::vector<TransferResult> results(N);
  std::vector<uint32_t> statuses(N);
  engine_transfer_batch(e, reqs.data(), N, results.data(), statuses.data());
  uint32_t ok = 0;
  for (uint32_t st : statuses)
    ok += st == OK ? 1 : 0;
  EXPECT_EQ(ok, N) << "the batch entered below the limit";
  EXPECT_EQ(e->write.admission.backpressure.load(), 1) << "its identities took the count over the limit";
  EXPECT_EQ(f.net(2), int64_t(N));
  for (uint32_t i = 0; i < N; i++)
    reqs[i] = req("over" + std::to_string(i), 1, 2, 1);
  engine_transfer_batch(e, reqs.data(), N, results.data(), statuses.data());
  for (uint32_t i = 0; i < N; i++)
    ASSERT_EQ(statuses[i], uint32_t(ERR_CAPACITY)) << i;
  EXPECT_EQ(f.net(2), int64_t(N));
}

TEST(TransferGates, RegistryAdmissionRules) {
  struct RejectRule {
    uint8_t flags;
    uint32_t reason;
    int single_phase;
    uint32_t status;
  };
  const RejectRule rules[] = {
      {0x10, 0xFFFF0001u, 1, ERR_WIRE_PARSE},
      {0x10, 0xFFFEFFFFu, 1, OK},
      {0x00, 5, 1, ERR_WIRE_PARSE},
      {0x00, 0, 1, OK},
      {0x10, 0, 0, ERR_WIRE_PARSE},
      {0x00, 3, 0, ERR_WIRE_PARSE},
      {0x00, 0, 0, OK},
  };
  for (const RejectRule& r : rules) {
    EXPECT_EQ(engine_admit_reject_frame(r.flags, r.reason, r.single_phase), r.status)
        << int(r.flags) << " " << r.reason << " " << r.single_phase;
  }
  EngineOptions o;
  o.open_wal = false;
  TransferEngine f(o);
  LedgerEngine* e = f.e();
  EXPECT_EQ(engine_admit_live(e), uint32_t(ERR_DISK_WRITE));
  EXPECT_EQ(engine_admit_live(nullptr), uint32_t(ERR_CONFIG));
  // Sources: open while none is registered, then only registered, active and allowed ones.
  EXPECT_EQ(engine_admit_source(e, LEDGER, 77), OK);
  uint32_t out = 0;
  SourceRecord s1 = regtest::source(1, "ONE");
  ASSERT_EQ(source_directory_create_exact(&e->sources, &s1, &out), OK);
  EXPECT_EQ(engine_admit_source(e, LEDGER, 77), uint32_t(ERR_SOURCE_UNKNOWN));
  EXPECT_EQ(engine_admit_source(e, LEDGER, 1), OK);
  EXPECT_EQ(engine_admit_source(e, LEDGER, 0), OK);
  SourceRecord s2 = regtest::source(2, "TWO");
  ASSERT_EQ(source_directory_create_exact(&e->sources, &s2, &out), OK);
  ASSERT_EQ(ledger_source_allow_add(&e->source_allow, LEDGER, 2), OK);
  EXPECT_EQ(engine_admit_source(e, LEDGER, 1), uint32_t(ERR_SOURCE_UNKNOWN)) << "not on the ledger's allow-list";
  EXPECT_EQ(engine_admit_source(e, LEDGER, 2), OK);
  ASSERT_EQ(source_directory_set_active(&e->sources, 2, 0), OK);
  EXPECT_EQ(engine_admit_source(e, LEDGER, 2), uint32_t(ERR_SOURCE_INACTIVE));
  // The ledger's maximum amount.
  LedgerRecord l = regtest::ledger(LEDGER, CURRENCY);
  l.max_amount = 100;
  ASSERT_EQ(ledger_directory_create_exact(&e->ledgers, &l, &out), OK);
  TransferRequest ok = req("m", 1, 2, 100);
  EXPECT_EQ(engine_admit_registry(e, &ok), OK);
  TransferRequest over = req("m", 1, 2, 101);
  EXPECT_EQ(engine_admit_registry(e, &over), uint32_t(ERR_AMOUNT_EXCEEDS_MAX));
  EXPECT_EQ(over.reason, 0xFFFF002Au);
}

TEST(TransferGates, AmountCapRefusalIsRecordedWithItsReason) {
  TransferEngine f;
  f.account(1);
  f.account(2);
  LedgerRecord l = regtest::ledger(LEDGER, CURRENCY);
  l.max_amount = 100;
  uint32_t out = 0;
  ASSERT_EQ(ledger_directory_create_exact(&f.e()->ledgers, &l, &out), OK);
  EXPECT_EQ(post(f.e(), req("cap", 1, 2, 101)).status, uint32_t(ERR_AMOUNT_EXCEEDS_MAX));
  std::vector<WalRecordSeen> seen = wal_records(f.w());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].record.reason, 0xFFFF002Au);
  EXPECT_EQ(seen[0].record.status, uint32_t(ERR_AMOUNT_EXCEEDS_MAX));
  EXPECT_EQ(post(f.e(), req("cap2", 1, 2, 100)).status, OK);
}

TEST(TransferGates, PrefixAdmissibilityProbe) {
  EngineOptions o;
  o.open_wal = false;
  TransferEngine f(o);
  f.account(1, -100);
  f.account(2);
  f.account(3, INT64_MIN / 2, INT64_MAX / 2, 0, 9);
  AdmissibilityVerdict v;
  std::vector<TransferRequest> many(129, req("p", 2, 1, 1));
  EXPECT_EQ(engine_compute_prefix_min_admissibility(f.e(), many.data(), 129, &v), uint32_t(ERR_CAPACITY));
  struct Probe {
    std::vector<TransferRequest> batch;
    uint8_t admissible;
    uint32_t prefix;
    uint32_t reason;
  };
  const Probe probes[] = {
      {{req("a", 1, 2, 60), req("b", 1, 2, 40)}, 1, 2, OK},
      {{req("a", 1, 2, 60), req("b", 1, 2, 41)}, 0, 1, ERR_LIMIT},
      {{req("a", 2, 1, 50), req("b", 1, 2, 150)}, 1, 2, OK},
      {{req("a", 1, 2, 1), req("b", 3, 3, 1, 9)}, 0, 1, ERR_UNKNOWN_LEDGER},
      {{req("a", 1, 99, 1)}, 0, 0, ERR_NOT_FOUND},
      {{req("a", 1, 2, 0)}, 0, 0, ERR_LIMIT},
      {{req("a", 1, 2, 1, LEDGER, 978)}, 0, 0, ERR_CURRENCY_MISMATCH},
  };
  for (size_t i = 0; i < sizeof(probes) / sizeof(probes[0]); i++) {
    const Probe& p = probes[i];
    SCOPED_TRACE(i);
    ASSERT_EQ(engine_compute_prefix_min_admissibility(f.e(), p.batch.data(), uint32_t(p.batch.size()), &v), OK);
    EXPECT_EQ(v.admissible, p.admissible);
    EXPECT_EQ(v.prefix_length, p.prefix);
    EXPECT_EQ(v.reason, p.reason);
  }
  EXPECT_EQ(f.net(1), 0) << "the probe changes nothing";
}

TEST(TransferGates, BalanceArithmetic) {
  AccountRecord d{}, c{};
  acct_put_u64(&d, AccountRecord::DEBITS_PENDING, 10);
  EXPECT_TRUE(ledger_pending_can_commit_i64(&d, &c, 10));
  EXPECT_FALSE(ledger_pending_can_commit_i64(&d, &c, 11));
  EXPECT_FALSE(ledger_pending_can_commit_i64(&d, &c, 0));
  EXPECT_TRUE(ledger_pending_apply_commit_i64(&d, &c, 10));
  EXPECT_EQ(acct_get_u64(&d, AccountRecord::DEBITS_PENDING), 0u);
  EXPECT_EQ(acct_get_u64(&d, AccountRecord::DEBITS_POSTED), 10u);
  EXPECT_EQ(acct_get_u64(&c, AccountRecord::CREDITS_POSTED), 10u);
  EXPECT_EQ(ledger_pending_undo_commit_i64(&d, &c, 10), OK);
  EXPECT_EQ(acct_get_u64(&d, AccountRecord::DEBITS_PENDING), 10u);
  EXPECT_EQ(acct_get_u64(&c, AccountRecord::CREDITS_POSTED), 0u);
  EXPECT_EQ(ledger_pending_undo_commit_i64(&d, &c, 0), uint32_t(ERR_CONFIG));
  EXPECT_EQ(ledger_pending_undo_release_i64(nullptr, 1), uint32_t(ERR_CONFIG));
  EXPECT_TRUE(ledger_pending_can_release_i64(&d, 10));
  EXPECT_FALSE(ledger_pending_can_release_i64(&d, 11));
  ledger_pending_apply_release_i64(&d, 4);
  EXPECT_EQ(acct_get_u64(&d, AccountRecord::DEBITS_PENDING), 6u);
  // Posted at the i64 maximum: a commit is refused, an undo that would pass the minimum changes nothing.
  acct_put_u64(&d, AccountRecord::DEBITS_POSTED, uint64_t(INT64_MAX));
  EXPECT_FALSE(ledger_pending_can_commit_i64(&d, &c, 1));
  acct_put_u64(&c, AccountRecord::CREDITS_POSTED, uint64_t(INT64_MIN));
  EXPECT_EQ(ledger_posted_undo_transfer_i64(&d, &c, 1), uint32_t(ERR_LIMIT));
  EXPECT_EQ(acct_get_u64(&d, AccountRecord::DEBITS_POSTED), uint64_t(INT64_MAX));
  acct_put_u64(&d, AccountRecord::DEBITS_PENDING, uint64_t(INT64_MAX));
  EXPECT_EQ(ledger_pending_undo_release_i64(&d, 1), uint32_t(ERR_LIMIT));
  // A commit whose credit would overflow changes nothing, even for a caller that skipped the can-commit check.
  AccountRecord d2{}, c2{};
  acct_put_u64(&d2, AccountRecord::DEBITS_PENDING, 10);
  acct_put_u64(&c2, AccountRecord::CREDITS_POSTED, uint64_t(INT64_MAX) - 5);
  EXPECT_FALSE(ledger_pending_can_commit_i64(&d2, &c2, 10));
  EXPECT_FALSE(ledger_pending_apply_commit_i64(&d2, &c2, 10));
  EXPECT_EQ(acct_get_u64(&d2, AccountRecord::DEBITS_PENDING), 10u);
  EXPECT_EQ(acct_get_u64(&d2, AccountRecord::DEBITS_POSTED), 0u);
  EXPECT_EQ(acct_get_u64(&c2, AccountRecord::CREDITS_POSTED), uint64_t(INT64_MAX) - 5);
}

TEST(TransferGates, AnswerMapAndSettleTurn) {
  EngineOptions o;
  o.open_wal = false;
  TransferEngine f(o);
  f.account(1);
  AnswerMap m;
  ASSERT_EQ(engine_ans_map_init(f.e(), &m, 600000), 0);
  EXPECT_EQ(m.capacity, 1048576u);
  uint32_t gen = m.generation;
  ASSERT_EQ(engine_ans_map_init(f.e(), &m, 4000000), 0);
  EXPECT_EQ(m.capacity, 1048576u) << "capped";
  EXPECT_EQ(m.generation, gen + 1) << "the thread's table is reused";
  AccountKey k = enginetest::key_of(1, LEDGER, CURRENCY);
  AccountRecord* live = engine_get_account_ptr(f.e(), &k);
  ASSERT_NE(live, nullptr);
  const AccountRecord* snap = engine_ans_get(f.e(), &m, live);
  ASSERT_NE(snap, nullptr);
  EXPECT_EQ(snap, engine_ans_get(f.e(), &m, live)) << "one snapshot per account per map";
  engine_ans_map_free(&m);
  // Several lanes: no turn is taken. A halt ends a wait at once.
  f.e()->write.settle_order_enforced.store(0);
  engine_unc_settle_turn(f.e(), 50);
  f.e()->write.settle_order_enforced.store(1);
  ledger_halt(f.e(), ERR_CORRUPTION, "test halt");
  engine_unc_settle_turn(f.e(), 50);
  EXPECT_EQ(f.e()->write.counters.unc_settle_waits.load(), 1u);
  EXPECT_EQ(f.e()->write.counters.unc_settle_order_timeouts.load(), 0u);
  EXPECT_EQ(f.e()->write.settle_degraded.load(), 0);
}

TEST(TransferGates, NoFreeSpaceReserveIsWarnedUnlessMirror) {
  EngineOptions o;
  o.open_wal = false;
  TransferEngine f(o);
  ledger_log_set_capture(capture_event);
  ledger_log_configure(LOG_LEVEL_WARN, LOG_FORMAT_PLAIN);
  ledger_log_throttle_set_window_ns(0);
  g_events.clear();
  NodeConfig& c = f.e()->config;
  c.disk_min_free_pct = 0;
  c.disk_min_free_bytes = 0;
  // A guard that watched before is set up again from the settings alone: off, with the engine's margin.
  DiskGuard& guard = f.e()->write.admission.disk_guard;
  ledger_disk_guard_init(&guard, 5, 0);
  ASSERT_EQ(ledger_disk_guard_add(&guard, f.path.c_str()), 0);
  engine_disk_guard_init(f.e());
  EXPECT_EQ(events_named("disk_reserve_off"), 1u);
  EXPECT_EQ(guard.enabled, 0u);
  EXPECT_EQ(guard.fs_count.load(), 0u);
  EXPECT_EQ(guard.burst_margin, 768ULL << 20);
  snprintf(c.data_dir, sizeof(c.data_dir), "%s", "/tmp/checkpoint_mirror_1");
  engine_disk_guard_init(f.e());
  EXPECT_EQ(events_named("disk_reserve_off"), 1u) << "the checkpoint's mirror engine stays quiet";
  c.disk_min_free_pct = 5;
  snprintf(c.data_dir, sizeof(c.data_dir), "%s", f.path.c_str());
  engine_disk_guard_init(f.e());
  EXPECT_EQ(events_named("disk_reserve_off"), 1u);
  ledger_log_set_capture(nullptr);
  ledger_log_throttle_set_window_ns(1000000000ULL);
  waltest::quiet_logs();
}

// The WAL ring pacing rule: nothing below half full, a delay growing with the fill up to the hold mark, a hold from
// there on.
TEST(TransferGates, WalRingPacingGrowsWithTheFillThenHolds) {
  struct Case {
    const char* name;
    uint32_t fill_bp;
    uint64_t pace_ns;
  };
  const Case cases[] = {
      {"empty", 0, 0},
      {"just under half", 4999, 0},
      {"half", 5000, 0},
      {"two thirds of the band", 5000 + 3500 * 2 / 3, ENGINE_RING_PACE_MAX_NS * 2333 / 3500},
      {"just under the hold mark", 8499, ENGINE_RING_PACE_MAX_NS * 3499 / 3500},
      {"the hold mark", 8500, UINT64_MAX},
      {"full", 10000, UINT64_MAX},
  };
  for (const Case& c : cases) EXPECT_EQ(engine_wal_ring_pace_ns(c.fill_bp), c.pace_ns) << c.name;
}

// A WAL ring past the hold mark: with the pacing off (no checkpointer) a write goes at once; on, it is held until
// the ring drains or the hold's limit passes, then goes on and is counted; turned off, writes go at once again.
TEST(TransferGates, AFullWalRingHoldsWritersOnlyWhileThePacingIsOn) {
  EngineOptions o;
  o.open_wal = false;
  o.real_open = false;
  TransferEngine t(o);
  LedgerEngine* e = t.e();
  e->config.wal_segment_bytes = 65536;
  e->config.wal_segment_count = 4;
  t.wal = walengine::open_wal(e);
  ASSERT_NE(t.wal, nullptr);
  e->wal = t.wal.get();
  e->wal_opened.store(1);
  t.account(1);
  t.account(2);
  AdmissionGates& g = e->write.admission;
  g.ring_hold_max_ms = 40;
  auto write = [&](const std::string& id) {
    TransferRequest r = req(id, 1, 2, 1);
    TransferResult res{};
    uint32_t status = 0;
    auto t0 = std::chrono::steady_clock::now();
    (void)engine_transfer_batch(e, &r, 1, &res, &status);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  };
  for (int i = 0; i < 5000 && wal_ring_fill_bp(e->wal, 0) < ENGINE_RING_HOLD_FROM_PCT * 100; i++)
    write("fill" + std::to_string(i));
  ASSERT_GE(wal_ring_fill_bp(e->wal, 0), ENGINE_RING_HOLD_FROM_PCT * 100);
  EXPECT_EQ(g.ring_paced_total.load(), 0u) << "off: nothing paced";
  engine_set_wal_ring_pacing(e, 1);
  EXPECT_GE(write("held"), 40.0);
  EXPECT_EQ(g.ring_paced_total.load(), 1u);
  EXPECT_GE(g.ring_paced_ns_total.load(), 40000000u);
  engine_set_wal_ring_pacing(e, 0);
  (void)write("free");
  EXPECT_EQ(g.ring_paced_total.load(), 1u) << "off again: nothing paced";
}

// The resident pacing rule: nothing up to a quarter of the way from the hot target to the hard limit, a delay growing
// with the count from there, nothing at the limit (its own wait decides there), without a limit above the target or
// without a target.
TEST(TransferGates, ResidentPacingGrowsTowardsTheHardLimit) {
  struct Case {
    const char* name;
    uint64_t resident, target, limit, pace_ns;
  };
  const Case cases[] = {
      {"empty", 0, 200, 600, 0},
      {"at the target", 200, 200, 600, 0},
      {"where the band starts", 300, 200, 600, 0},
      {"just inside the band", 301, 200, 600, ENGINE_RESIDENT_PACE_MAX_NS / 300},
      {"half way through the band", 450, 200, 600, ENGINE_RESIDENT_PACE_MAX_NS / 2},
      {"just under the limit", 599, 200, 600, ENGINE_RESIDENT_PACE_MAX_NS * 299 / 300},
      {"at the limit", 600, 200, 600, 0},
      {"over the limit", 900, 200, 600, 0},
      {"no hard limit", 450, 200, 0, 0},
      {"a limit at the target", 450, 600, 600, 0},
      {"no hot target (no eviction)", 450, 0, 600, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(engine_dedup_resident_pace_ns(c.resident, c.target, c.limit), c.pace_ns) << c.name;
}

// A resident count near the hard limit slows a write only while an evictor runs (nothing else releases resident
// identities), by the rule's delay less what the call already waited for the WAL ring, and counts it.
TEST(TransferGates, ANearlyFullResidentIndexSlowsWritersOnlyWhileAnEvictorRuns) {
  TransferEngine t;
  t.account(1);
  t.account(2);
  LedgerEngine* e = t.e();
  e->config.dedup_hot_target_entries = 200000;
  e->config.dedup_hot_hard_limit_entries = 600000;
  AdmissionGates& g = e->write.admission;
  const uint64_t pace = engine_dedup_resident_pace_ns(599000, 200000, 600000);
  ASSERT_GT(pace, ENGINE_RESIDENT_PACE_MAX_NS / 2);
  // The count as the last recount left it (the writers' own recount replaces it with the real one as they go).
  auto write = [&](const std::string& id, uint64_t counted) {
    g.resident_counted.store(counted);
    TransferRequest r = req(id, 1, 2, 1);
    TransferResult res{};
    uint32_t status = 0;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(engine_transfer_batch(e, &r, 1, &res, &status), OK) << id;
    return uint64_t(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count());
  };
  (void)write("no-evictor", 599000);
  EXPECT_EQ(g.resident_paced_total.load(), 0u) << "no evictor: nothing paced";
  g.evictor_alive.store(1);
  EXPECT_GE(write("paced", 599000), pace);
  EXPECT_EQ(g.resident_paced_total.load(), 1u);
  EXPECT_EQ(g.resident_paced_ns_total.load(), pace);
  (void)write("below-the-band", 250000);
  EXPECT_EQ(g.resident_paced_total.load(), 1u) << "below the band: nothing paced";
  // A call that already waited for the WAL ring waits only for the rest, and not at all once it waited as long.
  g.resident_counted.store(599000);
  engine_dedup_resident_pace(e, pace / 2);
  EXPECT_EQ(g.resident_paced_total.load(), 2u);
  EXPECT_EQ(g.resident_paced_ns_total.load(), pace + (pace - pace / 2));
  engine_dedup_resident_pace(e, pace);
  EXPECT_EQ(g.resident_paced_total.load(), 2u) << "the ring's wait covered it";
  g.evictor_alive.store(0);
}
