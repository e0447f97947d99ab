// An engine record made by hand, without the open, carrying the default configuration for the test to edit: what
// the security back ends need of an engine (its configuration and their state slots, read through their view).
#pragma once

#include <memory>

#include "engine/ledger_engine.h"
#include "foundation/ledger_config.h"

namespace test_support {

inline std::unique_ptr<LedgerEngine> bare_engine() {
  auto engine = std::make_unique<LedgerEngine>();
  ledger_config_defaults(&engine->config);
  return engine;
}

}  // namespace test_support
