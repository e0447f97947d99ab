#include "engine/ledger_engine_attach.h"

#include "engine/ledger_engine.h"

int engine_attach_register(LedgerEngine* engine, EngineDetachFn fn) {
  EngineAttachments& a = engine->attached;
  for (int i = 0; i < a.count; ++i) {
    if (a.detach[i] == fn) return 0;
  }
  if (a.count >= ENGINE_ATTACH_MAX) return -1;
  a.detach[a.count++] = fn;
  return 0;
}

void engine_detach_all(LedgerEngine* engine) {
  EngineAttachments& a = engine->attached;
  while (a.count > 0) {
    EngineDetachFn fn = a.detach[--a.count];
    a.detach[a.count] = nullptr;
    fn(engine);
  }
}

// The attached state lives as long as the record: counters stay readable after ledger_shutdown, and a second
// open (which rebuilds the record in place) frees what the first one attached.
LedgerEngine::~LedgerEngine() { engine_detach_all(this); }
