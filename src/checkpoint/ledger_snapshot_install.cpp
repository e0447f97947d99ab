// Snapshot install on a follower (see ledger_snapshot_install.h): the staged replacement of the node's state by a
// shipped snapshot, its undo before the WAL reset, its halt after it, and the loader callbacks boot shares.
// Invariant: the durable order is marker (uncovered), install floor (pending), gaps, segment mark, set-aside, WAL
// reset; a refusal undoes them in reverse, and after the reset nothing is undone (boot settles from the files).
// Called by the server's snapshot handler with the install window and the apply lock held by it.
#include "checkpoint/ledger_snapshot_install.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "apply/ledger_apply_metadata.h"
#include "apply/ledger_boot_load.h"
#include "apply/ledger_emit_cert.h"
#include "apply/ledger_query_emit.h"
#include "checkpoint/ledger_install_gap.h"
#include "checkpoint/ledger_install_hidden.h"
#include "checkpoint/ledger_qidx_publish.h"
#include "checkpoint/ledger_snapshot_state.h"
#include "checkpoint/ledger_state_snapshot.h"
#include "cluster/ledger_cluster.h"
#include "dedup/ledger_dedup_store.h"
#include "engine/ledger_engine.h"
#include "foundation/ledger_crc32.h"
#include "foundation/ledger_durable.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_status.h"
#include "planning/ledger_io_stats.h"
#include "query/ledger_query_state.h"
#include "store/ledger_dedup_section.h"
#include "store/ledger_pidx_checkpoint.h"
#include "twophase/ledger_pending.h"
#include "wal/wal.h"

// The position in this array is the bit number in InstallRun::aside_bits, shared by set_aside,
// restore_aside and discard_preinstall. Moving only the second file sets bit 1 (value 2); moving
// all three gives 7.
const char* const INSTALL_PREV_NAMES[INSTALL_PREV_NAME_COUNT] = {"state_snapshot.dat.prev", "partition_idx.dat.prev",
                                                                 "dedup_coverage.prev"};

namespace {

// Test seam: only engine_test_set_install_dedup_ram_max moves it off the default.
std::atomic<uint64_t> g_install_dedup_ram_max{INSTALL_DEDUP_RAM_MAX_DEFAULT};

// Pause between two looks at the uncommitted count. With the default wait of 5000 ms this makes
// about 1000 looks at most.
constexpr uint32_t UNC_SETTLE_POLL_MS = 5;
constexpr uint32_t UNC_SETTLE_DEFAULT_MS = 5000;  // when quorum_ack_timeout_ms is 0
// A snapshot taken with the chain off records 255, because 0 already means that the mode was not
// recorded. check_chain_mode turns 255 back into mode 0 before it compares.
constexpr uint32_t CHAIN_MODE_OFF_RECORDED = 255;
constexpr uint32_t CHAIN_MODE_NOT_RECORDED = 0;

// The partition of an identity: its first 12 bits, masked to the partition count (the index's own routing).
uint32_t partition_of(const uint8_t* id, uint32_t partition_count) {
  // Bytes 0xAB 0xCD give 0xAB0 | 0xC = 0xABC; with 256 partitions the mask 0xFF leaves 0xBC,
  // partition 188. The mask needs a power-of-two count, and 12 bits reach at most 4096 partitions.
  return ((uint32_t(id[0]) << 4) | (id[1] >> 4)) & (partition_count - 1);
}

// True when the cold tier offers either persist callback. dedup_prechecks and reload_identities
// ask the same question, so the load after the reset follows the split between RAM and cold tier
// that was checked before it.
bool cold_can_persist(const LedgerEngine* engine) {
  const DedupStoreHandle* h = engine->dedup_store;
  return h != nullptr && h->ops != nullptr && (h->ops->persist_batch != nullptr || h->ops->persist_batch_uncovered);
}

// snprintf returns the length the full path would have had, so a result equal to the buffer size
// already means truncation. With 1200 bytes, 1199 characters fit and 1200 are refused, which keeps
// a cut path from being opened, renamed or unlinked.
int join_path(char* out, size_t size, const char* dir, const char* name, const char* suffix) {
  int n = snprintf(out, size, "%s/%s%s", dir, name, suffix);
  return n < 0 || size_t(n) >= size ? -1 : 0;
}

// The marker found at the start, so a refusal can put it back.
enum class MarkerFound { ABSENT, BYTES, UNREADABLE };

// Holds the marker twice: the file's bytes as found and the four latch words from memory.
// restore_marker puts each back from its own copy and does not parse one out of the other.
struct SavedMarker {
  MarkerFound found = MarkerFound::ABSENT;
  char bytes[256] = {};
  int len = 0;
  uint8_t uncovered = 0, valid = 0, covering = 0;
  uint64_t label = 0;
};

// Sorts the file into absent, 1 to 255 bytes, or unreadable. The read asks for 256 bytes so that
// an oversized file shows itself: a result of 256 counts as unreadable, as do an empty file and a
// read error.
void read_marker(LedgerEngine* engine, SavedMarker* out) {
  char path[1200];
  if (join_path(path, sizeof(path), engine_snapshot_dir(engine), DEDUP_UNCOVERED_MARKER_FILE, "") != 0) {
    out->found = MarkerFound::UNREADABLE;
    return;
  }
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only ENOENT proves there was no marker. Any other open error is kept apart, because undoing
    // it by deleting the file could erase a record that the node is uncovered.
    out->found = errno == ENOENT ? MarkerFound::ABSENT : MarkerFound::UNREADABLE;
    return;
  }
  ssize_t n = ledger_read_full(fd, out->bytes, 256);
  close(fd);
  if (n >= 1 && n <= 255) {
    out->found = MarkerFound::BYTES;
    out->len = int(n);
  } else {
    out->found = MarkerFound::UNREADABLE;
  }
}

// One install run: what it read, what it changed and what a refusal puts back.
struct InstallRun {
  LedgerEngine* engine = nullptr;
  const char* dir = nullptr;
  // Names the step in progress for the refusal and halt messages. It is set before the step runs
  // and points at string literals, so nothing has to be freed.
  const char* stage = "";
  // Snapshot content.
  std::vector<AccountRecord> accounts;
  std::vector<LedgerRecord> ledgers;
  std::vector<SourceRecord> sources;
  std::vector<CurrencyRecord> currencies;
  std::vector<SourceAllowPair> allow;
  uint32_t na = 0, nl = 0, ns = 0, nc = 0, nal = 0;
  SnapshotLaneSeqs lanes{};
  SnapshotChainInfo chain{};
  uint64_t label = 0, term = 0;
  uint32_t version = 0;
  uint64_t dedup_len = 0;
  uint8_t* dedup_blob = nullptr;  // the section in RAM (pre-read at the checks, reused after the reset)
  uint64_t replay_hole = 0;
  int config_status = 0;
  std::vector<uint8_t> config;
  bool covering = false;
  // Retain decision.
  bool retained = false;
  // retained implies log_matches. log_matches without retained means the log holds the snapshot's
  // entry as its very last frame, so there is no suffix to keep.
  bool log_matches = false;
  uint64_t wal_last = 0;
  // Undo state.
  uint32_t aside_bits = 0;
  // This flag, like floor_written, gaps_taken and meta_added, is raised before the write it
  // describes. A write that fails halfway may have changed the file, and the undo has to cover
  // that too.
  bool marker_written = false;
  SavedMarker marker;
  bool floor_written = false;
  int floor_found = 0;
  uint64_t saved_floor = 0, saved_pending = 0;
  InstallFloorExtra saved_extra{};
  bool gaps_taken = false;
  SeqRange saved_gaps[INSTALL_GAP_MAX] = {};
  uint32_t saved_gap_count = 0;
  bool meta_added = false;
  SeqRange saved_meta[ENGINE_META_GAP_MAX] = {};
  uint32_t saved_meta_count = 0;
  bool emit_install_active = false;
  bool gate_entered = false;
  uint64_t gate_token = 0;
  // Positions worked out on the way.
  uint64_t floor = 0;
  // Highest seq through which this node can vouch for its records. When it is below the label, the
  // range from the next seq up to the label becomes a recorded gap.
  uint64_t records_complete = 0;  // E
  InstallFloorExtra extra{};
  ~InstallRun() {
    free(dedup_blob);
    // Covers every refusal and halt after the gate was entered. The successful path leaves the
    // gate earlier itself and clears the flag, so the token is not handed back twice.
    if (gate_entered) engine_install_rebuild_gate_exit(engine, gate_token);
  }
};

uint64_t engine_commit_index(LedgerEngine* engine) {
  // A clustered node's commit index is the cluster's; a node without peers commits what it applied or what
  // replication reported for its log.
  ClusterState* cluster = engine->runtime.cluster;
  if (cluster_has_peers(cluster)) return cluster_commit_index(cluster);
  uint64_t c = engine->applied.applied_seq.load();
  // Takes the larger of the two, since either may run ahead: applied 90 with lane 0 reported at 95
  // gives 95. Without peers only lane 0 is consulted.
  return std::max(c, engine->apply_driver.replica_committed[0].load());
}

uint64_t applied_or_emitted(LedgerEngine* engine) {
  uint64_t applied = engine->applied.applied_seq.load();
  // The emitter may have written records past the applied position. With applied 100 and an active
  // emitter at 104 the answer is 104; an inactive emitter's cursor is ignored.
  return engine_query_emit_active(engine) ? std::max(applied, engine_query_emit_cursor(engine)) : applied;
}

void log_refusal(const InstallRun& r) {
  ledger_log_message(LOG_LEVEL_WARN, "snapshot", "install_refused",
                     "[snapshot] install of seq=%llu refused at stage=%s before the WAL reset; this node keeps its "
                     "current state and the install can be retried\n",
                     (unsigned long long)r.label, r.stage);
}

// Moves the set-aside generation back; answers whether the directory sync held.
void restore_aside(InstallRun& r) {
  // Does nothing when no file was moved. A bit is cleared only after its rename succeeded, so a
  // bit left set means the file still carries the set-aside suffix.
  if (r.aside_bits == 0) return;
  for (uint32_t i = 0; i < INSTALL_PREV_NAME_COUNT; i++) {
    if ((r.aside_bits & (1u << i)) == 0) continue;
    char from[1200], to[1200];
    if (join_path(from, sizeof(from), r.dir, INSTALL_PREV_NAMES[i], INSTALL_PREINSTALL_SUFFIX) == 0 &&
        join_path(to, sizeof(to), r.dir, INSTALL_PREV_NAMES[i], "") == 0 && rename(from, to) == 0) {
      r.aside_bits &= ~(1u << i);
    }
  }
  // A rename survives a crash only once the directory is synced. A failure here is logged and the
  // rest of the undo goes on, because the gaps, the floor and the marker still have to be put
  // back.
  if (ledger_fsync_dir(r.dir) != 0) {
    ledger_log_message(LOG_LEVEL_WARN, "recovery", "install_prev_restore_not_durable",
                       "[install] restoring the pre-install fallback generation near %s: directory fsync failed "
                       "(%s); a crash now may leave no .prev fallback\n",
                       r.dir, strerror(errno));
  }
}

void restore_marker(InstallRun& r) {
  LedgerEngine* engine = r.engine;
  RecoveryLatchState& l = engine->latches;
  // The marker file and the latch words that mirror it change under one lock, so a reader taking
  // the lock does not meet a file and memory that disagree.
  std::lock_guard<std::mutex> g(l.dedup_uncovered_mutex);
  if (r.marker_written) {
    int rc = -1;
    // Bytes are written back as found and an absent file is removed again. An unreadable one
    // matches neither branch, keeps rc at -1 and takes the fail-closed path below.
    if (r.marker.found == MarkerFound::BYTES) {
      rc = dedup_uncovered_write_raw(engine, r.marker.bytes, r.marker.len);
    } else if (r.marker.found == MarkerFound::ABSENT) {
      rc = dedup_uncovered_clear(engine);
    }
    if (rc != 0) {
      // errno is saved first because writing the substitute marker can overwrite it. If no error
      // number was left, the log falls back to EIO.
      int saved = errno;
      char text[128];
      int n = snprintf(text, sizeof(text), "%slabel=0 covering=0 bound=0 mclock=0\n", DEDUP_UNCOVERED_HEADER);
      (void)dedup_uncovered_write_raw(engine, text, n);
      // Memory is set to uncovered whatever became of the substitute write, so the running node
      // does not claim coverage after its original record was lost.
      l.dedup_uncovered.store(1);
      l.dedup_uncovered_marker_valid.store(1);
      l.dedup_uncovered_covering.store(0);
      l.dedup_uncovered_label.store(0);
      l.dedup_coverage_ok.store(0);
      ledger_log_message(LOG_LEVEL_ERROR, "cluster", "dedup_uncovered_restore_failed",
                         "[snapshot] a failed install could not put the dedup-coverage marker it found back (%s); "
                         "this node is recorded dedup-UNCOVERED (fail closed) until an install that ships full "
                         "coverage\n",
                         strerror(saved != 0 ? saved : EIO));
    } else {
      l.dedup_uncovered.store(r.marker.uncovered);
      l.dedup_uncovered_marker_valid.store(r.marker.valid);
      l.dedup_uncovered_covering.store(r.marker.covering);
      l.dedup_uncovered_label.store(r.marker.label);
    }
  }
  // Lowered even when no marker was written, because refuse also runs for stages that come before
  // mark_uncovered.
  l.dedup_uncovered_install_hold.store(0);
}

// Undo on refusal, in the order that leaves the most restrictive state standing longest.
int refuse(InstallRun& r, int* out_past_reset) {
  // Works from any stage: each step looks at the flag or bits its forward step left behind, so an
  // early refusal skips nearly all of them. The marker goes last, which keeps the node uncovered
  // until files, gaps and floor are back. A failed undo step is logged and does not stop the next
  // one.
  LedgerEngine* engine = r.engine;
  log_refusal(r);
  if (r.emit_install_active) engine_query_emit_set_install_active(engine, 0);
  restore_aside(r);
  if (r.gaps_taken) {
    if (engine_install_gap_set(engine, r.saved_gaps, r.saved_gap_count) != 0) {
      ledger_log_message(LOG_LEVEL_WARN, "snapshot", "install_record_gap_restore_failed",
                         "[snapshot] a failed install could not remove the record gap it recorded (%s); reads "
                         "reaching it refuse (fail closed)\n",
                         strerror(errno));
    }
  }
  // The metadata-history gap of a refused install is no gap at all: the node never skipped those seqs. Cutting the
  // range out and adding back what was there before leaves the list as it was.
  if (r.meta_added) {
    // Example with records complete to 100 and label 150: the install added 101..150 to a list
    // that held 81..120. Filling 101..150 leaves 81..100, and the loop then adds 81..120 again
    // because it overlaps the range that was cut.
    bool ok = engine_meta_gap_fill(engine, r.records_complete, r.label) == 0;
    for (uint32_t i = 0; i < r.saved_meta_count; i++) {
      if (r.saved_meta[i].lo < r.label && r.records_complete < r.saved_meta[i].hi) {
        // The call stands left of the test on ok, so each overlapping range is still added back
        // after an earlier one failed.
        ok = engine_meta_gap_add(engine, r.saved_meta[i].lo, r.saved_meta[i].hi) == 0 && ok;
      }
    }
    if (!ok) {
      ledger_log_message(LOG_LEVEL_WARN, "snapshot", "install_record_gap_restore_failed",
                         "[snapshot] a failed install could not remove the record gap it recorded (%s); reads "
                         "reaching it refuse (fail closed)\n",
                         strerror(errno));
    }
  }
  if (r.floor_written) {
    int rc = 0;
    // A floor that was read is written back with its old pending value, and with the extra fields
    // only if they were present. In the other case the file is removed and the directory synced,
    // so that the removal lasts through a crash.
    if (r.floor_found == 1) {
      const InstallFloorExtra* extra = r.saved_extra.present ? &r.saved_extra : nullptr;
      rc = install_floor_write(engine, r.saved_floor, r.saved_pending, extra);
    } else {
      char path[1200];
      rc = join_path(path, sizeof(path), r.dir, DEDUP_INSTALL_FLOOR_FILE, "");
      if (rc == 0 && unlink(path) != 0 && errno != ENOENT) rc = -1;
      if (rc == 0) rc = ledger_fsync_dir(r.dir);
    }
    if (rc != 0) {
      ledger_log_message(LOG_LEVEL_WARN, "snapshot", "install_floor_restore_failed",
                         "[snapshot] a failed install could not put the install floor back (%s); harmless -- boot "
                         "caps it at the snapshot it loads\n",
                         strerror(errno));
    }
  }
  restore_marker(r);
  if (out_past_reset != nullptr) *out_past_reset = 0;
  return -1;
}

// From the reset on there is no old state to return to. The engine and its WAL are stopped
// instead, and the caller learns through out_past_reset=1 that this was not a retryable refusal.
// r.stage tells the operator which step failed.
int halt(InstallRun& r, int* out_past_reset) {
  LedgerEngine* engine = r.engine;
  if (engine->wal != nullptr) {
    engine_halt_fmt(engine, "engine", "snapshot_install_partial",
                    "snapshot install failed at stage=%s after WAL reset \xe2\x80\x94 engine state inconsistent; "
                    "halting reads+writes, node must restart to re-install",
                    r.stage);
    wal_fail_closed(engine->wal, "snapshot install failed after WAL reset");
  }
  if (out_past_reset != nullptr) *out_past_reset = 1;
  return -1;
}

// The install refuses while an account carries a staged effect not yet durable: loading over it would let the
// stage's later settle (retire or roll back) act on the installed balances. A deposed leader's stages settle
// within the quorum time-out, so the wait is bounded by it. Nothing was changed yet when it refuses.
void log_uncommitted(uint64_t count) {
  ledger_log_message(LOG_LEVEL_ERROR, "core", "install_with_uncommitted",
                     "[install] %llu account(s) still carry an uncommitted (staged, not durable) effect at a snapshot "
                     "install; reads of those slots are wrong until the in-flight stage resolves\n",
                     (unsigned long long)count);
}

// Returns false in every case, so a caller can count, log and refuse in one return statement.
bool uncommitted_refusal(InstallRun& r, uint64_t count) {
  r.engine->maint.unc_install_refused_total.fetch_add(1);
  log_uncommitted(count);
  return false;
}

// Then no write may be inside the write barrier either: a durable write still settling (a rollback releasing its
// hold waits for the apply lock the caller holds) would touch records and identities the install replaces. The
// barrier is drained and reopened at once; a writer that cannot drain in the time left refuses the install, and
// once the caller lets the apply lock go it finishes, so the next attempt installs.
bool wait_uncommitted_settled(InstallRun& r) {
  LedgerEngine* engine = r.engine;
  uint32_t timeout_ms =
      engine->config.quorum_ack_timeout_ms != 0 ? engine->config.quorum_ack_timeout_ms : UNC_SETTLE_DEFAULT_MS;
  // The product is formed in 64 bits: 5000 ms is 5000000000 ns, which no longer fits in 32 bits.
  const uint64_t deadline_ns = ledger_mono_ns() + uint64_t(timeout_ms) * 1000000ull;
  for (;;) {
    // The count is read before the deadline is looked at, so a stage that settles during the last
    // pause still lets the install go on.
    uint64_t count = ledger_account_dir_unc_count(&engine->accounts);
    if (count == 0) break;
    if (ledger_mono_ns() >= deadline_ns) return uncommitted_refusal(r, count);
    timespec pause{0, long(UNC_SETTLE_POLL_MS) * 1000000L};
    nanosleep(&pause, nullptr);
  }
  uint64_t now_ns = ledger_mono_ns();
  // The barrier gets what the first wait left over. With a 5000 ms limit and 1200 ms spent, 3800
  // ms remain; the call below is given at least 1 ms even when nothing is left.
  uint32_t left_ms = now_ns < deadline_ns ? uint32_t((deadline_ns - now_ns) / 1000000ull) : 0;
  if (engine_cut_close(engine, std::max<uint32_t>(left_ms, 1)) != 0) {
    engine->maint.unc_install_refused_total.fetch_add(1);
    ledger_log_message(LOG_LEVEL_ERROR, "core", "install_writes_unsettled",
                       "[install] a write is still settling after %u ms; refusing the install before anything "
                       "changed, it can be retried once the write finished\n",
                       timeout_ms);
    return false;
  }
  // Counted while the barrier is still closed, because a new write could stage an effect as soon
  // as it opens. The barrier is reopened before the result is reported, so neither outcome leaves
  // writers shut out.
  uint64_t late = ledger_account_dir_unc_count(&engine->accounts);
  engine_cut_open(engine);
  return late == 0 || uncommitted_refusal(r, late);
}

// Stage 2: the snapshot's content; the streaming read first, then the whole-file read.
bool read_snapshot(InstallRun& r) {
  // Fills r with the snapshot's content and changes nothing on the node. A false answer leaves
  // r.stage at the allocation or at the read that failed, and a label of 0 is refused as well.
  LedgerEngine* engine = r.engine;
  uint32_t cap = uint32_t(std::max<uint64_t>(1, std::min<uint64_t>(engine->config.max_accounts, UINT32_MAX)));
  // A vector that cannot grow throws; the catch turns this into an ordinary refusal, so that no
  // exception leaves the install.
  try {
    r.accounts.resize(cap);
    r.ledgers.resize(SNAPSHOT_MAX_LEDGERS);
    r.sources.resize(SNAPSHOT_MAX_SOURCES);
    r.currencies.resize(SNAPSHOT_MAX_CURRENCIES);
    r.allow.resize(SNAPSHOT_MAX_ALLOW);
    r.config.resize(SNAPSHOT_CCFG_MAX);
  } catch (...) {
    r.stage = "alloc";
    return false;
  }
  r.stage = "snapshot-read";
  int fd = -1;
  uint64_t offset = 0;
  int rc = snapshot_store_read_full_streaming(
      r.dir, engine_storage_key(engine), r.accounts.data(), cap, &r.na, r.ledgers.data(), SNAPSHOT_MAX_LEDGERS, &r.nl,
      r.sources.data(), SNAPSHOT_MAX_SOURCES, &r.ns, r.currencies.data(), SNAPSHOT_MAX_CURRENCIES, &r.nc,
      r.allow.data(), SNAPSHOT_MAX_ALLOW, &r.nal, &r.lanes, &r.chain, &fd, &offset, &r.dedup_len, &r.label, &r.term);
  // The descriptor is not kept. The dedup section is located afresh in the prechecks and again at
  // the load, each with its own descriptor.
  if (fd >= 0) close(fd);
  if (rc != 0) {
    // A sealed or older file: the whole-file read, with room for a dedup section as large as the file.
    uint32_t n = 0;
    uint64_t size = 0, seq = 0, term = 0;
    if (snapshot_store_read_meta(r.dir, &n, &seq, &term, &size) != 0) return false;
    // The section is part of the file, so a buffer as large as the file can hold it. A size of 0
    // asks for 1 byte, because malloc(0) may return null and would look like a failed allocation.
    r.dedup_blob = static_cast<uint8_t*>(malloc(size == 0 ? 1 : size_t(size)));
    if (r.dedup_blob == nullptr) {
      r.stage = "alloc";
      return false;
    }
    memset(&r.chain, 0, sizeof(r.chain));
    uint32_t config_len = 0;
    if (snapshot_store_read_full_v6(r.dir, engine_storage_key(engine), r.accounts.data(), cap, &r.na, r.ledgers.data(),
                                    SNAPSHOT_MAX_LEDGERS, &r.nl, r.sources.data(), SNAPSHOT_MAX_SOURCES, &r.ns,
                                    r.currencies.data(), SNAPSHOT_MAX_CURRENCIES, &r.nc, r.allow.data(),
                                    SNAPSHOT_MAX_ALLOW, &r.nal, r.config.data(), SNAPSHOT_CCFG_MAX, &config_len,
                                    &r.lanes, r.dedup_blob, size, &r.dedup_len, &r.chain, &r.label, &r.term) != 0) {
      return false;
    }
    // Without a section the buffer is dropped, so a non-null dedup_blob means that section bytes
    // are really there. dedup_prechecks relies on this to decide whether it still has to read
    // them.
    if (r.dedup_len == 0) {
      free(r.dedup_blob);
      r.dedup_blob = nullptr;
    }
  }
  // The per-thread slots the read filled: taken now, before any other read of this thread replaces them.
  r.replay_hole = snapshot_store_read_replay_hole();
  r.config_status = snapshot_store_read_cluster_config_status();
  uint32_t config_len = snapshot_store_read_cluster_config(r.config.data(), r.config.size());
  // A config longer than the limit is shrunk or grown to exactly one byte above it. That size is a
  // sign for replace_state, which refuses anything over the limit and does not adopt a cut-off
  // member list.
  r.config.resize(config_len <= SNAPSHOT_CCFG_MAX ? config_len : SNAPSHOT_CCFG_MAX + 1);
  uint64_t seq = 0;
  // The version comes from a separate look at the file. If its seq differs from the label just
  // read, the two do not describe the same snapshot.
  if (snapshot_store_peek_version(r.dir, &r.version, &seq) != 0 || seq != r.label) return false;
  // A snapshot without lane positions is treated as one lane standing at the label, so the later
  // steps need no special case. Label 150 gives lane 0 position 150 and global_seq 150.
  if (r.lanes.lane_count == 0) {
    r.lanes.lane_count = 1;
    r.lanes.global_seq = r.label;
    r.lanes.lane_seqs[0] = r.label;
  }
  return r.label != 0;
}

// Stage 3. True when the install may go on.
bool check_chain_mode(InstallRun& r) {
  // Without chain entries there is nothing to compare or seed, and the node's own mode does not
  // matter.
  if (r.chain.entry_count == 0) return true;
  LedgerEngine* engine = r.engine;
  uint32_t node_mode = engine->wal != nullptr ? wal_chain_mode(engine->wal) : 0;
  uint32_t recorded = r.chain.mode & 0xFF;
  if (recorded == CHAIN_MODE_NOT_RECORDED) {
    if (node_mode != 0) {
      ledger_log_message(LOG_LEVEL_WARN, "wal", "chain_snapshot_mode_mismatch",
                         "[snapshot] installed snapshot's chain heads record no wal_chain_mode (written before the "
                         "field), this node runs %u: not seeding them, the chain stays paused\n",
                         node_mode);
      for (uint32_t i = 0; i < r.chain.entry_count && i < SNAPSHOT_MAX_CHAIN_ENTRIES; i++) {
        SnapshotChainEntry* e = &r.chain.entries[i];
        // The entry keeps its seq but loses its head. retain_decision and reseed_chain both test
        // for a valid head, so these entries are passed over there without a further flag.
        snapshot_chain_entry_set(e, snapshot_chain_entry_seq(e), 0, nullptr);
      }
    }
    return true;
  }
  // A recorded 255 becomes 0 and matches a node with the chain off. A recorded 1 on a node running
  // 2 is refused, because heads computed in one mode cannot continue a chain in another.
  uint32_t mode = recorded == CHAIN_MODE_OFF_RECORDED ? 0 : recorded;
  if (mode == node_mode) return true;
  engine->snapshot->install_chain_mode_refusals.fetch_add(1);
  ledger_log_message(LOG_LEVEL_ERROR, "wal", "chain_snapshot_mode_refused",
                     "[snapshot] refusing the install: the snapshot's chain was computed in wal_chain_mode=%u, this "
                     "node runs wal_chain_mode=%u, and the mode is fixed per data directory. This node cannot catch "
                     "up from this leader. Run every node of a cluster in one mode: restart this node with "
                     "wal_chain_mode=%u after wiping its data directory and its wal_dir (it then re-seeds from this "
                     "leader); runbooks.md section 19\n",
                     mode, node_mode, mode);
  return false;
}

// The snapshot's dedup section read whole into r.dedup_blob and checked against its CRC. False with r.stage naming
// the allocation (r.dedup_blob stays null) or the read that failed.
bool read_dedup_blob(InstallRun& r, const char* alloc_stage, const char* read_stage) {
  r.stage = alloc_stage;
  r.dedup_blob = static_cast<uint8_t*>(malloc(size_t(r.dedup_len)));
  if (r.dedup_blob == nullptr) return false;
  r.stage = read_stage;
  int fd = -1;
  uint64_t off = 0, len = 0;
  uint32_t crc = 0;
  uint16_t ver = 0;
  // The length is compared before the read, because the buffer was allocated for r.dedup_len and a
  // longer section would run past it. The CRC is then taken over the bytes in memory, the same
  // ones the load uses later.
  bool ok =
      snapshot_store_locate_dedup_section(r.dir, engine_storage_key(r.engine), &fd, &off, &len, &crc, &ver) == 0 &&
      len == r.dedup_len && ledger_pread_full(fd, r.dedup_blob, size_t(len), off) == ssize_t(len) &&
      wal_crc32(r.dedup_blob, size_t(len)) == crc;
  if (fd >= 0) close(fd);
  return ok;
}

// Stage 6. True when the identity set can be installed.
bool dedup_prechecks(InstallRun& r) {
  // Looks ahead for what would stop the identity load after the reset: an unreadable section, a
  // set that does not fit, or a section too large without a tier to stream into. Here each of them
  // is still a refusal. It also works out r.covering.
  LedgerEngine* engine = r.engine;
  uint64_t uncovered = 0;
  bool label_known = true;
  if (r.dedup_len == 0) {
    // Without a section, a snapshot of version 5 or later counts as covering. For an older one the
    // missing section proves nothing.
    r.covering = r.version >= 5;
    return true;
  }
  uint64_t ram_max = g_install_dedup_ram_max.load();
  bool persist = cold_can_persist(engine);
  if (r.dedup_len <= ram_max) {
    if (r.dedup_blob == nullptr) {
      if (!read_dedup_blob(r, "dedup-precheck-alloc", "dedup-blob-read-precheck")) {
        // A null buffer means the allocation failed, and the stage already says so. A buffer that
        // exists but failed the read or the CRC is reported below.
        if (r.dedup_blob == nullptr) return false;
        ledger_log_message(LOG_LEVEL_WARN, "storage", "install_precheck_failed",
                           "[snapshot] dedup section (%llu bytes) is NOT readable \xe2\x80\x94 aborting the install "
                           "BEFORE the WAL reset. The WAL is intact and this node keeps its current state; the "
                           "install can be retried. Previously this was discovered after the reset and fail-stopped "
                           "the node with neither its old WAL nor a complete snapshot.\n",
                           (unsigned long long)r.dedup_len);
        return false;
      }
    }
    r.stage = "dedup-section-exceeds-resident";
    uint64_t rows = 0;
    uint32_t partition = 0;
    // With a persisting cold tier only the open holds need room in RAM, since
    // install_persist_batch_cb sends the finished rows to the tier. Without one, all rows must
    // fit. A negative answer means that the section could not be evaluated.
    int over = pidx_store_dedup_overflows_resident(&engine->partition_index, engine->partition_index.partition_count,
                                                   r.dedup_blob, r.dedup_len, r.label, persist ? 1 : 0, &rows,
                                                   &partition);
    if (over < 0) {
      r.stage = "dedup-blob-read-precheck";
      return false;
    }
    if (over > 0) {
      ledger_log_message(LOG_LEVEL_ERROR, "storage", "install_precheck_failed",
                         "[snapshot] the snapshot's dedup set does not fit this node's resident dedup index: "
                         "partition %u must hold %llu %s, beyond what idem_slab_max_slots=%u allows. Refusing the "
                         "install BEFORE the WAL reset -- the WAL is intact and this node keeps its current state. "
                         "%s\n",
                         partition, (unsigned long long)rows, persist ? "open holds" : "entries",
                         unsigned(engine->config.idem_slab_max_slots),
                         persist ? "Raise the cap" : "Configure a cold dedup tier (dedup_backend) or raise the cap");
      return false;
    }
    // A coverage label that cannot be read does not refuse the install. It only keeps r.covering
    // false, so the marker makes no claim the section does not back.
    label_known = pidx_store_dedup_peek_coverage(r.dedup_blob, r.dedup_len, &uncovered) == 0;
  } else {
    if (!persist) {
      r.stage = "dedup-section-too-large";
      ledger_log_message(LOG_LEVEL_WARN, "storage", "install_precheck_failed",
                         "[snapshot] dedup section (%llu bytes) is too large to load in RAM and this node has no "
                         "streaming dedup tier (dedup_backend); refusing the install BEFORE the WAL reset -- the WAL "
                         "is intact and this node keeps its current state\n",
                         (unsigned long long)r.dedup_len);
      return false;
    }
    r.stage = "dedup-blob-read-precheck";
    int fd = -1, lost = 0;
    uint64_t off = 0, len = 0;
    uint32_t crc = 0;
    uint16_t ver = 0;
    bool ok =
        snapshot_store_locate_dedup_section(r.dir, engine_storage_key(engine), &fd, &off, &len, &crc, &ver) == 0 &&
        pidx_store_load_dedup_from_fd_ex(fd, off, len, crc, nullptr, nullptr, &uncovered, &lost) == 0;
    if (fd >= 0) close(fd);
    if (!ok) {
      ledger_log_message(LOG_LEVEL_WARN, "storage", "install_precheck_failed",
                         "[snapshot] dedup section (%llu bytes) is NOT readable \xe2\x80\x94 aborting the install "
                         "BEFORE the WAL reset. The WAL is intact and this node keeps its current state; the install "
                         "can be retried.\n",
                         (unsigned long long)r.dedup_len);
      return false;
    }
  }
  // All three must hold: a version that records coverage, a label that could be read, and a label
  // of 0. Version 6 with an uncovered label of 500 is therefore not covering.
  r.covering = r.version >= 5 && label_known && uncovered == 0;
  return true;
}

// Stage 7.
void retain_decision(InstallRun& r) {
  // Decides whether the frames above the snapshot can stay. This needs a single lane on both
  // sides; otherwise both flags stay false and the log is treated as diverged. It runs before the
  // floor, gap and reset steps because they all depend on the two flags.
  LedgerEngine* engine = r.engine;
  WalState* wal = engine->wal;
  if (wal == nullptr || wal_lane_count(wal) > 1 || r.lanes.lane_count > 1) return;
  uint64_t seq = r.lanes.lane_seqs[0] != 0 ? r.lanes.lane_seqs[0] : r.label;
  const uint8_t* chain_entry = nullptr;
  // The snapshot's head is used only if it is valid and stands at exactly this seq. Otherwise the
  // pointer stays null and the term alone decides the match.
  if (r.chain.entry_count >= 1 && snapshot_chain_entry_head_valid(&r.chain.entries[0]) &&
      snapshot_chain_entry_seq(&r.chain.entries[0]) == seq) {
    chain_entry = r.chain.entries[0].bytes + SnapshotChainEntry::HEAD;
  }
  r.wal_last = wal_lane_last_written_seq(wal, 0);
  // With the snapshot at 100 and the log ending at 130, a match at 100 keeps the 30 frames
  // 101..130. Without a match the whole log is replaced.
  if (seq < r.wal_last && engine_install_log_matches_at(engine, seq, r.term, chain_entry) == 1) {
    r.retained = true;
    r.log_matches = true;
    ledger_log_message(LOG_LEVEL_WARN, "snapshot", "install_retained_suffix",
                       "[snapshot] install at seq=%llu term=%llu: this node's WAL holds the same entry there, so the "
                       "%llu frame(s) above it (through %llu) are RETAINED and re-applied on top of the snapshot "
                       "rather than discarded -- they may be committed with this node's ack\n",
                       (unsigned long long)seq, (unsigned long long)r.term, (unsigned long long)(r.wal_last - seq),
                       (unsigned long long)r.wal_last);
    return;
  }
  // The log ends exactly at the snapshot, so nothing needs keeping, but the shared history is
  // still noted. A snapshot beyond the end of the log leaves log_matches false.
  r.log_matches = seq == r.wal_last && engine_install_log_matches_at(engine, seq, r.term, chain_entry) == 1;
}

// Stage 8: the node claims no coverage while the install runs.
bool mark_uncovered(InstallRun& r) {
  LedgerEngine* engine = r.engine;
  RecoveryLatchState& l = engine->latches;
  std::lock_guard<std::mutex> g(l.dedup_uncovered_mutex);
  // The old file and the old latch words are saved under the same lock that covers the overwrite,
  // so both copies describe one moment.
  read_marker(engine, &r.marker);
  r.marker.uncovered = l.dedup_uncovered.load();
  r.marker.valid = l.dedup_uncovered_marker_valid.load();
  r.marker.covering = l.dedup_uncovered_covering.load();
  r.marker.label = l.dedup_uncovered_label.load();
  char text[128];
  int n = snprintf(text, sizeof(text), "%slabel=%llu covering=%d bound=0 mclock=0\n", DEDUP_UNCOVERED_HEADER,
                   (unsigned long long)r.label, 0);
  // Marked written before the write: a failed write may have replaced the file, and the undo puts it back.
  r.marker_written = true;
  // The file goes first. If it cannot be written, the latch words have not moved yet and the
  // refusal deals with the file.
  if (dedup_uncovered_write_raw(engine, text, n) != 0) return false;
  l.dedup_uncovered_label.store(r.label);
  l.dedup_uncovered.store(1);
  l.dedup_uncovered_marker_valid.store(1);
  l.dedup_uncovered_covering.store(0);
  // Stays raised until finish_marker or restore_marker lowers it.
  l.dedup_uncovered_install_hold.store(1);
  return true;
}

// Stage 9.
void emit_drain(InstallRun& r) {
  // A retained log keeps its frames, so their records can still be written later. In the other
  // case the frames are about to be discarded and this is the last chance to emit from them.
  if (r.retained) return;
  LedgerEngine* engine = r.engine;
  if (!engine_query_emit_active(engine)) return;
  engine_query_emit_drain_through(engine, r.label);
  uint64_t held = engine_query_emit_stalled_seq(engine);
  // Held at 120 with label 150, the records of 120..150 go with the WAL, so the certificate can no
  // longer stand. A hold at 160 lies above the label and costs nothing in this range.
  if (held != 0 && r.label >= held) {
    ledger_log_message(LOG_LEVEL_ERROR, "install", "install_emit_capacity_loss",
                       "[install] the emit drain is held at frame %llu by a full segment table and the install "
                       "discards the WAL below %llu: records from %llu up to the label will not be written; "
                       "withdrawing the emit certificate\n",
                       (unsigned long long)held, (unsigned long long)r.label, (unsigned long long)held);
    engine_emit_cert_revoke(engine);
  }
}

// Stage 10.
bool write_floor(InstallRun& r) {
  LedgerEngine* engine = r.engine;
  r.floor_found = install_floor_read(engine, &r.saved_floor, &r.saved_pending, &r.saved_extra);
  // Label 150, an earlier floor of 140 and an applied position of 170 give 170 when the log is
  // discarded. With a retained suffix the applied position is left out, since those frames are
  // applied again on top of the label.
  r.floor = r.label;
  if (r.floor_found == 1) r.floor = std::max(r.floor, r.saved_floor);
  if (!r.retained) r.floor = std::max(r.floor, applied_or_emitted(engine));
  // Raised before the floor is recorded and lowered by refuse or at the very end of a successful
  // install. A halt leaves it raised.
  engine_query_emit_set_install_active(engine, 1);
  r.emit_install_active = true;
  InstallHiddenMark mark{};
  engine_install_hidden_mark(engine, &mark);
  r.extra.committed = engine_commit_index(engine);
  // Segment 0 stands for no boundary. The history verdict after the reset tests this same field
  // for zero.
  r.extra.bseg = mark.valid ? mark.segment_id : 0;
  r.extra.bslot = mark.valid ? mark.record_count : 0;
  r.extra.present = 1;
  r.extra.retained = r.retained ? 1 : 0;
  r.extra.gaplo = engine_install_gap_conservative_lo(engine);
  r.extra.gaplo_present = 1;
  // Starts at 0 and is rewritten as 1 once the gaps and the segment mark are durable, so the file
  // tells how far the preparation got.
  r.extra.gapx = 0;
  r.extra.div = r.log_matches ? 0 : 1;
  r.floor_written = true;
  // The label goes in as the pending value. It stays there until the last floor write sets it to
  // 0, which is how an interrupted install is told from a finished one.
  if (install_floor_write(engine, r.floor, r.label, &r.extra) != 0) {
    ledger_log_message(LOG_LEVEL_ERROR, "snapshot", "install_floor_write_failed",
                       "[snapshot] could not record the install floor (%s); refusing the install before the WAL "
                       "reset\n",
                       strerror(errno));
    return false;
  }
  return true;
}

// Stages 11 and 12.
bool write_gaps(InstallRun& r) {
  LedgerEngine* engine = r.engine;
  uint32_t taken = 0;
  // A list staged in advance takes precedence over the current one. Either way saved_gaps becomes
  // both the base for the new list and what refuse restores.
  bool prestaged = engine_install_gap_take_prestage(engine, r.saved_gaps, &taken) == 1;
  if (!prestaged) taken = engine_install_gap_get(engine, r.saved_gaps);
  r.saved_gap_count = taken;
  uint64_t e = 0;
  if (r.retained) {
    e = r.label;
  } else {
    // With commit index 120, records complete to 110 and label 150, a diverged log gives min(120,
    // 110) = 110 and a gap of 111..150. When the log matches, the commit index is not needed as a
    // limit, because the local records belong to the same history.
    e = engine->config.replica_count != 0 ? engine_commit_index(engine) : engine->applied.applied_seq.load();
    uint64_t complete = engine_install_gap_records_complete_through(engine, applied_or_emitted(engine));
    e = r.log_matches ? complete : std::min(e, complete);
  }
  r.records_complete = e;
  // Taking the prestaged list already changed something, so the undo must cover it even if the
  // steps below fail before the list is written.
  if (prestaged) r.gaps_taken = true;
  if (e < r.label) {
    r.stage = "install-metadata-gap-write";
    // The list is copied before the new range goes in. refuse cuts the range out again and needs
    // the old entries to repair any it overlapped.
    r.saved_meta_count = engine_meta_gap_get(engine, r.saved_meta);
    r.meta_added = true;
    if (engine_meta_gap_add(engine, e, r.label) != 0) {
      ledger_log_message(LOG_LEVEL_ERROR, "snapshot", "metadata_history_gap_write_failed",
                         "[snapshot] could not record the metadata history gap %llu..%llu (%s); refusing the install "
                         "before the WAL reset\n",
                         (unsigned long long)(e + 1), (unsigned long long)r.label, strerror(errno));
      return false;
    }
  }
  // A prestaged list has to be written even when this install adds no gap of its own; otherwise
  // the taken entries would be recorded nowhere.
  if (prestaged || e < r.label) {
    r.stage = "install-record-gap-write";
    // One slot more than the saved list can hold, so a full list still has room for the new range.
    SeqRange ranges[INSTALL_GAP_MAX + 1];
    memcpy(ranges, r.saved_gaps, sizeof(SeqRange) * taken);
    uint32_t n = taken;
    if (e < r.label) ranges[n++] = SeqRange{e, r.label};
    r.gaps_taken = true;
    if (engine_install_gap_set(engine, ranges, n) != 0) {
      ledger_log_message(LOG_LEVEL_ERROR, "snapshot", "install_record_gap_write_failed",
                         "[snapshot] could not record the record gap %llu..%llu (%s); refusing the install before "
                         "the WAL reset\n",
                         (unsigned long long)(e + 1), (unsigned long long)r.label, strerror(errno));
      return false;
    }
  }
  return true;
}

// Stage 13.
bool lower_segment_mark(InstallRun& r) {
  LedgerEngine* engine = r.engine;
  // Brings the claim that records are complete down to what this node can vouch for. The mark must
  // not promise records for seqs whose frames the reset is about to remove.
  uint64_t e2 = 0;
  if (r.retained) {
    uint64_t position = applied_or_emitted(engine);
    e2 = engine_install_gap_records_complete_through(engine, position);
    // With a retained suffix emission carries on, so the limit is set only when the records really
    // lag behind the position.
    if (e2 < position) engine_emit_through_cap(engine, e2);
  } else {
    e2 = std::min(r.records_complete, r.label);
    std::atomic<uint64_t>& cap = engine->emit_cert->install_emit_cap;
    uint64_t cur = cap.load();
    // The loop lowers the cap and does not raise it, even against a concurrent change. The stored
    // value is one above the limit because 0 means no cap: a limit of 110 is stored as 111,
    // replaces 0 or 200, and leaves a stricter 90 alone.
    while ((cur == 0 || cur > e2 + 1) && !cap.compare_exchange_weak(cur, e2 + 1)) {
    }
  }
  auto mark = std::make_unique<SegmentMark>();
  int rc = segment_mark_read(engine, mark.get());
  // Only a mark that could be read and that claims more than the limit is rewritten. A mark at or
  // below it already holds.
  if (rc == 0 && mark->complete_through > e2) {
    mark->complete_through = e2;
    if (segment_mark_write(engine, mark.get()) != 0) {
      ledger_log_message(LOG_LEVEL_ERROR, "snapshot", "install_segment_mark_write_failed",
                         "[snapshot] could not bring the segment mark's emit_through down to %llu (%s); refusing the "
                         "install before the WAL reset\n",
                         (unsigned long long)e2, strerror(errno));
      return false;
    }
  }
  return true;
}

// Stage 15: the node's own previous generation moves aside, so the installed one is never mistaken for it.
bool set_aside(InstallRun& r) {
  for (uint32_t i = 0; i < INSTALL_PREV_NAME_COUNT; i++) {
    char from[1200], to[1200];
    if (join_path(from, sizeof(from), r.dir, INSTALL_PREV_NAMES[i], "") != 0 ||
        join_path(to, sizeof(to), r.dir, INSTALL_PREV_NAMES[i], INSTALL_PREINSTALL_SUFFIX) != 0) {
      // join_path does not set errno, and the message at the failure label prints it.
      errno = ENAMETOOLONG;
      goto failed;
    }
    if (rename(from, to) != 0) {
      // A node that lacks one of these files has nothing to move there. Its bit stays clear, so
      // neither the undo nor the discard looks for it.
      if (errno == ENOENT) continue;
      goto failed;
    }
    // Recorded right after each rename, so a failure on a later file lets refuse move back exactly
    // the ones already set aside.
    r.aside_bits |= 1u << i;
  }
  if (r.aside_bits == 0 || ledger_fsync_dir(r.dir) == 0) return true;
failed:
  int saved = errno;
  ledger_log_message(LOG_LEVEL_ERROR, "snapshot", "install_prev_aside_failed",
                     "[snapshot] could not set this node's pre-install snapshot generation aside (%s); refusing the "
                     "install before the WAL reset\n",
                     strerror(saved));
  return false;
}

void discard_preinstall(InstallRun& r) {
  for (uint32_t i = 0; i < INSTALL_PREV_NAME_COUNT; i++) {
    if ((r.aside_bits & (1u << i)) == 0) continue;
    char path[1200];
    if (join_path(path, sizeof(path), r.dir, INSTALL_PREV_NAMES[i], INSTALL_PREINSTALL_SUFFIX) != 0 ||
        (unlink(path) != 0 && errno != ENOENT)) {
      ledger_log_message(LOG_LEVEL_WARN, "snapshot", "install_prev_discard_failed",
                         "[snapshot] could not remove the set-aside pre-install generation in %s (%s); harmless -- "
                         "recovery never reads *.preinstall, and the next boot sweeps it\n",
                         r.dir, strerror(errno));
    }
  }
  // Cleared even when an unlink failed. Past the reset these files are no longer a way back, and a
  // leftover must not be restored.
  r.aside_bits = 0;
}

void clear_partitions(LedgerEngine* engine) {
  PartitionIndex* index = &engine->partition_index;
  if (index->slabs == nullptr) return;
  for (uint32_t p = 0; p < index->partition_count; p++) {
    // Each partition is locked on its own, so a concurrent lookup waits for one partition at most
    // and not for the whole sweep.
    partition_lock(&index->slabs[p]);
    partition_slab_clear(&index->slabs[p]);
    partition_unlock(&index->slabs[p]);
  }
}

// Step 15 (chain part).
void reseed_chain(InstallRun& r) {
  // Runs after the reset, because the new heads belong to the emptied log. A retained log keeps
  // its own chain and is left alone.
  WalState* wal = r.engine->wal;
  if (wal == nullptr || r.retained) return;
  if (wal_chain_mode(wal) == 0) {
    // With the chain off no base is needed, but a record left over from earlier would describe
    // frames that are gone, so it is removed.
    if (wal_chain_base_record_off(wal) != 0 && wal_chain_base_remove(wal) != 0) {
      ledger_log_message(LOG_LEVEL_WARN, "wal", "chain_base_write_failed",
                         "[snapshot] install with the chain off could neither rewrite nor remove the stale "
                         "chain_base.dat\n");
    }
    return;
  }
  uint64_t bases[SNAPSHOT_MAX_CHAIN_ENTRIES] = {};
  uint32_t seeded = 0;
  for (uint32_t i = 0; i < r.chain.entry_count && i < SNAPSHOT_MAX_CHAIN_ENTRIES; i++) {
    const SnapshotChainEntry* e = &r.chain.entries[i];
    // Lanes without a valid head are not seeded and keep a base of 0. If check_chain_mode blanked
    // the heads, none is seeded and the count stays 0.
    if (!snapshot_chain_entry_head_valid(e)) continue;
    wal_chain_seed(wal, i, snapshot_chain_entry_seq(e), e->bytes + SnapshotChainEntry::HEAD);
    bases[i] = snapshot_chain_entry_seq(e);
    seeded++;
  }
  if (wal_chain_base_reset(wal, bases, SNAPSHOT_MAX_CHAIN_ENTRIES) != 0) {
    // When the new base cannot be written, the old file is taken away so that a restart does not
    // start from positions of the discarded log.
    bool removed = wal_chain_base_remove(wal) == 0;
    ledger_log_message(LOG_LEVEL_WARN, "wal", "chain_base_write_failed",
                       "[snapshot] install could not rewrite chain_base.dat; %s -- a restart before the next "
                       "checkpoint pauses the chain\n",
                       removed ? "removed it" : "and could NOT remove it either");
  }
  ledger_log_message(LOG_LEVEL_INFO, "wal", "chain_snapshot_seed",
                     "[snapshot] seeded %u lane chain head(s) from snapshot; chain verification resumes "
                     "immediately\n",
                     seeded);
}

// Step 20: the apply bookkeeping restarts at the label.
void reset_positions(InstallRun& r) {
  // Treats everything through the label as applied, whatever the node had applied before. A
  // retained suffix is then applied again from the next seq.
  LedgerEngine* engine = r.engine;
  uint64_t l = r.label;
  AppliedWatermark& w = engine->applied;
  {
    // Bitmaps, gap state and watermarks change together under the lock. A leftover bit from the
    // old log could otherwise mark a new frame as applied although it was not.
    std::lock_guard<std::mutex> g(w.mutex);
    for (auto& word : w.near_bits) word.store(0);
    w.ooo_count.store(0);
    w.gap_open_seq.store(0);
    w.far_low = w.far_high = w.far_base = w.far_marked = 0;
    w.far_lossy = 0;
    memset(w.far_bits, 0, sizeof(w.far_bits));
    w.applied_seq.store(l);
    w.settled_seq.store(l);
  }
  engine->published_batch_seq.store(l);
  engine->state_batch_seq.store(l);
  engine->mid_stage_seq.store(0);
  // With label 150 and a global seq of 155 the next number is 156. Taking the larger one keeps a
  // seq that another lane already used from being given out again.
  uint64_t next = std::max(l, r.lanes.global_seq) + 1;
  engine->next_global_batch_seq.store(next);
  engine->apply_driver.next_expected.store(next);
  uint64_t lane_seqs[RECLAIM_LANES] = {};
  for (uint32_t i = 0; i < r.lanes.lane_count && i < RECLAIM_LANES; i++) lane_seqs[i] = r.lanes.lane_seqs[i];
  engine_snapshot_cursor_publish(engine, l, r.term, lane_seqs);
}

// Step 22: the replication positions of each lane.
void set_lane_positions(InstallRun& r) {
  LedgerEngine* engine = r.engine;
  uint32_t lanes = engine->wal != nullptr ? std::max<uint32_t>(1, wal_lane_count(engine->wal)) : 1;
  for (uint32_t lane = 0; lane < lanes && lane < APPLY_DRAIN_MAX_LANES; lane++) {
    uint64_t pos = lane < r.lanes.lane_count ? r.lanes.lane_seqs[lane] : 0;
    // With one lane the label is also the lane's position. With several, a missing position stays
    // 0, since a global seq says nothing about how far a single lane has come.
    if (pos == 0) pos = lanes == 1 ? r.label : 0;
    // The drain's own cursors serve a node without peers; a clustered node's lane positions are the cluster's.
    engine->apply_driver.cursors[lane].store(pos);
    std::atomic<uint64_t>& committed = engine->apply_driver.replica_committed[lane];
    // With a retained suffix the value is set to the snapshot's position even if it was higher, so
    // frames above it are not taken as committed on an old report. Without one it is only raised.
    if (r.retained) {
      committed.store(pos);
    } else {
      uint64_t cur = committed.load();
      while (cur < pos && !committed.compare_exchange_weak(cur, pos)) {
      }
    }
  }
  ClusterState* cluster = engine->runtime.cluster;
  if (!cluster_has_peers(cluster)) return;
  for (uint32_t lane = 0; lane < lanes && lane < APPLY_DRAIN_MAX_LANES; lane++) {
    uint64_t pos = lane < r.lanes.lane_count ? r.lanes.lane_seqs[lane] : 0;
    if (pos == 0) pos = lanes == 1 ? r.label : 0;
    // Lanes with an unknown position are skipped. The others are reported as this node's own
    // position under the snapshot's term.
    if (pos != 0) cluster_on_quorum_ack(cluster, lane, pos, r.term, cluster_self_node_id(cluster));
  }
  cluster_install_positions(cluster, r.label, r.term);
}

// Step 23: the identity set.
bool reload_identities(InstallRun& r) {
  // Replaces the identity set: both tiers are emptied, the shipped rows are loaded, and coverage
  // is claimed only if the load proves it. False halts the node. A section that is read but
  // rejected still answers true and leaves the node uncovered.
  LedgerEngine* engine = r.engine;
  RecoveryLatchState& l = engine->latches;
  // TODO: the dedup evictor's mutex once the evictor has one; the coverage indexer's mutex is held.
  std::lock_guard<std::mutex> indexer(engine->dedup_index.mutex);
  clear_partitions(engine);
  r.stage = "dedup-cold-reset";
  // A tier without a reset operation is left as it is. One that offers it must succeed, or old
  // identities would mix with the installed ones.
  if (engine->dedup_store != nullptr && engine->dedup_store->ops != nullptr && engine->dedup_store->ops->reset &&
      dedup_store_reset(engine->dedup_store) != 0) {
    return false;
  }
  uint64_t uncovered = 0;
  bool loaded = false, accepted = true;
  if (r.dedup_len != 0) {
    bool persist = cold_can_persist(engine);
    if (persist) {
      int fd = -1;
      uint64_t off = 0, len = 0;
      uint32_t crc = 0;
      uint16_t ver = 0;
      int rc = snapshot_store_locate_dedup_section(r.dir, engine_storage_key(engine), &fd, &off, &len, &crc, &ver);
      if (rc != 0) {
        ledger_log_message(LOG_LEVEL_WARN, "storage", "dedup_stream_locate_failed",
                           "[snapshot] could not locate the dedup section for streaming (rc=%d); falling back to the "
                           "whole-section RAM path for %llu bytes. That path RE-READS the section after the WAL "
                           "reset, where a failure fail-stops the node\n",
                           rc, (unsigned long long)r.dedup_len);
      } else {
        // The streaming load sees the section as stored, so rows above the label are cut in the
        // callback. The RAM path below passes the label to the loader for the same purpose.
        InstallClipContext clip{engine, r.label};
        if (pidx_store_load_dedup_from_fd(fd, off, len, crc, reload_clip_batch_cb, &clip, &uncovered) == 0) {
          loaded = true;
          ledger_log_message(LOG_LEVEL_INFO, "storage", "dedup_inherited",
                             "[snapshot] streamed inherited idempotency entries into the flash cold tier (%llu "
                             "bytes)\n",
                             (unsigned long long)len);
        } else {
          ledger_log_message(LOG_LEVEL_WARN, "storage", "dedup_stream_failed",
                             "[snapshot] streaming the dedup section FAILED (offset=%llu len=%llu crc=%u ver=%u); "
                             "falling back to the whole-section RAM path, which holds the whole section in RAM. The "
                             "install itself is safe \xe2\x80\x94 the pre-reset probe retains the validated bytes at "
                             "any size, so there is no re-read past the point of no return \xe2\x80\x94 but "
                             "streaming is the path that keeps this bounded, so treat a repeat as a snapshot-format "
                             "problem worth chasing\n",
                             (unsigned long long)off, (unsigned long long)len, crc, unsigned(ver));
          // The failed stream may already have put open holds into RAM. They are removed before
          // the second attempt, which loads the set from the start.
          clear_partitions(engine);
        }
      }
      if (fd >= 0) close(fd);
    }
    if (!loaded) {
      if (r.dedup_len > g_install_dedup_ram_max.load()) {
        r.stage = "dedup-section-too-large";
        return false;
      }
      // Normally the bytes checked by dedup_prechecks are still in memory and are used as they
      // are, so no read can fail at this late point.
      if (r.dedup_blob == nullptr && !read_dedup_blob(r, "dedup-blob-alloc", "dedup-blob-read")) return false;
      uint32_t pc = engine->partition_index.partition_count;
      // With a cold tier the rows go through the callback that splits open from finished ones.
      // Without one, the resident index takes them all. Both loaders are given the label as the
      // upper seq.
      int rc = persist ? pidx_store_load_dedup_upto_batches(&engine->partition_index, pc, r.dedup_blob, r.dedup_len,
                                                            &uncovered, r.label, install_persist_batch_cb, engine)
                       : pidx_store_load_dedup_upto(&engine->partition_index, pc, r.dedup_blob, r.dedup_len,
                                                    &uncovered, r.label);
      if (rc != 0) {
        accepted = false;
        l.dedup_coverage_ok.store(0);
        ledger_log_message(LOG_LEVEL_WARN, "cluster", "dedup_inherit_rejected",
                           "[snapshot] the snapshot's dedup set (%u bytes) was rejected; node marked dedup-uncovered "
                           "(ineligible for promotion) so it never admits a duplicate of a pre-snapshot transfer\n",
                           unsigned(std::min<uint64_t>(r.dedup_len, UINT32_MAX)));
      } else {
        ledger_log_message(LOG_LEVEL_INFO, "storage", "dedup_inherited",
                           "[snapshot] inherited %u idempotency entries from snapshot dedup set\n",
                           unsigned(std::min<uint64_t>(engine_partition_live_total(engine), UINT32_MAX)));
      }
    }
    if (accepted) {
      // A non-zero label means the sender had identities that are not in this section. The loaded
      // rows are kept, but the node does not count as covered.
      if (uncovered != 0) {
        l.dedup_coverage_ok.store(0);
        ledger_log_message(LOG_LEVEL_WARN, "cluster", "dedup_coverage_incomplete",
                           "[snapshot] source evicted dedup entries to flash through seq=%llu not shipped in this "
                           "snapshot; node marked dedup-uncovered (ineligible for promotion) to prevent "
                           "double-posting pre-snapshot transfers\n",
                           (unsigned long long)uncovered);
      } else if (r.version >= 5) {
        // The tier's watermark is moved before coverage is marked, and failing to move it is only
        // a warning, because the rows themselves are already stored.
        if (engine->dedup_store != nullptr && engine->dedup_store->ops != nullptr &&
            engine->dedup_store->ops->coverage_advance != nullptr &&
            dedup_store_coverage_advance(engine->dedup_store, r.label) != 0) {
          ledger_log_message(LOG_LEVEL_WARN, "storage", "dedup_install_coverage_advance_failed",
                             "[%s] the inherited dedup set is durable in the cold tier but its coverage watermark "
                             "could not be advanced to seq=%llu; the tier keeps its lower watermark (nothing is "
                             "pruned on its strength)\n",
                             "snapshot", (unsigned long long)r.label);
        }
        engine_dedup_coverage_mark_ok(engine);
      }
    }
  } else if (r.version >= 5) {
    engine_dedup_coverage_mark_ok(engine);
  }
  if (!r.retained) engine_query_emit_reseed_at_install(engine, r.label, r.lanes.lane_seqs, r.lanes.lane_count);
  // The variant for callers that hold the indexer's mutex is used, since this function took it at
  // the top. Calling one that locks again would deadlock.
  if (engine->dedup_index.active.load() != 0) engine_dedup_index_reseed_locked(engine, r.label);
  return true;
}

// Steps 17 to 23, under the install gate mutex. Answers false at the failing stage.
bool replace_state(InstallRun& r) {
  LedgerEngine* engine = r.engine;
  const char* meta = engine_account_store_dir(engine);
  // Step 16: what the node held goes; uncommitted effects are counted before the accounts are replaced.
  uint64_t uncommitted = ledger_account_dir_unc_count(&engine->accounts);
  pc_clear(engine);
  clear_partitions(engine);
  // The sums start from zero and are rebuilt from the installed accounts below. Keeping the old
  // ones would add the two states together.
  tier_sum_destroy(&engine->tier_sums);
  tier_sum_init(&engine->tier_sums);
  ledger_query_state_invalidate(engine);

  r.stage = "registry-load";
  // All four counts are compared with the directory capacities before the first registry is
  // touched.
  if (r.nl > engine->ledgers.capacity || r.ns > engine->sources.capacity || r.nc > engine->currencies.capacity ||
      r.nal > engine->source_allow.capacity) {
    return false;
  }
  if (engine_load_snapshot_registries(engine, r.ledgers.data(), r.nl, r.sources.data(), r.ns, r.currencies.data(),
                                      r.nc, r.allow.data(), r.nal, r.dir) != OK) {
    return false;
  }
  char path[1200];
  if (join_path(path, sizeof(path), meta, "features.dat", "") == 0) (void)ledger_features_save(&engine->features, path);

  r.stage = "cluster-config-crc";
  if (r.config_status < 0) {
    ledger_log_message(LOG_LEVEL_ERROR, "cluster", "snapshot_config_corrupt",
                       "[snapshot] the membership config the snapshot carries failed its CRC check; refusing it "
                       "rather than adopting a corrupted member list\n");
    return false;
  }
  // read_snapshot sizes an oversized config to one byte over the limit, and this is where that
  // sign is acted on.
  if (r.config.size() > SNAPSHOT_CCFG_MAX) return false;

  r.stage = "account-dir-load";
  if (uncommitted != 0) log_uncommitted(uncommitted);  // the checks before the reset keep this from happening
  if (ledger_account_dir_load(&engine->accounts, r.accounts.data(), r.na) != 0) return false;
  // Coverage was a statement about the old identities. It stays withdrawn until reload_identities
  // has loaded the new set.
  engine->latches.dedup_coverage_ok.store(0);
  for (uint32_t i = 0; i < r.na; i++) {
    const AccountRecord* a = &r.accounts[i];
    uint64_t debit = acct_get_u64(a, AccountRecord::DEBITS_POSTED);
    uint64_t credit = acct_get_u64(a, AccountRecord::CREDITS_POSTED);
    // An account without posted amounts adds nothing to any sum, so it is skipped and no entry is
    // touched on its behalf.
    if (debit == 0 && credit == 0) continue;
    tier_sum_apply(&engine->tier_sums, acct_get_u32(a, AccountRecord::LEDGER), acct_get_u32(a, AccountRecord::CURRENCY),
                   acct_get_u16(a, AccountRecord::TIER), debit, credit);
  }
  reset_positions(r);

  r.stage = "pending-holds-restore";
  // Holds come after the accounts and the positions because they are reservations on the balances
  // just loaded. Failing is preferred to running with funds free that should be held.
  if (recovery_restore_pending_holds(engine, r.dir, "snapshot-install") != 0) {
    ledger_log_message(LOG_LEVEL_ERROR, "engine", "install_pending_holds_failed",
                       "[install] snapshot at seq=%llu carries open 2PC holds that could not be restored; failing "
                       "the install rather than serving balances whose reservations are lost\n",
                       (unsigned long long)r.label);
    return false;
  }
  set_lane_positions(r);
  return reload_identities(r);
}

void finish_marker(InstallRun& r) {
  LedgerEngine* engine = r.engine;
  RecoveryLatchState& l = engine->latches;
  std::lock_guard<std::mutex> g(l.dedup_uncovered_mutex);
  if (l.dedup_coverage_ok.load() != 0) {
    // The file goes first and the words follow. If it cannot be removed, coverage is withdrawn in
    // memory as well, so the running node and its next boot agree.
    if (dedup_uncovered_clear(engine) == 0) {
      l.dedup_uncovered.store(0);
      l.dedup_uncovered_marker_valid.store(0);
      l.dedup_uncovered_covering.store(0);
      l.dedup_uncovered_label.store(0);
    } else {
      l.dedup_coverage_ok.store(0);
      ledger_log_message(LOG_LEVEL_WARN, "cluster", "dedup_uncovered_clear_failed",
                         "[snapshot] install is dedup-covered but the uncovered marker could not be removed (%s); "
                         "node stays ineligible for promotion until the periodic check removes it\n",
                         strerror(errno));
    }
  } else {
    // Before the reset the marker was given covering=1 on the strength of the prechecks. If the
    // load then fell short, for example because the set was rejected, the file is rewritten so
    // that a restart does not trust that promise.
    if (r.covering) {
      r.stage = "dedup-marker-downgrade";
      char text[128];
      int n = snprintf(text, sizeof(text), "%slabel=%llu covering=0 bound=0 mclock=0\n", DEDUP_UNCOVERED_HEADER,
                       (unsigned long long)r.label);
      (void)dedup_uncovered_write_raw(engine, text, n);
      l.dedup_uncovered_covering.store(0);
    }
    ledger_log_message(LOG_LEVEL_WARN, "cluster", "dedup_uncovered_persisted",
                       "[snapshot] install left this node dedup-UNCOVERED; recorded durably, so it stays ineligible "
                       "for promotion across restarts until an install that ships full coverage\n");
  }
  l.dedup_uncovered_install_hold.store(0);
}

}  // namespace

void engine_test_set_install_dedup_ram_max(uint64_t bytes) {
  // 0 goes back to the default and does not mean a limit of zero bytes.
  g_install_dedup_ram_max.store(bytes == 0 ? INSTALL_DEDUP_RAM_MAX_DEFAULT : bytes);
}

void engine_install_expect_label(LedgerEngine* engine, uint64_t seq) {
  // 0 means no expectation, and the install then accepts whatever label the file carries.
  if (engine != nullptr) engine->snapshot->install_expected_label.store(seq);
}

void ledger_install_window_begin(LedgerEngine* engine) {
  if (engine == nullptr) return;
  // The mutex stays locked after this function returns, so no checkpoint can run against a
  // half-replaced state. Each begin therefore needs exactly one ledger_install_window_end, also
  // when the install is refused or halts.
  engine->ckpt.checkpoint_mutex.lock();
  engine->snapshot_words.install_in_progress.store(1);
  ledger_io_budget_hold_enter();
  // Drops deferred inside the window are left for the WAL reclaim thread's install flush.
  ledger_io_prev_drop_install_origin(1);
}

void ledger_install_window_end(LedgerEngine* engine) {
  if (engine == nullptr) return;
  // Undoes the steps of the begin in reverse. The mutex is released last, so a waiting checkpoint
  // does not start while the install flag is still up.
  ledger_io_prev_drop_install_origin(0);
  ledger_io_budget_hold_leave();
  engine->snapshot_words.install_in_progress.store(0);
  engine->ckpt.checkpoint_mutex.unlock();
}

// Answers 1 only on positive evidence that this log holds the snapshot's entry. Several lanes, a
// zero seq or term, a seq past the end of the log or a failed term lookup all give 0, and the
// caller then treats the log as different.
int engine_install_log_matches_at(LedgerEngine* engine, uint64_t seq, uint64_t term, const uint8_t* chain_entry) {
  if (engine == nullptr || engine->wal == nullptr || wal_lane_count(engine->wal) > 1 || seq == 0 || term == 0) return 0;
  WalState* wal = engine->wal;
  if (seq > wal_lane_last_written_seq(wal, 0)) return 0;
  uint64_t found = 0;
  if (wal_fetch_term(wal, 0, seq, &found) != 0 || found != term) return 0;
  if (chain_entry != nullptr && wal_chain_mode(wal) != 0) {
    // wal_chain_head_at answers 1 when it knows the head at seq; an unknown head leaves the term to decide.
    uint8_t head[WAL_CHAIN_HEAD_BYTES];
    if (wal_chain_head_at(wal, 0, seq, head) == 1 && memcmp(head, chain_entry, WAL_CHAIN_HEAD_BYTES) != 0) return 0;
  }
  return 1;
}

int engine_install_can_retain_suffix(LedgerEngine* engine, uint64_t seq, uint64_t term, const uint8_t* chain_entry) {
  if (engine == nullptr || engine->wal == nullptr || wal_lane_count(engine->wal) > 1 || seq == 0 || term == 0) return 0;
  // Stricter than the match itself: there has to be at least one frame above seq. With the log
  // ending at 100, seq 100 can match but has no suffix to retain, while seq 99 has one.
  if (seq >= wal_lane_last_written_seq(engine->wal, 0)) return 0;
  return engine_install_log_matches_at(engine, seq, term, chain_entry);
}

// Splits a batch by phase. Open holds go into the resident index, where they can still be settled;
// finished rows go to the cold tier. A non-zero answer tells the loader that the set is
// incomplete.
int install_persist_batch_cb(void* user, const PartitionEntry* rows, uint32_t count) {
  LedgerEngine* engine = static_cast<LedgerEngine*>(user);
  if (engine == nullptr) return -1;
  PartitionIndex* index = &engine->partition_index;
  uint32_t misses = 0, terminal = 0;
  for (uint32_t i = 0; i < count; i++) {
    const PartitionEntry& e = rows[i];
    uint32_t p = partition_of(e.id, index->partition_count);
    // Phases 1 to 3 count as finished. Phase 0 and any value above 3 count as open, so an unknown
    // phase stays in RAM and must find room there.
    bool open_row = e.phase == 0 || e.phase > 3;
    if (!open_row) terminal++;
    partition_lock(&index->slabs[p]);
    bool present = partition_probe(index, e.id, p) != nullptr;
    // A finished row whose identity is already resident is reconciled too; otherwise RAM would
    // keep answering with the older phase while the cold tier holds the final one.
    if (open_row || present) {
      (void)partition_reconcile_inherited(index, e.id, p, e.kind, e.phase, e.deadline, e.seq, e.result);
      // An open row that is in the index neither before nor after the call found no room. Such
      // rows are counted so the log can give their number for the batch.
      if (!present && partition_probe(index, e.id, p) == nullptr) misses++;
    }
    partition_unlock(&index->slabs[p]);
  }
  if (misses != 0) {
    ledger_log_message(LOG_LEVEL_ERROR, "storage", "dedup_load_insert_full",
                       "[snapshot] %u inherited open-hold identities did not fit the resident dedup index "
                       "(idem_slab_max_slots); the set is refused as incomplete\n",
                       misses);
    return -1;
  }
  if (terminal == 0) return 0;
  std::vector<PartitionEntry> copy;
  const PartitionEntry* out = rows;
  // Only a mixed batch is copied. One made up entirely of finished rows goes to the tier from the
  // caller's buffer.
  if (terminal != count) {
    copy.reserve(terminal);
    for (uint32_t i = 0; i < count; i++)
      if (!(rows[i].phase == 0 || rows[i].phase > 3)) copy.push_back(rows[i]);
    out = copy.data();
  }
  DedupStoreHandle* cold = engine->dedup_store;
  if (cold == nullptr || cold->ops == nullptr) return -1;
  // The uncovered variant is preferred when the tier offers both. A tier with neither cannot take
  // the rows, and the batch fails rather than losing them.
  if (cold->ops->persist_batch_uncovered != nullptr) return dedup_store_persist_uncovered(cold, out, terminal);
  if (cold->ops->persist_batch != nullptr) return cold->ops->persist_batch(cold, out, terminal);
  return -1;
}

int reload_clip_batch_cb(void* user, const PartitionEntry* rows, uint32_t count) {
  const InstallClipContext* ctx = static_cast<const InstallClipContext*>(user);
  if (ctx == nullptr) return -1;
  // A clip of 0 means no limit, so the batch passes through whole.
  if (ctx->clip_seq == 0) return install_persist_batch_cb(ctx->engine, rows, count);
  uint32_t kept = 0;
  for (uint32_t i = 0; i < count; i++)
    if (rows[i].seq <= ctx->clip_seq) kept++;
  // A batch that lies entirely above the limit is a success with nothing to store. With a limit of
  // 100, rows at 90, 100 and 101 leave two to pass on.
  if (kept == 0) return 0;
  if (kept == count) return install_persist_batch_cb(ctx->engine, rows, count);
  std::vector<PartitionEntry> copy;
  copy.reserve(kept);
  for (uint32_t i = 0; i < count; i++)
    if (rows[i].seq <= ctx->clip_seq) copy.push_back(rows[i]);
  return install_persist_batch_cb(ctx->engine, copy.data(), kept);
}

// Answers 1 when the set-aside files must stay. A non-zero pending value means an install did not
// finish and its undo may still need them. Doubt counts as yes: a null engine or an unreadable
// floor keeps the files.
int install_preinstall_keep(LedgerEngine* engine) {
  if (engine == nullptr) return 1;
  uint64_t floor = 0, pending = 0;
  int rc = install_floor_read(engine, &floor, &pending, nullptr);
  if (rc < 0) return 1;
  return rc == 1 && pending != 0 ? 1 : 0;
}

int ledger_install_state_snapshot(LedgerEngine* engine, uint64_t* out_seq, uint64_t* out_term) {
  return ledger_install_state_snapshot_ex(engine, out_seq, out_term, nullptr);
}

// Works in three parts: checks that change nothing, durable preparation that refuse can undo, and
// the replacement after the reset, where a failure goes to halt. The caller tells a retryable
// failure from a halt by out_past_reset. The output seq and term stay 0 unless the replacement
// went through.
int ledger_install_state_snapshot_ex(LedgerEngine* engine, uint64_t* out_seq, uint64_t* out_term,
                                     int* out_past_reset) {
  if (out_past_reset != nullptr) *out_past_reset = 0;
  if (out_seq != nullptr) *out_seq = 0;
  if (out_term != nullptr) *out_term = 0;
  if (engine == nullptr) return -1;
  if (engine_halted(engine) != 0) {
    ledger_log_message(LOG_LEVEL_WARN, "snapshot", "install_refused_halted",
                       "[snapshot] install refused: the engine is halted; it installs after the restart its "
                       "supervisor performs\n");
    return -1;
  }
  // The run record carries several fixed arrays, so it lives on the heap. Its destructor frees the
  // section bytes and leaves the rebuild gate on each return.
  auto run = std::make_unique<InstallRun>();
  InstallRun& r = *run;
  r.engine = engine;
  r.dir = engine_snapshot_dir(engine);
  r.stage = "alloc";
  if (!read_snapshot(r)) return refuse(r, out_past_reset);
  r.stage = "chain-mode-mismatch";
  if (!check_chain_mode(r)) return refuse(r, out_past_reset);
  r.stage = "snapshot-label-mismatch";
  uint64_t expected = engine->snapshot->install_expected_label.load();
  if (expected != 0 && expected != r.label) {
    ledger_log_message(LOG_LEVEL_ERROR, "snapshot", "install_label_mismatch",
                       "[snapshot] install expected snapshot seq=%llu but the file in place is labelled seq=%llu; "
                       "refusing before the WAL reset\n",
                       (unsigned long long)expected, (unsigned long long)r.label);
    return refuse(r, out_past_reset);
  }
  r.stage = "account-dir-precheck";
  // Tries the account load without doing it. The real load comes after the reset, where a
  // directory that is too small would halt the node.
  if (ledger_account_dir_load_would_fit(&engine->accounts, r.accounts.data(), r.na) != 0) {
    return refuse(r, out_past_reset);
  }
  if (!dedup_prechecks(r)) return refuse(r, out_past_reset);
  retain_decision(r);
  r.stage = "uncommitted-settle";
  // Placed before the first durable change, so a write that does not settle in time costs nothing
  // but this attempt.
  if (!wait_uncommitted_settled(r)) return refuse(r, out_past_reset);
  r.stage = "dedup-uncovered-mark";
  if (!mark_uncovered(r)) return refuse(r, out_past_reset);
  // Must come before write_floor and write_gaps, since both read how far the emitter has come.
  // Draining later would record a gap for records that had in fact been written.
  emit_drain(r);
  r.stage = "install-floor-write";
  if (!write_floor(r)) return refuse(r, out_past_reset);
  if (!write_gaps(r)) return refuse(r, out_past_reset);
  r.stage = "install-segment-mark";
  if (!lower_segment_mark(r)) return refuse(r, out_past_reset);
  // Gaps and segment mark are durable now, and the record is updated to say so. The result is
  // ignored because the earlier record already carries the floor and the pending label.
  r.extra.gapx = 1;
  (void)install_floor_write(engine, r.floor, r.label, &r.extra);
  if (r.records_complete < r.label) {
    uint64_t complete_now = engine_install_gap_records_complete_through(engine, applied_or_emitted(engine));
    ledger_log_message(LOG_LEVEL_WARN, "snapshot", "install_record_gap",
                       "[snapshot] install at seq=%llu carries committed seqs %llu..%llu without their records (this "
                       "node's records stop at %llu: emitted=%llu committed=%llu log_matches=%d); "
                       "list/history/search reads reaching them answer QUERY_UNAVAILABLE until the history purge "
                       "floor passes %llu\n",
                       (unsigned long long)r.label, (unsigned long long)(r.records_complete + 1),
                       (unsigned long long)r.label, (unsigned long long)r.records_complete,
                       (unsigned long long)complete_now,
                       (unsigned long long)r.extra.committed, r.log_matches ? 1 : 0, (unsigned long long)r.label);
  }
  r.stage = "retire-same-seq-pidx";
  // A partition index this node wrote at the same seq or later describes its own state. Left in
  // place, it could be paired with the shipped snapshot merely because the numbers agree.
  if (pidx_store_discard_at_or_above(r.dir, r.label) != 0) return refuse(r, out_past_reset);
  r.gate_token = engine_install_rebuild_gate_enter(engine);
  r.gate_entered = true;
  r.stage = "set-aside-prev";
  if (!set_aside(r)) return refuse(r, out_past_reset);

  // A stage that began after the wait (a deposed leader admits none; this catches a straggler) still refuses here,
  // where everything written so far can be undone.
  r.stage = "uncommitted-settle";
  if (uint64_t late = ledger_account_dir_unc_count(&engine->accounts); late != 0) {
    uncommitted_refusal(r, late);
    return refuse(r, out_past_reset);
  }
  // Held from here until replace_state has finished, and released before the index rebuild.
  std::unique_lock<std::mutex> gate(engine->maint.pending_report_mutex);
  const char* meta = engine_account_store_dir(engine);
  uint32_t gates = ledger_genesis_read(meta);
  // Keeps only the gates whose features are activated. Gates 0b0111 with 0b0001 activated become
  // 0b0001, and the file is rewritten only if that changed something.
  uint32_t reduced = gates & uint32_t(ledger_features_activated_mask(&engine->features));
  if (reduced != gates && ledger_genesis_write(meta, reduced) != 0) {
    ledger_log_message(LOG_LEVEL_WARN, "snapshot", "genesis_drop_failed",
                       "[snapshot] could not clear this node's genesis gates before the install (%s); fresh-cluster "
                       "activation may count this node as fresh\n",
                       strerror(errno));
  }
  // Memory follows even when the file could not: this node must not count as fresh again.
  cluster_set_genesis_mask(engine->runtime.cluster, reduced);
  // Raised here and once more at the end, so a value noted before the install differs from the one
  // seen during it, and both differ from the one after it.
  engine->write.install_generation.fetch_add(1);
  if (engine->wal != nullptr) wal_suffix_trunc_forget(engine->wal);
  (void)engine_trunc_records_forget(engine);
  if (r.covering) {
    RecoveryLatchState& l = engine->latches;
    std::lock_guard<std::mutex> g(l.dedup_uncovered_mutex);
    char text[128];
    int n = snprintf(text, sizeof(text), "%slabel=%llu covering=1 bound=0 mclock=0\n", DEDUP_UNCOVERED_HEADER,
                     (unsigned long long)r.label);
    // The node is still uncovered, but the file now says that this snapshot can cover it, which a
    // boot after a crash can read. Memory follows only once the file was written.
    if (dedup_uncovered_write_raw(engine, text, n) == 0) l.dedup_uncovered_covering.store(1);
  }

  // The point of no return: from here every failure halts.
  if (out_past_reset != nullptr) *out_past_reset = 1;
  r.stage = "wal-reset-to-snapshot";
  if (engine->wal != nullptr && !r.retained &&
      wal_reset_to_snapshot_per_lane(engine->wal, r.lanes.lane_seqs, r.lanes.lane_count) != 0) {
    return halt(r, out_past_reset);
  }
  discard_preinstall(r);
  // The previous generation was just deleted, so the engine must not go on offering it as a
  // fallback.
  engine_fallback_generation_set(engine, 0, nullptr);
  engine->snapshot->install_floor.store(r.floor);
  engine_install_clears_latches(engine, r.label, r.replay_hole);
  engine_identity_seed_floor_raise(engine, r.label);
  engine_identity_seed_floor_raise(engine, r.floor);
  r.stage = "retire-own-pidx";
  // A bound of 0 takes in every partition index still on disk, after the earlier call had dropped
  // those at the label or above.
  if (pidx_store_discard_at_or_above(r.dir, 0) != 0) return halt(r, out_past_reset);
  r.stage = "retire-own-query-checkpoint";
  if (install_retire_query_checkpoints(engine) != 0) return halt(r, out_past_reset);
  reseed_chain(r);
  if (!replace_state(r)) return halt(r, out_past_reset);
  // Released before the slow steps. The rebuild gate entered earlier stays held until the query
  // index has been rebuilt.
  gate.unlock();

  r.stage = "history-verdict";
  // These facts repeat what the install floor recorded before the reset, so the verdict rests on
  // the state the node was in then and not on the one just loaded.
  InstallHiddenFacts facts{};
  facts.committed_seq = r.extra.committed;
  facts.suffix_retained = r.retained ? 1 : 0;
  facts.diverged = r.log_matches ? 0 : 1;
  facts.has_boundary = r.extra.bseg != 0 ? 1 : 0;
  facts.boundary_segment = r.extra.bseg;
  facts.boundary_slot = r.extra.bslot;
  uint64_t hidden = 0, unverifiable = 0;
  if (engine_install_hidden_build(engine, r.label, r.floor, engine->latches.dedup_coverage_ok.load(), &facts, &hidden,
                                  &unverifiable) != 0) {
    return halt(r, out_past_reset);
  }
  if (engine->acct_store != nullptr) (void)acct_store_history_cut_installed(engine->acct_store, r.label);
  r.stage = "query-index-rebuild";
  // A retained suffix reaches past the snapshot and its records must be indexed too: label 100
  // with the log at 130 rebuilds through 130. Otherwise the label is the end.
  uint64_t through = r.retained && r.wal_last > r.label ? r.wal_last : r.label;
  if (engine_rebuild_query_index_after_install(engine, through) != 0) return halt(r, out_past_reset);
  // The gate is left as soon as the rebuild is complete, and the flag is cleared so the destructor
  // does not leave it again.
  engine_install_rebuild_gate_exit(engine, r.gate_token);
  r.gate_entered = false;
  r.stage = "acct-store-write";
  // The accounts are stored under the label from the buffer that was read, not from the live
  // directory, so the stored rows match the seq they are labelled with.
  if (engine->acct_store != nullptr &&
      acct_store_write_labeled(engine->acct_store, r.accounts.data(), r.na, r.label) != 0) {
    return halt(r, out_past_reset);
  }
  const char* meta_dir = engine_account_store_dir(engine);
  char path[1200];
  // The saves of the four directory files ignore their results, and a path that is too long skips
  // the file. Neither stops the install.
  if (join_path(path, sizeof(path), meta_dir, "ledgers.dat", "") == 0) {
    (void)ledger_directory_save(&engine->ledgers, path);
  }
  if (join_path(path, sizeof(path), meta_dir, "sources.dat", "") == 0) {
    (void)source_directory_save(&engine->sources, path);
  }
  if (join_path(path, sizeof(path), meta_dir, "currencies.dat", "") == 0) {
    (void)currency_directory_save(&engine->currencies, path);
  }
  if (join_path(path, sizeof(path), meta_dir, "ledger_sources.dat", "") == 0) {
    (void)ledger_source_allow_save(&engine->source_allow, path);
  }
  install_clear_control_diverged(engine, r.label);
  finish_marker(r);

  if (out_seq != nullptr) *out_seq = r.label;
  if (out_term != nullptr) *out_term = r.term;
  // Pending becomes 0 only after identities, accounts and marker are in place, so a crash before
  // this point leaves the install recognisable as unfinished.
  if (install_floor_write(engine, r.floor, 0, nullptr) != 0) {
    {
      // The replacement itself succeeded, so this does not halt. The floor and its label are
      // parked under the mutex for a later retry.
      std::lock_guard<std::mutex> g(engine->snapshot_words.pending_floor_mutex);
      engine->snapshot_words.pending_floor_set = 1;
      engine->snapshot_words.pending_floor = r.floor;
      engine->snapshot_words.pending_floor_label = r.label;
    }
    ledger_log_message(LOG_LEVEL_ERROR, "snapshot", "install_floor_settle_failed",
                       "[snapshot] could not record that the install's dedup replacement completed (%s); a restart on "
                       "this snapshot redoes it. Retried before every checkpoint; only a checkpoint at this seq is "
                       "held back. Metric: install_floor_unsettled_seq\n",
                       strerror(errno));
  }
  engine->write.install_generation.fetch_add(1);
  engine->maint.last_install_seq.store(r.label);
  engine_loaded_log_position_raise(engine, r.label, r.term);
  engine->maint.last_install_hlc.store(engine_hlc_now(engine));
  engine->maint.installs_total.fetch_add(1);
  // The member list is adopted only once the state it belongs to is complete. An empty one means
  // the snapshot carried none, and the node keeps its own.
  if (!r.config.empty()) {
    engine_adopt_snapshot_cluster_config(engine, r.config.data(), uint32_t(r.config.size()), "snapshot-install");
  }
  engine_query_emit_set_install_active(engine, 0);
  return 0;
}
