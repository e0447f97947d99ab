// Boot recovery's seq bitmaps over real segments (from a first seq, windows, the partial and read-error flags,
// the size cap falling back to the window), and the presence fast paths around them: the presence ceiling, the
// exhaustive-scan counters and the replay pass cache that memoises exhaustive scans.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "engine/ledger_engine.h"
#include "query/ledger_recovery_bits.h"
#include "query/ledger_txn_presence.h"
#include "store/segment_test_support.h"
#include "support/apply_test_support.h"

namespace {

using applytest::BareEngine;

// Builds a phase 1 record whose 32-byte transfer id is zero apart from the number 0xB000 + tag, so
// tag 2 gives 0xB002. The checksum has to be stored last: it is computed over the record, and the
// bytes changed after make_record would otherwise no longer match it.
TxnSegmentRecord rec(uint64_t seq, uint64_t tag, uint32_t index = 0) {
  TxnSegmentRecord r = make_record(seq, index, tag);
  memset(r.bytes + TxnSegmentRecord::TRANSFER_ID, 0, 32);
  put64(r.bytes + TxnSegmentRecord::TRANSFER_ID, 0xB000 + tag);
  r.bytes[TxnSegmentRecord::PHASE] = 1;
  put32(r.bytes + TxnSegmentRecord::CRC, txn_record_crc32(&r));
  return r;
}

// The transfer id that rec() writes for the same tag, so Id(2) matches rec(seq, 2). The two
// formulas must stay equal, or the presence checks below would miss records that are there.
struct Id {
  uint8_t bytes[32] = {};
  explicit Id(uint64_t tag) { put64(bytes, 0xB000 + tag); }
};

// An engine (not opened) over a real segment directory; each write() is one append.
struct BitsRig {
  BareEngine bare;
  OpenDir segs;
  // roll is the number of records after which a new segment starts. With 3, a batch of three
  // followed by a batch of two gives two segments; with the default 0, the small histories used
  // here stay in one.
  explicit BitsRig(uint32_t roll = 0) {
    ledger_log_configure(LOG_LEVEL_ERROR, LOG_FORMAT_PLAIN);
    std::string dir = bare.file("segments");
    mkdir(dir.c_str(), 0755);
    EXPECT_EQ(segs.init(dir, 256, 2, roll), 0);
    EXPECT_EQ(segs.scan(), 0);
    e()->segments = &segs.dir;
  }
  // Order matters: the bitmap is freed while the engine still has its segments, then the borrowed
  // pointer is cleared. segs is declared after bare and so is destroyed first, which would leave
  // the engine pointing at a dead directory.
  ~BitsRig() {
    engine_free_recovery_seg_seq_bits(e());
    e()->segments = nullptr;
  }
  LedgerEngine* e() { return bare.e(); }
  // The ids and slots that the append hands back need one element per record and are then dropped.
  // ASSERT_EQ leaves just this function on failure, so the calling test carries on with a shorter
  // history.
  void write(const std::vector<TxnSegmentRecord>& recs) {
    std::vector<uint64_t> ids(recs.size());
    std::vector<uint32_t> slots(recs.size());
    ASSERT_EQ(segment_write_txn_batch(&segs.dir, recs.data(), uint32_t(recs.size()), ids.data(), slots.data()), 0);
  }
  const RecoverySeqBits& bits() { return e()->txn_lookup->recovery_bits; }
  TxnLookupState& lookup() { return *e()->txn_lookup; }
  uint64_t reads() { return lookup().presence_reads_total.load(); }
};

// Bit 0 of word 0 stands for lo, so with lo 4, seq 9 is bit 5 of word 0. seq must lie inside the
// window: below lo the unsigned subtraction wraps and the index runs far out of the array.
bool window_has(const uint64_t* w, uint64_t lo, uint64_t seq) { return (w[(seq - lo) / 64] >> ((seq - lo) % 64)) & 1; }

// Seqs 3, 4, 6 and 9, 10 with history in two segments (roll after 3 records).
void write_two_segments(BitsRig& rig) {
  rig.write({rec(3, 1), rec(4, 2), rec(6, 3)});
  rig.write({rec(9, 4), rec(10, 5)});
}

TEST(RecoveryBits, BitmapFromAFirstSeqAnswersAbsenceWhereItKnows) {
  struct Case {
    uint64_t from;
    uint64_t base, top;
    bool partial;
    std::vector<uint64_t> absent, unknown;  // unknown: the exact check must decide
  };
  // From 0 the base moves up to the first record, 3, and nothing is left out, so even 1 and 2 are
  // known absent. From 7 the bitmap is partial: 5 has no record, yet below the base it stays
  // unknown. From 40, past the history, the base drops to the last record, 10, and what lies above
  // the top is still absent.
  const Case cases[] = {
      {0, 3, 10, false, {1, 2, 5, 7, 8, 11, 500}, {3, 4, 6, 9, 10}},
      {3, 3, 10, false, {2, 5, 11}, {3, 6, 10}},
      {7, 7, 10, true, {7, 8, 11}, {2, 5, 6, 9, 10}},
      {40, 10, 10, true, {11, 40}, {2, 9, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    BitsRig rig(3);
    write_two_segments(rig);
    ASSERT_EQ(engine_build_recovery_seg_seq_bits_from(rig.e(), c.from), 0);
    ASSERT_NE(rig.bits().words, nullptr);
    EXPECT_EQ(rig.bits().base, c.base);
    EXPECT_EQ(rig.bits().top, c.top);
    EXPECT_EQ(rig.bits().partial, c.partial ? 1 : 0);
    EXPECT_EQ(rig.bits().read_error, 0);
    // An answer of 1 is proof that the seq has no record. 0 does not mean present, it means the
    // bitmap cannot rule the seq out.
    for (uint64_t s : c.absent)
      EXPECT_EQ(engine_recovery_seq_bits_absent(rig.e(), s), 1) << s;
    for (uint64_t s : c.unknown)
      EXPECT_EQ(engine_recovery_seq_bits_absent(rig.e(), s), 0) << s;
    // Switched off, freed: nothing is known.
    rig.lookup().recovery_bits.disabled = 1;
    // Seq 5 was provably absent in the first two cases, so a 0 here shows that the disabled flag
    // overrides a bitmap that is still allocated.
    EXPECT_EQ(engine_recovery_seq_bits_absent(rig.e(), 5), 0);
    engine_free_recovery_seg_seq_bits(rig.e());
    EXPECT_EQ(rig.bits().words, nullptr);
    EXPECT_EQ(rig.bits().base, 0u);
    EXPECT_EQ(rig.bits().top, 0u);
    EXPECT_EQ(engine_recovery_seq_bits_absent(rig.e(), 5), 0);
  }
  BitsRig empty;
  ASSERT_EQ(engine_build_recovery_seg_seq_bits(empty.e()), 0);
  EXPECT_EQ(empty.bits().words, nullptr) << "no records, no bitmap";
  // A null engine is an error, unlike the empty history above, which succeeds without a bitmap.
  EXPECT_EQ(engine_build_recovery_seg_seq_bits(nullptr), -1);
}

TEST(RecoveryBits, WindowBitmapMarksTheSeqsWithRecords) {
  BitsRig rig(3);
  write_two_segments(rig);
  uint64_t* w = nullptr;
  // The build starts at 7 but the window starts at 4, so the lower of the two becomes the base.
  // Seq 3 is still left out, which is why the bitmap counts as partial. The window array is
  // separate from the engine's bitmap and the caller releases it with free().
  ASSERT_EQ(engine_build_recovery_seg_seq_bits_window_from(rig.e(), 7, 4, 9, &w), 0);
  ASSERT_NE(w, nullptr);
  for (uint64_t s = 4; s <= 9; s++)
    EXPECT_EQ(window_has(w, 4, s), s == 4 || s == 6 || s == 9) << s;
  EXPECT_EQ(rig.bits().base, 4u) << "a window below the first seq pulls the bitmap down to it";
  EXPECT_EQ(rig.bits().partial, 1);
  free(w);
  // A window that is no window hands back nothing.
  w = reinterpret_cast<uint64_t*>(&rig);
  // w holds a non-null junk pointer at this point, so finding nullptr proves that the call wrote
  // the output. Both a reversed range (9 to 4) and a range starting at 0 count as no window, and
  // neither is an error.
  ASSERT_EQ(engine_build_recovery_seg_seq_bits_window(rig.e(), 9, 4, &w), 0);
  EXPECT_EQ(w, nullptr);
  ASSERT_EQ(engine_build_recovery_seg_seq_bits_window(rig.e(), 0, 4, &w), 0);
  EXPECT_EQ(w, nullptr);
}

TEST(RecoveryBits, AnUnreadableSlotFlagsTheBitmapAsProvingNothing) {
  BitsRig rig(3);
  write_two_segments(rig);
  const SegmentEntry* entry = &rig.segs->table[0];
  uint8_t byte = 0;
  // Records start at slot 1, so slot 2 holds the second record, seq 4. Flipping a byte of its
  // transfer id makes the stored checksum disagree with the contents.
  off_t at = off_t(2 * SEGMENT_SLOT_BYTES) + off_t(TxnSegmentRecord::TRANSFER_ID);
  ASSERT_EQ(pread(entry->fd, &byte, 1, at), 1);
  byte ^= 0xFF;
  ASSERT_EQ(pwrite(entry->fd, &byte, 1, at), 1);
  uint64_t* w = nullptr;
  ASSERT_EQ(engine_build_recovery_seg_seq_bits_window_from(rig.e(), 1, 1, 12, &w), 0);
  // The build itself returned 0: a bad slot is reported through this flag and not through the
  // return code, so callers have to look at both.
  EXPECT_EQ(rig.bits().read_error, 1);
  EXPECT_EQ(engine_recovery_seq_bits_absent(rig.e(), 4), 0) << "the damaged slot may hold seq 4";
  EXPECT_EQ(engine_recovery_seq_bits_absent(rig.e(), 5), 0);
  free(w);
}

TEST(RecoveryBits, ARangePastTheCapKeepsOnlyTheWindow) {
  BitsRig rig(2);
  // The history runs from 1 to far, which is RECOVERY_SEQ_BITS_MAX + 11 seqs and so 11 over the
  // cap. The cap concerns the span of seqs, not the number of records, of which there are four.
  const uint64_t far = 1 + RECOVERY_SEQ_BITS_MAX + 10;
  rig.write({rec(1, 1), rec(2, 2)});
  rig.write({rec(far - 1, 3), rec(far, 4)});
  uint64_t* w = nullptr;
  uint64_t lo = far - 5;
  ASSERT_EQ(engine_build_recovery_seg_seq_bits_window(rig.e(), lo, far + 5, &w), 0);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(rig.bits().words, nullptr) << "more than the cap of seqs: no engine bitmap";
  // Seq 3 has no record, but without an engine bitmap nothing can prove it, so the answer falls
  // back to unknown.
  EXPECT_EQ(engine_recovery_seq_bits_absent(rig.e(), 3), 0);
  for (uint64_t s = lo; s <= far + 5; s++)
    EXPECT_EQ(window_has(w, lo, s), s == far - 1 || s == far) << s;
  EXPECT_EQ(rig.bits().records_read, 2u) << "only the segment overlapping the window is read";
  free(w);
  // Within the cap the same history gets its bitmap.
  ASSERT_EQ(engine_build_recovery_seg_seq_bits_from(rig.e(), far - 1), 0);
  ASSERT_NE(rig.bits().words, nullptr);
  // Starting at far - 1 leaves a span of two seqs, far - 1 and far.
  EXPECT_EQ(rig.bits().base, far - 1);
}

TEST(RecoveryBits, PresenceCeilingAnswersAbsentWithoutReading) {
  BitsRig rig;
  rig.write({rec(5, 1)});
  rig.write({rec(7, 2)});
  Id two(2);
  EXPECT_EQ(engine_has_txn_record_phase_at_seq(rig.e(), 7, 1, two.bytes), 1);
  // Seq 7 does have a record, as the check above showed, yet it is now reported absent. The
  // ceiling is believed over the segments, so storing one below an existing seq hides real
  // records.
  rig.lookup().presence_ceiling.store(5);
  uint64_t before = rig.reads();
  EXPECT_EQ(engine_has_txn_record_phase_at_seq(rig.e(), 7, 1, two.bytes), 0);
  EXPECT_EQ(engine_has_txn_record_at_seq_index(rig.e(), 7, 0, 1, two.bytes), 0);
  EXPECT_EQ(rig.reads(), before) << "above the ceiling nothing is read";
  Id one(1);
  EXPECT_EQ(engine_has_txn_record_phase_at_seq(rig.e(), 5, 1, one.bytes), 1) << "at the ceiling the segments decide";
  // 0 switches the ceiling off; it does not mean that everything above seq 0 is absent.
  rig.lookup().presence_ceiling.store(0);
  EXPECT_EQ(engine_has_txn_record_phase_at_seq(rig.e(), 7, 1, two.bytes), 1);
}

// One unsorted segment: seqs 5, 3, 8, 3, 6 in slot order.
void write_unsorted(BitsRig& rig) {
  // Within a batch the seqs rise; the disorder comes from the batch borders, where 3 follows 5 and
  // then 3 follows 8. Seq 3 appears twice, as index 0 with tag 2 and index 1 with tag 4.
  rig.write({rec(5, 1)});
  rig.write({rec(3, 2), rec(8, 3)});
  rig.write({rec(3, 4, 1), rec(6, 5)});
  ASSERT_EQ(rig.segs->table[0].unsorted, 1) << "the fixture must be unsorted";
}

TEST(RecoveryBits, ExhaustiveScansOfUnsortedSegmentsAreCounted) {
  BitsRig rig;
  write_unsorted(rig);
  uint32_t count = rig.segs->table[0].count.load();
  uint64_t scans = rig.lookup().scan_exhaustive_total.load();
  uint64_t slots = rig.lookup().scan_exhaustive_slots_total.load();
  Id four(4), five(5);
  EXPECT_EQ(engine_has_txn_record_at_seq_index(rig.e(), 3, 1, 1, four.bytes), 1);
  // Tag 5 belongs to seq 6, so this is a miss: the id and the seq must both match.
  EXPECT_EQ(engine_has_txn_record_phase_at_seq(rig.e(), 3, 1, five.bytes), 0);
  EXPECT_EQ(engine_has_txn_record_phase_at_seq(rig.e(), 6, 1, five.bytes), 1);
  uint64_t scans_done = rig.lookup().scan_exhaustive_total.load() - scans;
  // The totals are compared with values taken after the fixture was written, and as lower bounds,
  // so extra scans inside a check do not break the test.
  EXPECT_GE(scans_done, 3u);
  EXPECT_GE(rig.lookup().scan_exhaustive_slots_total.load() - slots, uint64_t(3) * (count - 1));
  // A sorted segment is searched, never scanned.
  BitsRig sorted;
  sorted.write({rec(3, 1), rec(4, 2), rec(6, 3)});
  uint64_t sorted_scans = sorted.lookup().scan_exhaustive_total.load();
  Id one(1);
  EXPECT_EQ(engine_has_txn_record_phase_at_seq(sorted.e(), 3, 1, one.bytes), 1);
  EXPECT_EQ(engine_has_txn_record_phase_at_seq(sorted.e(), 5, 1, one.bytes), 0);
  EXPECT_EQ(sorted.lookup().scan_exhaustive_total.load(), sorted_scans);
}

// Reads taken by one scoped presence check of seq.
uint64_t scoped_reads(BitsRig& rig, uint64_t seq, const Id& id, int* answer) {
  uint64_t before = rig.reads();
  // The frame opens and closes around a single check, so reads saved between two calls of this
  // helper come from the pass and not from a shared frame.
  engine_presence_frame_begin(rig.e());
  *answer = engine_has_txn_record_phase_at_seq(rig.e(), seq, 1, id.bytes);
  engine_presence_frame_end(rig.e());
  return rig.reads() - before;
}

TEST(RecoveryBits, PassCacheMemoisesExhaustiveScans) {
  BitsRig rig;
  write_unsorted(rig);
  Id two(2), three(3), five(5);
  int answer = 0;
  // Without a pass every check reads the whole unsorted range again.
  uint64_t plain = scoped_reads(rig, 8, three, &answer);
  EXPECT_EQ(answer, 1);
  EXPECT_EQ(scoped_reads(rig, 8, three, &answer), plain);

  engine_presence_pass_begin(rig.e());
  // This first check inside the pass fills the memo, and the read counts below depend on it having
  // run.
  scoped_reads(rig, 3, two, &answer);
  EXPECT_EQ(answer, 1);
  uint64_t again = scoped_reads(rig, 8, three, &answer);
  EXPECT_EQ(answer, 1);
  EXPECT_LT(again, plain) << "the second pass over the range reads only its candidates";
  EXPECT_EQ(scoped_reads(rig, 6, five, &answer), again) << "the reads stay flat on repeat";
  EXPECT_EQ(answer, 1);
  // Seqs 8 and 6 have one record each, so their checks include one candidate read. Seq 7 has none
  // yet and costs one read less.
  EXPECT_EQ(scoped_reads(rig, 7, five, &answer), again - 1) << "a seq no pair carries reads no candidate";
  EXPECT_EQ(answer, 0);
  // New records in the range are read once and found.
  rig.write({rec(7, 6)});
  Id six(6);
  // One read takes in the appended record and one confirms it as the candidate, against the single
  // candidate read counted in again.
  EXPECT_EQ(scoped_reads(rig, 7, six, &answer), again + 1);
  EXPECT_EQ(answer, 1);
  // Another thread does not own the pass: its checks still answer, reading plainly.
  std::thread other([&] {
    int a = 0;
    scoped_reads(rig, 3, two, &a);
    EXPECT_EQ(a, 1);
  });
  // The join has to come before the pass ends, so that the other thread's check runs while this
  // thread still owns an open pass.
  other.join();
  engine_presence_pass_end(rig.e());
  EXPECT_EQ(rig.lookup().pass.load(), nullptr);
  uint64_t after_end = scoped_reads(rig, 8, three, &answer);
  EXPECT_EQ(answer, 1);
  EXPECT_GT(after_end, again);
}

TEST(RecoveryBits, PassCacheRemembersAnUnreadableSlot) {
  BitsRig rig;
  write_unsorted(rig);
  const SegmentEntry* entry = &rig.segs->table[0];
  uint8_t byte = 0;
  off_t at = off_t(4 * SEGMENT_SLOT_BYTES) + off_t(TxnSegmentRecord::TRANSFER_ID);  // slot 4: seq 3, item 1
  ASSERT_EQ(pread(entry->fd, &byte, 1, at), 1);
  byte ^= 0xFF;
  ASSERT_EQ(pwrite(entry->fd, &byte, 1, at), 1);
  // No record carries tag 77, so a check for it has to cover the whole range, the damaged slot
  // included.
  Id two(2), nobody(77);
  int answer = 0;
  engine_presence_pass_begin(rig.e());
  scoped_reads(rig, 3, two, &answer);
  // Seq 3 has two records and the damaged one is the other, in slot 4. An intact match is enough
  // for a 1, whatever else could not be read.
  EXPECT_EQ(answer, 1) << "a hit is a hit";
  scoped_reads(rig, 6, nobody, &answer);
  // The damaged slot was written for seq 3, but its contents cannot be relied on, so it spoils a
  // miss for seq 6 too. Callers must keep -1 apart from 0, which would claim proven absence.
  EXPECT_EQ(answer, -1) << "a miss over an unreadable slot cannot tell";
  scoped_reads(rig, 6, nobody, &answer);
  EXPECT_EQ(answer, -1) << "the memo keeps the failure";
  // The pass is deliberately still open here. The rig's destructor calls the same function again,
  // so freeing has to work when there is nothing left to free.
  engine_free_recovery_seg_seq_bits(rig.e());
  EXPECT_EQ(rig.lookup().pass.load(), nullptr) << "freeing the bitmap frees the pass";
}

}  // namespace
