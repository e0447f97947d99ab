// Admission checks every transfer path runs before it touches accounts: writability, frame shape, the rejection
// reason rule, the ledger, currency and source registries with the amount cap, and the read-only prefix probe.
// Each entry builds the engine's AdmissionView and asks the verdict over it (engine/ledger_admission_view.h).
// Invariant: a registry lock is held only to copy the one record looked at; nothing here changes engine state
// except the request's reason field, which the amount cap writes.
// Called by account creation, the single-phase staging and the batch entry points.
#pragma once

#include <stdint.h>

#include "engine/ledger_admission_view.h"
#include "foundation/ledger_status.h"
#include "foundation/ledger_transfer.h"

struct LedgerEngine;

// The view of the engine's registries, allow list, features, strict flag, halt and WAL state, read now.
AdmissionView engine_admission_view(LedgerEngine* engine);

// 19 null engine, 17 halted, 18 the WAL is not open, else 0.
LedgerStatus engine_admit_live(LedgerEngine* engine);
// engine_admit_live, then 19 for a ledger outside 1..0xFFFFFFEF, then the transaction id rule (its code);
// the parsed field is copied out when asked.
LedgerStatus engine_admit_frame(LedgerEngine* engine, uint32_t ledger, const char* txn_id, uint8_t txn_len,
                                char* out_txn);
// ERR_WIRE_PARSE when the reason and flag 0x10 break the single-phase or two-phase rule, else 0.
LedgerStatus engine_admit_reject_frame(uint8_t flags, uint32_t reason, int single_phase);
// 0, or ERR_UNKNOWN_CURRENCY / ERR_CURRENCY_INACTIVE when registry_strict or currency enforcement is on.
LedgerStatus engine_admit_currency(LedgerEngine* engine, uint32_t currency);
int engine_ledger_registry_refuses_unregistered_locked(LedgerEngine* engine);
// 0 when the ledger admits accounts and transfers in the currency; *out_found = 1 with the record copied when the
// ledger is registered. ERR_UNKNOWN_LEDGER for an unregistered ledger under registry_strict or ledger-registry
// enforcement, or an inactive one; ERR_CURRENCY_MISMATCH for another currency.
LedgerStatus engine_admit_ledger(LedgerEngine* engine, uint32_t ledger, uint32_t currency, LedgerRecord* out_record,
                                 int* out_found);
LedgerStatus engine_admit_source(LedgerEngine* engine, uint32_t ledger, uint32_t source);
// Currency, ledger, then the ledger's maximum amount (42, with the request's reason set to 0xFFFF002A).
LedgerStatus engine_admit_registry(LedgerEngine* engine, TransferRequest* request);
// 0 with the verdict, 19 without engine or verdict, 4 for more than 128 items or 256 accounts.
LedgerStatus engine_compute_prefix_min_admissibility(LedgerEngine* engine, const TransferRequest* requests, uint32_t n,
                                                     AdmissibilityVerdict* verdict);
