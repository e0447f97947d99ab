// The configuration's figures that depend on this host's CPU budget: the resolved event-thread count, and the
// posture warnings entry whose thread-plan lines need that budget (the rest of the warnings are foundation's).
// Invariant: the budget is resolved once per warning pass, before the thread inventory, as the plan reports it.
// Callers: the engine open and the daemon (ledger_config_warn), the server start and metrics (event threads).
#pragma once

#include <stdint.h>

#include "foundation/ledger_config.h"

// 0 for a null record; server_event_threads unless it is "auto"; for "auto", 4 without auto_thread_scaling, else
// the event share of the thread budget of this record's CPU budget, lanes and peers.
uint32_t ledger_config_resolved_event_threads(const NodeConfig* cfg);
// Logs every posture warning of the record in order (foundation's ledger_config_warn_postures with the thread plan).
void ledger_config_warn(const NodeConfig* cfg);
