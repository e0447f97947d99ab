// Recovery latches on a bare engine: the exact bytes of every marker, the reader of the install floor, the
// clearers' directory syncs, each latch operation's state and log line, the tick and the install's clearing.
#include <errno.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "engine/ledger_recovery_latch.h"
#include "support/apply_test_support.h"

namespace {

using namespace applytest;

// The committed, bseg, bslot and gaplo values all differ, so a writer that mixed up two of them
// would produce the wrong text.
InstallFloorExtra full_extra() {
  InstallFloorExtra x{};
  x.present = 1;
  x.committed = 11;
  x.bseg = 2;
  x.bslot = 3;
  x.retained = 7;  // any non-zero is written as 1
  x.gaplo = 4;
  x.gapx = 1;
  x.div = 0;
  return x;
}

TEST(RecoveryLatchFiles, WritersLeaveExactlyTheirTextWithMode0644) {
  InstallFloorExtra full = full_extra();
  // Same values as `full` with just the present flag down, so a short file in the last case can
  // come from that flag alone.
  InstallFloorExtra absent = full_extra();
  absent.present = 0;
  const char* raw = "dedup-uncovered v2\nlabel=9 covering=1 bound=0 mclock=0\n";
  struct Case {
    const char* what;
    // One signature for all the writers lets them share the loop below. The lambdas capture
    // nothing, so they convert to plain function pointers, and each uses just the arguments it
    // needs.
    int (*write)(LedgerEngine*, const InstallFloorExtra*, const InstallFloorExtra*, const char*);
    const char* file;
    const char* text;
  } cases[] = {
      {"replay hole",
       [](LedgerEngine* e, const InstallFloorExtra*, const InstallFloorExtra*, const char*) {
         // Seq and status are written as plain decimal numbers.
         return replay_hole_write(e, 42, 9);
       },
       REPLAY_HOLE_FILE, "replay-hole v1\nseq=42 status=9\n"},
      {"uncovered raw",
       [](LedgerEngine* e, const InstallFloorExtra*, const InstallFloorExtra*, const char* text) {
         // The length comes from strlen, so the terminating zero stays out of the file.
         return dedup_uncovered_write_raw(e, text, int(strlen(text)));
       },
       DEDUP_UNCOVERED_MARKER_FILE, "dedup-uncovered v2\nlabel=9 covering=1 bound=0 mclock=0\n"},
      {"missing",
       [](LedgerEngine* e, const InstallFloorExtra*, const InstallFloorExtra*, const char*) {
         // The arguments go in as count, through and lowest, the order in which the text lists
         // them.
         return dedup_missing_write(e, 3, 50, 7);
       },
       DEDUP_REBUILD_MISSING_FILE, "dedup-rebuild-missing v2\nmissing=3 through=50 lowest=7\n"},
      {"floor full",
       [](LedgerEngine* e, const InstallFloorExtra* f, const InstallFloorExtra*, const char*) {
         // The long form needs a non-zero pending seq and an extra that is marked present. Each of
         // the three cases after this one takes away one of these conditions and gets the
         // two-field form.
         return install_floor_write(e, 5, 9, f);
       },
       DEDUP_INSTALL_FLOOR_FILE,
       "dedup-install-floor v1\nfloor=5 pending=9 committed=11 bseg=2 bslot=3 retained=1 gaplo=4 gapx=1 div=0\n"},
      {"floor short, pending 0",
       [](LedgerEngine* e, const InstallFloorExtra* f, const InstallFloorExtra*, const char*) {
         return install_floor_write(e, 5, 0, f);
       },
       DEDUP_INSTALL_FLOOR_FILE, "dedup-install-floor v1\nfloor=5 pending=0\n"},
      {"floor short, no extra",
       [](LedgerEngine* e, const InstallFloorExtra*, const InstallFloorExtra*, const char*) {
         return install_floor_write(e, 5, 9, nullptr);
       },
       DEDUP_INSTALL_FLOOR_FILE, "dedup-install-floor v1\nfloor=5 pending=9\n"},
      {"floor short, extra not present",
       [](LedgerEngine* e, const InstallFloorExtra*, const InstallFloorExtra* a, const char*) {
         return install_floor_write(e, 5, 9, a);
       },
       DEDUP_INSTALL_FLOOR_FILE, "dedup-install-floor v1\nfloor=5 pending=9\n"},
  };
  // File modes are filtered by the process umask, so it is fixed for the mode check below and put
  // back afterwards.
  mode_t old_mask = umask(022);
  for (const Case& c : cases) {
    // Markers go to snapshot_dir when one is configured and to data_dir otherwise. Each case runs
    // both ways.
    for (bool separate_snapshot_dir : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (separate_snapshot_dir ? " (snapshot_dir)" : " (data_dir)"));
      BareEngine b;
      TempDir snap("apply-snap");
      if (separate_snapshot_dir)
        snprintf(b.e()->config.snapshot_dir, sizeof(b.e()->config.snapshot_dir), "%s", snap.path.c_str());
      std::string at = separate_snapshot_dir ? snap.file(c.file) : b.file(c.file);
      {
        // The watch covers the write alone. One file sync and one directory sync are expected: the
        // first makes the contents durable, the second the name.
        SyncWatch watch;
        ASSERT_EQ(c.write(b.e(), &full, &absent, raw), 0);
        EXPECT_EQ(g_file_syncs.load(), 1) << "the temporary is fsynced";
        EXPECT_EQ(g_dir_syncs.load(), 1) << "then its directory";
      }
      EXPECT_EQ(read_file(at), c.text);
      // The temporary must have become the marker, with nothing left under its own name.
      EXPECT_FALSE(exists(at + ".tmp"));
      struct stat st;
      ASSERT_EQ(stat(at.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0644u);
      // With a snapshot directory set, no second copy may appear in data_dir.
      if (separate_snapshot_dir) {
        EXPECT_FALSE(exists(b.file(c.file)));
      }
    }
  }
  umask(old_mask);
}

// A vetoed file sync fails the write with EIO, leaves the previous marker as it was and no temporary behind.
TEST(RecoveryLatchFiles, FailedWriteKeepsThePreviousMarkerAndErrno) {
  BareEngine b;
  // A good marker with seq 8 comes first, so that there is something the failed write could
  // damage.
  ASSERT_EQ(replay_hole_write(b.e(), 8, 9), 0);
  {
    // While this watch lives, file syncs fail. The write of seq 3 must then return -1 and the file
    // must still read seq=8.
    SyncWatch watch(/*veto_files=*/true);
    errno = 0;
    EXPECT_EQ(replay_hole_write(b.e(), 3, 9), -1);
    EXPECT_EQ(errno, EIO);
  }
  EXPECT_EQ(read_file(b.file(REPLAY_HOLE_FILE)), "replay-hole v1\nseq=8 status=9\n");
  EXPECT_FALSE(exists(b.file(REPLAY_HOLE_FILE) + ".tmp"));
  errno = 0;
  // The length argument decides, not the string: "x" is not empty, but a length of 0 or -1 is
  // refused before a file is made.
  EXPECT_EQ(dedup_uncovered_write_raw(b.e(), "x", 0), -1) << "an empty marker is refused";
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(dedup_uncovered_write_raw(b.e(), "x", -1), -1);
  EXPECT_FALSE(exists(b.file(DEDUP_UNCOVERED_MARKER_FILE)));
  BareEngine nowhere;
  nowhere.e()->config.data_dir[0] = 0;
  EXPECT_EQ(dedup_missing_write(nowhere.e(), 1, 1, 1), -1) << "no directory, no marker";
  EXPECT_EQ(replay_hole_write(nullptr, 1, 1), -1);
}

TEST(RecoveryLatchFiles, InstallFloorReadTakesWhatTheFieldsGive) {
  struct Case {
    const char* what;
    const char* text;  // nullptr: no file
    // 1 means a usable floor was read, 0 that there is no file, and -1 that a file exists but
    // cannot be used. Floor and pending come back as 0 in the last two cases.
    int rc;
    uint64_t floor, pending;
    // The values stand in the order committed, bseg, bslot, present, retained, gaplo,
    // gaplo_present, gapx, div. The extra counts as present once committed, bseg and bslot are all
    // there; with committed alone it stays zero. gaplo_present tells a written gaplo=0 from a
    // missing one, and retained is true for exactly 1.
    InstallFloorExtra extra;
  } cases[] = {
      {"missing file", nullptr, 0, 0, 0, {}},
      {"short form", "dedup-install-floor v1\nfloor=5 pending=9\n", 1, 5, 9, {}},
      {"floor only", "dedup-install-floor v1\nfloor=5\n", -1, 0, 0, {}},
      {"empty", "", -1, 0, 0, {}},
      {"wrong first line", "dedup-install-floor v2\nfloor=5 pending=9\n", -1, 0, 0, {}},
      {"three fields", "dedup-install-floor v1\nfloor=5 pending=9 committed=11\n", 1, 5, 9, {}},
      {"five fields",
       "dedup-install-floor v1\nfloor=5 pending=9 committed=11 bseg=2 bslot=3\n",
       1,
       5,
       9,
       {11, 2, 3, 1, 0, 0, 0, 0, 0}},
      {"retained 2 is false",
       "dedup-install-floor v1\nfloor=5 pending=9 committed=11 bseg=2 bslot=3 retained=2\n",
       1,
       5,
       9,
       {11, 2, 3, 1, 0, 0, 0, 0, 0}},
      {"seven fields",
       "dedup-install-floor v1\nfloor=5 pending=9 committed=11 bseg=2 bslot=3 retained=1 gaplo=0\n",
       1,
       5,
       9,
       {11, 2, 3, 1, 1, 0, 1, 0, 0}},
      {"full form",
       "dedup-install-floor v1\nfloor=5 pending=9 committed=11 bseg=2 bslot=3 retained=1 gaplo=4 gapx=1 div=1\n",
       1,
       5,
       9,
       {11, 2, 3, 1, 1, 4, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BareEngine b;
    // A null text leaves the file out, while an empty text creates an empty file; the two give 0
    // and -1.
    if (c.text != nullptr) write_file(b.file(DEDUP_INSTALL_FLOOR_FILE), c.text);
    // The outputs start with junk, 77 here and 0x5A bytes in the extra, so the cases that expect
    // zeros prove that the reader clears them even when it fails.
    uint64_t floor = 77, pending = 77;
    InstallFloorExtra extra;
    memset(&extra, 0x5A, sizeof(extra));
    EXPECT_EQ(install_floor_read(b.e(), &floor, &pending, &extra), c.rc);
    EXPECT_EQ(floor, c.floor);
    EXPECT_EQ(pending, c.pending);
    EXPECT_EQ(extra.present, c.extra.present);
    EXPECT_EQ(extra.committed, c.extra.committed);
    EXPECT_EQ(extra.bseg, c.extra.bseg);
    EXPECT_EQ(extra.bslot, c.extra.bslot);
    EXPECT_EQ(extra.retained, c.extra.retained);
    EXPECT_EQ(extra.gaplo, c.extra.gaplo);
    EXPECT_EQ(extra.gaplo_present, c.extra.gaplo_present);
    EXPECT_EQ(extra.gapx, c.extra.gapx);
    EXPECT_EQ(extra.div, c.extra.div);
  }
  // What the writer writes, the reader reads back.
  BareEngine b;
  InstallFloorExtra full = full_extra();
  ASSERT_EQ(install_floor_write(b.e(), 5, 9, &full), 0);
  uint64_t floor = 0, pending = 0;
  InstallFloorExtra back{};
  ASSERT_EQ(install_floor_read(b.e(), &floor, &pending, &back), 1);
  EXPECT_EQ(back.committed, 11u);
  // full_extra had 7 here. The writer stores 1 for any non-zero value, and 1 is the one value the
  // reader takes as true.
  EXPECT_EQ(back.retained, 1u);
  EXPECT_EQ(back.gaplo, 4u);
  // A file that cannot be read is unreadable, not absent.
  BareEngine d;
  // A directory under the marker's name exists but cannot be read as a file. Taking that for "no
  // floor" would drop a floor that may matter, so the answer has to be -1. The extra pointer may
  // be null.
  ASSERT_EQ(mkdir(d.file(DEDUP_INSTALL_FLOOR_FILE).c_str(), 0755), 0);
  EXPECT_EQ(install_floor_read(d.e(), &floor, &pending, nullptr), -1);
}

// Removing a present marker syncs its directory; an absent one succeeds without a sync; any other unlink error,
// or a failed directory sync, fails.
TEST(RecoveryLatchFiles, ClearersSyncTheDirectoryOnlyAfterARemoval) {
  struct Clearer {
    const char* file;
    int (*clear)(LedgerEngine*);
  } clearers[] = {
      {REPLAY_HOLE_FILE, replay_hole_clear},
      {DEDUP_UNCOVERED_MARKER_FILE, dedup_uncovered_clear},
      {DEDUP_REBUILD_MISSING_FILE, dedup_missing_clear},
  };
  // All three clearers must behave alike, so each goes through the same four steps on one engine:
  // absent, present, directory sync refused, unlink refused.
  for (const Clearer& c : clearers) {
    SCOPED_TRACE(c.file);
    BareEngine b;
    {
      SyncWatch watch;
      EXPECT_EQ(c.clear(b.e()), 0) << "absent";
      // Nothing was removed, so there is no directory change to make durable.
      EXPECT_EQ(g_dir_syncs.load(), 0);
    }
    write_file(b.file(c.file), "x\n");
    {
      SyncWatch watch;
      EXPECT_EQ(c.clear(b.e()), 0);
      EXPECT_EQ(g_dir_syncs.load(), 1);
    }
    EXPECT_FALSE(exists(b.file(c.file)));
    write_file(b.file(c.file), "x\n");
    {
      // The unlink itself succeeds here and the directory sync then fails. That is why the name is
      // free again for the mkdir below, although the clearer returned -1.
      SyncWatch watch(false, /*veto_dirs=*/true);
      errno = 0;
      EXPECT_EQ(c.clear(b.e()), -1) << "a removal that may not survive a power loss is not reported done";
      EXPECT_EQ(errno, EIO);
    }
    ASSERT_EQ(mkdir(b.file(c.file).c_str(), 0755), 0);
    write_file(b.file(c.file) + "/inside", "x");
    // Unlike a missing file, an entry that cannot be unlinked is an error, and it must still be
    // there afterwards.
    EXPECT_EQ(c.clear(b.e()), -1) << "unlink of a directory";
    EXPECT_TRUE(exists(b.file(c.file)));
  }
}

// The lowest hole wins in memory and on disk, whatever the order of the calls; seq 0 is refused.
TEST(RecoveryLatch, ReplayHoleKeepsTheLowestSeq) {
  for (std::vector<uint64_t> order : {std::vector<uint64_t>{10, 5}, std::vector<uint64_t>{5, 10}}) {
    SCOPED_TRACE(std::to_string(order[0]) + " then " + std::to_string(order[1]));
    BareEngine b;
    // Coverage starts as good, so the 0 expected below shows that the latch lowered it.
    b.e()->latches.dedup_coverage_ok.store(1);
    LogCapture logs;
    // The call with the higher seq also returns 0: not replacing a lower hole is no failure.
    for (uint64_t seq : order)
      EXPECT_EQ(engine_replay_hole_latch(b.e(), seq, int(ERR_NOT_FOUND)), 0);
    EXPECT_EQ(b.e()->latches.replay_hole_seq.load(), 5u);
    EXPECT_EQ(b.e()->latches.dedup_coverage_ok.load(), 0u);
    // The status in the file is the numeric value of ERR_NOT_FOUND. Both calls pass the same
    // status, so either order ends in the same text.
    EXPECT_EQ(read_file(b.file(REPLAY_HOLE_FILE)), "replay-hole v1\nseq=5 status=9\n");
    std::vector<LogCapture::Line> lines = logs.of("replay_hole_latched");
    // Each call logs, even the one that changes nothing.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, LOG_LEVEL_ERROR);
    EXPECT_NE(
        lines[0].message.find("was NOT applied during replay (" + std::string(ledger_status_str(ERR_NOT_FOUND)) + ")"),
        std::string::npos)
        << lines[0].message;
    // In both orders the second line names seq 5. After 5 and then 10 it must still name the hole
    // that is in force, not the seq just passed in.
    EXPECT_NE(lines[1].message.find("an install covering seq 5 clears this. Metric: replay_hole_seq\n"),
              std::string::npos)
        << lines[1].message;
  }
  BareEngine b;
  // Seq 0 in the latch means that there is no hole, so it can never be latched as one. Neither
  // memory nor disk may change.
  EXPECT_EQ(engine_replay_hole_latch(b.e(), 0, 9), -1);
  EXPECT_EQ(b.e()->latches.replay_hole_seq.load(), 0u);
  EXPECT_FALSE(exists(b.file(REPLAY_HOLE_FILE)));
  EXPECT_EQ(engine_replay_hole_latch(nullptr, 4, 9), -1);
}

// A latch whose file could not be written stays up for this run, and its line says so.
TEST(RecoveryLatch, UnwrittenFlagsStayUpAndSaySo) {
  BareEngine b;
  LogCapture logs;
  // File syncs fail until the end of the test, so each latch below changes memory and returns -1
  // because its marker could not be written.
  SyncWatch watch(/*veto_files=*/true);
  EXPECT_EQ(engine_replay_hole_latch(b.e(), 12, 9), -1);
  // Memory is raised regardless of the write. If it were skipped, the node would go on as if
  // nothing had been found, just when the disk cannot record the problem.
  EXPECT_EQ(b.e()->latches.replay_hole_seq.load(), 12u);
  EXPECT_EQ(engine_dedup_rebuild_missing_latch(b.e(), 2, 30, "the test rebuild"), -1);
  EXPECT_EQ(b.e()->latches.dedup_missing_latched.load(), 1);
  EXPECT_EQ(engine_dedup_latch_uncovered(b.e(), 40), -1);
  EXPECT_EQ(b.e()->latches.dedup_uncovered.load(), 1u);
  EXPECT_EQ(b.e()->latches.dedup_uncovered_label.load(), 40u);
  for (const char* event : {"replay_hole_latched", "dedup_rebuild_missing_latched"}) {
    std::vector<LogCapture::Line> lines = logs.of(event);
    ASSERT_EQ(lines.size(), 1u) << event;
    // The line gives the reason as the text of the errno from the failed write, here EIO.
    EXPECT_NE(
        lines[0].message.find("; WARNING: the durable flag could not be written: " + std::string(strerror(EIO)) + "\n"),
        std::string::npos)
        << lines[0].message;
  }
  EXPECT_FALSE(exists(b.file(REPLAY_HOLE_FILE)));
  EXPECT_FALSE(exists(b.file(DEDUP_UNCOVERED_MARKER_FILE)));
}

TEST(RecoveryLatch, UncoveredLatchesWriteANonCoveringMarker) {
  BareEngine b;
  RecoveryLatchState& l = b.e()->latches;
  l.dedup_coverage_ok.store(1);
  // The covering flag starts at 1 because a fresh uncovered latch has to take it down;
  // engine_dedup_uncovered_tick would otherwise be free to clear the marker.
  l.dedup_uncovered_covering.store(1);
  EXPECT_EQ(engine_dedup_latch_uncovered(b.e(), 33), 0);
  EXPECT_EQ(read_file(b.file(DEDUP_UNCOVERED_MARKER_FILE)),
            "dedup-uncovered v2\nlabel=33 covering=0 bound=0 mclock=0\n");
  EXPECT_EQ(l.dedup_uncovered.load(), 1u);
  // The marker counts as valid because the latch has just written it in the expected form. Being
  // valid but not covering is what keeps the tick from removing it.
  EXPECT_EQ(l.dedup_uncovered_marker_valid.load(), 1u);
  EXPECT_EQ(l.dedup_uncovered_covering.load(), 0u);
  EXPECT_EQ(l.dedup_uncovered_label.load(), 33u);
  EXPECT_EQ(l.dedup_coverage_ok.load(), 0u);
  EXPECT_EQ(engine_dedup_latch_uncovered(nullptr, 1), -1);
}

// The unusable deadline section: recorded durably and latched, or refused with the errno kept and the fields left.
TEST(RecoveryLatch, BadDeadlineSectionMarksUncoveredOrRefuses) {
  {
    BareEngine b;
    LogCapture logs;
    b.e()->latches.dedup_coverage_ok.store(1);
    // On success the disk and the fields agree: label 21 in the marker and in the latch, with
    // coverage down. The log line is a warning, since recovery can go on.
    EXPECT_EQ(recovery_mark_uncovered_bad_dexp(b.e(), 21), 0);
    EXPECT_EQ(read_file(b.file(DEDUP_UNCOVERED_MARKER_FILE)),
              "dedup-uncovered v2\nlabel=21 covering=0 bound=0 mclock=0\n");
    EXPECT_EQ(b.e()->latches.dedup_uncovered.load(), 1u);
    EXPECT_EQ(b.e()->latches.dedup_uncovered_label.load(), 21u);
    EXPECT_EQ(b.e()->latches.dedup_coverage_ok.load(), 0u);
    ASSERT_EQ(logs.of("recovery_dedup_deadlines_bad").size(), 1u);
    EXPECT_EQ(logs.of("recovery_dedup_deadlines_bad")[0].level, LOG_LEVEL_WARN);
  }
  BareEngine b;
  LogCapture logs;
  b.e()->latches.dedup_coverage_ok.store(1);
  // The second half repeats the call with file syncs failing, so the marker cannot be made
  // durable.
  SyncWatch watch(/*veto_files=*/true);
  EXPECT_EQ(recovery_mark_uncovered_bad_dexp(b.e(), 21), -1);
  // The cause is read through its own accessor, so the caller does not depend on errno surviving
  // whatever ran after the failed write.
  EXPECT_EQ(recovery_mark_uncovered_errno(), EIO);
  EXPECT_EQ(b.e()->latches.dedup_uncovered.load(), 0u) << "the fields are left as they were";
  EXPECT_EQ(b.e()->latches.dedup_uncovered_label.load(), 0u);
  EXPECT_EQ(b.e()->latches.dedup_coverage_ok.load(), 0u) << "coverage is lowered first";
  std::vector<LogCapture::Line> lines = logs.of("recovery_dedup_deadlines_bad_mark_failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].message.find("(seq=21)"), std::string::npos);
  EXPECT_NE(lines[0].message.find(strerror(EIO)), std::string::npos);
}

TEST(RecoveryLatch, MissingIdentitiesLatchNamesCountCauseAndWhatIsRefused) {
  struct Case {
    const char* what;
    uint64_t missing;
    int cause_full;
    // The peer count selects the wording of what is refused: with none the node refuses every
    // write, with peers it refuses promotion and gives up leadership.
    uint32_t peers;
    uint64_t lowest_before;
    // A count of 0 is raised to 1, since a latch about nothing missing would make no sense. A
    // lowest seq of 0 means unknown and becomes 1, while a known one, 9 in the last case, is kept.
    uint64_t want_count, want_lowest;
    const char* want_text;
  } cases[] = {
      {"one, solo", 1, 0, 0, 0, 1, 1,
       "[recovery] the test rebuild could not re-create 1 idempotency entry through seq=30 (partition_insert "
       "failed; per-slab cap 64, idem_slab_max_slots=64, 0 = derived from max_transfers). The node serves READS but "
       "refuses every write: a retry"},
      {"zero counts one", 0, 0, 0, 0, 1, 1, "could not re-create 1 idempotency entry through"},
      {"several, full, clustered", 5, 1, 2, 9, 5, 9,
       "could not re-create 5 idempotency entries through seq=30 (insert_full: a partition slab is at its capacity "
       "cap; per-slab cap 64, idem_slab_max_slots=64, 0 = derived from max_transfers). The node serves READS but "
       "refuses promotion, and hands leadership off if it leads: a retry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BareEngine b;
    LogCapture logs;
    RecoveryLatchState& l = b.e()->latches;
    b.e()->config.idem_slab_max_slots = 64;
    b.e()->config.peer_count = c.peers;
    // Selects the cause in the message: 0 gives the general insert failure, 1 the full partition
    // slab.
    l.dedup_missing_cause_full.store(c.cause_full);
    l.dedup_missing_lowest.store(c.lowest_before);
    // Leftovers of an earlier flag that was cleared and whose file was waiting to be removed. The
    // new latch must cancel both, or that pending removal could later delete the marker it has
    // just written.
    l.dedup_missing_cleared_through.store(44);
    l.dedup_missing_removal_armed.store(1);
    l.dedup_coverage_ok.store(1);
    EXPECT_EQ(engine_dedup_rebuild_missing_latch(b.e(), c.missing, 30, "the test rebuild"), 0);
    EXPECT_EQ(l.dedup_missing_latched.load(), 1);
    EXPECT_EQ(l.dedup_missing_count.load(), c.want_count);
    EXPECT_EQ(l.dedup_missing_lowest.load(), c.want_lowest);
    EXPECT_EQ(l.dedup_missing_cleared_through.load(), 0u);
    EXPECT_EQ(l.dedup_missing_removal_armed.load(), 0);
    EXPECT_EQ(l.dedup_coverage_ok.load(), 0u);
    // The file must carry the corrected count and lowest seq, not the raw arguments.
    EXPECT_EQ(read_file(b.file(DEDUP_REBUILD_MISSING_FILE)),
              "dedup-rebuild-missing v2\nmissing=" + std::to_string(c.want_count) +
                  " through=30 lowest=" + std::to_string(c.want_lowest) + "\n");
    std::vector<LogCapture::Line> lines = logs.of("dedup_rebuild_missing_latched");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].message.find(c.want_text), std::string::npos) << lines[0].message;
    EXPECT_NE(lines[0].message.find("Metric: dedup_rebuild_missing\n"), std::string::npos) << lines[0].message;
  }
  EXPECT_EQ(engine_dedup_rebuild_missing_latch(nullptr, 1, 1, "x"), -1);
}

TEST(RecoveryLatch, CoverageIsMarkedOkOnlyWithoutHoleOrMissingIdentities) {
  struct Case {
    int missing;
    uint64_t hole;
    uint8_t want;
  } cases[] = {{0, 0, 1}, {1, 0, 0}, {0, 7, 0}, {1, 7, 0}};
  // The whole truth table: coverage becomes good only with both the missing latch and the hole
  // down. Either one alone blocks it.
  for (const Case& c : cases) {
    BareEngine b;
    b.e()->latches.dedup_missing_latched.store(c.missing);
    b.e()->latches.replay_hole_seq.store(c.hole);
    engine_dedup_coverage_mark_ok(b.e());
    EXPECT_EQ(b.e()->latches.dedup_coverage_ok.load(), c.want) << c.missing << " " << c.hole;
  }
  // A null engine must be accepted without a crash; there is no result to check.
  engine_dedup_coverage_mark_ok(nullptr);
}

// The tick clears only a valid covering marker that no install holds, and only once its file is gone.
TEST(RecoveryLatch, TickClearsOnlyAFreeCoveringMarker) {
  struct Case {
    const char* what;
    // Each row that must not clear differs from the first in one value, so one condition at a time
    // is shown to stop the tick.
    uint8_t valid, covering, hold, halted;
    int missing;
    bool veto_dir_sync;
    bool cleared;
    uint8_t want_ok;
  } cases[] = {
      {"covering", 1, 1, 0, 0, 0, false, true, 1},
      {"covering, identities missing", 1, 1, 0, 0, 1, false, true, 0},
      {"non-covering", 1, 0, 0, 0, 0, false, false, 0},
      {"malformed", 0, 1, 0, 0, 0, false, false, 0},
      {"held by an install", 1, 1, 1, 0, 0, false, false, 0},
      {"halted", 1, 1, 0, 1, 0, false, false, 0},
      {"removal not durable", 1, 1, 0, 0, 0, true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BareEngine b;
    LogCapture logs;
    RecoveryLatchState& l = b.e()->latches;
    // The file says covering=1 in every row, even where the field says otherwise. The tick must
    // therefore go by the latch fields in memory.
    write_file(b.file(DEDUP_UNCOVERED_MARKER_FILE), "dedup-uncovered v2\nlabel=6 covering=1 bound=0 mclock=0\n");
    l.dedup_uncovered.store(1);
    l.dedup_uncovered_marker_valid.store(c.valid);
    l.dedup_uncovered_covering.store(c.covering);
    l.dedup_uncovered_label.store(6);
    l.dedup_uncovered_install_hold.store(c.hold);
    l.dedup_missing_latched.store(c.missing);
    b.e()->halted.store(c.halted);
    {
      // With directory syncs failing, the removal is not durable and the latch must stay up.
      // Otherwise the marker could return after a power loss while the node had already reported
      // coverage as good.
      SyncWatch watch(false, c.veto_dir_sync);
      engine_dedup_uncovered_tick(b.e());
    }
    EXPECT_EQ(l.dedup_uncovered.load(), c.cleared ? 0u : 1u);
    EXPECT_EQ(l.dedup_uncovered_label.load(), c.cleared ? 0u : 6u);
    // Clearing the marker is not enough for good coverage: in the row with missing identities the
    // marker goes, yet this stays 0.
    EXPECT_EQ(l.dedup_coverage_ok.load(), c.want_ok);
    EXPECT_EQ(logs.of("dedup_uncovered_expired").size(), c.cleared ? 1u : 0u);
    // In the vetoed row the file may already be unlinked when the sync fails, so its presence is
    // not checked there.
    if (!c.veto_dir_sync) {
      EXPECT_EQ(exists(b.file(DEDUP_UNCOVERED_MARKER_FILE)), !c.cleared);
    }
  }
}

// A snapshot install clears what it covers; a snapshot carrying its own hole latches the node instead.
TEST(RecoveryLatch, InstallClearsWhatItCoversAndInheritsTheSnapshotsHole) {
  struct Case {
    const char* what;
    // An install covers what lies at or below its seq. At 10 it clears a hole at 5 and a missing
    // seq of 10, but not a hole at 15 or a missing seq of 11. A snapshot's own hole counts by the
    // same rule: 8 is inherited, 12 is ignored.
    uint64_t install_seq, snapshot_hole;
    uint64_t hole;  // latched before
    int missing;    // latched before, with lowest
    uint64_t lowest, cleared_through;
    // When a snapshot hole of 8 meets a latched one at 5, the result is 5: the old hole is not
    // cleared first, and the lowest seq wins.
    uint64_t want_hole;
    int want_missing;
    uint64_t want_cleared_through;
    bool want_hole_file, want_missing_file;
    const char* want_event;
  } cases[] = {
      {"nothing at seq 0", 0, 0, 5, 1, 5, 0, 5, 1, 0, true, true, nullptr},
      {"hole covered", 10, 0, 5, 0, 0, 0, 0, 0, 0, false, false, "replay_hole_cleared"},
      {"hole above", 10, 0, 15, 0, 0, 0, 15, 0, 0, true, false, nullptr},
      {"hole inherited", 10, 8, 0, 0, 0, 0, 8, 0, 0, true, false, "replay_hole_inherited"},
      {"inherited over a covered hole", 10, 8, 5, 0, 0, 0, 5, 0, 0, true, false, "replay_hole_inherited"},
      {"snapshot hole above it is not its own", 10, 12, 5, 0, 0, 0, 0, 0, 0, false, false, "replay_hole_cleared"},
      {"missing covered", 10, 0, 0, 1, 10, 0, 0, 0, 0, false, false, "dedup_rebuild_missing_cleared"},
      {"missing above", 10, 0, 0, 1, 11, 0, 0, 1, 0, false, true, nullptr},
      {"cleared flag removed", 10, 0, 0, 0, 0, 9, 0, 0, 0, false, false, nullptr},
      {"cleared flag waits", 10, 0, 0, 0, 0, 11, 0, 0, 11, false, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BareEngine b;
    LogCapture logs;
    RecoveryLatchState& l = b.e()->latches;
    if (c.hole != 0) {
      // Set up through the real latch call, so that the marker file exists as well as the field.
      ASSERT_EQ(engine_replay_hole_latch(b.e(), c.hole, 9), 0);
    }
    if (c.missing != 0) {
      // Must be stored before the latch call, which keeps a known lowest seq but would turn 0 into
      // 1.
      l.dedup_missing_lowest.store(c.lowest);
      ASSERT_EQ(engine_dedup_rebuild_missing_latch(b.e(), 1, 20, "x"), 0);
    }
    if (c.cleared_through != 0) {
      // Builds the state between two steps: the latch is down already, but the file remains until
      // an install reaches cleared_through. An install at 10 removes it for 9 and leaves it for
      // 11.
      ASSERT_EQ(dedup_missing_write(b.e(), 1, 20, 3), 0);
      l.dedup_missing_cleared_through.store(c.cleared_through);
      l.dedup_missing_removal_armed.store(1);
    }
    engine_install_clears_latches(b.e(), c.install_seq, c.snapshot_hole);
    EXPECT_EQ(l.replay_hole_seq.load(), c.want_hole);
    EXPECT_EQ(l.dedup_missing_latched.load(), c.want_missing);
    // The lowest seq goes back to 0 together with the latch; a leftover would be taken as known by
    // the next latch.
    EXPECT_EQ(l.dedup_missing_lowest.load(), c.want_missing != 0 ? c.lowest : 0u);
    EXPECT_EQ(l.dedup_missing_cleared_through.load(), c.want_cleared_through);
    if (c.cleared_through != 0) {
      // The install disarms the removal in both rows, including the one where the file has to
      // stay.
      EXPECT_EQ(l.dedup_missing_removal_armed.load(), 0);
    }
    EXPECT_EQ(exists(b.file(REPLAY_HOLE_FILE)), c.want_hole_file);
    EXPECT_EQ(exists(b.file(DEDUP_REBUILD_MISSING_FILE)), c.want_missing_file);
    if (c.want_event != nullptr) {
      EXPECT_EQ(logs.of(c.want_event).size(), 1u);
    }
    // An inherited hole is written with status 16, while the local one was latched with 9. Seeing
    // 16 where the seq stays 5 proves that the marker was rewritten by the install.
    if (c.snapshot_hole != 0 && c.snapshot_hole <= c.install_seq) {
      EXPECT_EQ(read_file(b.file(REPLAY_HOLE_FILE)),
                "replay-hole v1\nseq=" + std::to_string(c.want_hole) + " status=16\n");
    }
  }
}

TEST(RecoveryLatch, InstallClearsControlAccountDivergenceInTheMetaDirectory) {
  BareEngine b;
  TempDir meta("apply-meta");
  // The flag lives in meta_dir when one is set, so both the restore and the clearing have to look
  // there and not in data_dir.
  snprintf(b.e()->config.meta_dir, sizeof(b.e()->config.meta_dir), "%s", meta.path.c_str());
  std::string flag = meta.file(CONTROL_ACCOUNT_DIVERGED_FILE);
  write_file(flag, "diverged\n");
  LogCapture logs;
  // The file is there but the latch is still down, and the clearing goes by the latch. The restore
  // below raises it from the file, as a start would.
  install_clear_control_diverged(b.e(), 40);
  EXPECT_TRUE(exists(flag)) << "nothing is done while the latch is down";
  recovery_restore_control_diverged(b.e());
  EXPECT_EQ(b.e()->latches.control_account_diverged.load(), 1u);
  {
    SyncWatch watch;
    install_clear_control_diverged(b.e(), 40);
    // The removal is made durable by syncing the directory that held the flag.
    EXPECT_EQ(g_dir_syncs.load(), 1);
  }
  EXPECT_FALSE(exists(flag));
  EXPECT_EQ(b.e()->latches.control_account_diverged.load(), 0u);
  std::vector<LogCapture::Line> lines = logs.of("control_account_diverged_cleared");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message,
            "[metadata] snapshot install at 40 replaced this node's accounts and ledger registry with the cluster's: "
            "control_account.diverged cleared; it may lead again and reports ready\n");
  // An unlink that fails for another reason leaves the latch up.
  ASSERT_EQ(mkdir(flag.c_str(), 0755), 0);
  // A directory with something in it cannot be unlinked, so the clearing has to fail.
  write_file(flag + "/inside", "x");
  // The restore needs to find no more than an entry with the flag's name, so the directory raises
  // the latch again.
  recovery_restore_control_diverged(b.e());
  install_clear_control_diverged(b.e(), 41);
  // The latch must not come down while the flag is still on disk, or the next restore would bring
  // back a divergence already reported as cleared.
  EXPECT_EQ(b.e()->latches.control_account_diverged.load(), 1u);
}

}  // namespace
