// What the engine core and the write path ask of apply, as calls apply installs on the engine record when it
// attaches its per-engine state (engine_apply_state_attach); a null entry is a node without apply.
#pragma once

#include <stdint.h>

#include "foundation/ledger_status.h"

struct LedgerEngine;

struct EngineApplyHooks {
  // An account change (kind 31 or 64 with its record) made on this node, committed in gate_term and applied as
  // every replica applies it (engine_account_change_replicated). Not installed: ERR_QUORUM_TIMEOUT, nothing written.
  LedgerStatus (*account_change_replicated)(LedgerEngine* engine, uint32_t kind, const uint8_t* record,
                                            uint32_t length, uint64_t gate_term);
  // The seq of the frame the query-record emitter holds for lack of room, 0 when it moves
  // (engine_query_emit_stalled_seq). Not installed: no emitter holds a frame.
  uint64_t (*emit_stalled_seq)(const LedgerEngine* engine);
};
