// Boot recovery: restores the recovery latches, sweeps what interrupted atomic writes left, loads what a snapshot
// install left behind (install gaps, install-hidden records), the registries and the feature gates, recognises a
// fresh start, and otherwise loads the account store (checkpoint plus change log) and runs the final checks.
// Invariant: a file that exists but cannot be read, or more accounts than the directory fits, refuses the open
// instead of starting with state missing (a registry saved over a half-loaded one would lose entries for good);
// latches are restored before anything else, and coverage counts as proven only when no latch is up.
// Called by the engine open (ledger_engine_open.cpp).
#include "apply/ledger_boot_recovery.h"

#include <stdio.h>
#include <string.h>

#include <memory>
#include <vector>

#include "apply/ledger_boot_load.h"
#include "apply/ledger_boot_steps.h"
#include "apply/ledger_identity_key_format.h"
#include "apply/ledger_recovery_latch.h"
#include "checkpoint/ledger_install_gap.h"
#include "checkpoint/ledger_install_hidden.h"
#include "checkpoint/ledger_snapshot_install.h"
#include "engine/ledger_engine.h"
#include "engine/ledger_registry.h"
#include "store/acct_store.h"
#include "store/ledger_pidx_checkpoint.h"
#include "wal/wal.h"

namespace {

// Frames in the WAL carry acknowledged writes this least recovery cannot replay yet: serving without them would show
// stale balances and admit a retried transfer a second time, so such a directory is refused. 0 when every lane is
// empty, -1 with the reason otherwise.
int refuse_unreplayed_frames(LedgerEngine* engine, char* err, size_t err_size) {
  WalState* wal = engine->wal;
  if (wal == nullptr) return 0;
  for (uint32_t lane = 0; lane < wal_lane_count(wal); lane++) {
    auto cursor = std::make_unique<WalReplayCursor>();
    replay_cursor_init(wal, cursor.get(), lane, 1, 0);
    uint64_t segments_skipped = 0, frames_skipped = 0, last_skipped = 0;
    int ready = replay_cursor_peek(wal, cursor.get(), &segments_skipped, &frames_skipped, &last_skipped);
    bool failed = cursor->failed != 0;
    char reason[sizeof(cursor->reason) + 1];
    snprintf(reason, sizeof(reason), "%s", cursor->reason);
    replay_cursor_release(cursor.get());
    if (ready == 1 || frames_skipped != 0) {
      snprintf(err, err_size,
               "recovery: WAL lane %u in %s holds frames this build cannot replay yet; refusing to open rather than "
               "serve state without them",
               lane, wal_dir(wal));
      return -1;
    }
    if (failed) {
      snprintf(err, err_size, "recovery: WAL lane %u in %s cannot be read (%s); refusing to open", lane, wal_dir(wal),
               reason[0] != 0 ? reason : "unknown reason");
      return -1;
    }
  }
  return 0;
}

// The account store of the meta directory (checkpoint plus change log).
int load_accounts(LedgerEngine* engine, char* err, size_t err_size) {
  const char* dir = engine_account_store_dir(engine);
  if (!acct_store_exists(engine->acct_store)) return 0;
  uint64_t capacity = uint64_t(engine->accounts.slab_count) * engine->accounts.slab_capacity;
  if (capacity > engine->config.max_accounts) capacity = engine->config.max_accounts;
  if (capacity > UINT32_MAX) capacity = UINT32_MAX;
  std::vector<AccountRecord> records;
  try {
    records.resize(size_t(capacity));
  } catch (...) {
    snprintf(err, err_size, "recovery: cannot allocate %llu account records", (unsigned long long)capacity);
    return -1;
  }
  int n = acct_store_read(engine->acct_store, records.data(), uint32_t(capacity));
  if (n < 0) {
    snprintf(err, err_size, "recovery: the account store in %s is unreadable", dir);
    return -1;
  }
  if (ledger_account_dir_load(&engine->accounts, records.data(), uint32_t(n)) != 0) {
    snprintf(err, err_size, "recovery: the %d accounts of %s do not fit the account directory (max_accounts=%llu)", n,
             dir, (unsigned long long)engine->config.max_accounts);
    return -1;
  }
  return 0;
}

const char* snapshot_dir_of(const LedgerEngine* engine) {
  const NodeConfig* c = &engine->config;
  return c->snapshot_dir[0] != '\0' ? c->snapshot_dir : c->data_dir;
}

// The ranges a snapshot install left without records or account history: unreadable refuses the open rather than
// serve incomplete history.
int load_install_gaps(LedgerEngine* engine, char* err, size_t err_size) {
  int rc = engine_install_gap_load(engine);
  if (rc == 0) return 0;
  snprintf(err, err_size,
           "%s/%s is unreadable, corrupt or of another version: this node cannot tell which committed ranges a "
           "snapshot install left it without records or account history for; refusing to start rather than serve "
           "incomplete history. Re-seed the node from a peer",
           snapshot_dir_of(engine), rc == -2 ? METADATA_HISTORY_GAPS_FILE : INSTALL_RECORD_GAPS_FILE);
  return -1;
}

// The local records a snapshot install proved unbacked: unreadable refuses rather than serve them.
int load_install_hidden(LedgerEngine* engine, char* err, size_t err_size) {
  if (engine_install_hidden_load(engine) == 0) return 0;
  snprintf(err, err_size,
           "%s/%s is unreadable or corrupt: this node cannot tell which of its own records a snapshot install "
           "proved were never part of the installed ledger; refusing to start rather than serve them. Re-seed the "
           "node from a peer",
           snapshot_dir_of(engine), INSTALL_HIDDEN_FILE);
  return -1;
}

// Forgets a cached partition-index chain and sweeps what interrupted atomic writes left in the data, snapshot and
// meta directories (each once). An install still pending keeps its *.preinstall files: after a crash between its
// last two stages they are this node's only own generation.
void housekeeping(LedgerEngine* engine) {
  const NodeConfig& c = engine->config;
  if (c.data_dir[0] == 0) return;
  const char* snap = snapshot_dir_of(engine);
  const char* meta = engine_account_store_dir(engine);
  pidx_store_chain_forget(snap);
  bool keep = install_preinstall_keep(engine) != 0;
  recovery_sweep_stale_temps(c.data_dir, keep);
  if (strcmp(snap, c.data_dir) != 0) recovery_sweep_stale_temps(snap, keep);
  if (strcmp(meta, c.data_dir) != 0 && strcmp(meta, snap) != 0) recovery_sweep_stale_temps(meta, keep);
}

}  // namespace

int ledger_recover(LedgerEngine* engine, char* err, size_t err_size) {
  if (engine == nullptr) return -1;
  RecoveryTimes times;
  times.start_ns = ledger_mono_ns();
  recovery_restore_latches(engine);
  housekeeping(engine);
  if (load_install_gaps(engine, err, err_size) != 0) return -1;
  recovery_restore_control_diverged(engine);
  if (recovery_identity_key_format_boot(engine, err, err_size) != 0) return -1;
  uint64_t registries_start = ledger_mono_ns();
  if (recovery_load_registries(engine, err, err_size) != 0) return -1;
  times.registries_ms = double(ledger_mono_ns() - registries_start) / 1e6;
  int fresh = recovery_fresh_start(engine, times.start_ns, err, err_size);
  if (fresh < 0) return -1;
  // Nothing was ever written, so no identity can be missing; a latch restored above still stands.
  if (fresh > 0) {
    if (recovery_latch_any_up(engine) == 0) engine_dedup_coverage_mark_ok(engine);
    return 0;
  }
  // TODO: WAL replay lands with boot recovery; until then frames are refused, never skipped.
  if (refuse_unreplayed_frames(engine, err, err_size) != 0) return -1;
  if (load_accounts(engine, err, err_size) != 0) return -1;
  if (load_install_hidden(engine, err, err_size) != 0) return -1;
  // An empty WAL leaves no transfer whose identity could be missing. TODO: the real coverage proof (snapshot
  // dedup section, tier coverage, rebuilds) lands with boot recovery.
  if (recovery_latch_any_up(engine) == 0) engine_dedup_coverage_mark_ok(engine);
  if (recovery_final_checks(engine, false, RecoverySpan{}, err, err_size) != 0) return -1;
  recovery_log_complete(engine, times, engine->state_batch_seq.load());
  return 0;
}
