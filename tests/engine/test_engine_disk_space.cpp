// The engine and its disks: the free-space reserve refuses new transfers before a disk is full (retries of known
// transfers and reads go on, the node reports not ready) and admits again once space is back; the engine's own
// faults make the readiness verdict in their order; and a start on a disk too small for the active history segment
// says what it needs and why, and succeeds once the space is there (on a small loop-mounted filesystem, skipped
// where the machine cannot mount one).
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>

#include "cluster/ledger_cluster_status.h"
#include "engine/ledger_engine_metrics.h"
#include "support/test_small_fs.h"
#include "transfer_test_support.h"
#include "wal/wal.h"

using namespace xfertest;

namespace {

constexpr uint64_t MIB = 1ULL << 20;

// Every guarded filesystem as the hook reports it: 1 GiB in size with g_free bytes free.
std::atomic<uint64_t> g_free{1024 * MIB};
int fake_statvfs(const char*, uint64_t* free_bytes, uint64_t* total_bytes) {
  *free_bytes = g_free.load();
  *total_bytes = 1024 * MIB;
  return 0;
}

struct HookedDisk {
  HookedDisk() {
    g_free = 1024 * MIB;
    ledger_disk_guard_set_statvfs_hook(fake_statvfs);
  }
  ~HookedDisk() { ledger_disk_guard_set_statvfs_hook(nullptr); }
};

void set_free(LedgerEngine* e, uint64_t bytes) {
  g_free = bytes;
  ledger_disk_guard_poll(&e->write.admission.disk_guard, 1);
}

uint32_t readiness(LedgerEngine* e, uint32_t* detail = nullptr) {
  uint32_t reason = 99;
  int ready = engine_node_readiness(e, &reason, detail);
  EXPECT_EQ(ready, reason == NODE_READY ? 1 : 0) << reason;
  return reason;
}

TEST(EngineDiskSpace, TheReserveRefusesNewTransfersFirstAndAdmitsAgainOnceSpaceIsBack) {
  HookedDisk disk;
  EngineOptions o;
  o.tweak = [](NodeConfig* c) {
    c->disk_min_free_pct = 0;
    c->disk_min_free_bytes = 64 * MIB;
  };
  TransferEngine f(o);
  LedgerEngine* e = f.e();
  f.account(1);
  f.account(2);
  ASSERT_EQ(post(e, req("before", 1, 2, 5)).status, uint32_t(OK));
  EXPECT_EQ(readiness(e), uint32_t(NODE_READY));

  set_free(e, 32 * MIB);
  EXPECT_EQ(post(e, req("while-low", 1, 2, 7)).status, uint32_t(ERR_CAPACITY));
  EXPECT_EQ(post(e, req("before", 1, 2, 5)).status, uint32_t(OK_DUPLICATE)) << "a known transfer is answered";
  EXPECT_EQ(f.net(2), 5) << "reads go on";
  EXPECT_EQ(readiness(e), uint32_t(NODE_READY_DISK_RESERVE));
  EXPECT_EQ(e->write.admission.disk_rejected_total.load(), 1u);
  EngineMetrics m{};
  engine_get_metrics(e, &m);
  EXPECT_EQ(m.disk_capacity_blocked, 1u);
  EXPECT_EQ(m.disk_free_bytes, 32 * MIB);
  EXPECT_EQ(m.disk_reserve_bytes, 64 * MIB);
  EXPECT_EQ(m.cluster.node_ready_reason, uint32_t(NODE_READY_DISK_RESERVE));

  // Back above the reserve, but not by the eighth it must climb: still refused.
  set_free(e, 70 * MIB);
  EXPECT_EQ(post(e, req("just-above", 1, 2, 7)).status, uint32_t(ERR_CAPACITY));
  set_free(e, 512 * MIB);
  EXPECT_EQ(post(e, req("after", 1, 2, 7)).status, uint32_t(OK));
  EXPECT_EQ(f.net(2), 12);
  EXPECT_EQ(readiness(e), uint32_t(NODE_READY));
}

// The engine's own reasons, each alone on a fresh engine and in their order when several hold.
TEST(EngineDiskSpace, TheEnginesOwnFaultsMakeTheVerdictInTheirOrder) {
  HookedDisk disk;
  struct Case {
    const char* name;
    void (*make)(LedgerEngine*);
    uint32_t reason, detail;
  } cases[] = {
      {"disk reserve", [](LedgerEngine* e) { set_free(e, MIB); }, NODE_READY_DISK_RESERVE, 0},
      {"control account", [](LedgerEngine* e) { e->latches.control_account_diverged.store(1); },
       NODE_READY_CONTROL_ACCOUNT_DIVERGED, 0},
      {"WAL", [](LedgerEngine* e) { wal_mark_unhealthy(e->wal, ERR_DISK_WRITE, "test"); }, NODE_READY_WAL_FAILED,
       ERR_DISK_WRITE},
      {"WAL timeout", [](LedgerEngine* e) { wal_mark_unhealthy(e->wal, ERR_WAL_TIMEOUT, "test"); },
       NODE_READY_WAL_FAILED, ERR_WAL_TIMEOUT},
      {"WAL quorum", [](LedgerEngine* e) { wal_mark_unhealthy(e->wal, ERR_QUORUM_TIMEOUT, "test"); }, NODE_READY, 0},
      {"settle order", [](LedgerEngine* e) { e->write.settle_degraded.store(1); }, NODE_READY_SETTLE_ORDER_DEGRADED, 0},
      {"halted", [](LedgerEngine* e) { ledger_halt(e, ERR_CORRUPTION, "test halt"); }, NODE_READY_ENGINE_HALTED, 0},
  };
  EngineOptions o;
  o.tweak = [](NodeConfig* c) {
    c->disk_min_free_pct = 0;
    c->disk_min_free_bytes = 64 * MIB;
  };
  TransferEngine all(o);
  for (const Case& c : cases) {
    g_free = 1024 * MIB;
    TransferEngine f(o);
    ASSERT_EQ(readiness(f.e()), uint32_t(NODE_READY)) << c.name;
    c.make(f.e());
    uint32_t detail = 77;
    EXPECT_EQ(readiness(f.e(), &detail), c.reason) << c.name;
    EXPECT_EQ(detail, c.detail) << c.name;
    // On one engine the causes pile up in this order, each later one outranking those before it.
    c.make(all.e());
    if (c.reason != NODE_READY) EXPECT_EQ(readiness(all.e()), c.reason) << "with " << c.name << " added";
  }
}

TEST(EngineDiskSpace, AStartOnADiskTooSmallForTheHistorySegmentSaysWhatItNeedsAndWhy) {
  test_support::SmallFilesystem fs(640ULL << 20);
  if (!fs.mounted) GTEST_SKIP() << "needs a small filesystem of its own: " << fs.why_not;
  ASSERT_TRUE(fs.fill_leaving(200 * MIB));
  NodeConfig c = opentest::test_config(fs.path("data"));
  c.disk_min_free_pct = 1;  // the shipped reserve, which the text must name
  c.disk_min_free_bytes = 2048 * MIB;
  std::string err;
  { opentest::EnginePtr refused = opentest::open_engine(c, &err); }
  for (const char* part :
       {"segment_dir_scan failed: no room to open the active history segment in ",
        "/data/segments (No space left on device): it preallocates 384 MiB",
        "A start needs at least 384 MiB free there", "free-space reserve of ",
        "disk_min_free_pct=1, disk_min_free_bytes=2048 MiB",
        "wal_segment_count=8 x wal_segment_bytes=1 MiB x 1 lane(s)", "put segments_dir on a larger filesystem"})
    EXPECT_NE(err.find(part), std::string::npos) << part << "\nin: " << err;
  // The figure it names is what is free once the refused preallocation gave its blocks back.
  size_t at = err.find("filesystem has ");
  ASSERT_NE(at, std::string::npos) << err;
  uint64_t named = strtoull(err.c_str() + at + strlen("filesystem has "), nullptr, 10);
  EXPECT_GE(named, 150u) << err;
  EXPECT_LE(named, 200u) << err;
  // What the text asks for is enough.
  fs.release();
  c.disk_min_free_bytes = 16 * MIB;
  opentest::EnginePtr started = opentest::open_engine(c, &err);
  EXPECT_EQ(err, "");
}

}  // namespace
