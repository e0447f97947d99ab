// pitr-restore as a command, run in process over a backup of a hand-built data directory (snapshot, active WAL,
// archived segments): the summary, the refusals, --force replacing a tree only once the new one is complete, and a
// failure injected at every file operation, or a kill of the binary there, leaving the target wholly old or wholly
// new.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cluster/ledger_data_dir_lock.h"
#include "pitr_test_support.h"
#include "programs/backup_test_support.h"
#include "programs/obridb_backup/backup_cli.h"
#include "programs/obridb_backup/backup_fs.h"
#include "store/snapshot_store.h"
#include "support/test_temp_dir.h"
#include "wal/wal_durability_check.h"

namespace fs = std::filesystem;
using namespace obridb_backup;
using namespace pitrtest;

namespace {

using Tree = std::map<std::string, Bytes>;

// Every file below dir by relative path, with its bytes.
Tree read_tree(const fs::path& dir) {
  Tree tree;
  if (!fs::exists(dir)) return tree;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) tree[fs::relative(entry.path(), dir).string()] = read_file(entry.path());
  }
  return tree;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class PitrCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path;
    backup_fault_arm(BackupFaultMode::OFF, 0);
    // Snapshot at 2; frames 1..2 archived, 3..5 in the active WAL, transfers at 100 ms apart.
    fs::path source = root_ / "source";
    fs::create_directories(source);
    ASSERT_EQ(snapshot_store_write(source.c_str(), nullptr, nullptr, 0, 2, 1), 0);
    fs::path copy = source / "wal_archive/lane_00/0000000000000001.wal";
    write_file(copy, encode_segment(1, 1, {transfer(1, 1, 1, 100), transfer(2, 2, 1, 200)}));
    write_text(copy.string() + ".manifest", manifest_for(copy));
    write_file(source / "wal/lane_00/0000000000000002.wal",
               encode_segment(2, 3, {transfer(3, 3, 1, 300), transfer(4, 4, 2, 400), transfer(5, 5, 2, 500)}));
    archive_ = (root_ / "source.obrib").string();
    std::string err;
    ASSERT_EQ(run_backup_tool({"obridb_backup", "backup", "--data-dir", source.string(), "--output", archive_}, nullptr,
                              &err),
              0)
        << err;
    fs::create_directories(root_ / "restore");
    target_ = (root_ / "restore/node").string();
  }
  void TearDown() override { backup_fault_arm(BackupFaultMode::OFF, 0); }
  int pitr(const std::string& seq, bool force, std::string* out = nullptr, std::string* err = nullptr) {
    std::vector<std::string> words = {"obridb_backup", "pitr-restore",       "--input", archive_, "--data-dir",
                                      target_,         "--target-batch-seq", seq};
    if (force) words.push_back("--force");
    return run_backup_tool(words, out, err);
  }

  test_support::TempDir dir_{"obridb-pitr-cmd"};
  fs::path root_;
  std::string archive_;
  std::string target_;
};

TEST_F(PitrCommandTest, RestoresToTheTargetAndPrintsTheSummary) {
  std::string out, err;
  ASSERT_EQ(pitr("4", false, &out, &err), 0) << err;
  // Four files: the snapshot, the archived copy with its manifest and the active segment.
  EXPECT_EQ(out.substr(0, out.find("files:")),
            "pitr-restore: " + target_ + "\ntarget_seq: 4\nsnapshot_seq: 2\nwal_frames_kept: 4\n");
  EXPECT_NE(out.find("files: 4\n"), std::string::npos);
  EXPECT_EQ(fs::file_size(fs::path(target_) / "wal/lane_00/0000000000000002.wal"), WAL_SEGMENT_HEADER_SIZE + 1024u);
  EXPECT_TRUE(fs::exists(fs::path(target_) / "wal/cluster_commit.meta"));
  EXPECT_EQ(names_in(root_ / "restore"), std::vector<std::string>{"node"});
}

TEST_F(PitrCommandTest, NonEmptyTargetNeedsForceAndAFailedRunLeavesItAsItWas) {
  fs::create_directories(target_);
  write_text(fs::path(target_) / "old.txt", "earlier tree");
  Tree before = read_tree(target_);
  std::string err;
  EXPECT_EQ(pitr("4", false, nullptr, &err), 1);
  EXPECT_EQ(err, "pitr-restore target is not empty: " + target_ + " (use --force or restore to an empty directory)\n");
  // Coverage stops at 5: the restore fails after staging, and --force has removed nothing.
  EXPECT_EQ(pitr("9", true, nullptr, &err), 1);
  EXPECT_NE(err.find("coverage stops at seq=5 before requested target seq=9"), std::string::npos) << err;
  EXPECT_EQ(read_tree(target_), before);
  EXPECT_EQ(names_in(root_ / "restore"), std::vector<std::string>{"node"});
  ASSERT_EQ(pitr("3", true, nullptr, &err), 0) << err;
  EXPECT_FALSE(fs::exists(fs::path(target_) / "old.txt"));
  EXPECT_EQ(names_in(root_ / "restore"), std::vector<std::string>{"node"});
}

TEST_F(PitrCommandTest, LiveTargetIsRefusedEvenWithForce) {
  fs::create_directories(target_);
  int fd = -1;
  char text[256] = {};
  ASSERT_EQ(ledger_data_dir_lock_acquire(target_.c_str(), &fd, text, sizeof(text)), DATA_DIR_LOCK_ACQUIRED) << text;
  std::string err;
  EXPECT_EQ(pitr("4", true, nullptr, &err), 1);
  EXPECT_NE(err.find("restore: " + target_ + " is OPEN by a running daemon"), std::string::npos) << err;
  close(fd);
  EXPECT_TRUE(fs::exists(fs::path(target_) / ".obridb-dir.lock"));
}

// A --force run failed at its Nth file operation and every later one (a disk that went away), for each N until a
// run completes: right after the fault either the activation journal stands (recovery puts the old tree back) or the
// target is wholly the earlier restore or wholly the new one; the next run leaves the new one and nothing beside it.
TEST_F(PitrCommandTest, FailureFromEveryFileOperationOnIsAllOrNone) {
  std::string err;
  ASSERT_EQ(pitr("3", false, nullptr, &err), 0) << err;
  Tree old_tree = read_tree(target_);
  ASSERT_EQ(pitr("5", true, nullptr, &err), 0) << err;
  Tree new_tree = read_tree(target_);
  ASSERT_NE(old_tree, new_tree);
  fs::path journal = root_ / "restore/.node.restore-journal";
  bool finished = false;
  for (uint64_t n = 1; n <= 400 && !finished; n++) {
    SCOPED_TRACE(n);
    fs::remove_all(root_ / "restore");
    fs::create_directories(root_ / "restore");
    backup_fault_arm(BackupFaultMode::OFF, 0);
    ASSERT_EQ(pitr("3", false, nullptr, &err), 0) << err;
    backup_fault_arm(BackupFaultMode::FAIL, n);
    int rc = pitr("5", true, nullptr, &err);
    backup_fault_arm(BackupFaultMode::OFF, 0);
    finished = rc == 0;
    Tree now = read_tree(target_);
    if (finished) {
      EXPECT_TRUE(now == new_tree);
    } else if (!fs::exists(journal)) {
      EXPECT_TRUE(now == old_tree || now == new_tree) << "rc " << rc << ": " << err;
    }
    ASSERT_EQ(pitr("5", true, nullptr, &err), 0) << err;
    EXPECT_TRUE(read_tree(target_) == new_tree);
    EXPECT_EQ(names_in(root_ / "restore"), std::vector<std::string>{"node"});
    if (HasFailure()) return;
  }
  EXPECT_TRUE(finished) << "the pitr-restore never ran to its end";
}

// The same pitr-restore run as the binary and killed at each file operation in turn, what it did not sync lost with
// the power: right after the kill either the journal stands or the target is wholly old or wholly new, and the same
// command run again leaves exactly the new tree and nothing beside it.
TEST_F(PitrCommandTest, AKillAtEveryFileOperationIsAllOrNone) {
  std::string err;
  ASSERT_EQ(pitr("3", false, nullptr, &err), 0) << err;
  Tree old_tree = read_tree(target_);
  ASSERT_EQ(pitr("5", true, nullptr, &err), 0) << err;
  Tree new_tree = read_tree(target_);
  ASSERT_NE(old_tree, new_tree);
  fs::path journal = root_ / "restore/.node.restore-journal";
  const std::vector<std::string> args = {"pitr-restore",       "--input", archive_, "--data-dir", target_,
                                         "--target-batch-seq", "5",       "--force"};
  bool finished = false;
  uint64_t kills = 0;
  for (uint64_t n = 1; n <= 400 && !finished; n++) {
    SCOPED_TRACE(n);
    fs::remove_all(root_ / "restore");
    fs::create_directories(root_ / "restore");
    ASSERT_EQ(pitr("3", false, nullptr, &err), 0) << err;
    waltest::PowerLoss power((root_ / "restore").string());
    backuptest::ToolRun killed = backuptest::run_tool(args, {"OBRIDB_FAULT_BACKUP_KILL_AT_OP=" + std::to_string(n),
                                                             "OBRIDB_TEST_POWER_LOSS_LEDGER=" + power.ledger_path});
    finished = killed.code == 0;
    if (!finished) {
      EXPECT_EQ(128 + SIGKILL, killed.code) << killed.err;
      power.apply();
      kills++;
    }
    Tree now = read_tree(target_);
    if (finished) {
      EXPECT_TRUE(now == new_tree);
    } else if (!fs::exists(journal)) {
      EXPECT_TRUE(now == old_tree || now == new_tree);
    }
    backuptest::ToolRun again = backuptest::run_tool(args);
    ASSERT_EQ(0, again.code) << again.err;
    EXPECT_TRUE(read_tree(target_) == new_tree);
    EXPECT_EQ(names_in(root_ / "restore"), std::vector<std::string>{"node"});
    if (HasFailure()) return;
  }
  EXPECT_TRUE(finished) << "the pitr-restore never ran to its end";
  EXPECT_GT(kills, 10u) << "the kill switch never landed";
}

}  // namespace
