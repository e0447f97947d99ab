// The opt-in step timing of the plain batch: its histograms place every value within 1/16 of itself, an attached
// engine records each step once per framed batch (a batch of retries, answered before any frame, only the first
// two), the answers stay those of an engine without it, and a detached engine records nothing.
#include <vector>

#include "engine/ledger_engine_phase_timing.h"
#include "transfer_test_support.h"

using namespace xfertest;

namespace {

std::unique_ptr<EnginePhaseTimings> fresh_timings() {
  auto t = std::make_unique<EnginePhaseTimings>();
  engine_phase_timing_reset(t.get());
  return t;
}

std::vector<TransferRequest> batch_of(const char* prefix, uint32_t n) {
  std::vector<TransferRequest> out;
  for (uint32_t i = 0; i < n; i++)
    out.push_back(req(std::string(prefix) + std::to_string(i), 1 + i % 3, 4, 10));
  return out;
}

}  // namespace

TEST(PhaseTiming, QuantilesStayWithinOneSixteenthOfTheRecordedValues) {
  auto t = fresh_timings();
  EXPECT_EQ(engine_phase_quantile_ns(t.get(), ENGINE_PHASE_SETTLE, 0.5), 0u);
  for (uint64_t v = 1; v <= 1000; v++)
    engine_phase_note(t.get(), ENGINE_PHASE_SETTLE, v * 1000);
  uint64_t median = engine_phase_quantile_ns(t.get(), ENGINE_PHASE_SETTLE, 0.5);
  EXPECT_GE(median, 500000u - 500000u / 16);
  EXPECT_LE(median, 500000u + 500000u / 16);
  uint64_t top = engine_phase_quantile_ns(t.get(), ENGINE_PHASE_SETTLE, 1.0);
  EXPECT_GE(top, 1000000u - 1000000u / 16);
  EXPECT_LE(top, 1000000u + 1000000u / 16);
  EXPECT_EQ(t->count[ENGINE_PHASE_SETTLE].load(), 1000u);
  EXPECT_EQ(t->count[ENGINE_PHASE_STAGING].load(), 0u);
  // The extremes land in the first and the last bucket.
  engine_phase_note(t.get(), ENGINE_PHASE_FINALIZE, 0);
  EXPECT_EQ(engine_phase_quantile_ns(t.get(), ENGINE_PHASE_FINALIZE, 0.5), 0u);
  engine_phase_note(t.get(), ENGINE_PHASE_TURN_WAIT, UINT64_MAX);
  EXPECT_GE(engine_phase_quantile_ns(t.get(), ENGINE_PHASE_TURN_WAIT, 0.5), UINT64_MAX - UINT64_MAX / 16);
  for (uint64_t v = 0; v < 200; v++) {
    uint64_t x = v * v * v * 977 + v;
    engine_phase_note(t.get(), ENGINE_PHASE_IDENTITY, x);
    engine_phase_timing_reset(t.get());
    engine_phase_note(t.get(), ENGINE_PHASE_IDENTITY, x);
    uint64_t got = engine_phase_quantile_ns(t.get(), ENGINE_PHASE_IDENTITY, 0.5);
    EXPECT_LE(got > x ? got - x : x - got, x / 16 + 1) << x;
  }
}

TEST(PhaseTiming, AnAttachedEngineTimesEveryStepOfAFramedBatchAndAnswersAsBefore) {
  TransferEngine plain;
  TransferEngine timed;
  for (uint64_t id = 1; id <= 4; id++) {
    plain.account(id);
    timed.account(id);
  }
  auto t = fresh_timings();
  engine_phase_timing_attach(timed.e(), t.get());
  for (int round = 0; round < 3; round++) {
    std::vector<TransferRequest> reqs = batch_of(round == 1 ? "r1-" : "r0-", 8);
    std::vector<TransferResult> a(8), b(8);
    std::vector<uint32_t> sa(8), sb(8);
    engine_transfer_batch(plain.e(), reqs.data(), 8, a.data(), sa.data());
    engine_transfer_batch(timed.e(), reqs.data(), 8, b.data(), sb.data());
    for (uint32_t i = 0; i < 8; i++) {
      EXPECT_EQ(sa[i], round == 2 ? uint32_t(OK_DUPLICATE) : uint32_t(OK)) << round << " " << i;
      EXPECT_EQ(sb[i], sa[i]) << round << " " << i;
      EXPECT_EQ(b[i].seq, a[i].seq);
      EXPECT_EQ(b[i].frame_index, a[i].frame_index);
      EXPECT_EQ(b[i].duplicate, a[i].duplicate);
      EXPECT_EQ(memcmp(b[i].identity, a[i].identity, 32), 0);
      EXPECT_EQ(b[i].debit.posted, a[i].debit.posted);
      EXPECT_EQ(b[i].credit.posted, a[i].credit.posted);
    }
  }
  // Two framed batches and one answered entirely from the first outcomes.
  EXPECT_EQ(t->count[ENGINE_PHASE_IDENTITY].load(), 3u);
  EXPECT_EQ(t->count[ENGINE_PHASE_STAGING].load(), 3u);
  for (uint32_t p = ENGINE_PHASE_FRAME_BUILD; p < ENGINE_PHASES; p++) {
    EXPECT_EQ(t->count[p].load(), 2u) << engine_phase_name(p);
  }
  EXPECT_GT(t->sum_ns[ENGINE_PHASE_SUBMIT_WAIT].load(), 0u);
  for (uint64_t id = 1; id <= 4; id++)
    EXPECT_EQ(timed.net(id), plain.net(id)) << id;
  // Detached, nothing more is recorded.
  engine_phase_timing_attach(timed.e(), nullptr);
  std::vector<TransferRequest> more = batch_of("r2-", 4);
  std::vector<uint32_t> st(4);
  engine_transfer_batch(timed.e(), more.data(), 4, nullptr, st.data());
  EXPECT_EQ(st[0], uint32_t(OK));
  for (uint32_t p = 0; p < ENGINE_PHASES; p++) {
    EXPECT_EQ(t->count[p].load(), p <= ENGINE_PHASE_STAGING ? 3u : 2u) << engine_phase_name(p);
  }
}
