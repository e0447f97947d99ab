// Private seam between run handles and the run reaper: what the reaper needs to queue and tear down a handle.
// Invariant: a handle reaches teardown exactly once, after its last reference is gone.
// Callers: ledger_dedup_run_handle.cpp and ledger_dedup_run_reaper.cpp only.
#pragma once

#include <stdint.h>

struct DedupRun;

enum : int {
  RUN_TEARDOWN_INLINE = 0,
  RUN_TEARDOWN_REAPED = 1,
  RUN_TEARDOWN_DRAINED = 2,
};

bool dedup_run_internal_marked(const DedupRun* run);
const char* dedup_run_internal_path(const DedupRun* run);
uint64_t dedup_run_internal_bytes(const DedupRun* run);  // file size plus resident bytes
// Drops the cache (paced: 64 MiB steps with 200 us pauses), unlinks a marked file that is still the same inode,
// frees everything; counts and reports teardowns of marked runs by kind.
void dedup_run_teardown(DedupRun* run, bool paced, int kind);
uint64_t dedup_run_teardown_longest_ns();
uint64_t dedup_run_teardown_longest_at_ms();
// Counts one teardown of a marked run by kind and calls the harness hook.
void dedup_run_reaper_note_teardown(int kind, uint64_t busy_ns);
// Called by the last release: queues a marked run to the reaper or tears it down here.
void dedup_run_reaper_on_last_release(DedupRun* run);
