// Recovery latches across a restart: an engine opened over a directory restores every latch from its marker before
// anything else (malformed markers latch the most restrictive value), the open's tick lifts only a covering
// dedup-uncovered marker, and a restored latch keeps refusing writes.
#include <algorithm>
#include <string>
#include <vector>

#include "engine/engine_open_test_support.h"
#include "engine/ledger_engine_admit_gate.h"
#include "engine/ledger_recovery_latch.h"
#include "support/apply_test_support.h"

namespace {

using applytest::exists;
using applytest::LogCapture;
using applytest::read_file;
using applytest::write_file;
using opentest::EnginePtr;
using opentest::open_engine;
using opentest::TempDir;
using opentest::test_config;

// Raised on one engine, written with its marker, restored by the next open over the same directory.
TEST(LatchRestore, LatchesRaisedInOneRunAreUpInTheNext) {
  // Two opens share this directory. The first raises three latches through the engine calls, the
  // files are then compared byte for byte, and the second open must rebuild the same state from
  // those files alone.
  TempDir dir;
  NodeConfig c = test_config(dir.path);
  {
    // The inner scope destroys this engine before the directory is opened again, so nothing in
    // memory can carry the latches over.
    EnginePtr e = open_engine(c);
    EXPECT_EQ(e->latches.dedup_coverage_ok.load(), 1u) << "an empty directory proves coverage trivially";
    EXPECT_EQ(engine_leader_admission_ready(e.get()), 1);
    ASSERT_EQ(engine_replay_hole_latch(e.get(), 12, int(ERR_NOT_FOUND)), 0);
    // The call passes a count of 3 and an upper bound of 40 but no lowest frame; the marker still
    // has a lowest field, expected as 1.
    ASSERT_EQ(engine_dedup_rebuild_missing_latch(e.get(), 3, 40, "the test rebuild"), 0);
    // This label is written with covering=0, which is why the next open's tick leaves the latch up
    // instead of lifting it.
    ASSERT_EQ(engine_dedup_latch_uncovered(e.get(), 25), 0);
  }
  EXPECT_EQ(read_file(dir.path + "/" + REPLAY_HOLE_FILE), "replay-hole v1\nseq=12 status=9\n");
  EXPECT_EQ(read_file(dir.path + "/" + DEDUP_REBUILD_MISSING_FILE),
            "dedup-rebuild-missing v2\nmissing=3 through=40 lowest=1\n");
  EXPECT_EQ(read_file(dir.path + "/" + DEDUP_UNCOVERED_MARKER_FILE),
            "dedup-uncovered v2\nlabel=25 covering=0 bound=0 mclock=0\n");
  LogCapture logs;
  EnginePtr e = open_engine(c);
  const RecoveryLatchState& l = e->latches;
  EXPECT_EQ(l.replay_hole_seq.load(), 12u);
  EXPECT_EQ(l.dedup_missing_latched.load(), 1);
  // The marker says missing=3, yet the count after a restore is 1: the missing field is not loaded
  // back into this counter.
  EXPECT_EQ(l.dedup_missing_count.load(), 1u);
  EXPECT_EQ(l.dedup_missing_lowest.load(), 1u);
  EXPECT_EQ(l.dedup_uncovered.load(), 1u);
  EXPECT_EQ(l.dedup_uncovered_marker_valid.load(), 1u);
  EXPECT_EQ(l.dedup_uncovered_label.load(), 25u);
  EXPECT_EQ(l.dedup_uncovered_covering.load(), 0u);
  EXPECT_EQ(l.dedup_coverage_ok.load(), 0u);
  EXPECT_EQ(engine_leader_admission_ready(e.get()), 0);
  // Restored in the order the boot takes them: the uncovered marker, then the hole.
  std::vector<std::string> events = logs.events();
  // Gives the position of the first such event, or events.size() when there is none. The two
  // ASSERT_LT checks are needed because a missing second event would otherwise satisfy the order
  // check.
  auto at = [&](const char* event) { return std::find(events.begin(), events.end(), event) - events.begin(); };
  ASSERT_LT(size_t(at("dedup_uncovered_restored")), events.size());
  ASSERT_LT(size_t(at("replay_hole_restored")), events.size());
  EXPECT_LT(at("dedup_uncovered_restored"), at("replay_hole_restored"));
  EXPECT_NE(logs.of("replay_hole_restored")[0].message.find("frame seq=12 unapplied"), std::string::npos);
}

// Marker contents a boot may find, and the latch state the open leaves.
TEST(LatchRestore, EveryMarkerFormRestoresItsLatch) {
  // Expected state after the open. A hole of 0 means no hole latch and a missing_lowest of 0 means
  // no missing latch, so a marker naming frame 0 has to come back as 1 or the restored latch would
  // look unset. Malformed text also restores as 1, the lowest value that still latches.
  struct Case {
    const char* what;
    const char* file;
    const char* text;
    uint64_t hole, missing_lowest;
    uint8_t uncovered, valid, covering;
    uint64_t label;
    uint8_t coverage_ok;
    bool file_stays;
  } cases[] = {
      {"hole", REPLAY_HOLE_FILE, "replay-hole v1\nseq=17 status=9\n", 17, 0, 0, 0, 0, 0, 0, true},
      {"hole at seq 0", REPLAY_HOLE_FILE, "replay-hole v1\nseq=0 status=9\n", 1, 0, 0, 0, 0, 0, 0, true},
      {"garbage hole", REPLAY_HOLE_FILE, "not a replay hole", 1, 0, 0, 0, 0, 0, 0, true},
      {"empty hole", REPLAY_HOLE_FILE, "", 1, 0, 0, 0, 0, 0, 0, true},
      {"hole without status", REPLAY_HOLE_FILE, "replay-hole v1\nseq=17\n", 1, 0, 0, 0, 0, 0, 0, true},
      {"missing", DEDUP_REBUILD_MISSING_FILE, "dedup-rebuild-missing v2\nmissing=4 through=90 lowest=7\n", 0, 7, 0, 0,
       0, 0, 0, true},
      {"missing at lowest 0", DEDUP_REBUILD_MISSING_FILE, "dedup-rebuild-missing v2\nmissing=4 through=90 lowest=0\n",
       0, 1, 0, 0, 0, 0, 0, true},
      {"malformed missing", DEDUP_REBUILD_MISSING_FILE, "dedup-rebuild-missing v1\nmissing=4 through=90 lowest=7\n", 0,
       1, 0, 0, 0, 0, 0, true},
      {"uncovered, non-covering", DEDUP_UNCOVERED_MARKER_FILE,
       "dedup-uncovered v2\nlabel=8 covering=0 bound=3 mclock=4\n", 0, 0, 1, 1, 0, 8, 0, true},
      {"uncovered, three fields", DEDUP_UNCOVERED_MARKER_FILE, "dedup-uncovered v2\nlabel=8 covering=1 bound=3\n", 0, 0,
       1, 0, 0, 0, 0, true},
      {"uncovered, covering: the open's tick lifts it", DEDUP_UNCOVERED_MARKER_FILE,
       "dedup-uncovered v2\nlabel=8 covering=1 bound=0 mclock=0\n", 0, 0, 0, 0, 0, 0, 1, false},
      {"uncovered, empty", DEDUP_UNCOVERED_MARKER_FILE, "", 0, 0, 1, 0, 0, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    NodeConfig config = test_config(dir.path);
    // The marker must be on disk before the open, since the open is what reads it.
    write_file(dir.path + "/" + c.file, c.text);
    EnginePtr e = open_engine(config);
    const RecoveryLatchState& l = e->latches;
    EXPECT_EQ(l.replay_hole_seq.load(), c.hole);
    // The flag and the count both follow from missing_lowest. For example, missing=4 with lowest=7
    // gives latched 1, lowest 7 and count 1.
    EXPECT_EQ(l.dedup_missing_latched.load(), c.missing_lowest != 0 ? 1 : 0);
    EXPECT_EQ(l.dedup_missing_lowest.load(), c.missing_lowest);
    EXPECT_EQ(l.dedup_missing_count.load(), c.missing_lowest != 0 ? 1u : 0u);
    EXPECT_EQ(l.dedup_uncovered.load(), c.uncovered);
    EXPECT_EQ(l.dedup_uncovered_marker_valid.load(), c.valid);
    EXPECT_EQ(l.dedup_uncovered_covering.load(), c.covering);
    EXPECT_EQ(l.dedup_uncovered_label.load(), c.label);
    // Coverage is 0 for a hole or missing marker too, not just for an uncovered one. The covering
    // marker is the single case that ends at 1.
    EXPECT_EQ(l.dedup_coverage_ok.load(), c.coverage_ok);
    // Lifting the latch also removes its file; a latch that stays up keeps its file for the next
    // restart.
    EXPECT_EQ(exists(dir.path + "/" + c.file), c.file_stays);
    EXPECT_EQ(engine_leader_admission_ready(e.get()), c.coverage_ok) << "a latched solo node refuses";
    // The periodic tick never lifts a marker the open's did not.
    engine_dedup_uncovered_tick(e.get());
    EXPECT_EQ(l.dedup_uncovered.load(), c.uncovered);
  }
}

// The snapshot directory holds the markers and the meta directory control_account.diverged.
TEST(LatchRestore, MarkersAndDivergenceAreReadFromTheirDirectories) {
  TempDir dir;
  test_support::TempDir snap("latch-snap");
  test_support::TempDir meta("latch-meta");
  NodeConfig c = test_config(dir.path);
  // With snapshot_dir and meta_dir set, the data directory is no longer where either kind of file
  // is looked up.
  snprintf(c.snapshot_dir, sizeof(c.snapshot_dir), "%s", snap.path.c_str());
  snprintf(c.meta_dir, sizeof(c.meta_dir), "%s", meta.path.c_str());
  write_file(dir.path + "/" + REPLAY_HOLE_FILE, "replay-hole v1\nseq=3 status=9\n");  // not where it is read
  write_file(snap.path + "/" + CONTROL_ACCOUNT_DIVERGED_FILE, "x");                   // not where it is read
  {
    EnginePtr e = open_engine(c);
    // Zeros here show that both decoy files were ignored. Either lookup falling back to the wrong
    // directory would raise its latch.
    EXPECT_EQ(e->latches.replay_hole_seq.load(), 0u);
    EXPECT_EQ(e->latches.control_account_diverged.load(), 0u);
    EXPECT_EQ(engine_legacy_control_diverged(e.get()), 0);
    // Raising the latch has to write into the snapshot directory. The restored value of 5 below,
    // not the decoy's 3, shows that writer and reader use the same place.
    ASSERT_EQ(engine_replay_hole_latch(e.get(), 5, 9), 0);
  }
  EXPECT_TRUE(exists(snap.path + "/" + REPLAY_HOLE_FILE));
  // Written between the two runs, so only the second open can see it. The content is a bare "x",
  // and that is enough to latch the divergence.
  write_file(meta.path + "/" + CONTROL_ACCOUNT_DIVERGED_FILE, "x");
  EnginePtr e = open_engine(c);
  EXPECT_EQ(e->latches.replay_hole_seq.load(), 5u);
  EXPECT_EQ(e->latches.control_account_diverged.load(), 1u);
  EXPECT_EQ(engine_legacy_control_diverged(e.get()), 1);
}

}  // namespace
