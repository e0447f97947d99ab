// Boot recovery, least form: restores the recovery latches, then loads the registries, the feature gates and the
// account store (checkpoint plus change log) from the metadata directory, and what a snapshot install left behind
// (install gaps, install-hidden records).
// Invariant: a file that exists but cannot be read, or more accounts than the directory fits, refuses the open
// instead of starting with state missing (a registry saved over a half-loaded one would lose entries for good);
// latches are restored before anything else, and coverage counts as proven only when no latch is up.
// Called by the engine open (ledger_engine_open.cpp).
#include "apply/ledger_boot_recovery.h"

#include <stdio.h>

#include <memory>
#include <vector>

#include "apply/ledger_recovery_latch.h"
#include "checkpoint/ledger_install_gap.h"
#include "checkpoint/ledger_install_hidden.h"
#include "engine/ledger_engine.h"
#include "engine/ledger_registry.h"
#include "store/acct_store.h"
#include "wal/wal.h"

namespace {

// Loads one metadata file with its loader; a missing file loads as empty.
template <typename Fn>
int load_file(const char* dir, const char* name, Fn load, char* err, size_t err_size) {
  char path[1100];
  int n = snprintf(path, sizeof(path), "%s/%s", dir, name);
  if (n < 0 || size_t(n) >= sizeof(path)) {
    snprintf(err, err_size, "recovery: the path of %s under %s is too long", name, dir);
    return -1;
  }
  LedgerStatus st = load(path);
  if (st != OK) {
    snprintf(err, err_size, "recovery: %s cannot be loaded (%s); refusing to open rather than lose its entries", path,
             ledger_status_str(st));
    return -1;
  }
  return 0;
}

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

// The registries, the feature gates and the account store of the meta directory.
int load_state(LedgerEngine* engine, char* err, size_t err_size) {
  const char* dir = engine_account_store_dir(engine);
  if (load_file(
          dir, "ledgers.dat", [&](const char* p) { return ledger_directory_load(&engine->ledgers, p); }, err,
          err_size) != 0 ||
      load_file(
          dir, "sources.dat", [&](const char* p) { return source_directory_load(&engine->sources, p); }, err,
          err_size) != 0 ||
      load_file(
          dir, "currencies.dat", [&](const char* p) { return currency_directory_load(&engine->currencies, p); }, err,
          err_size) != 0 ||
      load_file(
          dir, "ledger_sources.dat", [&](const char* p) { return ledger_source_allow_load(&engine->source_allow, p); },
          err, err_size) != 0 ||
      load_file(
          dir, "features.dat", [&](const char* p) { return ledger_features_load(&engine->features, p); }, err,
          err_size) != 0) {
    return -1;
  }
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

// What a snapshot install left behind: the ranges without records or account history, and the local records it
// proved unbacked. Either unreadable refuses the open rather than serve incomplete or unbacked history.
int load_install_state(LedgerEngine* engine, char* err, size_t err_size) {
  int rc = engine_install_gap_load(engine);
  if (rc != 0) {
    snprintf(err, err_size,
             "%s/%s is unreadable, corrupt or of another version: this node cannot tell which committed ranges a "
             "snapshot install left it without records or account history for; refusing to start rather than serve "
             "incomplete history. Re-seed the node from a peer",
             snapshot_dir_of(engine), rc == -2 ? METADATA_HISTORY_GAPS_FILE : INSTALL_RECORD_GAPS_FILE);
    return -1;
  }
  if (engine_install_hidden_load(engine) != 0) {
    snprintf(err, err_size,
             "%s/%s is unreadable or corrupt: this node cannot tell which of its own records a snapshot install "
             "proved were never part of the installed ledger; refusing to start rather than serve them. Re-seed the "
             "node from a peer",
             snapshot_dir_of(engine), INSTALL_HIDDEN_FILE);
    return -1;
  }
  return 0;
}

}  // namespace

int ledger_recover(LedgerEngine* engine, char* err, size_t err_size) {
  if (engine == nullptr) return -1;
  recovery_restore_latches(engine);
  recovery_restore_control_diverged(engine);
  // TODO: WAL replay lands with boot recovery; until then frames are refused, never skipped.
  if (refuse_unreplayed_frames(engine, err, err_size) != 0) return -1;
  if (load_state(engine, err, err_size) != 0) return -1;
  if (load_install_state(engine, err, err_size) != 0) return -1;
  // An empty WAL leaves no transfer whose identity could be missing. TODO: the real coverage proof (snapshot
  // dedup section, tier coverage, rebuilds) lands with boot recovery.
  if (recovery_latch_any_up(engine) == 0) engine_dedup_coverage_mark_ok(engine);
  // Only an empty WAL gets here: a fresh start. The global batch seq starts at 1, since with 0 the lanes' first
  // frames would carry their lane seqs as global seqs and two batches would share one.
  uint64_t unused = 0;
  engine->next_global_batch_seq.compare_exchange_strong(unused, 1);
  return 0;
}

int recovery_identity_key_format_settle(LedgerEngine* engine, char* err, size_t err_size) {
  (void)engine;
  (void)err;
  (void)err_size;
  return 0;
}
