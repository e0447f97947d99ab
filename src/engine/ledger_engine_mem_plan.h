// The memory plan as the engine's memory budget reads it (the budget's base and its checkpoint projection): the plan
// and its checkpoint and audit estimators. They are defined with the rest of the plan in node
// (node/ledger_engine_mem_plan.h), which sees every layer's sizes.
#pragma once

#include <stdint.h>

#include "planning/ledger_mem_plan.h"

struct NodeConfig;

// Builds the plan of cfg on a copy with the idempotency back end resolved; returns out.
MemPlan* ledger_mem_plan(const NodeConfig* cfg, MemPlan* out);

// Estimators over a configuration whose back end is resolved (the plan's own copy, or an engine's record). Sizes
// that overflow answer the all-ones value.
// The extra memory of one checkpoint at `identities` resident identities, with a cold mirror when cold_mirror is set.
uint64_t ledger_mem_checkpoint_bytes(const NodeConfig* cfg, uint64_t identities, int cold_mirror);
// The extra memory of one hourly audit of the warm image.
uint64_t ledger_mem_audit_bytes(const NodeConfig* cfg, uint64_t identities);
