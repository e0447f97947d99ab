// The publish helper: a completed publication replaces the file whole; a failure at any step before the rename
// leaves the previous file byte for byte and no temporary behind.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "foundation/ledger_publish.h"
#include "support/test_temp_dir.h"

namespace {

// Publishes small files into a fresh temporary directory, through the one-call helper and through
// the streamed begin, write, commit and abort calls, then reads the disk back to see what a later
// reader would find. Failures come from a hook that compares its step with g_fail_step, so the
// test sets that variable after the first publication has succeeded and puts it back to -1 right
// after the failing call. While it is -1, none of the steps under test is made to fail.
int g_fail_step = -1;
constexpr uint32_t TEST_SITE = 3;
// Fails only when asked with the publication's own site, so the site is seen to reach the hook.
int fail_at_step(int step, uint32_t site) { return step == g_fail_step && site == TEST_SITE ? 1 : 0; }

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool exists(const std::string& path) { return std::ifstream(path).good(); }

TEST(LedgerPublish, ReplacesWholeAndLeavesNoTemporary) {
  test_support::TempDir dir("publish");
  std::string path = dir.file("target.dat");
  ASSERT_EQ(ledger_publish_file(path.c_str(), "old", 3, nullptr, 0, 0644, nullptr, 0), LEDGER_PUBLISH_OK);
  // The two buffers land back to back in one file, so the 3 bytes of "old" give way to the 8 of
  // "headbody".
  ASSERT_EQ(ledger_publish_file(path.c_str(), "head", 4, "body", 4, 0644, nullptr, 0), LEDGER_PUBLISH_OK);
  EXPECT_EQ(read_file(path), "headbody");
  EXPECT_FALSE(exists(path + ".tmp"));
}

TEST(LedgerPublish, FailureAtEachStepKeepsPreviousFile) {
  for (int step : {LEDGER_PUBLISH_STEP_WRITE, LEDGER_PUBLISH_STEP_SYNC, LEDGER_PUBLISH_STEP_RENAME}) {
    SCOPED_TRACE(step);
    test_support::TempDir dir("publish");
    std::string path = dir.file("target.dat");
    ASSERT_EQ(ledger_publish_file(path.c_str(), "previous", 8, nullptr, 0, 0644, nullptr, 0), LEDGER_PUBLISH_OK);
    g_fail_step = step;
    // The new content is 5 bytes in two parts against 8 old ones, so a write made in place would
    // read back as "newerous".
    EXPECT_EQ(ledger_publish_file(path.c_str(), "new", 3, "er", 2, 0644, fail_at_step, TEST_SITE),
              LEDGER_PUBLISH_FAILED);
    g_fail_step = -1;
    EXPECT_EQ(read_file(path), "previous");
    EXPECT_FALSE(exists(path + ".tmp"));
  }
}

TEST(LedgerPublish, StreamedWritesAbortAndPathLimit) {
  test_support::TempDir dir("publish");
  std::string path = dir.file("stream.dat");
  LedgerPublish pub;
  // The temporary has a caller-chosen name here, and abort has to remove that very file; the
  // second publication passes null instead.
  ASSERT_EQ(ledger_publish_begin(&pub, path.c_str(), dir.file("stream.partial").c_str(), 0600), LEDGER_PUBLISH_OK);
  ASSERT_EQ(ledger_publish_write(&pub, "abc", 3), 0);
  ledger_publish_abort(&pub);
  EXPECT_FALSE(exists(path));
  EXPECT_FALSE(exists(dir.file("stream.partial")));

  LedgerPublish again;
  ASSERT_EQ(ledger_publish_begin(&again, path.c_str(), nullptr, 0600), LEDGER_PUBLISH_OK);
  ASSERT_EQ(ledger_publish_write(&again, "abc", 3), 0);
  ASSERT_EQ(ledger_publish_write(&again, "def", 3), 0);
  EXPECT_EQ(ledger_publish_commit(&again), LEDGER_PUBLISH_OK);
  ledger_publish_abort(&again);  // harmless after a commit
  EXPECT_EQ(read_file(path), "abcdef");

  // The x's alone use up the limit, so the path is too long however short the directory's name is.
  std::string too_long = dir.path + "/" + std::string(LEDGER_PUBLISH_PATH_MAX, 'x');
  LedgerPublish refused;
  EXPECT_EQ(ledger_publish_begin(&refused, too_long.c_str(), nullptr, 0600), LEDGER_PUBLISH_PATH_TOO_LONG);
}

}  // namespace
