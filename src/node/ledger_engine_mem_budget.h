// The engine's memory budget: resolved once at open from the configuration and the machine's limit, with the next
// checkpoint's projection the admission gate adds to the sampled footprint. Lives in node because the projection
// reads the memory plan of every layer.
#pragma once

#include <stdint.h>

struct LedgerEngine;

// Called once by the open, after the disk guard: resolves the budget (memory_budget_bytes, else memory_budget_pct of
// the machine's limit, else 90 % of memory_limit_bytes when only that is set), installs the checkpoint projection,
// samples once and logs the budget against the footprint and the memory plan.
void engine_mem_budget_init(LedgerEngine* engine);
// The memory the next checkpoint is projected to add (the budget's projection; safe on any admission thread).
uint64_t engine_mem_budget_project(LedgerEngine* engine);
