// The snapshot shipped to a follower or a joining node: the published snapshot rewritten into a separate artifact
// whose dedup section also carries this node's cold tier, so that the receiver can prove idempotency coverage.
// Invariant: the build changes nothing in the engine or in the published pair; it reads one pinned generation.
// Called by the replication layer's snapshot sender.
#pragma once

#include <stdint.h>

struct LedgerEngine;

constexpr uint64_t SHIP_FALLBACK_SECTION_BYTES = 67108864;  // whole-file read when streaming is not possible
constexpr uint32_t SHIP_INDEX_INITIAL_SLOTS = 256;

// Writes state_snapshot.dat into out_dir: 0, -2 when the published snapshot's dedup section cannot be used, -1 on
// any other failure.
int checkpoint_build_shipping_snapshot(LedgerEngine* engine, const char* out_dir);
// 1 when a snapshot written now would carry a non-zero uncovered label, else 0 (0 without an engine).
int engine_snapshot_ships_uncovered(LedgerEngine* engine);
