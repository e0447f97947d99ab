// A WAL beside a hand-built engine, for the engine tests that assemble an engine from parts: the engine carries
// the WAL tests' configuration (waltest::make_config) and the WAL opens through the engine's own entry, wal_init,
// audited at every sync like the WAL tests' logs.
// Used by the transfer, metrics, census and account-update tests.
#pragma once

#include <memory>
#include <string>

#include "engine/ledger_engine.h"
#include "engine/ledger_engine_wal.h"
#include "support/engine_attach.h"
#include "wal/wal.h"
#include "wal/wal_test_support.h"

namespace walengine {

// An engine holding nothing but the WAL tests' configuration for data_dir. It starts as a fresh boot leaves an
// empty directory: no latch up and dedup coverage proven, so the admission gates let writes through.
inline std::unique_ptr<LedgerEngine> make_engine(const std::string& data_dir) {
  auto engine = std::make_unique<LedgerEngine>();
  test_support::engine_attach_all(engine.get());
  engine->config = *waltest::make_config(data_dir);
  engine_dedup_coverage_mark_ok(engine.get());
  return engine;
}

// Opens a WAL from engine->config through wal_init; audited until the pointer lets it go.
inline waltest::WalPtr open_wal(LedgerEngine* engine) {
  WalState* w = wal_state_alloc();
  if (w == nullptr) return waltest::WalPtr(nullptr);
  if (wal_init(w, engine) != 0) {
    wal_state_free(w);
    return waltest::WalPtr(nullptr);
  }
  waltest::audit_register(w);
  return waltest::WalPtr(w);
}

}  // namespace walengine
