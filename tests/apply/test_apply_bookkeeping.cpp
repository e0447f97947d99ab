// Apply bookkeeping on a bare engine: the midstage pin and its resolution, the mark-applied rule against the
// applied watermark, the frame entry capture, and the per-thread apply context.
#include <thread>

#include "engine/ledger_engine_admit_gate.h"
#include "engine/ledger_engine_replica_apply.h"
#include "support/apply_test_support.h"

namespace {

using applytest::BareEngine;

TEST(ApplyBookkeeping, OnlyThePinnedSeqResolvesThePin) {
  BareEngine b;
  LedgerEngine* e = b.e();
  engine_apply_midstage_resolved(e, 0);
  EXPECT_EQ(e->mid_stage_seq.load(), 0u) << "no pin, nothing to resolve";
  e->mid_stage_seq.store(12);
  engine_apply_midstage_resolved(e, 11);
  engine_apply_midstage_resolved(e, 13);
  EXPECT_EQ(e->mid_stage_seq.load(), 12u) << "another seq changes nothing";
  EXPECT_EQ(e->midstage_wakes_total.load(), 0u);
  engine_apply_midstage_resolved(e, 12);
  EXPECT_EQ(e->mid_stage_seq.load(), 0u);
  EXPECT_EQ(e->midstage_wakes_total.load(), 0u) << "no apply thread waits yet: nobody was woken";
  engine_apply_midstage_resolved(nullptr, 12);
}

// The watermark's fast step just above it; the out-of-order path two above, which leaves it where it was until the
// gap is marked; marking the pinned seq clears the pin.
TEST(ApplyBookkeeping, MarkAppliedMovesTheWatermarkOnlyContiguously) {
  BareEngine b;
  LedgerEngine* e = b.e();
  engine_apply_mark_applied(e, 1);
  EXPECT_EQ(e->applied.applied_seq.load(), 1u);
  e->mid_stage_seq.store(3);
  engine_apply_mark_applied(e, 3);
  EXPECT_EQ(e->applied.applied_seq.load(), 1u) << "two above goes out of order";
  EXPECT_EQ(engine_frame_already_applied(e, 3), 1u);
  EXPECT_EQ(engine_frame_already_applied(e, 2), 0u);
  EXPECT_EQ(e->mid_stage_seq.load(), 0u) << "marking the pinned seq clears the pin";
  engine_apply_mark_applied(e, 2);
  EXPECT_EQ(e->applied.applied_seq.load(), 3u) << "the gap filled, the watermark takes both";
  engine_apply_mark_applied(e, 0);
  engine_apply_mark_applied(nullptr, 4);
  EXPECT_EQ(e->applied.applied_seq.load(), 3u);
}

// A parallel mirror worker marks nothing (its owner does, in frame order); deferred notes leave the watermark to
// the applier but still resolve the pin.
TEST(ApplyBookkeeping, ParallelWorkersAndDeferredNotesLeaveTheWatermark) {
  BareEngine b;
  LedgerEngine* e = b.e();
  e->mid_stage_seq.store(1);
  ApplyThreadContext* ctx = engine_apply_thread_context();
  ctx->parallel_worker = 1;
  engine_apply_mark_applied(e, 1);
  ctx->parallel_worker = 0;
  EXPECT_EQ(e->applied.applied_seq.load(), 0u);
  EXPECT_EQ(e->mid_stage_seq.load(), 1u);
  g_apply_defer_note = 1;
  engine_apply_mark_applied(e, 1);
  g_apply_defer_note = 0;
  EXPECT_EQ(e->applied.applied_seq.load(), 0u);
  EXPECT_EQ(e->mid_stage_seq.load(), 0u);
}

TEST(ApplyBookkeeping, FrameEntryCaptureReadsTheWatermarkOnce) {
  BareEngine b;
  LedgerEngine* e = b.e();
  engine_apply_mark_applied(e, 1);
  engine_apply_mark_applied(e, 2);
  engine_apply_mark_applied(e, 5);
  struct Case {
    LedgerEngine* engine;
    uint64_t seq;
    ApplyFrameEntry want;
  } cases[] = {
      {nullptr, 3, {0, 0, 0}}, {e, 0, {0, 0, 2}}, {e, 1, {0, 1, 2}}, {e, 3, {1, 0, 2}}, {e, 5, {1, 1, 2}},
  };
  for (const Case& c : cases) {
    ApplyFrameEntry got;
    memset(&got, 0x5A, sizeof(got));
    engine_apply_frame_entry_capture(c.engine, c.seq, &got);
    EXPECT_EQ(got.above_watermark, c.want.above_watermark) << c.seq;
    EXPECT_EQ(got.already_applied, c.want.already_applied) << c.seq;
    EXPECT_EQ(got.watermark, c.want.watermark) << c.seq;
  }
}

TEST(ApplyBookkeeping, OnlyOkAndDuplicateCountAsApplied) {
  for (LedgerStatus s = 0; s <= 60; s++)
    EXPECT_EQ(engine_drain_status_is_applied(s), s < 2) << s;
}

TEST(ApplyBookkeeping, MidstageRefusalIsPerThread) {
  EXPECT_FALSE(engine_replica_refused_midstage());
  engine_apply_thread_context()->midstage_refused = 1;
  EXPECT_TRUE(engine_replica_refused_midstage());
  bool other = true;
  std::thread([&] { other = engine_replica_refused_midstage(); }).join();
  EXPECT_FALSE(other);
  EXPECT_EQ(&engine_admission_thread_state()->apply, engine_apply_thread_context());
  engine_apply_thread_context()->midstage_refused = 0;
}

}  // namespace
