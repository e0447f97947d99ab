// Install-hidden records: the set, its file and its load (every way the file can be damaged), the lookups and the
// boot scan filter over real segments, the history verdict after an install, the mark, and writes killed at their
// syncs (the next boot loads the old set or the new one).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "checkpoint/ledger_install_hidden.h"
#include "foundation/ledger_crc32.h"
#include "store/segment_test_support.h"
#include "support/apply_test_support.h"
#include "wal/wal_durability_check.h"

namespace {

using applytest::BareEngine;
using applytest::slurp;
using applytest::SyncWatch;
using applytest::write_file;

// A history record with an identity of its own (tag), a phase and a status, and a valid CRC.
TxnSegmentRecord rec(uint64_t seq, uint64_t tag, uint8_t phase = 1, uint8_t status = 0) {
  // The identity is rebuilt from the tag so that records with different tags never share one. Its
  // first word is 0x1000 + tag, the second is tag * 7919, and the rest stays zero.
  TxnSegmentRecord r = make_record(seq, 0, tag);
  memset(r.bytes + TxnSegmentRecord::IDENTITY, 0, 32);
  put64(r.bytes + TxnSegmentRecord::IDENTITY, 0x1000 + tag);
  put64(r.bytes + TxnSegmentRecord::IDENTITY + 8, tag * 7919);
  r.bytes[TxnSegmentRecord::IDENTITY_PRESENT] = 1;
  r.bytes[TxnSegmentRecord::PHASE] = phase;
  r.bytes[TxnSegmentRecord::STATUS] = status;
  // The CRC is computed last, since a field changed after it would make the record invalid.
  put32(r.bytes + TxnSegmentRecord::CRC, txn_record_crc32(&r));
  return r;
}

// An engine (not opened) whose history segments and partition index are real.
struct HiddenRig {
  // Members are destroyed in reverse order, so the segment directory goes before the engine whose
  // data directory contains it.
  BareEngine bare;
  OpenDir segs;
  std::vector<uint64_t> seg_of;  // by record number as written
  std::vector<uint32_t> slot_of;
  std::vector<TxnSegmentRecord> written;
  HiddenRig() {
    std::string dir = bare.file("segments");
    mkdir(dir.c_str(), 0755);
    EXPECT_EQ(segs.init(dir), 0);
    EXPECT_EQ(segs.scan(), 0);
    // The engine gets a pointer to a directory that the rig owns, and the destructor takes it away
    // again.
    e()->segments = &segs.dir;
    EXPECT_EQ(partition_index_init(&e()->partition_index, nullptr, 4, 256), 0);
  }
  // The hidden set and the index are released while the engine still exists, and the segments
  // pointer is cleared before its target is destroyed.
  ~HiddenRig() {
    engine_install_hidden_free(e());
    partition_index_destroy(&e()->partition_index);
    e()->segments = nullptr;
  }
  LedgerEngine* e() { return bare.e(); }
  void write(const std::vector<TxnSegmentRecord>& recs) {
    std::vector<uint64_t> ids(recs.size());
    std::vector<uint32_t> slots(recs.size());
    ASSERT_EQ(segment_write_txn_batch(&segs.dir, recs.data(), uint32_t(recs.size()), ids.data(), slots.data()), 0);
    // The three vectors grow together, so index i is the same record in each, counted over all
    // calls to write. After batches of 3 and 7 records, index 3 is the first record of the second
    // batch.
    seg_of.insert(seg_of.end(), ids.begin(), ids.end());
    slot_of.insert(slot_of.end(), slots.begin(), slots.end());
    written.insert(written.end(), recs.begin(), recs.end());
  }
  // The partition-index entry of a written record's transfer, at seq with a phase and a status byte.
  void index(const TxnSegmentRecord& r, uint64_t seq, uint8_t phase, uint8_t status) {
    // The partition is derived from the record's identity, and the insert happens under that
    // partition's lock. The entry's seq, phase and status are given by the caller, so that they
    // can disagree with the record.
    const uint8_t* id = r.bytes + TxnSegmentRecord::IDENTITY;
    uint32_t p = partition_id_from_digest(id, e()->partition_index.partition_count);
    PartitionSlab* slab = &e()->partition_index.slabs[p];
    partition_lock(slab);
    EXPECT_EQ(partition_insert(&e()->partition_index, id, p, status, phase, 0, 0, 0, seq, 0), 0);
    partition_unlock(slab);
  }
  // Passing the record along makes the lookup compare its contents as well as its place.
  uint8_t kind(size_t i) { return engine_install_hidden_kind(e(), seg_of[i], slot_of[i], &written[i]); }
  std::string file() const { return bare.file(INSTALL_HIDDEN_FILE); }
};

// An item holds the place of a record and three marks of its contents: CRC, seq and the first 8
// bytes. They are copied from the record so that a later lookup can tell whether the slot still
// holds the same one.
InstallHiddenItem item_of(const HiddenRig& rig, size_t i) {
  const TxnSegmentRecord& r = rig.written[i];
  InstallHiddenItem it{};
  it.segment_id = rig.seg_of[i];
  it.slot = rig.slot_of[i];
  it.record_crc = get32(r.bytes + TxnSegmentRecord::CRC);
  it.record_seq = txn_record_batch_seq(&r);
  memcpy(&it.key_prefix, r.bytes, 8);
  return it;
}

TEST(InstallHidden, WithoutATableWindowScansKeepEveryRecord) {
  ScratchDir scratch;
  OpenDir d;
  ASSERT_EQ(d.init(scratch.seg()), 0);
  ASSERT_EQ(d.scan(), 0);
  std::vector<TxnSegmentRecord> recs = records_from(1, 6);
  ASSERT_EQ(segment_write_txn_batch(d.get(), recs.data(), 6, nullptr, nullptr), 0);
  TxnSegmentRecord page[8];
  uint32_t got = 0;
  // The callback gets a null engine here, and with no set to consult it must keep every record.
  // The page has room for 8, so the 6 that come back are not cut off by its size.
  segment_dir_set_scan_callback(d.get(), engine_install_hidden_scan_cb, nullptr);
  ASSERT_EQ(segment_scan_all(d.get(), 0, 0, 0, 8, page, &got), 0);
  EXPECT_EQ(got, 6u) << "no install-hidden table: everything is kept";
  for (uint32_t i = 0; i < 6; i++)
    EXPECT_EQ(txn_record_batch_seq(&page[i]), uint64_t(i + 1));
}

TEST(InstallHidden, AddedEntriesHideOnlyTheRecordTheyJudged) {
  HiddenRig rig;
  rig.write({rec(1, 1), rec(2, 2), rec(3, 3)});
  InstallHiddenItem items[] = {item_of(rig, 1)};
  ASSERT_EQ(engine_install_hidden_add(rig.e(), items, 1), 0);
  EXPECT_EQ(rig.kind(0), 0);
  EXPECT_EQ(rig.kind(1), INSTALL_HIDDEN_KIND_HIDDEN);
  // This lookup goes by segment and slot alone, with no record to compare.
  EXPECT_EQ(engine_install_hidden_at(rig.e(), rig.seg_of[1], rig.slot_of[1]), INSTALL_HIDDEN_KIND_HIDDEN);
  // The slot rewritten with another record: its seq, its id prefix or its CRC no longer match.
  struct Change {
    const char* what;
    size_t offset;
  };
  for (const Change& c : {Change{"sequence", TxnSegmentRecord::BATCH_SEQ}, Change{"id prefix", 0},
                          Change{"crc", TxnSegmentRecord::CRC}}) {
    // One bit is flipped in a copy, so the place stays the same while one of the three marks
    // differs. The entry must then stop applying, or a newer record in a reused slot would be
    // hidden by an old verdict.
    TxnSegmentRecord other = rig.written[1];
    other.bytes[c.offset] ^= 0x01;
    EXPECT_EQ(engine_install_hidden_kind(rig.e(), rig.seg_of[1], rig.slot_of[1], &other), 0) << c.what;
    EXPECT_EQ(engine_install_hidden_scan_cb(rig.e(), &other, rig.seg_of[1], rig.slot_of[1]), 1) << c.what;
  }
  // In the scan callback 0 means skip and 1 means keep. A missing engine or record gives keep, so
  // the filter drops nothing that it cannot judge.
  EXPECT_EQ(engine_install_hidden_scan_cb(rig.e(), &rig.written[1], rig.seg_of[1], rig.slot_of[1]), 0);
  EXPECT_EQ(engine_install_hidden_scan_cb(nullptr, &rig.written[1], rig.seg_of[1], rig.slot_of[1]), 1);
  EXPECT_EQ(engine_install_hidden_scan_cb(rig.e(), nullptr, rig.seg_of[1], rig.slot_of[1]), 1);

  // The boot scan, filtering through the engine, skips the hidden record.
  segment_dir_set_scan_callback(&rig.segs.dir, engine_install_hidden_scan_cb, rig.e());
  TxnSegmentRecord page[8];
  uint32_t got = 0;
  ASSERT_EQ(segment_scan_all(&rig.segs.dir, 0, 0, 0, 8, page, &got), 0);
  ASSERT_EQ(got, 2u);
  EXPECT_EQ(txn_record_batch_seq(&page[0]), 1u);
  EXPECT_EQ(txn_record_batch_seq(&page[1]), 3u);

  // The next boot loads the same set.
  BareEngine next;
  // This engine shares the directory and nothing else, so the set it reports can only come from
  // the file.
  snprintf(next.e()->config.data_dir, sizeof(next.e()->config.data_dir), "%s", rig.bare.dir.path.c_str());
  ASSERT_EQ(engine_install_hidden_load(next.e()), 0);
  EXPECT_EQ(engine_install_hidden_kind(next.e(), rig.seg_of[1], rig.slot_of[1], &rig.written[1]), 1);
  EXPECT_EQ(next.e()->install_hidden_view.count.load(), 1u);
  engine_install_hidden_free(next.e());
  EXPECT_EQ(engine_install_hidden_at(next.e(), rig.seg_of[1], rig.slot_of[1]), 0) << "freed";
}

TEST(InstallHidden, AddRefusesBadArgumentsAndKeepsTheSetWhenTheWriteFails) {
  HiddenRig rig;
  rig.write({rec(1, 1), rec(2, 2)});
  errno = 0;
  // A null list is refused when it claims an item and accepted with a count of 0, which returns
  // success without touching the disk.
  EXPECT_EQ(engine_install_hidden_add(rig.e(), nullptr, 1), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(engine_install_hidden_add(rig.e(), nullptr, 0), 0);
  EXPECT_EQ(slurp(rig.file()), "<absent>") << "nothing to add writes nothing";
  InstallHiddenItem zero{};
  errno = 0;
  // An item of zeros is refused, in line with the load, which rejects an entry whose key is 0.
  EXPECT_EQ(engine_install_hidden_add(rig.e(), &zero, 1), -1);
  EXPECT_EQ(errno, EINVAL);
  InstallHiddenItem first = item_of(rig, 0);
  ASSERT_EQ(engine_install_hidden_add(rig.e(), &first, 1), 0);
  std::string before = slurp(rig.file());
  InstallHiddenItem second = item_of(rig, 1);
  {
    // With the syncs failing, the new set must not replace the old one in memory. Otherwise a
    // record would be hidden now and visible again after the next boot.
    SyncWatch veto(true, false);
    EXPECT_EQ(engine_install_hidden_add(rig.e(), &second, 1), -1);
  }
  EXPECT_EQ(rig.kind(0), 1);
  EXPECT_EQ(rig.kind(1), 0) << "the set in memory is the old one";
  EXPECT_EQ(slurp(rig.file()), before);
}

// A file of entries built by hand, the CRC recomputed.
std::string hidden_file(const std::vector<InstallHiddenEntry>& entries, uint32_t version = 2,
                        uint64_t count = UINT64_MAX) {
  std::string s(24 + 32 * entries.size(), '\0');
  uint32_t magic = INSTALL_HIDDEN_MAGIC;
  // UINT64_MAX stands for the real number of entries; any other value is written as given, so a
  // test can announce a count that the file does not hold.
  uint64_t n = count == UINT64_MAX ? entries.size() : count;
  memcpy(&s[0], &magic, 4);
  memcpy(&s[4], &version, 4);
  memcpy(&s[8], &n, 8);
  if (!entries.empty()) memcpy(&s[24], entries.data(), 32 * entries.size());
  // The CRC covers the entries and not the header, so a wrong version, count or magic has to be
  // caught by its own check.
  uint32_t crc = wal_crc32(s.data() + 24, s.size() - 24);
  memcpy(&s[16], &crc, 4);
  return s;
}

TEST(InstallHidden, DamagedFilesFailTheLoadAndLeaveTheSetInMemory) {
  // The key puts this entry in segment 5, slot 1. The bad variants change one field each and get a
  // fresh CRC, except for the flipped one.
  InstallHiddenEntry good{(uint64_t(5) << 24) | 1, 10, 0xABCD, 1, 1, 0, 77};
  InstallHiddenEntry kind3 = good;
  kind3.kind = 3;
  InstallHiddenEntry key0 = good;
  key0.key = 0;
  std::string flipped = hidden_file({good});
  flipped[24 + 9] ^= 0x10;
  std::string wrong_magic = hidden_file({good});
  wrong_magic[0] ^= 1;
  struct Case {
    const char* what;
    std::string bytes;
  };
  // The count of 2^59 matters because 2^59 entries of 32 bytes make 2^64, which wraps to 0 in 64
  // bits. An unchecked size calculation would then accept a file that is nothing but a header.
  const Case cases[] = {
      {"version 1", hidden_file({good}, 1)},
      {"one flipped entry byte", flipped},
      {"an entry of kind 3", hidden_file({good, kind3})},
      {"an entry with key 0", hidden_file({key0})},
      {"short header", hidden_file({good}).substr(0, 20)},
      {"fewer entries than announced", hidden_file({good}, 2, 2)},
      {"a count above 2^59 - 1", hidden_file({}, 2, uint64_t(1) << 59)},
      {"another magic", wrong_magic},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HiddenRig rig;
    rig.write({rec(1, 1)});
    InstallHiddenItem it = item_of(rig, 0);
    // The set is filled first, so that a failed load can be seen to leave it alone instead of
    // clearing it.
    ASSERT_EQ(engine_install_hidden_add(rig.e(), &it, 1), 0);
    write_file(rig.file(), c.bytes);
    EXPECT_EQ(engine_install_hidden_load(rig.e()), -1);
    EXPECT_EQ(rig.kind(0), 1) << "the set in memory stays";
  }
  HiddenRig rig;
  write_file(rig.file(), hidden_file({good}));
  ASSERT_EQ(engine_install_hidden_load(rig.e()), 0);
  EXPECT_EQ(engine_install_hidden_at(rig.e(), 5, 1), 1);
  unlink(rig.file().c_str());
  // A missing file is a valid empty set, so this load succeeds and drops the entry that was in
  // memory.
  ASSERT_EQ(engine_install_hidden_load(rig.e()), 0) << "absent: no set";
  EXPECT_EQ(engine_install_hidden_at(rig.e(), 5, 1), 0);
}

TEST(InstallHidden, EntriesOfPurgedSegmentsAreDroppedOnLoadAndOnTheNextBuild) {
  HiddenRig rig;
  InstallHiddenEntry old_seg{(uint64_t(3) << 24) | 1, 10, 1, 1, 1, 0, 0};
  InstallHiddenEntry new_seg{(uint64_t(9) << 24) | 1, 20, 1, 1, 1, 0, 0};
  write_file(rig.file(), hidden_file({old_seg, new_seg}));
  // Segments below id 5 are gone, so the entry for segment 3 is dropped during the load and the
  // one for segment 9 is kept.
  rig.segs.dir.purged_below = 5;
  ASSERT_EQ(engine_install_hidden_load(rig.e()), 0);
  EXPECT_EQ(engine_install_hidden_at(rig.e(), 3, 1), 0);
  EXPECT_EQ(engine_install_hidden_at(rig.e(), 9, 1), 1);
  // Loaded before the floor moved, then built after it: the build drops and counts it.
  rig.segs.dir.purged_below = 0;
  ASSERT_EQ(engine_install_hidden_load(rig.e()), 0);
  EXPECT_EQ(engine_install_hidden_at(rig.e(), 3, 1), 1);
  rig.segs.dir.purged_below = 5;
  uint64_t hidden = 0, unverifiable = 0;
  // The rig has no records to walk, so whatever the build keeps must have been carried over from
  // the previous set.
  ASSERT_EQ(engine_install_hidden_build(rig.e(), 100, 100, 1, nullptr, &hidden, &unverifiable), 0);
  EXPECT_EQ(engine_install_hidden_at(rig.e(), 3, 1), 0);
  EXPECT_EQ(engine_install_hidden_at(rig.e(), 9, 1), 1) << "a kind-1 entry not walked over is carried";
  EXPECT_EQ(rig.e()->install_hidden_view.count.load(), 1u);
  EXPECT_EQ(slurp(rig.file()), hidden_file({new_seg})) << "the file holds what memory holds";
}

TEST(InstallHidden, AnEmptySetIsAHeaderOnlyFile) {
  HiddenRig rig;
  // The facts and both result pointers may be null. An empty set still gets a file, unlike an
  // empty record-gap list, which removes its own.
  ASSERT_EQ(engine_install_hidden_build(rig.e(), 10, 10, 1, nullptr, nullptr, nullptr), 0);
  std::string bytes = slurp(rig.file());
  ASSERT_EQ(bytes.size(), 24u);
  EXPECT_EQ(bytes, hidden_file({}));
  uint32_t crc = 1;
  memcpy(&crc, &bytes[16], 4);
  EXPECT_EQ(crc, 0u) << "the CRC-32 of no bytes";
  struct stat st {};
  ASSERT_EQ(stat(rig.file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(InstallHidden, TheHistoryVerdictJudgesRecordsBetweenTheWatermarkAndTheLabel) {
  struct Case {
    const char* what;
    int covered;
    // The values are the kinds a lookup returns: 0 for no entry, 1 for hidden, 2 for unverifiable.
    // Coverage decides seqs 8 and 9, which turn from hidden to unverifiable without it.
    uint8_t want[10];  // by seq 1..10
  };
  // Seqs 1..3 sit in a sealed segment wholly at or below the watermark 5 (not read); 4..10 in the next one.
  // 6: the index has it at seq 6 with the same phase and status (backed); 7: at seq 7 in another phase; 8: in no
  // index or store; 9: the index has an older seq; 10: above the label 9.
  const Case cases[] = {
      {"covered", 1, {0, 0, 0, 0, 0, 0, 2, 1, 1, 1}},
      {"uncovered", 0, {0, 0, 0, 0, 0, 0, 2, 2, 2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HiddenRig rig;
    rig.write({rec(1, 1), rec(2, 2), rec(3, 3)});
    // Rolling seals the segment with seqs 1 to 3, so the verdict can skip it as a whole.
    ASSERT_EQ(segment_dir_roll(&rig.segs.dir), 0);
    rig.write({rec(4, 4), rec(5, 5), rec(6, 6, 1, 0), rec(7, 7, 1, 0), rec(8, 8), rec(9, 9), rec(10, 10)});
    // Positions in written start at 0, so index 5 is seq 6. The three index entries agree with seq
    // 6, give seq 7 another phase, and hold seq 9 at the older seq 4.
    rig.index(rig.written[5], 6, 1, 0);
    rig.index(rig.written[6], 7, 2, 0);
    rig.index(rig.written[8], 4, 1, 0);
    // An earlier kind-1 entry for seq 4 (at or below the watermark) stays: it is sticky.
    InstallHiddenItem sticky = item_of(rig, 3);
    ASSERT_EQ(engine_install_hidden_add(rig.e(), &sticky, 1), 0);
    InstallHiddenFacts facts{};
    facts.committed_seq = 5;
    uint64_t hidden = 0, unverifiable = 0;
    ASSERT_EQ(engine_install_hidden_build(rig.e(), 9, 10, c.covered, &facts, &hidden, &unverifiable), 0);
    uint64_t want_hidden = 1, want_unverifiable = 0;  // the sticky entry at seq 4
    for (size_t i = 0; i < 10; i++) {
      // Seq 4 is expected to be hidden in both cases on account of the sticky entry. It is already
      // in the starting count, so the loop leaves it out of the sum.
      uint8_t want = i == 3 ? 1 : c.want[i];
      EXPECT_EQ(rig.kind(i), want) << "seq " << (i + 1);
      if (i != 3 && want == 1) want_hidden++;
      if (want == 2) want_unverifiable++;
    }
    // In the covered case seqs 8, 9 and 10 plus the sticky entry make 4 hidden and 1 unverifiable.
    // In the uncovered case it is 2 hidden and 3 unverifiable.
    EXPECT_EQ(hidden, want_hidden);
    EXPECT_EQ(unverifiable, want_unverifiable);
    EXPECT_EQ(rig.e()->install_hidden->verdict.skipped_segments, 1u);
    EXPECT_EQ(rig.e()->install_hidden->verdict.sticky, 1u);
    EXPECT_EQ(rig.e()->install_hidden->verdict.committed, 5u);
    EXPECT_EQ(rig.e()->install_hidden->unverifiable.load(), want_unverifiable);
    // The file matches the set: a reload gives the same verdict.
    BareEngine next;
    snprintf(next.e()->config.data_dir, sizeof(next.e()->config.data_dir), "%s", rig.bare.dir.path.c_str());
    ASSERT_EQ(engine_install_hidden_load(next.e()), 0);
    for (size_t i = 0; i < 10; i++) {
      EXPECT_EQ(engine_install_hidden_kind(next.e(), rig.seg_of[i], rig.slot_of[i], &rig.written[i]), rig.kind(i));
    }
    engine_install_hidden_free(next.e());
  }
}

TEST(InstallHidden, ARetainedSuffixAndABoundaryNarrowWhatTheVerdictReads) {
  struct Case {
    const char* what;
    uint8_t suffix_retained;
    uint8_t has_boundary;
    uint32_t boundary_record;  // the written record whose location is the boundary
    uint8_t want[6];           // by seq 1..6; label 4, judged to 6, watermark 2
  };
  // Nothing is indexed, so each record that is judged becomes hidden. A retained suffix leaves out
  // seqs 5 and 6 above the label, and the boundary leaves out its own record and all later ones.
  const Case cases[] = {
      {"plain", 0, 0, 0, {0, 0, 1, 1, 1, 1}},
      {"suffix retained: judged to the label", 1, 0, 0, {0, 0, 1, 1, 0, 0}},
      {"a boundary at seq 4 stops the walk there", 0, 1, 3, {0, 0, 1, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HiddenRig rig;
    rig.write({rec(1, 1), rec(2, 2), rec(3, 3), rec(4, 4), rec(5, 5), rec(6, 6)});
    InstallHiddenFacts facts{};
    facts.committed_seq = 2;
    facts.suffix_retained = c.suffix_retained;
    facts.has_boundary = c.has_boundary;
    // The location is filled in for every case. Whether it counts is decided by has_boundary, so
    // the first two rows show that it is ignored without the flag.
    facts.boundary_segment = rig.seg_of[c.boundary_record];
    facts.boundary_slot = rig.slot_of[c.boundary_record];
    ASSERT_EQ(engine_install_hidden_build(rig.e(), 4, 6, 1, &facts, nullptr, nullptr), 0);
    for (size_t i = 0; i < 6; i++) {
      EXPECT_EQ(rig.kind(i), c.want[i]) << "seq " << (i + 1);
    }
  }
}

TEST(InstallHidden, TheMarkNamesTheNewestSegmentWithRecords) {
  HiddenRig rig;
  InstallHiddenMark mark{42, 9, 9, 0};
  // With no records written the mark is still valid and reports a count of 0.
  engine_install_hidden_mark(rig.e(), &mark);
  EXPECT_EQ(mark.caller, 42u) << "the leading word is the caller's";
  EXPECT_EQ(mark.record_count, 0u);
  EXPECT_EQ(mark.valid, 1u);
  rig.write({rec(1, 1), rec(2, 2)});
  ASSERT_EQ(segment_dir_roll(&rig.segs.dir), 0);
  rig.write({rec(3, 3), rec(4, 4), rec(5, 5)});
  engine_install_hidden_mark(rig.e(), &mark);
  // Record index 2 is the first one after the roll. The mark names that segment and counts its 3
  // records, not the 5 in the directory.
  EXPECT_EQ(mark.segment_id, rig.seg_of[2]);
  EXPECT_EQ(mark.record_count, 3u);
}

TEST(InstallHiddenCrash, KilledAtAnySyncTheNextBootLoadsTheOldOrTheNewSet) {
  for (const applytest::KillPoint& kp : applytest::KILL_POINTS) {
    SCOPED_TRACE(kp.what);
    HiddenRig rig;
    rig.write({rec(1, 1), rec(2, 2)});
    InstallHiddenItem first = item_of(rig, 0), second = item_of(rig, 1);
    ASSERT_EQ(engine_install_hidden_add(rig.e(), &first, 1), 0);
    // Taken after the first entry is in place, so the state before the crash is a set of one.
    waltest::PowerLoss loss(rig.bare.dir.path);
    applytest::g_kill_directory = kp.directory ? 1 : 0;
    applytest::g_kill_phase = kp.phase;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      loss.arm_child();
      waltest::set_sync_hook(applytest::kill_at_sync);
      engine_install_hidden_add(rig.e(), &second, 1);
      // An exit here means that the kill point was never reached, and the signal check in the
      // parent reports it.
      _exit(3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    loss.apply();
    BareEngine next;
    snprintf(next.e()->config.data_dir, sizeof(next.e()->config.data_dir), "%s", rig.bare.dir.path.c_str());
    ASSERT_EQ(engine_install_hidden_load(next.e()), 0) << "never a torn file";
    // The first entry belongs to the old set and the new one, so it must be there whichever
    // survives.
    EXPECT_EQ(engine_install_hidden_at(next.e(), first.segment_id, first.slot), 1);
    uint64_t n = next.e()->install_hidden_view.count.load();
    // A kill at the file's own sync leaves the old set of one. At the directory sync the new file
    // is already under its final name, and the boot finds both entries.
    EXPECT_EQ(n, kp.directory ? 2u : 1u);
    engine_install_hidden_free(next.e());
  }
}

}  // namespace
