// Fault seams of the metadata, recovery and writeback paths: none fails unless a test armed a metadata site, and
// an arm fails only its own site and step, for the count asked. The power-loss ledger notes what each sync covered,
// in the order the notes are taken.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/ledger_fault_seams.h"
#include "support/test_temp_dir.h"

namespace {

TEST(FaultSeams, AnswerNoFault) {
  EXPECT_EQ(metadata_fault_should_fail_write(METADATA_FAULT_SITE_AUDIT), 0);
  EXPECT_EQ(metadata_fault_should_fail_fsync(METADATA_FAULT_SITE_AUDIT), 0);
  EXPECT_EQ(metadata_fault_should_fail_rename(), 0);
  EXPECT_EQ(recovery_fault_should_fail_read(), 0);
  ledger_writeback_fault_arm(1);
  EXPECT_EQ(ledger_writeback_fault_should_fail(), 0);
  EXPECT_EQ(ledger_writeback_fault_calls(), 0u);
  EXPECT_EQ(ledger_writeback_fault_injected(), 0u);
}

// An arm skips its first questions, fails the counted ones at its own site and step only, then answers no fault.
TEST(FaultSeams, AnArmFailsItsSiteAndStepForItsCount) {
  metadata_fault_arm(METADATA_FAULT_SITE_AUDIT, false, 1, 2);
  std::string answers;
  for (int i = 0; i < 5; i++) {
    answers += char('0' + metadata_fault_should_fail_write(METADATA_FAULT_SITE_AUDIT));
    EXPECT_EQ(metadata_fault_should_fail_write(METADATA_FAULT_SITE_QUERY_INDEX), 0);
    EXPECT_EQ(metadata_fault_should_fail_fsync(METADATA_FAULT_SITE_AUDIT), 0);
  }
  EXPECT_EQ(answers, "01100");
  metadata_fault_arm(METADATA_FAULT_SITE_LEDGERS, true, 0, 0);  // every sync question of the site, until reset
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(metadata_fault_should_fail_fsync(METADATA_FAULT_SITE_LEDGERS), 1);
  metadata_fault_injection_reset();
  EXPECT_EQ(metadata_fault_should_fail_fsync(METADATA_FAULT_SITE_LEDGERS), 0);
}

std::vector<PowerLossRecord> ledger_records(const std::string& path) {
  std::vector<PowerLossRecord> out;
  int fd = open(path.c_str(), O_RDONLY);
  uint8_t bytes[POWER_LOSS_RECORD_SIZE];
  PowerLossRecord rec;
  while (fd >= 0 && read(fd, bytes, sizeof(bytes)) == (ssize_t)sizeof(bytes) &&
         power_loss_record_decode(bytes, sizeof(bytes), &rec) == 0)
    out.push_back(rec);
  if (fd >= 0) close(fd);
  return out;
}

// Two syncs of one file overlap: the slower one (begun at 100 bytes, its length read at 150) notes after the faster
// one noted 300. The file never shrank, so the later note keeps 300; a shrink seen under the note's lock lowers it.
TEST(PowerLossLedger, ASlowSyncNotedLastDoesNotLowerAFileThatOnlyGrew) {
  test_support::TempDir dir("faultseams");
  std::string ledger_path = dir.file("ledger"), data_path = dir.file("data");
  int ledger = open(ledger_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  int data = open(data_path.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(ledger, 0);
  ASSERT_GE(data, 0);
  ASSERT_EQ(0, ftruncate(data, 300));
  struct stat st;
  ASSERT_EQ(0, fstat(data, &st));
  uint64_t dev = uint64_t(st.st_dev), ino = uint64_t(st.st_ino);
  power_loss_note(ledger, data, dev, ino, 300, 300, data_path.c_str(), 0);
  power_loss_note(ledger, data, dev, ino, 150, 100, data_path.c_str(), 0);
  ASSERT_EQ(0, ftruncate(data, 50));  // the file is cut back and rewritten: its next sync covers only what it holds
  power_loss_note(ledger, data, dev, ino, 50, 40, data_path.c_str(), 0);
  std::vector<PowerLossRecord> recs = ledger_records(ledger_path);
  ASSERT_EQ(3u, recs.size());
  EXPECT_EQ(300u, recs[1].length);
  EXPECT_EQ(40u, recs[2].length);
  close(data);
  close(ledger);
}

// The kill switch's text: "<n>:<phase>:<path part>" with n from 1 and phase 0 or 1; anything else is refused, so a
// crash test with a mistyped switch fails at the start instead of running without its crash.
TEST(KillAtSync, TheSwitchTextIsParsedOrRefusedWhole) {
  struct Case {
    const char* text;
    int rc;
    uint64_t nth;
    int phase;
    const char* substr;
  } cases[] = {
      {"3:1:/wal/", 0, 3, 1, "/wal/"}, {"1:0:cluster_commit.meta", 0, 1, 0, "cluster_commit.meta"},
      {"12:1:a:b", 0, 12, 1, "a:b"},   {"0:1:/wal/", -1, 0, 0, ""},
      {"3:2:/wal/", -1, 0, 0, ""},     {"3:1:", -1, 0, 0, ""},
      {"3:1", -1, 0, 0, ""},           {"x:1:/wal/", -1, 0, 0, ""},
      {"-1:1:/wal/", -1, 0, 0, ""},    {"", -1, 0, 0, ""},
  };
  for (const Case& c : cases) {
    KillAtSyncSpec spec{};
    EXPECT_EQ(ledger_fault_kill_at_sync_parse(c.text, &spec), c.rc) << c.text;
    if (c.rc != 0) continue;
    EXPECT_EQ(spec.nth, c.nth) << c.text;
    EXPECT_EQ(spec.phase, c.phase) << c.text;
    EXPECT_STREQ(spec.substr, c.substr) << c.text;
  }
  std::string long_part(128, 'p');
  KillAtSyncSpec spec{};
  EXPECT_EQ(ledger_fault_kill_at_sync_parse(("1:0:" + long_part).c_str(), &spec), -1) << "a part past 127 bytes";
  EXPECT_EQ(ledger_fault_kill_at_sync_parse(nullptr, &spec), -1);
}

}  // namespace
