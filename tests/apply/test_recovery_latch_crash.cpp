// Marker writes killed for real: a forked child writes (or replaces) each marker and is SIGKILLed by the sync
// observer just before or after the temporary's fsync or the directory's fsync; the parent then drops what a
// power loss would drop and checks the marker is the old one or the new one, whole, and restores as such.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <string>

#include "engine/ledger_recovery_latch.h"
#include "support/apply_test_support.h"
#include "wal/wal_durability_check.h"

namespace {

using applytest::BareEngine;
using applytest::exists;
using applytest::g_kill_directory;
using applytest::g_kill_phase;
using applytest::kill_at_sync;
using applytest::KILL_POINTS;
using applytest::KillPoint;
using applytest::read_file;

// Generation 1 is the marker already on disk in a replace, generation 2 the one being written; their texts differ
// in length, so a torn mix of the two shows.
struct Writer {
  const char* file;
  int (*write)(LedgerEngine* e, int gen);
  std::string (*text)(int gen);
};
const Writer WRITERS[] = {
    {REPLAY_HOLE_FILE, [](LedgerEngine* e, int gen) { return replay_hole_write(e, gen == 1 ? 9 : 123456, 9); },
     [](int gen) { return std::string("replay-hole v1\nseq=") + (gen == 1 ? "9" : "123456") + " status=9\n"; }},
    {DEDUP_UNCOVERED_MARKER_FILE,
     [](LedgerEngine* e, int gen) {
       std::string t = std::string("dedup-uncovered v2\nlabel=") + (gen == 1 ? "4" : "98765") +
                       " covering=" + (gen == 1 ? "1" : "0") + " bound=0 mclock=0\n";
       return dedup_uncovered_write_raw(e, t.c_str(), int(t.size()));
     },
     [](int gen) {
       return std::string("dedup-uncovered v2\nlabel=") + (gen == 1 ? "4" : "98765") +
              " covering=" + (gen == 1 ? "1" : "0") + " bound=0 mclock=0\n";
     }},
    {DEDUP_REBUILD_MISSING_FILE,
     [](LedgerEngine* e, int gen) {
       return gen == 1 ? dedup_missing_write(e, 1, 5, 3) : dedup_missing_write(e, 20, 500, 77);
     },
     [](int gen) {
       return std::string(gen == 1 ? "dedup-rebuild-missing v2\nmissing=1 through=5 lowest=3\n"
                                   : "dedup-rebuild-missing v2\nmissing=20 through=500 lowest=77\n");
     }},
    {DEDUP_INSTALL_FLOOR_FILE,
     [](LedgerEngine* e, int gen) {
       InstallFloorExtra x{};
       x.present = 1;
       x.committed = 600;
       return gen == 1 ? install_floor_write(e, 5, 0, nullptr) : install_floor_write(e, 500, 600, &x);
     },
     [](int gen) {
       return std::string(gen == 1 ? "dedup-install-floor v1\nfloor=5 pending=0\n"
                                   : "dedup-install-floor v1\nfloor=500 pending=600 committed=600 bseg=0 bslot=0 "
                                     "retained=0 gaplo=0 gapx=0 div=0\n");
     }},
};

// The latch a restore takes from the marker on disk, as one comparable number.
uint64_t restored_value(const char* file, const std::string& dir) {
  BareEngine b;
  snprintf(b.e()->config.data_dir, sizeof(b.e()->config.data_dir), "%s", dir.c_str());
  recovery_restore_latches(b.e());
  const RecoveryLatchState& l = b.e()->latches;
  if (strcmp(file, REPLAY_HOLE_FILE) == 0) return l.replay_hole_seq.load();
  if (strcmp(file, DEDUP_UNCOVERED_MARKER_FILE) == 0)
    return l.dedup_uncovered.load() ? l.dedup_uncovered_label.load() : 0;
  if (strcmp(file, DEDUP_REBUILD_MISSING_FILE) == 0) return l.dedup_missing_lowest.load();
  uint64_t floor = 0, pending = 0;
  EXPECT_NE(install_floor_read(b.e(), &floor, &pending, nullptr), -1) << "never unreadable";
  return floor;
}

TEST(RecoveryLatchCrash, KilledAtAnySyncLeavesTheOldOrTheNewMarkerWhole) {
  const uint64_t RESTORED[4][3] = {{0, 9, 123456}, {0, 4, 98765}, {0, 3, 77}, {0, 5, 500}};  // none, old, new
  for (size_t w = 0; w < sizeof(WRITERS) / sizeof(WRITERS[0]); w++) {
    const Writer& writer = WRITERS[w];
    for (bool replace : {false, true}) {
      for (const KillPoint& kp : KILL_POINTS) {
        SCOPED_TRACE(std::string(writer.file) + (replace ? ", replacing, " : ", fresh, ") + kp.what);
        BareEngine b;
        std::string path = b.file(writer.file);
        if (replace) {
          ASSERT_EQ(writer.write(b.e(), 1), 0);
        }
        waltest::PowerLoss loss(b.dir.path);
        g_kill_directory = kp.directory ? 1 : 0;
        g_kill_phase = kp.phase;
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
          loss.arm_child();
          waltest::set_sync_hook(kill_at_sync);
          writer.write(b.e(), 2);
          _exit(3);  // the observer should have killed the write
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
        loss.apply();
        std::string old_text = replace ? writer.text(1) : std::string();
        std::string new_text = writer.text(2);
        std::string now = exists(path) ? read_file(path) : std::string();
        // Once the directory sync began, the rename had happened; before it, the name still held the old marker.
        EXPECT_EQ(now, kp.directory ? new_text : old_text);
        EXPECT_EQ(exists(path), kp.directory || replace) << "no partial final file appears";
        uint64_t want = RESTORED[w][kp.directory ? 2 : (replace ? 1 : 0)];
        EXPECT_EQ(restored_value(writer.file, b.dir.path), want);
      }
    }
  }
}

// A removal killed before its directory sync is already gone from the name; a power loss could bring the marker
// back, which latches again: the safe side.
TEST(RecoveryLatchCrash, KilledClearLeavesTheMarkerGoneOrWhole) {
  for (bool before : {true, false}) {
    SCOPED_TRACE(before ? "before the directory fsync" : "after the directory fsync");
    BareEngine b;
    ASSERT_EQ(replay_hole_write(b.e(), 31, 9), 0);
    g_kill_directory = 1;
    g_kill_phase = before ? LEDGER_SYNC_PHASE_BEFORE : LEDGER_SYNC_PHASE_AFTER;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      g_ledger_sync_observer = kill_at_sync;
      replay_hole_clear(b.e());
      _exit(3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    EXPECT_FALSE(exists(b.file(REPLAY_HOLE_FILE)));
  }
}

}  // namespace
