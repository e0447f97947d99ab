// What query's reads and history retention ask of the floors above it: the emitter and the replicated metadata
// writes (apply), the install gaps (checkpoint). Those floors install the calls into query's per-engine state when
// they attach, after query's own attach; query calls them only through the query_hook_* entries below.
// Callers: the read API, the transaction search, the purge decisions and the export coverage.
#pragma once

#include <stdint.h>

#include "foundation/ledger_status.h"

struct LedgerEngine;

// Installed by apply (engine_apply_state_attach). Each pointer null, as on a node without the emitter and the
// metadata apply: nothing to drain, no emitter hole, and a feature activation or purge frame is refused
// (ERR_CONFIG, nothing written).
struct QueryApplyHooks {
  // Writes the history records of every frame up to the current batch seq (engine_query_emit_drain).
  void (*emit_drain)(LedgerEngine* engine);
  // 1 when an emitter hole not yet purged meets [lo, hi], noting the hit for the calling thread.
  int (*emit_hole_hits)(LedgerEngine* engine, uint64_t lo, uint64_t hi);
  // The leader's replicated feature activation and history-purge frame (with its length).
  LedgerStatus (*activate_feature)(LedgerEngine* engine, uint32_t feature, uint64_t* out_position);
  LedgerStatus (*history_purge)(LedgerEngine* engine, const uint8_t* record, uint32_t length, uint64_t term,
                                uint64_t* out_position);
};

// Installed by checkpoint (engine_checkpoint_state_attach). Null, as on a node that never installs a snapshot: no
// install gap.
struct QueryCheckpointHooks {
  // 1 when an install record gap not yet purged meets [first, last], noting the hit for the calling thread (it
  // also retries a gap list held in memory after a failed write).
  int (*install_gap_hits)(LedgerEngine* engine, uint64_t first, uint64_t last);
};

// Copies the hooks into the engine's query state: 0, or -1 when query's state is not attached yet.
int engine_query_apply_hooks_install(LedgerEngine* engine, const QueryApplyHooks* hooks);
int engine_query_checkpoint_hooks_install(LedgerEngine* engine, const QueryCheckpointHooks* hooks);

// The calls, with the behaviour above when not installed (also for a null engine or one never attached).
void query_hook_emit_drain(LedgerEngine* engine);
int query_hook_emit_hole_hits(LedgerEngine* engine, uint64_t lo, uint64_t hi);
int query_hook_install_gap_hits(LedgerEngine* engine, uint64_t first, uint64_t last);
// An install gap or an emitter hole meets [first, last].
int query_hook_record_gap_hits(LedgerEngine* engine, uint64_t first, uint64_t last);
LedgerStatus query_hook_activate_feature(LedgerEngine* engine, uint32_t feature, uint64_t* out_position);
LedgerStatus query_hook_history_purge(LedgerEngine* engine, const uint8_t* record, uint32_t length, uint64_t term,
                                      uint64_t* out_position);
