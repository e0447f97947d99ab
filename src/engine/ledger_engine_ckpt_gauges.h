// The checkpoint's gauges the memory budget's projection reads: whether a warm mirror is kept and what the last cold
// mirror build took. The checkpoint writes them; the core holds them because the projection runs in the engine.
#pragma once

#include <stdint.h>

#include <atomic>

// Part of the engine record as `ckpt_gauges`; both words are written with atomic stores.
struct EngineCheckpointGauges {
  std::atomic<uint64_t> warm_mirror_kept{0};  // checkpoint_warm_mirror: 1 while a warm mirror is kept
  // The anonymous memory the last cold mirror build added (opened and seeded); the memory budget's checkpoint
  // projection trusts it over the modelled mirror cost when it is larger.
  std::atomic<uint64_t> mirror_build_growth_bytes{0};
};
