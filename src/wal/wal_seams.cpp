// The compiled-in test fault switches, which stay disarmed unless a test arms them.
// Invariant: with nothing armed, no switch changes any behaviour.
// Callers: the frame writer and the back ends read them; tests arm them.
#include <time.h>

#include "wal/wal_internal.h"

// Test seam: armed only by tests, read by every WAL.
WalTestFaults g_wal_test_faults;

void wal_fault_injection_reset(void) {
  g_wal_test_faults.refuse_iouring.store(0);
  g_wal_test_faults.iouring_submit_fail.store(0);
  g_wal_test_faults.dio_fs_type_override.store(0);
  g_wal_test_faults.dio_open_fail.store(0);
  g_wal_test_faults.dio_write_einval.store(0);
  g_wal_test_faults.pwrite_fail_errno.store(0);
  g_wal_test_faults.submit_pause_ms.store(0);
  g_wal_test_faults.dio_write_fail_errno.store(0);
  g_wal_test_faults.hold_syncs.store(0);
  g_wal_test_faults.hold_writes.store(0);
  g_wal_test_faults.holds_caught.store(0);
  g_wal_test_faults.sync_delay_us.store(0);
  g_wal_test_faults.truncate_fail_errno.store(0);
}

namespace {

void nap_us(long us) {
  struct timespec ts = {us / 1000000, (us % 1000000) * 1000L};
  nanosleep(&ts, nullptr);
}

// Waits while the hold is armed; bounded, so that a hold a test forgot cannot wedge the run.
void stall_while(const std::atomic<int>& hold) {
  if (hold.load(std::memory_order_relaxed) == 0) return;
  g_wal_test_faults.holds_caught.fetch_add(1);
  for (int i = 0; i < 60000 && hold.load() != 0; i++) nap_us(1000);
}

}  // namespace

void wal_test_sync_stall(void) {
  int delay_us = g_wal_test_faults.sync_delay_us.load(std::memory_order_relaxed);
  if (delay_us > 0) nap_us(delay_us);
  stall_while(g_wal_test_faults.hold_syncs);
}

void wal_test_write_stall(void) { stall_while(g_wal_test_faults.hold_writes); }

bool wal_test_completions_held(void) {
  if (g_wal_test_faults.hold_syncs.load(std::memory_order_relaxed) == 0) return false;
  g_wal_test_faults.holds_caught.fetch_add(1);
  nap_us(1000);
  return true;
}
