// Install record gaps, metadata-history gaps and the prestaged gap: list normalising, the three files and their
// boot load (including every way a file can be damaged), hit tests against the purge floor, fills, the prestage
// around an install and its resolution, the refusal text, and writes killed or vetoed at their syncs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <string>
#include <thread>
#include <vector>

#include "apply/ledger_emit_cert.h"
#include "checkpoint/ledger_install_gap.h"
#include "checkpoint/ledger_install_hidden.h"
#include "engine/engine_test_support.h"
#include "foundation/ledger_crc32.h"
#include "query/ledger_query_hooks.h"
#include "store/snapshot_store.h"
#include "support/apply_test_support.h"
#include "wal/wal_durability_check.h"

namespace {

using applytest::BareEngine;
using applytest::LogCapture;
using applytest::slurp;
using applytest::SyncWatch;
using applytest::write_file;

// The stack buffer holds the list's limit of INSTALL_GAP_MAX ranges, and the returned count
// decides how much of it is copied into the vector. Each range leaves lo out and takes hi in, so
// (10,20] means seqs 11 to 20.
std::vector<SeqRange> gaps_of(LedgerEngine* e) {
  SeqRange r[INSTALL_GAP_MAX];
  uint32_t n = engine_install_gap_get(e, r);
  return std::vector<SeqRange>(r, r + n);
}
std::vector<SeqRange> meta_of(LedgerEngine* e) {
  SeqRange r[ENGINE_META_GAP_MAX];
  uint32_t n = engine_meta_gap_get(e, r);
  return std::vector<SeqRange>(r, r + n);
}
// Ranges are joined with no separator and in list order, so comparing the text checks the sorting
// as well as the bounds. Two gaps read "(10,30](50,60]" and an empty list reads "".
std::string text_of(const std::vector<SeqRange>& v) {
  std::string s;
  for (const SeqRange& r : v)
    s += "(" + std::to_string(r.lo) + "," + std::to_string(r.hi) + "]";
  return s;
}

// These four helpers copy bytes in host order, and memcpy makes an unaligned offset legal. They do
// no bounds check: the caller must have sized the string past at + 4 or at + 8.
void put32(std::string& s, size_t at, uint32_t v) { memcpy(&s[at], &v, 4); }
void put64(std::string& s, size_t at, uint64_t v) { memcpy(&s[at], &v, 8); }
uint32_t get32(const std::string& s, size_t at) {
  uint32_t v;
  memcpy(&v, &s[at], 4);
  return v;
}
uint64_t get64(const std::string& s, size_t at) {
  uint64_t v;
  memcpy(&v, &s[at], 8);
  return v;
}

// A record-gap file built by hand, with the CRC recomputed unless told otherwise.
std::string record_file(const std::vector<SeqRange>& ranges, uint32_t count_field, uint32_t version = 1) {
  // The header takes 16 bytes: magic at 0, version at 4, count at 8, CRC at 12. Each range then
  // adds 16 bytes, lo before hi, so two ranges make a 48-byte file.
  std::string s(16 + 16 * ranges.size(), '\0');
  put32(s, 0, INSTALL_RECORD_GAPS_MAGIC);
  put32(s, 4, version);
  // The count is passed apart from the ranges so that a test can announce two ranges and supply
  // one.
  put32(s, 8, count_field);
  // An empty vector may return a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!ranges.empty()) memcpy(&s[16], ranges.data(), 16 * ranges.size());
  // The CRC covers the ranges and leaves the header out. A wrong magic, version or count therefore
  // still carries a matching CRC, and the loader has to catch it by checking the field itself.
  put32(s, 12, wal_crc32(s.data() + 16, s.size() - 16));
  return s;
}
// The metadata header is 24 bytes, with the high seq at offset 16. The CRC starts at that same
// offset, so it protects the high seq together with the ranges, and even a file with no ranges has
// 8 bytes under its CRC.
std::string meta_file(const std::vector<SeqRange>& ranges, uint64_t high, uint32_t version = 2) {
  std::string s(24 + 16 * ranges.size(), '\0');
  put32(s, 0, METADATA_HISTORY_GAPS_MAGIC);
  put32(s, 4, version);
  put32(s, 8, uint32_t(ranges.size()));
  put64(s, 16, high);
  if (!ranges.empty()) memcpy(&s[24], ranges.data(), 16 * ranges.size());
  put32(s, 12, wal_crc32(s.data() + 16, s.size() - 16));
  return s;
}

// A second engine over the same directory, as the next boot would see it.
struct Reboot {
  // Just the data directory is taken over from the old engine, not its memory. Whatever a test
  // reads from this engine after a load must have come from the files.
  BareEngine fresh;
  explicit Reboot(const BareEngine& old) {
    snprintf(fresh.e()->config.data_dir, sizeof(fresh.e()->config.data_dir), "%s", old.dir.path.c_str());
  }
  LedgerEngine* e() { return fresh.e(); }
};

// A segment directory that only carries a purge floor (the gap code reads nothing else of it).
struct Floor {
  SegmentDirectory dir{};
  // The engine keeps a plain pointer to the dir member, so a Floor has to stay alive for as long
  // as the engine may consult its segments.
  Floor(LedgerEngine* e, uint64_t through) {
    dir.purged_through = through;
    e->segments = &dir;
  }
};

// Normalising works in place on unsorted input and returns the new count. When more ranges are
// left than the maximum, it joins the neighbours with the smallest space between them, which can
// widen what is refused but loses no gap.
TEST(InstallGap, NormalizeMergesTouchingDropsEmptyAndShrinksByTheClosestPair) {
  struct Case {
    const char* what;
    std::vector<SeqRange> in;
    std::string want;
  };
  // Seventeen ranges, one more than the list may hold, start out 90 seqs apart: (0,10], (100,110]
  // and so on. The edits below bring one pair closer, so it is clear which two must join.
  std::vector<SeqRange> seventeen;
  for (uint64_t i = 0; i < 17; i++)
    seventeen.push_back(SeqRange{i * 100, i * 100 + 10});
  seventeen[9].lo = 815;  // (810, 815] is the smallest space: the 9th and 10th ranges become one
  seventeen[9].hi = 900;
  std::string merged;
  // The expected text skips index 9, because (800,810] and (815,900] become (800,900] under index
  // 8. Every other range keeps its own bounds.
  for (uint64_t i = 0; i < 17; i++) {
    if (i == 9) continue;
    merged += "(" + std::to_string(i * 100) + "," + std::to_string(i == 8 ? 900 : i * 100 + 10) + "]";
  }
  const Case cases[] = {
      {"touching ranges join", {{20, 30}, {10, 20}}, "(10,30]"},
      {"an empty range is dropped", {{10, 10}, {5, 3}}, ""},
      {"overlaps join to the wider end", {{10, 50}, {20, 30}, {40, 60}}, "(10,60]"},
      {"a seventeenth range merges the closest neighbours", seventeen, merged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<SeqRange> v = c.in;
    // Entries past the returned count are leftovers, so the vector is cut to n before it is
    // compared.
    uint32_t n = install_gap_normalize(v.data(), uint32_t(v.size()), INSTALL_GAP_MAX);
    v.resize(n);
    EXPECT_EQ(text_of(v), c.want);
  }
}

// Follows a gap from the add through the file into a second engine, and checks that the bytes on
// disk are the hand-built ones.
TEST(InstallGap, AddWritesTheFileAndTheNextBootLoadsIt) {
  LogCapture logs;
  BareEngine b;
  ASSERT_EQ(engine_install_gap_add(b.e(), 10, 20), 0);
  // This range starts where the first one ends, and since 20 belongs to (10,20] and 21 to (20,30]
  // no readable seq lies between them. The two become (10,30].
  ASSERT_EQ(engine_install_gap_add(b.e(), 20, 30), 0);
  ASSERT_EQ(engine_install_gap_add(b.e(), 10, 10), 0) << "an empty range changes nothing";
  ASSERT_EQ(engine_install_gap_add(b.e(), 50, 60), 0);
  EXPECT_EQ(text_of(gaps_of(b.e())), "(10,30](50,60]");
  std::string path = b.file(INSTALL_RECORD_GAPS_FILE);
  std::string bytes = slurp(path);
  ASSERT_EQ(bytes.size(), 16u + 32u);
  EXPECT_EQ(bytes, record_file({{10, 30}, {50, 60}}, 2));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The file is readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Reboot r(b);
  ASSERT_EQ(engine_install_gap_load(r.e()), 0);
  EXPECT_EQ(text_of(gaps_of(r.e())), "(10,30](50,60]");
  // One line for each range the boot loaded, so two, although three adds changed the list.
  EXPECT_EQ(logs.of("install_record_gap").size(), 2u);
  EXPECT_EQ(text_of(meta_of(r.e())), "(10,30](50,60]") << "metadata gaps derived from the record gaps";
  EXPECT_EQ(logs.of("metadata_history_gaps_derived").size(), 1u);
  // No metadata gap was added here, so the load itself wrote this file. Its high seq, 60, is the
  // upper end of the last range.
  EXPECT_EQ(slurp(b.file(METADATA_HISTORY_GAPS_FILE)), meta_file({{10, 30}, {50, 60}}, 60));
}

// The part of a gap that still refuses starts at the higher of its lo and the purge floor. With
// floor 15 the gap (10,20] acts as (15,20]: a read of 12..15 passes and a read of 16 is refused.
TEST(InstallGap, HitsCountFromThePurgeFloorAndSetTheThreadNote) {
  BareEngine b;
  ASSERT_EQ(engine_install_gap_add(b.e(), 10, 20), 0);
  struct Case {
    uint64_t floor, first, last;
    int hit;
  };
  // The rows walk the edges of (10,20]. Seq 10 is outside and 20 inside, a read whose first is
  // above its last (15..12) hits nothing, and a floor at or above 20 switches the gap off.
  const Case cases[] = {
      {0, 11, 11, 1}, {0, 20, 25, 1},  {0, 21, 25, 0},  {0, 1, 10, 0},   {0, 1, 11, 1},
      {0, 15, 12, 0}, {15, 12, 15, 0}, {15, 16, 16, 1}, {20, 11, 20, 0}, {25, 1, 100, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("floor " + std::to_string(c.floor) + " read " + std::to_string(c.first) + ".." +
                 std::to_string(c.last));
    Floor f(b.e(), c.floor);
    // The note belongs to the thread and outlives a call, so without this reset a hit from an
    // earlier row could answer for a row that expects none.
    engine_record_gap_note_reset();
    EXPECT_EQ(engine_install_gap_hits(b.e(), c.first, c.last), c.hit);
    EXPECT_EQ(query_hook_record_gap_hits(b.e(), c.first, c.last), c.hit);
    EXPECT_EQ(engine_record_gap_note_take(), c.hit);
    // Floor f ends with this round, and the engine must not keep a pointer into it.
    b.e()->segments = nullptr;
  }
  // A gap wholly below the floor is dropped at the next add.
  Floor f(b.e(), 20);
  ASSERT_EQ(engine_install_gap_add(b.e(), 40, 50), 0);
  EXPECT_EQ(text_of(gaps_of(b.e())), "(40,50]");
}

// An install gap and an emitter hole are separate sources. The engine call looks at install gaps
// alone, while the query hook looks at both and leaves a note for the thread.
TEST(InstallGap, RecordGapHitsAlsoSeeEmitterHoles) {
  BareEngine b;
  EmitCertState* h = b.e()->emit_cert;
  h->hole_lo[0] = 30;
  h->hole_hi[0] = 35;
  // The count tells how many slots of the two arrays are in use, so it is set after the slot has
  // been filled.
  h->hole_count.store(1);
  EXPECT_EQ(engine_install_gap_hits(b.e(), 30, 30), 0);
  engine_record_gap_note_reset();
  // Holes include both ends, unlike gaps. The hole 30..35 is hit by a read starting at 35 and
  // missed by one starting at 36.
  EXPECT_EQ(query_hook_record_gap_hits(b.e(), 35, 40), 1);
  EXPECT_EQ(engine_record_gap_note_take(), 1);
  EXPECT_EQ(query_hook_record_gap_hits(b.e(), 36, 40), 0);
}

// A fill names its range like a gap does, with lo left out and hi taken in, and cuts it out of
// whatever gaps it crosses.
TEST(InstallGap, FillCutsTheGapClearsHolesAndRemovesTheFileWhenEmpty) {
  LogCapture logs;
  BareEngine b;
  ASSERT_EQ(engine_install_gap_add(b.e(), 10, 20), 0);
  errno = 0;
  // An empty fill range is an error, whereas an empty add succeeds and changes nothing. Clearing
  // errno first makes sure that the EINVAL comes from this call.
  EXPECT_EQ(engine_install_gap_fill(b.e(), 16, 16), -1);
  EXPECT_EQ(errno, EINVAL);
  // Taking (14,16] out of (10,20] leaves a piece on each side, so one gap turns into two and the
  // list can grow through a fill.
  ASSERT_EQ(engine_install_gap_fill(b.e(), 14, 16), 0);
  EXPECT_EQ(text_of(gaps_of(b.e())), "(10,14](16,20]");
  EXPECT_EQ(logs.of("install_record_gap_filled").size(), 1u);
  EXPECT_EQ(engine_install_gap_hits(b.e(), 15, 16), 0) << "the filled seqs 15 and 16 read again";
  // Seq 14 is the included end of the left piece, so it is still refused although the fill was
  // given 14 as its lower bound.
  EXPECT_EQ(engine_install_gap_hits(b.e(), 14, 14), 1);
  ASSERT_EQ(engine_install_gap_fill(b.e(), 0, 100), 0);
  EXPECT_TRUE(gaps_of(b.e()).empty());
  EXPECT_EQ(slurp(b.file(INSTALL_RECORD_GAPS_FILE)), "<absent>") << "an empty list is no file";
}

TEST(InstallGap, FillOverSixteenGapsMergesAPairThatDoesNotSpanTheFilledRange) {
  BareEngine b;
  std::vector<SeqRange> v;
  // Sixteen gaps fill the list to its limit. Index 5 is widened to (500,590] so that a fill can
  // split it, which also puts its end just 10 below the next gap at 600.
  for (uint64_t i = 0; i < 16; i++)
    v.push_back(SeqRange{i * 100, i * 100 + (i == 5 ? 90 : 10)});
  ASSERT_EQ(engine_install_gap_set(b.e(), v.data(), 16), 0);
  // Splitting (500, 590] at (540, 550] makes 17: the split halves are 10 apart, closer than any other pair, but
  // merging them would cover the filled range again; the next closest pair (the split's right half and 600) joins.
  ASSERT_EQ(engine_install_gap_fill(b.e(), 540, 550), 0);
  // After the split, (550,590] joins (600,610] into (550,610], which brings the list back to
  // sixteen. Joining (500,540] with (550,590] instead would refuse seqs 541 to 550 again, right
  // after they were filled.
  std::vector<SeqRange> got = gaps_of(b.e());
  ASSERT_EQ(got.size(), 16u);
  EXPECT_EQ(engine_install_gap_hits(b.e(), 541, 550), 0);
  // Seq 595 lay between two gaps and was readable before the fill. Refusing it now is the accepted
  // price of staying within the limit, since the opposite error would hide that records are
  // missing.
  EXPECT_EQ(engine_install_gap_hits(b.e(), 595, 595), 1) << "widened, never narrowed";
}

// A set takes up to 32 ranges and reduces them to 16 by joining neighbours. The input limit is an
// error, the list limit is not.
TEST(InstallGap, SetRefusesMoreThanThirtyTwoAndNormalizesToSixteen) {
  BareEngine b;
  std::vector<SeqRange> v;
  for (uint64_t i = 0; i < 33; i++)
    v.push_back(SeqRange{i * 10, i * 10 + 5});
  errno = 0;
  EXPECT_EQ(engine_install_gap_set(b.e(), v.data(), 33), -1);
  EXPECT_EQ(errno, EINVAL);
  ASSERT_EQ(engine_install_gap_set(b.e(), v.data(), 32), 0);
  EXPECT_EQ(gaps_of(b.e()).size(), 16u);
  // The ranges are (0,5], (10,15] up to (310,315], so the seqs that end in 1 to 5 were inside a
  // gap. Joining may add others to the refusals, but each of these must still be refused.
  for (uint64_t s = 1; s <= 315; s++) {
    if (s % 10 >= 1 && s % 10 <= 5) {
      EXPECT_EQ(engine_install_gap_hits(b.e(), s, s), 1) << "seq " << s << " was in a gap and must stay so";
    }
  }
}

TEST(InstallGap, AFailedWriteLeavesMemoryAndFileAsTheyWere) {
  BareEngine b;
  ASSERT_EQ(engine_install_gap_add(b.e(), 10, 20), 0);
  std::string before = slurp(b.file(INSTALL_RECORD_GAPS_FILE));
  {
    // Syncs fail while this object lives, and the closing brace ends that. The file is compared
    // after the block, when nothing is being vetoed any more.
    SyncWatch veto(true, false);
    EXPECT_EQ(engine_install_gap_add(b.e(), 30, 40), -1);
    // The fill goes through the same write as the add, so it too must reach the disk before the
    // list in memory may change.
    EXPECT_EQ(engine_install_gap_fill(b.e(), 10, 15), -1);
  }
  EXPECT_EQ(text_of(gaps_of(b.e())), "(10,20]");
  EXPECT_EQ(slurp(b.file(INSTALL_RECORD_GAPS_FILE)), before);
  // The failed attempt also cleans up its temporary file, so nothing half written stays beside the
  // real one.
  EXPECT_EQ(slurp(b.file(INSTALL_RECORD_GAPS_FILE) + ".tmp"), "<absent>");
}

// A failed install differs from a failed add: the gap stays in memory even when its file cannot be
// written, because reads in (40,100] have to be refused from that moment on. A later hit test then
// retries the write.
TEST(InstallGap, AFailedInstallsGapIsHeldInMemoryAndWrittenByALaterRead) {
  LogCapture logs;
  BareEngine b;
  b.e()->applied.applied_seq.store(40);
  {
    SyncWatch veto(true, false);
    // Applied stands at 40 and the install was labelled 100, which gives the gap (40,100] for both
    // the records and the metadata history.
    engine_install_gap_after_failed_install(b.e(), 100, 0);
  }
  EXPECT_EQ(logs.of("install_record_gap_keep_failed").size(), 1u);
  EXPECT_EQ(logs.of("metadata_history_gap_unpersisted").size(), 1u);
  EXPECT_EQ(text_of(gaps_of(b.e())), "(40,100]");
  EXPECT_EQ(text_of(meta_of(b.e())), "(40,100]") << "the metadata gap stays in memory too";
  // Memory and disk disagree here on purpose: the gap is refused already, and the file is still
  // owed.
  EXPECT_EQ(slurp(b.file(INSTALL_RECORD_GAPS_FILE)), "<absent>");
  // This hit test runs within a second of the failed write, so it answers from memory and leaves
  // the disk alone.
  EXPECT_EQ(engine_install_gap_hits(b.e(), 50, 50), 1) << "refuses while held in memory";
  EXPECT_TRUE(logs.of("install_record_gap_persisted").empty()) << "no retry within a second of the last attempt";
  // Moving the stored time of the last attempt back by a second opens the retry window without a
  // sleep.
  b.e()->install_gap->last_write_ns -= 1000000000ULL;  // a second later
  EXPECT_EQ(engine_install_gap_hits(b.e(), 50, 50), 1);
  EXPECT_EQ(logs.of("install_record_gap_persisted").size(), 1u);
  EXPECT_EQ(slurp(b.file(INSTALL_RECORD_GAPS_FILE)), record_file({{40, 100}}, 1));
  // Once the write has gone through, the held mark is dropped, so memory and file agree again.
  EXPECT_EQ(b.e()->install_gap->held_in_memory, 0);
}

// A prestage writes down the gap an install is about to open, from the applied seq to the label,
// together with the gaps that existed before. If the install does not happen, the saved list is
// what the abort restores.
TEST(InstallGap, PrestageRecordsTheGapAndAbortPutsTheSavedGapsBack) {
  LogCapture logs;
  BareEngine b;
  ASSERT_EQ(engine_install_gap_add(b.e(), 5, 8), 0);
  b.e()->applied.applied_seq.store(40);
  EXPECT_EQ(engine_install_gap_conservative_lo(b.e()), 40u);
  ASSERT_EQ(engine_install_gap_prestage(b.e(), 100), 0);
  EXPECT_EQ(logs.of("install_record_gap_prestaged").size(), 1u);
  EXPECT_EQ(engine_install_gap_prestage_pending(b.e()), 1);
  // The planned gap refuses reads right away. It runs from the conservative lo, 40, to the label,
  // 100, and joins the older (5,8] in the list.
  EXPECT_EQ(text_of(gaps_of(b.e())), "(5,8](40,100]");
  std::string pre = slurp(b.file(INSTALL_GAP_PRESTAGE_FILE));
  // The record has a fixed size however many gaps it saves: 32 bytes of header, room for sixteen
  // ranges of 16 bytes up to offset 288, then the CRC.
  ASSERT_EQ(pre.size(), INSTALL_GAP_PRESTAGE_BYTES);
  EXPECT_EQ(get32(pre, 0), INSTALL_GAP_PRESTAGE_MAGIC);
  // The count at offset 8 covers the saved gaps, here just (5,8]. The planned gap is not among
  // them; its label and lo are at offsets 16 and 24.
  EXPECT_EQ(get32(pre, 8), 1u);
  EXPECT_EQ(get64(pre, 16), 100u);
  EXPECT_EQ(get64(pre, 24), 40u);
  EXPECT_EQ(get64(pre, 32), 5u);
  EXPECT_EQ(get64(pre, 40), 8u);
  // This CRC covers everything in front of it, header included, unlike the CRCs of the two gap
  // files.
  EXPECT_EQ(get32(pre, 288), wal_crc32(pre.data(), 288));

  engine_install_gap_prestage_abort(b.e());
  EXPECT_EQ(text_of(gaps_of(b.e())), "(5,8]");
  EXPECT_EQ(engine_install_gap_prestage_pending(b.e()), 0);
  EXPECT_EQ(slurp(b.file(INSTALL_GAP_PRESTAGE_FILE)), "<absent>");
  // After the abort the record-gap file and memory hold the same list, so a boot at this point
  // would see no trace of the planned install.
  EXPECT_EQ(slurp(b.file(INSTALL_RECORD_GAPS_FILE)), record_file({{5, 8}}, 1));
}

// On the success path the saved gaps are taken, which ends the pending state, and then the
// prestage file is cleared.
TEST(InstallGap, PrestageTakeAndClearAroundASuccessfulInstall) {
  BareEngine b;
  ASSERT_EQ(engine_install_gap_add(b.e(), 5, 8), 0);
  b.e()->applied.applied_seq.store(40);
  SeqRange saved[INSTALL_GAP_MAX];
  // The odd starting value shows that a take with nothing pending still writes a count of 0.
  uint32_t n = 99;
  EXPECT_EQ(engine_install_gap_take_prestage(b.e(), saved, &n), 0);
  EXPECT_EQ(n, 0u);
  ASSERT_EQ(engine_install_gap_prestage(b.e(), 100), 0);
  // By now the live list contains the gap planned by the first prestage. Saving it again would let
  // a later undo bring that gap back as though it were an old one.
  ASSERT_EQ(engine_install_gap_prestage(b.e(), 120), 0) << "a second prestage keeps the first one's saved gaps";
  EXPECT_EQ(engine_install_gap_take_prestage(b.e(), saved, &n), 1);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(saved[0].lo, 5u);
  EXPECT_EQ(saved[0].hi, 8u);
  EXPECT_EQ(engine_install_gap_take_prestage(b.e(), saved, &n), 0) << "taking ends the pending state";
  engine_install_gap_prestage_clear(b.e());
  EXPECT_EQ(engine_install_gap_prestage_pending(b.e()), 0);
  EXPECT_EQ(slurp(b.file(INSTALL_GAP_PRESTAGE_FILE)), "<absent>");
  // An install that opens no gap (applied at or past the label) is pending without a file.
  b.e()->applied.applied_seq.store(500);
  // With 500 applied and a label of 400, no seq is skipped. The pending flag is set all the same,
  // so code that asks for it must not expect a file to exist.
  ASSERT_EQ(engine_install_gap_prestage(b.e(), 400), 0);
  EXPECT_EQ(engine_install_gap_prestage_pending(b.e()), 1);
  EXPECT_EQ(slurp(b.file(INSTALL_GAP_PRESTAGE_FILE)), "<absent>");
}

// The outcome depends on two facts. An unpublished snapshot means an abort, a published one with a
// predecessor is rolled back, and a published one without a predecessor stays live together with
// its gap.
TEST(InstallGap, StageFailureAbortsRollsBackOrKeepsTheGap) {
  for (int published = 0; published < 2; published++) {
    for (int with_prev = 0; with_prev < 2; with_prev++) {
      // Three combinations are run; an unpublished snapshot with a predecessor is left out.
      if (!published && with_prev) continue;
      SCOPED_TRACE(std::string(published ? "published, " : "not published, ") + (with_prev ? "prev" : "no prev"));
      BareEngine b;
      b.e()->applied.applied_seq.store(40);
      // The snapshot at 30 is written first, so the write at 100 turns it into the previous one
      // that a rollback can return to.
      if (with_prev) {
        ASSERT_EQ(snapshot_store_write(b.dir.path.c_str(), nullptr, nullptr, 0, 30, 1), 0);
      }
      // Written in every round, even the unpublished one. It is the published argument, not the
      // file, that tells the call which way to go.
      ASSERT_EQ(snapshot_store_write(b.dir.path.c_str(), nullptr, nullptr, 0, 100, 1), 0);
      ASSERT_EQ(engine_install_gap_prestage(b.e(), 100), 0);
      int rc = engine_install_gap_after_stage_failure(b.e(), 100, published);
      // A result of 1 says that the store went back to the previous snapshot, and 0 covers both
      // other outcomes.
      EXPECT_EQ(rc, published && with_prev ? 1 : 0);
      EXPECT_EQ(engine_install_gap_prestage_pending(b.e()), 0);
      EXPECT_EQ(slurp(b.file(INSTALL_GAP_PRESTAGE_FILE)), "<absent>");
      bool kept = published && !with_prev;  // the snapshot at 100 stays live: its gap stays
      EXPECT_EQ(text_of(gaps_of(b.e())), kept ? "(40,100]" : "");
      EXPECT_EQ(text_of(meta_of(b.e())), kept ? "(40,100]" : "");
      uint32_t version = 0;
      uint64_t seq = 0;
      ASSERT_EQ(snapshot_store_peek_version(b.dir.path.c_str(), &version, &seq), 0);
      // After the rollback the live snapshot is the one at 30. Otherwise the peek still finds 100.
      EXPECT_EQ(seq, published && with_prev ? 30u : 100u);
    }
  }
}

// A boot that finds a prestage compares its label with the snapshot on disk. A snapshot at 100
// proves that the install was published, so (40,100] stays; one at 70, or none, means that it was
// not, and the saved (5,8] returns.
TEST(InstallGap, BootSettlesAPrestageByTheBootedSnapshot) {
  struct Case {
    const char* what;
    uint64_t snapshot;  // 0: none
    std::string records, meta, event;
  };
  const Case cases[] = {
      {"published: the metadata gap is added", 100, "(5,8](40,100]", "(5,8](40,100]", ""},
      {"never published: the saved gaps come back", 70, "(5,8]", "(5,8]", "install_record_gap_prestage_undone"},
      {"no snapshot at all: never published", 0, "(5,8]", "(5,8]", "install_record_gap_prestage_undone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture logs;
    BareEngine b;
    // The older gap is put into both lists, so the undo can be seen to keep it in each of them.
    ASSERT_EQ(engine_install_gap_add(b.e(), 5, 8), 0);
    ASSERT_EQ(engine_meta_gap_add(b.e(), 5, 8), 0);
    b.e()->applied.applied_seq.store(40);
    ASSERT_EQ(engine_install_gap_prestage(b.e(), 100), 0);
    if (c.snapshot != 0) {
      ASSERT_EQ(snapshot_store_write(b.dir.path.c_str(), nullptr, nullptr, 0, c.snapshot, 1), 0);
    }
    Reboot r(b);
    ASSERT_EQ(engine_install_gap_load(r.e()), 0);
    EXPECT_EQ(text_of(gaps_of(r.e())), c.records);
    EXPECT_EQ(text_of(meta_of(r.e())), c.meta);
    if (!c.event.empty()) {
      EXPECT_EQ(logs.of(c.event).size(), 1u);
    }
    EXPECT_EQ(engine_install_gap_prestage_pending(r.e()), 0);
    EXPECT_EQ(slurp(b.file(INSTALL_GAP_PRESTAGE_FILE)), "<absent>");
    // The second boot finds no prestage and must reach the same lists from the gap files alone. A
    // decision made in memory and not written would show up here.
    Reboot again(b);
    ASSERT_EQ(engine_install_gap_load(again.e()), 0) << "settled for good";
    EXPECT_EQ(text_of(gaps_of(again.e())), c.records);
  }
}

// When the boot cannot tell whether the install was published, it keeps the pending state and the
// larger gap. The load still succeeds, unlike a load over a damaged record-gap file.
TEST(InstallGap, AnUnreadablePrestageStaysUnresolvedAndBlocksFullSync) {
  struct Case {
    const char* what;
    size_t offset;  // byte flipped, or SIZE_MAX to cut the file short
    bool bad_snapshot;
    const char* why;
  };
  // Three rows damage the prestage record itself. The last one leaves it intact and spoils the
  // snapshot header, so the label is known but there is nothing to compare it with.
  const Case cases[] = {
      {"flipped label", 16, false, "the record is unreadable"},
      {"wrong magic", 0, false, "the record is unreadable"},
      {"short", SIZE_MAX, false, "the record is unreadable"},
      {"snapshot header unreadable", 0, true, "the snapshot header is unreadable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture logs;
    BareEngine b;
    b.e()->applied.applied_seq.store(40);
    ASSERT_EQ(engine_install_gap_prestage(b.e(), 100), 0);
    std::string path = b.file(INSTALL_GAP_PRESTAGE_FILE);
    std::string bytes = slurp(path);
    if (c.bad_snapshot) {
      write_file(b.file("state_snapshot.dat"),
                 "not a snapshot at all, just some bytes long enough to read a header from");
    } else if (c.offset == SIZE_MAX) {
      // Cutting at 200 bytes removes the CRC at offset 288 and part of the room for saved gaps.
      bytes.resize(200);
    } else {
      bytes[c.offset] ^= 0x40;
    }
    // In the bad snapshot row this puts the same bytes back, so the prestage record is unchanged
    // there.
    write_file(path, bytes);
    Reboot r(b);
    ASSERT_EQ(engine_install_gap_load(r.e()), 0);
    auto lines = logs.of("install_record_gap_prestage_unresolved");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].message.find(c.why), std::string::npos) << lines[0].message;
    EXPECT_EQ(engine_install_gap_prestage_pending(r.e()), 1);
    // The gap survives although the prestage record may be unreadable, because the prestage also
    // wrote it to the record-gap file.
    EXPECT_EQ(text_of(gaps_of(r.e())), "(40,100]") << "the wider gap stays";
    engine_install_gap_prestage_clear(r.e());
    EXPECT_EQ(engine_install_gap_prestage_pending(r.e()), 0) << "the next install clears it";
  }
}

// Every kind of damage has to fail the load. Reading a damaged file as an empty list would let
// queries pass over missing records without a refusal.
TEST(InstallGap, BootRefusesADamagedRecordGapFile) {
  std::string good = record_file({{10, 20}}, 1);
  struct Case {
    const char* what;
    std::string bytes;
  };
  std::string flipped = good;
  // Offset 20 is inside the lo of the first range, which the CRC covers.
  flipped[20] ^= 1;
  std::string trailing = good + "x";
  std::string v2 = record_file({{10, 20}}, 1, 2);
  // This file has a correct CRC, so the bounds check on the range is the one thing that can refuse
  // it.
  std::string inverted = record_file({{20, 10}}, 1);
  std::string magic = good;
  magic[0] ^= 1;
  // A count of 0 is refused since an empty list is stored as no file at all. The ten-byte row ends
  // inside the 16-byte header, and the last row announces two ranges where one is present.
  const Case cases[] = {
      {"count 0", record_file({}, 0)},       {"CRC mismatch", flipped},
      {"a byte after the ranges", trailing}, {"version 2", v2},
      {"lo at or above hi", inverted},       {"another magic", magic},
      {"short header", good.substr(0, 10)},  {"count above the ranges", record_file({{10, 20}}, 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BareEngine b;
    write_file(b.file(INSTALL_RECORD_GAPS_FILE), c.bytes);
    EXPECT_EQ(engine_install_gap_load(b.e()), -1);
  }
}

// Count 0 is valid in this file because it still carries the high seq, here 77. Damage returns -2,
// which sets it apart from the -1 of a damaged record-gap file.
TEST(InstallGap, MetadataFileLoadAcceptsCountZeroAndRefusesDamage) {
  struct Case {
    const char* what;
    std::string bytes;
    int rc;
    bool version_line;
  };
  std::string good = meta_file({{10, 20}}, 20);
  std::string flipped = good;
  // Offset 30 is in the lo of the first range, which starts at 24.
  flipped[30] ^= 1;
  const Case cases[] = {
      {"count 0 is fine", meta_file({}, 77), 0, false},
      {"one gap", good, 0, false},
      {"version 1", meta_file({{10, 20}}, 20, 1), -2, true},
      {"CRC mismatch", flipped, -2, false},
      {"short header", good.substr(0, 20), -2, false},
      {"a byte after the ranges", good + "y", -2, false},
      {"lo at or above hi", meta_file({{20, 20}}, 20), -2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture logs;
    BareEngine b;
    write_file(b.file(METADATA_HISTORY_GAPS_FILE), c.bytes);
    EXPECT_EQ(engine_install_gap_load(b.e()), c.rc);
    EXPECT_EQ(logs.of("metadata_history_gaps_unreadable").size(), c.rc == 0 ? 0u : 1u);
    // An old version gets a line of its own besides the general unreadable line, while the other
    // kinds of damage log just the general one.
    EXPECT_EQ(logs.of("metadata_history_gaps_version").size(), c.version_line ? 1u : 0u);
    if (c.rc == 0) {
      // Both good files load, but only the one with a range reports a gap in the metadata history.
      EXPECT_EQ(engine_install_meta_history_gap(b.e()), c.bytes == good ? 1 : 0);
    }
  }
}

TEST(InstallGap, BootMigratesTheLegacyMarkerAndTakesInNewerRecordGaps) {
  {
    SCOPED_TRACE("legacy marker, no snapshot: everything up to the top");
    LogCapture logs;
    BareEngine b;
    // The legacy marker is an empty file, so its presence is all it can say. The range has to come
    // from the booted snapshot, or reach the top of the seq space when there is none.
    write_file(b.file(METADATA_HISTORY_GAP_LEGACY_FILE), "");
    ASSERT_EQ(engine_install_gap_load(b.e()), 0);
    EXPECT_EQ(text_of(meta_of(b.e())), "(0," + std::to_string(UINT64_MAX) + "]");
    // The marker goes once the gap is held in the new form, so the next boot does not migrate
    // again.
    EXPECT_EQ(slurp(b.file(METADATA_HISTORY_GAP_LEGACY_FILE)), "<absent>");
    EXPECT_NE(logs.of("metadata_history_gaps_derived").at(0).message.find("through the booted snapshot"),
              std::string::npos);
  }
  {
    SCOPED_TRACE("legacy marker through the booted snapshot");
    BareEngine b;
    write_file(b.file(METADATA_HISTORY_GAP_LEGACY_FILE), "");
    ASSERT_EQ(snapshot_store_write(b.dir.path.c_str(), nullptr, nullptr, 0, 250, 1), 0);
    ASSERT_EQ(engine_install_gap_load(b.e()), 0);
    EXPECT_EQ(text_of(meta_of(b.e())), "(0,250]");
    // With a snapshot at 250 the migrated gap is (0,250], and the high seq in the new file is 250
    // too.
    EXPECT_EQ(slurp(b.file(METADATA_HISTORY_GAPS_FILE)), meta_file({{0, 250}}, 250));
  }
  {
    SCOPED_TRACE("a record gap above the metadata high seq is taken in");
    LogCapture logs;
    BareEngine b;
    // The metadata file knows seqs up to 20. The record gap (10,20] is already accounted for,
    // (30,40] lies above and is added, and the high seq moves to 40 with it.
    write_file(b.file(METADATA_HISTORY_GAPS_FILE), meta_file({{10, 20}}, 20));
    write_file(b.file(INSTALL_RECORD_GAPS_FILE), record_file({{10, 20}, {30, 40}}, 2));
    ASSERT_EQ(engine_install_gap_load(b.e()), 0);
    EXPECT_EQ(text_of(meta_of(b.e())), "(10,20](30,40]");
    EXPECT_EQ(slurp(b.file(METADATA_HISTORY_GAPS_FILE)), meta_file({{10, 20}, {30, 40}}, 40));
    EXPECT_EQ(logs.of("metadata_history_gaps_from_record_gaps").size(), 1u);
  }
}

// The metadata list works like the record list with two differences: a failed write keeps the
// change in memory, and an emptied list keeps its file for the sake of the high seq.
TEST(InstallGap, MetadataGapsAddFillHitAndJudgeWholeAccounts) {
  BareEngine b;
  EXPECT_EQ(engine_meta_gap_account_whole(b.e(), 0), 1) << "no gap: every account is whole";
  ASSERT_EQ(engine_meta_gap_add(b.e(), 10, 20), 0);
  ASSERT_EQ(engine_meta_gap_add(b.e(), 40, 50), 0);
  EXPECT_EQ(engine_install_meta_history_gap(b.e()), 1);
  struct Hit {
    uint64_t after, through;
    int hit;
  };
  // A read covers the seqs after the first number through the second. From 19 it starts at seq 20,
  // the last one inside (10,20], and hits; from 20 it starts at 21 and misses.
  for (const Hit& h : {Hit{0, 10, 0}, Hit{0, 11, 1}, Hit{20, 30, 0}, Hit{19, 30, 1}, Hit{25, 45, 1}, Hit{50, 99, 0}}) {
    EXPECT_EQ(engine_meta_gap_hits(b.e(), h.after, h.through), h.hit) << h.after << ".." << h.through;
  }
  struct Whole {
    uint64_t seq;
    int whole;
  };
  // An account counts as whole when no gap reaches above the given seq. At 49 the gap (40,50]
  // still holds seq 50, so the answer is 0, and at 50 it becomes 1.
  for (const Whole& w : {Whole{0, 0}, Whole{5, 0}, Whole{49, 0}, Whole{50, 1}, Whole{900, 1}}) {
    EXPECT_EQ(engine_meta_gap_account_whole(b.e(), w.seq), w.whole) << w.seq;
  }
  errno = 0;
  EXPECT_EQ(engine_meta_gap_fill(b.e(), 5, 5), -1);
  EXPECT_EQ(errno, EINVAL);
  // Filling (0,20] covers more than the gap (10,20], which removes the gap entirely and is no
  // error.
  ASSERT_EQ(engine_meta_gap_fill(b.e(), 0, 20), 0);
  ASSERT_EQ(engine_meta_gap_fill(b.e(), 40, 50), 0);
  EXPECT_EQ(engine_install_meta_history_gap(b.e()), 0);
  EXPECT_EQ(slurp(b.file(METADATA_HISTORY_GAPS_FILE)), meta_file({}, 50)) << "written with count 0, high kept";
  {
    SyncWatch veto(true, false);
    EXPECT_EQ(engine_meta_gap_add(b.e(), 60, 70), -1);
  }
  EXPECT_EQ(text_of(meta_of(b.e())), "(60,70]") << "memory updated even when the write fails";
}

// The text merges touching spans and names the first one that ends after the reader's position. It
// then gives the span's last seq as the place to resume.
TEST(InstallGap, RefusalTextNamesTheSpanAndWhereToResume) {
  struct Case {
    const char* what;
    std::vector<SeqRange> gaps;
    std::vector<SeqRange> holes;  // inclusive
    uint64_t after;
    std::string want;
  };
  // Gaps leave out their lo and holes include it, so the gap {10, 20} is printed as 11..20 and
  // touches the hole {21, 30}. For a reader at 25 the text still names the whole hole, 21..30.
  const Case cases[] = {
      {"one record gap",
       {{10, 20}},
       {},
       5,
       "QUERY_UNAVAILABLE: no records for committed seqs 11..20 (snapshot install record gap); resume with "
       "after_seq=20 after_index=4294967295"},
      {"touching spans of both kinds",
       {{10, 20}},
       {{21, 30}},
       5,
       "QUERY_UNAVAILABLE: no records for committed seqs 11..30 (record gaps); resume with after_seq=30 "
       "after_index=4294967295"},
      {"an emitter hole alone",
       {},
       {{21, 30}},
       25,
       "QUERY_UNAVAILABLE: no records for committed seqs 21..30 (emitter hole); resume with after_seq=30 "
       "after_index=4294967295"},
      {"the reader is past every span", {{10, 20}}, {}, 21, ""},
      {"a span to the top of the seq space",
       {{10, UINT64_MAX}},
       {},
       0,
       "QUERY_UNAVAILABLE: no records for committed seqs 11.. (snapshot install record gap); this node has none "
       "above it to resume at"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BareEngine b;
    if (!c.gaps.empty()) {
      ASSERT_EQ(engine_install_gap_set(b.e(), c.gaps.data(), uint32_t(c.gaps.size())), 0);
    }
    EmitCertState* h = b.e()->emit_cert;
    for (size_t i = 0; i < c.holes.size(); i++) {
      h->hole_lo[i] = c.holes[i].lo;
      h->hole_hi[i] = c.holes[i].hi;
    }
    // Storing the count on every round, also when it is 0, tells the engine exactly how many hole
    // slots to read.
    h->hole_count.store(int32_t(c.holes.size()));
    char buf[256];
    size_t n = engine_install_gap_describe(b.e(), c.after, buf, sizeof buf);
    // The string is built from the returned length, so that length has to match the text. For a
    // reader past every span it is 0.
    EXPECT_EQ(std::string(buf, n), c.want);
  }
  BareEngine none;
  char buf[8];
  EXPECT_EQ(engine_install_gap_describe(none.e(), 0, buf, sizeof buf), 0u);
  // A null buffer of size 0 is accepted when there is nothing to describe.
  EXPECT_EQ(engine_install_gap_describe(none.e(), 0, nullptr, 0), 0u);
}

// ---------------------------------------------------------------------------------------------------------------
// Writes killed for real at every sync: the next boot reads the old list or the new one, never a torn file.

TEST(InstallGapCrash, KilledAtAnySyncTheNextBootReadsTheOldOrTheNewGaps) {
  // Each writer lists the texts that may be read after a crash. For the prestage old and new are
  // equal, because a boot without a snapshot at 500 settles it back to the gaps from before.
  struct Writer {
    const char* what;
    int (*write)(LedgerEngine* e);
    std::string old_records, new_records, old_meta, new_meta;
  };
  const Writer writers[] = {
      {"record gap add", [](LedgerEngine* e) { return engine_install_gap_add(e, 100, 200); }, "(10,20]",
       "(10,20](100,200]", "(10,20]", "(10,20](100,200]"},
      {"metadata gap add", [](LedgerEngine* e) { return engine_meta_gap_add(e, 300, 400); }, "(10,20]", "(10,20]",
       "(10,20]", "(10,20](300,400]"},
      {"prestage", [](LedgerEngine* e) { return engine_install_gap_prestage(e, 500); }, "(10,20]", "(10,20]", "(10,20]",
       "(10,20]"},
  };
  for (const Writer& w : writers) {
    for (const applytest::KillPoint& kp : applytest::KILL_POINTS) {
      SCOPED_TRACE(std::string(w.what) + ", " + kp.what);
      BareEngine b;
      ASSERT_EQ(engine_install_gap_add(b.e(), 10, 20), 0);
      ASSERT_EQ(engine_meta_gap_add(b.e(), 10, 20), 0);
      // The prestage would open (400,500] from this applied seq. The two add writers pass their
      // bounds themselves.
      b.e()->applied.applied_seq.store(400);
      waltest::PowerLoss loss(b.dir.path);
      // The kill point is set before the fork so that the child inherits it.
      applytest::g_kill_directory = kp.directory ? 1 : 0;
      applytest::g_kill_phase = kp.phase;
      // The write runs in a child because the kill has to end a whole process in the middle of a
      // sync. The parent survives to reboot over the files that the child left.
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        loss.arm_child();
        waltest::set_sync_hook(applytest::kill_at_sync);
        w.write(b.e());
        // Reached when no sync matched the kill point. The exit code then fails the signal check
        // in the parent, and _exit skips the destructors, which would otherwise run a second time
        // in the child.
        _exit(3);
      }
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
      // The loss is applied after the child is dead and before the new engine reads, so the boot
      // sees the directory as the crash left it.
      loss.apply();
      Reboot r(b);
      ASSERT_EQ(engine_install_gap_load(r.e()), 0) << "never a torn file";
      std::string records = text_of(gaps_of(r.e()));
      std::string meta = text_of(meta_of(r.e()));
      EXPECT_TRUE(records == w.old_records || records == w.new_records) << records;
      EXPECT_TRUE(meta == w.old_meta || meta == w.new_meta) << meta;
      if (strcmp(w.what, "prestage") == 0) {
        // Killed while writing the prestage record: a boot either never sees it, or settles it as never
        // published (no snapshot at 500) and restores the gaps from before.
        EXPECT_EQ(engine_install_gap_prestage_pending(r.e()), 0);
      }
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// The engine open loads what an install left behind, and refuses to start over a file it cannot read.

namespace {

// The gap files and the hidden set are read by a real engine open. A file that cannot be read must
// stop the start, and the error has to name its full path and what to do next.
TEST(InstallStateAtOpen, TheOpenLoadsTheGapsAndHiddenRecordsOrRefusesNamingTheFile) {
  std::string good_records = record_file({{10, 20}}, 1);
  std::string good_meta = meta_file({{10, 20}}, 20);
  std::string good_hidden(24 + 32, '\0');
  {
    uint32_t magic = INSTALL_HIDDEN_MAGIC, version = INSTALL_HIDDEN_VERSION;
    // A hidden entry's key has the segment id above the low 24 bits and the slot in them, so this
    // one stands for segment 7, slot 3, the place asked for after the open.
    uint64_t count = 1, key = (uint64_t(7) << 24) | 3;
    memcpy(&good_hidden[0], &magic, 4);
    memcpy(&good_hidden[4], &version, 4);
    memcpy(&good_hidden[8], &count, 8);
    memcpy(&good_hidden[24], &key, 8);
    good_hidden[24 + 24] = 1;  // kind: hidden
    // The CRC covers the single 32-byte entry that follows the 24-byte header, so the kind must be
    // set before it is computed.
    uint32_t crc = wal_crc32(good_hidden.data() + 24, 32);
    memcpy(&good_hidden[16], &crc, 4);
  }
  struct Case {
    const char* what;
    std::string records, meta, hidden;
    const char* refused_over;  // null: opens
  };
  const Case cases[] = {
      {"all readable", good_records, good_meta, good_hidden, nullptr},
      {"record gaps damaged", good_records.substr(0, 20), good_meta, good_hidden, "install_record_gaps.dat"},
      {"metadata gaps damaged", good_records, meta_file({{10, 20}}, 20, 7), good_hidden, "metadata_history_gaps.dat"},
      {"hidden records damaged", good_records, good_meta, good_hidden.substr(0, 30), "install_hidden.dat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::TempDir dir("gapopen");
    {
      // A directory that held state: a fresh start (no accounts, no snapshot, empty log) reads no install state.
      opentest::EnginePtr first = opentest::open_engine(opentest::test_config(dir.path));
      AccountCreateRequest r = enginetest::create_req(1, 7);
      ASSERT_EQ(engine_create_account(first.get(), &r), OK);
    }
    // The first engine has been closed by the block above, so these files are put in place with no
    // engine running over the directory.
    write_file(dir.path + "/" + INSTALL_RECORD_GAPS_FILE, c.records);
    write_file(dir.path + "/" + METADATA_HISTORY_GAPS_FILE, c.meta);
    write_file(dir.path + "/" + INSTALL_HIDDEN_FILE, c.hidden);
    std::string err;
    opentest::EnginePtr e = opentest::open_engine(opentest::test_config(dir.path), &err);
    if (c.refused_over == nullptr) {
      ASSERT_EQ(err, "");
      EXPECT_EQ(text_of(gaps_of(e.get())), "(10,20]");
      EXPECT_EQ(text_of(meta_of(e.get())), "(10,20]");
      EXPECT_EQ(engine_install_hidden_at(e.get(), 7, 3), INSTALL_HIDDEN_KIND_HIDDEN);
      EXPECT_EQ(engine_install_gap_hits(e.get(), 15, 15), 1);
    } else {
      // The message must contain the complete path, so that it shows which of the three files is
      // at fault.
      EXPECT_NE(err.find(dir.path + "/" + c.refused_over), std::string::npos) << err;
      EXPECT_NE(err.find("Re-seed the node from a peer"), std::string::npos) << err;
    }
  }
}

}  // namespace

namespace {

// Readers (hit tests, the refusal text, copies) run against a writer that adds and fills: every read sees a whole
// list, sorted and disjoint, and the seqs never filled keep refusing throughout.
TEST(InstallGapConcurrency, ReadersSeeWholeListsWhileAWriterAddsAndFills) {
  // The readers take no lock of their own. The wide gap (1000,2000] gives them an answer that must
  // hold at every moment, whatever the writer is doing.
  BareEngine b;
  ASSERT_EQ(engine_install_gap_add(b.e(), 1000, 2000), 0);  // never filled below
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; t++) {
    readers.emplace_back([&] {
      char text[256];
      // Each reader stops at the flag or after 100000 rounds, whichever comes first.
      for (int i = 0; i < 100000 && !done.load(); i++) {
        if (query_hook_record_gap_hits(b.e(), 1500, 1500) != 1) bad++;
        SeqRange r[INSTALL_GAP_MAX];
        uint32_t n = engine_install_gap_get(b.e(), r);
        for (uint32_t k = 0; k < n; k++) {
          // Touching ranges count as bad too, since a finished list would have joined them. A list
          // seen halfway through an update could show empty, overlapping or unsorted ranges.
          if (r[k].lo >= r[k].hi || (k > 0 && r[k - 1].hi >= r[k].lo)) bad++;
        }
        if (engine_install_gap_describe(b.e(), 0, text, sizeof text) == 0) bad++;
        (void)engine_record_gap_note_take();
      }
    });
  }
  // The last range is (940,945], so no fill touches the wide gap. Each round adds a range and
  // removes it again, and the list swings between one and two entries.
  for (uint64_t i = 0; i < 95; i++) {  // all below 1000
    ASSERT_EQ(engine_install_gap_add(b.e(), 10 * i, 10 * i + 5), 0);
    ASSERT_EQ(engine_install_gap_fill(b.e(), 10 * i, 10 * i + 5), 0);
  }
  done = true;
  for (std::thread& t : readers)
    t.join();
  EXPECT_EQ(bad.load(), 0);
  // Every added range has been filled, so exactly the gap from the start is left.
  EXPECT_EQ(text_of(gaps_of(b.e())), "(1000,2000]");
}

}  // namespace
