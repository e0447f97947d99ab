// History purge decisions: the age cut from the retention window, the export floor from the export-position
// registry, the lowest open two-phase hold, the activation of history-purge, and the commit of the purge record.
// Invariant: a cut never passes the committed seq, an open hold, or history no export pipeline has taken (when
// export-gated); every obstacle is a reason code, and the cut takes effect only when its record is applied.
// Callers: the purge pass (hr_decide, pass mutex held); the metrics and export requests (export floor).
#include <string.h>

#include <algorithm>

#include "cluster/ledger_cluster.h"
#include "engine/ledger_engine.h"
#include "engine/ledger_engine_watermark.h"
#include "engine/ledger_registry.h"
#include "foundation/ledger_hlc.h"
#include "foundation/ledger_log.h"
#include "query/ledger_history_retention.h"
#include "query/ledger_history_retention_internal.h"
#include "query/ledger_query_hooks.h"
#include "store/ledger_partition_index.h"
#include "store/ledger_segment.h"
#include "wal/wal.h"

namespace {

// Extra age asked for on top of the retention window before a record counts as old; hr_decide adds
// the largest peer clock skew to it in a cluster.
constexpr uint64_t MARGIN_MS = 60000;
// Ten minutes between two stall warnings for the same group, however often the purge pass runs.
constexpr uint64_t GROUP_STALL_LOG_MS = 600000;
constexpr uint32_t GROUP_STALL_PASSES = 3;
// The numeric order carries meaning. Among lagging members the lowest code becomes the group's
// state, and the range from GROUP_LATCHED to GROUP_MEMBER_UNSEEN (3 to 5) is what counts as a
// stall.
constexpr uint32_t GROUP_CREDITED = 1, GROUP_LATCHED = 3, GROUP_MEMBER_MISSING = 4, GROUP_MEMBER_UNSEEN = 5,
                   GROUP_NEVER_ACKED = 6, GROUP_NOT_ACKED_TERM = 7, GROUP_REGISTRY_BAD = 9;

// Indexed by reason code, so the order must follow the PURGE_REASON_* numbering. The array bound
// rejects a surplus name, but a forgotten one leaves a null pointer at the end.
const char* const REASON_NAMES[PURGE_REASON_COUNT] = {"none",
                                                      "no_exporter",
                                                      "export_behind",
                                                      "open_2pc_hold",
                                                      "wal_or_checkpoint",
                                                      "multi_lane",
                                                      "table_busy",
                                                      "manifest_io",
                                                      "unreadable_segment",
                                                      "state_changed",
                                                      "export_not_acked",
                                                      "feature_not_active",
                                                      "not_leader",
                                                      "leader_not_ready",
                                                      "export_not_acked_to_leader",
                                                      "frame_not_committed",
                                                      "snapshot",
                                                      "stranded_segment",
                                                      "export_uncovered",
                                                      "dedup_missing",
                                                      "export_group_incomplete"};

// A run of seqs with both ends included.
struct Interval {
  uint64_t from;
  uint64_t through;
};

// Both the state and the final bit are needed; a forget that is not yet final leaves the pin
// holding history as before. This is separate from EXPORT_PIN_FORGOTTEN, which takes the pin out
// of the calculations altogether.
bool pin_final(const ExportPinRegistry* reg, uint32_t i) {
  return reg->forget[i].state == EXPORT_FORGET_FORGOTTEN && (reg->forget[i].flags & EXPORT_FORGET_FINAL) != 0;
}

// One group's state this pass and its credit (0 unless credited); fills the runtime record when asked.
uint32_t group_state(const ExportPinRegistry* reg, uint32_t g, uint64_t term, uint64_t* out_credit,
                     ExportGroupRuntime* rt) {
  // A group is credited only when each member index has exactly one owner and each owner has a
  // usable credit; the group's credit is then the lowest of them. Members at 500, 420 and 610 give
  // 420, since past that one partition is still unexported.
  const ExportGroupEntry* group = &reg->groups[g];
  *out_credit = 0;
  uint32_t members = group->member_count;
  uint32_t owners[EXPORT_COVERAGE_MAX_MEMBERS] = {};
  bool duplicate = false;
  uint32_t mismatched = 0, present = 0, acked = 0, score = UINT32_MAX;
  uint64_t lowest = UINT64_MAX, lagging = 0;
  for (uint32_t i = 0; i < reg->count; i++) {
    const ExportPinEntry* p = &reg->pins[i];
    // A forgotten pin no longer owns its index, so that index shows up as missing and blocks the
    // group.
    if ((p->flags & EXPORT_PIN_FORGOTTEN) != 0 || p->group_id != group->group_id) continue;
    // A pin from another partition plan is counted as mismatched and owns nothing. The bounds
    // tests also protect the owners array, which is indexed just below.
    if (p->member_count != members || p->member_index >= members || members > EXPORT_COVERAGE_MAX_MEMBERS) {
      mismatched++;
      continue;
    }
    // The second pin claiming an index marks the group as duplicate, which later gives the same
    // state as a missing member.
    if (owners[p->member_index]++ != 0) duplicate = true;
    present++;
    uint32_t s = 0;
    uint64_t credit = 0;
    // Tested first, so a finally forgotten member is credited to its forget point without being
    // seen, acked or in the current term.
    if (pin_final(reg, i)) {
      credit = reg->forget[i].forget_point;
    } else if ((p->flags & EXPORT_PIN_UNSEEN) != 0 || p->served_through == EXPORT_SERVED_UNKNOWN) {
      // EXPORT_SERVED_UNKNOWN is all ones. Let through to the minimum below, it would pass the
      // acked credit off as served.
      s = GROUP_MEMBER_UNSEEN;
    } else if (p->acked_ms == 0 || p->credit == 0) {
      s = GROUP_NEVER_ACKED;
    } else if (term != 0 && reg->ack_term[i] != term) {
      // An ack counts only in the term it was given in, and the ack terms are not persisted, so a
      // reload needs fresh acks. Term 0 switches the comparison off.
      s = GROUP_NOT_ACKED_TERM;
    } else {
      // An ack is worth no more than what was served: acked 900 with served through 850 gives 850.
      credit = std::min(p->credit, p->served_through);
    }
    if (s == 0) {
      acked++;
      lowest = std::min(lowest, credit);
    } else if (s < score) {
      // The lowest code wins, and on a tie the first pin in slot order is kept as the lagging
      // member.
      score = s;
      lagging = p->pipeline_id;
    }
  }
  uint32_t missing = 0;
  for (uint32_t idx = 0; idx < members && idx < EXPORT_COVERAGE_MAX_MEMBERS; idx++) {
    // With four members and indexes 0, 1 and 3 owned, the mask is 4 (bit 2). It has 32 bits, so
    // the member limit must not exceed 32.
    if (owners[idx] == 0) missing |= 1u << idx;
  }
  uint32_t state;
  // Order of precedence: a bad registry hides a latch, a latch hides missing or duplicate members,
  // and those hide the state of a lagging member.
  if (reg->corrupt || reg->full) {
    state = GROUP_REGISTRY_BAD;
  } else if ((group->flags & EXPORT_GROUP_LATCHED) != 0) {
    state = GROUP_LATCHED;
  } else if (missing != 0 || duplicate || members == 0 || members > EXPORT_COVERAGE_MAX_MEMBERS) {
    state = GROUP_MEMBER_MISSING;
  } else if (score != UINT32_MAX) {
    state = score;
  } else {
    state = GROUP_CREDITED;
    *out_credit = lowest == UINT64_MAX ? 0 : lowest;
  }
  if (rt != nullptr) {
    // Runtime records are kept by group position. When a different group now sits there, the
    // record starts afresh so that it does not inherit the old group's stall count.
    if (rt->group_id != group->group_id) {
      *rt = ExportGroupRuntime{};
      rt->group_id = group->group_id;
    }
    // The lowest credit covers only the members that passed, and is filled even when the group is
    // not credited; group_credit stays 0 in that case.
    rt->lowest_credit = lowest == UINT64_MAX ? 0 : lowest;
    rt->group_credit = *out_credit;
    rt->missing_bits = missing;
    rt->lagging_member = lagging;
    rt->present = present;
    rt->acked = acked;
    rt->mismatched = mismatched;
    rt->state = state;
  }
  return state;
}

void log_group_stall(ExportGroupRuntime* rt, uint32_t members, uint64_t now_ms) {
  char missing[96] = "";
  size_t used = 0;
  int listed = 0, rest = 0;
  for (uint32_t idx = 0; idx < 32; idx++) {
    if ((rt->missing_bits >> idx & 1) == 0) continue;
    // Eight indexes are spelled out and the rest only counted: with 0 to 10 missing the text ends
    // in "7 +3". Eight two-digit numbers, commas and the suffix fit well within the buffer, so
    // used stays below its size.
    if (listed == 8) {
      rest++;
      continue;
    }
    used += size_t(snprintf(missing + used, sizeof missing - used, "%s%u", listed == 0 ? "" : ",", idx));
    listed++;
  }
  if (rest != 0) snprintf(missing + used, sizeof missing - used, " +%d", rest);
  // The table ends at state 5. The caller logs only states 3 to 5; widening that range means
  // extending this table too.
  static const char* const STATE_NAMES[] = {"", "", "", "repartitioned", "member_missing", "member_unseen"};
  ledger_log_message(LOG_LEVEL_WARN, "history", "history_export_group_stalled",
                     "[history] export partition group 0x%016llx has not credited for %u purge passes (%llu s): "
                     "reason %u (%s), %u of %u member(s) present, missing [%s], lagging member 0x%016llx. All "
                     "history it does not cover is kept; runbooks §12a step 7",
                     (unsigned long long)rt->group_id, rt->stalled_passes,
                     (unsigned long long)((now_ms - rt->stall_start_ms) / 1000), rt->state, STATE_NAMES[rt->state],
                     rt->present, members, missing, (unsigned long long)rt->lagging_member);
  // Starts the quiet period that the caller checks; 0 there means never logged.
  rt->last_stall_log_ms = now_ms;
}

}  // namespace

const char* history_purge_reason_name(uint32_t reason) {
  return reason < PURGE_REASON_COUNT ? REASON_NAMES[reason] : "unknown";
}

// Returns null when nothing in this node's setup stands in the way, otherwise a string literal the
// caller must not free. An open WAL is asked for its real lane count; the configured one is used
// only without it.
const char* engine_history_purge_activation_refusal(LedgerEngine* engine) {
  if (engine == nullptr) return "no engine";
  uint32_t lanes = engine->wal != nullptr ? wal_lane_count(engine->wal) : engine->config.wal_lane_count;
  if (lanes > 1) return "history-purge requires wal_lane_count = 1";
  if (engine->config.wal_chain_mode == 0) {
    return "history-purge requires the WAL hash chain (wal_chain_mode 1 or 2): it is supported only with the chain "
           "on";
  }
  return nullptr;
}

// The caller holds the retention mutex. The result is the lower of two limits: the lowest seq a
// pipeline still holds, and the end of the history proven exported. Term 0 skips the term checks.
// A non-zero full updates the stall records and the gauge; with 0 the call can still expire pins
// and write the registry.
uint64_t hr_export_floor_pins_locked(LedgerEngine* engine, uint64_t term, uint64_t history_floor,
                                     uint32_t* out_pipelines, uint32_t* out_never_acked,
                                     uint32_t* out_not_acked_this_term, uint64_t* out_example_id, int* out_skip,
                                     uint64_t* out_uncovered_from, int full, uint64_t* out_group_id) {
  HistoryRetention* hr = history_retention_state(engine);
  *out_pipelines = *out_never_acked = *out_not_acked_this_term = 0;
  *out_example_id = *out_uncovered_from = *out_group_id = 0;
  *out_skip = 0;
  if (hr == nullptr) return 0;
  ExportPinRegistry* reg = &hr->registry;
  // Comes first because everything below relies on the loaded entries and on the corrupt and full
  // flags.
  hr_lazy_load_locked(engine);
  hr_adopt_waiver_locked(engine);
  hr_maybe_reseed_locked(engine);
  hr_af_eval_locked(engine);
  HrClock now = hr_clock(engine);
  // Pin expiry: a pipeline silent on both clocks for longer than the limit stops holding history.
  uint32_t max_hours = engine->config.history_export_pin_max_hours;
  // A limit of 0 hours turns expiry off.
  if (max_hours != 0) {
    uint64_t limit_ms = uint64_t(max_hours) * 3600000;
    auto stale = [&](uint32_t i) {
      // Both clocks must agree, so a jump of one alone expires nothing. With a limit of 24 hours,
      // a pipeline silent for 25 by the wall clock but 23 by the cluster clock keeps its hold, as
      // does one exactly at the limit.
      return reg->pins[i].renewed_ms + limit_ms < now.wall_ms && reg->last_seen_ms[i] + limit_ms < now.cluster_ms;
    };
    for (uint32_t i = 0; i < reg->count; i++) {
      ExportPinEntry* p = &reg->pins[i];
      uint16_t st = reg->forget[i].state;
      // Shared pins do not expire here, and pins with a proposed or completed forget are left to
      // their forget record.
      if ((p->flags & (EXPORT_PIN_FORGOTTEN | EXPORT_PIN_SHARED)) != 0 || st == EXPORT_FORGET_FORGOTTEN ||
          st == EXPORT_FORGET_PROPOSED || !stale(i)) {
        continue;
      }
      // A silent group member stays as long as another unforgotten member is fresh, because
      // forgetting it would leave the group incomplete. For a pipeline outside a group the loop
      // does not run and its own silence decides.
      bool others_stale = true;
      for (uint32_t j = 0; j < reg->count && p->group_id != 0; j++) {
        if (j != i && reg->pins[j].group_id == p->group_id && (reg->pins[j].flags & EXPORT_PIN_FORGOTTEN) == 0 &&
            !stale(j)) {
          others_stale = false;
        }
      }
      if (!others_stale) continue;
      ledger_log_message(LOG_LEVEL_ERROR, "history", "history_export_pin_forgotten",
                         "[history] export pipeline 0x%016llx has not renewed its lease for over %u h "
                         "(history_export_pin_max_hours); its position seq %llu no longer holds history. History it "
                         "has not exported may now be purged from this node",
                         (unsigned long long)p->pipeline_id, max_hours, (unsigned long long)p->credit);
      hr_pin_forget_slot_locked(engine, int(i));
      // Cleared before the test further down, so a registry that was full need not cost this pass
      // its purge.
      reg->full = false;
      reg->dirty = true;
    }
  }
  // Changes must be on disk before a cut relies on them; otherwise a restart could bring back a
  // pin whose history is gone. On failure the skip flag makes hr_decide drop its cut. A corrupt
  // registry is not written over.
  if (reg->dirty && !reg->corrupt && hr_pins_persist_locked(engine) != 0) {
    *out_skip = 1;
    ledger_log_message(LOG_LEVEL_ERROR, "history", "history_export_pins_persist_failed",
                       "[history] could not persist the export-position registry (%s); export-gated purge is skipped "
                       "this pass",
                       strerror(errno));
  }
  // A full registry refused a registration, so some exporter may have no entry here; neither state
  // can support a cut.
  if (reg->corrupt || reg->full) *out_skip = 1;

  // Groups: a latched or incomplete group holds all history.
  uint64_t group_credit[EXPORT_GROUP_SLOTS] = {};
  bool credited[EXPORT_GROUP_SLOTS] = {};
  bool hold_all = false;
  uint32_t stalled_groups = 0;
  for (uint32_t g = 0; g < reg->group_count && g < EXPORT_GROUP_SLOTS; g++) {
    // Only the purge pass supplies a runtime record, so metrics and export requests do not count
    // as stalled passes.
    ExportGroupRuntime* rt = full ? &hr->purge.groups[g] : nullptr;
    uint32_t state = group_state(reg, g, term, &group_credit[g], rt);
    credited[g] = state == GROUP_CREDITED;
    if (state == GROUP_LATCHED || state == GROUP_MEMBER_MISSING || state == GROUP_REGISTRY_BAD) hold_all = true;
    // The first stalled group is the one reported. A bad registry is left out because the skip
    // flag already covers it.
    if (!credited[g] && state >= GROUP_LATCHED && state <= GROUP_MEMBER_UNSEEN && *out_group_id == 0) {
      *out_group_id = reg->groups[g].group_id;
    }
    if (rt == nullptr) continue;
    if (state >= GROUP_LATCHED && state <= GROUP_MEMBER_UNSEEN) {
      // The start time is taken on the first stalled pass only; the third in a row marks the group
      // stalled. The first warning then goes out at once and later ones every ten minutes.
      if (rt->stalled_passes++ == 0) rt->stall_start_ms = now.cluster_ms;
      rt->stalled = rt->stalled_passes >= GROUP_STALL_PASSES ? 1 : 0;
      if (rt->stalled && (rt->last_stall_log_ms == 0 || now.cluster_ms >= rt->last_stall_log_ms + GROUP_STALL_LOG_MS)) {
        log_group_stall(rt, reg->groups[g].member_count, now.cluster_ms);
      }
    } else {
      // The time of the last warning is kept, so a group that recovers and stalls again within ten
      // minutes stays quiet until that time is up.
      rt->stalled_passes = 0;
      rt->stalled = 0;
    }
    stalled_groups += rt->stalled;
  }
  if (full) hr->purge.gauges.stalled_groups.store(stalled_groups);
  // Brings in a group with an unseen member, which the state test in the loop does not include.
  if (*out_group_id != 0) hold_all = true;

  // Holds and covered intervals.
  uint64_t lowest_hold = hold_all ? 0 : UINT64_MAX;
  // Room for two intervals per pin, its own range and its vouched range.
  Interval intervals[2 * EXPORT_PIN_SLOTS];
  uint32_t n_intervals = 0;
  uint32_t counted = 0;
  auto add_interval = [&](uint64_t from, uint64_t through) {
    // Drops empty ranges, such as a pin whose credit lies before its first seen seq.
    if (through != 0 && from <= through) intervals[n_intervals++] = Interval{from, through};
  };
  auto group_index = [&](uint64_t id) -> int {
    for (uint32_t g = 0; g < reg->group_count; g++) {
      if (reg->groups[g].group_id == id) return int(g);
    }
    return -1;
  };
  for (uint32_t i = 0; i < reg->count; i++) {
    const ExportPinEntry* p = &reg->pins[i];
    if ((p->flags & EXPORT_PIN_FORGOTTEN) != 0) continue;
    counted++;
    const bool member = p->group_id != 0;
    const bool unseen = (p->flags & EXPORT_PIN_UNSEEN) != 0;
    const uint64_t first = p->first_seen == 0 ? 1 : p->first_seen;
    // A finally forgotten pin no longer holds anything, yet its range through the forget point
    // still counts as exported. For a group member that range is weighed together with the other
    // members further down.
    if (pin_final(reg, i)) {
      if (!member) {
        add_interval(first, reg->forget[i].forget_point);
        add_interval(p->vouched_from, p->vouched_through);
      }
      continue;
    }
    uint64_t credit = p->credit;
    bool never = p->acked_ms == 0 || credit == 0;
    // A partitioned pin that belongs to no group is treated as never acked, whatever credit it
    // carries.
    if (!member && (p->flags & EXPORT_PIN_PARTITIONED) != 0) {
      credit = 0;
      never = true;
    } else if (member) {
      int g = group_index(p->group_id);
      // Members stand or fall together: one lagging member leaves the group uncredited, and then
      // even those that acked take the never-acked path.
      if (g < 0 || !credited[g] || p->member_count != reg->groups[g].member_count) {
        never = true;
      } else {
        credit = std::min(credit, p->served_through);
      }
    }
    // A pipeline first seen at seq 1001 has no claim on earlier history, so without a usable ack
    // it holds from 1001 and allows a cut through 1000. An unseen pin, or one starting at 0 or 1,
    // holds everything.
    const bool holds_everything = unseen || p->first_seen <= 1;
    uint64_t hold;
    if (!never && term != 0 && reg->ack_term[i] != term) {
      // Both counters share one example id, and the first pipeline found in either case supplies
      // it.
      if ((*out_not_acked_this_term)++ == 0 && *out_example_id == 0) *out_example_id = p->pipeline_id;
      hold = holds_everything ? 0 : p->first_seen - 1;
    } else if (!never) {
      // With first seen 1001, a credit of 400 gives 1000 and a credit of 1500 gives 1500.
      hold = holds_everything ? credit : std::max(p->first_seen - 1, credit);
      // One member's credit speaks for its own partition only, so members add no interval; an
      // unseen pin has not shown that it read anything.
      if (!unseen && !member) {
        add_interval(first, credit);
        add_interval(p->vouched_from, p->vouched_through);
      }
    } else {
      if ((*out_never_acked)++ == 0 && *out_example_id == 0) *out_example_id = p->pipeline_id;
      hold = holds_everything ? 0 : p->first_seen - 1;
    }
    lowest_hold = std::min(lowest_hold, hold);
  }
  *out_pipelines = counted + (reg->corrupt ? 1 : 0);
  // A corrupt registry reports at least one pipeline, which keeps hr_decide from mistaking it for
  // a node without exporters.
  if (counted == 0 || reg->corrupt) return 0;

  // Covered through: grow from the floor (or the waiver) across every interval that touches it.
  uint64_t committed = engine_export_committed_global_seq(engine);
  // History below the floor needs no exporter any more, and the operator's waiver counts as
  // exported but only up to the committed seq.
  uint64_t covered = std::max(history_floor, std::min(committed, reg->waived_through));
  // Intervals are in slot order, not sorted, so the scan repeats until nothing moves. From 100,
  // with 301-500 listed before 101-300, the first round reaches 300 and the second 500. It ends
  // because covered only grows and the ranges are finite.
  for (bool moved = true; moved;) {
    moved = false;
    for (uint32_t k = 0; k < n_intervals; k++) {
      // An interval counts only if it overlaps or directly follows what is covered; a gap of a
      // single seq stops the growth.
      if (intervals[k].from <= covered + 1 && intervals[k].through > covered) {
        covered = intervals[k].through;
        moved = true;
      }
    }
    for (uint32_t g = 0; g < reg->group_count; g++) {
      if (!credited[g]) continue;
      // A group moves coverage on only if each unforgotten member covers the next seq, and then
      // only to the nearest end. From 100, members reaching 400 and 250 move it to 250; the next
      // round tries again from 251.
      uint64_t next = covered + 1, reach = UINT64_MAX;
      bool all = false;
      for (uint32_t i = 0; i < reg->count; i++) {
        const ExportPinEntry* p = &reg->pins[i];
        if ((p->flags & EXPORT_PIN_FORGOTTEN) != 0 || p->group_id != reg->groups[g].group_id) continue;
        uint64_t first = p->first_seen == 0 ? 1 : p->first_seen;
        uint64_t end = pin_final(reg, i) ? reg->forget[i].forget_point : std::min(p->credit, p->served_through);
        if (next >= first && next <= end) {
          reach = std::min(reach, end);
        } else if (p->vouched_through != 0 && next >= p->vouched_from && next <= p->vouched_through) {
          // A vouched range can carry a member over a stretch outside its own range.
          reach = std::min(reach, p->vouched_through);
        } else {
          // Zero survives the later minimums, so a single member lacking the next seq stops the
          // whole group for this round.
          reach = 0;
        }
        all = true;
      }
      if (all && reach != 0 && reach != UINT64_MAX && reach > covered) {
        covered = reach;
        moved = true;
      }
    }
  }
  // Set only when missing coverage is the tighter limit: covered 300 with the lowest hold at 500
  // returns 300 and reports 301 as the first uncovered seq.
  if (covered < lowest_hold) *out_uncovered_from = covered + 1;
  return std::min(lowest_hold, covered);
}

// Answers outside a purge pass and leaves the stall counters alone. The reasons and the skip flag
// are discarded, so the number by itself does not say whether a purge would go ahead.
uint64_t history_retention_export_floor(LedgerEngine* engine, uint32_t* out_pipelines) {
  uint32_t pipelines = 0, never = 0, not_term = 0;
  uint64_t example = 0, uncovered = 0, group = 0, floor = 0;
  int skip = 0;
  HistoryRetention* hr = history_retention_state(engine);
  if (hr != nullptr) {
    ClusterState* cluster = hr_cluster(engine);
    // A node alone passes 0, which turns the term checks off; in a cluster the term is raised to
    // at least 1 so that it can't be read that way.
    uint64_t term = cluster_peer_count(cluster) == 0 ? 0 : std::max<uint64_t>(1, cluster_current_term(cluster));
    std::lock_guard<std::mutex> lock(hr->mutex);
    floor = hr_export_floor_pins_locked(engine, term, history_retention_purge_horizon(engine), &pipelines, &never,
                                        &not_term, &example, &skip, &uncovered, 0, &group);
  }
  if (out_pipelines != nullptr) *out_pipelines = pipelines;
  return floor;
}

// Starts from the age cut and lets the export floor and then the open holds lower it. What remains
// above the purge horizon is committed as a record; no segment is removed here.
void hr_decide(LedgerEngine* engine, uint64_t time_override_s, HistoryPurgeDecision* out) {
  HistoryPurgeDecision d{};
  // All exits go through here, so the caller receives whatever had been worked out by then along
  // with the reason.
  auto finish = [&](uint32_t reason, uint32_t blocked) {
    d.reason = reason;
    d.blocked = blocked;
    *out = d;
  };
  HistoryRetention* hr = history_retention_state(engine);
  ClusterState* cluster = hr_cluster(engine);
  const bool clustered = cluster_peer_count(cluster) > 0;
  const bool follower = clustered && cluster_raft_role(cluster) != RAFT_ROLE_LEADER;
  uint32_t lanes = engine->wal != nullptr ? wal_lane_count(engine->wal) : engine->config.wal_lane_count;
  if (lanes > 1) return finish(PURGE_REASON_MULTI_LANE, 1);
  const uint32_t hours = engine->config.history_retention_hours;
  if (!ledger_features_is_active(&engine->features, FEATURE_HISTORY_PURGE)) {
    // The cheap local conditions are tested before the voters are asked. A clustered node must be
    // a leader ready for admission; a node alone passes that part.
    bool may_try = !(clustered && (follower || !cluster_leader_admission_ready(cluster))) &&
                   engine_history_purge_activation_refusal(engine) == nullptr &&
                   cluster_all_voters_support(cluster, uint64_t{1} << 8) != 0;
    uint64_t position = 0;
    // On success control falls through, and the same pass goes on to decide a cut.
    if (may_try && query_hook_activate_feature(engine, FEATURE_HISTORY_PURGE, &position) == OK) {
      ledger_log_message(LOG_LEVEL_INFO, "history", "history_purge_auto_activated",
                         "[history] history-purge activated at log position %llu (history_retention_hours=%u): this "
                         "node now decides purge cutoffs; every replica applies them at the same log position",
                         (unsigned long long)position, hours);
    } else {
      // A follower is not reported as blocked, since deciding the cut is the leader's work.
      return follower ? finish(PURGE_REASON_NOT_LEADER, 0) : finish(PURGE_REASON_FEATURE_NOT_ACTIVE, 1);
    }
  }
  uint64_t term = 0;
  if (clustered) {
    if (follower) return finish(PURGE_REASON_NOT_LEADER, 0);
    if (!cluster_leader_admission_ready(cluster)) return finish(PURGE_REASON_LEADER_NOT_READY, 1);
    term = std::max<uint64_t>(1, cluster_current_term(cluster));
  }
  query_hook_emit_drain(engine);
  const uint64_t committed = engine_export_committed_global_seq(engine);
  // The override is in seconds. It replaces the clock for both cutoffs and is also the decision
  // time written in the record.
  const HlcTimestamp decided =
      time_override_s != 0 ? ledger_hlc_encode(time_override_s * 1000, 0) : engine_hlc_now(engine);
  const uint64_t now_ms = ledger_hlc_physical_ms(decided);
  const uint64_t window = uint64_t(hours) * 3600000;
  const uint64_t margin = MARGIN_MS + (clustered ? cluster_max_peer_skew_ms(cluster) : 0);
  const uint64_t floor = history_retention_purge_horizon(engine);

  // Age cut: the highest seq proven older than the window, never past what the scan budget reached.
  uint64_t age_cut = floor;
  // The first test keeps the subtractions below from wrapping when the clock reads less than the
  // window plus the margin.
  if (window + margin < now_ms && floor < committed && engine->segments != nullptr) {
    uint64_t first_young = 0, last_old = 0, resume = 0, visited = 0;
    // The low 16 bits are filled with ones so that any timestamp within the cutoff millisecond
    // falls on the old side. With 24 hours and a 60 s margin, the two cutoffs lie 24 h and 24 h 1
    // min back.
    uint64_t young_cutoff = ((now_ms - window) << 16) | 0xFFFF;
    uint64_t old_cutoff = ((now_ms - window - margin) << 16) | 0xFFFF;
    if (segment_history_age_scan(engine->segments, floor, committed, young_cutoff, old_cutoff,
                                 engine->config.history_purge_max_segments_per_pass, &first_young, &last_old, &resume,
                                 &visited) != 0) {
      return finish(PURGE_REASON_MANIFEST_IO, 1);
    }
    if (hr != nullptr) hr->purge.gauges.records_scanned.fetch_add(visited);
    // With floor 100, last old 900, a scan that stopped at 700 and committed 1000, the age cut is
    // 700. A scan that proves nothing leaves it at the floor.
    age_cut = std::max(floor, std::min({last_old, resume, committed}));
  }
  d.age_cut = age_cut;
  uint64_t cut = age_cut;
  uint32_t reason = PURGE_REASON_NONE;
  const bool gated = engine->config.history_purge_requires_export;
  if (gated && hr != nullptr) {
    int skip = 0;
    {
      std::lock_guard<std::mutex> lock(hr->mutex);
      d.export_floor =
          hr_export_floor_pins_locked(engine, term, floor, &d.pipelines, &d.never_acked, &d.not_acked_this_term,
                                      &d.example_pipeline, &skip, &d.uncovered_from, 1, &d.incomplete_group);
    }
    // The most specific obstacle is named first; plain "behind" remains when no other cause was
    // reported.
    uint32_t export_reason = d.incomplete_group != 0      ? PURGE_REASON_EXPORT_GROUP_INCOMPLETE
                             : d.not_acked_this_term != 0 ? PURGE_REASON_EXPORT_NOT_ACKED_TO_LEADER
                             : d.never_acked != 0         ? PURGE_REASON_EXPORT_NOT_ACKED
                             : d.uncovered_from != 0      ? PURGE_REASON_EXPORT_UNCOVERED
                                                          : PURGE_REASON_EXPORT_BEHIND;
    // Export is required but nobody exports, so nothing new may go. The reason is set only if
    // there was old history to purge.
    if (d.pipelines == 0) {
      if (age_cut != 0) reason = PURGE_REASON_NO_EXPORTER;
      cut = 0;
    } else if (skip != 0) {
      cut = 0;
      reason = export_reason;
    } else if (d.export_floor < cut) {
      cut = d.export_floor;
      reason = export_reason;
    }
  }

  // Open two-phase holds: their history stays.
  uint64_t hold_seq = 0, hold_segment = 0, hold_segment_no_seq = 0;
  partition_min_open_hold_ex(&engine->partition_index, &hold_seq, &hold_segment, &hold_segment_no_seq);
  d.lowest_hold = hold_seq;
  // An open hold at seq 500 lowers a cut of 800 to 499. The zero test also keeps the subtraction
  // from wrapping.
  if (hold_seq != 0 && hold_seq <= cut) {
    cut = hold_seq - 1;
    reason = PURGE_REASON_OPEN_2PC_HOLD;
  }
  if (hold_segment_no_seq != 0 && engine->segments != nullptr) {
    // This hold is known only by its segment. Unless that segment's lowest seq can be relied on,
    // the bound stays at the floor and nothing new is purged.
    uint64_t bound = floor;
    SegmentDirectory* dir = engine->segments;
    segment_dir_read_lock(dir);
    for (uint32_t i = 0; i < dir->count; i++) {
      const SegmentEntry* e = &dir->table[i];
      if (e->segment_id != hold_segment_no_seq) continue;
      // A segment that can still take appends, or whose bounds are not trusted or are zero, gives
      // no usable lowest seq.
      if (e->not_appendable && e->bounds_trusted && e->lowest_seq.load() != 0) bound = e->lowest_seq.load() - 1;
      break;
    }
    segment_dir_read_unlock(dir);
    if (bound < cut) {
      cut = bound;
      reason = PURGE_REASON_OPEN_2PC_HOLD;
    }
  }
  // The steps above may have left 0 or a value below the horizon. The horizon doesn't move back,
  // so the cut is raised to it and the test below returns without writing a record.
  cut = std::max(cut, floor);
  d.through_seq = cut;
  const uint32_t blocked = cut < age_cut ? 1 : 0;
  // Falling short of the age cut is what counts as blocked; an obstacle that cost nothing is not
  // reported.
  if (!blocked) reason = PURGE_REASON_NONE;
  if (cut <= floor) return finish(reason, blocked);

  HistoryPurgeFrameHeader header{1, cut, decided, window, gated ? d.export_floor : 0, hold_seq};
  LedgerStatus st;
  uint64_t position = 0;
  // The frame is written in the term this node holds (a node alone keeps term 1); the export pins above compare
  // acknowledgements by term only on a clustered leader.
  const uint64_t frame_term = clustered ? term : cluster_current_term(cluster);
  if (clustered && hr != nullptr) {
    // Held from building the payload until its commit, so other holders of this mutex cannot come
    // in between. The retention mutex is taken inside it below; taking the two in the opposite
    // order elsewhere could deadlock.
    std::lock_guard<std::mutex> in_flight(hr->coverage.coverage_mutex);
    uint8_t frame[HISTORY_PURGE_FRAME_MAX_BYTES];
    uint32_t length = hr_coverage_payload(engine, &header, frame, sizeof frame, nullptr);
    // A length of 0 means no payload was built; nothing is sent and the shared failure path below
    // handles it.
    st = length == 0 ? ERR_CONFIG : query_hook_history_purge(engine, frame, length, frame_term, &position);
    if (st == OK) {
      hr->coverage.last_replicate_ms = ledger_now_ms();
      std::lock_guard<std::mutex> lock(hr->mutex);
      hr_af_advance_locked(engine);
    }
  } else {
    // Without a cluster the record is the bare header, with no coverage payload.
    uint8_t frame[HISTORY_PURGE_HEADER_SIZE];
    hr_purge_header_encode(&header, frame);
    st = query_hook_history_purge(engine, frame, HISTORY_PURGE_HEADER_SIZE, frame_term, &position);
  }
  if (st != OK) {
    if (hr != nullptr) hr->purge.gauges.errors.fetch_add(1);
    ledger_log_message(LOG_LEVEL_WARN, "history", "history_purge_frame_failed",
                       "[history] could not commit the history purge cutoff (through seq %llu): %s; nothing is purged "
                       "and the next pass retries",
                       (unsigned long long)cut, ledger_status_str(st));
    // The decision still carries the cut that was tried in through_seq, so a reader must check the
    // reason before treating it as committed.
    return finish(PURGE_REASON_FRAME_NOT_COMMITTED, 1);
  }
  d.position = position;
  if (hr != nullptr) hr->coverage.frames_proposed.fetch_add(1);
  // A committed cut can still report an obstacle: with an age cut of 900 and an export floor of
  // 600, the record goes through 600 and the pass is marked blocked with the export reason.
  finish(reason, blocked);
}
