// The tiered slow path on an engine opened over a temporary directory: commit and rollback of a tiered hold with
// all four accounts' counters, earlier outcomes answered, a late commit that expires the hold, a failed frame that
// leaves everything as it was, and the plain entry points handing tiered holds to it.
#include <gtest/gtest.h>

#include <atomic>

#include "engine/ledger_recovery_latch.h"
#include "query/ledger_query_append.h"
#include "query/ledger_txn_scan.h"
#include "tiered_test_support.h"

using namespace tieredtest;

namespace {

struct Answer {
  uint32_t status;
  TieredTransferResult result;
};

Answer tiered_commit(TieredFixture& x, const uint8_t* id) {
  Answer a{};
  a.status = engine_tiered_commit_inner(x.e(), &a.result, id);
  return a;
}

Answer tiered_rollback(TieredFixture& x, const uint8_t* id) {
  Answer a{};
  a.status = engine_tiered_rollback_inner(x.e(), &a.result, id);
  return a;
}

uint64_t record_seq(TieredFixture& x, uint64_t id) {
  AccountRecord r = x.f.record(id);
  return acct_get_u64(&r, AccountRecord::RECORD_SEQ);
}

}  // namespace

// A commit posts both legs (pending debits become posted debits, both credits posted); a rollback releases both
// debit legs' holds and posts nothing. The answer carries the four accounts as they stand afterwards with their
// record seqs, the identity is final at the frame's seq, the hold is gone and the log holds one record pair.
TEST(TieredSlowPath, CommitAndRollbackMoveAllFourAccounts) {
  struct Case {
    const char* name;
    int commit;
    uint8_t phase;
    Counters after[4];
  } cases[] = {
      {"commit", 1, PHASE_POSTED, {{0, 30, 0, 0}, {30, 0, 0, 0}, {0, 30, 0, 0}, {30, 0, 0, 0}}},
      {"rollback", 0, PHASE_VOIDED, {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TieredFixture x;
    TieredHold h = x.reserve("held", 30);
    x.expect_all({{0, 0, 0, 30}, {0, 0, 0, 0}, {0, 0, 0, 30}, {0, 0, 0, 0}}, "reserved");
    uint64_t open_before = uint64_t(x.e()->write.counters.pending_reservations.load());
    Answer a = c.commit != 0 ? tiered_commit(x, h.id) : tiered_rollback(x, h.id);
    ASSERT_EQ(a.status, OK);
    EXPECT_EQ(memcmp(a.result.identity, h.id, 32), 0);
    EXPECT_EQ(a.result.phase, c.phase);
    EXPECT_EQ(a.result.status, OK);
    EXPECT_GT(a.result.seq, int64_t(h.reserve_seq));
    x.expect_all(c.after, "resolved");
    EXPECT_EQ(engine_halted(x.e()), 0);
    const AccountSnapshot* snaps[4] = {&a.result.debit_position, &a.result.credit_position, &a.result.debit_settlement,
                                       &a.result.credit_settlement};
    for (int i = 0; i < 4; i++) {
      EXPECT_EQ(int64_t(snaps[i]->debits_posted), c.after[i].dp) << "answer of " << ACCOUNTS[i];
      EXPECT_EQ(int64_t(snaps[i]->credits_posted), c.after[i].cp) << "answer of " << ACCOUNTS[i];
      EXPECT_EQ(int64_t(snaps[i]->debits_pending), c.after[i].dq) << "answer of " << ACCOUNTS[i];
      EXPECT_EQ(snaps[i]->account_word, record_seq(x, ACCOUNTS[i])) << "record seq of " << ACCOUNTS[i];
    }
    PartitionEntry e = x.entry_of(h.id);
    EXPECT_EQ(e.phase, c.phase);
    EXPECT_EQ(e.seq, uint64_t(a.result.seq));
    EXPECT_EQ(e.deadline, 0u);
    EXPECT_EQ(pc_get(x.e(), h.id), nullptr) << "the hold is gone";
    EXPECT_EQ(ledger_account_dir_unc_count(&x.e()->accounts), 0u) << "every registered effect is retired";
    EXPECT_EQ(uint64_t(x.e()->write.counters.pending_reservations.load()), open_before - 1);
    EXPECT_GE(x.e()->applied.applied_seq.load(), uint64_t(a.result.seq)) << "the frame is applied";
    EXPECT_EQ(x.history_records(h.id, c.phase), 2) << "position and settlement history records";
    std::vector<PairRecord> pairs = tiered_pair_records(x.f.w());
    ASSERT_EQ(pairs.size(), 2u) << "one kind -1 frame: position and settlement";
    for (const PairRecord& p : pairs) {
      EXPECT_EQ(p.seq, uint64_t(a.result.seq));
      EXPECT_EQ(p.phase, c.phase);
      EXPECT_EQ(memcmp(p.id, h.id, 32), 0);
    }
  }
}

// An identity already resolved answers its earlier outcome and moves nothing: the same operation again is a
// duplicate with the first one's phase and seq, the opposite one is refused.
TEST(TieredSlowPath, EarlierOutcomesAreAnswered) {
  TieredFixture x;
  TieredHold posted = x.reserve("posted", 10);
  TieredHold voided = x.reserve("voided", 5);
  Answer c = tiered_commit(x, posted.id);
  Answer r = tiered_rollback(x, voided.id);
  ASSERT_EQ(c.status, OK);
  ASSERT_EQ(r.status, OK);
  Counters after[4] = {{0, 10, 0, 0}, {10, 0, 0, 0}, {0, 10, 0, 0}, {10, 0, 0, 0}};
  uint64_t duplicates = x.e()->write.counters.duplicates_total.load();
  struct Case {
    const char* name;
    const uint8_t* id;
    int commit;
    uint32_t status;
    uint8_t phase;
    int64_t seq;
  } cases[] = {
      {"commit of a POSTED hold", posted.id, 1, OK_DUPLICATE, PHASE_POSTED, c.result.seq},
      {"rollback of a POSTED hold", posted.id, 0, ERR_WRONG_PHASE, 0, 0},
      {"rollback of a VOIDED hold", voided.id, 0, OK_DUPLICATE, PHASE_VOIDED, r.result.seq},
      {"commit of a VOIDED hold", voided.id, 1, ERR_WRONG_PHASE, 0, 0},
  };
  for (const Case& k : cases) {
    Answer a = k.commit != 0 ? tiered_commit(x, k.id) : tiered_rollback(x, k.id);
    EXPECT_EQ(a.status, k.status) << k.name;
    EXPECT_EQ(memcmp(a.result.identity, k.id, 32), 0) << k.name;
    EXPECT_EQ(a.result.phase, k.phase) << k.name;
    EXPECT_EQ(a.result.seq, k.seq) << k.name;
    x.expect_all(after, k.name);
  }
  EXPECT_EQ(x.e()->write.counters.duplicates_total.load(), duplicates + 2);
  EXPECT_EQ(tiered_pair_records(x.f.w()).size(), 4u) << "no frame for an earlier outcome";
  EXPECT_EQ(engine_tiered_commit_inner(x.e(), nullptr, posted.id), OK_DUPLICATE) << "the result is optional";
}

// Past its deadline, with no reaper thread running, a commit expires the hold instead: both debit legs released,
// nothing posted, the identity EXPIRED at the frame's seq. While the reaper runs it is refused and nothing moves.
TEST(TieredSlowPath, LateCommitExpiresTheHold) {
  TieredFixture x;
  TieredHold h = x.reserve("late", 25);
  x.overdue(h.id);
  Counters held[4] = {{0, 0, 0, 25}, {0, 0, 0, 0}, {0, 0, 0, 25}, {0, 0, 0, 0}};
  x.e()->threads.running.store(1);  // as when the TTL reaper is up
  Answer refused = tiered_commit(x, h.id);
  x.e()->threads.running.store(0);
  EXPECT_EQ(refused.status, uint32_t(ERR_RESERVE_EXPIRED));
  EXPECT_EQ(refused.result.phase, PHASE_EXPIRED);
  x.expect_all(held, "the reaper, not the refused commit, expires it");
  EXPECT_EQ(x.entry_of(h.id).phase, PHASE_PENDING);
  EXPECT_NE(pc_get(x.e(), h.id), nullptr);
  uint64_t expired_before = x.e()->write.counters.reservations_expired_total.load();
  Answer a = tiered_commit(x, h.id);
  EXPECT_EQ(a.status, uint32_t(ERR_RESERVE_EXPIRED));
  EXPECT_EQ(a.result.phase, PHASE_EXPIRED);
  EXPECT_GT(a.result.seq, int64_t(h.reserve_seq)) << "the expiry has a frame of its own";
  x.expect_all({{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}, "expired");
  EXPECT_EQ(engine_halted(x.e()), 0);
  EXPECT_EQ(x.history_records(h.id, PHASE_EXPIRED), 2);
  PartitionEntry e = x.entry_of(h.id);
  EXPECT_EQ(e.phase, PHASE_EXPIRED);
  EXPECT_EQ(e.seq, uint64_t(a.result.seq));
  EXPECT_EQ(pc_get(x.e(), h.id), nullptr);
  EXPECT_EQ(x.e()->write.counters.reservations_expired_total.load(), expired_before + 1);
  std::vector<PairRecord> pairs = tiered_pair_records(x.f.w());
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].phase, PHASE_EXPIRED);
  EXPECT_EQ(pairs[1].phase, PHASE_EXPIRED);
  // Final: later operations answer it and release nothing twice.
  Answer again = tiered_rollback(x, h.id);
  EXPECT_EQ(again.status, uint32_t(ERR_RESERVE_EXPIRED));
  EXPECT_EQ(again.result.phase, PHASE_EXPIRED);
  EXPECT_EQ(again.result.seq, a.result.seq);
  x.expect_all({{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}, "after the repeat");
}

// A frame that never becomes durable leaves the four accounts, the hold and the identity exactly as before and
// answers ERR_DISK_WRITE.
TEST(TieredSlowPath, FailedFrameLeavesEverythingAsBefore) {
  for (int commit : {1, 0}) {
    SCOPED_TRACE(commit != 0 ? "commit" : "rollback");
    TieredFixture x;
    TieredHold h = x.reserve("fails", 40);
    AccountRecord before[4];
    for (int i = 0; i < 4; i++)
      before[i] = x.f.record(ACCOUNTS[i]);
    PendingCacheEntry hold_before{};
    pc_snapshot(&hold_before, x.e(), h.id);
    PartitionEntry entry_before = x.entry_of(h.id);
    enginetest::veto_syncs_of(".wal");
    Answer a = commit != 0 ? tiered_commit(x, h.id) : tiered_rollback(x, h.id);
    g_ledger_sync_observer = nullptr;
    EXPECT_EQ(a.status, uint32_t(ERR_DISK_WRITE));
    EXPECT_EQ(a.result.seq, 0);
    EXPECT_EQ(memcmp(a.result.identity, h.id, 32), 0);
    for (int i = 0; i < 4; i++) {
      AccountRecord now = x.f.record(ACCOUNTS[i]);
      EXPECT_EQ(memcmp(before[i].bytes, now.bytes, AccountRecord::SIZE), 0) << "account " << ACCOUNTS[i];
    }
    EXPECT_EQ(ledger_account_dir_unc_count(&x.e()->accounts), 0u);
    PendingCacheEntry hold_after{};
    pc_snapshot(&hold_after, x.e(), h.id);
    ASSERT_EQ(hold_after.live, 1) << "the hold is back";
    EXPECT_EQ(hold_after.amount, hold_before.amount);
    EXPECT_EQ(hold_after.leg_count, 2);
    EXPECT_EQ(memcmp(hold_after.second_debit_account, hold_before.second_debit_account, 16), 0);
    PartitionEntry entry_after = x.entry_of(h.id);
    EXPECT_EQ(memcmp(&entry_after, &entry_before, sizeof(PartitionEntry)), 0) << "the identity is as it was";
  }
}

// The plain slow paths and the plain commit and rollback calls take a tiered hold down the tiered path; the plain
// answer carries the position legs' accounts.
TEST(TieredSlowPath, PlainEntryPointsHandTieredHoldsOver) {
  TieredFixture x;
  TieredHold a = x.reserve("inner-commit", 3);
  TieredHold b = x.reserve("inner-rollback", 4);
  TieredHold c = x.reserve("api-commit", 5);
  TieredHold d = x.reserve("api-rollback", 6);
  struct Case {
    const char* name;
    const TieredHold* hold;
    LedgerStatus (*call)(LedgerEngine*, TransferResult*, const uint8_t*);
    uint8_t phase;
  } cases[] = {
      {"engine_commit_inner", &a, engine_commit_inner, PHASE_POSTED},
      {"engine_rollback_inner", &b, engine_rollback_inner, PHASE_VOIDED},
      {"engine_commit", &c, engine_commit, PHASE_POSTED},
      {"engine_rollback", &d, engine_rollback, PHASE_VOIDED},
  };
  for (const Case& k : cases) {
    TransferResult r{};
    EXPECT_EQ(k.call(x.e(), &r, k.hold->id), OK) << k.name;
    EXPECT_EQ(r.phase, k.phase) << k.name;
    EXPECT_EQ(memcmp(r.identity, k.hold->id, 32), 0) << k.name;
    EXPECT_GT(r.seq, 0) << k.name;
    AccountRecord dp = x.f.record(DP);
    AccountRecord cp = x.f.record(CP);
    EXPECT_EQ(r.debit.debits_posted, acct_get_u64(&dp, AccountRecord::DEBITS_POSTED)) << k.name;
    EXPECT_EQ(r.credit.credits_posted, acct_get_u64(&cp, AccountRecord::CREDITS_POSTED)) << k.name;
    EXPECT_EQ(x.entry_of(k.hold->id).phase, k.phase) << k.name;
    TransferResult dup{};
    EXPECT_EQ(k.call(x.e(), &dup, k.hold->id), OK_DUPLICATE) << k.name;
    EXPECT_EQ(dup.duplicate, 1) << k.name;
    EXPECT_EQ(dup.seq, r.seq) << k.name;
  }
  x.expect_all({{0, 8, 0, 0}, {8, 0, 0, 0}, {0, 8, 0, 0}, {8, 0, 0, 0}}, "two commits of 3 and 5");
  EXPECT_EQ(tiered_pair_records(x.f.w()).size(), 8u) << "each resolution wrote its own record pair";
}

// A tiered reservation whose hold is gone from the pending-hold index is still known as tiered from its PENDING
// history records, and the plain and tiered entry points commit or roll it back from them; a plain reservation
// without its hold is not taken for a tiered one.
TEST(TieredSlowPath, HoldGoneFromTheIndexIsResolvedFromItsRecords) {
  TieredFixture x;
  TieredHold a = x.reserve("lost-plain-api", 3);
  TieredHold b = x.reserve("lost-tiered-api", 4);
  for (const TieredHold* h : {&a, &b}) {
    ASSERT_EQ(pc_del(x.e(), h->id), OK);
    PartitionEntry e = x.entry_of(h->id);
    EXPECT_EQ(engine_is_tiered_pending_txn(x.e(), &e, h->id), 1) << "from the located record";
    EXPECT_EQ(engine_is_tiered_pending_txn(x.e(), nullptr, h->id), 1) << "from a walk of the segments";
  }
  TransferResult r{};
  EXPECT_EQ(engine_commit(x.e(), &r, a.id), OK);
  EXPECT_EQ(x.entry_of(a.id).phase, PHASE_POSTED);
  TieredTransferResult t{};
  uint32_t status = 0;
  engine_tiered_rollback_batch(x.e(), reinterpret_cast<const uint8_t(*)[32]>(b.id), 1, &t, &status);
  EXPECT_EQ(status, uint32_t(OK));
  EXPECT_EQ(x.entry_of(b.id).phase, PHASE_VOIDED);
  x.expect_all({{0, 3, 0, 0}, {3, 0, 0, 0}, {0, 3, 0, 0}, {3, 0, 0, 0}}, "the commit posted, the rollback released");
  // A plain hold's records carry no tiered flag.
  TransferRequest plain = req("plain-lost", DP, CP, 2);
  TransferResult held{};
  ASSERT_EQ(engine_reserve(x.e(), &plain, &held), OK);
  ASSERT_EQ(pc_del(x.e(), held.identity), OK);
  PartitionEntry e = x.entry_of(held.identity);
  EXPECT_EQ(engine_is_tiered_pending_txn(x.e(), &e, held.identity), 0);
}

namespace {
// Keeps the first seq it is asked about uncovered: its frame is in the log but never confirmed.
int never_cover_first(LedgerEngine*, uint32_t, uint64_t seq, void* ctx) {
  std::atomic<uint64_t>* held = static_cast<std::atomic<uint64_t>*>(ctx);
  uint64_t expected = 0;
  held->compare_exchange_strong(expected, seq);
  return seq == held->load() ? 1 : 0;
}
}  // namespace

// A slow-path frame that reaches the log but is never confirmed halts the engine; nothing is undone (the frame may
// be durable) and the answer claims neither success nor a clean failure.
TEST(TieredSlowPath, UnconfirmedFrameIsNotUndone) {
  TieredFixture x;
  TieredHold h = x.reserve("unconfirmed", 7);
  std::atomic<uint64_t> held{0};
  engine_test_set_ack_hold(never_cover_first, &held, 20 * 1000 * 1000);
  TieredTransferResult r{};
  LedgerStatus st = engine_tiered_commit_inner(x.e(), &r, h.id);
  engine_test_set_ack_hold(nullptr, nullptr, 0);
  EXPECT_EQ(st, ERR_WAL_TIMEOUT);
  EXPECT_EQ(r.status, uint32_t(ERR_WAL_TIMEOUT));
  ASSERT_EQ(engine_halted(x.e()), 1);
  EXPECT_EQ(x.entry_of(h.id).phase, PHASE_COMMITTING) << "the identity stays in flight, not put back";
  EXPECT_EQ(pc_get(x.e(), h.id), nullptr) << "the hold is not put back";
  EXPECT_EQ(tiered_pair_records(x.f.w()).size(), 2u) << "the frame stays in the log";
}

// Refusals before any change: tiered transfers switched off, an engine that cannot write, an identity held by
// nobody.
TEST(TieredSlowPath, RefusalsChangeNothing) {
  TieredFixture x;
  TieredHold h = x.reserve("kept", 9);
  Counters held[4] = {{0, 0, 0, 9}, {0, 0, 0, 0}, {0, 0, 0, 9}, {0, 0, 0, 0}};
  x.e()->config.tiered_transfers = 0;
  EXPECT_EQ(tiered_commit(x, h.id).status, uint32_t(ERR_CONFIG));
  x.e()->config.tiered_transfers = 1;
  x.e()->wal_opened.store(0);
  EXPECT_EQ(tiered_rollback(x, h.id).status, uint32_t(ERR_DISK_WRITE));
  x.e()->wal_opened.store(1);
  uint8_t unknown[32];
  memset(unknown, 0x5A, sizeof(unknown));
  engine_dedup_coverage_mark_ok(x.e());
  Answer none = tiered_commit(x, unknown);
  EXPECT_EQ(none.status, uint32_t(ERR_NOT_FOUND));
  EXPECT_EQ(memcmp(none.result.identity, unknown, 32), 0);
  EXPECT_EQ(engine_tiered_commit_inner(nullptr, nullptr, h.id), ERR_CONFIG);
  x.expect_all(held, "refused");
  EXPECT_EQ(x.entry_of(h.id).phase, PHASE_PENDING);
  EXPECT_NE(pc_get(x.e(), h.id), nullptr);
  EXPECT_EQ(tiered_commit(x, h.id).status, OK) << "the hold is still good";
}
