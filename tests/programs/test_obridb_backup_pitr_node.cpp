// pitr-restore over a real node's WAL: a node loaded, snapshotted, loaded again in two known phases and then lost
// to a power cut is backed up cold; restoring to a time between the phases, and to the batch seq that time
// resolved to, gives a node that starts and holds exactly the transfers up to the first phase.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "pitr_test_support.h"
#include "store/snapshot_store.h"
#include "support/obridbd_bank.h"

using namespace obridbd_bank;

namespace {

int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class PitrNodeTest : public BankTest {
 protected:
  static ClusterOptions single() {
    ClusterOptions o;
    o.nodes = 1;
    o.prefix = "obridb-pitr-node";
    o.common = "wal_archive_enabled = 1\n";
    return o;
  }
  // The history segments (a 384 MiB sparse file each) live outside the data directory, so the backup, which copies
  // only the data directory, stays small; pitr-restore drops them in any case.
  static void segments_outside(ObridbdCluster& c) {
    c.node(1).extra = "segments_dir = \"" + c.node(1).dir->file("history") + "\"\n";
  }
  void post(const std::string& id, uint64_t debit, uint64_t credit, int64_t amount) {
    Smart s(*cluster);
    ASSERT_EQ(post_until_settled(s, transfer_of(id, debit, credit, amount), nullptr, SETTLE_MS), Outcome::IN) << id;
  }
  // Net balance of each of accounts 2..4 on a node of c.
  std::vector<int64_t> balances(ObridbdCluster& c) {
    KavrinClientHandle h;
    std::vector<int64_t> out;
    if (!c.connect(1, &h, 0, 3000)) return out;
    for (uint64_t a = 2; a <= 4; a++) {
      KavrinBalance b{};
      if (kavrin_get_balance(&h, &b, key_of(a)) != 0) break;
      out.push_back(b.credits_posted - b.debits_posted);
    }
    kavrin_client_close(&h);
    return out;
  }
  // Restores the archive to target into a fresh single node, starts it and answers its balances.
  std::vector<int64_t> restore_and_read(const std::string& archive, const std::string& flag, const std::string& value,
                                        std::string* summary) {
    ObridbdCluster restored(single());
    segments_outside(restored);
    std::string err;
    int rc = pitrtest::run_backup_tool({"obridb_backup", "pitr-restore", "--input", archive, "--data-dir",
                                        restored.node(1).data_dir, flag, value, "--force"},
                                       summary, &err);
    EXPECT_EQ(rc, 0) << err;
    if (rc != 0) return {};
    EXPECT_TRUE(restored.start_all()) << restored.dump();
    EXPECT_NE(restored.wait_leader(20000), 0u) << restored.dump();
    std::vector<int64_t> seen = balances(restored);
    restored.terminate(1);
    return seen;
  }
};

TEST_F(PitrNodeTest, TimeAndSeqTargetsKeepExactlyTheTransfersUpToThem) {
  start_cluster(single());
  segments_outside(*cluster);
  ASSERT_TRUE(cluster->start_all()) << cluster->dump();
  leader();
  create_and_fund();
  if (HasFailure()) return;
  // A snapshot below both phases: the manual checkpoint.
  std::string data = cluster->node(1).data_dir;
  ASSERT_EQ(kill(cluster->node(1).pid, SIGUSR1), 0);
  uint64_t base = 0;
  ASSERT_TRUE(poll_until(30000, [&] {
    uint32_t accounts = 0;
    uint64_t term = 0, size = 0;
    return snapshot_store_read_meta(data.c_str(), &accounts, &base, &term, &size) == 0 && base > 0;
  })) << cluster->dump();

  for (int i = 0; i < 3; i++)
    post("phase1-" + std::to_string(i), 2, 3, 7);
  // Every phase-1 transfer was stamped by now; every phase-2 one is stamped after the wall clock passed it.
  int64_t between = wall_ms();
  ASSERT_TRUE(poll_until(1000, [&] { return wall_ms() > between; }));
  for (int i = 0; i < 3; i++)
    post("phase2-" + std::to_string(i), 3, 4, 11);
  ASSERT_EQ(balances(*cluster), (std::vector<int64_t>{FUND_AMOUNT - 21, FUND_AMOUNT + 21 - 33, FUND_AMOUNT + 33}));

  cluster->kill9(1);
  cluster->cut_to_synced(1);
  std::string archive = cluster->node(1).dir->file("cold.obrib");
  std::string out, err;
  ASSERT_EQ(pitrtest::run_backup_tool({"obridb_backup", "backup", "--data-dir", data, "--output", archive}, &out, &err),
            0)
      << err;

  const std::vector<int64_t> phase1 = {FUND_AMOUNT - 21, FUND_AMOUNT + 21, FUND_AMOUNT};
  std::string summary;
  EXPECT_EQ(restore_and_read(archive, "--target-unix-ms", std::to_string(between), &summary), phase1) << summary;
  size_t at = summary.find("target_seq: ");
  ASSERT_NE(at, std::string::npos) << summary;
  std::string seq = summary.substr(at + 12, summary.find('\n', at) - at - 12);
  EXPECT_GT(std::stoull(seq), base);
  EXPECT_EQ(restore_and_read(archive, "--target-batch-seq", seq, &summary), phase1) << summary;
}

}  // namespace
