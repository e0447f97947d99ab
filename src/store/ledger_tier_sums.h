// Tier sums: one running net sum (debits minus credits) per (ledger, currency, tier) group of tiered transfers.
// Invariant: every applied leg is in exactly one group's sum, or the table is marked incomplete and says so.
// Updated by the engine's tiered paths and replay (tier_sum_apply); read by the invariant check and reports.
#pragma once

#include <stdint.h>

#include <atomic>
#include <mutex>

struct TierSumGroup {
  std::atomic<int64_t> sum{0};  // wrapping
  uint32_t ledger_id = 0;
  uint32_t currency_id = 0;
  uint32_t tier = 0;
  TierSumGroup* next = nullptr;  // older group; fixed once published
};

// One hash index. Replaced whole when it must grow, never resized in place, so a reader holding it stays valid.
struct TierSumIndex {
  std::atomic<TierSumGroup*>* slots = nullptr;  // power-of-two count; a slot goes from empty to a group once
  uint64_t mask = 0;
  uint32_t group_count = 0;  // groups stored in this index
  TierSumIndex* next_retired = nullptr;
};

// Declare it value-initialised (zero); tier_sum_init must run before updates.
struct TierSumTable {
  std::atomic<TierSumIndex*> index{nullptr};
  std::atomic<TierSumGroup*> groups{nullptr};  // newest first
  std::atomic<uint32_t> group_count{0};
  TierSumIndex* retired = nullptr;  // earlier indexes, freed only by tier_sum_destroy
  std::mutex create_mutex;          // group creation and index growth
  std::atomic<uint8_t> initialised{0};
  std::atomic<uint8_t> incomplete{0};  // a group or index could not be allocated: a sum was lost
};

constexpr uint32_t TIER_SUM_FIRST_INDEX_SLOTS = 64;

typedef void (*TierSumForeachFn)(void* user_data, uint32_t ledger_id, uint32_t currency_id, uint32_t tier, int64_t sum);

// First call: empty table, initialised. Later calls: every sum back to 0, incomplete cleared, groups kept.
void tier_sum_init(TierSumTable* table);
void tier_sum_destroy(TierSumTable* table);
// Adds debit - credit (wrapping) to the group's sum, creating the group on first use.
void tier_sum_apply(TierSumTable* table, uint32_t ledger_id, uint32_t currency_id, uint32_t tier, uint64_t debit_amount,
                    uint64_t credit_amount);
// -1 when the table is absent or incomplete, or the group exists with a non-zero sum.
int tier_sum_check_key(const TierSumTable* table, uint32_t ledger_id, uint32_t currency_id, uint32_t tier);
// -1 when the table is absent or incomplete, or any currency of (ledger, tier) has a non-zero sum.
int tier_sum_check(const TierSumTable* table, uint32_t ledger_id, uint32_t tier);
// Calls fn for every group, newest first (only counts without fn); returns the number of groups.
uint32_t tier_sum_foreach(const TierSumTable* table, TierSumForeachFn fn, void* user_data);
// Non-zero groups, plus 1 when incomplete; 1 for an absent table. log_findings logs each finding at FATAL.
uint32_t tier_sum_violations(const TierSumTable* table, int log_findings);
// tier_sum_violations with logging; 0 for an absent table.
uint32_t tier_sum_assert_all(const TierSumTable* table);

// Test seam: the next N allocations of groups or indexes fail. 0 (no fault) unless a test arms it.
extern std::atomic<uint32_t> g_tier_sum_test_fail_allocs;
