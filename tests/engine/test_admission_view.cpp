// Admission verdicts over a view built by hand, without an engine: the liveness check reads the view's halt and
// WAL values, and the prefix probe reads accounts only through the view's lookup, on copies. The engine entries
// that build the view from an engine are tested in tests/engine/test_transfer_gates.cpp.
#include <gtest/gtest.h>

#include <string.h>

#include <map>

#include "engine/ledger_admission_view.h"

namespace {

// Builds small admission views from plain structs and checks the verdicts the engine's admission
// functions return for them. The helpers make zeroed account and transfer records that share one
// ledger and currency, and a map-backed callback hands the accounts to the probe through the
// view's function and context pointers. The liveness test flips one view field at a time, while
// the probe test reuses a single view, so its lookup count holds only for the first probe.
constexpr uint32_t LEDGER = 7;
constexpr uint32_t CURRENCY = 840;

// Accounts by the low id word; the lookup counts its calls.
struct Accounts {
  std::map<uint64_t, AccountRecord> by_id;
  int lookups = 0;
};

// Counts the call before searching, so misses count too. A hit needs the ledger and currency to
// match as well as the low id word. The returned pointer aims into the map, so the record must
// stay in place while a probe uses it.
const AccountRecord* lookup(void* context, const AccountKey* key) {
  Accounts* accounts = static_cast<Accounts*>(context);
  accounts->lookups++;
  auto it = accounts->by_id.find(key->id_lo);
  if (it == accounts->by_id.end() || key->ledger != LEDGER || key->currency != CURRENCY) return nullptr;
  return &it->second;
}

AccountRecord account(uint64_t id, int64_t limit_low) {
  AccountRecord r{};
  acct_put_u64(&r, AccountRecord::ID, id);
  acct_put_u32(&r, AccountRecord::LEDGER, LEDGER);
  acct_put_u32(&r, AccountRecord::CURRENCY, CURRENCY);
  // A negative limit is stored as its two's complement bits; the upper limit is INT64_MAX, so only
  // the lower one can refuse these small amounts.
  acct_put_u64(&r, AccountRecord::LIMIT_LOW, uint64_t(limit_low));
  acct_put_u64(&r, AccountRecord::LIMIT_HIGH, uint64_t(INT64_MAX));
  return r;
}

TransferRequest transfer(uint64_t debit, uint64_t credit, uint64_t amount) {
  TransferRequest r{};
  // Only the first eight id bytes are set, in host byte order; the value-initialised record leaves
  // the rest zero.
  memcpy(r.debit_account_id, &debit, 8);
  memcpy(r.credit_account_id, &credit, 8);
  r.ledger_id = LEDGER;
  r.currency_id = CURRENCY;
  r.amount = amount;
  return r;
}

TEST(AdmissionView, LiveReadsTheHaltAndWalValuesOfTheView) {
  AdmissionView view{};
  EXPECT_EQ(admission_live(nullptr), uint32_t(ERR_CONFIG));
  EXPECT_EQ(admission_live(&view), uint32_t(ERR_DISK_WRITE)) << "no WAL open";
  view.wal_open = 1;
  EXPECT_EQ(admission_live(&view), OK);
  view.halted = 1;
  EXPECT_EQ(admission_live(&view), uint32_t(ERR_CORRUPTION)) << "halt is checked before the WAL";
  view.halted = 0;
  // The view is live again here, so the errors that follow come from the arguments.
  EXPECT_EQ(admission_frame(&view, 0, "t", 1, nullptr), uint32_t(ERR_CONFIG)) << "ledger 0";
  EXPECT_EQ(admission_frame(&view, LEDGER, "t t", 3, nullptr), uint32_t(ERR_INVALID_TXN_ID));
  char field[TXN_ID_FIELD_SIZE];
  ASSERT_EQ(admission_frame(&view, LEDGER, "t1", 2, field), OK);
  EXPECT_STREQ(field, "t1");
}

TEST(AdmissionView, TheProbeReadsAccountsThroughTheViewsLookupOnCopies) {
  Accounts accounts;
  accounts.by_id[1] = account(1, -100);
  accounts.by_id[2] = account(2, 0);
  AdmissionView view{};
  view.account_lookup = lookup;
  view.account_context = &accounts;
  AdmissibilityVerdict v;

  // 60 + 40 takes account 1 from 0 to exactly -100, and reaching the limit is still admissible.
  TransferRequest fits[] = {transfer(1, 2, 60), transfer(1, 2, 40)};
  ASSERT_EQ(admission_prefix_min(&view, fits, 2, &v), OK);
  EXPECT_EQ(v.admissible, 1);
  EXPECT_EQ(v.prefix_length, 2u);
  EXPECT_EQ(accounts.lookups, 2) << "each account is looked up once per probe";
  EXPECT_EQ(acct_get_u64(&accounts.by_id[1], AccountRecord::DEBITS_POSTED), 0u) << "the probe changes nothing";

  // 60 + 41 = 101 passes the limit by one: the first transfer fits, so the prefix is 1 and the
  // zero-based failing index is 1.
  TransferRequest over[] = {transfer(1, 2, 60), transfer(1, 2, 41)};
  ASSERT_EQ(admission_prefix_min(&view, over, 2, &v), OK);
  EXPECT_EQ(v.admissible, 0);
  EXPECT_EQ(v.prefix_length, 1u);
  EXPECT_EQ(v.first_failing_index, 1u);
  EXPECT_EQ(v.reason, uint32_t(ERR_LIMIT));

  TransferRequest missing[] = {transfer(1, 99, 1)};
  // A refusal still returns OK, because the status only says the probe ran; the outcome is in the
  // verdict.
  ASSERT_EQ(admission_prefix_min(&view, missing, 1, &v), OK);
  EXPECT_EQ(v.reason, uint32_t(ERR_NOT_FOUND));

  view.account_lookup = nullptr;  // no lookup: no account is known
  ASSERT_EQ(admission_prefix_min(&view, fits, 2, &v), OK);
  EXPECT_EQ(v.admissible, 0);
  EXPECT_EQ(v.reason, uint32_t(ERR_NOT_FOUND));
  EXPECT_EQ(admission_prefix_min(nullptr, fits, 2, &v), uint32_t(ERR_CONFIG));
}

}  // namespace
