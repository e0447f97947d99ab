// History record lookups over real segments: newest-by-identity finders (bound, phase, evidence, install-hidden
// records), collect by identity and batch, export pages (batch boundaries, first batch alone, parts, a mis-sorted
// segment) and a randomized paging run checked against a brute-force read of every slot.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/ledger_engine.h"
#include "query/ledger_txn_presence.h"
#include "query/ledger_txn_scan.h"
#include "store/segment_test_support.h"
#include "support/apply_test_support.h"
#include "support/higher_floor_steps.h"

namespace {

using applytest::BareEngine;

// A record of identity `tag` at seq with a phase, an item index and flags; valid CRC.
TxnSegmentRecord rec(uint64_t seq, uint64_t tag, uint8_t phase = 1, uint32_t index = 0, uint8_t flags = 0) {
  TxnSegmentRecord r = make_record(seq, index, tag);
  memset(r.bytes + TxnSegmentRecord::TRANSFER_ID, 0, 32);
  put64(r.bytes + TxnSegmentRecord::TRANSFER_ID, 0xA000 + tag);
  r.bytes[TxnSegmentRecord::PHASE] = phase;
  r.bytes[TxnSegmentRecord::FLAGS] = flags;
  put32(r.bytes + TxnSegmentRecord::CRC, txn_record_crc32(&r));
  return r;
}

struct Id {
  uint8_t bytes[32] = {};
  explicit Id(uint64_t tag) { put64(bytes, 0xA000 + tag); }
};

// An engine (not opened) over a real segment directory and partition index.
struct ScanRig {
  BareEngine bare;
  OpenDir segs;
  std::vector<uint64_t> seg_of;
  std::vector<uint32_t> slot_of;
  explicit ScanRig(uint32_t roll = 0, bool scan = true) {
    ledger_log_configure(LOG_LEVEL_ERROR, LOG_FORMAT_PLAIN);  // segment rolls log at INFO
    mkdir(dir().c_str(), 0755);
    EXPECT_EQ(segs.init(dir(), 256, 2, roll), 0);
    if (scan) attach();
  }
  void attach() {
    EXPECT_EQ(segs.scan(), 0);
    e()->segments = &segs.dir;
  }
  ~ScanRig() {
    engine_install_hidden_free(e());
    if (e()->partition_index.slabs != nullptr) partition_index_destroy(&e()->partition_index);
    e()->segments = nullptr;
  }
  std::string dir() const { return bare.file("segments"); }
  LedgerEngine* e() { return bare.e(); }
  // One append (one batch lands in one segment).
  void write(const std::vector<TxnSegmentRecord>& recs) {
    std::vector<uint64_t> ids(recs.size());
    std::vector<uint32_t> slots(recs.size());
    ASSERT_EQ(segment_write_txn_batch(&segs.dir, recs.data(), uint32_t(recs.size()), ids.data(), slots.data()), 0);
    seg_of.insert(seg_of.end(), ids.begin(), ids.end());
    slot_of.insert(slot_of.end(), slots.begin(), slots.end());
  }
  void index(const Id& id, uint64_t seq, uint8_t phase) {
    if (e()->partition_index.slabs == nullptr) {
      ASSERT_EQ(partition_index_init(&e()->partition_index, nullptr, 4, 256), 0);
    }
    uint32_t p = partition_id_from_digest(id.bytes, e()->partition_index.partition_count);
    partition_lock(&e()->partition_index.slabs[p]);
    EXPECT_EQ(partition_insert(&e()->partition_index, id.bytes, p, 0, phase, 0, 0, 0, seq, 0), 0);
    partition_unlock(&e()->partition_index.slabs[p]);
  }
  void hide(const TxnSegmentRecord& r, size_t written_at) {
    InstallHiddenItem it{};
    it.segment_id = seg_of[written_at];
    it.slot = slot_of[written_at];
    it.record_crc = get32(r.bytes + TxnSegmentRecord::CRC);
    it.record_seq = txn_record_batch_seq(&r);
    memcpy(&it.key_prefix, r.bytes, 8);
    ASSERT_EQ(test_support::install_hidden_add(e(), &it, 1), 0);
  }
};

struct Page {
  int rc = 0;
  uint32_t count = 0;
  uint64_t last = 0;
  std::vector<uint64_t> seqs;
};

Page page(LedgerEngine* e, uint64_t first, uint32_t capacity, uint32_t parts = 0, uint32_t part = 0) {
  std::vector<TxnSegmentRecord> out(std::max<uint32_t>(capacity, 1));
  Page p;
  p.rc = engine_collect_txn_records_from_batch_part(e, first, parts, part, out.data(), capacity, &p.count, &p.last);
  for (uint32_t i = 0; p.rc == 0 && i < p.count; i++)
    p.seqs.push_back(txn_record_batch_seq(&out[i]));
  return p;
}

TEST(TxnScan, EmptyHistoryFindsNothing) {
  for (bool with_dir : {false, true}) {
    SCOPED_TRACE(with_dir);
    ScanRig rig(0, with_dir);
    Id x(1);
    TxnSegmentRecord out;
    uint8_t kind = 9;
    int code = 0;
    uint32_t n = 7;
    EXPECT_EQ(engine_find_txn_record_by_id(rig.e(), UINT64_MAX, &out, x.bytes), -1);
    EXPECT_EQ(engine_find_txn_record_by_id_walk(rig.e(), UINT64_MAX, &out, x.bytes), -1);
    EXPECT_EQ(engine_find_txn_record_by_id_visible(rig.e(), UINT64_MAX, &out, &kind, &code, x.bytes), -1);
    EXPECT_EQ(engine_find_txn_record_by_id_phase(rig.e(), UINT64_MAX, 1, &out, nullptr, x.bytes), -1);
    EXPECT_EQ(engine_collect_txn_records_by_id_phase_batch(rig.e(), 1, 1, &out, 1, &n, x.bytes, nullptr), -1);
    EXPECT_EQ(n, 0u);
    Page p = page(rig.e(), 1, 4);
    EXPECT_EQ(p.rc, 0);
    EXPECT_EQ(p.count, 0u);
    EXPECT_EQ(p.last, 0u);
    EXPECT_EQ(engine_has_txn_record_phase_at_seq(rig.e(), 1, 1, x.bytes), 0);
    EXPECT_EQ(test_support::segment_record_max_seq(rig.e()), 0u);
    EXPECT_EQ(engine_is_tiered_pending_txn(rig.e(), nullptr, x.bytes), 0);
  }
  EXPECT_EQ(engine_find_txn_record_by_id(nullptr, 1, nullptr, nullptr), -1);
  EXPECT_EQ(engine_collect_txn_records_from_batch(nullptr, 1, nullptr, 1, nullptr, nullptr), -1);
}

TEST(TxnScan, FindersTakeTheNewestWithinTheBound) {
  ScanRig rig;
  Id x(1);
  rig.write({rec(3, 1, PHASE_PENDING), rec(3, 2)});
  rig.write({rec(5, 1, PHASE_POSTED, 0), rec(5, 1, PHASE_PENDING, 1)});
  rig.write({rec(8, 1, PHASE_VOIDED)});
  struct Case {
    uint64_t bound;
    int phase;  // -1 any
    int rc;
    uint64_t seq;
    uint8_t got_phase;
  } cases[] = {
      {UINT64_MAX, -1, 0, 8, PHASE_VOIDED},
      {7, -1, 0, 5, PHASE_PENDING},
      {5, PHASE_POSTED, 0, 5, PHASE_POSTED},
      {4, -1, 0, 3, PHASE_PENDING},
      {2, -1, -1, 0, 0},
      {UINT64_MAX, PHASE_PENDING, 0, 5, PHASE_PENDING},
      {4, PHASE_POSTED, -1, 0, 0},
      {UINT64_MAX, PHASE_EXPIRED, -1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "bound " << c.bound << " phase " << c.phase);
    TxnSegmentRecord a{}, b{};
    int rc = c.phase < 0 ? engine_find_txn_record_by_id(rig.e(), c.bound, &a, x.bytes)
                         : engine_find_txn_record_by_id_phase(rig.e(), c.bound, uint8_t(c.phase), &a, nullptr, x.bytes);
    ASSERT_EQ(rc, c.rc);
    if (c.phase < 0) {
      EXPECT_EQ(engine_find_txn_record_by_id_walk(rig.e(), c.bound, &b, x.bytes), c.rc);
    }
    if (rc != 0) continue;
    EXPECT_EQ(txn_record_batch_seq(&a), c.seq);
    EXPECT_EQ(a.bytes[TxnSegmentRecord::PHASE], c.got_phase);
    if (c.phase < 0) {
      EXPECT_TRUE(same_record(a, b)) << "the walk form agrees";
    }
  }
  // Ties on seq go to the later slot; the _loc form names it.
  TxnSegmentRecord out;
  uint64_t segment = 0;
  uint32_t slot = 0;
  ASSERT_EQ(engine_find_txn_record_by_id_phase_loc(rig.e(), 6, PHASE_PENDING, &out, nullptr, &segment, &slot, x.bytes),
            0);
  EXPECT_EQ(segment, rig.seg_of[3]);
  EXPECT_EQ(slot, rig.slot_of[3]);
  ASSERT_EQ(engine_find_txn_record_by_id(rig.e(), 6, &out, x.bytes), 0);
  EXPECT_EQ(txn_record_item_index(&out), 1u) << "of the two records at seq 5, the later slot wins";
}

TEST(TxnScan, EvidenceFilteringFollowsTheEntryTheIndexOrNothing) {
  ScanRig rig;
  Id x(1);
  rig.write({rec(3, 1, PHASE_PENDING)});
  rig.write({rec(7, 1, PHASE_PENDING)});
  PartitionEntry at3{};
  memcpy(at3.id, x.bytes, 32);
  at3.state = PARTITION_SLOT_USED;
  at3.seq = 3;
  at3.phase = PHASE_PENDING;
  PartitionEntry unused = at3;
  unused.state = 0;
  PartitionEntry wrong_phase = at3;
  wrong_phase.phase = PHASE_POSTED;
  TxnSegmentRecord out;
  struct Case {
    const char* what;
    TxnRecordEvidence ev;
    int rc;
    uint64_t seq;
  } cases[] = {
      {"the given entry names seq 3", {1, &at3}, 0, 3},
      {"an entry not in use is no evidence (no cold tier)", {1, &unused}, -1, 0},
      {"no entry, no partition index, no cold tier", {1, nullptr}, -1, 0},
      {"the entry's phase differs", {1, &wrong_phase}, -1, 0},
      {"flag clear without a partition index", {0, nullptr}, -1, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(engine_find_txn_record_by_id_phase(rig.e(), UINT64_MAX, PHASE_PENDING, &out, &c.ev, x.bytes), c.rc)
        << c.what;
    if (c.rc == 0) {
      EXPECT_EQ(txn_record_batch_seq(&out), c.seq) << c.what;
    }
  }
  // With the flag clear the partition index is probed: its entry names seq 7.
  rig.index(x, 7, PHASE_PENDING);
  TxnRecordEvidence probe{0, nullptr};
  ASSERT_EQ(engine_find_txn_record_by_id_phase(rig.e(), UINT64_MAX, PHASE_PENDING, &out, &probe, x.bytes), 0);
  EXPECT_EQ(txn_record_batch_seq(&out), 7u);
  // A record install hid never counts, even when it is evidence.
  rig.hide(rec(7, 1, PHASE_PENDING), 1);
  EXPECT_EQ(engine_find_txn_record_by_id_phase(rig.e(), UINT64_MAX, PHASE_PENDING, &out, &probe, x.bytes), -1);
  ASSERT_EQ(engine_find_txn_record_by_id_phase(rig.e(), UINT64_MAX, PHASE_PENDING, &out, nullptr, x.bytes), 0)
      << "without evidence the hidden filter is off too";
  EXPECT_EQ(txn_record_batch_seq(&out), 7u);
}

TEST(TxnScan, VisibleLookupSkipsRecordsInstallHid) {
  ScanRig rig;
  Id x(1);
  rig.write({rec(2, 1), rec(2, 5)});
  rig.write({rec(4, 1)});
  TxnSegmentRecord out;
  uint8_t kind = 9;
  int code = 0;
  ASSERT_EQ(engine_find_txn_record_by_id_visible(rig.e(), UINT64_MAX, &out, &kind, &code, x.bytes), 0);
  EXPECT_EQ(txn_record_batch_seq(&out), 4u);
  EXPECT_EQ(kind, 0);
  rig.hide(rec(4, 1), 2);
  ASSERT_EQ(engine_find_txn_record_by_id_visible(rig.e(), UINT64_MAX, &out, &kind, &code, x.bytes), 0);
  EXPECT_EQ(txn_record_batch_seq(&out), 2u) << "the hidden newer record is passed over";
  EXPECT_EQ(engine_find_txn_record_by_id_visible(rig.e(), 1, &out, &kind, &code, x.bytes), -1);
  ASSERT_EQ(engine_find_txn_record_by_id(rig.e(), UINT64_MAX, &out, x.bytes), 0);
  EXPECT_EQ(txn_record_batch_seq(&out), 4u) << "the plain finder sees everything";
}

TEST(TxnScan, CollectByIdentityPhaseAndBatch) {
  ScanRig rig;
  Id x(1);
  rig.write({rec(5, 1, PHASE_PENDING, 0), rec(5, 2, PHASE_PENDING, 1), rec(5, 1, PHASE_PENDING, 2),
             rec(5, 1, PHASE_POSTED, 3), rec(5, 1, PHASE_PENDING, 4)});
  rig.write({rec(6, 1, PHASE_PENDING)});
  TxnSegmentRecord out[4];
  struct Case {
    uint64_t seq;
    uint8_t phase;
    uint32_t capacity;
    int rc;
    uint32_t count;
  } cases[] = {{5, PHASE_PENDING, 4, 0, 3},  {5, PHASE_PENDING, 2, 0, 2},  {5, PHASE_POSTED, 4, 0, 1},
               {6, PHASE_PENDING, 4, 0, 1},  {7, PHASE_PENDING, 4, -1, 0}, {5, PHASE_VOIDED, 4, -1, 0},
               {5, PHASE_PENDING, 0, -1, 0}, {0, PHASE_PENDING, 4, -1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.seq << " " << unsigned(c.phase) << " cap " << c.capacity);
    uint32_t n = 99;
    EXPECT_EQ(
        engine_collect_txn_records_by_id_phase_batch(rig.e(), c.seq, c.phase, out, c.capacity, &n, x.bytes, nullptr),
        c.rc);
    EXPECT_EQ(n, c.count);
  }
  uint32_t n = 0;
  ASSERT_EQ(engine_collect_txn_records_by_id_phase_batch(rig.e(), 5, PHASE_PENDING, out, 4, &n, x.bytes, nullptr), 0);
  EXPECT_EQ(txn_record_item_index(&out[0]), 0u) << "in segment order";
  EXPECT_EQ(txn_record_item_index(&out[1]), 2u);
  EXPECT_EQ(txn_record_item_index(&out[2]), 4u);
}

TEST(TxnScan, TieredTestReadsTheNewestPendingBatch) {
  ScanRig rig;
  Id pair(1), plain(2), third(3);
  rig.write({rec(4, 1, PHASE_PENDING, 0), rec(4, 1, PHASE_PENDING, 1, TRANSFER_FLAG_TIERED)});
  rig.write({rec(5, 2, PHASE_PENDING, 0), rec(5, 2, PHASE_PENDING, 1)});
  rig.write({rec(6, 3, PHASE_PENDING, 0), rec(6, 3, PHASE_PENDING, 1),
             rec(6, 3, PHASE_PENDING, 2, TRANSFER_FLAG_TIERED), rec(6, 3, PHASE_PENDING, 3)});
  rig.index(pair, 4, PHASE_PENDING);
  rig.index(plain, 5, PHASE_PENDING);
  rig.index(third, 6, PHASE_PENDING);
  EXPECT_EQ(engine_is_tiered_pending_txn(rig.e(), nullptr, pair.bytes), 1) << "a flagged second leg";
  EXPECT_EQ(engine_is_tiered_pending_txn(rig.e(), nullptr, plain.bytes), 0) << "exactly two legs, neither flagged";
  EXPECT_EQ(engine_is_tiered_pending_txn(rig.e(), nullptr, third.bytes), 1) << "the third of four legs";
  // The located record answers at once; an entry that names another state is no evidence.
  PartitionEntry located{};
  memcpy(located.id, pair.bytes, 32);
  located.location = segment_location_word(rig.seg_of[1], rig.slot_of[1]);
  located.state = PARTITION_SLOT_USED;
  located.seq = 99;
  EXPECT_EQ(engine_is_tiered_pending_txn(rig.e(), &located, pair.bytes), 1);
  located.location = 0;
  EXPECT_EQ(engine_is_tiered_pending_txn(rig.e(), &located, pair.bytes), 0);
}

// A page holds whole batches only; when it fills, its highest batch is dropped, and a first batch that alone fills
// it comes back alone (or -1 when it is larger than the page).
TEST(TxnScan, PagesEndAtBatchBoundaries) {
  ScanRig rig;
  rig.write({rec(1, 1), rec(1, 2)});
  rig.write({rec(2, 3), rec(2, 4), rec(2, 5)});
  rig.write({rec(3, 6), rec(3, 7)});
  rig.write({rec(6, 8), rec(6, 9), rec(6, 10)});
  struct Case {
    uint64_t first;
    uint32_t capacity;
    int rc;
    uint64_t last;
    std::vector<uint64_t> seqs;
  } cases[] = {
      {1, 100, 0, 6, {1, 1, 2, 2, 2, 3, 3, 6, 6, 6}},
      {1, 7, 0, 2, {1, 1, 2, 2, 2}},  // batch 3 was whole in the page, yet the page ends below its highest batch
      {1, 6, 0, 2, {1, 1, 2, 2, 2}},  // the record that did not fit belongs to batch 3
      {1, 5, 0, 1, {1, 1}},
      {1, 2, 0, 1, {1, 1}},  // batch 1 fills the page exactly: returned alone, complete through 1
      {1, 1, -1, 0, {}},     // batch 1 is larger than the page
      {2, 3, 0, 2, {2, 2, 2}},
      {2, 2, -1, 0, {}},
      {4, 3, 0, 6, {6, 6, 6}},  // the last batch fills the page and nothing follows it
      {4, 2, -1, 0, {}},        // batch 6 is the first batch from 4 on and does not fit
      {3, 4, 0, 5, {3, 3}},
      {7, 4, 0, 0, {}},
      {0, 2, 0, 1, {1, 1}},  // seq 0 is no batch: the page starts at 1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "from " << c.first << " capacity " << c.capacity);
    Page p = page(rig.e(), c.first, c.capacity);
    ASSERT_EQ(p.rc, c.rc);
    if (c.rc != 0) continue;
    EXPECT_EQ(p.last, c.last);
    EXPECT_EQ(p.seqs, c.seqs);
  }
}

TEST(TxnScan, PartsSplitBatchesByResidue) {
  ScanRig rig;
  for (uint64_t s = 1; s <= 12; s++)
    rig.write({rec(s, s), rec(s, 100 + s)});
  struct Case {
    uint32_t parts, part;
    uint64_t first;
    uint32_t capacity;
    int rc;
    uint64_t last;
    std::vector<uint64_t> seqs;
  } cases[] = {
      {0, 0, 11, 10, 0, 12, {11, 11, 12, 12}},
      {1, 0, 11, 10, 0, 12, {11, 11, 12, 12}},
      {1, 5, 11, 10, 0, 12, {11, 11, 12, 12}},  // one part: the index is not looked at
      {3, 1, 1, 100, 0, 10, {1, 1, 4, 4, 7, 7, 10, 10}},
      {3, 0, 2, 4, 0, 5, {3, 3}},  // the page fills with batch 6: its highest batch is dropped
      {3, 0, 2, 5, 0, 8, {3, 3, 6, 6}},
      {4, 3, 1, 2, 0, 3, {3, 3}},
      {2, 2, 1, 10, -1, 0, {}},
      {3, 7, 1, 10, -1, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.parts << "/" << c.part << " from " << c.first << " cap " << c.capacity);
    Page p = page(rig.e(), c.first, c.capacity, c.parts, c.part);
    ASSERT_EQ(p.rc, c.rc);
    if (c.rc != 0) continue;
    EXPECT_EQ(p.last, c.last);
    EXPECT_EQ(p.seqs, c.seqs);
  }
}

// A segment flagged sorted whose head holds a high record: the seek logs the warning and reads it whole.
TEST(TxnScan, MisSortedSegmentFallsBackToAFullRead) {
  ledger_log_configure(LOG_LEVEL_ERROR, LOG_FORMAT_PLAIN);
  captured_events().clear();
  ledger_log_set_capture(capture_event);
  BareEngine bare;
  std::string dir = bare.file("segments");
  mkdir(dir.c_str(), 0755);
  std::vector<TxnSegmentRecord> recs = {rec(9, 1), rec(1, 2), rec(2, 3), rec(5, 4), rec(6, 5)};
  SegmentHeaderFields f{};
  f.magic = SEGMENT_MAGIC;
  f.version = SEGMENT_VERSION;
  f.segment_id = 1;
  f.count = uint32_t(recs.size());
  f.lowest_seq = 1;
  f.highest_seq = 9;
  f.prefix = f.count;  // the header claims the whole segment is in order
  f.stamp = SEGMENT_PREFIX_STAMP;
  SegmentFileHeader h;
  segment_header_encode(&f, &h);
  std::string path = dir + "/00000001.seg";
  int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0644);
  ASSERT_GE(fd, 0);
  uint8_t slot0[SEGMENT_SLOT_BYTES] = {};
  memcpy(slot0, h.bytes, SEGMENT_HEADER_BYTES);
  ASSERT_EQ(pwrite(fd, slot0, sizeof slot0, 0), ssize_t(sizeof slot0));
  for (size_t i = 0; i < recs.size(); i++) {
    ASSERT_EQ(pwrite(fd, recs[i].bytes, SEGMENT_SLOT_BYTES, off_t((i + 1) * SEGMENT_SLOT_BYTES)),
              ssize_t(SEGMENT_SLOT_BYTES));
  }
  close(fd);
  OpenDir segs;
  ASSERT_EQ(segs.init(dir), 0);
  ASSERT_EQ(segs.scan(), 0);
  ASSERT_GE(segs->count, 1u);  // behind it, the empty spares the scan prepares
  ASSERT_EQ(segs->table[0].segment_id, 1u);
  ASSERT_EQ(segs->table[0].unsorted, 0) << "the fixture must look sorted";
  bare.e()->segments = segs.get();
  Page p = page(bare.e(), 4, 10);
  bare.e()->segments = nullptr;
  ledger_log_set_capture(nullptr);
  ASSERT_EQ(p.rc, 0);
  EXPECT_EQ(p.seqs, (std::vector<uint64_t>{9, 5, 6})) << "slot 1's batch 9 is not skipped";
  EXPECT_EQ(p.last, 9u);
  EXPECT_TRUE(saw_event("txn_scan_segment_unordered"));
}

// Random histories over several segments (some out of order): paging from 1 with small pages returns every
// record exactly once, never splits a batch, and in sorted histories keeps batch order.
TEST(TxnScan, RandomPagingMatchesABruteForceScan) {
  std::mt19937_64 rng(20261218);
  for (int run = 0; run < 24; run++) {
    SCOPED_TRACE(run);
    ScanRig rig(16);  // small segments: batches spread over many
    bool disorder = run % 2 == 1;
    uint32_t parts = run % 3 == 0 ? 3 : 0;
    uint32_t part = parts != 0 ? uint32_t(rng() % parts) : 0;
    std::map<uint64_t, uint32_t> batch_sizes;
    uint64_t seq = 0;
    uint64_t tag = 0;
    for (int b = 0; b < 60; b++) {
      seq += 1 + rng() % 3;
      uint64_t s = seq;
      if (disorder && b > 3 && rng() % 5 == 0) {
        // A late batch below the running maximum, at a seq no other batch uses.
        s = seq + 1000;
      }
      if (batch_sizes.count(s) != 0) continue;
      uint32_t k = 1 + uint32_t(rng() % 5);
      std::vector<TxnSegmentRecord> recs;
      for (uint32_t i = 0; i < k; i++)
        recs.push_back(rec(s, ++tag, 1, i));
      rig.write(recs);
      batch_sizes[s] = k;
    }
    if (disorder) {
      // Seqs above 1000 were written early; later batches below them make their segments unsorted.
      for (int b = 0; b < 10; b++) {
        seq += 1;
        uint32_t k = 1 + uint32_t(rng() % 3);
        std::vector<TxnSegmentRecord> recs;
        for (uint32_t i = 0; i < k; i++)
          recs.push_back(rec(seq, ++tag, 1, i));
        rig.write(recs);
        batch_sizes[seq] = k;
      }
    }
    // Brute force: every slot of every segment.
    std::map<uint64_t, uint32_t> expected;  // tag -> seq, for records that belong
    bool any_unsorted = false;
    SegmentDirectory* dir = rig.e()->segments;
    for (uint32_t i = 0; i < dir->count; i++) {
      any_unsorted = any_unsorted || dir->table[i].unsorted != 0;
      for (uint32_t slot = 1; slot <= dir->table[i].count.load(); slot++) {
        TxnSegmentRecord r;
        ASSERT_EQ(segment_read_record(dir, dir->table[i].segment_id, slot, &r), SEGMENT_READ_OK);
        uint64_t s = txn_record_batch_seq(&r);
        if (parts < 2 || s % parts == part) expected[get_u64le(r.bytes + TxnSegmentRecord::TRANSFER_ID)] = uint32_t(s);
      }
    }
    if (!disorder) {
      EXPECT_FALSE(any_unsorted);
    }
    std::map<uint64_t, uint32_t> got;
    uint64_t first = 1;
    uint32_t capacity = 1 + uint32_t(rng() % 6);
    for (int pages = 0; pages < 1000; pages++) {
      std::vector<TxnSegmentRecord> out(capacity);
      uint32_t n = 0;
      uint64_t last = 0;
      int rc = engine_collect_txn_records_from_batch_part(rig.e(), first, parts, part, out.data(), capacity, &n, &last);
      if (rc == -1) {
        capacity *= 2;  // the first batch does not fit: grow and collect again
        ASSERT_LE(capacity, 64u);
        continue;
      }
      ASSERT_EQ(rc, 0);
      if (last < first) {
        EXPECT_EQ(n, 0u);
        break;
      }
      std::map<uint64_t, uint32_t> in_page;
      for (uint32_t i = 0; i < n; i++) {
        uint64_t s = txn_record_batch_seq(&out[i]);
        ASSERT_GE(s, first);
        ASSERT_LE(s, last);
        if (parts >= 2) {
          ASSERT_EQ(s % parts, part);
        }
        if (!any_unsorted && i > 0) {
          ASSERT_LE(txn_record_batch_seq(&out[i - 1]), s) << "batch order";
        }
        in_page[s]++;
        uint64_t t = get_u64le(out[i].bytes + TxnSegmentRecord::TRANSFER_ID);
        ASSERT_EQ(got.count(t), 0u) << "record returned twice";
        got[t] = uint32_t(s);
      }
      for (const auto& [s, k] : in_page)
        ASSERT_EQ(k, batch_sizes[s]) << "batch " << s << " split";
      first = last + 1;
    }
    EXPECT_EQ(got, expected);
  }
}

}  // namespace
