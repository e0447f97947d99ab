// Engine open over a run tier that lost a shard: the open refuses with the tier's own reason naming the shard, and
// opens again once the shard is back.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <string>

#include "engine/engine_open_test_support.h"

namespace {

TEST(EngineOpenShards, MissingShardRefusesTheOpenNamingTheShard) {
  struct Case {
    const char* what;
    const char* gone;  // below the tier directory
  };
  for (const Case& c : {Case{"directory", "/s001"}, Case{"MANIFEST", "/s003/MANIFEST"}}) {
    opentest::TempDir dir;
    NodeConfig config = opentest::test_config(dir.path);
    snprintf(config.dedup_backend, sizeof config.dedup_backend, "%s", "run");
    { opentest::EnginePtr e = opentest::open_engine(config); }
    std::string tier = dir.path + "/dedup_runs";
    std::string gone = tier + c.gone;
    std::string aside = dir.path + "/aside";
    ASSERT_EQ(rename(gone.c_str(), aside.c_str()), 0) << gone;
    std::string err;
    { opentest::EnginePtr e = opentest::open_engine(config, &err); }
    char shard = c.gone[4];
    std::string want = "dedup store open failed: the run tier at " + tier + " records 4 shards but shard " +
                       std::string(1, shard) + " has no " + c.what + " (" + gone + ")";
    EXPECT_EQ(err.compare(0, want.size(), want), 0) << err;
    struct stat st;
    EXPECT_NE(stat(gone.c_str(), &st), 0) << "the refused open recreated " << gone;
    ASSERT_EQ(rename(aside.c_str(), gone.c_str()), 0);
    { opentest::EnginePtr e = opentest::open_engine(config, &err); }
    EXPECT_EQ(err, "") << c.what;
  }
}

}  // namespace
