// Shared by the engine tests: an engine whose account directory and registries are sized the way the open sizes
// them (no WAL, no threads), account requests and keys built from small numbers, and a sync observer that can
// veto the syncs of one file.
#pragma once

#include <gtest/gtest.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include "engine/ledger_engine.h"
#include "engine/ledger_registry.h"
#include "foundation/ledger_durable.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"
#include "support/engine_attach.h"
#include "wal/wal_test_support.h"

namespace enginetest {

using waltest::TempDir;

struct EngineFixture {
  TempDir dir;
  std::unique_ptr<LedgerEngine> engine;
  explicit EngineFixture(uint64_t max_accounts = 1000, uint32_t partitions = 4, bool mirror = false) {
    waltest::quiet_logs();
    engine = std::make_unique<LedgerEngine>();
    test_support::engine_attach_all(engine.get());
    ledger_config_defaults(&engine->config);
    NodeConfig& c = engine->config;
    snprintf(c.data_dir, sizeof(c.data_dir), "%s", dir.path.c_str());
    c.meta_dir[0] = 0;
    c.max_accounts = max_accounts;
    c.partition_count = partitions;
    c.wal_lane_count = 1;
    c.wal_write_timeout_us = waltest::TEST_WAL_WRITE_TIMEOUT_US;
    char err[256] = {};
    if (ledger_account_dir_init(&engine->accounts, max_accounts, partitions, mirror ? 1 : 0, 1, err, sizeof(err)) !=
        0) {
      ADD_FAILURE() << "account directory: " << err;
    }
    ledger_directory_init(&engine->ledgers);
    source_directory_init(&engine->sources);
    currency_directory_init(&engine->currencies);
    ledger_features_init(&engine->features);
    ledger_source_allow_init(&engine->source_allow);
    engine_hlc_seed(engine.get());
    engine->acct_store = acct_store_open(dir.path.c_str(), engine_storage_key(engine.get()));
    if (engine->acct_store == nullptr) ADD_FAILURE() << "account store handle";
    engine_dedup_coverage_mark_ok(engine.get());  // as a fresh boot leaves an empty directory
  }
  ~EngineFixture() {
    g_ledger_sync_observer = nullptr;
    ledger_account_dir_destroy(&engine->accounts);
    ledger_directory_destroy(&engine->ledgers);
    source_directory_destroy(&engine->sources);
    currency_directory_destroy(&engine->currencies);
    ledger_source_allow_destroy(&engine->source_allow);
    acct_store_close(engine->acct_store);
    engine->acct_store = nullptr;
  }
  LedgerEngine* e() { return engine.get(); }
  AcctStore* store() const { return engine->acct_store; }
  // Account store writes happen only while the WAL counts as open.
  void store_on() { engine->wal_opened.store(1); }
};

inline AccountCreateRequest create_req(uint64_t id, uint32_t ledger, uint32_t currency = 840, uint16_t tier = 0,
                                       uint16_t flags = 0, int64_t low = INT64_MIN / 2, int64_t high = INT64_MAX / 2) {
  AccountCreateRequest r{};
  put_u64le(r.account_id, id);
  put_u64le(r.account_id + 8, id ^ 0xABCDEF0000000000ULL);
  r.ledger = ledger;
  r.currency = currency;
  r.tier = tier;
  r.flags = flags;
  r.limit_low = low;
  r.limit_high = high;
  return r;
}

inline AccountKey key_of(uint64_t id, uint32_t ledger, uint32_t currency = 840) {
  AccountKey k{};
  k.id_lo = id;
  k.id_hi = id ^ 0xABCDEF0000000000ULL;
  k.ledger = ledger;
  k.currency = currency;
  return k;
}

inline AccountKey key_of(const AccountCreateRequest& r) { return key_of(get_u64le(r.account_id), r.ledger, r.currency); }

// Prepares and publishes one create the way the committed metadata apply does.
inline LedgerStatus apply_create(LedgerEngine* e, const AccountCreateRequest& r) {
  AccountRecord prepared;
  LedgerStatus st = engine_prepare_account_create_apply(e, &r, &prepared);
  if (st != OK) return st;
  return engine_publish_prepared_account_create(e, &prepared);
}

// A copy of the account with exactly this key; false when absent.
inline bool find_account(LedgerEngine* e, const AccountKey& key, AccountRecord* out) {
  AccountSlab* slab = ledger_account_slab_at(&e->accounts, ledger_account_slab_id(&e->accounts, &key));
  if (slab == nullptr) return false;
  ledger_account_slab_lock(slab);
  AccountRecord* r = ledger_account_slab_find_exact(slab, &key);
  if (r != nullptr) *out = *r;
  ledger_account_slab_unlock(slab);
  return r != nullptr;
}

// Sync observer that vetoes the syncs of a descriptor whose path ends with the given name: all of them, or only
// the first max_vetoes (so that, say, a WAL's cut-back after the failed sync can still succeed).
inline std::string g_veto_name;
inline std::atomic<int> g_veto_count{0};
inline int g_veto_max = INT32_MAX;
inline int veto_named_file(int fd, int, int phase) {
  if (phase != LEDGER_SYNC_PHASE_BEFORE || g_veto_name.empty() || g_veto_count.load() >= g_veto_max) return 0;
  char link[64];
  char target[PATH_MAX];
  snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof(target) - 1);
  if (n <= 0) return 0;
  target[n] = 0;
  size_t len = size_t(n);
  if (len >= g_veto_name.size() && strcmp(target + len - g_veto_name.size(), g_veto_name.c_str()) == 0) {
    g_veto_count.fetch_add(1);
    return 1;
  }
  return 0;
}
inline void veto_syncs_of(const char* name, int max_vetoes = INT32_MAX) {
  g_veto_name = name;
  g_veto_count = 0;
  g_veto_max = max_vetoes;
  g_ledger_sync_observer = veto_named_file;
}

// Account-history events the fixture's store holds for key (up to 16).
inline uint32_t history_count(EngineFixture& f, const AccountKey& key) {
  AccountHistoryEvent events[16];
  uint32_t n = 0;
  EXPECT_EQ(acct_store_read_history(f.store(), 0, events, 16, &n, &key), 0);
  return n;
}

}  // namespace enginetest
