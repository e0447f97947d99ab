// The record's table of upper-folder frees: each runs once, newest first, and a record opened twice or destroyed
// frees what was attached to it.
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>

#include "engine/ledger_engine.h"
#include "engine/ledger_engine_attach.h"
#include "support/node_api.h"

namespace {

// The detaches see only the engine, so each appends its letter to a log kept in the engine's data_dir text.
void log_letter(LedgerEngine* engine, char letter) {
  size_t n = strlen(engine->config.data_dir);
  engine->config.data_dir[n] = letter;
  engine->config.data_dir[n + 1] = 0;
}
void detach_a(LedgerEngine* engine) { log_letter(engine, 'a'); }
void detach_b(LedgerEngine* engine) { log_letter(engine, 'b'); }
void detach_c(LedgerEngine* engine) { log_letter(engine, 'c'); }

TEST(EngineAttach, DetachesRunOnceNewestFirstAndASecondRegistrationKeepsOne) {
  auto engine = std::make_unique<LedgerEngine>();
  ASSERT_EQ(engine_attach_register(engine.get(), detach_a), 0);
  ASSERT_EQ(engine_attach_register(engine.get(), detach_b), 0);
  ASSERT_EQ(engine_attach_register(engine.get(), detach_a), 0);
  ASSERT_EQ(engine_attach_register(engine.get(), detach_c), 0);
  engine_detach_all(engine.get());
  EXPECT_EQ(std::string(engine->config.data_dir), "cba");
  engine_detach_all(engine.get());
  EXPECT_EQ(std::string(engine->config.data_dir), "cba");
  EXPECT_EQ(engine->attached.count, 0);
}

TEST(EngineAttach, AFullTableRefusesAnotherOwner) {
  auto engine = std::make_unique<LedgerEngine>();
  void (*fns[])(LedgerEngine*) = {detach_a, detach_b, detach_c, [](LedgerEngine* e) { log_letter(e, 'd'); }};
  static_assert(sizeof fns / sizeof fns[0] == ENGINE_ATTACH_MAX);
  for (auto fn : fns)
    ASSERT_EQ(engine_attach_register(engine.get(), fn), 0);
  EXPECT_EQ(engine_attach_register(engine.get(), [](LedgerEngine*) {}), -1);
  EXPECT_EQ(engine_attach_register(engine.get(), detach_b), 0);  // already there
  engine_detach_all(engine.get());
  EXPECT_EQ(std::string(engine->config.data_dir), "dcba");
}

// Attaching twice keeps the same state, and the owners' frees null every pointer they set.
TEST(EngineAttach, AttachingTwiceKeepsTheStateAndTheFreesNullIt) {
  auto engine = std::make_unique<LedgerEngine>();
  EXPECT_EQ(engine->query, nullptr);
  ASSERT_EQ(ledger_attach_state(engine.get()), 0);
  QueryState* query = engine->query;
  EmitCertState* cert = engine->emit_cert;
  ASSERT_NE(query, nullptr);
  ASSERT_NE(cert, nullptr);
  ASSERT_EQ(ledger_attach_state(engine.get()), 0);
  EXPECT_EQ(engine->query, query);
  EXPECT_EQ(engine->emit_cert, cert);
  engine_detach_all(engine.get());
  EXPECT_EQ(engine->query, nullptr);
  EXPECT_EQ(engine->emit_cert, nullptr);
  EXPECT_EQ(engine->recovery, nullptr);
}

// The record's destructor runs what was registered (the frees of a record nobody detached by hand).
int g_destructor_detaches = 0;

TEST(EngineAttach, TheRecordsDestructorRunsTheFrees) {
  g_destructor_detaches = 0;
  auto engine = std::make_unique<LedgerEngine>();
  ASSERT_EQ(engine_attach_register(engine.get(), [](LedgerEngine*) { g_destructor_detaches++; }), 0);
  ASSERT_EQ(ledger_attach_state(engine.get()), 0);
  engine.reset();
  EXPECT_EQ(g_destructor_detaches, 1);
}

}  // namespace
