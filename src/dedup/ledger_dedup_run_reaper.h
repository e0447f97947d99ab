// Run reaper: one process-wide thread ("odb-run-reap") that tears down retired runs whose files are deleted,
// paced and at lowered priority, so deleting a large compaction input never stalls the thread that released it.
// Invariant: after the last user releases the reaper, every queued run has been torn down and its file deleted.
// Callers: the sharded run tier (acquire, release, drain); dedup_run_unref hands it the last releases.
#pragma once

#include <stdint.h>

struct DedupRunReaperStats {
  uint64_t queued;
  uint64_t queued_bytes;
  uint64_t byte_cap;
  uint64_t deferred;
  uint64_t reaped;
  uint64_t fallbacks;
  uint64_t inline_teardowns;
  uint64_t drained;
  uint64_t longest_teardown_ns;
  uint64_t longest_at_unix_ms;
};

constexpr uint64_t DEDUP_RUN_REAPER_DEFAULT_BYTE_CAP = 4294967296ULL;
constexpr uint32_t DEDUP_RUN_REAPER_QUEUE_MAX = 64;

int dedup_run_reaper_acquire();
void dedup_run_reaper_release();
void dedup_run_reaper_drain_prefix(const char* directory);
void dedup_run_reaper_stats(DedupRunReaperStats* out);
// 0 restores the default; returns the default.
uint64_t dedup_run_reaper_set_byte_cap(uint64_t bytes);

// Test switches.
void dedup_run_reaper_test_pause(int on);
void dedup_run_reaper_test_wait_idle();
typedef void (*DedupRunTeardownHook)(int kind, void* context);
void dedup_run_test_set_teardown_hook(DedupRunTeardownHook hook, void* context);
