// Control-group reading shared by the CPU budget and the memory limit: the group lines of /proc/self/cgroup, the
// walk from a group to its hierarchy's root, and capped reads of small limit files.
// Invariant: every read is bounded and a failed read is "nothing there", never an error the caller must handle.
// Called by ledger_cpu_budget.cpp and ledger_mem_plan.cpp.
#include "planning/ledger_cgroup.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Fd {
  int fd = -1;
  explicit Fd(int value) : fd(value) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

bool controller_listed(const std::string& controllers, const char* controller) {
  size_t start = 0;
  while (start <= controllers.size()) {
    size_t comma = controllers.find(',', start);
    if (comma == std::string::npos) comma = controllers.size();
    if (controllers.compare(start, comma - start, controller) == 0) return true;
    start = comma + 1;
  }
  return false;
}

}  // namespace

void ledger_cgroup_find_groups(const char* proc_cgroup_text, const char* controller, CgroupGroup* v2, CgroupGroup* v1) {
  if (proc_cgroup_text == nullptr) return;
  const char* line = proc_cgroup_text;
  while (*line != '\0') {
    const char* newline = strchr(line, '\n');
    size_t length = newline != nullptr ? size_t(newline - line) : strlen(line);
    std::string used(line, length < LEDGER_CGROUP_LINE_MAX ? length : LEDGER_CGROUP_LINE_MAX);
    line = newline != nullptr ? newline + 1 : line + length;

    size_t first = used.find(':');
    if (first == std::string::npos) continue;
    size_t second = used.find(':', first + 1);
    if (second == std::string::npos) continue;
    std::string hierarchy = used.substr(0, first);
    std::string controllers = used.substr(first + 1, second - first - 1);
    std::string path = used.substr(second + 1);

    if (hierarchy == "0" && controllers.empty()) {
      if (!v2->present) *v2 = CgroupGroup{true, path};
      continue;
    }
    if (!v1->present && controller_listed(controllers, controller)) *v1 = CgroupGroup{true, path};
  }
}

bool ledger_cgroup_path_usable(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (path.compare(start, slash - start, "..") == 0) return false;
    start = slash + 1;
  }
  return true;
}

std::vector<std::string> ledger_cgroup_walk_dirs(const std::string& root, const std::string& group) {
  std::vector<std::string> dirs;
  std::string relative = group;
  while (!relative.empty() && relative.back() == '/')
    relative.pop_back();
  // Each pass drops one trailing component, so the walk ends after at most relative.size() + 1 levels.
  for (;;) {
    dirs.push_back(root + relative);
    if (relative.empty()) break;
    size_t slash = relative.rfind('/');
    relative.resize(slash == std::string::npos ? 0 : slash);
    while (!relative.empty() && relative.back() == '/')
      relative.pop_back();
  }
  return dirs;
}

bool ledger_cgroup_read_file(const std::string& path, size_t max_bytes, std::string* text) {
  Fd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) return false;
  text->assign(max_bytes, '\0');
  size_t used = 0;
  while (used < max_bytes) {
    ssize_t got = read(file.fd, text->data() + used, max_bytes - used);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) break;
    used += size_t(got);
  }
  text->resize(used);
  return true;
}

bool ledger_cgroup_path_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

bool ledger_cgroup_read_self(std::string* text) {
  return ledger_cgroup_read_file(LEDGER_CGROUP_PROC_SELF, LEDGER_CGROUP_PROC_MAX, text);
}
