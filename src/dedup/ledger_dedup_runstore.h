// Run back end of the idempotency store: RUN_STORE_OPS over the sharded run tier in <dir>/dedup_runs.
// Invariant: every doubt answers "cannot prove" (-2), never absent; a publish against a shard compaction cannot
// bring under the run limit is refused rather than pushing the shard past what lookups can prove.
// Callers: the engine open (create, configure, slot 1 open) and then every caller through the dedup_store_* front.
#pragma once

#include <stdint.h>

#include <atomic>

#include "dedup/ledger_dedup_store.h"

struct DedupRunTier;

// Publishes wait for compaction while the largest shard holds more than this many live runs.
constexpr uint32_t DEDUP_RUN_PUBLISH_RUN_LIMIT = 71;
constexpr uint32_t DEDUP_RUN_PUBLISH_POLL_MS = 2;
constexpr uint32_t DEDUP_RUN_PUBLISH_POLLS = 250;
constexpr uint32_t DEDUP_RUN_COMPACT_THRESHOLD = 72;
constexpr uint32_t DEDUP_RUN_COMPACT_TARGET = 36;

struct RunStoreState {
  DedupRunTier* tier;
  uint32_t shards;
  char path[512];
  std::atomic<uint64_t> lookups;
  std::atomic<uint64_t> hits;
  std::atomic<uint64_t> errors;
  std::atomic<uint64_t> prefetch_batches;
  std::atomic<uint64_t> prefetch_hints;
  std::atomic<uint32_t> closing;
  std::atomic<uint32_t> poison_logged;
  std::atomic<uint64_t> publish_waits;
  std::atomic<uint64_t> publish_refusals;
  uint32_t io_idle;
  uint64_t scrub_bytes_per_sec;
  uint32_t write_filter;  // 0 "fuse16", 2 "fuse32"
  char open_error[1024];   // why the last open of the tier refused, for the engine's refusal; "" when it did not
};

extern const DedupStoreOps RUN_STORE_OPS;

// A handle on RUN_STORE_OPS with zeroed state: 0 shards means 1; above 64 or not a power of two gives null.
DedupStoreHandle* dedup_store_run_create(uint32_t shards);
// Act only on a run handle with state; scrub rate and filter mode also reach an open tier at once.
void dedup_store_run_configure_io_idle(DedupStoreHandle* handle, int flag);
void dedup_store_run_configure_scrub(DedupStoreHandle* handle, uint64_t bytes_per_second);
void dedup_store_run_configure_filter(DedupStoreHandle* handle, uint32_t mode);
