// History purge: the physical purge from the front, both manifest copies, boot reconciliation, the history
// floor, and a process killed between the purge decision and the deletion of the files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <thread>

#include "foundation/ledger_durable.h"
#include "segment_test_support.h"

namespace {

// Purges sealed segments from the front of a directory and checks what remains in memory, on disk
// and in the two manifest copies. The primary copy lies inside the segment directory and the
// marker beside it; the scan at open compares them, finishes deletions that were already decided,
// and flags the floor as unknown when they conflict. Tests either run a real purge or plant
// manifests first and then open. A logical history floor travels in the same manifest and is
// reconciled against the log's end after the scan. The last test kills a child process at chosen
// syncs and reopens what it left.
class Purge : public ::testing::Test {
 protected:
  void SetUp() override {
    ledger_log_configure(LOG_LEVEL_WARN, LOG_FORMAT_PLAIN);
    ledger_log_throttle_set_window_ns(0);
    captured_events().clear();
    ledger_log_set_capture(capture_event);
  }
  void TearDown() override {
    ledger_log_set_capture(nullptr);
    ledger_log_configure(LOG_LEVEL_INFO, LOG_FORMAT_PLAIN);
    // The hooks are process-wide, so one left set would run inside the next test.
    g_segment_purge_fault_hook = nullptr;
    g_ledger_sync_observer = nullptr;
  }
  std::string primary() const { return scratch.seg() + "/history_purge.dat"; }
  std::string marker() const { return scratch.path + "/history_purge.marker"; }
  // The marker path is set between init and scan because the scan already compares both manifest
  // copies. Rolling at slot 4 leaves slots 1 to 3 for records, slot 0 being the header.
  int open_dir(OpenDir& d, uint32_t max_segments = 64) {
    if (d.init(scratch.seg(), max_segments, 2, 4) != 0) return -1;  // three records per segment
    segment_dir_set_purge_marker(d.get(), marker().c_str());
    return d.scan();
  }
  // Segments 1..5 sealed with three records each; segment 6 with one, sealed by the close.
  void populate() {
    OpenDir d;
    ASSERT_EQ(open_dir(d), 0);
    // Sequence s doubles as the record's tag. With three records a segment, 1 to 15 fill segments
    // 1 to 5 and 16 goes to segment 6; segment 3 thus ends at 9 and segment 4 starts at 10,
    // numbers the tests below rely on.
    for (uint64_t s = 1; s <= 16; s++) {
      TxnSegmentRecord r = make_record(s, 0, s);
      ASSERT_EQ(segment_write_txn_batch(d.get(), &r, 1, nullptr, nullptr), 0);
    }
    ASSERT_EQ(d->table[d->active_index.load()].segment_id, 6u);
    ASSERT_EQ(d->table[d->active_index.load()].count.load(), 1u);
    // The close seals segment 6 as well, so the next open appends to segment 7.
    ASSERT_EQ(segment_dir_close(d.get()), 0);
  }
  ScratchDir scratch;
};

// The manifest fields the tests compare, decoded from disk. When present is false the other fields
// keep their zeros and say nothing about the file.
struct Manifest {
  bool present = false;
  uint32_t version = 0;
  uint64_t purged_below = 0, through = 0, segments = 0, floor = 0, floor_position = 0, bytes = 0;
};

// Little-endian: the loop starts at the highest byte, p[7], and shifts it up as the lower ones
// follow.
uint64_t get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}

// Decodes by fixed offsets rather than through the program's own decoder, so a field that moved in
// the encoding shows up here. A missing, short, wrongly marked or damaged file all come back as
// not present.
Manifest read_manifest(const std::string& path) {
  Manifest m;
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return m;
  uint8_t b[128];
  ssize_t got = pread(fd, b, 128, 0);
  close(fd);
  // The last four of the 128 bytes hold the CRC of the first 124.
  if (got != 128 || get32(b) != HISTORY_PURGE_MAGIC || wal_crc32(b, 124) != get32(b + 124)) return m;
  m.present = true;
  m.version = get32(b + 4);
  m.purged_below = get64(b + 8);
  m.through = get64(b + 16);
  m.segments = get64(b + 24);
  m.floor = get64(b + 40);
  m.floor_position = get64(b + 48);
  m.bytes = get64(b + 72);
  return m;
}

// Plants a manifest as if an earlier run had left it. It goes through the program's encoder, so a
// test can vary the version or the bounds without building the bytes by hand. Fields that are not
// passed stay zero.
void write_manifest(const std::string& path, uint32_t version, uint64_t purged_below, uint64_t through,
                    uint64_t floor = 0, uint64_t floor_position = 0, uint64_t bytes = 0) {
  HistoryPurgeManifest m{};
  m.version = version;
  m.purged_below = purged_below;
  m.purged_through = through;
  // Ids start at 1, so a bound of 9 stands for 8 purged segments; 0 means no purge yet and must
  // not wrap around.
  m.segments_purged = purged_below ? purged_below - 1 : 0;
  m.floor = floor;
  m.floor_position = floor_position;
  m.bytes_purged = bytes;
  uint8_t buf[128];
  history_purge_manifest_encode(&m, buf);
  int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  if (fd < 0 || write(fd, buf, 128) != 128) abort();
  close(fd);
}

// The context points to the highest id to accept. The first refusal ends the purge, since segments
// go only from the front.
int accept_up_to(void* context, const SegmentPurgeCandidate* c) {
  return c->segment_id <= *static_cast<uint64_t*>(context) ? 1 : 0;
}

// Globals, because the fault hook receives nothing but a step number.
std::string g_primary_path;
bool g_checked_before_delete = false;
void check_manifest_before_delete(int step) {
  if (step != 1) return;
  // The decision is durable while every file is still on disk.
  Manifest m = read_manifest(g_primary_path);
  // The 4 belongs to the one test that installs this hook, which accepts segments up to 3.
  g_checked_before_delete = m.present && m.purged_below == 4;
}

TEST_F(Purge, RemovesAcceptedSealedSegmentsFromTheFront) {
  populate();
  OpenDir d;
  ASSERT_EQ(open_dir(d), 0);
  uint64_t upto = 3;
  g_primary_path = primary();
  g_checked_before_delete = false;
  g_segment_purge_fault_hook = check_manifest_before_delete;
  SegmentPurgeResult res;
  ASSERT_EQ(segment_purge_prefix(d.get(), 16, accept_up_to, &upto, &res), 0);
  EXPECT_TRUE(g_checked_before_delete);
  EXPECT_EQ(res.purged, 3u);
  EXPECT_EQ(res.offered, 4u) << "segment 4 was offered and refused";
  EXPECT_EQ(res.purged_below, 4u);
  // Three segments of three records: the last sequence purged is 9.
  EXPECT_EQ(res.purged_through, 9u);
  // A sealed file is cut to its used slots: one header and three records of 384 bytes make 1536,
  // and three such files 4608.
  EXPECT_EQ(res.bytes_freed, 3u * 4 * 384);
  for (uint64_t id = 1; id <= 3; id++) EXPECT_EQ(file_size(scratch.file(id)), -1) << id;
  EXPECT_EQ(file_size(scratch.file(4)), 4 * 384);
  Manifest p = read_manifest(primary()), c = read_manifest(marker());
  ASSERT_TRUE(p.present);
  ASSERT_TRUE(c.present);
  EXPECT_EQ(p.version, 3u);
  EXPECT_EQ(p.purged_below, 4u);
  EXPECT_EQ(p.through, 9u);
  EXPECT_EQ(p.segments, 3u);
  EXPECT_EQ(p.bytes, 3u * 4 * 384);
  EXPECT_EQ(c.purged_below, 4u);
  TxnSegmentRecord out;
  // Id 2 lies below purged_below, so the read reports it as purged, while segment 4 still reads
  // normally.
  EXPECT_EQ(segment_read_record(d.get(), 2, 1, &out), SEGMENT_READ_PURGED);
  EXPECT_EQ(segment_read_record(d.get(), 4, 1, &out), 0);
  // Segment 7 stood at index 6 after the open and stands at index 3 once three entries are gone.
  EXPECT_EQ(d->table[d->active_index.load()].segment_id, 7u) << "the active index followed the shift";
  TxnSegmentRecord r = make_record(17, 0, 17);
  uint64_t id = 0;
  uint32_t slot = 0;
  ASSERT_EQ(segment_write_txn_batch(d.get(), &r, 1, &id, &slot), 0);
  EXPECT_EQ(id, 7u);
  EXPECT_EQ(slot, 1u);
  // A second purge never passes the active segment.
  upto = 100;
  ASSERT_EQ(segment_purge_prefix(d.get(), 16, accept_up_to, &upto, &res), 0);
  // Segments 4, 5 and 6 go; 7 stays although the callback would accept it, because it is the
  // append target.
  EXPECT_EQ(res.purged, 3u);
  EXPECT_EQ(res.purged_below, 7u);
  EXPECT_EQ(d->table[0].segment_id, 7u);
  EXPECT_EQ(d->active_index.load(), 0u);
}

TEST_F(Purge, RefusalOrLimitWritesNothing) {
  populate();
  OpenDir d;
  ASSERT_EQ(open_dir(d), 0);
  // No id is 0 or less, so the very first candidate is refused and the pass ends with one offered
  // and none purged.
  uint64_t upto = 0;
  SegmentPurgeResult res;
  ASSERT_EQ(segment_purge_prefix(d.get(), 16, accept_up_to, &upto, &res), 0);
  EXPECT_EQ(res.purged, 0u);
  EXPECT_EQ(res.offered, 1u);
  // A pass that purges nothing must not write a manifest either.
  EXPECT_FALSE(read_manifest(primary()).present);
  upto = 100;
  ASSERT_EQ(segment_purge_prefix(d.get(), 2, accept_up_to, &upto, &res), 0);
  EXPECT_EQ(res.purged, 2u) << "at most m segments per pass";
  // A limit of zero is a valid call that does nothing; res still holds 2 from the pass before, so
  // the check below shows it was reset.
  EXPECT_EQ(segment_purge_prefix(d.get(), 0, accept_up_to, &upto, &res), 0);
  EXPECT_EQ(res.purged, 0u);
}

TEST_F(Purge, ReservedIdStopsThePurge) {
  ASSERT_EQ(mkdir(scratch.seg().c_str(), 0755), 0);
  for (uint64_t id = 1; id <= 5; id++) write_segment_file(scratch.file(id), id, records_from(id * 10, 2), true);
  int fd = open(scratch.file(3).c_str(), O_RDWR);
  uint8_t b = 0x55;
  // The scan can no longer load segment 3, but its id stays taken.
  ASSERT_EQ(pwrite(fd, &b, 1, 18), 1);  // damages segment 3's header
  close(fd);
  OpenDir d;
  ASSERT_EQ(open_dir(d), 0);
  uint64_t upto = 100;
  SegmentPurgeResult res;
  ASSERT_EQ(segment_purge_prefix(d.get(), 16, accept_up_to, &upto, &res), 0);
  EXPECT_EQ(res.purged, 2u);
  EXPECT_EQ(res.blocked, 1);
  // purged_below speaks for all lower ids, so it has to stop at 3 while that file remains, even
  // though 4 and 5 are sealed and would be accepted.
  EXPECT_EQ(res.purged_below, 3u);
  // One header slot and two records: 3 * 384 = 1152 bytes, the size before the purge.
  EXPECT_EQ(file_size(scratch.file(3)), 384 * 3) << "the unloadable file is left alone";
}

TEST_F(Purge, ManifestVersionsAndDisagreeingCopies) {
  // Version 2 reads with zero bytes purged; version 1 is invalid and logged.
  ASSERT_EQ(mkdir(scratch.seg().c_str(), 0755), 0);
  // The byte count 999 is planted to show that the reader ignores that field in a version 2
  // manifest.
  write_manifest(primary(), 2, 1, 0, 0, 0, 999);
  {
    OpenDir d;
    ASSERT_EQ(open_dir(d), 0);
    EXPECT_EQ(d->purged_bytes, 0u);
    EXPECT_EQ(d->floor_unknown, 0);
  }
  write_manifest(primary(), 1, 1, 0);
  {
    OpenDir d;
    // Drops the events of the open above, so that the checks below speak for this one alone.
    captured_events().clear();
    ASSERT_EQ(open_dir(d), 0);
    EXPECT_TRUE(saw_event("history_purge_manifest_version_unsupported"));
    EXPECT_TRUE(saw_event("history_purge_manifest_corrupt"));
    EXPECT_EQ(d->floor_unknown, 1);
  }
}

TEST_F(Purge, CopyAheadOfPrimaryMakesTheFloorUnknownUntilTheNextPurge) {
  ASSERT_EQ(mkdir(scratch.seg().c_str(), 0755), 0);
  for (uint64_t id = 5; id <= 10; id++) write_segment_file(scratch.file(id), id, records_from(id * 10, 2), true);
  // The primary puts the bound at 7 and the copy at 9, so they disagree about segments 7 and 8.
  write_manifest(primary(), 3, 7, 60);
  write_manifest(marker(), 3, 9, 80);
  OpenDir d;
  ASSERT_EQ(open_dir(d), 0);
  EXPECT_TRUE(saw_event("history_purge_manifest_corrupt"));
  EXPECT_TRUE(saw_event("history_purge_leftovers_removed"));
  EXPECT_EQ(file_size(scratch.file(5)), -1);
  EXPECT_EQ(file_size(scratch.file(6)), -1);
  EXPECT_EQ(d->floor_unknown, 1);
  // The lower bound wins for files: 5 and 6 are deleted, as both copies call them purged, and 7
  // and 8 are kept. For sequences the higher value wins, so purged_through is 80 and not 60.
  EXPECT_EQ(d->purged_below, 7u);
  EXPECT_EQ(d->purged_through, 80u);
  EXPECT_EQ(segment_dir_persist_floor(d.get()), -1) << "an unknown floor is never written";
  // Accepting just segment 7 moves the bound to 8. The purge writes both copies with it, they
  // agree again, and the floor becomes known.
  uint64_t upto = 7;
  SegmentPurgeResult res;
  ASSERT_EQ(segment_purge_prefix(d.get(), 16, accept_up_to, &upto, &res), 0);
  EXPECT_EQ(res.purged, 1u);
  EXPECT_EQ(d->floor_unknown, 0);
  EXPECT_EQ(read_manifest(primary()).purged_below, 8u);
  EXPECT_EQ(read_manifest(marker()).purged_below, 8u);
}

TEST_F(Purge, HistoryFloorAdvanceReconcileAndClear) {
  OpenDir d;
  ASSERT_EQ(open_dir(d), 0);
  // A floor of 0 means none is set, so advancing to it changes nothing and returns 0.
  EXPECT_EQ(segment_dir_advance_history_floor(d.get(), 0, 1, 2, 3, 1), 0);
  EXPECT_EQ(segment_dir_advance_history_floor(d.get(), 40, 45, 2, 3, 1), 1);
  // The floor itself must rise: 40 again with a later position is refused, and the stored position
  // stays 45.
  EXPECT_EQ(segment_dir_advance_history_floor(d.get(), 40, 46, 2, 3, 1), 0) << "never lowered or repeated";
  Manifest m = read_manifest(primary());
  EXPECT_EQ(m.floor, 40u);
  EXPECT_EQ(m.floor_position, 45u);
  d.crash();

  // A manifest floor ahead of the recovered log is refused and both copies are rewritten.
  write_manifest(primary(), 3, 1, 0, 500, 520);
  write_manifest(marker(), 3, 1, 0, 500, 520);
  {
    OpenDir r;
    ASSERT_EQ(open_dir(r), 0);
    captured_events().clear();
    // The position decides, not the floor: floor 500 is under the log's end of 510, but its
    // position 520 is past it, so the floor is dropped to 0.
    EXPECT_EQ(segment_dir_reconcile_manifest_floor(r.get(), 510), 1);
    EXPECT_TRUE(saw_event("history_floor_ahead_of_log"));
    EXPECT_EQ(r->floor.load(), 0u);
    EXPECT_EQ(read_manifest(primary()).floor, 0u);
    EXPECT_EQ(read_manifest(marker()).floor, 0u);
  }
  // A log that reaches the floor's position adopts it.
  write_manifest(primary(), 3, 1, 0, 500, 520);
  {
    OpenDir r;
    ASSERT_EQ(open_dir(r), 0);
    // With the log ending at 600, position 520 is covered and the floor of 500 takes effect.
    EXPECT_EQ(segment_dir_reconcile_manifest_floor(r.get(), 600), 0);
    EXPECT_EQ(r->floor.load(), 500u);
  }
  // With the physical floor unknown the node refuses to start.
  write_manifest(primary(), 3, 1, 0, 500, 520);
  // The copy's bound of 3 is ahead of the primary's 1, which makes the physical floor unknown. The
  // floor's position is again past 510 and would need a rewrite, but a manifest is not written in
  // that state, so reconciling fails.
  write_manifest(marker(), 3, 3, 0, 500, 520);
  {
    OpenDir r;
    ASSERT_EQ(open_dir(r), 0);
    captured_events().clear();
    EXPECT_EQ(segment_dir_reconcile_manifest_floor(r.get(), 510), -1);
    EXPECT_TRUE(saw_event("history_floor_manifest_rewrite_failed"));
  }
  // Offline clear: a zero floor is left untouched, a set one is cleared and the purge fields kept.
  uint64_t old = 0;
  EXPECT_EQ(segment_manifest_clear_logical_floor(marker().c_str(), &old), 1);
  EXPECT_EQ(old, 500u);
  Manifest cleared = read_manifest(marker());
  EXPECT_EQ(cleared.floor, 0u);
  EXPECT_EQ(cleared.purged_below, 3u);
  // Replacing the file through a new one would change its inode number, so an equal st_ino shows
  // it was left alone.
  struct stat before, after;
  ASSERT_EQ(stat(marker().c_str(), &before), 0);
  EXPECT_EQ(segment_manifest_clear_logical_floor(marker().c_str(), &old), 0);
  ASSERT_EQ(stat(marker().c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino) << "nothing to clear: not rewritten";
  // A path without a manifest counts as nothing to clear, not as an error.
  EXPECT_EQ(segment_manifest_clear_logical_floor((scratch.path + "/none").c_str(), &old), 0);
}

// The floor and its position are read without the floor lock: every way the floor moves publishes the pair, and a
// reader racing the moves sees pairs that were set together, never lower than one it saw before.
TEST_F(Purge, HistoryFloorReadsSeeWholePairsWithoutTheLock) {
  {
    OpenDir first;  // makes the directory
    ASSERT_EQ(open_dir(first), 0);
  }
  write_manifest(primary(), 3, 1, 0, 500, 520);
  OpenDir d;
  ASSERT_EQ(open_dir(d), 0);
  // Non-zero so that the read has to store both zeros: a floor found in the manifest does not
  // count until it is reconciled.
  uint64_t floor = 1, position = 1;
  segment_dir_floor_read(d.get(), &floor, &position);
  EXPECT_EQ(floor, 0u);
  EXPECT_EQ(position, 0u);
  ASSERT_EQ(segment_dir_reconcile_manifest_floor(d.get(), 600), 0);
  segment_dir_floor_read(d.get(), &floor, &position);
  EXPECT_EQ(floor, 500u) << "the floor adopted at boot";
  EXPECT_EQ(position, 520u);
  ASSERT_EQ(segment_dir_advance_history_floor(d.get(), 600, 700, 0, 0, 0), 1);
  segment_dir_floor_read(d.get(), &floor, &position);
  EXPECT_EQ(floor, 600u);
  EXPECT_EQ(position, 700u);

  constexpr uint64_t MOVES = 20000;
  constexpr int READERS = 3;
  // Each floor used in the race has one matching position, 601 with 1814 and 602 with 1817, so a
  // reader can tell from the values alone whether a pair was mixed.
  auto position_of = [](uint64_t f) { return f * 3 + 11; };
  std::atomic<bool> done{false};
  std::atomic<uint64_t> torn{0}, lowered{0}, reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < READERS; r++) {
    readers.emplace_back([&] {
      uint64_t last = 0;
      // Pairs with the release store that ends the race.
      while (!done.load(std::memory_order_acquire)) {
        uint64_t f = 0, p = 0;
        segment_dir_floor_read(d.get(), &f, &p);
        reads.fetch_add(1, std::memory_order_relaxed);
        // Floor 600 was set with position 700 and not by the formula, which would give 1811, so
        // only later floors are checked.
        if (f > 600 && p != position_of(f)) torn.fetch_add(1);
        // Compared with this reader's own previous value; readers may be at different floors at
        // the same moment.
        if (f < last) lowered.fetch_add(1);
        last = f;
      }
    });
  }
  // Every reader is reading before the floor moves (on two cores the moves could otherwise all pass first).
  for (int spins = 0; reads.load() < uint64_t(READERS) && spins < 10000000; spins++)
    std::this_thread::yield();
  // Each step raises the floor by one, so each advance must report 1; the last floor is 20600 with
  // position 61811.
  for (uint64_t f = 601; f <= 600 + MOVES; f++) {
    ASSERT_EQ(segment_dir_advance_history_floor(d.get(), f, position_of(f), 0, 0, 0), 1);
    if (f % 4 == 0) segment_dir_floor_decision_read(d.get(), &floor, &position);  // a plain lock round too
  }
  done.store(true, std::memory_order_release);
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0u) << "a floor read with another floor's position";
  EXPECT_EQ(lowered.load(), 0u);
  // Without a single read the two zero counts above would prove nothing.
  EXPECT_GT(reads.load(), 0u);
  segment_dir_floor_read(d.get(), &floor, &position);
  EXPECT_EQ(floor, 600 + MOVES);
  EXPECT_EQ(position, position_of(600 + MOVES));
}

// ---------------------------------------------------------------------------------------------------------------
// A process killed (SIGKILL) at a sync of the purge, then reopened.

int g_kill_at = 0;
int g_kill_phase = 0;
int g_sync_calls = 0;
// Phase 0 comes before a sync and phase 1 after it. Only phase 0 counts, so both phases of one
// sync see the same number: sync 2 with phase 1 kills once the second sync has returned. SIGKILL
// cannot be caught, so no cleanup runs.
int kill_at_sync(int fd, int kind, int phase) {
  (void)fd;
  (void)kind;
  if (phase == 0) g_sync_calls++;
  if (g_sync_calls == g_kill_at && phase == g_kill_phase) raise(SIGKILL);
  return 0;
}

// One moment to die at and what the reopen must find. The purge counts as decided once the
// primary's directory entry is synced, with or without the copy. The sync numbers follow the order
// in which the purge writes, so a sync added or moved there shifts them.
struct KillCase {
  const char* name;
  int sync_number;  // 1: primary temp file, 2: primary directory, 3: copy temp file, 4: copy directory, 5: unlinks
  int phase;
  bool purge_durable;
};

TEST_F(Purge, KilledBetweenDecidingAndDeletingReopensConsistent) {
  const KillCase cases[] = {
      {"before the primary is durable", 1, 0, false},
      {"primary durable, copy not written", 2, 1, true},
      {"both copies durable, no file deleted", 4, 1, true},
      {"files unlinked, directory not synced", 5, 0, true},
  };
  for (const KillCase& kc : cases) {
    SCOPED_TRACE(kc.name);
    ScratchDir s;
    // populate, open_dir and the path helpers go through the fixture's scratch, so swapping its
    // path moves all of them to this case's directory. The swap at the end of the loop gives each
    // object its own path back.
    scratch.path.swap(s.path);  // run each case in its own directory
    populate();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child leaves only by the signal or by _exit, so it never runs the test framework's or
    // the parent's cleanup. An exit status means the case did not run as planned: 3 for a failed
    // open, 4 for a purge that ran to its end.
    if (pid == 0) {
      ledger_log_set_capture(nullptr);
      ledger_log_configure(LOG_LEVEL_OFF, LOG_FORMAT_PLAIN);
      OpenDir d;
      if (open_dir(d) != 0) _exit(3);
      // Set after the open and before the observer is installed, so that the syncs of the boot are
      // not counted and number 1 is the purge's first.
      g_kill_at = kc.sync_number;
      g_kill_phase = kc.phase;
      g_sync_calls = 0;
      g_ledger_sync_observer = kill_at_sync;
      uint64_t upto = 3;
      SegmentPurgeResult res;
      segment_purge_prefix(d.get(), 16, accept_up_to, &upto, &res);
      _exit(4);  // the kill point was never reached
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    OpenDir d;
    ASSERT_EQ(open_dir(d), 0);
    TxnSegmentRecord out;
    // A killed process loses its memory but not what the kernel already holds. Once the primary is
    // in place, the reopen finishes the deletion whichever files were still there.
    if (kc.purge_durable) {
      EXPECT_EQ(d->purged_below, 4u);
      for (uint64_t id = 1; id <= 3; id++) EXPECT_EQ(file_size(scratch.file(id)), -1) << id;
      EXPECT_EQ(d->table[0].segment_id, 4u);
      EXPECT_EQ(segment_read_record(d.get(), 2, 1, &out), SEGMENT_READ_PURGED);
      // A copy that is missing or behind does not make the floor unknown, unlike one that is ahead
      // of the primary.
      EXPECT_EQ(d->floor_unknown, 0);
    } else {
      // The kill came before the temporary file took the primary's place, so the boot finds no
      // manifest and all segments.
      EXPECT_EQ(d->purged_below, 0u);
      EXPECT_EQ(d->table[0].segment_id, 1u);
      EXPECT_EQ(segment_read_record(d.get(), 2, 1, &out), 0);
    }
    ASSERT_EQ(segment_read_record(d.get(), 4, 1, &out), 0);
    // Three purged segments of three records end at 9, so segment 4 begins with sequence 10 in
    // either outcome.
    EXPECT_EQ(txn_record_batch_seq(&out), 10u);
    // Every record that was not purged reads back.
    TxnSegmentRecord page[32];
    uint32_t got = 0;
    ASSERT_EQ(segment_scan_all(d.get(), 0, 0, 0, 32, page, &got), 0);
    // Of the 16 records a finished purge removes 9, which leaves 7.
    EXPECT_EQ(got, kc.purge_durable ? 7u : 16u);
    scratch.path.swap(s.path);
  }
}

}  // namespace
