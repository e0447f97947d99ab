// Three obridbd processes whose followers each store one replicated frame altered (the test switch
// OBRIDB_TEST_CHAIN_FORGE_SEQ): their chain heads then contradict the leader's, their acknowledgements get no quorum
// credit, so the frame stays uncommitted; the leader finds the altered frame by its chain lookups, has each follower
// cut its log there and resends. Under four writers the cluster keeps committing, the leader's metrics count the
// repairs, and every node ends with the settled transfers and no divergence verdict.
#include <gtest/gtest.h>

#include <string>

#include "support/obridbd_bank.h"

namespace {

using obridbd_cluster::poll_until;

// Past the accounts and the funding: a data frame of the writers' phase.
constexpr uint64_t FORGED_SEQ = 60;

class ObridbdChainRepairTest : public obridbd_bank::BankTest {};

TEST_F(ObridbdChainRepairTest, AFollowerWithADivergentUncommittedSuffixIsCutAndCatchesUp) {
  start_cluster();
  ASSERT_TRUE(cluster->start_all({"OBRIDB_TEST_CHAIN_FORGE_SEQ=" + std::to_string(FORGED_SEQ)})) << cluster->dump();
  uint32_t l = leader();
  ASSERT_NE(l, 0u);
  create_and_fund();
  ASSERT_FALSE(HasFatalFailure());
  start_writers(11, 2);
  // Both followers forged the frame, so it commits only after a repair.
  auto repaired_followers = [&] {
    uint32_t n = 0;
    for (uint32_t id = 1; id <= cluster->size(); id++)
      if (id != l && cluster->log_text(id).find("applied chain suffix repair lane=0 divergence_seq=" +
                                                std::to_string(FORGED_SEQ) + " ") != std::string::npos)
        n++;
    return n;
  };
  EXPECT_TRUE(poll_until(30000, [&] { return repaired_followers() == 2; })) << cluster->dump();
  ASSERT_TRUE(commits(100)) << cluster->dump();
  EXPECT_EQ(leader(), l) << "no leader change was needed";
  std::string leader_log = cluster->log_text(l);
  EXPECT_NE(leader_log.find("WAL chain repairable suffix"), std::string::npos) << cluster->dump();
  // The leader's metrics snapshot counts both repairs and no verdict.
  EXPECT_TRUE(poll_until(15000, [&] { return metric(l, "chain_repair_total") >= 2; }))
      << "chain_repair_total " << metric(l, "chain_repair_total");
  EXPECT_EQ(metric(l, "chain_divergence_total"), 0);
  EXPECT_EQ(metric(l, "chain_unclassifiable_followers"), 0);
  settle_and_check();
  for (uint32_t id = 1; id <= cluster->size(); id++)
    EXPECT_EQ(cluster->log_text(id).find("CRITICAL: WAL chain divergence"), std::string::npos) << "node " << id;
}

}  // namespace
