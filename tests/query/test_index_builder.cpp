// The index builder: inline mode answering at once, the ring size floor, overflow into the gap list (coalescing,
// the 65536-entry bound), the rebuild cover through the ring and the gap list, pause (no drain, no replay,
// timeout and abort), wait_applied against pending gap events, unreadable and purged gap slots, the gates, the
// shutdown drain, and a randomized run whose every reference must end up in its index or its cold tier once.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/ledger_engine.h"
#include "foundation/ledger_config.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"
#include "query/ledger_index_builder.h"
#include "query/ledger_query_state.h"
#include "store/ledger_segment.h"
#include "support/engine_attach.h"
#include "support/test_temp_dir.h"

namespace {

constexpr uint32_t LONG_WAIT_MS = 60000;
constexpr uint64_t FAKE_SEGMENT = 999999;  // ring events are filed from their bytes, never read back

struct Loc {
  uint64_t segment_id;
  uint32_t slot;
};

struct RecordSpec {
  uint64_t seq;
  uint64_t debit = 1;
  uint64_t credit = 2;
  uint64_t timestamp = 0;  // 0: 1000 + seq
  uint8_t status = 0;
  uint32_t currency = 840;
  uint8_t phase = 1;
  uint32_t ledger = 1;
};

TxnSegmentRecord make_record(const RecordSpec& s) {
  TxnSegmentRecord r{};
  put_u64le(r.bytes + TxnSegmentRecord::TRANSFER_ID, s.seq);
  put_u64le(r.bytes + TxnSegmentRecord::DEBIT_ACCOUNT_ID, s.debit);
  put_u64le(r.bytes + TxnSegmentRecord::CREDIT_ACCOUNT_ID, s.credit);
  put_u64le(r.bytes + TxnSegmentRecord::BATCH_SEQ, s.seq);
  put_u64le(r.bytes + TxnSegmentRecord::TIMESTAMP, s.timestamp != 0 ? s.timestamp : 1000 + s.seq);
  put_u64le(r.bytes + TxnSegmentRecord::AMOUNT, 5);
  put_u32le(r.bytes + TxnSegmentRecord::LEDGER, s.ledger);
  put_u32le(r.bytes + TxnSegmentRecord::CURRENCY, s.currency);
  r.bytes[TxnSegmentRecord::PHASE] = s.phase;
  r.bytes[TxnSegmentRecord::STATUS] = s.status;
  put_u32le(r.bytes + TxnSegmentRecord::CRC, txn_record_crc32(&r));
  return r;
}

TxnSegmentRecord record_seq(uint64_t seq) { return make_record(RecordSpec{seq}); }

struct BuilderSetup {
  uint32_t threads = 1;
  uint32_t ring_slots = 64;
  std::array<uint32_t, 3> max_refs = {0, 0, 0};  // account history, timestamp, facet time
  bool cold_tier = false;
  uint32_t roll_records = 0;  // 0: the store's default
};

// A hand-built engine with the three indexes, history segments in a scratch directory, optionally the cold
// tier, and an initialised (not started) builder.
struct BuilderEngine {
  test_support::TempDir dir{"ibuild"};
  std::unique_ptr<LedgerEngine> engine = std::make_unique<LedgerEngine>();
  SegmentDirectory segments{};
  bool segments_open = false;

  explicit BuilderEngine(const BuilderSetup& s = BuilderSetup{}) {
    test_support::engine_attach_all(engine.get());
    ledger_config_defaults(&engine->config);
    QueryState& q = *engine->query;
    if (ledger_account_history_index_init(&q.account_history, 1024, 4096) != 0 ||
        ledger_timestamp_index_init(&q.timestamp, 4096) != 0 ||
        ledger_facet_time_index_init(&q.facet_time, 4096) != 0) {
      ADD_FAILURE() << "index init";
    }
    ledger_account_history_index_set_max_refs(&q.account_history, s.max_refs[0]);
    ledger_timestamp_index_set_max_refs(&q.timestamp, s.max_refs[1]);
    ledger_facet_time_index_set_max_refs(&q.facet_time, s.max_refs[2]);
    std::string seg = dir.file("segments");
    if (segment_dir_init(&segments, seg.c_str(), 64, 2) != 0 || segment_dir_scan(&segments) != 0) {
      ADD_FAILURE() << "segment directory";
    }
    segments_open = true;
    if (s.roll_records != 0) segments.roll_records = s.roll_records;
    engine->segments = &segments;
    if (s.cold_tier) open_cold_tier();
    if (ledger_index_builder_init(b(), engine.get(), s.ring_slots, s.threads) != 0) ADD_FAILURE() << "builder init";
  }

  void open_cold_tier() {
    QueryState& q = *engine->query;
    std::string cold = dir.file("cold");
    if (ledger_cold_store_open(&q.cold[0], cold.c_str(), nullptr, "account_history", 48, 24, 0, 16) != 0 ||
        ledger_cold_store_open(&q.cold[1], cold.c_str(), nullptr, "timestamp", 32, 8, 0, 0) != 0 ||
        ledger_cold_store_open(&q.cold[2], cold.c_str(), nullptr, "facet_time", 40, 8, 24, 8) != 0) {
      ADD_FAILURE() << "cold store open";
    }
    for (uint32_t i = 0; i < QUERY_COLD_STORE_COUNT; i++)
      q.cold_stores[i] = &q.cold[i];
    ledger_account_history_index_enable_spill(&q.account_history);
    ledger_timestamp_index_enable_spill(&q.timestamp);
    ledger_facet_time_index_enable_spill(&q.facet_time);
    q.cold_tier_on.store(1);
  }

  ~BuilderEngine() {
    ledger_index_builder_free(b());
    QueryState& q = *engine->query;
    for (IndexColdStore* store : q.cold_stores) {
      if (store != nullptr) ledger_cold_store_close(store);
    }
    ledger_account_history_index_destroy(&q.account_history);
    ledger_timestamp_index_destroy(&q.timestamp);
    ledger_facet_time_index_destroy(&q.facet_time);
    if (segments_open) segment_dir_shutdown(&segments);
  }

  IndexBuilder* b() { return &engine->query->builder; }

  std::vector<Loc> write(const std::vector<TxnSegmentRecord>& records) {
    std::vector<Loc> locs;
    for (size_t i = 0; i < records.size(); i += 256) {
      uint32_t k = uint32_t(std::min<size_t>(256, records.size() - i));
      uint64_t ids[256];
      uint32_t slots[256];
      EXPECT_EQ(segment_write_txn_batch(&segments, records.data() + i, k, ids, slots), 0);
      for (uint32_t j = 0; j < k; j++)
        locs.push_back({ids[j], slots[j]});
    }
    return locs;
  }

  int publish(const TxnSegmentRecord& r, Loc at) {
    return ledger_index_builder_publish(b(), &r, at.segment_id, at.slot, ledger_index_builder_cover_generation(b()));
  }

  // Fills the ring with events at fake locations, seqs from first_seq on.
  void fill_ring(uint64_t first_seq) {
    for (uint32_t i = 0; i < b()->ring_slots; i++) {
      ASSERT_EQ(publish(record_seq(first_seq + i), {FAKE_SEGMENT, i + 1}), 1);
    }
  }

  // The timestamp index's references as (seq, segment, slot), sorted.
  std::vector<std::array<uint64_t, 3>> timestamp_refs() {
    TimestampRef* refs = nullptr;
    uint32_t n = 0;
    EXPECT_EQ(ledger_timestamp_index_copy_refs(&engine->query->timestamp, &refs, &n), 0);
    std::vector<std::array<uint64_t, 3>> out;
    for (uint32_t i = 0; i < n; i++)
      out.push_back({refs[i].batch_seq, refs[i].segment_id, refs[i].slot});
    free(refs);
    std::sort(out.begin(), out.end());
    return out;
  }
};

template <class F>
auto under_mutex(IndexBuilder* b, F f) {
  std::lock_guard<std::mutex> guard(b->mutex);
  return f();
}

// Bounded wait for a state another thread reaches (never a fixed sleep standing in for it).
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 20000; i++) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

std::mutex g_log_mutex;
std::vector<std::string> g_log_events;

void capture_log(int, const char*, const char* event, const char*) {
  std::lock_guard<std::mutex> guard(g_log_mutex);
  g_log_events.push_back(event != nullptr ? event : "");
}

struct LogCapture {
  LogCapture() {
    std::lock_guard<std::mutex> guard(g_log_mutex);
    g_log_events.clear();
    ledger_log_set_capture(capture_log);
  }
  ~LogCapture() { ledger_log_set_capture(nullptr); }
  size_t count(const char* event) {
    std::lock_guard<std::mutex> guard(g_log_mutex);
    return size_t(std::count(g_log_events.begin(), g_log_events.end(), event));
  }
};

TEST(IndexBuilder, WithoutThreadsNothingIsPublishedAndTheWaitsAnswerAtOnce) {
  BuilderEngine f(BuilderSetup{.threads = 0});
  IndexBuilder* b = f.b();
  EXPECT_EQ(ledger_index_builder_is_async(b), 0);
  TxnSegmentRecord r = record_seq(7);
  EXPECT_EQ(ledger_index_builder_publish(b, &r, 1, 1, 0), 0);
  EXPECT_EQ(b->published_total.load(), 0u);
  EXPECT_EQ(b->intake_dropped.load(), 0u);
  EXPECT_EQ(ledger_index_builder_wait_applied(b, 1000000, 0), 1);
  EXPECT_EQ(ledger_index_builder_wait_drained(b, 0), 1);
  EXPECT_EQ(ledger_index_builder_pause(b, 0, nullptr), 0);
  EXPECT_EQ(ledger_index_builder_start(b), 0);
  EXPECT_EQ(ledger_index_builder_live_threads(b), 0) << "no indexer without threads";
  EXPECT_EQ(ledger_index_builder_cold_queue_depth(b), 0u);
  EXPECT_EQ(ledger_index_builder_cold_flush_through(f.engine.get(), 0, 0), 1) << "the cold tier is off";
  // Inline filing takes the inline gate instead.
  int taken = ledger_index_builder_inline_enter(b);
  EXPECT_EQ(taken, 1);
  ledger_index_builder_inline_exit(b, taken);
}

TEST(IndexBuilder, TheRingHasAtLeast64Slots) {
  const uint32_t CASES[][2] = {{0, 64}, {10, 64}, {64, 64}, {100, 100}};
  for (const auto& c : CASES) {
    IndexBuilder b;
    ASSERT_EQ(ledger_index_builder_init(&b, nullptr, c[0], 1), 0);
    EXPECT_EQ(b.ring_slots, c[1]) << "asked " << c[0];
    EXPECT_EQ(ledger_index_builder_is_async(&b), 1);
    EXPECT_NE(b.cold_writer, nullptr);
    ledger_index_builder_free(&b);
  }
}

TEST(IndexBuilder, AFullRingCoalescesConsecutiveSlotsIntoOneGapEntry) {
  BuilderEngine f;
  IndexBuilder* b = f.b();
  f.fill_ring(100);
  EXPECT_EQ(b->overflowing, 0u);
  EXPECT_EQ(b->intake_high_water, 64u);
  // Slots 10..12 of segment 5 make one entry; its lowest seq follows the lowest record.
  TxnSegmentRecord mid = record_seq(9), low = record_seq(3), high = record_seq(400);
  EXPECT_EQ(ledger_index_builder_publish(b, &mid, 5, 10, 0), 1);
  EXPECT_EQ(ledger_index_builder_publish(b, &low, 5, 11, 0), 1);
  EXPECT_EQ(ledger_index_builder_publish(b, &high, 5, 12, 0), 1);
  ASSERT_EQ(b->gap_tail - b->gap_head, 1u);
  IndexGapEntry first = b->gaps[b->gap_head & (b->gap_capacity - 1)];
  EXPECT_EQ(first.segment_id, 5u);
  EXPECT_EQ(first.next_slot, 10u);
  EXPECT_EQ(first.last_slot, 12u);
  EXPECT_EQ(first.min_batch_seq, 3u);
  // Not consecutive, another segment, another cover generation: each starts a new entry.
  EXPECT_EQ(ledger_index_builder_publish(b, &high, 5, 14, 0), 1);
  EXPECT_EQ(ledger_index_builder_publish(b, &high, 6, 15, 0), 1);
  EXPECT_EQ(ledger_index_builder_publish(b, &high, 6, 16, 1), 1);
  EXPECT_EQ(b->gap_tail - b->gap_head, 4u);
  EXPECT_EQ(b->gaps[(b->gap_tail - 1) & (b->gap_capacity - 1)].cover_generation, 1u);
  EXPECT_EQ(b->gap_recorded.load(), 6u);
  EXPECT_EQ(b->intake_dropped.load(), 6u);
  EXPECT_EQ(b->intake_lost.load(), 0u);
  EXPECT_EQ(b->published_total.load(), 64u);
  EXPECT_EQ(b->drop_episodes, 1u) << "one overflow episode until a publish fits again";
  EXPECT_EQ(b->overflowing, 1u);
  EXPECT_NE(b->drop_first_unix_ms, 0u);
  EXPECT_GE(b->drop_last_unix_ms, b->drop_first_unix_ms);
}

TEST(IndexBuilder, AFullGapListLosesTheEventButStillExtendsItsNewestEntry) {
  BuilderEngine f;
  IndexBuilder* b = f.b();
  f.fill_ring(1);
  TxnSegmentRecord r = record_seq(500);
  for (uint32_t i = 0; i < 65536; i++)
    ASSERT_EQ(ledger_index_builder_publish(b, &r, 7, 2 * i + 1, 0), 1) << i;
  EXPECT_EQ(b->gap_capacity, 65536u);
  EXPECT_EQ(b->gaps[b->gap_head & (b->gap_capacity - 1)].next_slot, 1u) << "growth keeps the oldest entry first";
  EXPECT_EQ(ledger_index_builder_publish(b, &r, 8, 1, 0), 0);
  EXPECT_EQ(b->intake_lost.load(), 1u);
  EXPECT_EQ(b->intake_dropped.load(), 65537u);
  EXPECT_EQ(ledger_index_builder_publish(b, &r, 7, 2 * 65535 + 2, 0), 1) << "the slot after the newest entry's";
  EXPECT_EQ(b->gap_recorded.load(), 65537u);
}

// The same covered location reaches the indexer through the ring or, behind a full ring, the gap list.
TEST(IndexBuilder, ACoverSkipsEventsPublishedBeforeItAndFilesLaterOnes) {
  for (bool via_gap : {false, true}) {
    SCOPED_TRACE(via_gap ? "via the gap list" : "via the ring");
    BuilderEngine f;
    IndexBuilder* b = f.b();
    std::vector<TxnSegmentRecord> records;
    for (uint64_t seq = 1; seq <= 20; seq++)
      records.push_back(record_seq(seq));
    std::vector<Loc> at = f.write(records);
    if (via_gap) f.fill_ring(1000);
    ASSERT_EQ(f.publish(records[4], at[4]), 1);                        // inside the cover: the rebuild indexes it
    ASSERT_EQ(f.publish(records[15], at[15]), 1);                      // beyond the cover's slot: filed
    uint64_t segments[] = {at[9].segment_id + 100, at[9].segment_id};  // unsorted: set_cover sorts the pairs
    uint32_t slots[] = {1000, at[9].slot};
    ASSERT_EQ(ledger_index_builder_set_cover(b, segments, slots, 2), 0);
    EXPECT_EQ(b->cover_generation_in_force, 1u);
    ASSERT_EQ(f.publish(records[4], at[4]), 1);  // after the cover: filed
    ledger_index_builder_end_cover(b);
    ASSERT_EQ(ledger_index_builder_start(b), 0);
    ASSERT_EQ(ledger_index_builder_wait_drained(b, LONG_WAIT_MS), 1);
    EXPECT_EQ(b->covered_skipped.load(), via_gap ? 0u : 1u);
    EXPECT_EQ(b->gap_covered.load(), via_gap ? 1u : 0u);
    EXPECT_EQ(b->gap_applied.load(), via_gap ? 2u : 0u);
    std::vector<std::array<uint64_t, 3>> refs;
    for (auto& ref : f.timestamp_refs()) {
      if (ref[1] != FAKE_SEGMENT) refs.push_back(ref);
    }
    std::vector<std::array<uint64_t, 3>> expect = {{5, at[4].segment_id, at[4].slot},
                                                   {16, at[15].segment_id, at[15].slot}};
    EXPECT_EQ(refs, expect) << "the covered location is filed once, by the event published after the cover";
  }
}

TEST(IndexBuilder, APausedIndexerNeitherDrainsNorReplaysUntilResumed) {
  BuilderEngine f;
  IndexBuilder* b = f.b();
  std::vector<TxnSegmentRecord> records;
  for (uint64_t seq = 1; seq <= 70; seq++)
    records.push_back(record_seq(seq));
  std::vector<Loc> at = f.write(records);
  ASSERT_EQ(ledger_index_builder_start(b), 0);
  ASSERT_EQ(ledger_index_builder_pause(b, LONG_WAIT_MS, nullptr), 0) << "nothing earlier to wait for";
  for (size_t i = 0; i < records.size(); i++)
    ASSERT_EQ(f.publish(records[i], at[i]), 1);
  EXPECT_EQ(b->gap_recorded.load(), 6u);
  EXPECT_EQ(ledger_index_builder_wait_drained(b, 50), 0);
  EXPECT_EQ(under_mutex(b, [&] { return b->consumed; }), 0u);
  EXPECT_EQ(b->gap_processed.load(), 0u);
  EXPECT_EQ(b->durable_through.load(), 0u);
  ledger_index_builder_resume(b);
  ASSERT_EQ(ledger_index_builder_wait_drained(b, LONG_WAIT_MS), 1);
  EXPECT_EQ(b->gap_applied.load(), 6u);
  EXPECT_EQ(f.timestamp_refs().size(), 70u);
  EXPECT_EQ(b->applied_max_seq.load(), 64u) << "gap replays do not move the applied seq";
}

// The indexer is stuck filing an event (the test holds an index lock), so that event never becomes durable.
TEST(IndexBuilder, PauseGivesUpAndUnpausesWhenEarlierEventsAreNotDurableInTime) {
  for (bool by_abort : {false, true}) {
    SCOPED_TRACE(by_abort ? "abort flag" : "timeout");
    BuilderEngine f;
    IndexBuilder* b = f.b();
    ASSERT_EQ(ledger_index_builder_start(b), 0);
    {
      std::unique_lock<std::mutex> stuck(f.engine->query->timestamp.lock);
      ASSERT_EQ(f.publish(record_seq(1), {FAKE_SEGMENT, 1}), 1);
      ASSERT_TRUE(eventually([&] { return under_mutex(b, [&] { return b->consumed; }) == 1; }));
      std::atomic<uint8_t> abort_flag{uint8_t(by_abort ? 1 : 0)};
      EXPECT_EQ(ledger_index_builder_pause(b, by_abort ? LONG_WAIT_MS : 20, &abort_flag), -1);
      EXPECT_EQ(under_mutex(b, [&] { return b->paused; }), 0u);
    }
    ASSERT_EQ(ledger_index_builder_wait_drained(b, LONG_WAIT_MS), 1);
    EXPECT_EQ(ledger_index_builder_pause(b, LONG_WAIT_MS, nullptr), 0) << "everything earlier is durable now";
    ledger_index_builder_resume(b);
  }
}

TEST(IndexBuilder, WaitAppliedWaitsForAPendingGapEventAtOrBelowTheSeq) {
  BuilderEngine f;
  IndexBuilder* b = f.b();
  std::vector<TxnSegmentRecord> records = {record_seq(50), record_seq(51)};
  std::vector<Loc> at = f.write(records);
  f.fill_ring(101);  // seqs 101..164
  ASSERT_EQ(f.publish(records[0], at[0]), 1);
  ASSERT_EQ(f.publish(records[1], at[1]), 1);
  ASSERT_EQ(b->gap_recorded.load(), 2u);
  b->applied_max_seq.store(164);  // as though the indexer had filed the ring
  EXPECT_EQ(ledger_index_builder_wait_applied(b, 49, 0), 1);
  EXPECT_EQ(ledger_index_builder_wait_applied(b, 50, 0), 0);
  EXPECT_EQ(ledger_index_builder_wait_applied(b, 164, 20), 0) << "applied_max_seq is beyond, the gap is not";
  ASSERT_EQ(ledger_index_builder_start(b), 0);
  ASSERT_EQ(ledger_index_builder_wait_drained(b, LONG_WAIT_MS), 1);
  EXPECT_EQ(ledger_index_builder_wait_applied(b, 164, 0), 1);
  EXPECT_EQ(ledger_index_builder_wait_applied(b, 165, 0), 0);
}

TEST(IndexBuilder, GapSlotsThatDoNotReadAreSkippedAndOnlyMissingOnesCounted) {
  struct Case {
    const char* name;
    bool purge;  // else the slot lies beyond the segment's records
    uint64_t unreadable;
  };
  const Case CASES[] = {{"purged segment", true, 0}, {"missing slot", false, 1}};
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    BuilderEngine f;
    LogCapture logs;
    IndexBuilder* b = f.b();
    std::vector<Loc> at = f.write({record_seq(1), record_seq(2)});
    f.fill_ring(10);
    Loc gap = at[1];
    if (c.purge) {
      f.segments.purged_below = gap.segment_id + 1;
    } else {
      gap.slot += 5;
    }
    ASSERT_EQ(f.publish(record_seq(2), gap), 1);
    ASSERT_EQ(ledger_index_builder_start(b), 0);
    ASSERT_EQ(ledger_index_builder_wait_drained(b, LONG_WAIT_MS), 1);
    EXPECT_EQ(b->gap_processed.load(), 1u);
    EXPECT_EQ(b->gap_applied.load(), 0u);
    EXPECT_EQ(f.engine->query->unreadable_slots.load(), c.unreadable);
    EXPECT_EQ(logs.count("query_index_unreadable_slot"), c.unreadable);
    EXPECT_EQ(f.timestamp_refs().size(), 64u) << "only the ring's events are filed";
  }
}

TEST(IndexBuilder, StopFilesEverythingPublishedBeforeIt) {
  BuilderEngine f;
  IndexBuilder* b = f.b();
  std::vector<TxnSegmentRecord> records;
  for (uint64_t seq = 1; seq <= 300; seq++)
    records.push_back(record_seq(seq));
  std::vector<Loc> at = f.write(records);
  for (size_t i = 0; i < records.size(); i++)
    ASSERT_EQ(f.publish(records[i], at[i]), 1);
  ASSERT_GT(b->gap_recorded.load(), 0u);
  BuilderEngine other;  // its indexer runs beside this one and is not counted here
  ASSERT_EQ(ledger_index_builder_start(other.b()), 0);
  EXPECT_EQ(ledger_index_builder_live_threads(b), 0);
  ASSERT_EQ(ledger_index_builder_start(b), 0);
  EXPECT_EQ(ledger_index_builder_live_threads(b), 1);
  ledger_index_builder_stop(b);  // however far the indexer got, its shutdown files the ring and the gap list
  EXPECT_EQ(ledger_index_builder_live_threads(b), 0);
  EXPECT_EQ(ledger_index_builder_live_threads(other.b()), 1);
  ledger_index_builder_stop(other.b());
  EXPECT_EQ(ledger_index_builder_live_threads(other.b()), 0);
  EXPECT_EQ(b->durable_through.load(), b->published);
  EXPECT_EQ(b->gap_processed.load(), b->gap_recorded.load());
  EXPECT_EQ(f.timestamp_refs().size(), 300u);
  EXPECT_EQ(ledger_index_builder_wait_drained(b, 0), 1) << "the shutdown left nothing behind";
}

TEST(IndexBuilder, GatesAndTestSeams) {
  BuilderEngine async_engine;
  BuilderEngine inline_engine(BuilderSetup{.threads = 0});
  IndexBuilder* a = async_engine.b();
  IndexBuilder* in = inline_engine.b();
  auto from_other_thread = [](auto fn) {
    int result = 0;
    std::thread t([&] { result = fn(); });
    t.join();
    return result;
  };
  // Publish gate: checkpoints share it, a rebuild excludes them.
  int token = ledger_index_builder_publish_tryenter(a);
  EXPECT_EQ(token, 1);
  ledger_index_builder_publish_exit(a, token);
  int excluded = ledger_index_builder_rebuild_exclude(a);
  ASSERT_EQ(excluded, 1);
  EXPECT_EQ(from_other_thread([&] { return ledger_index_builder_publish_tryenter(a); }), -1);
  ledger_index_builder_rebuild_admit(a, excluded);
  EXPECT_EQ(from_other_thread([&] {
              int t = ledger_index_builder_publish_enter(a);
              ledger_index_builder_publish_exit(a, t);
              return t;
            }),
            1);
  // Inline gate: only with inline filing.
  EXPECT_EQ(ledger_index_builder_inline_enter(a), 0);
  EXPECT_EQ(ledger_index_builder_inline_block(a), 0);
  EXPECT_EQ(ledger_index_builder_inline_tryblock(a), 0);
  ASSERT_EQ(ledger_index_builder_inline_block(in), 1);
  EXPECT_EQ(from_other_thread([&] { return ledger_index_builder_inline_tryblock(in); }), -1);
  ledger_index_builder_inline_unblock(in);
  ASSERT_EQ(ledger_index_builder_inline_tryblock(in), 1);
  ledger_index_builder_inline_unblock(in);
  // A pending rebuild intent delays inline filing, within a bound.
  ledger_index_builder_inline_intent(in, 1);
  int taken = ledger_index_builder_inline_enter(in);
  EXPECT_EQ(taken, 1);
  ledger_index_builder_inline_exit(in, taken);
  ledger_index_builder_inline_intent(in, 0);
  EXPECT_EQ(in->inline_intents.load(), 0);
  // Without a usable gate nothing is taken; the seams answer as a held gate and a lagging indexer would.
  EXPECT_EQ(ledger_index_builder_publish_tryenter(nullptr), 0);
  ledger_index_builder_test_hold_gate(1);
  EXPECT_EQ(ledger_index_builder_publish_tryenter(a), -1);
  EXPECT_EQ(ledger_index_builder_publish_tryenter(nullptr), -1);
  ledger_index_builder_test_hold_gate(0);
  ledger_index_builder_test_never_drain(1);
  EXPECT_EQ(ledger_index_builder_wait_drained(in, 0), 0);
  ledger_index_builder_test_never_drain(0);
  EXPECT_EQ(ledger_index_builder_wait_drained(in, 0), 1);
}

TEST(IndexBuilder, ColdQueueBudgetForAHotIndexBudget) {
  const uint64_t MIB = 1048576;
  const uint64_t CASES[][2] = {{0, MIB}, {8 * MIB, MIB}, {80 * MIB, 10 * MIB}};
  for (const auto& c : CASES)
    EXPECT_EQ(ledger_index_cold_queue_bytes_for(c[0]), c[1]) << c[0];
}

// ---------------------------------------------------------------------------------------------------------------
// Randomized: every reference of every record is in its index or its cold tier, exactly once.

using Key = std::array<uint64_t, 6>;

struct Collected {
  std::vector<Key> ah, ts, ft;
};

Key ah_key(const AccountHistoryRef& r) {
  return {get_u64le(r.account_id), get_u64le(r.account_id + 8), r.timestamp, r.batch_seq, r.segment_id, r.slot};
}
Key ts_key(const TimestampRef& r) { return {r.timestamp, r.batch_seq, r.segment_id, r.slot, 0, 0}; }
Key ft_key(const FacetTimeRef& r) {
  return {r.facet_kind, r.facet_value, r.timestamp, r.batch_seq, r.segment_id, r.slot};
}

template <class Ref>
void scan_into(IndexColdStore* store, std::vector<Key>* out, Key (*key)(const Ref&)) {
  struct Ctx {
    std::vector<Key>* out;
    Key (*key)(const Ref&);
  } ctx{out, key};
  auto emit = [](void* context, const void* record) {
    auto* c = static_cast<Ctx*>(context);
    Ref r;
    memcpy(&r, record, sizeof r);
    c->out->push_back(c->key(r));
  };
  EXPECT_EQ(ledger_cold_store_scan(store, 0, 0, nullptr, emit, &ctx), 0);
}

template <class Ref, class Index>
void copy_into(Index* index, int (*copy)(Index*, Ref**, uint32_t*), std::vector<Key>* out, Key (*key)(const Ref&)) {
  Ref* refs = nullptr;
  uint32_t n = 0;
  ASSERT_EQ(copy(index, &refs, &n), 0);
  for (uint32_t i = 0; i < n; i++)
    out->push_back(key(refs[i]));
  free(refs);
}

void expect_same(std::vector<Key> actual, std::vector<Key> expect, const char* what) {
  std::sort(actual.begin(), actual.end());
  std::sort(expect.begin(), expect.end());
  ASSERT_EQ(actual.size(), expect.size()) << what;
  auto [a, e] = std::mismatch(actual.begin(), actual.end(), expect.begin());
  EXPECT_TRUE(a == actual.end()) << what << ": first difference at " << (a - actual.begin());
}

// Records with random accounts (some self-transfers), times and facets, written to several segments, and every
// reference they must leave in the indexes and cold tiers.
struct RandomHistory {
  std::vector<TxnSegmentRecord> records;
  std::vector<Loc> at;
  Collected expect;

  RandomHistory(BuilderEngine& f, uint32_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    for (uint64_t seq = 1; seq <= n; seq++) {
      RecordSpec spec{seq};
      spec.debit = 1 + rng() % 40;
      spec.credit = rng() % 5 == 0 ? spec.debit : 1 + rng() % 40;
      spec.timestamp = 1000000 + rng() % 100000;
      spec.status = uint8_t(rng() % 4);
      spec.currency = rng() % 3 == 0 ? 0 : 840 + uint32_t(rng() % 2);
      spec.phase = uint8_t(rng() % 5);
      spec.ledger = 1 + uint32_t(rng() % 3);
      records.push_back(make_record(spec));
    }
    at = f.write(records);
    for (uint32_t i = 0; i < n; i++) {
      const uint8_t* r = records[i].bytes;
      uint64_t debit = get_u64le(r + TxnSegmentRecord::DEBIT_ACCOUNT_ID);
      uint64_t credit = get_u64le(r + TxnSegmentRecord::CREDIT_ACCOUNT_ID);
      uint64_t ts = txn_record_timestamp(&records[i]), seq = i + 1, seg = at[i].segment_id, slot = at[i].slot;
      expect.ah.push_back({debit, 0, ts, seq, seg, slot});
      if (credit != debit) expect.ah.push_back({credit, 0, ts, seq, seg, slot});
      expect.ts.push_back({ts, seq, seg, slot, 0, 0});
      uint64_t facets[4] = {r[TxnSegmentRecord::STATUS], get_u32le(r + TxnSegmentRecord::CURRENCY),
                            r[TxnSegmentRecord::PHASE], get_u32le(r + TxnSegmentRecord::LEDGER)};
      for (uint16_t kind = 1; kind <= 4; kind++)
        expect.ft.push_back({kind, facets[kind - 1], ts, seq, seg, slot});
    }
  }

  void publish(BuilderEngine& f, uint32_t from, uint32_t to) {
    for (uint32_t i = from; i < to; i++)
      ASSERT_EQ(f.publish(records[i], at[i]), 1) << i;
  }

  // Drained and flushed, every reference is in its index or its cold tier, exactly once, and none was given up.
  void check(BuilderEngine& f) {
    IndexBuilder* b = f.b();
    QueryState& q = *f.engine->query;
    ASSERT_EQ(ledger_index_builder_wait_drained(b, LONG_WAIT_MS), 1);
    ASSERT_EQ(ledger_index_builder_cold_flush_through(f.engine.get(), LONG_WAIT_MS, 0), 1);
    EXPECT_EQ(b->intake_lost.load(), 0u);
    EXPECT_EQ(q.unreadable_slots.load(), 0u);
    EXPECT_EQ(ledger_account_history_index_spill_gap(&q.account_history), 0u);
    EXPECT_EQ(ledger_timestamp_index_spill_gap(&q.timestamp), 0u);
    EXPECT_EQ(ledger_facet_time_index_spill_gap(&q.facet_time), 0u);
    EXPECT_EQ(ledger_account_history_index_spill_pending(&q.account_history), 0u);
    EXPECT_EQ(ledger_timestamp_index_spill_pending(&q.timestamp), 0u);
    EXPECT_EQ(ledger_facet_time_index_spill_pending(&q.facet_time), 0u);
    for (IndexColdStore* store : q.cold_stores)
      EXPECT_GT(ledger_cold_store_record_count(store), 0u);
    Collected actual;
    copy_into(&q.account_history, ledger_account_history_index_copy_refs, &actual.ah, ah_key);
    copy_into(&q.timestamp, ledger_timestamp_index_copy_refs, &actual.ts, ts_key);
    copy_into(&q.facet_time, ledger_facet_time_index_copy_refs, &actual.ft, ft_key);
    scan_into(q.cold_stores[0], &actual.ah, ah_key);
    scan_into(q.cold_stores[1], &actual.ts, ts_key);
    scan_into(q.cold_stores[2], &actual.ft, ft_key);
    expect_same(actual.ah, expect.ah, "account history");
    expect_same(actual.ts, expect.ts, "timestamp");
    expect_same(actual.ft, expect.ft, "facet time");
  }
};

BuilderSetup small_indexes_with_cold_tier() {
  BuilderSetup s;
  s.max_refs = {256, 256, 512};
  s.cold_tier = true;
  s.roll_records = 700;  // several segments
  return s;
}

bool ring_consumed(IndexBuilder* b) {
  return under_mutex(b, [&] { return b->consumed == b->published; });
}

// The indexer sleeps with nothing to do; before it sleeps it has handed any staged spill to the cold writer.
bool indexer_idle(IndexBuilder* b) {
  return under_mutex(
      b, [&] { return b->indexer_waiting != 0 && b->consumed == b->published && b->gap_head == b->gap_tail; });
}

// Bursts overflow the ring (before the indexer starts, while it runs and while it is paused), so most records
// are replayed from the segments and spilled by the replay.
TEST(IndexBuilder, BurstsThroughTheGapListFileEveryReferenceExactlyOnce) {
  BuilderEngine f(small_indexes_with_cold_tier());
  IndexBuilder* b = f.b();
  RandomHistory h(f, 4000, 0x1DB);
  ASSERT_GT(h.at.back().segment_id, h.at.front().segment_id);
  h.publish(f, 0, 300);  // 64 in the ring, the rest in the gap list
  ASSERT_EQ(ledger_index_builder_start(b), 0);
  h.publish(f, 300, 2000);
  ASSERT_EQ(ledger_index_builder_pause(b, LONG_WAIT_MS, nullptr), 0);
  h.publish(f, 2000, 2300);  // at most 64 fit in the ring of a paused indexer
  ledger_index_builder_resume(b);
  h.publish(f, 2300, 4000);
  h.check(f);
  EXPECT_GE(b->gap_applied.load(), 2u * 236u);
}

// Paced publishing keeps every event in the ring, so the evictions reach the cold tier through the cold writer's
// staging and queue. With a one-byte budget a spill with references must wait until the writer has emptied the
// queue: the test stalls the writer (holding the cold stores' list locks) until a spill has had to wait.
TEST(IndexBuilder, PacedThroughTheRingTheColdWriterFilesEveryReferenceExactlyOnce) {
  for (bool tiny_budget : {false, true}) {
    SCOPED_TRACE(tiny_budget ? "one-byte cold budget" : "default cold budget");
    BuilderEngine f(small_indexes_with_cold_tier());
    IndexBuilder* b = f.b();
    QueryState& q = *f.engine->query;
    RandomHistory h(f, 4000, 0x2DB);
    ASSERT_EQ(ledger_index_builder_start(b), 0);
    uint32_t next = 0;
    auto publish_chunk = [&] {
      h.publish(f, next, std::min(next + 48, 4000u));
      next = std::min(next + 48, 4000u);
    };
    if (tiny_budget) {
      {
        std::lock_guard<std::mutex> guard(b->cold_writer->mutex);
        b->cold_writer->budget_bytes = 1;
      }
      std::unique_lock<std::mutex> stuck0(q.cold[0].list_lock), stuck1(q.cold[1].list_lock),
          stuck2(q.cold[2].list_lock);
      while (next < 4000 && b->cold_waits.load() == 0) {
        publish_chunk();
        ASSERT_TRUE(eventually([&] { return ring_consumed(b) || b->cold_waits.load() != 0; }));
      }
      ASSERT_GT(b->cold_waits.load(), 0u);
      stuck0.unlock();
      stuck1.unlock();
      stuck2.unlock();
      ASSERT_TRUE(eventually([&] { return ring_consumed(b); })) << "the stalled chunk drains before the next one";
    }
    while (next < 4000) {
      publish_chunk();
      ASSERT_TRUE(eventually([&] { return ring_consumed(b); }));
    }
    h.check(f);
    EXPECT_EQ(b->gap_recorded.load(), 0u);
    EXPECT_GT(b->spill_serial.load(), 0u);
    EXPECT_EQ(b->spill_serial_durable.load(), b->spill_serial_staged.load());
    EXPECT_EQ(ledger_index_builder_cold_queue_depth(b), 0u);
  }
}

// The test holds the cold stores' list locks, so the writer is stuck in its first batch: a later spill stays
// staged while the indexer works, goes to the queue when it idles, and once two batches are queued the next ones
// merge into the newest instead of queueing behind it.
TEST(IndexBuilder, SpillsBehindABusyWriterMergeIntoTheNewestQueuedBatch) {
  BuilderEngine f(small_indexes_with_cold_tier());
  IndexBuilder* b = f.b();
  QueryState& q = *f.engine->query;
  RandomHistory h(f, 2048, 0x3DB);
  ASSERT_EQ(ledger_index_builder_start(b), 0);
  auto depth = [&] { return ledger_index_builder_cold_queue_depth(b); };
  uint32_t next = 0;
  auto publish_chunk = [&] {
    h.publish(f, next, next + 32);
    next += 32;
    return eventually([&] { return indexer_idle(b); });
  };
  {
    std::unique_lock<std::mutex> stuck0(q.cold[0].list_lock), stuck1(q.cold[1].list_lock), stuck2(q.cold[2].list_lock);
    while (next < 1024 && depth() == 0)
      ASSERT_TRUE(publish_chunk());
    // The first batch with references went to the idle writer; a chunk the indexer drained in two parts may
    // have queued a second behind it.
    ASSERT_GE(depth(), 1u);
    ASSERT_LE(depth(), 2u);
    for (int round = 0; round < 4; round++) {
      ASSERT_TRUE(publish_chunk());
      EXPECT_EQ(depth(), 2u) << "round " << round;
    }
    EXPECT_LT(b->durable_through.load(), b->published) << "nothing behind the stuck batch is durable";
    EXPECT_GT(b->spill_serial_staged.load(), b->spill_serial_durable.load());
    h.publish(f, next, 2048);
  }
  h.check(f);
  EXPECT_EQ(b->cold_queue_high_water, 2u);
}

}  // namespace
