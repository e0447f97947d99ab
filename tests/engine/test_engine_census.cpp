// The engine's census entries on an engine record: the services record they build hands the census the engine's
// own settings, history segments and run tier (read live), the checkpoint mirror's partition index as the anchor,
// and a null engine behaves like a census that is not there.
#include <sys/stat.h>

#include "dedup/ledger_dedup_runstore.h"
#include "engine/ledger_engine.h"
#include "engine/ledger_engine_dedup.h"
#include "wal/ledger_wal_record.h"
#include "engine_wal_test_support.h"
#include "wal/wal_test_support.h"

namespace {

using waltest::TempDir;

// Writes the low byte first whatever the host's byte order, so 0x0102 becomes 02 01 followed by
// six zero bytes.
void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = uint8_t(v >> (8 * i));
}

// The plain tag in the second eight bytes keeps ids of different tags distinct; the product in
// front varies the leading bytes. Tag 0 would give an all-zero id, so the tests use tags from 3
// up.
void id_of(uint64_t tag, uint8_t out[32]) {
  memset(out, 0, 32);
  put64(out, tag * 0x9E3779B97F4A7C15ULL);
  put64(out + 8, tag);
}

// Puts a posted key into the partition index of the given engine. The partition comes from the id
// itself, and the same number selects the slab to lock and the place to insert.
void resident(LedgerEngine* e, uint64_t tag, uint64_t seq) {
  uint8_t id[32];
  id_of(tag, id);
  PartitionIndex* index = &e->partition_index;
  uint32_t p = partition_id_from_digest(id, index->partition_count);
  partition_lock(&index->slabs[p]);
  EXPECT_EQ(partition_insert(index, id, p, 0, PHASE_POSTED, 0, 0, 0, seq, 0), 0);
  partition_unlock(&index->slabs[p]);
}

void history(LedgerEngine* e, uint64_t tag, uint64_t seq) {
  TxnSegmentRecord r{};
  id_of(tag, r.bytes + TxnSegmentRecord::TRANSFER_ID);
  put64(r.bytes + TxnSegmentRecord::BATCH_SEQ, seq);
  put64(r.bytes + TxnSegmentRecord::TIMESTAMP, 1000 + seq);
  r.bytes[TxnSegmentRecord::PHASE] = PHASE_POSTED;
  // The checksum is computed from the record, so it comes after the id, sequence, timestamp and
  // phase are in place. A field changed later would no longer match it.
  uint32_t crc = txn_record_crc32(&r);
  for (int i = 0; i < 4; i++) r.bytes[TxnSegmentRecord::CRC + i] = uint8_t(crc >> (8 * i));
  EXPECT_GT(segment_write_txn(e->segments, &r), 0);
}

TEST(EngineCensus, EntriesReadTheEngineAndTheMirror) {
  waltest::quiet_logs();
  TempDir dir;
  std::unique_ptr<LedgerEngine> engine = walengine::make_engine(dir.path);
  LedgerEngine* e = engine.get();
  e->config.idem_recount_interval_s = 0;
  ASSERT_EQ(partition_index_init(&e->partition_index, nullptr, 4, 256), 0);
  std::string seg = dir.path + "/seg";
  mkdir(seg.c_str(), 0755);
  e->segments = new SegmentDirectory();
  ASSERT_EQ(segment_dir_init(e->segments, seg.c_str(), 64, 2), 0);
  ASSERT_EQ(segment_dir_scan(e->segments), 0);
  std::string idem = dir.path + "/idem";
  mkdir(idem.c_str(), 0755);
  e->dedup_store = dedup_store_run_create(4);
  ASSERT_EQ(e->dedup_store->ops->open(e->dedup_store, idem.c_str()), 0);
  TempDir mirror_dir;
  std::unique_ptr<LedgerEngine> mirror = walengine::make_engine(mirror_dir.path);
  ASSERT_EQ(partition_index_init(&mirror->partition_index, nullptr, 4, 256), 0);
  idem_census_init(e);

  // The anchor holds only what the mirror's index holds; the engine's own index stays empty.
  resident(mirror.get(), 3, 3);
  history(e, 3, 3);
  PartitionEntry cold{};
  id_of(8, cold.id);
  cold.seq = 8;
  cold.phase = PHASE_POSTED;
  cold.state = PARTITION_SLOT_USED;
  ASSERT_EQ(dedup_store_persist_uncovered(e->dedup_store, &cold, 1), 0);
  history(e, 8, 8);
  // Each of the ten frames is opened and closed in sequence, but only the last carries a record.
  // That one record, for ledger 5, is the source of accepted_total 1 and of the ledger slot read
  // below.
  for (uint64_t s = 1; s <= 10; s++) {
    idem_tally_frame_begin(e, s);
    if (s == 10) {
      LedgerWalDecoded d{};
      id_of(10, d.transfer_id);
      d.phase = PHASE_POSTED;
      d.flags = TRANSFER_FLAG_SINGLE_PHASE;
      d.ledger_id = 5;
      idem_tally_record(e, &d);
    }
    idem_tally_frame_done(e, s);
  }
  // The order matters: the anchor is marked as wanted, the checkpoint at 10 is named as the
  // target, and the mirror is offered at that same sequence before the waiting recount runs.
  e->idem_census.anchor_wanted.store(1);
  idem_census_ckpt_target(e, 10);
  idem_census_ckpt_offer(e, mirror.get(), 10);
  ASSERT_EQ(idem_census_run_waiting(e), 0);
  IdemRecountResult r;
  idem_census_last(e, &r);
  // Key 3 sits in the mirror and in history, key 8 in the run tier and in history. A key found in
  // two places counts once, so there are 2 keys, not 4, and no mismatch.
  EXPECT_EQ(r.hot, 1u) << "the mirror's resident key";
  EXPECT_EQ(r.cold, 1u) << "the engine's run tier";
  EXPECT_EQ(r.history_rows, 2u) << "the engine's history segments";
  EXPECT_EQ(r.keys, 2u);
  EXPECT_EQ(r.mismatch, 0u);
  IdemCensusMetrics m;
  idem_census_get_metrics(e, &m);
  EXPECT_EQ(m.counts_ready, 1u);
  EXPECT_EQ(m.keys_distinct, 2u);
  EXPECT_EQ(m.accepted_total, 1u);
  uint32_t ledger = 0;
  uint64_t accepted = 0, rejected = 0;
  bool found = false;
  // The slot that ledger 5 landed in is not assumed. The scan stops at the first slot that answers
  // 1, which leaves that slot's values in the variables.
  for (uint32_t i = 0; i < IDEM_LEDGER_SLOTS && !found; i++) {
    found = idem_census_ledger_slot(e, i, &ledger, &accepted, &rejected) == 1;
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(ledger, 5u);
  EXPECT_EQ(accepted, 1u);
  // The floor of the engine's segments is read at each call: passing seq 3 retires that key.
  e->segments->floor.store(3);
  // Only key 8 is left above the floor, so the distinct count drops from 2 to 1 without another
  // recount.
  idem_census_get_metrics(e, &m);
  EXPECT_EQ(m.keys_distinct, 1u);
  // So is the engine's lane count.
  e->config.wal_lane_count = 2;
  // With two lanes the census withholds its numbers: the ready flag and the key count both read 0.
  idem_census_get_metrics(e, &m);
  EXPECT_EQ(m.counts_ready, 0u);
  EXPECT_EQ(m.keys_distinct, 0u);
  e->config.wal_lane_count = 1;

  // The census goes first because it reads the segments, the run tier and the index that are torn
  // down after it. The engine record outlives them, so its pointers are set to null.
  idem_census_destroy(e);
  segment_dir_shutdown(e->segments);
  delete e->segments;
  e->segments = nullptr;
  partition_index_destroy(&e->partition_index);
  partition_index_destroy(&mirror->partition_index);
  dedup_store_close(e->dedup_store);
  e->dedup_store = nullptr;
}

TEST(EngineCensus, NullEngineIsNoCensus) {
  IdemCensusMetrics m;
  // Filled with a non-zero pattern so that the zeros checked below must have been written by the
  // call.
  memset(&m, 0xAB, sizeof(m));
  idem_census_get_metrics(nullptr, &m);
  IdemCensusMetrics zero{};
  EXPECT_EQ(memcmp(&m, &zero, sizeof(m)), 0);
  IdemRecountResult r;
  memset(&r, 0xAB, sizeof(r));
  idem_census_last(nullptr, &r);
  EXPECT_EQ(r.valid, 0u);
  EXPECT_EQ(idem_census_start(nullptr), -1);
  EXPECT_EQ(idem_census_recount(nullptr), -1);
  EXPECT_EQ(idem_census_run_waiting(nullptr), -1);
  uint64_t accepted = 1, rejected = 1;
  idem_census_ledger_other(nullptr, &accepted, &rejected);
  EXPECT_EQ(accepted, 0u);
  EXPECT_EQ(rejected, 0u);
  // The out pointers are null as well, so the call has to answer 0 without writing through them.
  EXPECT_EQ(idem_census_ledger_slot(nullptr, 0, nullptr, nullptr, nullptr), 0);
  LedgerWalDecoded d{};
  // These calls return nothing to check; they pass by coming back from a null engine.
  idem_tally_frame_begin(nullptr, 1);
  idem_tally_record(nullptr, &d);
  idem_tally_frame_done(nullptr, 1);
  idem_census_ckpt_target(nullptr, 1);
  idem_census_ckpt_offer(nullptr, nullptr, 1);
  idem_census_stop(nullptr);
  idem_census_destroy(nullptr);
  EXPECT_EQ(engine_dedup_index_committed(nullptr, 0), -1);
  EXPECT_EQ(engine_dedup_index_committed_adaptive(nullptr), -1);
  uint8_t id[32] = {1};
  engine_dedup_index_note_terminal(nullptr, id, 1);
  engine_dedup_index_note_expired(nullptr, &d, 1);
}

}  // namespace
