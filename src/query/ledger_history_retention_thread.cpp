// The history purge pass and its threads: "odb-hpurge" decides a cut-off, replicates the coverage and removes the
// segment files wholly at or below the replicated floor; "odb-hcover" replicates a clustered leader's coverage.
// Invariant: a segment is removed only when nothing on this node still needs it (hold, WAL, checkpoint, dedup
// rebuild) and only after the WAL is durable past the record that set the floor. Passes never overlap.
// Callers: engine start and shutdown (start/stop), the capacity guards (kick), tests (run_pass).
#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>

#include "cluster/ledger_cluster.h"
#include "engine/ledger_engine.h"
#include "engine/ledger_engine_transfer.h"
#include "engine/ledger_registry.h"
#include "foundation/ledger_clock.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_status.h"
#include "query/ledger_history_retention.h"
#include "query/ledger_history_retention_internal.h"
#include "store/ledger_segment.h"
#include "wal/wal.h"

namespace {

// Ten minutes between repeats of one throttled warning. Each warning keeps its own stamp, so a
// frequent one does not silence another.
constexpr uint64_t THROTTLE_MS = 600000;
constexpr uint64_t KICK_SPACING_NS = 1000000000ULL;
// The purge thread sleeps in slices of this length, so a stop or a kick is noticed after roughly
// one slice instead of after the whole interval.
constexpr uint32_t SLEEP_SLICE_MS = 100;
constexpr uint32_t FAST_INTERVAL_MS = 1000;
constexpr uint32_t COVERAGE_TICK_MS = 50;

// Per thread: set while this thread runs a pass, so a kick from inside the pass does not wake the purger.
thread_local bool t_in_pass = false;

// What hr_phys_eligible reads for one pass.
struct PhysicalPurgeContext {
  LedgerEngine* engine;
  // Zero makes hr_phys_eligible refuse every candidate. The pass zeroes its floor while the record
  // behind it is not yet durable or the manifest could not be written.
  uint64_t floor;
  // Both hold fields are read once before the walk; zero in either one switches off that half of
  // the hold test.
  uint64_t hold_seq;
  uint64_t hold_segment;
  uint64_t wal_oldest;
  uint64_t checkpoint_boundary;
  // The install generation when the limits were gathered. A different value during the walk means
  // these copies may describe replaced state, and the walk stops.
  uint64_t install_generation;
  // The lowest sequence whose idempotency entry is missing. Zero means no restriction, so a
  // latched but unknown position is stored as 1.
  uint64_t dedup_missing;
  // This field and stranded_id are outputs: hr_phys_eligible writes them and the pass turns them
  // into gauges and log lines.
  uint32_t stop_reason;
  uint64_t stranded_id;
};

// Wall time, not monotonic time, because oldest_segment_age_s compares it with file modification
// times.
uint64_t wall_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

// True when the caller may log now, and the stamp moves only then. With a last stamp of 1000000, a
// call at 1599999 is refused and leaves the stamp alone, while a call at 1600000 passes. A zero
// stamp means nothing has been logged yet, so the first call passes.
bool throttle(uint64_t* last_ms, uint64_t now_ms) {
  if (*last_ms != 0 && now_ms < *last_ms + THROTTLE_MS) return false;
  *last_ms = now_ms;
  return true;
}

void sleep_ms(uint32_t ms) {
  struct timespec ts {
    time_t(ms / 1000), long(ms % 1000) * 1000000L
  };
  nanosleep(&ts, nullptr);
}

const char* blocked_explanation(uint32_t reason) {
  switch (reason) {
    case 1:
      return "No export pipeline has registered with this leader: enable export_lease_ttl_ms and a lease key on the "
             "exporter, or set history_purge_requires_export=0 to purge by age alone.";
    case 2:
      return "The exporter is behind the window (stalled or slow); nothing it has not exported is purged.";
    case 3:
      return "An open 2PC hold is at or below the window; see the stale-hold alert.";
    case 5:
      return "History retention supports wal_lane_count=1 only.";
    case 10:
      return "An export pipeline has never durably acknowledged a position (WIRE_EXPORT_REQ_DURABLE_ACK); its fetch "
             "cursor is not credited, so it holds all history. Upgrade the exporter, or forget a dead pipeline "
             "(history_export_forget_pipelines).";
    case 11:
      return "history-purge is not active yet (it activates itself once this node leads and is ready): a voter that "
             "does not advertise it (wal_chain_mode=0, or not heard from since it started) holds it back; no node "
             "purges anything until then.";
    case 14:
      return "An export pipeline has not durably acked THIS leader in its current term (a new leader starts with no "
             "credit). It resumes as soon as every pipeline acks the leader.";
    case 15:
      return "The purge frame did not commit (no quorum, or leadership moved); the next pass retries.";
    case 18:
      return "No export pipeline was seen READING the history above the floor (history_export_uncovered_from_seq): "
             "every pipeline this node knows started above it -- a lake started at the tip, a rebuilt or deleted "
             "registry, retention enabled late, or a new leader, or a pipeline that jumped forward. It is kept. If "
             "every lake that must hold it has exported it, waive it (history_export_waive_uncovered_through=<seq>, "
             "one start); runbook section 12b.";
    case 20:
      return "An export partition group cannot credit: a member is missing or never seen reading, or the group's "
             "partition count changed (latched). It holds all history it does not cover; see "
             "history_export_group_reason and runbooks section 12a step 7.";
    default:
      return "";
  }
}

bool retention_on(const LedgerEngine* engine) { return engine->config.history_retention_hours != 0; }

// Loads the registry before adopting the waiver, both under the retention mutex. Callers run this
// before they take the pass mutex, and the lock is released on return; a pass takes the retention
// mutex while holding the pass mutex, so nesting them the other way round could deadlock.
void adopt_waiver_once(LedgerEngine* engine, HistoryRetention* hr) {
  std::lock_guard<std::mutex> lock(hr->mutex);
  if (hr->registry.waiver_adopted) return;
  hr_lazy_load_locked(engine);
  hr_adopt_waiver_locked(engine);
}

// The age of the oldest retained segment file, from its modification time.
uint64_t oldest_segment_age_s(SegmentDirectory* dir) {
  if (dir == nullptr || dir->table == nullptr) return 0;
  uint64_t now_s = wall_ms() / 1000, oldest = 0;
  segment_dir_read_lock(dir);
  for (uint32_t i = 0; i < dir->count; i++) {
    const SegmentEntry* e = &dir->table[i];
    struct stat st;
    // Empty entries, closed descriptors and files that cannot be examined are skipped, so one bad
    // file does not spoil the gauge for the rest.
    if (e->count.load() == 0 || e->fd < 0 || fstat(e->fd, &st) != 0) continue;
    uint64_t mtime = uint64_t(st.st_mtime);
    // The comparison keeps a modification time in the future from wrapping the unsigned
    // subtraction into a huge age.
    if (now_s > mtime) oldest = std::max(oldest, now_s - mtime);
  }
  segment_dir_read_unlock(dir);
  return oldest;
}

// Raises the stall gauge and a throttled warning once the feature has been inactive for three
// purge intervals. The clock starts at the first pass that reports this reason, and a pass with
// any other reason resets both clock and gauge, so separate short waits do not add up.
void activation_stall(LedgerEngine* engine, HistoryPurgeState* ps, uint32_t reason) {
  if (reason != PURGE_REASON_FEATURE_NOT_ACTIVE) {
    ps->activation_first_ms = 0;
    ps->gauges.activation_stalled.store(0);
    return;
  }
  uint64_t now = wall_ms();
  if (ps->activation_first_ms == 0) ps->activation_first_ms = now;
  uint32_t interval = engine->config.history_purge_interval_ms;
  // An interval of 60000 ms gives a limit of 180000 ms, the same value used when the interval is
  // zero.
  uint64_t limit = interval == 0 ? 180000 : uint64_t(interval) * 3;
  if (now - ps->activation_first_ms < limit) return;
  ps->gauges.activation_stalled.store(1);
  if (!throttle(&ps->activation_log_ms, now)) return;
  ClusterState* cluster = hr_cluster(engine);
  // The cause is narrowed in steps: a refusal the engine itself reports comes first, then a leader
  // that is not admission-ready, then a record that did not commit although every voter supports
  // the feature. What remains is a member that does not advertise it.
  const char* cause = engine_history_purge_activation_refusal(engine);
  if (cause == nullptr) {
    if (cluster_peer_count(cluster) > 0 && !cluster_leader_admission_ready(cluster)) {
      cause = "this leader is not admission-ready";
    } else if (cluster_all_voters_support(cluster, uint64_t{1} << 8) != 0) {
      cause = "the activation record did not commit";
    } else {
      cause =
          "a voter or learner does not advertise history-purge (an older build, a chain-off node, or a member "
          "this node has no record of; learners count: they apply the purge frames too)";
    }
  }
  ledger_log_message(LOG_LEVEL_WARN, "history", "history_purge_activation_stalled",
                     "[history] history_retention_hours=%u but history-purge has not activated for %llu s (%u purge "
                     "intervals): %s. Nothing is purged and every idempotency identity is kept until it does",
                     engine->config.history_retention_hours,
                     (unsigned long long)((now - ps->activation_first_ms) / 1000), 3u, cause);
}

void log_blocked(LedgerEngine* engine, HistoryPurgeState* ps, const HistoryPurgeDecision& d, uint64_t floor) {
  // The range check also protects the index into reason_log_ms below.
  if (!d.blocked || d.reason >= PURGE_REASON_COUNT) return;
  uint64_t now = wall_ms();
  // These three reasons are logged once for the life of the retention state, because their stamp
  // is not cleared here afterwards. The others repeat at the throttle's pace, and each reason has
  // its own slot, so a change of reason is reported at once the first time.
  bool once = d.reason == PURGE_REASON_NO_EXPORTER || d.reason == PURGE_REASON_MULTI_LANE ||
              d.reason == PURGE_REASON_FEATURE_NOT_ACTIVE;
  uint64_t* last = &ps->reason_log_ms[d.reason];
  if (once ? *last != 0 : !throttle(last, now)) return;
  *last = now;
  ledger_log_message(LOG_LEVEL_WARN, "history", "history_purge_blocked",
                     "[history] purge BLOCKED (%s): history through seq %llu is older than history_retention_hours=%u "
                     "but the replicated floor stays at %llu. export pipelines=%u (never durably acked: %u; not acked "
                     "to this leader this term: %u; e.g. 0x%016llx) export floor seq=%llu, lowest open 2PC hold "
                     "seq=%llu. %s",
                     history_purge_reason_name(d.reason), (unsigned long long)d.age_cut,
                     engine->config.history_retention_hours, (unsigned long long)floor, d.pipelines, d.never_acked,
                     d.not_acked_this_term, (unsigned long long)d.example_pipeline, (unsigned long long)d.export_floor,
                     (unsigned long long)d.lowest_hold, blocked_explanation(d.reason));
}

// Counts the shared pins that are not forgotten and remembers the first as the example for the
// log. The values are copied out under the retention mutex, so the gauge update and the logging
// happen after it is released.
void log_shared_keys(LedgerEngine* engine, HistoryRetention* hr) {
  uint32_t shared = 0;
  uint64_t id = 0, credit = 0;
  {
    std::lock_guard<std::mutex> lock(hr->mutex);
    const ExportPinRegistry* reg = &hr->registry;
    for (uint32_t i = 0; i < reg->count; i++) {
      const ExportPinEntry* p = &reg->pins[i];
      if ((p->flags & EXPORT_PIN_SHARED) == 0 || (p->flags & EXPORT_PIN_FORGOTTEN) != 0) continue;
      if (shared++ == 0) {
        id = p->pipeline_id;
        credit = p->credit;
      }
    }
  }
  hr->purge.gauges.shared_keys.store(shared);
  // The zero test comes first, so a pass that finds no shared key does not use up the throttle and
  // the next real finding is still reported.
  if (shared == 0 || !throttle(&hr->purge.shared_log_ms, wall_ms())) return;
  (void)engine;
  ledger_log_message(LOG_LEVEL_ERROR, "history", "history_export_key_shared_frozen",
                     "[history] %u export key(s) are flagged SHARED (acks went backwards) and their credit is FROZEN "
                     "-- e.g. 0x%016llx at seq %llu; history above it is kept. To resume purging: give each lake its "
                     "own pipeline_id; wait until the re-keyed exporter has paged once "
                     "(history_export_pipeline_registered for its new key, history_export_pipelines increases); then "
                     "start the node once with history_export_forget_pipelines=\"0x%016llx\" (remove it again "
                     "afterwards). A forget before that is refused",
                     shared, (unsigned long long)id, (unsigned long long)credit, (unsigned long long)id);
}

void log_physical_stop(HistoryPurgeState* ps, uint32_t reason, uint64_t stranded, uint64_t dedup_missing, uint32_t lag,
                       uint64_t lag_bytes) {
  uint64_t now = wall_ms();
  // The reason is compared before throttle is called, because throttle moves the stamp when it
  // succeeds. The two alerts below therefore keep independent schedules.
  if (reason == PURGE_REASON_STRANDED_SEGMENT && throttle(&ps->stranded_log_ms, now)) {
    ledger_log_message(
        LOG_LEVEL_WARN, "history", "history_purge_stranded_segment",
        "[history] physical purge STOPPED at segment %llu: it holds history that was never sealed with exact bounds "
        "(its seal was refused over a failed writeback and the boot re-seal failed or was deferred), so nothing at "
        "or after it is removed from this node; %u segment(s), %llu bytes already below the replicated floor are "
        "waiting. Reads are unaffected. Restart the node to retry the re-seal (segment_boot_reseal); if it fails "
        "again the device is failing -- see runbook section 13 (re-seed the node, or with the node stopped move the "
        "segment file out of the segments directory)",
        (unsigned long long)stranded, lag, (unsigned long long)lag_bytes);
  } else if (reason == PURGE_REASON_DEDUP_MISSING && throttle(&ps->dedup_log_ms, now)) {
    ledger_log_message(LOG_LEVEL_WARN, "history", "history_purge_dedup_missing",
                       "[history] physical purge STOPPED below seq %llu: a recovery rebuild left idempotency entries "
                       "missing (dedup_rebuild_missing); their records must stay until a boot re-creates them. %u "
                       "segment(s), %llu bytes already below the replicated floor are waiting. See runbooks.md "
                       "section 15.",
                       (unsigned long long)dedup_missing, lag, (unsigned long long)lag_bytes);
  }
}

// The body of one pass; the pass mutex is held. Returns the segments removed, or -1 for a manifest failure.
int run_pass_locked(LedgerEngine* engine, HistoryRetention* hr, uint64_t time_override_s) {
  HistoryPurgeState* ps = &hr->purge;
  HistoryPurgeGauges* g = &ps->gauges;
  g->passes.fetch_add(1);
  HistoryPurgeDecision d{};
  // The decision may commit a new floor, so it runs before the floor is read below. It requires
  // the retention mutex to be free, which is why this function holds just the pass mutex here and
  // takes the other one in short blocks later.
  hr_decide(engine, time_override_s, &d);
  history_retention_replicate_coverage(engine, 0);

  PhysicalPurgeContext ctx{};
  ctx.engine = engine;
  uint64_t floor = 0, floor_position = 0;
  segment_dir_floor_read(engine->segments, &floor, &floor_position);
  bool manifest_failed = false;
  // For example, a floor of 900 set by the record at position 1000 is ignored while the WAL is
  // durable to 990. Removing files then could leave a restarted node with history gone and no
  // record explaining it. A later pass tries again.
  if (engine->wal != nullptr && wal_lane_durable_seq(engine->wal, 0) < floor_position) {
    floor = 0;  // the record that set the floor could still be lost: remove nothing yet
  } else if (hr->coverage.floor_persist_pending.load() != 0) {
    // Frame apply sets the pending flag when it moves the floor before its record is durable, or
    // when its own advance fails. The record is durable by this point, so the manifest may now
    // name the floor. If the write fails the flag stays set, nothing is removed, and the next pass
    // retries.
    if (segment_dir_persist_floor(engine->segments) == 0) {
      hr->coverage.floor_persist_pending.store(0);
    } else {
      floor = 0;
      manifest_failed = true;
    }
  }
  ctx.floor = floor;
  uint64_t no_seq_segment = 0;
  // Holds, WAL, checkpoint and install generation are gathered before the walk so that every
  // candidate is judged against the same limits.
  partition_min_open_hold_ex(&engine->partition_index, &ctx.hold_seq, &ctx.hold_segment, &no_seq_segment);
  ctx.wal_oldest = engine->wal != nullptr ? wal_oldest_retained_seq(engine->wal, 0) : 0;
  ctx.checkpoint_boundary = engine->ckpt.snapshot_index.load();
  ctx.install_generation = engine->write.install_generation.load();
  if (engine->latches.dedup_missing_latched.load() != 0) {
    // Raised to at least 1 because zero would read as "nothing missing". A latch without a known
    // position thus becomes 1 and blocks every segment.
    ctx.dedup_missing = std::max<uint64_t>(1, engine->latches.dedup_missing_lowest.load());
  }

  uint32_t removed = 0;
  uint32_t physical_reason = manifest_failed ? uint32_t(PURGE_REASON_MANIFEST_IO) : 0;
  if (floor != 0 && engine->segments != nullptr) {
    SegmentPurgeResult res{};
    // The walk is capped per pass by configuration and asks hr_phys_eligible about candidates; the
    // limits travel through ctx.
    int rc = segment_purge_prefix(engine->segments, engine->config.history_purge_max_segments_per_pass,
                                  hr_phys_eligible, &ctx, &res);
    // The stop reasons are ranked. The callback's reason is the base, a busy table replaces it,
    // unreadable and stranded segments fill in only when no reason is set yet, and a failed call
    // overrides everything as a manifest error.
    physical_reason = ctx.stop_reason;
    if (res.busy) physical_reason = PURGE_REASON_TABLE_BUSY;
    if (res.blocked && physical_reason == 0) physical_reason = PURGE_REASON_UNREADABLE_SEGMENT;
    if (res.blocking_id != 0 && physical_reason == 0) {
      physical_reason = PURGE_REASON_STRANDED_SEGMENT;
      ctx.stranded_id = res.blocking_id;
    }
    if (rc != 0) {
      physical_reason = PURGE_REASON_MANIFEST_IO;
      manifest_failed = true;
    }
    removed = res.purged;
    if (removed != 0) {
      g->segments_removed.fetch_add(removed);
      ledger_log_message(LOG_LEVEL_INFO, "history", "history_purged",
                         "[history] removed %u segment file(s), %llu bytes, wholly at or below the replicated floor "
                         "%llu; segment ids below %llu are gone from this node",
                         removed, (unsigned long long)res.bytes_freed, (unsigned long long)floor,
                         (unsigned long long)res.purged_below);
    }
  }
  if (manifest_failed) g->errors.fetch_add(1);
  {
    // The lazy load must come before the auto-forget gauges are computed, since they read the
    // registry, and both need the retention mutex.
    std::lock_guard<std::mutex> lock(hr->mutex);
    hr_lazy_load_locked(engine);
    hr_af_gauges_locked(engine);
  }
  uint64_t lag_bytes = 0;
  uint32_t lag = segment_dir_physical_lag(engine->segments, &lag_bytes);
  g->physical_lag_segments.store(lag);
  g->physical_lag_bytes.store(lag_bytes);
  // A reason is published only while files below the floor are waiting. With no lag, a stop in the
  // walk holds nothing back. hr_thread_fn reads this gauge with the lag to choose its next wait.
  g->physical_reason.store(lag != 0 ? physical_reason : 0);
  g->stranded_segment.store(ctx.stranded_id);
  if (lag != 0) log_physical_stop(ps, physical_reason, ctx.stranded_id, ctx.dedup_missing, lag, lag_bytes);

  g->blocked.store(d.blocked);
  // Not being the leader is published even though it does not count as blocked.
  g->reason.store(d.blocked || d.reason == PURGE_REASON_NOT_LEADER ? d.reason : 0);
  g->age_cut.store(d.age_cut);
  // An age cut of 5000 with a decision through 4200 gives a backlog of 800. When the decision
  // reaches the age cut the result is zero, and the comparison avoids an unsigned wrap.
  g->backlog.store(d.age_cut > d.through_seq ? d.age_cut - d.through_seq : 0);
  g->export_floor.store(engine->config.history_purge_requires_export ? d.export_floor : 0);
  g->pipelines.store(d.pipelines);
  g->never_acked.store(d.never_acked);
  g->not_acked_this_term.store(d.not_acked_this_term);
  g->uncovered_from.store(d.uncovered_from);
  g->lowest_hold.store(d.lowest_hold);
  g->oldest_segment_age_s.store(oldest_segment_age_s(engine->segments));
  g->last_pass_ms.store(wall_ms());
  if (engine->config.history_purge_requires_export) log_shared_keys(engine, hr);
  activation_stall(engine, ps, d.reason);
  // Reads the floor in force again, because the local copy may have been zeroed for this pass.
  log_blocked(engine, ps, d, history_retention_purge_horizon(engine));
  return manifest_failed ? -1 : int(removed);
}

void* hr_thread_fn(void* arg) {
  LedgerEngine* engine = static_cast<LedgerEngine*>(arg);
  HistoryRetention* hr = history_retention_state(engine);
  const uint32_t interval = engine->config.history_purge_interval_ms;
  bool fast = false;
  while (hr->purge.stop.load() == 0) {
    // Fast mode can only shorten the wait: an interval of 60000 ms becomes 1000 ms, while one of
    // 500 ms stays as it is.
    uint32_t wait = fast && interval > FAST_INTERVAL_MS ? FAST_INTERVAL_MS : interval;
    if (fast) hr->purge.gauges.fast_waits.fetch_add(1);
    for (uint32_t waited = 0; waited < wait && hr->purge.stop.load() == 0; waited += SLEEP_SLICE_MS) {
      // Taking the flag clears it. A kick that arrives during a pass stays set and ends the next
      // wait on its first check.
      if (hr->purge.kick.exchange(0) != 0) break;
      sleep_ms(std::min(SLEEP_SLICE_MS, wait - waited));
    }
    if (hr->purge.stop.load() != 0) break;
    if (retention_on(engine)) history_retention_run_pass(engine, 0);
    uint32_t reason = hr->purge.gauges.physical_reason.load();
    // Fast mode needs three things together: files waiting below the floor, a stop reason from
    // this list, and a shortage of segment capacity. Other reasons, such as a stranded segment,
    // keep the normal interval.
    fast = hr->purge.gauges.physical_lag_segments.load() != 0 &&
           (reason == PURGE_REASON_WAL_OR_CHECKPOINT || reason == PURGE_REASON_TABLE_BUSY ||
            reason == PURGE_REASON_STATE_CHANGED || reason == PURGE_REASON_SNAPSHOT) &&
           engine_segment_capacity_short(engine) != 0;
  }
  return nullptr;
}

void hr_cov_thread_fn(LedgerEngine* engine) {
  HistoryRetention* hr = history_retention_state(engine);
  while (hr->purge.stop.load() == 0) {
    sleep_ms(COVERAGE_TICK_MS);
    // Stop is tested again after the sleep so that no new replication begins once shutdown has
    // been requested.
    if (hr->purge.stop.load() == 0) history_retention_replicate_coverage(engine, 0);
  }
}

}  // namespace

// Answers 1 when the candidate may be removed and 0 to end the walk, with the cause in
// stop_reason. Every limit is tested against the candidate's highest sequence, so a segment is
// kept whole if even its last record is still needed.
int hr_phys_eligible(void* state, const SegmentPurgeCandidate* candidate) {
  PhysicalPurgeContext* ctx = static_cast<PhysicalPurgeContext*>(state);
  if (ctx == nullptr || candidate == nullptr || ctx->floor == 0) return 0;
  LedgerEngine* engine = ctx->engine;
  // Tested afresh for each candidate, because an install that starts or finishes during the walk
  // makes the limits in ctx stale.
  if (engine->write.install_generation.load() != ctx->install_generation ||
      engine->snapshot_words.install_in_progress.load() != 0) {
    ctx->stop_reason = PURGE_REASON_STATE_CHANGED;
    return 0;
  }
  // Without trusted bounds there is no telling which sequences the segment holds, so it cannot be
  // compared with the floor.
  if (!candidate->bounds_trusted || candidate->highest_seq == 0) {
    ctx->stop_reason = PURGE_REASON_STRANDED_SEGMENT;
    ctx->stranded_id = candidate->segment_id;
    return 0;
  }
  const uint64_t last = candidate->highest_seq;
  // With a floor of 900, a segment ending at 900 may go and one ending at 901 stays, even if most
  // of it lies below. No reason is recorded here.
  if (last > ctx->floor) return 0;  // the normal end of the walk
  uint32_t reason = 0;
  if (ctx->dedup_missing != 0 && last >= ctx->dedup_missing) {
    reason = PURGE_REASON_DEDUP_MISSING;
  } else if ((ctx->hold_segment != 0 && candidate->segment_id >= ctx->hold_segment) ||
             (ctx->hold_seq != 0 && ctx->hold_seq <= last)) {
    reason = PURGE_REASON_OPEN_2PC_HOLD;
  } else if (ctx->wal_oldest != 0 && last >= ctx->wal_oldest) {
    reason = PURGE_REASON_WAL_OR_CHECKPOINT;
  } else if (last > ctx->checkpoint_boundary) {
    reason = PURGE_REASON_SNAPSHOT;
  }
  ctx->stop_reason = reason;
  return reason == 0 ? 1 : 0;
}

// Returns the number of segments removed, 0 when retention is off, or -1 when the state cannot be
// set up or the manifest fails. It creates the state on demand, so it also works without the
// threads running.
int history_retention_run_pass(LedgerEngine* engine, uint64_t time_override_s) {
  if (engine == nullptr || !retention_on(engine)) return 0;
  if (history_retention_state(engine) == nullptr && history_retention_init(engine) != 0) return -1;
  HistoryRetention* hr = history_retention_state(engine);
  if (hr == nullptr) return -1;
  adopt_waiver_once(engine, hr);
  // Held for the whole pass, so a direct caller and the purge thread take turns.
  std::lock_guard<std::mutex> pass(hr->purge.pass_mutex);
  // Set for this thread alone: kicks from code the pass itself calls are dropped, while other
  // threads can still request another pass.
  t_in_pass = true;
  int rc = run_pass_locked(engine, hr, time_override_s);
  t_in_pass = false;
  return rc;
}

int history_retention_start(LedgerEngine* engine) {
  if (engine == nullptr || !retention_on(engine)) return 0;
  if (history_retention_state(engine) == nullptr && history_retention_init(engine) != 0) return -1;
  HistoryRetention* hr = history_retention_state(engine);
  if (hr == nullptr) return -1;
  adopt_waiver_once(engine, hr);
  HistoryPurgeState* ps = &hr->purge;
  // A repeated start is a no-op, so a second pair of threads is not created.
  if (ps->thread_started) return 0;
  // Cleared before the thread exists, because an earlier stop leaves it at 1 and the new thread
  // would exit at once.
  ps->stop.store(0);
  pthread_t thread;
  if (pthread_create(&thread, nullptr, hr_thread_fn, engine) != 0) {
    ledger_log_message(LOG_LEVEL_ERROR, "history", "thread_start_failed",
                       "[history] failed to start the history purge thread; history retention is NOT in force");
    return -1;
  }
  pthread_setname_np(thread, "odb-hpurge");
  ps->purge_thread = thread;
  ps->thread_started = true;
  const bool gated = engine->config.history_purge_requires_export;
  if (gated) {
    // Failure here is not fatal: purging continues, start still returns 0, and the started flag
    // stays false so that stop does not join a thread that was not created.
    if (pthread_create(
            &thread, nullptr,
            [](void* arg) -> void* {
              hr_cov_thread_fn(static_cast<LedgerEngine*>(arg));
              return nullptr;
            },
            engine) != 0) {
      ledger_log_message(LOG_LEVEL_ERROR, "history", "thread_start_failed",
                         "[history] failed to start the export-coverage thread: this node cannot renew serve bounds, "
                         "so it serves exports WITHOUT a bound (a failover may then read an exporter's resume as a "
                         "jump and keep that gap until it is covered or waived)");
    } else {
      pthread_setname_np(thread, "odb-hcover");
      ps->coverage_thread = thread;
      ps->coverage_thread_started = true;
      // Announced only after the thread is running. Stop withdraws it after the join.
      history_retention_coverage_renewer(engine, 1);
    }
  }
  ledger_log_message(LOG_LEVEL_INFO, "history", "history_retention_on",
                     "[history] retention on: window %u h, export-gated=%s, every %u ms, up to %u segment(s) per pass",
                     engine->config.history_retention_hours, gated ? "yes" : "NO (age only)",
                     engine->config.history_purge_interval_ms, engine->config.history_purge_max_segments_per_pass);
  return 0;
}

// Sets the flag, joins both threads, then closes the readto file. The retention mutex is taken
// only after the joins, since a pass in progress needs it to finish and would otherwise deadlock
// with this function. Shutdown can therefore take as long as the current pass.
void history_retention_stop(LedgerEngine* engine) {
  HistoryRetention* hr = history_retention_state(engine);
  if (hr == nullptr) return;
  HistoryPurgeState* ps = &hr->purge;
  ps->stop.store(1);
  if (ps->thread_started) pthread_join(ps->purge_thread, nullptr);
  if (ps->coverage_thread_started) pthread_join(ps->coverage_thread, nullptr);
  // Cleared so that a second stop does not join the same threads twice and a later start can
  // create new ones.
  ps->thread_started = ps->coverage_thread_started = false;
  history_retention_coverage_renewer(engine, 0);
  std::lock_guard<std::mutex> lock(hr->mutex);
  hr_readto_close_locked(engine);
}

// Asks the purge thread for an early pass without taking a lock or waiting for the result. It does
// nothing when retention is off, before the state exists, or from inside a pass.
void history_retention_kick(LedgerEngine* engine) {
  if (engine == nullptr || !retention_on(engine) || t_in_pass) return;
  HistoryRetention* hr = history_retention_state(engine);
  if (hr == nullptr) return;
  uint64_t now = ledger_mono_ns();
  uint64_t last = hr->purge.last_kick_ns.load();
  // After an accepted kick at 5.0 s, one at 5.6 s is dropped and one at 6.0 s goes through. Zero
  // means there has been no kick yet.
  if (last != 0 && now - last < KICK_SPACING_NS) return;
  // When several threads pass the spacing test together, the exchange lets one of them continue
  // and the others return.
  if (!hr->purge.last_kick_ns.compare_exchange_strong(last, now)) return;
  // The gauge counts requests that newly set the flag, so a kick that finds one still pending is
  // not counted again.
  if (hr->purge.kick.exchange(1) == 0) hr->purge.gauges.kicks.fetch_add(1);
}
