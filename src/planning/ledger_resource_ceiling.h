// The adaptive write ceiling as the write admission uses it: the engine's ceiling (rate, token bucket word, refusal
// count) and the virtual-time token bucket that paces writes against it.
// TODO: the ceiling state and its update rule, the bucket's pricing and the engine's write-ceiling fields land with
// the adaptive write ceiling; until then no engine has a ceiling and the bucket admits everything.
// Callers: the client API server's write admission.
#pragma once

#include <stdint.h>

#include <atomic>

struct LedgerEngine;

// The engine's write ceiling, set by the resource guard and read by the write admission.
struct EngineWriteCeiling {
  std::atomic<uint32_t> rate_ops{0};    // items per second; 0 = no ceiling
  std::atomic<uint64_t> bucket_tat{0};  // the bucket: monotonic ns at which it is next empty (0 is valid)
  std::atomic<uint64_t> refusals{0};    // writes the ceiling refused
};

// The engine's write ceiling, or null when it has none. TODO: becomes the engine's write-ceiling fields with the
// adaptive write ceiling; null until then.
EngineWriteCeiling* ledger_engine_write_ceiling(LedgerEngine* engine);
// Test seam, off by default: while set, every engine answers this ceiling.
void ledger_engine_write_ceiling_test_set(EngineWriteCeiling* ceiling);

// 1 when n operations fit the bucket at rate per second (their time is charged), 0 when refused; 1 for a rate of 0
// or less. TODO: the pricing lands with the adaptive write ceiling; until then every admission succeeds.
int rc_bucket_admit(std::atomic<uint64_t>* tat, uint64_t now_ns, uint32_t n, double rate);
// Gives back the time charged for n operations. TODO: lands with the pricing; nothing to give back until then.
void rc_bucket_refund(std::atomic<uint64_t>* tat, uint32_t n, double rate);
// As rc_bucket_admit with a caller-chosen burst room instead of the default tolerance. TODO: lands with the pricing;
// until then every admission succeeds.
int rc_bucket_admit_room(std::atomic<uint64_t>* tat, uint64_t now_ns, uint32_t n, uint32_t room, double rate);
// Test seam, unset by default: while set, rc_bucket_admit answers hook(0, ...) and rc_bucket_refund calls
// hook(1, ...) with now_ns 0.
typedef int (*RcBucketTestHook)(int refund, std::atomic<uint64_t>* tat, uint64_t now_ns, uint32_t n, double rate);
void rc_bucket_test_set_hook(RcBucketTestHook hook);
