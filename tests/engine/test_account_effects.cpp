// Uncommitted effects (add, retire, reserve, backward-shift removal, durable reads, the mirror engine) and the
// per-ledger account index (currency and tier summaries, disable on failed growth, walks, rebuild, reset).
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "engine_test_support.h"

using namespace enginetest;

namespace {

// Creates n accounts in memory on the ledger and returns their records (one slab when partitions is 1).
std::vector<AccountRecord*> make_accounts(LedgerEngine* e, uint32_t n, uint32_t ledger = 1) {
  std::vector<AccountRecord*> out;
  // Ids start at 1, so accounts[i] in the tests below holds id i + 1.
  for (uint32_t i = 1; i <= n; i++) {
    AccountCreateRequest r = create_req(i, ledger);
    EXPECT_EQ(apply_create(e, r), OK);
    AccountKey k = key_of(r);
    AccountSlab* slab = ledger_account_slab_at(&e->accounts, ledger_account_slab_id(&e->accounts, &k));
    // The lookup runs under the slab's lock, but the record pointer outlives it: the tests below
    // keep it and name accounts to the uncommitted calls by that pointer.
    ledger_account_slab_lock(slab);
    out.push_back(ledger_account_slab_find_exact(slab, &k));
    ledger_account_slab_unlock(slab);
  }
  return out;
}

// delta(40) is {40, 80, 0, -40, 40, 0}. The fields differ in size and sign, so an entry returns to
// zero only when each field is cancelled by its own counterpart.
UncommittedDelta delta(int64_t v) { return UncommittedDelta{v, 2 * v, 0, -v, v, 0}; }

}  // namespace

TEST(UncommittedEffects, AddThenNegationLeavesNoEntryAndRetireWithoutEntryFails) {
  EngineFixture f(100, 1);
  LedgerEngine* e = f.e();
  auto accounts = make_accounts(e, 2);
  UncommittedDelta d = delta(40);
  ASSERT_EQ(ledger_account_unc_add(&e->accounts, accounts[0], &d), 0);
  EXPECT_EQ(ledger_account_dir_unc_count(&e->accounts), 1u);
  // The exact negation of delta(40). With every field back at zero the entry itself must go, so
  // the find answers null and the count drops to 0 instead of a zero-valued entry staying behind.
  UncommittedDelta neg{-40, -80, 0, 40, -40, 0};
  ASSERT_EQ(ledger_account_unc_add(&e->accounts, accounts[0], &neg), 0);
  EXPECT_EQ(ledger_account_unc_find(&e->accounts, accounts[0]), nullptr);
  EXPECT_EQ(ledger_account_dir_unc_count(&e->accounts), 0u);

  // Retiring from an account that holds no entry is refused with -1 and must not leave a negative
  // entry behind. The same delta is accepted below once it has been added.
  EXPECT_EQ(ledger_account_unc_retire(&e->accounts, accounts[1], &d), -1);
  EXPECT_EQ(ledger_account_dir_unc_count(&e->accounts), 0u);
  ASSERT_EQ(ledger_account_unc_add(&e->accounts, accounts[1], &d), 0);
  ASSERT_EQ(ledger_account_unc_retire(&e->accounts, accounts[1], &d), 0);
  EXPECT_EQ(ledger_account_dir_unc_count(&e->accounts), 0u);
}

TEST(UncommittedEffects, ReserveGrowsForDistinctAccountsOnly) {
  EngineFixture f(100, 1);
  LedgerEngine* e = f.e();
  auto accounts = make_accounts(e, 10);
  AccountSlab* slab = &e->accounts.slabs[0];
  for (int i = 0; i < 6; i++) {
    UncommittedDelta d = delta(i + 1);
    ASSERT_EQ(ledger_account_unc_add(&e->accounts, accounts[i], &d), 0);
  }
  // The sums below start from this state: six live entries in a 16-slot table.
  ASSERT_EQ(slab->unc_capacity, 16u);
  // Two new distinct accounts, one named twice and one already holding an entry: 2 x (6 + 2) = 16 fits.
  AccountRecord* list[] = {accounts[6], accounts[7], accounts[6], accounts[0]};
  ASSERT_EQ(ledger_account_unc_reserve(&e->accounts, list, 4), 0);
  EXPECT_EQ(slab->unc_capacity, 16u);
  // Three distinct accounts without entries make 2 x (6 + 3) = 18, which is past 16, so the table
  // doubles to 32.
  AccountRecord* three[] = {accounts[6], accounts[7], accounts[8]};
  ASSERT_EQ(ledger_account_unc_reserve(&e->accounts, three, 3), 0);
  EXPECT_EQ(slab->unc_capacity, 32u);
}

TEST(UncommittedEffects, RandomAddsAndRetiresMatchAReference) {
  EngineFixture f(400, 1);
  LedgerEngine* e = f.e();
  auto accounts = make_accounts(e, 300);
  std::map<AccountRecord*, int64_t> reference;  // sum of staged credits posted per account
  // The fixed seed repeats the same sequence on each run, so a failing step can be reproduced.
  std::mt19937_64 rng(42);
  // 20000 steps over 300 accounts touch each one about 67 times on average, so entries come and go
  // in a crowded table. A removal that shifted a neighbour wrongly would show up as a failed
  // retire or a wrong final value.
  for (int step = 0; step < 20000; step++) {
    AccountRecord* a = accounts[rng() % accounts.size()];
    int64_t v = int64_t(rng() % 5) + 1;
    UncommittedDelta d{v, 0, 0, 0, 0, v};
    // An account with nothing outstanding must take the add branch, because a retire without an
    // entry fails. The map's operator[] supplies 0 for an account not seen before.
    if (rng() % 2 == 0 || reference[a] == 0) {
      AccountRecord* list[] = {a};
      ASSERT_EQ(ledger_account_unc_reserve(&e->accounts, list, 1), 0);
      ASSERT_EQ(ledger_account_unc_add(&e->accounts, a, &d), 0);
      reference[a] += v;
    } else {
      // Capped at what is outstanding: with v = 5 and 3 left, it retires 3, both nonzero fields
      // reach zero and the entry has to disappear.
      int64_t take = std::min(v, reference[a]);
      UncommittedDelta r{take, 0, 0, 0, 0, take};
      ASSERT_EQ(ledger_account_unc_retire(&e->accounts, a, &r), 0);
      reference[a] -= take;
    }
  }
  uint64_t live = 0;
  for (AccountRecord* a : accounts) {
    const UncommittedDelta* d = ledger_account_unc_find(&e->accounts, a);
    if (reference[a] == 0) {
      EXPECT_EQ(d, nullptr);
    } else {
      live++;
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(d->credits_posted, reference[a]);
      EXPECT_EQ(d->staged_credit, reference[a]);
    }
  }
  // The lookups above find one entry per account at most; comparing the total also catches a
  // duplicate or an orphaned entry that no lookup reaches.
  EXPECT_EQ(ledger_account_dir_unc_count(&e->accounts), live);
}

TEST(UncommittedEffects, DurableCopySubtractsTheFirstFourDeltas) {
  EngineFixture f(100, 2);
  LedgerEngine* e = f.e();
  auto accounts = make_accounts(e, 1);
  AccountRecord* r = accounts[0];
  acct_put_u64(r, AccountRecord::CREDITS_POSTED, 100);
  acct_put_u64(r, AccountRecord::DEBITS_POSTED, 200);
  acct_put_u64(r, AccountRecord::CREDITS_PENDING, 300);
  acct_put_u64(r, AccountRecord::DEBITS_PENDING, 400);
  // Each counter has its own amount, so a delta taken from the wrong counter would change a
  // result. The last two fields are not part of the durable values: taking 99 from the 100 posted
  // credits would leave 1, not 90. The add leaves the record itself alone, or the copy would give
  // back 100.
  UncommittedDelta d{10, 20, 30, 40, 99, 99};
  ASSERT_EQ(ledger_account_unc_add(&e->accounts, r, &d), 0);
  AccountRecord out;
  ledger_account_durable_copy(&e->accounts, r, &out);
  EXPECT_EQ(acct_get_u64(&out, AccountRecord::CREDITS_POSTED), 90u);
  EXPECT_EQ(acct_get_u64(&out, AccountRecord::DEBITS_POSTED), 180u);
  EXPECT_EQ(acct_get_u64(&out, AccountRecord::CREDITS_PENDING), 270u);
  EXPECT_EQ(acct_get_u64(&out, AccountRecord::DEBITS_PENDING), 360u);
}

TEST(UncommittedEffects, MirrorEngineKeepsNone) {
  EngineFixture f(100, 2, /*mirror=*/true);
  LedgerEngine* e = f.e();
  auto accounts = make_accounts(e, 1);
  UncommittedDelta d = delta(5);
  // The add still answers 0, so a caller sees the same result as on an ordinary engine although
  // nothing is stored.
  EXPECT_EQ(ledger_account_unc_add(&e->accounts, accounts[0], &d), 0);
  EXPECT_EQ(ledger_account_unc_find(&e->accounts, accounts[0]), nullptr);
  EXPECT_EQ(ledger_account_dir_unc_count(&e->accounts), 0u);
}

TEST(LedgerAccountIndex, SummariesOfCurrenciesAndTiers) {
  EngineFixture f(100, 4);
  LedgerEngine* e = f.e();
  // Ledger 3: four distinct tiers. Ledger 4: a second currency.
  uint16_t tiers[] = {5, 6, 5, 7, 8};
  for (uint32_t i = 0; i < 5; i++) ASSERT_EQ(apply_create(e, create_req(10 + i, 3, 840, tiers[i])), OK);
  ASSERT_EQ(apply_create(e, create_req(20, 4, 840)), OK);
  ASSERT_EQ(apply_create(e, create_req(21, 4, 978)), OK);
  LedgerAccountSummary s;
  ASSERT_EQ(ledger_account_dir_ledger_summary_indexed(&e->accounts, 3, &s), 0);
  EXPECT_EQ(s.account_count, 5u);
  // Tier 5 occurs twice, so the five accounts hold four distinct tiers. The summary lists 5, 6 and
  // 7; tier 8 only sets the overflow flag, and tiers[3] stays 0.
  EXPECT_EQ(s.tier_count, 3);
  EXPECT_EQ(s.tier_overflow, 1);
  EXPECT_EQ(s.tiers[0], 5);
  EXPECT_EQ(s.tiers[1], 6);
  EXPECT_EQ(s.tiers[2], 7);
  EXPECT_EQ(s.tiers[3], 0);
  ASSERT_EQ(ledger_account_dir_ledger_summary_indexed(&e->accounts, 4, &s), 0);
  EXPECT_EQ(s.first_currency, 840u);
  EXPECT_EQ(s.mixed_currency, 1);
  // A ledger without accounts is a success with a zero count, unlike the -1 of an unusable index.
  // The summary still held ledger 4's values, so this also shows that they are overwritten.
  ASSERT_EQ(ledger_account_dir_ledger_summary_indexed(&e->accounts, 99, &s), 0);
  EXPECT_EQ(s.account_count, 0u);
  LedgerAccountSummary walked;
  // Leaving out account 21 leaves only account 20 in currency 840, so the mixed flag must be clear
  // although the ledger as a whole is mixed.
  AccountKey skip = key_of(21, 4, 978);
  ASSERT_EQ(ledger_account_dir_ledger_summary_excluding(&e->accounts, 4, &walked, &skip), 0);
  EXPECT_EQ(walked.account_count, 1u);
  EXPECT_EQ(walked.mixed_currency, 0);
}

TEST(LedgerAccountIndex, FailedGrowthDisablesThenWalksUntilARebuild) {
  EngineFixture f(400, 4);
  LedgerEngine* e = f.e();
  // 64 slots hold 32 ledgers; the 33rd needs growth, which the seam fails.
  for (uint32_t ledger = 1; ledger <= 32; ledger++) ASSERT_EQ(apply_create(e, create_req(ledger, ledger)), OK);
  EXPECT_EQ(e->accounts.ledger_index_disabled_total.load(), 0u);
  g_ledger_index_test_fail_growths = 2;  // the growth of the note, then the first rebuild's
  // The failed growth costs the index, not the account: the create still answers OK.
  ASSERT_EQ(apply_create(e, create_req(33, 33)), OK);
  EXPECT_EQ(e->accounts.ledger_index_disabled_total.load(), 1u);
  EXPECT_EQ(ledger_account_dir_ledger_index_usable(&e->accounts), 0);
  LedgerAccountSummary s;
  // A disabled index refuses with -1 instead of giving a count that may lack accounts.
  EXPECT_EQ(ledger_account_dir_ledger_summary_indexed(&e->accounts, 33, &s), -1);
  // First summary: the rebuild attempt fails, so it walks.
  int walked = 0;
  uint64_t walks_before = e->accounts.summary_walks_total.load();
  ASSERT_EQ(ledger_account_dir_ledger_summary(&e->accounts, 33, &s, &walked), 0);
  EXPECT_EQ(walked, 1);
  EXPECT_EQ(s.account_count, 1u);
  // Second summary within 10 s: no new attempt is claimed, it walks again.
  ASSERT_EQ(ledger_account_dir_ledger_summary(&e->accounts, 5, &s, &walked), 0);
  // Both injected growth failures are used up by now, so a new rebuild attempt would not hit one;
  // walking again shows that none was made.
  EXPECT_EQ(walked, 1);
  EXPECT_EQ(s.account_count, 1u);
  EXPECT_EQ(e->accounts.summary_walks_total.load(), walks_before + 2);
  // An explicit rebuild succeeds and counts every account once.
  ASSERT_EQ(ledger_account_dir_ledger_index_rebuild(&e->accounts), 0);
  EXPECT_EQ(ledger_account_dir_ledger_index_usable(&e->accounts), 1);
  EXPECT_EQ(e->accounts.ledger_index_rebuilt_total.load(), 1u) << "the failed attempt is not counted";
  uint64_t total = 0;
  // The callback captures nothing, so the running total travels through the context pointer. Each
  // of the 33 ledgers adds one account, including ledger 33, whose own note failed.
  ASSERT_EQ(ledger_account_dir_ledger_index_foreach(
                &e->accounts, [](uint32_t, const LedgerAccountSummary* sum, void* ctx) {
                  *static_cast<uint64_t*>(ctx) += sum->account_count;
                },
                &total),
            0);
  EXPECT_EQ(total, 33u);
}

TEST(LedgerAccountIndex, ResetDuringARebuildWins) {
  EngineFixture f(100, 4);
  LedgerEngine* e = f.e();
  // 1 + i % 3 puts accounts 1, 4 and 7 on ledger 2, so a rebuild that installed its counts would
  // report 3 there.
  for (uint32_t i = 1; i <= 8; i++) ASSERT_EQ(apply_create(e, create_req(i, 1 + i % 3)), OK);
  LedgerAccountIndex* ix = e->accounts.ledger_index;
  {
    std::lock_guard<std::mutex> guard(ix->mutex);
    // Switched off by hand, so the usable check at the end shows that the index was turned on
    // again.
    ix->enabled.store(0);
  }
  // Hold slab 0 so the rebuild stops at its first slab, reset meanwhile, then let it finish.
  ledger_account_slab_lock(&e->accounts.slabs[0]);
  int result = 99;
  std::thread rebuild([&] { result = ledger_account_dir_ledger_index_rebuild(&e->accounts); });
  bool started = false;
  // The reset must come after the rebuild has marked itself as running; a reset that ran first
  // would rightly be followed by full counts. The flag is read under the index mutex, and the spin
  // count bounds the wait.
  for (int spins = 0; spins < 50000000 && !started; spins++) {
    std::lock_guard<std::mutex> guard(ix->mutex);
    started = ix->rebuild_in_progress != 0;
    if (!started) std::this_thread::yield();
  }
  ASSERT_TRUE(started);
  ledger_account_dir_ledger_index_reset(&e->accounts);
  ledger_account_slab_unlock(&e->accounts.slabs[0]);
  // The join comes before the read of result, which the other thread writes.
  rebuild.join();
  // Losing to a reset is not an error for the rebuild: it answers 0 although its counts are
  // dropped.
  EXPECT_EQ(result, 0);
  EXPECT_EQ(ledger_account_dir_ledger_index_usable(&e->accounts), 1);
  LedgerAccountSummary s;
  ASSERT_EQ(ledger_account_dir_ledger_summary_indexed(&e->accounts, 2, &s), 0);
  EXPECT_EQ(s.account_count, 0u);  // the reset's empty index stands
}
