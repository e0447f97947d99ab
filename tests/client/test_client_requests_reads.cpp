// The client library's registry, account, read, search, cluster and listing calls against a real node on
// loopback: what each returns, paging with cursors, the server's default page for a limit of 0, and the refusals
// a single node gives to cluster administration.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "client_node_support.h"
#include "foundation/ledger_status.h"

namespace {

using namespace clienttest;

// Copies the handle's error text into a string, so that it can be streamed after a failed call and
// compared by content with ==.
std::string error_of(KavrinClientHandle* h) { return kavrin_client_last_error(h); }

// Posts count transfers t-<first>.. from account 1 to 2 and returns their ids in order.
std::vector<std::string> post(KavrinClientHandle* h, int first, int count, const char* prefix = "t-") {
  std::vector<std::string> ids;
  for (int i = first; i < first + count; i++) {
    // The loop index is both the id suffix and the amount, so t-3 moves 3. Later tests read
    // amounts and totals back by that rule, such as 25 for t-25.
    KavrinTransfer t = transfer_of(prefix + std::to_string(i), 1, 2, i);
    KavrinTransferResult r;
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so cannot
    // stand in a function that returns one.
    EXPECT_EQ(kavrin_transfer(h, &t, &r), 0) << error_of(h);
    ids.push_back(id_bytes(r.transfer_id));
  }
  return ids;
}

// Walks the registries in dependency order: a source has to be created before its id can be put on
// a ledger's allow list. The exact counts hold because nothing but this test writes to its node.
TEST(ClientReads, PingVersionAndRegistries) {
  SeededNode n;
  KavrinClientHandle* h = n.h();
  EXPECT_EQ(kavrin_ping(h), 0) << error_of(h);
  char full[300];
  ASSERT_EQ(kavrin_get_version(h, full, sizeof(full)), 0) << error_of(h);
  // rfind with start position 0 can match at the front alone, so this is a prefix test and leaves
  // the version text that follows open.
  EXPECT_EQ(std::string(full).rfind("obridbd ", 0), 0u) << full;
  // Eight bytes hold seven characters and the terminator. A short buffer is cut and still answered
  // with 0, which the comparison with the first seven characters of the full text confirms.
  char small[8];
  ASSERT_EQ(kavrin_get_version(h, small, sizeof(small)), 0) << error_of(h);
  EXPECT_EQ(std::string(small), std::string(full).substr(0, 7));

  // Ledgers.
  uint8_t ledger[KAVRIN_LEDGER_RECORD_BYTES];
  ASSERT_EQ(kavrin_get_ledger(h, TIERED_LEDGER, ledger), 0) << error_of(h);
  EXPECT_EQ(get_u32le(ledger), TIERED_LEDGER);
  uint8_t ledgers[3 * KAVRIN_LEDGER_RECORD_BYTES];
  // Starts at a value the reply cannot have, so the check for 2 also proves that the call wrote
  // the count.
  uint32_t count = 99;
  ASSERT_EQ(kavrin_list_ledgers(h, ledgers, 3, &count), 0) << error_of(h);
  EXPECT_EQ(count, 2u);
  // Records lie back to back at a fixed size, so the second one starts one record length in, with
  // its id in the first four bytes.
  EXPECT_EQ(get_u32le(ledgers + KAVRIN_LEDGER_RECORD_BYTES), TIERED_LEDGER);
  ASSERT_EQ(kavrin_list_ledgers(h, ledgers, 1, &count), -1);  // the reply does not fit one record
  EXPECT_EQ(kavrin_get_ledger(h, 77, ledger), -1);
  // A positive status means that the server answered and refused. A failure found in the library
  // itself leaves -1 here, as the status tests show for a missing result.
  EXPECT_GT(kavrin_client_last_status(h), 0);
  // The two setters are checked by return code alone; neither value is read back here.
  ASSERT_EQ(kavrin_ledger_set_expiry(h, LEDGER, RESERVE_TTL_NS), 0) << error_of(h);
  ASSERT_EQ(kavrin_ledger_set_max_amount(h, LEDGER, 1000000000), 0) << error_of(h);

  // Sources and a ledger's allow list.
  SourceRecord src{};
  // Copies four letters without a terminator; the other bytes of the field keep what the empty
  // initialiser gave them.
  memcpy(src.alpha, "BANK", 4);
  src.active = 1;
  uint8_t src_bytes[KAVRIN_SOURCE_RECORD_BYTES];
  source_record_encode(&src, src_bytes);
  uint8_t created[KAVRIN_SOURCE_RECORD_BYTES];
  ASSERT_EQ(kavrin_create_source(h, src_bytes, created), 0) << error_of(h);
  // The test sets no id in the record it sends, so the id for the calls below has to come from the
  // record that was returned.
  uint32_t source = get_u32le(created);
  uint8_t got[KAVRIN_SOURCE_RECORD_BYTES];
  ASSERT_EQ(kavrin_get_source(h, source, got), 0) << error_of(h);
  EXPECT_EQ(memcmp(got, created, sizeof(got)), 0);
  // The source is already active, so this also shows that setting the same state again is accepted
  // and still answers with the full record.
  ASSERT_EQ(kavrin_set_source_active(h, source, 1, got), 0) << error_of(h);
  EXPECT_EQ(got[40], 1);  // active
  uint8_t sources[2 * KAVRIN_SOURCE_RECORD_BYTES];
  ASSERT_EQ(kavrin_list_sources(h, sources, 2, &count), 0) << error_of(h);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(get_u32le(sources), source);
  ASSERT_EQ(kavrin_ledger_add_source(h, LEDGER, source), 0) << error_of(h);
  uint32_t allowed[4] = {};
  ASSERT_EQ(kavrin_ledger_list_sources(h, LEDGER, allowed, 4, &count), 0) << error_of(h);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(allowed[0], source);
  ASSERT_EQ(kavrin_ledger_remove_source(h, LEDGER, source), 0) << error_of(h);
  // count is 1 from the list before, so reading 0 below shows that an empty list is reported and
  // not left as the old count.
  ASSERT_EQ(kavrin_ledger_list_sources(h, LEDGER, allowed, 4, &count), 0) << error_of(h);
  EXPECT_EQ(count, 0u);

  // Currencies.
  uint8_t currency[KAVRIN_CURRENCY_RECORD_BYTES];
  ASSERT_EQ(kavrin_get_currency(h, CURRENCY, currency), 0) << error_of(h);
  EXPECT_EQ(get_u32le(currency), CURRENCY);
  EXPECT_EQ(currency[8], 2);  // the scale
  // The output record is optional here: null asks for the change without the answer.
  ASSERT_EQ(kavrin_set_currency_active(h, CURRENCY, 1, nullptr), 0) << error_of(h);
  uint8_t currencies[4 * KAVRIN_CURRENCY_RECORD_BYTES];
  ASSERT_EQ(kavrin_list_currencies(h, currencies, 4, &count), 0) << error_of(h);
  // A lower bound, so the test does not depend on how many currencies the node starts with.
  EXPECT_GE(count, 1u);
  EXPECT_EQ(kavrin_get_currency(h, 999, currency), -1);
  EXPECT_GT(kavrin_client_last_status(h), 0);
}

TEST(ClientReads, AccountsCreateUpdateListAndBalances) {
  SeededNode n;
  KavrinClientHandle* h = n.h();
  KavrinAccount a = account_of(1, LEDGER, 0);
  EXPECT_EQ(kavrin_create_account(h, &a), 0) << error_of(h);  // created again: answered, nothing written
  KavrinAccount opt = account_of(40, LEDGER, 0);
  // The optional value travels with a flag of its own; both are read back from the listing below.
  opt.has_opt_value = 1;
  opt.opt_value = 0xABCDEF;
  ASSERT_EQ(kavrin_create_account(h, &opt), 0) << error_of(h);
  KavrinAccount bad = account_of(41, LEDGER, 0);
  // Low 10 over high 0 is the single thing wrong with this account, so the refusal must come from
  // the order of the limits.
  bad.limit_low = 10;  // above the high limit
  bad.limit_high = 0;
  EXPECT_EQ(kavrin_create_account(h, &bad), -1);
  int32_t status = kavrin_client_last_status(h);
  // 0 is OK and 1 is a duplicate, so a real refusal has to be above 1.
  EXPECT_GT(status, 1);
  // The expected text is built from the status and the library's own name for it, so the test pins
  // the format and not one particular code.
  EXPECT_EQ(error_of(h), "server error " + std::to_string(status) + ": " + kavrin_status_name(status));

  // Both limits of account 40 change here, and the listing below must show -5000 and 7000.
  ASSERT_EQ(kavrin_update_account_limit_low(h, -5000, key_of(40)), 0) << error_of(h);
  ASSERT_EQ(kavrin_update_account_limit_high(h, 7000, key_of(40)), 0) << error_of(h);
  ASSERT_EQ(kavrin_set_account_active(h, 1, key_of(40)), 0) << error_of(h);
  EXPECT_EQ(kavrin_update_account_limit_low(h, 1, key_of(999)), -1);

  // Limit 0 is the server's page of 100: every account comes back (11 of them), with the total.
  std::vector<KavrinAccountRecord> records(100);
  uint32_t total = 0, count = 0;
  ASSERT_EQ(kavrin_list_accounts(h, 0, 0, &total, records.data(), &count), 0) << error_of(h);
  // Creating account 1 again adds no row and the refused account 41 leaves none, so of the creates
  // above account 40 alone counts towards the 11.
  EXPECT_EQ(total, 11u);
  EXPECT_EQ(count, 11u);
  bool found = false;
  for (uint32_t i = 0; i < count; i++) {
    // An account id has two halves, and both must match.
    if (records[i].account_id.high == account_id(40).high && records[i].account_id.low == account_id(40).low) {
      found = true;
      EXPECT_EQ(records[i].limit_low, -5000);
      EXPECT_EQ(records[i].limit_high, 7000);
      EXPECT_EQ(records[i].has_opt_value, 1);
      EXPECT_EQ(records[i].opt_value, 0xABCDEFu);
    }
  }
  EXPECT_TRUE(found);
  // Paging by offset until the total: limit 4 gives 4, 4, 3.
  std::set<uint64_t> seen;
  // The offset moves by the rows received and not by the limit: 0, 4, 8, then 11, which equals the
  // total and ends the loop. Each call also refreshes the total.
  for (uint32_t offset = 0; offset < total;) {
    ASSERT_EQ(kavrin_list_accounts(h, offset, 4, &total, records.data(), &count), 0) << error_of(h);
    // An empty page would leave the offset where it is and the loop would never end, so it stops
    // the test.
    ASSERT_GT(count, 0u);
    ASSERT_LE(count, 4u);
    for (uint32_t i = 0; i < count; i++)
      seen.insert(records[i].account_id.low);
    offset += count;
  }
  // The set drops repeats, so 11 distinct ids over 11 rows means that no page boundary repeated or
  // skipped an account.
  EXPECT_EQ(seen.size(), 11u);

  KavrinTransfer t = transfer_of("bal-1", 1, 2, 250);
  ASSERT_EQ(kavrin_transfer(h, &t, nullptr), 0) << error_of(h);
  // The hold is left open, so its 40 must show up in the debit account's pending sum and leave the
  // posted sums at 250.
  KavrinTransfer hold = transfer_of("bal-2", 1, 2, 40);
  KavrinTransferResult held;
  ASSERT_EQ(kavrin_reserve(h, &hold, &held), 0) << error_of(h);
  KavrinBalance b;
  ASSERT_EQ(kavrin_get_balance(h, &b, key_of(2)), 0) << error_of(h);
  EXPECT_EQ(b.credits_posted, 250);
  EXPECT_EQ(b.posted_balance, 250);
  KavrinBalance debit;
  ASSERT_EQ(kavrin_get_balance(h, &debit, key_of(1)), 0) << error_of(h);
  EXPECT_EQ(debit.debits_posted, 250);
  EXPECT_EQ(debit.debits_pending, 40);
  KavrinBalance at_seq;
  // Asks for a balance at least as new as the hold, the last write made here. It must therefore
  // equal the plain read of the same account, field for field.
  ASSERT_EQ(kavrin_get_balance_min_seq(h, held.batch_seq, &at_seq, key_of(2)), 0) << error_of(h);
  EXPECT_EQ(memcmp(&at_seq, &b, sizeof(b)), 0);
  EXPECT_EQ(kavrin_get_balance(h, &b, key_of(999)), -1);
  EXPECT_GT(kavrin_client_last_status(h), 0);

  KavrinBalanceRow rows[4];
  ASSERT_EQ(kavrin_list_account_balances(h, LEDGER, account_id(2).high, account_id(2).low, rows, 4, &count), 0)
      << error_of(h);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(rows[0].ledger, LEDGER);
  EXPECT_EQ(rows[0].currency, CURRENCY);
  EXPECT_EQ(rows[0].balance.credits_posted, 250);
  // No room for the row the server has.
  EXPECT_EQ(kavrin_list_account_balances(h, LEDGER, account_id(2).high, account_id(2).low, nullptr, 0, &count), -1);
  // The library compares the server's row count with the caller's capacity and names both numbers,
  // instead of cutting the list short.
  EXPECT_EQ(error_of(h), "list-account-balances response count 1 exceeds capacity 0");

  // The account's metadata history: the create and the two limit changes of account 40, paged by position.
  KavrinAccountHistoryEvent events[100];
  ASSERT_EQ(kavrin_get_account_history(h, 0, 0, events, &count, key_of(40)), 0) << error_of(h);
  ASSERT_GE(count, 2u);
  uint32_t all = count;
  // The position is exclusive: starting after the first event leaves one fewer than before. The
  // limit of 10 is enough as long as the account has at most eleven events.
  ASSERT_EQ(kavrin_get_account_history(h, events[0].position, 10, events + 50, &count, key_of(40)), 0) << error_of(h);
  EXPECT_EQ(count, all - 1);
  for (uint32_t i = 0; i < count; i++)
    EXPECT_GT(events[50 + i].position, events[0].position);
}

TEST(ClientReads, TransactionsHistoryAndListsPageWithCursors) {
  SeededNode n;
  KavrinClientHandle* h = n.h();
  // ids holds the raw transfer ids in posting order, so index 2 belongs to t-3 with amount 3.
  std::vector<std::string> ids = post(h, 1, 5);
  KavrinTxnRecord row;
  ASSERT_EQ(kavrin_get_transaction(h, reinterpret_cast<const uint8_t*>(ids[2].data()), &row), 0) << error_of(h);
  EXPECT_STREQ(row.txn_id, "t-3");
  EXPECT_EQ(row.amount, 3);
  EXPECT_EQ(row.credit_account_id.low, account_id(2).low);
  KavrinTxnRecord by_key;
  // The second way to the same row is the caller's own key: source, ledger, currency and txn_id.
  // Both ways must give the same transfer id.
  ASSERT_EQ(kavrin_get_transaction_by_key(h, SOURCE, LEDGER, CURRENCY, "t-3", &by_key), 0) << error_of(h);
  EXPECT_EQ(id_bytes(by_key.transfer_id), ids[2]);
  EXPECT_EQ(kavrin_get_transaction_by_key(h, SOURCE, LEDGER, CURRENCY, "t-none", &by_key), -1);
  EXPECT_GT(kavrin_client_last_status(h), 0);

  // Lists: limit 0 is the server's page (all five fit); limit 2 pages by (batch_seq, batch_index).
  std::vector<KavrinTxnRecord> rows(100);
  uint32_t count = 0;
  ASSERT_EQ(kavrin_list_transfers(h, 0, 0, rows.data(), &count), 0) << error_of(h);
  ASSERT_EQ(count, 5u);
  std::vector<std::string> paged;
  uint64_t after_seq = 0;
  uint32_t after_index = 0;
  // Five rows at two a page come as 2, 2 and 1. The bound of ten ends the test even if the cursor
  // fails to advance.
  for (int page = 0; page < 10; page++) {
    ASSERT_EQ(kavrin_list_transfers_cursor(h, after_seq, after_index, 2, rows.data(), &count), 0) << error_of(h);
    ASSERT_LE(count, 2u);
    for (uint32_t i = 0; i < count; i++)
      paged.push_back(id_bytes(rows[i].transfer_id));
    // A short page is the last one. Were the row count a multiple of two, one more call would
    // return an empty page and end the loop the same way.
    if (count < 2) break;
    // The cursor is the last row received, taken before the next call overwrites the buffer.
    // Sequence and index belong together and must come from the same row.
    after_seq = rows[count - 1].batch_seq;
    after_index = rows[count - 1].batch_index;
  }
  EXPECT_EQ(paged, ids);
  // rows still holds the last page, whose only row is t-5, so this asks for what follows the
  // newest transfer's batch and must give fewer than all five.
  ASSERT_EQ(kavrin_list_transfers(h, rows[0].batch_seq, 10, rows.data(), &count), 0) << error_of(h);
  EXPECT_LT(count, 5u);

  // Pending: two holds, one listed after the other by cursor.
  KavrinTransfer hold1 = transfer_of("h-1", 1, 2, 11), hold2 = transfer_of("h-2", 1, 2, 12);
  ASSERT_EQ(kavrin_reserve(h, &hold1, nullptr), 0) << error_of(h);
  ASSERT_EQ(kavrin_reserve(h, &hold2, nullptr), 0) << error_of(h);
  ASSERT_EQ(kavrin_list_pending(h, 0, 1000, rows.data(), &count), 0) << error_of(h);  // asks for 256
  ASSERT_EQ(count, 2u);
  EXPECT_STREQ(rows[0].txn_id, "h-1");
  // Writes ten rows further on, so that the first hold, which supplies the cursor, is still in
  // place afterwards.
  ASSERT_EQ(kavrin_list_pending_cursor(h, rows[0].batch_seq, rows[0].batch_index, 1, rows.data() + 10, &count), 0)
      << error_of(h);
  ASSERT_EQ(count, 1u);
  EXPECT_STREQ(rows[10].txn_id, "h-2");
  // Nothing posted so far was refused, so the list of rejected transfers is empty, and an empty
  // list is a success with count 0.
  ASSERT_EQ(kavrin_list_rejected_cursor(h, 0, 0, 0, rows.data(), &count), 0) << error_of(h);
  EXPECT_EQ(count, 0u);

  // The credit account's history, one row per page.
  std::vector<std::string> history;
  // The cursor still points into the transfer list and must go back to the start before another
  // listing uses it.
  after_seq = 0;
  after_index = 0;
  for (int page = 0; page < 10; page++) {
    ASSERT_EQ(kavrin_get_history_ex(h, after_seq, after_index, 1, rows.data(), &count, key_of(2)), 0) << error_of(h);
    // With one row a page, a page is either full or empty, so the end shows only as an empty page.
    if (count == 0) break;
    ASSERT_EQ(count, 1u);
    history.push_back(rows[0].txn_id);
    after_seq = rows[0].batch_seq;
    after_index = rows[0].batch_index;
  }
  // At least the five posts; the test leaves open whether the two holds count as history rows.
  EXPECT_GE(history.size(), 5u);
  EXPECT_EQ(history[0], "t-1");
  ASSERT_EQ(kavrin_get_history(h, 0, 0, rows.data(), &count, key_of(2)), 0) << error_of(h);
  // One default page must hold as many rows as the walk collected, so the two ways of reading
  // agree.
  EXPECT_EQ(count, uint32_t(history.size()));
}

TEST(ClientReads, SearchPlacesEveryFilter) {
  SeededNode n;
  KavrinClientHandle* h = n.h();
  post(h, 1, 4);
  // This transfer must not count under LEDGER: the ledger case below expects 4 rows, while the
  // search without filters finds at least 5.
  KavrinTieredTransfer tiered = tiered_of("s-tiered", 9);
  ASSERT_EQ(kavrin_tiered_transfer(h, &tiered, nullptr), 0) << error_of(h);
  std::vector<KavrinTxnRecord> rows(256);
  uint32_t count = 0;
  KavrinTxnSearch s;
  kavrin_txn_search_defaults(&s);
  EXPECT_EQ(s.limit, 100u);
  // All bits set means no ledger filter, as 255 does for the phase. The search just below runs
  // with these defaults and returns rows of more than one ledger.
  EXPECT_EQ(s.ledger_id, 0xFFFFFFFFu);
  EXPECT_EQ(s.phase, 255);
  ASSERT_EQ(kavrin_search_transactions(h, &s, rows.data(), &count), 0) << error_of(h);
  uint32_t everything = count;
  EXPECT_GE(everything, 5u);

  struct Case {
    const char* name;
    // A plain function pointer is enough, since the lambdas capture nothing.
    void (*set)(KavrinTxnSearch&);
    uint32_t expected;
  } cases[] = {
      {"txn_id", [](KavrinTxnSearch& q) { snprintf(q.txn_id, sizeof(q.txn_id), "t-3"); }, 1},
      {"ledger", [](KavrinTxnSearch& q) { q.ledger_id = LEDGER; }, 4},
      {"account with ledger and currency",
       [](KavrinTxnSearch& q) {
         // The account filter is only accepted together with a ledger and a currency; the end of
         // this test shows the refusal without them.
         q.ledger_id = LEDGER;
         q.currency = CURRENCY;
         q.account_id = account_id(2);
       },
       4},
      {"limit 2", [](KavrinTxnSearch& q) { q.limit = 2; }, 2},
      {"unknown source", [](KavrinTxnSearch& q) { q.source_id = 12345; }, 0},
  };
  for (const Case& c : cases) {
    // Each case starts from fresh defaults, so a filter set by one case cannot narrow the next.
    KavrinTxnSearch q;
    kavrin_txn_search_defaults(&q);
    c.set(q);
    ASSERT_EQ(kavrin_search_transactions(h, &q, rows.data(), &count), 0) << c.name << ": " << error_of(h);
    EXPECT_EQ(count, c.expected) << c.name;
  }
  // Paging a search by its cursor.
  KavrinTxnSearch q;
  kavrin_txn_search_defaults(&q);
  q.ledger_id = LEDGER;
  q.limit = 3;
  ASSERT_EQ(kavrin_search_transactions(h, &q, rows.data(), &count), 0) << error_of(h);
  ASSERT_EQ(count, 3u);
  // Four rows match and the first page took three, so continuing after rows[2] leaves exactly t-4.
  // The filters stay set, because the cursor only says where to go on.
  q.after_seq = rows[2].batch_seq;
  q.after_index = rows[2].batch_index;
  ASSERT_EQ(kavrin_search_transactions(h, &q, rows.data(), &count), 0) << error_of(h);
  ASSERT_EQ(count, 1u);
  EXPECT_STREQ(rows[0].txn_id, "t-4");
  // An account filter without a ledger is the server's refusal, with its status.
  kavrin_txn_search_defaults(&q);
  q.account_id = account_id(2);
  EXPECT_EQ(kavrin_search_transactions(h, &q, rows.data(), &count), -1);
  EXPECT_EQ(kavrin_client_last_status(h), ERR_WIRE_PARSE);
  EXPECT_EQ(error_of(h), "server error " + std::to_string(ERR_WIRE_PARSE) +
                             ": account_id filter requires a ledger_id and a currency");
}

TEST(ClientReads, ClusterStatusReadinessAndSingleNodeAdministration) {
  SeededNode n;
  KavrinClientHandle* h = n.h();
  KavrinClusterStatus status;
  // Fills the struct with a non-zero pattern, so a field the call leaves unwritten cannot pass as
  // the 0 expected for role and peer count.
  memset(&status, 0xEE, sizeof(status));
  ASSERT_EQ(kavrin_get_cluster_status(h, &status), 0) << error_of(h);
  EXPECT_NE(status.node_id, 0u);
  EXPECT_EQ(status.leader_id, status.node_id);  // a single node leads itself
  // Role 0 is the leader, which agrees with leader_id naming this node itself.
  EXPECT_EQ(status.role, 0u);
  EXPECT_EQ(status.peer_count, 0u);
  KavrinClusterStatus again;
  // 77 is neither expected answer, so the checks also prove that both values were written.
  uint32_t ready = 77, reason = 77;
  ASSERT_EQ(kavrin_get_cluster_readiness(h, &again, &ready, &reason), 0) << error_of(h);
  EXPECT_EQ(again.node_id, status.node_id);
  EXPECT_EQ(ready, 1u);
  EXPECT_EQ(reason, 0u);
  // Each output is optional; a caller may ask for the return code alone.
  EXPECT_EQ(kavrin_get_cluster_readiness(h, nullptr, nullptr, nullptr), 0) << error_of(h);
  uint32_t detail = 77;
  ASSERT_EQ(kavrin_get_cluster_readiness_detail(h, nullptr, &ready, &reason, &detail), 0) << error_of(h);
  EXPECT_EQ(detail, 0u) << "a ready node's verdict has no detail";

  // Administration a single node refuses: the server's text with its status.
  struct Case {
    const char* name;
    // std::function and not a function pointer, because these calls capture the handle and local
    // buffers.
    std::function<int()> call;
    int32_t status;
    std::string text;
  };
  // Eight bytes are too few for a cluster configuration, so the server stops at parsing and never
  // judges the content.
  std::vector<uint8_t> garbage(8, 0xFF);
  uint32_t promoted = 0;
  std::vector<Case> cases = {
      {"transfer leadership", [&] { return kavrin_cluster_transfer_leadership(h, 2); }, ERR_CONFIG,
       "cannot transfer leadership to node 2: this node has no cluster peers"},
      {"promote standby", [&] { return kavrin_cluster_promote_standby(h, "east", &promoted); }, ERR_CONFIG,
       "no standby learner in group 'east'"},
      {"reconfig", [&] { return kavrin_cluster_reconfig(h, garbage.data(), uint32_t(garbage.size())); }, ERR_WIRE_PARSE,
       "short cluster_config payload"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), -1) << c.name;
    EXPECT_EQ(kavrin_client_last_status(h), c.status) << c.name;
    // These calls put the status after the text, unlike the "server error N: text" form of the
    // account and search calls.
    EXPECT_EQ(error_of(h), c.text + " (status " + std::to_string(c.status) + ")") << c.name;
    // A refusal is an answer and not a broken connection, so the same handle must still work for
    // the next case.
    EXPECT_EQ(kavrin_ping(h), 0) << c.name << ": " << error_of(h);
  }
  EXPECT_EQ(kavrin_activate_feature(h, 5), 0) << error_of(h);
}

// The listing that pages through everything: the last `keep` rows, pending rows appended, grouped by key.
TEST(ClientReads, ExtendedAndWrappedListings) {
  SeededNode n;
  KavrinClientHandle* h = n.h();
  post(h, 1, 25);
  // Placed after the 25 transfers, so the hold is the newest row and must come last in each
  // listing.
  KavrinTransfer hold = transfer_of("hold-1", 3, 4, 5);
  ASSERT_EQ(kavrin_reserve(h, &hold, nullptr), 0) << error_of(h);
  KavrinTxnRecord* rows = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(kavrin_list_transfers_extended(h, 10, 4, 0, &rows, &count), 0) << error_of(h);
  ASSERT_EQ(count, 10u);  // the reservation is a row of the history too
  // There are 26 rows, and the last ten are t-17 to t-25 (nine) and the hold.
  EXPECT_STREQ(rows[0].txn_id, "t-17");
  EXPECT_STREQ(rows[8].txn_id, "t-25");
  EXPECT_STREQ(rows[9].txn_id, "hold-1");
  // The library allocates the array and the caller frees it, before the next call stores a new
  // pointer in the same variable.
  kavrin_free_txn_records(rows);
  ASSERT_EQ(kavrin_list_transfers_extended(h, 1000, 0, 1, &rows, &count), 0) << error_of(h);
  ASSERT_EQ(count, 26u);  // the open reservation listed again as pending is the same row
  EXPECT_STREQ(rows[25].txn_id, "hold-1");
  kavrin_free_txn_records(rows);
  ASSERT_EQ(kavrin_list_transfers_extended(h, 0, 0, 1, &rows, &count), 0) << error_of(h);
  // The variable still held the freed array's address, so null here shows that the call cleared
  // it.
  EXPECT_EQ(rows, nullptr);
  EXPECT_EQ(count, 0u);

  // The same txn_id under another source is another transaction.
  KavrinTransfer other = transfer_of("t-25", 1, 2, 1);
  // The source is part of a transaction's key, so reusing the txn_id is no duplicate.
  other.source_id = 9;
  ASSERT_EQ(kavrin_transfer(h, &other, nullptr), 0) << error_of(h);
  KavrinWrappedTransaction* groups = nullptr;
  uint32_t group_count = 0;
  ASSERT_EQ(kavrin_list_wrapped_transactions(h, 3, 256, 0, &groups, &group_count), 0) << error_of(h);
  ASSERT_EQ(group_count, 3u);  // t-25, hold-1, t-25 under source 9
  EXPECT_STREQ(groups[0].txn_id, "t-25");
  EXPECT_STREQ(groups[2].txn_id, "t-25");
  EXPECT_NE(groups[0].source_id, groups[2].source_id);
  EXPECT_EQ(groups[0].leg_count, 1u);
  // The amount of the first t-25 alone. Had the group been keyed by txn_id only, it would have two
  // legs and a total of 26.
  EXPECT_EQ(groups[0].total, 25);
  // The groups need their count to be freed, unlike the flat record array.
  kavrin_free_wrapped_transactions(groups, group_count);
  EXPECT_EQ(kavrin_list_transfers_extended(nullptr, 1, 1, 0, &rows, &count), -1);
  EXPECT_EQ(kavrin_list_wrapped_transactions(h, 1, 1, 0, nullptr, &group_count), -1);
}

}  // namespace
