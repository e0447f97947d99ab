// The committed-WAL checkpoint (see ledger_ckpt_committed.h).
#include "checkpoint/ledger_ckpt_committed.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <new>

#include "checkpoint/ledger_ckpt_mirror.h"
#include "checkpoint/ledger_mirror_apply.h"
#include "checkpoint/ledger_mirror_artifacts.h"
#include "checkpoint/ledger_mirror_audit.h"
#include "checkpoint/ledger_mirror_prune.h"
#include "checkpoint/ledger_state_snapshot.h"
#include "checkpoint/ledger_warm_feed.h"
#include "cluster/ledger_cluster.h"
#include "engine/ledger_engine.h"
#include "engine/ledger_engine_check.h"
#include "engine/ledger_engine_dedup.h"
#include "engine/ledger_engine_watermark.h"
#include "engine/ledger_recovery_latch.h"
#include "foundation/ledger_clock.h"
#include "foundation/ledger_crypto.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_watchdog.h"
#include "planning/ledger_disk_guard.h"
#include "planning/ledger_io_stats.h"
#include "planning/ledger_mem_budget.h"
#include "store/acct_store.h"
#include "store/ledger_pidx_checkpoint.h"
#include "store/snapshot_store.h"
#include "twophase/ledger_pending.h"
#include "wal/wal.h"

// Picks the seq and term a checkpoint aims for. The cluster's committed apply index comes first.
// Just a node that runs alone may replace it with its own published seq or, if that still leaves
// 0, with the commit index. A seq of 0 tells the caller that nothing is committed yet, and the
// checkpoint defers. A null engine gives 0 for both, and either output may be null.
void checkpoint_pick_target(LedgerEngine* engine, uint64_t* out_seq, uint64_t* out_term) {
  uint64_t seq = 0, term = 0;
  if (engine != nullptr) {
    ClusterState* cluster = engine->runtime.cluster;
    seq = cluster_committed_apply_index(cluster, &term);
    bool alone = engine->config.peer_count == 0 && cluster_current_voter_count(cluster) < 2;
    // Both tests are needed. A node without configured peers can still have gained voters at
    // runtime, and then its own published seq says nothing about what the group has committed.
    if (alone) {
      uint64_t published = engine->published_batch_seq.load();
      if (published > seq) {
        seq = published;
        // The term read above belongs to the lower seq, so it is dropped and read again from lane
        // 0 of the WAL. If that read fails the term stays 0, and publish then uses the mirror's
        // base term.
        term = 0;
        WalState* wal = engine->wal;
        uint64_t last = wal != nullptr ? wal_lane_last_written_seq(wal, 0) : 0;
        if (last != 0 && wal_fetch_term(wal, 0, last, &term) != 0) term = 0;
      }
      if (seq == 0) seq = cluster_commit_index_term(cluster, &term);
    }
  }
  if (out_seq != nullptr) *out_seq = seq;
  if (out_term != nullptr) *out_term = term;
}

namespace {

constexpr uint64_t STALE_VOTER_QUIET_MS = 59999;              // the line fires once more than this has passed
constexpr uint64_t WARM_DISABLED_QUIET_NS = 599999999999ULL;  // about ten minutes
constexpr uint64_t MEM_LINE_GROWTH_WARN = 1073741823ULL;      // more than 1 GiB of growth warns
constexpr uint64_t MIB = 1ULL << 20;
constexpr uint64_t INFLIGHT_SETTLE_WAIT_NS = 1000000000ULL;  // what a hole under the target gets to close
constexpr useconds_t INFLIGHT_SETTLE_POLL_US = 100;

double ms(uint64_t ns) { return double(ns) / 1e6; }
// Nanoseconds since start on the monotonic clock, held at 0 when the clock reads no later than
// start, because the unsigned subtraction would otherwise wrap to a huge duration.
uint64_t since(uint64_t start) {
  uint64_t now = ledger_mono_ns();
  return now > start ? now - start : 0;
}
uint64_t unix_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}
// The WAL segment holding seq, where a replay past it starts reading (0: from the first).
uint64_t start_segment(LedgerEngine* engine, uint64_t seq) {
  return seq != 0 && engine->wal != nullptr ? wal_segment_id_for_seq(engine->wal, seq) : 0;
}
// The lane count to work with. An engine without a WAL counts as one lane, and the upper bound of
// 16 matches the fixed per-lane arrays in CkptRun, replay and finish, which are indexed up to this
// count.
uint32_t wal_lanes(LedgerEngine* engine) {
  uint32_t n = engine->wal != nullptr ? wal_lane_count(engine->wal) : 1;
  return std::clamp<uint32_t>(n, 1, 16);
}

// One checkpoint's state, from the target to the teardown.
struct CkptRun {
  // Borrowed: the run never frees the live engine, while the mirror, reader, pool and window below
  // are owned until finish hands them on or releases them.
  LedgerEngine* live = nullptr;
  // Set by the rotation entry. It lets a checkpoint at the already published seq go ahead instead
  // of deferring.
  bool rotate = false;
  // The install generation read before the target was picked. publish compares it with the current
  // one, and a difference means a snapshot install ran and the mirror is out of date.
  uint64_t generation = 0;
  // The seq to publish and its term. replay lowers the target when the identity budget stops it
  // early, so code after the replay must read it from here again.
  uint64_t target = 0, term = 0;
  uint32_t lanes = 1;
  // 1 when the WAL gave the chain head for exactly the current target. It must be read again
  // whenever the target changes.
  uint8_t head_known = 0;
  uint8_t head[WAL_CHAIN_HEAD_BYTES] = {};
  // The mirror and where it stands.
  LedgerEngine* mirror = nullptr;
  char path[CHECKPOINT_MIRROR_PATH_MAX] = {};
  bool warm = false;
  // base is where the mirror stood before the replay, and published is the seq of the last pair
  // known for it. reuse counts warm takes since the cold build. cold_build_ns is the monotonic
  // time of that build, not how long it took.
  uint64_t base = 0, base_term = 0, published = 0, reuse = 0, cold_build_ns = 0;
  CheckpointLanes mirror_lanes{};
  bool keep_at_base = false;  // a no-op deferral keeps the mirror where it stood
  // The lane seqs of the pair just written, copied in publish under the checkpoint mutex so that
  // finish can store them with the kept mirror.
  uint64_t written_lanes[16] = {};
  MirrorApplyContext ctx{};
  CheckpointLaneReader reader;  // lane 0 of the live WAL (the warm mirror's, carried over)
  // The parallel apply (the warm mirror's, carried over, or made for the replay), handed on to the kept mirror.
  ParallelApplyPool* pool = nullptr;
  uint32_t pool_threads = 0;
  ParallelApplyWindow* window = nullptr;
  uint64_t acct_sig = 0;        // the live account store's signature the mirror's accounts were merged at
  // Phase times (ns) and memory samples (bytes).
  uint64_t start_ns = 0, cfg_ns = 0, init_ns = 0, replay_ns = 0, artifacts_ns = 0, teardown_ns = 0;
  uint64_t anon_start = 0, anon_init = 0, anon_seed = 0, anon_replay = 0, anon_artifacts = 0, anon_end = 0;
  // anon_after_take is the baseline for the growth a cold build causes, and anon_peak is the
  // highest of the samples taken, not a continuous maximum.
  uint64_t anon_after_take = 0, anon_peak = 0;
  uint64_t heap_start = 0, heap_seed = 0, heap_after_take = 0, heap_end = 0;
  uint64_t disk_free_start[DISK_GUARD_MAX_FS] = {};   // free bytes of each guarded filesystem at the start
  char reason[CHECKPOINT_FAILURE_REASON_BYTES] = {};  // why it failed, when it does
};

// Names why the checkpoint fails; the first reason stands (the steps after a failure only tear down).
void note_failure(CkptRun* r, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void note_failure(CkptRun* r, const char* fmt, ...) {
  if (r->reason[0] != 0) return;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(r->reason, sizeof r->reason, fmt, ap);
  va_end(ap);
}

// Samples the process's anonymous memory and raises the run's peak as a side effect, so the growth
// reported by finish covers each point where this was called.
uint64_t anon_sample(CkptRun* r) {
  uint64_t v = 0;
  (void)ledger_process_anon_bytes(&v);  // an unreadable figure samples as 0
  r->anon_peak = std::max(r->anon_peak, v);
  return v;
}

// Counts and logs an abandoned checkpoint. It does not stop anything itself: the caller returns 1
// afterwards, so the run is counted as deferred and not as failed.
void log_deadline(CkptRun* r, const char* stage) {
  r->live->ckpt_committed->deadline_abandoned_total.fetch_add(1);
  ledger_log_message(LOG_LEVEL_WARN, "storage", "checkpoint_deadline_passed",
                     "[checkpoint] abandoned %s: past its deadline (the shutdown checkpoint budget); nothing was "
                     "published and the previous checkpoint stands\n",
                     stage);
}

// True once the shutdown deadline is reached. The deadline is an absolute monotonic time, and 0
// means none is set. It is loaded on each call, so one set while a checkpoint is running is seen
// at the next check.
bool deadline_passed(LedgerEngine* live) {
  uint64_t d = live->ckpt_committed->deadline_ns.load();
  return d != 0 && ledger_mono_ns() >= d;
}

// Explains, at most about once a minute, why nothing is ever committed on a node whose stored
// config lists voters that its settings do not name. Called when the target came out as 0.
void log_stale_voters(LedgerEngine* live) {
  ClusterState* cluster = live->runtime.cluster;
  uint32_t voters = cluster_current_voter_count(cluster);
  if (live->config.peer_count != 0 || voters < 2) return;
  uint64_t now = unix_ms();
  uint64_t last = live->ckpt_committed->stale_voter_warn_ms.load();
  // With the last line at 0 the first call logs at once. After that a gap of 59999 ms is still
  // quiet and 60000 ms is not.
  if (last != 0 && now - last <= STALE_VOTER_QUIET_MS) return;
  // Of several threads that reach this point with the same old time, just the one that swaps it
  // writes the line.
  if (!live->ckpt_committed->stale_voter_warn_ms.compare_exchange_strong(last, now)) return;
  ledger_log_message(LOG_LEVEL_ERROR, "storage", "checkpoint_blocked_stale_voters",
                     "[checkpoint] deferring every checkpoint: this node has no configured peers but its PERSISTED "
                     "config still lists %u voters, so committed_apply_index never advances and the WAL cannot be "
                     "reclaimed. The ring will fill and the node will stop committing. If this node is meant to run "
                     "alone (a restored cluster backup, or a decommissioned member), stop it and run: obrictl "
                     "reconfig --data-dir <dir> --force-single-voter <node_id>   (runbooks.md 1c). It is NOT safe for "
                     "the engine to do that itself, because a node that gained voters at runtime reaches this same "
                     "state and must not publish or reclaim on its own\n",
                     voters);
}

// Writers settle their frames and mark them applied slightly out of seq order, so under load the frames just above
// the applied seq are still being settled when the target (the highest published seq) is picked, which reads as
// an apply hole below it. Such a hole closes within a batch's settle: it gets that long, bounded, before the
// refusal reads it as a hole that stays. A hole under an applied seq already past the target is not waited for.
void let_inflight_frames_settle(LedgerEngine* live, uint64_t target) {
  AppliedWatermark& w = live->applied;
  // True while waiting can help. With target 100, a hole at 98 and 97 applied, the frames are
  // probably still settling. With the same hole but 101 applied, the answer is false and the
  // refusal check judges the hole at once.
  auto open = [&] {
    uint64_t hole = w.gap_open_seq.load();
    return hole != 0 && hole <= target && w.applied_seq.load() < target;
  };
  if (!open()) return;
  // One deadline covers both the settled wait and the polling after it, so the two together are
  // meant to take about a second at most.
  uint64_t deadline = ledger_mono_ns() + INFLIGHT_SETTLE_WAIT_NS;
  (void)engine_settled_wait_until(live, target, deadline);
  // Ends when the hole closes, the engine halts or the time is up. No result is returned, because
  // the caller goes on to the refusal check whichever of these happened.
  while (open() && engine_halted(live) == 0 && ledger_mono_ns() < deadline)
    usleep(INFLIGHT_SETTLE_POLL_US);
}

// The engine is shut down and deleted before its directory tree is removed, so no files are
// deleted under a running mirror. Either argument may be missing, which lets this clean up a
// half-built run.
void mirror_teardown(LedgerEngine* mirror, const char* path) {
  if (mirror != nullptr) {
    checkpoint_mirror_engine_shutdown(mirror);
    delete mirror;
  }
  if (path != nullptr && path[0] != 0) (void)checkpoint_mirror_remove_tree(path);
}

// Clears the pointer and the path after the teardown, so a second call does nothing. That matters
// because finish calls this again after take_warm or build_cold has already dropped the mirror.
void drop_mirror(CkptRun* r) {
  mirror_teardown(r->mirror, r->path);
  r->mirror = nullptr;
  r->path[0] = 0;
}

// Step 10: the kept mirror, pruned at its applied seq with the live engine's newer accounts merged in.
int take_warm(CkptRun* r, CheckpointMirror* rec) {
  // The record is emptied into the run and freed here, so from this point the run owns the mirror.
  // On failure the mirror is dropped and -1 returned, and finish still releases the reader, pool
  // and window.
  LedgerEngine* live = r->live;
  r->warm = true;
  r->mirror = rec->engine;
  snprintf(r->path, sizeof r->path, "%s", rec->path);
  r->base = rec->applied_seq;
  r->base_term = rec->applied_term;
  r->published = rec->published_seq;
  // A mirror kept right after its cold build has a count of 0 and comes back as 1, so the number
  // is how many times it has been taken again.
  r->reuse = rec->reuse_count + 1;
  r->cold_build_ns = rec->cold_build_ns;
  r->mirror_lanes.lane_count = rec->lane_count;
  for (uint32_t l = 0; l < rec->lane_count && l < PIDX_MAX_LANES; l++) {
    r->mirror_lanes.batch_seq[l] = rec->lane_seqs[l];
    r->mirror_lanes.segment_id[l] = rec->lane_segment_ids[l];
  }
  // The feed's reader stands where the replay starts; its pool and window serve the replay too.
  r->reader = rec->reader;
  // The reader was copied by value. Marking the record's copy closed leaves one owner for whatever
  // the reader holds open.
  rec->reader.open = false;
  r->pool = rec->pool;
  r->pool_threads = rec->pool_threads;
  r->window = rec->window;
  // The pool and window move to the run. The record's pointers are cleared before it is freed, so
  // they cannot be released with it while the replay still needs them.
  rec->pool = nullptr;
  rec->pool_threads = 0;
  rec->window = nullptr;
  // Must be read before the record is freed. It is compared below to tell whether the account
  // store has changed since the last merge.
  uint64_t merged_sig = rec->acct_store_sig;
  // Clearing the engine and path detaches the mirror from the record, so that freeing the record
  // leaves the mirror and its directory in place.
  rec->engine = nullptr;
  rec->path[0] = 0;
  checkpoint_warm_free(rec);

  uint64_t t0 = ledger_mono_ns();
  CheckpointPruneBounds bounds = checkpoint_prune_bounds_live(live);
  uint64_t floor_pruned = 0, tier_pruned = 0, withheld = 0, floor_done = t0, tier_done = t0;
  uint32_t threads = 1;
  checkpoint_mirror_prune_at(r->mirror, live, r->base, &bounds, &floor_pruned, &tier_pruned, &withheld, &threads,
                             &floor_done, &tier_done);
  ledger_log_message(LOG_LEVEL_WARN, "storage", "checkpoint_warm_ms",
                     "[checkpoint] warm mirror at seq %llu: prune floor=%.0fms tier=%.0fms (floor_pruned=%llu "
                     "tier_pruned=%llu tier_withheld=%llu resident=%llu prune_threads=%u); no seed\n",
                     (unsigned long long)r->base, ms(floor_done - t0), ms(tier_done - floor_done),
                     (unsigned long long)floor_pruned, (unsigned long long)tier_pruned, (unsigned long long)withheld,
                     (unsigned long long)engine_partition_live_total(r->mirror), threads);
  // Accounts reach the account store only with a new signature: an unchanged store has nothing to merge.
  r->acct_sig = acct_store_signature(live->acct_store);
  // A signature of 0 is treated as unknown and forces a merge. Otherwise the merge is skipped when
  // the store still has the signature the mirror was last merged at.
  if ((r->acct_sig == 0 || r->acct_sig != merged_sig) && checkpoint_mirror_merge_accounts(r->mirror, live) != 0) {
    ledger_log_message(LOG_LEVEL_WARN, "storage", "checkpoint_warm_discarded",
                       "[checkpoint] warm mirror at seq %llu discarded: merging new accounts from the account store "
                       "failed; the next checkpoint builds cold\n",
                       (unsigned long long)r->base);
    note_failure(r, "merging new accounts into the warm mirror at seq %llu failed; the next one builds cold",
                 (unsigned long long)r->base);
    drop_mirror(r);
    return -1;
  }
  live->ckpt_committed->warm_total.fetch_add(1);
  r->init_ns = since(t0);
  // Such a mirror holds frames beyond the committed target and cannot be rolled back to it. With
  // target 100, base 120 and published 110 it is discarded. With published 120 it passes here, and
  // the caller defers because the target is below the published seq, keeping the mirror.
  if (r->base > r->target && r->base > r->published) {
    ledger_log_message(LOG_LEVEL_WARN, "storage", "checkpoint_warm_ahead",
                       "[checkpoint] warm mirror applied through %llu, past the committed target %llu (published "
                       "%llu); discarding it\n",
                       (unsigned long long)r->base, (unsigned long long)r->target, (unsigned long long)r->published);
    note_failure(r,
                 "the warm mirror applied through seq %llu, past the committed target %llu; the next one builds cold",
                 (unsigned long long)r->base, (unsigned long long)r->target);
    drop_mirror(r);
    return -1;
  }
  return 0;
}

// The generation heal: the published pair is not coherent, so the live writer republishes one. 1 healed or
// deferred, -1 failed.
int heal_generation(CkptRun* r, const char* stage, uint64_t base_seq) {
  // The stage names the fault: an unreadable index, one at a different seq or, for the remaining
  // case, an absent one. The mirror is already gone here, so the new pair comes straight from live
  // state.
  LedgerEngine* live = r->live;
  CheckpointCommittedState& cc = *live->ckpt_committed;
  const char* dir = engine_snapshot_dir(live);
  bool unreadable = strcmp(stage, "pidx-read") == 0;
  bool mismatch = strcmp(stage, "pidx-seq-mismatch") == 0;
  const char* cause = unreadable ? pidx_store_last_read_cause() : "";
  if (unreadable) {
    uint64_t n = cc.seed_pidx_unreadable_total.fetch_add(1) + 1;
    ledger_log_message(LOG_LEVEL_ERROR, "storage", "checkpoint_seed_pidx_unreadable",
                       "[checkpoint] the partition-index checkpoint on disk cannot be read (cause=%s; see the "
                       "pidx_store error above); republishing a coherent generation from live state (unreadable "
                       "seeds so far: %llu -- still rising after a heal landed means a persistent cause, e.g. "
                       "out-of-memory or crypto, not the file)\n",
                       cause, (unsigned long long)n);
  }
  // Used just for the log lines. When the seed failed before it learned the base seq, the snapshot
  // is opened briefly to read its seq, and 0 is reported if that fails.
  uint64_t snap_seq = base_seq;
  if (snap_seq == 0) {
    int fd = -1;
    uint64_t size = 0, term = 0;
    if (snapshot_store_open_for_stream(dir, &fd, &size, &snap_seq, &term) != 0) snap_seq = 0;
    if (fd >= 0) close(fd);
  }
  uint64_t pidx_seq = 0;
  if (mismatch && pidx_store_peek_seq(dir, &pidx_seq) != 0) pidx_seq = 0;
  const char* what = unreadable ? "unreadable partition-index checkpoint"
                     : mismatch ? "pidx/snapshot mismatch"
                                : "missing partition-index checkpoint";
  const char* cause_key = unreadable ? ", cause=" : "";
  uint64_t S = 0;
  int rc = ledger_write_state_snapshot(live, &S);
  // A deferral is not a failed heal. It returns 1, so the run counts as deferred and the failure
  // counter and reason stay untouched.
  if (rc == SNAPSHOT_DEFERRED) {
    ledger_log_message(LOG_LEVEL_WARN, "storage", "checkpoint_generation_heal_deferred",
                       "[checkpoint] generation heal (stage=%s%s%s, snapshot at seq=%llu) deferred: the snapshot "
                       "writer declined this cycle; the next checkpoint retries it\n",
                       stage, cause_key, cause, (unsigned long long)snap_seq);
    return 1;
  }
  const char* pidx_state = "not attempted";
  // A written snapshot is not enough. The index beside it must carry the same seq: with S at 500
  // and the index at 480, the pair is still not coherent and the heal counts as failed.
  if (rc == SNAPSHOT_WRITTEN) {
    uint64_t at = 0;
    if (pidx_store_peek_seq(dir, &at) != 0) {
      pidx_state = "absent";
    } else if (at != S) {
      pidx_state = "at another seq";
    } else {
      // Recorded once the new pair has been confirmed on disk, so these values stand for a
      // coherent generation and not for an attempt.
      cc.healed_seq.store(S);
      cc.healed_hlc.store(engine_hlc_now(live));
      cc.generation_heals_total.fetch_add(1);
      if (unreadable) {
        ledger_log_message(LOG_LEVEL_WARN, "storage", "checkpoint_generation_healed",
                           "[checkpoint] republished a coherent snapshot+pidx generation at seq=%llu from live state; "
                           "the partition-index checkpoint beside the snapshot at seq=%llu could not be read "
                           "(cause=%s); the next checkpoint should proceed\n",
                           (unsigned long long)S, (unsigned long long)snap_seq, cause);
      } else if (mismatch) {
        ledger_log_message(LOG_LEVEL_WARN, "storage", "checkpoint_generation_healed",
                           "[checkpoint] republished a coherent snapshot+pidx generation at seq=%llu from live state; "
                           "the mismatched pair (pidx=%llu snapshot=%llu) is no longer authoritative and the next "
                           "checkpoint should proceed\n",
                           (unsigned long long)S, (unsigned long long)pidx_seq, (unsigned long long)snap_seq);
      } else {
        ledger_log_message(LOG_LEVEL_WARN, "storage", "checkpoint_generation_healed",
                           "[checkpoint] republished a coherent snapshot+pidx generation at seq=%llu from live state; "
                           "the snapshot at seq=%llu had no partition-index checkpoint beside it (an install retires "
                           "this node's own, and a node that never checkpointed has none); the next checkpoint should "
                           "proceed\n",
                           (unsigned long long)S, (unsigned long long)snap_seq);
      }
      // Returns 1 although a pair was written, because this run has no mirror to go on with. The
      // run is counted as deferred, and the next checkpoint seeds from the new pair.
      return 1;
    }
  }
  // Reached when the snapshot writer failed, or when it wrote a snapshot but no matching index was
  // found beside it. pidx_state tells the two apart in the log.
  cc.generation_heal_failed_total.fetch_add(1);
  ledger_log_message(LOG_LEVEL_ERROR, "storage", "checkpoint_generation_heal_failed",
                     "[checkpoint] could not republish a coherent generation to clear the %s%s%s (snapshot rc=%d, "
                     "partition-index checkpoint %s); this node's checkpoints remain wedged and its WAL will not "
                     "reclaim until one lands\n",
                     what, cause_key, cause, rc, pidx_state);
  note_failure(r, "the published pair is not coherent (%s) and republishing one failed (snapshot rc=%d, pidx %s)", what,
               rc, pidx_state);
  return -1;
}

// Step 11: a cold mirror seeded from the published pair. 0 ready, else the checkpoint's result.
int build_cold(CkptRun* r) {
  LedgerEngine* live = r->live;
  // Counted before the build starts, so failed builds are included. The warm counter differs: it
  // rises after the account merge has succeeded.
  live->ckpt_committed->cold_total.fetch_add(1);
  uint64_t t0 = ledger_mono_ns();
  if (checkpoint_mirror_open(live, &r->mirror, r->path, sizeof r->path, &r->cfg_ns) != 0) {
    note_failure(r, "the mirror engine could not be opened (see the checkpoint_mirror line before)");
    return -1;
  }
  r->anon_init = anon_sample(r);
  ledger_stall_note(STALL_MIRROR_INIT, since(t0));
  // A point in time, carried along with the mirror through later warm takes so that its age can be
  // worked out.
  r->cold_build_ns = ledger_mono_ns();
  // The image is looked at here and stays in its slot. content_check takes it later and frees it.
  // Its two seqs go to the seed, so the cold mirror is built within the same prune bounds it will
  // be compared at.
  WarmAuditImage* image = live->warm_audit->image.load();
  CheckpointPruneBounds image_bounds{};
  if (image != nullptr) image_bounds = CheckpointPruneBounds{image->coverage_seq, image->d1_durable_seq};
  uint64_t base = 0, base_term = 0, pidx_seq = 0, coverage = 0;
  const char* stage = nullptr;
  CheckpointLanes lanes{};
  // Read before the seed starts, so accounts added while it runs show up as a changed signature at
  // the next warm take.
  r->acct_sig = acct_store_signature(live->acct_store);
  int rc = checkpoint_seed_mirror_from_live(r->mirror, live, &base, &base_term, &lanes, &pidx_seq, &coverage, &stage,
                                            image != nullptr ? &image_bounds : nullptr);
  r->anon_seed = anon_sample(r);
  (void)ledger_process_heap_free_bytes(&r->heap_seed);
  // The config time lies inside this span and is reported on its own: a span of 500 ms with 80 ms
  // of config gives 420. The min keeps the unsigned result from wrapping.
  r->init_ns = since(t0) - std::min(since(t0), r->cfg_ns);
  if (rc == 0) {
    // Compares the larger of the two build samples with the level after the warm take. If memory
    // did not grow, the gauge is set to 0.
    uint64_t built = std::max(r->anon_init, r->anon_seed);
    live->ckpt_gauges.mirror_build_growth_bytes.store(built > r->anon_after_take ? built - r->anon_after_take : 0);
    r->base = base;
    r->base_term = base_term;
    // The seed comes from the published pair, so base and published are the same here. A target
    // equal to them means there is nothing new to write.
    r->published = base;
    r->reuse = 0;
    r->mirror_lanes = lanes;
    return 0;
  }
  if (stage == nullptr) stage = "unknown";
  ledger_log_message(LOG_LEVEL_WARN, "storage", "checkpoint_mirror_seed_failed",
                     "[checkpoint] mirror seed failed at stage=%s (pidx_seq=%llu base_seq=%llu lanes=%u/%u); leaving "
                     "existing snapshot/WAL authoritative — WAL reclaim cannot advance until this succeeds\n",
                     stage, (unsigned long long)pidx_seq, (unsigned long long)base, lanes.lane_count, r->lanes);
  // The half-seeded mirror is released first, so its memory is not held while the heal writes a
  // snapshot of the live state.
  drop_mirror(r);
  // In these three stages the published pair itself cannot be used, and retrying would fail the
  // same way until a new pair exists. Other stages just fail, and the existing pair is left alone.
  if (strcmp(stage, "pidx-read") == 0 || strcmp(stage, "pidx-absent") == 0 || strcmp(stage, "pidx-seq-mismatch") == 0) {
    return heal_generation(r, stage, base);
  }
  note_failure(r, "the mirror seed from the published pair failed at stage=%s", stage);
  return -1;
}

// The committed frames from..to into the mirror: the last seq delivered. One lane is read through the seq-indexed
// reader (the warm mirror's stands at from + 1 already), so a short range costs no scan of its segment. With
// checkpoint_warm_apply_threads above 1 its data frames go through the parallel window as the feed's do (the result
// equals the serial apply's); a replay under the shutdown deadline stays serial, so the deadline is seen per frame.
uint64_t replay_range(CkptRun* r, uint64_t from, uint64_t to, const uint64_t* lane_starts,
                      const uint64_t* lane_segments) {
  WalState* wal = r->live->wal;
  // With several lanes the WAL's own lane replay does the work. Null start arrays mean the
  // mirror's lane positions could not be used, and then just the from seq and its segment tell it
  // where to begin.
  if (r->lanes != 1) {
    return wal_replay_from_lanes_readonly(wal, lane_starts, lane_segments, from, start_segment(r->live, from), to,
                                          checkpoint_mirror_apply_frame, &r->ctx);
  }
  MirrorApplyContext& ctx = r->ctx;
  bool parallel = ctx.deadline_ns == 0 && checkpoint_par_ready(&r->pool, &r->pool_threads, &r->window,
                                                               r->live->config.checkpoint_warm_apply_threads);
  // 0 marks an estimate that has not been taken yet. The floor of 1 keeps an empty mirror from
  // being counted again on the next call with the same context.
  if (parallel && ctx.resident_estimate == 0) {
    ctx.resident_estimate = std::max<uint64_t>(engine_partition_live_total(r->mirror), 1);
  }
  // A window that fails leaves the rest to the serial apply, which goes on past a rejected frame as it always does.
  auto run_window = [&](uint64_t through) {
    if (checkpoint_par_run(r->pool, r->window, &ctx, nullptr) >= 0) return;
    // Moves the highest seq past the failed window. Without it the serial apply would continue
    // from a context that still stands before frames this loop has already read.
    ctx.highest_seq = std::max(ctx.highest_seq, through);
    parallel = false;
  };
  uint64_t last = from;
  // Starts above from and includes to: from 100 and to 103 reads 101, 102 and 103. When to is not
  // above from nothing is read and from is returned. The two flags are checked before each frame
  // is read.
  for (uint64_t p = from + 1; p <= to && ctx.budget_reached == 0 && ctx.deadline_reached == 0; p++) {
    WalFrameHeader header{};
    uint8_t* payload = nullptr;
    uint32_t length = 0;
    // A frame that cannot be read ends the loop without an error. The caller notices because the
    // highest applied seq is then below its target.
    if (checkpoint_lane_read(wal, &r->reader, p, &header, &payload, &length) != 0) break;
    last = p;
    if (parallel) {
      int offered = checkpoint_warm_par_take(r->window, r->mirror, &ctx, &header, payload, length);
      if (offered == 1) continue;  // the window owns the payload now
      // The window did not take this frame, so what it already holds, up to p - 1, is applied
      // first. Applying frame p before them would break the seq order.
      run_window(p - 1);
      // An answer of -1 earns the frame one more try, now that the window has been run. parallel
      // is tested again because a failed run has just switched it off. A frame refused twice goes
      // through the serial apply below.
      if (parallel && offered == -1 &&
          checkpoint_warm_par_take(r->window, r->mirror, &ctx, &header, payload, length) == 1) {
        continue;
      }
    }
    checkpoint_mirror_apply_frame(&header, payload, length, &ctx);
    // The payload belongs to this loop unless the window took it, and the continue statements
    // above skip this free in that case.
    free(payload);
  }
  // Runs the frames still waiting in the window. Without this they would be counted in the
  // returned seq but never reach the mirror.
  if (parallel) run_window(last);
  return last;
}

// Step 14: the pending warm image against the cold build at its seq. Leaves the context ready for the rest.
void content_check(CkptRun* r) {
  LedgerEngine* live = r->live;
  // The exchange makes this function the sole owner, so each return path below has to free the
  // image.
  WarmAuditImage* image = live->warm_audit->image.exchange(nullptr);
  if (image == nullptr) return;
  uint64_t g = image->seq;
  if (checkpoint_warm_audit_outside(live, g, r->base, r->target) != 0) {
    warm_audit_image_free(image);
    return;
  }
  // A mirror already at the image's seq needs no replay. With base 100, an image at 140 and a
  // target of 200, frames 101 to 140 are applied here and the caller goes on from 141.
  if (r->base < g) {
    r->ctx.target_seq = g;
    uint64_t last = replay_range(r, r->base, g, nullptr, nullptr);
    uint64_t reached = std::max(r->ctx.highest_seq, r->base);
    // Restored before the stop test below, so the context carries the real target again even when
    // the comparison is skipped.
    r->ctx.target_seq = r->target;
    // A comparison makes sense just when the mirror stands exactly at the image's seq with each
    // frame accepted. The flags and counts stay set in the context, so the caller still acts on
    // them after its own replay step.
    if (r->ctx.budget_reached != 0 || r->ctx.deadline_reached != 0 || r->ctx.corrupt_frames != 0 ||
        r->ctx.failed_frames != 0 || reached != g) {
      checkpoint_warm_audit_skip_stopped(live, std::min(last, reached), g);
      warm_audit_image_free(image);
      return;
    }
  }
  if (checkpoint_mirror_merge_accounts(r->mirror, live) != 0) {
    checkpoint_warm_audit_skip_merge(live, g);
    warm_audit_image_free(image);
    return;
  }
  // The image's bounds are used rather than the live ones. The live bounds may have moved since,
  // and the mirror would then drop identities that the image still holds.
  CheckpointPruneBounds bounds{image->coverage_seq, image->d1_durable_seq};
  uint64_t a = 0, b = 0, c = 0, d = 0, e = 0;
  uint32_t threads = 0;
  checkpoint_mirror_prune_at(r->mirror, live, g, &bounds, &a, &b, &c, &threads, &d, &e);
  (void)checkpoint_warm_audit_compare(live, image, r->mirror);
  warm_audit_image_free(image);
}

// Steps 13 to 16: replay the committed frames above the mirror's base to the target. 0 go on, else the result.
int replay(CkptRun* r) {
  LedgerEngine* live = r->live;
  CheckpointCommittedState& cc = *live->ckpt_committed;
  uint64_t t0 = ledger_mono_ns();
  MirrorApplyContext& ctx = r->ctx;
  // Reset for each run, because the budget, deadline and failure fields are sticky and are read
  // after the replay to decide its result.
  ctx = MirrorApplyContext{};
  ctx.mirror = r->mirror;
  ctx.target_seq = r->target;
  ctx.highest_seq = r->base;
  ctx.last_term = r->base_term;
  // A copy of the deadline for the frame loop. A value other than 0 also makes replay_range apply
  // the frames serially.
  ctx.deadline_ns = cc.deadline_ns.load();
  ctx.head_known = r->head_known;
  memcpy(ctx.head, r->head, sizeof ctx.head);
  const PartitionIndex& pidx = r->mirror->partition_index;
  // The identity budget is set for a single lane. With more lanes it keeps its default, and the
  // replay is not given a bound here.
  if (r->lanes == 1) ctx.identity_budget = checkpoint_mirror_identity_budget(r->mirror);
  // The mirror's saved lane positions are valid just for the same number of lanes. If the count
  // changed, the replay gets no positions and falls back to the base seq.
  bool lanes_match = r->mirror_lanes.lane_count == r->lanes && r->lanes > 1;
  uint64_t lane_starts[16] = {}, lane_segments[16] = {};
  if (lanes_match) {
    for (uint32_t l = 0; l < r->lanes; l++) {
      lane_starts[l] = r->mirror_lanes.batch_seq[l];
      lane_segments[l] = r->mirror_lanes.segment_id[l];
    }
  }
  // Must run before from is worked out below, since it may already have moved the mirror part of
  // the way to the target.
  if (r->lanes == 1 && live->warm_audit->image.load() != nullptr) content_check(r);
  // The content check is made for one lane only, so an image found here is counted as skipped and
  // freed.
  if (r->lanes != 1) {
    WarmAuditImage* stale = live->warm_audit->image.exchange(nullptr);
    if (stale != nullptr) {
      live->warm_audit->skipped_total.fetch_add(1);
      warm_audit_image_free(stale);
    }
  }
  uint64_t from = std::max(ctx.highest_seq, r->base);
  uint64_t last =
      replay_range(r, from, r->target, lanes_match ? lane_starts : nullptr, lanes_match ? lane_segments : nullptr);
  r->anon_replay = anon_sample(r);
  r->replay_ns = since(t0);

  // a. The deadline passed during the replay.
  if (ctx.deadline_reached != 0 || deadline_passed(live)) {
    // Logged when the live deadline still stands as passed. If the loop saw it but it has since
    // been lifted, the run defers without the line.
    if (deadline_passed(live)) log_deadline(r, "during the mirror replay");
    return 1;
  }
  uint64_t applied = std::max(ctx.highest_seq, r->base);
  // b. The identity budget bounded the range.
  if (ctx.budget_reached != 0) {
    uint64_t slots = pidx.slot_cap;
    // Not one frame fitted, so trying again at once would end the same way. The impossible flag
    // stays up until a later checkpoint succeeds, when finish clears it.
    if (applied <= r->base) {
      cc.impossible.store(1);
      ledger_log_message(LOG_LEVEL_ERROR, "storage", "checkpoint_impossible",
                         "[checkpoint] no progress possible past base_seq=%llu: the mirror already holds %llu resident "
                         "identities against a budget of %llu (%u%% of %u partitions x %u slots), so the next frame "
                         "does not fit. WAL reclaim stays at the base until the run tier covers more of them "
                         "(committed target %llu)\n",
                         (unsigned long long)r->base, (unsigned long long)ctx.budget_resident_seen,
                         (unsigned long long)ctx.identity_budget, unsigned(CHECKPOINT_IDENTITY_BUDGET_PCT),
                         pidx.partition_count, unsigned(slots), (unsigned long long)r->target);
      note_failure(r, "no progress possible past seq %llu: the mirror's %llu identities fill its budget of %llu",
                   (unsigned long long)r->base, (unsigned long long)ctx.budget_resident_seen,
                   (unsigned long long)ctx.identity_budget);
      return -1;
    }
    uint64_t committed = r->target;
    // Publishes what did fit. With base 100, a committed target of 500 and the budget reached
    // after 320, the target becomes 320 with the term of the last applied frame, and the next
    // checkpoint starts from there.
    r->target = applied;
    r->term = ctx.last_term;
    ctx.target_seq = applied;
    if (r->lanes == 1) {
      // The head read earlier belongs to the old target. Writing it with the lower seq would pair
      // a snapshot with the wrong point in the chain.
      ctx.head_known = uint8_t(wal_chain_head_at(live->wal, 0, applied, ctx.head) == 1);
      r->head_known = ctx.head_known;
    }
    cc.range_bounded_total.fetch_add(1);
    ledger_log_message(LOG_LEVEL_WARN, "storage", "checkpoint_range_bounded",
                       "[checkpoint] range bounded at seq %llu of committed %llu (base %llu): the mirror holds %llu "
                       "identities against a budget of %llu; the rest goes to the next checkpoint\n",
                       (unsigned long long)applied, (unsigned long long)committed, (unsigned long long)r->base,
                       (unsigned long long)ctx.budget_resident_seen, (unsigned long long)ctx.identity_budget);
  }
  // c. The replay stopped short.
  if (applied < r->target) {
    ledger_log_message(LOG_LEVEL_WARN, "storage", "checkpoint_mirror_replay_short",
                       "[checkpoint] mirror replay stopped before committed target target=%llu last=%llu "
                       "applied=%llu\n",
                       (unsigned long long)r->target, (unsigned long long)last, (unsigned long long)applied);
    note_failure(r, "the mirror replay stopped at seq %llu, short of the committed target %llu (frame %llu unread)",
                 (unsigned long long)applied, (unsigned long long)r->target, (unsigned long long)(applied + 1));
    return -1;
  }
  // d. A frame was corrupt or refused.
  if (ctx.corrupt_frames != 0 || ctx.failed_frames != 0) {
    // A partition without room for an identity will be just as full on a retry, so this is flagged
    // like the budget case with no progress.
    if (ctx.first_failure_insert_full != 0) cc.impossible.store(1);
    ledger_log_message(LOG_LEVEL_WARN, "storage", "checkpoint_mirror_replay_error",
                       "[checkpoint] mirror replay errors corrupt=%llu rejected=%llu first_reject=%s at seq=%llu "
                       "frame_type=%u mirror_live=%llu insert_full=%u worst_sprig_used=%u/%u; leaving existing "
                       "checkpoint intact\n",
                       (unsigned long long)ctx.corrupt_frames, (unsigned long long)ctx.failed_frames,
                       ctx.failed_frames != 0 ? ledger_status_str(uint32_t(ctx.first_failure_status)) : "none",
                       (unsigned long long)ctx.first_failure_seq, ctx.first_failure_frame_type,
                       (unsigned long long)ctx.first_failure_resident, unsigned(ctx.first_failure_insert_full != 0),
                       ctx.first_failure_sprig_used, ctx.first_failure_sprig_capacity);
    note_failure(r, "the mirror replay met %llu corrupt and %llu rejected frames (first rejected: %s at seq %llu)",
                 (unsigned long long)ctx.corrupt_frames, (unsigned long long)ctx.failed_frames,
                 ctx.failed_frames != 0 ? ledger_status_str(uint32_t(ctx.first_failure_status)) : "none",
                 (unsigned long long)ctx.first_failure_seq);
    return -1;
  }
  return 0;
}

// Steps 17 to 20: the live query side catches up, then the pair is written under the checkpoint mutex.
int publish(CkptRun* r, uint64_t* out_seq) {
  LedgerEngine* live = r->live;
  CheckpointCommittedState& cc = *live->ckpt_committed;
  uint64_t t0 = ledger_mono_ns();
  // Done before the checkpoint mutex is taken, so the catching up does not make others wait for
  // that mutex.
  snapshot_query_side_catch_up(live);
  if (deadline_passed(live)) {
    log_deadline(r, "before writing the snapshot and pidx");
    return 1;
  }
  uint64_t deadline = cc.deadline_ns.load();
  uint64_t pair = cc.last_pair_write_ns.load();
  uint64_t now = ledger_mono_ns();
  // Asks for twice the time of the last pair write, so that a write is not begun with too little
  // time left. If the last one took 3 s and 5 s remain, the run is abandoned. With no deadline or
  // no earlier timing, the test is skipped.
  if (deadline != 0 && pair != 0 && deadline < now + 2 * pair) {
    cc.deadline_abandoned_total.fetch_add(1);
    ledger_log_message(LOG_LEVEL_WARN, "storage", "checkpoint_deadline_passed",
                       "[checkpoint] abandoned before writing the snapshot and pidx: the last pair write took %llums "
                       "and only %llums of the deadline (the shutdown checkpoint budget) remain, less than twice that; "
                       "nothing was published and the previous checkpoint stands\n",
                       (unsigned long long)(pair / 1000000), (unsigned long long)((deadline - now) / 1000000));
    return 1;
  }
  int rc;
  {
    std::lock_guard<std::mutex> checkpoint(live->ckpt.checkpoint_mutex);
    // Holds the I/O budget for the length of the write and lets go on each way out of the block.
    // As it is declared after the lock guard, it is released before the mutex.
    struct PacingHold {
      PacingHold() { ledger_io_budget_hold_enter(); }
      ~PacingHold() { ledger_io_budget_hold_leave(); }
    } pacing;
    // Checked under the mutex, right before the write. A pair from a mirror older than an install
    // would put back state that the install has replaced, so the run defers and the mirror is
    // dropped.
    bool install_ran = live->write.install_generation.load() != r->generation;
    if (install_ran || checkpoint_settle_install_floor(live, r->target) != 0) {
      ledger_log_message(LOG_LEVEL_INFO, "storage", "checkpoint_deferred_install",
                         "[checkpoint] deferred: a snapshot install ran while this checkpoint was being built; its "
                         "mirror predates the install\n");
      return 1;
    }
    // A term of 0 means it could not be read when the target was picked. The term the mirror was
    // built at is used in its place.
    uint64_t term = r->term != 0 ? r->term : r->base_term;
    rc = checkpoint_write_mirror_artifacts(live, r->mirror, &r->ctx, r->target, term, out_seq);
    if (rc < 0) {
      note_failure(r, "writing the snapshot and pidx at seq %llu failed (see the checkpoint line before)",
                   (unsigned long long)r->target);
    }
    if (rc == 0) {
      r->term = term;
      // Copied while the mutex is still held, so that the positions belong to this pair and not to
      // one written by another checkpoint right after.
      for (uint32_t l = 0; l < 16; l++)
        r->written_lanes[l] = live->ckpt.snapshot_lane_seqs[l].load();
    }
  }
  ledger_io_prev_drop_flush();
  r->anon_artifacts = anon_sample(r);
  r->artifacts_ns = since(t0);
  return rc;
}

// Steps 21 to 23: what every path after the warm take does.
int finish(CkptRun* r, int rc) {
  LedgerEngine* live = r->live;
  CheckpointCommittedState& cc = *live->ckpt_committed;
  // An image is still here when the run ended before the content check could take it. It is
  // counted as skipped and freed, so it does not stay pending for a later run.
  WarmAuditImage* pending = live->warm_audit->image.exchange(nullptr);
  if (pending != nullptr) {
    live->warm_audit->skipped_total.fetch_add(1);
    warm_audit_image_free(pending);
  }
  if (rc == 0) {
    idem_census_ckpt_offer(live, r->mirror, r->target);
    cc.impossible.store(0);
    // What this checkpoint's files took of each filesystem grows the reserve kept for the next one.
    DiskGuard* guard = &live->write.admission.disk_guard;
    uint64_t disk_free_end[DISK_GUARD_MAX_FS] = {};
    ledger_disk_guard_sample(guard, disk_free_end);
    ledger_disk_guard_note_burst(guard, r->disk_free_start, disk_free_end);
  }
  uint64_t t0 = ledger_mono_ns();
  bool warm_on = live->config.checkpoint_warm_mirror != 0;
  bool disabled = live->warm_audit->warm_disabled.load() != 0;
  bool kept = false;
  // The mirror is kept after a published checkpoint, or when there was nothing new and it was not
  // touched by a replay. After a failure or another deferral its content may be partial or out of
  // date, so it is torn down.
  if (r->mirror != nullptr && warm_on && !disabled && (rc == 0 || (rc == 1 && r->keep_at_base))) {
    if (rc == 0) {
      checkpoint_warm_keep(live, r->mirror, r->path, r->target, r->term, r->target, r->generation, r->written_lanes,
                           r->reuse, r->cold_build_ns);
    } else {
      uint64_t lanes[16] = {};
      for (uint32_t l = 0; l < r->mirror_lanes.lane_count && l < 16; l++)
        lanes[l] = r->mirror_lanes.batch_seq[l];
      // A mirror without saved lane positions is taken to have one lane that stands at its base
      // seq.
      if (r->mirror_lanes.lane_count == 0) lanes[0] = r->base;
      checkpoint_warm_keep(live, r->mirror, r->path, r->base, r->base_term, r->published, r->generation, lanes,
                           r->reuse, r->cold_build_ns);
    }
    // Ownership has gone to the warm record, and clearing the pointer keeps the run from tearing
    // the mirror down.
    r->mirror = nullptr;
    kept = true;
    CheckpointMirror* rec = live->warm->slot.load();
    if (rec != nullptr) {
      rec->reader = r->reader;
      // Handed on with the record, so the close below must not act on the copy left in the run.
      r->reader.open = false;
      rec->acct_store_sig = r->acct_sig;
      // A record another checkpoint kept meanwhile may have a pool of its own: ours is then destroyed below.
      if (rec->pool == nullptr && rec->window == nullptr) {
        rec->pool = r->pool;
        rec->pool_threads = r->pool_threads;
        rec->window = r->window;
        r->pool = nullptr;
        r->window = nullptr;
      }
    }
  } else {
    drop_mirror(r);
    live->ckpt_gauges.warm_mirror_kept.store(0);
  }
  // Releases whatever was not handed on. It has to come after the block above, which gives the
  // reader, pool and window away and clears the run's own copies.
  checkpoint_lane_reader_close(&r->reader);
  mirror_par_pool_destroy(r->pool);
  mirror_par_window_destroy(r->window);
  r->pool = nullptr;
  r->window = nullptr;
  if (disabled && warm_on) {
    uint64_t now = ledger_mono_ns();
    uint64_t notice = live->warm_audit->notice_at_ns.load();
    // The first notice is written at once and later ones after the quiet time. The swap lets a
    // single thread write each of them.
    if ((notice == 0 || now - notice > WARM_DISABLED_QUIET_NS) &&
        live->warm_audit->notice_at_ns.compare_exchange_strong(notice, now)) {
      uint64_t at = live->warm_audit->disabled_at_ns.load();
      const char* reason = live->warm_audit->reason[0] != 0 ? live->warm_audit->reason : "a divergence";
      ledger_log_message(LOG_LEVEL_WARN, "storage", "checkpoint_warm_disabled",
                         "[checkpoint] the warm checkpoint mirror is OFF (%llu s): the content check at seq %llu "
                         "found %s. Every checkpoint builds its mirror cold (slower) until restart; checkpoints "
                         "published from the warm mirror before that check were replaced by cold ones since\n",
                         (unsigned long long)(now > at ? (now - at) / 1000000000ULL : 0),
                         (unsigned long long)live->warm_audit->disabled_seq.load(), reason);
    }
  }
  r->teardown_ns = since(t0);
  ledger_stall_note(STALL_MIRROR_TEARDOWN, r->teardown_ns);
  r->anon_end = anon_sample(r);
  (void)ledger_process_heap_free_bytes(&r->heap_end);
  uint64_t total = since(r->start_ns);
  ledger_log_message(LOG_LEVEL_WARN, "storage", "checkpoint_phase_ms",
                     "[checkpoint] total=%.0fms cfg=%.0f mirror_init=%.0f replay=%.0f artifacts+reclaim=%.0f "
                     "teardown=%.0f (target_seq=%llu)\n",
                     ms(total), ms(r->cfg_ns), ms(r->init_ns), ms(r->replay_ns), ms(r->artifacts_ns),
                     ms(r->teardown_ns), (unsigned long long)r->target);
  uint64_t growth = r->anon_peak > r->anon_start ? r->anon_peak - r->anon_start : 0;
  // Warns on growth above 1 GiB or of at least half the starting size: from 800 MiB, 400 MiB of
  // growth is enough. If the start could not be sampled it is 0, and the second test is left out.
  bool loud = growth > MEM_LINE_GROWTH_WARN || (r->anon_start != 0 && growth >= r->anon_start / 2);
  ledger_log_message(loud ? LOG_LEVEL_WARN : LOG_LEVEL_INFO, "storage", "checkpoint_mem_mib",
                     "[checkpoint] anon MiB: start=%llu mirror_init=%llu seed=%llu replay=%llu artifacts=%llu "
                     "end=%llu (%s mirror, %s; target_seq=%llu); audit_freed=%llu; malloc free MiB (resident unless "
                     "released): start=%llu seed=%llu audit_freed=%llu end=%llu\n",
                     (unsigned long long)(r->anon_start / MIB), (unsigned long long)(r->anon_init / MIB),
                     (unsigned long long)(r->anon_seed / MIB), (unsigned long long)(r->anon_replay / MIB),
                     (unsigned long long)(r->anon_artifacts / MIB), (unsigned long long)(r->anon_end / MIB),
                     r->warm ? "warm" : "cold", kept ? "kept for the next checkpoint" : "torn down",
                     (unsigned long long)r->target, (unsigned long long)(r->anon_after_take / MIB),
                     (unsigned long long)(r->heap_start / MIB), (unsigned long long)(r->heap_seed / MIB),
                     (unsigned long long)(r->heap_after_take / MIB), (unsigned long long)(r->heap_end / MIB));
  return rc;
}

// Runs one checkpoint from target to teardown: 0 published, 1 deferred, -1 failed. Returns before
// the warm take may leave directly. From there on each way out must go through finish, which
// releases the mirror, reader, pool and window and takes any pending audit image.
int checkpoint_committed_wal(CkptRun* r, uint64_t* out_seq) {
  LedgerEngine* live = r->live;
  bool rotate = r->rotate;
  if (live->wal == nullptr || live->wal_opened.load() == 0) {
    note_failure(r, "the engine's WAL is not open");
    return -1;
  }
  // While a cleared missing-identity flag waits for its removal, the live writer (which removes it) goes first.
  if (!rotate && live->latches.dedup_missing_cleared_through.load() != 0) {
    uint64_t S = 0, at = 0;
    if (ledger_write_state_snapshot(live, &S) == SNAPSHOT_WRITTEN &&
        pidx_store_peek_seq(engine_snapshot_dir(live), &at) == 0 && at == S) {
      if (out_seq != nullptr) *out_seq = S;
      return 0;
    }
  }
  r->lanes = wal_lanes(live);
  // The committed target; nothing committed defers.
  r->generation = live->write.install_generation.load();
  checkpoint_pick_target(live, &r->target, &r->term);
  if (r->target == 0) {
    log_stale_voters(live);
    return 1;
  }
  // The chain head at the target (one lane), dead holds reaped, and the shutdown deadline.
  if (r->lanes == 1) r->head_known = uint8_t(wal_chain_head_at(live->wal, 0, r->target, r->head) == 1);
  engine_reap_dead_pending_holds(live);
  if (deadline_passed(live)) {
    log_deadline(r, "before the mirror build");
    return 1;
  }
  // The census may take its anchor at this target.
  idem_census_ckpt_target(live, r->target);
  r->anon_start = anon_sample(r);
  (void)ledger_process_heap_free_bytes(&r->heap_start);
  ledger_disk_guard_sample(&live->write.admission.disk_guard, r->disk_free_start);
  r->start_ns = ledger_mono_ns();
  // The mirror: warm when one is kept and still good, else cold.
  CheckpointMirror* rec = checkpoint_warm_take(live, r->generation, 1);
  r->anon_after_take = anon_sample(r);
  (void)ledger_process_heap_free_bytes(&r->heap_after_take);
  int rc = rec != nullptr ? take_warm(r, rec) : build_cold(r);
  // A failed or deferred build still goes through finish, because the pool, the reader or an audit
  // image may have to be released.
  if (rc != 0) return finish(r, rc);
  // Nothing newer than the published pair defers, unless a rotation republishes it.
  if (r->target < r->published || (r->target == r->published && !rotate)) {
    // The census is offered the mirror just when it stands exactly at the target.
    if (r->base == r->target) idem_census_ckpt_offer(live, r->mirror, r->base);
    r->keep_at_base = true;
    return finish(r, 1);
  }
  if (r->target == r->published) {
    ledger_log_message(LOG_LEVEL_WARN, "snapshot", "checkpoint_generation_rotate",
                       "[checkpoint] republishing at unchanged seq %llu to rotate the retained fallback generation: "
                       "the WAL ring is refusing rollovers and the reclaim floor is pinned to the previous "
                       "generation\n",
                       (unsigned long long)r->target);
  } else {
    let_inflight_frames_settle(live, r->target);
    // Read before the refusal check so that the failure text can name the hole. The check itself
    // works from the live engine and decides on its own.
    uint64_t hole = live->applied.gap_open_seq.load();
    if (checkpoint_refuse_over_hole(live, r->target) != 0) {
      note_failure(r,
                   "seq %llu at or below the target %llu was never applied and its frame is still in the log (an "
                   "apply hole; refused so it stays repairable)",
                   (unsigned long long)hole, (unsigned long long)r->target);
      return finish(r, -1);
    }
  }
  // Replay to the target, then publish.
  rc = replay(r);
  if (rc != 0) return finish(r, rc);
  return finish(r, publish(r, out_seq));
}

// The outcome accounting both entries share.
int checkpoint_counted(LedgerEngine* engine, uint64_t* out_seq, bool rotate) {
  uint64_t start = ledger_mono_ns();
  if (out_seq != nullptr) *out_seq = 0;
  // Answers -1 before the counters are touched, since they live in the engine.
  if (engine == nullptr) return -1;
  uint64_t seq = 0;
  CkptRun run;
  run.live = engine;
  run.rotate = rotate;
  int rc = checkpoint_committed_wal(&run, &seq);
  if (out_seq != nullptr) *out_seq = seq;
  CheckpointCommittedState& cc = *engine->ckpt_committed;
  if (rc > 0) {
    cc.deferred_total.fetch_add(1);
  } else if (rc < 0) {
    cc.failures_total.fetch_add(1);
    // The text is written under the lock because checkpoint_last_failure_reason may copy it at the
    // same moment. A later success does not clear it.
    std::lock_guard<std::mutex> guard(cc.failure_lock);
    const char* why = run.reason[0] != 0 ? run.reason : "unknown (see the storage log before)";
    snprintf(cc.failure_reason, sizeof cc.failure_reason, "%s", why);
  } else {
    uint64_t d = since(start);
    uint64_t d_ms = d / 1000000;
    uint32_t bucket = 0;
    // Finds the first bound that is not below the duration, so a value equal to a bound falls in
    // that bound's bucket. A duration above them all ends with bucket equal to
    // CHECKPOINT_DURATION_BUCKETS, so the array needs one slot more than there are bounds.
    while (bucket < CHECKPOINT_DURATION_BUCKETS && d_ms > CHECKPOINT_DURATION_BOUNDS_MS[bucket])
      bucket++;
    cc.duration_buckets[bucket].fetch_add(1);
    uint64_t max = cc.max_duration_ns.load();
    // A failed swap loads the current maximum into max, and the loop ends as soon as another
    // thread has stored one at least as large.
    while (d > max && !cc.max_duration_ns.compare_exchange_weak(max, d)) {
    }
    cc.duration_ns_total.fetch_add(d);
    cc.last_duration_ns.store(d);
    cc.last_unix_ms.store(unix_ms());
    uint64_t prev = cc.last_seq.exchange(seq);
    // How far this checkpoint moved: from 1000 to 1250 stores 250. The first checkpoint since the
    // start, or one at an unchanged seq, stores 0.
    cc.seq_advance.store(prev != 0 && prev < seq ? seq - prev : 0);
    cc.written_total.fetch_add(1);
  }
  return rc;
}

}  // namespace

// Makes the mirror's config and directory, then opens an engine on them. On success the caller
// owns both the engine and the directory tree named in path. On failure *out stays null and -1 is
// returned.
int checkpoint_mirror_open(LedgerEngine* live, LedgerEngine** out, char* path, size_t path_size, uint64_t* cfg_ns) {
  *out = nullptr;
  uint64_t t0 = ledger_mono_ns();
  NodeConfig* c = new (std::nothrow) NodeConfig();
  int cfg_rc = c != nullptr ? checkpoint_mirror_config_from_live(live, c, path, path_size) : -1;
  if (cfg_ns != nullptr) *cfg_ns = since(t0);
  if (cfg_rc != 0) {
    // Saved at once, because later calls, logging among them, may change errno before it is
    // printed.
    int err = errno;
    ledger_log_message(LOG_LEVEL_ERROR, "storage", "checkpoint_mirror_dir_failed",
                       "[checkpoint] could not set up the mirror directory under %s/runtime (errno=%d %s; root=%s); "
                       "the checkpoint is abandoned and WAL reclaim waits for the next one\n",
                       live->config.data_dir, err, strerror(err), path[0] != 0 ? path : "(not named)");
    delete c;
    return -1;
  }
  LedgerEngine* mirror = new (std::nothrow) LedgerEngine();
  if (mirror == nullptr) {
    ledger_log_message(LOG_LEVEL_ERROR, "storage", "checkpoint_mirror_alloc_failed",
                       "[checkpoint] could not allocate the mirror engine (%zu bytes); the checkpoint is abandoned\n",
                       sizeof(LedgerEngine));
    (void)checkpoint_mirror_remove_tree(path);
    delete c;
    return -1;
  }
  char err[512] = {};
  int rc = checkpoint_mirror_engine_open(live, mirror, c, err, sizeof err);
  // The config is freed as soon as the open returns, whether it worked or not, so the mirror must
  // not keep a pointer into it.
  delete c;
  if (rc != 0) {
    ledger_log_message(LOG_LEVEL_ERROR, "storage", "checkpoint_mirror_init_failed",
                       "[checkpoint] mirror init failed: %s\n", err[0] != 0 ? err : "unknown error");
    delete mirror;
    (void)checkpoint_mirror_remove_tree(path);
    return -1;
  }
  // Set after the open has succeeded, so callers are handed an engine that is already marked as a
  // mirror.
  mirror->mirror = 1;
  *out = mirror;
  return 0;
}

int ledger_write_committed_wal_checkpoint(LedgerEngine* engine, uint64_t* out_seq) {
  uint64_t seq = 0;
  int rc = checkpoint_counted(engine, &seq, false);
  if (out_seq != nullptr) *out_seq = seq;
  // Runs after a published checkpoint, not after a deferred or failed one. The rotation entry
  // below does not run it.
  if (rc == 0) engine_orphan_pending_check(engine, "checkpoint");
  return rc;
}

// Republishes even when the committed target has not moved past the published seq, which shifts
// the retained fallback generation forward. The other rules still hold, so it can defer or fail
// like a normal checkpoint.
int ledger_rotate_committed_wal_generation(LedgerEngine* engine, uint64_t* out_seq) {
  return checkpoint_counted(engine, out_seq, true);
}

// Copies the reason of the latest failed checkpoint, cut to fit the buffer. It may be older than a
// checkpoint that has succeeded since. A null engine, or one with no failure recorded, gives
// "unknown", and a null or empty buffer is left alone.
void checkpoint_last_failure_reason(LedgerEngine* engine, char* out, size_t size) {
  if (out == nullptr || size == 0) return;
  out[0] = 0;
  if (engine != nullptr) {
    CheckpointCommittedState& cc = *engine->ckpt_committed;
    std::lock_guard<std::mutex> guard(cc.failure_lock);
    snprintf(out, size, "%s", cc.failure_reason);
  }
  if (out[0] == 0) snprintf(out, size, "unknown");
}
