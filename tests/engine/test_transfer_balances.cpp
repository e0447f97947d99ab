// Balances and the account-level checks around them: reads that hide staged effects, listings by currency,
// record seqs counted once per rejection, ledger creates against existing accounts, accounts on unregistered
// ledgers, and the legacy control account.
#include <sys/stat.h>

#include "transfer_test_support.h"

using namespace xfertest;

namespace {

// Each test builds its own engine, puts accounts into a known state and compares what the engine's
// read calls return with exact numbers. The staging test reads in the middle of a posting: the
// hook writes into a HookSeen on the test's stack, and the test looks at it only after post has
// returned. The hook is installed without naming an engine, so it has to be cleared again before
// that stack frame goes. Three tests open no WAL and place their accounts through a directory load
// or apply_create instead of posting to them.
struct HookSeen {
  TransferEngine* f;
  // Stays at -1 if the hook did not run or its read failed, so neither can be mistaken for the
  // expected 5.
  int64_t debit_posted_seen = -1;
};

void read_balance_in_hook(LedgerEngine* e, uint32_t, void* ctx) {
  HookSeen* seen = static_cast<HookSeen*>(ctx);
  AccountSnapshot s{};
  AccountKey k = enginetest::key_of(1, LEDGER, CURRENCY);
  if (engine_get_balance(e, &s, &k) == OK) seen->debit_posted_seen = int64_t(s.debits_posted);
}

}  // namespace

TEST(TransferBalances, AStagedDebitIsInvisibleUntilDurable) {
  TransferEngine f;
  f.account(1);
  f.account(2);
  // Gives account 1 a durable 5 first, so the hook's answer is telling: 5 means only durable
  // effects show, 35 would mean the staged 30 leaked, and -1 that nothing was read.
  ASSERT_EQ(post(f.e(), req("first", 1, 2, 5)).status, OK);
  HookSeen seen{&f};
  engine_test_set_stage_hook(read_balance_in_hook, &seen);
  Posted p = post(f.e(), req("second", 1, 2, 30));
  // Cleared before the ASSERT below, which returns from the test on failure and would otherwise
  // leave the hook pointing at a dead stack variable.
  engine_test_set_stage_hook(nullptr, nullptr);
  ASSERT_EQ(p.status, OK);
  EXPECT_EQ(seen.debit_posted_seen, 5) << "the staged 30 is not durable yet";
  EXPECT_EQ(f.net(1), -35);
  EXPECT_EQ(p.result.debit.debits_posted, 35u) << "the result shows the account right after the item";
  EXPECT_EQ(p.result.credit.credits_posted, 35u);
}

TEST(TransferBalances, ListingOneIdAcrossCurrencies) {
  EngineOptions o;
  o.open_wal = false;
  TransferEngine f(o);
  // Creates refuse one id under several currencies; stores loaded from older builds may hold them.
  std::vector<AccountRecord> loaded;
  // All five share id 9. Four sit on LEDGER in scrambled currency order; the fifth repeats
  // currency 840 on ledger 2 and must be left out, so five loaded records give four listed.
  const uint32_t keys[5][2] = {{LEDGER, 978}, {LEDGER, 840}, {LEDGER, 36}, {LEDGER, 392}, {2, 840}};
  for (const auto& k : keys) {
    AccountRecord r{};
    put_account_id(r.bytes + AccountRecord::ID, 9);
    acct_put_u32(&r, AccountRecord::LEDGER, k[0]);
    acct_put_u32(&r, AccountRecord::CURRENCY, k[1]);
    loaded.push_back(r);
  }
  ASSERT_EQ(ledger_account_dir_load(&f.e()->accounts, loaded.data(), uint32_t(loaded.size())), 0);
  AccountRecord out[8];
  uint32_t n = 0;
  uint8_t id[16];
  put_account_id(id, 9);
  ASSERT_EQ(engine_list_account_balances(f.e(), LEDGER, id, out, 8, &n), OK);
  ASSERT_EQ(n, 4u);
  // The listing comes back in ascending currency order, whatever the order of loading (978, 840,
  // 36, 392).
  const uint32_t order[4] = {36, 392, 840, 978};
  for (uint32_t i = 0; i < 4; i++)
    EXPECT_EQ(acct_get_u32(&out[i], AccountRecord::CURRENCY), order[i]);
  // Too little room is not an error: with space for 2 of the 4 matches the status is still OK and
  // n is 2, so a caller cannot learn the full number of matches from n.
  EXPECT_EQ(engine_list_account_balances(f.e(), LEDGER, id, out, 2, &n), OK);
  EXPECT_EQ(n, 2u);
  // A null output counts as no room, even with a capacity of 8. n was 2 before this call, so the 0
  // shows that it is written; only a missing n is refused.
  EXPECT_EQ(engine_list_account_balances(f.e(), LEDGER, id, nullptr, 8, &n), OK);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(engine_list_account_balances(f.e(), LEDGER, id, out, 8, nullptr), uint32_t(ERR_CONFIG));
  AccountSnapshot s;
  AccountKey missing = enginetest::key_of(10, LEDGER, CURRENCY);
  EXPECT_EQ(engine_get_balance(f.e(), &s, &missing), uint32_t(ERR_NOT_FOUND));
}

TEST(TransferBalances, ARejectionRaisesItsAccountsRecordSeqOnce) {
  TransferEngine f;
  // The low limit of -10 refuses the debit of 50, which would take the net to -50.
  f.account(1, -10);
  f.account(2);
  AccountRecord before = f.record(1);
  // Read after setup and used as the base, so the test does not depend on the seq that account
  // creation leaves behind.
  uint64_t seq0 = acct_get_u64(&before, AccountRecord::RECORD_SEQ);
  EXPECT_EQ(post(f.e(), req("over", 1, 2, 50)).status, uint32_t(ERR_LIMIT));
  AccountRecord after = f.record(1);
  EXPECT_EQ(acct_get_u64(&after, AccountRecord::RECORD_SEQ), seq0 + 1);
  EXPECT_EQ(post(f.e(), req("over", 1, 2, 50)).status, uint32_t(ERR_LIMIT));
  AccountRecord again = f.record(1);
  EXPECT_EQ(acct_get_u64(&again, AccountRecord::RECORD_SEQ), seq0 + 1) << "a retry counts nothing";
  // Counting the same durable rejection a second time (as a replay would) is skipped by its flag.
  uint8_t id[32];
  // Rebuilds the refused request to get the same identity. The key comes from source, ledger,
  // currency and txn id; accounts and amount take no part.
  TransferRequest r = req("over", 1, 2, 50);
  derive_key(id, f.e(), r.source_id, r.ledger_id, r.currency_id, r.txn_id, r.txn_id_len);
  uint32_t p = partition_id_from_digest(id, f.e()->partition_index.partition_count);
  EXPECT_EQ(engine_reject_claim_count(f.e(), id, 0, p), 0);
  // A return of 0 alone would not tell a skip from a second count. The total of exactly 1 also
  // shows that the earlier retry did not pass through this skip.
  EXPECT_EQ(f.e()->write.counters.reject_claim_skip_flag_total.load(), 1u);
  // A note for the all-zero id changes nothing.
  AccountKey zero{0, 0, LEDGER, CURRENCY};
  engine_account_note_record(f.e(), &zero);
  EXPECT_EQ(f.e()->write.counters.seq_bump_sites[19].load(), 0u);
}

TEST(TransferBalances, LedgerCreateAgainstExistingAccounts) {
  EngineOptions o;
  o.open_wal = false;
  TransferEngine f(o);
  LedgerEngine* e = f.e();
  struct Acc {
    uint64_t id;
    uint32_t ledger;
    uint32_t currency;
    uint16_t tier;
  };
  // Ledger 5 has one currency and tiers 1 to 3, ledger 6 has two currencies, and ledger 7, used
  // below, has no accounts. Each conflict answer follows from one of these groups.
  const Acc accounts[] = {{1, 5, 840, 1}, {2, 5, 840, 2}, {3, 5, 840, 3}, {4, 6, 840, 0}, {5, 6, 978, 0}};
  for (const Acc& a : accounts) {
    AccountCreateRequest r = enginetest::create_req(a.id, a.ledger, a.currency, a.tier);
    ASSERT_EQ(enginetest::apply_create(e, r), OK);
  }
  LedgerRecord tiered = regtest::ledger(5, 840, 1, 1, 0, 1, 2);
  uint16_t tier = 0;
  EXPECT_EQ(engine_ledger_create_account_conflict(e, &tiered, nullptr, &tier), uint32_t(ERR_TIER));
  // The refusal also hands back the tier in conflict, here that of account 3.
  EXPECT_EQ(tier, 3u);
  // Account 4 agrees with currency 840 and account 5 (978) does not; one disagreeing account is
  // enough.
  LedgerRecord mixed = regtest::ledger(6, 840, 1, 1, 0, 1, 2);
  EXPECT_EQ(engine_ledger_create_account_conflict(e, &mixed, nullptr, &tier), uint32_t(ERR_CURRENCY_MISMATCH));
  LedgerRecord empty = regtest::ledger(7, 840);
  EXPECT_EQ(engine_ledger_create_account_conflict(e, &empty, nullptr, &tier), OK);
  // The trailing arguments are those of the record that got ERR_TIER above, so this one conflicts
  // in both ways, and currency is what gets answered.
  LedgerRecord other_currency = regtest::ledger(5, 978, 1, 1, 0, 1, 2);
  EXPECT_EQ(engine_ledger_create_account_conflict(e, &other_currency, nullptr, &tier), uint32_t(ERR_CURRENCY_MISMATCH));
  // With ledger 5 registered, the two accounts on ledger 6 sit on an unregistered ledger.
  uint32_t out = 0;
  LedgerRecord l5 = regtest::ledger(5, 840, 1, 1, 0, 1, 2);
  ASSERT_EQ(ledger_directory_create_exact(&e->ledgers, &l5, &out), OK);
  uint64_t count = 0;
  uint32_t first_ledger = 0, first_currency = 0;
  ASSERT_EQ(engine_accounts_on_unregistered_ledgers(e, &count, &first_ledger, &first_currency), 0);
  // Counts accounts, not ledgers: 4 and 5 share ledger 6 and give 2.
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(first_ledger, 6u);
}

TEST(TransferBalances, LegacyControlAccountMarksTheNodeDivergedOnlyWhenItAloneRefused) {
  EngineOptions o;
  o.open_wal = false;
  TransferEngine f(o);
  LedgerEngine* e = f.e();
  f.e()->wal_opened.store(1);  // account store writes need it
  AccountCreateRequest control = enginetest::create_req(0, 1, 100, 0, ACCOUNT_FLAG_CONTROL);
  memset(control.account_id, 0, 16);
  ASSERT_EQ(enginetest::apply_create(e, control), OK);
  EXPECT_EQ(engine_legacy_control_node_local(e), 1);
  std::string marker = f.path + "/" + CONTROL_ACCOUNT_DIVERGED_FILE;
  // The refusal for ledger 2 has to come first, while the node is still unmarked; after the one
  // for ledger 1 a diverged state of 0 could no longer be observed.
  LedgerRecord other = regtest::ledger(2, 840);
  engine_legacy_control_note_refusal(e, &other);
  EXPECT_EQ(engine_legacy_control_diverged(e), 0) << "only ledger 1 concerns account 0";
  LedgerRecord ledger1 = regtest::ledger(1, 840);
  engine_legacy_control_note_refusal(e, &ledger1);
  EXPECT_EQ(engine_legacy_control_diverged(e), 1);
  EXPECT_EQ(regtest::read_file(marker).size(), 50u);
  // Once the daemon replicated account 0, nothing is node-local any more.
  e->latches.control_account_diverged.store(0);
  unlink(marker.c_str());
  regtest::write_file(f.path + "/" + CONTROL_ACCOUNT_REPLICATED_FILE, {'1'});
  // The answer changes from 1 to 0 as soon as the file exists, without reopening the engine.
  EXPECT_EQ(engine_legacy_control_node_local(e), 0);
  engine_legacy_control_note_refusal(e, &ledger1);
  EXPECT_FALSE(regtest::file_exists(marker));
  // No WAL was opened behind this flag, so it is taken back before the engine is destroyed.
  e->wal_opened.store(0);
}
