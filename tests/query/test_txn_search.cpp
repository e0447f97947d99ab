// Transaction search on an opened engine with real history segments: every plan (account history, facet time,
// timestamp, segment scan) paged with and without a time cursor returns each matching record exactly once, in
// order, as a brute-force scan of the segments does; each index plan gives way when its index cannot prove itself
// complete (evicted without a cold tier, spill gap, cold damage, index disabled); halted reads, the history floor
// and install gaps; searches racing a writer thread miss no committed record.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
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

// A history row with its location: enough to order it either way and to tell rows apart.
struct Row {
  uint64_t ts, seq, segment;
  uint32_t slot, index;
  std::string id;
  TxnSegmentRecord rec;
};

using readtest::key_of;
using readtest::RowKey;

// Every visible committed row (batch seq 1..published, above the history floor).
std::vector<Row> brute_rows(LedgerEngine* e) {
  std::vector<Row> out;
  readtest::for_each_visible_record(e, [&](const TxnSegmentRecord& r, uint64_t segment, uint32_t slot) {
    out.push_back(Row{txn_record_timestamp(&r), txn_record_batch_seq(&r), segment, slot, txn_record_item_index(&r),
                      std::string(reinterpret_cast<const char*>(r.bytes), 32), r});
  });
  return out;
}

std::vector<RowKey> expected(LedgerEngine* e, const TxnSearchQuery& q, bool time_order) {
  std::vector<Row> rows = brute_rows(e);
  std::vector<Row> hit;
  for (const Row& r : rows) {
    bool above = r.seq > q.after_seq || (r.seq == q.after_seq && r.index > q.after_index);
    if (above && ledger_txn_matches_query(&r.rec, &q)) hit.push_back(r);
  }
  std::sort(hit.begin(), hit.end(), [&](const Row& a, const Row& b) {
    if (time_order) return std::tie(a.ts, a.seq, a.segment, a.slot) < std::tie(b.ts, b.seq, b.segment, b.slot);
    return std::tie(a.seq, a.index) < std::tie(b.seq, b.index);
  });
  std::vector<RowKey> out;
  for (const Row& r : hit)
    out.push_back(key_of(r.rec));
  return out;
}

struct Paged {
  std::vector<RowKey> rows;
  std::set<uint8_t> plans;  // of every page
  uint8_t first_plan = 0;
  bool fell_back = false;  // on the first page
  LedgerStatus status = OK;
};

// Pages through the whole search; with_cursor resumes by the time cursor, else by (after_seq, after_index).
Paged page_all(LedgerEngine* e, TxnSearchQuery q, uint32_t limit, bool with_cursor) {
  Paged p;
  q.limit = limit;
  if (with_cursor) q.cursor.set = 1;  // time order from the start
  std::vector<TxnSegmentRecord> out(std::max<uint32_t>(limit, 1));
  for (int guard = 0; guard < 100000; guard++) {
    uint32_t n = 0;
    TxnSearchInfo info;
    p.status = engine_search_transactions_ex(e, &q, out.data(), &n, &info);
    if (p.status != OK) return p;
    if (p.plans.empty()) {
      p.first_plan = info.plan;
      p.fell_back = info.fell_back != 0;
    }
    p.plans.insert(info.plan);
    EXPECT_LE(n, limit);
    for (uint32_t i = 0; i < n; i++)
      p.rows.push_back(key_of(out[i]));
    if (n == 0) return p;
    if (with_cursor) {
      EXPECT_EQ(info.next_cursor_valid, 1);
      q.cursor = TxnCursor{info.next_timestamp, info.next_batch_seq, info.next_segment_id, info.next_slot, 1};
    } else {
      q.after_seq = txn_record_batch_seq(&out[n - 1]);
      q.after_index = txn_record_item_index(&out[n - 1]);
    }
  }
  ADD_FAILURE() << "paging did not end";
  return p;
}

void accounts_and_traffic(TransferEngine& f, uint64_t transfers, uint64_t seed) {
  for (uint64_t id = 1; id <= 10; id++)
    f.account(id);
  f.account(11, -50);  // a low limit: transfers debiting it beyond 50 are rejected with a record of their own
  std::mt19937_64 rng(seed);
  std::vector<TransferRequest> reqs;
  std::vector<TransferResult> results(32);
  std::vector<uint32_t> statuses(32);
  for (uint64_t done = 0; done < transfers;) {
    uint32_t n = uint32_t(std::min<uint64_t>(32, transfers - done));
    reqs.clear();
    for (uint32_t i = 0; i < n; i++) {
      uint64_t debit = 1 + rng() % 11, credit = 1 + rng() % 10;
      reqs.push_back(req("s" + std::to_string(seed) + "-" + std::to_string(done + i), debit, credit, 1 + rng() % 40));
    }
    engine_transfer_batch(f.e(), reqs.data(), n, results.data(), statuses.data());
    done += n;
  }
}

void unbounded_inline(NodeConfig* c) {
  c->index_memory_budget_bytes = 0;
  c->index_memory_pct = 0;
}

void bounded_inline(NodeConfig* c) {
  c->index_memory_budget_bytes = 1;  // every index at its least bound (256 references), no cold tier
}

void async_cold(NodeConfig* c) {
  c->index_builder_threads = 1;
  c->index_cold_tier = 1;
  c->index_memory_budget_bytes = 1;
}

void no_account_index(NodeConfig* c) {
  unbounded_inline(c);
  c->disable_account_history_index = 1;
}

TxnSearchQuery any_query() {
  TxnSearchQuery q;
  ledger_txn_query_init_any(&q);
  return q;
}

TxnSearchQuery account_query(uint64_t id) {
  TxnSearchQuery q = any_query();
  put_account_id(q.account_id, id);
  return q;
}

TxnSearchQuery status_query(uint32_t status) {
  TxnSearchQuery q = any_query();
  q.kind = status;
  return q;
}

// A time window covering the middle of the history.
TxnSearchQuery time_query(LedgerEngine* e) {
  std::vector<Row> rows = brute_rows(e);
  std::vector<uint64_t> ts;
  for (const Row& r : rows)
    ts.push_back(r.ts);
  std::sort(ts.begin(), ts.end());
  TxnSearchQuery q = any_query();
  q.time_from = ts[ts.size() / 5];
  q.time_to = ts[ts.size() * 4 / 5];
  return q;
}

// Pages the query every way; the first page takes `plan`, later ones (past an evict floor) may take an index.
void expect_pages_match(LedgerEngine* e, const TxnSearchQuery& q, uint8_t plan, bool fell_back, const char* what) {
  for (uint32_t limit : {1u, 7u, 256u, 1000u}) {
    for (bool cursor : {false, true}) {
      SCOPED_TRACE(std::string(what) + " limit " + std::to_string(limit) + (cursor ? " cursor" : " seq"));
      Paged p = page_all(e, q, limit, cursor);
      ASSERT_EQ(p.status, OK);
      std::vector<RowKey> want = expected(e, q, cursor);
      EXPECT_GT(want.size(), 0u);
      EXPECT_EQ(p.rows, want);
      EXPECT_EQ(p.first_plan, plan);
      EXPECT_EQ(p.fell_back, fell_back);
      if (!fell_back) {
        EXPECT_EQ(p.plans, std::set<uint8_t>{plan});
      }
    }
  }
}

TEST(TxnSearch, EveryPlanPagesEachRecordOnceInOrder) {
  EngineOptions o;
  o.tweak = unbounded_inline;
  TransferEngine f(o);
  LedgerEngine* e = f.e();
  accounts_and_traffic(f, 600, 1);
  ASSERT_GT(expected(e, status_query(0), false).size(), 300u);
  ASSERT_GT(expected(e, any_query(), false).size(), expected(e, status_query(0), false).size()) << "no rejections";
  expect_pages_match(e, account_query(3), QUERY_PLAN_ACCOUNT_HISTORY, false, "account");
  expect_pages_match(e, account_query(11), QUERY_PLAN_ACCOUNT_HISTORY, false, "limited account");
  expect_pages_match(e, status_query(0), QUERY_PLAN_FACET_TIME, false, "facet");
  TxnSearchQuery ledger_and_account = account_query(5);
  ledger_and_account.ledger_id = LEDGER;
  expect_pages_match(e, ledger_and_account, QUERY_PLAN_ACCOUNT_HISTORY, false, "account with a facet");
  expect_pages_match(e, time_query(e), QUERY_PLAN_TIMESTAMP, false, "time");
  expect_pages_match(e, any_query(), QUERY_PLAN_SEGMENT_SCAN, true, "scan");
  TxnSearchQuery by_txn = any_query();
  by_txn.txn_id_len = 4;
  memcpy(by_txn.txn_id, "s1-9", 4);
  expect_pages_match(e, by_txn, QUERY_PLAN_SEGMENT_SCAN, true, "txn id");
}

TEST(TxnSearch, LimitZeroMissingArgumentsAndTheHaltedEngine) {
  EngineOptions o;
  o.tweak = unbounded_inline;
  TransferEngine f(o);
  LedgerEngine* e = f.e();
  accounts_and_traffic(f, 40, 2);
  TxnSearchQuery q = any_query();
  std::vector<TxnSegmentRecord> out(4);
  uint32_t n = 99;
  q.limit = 0;
  EXPECT_EQ(engine_search_transactions(e, &q, out.data(), &n), OK);
  EXPECT_EQ(n, 0u);
  q.limit = 4;
  n = 99;
  EXPECT_EQ(engine_search_transactions(e, &q, nullptr, &n), OK);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(engine_search_transactions(e, nullptr, out.data(), &n), ERR_CONFIG);
  EXPECT_EQ(engine_search_transactions(e, &q, out.data(), nullptr), ERR_CONFIG);
  EXPECT_EQ(engine_search_transactions(nullptr, &q, out.data(), &n), ERR_CONFIG);
  EXPECT_EQ(engine_search_transactions(e, &q, out.data(), &n), OK);
  EXPECT_EQ(n, 4u);
  e->halted.store(1);
  n = 99;
  EXPECT_EQ(engine_search_transactions(e, &q, out.data(), &n), ERR_QUERY_UNAVAILABLE);
  EXPECT_EQ(n, 0u);
  e->halted.store(0);
  EXPECT_STREQ(ledger_query_plan_name(QUERY_PLAN_FACET_TIME), "facet_time");
  EXPECT_STREQ(ledger_query_plan_name(9), "unknown");
}

TEST(TxnSearch, AfterIndexAllSkipsTheWholeBatchAndAFullPageSetsHasMore) {
  EngineOptions o;
  o.tweak = unbounded_inline;
  TransferEngine f(o);
  LedgerEngine* e = f.e();
  accounts_and_traffic(f, 96, 3);  // batches of 32 items
  std::vector<Row> rows = brute_rows(e);
  uint64_t batch = rows[rows.size() / 2].seq;
  for (TxnSearchQuery q : {any_query(), status_query(0)}) {
    q.after_seq = batch;
    q.after_index = 0xFFFFFFFFu;
    q.limit = 1;
    TxnSegmentRecord out;
    uint32_t n = 0;
    TxnSearchInfo info;
    ASSERT_EQ(engine_search_transactions_ex(e, &q, &out, &n, &info), OK);
    ASSERT_EQ(n, 1u);
    EXPECT_GT(txn_record_batch_seq(&out), batch);
    EXPECT_EQ(info.has_more, 1);
    q.after_index = 0;  // rows of the batch with an index above 0 still come
    ASSERT_EQ(engine_search_transactions_ex(e, &q, &out, &n, &info), OK);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(txn_record_batch_seq(&out), batch);
    EXPECT_GE(txn_record_item_index(&out), 1u);
  }
}

// An index that evicted part of the range without a cold tier gives way; past its evict floor it serves again.
TEST(TxnSearch, AnEvictedIndexWithoutColdTierGivesWayToTheNextPlan) {
  EngineOptions o;
  o.tweak = bounded_inline;
  TransferEngine f(o);
  LedgerEngine* e = f.e();
  accounts_and_traffic(f, 800, 4);
  ASSERT_GT(e->query->timestamp.evict_floor.load(), 0u);
  ASSERT_EQ(e->query->cold_stores[1], nullptr);
  expect_pages_match(e, time_query(e), QUERY_PLAN_SEGMENT_SCAN, true, "time, evicted");
  expect_pages_match(e, account_query(2), QUERY_PLAN_SEGMENT_SCAN, true, "account, evicted");
  TxnSearchQuery facet = status_query(0);
  expect_pages_match(e, facet, QUERY_PLAN_SEGMENT_SCAN, true, "facet, evicted");
  TxnSearchQuery recent = any_query();
  recent.time_from = 1;
  recent.after_seq = e->query->timestamp.evict_floor.load() + 1;
  expect_pages_match(e, recent, QUERY_PLAN_TIMESTAMP, false, "time above the floor");
}

// With the account-history index off, an account query takes the facet plan, else the timestamp plan, else the
// segment scan.
TEST(TxnSearch, AccountQueryWithoutTheAccountIndexTakesTheNextPlan) {
  EngineOptions o;
  o.tweak = no_account_index;
  TransferEngine f(o);
  LedgerEngine* e = f.e();
  accounts_and_traffic(f, 300, 5);
  TxnSearchQuery q = account_query(4);
  expect_pages_match(e, q, QUERY_PLAN_SEGMENT_SCAN, true, "account only");
  q.currency = CURRENCY;
  expect_pages_match(e, q, QUERY_PLAN_FACET_TIME, false, "account and currency");
  TxnSearchQuery t = time_query(e);
  memcpy(t.account_id, q.account_id, 16);
  expect_pages_match(e, t, QUERY_PLAN_TIMESTAMP, false, "account and time");
}

// The cold tier completes an evicted index; a spill gap or a damaged cold store makes the plan give way.
TEST(TxnSearch, ColdTierServesUntilASpillGapOrDamage) {
  EngineOptions o;
  o.tweak = async_cold;
  TransferEngine f(o);
  LedgerEngine* e = f.e();
  accounts_and_traffic(f, 1200, 6);
  IndexBuilder* b = ledger_index_builder_of(e);
  ASSERT_EQ(ledger_index_builder_wait_drained(b, 20000), 1);
  ASSERT_EQ(ledger_index_builder_cold_flush_through(e, 20000, 1), 1);
  ASSERT_GT(e->query->timestamp.evict_floor.load(), 0u);
  ASSERT_NE(e->query->cold_stores[0], nullptr);
  TxnSearchQuery t = time_query(e);
  expect_pages_match(e, t, QUERY_PLAN_TIMESTAMP, false, "time with cold");
  expect_pages_match(e, account_query(6), QUERY_PLAN_ACCOUNT_HISTORY, false, "account with cold");
  expect_pages_match(e, status_query(0), QUERY_PLAN_FACET_TIME, false, "facet with cold");

  ledger_timestamp_index_set_spill_gap(&e->query->timestamp, e->published_batch_seq.load());
  expect_pages_match(e, t, QUERY_PLAN_SEGMENT_SCAN, true, "time with a spill gap");
  IndexColdStore* store = e->query->cold_stores[0];
  {
    std::lock_guard<std::mutex> hold(store->list_lock);
    store->damage_count = 1;
  }
  expect_pages_match(e, account_query(6), QUERY_PLAN_SEGMENT_SCAN, true, "account with cold damage");
  {
    std::lock_guard<std::mutex> hold(store->list_lock);
    store->damage_count = 0;
  }
}

// Rows at or below the logical history floor never come back; a page an install gap touches is withdrawn.
TEST(TxnSearch, HistoryFloorHidesRowsAndAnInstallGapWithdrawsThePage) {
  EngineOptions o;
  o.tweak = unbounded_inline;
  TransferEngine f(o);
  LedgerEngine* e = f.e();
  accounts_and_traffic(f, 320, 7);
  uint64_t top = e->published_batch_seq.load();
  ASSERT_GT(top, 6u);
  uint64_t floor = top / 2;
  ASSERT_EQ(segment_dir_advance_history_floor(e->segments, floor, 0, 0, 0, 0), 1);
  for (TxnSearchQuery q : {any_query(), status_query(0), account_query(1), time_query(e)}) {
    Paged p = page_all(e, q, 64, false);
    ASSERT_EQ(p.status, OK);
    EXPECT_EQ(p.rows, expected(e, q, false));
    for (const RowKey& r : p.rows)
      EXPECT_GT(std::get<0>(r), floor);
  }
  ASSERT_EQ(test_support::install_gap_add(e, top - 2, top - 1), 0);  // seq top - 1 lacks its records
  for (TxnSearchQuery q : {any_query(), status_query(0), account_query(1)}) {
    q.limit = 16;
    std::vector<TxnSegmentRecord> out(16);
    uint32_t n = 0;
    q.after_seq = top - 2;
    q.after_index = 0xFFFFFFFFu;
    EXPECT_EQ(engine_search_transactions(e, &q, out.data(), &n), ERR_QUERY_UNAVAILABLE);
    EXPECT_EQ(n, 0u);
    q.after_seq = top;  // entirely above the gap
    EXPECT_EQ(engine_search_transactions(e, &q, out.data(), &n), OK);
    q.after_seq = floor;  // a full page that ends below the gap stands
    q.after_index = 0;
    q.limit = 1;
    EXPECT_EQ(engine_search_transactions(e, &q, out.data(), &n), OK);
    EXPECT_EQ(n, 1u);
  }
}

// Searches paging from the start while a writer thread appends see every row committed before each pass began,
// once.
TEST(TxnSearch, SearchesRacingAWriterMissNoCommittedRecord) {
  EngineOptions o;
  o.tweak = unbounded_inline;
  TransferEngine f(o);
  LedgerEngine* e = f.e();
  accounts_and_traffic(f, 64, 8);
  std::atomic<bool> stop{false};
  std::thread writer([&] { readtest::write_batches_until(e, stop, 3); });
  for (int pass = 0; pass < 12; pass++) {
    TxnSearchQuery q = pass % 3 == 0 ? any_query() : pass % 3 == 1 ? account_query(2) : status_query(0);
    std::vector<Row> before = brute_rows(e);
    Paged p = page_all(e, q, 50, pass % 2 == 1);
    ASSERT_EQ(p.status, OK);
    std::set<RowKey> got(p.rows.begin(), p.rows.end());
    EXPECT_EQ(got.size(), p.rows.size()) << "a row came twice";
    for (const Row& r : before)
      if (ledger_txn_matches_query(&r.rec, &q)) {
        EXPECT_EQ(got.count(key_of(r.rec)), 1u) << "missed seq " << r.seq;
      }
  }
  stop.store(true);
  writer.join();
}

// Holds the first history append after it is armed right after the append made its records readable, before it
// files them in the query indexes. The append hook takes no context, so the hold it serves is named here.
struct HeldAppend {
  std::mutex mutex;
  std::condition_variable changed;
  bool armed = false, reached = false, released = false;
};
HeldAppend* g_held_append = nullptr;

void hold_append(SegmentDirectory*, uint64_t, uint32_t, uint32_t) {
  HeldAppend* h = g_held_append;
  if (h == nullptr) return;
  std::unique_lock<std::mutex> lock(h->mutex);
  if (!h->armed) return;
  h->armed = false;
  h->reached = true;
  h->changed.notify_all();
  h->changed.wait_for(lock, std::chrono::seconds(30), [&] { return h->released; });
}

// An index read that starts while an append has made its records readable but not yet filed them waits for it,
// or gives way to the segment scan: it never answers without records the segments already return.
TEST(TxnSearch, IndexReadsBesideAnAppendNotYetFiledMissNoReadableRecord) {
  EngineOptions o;
  o.tweak = unbounded_inline;
  TransferEngine f(o);
  LedgerEngine* e = f.e();
  accounts_and_traffic(f, 64, 9);
  HeldAppend held;
  held.armed = true;
  g_held_append = &held;
  g_segment_append_published_hook = hold_append;
  std::atomic<bool> stop{false};
  std::thread writer([&] { readtest::write_batches_until(e, stop, 3); });
  auto let_go = [&] {
    stop.store(true);
    {
      std::lock_guard<std::mutex> lock(held.mutex);
      held.armed = false;
      held.released = true;
    }
    held.changed.notify_all();
    if (writer.joinable()) writer.join();
    g_segment_append_published_hook = nullptr;
    g_held_append = nullptr;
  };
  struct AtExit {
    std::function<void()> run;
    ~AtExit() { run(); }
  } at_exit{let_go};  // the writer goes on, whichever way the test ends
  {
    std::unique_lock<std::mutex> lock(held.mutex);
    ASSERT_TRUE(held.changed.wait_for(lock, std::chrono::seconds(30), [&] { return held.reached; }));
  }
  stop.store(true);  // the held batch is the writer's only one

  uint64_t held_seq = e->published_batch_seq.load();
  std::vector<Row> before = brute_rows(e);
  uint64_t held_from_ts = UINT64_MAX;
  for (const Row& r : before)
    if (r.seq == held_seq) held_from_ts = std::min(held_from_ts, r.ts);
  ASSERT_NE(held_from_ts, UINT64_MAX) << "the held batch's records are readable";
  TxnSearchQuery recent = any_query();
  recent.time_from = held_from_ts;
  struct Case {
    const char* what;
    TxnSearchQuery q;
    bool cursor;
    uint8_t plan;  // served once the append has filed its records
  };
  const Case cases[] = {{"account", account_query(2), false, QUERY_PLAN_ACCOUNT_HISTORY},
                        {"facet", status_query(0), true, QUERY_PLAN_FACET_TIME},
                        {"time", recent, false, QUERY_PLAN_TIMESTAMP}};
  auto expect_all_found = [&](const TxnSearchQuery& q, const std::vector<RowKey>& rows) {
    std::set<RowKey> got(rows.begin(), rows.end());
    for (const Row& r : before)
      if (ledger_txn_matches_query(&r.rec, &q)) {
        EXPECT_EQ(got.count(key_of(r.rec)), 1u) << "missed seq " << r.seq;
      }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Paged p = page_all(e, c.q, 256, c.cursor);
    ASSERT_EQ(p.status, OK);
    expect_all_found(c.q, p.rows);
  }
  AccountKey k = enginetest::key_of(2, LEDGER, CURRENCY);
  std::vector<TxnSegmentRecord> page(256);
  uint32_t n = 0;
  ASSERT_EQ(engine_get_account_history_ex(e, 0, 0, 256, page.data(), &n, &k), OK);
  std::vector<RowKey> history;
  for (uint32_t i = 0; i < n; i++)
    history.push_back(key_of(page[i]));
  expect_all_found(account_query(2), history);

  // Once the append has filed them, each index serves the same rows again.
  let_go();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Paged p = page_all(e, c.q, 256, c.cursor);
    ASSERT_EQ(p.status, OK);
    EXPECT_EQ(p.plans, std::set<uint8_t>{c.plan});
    expect_all_found(c.q, p.rows);
  }
}

}  // namespace
