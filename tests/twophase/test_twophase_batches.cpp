// Reserve, commit and rollback batches on an engine opened over a temporary directory: each step's status and
// phase and the four balance counters of both accounts, the batch edge cases (empty, too large, bad ledger, groups
// of 256, one id twice), a failed group undone exactly, and money conserved under many threads with retries.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include "engine/ledger_recovery_latch.h"
#include "engine/transfer_test_support.h"
#include "query/ledger_txn_scan.h"
#include "twophase/ledger_engine_twopc.h"

using namespace xfertest;

namespace {

// Signed posted credits, posted debits, pending credits and pending debits of one account. The
// tests fill it by position, so the field order is part of every expected value: {0, 300, 0, 200}
// means 300 debited and 200 more held.
struct Counters {
  int64_t cp, dp, cq, dq;
};

// All four values are read from a single copy of the account record, so they belong to one state
// of the account as long as that copy does.
Counters counters_of(TransferEngine& f, uint64_t id) {
  AccountRecord r = f.record(id);
  return Counters{int64_t(acct_get_u64(&r, AccountRecord::CREDITS_POSTED)),
                  int64_t(acct_get_u64(&r, AccountRecord::DEBITS_POSTED)),
                  int64_t(acct_get_u64(&r, AccountRecord::CREDITS_PENDING)),
                  int64_t(acct_get_u64(&r, AccountRecord::DEBITS_PENDING))};
}

// Keeps the status the call returned beside the result it filled in, because the two must agree
// and the lifecycle test compares both.
struct Answer {
  uint32_t status;
  TransferResult result;
};

// The result starts zeroed, so a field that the engine leaves alone on a refusal reads as 0 rather
// than as stack garbage.
Answer reserve(TransferEngine& f, const TransferRequest& r) {
  Answer a{};
  a.status = engine_reserve(f.e(), &r, &a.result);
  return a;
}

// Takes the 32-byte identity, not the request: a hold is resolved by the id its reserve answered,
// or by the same id derived beforehand.
Answer commit(TransferEngine& f, const uint8_t* id) {
  Answer a{};
  a.status = engine_commit(f.e(), &a.result, id);
  return a;
}

Answer rollback(TransferEngine& f, const uint8_t* id) {
  Answer a{};
  a.status = engine_rollback(f.e(), &a.result, id);
  return a;
}

// Uses EXPECT for each counter separately, so one run shows every counter that is off, which tells
// a hold that was not released from a posting that was not made.
void expect_counters(TransferEngine& f, uint64_t id, Counters want) {
  Counters got = counters_of(f, id);
  EXPECT_EQ(got.cp, want.cp) << "credits posted of " << id;
  EXPECT_EQ(got.dp, want.dp) << "debits posted of " << id;
  EXPECT_EQ(got.cq, want.cq) << "credits pending of " << id;
  EXPECT_EQ(got.dq, want.dq) << "debits pending of " << id;
}

// Records that share a sequence number belong to one frame. The first map counts records per frame
// and the second counts frames per size, so 300 records split as 256 and 44 give {44: 1, 256: 1}.
std::map<int, int> frame_sizes(WalState* wal) {
  std::map<uint64_t, int> per_seq;
  for (const WalRecordSeen& r : wal_records(wal))
    per_seq[r.seq]++;
  std::map<int, int> sizes;  // records per frame -> frames
  for (auto& [seq, n] : per_seq)
    sizes[n]++;
  return sizes;
}

}  // namespace

// Each step of a reservation's life, in order, on one pair of accounts: status, phase and the four counters.
TEST(TwoPhaseBatches, ReservationLifecycleTable) {
  // One engine serves the whole table, so every row starts from the state the rows before it left.
  TransferEngine f;
  f.account(1, -1000, INT64_MAX / 2);  // may go 1,000 below zero
  // Once 300 is posted, a further 200 brings the credit side to exactly 500 and is accepted, while
  // 201 would bring it to 501 and is refused.
  f.account(2, INT64_MIN / 2, 500);    // may take at most 500 net
  TransferRequest hold = req("hold", 1, 2, 300);
  TransferRequest other = req("other", 1, 2, 200);
  uint8_t hold_id[32], other_id[32], unknown[32];
  // The ids are derived up front from the ledger, the currency and the request's name with its
  // length, without the terminator. The commit and rollback rows then need no earlier answer, and
  // they also show that the engine derives the same id.
  derive_key(hold_id, f.e(), 0, LEDGER, CURRENCY, "hold", 4);
  derive_key(other_id, f.e(), 0, LEDGER, CURRENCY, "other", 5);
  memset(unknown, 0x5A, sizeof(unknown));
  // The counters are those expected after the step, for account 1 as the debit and account 2 as
  // the credit. A refused step therefore repeats the counters of the row above it.
  struct Step {
    const char* what;
    std::function<Answer()> run;
    uint32_t status;
    uint32_t phase;
    Counters debit;
    Counters credit;
  };
  // The order of the rows matters. The commit must come before the limit rows, since they count on
  // 300 already being posted. In the 201 row the debit side would stand at -501, well inside its
  // bound of -1,000, so only the credit's limit can refuse it.
  const Step steps[] = {
      {"reserve", [&] { return reserve(f, hold); }, OK, PHASE_PENDING, {0, 0, 0, 300}, {0, 0, 0, 0}},
      {"reserve again answers the first", [&] { return reserve(f, hold); }, OK_DUPLICATE, PHASE_PENDING,
       {0, 0, 0, 300}, {0, 0, 0, 0}},
      {"commit", [&] { return commit(f, hold_id); }, OK, PHASE_POSTED, {0, 300, 0, 0}, {300, 0, 0, 0}},
      {"double commit", [&] { return commit(f, hold_id); }, OK_DUPLICATE, PHASE_POSTED, {0, 300, 0, 0},
       {300, 0, 0, 0}},
      {"rollback of a posted hold", [&] { return rollback(f, hold_id); }, ERR_WRONG_PHASE, 0, {0, 300, 0, 0},
       {300, 0, 0, 0}},
      {"reserve beyond the debit's limit", [&] { return reserve(f, req("big", 1, 2, 800)); }, ERR_LIMIT,
       PHASE_VOIDED, {0, 300, 0, 0}, {300, 0, 0, 0}},
      {"reserve beyond the credit's limit", [&] { return reserve(f, req("wide", 1, 2, 201)); }, ERR_LIMIT,
       PHASE_VOIDED, {0, 300, 0, 0}, {300, 0, 0, 0}},
      {"second reserve", [&] { return reserve(f, other); }, OK, PHASE_PENDING, {0, 300, 0, 200}, {300, 0, 0, 0}},
      {"rollback", [&] { return rollback(f, other_id); }, OK, PHASE_VOIDED, {0, 300, 0, 0}, {300, 0, 0, 0}},
      {"commit after rollback", [&] { return commit(f, other_id); }, ERR_WRONG_PHASE, 0, {0, 300, 0, 0},
       {300, 0, 0, 0}},
      {"double rollback", [&] { return rollback(f, other_id); }, OK_DUPLICATE, PHASE_VOIDED, {0, 300, 0, 0},
       {300, 0, 0, 0}},
      {"commit of an unknown id", [&] { return commit(f, unknown); }, ERR_NOT_FOUND, 0, {0, 300, 0, 0},
       {300, 0, 0, 0}},
      {"rollback of an unknown id", [&] { return rollback(f, unknown); }, ERR_NOT_FOUND, 0, {0, 300, 0, 0},
       {300, 0, 0, 0}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    Answer a = s.run();
    EXPECT_EQ(a.status, s.status);
    EXPECT_EQ(a.result.status, s.status);
    // Statuses below 2 are the successes, OK and OK_DUPLICATE, and their phase is compared every
    // time. In a failing row, phase 0 means that the phase is not checked; the limit refusals do
    // name one and must answer PHASE_VOIDED.
    if (s.status < 2 || s.phase != 0) {
      EXPECT_EQ(a.result.phase, s.phase);
    }
    expect_counters(f, 1, s.debit);
    expect_counters(f, 2, s.credit);
  }
  EXPECT_EQ(ledger_account_dir_unc_count(&f.e()->accounts), 0u) << "no uncommitted effect left behind";
  // Once resolved, a hold leaves the pending cache whichever way it ended; only the identity
  // remembers the outcome, which is how the repeated commit and rollback rows were answered.
  EXPECT_EQ(pc_get(f.e(), hold_id), nullptr);
  EXPECT_EQ(pc_get(f.e(), other_id), nullptr);
  EXPECT_EQ(f.e()->write.counters.pending_reservations.load(), 0);
  // Only the step that changed the state counts: the duplicates, the wrong-phase refusals and the
  // unknown ids leave both totals at 1.
  EXPECT_EQ(f.e()->write.counters.commits_total.load(), 1u);
  EXPECT_EQ(f.e()->write.counters.rollbacks_total.load(), 1u);
}

// A reserve's answer carries the hold on the debit; a commit's the posted balances, with seq and frame index.
TEST(TwoPhaseBatches, AnswersCarryBalancesAfterEachItem) {
  TransferEngine f;
  f.account(1);
  f.account(2);
  // The third request runs the other way, so account 2 is the credit of the first two items and
  // the debit of the last. That shows each answer being filled by role and not by account number.
  TransferRequest batch[3] = {req("a", 1, 2, 10), req("b", 1, 2, 20), req("c", 2, 1, 5)};
  TransferResult res[3];
  uint32_t st[3];
  ASSERT_EQ(engine_reserve_batch(f.e(), batch, 3, res, st), OK);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(st[i], OK);
    EXPECT_EQ(res[i].frame_index, uint32_t(i));
    EXPECT_EQ(res[i].seq, res[0].seq) << "one group, one frame";
    EXPECT_GT(res[i].seq, 0);
  }
  // The holds of a and b build up on account 1 within the group: 10 after the first item, 10 + 20
  // = 30 after the second.
  EXPECT_EQ(res[0].debit.debits_pending, 10u);
  EXPECT_EQ(res[1].debit.debits_pending, 30u) << "the balance right after the item, not after the group";
  EXPECT_EQ(res[2].debit.debits_pending, 5u);
  // Item c credits account 1, which still carries the 30 held by a and b; its own hold of 5 shows
  // only on account 2.
  EXPECT_EQ(res[2].credit.debits_pending, 30u);
  // The identities are copied out because the next batch calls write their answers into the same
  // res array.
  uint8_t ids[3][32];
  for (int i = 0; i < 3; i++)
    memcpy(ids[i], res[i].identity, 32);
  // Rollbacks in one group: each answer shows the releases up to and including its own.
  ASSERT_EQ(engine_rollback_batch(f.e(), ids, 2, res, st), OK);
  // Account 1 held 30: releasing a's 10 leaves 20, then releasing b's 20 leaves 0.
  EXPECT_EQ(res[0].debit.debits_pending, 20u);
  EXPECT_EQ(res[1].debit.debits_pending, 0u);
  EXPECT_NE(res[0].timestamp, 0u) << "a rollback answers the stamp of its staging";
  // Passing the address of the third id makes a batch of one, so its answer lands in res[0] and
  // not in res[2].
  ASSERT_EQ(engine_commit_batch(f.e(), &ids[2], 1, res, st), OK);
  EXPECT_EQ(res[0].debit.debits_posted, 5u);
  EXPECT_EQ(res[0].credit.credits_posted, 5u);
  expect_counters(f, 1, {5, 0, 0, 0});
  expect_counters(f, 2, {0, 5, 0, 0});
}

// A commit or rollback batch whose items failed reports the first failure of 2 or more.
TEST(TwoPhaseBatches, IdBatchReportsItsFirstFailure) {
  TransferEngine f;
  f.account(1);
  f.account(2);
  Answer held = reserve(f, req("held", 1, 2, 7));
  ASSERT_EQ(held.status, OK);
  uint8_t ids[3][32];
  memcpy(ids[0], held.result.identity, 32);
  // No reserve ever produced these two ids, so they must fail while the real hold ahead of them in
  // the same batch is still committed: the items of a commit batch succeed or fail one by one.
  memset(ids[1], 0x11, 32);
  memset(ids[2], 0x22, 32);
  TransferResult res[3];
  uint32_t st[3];
  EXPECT_EQ(engine_commit_batch(f.e(), ids, 3, res, st), uint32_t(ERR_NOT_FOUND));
  EXPECT_EQ(st[0], OK);
  EXPECT_EQ(st[1], uint32_t(ERR_NOT_FOUND));
  EXPECT_EQ(st[2], uint32_t(ERR_NOT_FOUND));
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(res[i].status, st[i]);
  // A batch answered only by duplicates reports success.
  EXPECT_EQ(engine_commit_batch(f.e(), ids, 1, res, st), OK);
  // The hold was committed by the batch above, so this repeat changes nothing. OK_DUPLICATE shows
  // only in the item's status and is not raised to the batch's.
  EXPECT_EQ(st[0], uint32_t(OK_DUPLICATE));
}

// Refusals that concern a whole batch. The engine is halted last, because from then on each call
// answers the halt and would hide any other reason for refusing.
TEST(TwoPhaseBatches, EntryPointEdgeCases) {
  TransferEngine f;
  f.account(1);
  f.account(2);
  std::vector<TransferRequest> many(1025, req("x", 1, 2, 1));
  std::vector<TransferResult> res(1025);
  std::vector<uint32_t> st(1025, 0);
  std::vector<std::array<uint8_t, 32>> ids(1025);
  // The batch calls take a pointer to rows of 32 bytes. The vector stores its 32-byte arrays back
  // to back, so its storage can be viewed in that shape without copying.
  auto* id_ptr = reinterpret_cast<const uint8_t(*)[32]>(ids.data());
  // Empty batches.
  EXPECT_EQ(engine_reserve_batch(f.e(), many.data(), 0, res.data(), st.data()), uint32_t(ERR_CONFIG));
  EXPECT_EQ(engine_commit_batch(f.e(), id_ptr, 0, res.data(), st.data()), uint32_t(ERR_CONFIG));
  EXPECT_EQ(engine_rollback_batch(f.e(), id_ptr, 0, res.data(), st.data()), uint32_t(ERR_CONFIG));
  // 1,025 items: every item refused.
  struct Big {
    const char* what;
    std::function<LedgerStatus()> run;
  };
  const Big bigs[] = {
      {"reserve", [&] { return engine_reserve_batch(f.e(), many.data(), 1025, res.data(), st.data()); }},
      {"commit", [&] { return engine_commit_batch(f.e(), id_ptr, 1025, res.data(), st.data()); }},
      {"rollback", [&] { return engine_rollback_batch(f.e(), id_ptr, 1025, res.data(), st.data()); }},
  };
  for (const Big& b : bigs) {
    SCOPED_TRACE(b.what);
    // The three runs share one status array. Without this reset, the ERR_CONFIG values left by the
    // run before would satisfy the check even if the call wrote no status at all.
    std::fill(st.begin(), st.end(), 0);
    EXPECT_EQ(b.run(), uint32_t(ERR_CONFIG));
    // ASSERT stops at the first wrong item instead of printing up to 1,025 failures.
    for (uint32_t s : st)
      ASSERT_EQ(s, uint32_t(ERR_CONFIG));
  }
  // One request on ledger 0 or 0xFFFFFFF0 refuses the whole reserve batch.
  for (uint32_t bad : {0u, 0xFFFFFFF0u}) {
    // The valid request comes first, so its refusal shows that nothing is accepted before the
    // whole batch has been checked.
    TransferRequest two[2] = {req("fine", 1, 2, 1), req("bad", 1, 2, 1, bad)};
    TransferResult r2[2];
    uint32_t s2[2];
    EXPECT_EQ(engine_reserve_batch(f.e(), two, 2, r2, s2), uint32_t(ERR_CONFIG));
    EXPECT_EQ(s2[0], uint32_t(ERR_CONFIG));
    EXPECT_EQ(s2[1], uint32_t(ERR_CONFIG));
  }
  // None of the refused batches above may have left a hold or a posting on the account.
  expect_counters(f, 1, {0, 0, 0, 0});
  // A halted engine answers 17 for every item of every kind.
  engine_halt_fmt(f.e(), "test", "test_halt", "halted by the test");
  // A request that would be accepted on a running engine, so the halt alone explains the refusal.
  TransferRequest one = req("after-halt", 1, 2, 1);
  TransferResult r1;
  uint32_t s1 = 0;
  EXPECT_EQ(engine_reserve_batch(f.e(), &one, 1, &r1, &s1), uint32_t(ERR_CORRUPTION));
  EXPECT_EQ(s1, uint32_t(ERR_CORRUPTION));
  EXPECT_EQ(engine_commit_batch(f.e(), id_ptr, 1, &r1, &s1), uint32_t(ERR_CORRUPTION));
  EXPECT_EQ(engine_rollback_batch(f.e(), id_ptr, 1, &r1, &s1), uint32_t(ERR_CORRUPTION));
  EXPECT_EQ(s1, uint32_t(ERR_CORRUPTION));
}

// 300 reserves go out as a group of 256 and one of 44; one id twice in a commit batch lands in two groups.
TEST(TwoPhaseBatches, GroupsOf256AndOneIdTwice) {
  // The payload bound of 1 MiB is large enough for a full group of 256 records to travel in one
  // frame, which the frame sizes below depend on.
  TransferEngine f(EngineOptions{.max_accounts = 1000, .partitions = 16, .wal_max_payload = 1024 * 1024});
  f.account(1);
  f.account(2);
  std::vector<TransferRequest> reqs;
  for (int i = 0; i < 300; i++)
    reqs.push_back(req("g" + std::to_string(i), 1, 2, 1));
  std::vector<TransferResult> res(300);
  std::vector<uint32_t> st(300);
  ASSERT_EQ(engine_reserve_batch(f.e(), reqs.data(), 300, res.data(), st.data()), OK);
  // The comparison covers every record in the log, so an extra frame fails it just as a different
  // split would.
  EXPECT_EQ(frame_sizes(f.w()), (std::map<int, int>{{44, 1}, {256, 1}}));
  // The frame index counts within a group: item 255 is the last of the first frame, and item 256
  // starts again at 0 under another sequence number.
  EXPECT_EQ(res[255].frame_index, 255u);
  EXPECT_EQ(res[256].frame_index, 0u);
  EXPECT_NE(res[255].seq, res[256].seq);
  expect_counters(f, 1, {0, 0, 0, 300});
  uint8_t twice[2][32];
  memcpy(twice[0], res[7].identity, 32);
  memcpy(twice[1], res[7].identity, 32);
  TransferResult cr[2];
  uint32_t cs[2];
  ASSERT_EQ(engine_commit_batch(f.e(), twice, 2, cr, cs), OK);
  EXPECT_EQ(cs[0], OK);
  EXPECT_EQ(cs[1], uint32_t(OK_DUPLICATE)) << "the second sees the first's outcome";
  // The duplicate answers with the sequence number of the first commit, not with one of its own.
  EXPECT_EQ(cr[1].seq, cr[0].seq);
  // One of the 300 units moves from pending to posted, once, although its id was passed twice.
  expect_counters(f, 1, {0, 1, 0, 299});
  expect_counters(f, 2, {1, 0, 0, 0});
}

// A group whose frame never becomes durable puts every hold, identity and balance back.
TEST(TwoPhaseBatches, FailedGroupIsUndoneExactly) {
  // The kind picks which batch call is made to fail; the setup and the checks afterwards are the
  // same for all three.
  struct Case {
    const char* what;
    uint32_t kind;
  };
  for (const Case& c : {Case{"reserve", APPLY_WORK_RESERVE}, Case{"commit", APPLY_WORK_COMMIT},
                        Case{"rollback", APPLY_WORK_ROLLBACK}}) {
    SCOPED_TRACE(c.what);
    TransferEngine f;
    f.account(1);
    f.account(2);
    // Both holds are made while syncs still work. They are the targets of the commit and rollback
    // cases, and in the reserve case they are bystanders that must survive the undo.
    TransferRequest held[2] = {req("h0", 1, 2, 4), req("h1", 1, 2, 6)};
    TransferResult res[2];
    uint32_t st[2];
    ASSERT_EQ(engine_reserve_batch(f.e(), held, 2, res, st), OK);
    uint8_t ids[2][32];
    memcpy(ids[0], res[0].identity, 32);
    memcpy(ids[1], res[1].identity, 32);
    // Whole records are saved, not just the four counters, so that a change in any byte of either
    // account shows.
    AccountRecord a_before = f.record(1);
    AccountRecord b_before = f.record(2);
    // From here the syncs of the log files fail, so the group gets as far as staging its effects
    // but its frame never becomes durable.
    enginetest::veto_syncs_of(".wal");
    // The two requests run in opposite directions, so both accounts have a debit effect to be
    // undone.
    TransferRequest fresh[2] = {req("n0", 1, 2, 3), req("n1", 2, 1, 2)};
    LedgerStatus batch = c.kind == APPLY_WORK_RESERVE ? engine_reserve_batch(f.e(), fresh, 2, res, st)
                         : c.kind == APPLY_WORK_COMMIT ? engine_commit_batch(f.e(), ids, 2, res, st)
                                                       : engine_rollback_batch(f.e(), ids, 2, res, st);
    // The observer is global. It is cleared before the checks, so that a failed assertion cannot
    // leave the veto in place for the next case or test.
    g_ledger_sync_observer = nullptr;
    // Any failure will do, since the test does not depend on which code a failed sync gives; both
    // items must carry that same code and no sequence number.
    EXPECT_GE(batch, 2u);
    for (int i = 0; i < 2; i++) {
      EXPECT_EQ(st[i], batch);
      EXPECT_EQ(res[i].seq, 0);
    }
    AccountRecord a_after = f.record(1);
    AccountRecord b_after = f.record(2);
    EXPECT_EQ(memcmp(a_before.bytes, a_after.bytes, AccountRecord::SIZE), 0);
    EXPECT_EQ(memcmp(b_before.bytes, b_after.bytes, AccountRecord::SIZE), 0);
    EXPECT_EQ(ledger_account_dir_unc_count(&f.e()->accounts), 0u);
    for (int i = 0; i < 2; i++) {
      const PendingCacheEntry* h = pc_get(f.e(), ids[i]);
      ASSERT_NE(h, nullptr) << "hold " << i << " is back";
      // The amounts tell the two holds apart, so a hold put back under the wrong identity is
      // caught as well.
      EXPECT_EQ(h->amount, i == 0 ? 4 : 6);
    }
    // The calls ending in _locked expect the caller to hold this lock, so the count and the
    // consistency check look at the same state.
    pc_lock(f.e());
    EXPECT_EQ(pc_live_count_locked(f.e()), 2u) << "no hold of the failed reserves stays";
    EXPECT_EQ(pc_verify_locked(f.e()), nullptr);
    pc_unlock(f.e());
    PartitionIndex* index = &f.e()->partition_index;
    for (int i = 0; i < 2; i++) {
      // The identity's digest selects its partition, and only that partition is locked while its
      // entry is read.
      uint32_t p = partition_id_from_digest(ids[i], index->partition_count);
      partition_lock(&index->slabs[p]);
      PartitionEntry* e = partition_probe(index, ids[i], p);
      ASSERT_NE(e, nullptr);
      // For the commit and rollback cases this shows that the phase went back too; otherwise a
      // retry would be answered as a duplicate of something that never became durable.
      EXPECT_EQ(e->phase, PHASE_PENDING);
      partition_unlock(&index->slabs[p]);
    }
  }
}

// With the false-acknowledgement self-test armed the next group's wait is forced; it still completes at once.
TEST(TwoPhaseBatches, ForcedAcknowledgementWaitStillCompletesTheGroup) {
  // The variable is set before the switches are reset and before the engine is opened, so that the
  // engine created below runs with the self-test on.
  setenv("OBRIDB_FALSE_ACK_SELFTEST", "1", 1);
  engine_wal_ack_switches_reset_for_test();
  {
    // The engine lives in an inner block, so it is gone before the variable is removed and the
    // switches are reset.
    TransferEngine f;
    f.account(1);
    f.account(2);
    Answer a = reserve(f, req("forced", 1, 2, 9));
    EXPECT_EQ(a.status, OK);
    // Exactly one wait was forced, for the reserve; the commit that follows must go through in the
    // ordinary way.
    EXPECT_EQ(f.e()->write.counters.wal_false_ack_blocked_total.load(), 1u);
    EXPECT_EQ(commit(f, a.result.identity).status, OK);
    expect_counters(f, 1, {0, 9, 0, 0});
    EXPECT_EQ(engine_halted(f.e()), 0);
  }
  // The environment belongs to the whole process, so the variable is removed and the switches
  // reset again, or later tests would run with the self-test on.
  unsetenv("OBRIDB_FALSE_ACK_SELFTEST");
  engine_wal_ack_switches_reset_for_test();
}

// Many threads post, reserve, commit and roll back between a few accounts, retrying some requests: the sum of
// all balances stays zero, every outcome is applied once, and nothing stays pending that was resolved.
TEST(TwoPhaseBatches, MoneyIsConservedUnderAConcurrentMix) {
  TransferEngine f(EngineOptions{.max_accounts = 1000, .partitions = 16, .wal_max_payload = 256 * 1024});
  constexpr int ACCOUNTS = 6;
  for (int a = 1; a <= ACCOUNTS; a++)
    f.account(a);
  constexpr int THREADS = 6;
  constexpr int ROUNDS = 60;
  // Adds up only the direct posts that were accepted the first time; the retries and the committed
  // reservations are left out.
  std::atomic<int64_t> posted{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < THREADS; t++) {
    // The thread number is captured by value because the loop goes on changing it. Everything else
    // is shared by reference and outlives the threads, which are joined below.
    workers.emplace_back([&, t] {
      // A fixed seed per thread repeats the same choices on every run; only the interleaving of
      // the threads differs.
      std::mt19937 rng(1234 + t);
      for (int r = 0; r < ROUNDS; r++) {
        // The two accounts are drawn independently and can be the same one. The outcome of a
        // single call is therefore not asserted in the threads; the totals are checked at the end.
        uint64_t d = 1 + rng() % ACCOUNTS, c = 1 + rng() % ACCOUNTS;
        int64_t amount = 1 + rng() % 50;
        // Thread and round make each name unique, so a duplicate can come only from a deliberate
        // retry and never from another thread.
        std::string name = "t" + std::to_string(t) + "r" + std::to_string(r);
        int mode = int(rng() % 3);
        if (mode == 0) {
          Posted p = post(f.e(), req(name, d, c, amount));
          if (p.status == OK) posted += amount;
          post(f.e(), req(name, d, c, amount));  // a retry is a duplicate
          continue;
        }
        // Two holds in opposite directions, with amounts one apart, so that mixing up the two
        // items would not cancel out unnoticed.
        TransferRequest batch[2] = {req(name + "a", d, c, amount), req(name + "b", c, d, amount + 1)};
        TransferResult res[2];
        uint32_t st[2];
        engine_reserve_batch(f.e(), batch, 2, res, st);
        engine_reserve_batch(f.e(), batch, 2, res, st);  // retried
        uint8_t ids[2][32];
        // The ids are taken from the answers to the retry, so a duplicate reserve has to return
        // the identity of the first.
        memcpy(ids[0], res[0].identity, 32);
        memcpy(ids[1], res[1].identity, 32);
        if (mode == 1) {
          engine_commit_batch(f.e(), ids, 2, res, st);
          engine_commit_batch(f.e(), ids, 2, res, st);
        } else {
          // The first hold is rolled back, the second is committed, and then the rollback is sent
          // again. The repeat must release nothing more, or the pending total would go below zero.
          engine_rollback_batch(f.e(), &ids[0], 1, res, st);
          engine_commit_batch(f.e(), &ids[1], 1, res, st);
          engine_rollback_batch(f.e(), &ids[0], 1, res, st);
        }
      }
    });
  }
  for (std::thread& w : workers)
    w.join();
  int64_t net = 0, pending = 0, credits = 0, debits = 0;
  for (int a = 1; a <= ACCOUNTS; a++) {
    Counters c = counters_of(f, a);
    // Each posting adds one amount to a credit and the same amount to a debit, so single accounts
    // may end above or below zero while the sum over all of them stays 0.
    net += c.cp - c.dp;
    credits += c.cp;
    debits += c.dp;
    // Only pending debits are summed, because a reservation shows its hold on the debit account
    // alone, as the lifecycle table has it.
    pending += c.dq;
  }
  EXPECT_EQ(net, 0) << "money neither made nor lost";
  EXPECT_EQ(credits, debits);
  EXPECT_EQ(pending, 0) << "every hold was committed or rolled back";
  EXPECT_EQ(ledger_account_dir_unc_count(&f.e()->accounts), 0u);
  pc_lock(f.e());
  EXPECT_EQ(pc_live_count_locked(f.e()), 0u);
  EXPECT_EQ(pc_verify_locked(f.e()), nullptr);
  pc_unlock(f.e());
  EXPECT_EQ(f.e()->write.counters.pending_reservations.load(), 0);
  EXPECT_EQ(engine_halted(f.e()), 0);
  TransferPathCounters& c = f.e()->write.counters;
  // Guards against an empty success: the balance checks would also pass if no thread had managed
  // to commit, roll back or post anything.
  EXPECT_GT(c.commits_total.load(), 0u);
  EXPECT_GT(c.rollbacks_total.load(), 0u);
  EXPECT_GT(posted.load(), 0);
  // Credits also contain the committed reservations, so they may exceed the direct posts but must
  // not fall short of them.
  EXPECT_GE(credits, posted.load());
}

// An unknown id is ERR_NOT_FOUND only while the idempotency set is proven complete; a latched node refuses every
// two-phase item before staging anything.
TEST(TwoPhaseBatches, UnknownIdsAndLatchedNodes) {
  TransferEngine f;
  f.account(1);
  f.account(2);
  uint8_t unknown[32];
  memset(unknown, 0x3C, sizeof(unknown));
  // Baseline: with coverage complete, the absence of an id is proof that it was never used.
  ASSERT_EQ(commit(f, unknown).status, uint32_t(ERR_NOT_FOUND));
  // A solo node refuses writes while uncovered unless told to accept that risk.
  f.e()->latches.dedup_coverage_ok.store(0);
  EXPECT_EQ(commit(f, unknown).status, uint32_t(ERR_QUORUM_TIMEOUT));
  // With the requirement lifted, the commit gets past the write gate and reaches the lookup. An id
  // missing from an incomplete set may still exist, so the answer is that the query cannot be
  // served, not that the id is unknown.
  f.e()->config.leader_require_dedup_coverage = 0;
  EXPECT_EQ(commit(f, unknown).status, uint32_t(ERR_QUERY_UNAVAILABLE));
  EXPECT_EQ(rollback(f, unknown).status, uint32_t(ERR_QUERY_UNAVAILABLE));
  // Coverage is restored so that the hold can be reserved normally before the node is latched.
  engine_dedup_coverage_mark_ok(f.e());
  Answer held = reserve(f, req("held", 1, 2, 3));
  ASSERT_EQ(held.status, OK);
  ASSERT_EQ(engine_replay_hole_latch(f.e(), 7, ERR_INVARIANT_VIOLATED), 0);
  TransferRequest two[2] = {req("l0", 1, 2, 1), req("l1", 1, 2, 1)};
  // One id names a live hold and the other names nothing, yet both get the same refusal, because
  // the latch is checked before any lookup.
  uint8_t ids[2][32];
  memcpy(ids[0], held.result.identity, 32);
  memcpy(ids[1], unknown, 32);
  TransferResult res[2];
  uint32_t st[2];
  EXPECT_EQ(engine_reserve_batch(f.e(), two, 2, res, st), uint32_t(ERR_QUORUM_TIMEOUT));
  EXPECT_EQ(st[0], uint32_t(ERR_QUORUM_TIMEOUT));
  EXPECT_EQ(st[1], uint32_t(ERR_QUORUM_TIMEOUT));
  EXPECT_EQ(engine_commit_batch(f.e(), ids, 2, res, st), uint32_t(ERR_QUORUM_TIMEOUT));
  EXPECT_EQ(engine_rollback_batch(f.e(), ids, 2, res, st), uint32_t(ERR_QUORUM_TIMEOUT));
  EXPECT_EQ(st[0], uint32_t(ERR_QUORUM_TIMEOUT));
  // The hold of 3 made before the latch is still pending: neither the commit nor the rollback
  // touched it, and the refused reserves added nothing.
  expect_counters(f, 1, {0, 0, 0, 3});
  EXPECT_NE(pc_get(f.e(), ids[0]), nullptr) << "the hold is untouched";
}

// A hold past its ledger's reservation deadline. While the TTL reaper runs, a commit or rollback answers
// ERR_RESERVE_EXPIRED and changes nothing (the reaper records the expiry); without it, a commit takes the slow path,
// which writes the expiry itself: the hold is released once and the identity ends EXPIRED.
namespace {

// Sets up an engine holding one reservation of 8 whose deadline has just passed, while its
// identity is still PENDING and its hold still counted.
struct ExpiringHold {
  TransferEngine f;
  Answer held{};
  ExpiringHold() {
    f.account(1);
    f.account(2);
    LedgerRecord ledger{};
    ledger.ledger_id = LEDGER;
    ledger.currency = CURRENCY;
    ledger.active = 1;
    uint32_t id_out = 0;
    EXPECT_EQ(ledger_directory_create_exact(&f.e()->ledgers, &ledger, &id_out), OK);
    // The time to live is given in nanoseconds: 600,000,000,000 is 600 seconds. It has to be set
    // before the reserve below, which takes its deadline from it.
    EXPECT_EQ(ledger_directory_set_expiry(&f.e()->ledgers, LEDGER, 600000000000ULL), OK);  // 10 minutes
    held = reserve(f, req("brief", 1, 2, 8));
    EXPECT_EQ(held.status, OK);
    uint64_t deadline = entry().deadline;
    EXPECT_NE(deadline, 0u) << "the ledger's time to live sets the reservation deadline";
    // Rather than wait for the clock, the deadline is moved 1 ms into the past.
    PartitionIndex* index = &f.e()->partition_index;
    uint32_t p = partition_id_from_digest(held.result.identity, index->partition_count);
    partition_lock(&index->slabs[p]);
    // The low 16 bits of a clock value lie below the millisecond, so subtracting 1 << 16 goes back
    // exactly 1 ms. The entry is changed in place under its partition's lock.
    partition_probe(index, held.result.identity, p)->deadline = engine_hlc_now(f.e()) - (uint64_t(1) << 16);
    partition_unlock(&index->slabs[p]);
    EXPECT_GT(engine_hlc_now(f.e()), entry().deadline);
  }
  // Returns a copy taken under the partition lock, so callers can read it without holding the
  // lock. An identity that is not in the index gives a zeroed entry, and changing the copy changes
  // nothing in the engine.
  PartitionEntry entry() {
    PartitionIndex* index = &f.e()->partition_index;
    uint32_t p = partition_id_from_digest(held.result.identity, index->partition_count);
    partition_lock(&index->slabs[p]);
    PartitionEntry* e = partition_probe(index, held.result.identity, p);
    PartitionEntry copy = e != nullptr ? *e : PartitionEntry{};
    partition_unlock(&index->slabs[p]);
    return copy;
  }
};

}  // namespace

TEST(TwoPhaseBatches, ExpiredHoldWhileTheReaperRuns) {
  ExpiringHold x;
  // The flag alone decides how an overdue hold is treated: while it is set, commit and rollback
  // leave the expiry to the reaper.
  x.f.e()->threads.running.store(1);  // as when the TTL reaper is up
  Answer c = commit(x.f, x.held.result.identity);
  Answer r = rollback(x.f, x.held.result.identity);
  x.f.e()->threads.running.store(0);
  EXPECT_EQ(c.status, uint32_t(ERR_RESERVE_EXPIRED));
  EXPECT_EQ(c.result.phase, PHASE_EXPIRED);
  EXPECT_EQ(r.status, uint32_t(ERR_RESERVE_EXPIRED));
  // The refusal released nothing: all 8 are still pending, although the answers already name the
  // phase as EXPIRED.
  expect_counters(x.f, 1, {0, 0, 0, 8});
  EXPECT_NE(pc_get(x.f.e(), x.held.result.identity), nullptr) << "the reaper, not the refused commit, expires it";
  EXPECT_EQ(x.entry().phase, PHASE_PENDING);
}

TEST(TwoPhaseBatches, ExpiredHoldWithoutAReaperIsExpiredByTheLateCommit) {
  ExpiringHold x;
  const uint8_t* id = x.held.result.identity;
  // Taken after the reserve, so a greater sequence number in the answer can only come from a frame
  // written by the late commit.
  uint64_t frames_before = x.f.frames();
  Answer c = commit(x.f, id);
  EXPECT_EQ(c.status, uint32_t(ERR_RESERVE_EXPIRED));
  EXPECT_EQ(c.result.phase, PHASE_EXPIRED);
  EXPECT_GT(c.result.seq, int64_t(frames_before)) << "the expiry has a frame of its own";
  // The 8 held are released and not posted, so both accounts are back at zero even though the call
  // was a commit.
  expect_counters(x.f, 1, {0, 0, 0, 0});
  expect_counters(x.f, 2, {0, 0, 0, 0});
  EXPECT_EQ(pc_get(x.f.e(), id), nullptr);
  EXPECT_EQ(x.entry().phase, PHASE_EXPIRED);
  EXPECT_EQ(ledger_account_dir_unc_count(&x.f.e()->accounts), 0u);
  // The outcome is final: every later commit or rollback answers it, and nothing is released twice.
  EXPECT_EQ(commit(x.f, id).status, uint32_t(ERR_RESERVE_EXPIRED));
  EXPECT_EQ(rollback(x.f, id).status, uint32_t(ERR_RESERVE_EXPIRED));
  expect_counters(x.f, 1, {0, 0, 0, 0});
  // Three late calls were made on this id, but only the first may have written an expiry; two
  // records would mean that the hold could be released twice on replay.
  size_t expiry_records = 0;
  for (const WalRecordSeen& r : wal_records(x.f.w())) {
    if (memcmp(r.record.transfer_id, id, 32) == 0 && r.record.phase == PHASE_EXPIRED) expiry_records++;
  }
  EXPECT_EQ(expiry_records, 1u);
  EXPECT_EQ(x.f.e()->write.counters.reservations_expired_total.load(), 1u);
  EXPECT_EQ(x.f.e()->write.counters.pending_reservations.load(), 0);
}

// A slow-path expiry whose frame fails puts the identity and the hold back; the balances never moved.
TEST(TwoPhaseBatches, SlowPathFrameFailureRestoresTheReservation) {
  ExpiringHold x;
  const uint8_t* id = x.held.result.identity;
  // Saved with the 8 still pending, since the expiry that is about to fail must not release them.
  AccountRecord a_before = x.f.record(1);
  enginetest::veto_syncs_of(".wal");
  Answer c = commit(x.f, id);
  g_ledger_sync_observer = nullptr;
  EXPECT_GE(c.status, 2u);
  // The answer must not claim the expiry, because its record never became durable and the
  // reservation is pending again.
  EXPECT_NE(c.status, uint32_t(ERR_RESERVE_EXPIRED));
  EXPECT_EQ(c.result.seq, 0);
  AccountRecord a_after = x.f.record(1);
  EXPECT_EQ(memcmp(a_before.bytes, a_after.bytes, AccountRecord::SIZE), 0);
  EXPECT_EQ(x.entry().phase, PHASE_PENDING);
  const PendingCacheEntry* h = pc_get(x.f.e(), id);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->amount, 8);
}

// A hold gone from the index: the reservation's history record stands in, and the slow path commits it with a
// frame of its own.
TEST(TwoPhaseBatches, SlowPathCommitsFromTheHistoryRecordWhenTheHoldIsGone) {
  TransferEngine f;
  f.account(1);
  f.account(2);
  Answer held = reserve(f, req("lost", 1, 2, 5));
  ASSERT_EQ(held.status, OK);
  // Only the cached hold is removed; the identity stays PENDING in the index. The commit therefore
  // cannot take accounts and amount from the cache and has to find them in the history record.
  ASSERT_EQ(pc_del(f.e(), held.result.identity), OK);
  TxnSegmentRecord record;
  ASSERT_EQ(
      engine_find_txn_record_by_id_phase(f.e(), UINT64_MAX, PHASE_PENDING, &record, nullptr, held.result.identity), 0)
      << "the reserve wrote its history record";
  Answer c = commit(f, held.result.identity);
  EXPECT_EQ(c.status, OK);
  EXPECT_EQ(c.result.phase, PHASE_POSTED);
  // The 5 moved from pending to posted exactly as in an ordinary commit, so the amount recovered
  // from history matches the hold that was counted on the account.
  expect_counters(f, 1, {0, 5, 0, 0});
  expect_counters(f, 2, {5, 0, 0, 0});
  EXPECT_EQ(commit(f, held.result.identity).status, uint32_t(OK_DUPLICATE));
  EXPECT_EQ(rollback(f, held.result.identity).status, uint32_t(ERR_WRONG_PHASE));
  EXPECT_EQ(engine_find_txn_record_by_id_phase(f.e(), UINT64_MAX, PHASE_POSTED, &record, nullptr, held.result.identity),
            0)
      << "and the commit wrote its own";
  // A control for the lookups above: an id that was never used gives -1, so their 0 does mean that
  // a record was found.
  uint8_t never[32];
  memset(never, 0x77, sizeof(never));
  EXPECT_EQ(engine_find_txn_record_by_id_phase(f.e(), UINT64_MAX, PHASE_PENDING, &record, nullptr, never), -1);
}
