// The coverage indexer: moves final transfer identities into the idempotency store's cold tier and proves, frame
// by frame over the committed lane-0 WAL, that the tier holds them, advancing the tier's durable coverage.
// Invariant: coverage never passes a frame whose final identities are not proven durable in the tier (or
// superseded in memory); doubts fail or stall the walk, never advance it.
// Callers: the engine's indexer entries (start/shutdown, the evictor thread's cycle, terminal stamps and expiry as
// producers, WAL reclaim's floors, snapshot install's reseed), which hand in the services it borrows; the
// partition index calls the terminal hook directly.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <mutex>

#include "dedup/ledger_dedup_services.h"

struct NodeConfig;
struct LedgerWalDecoded;

// One handoff slot: terminal seq + 1 (0 = empty) is written after the identity and read before it.
struct DedupHandoffSlot {
  std::atomic<uint64_t> seq_plus_one;
  uint8_t id[32];
};

struct DedupDeferredSlot {
  uint8_t id[32];
  uint32_t partition;
  uint64_t seq;
};

// The resident entry's flags bit saying the tier holds it at its current terminal seq.
constexpr uint8_t DEDUP_ENTRY_FLAG_DURABLE = 0x08;
constexpr uint32_t DEDUP_INDEX_RING_DEFAULT_SLOTS = 1u << 20;
constexpr uint32_t DEDUP_INDEX_RING_MAX_SLOTS = 1u << 24;
constexpr uint32_t DEDUP_INDEX_DEFERRED_MIN = 1024;
constexpr uint32_t DEDUP_INDEX_DEFERRED_MAX = 1u << 20;
constexpr uint32_t DEDUP_INDEX_BATCH_FIRST_ROOM = 1024;
constexpr uint32_t DEDUP_INDEX_FLAG_SAMPLE_EVERY = 64;

struct DedupIndexCounters {
  std::atomic<uint64_t> pushed{0}, overflow{0}, decoded{0}, terminal{0}, skipped{0}, replay_dups{0};
  std::atomic<uint64_t> entries{0}, hot_removals{0}, publish_ns_total{0}, publish_ns_max{0};
  std::atomic<uint64_t> frames{0}, proven{0}, repaired{0}, lag{0}, batch{0}, batch_hwm{0}, backlog{0};
  std::atomic<uint64_t> batch_grows{0}, batch_shrinks{0}, durable_seq{0};
  std::atomic<uint64_t> marked_via_queue{0}, marked_via_walk{0};
  std::atomic<uint64_t> flag_hits{0}, flag_sampled{0}, flag_mismatches{0}, flag_shortcut_off{0};
  std::atomic<uint64_t> expire_noops{0}, holes_stepped{0}, apply_waits{0}, stall_retries{0}, stall_halts{0};
  std::atomic<uint64_t> stall_seq{0}, stall_ms{0}, prestart_republished{0}, cap_hits{0}, coverage_gaps{0};
};

// Part of the engine record; zero (inactive, no rings) until engine start.
struct DedupCoverageIndexer {
  std::atomic<uint8_t> active{0};
  std::mutex mutex;  // held for a whole cycle, seeding, reseeding, prestart bookkeeping and activation

  DedupHandoffSlot* ring = nullptr;
  uint64_t ring_slots = 0;
  uint64_t ring_mask = 0;
  std::atomic<uint64_t> producer{0};
  std::atomic<uint64_t> consumer{0};

  DedupDeferredSlot* deferred = nullptr;
  uint32_t deferred_capacity = 0;
  uint32_t deferred_head = 0;
  uint32_t deferred_count = 0;

  uint64_t cursor = 0;  // last WAL seq proven covered (under the mutex); counters.durable_seq is its public copy

  uint32_t batch = 0;
  uint32_t batch_hwm = 0;
  uint64_t previous_backlog = 0;
  uint64_t cycle_publish_max_ns = 0;
  uint64_t last_adapt_log_ms = 0;
  uint32_t adapt_changes_unlogged = 0;

  uint8_t gap_armed = 0;
  uint64_t last_gap_logged = 0;  // B - 1 of the last gap latched; 0 none

  uint64_t stall_frame = 0;
  uint64_t stall_cycles = 0;
  uint64_t stall_start_ms = 0;
  uint64_t stall_last_warn_ms = 0;
  uint64_t expire_wait_frame = 0;
  uint64_t expire_wait_cycles = 0;

  uint8_t prestart_checked = 0;
  uint8_t prestart_coverable = 0;
  uint64_t prestart_reclaimed = 0;

  std::atomic<uint8_t> flag_off{0};
  uint64_t flag_sample = 0;

  // The seq through which boot recovery rebuilt resident identities; set by boot recovery, only read here.
  // A reclaimed gap it does not reach latches the owner dedup-uncovered through the services' callback.
  std::atomic<uint64_t> recovery_floor{0};

  DedupIndexCounters counters;
};

struct DedupAdaptInput {
  uint32_t batch;  // current
  uint32_t base;
  uint32_t ceiling;
  uint8_t capped;
  uint8_t failed;
  uint64_t backlog;
  uint64_t previous_backlog;
  uint64_t slowest_publish_ns;
  uint64_t publish_max_ns;
};

struct DedupAdaptOutput {
  uint32_t batch;
  int direction;       // +1 grew, -1 shrank, 0 unchanged
  const char* reason;  // "unchanged" without a direction
};

uint32_t engine_dedup_index_batch_ceiling(const NodeConfig* config);
void engine_dedup_index_adapt_step(const DedupAdaptInput* input, DedupAdaptOutput* output);
// Handoff ring size for a configured slot count (0 gives the default; rounded up to a power of two, capped).
uint64_t engine_dedup_index_ring_slots_for(uint32_t configured);
// Deferred-removal ring size for a hot target.
uint32_t engine_dedup_index_deferred_slots_for(uint64_t hot_target);

// The services record carries everything the indexer reads of its node; the terminal hook's context is the
// indexer itself.
int dedup_index_init(DedupCoverageIndexer* indexer, const DedupServices* services);
void dedup_index_free(DedupCoverageIndexer* indexer, const DedupServices* services);
void dedup_index_seed_cursor(DedupCoverageIndexer* indexer, uint64_t seq);
void dedup_index_reseed_locked(DedupCoverageIndexer* indexer, uint64_t seq);
void dedup_index_arm_gap_check(DedupCoverageIndexer* indexer, const DedupServices* services);
void dedup_index_activate(DedupCoverageIndexer* indexer, const DedupServices* services);
int dedup_index_will_activate(const DedupServices* services);
int dedup_index_note_prestart_reclaim(DedupCoverageIndexer* indexer, const DedupServices* services, uint64_t seq);
void dedup_index_reclaim_floor(DedupCoverageIndexer* indexer, uint64_t floors[16]);

void dedup_index_terminal_hook(void* context, const uint8_t* id, uint64_t seq);
// A null indexer, identity or record is ignored.
void dedup_index_note_terminal(DedupCoverageIndexer* indexer, const uint8_t* id, uint64_t seq);
void dedup_index_note_expired(DedupCoverageIndexer* indexer, const LedgerWalDecoded* record, uint64_t seq);

// -1 with a null indexer or services, or once the owner has halted.
int64_t dedup_index_committed(DedupCoverageIndexer* indexer, const DedupServices* services, uint32_t max_batch);
int64_t dedup_index_committed_adaptive(DedupCoverageIndexer* indexer, const DedupServices* services);

// Republishes every resident final identity with lower < terminal seq <= upper; -1 on any failure. The number
// published goes to published_out either way.
int dedup_index_republish_range(DedupCoverageIndexer* indexer, const DedupServices* services, uint64_t lower,
                                uint64_t upper, uint64_t* published_out);

// Test seam, unset by default: called by every producer after it took the handoff ring and before it writes its
// slot, so a test can hold one there.
typedef void (*DedupPushHook)(void* ctx);
void dedup_index_test_set_push_hook(DedupPushHook hook, void* ctx);
