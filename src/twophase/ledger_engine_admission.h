// Admission of accounts and transfers against the registries: the ledger's registration, activity and
// currency, and the currency's registration and activity when registration is enforced.
// TODO: the transfer-side admission (sources, allow-list, amount cap) lands with the two-phase work.
#pragma once

#include <stdint.h>

#include "engine/ledger_registry.h"
#include "foundation/ledger_status.h"

struct LedgerEngine;

// 0, or ERR_UNKNOWN_CURRENCY / ERR_CURRENCY_INACTIVE when registry_strict or currency enforcement is on.
LedgerStatus engine_admit_currency(LedgerEngine* engine, uint32_t currency);
// 0 when the ledger admits accounts and transfers in the currency; *out_found = 1 with the record copied when the
// ledger is registered. ERR_UNKNOWN_LEDGER for an unregistered ledger under registry_strict or ledger-registry
// enforcement, or an inactive one; ERR_CURRENCY_MISMATCH for another currency.
LedgerStatus engine_admit_ledger(LedgerEngine* engine, uint32_t ledger, uint32_t currency, LedgerRecord* out_record,
                                 int* out_found);
