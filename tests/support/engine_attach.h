// An engine a test builds by hand, without the open, gets the per-engine state the upper folders attach at open.
#pragma once

#include <stdlib.h>

#include "node/ledger_engine_open.h"

namespace test_support {

inline void engine_attach_all(LedgerEngine* engine) {
  if (ledger_attach_state(engine) != 0) abort();
}

}  // namespace test_support
