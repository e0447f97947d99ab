// The cluster clock every timer reads (ledger_now_ms) and the per-thread virtual wall clock that tests may bind in
// its place; the engine's hybrid logical clock reads its wall time from here too.
// Invariant: no call takes a lock; a thread bound to an enabled virtual clock sees only that clock's time.
// Callers: the engine (HLC, account history, census), the cluster and the services built on them.
// TODO: virtual clocks bound per thread land with the consensus work; until then no thread is ever bound.
#pragma once

#include <stdint.h>

// 1 with the virtual wall time in *out_ms when the calling thread is bound to an enabled virtual clock, else 0.
int ledger_clock_virtual_wall_now(uint64_t* out_ms);
// The cluster clock in milliseconds: the bound virtual clock's time, else the system clock.
uint64_t ledger_now_ms(void);
