// The least index builder stop: no builder is created yet, so there is nothing to join.
// Invariant: a null builder is ignored.
// Callers: engine shutdown.
#include "query/ledger_index_builder.h"

#include <atomic>

namespace {
std::atomic<int> g_test_gate_held{0};
std::atomic<int> g_test_never_drain{0};
}  // namespace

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
