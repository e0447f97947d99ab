// The boot sequence's own steps: stale-temporary sweep, fresh start, first clustered commit record, tier-sum
// rebuild, final checks and the completion lines.
// Invariant: a fresh start needs no account store, no snapshot generation and no frame in any lane; the final
// checks refuse only for quarantined runs nothing rebuilt, and only log what they audit.
// Callers: see ledger_boot_steps.h.
#include "apply/ledger_boot_steps.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "apply/ledger_emit_cert.h"
#include "cluster/ledger_cluster.h"
#include "dedup/ledger_dedup_store.h"
#include "engine/ledger_engine.h"
#include "engine/ledger_pending_index.h"
#include "engine/ledger_recovery_latch.h"
#include "foundation/ledger_log.h"
#include "store/acct_store.h"
#include "store/snapshot_store.h"

namespace {

constexpr const char* COMPONENT = "recovery";
constexpr size_t SWEEP_PATH_MAX = 4096;
// Limits what a fresh directory may record to this single feature bit, whatever else the supported
// mask contains.
constexpr uint64_t GENESIS_GATE_MASK = uint64_t(1) << FEATURE_JOIN_FULL_SYNC;

// The length test comes first, so the pointer arithmetic cannot start before the name; a name
// shorter than the suffix is simply no match.
bool ends_with(const char* name, size_t len, const char* suffix) {
  size_t n = strlen(suffix);
  return len >= n && memcmp(name + len - n, suffix, n) == 0;
}

// start_ns must come from ledger_mono_ns as well; 2,500,000 ns elapsed gives 2.5.
double ms_since(uint64_t start_ns) { return double(ledger_mono_ns() - start_ns) / 1e6; }

// The sweep of one directory; the caller decides which directories and whether an install's files stay.
void sweep_dir(const char* dir, bool keep_preinstall) {
  DIR* d = opendir(dir);
  if (d == nullptr) return;
  // Paths are gathered here and unlinked only after closedir, because what readdir returns for
  // entries removed during the walk is unspecified.
  std::vector<std::string> doomed;
  while (struct dirent* e = readdir(d)) {
    const char* name = e->d_name;
    size_t len = strlen(name);
    // 17 is the length of the prefix, so whatever follows it matches: accounts.dat.tmp.42 is
    // caught here although it does not end in ".tmp".
    bool temp = (len >= 4 && ends_with(name, len, ".tmp")) || strncmp(name, "accounts.dat.tmp.", 17) == 0;
    bool preinstall = len >= 11 && ends_with(name, len, ".preinstall");
    if (!temp && !preinstall) continue;
    char path[SWEEP_PATH_MAX];
    int n = snprintf(path, sizeof(path), "%s/%s", dir, name);
    // A truncated path could name a different file, so an entry whose full path does not fit is
    // left on disk.
    if (n < 0 || size_t(n) >= sizeof(path)) continue;
    // A name that passes both tests, such as accounts.dat.tmp.preinstall, counts as a temporary
    // and goes even when keep_preinstall is set.
    if (preinstall && !temp && keep_preinstall) {
      ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "preinstall_kept",
                         "[recovery] kept %s: a snapshot install is still pending and this file may be the node's "
                         "only own generation; it goes once the install is settled\n",
                         path);
      continue;
    }
    doomed.emplace_back(path);
  }
  closedir(d);
  for (const std::string& path : doomed) {
    // A failed unlink is passed over without a log line or an error; the file stays until a later
    // sweep of this directory.
    if (unlink(path.c_str()) == 0) {
      ledger_log_message(LOG_LEVEL_INFO, COMPONENT, "stale_temp_swept",
                         "[recovery] removed orphaned atomic-write temp: %s\n", path.c_str());
    }
  }
}

// Walks the lanes read-only with wal_probe_count_frame as the callback and this local counter as
// its ctx. Without a WAL there is nothing to walk and the count is 0.
uint64_t count_wal_frames(WalState* wal) {
  if (wal == nullptr) return 0;
  uint64_t frames = 0;
  wal_replay_from_lanes_readonly(wal, nullptr, nullptr, 0, 0, 0, wal_probe_count_frame, &frames);
  return frames;
}

}  // namespace

void recovery_sweep_stale_temps(const char* dir, bool keep_preinstall) {
  // An unset directory, null or empty, is accepted and does nothing.
  if (dir == nullptr || dir[0] == 0) return;
  sweep_dir(dir, keep_preinstall);
}

// Neither header nor payload is looked at, so a frame counts whatever it carries. ctx is
// dereferenced unchecked and must point at a live uint64_t.
void wal_probe_count_frame(const WalFrameHeader* header, const uint8_t* payload, uint32_t payload_len, void* ctx) {
  (void)header;
  (void)payload;
  (void)payload_len;
  (*static_cast<uint64_t*>(ctx))++;
}

// Loads before it writes: status 0 means a usable record exists and nothing is touched, -2
// refuses, and any other status leads to a new record at seq 0, term 0. The loaded seq and term
// are not used; only the status matters here.
int recovery_init_commit_meta(LedgerEngine* engine, char* err, size_t err_size) {
  if (engine == nullptr || engine->config.peer_count == 0) return 0;
  // The record lives beside the WAL, where the cluster state keeps its path (empty without a cluster state).
  ClusterState* cluster = engine->runtime.cluster;
  const char* path = cluster != nullptr ? cluster->commit_meta_path : "";
  uint64_t seq = 0, term = 0;
  int status = cluster_load_commit_state(cluster, &seq, &term);
  if (status == 0) return 0;
  // This has to be tested before the write below, which would otherwise replace a record of
  // another format with zeros and lose the position it holds.
  if (status == -2) {
    snprintf(err, err_size,
             "%s is a commit record of a format this build does not read; recreate the store or re-seed the node "
             "from a peer",
             path);
    return -1;
  }
  // Cleared so that a stale error from earlier work is not reported as the cause; a write that
  // fails without setting errno is reported as EIO.
  errno = 0;
  if (cluster_commit_meta_write_at(path, 0, 0) != 0) {
    snprintf(err, err_size, "could not create the initial cluster commit meta at %s: %s", path,
             strerror(errno != 0 ? errno : EIO));
    ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "recovery_commit_meta_init_failed", "[recovery] %s\n", err);
    return -1;
  }
  ledger_log_message(LOG_LEVEL_INFO, COMPONENT, "recovery_commit_meta_init",
                     "[recovery] first clustered boot: recorded commit meta seq=0 at %s\n", path);
  return 0;
}

// All probes run before the first change, so a return of 0 leaves the engine as it was for the
// normal recovery path. A return of -1 comes later, when the cursors are already set to 1.
int recovery_fresh_start(LedgerEngine* engine, uint64_t start_ns, char* err, size_t err_size) {
  const char* snap = engine_snapshot_dir(engine);
  // The previous snapshot generation counts too: a directory that holds only that one still has
  // history, and starting it at seq 1 would pass over it.
  if (acct_store_exists(engine->acct_store) || snapshot_store_exists(snap) || snapshot_store_prev_exists(snap)) {
    return 0;
  }
  if (count_wal_frames(engine->wal) != 0) return 0;
  // Sequences start at 1, so this cursor and next_global_batch_seq below must agree on 1 before
  // the first batch.
  engine->apply_driver.next_expected.store(1);
  ledger_log_message(LOG_LEVEL_INFO, COMPONENT, "recovery_fresh_start",
                     "[recovery] no accounts, no snapshot, empty WAL — fresh start\n");
  engine->next_global_batch_seq.store(1);
  // A certificate from seq 1 says the segments hold the whole history. That needs a log of at most
  // one lane and segments without leftover records: a maximum of 40 found here belongs to an
  // earlier life of the directory, and no certificate is issued.
  if ((engine->wal == nullptr || wal_lane_count(engine->wal) <= 1) && engine_segment_record_max_seq(engine) == 0) {
    emit_cert_extend(engine, 1);
  }
  // Runs before the mirror return below, so a mirror with configured peers gets its commit record
  // as well.
  if (recovery_init_commit_meta(engine, err, err_size) != 0) return -1;
  // A mirror is finished here: it writes no genesis file and sets no genesis mask.
  if (engine->mirror != 0) {
    ledger_log_message(LOG_LEVEL_DEBUG, "checkpoint", "checkpoint_mirror_init",
                       "[checkpoint] mirror engine initialised on an empty directory in %.0fms (not a node "
                       "recovery)\n",
                       ms_since(start_ns));
    return 1;
  }
  ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "recovery_complete",
                     "[recovery] recovery_complete: fresh start (empty data dir) in %.0fms (snapshot=ABSENT)\n",
                     ms_since(start_ns));
  uint32_t gates = uint32_t(ledger_features_supported_mask() & GENESIS_GATE_MASK);
  // With no supported gate nothing is written. A failed write does not stop the boot, but gates
  // drops to 0 so that the mask handed to the cluster state matches what the directory really
  // records.
  if (gates != 0 && ledger_genesis_write(engine_account_store_dir(engine), gates) != 0) {
    ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "genesis_write_failed",
                       "[recovery] could not record this directory's genesis gates (%s); this node will not count "
                       "as fresh for automatic activation\n",
                       strerror(errno != 0 ? errno : EIO));
    gates = 0;
  }
  cluster_set_genesis_mask(engine->runtime.cluster, gates);  // the open read none: the file is new
  return 1;
}

// The loop adds to the table, so the reset must come first; without it a second call would count
// each balance twice.
void engine_rebuild_tier_sums(LedgerEngine* engine) {
  if (engine == nullptr) return;
  tier_sum_init(&engine->tier_sums);
  AccountDirectory* dir = &engine->accounts;
  uint32_t n = dir->live_count.load();
  // The extra element keeps the buffer non-empty with zero accounts and matches the capacity of n
  // + 1 passed to the flatten. The loop then trusts the returned count, not n.
  std::vector<AccountRecord> records(size_t(n) + 1);
  uint32_t got = ledger_account_dir_flatten(dir, records.data(), n + 1);
  for (uint32_t i = 0; i < got; i++) {
    const AccountRecord* r = &records[i];
    uint64_t debits = acct_get_u64(r, AccountRecord::DEBITS_POSTED);
    uint64_t credits = acct_get_u64(r, AccountRecord::CREDITS_POSTED);
    if (debits == 0 && credits == 0) continue;
    tier_sum_apply(&engine->tier_sums, acct_get_u32(r, AccountRecord::LEDGER), acct_get_u32(r, AccountRecord::CURRENCY),
                   acct_get_u16(r, AccountRecord::TIER), debits, credits);
  }
}

namespace {

// Every live hold's reserved amount against the accounts' pending debits: a difference is money reserved against
// no hold, which nothing can ever commit or roll back. Logged only.
void audit_holds(LedgerEngine* engine) {
  AccountDirectory* dir = &engine->accounts;
  uint32_t n = dir->live_count.load();
  std::vector<AccountRecord> records;
  // The audit only logs, so running out of memory here skips it and lets the boot continue.
  try {
    records.resize(size_t(n) + 1);
  } catch (...) {
    return;
  }
  uint32_t got = ledger_account_dir_flatten(dir, records.data(), n + 1);
  int64_t pending = 0;
  for (uint32_t i = 0; i < got; i++)
    pending += int64_t(acct_get_u64(&records[i], AccountRecord::DEBITS_PENDING));
  int64_t reserved = 0;
  // The count and the walk share one lock hold, so the indexes below holds stay valid while the
  // entries are read.
  pc_lock(engine);
  uint32_t holds = pc_live_count_locked(engine);
  for (uint32_t i = 0; i < holds; i++) {
    const PendingCacheEntry* e = pc_live_at_locked(engine, i);
    // A hold can reserve two amounts: one with 70 and 30 explains 100 of pending debits.
    if (e != nullptr) reserved += e->amount + e->second_amount;
  }
  pc_unlock(engine);
  // Only the totals are compared, so a mismatch says how much is unexplained but not on which
  // account. Pending 500 against reserved 450 logs 50; the figure is negative when the holds
  // exceed the accounts.
  if (reserved == pending) return;
  ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "pending_holds_unexplained",
                     "[recovery] %u live hold(s) reserve %lld, but accounts carry %lld in debits_pending — %lld is "
                     "reserved against no hold and can never be committed or rolled back\n",
                     holds, (long long)reserved, (long long)pending, (long long)(pending - reserved));
}

// The replay span (max(snapshot, base), recovered] must be covered by the frames found on disk and the excused
// sequences; a shortfall is committed data in neither the snapshot nor the WAL.
void audit_span(LedgerEngine* engine, const RecoverySpan& s) {
  uint64_t from = s.snapshot_seq > s.replay_base ? s.snapshot_seq : s.replay_base;
  // Nothing was recovered above the starting point, so there is no span to cover; the test also
  // keeps the unsigned subtraction below from wrapping.
  if (s.recovered_seq <= from) return;
  uint64_t span = s.recovered_seq - from;
  // TODO: the replay's own counts of excused sequences (frames the veto skipped, seqs a gap closer accounted for)
  // come in through s.excused once the replay keeps them; the WAL's wasted sequences are counted here.
  uint64_t excused = s.excused + (engine->wal != nullptr ? wal_wasted_gseq_total(engine->wal) : 0);
  uint64_t accounted = s.frames_on_disk + excused;
  // Returning on a surplus as well keeps the next subtraction from wrapping. With snapshot 100,
  // base 120 and recovered 150 the span is 30; 25 frames and 3 excused sequences account for 28,
  // so the shortfall is 2.
  if (accounted >= span) return;
  uint64_t shortfall = span - accounted;
  engine->recovery->span_short_total.fetch_add(1);
  engine->recovery->span_short_last.store(shortfall);
  ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "replay_span_short",
                     "[recovery] replay span (%llu, %llu] is %llu seq but only %llu frame(s) were accounted for "
                     "(frames_on_disk=%llu applied=%llu rejected=%u corrupt=%u excused=%llu) — %llu seq are in "
                     "NEITHER the snapshot NOR the WAL. This node cannot rebuild them from its own state and is "
                     "about to advertise a contiguous cursor across them; committed data is missing unless the "
                     "leader resends\n",
                     (unsigned long long)from, (unsigned long long)s.recovered_seq, (unsigned long long)span,
                     (unsigned long long)accounted, (unsigned long long)s.frames_on_disk, (unsigned long long)s.applied,
                     s.rejected, s.corrupt, (unsigned long long)excused, (unsigned long long)shortfall);
}

}  // namespace

int recovery_final_checks(LedgerEngine* engine, bool snapshot_loaded, const RecoverySpan& span, char* err,
                          size_t err_size) {
  // Tested before anything is rebuilt, so a refused boot does not touch the tier sums. An engine
  // without a dedup store passes.
  if (engine->dedup_store != nullptr && dedup_store_quarantined(engine->dedup_store) != 0) {
    snprintf(err, err_size,
             "the cold tier quarantined unreadable runs and recovery did not rebuild what they held; refusing to "
             "start rather than halt on the first lookup");
    return -1;
  }
  engine_rebuild_tier_sums(engine);
  audit_holds(engine);
  // The span is measured from the snapshot and checked against one sequence of frames, so it runs
  // only with a loaded snapshot and at most one lane. Its result does not change the return value.
  if (snapshot_loaded && (engine->wal == nullptr || wal_lane_count(engine->wal) <= 1)) audit_span(engine, span);
  return 0;
}

void recovery_log_complete(LedgerEngine* engine, const RecoveryTimes& t, uint64_t recovered_seq) {
  // Taken once, so the stored figure and both log lines report the same total.
  double total = ms_since(t.start_ns);
  EngineRecoveryState& r = *engine->recovery;
  // Milliseconds become whole microseconds: 12.5 ms is stored as 12500.
  r.last_total_us.store(uint64_t(total * 1000.0));
  r.last_replay_us.store(uint64_t(t.wal_replay_ms * 1000.0));
  r.last_frames_applied.store(t.frames_applied);
  r.last_recovered_seq.store(recovered_seq);
  const char* snapshot = t.snapshot_loaded ? "loaded" : "ABSENT";
  ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "recovery_phase_ms",
                     "[recovery] total=%.0fms snapshot=%.0f registries=%.0f pidx=%.0f qidx_load=%.0f "
                     "wal_replay=%.0f qidx_rebuild=%.0f dedup_rebuild=%.0f (snapshot_seq=%llu replayed_seq=%llu "
                     "frames_applied=%llu rejected=%u corrupt=%u snapshot=%s qidx_ckpt=%s qidx_catchup=%s)\n",
                     total, t.snapshot_ms, t.registries_ms, t.pidx_ms, t.qidx_load_ms, t.wal_replay_ms,
                     t.qidx_rebuild_ms, t.dedup_rebuild_ms, (unsigned long long)t.snapshot_seq,
                     (unsigned long long)t.replayed_seq, (unsigned long long)t.frames_applied, t.rejected, t.corrupt,
                     snapshot, t.qidx_checkpoint_loaded ? "loaded" : "ABSENT",
                     t.qidx_catchup_inline ? "inline" : "deferred");
  // This line reports the recovered_seq argument, while the phase line above reports replayed_seq
  // from the timings; the two are passed in separately and need not be equal.
  ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "recovery_complete",
                     "[recovery] recovery_complete: state recovered through seq=%llu in %.0fms (snapshot=%s)\n",
                     (unsigned long long)recovered_seq, total, snapshot);
}
