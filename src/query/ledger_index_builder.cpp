// The least index builder: none is created yet, so there is nothing to join, wait for or flush.
// Invariant: a null builder is ignored.
// Callers: engine shutdown.
#include "query/ledger_index_builder.h"

#include <atomic>

namespace {
std::atomic<int> g_test_gate_held{0};
std::atomic<int> g_test_never_drain{0};
}  // namespace

LedgerIndexBuilder* ledger_index_builder_of(LedgerEngine* engine) {
  (void)engine;
  return nullptr;
}

int ledger_index_builder_cold_flush_through(LedgerEngine* engine, uint32_t timeout_ms, int inline_flush) {
  (void)engine;
  (void)timeout_ms;
  (void)inline_flush;
  return 0;
}

void ledger_index_builder_stop(LedgerIndexBuilder* builder) {
  (void)builder;
  // TODO: the builder threads and intake ring land with the query indexes.
}

int ledger_index_builder_publish_tryenter(LedgerIndexBuilder* builder) {
  (void)builder;
  return g_test_gate_held.load() != 0 ? -1 : 0;
}

void ledger_index_builder_publish_exit(LedgerIndexBuilder* builder, int token) {
  (void)builder;
  (void)token;
}

int ledger_index_builder_wait_drained(LedgerIndexBuilder* builder, uint32_t timeout_ms) {
  (void)builder;
  (void)timeout_ms;
  return g_test_never_drain.load() != 0 ? 0 : 1;
}

void ledger_index_builder_test_hold_gate(int held) { g_test_gate_held.store(held != 0 ? 1 : 0); }
void ledger_index_builder_test_never_drain(int on) { g_test_never_drain.store(on != 0 ? 1 : 0); }
