// Boot load of the durable registries (stage 6) and of the checkpointed account and registry state (stage 9):
// the newest readable state snapshot generation, else the previous one, else the account store alone; and the
// registry load from a snapshot that snapshot install and the checkpoint mirror share.
// Invariant: content this build cannot trust refuses the boot with a text naming the remedy; the engine's snapshot
// position, fallback-generation hold and account directory are set only from a generation that read whole.
// Called by ledger_recover (boot recovery); engine_load_snapshot_registries also by snapshot install.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "foundation/ledger_registry_records.h"
#include "foundation/ledger_status.h"
#include "store/acct_store.h"
#include "store/snapshot_store.h"

struct LedgerEngine;

// The buffers a snapshot read fills (the registry ones hold one record more than the registries, so an oversized
// snapshot is told apart from a damaged one).
constexpr uint32_t BOOT_LOAD_LEDGER_CAP = 4096;
constexpr uint32_t BOOT_LOAD_SOURCE_CAP = 65536;
constexpr uint32_t BOOT_LOAD_CURRENCY_CAP = 4096;
constexpr uint32_t BOOT_LOAD_ALLOW_CAP = 65536;
constexpr uint32_t BOOT_LOAD_FACT_MAX = 2048;
constexpr uint32_t BOOT_LOAD_HCOV_MAX = 8192;
constexpr uint32_t BOOT_LOAD_CCFG_MAX = 16384;
constexpr const char* BOOT_LOAD_SNAPSHOT_READABLE_VERSIONS = SNAPSHOT_READABLE_VERSIONS_TEXT;
constexpr const char* UNREADABLE_SNAPSHOT_FILE = "state_snapshot.dat.unreadable";

// The records a snapshot read fills: the boot's load and the checkpoint mirror's seed.
struct SnapshotBuffers {
  std::vector<AccountRecord> accounts;
  std::vector<LedgerRecord> ledgers;
  std::vector<SourceRecord> sources;
  std::vector<CurrencyRecord> currencies;
  std::vector<SourceAllowPair> allow;
  uint32_t n_accounts = 0, n_ledgers = 0, n_sources = 0, n_currencies = 0, n_allow = 0;
  uint64_t seq = 0, term = 0;
  // The membership config is copied out right after the full read: later section reads of the same file reset
  // the thread's copy.
  std::vector<uint8_t> config;
  uint32_t config_len = 0;
  int config_status = 0;
};

// The accounts the engine's directory can hold (its slabs, at most max_accounts).
uint32_t engine_account_capacity(const LedgerEngine* engine);
// Sizes the buffers: account_cap accounts and the registry capacities, each one more. False when out of memory.
bool snapshot_buffers_allocate(SnapshotBuffers* b, uint32_t account_cap);

// What stage 9 hands to the later stages.
struct RecoveryLoadResult {
  uint8_t snapshot_loaded;  // a snapshot generation was booted (else accounts.dat alone, or nothing)
  uint8_t fallback_boot;    // the previous generation was promoted and booted
  uint64_t snapshot_seq;    // of the booted generation; 0 without one
  uint64_t snapshot_term;
  uint64_t fallback_seq;     // the reclaim hold armed for state_snapshot.dat.prev (0 none, 1 hold everything)
  uint32_t account_count;    // accounts in the directory after the load
  uint32_t merged_accounts;  // of those, added from accounts.dat because the snapshot lacked them
};

// Stage 6: ledgers.dat, export_leases.dat, history retention, sources.dat, currencies.dat, features.dat and
// ledger_sources.dat of the meta directory. 0, or -1 with the refusal text in err.
int recovery_load_registries(LedgerEngine* engine, char* err, size_t err_size);

// Stage 9: accounts, registries, open holds, membership config, snapshot position and fallback-generation hold.
// 0 with *out filled, or -1 with the refusal text in err (what the refusal leaves on disk is named in it).
int recovery_load_state(LedgerEngine* engine, RecoveryLoadResult* out, char* err, size_t err_size);

// Puts a snapshot's registries into the engine and checks the snapshot's feature, history and coverage sections
// (read through the snapshot store's per-thread results of the last full read on this thread, and from
// snapshot_dir). OK, ERR_CORRUPTION (17), ERR_CONFIG (19) or the allow-list loader's status.
LedgerStatus engine_load_snapshot_registries(LedgerEngine* engine, const LedgerRecord* ledgers, uint32_t n_ledgers,
                                             const SourceRecord* sources, uint32_t n_sources,
                                             const CurrencyRecord* currencies, uint32_t n_currencies,
                                             const SourceAllowPair* allow, uint32_t n_allow, const char* snapshot_dir);
