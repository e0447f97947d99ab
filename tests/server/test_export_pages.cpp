// Export pages over an opened engine with real history: fixed, variable and history-record rows checked byte by
// byte against the replayed WAL transfers and the history segments, partitions, the identity filter, rows that do
// not fit, missing history records, a batch larger than the record cache, the large-page budget, the lease-owner
// operation without a cluster, and the export bootstrap over loopback paged across every section boundary.
#include "server/ledger_export_pages.h"

#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "apply/ledger_record_replay.h"
#include "engine/registry_test_support.h"
#include "engine/transfer_test_support.h"
#include "foundation/ledger_role.h"
#include "node/ledger_engine_metrics.h"
#include "query/ledger_txn_scan.h"
#include "server/ledger_server_internal.h"
#include "server/ledger_wire_payload.h"
#include "server_test_support.h"
#include "store/segment_test_support.h"

namespace {

using xfertest::TransferEngine;

// One transfer as the replay delivers it.
struct Delivered {
  uint32_t lane;
  uint64_t gseq, bseq;
  uint32_t index;
  // A copy rather than a pointer, so the entry stays valid after the replay callback that
  // delivered it has returned.
  LedgerWalDecoded t;
};

// The replay callback behind delivered(): user must point to a std::vector<Delivered>, and entries
// are appended in delivery order, which is the order the tests later expect of the rows.
void collect(uint32_t lane, uint64_t gseq, uint64_t bseq, uint32_t index, const LedgerWalDecoded* t, void* user) {
  static_cast<std::vector<Delivered>*>(user)->push_back(Delivered{lane, gseq, bseq, index, *t});
}

ReplayPageCursor cursor(ReplayFrameFn frames = nullptr, void* data = nullptr) {
  ReplayPageCursor c{};
  // Far above the seven transfers that History posts, so in these tests a page ends because of the
  // export context and not because of the replay's own limit.
  c.limit = 100000;
  c.frame_callback = frames;
  c.frame_callback_data = data;
  return c;
}

// Replays the engine from a zeroed cursor without a frame callback. The result is the reference
// that the rows of the export pages are compared with, so it must be taken after the last post.
std::vector<Delivered> delivered(LedgerEngine* e) {
  std::vector<Delivered> out;
  ReplayPageCursor c = cursor();
  ReplayPageResult r{};
  engine_replay_records_page(e, &c, collect, &out, &r);
  return out;
}

// A page with its row area; the record cache is freed with it.
struct Page {
  // Holds eight bytes more than the context is told about, all filled with 0xEE. If area[capacity]
  // still reads 0xEE after a run, the encoder stayed inside its limit.
  std::vector<uint8_t> area;
  ExportPageCtx ctx;
  // A variable of 0 gives the fixed form, bare 160-byte items one after another; 1 gives rows that
  // each start with a 32-byte header. The other context fields, such as extended, history_records
  // or the partition, are set by the test between construction and run().
  Page(uint32_t capacity, uint32_t max_rows, uint32_t variable) : area(capacity + 8, 0xEE) {
    server_export_page_ctx_init(&ctx, area.data(), capacity, max_rows, variable);
  }
  ~Page() { server_export_page_ctx_free(&ctx); }
  // Feeds one replay straight into the page. The same context serves as user data for the transfer
  // callback and, when frames is true, for the frame callback, so both kinds of row would share
  // one area and one set of limits.
  void run(LedgerEngine* e, bool frames = false) {
    ReplayPageCursor c = cursor(frames ? server_export_cursor_frame_cb : nullptr, &ctx);
    ReplayPageResult r{};
    engine_replay_records_page(e, &c, server_export_cursor_encode_cb, &ctx, &r);
  }
};

// A decoded row header plus its body. The members stand in the order in which the header stores
// them, because rows_of() fills them by position.
struct Row {
  uint64_t gseq, bseq;
  uint32_t index, length, lane;
  uint8_t kind, sub_kind;
  std::vector<uint8_t> body;
};

// Splits a row area, checking sizes, padding and the zero tail of every header.
std::vector<Row> rows_of(const uint8_t* p, uint32_t used) {
  std::vector<Row> out;
  uint32_t at = 0;
  while (at < used) {
    EXPECT_LE(at + 32, used);
    Row r{get_u64le(p + at),
          get_u64le(p + at + 8),
          get_u32le(p + at + 16),
          get_u32le(p + at + 20),
          get_u32le(p + at + 24),
          p[at + 28],
          p[at + 29],
          {}};
    EXPECT_EQ(get_u16le(p + at + 30), 0u);
    // The stored length excludes the padding, and the body is rounded up to a multiple of 8. A
    // length of 11 takes 32 + 16 = 48 bytes, a length of 3 takes 32 + 8 = 40, and 160 needs no
    // padding and takes 192.
    uint32_t size = 32 + ((r.length + 7) & ~7u);
    EXPECT_LE(at + size, used);
    // EXPECT_LE only records the failure and goes on, so this break is what keeps the body copy
    // below from reading past the used bytes.
    if (at + size > used) break;
    r.body.assign(p + at + 32, p + at + 32 + r.length);
    for (uint32_t k = 32 + r.length; k < size; k++)
      EXPECT_EQ(p[at + k], 0) << "padding";
    out.push_back(r);
    at += size;
  }
  // Fails when the loop broke off early, and so catches a used count that does not end exactly on
  // a row boundary.
  EXPECT_EQ(at, used);
  return out;
}

// The transfer item as the format gives it, from the delivered transfer.
std::vector<uint8_t> expected_item(const Delivered& d, bool extended) {
  // The buffer starts as zeros, so any byte not set below is expected to be zero in the row,
  // including the unused end of a short transaction id.
  std::vector<uint8_t> b(extended ? 168 : 160, 0);
  put_u64le(&b[0], d.gseq);
  put_u64le(&b[8], d.bseq);
  put_u64le(&b[16], d.t.hlc_timestamp);
  put_u64le(&b[24], d.t.amount);
  memcpy(&b[32], d.t.debit_account_id, 16);
  memcpy(&b[48], d.t.credit_account_id, 16);
  memcpy(&b[64], d.t.transfer_id, 32);
  put_u32le(&b[96], d.lane);
  put_u32le(&b[100], d.index);
  put_u32le(&b[104], d.t.source_id);
  put_u32le(&b[108], d.t.ledger_id);
  put_u32le(&b[112], d.t.currency_id);
  put_u32le(&b[116], d.t.status);
  b[120] = d.t.phase;
  b[121] = d.t.flags;
  b[122] = d.t.txn_id_len;
  b[123] = 1;
  // The id field runs from 124 to 160, so a 36-byte id fills it to the last byte. In the extended
  // item the reason follows directly at 160, and an id written too long would damage it.
  memcpy(&b[124], d.t.txn_id, d.t.txn_id_len);
  if (extended) put_u32le(&b[160], d.t.reason);
  return b;
}

// The history-record body as the format gives it, from the record found in the segments and the tiers.
std::vector<uint8_t> expected_history(const Delivered& d, const TxnSegmentRecord& rec, uint16_t debit_tier,
                                      uint16_t credit_tier, bool extended) {
  const uint8_t* r = rec.bytes;
  // The body is a rearranged copy of the segment record, not a straight one: its offsets agree
  // with the record's up to 92 and then drift apart. Gaps that no line below fills are expected to
  // be zero.
  std::vector<uint8_t> b(extended ? 248 : 240, 0);
  memcpy(&b[0], r, 32);
  memcpy(&b[32], r + 32, 16);
  memcpy(&b[48], r + 48, 16);
  memcpy(&b[64], r + 64, 8);
  memcpy(&b[72], r + 72, 8);
  memcpy(&b[80], r + 80, 8);
  memcpy(&b[88], r + 88, 4);
  memcpy(&b[92], r + 96, 4);
  memcpy(&b[96], r + 228, 4);
  // The index, like the reason in the extended form, comes from the replayed transfer and not from
  // the segment record.
  put_u32le(&b[100], d.index);
  b[104] = r[100];
  b[105] = r[101];
  b[106] = r[139];
  b[107] = r[140];
  memcpy(&b[112], r + 144, 48);
  // The byte at 139 of the record gives the number of id bytes to copy. The body has 40 bytes of
  // room here, from 160 to 200, so a 36-byte id is followed by four zero bytes.
  memcpy(&b[160], r + 102, r[139]);
  memcpy(&b[200], r + 192, 32);
  b[232] = r[224];
  b[233] = 1;
  // The tiers are not read from the record; the caller supplies them from the accounts, debit
  // first.
  put_u16le(&b[234], debit_tier);
  put_u16le(&b[236], credit_tier);
  if (extended) put_u32le(&b[240], d.t.reason);
  return b;
}

// The three values differ, so a row with debit and credit tier swapped, or with the tier of the
// wrong account, does not compare equal.
constexpr uint16_t TIER_OF_1 = 3, TIER_OF_2 = 5, TIER_OF_3 = 0;

// An engine with three accounts (tiers 3, 5, 0) and several transfers, one with a 36-byte transaction id.
struct History {
  TransferEngine te;
  std::vector<Delivered> seen;
  // Builds the state that most of the tests share: the accounts must exist before the transfers
  // that use them, and seen is filled last so that it covers all seven posts. Transfers added
  // later by a test would not be in it.
  History() {
    uint16_t tiers[] = {TIER_OF_1, TIER_OF_2, TIER_OF_3};
    for (uint64_t id = 1; id <= 3; id++) {
      AccountCreateRequest r = enginetest::create_req(id, xfertest::LEDGER, xfertest::CURRENCY, tiers[id - 1]);
      EXPECT_EQ(engine_create_account(te.e(), &r), OK);
    }
    const char* ids[] = {"t1", "t2", "a-transaction-id-of-exactly-36-bytes", "t4", "t5", "t6", "t7"};
    // The account ids of each transfer, taken together with ids[i]. Every account appears on both
    // sides, and the last argument of the request runs from 100 to 106, so no two transfers are
    // alike.
    uint64_t pairs[][2] = {{1, 2}, {2, 1}, {1, 3}, {3, 2}, {2, 3}, {1, 2}, {3, 1}};
    for (int i = 0; i < 7; i++) {
      EXPECT_EQ(xfertest::post(te.e(), xfertest::req(ids[i], pairs[i][0], pairs[i][1], 100 + i)).status, uint32_t(OK));
    }
    seen = delivered(te.e());
  }
  LedgerEngine* e() { return te.e(); }
};

// The expected tier for an account id, read from the id's low eight bytes as a little-endian
// number. Any id other than 1 or 2 gets the tier of account 3, so this fits only the accounts
// History creates.
uint16_t tier_of(const uint8_t id[16]) {
  uint64_t n = get_u64le(id);
  return n == 1 ? TIER_OF_1 : (n == 2 ? TIER_OF_2 : TIER_OF_3);
}

// Ties three views of the same transfers together: the WAL records confirm the replay, and the
// replay then gives the expected bytes for the fixed items and for the variable rows, plain and
// extended.
TEST(ExportPages, FixedAndVariableRowsCarryEveryReplayedTransfer) {
  History h;
  // The replay delivers the transfers the WAL holds.
  std::vector<xfertest::WalRecordSeen> wal = xfertest::wal_records(h.te.w());
  // These two checks are ASSERTs because the loop below indexes both vectors by the same position.
  ASSERT_EQ(h.seen.size(), 7u);
  ASSERT_EQ(wal.size(), h.seen.size());
  for (size_t i = 0; i < wal.size(); i++) {
    EXPECT_EQ(memcmp(wal[i].record.transfer_id, h.seen[i].t.transfer_id, 32), 0);
    EXPECT_EQ(wal[i].seq, h.seen[i].bseq);
  }
  {
    Page fixed(100 * 160, 100, 0);
    fixed.run(h.e());
    ASSERT_EQ(fixed.ctx.row_count, h.seen.size());
    EXPECT_EQ(fixed.ctx.stopped, 0u);
    // The fixed form has no headers or padding, so seven transfers take exactly 7 * 160 = 1120
    // bytes and item i starts at i * 160.
    EXPECT_EQ(fixed.ctx.used_bytes, h.seen.size() * 160);
    for (size_t i = 0; i < h.seen.size(); i++) {
      std::vector<uint8_t> want = expected_item(h.seen[i], false);
      EXPECT_EQ(std::vector<uint8_t>(fixed.area.begin() + i * 160, fixed.area.begin() + (i + 1) * 160), want) << i;
    }
    // The context remembers the position of the last row it wrote, as global sequence plus index.
    EXPECT_EQ(fixed.ctx.last_gseq, h.seen.back().gseq);
    EXPECT_EQ(fixed.ctx.last_index, h.seen.back().index);
  }
  for (uint32_t extended : {0u, 1u}) {
    Page page(64 * 1024, 100, 1);
    // Must be set before run(), since the encode callback reads it for each transfer. The longer
    // item is 168 bytes, already a multiple of 8, so the row becomes 200 bytes instead of 192.
    page.ctx.extended = extended;
    page.run(h.e());
    std::vector<Row> rows = rows_of(page.area.data(), page.ctx.used_bytes);
    ASSERT_EQ(rows.size(), h.seen.size());
    for (size_t i = 0; i < rows.size(); i++) {
      const Delivered& d = h.seen[i];
      EXPECT_EQ(rows[i].gseq, d.gseq);
      EXPECT_EQ(rows[i].bseq, d.bseq);
      EXPECT_EQ(rows[i].index, d.index);
      EXPECT_EQ(rows[i].lane, d.lane);
      EXPECT_EQ(rows[i].kind, EXPORT_ROW_TRANSFER);
      EXPECT_EQ(rows[i].sub_kind, 0);
      EXPECT_EQ(rows[i].body, expected_item(d, extended != 0)) << i;
    }
  }
}

TEST(ExportPages, HistoryRecordRowsCarryTheSegmentRecordAndAccountTiers) {
  History h;
  for (uint32_t extended : {0u, 1u}) {
    Page page(64 * 1024, 100, 1);
    page.ctx.history_records = 1;
    page.ctx.extended = extended;
    // History rows need the engine to find the segment record. Without it the page stops at its
    // first transfer, as a later test shows.
    page.ctx.engine = h.e();
    page.run(h.e());
    EXPECT_EQ(page.ctx.missing, 0u);
    std::vector<Row> rows = rows_of(page.area.data(), page.ctx.used_bytes);
    ASSERT_EQ(rows.size(), h.seen.size());
    for (size_t i = 0; i < rows.size(); i++) {
      const Delivered& d = h.seen[i];
      TxnSegmentRecord rec;
      // Finds the expected record by transfer id and phase through the engine's own lookup, so the
      // body is checked against a source other than the page's record cache.
      ASSERT_EQ(engine_find_txn_record_by_id_phase(h.e(), UINT64_MAX, d.t.phase, &rec, nullptr, d.t.transfer_id), 0);
      EXPECT_EQ(rows[i].kind, EXPORT_ROW_TRANSFER_HISTORY);
      EXPECT_EQ(rows[i].gseq, d.gseq);
      EXPECT_EQ(rows[i].body,
                expected_history(d, rec, tier_of(d.t.debit_account_id), tier_of(d.t.credit_account_id), extended != 0))
          << i;
    }
  }
}

// Runs the same three-way split over transfer rows and over history rows, then asks for a single
// transfer by its id in an unsplit page.
TEST(ExportPages, PartitionsSplitByGlobalSeqAndTheFilterSelectsOneIdentity) {
  History h;
  std::set<uint64_t> all;
  for (uint32_t history : {0u, 1u}) {
    std::set<uint64_t> union_of_parts;
    for (uint32_t part = 0; part < 3; part++) {
      Page page(64 * 1024, 100, 1);
      page.ctx.part_count = 3;
      page.ctx.part_index = part;
      page.ctx.history_records = history;
      page.ctx.engine = h.e();
      page.run(h.e());
      EXPECT_EQ(page.ctx.missing, 0u);
      for (const Row& r : rows_of(page.area.data(), page.ctx.used_bytes)) {
        // A transfer belongs to the part equal to its global sequence modulo part_count: with
        // three parts, sequence 7 goes to part 1 and sequence 9 to part 0.
        EXPECT_EQ(r.gseq % 3, part);
        // The insert fails if a sequence turned up before, in this part or an earlier one.
        // Together with the size check after the loop this shows that the parts neither overlap
        // nor leave a transfer out.
        EXPECT_TRUE(union_of_parts.insert(r.gseq).second);
      }
    }
    EXPECT_EQ(union_of_parts.size(), h.seen.size());
  }
  // The transfer with the 36-byte transaction id, so the filtered row also covers the full id
  // field.
  const Delivered& pick = h.seen[2];
  Page page(64 * 1024, 100, 1);
  // The filter compares the 32-byte transfer id, not the transaction id text the client sent.
  page.ctx.id_filter = 1;
  memcpy(page.ctx.filter_id, pick.t.transfer_id, 32);
  page.run(h.e());
  std::vector<Row> rows = rows_of(page.area.data(), page.ctx.used_bytes);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].body, expected_item(pick, false));
}

TEST(ExportPages, ARowThatDoesNotFitStopsWithItsSizeAndFitsWithMoreRoom) {
  History h;
  struct Case {
    // The inputs of a case; the next line holds the expected number of rows and the expected
    // needed_bytes.
    uint32_t capacity, max_rows, extended, history;
    uint32_t rows, needed;
  } cases[] = {
      {191, 100, 0, 0, 0, 192},   {192, 100, 0, 0, 1, 192},   {199, 100, 1, 0, 0, 200}, {200, 100, 1, 0, 1, 200},
      {271, 100, 0, 1, 0, 272},   {272, 100, 0, 1, 1, 272},   {279, 100, 1, 1, 0, 280}, {280, 100, 1, 1, 1, 280},
      {64 * 1024, 2, 0, 0, 2, 0}, {64 * 1024, 0, 0, 1, 0, 0},
  };
  // The sizes come in pairs one byte apart. A plain row takes 32 + 160 = 192 bytes: at 191 nothing
  // fits and 192 is reported as needed, while at 192 one row fits and the second one stops the
  // page, again with 192. The same holds for 200, 272 and 280. The last two cases stop at the row
  // limit with plenty of room, and then needed_bytes stays 0.
  for (const Case& k : cases) {
    Page page(k.capacity, k.max_rows, 1);
    page.ctx.extended = k.extended;
    page.ctx.history_records = k.history;
    page.ctx.engine = h.e();
    page.run(h.e());
    EXPECT_EQ(page.ctx.row_count, k.rows) << k.capacity;
    EXPECT_EQ(page.ctx.stopped, 1u) << k.capacity;
    EXPECT_EQ(page.ctx.needed_bytes, k.needed) << k.capacity;
    // The stop position is the first transfer that was not written, which is where the next page
    // has to continue. With k.rows rows written, that is entry k.rows of the replay.
    EXPECT_EQ(page.ctx.stop_gseq, h.seen[k.rows].gseq) << k.capacity;
    EXPECT_EQ(page.ctx.missing, 0u);
    EXPECT_EQ(page.area[k.capacity], 0xEE) << "wrote past the area";
  }
  // The fixed form stops at its row limit, and at its area's end when that is shorter.
  Page fixed(3 * 160 + 100, 5, 0);
  fixed.run(h.e());
  // The area has 3 * 160 + 100 = 580 bytes, so a fourth item would need 60 more, although the row
  // limit of 5 is not reached. No partial item is written.
  EXPECT_EQ(fixed.ctx.row_count, 3u);
  EXPECT_EQ(fixed.ctx.stop_gseq, h.seen[3].gseq);
  EXPECT_EQ(fixed.area[3 * 160 + 100], 0xEE);
  Page limited(100 * 160, 4, 0);
  limited.run(h.e());
  EXPECT_EQ(limited.ctx.row_count, 4u);
  EXPECT_EQ(limited.ctx.stopped, 1u);
  EXPECT_EQ(limited.ctx.stop_gseq, h.seen[4].gseq);
}

TEST(ExportPages, AHistoryPageStopsAtTheFirstTransferWithoutItsRecord) {
  History h;
  {
    // Without an engine no record can be found: the page stops at the first transfer.
    Page page(64 * 1024, 100, 1);
    page.ctx.history_records = 1;
    page.run(h.e());
    // The missing transfer is not skipped and no row is written in its place; the page stops there
    // and names its sequence.
    EXPECT_EQ(page.ctx.row_count, 0u);
    EXPECT_EQ(page.ctx.missing, 1u);
    EXPECT_EQ(page.ctx.first_missing_gseq, h.seen[0].gseq);
    EXPECT_EQ(page.ctx.stopped, 1u);
  }
  // Mid-page: a transfer whose identity has no record in its batch, then one that has.
  Page page(64 * 1024, 100, 1);
  page.ctx.history_records = 1;
  page.ctx.engine = h.e();
  const Delivered& a = h.seen[0];
  const Delivered& b = h.seen[1];
  // From here the callback is called by hand, one transfer at a time, so the test can slip in a
  // transfer the replay would not deliver.
  server_export_cursor_encode_cb(a.lane, a.gseq, a.bseq, a.index, &a.t, &page.ctx);
  LedgerWalDecoded ghost = b.t;
  // Only the last byte of the id changes. Batch, index and phase still match a real record, so the
  // lookup has to compare the whole id to notice that this one has none.
  ghost.transfer_id[31] ^= 0x5A;
  server_export_cursor_encode_cb(b.lane, b.gseq, b.bseq, b.index, &ghost, &page.ctx);
  // This transfer does have a record, but the page has already stopped. It must stay out, or the
  // page would contain a gap that the stop position does not reveal.
  server_export_cursor_encode_cb(b.lane, b.gseq, b.bseq, b.index, &b.t, &page.ctx);
  EXPECT_EQ(page.ctx.row_count, 1u);
  EXPECT_EQ(page.ctx.missing, 1u);
  EXPECT_EQ(page.ctx.first_missing_gseq, b.gseq);
  EXPECT_EQ(page.ctx.stop_gseq, b.gseq);
  // A batch beyond the written history (last complete below it) is missing too.
  Page beyond(64 * 1024, 100, 1);
  beyond.ctx.history_records = 1;
  beyond.ctx.engine = h.e();
  // The batch number lies 50 past the last one posted, so no history exists for it. The made-up
  // sequence 999 comes back unchanged as the first missing one.
  server_export_cursor_encode_cb(0, 999, h.seen.back().bseq + 50, 0, &b.t, &beyond.ctx);
  EXPECT_EQ(beyond.ctx.missing, 1u);
  EXPECT_EQ(beyond.ctx.first_missing_gseq, 999u);
}

TEST(ExportPages, ABatchLargerThanTheRecordCacheIsServedWholeAndThePageMovesOn) {
  History h;
  // Batch B holds 5,000 records, more than the cache's first size; batch B + 1 holds one.
  const uint64_t big = h.seen.back().bseq + 10;
  const uint32_t n = 5000;
  std::vector<TxnSegmentRecord> recs;
  for (uint32_t i = 0; i < n; i++) {
    TxnSegmentRecord r = make_record(big, i, 7000 + i);
    // The checksum is calculated from the filled record and stored last, so any later change to
    // the record's bytes would call for a new one.
    put32(r.bytes + TxnSegmentRecord::CRC, txn_record_crc32(&r));
    recs.push_back(r);
  }
  TxnSegmentRecord after = make_record(big + 1, 0, 99);
  put32(after.bytes + TxnSegmentRecord::CRC, txn_record_crc32(&after));
  // Five writes of 1,000 records, all carrying the same batch number, so the batch is spread over
  // several writes and the cache has to collect all of it.
  for (uint32_t at = 0; at < n; at += 1000) {
    std::vector<uint64_t> ids(1000);
    std::vector<uint32_t> slots(1000);
    ASSERT_EQ(segment_write_txn_batch(h.e()->segments, recs.data() + at, 1000, ids.data(), slots.data()), 0);
  }
  uint64_t after_segment = 0;
  uint32_t after_slot = 0;
  ASSERT_EQ(segment_write_txn_batch(h.e()->segments, &after, 1, &after_segment, &after_slot), 0);
  // Builds the transfer a replay would deliver for a record. Only the id, the two accounts and the
  // phase are filled in; the other fields stay zero, which is enough to find the record and write
  // a row. These records were written to the segments directly, so they have no replayed transfer.
  auto transfer_of = [](const TxnSegmentRecord& r) {
    LedgerWalDecoded t{};
    memcpy(t.transfer_id, r.bytes + TxnSegmentRecord::TRANSFER_ID, 32);
    memcpy(t.debit_account_id, r.bytes + TxnSegmentRecord::DEBIT_ACCOUNT_ID, 16);
    memcpy(t.credit_account_id, r.bytes + TxnSegmentRecord::CREDIT_ACCOUNT_ID, 16);
    t.phase = r.bytes[TxnSegmentRecord::PHASE];
    return t;
  };
  Page page(4 << 20, 10000, 1);
  page.ctx.history_records = 1;
  page.ctx.engine = h.e();
  // Picks records 0, 2500 and 4999. The last is found only if the batch was loaded to its end and
  // not cut at the cache's first size.
  for (uint32_t i : {0u, n / 2, n - 1}) {
    LedgerWalDecoded t = transfer_of(recs[i]);
    server_export_cursor_encode_cb(0, 5000 + i, big, i, &t, &page.ctx);
  }
  LedgerWalDecoded t = transfer_of(after);
  server_export_cursor_encode_cb(0, 9000, big + 1, 0, &t, &page.ctx);
  EXPECT_EQ(page.ctx.missing, 0u);
  EXPECT_EQ(page.ctx.stopped, 0u);
  ASSERT_EQ(page.ctx.row_count, 4u);
  // The cache has grown to hold the whole batch, instead of serving it in pieces.
  EXPECT_GE(page.ctx.cache_capacity, n);
  std::vector<Row> rows = rows_of(page.area.data(), page.ctx.used_bytes);
  // The third row was encoded from record 4999, and a history body begins with the record's first
  // 32 bytes.
  EXPECT_EQ(memcmp(rows[2].body.data(), recs[n - 1].bytes, 32), 0);
  EXPECT_EQ(rows[3].gseq, 9000u);
  // Offset 64 of the body holds the batch number. Seeing big + 1 there shows that the cache was
  // loaded again for the next batch and did not answer from the old one.
  EXPECT_EQ(get_u64le(rows[3].body.data() + 64), big + 1);
}

TEST(ExportPages, MetadataAndConfigFramesBecomeRowsOnlyInTheVariableForm) {
  const uint8_t meta[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  const uint8_t config[] = {0xC0, 0xFF, 0xEE};
  Page page(1024, 10, 1);
  // The frame callback is called directly. The 33 passed after the frame type comes back as the
  // row's sub_kind, and the payload becomes the body unchanged.
  server_export_cursor_frame_cb(0, 41, 40, 0, WAL_FRAME_TYPE_METADATA, 33, 41, meta, sizeof(meta), &page.ctx);
  server_export_cursor_frame_cb(2, 42, 17, 0, WAL_FRAME_TYPE_CONFIG, 0, 42, config, sizeof(config), &page.ctx);
  std::vector<Row> rows = rows_of(page.area.data(), page.ctx.used_bytes);
  ASSERT_EQ(rows.size(), 2u);
  // Eleven bytes are padded to 16 and three to 8, so the rows take 32 + 16 = 48 and 32 + 8 = 40
  // bytes.
  EXPECT_EQ(page.ctx.used_bytes, 48u + 40u);
  EXPECT_EQ(rows[0].kind, EXPORT_ROW_METADATA);
  EXPECT_EQ(rows[0].sub_kind, 33);
  EXPECT_EQ(rows[0].gseq, 41u);
  EXPECT_EQ(rows[0].bseq, 40u);
  EXPECT_EQ(rows[0].body, std::vector<uint8_t>(meta, meta + sizeof(meta)));
  EXPECT_EQ(rows[1].kind, EXPORT_ROW_CLUSTER_CONFIG);
  EXPECT_EQ(rows[1].lane, 2u);
  EXPECT_EQ(rows[1].body, std::vector<uint8_t>(config, config + sizeof(config)));
  // A frame that does not fit stops the page like a transfer row.
  Page tight(47, 10, 1);
  // The area is one byte short of the 48 that this row takes.
  server_export_cursor_frame_cb(0, 43, 1, 0, WAL_FRAME_TYPE_METADATA, 33, 43, meta, sizeof(meta), &tight.ctx);
  EXPECT_EQ(tight.ctx.stopped, 1u);
  EXPECT_EQ(tight.ctx.needed_bytes, 48u);
  EXPECT_EQ(tight.ctx.stop_gseq, 43u);
  // The fixed form has no rows for frames.
  Page fixed(1024, 10, 0);
  server_export_cursor_frame_cb(0, 41, 40, 0, WAL_FRAME_TYPE_METADATA, 33, 41, meta, sizeof(meta), &fixed.ctx);
  EXPECT_EQ(fixed.ctx.row_count, 0u);
  // The frame is passed over without stopping the page, so transfers after it can still be added.
  EXPECT_EQ(fixed.ctx.stopped, 0u);
}

TEST(ExportPages, LargePagesAreReservedWithinTheBudgetAndReleased) {
  TransferEngine te;
  LedgerEngine* e = te.e();
  e->config.export_large_page_budget_bytes = 1000000;
  // Returns a header and a payload with the byte limit at offset 24. The buffer has 64 bytes
  // whatever payload_len claims, so a case can state a length that is too short without the call
  // reading outside the buffer.
  auto cursor_req = [](uint32_t payload_len, uint32_t byte_limit, uint8_t type = MSG_EXPORT_CURSOR) {
    std::pair<WireHeader, std::vector<uint8_t>> out{WireHeader{WIRE_MAGIC, WIRE_VERSION, type, 0, payload_len, 0, 0, 0},
                                                    std::vector<uint8_t>(64, 0)};
    put_u32le(out.second.data() + 24, byte_limit);
    return out;
  };
  struct Case {
    uint8_t type;
    uint32_t payload_len, byte_limit;
    LedgerRole role;
    uint32_t want;
  } cases[] = {
      {MSG_EXPORT_BOOTSTRAP, 48, 300000, LEDGER_ROLE_EXPORTER, 0},
      {MSG_EXPORT_CURSOR, 47, 300000, LEDGER_ROLE_EXPORTER, 0},
      {MSG_EXPORT_CURSOR, 48, 212992, LEDGER_ROLE_EXPORTER, 0},
      {MSG_EXPORT_CURSOR, 48, 300000, LEDGER_ROLE_DENIED, 0},
      {MSG_EXPORT_CURSOR, 48, 300000, LEDGER_ROLE_READ_ONLY, 0},
  };
  // Each case misses one condition: the message type, a payload of at least 48 bytes, a byte limit
  // above 212992, or a role that may export. A result of 0 means no large page was reserved.
  for (const Case& k : cases) {
    auto r = cursor_req(k.payload_len, k.byte_limit, k.type);
    EXPECT_EQ(server_export_page_buf_reserve(e, k.role, &r.first, r.second.data()), k.want);
  }
  EXPECT_EQ(e->export_large_page_bytes_in_use.load(), 0u);
  // Requests that do not qualify for a large page are not counted as refusals; the counter moves
  // only when the budget is what stands in the way.
  EXPECT_EQ(e->export_large_page_budget_refusals.load(), 0u);
  // One byte above the largest limit that needs no reservation.
  auto small = cursor_req(48, 212993);
  // The greatest possible limit is cut down to 0x400000, 4 MiB, as the successful reservation
  // below shows. Its payload length of 64 shows that more than 48 bytes are accepted as well.
  auto huge = cursor_req(64, 0xFFFFFFFF);
  EXPECT_EQ(server_export_page_buf_reserve(e, LEDGER_ROLE_EXPORTER, &small.first, small.second.data()), 212993u);
  // Each reservation is charged its page size plus 24 bytes, here 213017 in total.
  EXPECT_EQ(e->export_large_page_bytes_in_use.load(), 212993u + 24);
  // 4 MiB does not fit the remaining budget: refused and counted.
  EXPECT_EQ(server_export_page_buf_reserve(e, LEDGER_ROLE_CLUSTER_ADMIN, &huge.first, huge.second.data()), 0u);
  EXPECT_EQ(e->export_large_page_budget_refusals.load(), 1u);
  // Exactly enough for both pages with their 24 extra bytes each: 4194328 + 213017 = 4407345. The
  // large page now fits to the last byte, and the small one after it finds nothing left.
  e->config.export_large_page_budget_bytes = 0x400000 + 24 + 212993 + 24;
  EXPECT_EQ(server_export_page_buf_reserve(e, LEDGER_ROLE_CLUSTER_ADMIN, &huge.first, huge.second.data()), 0x400000u);
  EXPECT_EQ(server_export_page_buf_reserve(e, LEDGER_ROLE_EXPORTER, &small.first, small.second.data()), 0u);
  EXPECT_EQ(e->export_large_page_budget_refusals.load(), 2u);
  EngineMetrics m{};
  engine_get_metrics(e, &m);
  EXPECT_EQ(m.export_large_page_bytes_in_use, e->config.export_large_page_budget_bytes);
  EXPECT_EQ(m.export_large_page_budget_refusals_total, 2u);
  // The caller passes the page size that reserve returned, without the extra 24 bytes. The release
  // adds them itself, otherwise 48 bytes would remain in use at the end.
  server_export_page_buf_release(e, 0x400000);
  server_export_page_buf_release(e, 212993);
  EXPECT_EQ(e->export_large_page_bytes_in_use.load(), 0u);
}

TEST(ExportPages, LeaseOwnerOperationWithoutAClusterIsNotAnswered) {
  TransferEngine te;
  // Starts at a value other than 0, so the check below proves that the call itself writes the 0.
  uint8_t answered = 7;
  LedgerStatus st = server_export_lease_owner_proxy_op(te.e(), 2, 42, 9, &answered);
  EXPECT_NE(st, OK);
  EXPECT_EQ(answered, 0);
  // A null engine and a null answered pointer are both accepted, and the status is the same as for
  // an engine without a cluster.
  EXPECT_EQ(server_export_lease_owner_proxy_op(nullptr, 3, 42, 0, nullptr), st);
}

// ---------------------------------------------------------------------------------------------------------------
// Bootstrap

using servertest::Client;
using servertest::EngineUnderTest;
using servertest::Reply;
using servertest::ServerUnderTest;

// Builds the 40-byte request. The section with a and b is the position to resume from, a snapshot
// of 0 lets the server choose one, and 0 for rows or bytes selects the default limit.
std::vector<uint8_t> boot_request(uint64_t snapshot, uint32_t section, uint32_t a, uint32_t b, uint32_t rows,
                                  uint32_t bytes, uint32_t flags = 0) {
  std::vector<uint8_t> p(40, 0xAB);  // the reserved tail is not read
  put_u64le(p.data(), snapshot);
  put_u32le(p.data() + 8, section);
  put_u32le(p.data() + 12, a);
  put_u32le(p.data() + 16, b);
  put_u32le(p.data() + 20, rows);
  put_u32le(p.data() + 24, bytes);
  put_u32le(p.data() + 28, flags);
  return p;
}

struct BootReply {
  uint32_t status, flags;
  uint64_t snapshot;
  uint32_t rows, section, a, b, live;
  std::vector<Row> row;
};

// Sends one request and splits the reply into its 48-byte header and the rows after it. Status,
// flags and position are left for the caller to judge.
BootReply boot(Client& c, const std::vector<uint8_t>& request) {
  Reply r = c.request(MSG_EXPORT_BOOTSTRAP, request);
  EXPECT_EQ(r.type, MSG_REPLY_OK) << r.text;
  BootReply out{};
  // A reply shorter than its header yields zeros instead of a read past the payload.
  if (r.payload.size() < 48) return out;
  const uint8_t* p = r.payload.data();
  // The values are matched to the members of BootReply by position, so both orders have to change
  // together.
  out = BootReply{get_u32le(p),      get_u32le(p + 4),  get_u64le(p + 8),
                  get_u32le(p + 16), get_u32le(p + 20), get_u32le(p + 24),
                  get_u32le(p + 28), get_u32le(p + 32), {}};
  for (int k = 36; k < 48; k++)
    EXPECT_EQ(p[k], 0);
  out.row = rows_of(p + 48, uint32_t(r.payload.size() - 48));
  EXPECT_EQ(out.row.size(), out.rows);
  return out;
}

class ExportBootstrap : public servertest::IngressModelTest {};
SERVERTEST_BOTH_INGRESS_MODELS(ExportBootstrap);

TEST_P(ExportBootstrap, AnEmptyEngineAnswersOneFinalReplyAndAnUnreachedSnapshotIsStatus21) {
  EngineUnderTest node(model());
  ServerUnderTest server(node.e(), SERVER_MODE_CLIENT);
  Client c(server.port());
  // Read before the first request. Nothing is posted in this test, so it must equal the snapshot
  // the server picks.
  uint64_t committed = engine_export_committed_global_seq(node.e());
  BootReply r = boot(c, boot_request(0, 0, 0, 0, 0, 0));
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(r.flags, 0u);
  EXPECT_EQ(r.snapshot, committed);
  EXPECT_EQ(r.rows, 0u);
  // Section 4 is the position after the last section; together with flags of 0 it tells the client
  // that nothing remains.
  EXPECT_EQ(r.section, 4u);
  EXPECT_EQ(r.a, 0u);
  EXPECT_EQ(r.b, 0u);
  EXPECT_EQ(r.live, 0u);

  // The snapshot lies beyond what is committed. The reply repeats the requested snapshot and
  // position unchanged and carries no rows, so the client can send the same request again later.
  BootReply ahead = boot(c, boot_request(committed + 1000, 2, 7, 9, 0, 0));
  EXPECT_EQ(ahead.status, uint32_t(ERR_QUERY_UNAVAILABLE));
  EXPECT_EQ(ahead.snapshot, committed + 1000);
  EXPECT_EQ(ahead.flags, 0u);
  EXPECT_EQ(ahead.rows, 0u);
  EXPECT_EQ(ahead.section, 2u);
  EXPECT_EQ(ahead.a, 7u);
  EXPECT_EQ(ahead.b, 9u);
  EXPECT_EQ(ahead.live, 0u);

  // A section past the end is not an error: the reply is empty and final, and it hands back the
  // position as it was sent.
  BootReply finished = boot(c, boot_request(0, 9, 3, 4, 0, 0));
  EXPECT_EQ(finished.status, 0u);
  EXPECT_EQ(finished.section, 9u);
  EXPECT_EQ(finished.a, 3u);
  EXPECT_EQ(finished.b, 4u);
}

TEST_P(ExportBootstrap, BadRequestsAreRefusedWithTheirTexts) {
  EngineUnderTest node(model());
  ServerUnderTest server(node.e(), SERVER_MODE_CLIENT);
  Client c(server.port());
  struct Case {
    std::vector<uint8_t> payload;
    const char* text;
  } cases[] = {
      {std::vector<uint8_t>(39, 0), "bootstrap: bad payload size"},
      {std::vector<uint8_t>(41, 0), "bootstrap: bad payload size"},
      {boot_request(0, 0, 0, 0, 0, 0, 1), "bootstrap: unsupported flags"},
      {boot_request(0, 0, 0, 0, 0, 1), "bootstrap: max_bytes too small"},
      {boot_request(0, 0, 0, 0, 0, 159), "bootstrap: max_bytes too small"},
  };
  for (const Case& k : cases) {
    Reply r = c.request(MSG_EXPORT_BOOTSTRAP, k.payload);
    EXPECT_EQ(r.status, uint32_t(ERR_WIRE_PARSE)) << k.text;
    EXPECT_EQ(r.text, k.text);
  }
  // 160 is the smallest byte limit accepted, the 48-byte header plus the largest row of 112 bytes.
  // Below it a page might hold no row and a client would not advance. A limit of 0 is also
  // accepted, as the default.
  EXPECT_EQ(boot(c, boot_request(0, 0, 0, 0, 0, 160)).section, 4u);
  std::vector<uint8_t> resp(CONN_REPLY_BUF);
  WireHeader h{WIRE_MAGIC, WIRE_VERSION, MSG_EXPORT_BOOTSTRAP, 0, 40, 0, 0, 0};
  // Calls the handler directly, since the header claims 40 bytes while the payload pointer is
  // null. The error reply it writes has the status at offset 24 and the text from 28 on.
  uint32_t len = server_handle_export_bootstrap(node.e(), &h, nullptr, resp.data());
  ASSERT_GE(len, 28u);
  EXPECT_EQ(get_u32le(resp.data() + 24), uint32_t(ERR_WIRE_PARSE));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(resp.data()) + 28, len - 28), "bootstrap: empty request");
}

// The engine's static state as the bootstrap rows carry it: (byte 29, body) pairs.
std::multiset<std::pair<uint8_t, std::vector<uint8_t>>> expected_state(LedgerEngine* e) {
  // A multiset ignores the order of the rows but keeps repeats, so a row sent twice across two
  // pages makes the comparison fail.
  std::multiset<std::pair<uint8_t, std::vector<uint8_t>>> out;
  std::vector<AccountRecord> accounts(1000);
  // The flatten call returns how many records it wrote, and the resize cuts the vector to that
  // count. The same pattern is used for each directory below.
  accounts.resize(engine_flatten_accounts(e, accounts.data(), 1000));
  for (const AccountRecord& r : accounts) {
    std::vector<uint8_t> b(80, 0);
    memcpy(&b[0], r.bytes, 28);  // id, ledger, currency, tier and flags
    memcpy(&b[32], r.bytes + 64, 16);
    // Any nonzero byte becomes 1, and the value is copied only when it is set. An account without
    // one must have zeros there.
    b[48] = r.bytes[105] != 0 ? 1 : 0;
    if (b[48]) memcpy(&b[56], r.bytes + 112, 8);
    out.insert({1, b});
  }
  std::vector<CurrencyRecord> currencies(CURRENCY_REGISTRY_CAPACITY);
  currencies.resize(currency_directory_flatten(&e->currencies, currencies.data(), CURRENCY_REGISTRY_CAPACITY));
  for (const CurrencyRecord& c : currencies) {
    std::vector<uint8_t> b(64);
    currency_record_encode(&c, b.data());
    // The row carries the encoded record with some bytes cleared; this line and the next clear
    // them in the expected copy. Sources and ledgers are treated the same way with their own
    // ranges.
    memset(&b[10], 0, 6);
    memset(&b[60], 0, 4);
    out.insert({80, b});
  }
  std::vector<SourceRecord> sources(1000);
  sources.resize(source_directory_flatten(&e->sources, sources.data(), 1000));
  for (const SourceRecord& s : sources) {
    std::vector<uint8_t> b(64);
    source_record_encode(&s, b.data());
    memset(&b[41], 0, 3);
    memset(&b[48], 0, 16);
    out.insert({48, b});
  }
  std::vector<LedgerRecord> ledgers(LEDGER_REGISTRY_CAPACITY);
  ledgers.resize(ledger_directory_flatten(&e->ledgers, ledgers.data(), LEDGER_REGISTRY_CAPACITY));
  for (const LedgerRecord& l : ledgers) {
    std::vector<uint8_t> b(40);
    ledger_record_encode(&l, b.data());
    memset(&b[20], 0, 4);
    out.insert({33, b});
    std::vector<uint32_t> allowed(1000);
    // Each allowed source gives a separate 8-byte row of ledger id and source id, so a ledger with
    // three sources adds four rows in all.
    allowed.resize(ledger_source_allow_list_for_ledger(&e->source_allow, l.ledger_id, allowed.data(), 1000));
    for (uint32_t s : allowed) {
      std::vector<uint8_t> p(8);
      put_u32le(p.data(), l.ledger_id);
      put_u32le(p.data() + 4, s);
      out.insert({36, p});
    }
  }
  return out;
}

TEST_P(ExportBootstrap, PagedRepliesCrossEverySectionAndAllowListCutAndAddUpToTheState) {
  EngineUnderTest node(model());
  LedgerEngine* e = node.e();
  // Currencies (more than 256, so none is lost past that count), sources, two ledgers with allow-lists, accounts.
  for (uint32_t i = 0; i < 300; i++) {
    // Gives each currency its own three-letter code: i = 0 becomes XAA, and i = 299 becomes XLN,
    // since 299 / 26 is 11 and the remainder is 13.
    char alpha[4] = {'X', char('A' + i / 26), char('A' + i % 26), 0};
    CurrencyRecord c = regtest::currency(2000 + i, alpha, uint8_t(i % 9), ("currency " + std::to_string(i)).c_str());
    ASSERT_EQ(currency_directory_create(&e->currencies, &c, nullptr), OK) << i;
  }
  for (uint32_t s : {11u, 12u, 13u, 14u}) {
    SourceRecord r = regtest::source(s, ("SRC" + std::to_string(s)).c_str());
    ASSERT_EQ(source_directory_create_exact(&e->sources, &r, nullptr), OK);
  }
  for (uint32_t l : {7u, 8u}) {
    LedgerRecord r = regtest::ledger(l, 840);
    ASSERT_EQ(ledger_directory_create_exact(&e->ledgers, &r, nullptr), OK);
  }
  // Added out of numerical order. Ledger 7 gets three sources and ledger 8 one, which makes ledger
  // 7 the one whose list small pages have to cut.
  for (uint32_t s : {14u, 11u, 13u})
    ASSERT_EQ(ledger_source_allow_add(&e->source_allow, 7, s), OK);
  ASSERT_EQ(ledger_source_allow_add(&e->source_allow, 8, 12), OK);
  for (uint64_t id = 1; id <= 9; id++) {
    AccountCreateRequest r = enginetest::create_req(id, 7, 840, 0, 0, -int64_t(id), int64_t(id) * 10);
    // Only odd ids carry a value: account 3 has 3000, while account 4 must show none even though
    // the field is filled in on the next line.
    r.has_value = id % 2;
    r.value = id * 1000;
    ASSERT_EQ(engine_create_account(e, &r), OK) << id;
  }
  // Taken before the server starts and not refreshed, so the state must stay as it is while the
  // pages are read.
  auto want = expected_state(e);
  ServerUnderTest server(e, SERVER_MODE_CLIENT);
  Client c(server.port());
  struct Limits {
    // 0 selects the default. The byte limits are sums of a 48-byte header and whole rows: 160 has
    // room for one account row of 112, and 48 + 72 + 40 + 40 = 200 for a ledger row with two of
    // its allowed sources.
    uint32_t rows, bytes;
  } limits[] = {{1, 0}, {2, 0}, {3, 48 + 112 + 40}, {0, 160}, {0, 48 + 72 + 40 + 40}, {1024, 0}, {0, 0}};
  // Full row sizes by sub_kind, that is 32 bytes of header plus the body: 80 gives 112, 64 gives
  // 96, 40 gives 72 and 8 gives 40.
  const std::map<uint8_t, uint32_t> size_of = {{1, 112}, {80, 96}, {48, 96}, {33, 72}, {36, 40}};
  for (const Limits& lim : limits) {
    std::multiset<std::pair<uint8_t, std::vector<uint8_t>>> got;
    uint64_t snapshot = 0;
    uint32_t section = 0, a = 0, b = 0;
    bool finished = false, cut_inside_allow_list = false;
    // The bound only ends a paging loop that makes no progress. With one row per page, the 319
    // records set up above need a few hundred pages.
    for (int page = 0; page < 2000 && !finished; page++) {
      // In section 3 the top bit of b marks a position inside the allow-list of a ledger whose own
      // row was already sent. The first row of the next page must then be a source row.
      bool resumes_inside = section == 3 && (b & 0x80000000u) != 0;
      BootReply r = boot(c, boot_request(snapshot, section, a, b, lim.rows, lim.bytes));
      ASSERT_EQ(r.status, 0u);
      // The first reply fixes the snapshot, and later requests name it, so all pages describe the
      // same point.
      if (snapshot == 0) snapshot = r.snapshot;
      EXPECT_EQ(r.snapshot, snapshot);
      EXPECT_EQ(r.live, 9u);
      EXPECT_LE(r.rows, lim.rows == 0 ? 256u : lim.rows);
      uint32_t bytes = 48;
      for (uint32_t k = 0; k < r.row.size(); k++) {
        const Row& row = r.row[k];
        EXPECT_EQ(row.gseq, snapshot);
        EXPECT_EQ(row.bseq, 0u);
        // The index counts from 0 again in each reply.
        EXPECT_EQ(row.index, k);
        EXPECT_EQ(row.lane, 0u);
        EXPECT_EQ(row.kind, EXPORT_ROW_BOOTSTRAP);
        // An unknown sub_kind makes at() throw, so an unexpected kind of row fails the test here.
        bytes += size_of.at(row.sub_kind);
        if (resumes_inside && k == 0) {
          EXPECT_EQ(row.sub_kind, 36) << "the ledger row is not repeated";
        }
        got.insert({row.sub_kind, row.body});
      }
      EXPECT_LE(bytes, lim.bytes == 0 ? 212992u : lim.bytes);
      // Bit 0 of the flags means that more pages follow.
      finished = (r.flags & 1) == 0;
      if (finished) {
        EXPECT_EQ(r.section, 4u);
        EXPECT_EQ(r.a, 0u);
        EXPECT_EQ(r.b, 0u);
      } else if (r.section == 3 && (r.b & 0x80000000u) != 0 && r.a != 0) {
        cut_inside_allow_list = true;
      }
      // The returned position is sent back unchanged with the next request; the test looks at it
      // but does not compute one itself.
      section = r.section;
      a = r.a;
      b = r.b;
    }
    EXPECT_TRUE(finished) << lim.rows << "/" << lim.bytes;
    EXPECT_TRUE(got == want) << lim.rows << "/" << lim.bytes << ": " << got.size() << " rows, want " << want.size();
    // Ledger 7 takes four rows, its own and three sources. With one or two rows per page they
    // cannot share a page, so a cut inside the list must have been seen.
    if (lim.rows != 0 && lim.rows <= 2) {
      EXPECT_TRUE(cut_inside_allow_list) << lim.rows;
    }
  }
}

}  // namespace
