// Applied watermark (contiguity under out-of-order completion on many threads, laps of the near bitmap, the far
// window, stale bits, jumps), the batch-sequence counters and frame notes, and the sticky halt.
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "cluster/ledger_cluster.h"
#include "engine_test_support.h"

using namespace enginetest;

namespace {

struct Engine {
  std::unique_ptr<LedgerEngine> e = std::make_unique<LedgerEngine>();
  Engine() {
    waltest::quiet_logs();
    ledger_config_defaults(&e->config);
    e->config.wal_lane_count = 1;
    e->config.replica_count = 0;
  }
  LedgerEngine* get() { return e.get(); }
};

}  // namespace

// Many threads take seqs from a shared counter and complete them in small reversed runs, so completions arrive
// out of order and across several laps of the near bitmap; the watermark must end exactly at the last seq.
TEST(AppliedWatermark, ContiguousUnderOutOfOrderCompletionOnManyThreads) {
  Engine eng;
  LedgerEngine* e = eng.get();
  constexpr uint64_t kLast = 300000;  // more than four laps of 65,536
  std::atomic<uint64_t> next{1};
  std::atomic<uint64_t> regressions{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      uint64_t seen = 0;
      for (;;) {
        // Writers never run a whole lap ahead of the watermark (frames that far ahead go to the far window);
        // a preempted thread holds the others here until its frames are noted.
        while (next.load() > e->applied.applied_seq.load() + 30000) std::this_thread::yield();
        uint32_t run = 1 + rng() % 8;
        uint64_t first = next.fetch_add(run);
        if (first > kLast) break;
        uint64_t last = std::min<uint64_t>(first + run - 1, kLast);
        for (uint64_t s = last; s >= first; s--) engine_note_frame_applied(e, s);
        uint64_t now = e->applied.applied_seq.load();
        if (now < seen) regressions.fetch_add(1);
        seen = now;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(regressions.load(), 0u);
  EXPECT_EQ(e->applied.applied_seq.load(), kLast);
  EXPECT_EQ(e->applied.ooo_count.load(), 0u);
  EXPECT_EQ(e->applied.gap_open_seq.load(), 0u);
  EXPECT_EQ(e->applied.stale_bits.load(), 0u);
  EXPECT_EQ(engine_frame_already_applied(e, kLast), 1u);
  EXPECT_EQ(engine_frame_already_applied(e, kLast + 1), 0u);
}

TEST(AppliedWatermark, GapOpensAndClosesAndDoubleNotesCountOnce) {
  Engine eng;
  LedgerEngine* e = eng.get();
  engine_note_frame_applied(e, 1);
  engine_note_frame_applied(e, 3);
  engine_note_frame_applied(e, 3);
  EXPECT_EQ(e->applied.applied_seq.load(), 1u);
  EXPECT_EQ(e->applied.ooo_count.load(), 1u);
  EXPECT_EQ(e->applied.gap_open_seq.load(), 2u);
  EXPECT_EQ(engine_frame_already_applied(e, 2), 0u);
  EXPECT_EQ(engine_frame_already_applied(e, 3), 1u);
  engine_note_frame_applied(e, 2);
  EXPECT_EQ(e->applied.applied_seq.load(), 3u);
  EXPECT_EQ(e->applied.ooo_count.load(), 0u);
  EXPECT_EQ(e->applied.gap_open_seq.load(), 0u);
}

TEST(AppliedWatermark, ExactlyOneLapAheadIsHeldAndDrainedInTurn) {
  Engine eng;
  LedgerEngine* e = eng.get();
  engine_applied_watermark_jump(e, 100);
  uint64_t ahead = 100 + WATERMARK_NEAR_BITS;  // the applied seq's own slot, next lap
  engine_note_frame_applied(e, ahead);
  EXPECT_EQ(e->applied.ooo_count.load(), 1u);
  EXPECT_EQ(engine_frame_already_applied(e, ahead), 1u);
  EXPECT_EQ(engine_frame_already_applied(e, 100 + 1), 0u);
  for (uint64_t s = 101; s < ahead; s++) engine_note_frame_applied(e, s);
  EXPECT_EQ(e->applied.applied_seq.load(), ahead);
  EXPECT_EQ(e->applied.ooo_count.load(), 0u);
}

TEST(AppliedWatermark, FarWindowAnswersUnknownUntilCompleteAndAlwaysOnceLossy) {
  Engine eng;
  LedgerEngine* e = eng.get();
  uint64_t low = WATERMARK_NEAR_BITS + 10;  // more than 65,536 above applied 0
  engine_note_frame_applied(e, low + 2);
  engine_note_frame_applied(e, low);
  EXPECT_EQ(e->applied.applied_seq.load(), 0u);
  EXPECT_GT(e->applied.far_events.load(), 0u);
  EXPECT_EQ(engine_frame_already_applied(e, low), 255u);
  EXPECT_EQ(engine_frame_already_applied(e, low + 1), 255u);
  engine_note_frame_applied(e, low + 1);
  EXPECT_EQ(engine_frame_already_applied(e, low + 1), 1u);
  EXPECT_EQ(engine_frame_already_applied(e, low + 2), 1u);
  EXPECT_EQ(engine_frame_already_applied(e, low + 3), 0u);
  // A mark more than 8,192 past the window's base makes it lossy: every seq in [low, high] is unknown.
  engine_note_frame_applied(e, low + 3 + WATERMARK_FAR_BITS);
  EXPECT_EQ(engine_frame_already_applied(e, low + 1), 255u);
  EXPECT_EQ(engine_frame_already_applied(e, low + 100), 255u);
  engine_applied_ooo_overflow_clear(e);
  EXPECT_EQ(engine_frame_already_applied(e, low + 1), 0u);
}

TEST(AppliedWatermark, StaleBitFromAnEarlierLapIsNeverAnAnswer) {
  Engine eng;
  LedgerEngine* e = eng.get();
  engine_applied_watermark_jump(e, 70000);
  // Leave a bit for seq 4469 (lap 0) in the slot that seq 70005 (lap 1) uses.
  uint64_t stale_seq = 70005 - WATERMARK_NEAR_BITS;
  uint32_t bit = uint32_t(stale_seq % WATERMARK_NEAR_BITS);
  {
    std::lock_guard<std::mutex> guard(e->applied.mutex);
    e->applied.lap_tags[bit] = uint16_t(stale_seq >> 16);
    e->applied.near_bits[bit / 64].fetch_or(uint64_t(1) << (bit % 64));
    e->applied.ooo_count.store(1);
  }
  EXPECT_EQ(engine_frame_already_applied(e, 70005), 0u);
  EXPECT_EQ(e->applied.stale_bits.load(), 1u);
  EXPECT_EQ(e->applied.ooo_count.load(), 0u);
  // The drain also refuses a stale bit in its path and stops there.
  bit = uint32_t(70001 % WATERMARK_NEAR_BITS);
  {
    std::lock_guard<std::mutex> guard(e->applied.mutex);
    e->applied.lap_tags[bit] = uint16_t((70001 - WATERMARK_NEAR_BITS) >> 16);
    e->applied.near_bits[bit / 64].fetch_or(uint64_t(1) << (bit % 64));
    e->applied.ooo_count.store(1);
  }
  engine_note_frame_applied(e, 70003);
  EXPECT_EQ(e->applied.applied_seq.load(), 70000u);
  EXPECT_EQ(e->applied.stale_bits.load(), 2u);
  engine_note_frame_applied(e, 70001);
  engine_note_frame_applied(e, 70002);
  EXPECT_EQ(e->applied.applied_seq.load(), 70003u);
}

TEST(AppliedWatermark, JumpFarAheadEmptiesTheNearBitmap) {
  Engine eng;
  LedgerEngine* e = eng.get();
  engine_note_frame_applied(e, 5);
  engine_note_frame_applied(e, 9);
  EXPECT_EQ(e->applied.ooo_count.load(), 2u);
  engine_applied_watermark_jump(e, 200000);
  EXPECT_EQ(e->applied.applied_seq.load(), 200000u);
  EXPECT_EQ(e->applied.ooo_count.load(), 0u);
  for (const auto& word : e->applied.near_bits) ASSERT_EQ(word.load(), 0u);
  // A short jump clears the marks it passes and drains the ones beyond it.
  engine_note_frame_applied(e, 200003);
  engine_note_frame_applied(e, 200005);
  engine_applied_watermark_jump(e, 200004);
  EXPECT_EQ(e->applied.applied_seq.load(), 200005u);
  EXPECT_EQ(e->applied.ooo_count.load(), 0u);
}

TEST(BatchSequences, PublishNotesAndGlobalReservation) {
  Engine eng;
  LedgerEngine* e = eng.get();
  engine_publish_batch_seq(e, 10);
  EXPECT_EQ(e->published_batch_seq.load(), 10u);
  EXPECT_EQ(e->state_batch_seq.load(), 10u);
  EXPECT_EQ(e->next_global_batch_seq.load(), 11u);
  engine_publish_batch_seq(e, 4);  // never lowers
  EXPECT_EQ(e->published_batch_seq.load(), 10u);
  engine_publish_batch_seq_nostate(e, 12);
  EXPECT_EQ(e->published_batch_seq.load(), 12u);
  EXPECT_EQ(e->state_batch_seq.load(), 10u);
  engine_note_noop_frame_applied(e, 13);
  EXPECT_EQ(e->published_batch_seq.load(), 13u);
  EXPECT_EQ(e->state_batch_seq.load(), 10u);
  // A metadata frame two or more above the published seq publishes nothing but is still noted.
  engine_note_metadata_frame_applied(e, 15);
  EXPECT_EQ(e->published_batch_seq.load(), 13u);
  EXPECT_EQ(e->metadata_ahead_count.load(), 1u);
  EXPECT_EQ(engine_frame_already_applied(e, 15), 1u);
  engine_note_metadata_frame_applied(e, 14);
  EXPECT_EQ(e->published_batch_seq.load(), 14u);
  EXPECT_EQ(e->state_batch_seq.load(), 14u);
  engine_note_config_frame_stepped_over(e, 15, nullptr);
  EXPECT_EQ(e->config_stepped_over_count.load(), 1u);
  EXPECT_EQ(e->published_batch_seq.load(), 15u);
  // Deferred notes leave the watermark to the applier.
  g_apply_defer_note = 1;
  engine_note_noop_frame_applied(e, 40);
  g_apply_defer_note = 0;
  EXPECT_EQ(engine_frame_already_applied(e, 40), 0u);

  // Single lane: no global seqs are reserved and nothing is consumed.
  EXPECT_EQ(engine_reserve_global_batch_seq(e), 0u);
  EXPECT_EQ(e->next_global_batch_seq.load(), 41u);
  e->config.wal_lane_count = 2;
  EXPECT_EQ(engine_reserve_global_batch_seq(e), 41u);
  g_waste_gseq_at = 42;  // the seam skips this value once
  EXPECT_EQ(engine_reserve_global_batch_seq(e), 43u);
  g_waste_gseq_at = 0;
  engine_observe_global_batch_seq(e, 100);
  EXPECT_EQ(engine_reserve_global_batch_seq(e), 101u);
  engine_observe_global_batch_seq(e, UINT64_MAX);
  EXPECT_EQ(e->next_global_batch_seq.load(), 102u);
}

TEST(BatchSequences, ExportPositionIsCappedWhileReplicationPositionsAreUnknown) {
  Engine eng;
  LedgerEngine* e = eng.get();
  engine_publish_batch_seq(e, 7);
  e->last_applied_meta_seq.store(9);
  EXPECT_EQ(engine_export_committed_global_seq(e), 9u);
  e->config.replica_count = 2;
  EXPECT_EQ(engine_export_committed_global_seq(e), 0u);
  EXPECT_EQ(engine_export_committed_global_seq(nullptr), 0u);
}

TEST(BatchSequences, AReplicatedNodeExportsOnlyWhatIsCommittedOrInItsSnapshot) {
  Engine eng;
  LedgerEngine* e = eng.get();
  engine_publish_batch_seq(e, 20);
  e->config.replica_count = 2;
  std::unique_ptr<ClusterState, void (*)(ClusterState*)> cluster(cluster_state_alloc(), cluster_state_free);
  e->runtime.cluster = cluster.get();
  struct Case {
    uint64_t snapshot, commit, exported;
  } cases[] = {{0, 0, 0}, {0, 8, 8}, {12, 8, 12}, {0, 30, 20}, {25, 0, 20}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.commit);
    cluster->snapshot_index = k.snapshot;
    cluster->commit_index.store(k.commit);
    EXPECT_EQ(engine_export_committed_global_seq(e), k.exported);
  }
  e->runtime.cluster = nullptr;
}

TEST(EngineHalt, StickyAndKeepsTheFirstMessage) {
  Engine eng;
  LedgerEngine* e = eng.get();
  EXPECT_EQ(engine_halted(e), 0);
  ledger_halt(e, 17, "first");
  engine_halt_fmt(e, "engine", "second_halt", "second %d", 2);
  ledger_halt(e, 18, nullptr);
  EXPECT_EQ(engine_halted(e), 1);
  EXPECT_STREQ(e->halt_message, "HALT status=17: first");
}

// A text longer than the halt message: the message keeps what fits, the log line carries all of it.
TEST(EngineHalt, ALongTextIsLoggedWholeAndKeptCutToTheMessage) {
  Engine eng;
  LedgerEngine* e = eng.get();
  static std::string logged;
  logged.clear();
  ledger_log_set_capture([](int, const char*, const char* event, const char* message) {
    if (std::string(event) == "long_halt") logged = message;
  });
  std::string text = std::string(300, 'a') + " remedy";
  engine_halt_fmt(e, "engine", "long_halt", "%s", text.c_str());
  ledger_log_set_capture(nullptr);
  EXPECT_EQ(std::string(e->halt_message), text.substr(0, ENGINE_HALT_MESSAGE_SIZE - 1));
  EXPECT_NE(logged.find(text), std::string::npos) << logged;
}

TEST(EngineHalt, ConcurrentHaltsKeepOneWholeMessage) {
  for (int round = 0; round < 20; round++) {
    Engine eng;
    LedgerEngine* e = eng.get();
    std::vector<std::string> texts;
    for (int t = 0; t < 8; t++) texts.push_back("halt from thread " + std::to_string(t) + std::string(100, 'x'));
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < 8) std::this_thread::yield();
        engine_halt_fmt(e, "engine", "test_halt", "%s", texts[t].c_str());
        // No halting thread returns before the kept message is complete.
        EXPECT_EQ(e->halt_latch.load(), 2);
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(engine_halted(e), 1);
    bool whole = false;
    for (const auto& t : texts) whole = whole || t == e->halt_message;
    EXPECT_TRUE(whole) << e->halt_message;
  }
}

TEST(ApplyTrace, SamplesTheDebitSumOfASmallDirectoryOnly) {
  EngineFixture f(100, 4);
  LedgerEngine* e = f.e();
  int32_t saved = g_apply_trace_mode.exchange(1);  // as if LEDGER_APPLY_TRACE were set
  for (uint64_t id = 1; id <= 3; id++) {
    ASSERT_EQ(apply_create(e, create_req(id, 7)), OK);
    AccountKey k = key_of(id, 7);
    AccountSlab* slab = ledger_account_slab_at(&e->accounts, ledger_account_slab_id(&e->accounts, &k));
    ledger_account_slab_lock(slab);
    acct_put_u64(ledger_account_slab_find_exact(slab, &k), AccountRecord::DEBITS_POSTED, id * 100);
    ledger_account_slab_unlock(slab);
  }
  engine_publish_batch_seq(e, 5);
  EXPECT_EQ(e->apply_trace_sum.load(), 600);
  EXPECT_EQ(e->apply_trace_last_seq.load(), 5u);
  for (uint64_t id = 4; id <= 9; id++) ASSERT_EQ(apply_create(e, create_req(id, 7)), OK);
  engine_publish_batch_seq(e, 6);  // nine accounts: nothing is sampled
  EXPECT_EQ(e->apply_trace_last_seq.load(), 5u);
  g_apply_trace_mode.store(saved);
}
