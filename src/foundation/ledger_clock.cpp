// The cluster clock and the virtual wall clock tests bind per thread.
// Invariant: lock-free reads; an unbound thread reads the system real-time clock.
// Callers: see ledger_clock.h.
#include "foundation/ledger_clock.h"

#include <time.h>

int ledger_clock_virtual_wall_now(uint64_t* out_ms) {
  (void)out_ms;
  return 0;
}

uint64_t ledger_now_ms(void) {
  uint64_t virtual_ms = 0;
  if (ledger_clock_virtual_wall_now(&virtual_ms)) return virtual_ms;
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return uint64_t(now.tv_sec) * 1000ULL + uint64_t(now.tv_nsec) / 1000000ULL;
}
