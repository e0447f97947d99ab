// Memory limit: memory.max parsing, limit discovery over fake cgroup v1 and v2 trees (limits, sources, reported
// path, the unreadable flag), the choice between the cgroup, memory_limit_bytes and physical RAM, the fit, the
// source names and the unseen-limit warning.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "foundation/ledger_log.h"
#include "planning/fake_cgroup_mount.h"
#include "planning/ledger_mem_plan.h"

namespace {

constexpr uint64_t GIB = uint64_t(1) << 30;

// The memory limit files of the fake mount.
class FakeMemCgroupMount : public FakeCgroupMount {
 protected:
  // An empty group names the top of the mount, here and in V1Limit, where the files sit below the
  // "/memory" controller directory instead.
  void V2Max(const std::string& group, const std::string& text) { File(group + "/memory.max", text); }
  void V1Limit(const std::string& group, const std::string& text) {
    File("/memory" + group + "/memory.limit_in_bytes", text);
  }
  MemLimit Cgroup(const char* proc_text) {
    MemLimit limit;
    // Fills the result with junk first, so a field that the lookup forgets to write fails a check
    // instead of passing as a lucky zero.
    memset(&limit, 0x5a, sizeof(limit));
    ledger_mem_cgroup_limit(mount_.c_str(), proc_text, &limit);
    return limit;
  }
  // Takes the physical size as an argument, so the outcome does not depend on the machine that
  // runs the test.
  MemLimit Resolve(const char* proc_text, uint64_t memory_limit_bytes, uint64_t physical) {
    MemLimit limit;
    ledger_mem_limit_resolve_from(&limit, mount_.c_str(), proc_text, memory_limit_bytes, physical);
    return limit;
  }
};

// Zero stands for "no limit", and malformed text gives the same answer. The parser is stricter
// than plain strtoull, which would accept a sign, stop quietly at the "k" of "12k" and skip a
// leading newline to reach the second line.
TEST(MemLimitParse, Version2MemoryMax) {
  struct Case {
    const char* text;
    uint64_t bytes;
  } cases[] = {
      {"8589934592\n", 8589934592ULL},
      {" \t2147483648\n", 2147483648ULL},
      {"4096 \r\n", 4096},
      {"max\n", 0},
      {"max", 0},
      {"0\n", 0},
      {"-1\n", 0},
      {"+5\n", 0},
      {"12k\n", 0},
      {"12 34\n", 0},
      {"\n8589934592\n", 0},  // only the first line counts
      {"1024\nmax\n", 1024},
      {"", 0},
      {"18446744073709551615\n", UINT64_MAX},
      {"18446744073709551616\n", 0},  // out of range is no limit
  };
  for (const Case& c : cases)
    EXPECT_EQ(ledger_mem_parse_cgroup_v2(c.text), c.bytes) << "'" << c.text << "'";
  EXPECT_EQ(ledger_mem_parse_cgroup_v2(nullptr), 0u);
}

TEST_F(FakeMemCgroupMount, LimitAndSourceChoice) {
  V2Max("/svc", "8589934592\n");
  // The smallest of the three figures wins, and a zero means that figure is absent. On a tie the
  // cgroup goes before the configured value, and the configured value before physical RAM, as the
  // row with 64 GiB twice shows. The group "/other" has no limit file, so it adds nothing.
  struct Case {
    const char* proc_text;
    uint64_t configured;
    uint64_t physical;
    uint64_t bytes;
    uint32_t source;
  } cases[] = {
      {"0::/svc\n", 16 * GIB, 64 * GIB, 8 * GIB, MEM_LIMIT_SOURCE_CGROUP_V2},
      {"0::/svc\n", 4 * GIB, 64 * GIB, 4 * GIB, MEM_LIMIT_SOURCE_CONFIGURED},
      {"0::/svc\n", 8 * GIB, 64 * GIB, 8 * GIB, MEM_LIMIT_SOURCE_CGROUP_V2},  // a tie keeps the cgroup
      {"0::/svc\n", 0, 4 * GIB, 4 * GIB, MEM_LIMIT_SOURCE_PHYSICAL},
      {"0::/other\n", 0, 64 * GIB, 64 * GIB, MEM_LIMIT_SOURCE_PHYSICAL},
      {"0::/other\n", 64 * GIB, 64 * GIB, 64 * GIB, MEM_LIMIT_SOURCE_CONFIGURED},
      {"0::/other\n", 0, 0, 0, MEM_LIMIT_SOURCE_NONE},
      {nullptr, 2 * GIB, 0, 2 * GIB, MEM_LIMIT_SOURCE_CONFIGURED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.proc_text ? c.proc_text : "(none)") << c.configured << " " << c.physical);
    MemLimit limit = Resolve(c.proc_text, c.configured, c.physical);
    EXPECT_EQ(limit.bytes, c.bytes);
    EXPECT_EQ(limit.source, c.source);
    // The physical size is reported whichever source won.
    EXPECT_EQ(limit.physical, c.physical);
  }
  EXPECT_STREQ(ledger_mem_limit_source_name(Resolve("0::/svc\n", 0, 64 * GIB).source), "cgroup v2 memory.max");
}

TEST_F(FakeMemCgroupMount, Version2WalkTakesTheSmallestLimitUpToTheRoot) {
  V2Max("/a/b", "max\n");
  V2Max("/a", "2147483648\n");
  V2Max("", "max\n");
  // The process's own group and the root both say "max", so the 2 GiB of the parent decide. The
  // reported path is still the group of the process, not the ancestor that held the limit.
  MemLimit limit = Cgroup("0::/a/b\n");
  EXPECT_EQ(limit.bytes, 2 * GIB);
  EXPECT_EQ(limit.source, MEM_LIMIT_SOURCE_CGROUP_V2);
  EXPECT_STREQ(limit.cgroup_path, "/a/b");
  EXPECT_EQ(limit.cgroup_unreadable, 0u);

  V2Max("/a/b", "1073741824\n");  // the child tighter than its parent
  // The trailing slash in the group path is deliberate input: it must lead to the same files as
  // "/a/b".
  EXPECT_EQ(Cgroup("0::/a/b/\n").bytes, GIB);
  V2Max("", "536870912\n");  // the root is part of the walk
  EXPECT_EQ(Cgroup("0::/a/b\n").bytes, GIB / 2);
}

TEST_F(FakeMemCgroupMount, Version1LimitAndItsUnlimitedValue) {
  V1Limit("/a", "4294967296\n");
  // This is 2^63 - 4096, so it has to be recognised by size; there is no word "max" in version 1.
  // The 4 GiB of the parent remain.
  V1Limit("/a/b", "9223372036854771712\n");  // the kernel's "unlimited"
  // The cpuset line comes first and names another group, so taking the path from the first line
  // would miss both files.
  MemLimit limit = Cgroup("5:cpuset:/x\n4:memory:/a/b\n");
  EXPECT_EQ(limit.bytes, 4 * GIB);
  EXPECT_EQ(limit.source, MEM_LIMIT_SOURCE_CGROUP_V1);
  EXPECT_STREQ(limit.cgroup_path, "/a/b");
  EXPECT_EQ(limit.cgroup_unreadable, 0u);
  EXPECT_STREQ(ledger_mem_limit_source_name(limit.source), "cgroup v1 memory.limit_in_bytes");

  V1Limit("/a", "1152921504606846976\n");  // 2^60 and above mean no limit
  EXPECT_EQ(Cgroup("4:memory:/a/b\n").bytes, 0u);
  // One byte below 2^60 is still a real limit. It also stays in place for the last check, where a
  // result of 0 shows that "/a/b" was not walked at all.
  V1Limit("/a", "1152921504606846975\n");
  EXPECT_EQ(Cgroup("4:memory:/a/b\n").bytes, 1152921504606846975ULL);
  // Only the controller "memory" names the version-1 group.
  EXPECT_EQ(Cgroup("4:memory_extra,cpu:/a/b\n").bytes, 0u);
}

// With a limit found, the path is that of the hierarchy that supplied it. In the last row neither
// has one, and the version 2 path is reported.
TEST_F(FakeMemCgroupMount, BothHierarchiesSmallerWinsTieGoesToVersion2) {
  struct Case {
    const char* v2_max;
    const char* v1_limit;
    uint64_t bytes;
    uint32_t source;
    const char* path;
  } cases[] = {
      {"8589934592\n", "4294967296\n", 4 * GIB, MEM_LIMIT_SOURCE_CGROUP_V1, "/v1group"},
      {"4294967296\n", "8589934592\n", 4 * GIB, MEM_LIMIT_SOURCE_CGROUP_V2, "/v2group"},
      {"4294967296\n", "4294967296\n", 4 * GIB, MEM_LIMIT_SOURCE_CGROUP_V2, "/v2group"},
      {"max\n", "4294967296\n", 4 * GIB, MEM_LIMIT_SOURCE_CGROUP_V1, "/v1group"},
      {"max\n", "9223372036854771712\n", 0, MEM_LIMIT_SOURCE_NONE, "/v2group"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.v2_max << " / " << c.v1_limit);
    // Each row overwrites the same two files, so every row must set both.
    V2Max("/v2group", c.v2_max);
    V1Limit("/v1group", c.v1_limit);
    MemLimit limit = Cgroup("0::/v2group\n4:memory:/v1group\n");
    EXPECT_EQ(limit.bytes, c.bytes);
    EXPECT_EQ(limit.source, c.source);
    EXPECT_STREQ(limit.cgroup_path, c.path);
    EXPECT_EQ(limit.cgroup_unreadable, 0u);
  }
}

TEST_F(FakeMemCgroupMount, ReportedPathIsVersion1WhenOnlyItsOwnFileOpens) {
  // The version 2 group exists but has no memory.max. The version 1 file can be opened, and that
  // alone settles the path and clears the flag, even though its value means unlimited.
  Dir("/v2group");
  V1Limit("/v1group", "9223372036854771712\n");
  MemLimit limit = Cgroup("0::/v2group\n4:memory:/v1group\n");
  EXPECT_EQ(limit.bytes, 0u);
  EXPECT_STREQ(limit.cgroup_path, "/v1group");
  EXPECT_EQ(limit.cgroup_unreadable, 0u);
}

TEST_F(FakeMemCgroupMount, UnreadableWhenNeitherTheGroupsNorTheTopsCanBeOpened) {
  // Nothing visible at all for a group below the root.
  MemLimit limit = Cgroup("0::/system.slice/obridb.service\n");
  EXPECT_EQ(limit.bytes, 0u);
  EXPECT_STREQ(limit.cgroup_path, "/system.slice/obridb.service");
  EXPECT_EQ(limit.cgroup_unreadable, 1u);

  // The root group itself is never unreadable.
  EXPECT_EQ(Cgroup("0::/\n").cgroup_unreadable, 0u);

  // A limit found at an ancestor in between does not make the group's own limit readable.
  V2Max("/system.slice", "1073741824\n");
  limit = Cgroup("0::/system.slice/obridb.service\n");
  EXPECT_EQ(limit.bytes, GIB);
  EXPECT_EQ(limit.cgroup_unreadable, 1u);

  // A limit file at the top of the hierarchy means this mount is the process's own view.
  V2Max("", "max\n");
  limit = Cgroup("0::/system.slice/obridb.service\n");
  // The "max" at the top adds no limit, so the bytes stay at 1 GiB; only the flag changes.
  EXPECT_EQ(limit.bytes, GIB);
  EXPECT_EQ(limit.cgroup_unreadable, 0u);
}

// A path is unusable when it has a ".." component or does not begin with a slash. It is not
// cleaned up and followed: "/x/../real" would otherwise arrive at "/real" and return its 1 GiB.
TEST_F(FakeMemCgroupMount, UnusablePathsReadOnlyTheTops) {
  V2Max("/real", "1073741824\n");  // must not be reached through ".."
  for (const char* text : {"0::/../real\n", "0::/x/../real\n", "0::real\n", "4:memory:/../real\n"}) {
    SCOPED_TRACE(text);
    MemLimit limit = Cgroup(text);
    EXPECT_EQ(limit.bytes, 0u);
    // No limit file exists at the tops yet, so there is nothing to show that the mount is the
    // process's own view.
    EXPECT_EQ(limit.cgroup_unreadable, 1u);
    // Cuts the path out of the input: the text after the last colon, less its newline. A refused
    // path is still reported exactly as it was given.
    std::string reported = std::string(text).substr(std::string(text).rfind(':') + 1);
    reported.pop_back();
    EXPECT_STREQ(limit.cgroup_path, reported.c_str());
  }
  EXPECT_EQ(Cgroup(nullptr).cgroup_unreadable, 0u) << "no group named: nothing to be unseen";

  V2Max("", "0\n");  // zero at the top is no limit either
  EXPECT_EQ(Cgroup("0::/../real\n").bytes, 0u);
  // The tops now hold 3 GiB for version 2 and 2 GiB for version 1. The text names only a version 2
  // group, yet version 1 wins, so both tops are read whatever the text says. The same holds with
  // no text at all.
  V2Max("", "3221225472\n");
  V1Limit("", "2147483648\n");
  MemLimit limit = Cgroup("0::/../outside\n");
  EXPECT_EQ(limit.bytes, 2 * GIB);
  EXPECT_EQ(limit.source, MEM_LIMIT_SOURCE_CGROUP_V1);
  EXPECT_EQ(limit.cgroup_unreadable, 0u);
  EXPECT_EQ(Cgroup(nullptr).bytes, 2 * GIB);
}

// Runs against the real system, so it can only check relations between the fields, not exact
// values.
TEST(MemLimitResolve, ThisMachine) {
  MemLimit limit;
  ASSERT_EQ(ledger_mem_limit_resolve(&limit, 0), &limit);
  EXPECT_GT(limit.physical, 0u);
  EXPECT_GT(limit.bytes, 0u);
  EXPECT_LE(limit.bytes, limit.physical);
  // The sources are numbered in the order of the name table in the next test, so this range shuts
  // out both "unknown" and "--assume-memory".
  EXPECT_GE(limit.source, uint32_t(MEM_LIMIT_SOURCE_CGROUP_V2));
  EXPECT_LE(limit.source, uint32_t(MEM_LIMIT_SOURCE_PHYSICAL));
  // Shows that the path is terminated within its array.
  EXPECT_LT(strlen(limit.cgroup_path), sizeof(limit.cgroup_path));

  // 4096 bytes is expected to be below every other figure on the machine, so the configured value
  // must win.
  ledger_mem_limit_resolve(&limit, 4096);
  EXPECT_EQ(limit.bytes, 4096u);
  EXPECT_EQ(limit.source, uint32_t(MEM_LIMIT_SOURCE_CONFIGURED));
}

TEST(MemLimitSourceName, EverySource) {
  // The position in the table is the value of the source. Both ends are "unknown": 0, and 6, the
  // first value past the last source. A new source needs an entry here and a higher loop bound.
  const char* names[] = {"unknown",
                         "cgroup v2 memory.max",
                         "cgroup v1 memory.limit_in_bytes",
                         "memory_limit_bytes",
                         "physical RAM",
                         "--assume-memory",
                         "unknown"};
  for (uint32_t source = 0; source < 7; source++)
    EXPECT_STREQ(ledger_mem_limit_source_name(source), names[source]);
  EXPECT_STREQ(ledger_mem_limit_source_name(UINT32_MAX), "unknown");
}

// Usable memory is (100 - headroom) x (limit / 100), dividing first so that even a limit of
// UINT64_MAX does not overflow. The lost remainder matters: 10 GiB with no headroom leaves
// 10737418200 usable bytes, 40 short, so a need of exactly 10 GiB does not fit. A need equal to
// the usable figure does.
TEST(MemFit, HeadroomUsableAndVerdict) {
  struct Case {
    uint64_t limit;
    uint32_t headroom;
    uint64_t need;
    bool fits;
    uint64_t usable;
    uint32_t applied_headroom;
  } cases[] = {
      {10 * GIB, 10, 9663676380ULL, true, 9663676380ULL, 10},  // (100 - 10) x (limit / 100): about 9 GiB
      {10 * GIB, 10, 9663676381ULL, false, 9663676380ULL, 10},
      {10 * GIB, 95, 1073741820ULL, true, 1073741820ULL, 90},  // headroom above 90 is 90
      {10 * GIB, 0, 10 * GIB, false, 10737418200ULL, 0},
      {0, 10, 1000 * GIB, true, 0, 10},   // no limit: not checked
      {0, 10, UINT64_MAX, false, 0, 10},  // a saturated need never fits
      {UINT64_MAX, 0, UINT64_MAX, false, 18446744073709551600ULL, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.limit << " " << c.headroom << " " << c.need);
    MemPlan plan{};
    plan.need = c.need;
    MemLimit limit{};
    limit.bytes = c.limit;
    MemFit fit;
    ASSERT_EQ(ledger_mem_fit(&fit, &plan, &limit, c.headroom), &fit);
    EXPECT_EQ(fit.fits, c.fits);
    EXPECT_EQ(fit.usable, c.usable);
    EXPECT_EQ(fit.headroom_pct, c.applied_headroom);
  }
}

struct CapturedWarning {
  int calls = 0;
  std::string component, event, message;
};
// Global because the capture callback is a plain function with no context argument.
CapturedWarning g_warning;

// Keeps the last warning only, while the count covers all of them. The texts are copied into
// strings, so they stay valid after the callback returns.
void CaptureWarning(int, const char* component, const char* event, const char* message) {
  g_warning.calls++;
  g_warning.component = component;
  g_warning.event = event;
  g_warning.message = message;
}

TEST(MemLimitWarnUnseen, OnlyWhenRamStandsInForAnUnreadableGroup) {
  g_warning = CapturedWarning{};
  ledger_log_configure(LOG_LEVEL_INFO, LOG_FORMAT_PLAIN);  // an earlier test of this program may have quietened it
  ledger_log_set_capture(CaptureWarning);
  ledger_log_throttle_set_window_ns(0);  // the same event is logged several times in a row here

  MemLimit limit{};
  limit.bytes = 64 * GIB;
  limit.physical = 64 * GIB;
  limit.source = MEM_LIMIT_SOURCE_PHYSICAL;
  limit.cgroup_unreadable = 1;
  snprintf(limit.cgroup_path, sizeof(limit.cgroup_path), "%s", "/system.slice/obridb.service");
  EXPECT_EQ(ledger_mem_limit_warn_unseen(&limit, "memory fit check"), 1);
  EXPECT_EQ(g_warning.calls, 1);
  EXPECT_EQ(g_warning.component, "memory");
  EXPECT_EQ(g_warning.event, "memory_limit_unseen");
  // The captured text is the whole line, with the component prefix and the closing newline; 64 GiB
  // appears as 65536 MiB. Any change to the wording has to be made here too.
  EXPECT_EQ(g_warning.message,
            "[memory] memory fit check: this process runs in cgroup /system.slice/obridb.service but its memory limit "
            "file is not readable here (no cgroup namespace, or cgroupfs not mounted at that path), so the limit "
            "falls back to physical RAM (65536 MiB). A systemd MemoryMax= or container limit on that cgroup is NOT "
            "seen: the fit check and a memory_budget_pct budget are sized against RAM the process cannot use. Set "
            "memory_budget_bytes (and memory_limit_bytes) explicitly\n");
  // Without a caller's name the message says "memory" instead. The rfind from position 0 only
  // tests how the text begins.
  EXPECT_EQ(ledger_mem_limit_warn_unseen(&limit, nullptr), 1);
  EXPECT_EQ(g_warning.message.rfind("[memory] memory: this process", 0), 0u);

  // Each copy below differs from the warning case in one field, so a wrong warning points at one
  // condition. The count must not move from here on.
  const int calls = g_warning.calls;
  MemLimit configured = limit;
  configured.source = MEM_LIMIT_SOURCE_CONFIGURED;  // an explicit limit needs no warning
  EXPECT_EQ(ledger_mem_limit_warn_unseen(&configured, "memory fit check"), 0);
  MemLimit readable = limit;
  readable.cgroup_unreadable = 0;
  EXPECT_EQ(ledger_mem_limit_warn_unseen(&readable, "memory fit check"), 0);
  EXPECT_EQ(ledger_mem_limit_warn_unseen(nullptr, "memory fit check"), 0);
  EXPECT_EQ(g_warning.calls, calls);

  // Capture and throttle window outlive this test, so both are put back for later ones, the window
  // to one second. The checks above are all EXPECTs, which do not leave the function on failure,
  // so these lines are still reached.
  ledger_log_set_capture(nullptr);
  ledger_log_throttle_set_window_ns(1000000000ULL);
}

}  // namespace
