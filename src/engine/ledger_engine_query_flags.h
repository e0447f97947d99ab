// Query read flags: whether query reads are allowed now, the repair and catch-up requests, the cold-damage mark.
// The core holds them because its write path closes reads, its open resets them and its repair thread serves them.
// Invariant: the words are atomics exchanged with sequential consistency; reads are closed (reads_closed = 1)
// from an invalidation until a repair reopens them, and a zero record means "reads safe, nothing requested".
// Callers: the write path and the indexers (invalidate), snapshot install and boot (requests), the repair thread.
#pragma once

#include <stdint.h>

#include <atomic>

struct LedgerEngine;

// Part of the engine record as `query_flags`; value-initialised means reads safe and nothing requested.
struct EngineQueryFlags {
  std::atomic<uint64_t> catchup_seq{0};  // tail catch-up requested through this seq; 0 = none
  std::atomic<uint8_t> repair_requested{0};
  std::atomic<uint8_t> repair_pending{0};   // held back by the cool-down
  std::atomic<uint64_t> last_repair_ns{0};  // monotonic time of the last completed repair; 0 = none yet
  std::atomic<uint8_t> reads_closed{0};     // reads safe = !reads_closed
  std::atomic<uint8_t> cold_damage{0};      // a cold run failed verification
  std::atomic<uint32_t> cold_repair_count{0};
  std::atomic<uint64_t> next_cold_repair_ns{0};
  std::atomic<uint64_t> invalidations{0};  // also the rebuild generation: a rebuild it moved under is stale
  // Repair requests deferred by the cool-down and catch-ups dropped in favour of a pending full repair.
  std::atomic<uint64_t> repairs_suppressed_total{0};
};

// Engine present and not halted: every read of the read API is refused otherwise.
int ledger_query_state_reads_servable(LedgerEngine* engine);
// Not halted and the query indexes known complete (reads may be answered from them).
int ledger_query_state_reads_safe(LedgerEngine* engine);
// Bumps the invalidation count, requests a repair and closes reads, with no cool-down.
void ledger_query_state_invalidate(LedgerEngine* engine);
// Marks the indexes stale and asks for a full repair, deferred while the last repair is younger than
// query_repair_cooldown_ms.
void ledger_query_repair_request(LedgerEngine* engine);
// Asks the query repair thread to catch the indexes up through seq (a newer request replaces an older one).
void ledger_query_catchup_request(LedgerEngine* engine, uint64_t seq);
