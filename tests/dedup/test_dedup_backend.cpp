// Resolution of dedup_backend "auto" against a data directory: which back end, the run shards and the hot-tier
// limits it settles on, and the INFO line that explains a kept "memory" store or a changed shard count.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "dedup/ledger_dedup_store.h"
#include "foundation/config_report_support.h"
#include "foundation/ledger_config.h"
#include "support/test_temp_dir.h"

namespace {

// TEST_F takes the suite name from the fixture class, so this empty subclass lists the tests below
// under ConfigReport while their set-up comes from ConfigReportTest.
class ConfigReport : public ConfigReportTest {};

namespace fs = std::filesystem;

// The parent directory must already exist: ofstream creates no directories and a failed open is
// not reported here, so each setup calls create_directories first.
void touch(const std::string& path) { std::ofstream(path) << "x"; }

// No row sets dedup_backend, so the table relies on defaults_record() supplying "auto" and 8 run
// shards; a change to those defaults shows up here as failing rows.
TEST_F(ConfigReport, DedupAutoResolution) {
  struct Case {
    const char* name;
    // Builds the directories under root and points the record at them (data_dir is root/data).
    void (*setup)(const std::string& root, NodeConfig* cfg);
    const char* backend;
    uint32_t shards;
    // 200000 and 600000 are expected only where "run" is chosen and the setup left both limits at
    // 0; the "memory" rows expect 0 for both.
    uint64_t hot_target;
    uint64_t hot_hard_limit;
    const char* info_event;  // INFO line expected, or nullptr for no dedup line at all
    // Read only when info_event is set.
    const char* info_fragment;
  } cases[] = {
      {"empty data dir", [](const std::string& root, NodeConfig*) { fs::create_directories(root + "/data"); }, "run", 8,
       200000, 600000, nullptr, nullptr},
      {"data dir not created yet", [](const std::string&, NodeConfig*) {}, "run", 8, 200000, 600000, nullptr, nullptr},
      {"store without run tier",
       [](const std::string& root, NodeConfig*) {
         fs::create_directories(root + "/data");
         touch(root + "/data/ledgers.dat");
       },
       "memory", 8, 0, 0, "dedup_backend_auto_kept_memory", "/data holds a store created under the \"memory\" backend"},
      {"store with run tier",
       [](const std::string& root, NodeConfig*) {
         // An empty dedup_runs directory beside ledgers.dat is enough to count as a run tier.
         fs::create_directories(root + "/data/dedup_runs");
         touch(root + "/data/ledgers.dat");
       },
       "run", 8, 200000, 600000, nullptr, nullptr},
      {"run tier under dedup_dir",
       [](const std::string& root, NodeConfig* cfg) {
         fs::create_directories(root + "/data/dedup_runs");  // not the tier: dedup_dir wins
         touch(root + "/data/ledgers.dat");
         // cold gets no dedup_runs of its own, so the store in data counts as one without a run
         // tier and "memory" is kept.
         fs::create_directories(root + "/cold");
         set_text(cfg->dedup_dir, (root + "/cold").c_str());
       },
       "memory", 8, 0, 0, "dedup_backend_auto_kept_memory", "holds a store"},
      {"run tier under meta_dir",
       [](const std::string& root, NodeConfig* cfg) {
         fs::create_directories(root + "/meta/dedup_runs");
         fs::create_directories(root + "/data");
         touch(root + "/data/ledgers.dat");
         set_text(cfg->meta_dir, (root + "/meta").c_str());
       },
       "run", 8, 200000, 600000, nullptr, nullptr},
      {"two lanes",
       [](const std::string& root, NodeConfig* cfg) {
         fs::create_directories(root + "/data");
         // The data directory is empty, so the lane count alone decides for "memory" here, and no
         // INFO line is expected.
         cfg->wal_lane_count = 2;
       },
       "memory", 8, 0, 0, nullptr, nullptr},
      {"fresh data dir, WAL dir in use",
       [](const std::string& root, NodeConfig* cfg) {
         fs::create_directories(root + "/data");
         // An entry in the WAL directory marks a store in use even though data is empty; the next
         // row shows that an empty WAL directory does not.
         fs::create_directories(root + "/wal/lane_00");
         set_text(cfg->wal_dir, (root + "/wal").c_str());
       },
       "memory", 8, 0, 0, "dedup_backend_auto_kept_memory", "holds a store"},
      {"fresh data dir, empty WAL dir",
       [](const std::string& root, NodeConfig* cfg) {
         fs::create_directories(root + "/data");
         fs::create_directories(root + "/wal");
         set_text(cfg->wal_dir, (root + "/wal").c_str());
       },
       "run", 8, 200000, 600000, nullptr, nullptr},
      {"shards lowered to fit 6 partitions",
       [](const std::string& root, NodeConfig* cfg) {
         fs::create_directories(root + "/data");
         // The 8 shards drop to 4, not to 6: 4 is the largest power of two that does not exceed 6.
         cfg->partition_count = 6;
       },
       "run", 4, 200000, 600000, "dedup_backend_auto_shards",
       "[config] dedup_backend=\"auto\": dedup_run_shards 8 -> 4 to fit partition_count=6"},
      {"shards lowered to fit 1 partition",
       [](const std::string& root, NodeConfig* cfg) {
         fs::create_directories(root + "/data");
         cfg->partition_count = 1;
       },
       "run", 1, 200000, 600000, "dedup_backend_auto_shards", "dedup_run_shards 8 -> 1 to fit partition_count=1"},
      {"shards equal to partitions",
       [](const std::string& root, NodeConfig* cfg) {
         fs::create_directories(root + "/data");
         cfg->partition_count = 8;
       },
       "run", 8, 200000, 600000, nullptr, nullptr},
      {"hot target already set",
       [](const std::string& root, NodeConfig* cfg) {
         fs::create_directories(root + "/data");
         // One limit set by hand suppresses both defaults: the target stays 1000 and the hard
         // limit stays 0 instead of becoming 600000.
         cfg->dedup_hot_target_entries = 1000;
       },
       "run", 8, 1000, 0, nullptr, nullptr},
      {"hot hard limit already set",
       [](const std::string& root, NodeConfig* cfg) {
         fs::create_directories(root + "/data");
         cfg->dedup_hot_hard_limit_entries = 5000;
       },
       "run", 8, 0, 5000, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir root("obridb-dedup");
    // With an empty path the setups would build "/data" at the root of the file system, so the
    // test stops here.
    ASSERT_FALSE(root.path.empty());
    auto cfg = defaults_record();
    set_text(cfg->data_dir, (root.path + "/data").c_str());
    c.setup(root.path, cfg.get());
    LogStream log;
    ledger_config_resolve_dedup_backend(cfg.get());
    const std::string text = log.text();
    EXPECT_STREQ(cfg->dedup_backend, c.backend);
    // The flag is 1 for "memory" rows too: it records that "auto" was settled, not which back end
    // won.
    EXPECT_EQ(cfg->dedup_backend_auto_resolved, 1);
    EXPECT_EQ(cfg->dedup_run_shards, c.shards);
    EXPECT_EQ(cfg->dedup_hot_target_entries, c.hot_target);
    EXPECT_EQ(cfg->dedup_hot_hard_limit_entries, c.hot_hard_limit);
    if (c.info_event == nullptr) {
      // The searched text is the common prefix of both event names, so either line fails the row.
      EXPECT_EQ(text.find("dedup_backend_auto"), std::string::npos) << text;
    } else {
      EXPECT_TRUE(has_line(text, c.info_event, c.info_fragment)) << text;
    }
  }
}

// A back end named outright is left alone: the flag stays 0, and even "run" does not receive the
// hot target of 200000 that "auto" would give it.
TEST_F(ConfigReport, DedupResolutionLeavesConcreteBackEnds) {
  for (const char* backend : {"memory", "run"}) {
    auto cfg = defaults_record();
    set_text(cfg->dedup_backend, backend);
    ledger_config_resolve_dedup_backend(cfg.get());
    EXPECT_STREQ(cfg->dedup_backend, backend);
    EXPECT_EQ(cfg->dedup_backend_auto_resolved, 0);
    EXPECT_EQ(cfg->dedup_hot_target_entries, 0u);
  }
  // A null record must be accepted; there is nothing to compare, so returning without a crash is
  // the whole check.
  ledger_config_resolve_dedup_backend(nullptr);
}

}  // namespace
