// The export-position registry: one entry per export pipeline (at most 64) with its forget record, the partition
// groups and the operator's waiver point, persisted in the segments directory; and the automatic forget of lapsed
// pipelines. Invariant: every field is guarded by the retention mutex.
// Callers: history retention (purge decisions, coverage, the purge thread) and the export requests.
#pragma once

#include <stdint.h>

#include <atomic>

constexpr uint32_t EXPORT_PIN_SLOTS = 64;
constexpr uint32_t EXPORT_GROUP_SLOTS = 8;
constexpr uint32_t EXPORT_PIN_ENTRY_SIZE = 128;
constexpr uint32_t EXPORT_FORGET_RECORD_SIZE = 16;
constexpr uint32_t EXPORT_GROUP_ENTRY_SIZE = 48;
constexpr uint32_t EXPORT_PINS_MAGIC = 0x4E505848;  // "HXPN"
constexpr uint32_t EXPORT_PINS_V7_SIZE = 8616;
constexpr uint32_t EXPORT_PINS_V8_SIZE = 9640;
constexpr uint32_t EXPORT_READTO_MAGIC = 0x32545248;  // "HRT2"
constexpr uint32_t EXPORT_READTO_SIZE = 2064;
constexpr uint32_t EXPORT_READTO_ENTRY_SIZE = 32;
constexpr uint64_t EXPORT_SERVED_UNKNOWN = UINT64_MAX;  // served through of an entry upgraded from version 4

// ExportPinFlags
constexpr uint32_t EXPORT_PIN_FORGOTTEN = 0x01;
constexpr uint32_t EXPORT_PIN_PARTITIONED = 0x02;
constexpr uint32_t EXPORT_PIN_SHARED = 0x04;
constexpr uint32_t EXPORT_PIN_UNSEEN = 0x08;  // registered before it was seen reading
constexpr uint32_t EXPORT_PIN_INHERITED = 0x10;
constexpr uint32_t EXPORT_PIN_AUTO_FORGOTTEN = 0x20;

// ExportForgetState and the forget record's flag bits.
constexpr uint16_t EXPORT_FORGET_NONE = 0;
constexpr uint16_t EXPORT_FORGET_DROPPED = 1;
constexpr uint16_t EXPORT_FORGET_FORGOTTEN = 2;
constexpr uint16_t EXPORT_FORGET_PROPOSED = 3;
constexpr uint16_t EXPORT_FORGET_ANNOUNCED = 0x1;
constexpr uint16_t EXPORT_FORGET_FINAL = 0x2;

// ExportGroupConflict: sub-codes of a refused export page.
constexpr uint32_t EXPORT_GROUP_CONFLICT_INDEX_TAKEN = 64;
constexpr uint32_t EXPORT_GROUP_CONFLICT_OTHER_GROUP = 65;
constexpr uint32_t EXPORT_GROUP_CONFLICT_OTHER_INDEX = 66;
constexpr uint32_t EXPORT_GROUP_CONFLICT_ID_IS_GROUP = 67;
constexpr uint32_t EXPORT_GROUP_CONFLICT_GROUP_IS_MEMBER = 68;
constexpr uint32_t EXPORT_GROUP_CONFLICT_PLAIN_GROUP = 69;
constexpr uint32_t EXPORT_GROUP_CONFLICT_PLAIN_MEMBER = 70;
constexpr uint32_t EXPORT_GROUP_CONFLICT_NOT_LEADER = 71;
constexpr uint32_t EXPORT_GROUP_CONFLICT_STALE_PLAN = 72;
constexpr uint32_t EXPORT_GROUP_CONFLICT_OWNER = 73;
constexpr uint32_t EXPORT_GROUP_CONFLICT_FOLLOWER_READS = 74;
constexpr uint32_t EXPORT_GROUP_CONFLICT_FULL = 75;

struct ExportPinEntry {
  uint64_t pipeline_id;
  uint64_t credit;
  uint64_t renewed_ms;  // wall clock
  uint64_t acked_ms;    // wall clock; 0 = never acked
  uint32_t flags;       // EXPORT_PIN_*
  uint32_t shared_stamp;
  uint64_t last_ack;
  uint64_t registration_stamp;
  uint64_t first_seen;
  uint64_t served_through;
  uint64_t vouched_from;
  uint64_t vouched_through;
  uint64_t inherited_serve_bound;
  uint64_t owner_hash;
  uint64_t generation;
  uint64_t group_id;
  uint32_t member_index;
  uint32_t member_count;
};

struct ExportForgetRecord {
  uint64_t forget_point;
  uint32_t drop_time;  // HLC physical seconds; all ones when it does not fit
  uint16_t state;      // EXPORT_FORGET_*
  uint16_t flags;      // EXPORT_FORGET_ANNOUNCED | EXPORT_FORGET_FINAL
};

struct ExportGroupEntry {
  uint64_t group_id;
  uint32_t member_count;
  uint32_t generation;
  uint8_t reserved[16];
  uint64_t owner_hash;
  uint32_t flags;  // bit 0 latched
  uint32_t plan_epoch;
};
constexpr uint32_t EXPORT_GROUP_LATCHED = 0x1;

// One row per registry group for the metrics snapshot.
struct ExportGroupStatsRow {
  uint64_t group_id;
  uint64_t lowest_member_credit;
  uint64_t group_credit;
  uint32_t member_count;
  uint32_t members_seen;
  uint32_t present;
  uint32_t acked;
  uint32_t generation;
  uint8_t state;  // 2 not deciding, 3 latched, 10 not evaluated, else the last pass's ExportGroupState
  uint8_t stalled;
};

struct ExportPinRegistry {
  uint32_t count = 0;
  ExportPinEntry pins[EXPORT_PIN_SLOTS] = {};
  ExportForgetRecord forget[EXPORT_PIN_SLOTS] = {};
  ExportGroupEntry groups[EXPORT_GROUP_SLOTS] = {};
  uint32_t group_count = 0;
  uint64_t waived_through = 0;
  uint32_t stamp_high_water = 0;
  bool loaded = false;
  bool corrupt = false;
  bool full = false;  // a registration was refused for want of a slot (logged once until a slot frees)
  bool dirty = false;
  bool not_overwritten_logged = false;
  bool waiver_adopted = false;
  int readto_fd = -1;
  bool readto_open_tried = false;
  uint64_t last_readto_sync_ms = 0;
  uint64_t last_seen_ms[EXPORT_PIN_SLOTS] = {};  // cluster clock; not persisted
  uint64_t ack_term[EXPORT_PIN_SLOTS] = {};      // not persisted
  uint64_t declared[EXPORT_PIN_SLOTS] = {};      // history_export_expected_pipelines
  uint32_t declared_count = 0;
  uint64_t tombstone_refusals = 0;
  uint64_t last_tombstone_log_ms = 0;
  uint64_t group_generation_changes = 0;
  // Test clock: when non-zero, the cluster clock, the wall clock and the HLC's physical time all read this.
  uint64_t virtual_now_ms = 0;
};

// Auto-forget bookkeeping per registry slot (memory only; cleared at load and at registration).
struct ExportAfSlot {
  uint64_t position_at_drop;
  uint64_t noted_ms;  // cluster clock
  uint64_t credit_at_drop;
  uint8_t noted;
  uint8_t proposed_here;
  uint8_t ring_guard;  // 1: dropped by ring pressure, 0: by distance
};

struct ExportAutoForget {
  ExportAfSlot slots[EXPORT_PIN_SLOTS] = {};
  uint64_t proposed = 0;
  uint64_t withdrawn = 0;
  uint64_t retracted = 0;
  uint64_t announced = 0;
  uint64_t reseeded = 0;
  uint64_t last_skew_log_ms = 0;
  std::atomic<uint32_t> gauge_pending{0};
  std::atomic<uint32_t> gauge_tombstoned{0};
  std::atomic<uint64_t> gauge_highest_forget_point{0};
};
