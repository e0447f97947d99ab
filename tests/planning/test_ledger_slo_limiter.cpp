// The write-latency limiter driven on synthetic clocks and latencies: when a window closes, what counts as a breach,
// the grow, cut and revert decisions with their hold-offs, a new term, and threads admitting and completing at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <iterator>
#include <thread>
#include <vector>

#include "planning/ledger_slo_limiter.h"

namespace {

constexpr uint64_t MS = 1000000ULL;
constexpr uint64_t SEC = 1000000000ULL;
constexpr uint64_t T0 = 1000 * SEC;  // the first completion of a fresh limiter

struct Limiter {
  WriteSloLimiter lim;
  uint64_t term = 0;
  uint64_t last_now = 0;  // the time of the last completion driven
  Limiter(uint32_t max_limit, uint64_t target_ns) {
    slo_limiter_init(&lim);
    slo_limiter_set_bounds(&lim, max_limit, target_ns);
  }

  // One window from the current window start (T0 for a fresh limiter): k writes admitted at_once at a time (each
  // group admitted together, then completed), write i taking latency(i). Write i completes at start + max latency + i
  // (at start itself for the first write of a fresh limiter), the last at exactly start + len_ns. Every completion
  // but the last must decide nothing; the last one's verdict is returned.
  SloLimiterOutcome window(uint32_t k, uint32_t at_once, uint64_t len_ns,
                           const std::function<uint64_t(uint32_t)>& latency) {
    uint64_t start = lim.window_start_ns.load();
    const bool first = start == 0;
    if (first) start = T0;
    uint64_t longest = 0;
    for (uint32_t i = 0; i < k; i++)
      longest = std::max(longest, latency(i));
    SloLimiterOutcome last = SLO_NONE;
    for (uint32_t i = 0; i < k; i += at_once) {
      uint32_t group = std::min(at_once, k - i);
      for (uint32_t j = 0; j < group; j++)
        EXPECT_EQ(slo_limiter_admit(&lim), 1) << "write " << i + j;
      for (uint32_t j = 0; j < group; j++) {
        uint32_t n = i + j;
        uint64_t now = n + 1 == k ? start + len_ns : start + (first ? 0 : longest) + n;
        SloLimiterOutcome out = slo_limiter_complete(&lim, now, latency(n), term);
        last_now = now;
        if (n + 1 == k) {
          last = out;
        } else {
          EXPECT_EQ(out, SLO_NONE) << "write " << n;
        }
      }
    }
    return last;
  }
  SloLimiterOutcome window(uint32_t k, uint32_t at_once, uint64_t len_ns, uint64_t latency_ns) {
    return window(k, at_once, len_ns, [latency_ns](uint32_t) { return latency_ns; });
  }
};

TEST(SloLimiter, AdmissionHoldsTheEffectiveLimit) {
  struct Case {
    uint32_t max_limit;  // 0: never set (all-zero state)
    uint32_t limit;
    uint64_t target_ns;
    uint32_t effective;
  } cases[] = {
      {0, 0, 0, 1},       {0, 5, 0, 1},        // no bound yet: 1
      {4, 0, 20 * MS, 4},                      // no limit: the bound
      {4, 2, 20 * MS, 2}, {4, 9, 20 * MS, 4},  // a limit above the bound gives the bound
      {3, 0, 0, 3},                            // no target: the limit still holds
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "max " << c.max_limit << " limit " << c.limit << " target " << c.target_ns);
    WriteSloLimiter lim;
    if (c.max_limit != 0) slo_limiter_set_bounds(&lim, c.max_limit, c.target_ns);
    lim.limit.store(c.limit);
    ASSERT_EQ(slo_limiter_limit(&lim), c.effective);
    for (uint32_t i = 0; i < c.effective; i++) {
      EXPECT_EQ(lim.win_saturated.load(), 0u) << "saturated before the limit was filled";
      ASSERT_EQ(slo_limiter_admit(&lim), 1);
    }
    EXPECT_EQ(lim.win_saturated.load(), 1u);  // the admission that filled the limit
    EXPECT_EQ(lim.win_max_inflight.load(), c.effective);
    lim.win_saturated.store(0);
    EXPECT_EQ(slo_limiter_admit(&lim), 0);
    EXPECT_EQ(lim.inflight.load(), c.effective);
    EXPECT_EQ(lim.refused.load(), 1u);
    EXPECT_EQ(lim.win_saturated.load(), 1u);  // a refusal marks the window too
    // Releases never go below zero; without a target a completion only releases.
    slo_limiter_cancel(&lim);
    for (uint32_t i = 0; i < c.effective + 2; i++)
      EXPECT_EQ(slo_limiter_complete(&lim, T0 + i * SEC, 10 * SEC, 1), SLO_NONE);
    EXPECT_EQ(lim.inflight.load(), 0u);
    slo_limiter_cancel(&lim);
    EXPECT_EQ(lim.inflight.load(), 0u);
    if (c.target_ns == 0) {
      EXPECT_EQ(lim.win_completions.load(), 0u);
      EXPECT_EQ(lim.window_start_ns.load(), 0u);
      EXPECT_EQ(lim.term.load(), 0u);
    }
  }
}

TEST(SloLimiter, AWindowClosesAfterItsLengthWith256CompletionsOr32After2Seconds) {
  struct Case {
    uint64_t target_ns;
    uint32_t completions;  // all but the last within the first microseconds
    uint64_t last_at;      // the last completion, after the window's first
    bool closes;
  } cases[] = {
      {20 * MS, 256, 50 * MS, true},     {20 * MS, 256, 50 * MS - 1, false},  // W is at least 50 ms
      {20 * MS, 255, 2 * SEC, true},     {20 * MS, 255, 2 * SEC - 1, false},   {20 * MS, 32, 2 * SEC, true},
      {20 * MS, 32, 2 * SEC - 1, false}, {20 * MS, 31, 60 * SEC, false},       {20 * MS, 300, 50 * MS, true},
      {200 * MS, 256, 200 * MS, true},   {200 * MS, 256, 200 * MS - 1, false},  // W = the target above 50 ms
      {3 * SEC, 32, 2 * SEC, false},     {3 * SEC, 32, 3 * SEC, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "target " << c.target_ns << " completions " << c.completions << " last at "
                                    << c.last_at);
    Limiter l(64, c.target_ns);
    EXPECT_EQ(l.window(c.completions, 1, c.last_at, 1 * MS), SLO_NONE);  // fast writes: nothing to decide
    if (c.closes) {
      EXPECT_EQ(l.lim.window_start_ns.load(), T0 + c.last_at);
      EXPECT_EQ(l.lim.win_completions.load(), 0u);
      EXPECT_EQ(l.lim.win_settled.load(), 0u);
      EXPECT_NE(l.lim.tput_ewma.load(), 0u);
    } else {
      EXPECT_EQ(l.lim.window_start_ns.load(), T0);
      EXPECT_EQ(l.lim.win_completions.load(), c.completions);
      EXPECT_EQ(l.lim.win_settled.load(), c.completions);
      EXPECT_EQ(l.lim.tput_ewma.load(), 0u);
    }
  }
  // A 32nd completion closes the window of 31 that waited.
  Limiter l(64, 20 * MS);
  l.window(31, 1, 60 * SEC, 1 * MS);
  EXPECT_EQ(slo_limiter_complete(&l.lim, T0 + 60 * SEC + 1, 1 * MS, 0), SLO_NONE);
  EXPECT_EQ(l.lim.window_start_ns.load(), T0 + 60 * SEC + 1);
  EXPECT_EQ(l.lim.tput_ewma.load(), 32 * 1000000000000ULL / (60 * SEC + 1));
}

TEST(SloLimiter, MoreThanOnePercentOverTheTargetIsABreach) {
  // Few writes in flight and none refused: a breach is reported as not queueing, anything else decides nothing.
  struct Case {
    uint32_t over;  // writes 1 ns over the target
    uint32_t at;    // writes exactly at the target
    SloLimiterOutcome out;
  } cases[] = {
      {0, 0, SLO_NONE}, {3, 0, SLO_NONE}, {3, 50, SLO_NONE}, {4, 0, SLO_NOT_QUEUEING}, {300, 0, SLO_NOT_QUEUEING},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.over << " over, " << c.at << " at the target, of 300");
    Limiter l(64, 20 * MS);
    SloLimiterOutcome out = l.window(300, 1, 50 * MS, [&](uint32_t i) {
      return i < c.over ? 20 * MS + 1 : i < c.over + c.at ? 20 * MS : 1 * MS;
    });
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(l.lim.held.load(), c.out == SLO_NOT_QUEUEING ? 1u : 0u);
    EXPECT_EQ(slo_limiter_limit(&l.lim), 64u);
  }
}

TEST(SloLimiter, FullWindowsGrowTheLimitUpToItsBound) {
  struct Case {
    uint32_t max_limit, limit;
    uint64_t len_ns;       // 2 s: a throughput floor of 1; 100 ms: a floor of 12 at 20 ms
    uint32_t near_target;  // writes over 90 % of the target, of 256
    SloLimiterOutcome out;
    uint32_t after;
  } cases[] = {
      {64, 1, 2 * SEC, 0, SLO_GROW, 2},     {64, 15, 2 * SEC, 0, SLO_GROW, 16}, {64, 16, 2 * SEC, 0, SLO_GROW, 17},
      {64, 32, 2 * SEC, 0, SLO_GROW, 34},   {64, 63, 2 * SEC, 0, SLO_GROW, 64}, {64, 64, 2 * SEC, 0, SLO_NONE, 64},
      {100, 96, 2 * SEC, 0, SLO_GROW, 100},                                    // 96 + 6 is above the bound
      {64, 4, 100 * MS, 0, SLO_GROW, 12},                                      // at least the floor
      {10, 4, 100 * MS, 0, SLO_GROW, 10},                                      // the floor is at most the bound
      {64, 8, 2 * SEC, 2, SLO_GROW, 9},     {64, 8, 2 * SEC, 3, SLO_NONE, 8},  // more than 1 % near the target: stay
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "max " << c.max_limit << " limit " << c.limit << " len " << c.len_ns << " near "
                                    << c.near_target);
    Limiter l(c.max_limit, 20 * MS);
    l.lim.limit.store(c.limit);
    SloLimiterOutcome out =
        l.window(256, c.limit, c.len_ns, [&](uint32_t i) { return i < c.near_target ? 18 * MS + 1 : 18 * MS; });
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(slo_limiter_limit(&l.lim), c.after);
    EXPECT_EQ(l.lim.grows.load(), c.out == SLO_GROW ? 1u : 0u);
    if (c.out == SLO_GROW) {
      EXPECT_EQ(l.lim.last_change_ns.load(), l.last_now);
    }
  }
}

TEST(SloLimiter, ACutThatCostsThroughputIsUndone) {
  // A full window over the target halves the limit (64 to 32, above the floor of 12); the three windows after it
  // must reach 75 % of the throughput before the cut (256 in 100 ms): 130 ms windows do, 140 ms windows do not.
  struct Case {
    uint64_t eval_len_ns;
    bool undone;
  } cases[] = {{130 * MS, false}, {140 * MS, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "evaluation windows of " << c.eval_len_ns);
    Limiter l(64, 20 * MS);
    ASSERT_EQ(l.window(256, 64, 100 * MS, 30 * MS), SLO_CUT);
    const uint64_t cut_at = l.last_now;
    EXPECT_EQ(slo_limiter_limit(&l.lim), 32u);
    EXPECT_EQ(l.lim.limit_before_cut.load(), 64u);
    EXPECT_EQ(l.lim.baseline_tput.load(), 256 * 1000000000000ULL / (100 * MS));
    EXPECT_EQ(l.lim.last_change_ns.load(), cut_at);
    EXPECT_EQ(l.lim.verify_cut.load(), 0u);  // a cut at the limit is judged by throughput alone
    EXPECT_EQ(l.window(256, 16, c.eval_len_ns, 10 * MS), SLO_NONE);
    EXPECT_EQ(l.window(256, 16, c.eval_len_ns, 10 * MS), SLO_NONE);
    SloLimiterOutcome third = l.window(256, 16, c.eval_len_ns, 10 * MS);
    if (c.undone) {
      EXPECT_EQ(third, SLO_REVERTED);
      EXPECT_EQ(l.lim.last_revert_reason.load(), 1u);
      EXPECT_EQ(slo_limiter_limit(&l.lim), 64u);
      EXPECT_EQ(l.lim.hold_until_ns.load(), l.last_now + 20 * c.eval_len_ns);
      EXPECT_EQ(l.lim.reverts.load(), 1u);
      EXPECT_NE(l.lim.baseline_tput.load(), 0u);  // the episode goes on until a clean window
    } else {
      EXPECT_EQ(third, SLO_NONE);
      EXPECT_EQ(slo_limiter_limit(&l.lim), 32u);
      EXPECT_EQ(l.lim.reverts.load(), 0u);
      EXPECT_EQ(l.lim.baseline_tput.load(), 0u);  // a clean window ends the episode
    }
    EXPECT_EQ(l.lim.probe_tput.load(), 0u);
    EXPECT_EQ(l.lim.cuts.load(), 1u);
  }
}

TEST(SloLimiter, CutsThatDoNotLowerLatencyHoldOffForLongerEachTime) {
  // Windows of 40 writes over 2 s: a floor of 1. Forty writes in flight under a limit of 64, all 30 ms against a
  // 20 ms target: a latency-verified cut to 20; the next window is as slow, so the cut is undone.
  Limiter l(64, 20 * MS);
  const uint64_t LEN = 2 * SEC;
  const uint64_t holds[] = {20, 40, 80, 160, 320, 320};
  for (uint32_t r = 0; r < std::size(holds); r++) {
    SCOPED_TRACE(testing::Message() << "revert " << r + 1);
    ASSERT_EQ(l.window(40, 40, LEN, 30 * MS), SLO_CUT);
    EXPECT_EQ(slo_limiter_limit(&l.lim), 20u);
    EXPECT_EQ(l.lim.verify_cut.load(), 1u);
    EXPECT_EQ(l.lim.mean_before_cut.load(), 30 * MS);
    ASSERT_EQ(l.window(40, 10, LEN, 30 * MS), SLO_REVERTED);
    EXPECT_EQ(l.lim.last_revert_reason.load(), 2u);
    EXPECT_EQ(slo_limiter_limit(&l.lim), 64u);
    EXPECT_EQ(l.lim.held.load(), 1u);
    EXPECT_EQ(l.lim.hold_until_ns.load() - l.last_now, holds[r] * LEN);
    EXPECT_EQ(l.lim.reverts.load(), r + 1);
    // Breaching windows inside the hold-off cut nothing; the one that ends on its last instant cuts again.
    for (uint64_t w = 1; w < holds[r]; w++)
      ASSERT_EQ(l.window(40, 40, LEN, 30 * MS), SLO_HELD) << "window " << w;
    EXPECT_EQ(slo_limiter_limit(&l.lim), 64u);
  }
  // A clean window ends the hold-off and the episode: the next undone cut holds off for 20 windows again.
  ASSERT_EQ(l.window(40, 40, LEN, 30 * MS), SLO_CUT);
  ASSERT_EQ(l.window(40, 10, LEN, 30 * MS), SLO_REVERTED);
  EXPECT_EQ(l.window(40, 40, LEN, 1 * MS), SLO_NONE);
  EXPECT_EQ(l.lim.hold_until_ns.load(), 0u);
  EXPECT_EQ(l.lim.revert_count.load(), 0u);
  EXPECT_EQ(l.lim.held.load(), 0u);
  EXPECT_EQ(l.lim.baseline_tput.load(), 0u);
  ASSERT_EQ(l.window(40, 40, LEN, 30 * MS), SLO_CUT);
  ASSERT_EQ(l.window(40, 10, LEN, 30 * MS), SLO_REVERTED);
  EXPECT_EQ(l.lim.hold_until_ns.load() - l.last_now, 20 * LEN);
  EXPECT_EQ(l.lim.cuts.load(), 8u);
  EXPECT_EQ(l.lim.reverts.load(), 8u);
}

TEST(SloLimiter, ACutThatLowersLatencyIsKept) {
  Limiter l(64, 20 * MS);
  ASSERT_EQ(l.window(40, 40, 2 * SEC, 30 * MS), SLO_CUT);
  // Against 30 ms before the cut, 22.5 ms is exactly a quarter lower and kept; a nanosecond more is undone.
  Limiter slow(64, 20 * MS);
  ASSERT_EQ(slow.window(40, 40, 2 * SEC, 30 * MS), SLO_CUT);
  EXPECT_EQ(slow.window(40, 10, 2 * SEC, 22500 * 1000 + 1), SLO_REVERTED);
  EXPECT_EQ(l.window(40, 10, 2 * SEC, 22500 * 1000), SLO_NONE);  // verified; throughput evaluation begins
  EXPECT_EQ(l.lim.verify_cut.load(), 0u);
  EXPECT_EQ(l.lim.probe_tput.load(), 1u);
  EXPECT_EQ(l.window(40, 10, 2 * SEC, 10 * MS), SLO_NONE);
  EXPECT_EQ(l.lim.probe_tput.load(), 1u);
  EXPECT_EQ(l.window(40, 10, 2 * SEC, 10 * MS), SLO_NONE);  // the third window ends the evaluation, clean
  EXPECT_EQ(l.lim.probe_tput.load(), 0u);
  EXPECT_EQ(l.lim.verify_passed.load(), 0u);
  EXPECT_EQ(slo_limiter_limit(&l.lim), 20u);
  EXPECT_EQ(l.lim.reverts.load(), 0u);
  // A verifying window of 31 settled writes says nothing and the check waits for the next one: its 32nd write began
  // before the cut.
  Limiter thin(64, 20 * MS);
  ASSERT_EQ(thin.window(40, 40, 2 * SEC, 30 * MS), SLO_CUT);
  const uint64_t cut_at = thin.lim.last_change_ns.load();
  for (uint32_t i = 0; i < 31; i++) {
    ASSERT_EQ(slo_limiter_admit(&thin.lim), 1);
    EXPECT_EQ(slo_limiter_complete(&thin.lim, cut_at + 30 * MS + i, 30 * MS, 0), SLO_NONE);
  }
  ASSERT_EQ(slo_limiter_admit(&thin.lim), 1);
  EXPECT_EQ(slo_limiter_complete(&thin.lim, cut_at + 2 * SEC, 3 * SEC, 0), SLO_NONE);
  EXPECT_EQ(thin.lim.window_start_ns.load(), cut_at + 2 * SEC);  // the window closed
  EXPECT_EQ(thin.lim.verify_cut.load(), 1u);
  EXPECT_EQ(slo_limiter_limit(&thin.lim), 20u);
  EXPECT_EQ(thin.window(40, 10, 2 * SEC, 30 * MS), SLO_REVERTED);
}

// A limiter whose first window (under term 7) made a latency-verified cut from 64 to 20.
void cut_under_term_seven(Limiter* l) {
  l->term = 7;  // the first completion with a non-zero term is a term change: it began before it, so is not settled
  ASSERT_EQ(slo_limiter_admit(&l->lim), 1);
  EXPECT_EQ(slo_limiter_complete(&l->lim, T0, 1 * MS, 7), SLO_NONE);
  EXPECT_EQ(l->lim.fresh.load(), 1u);
  EXPECT_EQ(l->lim.last_change_ns.load(), T0);
  EXPECT_EQ(l->lim.win_settled.load(), 0u);
  EXPECT_EQ(l->lim.win_completions.load(), 1u);
  ASSERT_EQ(l->window(40, 40, 2 * SEC, 30 * MS), SLO_CUT);
  EXPECT_EQ(l->lim.term.load(), 7u);
  EXPECT_EQ(l->lim.fresh.load(), 0u);  // taken by the deciding window
  ASSERT_EQ(slo_limiter_limit(&l->lim), 20u);
  ASSERT_EQ(l->lim.verify_cut.load(), 1u);
}

TEST(SloLimiter, ANewTermAfterAnIdleSpellForgetsTheCutBeingChecked) {
  // Under a new term without an idle spell the cut stays, the window is marked fresh and its old samples go.
  Limiter busy(64, 20 * MS);
  cut_under_term_seven(&busy);
  ASSERT_EQ(slo_limiter_admit(&busy.lim), 1);
  EXPECT_EQ(slo_limiter_complete(&busy.lim, busy.last_now + 100 * MS, 30 * MS, 8), SLO_NONE);
  EXPECT_EQ(busy.lim.term.load(), 8u);
  EXPECT_EQ(busy.lim.fresh.load(), 1u);
  EXPECT_EQ(busy.lim.last_change_ns.load(), busy.last_now + 100 * MS);
  EXPECT_EQ(busy.lim.win_settled.load(), 0u);  // it began before the change
  EXPECT_EQ(busy.lim.win_completions.load(), 1u);
  EXPECT_EQ(slo_limiter_limit(&busy.lim), 20u);
  EXPECT_EQ(busy.lim.verify_cut.load(), 1u);
  // After an idle spell (no completion for more than four windows) the new term also restores the limit and starts
  // learning again.
  Limiter idle(64, 20 * MS);
  cut_under_term_seven(&idle);
  ASSERT_EQ(slo_limiter_admit(&idle.lim), 1);
  const uint64_t back = idle.last_now + 1 * SEC + 1;
  EXPECT_EQ(slo_limiter_complete(&idle.lim, back, 1 * MS, 8), SLO_NONE);
  EXPECT_EQ(slo_limiter_limit(&idle.lim), 64u);
  EXPECT_EQ(idle.lim.verify_cut.load(), 0u);
  EXPECT_EQ(idle.lim.baseline_tput.load(), 0u);
  EXPECT_EQ(idle.lim.tput_ewma.load(), 0u);
  EXPECT_EQ(idle.lim.window_start_ns.load(), back);
  EXPECT_EQ(idle.lim.win_completions.load(), 1u);
  EXPECT_EQ(idle.lim.win_settled.load(), 0u);
  // An idle spell under the same term resets nothing.
  Limiter same(64, 20 * MS);
  cut_under_term_seven(&same);
  ASSERT_EQ(slo_limiter_admit(&same.lim), 1);
  EXPECT_EQ(slo_limiter_complete(&same.lim, same.last_now + 10 * SEC, 1 * MS, 7), SLO_NONE);
  EXPECT_EQ(slo_limiter_limit(&same.lim), 20u);
  EXPECT_EQ(same.lim.verify_cut.load(), 1u);
}

TEST(SloLimiter, ThreadsAdmittingAndCompletingAtOnceKeepEveryCountBalanced) {
  // Every write is 30 ms against 20 ms, one synthetic millisecond apart: windows close about every 256 completions,
  // each a breach. Under the fixed limit (the floor is at the bound, so no cut and no grow moves it) writes are
  // refused at the limit, and windows never filled to it report that nothing queues.
  struct Case {
    uint32_t max_limit;
    bool refusals;
  } cases[] = {{8, false}, {2, true}};
  constexpr uint32_t THREADS = 4, ROUNDS = 20000;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "limit " << c.max_limit);
    WriteSloLimiter lim;
    slo_limiter_set_bounds(&lim, c.max_limit, 20 * MS);
    std::atomic<uint64_t> clock{T0}, live{0}, over_limit{0}, admitted{0}, refused{0}, completed{0}, closes{0}, wrong{0};
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < THREADS; t++) {
      threads.emplace_back([&, t] {
        for (uint32_t i = 0; i < ROUNDS; i++) {
          if (!slo_limiter_admit(&lim)) {
            refused.fetch_add(1);
            continue;
          }
          admitted.fetch_add(1);
          // live counts only admitted writes, raised after their admission and lowered before their release.
          if (live.fetch_add(1) + 1 > c.max_limit) over_limit.fetch_add(1);
          live.fetch_sub(1);
          if ((i + t) % 4 == 3) {
            slo_limiter_cancel(&lim);
            continue;
          }
          SloLimiterOutcome out = slo_limiter_complete(&lim, clock.fetch_add(MS), 30 * MS, 0);
          completed.fetch_add(1);
          if (out == SLO_NOT_QUEUEING) {
            closes.fetch_add(1);
          } else if (out != SLO_NONE) {
            wrong.fetch_add(1);
          }
        }
      });
    }
    for (std::thread& th : threads)
      th.join();
    EXPECT_EQ(admitted.load() + refused.load(), uint64_t(THREADS) * ROUNDS);
    EXPECT_EQ(lim.inflight.load(), 0u);
    EXPECT_EQ(over_limit.load(), 0u);
    EXPECT_EQ(lim.refused.load(), refused.load());
    if (!c.refusals) {
      EXPECT_EQ(refused.load(), 0u);
    }
    EXPECT_EQ(wrong.load(), 0u);
    EXPECT_EQ(slo_limiter_limit(&lim), c.max_limit);
    // Each window closes once and holds at least 32 completions (256, unless a thread that took its clock long
    // before it completed closed the window at a stale time, and the next one then lasts 2 s): decisions taken twice
    // would push the number of closes past that. Once 256 are in, every thread closes it at its next completion or
    // has lost the close to another: completions dropped from the windows would leave too few closes.
    const uint64_t open = lim.win_completions.load();
    EXPECT_LT(open, 256u + 4 * THREADS);
    const uint64_t in_closed = completed.load() - open;
    if (!c.refusals) {
      EXPECT_LE(closes.load() * 32, in_closed);
      EXPECT_GE(closes.load() * (256 + 4 * THREADS), in_closed);
    }
    EXPECT_EQ(lim.cuts.load() + lim.grows.load() + lim.reverts.load(), 0u);
  }
}

}  // namespace
