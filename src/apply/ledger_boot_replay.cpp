// Boot recovery's replay stage (see ledger_boot_replay.h).
// Invariant: every frame the replay could not apply ends in a refusal, a replay-hole latch, or an applied
// watermark below it; the positions handed on never pass what the state backs.
#include "apply/ledger_boot_replay.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "apply/ledger_apply_gap.h"
#include "apply/ledger_apply_transfer.h"
#include "apply/ledger_boot_steps.h"
#include "apply/ledger_emit_cert.h"
#include "apply/ledger_query_emit_backfill.h"
#include "apply/ledger_replica_veto.h"
#include "cluster/ledger_cluster.h"
#include "engine/ledger_engine.h"
#include "engine/ledger_engine_start.h"
#include "engine/ledger_recovery_latch.h"
#include "foundation/ledger_log.h"
#include "query/ledger_index_manager.h"
#include "query/ledger_query_state.h"
#include "query/ledger_recovery_bits.h"
#include "query/ledger_txn_presence.h"
#include "store/acct_store.h"
#include "wal/wal.h"

namespace {

constexpr const char* COMPONENT = "recovery";
// Lower bound of the band that verdicts() checks a failed frame's ledger id against. It is
// unsigned, so plain comparisons work: 0xFFFFFFF0 is 4294967280, and an ordinary small ledger id
// lies far below it.
constexpr uint32_t RESERVED_LEDGER_LOW = 0xFFFFFFF0u;  // -16: the start of the reserved control-frame range
// Quoted in the log text when the segment table is full. Nothing in this stage compares
// max_segments with it.
constexpr uint32_t SEGMENT_CEILING = 16384;

// Declared apart from its definition because GCC does not take the attribute on a function
// definition. With it the compiler checks the arguments from the fourth on against the format in
// the third.
int refuse(char* err, size_t err_size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// Returns -1 in every case, so a step can refuse with a single return statement. A null or
// zero-sized err skips the formatting but not the refusal, and text longer than err_size is cut
// and still terminated by vsnprintf.
int refuse(char* err, size_t err_size, const char* fmt, ...) {
  if (err != nullptr && err_size > 0) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(err, err_size, fmt, ap);
    va_end(ap);
  }
  return -1;
}

// Callers set errno to 0 before the store call they may have to explain. A call that fails without
// setting errno then reads as an I/O error rather than as "Success" or as a leftover from some
// earlier call.
const char* errno_text() { return strerror(errno != 0 ? errno : EIO); }

double ms_since(uint64_t start_ns) { return double(ledger_mono_ns() - start_ns) / 1e6; }

// Everything one run of the stage carries between its steps.
struct Run {
  // The pointers up to cluster are borrowed from the caller and the engine; the struct owns none
  // of them. A null err is allowed, since refuse() checks it.
  LedgerEngine* engine;
  const BootReplayInput* in;
  BootReplayResult* out;
  char* err;
  size_t err_size;
  WalState* wal;
  ClusterState* cluster;
  // 0 when the engine has no WAL, which also makes one_lane false and rules out the
  // partition-index lane bases.
  uint32_t lanes;
  bool one_lane;
  uint32_t peers;
  uint32_t voters;
  uint64_t config_seq;
  bool solo;  // no configured peers and at most one voter
  bool snap;
  // Seq the loaded snapshot covers, or 0 when snap is false. Code may therefore take max() with it
  // without testing snap first.
  uint64_t S;
  // Commit record.
  bool commit_loaded;
  // Meaningful only while commit_loaded is true. recovered_seq() may raise the seq and term to the
  // snapshot's after the replay, so earlier steps see the values as read from the record and later
  // ones the corrected ones.
  uint64_t commit_seq, commit_term;
  uint64_t commit_lanes[CLUSTER_LANES];
  uint8_t commit_lanes_present;
  // Replay.
  RecoveryReplayContext ctx;
  ApplyHistoryBatch batch;
  // True while batch holds memory to free. Whoever frees the batch clears it, which is what keeps
  // replay() and recovery_replay_wal() from freeing it twice.
  bool batch_ready;
  bool have_lane_bases;
  uint64_t lane_bases[16];
  uint64_t committed_watermark;
  uint64_t qidx_seq;
  bool qidx_loaded;
  // T is the tail the WAL replay returned, 0 without a WAL. B is the highest of the
  // partition-index replay base, the snapshot seq and the usable lane bases; it is fixed before
  // the replay starts, and load_query_indexes() and replay() rely on that.
  uint64_t T, B;
  bool integrity_halt;
};

// Lowest retained seq over the lanes. A lane that reports 0 is left out, because 0 would otherwise
// win the minimum: lanes reporting 0, 40 and 25 give 25. A result of 0 means that no lane reported
// a frame, so callers must test for it before subtracting 1.
uint64_t oldest_retained(WalState* wal) {
  uint64_t o = 0;
  for (uint32_t l = 0; l < wal_lane_count(wal); l++) {
    uint64_t v = wal_oldest_retained_seq(wal, l);
    if (v != 0 && (o == 0 || v < o)) o = v;
  }
  return o;
}

// Trims each cold store to its checkpoint floor (the first seq its loaded hot index holds), so that hot and cold
// tiers never hold the same reference: runs at or above go, straddling runs are rewritten. A zero floor empties it.
bool trim_cold_to_checkpoint(LedgerEngine* engine, uint64_t seq) {
  QueryState& q = *engine->query;
  uint64_t floors[QUERY_COLD_STORE_COUNT];
  uint32_t dropped = 0;
  uint64_t rewritten_before = 0, rewritten_after = 0;
  bool ok = true;
  for (uint32_t k = 0; k < QUERY_COLD_STORE_COUNT; k++) {
    floors[k] = q.health.hot_start_seq[k].load();
    IndexColdStore* store = q.cold_stores[k];
    // The floor is read before this test, so the log lines below can print the floors even for
    // stores that do not exist.
    if (store == nullptr) continue;
    rewritten_before += ledger_cold_store_write_runs(store, COLD_WRITE_REWRITE);
    if (floors[k] == 0) {
      dropped += ledger_cold_store_run_count(store);
      ledger_cold_store_truncate(store);
      continue;
    }
    int straddles = 0;
    dropped += ledger_cold_store_prune_at_or_above(store, floors[k], &straddles);
    // A failure is remembered and the loop goes on, so the remaining stores are still trimmed. The
    // verdict comes after the loop.
    if (ledger_cold_store_retain_below(store, floors[k], 0) != 0) ok = false;
    rewritten_after += ledger_cold_store_write_runs(store, COLD_WRITE_REWRITE);
  }
  if (!ok) {
    ledger_log_message(LOG_LEVEL_WARN, "index-manager", "index_checkpoint_cold_rewrite_failed",
                       "[index-manager] could not trim the cold tier to the checkpoint floor (ah=%llu ts=%llu "
                       "ft=%llu); rebuilding query indexes from segments\n",
                       (unsigned long long)floors[0], (unsigned long long)floors[1], (unsigned long long)floors[2]);
    // One failed store rejects the checkpoint for all of them. load_query_indexes() then resets
    // qidx_loaded and qidx_seq, and query_catchup() takes its rebuild path instead of the tail
    // catch-up.
    return false;
  }
  ledger_log_message(LOG_LEVEL_INFO, "index-manager", "index_checkpoint_cold_disjoint",
                     "[index-manager] cold tier trimmed to the checkpoint floor (ah=%llu ts=%llu ft=%llu, %u run(s) "
                     "dropped, %u straddler(s) rewritten); using the query-index checkpoint at seq=%llu\n",
                     (unsigned long long)floors[0], (unsigned long long)floors[1], (unsigned long long)floors[2],
                     dropped, unsigned(rewritten_after - rewritten_before), (unsigned long long)seq);
  return true;
}

// Query-index checkpoint load, with the cold tier trimmed to it.
void load_query_indexes(Run& r) {
  // Leaves qidx_loaded and qidx_seq agreeing: either true with a non-zero seq, or false with 0.
  // Damaged cold runs, a failed load, a loaded seq of 0, a failed trim and an overlapping backfill
  // all end in the second state. It has to run after B is set, which it compares with the
  // checkpoint seq.
  LedgerEngine* engine = r.engine;
  bool cold = engine->query->cold_tier_on.load() != 0;
  uint32_t damaged = 0;
  // Damage is counted over every store present, whether or not the cold tier is on, and before the
  // load, so a single damaged run file means that the checkpoint is not even read.
  for (IndexColdStore* store : engine->query->cold_stores) {
    if (store != nullptr) damaged += ledger_cold_store_damaged(store);
  }
  r.qidx_loaded = false;
  r.qidx_seq = 0;
  if (damaged != 0) {
    ledger_log_message(LOG_LEVEL_WARN, "index-manager", "index_checkpoint_cold_damaged",
                       "[index-manager] %u damaged cold-tier run file(s) at open; rebuilding query indexes from "
                       "segments\n",
                       damaged);
  } else {
    uint64_t seq = 0;
    if (ledger_index_manager_load_query_indexes(engine, &seq) == 0 && seq != 0) {
      r.qidx_loaded = true;
      r.qidx_seq = seq;
      if (cold && !trim_cold_to_checkpoint(engine, seq)) {
        r.qidx_loaded = false;
        r.qidx_seq = 0;
      } else if (!cold && seq > r.B && seq == r.in->pidx_checkpoint_seq) {
        ledger_log_message(LOG_LEVEL_INFO, "index-manager", "index_checkpoint_ready",
                           "[index-manager] query checkpoint ready for tail replay seq=%llu\n",
                           (unsigned long long)seq);
      }
    }
  }
  uint64_t backfill = r.in->backfill_first_written_seq;
  // The checkpoint was taken without the records the backfill wrote, and a catch-up that starts
  // from the checkpoint would pass over those at or below it. With a checkpoint at 500, a backfill
  // from 480 drops it; a backfill from 501 keeps it, since those records lie in the tail still to
  // be indexed.
  if (r.qidx_loaded && backfill != 0 && backfill <= r.qidx_seq) {
    ledger_log_message(LOG_LEVEL_WARN, "index-manager", "index_checkpoint_dropped_backfill",
                       "[index-manager] the emitter-hole backfill wrote records from seq %llu, at or below the "
                       "query-index checkpoint (seq %llu); dropping the checkpoint so the rebuild indexes them\n",
                       (unsigned long long)backfill, (unsigned long long)r.qidx_seq);
    r.qidx_loaded = false;
    r.qidx_seq = 0;
  }
  // Publishes the final decision, so a checkpoint that was loaded and then dropped leaves 0 here
  // and not its old seq.
  engine->query->checkpoint_seq.store(r.qidx_seq);
  if (!r.qidx_loaded) engine->query->health.checkpoint_loaded.store(0);
}

void init_context(Run& r) {
  RecoveryReplayContext& c = r.ctx;
  // The context is reset as a whole first, so the fields not set below start from their defaults.
  // It keeps a pointer to the batch inside the same Run, which is why the Run must not be copied
  // or moved once this has run.
  c = RecoveryReplayContext{};
  c.engine = r.engine;
  c.first_seq = r.snap ? r.S + 1 : 0;
  c.last_term = r.snap ? r.in->snapshot_term : 0;
  c.batch = r.batch_ready ? &r.batch : nullptr;
  // The cap applies to a node with configured peers, whose log may hold frames no quorum
  // committed. With snapshot 100 and a commit record at 90 the cap is 100, because the snapshot's
  // state is already in; with a record at 130 it is 130. With neither snapshot nor record nothing
  // proves a bound and the cap stays off.
  if (r.peers != 0) {
    if (r.snap) {
      c.commit_cap = r.commit_loaded ? std::max(r.S, r.commit_seq) : r.S;
      c.cap_engaged = 1;
    } else if (r.commit_loaded) {
      c.commit_cap = r.commit_seq;
      c.cap_engaged = 1;
    }
  }
  uint32_t pl = r.in->pidx_lane_count;
  // The saved lane bases count only when they were taken with the lane count the WAL has now and
  // fit the array of 16. recovery_replay_wal() applies the same test when it computes B; the two
  // must stay alike, or B could lie below a base the replay starts from.
  r.have_lane_bases = pl >= 1 && pl <= 16 && pl == r.lanes;
  memset(r.lane_bases, 0, sizeof(r.lane_bases));
  if (r.have_lane_bases) memcpy(r.lane_bases, r.in->pidx_lane_seqs, sizeof(uint64_t) * pl);
}

// The hash chain's start for the replay.
void seed_chain(Run& r) {
  if (r.wal == nullptr) return;
  uint64_t start = r.in->pidx_replay_base;
  if (r.snap && r.one_lane) {
    // With a snapshot on a single lane the chain starts just before the oldest frame still there,
    // but not above the snapshot. With snapshot 100 and oldest frame 61, e is 60; with oldest
    // frame 151, or none at all, e is 100.
    uint64_t o = oldest_retained(r.wal);
    uint64_t e = o != 0 ? std::min(o - 1, r.S) : r.S;
    start = std::max(start, e);
    // Raises the lane's base as well, in the Run itself, since replay() later passes the same
    // array to the WAL. A base of 40 with e at 60 becomes 60, so seed and replay start agree. This
    // is why init_context() has to fill the bases before this step.
    if (r.have_lane_bases && r.lane_bases[0] < e) r.lane_bases[0] = e;
  }
  wal_chain_base_seed(r.wal, r.have_lane_bases ? r.lane_bases : nullptr, 16, start);
}

// Whether the replay may step over wasted global seqs, and the bound it may trust as committed.
void choose_mode(Run& r) {
  // Either sign of other nodes is enough. The config may list no peers while the persisted
  // membership still names several voters, and then the cautious path is taken and the mismatch
  // logged.
  bool clustered = r.peers != 0 || r.voters >= 2;
  if (r.peers == 0 && r.voters >= 2) {
    ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "recovery_membership_mismatch",
                       "[recovery] config says standalone (peer_count=0) but the persisted config carries %u voters "
                       "— using the CLUSTERED recovery path; the single-node wasted-gseq skip is not sound with peers "
                       "present\n",
                       r.voters);
  }
  bool skip = false;
  r.committed_watermark = 0;
  // The skip needs proof of what was committed, so without a commit record it stays off even on a
  // lone node.
  if (r.commit_loaded && !clustered) {
    skip = true;
    r.committed_watermark = r.commit_seq;
  }
  if (r.commit_loaded && r.lanes >= 2) {
    ledger_log_message(LOG_LEVEL_INFO, COMPONENT, "d1_recovery_mode",
                       "[recovery] multi-lane: peer_count=%u wasted-gseq-skip=%s (committed_watermark=%llu)\n", r.peers,
                       skip ? "yes" : "no", (unsigned long long)r.committed_watermark);
  }
  // The watermark and this floor exclude each other. With a record at 80, a lone node replays with
  // watermark 80 and floor 0, a clustered one with watermark 0 and floor 80; without a record both
  // are 0. replay() sets the floor back to 0 once the log has been read.
  if (r.wal != nullptr) wal_set_replay_commit_floor(r.wal, skip ? 0 : (r.commit_loaded ? r.commit_seq : 0));
}

// Ends the emitter's walk of tiered and metadata-less frames the replay opened (single lane).
int finish_tiered_walk(Run& r) {
  LedgerEngine* engine = r.engine;
  // Nothing to close when the replay did not begin a walk. Several lanes also leave here; a walk
  // still open then is ended by recovery_replay_wal().
  if (!r.one_lane || r.ctx.emit_replay_begun == 0) return 0;
  EmitReport report{};
  if (r.ctx.emit_replay != nullptr) {
    engine_query_emit_replay_end(r.ctx.emit_replay, &report);
    // Cleared at once, because recovery_replay_wal() ends any walk whose pointer is still set when
    // replay() returns.
    r.ctx.emit_replay = nullptr;
  } else {
    // The replay began a walk but has no handle to it, so nobody can say what was written. It
    // counts as failed and takes the incomplete path below.
    report.failed = 1;
  }
  uint64_t x = r.ctx.lowest_metaless_seq;
  // The walk can vouch for no more than the commit cap, so with 120 published and a cap of 100 the
  // reported range ends at 100.
  uint64_t end = engine->published_batch_seq.load();
  if (r.ctx.cap_engaged != 0 && end > r.ctx.commit_cap) end = r.ctx.commit_cap;
  // Comes before the incomplete case on purpose: a full table is cured by a larger setting and
  // another start, so no hole marker may be written for history the WAL still has.
  if (report.capacity_refused != 0) {
    uint32_t max_segments = engine->config.max_segments;
    ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "recovery_segment_table_full",
                       "[recovery] the %s must write the history of committed frames from seq %llu and the query "
                       "segment table is FULL (max_segments=%u). Refusing to start rather than record committed "
                       "history as lost: the WAL still holds every frame. Restart with a larger max_segments (ceiling "
                       "%u); history retention cannot run until the node starts\n",
                       "tiered tail backfill", (unsigned long long)report.first_capacity_seq, max_segments,
                       SEGMENT_CEILING);
    return refuse(r.err, r.err_size,
                  "the query segment table is full (max_segments=%u) and the %s must write committed history from "
                  "seq %llu; restart with a larger max_segments (nothing is lost, the WAL holds it)",
                  max_segments, "tiered tail backfill", (unsigned long long)report.first_capacity_seq);
  }
  bool incomplete = report.failed != 0;
  ledger_log_message(incomplete ? LOG_LEVEL_ERROR : LOG_LEVEL_INFO, COMPONENT, "emit_tiered_tail",
                     "[recovery] tiered frames replayed from seq %llu: %llu row(s) written, %llu already present, "
                     "over %llu transfer frame(s) through %llu%s\n",
                     (unsigned long long)x, (unsigned long long)report.records_written,
                     (unsigned long long)report.records_skipped, (unsigned long long)report.frames_visited,
                     (unsigned long long)end, incomplete ? "; INCOMPLETE" : "");
  if (incomplete) {
    // The walk did not finish, so emission is capped at x, the lowest seq it had to cover, and the
    // range is put on disk as a hole. max(x, end) keeps the range from running backwards when end
    // lies below x. If the marker cannot be written the boot refuses, since the gap would
    // otherwise be known to nobody after a restart.
    engine_emit_through_cap(engine, x);
    char text[512] = {};
    if (emit_hole_marker_append(engine, x, std::max(x, end), "the tiered walk during replay could not finish", text,
                                sizeof(text)) != 0) {
      return refuse(r.err, r.err_size, "%s", text[0] != 0 ? text : "the emitter hole could not be recorded");
    }
  }
  // Same rule as for the backfill in load_query_indexes(): rows written now at or below the
  // checkpoint are not in it. With the checkpoint at 500 and a first written row at 450 it is
  // dropped, and query_catchup() rebuilds instead.
  if (r.qidx_loaded && report.first_written_seq != 0 && report.first_written_seq <= r.qidx_seq) {
    r.qidx_loaded = false;
    r.qidx_seq = 0;
    engine->query->checkpoint_seq.store(0);
  }
  char path[1200];
  // The marker file may come from the append above or from an earlier boot, so the test is whether
  // it exists and not whether this walk failed.
  if (emit_hole_path(engine, path, sizeof(path)) == 0 && access(path, F_OK) == 0) {
    (void)engine_emit_hole_load(engine);
    engine->emit_cert->marker_present = 1;
  }
  return 0;
}

// The replay's presence fast path: the segments' highest seq as the presence ceiling, the bitmap of the seqs that
// hold records from the oldest retained frame on (above the snapshot), and a presence pass. Every check above
// the ceiling or on a clear bit is a frame whose records the segments cannot hold yet.
void presence_fast_path_begin(Run& r) {
  LedgerEngine* engine = r.engine;
  engine->txn_lookup->presence_ceiling.store(engine_segment_record_max_seq(engine));
  // A bitmap that is already there is kept. Otherwise it starts at 0, meaning everything, unless a
  // single opened lane gives a better start: oldest frame 61 with snapshot 100 gives 101, as the
  // replay's first seq is the one after the snapshot.
  if (engine->txn_lookup->recovery_bits.words == nullptr) {
    uint64_t from = 0;
    if (r.one_lane && engine->wal_opened.load() != 0) {
      from = oldest_retained(r.wal);
      if (r.snap) from = std::max(from, r.S + 1);
    }
    engine_build_recovery_seg_seq_bits_from(engine, from);
  }
  engine_presence_pass_begin(engine);
}

// Back to exact checks: the ceiling cleared, the bitmap and the pass freed. Safe to repeat.
void presence_fast_path_end(LedgerEngine* engine) {
  engine->txn_lookup->presence_ceiling.store(0);
  engine_free_recovery_seg_seq_bits(engine);
}

// Every way out of the replay stage ends the fast path, refusals included.
struct PresenceFastPath {
  LedgerEngine* engine;
  // Constructed in recovery_replay_wal() after the early refusals, so those have nothing to undo.
  // replay() ends the fast path itself once the log is read; the destructor then merely repeats
  // it, and does the real work when replay() refuses earlier.
  explicit PresenceFastPath(Run& r) : engine(r.engine) { presence_fast_path_begin(r); }
  ~PresenceFastPath() { presence_fast_path_end(engine); }
  // A copy would run the destructor a second time and could switch the fast path off while the
  // replay still relies on it.
  PresenceFastPath(const PresenceFastPath&) = delete;
  PresenceFastPath& operator=(const PresenceFastPath&) = delete;
};

// Replays the log over the loaded state and closes what the replay opened. 0 or -1.
int replay(Run& r) {
  LedgerEngine* engine = r.engine;
  // Stays up while frames are applied and must come down on each way out; the refusal below lowers
  // it before it returns.
  engine->replay_active.store(1);
  // The first seq above what the loaded state covers: with B at 100 the bound is 101.
  engine->rebuild.replay_bound.store(r.B + 1);
  // The history file is put in order before the first frame goes in: a leftover replay is aborted
  // and a torn tail is cut off, with B passed as the seq the state covers. recovered_seq()
  // completes this with the matching finish, after the commit checks have passed.
  if (engine->config.data_dir[0] != 0 && engine->acct_store != nullptr) {
    (void)acct_store_history_replay_abort(engine->acct_store);
    uint64_t cut = 0;
    errno = 0;
    if (acct_store_history_repair_torn_tail(engine->acct_store, r.B, &cut) != 0) {
      engine->replay_active.store(0);
      return refuse(r.err, r.err_size,
                    "%s/accounts.history.log ends in a torn append that could not be cut off (%s): fix the disk "
                    "error and restart",
                    engine_account_store_dir(engine), errno_text());
    }
  }
  r.T = 0;
  if (r.wal != nullptr) {
    // Each frame reaches recovery_apply_frame with the context, which comes back holding the
    // counters, the first failing seqs and the last term that the later steps read. Null lane
    // bases leave the partition-index replay base as the start.
    r.T = wal_replay_from_lanes(r.wal, r.have_lane_bases ? r.lane_bases : nullptr, nullptr, r.in->pidx_replay_base, 0,
                                r.committed_watermark, nullptr, recovery_apply_frame, &r.ctx);
    wal_set_replay_commit_floor(r.wal, 0);
  }
  engine->replay_active.store(0);
  ReplicaApplyCounters& rc = *engine->replica_apply;
  if (rc.missing_identity.load() != 0) {
    // The flag can be set while both counters are 0, so at least 1 is reported to the latch.
    uint64_t missing = rc.replay_terminals_missing.load() + rc.replay_rejections_missing.load();
    (void)engine_dedup_rebuild_missing_latch(engine, missing != 0 ? missing : 1, r.T, "WAL replay");
    rc.missing_identity.store(0);  // latched: the boot's own retry would only repeat it
  }
  if (r.one_lane) {
    uint64_t base = r.in->pidx_replay_base;
    // Bounds of the range whose identities may need rebuilding. With base 40 and snapshot 100, a
    // snapshot version above 4 gives 100 and 101, while version 4 or lower gives 40 and 101.
    // Bounds that differ by exactly 1 mean that there is nothing in between, which is what
    // query_catchup() tests before it defers its work.
    r.out->dedup_rebuild_low = (base < r.S && r.in->snapshot_version > 4) ? r.S : base;
    r.out->dedup_rebuild_high = std::max(r.S, base) + 1;
  }
  // A report only; the boot continues. With tail 120 and commit record 100 it speaks of 20
  // entries. Whether they were applied depends on the cap that init_context() chose.
  if (r.peers != 0 && r.commit_loaded && r.commit_seq < r.T) {
    uint64_t n = r.T - r.commit_seq;
    ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "replay_above_committed",
                       "[recovery] WAL tail %llu is above committed %llu — %llu uncommitted entr%s present in the log. "
                       "cap=%s. When the cap is OFF these are applied and a later truncation cannot undo them (no "
                       "engine-state rollback exists), leaving this node ahead of the majority. See P24.\n",
                       (unsigned long long)r.T, (unsigned long long)r.commit_seq, (unsigned long long)n,
                       n == 1 ? "y" : "ies", r.ctx.cap_engaged != 0 ? "ENGAGED (not applied)" : "OFF (applied)");
  }
  // The fast path describes the segments as they were before the replay. The flush and the tiered
  // walk below run after the replay has added to them, so they need the exact checks.
  presence_fast_path_end(engine);
  if (r.batch_ready) {
    (void)apply_history_batch_flush(engine, &r.batch);
    apply_history_batch_free(&r.batch);
    r.batch_ready = false;
  }
  return finish_tiered_walk(r);
}

// A fault the log latched while replaying halts the node; the boot goes on so it starts halted.
void integrity_check(Run& r, bool wal_faulted_before) {
  // Reports only a fault that appeared during this replay. One that was latched before is not this
  // stage's finding, and an engine that is already halted keeps its first message.
  uint32_t status = 0;
  char reason[400];
  if (r.wal == nullptr || wal_faulted_before || wal_health_fault(r.wal, &status, reason, sizeof(reason)) == 0) return;
  if (engine_halted(r.engine) != 0) return;
  static const char* const FORMAT =
      "WAL replay failed closed on an integrity fault (status=%d): %.*s. The log past that point cannot be trusted -- "
      "halting reads+writes; re-seed this node from a healthy peer, or restore it from backup";
  // The halt text lives in a fixed buffer: the location (the WAL logged it whole) gives way so the remedy fits.
  const char* where = reason[0] != 0 ? reason : "location not recorded";
  // Measures the halt text with an empty location: precision 0 prints none of the string, and a
  // null buffer makes snprintf return the length alone. If the buffer held 400 bytes and the fixed
  // text took 350, 49 characters of location would fit beside the terminator. The clamp to 0
  // matters because a negative precision would count as none and print the whole location.
  int fixed = snprintf(nullptr, 0, FORMAT, int(status), 0, "");
  int room = std::max(0, int(ENGINE_HALT_MESSAGE_SIZE) - 1 - fixed);
  engine_halt_fmt(r.engine, "recovery", "recovery_integrity_fail_closed", FORMAT, int(status), room, where);
  // Tells verdicts() that this halt is wanted, so it does not turn it into a refusal to start.
  r.integrity_halt = true;
}

// R and the commit record's checks. 0 or -1.
int recovered_seq(Run& r, uint64_t* R, uint64_t* R_term) {
  // Picks the seq that is proven committed. With a commit record it is the record's seq; without
  // one, a node with no peers trusts its whole log, a node with peers falls back to its snapshot,
  // and with no snapshot either it refuses if the log holds frames. The account history is then
  // completed, so R must not be used when this fails.
  LedgerEngine* engine = r.engine;
  *R = r.snap ? r.S : 0;
  *R_term = r.snap ? r.in->snapshot_term : 0;
  if (r.commit_loaded && r.snap && r.commit_seq < r.S) {
    ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "recovery_warning",
                       "[recovery] commit meta seq=%llu lags snapshot seq=%llu; advancing committed_seq to "
                       "snapshot_seq (likely commit_meta batch flush in flight at shutdown)\n",
                       (unsigned long long)r.commit_seq, (unsigned long long)r.S);
    // The snapshot's state is already loaded, so a record behind it cannot pull the position back.
    // The replay is over by now and is not affected; init_context() had taken the same maximum for
    // its cap.
    r.commit_seq = r.S;
    r.commit_term = r.in->snapshot_term;
  }
  if (r.commit_loaded) {
    uint64_t m = r.commit_seq;
    // The record claims more than this node can show. With snapshot 100 and tail 120, a record at
    // 130 means that ten committed frames are gone, and any position handed on would be false.
    if (m > std::max(r.S, r.T)) {
      ledger_log_message(LOG_LEVEL_INFO, COMPONENT, "recovery_warning",
                         "[recovery] ERROR: commit meta seq=%llu exceeds local WAL tail=%llu\n", (unsigned long long)m,
                         (unsigned long long)r.T);
      return refuse(r.err, r.err_size, "commit meta seq %llu exceeds local WAL tail %llu", (unsigned long long)m,
                    (unsigned long long)r.T);
    }
    if (m < r.T) {
      // The one voter left is this node, so its frames above the record count as acknowledged, yet
      // the listed peers make the cap apply. Starting would throw them away: record 100 and tail
      // 120 lose 20 frames. config_seq 0 is left out, so a node without a persisted config change
      // does not end here.
      if (r.voters == 1 && r.config_seq != 0 && r.peers != 0) {
        uint64_t lost = r.T - m;
        ledger_log_message(
            LOG_LEVEL_ERROR, COMPONENT, "recovery_membership_mismatch",
            "[recovery] ERROR: refusing to start. The persisted config names ONE voter (this node) at config_seq=%llu "
            "but the node config still lists %u peer(s), so recovery would take the clustered path and cap replay at "
            "commit meta seq=%llu while the durable WAL tail is %llu. With a single voter those %llu frame(s) were "
            "already acked locally and NO peer can ever re-ship them: capping here discards them and reuses their "
            "sequences. Restart this node with its static peers REMOVED (peer_count=0) to keep them, or restore the "
            "real peer list if this node is not meant to be alone (runbooks.md 1c)\n",
            (unsigned long long)r.config_seq, r.peers, (unsigned long long)m, (unsigned long long)r.T,
            (unsigned long long)lost);
        return refuse(r.err, r.err_size,
                      "persisted config has 1 voter but peer_count=%u; replay cap at commit meta %llu would discard "
                      "%llu acked frame(s) up to WAL tail %llu (restart with peer_count=0)",
                      r.peers, (unsigned long long)m, (unsigned long long)lost, (unsigned long long)r.T);
      }
      ledger_log_message(LOG_LEVEL_INFO, COMPONENT, "replay",
                         "[recovery] commit meta limits replay to seq=%llu term=%llu (wal tail=%llu retained for "
                         "catch-up)\n",
                         (unsigned long long)m, (unsigned long long)r.commit_term, (unsigned long long)r.T);
    }
    *R = m;
    *R_term = (r.snap && m == r.S) ? r.in->snapshot_term : r.commit_term;
  } else if (r.peers == 0 || r.T == 0) {
    // Either there are no peers who could disagree or the log gave nothing. The tail wins only
    // when it is above the snapshot, so an empty or older log keeps the snapshot's seq and term.
    if (r.T > *R) {
      *R = r.T;
      *R_term = r.ctx.last_term;
    }
  } else if (!r.snap) {
    ledger_log_message(
        LOG_LEVEL_ERROR, COMPONENT, "recovery_commit_meta_missing",
        "[recovery] ERROR: refusing to start. This node has %u static peer(s) and WAL through seq=%llu, but no "
        "snapshot and no cluster_commit.meta, so nothing proves which of those frames committed: replaying them could "
        "apply transfers and history purges no quorum acked. Remedy: re-seed this node from a healthy peer (wipe its "
        "data directory and let it join / install a snapshot), or restore it from a backup\n",
        r.peers, (unsigned long long)r.T);
    return refuse(r.err, r.err_size,
                  "cluster commit meta missing for seq %llu on a node with peers and no snapshot: re-seed this node "
                  "from a healthy peer (wipe its data directory and rejoin) or restore it from a backup; see "
                  "docs/operations/upgrade-policy.md",
                  (unsigned long long)r.T);
  } else {
    ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "recovery_warning",
                       "[recovery] WARNING: cluster commit meta missing; recovering to snapshot seq=%llu and "
                       "retaining WAL tail=%llu\n",
                       (unsigned long long)r.S, (unsigned long long)r.T);
    *R = r.S;
  }
  // No record, no snapshot and an empty log: there is nothing a fresh commit record could
  // contradict. In any other state the missing record is left missing.
  if (!r.commit_loaded && !r.snap && r.T == 0 && recovery_init_commit_meta(engine, r.err, r.err_size) != 0) return -1;
  if (engine->config.data_dir[0] != 0 && engine->acct_store != nullptr) {
    const char* dir = engine_account_store_dir(engine);
    errno = 0;
    if (acct_store_history_replay_finish(engine->acct_store) != 0) {
      // Taken before the log call, which may change errno itself.
      const char* why = errno_text();
      ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "history_replay_finish_failed",
                         "[recovery] ERROR: refusing to start. The account history of the replayed metadata frames "
                         "could not be written to %s/accounts.history.log (%s); nothing of it was written, and the "
                         "next start replays them again. Remedy: fix the disk error and restart\n",
                         dir, why);
      return refuse(r.err, r.err_size,
                    "the account history of the replayed metadata frames could not be written (%s): fix the disk "
                    "error and restart",
                    why);
    }
    // Asked after the finish, because the replay may have written again what the boot cut off. The
    // two states below mean that it did not, and a restart would not bring the record back, hence
    // the advice to re-seed.
    int cut = acct_store_history_cut_state(engine->acct_store);
    if (cut == HISTORY_CUT_LOST) {
      ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "history_record_lost_boot",
                         "[recovery] ERROR: refusing to start. %s/accounts.history.log is missing an account UPDATE's "
                         "record its meta record proves was written (history_record_lost says which). Remedy: re-seed "
                         "this node from a peer\n",
                         dir);
      return refuse(r.err, r.err_size,
                    "%s/accounts.history.log lost an acknowledged UPDATE record (history_record_lost): re-seed this "
                    "node from a peer",
                    dir);
    }
    if (cut == HISTORY_CUT_REFUSED) {
      ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "history_torn_cut_refused_boot",
                         "[recovery] ERROR: refusing to start. %s/accounts.history.log ended in damage the boot cut "
                         "off, and the replay could not write it again exactly (history_torn_cut_refused says why; the "
                         "bytes are back in the log). Remedy: re-seed this node from a peer\n",
                         dir);
      return refuse(r.err, r.err_size,
                    "%s/accounts.history.log ends in damage its frame cannot write again exactly "
                    "(history_torn_cut_refused): re-seed this node from a peer",
                    dir);
    }
  }
  ledger_log_message(LOG_LEVEL_INFO, COMPONENT, "replay_complete",
                     "[recovery] replay complete — seq=%llu frames=%llu errors_rejected=%llu errors_corrupt=%llu\n",
                     (unsigned long long)*R, (unsigned long long)r.ctx.applied, (unsigned long long)r.ctx.rejected,
                     (unsigned long long)r.ctx.undecodable);
  return 0;
}

// Statuses that a node with other voters may turn into a replay-hole latch. Anything else points
// to a local cause, such as a lack of resources, and verdicts() refuses so that a later start can
// try again.
bool latchable_status(uint32_t s) {
  return s == ERR_LIMIT || s == ERR_NOT_FOUND || s == ERR_WRONG_PHASE || s == ERR_INVARIANT_VIOLATED ||
         s == ERR_CORRUPTION;
}

// The verdicts on what the replay left, in order. 0 or -1.
int verdicts(Run& r, uint64_t R, bool halted_before) {
  LedgerEngine* engine = r.engine;
  const RecoveryReplayContext& c = r.ctx;
  // Checked first, as a larger setting and a restart cure it. Further down, the same frame could
  // be reported as lost or latched as a hole.
  if (c.first_capacity_seq != 0) {
    return refuse(r.err, r.err_size,
                  "WAL replay could not apply frame seq=%llu: a slot it needs could not be reserved (partition slab "
                  "at its cap, idem_slab_max_slots=%u, 0 = derived from max_transfers). Raise idem_slab_max_slots (or "
                  "max_transfers) and restart. Refusing to start rather than skip a committed frame",
                  (unsigned long long)c.first_capacity_seq, unsigned(engine->config.idem_slab_max_slots));
  }
  if (r.wal != nullptr && r.one_lane) {
    uint64_t base = std::max(r.B, r.S);
    uint64_t lo = 0, hi = 0;
    if (wal_boot_hole_above(r.wal, 0, base, &lo, &hi) != 0) {
      // Only the part of the hole above the base matters, since the loaded state covers the rest.
      // With base 100, a hole at 90..110 is reported as 101..110.
      if (lo <= base) lo = base + 1;
      if (r.solo) {
        ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "replay_wal_hole_refused",
                           "[recovery] refusing to start: WAL seqs %llu..%llu are in no segment and above the recovery "
                           "base %llu (snapshot %llu), so committed frames are lost and replay applied the frames after "
                           "them on top of the gap. Restore the missing segment from the WAL archive, restore the node "
                           "from a backup, or re-seed it from a healthy peer (runbooks.md 16b)\n",
                           (unsigned long long)lo, (unsigned long long)hi, (unsigned long long)base,
                           (unsigned long long)r.S);
        return refuse(r.err, r.err_size,
                      "WAL hole: seqs %llu..%llu are in no WAL segment and above the recovery base %llu, so committed "
                      "frames are missing. Refusing to start: restore the missing segment from the WAL archive, "
                      "restore the node from a backup, or re-seed it from a healthy peer (runbooks.md 16b)",
                      (unsigned long long)lo, (unsigned long long)hi, (unsigned long long)base);
      }
      // With other voters a hole matters here once it reaches into the committed range. With R at
      // 120 a hole from 101 latches; with R at 100 it lies wholly above what is known to be
      // committed and is left alone.
      if (R >= lo) {
        ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "replay_wal_hole_latched",
                           "[recovery] WAL seqs %llu..%llu are in no segment and above the recovery base %llu, within "
                           "the committed bound %llu: latching (replay_hole_latched follows)\n",
                           (unsigned long long)lo, (unsigned long long)hi, (unsigned long long)base,
                           (unsigned long long)R);
        (void)engine_replay_hole_latch(engine, lo, ERR_CORRUPTION);
      }
    }
  }
  // Refuses on a halt that the replay itself caused. An engine halted before the replay, or by
  // integrity_check(), goes on and starts halted.
  if (!halted_before && !r.integrity_halt && engine_halted(engine) != 0) {
    const char* why = engine->halt_message[0] != 0 ? engine->halt_message : "see the halt event above";
    if (c.first_unapplied_seq != 0) {
      return refuse(r.err, r.err_size,
                    "the engine halted during WAL replay (%s; first unapplied frame seq=%llu). Refusing to start; fix "
                    "the cause and restart -- replay runs again",
                    why, (unsigned long long)c.first_unapplied_seq);
    }
    return refuse(r.err, r.err_size,
                  "the engine halted during WAL replay with every frame applied: %s. Refusing to start; fix the cause "
                  "and restart -- replay runs again",
                  why);
  }
  if (c.first_unapplied_seq != 0) {
    uint64_t f = c.first_unapplied_seq;
    // One 64-bit value carries both: the low half is the status, the high half the ledger id.
    // 0xFFFFFFFC00000007 splits into ledger 0xFFFFFFFC and status 7.
    uint32_t s = uint32_t(c.first_unapplied_ledger_status & 0xFFFFFFFFu);
    uint32_t ledger = uint32_t(c.first_unapplied_ledger_status >> 32);
    const char* name = ledger_status_str(s);
    // A lone node has nobody to repair the frame from, so each status ends in a refusal here; the
    // first text merely explains one cause more exactly.
    if (r.solo) {
      bool reserved = ledger >= RESERVED_LEDGER_LOW && ledger <= 0xFFFFFFFAu;      // -16..-6
      bool odd_barrier = ledger == 0xFFFFFFFCu && c.first_unapplied_len != 8;  // -4 not shaped as a barrier
      if (s == ERR_CORRUPTION && (reserved || odd_barrier)) {
        return refuse(r.err, r.err_size,
                      "WAL replay did not apply committed transfer frame seq=%llu (%s): its ledger_id 0x%08X is in "
                      "the reserved control-frame range [0x%08X, 0xFFFFFFFF] but the frame is no control frame this "
                      "binary writes (an unassigned id, or an 0xFFFFFFFC frame not shaped like a commit barrier). A "
                      "binary older than the reserved-ledger admission fix accepted a client write on that ledger id; "
                      "it is not decoded as a transfer, since an unassigned id may be a newer binary's control frame. "
                      "Refusing to start: restore this node from a backup or a snapshot taken AFTER seq=%llu (a "
                      "snapshot covering the frame is not replayed), or re-seed it from a healthy peer whose snapshot "
                      "covers it",
                      (unsigned long long)f, name, ledger, RESERVED_LEDGER_LOW, (unsigned long long)f);
      }
      return refuse(r.err, r.err_size,
                    "WAL replay did not apply committed transfer frame seq=%llu (%s); later frames applied on top of "
                    "it and nothing re-applies a frame below the cursor. Refusing to start: restore this node from a "
                    "backup or re-seed it from a snapshot",
                    (unsigned long long)f, name);
    }
    if (!latchable_status(s)) {
      return refuse(r.err, r.err_size,
                    "WAL replay did not apply transfer frame seq=%llu (%s), a status that is not an invariant break of "
                    "the log; refusing to start rather than latch on it -- fix the cause and restart",
                    (unsigned long long)f, name);
    }
    // An engaged cap means there is a committed bound, so the frame is treated as a hole in
    // committed history and latched. Without one the boot goes on, and positions() keeps the
    // applied watermark below the first failed seq.
    if (c.cap_engaged != 0) {
      (void)engine_replay_hole_latch(engine, f, int(s));
    } else {
      ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "replay_uncommitted_frame_unapplied",
                         "[recovery] transfer frame seq=%llu (%s) was not applied during replay, and this node cannot "
                         "tell whether it is committed (no commit record, no snapshot); the watermark stops below it "
                         "and the leader's log decides\n",
                         (unsigned long long)f, name);
    }
  }
  // Logged, not refused: the cases that must stop the boot have returned above. The consequence is
  // drawn in positions(), which reads first_fail_seq.
  if (c.rejected + c.undecodable != 0) {
    ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "replay_frames_skipped",
                       "[recovery] %llu frame(s) NOT applied during replay, the first at seq=%llu (see "
                       "replay_frame_rejected); the applied watermark stops below it. Nothing re-applies a frame below "
                       "the cursor -- not the leader, not the gap closer -- so only a snapshot install (re-seed) "
                       "restores what it carried\n",
                       (unsigned long long)(c.rejected + c.undecodable), (unsigned long long)c.first_fail_seq);
    if (c.undecodable != 0) {
      ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "recovery_warning",
                         "[recovery] WARNING: %llu frames failed to decode (WAL corruption) — investigate data dir "
                         "before proceeding\n",
                         (unsigned long long)c.undecodable);
    }
  }
  return 0;
}

// The positions handed to the cluster state and the engine. 0 or -1.
int positions(Run& r, uint64_t R, uint64_t R_term) {
  LedgerEngine* engine = r.engine;
  const RecoveryReplayContext& c = r.ctx;
  // K is how far the log can count as the commit bound, R what is proven. With R 80 and tail 95
  // and no cap, K is 95 with the term of the last replayed frame. With a cap of 80, K falls back
  // to 80 with R's term, so the uncommitted tail is not claimed.
  uint64_t K = std::max(r.T, R);
  uint64_t K_term = (c.last_term == 0 || r.T <= R) ? R_term : c.last_term;
  if (c.cap_engaged != 0 && c.commit_cap < K) {
    K = c.commit_cap;
    K_term = R_term;
  }
  r.out->commit_bound = K;
  r.out->commit_term = K_term;
  cluster_recover_positions(r.cluster, R, R_term, K, K_term, R, R_term);
  // Compares what was once synced with what is left. With tip 95 and a synced record of 98, frames
  // 96..98 are gone although this node may have acknowledged them.
  if (engine->config.replica_count != 0 && r.wal != nullptr) {
    uint64_t synced = wal_synced_through(r.wal, 0);
    uint64_t tip = std::max(r.T, K);
    if (tip < synced) {
      // No other voter can supply the frames, so the node halts. It does not return -1: the
      // positions below are still set, and the node comes up halted.
      if (r.voters == 1 && r.config_seq != 0) {
        engine_halt_fmt(engine, "recovery", "synced_frames_lost_sole_voter",
                        "this node is the only voter (config_seq=%llu) and its WAL lost frames it had synced (seq "
                        "%llu..%llu); no leader can refill them. Halting reads+writes: re-seed from backup or add "
                        "voters from a healthy copy",
                        (unsigned long long)r.config_seq, (unsigned long long)(tip + 1), (unsigned long long)synced);
      } else {
        // Another voter may still have the frames. The old synced mark is kept in both the cluster
        // state and the WAL, so the shorter log does not quietly become the new truth.
        cluster_recover_synced_lost(r.cluster, synced);
        wal_synced_record_hold(r.wal, 0, synced);
        ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "synced_frames_lost",
                           "[recovery] WAL tip %llu is below the synced-through record %llu: frames this node synced "
                           "(and may have acknowledged) were lost to damage. Not voting or campaigning until a leader "
                           "refills them.\n",
                           (unsigned long long)tip, (unsigned long long)synced);
      }
    }
  }
  for (uint32_t l = 0; l < 16; l++) {
    uint64_t seq = c.lane_highest_batch_seq[l];
    // A single lane carries the global order, so its position is lifted to K even if no frame was
    // replayed. With several lanes each keeps the highest seq seen on it, and a lane with none is
    // skipped.
    if (r.one_lane && l == 0) seq = std::max(seq, K);
    if (seq == 0) continue;
    cluster_recover_lane_position(r.cluster, l, seq, l == 0 ? K_term : c.last_term);
    if (l < APPLY_DRAIN_MAX_LANES) {
      std::atomic<uint64_t>& cursor = engine->apply_driver.cursors[l];
      // The cursor only moves forward, so a value already past seq stays. The bound above protects
      // the cursors array, which may be shorter than 16.
      if (cursor.load() < seq) cursor.store(seq);
    }
  }
  // Null is passed unless the commit record carried figures per lane; the array's content means
  // nothing then.
  bool lanes_seed = r.commit_loaded && r.commit_lanes_present != 0;
  (void)cluster_recover_seed_leader_committed_per_lane(r.cluster, lanes_seed ? r.commit_lanes : nullptr,
                                                       lanes_seed ? 1 : 0);
  // A is the cursor, the highest seq the replay reached or the commit bound if that is higher. It
  // says where numbering continues, not that every frame below it was applied.
  uint64_t A = std::max(K, c.highest_seq);
  engine_publish_batch_seq(engine, A);
  uint64_t u = c.first_fail_seq;
  // Cursor and watermark part here. With A at 120 and the first failed seq at 97, the watermark
  // becomes 96 while the next batch is still 121, so readers of the watermark are not promised
  // frame 97. Emission is capped at 97 as well. A failed seq above A is ignored, being outside the
  // range claimed.
  if (u != 0 && u <= A) {
    engine_emit_through_cap(engine, u);
    engine_applied_watermark_seed(engine, u - 1);
    engine->never_applied_seq.store(u);
    ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "watermark_seed_below_reject",
                       "[recovery] seeding the applied watermark at %llu, not the cursor %llu: seq %llu was NOT "
                       "applied during replay. The node advertises the position its state actually backs. Nothing "
                       "re-applies the frames below the cursor; a snapshot install is what restores them\n",
                       (unsigned long long)(u - 1), (unsigned long long)A, (unsigned long long)u);
    r.out->unapplied_seq = u;
  } else {
    engine_applied_watermark_seed(engine, A);
    engine->never_applied_seq.store(0);
  }
  engine_applied_ooo_overflow_clear(engine);
  // Set in both cases from A and not from the watermark, since seqs up to A are used up and must
  // not be given out again.
  engine->next_global_batch_seq.store(A + 1);
  engine->apply_driver.next_expected.store(A + 1);
  r.out->applied_seq = A;
  // The log ends below the cursor, as when a snapshot at 100 was loaded over an empty log. It is
  // reset so that it continues after A; without that, the next append at 101 would not join on to
  // its end. A log that already reaches A short-circuits past the reset.
  if (r.wal != nullptr && r.one_lane && std::max(r.T, wal_lane_last_written_seq(r.wal, 0)) < A &&
      wal_reset_to_snapshot(r.wal, A) != 0) {
    return refuse(r.err, r.err_size, "wal_reset_to_snapshot(lane0 -> %llu) failed during recovery",
                  (unsigned long long)A);
  }
  return 0;
}

void query_catchup(Run& r, uint64_t R) {
  // Brings the query indexes up to the recovered position, or arranges for it. It returns nothing:
  // a failure here closes derived reads or latches, but does not stop the boot.
  LedgerEngine* engine = r.engine;
  // Neither a committed position nor a snapshot, so there is nothing to index.
  if (R == 0 && !r.snap) return;
  // The indexes have to cover what was applied, which can exceed what is proven committed: with R
  // 80 and 95 applied, Q is 95.
  uint64_t Q = std::max(R, r.out->applied_seq);
  bool background = engine->config.query_index_rebuild_background != 0;
  int rc = 0;
  bool inline_run = false;
  if (r.qidx_loaded) {
    // Work is deferred only if no identities remain to be rebuilt between the two bounds that
    // replay() set. Otherwise, or with background work switched off, the catch-up runs here and
    // the boot waits for it.
    bool adjacent = r.one_lane && r.out->dedup_rebuild_low + 1 == r.out->dedup_rebuild_high;
    if (adjacent && background && r.qidx_seq < Q) {
      ledger_index_manager_schedule_tail_catchup(engine, Q);
      r.out->qidx_catchup_deferred = 1;
      ledger_log_message(LOG_LEVEL_WARN, "index-manager", "query_index_catchup_deferred",
                         "[index-manager] query-index checkpoint loaded at seq=%llu; the catch-up through seq=%llu is "
                         "DEFERRED to the background repair thread. Transfers and balances are served immediately; "
                         "derived reads use the segment fallback until it completes (an embedder that never calls "
                         "ledger_start() never runs it: set query_index_rebuild_background=0 for that usage).\n",
                         (unsigned long long)r.qidx_seq, (unsigned long long)Q);
    } else {
      rc = engine_rebuild_query_index_tail_catchup(engine, Q);
      inline_run = true;
    }
  } else if (background) {
    ledger_query_state_invalidate(engine);  // reads stay closed until the repair thread rebuilds
    ledger_index_manager_schedule_background_rebuild(engine, 0);
    r.out->qidx_catchup_deferred = 1;
    ledger_log_message(LOG_LEVEL_WARN, "index-manager", "query_index_rebuild_deferred",
                       "[index-manager] query indexes degraded; DEFERRED to the background repair thread through "
                       "seq=%llu. Transfers are served immediately; derived reads FAIL CLOSED until ledger_start() "
                       "runs odb-qrepair and it completes. An embedder that calls ledger_init() WITHOUT ledger_start() "
                       "never runs that thread and its derived reads stay closed permanently — set "
                       "query_index_rebuild_background=0 for that usage.\n",
                       (unsigned long long)Q);
  } else {
    ledger_log_message(LOG_LEVEL_WARN, "index-manager", "query_index_rebuild_on_recovery",
                       "[index-manager] query indexes degraded; rebuilding synchronously through seq=%llu\n",
                       (unsigned long long)Q);
    rc = engine_rebuild_query_index(engine, Q, 0);
    inline_run = true;
    // The value -3 is kept apart: it means missing identities and is latched below, where a second
    // rebuild would not help. Any other failure moves to the background thread, and rc is cleared
    // so that the block below does not treat it again.
    if (rc != 0 && rc != -3) {
      ledger_query_state_invalidate(engine);
      ledger_index_manager_schedule_background_rebuild(engine, 0);
      ledger_log_message(LOG_LEVEL_WARN, "index-manager", "query_index_background_rebuild_scheduled",
                         "[index-manager] query index synchronous rebuild failed; background rebuild scheduled "
                         "through seq=%llu\n",
                         (unsigned long long)Q);
      rc = 0;
    }
  }
  if (inline_run && rc == -3) {
    // At least 1 is reported, as the miss counter may read 0. The flag cleared after it is the one
    // replay() clears, for the same reason.
    uint64_t missing = engine->rebuild.misses.load();
    (void)engine_dedup_rebuild_missing_latch(engine, missing != 0 ? missing : 1, Q,
                                             "the recovery query-index rebuild");
    engine->replica_apply->missing_identity.store(0);
  } else if (inline_run && rc != 0) {
    // Reached when the tail catch-up failed: indexes that are only partly caught up must not
    // answer reads.
    ledger_query_state_invalidate(engine);
  }
}

}  // namespace

// Compares the snapshot with the oldest frame left. Snapshot 100 with oldest frame 101 joins
// without a gap; with oldest frame 105, seqs 101..104 are in neither. Returns 0 without a WAL or a
// snapshot and for several lanes, where one lane's oldest seq says nothing about the global order.
int recovery_wal_gap_above_snapshot(LedgerEngine* engine, uint64_t snapshot_seq, char* err, size_t err_size) {
  if (engine == nullptr || engine->wal == nullptr || snapshot_seq == 0 || wal_lane_count(engine->wal) != 1) return 0;
  uint64_t o = oldest_retained(engine->wal);
  uint64_t s = snapshot_seq;
  // No retained frame means no upper end to measure a gap against, so an empty log passes.
  if (o == 0 || s + 1 >= o) return 0;
  // A node with peers comes up at the snapshot and is backfilled by the quorum. One without peers has nobody to
  // refill (S, O), whichever snapshot generation it booted, so it refuses rather than serve a short ledger.
  if (engine->config.peer_count == 0) {
    // Built once so that the log and the caller's err carry the same words, even when err is null
    // or short.
    char text[700];
    snprintf(text, sizeof(text),
             "WAL gap above snapshot: loaded snapshot covers seq=%llu but the oldest retained WAL frame is seq=%llu, "
             "so committed transfers in (%llu, %llu) exist in neither the snapshot nor the WAL. Refusing to start "
             "rather than serve a ledger that is silently short; restore the WAL for that range, or restore this node "
             "from a backup or a healthy peer.",
             (unsigned long long)s, (unsigned long long)o, (unsigned long long)s, (unsigned long long)o);
    ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "recovery_wal_gap_above_snapshot_fatal", "[recovery] %s\n", text);
    return refuse(err, err_size, "%s", text);
  }
  ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "recovery_wal_gap_above_snapshot",
                     "[recovery] oldest retained WAL frame seq=%llu is above snapshot seq=%llu + 1: committed range "
                     "(%llu, %llu) is on no local artifact. Coming up at the snapshot and relying on the quorum to "
                     "backfill via AppendEntries/InstallSnapshot — this node must NOT be trusted as a read source "
                     "until it reports caught up\n",
                     (unsigned long long)o, (unsigned long long)s, (unsigned long long)s, (unsigned long long)o);
  return 0;
}

int recovery_replay_wal(LedgerEngine* engine, const BootReplayInput* in, BootReplayResult* out, char* err,
                        size_t err_size) {
  // Refused before *out is reset, as out itself may be the null pointer. From here on a refusal
  // leaves in *out whatever had been filled in by then.
  if (engine == nullptr || in == nullptr || out == nullptr) return refuse(err, err_size, "recovery: no engine");
  *out = BootReplayResult{};
  // On the heap because the Run carries a history batch and several arrays, and value-initialised
  // so that the fields not set below start at zero. The context points back into it, so it stays
  // in one place until the stage returns.
  auto run = std::make_unique<Run>();
  Run& r = *run;
  r.engine = engine;
  r.in = in;
  r.out = out;
  r.err = err;
  r.err_size = err_size;
  r.wal = engine->wal;
  r.cluster = engine->runtime.cluster;
  r.lanes = r.wal != nullptr ? wal_lane_count(r.wal) : 0;
  r.one_lane = r.wal != nullptr && r.lanes == 1;
  r.peers = engine->config.peer_count;
  r.voters = cluster_current_voter_count(r.cluster);
  r.config_seq = cluster_current_config_seq(r.cluster);
  r.solo = r.peers == 0 && r.voters <= 1;
  // Both are needed: a snapshot flagged as loaded but with seq 0 counts as none.
  r.snap = in->snapshot_loaded != 0 && in->snapshot_seq != 0;
  r.S = r.snap ? in->snapshot_seq : 0;

  uint64_t t0 = ledger_mono_ns();
  // B is known before the replay: the per-lane bases come from the partition-index checkpoint.
  uint32_t pl = in->pidx_lane_count;
  uint64_t highest_base = 0;
  if (pl >= 1 && pl <= 16 && pl == r.lanes) {
    for (uint32_t l = 0; l < pl; l++) highest_base = std::max(highest_base, in->pidx_lane_seqs[l]);
  }
  r.B = std::max({in->pidx_replay_base, r.S, highest_base});
  out->replay_base = r.B;
  load_query_indexes(r);
  out->qidx_load_ms = ms_since(t0);

  // Runs before the batch and the fast path exist, so returning here leaves nothing to release.
  if (r.snap && r.one_lane && recovery_wal_gap_above_snapshot(engine, r.S, err, err_size) != 0) return -1;

  int st = cluster_load_commit_state_ex(r.cluster, &r.commit_seq, &r.commit_term, r.commit_lanes,
                                        &r.commit_lanes_present);
  if (st == -2) {
    return refuse(err, err_size,
                  "%s is a commit record of a format this build does not read; recreate the store or re-seed the "
                  "node from a peer",
                  r.cluster->commit_meta_path);  // -2 comes only from a state with a record path
  }
  // 0 is a record, -2 was refused above, and any other answer counts as no record. What that means
  // depends on peers and snapshot and is decided in recovered_seq().
  r.commit_loaded = st == 0;
  out->commit_record_loaded = r.commit_loaded ? 1 : 0;
  r.batch_ready = apply_history_batch_init(&r.batch) == 0;
  if (!r.batch_ready) return refuse(err, err_size, "recovery: no memory for the replay's history batch");
  // The order matters from here to the replay: init_context() fills the lane bases that
  // seed_chain() may raise, and choose_mode() sets the watermark and the WAL's commit floor that
  // the replay runs under.
  init_context(r);
  PresenceFastPath fast_path(r);
  seed_chain(r);
  choose_mode(r);

  uint64_t t1 = ledger_mono_ns();
  // Both states are taken just before the replay, so that the checks after it can tell what the
  // replay caused from what was there already.
  bool halted_before = engine_halted(engine) != 0;
  bool wal_faulted_before = r.wal != nullptr && wal_health_fault(r.wal, nullptr, nullptr, 0) != 0;
  int rc = replay(r);
  // Still set when replay() refused over the torn history tail, before it reached its own free.
  // The rows in the batch are dropped, not flushed.
  if (r.batch_ready) {
    apply_history_batch_free(&r.batch);
    r.batch_ready = false;
  }
  // A walk is still open when replay() left early or when there are several lanes. It has to be
  // ended here, but its report no longer decides anything.
  if (r.ctx.emit_replay != nullptr) {
    EmitReport discarded{};
    engine_query_emit_replay_end(r.ctx.emit_replay, &discarded);
    r.ctx.emit_replay = nullptr;
  }
  // Filled in before rc is looked at, so a refused boot still tells its caller how far the log was
  // read.
  out->wal_tail = r.T;
  out->wal_tail_term = r.ctx.last_term;
  out->wal_replay_ms = ms_since(t1);
  if (rc != 0) return -1;
  integrity_check(r, wal_faulted_before);
  out->frames_applied = r.ctx.applied;
  out->frames_rejected = r.ctx.rejected;
  out->frames_corrupt = r.ctx.undecodable;

  uint64_t R = 0, R_term = 0;
  if (recovered_seq(r, &R, &R_term) != 0) return -1;
  out->recovered_seq = R;
  out->recovered_term = R_term;
  // The verdicts come before positions(), so a boot they refuse has handed no position to the
  // cluster state or the apply driver.
  if (verdicts(r, R, halted_before) != 0) return -1;
  if (positions(r, R, R_term) != 0) return -1;
  // Read this late because the tiered walk inside replay() may have dropped a checkpoint that
  // load_query_indexes() accepted.
  out->qidx_checkpoint_loaded = r.qidx_loaded ? 1 : 0;

  uint64_t t2 = ledger_mono_ns();
  query_catchup(r, R);
  out->qidx_rebuild_ms = ms_since(t2);
  return 0;
}
