// The engine's side of the query indexes: their creation at open, the cold stores' bad-run hook, closing and
// freeing them at shutdown, and their figures in the engine metrics.
// Invariant: safe on an engine whose open stopped anywhere: only what was built is closed or freed.
// Callers: the engine open (its query-index step and the hook step), the shutdown, engine_get_metrics.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "query/ledger_index_cold.h"
#include "query/ledger_query_state.h"

struct LedgerEngine;
struct EngineMetrics;

// Times (monotonic ns) and cold-store figures of the open's query-index step, for its timing line.
struct EngineQueryOpenTimes {
  uint64_t t_index;    // the indexes exist
  uint64_t t_builder;  // the builder is initialised and started
  uint64_t t_cold;     // the cold tier is open (or off)
  ColdOpenStats cold_stats[QUERY_COLD_STORE_COUNT];
};

// Where one kind's cold store lives and how its references are laid out: the directory name under the cold
// directory, the reference size, and the offsets of the seq and of the key (key_len 0: an unkeyed store).
struct EngineColdKind {
  const char* name;
  uint32_t ref_size, seq_offset, key_offset, key_len;
};
// The layout the open uses for cold store k (k < QUERY_COLD_STORE_COUNT), else null.
const EngineColdKind* engine_query_cold_kind(uint32_t k);

// The index memory budget in bytes (0 = none): index_memory_budget_bytes, else index_memory_pct of the base.
uint64_t engine_index_memory_budget(const LedgerEngine* engine);
// Creates the three indexes, the builder (started) and, when configured, the cold tier. 0, or -1 with a text.
int engine_query_indexes_open(LedgerEngine* engine, uint64_t anon_before, EngineQueryOpenTimes* times, char* err,
                              size_t err_size);
// Sets the engine's cold-damage flag (the query repair thread acts on it); installed on the three cold stores.
void engine_cold_bad_run_hook(void* engine);
// Installs the hook and raises the flag when a store already counts damage (after boot recovery).
void engine_query_cold_hooks_install(LedgerEngine* engine);
void engine_close_index_cold_stores(LedgerEngine* engine);
// Stops the builder, closes the cold tier, frees the builder and the indexes.
void engine_free_query_indexes(LedgerEngine* engine);
void engine_query_get_metrics(LedgerEngine* engine, EngineMetrics* out);
