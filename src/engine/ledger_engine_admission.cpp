// The engine's admission entries: each builds the AdmissionView of the engine (its registries, allow list,
// features, strict flag, halt and WAL state) and asks the verdict of ledger_admission_view.
// Invariant: the view is built at the call, so every check sees the engine as it is then; the locking is the
// pure checks' own (a registry lock only to copy the one record looked at).
// Called by account creation, the single-phase staging and the batch entry points.
#include "engine/ledger_engine_admission.h"

#include "engine/ledger_engine.h"
#include "engine/ledger_engine_transfer.h"
#include "store/ledger_segment.h"

namespace {

const AccountRecord* engine_account_lookup(void* context, const AccountKey* key) {
  return engine_get_account_ptr(static_cast<LedgerEngine*>(context), key);
}

}  // namespace

AdmissionView engine_admission_view(LedgerEngine* engine) {
  AdmissionView view{};
  view.ledgers = &engine->ledgers;
  view.currencies = &engine->currencies;
  view.sources = &engine->sources;
  view.source_allow = &engine->source_allow;
  view.features = &engine->features;
  view.registry_strict = engine->config.registry_strict ? 1 : 0;
  view.halted = engine_halted(engine) != 0 ? 1 : 0;
  view.wal_open = engine->wal != nullptr && engine->wal_opened.load(std::memory_order_acquire) != 0 ? 1 : 0;
  view.account_lookup = engine_account_lookup;
  view.account_context = engine;
  return view;
}

LedgerStatus engine_admit_live(LedgerEngine* engine) {
  if (engine == nullptr) return ERR_CONFIG;
  AdmissionView view = engine_admission_view(engine);
  return admission_live(&view);
}

LedgerStatus engine_admit_frame(LedgerEngine* engine, uint32_t ledger, const char* txn_id, uint8_t txn_len,
                                char* out_txn) {
  if (engine == nullptr) return ERR_CONFIG;
  AdmissionView view = engine_admission_view(engine);
  return admission_frame(&view, ledger, txn_id, txn_len, out_txn);
}

LedgerStatus engine_admit_reject_frame(uint8_t flags, uint32_t reason, int single_phase) {
  bool flagged = (flags & TRANSFER_FLAG_REJECTION_REASON) != 0;
  if (single_phase == 0) return (reason != 0 || flagged) ? ERR_WIRE_PARSE : OK;
  if (flagged) return reason >= TRANSFER_REASON_RESERVED_BASE ? ERR_WIRE_PARSE : OK;
  return reason != 0 ? ERR_WIRE_PARSE : OK;
}

LedgerStatus engine_admit_currency(LedgerEngine* engine, uint32_t currency) {
  if (engine == nullptr) return ERR_CONFIG;
  AdmissionView view = engine_admission_view(engine);
  return admission_currency(&view, currency);
}

int engine_ledger_registry_refuses_unregistered_locked(LedgerEngine* engine) {
  if (engine == nullptr) return 0;
  AdmissionView view = engine_admission_view(engine);
  return admission_refuses_unregistered_ledger_locked(&view);
}

LedgerStatus engine_admit_ledger(LedgerEngine* engine, uint32_t ledger, uint32_t currency, LedgerRecord* out_record,
                                 int* out_found) {
  if (out_found != nullptr) *out_found = 0;
  if (engine == nullptr) return ERR_CONFIG;
  AdmissionView view = engine_admission_view(engine);
  return admission_ledger(&view, ledger, currency, out_record, out_found);
}

LedgerStatus engine_admit_source(LedgerEngine* engine, uint32_t ledger, uint32_t source) {
  if (engine == nullptr) return ERR_CONFIG;
  AdmissionView view = engine_admission_view(engine);
  return admission_source(&view, ledger, source);
}

LedgerStatus engine_admit_registry(LedgerEngine* engine, TransferRequest* request) {
  if (engine == nullptr || request == nullptr) return ERR_CONFIG;
  AdmissionView view = engine_admission_view(engine);
  return admission_registry(&view, request);
}

LedgerStatus engine_compute_prefix_min_admissibility(LedgerEngine* engine, const TransferRequest* requests, uint32_t n,
                                                     AdmissibilityVerdict* verdict) {
  if (engine == nullptr || verdict == nullptr) return ERR_CONFIG;
  AdmissionView view = engine_admission_view(engine);
  return admission_prefix_min(&view, requests, n, verdict);
}

int engine_segment_capacity_short(LedgerEngine* engine) {
  if (engine == nullptr) return 0;
  // A frame the emitter holds for lack of room counts as a full table: its records must get in first.
  EngineApplyHooks hooks = engine->apply_hooks;
  if (hooks.emit_stalled_seq != nullptr && hooks.emit_stalled_seq(engine) != 0) return 1;
  if (engine->segments == nullptr) return 0;
  // Room for four history records per open hold, so that every open reservation can still be resolved.
  uint64_t hold_records = 4 * uint64_t(engine->pending.published_count.load(std::memory_order_acquire));
  return segment_dir_reserve_short(engine->segments, hold_records) != 0 ? 1 : 0;
}
