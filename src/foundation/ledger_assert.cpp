// The failure path of LEDGER_ASSERT: one FATAL line naming the invariant, a bounded flush of the log, then abort.
// Invariant: nothing after a failed invariant runs on the caller's thread; no hook can veto the stop.
#include "foundation/ledger_assert.h"

#include <stdlib.h>

#include "foundation/ledger_log.h"

void ledger_assert_fail(const char* invariant, const char* file, int line) {
  ledger_log_message(LOG_LEVEL_FATAL, "assert", "invariant_failed",
                     "[assert] invariant failed: %s (%s:%d); the node stops so that nothing built on it is written",
                     invariant, file, line);
  ledger_log_flush(1000);
  abort();
}
