// CPU budget: quota parsing, quota discovery over a fake cgroup mount, the effective count, the thread split,
// the thread inventory and the unseen-quota warning.
#include <gtest/gtest.h>

#include <sched.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "foundation/ledger_log.h"
#include "planning/fake_cgroup_mount.h"
#include "planning/ledger_cpu_budget.h"

namespace {

// The CPU quota files of the fake mount.
class FakeCpuCgroupMount : public FakeCgroupMount {
 protected:
  // A version 2 group lies directly under the mount, and "" stands for the root group. The text is
  // written as given, so tests pass the newline and any malformed content themselves.
  void V2Max(const std::string& group, const std::string& text) { File(group + "/cpu.max", text); }
  // Version 1 groups lie under the /cpu controller directory and split the limit over two files,
  // which lets a test leave one out or spoil it.
  void V1Quota(const std::string& group, const std::string& quota, const std::string& period) {
    File("/cpu" + group + "/cpu.cfs_quota_us", quota);
    File("/cpu" + group + "/cpu.cfs_period_us", period);
  }

  // Bundles the return value with both output parameters of ledger_cpu_cgroup_limit.
  struct Result {
    int64_t cpus;
    std::string path;
    int32_t unseen;
  };
  Result Limit(const char* proc_text) {
    char path[256];
    // Filled with a non-zero byte so that a path left unwritten or without its terminator shows up
    // in the comparison instead of passing as an empty string.
    memset(path, 'x', sizeof(path));
    // Neither 0 nor 1, so a call that never sets the flag is noticed.
    int32_t unseen = 7;
    int64_t cpus = ledger_cpu_cgroup_limit(mount_.c_str(), proc_text, path, sizeof(path), &unseen);
    return Result{cpus, path, unseen};
  }
};

// A partial CPU is rounded up: 150000 / 100000 = 1.5 gives 2, and 50000 / 100000 gives 1. Anything
// malformed, zero or negative yields 0, which stands for "no limit".
TEST(CpuBudgetParse, Version2CpuMax) {
  struct Case {
    const char* text;
    int64_t cpus;
  } cases[] = {
      {"max 100000\n", 0},
      {"150000 100000\n", 2},
      {"50000 100000\n", 1},
      {"100000 100000\n", 1},
      {"400000 100000", 4},
      {" \t200000 100000\n", 2},
      {"200000\t100000 \n", 2},
      {"max 100000\n150000 100000\n", 0},  // only the first line counts
      {"150000 100000\nmax 100000\n", 2},
      {"0 100000\n", 0},
      {"-1 100000\n", 0},
      {"100000 0\n", 0},
      {"100000 -5\n", 0},
      {"150000\n", 0},
      {"150000 100000 7\n", 0},
      {"abc 100000\n", 0},
      {"150000x 100000\n", 0},
      {"", 0},
      {"99999999999999999999 100000\n", 0},  // out of range is not a limit
      {"9223372036854775807 1\n", INT64_MAX},
      {"9223372036854775807 2\n", 4611686018427387904LL},
  };
  // The largest quota with period 2 checks the rounding itself: adding period - 1 before dividing
  // would overflow int64_t, while the right answer is 4611686018427387904.
  for (const Case& c : cases)
    EXPECT_EQ(ledger_cpu_budget_parse_cgroup_v2(c.text), c.cpus) << "'" << c.text << "'";
  EXPECT_EQ(ledger_cpu_budget_parse_cgroup_v2(nullptr), 0);
}

// Same rounding as version 2, with numbers already parsed. A quota of 1 in 100000 still gives 1
// CPU, and a period of 0 must not reach the division.
TEST(CpuBudgetParse, Version1QuotaAndPeriod) {
  struct Case {
    int64_t quota;
    int64_t period;
    int64_t cpus;
  } cases[] = {
      {-1, 100000, 0},  // unlimited
      {150000, 100000, 2}, {50000, 100000, 1}, {200000, 100000, 2}, {1, 100000, 1},
      {0, 100000, 0},      {100000, 0, 0},     {100000, -1, 0},     {INT64_MAX, 1, INT64_MAX},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ledger_cpu_budget_parse_cgroup_v1(c.quota, c.period), c.cpus) << c.quota << "/" << c.period;
  }
}

// The smallest limit on the way up counts: 4 CPUs at the group, 1 at its parent, 8 at the root
// give 1. The reported path is still the process's own group, not the level that set the limit.
TEST_F(FakeCpuCgroupMount, Version2ParentQuotaTighterThanChildWins) {
  V2Max("/a", "100000 100000\n");
  V2Max("/a/b", "400000 100000\n");
  V2Max("", "800000 100000\n");
  Result r = Limit("0::/a/b\n");
  EXPECT_EQ(r.cpus, 1);
  EXPECT_EQ(r.path, "/a/b");
  EXPECT_EQ(r.unseen, 0);
}

TEST_F(FakeCpuCgroupMount, Version2ChildTighterThanParentWins) {
  V2Max("/a", "max 100000\n");
  // 2.5 CPUs, rounded up to 3. The parent's "max" is passed over.
  V2Max("/a/b", "250000 100000\n");
  EXPECT_EQ(Limit("0::/a/b\n").cpus, 3);
}

TEST_F(FakeCpuCgroupMount, Version2RootQuotaIsPartOfTheWalk) {
  // The group exists but has no cpu.max, so the walk has to go on to the root. The trailing slash
  // in the group name must not disturb it.
  Dir("/a/b");
  V2Max("", "300000 100000\n");
  EXPECT_EQ(Limit("0::/a/b/\n").cpus, 3);
}

// No limit and not unseen: the files were found and say there is none, which is different from not
// finding them.
TEST_F(FakeCpuCgroupMount, Version2MaxEverywhereIsNoLimit) {
  V2Max("/svc", "max 100000\n");
  V2Max("", "max 100000\n");
  Result r = Limit("0::/svc\n");
  EXPECT_EQ(r.cpus, 0);
  EXPECT_EQ(r.path, "/svc");
  EXPECT_EQ(r.unseen, 0);
}

// The tightest level is the parent with 2 CPUs. The -1 in between must be skipped; taken as a
// number it would be the minimum.
TEST_F(FakeCpuCgroupMount, Version1ParentQuotaWinsAndUnlimitedLevelsAreSkipped) {
  V1Quota("/a", "200000\n", "100000\n");
  V1Quota("/a/b", "-1\n", "100000\n");
  V1Quota("/a/b/c", "500000\n", "100000\n");
  Result r = Limit("4:memory:/elsewhere\n3:cpu,cpuacct:/a/b/c\n");
  EXPECT_EQ(r.cpus, 2);
  EXPECT_EQ(r.path, "/a/b/c");
  EXPECT_EQ(r.unseen, 0);
}

TEST_F(FakeCpuCgroupMount, Version1UnlimitedQuotaGivesNoLimit) {
  V1Quota("/a", "-1\n", "100000\n");
  EXPECT_EQ(Limit("3:cpu,cpuacct:/a\n").cpus, 0);
}

// A quota without a usable period is dropped, not divided by an assumed one. With a period of
// 100000 the first level would have given 1 CPU.
TEST_F(FakeCpuCgroupMount, Version1MissingOrBadPeriodGivesNoLimitAtThatLevel) {
  File("/cpu/a/cpu.cfs_quota_us", "100000\n");  // no period file
  V1Quota("/a/b", "300000\n", "garbage\n");
  V1Quota("/a/b/c", "300000\n", "0\n");
  EXPECT_EQ(Limit("3:cpu:/a/b/c\n").cpus, 0);
}

TEST_F(FakeCpuCgroupMount, ControllerListMustNameCpuItself) {
  V1Quota("/g", "100000\n", "100000\n");
  // cpuset and cpuacct are other controllers; a line without two colons is skipped.
  EXPECT_EQ(Limit("2:cpuset:/g\n1:cpuacct:/g\nnot a cgroup line\n").cpus, 0);
  EXPECT_EQ(Limit("2:cpuset,cpu:/g\n").cpus, 1);
  // Accepts cpu in the middle of the list, and a last line without a newline.
  EXPECT_EQ(Limit("garbage\n1:cpuacct,cpu,memory:/g").cpus, 1);
}

TEST_F(FakeCpuCgroupMount, OverlongLineIsCutAndFollowingLinesStillRead) {
  V2Max("/a", "200000 100000\n");
  // The first line is longer than 700 characters. Its tail must be discarded up to the newline,
  // not read as the start of another line.
  std::string text = "7:memory:/" + std::string(700, 'm') + "\n0::/a\n";
  EXPECT_EQ(Limit(text.c_str()).cpus, 2);
}

// Each hierarchy yields its own minimum, then the smaller one is taken along with its path. At 2
// against 2 the version 2 path is reported, and "no limit" on one side never beats a number on the
// other.
TEST_F(FakeCpuCgroupMount, BothHierarchiesSmallerLimitWinsAndTieGoesToVersion2) {
  struct Case {
    const char* v2_max;
    const char* v1_quota;
    int64_t cpus;
    const char* path;
  } cases[] = {
      {"400000 100000\n", "200000\n", 2, "/v1group"}, {"200000 100000\n", "400000\n", 2, "/v2group"},
      {"200000 100000\n", "200000\n", 2, "/v2group"}, {"max 100000\n", "300000\n", 3, "/v1group"},
      {"300000 100000\n", "-1\n", 3, "/v2group"},
  };
  for (const Case& c : cases) {
    // The same two groups are rewritten for each row, so the mount always holds just the current
    // pair.
    V2Max("/v2group", c.v2_max);
    V1Quota("/v1group", c.v1_quota, "100000\n");
    Result r = Limit("0::/v2group\n3:cpu,cpuacct:/v1group\n");
    EXPECT_EQ(r.cpus, c.cpus) << c.v2_max << " / " << c.v1_quota;
    EXPECT_EQ(r.path, c.path) << c.v2_max << " / " << c.v1_quota;
    EXPECT_EQ(r.unseen, 0);
  }
}

// Both groups are named but the version 1 directory alone exists, so that path is reported even
// though no quota file is there.
TEST_F(FakeCpuCgroupMount, OnlyVersion1DirectoryVisibleIsReported) {
  Dir("/cpu/b");
  Result r = Limit("0::/a\n3:cpu:/b\n");
  EXPECT_EQ(r.cpus, 0);
  EXPECT_EQ(r.path, "/b");
  EXPECT_EQ(r.unseen, 0);
}

TEST_F(FakeCpuCgroupMount, UnusablePathsAreNotWalkedOnlyTheRootsAreRead) {
  // The group outside this mount's view holds a quota that must not be read through "..".
  V2Max("/real", "100000 100000\n");
  for (const char* text : {"0::/../real\n", "0::/x/../real\n", "0::real\n", "0::/..\n"}) {
    Result r = Limit(text);
    EXPECT_EQ(r.cpus, 0) << text;
    EXPECT_EQ(r.unseen, 1) << text;
    // Drops the leading "0::" and the newline. The refused name is still reported as it stood, so
    // that a warning can show it.
    std::string reported = std::string(text).substr(3);
    reported.pop_back();
    EXPECT_EQ(r.path, reported) << text;
  }
  // Dotted names that are not ".." are ordinary groups.
  V2Max("/..x", "200000 100000\n");
  EXPECT_EQ(Limit("0::/..x\n").cpus, 2);
}

// Neither path can be walked, so the roots decide: 4 CPUs against 3 gives 3. A limit found at a
// root also clears the unseen flag.
TEST_F(FakeCpuCgroupMount, UnusablePathFallsBackToTheSmallerRootLimit) {
  V2Max("", "400000 100000\n");
  V1Quota("", "300000\n", "100000\n");
  Result r = Limit("0::/../outside\n3:cpu:/../outside\n");
  EXPECT_EQ(r.cpus, 3);
  EXPECT_EQ(r.unseen, 0);
}

TEST_F(FakeCpuCgroupMount, MissingProcTextReadsOnlyTheRoots) {
  V2Max("/a", "100000 100000\n");  // unreachable without a group name
  EXPECT_EQ(Limit(nullptr).cpus, 0);
  // Without any text no group is known, so there is none that could be called unseen.
  EXPECT_EQ(Limit(nullptr).unseen, 0);
  V1Quota("", "200000\n", "100000\n");
  EXPECT_EQ(Limit(nullptr).cpus, 2);
  EXPECT_EQ(Limit("").cpus, 2);
}

// Takes the unseen flag through its conditions in turn: a group missing in both hierarchies sets
// it, while the root group, a visible directory or a root limit file clears it.
TEST_F(FakeCpuCgroupMount, InvisibleGroupIsUnseenUnlessARootLimitFileExists) {
  Result r = Limit("0::/system.slice/obridb.service\n");
  EXPECT_EQ(r.cpus, 0);
  EXPECT_EQ(r.path, "/system.slice/obridb.service");
  EXPECT_EQ(r.unseen, 1);

  // The root group is never unseen: nothing above it can limit it.
  EXPECT_EQ(Limit("0::/\n").unseen, 0);

  // A visible directory of the group in either hierarchy means the quota would be seen.
  Dir("/cpu/system.slice/obridb.service");
  EXPECT_EQ(Limit("0::/system.slice/obridb.service\n3:cpu:/system.slice/obridb.service\n").unseen, 0);
  // Removed so that the next check depends on the root limit file alone.
  std::filesystem::remove_all(mount_ + "/cpu");

  // A limit file at a hierarchy root means this mount is the process's own view.
  V2Max("", "max 100000\n");
  r = Limit("0::/system.slice/obridb.service\n");
  EXPECT_EQ(r.cpus, 0);
  EXPECT_EQ(r.unseen, 0);
}

TEST_F(FakeCpuCgroupMount, ReportedPathIsCutToTheBuffer) {
  char path[8];
  int32_t unseen = 0;
  EXPECT_EQ(ledger_cpu_cgroup_limit(mount_.c_str(), "0::/a-long-group-name\n", path, sizeof(path), &unseen), 0);
  // Seven characters and the terminator fill the 8 bytes.
  EXPECT_STREQ(path, "/a-long");
  EXPECT_EQ(unseen, 1);
  // The path and the flag are optional outputs; a null buffer of size 0 must not be written to.
  EXPECT_EQ(ledger_cpu_cgroup_limit(mount_.c_str(), "0::/a-long-group-name\n", nullptr, 0, nullptr), 0);
}

// The result is the smallest positive count among the three detected ones, and at least 1. Zero
// and negative counts mean "unknown" and are ignored, so {8, -1, 2} gives 2. A non-zero override
// replaces everything, even when it is larger than the machine.
TEST(CpuBudgetEffective, Table) {
  struct Case {
    int64_t online, affinity, cgroup;
    uint32_t override_cpus;
    int64_t effective;
  } cases[] = {
      {8, 4, 6, 0, 4},    // affinity bounds
      {8, 4, 3, 0, 3},    // quota bounds
      {8, 4, 6, 12, 12},  // override above every detected count
      {8, 4, 3, 1, 1},   {8, 8, 0, 0, 8}, {8, 16, 0, 0, 8}, {8, 0, 0, 0, 8}, {8, -1, 2, 0, 2},
      {4, 0, 8, 0, 4},   {0, 0, 0, 0, 1}, {-3, 0, 0, 0, 1}, {0, 0, 0, 5, 5}, {2, 2, 2, 0, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ledger_cpu_budget_effective(c.online, c.affinity, c.cgroup, c.override_cpus), c.effective)
        << c.online << " " << c.affinity << " " << c.cgroup << " " << c.override_cpus;
  }
}

// Checks that the named source really holds the effective value. Affinity may be named only when
// it is below the online count, so a tie is credited to "online". The ASSERT leaves this helper,
// not the test that called it.
void ExpectSourceExplainsEffective(const CpuBudget& b) {
  ASSERT_NE(b.source, nullptr);
  std::string source = b.source;
  if (source == "cgroup") {
    EXPECT_EQ(b.effective, b.cgroup_cpus);
  } else if (source == "affinity") {
    EXPECT_EQ(b.effective, b.affinity);
    EXPECT_LT(b.affinity, b.online);
  } else {
    EXPECT_EQ(source, "online");
    EXPECT_EQ(b.effective, b.online);
  }
}

// The numbers depend on the host, so the test checks relations between the fields instead of fixed
// values.
TEST(CpuBudgetResolve, DetectedOnThisMachine) {
  CpuBudget b;
  ASSERT_EQ(ledger_cpu_budget_resolve(&b, 0), &b);
  EXPECT_GE(b.online, 1);
  EXPECT_GE(b.affinity, 1);
  EXPECT_GE(b.cgroup_cpus, 0);
  EXPECT_EQ(b.override_cpus, 0u);
  EXPECT_EQ(b.effective, ledger_cpu_budget_effective(b.online, b.affinity, b.cgroup_cpus, 0));
  ExpectSourceExplainsEffective(b);
  EXPECT_LT(strlen(b.cgroup_path), sizeof(b.cgroup_path));
}

TEST(CpuBudgetResolve, OverrideWins) {
  CpuBudget b;
  ledger_cpu_budget_resolve(&b, 12);
  EXPECT_EQ(b.effective, 12);
  EXPECT_EQ(b.override_cpus, 12u);
  EXPECT_STREQ(b.source, "override");
}

TEST(CpuBudgetResolve, AffinityMaskOfOneCpuBoundsTheBudget) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
  int first = -1;
  // Takes a CPU from the current mask, because one outside the set allowed to this process could
  // not be selected below.
  for (int cpu = 0; cpu < CPU_SETSIZE && first < 0; cpu++) {
    if (CPU_ISSET(cpu, &saved)) first = cpu;
  }
  ASSERT_GE(first, 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  CpuBudget b;
  ledger_cpu_budget_resolve(&b, 0);
  // The old mask is restored before any check of the result, so a failed expectation cannot leave
  // the following tests pinned to one CPU.
  ASSERT_EQ(sched_setaffinity(0, sizeof(saved), &saved), 0);

  EXPECT_EQ(b.affinity, 1);
  EXPECT_EQ(b.effective, 1);
  ExpectSourceExplainsEffective(b);
  // With a single CPU online the source is "online", and a quota of 1 can tie with the mask, so
  // "affinity" is certain only outside these two cases.
  if (b.online > 1 && b.cgroup_cpus != 1) {
    EXPECT_STREQ(b.source, "affinity");
  }
}

// For 16 CPUs with one lane and a peer: 16 - 1 lane - 1 follower - 1 spare = 13 event threads. At
// 15 CPUs there is no spare, which again leaves 13. An explicit event count is kept, and the plan
// is oversubscribed once the threads exceed the CPUs: 5 + 1 + 2 fits in 8, while 6 + 1 + 2 does
// not.
TEST(ThreadBudget, SplitTable) {
  struct Case {
    int64_t cpus;
    uint32_t lanes;
    int peers;
    uint32_t events;
    ThreadBudget want;
  } cases[] = {
      // cpus in, lanes, peers, events -> event_threads, follower, wal_lanes, spare, cpus, explicit, oversubscribed
      {16, 1, 1, 0, {13, 1, 1, 1, 16, 0, 0}}, {16, 1, 0, 0, {14, 0, 1, 1, 16, 0, 0}},
      {15, 1, 1, 0, {13, 1, 1, 0, 15, 0, 0}}, {1, 1, 0, 0, {1, 0, 1, 0, 1, 0, 1}},
      {1, 4, 1, 0, {1, 1, 1, 0, 1, 0, 1}},    {0, 1, 0, 0, {1, 0, 1, 0, 1, 0, 1}},
      {-7, 1, 1, 3, {3, 1, 1, 0, 1, 1, 1}},   {2, 0, 0, 0, {1, 0, 1, 0, 2, 0, 0}},
      {2, 1, 1, 0, {1, 1, 1, 0, 2, 0, 1}},    {8, 8, 0, 0, {4, 0, 4, 0, 8, 0, 0}},  // lanes capped at half the CPUs
      {3, 4, 0, 0, {2, 0, 1, 0, 3, 0, 0}},    {32, 4, 1, 0, {26, 1, 4, 1, 32, 0, 0}},
      {8, 1, 1, 4, {4, 1, 1, 0, 8, 1, 0}},    {8, 1, 1, 16, {16, 1, 1, 0, 8, 1, 1}},
      {8, 2, 1, 5, {5, 1, 2, 0, 8, 1, 0}},    {8, 2, 1, 6, {6, 1, 2, 0, 8, 1, 1}},
  };
  for (const Case& c : cases) {
    ThreadBudget got;
    // Prefilled with garbage so that a field the function forgets to set cannot match by chance.
    memset(&got, 0xAB, sizeof(got));
    ASSERT_EQ(ledger_thread_budget_resolve(&got, c.cpus, c.lanes, c.peers, c.events), &got);
    SCOPED_TRACE(testing::Message() << "cpus=" << c.cpus << " lanes=" << c.lanes << " peers=" << c.peers
                                    << " events=" << c.events);
    EXPECT_EQ(got.event_threads, c.want.event_threads);
    EXPECT_EQ(got.follower_apply, c.want.follower_apply);
    EXPECT_EQ(got.wal_lanes, c.want.wal_lanes);
    EXPECT_EQ(got.spare, c.want.spare);
    EXPECT_EQ(got.cpus, c.want.cpus);
    EXPECT_EQ(got.event_threads_explicit, c.want.event_threads_explicit);
    EXPECT_EQ(got.oversubscribed, c.want.oversubscribed);
  }
}

// One event thread and one WAL lane are the minimum, already 2 threads on 1 CPU, whatever was
// asked for.
TEST(ThreadBudget, OneCpuIsAlwaysOversubscribed) {
  for (uint32_t lanes : {0u, 1u, 8u}) {
    for (int peers : {0, 1}) {
      for (uint32_t events : {0u, 1u, 4u}) {
        ThreadBudget got;
        ledger_thread_budget_resolve(&got, 1, lanes, peers, events);
        EXPECT_EQ(got.wal_lanes, 1);
        EXPECT_EQ(got.oversubscribed, 1u) << lanes << " " << peers << " " << events;
      }
    }
  }
}

// Budgeted is the sum of events, follower and lanes: 13 + 1 + 1 = 15. Compactors are one per shard
// plus at most two more, so 64 shards give 66. With the 9 background threads the total is 90.
// Negative inputs count as 0.
TEST(ThreadInventory, Table) {
  struct Case {
    int64_t events, follower, lanes, shards;
    ThreadInventory want;
  } cases[] = {
      {13, 1, 1, 64, {15, 66, 9, 90}}, {4, 0, 1, 0, {5, 0, 9, 14}}, {4, 0, 1, 1, {5, 2, 9, 16}},
      {4, 0, 1, 2, {5, 4, 9, 18}},     {4, 1, 2, 3, {7, 5, 9, 21}}, {-5, -1, -2, -64, {0, 0, 9, 9}},
  };
  for (const Case& c : cases) {
    ThreadInventory got;
    ASSERT_EQ(ledger_thread_inventory(&got, c.events, c.follower, c.lanes, c.shards), &got);
    SCOPED_TRACE(testing::Message() << c.events << " " << c.follower << " " << c.lanes << " " << c.shards);
    EXPECT_EQ(got.budgeted, c.want.budgeted);
    EXPECT_EQ(got.compactors, c.want.compactors);
    EXPECT_EQ(got.background, c.want.background);
    EXPECT_EQ(got.total, c.want.total);
  }
}

struct CapturedWarning {
  int calls = 0;
  int level = -1;
  std::string component, event, message;
};
// Global because the capture callback is a plain function without a context argument.
CapturedWarning g_captured;

// Copies the strings, so the test can inspect them after the logging call has returned.
void CaptureWarning(int level, const char* component, const char* event, const char* message) {
  g_captured.calls++;
  g_captured.level = level;
  g_captured.component = component;
  g_captured.event = event;
  g_captured.message = message;
}

// A budget that meets every condition for the warning; the test then removes one condition at a
// time.
CpuBudget UnseenBudget() {
  CpuBudget b;
  memset(&b, 0, sizeof(b));
  b.online = 8;
  b.affinity = 8;
  b.effective = 8;
  b.source = "online";
  snprintf(b.cgroup_path, sizeof(b.cgroup_path), "%s", "/system.slice/obridb.service");
  b.cgroup_unseen = 1;
  return b;
}

TEST(CpuLimitWarnUnseen, WarnsOnlyWhenUnseenAndNotOverridden) {
  // Starts from zero calls, since the global would keep whatever an earlier run had stored.
  g_captured = CapturedWarning{};
  ledger_log_set_capture(CaptureWarning);
  ledger_log_throttle_set_window_ns(0);  // the same event is logged several times in a row here

  CpuBudget b = UnseenBudget();
  EXPECT_EQ(ledger_cpu_limit_warn_unseen(&b), 1);
  EXPECT_EQ(g_captured.calls, 1);
  EXPECT_EQ(g_captured.level, int(LOG_LEVEL_WARN));
  EXPECT_EQ(g_captured.component, "config");
  EXPECT_EQ(g_captured.event, "cpu_limit_unseen");
  EXPECT_EQ(g_captured.message,
            "[threads] this process runs in cgroup /system.slice/obridb.service but that cgroup is not visible here "
            "(no cgroup namespace, or cgroupfs not mounted at that path), so a CPU quota on it (systemd CPUQuota=, "
            "a container limit) is NOT seen: threads are sized for 8 CPU(s) (bound_by=online). Set cpu_budget to "
            "the CPUs this process may use\n");

  // A missing source must not be passed on to the formatter; the message falls back to "online".
  b.source = nullptr;
  b.effective = 3;
  EXPECT_EQ(ledger_cpu_limit_warn_unseen(&b), 1);
  EXPECT_NE(g_captured.message.find("sized for 3 CPU(s) (bound_by=online)."), std::string::npos);

  // Remembered so that silence can be shown by the count standing still, in addition to the
  // returned 0.
  int calls = g_captured.calls;
  b = UnseenBudget();
  // With an override the unseen quota no longer decides the sizing, so there is nothing to warn
  // about.
  b.override_cpus = 4;
  EXPECT_EQ(ledger_cpu_limit_warn_unseen(&b), 0);
  b = UnseenBudget();
  b.cgroup_unseen = 0;
  EXPECT_EQ(ledger_cpu_limit_warn_unseen(&b), 0);
  EXPECT_EQ(ledger_cpu_limit_warn_unseen(nullptr), 0);
  EXPECT_EQ(g_captured.calls, calls);

  // The callback is process-wide, so it is removed to keep later tests from logging into
  // g_captured.
  ledger_log_set_capture(nullptr);
}

}  // namespace
