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
#include "apply/ledger_engine_replica_apply.h"
#include "apply/ledger_query_emit.h"
#include "engine/ledger_engine_metrics.h"
#include "engine/transfer_test_support.h"
#include "query/ledger_txn_lookup.h"
#include "twophase/ledger_reserve_expiry.h"
#include "twophase/tiered_test_support.h"

namespace {

using namespace xfertest;

constexpr uint64_t TTL_NS = 600ULL * 1000000000ULL;
constexpr uint64_t LIMITED = 9;

// The test ledger, registered and active.
void register_ledger(TransferEngine& f) {
  LedgerRecord ledger{};
  ledger.ledger_id = LEDGER;
  ledger.currency = CURRENCY;
  ledger.active = 1;
  uint32_t id_out = 0;
  ASSERT_EQ(ledger_directory_create_exact(&f.e()->ledgers, &ledger, &id_out), OK);
}

void plain_setup(TransferEngine& f) {
  register_ledger(f);
  ASSERT_EQ(ledger_directory_set_expiry(&f.e()->ledgers, LEDGER, TTL_NS), OK);
  for (uint64_t id = 1; id <= 4; id++)
    f.account(id);
  f.account(LIMITED, 0);
}

TransferResult reserve(LedgerEngine* e, const std::string& txn, uint64_t amount) {
  TransferRequest r = req(txn, 1, 2, amount);
  TransferResult result{};
  EXPECT_EQ(engine_reserve(e, &r, &result), OK) << txn;
  return result;
}

void set_deadline(LedgerEngine* e, const uint8_t* id, uint64_t deadline) {
  PartitionIndex* index = &e->partition_index;
  uint32_t p = partition_id_from_digest(id, index->partition_count);
  partition_lock(&index->slabs[p]);
  partition_probe(index, id, p)->deadline = deadline;
  partition_unlock(&index->slabs[p]);
}

uint64_t deadline_of(LedgerEngine* e, const uint8_t* id) {
  PartitionIndex* index = &e->partition_index;
  uint32_t p = partition_id_from_digest(id, index->partition_count);
  partition_lock(&index->slabs[p]);
  uint64_t d = partition_probe(index, id, p)->deadline;
  partition_unlock(&index->slabs[p]);
  return d;
}

// Plain batch, a retry, a recorded refusal, then reservations committed, rolled back, expired and left open.
void plain_workload(LedgerEngine* e) {
  std::vector<TransferRequest> batch;
  for (int i = 0; i < 6; i++)
    batch.push_back(req("p-" + std::to_string(i), 1 + i % 3, 2 + i % 3, 10 + i));
  std::vector<TransferResult> results(batch.size());
  std::vector<uint32_t> statuses(batch.size());
  ASSERT_EQ(engine_transfer_batch(e, batch.data(), uint32_t(batch.size()), results.data(), statuses.data()), OK);
  EXPECT_EQ(post(e, batch[0]).result.duplicate, 1);
  EXPECT_NE(post(e, req("overdraft", LIMITED, 1, 5)).status, OK);
  TransferResult committed = reserve(e, "r-commit", 40);
  TransferResult rolled = reserve(e, "r-roll", 30);
  TransferResult expiring = reserve(e, "r-expire", 20);
  TransferResult open = reserve(e, "r-open", 15);
  TransferResult answer{};
  ASSERT_EQ(engine_commit(e, &answer, committed.identity), OK);
  ASSERT_EQ(engine_rollback(e, &answer, rolled.identity), OK);
  uint64_t due = deadline_of(e, expiring.identity);
  set_deadline(e, open.identity, due + (uint64_t(60000) << 16));
  EXPECT_EQ(engine_reserve_expiry_pass(e, due + 1, 0), 0);
  ASSERT_EQ(post(e, req("after", 3, 4, 7)).status, OK);
}

void tiered_workload(LedgerEngine* e, tieredtest::TieredFixture& t) {
  std::vector<TieredTransferRequest> posted = {tieredtest::TieredFixture::request("t-post-0", 5),
                                               tieredtest::TieredFixture::request("t-post-1", 7)};
  std::vector<TieredTransferResult> results(posted.size());
  std::vector<uint32_t> statuses(posted.size());
  ASSERT_EQ(engine_tiered_transfer_batch(e, posted.data(), 2, results.data(), statuses.data()), OK);
  tieredtest::TieredHold commit = t.reserve("t-commit", 11);
  tieredtest::TieredHold roll = t.reserve("t-roll", 13);
  tieredtest::TieredHold expire = t.reserve("t-expire", 17);
  TieredTransferResult answer{};
  uint32_t status = 0;
  ASSERT_EQ(engine_tiered_commit_batch(e, &commit.id, 1, &answer, &status), OK);
  ASSERT_EQ(engine_tiered_rollback_batch(e, &roll.id, 1, &answer, &status), OK);
  ASSERT_EQ(engine_reserve_expiry_pass(e, expire.deadline + 1, 0), 0);
  ASSERT_EQ(t.entry_of(expire.id).phase, PHASE_EXPIRED);
}

// Every history record of the engine, in commit order.
std::vector<TxnSegmentRecord> all_records(LedgerEngine* e) {
  std::vector<TxnSegmentRecord> out(4096);
  uint32_t count = 0;
  EXPECT_EQ(segment_scan_all(e->segments, 0, 0, UINT64_MAX, uint32_t(out.size()), out.data(), &count), SEGMENT_READ_OK);
  out.resize(count);
  return out;
}

// The fields an outcome's record carries, the clock's reading and the CRC over it aside.
std::string outcome_key(const TxnSegmentRecord& r) {
  std::string k;
  auto add = [&](size_t off, size_t n) { k.append(reinterpret_cast<const char*>(r.bytes + off), n); };
  add(TxnSegmentRecord::TRANSFER_ID, 72);  // id, debit, credit, seq
  add(TxnSegmentRecord::AMOUNT, 12);       // amount, ledger
  add(TxnSegmentRecord::SOURCE_ID, 48);    // source, phase, flags, transaction id, status
  add(TxnSegmentRecord::DEBIT_CREDITS_POSTED, 48);
  add(TxnSegmentRecord::IDENTITY, 40);  // identity, presence, currency
  // Expiry records included: the leader and the emitter both run the index across the legs of a frame.
  add(TxnSegmentRecord::ITEM_INDEX, 4);
  add(TxnSegmentRecord::REASON_CODE, 4);
  return k;
}

std::string describe(const TxnSegmentRecord& r) {
  char text[160];
  snprintf(text, sizeof text, "seq %llu phase %u status %u amount %lld index %u",
           (unsigned long long)get_u64le(r.bytes + TxnSegmentRecord::BATCH_SEQ), r.bytes[TxnSegmentRecord::PHASE],
           r.bytes[TxnSegmentRecord::STATUS], (long long)get_u64le(r.bytes + TxnSegmentRecord::AMOUNT),
           get_u32le(r.bytes + TxnSegmentRecord::ITEM_INDEX));
  return text;
}

// The emitter's records equal, one for one, those the write paths wrote for the same workload.
void expect_same_history(LedgerEngine* by_emitter, LedgerEngine* by_writers) {
  std::vector<TxnSegmentRecord> a = all_records(by_emitter), b = all_records(by_writers);
  ASSERT_FALSE(b.empty());
  std::multiset<std::string> ka, kb;
  for (const TxnSegmentRecord& r : a)
    ka.insert(outcome_key(r));
  for (const TxnSegmentRecord& r : b)
    kb.insert(outcome_key(r));
  EXPECT_EQ(a.size(), b.size());
  for (const TxnSegmentRecord& r : b) {
    EXPECT_EQ(ka.count(outcome_key(r)), kb.count(outcome_key(r))) << "write path's " << describe(r);
  }
  for (const TxnSegmentRecord& r : a) {
    EXPECT_EQ(kb.count(outcome_key(r)), ka.count(outcome_key(r))) << "emitter's " << describe(r);
  }
}

TEST(QueryEmit, PlainAndTwoPhaseOutcomesGetTheWritePathsRecords) {
  TransferEngine emitted, written;
  plain_setup(emitted);
  plain_setup(written);
  ASSERT_EQ(engine_query_emit_init(emitted.e()), 0);
  EXPECT_EQ(emitted.e()->write.query_emitter_running.load(), 1);
  plain_workload(emitted.e());
  EXPECT_TRUE(all_records(emitted.e()).empty()) << "the write paths leave history to the emitter";
  engine_query_emit_drain(emitted.e());
  plain_workload(written.e());
  expect_same_history(emitted.e(), written.e());
  // Every writable outcome the log holds has exactly one record; the retry wrote nothing.
  for (const WalRecordSeen& s : wal_records(emitted.w())) {
    if (s.record.status == 0 && s.record.phase > PHASE_EXPIRED) continue;
    TxnSegmentRecord found[4];
    EXPECT_EQ(engine_collect_txn_records_by_id_phase_batch(emitted.e(), emitted.e()->segments, s.record.phase, found, 4,
                                                           s.record.transfer_id),
              1)
        << "seq " << s.seq << " phase " << unsigned(s.record.phase);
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
  EXPECT_EQ(f.e()->emit_cert.revoked.load(), 0) << "nothing was lost";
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
  EXPECT_EQ(f.e()->emit_cert.revoked.load(), 0);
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
  EXPECT_EQ(f.e()->write.query_emitter_running.load(), 0);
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
