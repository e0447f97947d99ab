// History walks: digest walk, paged export in key order, retention's age scan, head census, physical lag.
#include <gtest/gtest.h>

#include "segment_test_support.h"

namespace {

// Writes small segments with known seqs and timestamps, then runs the store's read-only walks over
// them and checks what each one returns and how much it had to read. Segments come either from
// appends or from files laid down before init and scan, which load them into the table. Several
// walks keep per-segment results in that table, so a repeated call on the same OpenDir may be
// answered from the cache. SetUp creates the segment directory because files may be written there
// before a store is opened.
class Walks : public ::testing::Test {
 protected:
  void SetUp() override {
    ledger_log_configure(LOG_LEVEL_WARN, LOG_FORMAT_PLAIN);
    ledger_log_set_capture(nullptr);
    ASSERT_EQ(mkdir(scratch.seg().c_str(), 0755), 0);
  }
  void TearDown() override {
    ledger_log_configure(LOG_LEVEL_INFO, LOG_FORMAT_PLAIN);
    // The switch is global, so a test that ends while mmap is forced would otherwise change how
    // later tests read.
    segment_test_scan_force_mmap(0);
  }
  ScratchDir scratch;
};

// Context for collect: the seqs in visiting order, and the seq at which to stop. An answer_at of 0
// means never stop.
struct Seen {
  std::vector<uint64_t> seqs;
  int answer_at = 0;
};

int collect(void* ctx, uint64_t, uint32_t, const TxnSegmentRecord* r) {
  Seen* s = static_cast<Seen*>(ctx);
  s->seqs.push_back(txn_record_batch_seq(r));
  // The record is noted before the answer is given, so the seq that stops the walk is the last one
  // in the list. The 7 is an arbitrary nonzero value that can be recognized when the walk returns
  // it.
  return (s->answer_at != 0 && txn_record_batch_seq(r) == static_cast<uint64_t>(s->answer_at)) ? 7 : 0;
}

TEST_F(Walks, DigestWalkVisitsTheWindowOnly) {
  OpenDir d;
  ASSERT_EQ(d.init(scratch.seg(), 64, 2, 8), 0);
  ASSERT_EQ(d.scan(), 0);
  for (uint64_t s = 1; s <= 30; s++) {
    TxnSegmentRecord r = make_record(s, 0, s);
    ASSERT_EQ(segment_write_txn_batch(d.get(), &r, 1, nullptr, nullptr), 0);
  }
  // Both read paths, the default one and forced mmap, must visit the same records.
  for (int force = 0; force < 2; force++) {
    segment_test_scan_force_mmap(force);
    Seen seen;
    uint64_t visited = 0;
    // The lower bound is exclusive and the upper inclusive: 10 and 20 give seqs 11 to 20, ten
    // records.
    ASSERT_EQ(segment_history_digest_scan(d.get(), 10, 20, collect, &seen, &visited), 0);
    ASSERT_EQ(seen.seqs.size(), 10u);
    for (size_t i = 0; i < 10; i++) EXPECT_EQ(seen.seqs[i], 11 + i);
    EXPECT_LT(visited, 30u) << "sorted segments outside the window are not read";
    Seen stop;
    stop.answer_at = 15;
    EXPECT_EQ(segment_history_digest_scan(d.get(), 10, 20, collect, &stop, nullptr), 7);
    EXPECT_EQ(stop.seqs.back(), 15u);
  }
  EXPECT_EQ(segment_history_digest_scan(d.get(), 0, 1, nullptr, nullptr, nullptr), -1);
}

TEST_F(Walks, HistoryPageResumesAfterItsLastKey) {
  OpenDir d;
  ASSERT_EQ(d.init(scratch.seg()), 0);
  ASSERT_EQ(d.scan(), 0);
  TxnSegmentRecord recs[3] = {make_record(5, 0), make_record(5, 1), make_record(6, 0)};
  ASSERT_EQ(segment_write_txn_batch(d.get(), recs, 3, nullptr, nullptr), 0);
  TxnSegmentRecord out[2];
  SegmentHistoryKey keys[2];
  uint32_t count = 0;
  uint8_t more = 0;
  uint64_t visited = 0;
  ASSERT_EQ(segment_history_page(d.get(), 0, 100, nullptr, 2, nullptr, nullptr, out, keys, &count, &more, &visited), 0);
  ASSERT_EQ(count, 2u);
  EXPECT_TRUE(same_record(out[0], recs[0]));
  EXPECT_TRUE(same_record(out[1], recs[1]));
  EXPECT_EQ(more, 1);
  // Copied out because the next call writes its own keys into the same array.
  SegmentHistoryKey resume = keys[1];
  ASSERT_EQ(segment_history_page(d.get(), 0, 100, &resume, 2, nullptr, nullptr, out, keys, &count, &more, &visited), 0);
  ASSERT_EQ(count, 1u);
  EXPECT_TRUE(same_record(out[0], recs[2]));
  EXPECT_EQ(more, 0);
  SegmentHistoryKey a, b;
  segment_history_key_of(&a, &recs[0], 1, 1);
  // One record keyed at two places differs only in the last argument, 1 against 2. That tie-break
  // gives duplicates a fixed order, so a resume can fall between them.
  segment_history_key_of(&b, &recs[0], 1, 2);
  EXPECT_EQ(segment_history_key_cmp(&a, &b), -1);
  EXPECT_EQ(segment_history_key_cmp(&b, &a), 1);
  EXPECT_EQ(segment_history_key_cmp(&a, &a), 0);
}

TEST_F(Walks, AgeScanWithBudgetOneReadsOneSegmentPerPass) {
  // Sealed 1 (seqs 1..3, ts 1001..1003), 2 (4..6), 3 (7..9).
  for (uint64_t id = 1; id <= 3; id++) write_segment_file(scratch.file(id), id, records_from(id * 3 - 2, 3), true);
  OpenDir d;
  ASSERT_EQ(d.init(scratch.seg()), 0);
  ASSERT_EQ(d.scan(), 0);
  uint64_t first_young = 0, last_old = 0, resume = 0, visited = 0;
  // A budget of 1 covers segment 1 only. Its records, timestamps 1001 to 1003, all reach the old
  // limit of 1003 at most, so last_old is 3. A first_young of UINT64_MAX means none found so far,
  // and is final only when resume is UINT64_MAX too.
  ASSERT_EQ(segment_history_age_scan(d.get(), 0, 100, 1005, 1003, 1, &first_young, &last_old, &resume, &visited), 0);
  EXPECT_TRUE(d->table[0].age_valid);
  EXPECT_EQ(d->table[0].age_lowest_ts, 1001u);
  EXPECT_EQ(d->table[0].age_highest_ts, 1003u);
  EXPECT_LE(resume, 3u) << "no higher than the second segment's lowest seq - 1";
  EXPECT_EQ(last_old, 3u);
  EXPECT_EQ(first_young, UINT64_MAX) << "the young records were beyond the budget";
  // With room to read everything: first young is seq 6 (ts 1006), last old seq 3.
  ASSERT_EQ(segment_history_age_scan(d.get(), 0, 100, 1005, 1003, 10, &first_young, &last_old, &resume, &visited), 0);
  // Seq 5 has timestamp 1005, equal to the limit, and does not count as young. Seq 6 at 1006 is
  // the first above it.
  EXPECT_EQ(first_young, 6u);
  EXPECT_EQ(last_old, 3u);
  EXPECT_EQ(resume, UINT64_MAX);
}

// Head a ends segment 1 and begins segment 2, so a census that merely added up per-segment counts
// would find three distinct heads. Merged, the records a, a, a, b give two distinct heads and 4 -
// 2 = 2 duplicates.
TEST_F(Walks, CensusMergesHeadsSplitAcrossSegments) {
  TxnSegmentRecord a = make_record(5, 0, 1), b = make_record(6, 0, 2);
  write_segment_file(scratch.file(1), 1, {a, a}, true);
  write_segment_file(scratch.file(2), 2, {a, b}, true);
  write_segment_file(scratch.file(3), 3, {make_record(9, 0, 3)}, true);
  SegmentCensusSummary split;
  {
    OpenDir d;
    ASSERT_EQ(d.init(scratch.seg()), 0);
    ASSERT_EQ(d.scan(), 0);
    ASSERT_EQ(segment_head_census_scan(d.get(), 0, 8, nullptr, nullptr, 0, nullptr, nullptr, &split), 0);
    EXPECT_EQ(split.distinct_heads, 2u);
    EXPECT_EQ(split.duplicate_heads, 2u);
    EXPECT_EQ(split.records_seen, 4u) << "segment 3 lies wholly above the window";
    EXPECT_EQ(split.segments_read, 2u);
    EXPECT_EQ(split.lowest_timestamp, 1005u);
    // Repeated: the sealed segments wholly inside the window come from their caches.
    SegmentCensusSummary again;
    ASSERT_EQ(segment_head_census_scan(d.get(), 0, 8, nullptr, nullptr, 0, nullptr, nullptr, &again), 0);
    EXPECT_EQ(again.segments_from_cache, 2u);
    EXPECT_EQ(again.distinct_heads, 2u);
    EXPECT_EQ(again.duplicate_heads, 2u);
    // An excluded range over segment 2 reads it again without touching its cache.
    d->table[1].census_valid = 0;
    uint64_t lower = 5, upper = 6;
    SegmentCensusSummary excl;
    ASSERT_EQ(segment_head_census_scan(d.get(), 0, 8, &lower, &upper, 1, nullptr, nullptr, &excl), 0);
    EXPECT_EQ(d->table[1].census_valid, 0);
    EXPECT_EQ(excl.distinct_heads, 1u) << "only seq 5's head is left";
  }
  // The same four records in a single segment must give the same counts, so the result does not
  // depend on where segments were cut.
  ScratchDir one;
  ASSERT_EQ(mkdir(one.seg().c_str(), 0755), 0);
  write_segment_file(one.file(1), 1, {a, a, a, b}, true);
  OpenDir d;
  ASSERT_EQ(d.init(one.seg()), 0);
  ASSERT_EQ(d.scan(), 0);
  SegmentCensusSummary whole;
  ASSERT_EQ(segment_head_census_scan(d.get(), 0, 8, nullptr, nullptr, 0, nullptr, nullptr, &whole), 0);
  EXPECT_EQ(whole.distinct_heads, split.distinct_heads);
  EXPECT_EQ(whole.duplicate_heads, split.duplicate_heads);
}

TEST_F(Walks, PhysicalLagCountsSealedSegmentsBelowTheFloor) {
  for (uint64_t id = 1; id <= 3; id++) write_segment_file(scratch.file(id), id, records_from(id * 10, 2), true);
  OpenDir d;
  ASSERT_EQ(d.init(scratch.seg()), 0);
  ASSERT_EQ(d.scan(), 0);
  uint64_t bytes = 0;
  EXPECT_EQ(segment_dir_physical_lag(d.get(), &bytes), 0u);
  // With the floor at 25, segments 1 (seqs 10, 11) and 2 (20, 21) lie wholly below it and segment
  // 3 (30, 31) does not. Each file has a header slot and two records, so the lag is 2 * 3 * 384 =
  // 2,304 bytes.
  ASSERT_EQ(segment_dir_advance_history_floor(d.get(), 25, 0, 0, 0, 0), 1);
  EXPECT_EQ(segment_dir_physical_lag(d.get(), &bytes), 2u);
  EXPECT_EQ(bytes, 2u * 3 * 384);
}

}  // namespace
