// The memory plan of a configuration: an itemised prediction of the anonymous memory a node will need (steady
// allocations, the largest transient one, per-unit costs of what the configuration leaves unbounded), its
// checkpoint, audit, dedup-stream and index estimators, and its presentation (the logged report, the JSON object).
// Lives in the node folder because it reads the sizes of the store, dedup, query, apply and engine layers; the
// records, the limit and the fit are planning's (planning/ledger_mem_plan.h).
// Called by the daemon's fit check, its metrics snapshot, and the engine's memory budget and checkpoint projection.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "engine/ledger_engine_mem_plan.h"
#include "planning/ledger_mem_plan.h"

struct NodeConfig;

// The query indexes of ledger_mem_index_hot_bytes().
constexpr uint32_t MEM_INDEX_ACCOUNT_HISTORY = 0;
constexpr uint32_t MEM_INDEX_TIMESTAMP = 1;
constexpr uint32_t MEM_INDEX_FACET_TIME = 2;


// Estimators over a configuration whose back end is resolved (the plan's own copy, or an engine's record). Sizes
// that overflow answer the all-ones value.
// The plan itself and the checkpoint and audit estimators are declared in engine/ledger_engine_mem_plan.h.
// The streamed dedup section writer alone.
uint64_t ledger_mem_dedup_stream_bytes(const NodeConfig* cfg, uint64_t identities);
// The hot tier of one query index (MEM_INDEX_*): 0 when the index is disabled or there is no index budget.
uint64_t ledger_mem_index_hot_bytes(const NodeConfig* cfg, uint32_t index);
// The partition index at `identities`: its bytes per engine, and the identity count at which all its tables double
// together; both 0 when the tables are at their maximum.
void ledger_mem_index_step(const NodeConfig* cfg, uint64_t identities, uint64_t* next_double_at,
                           uint64_t* bytes_per_engine);

// Logs every item and the verdict (component "memory"); 1 when the plan fits.
int ledger_mem_fit_report(const NodeConfig* cfg, const MemPlan* plan, const MemLimit* limit, uint32_t headroom_pct);
// Writes the plan, the limit and the verdict as one JSON object on one line; 1 when the plan fits.
int ledger_mem_plan_json(FILE* stream, const NodeConfig* cfg, const MemPlan* plan, const MemLimit* limit,
                         uint32_t headroom_pct);
