// Boot stages of the dedup coverage proof: the interrupted install, the partition-index checkpoint choice, the
// tier's coverage against what the checkpoint delegated, the snapshot's dedup section, the install settle, the
// purged-history check and the rebuilds from segments after the replay.
// Invariant: a retried transfer never posts twice after a restart: every range of identities comes from the
// checkpoint, the tier, the snapshot's dedup section, the segments or the replay, or the boot refuses.
// Called by boot recovery (ledger_recover) only, single-threaded, before any engine thread starts.
#include "apply/ledger_boot_proof.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "apply/ledger_boot_install_hooks.h"
#include "apply/ledger_boot_steps.h"
#include "apply/ledger_emit_cert.h"
#include "dedup/ledger_dedup_runstore.h"
#include "dedup/ledger_dedup_store.h"
#include "engine/ledger_engine.h"
#include "engine/ledger_engine_transfer.h"
#include "foundation/ledger_crc32.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"
#include "store/acct_store.h"
#include "store/ledger_dedup_section.h"
#include "store/ledger_segment.h"
#include "store/snapshot_store.h"
#include "wal/wal.h"

// Nonzero makes stage 10c take its unreadable-checkpoint path without calling the reader, so the
// partition index is not filled and the tier is still held to the coverage named in the checkpoint
// header.
int g_boot_pidx_read_fault = 0;

namespace {

constexpr const char* COMPONENT = "recovery";

// The steady clock has no fixed epoch, so a single value means nothing; republish_logged subtracts
// two of them to get a duration that wall-clock changes cannot distort.
uint64_t now_ms() {
  return uint64_t(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// An errno of 0 is shown as EIO, so a failed step that left errno untouched does not produce a
// refusal text that reads like success.
const char* errno_text(int e) { return strerror(e != 0 ? e : EIO); }

// A path that cannot be built gives the same answer as an absent marker. The coverage proof uses
// the result twice: a marker rules out a rebuild from segments, and it adds an extra error line to
// the refusal.
bool emit_hole_marker_exists(LedgerEngine* engine) {
  char path[1024];
  return emit_hole_path(engine, path, sizeof path) == 0 && access(path, F_OK) == 0;
}

// The record gap a redone install adds: 0 with *add set when there is one.
void install_gap_low(const BootInstallResult& r, uint64_t* low, bool* add) {
  *low = 0;
  *add = r.extra.gapx == 0;
  // The gap runs from the recorded low end, or from the committed seq when none was recorded, up
  // to the pending seq. With committed 80 and pending 100 the caller adds the gap (80, 100).
  // Without the extra fields the low end stays 0, which makes everything below the install part of
  // the gap.
  if (r.extra.present != 0) {
    *low = r.extra.gaplo_present != 0 ? r.extra.gaplo : r.extra.committed;
    // A low end at or past the pending seq leaves an empty range: committed 120 against pending
    // 100 means there is nothing to record.
    if (*low >= r.pending) *add = false;
  }
}

// The settle rewrite shared by stages 10b and 12c: a failure keeps the install unsettled in the engine, retried
// before every checkpoint; it is not a refusal.
void settle_install_floor(LedgerEngine* engine, uint64_t floor, uint64_t pending) {
  EngineSnapshotWords& st = engine->snapshot_words;
  // The lock is held across the file write as well as the three words, so whoever takes this mutex
  // for the retry sees either the settled state or the complete unsettled one, not a mixture.
  std::lock_guard<std::mutex> g(st.pending_floor_mutex);
  // The record is rewritten with the same floor and a pending seq of 0. Stage 10b reads a zero
  // pending seq as no install in progress, while the floor has to survive because later boots
  // still need it.
  if (install_floor_write(engine, floor, 0, nullptr) == 0) {
    st.pending_floor_set = 0;
    st.pending_floor = 0;
    st.pending_floor_label = 0;
    return;
  }
  // Saved at once, because the work between here and the log line may overwrite errno.
  int saved = errno;
  st.pending_floor_set = 1;
  st.pending_floor = floor;
  st.pending_floor_label = pending;
  ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "install_floor_settle_failed",
                     "[recovery] could not record the completed dedup replacement (%s); the next boot of this "
                     "snapshot redoes it. Retried before every checkpoint; only a checkpoint at this seq is held "
                     "back. Metric: install_floor_unsettled_seq\n",
                     errno_text(saved));
}

// The format attribute sits on a separate declaration because GCC does not accept it in this
// position on a definition. It has the compiler check each call's arguments against the text:
// argument 3 is the format, and the values start at argument 4.
int fail(char* err, size_t err_size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int fail(char* err, size_t err_size, const char* fmt, ...) {
  // A null or zero-sized buffer drops the text but not the failure. A text longer than the buffer
  // is cut and still terminated by vsnprintf. The result is -1 on every path, so a stage can
  // refuse with a single return statement.
  if (err != nullptr && err_size != 0) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(err, err_size, fmt, ap);
    va_end(ap);
  }
  return -1;
}

// Returns -1 without a text of its own, since each caller words its refusal for the stage it is
// in. A count of zero is a success and is logged like any other.
int republish_logged(LedgerEngine* engine, uint64_t upto) {
  uint64_t t0 = now_ms();
  int64_t n = engine_dedup_republish_rebuilt(engine, upto);
  if (n < 0) return -1;
  ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "dedup_rebuild_republished",
                     "[recovery] %lld rebuilt identities republished into the cold tier in %llu ms; coverage "
                     "watermark now %llu\n",
                     (long long)n, (unsigned long long)(now_ms() - t0),
                     (unsigned long long)dedup_store_coverage_seq(engine->dedup_store));
  return 0;
}

// Raises the mark and does not lower it: 50 with seq 80 becomes 80, and 100 with seq 80 stays 100.
// The value -1 is a placeholder stored by the coverage proof before a replay from genesis, and it
// is replaced by whatever seq is given.
void raise_rebuilt_through(LedgerEngine* engine, uint64_t seq) {
  std::atomic<int64_t>& t = engine->boot_proof->dedup_rebuilt_through;
  int64_t cur = t.load();
  // A failed exchange reloads cur, so each round tests the newest value. The loop also ends at
  // once on -1, which the signed comparison would otherwise take for a very low seq.
  while (cur != -1 && cur < int64_t(seq) && !t.compare_exchange_weak(cur, int64_t(seq))) {
  }
  if (cur == -1) t.store(int64_t(seq));
}

// Persists a batch of loaded entries into the run tier (stage 12b on a run tier).
int persist_into_tier(void* user, const PartitionEntry* entries, uint32_t count) {
  // The user pointer is the engine's tier handle, passed through the batch loader by
  // reload_from_full_read. A tier without a batch writer fails the load instead of dropping the
  // entries, and that failure ends in a refused boot.
  DedupStoreHandle* h = static_cast<DedupStoreHandle*>(user);
  if (h == nullptr || h->ops == nullptr || h->ops->persist_batch == nullptr) return -1;
  return h->ops->persist_batch(h, entries, count) == 0 ? 0 : -1;
}

// Advancing the watermark is an optional operation of a tier, so it has to be looked up before the
// call is attempted.
bool tier_supports_coverage(const LedgerEngine* engine) {
  const DedupStoreHandle* h = engine->dedup_store;
  return h != nullptr && h->ops != nullptr && h->ops->coverage_advance != nullptr;
}

// The install files go through checkpoint's hooks; a missing one answers as the header says (no files, or ENOSYS
// for the writers a pending install needs).
const BootInstallHooks& install_hooks(LedgerEngine* engine) { return engine->recovery->install_hooks; }

int install_hidden_load(LedgerEngine* engine) {
  const BootInstallHooks& h = install_hooks(engine);
  return h.hidden_load != nullptr ? h.hidden_load(engine) : 0;
}

int install_gap_add(LedgerEngine* engine, uint64_t lo, uint64_t hi) {
  const BootInstallHooks& h = install_hooks(engine);
  if (h.gap_add != nullptr) return h.gap_add(engine, lo, hi);
  errno = ENOSYS;
  return -1;
}

int retire_query_checkpoints(LedgerEngine* engine) {
  const BootInstallHooks& h = install_hooks(engine);
  return h.retire_query_checkpoints != nullptr ? h.retire_query_checkpoints(engine) : 0;
}

int install_hidden_build(LedgerEngine* engine, uint64_t label, uint64_t judged_to, int covered,
                         const InstallHiddenFacts* facts, uint64_t* out_hidden, uint64_t* out_unverifiable) {
  const BootInstallHooks& h = install_hooks(engine);
  if (h.hidden_build != nullptr) {
    return h.hidden_build(engine, label, judged_to, covered, facts, out_hidden, out_unverifiable);
  }
  errno = ENOSYS;
  return -1;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Shared helpers.

uint64_t recovery_segments_lowest_seq(LedgerEngine* engine) {
  // Returns 0 when there is no directory or no segment holds records. The coverage proof needs
  // exactly 1 here before it believes the segments reach back to the first record, and stage 14
  // compares the result with the lowest missing identity.
  SegmentDirectory* dir = engine != nullptr ? engine->segments : nullptr;
  if (dir == nullptr || dir->table == nullptr) return 0;
  uint64_t low = 0;
  segment_dir_read_lock(dir);
  for (uint32_t i = 0; i < dir->count; i++) {
    const SegmentEntry& s = dir->table[i];
    // Empty segments and those with a lowest seq of 0 are passed over, since 0 is also the
    // "nothing found" value of low. Segments starting at 500, 0 and 120 give 120.
    if (s.count.load() == 0 || s.lowest_seq == 0) continue;
    if (low == 0 || s.lowest_seq < low) low = s.lowest_seq;
  }
  segment_dir_read_unlock(dir);
  return low;
}

const char* recovery_tier_name(const LedgerEngine* engine) {
  const DedupStoreHandle* h = engine != nullptr ? engine->dedup_store : nullptr;
  return h != nullptr && h->ops != nullptr && h->ops->name != nullptr ? h->ops->name : "cold-tier";
}

// The tier kind is decided by the address of its operations table, not by its name. The answer
// selects whether loaded or rebuilt identities must also be written into the tier, and whether a
// missing coverage record is acceptable.
int recovery_tier_is_run(const LedgerEngine* engine) {
  return engine != nullptr && engine->dedup_store != nullptr && engine->dedup_store->ops == &RUN_STORE_OPS ? 1 : 0;
}

// Returns 1 only when the whole record checks out, and 0 for any failure, with *coverage already
// zeroed so a caller cannot pick up a stale value. An unreadable sidecar therefore counts as no
// record, and the coverage proof decides what that means for the tier.
int dedup_coverage_read_one(const char* path, uint64_t label, uint64_t* coverage) {
  if (coverage != nullptr) *coverage = 0;
  if (path == nullptr) return 0;
  FILE* f = fopen(path, "rbe");
  if (f == nullptr) return 0;
  uint8_t raw[DEDUP_COVERAGE_SIDECAR_BYTES];
  size_t n = fread(raw, 1, sizeof raw, f);
  fclose(f);
  if (n != sizeof raw) return 0;
  if (get_u32le(raw) != DEDUP_COVERAGE_SIDECAR_MAGIC || get_u32le(raw + 4) != DEDUP_COVERAGE_SIDECAR_VERSION) return 0;
  // The checksum at offset 24 covers the 24 bytes before it: magic at 0, version at 4, checkpoint
  // label at 8 and coverage at 16. It is verified before the label and coverage are used.
  if (get_u32le(raw + 24) != wal_crc32(raw, 24)) return 0;
  // A sidecar speaks for one checkpoint only. If the checkpoint in use is labelled 900 and the
  // file says 850, its coverage describes another delegation and must not be compared with the
  // tier.
  if (get_u64le(raw + 8) != label) return 0;
  if (coverage != nullptr) *coverage = get_u64le(raw + 16);
  return 1;
}

// ---------------------------------------------------------------------------------------------------------------
// Stage 10a.

void recovery_covering_marker_check(LedgerEngine* engine, uint64_t booted_snapshot_seq) {
  if (engine == nullptr) return;
  RecoveryLatchState& l = engine->latches;
  std::lock_guard<std::mutex> guard(l.dedup_uncovered_mutex);
  // There is something to decide only when the node is latched uncovered, the marker was readable
  // and it claims to be covering. In other cases the latches stay as they were restored.
  if (l.dedup_uncovered.load() == 0 || l.dedup_uncovered_marker_valid.load() == 0 ||
      l.dedup_uncovered_covering.load() == 0) {
    return;
  }
  uint64_t label = l.dedup_uncovered_label.load();
  // The claim was made for the snapshot with this label, so it stands only if that very snapshot
  // booted. A marker labelled 900 on a boot from snapshot 700 goes on to be downgraded.
  if (label == booted_snapshot_seq) return;
  // The rewritten marker keeps the label and drops the claim. The fixed text plus a seq of at most
  // 20 digits stays well below 128 bytes, so it cannot be cut.
  char text[128];
  int len = snprintf(text, sizeof text, "dedup-uncovered v2\nlabel=%llu covering=0 bound=0 mclock=0\n",
                     (unsigned long long)label);
  int rc = dedup_uncovered_write_raw(engine, text, len);
  // The latches change whether or not the write succeeded, so this boot does not rely on the
  // claim. The coverage latch cleared here also stops stage 12b from advancing the tier's
  // watermark, and it is passed to the hidden-record build in stage 12c.
  l.dedup_uncovered_covering.store(0);
  l.dedup_coverage_ok.store(0);
  ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "dedup_uncovered_covering_mismatch",
                     "[recovery] the dedup-uncovered marker says 'covering' for the install of snapshot seq=%llu, but "
                     "this node booted snapshot seq=%llu: that install never took effect, so the marker proves "
                     "nothing; the node stays dedup-UNCOVERED%s\n",
                     (unsigned long long)label, (unsigned long long)booted_snapshot_seq,
                     rc == 0 ? "" : " (the downgrade could not be written; decided again at the next boot)");
}

// ---------------------------------------------------------------------------------------------------------------
// Stage 10b.

int recovery_interrupted_install(LedgerEngine* engine, int snapshot_loaded, uint64_t snapshot_seq,
                                 BootInstallResult* out, char* err, size_t err_size) {
  // Sorts an install by its pending seq against the booted snapshot. With pending 500, a boot at
  // 300 or without a snapshot is refused, a boot at 500 redoes the replacement, and a boot at 700
  // has already superseded it and just records completion. The result carries the record on to
  // stages 12a and 12c.
  if (engine == nullptr || out == nullptr) return fail(err, err_size, "recovery: no engine");
  *out = BootInstallResult{};
  const char* sdir = engine_snapshot_dir(engine);
  uint64_t floor = 0, pending = 0;
  // A negative result is an unreadable record and refuses the boot; 1 means a record was read. Any
  // other result counts as no record and leaves the floor and pending seq to the values filled in
  // here.
  int rc = install_floor_read(engine, &floor, &pending, &out->extra);
  if (rc < 0) {
    return fail(err, err_size,
                "%s/dedup_install_floor is unreadable or unparseable: this node cannot tell whether a snapshot "
                "install left its dedup state half replaced; refusing to start. Re-seed the node from a peer",
                sdir);
  }
  out->record_present = rc == 1 ? 1 : 0;
  out->floor = floor;
  out->pending = pending;
  uint64_t booted = snapshot_loaded != 0 ? snapshot_seq : 0;
  if (pending != 0 && (snapshot_loaded == 0 || snapshot_seq < pending)) {
    fail(err, err_size,
         "an interrupted snapshot install (seq=%llu) has not finished replacing this node's dedup state, and this "
         "boot found %s; refusing to start. Restore %s/state_snapshot.dat, or re-seed the node from a peer",
         (unsigned long long)pending, snapshot_loaded != 0 ? "an older snapshot" : "no snapshot", sdir);
    ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "install_pending_snapshot_missing", "[recovery] %s\n",
                       err != nullptr ? err : "");
    return -1;
  }
  // Loaded on every boot that gets this far, not just after an interrupted install, because the
  // verdict on hidden records outlives the install that produced it.
  if (install_hidden_load(engine) != 0) {
    return fail(err, err_size,
                "%s/install_hidden.dat is unreadable or corrupt: this node cannot tell which of its own records a "
                "snapshot install proved were never part of the installed ledger; refusing to start rather than "
                "serve them. Re-seed the node from a peer",
                sdir);
  }
  if (pending != 0 && pending == booted) {
    // The install's own snapshot was booted, but the node's own dedup state may still be in place: redo the
    // replacement before the snapshot's set is reloaded.
    uint64_t low = 0;
    // The gap is recorded before anything is discarded, so a failure here refuses the boot while
    // the tier and the checkpoints are still untouched.
    bool add = false;
    install_gap_low(*out, &low, &add);
    if (add && install_gap_add(engine, low, pending) != 0) {
      return fail(err, err_size,
                  "an interrupted snapshot install (seq=%llu) could not record its record gap (%s); refusing to "
                  "start rather than serve incomplete history",
                  (unsigned long long)pending, errno_text(errno));
    }
    // The first step that fails names itself here and the ones after it are skipped. The pending
    // seq stays in the install record throughout, so a refusal or a crash part way through makes
    // the next boot repeat the whole sequence.
    const char* what = nullptr;
    if (engine->dedup_store != nullptr && dedup_store_reset(engine->dedup_store) != 0) what = "emptying the cold tier";
    // A bound of 0 takes in every checkpoint. The ones this node wrote describe identities from
    // before the install, and loading one in stage 10c would put them back and could let stage 12b
    // skip the snapshot's own section.
    if (what == nullptr && pidx_store_discard_at_or_above(sdir, 0) != 0) {
      what = "discarding the partition-index checkpoints";
    }
    if (what == nullptr && retire_query_checkpoints(engine) != 0) {
      what = "retiring the query-index checkpoints";
    }
    if (what != nullptr) {
      return fail(err, err_size,
                  "an interrupted snapshot install (seq=%llu) left this node's own dedup state in place and it "
                  "could not be discarded (%s); refusing to start rather than serve identities the installed "
                  "ledger never posted",
                  (unsigned long long)pending, what);
    }
    ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "install_dedup_replacement_redone",
                       "[recovery] the snapshot install at seq=%llu stopped before it replaced this node's dedup "
                       "state; emptied the cold tier and discarded this node's own checkpoints, and the snapshot's "
                       "set is reloaded below\n",
                       (unsigned long long)pending);
    // The install is not marked complete yet, because the snapshot's set has not been reloaded.
    // Stage 12c does that after the reload, so a crash in between is still seen as pending.
    out->settle_needed = 1;
  } else if (pending != 0) {
    // A later snapshot superseded the install: it only needs recording as complete.
    settle_install_floor(engine, floor, pending);
  }
  // Published even when it is 0. A nonzero floor rules out a rebuild from segments in stage 12a,
  // and stage 14 uses it to judge whether a missing identity can still be re-created from local
  // records.
  engine->boot_proof->install_floor.store(floor);
  if (floor != 0) {
    ledger_log_message(LOG_LEVEL_INFO, COMPONENT, "dedup_install_floor",
                       "[recovery] this node installed a snapshot: local records at or below seq=%llu fill locators "
                       "only, never dedup entries\n",
                       (unsigned long long)floor);
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Stage 10c.

void recovery_pidx_checkpoint(LedgerEngine* engine, int snapshot_loaded, uint64_t snapshot_seq, BootPidxResult* out) {
  // Chooses whether the checkpoint is used and reports two separate things. replay_base is the seq
  // of an accepted checkpoint, or 0. delegation_label is how far the tier was made responsible: 0
  // for not at all, a positive seq, or -1 for unknown. A rejected checkpoint can leave replay_base
  // at 0 and still keep its label.
  if (engine == nullptr || out == nullptr) return;
  *out = BootPidxResult{};
  const char* sdir = engine_snapshot_dir(engine);
  // Cleared first so that each early return below leaves no checkpoint seq behind; the last line
  // of the function sets it for an accepted one.
  engine->rebuild.pidx_checkpoint_seq.store(0);
  if (pidx_store_exists(sdir) == 0) {
    char path[1100];
    snprintf(path, sizeof path, "%s/partition_idx.dat", sdir);
    // No valid header has two meanings. If the file is absent, nothing was delegated and the label
    // stays 0; if the file is there, the extent is unknown and must be proven, hence -1.
    if (access(path, F_OK) == 0) {
      ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "recovery_pidx_header_unreadable",
                         "[recovery] %s exists but its header does not verify; how far it delegated dedup coverage "
                         "is unknown, so the cold tier must be proven from segments or the boot refuses\n",
                         path);
      out->delegation_label = -1;
    }
    return;
  }
  uint64_t peeked = 0;
  int peek_rc = pidx_store_peek_seq(sdir, &peeked);
  // Example: checkpoint 900 with snapshot 700. Accepting it would start from 900 and leave out 701
  // to 900, which the loaded account state does not contain.
  if (snapshot_loaded != 0 && peek_rc == 0 && peeked > snapshot_seq) {
    ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "recovery_pidx_ahead_of_snapshot",
                       "[recovery] partition-index checkpoint seq=%llu is AHEAD of the loaded snapshot seq=%llu "
                       "(generation mismatch — most likely a fallback boot from state_snapshot.dat.prev). "
                       "Discarding the checkpoint and rebuilding the index from segments; WAL replay covers (%llu, "
                       "%llu] rather than skipping it\n",
                       (unsigned long long)peeked, (unsigned long long)snapshot_seq, (unsigned long long)snapshot_seq,
                       (unsigned long long)peeked);
    // The label survives the rejection: the tier was still relied on through this seq, so stage
    // 12a has to check it. With replay_base left at 0, stage 12b reloads the snapshot's dedup
    // section.
    out->delegation_label = int64_t(peeked);
    return;
  }
  uint64_t label = 0, hint = 0;
  int rc = g_boot_pidx_read_fault != 0 ? -1
                                       : pidx_store_read(sdir, engine_storage_key(engine), &engine->partition_index,
                                                         &label, &hint, &out->lanes);
  if (rc != 0) {
    ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "recovery_pidx_unreadable",
                       "[recovery] the partition-index checkpoint (header seq=%llu) could not be read; recovering "
                       "without it (index rebuilt from segments) and holding the cold tier to the coverage it was "
                       "delegated\n",
                       (unsigned long long)peeked);
    // The header may be readable even when the body is not, and then its seq still bounds the
    // delegation. If it is missing or zero, the extent is treated as unknown rather than as
    // nothing delegated.
    out->delegation_label = peek_rc == 0 && peeked != 0 ? int64_t(peeked) : -1;
    // A failed read may have filled part of the lanes, so they are reset before any later stage
    // can use them.
    out->lanes = CheckpointLanes{};
    return;
  }
  out->loaded = 1;
  out->delegation_label = int64_t(label);
  out->replay_base = label;
  out->segment_hint = hint;
  // The checkpoint stays in use here, and just its replay shortcuts are dropped. With label 600
  // and snapshot 800, replay_base is 600, the hint becomes 0, and stage 12b loads the snapshot's
  // identities because 800 is above 600.
  if (snapshot_loaded != 0 && label < snapshot_seq) {
    ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "recovery_pidx_behind_snapshot",
                       "[recovery] partition-index checkpoint seq=%llu is behind the loaded snapshot seq=%llu (a "
                       "snapshot install or a publish cut short since); ignoring its segment hints and replaying "
                       "from the oldest retained segment\n",
                       (unsigned long long)label, (unsigned long long)snapshot_seq);
    out->segment_hint = 0;
    out->lanes = CheckpointLanes{};
  }
  engine->rebuild.pidx_checkpoint_seq.store(out->replay_base);
}

// ---------------------------------------------------------------------------------------------------------------
// Stage 12a.

int recovery_dedup_coverage_proof(LedgerEngine* engine, const BootCoverageInputs* in, const BootPidxResult* pidx,
                                  const BootInstallResult* install, BootCoverageResult* out, char* err,
                                  size_t err_size) {
  // The install result may be null, in which case the floor published by stage 10b is used. The
  // outcome is one of three: proven, a rebuild from segments (partly now, the rest in stage 14),
  // or a refusal.
  if (engine == nullptr || in == nullptr || pidx == nullptr || out == nullptr) {
    return fail(err, err_size, "recovery: no engine");
  }
  *out = BootCoverageResult{};
  DedupStoreHandle* tier = engine->dedup_store;
  uint64_t q = tier != nullptr ? dedup_store_quarantined(tier) : 0;
  int64_t label = pidx->delegation_label;
  // Nothing was delegated to the tier and no run of it is quarantined, so there is no claim to
  // check. An unknown delegation is -1 and does not pass here.
  if (label == 0 && q == 0) {
    out->proven = 1;
    return 0;
  }
  const char* sdir = engine_snapshot_dir(engine);
  const char* name = recovery_tier_name(engine);
  bool run = recovery_tier_is_run(engine) != 0;
  uint64_t d = 0;
  bool found = false;
  if (label > 0) {
    uint64_t seq = 0, cov = 0;
    // The record inside the checkpoint is preferred, then the current sidecar, then the previous
    // one. Each must carry the same label as the delegation. For an unknown delegation there is no
    // label to match, so the search is skipped.
    if (pidx_store_peek_coverage(sdir, &seq, &cov) == 1 && seq == uint64_t(label)) {
      d = cov;
      found = true;
    }
    char path[1100];
    for (const char* file : {DEDUP_COVERAGE_SIDECAR_FILE, DEDUP_COVERAGE_SIDECAR_PREV_FILE}) {
      if (found) break;
      snprintf(path, sizeof path, "%s/%s", sdir, file);
      found = dedup_coverage_read_one(path, uint64_t(label), &d) == 1;
    }
  }
  out->delegated_coverage = found ? d : 0;
  // Kept apart from the number, because a recorded coverage of 0 and the absence of a record lead
  // to different decisions below.
  out->coverage_record_found = found ? 1 : 0;
  uint64_t t = tier != nullptr ? dedup_store_coverage_seq(tier) : 0;
  // Proven in three cases: nothing delegated, no record on a tier that is not a run tier, or a
  // record the tier reaches. Delegated 900 with a tier at 900 passes; a tier at 850 does not. A
  // run tier without a record is not given the benefit of the doubt.
  bool proven = label == 0 || (!found && !run) || (found && t >= d);
  out->proven = proven ? 1 : 0;
  // Quarantined runs defeat even a proven watermark: the tier may reach the right seq and still be
  // unable to answer for the identities in those runs.
  if (proven && q == 0) return 0;

  uint64_t lowest = recovery_segments_lowest_seq(engine);
  SegmentDirectory* dir = engine->segments;
  bool purged = dir != nullptr && segment_dir_purged_below_id(dir) != 0;
  bool floor_unknown = dir != nullptr && dir->floor_unknown != 0;
  bool hole = emit_hole_marker_exists(engine);
  uint64_t cert = emit_cert_read(engine);
  uint64_t install_floor = install != nullptr ? install->floor : engine->boot_proof->install_floor.load();
  // The segments may stand in for the tier only if they hold the full history. They must start at
  // seq 1, with no purge, no unknown purge floor, no emit hole and no installed snapshot, and the
  // certificate must read as one of the two accepted values. One failed condition is enough to
  // refuse, since a rebuild would silently miss identities.
  bool rebuildable =
      lowest == 1 && !purged && !floor_unknown && !hole && (cert == UINT64_MAX || cert == 1) && install_floor == 0;
  if (rebuildable) {
    ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "dedup_coverage_rebuild_from_segments",
                       "[recovery] %s coverage gap at checkpoint seq=%llu (%s covers seq=%llu); local segments cover "
                       "history from genesis, rebuilding dedup index from segments\n",
                       name, (unsigned long long)(label > 0 ? uint64_t(label) : 0), name, (unsigned long long)t);
    out->rebuild_after_replay = 1;
    // Without quarantined runs the whole rebuild can wait for stage 14, when the replay has
    // finished. Quarantined runs are dealt with now, because a tier holding them fails every
    // lookup closed.
    if (q == 0) return 0;
    uint64_t b = 0;
    if (in->snapshot_loaded != 0) {
      // The bound is the seq the loaded state reaches before replay. With snapshot 800, a label of
      // 600 gives 600, while a label of 900, 0 or -1 gives 800. Without a snapshot the accepted
      // checkpoint sets it.
      b = label > 0 && uint64_t(label) <= in->snapshot_seq ? uint64_t(label) : in->snapshot_seq;
    } else {
      b = pidx->replay_base;
    }
    if (b == 0) {
      // With no state to start from, only a replay of the entire log can restore the lost
      // identities. That holds for a single lane whose oldest retained record is seq 1; anything
      // else refuses the boot.
      if (in->single_lane != 0 && in->oldest_retained_seq == 1) {
        if (dedup_store_retire_quarantined(tier) != 0) {
          return fail(err, err_size,
                      "the cold tier's quarantined runs could not be retired before a replay from genesis; refusing "
                      "to start rather than serve on a tier that fails every lookup closed");
        }
        engine->boot_proof->dedup_rebuilds.fetch_add(1);
        // Marks a rebuild whose end is not known until the replay is over. Stage 14 replaces it
        // with a real seq.
        engine->boot_proof->dedup_rebuilt_through.store(-1);
        ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "dedup_quarantine_replay_genesis",
                           "[recovery] quarantined cold-tier runs retired: no snapshot or checkpoint, and the WAL "
                           "replays from genesis, which restores every identity they held\n");
        return 0;
      }
      fail(err, err_size,
           "dedup coverage lost: the cold tier quarantined %u unreadable run(s), and with no snapshot or checkpoint "
           "to bound a rebuild the WAL (oldest retained seq=%llu) must replay from genesis to restore them -- it "
           "does not. Refusing to start to avoid re-admitting committed transfers; restore the tier from a "
           "replica/backup or re-seed this node from a peer.",
           unsigned(q), (unsigned long long)in->oldest_retained_seq);
      ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "dedup_quarantine_refused_start", "[recovery] %s\n",
                         err != nullptr ? err : "");
      return -1;
    }
    // The order matters: the identities are rebuilt first, then the unreadable runs are retired,
    // then the rebuilt set is written into a run tier. Retiring first would remove the sign that
    // something is missing before its replacement exists.
    if (engine_dedup_rebuild_from_segments(engine, b) != 0) {
      return fail(err, err_size,
                  "dedup coverage gap: the cold tier quarantined unreadable runs and the rebuild of the dedup index "
                  "from local segments failed (through seq=%llu). Refusing to start to avoid re-admitting committed "
                  "transfers.",
                  (unsigned long long)b);
    }
    if (dedup_store_retire_quarantined(tier) != 0) {
      return fail(err, err_size,
                  "the cold tier's quarantined runs could not be retired after the dedup index was rebuilt from "
                  "segments; refusing to start rather than serve on a tier that fails every lookup closed");
    }
    if (run && republish_logged(engine, b) != 0) {
      return fail(err, err_size,
                  "dedup coverage gap: the identities rebuilt from segments for the cold tier's quarantined runs "
                  "could not be published back into it (through seq=%llu). Refusing to start rather than serve with "
                  "them held only in memory.",
                  (unsigned long long)b);
    }
    engine->boot_proof->dedup_rebuilds.fetch_add(1);
    raise_rebuilt_through(engine, b);
    // Stage 14 passes this as the lower bound of its own rebuild. With 600 here and a recovered
    // seq of 1000, it has just the part above 600 left to do.
    out->rebuild_through = b;
    return 0;
  }

  // Only explains the refusal. Every path from here on returns -1, because the tier is unproven or
  // quarantined and the segments cannot replace it.
  if (hole) {
    ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "dedup_rebuild_blocked_by_emit_hole",
                       "[recovery] the %s tier needs a rebuild from segments, but %s records a range the query "
                       "emitter never wrote to them; the rebuild would miss those identities\n",
                       name, "emit_hole.marker");
  }
  // Checked before the coverage texts, since quarantined runs refuse the boot even when the
  // watermark itself was proven.
  if (q > 0) {
    ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "dedup_quarantine_refused_start",
                       "[recovery] %u quarantined cold-tier run(s) and no complete local source to rebuild them; "
                       "refusing to start (see runbooks.md, \"Cold-tier run quarantined\")\n",
                       unsigned(q));
    return fail(err, err_size,
                "dedup coverage lost: the \"%s\" tier quarantined %u unreadable run(s) at open and local segments "
                "(lowest seq=%llu) do not reach genesis to rebuild what they held. Refusing to start to avoid "
                "re-admitting committed transfers; restore the tier from a replica/backup or re-seed this node from "
                "a peer.",
                name, unsigned(q), (unsigned long long)lowest);
  }
  if (found) {
    return fail(err, err_size,
                "dedup coverage gap: checkpoint at seq=%llu delegates coverage to the \"%s\" tier through seq=%llu "
                "but that tier only covers seq=%llu, and local segments (lowest seq=%llu) do not reach genesis to "
                "rebuild. Refusing to start to avoid re-admitting committed transfers; restore the \"%s\" tier from "
                "a replica/backup, or re-seed this node from a peer (snapshot install). Do NOT delete the pidx "
                "checkpoint: without it this check cannot see the delegation.",
                (unsigned long long)label, name, (unsigned long long)d, (unsigned long long)t,
                (unsigned long long)lowest, name);
  }
  if (label > 0) {
    return fail(err, err_size,
                "dedup coverage unverifiable: checkpoint at seq=%llu under the \"%s\" backend carries no coverage "
                "record and has no matching legacy coverage sidecar, and local segments (lowest seq=%llu) do not "
                "reach genesis to rebuild. Refusing to start to avoid re-admitting committed transfers; restore the "
                "\"%s\" tier from a replica/backup, or re-seed this node from a peer (snapshot install).",
                (unsigned long long)label, name, (unsigned long long)lowest, name);
  }
  // Left for a run tier whose delegation extent is unknown: a label of 0 counts as proven, and
  // positive labels were answered above.
  return fail(err, err_size,
              "dedup coverage unverifiable: partition_idx.dat is missing or its header does not verify, so how far it "
              "delegated coverage to the \"%s\" tier is unknown, and local segments (lowest seq=%llu) do not reach "
              "genesis to rebuild. Refusing to start to avoid re-admitting committed transfers; restore the \"%s\" "
              "tier from a replica/backup, or re-seed this node from a peer (snapshot install).",
              name, (unsigned long long)lowest, name);
}

// ---------------------------------------------------------------------------------------------------------------
// Stage 12b.

namespace {

// The snapshot read again with the full reader: its dedup blob, loaded up to the snapshot seq. 0 loaded, 1 the
// deadline section is unusable, -1 failure.
int reload_from_full_read(LedgerEngine* engine, uint64_t snapshot_seq, uint64_t* blob_len) {
  const char* sdir = engine_snapshot_dir(engine);
  uint32_t account_count = 0;
  uint64_t meta_seq = 0, meta_term = 0, size = 0;
  // The metadata read comes first because it supplies the sizes of the account and blob buffers.
  // They hold at least one element, so the reader gets a valid pointer even for an empty snapshot.
  if (snapshot_store_read_meta(sdir, &account_count, &meta_seq, &meta_term, &size) != 0) return -1;
  // The buffers can be large, and a failed allocation throws. The handler at the end turns that
  // into -1, so the caller refuses the boot with a text instead of ending the process.
  try {
    std::vector<AccountRecord> accounts(std::max<uint32_t>(account_count, 1));
    std::vector<LedgerRecord> ledgers(4096);
    std::vector<SourceRecord> sources(65536);
    std::vector<CurrencyRecord> currencies(4096);
    std::vector<SourceAllowPair> allow(65536);
    std::vector<uint8_t> config(16384);
    std::vector<uint8_t> blob(size_t(std::max<uint64_t>(size, 1)));
    uint32_t na = 0, nl = 0, ns = 0, nc = 0, nw = 0, cl = 0;
    uint64_t dl = 0, seq = 0, term = 0;
    SnapshotLanesInfo lanes{};
    // The account and registry records read here are dropped on return; the full reader just needs
    // somewhere to put them. A seq other than the booted one means the file is not the generation
    // whose state was loaded, so its identities are not used.
    if (snapshot_store_read_full_v5(sdir, engine_storage_key(engine), accounts.data(), uint32_t(accounts.size()), &na,
                                    ledgers.data(), 4096, &nl, sources.data(), 65536, &ns, currencies.data(), 4096, &nc,
                                    allow.data(), 65536, &nw, config.data(), uint32_t(config.size()), &cl, &lanes,
                                    blob.data(), blob.size(), &dl, &seq, &term) != 0 ||
        seq != snapshot_seq) {
      return -1;
    }
    *blob_len = dl;
    // An empty section has no deadlines to check and counts as loaded. It also returns before the
    // watermark step, so it does not advance the tier.
    if (dl == 0) return 0;
    uint64_t left_out = 0;
    PartitionIndex* index = &engine->partition_index;
    // On a run tier the entries go through persist_into_tier in batches, while other tiers have
    // them loaded into the partition index. Both calls take the snapshot seq as the upper limit.
    int rc = recovery_tier_is_run(engine) != 0
                 ? pidx_store_load_dedup_upto_batches(index, index->partition_count, blob.data(), dl, &left_out,
                                                      snapshot_seq, persist_into_tier, engine->dedup_store)
                 : pidx_store_load_dedup_upto(index, index->partition_count, blob.data(), dl, &left_out, snapshot_seq);
    if (rc != 0) return -1;
    // By this point the entries are loaded, so 1 is not a failure. It tells the caller that they
    // lack usable deadlines, and the node must be marked uncovered.
    if (pidx_store_dedup_exp_ok(blob.data(), dl) == 0) return 1;
    // The watermark moves only when the loader left nothing out, the coverage latch still stands
    // and the tier supports it. Claiming coverage in any other case could let a later boot accept
    // a tier that lacks identities.
    if (left_out == 0 && snapshot_seq != 0 && engine->latches.dedup_coverage_ok.load() != 0 &&
        tier_supports_coverage(engine) && dedup_store_coverage_advance(engine->dedup_store, snapshot_seq) != 0) {
      ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "dedup_install_coverage_advance_failed",
                         "[%s] the inherited dedup set is durable in the cold tier but its coverage watermark could "
                         "not be advanced to seq=%llu; the tier keeps its lower watermark (nothing is pruned on its "
                         "strength)\n",
                         "recovery", (unsigned long long)snapshot_seq);
    }
    return 0;
  } catch (...) {
    return -1;
  }
}

}  // namespace

int recovery_snapshot_dedup_reload(LedgerEngine* engine, int snapshot_loaded, uint64_t snapshot_seq,
                                   const BootPidxResult* pidx, char* err, size_t err_size) {
  if (engine == nullptr || pidx == nullptr) return fail(err, err_size, "recovery: no engine");
  // The unknown label -1 becomes 0 here, so it is not turned into a huge unsigned seq when the
  // floor is raised below.
  uint64_t label = pidx->delegation_label > 0 ? uint64_t(pidx->delegation_label) : 0;
  // True when no checkpoint was accepted or the accepted one is behind. A base of 600 with
  // snapshot 800 reloads; a base of 800 already contains those identities and skips the read.
  if (snapshot_loaded != 0 && snapshot_seq > pidx->replay_base) {
    // TODO: on a run tier the section is streamed from the file first, through the install's clip-batch callback;
    // until that lands the full reader (the fallback) serves both tiers.
    uint64_t blob_len = 0;
    int rc = reload_from_full_read(engine, snapshot_seq, &blob_len);
    if (rc < 0) {
      return fail(err, err_size,
                  "could not reload the dedup section of the snapshot at seq=%llu, which no partition-index "
                  "checkpoint covers; refusing to start rather than re-admit pre-snapshot transfers",
                  (unsigned long long)snapshot_seq);
    }
    // An unusable deadline section does not stop the boot by itself. The node may go on once it
    // has been recorded as uncovered, and it is refused only when that record cannot be made.
    if (rc == 1 && recovery_mark_uncovered_bad_dexp(engine, snapshot_seq) != 0) {
      char path[1100];
      snprintf(path, sizeof path, "%s", engine_snapshot_dir(engine));
      return fail(err, err_size,
                  "the dedup deadline section of the snapshot at seq=%llu is unusable and recording this node as "
                  "dedup-uncovered failed (%s writing %s/dedup_uncovered.marker); refusing to start rather than "
                  "come up promotable over identities without their deadlines. Free space or fix the snapshot "
                  "directory and restart, or re-seed the node",
                  (unsigned long long)snapshot_seq, strerror(recovery_mark_uncovered_errno()), path);
    }
    ledger_log_message(LOG_LEVEL_INFO, COMPONENT, "recovery_dedup_from_snapshot",
                       "[recovery] no partition-index checkpoint covers snapshot seq=%llu; reloaded its dedup "
                       "section (%u bytes) so pre-snapshot identities this node holds no records for stay "
                       "deduplicated\n",
                       (unsigned long long)snapshot_seq, unsigned(blob_len));
  }
  // The three bounds are applied one by one because they can differ. After a rejected checkpoint
  // at 900 over snapshot 700, the base is 0 but the label still carries 900.
  engine_identity_seed_floor_raise(engine, pidx->replay_base);
  engine_identity_seed_floor_raise(engine, label);
  if (snapshot_loaded != 0) engine_identity_seed_floor_raise(engine, snapshot_seq);
  return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Stage 12c.

int recovery_install_settle(LedgerEngine* engine, const BootInstallResult* install, char* err, size_t err_size) {
  if (engine == nullptr || install == nullptr) return fail(err, err_size, "recovery: no engine");
  // Set by stage 10b only when it redid the replacement, so ordinary boots and superseded installs
  // leave here.
  if (install->settle_needed == 0) return 0;
  uint64_t p = install->pending;
  if (engine->config.data_dir[0] != 0 && engine->acct_store != nullptr) {
    acct_store_history_cut_installed(engine->acct_store, p);
  }
  InstallHiddenFacts facts{};
  // The facts go to the build only when the install record carried the extra fields; otherwise a
  // null pointer is passed. A boundary is reported only for a nonzero segment id, which keeps the
  // slot from being read without one.
  facts.committed_seq = install->extra.present != 0 ? install->extra.committed : p;
  facts.suffix_retained = install->extra.retained;
  facts.diverged = install->extra.div;
  facts.has_boundary = install->extra.present != 0 && install->extra.bseg != 0 ? 1 : 0;
  facts.boundary_segment = install->extra.bseg;
  facts.boundary_slot = install->extra.bslot;
  uint64_t hidden = 0, unverifiable = 0;
  // Runs after stage 12b, so the coverage latch passed here already reflects a marker downgraded
  // in stage 10a or a deadline section found unusable during the reload.
  if (install_hidden_build(engine, p, install->floor, int(engine->latches.dedup_coverage_ok.load()),
                           install->extra.present != 0 ? &facts : nullptr, &hidden, &unverifiable) != 0) {
    return fail(err, err_size,
                "could not rebuild the history verdict of the interrupted snapshot install at seq=%llu (%s); "
                "refusing to start rather than serve records it never posted",
                (unsigned long long)p, errno_text(errno));
  }
  install_clear_control_diverged(engine, p);
  // Comes last on purpose. Until this write the record still says pending, so a crash or refusal
  // in any step above makes the next boot redo the install.
  settle_install_floor(engine, install->floor, p);
  return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Stage 12d.

int recovery_purged_history_check(LedgerEngine* engine, int snapshot_loaded, uint64_t snapshot_seq,
                                  const BootPidxResult* pidx, char* err, size_t err_size) {
  if (engine == nullptr || pidx == nullptr) return fail(err, err_size, "recovery: no engine");
  // An accepted checkpoint supplies the identities of purged records, so the state of the segments
  // does not matter.
  if (pidx->replay_base != 0) return 0;
  SegmentDirectory* dir = engine->segments;
  if (dir == nullptr) return 0;
  uint64_t below = segment_dir_purged_below_id(dir);
  // An unreadable purge manifest refuses even with a good snapshot, because there is no purged seq
  // to compare the snapshot with.
  bool unknown = dir->floor_unknown != 0;
  bool refuse = unknown;
  if (below != 0) {
    // A snapshot makes up for purged segments only if it reaches the last purged seq and its
    // format version is at least 5. With records purged through 400, a snapshot at 350 refuses and
    // one at 400 passes.
    refuse = refuse || snapshot_loaded == 0 || snapshot_seq < segment_dir_purged_through_seq(dir) ||
             snapshot_store_read_version(engine_snapshot_dir(engine)) < 5;
  }
  if (!refuse) return 0;
  return fail(err, err_size,
              "history retention has purged record segments below id %llu (0 = unknown: the purge manifest is "
              "unreadable), and there is no partition-index checkpoint (and no snapshot dedup section) to take the "
              "purged transfers' identities from. Rebuilding the dedup index from the retained segments would "
              "re-admit retries of purged transfers; refusing to start. Restore partition_idx.dat from a backup or "
              "re-seed this node from a peer (snapshot install)",
              (unsigned long long)(unknown ? 0 : below));
}

// ---------------------------------------------------------------------------------------------------------------
// Stage 14.

int recovery_dedup_rebuilds_after_replay(LedgerEngine* engine, const BootCoverageResult* coverage,
                                         const BootPidxResult* pidx, uint64_t recovered_seq, int latch_restored_at_boot,
                                         char* err, size_t err_size) {
  if (engine == nullptr || coverage == nullptr || pidx == nullptr) return fail(err, err_size, "recovery: no engine");
  bool run = recovery_tier_is_run(engine) != 0;
  // The rebuilds run to the higher of the two: with a checkpoint at 600 and a recovered seq of 550
  // the target is 600, so identities known to the checkpoint are not left outside the range.
  uint64_t a = std::max(engine->rebuild.pidx_checkpoint_seq.load(), recovered_seq);
  if (coverage->rebuild_after_replay != 0) {
    if (engine_dedup_rebuild_from_segments_above(engine, coverage->rebuild_through, a) != 0) {
      return fail(err, err_size,
                  "dedup coverage gap: flash tier lost and the rebuild of the dedup index from local segments failed "
                  "(through seq=%llu). Refusing to start to avoid re-admitting committed transfers.",
                  (unsigned long long)a);
    }
    ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "dedup_coverage_rebuilt_from_segments",
                       "[recovery] dedup index rebuilt from segments through seq=%llu; republishing it into the cold "
                       "tier\n",
                       (unsigned long long)a);
    raise_rebuilt_through(engine, a);
    // Stage 12a has retired the runs it dealt with, so this acts only if the tier still reports
    // some. It waits for the rebuild for the same reason as there.
    if (engine->dedup_store != nullptr && dedup_store_quarantined(engine->dedup_store) != 0 &&
        dedup_store_retire_quarantined(engine->dedup_store) != 0) {
      return fail(err, err_size,
                  "the cold tier's quarantined runs could not be retired after the dedup index was rebuilt from "
                  "segments; refusing to start rather than serve on a tier that fails every lookup closed");
    }
    if (run && republish_logged(engine, a) != 0) {
      return fail(err, err_size,
                  "dedup coverage gap: the identities rebuilt from segments could not be published back into the "
                  "cold tier (through seq=%llu). Refusing to start rather than serve with them held only in memory.",
                  (unsigned long long)a);
    }
  }
  RecoveryLatchState& l = engine->latches;
  // Gives a missing-identity latch carried over from an earlier run a chance to clear. Failure in
  // this block does not refuse the boot: the latch is set again and the node starts with
  // admissions still refused.
  if (latch_restored_at_boot != 0 && l.dedup_missing_latched.load() != 0) {
    uint64_t missing = 0;
    int read_failed = engine_dedup_rebuild_from_segments_ex(engine, a, &missing) != 0;
    // A lowest missing seq of 0 means it was not recorded, and it is taken as 1, the strictest
    // assumption.
    uint64_t m = std::max<uint64_t>(l.dedup_missing_lowest.load(), 1);
    uint64_t lowest = recovery_segments_lowest_seq(engine);
    uint64_t floor = engine->boot_proof->install_floor.load();
    uint64_t bound = engine->boot_proof->dedup_rebuild_bound.load();
    bool single = engine->wal == nullptr || wal_lane_count(engine->wal) < 2;
    // The missing record must lie above the install floor and still be held by the segments, or by
    // the log on a single lane. With m 250, floor 0 and segments from 100 it is reachable. With
    // segments from 400 it is reachable only if there is one lane and a nonzero bound of at most
    // 250. A floor of 300 rules it out either way.
    bool reachable = floor < m && ((lowest != 0 && lowest <= m) || (single && bound != 0 && m >= bound));
    if (reachable && !read_failed && missing == 0) {
      // Tiers other than the run tier have no republish step here and count as done.
      bool republished = !run || engine_dedup_republish_rebuilt(engine, a) >= 0;
      if (!republished) {
        engine_dedup_rebuild_missing_latch(
            engine, 1, a,
            "the dedup rebuild from segments (its identities could not be republished into the cold tier)");
        return 0;
      }
      raise_rebuilt_through(engine, a);
      l.dedup_missing_cleared_through.store(m);
      l.dedup_missing_count.store(0);
      l.dedup_missing_lowest.store(0);
      l.dedup_missing_latched.store(0);
      // Coverage has other reasons to be withdrawn. If the uncovered marker or a replay hole is
      // still in force, clearing this latch must not restore it.
      if (l.dedup_uncovered.load() == 0 && l.replay_hole_seq.load() == 0) l.dedup_coverage_ok.store(1);
      ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "dedup_rebuild_missing_cleared",
                         "[recovery] the dedup index was rebuilt from segments through seq=%llu and every identity "
                         "re-created; admissions are no longer refused (the flag is removed at the next "
                         "checkpoint)\n",
                         (unsigned long long)a);
    } else {
      // The count does not drop below what was latched before, nor below 1. Missing 3 with 5
      // stored stays 5, and missing 0 with 0 stored gives 1, so a failed attempt cannot look like
      // an empty latch.
      uint64_t count = std::max<uint64_t>(missing, std::max<uint64_t>(l.dedup_missing_count.load(), 1));
      // A read failure is named first, because the missing count cannot be relied on when a
      // segment did not read. The last text remains for a rebuild that found nothing missing but
      // could not reach the lowest missing record.
      const char* what = read_failed    ? "the dedup rebuild from segments (a segment would not read)"
                         : missing != 0 ? "the dedup rebuild from segments"
                                        : "the dedup rebuild from segments (the lowest missing record is no longer on "
                                          "this node)";
      engine_dedup_rebuild_missing_latch(engine, count, a, what);
      if (!reachable) {
        ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "dedup_rebuild_missing_unreachable",
                           "[recovery] the lowest missing identity's record (seq=%llu) is no longer on this node "
                           "(oldest retained segment starts at %llu, install floor %llu): no rebuild here can "
                           "re-create it. Admissions stay refused; re-seed this node from a peer (wipe its data "
                           "directory and let it join by snapshot install)\n",
                           (unsigned long long)m, (unsigned long long)lowest, (unsigned long long)floor);
      }
    }
  }
  // Resolves the placeholder of a replay from genesis if no rebuild above has replaced it. The
  // applied seq is final by now, so it is the true end of what the replay restored.
  if (engine->boot_proof->dedup_rebuilt_through.load() == -1) {
    engine->boot_proof->dedup_rebuilt_through.store(int64_t(engine->applied.applied_seq.load()));
  }
  return 0;
}
