// The engine and its disks: the free-space reserve refuses new transfers before a disk is full (retries of known
// transfers, two-phase commits and rollbacks and reads go on, a refusal writes nothing, the node reports not ready)
// and admits again once space is back, also when the engine opens over a disk already low; the engine's own faults
// make the readiness verdict in their order; and a start on a disk too small for the active history segment says
// what it needs and why, and succeeds once the space is there (on a small loop-mounted filesystem, skipped where the
// machine cannot mount one).
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cluster/ledger_cluster_status.h"
#include "engine/ledger_engine_metrics.h"
#include "engine/transfer_test_support.h"
#include "support/node_api.h"
#include "support/test_small_fs.h"
#include "twophase/ledger_engine_twopc.h"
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

// The lines logged at WARN and above while it lives, unthrottled: (level, event, message).
struct LoggedEvents {
  struct Line {
    int level;
    std::string event, message;
  };
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<Line>& lines() {
    static std::vector<Line> v;
    return v;
  }
  static void capture(int level, const char*, const char* event, const char* message) {
    std::lock_guard<std::mutex> hold(mutex());
    lines().push_back(Line{level, event, message});
  }
  LoggedEvents() {
    lines().clear();
    ledger_log_throttle_set_window_ns(0);
    ledger_log_set_capture(capture);
  }
  ~LoggedEvents() {
    ledger_log_set_capture(nullptr);
    ledger_log_throttle_set_window_ns(1000000000ULL);
    waltest::quiet_logs();
  }
  std::vector<Line> named(const char* event) {
    std::lock_guard<std::mutex> hold(mutex());
    std::vector<Line> out;
    for (const Line& l : lines())
      if (l.event == event) out.push_back(l);
    return out;
  }
};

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

// Opened over a filesystem already below its reserve: the open says so, and only what is new is refused, once
// logged for the whole episode, with nothing of a refusal reaching the WAL; what the engine already knows (a
// retried id, the commit and rollback of holds made before) goes on. Room reported again reopens admission.
TEST(EngineDiskSpace, AnEngineOpenedOverALowDiskRefusesOnlyNewTransfersUntilTheDiskHasRoom) {
  HookedDisk disk;
  TempDir dir;
  EngineOptions o;
  o.tweak = [](NodeConfig* c) {
    c->disk_min_free_pct = 0;
    c->disk_min_free_bytes = 64 * MIB;
  };
  TransferResult held_commit{}, held_roll{};
  {
    TransferEngine f(o, dir.path);
    f.account(1);
    f.account(2);
    ASSERT_EQ(post(f.e(), req("before", 1, 2, 5)).status, uint32_t(OK));
    TransferRequest commit_later = req("hold-commit", 1, 2, 11), roll_later = req("hold-roll", 1, 2, 13);
    ASSERT_EQ(engine_reserve(f.e(), &commit_later, &held_commit), OK);
    ASSERT_EQ(engine_reserve(f.e(), &roll_later, &held_roll), OK);
  }
  g_free = 32 * MIB;  // half the reserve: low, not yet critical
  LoggedEvents events;
  TransferEngine f(o, dir.path);
  LedgerEngine* e = f.e();
  ledger_log_configure(LOG_LEVEL_WARN, LOG_FORMAT_PLAIN);
  std::vector<LoggedEvents::Line> watching = events.named("disk_reserve");
  ASSERT_EQ(watching.size(), 1u) << "every directory is on the one filesystem the hook reports";
  EXPECT_EQ(watching[0].level, int(LOG_LEVEL_ERROR));
  EXPECT_NE(watching[0].message.find("[disk] watching " + dir.path +
                                     ": 32 MiB free of 1024 MiB, reserve 64 MiB -- "
                                     "ALREADY BELOW IT"),
            std::string::npos)
      << watching[0].message;

  uint64_t frames = f.frames();
  uint64_t tail = wal_lane_assigned_seq(e->wal, 0);
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(post(e, req("new-" + std::to_string(i), 1, 2, 7)).status, uint32_t(ERR_CAPACITY)) << i;
  TransferRequest new_hold = req("new-hold", 1, 2, 3);
  TransferResult refused{};
  EXPECT_EQ(engine_reserve(e, &new_hold, &refused), ERR_CAPACITY);
  EXPECT_EQ(f.frames(), frames) << "a refused transfer writes nothing";
  EXPECT_EQ(wal_lane_assigned_seq(e->wal, 0), tail);
  EXPECT_EQ(e->write.admission.disk_rejected_total.load(), 4u);
  std::vector<LoggedEvents::Line> blocked = events.named("disk_capacity_admission_blocked");
  ASSERT_EQ(blocked.size(), 1u) << "once per episode";
  EXPECT_NE(blocked[0].message.find("[admit] DISK NEARLY FULL: " + dir.path +
                                    " has 32 MiB free of 1024 MiB, below its reserve of 64 MiB."),
            std::string::npos)
      << blocked[0].message;

  EXPECT_EQ(post(e, req("before", 1, 2, 5)).status, uint32_t(OK_DUPLICATE)) << "a known transfer is answered";
  TransferResult answer{};
  EXPECT_EQ(engine_commit(e, &answer, held_commit.identity), OK);
  EXPECT_EQ(engine_rollback(e, &answer, held_roll.identity), OK);
  EXPECT_EQ(f.net(2), 5 + 11) << "reads go on";

  EngineMetrics m{};
  engine_get_metrics(e, &m);
  EXPECT_EQ(m.disk_capacity_blocked, 1u);
  EXPECT_EQ(m.disk_free_critical, 0u);
  set_free(e, 31 * MIB);  // below half the reserve
  engine_get_metrics(e, &m);
  EXPECT_EQ(m.disk_free_critical, 1u);
  EXPECT_EQ(m.disk_free_bytes, 31 * MIB);
  EXPECT_EQ(m.disk_capacity_rejected, 4u);

  set_free(e, 512 * MIB);
  EXPECT_EQ(post(e, req("after", 1, 2, 7)).status, uint32_t(OK));
  EXPECT_EQ(post(e, req("after-2", 1, 2, 7)).status, uint32_t(OK));
  EXPECT_EQ(events.named("disk_capacity_admission_resumed").size(), 1u);
  EXPECT_EQ(events.named("disk_capacity_admission_blocked").size(), 1u);
  engine_get_metrics(e, &m);
  EXPECT_EQ(m.disk_capacity_blocked, 0u);
  EXPECT_EQ(m.disk_free_critical, 0u);
  EXPECT_EQ(f.net(2), 5 + 11 + 14);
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
    if (c.reason != NODE_READY) {
      EXPECT_EQ(readiness(all.e()), c.reason) << "with " << c.name << " added";
    }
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
