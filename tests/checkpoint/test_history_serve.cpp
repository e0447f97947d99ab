// Serving a history range's digest and pages (engine_history_partition_digest / _page) over a real engine: the
// digest is the fold of the range's records and of its pages, hidden records are left out, and the statuses
// before any walk (bad arguments, below the floor, empty range, not yet applied, install gap, a hole), the emitter
// wait, the deadline checked every 4096 records and a floor that moves during the walk.
#include <gtest/gtest.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "checkpoint/ledger_install_hidden.h"
#include "cluster/ledger_migrate.h"
#include "cluster/ledger_migrate_engine.h"
#include "engine/transfer_test_support.h"
#include "foundation/ledger_clock.h"
#include "foundation/ledger_endian.h"
#include "store/ledger_segment.h"

namespace {

struct Located {
  uint64_t segment_id;
  uint32_t slot;
  TxnSegmentRecord record;
};

std::vector<Located> all_records(LedgerEngine* e) {
  std::vector<Located> out;
  uint64_t visited = 0;
  EXPECT_EQ(segment_history_digest_scan(
                e->segments, 0, UINT64_MAX,
                [](void* ctx, uint64_t seg, uint32_t slot, const TxnSegmentRecord* r) {
                  static_cast<std::vector<Located>*>(ctx)->push_back(Located{seg, slot, *r});
                  return 0;
                },
                &out, &visited),
            0);
  return out;
}

uint64_t seq_of(const TxnSegmentRecord& r) { return get_u64le(r.bytes + TxnSegmentRecord::BATCH_SEQ); }

HistoryDigest128 fold(const std::vector<Located>& records, uint64_t lo, uint64_t hi) {
  HistoryDigest128 d{};
  for (const Located& l : records)
    if (seq_of(l.record) > lo && seq_of(l.record) <= hi) ledger_history_rec_fold(&d, l.record.bytes);
  return d;
}

struct Served {
  int status;
  HistoryDigest128 digest;
  uint64_t rows;
};

Served digest_of(LedgerEngine* e, uint64_t lo, uint64_t hi, uint32_t budget_ms = 0) {
  uint8_t out[MIG_REC_DIGEST_BYTES];
  memset(out, 0xEE, sizeof(out));
  Served s{};
  s.rows = 99;
  s.status = engine_history_partition_digest(e, lo, hi, budget_ms, out, &s.rows);
  s.digest = ledger_digest128_get(out);
  return s;
}

struct Page {
  int status;
  std::vector<TxnSegmentRecord> records;
  std::vector<std::vector<uint8_t>> positions;
  uint8_t more;
};

Page page_of(LedgerEngine* e, uint64_t lo, uint64_t hi, const uint8_t* resume, uint32_t limit, uint32_t budget_ms = 0) {
  std::vector<TxnSegmentRecord> records(limit == 0 ? 1 : limit);
  std::vector<uint8_t> positions(size_t(records.size()) * MIG_PAGE_POSITION_BYTES);
  uint32_t count = 77;
  Page p{};
  p.more = 9;
  p.status = engine_history_partition_page(e, lo, hi, resume, limit, budget_ms, records.data(), positions.data(),
                                           &count, &p.more, nullptr);
  for (uint32_t i = 0; i < count; i++) {
    p.records.push_back(records[i]);
    p.positions.emplace_back(positions.begin() + i * MIG_PAGE_POSITION_BYTES,
                             positions.begin() + (i + 1) * MIG_PAGE_POSITION_BYTES);
  }
  return p;
}

// ---------------------------------------------------------------------------------------------------------------
// A view of the engine's real segments whose other members the test sets.

struct FakeState {
  uint8_t multi_lane = 0;
  uint64_t applied_position = UINT64_MAX, applied_watermark = UINT64_MAX, lowest_missing = 0;
  uint64_t floor = 0, floor_after_first = UINT64_MAX;  // a floor read after the first gives this when set
  uint32_t floor_reads = 0;
  uint64_t gap_lo = 0, gap_hi = 0;  // an install gap (gap_lo, gap_hi] when non-empty
  bool emitter = false;
  uint64_t emitted = 0, emit_step = 0, drained_through = 0;
  uint32_t emit_polls = 0;
  uint64_t ms_per_record = 0;  // the virtual clock advances this much per record the walk looks at
  uint64_t looked_at = 0;
  uint64_t hide_below = 0;  // records of lower seqs are hidden
  VirtualClock* clock = nullptr;
};
FakeState g_fake;

HistoryServeEngineView fake_view(LedgerEngine* e) {
  HistoryServeEngineView v{};
  v.segments = e->segments;
  v.multi_lane = g_fake.multi_lane;
  v.applied_position = g_fake.applied_position;
  v.applied_watermark = g_fake.applied_watermark;
  v.lowest_missing = g_fake.lowest_missing;
  v.history_floor = [](LedgerEngine*) {
    return g_fake.floor_reads++ > 0 && g_fake.floor_after_first != UINT64_MAX ? g_fake.floor_after_first : g_fake.floor;
  };
  v.record_gap_hits = [](LedgerEngine*, uint64_t lo, uint64_t hi) {
    return g_fake.gap_lo < g_fake.gap_hi && lo < g_fake.gap_hi && g_fake.gap_lo < hi ? 1 : 0;
  };
  if (g_fake.emitter) {
    v.emit_drain_through = [](LedgerEngine*, uint64_t seq) { g_fake.drained_through = seq; };
    v.emit_cursor = [](LedgerEngine*) {
      g_fake.emit_polls++;
      ledger_clock_advance_ms(g_fake.clock, 1);
      g_fake.emitted += g_fake.emit_step;
      return g_fake.emitted;
    };
  }
  v.hidden_kind = [](LedgerEngine*, uint64_t, uint32_t, const TxnSegmentRecord* r) {
    g_fake.looked_at++;
    ledger_clock_advance_ms(g_fake.clock, g_fake.ms_per_record);
    return uint8_t(seq_of(*r) < g_fake.hide_below ? INSTALL_HIDDEN_KIND_HIDDEN : 0);
  };
  return v;
}

// A started engine with a little real history; the fake view and a virtual clock while faked() is on.
struct HistoryServe : ::testing::Test {
  xfertest::TransferEngine f;
  VirtualClock clock{};
  void SetUp() override {
    g_fake = FakeState();
    ledger_clock_init(&clock);
    ledger_clock_set_ms(&clock, 1000000);
    ledger_clock_use_virtual(&clock, 1);
    g_fake.clock = &clock;
  }
  void TearDown() override {
    history_serve_engine_view_test_hook = nullptr;
    ledger_clock_unbind_thread();
  }
  void faked() {
    history_serve_engine_view_test_hook = &fake_view;
    ledger_clock_bind_thread(&clock);
  }
  void history(uint32_t transfers) {
    f.account(1);
    f.account(2);
    for (uint32_t i = 0; i < transfers; i++)
      ASSERT_EQ(xfertest::post(f.e(), xfertest::req("hs-" + std::to_string(i), 1 + i % 2, 2 - i % 2, 1 + i)).status,
                OK);
  }
  // One adopted sealed segment of n synthetic records, seqs first .. first + n - 1.
  void adopted(uint32_t n, uint64_t first_seq) {
    std::vector<TxnSegmentRecord> recs(n);
    for (uint32_t i = 0; i < n; i++) {
      memset(recs[i].bytes, 0, sizeof(recs[i].bytes));
      put_u64le(recs[i].bytes, 0xA000 + i);
      put_u64le(recs[i].bytes + TxnSegmentRecord::BATCH_SEQ, first_seq + i);
      put_u32le(recs[i].bytes + TxnSegmentRecord::CRC, txn_record_crc32(&recs[i]));
    }
    uint64_t id = 0, end = 0;
    ASSERT_EQ(segment_dir_reserve_ids(f.e()->segments, 1, &id, &end), 0);
    ASSERT_EQ(segment_dir_adopt_sealed(f.e()->segments, id, recs.data(), n), 0);
  }
};

// The digest of a range is the fold of its records; halves add up to the whole; paging after each reply's last
// position returns each record once, in key order, and the pages fold to the digest.
TEST_F(HistoryServe, DigestIsTheFoldOfTheRangesRecordsAndOfItsPages) {
  history(14);
  std::vector<Located> records = all_records(f.e());
  ASSERT_EQ(records.size(), 14u);
  uint64_t last = 0;
  for (const Located& l : records)
    last = std::max(last, seq_of(l.record));
  Served whole = digest_of(f.e(), 0, last);
  ASSERT_EQ(whole.status, 0);
  HistoryDigest128 want = fold(records, 0, last);
  EXPECT_TRUE(ledger_digest128_equal(&whole.digest, &want));
  EXPECT_EQ(whole.digest.count, 14u);
  EXPECT_EQ(whole.rows, 14u);

  uint64_t mid = seq_of(records[6].record);
  Served low = digest_of(f.e(), 0, mid), high = digest_of(f.e(), mid, last);
  ASSERT_EQ(low.status, 0);
  ASSERT_EQ(high.status, 0);
  ledger_digest128_add(&low.digest, &high.digest);
  EXPECT_TRUE(ledger_digest128_equal(&low.digest, &whole.digest));

  HistoryDigest128 paged{};
  std::set<std::string> seen;
  std::vector<uint8_t> resume;
  uint64_t previous = 0;
  for (int pages = 0; pages < 20; pages++) {
    Page p = page_of(f.e(), 0, last, resume.empty() ? nullptr : resume.data(), 3);
    ASSERT_EQ(p.status, 0);
    for (const TxnSegmentRecord& r : p.records) {
      ledger_history_rec_fold(&paged, r.bytes);
      EXPECT_TRUE(seen.insert(std::string(reinterpret_cast<const char*>(r.bytes), 32)).second) << "once";
      EXPECT_GE(seq_of(r), previous);
      previous = seq_of(r);
    }
    if (!p.records.empty()) {
      EXPECT_EQ(get_u64le(p.positions.back().data()), seq_of(p.records.back())) << "the cursor is the last row's";
      resume = p.positions.back();
    }
    if (p.more == 0) break;
    EXPECT_EQ(p.records.size(), 3u);
  }
  EXPECT_EQ(seen.size(), 14u);
  EXPECT_TRUE(ledger_digest128_equal(&paged, &whole.digest));
}

// Records the install-hidden set hides are read (counted in rows) but neither folded nor paged.
TEST_F(HistoryServe, HiddenRecordsAreLeftOut) {
  history(6);
  std::vector<Located> records = all_records(f.e());
  ASSERT_EQ(records.size(), 6u);
  const Located& h = records[2];
  InstallHiddenItem item{h.segment_id, h.slot, get_u32le(h.record.bytes + TxnSegmentRecord::CRC), seq_of(h.record),
                         get_u64le(h.record.bytes)};
  ASSERT_EQ(engine_install_hidden_add(f.e(), &item, 1), 0);
  uint64_t last = seq_of(records.back().record);
  Served s = digest_of(f.e(), 0, last);
  ASSERT_EQ(s.status, 0);
  std::vector<Located> visible = records;
  visible.erase(visible.begin() + 2);
  HistoryDigest128 want = fold(visible, 0, last);
  EXPECT_TRUE(ledger_digest128_equal(&s.digest, &want));
  EXPECT_EQ(s.rows, 6u);
  Page p = page_of(f.e(), 0, last, nullptr, 512);
  ASSERT_EQ(p.status, 0);
  ASSERT_EQ(p.records.size(), 5u);
  for (const TxnSegmentRecord& r : p.records)
    EXPECT_NE(memcmp(r.bytes, h.record.bytes, 32), 0);
}

// The statuses decided before any walk, the same for digests and pages; a refused range reads nothing and leaves
// a zero digest or an empty page.
TEST_F(HistoryServe, StatusesBeforeTheWalk) {
  history(4);
  uint64_t last = f.e()->published_batch_seq.load();
  faked();
  struct Case {
    const char* what;
    uint64_t lo, hi;
    int want;
    void (*set)(FakeState*);
  };
  const Case cases[] = {
      {"hi below lo", 5, 4, 6, nullptr},
      {"two lanes", 0, 10, 6, [](FakeState* s) { s->multi_lane = 1; }},
      {"lo below the floor", 2, 100, 1, [](FakeState* s) { s->floor = 3; }},
      {"lo at the floor", 3, 100, 0, [](FakeState* s) { s->floor = 3; }},
      {"empty range, nothing applied", 7, 7, 0, [](FakeState* s) { s->applied_position = s->applied_watermark = 0; }},
      {"empty range below the floor", 7, 7, 1, [](FakeState* s) { s->floor = 8; }},
      {"not applied through hi", 0, 100, 3, [](FakeState* s) { s->applied_position = s->applied_watermark = 99; }},
      {"an install gap inside", 0, 100, 2,
       [](FakeState* s) {
         s->gap_lo = 50;
         s->gap_hi = 60;
       }},
      {"an install gap ending at lo", 60, 100, 0,
       [](FakeState* s) {
         s->gap_lo = 50;
         s->gap_hi = 60;
       }},
      {"a frame in flight below hi", 800, 1000, 3,
       [](FakeState* s) {
         s->applied_position = 1000;
         s->applied_watermark = 900;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_fake = FakeState();
    g_fake.clock = &clock;
    if (c.set != nullptr) c.set(&g_fake);
    Served s = digest_of(f.e(), c.lo, c.hi);
    EXPECT_EQ(s.status, c.want);
    Page p = page_of(f.e(), c.lo, c.hi, nullptr, 8);
    EXPECT_EQ(p.status, c.want);
    if (c.want != 0 || c.lo == c.hi) {
      EXPECT_EQ(s.digest.count + s.digest.sum_a + s.digest.sum_b, 0u);
      EXPECT_EQ(s.rows, 0u);
      EXPECT_TRUE(p.records.empty());
      EXPECT_EQ(p.more, 0);
      EXPECT_EQ(g_fake.looked_at, 0u) << "nothing walked";
    }
  }
  // The hole: watermark 900, frames 950..1000 applied out of order (901 missing), applied position 1000.
  struct Hole {
    uint64_t lo, hi;
    int want;
  };
  for (Hole h : {Hole{800, 1000, 2}, Hole{800, 920, 2}, Hole{800, 900, 0}, Hole{800, 901, 2}}) {
    SCOPED_TRACE(h.hi);
    g_fake = FakeState();
    g_fake.applied_position = 1000;
    g_fake.applied_watermark = 900;
    g_fake.lowest_missing = 901;
    EXPECT_EQ(digest_of(f.e(), h.lo, h.hi).status, h.want);
    EXPECT_EQ(page_of(f.e(), h.lo, h.hi, nullptr, 8).status, h.want);
  }
  // Bad arguments: no engine, no digest output, page size 0.
  uint64_t rows = 5;
  EXPECT_EQ(engine_history_partition_digest(nullptr, 0, last, 0, nullptr, &rows), 6);
  EXPECT_EQ(rows, 0u);
  EXPECT_EQ(engine_history_partition_digest(f.e(), 0, last, 0, nullptr, nullptr), 6);
  g_fake = FakeState();
  EXPECT_EQ(page_of(f.e(), 0, last, nullptr, 0).status, 6);
}

// The emitter is drained through hi and waited for; one that does not catch up by the deadline answers 3.
TEST_F(HistoryServe, EmitterIsDrainedAndWaitedFor) {
  history(3);
  uint64_t last = f.e()->published_batch_seq.load();
  faked();
  g_fake.emitter = true;
  g_fake.emit_step = 1;  // one seq per 1 ms poll
  g_fake.emitted = last - 2;
  EXPECT_EQ(digest_of(f.e(), 0, last, 50).status, 0);
  EXPECT_EQ(g_fake.drained_through, last);
  EXPECT_EQ(digest_of(f.e(), 0, last, 50).digest.count, 3u);

  g_fake.emit_step = 0;
  g_fake.emitted = last - 1;
  g_fake.emit_polls = 0;
  EXPECT_EQ(digest_of(f.e(), 0, last, 5).status, 3);
  EXPECT_GE(g_fake.emit_polls, 5u);
  EXPECT_LE(g_fake.emit_polls, 7u);
  g_fake.emit_polls = 0;
  EXPECT_EQ(page_of(f.e(), 0, last, nullptr, 4, 5).status, 3);
  EXPECT_LE(g_fake.emit_polls, 7u);
}

// The deadline is checked every 4096 records: budget 0 means 120 s, budgets above 600 s are cut to 600 s. The
// virtual clock advances per record looked at, so a walk of 5000 records passes the deadline at a chosen point (the
// page walk checks before it looks at the 4096th record, the digest walk after).
TEST_F(HistoryServe, DeadlineIsCheckedEvery4096Records) {
  adopted(5000, 1);
  faked();
  struct Case {
    uint32_t budget_ms;
    uint64_t ms_per_record;
    int want;
  };
  const Case cases[] = {
      {100, 1, 4},       // past it long before record 4096
      {5000, 1, 0},      // 4096 ms at the check: in time; the end is not checked
      {4000, 1, 4},      // 4096 ms at the check: late
      {0, 30, 4},        // 122,880 ms at the check against 120,000
      {200000, 30, 0},   // the same walk with a budget that covers it
      {700000, 150, 4},  // 614,400 ms at the check: inside 700,000 but past the 600,000 cap
      {700000, 140, 0},  // 573,440 ms at the check
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.budget_ms) + " ms budget, " + std::to_string(c.ms_per_record) + " ms a record");
    g_fake = FakeState();
    g_fake.clock = &clock;
    g_fake.ms_per_record = c.ms_per_record;
    Served s = digest_of(f.e(), 0, 5000, c.budget_ms);
    EXPECT_EQ(s.status, c.want);
    if (c.want == 4) {
      EXPECT_EQ(s.rows, 4096u);
      EXPECT_EQ(s.digest.count + s.digest.sum_a + s.digest.sum_b, 0u);
    } else {
      EXPECT_EQ(s.rows, 5000u);
      EXPECT_EQ(s.digest.count, 5000u);
    }
    // A page walk reads on only while records are hidden: a full page ends it early.
    g_fake.hide_below = 4991;
    Page p = page_of(f.e(), 0, 5000, nullptr, 512, c.budget_ms);
    EXPECT_EQ(p.status, c.want);
    EXPECT_EQ(p.records.size(), c.want == 0 ? 10u : 0u);
  }
}

// A floor that moves while the range is walked voids the answer: 5, with a zero digest or no rows.
TEST_F(HistoryServe, FloorMovedDuringTheWalk) {
  history(3);
  uint64_t last = f.e()->published_batch_seq.load();
  faked();
  g_fake.floor_after_first = 1;
  Served s = digest_of(f.e(), 0, last);
  EXPECT_EQ(s.status, 5);
  EXPECT_EQ(s.digest.count + s.digest.sum_a + s.digest.sum_b, 0u);
  EXPECT_EQ(s.rows, 3u);
  g_fake.floor_reads = 0;
  Page p = page_of(f.e(), 0, last, nullptr, 8);
  EXPECT_EQ(p.status, 5);
  EXPECT_TRUE(p.records.empty());
  g_fake.floor_reads = 0;
  g_fake.floor_after_first = UINT64_MAX;
  EXPECT_EQ(page_of(f.e(), 0, last, nullptr, 8).records.size(), 3u);
}

}  // namespace
