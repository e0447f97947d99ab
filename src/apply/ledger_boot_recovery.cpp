// Boot recovery, least form: loads the account store (checkpoint plus change log) into the account directory.
// Invariant: a store that exists but cannot be read, or holds more accounts than the directory fits, refuses the
// open instead of starting with accounts missing.
// Called by the engine open (ledger_engine_open.cpp).
#include "apply/ledger_boot_recovery.h"

#include <stdio.h>

#include <vector>

#include "engine/ledger_engine.h"
#include "store/acct_store.h"

int ledger_recover(LedgerEngine* engine, char* err, size_t err_size) {
  if (engine == nullptr) return -1;
  const char* dir = engine_account_store_dir(engine);
  if (!acct_store_exists(dir)) return 0;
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
  int n = acct_store_read(dir, records.data(), uint32_t(capacity));
  if (n < 0) {
    snprintf(err, err_size, "recovery: the account store in %s is unreadable", dir);
    return -1;
  }
  if (ledger_account_dir_load(&engine->accounts, records.data(), uint32_t(n)) != 0) {
    snprintf(err, err_size, "recovery: the %d accounts of %s do not fit the account directory (max_accounts=%llu)",
             n, dir, (unsigned long long)engine->config.max_accounts);
    return -1;
  }
  return 0;
}

int recovery_identity_key_format_settle(LedgerEngine* engine, char* err, size_t err_size) {
  (void)engine;
  (void)err;
  (void)err_size;
  return 0;
}
