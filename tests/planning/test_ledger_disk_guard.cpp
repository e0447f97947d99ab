// The free-space guard over filesystems the statvfs hook stands in for: the reserve (a byte floor, a percentage or
// twice a checkpoint's measured burst plus the margin, at most half the filesystem, the cap logged once), the three
// verdicts with the low verdict's hysteresis, the burst's decay, the 250 ms sampling gate, one entry per device and
// the per-filesystem sample, a filesystem that cannot be read keeping its verdicts, a disabled guard answering
// nothing without sampling, and block preallocation where the filesystem cannot preallocate.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/ledger_log.h"
#include "foundation/ledger_status.h"
#include "planning/ledger_disk_guard.h"
#include "planning/ledger_io_stats.h"
#include "support/test_temp_dir.h"

namespace {

constexpr uint64_t MIB = 1ULL << 20;
constexpr uint64_t GIB = 1ULL << 30;
constexpr uint64_t TIB = 1ULL << 40;
constexpr uint64_t MARGIN = 768 * MIB;  // what the engine gives its guard
const char* const OTHER_FS = "/proc";   // a second device every Linux machine has; the hook answers for it

// What the hook answers: one figure pair for OTHER_FS, another for every other path.
std::atomic<uint64_t> g_free{0}, g_total{0}, g_other_free{0}, g_other_total{0};
std::atomic<int> g_fail{0};
int fake_statvfs(const char* path, uint64_t* free_bytes, uint64_t* total_bytes) {
  if (g_fail.load() != 0) {
    errno = EIO;
    return -1;
  }
  bool other = strcmp(path, OTHER_FS) == 0;
  *free_bytes = other ? g_other_free.load() : g_free.load();
  *total_bytes = other ? g_other_total.load() : g_total.load();
  return 0;
}

// The events logged at WARN and above while a test runs, unthrottled.
std::mutex g_events_mutex;
std::vector<std::pair<std::string, std::string>> g_events;
void capture_event(int, const char*, const char* event, const char* message) {
  std::lock_guard<std::mutex> hold(g_events_mutex);
  g_events.emplace_back(event, message);
}
std::vector<std::string> messages_of(const char* event) {
  std::lock_guard<std::mutex> hold(g_events_mutex);
  std::vector<std::string> out;
  for (const auto& e : g_events)
    if (e.first == event) out.push_back(e.second);
  return out;
}

struct GuardFixture : ::testing::Test {
  test_support::TempDir dir{"disk-guard"};
  DiskGuard guard;
  void SetUp() override {
    g_fail = 0;
    {
      std::lock_guard<std::mutex> hold(g_events_mutex);
      g_events.clear();
    }
    ledger_disk_guard_set_statvfs_hook(fake_statvfs);
    ledger_log_configure(LOG_LEVEL_WARN, LOG_FORMAT_PLAIN);
    ledger_log_throttle_set_window_ns(0);
    ledger_log_set_capture(capture_event);
  }
  void TearDown() override {
    ledger_log_set_capture(nullptr);
    ledger_log_throttle_set_window_ns(1000000000ULL);
    ledger_log_configure(LOG_LEVEL_ERROR, LOG_FORMAT_PLAIN);
    ledger_disk_guard_set_statvfs_hook(nullptr);
  }
  // A guard with the engine's margin watching the temporary directory on a filesystem of total bytes with free
  // bytes, sampled at once.
  void watch(uint32_t pct, uint64_t floor_bytes, uint64_t total, uint64_t free_bytes) {
    g_total = total;
    g_free = free_bytes;
    ledger_disk_guard_init(&guard, pct, floor_bytes);
    guard.burst_margin = MARGIN;
    ASSERT_EQ(ledger_disk_guard_add(&guard, dir.path.c_str()), 0);
    ledger_disk_guard_poll(&guard, 1);
  }
  // A checkpoint that consumed used bytes of the watched filesystem.
  void checkpoint_took(uint64_t used) {
    uint64_t before[DISK_GUARD_MAX_FS] = {g_free.load()};
    uint64_t after[DISK_GUARD_MAX_FS] = {g_free.load() - used};
    ledger_disk_guard_note_burst(&guard, before, after);
  }
  const DiskGuardFs& tightest() {
    const DiskGuardFs* t = ledger_disk_guard_tightest(&guard);
    EXPECT_NE(t, nullptr);
    return t != nullptr ? *t : guard.fs[0];
  }
};

TEST_F(GuardFixture, TheReserveIsTheLargestOfFloorPercentageAndBurstAtMostHalfTheFilesystem) {
  struct Case {
    const char* name;
    uint32_t pct;
    uint64_t floor_bytes, total, burst, reserve;
  } cases[] = {
      {"1 TiB at the defaults keeps 1% of it", 1, 2 * GIB, TIB, 0, TIB / 100},
      {"a 6 GiB checkpoint burst keeps twice it plus the margin", 1, 2 * GIB, TIB, 6 * GIB, 12 * GIB + MARGIN},
      {"a burst below the settings' reserve changes nothing", 1, 2 * GIB, TIB, GIB, TIB / 100},
      {"the floor above the percentage", 1, 2 * GIB, 100 * GIB, 0, 2 * GIB},
      {"3 GiB is too small for the floor: half of it", 1, 2 * GIB, 3 * GIB, 0, 3 * GIB / 2},
      {"a burst is capped at half too", 1, 0, 10 * GIB, 8 * GIB, 5 * GIB},
      {"a percentage of 70 counts as 50", 70, 0, 100 * GIB, 0, 50 * GIB},
  };
  for (const Case& c : cases) {
    watch(c.pct, c.floor_bytes, c.total, c.total);
    if (c.burst != 0) checkpoint_took(c.burst);
    EXPECT_EQ(tightest().reserve_bytes.load(), c.reserve) << c.name;
    if (c.burst != 0) continue;
    // The probe's reserve is the same figure without a burst, and logs nothing.
    int ok = 0;
    EXPECT_EQ(ledger_disk_guard_reserve_for_path(dir.path.c_str(), c.pct, c.floor_bytes, &ok), c.reserve) << c.name;
    EXPECT_EQ(ok, 1) << c.name;
  }
  EXPECT_NEAR(double(TIB / 100) / double(GIB), 10.24, 0.005);
  EXPECT_EQ(guard.min_free_pct, 50u);
}

TEST_F(GuardFixture, ACappedReserveIsLoggedOncePerFilesystemWithWhatItWanted) {
  watch(1, 2 * GIB, 3 * GIB, 3 * GIB);
  for (int i = 0; i < 3; i++)
    ledger_disk_guard_poll(&guard, 1);
  std::vector<std::string> capped = messages_of("disk_reserve_capped");
  ASSERT_EQ(capped.size(), 1u);
  for (const char* part : {"holds 3072 MiB, too small for the 2048 MiB reserve", "disk_min_free_bytes=2048 MiB, 1%",
                           "burst 0 MiB x 2 + 768 MiB", "reserving half of it (1536 MiB)", dir.path.c_str()})
    EXPECT_NE(capped[0].find(part), std::string::npos) << part << "\nin: " << capped[0];
  // The probe's reserve is computed without a word.
  EXPECT_EQ(ledger_disk_guard_reserve_for_path(dir.path.c_str(), 1, 2 * GIB, nullptr), 3 * GIB / 2);
  EXPECT_EQ(messages_of("disk_reserve_capped").size(), 1u);
}

TEST_F(GuardFixture, LowCriticalAndExhaustedByTheirShareOfTheReserveLowClearingAnEighthAboveIt) {
  const uint64_t reserve = 64 * MIB;
  watch(0, reserve, 1024 * MIB, reserve);
  struct Step {
    uint64_t free_bytes;
    int low, critical, exhausted;
  } steps[] = {
      {reserve, 0, 0, 0},
      {reserve - 1, 1, 0, 0},
      {reserve / 2 - 1, 1, 1, 0},
      {reserve / 4 - 1, 1, 1, 1},
      {reserve / 4, 1, 1, 0},
      {reserve / 2, 1, 0, 0},
      {reserve, 1, 0, 0},  // at the reserve again, still low
      {reserve + reserve / 8 - 1, 1, 0, 0},
      {reserve + reserve / 8, 0, 0, 0},
      {reserve, 0, 0, 0},  // cleared: the reserve itself is not below it
  };
  for (const Step& s : steps) {
    g_free = s.free_bytes;
    ledger_disk_guard_poll(&guard, 1);
    EXPECT_EQ(ledger_disk_guard_low(&guard), s.low) << s.free_bytes;
    EXPECT_EQ(ledger_disk_guard_critical(&guard), s.critical) << s.free_bytes;
    EXPECT_EQ(ledger_disk_guard_exhausted(&guard), s.exhausted) << s.free_bytes;
  }
  const DiskGuardFs& t = tightest();
  EXPECT_EQ(t.free_bytes.load(), reserve);
  EXPECT_EQ(t.total_bytes.load(), 1024 * MIB);
  EXPECT_EQ(std::string(t.path), dir.path);
}

TEST_F(GuardFixture, ABurstDecaysByAnEighthPerCheckpointAndJumpsToALargerOne) {
  watch(1, 2 * GIB, TIB, 512 * GIB);
  checkpoint_took(8 * GIB);
  EXPECT_EQ(guard.fs[0].burst_bytes.load(), 8 * GIB);
  EXPECT_EQ(guard.fs[0].reserve_bytes.load(), 16 * GIB + MARGIN) << "note_burst samples again";
  // Checkpoints that take nothing let the measurement fade; free space that grew counts as nothing taken.
  checkpoint_took(0);
  EXPECT_EQ(guard.fs[0].burst_bytes.load(), 7 * GIB);
  uint64_t before[DISK_GUARD_MAX_FS] = {g_free.load()}, after[DISK_GUARD_MAX_FS] = {g_free.load() + GIB};
  ledger_disk_guard_note_burst(&guard, before, after);
  EXPECT_EQ(guard.fs[0].burst_bytes.load(), 7 * GIB - 7 * GIB / 8);  // 6.125 GiB
  EXPECT_EQ(guard.fs[0].reserve_bytes.load(), 2 * (7 * GIB - 7 * GIB / 8) + MARGIN);
  checkpoint_took(10 * GIB);
  EXPECT_EQ(guard.fs[0].burst_bytes.load(), 10 * GIB);
  // Without both arrays nothing is measured, though the guard still samples.
  uint64_t polls = guard.polls.load();
  ledger_disk_guard_note_burst(&guard, before, nullptr);
  EXPECT_EQ(guard.fs[0].burst_bytes.load(), 10 * GIB);
  EXPECT_EQ(guard.polls.load(), polls + 1);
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
  EXPECT_EQ(ledger_disk_guard_exhausted(&guard), 1);
  // A filesystem that cannot be read keeps its last verdicts, and says so once.
  g_fail = 1;
  g_free = 512 * MIB;
  ledger_disk_guard_poll(&guard, 1);
  ledger_disk_guard_poll(&guard, 1);
  EXPECT_EQ(ledger_disk_guard_low(&guard), 1);
  EXPECT_EQ(ledger_disk_guard_exhausted(&guard), 1);
  EXPECT_EQ(guard.statvfs_failures.load(), 2u);
  EXPECT_EQ(messages_of("disk_statvfs_failed").size(), 1u);
  // A filesystem that reports no size can never be low.
  g_fail = 0;
  g_total = 0;
  g_free = 0;
  ledger_disk_guard_poll(&guard, 1);
  ledger_disk_guard_poll(&guard, 1);
  EXPECT_EQ(ledger_disk_guard_low(&guard), 0);
  EXPECT_EQ(ledger_disk_guard_exhausted(&guard), 0);
  EXPECT_EQ(tightest().reserve_bytes.load(), 0u);
  EXPECT_EQ(messages_of("disk_size_unknown").size(), 1u);
}

TEST_F(GuardFixture, OneEntryPerDeviceEachSampledInItsSlot) {
  struct stat a {};
  struct stat b {};
  ASSERT_EQ(stat(dir.path.c_str(), &a), 0);
  ASSERT_EQ(stat(OTHER_FS, &b), 0);
  ASSERT_NE(a.st_dev, b.st_dev) << "the test needs the temporary directory and " << OTHER_FS << " apart";
  watch(0, 64 * MIB, 1024 * MIB, 900 * MIB);
  EXPECT_EQ(ledger_disk_guard_add(&guard, dir.path.c_str()), 0);
  EXPECT_EQ(ledger_disk_guard_add(&guard, dir.file(".").c_str()), 0);
  EXPECT_EQ(guard.fs_count.load(), 1u);
  EXPECT_EQ(ledger_disk_guard_add(&guard, dir.file("missing").c_str()), -1);
  EXPECT_EQ(ledger_disk_guard_add(&guard, ""), -1);
  g_other_total = 2048 * MIB;
  g_other_free = 50 * MIB;
  ASSERT_EQ(ledger_disk_guard_add(&guard, OTHER_FS), 0);
  EXPECT_EQ(guard.fs_count.load(), 2u);
  uint64_t out[DISK_GUARD_MAX_FS];
  memset(out, 0xAB, sizeof out);
  ledger_disk_guard_sample(&guard, out);
  EXPECT_EQ(out[0], 900 * MIB);
  EXPECT_EQ(out[1], 50 * MIB);
  for (uint32_t i = 2; i < DISK_GUARD_MAX_FS; i++)
    EXPECT_EQ(out[i], 0u) << i;
  // The one with the least room above its reserve names the verdicts' figures; only it is low.
  EXPECT_EQ(std::string(tightest().path), OTHER_FS);
  EXPECT_EQ(ledger_disk_guard_low(&guard), 1);
  EXPECT_EQ(guard.fs[0].low.load(), 0u);
  // A burst is measured per filesystem.
  uint64_t after[DISK_GUARD_MAX_FS] = {out[0] - GIB / 4, out[1]};
  ledger_disk_guard_note_burst(&guard, out, after);
  EXPECT_EQ(guard.fs[0].burst_bytes.load(), GIB / 4);
  EXPECT_EQ(guard.fs[1].burst_bytes.load(), 0u);
}

TEST_F(GuardFixture, ADisabledOrMissingGuardAnswersNothingWithoutSampling) {
  watch(0, 0, 1024 * MIB, 512 * MIB);
  EXPECT_EQ(guard.enabled, 0u);
  EXPECT_EQ(ledger_disk_guard_low(&guard), 0);
  EXPECT_EQ(ledger_disk_guard_critical(&guard), 0);
  EXPECT_EQ(ledger_disk_guard_exhausted(&guard), 0);
  uint64_t out[DISK_GUARD_MAX_FS];
  memset(out, 0xAB, sizeof out);
  ledger_disk_guard_sample(&guard, out);
  for (uint64_t v : out)
    EXPECT_EQ(v, 0u);
  checkpoint_took(256 * MIB);
  EXPECT_EQ(guard.fs[0].burst_bytes.load(), 0u);
  EXPECT_EQ(guard.polls.load(), 0u) << "a disabled guard never asks the filesystem";
  EXPECT_EQ(ledger_disk_guard_reserve_for_path(dir.path.c_str(), 0, 0, nullptr), 0u);

  EXPECT_EQ(ledger_disk_guard_low(nullptr), 0);
  EXPECT_EQ(ledger_disk_guard_critical(nullptr), 0);
  EXPECT_EQ(ledger_disk_guard_exhausted(nullptr), 0);
  EXPECT_EQ(ledger_disk_guard_tightest(nullptr), nullptr);
  ledger_disk_guard_init(&guard, 1, 0);
  EXPECT_EQ(ledger_disk_guard_tightest(&guard), nullptr) << "nothing watched";
  ledger_disk_guard_sample(nullptr, out);
  ledger_disk_guard_note_burst(nullptr, out, out);
  g_fail = 1;
  int ok = 7;
  EXPECT_EQ(ledger_disk_guard_reserve_for_path(dir.path.c_str(), 1, GIB, &ok), 0u);
  EXPECT_EQ(ok, 0);
}

// Preallocation answers 1 where the filesystem cannot allocate (the caller carries on), -1 on another error, and
// 0 without a call for no descriptor or no length.
TEST(FsReserve, AllocatesOrAnswersOneWhereTheFilesystemCannot) {
  test_support::TempDir dir{"fs-reserve"};
  int file = open(dir.file("f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0);
  int read_only = open(dir.file("f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(read_only, 0);
  int proc_file = open("/proc/self/comm", O_WRONLY | O_CLOEXEC);  // procfs has no block allocation
  struct Case {
    const char* name;
    int fd;
    uint64_t length;
    int want;
  } cases[] = {
      {"a negative descriptor", -1, 4096, 0},
      {"a zero length", read_only, 0, 0},
      {"a descriptor not open for writing", read_only, 4096, -1},
      {"a filesystem without allocation", proc_file, 4096, 1},
  };
  for (const Case& c : cases) {
    if (c.fd == proc_file && proc_file < 0) continue;
    EXPECT_EQ(ledger_fs_reserve(c.fd, 0, c.length), c.want) << c.name;
  }
  // A file of its final size (as a segment is) gets its blocks and keeps that size.
  ASSERT_EQ(ftruncate(file, 1 * MIB), 0);
  int rc = ledger_fs_reserve(file, 0, 1 * MIB);
  EXPECT_NE(rc, -1);
  struct stat st {};
  ASSERT_EQ(fstat(file, &st), 0);
  EXPECT_EQ(st.st_size, off_t(1 * MIB));
  if (rc == 0) {
    EXPECT_GE(uint64_t(st.st_blocks) * 512, 1 * MIB);
  }
  if (proc_file >= 0) close(proc_file);
  close(read_only);
  close(file);
}

}  // namespace
