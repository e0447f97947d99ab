// Batch filing of the three query indexes (a whole appended batch under one hold of the lock) against one call per
// record, over workloads that evict, spill, file late seqs, self-transfers and missing locations; and the
// run-merging seq sort against a full stable sort.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "foundation/ledger_endian.h"
#include "query/ledger_account_history.h"
#include "query/ledger_facet_time_index.h"
#include "query/ledger_query_index_internal.h"
#include "query/ledger_timestamp_index.h"

namespace {

// The plain numbers a test record is made from. segment and slot are not written into the record
// by build(); they are handed to the index beside it, so recs and built must keep the same
// positions.
struct Rec {
  uint64_t debit, credit, seq, timestamp, segment;
  uint32_t slot;
  uint8_t status, phase;
  uint32_t currency, ledger;
};

// Starts from an all-zero record, so fields not set here are equal in every record. Both account
// ids get the same 0x5A in their second eight bytes, which makes two ids equal exactly when their
// numbers are, as a self-transfer needs.
TxnSegmentRecord build(const Rec& r) {
  TxnSegmentRecord out{};
  put_u64le(out.bytes + TxnSegmentRecord::DEBIT_ACCOUNT_ID, r.debit);
  put_u64le(out.bytes + TxnSegmentRecord::DEBIT_ACCOUNT_ID + 8, 0x5A);
  put_u64le(out.bytes + TxnSegmentRecord::CREDIT_ACCOUNT_ID, r.credit);
  put_u64le(out.bytes + TxnSegmentRecord::CREDIT_ACCOUNT_ID + 8, 0x5A);
  put_u64le(out.bytes + TxnSegmentRecord::BATCH_SEQ, r.seq);
  put_u64le(out.bytes + TxnSegmentRecord::TIMESTAMP, r.timestamp);
  out.bytes[TxnSegmentRecord::STATUS] = r.status;
  out.bytes[TxnSegmentRecord::PHASE] = r.phase;
  put_u32le(out.bytes + TxnSegmentRecord::CURRENCY, r.currency);
  put_u32le(out.bytes + TxnSegmentRecord::LEDGER, r.ledger);
  return out;
}

// Records in batches of `batch`, seqs mostly rising with some batches filed late (as concurrent commits file them),
// a few self-transfers, locations of 0 and timestamps of 0 among them.
std::vector<Rec> workload(uint32_t seed, uint32_t count, uint32_t batch) {
  // A fixed seed and plain remainders give the same records on every run. Adding, dropping or
  // moving a call to rng() changes all the records after it.
  std::mt19937_64 rng(seed);
  std::vector<Rec> out;
  uint64_t seq = 1;
  for (uint32_t i = 0; i < count; i++) {
    // The seq changes only at the first record of a batch, so a whole batch shares one. From 10,
    // about one batch in five goes back to 8 or 7 and the others go on to 11, 12 or 13. The seq >
    // 3 guard keeps the lowest result at 1, so the subtraction can neither reach 0 nor wrap.
    if (i % batch == 0) seq = rng() % 5 == 0 && seq > 3 ? seq - 2 - rng() % 2 : seq + 1 + rng() % 3;
    Rec r{};
    r.debit = 1 + rng() % 40;
    // About one record in ten copies the debit account. With only 40 accounts, a few more match by
    // chance, and each account collects many refs.
    r.credit = rng() % 10 == 0 ? r.debit : 1 + rng() % 40;
    r.seq = seq;
    r.timestamp = rng() % 50 == 0 ? 0 : 1000 + rng() % 100000;
    // Segments hold 600 records: record 599 gets segment 1, slot 600, and record 600 gets segment
    // 2, slot 1. The zeros for segment and slot are drawn separately, so a record can lack just
    // one of the two.
    r.segment = rng() % 97 == 0 ? 0 : 1 + i / 600;
    r.slot = rng() % 89 == 0 ? 0 : 1 + i % 600;
    r.status = uint8_t(rng() % 3);
    r.phase = uint8_t(1 + rng() % 4);
    r.currency = 840 + uint32_t(rng() % 2);
    r.ledger = 1 + uint32_t(rng() % 3);
    out.push_back(r);
  }
  return out;
}

// Takes ownership of an array that must have come from malloc, and frees it once copied; the
// caller's pointer is dead afterwards. A null array with a count of 0 gives an empty vector.
template <class Ref>
std::vector<uint8_t> bytes_of(Ref* refs, uint32_t count) {
  std::vector<uint8_t> out(reinterpret_cast<uint8_t*>(refs), reinterpret_cast<uint8_t*>(refs) + count * sizeof(Ref));
  free(refs);
  return out;
}

// What two indexes of one kind must agree on after the same filing.
struct Seen {
  // Raw bytes in the order the index returned them, so a difference in order or in any field of a
  // ref counts as a mismatch.
  std::vector<uint8_t> refs;
  std::vector<uint8_t> spill;
  uint32_t count = 0;
  // Comparing generation means that filing n records in one batch must leave it at the same value
  // as n single calls do.
  uint64_t generation = 0, floor = 0, straddle = 0, low_append = 0;
  bool operator==(const Seen& o) const {
    return refs == o.refs && spill == o.spill && count == o.count && generation == o.generation && floor == o.floor &&
           straddle == o.straddle && low_append == o.low_append;
  }
};

struct BatchCase {
  const char* name;
  uint32_t seed;
  uint32_t count;
  uint32_t batch;
  uint32_t max_refs;  // 0: unbounded
  bool spill;
};

// The non-zero bounds lie well below the record counts, so filing goes on long after a bound is
// reached. With one record per batch the seq moves at every record, and the batch call is tried
// with n = 1.
const BatchCase BATCH_CASES[] = {
    {"unbounded", 1, 3000, 64, 0, false},
    {"evicting in small batches", 2, 5000, 16, 700, false},
    {"evicting with spill", 3, 5000, 128, 900, true},
    {"one record per batch", 4, 2000, 1, 500, true},
};

TEST(QueryAppendBatchFiling, TheAccountHistoryIndexEndsAsWithOneCallPerRecord) {
  for (const BatchCase& c : BATCH_CASES) {
    SCOPED_TRACE(c.name);
    std::vector<Rec> recs = workload(c.seed, c.count, c.batch);
    std::vector<TxnSegmentRecord> built;
    for (const Rec& r : recs)
      built.push_back(build(r));
    // Entry 0 holds the result of one call per record, entry 1 that of one call per batch.
    Seen seen[2];
    uint32_t failed = 0;
    for (int way = 0; way < 2; way++) {
      auto index = std::make_unique<AccountHistoryIndex>();
      ASSERT_EQ(ledger_account_history_index_init(index.get(), 64, 1024), 0);
      // The bound and the spill are set before the first record, so both ways file everything
      // under the same limits.
      ledger_account_history_index_set_max_refs(index.get(), c.max_refs);
      if (c.spill) ledger_account_history_index_enable_spill(index.get());
      for (uint32_t first = 0; first < c.count; first += c.batch) {
        // The last batch may be short: 3000 records in batches of 64 make 46 full ones and one of
        // 56.
        uint32_t n = std::min(c.batch, c.count - first);
        if (way == 0) {
          for (uint32_t i = first; i < first + n; i++) {
            const uint8_t* b = built[i].bytes;
            // This call is given the timestamp and seq from recs, while the batch call gets only
            // the built record and must find them in its bytes. The two agree only if build() put
            // them where the index reads them.
            ASSERT_EQ(ledger_account_history_index_record_pair(
                          index.get(), b + TxnSegmentRecord::DEBIT_ACCOUNT_ID, b + TxnSegmentRecord::CREDIT_ACCOUNT_ID,
                          recs[i].timestamp, recs[i].seq, recs[i].segment, recs[i].slot),
                      0);
          }
        } else {
          // Entry k of the three arrays describes one record. The pointers lead into built, which
          // is complete by now and must not grow while they are in use.
          std::vector<const TxnSegmentRecord*> ptrs;
          std::vector<uint64_t> segments;
          std::vector<uint32_t> slots;
          for (uint32_t i = first; i < first + n; i++) {
            ptrs.push_back(&built[i]);
            segments.push_back(recs[i].segment);
            slots.push_back(recs[i].slot);
          }
          // Results are summed over all batches and must total 0 at the end, whereas the single
          // calls stop the test at their first failure.
          failed +=
              ledger_account_history_index_record_txns(index.get(), ptrs.data(), segments.data(), slots.data(), n);
        }
      }
      Seen& s = seen[way];
      AccountHistoryRef* refs = nullptr;
      ASSERT_EQ(ledger_account_history_index_copy_refs(index.get(), &refs, &s.count), 0);
      s.refs = bytes_of(refs, s.count);
      uint32_t spilled = 0;
      // refs can be reused here because bytes_of() has already freed the first array.
      ASSERT_EQ(ledger_account_history_index_take_spill(index.get(), &refs, &spilled), 0);
      s.spill = bytes_of(refs, spilled);
      ledger_account_history_index_ref_count_gen(index.get(), &s.generation, &s.floor, &s.straddle);
      s.low_append = ledger_account_history_index_take_low_append(index.get());
      ledger_account_history_index_destroy(index.get());
    }
    EXPECT_EQ(failed, 0u);
    // Two empty indexes would compare equal, so this makes sure that something was filed. Checking
    // one side is enough, since the comparison below includes the count.
    EXPECT_GT(seen[0].count, 0u);
    EXPECT_TRUE(seen[0] == seen[1]);
  }
}

// Left without a body, so a pair of types that has no specialization fails to compile instead of
// running with wrong calls.
template <class Index, class Ref>
struct FlatOps;

template <>
struct FlatOps<TimestampIndex, TimestampRef> {
  static int init(TimestampIndex* i) { return ledger_timestamp_index_init(i, 1024); }
  static void destroy(TimestampIndex* i) { ledger_timestamp_index_destroy(i); }
  static void set_max_refs(TimestampIndex* i, uint32_t n) { ledger_timestamp_index_set_max_refs(i, n); }
  static void enable_spill(TimestampIndex* i) { ledger_timestamp_index_enable_spill(i); }
  // This index takes single values, which are read back out of the record's bytes, so both ways
  // start from the same built record.
  static int one(TimestampIndex* i, const TxnSegmentRecord* r, uint64_t seg, uint32_t slot) {
    return ledger_timestamp_index_record(i, txn_record_timestamp(r), txn_record_batch_seq(r), seg, slot);
  }
  static uint32_t many(TimestampIndex* i, const TxnSegmentRecord* const* r, const uint64_t* seg, const uint32_t* slot,
                       uint32_t n) {
    return ledger_timestamp_index_record_txns(i, r, seg, slot, n);
  }
  static int copy(TimestampIndex* i, TimestampRef** out, uint32_t* n) {
    return ledger_timestamp_index_copy_refs(i, out, n);
  }
  static int spill(TimestampIndex* i, TimestampRef** out, uint32_t* n) {
    return ledger_timestamp_index_take_spill(i, out, n);
  }
  // Fills three fields of the Seen directly; the count comes from copy() and is left alone.
  static void gen(TimestampIndex* i, Seen* s) {
    ledger_timestamp_index_ref_count_gen(i, &s->generation, &s->floor, &s->straddle);
  }
  static uint64_t low(TimestampIndex* i) { return ledger_timestamp_index_take_low_append(i); }
};

template <>
struct FlatOps<FacetTimeIndex, FacetTimeRef> {
  static int init(FacetTimeIndex* i) { return ledger_facet_time_index_init(i, 1024); }
  static void destroy(FacetTimeIndex* i) { ledger_facet_time_index_destroy(i); }
  static void set_max_refs(FacetTimeIndex* i, uint32_t n) { ledger_facet_time_index_set_max_refs(i, n); }
  static void enable_spill(FacetTimeIndex* i) { ledger_facet_time_index_enable_spill(i); }
  static int one(FacetTimeIndex* i, const TxnSegmentRecord* r, uint64_t seg, uint32_t slot) {
    return ledger_facet_time_index_record_txn(i, r, seg, slot);
  }
  static uint32_t many(FacetTimeIndex* i, const TxnSegmentRecord* const* r, const uint64_t* seg, const uint32_t* slot,
                       uint32_t n) {
    return ledger_facet_time_index_record_txns(i, r, seg, slot, n);
  }
  static int copy(FacetTimeIndex* i, FacetTimeRef** out, uint32_t* n) {
    return ledger_facet_time_index_copy_refs(i, out, n);
  }
  static int spill(FacetTimeIndex* i, FacetTimeRef** out, uint32_t* n) {
    return ledger_facet_time_index_take_spill(i, out, n);
  }
  static void gen(FacetTimeIndex* i, Seen* s) {
    ledger_facet_time_index_ref_count_gen(i, &s->generation, &s->floor, &s->straddle);
  }
  static uint64_t low(FacetTimeIndex* i) { return ledger_facet_time_index_take_low_append(i); }
};

// The account history comparison again, for indexes that take one location per call through
// FlatOps. It returns void because the ASSERT macros need that; a failed one leaves this function
// and skips the remaining cases.
template <class Index, class Ref>
void check_flat_batches() {
  using Ops = FlatOps<Index, Ref>;
  for (const BatchCase& c : BATCH_CASES) {
    SCOPED_TRACE(c.name);
    std::vector<Rec> recs = workload(c.seed, c.count, c.batch);
    std::vector<TxnSegmentRecord> built;
    for (const Rec& r : recs)
      built.push_back(build(r));
    Seen seen[2];
    uint32_t failed = 0;
    for (int way = 0; way < 2; way++) {
      // A new index for each way, so nothing from the first filing can reach the second.
      auto index = std::make_unique<Index>();
      ASSERT_EQ(Ops::init(index.get()), 0);
      Ops::set_max_refs(index.get(), c.max_refs);
      if (c.spill) Ops::enable_spill(index.get());
      for (uint32_t first = 0; first < c.count; first += c.batch) {
        uint32_t n = std::min(c.batch, c.count - first);
        std::vector<const TxnSegmentRecord*> ptrs;
        std::vector<uint64_t> segments;
        std::vector<uint32_t> slots;
        for (uint32_t i = first; i < first + n; i++) {
          // The single way files at once and skips the arrays, which stay empty; the batch call
          // after the loop is therefore made only for way 1.
          if (way == 0) {
            ASSERT_EQ(Ops::one(index.get(), &built[i], recs[i].segment, recs[i].slot), 0);
            continue;
          }
          ptrs.push_back(&built[i]);
          segments.push_back(recs[i].segment);
          slots.push_back(recs[i].slot);
        }
        if (way == 1) failed += Ops::many(index.get(), ptrs.data(), segments.data(), slots.data(), n);
      }
      Seen& s = seen[way];
      Ref* refs = nullptr;
      ASSERT_EQ(Ops::copy(index.get(), &refs, &s.count), 0);
      s.refs = bytes_of(refs, s.count);
      uint32_t spilled = 0;
      ASSERT_EQ(Ops::spill(index.get(), &refs, &spilled), 0);
      s.spill = bytes_of(refs, spilled);
      Ops::gen(index.get(), &s);
      s.low_append = Ops::low(index.get());
      // Releases what init set up; the struct itself belongs to the unique_ptr and goes at the end
      // of this pass.
      Ops::destroy(index.get());
    }
    EXPECT_EQ(failed, 0u);
    EXPECT_GT(seen[0].count, 0u);
    EXPECT_TRUE(seen[0] == seen[1]);
  }
}

TEST(QueryAppendBatchFiling, TheTimestampIndexEndsAsWithOneCallPerRecord) {
  check_flat_batches<TimestampIndex, TimestampRef>();
}

TEST(QueryAppendBatchFiling, TheFacetTimeIndexEndsAsWithOneCallPerRecord) {
  check_flat_batches<FacetTimeIndex, FacetTimeRef>();
}

// ---------------------------------------------------------------------------------------------------------------
// The seq sort.

TEST(QueryIndexSortBySeq, MergingRunsGivesExactlyTheFullStableSort) {
  struct Case {
    const char* name;
    uint32_t runs;  // ascending runs the array is made of
    uint32_t count;
  } cases[] = {{"sorted", 1, 500},        {"one late batch", 2, 500},
               {"sixteen runs", 16, 800}, {"more runs than merged", 40, 800},
               {"single", 1, 1},          {"empty", 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The seed comes from the shape of the case, so each case has its own data and repeats it on
    // every run: 1 run of 500 seeds with 8419.
    std::mt19937_64 rng(c.runs * 7919 + c.count);
    std::vector<TimestampRef> refs;
    // Each run ascends by seq over a range the runs share, with repeated seqs (and slots) to test stability: the
    // payload in `reserved` tells equal keys apart.
    uint32_t per_run = c.runs == 0 ? 0 : (c.count + c.runs - 1) / c.runs;
    // The run length is rounded up, so 800 refs in 40 runs make 20 each. The check on refs.size()
    // stops the filling at the count, and a count of 0 adds nothing.
    for (uint32_t r = 0; r < c.runs; r++) {
      // Each run starts again between 1 and 10, usually below where the run before it ended, and
      // that drop is what the sort has to merge.
      uint64_t seq = 1 + rng() % 10;
      for (uint32_t i = 0; i < per_run && refs.size() < c.count; i++) {
        // The step is 0, 1 or 2 and is skipped a third of the time, so a seq never falls within a
        // run and repeats in about five cases of nine.
        if (rng() % 3 != 0) seq += rng() % 3;
        // The last value is the ref's position in the input; apart from the seq, all other fields
        // are the same in every ref.
        refs.push_back(TimestampRef{1, seq, 1, 1, uint32_t(refs.size())});
      }
    }
    std::vector<TimestampRef> expected = refs;
    // The reference result uses the same comparison, and a stable sort keeps equal refs in input
    // order.
    std::stable_sort(expected.begin(), expected.end(), query_index_seq_less<TimestampRef>);
    query_index_sort_by_seq(refs.data(), uint32_t(refs.size()));
    ASSERT_EQ(refs.size(), expected.size());
    for (size_t i = 0; i < refs.size(); i++) {
      EXPECT_EQ(refs[i].batch_seq, expected[i].batch_seq) << i;
      // Seqs alone would also match after an unstable sort. If two refs with seq 5 from positions
      // 3 and 9 came out swapped, only this check would notice.
      EXPECT_EQ(refs[i].reserved, expected[i].reserved) << i;
    }
  }
}

}  // namespace
