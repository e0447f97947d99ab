// Tiered reserve, commit and rollback batches through the grouped path: each step's status, phase and the four
// balance counters of every account (a refused item moves no leg), a failed frame reverting every item of its
// group, the group edges (one identity twice, 300 reserves, per-item refusals, an item that never fits), the
// deferred release of a rollback shown to a later item of its group, the payload size, and the history records.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "query/ledger_query_append.h"
#include "query/ledger_txn_scan.h"
#include "twophase/tiered_test_support.h"

using namespace tieredtest;

namespace {

// Debit accounts that may go only 100 below zero, one per tier.
constexpr uint64_t DP_LIMITED = 13, DS_LIMITED = 23;
// This order fixes what each position of a want[6] array means: debit and credit of the position
// tier, debit and credit of the settlement tier, then the two limited debits. Reordering it
// silently changes every expectation table below.
constexpr uint64_t WATCHED[6] = {DP, CP, DS, CS, DP_LIMITED, DS_LIMITED};

// Adds the two limited debit accounts to the tiered fixture. They have a floor of -100 and no
// opening movements, so a debit of 100 fits and one of 101 is refused.
struct Fixture : TieredFixture {
  Fixture() {
    for (uint64_t id : {DP_LIMITED, DS_LIMITED}) {
      // The id picks the tier: 13 is below 20 and goes to tier 1, 23 goes to tier 2.
      AccountCreateRequest r = enginetest::create_req(id, LEDGER, CURRENCY, id < 20 ? 1 : 2, 0, -100);
      // A fatal ASSERT cannot be used in a constructor, so a failed creation is reported here and
      // the test body still runs.
      EXPECT_EQ(engine_create_account(e(), &r), OK) << "account " << id;
    }
  }
  // Compares absolute counters, not changes since the last step. The checks are non-fatal, so one
  // wrong step reports every account that differs. The array reference makes a table of another
  // length fail to compile.
  void expect_six(const Counters (&want)[6], const char* when) {
    for (int i = 0; i < 6; i++)
      EXPECT_EQ(counters(WATCHED[i]), want[i]) << when << ": account " << WATCHED[i];
  }
};

// Holds both levels of an answer, because they can differ: a commit of an unknown id gives
// ERR_NOT_FOUND in status while batch is still OK.
struct Answer {
  LedgerStatus batch;
  uint32_t status;
  TieredTransferResult result;
};

// Sends the request as a batch of one, so the lifecycle steps take the same entry point as the
// larger batches.
Answer reserve_one(Fixture& f, const TieredTransferRequest& r) {
  Answer a{};
  a.batch = engine_tiered_reserve_batch(f.e(), &r, 1, &a.result, &a.status);
  return a;
}

// Commits or rolls back one hold. The id is copied into a one-row array because the batch calls
// take rows of 32 bytes, not a plain byte pointer.
Answer by_id(Fixture& f, const uint8_t* id, bool commit) {
  Answer a{};
  uint8_t ids[1][32];
  memcpy(ids[0], id, 32);
  a.batch = commit ? engine_tiered_commit_batch(f.e(), ids, 1, &a.result, &a.status)
                   : engine_tiered_rollback_batch(f.e(), ids, 1, &a.result, &a.status);
  return a;
}

// Computes a request's identity without sending it, so a test can name a hold before it exists or
// after its reserve failed. Amount and accounts are not inputs: two requests that differ only in
// those share one identity.
uint8_t* identity_of(Fixture& f, const TieredTransferRequest& r, uint8_t out[32]) {
  return derive_key(out, f.e(), r.source_id, r.ledger_id, r.currency_id, r.txn_id, r.txn_id_len);
}

// The kind -3 frames on lane 0: (record count, payload bytes) per frame, in log order.
std::vector<std::pair<uint32_t, uint32_t>> group_frames(WalState* wal) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (const waltest::Frame& fr : waltest::read_lane(wal, 0, true).frames) {
    // For these frames the header's ledger_id field carries the frame kind, so both the type and
    // that field must match before a frame is counted.
    if (fr.header.frame_type != WAL_FRAME_TYPE_DATA || fr.header.ledger_id != TRANSFER_FRAME_KIND_GROUPS) continue;
    out.emplace_back(fr.header.count, uint32_t(fr.payload.size()));
  }
  return out;
}

// An account nothing has touched. In a Counters literal, posted credits come first, posted debits
// second and pending debits last.
constexpr Counters Z{0, 0, 0, 0};

}  // namespace

// Each step of tiered reservations' lives on one fixture, in order: status, phase, and the counters of the four
// accounts of the holds and of the two limited debit accounts. A refused step leaves all six as they were.
TEST(TieredTwoPhase, LifecycleTable) {
  Fixture f;
  TieredTransferRequest hold = Fixture::request("hold", 300);
  TieredTransferRequest other = Fixture::request("other", 200);
  uint8_t hold_id[32], other_id[32], unknown[32];
  // Both identities are derived up front, so the commit and rollback rows do not depend on an
  // earlier row's answer being kept.
  identity_of(f, hold, hold_id);
  identity_of(f, other, other_id);
  // An id that no reserve in this test creates, for the two not-found rows.
  memset(unknown, 0x5A, sizeof(unknown));
  TieredTransferRequest flagged = Fixture::request("flagged", 5);
  flagged.flags = TRANSFER_FLAG_REJECTION_REASON;
  flagged.reason = 7;
  TieredTransferRequest shared = Fixture::request("shared", 5);
  // DP now stands on the debit side of both tiers, which the reserve refuses with ERR_CONFIG.
  put_account_id(shared.debit_settlement_account_id, DP);
  // Only the position debit is limited here, and 101 takes it one past its floor of -100. The
  // settlement debit DS could carry the amount, so its unchanged counters show that one short leg
  // stops the whole item.
  TieredTransferRequest short_position = Fixture::request("short-position", 101);
  put_account_id(short_position.debit_position_account_id, DP_LIMITED);
  // The mirror case: the position leg would fit and the settlement leg is the short one, so the
  // position debit has to come out unchanged too.
  TieredTransferRequest short_settlement = Fixture::request("short-settlement", 101);
  put_account_id(short_settlement.debit_settlement_account_id, DS_LIMITED);
  // Exactly 100 on both limited accounts, which lands each on its floor and is still accepted.
  TieredTransferRequest fits = Fixture::request("fits", 100);
  put_account_id(fits.debit_position_account_id, DP_LIMITED);
  put_account_id(fits.debit_settlement_account_id, DS_LIMITED);
  // One row of the table. The call is wrapped in a function so that building the table runs
  // nothing; the loop below runs the rows in order, each on the state the previous one left.
  struct Step {
    const char* what;
    std::function<Answer()> run;
    uint32_t status;
    uint32_t phase;  // checked when the status is below 2 or the phase is not 0
    Counters want[6];
  };
  // A hold shows only as pending debits on the two debit accounts; the credit accounts stay at
  // zero until the commit.
  const Counters held[6] = {{0, 0, 0, 300}, Z, {0, 0, 0, 300}, Z, Z, Z};
  // The commit has turned the 300 pending into 300 posted on both debits, and the credits appear
  // for the first time.
  const Counters posted[6] = {{0, 300, 0, 0}, {300, 0, 0, 0}, {0, 300, 0, 0}, {300, 0, 0, 0}, Z, Z};
  // The posted 300 of the first hold next to the 200 still pending for the second. Rolling the
  // second back must lead to the posted table again.
  const Counters both[6] = {{0, 300, 0, 200}, {300, 0, 0, 0}, {0, 300, 0, 200}, {300, 0, 0, 0}, Z, Z};
  // The last hold debits the limited accounts instead of DP and DS, so the first four entries stay
  // as posted and 100 is pending on each limited account.
  const Counters limited[6] = {{0, 300, 0, 0}, {300, 0, 0, 0}, {0, 300, 0, 0},
                               {300, 0, 0, 0}, {0, 0, 0, 100}, {0, 0, 0, 100}};
  // Row order matters: the duplicate, wrong-phase and repeated-refusal rows each need the row that
  // set up their hold or refusal to have run before them.
  const Step steps[] = {
      {"reserve", [&] { return reserve_one(f, hold); }, OK, PHASE_PENDING, {held[0], held[1], held[2], held[3], Z, Z}},
      {"reserve again answers the first",
       [&] { return reserve_one(f, hold); },
       OK_DUPLICATE,
       PHASE_PENDING,
       {held[0], held[1], held[2], held[3], Z, Z}},
      {"commit",
       [&] { return by_id(f, hold_id, true); },
       OK,
       PHASE_POSTED,
       {posted[0], posted[1], posted[2], posted[3], Z, Z}},
      {"double commit",
       [&] { return by_id(f, hold_id, true); },
       OK_DUPLICATE,
       PHASE_POSTED,
       {posted[0], posted[1], posted[2], posted[3], Z, Z}},
      {"rollback of a posted hold",
       [&] { return by_id(f, hold_id, false); },
       ERR_WRONG_PHASE,
       0,
       {posted[0], posted[1], posted[2], posted[3], Z, Z}},
      {"second reserve",
       [&] { return reserve_one(f, other); },
       OK,
       PHASE_PENDING,
       {both[0], both[1], both[2], both[3], Z, Z}},
      {"rollback",
       [&] { return by_id(f, other_id, false); },
       OK,
       PHASE_VOIDED,
       {posted[0], posted[1], posted[2], posted[3], Z, Z}},
      {"double rollback",
       [&] { return by_id(f, other_id, false); },
       OK_DUPLICATE,
       PHASE_VOIDED,
       {posted[0], posted[1], posted[2], posted[3], Z, Z}},
      {"commit after rollback",
       [&] { return by_id(f, other_id, true); },
       ERR_WRONG_PHASE,
       0,
       {posted[0], posted[1], posted[2], posted[3], Z, Z}},
      {"commit of an unknown id",
       [&] { return by_id(f, unknown, true); },
       ERR_NOT_FOUND,
       0,
       {posted[0], posted[1], posted[2], posted[3], Z, Z}},
      {"rollback of an unknown id",
       [&] { return by_id(f, unknown, false); },
       ERR_NOT_FOUND,
       0,
       {posted[0], posted[1], posted[2], posted[3], Z, Z}},
      {"reserve carrying a reason",
       [&] { return reserve_one(f, flagged); },
       ERR_WIRE_PARSE,
       0,
       {posted[0], posted[1], posted[2], posted[3], Z, Z}},
      {"one account in both tiers",
       [&] { return reserve_one(f, shared); },
       ERR_CONFIG,
       PHASE_VOIDED,
       {posted[0], posted[1], posted[2], posted[3], Z, Z}},
      {"position debit short of funds",
       [&] { return reserve_one(f, short_position); },
       ERR_LIMIT,
       PHASE_VOIDED,
       {posted[0], posted[1], posted[2], posted[3], Z, Z}},
      {"settlement debit short of funds",
       [&] { return reserve_one(f, short_settlement); },
       ERR_LIMIT,
       PHASE_VOIDED,
       {posted[0], posted[1], posted[2], posted[3], Z, Z}},
      {"refusal answered again",
       [&] { return reserve_one(f, short_settlement); },
       ERR_LIMIT,
       PHASE_VOIDED,
       {posted[0], posted[1], posted[2], posted[3], Z, Z}},
      {"both limited debits at their floor",
       [&] { return reserve_one(f, fits); },
       OK,
       PHASE_PENDING,
       {limited[0], limited[1], limited[2], limited[3], limited[4], limited[5]}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    Answer a = s.run();
    EXPECT_EQ(a.status, s.status);
    // The status is delivered twice, in the status array and inside the result, and the two must
    // agree.
    EXPECT_EQ(a.result.status, s.status);
    // A phase of 0 on a refusal row means the phase is not compared, as for the wrong-phase and
    // not-found rows. The limit refusals name PHASE_VOIDED and are compared.
    if (s.status < 2 || s.phase != 0) {
      EXPECT_EQ(a.result.phase, s.phase);
    }
    f.expect_six(s.want, s.what);
  }
  EXPECT_EQ(ledger_account_dir_unc_count(&f.e()->accounts), 0u) << "no uncommitted effect left behind";
  // A finished hold leaves the pending cache, whether it was posted or voided.
  EXPECT_EQ(pc_get(f.e(), hold_id), nullptr);
  EXPECT_EQ(pc_get(f.e(), other_id), nullptr);
  // One each, although commit and rollback were both called several times: duplicates and refusals
  // do not count.
  EXPECT_EQ(f.e()->write.counters.commits_total.load(), 1u);
  EXPECT_EQ(f.e()->write.counters.rollbacks_total.load(), 1u);
  // The one reservation still open is the last row's, at the limited accounts' floor.
  EXPECT_EQ(f.e()->write.counters.pending_reservations.load(), 1);
}

// A reserve's answer carries both debit legs' holds; a commit's the posted legs, with seq, index and record seqs.
TEST(TieredTwoPhase, AnswersCarryTheFourAccountsAfterTheItem) {
  Fixture f;
  TieredTransferRequest reqs[2] = {Fixture::request("a0", 40), Fixture::request("a1", 2)};
  TieredTransferResult res[2];
  uint32_t st[2];
  ASSERT_EQ(engine_tiered_reserve_batch(f.e(), reqs, 2, res, st), OK);
  EXPECT_EQ(res[0].debit_position.debits_pending, 40u);
  EXPECT_EQ(res[0].debit_settlement.debits_pending, 40u);
  EXPECT_EQ(res[1].debit_position.debits_pending, 42u) << "the second answer includes the first item";
  EXPECT_EQ(res[1].debit_settlement.debits_pending, 42u);
  // Both items went out in one frame and share its seq; frame_index tells them apart.
  EXPECT_EQ(res[0].seq, res[1].seq);
  EXPECT_GT(res[0].seq, 0);
  EXPECT_EQ(res[0].frame_index, 0u);
  EXPECT_EQ(res[1].frame_index, 1u);
  uint8_t ids[1][32];
  memcpy(ids[0], res[0].identity, 32);
  TieredTransferResult cr;
  uint32_t cs = 0;
  ASSERT_EQ(engine_tiered_commit_batch(f.e(), ids, 1, &cr, &cs), OK);
  ASSERT_EQ(cs, OK);
  EXPECT_EQ(cr.phase, PHASE_POSTED);
  EXPECT_GT(cr.seq, res[0].seq);
  EXPECT_EQ(cr.debit_position.debits_posted, 40u);
  // 42 were pending before the commit; taking off the committed 40 leaves the second item's 2.
  EXPECT_EQ(cr.debit_position.debits_pending, 2u);
  EXPECT_EQ(cr.credit_position.credits_posted, 40u);
  EXPECT_EQ(cr.debit_settlement.debits_posted, 40u);
  EXPECT_EQ(cr.credit_settlement.credits_posted, 40u);
  // Each leg's account_word must equal the record seq stored on its account. This is the last item
  // to touch any of the four accounts, so the stored records still show the state the answer
  // describes.
  for (uint64_t account : ACCOUNTS) {
    AccountRecord r = f.f.record(account);
    uint64_t word = account == DP   ? cr.debit_position.account_word
                    : account == CP ? cr.credit_position.account_word
                    : account == DS ? cr.debit_settlement.account_word
                                    : cr.credit_settlement.account_word;
    EXPECT_EQ(word, acct_get_u64(&r, AccountRecord::RECORD_SEQ)) << "record seq of " << account;
  }
}

// A group whose frame never becomes durable puts every hold, identity, hot-ring slot and balance back.
TEST(TieredTwoPhase, FailedFrameRevertsEveryItem) {
  // Each kind gets a fresh fixture, so nothing left by one failed group can affect the next kind.
  for (uint32_t kind : {uint32_t(APPLY_WORK_TIERED_RESERVE), uint32_t(APPLY_WORK_TIERED_COMMIT),
                        uint32_t(APPLY_WORK_TIERED_ROLLBACK)}) {
    SCOPED_TRACE(kind);
    Fixture f;
    // These two holds are made durable before syncs start failing. They are what the failed commit
    // or rollback must give back, and what the failed reserve must leave alone.
    TieredTransferRequest held[2] = {Fixture::request("h0", 4), Fixture::request("h1", 6)};
    TieredTransferResult res[2];
    uint32_t st[2];
    ASSERT_EQ(engine_tiered_reserve_batch(f.e(), held, 2, res, st), OK);
    uint8_t ids[2][32];
    memcpy(ids[0], res[0].identity, 32);
    memcpy(ids[1], res[1].identity, 32);
    // Whole records are kept, not just the balances, so a revert that restored the amounts but
    // left another byte changed would still be caught.
    AccountRecord before[4];
    for (int k = 0; k < 4; k++)
      before[k] = f.f.record(ACCOUNTS[k]);
    uint64_t frames = f.f.frames();
    // Armed only now, after the setup reserves, and cleared straight after the one batch under
    // test. Armed earlier, it would fail the setup as well.
    enginetest::veto_syncs_of(".wal");
    TieredTransferRequest fresh[2] = {Fixture::request("n0", 3), Fixture::request("n1", 2)};
    LedgerStatus batch = kind == APPLY_WORK_TIERED_RESERVE  ? engine_tiered_reserve_batch(f.e(), fresh, 2, res, st)
                         : kind == APPLY_WORK_TIERED_COMMIT ? engine_tiered_commit_batch(f.e(), ids, 2, res, st)
                                                            : engine_tiered_rollback_batch(f.e(), ids, 2, res, st);
    // The observer is a global, so leaving it set would carry the failure into the next kind's
    // fixture.
    g_ledger_sync_observer = nullptr;
    for (int i = 0; i < 2; i++) {
      // Values below 2 are the two successes, OK and OK_DUPLICATE. The exact error is left open.
      EXPECT_GE(st[i], 2u);
      EXPECT_EQ(res[i].status, st[i]);
      EXPECT_EQ(res[i].seq, 0);
      EXPECT_EQ(res[i].phase, PHASE_PENDING) << "a reverted item answers the phase it found";
    }
    if (kind == APPLY_WORK_TIERED_RESERVE) {
      // Only the reserve batch is held to returning its first item's failure.
      EXPECT_EQ(batch, st[0]);
    }
    EXPECT_EQ(f.f.frames(), frames) << "nothing was published";
    for (int k = 0; k < 4; k++) {
      AccountRecord after = f.f.record(ACCOUNTS[k]);
      EXPECT_EQ(memcmp(before[k].bytes, after.bytes, AccountRecord::SIZE), 0) << "account " << ACCOUNTS[k];
    }
    EXPECT_EQ(ledger_account_dir_unc_count(&f.e()->accounts), 0u);
    for (int i = 0; i < 2; i++) {
      // For a failed commit or rollback this checks that the hold is back in the cache with its
      // own amount, 4 or 6, and not merely that some entry exists.
      const PendingCacheEntry* h = pc_get(f.e(), ids[i]);
      ASSERT_NE(h, nullptr) << "hold " << i << " is back";
      EXPECT_EQ(h->amount, i == 0 ? 4 : 6);
      EXPECT_EQ(f.entry_of(ids[i]).phase, PHASE_PENDING);
    }
    // The count is taken with the cache lock held, as the _locked call requires.
    pc_lock(f.e());
    EXPECT_EQ(pc_live_count_locked(f.e()), 2u) << "no hold of the failed reserves stays";
    pc_unlock(f.e());
    if (kind == APPLY_WORK_TIERED_RESERVE) {
      for (const TieredTransferRequest& r : fresh) {
        uint8_t id[32];
        identity_of(f, r, id);
        EXPECT_EQ(f.entry_of(id).state, 0) << "the failed reserve's identity is gone";
        HotRingSlot* hot = engine_hot_ring_slot_for(&f.e()->write.hot_ring, id);
        // The slot may be absent or may hold another identity. Only a live slot still carrying
        // this id would answer a retry from the failed reserve.
        if (hot != nullptr) {
          EXPECT_FALSE(hot->state == HOT_RING_LIVE && memcmp(hot->id, id, 32) == 0);
        }
      }
    }
  }
}

// 300 reserves go out as a group of 256 and one of 44, two records per item; one identity twice in a commit batch
// lands in two groups, the second answered by the first's outcome.
TEST(TieredTwoPhase, GroupsOf256AndOneIdentityTwice) {
  Fixture f;
  std::vector<TieredTransferRequest> reqs;
  for (int i = 0; i < 300; i++)
    reqs.push_back(Fixture::request("g" + std::to_string(i), 1));
  std::vector<TieredTransferResult> res(300);
  std::vector<uint32_t> st(300);
  ASSERT_EQ(engine_tiered_reserve_batch(f.e(), reqs.data(), 300, res.data(), st.data()), OK);
  auto frames = group_frames(f.f.w());
  ASSERT_EQ(frames.size(), 2u);
  // Two records per item: 256 items give 512 records, and the remaining 44 give 88.
  EXPECT_EQ(frames[0].first, 512u);
  EXPECT_EQ(frames[1].first, 88u);
  EXPECT_EQ(res[255].frame_index, 255u);
  // The index restarts at 0 in each frame, so it identifies an item only together with seq.
  EXPECT_EQ(res[256].frame_index, 0u);
  EXPECT_LT(res[255].seq, res[256].seq);
  EXPECT_EQ(f.counters(DP), (Counters{0, 0, 0, 300}));
  EXPECT_EQ(f.counters(DS), (Counters{0, 0, 0, 300}));
  uint8_t twice[2][32];
  // The same hold twice in one batch. The second can be answered as a duplicate only once the
  // first has an outcome, which is why they cannot share a group.
  memcpy(twice[0], res[7].identity, 32);
  memcpy(twice[1], res[7].identity, 32);
  TieredTransferResult cr[2];
  uint32_t cs[2];
  ASSERT_EQ(engine_tiered_commit_batch(f.e(), twice, 2, cr, cs), OK);
  EXPECT_EQ(cs[0], OK);
  EXPECT_EQ(cs[1], uint32_t(OK_DUPLICATE)) << "the second sees the first's outcome";
  EXPECT_EQ(cr[1].seq, cr[0].seq);
  EXPECT_EQ(group_frames(f.f.w()).size(), 3u) << "the duplicate wrote nothing";
  // One of the 300 unit holds has moved from pending to posted.
  EXPECT_EQ(f.counters(DP), (Counters{0, 1, 0, 299}));
  EXPECT_EQ(f.counters(CS), (Counters{1, 0, 0, 0}));
}

// A commit or rollback batch whose only failures are per item answers 0; a reserve batch its first failure.
TEST(TieredTwoPhase, BatchStatusOfPerItemFailures) {
  Fixture f;
  TieredHold h = f.reserve("held", 10);
  uint8_t ids[3][32];
  // A live hold, an id nobody reserved, and the first hold again: a success, a miss and a
  // duplicate in one batch.
  memcpy(ids[0], h.id, 32);
  memset(ids[1], 0x77, 32);
  memcpy(ids[2], h.id, 32);
  TieredTransferResult res[3];
  uint32_t st[3];
  EXPECT_EQ(engine_tiered_commit_batch(f.e(), ids, 3, res, st), OK);
  EXPECT_EQ(st[0], OK);
  EXPECT_EQ(st[1], uint32_t(ERR_NOT_FOUND));
  EXPECT_EQ(st[2], uint32_t(OK_DUPLICATE));
  // Only the first two ids are sent. The hold is posted by now, so it answers wrong phase, and the
  // batch as a whole still answers OK.
  EXPECT_EQ(engine_tiered_rollback_batch(f.e(), ids, 2, res, st), OK);
  EXPECT_EQ(st[0], uint32_t(ERR_WRONG_PHASE));
  EXPECT_EQ(st[1], uint32_t(ERR_NOT_FOUND));
  TieredTransferRequest two[2] = {Fixture::request("fine", 1), Fixture::request("shared", 1)};
  // CS is now the credit of both tiers, so the shared-account refusal is shown on the credit side
  // as well.
  put_account_id(two[1].credit_position_account_id, CS);
  EXPECT_EQ(engine_tiered_reserve_batch(f.e(), two, 2, res, st), uint32_t(ERR_CONFIG));
  // The first item is reserved although the batch reports a failure, so a caller has to read the
  // item statuses.
  EXPECT_EQ(st[0], OK);
  EXPECT_EQ(st[1], uint32_t(ERR_CONFIG));
  // Entry-point refusals: empty, too large, tiered transfers off.
  EXPECT_EQ(engine_tiered_commit_batch(f.e(), ids, 0, res, st), uint32_t(ERR_CONFIG));
  std::vector<TieredTransferRequest> many(1025, Fixture::request("x", 1));
  std::vector<TieredTransferResult> many_res(1025);
  // The statuses start at 0, so finding ERR_CONFIG in the last slot proves that the refusal filled
  // the array to its end.
  std::vector<uint32_t> many_st(1025, 0);
  EXPECT_EQ(engine_tiered_reserve_batch(f.e(), many.data(), 1025, many_res.data(), many_st.data()),
            uint32_t(ERR_CONFIG));
  EXPECT_EQ(many_st[1024], uint32_t(ERR_CONFIG));
  f.e()->config.tiered_transfers = 0;
  // This item was reserved above, yet the answer is ERR_CONFIG and not OK_DUPLICATE: the switch is
  // checked before the identity gets a say.
  EXPECT_EQ(engine_tiered_reserve_batch(f.e(), two, 1, res, st), uint32_t(ERR_CONFIG));
  EXPECT_EQ(st[0], uint32_t(ERR_CONFIG));
  f.e()->config.tiered_transfers = 1;
}

// With a byte budget below one item's payload, that item is refused with 4 and the others are still processed; a
// payload with a 36-byte transaction id is 4 + 2 x 147 bytes.
TEST(TieredTwoPhase, PayloadSizeAndAnItemThatNeverFits) {
  Fixture f;
  std::string long_id(36, 'L');
  TieredTransferResult res[2];
  uint32_t st[2];
  TieredTransferRequest one = Fixture::request(long_id, 5);
  ASSERT_EQ(engine_tiered_reserve_batch(f.e(), &one, 1, res, st), OK);
  auto frames = group_frames(f.f.w());
  ASSERT_EQ(frames.size(), 1u);
  // The payload is 4 + 2 x 147 = 298 bytes, and each item takes 2 more in the frame.
  EXPECT_EQ(frames[0].second, 2u + 298u);
  // The 36-byte id needs 300 bytes and exceeds this budget even when alone in a group, while the
  // short one needs 230 and fits.
  f.e()->config.wal_max_payload_bytes = 250;  // a 1-byte id needs 4 + 2 x 112 + 2 = 230
  // The oversized item comes first, so the success of the second shows that the refusal does not
  // end the batch.
  TieredTransferRequest two[2] = {Fixture::request(std::string(36, 'M'), 5), Fixture::request("s", 5)};
  EXPECT_EQ(engine_tiered_reserve_batch(f.e(), two, 2, res, st), uint32_t(ERR_CAPACITY));
  EXPECT_EQ(st[0], uint32_t(ERR_CAPACITY));
  EXPECT_EQ(st[1], OK);
  // 5 from the first reserve and 5 from the short id; the refused item added nothing.
  EXPECT_EQ(f.counters(DP), (Counters{0, 0, 0, 10}));
  EXPECT_EQ(ledger_account_dir_unc_count(&f.e()->accounts), 0u);
}

// A rollback staged before a reserve on the same debit accounts in one group: the reserve's answer shows the
// debits pending without the rolled-back amounts, both at staging and once durable.
TEST(TieredTwoPhase, RollbackThenReserveInOneGroupShowsTheDeferredRelease) {
  Fixture f;
  TieredHold h = f.reserve("old", 70);
  // The items are staged and submitted by hand here, because the public calls take one kind per
  // batch and could not put a rollback and a reserve into the same group.
  ApplyWork works[2] = {};
  works[0].kind = APPLY_WORK_TIERED_ROLLBACK;
  memcpy(works[0].transfer_id, h.id, 32);
  works[1].kind = APPLY_WORK_TIERED_RESERVE;
  works[1].tiered_request = Fixture::request("new", 20);
  std::unique_ptr<TieredGroupSlot[]> stages(new TieredGroupSlot[2]());
  uint64_t budget = engine_twopc_group_budget(f.e());
  engine_stage_gate_enter(f.e());
  // Running size of the group. Each staging call is given what the earlier items used, payload
  // plus 2 bytes each, to measure against the budget.
  uint64_t bytes = 0;
  for (uint32_t i = 0; i < 2; i++) {
    ASSERT_EQ(engine_stage_tiered_2pc_work_ex(f.e(), &works[i], &stages[i], bytes, budget, 1), STAGE_STAGED) << i;
    // Runs after each staging, so that the answer of item i takes account of releases deferred by
    // the items before it.
    engine_tiered_group_fold_deferred_releases(stages.get(), i);
    bytes += stages[i].payload_len + 2;
  }
  engine_stage_gate_exit(f.e());
  EXPECT_EQ(stages[0].deferred_release, 1);
  // 70 of the old hold plus 20 of the new one. The account still carries both, while the answers
  // below already leave out the 70.
  EXPECT_EQ(f.counters(DP).dq, 90) << "the rollback's holds stay until durable";
  EXPECT_EQ(works[0].tiered_result.debit_position.debits_pending, 0u);
  EXPECT_EQ(works[1].tiered_result.debit_position.debits_pending, 20u);
  EXPECT_EQ(works[1].tiered_result.debit_settlement.debits_pending, 20u);
  // Only the slots are passed on, yet the results appear in the works, so both arrays have to stay
  // alive until every wait below has returned.
  engine_submit_tiered_2pc_group(f.e(), stages.get(), 2);
  for (ApplyWork& w : works) {
    engine_wait_apply_work(&w);
    EXPECT_EQ(w.status, OK);
  }
  EXPECT_EQ(works[0].tiered_result.seq, works[1].tiered_result.seq);
  // The same figures as at staging: becoming durable must not subtract the release a second time.
  EXPECT_EQ(works[0].tiered_result.debit_position.debits_pending, 0u);
  EXPECT_EQ(works[1].tiered_result.debit_position.debits_pending, 20u);
  EXPECT_EQ(works[1].tiered_result.debit_settlement.debits_pending, 20u);
  // The 70 has now really left the account, so 90 has become 20 and the counters agree with the
  // answer.
  EXPECT_EQ(f.counters(DP), (Counters{0, 0, 0, 20}));
  EXPECT_EQ(f.counters(DS), (Counters{0, 0, 0, 20}));
  EXPECT_EQ(f.entry_of(h.id).phase, PHASE_VOIDED);
  EXPECT_EQ(ledger_account_dir_unc_count(&f.e()->accounts), 0u);
}

// Every durable item leaves two history records in its phase: the position leg at 2k, the settlement leg at 2k + 1,
// k its place in the frame.
TEST(TieredTwoPhase, HistoryRecordsReadBack) {
  Fixture f;
  ASSERT_NE(f.e()->segments, nullptr);
  TieredTransferRequest reqs[2] = {Fixture::request("r0", 11), Fixture::request("r1", 12)};
  TieredTransferResult res[2];
  uint32_t st[2];
  ASSERT_EQ(engine_tiered_reserve_batch(f.e(), reqs, 2, res, st), OK);
  uint8_t ids[1][32];
  memcpy(ids[0], res[1].identity, 32);
  TieredTransferResult cr;
  uint32_t cs = 0;
  ASSERT_EQ(engine_tiered_commit_batch(f.e(), ids, 1, &cr, &cs), OK);
  // One step of one item, with the place k it had in its frame; k gives the two record indexes to
  // look for.
  struct Want {
    const uint8_t* id;
    uint8_t phase;
    uint64_t seq;
    uint32_t k;
    int64_t amount;
  };
  // The second item was at k = 1 in the reserve frame, so its records are 2 and 3. Its commit is
  // alone in a later frame, so k is 0 there and the records are 0 and 1.
  const Want wants[] = {{res[0].identity, PHASE_PENDING, uint64_t(res[0].seq), 0, 11},
                        {res[1].identity, PHASE_PENDING, uint64_t(res[1].seq), 1, 12},
                        {res[1].identity, PHASE_POSTED, uint64_t(cr.seq), 0, 12}};
  for (const Want& w : wants) {
    SCOPED_TRACE(w.phase);
    // Room for four although two are expected, so a surplus record shows up in the count.
    TxnSegmentRecord found[4];
    uint32_t n = 0;
    ASSERT_EQ(engine_collect_txn_records_by_id_phase_batch(f.e(), w.seq, w.phase, found, 4, &n, w.id, nullptr), 0);
    ASSERT_EQ(n, 2u);
    // Keyed by item index, so the check does not depend on the order in which the scan returns the
    // two legs.
    std::map<uint32_t, const TxnSegmentRecord*> by_index;
    for (int i = 0; i < 2; i++)
      by_index[get_u32le(found[i].bytes + TxnSegmentRecord::ITEM_INDEX)] = &found[i];
    // Presence is checked first because operator[] on a missing key would insert a null pointer,
    // which the reads below would follow.
    ASSERT_EQ(by_index.count(2 * w.k), 1u);
    ASSERT_EQ(by_index.count(2 * w.k + 1), 1u);
    const TxnSegmentRecord* position = by_index[2 * w.k];
    const TxnSegmentRecord* settlement = by_index[2 * w.k + 1];
    EXPECT_EQ(get_u64le(position->bytes + TxnSegmentRecord::DEBIT_ACCOUNT_ID), DP);
    EXPECT_EQ(get_u64le(position->bytes + TxnSegmentRecord::CREDIT_ACCOUNT_ID), CP);
    EXPECT_EQ(get_u64le(settlement->bytes + TxnSegmentRecord::DEBIT_ACCOUNT_ID), DS);
    EXPECT_EQ(get_u64le(settlement->bytes + TxnSegmentRecord::CREDIT_ACCOUNT_ID), CS);
    for (const TxnSegmentRecord* r : {position, settlement}) {
      EXPECT_EQ(get_u64le(r->bytes + TxnSegmentRecord::BATCH_SEQ), w.seq);
      EXPECT_EQ(int64_t(get_u64le(r->bytes + TxnSegmentRecord::AMOUNT)), w.amount);
      EXPECT_NE(r->bytes[TxnSegmentRecord::FLAGS] & TRANSFER_FLAG_TIERED, 0);
    }
  }
}

// With two WAL lanes a group goes out as one frame per lane: every item durable, its index its place in its own
// frame, and the balances those of all items.
TEST(TieredTwoPhase, OneFramePerLane) {
  EngineOptions options;
  options.lanes = 2;
  // Built on the plain engine to set the lane count, so the tiered ledger and its four accounts
  // are created here by hand.
  TransferEngine f(options);
  LedgerRecord ledger{};
  ledger.ledger_id = LEDGER;
  ledger.currency = CURRENCY;
  ledger.mode = 1;
  ledger.active = 1;
  ledger.position_tier = 1;
  ledger.settlement_tier = 2;
  uint32_t id_out = 0;
  ASSERT_EQ(ledger_directory_create_exact(&f.e()->ledgers, &ledger, &id_out), OK);
  for (uint64_t id : ACCOUNTS) {
    AccountCreateRequest r = enginetest::create_req(id, LEDGER, CURRENCY, id < 20 ? 1 : 2);
    ASSERT_EQ(engine_create_account(f.e(), &r), OK) << "account " << id;
  }
  std::vector<TieredTransferRequest> reqs;
  for (int i = 0; i < 40; i++)
    reqs.push_back(TieredFixture::request("lane" + std::to_string(i), 1));
  std::vector<TieredTransferResult> res(40);
  std::vector<uint32_t> st(40);
  ASSERT_EQ(engine_tiered_reserve_batch(f.e(), reqs.data(), 40, res.data(), st.data()), OK);
  // Items of one frame share a seq, so grouping by seq recovers the frames without reading the
  // log.
  std::map<int64_t, std::vector<uint32_t>> by_seq;  // frame seq -> frame indexes, in item order
  for (int i = 0; i < 40; i++) {
    ASSERT_EQ(st[i], OK) << i;
    by_seq[res[i].seq].push_back(res[i].frame_index);
  }
  ASSERT_EQ(by_seq.size(), 2u) << "forty identities fall on both lanes";
  for (auto& [seq, indexes] : by_seq) {
    // Items keep their batch order within a frame, so each frame's indexes run 0, 1, 2 and so on
    // without gaps, however the forty are divided.
    for (uint32_t k = 0; k < indexes.size(); k++)
      EXPECT_EQ(indexes[k], k) << "frame " << seq;
  }
  AccountRecord dp = f.record(DP), ds = f.record(DS);
  // Forty holds of 1 on the same account from two frames: neither lane's update may be lost.
  EXPECT_EQ(acct_get_u64(&dp, AccountRecord::DEBITS_PENDING), 40u);
  EXPECT_EQ(acct_get_u64(&ds, AccountRecord::DEBITS_PENDING), 40u);
  EXPECT_EQ(ledger_account_dir_unc_count(&f.e()->accounts), 0u);
}

// A group of more items than a batch may hold is answered ERR_CAPACITY item by item, every stage reverted.
TEST(TieredTwoPhase, OversizedGroupIsRevertedItemByItem) {
  Fixture f;
  // One item over the limit, the smallest group that has to be refused.
  constexpr uint32_t N = ENGINE_BATCH_MAX + 1;
  std::unique_ptr<ApplyWork[]> works(new ApplyWork[N]());
  std::unique_ptr<TieredGroupSlot[]> stages(new TieredGroupSlot[N]());
  uint64_t budget = engine_twopc_group_budget(f.e());
  engine_stage_gate_enter(f.e());
  for (uint32_t i = 0; i < N; i++) {
    works[i].kind = APPLY_WORK_TIERED_RESERVE;
    works[i].tiered_request = Fixture::request("big" + std::to_string(i), 1);
    // Passes 0 as the size used so far, so the group's bytes never add up against the budget and
    // the item count alone makes it too large.
    ASSERT_EQ(engine_stage_tiered_2pc_work_ex(f.e(), &works[i], &stages[i], 0, budget, 0), STAGE_STAGED) << i;
  }
  engine_stage_gate_exit(f.e());
  // Each item holds 1, so the pending debits equal the item count. Without this check, the zero
  // balances at the end could also mean that nothing was ever staged.
  EXPECT_EQ(f.counters(DP).dq, int64_t(N)) << "staged holds are on the accounts";
  engine_submit_tiered_2pc_group(f.e(), stages.get(), N);
  for (uint32_t i = 0; i < N; i++) {
    // Every work is answered separately, so each one is waited for before its result is read and
    // before the arrays go away.
    engine_wait_apply_work(&works[i]);
    ASSERT_EQ(works[i].status, uint32_t(ERR_CAPACITY)) << i;
    EXPECT_EQ(works[i].tiered_result.phase, PHASE_PENDING);
    EXPECT_EQ(works[i].tiered_result.seq, 0);
  }
  const Counters none[4] = {Z, Z, Z, Z};
  f.expect_all(none, "after the revert");
  EXPECT_EQ(ledger_account_dir_unc_count(&f.e()->accounts), 0u);
  pc_lock(f.e());
  EXPECT_EQ(pc_live_count_locked(f.e()), 0u);
  pc_unlock(f.e());
  // The first and last items stand for the group: neither identity may stay in the index, or a
  // retry would find a reservation that never became durable.
  EXPECT_EQ(f.entry_of(stages[0].identity).state, 0);
  EXPECT_EQ(f.entry_of(stages[N - 1].identity).state, 0);
}
