// The query read API on an opened engine with real history segments: get by identity (found, unknown with and
// without proven coverage, purged), account history and the transfer, rejected and pending lists paged with
// limits 1 to above 256 against a brute-force scan, after_index 0xFFFFFFFF, the account search, halted reads,
// the history floor and install gaps, and lists racing a writer thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/transfer_test_support.h"
#include "foundation/ledger_endian.h"
#include "query/ledger_query_api.h"
#include "query/ledger_query_state.h"
#include "query_read_test_support.h"
#include "support/higher_floor_steps.h"

namespace {

using namespace xfertest;

using readtest::key_of;
using readtest::RowKey;

// Every visible committed record (batch seq 1..published, above the history floor), by (batch_seq, index).
std::vector<TxnSegmentRecord> brute_records(LedgerEngine* e) {
  std::vector<TxnSegmentRecord> out;
  readtest::for_each_visible_record(e, [&](const TxnSegmentRecord& r, uint64_t, uint32_t) { out.push_back(r); });
  // The pages are compared with this list element by element, so it must stand in the same order
  // as the lists: batch seq first, then index.
  std::sort(out.begin(), out.end(),
            [](const TxnSegmentRecord& a, const TxnSegmentRecord& b) { return key_of(a) < key_of(b); });
  return out;
}

// Gives the keys a filtered list should return, in list order. It reads the history afresh on each
// call, so a caller that moves the history floor gets the shorter answer.
template <typename Pred>
std::vector<RowKey> brute(LedgerEngine* e, Pred keep) {
  std::vector<RowKey> out;
  for (const TxnSegmentRecord& r : brute_records(e))
    if (keep(r)) out.push_back(key_of(r));
  return out;
}

using PageFn = std::function<LedgerStatus(uint64_t after_seq, uint32_t after_index, uint32_t limit,
                                          TxnSegmentRecord* out, uint32_t* count)>;

// Pages a list from the start by (after_seq, after_index).
std::vector<RowKey> page_all(const PageFn& fn, uint32_t limit, LedgerStatus* status) {
  std::vector<RowKey> rows;
  std::vector<TxnSegmentRecord> out(limit);
  uint64_t after_seq = 0;
  uint32_t after_index = 0;
  *status = OK;
  // The bound turns a cursor that never advances into a test failure instead of an endless loop.
  for (int guard = 0; guard < 100000; guard++) {
    // A count the call fails to write stays 77, which breaks the limit check for small limits
    // instead of passing as an empty page.
    uint32_t n = 77;
    *status = fn(after_seq, after_index, limit, out.data(), &n);
    // On an error the rows gathered so far are returned, so callers have to check status before
    // they use them.
    if (*status != OK) return rows;
    EXPECT_LE(n, limit);
    for (uint32_t i = 0; i < n; i++)
      rows.push_back(key_of(out[i]));
    // Only an empty page ends the list; a short one does not. Full pages of 256 over 700 rows
    // would be 256, 256, 188 and then 0.
    if (n == 0) return rows;
    // The cursor is the position of the last row received, and the next page starts after it. Both
    // parts are needed because a page can end in the middle of a batch.
    after_seq = txn_record_batch_seq(&out[n - 1]);
    after_index = txn_record_item_index(&out[n - 1]);
  }
  ADD_FAILURE() << "paging did not end";
  return rows;
}

void unbounded_inline(NodeConfig* c) {
  c->index_memory_budget_bytes = 0;
  c->index_memory_pct = 0;
}

void bounded_inline(NodeConfig* c) {
  // A budget of 0 selects the other case, so 1 is the smallest value that still sets a limit.
  c->index_memory_budget_bytes = 1;  // 256 references per index, no cold tier
}

// Derives both id halves from the bytes put_account_id writes, the same bytes touches() compares
// with the records, so key and filter mean the same account.
AccountKey key(uint64_t id, uint32_t currency = CURRENCY) {
  AccountKey k{};
  uint8_t raw[16];
  put_account_id(raw, id);
  k.id_lo = get_u64le(raw);
  k.id_hi = get_u64le(raw + 8);
  k.ledger = LEDGER;
  k.currency = currency;
  return k;
}

// True when the account is on either side. A transfer from an account to itself still counts once,
// as a history should list it once. The currency is not compared, so callers combine this with
// in_currency().
bool touches(const TxnSegmentRecord& r, uint64_t id) {
  uint8_t raw[16];
  put_account_id(raw, id);
  return memcmp(r.bytes + TxnSegmentRecord::DEBIT_ACCOUNT_ID, raw, 16) == 0 ||
         memcmp(r.bytes + TxnSegmentRecord::CREDIT_ACCOUNT_ID, raw, 16) == 0;
}

bool in_currency(const TxnSegmentRecord& r, uint32_t currency) {
  return get_u32le(r.bytes + TxnSegmentRecord::CURRENCY) == currency;
}

// Accounts 1..10 and account 11 with a low limit (rejections).
void traffic(TransferEngine& f, uint64_t transfers, uint64_t seed) {
  for (uint64_t id = 1; id <= 10; id++)
    f.account(id);
  f.account(11, -50);
  // The seed fixes the random stream and is also part of each transaction name, so calls with
  // different seeds create different transactions.
  std::mt19937_64 rng(seed);
  std::vector<TransferResult> results(32);
  std::vector<uint32_t> statuses(32);
  for (uint64_t done = 0; done < transfers;) {
    // The last batch takes what is left: 700 transfers make 21 batches of 32 and one of 28.
    uint32_t n = uint32_t(std::min<uint64_t>(32, transfers - done));
    std::vector<TransferRequest> reqs;
    for (uint32_t i = 0; i < n; i++) {
      std::string txn = "a" + std::to_string(seed) + "-" + std::to_string(done + i);
      // Account 11 can be drawn for the first account but not for the second, which ends at 10.
      // Amounts run from 1 to 40.
      reqs.push_back(req(txn, 1 + rng() % 11, 1 + rng() % 10, 1 + rng() % 40));
    }
    // Item outcomes are not checked here, since rejected transfers are part of the wanted traffic.
    engine_transfer_batch(f.e(), reqs.data(), n, results.data(), statuses.data());
    done += n;
  }
}

// Checks the three lists against the scan at several page sizes. A limit of 1 puts the cursor
// after every single row, so resuming inside a batch is covered too. Needs traffic that contains
// at least one rejection.
void expect_lists_match(LedgerEngine* e, const char* what) {
  for (uint32_t limit : {1u, 9u, 256u, 700u}) {
    SCOPED_TRACE(std::string(what) + " limit " + std::to_string(limit));
    LedgerStatus st;
    auto all = page_all([&](uint64_t s, uint32_t i, uint32_t l, TxnSegmentRecord* o,
                            uint32_t* c) { return engine_list_transfers(e, s, i, l, o, c); },
                        limit, &st);
    ASSERT_EQ(st, OK);
    // Comparing whole vectors catches a missing row, a repeated row and a wrong order at once.
    EXPECT_EQ(all, brute(e, [](const TxnSegmentRecord&) { return true; }));
    auto rejected = page_all([&](uint64_t s, uint32_t i, uint32_t l, TxnSegmentRecord* o,
                                 uint32_t* c) { return engine_list_rejected_transfers(e, s, i, l, o, c); },
                             limit, &st);
    ASSERT_EQ(st, OK);
    // A status above 1 counts as rejected.
    auto want_rejected = brute(e, [](const TxnSegmentRecord& r) { return r.bytes[TxnSegmentRecord::STATUS] > 1; });
    // Without this, two empty lists would agree and prove nothing.
    EXPECT_GT(want_rejected.size(), 0u);
    EXPECT_EQ(rejected, want_rejected);
    for (uint64_t id : {3u, 11u}) {
      AccountKey k = key(id);
      // The _ex form takes an after_index. The plain form resumes by batch seq alone and could not
      // continue from the middle of a batch.
      auto history = page_all([&](uint64_t s, uint32_t i, uint32_t l, TxnSegmentRecord* o,
                                  uint32_t* c) { return engine_get_account_history_ex(e, s, i, l, o, c, &k); },
                              limit, &st);
      ASSERT_EQ(st, OK);
      EXPECT_EQ(history,
                brute(e, [&](const TxnSegmentRecord& r) { return touches(r, id) && in_currency(r, CURRENCY); }))
          << "account " << id;
    }
  }
}

TEST(QueryApi, ListsAndHistoryPageEveryRecordOnce) {
  for (auto tweak : {unbounded_inline, bounded_inline}) {
    EngineOptions o;
    o.tweak = tweak;
    TransferEngine f(o);
    LedgerEngine* e = f.e();
    traffic(f, 700, 1);
    if (tweak == bounded_inline) {
      // Shows that the tiny budget really pushed references out; otherwise the second round would
      // only repeat the first.
      ASSERT_GT(e->query->account_history.evict_floor.load(), 0u) << "the history read must fall back to a scan";
    }
    expect_lists_match(e, tweak == unbounded_inline ? "index" : "evicted index");
  }
}

TEST(QueryApi, ArgumentsUnknownAccountsAndAfterIndexAll) {
  EngineOptions o;
  o.tweak = unbounded_inline;
  TransferEngine f(o);
  LedgerEngine* e = f.e();
  traffic(f, 96, 2);
  std::vector<TxnSegmentRecord> out(8);
  uint32_t n = 5;
  AccountKey k = key(1), unknown = key(99);
  EXPECT_EQ(engine_get_account_history(e, 0, 8, out.data(), &n, &unknown), ERR_NOT_FOUND);
  // A limit of 0 or a null output buffer is a valid request that yields no rows, while a null
  // count is refused with ERR_CONFIG.
  EXPECT_EQ(engine_get_account_history(e, 0, 0, out.data(), &n, &k), OK);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(engine_list_transfers(e, 0, 0, 8, nullptr, &n), OK);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(engine_list_rejected_transfers(e, 0, 0, 8, out.data(), nullptr), ERR_CONFIG);
  EXPECT_EQ(engine_list_pending_reservations(e, 0, 0, 8, out.data(), nullptr), ERR_CONFIG);
  std::vector<TxnSegmentRecord> all = brute_records(e);
  // A batch from the middle leaves records on both sides of the cursor.
  uint64_t batch = txn_record_batch_seq(&all[all.size() / 2]);
  // The largest index lies past every item of the batch, so the page must begin in a later batch.
  ASSERT_EQ(engine_list_transfers(e, batch, 0xFFFFFFFFu, 8, out.data(), &n), OK);
  ASSERT_GT(n, 0u);
  EXPECT_GT(txn_record_batch_seq(&out[0]), batch);
  ASSERT_EQ(engine_get_account_history(e, batch, 8, out.data(), &n, &k), OK);
  // The plain form has no index argument. Rows of the cursor's own batch may still come back, but
  // only from index 1 up, as if after_index were 0.
  for (uint32_t i = 0; i < n; i++)
    EXPECT_TRUE(txn_record_batch_seq(&out[i]) > batch || txn_record_item_index(&out[i]) > 0);
}

TEST(QueryApi, GetTransactionFoundUnknownAndPurged) {
  EngineOptions o;
  o.tweak = unbounded_inline;
  TransferEngine f(o);
  LedgerEngine* e = f.e();
  traffic(f, 128, 3);
  std::vector<TxnSegmentRecord> all = brute_records(e);
  for (size_t i : {size_t(0), all.size() / 2, all.size() - 1}) {
    TransferId id;
    // The first 32 bytes of a record are the transfer's identity, which is the lookup key.
    memcpy(id.bytes, all[i].bytes, 32);
    TxnSegmentRecord got;
    ASSERT_EQ(engine_get_transaction(e, &got, &id), OK) << i;
    EXPECT_EQ(key_of(got), key_of(all[i]));
  }
  TransferId never{};
  memset(never.bytes, 0x5A, 32);
  TxnSegmentRecord got;
  // The latch belongs to the live engine, so its value is kept and put back after both settings
  // have been tried.
  uint8_t proven = e->latches.dedup_coverage_ok.load();
  // Not found is a definite answer and needs proven coverage. With the latch at 0 the same lookup
  // must report that it cannot tell.
  e->latches.dedup_coverage_ok.store(1);
  EXPECT_EQ(engine_get_transaction(e, &got, &never), ERR_NOT_FOUND);
  e->latches.dedup_coverage_ok.store(0);
  EXPECT_EQ(engine_get_transaction(e, &got, &never), ERR_QUERY_UNAVAILABLE);
  e->latches.dedup_coverage_ok.store(proven);

  // The floor is inclusive: records of this batch and below count as purged. The list is sorted,
  // so all[0] is at or below the floor and all.back() has the highest seq.
  uint64_t floor = txn_record_batch_seq(&all[all.size() / 2]);
  ASSERT_EQ(segment_dir_advance_history_floor(e->segments, floor, 0, 0, 0, 0), 1);
  uint64_t purged_before = e->query->read_counters.history_purged_answers.load();
  TransferId old;
  memcpy(old.bytes, all[0].bytes, 32);
  EXPECT_EQ(engine_get_transaction(e, &got, &old), ERR_HISTORY_PURGED);
  EXPECT_GT(e->query->read_counters.history_purged_answers.load(), purged_before);
  TransferId recent;
  memcpy(recent.bytes, all.back().bytes, 32);
  EXPECT_EQ(engine_get_transaction(e, &got, &recent), OK);
  LedgerStatus st;
  auto listed = page_all([&](uint64_t s, uint32_t i, uint32_t l, TxnSegmentRecord* out,
                             uint32_t* c) { return engine_list_transfers(e, s, i, l, out, c); },
                         40, &st);
  ASSERT_EQ(st, OK);
  for (const RowKey& r : listed)
    EXPECT_GT(std::get<0>(r), floor);
  // The scan runs again after the floor moved, so both sides leave out the purged rows.
  EXPECT_EQ(listed, brute(e, [](const TxnSegmentRecord&) { return true; }));
}

TEST(QueryApi, PendingListShowsOpenReservationsOnly) {
  EngineOptions o;
  o.tweak = unbounded_inline;
  TransferEngine f(o);
  LedgerEngine* e = f.e();
  for (uint64_t id = 1; id <= 4; id++)
    f.account(id);
  std::vector<std::string> open_ids;
  std::vector<TransferResult> holds;
  // 300 holds leave 200 open after the closing loop. In each hold the two accounts differ: i = 3
  // uses accounts 4 and 1.
  for (int i = 0; i < 300; i++) {
    TransferRequest q = req("r-" + std::to_string(i), 1 + i % 4, 1 + (i + 1) % 4, 5);
    TransferResult r{};
    ASSERT_EQ(engine_reserve(e, &q, &r), OK) << i;
    holds.push_back(r);
  }
  std::set<std::string> closed;
  // Every third hold is closed, 100 in all: even i are committed and odd i rolled back, 50 each,
  // so both ways of closing are covered.
  for (int i = 0; i < 300; i += 3) {
    TransferResult r{};
    ASSERT_EQ(i % 2 == 0 ? engine_commit(e, &r, holds[i].identity) : engine_rollback(e, &r, holds[i].identity), OK);
    // The identity is raw bytes and may contain zeros, so the length is given explicitly.
    closed.insert(std::string(reinterpret_cast<const char*>(holds[i].identity), 32));
  }
  for (uint32_t limit : {1u, 256u, 400u}) {
    LedgerStatus st;
    auto pending = page_all([&](uint64_t s, uint32_t i, uint32_t l, TxnSegmentRecord* out,
                                uint32_t* c) { return engine_list_pending_reservations(e, s, i, l, out, c); },
                            limit, &st);
    ASSERT_EQ(st, OK);
    EXPECT_EQ(pending.size(), 200u) << "limit " << limit;
    // The set drops repeats, so equal sizes mean no reservation was listed twice. The sort check
    // further down would not notice equal neighbours.
    std::set<RowKey> unique(pending.begin(), pending.end());
    EXPECT_EQ(unique.size(), pending.size());
    // The third part of a row key is the identity, in the same 32-byte form as the entries of
    // closed.
    for (const RowKey& r : pending)
      EXPECT_EQ(closed.count(std::get<2>(r)), 0u);
    EXPECT_TRUE(std::is_sorted(pending.begin(), pending.end()));
  }
}

TEST(QueryApi, AccountSearchCountsEveryMatchAndPagesByOffset) {
  EngineOptions o;
  o.tweak = unbounded_inline;
  TransferEngine f(o);
  LedgerEngine* e = f.e();
  // Ids divisible by 3 are closed: 10 of the 30, which leaves 20 open.
  for (uint64_t id = 1; id <= 30; id++)
    f.account(id, INT64_MIN / 2, INT64_MAX / 2, id % 3 == 0 ? ACCOUNT_FLAG_CLOSED : 0);
  AccountSearchQuery q;
  ledger_account_query_init_any(&q);
  std::vector<AccountRecord> out(64);
  uint32_t total = 0, count = 0;
  q.limit = 64;
  ASSERT_EQ(engine_search_accounts(e, &q, out.data(), &total, &count), OK);
  EXPECT_EQ(total, 30u);
  EXPECT_EQ(count, 30u);
  q.include_closed = 0;
  q.offset = 5;
  q.limit = 7;
  ASSERT_EQ(engine_search_accounts(e, &q, out.data(), &total, &count), OK);
  // The total counts all matches, whatever the offset and limit; only count is cut to the page.
  EXPECT_EQ(total, 20u);
  EXPECT_EQ(count, 7u);
  for (uint32_t i = 0; i < count; i++)
    EXPECT_EQ(acct_get_u16(&out[i], AccountRecord::FLAGS) & ACCOUNT_FLAG_CLOSED, 0);
  // With 20 matches, offset 18 leaves 2 rows although the limit is still 7.
  q.offset = 18;
  ASSERT_EQ(engine_search_accounts(e, &q, out.data(), &total, &count), OK);
  EXPECT_EQ(total, 20u);
  EXPECT_EQ(count, 2u);
  // A null output turns the search into a pure count: the total is still filled in and no rows are
  // returned.
  ASSERT_EQ(engine_search_accounts(e, &q, nullptr, &total, &count), OK);
  EXPECT_EQ(total, 20u);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(engine_search_accounts(e, &q, out.data(), nullptr, &count), ERR_CONFIG);
}

TEST(QueryApi, HaltedReadsAndInstallGapsAreRefused) {
  EngineOptions o;
  o.tweak = unbounded_inline;
  TransferEngine f(o);
  LedgerEngine* e = f.e();
  traffic(f, 320, 4);
  std::vector<TxnSegmentRecord> out(8);
  std::vector<AccountRecord> accounts(8);
  uint32_t n = 0, total = 0;
  AccountKey k = key(1);
  TransferId id;
  // The identity is read before the engine is halted, so each refused call below has arguments
  // that would otherwise be valid.
  memcpy(id.bytes, brute_records(e)[0].bytes, 32);
  AccountSearchQuery aq;
  ledger_account_query_init_any(&aq);
  aq.limit = 8;
  e->halted.store(1);
  EXPECT_EQ(engine_get_transaction(e, out.data(), &id), ERR_QUERY_UNAVAILABLE);
  EXPECT_EQ(engine_get_account_history(e, 0, 8, out.data(), &n, &k), ERR_QUERY_UNAVAILABLE);
  EXPECT_EQ(engine_list_transfers(e, 0, 0, 8, out.data(), &n), ERR_QUERY_UNAVAILABLE);
  EXPECT_EQ(engine_list_rejected_transfers(e, 0, 0, 8, out.data(), &n), ERR_QUERY_UNAVAILABLE);
  EXPECT_EQ(engine_list_pending_reservations(e, 0, 0, 8, out.data(), &n), ERR_QUERY_UNAVAILABLE);
  EXPECT_EQ(engine_search_accounts(e, &aq, accounts.data(), &total, &n), ERR_QUERY_UNAVAILABLE);
  e->halted.store(0);

  uint64_t top = e->published_batch_seq.load();
  // The lower bound of the gap is exclusive, so top - 2 still has its records and top - 1 is the
  // only seq affected.
  ASSERT_EQ(test_support::install_gap_add(e, top - 2, top - 1), 0);  // seq top - 1 lacks its records
  EXPECT_EQ(engine_list_transfers(e, 0, 0, 8, out.data(), &n), OK) << "a full page below the gap stands";
  EXPECT_EQ(n, 8u);
  EXPECT_EQ(engine_list_transfers(e, top, 0xFFFFFFFFu, 8, out.data(), &n), OK) << "a page above it stands";
  // The cursor stands at the end of top - 2, so the next seq to read is the gap. The call is
  // refused with count 0 instead of skipping ahead to top.
  EXPECT_EQ(engine_list_transfers(e, top - 2, 0xFFFFFFFFu, 8, out.data(), &n), ERR_QUERY_UNAVAILABLE);
  EXPECT_EQ(n, 0u);
  std::vector<TxnSegmentRecord> big(500);
  // With only 320 transfers, 500 rejected rows cannot be found, so the read has to run on into the
  // gap.
  EXPECT_EQ(engine_list_rejected_transfers(e, 0, 0, 500, big.data(), &n), ERR_QUERY_UNAVAILABLE);
  EXPECT_EQ(engine_get_account_history_ex(e, top - 2, 0xFFFFFFFFu, 8, out.data(), &n, &k), ERR_QUERY_UNAVAILABLE);
  // This test makes no reservations, so the page cannot fill up before the gap is reached.
  EXPECT_EQ(engine_list_pending_reservations(e, 0, 0, 8, out.data(), &n), ERR_QUERY_UNAVAILABLE);
}

// Lists paged from the start while a writer thread appends hold every row committed before each pass began.
TEST(QueryApi, ListsRacingAWriterMissNoCommittedRecord) {
  EngineOptions o;
  o.tweak = unbounded_inline;
  TransferEngine f(o);
  LedgerEngine* e = f.e();
  traffic(f, 64, 5);
  std::atomic<bool> stop{false};
  std::thread writer([&] { readtest::write_batches_until(e, stop, 5); });
  AccountKey k = key(2);
  for (int pass = 0; pass < 10; pass++) {
    // Taken before paging starts. Rows the writer adds later may turn up in the pages, but only
    // these are required.
    std::vector<TxnSegmentRecord> before = brute_records(e);
    LedgerStatus st;
    // Even passes page the transfer list and odd passes the history of account 2, so both run
    // against the writer.
    bool history = pass % 2 == 1;
    auto rows = page_all(
        [&](uint64_t s, uint32_t i, uint32_t l, TxnSegmentRecord* out, uint32_t* c) {
          return history ? engine_get_account_history_ex(e, s, i, l, out, c, &k)
                         : engine_list_transfers(e, s, i, l, out, c);
        },
        64, &st);
    ASSERT_EQ(st, OK);
    std::set<RowKey> got(rows.begin(), rows.end());
    EXPECT_EQ(got.size(), rows.size()) << "a row came twice";
    for (const TxnSegmentRecord& r : before)
      if (!history || (touches(r, 2) && in_currency(r, CURRENCY))) {
        EXPECT_EQ(got.count(key_of(r)), 1u) << "missed seq " << txn_record_batch_seq(&r);
      }
  }
  // The writer uses the engine and the stop flag by reference, so it must have ended before either
  // goes out of scope.
  stop.store(true);
  writer.join();
}

}  // namespace
