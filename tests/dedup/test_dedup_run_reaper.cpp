// Run reaper: unmarked releases free inline and keep the file; marked releases are deferred and deleted by the
// thread; the queue limit and byte cap fall back inline; the last user release drains; drains are per directory;
// a name that now belongs to another file is not unlinked.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dedup/ledger_dedup_run.h"
#include "dedup/ledger_dedup_run_handle.h"
#include "dedup/ledger_dedup_run_reaper.h"
#include "dedup_test_support.h"

using dedup_test::TempDir;

namespace {

// Gives the caller one open handle, which it must close. The three ids differ in their first byte,
// 1 to 3, so they are already in ascending order. EXPECT is used because ASSERT does not compile
// in a function that returns a value.
DedupRun* make_run(const std::string& path) {
  PartitionEntry e[3] = {};
  for (int i = 0; i < 3; i++) {
    e[i].id[0] = uint8_t(i + 1);
    e[i].seq = 5;
    e[i].phase = 1;
  }
  EXPECT_EQ(dedup_run_write(path.c_str(), e, 3), 0);
  DedupRun* r = nullptr;
  EXPECT_EQ(dedup_run_open(path.c_str(), &r), 0);
  return r;
}

bool exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }

// Tests compare two snapshots and not absolute counts, so whatever earlier tests added to the
// counters does not matter.
DedupRunReaperStats stats() {
  DedupRunReaperStats s;
  dedup_run_reaper_stats(&s);
  return s;
}

TEST(DedupRunReaper, UnmarkedReleaseFreesInlineAndKeepsTheFile) {
  TempDir dir;
  // Every acquire is paired with a release at the end of the test; a user left over would keep the
  // reaper running for the later test that needs it stopped.
  ASSERT_EQ(dedup_run_reaper_acquire(), 0);
  DedupRunReaperStats before = stats();
  std::string path = dir.file("run-000000000001.sst");
  uint64_t live = dedup_run_handles_live();
  DedupRun* r = make_run(path);
  dedup_run_close(r);
  DedupRunReaperStats after = stats();
  EXPECT_TRUE(exists(path));
  // The handle count is read straight after the close with no wait, so the handle must have been
  // freed by the close itself.
  EXPECT_EQ(dedup_run_handles_live(), live);
  EXPECT_EQ(after.deferred, before.deferred);
  EXPECT_EQ(after.inline_teardowns, before.inline_teardowns);
  EXPECT_EQ(after.reaped, before.reaped);
  dedup_run_reaper_release();
}

TEST(DedupRunReaper, MarkedReleaseIsDeferredAndReaped) {
  TempDir dir;
  ASSERT_EQ(dedup_run_reaper_acquire(), 0);
  DedupRunReaperStats before = stats();
  std::string path = dir.file("run-000000000002.sst");
  DedupRun* r = make_run(path);
  dedup_run_mark_for_unlink(r);
  dedup_run_close(r);
  // The close only queues the run and another thread deletes the file, so the file and the
  // counters can be checked only once the reaper is idle.
  dedup_run_reaper_test_wait_idle();
  DedupRunReaperStats after = stats();
  EXPECT_FALSE(exists(path));
  EXPECT_EQ(after.deferred, before.deferred + 1);
  EXPECT_EQ(after.reaped, before.reaped + 1);
  EXPECT_EQ(after.inline_teardowns, before.inline_teardowns);
  EXPECT_EQ(after.queued, 0u);
  dedup_run_reaper_release();
}

TEST(DedupRunReaper, QueueLimitByteCapAndFinalDrain) {
  TempDir dir;
  ASSERT_EQ(dedup_run_reaper_acquire(), 0);
  // With the thread paused the queue cannot empty during the loop, so the limit is reached
  // exactly.
  dedup_run_reaper_test_pause(1);
  DedupRunReaperStats before = stats();
  std::vector<std::string> paths;
  // The bound is inclusive: indexes 0 to 63 fill the queue of 64, and index 64 finds it full, so
  // its run is torn down within its own close.
  for (uint32_t i = 0; i <= DEDUP_RUN_REAPER_QUEUE_MAX; i++) {
    paths.push_back(dir.file(("run-" + std::to_string(100 + i) + ".sst").c_str()));
    DedupRun* r = make_run(paths.back());
    dedup_run_mark_for_unlink(r);
    dedup_run_close(r);
  }
  DedupRunReaperStats mid = stats();
  EXPECT_EQ(mid.queued, uint64_t(DEDUP_RUN_REAPER_QUEUE_MAX));
  EXPECT_EQ(mid.deferred, before.deferred + DEDUP_RUN_REAPER_QUEUE_MAX);
  EXPECT_EQ(mid.fallbacks, before.fallbacks + 1);  // the 65th
  EXPECT_EQ(mid.inline_teardowns, before.inline_teardowns + 1);
  EXPECT_FALSE(exists(paths.back()));
  EXPECT_TRUE(exists(paths.front()));
  // The last release drains everything still queued, pause or not.
  dedup_run_reaper_release();
  for (const auto& p : paths) EXPECT_FALSE(exists(p)) << p;
  EXPECT_EQ(stats().queued, 0u);
  dedup_run_reaper_test_pause(0);

  // Byte cap: an empty queue takes a run of any size; the next one over the cap falls back.
  ASSERT_EQ(dedup_run_reaper_acquire(), 0);
  dedup_run_reaper_test_pause(1);
  // The setter returns the previous cap. One byte is less than any run, since the 64-byte header
  // alone exceeds it, so ra gets in only because the queue is empty, and rb falls back.
  EXPECT_EQ(dedup_run_reaper_set_byte_cap(1), DEDUP_RUN_REAPER_DEFAULT_BYTE_CAP);
  before = stats();
  std::string a = dir.file("run-1.sst"), b = dir.file("run-2.sst");
  DedupRun* ra = make_run(a);
  DedupRun* rb = make_run(b);
  dedup_run_mark_for_unlink(ra);
  dedup_run_mark_for_unlink(rb);
  dedup_run_close(ra);
  dedup_run_close(rb);
  DedupRunReaperStats capped = stats();
  EXPECT_EQ(capped.deferred, before.deferred + 1);
  EXPECT_EQ(capped.fallbacks, before.fallbacks + 1);
  EXPECT_TRUE(exists(a));
  EXPECT_FALSE(exists(b));
  dedup_run_reaper_set_byte_cap(0);
  EXPECT_EQ(stats().byte_cap, DEDUP_RUN_REAPER_DEFAULT_BYTE_CAP);
  dedup_run_reaper_test_pause(0);
  dedup_run_reaper_test_wait_idle();
  EXPECT_FALSE(exists(a));
  dedup_run_reaper_release();
}

TEST(DedupRunReaper, DrainTakesOnlyItsDirectory) {
  TempDir dir;
  // The sibling name begins with the whole tier name, so a plain string prefix match would take
  // both runs. The doubled slash at the drain call must still name the same directory.
  std::string tier = dir.file("dedup_runs"), sibling = dir.file("dedup_runs2");
  ASSERT_EQ(mkdir(tier.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(sibling.c_str(), 0700), 0);
  ASSERT_EQ(dedup_run_reaper_acquire(), 0);
  dedup_run_reaper_test_pause(1);
  DedupRunReaperStats before = stats();
  std::string mine = tier + "/run-7.sst", other = sibling + "/run-7.sst";
  DedupRun* r1 = make_run(mine);
  DedupRun* r2 = make_run(other);
  dedup_run_mark_for_unlink(r1);
  dedup_run_mark_for_unlink(r2);
  dedup_run_close(r1);
  dedup_run_close(r2);
  dedup_run_reaper_drain_prefix((tier + "//").c_str());
  EXPECT_FALSE(exists(mine));
  EXPECT_TRUE(exists(other));
  EXPECT_EQ(stats().drained, before.drained + 1);
  dedup_run_reaper_drain_prefix("");
  dedup_run_reaper_test_pause(0);
  dedup_run_reaper_test_wait_idle();
  EXPECT_FALSE(exists(other));
  dedup_run_reaper_release();
}

TEST(DedupRunReaper, ReplacedFileIsNotUnlinked) {
  TempDir dir;
  std::string path = dir.file("run-9.sst"), fresh = dir.file("fresh.sst");
  // This handle keeps the original file open while the rename gives its name to another one.
  // Deleting by name alone would remove the newcomer.
  DedupRun* r = make_run(path);
  DedupRun* f = make_run(fresh);
  dedup_run_close(f);
  ASSERT_EQ(rename(fresh.c_str(), path.c_str()), 0);  // another file now holds the name
  struct stat st_before;
  ASSERT_EQ(stat(path.c_str(), &st_before), 0);
  dedup_run_mark_for_unlink(r);
  dedup_run_close(r);  // no reaper running: torn down inline
  struct stat st_after;
  ASSERT_EQ(stat(path.c_str(), &st_after), 0);
  // An equal inode number shows that the renamed file itself survived, not merely that the name
  // exists.
  EXPECT_EQ(st_after.st_ino, st_before.st_ino);
}

}  // namespace
