// The security services' view of the engine: its configuration and the slots their states live in.
#include "engine/ledger_engine.h"
#include "security/ledger_security_engine.h"

SecurityEngineView ledger_security_engine_view(LedgerEngine* engine) {
  if (engine == nullptr) return SecurityEngineView{nullptr, nullptr, nullptr, nullptr, nullptr};
  return SecurityEngineView{&engine->config, &engine->runtime.api_keys, &engine->runtime.jwt, &engine->runtime.events,
                            &engine->runtime.tracer};
}
