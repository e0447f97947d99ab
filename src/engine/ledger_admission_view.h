// Admission as a verdict over a view: the registries, allow list, features, strict flag and writability values the
// checks read, and the pure checks over it, so they run without an engine (the engine entries build the view).
// Invariant: a registry lock is held only to copy the one record looked at; nothing here changes a registry or an
// account; the only write is the request's reason field, which the amount cap sets.
// Called by the engine's admission entries (engine/ledger_engine_admission.h).
#pragma once

#include <stdint.h>

#include "engine/ledger_registry.h"
#include "foundation/ledger_status.h"
#include "foundation/ledger_transfer.h"
#include "store/acct_store.h"

// The live record of an account key, or null; read without locks (the probe copies what it reads).
typedef const AccountRecord* (*AdmissionAccountLookupFn)(void* context, const AccountKey* key);

// What the admission checks read. The registries are the live ones: the checks take their locks themselves.
struct AdmissionView {
  LedgerRegistry* ledgers;
  CurrencyRegistry* currencies;
  SourceRegistry* sources;
  SourceAllowList* source_allow;
  const FeatureSet* features;
  uint8_t registry_strict;  // the registry_strict setting
  uint8_t halted;           // the node has halted
  uint8_t wal_open;         // a WAL is present and opened, so writes can land
  AdmissionAccountLookupFn account_lookup;  // for the prefix probe
  void* account_context;
};

// The probe's answer.
struct AdmissibilityVerdict {
  uint8_t admissible;
  uint32_t prefix_length;
  uint32_t first_failing_index;
  uint32_t reason;
};

constexpr uint32_t ADMISSIBILITY_PROBE_MAX_ITEMS = 128;
constexpr uint32_t ADMISSIBILITY_PROBE_MAX_ACCOUNTS = 256;

// Every check answers ERR_CONFIG for a null view.
// 17 halted, 18 the WAL is not open, else 0.
LedgerStatus admission_live(const AdmissionView* view);
// admission_live, then 19 for a ledger outside 1..0xFFFFFFEF, then the transaction id rule (its code); the parsed
// field is copied out when asked.
LedgerStatus admission_frame(const AdmissionView* view, uint32_t ledger, const char* txn_id, uint8_t txn_len,
                             char* out_txn);
// 0, or ERR_UNKNOWN_CURRENCY / ERR_CURRENCY_INACTIVE when registry_strict or currency enforcement is on.
LedgerStatus admission_currency(const AdmissionView* view, uint32_t currency);
// 1 when an unregistered ledger is refused (registry_strict or ledger-registry enforcement); 0 for a null view.
int admission_refuses_unregistered_ledger_locked(const AdmissionView* view);
// 0 when the ledger admits accounts and transfers in the currency; *out_found = 1 with the record copied when the
// ledger is registered. ERR_UNKNOWN_LEDGER for an unregistered ledger under registry_strict or ledger-registry
// enforcement, or an inactive one; ERR_CURRENCY_MISMATCH for another currency.
LedgerStatus admission_ledger(const AdmissionView* view, uint32_t ledger, uint32_t currency, LedgerRecord* out_record,
                              int* out_found);
LedgerStatus admission_source(const AdmissionView* view, uint32_t ledger, uint32_t source);
// Currency, ledger, then the ledger's maximum amount (42, with the request's reason set to 0xFFFF002A).
LedgerStatus admission_registry(const AdmissionView* view, TransferRequest* request);
// 0 with the verdict, ERR_CONFIG without view or verdict, 4 for more than 128 items or 256 accounts.
LedgerStatus admission_prefix_min(const AdmissionView* view, const TransferRequest* requests, uint32_t n,
                                  AdmissibilityVerdict* verdict);
