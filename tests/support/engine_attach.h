// An engine a test builds by hand, without the open, gets the per-engine state the upper folders attach at open.
#pragma once

#include <stdlib.h>

#include "apply/ledger_boot_recovery.h"

namespace test_support {

inline void engine_attach_all(LedgerEngine* engine) {
  if (engine_apply_state_attach(engine) != 0) abort();
}

}  // namespace test_support
