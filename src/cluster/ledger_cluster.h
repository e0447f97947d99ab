// The cluster's public interface. For now: the cluster clock, which tests can replace with a virtual clock.
// TODO: roles, elections, membership and the control fabric land with the consensus work.
#pragma once

#include <stdint.h>

// 1 with the virtual wall time in *out_ms when the calling thread is bound to an enabled virtual clock, else 0.
int ledger_clock_virtual_wall_now(uint64_t* out_ms);
// The cluster clock in milliseconds: the bound virtual clock's time, else the system clock.
uint64_t ledger_now_ms(void);
