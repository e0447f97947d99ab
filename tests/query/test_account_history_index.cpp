// The account-history index: filing under both accounts, collect order and filters, eviction in ring and rebuild
// mode with the no-split cut, the evict floor, the spill list and its gap, head-table rebuilds, reset, chunked
// copies, a randomized run checked against a brute-force model of every reference filed, and the head-table pages
// populated ahead of filing.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "foundation/ledger_endian.h"
#include "planning/ledger_mem_plan.h"
#include "query/ledger_account_history.h"

namespace {

// Drives the account-history index through its functions and compares the answers with
// hand-written rows or a model kept by the test. References go in through pair() and single(), or
// in batches in the populate tests; they come out through collect() for one account, copy_all() in
// ring order, or take_spill() after eviction. The limit on references links these: reaching it
// evicts about an eighth, raises the evict floor and, with spill enabled, stages what left. Many
// tests therefore set a limit, file consecutive seqs and then check the count and the floor.
constexpr uint64_t NONE = ~uint64_t(0);

struct Account {
  uint8_t id[16];
};

// The number goes into bytes 0 to 7, low byte first, and acct_of() reads it back from there:
// account(258) has 2 in byte 0 and 1 in byte 1. Bytes 8 to 14 stay zero.
Account account(uint64_t n) {
  Account a{};
  for (int i = 0; i < 8; i++)
    a.id[i] = uint8_t(n >> (8 * i));
  a.id[15] = 0xA5;  // a non-zero high half, so both halves feed the hash
  return a;
}

using Hit = std::tuple<uint64_t, uint64_t, uint64_t, uint32_t>;  // timestamp, seq, segment, slot

// Takes over the array: refs is freed here, so a caller must not touch it afterwards. A null array
// with a count of zero is fine, since the loop does not run and free() accepts null.
std::vector<Hit> hits_of(TimestampRef* refs, uint32_t count) {
  std::vector<Hit> hits;
  for (uint32_t i = 0; i < count; i++) {
    EXPECT_EQ(refs[i].reserved, 0u);
    hits.emplace_back(refs[i].timestamp, refs[i].batch_seq, refs[i].segment_id, refs[i].slot);
  }
  free(refs);
  return hits;
}

// A bound of zero means no bound. after_seq is exclusive while the other three are inclusive, so
// after 5 and through 11 returns seqs 6 to 11.
std::vector<Hit> collect(AccountHistoryIndex* index, uint64_t acct, uint64_t after_seq = 0, uint64_t through_seq = 0,
                         uint64_t time_from = 0, uint64_t time_to = 0) {
  TimestampRef* refs = nullptr;
  uint32_t count = 99;
  Account a = account(acct);
  EXPECT_EQ(ledger_account_history_index_collect_range(index, a.id, after_seq, through_seq, time_from, time_to, &refs,
                                                       &count),
            0);
  return hits_of(refs, count);
}

// Copies what the ring holds, oldest position first, across accounts. Tests use it as the
// reference side when checking that the per-account chains find the same references.
std::vector<AccountHistoryRef> copy_all(AccountHistoryIndex* index) {
  AccountHistoryRef* refs = nullptr;
  uint32_t count = 0;
  EXPECT_EQ(ledger_account_history_index_copy_refs(index, &refs, &count), 0);
  std::vector<AccountHistoryRef> all(refs, refs + count);
  free(refs);
  return all;
}

std::vector<AccountHistoryRef> take_spill(AccountHistoryIndex* index) {
  AccountHistoryRef* refs = nullptr;
  uint32_t count = 0;
  EXPECT_EQ(ledger_account_history_index_take_spill(index, &refs, &count), 0);
  std::vector<AccountHistoryRef> taken(refs, refs + count);
  free(refs);
  ledger_account_history_index_spill_done(index, count);
  return taken;
}

uint64_t acct_of(const AccountHistoryRef& r) {
  uint64_t n = 0;
  for (int i = 0; i < 8; i++)
    n |= uint64_t(r.account_id[i]) << (8 * i);
  return n;
}

// Starts each test with 1024 head buckets and a ring of 4096. Tests that need a smaller ring
// destroy this index and initialise it again in place, so TearDown() still has one index to
// destroy.
struct HistoryIndexTest : ::testing::Test {
  AccountHistoryIndex index;
  void SetUp() override { ASSERT_EQ(ledger_account_history_index_init(&index, 1024, 4096), 0); }
  void TearDown() override { ledger_account_history_index_destroy(&index); }

  // A slot of zero stands for the seq, which gives consecutive filings distinct slots. A real slot
  // of zero, which the index ignores, therefore cannot be filed through here.
  int pair(uint64_t debit, uint64_t credit, uint64_t ts, uint64_t seq, uint64_t seg = 1, uint32_t slot = 0) {
    Account d = account(debit), c = account(credit);
    return ledger_account_history_index_record_pair(&index, d.id, c.id, ts, seq, seg, slot ? slot : uint32_t(seq));
  }
  int single(uint64_t acct, uint64_t ts, uint64_t seq, uint32_t slot = 0) {
    Account a = account(acct);
    return ledger_account_history_index_record_account(&index, a.id, ts, seq, 1, slot ? slot : uint32_t(seq));
  }
};

// 512 accounts double to exactly 1024, while 513 double to 1026 and so round up to 2048. From 2^30
// accounts on the count stays at 2^31, and the last row would overflow if it were doubled before
// that bound is applied.
TEST(AccountHistoryBuckets, TwiceTheAccountsAsAPowerOfTwoWithinBounds) {
  struct Row {
    uint64_t accounts;
    uint32_t buckets;
  } rows[] = {{0, 1024},
              {1, 1024},
              {512, 1024},
              {513, 2048},
              {1000, 2048},
              {1u << 20, 1u << 21},
              {(1u << 20) + 1, 1u << 22},
              {uint64_t(1) << 30, 1u << 31},
              {uint64_t(1) << 40, 1u << 31},
              {~uint64_t(0), 1u << 31}};
  for (const Row& row : rows) {
    EXPECT_EQ(ledger_account_history_bucket_count(row.accounts), row.buckets) << row.accounts;
  }
}

TEST(AccountHistoryInit, SizesTablesNotesHeadBytesAndStartsWithNoLowAppend) {
  struct Row {
    // Buckets are rounded up to a power of two, so 3000 becomes 4096, while the ring is just
    // raised to its minimum of 1024: 100 becomes 1024 and 5000 stays as it is.
    uint32_t buckets, ring;
    uint32_t want_buckets, want_ring;
  } rows[] = {{0, 0, 1024, 1024}, {3000, 100, 4096, 1024}, {4096, 5000, 4096, 5000}};
  for (const Row& row : rows) {
    AccountHistoryIndex index;
    uint64_t noted_before = ledger_mem_noted(5);
    ASSERT_EQ(ledger_account_history_index_init(&index, row.buckets, row.ring), 0);
    EXPECT_EQ(index.bucket_count, row.want_buckets);
    EXPECT_EQ(index.ring_capacity, row.want_ring);
    EXPECT_EQ(ledger_mem_noted(5) - noted_before, uint64_t(row.want_buckets) * sizeof(AccountHistoryHead));
    EXPECT_EQ(ledger_account_history_index_take_low_append(&index), NONE);
    EXPECT_EQ(ledger_account_history_index_ref_count(&index), 0u);
    ledger_account_history_index_destroy(&index);
    EXPECT_EQ(index.heads, nullptr);
    EXPECT_EQ(index.initialised, 0);
  }
}

TEST(AccountHistoryInit, AnIndexNotInitialisedAnswersZeroOrEmpty) {
  AccountHistoryIndex index;
  Account a = account(1);
  // Filing into such an index reports success and stores nothing, so a caller need not know
  // whether the history is in use.
  EXPECT_EQ(ledger_account_history_index_record_pair(&index, a.id, a.id, 5, 5, 1, 1), 0);
  EXPECT_EQ(ledger_account_history_index_record_account(&index, a.id, 5, 5, 1, 1), 0);
  TimestampRef sentinel{};
  TimestampRef* hits = &sentinel;  // must be overwritten
  uint32_t count = 7;
  EXPECT_EQ(ledger_account_history_index_collect(&index, a.id, 0, 0, &hits, &count), 0);
  EXPECT_EQ(hits, nullptr);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(ledger_account_history_index_take_low_append(&index), NONE);
  ledger_account_history_index_set_evict_floor(&index, 9);
  EXPECT_EQ(ledger_account_history_index_evict_floor(&index), 0u);
  EXPECT_EQ(ledger_account_history_index_ref_count(&index), 0u);
  ledger_account_history_index_reset(&index);  // no crash, nothing to reset
  ledger_account_history_index_destroy(&index);
}

TEST_F(HistoryIndexTest, FilesUnderBothAccountsOnceForASelfTransferAndIgnoresMissingLocations) {
  ASSERT_EQ(pair(1, 2, 100, 1), 0);
  ASSERT_EQ(pair(3, 3, 101, 2), 0);  // to itself: one reference
  EXPECT_EQ(ledger_account_history_index_ref_count(&index), 3u);
  EXPECT_EQ(collect(&index, 1), (std::vector<Hit>{{100, 1, 1, 1}}));
  EXPECT_EQ(collect(&index, 2), (std::vector<Hit>{{100, 1, 1, 1}}));
  EXPECT_EQ(collect(&index, 3), (std::vector<Hit>{{101, 2, 1, 2}}));
  EXPECT_EQ(index.heads_used, 3u);

  Account a = account(4), b = account(5);
  struct Row {
    uint64_t segment;
    uint32_t slot;
  } rows[] = {{0, 7}, {7, 0}, {0, 0}};
  // A segment or slot of zero means no location. These calls go straight to the index, since
  // pair() would replace the zero slot with the seq. They return 0, yet the counts of references
  // and heads stay at three.
  for (const Row& row : rows) {
    EXPECT_EQ(ledger_account_history_index_record_pair(&index, a.id, b.id, 9, 9, row.segment, row.slot), 0);
    EXPECT_EQ(ledger_account_history_index_record_account(&index, a.id, 9, 9, row.segment, row.slot), 0);
  }
  EXPECT_EQ(ledger_account_history_index_ref_count(&index), 3u);
  EXPECT_EQ(index.heads_used, 3u);
  EXPECT_EQ(ledger_account_history_index_take_low_append(&index), 1u);
}

TEST_F(HistoryIndexTest, CollectReturnsMatchesOldestTimestampFirstWithinSeqAndTimeBounds) {
  // Arrival order differs from time order; equal timestamps order by seq, then segment and slot.
  ASSERT_EQ(pair(1, 2, 500, 5), 0);
  ASSERT_EQ(pair(1, 2, 100, 11), 0);
  ASSERT_EQ(pair(1, 9, 300, 12), 0);
  ASSERT_EQ(pair(1, 9, 300, 12, 1, 3), 0);
  ASSERT_EQ(pair(1, 9, 300, 12, 1, 2), 0);
  ASSERT_EQ(pair(2, 1, 50, 20), 0);
  ASSERT_EQ(pair(1, 1, 200, 10), 0);

  // The lower seq bound is exclusive, so seq 10 drops out along with 5 although it was filed last.
  // Three references share timestamp 300 and seq 12, and their slots 2, 3 and 12 settle the order.
  EXPECT_EQ(collect(&index, 1, 10),
            (std::vector<Hit>{{50, 20, 1, 20}, {100, 11, 1, 11}, {300, 12, 1, 2}, {300, 12, 1, 3}, {300, 12, 1, 12}}));
  // Zero leaves a bound open. The row with through 10 keeps seqs 5 and 10; the one with 5 and 11
  // leaves out 5 and includes 11; times 100 to 300 include both ends; and after 20 nothing is
  // left, as 20 is the highest seq.
  struct Row {
    uint64_t after, through, from, to;
    std::vector<Hit> want;
  } rows[] = {
      {0,
       0,
       0,
       0,
       {{50, 20, 1, 20},
        {100, 11, 1, 11},
        {200, 10, 1, 10},
        {300, 12, 1, 2},
        {300, 12, 1, 3},
        {300, 12, 1, 12},
        {500, 5, 1, 5}}},
      {0, 10, 0, 0, {{200, 10, 1, 10}, {500, 5, 1, 5}}},
      {5, 11, 0, 0, {{100, 11, 1, 11}, {200, 10, 1, 10}}},
      {0, 0, 100, 300, {{100, 11, 1, 11}, {200, 10, 1, 10}, {300, 12, 1, 2}, {300, 12, 1, 3}, {300, 12, 1, 12}}},
      {0, 0, 301, 0, {{500, 5, 1, 5}}},
      {0, 0, 0, 99, {{50, 20, 1, 20}}},
      {20, 0, 0, 0, {}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(collect(&index, 1, row.after, row.through, row.from, row.to), row.want)
        << row.after << " " << row.through << " " << row.from << " " << row.to;
  }
  EXPECT_TRUE(collect(&index, 77).empty());  // unknown account

  Account a = account(1);
  uint32_t count = 0;
  TimestampRef* refs = nullptr;
  EXPECT_EQ(ledger_account_history_index_collect(&index, a.id, 0, 0, nullptr, &count), -1);
  EXPECT_EQ(ledger_account_history_index_collect(&index, a.id, 0, 0, &refs, nullptr), -1);
}

// max_refs 1000 keeps 875; the cut moves past the rest of a seq, unless the whole remainder shares it.
TEST_F(HistoryIndexTest, TheThousandthReferenceEvictsDownToTheKeepMarkWithoutSplittingASeq) {
  // Keeping 875 of 1000 means evicting 125. With pairs the 125th reference is the first of seq 63,
  // so its partner goes too: 126 leave, 874 stay and the floor is 63. When everything shares seq 7
  // there is no seq boundary to move to, so exactly 125 go and the straddle value reports that seq
  // 7 is partly held.
  struct Row {
    const char* name;
    int refs_per_seq;   // 1: self transfers, 2: pairs, 0: every reference shares seq 7
    bool late_arrival;  // one reference arrives below its predecessor's seq: rebuild mode
    uint32_t kept;
    uint64_t floor, straddle;
  } rows[] = {
      {"one per seq, ring mode", 1, false, 875, 125, 0},
      {"pairs, ring mode", 2, false, 874, 63, 0},
      {"one seq for all", 0, false, 875, 7, 7},
      {"one per seq, rebuild mode", 1, true, 875, 125, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ledger_account_history_index_reset(&index);
    ledger_account_history_index_set_max_refs(&index, 1000);
    uint64_t evicted_before = index.evicted_total.load();
    for (uint32_t i = 1; i <= 1000; i++) {
      uint64_t seq = row.refs_per_seq == 0 ? 7 : row.refs_per_seq == 1 ? i : (i + 1) / 2;
      if (row.late_arrival && i == 600) seq = 300;  // a duplicate seq filed late, after seq 599
      // Moves the later seqs down by one, so the sequence continues with 600 after the late 300.
      // The run then holds 1 to 999 with 300 twice, and the cut after 125 references still falls
      // at seq 125.
      if (row.late_arrival && i > 600) seq = i - 1;
      // A pair files two references, so even values of i are skipped: i = 999 files seq 500 and
      // brings the total to 1000.
      if (row.refs_per_seq == 2 && i % 2 == 0) continue;
      int rc = row.refs_per_seq == 2 ? pair(i % 5, i % 5 + 10, seq, seq) : single(i % 5, seq, seq, i);
      ASSERT_EQ(rc, 0);
      uint32_t filed = row.refs_per_seq == 2 ? i + 1 : i;
      // The filing that reaches 1000 has evicted by the time it returns, so the running count is
      // checked only below that.
      if (filed < 1000) {
        ASSERT_EQ(ledger_account_history_index_ref_count(&index), filed);
      }
    }
    uint64_t generation = 0, floor = 0, straddle = 99;
    EXPECT_EQ(ledger_account_history_index_ref_count_gen(&index, &generation, &floor, &straddle), row.kept);
    EXPECT_EQ(floor, row.floor);
    EXPECT_EQ(straddle, row.straddle);
    EXPECT_EQ(index.evicted_total.load() - evicted_before, 1000 - row.kept);
    // What stayed is exactly the newest seqs, and every account's chain still finds all of its references.
    std::vector<AccountHistoryRef> held = copy_all(&index);
    ASSERT_EQ(held.size(), row.kept);
    size_t per_account = 0;
    for (uint64_t acct = 0; acct < 15; acct++)
      per_account += collect(&index, acct).size();
    EXPECT_EQ(per_account, row.kept);
    for (const AccountHistoryRef& r : held) {
      EXPECT_GE(r.batch_seq, row.floor);
      // A straddled seq is evicted in part and held in part, so there equality with the floor is
      // allowed.
      if (row.straddle == 0) {
        EXPECT_GT(r.batch_seq, row.floor);
      }
      EXPECT_EQ(r.next, 0u);
    }
    if (row.late_arrival) {
      EXPECT_EQ(index.unsorted, 0);  // the rebuild sorted the ring
    }
  }
}

// Eviction ahead of need takes, in steps, what the eviction at the limit would take: nothing below a sixteenth
// under the limit, then the oldest whole seqs down to the keep mark, and the limit's own check still holds.
TEST_F(HistoryIndexTest, EvictingAheadTakesTheOldestSeqsInStepsDownToTheKeepMark) {
  // The mark lies a sixteenth under the limit: 1000 / 16 is 62 in whole numbers, so 938. The keep
  // mark lies an eighth under it, 125, hence 875.
  ledger_account_history_index_set_max_refs(&index, 1000);  // keep 875, ahead from 938
  for (uint32_t seq = 1; seq <= 468; seq++)
    ASSERT_EQ(pair(seq % 7, seq % 7 + 10, seq, seq), 0);  // 936 references, two per seq
  EXPECT_FALSE(ledger_account_history_index_evict_ahead(&index, 10)) << "evicted below the mark";
  EXPECT_EQ(ledger_account_history_index_ref_count(&index), 936u);
  ASSERT_EQ(pair(1, 11, 469, 469), 0);  // 938: the mark
  // A chunked copy holds it off.
  ledger_account_history_index_hold_evict_ahead(&index);
  // The hold stops stepping even at the mark; a copy made in chunks would otherwise see positions
  // move between its chunks.
  EXPECT_FALSE(ledger_account_history_index_evict_ahead(&index, 10)) << "evicted while held";
  EXPECT_EQ(ledger_account_history_index_ref_count(&index), 938u);
  ledger_account_history_index_release_evict_ahead(&index);
  uint32_t steps = 0;
  uint32_t before = ledger_account_history_index_ref_count(&index);
  bool more = true;
  // A step takes up to ten references and the filing after it adds two, so the count shrinks by
  // eight at a time at best. Once begun, stepping goes on below 938 until it answers that nothing
  // is left to take; the bound of 100 ends a loop that does not converge.
  while (more && steps < 100) {
    more = ledger_account_history_index_evict_ahead(&index, 10);
    steps++;
    uint32_t now = ledger_account_history_index_ref_count(&index);
    EXPECT_LE(before - now, 10u) << "a step took more than it was given, whole seqs of two references";
    EXPECT_EQ((before - now) % 2, 0u) << "a step split a seq";
    before = now;
    if (more) {
      // Filing goes on between steps.
      ASSERT_EQ(pair(2, 12, 469 + steps, 469 + steps), 0);
      before += 2;
    }
  }
  EXPECT_GT(steps, 2u);
  uint32_t kept = ledger_account_history_index_ref_count(&index);
  EXPECT_EQ(kept, 874u);
  EXPECT_FALSE(ledger_account_history_index_evict_ahead(&index, 10)) << "stepped on below the keep mark";
  // What stayed is the newest seqs, every chain intact, and the floor is the highest seq evicted.
  uint64_t floor = ledger_account_history_index_evict_floor(&index);
  std::vector<AccountHistoryRef> held = copy_all(&index);
  ASSERT_EQ(held.size(), kept);
  for (const AccountHistoryRef& r : held)
    EXPECT_GT(r.batch_seq, floor);
  EXPECT_EQ(held.front().batch_seq, floor + 1);
  size_t per_account = 0;
  for (uint64_t acct = 0; acct < 17; acct++)
    per_account += collect(&index, acct).size();
  EXPECT_EQ(per_account, kept);
  // Filing began at seq 1 with two references per seq, so a floor of 70, for example, would mean
  // that 140 were evicted.
  EXPECT_EQ(index.evicted_total.load(), 2 * floor);
  // Below the mark again, a step does nothing until filing reaches it.
  EXPECT_FALSE(ledger_account_history_index_evict_ahead(&index, 10));
  EXPECT_EQ(ledger_account_history_index_ref_count(&index), kept);
  // Without stepping, the limit's check evicts as before.
  uint64_t evicted = index.evicted_total.load();
  uint32_t pairs = 0;
  // The last step filed nothing, so 469 + steps is the next unused seq. From 874 references, 63
  // pairs add 126 and reach 1000, where the limit's check evicts 126 again and leaves 874.
  for (uint64_t seq = 469 + steps; index.evicted_total.load() == evicted && pairs < 1000; seq++, pairs++)
    ASSERT_EQ(pair(3, 13, seq, seq), 0);
  EXPECT_EQ(pairs, 63u) << "the limit's check ran elsewhere than at the limit";
  EXPECT_EQ(ledger_account_history_index_ref_count(&index), 874u);
}

TEST_F(HistoryIndexTest, BelowTheFloorARecordGoesToTheSpillListUntilItHoldsFourTimesMaxRefs) {
  ledger_account_history_index_set_max_refs(&index, 8);  // keep 7
  ledger_account_history_index_enable_spill(&index);
  // The eighth filing reaches the limit and evicts one reference, seq 1, which becomes the floor
  // and the first entry on the spill list.
  for (uint64_t seq = 1; seq <= 8; seq++)
    ASSERT_EQ(single(1, seq, seq), 0);
  ASSERT_EQ(ledger_account_history_index_evict_floor(&index), 1u);
  ASSERT_EQ(ledger_account_history_index_spill_staged(&index), 1u);  // the evicted seq 1
  (void)ledger_account_history_index_take_low_append(&index);

  // Late pairs at or below the floor: never in the ring, spilled both sides, low-append untouched.
  ASSERT_EQ(pair(2, 3, 1, 1, 2, 1), 0);
  EXPECT_EQ(ledger_account_history_index_ref_count(&index), 7u);
  EXPECT_EQ(ledger_account_history_index_spill_staged(&index), 3u);
  EXPECT_EQ(index.evicted_total.load(), 3u);
  EXPECT_TRUE(collect(&index, 2).empty());
  EXPECT_EQ(ledger_account_history_index_take_low_append(&index), NONE);

  // The list stops at 4 x 8 = 32; the next one raises the gap to its seq and is still counted.
  for (uint32_t slot = 2; ledger_account_history_index_spill_staged(&index) < 32 && slot < 100; slot++) {
    // A self transfer adds one entry, so the list can be filled to exactly 32, where pairs would
    // step from 31 to 33.
    ASSERT_EQ(pair(4, 4, 1, 1, 3, slot), 0);
  }
  ASSERT_EQ(ledger_account_history_index_spill_staged(&index), 32u);
  EXPECT_EQ(ledger_account_history_index_spill_gap(&index), 0u);
  uint64_t evicted = index.evicted_total.load();
  // Dropped for want of room; the gap is how a caller learns up to which seq the spilled history
  // may be incomplete.
  ASSERT_EQ(pair(4, 4, 1, 1, 4, 1), 0);
  EXPECT_EQ(ledger_account_history_index_spill_staged(&index), 32u);
  EXPECT_EQ(ledger_account_history_index_spill_gap(&index), 1u);
  EXPECT_EQ(index.evicted_total.load(), evicted + 1);

  // Spilled references carry no ring link; taking them counts them pending until done.
  AccountHistoryRef* refs = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(ledger_account_history_index_take_spill(&index, &refs, &count), 0);
  ASSERT_EQ(count, 32u);
  EXPECT_EQ(refs[0].batch_seq, 1u);
  EXPECT_EQ(acct_of(refs[0]), 1u);
  for (uint32_t i = 0; i < count; i++)
    EXPECT_EQ(refs[i].next, 0u);
  free(refs);
  EXPECT_EQ(ledger_account_history_index_spill_staged(&index), 0u);
  EXPECT_EQ(ledger_account_history_index_spill_pending(&index), 32u);
  ledger_account_history_index_spill_done(&index, 30);
  EXPECT_EQ(ledger_account_history_index_spill_pending(&index), 2u);
  ledger_account_history_index_spill_done(&index, 5);  // over-reporting saturates
  EXPECT_EQ(ledger_account_history_index_spill_pending(&index), 0u);
  EXPECT_EQ(ledger_account_history_index_take_spill(&index, nullptr, &count), -1);
}

TEST_F(HistoryIndexTest, WithoutSpillEvictedAndBelowFloorReferencesAreDroppedAndCounted) {
  ledger_account_history_index_set_max_refs(&index, 8);
  for (uint64_t seq = 1; seq <= 8; seq++)
    ASSERT_EQ(single(1, seq, seq), 0);
  ASSERT_EQ(pair(2, 3, 1, 1, 2, 1), 0);
  EXPECT_EQ(index.evicted_total.load(), 3u);
  EXPECT_EQ(ledger_account_history_index_spill_staged(&index), 0u);
  EXPECT_EQ(ledger_account_history_index_spill_gap(&index), 0u);
}

// An eviction batch that would pass the bound is refused whole: the gap covers the new floor.
TEST_F(HistoryIndexTest, AnEvictionBatchThatDoesNotFitTheSpillListRaisesTheGapToTheNewFloor) {
  ledger_account_history_index_set_max_refs(&index, 8);
  ledger_account_history_index_enable_spill(&index);
  uint64_t seq = 1;
  // With a limit of 8, each single from seq 8 on evicts one reference, so the list reaches 31 at
  // seq 38. The room is 4 x 8 = 32.
  for (; ledger_account_history_index_spill_staged(&index) < 31 && seq < 100; seq++)
    ASSERT_EQ(single(1, seq, seq), 0);
  ASSERT_EQ(ledger_account_history_index_spill_staged(&index), 31u);
  ASSERT_EQ(ledger_account_history_index_spill_gap(&index), 0u);
  // Two references per seq now: the next eviction moves 2 and would make 33.
  uint64_t floor = ledger_account_history_index_evict_floor(&index);
  for (uint64_t end = seq + 8; ledger_account_history_index_evict_floor(&index) == floor && seq < end; seq++) {
    // Seven references are held; the pair makes nine, so two must go to get back to seven. The one
    // free place is not used for half of the batch, and the list stays at 31.
    ASSERT_EQ(pair(1, 2, seq, seq), 0);
  }
  ASSERT_NE(ledger_account_history_index_evict_floor(&index), floor);
  EXPECT_EQ(ledger_account_history_index_spill_staged(&index), 31u);
  EXPECT_EQ(ledger_account_history_index_spill_gap(&index), ledger_account_history_index_evict_floor(&index));
}

TEST_F(HistoryIndexTest, RecordAccountSkipsTheFloorTestButLowersTheLowAppendMark) {
  ledger_account_history_index_set_evict_floor(&index, 50);
  ledger_account_history_index_set_evict_floor(&index, 20);  // only raises
  EXPECT_EQ(ledger_account_history_index_evict_floor(&index), 50u);
  // Filing for one account accepts seq 10 under the floor of 50, and that is what lowers the mark
  // to 10; seq 11 as a pair is turned away.
  ASSERT_EQ(single(1, 10, 10), 0);
  ASSERT_EQ(pair(1, 2, 11, 11), 0);  // below the floor: refused
  EXPECT_EQ(collect(&index, 1), (std::vector<Hit>{{10, 10, 1, 10}}));
  EXPECT_EQ(ledger_account_history_index_take_low_append(&index), 10u);
  EXPECT_EQ(ledger_account_history_index_take_low_append(&index), NONE);
  // Lets a caller that took the mark put it back without hiding a lower one filed in the meantime.
  ledger_account_history_index_restore_low_append(&index, 30);
  ledger_account_history_index_restore_low_append(&index, 40);  // only lowers
  EXPECT_EQ(ledger_account_history_index_take_low_append(&index), 30u);
  ledger_account_history_index_set_spill_gap(&index, 9);
  ledger_account_history_index_set_spill_gap(&index, 3);
  EXPECT_EQ(ledger_account_history_index_spill_gap(&index), 9u);
}

TEST_F(HistoryIndexTest, AnAccountWhoseChainWasEmptiedByEvictionStartsANewChain) {
  ledger_account_history_index_set_max_refs(&index, 8);
  ASSERT_EQ(single(1, 1, 1), 0);
  for (uint64_t seq = 2; seq <= 8; seq++)
    ASSERT_EQ(single(2, seq, seq), 0);
  ASSERT_EQ(ledger_account_history_index_evict_floor(&index), 1u);  // ring mode took account 1's only reference
  ASSERT_TRUE(collect(&index, 1).empty());
  // Account 1 still has a head with no chain behind it. The new reference must not link to the
  // ring position of the evicted one, which a later reference may come to occupy.
  ASSERT_EQ(single(1, 9, 9), 0);
  EXPECT_EQ(collect(&index, 1), (std::vector<Hit>{{9, 9, 1, 9}}));
  EXPECT_EQ(collect(&index, 2).size(), 6u);  // seq 2 went at the 9th reference
}

// The home bucket is the golden-ratio combine of the id's halves through the MurmurHash3 finaliser.
TEST_F(HistoryIndexTest, AnAccountLandsInItsHomeBucket) {
  auto home = [](const Account& a) {
    uint64_t lo = 0, hi = 0;
    for (int i = 0; i < 8; i++) {
      lo |= uint64_t(a.id[i]) << (8 * i);
      hi |= uint64_t(a.id[8 + i]) << (8 * i);
    }
    uint64_t h = lo ^ (hi + 0x9e3779b97f4a7c15ULL + (lo << 6) + (lo >> 2));
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return uint32_t(h & 1023);
  };
  for (uint64_t n : {1u, 2u, 977u, 65536u}) {
    ledger_account_history_index_reset(&index);  // an empty table: no collision moves it
    Account a = account(n);
    // Puts something into the upper half that differs between small accounts, so the test would
    // notice if that half were left out of the hash: n = 1 gives 7 and n = 2 gives 14.
    a.id[12] = uint8_t(n * 7);
    ASSERT_EQ(ledger_account_history_index_record_pair(&index, a.id, a.id, 1, 1, 1, 1), 0);
    const AccountHistoryHead& head = index.heads[home(a)];
    EXPECT_EQ(head.state, 1) << n;
    EXPECT_EQ(memcmp(head.account_id, a.id, 16), 0) << n;
  }
}

// Accounts evicted in ring mode keep their (empty) heads; once the table is full, the next new account rebuilds
// it from the ring and so reclaims them.
TEST_F(HistoryIndexTest, AFullHeadTableIsRebuiltReclaimingHeadsOfAccountsWithoutReferences) {
  ledger_account_history_index_set_max_refs(&index, 8);
  uint64_t seq = 1;
  // Each account files once and is soon evicted, so seven references remain, seqs 494 to 500,
  // while 500 heads stay. That is under half of the 1024 buckets, which keeps eviction from
  // rebuilding the table.
  for (uint64_t acct = 1; acct <= 500; acct++, seq++)
    ASSERT_EQ(pair(acct, acct, seq, seq), 0);
  ASSERT_EQ(index.heads_used, 500u);  // ring mode: stayed at most half full, dead heads kept
  ASSERT_EQ(ledger_account_history_index_ref_count(&index), 7u);
  // A limit of zero means none, so the next 524 accounts keep their references and fill the table.
  ledger_account_history_index_set_max_refs(&index, 0);
  for (uint64_t acct = 501; acct <= 1024; acct++, seq++)
    ASSERT_EQ(pair(acct, acct, seq, seq), 0);
  ASSERT_EQ(index.heads_used, 1024u);

  uint64_t generation_before = 0;
  ledger_account_history_index_ref_count_gen(&index, &generation_before, nullptr, nullptr);
  // No free head is left for account 5000. The rebuild keeps heads just for accounts found in the
  // ring, 7 old and 524 newer ones, and the new account makes 532. The generation rises, so a copy
  // in progress can notice.
  ASSERT_EQ(pair(5000, 5000, seq, seq), 0);
  EXPECT_EQ(index.heads_used, 7u + 524u + 1u);
  uint64_t generation_after = 0;
  EXPECT_EQ(ledger_account_history_index_ref_count_gen(&index, &generation_after, nullptr, nullptr), 532u);
  EXPECT_GT(generation_after, generation_before);
  EXPECT_TRUE(collect(&index, 1).empty());
  EXPECT_EQ(collect(&index, 494), (std::vector<Hit>{{494, 494, 1, 494}}));
  EXPECT_EQ(collect(&index, 1024), (std::vector<Hit>{{1024, 1024, 1, 1024}}));
  EXPECT_EQ(collect(&index, 5000), (std::vector<Hit>{{seq, seq, 1, uint32_t(seq)}}));
}

TEST_F(HistoryIndexTest, AFullHeadTableWhoseHeadsAreAllInUseFailsTheAppendAndChangesNothing) {
  for (uint64_t acct = 1; acct <= 1024; acct++)
    ASSERT_EQ(pair(acct, acct, acct, acct), 0);
  ASSERT_EQ(index.heads_used, 1024u);
  // The 1024 accounts each hold a reference, so a rebuild frees nothing and filing fails. In the
  // second call account 1 gets no reference either, though it has a head, as its single hit
  // checked below shows.
  EXPECT_EQ(pair(5000, 5000, 2000, 2000), -1);
  EXPECT_EQ(pair(5000, 1, 2001, 2001), -1);  // the debit side fails first
  EXPECT_EQ(ledger_account_history_index_ref_count(&index), 1024u);
  EXPECT_TRUE(collect(&index, 5000).empty());
  for (uint64_t acct : {1u, 512u, 1024u}) {
    EXPECT_EQ(collect(&index, acct), (std::vector<Hit>{{acct, acct, 1, uint32_t(acct)}}));
  }
  ASSERT_EQ(pair(1, 1, 3000, 3000), 0);  // known accounts still file
  EXPECT_EQ(collect(&index, 1).size(), 2u);
}

TEST_F(HistoryIndexTest, MoreThanHalfFullHeadsSwitchEvictionToRebuildModeWhichPurgesDeadHeads) {
  for (uint64_t acct = 1; acct <= 600; acct++)
    ASSERT_EQ(pair(acct, acct, acct, acct), 0);
  // Set after 600 filings, so the next one reaches it. A keep mark of 601 - 601 / 8 = 526 evicts
  // seqs 1 to 75. With more than 512 of the 1024 heads in use the eviction rebuilds the table, and
  // one head per held reference remains.
  ledger_account_history_index_set_max_refs(&index, 601);  // keep 526
  ASSERT_EQ(pair(601, 601, 601, 601), 0);
  EXPECT_EQ(ledger_account_history_index_ref_count(&index), 526u);
  EXPECT_EQ(index.heads_used, 526u);
  EXPECT_EQ(ledger_account_history_index_evict_floor(&index), 75u);
  EXPECT_TRUE(collect(&index, 75).empty());
  EXPECT_EQ(collect(&index, 76).size(), 1u);
}

// The ring wraps after ring-mode evictions; growing a wrapped ring rotates it and translates every chain link.
TEST_F(HistoryIndexTest, ChainsSurviveRingWrapAndGrowthOfAWrappedRing) {
  AccountHistoryIndex& small = index;
  ledger_account_history_index_destroy(&small);
  ASSERT_EQ(ledger_account_history_index_init(&small, 0, 0), 0);  // ring of 1024
  ledger_account_history_index_set_max_refs(&small, 1000);
  std::vector<std::vector<Hit>> model(5);
  uint64_t seq = 1;
  auto file = [&](uint64_t acct) {
    Account a = account(acct);
    // Timestamps fall as seqs rise, so the sorted answer runs against the order of arrival.
    ASSERT_EQ(ledger_account_history_index_record_account(&small, a.id, 10000 - seq, seq, 1, uint32_t(seq)), 0);
    model[acct].emplace_back(10000 - seq, seq, 1, uint32_t(seq));
    seq++;
  };
  // Filings 1000 and 1125 each evict 125, so the ring starts at 250 and holds 950 references after
  // 1200 filings. 250 + 950 = 1200 passes the capacity of 1024, which means the newest references
  // lie at the front of the array.
  for (int i = 0; i < 1200; i++)
    file(uint64_t(i % 5));
  ASSERT_GT(small.ring_start + small.ref_count, small.ring_capacity);  // wrapped
  ledger_account_history_index_set_max_refs(&small, 0);
  // Without a limit nothing is evicted, so the ring fills to 1024 and then has to double. The
  // bound on seq ends the loop if it does not, and keeps 10000 - seq positive.
  while (small.ring_capacity == 1024 && seq < 5000)
    file(uint64_t(seq % 3));
  ASSERT_EQ(small.ring_capacity, 2048u);
  EXPECT_EQ(small.ring_start, 0u);
  uint64_t floor = ledger_account_history_index_evict_floor(&small);
  for (uint64_t acct = 0; acct < 5; acct++) {
    std::vector<Hit> want;
    for (const Hit& h : model[acct]) {
      if (std::get<1>(h) > floor) want.push_back(h);
    }
    std::sort(want.begin(), want.end());
    TimestampRef* refs = nullptr;
    uint32_t count = 0;
    Account a = account(acct);
    ASSERT_EQ(ledger_account_history_index_collect(&small, a.id, 0, 0, &refs, &count), 0);
    EXPECT_EQ(hits_of(refs, count), want) << acct;
  }
}

TEST_F(HistoryIndexTest, ResetEmptiesTheIndexAndMarksEverythingAsNewlyAppended) {
  ledger_account_history_index_set_max_refs(&index, 8);
  ledger_account_history_index_enable_spill(&index);
  for (uint64_t seq = 1; seq <= 20; seq++)
    ASSERT_EQ(pair(1, 2, seq, seq), 0);
  ledger_account_history_index_set_spill_gap(&index, 4);
  uint64_t generation_before = 0;
  ledger_account_history_index_ref_count_gen(&index, &generation_before, nullptr, nullptr);
  // The generation goes up instead of starting over, so a chunked copy from before the reset
  // cannot take the emptied index for the one it began with.
  ledger_account_history_index_reset(&index);
  uint64_t generation = 0, floor = 9, straddle = 9;
  EXPECT_EQ(ledger_account_history_index_ref_count_gen(&index, &generation, &floor, &straddle), 0u);
  EXPECT_GT(generation, generation_before);
  EXPECT_EQ(floor, 0u);
  EXPECT_EQ(straddle, 0u);
  EXPECT_EQ(ledger_account_history_index_spill_gap(&index), 0u);
  EXPECT_EQ(ledger_account_history_index_spill_staged(&index), 0u);
  EXPECT_EQ(index.heads_used, 0u);
  EXPECT_TRUE(collect(&index, 1).empty());
  // Zero lies under the seqs filed from here on, so a caller that takes the mark treats the whole
  // history as new; NONE would mean that nothing was appended.
  EXPECT_EQ(ledger_account_history_index_take_low_append(&index), 0u);
  ASSERT_EQ(pair(1, 2, 3, 3), 0);  // refiling from seq 1 works again
  EXPECT_EQ(collect(&index, 2), (std::vector<Hit>{{3, 3, 1, 3}}));
}

TEST_F(HistoryIndexTest, ChunkedCopiesFollowRingOrderAndRevealAGenerationChange) {
  // The keep mark is 100 - 100 / 8 = 88, so evictions of 12 at seqs 100, 112, 124, 136 and 148
  // leave 90 references, seqs 61 to 150, starting at ring position 60.
  ledger_account_history_index_set_max_refs(&index, 100);
  for (uint64_t seq = 1; seq <= 150; seq++)
    ASSERT_EQ(pair(seq % 4, seq % 4, seq, seq), 0);
  ASSERT_NE(index.ring_start, 0u);
  std::vector<AccountHistoryRef> all = copy_all(&index);
  ASSERT_EQ(all.size(), index.ref_count);
  for (size_t i = 1; i < all.size(); i++)
    EXPECT_EQ(all[i].batch_seq, all[i - 1].batch_seq + 1);

  AccountHistoryRef chunk[40];
  uint32_t copied = 0;
  uint64_t generation_first = 0, generation_second = 0;
  std::vector<AccountHistoryRef> chunks;
  // Advances by what was copied, not by the chunk size: 40, 40, 10 and then 0, which ends the
  // loop.
  for (uint32_t first = 0;; first += copied) {
    ASSERT_EQ(ledger_account_history_index_copy_refs_range(&index, first, 40, chunk, &copied, &generation_second), 0);
    if (first == 0) generation_first = generation_second;
    if (copied == 0) break;
    chunks.insert(chunks.end(), chunk, chunk + copied);
  }
  EXPECT_EQ(generation_first, generation_second);
  ASSERT_EQ(chunks.size(), all.size());
  EXPECT_EQ(memcmp(chunks.data(), all.data(), all.size() * sizeof(AccountHistoryRef)), 0);

  // An eviction between two chunks changes the generation the caller sees.
  ASSERT_EQ(ledger_account_history_index_copy_refs_range(&index, 0, 40, chunk, &copied, &generation_first), 0);
  uint64_t evicted = index.evicted_total.load();
  for (uint64_t seq = 151; index.evicted_total.load() == evicted && seq < 200; seq++) {
    ASSERT_EQ(pair(1, 1, seq, seq), 0);
  }
  ASSERT_GT(index.evicted_total.load(), evicted);
  ASSERT_EQ(ledger_account_history_index_copy_refs_range(&index, 40, 40, chunk, &copied, &generation_second), 0);
  EXPECT_NE(generation_first, generation_second);

  EXPECT_EQ(ledger_account_history_index_copy_refs_range(&index, 0, 0, chunk, &copied, nullptr), 0);
  EXPECT_EQ(copied, 0u);
  EXPECT_EQ(ledger_account_history_index_copy_refs_range(&index, 0, 4, nullptr, &copied, nullptr), -1);
  EXPECT_EQ(ledger_account_history_index_copy_refs_range(&index, 0, 4, chunk, nullptr, nullptr), -1);
  EXPECT_EQ(ledger_account_history_index_copy_refs(&index, nullptr, &copied), -1);
}

// Random accounts, times and mostly increasing seqs with late arrivals, under a small bound with spill, draining
// the spill list on and off (with a stretch that lets it overflow): every reference filed is in the index, taken
// from the spill list, or lost under spill_gap, and every collect equals the filter of what the index holds.
TEST_F(HistoryIndexTest, RandomizedFilingAccountsForEveryReferenceAndCollectMatchesAModel) {
  const uint32_t seed = 20240611;
  SCOPED_TRACE(seed);
  std::mt19937_64 rng(seed);
  ledger_account_history_index_destroy(&index);
  ASSERT_EQ(ledger_account_history_index_init(&index, 0, 0), 0);  // a ring of 1024 wraps within the run
  // Small enough for evictions to be frequent: the keep mark is 56 and the spill list holds up to
  // 256.
  ledger_account_history_index_set_max_refs(&index, 64);
  ledger_account_history_index_enable_spill(&index);

  using Key = std::tuple<uint64_t, uint64_t, uint64_t, uint64_t, uint32_t>;  // account, ts, seq, segment, slot
  auto key = [](const AccountHistoryRef& r) { return Key{acct_of(r), r.timestamp, r.batch_seq, r.segment_id, r.slot}; };
  // Sets fit because segment and slot together are unique to a filing, so two filings cannot share
  // a key: i = 1999 gives segment 2 and slot 1000. A self transfer gives one key, as the index
  // files one reference.
  std::set<Key> filed, taken;
  const int N = 20000;
  uint64_t next_seq = 1;
  auto check_collects = [&] {
    std::vector<AccountHistoryRef> held = copy_all(&index);
    uint64_t floor = ledger_account_history_index_evict_floor(&index);
    uint64_t straddle = 0;
    ledger_account_history_index_ref_count_gen(&index, nullptr, nullptr, &straddle);
    for (const AccountHistoryRef& r : held) {
      // A held reference lies above the floor, unless eviction had to cut within one seq; then
      // that seq equals both the floor and the straddle value.
      ASSERT_TRUE(r.batch_seq > floor || (r.batch_seq == floor && straddle == floor)) << r.batch_seq;
    }
    uint64_t after = rng() % next_seq, through = rng() % 2 ? 0 : after + rng() % 200;
    uint64_t from = rng() % 2 ? 0 : rng() % 10000, to = rng() % 2 ? 0 : from + rng() % 5000;
    for (uint64_t acct = 0; acct < 7; acct++) {
      std::vector<Hit> all, window;
      for (const AccountHistoryRef& r : held) {
        if (acct_of(r) != acct) continue;
        Hit h{r.timestamp, r.batch_seq, r.segment_id, r.slot};
        all.push_back(h);
        if (after < r.batch_seq && (through == 0 || r.batch_seq <= through) && (from == 0 || r.timestamp >= from) &&
            (to == 0 || r.timestamp <= to)) {
          window.push_back(h);
        }
      }
      std::sort(all.begin(), all.end());
      std::sort(window.begin(), window.end());
      ASSERT_EQ(collect(&index, acct), all) << acct;
      ASSERT_EQ(collect(&index, acct, after, through, from, to), window) << acct;
    }
  };
  for (int i = 0; i < N; i++) {
    uint64_t seq = next_seq++;
    // Stretches without late arrivals evict in ring mode and wrap the ring; late ones switch to rebuild mode.
    bool late_stretch = (i / 2000) % 2 == 1;
    // Goes back by 1 to 50, and the test for more than 60 keeps the result at 11 or above.
    // next_seq is not touched, so later seqs continue where they were.
    if (late_stretch && rng() % 10 == 0 && seq > 60) seq -= 1 + rng() % 50;
    uint64_t debit = rng() % 7, credit = rng() % 7;
    uint64_t ts = 1 + rng() % 10000, segment = 1 + i / 1000;
    uint32_t slot = 1 + uint32_t(i % 1000);
    Account d = account(debit), c = account(credit);
    ASSERT_EQ(ledger_account_history_index_record_pair(&index, d.id, c.id, ts, seq, segment, slot), 0);
    filed.insert(Key{debit, ts, seq, segment, slot});
    filed.insert(Key{credit, ts, seq, segment, slot});
    bool draining = i < 8000 || i >= 12000;  // 8000..12000: the list overflows and the gap rises
    // Twenty filings bring at most 40 references, which the list's 256 places can take between two
    // drains; over the 4000 filings without draining they run out.
    if (draining && i % 20 == 0) {
      for (const AccountHistoryRef& r : take_spill(&index))
        ASSERT_TRUE(taken.insert(key(r)).second);
    }
    if (i % 1000 == 999) {
      check_collects();
      // An ASSERT inside the lambda returns from the lambda alone, so the loop has to look for the
      // failure itself.
      if (HasFatalFailure()) break;
    }
  }
  for (const AccountHistoryRef& r : take_spill(&index))
    ASSERT_TRUE(taken.insert(key(r)).second);
  EXPECT_EQ(ledger_account_history_index_spill_pending(&index), 0u);

  std::vector<AccountHistoryRef> held = copy_all(&index);
  std::set<Key> present = taken;
  for (const AccountHistoryRef& r : held)
    ASSERT_TRUE(present.insert(key(r)).second) << "held and taken";
  uint64_t gap = ledger_account_history_index_spill_gap(&index);
  EXPECT_GT(gap, 0u);
  size_t lost = 0;
  for (const Key& k : present)
    ASSERT_TRUE(filed.count(k)) << "a reference nobody filed";
  for (const Key& k : filed) {
    if (present.count(k)) continue;
    lost++;
    ASSERT_LE(std::get<2>(k), gap);
  }
  EXPECT_EQ(held.size() + taken.size() + lost, filed.size());
  // Evictions count references staged as well as dropped, so taking away what the test received
  // leaves the dropped ones.
  EXPECT_EQ(lost, index.evicted_total.load() - taken.size());
  EXPECT_EQ(uint64_t(ledger_account_history_index_ref_count(&index)) + index.evicted_total.load(), filed.size());
}

// Writers, readers and a spill drainer at once: every reference ends up held, taken or counted.
TEST_F(HistoryIndexTest, ConcurrentFilingCollectingAndDrainingLoseNothingUncounted) {
  ledger_account_history_index_set_max_refs(&index, 256);
  ledger_account_history_index_enable_spill(&index);
  constexpr int PER_WRITER = 4000;
  std::atomic<int> writers_left{2};
  std::atomic<uint64_t> taken{0};
  auto writer = [&](uint64_t lane) {
    for (int i = 0; i < PER_WRITER; i++) {
      Account d = account(lane), c = account(lane + 10 + uint64_t(i % 3));
      // Lane 1 files odd seqs and lane 2 even ones: i = 0 gives 1 and 2, i = 1 gives 3 and 4. The
      // lanes run at their own pace, so one may file under a floor raised by the other.
      uint64_t seq = uint64_t(i) * 2 + lane;
      EXPECT_EQ(ledger_account_history_index_record_pair(&index, d.id, c.id, seq, seq, 1 + lane, uint32_t(i + 1)), 0);
    }
    writers_left--;
  };
  auto reader = [&] {
    for (int round = 0; round < 5000 && writers_left.load() > 0; round++) {
      Account a = account(round % 2 + 1);
      TimestampRef* refs = nullptr;
      uint32_t count = 0;
      EXPECT_EQ(ledger_account_history_index_collect(&index, a.id, 0, 0, &refs, &count), 0);
      for (uint32_t i = 1; i < count; i++)
        EXPECT_LE(refs[i - 1].timestamp, refs[i].timestamp);
      free(refs);
    }
  };
  auto drainer = [&] {
    for (int round = 0; round < 100000 && writers_left.load() > 0; round++) {
      taken += take_spill(&index).size();
    }
  };
  std::thread threads[] = {std::thread(writer, 1), std::thread(writer, 2), std::thread(reader), std::thread(drainer)};
  for (std::thread& t : threads)
    t.join();
  taken += take_spill(&index).size();
  // Two writers, and two references a pair since debit and credit differ: 16000.
  uint64_t filed = 2 * 2 * PER_WRITER;
  EXPECT_EQ(ledger_account_history_index_ref_count(&index) + index.evicted_total.load(), filed);
  // Not an equality, as the drainer may fall behind, and references that find the list full are
  // then counted as evicted without being handed out.
  EXPECT_LE(taken.load() + ledger_account_history_index_ref_count(&index), filed);
}

// A head table mapped on its own: populating the pages a batch will file into faults in the regions its accounts
// name and no other, and what is filed, before or after, reads as in a table never populated.
TEST(AccountHistoryPopulate, TheNamedRegionsAreResidentAndFilingReadsAsWithout) {
  constexpr uint32_t BUCKETS = 1u << 18;  // 7 MiB of heads: four 2 MiB regions
  constexpr size_t REGION = size_t(2) << 20;
  AccountHistoryIndex with, without;
  ASSERT_EQ(ledger_account_history_index_init(&with, BUCKETS, 4096), 0);
  ASSERT_EQ(ledger_account_history_index_init(&without, BUCKETS, 4096), 0);
  ASSERT_NE(with.populated, nullptr);
  std::vector<TxnSegmentRecord> records(200);
  std::vector<const TxnSegmentRecord*> ptrs;
  std::vector<uint64_t> segments(records.size(), 1);
  std::vector<uint32_t> slots;
  for (uint32_t i = 0; i < records.size(); i++) {
    // Even records go from account 1 to 2 and odd ones back, so the batch names two accounts and
    // at most two regions, and each account ends with 200 references.
    Account debit = account(1 + i % 2), credit = account(2 - i % 2);
    memcpy(records[i].bytes + TxnSegmentRecord::DEBIT_ACCOUNT_ID, debit.id, 16);
    memcpy(records[i].bytes + TxnSegmentRecord::CREDIT_ACCOUNT_ID, credit.id, 16);
    put_u64le(records[i].bytes + TxnSegmentRecord::BATCH_SEQ, i + 1);
    put_u64le(records[i].bytes + TxnSegmentRecord::TIMESTAMP, 1000 + i);
    ptrs.push_back(&records[i]);
    slots.push_back(i + 1);
  }
  // The regions are the table's 2 MiB-aligned stretches, the partial first and last included.
  uintptr_t base = reinterpret_cast<uintptr_t>(with.heads),
            end = base + uintptr_t(BUCKETS) * sizeof(AccountHistoryHead);
  // The table's address rounded down to 2 MiB. The populated bits count from there, so region 0
  // may begin before the table does.
  uintptr_t first = base & ~uintptr_t(REGION - 1);
  uint32_t regions = uint32_t((end - first + REGION - 1) / REGION);
  size_t page = size_t(sysconf(_SC_PAGESIZE));
  // Resident pages of a region, and its page count.
  auto pages_of = [&](uint32_t region, size_t* resident) {
    uintptr_t from = std::max(base, first + region * REGION), to = std::min(end, first + (region + 1) * REGION);
    std::vector<unsigned char> pages((to - from + page - 1) / page);
    EXPECT_EQ(mincore(reinterpret_cast<void*>(from), to - from, pages.data()), 0);
    *resident = size_t(std::count_if(pages.begin(), pages.end(), [](unsigned char p) { return (p & 1) != 0; }));
    return pages.size();
  };
  ledger_account_history_index_populate(&with, ptrs.data(), 100);
  uint32_t named = 0;
  for (uint32_t region = 0; region < regions; region++) {
    bool bit = (with.populated[0].load() >> region & 1) != 0;
    named += bit ? 1 : 0;
    size_t resident = 0, pages = pages_of(region, &resident);
    // A region without its bit must have no resident page, which also shows that init does not
    // write to the heads.
    EXPECT_EQ(resident, bit ? pages : 0u) << region;
  }
  EXPECT_GE(named, 1u);
  EXPECT_LE(named, 2u);  // two accounts
  for (AccountHistoryIndex* index : {&with, &without}) {
    EXPECT_EQ(ledger_account_history_index_record_txns(index, ptrs.data(), segments.data(), slots.data(), 100), 0u);
  }
  ledger_account_history_index_populate(&with, ptrs.data(), uint32_t(ptrs.size()));  // over filed heads
  for (AccountHistoryIndex* index : {&with, &without}) {
    EXPECT_EQ(ledger_account_history_index_record_txns(index, ptrs.data() + 100, segments.data() + 100,
                                                       slots.data() + 100, 100),
              0u);
  }
  for (uint64_t acct : {1, 2}) {
    std::vector<Hit> got = collect(&with, acct);
    EXPECT_EQ(got.size(), records.size());
    EXPECT_EQ(got, collect(&without, acct));
  }
  ledger_account_history_index_destroy(&with);
  ledger_account_history_index_destroy(&without);
}

// From open on, a mapped head table is populated in the background, every region of it; the next init or a
// destroy stops and joins the thread first, also while it is still at work.
TEST(AccountHistoryPopulate, ThePrefaulterPopulatesEveryRegionAndStopsBeforeTheTableGoes) {
  constexpr uint32_t BUCKETS = 1u << 20;  // 28 MiB of heads
  AccountHistoryIndex index;
  ASSERT_EQ(ledger_account_history_index_init(&index, BUCKETS, 4096), 0);
  ASSERT_NE(index.populated, nullptr);
  constexpr size_t REGION = size_t(2) << 20;
  uintptr_t base = reinterpret_cast<uintptr_t>(index.heads);
  uintptr_t end = base + uintptr_t(BUCKETS) * sizeof(AccountHistoryHead);
  uint32_t regions = uint32_t((end - (base & ~uintptr_t(REGION - 1)) + REGION - 1) / REGION);
  // One word of bits is read below, and a shift by 64 would be undefined.
  ASSERT_LT(regions, 64u);
  uint64_t all = (uint64_t(1) << regions) - 1;
  ledger_account_history_index_prefault_start(&index);
  ledger_account_history_index_prefault_start(&index);  // once running, a second start changes nothing
  // The thread works at its own pace, so this polls for up to 2000 x 5 ms, ten seconds.
  for (int i = 0; i < 2000 && (index.populated[0].load() & all) != all; i++) {
    if (index.populate_off.load() != 0) GTEST_SKIP() << "this kernel cannot populate on request";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(index.populated[0].load() & all, all);
  std::vector<unsigned char> pages((end - base + size_t(sysconf(_SC_PAGESIZE)) - 1) / size_t(sysconf(_SC_PAGESIZE)));
  ASSERT_EQ(mincore(index.heads, end - base, pages.data()), 0);
  EXPECT_EQ(size_t(std::count_if(pages.begin(), pages.end(), [](unsigned char p) { return (p & 1) != 0; })),
            pages.size());
  // Started and at once re-initialised, then destroyed: each waits for the thread it stops.
  ASSERT_EQ(ledger_account_history_index_init(&index, BUCKETS, 4096), 0);
  ledger_account_history_index_prefault_start(&index);
  ASSERT_EQ(ledger_account_history_index_init(&index, BUCKETS, 4096), 0);
  // init stopped the old thread and does not start one itself, so there is nothing to join until
  // the next start.
  EXPECT_FALSE(index.prefaulter.joinable());
  ledger_account_history_index_prefault_start(&index);
  ledger_account_history_index_destroy(&index);
  EXPECT_FALSE(index.prefaulter.joinable());
  // A record that goes away without a destroy stops its thread too (its table is not given back).
  auto* dropped = new AccountHistoryIndex();
  ASSERT_EQ(ledger_account_history_index_init(dropped, BUCKETS, 4096), 0);
  ledger_account_history_index_prefault_start(dropped);
  // The destructor stops the thread but leaves the memory, so the pointers and the size are saved
  // before the delete. Each block is then released in its own way: the heads with munmap, the
  // populated words with delete[], and the other three with free.
  AccountHistoryHead* heads = dropped->heads;
  size_t bytes = size_t(dropped->bucket_count) * sizeof(AccountHistoryHead);
  AccountHistoryRef* ring = dropped->ring;
  uint32_t* used = dropped->used_buckets;
  AccountHistoryRef* spill = dropped->spill;
  std::atomic<uint64_t>* populated = dropped->populated;
  delete dropped;
  munmap(heads, bytes);
  free(ring);
  free(used);
  free(spill);
  delete[] populated;
}

}  // namespace
