// The free-space guard over filesystems the statvfs hook stands in for: the reserve (a byte floor or a percentage,
// at most half the filesystem), the low verdict with its hysteresis, the 250 ms sampling gate, one entry per
// device, a filesystem that cannot be read keeping its verdict, and a disabled guard answering nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "foundation/ledger_status.h"
#include "planning/ledger_disk_guard.h"
#include "support/test_temp_dir.h"

namespace {

constexpr uint64_t MIB = 1ULL << 20;
constexpr uint64_t GIB = 1ULL << 30;

// What the hook answers for every path.
std::atomic<uint64_t> g_free{0}, g_total{0};
std::atomic<int> g_fail{0};
int fake_statvfs(const char*, uint64_t* free_bytes, uint64_t* total_bytes) {
  if (g_fail.load() != 0) return -1;
  *free_bytes = g_free.load();
  *total_bytes = g_total.load();
  return 0;
}

struct GuardFixture : ::testing::Test {
  test_support::TempDir dir{"disk-guard"};
  DiskGuard guard;
  void SetUp() override {
    g_fail = 0;
    ledger_disk_guard_set_statvfs_hook(fake_statvfs);
  }
  void TearDown() override { ledger_disk_guard_set_statvfs_hook(nullptr); }
  // A guard watching the temporary directory on a filesystem of total bytes with free bytes, sampled at once.
  void watch(uint32_t pct, uint64_t floor_bytes, uint64_t total, uint64_t free_bytes) {
    g_total = total;
    g_free = free_bytes;
    ledger_disk_guard_init(&guard, pct, floor_bytes);
    ASSERT_EQ(ledger_disk_guard_add(&guard, dir.path.c_str()), 0);
    ledger_disk_guard_poll(&guard, 1);
  }
  DiskGuardTightest tightest() {
    DiskGuardTightest t{};
    EXPECT_EQ(ledger_disk_guard_tightest(&guard, &t), 1);
    return t;
  }
};

TEST_F(GuardFixture, TheReserveIsTheLargerSettingAndAtMostHalfTheFilesystem) {
  struct Case {
    uint32_t pct;
    uint64_t floor_bytes, total, reserve;
  } cases[] = {
      {1, 2 * GIB, 1024 * GIB, 1024 * GIB / 100},                                // a percentage above the floor
      {1, 2 * GIB, 100 * GIB, 2 * GIB},                                          // the floor above the percentage
      {1, 2 * GIB, 3 * GIB, 3 * GIB / 2},                                        // too small a filesystem: half of it
      {1, 2 * GIB, 256 * MIB, 128 * MIB},         {70, 0, 100 * GIB, 50 * GIB},  // a percentage above 50 counts as 50
  };
  for (const Case& c : cases) {
    watch(c.pct, c.floor_bytes, c.total, c.total);
    EXPECT_EQ(tightest().reserve_bytes, c.reserve) << c.pct << "% " << c.floor_bytes << " of " << c.total;
    int ok = 0;
    EXPECT_EQ(ledger_disk_guard_reserve_for_path(dir.path.c_str(), c.pct, c.floor_bytes, &ok), c.reserve);
    EXPECT_EQ(ok, 1);
  }
}

TEST_F(GuardFixture, LowBelowTheReserveUntilFreeSpaceClimbsAnEighthAboveIt) {
  const uint64_t reserve = 64 * MIB;
  watch(0, reserve, 1024 * MIB, reserve);
  EXPECT_EQ(ledger_disk_guard_low(&guard), 0);
  struct Step {
    uint64_t free_bytes;
    int low;
  } steps[] = {
      {reserve - 1, 1},
      {reserve, 1},  // at the reserve again, still low
      {reserve + reserve / 8 - 1, 1},
      {reserve + reserve / 8, 0},
      {reserve, 0},  // cleared: the reserve itself is not below it
  };
  for (const Step& s : steps) {
    g_free = s.free_bytes;
    ledger_disk_guard_poll(&guard, 1);
    EXPECT_EQ(ledger_disk_guard_low(&guard), s.low) << s.free_bytes;
  }
  DiskGuardTightest t = tightest();
  EXPECT_EQ(t.free_bytes, reserve);
  EXPECT_EQ(t.total_bytes, 1024 * MIB);
  EXPECT_EQ(std::string(t.path), dir.path);
}

TEST_F(GuardFixture, AnUnforcedQueryKeepsTheLastVerdictWithinTheSamplingGate) {
  watch(0, 64 * MIB, 1024 * MIB, 512 * MIB);
  uint64_t polls = guard.polls.load();
  g_free = MIB;
  // Just sampled: a query within the gate answers from that sample without asking the filesystem again. (A
  // machine that stalled this thread past the gate lets it sample; only the in-gate answer is checked.)
  uint64_t sampled_at = guard.last_poll_ns.load();
  int low = ledger_disk_guard_low(&guard);
  if (ledger_mono_ns() - sampled_at < DISK_GUARD_POLL_NS) {
    EXPECT_EQ(low, 0);
    EXPECT_EQ(guard.polls.load(), polls);
  }
  ledger_disk_guard_poll(&guard, 1);
  EXPECT_EQ(ledger_disk_guard_low(&guard), 1);
  // A filesystem that cannot be read keeps its last verdict.
  g_fail = 1;
  g_free = 512 * MIB;
  ledger_disk_guard_poll(&guard, 1);
  EXPECT_EQ(ledger_disk_guard_low(&guard), 1);
  EXPECT_EQ(guard.statvfs_failures.load(), 1u);
}

TEST_F(GuardFixture, OneEntryPerDeviceAndNoVerdictWhenDisabledOrMissing) {
  watch(0, 64 * MIB, 1024 * MIB, MIB);
  EXPECT_EQ(ledger_disk_guard_add(&guard, dir.path.c_str()), 0);
  EXPECT_EQ(ledger_disk_guard_add(&guard, dir.file(".").c_str()), 0);
  EXPECT_EQ(guard.fs_count.load(), 1u);
  EXPECT_EQ(ledger_disk_guard_add(&guard, dir.file("missing").c_str()), -1);
  EXPECT_EQ(ledger_disk_guard_add(&guard, ""), -1);
  EXPECT_EQ(ledger_disk_guard_low(&guard), 1);

  watch(0, 0, 1024 * MIB, MIB);
  EXPECT_EQ(guard.enabled, 0u);
  EXPECT_EQ(ledger_disk_guard_low(&guard), 0);
  EXPECT_EQ(ledger_disk_guard_low(nullptr), 0);
  EXPECT_EQ(ledger_disk_guard_tightest(nullptr, nullptr), 0);
  EXPECT_EQ(ledger_disk_guard_reserve_for_path(dir.path.c_str(), 0, 0, nullptr), 0u);
}

}  // namespace
