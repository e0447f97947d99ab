// Consistency check: a read-only structural self-check of one engine's memory (configuration, account directory
// and every account's counters and limits, partition index, hot ring, pending-hold index, the references between
// them) plus the scan for orphaned PENDING identities. Invariant: it changes nothing; it reports the first
// violation's text and counts the rest. Callers: the offline store verifier, the backup restore check and the
// committed-WAL checkpoint.
#pragma once

#include <stdint.h>

#include <atomic>

#include "foundation/ledger_status.h"

struct LedgerEngine;

constexpr uint32_t CONSISTENCY_TEXT_BYTES = 256;
constexpr uint32_t ORPHAN_REMEMBER_MAX = 4096;

struct ConsistencyReport {
  uint64_t account_slabs_checked;
  uint64_t accounts_checked;
  uint64_t partitions_checked;
  uint64_t partition_entries_checked;
  uint64_t partition_live_entries;
  uint64_t partition_tombstones;
  uint64_t hot_ring_slots_checked;
  uint64_t hot_ring_live_entries;
  uint64_t pending_index_slots;
  uint64_t pending_index_live_entries;
  uint64_t pending_holds_cross_checked;
  uint32_t violations;
  char first_violation[CONSISTENCY_TEXT_BYTES];
};

// One orphan: a PENDING identity with no deadline and no hold behind it, and its entry's seq.
struct OrphanPending {
  uint8_t id[32];
  uint64_t seq;
};
static_assert(sizeof(OrphanPending) == 40);

// Engine-held state of the periodic orphan check.
struct EngineOrphanState {
  OrphanPending* previous = nullptr;  // sorted, at most ORPHAN_REMEMBER_MAX
  uint32_t previous_count = 0;
  std::atomic<uint64_t> last_result{0};
  std::atomic<uint64_t> reported_total{0};
  std::atomic<uint32_t> busy{0};
};

// Answers whether the pending-hold index holds an open hold for the identity: 1 yes, 0 no.
typedef int (*PendingHoldLookupFn)(LedgerEngine* engine, const uint8_t id[32]);
// Test seam: replaces the pending-hold lookup. Null in the program.
extern PendingHoldLookupFn g_check_pending_hold_lookup;

void ledger_consistency_report_init(ConsistencyReport* report);
LedgerStatus ledger_engine_check_consistency(LedgerEngine* engine, ConsistencyReport* report);
int ledger_engine_is_consistent(LedgerEngine* engine);
uint64_t engine_orphan_pending_scan(LedgerEngine* engine, OrphanPending* first);
uint64_t engine_orphan_pending_check(LedgerEngine* engine, const char* tag);
void engine_orphan_pending_free(LedgerEngine* engine);
