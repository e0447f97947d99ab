// Constant fault seams: the questions are asked on the real paths, and the answer is always "no fault".
// Invariant: no state; arming does nothing.
// Callers: see ledger_fault_seams.h.
#include "foundation/ledger_fault_seams.h"

int metadata_fault_should_fail_write(void) { return 0; }
int metadata_fault_should_fail_fsync(void) { return 0; }
int metadata_fault_should_fail_rename(void) { return 0; }
int recovery_fault_should_fail_read(void) { return 0; }
int ledger_writeback_fault_should_fail(void) { return 0; }
void metadata_fault_injection_reset(void) {}
void ledger_writeback_fault_arm(uint64_t after_calls) { (void)after_calls; }
uint64_t ledger_writeback_fault_calls(void) { return 0; }
uint64_t ledger_writeback_fault_injected(void) { return 0; }
