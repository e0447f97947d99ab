// Shard compaction: the two merge lanes of a shard (small windows on the shard's compactor, heavy windows on
// the tier's big-lane threads), synchronous compaction to a target run count, and the pending-work estimate.
// Invariant: a merged run replaces its inputs only after one manifest append names it and retires them; an input
// whose body failed its CRC is never merged, and any failure leaves every input live.
// Callers: the sharded run tier (compactor and big-lane threads, compact_to, debt sums).
#pragma once

#include <stdint.h>

#include "dedup/ledger_dedup_store.h"

struct ShardRunSet;

constexpr uint32_t DEDUP_COMPACT_LANE_SMALL = 0;
constexpr uint32_t DEDUP_COMPACT_LANE_BIG = 1;
// Windows weighing at most this many entry bytes are small-lane work; heavier ones go to the big lane.
constexpr uint64_t DEDUP_COMPACT_SMALL_MAX_BYTES = 64ULL << 20;
constexpr uint32_t DEDUP_COMPACT_MAX_WINDOW = 128;
constexpr uint32_t DEDUP_COMPACT_AUTO_ROUNDS = 16;

// One attempt in lane 0 (small) or 1 (big): 1 a window was merged; 0 nothing to do, the lane was busy or the
// claim was refused; -1 a null or poisoned set, a lane above 1, or a failed merge.
int dedup_runset_compact_lane(ShardRunSet* set, uint32_t lane);
// Merges the oldest runs (positions target-1 .. n-1) into one when the shard holds n > target runs (target 0
// counts as 1): 0 done or nothing to do, -1 a null or poisoned set or a failure.
int dedup_runset_compact(ShardRunSet* set, uint32_t target);
// Up to 16 rounds of one small-lane then one big-lane attempt, stopping when neither merged: 0, or -1 on poison
// or a failed attempt.
int dedup_runset_auto_compact(ShardRunSet* set);
// The shard's pending-work estimate and compaction figures; shard count 1.
void dedup_runset_debt(ShardRunSet* set, DedupCompactionDebt* debt);
