// Hang watchdog (registered threads tick; a monitor warns when one stops) and the stall recorder (longest
// duration and slow count of 15 named write-path steps, with rate-limited reports).
// Both stay cheap on hot paths: atomics only, no allocation, reports rate-limited.
// Callers: the cluster's long-running threads register and tick; the write path and the WAL note steps.
#pragma once

#include <stdint.h>

// Watchdog.
constexpr uint32_t LEDGER_WATCHDOG_SLOTS = 32;
int ledger_watchdog_register(const char* thread_name);
void ledger_watchdog_unregister(int slot);
void ledger_watchdog_tick(int slot);
int ledger_watchdog_start(uint64_t check_ms, uint64_t threshold_ms);
int ledger_watchdog_stop(void);
int ledger_watchdog_running(void);
uint32_t ledger_watchdog_slots_in_use(void);
uint64_t ledger_watchdog_alerts_total(void);

// Stall recorder.
enum StallStep : uint32_t {
  STALL_DEDUP_BATCH_BEGIN = 0,
  STALL_BATCH_STAGING = 1,
  STALL_DEDUP_BATCH_END = 2,
  STALL_WAL_WAIT = 3,
  STALL_BATCH_APPLY = 4,
  STALL_RUN_RESIDENT_LOAD = 5,
  STALL_WAL_ROLL_LOCK = 6,
  STALL_WAL_RECLAIM_LOCK = 7,
  STALL_MIRROR_INIT = 8,
  STALL_MIRROR_TEARDOWN = 9,
  STALL_PARTITION_GROW_LOCK = 10,
  STALL_RUN_FREE = 11,
  STALL_WAL_RECLAIM_UNLINK = 12,
  STALL_WAL_RECLAIM_DIR_FSYNC = 13,
  STALL_WAL_PWRITE = 14,
};
constexpr uint32_t LEDGER_STALL_STEPS = 15;

struct StallRecord {
  uint64_t max_ns;
  uint64_t max_at_ms;  // wall-clock ms of the maximum
  uint64_t slow_count;
};

void ledger_stall_note(uint32_t step, uint64_t duration_ns);
void ledger_stall_note_deferred(uint32_t step, uint64_t duration_ns);
void ledger_stall_flush(void);
const char* ledger_stall_name(uint32_t step);
void ledger_stall_snapshot(StallRecord out[LEDGER_STALL_STEPS]);
void ledger_stall_test_reset(void);

// Test seam: replaces the monotonic clock (ms) of the watchdog and the wall clock (ms) of the stall
// recorder while armed; null restores the real clock.
typedef uint64_t (*LedgerWatchdogClockFn)(void);
void ledger_watchdog_test_set_clocks(LedgerWatchdogClockFn mono_ms, LedgerWatchdogClockFn wall_ms);
