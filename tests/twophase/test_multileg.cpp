// Multi-leg transfers on a real engine: the validation order (one failing row per check), the slab lock set over
// every leg, the three balance steps applied and undone exactly (tier sums included), record seqs, the tiered
// record layouts byte for byte, the kind -1 frame read back from the log, and the reload of a held tiered
// transfer from its hold and, with the hold gone, from its PENDING history records.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <tuple>

#include "engine/ledger_pending_index.h"
#include "engine/transfer_test_support.h"
#include "query/ledger_query_append.h"
#include "query/ledger_txn_scan.h"
#include "twophase/ledger_engine_twopc.h"
#include "twophase/ledger_multileg.h"

using namespace xfertest;

namespace {

// Test requests use these as account ids, and state() walks them as the range 1 to 4 and stores id
// N at index N - 1, so they must stay consecutive and start at 1.
constexpr uint64_t DP = 1, CP = 2, DS = 3, CS = 4;  // position debit/credit (tier 1), settlement (tier 2)

AccountKey key(uint64_t id) { return enginetest::key_of(id, LEDGER, CURRENCY); }

// Returns the engine's own record, not a copy, so a write through the pointer changes what the
// next engine call sees.
AccountRecord* live(TransferEngine& f, uint64_t id) {
  AccountKey k = key(id);
  return engine_get_account_ptr(f.e(), &k);
}

// ASSERT_EQ returns from this helper only, not from the calling test. A failed create is reported,
// but the test body runs on with the account missing.
void make_account(TransferEngine& f, uint64_t id, uint16_t tier, uint16_t flags = 0) {
  AccountCreateRequest r = enginetest::create_req(id, LEDGER, CURRENCY, tier, flags);
  ASSERT_EQ(engine_create_account(f.e(), &r), OK) << "account " << id;
}

// The four accounts of a tiered transfer.
void tiered_accounts(TransferEngine& f) {
  make_account(f, DP, 1);
  make_account(f, CP, 1);
  make_account(f, DS, 2);
  make_account(f, CS, 2);
}

// The account ids can be overridden, so a test can name one account in two roles, as the record
// seq test does with DP as both position debit and position credit.
TieredTransferRequest tiered_req(const std::string& txn, int64_t amount, uint64_t dp = DP, uint64_t cp = CP,
                                 uint64_t ds = DS, uint64_t cs = CS) {
  return tiered_request(txn, dp, cp, ds, cs, amount);
}

// A transfer with its leg references, kept together so a test can spoil one part before the call.
// The count is held apart from transfer.leg_count, which lets a row claim 1 or 17 legs while the
// arrays stay as built.
struct Legs {
  MultilegTransfer transfer;
  MultilegLegRef refs[MULTILEG_MAX_LEGS];
  uint32_t count;
};

// Builds the four legs in the order position debit, position credit, settlement debit, settlement
// credit. The tests index refs by that order: 0 and 2 are debits, 1 and 3 are credits, 0 and 1 are
// tier 1, 2 and 3 are tier 2.
Legs tiered_legs(TransferEngine& f, const TieredTransferRequest& r) {
  Legs l{};
  engine_build_tiered_multileg_create(&r, &l.transfer);
  AccountRecord* accounts[4] = {};
  for (uint32_t i = 0; i < 4; i++) {
    // The 16-byte leg id is split into two little-endian halves, low half first. The leg carries
    // no ledger or currency of its own here, so the test's constants complete the key.
    AccountKey k{};
    k.id_lo = get_u64le(l.transfer.legs[i].account_id);
    k.id_hi = get_u64le(l.transfer.legs[i].account_id + 8);
    k.ledger = LEDGER;
    k.currency = CURRENCY;
    accounts[i] = engine_get_account_ptr(f.e(), &k);
  }
  // accounts[i] must belong to legs[i]. The refs then point at live engine records, which is why
  // later writes through refs[i].account are visible to state().
  engine_fill_tiered_leg_refs(&l.transfer, accounts, l.refs);
  l.count = 4;
  return l;
}

// Counters are stored as unsigned 64-bit words but read as signed, so limits such as -99 and
// values near INT64_MIN survive the round trip through set_field.
int64_t field(const AccountRecord* r, size_t off) { return int64_t(acct_get_u64(r, off)); }
void set_field(AccountRecord* r, size_t off, int64_t v) { acct_put_u64(r, off, uint64_t(v)); }

// Four counters of one account: cp and dp are posted credits and debits, cq and dq are pending
// credits and debits. The order matters because balances() fills them by position.
struct Balances {
  int64_t cp, dp, cq, dq;
  bool operator==(const Balances& o) const { return cp == o.cp && dp == o.dp && cq == o.cq && dq == o.dq; }
};
Balances balances(const AccountRecord* r) {
  return {field(r, AccountRecord::CREDITS_POSTED), field(r, AccountRecord::DEBITS_POSTED),
          field(r, AccountRecord::CREDITS_PENDING), field(r, AccountRecord::DEBITS_PENDING)};
}

using TierKey = std::tuple<uint32_t, uint32_t, uint32_t>;
// Takes a snapshot of the sums keyed by ledger, currency and tier. A group that was not created
// yet has no entry, which is different from an entry holding 0.
std::map<TierKey, int64_t> tier_sums(TransferEngine& f) {
  std::map<TierKey, int64_t> out;
  // The visitor takes a plain function pointer, so the lambda captures nothing and reaches the map
  // through the void pointer passed last.
  tier_sum_foreach(
      &f.e()->tier_sums,
      [](void* u, uint32_t ledger, uint32_t currency, uint32_t tier, int64_t sum) {
        (*static_cast<std::map<TierKey, int64_t>*>(u))[TierKey(ledger, currency, tier)] = sum;
      },
      &out);
  return out;
}
// A missing group reads as 0 here, the same as a group whose debits and credits cancel. A test
// that cares whether the group exists has to look in tier_sums() itself.
int64_t tier_sum(TransferEngine& f, uint32_t tier) {
  auto all = tier_sums(f);
  auto it = all.find(TierKey(LEDGER, CURRENCY, tier));
  return it == all.end() ? 0 : it->second;
}

// The whole state a balance step may touch: the four accounts' counters and the two tier sums.
struct State {
  // Compared as a whole before and after a step, so a leftover on an account the test did not
  // think of still fails the comparison.
  Balances b[4];
  int64_t t1, t2;
  bool operator==(const State& o) const {
    for (int i = 0; i < 4; i++) {
      if (!(b[i] == o.b[i])) return false;
    }
    return t1 == o.t1 && t2 == o.t2;
  }
};
// Looks the accounts up again in the engine instead of using the leg refs, so it still works after
// a test sets a ref's account to null. All four accounts must exist.
State state(TransferEngine& f) {
  State s{};
  for (uint64_t id = DP; id <= CS; id++)
    s.b[id - 1] = balances(live(f, id));
  s.t1 = tier_sum(f, 1);
  s.t2 = tier_sum(f, 2);
  return s;
}

// -------------------------------------------------------------------------------------------------------------
// Validation.

struct ValidationRow {
  // One validation case: change spoils a valid setup and want is the expected status. Rows that
  // leave out the last two fields run with limits enforced and with an engine.
  const char* name;
  std::function<void(TransferEngine&, Legs&)> change;
  uint32_t want;
  int enforce = 1;
  bool with_engine = true;
};

// Registers the transfer's currency as well as switching strict mode on. Without the currency the
// check would stop at ERR_UNKNOWN_CURRENCY and the ledger check behind it would not be reached.
void strict_currency(TransferEngine& f) {
  f.e()->config.registry_strict = true;
  uint32_t out = 0;
  CurrencyRecord c = regtest::currency(CURRENCY, "USD", 2);
  ASSERT_EQ(currency_directory_create_exact(&f.e()->currencies, &c, &out), OK);
}

// Registers the ledger that all four accounts are on. The rows vary mode and tiers to show which
// combinations admit tiers 1 and 2.
void register_ledger(TransferEngine& f, uint8_t mode, uint16_t default_tier, uint16_t position, uint16_t settlement,
                     int64_t max_amount = 0) {
  LedgerRecord l = regtest::ledger(LEDGER, CURRENCY, mode, 1, default_tier, position, settlement);
  // A maximum of 0 sets no cap: the row that registers mode 1 with tiers 1 and 2 and leaves this
  // at 0 still admits an amount of 100.
  l.max_amount = max_amount;
  uint32_t out = 0;
  ASSERT_EQ(ledger_directory_create_exact(&f.e()->ledgers, &l, &out), OK);
}

// Replaces the account's whole flags word, so flags set earlier are lost. It writes to the account
// record, not to the flags held in the leg.
void set_flags(Legs& l, uint32_t leg, uint16_t flags) {
  acct_put_u16(l.refs[leg].account, AccountRecord::FLAGS, flags);
}

TEST(Multileg, ValidationAnswersTheFirstFailingCheckInOrder) {
  // The rows follow the order of the checks. Most break one thing; a row that breaks two, such as
  // a missing account with amount 0, expects the status of the earlier check and so pins the order
  // between them.
  const ValidationRow rows[] = {
      {"valid", [](TransferEngine&, Legs&) {}, OK},
      {"one leg", [](TransferEngine&, Legs& l) { l.count = 1; }, ERR_CONFIG},
      {"seventeen legs", [](TransferEngine&, Legs& l) { l.count = 17; }, ERR_CONFIG},
      {"unknown currency", [](TransferEngine& f, Legs&) { f.e()->config.registry_strict = true; },
       ERR_UNKNOWN_CURRENCY},
      {"unregistered ledger under strict registries", [](TransferEngine& f, Legs&) { strict_currency(f); },
       ERR_UNKNOWN_LEDGER},
      {"ledger mode 2", [](TransferEngine& f, Legs&) { register_ledger(f, 2, 0, 1, 2); }, ERR_CONFIG},
      {"position tier 5 refuses tiers 1 and 2", [](TransferEngine& f, Legs&) { register_ledger(f, 1, 0, 5, 2); },
       ERR_TIER},
      {"default mode with default tier 0", [](TransferEngine& f, Legs&) { register_ledger(f, 0, 0, 0, 0); }, ERR_TIER},
      {"position-settlement ledger admits", [](TransferEngine& f, Legs&) { register_ledger(f, 1, 0, 1, 2); }, OK},
      {"amount equal to the maximum", [](TransferEngine& f, Legs&) { register_ledger(f, 1, 0, 1, 2, 100); }, OK},
      {"amount above the maximum", [](TransferEngine& f, Legs&) { register_ledger(f, 1, 0, 1, 2, 99); },
       ERR_AMOUNT_EXCEEDS_MAX},
      {"unknown source",
       [](TransferEngine& f, Legs& l) {
         // With one source registered under id 1, the 77 set on the transfer matches nothing in
         // the directory.
         uint32_t out = 0;
         SourceRecord s = regtest::source(1, "ONE");
         ASSERT_EQ(source_directory_create_exact(&f.e()->sources, &s, &out), OK);
         l.transfer.source_id = 77;
       },
       ERR_SOURCE_UNKNOWN},
      {"missing account", [](TransferEngine&, Legs& l) { l.refs[2].account = nullptr; }, ERR_NOT_FOUND},
      {"missing account before amount 0",
       [](TransferEngine&, Legs& l) {
         // Both faults sit on the same leg. ERR_NOT_FOUND rather than ERR_LIMIT shows that the
         // account is looked at before the amount.
         l.refs[1].account = nullptr;
         l.refs[1].leg.amount = 0;
       },
       ERR_NOT_FOUND},
      {"amount 0", [](TransferEngine&, Legs& l) { l.refs[3].leg.amount = 0; }, ERR_LIMIT},
      {"amount 0 before a closed account",
       [](TransferEngine&, Legs& l) {
         // Amount 0 and a closed account on one leg: ERR_LIMIT is expected, so the amount check
         // must come before the account state check.
         l.refs[0].leg.amount = 0;
         set_flags(l, 0, ACCOUNT_FLAG_CLOSED);
       },
       ERR_LIMIT},
      {"account on another ledger",
       [](TransferEngine&, Legs& l) { acct_put_u32(l.refs[1].account, AccountRecord::LEDGER, 2); }, ERR_UNKNOWN_LEDGER},
      {"leg tier differs from the account code", [](TransferEngine&, Legs& l) { l.refs[2].leg.tier = 1; }, ERR_TIER},
      {"code 32 equal to the leg tier",
       [](TransferEngine&, Legs& l) {
         // The account code and the leg tier are both 32, so comparing the two finds no
         // difference. The refusal has to come from the value itself.
         acct_put_u16(l.refs[0].account, AccountRecord::TIER, 32);
         l.refs[0].leg.tier = 32;
       },
       ERR_TIER},
      {"transfer currency 0", [](TransferEngine&, Legs& l) { l.transfer.currency_id = 0; }, ERR_CURRENCY_MISMATCH, 1,
       false},
      {"account in another currency",
       [](TransferEngine&, Legs& l) { acct_put_u32(l.refs[3].account, AccountRecord::CURRENCY, 978); },
       ERR_CURRENCY_MISMATCH},
      {"control account without permission", [](TransferEngine&, Legs& l) { set_flags(l, 1, ACCOUNT_FLAG_CONTROL); },
       ERR_CONTROL_FORBIDDEN},
      {"control account with permission",
       [](TransferEngine&, Legs& l) {
         // The flag on the account and the flag on the transfer have to go together. The row
         // before this one sets just the account flag and is refused with ERR_CONTROL_FORBIDDEN.
         set_flags(l, 1, ACCOUNT_FLAG_CONTROL);
         l.transfer.flags |= TRANSFER_FLAG_CONTROL_B;
       },
       OK},
      {"same account, same tier, same side",
       [](TransferEngine&, Legs& l) {
         // Copying the whole leg makes side, tier and account all equal, which is what counts as a
         // duplicate. The later row with opposite sides on one account is accepted.
         l.refs[1].leg = l.refs[0].leg;
         l.refs[1].account = l.refs[0].account;
       },
       ERR_CONFIG},
      {"same account in another tier fails on its code first",
       [](TransferEngine&, Legs& l) {
         // Just the account id is copied, so the leg keeps tier 2 while the account's code is 1.
         // That mismatch answers ERR_TIER before any question of a repeated account.
         memcpy(l.refs[3].leg.account_id, l.refs[1].leg.account_id, 16);
         l.refs[3].account = l.refs[1].account;
       },
       ERR_TIER},
      {"same account, same tier, opposite sides",
       [](TransferEngine&, Legs& l) {
         // Both position legs now name DP, in tier 1, one as debit and one as credit. Differing
         // sides are enough to make this a valid transfer.
         memcpy(l.refs[1].leg.account_id, l.refs[0].leg.account_id, 16);
         l.refs[1].account = l.refs[0].account;
       },
       OK},
      {"side 3", [](TransferEngine&, Legs& l) { l.refs[2].leg.side = 3; }, ERR_CONFIG},
      {"closed debit", [](TransferEngine&, Legs& l) { set_flags(l, 0, ACCOUNT_FLAG_CLOSED); }, ERR_ACCOUNT_CLOSED},
      {"inactive debit", [](TransferEngine&, Legs& l) { set_flags(l, 2, ACCOUNT_FLAG_INACTIVE); },
       ERR_DEBIT_ACCOUNT_INACTIVE},
      {"inactive debit without an engine", [](TransferEngine&, Legs& l) { set_flags(l, 2, ACCOUNT_FLAG_INACTIVE); }, OK,
       1, false},
      {"debits not allowed", [](TransferEngine&, Legs& l) { set_flags(l, 0, ACCOUNT_FLAG_NO_DEBITS); },
       ERR_DEBIT_NOT_ALLOWED},
      {"debit below its low limit",
       [](TransferEngine&, Legs& l) { set_field(l.refs[0].account, AccountRecord::LIMIT_LOW, -99); }, ERR_LIMIT},
      {"debit limit not enforced",
       [](TransferEngine&, Legs& l) { set_field(l.refs[0].account, AccountRecord::LIMIT_LOW, -99); }, OK, 0},
      {"debit limit without an engine still enforced",
       [](TransferEngine&, Legs& l) { set_field(l.refs[0].account, AccountRecord::LIMIT_LOW, -99); }, ERR_LIMIT, 1,
       false},
      {"closed credit", [](TransferEngine&, Legs& l) { set_flags(l, 3, ACCOUNT_FLAG_CLOSED); }, ERR_ACCOUNT_CLOSED},
      {"inactive credit", [](TransferEngine&, Legs& l) { set_flags(l, 1, ACCOUNT_FLAG_INACTIVE); },
       ERR_CREDIT_ACCOUNT_INACTIVE},
      {"credits not allowed", [](TransferEngine&, Legs& l) { set_flags(l, 3, ACCOUNT_FLAG_NO_CREDITS); },
       ERR_CREDIT_NOT_ALLOWED},
      {"credit above its high limit",
       [](TransferEngine&, Legs& l) { set_field(l.refs[1].account, AccountRecord::LIMIT_HIGH, 99); }, ERR_LIMIT},
      {"credit limit skipped without an engine",
       [](TransferEngine&, Legs& l) { set_field(l.refs[1].account, AccountRecord::LIMIT_HIGH, 99); }, OK, 1, false},
      {"totals differ", [](TransferEngine&, Legs& l) { l.refs[3].leg.amount = 99; }, ERR_INVARIANT_VIOLATED},
      {"totals balance, tiers do not",
       [](TransferEngine&, Legs& l) {
         // With count 2 the legs are a debit of 100 in tier 1 and a credit of 100 in tier 2. The
         // totals match at 100, but tier 1 is left at -100 and tier 2 at +100, so the balance must
         // be checked per tier.
         l.refs[1] = l.refs[3];  // debit tier 1 -> credit tier 2, debit tier 2 -> credit tier 2
         // The copied leg still carries index 3; it is set to its new position so that the tier
         // imbalance is the one thing wrong.
         l.refs[1].leg.leg_index = 1;
         l.count = 2;
       },
       ERR_INVARIANT_VIOLATED},
  };
  for (const ValidationRow& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets a new engine because the changes write into registries and account records,
    // and would otherwise leak into the rows after it.
    TransferEngine f;
    tiered_accounts(f);
    // The limit rows are written against this amount. From a zero balance a debit of 100 reaches
    // -100, one below the low limit of -99, and a credit of 100 passes the high limit of 99 by
    // one.
    Legs l = tiered_legs(f, tiered_req("v", 100));
    // Confirms that the refs point at the engine's live records. If they were copies, the flag and
    // limit changes in the rows would not reach the engine's accounts.
    ASSERT_EQ(l.refs[3].account, live(f, CS));
    row.change(f, l);
    // Without an engine the registries cannot be consulted, and the rows show that the inactive
    // flag and the credit limit are skipped too, while the debit limit still applies.
    EXPECT_EQ(
        engine_validate_multileg_locked(row.with_engine ? f.e() : nullptr, &l.transfer, l.refs, l.count, row.enforce),
        row.want);
  }
}

TEST(Multileg, ValidationMissingArgumentsAndEngineFreeChecks) {
  TransferEngine f;
  tiered_accounts(f);
  Legs l = tiered_legs(f, tiered_req("m", 10));
  EXPECT_EQ(engine_validate_multileg_locked(f.e(), nullptr, l.refs, 4, 1), uint32_t(ERR_CONFIG));
  EXPECT_EQ(engine_validate_multileg_locked(f.e(), &l.transfer, nullptr, 4, 1), uint32_t(ERR_CONFIG));
  // One leg is below the minimum, so this is refused for its shape before the held amounts matter.
  EXPECT_EQ(engine_validate_multileg_pending_transition_locked(&l.transfer, l.refs, 1, 1), uint32_t(ERR_CONFIG));
  // A pending transition needs the held amount on every debit leg.
  EXPECT_EQ(engine_validate_multileg_pending_transition_locked(&l.transfer, l.refs, 4, 1), uint32_t(ERR_WRONG_PHASE));
  // Puts 10 in DEBITS_PENDING on DP and DS, the two debit legs, which is exactly what the
  // transition check below needs to find.
  ASSERT_EQ(engine_apply_multileg_pending_debits(l.refs, 4, 0), OK);
  EXPECT_EQ(engine_validate_multileg_pending_transition_locked(&l.transfer, l.refs, 4, 1), OK);
  set_flags(l, 0, ACCOUNT_FLAG_INACTIVE);  // inactive is checked only with an engine
  EXPECT_EQ(engine_validate_multileg_pending_transition_locked(&l.transfer, l.refs, 4, 1), OK);
  // The hold can still be taken back although DP is now inactive, since this step moves counters
  // and does not judge account state.
  ASSERT_EQ(engine_apply_multileg_pending_debits(l.refs, 4, 1), OK);
}

// A held transfer's commit is refused by what its accounts became (closed, debits or credits no longer allowed);
// its release is not: the hold is given back whatever the accounts' state. The legs' shape is checked for both.
TEST(Multileg, PendingTransitionLooksAtAccountStateOnlyForACommit) {
  struct Row {
    const char* name;
    uint32_t leg;
    uint16_t flags;
    // Expected status when the transition is checked as a commit. The release of the same row is
    // expected to be OK whatever this says.
    uint32_t commit;
  };
  const Row rows[] = {
      {"unchanged", 0, 0, OK},
      {"closed debit", 0, ACCOUNT_FLAG_CLOSED, ERR_ACCOUNT_CLOSED},
      {"closed credit", 3, ACCOUNT_FLAG_CLOSED, ERR_ACCOUNT_CLOSED},
      {"debits not allowed", 2, ACCOUNT_FLAG_NO_DEBITS, ERR_DEBIT_NOT_ALLOWED},
      {"credits not allowed", 1, ACCOUNT_FLAG_NO_CREDITS, ERR_CREDIT_NOT_ALLOWED},
      {"inactive", 0, ACCOUNT_FLAG_INACTIVE, OK},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TransferEngine f;
    tiered_accounts(f);
    Legs l = tiered_legs(f, tiered_req("h", 10));
    ASSERT_EQ(engine_apply_multileg_pending_debits(l.refs, 4, 0), OK);
    // The flags change after the hold is in place, as when an account is closed while a transfer
    // is waiting. Setting them first would test admission instead.
    set_flags(l, row.leg, row.flags);
    EXPECT_EQ(engine_validate_multileg_pending_transition_locked(&l.transfer, l.refs, 4, 1), row.commit);
    EXPECT_EQ(engine_validate_multileg_pending_transition_locked(&l.transfer, l.refs, 4, 0), OK);
    // The release just passed with the same account flags, so the invalid side is what turns the
    // answer into ERR_CONFIG.
    l.refs[2].leg.side = 3;
    EXPECT_EQ(engine_validate_multileg_pending_transition_locked(&l.transfer, l.refs, 4, 0), ERR_CONFIG);
  }
}

// The debit limit counts the uncommitted outflow of staged transfers, the credit limit their uncommitted inflow.
TEST(Multileg, LimitsCountUncommittedEffects) {
  TransferEngine f;
  tiered_accounts(f);
  // Amount 50 fits both limits alone: DP would go to -50 against a low limit of -100, and CP to 50
  // against a high limit of 100.
  Legs l = tiered_legs(f, tiered_req("u", 50));
  AccountRecord* dp = l.refs[0].account;
  AccountRecord* cp = l.refs[1].account;
  set_field(dp, AccountRecord::LIMIT_LOW, -100);
  set_field(cp, AccountRecord::LIMIT_HIGH, 100);
  EXPECT_EQ(engine_validate_multileg_locked(f.e(), &l.transfer, l.refs, 4, 1), OK);
  AccountDirectory* dir = &f.e()->accounts;
  AccountRecord* both[2] = {dp, cp};
  // Room for the uncommitted deltas is reserved for both accounts before the first one is added.
  ASSERT_EQ(ledger_account_unc_reserve(dir, both, 2), 0);
  // An uncommitted outflow of 60 plus this debit of 50 makes -110, below the low limit of -100,
  // although no posted or pending counter has changed.
  UncommittedDelta out{0, 0, 0, 0, 60, 0};
  ASSERT_EQ(ledger_account_unc_add(dir, dp, &out), 0);
  EXPECT_EQ(engine_validate_multileg_locked(f.e(), &l.transfer, l.refs, 4, 1), uint32_t(ERR_LIMIT));
  // The debit side is cleared before the credit side is loaded, so the next ERR_LIMIT can come
  // from the credit leg alone.
  ASSERT_EQ(ledger_account_unc_retire(dir, dp, &out), 0);
  UncommittedDelta in{0, 0, 0, 0, 0, 60};
  ASSERT_EQ(ledger_account_unc_add(dir, cp, &in), 0);
  EXPECT_EQ(engine_validate_multileg_locked(f.e(), &l.transfer, l.refs, 4, 1), uint32_t(ERR_LIMIT));
  // The credit checks made at commit count the same inflow: 60 + 50 = 110 is above 100. Once the
  // inflow is retired, 50 fits again.
  EXPECT_EQ(engine_multileg_commit_credit_checks(f.e(), l.refs, 4), uint32_t(ERR_LIMIT));
  ASSERT_EQ(ledger_account_unc_retire(dir, cp, &in), 0);
  EXPECT_EQ(engine_multileg_commit_credit_checks(f.e(), l.refs, 4), OK);
}

TEST(Multileg, CommitCreditChecksLookOnlyAtCreditLegs) {
  struct Row {
    const char* name;
    uint32_t leg;
    uint16_t flags;
    int64_t amount;
    uint32_t want;
  };
  const Row rows[] = {
      {"clean", 1, 0, 10, OK},
      {"closed debit ignored", 0, ACCOUNT_FLAG_CLOSED, 10, OK},
      {"credit amount 0", 3, 0, 0, ERR_LIMIT},
      {"closed credit", 3, ACCOUNT_FLAG_CLOSED, 10, ERR_ACCOUNT_CLOSED},
      {"credits not allowed", 1, ACCOUNT_FLAG_NO_CREDITS, 10, ERR_CREDIT_NOT_ALLOWED},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TransferEngine f;
    tiered_accounts(f);
    Legs l = tiered_legs(f, tiered_req("c", 10));
    set_flags(l, row.leg, row.flags);
    // Written for every row. It matters just for the amount 0 row, since the others repeat the 10
    // already in the request.
    l.refs[row.leg].leg.amount = row.amount;
    EXPECT_EQ(engine_multileg_commit_credit_checks(f.e(), l.refs, 4), row.want);
  }
}

// -------------------------------------------------------------------------------------------------------------
// Slab locks.

TEST(Multileg, SlabSetSortsAndLocksEveryLegNotOnlyFour) {
  // Eight ids with 3 and 9 given twice, so six remain. The sort works in place and the survivors
  // are moved to the front of the same array.
  uint32_t ids[] = {9, 3, 7, 3, 1, 12, 5, 9};
  ASSERT_EQ(sort_dedup_sids(ids, 8), 6u);
  const uint32_t want[] = {1, 3, 5, 7, 9, 12};
  for (uint32_t i = 0; i < 6; i++)
    EXPECT_EQ(ids[i], want[i]) << i;
  // A null array or a count of 0 gives an empty set rather than a failure, even when the null
  // array comes with a count of 3.
  EXPECT_EQ(sort_dedup_sids(nullptr, 3), 0u);
  EXPECT_EQ(sort_dedup_sids(ids, 0), 0u);

  enginetest::EngineFixture fx(1000, 16);
  AccountDirectory* dir = &fx.engine->accounts;
  // Slab 12 is the highest one locked below, so the directory needs at least 13 slabs for it to be
  // in range.
  ASSERT_GE(dir->slab_count, 13u);
  // Unsorted, repeated and out-of-range ids: every named slab is taken exactly once, the rest stay free.
  uint32_t lock_ids[] = {12, 5, 9, 1, 5, 3, 7, 400};
  acct_n_slabs_lock(dir, lock_ids, 8);
  for (uint32_t s = 0; s < dir->slab_count; s++) {
    bool named = s == 1 || s == 3 || s == 5 || s == 7 || s == 9 || s == 12;
    EXPECT_EQ(dir->slabs[s].lock.load() != 0, named) << "slab " << s;
  }
  // The unlock gets the same array and count as the lock and must release exactly the slabs that
  // were taken, again once each.
  acct_n_slabs_unlock(dir, lock_ids, 8);
  for (uint32_t s = 0; s < dir->slab_count; s++)
    EXPECT_EQ(dir->slabs[s].lock.load(), 0u) << "slab " << s;

  // The slab set of sixteen account ids covers the slab of each one.
  uint8_t accounts[16][16];
  // The expected set is worked out one account at a time with the directory's own slab lookup,
  // then sorted and deduplicated in the same way as the result it is compared with.
  uint32_t expect_set[16];
  for (uint32_t i = 0; i < 16; i++) {
    put_account_id(accounts[i], 100 + i);
    AccountKey k = enginetest::key_of(100 + i, 1);
    expect_set[i] = ledger_account_slab_id(dir, &k);
  }
  uint32_t n_expect = sort_dedup_sids(expect_set, 16);
  uint32_t set[16];
  uint32_t n = engine_multileg_slab_set(dir, accounts, 16, set);
  ASSERT_EQ(n, n_expect);
  // A tiered transfer has four legs, so a set cut off at four slabs could pass with small inputs.
  // Requiring more than four makes such a cut visible.
  EXPECT_GT(n, 4u) << "sixteen ids should spread over more than four of sixteen slabs";
  // Compared position by position: the set has to come out in ascending order, not just with the
  // right members.
  for (uint32_t i = 0; i < n; i++)
    EXPECT_EQ(set[i], expect_set[i]);
}

// -------------------------------------------------------------------------------------------------------------
// Balance steps.

TEST(Multileg, PostingAppliesEveryLegAndTheReverseTakesItAllBack) {
  TransferEngine f;
  tiered_accounts(f);
  State before = state(f);
  Legs l = tiered_legs(f, tiered_req("p", 70));
  // The last argument picks the direction: 0 applies the legs, 1 takes them back.
  ASSERT_EQ(engine_apply_multileg_posted(f.e(), l.refs, 4, 0), OK);
  State after = state(f);
  EXPECT_EQ(after.b[0].dp, 70);
  EXPECT_EQ(after.b[1].cp, 70);
  EXPECT_EQ(after.b[2].dp, 70);
  EXPECT_EQ(after.b[3].cp, 70);
  EXPECT_EQ(after.b[0].cp, 0);
  EXPECT_EQ(after.b[0].dq, 0);
  // Each tier got its debit and its credit: net 0, and the groups exist.
  EXPECT_EQ(after.t1, 0);
  EXPECT_EQ(after.t2, 0);
  // The sum of 0 above would also be read for a group that does not exist, so the entry itself is
  // checked to show that the tier was really touched.
  EXPECT_EQ(tier_sums(f).count(TierKey(LEDGER, CURRENCY, 1)), 1u);
  ASSERT_EQ(engine_apply_multileg_posted(f.e(), l.refs, 4, 1), OK);
  // The counters and sums are back at their starting values. The tier groups may stay behind with
  // 0, which State reads the same as no group.
  EXPECT_EQ(state(f), before);
}

// Each row fails on the third or fourth leg, after earlier legs could already have been applied,
// and the whole state must come back as it was.
TEST(Multileg, APostingThatFailsMidwayLeavesNothingApplied) {
  struct Row {
    const char* name;
    std::function<void(Legs&)> change;
    uint32_t want;
  };
  const Row rows[] = {
      {"overflow on the third leg",
       [](Legs& l) { set_field(l.refs[2].account, AccountRecord::DEBITS_POSTED, INT64_MAX - 10); }, ERR_LIMIT},
      {"no account on the last leg", [](Legs& l) { l.refs[3].account = nullptr; }, ERR_NOT_FOUND},
      {"amount 0 on the last leg", [](Legs& l) { l.refs[3].leg.amount = 0; }, ERR_LIMIT},
      {"side 0 on the last leg", [](Legs& l) { l.refs[3].leg.side = 0; }, ERR_CONFIG},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TransferEngine f;
    tiered_accounts(f);
    Legs l = tiered_legs(f, tiered_req("x", 70));
    row.change(l);
    // Only the credit sides in a tier feed its sum from the earlier legs: a leftover would show as a non-zero sum.
    State before = state(f);
    EXPECT_EQ(engine_apply_multileg_posted(f.e(), l.refs, 4, 0), row.want);
    EXPECT_EQ(state(f), before);
    EXPECT_EQ(tier_sum_violations(&f.e()->tier_sums, 0), 0u);
  }
  // The reverse direction's underflow is refused the same way.
  TransferEngine f;
  tiered_accounts(f);
  Legs l = tiered_legs(f, tiered_req("y", 70));
  // Only 10 is left above INT64_MIN, so taking back a credit of 70 would go below the smallest
  // value the counter can hold.
  set_field(l.refs[3].account, AccountRecord::CREDITS_POSTED, INT64_MIN + 10);
  State before = state(f);
  EXPECT_EQ(engine_apply_multileg_posted(f.e(), l.refs, 4, 1), uint32_t(ERR_LIMIT));
  EXPECT_EQ(state(f), before);
}

TEST(Multileg, PendingDebitsHoldOnlyTheDebitLegsAndUndoOnFailure) {
  TransferEngine f;
  tiered_accounts(f);
  Legs l = tiered_legs(f, tiered_req("h", 40));
  State before = state(f);
  ASSERT_EQ(engine_apply_multileg_pending_debits(l.refs, 4, 0), OK);
  State held = state(f);
  EXPECT_EQ(held.b[0].dq, 40);
  EXPECT_EQ(held.b[2].dq, 40);
  EXPECT_EQ(held.b[1], before.b[1]);
  EXPECT_EQ(held.b[3], before.b[3]);
  // The call is not given the engine, so the tier sums are out of its reach; a hold moves nothing
  // between accounts yet.
  EXPECT_EQ(held.t1, before.t1);
  ASSERT_EQ(engine_apply_multileg_pending_debits(l.refs, 4, 1), OK);
  EXPECT_EQ(state(f), before);
  // The settlement debit cannot take more: the position debit's hold is taken back.
  set_field(l.refs[2].account, AccountRecord::DEBITS_PENDING, INT64_MAX - 1);
  before = state(f);
  EXPECT_EQ(engine_apply_multileg_pending_debits(l.refs, 4, 0), uint32_t(ERR_LIMIT));
  EXPECT_EQ(state(f), before);
  // Leg 1 is a credit and would hold nothing, yet a missing account on it still refuses the whole
  // step.
  l.refs[1].account = nullptr;
  EXPECT_EQ(engine_apply_multileg_pending_debits(l.refs, 4, 0), uint32_t(ERR_NOT_FOUND));
  EXPECT_EQ(state(f), before);
}

TEST(Multileg, PendingTransitionCommitsOrReleasesTheHold) {
  // Runs the same transfer through both outcomes. A commit turns the hold of 30 into posted debits
  // and adds the credits; a release just drops the hold.
  for (int post = 0; post <= 1; post++) {
    SCOPED_TRACE(post != 0 ? "commit" : "release");
    TransferEngine f;
    tiered_accounts(f);
    Legs l = tiered_legs(f, tiered_req("t", 30));
    State start = state(f);
    ASSERT_EQ(engine_apply_multileg_pending_debits(l.refs, 4, 0), OK);
    State held = state(f);
    // The last two arguments are the outcome, 1 for commit and 0 for release, and the direction, 0
    // for forward and 1 for undo.
    ASSERT_EQ(engine_multileg_apply_pending_transition(f.e(), l.refs, 4, post, 0), OK);
    State moved = state(f);
    EXPECT_EQ(moved.b[0].dq, 0);
    EXPECT_EQ(moved.b[2].dq, 0);
    EXPECT_EQ(moved.b[0].dp, post != 0 ? 30 : 0);
    EXPECT_EQ(moved.b[2].dp, post != 0 ? 30 : 0);
    EXPECT_EQ(moved.b[1].cp, post != 0 ? 30 : 0);
    EXPECT_EQ(moved.b[3].cp, post != 0 ? 30 : 0);
    EXPECT_EQ(moved.t1, 0);
    EXPECT_EQ(moved.t2, 0);
    // A release must leave no trace, so the state equals the one before the hold. A commit cannot
    // match it, as its posted counters have moved.
    if (post == 0) {
      EXPECT_EQ(moved, start);
    }
    // The reverse puts the hold back exactly.
    ASSERT_EQ(engine_multileg_apply_pending_transition(f.e(), l.refs, 4, post, 1), OK);
    EXPECT_EQ(state(f), held);
  }
}

TEST(Multileg, PendingTransitionShortOfTheHoldChangesNothing) {
  TransferEngine f;
  tiered_accounts(f);
  Legs l = tiered_legs(f, tiered_req("s", 30));
  ASSERT_EQ(engine_apply_multileg_pending_debits(l.refs, 4, 0), OK);
  // Leg 0 still has its full 30 held, so a step that did not undo itself would leave DP changed
  // when leg 2 is found short.
  set_field(l.refs[2].account, AccountRecord::DEBITS_PENDING, 29);  // the settlement hold is one short
  for (int post = 0; post <= 1; post++) {
    State before = state(f);
    EXPECT_EQ(engine_multileg_apply_pending_transition(f.e(), l.refs, 4, post, 0), uint32_t(ERR_WRONG_PHASE));
    EXPECT_EQ(state(f), before) << "post " << post;
  }
  // A posting overflow on the last credit leg takes back the three legs before it, tier sums included.
  set_field(l.refs[2].account, AccountRecord::DEBITS_PENDING, 30);
  // INT64_MAX - 1 cannot take 30 more. By then both holds would have been posted and the tier 1
  // credit applied, so there is something to take back.
  set_field(l.refs[3].account, AccountRecord::CREDITS_POSTED, INT64_MAX - 1);
  State before = state(f);
  EXPECT_EQ(engine_multileg_apply_pending_transition(f.e(), l.refs, 4, 1, 0), uint32_t(ERR_LIMIT));
  EXPECT_EQ(state(f), before);
  EXPECT_EQ(tier_sum_violations(&f.e()->tier_sums, 0), 0u);
}

TEST(Multileg, RecordSeqsBumpPerLegAndTwiceForAnAccountNamedTwice) {
  TransferEngine f;
  tiered_accounts(f);
  // Legs 0 and 1 both point at DP's record. DP gets two numbers in one call, one per leg, so each
  // leg's record can carry its own.
  Legs l = tiered_legs(f, tiered_req("q", 5, DP, DP));  // position debit and credit on one account
  uint64_t dp0 = acct_get_u64(live(f, DP), AccountRecord::RECORD_SEQ);
  uint64_t ds0 = acct_get_u64(live(f, DS), AccountRecord::RECORD_SEQ);
  // A leg without an account is skipped and gets seq 0; the other legs are still numbered.
  l.refs[3].account = nullptr;
  // Filled with 9 so that the 0 expected for leg 3 has to be written by the call and cannot be
  // left over from the start value.
  uint64_t seqs[4] = {9, 9, 9, 9};
  engine_multileg_bump_seq(f.e(), l.refs, 4, seqs);
  EXPECT_EQ(seqs[0], dp0 + 1);
  EXPECT_EQ(seqs[1], dp0 + 2);
  EXPECT_EQ(seqs[2], ds0 + 1);
  EXPECT_EQ(seqs[3], 0u);
  EXPECT_EQ(acct_get_u64(live(f, DP), AccountRecord::RECORD_SEQ), dp0 + 2);
  // The output array is optional. Without it the sequence still advances, by two more for DP, from
  // dp0 + 2 to dp0 + 4.
  engine_multileg_bump_seq(f.e(), l.refs, 4, nullptr);
  EXPECT_EQ(acct_get_u64(live(f, DP), AccountRecord::RECORD_SEQ), dp0 + 4);
}

// -------------------------------------------------------------------------------------------------------------
// Descriptors.

TEST(Multileg, DescriptorsFromATieredRequestAndFromAStoredPair) {
  TieredTransferRequest r = tiered_req(std::string(36, 'k'), 25);
  // The stated length is longer than the id can be. The builder has to clamp it, otherwise it
  // would copy beyond the 36 characters and lose the terminator checked below.
  r.txn_id_len = 40;  // cut to 36
  r.flags = TRANSFER_FLAG_CONTROL_A;
  r.source_id = 3;
  MultilegTransfer t;
  engine_build_tiered_multileg_create(&r, &t);
  EXPECT_EQ(t.txn_id_len, 36);
  EXPECT_EQ(t.txn_id[36], 0);
  EXPECT_EQ(t.leg_count, 4);
  // The caller set just the control flag; the tiered flag is added by the builder, and every leg
  // receives the combined value.
  EXPECT_EQ(t.flags, TRANSFER_FLAG_CONTROL_A | TRANSFER_FLAG_TIERED);
  EXPECT_EQ(t.source_id, 3u);
  const uint16_t sides[4] = {1, 2, 1, 2}, tiers[4] = {1, 1, 2, 2};
  const uint8_t* ids[4] = {r.debit_position_account_id, r.credit_position_account_id, r.debit_settlement_account_id,
                           r.credit_settlement_account_id};
  for (uint32_t i = 0; i < 4; i++) {
    EXPECT_EQ(memcmp(t.legs[i].account_id, ids[i], 16), 0) << i;
    EXPECT_EQ(t.legs[i].side, sides[i]);
    EXPECT_EQ(t.legs[i].tier, tiers[i]);
    EXPECT_EQ(t.legs[i].amount, 25);
    EXPECT_EQ(t.legs[i].leg_index, i);
    EXPECT_EQ(t.legs[i].flags, t.flags);
  }
  // Slots after the fourth leg must be cleared. The descriptor was declared without an
  // initializer, so the zeros have to come from the builder.
  MultilegLeg zero{};
  EXPECT_EQ(memcmp(&t.legs[4], &zero, sizeof(zero)), 0);

  // The two requests differ in id, accounts, amount and flags, so each check below shows which of
  // them a field came from: the id from the position request, the flags from both.
  TransferRequest position = req("pair", 1, 2, 11), settlement = req("other", 3, 4, 12);
  position.flags = TRANSFER_FLAG_CONTROL_A;
  settlement.flags = TRANSFER_FLAG_CONTROL_B;
  engine_build_tiered_multileg_from_pair_reqs(&position, &settlement, &t);
  EXPECT_EQ(std::string(t.txn_id, t.txn_id_len), "pair");
  EXPECT_EQ(t.flags, TRANSFER_FLAG_CONTROL_A | TRANSFER_FLAG_CONTROL_B | TRANSFER_FLAG_TIERED);
  EXPECT_EQ(t.legs[1].amount, 11);
  EXPECT_EQ(t.legs[2].amount, 12);
  EXPECT_EQ(memcmp(t.legs[3].account_id, settlement.credit_account_id, 16), 0);
  // The descriptor still holds the pair built above, so comparing it with an empty one shows that
  // a missing request wipes it rather than leaving old legs behind.
  engine_build_tiered_multileg_from_pair_reqs(&position, nullptr, &t);
  MultilegTransfer empty{};
  EXPECT_EQ(memcmp(&t, &empty, sizeof(t)), 0);
}

// -------------------------------------------------------------------------------------------------------------
// Layouts.

TransferRequest full_leg(uint64_t debit, uint64_t credit) {
  // The id has 36 characters, the longest that fits, so the sizes in the layout tests are the
  // largest ones. Amount 500, ledger 7, currency 978 and source 12 all differ, which exposes
  // swapped fields.
  TransferRequest r = req(std::string(36, 'z'), debit, credit, 500, 7, 978, 12);
  r.flags = TRANSFER_FLAG_TIERED;
  // Eight different bytes, so a wrong offset or byte order shows up. The record carries this word
  // for a pending transfer and 0 for a posted one.
  r.reservation = 0x1122334455667788ull;
  return r;
}

TEST(Multileg, TieredRecordAndPairLayoutsByteForByte) {
  TransferRequest p = full_leg(1, 2);
  // Bytes 1 to 32 are all different, so an id copied with a shift would not compare equal.
  uint8_t id[32];
  for (int i = 0; i < 32; i++)
    id[i] = uint8_t(i + 1);
  uint8_t out[160];
  uint32_t n = engine_pack_tiered_record(&p, id, PHASE_PENDING, -5, 0xA1B2C3D4E5F60718ull, out);
  // 143 bytes: id 32, three words 12, two account ids 32, amount 8, phase and id length 2,
  // transaction id 36, flags 1, status 4, timestamp 8, deadline 8.
  ASSERT_EQ(n, 143u);
  EXPECT_EQ(memcmp(out, id, 32), 0);
  EXPECT_EQ(get_u32le(out + 32), 12u);
  EXPECT_EQ(get_u32le(out + 36), 7u);
  EXPECT_EQ(get_u32le(out + 40), 978u);
  EXPECT_EQ(memcmp(out + 44, p.debit_account_id, 16), 0);
  EXPECT_EQ(memcmp(out + 60, p.credit_account_id, 16), 0);
  EXPECT_EQ(get_u64le(out + 76), 500u);
  EXPECT_EQ(out[84], PHASE_PENDING);
  EXPECT_EQ(out[85], 36);
  EXPECT_EQ(memcmp(out + 86, p.txn_id, 36), 0);
  // From here on the offsets depend on the length of the transaction id: 86 + 36 = 122. A shorter
  // id moves every later field forward.
  EXPECT_EQ(out[122], TRANSFER_FLAG_TIERED);
  EXPECT_EQ(int32_t(get_u32le(out + 123)), -5);
  EXPECT_EQ(get_u64le(out + 127), 0xA1B2C3D4E5F60718ull);
  EXPECT_EQ(get_u64le(out + 135), 0x1122334455667788ull) << "the deadline of a hold";
  ASSERT_EQ(engine_pack_tiered_record(&p, id, PHASE_POSTED, 0, 1, out), 143u);
  EXPECT_EQ(get_u64le(out + 135), 0u) << "no deadline past phase 0";
  TransferRequest empty_id = p;
  empty_id.txn_id_len = 0;
  // The id takes just the bytes it has, with no padding: 143 - 36 = 107.
  EXPECT_EQ(engine_pack_tiered_record(&empty_id, id, PHASE_POSTED, 0, 1, out), 107u);

  TransferRequest s = full_leg(3, 4);
  s.amount = 600;
  uint8_t pair[TIERED_PAIR_MAX_BYTES];
  uint32_t len = 0;
  ASSERT_EQ(engine_pack_tiered_pair(&p, &s, PHASE_VOIDED, 0, 9, id, pair, sizeof(pair), &len), 0);
  // Each record is preceded by a 2-byte length, so the pair takes 2 * (2 + 143) = 290 bytes.
  ASSERT_EQ(len, 290u);
  EXPECT_EQ(get_u16le(pair), 143u);
  // The second length sits right after the first record, at 2 + 143 = 145, and the second record
  // starts at 147.
  EXPECT_EQ(get_u16le(pair + 145), 143u);
  EXPECT_EQ(get_u64le(pair + 2 + 76), 500u);
  EXPECT_EQ(get_u64le(pair + 147 + 76), 600u);
  EXPECT_EQ(memcmp(pair + 147 + 44, s.debit_account_id, 16), 0);
  // One byte less than the 290 needed is refused, so the capacity check is exact.
  EXPECT_EQ(engine_pack_tiered_pair(&p, &s, PHASE_VOIDED, 0, 9, id, pair, 289, &len), -1);
  EXPECT_EQ(engine_pack_tiered_pair(&p, nullptr, PHASE_VOIDED, 0, 9, id, pair, sizeof(pair), &len), -1);
  TransferRequest too_long = s;
  // 37 is one over the longest id. The bad length is in the second request, so both requests must
  // be checked and not just the first.
  too_long.txn_id_len = 37;
  EXPECT_EQ(engine_pack_tiered_pair(&p, &too_long, PHASE_VOIDED, 0, 9, id, pair, sizeof(pair), &len), -1);
}

TEST(Multileg, TwoPhasePayloadPacksFullRecordsWithTheReasonRule) {
  TransferRequest p = full_leg(1, 2), s = full_leg(3, 4);
  uint8_t id[32] = {7};
  uint8_t out[TIERED_GROUP_MAX_BYTES];
  uint32_t len = 0;
  struct Row {
    uint8_t flags;
    uint32_t reason;
    uint32_t want;
  };
  // A reason is stored when the rejection flag is set. Without the flag 77 becomes 0, while
  // 0xFFFF002A is kept; 0xFFFEFFFF lies just below 0xFFFF0000 and is dropped, which marks the edge
  // of the kept range.
  const Row rows[] = {
      {TRANSFER_FLAG_TIERED, 77, 0},
      {TRANSFER_FLAG_TIERED | TRANSFER_FLAG_REJECTION_REASON, 77, 77},
      {TRANSFER_FLAG_TIERED, 0xFFFF002Au, 0xFFFF002Au},
      {TRANSFER_FLAG_TIERED, 0xFFFEFFFFu, 0},
  };
  for (const Row& row : rows) {
    p.flags = s.flags = row.flags;
    p.reason = s.reason = row.reason;
    ASSERT_EQ(engine_pack_tiered_2pc_payload(&p, &s, PHASE_PENDING, 0, 5, out, id, sizeof(out), &len), 0);
    // These records are 4 bytes longer than the 143-byte form, as the reason is appended. With the
    // two length fields that makes 2 * (2 + 147) = 298.
    ASSERT_EQ(len, 298u);
    EXPECT_EQ(get_u16le(out), 147u);
    EXPECT_EQ(get_u16le(out + 149), 147u);
    // The reason follows the 143 bytes of the common layout, so it is at 2 + 143 in the first
    // record and, as the second record starts at 151, at 151 + 143 in the other.
    EXPECT_EQ(get_u32le(out + 2 + 143), row.want) << std::hex << row.reason;
    EXPECT_EQ(get_u32le(out + 151 + 143), row.want);
    EXPECT_EQ(get_u64le(out + 2 + 135), 0x1122334455667788ull);
  }
  // Again one byte short of the 298 needed.
  EXPECT_EQ(engine_pack_tiered_2pc_payload(&p, &s, PHASE_PENDING, 0, 5, out, id, 297, &len), -1);
  EXPECT_EQ(engine_pack_tiered_2pc_payload(&p, &s, PHASE_PENDING, 0, 5, out, nullptr, sizeof(out), &len), -1);
}

// -------------------------------------------------------------------------------------------------------------
// The kind -1 frame.

TEST(Multileg, WalCommitWritesAPairFrameThatReadsBack) {
  TransferEngine f;
  TransferRequest p = full_leg(1, 2), s = full_leg(3, 4);
  s.amount = 600;
  uint8_t id[32];
  for (int i = 0; i < 32; i++)
    id[i] = uint8_t(0xC0 + i);
  // Starts at a value the call would not return here, so OK below has to be written by the call.
  uint32_t status = 99;
  uint64_t applied_before = f.e()->applied.applied_seq.load();
  uint64_t seq = engine_wal_commit_tiered(f.e(), &p, &s, PHASE_POSTED, 0, 1234, id, &status, 1);
  ASSERT_NE(seq, 0u);
  EXPECT_EQ(status, OK);
  EXPECT_EQ(f.e()->published_batch_seq.load(), seq);
  EXPECT_GE(f.e()->applied.applied_seq.load(), applied_before);
  std::vector<WalRecordSeen> seen;
  // The log may hold records from other commits, so just those with the returned seq are kept.
  for (const WalRecordSeen& r : wal_records(f.w())) {
    if (r.seq == seq) seen.push_back(r);
  }
  // One commit writes one frame, and reading it back gives two records under the same seq,
  // position first and settlement second.
  ASSERT_EQ(seen.size(), 2u);
  for (uint32_t i = 0; i < 2; i++) {
    const LedgerWalDecoded& d = seen[i].record;
    EXPECT_EQ(seen[i].kind, TRANSFER_FRAME_KIND_TIERED_PAIR);
    EXPECT_EQ(memcmp(d.transfer_id, id, 32), 0);
    EXPECT_EQ(d.phase, PHASE_POSTED);
    EXPECT_EQ(d.amount, i == 0 ? 500u : 600u);
    EXPECT_EQ(memcmp(d.debit_account_id, i == 0 ? p.debit_account_id : s.debit_account_id, 16), 0);
    EXPECT_EQ(d.hlc_timestamp, 1234u);
    // Both requests carry a reservation, but a posted record has no deadline, so the word reads
    // back as 0.
    EXPECT_EQ(d.pending_word, 0u);
    EXPECT_EQ(d.flags, TRANSFER_FLAG_TIERED);
    EXPECT_EQ(std::string(d.txn_id, d.txn_id_len), std::string(36, 'z'));
  }
  // Without a writable log nothing is written and the failure is said.
  WalState* wal = f.e()->wal;
  f.e()->wal = nullptr;
  status = OK;
  EXPECT_EQ(engine_wal_commit_tiered(f.e(), &p, &s, PHASE_POSTED, 0, 1, id, &status, 0), 0u);
  EXPECT_EQ(status, ERR_DISK_WRITE);
  f.e()->wal = wal;
  TransferRequest bad = s;
  // An id length of 40 does not fit a record. The log is back in place, so ERR_CAPACITY comes from
  // packing the pair and differs from the write failure above.
  bad.txn_id_len = 40;
  EXPECT_EQ(engine_wal_commit_tiered(f.e(), &p, &bad, PHASE_POSTED, 0, 1, id, &status, 0), 0u);
  EXPECT_EQ(status, ERR_CAPACITY);
}

// -------------------------------------------------------------------------------------------------------------
// Loading a held tiered transfer.

TEST(Multileg, LoadsTheTwoRequestsFromATieredHold) {
  TransferEngine f;
  TieredTransferRequest r = tiered_req("held-1", 80);
  r.source_id = 4;
  uint8_t id[32] = {0x42, 1, 2, 3};
  uint32_t partition = 3;
  // A tiered hold keeps all four account ids and a single amount, from which both requests have to
  // be rebuilt.
  ASSERT_EQ(pc_put_tiered(f.e(), r.debit_position_account_id, r.credit_position_account_id,
                          r.debit_settlement_account_id, r.credit_settlement_account_id, id, r.source_id, LEDGER,
                          CURRENCY, 80, TRANSFER_FLAG_TIERED, r.txn_id, r.txn_id_len, partition, 1),
            OK);
  TransferRequest position, settlement;
  uint32_t got_partition = 99;
  ASSERT_EQ(engine_load_tiered_pending_reqs(f.e(), &position, &settlement, &got_partition, id), 0);
  EXPECT_EQ(got_partition, partition);
  EXPECT_EQ(memcmp(position.debit_account_id, r.debit_position_account_id, 16), 0);
  EXPECT_EQ(memcmp(position.credit_account_id, r.credit_position_account_id, 16), 0);
  EXPECT_EQ(memcmp(settlement.debit_account_id, r.debit_settlement_account_id, 16), 0);
  EXPECT_EQ(memcmp(settlement.credit_account_id, r.credit_settlement_account_id, 16), 0);
  EXPECT_EQ(position.amount, 80u);
  // The hold stores 80 once, so position and settlement both get it.
  EXPECT_EQ(settlement.amount, 80u);
  EXPECT_EQ(position.source_id, 4u);
  // Built from the bare character array without a length, so the loader has to leave the id
  // terminated.
  EXPECT_EQ(std::string(settlement.txn_id), "held-1");
  // A plain hold, or none at all with no PENDING identity, is not a held tiered transfer.
  uint8_t plain_id[32] = {0x43};
  ASSERT_EQ(pc_put(f.e(), r.debit_position_account_id, r.credit_position_account_id, 0, plain_id, LEDGER, CURRENCY, 5,
                   0, "p", 1, 0, 1),
            OK);
  // This hold exists, but it is not a tiered one, so finding it is not enough. The partition
  // output may be null when the caller does not want it.
  EXPECT_EQ(engine_load_tiered_pending_reqs(f.e(), &position, &settlement, nullptr, plain_id), -1);
  uint8_t unknown[32] = {0x44};
  EXPECT_EQ(engine_load_tiered_pending_reqs(f.e(), &position, &settlement, nullptr, unknown), -1);
}

TEST(Multileg, LoadsTheTwoRequestsFromHistoryWhenTheHoldIsGone) {
  TransferEngine f;
  tiered_accounts(f);
  // The records are stored in and read back from the segments, so the test has no meaning without
  // them.
  ASSERT_NE(f.e()->segments, nullptr);
  uint8_t id[32] = {0x51, 9, 8, 7};
  PartitionIndex* index = &f.e()->partition_index;
  uint32_t partition = partition_id_from_digest(id, index->partition_count);
  // Inserts just the PENDING identity and places no hold, which leaves the loader nothing but the
  // history records to work from.
  ASSERT_EQ(partition_insert(index, id, partition, 0, PHASE_PENDING, 0, 0, 0, 1, 0), 0);
  // The settlement record is stored first: the accounts' tiers decide which is which.
  TransferRequest position = req("from-history", DP, CP, 90), settlement = req("from-history", DS, CS, 91);
  position.flags = settlement.flags = TRANSFER_FLAG_TIERED;
  QueryAppendEntry entries[2];
  const TransferRequest* order[2] = {&settlement, &position};
  for (uint32_t i = 0; i < 2; i++) {
    // The append gets copies of the account records, looked up from each request's own accounts in
    // the order the records are stored.
    AccountRecord d = *live(f, get_u64le(order[i]->debit_account_id));
    AccountRecord c = *live(f, get_u64le(order[i]->credit_account_id));
    ASSERT_EQ(ledger_query_append_init_phase(f.e(), &entries[i], order[i], id, &d, &c, 77, 1, partition, PHASE_PENDING,
                                             OK, i),
              0);
  }
  ASSERT_EQ(ledger_query_append_flush_batch(f.e(), entries, 2), 0);
  TxnSegmentRecord found[4];
  uint32_t n = 0;
  ASSERT_EQ(engine_collect_txn_records_by_id_phase_batch(f.e(), 1, PHASE_PENDING, found, 4, &n, id, nullptr), 0);
  ASSERT_EQ(n, 2u);
  // With room for one record the call succeeds and reports one, though two match: a full output
  // array ends the search and is not an error.
  ASSERT_EQ(engine_collect_txn_records_by_id_phase_batch(f.e(), 1, PHASE_PENDING, found, 1, &n, id, nullptr), 0);
  ASSERT_EQ(n, 1u);

  TransferRequest got_p, got_s;
  uint32_t got_partition = 0;
  ASSERT_EQ(engine_load_tiered_pending_reqs(f.e(), &got_p, &got_s, &got_partition, id), 0);
  EXPECT_EQ(got_partition, partition);
  // The position request comes back first although its record was stored second, because DP and CP
  // are tier 1 accounts.
  EXPECT_EQ(get_u64le(got_p.debit_account_id), DP);
  EXPECT_EQ(get_u64le(got_p.credit_account_id), CP);
  EXPECT_EQ(got_p.amount, 90u);
  EXPECT_EQ(get_u64le(got_s.debit_account_id), DS);
  EXPECT_EQ(got_s.amount, 91u);
  EXPECT_EQ(std::string(got_s.txn_id), "from-history");
  EXPECT_NE(got_p.flags & TRANSFER_FLAG_TIERED, 0);

  // Once the identity is no longer PENDING, the records do not make it a held transfer.
  partition_lock(&index->slabs[partition]);
  partition_probe(index, id, partition)->phase = PHASE_POSTED;
  partition_unlock(&index->slabs[partition]);
  // The two PENDING records are still in history, so the refusal rests on the identity's current
  // phase alone.
  EXPECT_EQ(engine_load_tiered_pending_reqs(f.e(), &got_p, &got_s, nullptr, id), -1);
}

}  // namespace
