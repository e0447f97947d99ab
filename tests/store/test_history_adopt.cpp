// Adopted history segments: id reservation below the append target, sealed adoption, and dropping.
#include <gtest/gtest.h>
#include <errno.h>

#include "segment_test_support.h"

namespace {

// Builds a segment directory from hand-written files and drives three calls against it: reserving
// a run of ids, adopting sealed segments into that run, and dropping them again. Reservation comes
// first, because it seals the old active segment and moves appends to the id at the end of the
// run, which leaves the run itself free for adopted ids. The table is kept in id order, so
// adopting and dropping shift its entries, and the tests therefore find segments by id. Refused
// calls are checked by their errno, and bad records also by the absence of a file.
class Adopt : public ::testing::Test {
 protected:
  void SetUp() override {
    ledger_log_configure(LOG_LEVEL_WARN, LOG_FORMAT_PLAIN);
    ledger_log_set_capture(nullptr);
  }
  void TearDown() override { ledger_log_configure(LOG_LEVEL_INFO, LOG_FORMAT_PLAIN); }
  // Segments 1..6 sealed, 7 active with three records, spare 8.
  void open_seven(OpenDir& d) {
    ASSERT_EQ(mkdir(scratch.seg().c_str(), 0755), 0);
    for (uint64_t id = 1; id <= 6; id++) write_segment_file(scratch.file(id), id, records_from(id * 10, 2), true);
    write_segment_file(scratch.file(7), 7, records_from(70, 3), false, SEGMENT_VERSION, 5000);
    ASSERT_EQ(d.init(scratch.seg()), 0);
    ASSERT_EQ(d.scan(), 0);
    ASSERT_EQ(d->table[d->active_index.load()].segment_id, 7u);
    ASSERT_EQ(d->table[d->count - 1].segment_id, 8u);
  }
  ScratchDir scratch;
};

// Linear search by id, needed because a position in the table is only good until the next adopt or
// drop shifts it. An absent id gives UINT32_MAX, so the result may index the table only where the
// segment is known to be there.
uint32_t index_of(SegmentDirectory* d, uint64_t id) {
  for (uint32_t i = 0; i < d->count; i++) {
    if (d->table[i].segment_id == id) return i;
  }
  return UINT32_MAX;
}

TEST_F(Adopt, ReserveAdoptAndDrop) {
  OpenDir d;
  open_seven(d);
  uint64_t first = 0, end = 0;
  // Ids up to 8 are taken, the spare included, so ten ids start at 9 and the exclusive end is 9 +
  // 10 = 19, which is also the new append target.
  ASSERT_EQ(segment_dir_reserve_ids(d.get(), 10, &first, &end), 0);
  EXPECT_EQ(first, 9u);
  EXPECT_EQ(end, 19u);
  EXPECT_EQ(d->reserved_below, 19u);
  EXPECT_TRUE(d->table[index_of(d.get(), 7)].not_appendable) << "7 was sealed";
  EXPECT_EQ(index_of(d.get(), 8), UINT32_MAX) << "spare 8 removed";
  EXPECT_EQ(file_size(scratch.file(8)), -1);
  EXPECT_EQ(d->table[d->active_index.load()].segment_id, 19u);
  // Slot 0 of a segment file is the header, so an empty segment takes its first record at slot 1.
  EXPECT_EQ(d->next_slot.load(), 1u);

  std::vector<TxnSegmentRecord> recs = records_from(100, 4);
  ASSERT_EQ(segment_dir_adopt_sealed(d.get(), 12, recs.data(), 4), 0);
  uint32_t i12 = index_of(d.get(), 12);
  ASSERT_NE(i12, UINT32_MAX);
  EXPECT_EQ(d->table[i12 - 1].segment_id, 7u);
  EXPECT_EQ(d->table[i12 + 1].segment_id, 19u);
  EXPECT_EQ(d->table[d->active_index.load()].segment_id, 19u) << "the active index moved with the shift";
  for (uint32_t s = 1; s <= 4; s++) {
    TxnSegmentRecord out;
    ASSERT_EQ(segment_read_record(d.get(), 12, s, &out), 0);
    EXPECT_TRUE(same_record(out, recs[s - 1]));
  }
  // Zeroed so that a value left by an earlier call cannot satisfy the check below.
  errno = 0;
  EXPECT_EQ(segment_dir_adopt_sealed(d.get(), 12, recs.data(), 4), -1);
  EXPECT_EQ(errno, EEXIST);
  ASSERT_EQ(segment_dir_adopt_sealed(d.get(), 15, recs.data(), 2), 0);
  // Appends keep going to 19.
  TxnSegmentRecord r = make_record(200, 0);
  uint64_t id = 0;
  ASSERT_EQ(segment_write_txn_batch(d.get(), &r, 1, &id, nullptr), 0);
  EXPECT_EQ(id, 19u);

  uint32_t removed = 0;
  errno = 0;
  // The end is exclusive but may not pass reserved_below: 20 is refused while 19 is accepted, and
  // the refused call must leave 12 and 15 for the next one to remove.
  EXPECT_EQ(segment_dir_drop_adopted(d.get(), 9, 20, &removed), -1);
  EXPECT_EQ(errno, ERANGE);
  ASSERT_EQ(segment_dir_drop_adopted(d.get(), 9, 19, &removed), 0);
  EXPECT_EQ(removed, 2u);
  EXPECT_EQ(index_of(d.get(), 12), UINT32_MAX);
  EXPECT_EQ(index_of(d.get(), 15), UINT32_MAX);
  EXPECT_EQ(file_size(scratch.file(12)), -1);
  EXPECT_EQ(d->table[index_of(d.get(), 7) + 1].segment_id, 19u);
  EXPECT_EQ(d->table[d->active_index.load()].segment_id, 19u);
  TxnSegmentRecord out;
  ASSERT_EQ(segment_read_record(d.get(), 19, 1, &out), 0);
}

// Dropping a reserved range that holds no segment changes nothing: the active segment after it keeps its mapping,
// takes appends and reads back.
TEST_F(Adopt, DroppingAnEmptyRangeKeepsTheSegmentsAfterIt) {
  OpenDir d;
  open_seven(d);
  uint64_t first = 0, end = 0;
  ASSERT_EQ(segment_dir_reserve_ids(d.get(), 10, &first, &end), 0);
  uint32_t count = d->count;
  // Starts non-zero so that the check below proves the call stored a 0.
  uint32_t removed = 7;
  ASSERT_EQ(segment_dir_drop_adopted(d.get(), first, end, &removed), 0);
  EXPECT_EQ(removed, 0u);
  EXPECT_EQ(d->count, count);
  EXPECT_EQ(d->table[d->active_index.load()].segment_id, 19u);
  EXPECT_NE(d->table[d->active_index.load()].map, nullptr);
  TxnSegmentRecord r = make_record(200, 0);
  uint64_t id = 0;
  ASSERT_EQ(segment_write_txn_batch(d.get(), &r, 1, &id, nullptr), 0);
  EXPECT_EQ(id, 19u);
  TxnSegmentRecord out;
  ASSERT_EQ(segment_read_record(d.get(), 19, 1, &out), 0);
  EXPECT_TRUE(same_record(out, r));
  ASSERT_EQ(segment_read_record(d.get(), 7, 1, &out), 0);
}

TEST_F(Adopt, BadRecordsAndRangesAreRefusedBeforeAnyFile) {
  OpenDir d;
  open_seven(d);
  uint64_t first = 0, end = 0;
  ASSERT_EQ(segment_dir_reserve_ids(d.get(), 10, &first, &end), 0);
  std::vector<TxnSegmentRecord> zero = {make_record(0, 0)};
  std::vector<TxnSegmentRecord> bad_crc = records_from(5, 2);
  // One flipped bit breaks the match with the record's checksum; it sits in the second record, so
  // a check of the first alone would miss it.
  bad_crc[1].bytes[200] ^= 1;
  std::vector<TxnSegmentRecord> descending = {make_record(9, 0), make_record(8, 0)};
  for (auto* v : {&zero, &bad_crc, &descending}) {
    errno = 0;
    EXPECT_EQ(segment_dir_adopt_sealed(d.get(), 10, v->data(), static_cast<uint32_t>(v->size())), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(file_size(scratch.file(10)), -1);
  }
  std::vector<TxnSegmentRecord> good = records_from(5, 2);
  errno = 0;
  EXPECT_EQ(segment_dir_adopt_sealed(d.get(), 19, good.data(), 2), -1);
  EXPECT_EQ(errno, ERANGE) << "at the reserved-below id";
  // Set by hand: id 10 still lies under reserved_below (19) but is now also under 11, so only the
  // purge bound can refuse it.
  d->purged_below = 11;
  errno = 0;
  EXPECT_EQ(segment_dir_adopt_sealed(d.get(), 10, good.data(), 2), -1);
  EXPECT_EQ(errno, ERANGE) << "below the purged-below id";
  errno = 0;
  EXPECT_EQ(segment_dir_drop_adopted(d.get(), 18, 20, nullptr), -1);
  EXPECT_EQ(errno, ERANGE);
  // A run that contains the active segment is refused.
  d->reserved_below = 100;
  // With the bound raised to 100 the run from 9 to 30 passes the range check, so the refusal comes
  // from active segment 19 lying inside it: EINVAL, not ERANGE.
  errno = 0;
  EXPECT_EQ(segment_dir_drop_adopted(d.get(), 9, 30, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_NE(index_of(d.get(), 19), UINT32_MAX);
}

TEST_F(Adopt, AdoptedSegmentsSurviveAReboot) {
  std::vector<TxnSegmentRecord> recs = records_from(100, 3);
  {
    OpenDir d;
    open_seven(d);
    uint64_t first = 0, end = 0;
    ASSERT_EQ(segment_dir_reserve_ids(d.get(), 4, &first, &end), 0);
    ASSERT_EQ(segment_dir_adopt_sealed(d.get(), 10, recs.data(), 3), 0);
    ASSERT_EQ(segment_dir_close(d.get()), 0);
  }
  OpenDir d;
  ASSERT_EQ(d.init(scratch.seg()), 0);
  // The end of the reservation, 9 + 4 = 13, is given to the fresh directory before the scan,
  // because the scan picks the append target and has to respect it.
  segment_dir_raise_reserved_below(d.get(), 13);
  ASSERT_EQ(d.scan(), 0);
  ASSERT_NE(index_of(d.get(), 10), UINT32_MAX);
  TxnSegmentRecord out;
  ASSERT_EQ(segment_read_record(d.get(), 10, 3, &out), 0);
  EXPECT_TRUE(same_record(out, recs[2]));
  EXPECT_GE(d->table[d->active_index.load()].segment_id, 13u) << "new segments stay above the reserved range";
}

}  // namespace
