// CPU and thread budget: the CPUs this process may use (online, affinity, control-group quota or the cpu_budget
// override) and the split of that budget into event, follower-apply and WAL-lane threads.
// Invariant: every CPU count handed out is at least 1; a quota that cannot be read is no quota, never an error.
// Called by the configuration loader (automatic event threads, posture warnings), the engine, the checkpointer
// and the daemon's autotune report.
#include "planning/ledger_cpu_budget.h"

#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "foundation/ledger_log.h"
#include "planning/ledger_cgroup.h"

namespace {

// Measures how many CPUs the process may use and turns a CPU count into thread counts. Quota text
// passes through the parsers, which yield whole CPUs or 0 for no limit; a walk over the group's
// directories keeps the tightest one, and ledger_cpu_budget_resolve weighs it against online CPUs
// and affinity. ledger_thread_budget_resolve takes the CPU count as a plain argument, so the
// budget has to be resolved before the split. Results land in structs the caller owns, and no
// state is kept between calls.
constexpr int64_t CPU_THREADS_BACKGROUND = 9;
// With one lane and peers, 15 CPUs leave 15-1-0-1 = 13 automatic event threads; at 16 the spare
// comes off too, so it is 13 again.
constexpr int64_t CPU_SPARE_FROM_CPUS = 16;
// The affinity mask read is the 1024-CPU one.
static_assert(CPU_SETSIZE == 1024);

// Newline is not a blank here, so the version-2 parser cannot run on into a second line to find
// its period.
bool cpu_is_blank(char c) { return c == ' ' || c == '\t'; }

// Parses a signed decimal at *cursor (no leading blanks); false on no digits or overflow.
bool cpu_parse_i64(const char** cursor, int64_t* value) {
  const char* start = *cursor;
  // strtoll would itself skip whitespace, newlines included, so the first character is checked
  // before it runs.
  if (!(*start == '-' || *start == '+' || (*start >= '0' && *start <= '9'))) return false;
  char* end = nullptr;
  // strtoll leaves errno alone on success, so a stale ERANGE would otherwise reject a good number.
  errno = 0;
  long long parsed = strtoll(start, &end, 10);
  if (end == start || errno == ERANGE) return false;
  *value = int64_t(parsed);
  *cursor = end;
  return true;
}

int64_t cpu_ceil_div(int64_t quota, int64_t period) {
  // The period must be positive. Testing the remainder rounds up without the overflow that adding
  // period - 1 to a huge quota could cause: 150000/100000 gives 1 + 1 = 2.
  int64_t cpus = quota / period + (quota % period != 0 ? 1 : 0);
  return cpus < 1 ? 1 : cpus;
}

// One "%ld" value of a version-1 limit file; false when missing or unparsable.
bool cpu_read_v1_value(const std::string& path, int64_t* value) {
  std::string text;
  if (!ledger_cgroup_read_file(path, LEDGER_CGROUP_LIMIT_FILE_MAX, &text)) return false;
  const char* cursor = text.c_str();
  while (*cursor == ' ' || *cursor == '\t' || *cursor == '\n')
    cursor++;
  // An unlimited version-1 quota is written as -1; it parses here and becomes "no limit" in
  // ledger_cpu_budget_parse_cgroup_v1.
  return cpu_parse_i64(&cursor, value);
}

int64_t cpu_v2_level_limit(const std::string& dir) {
  std::string text;
  // An unreadable level answers 0, so the walk carries on with the other directories.
  if (!ledger_cgroup_read_file(dir + "/cpu.max", LEDGER_CGROUP_LIMIT_FILE_MAX, &text)) return 0;
  return ledger_cpu_budget_parse_cgroup_v2(text.c_str());
}

int64_t cpu_v1_level_limit(const std::string& dir) {
  int64_t quota = 0;
  int64_t period = 0;
  if (!cpu_read_v1_value(dir + "/cpu.cfs_quota_us", &quota)) return 0;
  if (!cpu_read_v1_value(dir + "/cpu.cfs_period_us", &period)) return 0;
  return ledger_cpu_budget_parse_cgroup_v1(quota, period);
}

// Smallest positive limit from the group's own directory up to the hierarchy root, inclusive.
int64_t cpu_walk_group(const std::string& root, const std::string& group, bool version2) {
  int64_t best = 0;
  for (const std::string& dir : ledger_cgroup_walk_dirs(root, group)) {
    int64_t level = version2 ? cpu_v2_level_limit(dir) : cpu_v1_level_limit(dir);
    // A parent's quota binds its children as well, so the smallest level wins; 0 means none found
    // yet. Levels of 4, 0 and 2 CPUs give 2.
    if (level > 0 && (best == 0 || level < best)) best = level;
  }
  return best;
}

int64_t cpu_smaller_positive(int64_t a, int64_t b) {
  // Zero or less means no limit and must not win as the smaller number: (0, 3) gives 3 and (4, 2)
  // gives 2.
  if (a <= 0) return b > 0 ? b : 0;
  if (b <= 0) return a;
  return b < a ? b : a;
}

void cpu_report_path(char* path_out, size_t path_size, const std::string& path) {
  if (path_out != nullptr && path_size > 0) snprintf(path_out, path_size, "%s", path.c_str());
}

}  // namespace

int64_t ledger_cpu_budget_parse_cgroup_v2(const char* text) {
  if (text == nullptr) return 0;
  const char* cursor = text;
  while (cpu_is_blank(*cursor))
    cursor++;
  if (strncmp(cursor, "max", 3) == 0) return 0;
  int64_t quota = 0;
  int64_t period = 0;
  if (!cpu_parse_i64(&cursor, &quota)) return 0;
  // A lone number is refused: without a period the quota cannot be converted to CPUs.
  if (!cpu_is_blank(*cursor)) return 0;
  while (cpu_is_blank(*cursor))
    cursor++;
  if (!cpu_parse_i64(&cursor, &period)) return 0;
  while (cpu_is_blank(*cursor) || *cursor == '\r')
    cursor++;
  if (*cursor != '\0' && *cursor != '\n') return 0;
  // From here both versions share one conversion: "150000 100000" becomes 2 CPUs, "50000 100000"
  // becomes 1.
  return ledger_cpu_budget_parse_cgroup_v1(quota, period);
}

int64_t ledger_cpu_budget_parse_cgroup_v1(int64_t quota, int64_t period) {
  if (quota <= 0 || period <= 0) return 0;
  return cpu_ceil_div(quota, period);
}

int64_t ledger_cpu_budget_effective(int64_t online, int64_t affinity, int64_t cgroup_cpus, uint32_t override_cpus) {
  // The override wins even when it exceeds the online count. Without it the smallest known bound
  // holds: online 8, affinity 4, quota 2 gives 2.
  if (override_cpus != 0) return override_cpus;
  int64_t effective = online < 1 ? 1 : online;
  if (affinity > 0 && affinity < effective) effective = affinity;
  if (cgroup_cpus > 0 && cgroup_cpus < effective) effective = cgroup_cpus;
  return effective;
}

int64_t ledger_cpu_cgroup_limit(const char* mount, const char* proc_cgroup_text, char* path_out, size_t path_size,
                                int32_t* unseen_out) {
  // Both outputs are reset before the first return, so a caller never reads leftovers from them.
  if (path_out != nullptr && path_size > 0) path_out[0] = '\0';
  if (unseen_out != nullptr) *unseen_out = 0;
  if (mount == nullptr) return 0;

  const std::string v2_root = mount;
  const std::string v1_root = v2_root + "/cpu";
  CgroupGroup v2;
  CgroupGroup v1;
  ledger_cgroup_find_groups(proc_cgroup_text, "cpu", &v2, &v1);
  const bool v2_usable = v2.present && ledger_cgroup_path_usable(v2.path);
  const bool v1_usable = v1.present && ledger_cgroup_path_usable(v1.path);

  if (!v2_usable && !v1_usable) {
    // No group this mount can show: only the top of each hierarchy can be read.
    int64_t limit = cpu_smaller_positive(cpu_v2_level_limit(v2_root), cpu_v1_level_limit(v1_root));
    if (limit > 0) {
      cpu_report_path(path_out, path_size, "/");
      return limit;
    }
    // The process belongs to a group that cannot be looked up here, so its path is reported and
    // flagged as unseen. With no group present at all, the path stays empty and the flag 0.
    const CgroupGroup* unusable = v2.present ? &v2 : (v1.present ? &v1 : nullptr);
    if (unusable != nullptr) {
      cpu_report_path(path_out, path_size, unusable->path);
      if (unseen_out != nullptr) *unseen_out = 1;
    }
    return 0;
  }

  const int64_t v2_limit = v2_usable ? cpu_walk_group(v2_root, v2.path, true) : 0;
  const int64_t v1_limit = v1_usable ? cpu_walk_group(v1_root, v1.path, false) : 0;
  const int64_t limit = cpu_smaller_positive(v2_limit, v1_limit);
  const bool v2_dir_visible = v2_usable && ledger_cgroup_path_exists(v2_root + v2.path);
  const bool v1_dir_visible = v1_usable && ledger_cgroup_path_exists(v1_root + v1.path);

  const CgroupGroup* reported = nullptr;
  // Version 1 is named when it alone supplied the limit. On a tie or with no limit, version 2 is
  // named if present, unless only the version-1 directory is visible.
  if (limit > 0 && v1_limit == limit && v2_limit != limit) {
    reported = &v1;
  } else if (v2.present && !(v1_dir_visible && !v2_dir_visible)) {
    reported = &v2;
  } else {
    reported = &v1;
  }
  cpu_report_path(path_out, path_size, reported->path);

  // No limit found is not proof of no limit: the flag is raised only when neither group directory
  // nor a limit file at either top exists. The root group "/" is exempt.
  if (limit == 0 && reported->path != "/" && !v2_dir_visible && !v1_dir_visible &&
      !ledger_cgroup_path_exists(v2_root + "/cpu.max") && !ledger_cgroup_path_exists(v1_root + "/cpu.cfs_quota_us")) {
    if (unseen_out != nullptr) *unseen_out = 1;
  }
  return limit;
}

CpuBudget* ledger_cpu_budget_resolve(CpuBudget* out, uint32_t cpu_budget) {
  if (out == nullptr) return nullptr;
  memset(out, 0, sizeof(*out));

  long online = sysconf(_SC_NPROCESSORS_ONLN);
  out->online = online < 1 ? 1 : int64_t(online);
  // Affinity starts as the online count, so a failed mask query, such as on a kernel with a mask
  // wider than 1024 CPUs, restricts nothing.
  out->affinity = out->online;
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (sched_getaffinity(0, sizeof(mask), &mask) == 0) {
    int count = CPU_COUNT(&mask);
    if (count > 0) out->affinity = count;
  }

  std::string proc_text;
  bool have_proc = ledger_cgroup_read_self(&proc_text);
  out->cgroup_cpus = ledger_cpu_cgroup_limit(LEDGER_CGROUP_MOUNT, have_proc ? proc_text.c_str() : nullptr,
                                             out->cgroup_path, sizeof(out->cgroup_path), &out->cgroup_unseen);
  out->override_cpus = cpu_budget;

  // The override is applied after measuring, so the struct still carries the online, affinity and
  // quota figures beside it.
  if (cpu_budget != 0) {
    out->effective = cpu_budget;
    out->source = "override";
    return out;
  }
  int64_t bound = out->affinity > 0 && out->affinity < out->online ? out->affinity : out->online;
  if (out->cgroup_cpus > 0 && out->cgroup_cpus < bound) {
    out->effective = out->cgroup_cpus;
    out->source = "cgroup";
  } else {
    out->effective = bound;
    // A quota equal to the bound is still credited as the source: online 8, affinity 4, quota 4
    // reports "cgroup"; without the quota it reports "affinity".
    if (out->cgroup_cpus == bound) {
      out->source = "cgroup";
    } else if (out->affinity == bound && out->affinity < out->online) {
      out->source = "affinity";
    } else {
      out->source = "online";
    }
  }
  return out;
}

int ledger_cpu_limit_warn_unseen(const CpuBudget* budget) {
  // An explicit override makes the unseen quota irrelevant, so nothing is logged; the result tells
  // whether a warning was written.
  if (budget == nullptr || budget->cgroup_unseen == 0 || budget->override_cpus != 0) return 0;
  ledger_log_message(LOG_LEVEL_WARN, "config", "cpu_limit_unseen",
                     "[threads] this process runs in cgroup %s but that cgroup is not visible here (no cgroup "
                     "namespace, or cgroupfs not mounted at that path), so a CPU quota on it (systemd CPUQuota=, a "
                     "container limit) is NOT seen: threads are sized for %ld CPU(s) (bound_by=%s). Set cpu_budget "
                     "to the CPUs this process may use\n",
                     budget->cgroup_path, long(budget->effective),
                     budget->source != nullptr ? budget->source : "online");
  return 1;
}

ThreadBudget* ledger_thread_budget_resolve(ThreadBudget* out, int64_t cpus, uint32_t wal_lane_count, int has_peers,
                                           uint32_t event_threads) {
  if (out == nullptr) return nullptr;
  memset(out, 0, sizeof(*out));
  out->cpus = cpus < 1 ? 1 : cpus;
  if (out->cpus <= 1) {
    out->wal_lanes = 1;
  } else {
    int64_t lanes = wal_lane_count == 0 ? 1 : int64_t(wal_lane_count);
    // Lanes take at most half the CPUs, rounded down: 6 lanes asked on 8 CPUs become 4, and on 3
    // CPUs become 1.
    if (lanes > out->cpus / 2) lanes = out->cpus / 2;
    out->wal_lanes = lanes < 1 ? 1 : lanes;
  }
  out->spare = out->cpus >= CPU_SPARE_FROM_CPUS ? 1 : 0;
  out->follower_apply = has_peers != 0 ? 1 : 0;
  if (event_threads != 0) {
    out->event_threads = event_threads;
    out->event_threads_explicit = 1;
  } else {
    // Event threads get what the other parts leave, but at least one: 8 CPUs, one lane and peers
    // leave 8-1-0-1 = 6.
    int64_t left = out->cpus - out->wal_lanes - out->spare - out->follower_apply;
    out->event_threads = left < 1 ? 1 : left;
  }
  int64_t parts = out->event_threads + out->follower_apply + out->wal_lanes + out->spare;
  // The minimum of one thread per role can exceed the budget even with automatic sizing: one CPU
  // without peers still gets an event thread and a lane, 2 > 1. An explicit event count is not
  // trimmed either.
  out->oversubscribed = out->cpus < parts ? 1 : 0;
  return out;
}

ThreadInventory* ledger_thread_inventory(ThreadInventory* out, int64_t event_threads, int64_t follower_apply,
                                         int64_t wal_lanes, int64_t dedup_run_shards) {
  if (out == nullptr) return nullptr;
  int64_t events = event_threads < 0 ? 0 : event_threads;
  int64_t follower = follower_apply < 0 ? 0 : follower_apply;
  int64_t lanes = wal_lanes < 0 ? 0 : wal_lanes;
  int64_t shards = dedup_run_shards < 0 ? 0 : dedup_run_shards;
  out->budgeted = events + follower + lanes;
  // Each shard counts once, plus up to two more: 0 shards give 0, 1 gives 2, 4 give 6.
  out->compactors = shards + (shards < 2 ? shards : 2);
  out->background = CPU_THREADS_BACKGROUND;
  out->total = out->budgeted + out->compactors + out->background;
  return out;
}
