// The checkpoint mirror's directory and configuration: nested directories made and refused, only mirror
// directories removed, the mirror configured as a private engine under the live data directory, and the published
// pair's signature following the files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "apply/apply_test_support.h"
#include "checkpoint/ledger_ckpt_committed.h"
#include "checkpoint/ledger_ckpt_mirror.h"
#include "checkpoint/snapshot_test_support.h"
#include "engine/ledger_engine.h"

namespace {

using applytest::BareEngine;
using applytest::slurp;
using applytest::write_file;

bool is_dir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(CheckpointMirrorDirs, MkdirMakesParentsAndRefusesWhatItCannotMake) {
  BareEngine b;
  std::string deep = b.file("a/b/c");
  EXPECT_EQ(checkpoint_mkdir_p(deep.c_str()), 0);
  EXPECT_TRUE(is_dir(deep));
  EXPECT_EQ(checkpoint_mkdir_p((deep + "/").c_str()), 0) << "existing, trailing slash";
  write_file(b.file("plain"), "x");
  struct Case {
    const char* what;
    std::string path;
  } cases[] = {
      {"empty", ""},
      {"through a regular file", b.file("plain/sub")},
      {"a regular file itself", b.file("plain")},
      {"4096 characters", "/" + std::string(4095, 'x')},
  };
  for (const Case& c : cases)
    EXPECT_EQ(checkpoint_mkdir_p(c.path.c_str()), -1) << c.what;
}

TEST(CheckpointMirrorDirs, OnlyAMirrorDirectoryIsRemovedAndNothingThroughALink) {
  BareEngine b;
  std::string keep = b.file("keep");
  ASSERT_EQ(checkpoint_mkdir_p(keep.c_str()), 0);
  write_file(keep + "/precious", "data");
  std::string mirror = b.file("runtime/checkpoint_mirror_1_1");
  ASSERT_EQ(checkpoint_mkdir_p((mirror + "/snapshot/deeper").c_str()), 0);
  write_file(mirror + "/snapshot/deeper/f", "x");
  write_file(mirror + "/top", "y");
  ASSERT_EQ(symlink(keep.c_str(), (mirror + "/link").c_str()), 0);

  for (const char* refused : {"", "/"})
    EXPECT_EQ(checkpoint_mirror_remove_tree(refused), -1) << refused;
  EXPECT_EQ(checkpoint_mirror_remove_tree(keep.c_str()), -1) << "not a mirror directory";
  EXPECT_TRUE(is_dir(keep));

  EXPECT_EQ(checkpoint_mirror_remove_tree(mirror.c_str()), 0);
  EXPECT_FALSE(is_dir(mirror));
  EXPECT_EQ(slurp(keep + "/precious"), "data") << "the link was removed, not followed";
  EXPECT_EQ(checkpoint_mirror_remove_tree(mirror.c_str()), 0) << "already gone";
}

TEST(CheckpointMirrorConfig, APrivateEngineUnderTheLiveRuntimeDirectory) {
  BareEngine b;
  NodeConfig& live = b.e()->config;
  live.partition_count = 64;
  live.wal_lane_count = 1;
  live.replica_count = 2;
  live.peer_count = 1;
  snprintf(live.peer_addr[2], sizeof live.peer_addr[2], "%s", "127.0.0.1:7702");
  live.audit_log_enabled = 1;
  live.wal_archive_enabled = 1;
  live.async_flush = 1;
  live.snapshot_interval_batches = 500;
  live.hot_ring_slots = 4096;
  snprintf(live.otlp_endpoint, sizeof live.otlp_endpoint, "%s", "http://127.0.0.1:4318");

  NodeConfig m{};
  char path[CHECKPOINT_MIRROR_PATH_MAX];
  ASSERT_EQ(checkpoint_mirror_config_from_live(b.e(), &m, path, sizeof path), 0);
  std::string prefix = b.file("runtime/checkpoint_mirror_") + std::to_string(getpid()) + "_";
  ASSERT_EQ(std::string(path).compare(0, prefix.size(), prefix), 0) << path;
  EXPECT_STREQ(m.data_dir, path);
  const std::pair<const char*, const char*> dirs[] = {
      {m.wal_dir, "/wal"},
      {m.segments_dir, "/segments"},
      {m.snapshot_dir, "/snapshot"},
      {m.meta_dir, "/meta"},
      {m.wal_archive_dir, "/wal_archive"},
      {m.dedup_dir, "/dedup"},
      {m.index_cold_dir, "/indexes/cold"},
  };
  for (const auto& [field, name] : dirs)
    EXPECT_EQ(std::string(field), std::string(path) + name);
  for (const char* made : {"/snapshot", "/meta", "/dedup"})
    EXPECT_TRUE(is_dir(std::string(path) + made)) << made;
  EXPECT_FALSE(is_dir(std::string(path) + "/wal")) << "the engine open makes its own stores' directories";

  EXPECT_EQ(m.partition_count, 64u) << "sizing stays the live engine's";
  EXPECT_EQ(m.replica_count, 0u);
  EXPECT_EQ(m.peer_count, 0u);
  EXPECT_EQ(m.peer_addr[2][0], 0);
  EXPECT_EQ(m.audit_log_enabled, 0u);
  EXPECT_EQ(m.wal_archive_enabled, 0u);
  EXPECT_EQ(m.async_flush, 0u);
  EXPECT_EQ(m.snapshot_interval_batches, 0u);
  EXPECT_EQ(m.otlp_endpoint[0], 0);
  EXPECT_EQ(m.hot_ring_slots, 1u);

  // Each mirror gets a directory of its own.
  NodeConfig m2{};
  char path2[CHECKPOINT_MIRROR_PATH_MAX];
  ASSERT_EQ(checkpoint_mirror_config_from_live(b.e(), &m2, path2, sizeof path2), 0);
  EXPECT_STRNE(path, path2);
  EXPECT_EQ(checkpoint_mirror_remove_tree(path), 0);
  EXPECT_EQ(checkpoint_mirror_remove_tree(path2), 0);
}

TEST(CheckpointMirrorConfig, AMirrorPathThatDoesNotFitIsRefused) {
  BareEngine b;
  NodeConfig m{};
  char small[16];
  EXPECT_EQ(checkpoint_mirror_config_from_live(b.e(), &m, small, sizeof small), -1);
  // The data directory fills its field: the mirror's own paths cannot fit theirs.
  NodeConfig& live = b.e()->config;
  std::string longer = b.dir.path + "/" + std::string(sizeof(live.data_dir) - b.dir.path.size() - 2, 'd');
  ASSERT_EQ(checkpoint_mkdir_p(longer.c_str()), 0);
  snprintf(live.data_dir, sizeof live.data_dir, "%s", longer.c_str());
  char path[CHECKPOINT_MIRROR_PATH_MAX];
  EXPECT_EQ(checkpoint_mirror_config_from_live(b.e(), &m, path, sizeof path), -1);
  EXPECT_FALSE(is_dir(path)) << "a mirror that cannot be configured leaves nothing behind";
}

TEST(CheckpointWarmFilesSig, FollowsThePublishedPair) {
  BareEngine b;
  uint64_t none = checkpoint_warm_files_sig(b.e());
  EXPECT_EQ(none, checkpoint_warm_files_sig(b.e())) << "stable while nothing changes";
  write_file(b.file("state_snapshot.dat"), "snapshot");
  uint64_t one = checkpoint_warm_files_sig(b.e());
  EXPECT_NE(one, none);
  write_file(b.file("partition_idx.dat"), "pidx");
  uint64_t two = checkpoint_warm_files_sig(b.e());
  EXPECT_NE(two, one);
  // A replaced file (a new inode and size), as a publish renames one into place.
  write_file(b.file("state_snapshot.dat.tmp"), "snapshot, newer");
  ASSERT_EQ(rename(b.file("state_snapshot.dat.tmp").c_str(), b.file("state_snapshot.dat").c_str()), 0);
  EXPECT_NE(checkpoint_warm_files_sig(b.e()), two);
}

// A node alone checkpoints at what it published, with the term of the last log entry; a clustered node waits for
// the cluster's committed and applied index (nothing yet, without replication).
TEST(CheckpointTarget, ANodeAloneStandsOnWhatItPublished) {
  snaptest::TransferEngine node;
  uint64_t seq = 7, term = 7;
  checkpoint_pick_target(node.e(), &seq, &term);
  EXPECT_EQ(seq, 0u) << "nothing committed yet";
  snaptest::setup_registry(node);
  snaptest::write_load(node, 3, 6, nullptr);
  uint64_t published = node.e()->published_batch_seq.load();
  ASSERT_GT(published, 0u);
  checkpoint_pick_target(node.e(), &seq, &term);
  EXPECT_EQ(seq, published);
  uint64_t last_term = 99;
  ASSERT_EQ(wal_fetch_term(node.w(), 0, wal_lane_last_written_seq(node.w(), 0), &last_term), 0);
  EXPECT_EQ(term, last_term);

  node.e()->config.peer_count = 1;
  checkpoint_pick_target(node.e(), &seq, &term);
  EXPECT_EQ(seq, 0u) << "a clustered node stands only on what the cluster committed";
  node.e()->config.peer_count = 0;
  checkpoint_pick_target(nullptr, &seq, &term);
  EXPECT_EQ(seq, 0u);
}

}  // namespace
