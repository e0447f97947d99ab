// Full-copy sync message codecs (record digest 102/0x90, record page 103/0x91): each layout at its offsets, round
// trips, and the decoders' refusals (wrong sizes, magic or version, row counts that do not match the length, rows
// that fail their CRC, a digest or rows beside a refusal).
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "cluster/ledger_migrate.h"
#include "foundation/ledger_crc32.h"
#include "foundation/ledger_endian.h"
#include "store/ledger_segment.h"

namespace {

// Compares the magic and the little-endian version, 3. It stops at six bytes because byte 6 is not
// fixed: the digest and page replies keep key_format there, while the digest request holds zero.
void expect_prefix(const uint8_t* p) {
  const uint8_t want[6] = {'R', 'G', 'I', 'M', 3, 0};
  EXPECT_EQ(memcmp(p, want, 6), 0);
}

TEST(MigrateRecWire, DigestRequestLayoutRoundTripAndRefusals) {
  MigRecDigestRequest req{0x0102030405060708ULL, 100, 200, 750, MIG_REC_KIND_ACCOUNT};
  // One spare byte keeps the 41-byte decode below inside the array, and makes the encoder return
  // the message size, 40, rather than the capacity it was given, 41.
  uint8_t buf[MIG_REC_DIGEST_REQUEST_BYTES + 1];
  EXPECT_EQ(mig_wire_rec_digest_request_encode(buf, MIG_REC_DIGEST_REQUEST_BYTES - 1, &req), -1);
  ASSERT_EQ(mig_wire_rec_digest_request_encode(buf, sizeof(buf), &req), 40);
  expect_prefix(buf);
  EXPECT_EQ(get_u16le(buf + 6), 0u);
  EXPECT_EQ(get_u64le(buf + 8), req.requester);
  EXPECT_EQ(get_u64le(buf + 16), 100u);
  EXPECT_EQ(get_u64le(buf + 24), 200u);
  EXPECT_EQ(get_u32le(buf + 32), 750u);
  EXPECT_EQ(get_u32le(buf + 36), 1u);

  MigRecDigestRequest back{};
  ASSERT_EQ(mig_wire_rec_digest_request_decode(buf, 40, &back), 0);
  // Each field of req is non-zero, so one the decoder left out would still be zero from back{} and
  // fail this compare.
  EXPECT_EQ(memcmp(&back, &req, sizeof(req)), 0);
  // Only the exact size is a request; the range and kind are the source's to judge.
  EXPECT_EQ(mig_wire_rec_digest_request_decode(buf, 39, &back), -1);
  EXPECT_EQ(mig_wire_rec_digest_request_decode(buf, 41, &back), -1);
  put_u32le(buf + 36, 7);
  EXPECT_EQ(mig_wire_rec_digest_request_decode(buf, 40, &back), 0);
  EXPECT_EQ(back.kind, 7u);
  buf[4] = 2;
  EXPECT_EQ(mig_wire_rec_digest_request_decode(buf, 40, &back), -2);
  // The version is put back before the magic is damaged, so the second -2 can only come from the
  // magic.
  buf[4] = 3;
  buf[0] ^= 1;
  EXPECT_EQ(mig_wire_rec_digest_request_decode(buf, 40, &back), -2);
}

TEST(MigrateRecWire, DigestReplyLayoutRoundTripAndRefusals) {
  MigRecDigestReply reply{};
  reply.key_format = 1;
  reply.source_node_id = 3;
  reply.status = 0;
  reply.retry_after_ms = 0;
  reply.lo = 800;
  reply.hi = 900;
  reply.history_floor = 64;
  reply.digest = HistoryDigest128{5, 0x1111222233334444ULL, 0x5555666677778888ULL};
  reply.rows = 5;
  uint8_t buf[MIG_REC_DIGEST_REPLY_BYTES];
  EXPECT_EQ(mig_wire_rec_digest_reply_encode(buf, 79, &reply), -1);
  // The 0xEE fill exposes bytes the encoder skips: byte 7 and the status word at 16 have to be
  // written even though their value is zero.
  memset(buf, 0xEE, sizeof(buf));
  ASSERT_EQ(mig_wire_rec_digest_reply_encode(buf, sizeof(buf), &reply), 80);
  expect_prefix(buf);
  EXPECT_EQ(buf[6], 1);
  EXPECT_EQ(buf[7], 0);
  EXPECT_EQ(get_u64le(buf + 8), 3u);
  EXPECT_EQ(get_u32le(buf + 16), 0u);
  EXPECT_EQ(get_u64le(buf + 24), 800u);
  EXPECT_EQ(get_u64le(buf + 32), 900u);
  EXPECT_EQ(get_u64le(buf + 40), 64u);
  EXPECT_EQ(get_u64le(buf + 48), 5u);
  EXPECT_EQ(get_u64le(buf + 56), reply.digest.sum_a);
  EXPECT_EQ(get_u64le(buf + 64), reply.digest.sum_b);
  EXPECT_EQ(get_u64le(buf + 72), 5u);

  MigRecDigestReply back{};
  ASSERT_EQ(mig_wire_rec_digest_reply_decode(buf, 80, &back), 0);
  EXPECT_EQ(back.key_format, 1);
  EXPECT_EQ(back.source_node_id, 3u);
  EXPECT_EQ(back.lo, 800u);
  EXPECT_EQ(back.hi, 900u);
  EXPECT_EQ(back.history_floor, 64u);
  EXPECT_TRUE(ledger_digest128_equal(&back.digest, &reply.digest));
  EXPECT_EQ(back.rows, 5u);
  EXPECT_EQ(mig_wire_rec_digest_reply_decode(buf, 79, &back), -1);
  // A digest beside a refusal is not one the source vouches for; rows read before a deadline may stand.
  put_u32le(buf + 16, 4);
  // Status 4 now sits beside the digest encoded for status 0, so a message of the right size,
  // magic and version is refused with -3 for its contents.
  EXPECT_EQ(mig_wire_rec_digest_reply_decode(buf, 80, &back), -3);
  // Bytes 48 to 71 are the digest's three u64 words. The row count at 72 stays 5, and the decode
  // accepts it beside status 4.
  memset(buf + 48, 0, 24);
  EXPECT_EQ(mig_wire_rec_digest_reply_decode(buf, 80, &back), 0);
  EXPECT_EQ(back.status, 4u);
  EXPECT_EQ(back.rows, 5u);
  put_u16le(buf + 4, 4);
  EXPECT_EQ(mig_wire_rec_digest_reply_decode(buf, 80, &back), -2);
}

TEST(MigrateRecWire, PageRequestLayoutAndRoundTrip) {
  MigRecPageRequest req{};
  req.requester = 2;
  req.lo = 10;
  req.hi = 20;
  req.page_size = 0;
  req.has_cursor = 1;
  req.budget_ms = 40;
  req.kind = MIG_REC_KIND_TXN;
  // The cursor becomes the bytes 1 to 96, each different and none zero, so a shifted, shortened or
  // skipped copy cannot match.
  for (uint32_t i = 0; i < MIG_PAGE_POSITION_BYTES; i++)
    req.cursor[i] = uint8_t(i + 1);
  uint8_t buf[MIG_REC_PAGE_REQUEST_BYTES];
  EXPECT_EQ(mig_wire_rec_page_request_encode(buf, 143, &req), -1);
  ASSERT_EQ(mig_wire_rec_page_request_encode(buf, sizeof(buf), &req), 144);
  expect_prefix(buf);
  EXPECT_EQ(get_u64le(buf + 8), 2u);
  EXPECT_EQ(get_u64le(buf + 16), 10u);
  EXPECT_EQ(get_u64le(buf + 24), 20u);
  EXPECT_EQ(get_u32le(buf + 32), 0u);
  EXPECT_EQ(get_u32le(buf + 36), 1u);
  EXPECT_EQ(get_u32le(buf + 40), 40u);
  EXPECT_EQ(get_u32le(buf + 44), 0u);
  EXPECT_EQ(memcmp(buf + 48, req.cursor, 96), 0);
  MigRecPageRequest back{};
  ASSERT_EQ(mig_wire_rec_page_request_decode(buf, 144, &back), 0);
  EXPECT_EQ(memcmp(&back, &req, sizeof(req)), 0);
  EXPECT_EQ(mig_wire_rec_page_request_decode(buf, 143, &back), -1);
  EXPECT_EQ(mig_wire_rec_page_request_decode(buf, 145, &back), -1);
  put_u32le(buf, 0);
  EXPECT_EQ(mig_wire_rec_page_request_decode(buf, 144, &back), -2);
}

// A kind 1 page of 10 rows is 160 + 960 bytes and its CRC covers exactly the 960 row bytes.
TEST(MigrateRecWire, PageReplyLayoutCrcAndRefusals) {
  std::vector<uint8_t> rows(10 * MIG_ACCOUNT_ROW_BYTES);
  // Each byte is 7 above the one before it, modulo 256, so neighbouring rows differ (96 * 7 leaves
  // 160) and two of them swapped would show.
  for (size_t i = 0; i < rows.size(); i++)
    rows[i] = uint8_t(i * 7 + 1);
  MigRecPageReplyHeader h{};
  h.key_format = 2;
  h.source_node_id = 4;
  h.lo = 1;
  h.hi = 99;
  h.count = 10;
  h.more = 1;
  h.crc = 0xDEADBEEF;  // ignored: the encoder computes it
  h.history_floor = 7;
  for (uint32_t i = 0; i < MIG_PAGE_POSITION_BYTES; i++)
    h.cursor[i] = uint8_t(0x80 + i);
  std::vector<uint8_t> buf(MIG_REC_PAGE_HEADER_BYTES + rows.size());
  EXPECT_EQ(mig_wire_rec_page_reply_encode(buf.data(), uint32_t(buf.size() - 1), MIG_REC_KIND_ACCOUNT, &h, rows.data()),
            -1);
  EXPECT_EQ(mig_wire_rec_page_reply_encode(buf.data(), uint32_t(buf.size()), 2, &h, rows.data()), -1);
  ASSERT_EQ(mig_wire_rec_page_reply_encode(buf.data(), uint32_t(buf.size()), MIG_REC_KIND_ACCOUNT, &h, rows.data()),
            160 + 960);
  const uint8_t* p = buf.data();
  expect_prefix(p);
  EXPECT_EQ(p[6], 2);
  EXPECT_EQ(get_u64le(p + 8), 4u);
  EXPECT_EQ(get_u32le(p + 40), 10u);
  EXPECT_EQ(get_u32le(p + 44), 1u);
  EXPECT_EQ(get_u32le(p + 48), wal_crc32(rows.data(), 960));
  EXPECT_EQ(get_u32le(p + 52), 0u);
  EXPECT_EQ(get_u64le(p + 56), 7u);
  EXPECT_EQ(memcmp(p + 64, h.cursor, 96), 0);
  EXPECT_EQ(memcmp(p + 160, rows.data(), 960), 0);

  MigRecPageReplyHeader back{};
  const uint8_t* back_rows = nullptr;
  ASSERT_EQ(mig_wire_rec_page_reply_decode(p, 1120, MIG_REC_KIND_ACCOUNT, &back, &back_rows), 0);
  // The decoder copies the header fields out but only points at the rows, so back_rows is valid no
  // longer than the message buffer.
  EXPECT_EQ(back_rows, p + 160);
  EXPECT_EQ(back.count, 10u);
  EXPECT_EQ(back.more, 1u);
  EXPECT_EQ(back.crc, wal_crc32(rows.data(), 960));
  EXPECT_EQ(back.history_floor, 7u);
  EXPECT_EQ(memcmp(back.cursor, h.cursor, 96), 0);

  // mutate damages a good 1120-byte page, or is null when the length or the kind alone is wrong.
  // len is how much of the page the decoder gets.
  struct Case {
    const char* what;
    uint32_t len, kind;
    void (*mutate)(uint8_t*);
    int want;
  };
  // The codes separate the causes: -1 for no full header or no such kind, -2 for the version, -3
  // for a length, count or status at odds with the rows, -4 for the CRC. Read as kind 0, ten rows
  // of 384 bytes would need 3840, not 960, hence -3. Byte 160 + 959 is the last one, so the CRC
  // must reach the very end.
  const Case cases[] = {
      {"short of a header", 159, MIG_REC_KIND_ACCOUNT, nullptr, -1},
      {"unknown kind", 1120, 2, nullptr, -1},
      {"read as kind 0 rows", 1120, MIG_REC_KIND_TXN, nullptr, -3},
      {"one byte short", 1119, MIG_REC_KIND_ACCOUNT, nullptr, -3},
      {"bad version", 1120, MIG_REC_KIND_ACCOUNT, [](uint8_t* b) { put_u16le(b + 4, 2); }, -2},
      {"count above 512", 1120, MIG_REC_KIND_ACCOUNT, [](uint8_t* b) { put_u32le(b + 40, 513); }, -3},
      {"rows beside a refusal", 1120, MIG_REC_KIND_ACCOUNT, [](uint8_t* b) { put_u32le(b + 16, 3); }, -3},
      {"a row byte flipped", 1120, MIG_REC_KIND_ACCOUNT, [](uint8_t* b) { b[160 + 959] ^= 0x40; }, -4},
      {"the crc flipped", 1120, MIG_REC_KIND_ACCOUNT, [](uint8_t* b) { b[48] ^= 1; }, -4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> copy(buf);
    if (c.mutate != nullptr) c.mutate(copy.data());
    std::vector<uint8_t> exact(copy.begin(), copy.begin() + c.len);  // ASan sees any read past len
    EXPECT_EQ(mig_wire_rec_page_reply_decode(exact.data(), c.len, c.kind, &back, &back_rows), c.want);
  }
}

// The source builds rows in place behind the header; a refusal carries no rows and its status word in the cursor.
TEST(MigrateRecWire, PageReplyInPlaceRowsAndRefusals) {
  std::vector<uint8_t> buf(MIG_REC_PAGE_HEADER_BYTES + 2 * MIG_TXN_ROW_BYTES);
  for (size_t i = MIG_REC_PAGE_HEADER_BYTES; i < buf.size(); i++)
    buf[i] = uint8_t(i);
  // A copy taken before the encode. The encoder is handed a row pointer that is already the
  // destination, 160 bytes into buf, and the rows must survive the header being written in front
  // of them.
  std::vector<uint8_t> rows(buf.begin() + MIG_REC_PAGE_HEADER_BYTES, buf.end());
  MigRecPageReplyHeader h{};
  h.count = 2;
  ASSERT_EQ(mig_wire_rec_page_reply_encode(buf.data(), uint32_t(buf.size()), MIG_REC_KIND_TXN, &h,
                                           buf.data() + MIG_REC_PAGE_HEADER_BYTES),
            int(buf.size()));
  EXPECT_EQ(memcmp(buf.data() + MIG_REC_PAGE_HEADER_BYTES, rows.data(), rows.size()), 0);
  EXPECT_EQ(get_u32le(buf.data() + 48), wal_crc32(rows.data(), rows.size()));

  h.status = 5;
  EXPECT_EQ(mig_wire_rec_page_reply_encode(buf.data(), uint32_t(buf.size()), MIG_REC_KIND_TXN, &h, rows.data()), -1);
  h.count = 0;
  h.retry_after_ms = mig_rec_retry_hint_ms(5);
  put_u32le(h.cursor, 5);
  // With no rows a null pointer is accepted, and the result is the bare 160-byte header although
  // buf has room for 928.
  ASSERT_EQ(mig_wire_rec_page_reply_encode(buf.data(), uint32_t(buf.size()), MIG_REC_KIND_TXN, &h, nullptr), 160);
  MigRecPageReplyHeader back{};
  const uint8_t* back_rows = nullptr;
  ASSERT_EQ(mig_wire_rec_page_reply_decode(buf.data(), 160, MIG_REC_KIND_TXN, &back, &back_rows), 0);
  EXPECT_EQ(back.status, 5u);
  EXPECT_EQ(back.retry_after_ms, 10u);
  EXPECT_EQ(back.count, 0u);
  EXPECT_EQ(get_u32le(back.cursor), 5u);
  // A refusal still carries a CRC, the one over zero bytes, so wal_crc32 has to take a null
  // pointer with length 0.
  EXPECT_EQ(back.crc, wal_crc32(nullptr, 0));
}

TEST(MigrateRecWire, RetryHintsAndRowSizes) {
  struct Hint {
    int32_t status;
    uint32_t ms;
  };
  // Of these only 3, 5 and 17 have a wait. The zeros pin the neighbours on both sides, so a range
  // check in place of exact values would fail.
  for (Hint h : {Hint{0, 0}, Hint{1, 0}, Hint{2, 0}, Hint{3, 100}, Hint{4, 0}, Hint{5, 10}, Hint{6, 0}, Hint{16, 0},
                 Hint{17, 50}, Hint{18, 0}, Hint{19, 0}})
    EXPECT_EQ(mig_rec_retry_hint_ms(h.status), h.ms) << h.status;
  EXPECT_EQ(mig_rec_row_bytes(0), 384u);
  EXPECT_EQ(mig_rec_row_bytes(1), 96u);
  // Zero marks a kind without rows, the same kind 2 that the page encoder and decoder refuse with
  // -1.
  EXPECT_EQ(mig_rec_row_bytes(2), 0u);
}

TEST(MigrateRecWire, TxnCursorRoundTrip) {
  SegmentHistoryKey k{};
  k.batch_seq = 0x0102030405060708ULL;
  k.index = 0x11223344;
  k.kind = 3;
  // The accounts and the transfer id get separate byte ranges (from 0x20, 0x40 and 0x60), so
  // mixing them up between put and get would change the key that comes back.
  for (int i = 0; i < 16; i++) {
    k.first_account[i] = uint8_t(0x20 + i);
    k.second_account[i] = uint8_t(0x40 + i);
  }
  for (int i = 0; i < 32; i++)
    k.transfer_id[i] = uint8_t(0x60 + i);
  k.segment_id = 0x7777;
  k.slot = 0x99;
  uint8_t out[MIG_PAGE_POSITION_BYTES];
  // Filled with 0xFF so that the last word, bytes 92 to 95, reads 0 only if the put clears it.
  memset(out, 0xFF, sizeof(out));
  mig_rec_txn_cursor_put(&k, out);
  EXPECT_EQ(get_u64le(out), k.batch_seq);
  EXPECT_EQ(get_u32le(out + 8), k.index);
  EXPECT_EQ(out[12], 3);
  EXPECT_EQ(get_u64le(out + 80), 0x7777u);
  EXPECT_EQ(get_u32le(out + 88), 0x99u);
  EXPECT_EQ(get_u32le(out + 92), 0u);
  // back starts uninitialised, so the byte compare below depends on the get writing the whole
  // struct, padding included if there is any.
  SegmentHistoryKey back;
  mig_rec_txn_cursor_get(out, &back);
  EXPECT_EQ(segment_history_key_cmp(&back, &k), 0);
  EXPECT_EQ(memcmp(&back, &k, sizeof(k)), 0);
}

}  // namespace
