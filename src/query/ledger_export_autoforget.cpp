// Automatic forget of export pipelines that lost their WAL hold: drop, grace, proposal, announcement, the final
// tombstone at the forget point F, its expiry and the re-seed of a lake that resumes at or above F.
// Invariant: a forget becomes final only when nothing moved since the drop (a single node at once, a cluster once
// the log carries it); a pipeline that moves before that keeps every position it had.
// Callers: coverage builds and export-floor computations (evaluation), committed records (promote), renewals.
#include <errno.h>
#include <string.h>

#include <mutex>

#include "cluster/ledger_cluster.h"
#include "engine/ledger_engine.h"
#include "engine/ledger_engine_watermark.h"
#include "foundation/ledger_log.h"
#include "query/ledger_history_retention_internal.h"
#include "query/ledger_history_retention_state.h"
#include "store/ledger_segment.h"
#include "wal/wal.h"

namespace {

constexpr const char* AUTO_FORGET_HELD = "the auto-forget state is held in memory";

// A single node has no peers to measure skew against, so it adds this fixed minute to the grace; a
// cluster derives its margin in context_of.
constexpr uint64_t SINGLE_NODE_SKEW_MARGIN_S = 60;
// Upper bound for the peer skew that may lengthen the grace; a grace shorter than this hour lowers
// the bound further.
constexpr uint64_t SKEW_CAP_MS = 3600000;
// The capped-skew warning is repeated at most once in ten minutes of cluster time.
constexpr uint64_t SKEW_LOG_SPACING_MS = 600000;
// Used both when the pipeline is no longer behind the guard and when it stopped being eligible at
// all, for instance because auto-forget was turned off.
constexpr const char* REASON_BACK = "it is back inside the WAL capacity guard (or auto-forget is off)";
constexpr const char* REASON_MOVED = "it acked or read on (or was re-seeded) since the drop";

// No peers means there is no replicated record to wait for, so a forget can become final in the
// evaluation that makes it.
bool clustered(LedgerEngine* engine) { return cluster_peer_count(hr_cluster(engine)) > 0; }

// Rounds down to seconds and saturates at UINT32_MAX. maybe_propose treats that value as a time it
// cannot measure from, so a saturated drop never passes its grace.
uint32_t hlc_seconds(uint64_t hlc_ms) {
  uint64_t s = hlc_ms / 1000;
  return s > UINT32_MAX ? UINT32_MAX : uint32_t(s);
}

// Positions inside the coverage-only run read as the position just before it.
struct RunAdjust {
  // A first of 0 means there is no run. With a run of 101 to 110, positions 100 to 110 all read as
  // 100 and 111 stays 111. Testing p + 1 > first avoids computing first - 1 in the comparison.
  uint64_t first = 0, last = 0;
  uint64_t operator()(uint64_t p) const { return first != 0 && p + 1 > first && p <= last ? first - 1 : p; }
};

// One evaluation's inputs, read once.
struct AfContext {
  LedgerEngine* engine;
  HrClock now;
  bool on;
  // Mixed units: grace_s and margin_s are seconds, lease_wait_ms and leader_since_ms are
  // milliseconds. On a single node lease_wait_ms stays 0.
  uint64_t grace_s, margin_s, lease_wait_ms, committed, wal_oldest, max_hold, leader_since_ms;
  bool ring_override;
  // Applied to the committed seq as well as to the pin positions, so a run of coverage-only frames
  // does not make an idle pipeline look further behind.
  RunAdjust run;
};

// The lower of what was served and what was credited, but the credit counts only after a first
// ack. Served 500 with credit 450 gives 450. The result never falls below first_seen - 1, so with
// first_seen 481 the same pin reads as 480.
uint64_t position_of(const AfContext& c, const ExportPinEntry& e) {
  uint64_t position = c.run(e.served_through);
  if (e.acked_ms != 0 && c.run(e.credit) < position) position = c.run(e.credit);
  uint64_t floor = e.first_seen != 0 ? e.first_seen - 1 : 0;
  return position < floor ? floor : position;
}

// Moves the last note into the gap and clears the vacated entry, so the order of the notes is not
// kept. A pipeline without a note changes nothing.
void note_remove(HistoryRetention* hr, uint64_t pipeline) {
  ExportCoverageState& cov = hr->coverage;
  hr_spin_lock(&cov);
  for (uint32_t i = 0; i < cov.drop_count; ++i) {
    if (cov.drops[i].pipeline_id != pipeline) continue;
    cov.drops[i] = cov.drops[--cov.drop_count];
    cov.drops[cov.drop_count] = ExportPendingDrop{};
    break;
  }
  hr_spin_unlock(&cov);
}

// The pending-drop note matching the record: 1 with its first-noted time; otherwise it is added or refreshed
// (noted now) and 0 is returned, so the grace is timed from the moment this node first saw the drop.
int note_match_or_refresh(HistoryRetention* hr, uint64_t pipeline, const ExportForgetRecord& f, uint64_t now_ms,
                          uint64_t* out_noted) {
  ExportCoverageState& cov = hr->coverage;
  int matched = 0;
  hr_spin_lock(&cov);
  ExportPendingDrop* note = nullptr;
  for (uint32_t i = 0; i < cov.drop_count && note == nullptr; ++i) {
    if (cov.drops[i].pipeline_id == pipeline) note = &cov.drops[i];
  }
  // Both the drop time and the forget point must agree. A note left from an earlier drop is
  // overwritten, and its elapsed time does not count towards the new grace.
  if (note != nullptr && note->drop_time == f.drop_time && note->forget_point == f.forget_point) {
    *out_noted = note->noted_ms;
    matched = 1;
  } else if (note != nullptr) {
    *note = ExportPendingDrop{pipeline, f.drop_time, f.forget_point, now_ms};
  } else if (cov.drop_count < EXPORT_COVERAGE_MAX_ENTRIES) {
    // When the table is full no note is kept and the answer stays 0, so the pipeline remains
    // dropped but is not proposed until a place is free.
    cov.drops[cov.drop_count++] = ExportPendingDrop{pipeline, f.drop_time, f.forget_point, now_ms};
  }
  hr_spin_unlock(&cov);
  return matched;
}

// Clears the three places that hold a pending forget: the registry record, the in-memory slot and
// the note. The pin keeps its positions, and persisting is left to the caller.
void cancel(AfContext& c, int slot, const char* reason, uint64_t position) {
  HistoryRetention* hr = c.engine->retention;
  ExportPinRegistry& reg = hr->registry;
  ExportForgetRecord& f = reg.forget[slot];
  uint64_t id = reg.pins[slot].pipeline_id;
  // forget_point changes meaning with the state. While DROPPED it is the pipeline's position at
  // the drop; once PROPOSED it holds F, and the position has moved to the slot.
  uint64_t was = f.state == EXPORT_FORGET_PROPOSED ? hr->autoforget.slots[slot].position_at_drop : f.forget_point;
  ledger_log_message(LOG_LEVEL_INFO, "history", "history_export_auto_forget_cancelled",
                     "[history] export pipeline 0x%016llx is no longer pending auto-forget: %s (position %llu, was "
                     "%llu at the drop); it stays registered",
                     (unsigned long long)id, reason, (unsigned long long)position, (unsigned long long)was);
  // Only a proposed forget counts as withdrawn; a plain drop had not been offered to the cluster
  // yet.
  if (f.state == EXPORT_FORGET_PROPOSED) {
    hr->autoforget.withdrawn++;
    ledger_log_message(LOG_LEVEL_WARN, "history", "history_export_auto_forget_withdrawn",
                       "[history] export pipeline 0x%016llx resumed while its forget (F=%llu) was not yet committed: "
                       "the forget is WITHDRAWN; the next frame carries it live again",
                       (unsigned long long)id, (unsigned long long)f.forget_point);
  }
  // Cleared only after the messages above have read the record and the slot.
  f = ExportForgetRecord{};
  hr->autoforget.slots[slot] = ExportAfSlot{};
  note_remove(hr, id);
}

// Opens a new grace period. The record stores the current position in forget_point, to be compared
// with later positions; F is chosen only when the forget is proposed.
void start_drop(AfContext& c, int slot, uint64_t position, bool ring) {
  HistoryRetention* hr = c.engine->retention;
  ExportPinRegistry& reg = hr->registry;
  ExportForgetRecord& f = reg.forget[slot];
  f = ExportForgetRecord{position, hlc_seconds(c.now.hlc_ms), EXPORT_FORGET_DROPPED, 0};
  hr->autoforget.slots[slot] = ExportAfSlot{};
  // Remembered so that the later audit message can name the guard that caused the drop.
  hr->autoforget.slots[slot].ring_guard = ring ? 1 : 0;
  uint64_t noted = 0;
  // Called for its side effect of planting the note; the returned match and time are not used
  // here.
  note_match_or_refresh(hr, reg.pins[slot].pipeline_id, f, c.now.cluster_ms, &noted);
  ledger_log_message(LOG_LEVEL_WARN, "history", "history_export_pipeline_dropped",
                     "[history] export pipeline 0x%016llx was dropped by the WAL capacity guard (%s): its position is "
                     "%llu, the committed seq %llu. Unless it acks or reads on it is FORGOTTEN after %llu s "
                     "(history_export_auto_forget_grace_s) and its unexported history is waived",
                     (unsigned long long)reg.pins[slot].pipeline_id,
                     ring ? "wal_ring_export_release_pct" : "export_lease_max_hold_batches",
                     (unsigned long long)position, (unsigned long long)c.committed, (unsigned long long)c.grace_s);
}

// A dropped pipeline that stays dropped: proposes the forget once the grace (and the clock margins) passed.
bool maybe_propose(AfContext& c, int slot, uint64_t position) {
  HistoryRetention* hr = c.engine->retention;
  ExportPinRegistry& reg = hr->registry;
  ExportForgetRecord& f = reg.forget[slot];
  uint64_t noted = 0;
  // Without a matching note this node is seeing the drop for the first time. The call has just
  // noted it, and the whole grace runs from now even if the record itself is older.
  if (!note_match_or_refresh(hr, reg.pins[slot].pipeline_id, f, c.now.cluster_ms, &noted)) return false;
  uint64_t hlc_s = c.now.hlc_ms / 1000;
  // Measured on the HLC from the recorded drop, with the skew margin added: a grace of 3600 s and
  // a margin of 60 s need 3660 s. The >= test comes first so that a clock behind the drop time
  // cannot wrap the subtraction.
  bool grace_hlc = f.drop_time != UINT32_MAX && hlc_s >= f.drop_time && hlc_s - f.drop_time >= c.grace_s + c.margin_s;
  // Both comparisons must hold before the subtractions below, which would wrap if the cluster
  // clock were behind either time.
  bool after = c.now.cluster_ms >= noted && c.now.cluster_ms >= c.leader_since_ms;
  // Three waits must all be over: the HLC grace, the full grace since this node noted the drop,
  // and the lease wait since it became leader. One clock jumping ahead is therefore not enough to
  // propose a forget.
  if (!grace_hlc || !after || c.now.cluster_ms - noted < c.grace_s * 1000 ||
      c.now.cluster_ms - c.leader_since_ms < c.lease_wait_ms) {
    return false;
  }
  // Copies for undoing the single-node path if the registry file cannot be written.
  ExportForgetRecord previous = f;
  ExportAfSlot previous_slot = hr->autoforget.slots[slot];
  ExportAfSlot& s = hr->autoforget.slots[slot];
  // Must precede the assignment of F below, which overwrites the only copy of the position at the
  // drop.
  s.position_at_drop = f.forget_point;
  s.noted_ms = noted;
  s.credit_at_drop = reg.pins[slot].credit;
  s.noted = 1;
  s.proposed_here = 1;
  // F is the higher of the position and the committed seq: a position of 400 with 900 committed
  // gives F = 900, so the waiver covers everything committed so far.
  f.forget_point = position > c.committed ? position : c.committed;
  f.drop_time = hlc_seconds(c.now.hlc_ms);
  f.flags = 0;
  hr->autoforget.proposed++;
  // The cluster path does not write the file itself; returning true makes the evaluation persist
  // the registry at its end.
  if (clustered(c.engine)) {
    f.state = EXPORT_FORGET_PROPOSED;  // the next coverage frame carries it
    return true;
  }
  // With no log to confirm it, the forget is written to the file at once. advance_at then
  // announces it and makes it final later in the same evaluation.
  f.state = EXPORT_FORGET_FORGOTTEN;
  if (hr_pins_persist_logged_locked(c.engine, 0, AUTO_FORGET_HELD) != 0) {
    f = previous;  // a forget the file does not hold is not made
    hr->autoforget.slots[slot] = previous_slot;
    return false;
  }
  return true;
}

// Frees the slot of a final tombstone once it has nothing left to protect or its age limit has
// passed. Returns true when the registry changed and must be persisted.
bool expire_tombstone(AfContext& c, int slot) {
  LedgerEngine* engine = c.engine;
  HistoryRetention* hr = engine->retention;
  ExportPinRegistry& reg = hr->registry;
  ExportForgetRecord& f = reg.forget[slot];
  const char* why = nullptr;
  uint64_t floor = engine->segments != nullptr ? engine->segments->floor.load() : 0;
  uint32_t max_hours = engine->config.history_export_pin_max_hours;
  uint64_t limit_ms = uint64_t(max_hours) * 3600000ULL;
  // For F = 900 the history floor must have reached 900 and the oldest WAL seq must be at least
  // 902. Both are required, since history still held in either place could be asked for.
  if (engine->wal != nullptr && floor >= f.forget_point && c.wal_oldest > f.forget_point + 1) {
    why = "the history floor and the WAL are both past its forget point";
  } else if (max_hours != 0 && c.now.hlc_ms > uint64_t(f.drop_time) * 1000 + limit_ms &&
             c.now.cluster_ms > reg.last_seen_ms[slot] + limit_ms) {
    // The age must show on two clocks, the HLC since the forget and the cluster clock since the
    // pipeline was last seen, so a pipeline that still calls in keeps its tombstone. A limit of 0
    // hours turns this path off.
    why = "history_export_pin_max_hours passed since the forget";
  }
  if (why == nullptr) return false;
  ExportPinEntry& e = reg.pins[slot];
  ledger_log_message(LOG_LEVEL_WARN, "history", "history_export_tombstone_expired",
                     "[history] auto-forgotten export pipeline 0x%016llx (F=%llu) is forgotten for good: %s. Its "
                     "registry slot is free; a page resuming below this node's WAL is answered "
                     "EXPORT_RANGE_RECLAIMED by the WAL",
                     (unsigned long long)e.pipeline_id, (unsigned long long)f.forget_point, why);
  // From here the pin's own FORGOTTEN flag carries the state, and the evaluation skips the pin.
  f = ExportForgetRecord{};
  e.owner_hash = e.credit = e.acked_ms = 0;
  e.flags = (e.flags & ~EXPORT_PIN_SHARED) | EXPORT_PIN_FORGOTTEN | EXPORT_PIN_AUTO_FORGOTTEN;
  // A slot has become reusable, so the registry no longer counts as full.
  reg.full = false;
  return true;
}

// Called with the retention mutex held, as it may update last_skew_log_ms. Everything the pass
// compares is taken here, so all pipelines are judged against the same committed seq, WAL start
// and clocks.
AfContext context_of(LedgerEngine* engine, const HrClock& now) {
  HistoryRetention* hr = engine->retention;
  const NodeConfig& cfg = engine->config;
  AfContext c{};
  c.engine = engine;
  c.now = now;
  c.grace_s = cfg.history_export_auto_forget_grace_s;
  // A grace of 0 or disabled leases turn proposing off. Pending drops are then cancelled, while
  // existing tombstones still expire and advance.
  c.on = c.grace_s != 0 && engine->export_leases.ttl_ms != 0;
  c.margin_s = SINGLE_NODE_SKEW_MARGIN_S;
  if (clustered(engine)) {
    uint64_t skew = cluster_max_peer_skew_ms(hr_cluster(engine));
    // A grace of 1800 s caps the skew at 1800000 ms, so one peer with a badly wrong clock cannot
    // put off a forget without end.
    uint64_t cap = c.grace_s * 1000 < SKEW_CAP_MS ? c.grace_s * 1000 : SKEW_CAP_MS;
    if (skew > cap) {
      uint64_t& last = hr->autoforget.last_skew_log_ms;
      if (last == 0 || now.cluster_ms >= last + SKEW_LOG_SPACING_MS) {
        // 0 means never logged, so a clock reading of 0 is stored as 1.
        last = now.cluster_ms != 0 ? now.cluster_ms : 1;
        ledger_log_message(LOG_LEVEL_WARN, "history", "history_export_auto_forget_skew_capped",
                           "[history] peer HLC skew %llu ms is above the auto-forget cap %llu ms (min(grace, %llu "
                           "ms)); the grace's clock-skew margin uses the cap",
                           (unsigned long long)skew, (unsigned long long)cap, (unsigned long long)SKEW_CAP_MS);
      }
      skew = cap;
    }
    // Rounds the skew up to whole seconds and adds 60: 1500 ms gives 62 s, and no skew gives 60 s.
    c.margin_s = (skew + 60999) / 1000;
    // Half the grace in milliseconds. With a grace of 600 s and a lease TTL of 400000 ms, a new
    // leader waits 300000 ms, so the TTL cannot outweigh a short grace.
    uint64_t half_grace_ms = c.grace_s * 500;
    c.lease_wait_ms = cfg.export_lease_ttl_ms < half_grace_ms ? cfg.export_lease_ttl_ms : half_grace_ms;
  }
  // The run's ends and the leader time are copied under one hold of the lock, so a coverage update
  // cannot leave a mixed pair.
  hr_spin_lock(&hr->coverage);
  c.run.first = hr->coverage.run_first;
  c.run.last = hr->coverage.run_last;
  c.leader_since_ms = hr->coverage.leader_since_ms;
  hr_spin_unlock(&hr->coverage);
  // Comes after the run is filled in; before that the adjustment would return the raw seq.
  c.committed = c.run(engine_export_committed_global_seq(engine));
  // Without a WAL this is 0, and no position then counts as lost.
  c.wal_oldest = engine->wal != nullptr ? wal_oldest_retained_seq(engine->wal, 0) : 0;
  c.max_hold = cfg.export_lease_max_hold_batches;
  c.ring_override = engine->ckpt.lease_ring_latch.load() != 0 || engine->ckpt.hold_ring_latch.load() != 0;
  return c;
}

// Looks for a lease in the last coverage frame, for pipelines whose lease is not live in this
// node's own table.
bool replicated_lease(HistoryRetention* hr, uint64_t pipeline) {
  bool live = false;
  hr_spin_lock(&hr->coverage);
  for (uint32_t i = 0; i < hr->coverage.cov.entry_count; ++i) {
    const ExportCoverageEntry& e = hr->coverage.cov.entries[i];
    if (e.pipeline_id == pipeline && (e.flags & COVERAGE_FLAG_LEASE) != 0) live = true;
  }
  hr_spin_unlock(&hr->coverage);
  return live;
}

// Declared early because the evaluation calls it, while its body follows in the second unnamed
// namespace.
bool advance_at(LedgerEngine* engine, const AfContext& c);

}  // namespace

void hr_af_eval_locked(LedgerEngine* engine) { hr_af_eval_at_locked(engine, hr_clock(engine)); }

// Runs with the retention mutex held and does nothing on a node that is not deciding. It first
// moves each pin between registered, dropped and proposed, then lets advance_at carry forgets
// towards final, and persists once at the end.
void hr_af_eval_at_locked(LedgerEngine* engine, const HrClock& now) {
  HistoryRetention* hr = engine->retention;
  if (hr == nullptr || !hr_deciding(engine)) return;
  ExportPinRegistry& reg = hr->registry;
  AfContext c = context_of(engine, now);
  bool changed = false;
  for (uint32_t i = 0; i < reg.count; ++i) {
    int slot = int(i);
    ExportPinEntry& e = reg.pins[i];
    ExportForgetRecord& f = reg.forget[i];
    // A pin forgotten for good must carry no forget record, so leftovers are wiped and the pin
    // gets no further evaluation.
    if ((e.flags & EXPORT_PIN_FORGOTTEN) != 0) {
      if (f.state != 0 || f.flags != 0 || f.forget_point != 0 || f.drop_time != 0) {
        f = ExportForgetRecord{};
        changed = true;
      }
      continue;
    }
    // Here a FORGOTTEN record can only expire. One that is not final yet is left to advance_at,
    // which can still retract it.
    if (f.state == EXPORT_FORGET_FORGOTTEN) {
      if ((f.flags & EXPORT_FORGET_FINAL) != 0 && expire_tombstone(c, slot)) changed = true;
      continue;
    }
    uint64_t position = position_of(c, e);
    // Partitioned, shared and not yet seen pins are never dropped here, nor are those whose served
    // position is unknown, as there is nothing to measure their lag from.
    bool eligible = c.on && (e.flags & (EXPORT_PIN_PARTITIONED | EXPORT_PIN_SHARED | EXPORT_PIN_UNSEEN)) == 0 &&
                    e.served_through != EXPORT_SERVED_UNKNOWN && e.pipeline_id != 0;
    // With 1000 committed and a hold limit of 300, position 699 is beyond and 700 is not. The
    // second test comes first to keep the subtraction from wrapping.
    bool beyond = c.max_hold != 0 && c.committed > position && c.committed - position > c.max_hold;
    // The next seq the pipeline needs has left the WAL: at position 400 with the WAL starting at
    // 402, seq 401 is gone.
    bool lost = position + 1 < c.wal_oldest;
    uint64_t last_renewal = 0;
    bool leased =
        export_lease_is_live(&engine->export_leases, e.pipeline_id, now.cluster_ms, c.committed, &last_renewal) != 0 ||
        replicated_lease(hr, e.pipeline_id);
    // The ring guard is named as the cause only when the ring latch is set and the pipeline held a
    // live lease, which would otherwise have kept its WAL.
    bool ring = lost && c.ring_override && leased;
    bool pending = f.state == EXPORT_FORGET_DROPPED || f.state == EXPORT_FORGET_PROPOSED;
    if (!eligible) {
      if (pending) {
        cancel(c, slot, REASON_BACK, position);
        changed = true;
      }
      continue;
    }
    // A lost position keeps a pending drop alive but does not start one by itself. A pipeline that
    // falls back under the hold limit is therefore not released while its next seq is still
    // missing.
    if (beyond || (pending && lost)) {
      if (pending) {
        uint64_t at_drop = f.state == EXPORT_FORGET_DROPPED ? f.forget_point : hr->autoforget.slots[i].position_at_drop;
        // Progress ends the old drop even if the pipeline is still too far behind. cancel has to
        // run first, because start_drop writes the same record, slot and note.
        if (position > at_drop) {
          cancel(c, slot, REASON_MOVED, position);
          start_drop(c, slot, position, ring && !beyond);  // still dropped: a new grace from here
          changed = true;
        } else if (f.state == EXPORT_FORGET_DROPPED && maybe_propose(c, slot, position)) {
          changed = true;
        }
      } else {
        start_drop(c, slot, position, ring && !beyond);
        changed = true;
      }
    } else if (!pending && ring) {
      start_drop(c, slot, position, true);
      changed = true;
    } else if (pending) {
      // Neither beyond the limit nor lost: the pipeline caught up, so its drop ends without a
      // forget.
      cancel(c, slot, REASON_BACK, position);
      changed = true;
    }
  }
  // Runs after the loop so that a forget made in this pass on a single node is announced and made
  // final at once.
  if (advance_at(engine, c)) changed = true;
  if (changed) (void)hr_pins_persist_logged_locked(engine, 0, AUTO_FORGET_HELD);
  hr_af_gauges_locked(engine);
}

namespace {

// Takes proposed and forgotten records to their final state, or withdraws them if the pipeline
// moved. The pin's positions are not touched until the final step, which is what lets a withdrawn
// pipeline go on from where it was.
bool advance_at(LedgerEngine* engine, const AfContext& c) {
  HistoryRetention* hr = engine->retention;
  ExportPinRegistry& reg = hr->registry;
  bool is_clustered = clustered(engine);
  bool changed = false;
  for (uint32_t i = 0; i < reg.count; ++i) {
    ExportPinEntry& e = reg.pins[i];
    ExportForgetRecord& f = reg.forget[i];
    ExportAfSlot& s = hr->autoforget.slots[i];
    if ((e.flags & EXPORT_PIN_FORGOTTEN) != 0) continue;
    if (f.state != EXPORT_FORGET_FORGOTTEN && f.state != EXPORT_FORGET_PROPOSED) continue;
    // A single node needs no confirmation. In a cluster this turns true only when the coverage
    // entry says the log made the forget final.
    bool log_final = !is_clustered;
    bool carried = false;
    hr_spin_lock(&hr->coverage);
    for (uint32_t k = 0; k < hr->coverage.cov.entry_count; ++k) {
      const ExportCoverageEntry& ce = hr->coverage.cov.entries[k];
      if (ce.pipeline_id == e.pipeline_id && (ce.flags & COVERAGE_FLAG_AUTO_FORGOTTEN) != 0 &&
          hr->coverage.cov.forgets[k].forget_point == f.forget_point) {
        // The forget point must match as well as the id, so an entry left from another forget of
        // the same pipeline does not confirm this one.
        carried = true;
        if (is_clustered) log_final = hr->coverage.cov.forgets[k].final_flag == 1;
      }
    }
    hr_spin_unlock(&hr->coverage);
    if (f.state == EXPORT_FORGET_PROPOSED) {
      // A proposal becomes a forget only once a coverage frame carries it.
      if (!carried || !is_clustered) continue;  // waits for its replicated record
      f.state = EXPORT_FORGET_FORGOTTEN;
      s.proposed_here = 1;
      changed = true;
    }
    if ((f.flags & EXPORT_FORGET_FINAL) != 0) continue;
    uint64_t position = position_of(c, e);
    // This node has no record of the drop, so the present position becomes the baseline and only
    // movement after this moment counts as a return.
    if (!s.noted) {
      s.position_at_drop = position;
      if (e.acked_ms != 0) s.credit_at_drop = e.credit;
      s.noted = 1;
    } else if (position > s.position_at_drop) {
      // Movement before the final step undoes the forget. If it was already announced, the
      // retraction goes to the audit log as well, so that the earlier entry does not stand
      // uncorrected.
      hr->autoforget.retracted++;
      if ((f.flags & EXPORT_FORGET_ANNOUNCED) != 0) {
        ledger_log_message_audit(
            LOG_LEVEL_ERROR, "history", "history_export_auto_forget_retracted",
            "[history] AUDIT: export pipeline 0x%016llx is NOT forgotten after all: the auto-forget announced at "
            "F=%llu is RETRACTED -- the pipeline moved (position %llu, dropped at %llu) before the forget became "
            "final. Its waiver was NEVER USED (nothing it would have waived was purged) and it stays registered; the "
            "next frame carries it live again",
            (unsigned long long)e.pipeline_id, (unsigned long long)f.forget_point, (unsigned long long)position,
            (unsigned long long)s.position_at_drop);
      } else {
        ledger_log_message(LOG_LEVEL_WARN, "history", "history_export_auto_forget_withdrawn",
                           "[history] export pipeline 0x%016llx moved (position %llu, dropped at %llu) before its "
                           "forget (F=%llu) became final: the forget is WITHDRAWN, nothing it waived was purged, and "
                           "the next frame carries it live again",
                           (unsigned long long)e.pipeline_id, (unsigned long long)position,
                           (unsigned long long)s.position_at_drop, (unsigned long long)f.forget_point);
      }
      f = ExportForgetRecord{};
      s = ExportAfSlot{};
      note_remove(hr, e.pipeline_id);
      changed = true;
      continue;
    }
    if ((f.flags & EXPORT_FORGET_ANNOUNCED) == 0) {
      // The forget was not proposed on this node. A leader since 1000000 with a lease TTL of 30000
      // waits until 1030000 before announcing it, which gives the pipeline one TTL to show itself
      // to the new leader.
      bool adopted = s.proposed_here == 0;
      if (adopted && c.now.cluster_ms < c.leader_since_ms + engine->config.export_lease_ttl_ms) continue;
      // Reads 0 when this node never noted the drop or the clock is behind the note.
      uint64_t since_s = s.noted_ms != 0 && c.now.cluster_ms >= s.noted_ms ? (c.now.cluster_ms - s.noted_ms) / 1000 : 0;
      // The flag is kept in the record, so later passes do not repeat the audit message.
      f.flags |= EXPORT_FORGET_ANNOUNCED;
      hr->autoforget.announced++;
      uint64_t floor = engine->segments != nullptr ? engine->segments->floor.load() : 0;
      ledger_log_message_audit(
          LOG_LEVEL_ERROR, "history", "history_export_pipeline_auto_forgotten",
          "[history] AUDIT: export pipeline 0x%016llx AUTO-FORGOTTEN: dropped by the WAL capacity guard (%s) and "
          "unacked for the grace (%llu s, %llu s since the drop on this node). Last credit seq %llu, history floor "
          "%llu; forget point F=%llu. History up to F its lake never exported is WAIVED (it is unrecoverable through "
          "the WAL) and the pipeline vouches for [%llu, %llu] while holding nothing. Its key is refused with "
          "EXPORT_RANGE_RECLAIMED below seq %llu until the lake is re-seeded at or above it%s",
          (unsigned long long)e.pipeline_id,
          s.ring_guard ? "wal_ring_export_release_pct" : "export_lease_max_hold_batches", (unsigned long long)c.grace_s,
          (unsigned long long)since_s, (unsigned long long)e.credit, (unsigned long long)floor,
          (unsigned long long)f.forget_point, (unsigned long long)(e.first_seen != 0 ? e.first_seen : 1),
          (unsigned long long)f.forget_point, (unsigned long long)f.forget_point,
          adopted ? " (announced by successor)" : "");
      changed = true;
    }
    // An announced forget can rest here for several passes, and each of them checks again whether
    // the pipeline moved.
    if (!log_final) continue;
    uint64_t forget_point = f.forget_point;
    // All three positions jump to F, so the pin no longer holds history below it.
    e.credit = e.last_ack = e.served_through = forget_point;
    // position_of looks at the credit only when acked_ms is set, so a pipeline that never acked
    // gets a time here.
    if (e.acked_ms == 0) e.acked_ms = c.now.wall_ms;
    e.flags &= ~EXPORT_PIN_INHERITED;
    e.inherited_serve_bound = 0;
    if (e.vouched_through != 0 && e.vouched_through + 1 >= e.first_seen) e.vouched_from = e.vouched_through = 0;
    f.flags |= EXPORT_FORGET_FINAL;
    s.proposed_here = 0;
    note_remove(hr, e.pipeline_id);
    // A lease left behind would go on holding WAL for a pipeline that is now a tombstone.
    if (engine->export_leases.ttl_ms != 0) export_lease_drop(&engine->export_leases, e.pipeline_id);
    changed = true;
  }
  return changed;
}

}  // namespace

// Moves existing forgets forward without judging any pipeline anew. A failed write marks the
// registry dirty, so the change is not taken as saved.
void hr_af_advance_locked(LedgerEngine* engine) {
  if (engine->retention == nullptr) return;
  AfContext c = context_of(engine, hr_clock(engine));
  if (advance_at(engine, c)) {
    if (hr_pins_persist_locked(engine) != 0) engine->retention->registry.dirty = true;
    hr_af_gauges_locked(engine);
  }
}

// The entry point that takes the mutex itself; the registry is loaded first because a record may
// commit before anything else has used it. Nodes that are not deciding change nothing.
void hr_af_promote(LedgerEngine* engine) {
  HistoryRetention* hr = engine != nullptr ? engine->retention : nullptr;
  if (hr == nullptr) return;
  std::lock_guard<std::mutex> guard(hr->mutex);
  hr_lazy_load_locked(engine);
  if (hr_deciding(engine)) hr_af_advance_locked(engine);
}

// Returns 1 only for a final tombstone resumed at or above F on a deciding node. In all other
// cases it returns 0 with nothing changed, and the caller must handle the resume itself.
int hr_af_reseed_locked(LedgerEngine* engine, int slot, uint64_t resume_seq) {
  HistoryRetention* hr = engine->retention;
  ExportPinRegistry& reg = hr->registry;
  ExportForgetRecord& f = reg.forget[slot];
  bool tombstone = f.state == EXPORT_FORGET_FORGOTTEN && (f.flags & EXPORT_FORGET_FINAL) != 0;
  if (!tombstone || resume_seq < f.forget_point || !hr_deciding(engine)) return 0;
  ExportPinEntry& e = reg.pins[slot];
  uint64_t forget_point = f.forget_point;
  uint64_t from = e.first_seen != 0 ? e.first_seen : 1;
  // With first_seen 1, F = 900 and a resume at 950, the pin vouches for 1 to 950 and holds history
  // from 951. If first_seen is already past the resume point there is no range, and both ends are
  // 0.
  e.vouched_from = from <= resume_seq ? from : 0;
  e.vouched_through = from <= resume_seq ? resume_seq : 0;
  e.first_seen = resume_seq + 1;
  e.served_through = resume_seq;
  e.flags &= ~(EXPORT_PIN_UNSEEN | EXPORT_PIN_INHERITED);
  e.generation++;
  // With acked_ms at 0 position_of goes by served_through alone, so the pipeline counts as
  // standing at resume_seq until its first ack.
  e.credit = e.acked_ms = e.last_ack = e.inherited_serve_bound = 0;
  reg.ack_term[slot] = 0;
  f = ExportForgetRecord{};
  hr->autoforget.slots[slot] = ExportAfSlot{};
  hr->autoforget.reseeded++;
  ledger_log_message(LOG_LEVEL_WARN, "history", "history_export_pipeline_reseeded",
                     "[history] auto-forgotten export pipeline 0x%016llx re-seeded: it resumes after seq %llu (forget "
                     "point %llu). Its tombstone is cleared; [%llu, %llu] stays vouched for (waived), and it holds "
                     "history from seq %llu until it durably acks",
                     (unsigned long long)e.pipeline_id, (unsigned long long)resume_seq,
                     (unsigned long long)forget_point, (unsigned long long)e.vouched_from,
                     (unsigned long long)e.vouched_through, (unsigned long long)(resume_seq + 1));
  // The second write follows only when the registry is on disk, so it cannot get ahead of the
  // state it depends on.
  if (hr_pins_persist_locked(engine) == 0) hr_readto_write_locked(engine);
  hr_af_gauges_locked(engine);
  return 1;
}

// A deciding node counts from its registry and any other node from the last coverage frame, so the
// gauges mean the same on both.
void hr_af_gauges_locked(LedgerEngine* engine) {
  HistoryRetention* hr = engine->retention;
  uint32_t pending = 0, tombstoned = 0;
  uint64_t highest = 0;
  if (hr_deciding(engine)) {
    const ExportPinRegistry& reg = hr->registry;
    for (uint32_t i = 0; i < reg.count; ++i) {
      if ((reg.pins[i].flags & EXPORT_PIN_FORGOTTEN) != 0) continue;
      const ExportForgetRecord& f = reg.forget[i];
      bool final_forget = f.state == EXPORT_FORGET_FORGOTTEN && (f.flags & EXPORT_FORGET_FINAL) != 0;
      if (final_forget) {
        tombstoned++;
        if (f.forget_point > highest) highest = f.forget_point;
      } else if (f.state != EXPORT_FORGET_NONE) {
        // Dropped, proposed and forgotten but not yet final all count as pending.
        pending++;
      }
    }
  } else {
    hr_spin_lock(&hr->coverage);
    const ExportCoverage& cov = hr->coverage.cov;
    for (uint32_t i = 0; i < cov.entry_count; ++i) {
      bool forgotten = (cov.entries[i].flags & COVERAGE_FLAG_AUTO_FORGOTTEN) != 0;
      // An auto-forgotten entry counts as a tombstone only with its final flag set; until then it
      // is pending, like a dropped one.
      if (forgotten && cov.forgets[i].final_flag == 1) {
        tombstoned++;
        if (cov.forgets[i].forget_point > highest) highest = cov.forgets[i].forget_point;
      } else if (forgotten || (cov.entries[i].flags & COVERAGE_FLAG_DROPPED) != 0) {
        pending++;
      }
    }
    hr_spin_unlock(&hr->coverage);
  }
  // Stored after the count is complete, so a reader does not see a partial total; the three gauges
  // are still stored one by one.
  hr->autoforget.gauge_pending.store(pending);
  hr->autoforget.gauge_tombstoned.store(tombstoned);
  hr->autoforget.gauge_highest_forget_point.store(highest);
}
