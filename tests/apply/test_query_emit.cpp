// The query-record emitter: with it running, the write paths leave history to it, and every outcome of a workload
// (plain, recorded refusals, two-phase, tiered, expiries) gets the history records the write paths would have
// written, with the same balance-after values; a frame naming more accounts than the shadow holds is written whole
// (the shadow grows), and a shadow that cannot grow holds the frame instead of dropping its records.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "apply/ledger_emit_cert.h"
#include "apply/ledger_query_emit.h"
#include "apply/query_emit_test_support.h"
#include "engine/ledger_engine_replica_apply.h"
#include "engine/transfer_test_support.h"
#include "query/ledger_txn_scan.h"
#include "support/node_api.h"
#include "twophase/ledger_reserve_expiry.h"
#include "twophase/tiered_test_support.h"

namespace {

using namespace emittest;

TEST(QueryEmit, PlainAndTwoPhaseOutcomesGetTheWritePathsRecords) {
  TransferEngine emitted, written;
  plain_setup(emitted);
  plain_setup(written);
  ASSERT_EQ(engine_query_emit_init(emitted.e()), 0);
  EXPECT_EQ(engine_query_emit_active(emitted.e()), 1);
  plain_workload(emitted.e());
  EXPECT_TRUE(all_records(emitted.e()).empty()) << "the write paths leave history to the emitter";
  engine_query_emit_drain(emitted.e());
  plain_workload(written.e());
  expect_same_history(emitted.e(), written.e());
  // Every writable outcome the log holds has exactly one record; the retry wrote nothing.
  for (const WalRecordSeen& s : wal_records(emitted.w())) {
    if (s.record.status == 0 && s.record.phase > PHASE_EXPIRED) continue;
    TxnSegmentRecord found[4];
    uint32_t n = 0;
    EXPECT_EQ(engine_collect_txn_records_by_id_phase_batch(emitted.e(), s.seq, s.record.phase, found, 4, &n,
                                                           s.record.transfer_id, nullptr),
              0);
    EXPECT_EQ(n, 1u) << "seq " << s.seq << " phase " << unsigned(s.record.phase);
  }
  EngineMetrics m{};
  engine_get_metrics(emitted.e(), &m);
  EXPECT_EQ(m.query_emit_records, all_records(emitted.e()).size());
  EXPECT_GT(m.query_emit_frames, 0u);
  EXPECT_EQ(m.query_emit_cursor_seq, emitted.e()->published_batch_seq.load());
  // A second drain writes nothing twice.
  engine_query_emit_drain(emitted.e());
  engine_get_metrics(emitted.e(), &m);
  EXPECT_EQ(m.query_emit_records, all_records(emitted.e()).size());
}

TEST(QueryEmit, TieredOutcomesGetTheWritePathsRecords) {
  tieredtest::TieredFixture emitted, written;
  ASSERT_EQ(engine_query_emit_init(emitted.e()), 0);
  tiered_workload(emitted.e(), emitted);
  engine_query_emit_drain(emitted.e());
  tiered_workload(written.e(), written);
  expect_same_history(emitted.e(), written.e());
  // Each record of a frame has its own (seq, item index) key, the two legs of an expiry included.
  std::set<std::pair<uint64_t, uint32_t>> keys;
  std::vector<TxnSegmentRecord> records = all_records(emitted.e());
  for (const TxnSegmentRecord& r : records) {
    keys.insert({get_u64le(r.bytes + TxnSegmentRecord::BATCH_SEQ), get_u32le(r.bytes + TxnSegmentRecord::ITEM_INDEX)});
  }
  EXPECT_EQ(keys.size(), records.size());
}

// A frame naming more accounts than the shadow's first size: the shadow grows and every record is written.
TEST(QueryEmit, AFrameOf1025AccountsGetsAllItsRecords) {
  EngineOptions o;
  o.max_accounts = 4096;
  TransferEngine f(o);
  register_ledger(f);
  constexpr uint32_t PAIRS = 513;  // 1,026 accounts
  for (uint64_t id = 1; id <= 2 * PAIRS; id++)
    f.account(id);
  query_emit_test_shadow_slots(1024);
  ASSERT_EQ(engine_query_emit_init(f.e()), 0);
  query_emit_test_shadow_slots(0);
  ASSERT_EQ(engine_query_emit_shadow_slots(f.e()), 1024u);
  std::vector<TransferRequest> batch;
  for (uint32_t i = 0; i < PAIRS; i++)
    batch.push_back(req("wide-" + std::to_string(i), 2 * i + 1, 2 * i + 2, 1 + i));
  std::vector<TransferResult> results(batch.size());
  std::vector<uint32_t> statuses(batch.size());
  ASSERT_EQ(engine_transfer_batch(f.e(), batch.data(), PAIRS, results.data(), statuses.data()), OK);
  engine_query_emit_drain(f.e());
  EXPECT_GT(engine_query_emit_shadow_slots(f.e()), 1024u);
  std::vector<TxnSegmentRecord> records = all_records(f.e());
  ASSERT_EQ(records.size(), size_t(PAIRS));
  for (const TxnSegmentRecord& r : records) {
    // Each account moved once, so its balance after is the amount.
    int64_t amount = int64_t(get_u64le(r.bytes + TxnSegmentRecord::AMOUNT));
    EXPECT_EQ(int64_t(get_u64le(r.bytes + TxnSegmentRecord::DEBIT_DEBITS_POSTED)), amount);
    EXPECT_EQ(int64_t(get_u64le(r.bytes + TxnSegmentRecord::CREDIT_CREDITS_POSTED)), amount);
  }
  EXPECT_EQ(f.e()->emit_cert->revoked.load(), 0) << "nothing was lost";
}

// A shadow that cannot grow holds the frame (nothing written, the cursor stays, writes see the stall); once it
// can, the same frame is written whole.
TEST(QueryEmit, AShadowThatCannotGrowHoldsTheFrameAndLosesNothing) {
  EngineOptions o;
  o.max_accounts = 4096;
  TransferEngine f(o);
  register_ledger(f);
  constexpr uint32_t PAIRS = 513;
  for (uint64_t id = 1; id <= 2 * PAIRS; id++)
    f.account(id);
  query_emit_test_shadow_slots(1024);
  ASSERT_EQ(engine_query_emit_init(f.e()), 0);
  query_emit_test_shadow_slots(0);
  uint64_t before = f.e()->published_batch_seq.load();
  std::vector<TransferRequest> batch;
  for (uint32_t i = 0; i < PAIRS; i++)
    batch.push_back(req("held-" + std::to_string(i), 2 * i + 1, 2 * i + 2, 1 + i));
  std::vector<TransferResult> results(batch.size());
  std::vector<uint32_t> statuses(batch.size());
  ASSERT_EQ(engine_transfer_batch(f.e(), batch.data(), PAIRS, results.data(), statuses.data()), OK);
  uint64_t frame = f.e()->published_batch_seq.load();
  ASSERT_GT(frame, before);
  query_emit_test_fail_shadow_growths(1000);
  engine_query_emit_drain(f.e());
  EXPECT_EQ(engine_query_emit_stalled_seq(f.e()), frame);
  EXPECT_EQ(engine_query_emit_cursor(f.e()), frame - 1);
  EXPECT_TRUE(all_records(f.e()).empty());
  EXPECT_EQ(f.e()->emit_cert->revoked.load(), 0);
  query_emit_test_fail_shadow_growths(0);
  engine_query_emit_drain(f.e());
  EXPECT_EQ(engine_query_emit_stalled_seq(f.e()), 0u);
  EXPECT_EQ(engine_query_emit_cursor(f.e()), frame);
  EXPECT_EQ(all_records(f.e()).size(), size_t(PAIRS));
}

// Shutdown writes what is committed; the write paths build history again afterwards.
TEST(QueryEmit, ShutdownDrainsAndHandsHistoryBackToTheWritePaths) {
  TransferEngine f;
  plain_setup(f);
  ASSERT_EQ(engine_query_emit_init(f.e()), 0);
  ASSERT_EQ(post(f.e(), req("one", 1, 2, 3)).status, OK);
  engine_query_emit_shutdown(f.e());
  EXPECT_EQ(engine_query_emit_active(f.e()), 0);
  EXPECT_EQ(all_records(f.e()).size(), 1u);
  ASSERT_EQ(post(f.e(), req("two", 1, 2, 4)).status, OK);
  EXPECT_EQ(all_records(f.e()).size(), 2u);
  engine_query_emit_drain(f.e());  // inactive: nothing
  EXPECT_EQ(all_records(f.e()).size(), 2u);
}

// With an interval the emitter's own thread writes history without any reader draining it.
TEST(QueryEmit, TheEmitterThreadWritesWithoutADrain) {
  TransferEngine f;
  plain_setup(f);
  f.e()->config.query_emit_interval_us = 100;
  ASSERT_EQ(engine_query_emit_init(f.e()), 0);
  ASSERT_EQ(post(f.e(), req("threaded", 1, 2, 3)).status, OK);
  uint64_t seq = f.e()->published_batch_seq.load();
  EngineMetrics m{};
  for (int i = 0; i < 20000 && m.query_emit_cursor_seq < seq; i++) {
    usleep(500);
    engine_get_metrics(f.e(), &m);
  }
  EXPECT_EQ(m.query_emit_cursor_seq, seq);
  EXPECT_EQ(all_records(f.e()).size(), 1u);
  engine_query_emit_shutdown(f.e());
}

}  // namespace
