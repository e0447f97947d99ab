// A bare engine with history retention initialised over a temporary segments directory, for the export-position
// registry tests: no WAL, no cluster, a fixed committed seq and the registry's test clock.
// Used by test_export_registry.cpp and test_export_pipelines.cpp.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/ledger_engine.h"
#include "foundation/ledger_config.h"
#include "query/ledger_history_retention.h"
#include "query/ledger_history_retention_internal.h"
#include "query/ledger_history_retention_state.h"
#include "store/ledger_segment.h"
#include "support/engine_attach.h"
#include "support/test_temp_dir.h"

namespace exporttest {

// Builds a retention engine by hand and lets a test stop and restart it over one directory. open()
// creates and configures the engine, gives it the segment directory and initialises retention;
// close() takes that down, and reopen() is one after the other. The temporary directory belongs to
// the struct, so files written by one engine are there for the next.
constexpr uint64_t COMMITTED = 100000;
constexpr uint64_t START_MS = 1700000000000ULL;

struct RetentionEngine {
  test_support::TempDir dir{"hxpn"};
  std::unique_ptr<LedgerEngine> engine;
  std::unique_ptr<SegmentDirectory> segments;

  explicit RetentionEngine(const char* forget = "", const char* expected = "") { open(forget, expected); }
  ~RetentionEngine() { close(); }

  void open(const char* forget = "", const char* expected = "") {
    engine = std::make_unique<LedgerEngine>();
    test_support::engine_attach_all(engine.get());
    ledger_config_defaults(&engine->config);
    engine->config.history_retention_hours = 24;
    snprintf(engine->config.history_export_forget_pipelines, sizeof engine->config.history_export_forget_pipelines,
             "%s", forget);
    snprintf(engine->config.history_export_expected_pipelines, sizeof engine->config.history_export_expected_pipelines,
             "%s", expected);
    engine->published_batch_seq.store(COMMITTED);
    segments = std::make_unique<SegmentDirectory>();
    snprintf(segments->path, sizeof segments->path, "%s", dir.path.c_str());
    engine->segments = segments.get();
    ASSERT_EQ(history_retention_init(engine.get()), 0);
    // The clock is a field of the registry, reached through engine->retention, so it is set after
    // init. A failed assertion above returns before this line.
    reg().virtual_now_ms = START_MS;
  }
  void close() {
    if (!engine) return;
    // Tolerates an engine whose retention was not set up, and the check above lets the destructor
    // follow an explicit close().
    if (engine->retention != nullptr) hr_readto_close_locked(engine.get());
    history_retention_free(engine.get());
    // The engine holds a plain pointer; the object stays owned by segments until the next open()
    // replaces it.
    engine->segments = nullptr;
    engine.reset();
  }
  // A restart: the same directory read by a fresh process state.
  void reopen(const char* forget = "", const char* expected = "") {
    close();
    open(forget, expected);
  }
  LedgerEngine* e() { return engine.get(); }
  ExportPinRegistry& reg() { return engine->retention->registry; }
  int slot_of(uint64_t id) {
    for (uint32_t i = 0; i < reg().count; ++i) {
      if (reg().pins[i].pipeline_id == id) return int(i);
    }
    return -1;
  }
  // For a registered id: slot_of() answers -1 for others, which is no index into pins.
  ExportPinEntry& pin(uint64_t id) { return reg().pins[slot_of(id)]; }
  std::string pins_path() const { return dir.file("history_export_pins.dat"); }
  std::string readto_path() const { return dir.file("history_export_readto.dat"); }
};

}  // namespace exporttest
