// Registry admission shared by account creation and the transfer paths.
// Invariant: a registry lock is held only to copy the one record looked at; nothing here changes a registry.
// Called by the account API (creates) and, later, by the transfer stagers.
#include "twophase/ledger_engine_admission.h"

#include "engine/ledger_engine.h"

LedgerStatus engine_admit_currency(LedgerEngine* engine, uint32_t currency) {
  if (engine == nullptr) return ERR_CONFIG;
  if (!engine->config.registry_strict && !currency_directory_enforced(&engine->currencies)) return OK;
  int active = currency_directory_active_check(&engine->currencies, currency);
  if (active < 0) return ERR_UNKNOWN_CURRENCY;
  return active == 0 ? ERR_CURRENCY_INACTIVE : OK;
}

LedgerStatus engine_admit_ledger(LedgerEngine* engine, uint32_t ledger, uint32_t currency, LedgerRecord* out_record,
                                 int* out_found) {
  if (out_found != nullptr) *out_found = 0;
  if (engine == nullptr) return ERR_CONFIG;
  LedgerRecord copy{};
  bool found = false;
  if (engine->ledgers.records != nullptr) {
    ledger_directory_lock(&engine->ledgers);
    const LedgerRecord* r = ledger_directory_get_locked(&engine->ledgers, ledger);
    if (r != nullptr) {
      copy = *r;
      found = true;
    }
    ledger_directory_unlock(&engine->ledgers);
  }
  if (!found) {
    bool enforced = engine->config.registry_strict ||
                    ledger_features_is_active(&engine->features, FEATURE_LEDGER_REGISTRY_ENFORCE);
    return enforced ? ERR_UNKNOWN_LEDGER : OK;
  }
  if (copy.active == 0) return ERR_UNKNOWN_LEDGER;
  if (copy.currency != currency) return ERR_CURRENCY_MISMATCH;
  if (out_record != nullptr) *out_record = copy;
  if (out_found != nullptr) *out_found = 1;
  return OK;
}
