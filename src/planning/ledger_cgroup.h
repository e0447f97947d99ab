// Reading this process's control groups: which version-2 group and which version-1 group of one controller the
// text of /proc/self/cgroup names, whether a group path can be walked under a mount, and small limit files.
// Invariant: the text and the files are outside input: lines are cut at 511 bytes, files are read up to a cap, and a
// path that is not absolute or holds a ".." component is never walked.
// Called by the CPU budget (controller "cpu") and the memory limit (controller "memory").
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

constexpr const char* LEDGER_CGROUP_MOUNT = "/sys/fs/cgroup";
constexpr const char* LEDGER_CGROUP_PROC_SELF = "/proc/self/cgroup";
constexpr size_t LEDGER_CGROUP_PROC_MAX = 4095;
constexpr size_t LEDGER_CGROUP_LINE_MAX = 511;
constexpr size_t LEDGER_CGROUP_LIMIT_FILE_MAX = 255;

struct CgroupGroup {
  bool present = false;
  std::string path;
};

// From the lines "hierarchy:controllers:path": the first with hierarchy 0 and no controllers is the version-2 group,
// the first whose comma-separated controllers include `controller` is the version-1 group. A null text names none.
void ledger_cgroup_find_groups(const char* proc_cgroup_text, const char* controller, CgroupGroup* v2, CgroupGroup* v1);
// A group path this mount can show: absolute and free of ".." components.
bool ledger_cgroup_path_usable(const std::string& path);
// The directories from the group's own (root + group) up to the hierarchy's root, inclusive, deepest first.
std::vector<std::string> ledger_cgroup_walk_dirs(const std::string& root, const std::string& group);
// At most max_bytes of a file; false when it cannot be opened or read.
bool ledger_cgroup_read_file(const std::string& path, size_t max_bytes, std::string* text);
bool ledger_cgroup_path_exists(const std::string& path);
// This process's /proc/self/cgroup (at most 4095 bytes); false when it cannot be read.
bool ledger_cgroup_read_self(std::string* text);
