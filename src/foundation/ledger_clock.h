// The cluster clock every timer reads (ledger_now_ms, monotonic), the wall clock for times that leave the process
// or meet wall-clock stamps (ledger_wall_now_ms), and the per-thread virtual clock tests and simulations bind in
// place of both; the engine's hybrid logical clock reads its virtual wall time from here too.
// Invariant: no call takes a lock; a thread bound to an enabled virtual clock sees only that clock's time.
// Callers: the engine (HLC, account history, census), the cluster and the services built on them.
#pragma once

#include <stdint.h>

// A clock a test or simulation drives by hand. Fields are read by the threads bound to it; advancing is an atomic
// add, the other setters are plain stores meant for the owning thread.
struct VirtualClock {
  uint32_t enabled;        // the clock is used only when not 0
  int64_t wall_offset_ms;  // added to now_ms to give the virtual wall time
  uint64_t now_ms;         // the virtual time
};
static_assert(sizeof(VirtualClock) == 24);

// The cluster clock in milliseconds: the bound virtual clock's now_ms when the calling thread is bound to an
// enabled one, else CLOCK_MONOTONIC. For durations and deadlines only, never for a time shown or stored as wall.
uint64_t ledger_now_ms(void);
// The same clock under the name simulations use.
uint64_t cluster_sim_now_ms(void);
// Wall-clock milliseconds since the Unix epoch: the bound enabled virtual clock's wall time, else CLOCK_REALTIME.
// For *_unix_ms figures, times compared with HLC stamps, and times persisted or sent as wall times.
uint64_t ledger_wall_now_ms(void);

// Each setter ignores a null clock.
void ledger_clock_init(VirtualClock* clock);  // zeroes it
// Binds the calling thread to the clock (replacing any earlier binding); unbind returns it to the real clocks.
void ledger_clock_bind_thread(VirtualClock* clock);
void ledger_clock_unbind_thread(void);
void ledger_clock_use_virtual(VirtualClock* clock, int flag);  // enabled = flag != 0
void ledger_clock_set_ms(VirtualClock* clock, uint64_t now_ms);
void ledger_clock_advance_ms(VirtualClock* clock, uint64_t delta_ms);  // atomic add, safe from any thread
void ledger_clock_set_wall_offset_ms(VirtualClock* clock, int64_t offset_ms);

// 1 with the virtual time in *out_ms when the calling thread is bound to an enabled virtual clock, else 0.
int ledger_clock_virtual_now(uint64_t* out_ms);
// 1 with now_ms + wall_offset_ms in *out_ms when the calling thread is bound to an enabled virtual clock, else 0.
// The sum saturates at 0 below and at UINT64_MAX above.
int ledger_clock_virtual_wall_now(uint64_t* out_ms);
