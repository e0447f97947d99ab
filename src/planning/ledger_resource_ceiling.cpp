// The least write ceiling: no engine has one and the token bucket admits everything, so writes are never paced.
// The test seams let the write admission's ceiling path be driven before the ceiling itself lands.
// Callers: the client API server's write admission.
#include "planning/ledger_resource_ceiling.h"

namespace {
std::atomic<EngineWriteCeiling*> g_test_ceiling{nullptr};
std::atomic<RcBucketTestHook> g_test_bucket_hook{nullptr};
}  // namespace

EngineWriteCeiling* ledger_engine_write_ceiling(LedgerEngine* engine) {
  (void)engine;
  return g_test_ceiling.load(std::memory_order_acquire);
}

void ledger_engine_write_ceiling_test_set(EngineWriteCeiling* ceiling) {
  g_test_ceiling.store(ceiling, std::memory_order_release);
}

int rc_bucket_admit(std::atomic<uint64_t>* tat, uint64_t now_ns, uint32_t n, double rate) {
  RcBucketTestHook hook = g_test_bucket_hook.load(std::memory_order_acquire);
  if (hook != nullptr) return hook(0, tat, now_ns, n, rate);
  return 1;
}

int rc_bucket_admit_room(std::atomic<uint64_t>* tat, uint64_t now_ns, uint32_t n, uint32_t room, double rate) {
  (void)tat;
  (void)now_ns;
  (void)n;
  (void)room;
  (void)rate;
  return 1;
}

void rc_bucket_refund(std::atomic<uint64_t>* tat, uint32_t n, double rate) {
  RcBucketTestHook hook = g_test_bucket_hook.load(std::memory_order_acquire);
  if (hook != nullptr) hook(1, tat, 0, n, rate);
}

void rc_bucket_test_set_hook(RcBucketTestHook hook) { g_test_bucket_hook.store(hook, std::memory_order_release); }
