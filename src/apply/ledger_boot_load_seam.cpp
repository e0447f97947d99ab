// Least stand-in for the snapshot registry load owned by the boot-time snapshot load, so the install links and
// its tests run until that file lands. TODO: deleted when src/apply/ledger_boot_load.cpp defines the real one
// (feature mask checks, feature-activation and history-coverage sections, history purge floor).
#include <string.h>

#include "checkpoint/ledger_snapshot_install.h"
#include "engine/ledger_engine.h"
#include "store/snapshot_store.h"

LedgerStatus engine_load_snapshot_registries(LedgerEngine* engine, const LedgerRecord* ledgers, uint32_t n_ledgers,
                                             const SourceRecord* sources, uint32_t n_sources,
                                             const CurrencyRecord* currencies, uint32_t n_currencies,
                                             const SourceAllowPair* allow, uint32_t n_allow,
                                             const char* snapshot_dir) {
  (void)snapshot_dir;
  if (engine == nullptr || n_ledgers > engine->ledgers.capacity || n_sources > engine->sources.capacity ||
      n_currencies > engine->currencies.capacity) {
    return ERR_CONFIG;
  }
  ledger_directory_lock(&engine->ledgers);
  if (n_ledgers != 0) memcpy(engine->ledgers.records, ledgers, sizeof(LedgerRecord) * n_ledgers);
  engine->ledgers.count = n_ledgers;
  ledger_directory_unlock(&engine->ledgers);
  source_directory_lock(&engine->sources);
  if (n_sources != 0) memcpy(engine->sources.records, sources, sizeof(SourceRecord) * n_sources);
  engine->sources.count = n_sources;
  source_directory_unlock(&engine->sources);
  currency_directory_lock(&engine->currencies);
  if (n_currencies != 0) memcpy(engine->currencies.records, currencies, sizeof(CurrencyRecord) * n_currencies);
  engine->currencies.count = n_currencies;
  engine->currencies.enforcement.store(snapshot_store_read_currency_enforcement() != 0 ? 1 : 0);
  currency_directory_unlock(&engine->currencies);
  LedgerStatus st = ledger_source_allow_load_entries(&engine->source_allow, allow, n_allow);
  if (st != OK) return st;
  engine->features.active_mask.fetch_or(snapshot_store_read_feature_mask());
  return OK;
}
