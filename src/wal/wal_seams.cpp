// Seams toward capabilities that arrive with later work (the archive hand-off) and the
// compiled-in test fault switches, which stay disarmed unless a test arms them.
// Invariant: with nothing armed, no switch changes any behaviour.
// Callers: the writer and the roll (seams); tests (faults).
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


int wal_archive_hand_off(WalState* wal, uint32_t lane, uint32_t slot) {
  // TODO: the sealed segment is queued to the lane's archive thread once the archive work lands.
  (void)wal, (void)lane, (void)slot;
  return 0;
}


void wal_archive_note_rewound(WalState* wal, uint32_t lane, uint32_t slot) {
  // TODO: queued archive copies of rewound segments are discarded once the archive work lands.
  (void)wal, (void)lane, (void)slot;
}
