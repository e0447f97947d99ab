// The write-latency concurrency limiter that every server of one engine shares, followed by the admission
// statistics the server keeps beside it. All-zero is the valid initial state; every field is atomic.
// Invariant: each admitted write is released exactly once (complete or cancel); in-flight never goes below zero.
// Callers: the client API server's write admission and its metrics.
#pragma once

#include <stdint.h>

#include <atomic>

constexpr uint32_t SLO_LATENCY_BUCKETS = 21;

enum SloLimiterOutcome : uint32_t {
  SLO_NONE = 0,
  SLO_CUT = 1,
  SLO_GROW = 2,
  SLO_REVERTED = 3,
  SLO_HELD = 4,
  SLO_NOT_QUEUEING = 5,
};

struct WriteSloLimiter {
  // The adaptive limiter.
  std::atomic<uint32_t> limit{0};      // 0: not set, the bound applies
  std::atomic<uint32_t> max_limit{0};  // 0 is read as 1
  std::atomic<uint64_t> target_ns{0};  // 0 makes the limiter inert
  std::atomic<uint64_t> inflight{0};
  std::atomic<uint64_t> term{0};
  std::atomic<uint64_t> last_change_ns{0};
  std::atomic<uint64_t> probe_tput{0};
  std::atomic<uint64_t> baseline_tput{0};
  std::atomic<uint64_t> tput_ewma{0};
  std::atomic<uint32_t> limit_before_cut{0};
  std::atomic<uint32_t> eval_windows_left{0};
  std::atomic<uint64_t> best_tput{0};
  std::atomic<uint32_t> revert_count{0};
  std::atomic<uint64_t> hold_until_ns{0};
  std::atomic<uint64_t> window_start_ns{0};
  std::atomic<uint64_t> win_settled{0};
  std::atomic<uint64_t> win_over_target{0};
  std::atomic<uint64_t> win_over_90pct{0};
  std::atomic<uint64_t> win_completions{0};
  std::atomic<uint64_t> win_saturated{0};
  std::atomic<uint64_t> win_max_inflight{0};
  std::atomic<uint64_t> win_latency_sum{0};
  std::atomic<uint32_t> fresh{0};
  std::atomic<uint32_t> verify_cut{0};
  std::atomic<uint64_t> mean_before_cut{0};
  std::atomic<uint32_t> verify_passed{0};
  std::atomic<uint64_t> last_completion_ns{0};
  std::atomic<uint32_t> last_revert_reason{0};  // 1 the cut cost throughput, 2 it did not lower latency
  std::atomic<uint32_t> held{0};
  std::atomic<uint64_t> cuts{0};
  std::atomic<uint64_t> grows{0};
  std::atomic<uint64_t> reverts{0};
  std::atomic<uint64_t> refused{0};

  // The server's admission statistics.
  std::atomic<uint64_t> objective_refusals{0};  // queue depth, limiter and resource ceiling refusals
  std::atomic<uint64_t> over_target{0};         // admitted writes slower than the target
  std::atomic<uint64_t> last_admitted_ns{0};
  std::atomic<uint64_t> max_admitted_ns{0};
  std::atomic<uint64_t> admitted_hist[SLO_LATENCY_BUCKETS] = {};
  std::atomic<uint64_t> admitted_sum_ns{0};
  std::atomic<uint64_t> last_not_queueing_report_ns{0};
  std::atomic<uint64_t> last_pressure_ns{0};  // set on every refusal
};

void slo_limiter_init(WriteSloLimiter* lim);
// Stores max_limit (0 becomes 1) and target_ns, each only when it changed.
void slo_limiter_set_bounds(WriteSloLimiter* lim, uint32_t max_limit, uint64_t target_ns);
// The effective limit: limit when set and within the bound, else the bound (max_limit, 1 when 0).
uint32_t slo_limiter_limit(const WriteSloLimiter* lim);
// 1 admitted (one more in flight), 0 refused.
int slo_limiter_admit(WriteSloLimiter* lim);
// Releases an admitted write without a latency sample; never below zero.
void slo_limiter_cancel(WriteSloLimiter* lim);
// Releases an admitted write with its latency and returns the window's verdict.
SloLimiterOutcome slo_limiter_complete(WriteSloLimiter* lim, uint64_t now_ns, uint64_t latency_ns, uint64_t term);
