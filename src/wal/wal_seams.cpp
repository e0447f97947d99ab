// The compiled-in test fault switches, which stay disarmed unless a test arms them.
// Invariant: with nothing armed, no switch changes any behaviour.
// Callers: the frame writer and the back ends read them; tests arm them.
#include "wal/wal_internal.h"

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
}

