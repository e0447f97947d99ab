// Data and WAL directory freshness over tables of directory contents.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "planning/ledger_autotune.h"
#include "support/test_temp_dir.h"

namespace {

// One entry of a directory to lay out: a trailing "/" makes a directory, "name->target" a symbolic link.
void MakeEntry(const std::string& root, const std::string& entry) {
  // The arrow is looked for before the trailing slash, so an entry that has both becomes a link.
  size_t arrow = entry.find("->");
  if (arrow != std::string::npos) {
    // The target is stored as written and need not exist. For "wal->real_wal" the link text is the
    // relative "real_wal", which resolves beside the link inside the case directory; an absolute
    // target that is absent leaves a dangling link.
    std::filesystem::create_symlink(entry.substr(arrow + 2), root + "/" + entry.substr(0, arrow));
  } else if (!entry.empty() && entry.back() == '/') {
    // Succeeds when the directory is already there, so a table row may name a directory and then
    // something inside it.
    std::filesystem::create_directories(root + "/" + entry);
  } else {
    // An ofstream does not create directories, so "segments/.hidden" needs "segments" made first.
    std::filesystem::create_directories(std::filesystem::path(root + "/" + entry).parent_path());
    // The temporary stream closes at the end of the statement, so the byte is in the file before a
    // freshness check looks at it.
    std::ofstream(root + "/" + entry) << "x";
  }
}

// Gives each test a scratch directory and builds the table rows under it as numbered
// subdirectories, so no row sees the entries of another.
class FreshnessDir : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = std::make_unique<test_support::TempDir>("obridb-fresh");
    base_ = scratch_->path;
  }
  void TearDown() override { scratch_.reset(); }

  // A new directory holding exactly the given entries.
  std::string Layout(const std::vector<std::string>& entries) {
    std::string dir = base_ + "/case" + std::to_string(next_case_++);
    // Made even for an empty list, so the {} rows check an existing empty directory and not a
    // missing one.
    std::filesystem::create_directories(dir);
    for (const std::string& entry : entries)
      MakeEntry(dir, entry);
    return dir;
  }

  std::unique_ptr<test_support::TempDir> scratch_;
  std::string base_;
  int next_case_ = 0;
};

// Only content under a store name makes a data directory used: "wal/" alone is fresh,
// "wal/000001.log" is not, and unrelated names are ignored. Matching is case-sensitive ("Wal") and
// does not take "wal" as a prefix ("walrus").
TEST_F(FreshnessDir, DataDirectoryTable) {
  struct Case {
    std::vector<std::string> entries;
    // The expected return value: 1 for fresh, 0 for holding content. The error value -1 has its
    // own test below.
    int fresh;
  } cases[] = {
      {{}, 1},
      {{"lost+found/"}, 1},
      {{"lost+found/", "runtime/metrics.json"}, 1},
      {{"runtime/metrics.json", "runtime/metrics.json.tmp", "runtime/lost+found/"}, 1},
      {{"runtime/"}, 1},
      {{"wal/", "segments/", "indexes/lost+found/", "dedup_runs/"}, 1},
      {{"notes.txt", "obridb.conf", "backup/stuff", "walrus", "Wal", "accounts_old"}, 1},  // not store names
      {{"runtime/metrics.json", "runtime/pid"}, 0},
      {{"wal/metrics.json"}, 0},  // the metrics exception is runtime's alone
      {{"wal/000001.log"}, 0},
      {{"segments/.hidden"}, 0},
      {{"MANIFEST"}, 0},
      {{"genesis"}, 0},
      {{"accounts"}, 0},
      {{"accounts.dat"}, 0},
      {{"ledgers.dat"}, 0},
      {{"synced_through.dat"}, 0},
      {{"audit.log"}, 0},
      {{"state_snapshot.dat.1"}, 0},
      {{"partition_idx_0003"}, 0},
      {{"cluster_state"}, 0},
      {{"identity_map"}, 0},
      {{"chain_base.dat"}, 0},
      {{"install_snapshot.tmp"}, 0},
      {{"checkpoint_mirror/"}, 1},  // a matching empty directory is no content
      {{"checkpoint_mirror/part"}, 0},
      {{"prune.floor"}, 0},
      {{"dedup_0001.run"}, 0},
      {{"lane_1/"}, 1},
      {{"lane_1/x"}, 0},
      {{"history_purge.dat"}, 0},
      {{"emit_cursor"}, 0},
      {{"export_leases.dat"}, 0},
      {{"wal->/nonexistent-obridb-target"}, 0},  // cannot be examined
      {{"real_wal/", "wal->real_wal"}, 1},       // an empty directory through a link
      {{"real_wal/seg", "wal->real_wal"}, 0},
      {{"notes->/nonexistent-obridb-target"}, 1},
  };
  for (const Case& c : cases) {
    std::string dir = Layout(c.entries);
    std::string listing;
    for (const std::string& e : c.entries)
      listing += e + " ";
    EXPECT_EQ(autotune_data_dir_fresh(dir.c_str()), c.fresh) << listing;
  }
}

// Names that are normally directories, such as "wal", count as content too when they are plain
// files. The "~" suffix shows that the prefixes match whatever follows them.
TEST_F(FreshnessDir, EveryStoreNameAndPrefixAsAFileIsContent) {
  const char* names[] = {
      "wal", "wal_archive", "segments", "indexes", "runtime", "dedup", "dedup_runs", "MANIFEST", "features.dat",
      "ledgers.dat", "sources.dat", "ledger_sources.dat", "currencies.dat", "synced_through.dat", "segment_highwater",
      "replay_hole", "watermark.log", "events.log", "audit.log", "export_leases.dat", "accounts", "genesis",
      // the prefixes themselves, each with a suffix
      "state_snapshot.dat~", "partition_idx~", "accounts.~", "cluster_~", "identity_~", "chain_base~", "install_~",
      "checkpoint_mirror~", "prune.floor~", "dedup_~", "lane_~", "history_purge~", "emit_~"};
  for (const char* name : names) {
    // One name per directory, so a 0 can come from that name alone.
    std::string dir = Layout({name});
    EXPECT_EQ(autotune_data_dir_fresh(dir.c_str()), 0) << name;
  }
}

// Stricter than the data directory: "notes.txt" or an empty directory already makes it used. The
// exceptions are "lost+found", whatever it holds, and the two probe file names matched in full, so
// ".autotune-probe.tmp.1" counts.
TEST_F(FreshnessDir, WalDirectoryTable) {
  struct Case {
    std::vector<std::string> entries;
    int fresh;
  } cases[] = {
      {{}, 1},
      {{"lost+found/"}, 1},
      {{".autotune-probe.tmp", ".autotune-probe-bg.tmp", "lost+found/"}, 1},
      {{"lost+found/inside"}, 1},
      {{"000001.log"}, 0},
      {{"notes.txt"}, 0},
      {{"empty_dir/"}, 0},
      {{".autotune-probe.tmp.1"}, 0},
      {{"lost+found/", "metrics.json"}, 0},
  };
  for (const Case& c : cases) {
    std::string dir = Layout(c.entries);
    std::string listing;
    for (const std::string& e : c.entries)
      listing += e + " ";
    EXPECT_EQ(autotune_wal_dir_fresh(dir.c_str()), c.fresh) << listing;
  }
}

// The result has three values, and -1 is also true in a condition, so a caller has to compare with
// 1 before treating a directory as fresh.
TEST_F(FreshnessDir, MissingIsFreshAndUnopenableIsAnError) {
  std::string missing = base_ + "/does-not-exist";
  EXPECT_EQ(autotune_data_dir_fresh(missing.c_str()), 1);
  EXPECT_EQ(autotune_wal_dir_fresh(missing.c_str()), 1);

  // A path that exists but is a regular file cannot be opened as a directory, which is kept apart
  // from the missing path above.
  std::string file = Layout({"plain"}) + "/plain";
  EXPECT_EQ(autotune_data_dir_fresh(file.c_str()), -1);
  EXPECT_EQ(autotune_wal_dir_fresh(file.c_str()), -1);
  EXPECT_EQ(autotune_data_dir_fresh(nullptr), -1);
  EXPECT_EQ(autotune_wal_dir_fresh(nullptr), -1);
}

}  // namespace
