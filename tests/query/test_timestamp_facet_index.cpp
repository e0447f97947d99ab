// The timestamp and facet-time indexes: what each files and refuses, init sizes, collect windows and order,
// eviction to the keep mark without splitting a seq, the evict floor with its spill list and gap, checkpoint loads
// (including a failed one), reset, chunked copies, and a randomized run against a brute-force model. The shared
// behaviour runs as typed tests over both indexes.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "foundation/ledger_endian.h"
#include "query/ledger_facet_time_index.h"
#include "query/ledger_timestamp_index.h"
#include "store/ledger_segment.h"

namespace {

// This is what take_low_append answers when nothing was appended since the last take. All bits set
// puts it above the seqs used here, so it can't pass for a real mark.
constexpr uint64_t NONE = ~uint64_t(0);

using Hit = std::tuple<uint64_t, uint64_t, uint64_t, uint32_t>;  // timestamp, seq, segment, slot

// Both reference types name these four fields alike, so one template serves both. The field order
// matters: tuples compare left to right, so sorting hits gives the time, seq, segment, slot order
// that collect must answer in.
template <class Ref>
Hit hit(const Ref& r) {
  return Hit{r.timestamp, r.batch_seq, r.segment_id, r.slot};
}

// Both indexes behind one face; the facet-time index files its references under currency 7.
struct TimestampOps {
  using Index = TimestampIndex;
  using Ref = TimestampRef;
  static int init(Index* i, uint32_t capacity) { return ledger_timestamp_index_init(i, capacity); }
  static void destroy(Index* i) { ledger_timestamp_index_destroy(i); }
  static int record(Index* i, uint64_t ts, uint64_t seq, uint64_t seg, uint32_t slot) {
    return ledger_timestamp_index_record(i, ts, seq, seg, slot);
  }
  static int collect(Index* i, uint64_t after, uint64_t through, uint64_t from, uint64_t to, Ref** out, uint32_t* n) {
    return ledger_timestamp_index_collect(i, after, through, from, to, out, n);
  }
  // The last member gets a value as well, because the load test compares references byte by byte.
  static Ref ref(uint64_t ts, uint64_t seq, uint64_t seg, uint32_t slot) { return Ref{ts, seq, seg, slot, 0}; }
  static int load(Index* i, const Ref* refs, uint32_t n) { return ledger_timestamp_index_load_refs(i, refs, n); }
  static void reset(Index* i) { ledger_timestamp_index_reset(i); }
  static void set_max_refs(Index* i, uint32_t n) { ledger_timestamp_index_set_max_refs(i, n); }
  static void enable_spill(Index* i) { ledger_timestamp_index_enable_spill(i); }
  static int take_spill(Index* i, Ref** out, uint32_t* n) { return ledger_timestamp_index_take_spill(i, out, n); }
  static void spill_done(Index* i, uint32_t n) { ledger_timestamp_index_spill_done(i, n); }
  static uint32_t spill_staged(Index* i) { return ledger_timestamp_index_spill_staged(i); }
  static uint64_t spill_pending(Index* i) { return ledger_timestamp_index_spill_pending(i); }
  static uint64_t spill_gap(Index* i) { return ledger_timestamp_index_spill_gap(i); }
  static void set_spill_gap(Index* i, uint64_t s) { ledger_timestamp_index_set_spill_gap(i, s); }
  static uint64_t evict_floor(Index* i) { return ledger_timestamp_index_evict_floor(i); }
  static void set_evict_floor(Index* i, uint64_t s) { ledger_timestamp_index_set_evict_floor(i, s); }
  static uint64_t take_low_append(Index* i) { return ledger_timestamp_index_take_low_append(i); }
  static void restore_low_append(Index* i, uint64_t s) { ledger_timestamp_index_restore_low_append(i, s); }
  static uint32_t ref_count(Index* i) { return ledger_timestamp_index_ref_count(i); }
  static uint32_t ref_count_gen(Index* i, uint64_t* g, uint64_t* f, uint64_t* s) {
    return ledger_timestamp_index_ref_count_gen(i, g, f, s);
  }
  static int copy(Index* i, Ref** out, uint32_t* n) { return ledger_timestamp_index_copy_refs(i, out, n); }
  static int copy_range(Index* i, uint32_t first, uint32_t max, Ref* dest, uint32_t* n, uint64_t* g) {
    return ledger_timestamp_index_copy_refs_range(i, first, max, dest, n, g);
  }
};

// Fixing one facet kind and value gives these functions the same signatures as the timestamp ones,
// so a test body needs no special case. Record, collect and ref must name the same pair, or a
// collect would not find what was filed.
struct FacetOps {
  using Index = FacetTimeIndex;
  using Ref = FacetTimeRef;
  static constexpr uint16_t KIND = FACET_KIND_CURRENCY;
  static constexpr uint64_t VALUE = 7;
  static int init(Index* i, uint32_t capacity) { return ledger_facet_time_index_init(i, capacity); }
  static void destroy(Index* i) { ledger_facet_time_index_destroy(i); }
  static int record(Index* i, uint64_t ts, uint64_t seq, uint64_t seg, uint32_t slot) {
    return ledger_facet_time_index_record(i, KIND, VALUE, ts, seq, seg, slot);
  }
  static int collect(Index* i, uint64_t after, uint64_t through, uint64_t from, uint64_t to, Ref** out, uint32_t* n) {
    return ledger_facet_time_index_collect(i, KIND, VALUE, after, through, from, to, out, n);
  }
  static Ref ref(uint64_t ts, uint64_t seq, uint64_t seg, uint32_t slot) {
    // The member order differs from TimestampRef: the facet value stands before the slot and the
    // kind after it. The initialiser is positional, so it has to follow that order.
    return Ref{ts, seq, seg, VALUE, slot, KIND, 0};
  }
  static int load(Index* i, const Ref* refs, uint32_t n) { return ledger_facet_time_index_load_refs(i, refs, n); }
  static void reset(Index* i) { ledger_facet_time_index_reset(i); }
  static void set_max_refs(Index* i, uint32_t n) { ledger_facet_time_index_set_max_refs(i, n); }
  static void enable_spill(Index* i) { ledger_facet_time_index_enable_spill(i); }
  static int take_spill(Index* i, Ref** out, uint32_t* n) { return ledger_facet_time_index_take_spill(i, out, n); }
  static void spill_done(Index* i, uint32_t n) { ledger_facet_time_index_spill_done(i, n); }
  static uint32_t spill_staged(Index* i) { return ledger_facet_time_index_spill_staged(i); }
  static uint64_t spill_pending(Index* i) { return ledger_facet_time_index_spill_pending(i); }
  static uint64_t spill_gap(Index* i) { return ledger_facet_time_index_spill_gap(i); }
  static void set_spill_gap(Index* i, uint64_t s) { ledger_facet_time_index_set_spill_gap(i, s); }
  static uint64_t evict_floor(Index* i) { return ledger_facet_time_index_evict_floor(i); }
  static void set_evict_floor(Index* i, uint64_t s) { ledger_facet_time_index_set_evict_floor(i, s); }
  static uint64_t take_low_append(Index* i) { return ledger_facet_time_index_take_low_append(i); }
  static void restore_low_append(Index* i, uint64_t s) { ledger_facet_time_index_restore_low_append(i, s); }
  static uint32_t ref_count(Index* i) { return ledger_facet_time_index_ref_count(i); }
  static uint32_t ref_count_gen(Index* i, uint64_t* g, uint64_t* f, uint64_t* s) {
    return ledger_facet_time_index_ref_count_gen(i, g, f, s);
  }
  static int copy(Index* i, Ref** out, uint32_t* n) { return ledger_facet_time_index_copy_refs(i, out, n); }
  static int copy_range(Index* i, uint32_t first, uint32_t max, Ref* dest, uint32_t* n, uint64_t* g) {
    return ledger_facet_time_index_copy_refs_range(i, first, max, dest, n, g);
  }
};

// gtest builds a new fixture for each test, so bounds, floors and marks don't carry over from one
// to the next. The helpers read results into vectors and free the index's arrays. The base class
// is dependent, so the typed tests must reach these members through this->.
template <class Ops>
struct FlatIndexTest : ::testing::Test {
  using Index = typename Ops::Index;
  using Ref = typename Ops::Ref;
  Index index;
  void SetUp() override { ASSERT_EQ(Ops::init(&index, 4096), 0); }
  // Destroys whatever index the test leaves behind. A test that destroys the index itself must
  // init it again before it ends, as the wrap test does.
  void TearDown() override { Ops::destroy(&index); }

  // Slot 0 stands for "use the seq as the slot". Both indexes quietly refuse a real slot 0, so the
  // default keeps references fileable as long as seq is not 0. For example, record(250, 1) files
  // time 250, seq 1, segment 1, slot 1.
  int record(uint64_t ts, uint64_t seq, uint32_t slot = 0) {
    return Ops::record(&index, ts, seq, 1, slot ? slot : uint32_t(seq));
  }
  // A bound of 0 leaves that side open. After is exclusive, while through, from and to are
  // inclusive.
  std::vector<Hit> collect(uint64_t after = 0, uint64_t through = 0, uint64_t from = 0, uint64_t to = 0) {
    Ref* refs = nullptr;
    // Starts at a wrong value, so an empty answer passes only if the call really wrote 0.
    uint32_t count = 99;
    EXPECT_EQ(Ops::collect(&index, after, through, from, to, &refs, &count), 0);
    std::vector<Hit> hits;
    for (uint32_t i = 0; i < count; i++)
      hits.push_back(hit(refs[i]));
    // The array belongs to the caller. An empty collect may hand back null, which free accepts.
    free(refs);
    return hits;
  }
  // Answers in array order, which is arrival order until an eviction has to sort. Tests use this
  // to see positions, and collect to see time order.
  std::vector<Ref> copy_all() {
    Ref* refs = nullptr;
    uint32_t count = 0;
    EXPECT_EQ(Ops::copy(&index, &refs, &count), 0);
    std::vector<Ref> all(refs, refs + count);
    free(refs);
    return all;
  }
  // Takes the staged references and acknowledges them at once. Between the two calls they count as
  // pending, so a test that wants to see that state must call the two operations itself.
  std::vector<Ref> take_spill() {
    Ref* refs = nullptr;
    uint32_t count = 0;
    EXPECT_EQ(Ops::take_spill(&index, &refs, &count), 0);
    std::vector<Ref> taken(refs, refs + count);
    free(refs);
    Ops::spill_done(&index, count);
    return taken;
  }
  uint64_t generation() {
    uint64_t g = 0;
    // The floor and straddle outputs are optional, and null skips them.
    Ops::ref_count_gen(&index, &g, nullptr, nullptr);
    return g;
  }
};

using BothIndexes = ::testing::Types<TimestampOps, FacetOps>;
// Each TYPED_TEST below is instantiated once for TimestampOps and once for FacetOps.
TYPED_TEST_SUITE(FlatIndexTest, BothIndexes);

TYPED_TEST(FlatIndexTest, CollectFiltersBySeqAndInclusiveTimeWindowAndOrdersByTime) {
  // Arrival order is not time order; equal timestamps order by seq, then segment and slot.
  ASSERT_EQ(this->record(250, 1), 0);
  ASSERT_EQ(this->record(100, 2), 0);
  ASSERT_EQ(this->record(200, 3), 0);
  // Slot 9 is filed before slot 8 at the same time, seq and segment, so only a tie-break on slot
  // can give the expected 8, 9.
  ASSERT_EQ(this->record(150, 4, 9), 0);
  ASSERT_EQ(this->record(150, 4, 8), 0);
  // Times 99 and 201 lie one step outside the window 100 to 200, while 100 and 200 lie on its
  // edges. An off-by-one at either end changes the first row's answer.
  ASSERT_EQ(this->record(99, 5), 0);
  ASSERT_EQ(this->record(201, 6), 0);
  ASSERT_EQ(this->record(150, 7), 0);
  // Zeros are open bounds. Row {1, 4, 0, 0} takes seqs 2, 3 and 4, leaving out seq 1 because after
  // is exclusive. Row {7, 0, 0, 0} is empty because 7 is the highest seq filed.
  struct Row {
    uint64_t after, through, from, to;
    std::vector<Hit> want;
  } rows[] = {
      {0, 0, 100, 200, {{100, 2, 1, 2}, {150, 4, 1, 8}, {150, 4, 1, 9}, {150, 7, 1, 7}, {200, 3, 1, 3}}},
      {0,
       0,
       0,
       0,
       {{99, 5, 1, 5},
        {100, 2, 1, 2},
        {150, 4, 1, 8},
        {150, 4, 1, 9},
        {150, 7, 1, 7},
        {200, 3, 1, 3},
        {201, 6, 1, 6},
        {250, 1, 1, 1}}},
      {3, 0, 0, 0, {{99, 5, 1, 5}, {150, 4, 1, 8}, {150, 4, 1, 9}, {150, 7, 1, 7}, {201, 6, 1, 6}}},
      {1, 4, 0, 0, {{100, 2, 1, 2}, {150, 4, 1, 8}, {150, 4, 1, 9}, {200, 3, 1, 3}}},
      {0, 0, 201, 0, {{201, 6, 1, 6}, {250, 1, 1, 1}}},
      {0, 0, 0, 99, {{99, 5, 1, 5}}},
      {7, 0, 0, 0, {}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(this->collect(row.after, row.through, row.from, row.to), row.want)
        << row.after << " " << row.through << " " << row.from << " " << row.to;
  }
  typename TypeParam::Ref* refs = nullptr;
  uint32_t count = 0;
  // A missing output pointer is refused with -1, even though the query itself is valid.
  EXPECT_EQ(TypeParam::collect(&this->index, 0, 0, 0, 0, nullptr, &count), -1);
  EXPECT_EQ(TypeParam::collect(&this->index, 0, 0, 0, 0, &refs, nullptr), -1);
}

TYPED_TEST(FlatIndexTest, ALateRecordStaysWhereItArrivedUntilEvictionSortsBySeq) {
  // Time is 1000 minus seq, so time order runs against seq order and a mix-up of the two would
  // show. Seq 5 arrives fourth, behind three higher ones.
  for (uint64_t seq : {10, 11, 12, 5, 13})
    ASSERT_EQ(this->record(1000 - seq, seq), 0);
  std::vector<uint64_t> seqs;
  for (const auto& r : this->copy_all())
    seqs.push_back(r.batch_seq);
  EXPECT_EQ(seqs, (std::vector<uint64_t>{10, 11, 12, 5, 13}));
  EXPECT_EQ(std::get<1>(this->collect().front()), 13u);  // newest seq, oldest time
  // The mark is the lowest seq appended since the last take, not the first or the latest: 5 out of
  // 10, 11, 12, 5, 13.
  EXPECT_EQ(TypeParam::take_low_append(&this->index), 5u);

  // Five references are held, so the third record below makes eight and reaches the bound, and one
  // must go. Cutting in arrival order would lose seq 10 and keep 5, which would leave a held seq
  // below the floor.
  TypeParam::set_max_refs(&this->index, 8);  // keep 7
  for (uint64_t seq : {14, 15, 16})
    ASSERT_EQ(this->record(1000 - seq, seq), 0);
  seqs.clear();
  for (const auto& r : this->copy_all())
    seqs.push_back(r.batch_seq);
  EXPECT_EQ(seqs, (std::vector<uint64_t>{10, 11, 12, 13, 14, 15, 16}));  // sorted; the lowest (5) evicted
  EXPECT_EQ(TypeParam::evict_floor(&this->index), 5u);
}

// max_refs 1000 keeps 875; the cut moves past the rest of a seq, unless the whole remainder shares it.
TYPED_TEST(FlatIndexTest, TheThousandthReferenceEvictsDownToTheKeepMarkWithoutSplittingASeq) {
  struct Row {
    const char* name;
    uint32_t refs_per_seq;  // 0: all share seq 7
    uint32_t kept;
    // The floor is the highest seq evicted. Straddle is 0 unless that same seq is still partly
    // held. With four per seq, the cut of 125 ends on the first reference of seq 32, so it moves
    // on to 128 and leaves 872. With a single seq, moving on would empty the index, so the cut
    // stays at 125 and straddle names seq 7.
    uint64_t floor, straddle;
  } rows[] = {{"one per seq", 1, 875, 125, 0}, {"four per seq", 4, 872, 32, 0}, {"one seq for all", 0, 875, 7, 7}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Reset takes the floor back to 0. Otherwise the first row's floor of 125 would keep the low
    // seqs of the next row out of the array.
    TypeParam::reset(&this->index);
    TypeParam::set_max_refs(&this->index, 1000);
    uint64_t generation = this->generation();
    for (uint32_t i = 0; i < 1000; i++) {
      // The count equals i before each record, which proves that nothing is evicted until the
      // thousandth reference arrives.
      ASSERT_EQ(TypeParam::ref_count(&this->index), i);
      // With four per seq, i = 0 to 3 gives seq 1 and i = 999 gives seq 250. The slot i + 1 stays
      // distinct and nonzero.
      uint64_t seq = row.refs_per_seq == 0 ? 7 : 1 + i / row.refs_per_seq;
      ASSERT_EQ(this->record(seq, seq, i + 1), 0);
    }
    uint64_t floor = 0, straddle = 99;
    EXPECT_EQ(TypeParam::ref_count_gen(&this->index, nullptr, &floor, &straddle), row.kept);
    EXPECT_EQ(floor, row.floor);
    EXPECT_EQ(straddle, row.straddle);
    // An eviction moves references to other positions, so it must raise the generation. The
    // starting value was read after the reset, so the reset's own bump doesn't count here.
    EXPECT_GT(this->generation(), generation);
    auto held = this->copy_all();
    ASSERT_EQ(held.size(), row.kept);
    // After a clean cut the first held seq is just above the floor. When one seq straddles the
    // cut, the first held seq is the floor itself.
    EXPECT_EQ(held.front().batch_seq, row.straddle ? row.floor : row.floor + 1);
    EXPECT_EQ(held.back().batch_seq, row.refs_per_seq == 0 ? 7 : 1 + 999 / row.refs_per_seq);
  }
}

TYPED_TEST(FlatIndexTest, BelowTheFloorReferencesSpillUntilFourTimesMaxRefsThenRaiseTheGap) {
  TypeParam::set_max_refs(&this->index, 8);  // keep 7
  TypeParam::enable_spill(&this->index);
  for (uint64_t seq = 1; seq <= 8; seq++)
    ASSERT_EQ(this->record(seq, seq), 0);
  // The eighth record reaches the bound and evicts seq 1, which becomes the floor and the first
  // staged reference.
  ASSERT_EQ(TypeParam::evict_floor(&this->index), 1u);
  ASSERT_EQ(TypeParam::spill_staged(&this->index), 1u);
  (void)TypeParam::take_low_append(&this->index);

  // Seq 1 is now at the floor, so each of these goes to the spill list and not into the array. 31
  // of them bring the list from 1 to 32, four times the bound of 8. The slot limit ends the loop
  // if staging ever stops growing.
  for (uint32_t slot = 100; TypeParam::spill_staged(&this->index) < 32 && slot < 200; slot++) {
    ASSERT_EQ(this->record(1, 1, slot), 0);
  }
  ASSERT_EQ(TypeParam::spill_staged(&this->index), 32u);
  EXPECT_EQ(TypeParam::ref_count(&this->index), 7u);
  EXPECT_EQ(TypeParam::take_low_append(&this->index), NONE);  // below-floor references are not appended
  EXPECT_EQ(TypeParam::spill_gap(&this->index), 0u);
  // The list is full, so this reference is lost. The call still returns 0, and the gap is what
  // tells a caller that seqs up to 1 may be incomplete.
  ASSERT_EQ(this->record(1, 1, 999), 0);
  EXPECT_EQ(TypeParam::spill_staged(&this->index), 32u);
  EXPECT_EQ(TypeParam::spill_gap(&this->index), 1u);
  // The total counts what left or never entered the array, staged or not: 1 evicted, 31 staged
  // directly and 1 lost make 33.
  EXPECT_EQ(this->index.evicted_total.load(), 33u);

  typename TypeParam::Ref* refs = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(TypeParam::take_spill(&this->index, &refs, &count), 0);
  ASSERT_EQ(count, 32u);
  // The evicted reference was staged first, so it leads the list.
  EXPECT_EQ(hit(refs[0]), (Hit{1, 1, 1, 1}));
  free(refs);
  // Taking the list doesn't settle it. The references stay pending until spill_done reports how
  // many were dealt with.
  EXPECT_EQ(TypeParam::spill_pending(&this->index), 32u);
  TypeParam::spill_done(&this->index, 32);
  EXPECT_EQ(TypeParam::spill_pending(&this->index), 0u);
  EXPECT_EQ(TypeParam::take_spill(&this->index, nullptr, &count), -1);

  // An eviction batch that would pass the bound is refused whole; the gap rises to the new floor.
  TypeParam::reset(&this->index);
  uint32_t slot = 1;
  // The bound of 8 and the spill setting outlive the reset. The eighth record asks for a cut of
  // one, which would split seq 10, so both of its references go and six stay.
  for (uint64_t seq : {10, 10, 11, 11, 12, 12, 13, 13})
    ASSERT_EQ(this->record(seq, seq, slot++), 0);
  ASSERT_EQ(TypeParam::evict_floor(&this->index), 10u);  // both references of seq 10 went
  ASSERT_EQ(TypeParam::spill_staged(&this->index), 2u);
  // Seq 5 is below the floor of 10, so these are staged directly. 29 of them raise the list from 2
  // to 31, one short of the bound.
  while (TypeParam::spill_staged(&this->index) < 31 && slot < 100)
    ASSERT_EQ(this->record(5, 5, slot++), 0);
  ASSERT_EQ(TypeParam::spill_staged(&this->index), 31u);
  ASSERT_EQ(this->record(14, 14, slot++), 0);
  ASSERT_EQ(this->record(14, 14, slot++), 0);  // evicts both of seq 11: 31 + 2 > 32
  EXPECT_EQ(TypeParam::evict_floor(&this->index), 11u);
  // One of the two evicted references would still have fitted. Neither is staged, so the list
  // never holds part of a refused batch.
  EXPECT_EQ(TypeParam::spill_staged(&this->index), 31u);
  EXPECT_EQ(TypeParam::spill_gap(&this->index), 11u);
  EXPECT_EQ(TypeParam::ref_count(&this->index), 6u);
}

TYPED_TEST(FlatIndexTest, WithoutSpillEvictedReferencesAreDroppedAndCounted) {
  TypeParam::set_max_refs(&this->index, 8);
  for (uint64_t seq = 1; seq <= 8; seq++)
    ASSERT_EQ(this->record(seq, seq), 0);
  ASSERT_EQ(this->record(1, 1, 50), 0);
  // Two count as evicted: seq 1, cut by the eighth record, and the later seq 1 reference that
  // arrived at the floor.
  EXPECT_EQ(this->index.evicted_total.load(), 2u);
  EXPECT_EQ(TypeParam::spill_staged(&this->index), 0u);
  // The gap stays 0 although two references are gone. With spill off it says nothing about loss,
  // and only the floor and evicted_total do.
  EXPECT_EQ(TypeParam::spill_gap(&this->index), 0u);
}

TYPED_TEST(FlatIndexTest, MarksOnlyMoveTheirOwnWay) {
  TypeParam::set_evict_floor(&this->index, 50);
  // Floor and gap only rise, so a lower value is ignored. Lowering the floor would claim that
  // evicted seqs are held again.
  TypeParam::set_evict_floor(&this->index, 20);
  EXPECT_EQ(TypeParam::evict_floor(&this->index), 50u);
  TypeParam::set_spill_gap(&this->index, 9);
  TypeParam::set_spill_gap(&this->index, 3);
  EXPECT_EQ(TypeParam::spill_gap(&this->index), 9u);
  EXPECT_EQ(TypeParam::take_low_append(&this->index), NONE);
  TypeParam::restore_low_append(&this->index, 30);
  // The low-append mark goes the other way and keeps the minimum. Putting back a mark taken
  // earlier therefore can't hide a lower seq: 30 then 40 leaves 30.
  TypeParam::restore_low_append(&this->index, 40);
  EXPECT_EQ(TypeParam::take_low_append(&this->index), 30u);
  uint64_t g = 5, f = 5, s = 5;
  EXPECT_EQ(TypeParam::ref_count_gen(&this->index, &g, &f, &s), 0u);
  EXPECT_EQ(f, 50u);
  EXPECT_EQ(s, 0u);
}

TYPED_TEST(FlatIndexTest, ResetEmptiesTheIndexAndMarksEverythingAsNewlyAppended) {
  TypeParam::set_max_refs(&this->index, 8);
  TypeParam::enable_spill(&this->index);
  // Twenty seqs under a bound of 8 leave a floor of 13 and staged references, so the reset has
  // something to clear.
  for (uint64_t seq = 1; seq <= 20; seq++)
    ASSERT_EQ(this->record(seq, seq), 0);
  TypeParam::set_spill_gap(&this->index, 4);
  uint64_t generation = this->generation();
  TypeParam::reset(&this->index);
  uint64_t floor = 9, straddle = 9;
  EXPECT_EQ(TypeParam::ref_count_gen(&this->index, nullptr, &floor, &straddle), 0u);
  EXPECT_GT(this->generation(), generation);
  EXPECT_EQ(floor, 0u);
  EXPECT_EQ(straddle, 0u);
  EXPECT_EQ(TypeParam::spill_gap(&this->index), 0u);
  EXPECT_EQ(TypeParam::spill_staged(&this->index), 0u);
  EXPECT_TRUE(this->collect().empty());
  // After a reset the mark is 0 and not NONE. Zero is below the seqs in use, so a reader of the
  // mark treats the whole index as changed.
  EXPECT_EQ(TypeParam::take_low_append(&this->index), 0u);
  // Seq 3 lies below the old floor of 13. It is held only because the reset cleared that floor.
  ASSERT_EQ(this->record(3, 3), 0);
  EXPECT_EQ(this->collect(), (std::vector<Hit>{{3, 3, 1, 3}}));
}

// A checkpoint load replaces the content, grows to the next doubling that holds it, bumps the generation and
// leaves floor, gap and low-append mark alone.
TYPED_TEST(FlatIndexTest, LoadReplacesTheContentAndLeavesTheMarksToTheCaller) {
  TypeParam::set_max_refs(&this->index, 8);
  // The eighth and ninth records each evict one reference, leaving a floor of 2 for the load to
  // preserve.
  for (uint64_t seq = 1; seq <= 9; seq++)
    ASSERT_EQ(this->record(seq, seq), 0);
  uint64_t floor = TypeParam::evict_floor(&this->index);
  ASSERT_NE(floor, 0u);
  (void)TypeParam::take_low_append(&this->index);
  std::vector<typename TypeParam::Ref> refs;
  // Times fall from 9000 to 1 while seqs rise from 100 to 9099, so a load that sorted by time
  // would fail the byte comparison below.
  for (uint32_t i = 0; i < 9000; i++)
    refs.push_back(TypeParam::ref(9000 - i, 100 + i, 2, i + 1));
  uint64_t generation = this->generation();
  ASSERT_EQ(TypeParam::load(&this->index, refs.data(), uint32_t(refs.size())), 0);
  // Capacity doubles from 4096 to 8192, which is still short of 9000, and then to 16384.
  EXPECT_EQ(this->index.ref_capacity, 16384u);
  EXPECT_GT(this->generation(), generation);
  EXPECT_EQ(TypeParam::evict_floor(&this->index), floor);
  // The mark was taken just before the load, so NONE shows that loaded references don't count as
  // appended.
  EXPECT_EQ(TypeParam::take_low_append(&this->index), NONE);
  auto held = this->copy_all();  // loading does not evict, even past max_refs
  ASSERT_EQ(held.size(), refs.size());
  EXPECT_EQ(memcmp(held.data(), refs.data(), refs.size() * sizeof(refs[0])), 0);
  // Time 1 belongs to the last reference, i = 8999, with seq 100 + 8999 = 9099 and slot 9000.
  EXPECT_EQ(this->collect(0, 0, 1, 1), (std::vector<Hit>{{1, 9099, 2, 9000}}));
  // Null with a count of 0 is a valid load that empties the index. Null with a positive count is
  // an error.
  ASSERT_EQ(TypeParam::load(&this->index, nullptr, 0), 0);
  EXPECT_EQ(TypeParam::ref_count(&this->index), 0u);
  EXPECT_EQ(TypeParam::load(&this->index, nullptr, 3), -1);
}

TYPED_TEST(FlatIndexTest, ChunkedCopiesFollowArrayOrderAndRevealAGenerationChange) {
  TypeParam::set_max_refs(&this->index, 100);
  // 99 references stop one short of the bound, so nothing moves until the test wants it to.
  for (uint64_t seq = 1; seq <= 99; seq++)
    ASSERT_EQ(this->record(seq, seq), 0);
  typename TypeParam::Ref chunk[40];
  uint32_t copied = 0;
  uint64_t g1 = 0, g2 = 0;
  ASSERT_EQ(TypeParam::copy_range(&this->index, 0, 40, chunk, &copied, &g1), 0);
  ASSERT_EQ(copied, 40u);
  EXPECT_EQ(chunk[39].batch_seq, 40u);
  ASSERT_EQ(TypeParam::copy_range(&this->index, 80, 40, chunk, &copied, &g2), 0);
  // Positions 80 to 98 are left of 99, so a request for 40 yields 19.
  EXPECT_EQ(copied, 19u);
  EXPECT_EQ(chunk[0].batch_seq, 81u);
  EXPECT_EQ(g1, g2);
  ASSERT_EQ(this->record(100, 100), 0);  // evicts between two chunks
  ASSERT_EQ(TypeParam::copy_range(&this->index, 40, 40, chunk, &copied, &g2), 0);
  // The eviction moved references towards the front, so position 40 no longer follows on from the
  // first chunk. A reader joining chunks has to compare generations and start again when they
  // differ.
  EXPECT_NE(g1, g2);
  EXPECT_EQ(TypeParam::copy_range(&this->index, 0, 0, chunk, &copied, nullptr), 0);
  EXPECT_EQ(copied, 0u);
  // A start beyond the end is no error. It answers 0 with nothing copied, which is how a chunked
  // reader knows it is done.
  EXPECT_EQ(TypeParam::copy_range(&this->index, 500, 4, chunk, &copied, nullptr), 0);
  EXPECT_EQ(copied, 0u);
  EXPECT_EQ(TypeParam::copy_range(&this->index, 0, 4, nullptr, &copied, nullptr), -1);
  EXPECT_EQ(TypeParam::copy_range(&this->index, 0, 4, chunk, nullptr, nullptr), -1);
  EXPECT_EQ(TypeParam::copy(&this->index, nullptr, &copied), -1);
}

// Evictions step the array's start round a small allocation: copies (whole and in chunks across the wrap) and
// collects keep arrival order and content through wraps, a growth while wrapped, a late arrival's sort and a load.
TYPED_TEST(FlatIndexTest, TheArrayKeepsArrivalOrderAsItsStartWrapsRoundTheAllocation) {
  using Ref = typename TypeParam::Ref;
  constexpr uint32_t SLOTS = 1024;  // the smallest allocation either index makes
  // The fixture's 4096 slots would take far more records to wrap. TearDown later destroys the
  // smaller index made here.
  TypeParam::destroy(&this->index);
  ASSERT_EQ(TypeParam::init(&this->index, SLOTS), 0);
  TypeParam::set_max_refs(&this->index, 64);  // keep 56: each eviction cuts the eight oldest
  std::vector<uint64_t> model;
  auto held_seqs = [&] {
    std::vector<uint64_t> seqs;
    for (const Ref& r : this->copy_all())
      seqs.push_back(r.batch_seq);
    return seqs;
  };
  // Reads until a chunk comes back empty. No generation is compared, since nothing is recorded
  // between chunks. The chunk sizes used, 5, 7 and 3, don't divide 1024, so chunks can span the
  // wrap.
  auto chunked_seqs = [&](uint32_t chunk) {
    std::vector<uint64_t> seqs;
    std::vector<Ref> buffer(chunk);
    for (uint32_t first = 0;; first += chunk) {
      uint32_t copied = 0;
      EXPECT_EQ(TypeParam::copy_range(&this->index, first, chunk, buffer.data(), &copied, nullptr), 0);
      if (copied == 0) break;
      for (uint32_t i = 0; i < copied; i++)
        seqs.push_back(buffer[i].batch_seq);
    }
    return seqs;
  };
  // Files one seq and applies the same eviction to the model. At 64 entries it keeps the last 64 -
  // 64 / 8 = 56. A max of 0 leaves the model uncut.
  auto file = [&](uint64_t seq, uint32_t max) {
    ASSERT_EQ(this->record(100000 - seq, seq), 0);
    model.push_back(seq);
    if (max != 0 && model.size() >= max) model.erase(model.begin(), model.end() - (max - max / 8));
  };
  uint64_t seq = 0;
  for (uint32_t i = 0; i < 5 * SLOTS / 2; i++) {  // two and a half times round the allocation
    file(++seq, 64);
    // Compared after each record, so a failure names the first seq at which the order broke.
    ASSERT_EQ(held_seqs(), model) << seq;
    ASSERT_EQ(chunked_seqs(5), model) << seq;
  }
  // Time order is the reverse of seq order here: a collect answers the held references by time.
  std::vector<Hit> by_time = this->collect();
  ASSERT_EQ(by_time.size(), model.size());
  // Time is 100000 minus seq, so the earliest hit is the newest seq held.
  EXPECT_EQ(std::get<1>(by_time.front()), model.back());
  EXPECT_EQ(std::get<1>(by_time.back()), model.front());
  // Unbounded now: the ring fills while wrapped and grows with its references in arrival order.
  TypeParam::set_max_refs(&this->index, 0);
  // The last bounded record evicts down to 56. Adding 1024 makes 1080, more than the allocation
  // holds, so the array must grow on the way.
  for (uint32_t i = 0; i < SLOTS; i++)
    file(++seq, 0);
  ASSERT_EQ(held_seqs(), model);
  ASSERT_EQ(chunked_seqs(7), model);
  // Bounded again with a late arrival: the eviction sorts by seq and cuts exactly.
  TypeParam::set_max_refs(&this->index, SLOTS);
  // Taken from the middle of the held seqs, so it is above the floor and enters the array, yet
  // arrives after higher seqs. That forces the next eviction to sort.
  uint64_t late = model[model.size() / 2];
  ASSERT_EQ(this->record(5, late, 999999), 0);  // a second reference of a held seq, in another slot
  for (int i = 0; i < 40; i++)
    file(++seq, 0);
  // The model has neither the late reference nor this eviction, so from here the array is judged
  // by its order, its last seq and its size.
  std::vector<uint64_t> held = held_seqs();
  EXPECT_TRUE(std::is_sorted(held.begin(), held.end()));
  EXPECT_EQ(held.back(), seq);
  EXPECT_LE(held.size(), SLOTS);
  EXPECT_EQ(chunked_seqs(3), held);
  // A load replaces the wrapped content whole.
  std::vector<Ref> loaded;
  // These seqs lie far below the current floor. A load doesn't apply the floor, while a record
  // would not put them in the array.
  for (uint64_t s = 1; s <= 10; s++)
    loaded.push_back(TypeParam::ref(s, s, 2, uint32_t(s)));
  ASSERT_EQ(TypeParam::load(&this->index, loaded.data(), uint32_t(loaded.size())), 0);
  EXPECT_EQ(held_seqs(), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  ASSERT_EQ(this->record(11, seq + 1), 0);  // above the evict floor, which the load leaves as it was
  EXPECT_EQ(chunked_seqs(4), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, seq + 1}));
}

TYPED_TEST(FlatIndexTest, AnIndexNotInitialisedAnswersZeroOrEmpty) {
  // Only constructed, never passed to init. Calls on it report success or an empty answer and
  // leave nothing behind.
  typename TypeParam::Index idle;
  EXPECT_EQ(TypeParam::record(&idle, 5, 5, 1, 1), 0);
  typename TypeParam::Ref sentinel{};
  // Points at a real object beforehand, so the null seen after the call must have been written by
  // it.
  typename TypeParam::Ref* refs = &sentinel;
  uint32_t count = 5;
  EXPECT_EQ(TypeParam::collect(&idle, 0, 0, 0, 0, &refs, &count), 0);
  EXPECT_EQ(refs, nullptr);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(TypeParam::take_low_append(&idle), NONE);
  TypeParam::set_evict_floor(&idle, 9);
  EXPECT_EQ(TypeParam::evict_floor(&idle), 0u);
  EXPECT_EQ(TypeParam::ref_count(&idle), 0u);
  // The load returns 0 yet stores nothing, so the return code alone doesn't prove that references
  // are held.
  EXPECT_EQ(TypeParam::load(&idle, &sentinel, 1), 0);
  EXPECT_EQ(TypeParam::ref_count(&idle), 0u);
  TypeParam::destroy(&idle);
}

// Random times and mostly increasing seqs with late arrivals, under a small bound with spill drained on and off:
// every reference is held, taken from the spill list, or lost at or below spill_gap; collect equals the filter of
// what the index holds, in time order.
TYPED_TEST(FlatIndexTest, RandomizedFilingAccountsForEveryReferenceAndCollectMatchesAModel) {
  // A fixed seed makes the run repeatable.
  const uint32_t seed = 77031;
  SCOPED_TRACE(seed);
  std::mt19937_64 rng(seed);
  TypeParam::set_max_refs(&this->index, 64);
  TypeParam::enable_spill(&this->index);
  std::set<Hit> filed, taken;
  uint64_t next_seq = 1;
  for (int i = 0; i < 12000; i++) {
    uint64_t seq = next_seq++;
    // About one record in eight arrives 1 to 50 seqs late. The guard of 60 keeps the result at 11
    // or more, so seq never reaches 0 or wraps.
    if (rng() % 8 == 0 && seq > 60) seq -= 1 + rng() % 50;
    // Time starts at 1 because the timestamp index doesn't file time 0, and such a record would
    // look like a loss.
    uint64_t ts = 1 + rng() % 5000;
    // The slot is unique to each record, so two hits never compare equal even when time and seq
    // repeat, and set sizes can be used as counts.
    uint32_t slot = uint32_t(i + 1);
    ASSERT_EQ(TypeParam::record(&this->index, ts, seq, 1, slot), 0);
    filed.insert(Hit{ts, seq, 1, slot});
    // From record 5000 to 7999 nothing is drained. The spill list holds at most 4 * 64 = 256, so
    // those 3000 records overflow it and raise the gap. Outside that stretch a drain every 15
    // records keeps it short.
    if ((i < 5000 || i >= 8000) && i % 15 == 0) {
      for (const auto& r : this->take_spill())
        ASSERT_TRUE(taken.insert(hit(r)).second);
    }
    if (i % 1000 == 999) {
      auto held = this->copy_all();
      uint64_t after = rng() % next_seq, through = rng() % 2 ? 0 : after + rng() % 300;
      uint64_t from = rng() % 2 ? 0 : rng() % 5000, to = rng() % 2 ? 0 : from + rng() % 2000;
      std::vector<Hit> all, window;
      for (const auto& r : held) {
        all.push_back(hit(r));
        // The same bounds as collect, written out plainly: after is exclusive, the other three are
        // inclusive, and 0 leaves a side open.
        if (after < r.batch_seq && (through == 0 || r.batch_seq <= through) && (from == 0 || r.timestamp >= from) &&
            (to == 0 || r.timestamp <= to)) {
          window.push_back(hit(r));
        }
      }
      // The copy comes in array order, so it is sorted into hit order before being compared with
      // collect.
      std::sort(all.begin(), all.end());
      std::sort(window.begin(), window.end());
      ASSERT_EQ(this->collect(), all);
      ASSERT_EQ(this->collect(after, through, from, to), window);
    }
  }
  // The final drain empties the staged list. Without it, references still staged would be taken
  // for lost ones.
  for (const auto& r : this->take_spill())
    ASSERT_TRUE(taken.insert(hit(r)).second);
  auto held = this->copy_all();
  std::set<Hit> present = taken;
  // A failed insert would mean a reference is both held and spilled, or held twice.
  for (const auto& r : held)
    ASSERT_TRUE(present.insert(hit(r)).second);
  uint64_t gap = TypeParam::spill_gap(&this->index);
  // Confirms that the undrained stretch really lost references. Otherwise the loss checks below
  // would pass without testing anything.
  EXPECT_GT(gap, 0u);
  size_t lost = 0;
  for (const Hit& h : present)
    ASSERT_TRUE(filed.count(h));
  for (const Hit& h : filed) {
    if (present.count(h)) continue;
    lost++;
    ASSERT_LE(std::get<1>(h), gap);
  }
  EXPECT_EQ(held.size() + taken.size() + lost, filed.size());
  // Each reference counted as evicted was either taken from the spill list or lost, so what
  // remains after the taken ones must equal the losses.
  EXPECT_EQ(lost, this->index.evicted_total.load() - taken.size());
}

// ---------------------------------------------------------------------------------------------------------------
// What differs between the two.

TEST(TimestampFacetIndexes, InitSizesAPowerOfTwoForTimestampsAndTheExactCountForFacets) {
  struct Row {
    uint32_t capacity, timestamp_slots, facet_slots;
  } rows[] = {{0, 1024, 1024}, {1000, 1024, 1024}, {3000, 4096, 3000}, {4096, 4096, 4096}, {4097, 8192, 4097}};
  for (const Row& row : rows) {
    TimestampIndex ts;
    FacetTimeIndex ft;
    ASSERT_EQ(ledger_timestamp_index_init(&ts, row.capacity), 0);
    ASSERT_EQ(ledger_facet_time_index_init(&ft, row.capacity), 0);
    EXPECT_EQ(ts.ref_capacity, row.timestamp_slots) << row.capacity;
    EXPECT_EQ(ft.ref_capacity, row.facet_slots) << row.capacity;
    // A fresh init leaves the mark at NONE, unlike a reset, which leaves 0.
    EXPECT_EQ(ledger_timestamp_index_take_low_append(&ts), NONE);
    EXPECT_EQ(ledger_facet_time_index_take_low_append(&ft), NONE);
    ledger_timestamp_index_destroy(&ts);
    ledger_facet_time_index_destroy(&ft);
    EXPECT_EQ(ts.refs, nullptr);
    EXPECT_EQ(ft.initialised, 0);
  }
}

TEST(TimestampFacetIndexes, WhatEachIndexFilesAndRefuses) {
  // A refused reference still returns 0 from record, so the reference count is the only sign of
  // what was filed. Time 0 and facet kind 0 are the two rows on which the indexes disagree.
  struct Row {
    const char* name;
    uint16_t kind;
    uint64_t ts, segment;
    uint32_t slot;
    bool timestamp_files, facet_files;
  } rows[] = {
      {"ordinary", 2, 10, 1, 1, true, true},      {"timestamp 0", 2, 0, 1, 2, false, true},
      {"segment 0", 2, 10, 0, 3, false, false},   {"slot 0", 2, 10, 1, 0, false, false},
      {"facet kind 0", 0, 10, 1, 4, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TimestampIndex ts;
    FacetTimeIndex ft;
    ASSERT_EQ(ledger_timestamp_index_init(&ts, 0), 0);
    ASSERT_EQ(ledger_facet_time_index_init(&ft, 0), 0);
    EXPECT_EQ(ledger_timestamp_index_record(&ts, row.ts, 5, row.segment, row.slot), 0);
    EXPECT_EQ(ledger_facet_time_index_record(&ft, row.kind, 3, row.ts, 5, row.segment, row.slot), 0);
    EXPECT_EQ(ledger_timestamp_index_ref_count(&ts), row.timestamp_files ? 1u : 0u);
    EXPECT_EQ(ledger_facet_time_index_ref_count(&ft), row.facet_files ? 1u : 0u);
    ledger_timestamp_index_destroy(&ts);
    ledger_facet_time_index_destroy(&ft);
  }
}

TEST(TimestampFacetIndexes, FacetKindZeroCollectsNothing) {
  FacetTimeIndex ft;
  ASSERT_EQ(ledger_facet_time_index_init(&ft, 0), 0);
  // Value 0 under a real kind is an ordinary facet and gets filed. Only kind 0 means "no facet".
  ASSERT_EQ(ledger_facet_time_index_record(&ft, FACET_KIND_PHASE, 0, 10, 1, 1, 1), 0);
  FacetTimeRef* refs = nullptr;
  uint32_t count = 9;
  EXPECT_EQ(ledger_facet_time_index_collect(&ft, 0, 0, 0, 0, 0, 0, &refs, &count), 0);
  EXPECT_EQ(refs, nullptr);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(ledger_facet_time_index_collect(&ft, FACET_KIND_PHASE, 0, 0, 0, 0, 0, &refs, &count), 0);
  EXPECT_EQ(count, 1u);
  free(refs);
  ledger_facet_time_index_destroy(&ft);
}

// Builds a record by writing the fields at their byte offsets, in little-endian form, over zeroed
// bytes.
TxnSegmentRecord history_record(uint8_t status, uint32_t currency, uint8_t phase, uint32_t ledger, uint64_t ts,
                                uint64_t seq) {
  TxnSegmentRecord record{};
  record.bytes[TxnSegmentRecord::STATUS] = status;
  put_u32le(record.bytes + TxnSegmentRecord::CURRENCY, currency);
  record.bytes[TxnSegmentRecord::PHASE] = phase;
  put_u32le(record.bytes + TxnSegmentRecord::LEDGER, ledger);
  put_u64le(record.bytes + TxnSegmentRecord::TIMESTAMP, ts);
  put_u64le(record.bytes + TxnSegmentRecord::BATCH_SEQ, seq);
  memset(record.bytes + TxnSegmentRecord::AMOUNT, 0xEE, 8);  // neighbours that must not leak into a facet
  record.bytes[TxnSegmentRecord::FLAGS] = 0xEE;
  return record;
}

// One history record: one timestamp reference, four facet references (kinds 1 to 4), zero values included.
TEST(TimestampFacetIndexes, AHistoryRecordFilesOneTimestampAndFourFacetReferences) {
  TimestampIndex ts;
  FacetTimeIndex ft;
  ASSERT_EQ(ledger_timestamp_index_init(&ts, 0), 0);
  ASSERT_EQ(ledger_facet_time_index_init(&ft, 0), 0);
  struct Row {
    uint8_t status;
    uint32_t currency;
    uint8_t phase;
    uint32_t ledger;
  } rows[] = {{3, 0x01020304u, 2, 0xA0B0C0D0u}, {0, 0, 0, 0}};
  uint64_t seq = 40;
  for (const Row& row : rows) {
    TxnSegmentRecord record = history_record(row.status, row.currency, row.phase, row.ledger, 1000 + seq, seq);
    uint32_t before = ledger_facet_time_index_ref_count(&ft);
    ASSERT_EQ(ledger_facet_time_index_record_txn(&ft, &record, 9, uint32_t(seq)), 0);
    ASSERT_EQ(ledger_timestamp_index_record(&ts, 1000 + seq, seq, 9, uint32_t(seq)), 0);
    EXPECT_EQ(ledger_facet_time_index_ref_count(&ft), before + 4);
    FacetTimeRef* all = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(ledger_facet_time_index_copy_refs(&ft, &all, &count), 0);
    // Listed in kind order, so kind 1 is status, 2 currency, 3 phase and 4 ledger.
    const uint64_t values[4] = {row.status, row.currency, row.phase, row.ledger};
    for (uint16_t kind = 1; kind <= 4; kind++) {
      // The four references are expected in kind order right after those already held: for the
      // second record before is 4, so kind 1 sits at index 4.
      const FacetTimeRef& r = all[before + kind - 1];
      EXPECT_EQ(r.facet_kind, kind);
      EXPECT_EQ(r.facet_value, values[kind - 1]);
      EXPECT_EQ(r.timestamp, 1000 + seq);
      EXPECT_EQ(r.batch_seq, seq);
      EXPECT_EQ(r.segment_id, 9u);
      EXPECT_EQ(r.slot, uint32_t(seq));
      EXPECT_EQ(r.reserved, 0);
      FacetTimeRef* hits = nullptr;
      uint32_t hit_count = 0;
      // The window (seq - 1, seq] holds just this record, so the other row can't add to the count.
      ASSERT_EQ(ledger_facet_time_index_collect(&ft, kind, values[kind - 1], seq - 1, seq, 0, 0, &hits, &hit_count), 0);
      EXPECT_EQ(hit_count, 1u);
      free(hits);
    }
    free(all);
    seq++;
  }
  EXPECT_EQ(ledger_timestamp_index_ref_count(&ts), 2u);
  TxnSegmentRecord record = history_record(1, 1, 1, 1, 5, 5);
  // A null record, segment 0 and slot 0 each return 0 and file nothing, so the count stays at two
  // records times four.
  EXPECT_EQ(ledger_facet_time_index_record_txn(&ft, nullptr, 9, 1), 0);
  EXPECT_EQ(ledger_facet_time_index_record_txn(&ft, &record, 0, 1), 0);
  EXPECT_EQ(ledger_facet_time_index_record_txn(&ft, &record, 9, 0), 0);
  EXPECT_EQ(ledger_facet_time_index_ref_count(&ft), 8u);
  ledger_timestamp_index_destroy(&ts);
  ledger_facet_time_index_destroy(&ft);
}

// A load whose growth cannot succeed (past 2^31 slots) fails before reading a single reference: the timestamp
// index is left empty, the facet-time index as it was.
TEST(TimestampFacetIndexes, AFailedLoadEmptiesTheTimestampIndexAndLeavesTheFacetIndexUnchanged) {
  // One past 2^31 would need 2^32 slots at the next doubling, which a 32-bit capacity can't
  // express.
  const uint32_t too_many = (uint32_t(1) << 31) + 1;
  TimestampIndex ts;
  FacetTimeIndex ft;
  ASSERT_EQ(ledger_timestamp_index_init(&ts, 0), 0);
  ASSERT_EQ(ledger_facet_time_index_init(&ft, 0), 0);
  for (uint64_t seq = 1; seq <= 3; seq++) {
    ASSERT_EQ(ledger_timestamp_index_record(&ts, seq, seq, 1, uint32_t(seq)), 0);
    ASSERT_EQ(ledger_facet_time_index_record(&ft, 1, 0, seq, seq, 1, uint32_t(seq)), 0);
  }
  // One reference stands behind a count of more than two billion, so a load that began copying
  // before its size check would run off the end.
  TimestampRef one_ts{};
  FacetTimeRef one_ft{};
  EXPECT_EQ(ledger_timestamp_index_load_refs(&ts, &one_ts, too_many), -1);
  EXPECT_EQ(ledger_facet_time_index_load_refs(&ft, &one_ft, too_many), -1);
  EXPECT_EQ(ledger_timestamp_index_ref_count(&ts), 0u);
  EXPECT_EQ(ledger_facet_time_index_ref_count(&ft), 3u);
  FacetTimeRef* refs = nullptr;
  uint32_t count = 0;
  // The count alone could survive a half-done load. Collecting shows that the three references can
  // still be read.
  ASSERT_EQ(ledger_facet_time_index_collect(&ft, 1, 0, 0, 0, 0, 0, &refs, &count), 0);
  EXPECT_EQ(count, 3u);
  free(refs);
  ledger_timestamp_index_destroy(&ts);
  ledger_facet_time_index_destroy(&ft);
}

}  // namespace
