// The result and request helpers of tiered transfers: saturating account snapshots, a tiered result as a plain
// one, the position and settlement legs of a tiered request, and the two legs of an open tiered hold.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "engine/ledger_account_snapshot.h"
#include "engine/ledger_engine.h"
#include "engine/ledger_pending_index.h"

namespace {

// The arguments run credits posted, debits posted, credits pending, debits pending. The 0x5A bytes
// and the record seq 77 are markers that the snapshot test finds again as account_id and
// account_word.
AccountRecord account(uint64_t cp, uint64_t dp, uint64_t cq, uint64_t dq) {
  AccountRecord r{};
  memset(r.bytes, 0x5A, 16);
  acct_put_u64(&r, AccountRecord::CREDITS_POSTED, cp);
  acct_put_u64(&r, AccountRecord::DEBITS_POSTED, dp);
  acct_put_u64(&r, AccountRecord::CREDITS_PENDING, cq);
  acct_put_u64(&r, AccountRecord::DEBITS_PENDING, dq);
  acct_put_u64(&r, AccountRecord::RECORD_SEQ, 77);
  return r;
}

TEST(TieredRequestHelpers, SnapshotFiguresSaturateInsteadOfWrapping) {
  constexpr uint64_t MIN = uint64_t(1) << 63;  // -2^63 as a signed counter
  struct Row {
    const char* name;
    uint64_t cp, dp, cq, dq;
    int64_t posted, available, pending;
  };
  // Posted and pending are credits minus debits, and available is their sum: 100 - 30 = 70, 5 - 20
  // = -15, 70 - 15 = 55. In the second row 0 - (-2^63) is one more than INT64_MAX and clamps. In
  // the third both parts fit and their sum clamps. In the last, -2^63 - 1 clamps at the bottom.
  const Row rows[] = {
      {"plain", 100, 30, 5, 20, 70, 55, -15},
      {"posted debits of -2^63", 0, MIN, 0, 0, INT64_MAX, INT64_MAX, 0},
      {"each fits, the sum does not", uint64_t(INT64_MAX), 0, uint64_t(INT64_MAX) / 2, 0, INT64_MAX, INT64_MAX,
       INT64_MAX / 2},
      {"negative side clamps", MIN, 1, 0, 1, INT64_MIN, INT64_MIN, -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AccountRecord r = account(row.cp, row.dp, row.cq, row.dq);
    AccountSnapshot s;
    // The call returns its output pointer, so it can be used inside an expression.
    ASSERT_EQ(ledger_account_snapshot(&s, &r), &s);
    EXPECT_EQ(s.posted, row.posted);
    EXPECT_EQ(s.available, row.available);
    EXPECT_EQ(s.pending, row.pending);
    // The raw counters are copied without clamping, so a value of 2^63 comes through unchanged
    // even where the derived figures saturate.
    EXPECT_EQ(s.credits_posted, row.cp);
    EXPECT_EQ(s.debits_pending, row.dq);
    EXPECT_EQ(s.account_word, 77u);
    EXPECT_EQ(s.account_id[15], 0x5A);
  }
}

TEST(TieredRequestHelpers, TieredResultBecomesAPlainOneWithThePositionLegs) {
  TieredTransferResult t;
  // Source and destination start with different fill bytes, 0xEE and 0x11, so a field that the
  // conversion leaves unwritten cannot match by accident.
  memset(&t, 0xEE, sizeof(t));
  for (int i = 0; i < 32; i++)
    t.identity[i] = uint8_t(i);
  // The three accounts differ in their figures, so taking the settlement side for a position side
  // would fail the comparisons below.
  AccountRecord a = account(1, 2, 3, 4), b = account(5, 6, 7, 8), c = account(9, 9, 9, 9);
  ledger_account_snapshot(&t.debit_position, &a);
  ledger_account_snapshot(&t.credit_position, &b);
  ledger_account_snapshot(&t.debit_settlement, &c);
  t.phase = PHASE_POSTED;
  t.status = OK_DUPLICATE;
  t.seq = 4242;
  t.timestamp = 99;
  t.frame_index = 7;
  t.reserved = 0xABCD;
  TransferResult out;
  memset(&out, 0x11, sizeof(out));
  ledger_transfer_result_from_tiered(&t, &out);
  EXPECT_EQ(memcmp(out.identity, t.identity, 32), 0);
  EXPECT_EQ(memcmp(&out.debit, &t.debit_position, sizeof(AccountSnapshot)), 0);
  EXPECT_EQ(memcmp(&out.credit, &t.credit_position, sizeof(AccountSnapshot)), 0);
  EXPECT_EQ(out.phase, uint32_t(PHASE_POSTED));
  EXPECT_EQ(out.status, uint32_t(OK_DUPLICATE));
  EXPECT_EQ(out.seq, 4242);
  EXPECT_EQ(out.timestamp, 99u);
  EXPECT_EQ(out.frame_index, 0u) << "the trailing word is not carried";
  EXPECT_EQ(out.undone, 0);
  // The duplicate field stays 0 although the status is OK_DUPLICATE. After this conversion a
  // repeat shows in the status alone.
  EXPECT_EQ(out.duplicate, 0);
  // Null arguments change nothing.
  TransferResult untouched;
  memset(&untouched, 0x22, sizeof(untouched));
  ledger_transfer_result_from_tiered(nullptr, &untouched);
  // A null source leaves the output as it was, here still 0x22 in every byte. The request helpers
  // below act differently and zero it.
  EXPECT_EQ(untouched.status, 0x22222222u);
  ledger_transfer_result_from_tiered(&t, nullptr);
}

// len is stored as given and may disagree with the text, which lets a test pass an overlong
// length. The copy itself stops at 36 bytes.
TieredTransferRequest tiered(const std::string& txn, uint8_t len) {
  TieredTransferRequest r;
  memset(&r, 0, sizeof(r));
  memcpy(r.txn_id, txn.data(), txn.size() > 36 ? 36 : txn.size());
  r.txn_id_len = len;
  r.flags = 0x01;
  r.source_id = 3;
  r.ledger_id = 4;
  r.currency_id = 978;
  r.amount = 1500;
  // Non-zero on purpose: the legs must come out with reason 0, which would prove nothing if the
  // source were 0 as well.
  r.reason = 0xFFFF0001u;
  memset(r.debit_position_account_id, 1, 16);
  memset(r.credit_position_account_id, 2, 16);
  memset(r.debit_settlement_account_id, 3, 16);
  memset(r.credit_settlement_account_id, 4, 16);
  return r;
}

TEST(TieredRequestHelpers, PositionAndSettlementLegsOfATieredRequest) {
  TieredTransferRequest t = tiered(std::string(36, 'q'), 40);  // the length byte says 40: cut to 36
  TransferRequest p, s;
  // Prefilled with 0x77, so the zero checks below show that the helper cleared the struct and did
  // not merely find it clean.
  memset(&p, 0x77, sizeof(p));
  memset(&s, 0x77, sizeof(s));
  ledger_fill_position_req_from_tiered(&t, &p);
  ledger_fill_settlement_req_from_tiered(&t, &s);
  for (const TransferRequest* r : {&p, &s}) {
    EXPECT_EQ(r->txn_id_len, 36);
    // std::string reads up to the first zero byte, so equality also shows that a terminator
    // follows the 36 characters in place of the 0x77 fill.
    EXPECT_EQ(std::string(r->txn_id), std::string(36, 'q'));
    EXPECT_EQ(r->source_id, 3u);
    EXPECT_EQ(r->ledger_id, 4u);
    EXPECT_EQ(r->currency_id, 978u);
    EXPECT_EQ(r->amount, 1500u);
    // The source request carries just 0x01; the helper adds the tiered flag to both legs.
    EXPECT_EQ(r->flags, 0x01 | TRANSFER_FLAG_TIERED);
    EXPECT_EQ(r->reason, 0u) << "everything else is zeroed";
    EXPECT_EQ(r->reservation, 0u);
  }
  // The position leg has to carry accounts 1 and 2 and the settlement leg 3 and 4. Looking at byte
  // 0 in one account and byte 15 in the other covers both ends of the 16-byte copies.
  EXPECT_EQ(p.debit_account_id[0], 1);
  EXPECT_EQ(p.credit_account_id[15], 2);
  EXPECT_EQ(s.debit_account_id[0], 3);
  EXPECT_EQ(s.credit_account_id[15], 4);
  // A null request zeroes the output; a null output is ignored.
  ledger_fill_position_req_from_tiered(nullptr, &p);
  TransferRequest zero{};
  EXPECT_EQ(memcmp(&p, &zero, sizeof(p)), 0);
  ledger_fill_settlement_req_from_tiered(&t, nullptr);
}

// A hold whose four accounts are filled with 1, 2, 3 and 4, the last two being the settlement
// side, so a swapped leg is visible in any byte.
PendingCacheEntry hold(uint8_t flags, uint8_t legs, int64_t second_amount) {
  PendingCacheEntry e{};
  memset(e.debit_account, 1, 16);
  memset(e.credit_account, 2, 16);
  memset(e.second_debit_account, 3, 16);
  memset(e.second_credit_account, 4, 16);
  e.source_id = 8;
  e.ledger_id = 9;
  e.currency_id = 840;
  e.amount = 600;
  e.second_amount = second_amount;
  e.flags = flags;
  e.leg_count = legs;
  e.txn_id_len = 200;  // cut to 36
  memset(e.txn_id, 'h', 36);
  return e;
}

TEST(TieredRequestHelpers, WhichHoldsAreTiered) {
  // A hold counts as tiered when it has the flag, two legs and at least one settlement account
  // that is not all zero. The cases below take these away one at a time, and null answers 0.
  PendingCacheEntry e = hold(TRANSFER_FLAG_TIERED, 2, 0);
  EXPECT_EQ(ledger_pc_entry_is_tiered(&e), 1);
  EXPECT_EQ(ledger_pc_entry_is_tiered(nullptr), 0);
  PendingCacheEntry one_leg = hold(TRANSFER_FLAG_TIERED, 1, 0);
  EXPECT_EQ(ledger_pc_entry_is_tiered(&one_leg), 0);
  PendingCacheEntry plain = hold(0, 2, 0);
  EXPECT_EQ(ledger_pc_entry_is_tiered(&plain), 0);
  PendingCacheEntry no_settlement = hold(TRANSFER_FLAG_TIERED, 2, 0);
  memset(no_settlement.second_debit_account, 0, 16);
  EXPECT_EQ(ledger_pc_entry_is_tiered(&no_settlement), 1) << "the settlement credit alone is enough";
  // This builds on the step before: the settlement debit is already zero, so clearing the credit
  // removes the last settlement account.
  memset(no_settlement.second_credit_account, 0, 16);
  EXPECT_EQ(ledger_pc_entry_is_tiered(&no_settlement), 0);
}

TEST(TieredRequestHelpers, BothLegsOfAnOpenTieredHold) {
  for (int64_t second : {int64_t(0), int64_t(250)}) {
    SCOPED_TRACE(second);
    // The extra 0x01 shows that the hold's other flags pass to both legs along with the tiered
    // one.
    PendingCacheEntry e = hold(TRANSFER_FLAG_TIERED | 0x01, 2, second);
    TransferRequest p, s;
    memset(&p, 0x77, sizeof(p));
    memset(&s, 0x77, sizeof(s));
    ledger_fill_tiered_reqs_from_pc_entry(&e, &p, &s);
    EXPECT_EQ(p.amount, 600u);
    // With 0 both legs carry 600; with 250 the settlement leg carries 250 while the position leg
    // stays at 600.
    EXPECT_EQ(s.amount, second == 0 ? 600u : 250u) << "a settlement amount of 0 carries the main amount";
    for (const TransferRequest* r : {&p, &s}) {
      EXPECT_EQ(r->txn_id_len, 36);
      EXPECT_EQ(std::string(r->txn_id), std::string(36, 'h'));
      EXPECT_EQ(r->flags, TRANSFER_FLAG_TIERED | 0x01);
      EXPECT_EQ(r->source_id, 8u);
      EXPECT_EQ(r->ledger_id, 9u);
      EXPECT_EQ(r->currency_id, 840u);
      EXPECT_EQ(r->reservation, 0u);
    }
    EXPECT_EQ(p.debit_account_id[0], 1);
    EXPECT_EQ(p.credit_account_id[0], 2);
    EXPECT_EQ(s.debit_account_id[0], 3);
    EXPECT_EQ(s.credit_account_id[0], 4);
  }
  // Missing pieces: the outputs given are zeroed and nothing else happens.
  PendingCacheEntry e = hold(TRANSFER_FLAG_TIERED, 2, 0);
  TransferRequest p, s, zero{};
  memset(&p, 0x77, sizeof(p));
  memset(&s, 0x77, sizeof(s));
  ledger_fill_tiered_reqs_from_pc_entry(nullptr, &p, &s);
  EXPECT_EQ(memcmp(&p, &zero, sizeof(p)), 0);
  EXPECT_EQ(memcmp(&s, &zero, sizeof(s)), 0);
  memset(&p, 0x77, sizeof(p));
  // The entry is valid here and still the position leg is zeroed instead of filled. A caller that
  // needs one leg must pass both outputs.
  ledger_fill_tiered_reqs_from_pc_entry(&e, &p, nullptr);
  EXPECT_EQ(memcmp(&p, &zero, sizeof(p)), 0);
  memset(&s, 0x77, sizeof(s));
  ledger_fill_tiered_reqs_from_pc_entry(&e, nullptr, &s);
  EXPECT_EQ(memcmp(&s, &zero, sizeof(s)), 0);
}

}  // namespace
