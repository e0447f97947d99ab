// History records of the write paths: every outcome of a plain batch (posted transfers and recorded refusals) and
// of two-phase groups reads back from the history segments, and each identity's locator points at its newest record.
#include <array>

#include "engine/transfer_test_support.h"
#include "query/ledger_txn_scan.h"

using namespace xfertest;

namespace {

// The record the identity's locator names.
bool located_record(LedgerEngine* e, const uint8_t* id, TxnSegmentRecord* out) {
  PartitionEntry entry = partition_entry_of(e, id);
  if (entry.location == 0) return false;
  return segment_read_record(e->segments, entry.location >> 24, uint32_t(entry.location & 0xFFFFFF), out) ==
             SEGMENT_READ_OK &&
         memcmp(out->bytes + TxnSegmentRecord::TRANSFER_ID, id, 32) == 0;
}

}  // namespace

TEST(TransferHistory, EveryOutcomeReadsBackFromTheSegments) {
  TransferEngine f;
  f.account(1);
  f.account(2);
  f.account(3, INT64_MIN / 2, INT64_MAX / 2, ACCOUNT_FLAG_INACTIVE);
  std::vector<TransferRequest> batch;
  for (int i = 0; i < 300; i++)
    batch.push_back(req("h" + std::to_string(i), 1, 2, 1 + i));
  batch.push_back(req("refused", 3, 2, 5));  // a recorded refusal: inactive debit account
  std::vector<TransferResult> res(batch.size());
  std::vector<uint32_t> st(batch.size());
  engine_transfer_batch(f.e(), batch.data(), uint32_t(batch.size()), res.data(), st.data());
  for (size_t i = 0; i < batch.size(); i++) {
    SCOPED_TRACE(i);
    bool posted = i < 300;
    ASSERT_EQ(st[i], posted ? uint32_t(OK) : uint32_t(ERR_DEBIT_ACCOUNT_INACTIVE));
    TxnSegmentRecord r;
    ASSERT_TRUE(located_record(f.e(), res[i].identity, &r));
    EXPECT_EQ(r.bytes[TxnSegmentRecord::PHASE], posted ? PHASE_POSTED : PHASE_VOIDED);
    EXPECT_EQ(get_u64le(r.bytes + TxnSegmentRecord::BATCH_SEQ), uint64_t(res[i].seq));
    EXPECT_EQ(int64_t(get_u64le(r.bytes + TxnSegmentRecord::AMOUNT)), int64_t(batch[i].amount));
    if (!posted) {
      EXPECT_EQ(r.bytes[TxnSegmentRecord::STATUS], uint8_t(ERR_DEBIT_ACCOUNT_INACTIVE));
    }
  }
  // Two-phase steps: the locator follows the identity to its newest record; the older ones stay readable.
  TransferRequest hold = req("held", 1, 2, 7);
  TransferResult r1{};
  ASSERT_EQ(engine_reserve(f.e(), &hold, &r1), OK);
  TxnSegmentRecord rec;
  ASSERT_TRUE(located_record(f.e(), r1.identity, &rec));
  EXPECT_EQ(rec.bytes[TxnSegmentRecord::PHASE], PHASE_PENDING);
  TransferResult r2{};
  ASSERT_EQ(engine_commit(f.e(), &r2, r1.identity), OK);
  ASSERT_TRUE(located_record(f.e(), r1.identity, &rec));
  EXPECT_EQ(rec.bytes[TxnSegmentRecord::PHASE], PHASE_POSTED);
  EXPECT_EQ(engine_find_txn_record_by_id_phase(f.e(), UINT64_MAX, PHASE_PENDING, &rec, nullptr, r1.identity), 0);
  EXPECT_EQ(f.e()->query_flags.invalidations.load(), 0u) << "no append failed";
}

// After a mixed workload the partition index is lost: the identity rebuild re-creates every final identity from the
// history records the write paths appended, with its phase, seq, position and recorded status.
TEST(TransferHistory, IdentityRebuildRecreatesEveryFinalIdentityFromTheRecords) {
  TransferEngine f;
  f.account(1);
  f.account(2);
  f.account(3, INT64_MIN / 2, INT64_MAX / 2, ACCOUNT_FLAG_INACTIVE);
  std::vector<std::array<uint8_t, 32>> finals;
  auto keep = [&](const TransferResult& r) {
    std::array<uint8_t, 32> id;
    memcpy(id.data(), r.identity, 32);
    finals.push_back(id);
  };
  for (int i = 0; i < 40; i++) {
    Posted p = post(f.e(), req("p" + std::to_string(i), 1 + i % 2, 2 - i % 2, 1 + i));
    ASSERT_EQ(p.status, OK);
    keep(p.result);
  }
  Posted refused = post(f.e(), req("refused", 3, 1, 5));
  ASSERT_EQ(refused.status, uint32_t(ERR_DEBIT_ACCOUNT_INACTIVE));
  keep(refused.result);
  for (int i = 0; i < 10; i++) {
    TransferRequest r = req("r" + std::to_string(i), 1, 2, 3);
    TransferResult held{}, done{};
    ASSERT_EQ(engine_reserve(f.e(), &r, &held), OK);
    LedgerStatus st =
        i % 2 == 0 ? engine_commit(f.e(), &done, held.identity) : engine_rollback(f.e(), &done, held.identity);
    ASSERT_EQ(st, OK);
    keep(held);
  }
  std::vector<PartitionEntry> before;
  for (const auto& id : finals)
    before.push_back(partition_entry_of(f.e(), id.data()));
  PartitionIndex* index = &f.e()->partition_index;
  for (uint32_t p = 0; p < index->partition_count; p++) {
    partition_lock(&index->slabs[p]);
    partition_slab_clear(&index->slabs[p]);
    partition_unlock(&index->slabs[p]);
  }
  ASSERT_EQ(engine_partition_live_total(f.e()), 0u);
  uint64_t missing = 99;
  ASSERT_EQ(engine_dedup_rebuild_from_segments_ex(f.e(), f.e()->published_batch_seq.load(), &missing), 0);
  EXPECT_EQ(missing, 0u);
  for (size_t i = 0; i < finals.size(); i++) {
    SCOPED_TRACE(i);
    PartitionEntry now = partition_entry_of(f.e(), finals[i].data());
    ASSERT_EQ(now.state, PARTITION_SLOT_USED);
    EXPECT_EQ(now.phase, before[i].phase);
    EXPECT_EQ(now.seq, before[i].seq);
    EXPECT_EQ(now.result, before[i].result);
    EXPECT_EQ(now.kind, before[i].kind);
  }
  // Every retry is answered by its first outcome again.
  Posted again = post(f.e(), req("p7", 2, 1, 8));
  EXPECT_EQ(again.status, uint32_t(OK_DUPLICATE));
}
