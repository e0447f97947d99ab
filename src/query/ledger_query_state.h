// Query-state words: whether query reads of engine state are allowed now, the repair and tail catch-up
// requests the query repair thread serves, and the cold-damage marks of the index cold stores; plus the two
// rebuild entry points that thread calls.
// Invariant: the words are atomics exchanged with sequential consistency; reads are closed (reads_closed = 1)
// from an invalidation until a repair reopens them, and a zero record means "reads safe, nothing requested".
// Callers: the query repair thread, the indexers (invalidate), snapshot install and boot (requests).
#pragma once

#include <stdint.h>

#include <atomic>

struct LedgerEngine;
struct LedgerColdStore;

constexpr uint32_t QUERY_COLD_STORE_COUNT = 3;  // account history, timestamp, facet time

// Part of the engine record as `query`; value-initialised means reads safe and nothing requested.
struct QueryState {
  std::atomic<uint64_t> catchup_seq{0};        // tail catch-up requested through this seq; 0 = none
  std::atomic<uint8_t> repair_requested{0};
  std::atomic<uint8_t> repair_pending{0};      // held back by the cool-down
  std::atomic<uint64_t> last_repair_ns{0};     // monotonic time of the last completed repair; 0 = none yet
  std::atomic<uint8_t> reads_closed{0};        // reads safe = !reads_closed
  std::atomic<uint8_t> cold_damage{0};         // a cold run failed verification
  std::atomic<uint32_t> cold_repair_count{0};
  std::atomic<uint64_t> next_cold_repair_ns{0};
  std::atomic<uint64_t> invalidations{0};
  std::atomic<uint64_t> checkpoint_seq{0};     // seq of the loaded query-index checkpoint; 0 = none
  std::atomic<uint64_t> repair_requests_total{0};
  std::atomic<uint64_t> repairs_suppressed_total{0};  // catch-ups dropped in favour of a pending full repair
  // Set by boot repairs that rewrite missing history: appends then reach the segments (and the locators) but are
  // not filed in the query indexes, which a rebuild or catch-up covers afterwards.
  std::atomic<uint8_t> index_bypass{0};
  LedgerColdStore* cold_stores[QUERY_COLD_STORE_COUNT] = {};  // TODO: opened with the index cold tier
};

// Non-zero when query reads of engine state are allowed now.
int ledger_query_state_reads_safe(LedgerEngine* engine);
// 1 when the query indexes are marked complete through the state's current seq, else 0.
// TODO: the completeness mark lands with the query indexes; until then the indexes count as complete whenever
// reads are safe (no invalidation waits for its repair).
int ledger_query_state_index_complete(LedgerEngine* engine);
// Bumps the invalidation count, requests a repair and closes reads.
void ledger_query_state_invalidate(LedgerEngine* engine);
// Asks the query repair thread for a full repair.
void ledger_query_repair_request(LedgerEngine* engine);
// Asks the query repair thread to catch the indexes up through seq (a newer request replaces an older one).
void ledger_query_catchup_request(LedgerEngine* engine, uint64_t seq);

// Rebuild entry points: 0 done, -1 failed, -2 gave way to a snapshot install, -3 done with identities missing,
// -4 tail catch-up without a usable checkpoint.
// TODO: no derived query index exists yet, so there is nothing to rebuild and both answer 0.
int engine_rebuild_query_index_with_mode(LedgerEngine* engine, uint64_t seq, int full, int live);
int engine_rebuild_query_index_tail_catchup(LedgerEngine* engine, uint64_t seq);

// Test seam, unset by default: when set, the rebuild entry points answer what it answers (kind 0 live or full
// rebuild, 1 tail catch-up) instead of running.
typedef int (*QueryRebuildTestHook)(LedgerEngine* engine, int kind, void* context);
void ledger_query_rebuild_test_set_hook(QueryRebuildTestHook hook, void* context);

// Number of damage marks of one index cold store (0 for none). TODO: 0 until the index cold tier lands.
uint32_t ledger_cold_store_damaged(const LedgerColdStore* store);
// Deletes the store's cold runs wholly below seq after saving the new prune floor: 0, or -1 when the floor could
// not be saved. TODO: no cold store is opened before the index cold tier lands; a null store answers 0.
int ledger_cold_store_prune_below(LedgerColdStore* store, uint64_t seq);
