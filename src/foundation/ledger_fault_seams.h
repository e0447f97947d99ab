// Fault-injection seams consulted by the metadata, recovery and bulk write-back paths.
// Invariant: nothing arms them; every question answers "no fault" (0).
// Callers: the account store, index checkpoints, the audit log, recovery reads, the segment write-back.
#pragma once

#include <stdint.h>

int metadata_fault_should_fail_write(void);
int metadata_fault_should_fail_fsync(void);
int metadata_fault_should_fail_rename(void);
int recovery_fault_should_fail_read(void);
int ledger_writeback_fault_should_fail(void);
void metadata_fault_injection_reset(void);
void ledger_writeback_fault_arm(uint64_t after_calls);
uint64_t ledger_writeback_fault_calls(void);
uint64_t ledger_writeback_fault_injected(void);
