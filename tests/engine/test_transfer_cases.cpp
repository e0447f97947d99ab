// The plain transfer outcomes, one table: each case runs on a fresh engine with accounts 1 and 2 and checks the
// item's status, its result and both balances, and whether a WAL frame was written.
#include <functional>

#include "transfer_test_support.h"

using namespace xfertest;

namespace {

// Outcomes are checked from several sides: the status and result handed back, the net balances,
// and the frames in the WAL. The table test runs a case's setup, takes balances and frame count as
// a baseline, posts once, and posts the same request again if the first answer was written to the
// log. That is the dividing line for retries: a recorded answer, even a refusal, comes back
// unchanged, while an unrecorded one is evaluated anew. The remaining tests apply this to
// self-transfers and batches, and cover refusals that must leave no frame.
struct TransferCase {
  const char* name;
  std::function<void(TransferEngine&)> setup;  // after accounts 1 and 2 exist
  TransferRequest request;
  uint32_t status;
  // Phase 0 goes with the malformed txn ids, which are refused without a frame; refusals that are
  // recorded end as PHASE_VOIDED.
  uint32_t phase;
  // A change since setup rather than an absolute balance, and of account 1 even when the case
  // debits another account. In high_limit account 1 pays account 4, and the 0 shows that the debit
  // is not kept when the credit side refuses.
  int64_t debit_net;   // account 1 after
  int64_t credit_net;  // account 2 after
  bool frame_written;
};

// Registers the one ledger, currency and source the normal requests use, so each strict case has a
// single unknown: ledger 7, source 5 or currency 978. A failed ASSERT here returns from this
// helper only, not from the test that called it.
void strict_registries(TransferEngine& f) {
  f.e()->config.registry_strict = true;
  LedgerRecord l = regtest::ledger(LEDGER, CURRENCY);
  uint32_t out = 0;
  ASSERT_EQ(ledger_directory_create_exact(&f.e()->ledgers, &l, &out), OK);
  CurrencyRecord c = regtest::currency(CURRENCY, "USD", 2);
  ASSERT_EQ(currency_directory_create_exact(&f.e()->currencies, &c, &out), OK);
  SourceRecord s = regtest::source(1, "BANKA");
  ASSERT_EQ(source_directory_create_exact(&f.e()->sources, &s, &out), OK);
}

// An empty std::function would throw when called, so cases without setup need a callable that does
// nothing.
void nothing(TransferEngine&) {}

}  // namespace

TEST(TransferCases, EachOutcomeWithResultAndBothBalances) {
  const TransferCase cases[] = {
      {"posted", nothing, req("t-posted", 1, 2, 100), OK, PHASE_POSTED, -100, 100, true},
      {"low_limit", [](TransferEngine& f) { f.account(3, -50); }, req("t-low", 3, 2, 100), ERR_LIMIT, PHASE_VOIDED, 0,
       0, true},
      {"high_limit", [](TransferEngine& f) { f.account(4, INT64_MIN / 2, 50); }, req("t-high", 1, 4, 100), ERR_LIMIT,
       PHASE_VOIDED, 0, 0, true},
      {"unknown_account", nothing, req("t-unknown", 1, 99, 100), ERR_NOT_FOUND, PHASE_VOIDED, 0, 0, true},
      {"unknown_ledger", strict_registries, req("t-ledger", 1, 2, 100, 7, CURRENCY, 1), ERR_UNKNOWN_LEDGER,
       PHASE_VOIDED, 0, 0, true},
      {"unknown_source", strict_registries, req("t-source", 1, 2, 100, LEDGER, CURRENCY, 5), ERR_SOURCE_UNKNOWN,
       PHASE_VOIDED, 0, 0, true},
      {"unknown_currency", strict_registries, req("t-currency", 1, 2, 100, LEDGER, 978, 1), ERR_UNKNOWN_CURRENCY,
       PHASE_VOIDED, 0, 0, true},
      {"currency_mismatch", nothing, req("t-mismatch", 1, 2, 100, LEDGER, 978), ERR_CURRENCY_MISMATCH, PHASE_VOIDED, 0,
       0, true},
      {"amount_zero", nothing, req("t-zero", 1, 2, 0), ERR_LIMIT, PHASE_VOIDED, 0, 0, true},
      {"amount_above_i64", nothing, req("t-huge", 1, 2, uint64_t(1) << 63), ERR_LIMIT, PHASE_VOIDED, 0, 0, true},
      {"debits_posted_overflow",
       [](TransferEngine& f) {
         // The limits are as wide as int64_t allows. The fill brings the debits of 5 and the
         // credits of 6 to INT64_MAX, so a single unit more would pass it on either side. The fill
         // runs before the baseline is taken, which keeps its own frame and balances out of the
         // comparison.
         f.account(5, INT64_MIN, INT64_MAX);
         f.account(6, INT64_MIN, INT64_MAX);
         ASSERT_EQ(post(f.e(), req("fill", 5, 6, uint64_t(INT64_MAX))).status, OK);
       },
       req("t-overflow", 5, 6, 1), ERR_LIMIT, PHASE_VOIDED, 0, 0, true},
      {"debit_equals_credit", nothing, req("t-self", 1, 1, 100), OK, PHASE_POSTED, 0, 0, true},
      {"txn_id_37_bytes", nothing, req(std::string(37, 'x'), 1, 2, 100), ERR_INVALID_TXN_ID, 0, 0, 0, false},
      {"txn_id_with_space", nothing, req("bad id", 1, 2, 100), ERR_INVALID_TXN_ID, 0, 0, 0, false},
      {"debit_inactive", [](TransferEngine& f) { f.account(7, INT64_MIN / 2, INT64_MAX / 2, ACCOUNT_FLAG_INACTIVE); },
       req("t-inactive", 7, 2, 100), ERR_DEBIT_ACCOUNT_INACTIVE, PHASE_VOIDED, 0, 0, true},
  };
  for (const TransferCase& c : cases) {
    SCOPED_TRACE(c.name);
    TransferEngine f;
    f.account(1);
    f.account(2);
    c.setup(f);
    // Taken after setup, because a setup may post transfers of its own.
    uint64_t frames_before = f.frames();
    int64_t net1 = f.net(1), net2 = f.net(2);
    Posted p = post(f.e(), c.request);
    EXPECT_EQ(p.status, c.status);
    EXPECT_EQ(p.result.status, c.status);
    EXPECT_EQ(p.result.phase, c.phase);
    EXPECT_EQ(f.net(1) - net1, c.debit_net);
    EXPECT_EQ(f.net(2) - net2, c.credit_net);
    EXPECT_EQ(f.frames() - frames_before, c.frame_written ? 1u : 0u);
    if (c.status == OK) {
      // The log starts empty and each post writes one frame, so the newest seq equals the frame
      // count; it is 1 in both OK cases.
      EXPECT_EQ(uint64_t(p.result.seq), f.frames());
      EXPECT_EQ(p.result.frame_index, 0u);
      EXPECT_EQ(p.result.duplicate, 0);
    }
    // The malformed txn ids stop here, as they have no recorded answer to return.
    if (c.frame_written) {
      // The identity the engine derived is the one the result names, and a retry gets the same answer.
      uint8_t id[32];
      derive_key(id, f.e(), c.request.source_id, c.request.ledger_id, c.request.currency_id, c.request.txn_id,
                 c.request.txn_id_len);
      EXPECT_EQ(memcmp(id, p.result.identity, 32), 0);
      Posted again = post(f.e(), c.request);
      // Only a success changes its code on retry. A refusal repeats the code it had, so for
      // refusals the duplicate flag is what tells a replayed answer from a new one.
      EXPECT_EQ(again.status, c.status == OK ? uint32_t(OK_DUPLICATE) : c.status);
      EXPECT_EQ(again.result.phase, c.phase);
      EXPECT_EQ(again.result.seq, p.result.seq);
      EXPECT_EQ(again.result.duplicate, 1);
      EXPECT_EQ(f.net(1) - net1, c.debit_net);
      EXPECT_EQ(f.net(2) - net2, c.credit_net);
      EXPECT_EQ(f.frames() - frames_before, 1u) << "a retry writes nothing";
    }
  }
}

// Debit and credit fall on the same record, and both totals rise to 40 in one change of that
// record, not one change per side.
TEST(TransferCases, SelfTransferRaisesTheRecordSeqOnce) {
  TransferEngine f;
  f.account(1);
  AccountRecord initial = f.record(1);
  uint64_t before = acct_get_u64(&initial, AccountRecord::RECORD_SEQ);
  Posted p = post(f.e(), req("self", 1, 1, 40));
  ASSERT_EQ(p.status, OK);
  AccountRecord after = f.record(1);
  EXPECT_EQ(acct_get_u64(&after, AccountRecord::RECORD_SEQ), before + 1);
  EXPECT_EQ(acct_get_u64(&after, AccountRecord::DEBITS_POSTED), 40u);
  EXPECT_EQ(acct_get_u64(&after, AccountRecord::CREDITS_POSTED), 40u);
  // The account_word in the result matches the record seq after the item, so a caller can see it
  // without a separate read.
  EXPECT_EQ(p.result.debit.account_word, before + 1);
}

TEST(TransferCases, DuplicateWithinOneBatchIsRefusedAndWrittenOnce) {
  TransferEngine f;
  f.account(1);
  f.account(2);
  // The first and third items are identical, and the middle one moves money the other way, so a
  // double posting would show in the balances: -10 + 3 gives -7, while posting "same" twice would
  // give -17.
  TransferRequest batch[3] = {req("same", 1, 2, 10), req("other", 2, 1, 3), req("same", 1, 2, 10)};
  TransferResult results[3];
  uint32_t statuses[3];
  LedgerStatus st = engine_transfer_batch(f.e(), batch, 3, results, statuses);
  // One refused item sets the status of the whole call, yet the other two are posted. A batch is
  // not all or nothing, so callers must look at the item statuses.
  EXPECT_EQ(st, uint32_t(ERR_WRONG_PHASE));
  EXPECT_EQ(statuses[0], OK);
  EXPECT_EQ(statuses[1], OK);
  EXPECT_EQ(statuses[2], uint32_t(ERR_WRONG_PHASE));
  // The third item meets the first while that is still in flight, so it gets a phase that is not
  // final instead of the OK_DUPLICATE a later retry would get.
  EXPECT_EQ(results[2].phase, PHASE_COMMITTING);
  EXPECT_EQ(memcmp(results[0].identity, results[2].identity, 32), 0);
  EXPECT_EQ(results[0].frame_index, 0u);
  EXPECT_EQ(results[1].frame_index, 1u);
  EXPECT_EQ(f.net(1), -7);
  EXPECT_EQ(f.net(2), 7);
  std::vector<WalRecordSeen> seen = wal_records(f.w());
  // The refused copy takes no place in the frame: three items, two records.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].kind, TRANSFER_FRAME_KIND_BATCH);
  EXPECT_EQ(memcmp(seen[0].record.transfer_id, results[0].identity, 32), 0);
}

TEST(TransferCases, RetryOfAnEarlierBatchAnswersTheFirstOutcomes) {
  TransferEngine f;
  f.account(1);
  f.account(2);
  f.account(3, -5);  // refuses debits beyond 5
  TransferRequest batch[3] = {req("a", 1, 2, 10), req("b", 3, 2, 50), req("c", 2, 1, 4)};
  TransferResult first[3];
  uint32_t first_st[3];
  EXPECT_EQ(engine_transfer_batch(f.e(), batch, 3, first, first_st), uint32_t(ERR_LIMIT));
  EXPECT_EQ(first_st[0], OK);
  EXPECT_EQ(first_st[1], uint32_t(ERR_LIMIT));
  EXPECT_EQ(first_st[2], OK);
  uint64_t frames = f.frames();
  TransferResult again[3];
  uint32_t again_st[3];
  // The retry's first item answers OK_DUPLICATE, but the call still returns ERR_LIMIT, so a
  // duplicate does not count as a failure of the batch.
  EXPECT_EQ(engine_transfer_batch(f.e(), batch, 3, again, again_st), uint32_t(ERR_LIMIT));
  EXPECT_EQ(again_st[0], uint32_t(OK_DUPLICATE));
  EXPECT_EQ(again_st[1], uint32_t(ERR_LIMIT));
  EXPECT_EQ(again_st[2], uint32_t(OK_DUPLICATE));
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(memcmp(again[i].identity, first[i].identity, 32), 0);
    EXPECT_EQ(again[i].seq, first[i].seq);
    // Positions must survive as well as seqs, since all three items share one frame and only the
    // index tells them apart.
    EXPECT_EQ(again[i].frame_index, first[i].frame_index) << i;
    EXPECT_EQ(again[i].phase, first[i].phase);
  }
  EXPECT_EQ(first[1].frame_index, 1u) << "the refusal holds its own position in the frame";
  EXPECT_EQ(f.frames(), frames);
  // Only a and c move money: -10 + 4 leaves -6 on account 1, and the refused b leaves account 3 at
  // 0.
  EXPECT_EQ(f.net(1), -6);
  EXPECT_EQ(f.net(2), 6);
  EXPECT_EQ(f.net(3), 0);
}

TEST(TransferCases, RetryableRefusalIsNotRecorded) {
  TransferEngine f;
  f.account(1);
  f.account(2);
  // Red compaction pressure closes admission for new identities with a retryable ERR_CAPACITY.
  f.e()->write.admission.compaction_level.store(2);
  Posted p = post(f.e(), req("later", 1, 2, 10));
  EXPECT_EQ(p.status, uint32_t(ERR_CAPACITY));
  EXPECT_EQ(f.frames(), 0u);
  f.e()->write.admission.compaction_level.store(0);
  // Reuses the same txn id on purpose. Had the ERR_CAPACITY been recorded, this post would get it
  // back instead of OK.
  Posted q = post(f.e(), req("later", 1, 2, 10));
  EXPECT_EQ(q.status, OK) << "evaluated afresh";
  EXPECT_EQ(f.net(2), 10);
}

TEST(TransferCases, ArgumentErrorsAnswerEveryItem) {
  TransferEngine f;
  // More items than one call accepts. They all carry the same txn id, but the size is refused
  // before duplicates matter, and the statuses start at 0 so that each ERR_CONFIG must have been
  // written by the call.
  std::vector<TransferRequest> many(1025, req("x", 1, 2, 1));
  std::vector<uint32_t> st(1025, 0);
  std::vector<TransferResult> res(1025);
  EXPECT_EQ(engine_transfer_batch(f.e(), many.data(), 1025, res.data(), st.data()), uint32_t(ERR_CONFIG));
  for (uint32_t i = 0; i < 1025; i++)
    ASSERT_EQ(st[i], uint32_t(ERR_CONFIG)) << i;
  EXPECT_EQ(engine_transfer_batch(f.e(), many.data(), 0, nullptr, nullptr), OK);
  // A null engine is refused even for an empty batch, which is otherwise OK with null outputs.
  EXPECT_EQ(engine_transfer_batch(nullptr, many.data(), 0, nullptr, nullptr), uint32_t(ERR_CONFIG));
  TransferResult r{};
  EXPECT_EQ(engine_transfer(f.e(), nullptr, &r), uint32_t(ERR_CONFIG));
}

TEST(TransferCases, HaltedOrClosedEngineRefusesWithoutWriting) {
  TransferEngine f;
  f.account(1);
  f.account(2);
  f.e()->wal_opened.store(0);
  EXPECT_EQ(post(f.e(), req("w", 1, 2, 1)).status, uint32_t(ERR_DISK_WRITE));
  // The closed WAL is tried first and restored before the halt, so the second refusal can only
  // come from the halt. It returns the very code given to ledger_halt.
  f.e()->wal_opened.store(1);
  ledger_halt(f.e(), ERR_CORRUPTION, "test halt");
  EXPECT_EQ(post(f.e(), req("w", 1, 2, 1)).status, uint32_t(ERR_CORRUPTION));
  EXPECT_EQ(f.frames(), 0u);
  // Read through the fixture, because engine_get_balance refuses on a halted engine too, as the
  // last check shows.
  AccountRecord credit = f.record(2);
  EXPECT_EQ(acct_get_u64(&credit, AccountRecord::CREDITS_POSTED), 0u);
  AccountSnapshot snap{};
  AccountKey key = enginetest::key_of(2, LEDGER, CURRENCY);
  EXPECT_EQ(engine_get_balance(f.e(), &snap, &key), uint32_t(ERR_CORRUPTION));
}

