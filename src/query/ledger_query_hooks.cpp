// The calls query makes into apply and checkpoint through the hooks those floors install in its per-engine state.
#include "query/ledger_query_hooks.h"

#include "engine/ledger_engine.h"
#include "query/ledger_query_state.h"

namespace {

// Points into the live query state rather than at a copy, so the result is good only until detach
// deletes that state. A non-null table may still hold null entries, which is why each caller tests
// both.
const QueryApplyHooks* apply_hooks(LedgerEngine* engine) {
  return engine != nullptr && engine->query != nullptr ? &engine->query->apply_hooks : nullptr;
}

const QueryCheckpointHooks* checkpoint_hooks(LedgerEngine* engine) {
  return engine != nullptr && engine->query != nullptr ? &engine->query->checkpoint_hooks : nullptr;
}

}  // namespace

int engine_query_apply_hooks_install(LedgerEngine* engine, const QueryApplyHooks* hooks) {
  if (engine == nullptr || engine->query == nullptr || hooks == nullptr) return -1;
  // A plain struct copy without a lock, so it must finish before another thread can call a hook. A
  // second install replaces all four pointers, and a null among them turns that call off.
  engine->query->apply_hooks = *hooks;
  return 0;
}

int engine_query_checkpoint_hooks_install(LedgerEngine* engine, const QueryCheckpointHooks* hooks) {
  if (engine == nullptr || engine->query == nullptr || hooks == nullptr) return -1;
  engine->query->checkpoint_hooks = *hooks;
  return 0;
}

void query_hook_emit_drain(LedgerEngine* engine) {
  const QueryApplyHooks* h = apply_hooks(engine);
  if (h != nullptr && h->emit_drain != nullptr) h->emit_drain(engine);
}

int query_hook_emit_hole_hits(LedgerEngine* engine, uint64_t lo, uint64_t hi) {
  const QueryApplyHooks* h = apply_hooks(engine);
  return h != nullptr && h->emit_hole_hits != nullptr ? h->emit_hole_hits(engine, lo, hi) : 0;
}

int query_hook_install_gap_hits(LedgerEngine* engine, uint64_t first, uint64_t last) {
  const QueryCheckpointHooks* h = checkpoint_hooks(engine);
  return h != nullptr && h->install_gap_hits != nullptr ? h->install_gap_hits(engine, first, last) : 0;
}

int query_hook_record_gap_hits(LedgerEngine* engine, uint64_t first, uint64_t last) {
  // The install gap is asked first and a hit ends the check, so when both kinds meet the range
  // only the install gap's hit is noted for the thread. Any non-zero answer becomes 1.
  if (query_hook_install_gap_hits(engine, first, last) != 0) return 1;
  return query_hook_emit_hole_hits(engine, first, last) != 0 ? 1 : 0;
}

LedgerStatus query_hook_activate_feature(LedgerEngine* engine, uint32_t feature, uint64_t* out_position) {
  const QueryApplyHooks* h = apply_hooks(engine);
  if (h != nullptr && h->activate_feature != nullptr) return h->activate_feature(engine, feature, out_position);
  // A refusal still sets the position to 0, so the caller does not read a stale one.
  if (out_position != nullptr) *out_position = 0;
  return ERR_CONFIG;
}

LedgerStatus query_hook_history_purge(LedgerEngine* engine, const uint8_t* record, uint32_t length, uint64_t term,
                                      uint64_t* out_position) {
  const QueryApplyHooks* h = apply_hooks(engine);
  // The record, length and term go through unchecked; validating them is left to the installed
  // call.
  if (h != nullptr && h->history_purge != nullptr) return h->history_purge(engine, record, length, term, out_position);
  if (out_position != nullptr) *out_position = 0;
  return ERR_CONFIG;
}
