// Shared by the emitter tests: the registered test ledger, a plain and two-phase workload and a tiered one that
// between them produce every outcome, a reader of every history record, and the comparison of two histories by
// the fields an outcome's record carries.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "engine/transfer_test_support.h"
#include "query/ledger_txn_scan.h"
#include "twophase/ledger_reserve_expiry.h"
#include "twophase/tiered_test_support.h"

namespace emittest {

using namespace xfertest;

inline constexpr uint64_t TTL_NS = 600ULL * 1000000000ULL;
inline constexpr uint64_t LIMITED = 9;

// The test ledger, registered and active.
inline void register_ledger(TransferEngine& f) {
  LedgerRecord ledger{};
  ledger.ledger_id = LEDGER;
  ledger.currency = CURRENCY;
  ledger.active = 1;
  uint32_t id_out = 0;
  ASSERT_EQ(ledger_directory_create_exact(&f.e()->ledgers, &ledger, &id_out), OK);
}

inline void plain_setup(TransferEngine& f) {
  register_ledger(f);
  ASSERT_EQ(ledger_directory_set_expiry(&f.e()->ledgers, LEDGER, TTL_NS), OK);
  for (uint64_t id = 1; id <= 4; id++)
    f.account(id);
  f.account(LIMITED, 0);
}

inline TransferResult reserve(LedgerEngine* e, const std::string& txn, uint64_t amount) {
  TransferRequest r = req(txn, 1, 2, amount);
  TransferResult result{};
  EXPECT_EQ(engine_reserve(e, &r, &result), OK) << txn;
  return result;
}

inline void set_deadline(LedgerEngine* e, const uint8_t* id, uint64_t deadline) {
  PartitionIndex* index = &e->partition_index;
  uint32_t p = partition_id_from_digest(id, index->partition_count);
  partition_lock(&index->slabs[p]);
  partition_probe(index, id, p)->deadline = deadline;
  partition_unlock(&index->slabs[p]);
}

inline uint64_t deadline_of(LedgerEngine* e, const uint8_t* id) {
  PartitionIndex* index = &e->partition_index;
  uint32_t p = partition_id_from_digest(id, index->partition_count);
  partition_lock(&index->slabs[p]);
  uint64_t d = partition_probe(index, id, p)->deadline;
  partition_unlock(&index->slabs[p]);
  return d;
}

// Plain batch, a retry, a recorded refusal, then reservations committed, rolled back, expired and left open.
inline void plain_workload(LedgerEngine* e) {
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

inline void tiered_workload(LedgerEngine* e, tieredtest::TieredFixture& t) {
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
inline std::vector<TxnSegmentRecord> all_records(LedgerEngine* e) {
  std::vector<TxnSegmentRecord> out(4096);
  uint32_t count = 0;
  EXPECT_EQ(segment_scan_all(e->segments, 0, 0, UINT64_MAX, uint32_t(out.size()), out.data(), &count), SEGMENT_READ_OK);
  out.resize(count);
  return out;
}

// The fields an outcome's record carries, the clock's reading and the CRC over it aside.
inline std::string outcome_key(const TxnSegmentRecord& r) {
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

inline std::string describe(const TxnSegmentRecord& r) {
  char text[160];
  snprintf(text, sizeof text, "seq %llu phase %u status %u amount %lld index %u",
           (unsigned long long)get_u64le(r.bytes + TxnSegmentRecord::BATCH_SEQ), r.bytes[TxnSegmentRecord::PHASE],
           r.bytes[TxnSegmentRecord::STATUS], (long long)get_u64le(r.bytes + TxnSegmentRecord::AMOUNT),
           get_u32le(r.bytes + TxnSegmentRecord::ITEM_INDEX));
  return text;
}

// The emitter's records equal, one for one, those the write paths wrote for the same workload.
inline void expect_same_history(LedgerEngine* by_emitter, LedgerEngine* by_writers) {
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

}  // namespace emittest
