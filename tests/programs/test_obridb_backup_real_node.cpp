// obridb_backup over a real node: a single obridbd on loopback, loaded, stopped, backed up cold with its wal and
// meta directories relocated outside the data directory, then restored in place of all three. The restored node
// must start with the same state fingerprint and answer the same reads; the drill (verify-restore, and backup
// --verify-restore) must open such an archive; the source trees stay byte-identical through every backup.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "programs/programs_test_support.h"
#include "support/obridbd_bank.h"

namespace {

namespace fs = std::filesystem;
using obridbd_bank::BankTest;
using obridbd_cluster::ClusterOptions;
using obridbd_cluster::poll_until;

// Runs obridb_backup with args; its exit code (128 + signal when killed), output into *err when given.
int run_backup_tool(const std::vector<std::string>& args, std::string* err = nullptr) {
  std::string cmd = OBRIDB_BACKUP_PATH;
  for (const std::string& a : args)
    cmd += " '" + a + "'";
  cmd += " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
    text.append(buf, n);
  int status = pclose(p);
  if (err != nullptr) *err = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Every regular file below dir with its bytes.
std::map<std::string, std::string> tree_bytes(const std::string& dir) {
  std::map<std::string, std::string> tree;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) tree[fs::relative(e.path(), dir).string()] = programtest::slurp(e.path());
  }
  return tree;
}

class BackupRealNode : public BankTest {
 public:
  // The fingerprint the node's metrics snapshot reports once it covers batch seq *seq or later: "" after the
  // bound. *seq receives the batch seq it covers.
  std::string fingerprint(uint64_t* seq) {
    std::string fp;
    poll_until(30000, [&] {
      long long covered = metric(1, "state_fingerprint_batch_seq");
      std::string text = programtest::slurp(cluster->node(1).data_dir + "/runtime/metrics.json");
      size_t at = text.find("\"state_fingerprint\": \"");
      if (covered <= 0 || uint64_t(covered) < *seq || at == std::string::npos) return false;
      fp = text.substr(at + 22, 16);
      *seq = uint64_t(covered);
      return true;
    });
    return fp;
  }
};

TEST_F(BackupRealNode, AColdBackupWithRelocatedDirectoriesRestoresTheSameNode) {
  ClusterOptions options;
  options.nodes = 1;
  options.prefix = "backup-node";
  start_cluster(options);
  obridbd_cluster::NodeProcess& node = cluster->node(1);
  std::string wal = node.dir->file("far-wal"), meta = node.dir->file("far-meta");
  node.extra = "wal_dir = \"" + wal + "\"\nmeta_dir = \"" + meta + "\"\nstate_fingerprint_interval_s = 1\n";
  ASSERT_TRUE(cluster->start_all());
  ASSERT_TRUE(cluster->wait_ready(1));
  ASSERT_NE(leader(), 0u);
  create_and_fund();
  start_writers(7);
  ASSERT_TRUE(commits(200)) << cluster->dump();
  settle_and_check();
  uint64_t fp_seq = 0;
  ASSERT_FALSE(fingerprint(&fp_seq).empty()) << cluster->dump();
  ASSERT_NE(-1, cluster->terminate(1));
  ASSERT_FALSE(cluster->running(1));
  ASSERT_TRUE(fs::exists(wal) && fs::exists(meta));

  auto sources = [&] { return std::vector{tree_bytes(node.data_dir), tree_bytes(wal), tree_bytes(meta)}; };
  auto before = sources();
  std::string archive = node.dir->file("node.obrib");
  std::string err;
  ASSERT_EQ(0, run_backup_tool({"backup", "--data-dir", node.data_dir, "--output", archive, "--config",
                                node.config_path, "--verify", "--verify-restore"},
                               &err))
      << err;
  EXPECT_NE(std::string::npos, err.find("verify-restore: OK\n")) << err;
  EXPECT_TRUE(before == sources()) << "a backup changed its source";
  ASSERT_EQ(0, run_backup_tool({"verify-restore", "--input", archive}, &err)) << err;
  // The stream form of the drill is refused: it would read the archive twice.
  EXPECT_EQ(2, run_backup_tool({"verify-restore", "--input", "-"}, &err)) << err;

  // The node's three directories lost; the archive restored in their place through a pipe.
  for (const std::string& dir : {node.data_dir, wal, meta})
    fs::rename(dir, dir + ".lost");
  std::string cmd = "cat '" + archive + "' | " + OBRIDB_BACKUP_PATH + " restore --input - --data-dir '" +
                    node.data_dir + "' --config '" + node.config_path + "' >/dev/null 2>&1";
  ASSERT_EQ(0, system(cmd.c_str()));
  // What the node had at the backup, minus what backup leaves out (lock files).
  auto restored = sources();
  for (size_t i = 0; i < before.size(); i++) {
    for (auto it = before[i].begin(); it != before[i].end();) {
      it = it->first.size() > 5 && it->first.rfind(".lock") == it->first.size() - 5 ? before[i].erase(it) : ++it;
    }
    EXPECT_TRUE(before[i] == restored[i]) << "directory " << i << " differs after the restore";
  }

  // The restored node and the source started on the files it had at the backup reach the same state.
  ASSERT_TRUE(cluster->start(1));
  ASSERT_TRUE(cluster->wait_ready(1)) << cluster->dump();
  ASSERT_NE(leader(), 0u);
  uint64_t restored_seq = fp_seq;
  std::string fp_restored = fingerprint(&restored_seq);
  settle_and_check();
  ASSERT_NE(-1, cluster->terminate(1));
  for (const std::string& dir : {node.data_dir, wal, meta}) {
    fs::remove_all(dir);
    fs::rename(dir + ".lost", dir);
  }
  ASSERT_TRUE(cluster->start(1));
  ASSERT_TRUE(cluster->wait_ready(1)) << cluster->dump();
  ASSERT_NE(leader(), 0u);
  uint64_t source_seq = restored_seq;
  EXPECT_EQ(fp_restored, fingerprint(&source_seq));
  EXPECT_EQ(restored_seq, source_seq);
}

}  // namespace
