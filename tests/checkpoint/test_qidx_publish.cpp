// Query-index checkpoint publish: the stamp lowered to the emitter's position, nothing published during a rebuild,
// while the indexer lags or when the set on disk is not this index's through the stamp (a check the switch that
// turns checkpoints off skips), a manager failure passed on; and the retirement after an install.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "checkpoint/ledger_qidx_publish.h"
#include "query/ledger_index_builder.h"
#include "query/ledger_index_manager.h"
#include "reclaim_test_support.h"
#include "support/apply_test_support.h"

namespace {

using applytest::BareEngine;
using applytest::LogCapture;

// The manager seam on for one test, off again at its end.
struct ManagerHook {
  QueryIndexCheckpointTestHook hook{};
  ManagerHook(int rc, uint64_t disk_lag, uint8_t same_lineage) {
    hook.enabled = 1;
    hook.rc = rc;
    hook.disk_lag = disk_lag;
    hook.same_lineage = same_lineage;
    ledger_index_manager_test_set_hook(&hook);
  }
  ~ManagerHook() {
    ledger_index_manager_test_set_hook(nullptr);
    ledger_index_builder_test_hold_gate(0);
    ledger_index_builder_test_never_drain(0);
  }
};

struct PublishCase {
  const char* name;
  int rc;             // the manager's answer
  uint64_t disk_lag;  // the set on disk falls this far short of the stamp
  uint8_t same_lineage;
  uint8_t disabled;      // disable_query_index_checkpoints
  uint8_t gate_held;     // a rebuild holds the publish gate
  uint8_t never_drains;  // the indexer does not catch up
  int expect;
  uint64_t expect_seq;
  uint32_t expect_calls;                                   // checkpoint writes asked of the manager
  const char* event;                                       // the WARN line it logs; null for none checked
  std::atomic<uint64_t> CheckpointReclaimCounters::*skip;  // the skip it counts; null for none
};

const PublishCase CASES[] = {
    {"published", 0, 0, 1, 0, 0, 0, 0, 1000, 1, nullptr, nullptr},
    {"a rebuild holds the gate", 0, 0, 1, 0, 1, 0, 1, 0, 0, nullptr,
     &CheckpointReclaimCounters::qidx_skipped_rebuilding},
    {"the indexer lags", 0, 0, 1, 0, 0, 1, 1, 0, 0, "index_checkpoint_indexer_behind",
     &CheckpointReclaimCounters::qidx_skipped_indexer_behind},
    {"the manager fails", -1, 0, 1, 0, 0, 0, -1, 0, 1, nullptr, nullptr},
    {"the set on disk is older", 0, 10, 1, 0, 0, 0, 1, 0, 1, "index_checkpoint_not_on_disk", nullptr},
    {"the set on disk is another lineage's", 0, 0, 0, 0, 0, 0, 1, 0, 1, "index_checkpoint_not_on_disk", nullptr},
    {"switched off: the disk is not checked", 0, 10, 0, 1, 0, 0, 0, 1000, 1, nullptr, nullptr},
};

TEST(QidxPublish, EachGateDecidesWhetherTheStampIsPublished) {
  for (const PublishCase& c : CASES) {
    SCOPED_TRACE(c.name);
    BareEngine b;
    LogCapture logs;
    ManagerHook hook(c.rc, c.disk_lag, c.same_lineage);
    b.e()->config.disable_query_index_checkpoints = c.disabled;
    ledger_index_builder_test_hold_gate(c.gate_held);
    ledger_index_builder_test_never_drain(c.never_drains);
    uint64_t out = 77;
    EXPECT_EQ(engine_publish_query_index_checkpoint(b.e(), 1000, &out), c.expect);
    EXPECT_EQ(out, c.expect_seq);
    EXPECT_EQ(hook.hook.calls, c.expect_calls);
    if (c.event != nullptr) {
      EXPECT_EQ(logs.of(c.event).size(), 1u);
    }
    if (c.skip != nullptr) {
      EXPECT_EQ((b.e()->reclaim->*c.skip).load(), 1u);
    }
  }
}

TEST(QidxPublish, TheStampIsLoweredToTheEmittersPosition) {
  BareEngine b;
  waltest::quiet_logs();
  ManagerHook hook(0, 0, 1);
  reclaimtest::start_emitter_at(b.e(), 900);
  uint64_t out = 0;
  EXPECT_EQ(query_index_checkpoint_publish(b.e(), 1000, &out), 0);
  EXPECT_EQ(out, 900u);
  EXPECT_EQ(hook.hook.last_seq, 900u) << "the indexes are written stamped at the emitter, not the snapshot";
  // An emitter at 0 stamps nothing.
  reclaimtest::stop_emitter(b.e());
  reclaimtest::start_emitter_at(b.e(), 0);
  EXPECT_EQ(query_index_checkpoint_publish(b.e(), 1000, &out), 1);
  EXPECT_EQ(out, 0u);
  reclaimtest::stop_emitter(b.e());
}

TEST(QidxPublish, NoSnapshotSeqOrEngineIsNotPublished) {
  uint64_t out = 5;
  EXPECT_EQ(engine_publish_query_index_checkpoint(nullptr, 10, &out), 1);
  EXPECT_EQ(out, 0u);
  BareEngine b;
  out = 5;
  EXPECT_EQ(engine_publish_query_index_checkpoint(b.e(), 0, &out), 1);
  EXPECT_EQ(out, 0u);
}

TEST(QidxPublish, RetiringSyncsTheIndexDirectoryAndAcceptsNone) {
  BareEngine b;
  applytest::SyncWatch watch;
  EXPECT_EQ(install_retire_query_checkpoints(b.e()), 0) << "no indexes directory";
  EXPECT_EQ(applytest::g_dir_syncs.load(), 0);
  ASSERT_EQ(mkdir(b.file("indexes").c_str(), 0755), 0);
  EXPECT_EQ(install_retire_query_checkpoints(b.e()), 0);
  EXPECT_EQ(applytest::g_dir_syncs.load(), 1);
  applytest::g_veto_dirs = true;
  EXPECT_EQ(install_retire_query_checkpoints(b.e()), -1) << "a failed sync is reported";
  applytest::g_veto_dirs = false;
  // A snapshot directory apart from the index directory is retired too.
  test_support::TempDir snapshots{"qidx-snap"};
  snprintf(b.e()->config.snapshot_dir, sizeof(b.e()->config.snapshot_dir), "%s", snapshots.path.c_str());
  ASSERT_EQ(mkdir((snapshots.path + "/indexes").c_str(), 0755), 0);
  applytest::g_dir_syncs = 0;
  EXPECT_EQ(install_retire_query_checkpoints(b.e()), 0);
  EXPECT_EQ(applytest::g_dir_syncs.load(), 2);
}

}  // namespace
