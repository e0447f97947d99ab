// The checkpoint worker over a real engine: manual and final checkpoints written, a failed one's line saying why,
// a stop with a request in flight, a write load that outlasts the WAL ring kept committing by periodic checkpoints
// (and refused without them) and, between the tenth ticks, by the ring-pressure checkpoints; the periodic and
// pressure decisions and the stagger as tables; the dead-worker reports; the shutdown hand-off thread.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "checkpoint/ledger_ckpt_committed.h"
#include "engine/transfer_test_support.h"
#include "node/ledger_engine_metrics.h"
#include "node/ledger_engine_start.h"
#include "programs/obridbd/obridbd_checkpoint_worker.h"
#include "support/apply_test_support.h"

namespace {

using applytest::LogCapture;
using xfertest::post;
using xfertest::req;
using xfertest::TransferEngine;

// A bound for waits on the worker that only a hung checkpoint reaches.
constexpr auto WORKER_WAIT_BOUND = std::chrono::seconds(120);

// Waits until the worker has served at least `completions` requests and nothing is queued or running.
bool wait_idle(CheckpointWorker* w, uint64_t completions) {
  std::unique_lock<std::mutex> lock(w->lock);
  return w->wake.wait_for(lock, WORKER_WAIT_BOUND,
                          [&] { return w->pending == 0 && w->busy == 0 && w->completions >= completions; });
}

std::unique_ptr<EngineMetrics> metrics_of(LedgerEngine* e) {
  auto m = std::make_unique<EngineMetrics>();
  engine_get_metrics(e, m.get());
  return m;
}

// Stopped before the engine goes, also when an assertion ends the test early.
struct StoppingWorker : CheckpointWorker {
  ~StoppingWorker() { checkpoint_worker_stop(this); }
};

uint64_t now_ms() { return ledger_mono_ns() / 1000000; }

void small_ring(NodeConfig* c) {
  c->wal_segment_bytes = 16384;
  c->wal_max_payload_bytes = 4096;
  c->wal_segment_count = 6;
  c->pinned_wal_segments = 2;
  // The previous checkpoint pins the reclaim floor, so the ring must hold two intervals and a segment.
  c->snapshot_interval_batches = 40;
}

struct Node {
  std::unique_ptr<TransferEngine> t;
  explicit Node(bool small = false, void (*tweak)(NodeConfig*) = nullptr) {
    xfertest::EngineOptions o;
    o.wal_max_payload = small ? 4096 : o.wal_max_payload;
    o.tweak = tweak != nullptr ? tweak : small ? small_ring : nullptr;
    t = std::make_unique<TransferEngine>(o);
    EXPECT_EQ(ledger_start(t->e()), 0);
    t->account(1);
    t->account(2);
  }
  LedgerEngine* e() { return t->e(); }
  // Posts n transfers; answers how many were acknowledged before the first refusal.
  uint64_t write(const std::string& prefix, uint64_t n) {
    for (uint64_t i = 0; i < n; i++) {
      if (post(e(), req(prefix + std::to_string(i), 1, 2, 1)).status != OK) return i;
    }
    return n;
  }
};

TEST(CheckpointWorker, ManualRequestWritesACheckpointAtTheTickSeq) {
  Node node;
  ASSERT_EQ(node.write("m", 20), 20u);
  StoppingWorker worker;
  ASSERT_EQ(checkpoint_worker_start(&worker, node.e()), 0);
  EXPECT_EQ(worker.alive, 1);
  CheckpointPeriodicState state;
  auto m = metrics_of(node.e());
  checkpoint_periodic_init(&state, &node.e()->config, m.get(), now_ms());
  uint64_t base = state.base_seq;
  ASSERT_EQ(checkpoint_request_manual(&worker, &state, m.get(), now_ms()), 0);
  ASSERT_TRUE(wait_idle(&worker, 1));
  EXPECT_EQ(worker.last_result, 0);
  EXPECT_EQ(worker.last_snapshot_seq, m->current_batch_seq);
  EXPECT_EQ(node.e()->ckpt_committed->last_seq.load(), m->current_batch_seq);
  EXPECT_EQ(state.base_seq, base) << "a manual request does not move the periodic base";
  // Nothing new: a second request defers and leaves the checkpoint where it is.
  ASSERT_EQ(checkpoint_request_manual(&worker, &state, m.get(), now_ms()), 0);
  ASSERT_TRUE(wait_idle(&worker, 2));
  EXPECT_GT(worker.last_result, 0);
  EXPECT_EQ(worker.last_snapshot_seq, 0u);
  checkpoint_worker_stop(&worker);
  EXPECT_EQ(worker.alive, 0);
}

// Two manual requests before the worker takes either fold into one at the larger seq.
TEST(CheckpointWorker, ManualRequestsFoldIntoOnePendingAtTheLargerSeq) {
  Node node;
  ASSERT_EQ(node.write("f", 5), 5u);
  CheckpointWorker worker;
  worker.engine = node.e();
  worker.alive = 1;  // queued by hand: no thread takes the request yet
  CheckpointPeriodicState state;
  auto m = metrics_of(node.e());
  worker.pending = 1;
  worker.kind = CHECKPOINT_TRIGGER_PERIODIC;
  worker.trigger_seq = m->current_batch_seq + 10;
  worker.rotate = 1;
  ASSERT_EQ(checkpoint_request_manual(&worker, &state, m.get(), now_ms()), 0);
  EXPECT_EQ(worker.kind, CHECKPOINT_TRIGGER_MANUAL) << "manual over a pending periodic request";
  EXPECT_EQ(worker.trigger_seq, m->current_batch_seq + 10) << "the larger pending seq stays";
  EXPECT_EQ(worker.pending, 1);
  worker.alive = 0;
}

// A failed checkpoint's line says why it failed; once the cause is gone the next request is written.
TEST(CheckpointWorker, AFailedCheckpointLogsWhyAndTheNextRequestIsWritten) {
  Node node;
  LogCapture logs;  // after the engine, whose open quiets the logger
  ASSERT_EQ(node.write("w", 20), 20u);
  node.e()->applied.gap_open_seq.store(3);  // an apply hole whose frame the log still holds
  StoppingWorker worker;
  ASSERT_EQ(checkpoint_worker_start(&worker, node.e()), 0);
  CheckpointPeriodicState state;
  auto m = metrics_of(node.e());
  checkpoint_periodic_init(&state, &node.e()->config, m.get(), now_ms());
  ASSERT_EQ(checkpoint_request_manual(&worker, &state, m.get(), now_ms()), 0);
  ASSERT_TRUE(wait_idle(&worker, 1));
  EXPECT_LT(worker.last_result, 0);
  auto failed = logs.of("async_snapshot_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].message.find("apply hole"), std::string::npos) << failed[0].message;
  node.e()->applied.gap_open_seq.store(0);
  ASSERT_EQ(checkpoint_request_manual(&worker, &state, m.get(), now_ms()), 0);
  ASSERT_TRUE(wait_idle(&worker, 2));
  EXPECT_EQ(worker.last_result, 0);
  EXPECT_EQ(worker.last_snapshot_seq, m->current_batch_seq);
  EXPECT_EQ(logs.of("async_snapshot_failed").size(), 1u);
}

TEST(CheckpointWorker, FinalCheckpointIsWrittenWithinTheBudgetThenTheWorkerStops) {
  Node node;
  LogCapture logs;  // after the engine, whose open quiets the logger
  ASSERT_EQ(node.write("final", 30), 30u);
  StoppingWorker worker;
  ASSERT_EQ(checkpoint_worker_start(&worker, node.e()), 0);
  EXPECT_EQ(checkpoint_worker_final(&worker, node.e(), 5000), 0);
  EXPECT_EQ(node.e()->ckpt_committed->deadline_ns.load(), 0u) << "the deadline is cleared after the final checkpoint";
  EXPECT_EQ(node.e()->ckpt_committed->last_seq.load(), node.e()->published_batch_seq.load());
  auto written = logs.of("final_snapshot_written");
  ASSERT_EQ(written.size(), 1u);
  EXPECT_NE(written[0].message.find("final shutdown checkpoint written seq=" +
                                    std::to_string(node.e()->published_batch_seq.load()) + " in "),
            std::string::npos)
      << written[0].message;
  EXPECT_NE(written[0].message.find("(budget 5000ms, query indexes"), std::string::npos);
  // Nothing new since: the second final defers and says so.
  EXPECT_NE(checkpoint_worker_final(&worker, node.e(), 5000), 0);
  auto skipped = logs.of("final_snapshot_skipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_NE(skipped[0].message.find("nothing new to publish"), std::string::npos) << skipped[0].message;
  checkpoint_worker_stop(&worker);
  EXPECT_EQ(worker.alive, 0);
  // Budget 0 does nothing at all (the shutdown logs that itself).
  EXPECT_EQ(checkpoint_worker_final(&worker, node.e(), 0), 1);
  EXPECT_EQ(logs.of("final_snapshot_skipped").size(), 1u);
}

TEST(CheckpointWorker, StopWithARequestInFlightJoinsAndADeadWorkerReportsEveryTrigger) {
  Node node;
  LogCapture logs;  // after the engine, whose open quiets the logger
  ASSERT_EQ(node.write("s", 40), 40u);
  StoppingWorker worker;
  ASSERT_EQ(checkpoint_worker_start(&worker, node.e()), 0);
  CheckpointPeriodicState state;
  auto m = metrics_of(node.e());
  checkpoint_periodic_init(&state, &node.e()->config, m.get(), now_ms());
  ASSERT_EQ(checkpoint_request_manual(&worker, &state, m.get(), now_ms()), 0);
  checkpoint_worker_stop(&worker);  // taken and finished, or discarded while pending: either way the thread ends
  EXPECT_EQ(worker.alive, 0);
  EXPECT_EQ(worker.pending, 0);
  EXPECT_EQ(worker.busy, 0);
  checkpoint_worker_stop(&worker);  // a second stop does nothing

  EXPECT_EQ(checkpoint_request_manual(&worker, &state, m.get(), now_ms()), -1);
  EXPECT_EQ(logs.of("manual_snapshot_failed").size(), 1u);
  // The periodic trigger: due by the time fallback, but nobody to take it.
  state.last_periodic_ms = 0;
  state.base_seq = 0;
  EXPECT_EQ(checkpoint_periodic_tick(&worker, &state, node.e(), m.get(), 3600000), 0);
  EXPECT_EQ(logs.of("periodic_snapshot_failed").size(), 1u);
  EXPECT_EQ(state.base_seq, 0u) << "nothing else changes";
  EXPECT_NE(checkpoint_worker_final(&worker, node.e(), 5000), 0);
  auto skipped = logs.of("final_snapshot_skipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_NE(skipped[0].message.find("the checkpoint failed (the previous one stands)"), std::string::npos);
}

// A load several times the WAL ring: refused once the ring is full when nothing checkpoints; acknowledged in full
// when the periodic trigger checkpoints (and the checkpoint's reclaim frees the ring) as the main loop would.
TEST(CheckpointWorker, PeriodicCheckpointsKeepALoadLongerThanTheWalRingCommitting) {
  constexpr uint64_t LOAD = 1500;  // over six rings of 6 x 16 KiB (a ring holds ~220 transfers)
  constexpr uint64_t STEP = 20;    // the main loop's tenth tick, every 20 transfers here
  {
    Node unattended(true);
    EXPECT_LT(unattended.write("u", LOAD), LOAD) << "the load outlasts the ring";
  }
  Node node(true);
  StoppingWorker worker;
  ASSERT_EQ(checkpoint_worker_start(&worker, node.e()), 0);
  CheckpointPeriodicState state;
  auto m = metrics_of(node.e());
  checkpoint_periodic_init(&state, &node.e()->config, m.get(), now_ms());
  uint64_t queued = 0;
  for (uint64_t done = 0; done < LOAD; done += STEP) {
    ASSERT_EQ(node.write("p" + std::to_string(done) + "-", STEP), STEP) << "refused after " << done;
    engine_get_metrics(node.e(), m.get());
    queued += uint64_t(checkpoint_periodic_tick(&worker, &state, node.e(), m.get(), now_ms()));
    ASSERT_TRUE(wait_idle(&worker, queued));
    ASSERT_EQ(worker.last_result, 0) << "the periodic checkpoint at " << done;
  }
  EXPECT_GE(queued, LOAD / 40 - 1);
  EXPECT_GT(node.e()->ckpt_committed->last_seq.load(), LOAD - 40);
  checkpoint_worker_stop(&worker);
}

// A load that fills the ring between two ticks: the checkpoint at the full ring's tip leaves the reclaim floor pinned
// to the fallback generation and nothing can commit. The refused rollovers reach the periodic decision, whose time
// fallback rotates the generation after 30 s under pressure; the floor is released and writing resumes.
TEST(CheckpointWorker, AFullRingPinnedByTheFallbackGenerationIsReleasedByARotation) {
  Node node(true);
  StoppingWorker worker;
  ASSERT_EQ(checkpoint_worker_start(&worker, node.e()), 0);
  CheckpointPeriodicState state;
  auto m = metrics_of(node.e());
  uint64_t t = now_ms();
  checkpoint_periodic_init(&state, &node.e()->config, m.get(), t);
  uint64_t queued = 0;
  auto tick = [&](uint64_t at) {
    engine_get_metrics(node.e(), m.get());
    queued += uint64_t(checkpoint_periodic_tick(&worker, &state, node.e(), m.get(), at));
    EXPECT_TRUE(wait_idle(&worker, queued));
  };
  ASSERT_EQ(node.write("a", 45), 45u);
  tick(t);  // the first generation
  uint64_t before_full = node.write("b", 1000);
  ASSERT_LT(before_full, 1000u) << "the ring fills";
  tick(t);  // a checkpoint at the full ring's tip: the previous generation now pins the floor
  EXPECT_EQ(node.write("c", 1), 0u) << "still full";
  uint64_t rotations_before = queued;
  tick(t + 10000);  // refusing, but not yet 30 s since the last periodic request
  EXPECT_EQ(queued, rotations_before);
  EXPECT_EQ(node.write("d", 1), 0u);
  LogCapture logs;
  tick(t + 31000);  // the time fallback under pressure rotates the generation
  EXPECT_EQ(queued, rotations_before + 1);
  EXPECT_EQ(logs.of("checkpoint_time_fallback").size(), 1u);
  EXPECT_EQ(logs.of("checkpoint_generation_rotate").size(), 1u);
  EXPECT_EQ(worker.last_result, 0);
  EXPECT_EQ(node.write("e", 40), 40u) << "the released ring takes writes again";
}

// The small ring with a batch trigger the load never reaches: only the time fallback (30 s) or ring pressure asks
// for a checkpoint.
void small_ring_no_batch_trigger(NodeConfig* c) {
  small_ring(c);
  c->snapshot_interval_batches = 1000000;
}

// The main loop's one-second ticks over a load that fills the ring in well under ten of them (a ring holds ~220
// transfers, a tick sees 10): with the periodic decision alone on every tenth tick the ring fills before the time
// fallback; with the ring-pressure decision on the other ticks, checkpoints keep it committing.
TEST(CheckpointWorker, RingPressureBetweenTheTenthTicksKeepsALoadCommitting) {
  constexpr uint64_t LOAD = 800;  // over three rings
  constexpr uint64_t STEP = 10;   // transfers per one-second tick
  for (bool pressure_ticks : {false, true}) {
    SCOPED_TRACE(pressure_ticks ? "pressure ticks" : "tenth ticks only");
    Node node(true, small_ring_no_batch_trigger);
    StoppingWorker worker;
    ASSERT_EQ(checkpoint_worker_start(&worker, node.e()), 0);
    CheckpointPeriodicState state;
    auto m = metrics_of(node.e());
    uint64_t t = now_ms();
    checkpoint_periodic_init(&state, &node.e()->config, m.get(), t);
    uint64_t queued = 0;
    uint64_t posted = 0;
    for (uint64_t tick = 1; posted < LOAD; tick++) {
      uint64_t n = node.write("p" + std::to_string(tick) + "-", STEP);
      posted += n;
      if (n < STEP) break;
      engine_get_metrics(node.e(), m.get());
      uint64_t at = t + tick * 1000;
      if (tick % 10 == 0) {
        queued += uint64_t(checkpoint_periodic_tick(&worker, &state, node.e(), m.get(), at));
      } else if (pressure_ticks) {
        queued += uint64_t(checkpoint_pressure_tick(&worker, &state, node.e(), m.get(), at));
      }
      ASSERT_TRUE(wait_idle(&worker, queued));
      ASSERT_EQ(worker.last_result, 0) << "the checkpoint at tick " << tick;
    }
    if (pressure_ticks) {
      EXPECT_EQ(posted, LOAD) << "refused after " << posted;
      EXPECT_GT(node.e()->ckpt_committed->last_seq.load(), LOAD / 2);
    } else {
      EXPECT_LT(posted, 300u) << "the ring fills before the time fallback's 30 s";
    }
    checkpoint_worker_stop(&worker);
  }
}

// The ring-pressure decision as a table: each case starts from a base of 100.
TEST(CheckpointWorker, PressureDecisionTable) {
  struct Case {
    const char* name;
    uint64_t batch_seq;
    uint8_t lane_pressure, warm_mirror_missing, last_failed;
    uint8_t queue;
  };
  const Case cases[] = {
      {"no pressure, a mirror kept: nothing", 500, 0, 0, 0, 0},
      {"a lane under pressure", 101, 1, 0, 0, 1},
      {"a lane under pressure, the seq not past the base: nothing", 100, 1, 0, 0, 0},
      {"the warm mirror is on and none is kept yet", 101, 0, 1, 0, 1},
      {"the last request failed: the time fallback paces the retries", 500, 1, 1, 1, 0},
  };
  for (const Case& c : cases) {
    CheckpointPeriodicState state;
    state.base_seq = 100;
    CheckpointPeriodicInputs in{};
    in.now_ms = 1000;
    in.batch_seq = c.batch_seq;
    in.interval_batches = 1000000;
    in.lane_pressure = c.lane_pressure;
    in.warm_mirror_missing = c.warm_mirror_missing;
    in.last_failed = c.last_failed;
    CheckpointPeriodicDecision d = checkpoint_pressure_decide(&state, &in);
    EXPECT_EQ(d.queue, c.queue) << c.name;
    EXPECT_EQ(d.time_fallback, 0) << c.name;
    EXPECT_EQ(state.base_seq, 100u) << c.name << ": the decision moves nothing";
  }
}

// More WAL since the last request than half the ring when the batch trigger fires: one warning per process,
// even when the condition holds again.
TEST(CheckpointWorker, RingWarningIsLoggedOnceWhenAnIntervalOutgrowsHalfTheRing) {
  Node node(true);
  LogCapture logs;  // after the engine, whose open quiets the logger
  StoppingWorker worker;
  ASSERT_EQ(checkpoint_worker_start(&worker, node.e()), 0);
  CheckpointPeriodicState state;
  auto m = metrics_of(node.e());
  checkpoint_periodic_init(&state, &node.e()->config, m.get(), now_ms());
  uint64_t queued = 0;
  for (int round = 0; round < 2; round++) {
    ASSERT_EQ(node.write("w" + std::to_string(round) + "-", 90), 90u);  // about 40 KiB of a ~64 KiB usable ring
    engine_get_metrics(node.e(), m.get());
    ASSERT_EQ(checkpoint_periodic_tick(&worker, &state, node.e(), m.get(), now_ms()), 1);
    queued++;
    ASSERT_TRUE(wait_idle(&worker, queued));
  }
  auto lines = logs.of("wal_ring_vs_checkpoint_tick");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].message.find("snapshot_interval_batches=40), but the WAL ring ("), std::string::npos)
      << lines[0].message;
  EXPECT_EQ(state.ring_warned, 1);
}

TEST(CheckpointWorker, StaggerOffsetsTheFirstPeriodicRequest) {
  struct Case {
    uint64_t n, replicas;
    uint32_t node;
    uint64_t stagger;
  };
  const Case cases[] = {{100000, 2, 3, 66666}, {100000, 2, 1, 0}, {100000, 2, 2, 33333}, {100000, 2, 4, 0},
                        {0, 2, 3, 0},          {100000, 0, 3, 0}, {100000, 2, 0, 0}};
  for (const Case& c : cases)
    EXPECT_EQ(checkpoint_stagger_compute(c.n, c.replicas, c.node), c.stagger)
        << c.n << " " << c.replicas << " " << c.node;

  // Node 3 of 3 voters with N 100000: the first periodic request comes at base + 166666.
  CheckpointPeriodicState state;
  state.stagger = 66666;
  state.base_seq = 1000;
  state.last_periodic_ms = 0;
  CheckpointPeriodicInputs in{};
  in.now_ms = 10000;
  in.interval_batches = 100000;
  in.batch_seq = 1000 + 166665;
  EXPECT_EQ(checkpoint_periodic_decide(&state, &in).queue, 0);
  in.batch_seq = 1000 + 166666;
  CheckpointPeriodicDecision d = checkpoint_periodic_decide(&state, &in);
  EXPECT_EQ(d.queue, 1);
  EXPECT_EQ(d.batch_due, 1);
}

// The periodic decision as a table: each case starts from a base of 100 and a last request at time 0.
TEST(CheckpointWorker, PeriodicDecisionTable) {
  // Inputs: now ms, B, N, refused rollovers, lane pressure, last checkpoint ns, dedup latch, bounded seq.
  struct In {
    uint64_t now_ms, batch_seq, n, refused;
    uint8_t pressure;
    uint64_t last_ns;
    uint8_t latch;
    uint64_t bounded;
  };
  struct Case {
    const char* name;
    In in;
    uint8_t continue_flag;
    uint64_t prev_refused;
    uint8_t queue, batch_due, time_fallback, refusing;
    uint64_t interval_ms;
    const char* fallback_text;  // a piece of the time-fallback line, or null when none is logged
  };
  const Case cases[] = {
      {"nothing moved", {1000, 100, 50, 0, 0, 0, 0, 0}, 0, 0, 0, 0, 0, 0, 30000, nullptr},
      {"batch trigger", {1000, 150, 50, 0, 0, 0, 0, 0}, 0, 0, 1, 1, 0, 0, 30000, nullptr},
      {"N 0: no batch trigger", {29999, 900, 0, 0, 0, 0, 0, 0}, 0, 0, 0, 0, 0, 0, 30000, nullptr},
      {"N 0: the time fallback still fires once the seq advanced",
       {30000, 101, 0, 0, 0, 0, 0, 0},
       0,
       0,
       1,
       0,
       1,
       0,
       30000,
       "(batch_seq=101, advanced)"},
      {"the time fallback with the seq frozen and nothing refusing: nothing",
       {90000, 100, 50, 0, 0, 0, 0, 0},
       0,
       0,
       0,
       0,
       0,
       0,
       30000,
       nullptr},
      {"refused rollovers with a frozen seq: the fallback asks a rotation",
       {30000, 100, 50, 3, 0, 0, 0, 0},
       0,
       1,
       1,
       0,
       1,
       1,
       30000,
       "frozen, but the WAL ring is refusing rollovers"},
      {"refused count unchanged: not refusing", {30000, 100, 50, 3, 0, 0, 0, 0}, 0, 3, 0, 0, 0, 0, 30000, nullptr},
      {"a slow last checkpoint stretches the fallback to ten times its duration",
       {30000, 120, 0, 0, 0, 4000000000ULL, 0, 0},
       0,
       0,
       0,
       0,
       0,
       0,
       40000,
       nullptr},
      {"a last checkpoint of 60 s or more: ten minutes",
       {30000, 120, 0, 0, 0, 60000000000ULL, 0, 0},
       0,
       0,
       0,
       0,
       0,
       0,
       600000,
       nullptr},
      {"ring pressure brings the fallback back to 30 s",
       {30000, 120, 0, 0, 1, 60000000000ULL, 0, 0},
       0,
       0,
       1,
       0,
       1,
       0,
       30000,
       "advanced"},
      {"the dedup-rebuild-missing latch lets a frozen seq fall back",
       {30000, 100, 50, 0, 0, 0, 1, 0},
       0,
       0,
       1,
       0,
       1,
       0,
       30000,
       "frozen"},
      {"a bounded checkpoint continues while the seq is above the base",
       {1000, 101, 50, 0, 0, 0, 0, 90},
       0,
       0,
       1,
       0,
       0,
       0,
       30000,
       nullptr},
      {"continuation without advance: nothing", {1000, 100, 50, 0, 0, 0, 0, 0}, 0, 0, 0, 0, 0, 0, 30000, nullptr},
      {"continue flag held from an earlier report", {1000, 101, 50, 0, 0, 0, 0, 0}, 1, 0, 1, 0, 0, 0, 30000, nullptr},
  };
  for (const Case& c : cases) {
    LogCapture logs;
    CheckpointPeriodicState state;
    state.base_seq = 100;
    state.continue_flag = c.continue_flag;
    state.prev_rollover_refused = c.prev_refused;
    CheckpointPeriodicInputs in{};
    in.now_ms = c.in.now_ms;
    in.batch_seq = c.in.batch_seq;
    in.interval_batches = c.in.n;
    in.rollover_refused_total = c.in.refused;
    in.lane_pressure = c.in.pressure;
    in.last_checkpoint_ns = c.in.last_ns;
    in.dedup_rebuild_missing = c.in.latch;
    in.bounded_seq = c.in.bounded;
    CheckpointPeriodicDecision d = checkpoint_periodic_decide(&state, &in);
    EXPECT_EQ(d.queue, c.queue) << c.name;
    EXPECT_EQ(d.batch_due, c.batch_due) << c.name;
    EXPECT_EQ(d.time_fallback, c.time_fallback) << c.name;
    EXPECT_EQ(d.refusing, c.refusing) << c.name;
    EXPECT_EQ(d.fallback_interval_ms, c.interval_ms) << c.name;
    EXPECT_EQ(state.prev_rollover_refused, c.in.refused) << c.name;
    auto lines = logs.of("checkpoint_time_fallback");
    if (c.fallback_text == nullptr) {
      EXPECT_TRUE(lines.empty()) << c.name;
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.name;
      EXPECT_NE(lines[0].message.find(c.fallback_text), std::string::npos) << c.name << ": " << lines[0].message;
    }
  }
  // A bounded report lowers the base to the bounded seq and sets the continue flag.
  CheckpointPeriodicState state;
  state.base_seq = 100;
  CheckpointPeriodicInputs in{};
  in.now_ms = 1000;
  in.batch_seq = 100;
  in.interval_batches = 50;
  in.bounded_seq = 80;
  EXPECT_EQ(checkpoint_periodic_decide(&state, &in).queue, 1);
  EXPECT_EQ(state.base_seq, 80u);
  EXPECT_EQ(state.continue_flag, 1);
}

TEST(CheckpointWorker, HandoffTimeoutAndThreadEndsOnTheStopByteOrEndOfFile) {
  struct Case {
    uint32_t election_max_ms, timeout_ms;
  };
  for (Case c : {Case{100, 500}, Case{500, 1000}, Case{0, 2000}, Case{249, 500}, Case{3000, 6000}})
    EXPECT_EQ(shutdown_handoff_timeout_ms(c.election_max_ms), c.timeout_ms) << c.election_max_ms;

  Node node;
  for (bool by_byte : {true, false}) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ShutdownHandoff handoff;
    ASSERT_EQ(shutdown_handoff_start(&handoff, node.e(), fds[0]), 0);
    EXPECT_EQ(handoff.running, 1);
    if (by_byte) {
      ASSERT_EQ(write(fds[1], "x", 1), 1);
    }
    close(fds[1]);  // end of file ends the wait as well
    shutdown_handoff_join(&handoff);
    EXPECT_EQ(handoff.running, 0);
    close(fds[0]);
  }
  ShutdownHandoff refused;
  EXPECT_EQ(shutdown_handoff_start(&refused, node.e(), -1), -1);
  EXPECT_EQ(refused.running, 0);
}

}  // namespace
