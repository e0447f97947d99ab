// Query read state: the engine's three query indexes with their builder, cold tier, health and checkpoint chain,
// the index-usable tests and the rebuild entry points. The read flags and the repair requests are the core's
// (engine/ledger_engine_query_flags.h, included here for the callers of this header).
// Callers: the query repair thread, the indexers, snapshot install and boot, the read API.
#pragma once

#include <stdint.h>

#include <atomic>

#include "engine/ledger_engine_query_flags.h"
#include "query/ledger_account_history.h"
#include "query/ledger_facet_time_index.h"
#include "query/ledger_index_builder.h"
#include "query/ledger_index_cold.h"
#include "query/ledger_index_manager.h"
#include "query/ledger_query_append.h"
#include "query/ledger_query_filer.h"
#include "query/ledger_query_hooks.h"
#include "query/ledger_timestamp_index.h"

struct LedgerEngine;

// Counters of the read API.
struct QueryReadCounters {
  std::atomic<uint64_t> history_purged_answers{0};  // ERR_HISTORY_PURGED decided from the floors
  std::atomic<uint64_t> hidden_refusals{0};         // gets refused because snapshot install hid the record
  std::atomic<uint64_t> index_moved_events{0};      // an index plan saw spills pending or its index move
};

constexpr uint32_t QUERY_COLD_STORE_COUNT = 3;  // account history, timestamp, facet time

// History appends between making their records readable in the segments and filing their references: each holds
// a slot (its token) for that span, so an index read can wait for exactly the appends in flight when it starts.
constexpr uint32_t QUERY_APPEND_SLOTS = 64;  // appends beyond these at once are only counted
struct QueryAppendsInFlight {
  std::atomic<uint64_t> slots[QUERY_APPEND_SLOTS] = {};  // token of the append holding it; 0 = free
  std::atomic<uint64_t> tokens{0};
  std::atomic<uint32_t> untracked{0};  // appends in flight that found every slot taken
};

// Attached to the engine record as `query` (engine_query_state_attach); value-initialised means no checkpoint
// loaded and no append in flight.
struct QueryState {
  std::atomic<uint64_t> checkpoint_seq{0};  // seq of the loaded query-index checkpoint; 0 = none
  // Set by boot repairs that rewrite missing history: appends then reach the segments (and the locators) but are
  // not filed in the query indexes, which a rebuild or catch-up covers afterwards.
  std::atomic<uint8_t> index_bypass{0};
  QueryAppendsInFlight appends;
  // The order ticketed history appends reach the segments and the indexes in.
  QueryAppendOrder append_order;
  // The three query indexes, their builder and their cold tier (cold_stores point into cold while the tier is
  // on, and are null otherwise).
  AccountHistoryIndex account_history;
  TimestampIndex timestamp;
  FacetTimeIndex facet_time;
  IndexBuilder builder;
  QueryFiler filer;  // files the ordered appends while inline filing is in force (no asynchronous indexer)
  IndexColdStore cold[QUERY_COLD_STORE_COUNT];
  IndexColdStore* cold_stores[QUERY_COLD_STORE_COUNT] = {};
  std::atomic<uint8_t> cold_tier_on{0};
  QueryIndexHealthState health;
  QueryIndexChainState chain;
  // Rebuild bookkeeping.
  std::atomic<uint32_t> install_gate_count{0};  // a snapshot install holds or wants the rebuild gate
  std::atomic<uint8_t> repair_yield{0};         // a live repair gave way to an install and must run again
  std::atomic<uint64_t> inline_gate_busy{0};    // live repairs that found inline filing holding its gate
  std::atomic<uint64_t> unreadable_slots{0};    // "query_index_unreadable_slots_total"
  uint64_t open_anon_bytes = 0;                 // anonymous memory the indexes took at open
  QueryReadCounters read_counters;
  // What the floors above query installed when they attached (null members: not installed).
  QueryApplyHooks apply_hooks = {};
  QueryCheckpointHooks checkpoint_hooks = {};
};

// Gives the engine the state query keeps per engine (the indexes and their builder, the record lookups), zeroed,
// and registers its free with the record. Idempotent. 0, or -1 when out of memory.
int engine_query_state_attach(LedgerEngine* engine);

// Reads safe and every intake event the asynchronous indexer diverted to its gap list replayed (events merely
// queued in the intake ring do not count). Two names for one test: the search planner asks the first, the
// query-index checkpoint the second.
int ledger_query_state_index_usable(LedgerEngine* engine);
int ledger_query_state_index_complete(LedgerEngine* engine);

// Rebuild entry points (the query-index rebuild): 0 done, -1 failed, -2 gave way to a snapshot install, -3 done
// with identities missing (boot and install rebuilds only), -4 tail catch-up without a usable checkpoint.
int engine_rebuild_query_index(LedgerEngine* engine, uint64_t seq, int full);
int engine_rebuild_query_index_with_mode(LedgerEngine* engine, uint64_t seq, int full, int live);
int engine_rebuild_query_index_tail_catchup(LedgerEngine* engine, uint64_t seq);
// A snapshot install's rebuild: enter the gate (the token goes back to exit), rebuild, exit. The rebuild refuses
// (-1) on a thread that is not inside the gate.
uint64_t engine_install_rebuild_gate_enter(LedgerEngine* engine);
void engine_install_rebuild_gate_exit(LedgerEngine* engine, uint64_t token);
int engine_rebuild_query_index_after_install(LedgerEngine* engine, uint64_t seq);
// Files one history record into one derived index; a failure invalidates the query state and is returned.
int account_history_index_record(LedgerEngine* engine, const TxnSegmentRecord* record, uint64_t segment_id,
                                 uint32_t slot);
int timestamp_index_record(LedgerEngine* engine, const TxnSegmentRecord* record, uint64_t segment_id, uint32_t slot);
int facet_time_index_record(LedgerEngine* engine, const TxnSegmentRecord* record, uint64_t segment_id, uint32_t slot);

// Test seam, unset by default: when set, the rebuild entry points answer what it answers (kind 0 live or full
// rebuild, 1 tail catch-up) instead of running.
typedef int (*QueryRebuildTestHook)(LedgerEngine* engine, int kind, void* context);
void ledger_query_rebuild_test_set_hook(QueryRebuildTestHook hook, void* context);
