// The memory plan's records, the memory limit this process runs under (control group, memory_limit_bytes, physical
// RAM or an assumed size) and the fit of a plan against it; plus the noted-memory counters allocation sites feed.
// Invariant: a limit that cannot be read is "no limit there", never an error; a saturated need never fits.
// The plan itself is built from the sizes of the store, dedup, query and engine layers, which sit above this one:
// ledger_mem_plan(), its estimators, the report and the JSON live in engine/ledger_engine_mem_plan.h.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Noted-memory counters: 12 process-wide u64 slots that allocation sites record their sizes in.
constexpr uint32_t LEDGER_MEM_NOTE_SLOTS = 12;
constexpr uint32_t LEDGER_MEM_SLOT_PARTITION_INDEX = 7;
constexpr uint32_t LEDGER_MEM_SLOT_SNAPSHOT_IMAGE = 10;

void ledger_mem_note(uint32_t slot, uint64_t bytes);
void ledger_mem_note_peak(uint32_t slot, uint64_t bytes);
uint64_t ledger_mem_noted(uint32_t slot);
void ledger_mem_note_reset(void);

// One plan item. The texts are static strings.
enum MemPlanClass : uint32_t {
  MEM_PLAN_STEADY = 0,
  MEM_PLAN_TRANSIENT = 1,
  MEM_PLAN_PER_UNIT = 2,
};
struct MemPlanItem {
  const char* name;
  const char* origin;   // the allocation it stands for
  uint32_t plan_class;  // MemPlanClass
  int32_t mirror;       // 1 for an item of the warm checkpoint mirror engine
  uint64_t bytes;       // for a per-unit item, bytes per unit
  const char* unit;     // per-unit items only, else null
};

constexpr uint32_t MEM_PLAN_MAX_ITEMS = 48;
struct MemPlan {
  MemPlanItem items[MEM_PLAN_MAX_ITEMS];  // further items are dropped
  uint32_t count;
  uint64_t steady;             // steady items plus runtime_overhead
  uint64_t transient;          // the largest transient item
  uint64_t need;               // steady + transient, saturating
  const char* transient_name;  // that item's name; null when there is no transient
  int32_t identities_unbounded;
};

enum MemLimitSource : uint32_t {
  MEM_LIMIT_SOURCE_NONE = 0,
  MEM_LIMIT_SOURCE_CGROUP_V2 = 1,
  MEM_LIMIT_SOURCE_CGROUP_V1 = 2,
  MEM_LIMIT_SOURCE_CONFIGURED = 3,
  MEM_LIMIT_SOURCE_PHYSICAL = 4,
  MEM_LIMIT_SOURCE_ASSUMED = 5,
};
struct MemLimit {
  uint64_t bytes;     // the limit; 0 = unknown
  uint32_t source;    // MemLimitSource
  uint64_t physical;  // physical RAM
  char cgroup_path[256];
  uint32_t cgroup_unreadable;  // the process's control group is not visible, so a limit on it cannot be read
};

struct MemFit {
  bool fits;
  uint64_t usable;
  uint32_t headroom_pct;  // as applied: at most 90
};

constexpr uint32_t MEM_FIT_HEADROOM_MAX_PCT = 90;
// Version-1 limits at or above this are the kernel's "unlimited".
constexpr uint64_t MEM_CGROUP_V1_UNLIMITED = uint64_t(1) << 60;

// The smallest of the control group's limit, memory_limit_bytes and physical RAM (non-zero ones; ties keep the
// earlier); 0 when none is known.
MemLimit* ledger_mem_limit_resolve(MemLimit* out, uint64_t memory_limit_bytes);
// The same from given inputs: the control groups of proc_cgroup_text under mount, and the physical RAM.
MemLimit* ledger_mem_limit_resolve_from(MemLimit* out, const char* mount, const char* proc_cgroup_text,
                                        uint64_t memory_limit_bytes, uint64_t physical);
// The memory limit of the groups proc_cgroup_text names, as visible under mount: fills bytes, source, cgroup_path
// and cgroup_unreadable of out (physical is left alone) and returns bytes.
uint64_t ledger_mem_cgroup_limit(const char* mount, const char* proc_cgroup_text, MemLimit* out);
// The number on the first line of a memory.max (leading blanks skipped); 0 for "max" or anything unparsable.
uint64_t ledger_mem_parse_cgroup_v2(const char* text);
const char* ledger_mem_limit_source_name(uint32_t source);
// Logs "memory_limit_unseen" and returns 1 when the limit fell back to physical RAM while the control group was
// unreadable; who (null: "memory") names the caller.
int ledger_mem_limit_warn_unseen(const MemLimit* limit, const char* who);
// Headroom capped at 90; usable = (100 - headroom) x (limit / 100); fits when usable covers the need, or when the
// limit is unknown, except that a saturated need never fits.
MemFit* ledger_mem_fit(MemFit* out, const MemPlan* plan, const MemLimit* limit, uint32_t headroom_pct);
