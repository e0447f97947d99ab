// Export coverage and the history purge record: the replicated copy of the export-position registry, the purge
// frame that carries it, and the state of the purge decisions and the purge pass.
// Invariant: every node applies a purge frame at its log position, and the floor only moves up.
// Callers: history retention, the metadata apply, snapshots and digest cuts.
#pragma once

#include <stdint.h>

#include <pthread.h>
#include <atomic>
#include <mutex>

#include "query/ledger_export_registry.h"

constexpr uint32_t HISTORY_PURGE_HEADER_SIZE = 48;
constexpr uint32_t HISTORY_PURGE_FRAME_MAX_BYTES = 7104;
constexpr uint32_t EXPORT_COVERAGE_BODY_MAX = HISTORY_PURGE_FRAME_MAX_BYTES - HISTORY_PURGE_HEADER_SIZE;
constexpr uint32_t EXPORT_COVERAGE_MAX_ENTRIES = 64;
constexpr uint32_t EXPORT_COVERAGE_LEGACY_MAX_ENTRIES = 16;
constexpr uint32_t EXPORT_COVERAGE_MAX_GROUPS = 8;
constexpr uint32_t EXPORT_COVERAGE_LEGACY_ENTRY_SIZE = 72;
constexpr uint32_t EXPORT_COVERAGE_ENTRY_SIZE = 88;
constexpr uint32_t EXPORT_COVERAGE_FORGET_SIZE = 16;
constexpr uint32_t EXPORT_COVERAGE_WIDE_ENTRY_SIZE = EXPORT_COVERAGE_ENTRY_SIZE + EXPORT_COVERAGE_FORGET_SIZE;
constexpr uint32_t EXPORT_COVERAGE_GROUP_SIZE = 48;
constexpr uint32_t EXPORT_COVERAGE_MAX_MEMBERS = 32;
static_assert(HISTORY_PURGE_HEADER_SIZE + 16 + EXPORT_COVERAGE_MAX_ENTRIES * EXPORT_COVERAGE_WIDE_ENTRY_SIZE +
                      EXPORT_COVERAGE_MAX_GROUPS * EXPORT_COVERAGE_GROUP_SIZE ==
                  HISTORY_PURGE_FRAME_MAX_BYTES,
              "the largest purge frame is the header, the body header, 64 wide entries and 8 groups");

// ExportCoverageFlags.
constexpr uint32_t COVERAGE_FLAG_SHARED = 0x01;
constexpr uint32_t COVERAGE_FLAG_PARTITIONED = 0x02;
constexpr uint32_t COVERAGE_FLAG_LEASE = 0x04;
constexpr uint32_t COVERAGE_FLAG_MEMBER = 0x08;
constexpr uint32_t COVERAGE_FLAG_DROPPED = 0x10;
constexpr uint32_t COVERAGE_FLAG_AUTO_FORGOTTEN = 0x20;

// Body forms; the purge frame version is the form (2, 3 or 4); 0 accepts any (snapshot sections).
constexpr uint32_t COVERAGE_FORM_ANY = 0;
constexpr uint32_t COVERAGE_FORM_LEGACY = 2;
constexpr uint32_t COVERAGE_FORM_88 = 3;
constexpr uint32_t COVERAGE_FORM_104 = 4;

struct ExportCoverageEntry {
  uint64_t pipeline_id;
  uint64_t covers_from;
  uint64_t served_through;
  uint64_t credit;
  uint64_t vouched_from;
  uint64_t vouched_through;
  uint64_t owner_hash;
  uint64_t serve_bound;
  uint32_t flags;
  uint32_t lease_seconds;
  uint64_t group_id;
  uint32_t member_index;
  uint32_t member_count;
};

struct ExportCoverageForget {
  uint64_t forget_point;
  uint32_t drop_time;
  uint32_t final_flag;
};

// A decoded coverage body; groups stay in their 48-byte registry layout.
struct ExportCoverage {
  uint32_t entry_count;
  uint32_t group_count;
  ExportCoverageEntry entries[EXPORT_COVERAGE_MAX_ENTRIES];
  ExportCoverageForget forgets[EXPORT_COVERAGE_MAX_ENTRIES];
  uint8_t groups[EXPORT_COVERAGE_MAX_GROUPS][EXPORT_COVERAGE_GROUP_SIZE];
};

struct ExportPendingDrop {
  uint64_t pipeline_id;
  uint32_t drop_time;
  uint64_t forget_point;
  uint64_t noted_ms;
};

struct HistoryPurgeFrameHeader {
  uint32_t version;
  uint64_t through_seq;
  uint64_t decision_time;
  uint64_t window_ms;
  uint64_t export_floor;
  uint64_t lowest_hold;
};
// The purge frame header codec; decode checks nothing but the length.
void hr_purge_header_encode(const HistoryPurgeFrameHeader* header, uint8_t out[HISTORY_PURGE_HEADER_SIZE]);
void hr_purge_header_decode(const uint8_t in[HISTORY_PURGE_HEADER_SIZE], HistoryPurgeFrameHeader* out);

// The replicated coverage; every field below `spin` is guarded by it (taken last, never across a blocking call).
struct ExportCoverageState {
  std::mutex coverage_mutex;  // one coverage or purge record in flight
  std::atomic<bool> spin{false};
  ExportCoverage cov{};
  uint64_t position = 0;
  uint64_t run_first = 0;
  uint64_t run_last = 0;
  ExportPendingDrop drops[EXPORT_COVERAGE_MAX_ENTRIES]{};
  uint32_t drop_count = 0;
  uint64_t released[EXPORT_COVERAGE_MAX_ENTRIES]{};
  uint32_t released_count = 0;
  uint64_t serve_window = 65536;
  uint64_t window_sample_seq = 0;
  uint64_t window_sample_ms = 0;
  uint64_t registry_term = 0;
  uint64_t last_term_unclustered = 0;
  uint64_t leader_since_ms = 0;
  uint64_t last_replicate_ms = 0;
  std::atomic<int> renewer_active{0};
  std::atomic<int> floor_persist_pending{0};
  std::atomic<uint64_t> frames_applied{0};
  std::atomic<uint64_t> frames_proposed{0};
  std::atomic<uint64_t> coverage_committed{0};
  std::atomic<uint64_t> last_frame_position{0};
};

// HistoryPurgeBlockReason.
enum HistoryPurgeBlockReason : uint32_t {
  PURGE_REASON_NONE = 0,
  PURGE_REASON_NO_EXPORTER = 1,
  PURGE_REASON_EXPORT_BEHIND = 2,
  PURGE_REASON_OPEN_2PC_HOLD = 3,
  PURGE_REASON_WAL_OR_CHECKPOINT = 4,
  PURGE_REASON_MULTI_LANE = 5,
  PURGE_REASON_TABLE_BUSY = 6,
  PURGE_REASON_MANIFEST_IO = 7,
  PURGE_REASON_UNREADABLE_SEGMENT = 8,
  PURGE_REASON_STATE_CHANGED = 9,
  PURGE_REASON_EXPORT_NOT_ACKED = 10,
  PURGE_REASON_FEATURE_NOT_ACTIVE = 11,
  PURGE_REASON_NOT_LEADER = 12,
  PURGE_REASON_LEADER_NOT_READY = 13,
  PURGE_REASON_EXPORT_NOT_ACKED_TO_LEADER = 14,
  PURGE_REASON_FRAME_NOT_COMMITTED = 15,
  PURGE_REASON_SNAPSHOT = 16,
  PURGE_REASON_STRANDED_SEGMENT = 17,
  PURGE_REASON_EXPORT_UNCOVERED = 18,
  PURGE_REASON_DEDUP_MISSING = 19,
  PURGE_REASON_EXPORT_GROUP_INCOMPLETE = 20,
  PURGE_REASON_COUNT = 21,
};

struct HistoryPurgeDecision {
  uint32_t reason;
  uint32_t blocked;
  uint32_t pipelines;
  uint32_t never_acked;
  uint32_t not_acked_this_term;
  uint64_t example_pipeline;
  uint64_t export_floor;
  uint64_t lowest_hold;
  uint64_t age_cut;
  uint64_t through_seq;
  uint64_t position;
  uint64_t uncovered_from;
  uint64_t incomplete_group;
};

// The gauges a pass publishes (the daemon's metrics snapshot reads them).
struct HistoryPurgeGauges {
  std::atomic<uint64_t> passes{0};
  std::atomic<uint64_t> segments_removed{0};
  std::atomic<uint64_t> errors{0};
  std::atomic<uint64_t> kicks{0};
  std::atomic<uint64_t> fast_waits{0};
  std::atomic<uint64_t> records_scanned{0};
  std::atomic<uint32_t> blocked{0};
  std::atomic<uint32_t> reason{0};
  std::atomic<uint64_t> age_cut{0};
  std::atomic<uint64_t> backlog{0};
  std::atomic<uint32_t> physical_lag_segments{0};
  std::atomic<uint64_t> physical_lag_bytes{0};
  std::atomic<uint32_t> physical_reason{0};
  std::atomic<uint64_t> stranded_segment{0};
  std::atomic<uint64_t> oldest_segment_age_s{0};
  std::atomic<uint64_t> export_floor{0};
  std::atomic<uint32_t> pipelines{0};
  std::atomic<uint32_t> never_acked{0};
  std::atomic<uint32_t> not_acked_this_term{0};
  std::atomic<uint64_t> uncovered_from{0};
  std::atomic<uint32_t> shared_keys{0};
  std::atomic<uint64_t> lowest_hold{0};
  std::atomic<uint64_t> last_pass_ms{0};
  std::atomic<uint32_t> activation_stalled{0};
  std::atomic<uint32_t> stalled_groups{0};
};

// Per partition group, each pass (reset when the group's id changes).
struct ExportGroupRuntime {
  uint64_t group_id;
  uint64_t lowest_credit;
  uint64_t group_credit;
  uint32_t missing_bits;
  uint64_t lagging_member;
  uint32_t present;
  uint32_t acked;
  uint32_t mismatched;
  uint32_t stalled_passes;
  uint64_t stall_start_ms;
  uint64_t last_stall_log_ms;
  uint32_t state;
  uint32_t stalled;
};

// The purge decisions and the purge thread. Lock order: pass mutex, coverage mutex, retention mutex, spin flag.
struct HistoryPurgeState {
  std::mutex pass_mutex;
  std::atomic<int> stop{0};
  std::atomic<int> kick{0};
  std::atomic<uint64_t> last_kick_ns{0};
  pthread_t purge_thread{};
  pthread_t coverage_thread{};
  bool thread_started = false;
  bool coverage_thread_started = false;
  // Log throttles (wall-clock ms); touched only under the pass mutex.
  uint64_t reason_log_ms[PURGE_REASON_COUNT]{};
  uint64_t activation_first_ms = 0;
  uint64_t activation_log_ms = 0;
  uint64_t stranded_log_ms = 0;
  uint64_t dedup_log_ms = 0;
  uint64_t shared_log_ms = 0;
  ExportGroupRuntime groups[EXPORT_COVERAGE_MAX_GROUPS]{};
  HistoryPurgeGauges gauges;
};
