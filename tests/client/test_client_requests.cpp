// The client library's money-moving calls against a real node on loopback: transfers, reservations, commits and
// rollbacks by id and key, tiered forms, recorded rejections, every batch form including the pipelined transfer
// batch, and arguments refused before anything is sent.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "client_node_support.h"
#include "foundation/ledger_status.h"

namespace {

using namespace clienttest;

// The text is copied into a std::string, so EXPECT_EQ compares contents rather than pointers, and
// the copy stays valid when a later call on the handle changes its error text.
std::string error_of(KavrinClientHandle* h) { return kavrin_client_last_error(h); }

// Plain transfers use accounts 1 and 2 while reservations use 3 and 4, so the running total
// checked for the reservations starts at zero and is not disturbed by the 150 moved first.
TEST(ClientRequests, TransfersReservationsCommitsAndRollbacksByIdAndByKey) {
  SeededNode n;
  KavrinClientHandle* h = n.h();
  KavrinTransfer t = transfer_of("t-1", 1, 2, 150);
  KavrinTransferResult r;
  ASSERT_EQ(kavrin_transfer(h, &t, &r), 0) << error_of(h);
  EXPECT_EQ(r.status, OK);
  // These fields are the accounts' posted totals after the transfer, not its amount. They equal
  // 150 and -150 here because this is the first movement on accounts 1 and 2.
  EXPECT_EQ(r.credit_posted, 150);
  EXPECT_EQ(r.debit_posted, -150);
  EXPECT_EQ(id_bytes(r.transfer_id), derived_id("t-1"));  // the library's id is the server's
  KavrinTransferResult again;
  ASSERT_EQ(kavrin_transfer(h, &t, &again), 0) << error_of(h);  // a retry is answered, nothing moves twice
  EXPECT_EQ(again.status, OK_DUPLICATE);
  // An equal batch_seq shows that the retry was answered with the position of the first transfer
  // instead of getting a new one.
  EXPECT_EQ(again.batch_seq, r.batch_seq);

  // A reservation committed by its id, one rolled back by its id, and one of each by key.
  struct Case {
    // The transaction id names the reservation and is also the last part of its key, so each case
    // needs its own; a repeated one would be answered as a duplicate.
    const char* txn;
    bool by_key;
    bool commit;
  } cases[] = {{"r-1", false, true}, {"r-2", false, false}, {"r-3", true, true}, {"r-4", true, false}};
  // Running total of what the loop has committed to account 4, compared with the total the server
  // reports after every step.
  int64_t committed = 0;
  for (const Case& c : cases) {
    KavrinTransfer hold = transfer_of(c.txn, 3, 4, 10);
    KavrinTransferResult held;
    // This has to be an ASSERT: the commit or rollback by id below reads held.transfer_id, which
    // means nothing if the reservation failed.
    ASSERT_EQ(kavrin_reserve(h, &hold, &held), 0) << c.txn << ": " << error_of(h);
    EXPECT_EQ(held.status, OK) << c.txn;
    EXPECT_EQ(id_bytes(held.transfer_id), derived_id(c.txn));
    KavrinTransferResult done;
    int rc;
    // The id path hands back the id that the reservation returned, while the key path passes only
    // source, ledger, currency and transaction id. Both must reach the same reservation, which the
    // check of done.transfer_id against derived_id confirms.
    if (c.by_key) {
      rc = c.commit ? kavrin_commit_by_key(h, SOURCE, LEDGER, CURRENCY, c.txn, &done)
                    : kavrin_rollback_by_key(h, SOURCE, LEDGER, CURRENCY, c.txn, &done);
    } else {
      rc = c.commit ? kavrin_commit(h, held.transfer_id, &done) : kavrin_rollback(h, held.transfer_id, &done);
    }
    ASSERT_EQ(rc, 0) << c.txn << ": " << error_of(h);
    EXPECT_EQ(done.status, OK) << c.txn;
    EXPECT_EQ(id_bytes(done.transfer_id), derived_id(c.txn));
    if (c.commit) committed += 10;
    // A rollback reports the unchanged total. The four cases give 10 after r-1, 10 after r-2, 20
    // after r-3 and 20 after r-4.
    EXPECT_EQ(done.credit_posted, committed) << c.txn;
  }
  KavrinBalance b;
  ASSERT_EQ(kavrin_get_balance(h, &b, key_of(4)), 0) << error_of(h);
  EXPECT_EQ(b.credits_posted, 20);
  // Zero pending means that all four holds were released, the rolled back ones as well as the
  // committed ones.
  EXPECT_EQ(b.credits_pending, 0);

  // A commit of a reservation that was rolled back is refused with the item's status; the result is still given.
  KavrinTransferResult refused;
  // The filler makes an unwritten result visible: without it, leftover stack bytes could be
  // mistaken for a status the library filled in on the failure path.
  memset(&refused, 0xEE, sizeof(refused));
  EXPECT_EQ(kavrin_commit_by_key(h, SOURCE, LEDGER, CURRENCY, "r-2", &refused), -1);
  int32_t status = kavrin_client_last_status(h);
  // Refusals made by the library itself leave -1 here, so a value above 1 shows that the answer
  // came from the server.
  EXPECT_GT(status, 1);
  EXPECT_EQ(refused.status, status);
  EXPECT_EQ(error_of(h), "server error " + std::to_string(status) + ": " + kavrin_status_name(status));
  EXPECT_EQ(kavrin_ping(h), 0) << error_of(h);  // the connection goes on serving
  // The result pointer of single-item calls may be null.
  KavrinTransfer plain = transfer_of("t-null-result", 1, 2, 1);
  EXPECT_EQ(kavrin_transfer(h, &plain, nullptr), 0) << error_of(h);
}

// The same four endings as for plain reservations, but in TIERED_LEDGER. The ledger is part of the
// derived id, so the by-key calls and derived_id must name that ledger or they would point at a
// different transfer.
TEST(ClientRequests, TieredTransfersReservationsCommitsAndRollbacks) {
  SeededNode n;
  KavrinClientHandle* h = n.h();
  KavrinTieredTransfer t = tiered_of("tt-1", 100);
  KavrinTieredResult r;
  ASSERT_EQ(kavrin_tiered_transfer(h, &t, &r), 0) << error_of(h);
  EXPECT_EQ(r.status, OK);
  EXPECT_EQ(id_bytes(r.transfer_id), derived_id("tt-1", TIERED_LEDGER));
  struct Case {
    const char* txn;
    bool by_key;
    bool commit;
  } cases[] = {{"th-1", false, true}, {"th-2", false, false}, {"th-3", true, true}, {"th-4", true, false}};
  for (const Case& c : cases) {
    // Each hold is 7 against the 100 of the plain tiered transfer, so a hold that was wrongly
    // posted or lost shows up in the final sum.
    KavrinTieredTransfer hold = tiered_of(c.txn, 7);
    KavrinTieredResult held;
    ASSERT_EQ(kavrin_tiered_reserve(h, &hold, &held), 0) << c.txn << ": " << error_of(h);
    EXPECT_EQ(held.status, OK) << c.txn;
    KavrinTieredResult done;
    int rc;
    if (c.by_key) {
      rc = c.commit ? kavrin_tiered_commit_by_key(h, SOURCE, TIERED_LEDGER, CURRENCY, c.txn, &done)
                    : kavrin_tiered_rollback_by_key(h, SOURCE, TIERED_LEDGER, CURRENCY, c.txn, &done);
    } else {
      rc = c.commit ? kavrin_tiered_commit(h, held.transfer_id, &done)
                    : kavrin_tiered_rollback(h, held.transfer_id, &done);
    }
    ASSERT_EQ(rc, 0) << c.txn << ": " << error_of(h);
    EXPECT_EQ(done.status, OK) << c.txn;
    EXPECT_EQ(id_bytes(done.transfer_id), derived_id(c.txn, TIERED_LEDGER)) << c.txn;
  }
  KavrinBalance b;
  ASSERT_EQ(kavrin_get_balance(h, &b, key_of(CREDIT_POSITION, TIERED_LEDGER)), 0) << error_of(h);
  // The sum is 114. The holds th-1 and th-3 add 7 each, while th-2 and th-4 were rolled back and
  // add nothing.
  EXPECT_EQ(b.credits_posted, 100 + 7 + 7);  // the plain transfer and the two commits
  EXPECT_EQ(b.credits_pending, 0);
  // An unknown reservation: refused with the item's status.
  EXPECT_EQ(kavrin_tiered_commit_by_key(h, SOURCE, TIERED_LEDGER, CURRENCY, "th-none", nullptr), -1);
  // The call above passed a null result, so the handle is the one place where the item's status
  // can still be read.
  EXPECT_GT(kavrin_client_last_status(h), 1);
}

TEST(ClientRequests, RecordedRejectionsAreAcceptedOnceAndRepeatedAsDuplicates) {
  SeededNode n;
  KavrinClientHandle* h = n.h();
  KavrinReject reject;
  // Zeroing comes before the assignments so that members not set below are sent as zero and not as
  // stack garbage.
  memset(&reject, 0, sizeof(reject));
  reject.source_id = 7;
  reject.ledger_id = LEDGER;
  reject.currency = CURRENCY;
  reject.txn_id = "rej-1";
  reject.amount = 500;
  reject.debit_account_id = account_id(1);
  reject.credit_account_id = account_id(2);
  reject.reason_code = 42;
  KavrinTransferResult r;
  ASSERT_EQ(kavrin_reject(h, &reject, &r), 0) << error_of(h);
  // The call returns 0 although the status is an error code: recording a rejection is what was
  // asked for, so this status means success. A refused commit, in contrast, makes the call return
  // -1.
  EXPECT_EQ(r.status, ERR_UPSTREAM_REJECTED);
  uint8_t id[KAVRIN_TRANSFER_ID_BYTES];
  // The expected id is built from the same source, ledger, currency and transaction id that the
  // payload carries, with no help from the server.
  ASSERT_EQ(kavrin_derive_transfer_id(7, LEDGER, CURRENCY, "rej-1", id), 0);
  EXPECT_EQ(id_bytes(r.transfer_id), id_bytes(id));
  ASSERT_EQ(kavrin_reject(h, &reject, &r), 0) << error_of(h);  // repeated: answered again, recorded once
  // Either status is accepted for the repeat. That it added no second row is shown by the count of
  // three further down.
  EXPECT_TRUE(r.status == ERR_UPSTREAM_REJECTED || r.status == OK_DUPLICATE) << r.status;
  // By key: ledger 0 is sent as ledger 1, and the row is recorded under ledger 1.
  ASSERT_EQ(kavrin_reject_by_key(h, 7, CURRENCY, "rej-2", 25, 0, 3, 0, &r), 0) << error_of(h);
  EXPECT_EQ(r.status, ERR_UPSTREAM_REJECTED);
  // The id is derived with ledger 1 although the call passed 0, so a match proves the substitution
  // took place before the id was formed.
  ASSERT_EQ(kavrin_derive_transfer_id(7, 1, CURRENCY, "rej-2", id), 0);
  EXPECT_EQ(id_bytes(r.transfer_id), id_bytes(id));
  ASSERT_EQ(kavrin_reject_by_key_ex(h, 7, CURRENCY, "rej-3", 30, LEDGER, account_id(3), account_id(4), 5, 0, &r), 0)
      << error_of(h);
  EXPECT_EQ(r.status, ERR_UPSTREAM_REJECTED);
  // The three are listed as rejected, with their reason codes and ledger 1; no money moved.
  std::vector<KavrinTxnRecord> rows(KAVRIN_LIST_LIMIT_MAX);
  uint32_t count = 0;
  ASSERT_EQ(kavrin_list_rejected(h, 0, 0, rows.data(), &count), 0) << error_of(h);
  // Four calls were made but rej-1 was sent twice, leaving rej-1, rej-2 and rej-3. This is an
  // ASSERT because the rows are indexed next.
  ASSERT_EQ(count, 3u);
  EXPECT_STREQ(rows[0].txn_id, "rej-1");
  EXPECT_EQ(rows[0].reason_code, 42u);
  EXPECT_EQ(rows[1].ledger, 1u);
  // The extended form takes both account ids. Finding account 3 in the row shows that they are
  // stored with the rejection.
  EXPECT_EQ(rows[2].debit_account_id.low, account_id(3).low);
  KavrinBalance b;
  ASSERT_EQ(kavrin_get_balance(h, &b, key_of(2)), 0) << error_of(h);
  // Account 2 was the credit side of rej-1 with an amount of 500, so any posting of a rejection
  // would show here.
  EXPECT_EQ(b.credits_posted, 0);
  // A plain transfer carrying the rejection flag is accepted with ERR_UPSTREAM_REJECTED.
  KavrinTransfer flagged = transfer_of("rej-4", 1, 2, 9);
  flagged.flags = KAVRIN_TRANSFER_FLAG_REJECTED;
  ASSERT_EQ(kavrin_transfer(h, &flagged, &r), 0) << error_of(h);
  EXPECT_EQ(r.status, ERR_UPSTREAM_REJECTED);
}

// Every refusal below is found by the library: the server's request counter does not move.
TEST(ClientRequests, BadArgumentsAreRefusedBeforeAnythingIsSent) {
  SeededNode n;
  KavrinClientHandle* h = n.h();
  KavrinTransfer ok = transfer_of("ok", 1, 2, 1);
  KavrinTransfer no_txn = transfer_of("", 1, 2, 1);
  KavrinTransfer long_txn = transfer_of("x", 1, 2, 1);
  memset(long_txn.txn_id, 'a', sizeof(long_txn.txn_id));  // no NUL within the field
  KavrinTieredTransfer tiered_long = tiered_of("x", 1);
  memset(tiered_long.txn_id, 'b', sizeof(tiered_long.txn_id));
  std::vector<KavrinTransfer> batch(1025, ok);
  std::vector<KavrinTransferResult> results(1025);
  std::vector<KavrinTieredResult> tiered_results(2);
  std::vector<uint8_t> ids(1025 * 32, 1);
  // One valid item followed by one bad one: the whole batch must be refused, so the valid item is
  // not sent either.
  std::vector<KavrinTransfer> one_bad = {ok, long_txn};
  KavrinReject reject;
  memset(&reject, 0, sizeof(reject));
  reject.source_id = 1;
  reject.ledger_id = 1;
  reject.currency = CURRENCY;
  reject.txn_id = "r";
  // With 37 characters there is no NUL within the first 36 bytes, which is the limit the expected
  // text names.
  const std::string long37(37, 'z');
  const std::string txn_limit = "txn_id must be NUL-terminated within 36 bytes";
  KavrinTxnSearch search;
  kavrin_txn_search_defaults(&search);
  // A copy of the valid defaults with a single field spoiled, so the refusal can only be about the
  // space in txn_id.
  KavrinTxnSearch spaced = search;
  snprintf(spaced.txn_id, sizeof(spaced.txn_id), "a b");
  std::vector<KavrinTxnRecord> rows(KAVRIN_LIST_LIMIT_MAX);
  KavrinBalanceRow balance_rows[1];
  uint8_t record[64] = {};
  char version[16];
  uint32_t count = 0;

  struct Case {
    const char* name;
    // The calls capture h by reference, not by value. That lets the same table run a second time
    // against another handle once h is reassigned.
    std::function<int()> call;
    std::string text;
  };
  // Builds a call that takes a fresh copy of the valid payload, spoils one field through mutate
  // and sends it. The copy keeps changes from piling up across cases and across the two runs of
  // the table. mutate itself is captured by value because it is a parameter that is gone when the
  // returned lambda runs; the other captures refer to locals of the test, which outlive the table.
  auto rejecting = [&](auto mutate) {
    return [&, mutate] {
      KavrinReject r = reject;
      mutate(r);
      return kavrin_reject(h, &r, nullptr);
    };
  };
  // Each row breaks one argument and gives the exact error text. Because the table also runs on a
  // handle without a connection, every one of these checks has to come before the library looks at
  // the connection.
  std::vector<Case> cases = {
      {"null transfer", [&] { return kavrin_transfer(h, nullptr, nullptr); }, "transfer is required"},
      {"empty txn_id", [&] { return kavrin_transfer(h, &no_txn, nullptr); }, "txn_id is required"},
      {"txn_id too long", [&] { return kavrin_reserve(h, &long_txn, nullptr); }, txn_limit},
      {"tiered txn_id too long", [&] { return kavrin_tiered_transfer(h, &tiered_long, nullptr); }, txn_limit},
      {"null id", [&] { return kavrin_commit(h, nullptr, nullptr); }, "transfer_id is required"},
      {"tiered null id", [&] { return kavrin_tiered_rollback(h, nullptr, nullptr); }, "transfer_id is required"},
      {"underivable key", [&] { return kavrin_commit_by_key(h, 1, 1, CURRENCY, "a b", nullptr); },
       "failed to derive transfer_id from source/currency/txn_id"},
      {"ledger above the id range",
       [&] { return kavrin_tiered_rollback_by_key(h, 1, 0xFFFFFFF0u, CURRENCY, "k", nullptr); },
       "failed to derive transfer_id from source/currency/txn_id"},
      {"null reject", [&] { return kavrin_reject(h, nullptr, nullptr); }, "reject payload is required"},
      {"reject without txn_id", rejecting([](KavrinReject& r) { r.txn_id = ""; }), "reject.txn_id is required"},
      {"reject without source", rejecting([](KavrinReject& r) { r.source_id = 0; }),
       "reject.source_id is required and must be > 0"},
      {"reject without ledger", rejecting([](KavrinReject& r) { r.ledger_id = 0; }),
       "reject.ledger_id is required and must be > 0"},
      {"reject without currency", rejecting([](KavrinReject& r) { r.currency = 0; }),
       "reject.currency is required and must be > 0"},
      {"reject negative amount", rejecting([](KavrinReject& r) { r.amount = -1; }), "reject.amount must be >= 0"},
      {"reject reserved reason", rejecting([](KavrinReject& r) { r.reason_code = 0xFFFF0000u; }),
       "reject.reason_code 0xFFFF0000-0xFFFFFFFF is reserved for engine-originated declines and cannot be supplied "
       "by a caller"},
      {"reject txn_id of 37 bytes", rejecting([&](KavrinReject& r) { r.txn_id = long37.c_str(); }), txn_limit},
      {"reject_by_key txn_id of 37 bytes",
       [&] { return kavrin_reject_by_key(h, 1, CURRENCY, long37.c_str(), 1, 0, 0, 0, nullptr); }, txn_limit},
      {"reject_by_key_ex txn_id of 37 bytes",
       [&] {
         return kavrin_reject_by_key_ex(h, 1, CURRENCY, long37.c_str(), 1, 1, account_id(1), account_id(2), 0, 0,
                                        nullptr);
       },
       txn_limit},
      {"batch of 0", [&] { return kavrin_reserve_batch(h, batch.data(), 0, results.data()); },
       "invalid batch: count must be 1..1024"},
      {"batch of 1025 ids", [&] { return kavrin_commit_batch(h, ids.data(), 1025, results.data()); },
       "invalid batch: count must be 1..1024"},
      {"batch without results", [&] { return kavrin_tiered_commit_batch(h, ids.data(), 1, nullptr); },
       "invalid batch: count must be 1..1024"},
      {"batch with one bad item", [&] { return kavrin_reserve_batch(h, one_bad.data(), 2, results.data()); },
       txn_limit},
      {"pipelined batch without items", [&] { return kavrin_transfer_batch(h, nullptr, 3, 2, results.data()); },
       "invalid batch arguments"},
      {"pipelined batch of 0", [&] { return kavrin_transfer_batch(h, batch.data(), 0, 2, results.data()); },
       "invalid batch arguments"},
      {"pipelined batch whose first chunk is bad",
       [&] {
         // 1500 items split into chunks of 1024 and 476. The bad item at index 3 lies in the first
         // chunk, so the refusal comes before any frame has gone out; in a later chunk, earlier
         // frames might already have been sent.
         std::vector<KavrinTransfer> items(1500, ok);
         items[3] = long_txn;
         return kavrin_transfer_batch(h, items.data(), items.size(), 4, results.data());
       },
       txn_limit},
      {"version without a buffer", [&] { return kavrin_get_version(h, nullptr, 8); }, "version buffer is required"},
      {"version into 0 bytes", [&] { return kavrin_get_version(h, version, 0); }, "version buffer is required"},
      {"create account without account", [&] { return kavrin_create_account(h, nullptr); }, "account is required"},
      {"get_transaction without id", [&] { return kavrin_get_transaction(h, nullptr, rows.data()); },
       "transfer_id is required"},
      {"get_transaction_by_key bad key",
       [&] { return kavrin_get_transaction_by_key(h, 1, 1, 1, long37.c_str(), rows.data()); },
       "failed to derive transfer_id from source/currency/txn_id"},
      {"search without search", [&] { return kavrin_search_transactions(h, nullptr, rows.data(), &count); },
       "search, out_records and client are required"},
      {"search without rows", [&] { return kavrin_search_transactions(h, &search, nullptr, &count); },
       "search, out_records and client are required"},
      {"search with a space", [&] { return kavrin_search_transactions(h, &spaced, rows.data(), &count); },
       "txn_id must use printable ASCII (no spaces/control chars)"},
      {"account history without events",
       [&] { return kavrin_get_account_history(h, 0, 0, nullptr, &count, key_of(1)); },
       "out_events is required when limit > 0"},
      {"balances without rows", [&] { return kavrin_list_account_balances(h, 1, 0, 1, nullptr, 4, &count); },
       "out_rows is required when cap > 0"},
      {"promote-standby without group", [&] { return kavrin_cluster_promote_standby(h, "", nullptr); },
       "promote-standby: group is required"},
      {"create ledger without record", [&] { return kavrin_create_ledger(h, nullptr, record); },
       "ledger record is required"},
      {"get currency without out", [&] { return kavrin_get_currency(h, CURRENCY, nullptr); },
       "currency out is required"},
      {"list history without rows", [&] { return kavrin_get_history(h, 0, 10, nullptr, &count, key_of(1)); },
       "out_records is required"},
  };
  (void)balance_rows;
  (void)tiered_results;
  // Proves that the connection works before the baseline is taken, so whatever was sent to set it
  // up is not counted against the cases.
  ASSERT_EQ(kavrin_ping(h), 0) << error_of(h);
  uint64_t before = n.node.requests();
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), -1) << c.name;
    EXPECT_EQ(error_of(h), c.text) << c.name;
    // The value -1 marks an error without a server status, which tells a local refusal from one
    // the server answered.
    EXPECT_EQ(kavrin_client_last_status(h), -1) << c.name;
    EXPECT_EQ(n.node.requests(), before) << c.name << " sent a request";
  }
  EXPECT_GE(h->sock, 0);  // nothing dropped the connection
  // The same refusals on a handle that never connected: the argument's text, not "not connected".
  ClientUnderTest offline;
  KavrinClientHandle* saved = h;
  // Reassigning h redirects every call in the table, since the lambdas hold a reference to this
  // variable. The argument checks must therefore give the same texts without a socket.
  h = offline.get();
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), -1) << c.name;
    EXPECT_EQ(error_of(h), c.text) << c.name << " (offline)";
  }
  h = saved;
  // A null handle fails every call without a crash.
  EXPECT_EQ(kavrin_transfer(nullptr, &ok, nullptr), -1);
  // The other arguments are valid here, so the failure is due to the null handle alone. No error
  // text is checked because there is no handle to hold one.
  EXPECT_EQ(kavrin_transfer_batch(nullptr, batch.data(), 1, 0, results.data()), -1);
  EXPECT_EQ(kavrin_get_version(nullptr, version, sizeof(version)), -1);
  EXPECT_EQ(kavrin_search_transactions(nullptr, &search, rows.data(), &count), -1);
  EXPECT_EQ(kavrin_ping(nullptr), -1);
  EXPECT_EQ(n.node.requests(), before);
}

TEST(ClientRequests, BatchFormsAnswerEveryItem) {
  SeededNode n;
  KavrinClientHandle* h = n.h();
  std::vector<KavrinTransfer> items = {transfer_of("b-1", 1, 2, 5), transfer_of("b-2", 1, 3, 6),
                                       transfer_of("b-3", 2, 3, 7)};
  std::vector<KavrinTransferResult> results(3);
  ASSERT_EQ(kavrin_transfer_batch(h, items.data(), items.size(), 0, results.data()), 0) << error_of(h);
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(results[i].status, OK) << i;
    EXPECT_EQ(id_bytes(results[i].transfer_id), derived_id(items[i].txn_id)) << i;
  }
  // A batch with one item the server refuses succeeds; the item carries its status.
  std::vector<KavrinTransfer> holds = {transfer_of("bh-1", 4, 5, 1), transfer_of("bh-2", 4, 5, 2),
                                       transfer_of("bh-3", 4, 404, 3)};
  // The batch call returns 0 even though one item is refused, unlike a single-item call, which
  // returns -1. Callers of batch forms must look at each item's status.
  ASSERT_EQ(kavrin_reserve_batch(h, holds.data(), holds.size(), results.data()), 0) << error_of(h);
  EXPECT_EQ(results[0].status, OK);
  EXPECT_EQ(results[1].status, OK);
  EXPECT_GT(results[2].status, 1);  // no such account
  std::vector<uint8_t> ids(2 * 32);
  // The ids are copied out now because the next calls write their answers into the same results
  // array. They are packed back to back, item i starting at byte 32 * i.
  memcpy(ids.data(), results[0].transfer_id, 32);
  memcpy(ids.data() + 32, results[1].transfer_id, 32);
  ASSERT_EQ(kavrin_commit_batch(h, ids.data(), 1, results.data()), 0) << error_of(h);
  EXPECT_EQ(results[0].status, OK);
  // Starting 32 bytes in with a count of 1 selects the second id alone, so the first hold is
  // committed and the second rolled back.
  ASSERT_EQ(kavrin_rollback_batch(h, ids.data() + 32, 1, results.data()), 0) << error_of(h);
  EXPECT_EQ(results[0].status, OK);
  ASSERT_EQ(kavrin_commit_batch(h, ids.data(), 2, results.data()), 0) << error_of(h);
  EXPECT_EQ(results[0].status, OK_DUPLICATE);  // committed before
  EXPECT_GT(results[1].status, 1);             // rolled back before

  std::vector<KavrinTieredTransfer> tiered = {tiered_of("bt-1", 3), tiered_of("bt-2", 4)};
  std::vector<KavrinTieredResult> tiered_results(2);
  ASSERT_EQ(kavrin_tiered_transfer_batch(h, tiered.data(), 2, tiered_results.data()), 0) << error_of(h);
  EXPECT_EQ(tiered_results[0].status, OK);
  EXPECT_EQ(tiered_results[1].status, OK);
  std::vector<KavrinTieredTransfer> tiered_holds = {tiered_of("bth-1", 1), tiered_of("bth-2", 2)};
  ASSERT_EQ(kavrin_tiered_reserve_batch(h, tiered_holds.data(), 2, tiered_results.data()), 0) << error_of(h);
  std::vector<uint8_t> tiered_ids(2 * 32);
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(tiered_results[i].status, OK) << i;
    // Saved before tiered_results is reused by the commit and rollback below, which would
    // overwrite the ids they are given.
    memcpy(tiered_ids.data() + 32 * i, tiered_results[i].transfer_id, 32);
  }
  ASSERT_EQ(kavrin_tiered_commit_batch(h, tiered_ids.data(), 1, tiered_results.data()), 0) << error_of(h);
  EXPECT_EQ(tiered_results[0].status, OK);
  ASSERT_EQ(kavrin_tiered_rollback_batch(h, tiered_ids.data() + 32, 1, tiered_results.data()), 0) << error_of(h);
  EXPECT_EQ(tiered_results[0].status, OK);
  KavrinBalance b;
  ASSERT_EQ(kavrin_get_balance(h, &b, key_of(CREDIT_SETTLEMENT, TIERED_LEDGER)), 0) << error_of(h);
  // The total is 8: both plain transfers and the committed hold bth-1. The hold of 2 in bth-2 was
  // rolled back and adds nothing.
  EXPECT_EQ(b.credits_posted, 3 + 4 + 1);
}

// 2500 items in chunks of 1024, 1024 and 452: one after another (depth 0), or three frames in flight (depth 3).
TEST(ClientRequests, PipelinedTransferBatchAnswersEveryChunkInOrder) {
  SeededNode n(large_batches);
  KavrinClientHandle* h = n.h();
  // Depth 200 is far more than the three frames there are to send, so the window is never filled.
  // The outcome must not depend on the depth.
  for (uint32_t depth : {0u, 3u, 200u}) {
    std::vector<KavrinTransfer> items;
    for (int i = 0; i < 2500; i++) {
      // The depth is part of the transaction id, as in p0-7 and p3-7; otherwise the second run
      // would be answered as duplicates of the first. The accounts pair up as 1 to 4, 2 to 5 and 3
      // to 6.
      items.push_back(transfer_of("p" + std::to_string(depth) + "-" + std::to_string(i), 1 + i % 3, 4 + i % 3, 1));
    }
    std::vector<KavrinTransferResult> results(items.size());
    uint64_t before = n.node.requests();
    ASSERT_EQ(kavrin_transfer_batch(h, items.data(), items.size(), depth, results.data()), 0)
        << "depth " << depth << ": " << error_of(h);
    EXPECT_EQ(n.node.requests() - before, 3u) << "depth " << depth;  // three frames
    for (size_t i = 0; i < items.size(); i++) {
      ASSERT_EQ(results[i].status, OK) << depth << "/" << i;
      // Comparing ids index by index proves that each frame's reply lands at its own offset:
      // results[1024], for example, must come from the first item of the second frame.
      ASSERT_EQ(id_bytes(results[i].transfer_id), derived_id(items[i].txn_id)) << depth << "/" << i;
    }
  }
  KavrinBalance b;
  ASSERT_EQ(kavrin_get_balance(h, &b, key_of(4)), 0) << error_of(h);
  // Per run, account 4 gets 2499 / 3 + 1 = 834 items and accounts 5 and 6 get 833 each, which
  // makes 2500. Three runs post 2502 here.
  EXPECT_EQ(b.credits_posted, 3 * 834);  // items 0, 3, ..., 2499 of each run
}

// Every frame of the window is refused as a whole (the deadline flag without a budget): the call fails, the
// handle holds the first refusal, and the replies of the other frames are drained so the connection stays usable.
TEST(ClientRequests, PipelinedBatchWithAnErrorReplyLeavesThatErrorInTheHandle) {
  SeededNode n(large_batches);
  KavrinClientHandle* h = n.h();
  std::vector<KavrinTransfer> items;
  // 2100 items make frames of 1024, 1024 and 52. These three fit in the window of 4, so all of
  // them can be in flight when the first refusal arrives.
  for (int i = 0; i < 2100; i++)
    items.push_back(transfer_of("e-" + std::to_string(i), 1, 2, 1));
  std::vector<KavrinTransferResult> results(items.size());
  // The flag is set on the handle and so applies to every frame of the batch, not just the first.
  kavrin_client_set_default_flags(h, WIRE_FLAG_DEADLINE);
  EXPECT_EQ(kavrin_transfer_batch(h, items.data(), items.size(), 4, results.data()), -1);
  EXPECT_EQ(kavrin_client_last_status(h), ERR_DEADLINE_EXCEEDED);
  EXPECT_EQ(error_of(h), "server error " + std::to_string(ERR_DEADLINE_EXCEEDED) + ": per-RPC deadline exceeded");
  // Cleared before the handle is used again, because the setting outlasts the failed call.
  kavrin_client_set_default_flags(h, 0);
  // A reply of the failed batch still waiting on the socket would be read here in place of the
  // ping's own answer, so this also checks the draining.
  EXPECT_EQ(kavrin_ping(h), 0) << error_of(h);
  KavrinBalance b;
  ASSERT_EQ(kavrin_get_balance(h, &b, key_of(2)), 0) << error_of(h);
  EXPECT_EQ(b.credits_posted, 0);  // nothing was applied
  // The same items without the flag go through.
  ASSERT_EQ(kavrin_transfer_batch(h, items.data(), items.size(), 4, results.data()), 0) << error_of(h);
  // The transaction ids are the same as in the refused attempt. OK rather than OK_DUPLICATE shows
  // that none of them had been recorded then.
  for (size_t i = 0; i < items.size(); i++)
    ASSERT_EQ(results[i].status, OK) << i;
}

}  // namespace
