// The memory limit (control groups under /sys/fs/cgroup, memory_limit_bytes, physical RAM), its unseen-limit
// warning, the fit of a plan against it, and the process-wide noted-memory counters.
// Invariant: every unreadable or unparsable limit file is "no limit there"; the fit never reports a saturated need as
// fitting. Called by the daemon's fit check and self-rating, the memory plan's report and JSON, and (counters) the
// allocation sites of the engine, store, query and apply layers.
#include "planning/ledger_mem_plan.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "foundation/ledger_log.h"
#include "planning/ledger_cgroup.h"

namespace {

// Process-wide by design: the counters sum every allocation site of the process.
std::atomic<uint64_t> g_mem_noted[LEDGER_MEM_NOTE_SLOTS];

constexpr const char* MEM_COMPONENT = "memory";
constexpr const char* MEM_V2_FILE = "memory.max";
constexpr const char* MEM_V1_FILE = "memory.limit_in_bytes";

bool mem_is_blank(char c) { return c == ' ' || c == '\t'; }

// One hierarchy's reading: the smallest positive level limit on the walk, and which limit files could be opened.
struct MemWalk {
  bool walked = false;
  bool root_group = false;  // the group is the hierarchy's root itself
  bool own_opened = false;  // the group's own limit file
  bool top_opened = false;  // the limit file at the hierarchy's top
  uint64_t limit = 0;
};

// The limit one file gives: 0 when it cannot be read, is "max", unparsable or (version 1) the kernel's unlimited.
uint64_t mem_level_limit(const std::string& file, bool version1, bool* opened) {
  std::string text;
  *opened = ledger_cgroup_read_file(file, LEDGER_CGROUP_LIMIT_FILE_MAX, &text);
  if (!*opened) return 0;
  uint64_t value = ledger_mem_parse_cgroup_v2(text.c_str());
  if (version1 && value >= MEM_CGROUP_V1_UNLIMITED) return 0;
  return value;
}

MemWalk mem_walk(const std::string& root, const std::string& group, bool version1) {
  MemWalk walk;
  walk.walked = true;
  const char* file = version1 ? MEM_V1_FILE : MEM_V2_FILE;
  std::vector<std::string> dirs = ledger_cgroup_walk_dirs(root, group);
  walk.root_group = dirs.size() == 1;
  for (size_t i = 0; i < dirs.size(); i++) {
    bool opened = false;
    uint64_t level = mem_level_limit(dirs[i] + "/" + file, version1, &opened);
    if (i == 0) walk.own_opened = opened;
    if (i + 1 == dirs.size()) walk.top_opened = opened;
    if (level > 0 && (walk.limit == 0 || level < walk.limit)) walk.limit = level;
  }
  return walk;
}

void mem_set_path(MemLimit* out, const std::string& path) {
  snprintf(out->cgroup_path, sizeof(out->cgroup_path), "%s", path.c_str());
}

uint64_t mem_physical_bytes(void) {
  long pages = sysconf(_SC_PHYS_PAGES);
  long page_size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return 0;
  if (uint64_t(pages) > UINT64_MAX / uint64_t(page_size)) return UINT64_MAX;
  return uint64_t(pages) * uint64_t(page_size);
}

}  // namespace

void ledger_mem_note(uint32_t slot, uint64_t bytes) {
  if (slot < LEDGER_MEM_NOTE_SLOTS) g_mem_noted[slot].fetch_add(bytes, std::memory_order_relaxed);
}

void ledger_mem_note_peak(uint32_t slot, uint64_t bytes) {
  if (slot >= LEDGER_MEM_NOTE_SLOTS) return;
  uint64_t seen = g_mem_noted[slot].load(std::memory_order_relaxed);
  while (bytes > seen && !g_mem_noted[slot].compare_exchange_weak(seen, bytes, std::memory_order_relaxed)) {
  }
}

uint64_t ledger_mem_noted(uint32_t slot) {
  return slot < LEDGER_MEM_NOTE_SLOTS ? g_mem_noted[slot].load(std::memory_order_relaxed) : 0;
}

void ledger_mem_note_reset(void) {
  for (auto& counter : g_mem_noted)
    counter.store(0, std::memory_order_relaxed);
}

uint64_t ledger_mem_parse_cgroup_v2(const char* text) {
  if (text == nullptr) return 0;
  const char* cursor = text;
  while (mem_is_blank(*cursor))
    cursor++;
  if (*cursor < '0' || *cursor > '9') return 0;  // "max", a sign or anything else
  uint64_t value = 0;
  while (*cursor >= '0' && *cursor <= '9') {
    uint64_t digit = uint64_t(*cursor - '0');
    if (value > (UINT64_MAX - digit) / 10) return 0;
    value = value * 10 + digit;
    cursor++;
  }
  while (mem_is_blank(*cursor) || *cursor == '\r')
    cursor++;
  if (*cursor != '\0' && *cursor != '\n') return 0;
  return value;
}

uint64_t ledger_mem_cgroup_limit(const char* mount, const char* proc_cgroup_text, MemLimit* out) {
  if (out == nullptr) return 0;
  out->bytes = 0;
  out->source = MEM_LIMIT_SOURCE_NONE;
  out->cgroup_path[0] = '\0';
  out->cgroup_unreadable = 0;
  if (mount == nullptr) return 0;

  const std::string v2_root = mount;
  const std::string v1_root = v2_root + "/memory";
  CgroupGroup v2;
  CgroupGroup v1;
  ledger_cgroup_find_groups(proc_cgroup_text, "memory", &v2, &v1);
  const bool v2_usable = v2.present && ledger_cgroup_path_usable(v2.path);
  const bool v1_usable = v1.present && ledger_cgroup_path_usable(v1.path);

  if (!v2_usable && !v1_usable) {
    // No group this mount can show: only the top of each hierarchy can be read.
    bool opened = false;
    uint64_t top2 = mem_level_limit(v2_root + "/" + MEM_V2_FILE, false, &opened);
    uint64_t top1 = mem_level_limit(v1_root + "/" + MEM_V1_FILE, true, &opened);
    if (top2 != 0 && (top1 == 0 || top2 <= top1)) {
      out->bytes = top2;
      out->source = MEM_LIMIT_SOURCE_CGROUP_V2;
    } else if (top1 != 0) {
      out->bytes = top1;
      out->source = MEM_LIMIT_SOURCE_CGROUP_V1;
    }
    if (out->bytes != 0) {
      mem_set_path(out, "/");
      return out->bytes;
    }
    const CgroupGroup* outside = v2.present ? &v2 : (v1.present ? &v1 : nullptr);
    if (outside != nullptr) {
      mem_set_path(out, outside->path);
      out->cgroup_unreadable = 1;
    }
    return 0;
  }

  MemWalk walk2 = v2_usable ? mem_walk(v2_root, v2.path, false) : MemWalk{};
  MemWalk walk1 = v1_usable ? mem_walk(v1_root, v1.path, true) : MemWalk{};
  const bool v1_wins = walk1.limit != 0 && (walk2.limit == 0 || walk1.limit < walk2.limit);
  if (v1_wins) {
    out->bytes = walk1.limit;
    out->source = MEM_LIMIT_SOURCE_CGROUP_V1;
  } else if (walk2.limit != 0) {
    out->bytes = walk2.limit;
    out->source = MEM_LIMIT_SOURCE_CGROUP_V2;
  }

  const bool v1_reported = !walk2.walked || v1_wins || (walk1.walked && !walk2.own_opened && walk1.own_opened);
  mem_set_path(out, v1_reported ? v1.path : v2.path);

  // Unreadable: some walked group is not the root, and no walked hierarchy let us open either the group's own
  // limit file or the one at its top (a limit at an ancestor between them does not count).
  const bool only_roots = (!walk2.walked || walk2.root_group) && (!walk1.walked || walk1.root_group);
  const bool v2_blind = !walk2.walked || (!walk2.own_opened && !walk2.top_opened);
  const bool v1_blind = !walk1.walked || (!walk1.own_opened && !walk1.top_opened);
  if (!only_roots && v2_blind && v1_blind) out->cgroup_unreadable = 1;
  return out->bytes;
}

MemLimit* ledger_mem_limit_resolve_from(MemLimit* out, const char* mount, const char* proc_cgroup_text,
                                        uint64_t memory_limit_bytes, uint64_t physical) {
  if (out == nullptr) return nullptr;
  memset(out, 0, sizeof(*out));
  ledger_mem_cgroup_limit(mount, proc_cgroup_text, out);
  struct Candidate {
    uint64_t bytes;
    uint32_t source;
  };
  const Candidate candidates[] = {
      {out->bytes, out->source},
      {memory_limit_bytes, MEM_LIMIT_SOURCE_CONFIGURED},
      {physical, MEM_LIMIT_SOURCE_PHYSICAL},
  };
  uint64_t best = 0;
  uint32_t source = MEM_LIMIT_SOURCE_NONE;
  for (const Candidate& c : candidates) {
    if (c.bytes != 0 && (best == 0 || c.bytes < best)) {
      best = c.bytes;
      source = c.source;
    }
  }
  out->bytes = best;
  out->source = source;
  out->physical = physical;
  return out;
}

MemLimit* ledger_mem_limit_resolve(MemLimit* out, uint64_t memory_limit_bytes) {
  std::string proc_text;
  const bool have_proc = ledger_cgroup_read_self(&proc_text);
  return ledger_mem_limit_resolve_from(out, LEDGER_CGROUP_MOUNT, have_proc ? proc_text.c_str() : nullptr,
                                       memory_limit_bytes, mem_physical_bytes());
}

const char* ledger_mem_limit_source_name(uint32_t source) {
  switch (source) {
    case MEM_LIMIT_SOURCE_CGROUP_V2:
      return "cgroup v2 memory.max";
    case MEM_LIMIT_SOURCE_CGROUP_V1:
      return "cgroup v1 memory.limit_in_bytes";
    case MEM_LIMIT_SOURCE_CONFIGURED:
      return "memory_limit_bytes";
    case MEM_LIMIT_SOURCE_PHYSICAL:
      return "physical RAM";
    case MEM_LIMIT_SOURCE_ASSUMED:
      return "--assume-memory";
    default:
      return "unknown";
  }
}

int ledger_mem_limit_warn_unseen(const MemLimit* limit, const char* who) {
  if (limit == nullptr || limit->cgroup_unreadable == 0 || limit->source != MEM_LIMIT_SOURCE_PHYSICAL) return 0;
  ledger_log_message(LOG_LEVEL_WARN, MEM_COMPONENT, "memory_limit_unseen",
                     "[memory] %s: this process runs in cgroup %s but its memory limit file is not readable here (no "
                     "cgroup namespace, or cgroupfs not mounted at that path), so the limit falls back to physical RAM "
                     "(%llu MiB). A systemd MemoryMax= or container limit on that cgroup is NOT seen: the fit check "
                     "and a memory_budget_pct budget are sized against RAM the process cannot use. Set "
                     "memory_budget_bytes (and memory_limit_bytes) explicitly\n",
                     who != nullptr ? who : "memory", limit->cgroup_path, (unsigned long long)(limit->bytes >> 20));
  return 1;
}

MemFit* ledger_mem_fit(MemFit* out, const MemPlan* plan, const MemLimit* limit, uint32_t headroom_pct) {
  if (out == nullptr) return nullptr;
  const uint32_t headroom = headroom_pct < MEM_FIT_HEADROOM_MAX_PCT ? headroom_pct : MEM_FIT_HEADROOM_MAX_PCT;
  const uint64_t bytes = limit != nullptr ? limit->bytes : 0;
  const uint64_t need = plan != nullptr ? plan->need : 0;
  out->headroom_pct = headroom;
  out->usable = uint64_t(100 - headroom) * (bytes / 100);
  // Without a limit the fit is not tested; a need that saturated stands for a size no machine has.
  out->fits = need != UINT64_MAX && (bytes == 0 || out->usable >= need);
  return out;
}
