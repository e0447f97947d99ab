// History records of the write paths: every outcome of a plain batch (posted transfers and recorded refusals) and
// of two-phase groups reads back from the history segments, and each identity's locator points at its newest record.
#include "query/ledger_txn_lookup.h"
#include "transfer_test_support.h"

using namespace xfertest;

namespace {

PartitionEntry entry_of(LedgerEngine* e, const uint8_t* id) {
  PartitionIndex* index = &e->partition_index;
  uint32_t p = partition_id_from_digest(id, index->partition_count);
  partition_lock(&index->slabs[p]);
  PartitionEntry* found = partition_probe(index, id, p);
  PartitionEntry copy = found != nullptr ? *found : PartitionEntry{};
  partition_unlock(&index->slabs[p]);
  return copy;
}

// The record the identity's locator names.
bool located_record(LedgerEngine* e, const uint8_t* id, TxnSegmentRecord* out) {
  PartitionEntry entry = entry_of(e, id);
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
  EXPECT_EQ(engine_find_txn_record_by_id_phase(f.e(), f.e()->segments, PHASE_PENDING, &rec, r1.identity), 0);
  EXPECT_EQ(f.e()->query.invalidations.load(), 0u) << "no append failed";
}
