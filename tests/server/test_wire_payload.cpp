// The write payloads: record bytes at their offsets, the TxnId clamp, the flag masks, the batch containers'
// count and length checks (nothing written on refusal), the reply encoders and their inverse decoders, the
// account key and update records, and a wire batch carried through a real engine and back.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "engine/transfer_test_support.h"
#include "foundation/ledger_status.h"
#include "server/ledger_wire_payload.h"

namespace {

// Readers written here, so byte checks do not lean on the helpers the codec uses.
uint32_t rd32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
// The low word comes first, so both halves are little-endian and the result does not depend on the
// host's byte order.
uint64_t rd64(const uint8_t* p) { return uint64_t(rd32(p)) | uint64_t(rd32(p + 4)) << 32; }
void wr32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++)
    p[i] = uint8_t(v >> (8 * i));
}
void wr64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++)
    p[i] = uint8_t(v >> (8 * i));
}

// An empty range counts as zero, so a caller passing n = 0 gets true.
bool all_zero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (p[i] != 0) return false;
  return true;
}

// The step of 3 makes the 16 bytes of an id differ from one another: seed 0x30 gives 0x30, 0x33
// and so on up to 0x5D. An id copied from a shifted offset, or swapped with one of another seed,
// then fails memcmp.
void fill_id(uint8_t out[16], uint8_t seed) {
  for (int i = 0; i < 16; i++)
    out[i] = uint8_t(seed + 3 * i);
}

// The text may hold at most 36 bytes, which leaves the last of the 37 as NUL. Clearing the whole
// array first matters because the comparison helpers check all 37 bytes, not just the text.
void set_txn(char txn_id[37], uint8_t* txn_id_len, const std::string& text) {
  memset(txn_id, 0, 37);
  memcpy(txn_id, text.data(), text.size());
  *txn_id_len = uint8_t(text.size());
}

// Builds a request that survives encoding and decoding unchanged. The number fields carry
// different high bytes, so two fields swapped by the codec cannot compare equal, and item_index
// stays 0 because the decoder returns 0 for it.
TransferRequest make_request(uint32_t i) {
  TransferRequest r;
  memset(&r, 0, sizeof(r));
  set_txn(r.txn_id, &r.txn_id_len, "txn-" + std::to_string(i));
  r.source_id = 0x11000000u + i;
  r.ledger_id = 0x22000000u + i;
  fill_id(r.debit_account_id, uint8_t(0x30 + i));
  fill_id(r.credit_account_id, uint8_t(0x80 + i));
  r.amount = uint64_t(-int64_t(1000 + i));  // negative on the wire: the bits pass unchanged
  r.reservation = 0xA5A5000000000000ULL + i;
  // Bits 0x04 and 0x08 are never set, because the plain decoder clears them and a round trip would
  // then differ. For example, i = 0 gives 0xF0, i = 1 gives 0xE3 and i = 3 gives 0xE0.
  r.flags = uint8_t((i % 2 == 0 ? 0x10 : 0x00) | (i % 4 == 1 ? 0x03 : 0x00) | 0xE0);
  r.currency_id = 0x33000000u + i;
  r.reason = 0xFFFF0000u + i;
  return r;
}

// The tiered counterpart of make_request. reason and the reserved fields stay 0 because the wire
// does not carry them, and a decoded record has them as 0.
TieredTransferRequest make_tiered(uint32_t i) {
  TieredTransferRequest r;
  memset(&r, 0, sizeof(r));
  set_txn(r.txn_id, &r.txn_id_len, "tiered-" + std::to_string(i));
  // These are the two bits that the plain decoder would clear. Even i gives 0x0C and odd i gives
  // 0x08, so the round trips show that the tiered decoder keeps them.
  r.flags = uint8_t(0x08 | (i % 2 == 0 ? 0x04 : 0x00));
  r.source_id = 0x44000000u + i;
  r.ledger_id = 0x55000000u + i;
  r.currency_id = 0x66000000u + i;
  r.amount = -int64_t(7000 + i);
  r.reservation = 0x5A5A000000000000ULL + i;
  fill_id(r.debit_position_account_id, uint8_t(0x10 + i));
  fill_id(r.credit_position_account_id, uint8_t(0x40 + i));
  fill_id(r.debit_settlement_account_id, uint8_t(0x70 + i));
  fill_id(r.credit_settlement_account_id, uint8_t(0xA0 + i));
  return r;
}

AccountSnapshot make_snapshot(int64_t base) {
  AccountSnapshot s;
  memset(&s, 0x7E, sizeof(s));  // fields the wire does not carry are noisy, so a leak shows
  s.posted = base;
  // The two balances differ in sign and size, so reading one in place of the other shows: a base
  // of 100 gives posted 100 and available -101.
  s.available = -base - 1;
  return s;
}

TransferResult make_result(uint32_t i) {
  TransferResult r;
  memset(&r, 0, sizeof(r));
  for (int k = 0; k < 32; k++)
    r.identity[k] = uint8_t(0xC0 + i + k);
  r.debit = make_snapshot(100 + i);
  r.credit = make_snapshot(200 + i);
  // The set second byte shows whether the encoder cuts the value to one byte: i = 4 gives 0x0104,
  // and 0x04 is what the wire holds.
  r.phase = 0x0100 + (i % 7);  // only the low byte is on the wire
  r.status = i % 3 == 0 ? OK : ERR_LIMIT;
  r.seq = int64_t(0x0123456789A0ULL + i);
  r.timestamp = 0xFEDCBA9876540000ULL + i;
  r.frame_index = 0x00AB0000u + i;
  // Neither flag is on the wire. Setting both to 1 here lets the decode test prove that they come
  // back as 0 and are not carried over by accident.
  r.undone = 1;
  r.duplicate = 1;
  return r;
}

TieredTransferResult make_tiered_result(uint32_t i) {
  TieredTransferResult r;
  memset(&r, 0, sizeof(r));
  for (int k = 0; k < 32; k++)
    r.identity[k] = uint8_t(0x20 + i + k);
  // The four legs start a thousand apart, so a leg written into another's place cannot match for
  // the small values of i used in the checks.
  r.debit_position = make_snapshot(1000 + i);
  r.credit_position = make_snapshot(2000 + i);
  r.debit_settlement = make_snapshot(3000 + i);
  r.credit_settlement = make_snapshot(4000 + i);
  r.phase = 0x0200 + (i % 7);
  r.status = i % 2 == 0 ? OK : ERR_NOT_FOUND;
  r.seq = int64_t(0x0A0B0C0D00ULL + i);
  r.timestamp = 0x1122334455660000ULL + i;
  r.frame_index = 0x00CD0000u + i;
  // The reserved word is all ones so that copying it to the wire would break the check for a zero
  // tail in the result record.
  r.reserved = 0xFFFFFFFFu;
  return r;
}

AccountCreateRequest make_account(uint32_t i) {
  AccountCreateRequest a;
  memset(&a, 0, sizeof(a));
  fill_id(a.account_id, uint8_t(0x90 + i));
  a.ledger = 0x01000000u + i;
  a.currency = 0x02000000u + i;
  // The tier has its top bit set while it shares a 32-bit word with the flags. A sign-extending
  // conversion would spill ones into the flags half: i = 1 gives tier 0x8002 and flags 0x0102,
  // which must pack to 0x01028002.
  a.tier = uint16_t(0x8001 + i);
  a.flags = uint16_t(0x0103 ^ i);
  a.limit_low = INT64_MIN + int64_t(i);
  a.limit_high = INT64_MAX - int64_t(i);
  a.has_value = uint8_t(i % 2);
  // The value is set only together with its flag. An absent value is sent and decoded as 0, so a
  // value left here with has_value 0 would not survive the round trip.
  a.value = a.has_value != 0 ? 0xBEEF000000000000ULL + i : 0;
  return a;
}

void expect_same_request(const TransferRequest& a, const TransferRequest& b) {
  EXPECT_EQ(a.txn_id_len, b.txn_id_len);
  // The whole 37-byte array is compared, so leftover bytes after a short id count as a difference,
  // not only wrong text.
  EXPECT_EQ(memcmp(a.txn_id, b.txn_id, sizeof(a.txn_id)), 0);
  EXPECT_EQ(a.source_id, b.source_id);
  EXPECT_EQ(a.ledger_id, b.ledger_id);
  EXPECT_EQ(memcmp(a.debit_account_id, b.debit_account_id, 16), 0);
  EXPECT_EQ(memcmp(a.credit_account_id, b.credit_account_id, 16), 0);
  EXPECT_EQ(a.amount, b.amount);
  EXPECT_EQ(a.reservation, b.reservation);
  EXPECT_EQ(a.flags, b.flags);
  EXPECT_EQ(a.currency_id, b.currency_id);
  EXPECT_EQ(a.item_index, b.item_index);
  EXPECT_EQ(a.reason, b.reason);
}

void expect_same_tiered(const TieredTransferRequest& a, const TieredTransferRequest& b) {
  EXPECT_EQ(a.txn_id_len, b.txn_id_len);
  EXPECT_EQ(memcmp(a.txn_id, b.txn_id, sizeof(a.txn_id)), 0);
  EXPECT_EQ(a.flags, b.flags);
  EXPECT_EQ(a.reserved0, b.reserved0);
  EXPECT_EQ(a.source_id, b.source_id);
  EXPECT_EQ(a.ledger_id, b.ledger_id);
  EXPECT_EQ(a.currency_id, b.currency_id);
  EXPECT_EQ(a.reason, b.reason);
  EXPECT_EQ(a.amount, b.amount);
  EXPECT_EQ(a.reservation, b.reservation);
  EXPECT_EQ(memcmp(a.debit_position_account_id, b.debit_position_account_id, 16), 0);
  EXPECT_EQ(memcmp(a.credit_position_account_id, b.credit_position_account_id, 16), 0);
  EXPECT_EQ(memcmp(a.debit_settlement_account_id, b.debit_settlement_account_id, 16), 0);
  EXPECT_EQ(memcmp(a.credit_settlement_account_id, b.credit_settlement_account_id, 16), 0);
  EXPECT_EQ(memcmp(a.reserved2, b.reserved2, sizeof(a.reserved2)), 0);
}

void expect_same_account(const AccountCreateRequest& a, const AccountCreateRequest& b) {
  EXPECT_EQ(memcmp(a.account_id, b.account_id, 16), 0);
  EXPECT_EQ(a.ledger, b.ledger);
  EXPECT_EQ(a.currency, b.currency);
  EXPECT_EQ(a.tier, b.tier);
  EXPECT_EQ(a.flags, b.flags);
  EXPECT_EQ(a.limit_low, b.limit_low);
  EXPECT_EQ(a.limit_high, b.limit_high);
  EXPECT_EQ(a.has_value, b.has_value);
  EXPECT_EQ(a.value, b.value);
}

// A snapshot as the reply decoder gives it back: the two balances only.
void expect_balances(const AccountSnapshot& decoded, const AccountSnapshot& sent) {
  // The snapshot sent was filled with 0x7E before its balances were set. The zero checks below
  // therefore fail if one of those other fields reaches the decoded result.
  EXPECT_EQ(decoded.posted, sent.posted);
  EXPECT_EQ(decoded.available, sent.available);
  EXPECT_TRUE(all_zero(decoded.account_id, 16));
  EXPECT_EQ(decoded.credits_posted, 0u);
  EXPECT_EQ(decoded.debits_pending, 0u);
  EXPECT_EQ(decoded.pending, 0);
  EXPECT_EQ(decoded.account_word, 0u);
}

// A container of count items whose bytes are all set (decodable by every decoder), then `extra` more bytes.
std::vector<uint8_t> container(uint32_t count, uint32_t item_size, uint32_t length) {
  // count and length are independent, so a test can ask for a container whose count promises more
  // than its bytes hold. The pattern depends only on the position, so two containers with the same
  // count agree on the bytes they share.
  std::vector<uint8_t> p(length, 0);
  for (uint32_t i = 4; i < length; i++)
    p[i] = uint8_t(i * 7 + 1);
  // A payload under 4 bytes has no room for the count, and writing it would run past the vector.
  if (length >= 4) wr32(p.data(), count);
  return p;
}

TEST(WirePayload, TransferRecordFieldsSitAtTheirOffsets) {
  TransferRequest r = make_request(5);
  set_txn(r.txn_id, &r.txn_id_len, "abcdefghijklmnopqrstuvwxyz0123456789");  // 36 bytes
  r.item_index = 0xDEADBEEFu;                                                // engine-only: must not reach the wire
  uint8_t out[WIRE_TRANSFER_RECORD_SIZE];
  // The 0xEE fill makes a byte the encoder skips visible. The reserved ranges checked below must
  // be written as zeros, not merely left alone.
  memset(out, 0xEE, sizeof(out));
  wire_encode_transfer(&r, out);

  EXPECT_EQ(out[0x00], 36);
  EXPECT_EQ(memcmp(out + 0x01, "abcdefghijklmnopqrstuvwxyz0123456789", 36), 0);
  // The text field is 36 bytes wide from 0x01 and ends at 0x25. These 3 bytes pad up to source_id,
  // so an overrun of the text would land here.
  EXPECT_TRUE(all_zero(out + 0x25, 3));
  EXPECT_EQ(rd32(out + 0x28), r.source_id);
  EXPECT_EQ(rd32(out + 0x2C), r.ledger_id);
  EXPECT_EQ(memcmp(out + 0x30, r.debit_account_id, 16), 0);
  EXPECT_EQ(memcmp(out + 0x40, r.credit_account_id, 16), 0);
  // make_request(5) sets the amount to -(1000 + 5). It is held as unsigned bits in the request,
  // and the cast gives the signed value back.
  EXPECT_EQ(int64_t(rd64(out + 0x50)), -1005);
  EXPECT_EQ(rd64(out + 0x58), r.reservation);
  EXPECT_EQ(out[0x60], r.flags);
  EXPECT_TRUE(all_zero(out + 0x61, 3));
  EXPECT_EQ(rd32(out + 0x64), r.currency_id);
  EXPECT_EQ(rd32(out + 0x68), r.reason);
  EXPECT_TRUE(all_zero(out + 0x6C, 20));

  // The plain encoder leaves an over-long length byte as it is; the text stays within its 36 bytes.
  r.txn_id_len = 200;
  wire_encode_transfer(&r, out);
  EXPECT_EQ(out[0x00], 200);
  EXPECT_TRUE(all_zero(out + 0x25, 3));
}

TEST(WirePayload, TransferDecodeMovesEveryFieldAndZeroesTheRest) {
  uint8_t in[WIRE_TRANSFER_RECORD_SIZE];
  memset(in, 0, sizeof(in));
  in[0x00] = 4;
  memcpy(in + 0x01, "PAY1XXXX", 8);  // bytes past the length are not part of the id
  wr32(in + 0x28, 17);
  wr32(in + 0x2C, 18);
  fill_id(in + 0x30, 0x01);
  fill_id(in + 0x40, 0x51);
  wr64(in + 0x50, uint64_t(-42));
  wr64(in + 0x58, 0x0102030405060708ULL);
  in[0x60] = 0x11;
  wr32(in + 0x64, 840);
  wr32(in + 0x68, 0xFFFF0007u);
  memset(in + 0x6C, 0x99, 20);  // reserved bytes are ignored

  TransferRequest r;
  // The 0xAB fill proves that the decoder sets fields with no place in the record, such as
  // item_index, and does not count on a zeroed output.
  memset(&r, 0xAB, sizeof(r));
  wire_decode_transfer(in, &r);
  EXPECT_EQ(r.txn_id_len, 4);
  EXPECT_STREQ(r.txn_id, "PAY1");
  // Of the 37 bytes, the 33 after "PAY1" must be zero. Copying the full text field would bring the
  // four X bytes along, and ids compared as whole arrays would then differ.
  EXPECT_TRUE(all_zero(reinterpret_cast<const uint8_t*>(r.txn_id) + 4, 33));
  EXPECT_EQ(r.source_id, 17u);
  EXPECT_EQ(r.ledger_id, 18u);
  EXPECT_EQ(memcmp(r.debit_account_id, in + 0x30, 16), 0);
  EXPECT_EQ(memcmp(r.credit_account_id, in + 0x40, 16), 0);
  EXPECT_EQ(int64_t(r.amount), -42);
  EXPECT_EQ(r.reservation, 0x0102030405060708ULL);
  EXPECT_EQ(r.flags, 0x11);
  EXPECT_EQ(r.currency_id, 840u);
  EXPECT_EQ(r.item_index, 0u);
  EXPECT_EQ(r.reason, 0xFFFF0007u);
}

TEST(WirePayload, TieredRecordFieldsSitAtTheirOffsets) {
  TieredTransferRequest r = make_tiered(3);
  r.reason = 0x12345678u;  // not on the wire
  r.reserved0 = 0xFF;
  memset(r.reserved2, 0xFF, sizeof(r.reserved2));
  uint8_t out[WIRE_TIERED_RECORD_SIZE];
  memset(out, 0xEE, sizeof(out));
  wire_encode_tiered(&r, out);

  EXPECT_EQ(out[0x00], r.txn_id_len);
  EXPECT_EQ(memcmp(out + 0x01, "tiered-3", 8), 0);
  // The text "tiered-3" takes 8 of the 36 bytes, and the other 28 must be cleared although the
  // buffer started as 0xEE.
  EXPECT_TRUE(all_zero(out + 0x01 + 8, 28));
  EXPECT_EQ(out[0x25], 0);
  // The tiered record keeps its flags at 0x26, just behind the id, while the plain record has them
  // at 0x60. make_tiered(3) has an odd index, so only 0x08 is set.
  EXPECT_EQ(out[0x26], 0x08);
  EXPECT_EQ(out[0x27], 0);
  EXPECT_EQ(rd32(out + 0x28), r.source_id);
  EXPECT_EQ(rd32(out + 0x2C), r.ledger_id);
  EXPECT_EQ(int64_t(rd64(out + 0x30)), r.amount);
  EXPECT_EQ(rd64(out + 0x38), r.reservation);
  EXPECT_EQ(memcmp(out + 0x40, r.debit_position_account_id, 16), 0);
  EXPECT_EQ(memcmp(out + 0x50, r.credit_position_account_id, 16), 0);
  EXPECT_EQ(memcmp(out + 0x60, r.debit_settlement_account_id, 16), 0);
  EXPECT_EQ(memcmp(out + 0x70, r.credit_settlement_account_id, 16), 0);
  EXPECT_EQ(rd32(out + 0x80), r.currency_id);
  // The currency ends at 0x84 and 28 zero bytes fill the record up to 160. reason and reserved2
  // were set before encoding, so a leak of either would show in this tail.
  EXPECT_TRUE(all_zero(out + 0x84, 28));

  // Unlike the plain encoder, the tiered one clamps the length byte.
  memset(r.txn_id, 'q', 36);
  r.txn_id_len = 50;
  wire_encode_tiered(&r, out);
  EXPECT_EQ(out[0x00], 36);
  EXPECT_EQ(out[0x25], 0);

  // Decoding moves the currency next to the ledger and leaves reason and reserved words zero.
  TieredTransferRequest back;
  memset(&back, 0xAB, sizeof(back));
  wire_decode_tiered(out, &back);
  EXPECT_EQ(back.currency_id, r.currency_id);
  EXPECT_EQ(back.reason, 0u);
  EXPECT_EQ(back.reserved0, 0);
  EXPECT_TRUE(all_zero(back.reserved2, sizeof(back.reserved2)));
  EXPECT_EQ(back.txn_id_len, 36);
  EXPECT_EQ(back.txn_id[36], 0);
}

TEST(WirePayload, TxnIdLengthIsClampedTo36WithNulAfterText) {
  struct Case {
    uint8_t length_byte;
    uint8_t expected_len;
  };
  // The cases sit on both sides of the border: 35 and 36 pass unchanged, while 37, 200 and 255 all
  // become 36. The clamp keeps the text and its NUL inside the 37-byte array.
  const Case cases[] = {{0, 0}, {1, 1}, {35, 35}, {36, 36}, {37, 36}, {200, 36}, {255, 36}};
  uint8_t plain[WIRE_TRANSFER_RECORD_SIZE] = {};
  uint8_t tiered[WIRE_TIERED_RECORD_SIZE] = {};
  for (int k = 0; k < 36; k++)
    plain[0x01 + k] = tiered[0x01 + k] = uint8_t('A' + k);
  plain[0x25] = tiered[0x25] = 'Z';  // the byte right after the text field must not be taken
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.length_byte));
    plain[0] = tiered[0] = c.length_byte;
    TransferRequest r;
    // The fill is renewed for each case, so the NUL found below was written by this decode and is
    // not left from an earlier one. For length 36 it is the last byte of the array, index 36.
    memset(&r, 0xAB, sizeof(r));
    wire_decode_transfer(plain, &r);
    EXPECT_EQ(r.txn_id_len, c.expected_len);
    EXPECT_EQ(memcmp(r.txn_id, plain + 0x01, c.expected_len), 0);
    EXPECT_EQ(r.txn_id[c.expected_len], 0);

    TieredTransferRequest t;
    memset(&t, 0xAB, sizeof(t));
    wire_decode_tiered(tiered, &t);
    EXPECT_EQ(t.txn_id_len, c.expected_len);
    EXPECT_EQ(memcmp(t.txn_id, tiered + 0x01, c.expected_len), 0);
    EXPECT_EQ(t.txn_id[c.expected_len], 0);
  }
}

TEST(WirePayload, PlainDecodeClearsEngineFlagBitsTieredKeepsThem) {
  struct Case {
    uint8_t wire;
    uint8_t plain;  // after the plain decoders (single and batch)
    uint8_t tiered;
  };
  // Plain decoding clears bits 0x04 and 0x08, so 0xFF becomes 0xF3 and 0x0C becomes 0x00, while
  // 0x10 and 0x13 pass. Tiered decoding masks nothing.
  const Case cases[] = {{0xFF, 0xF3, 0xFF}, {0x0C, 0x00, 0x0C}, {0x08, 0x00, 0x08},
                        {0x04, 0x00, 0x04}, {0x10, 0x10, 0x10}, {0x13, 0x13, 0x13}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.wire));
    uint8_t plain[WIRE_TRANSFER_RECORD_SIZE] = {};
    plain[0x60] = c.wire;
    TransferRequest r;
    wire_decode_transfer(plain, &r);
    EXPECT_EQ(r.flags, c.plain);

    // The batch decoder is run on the same byte because it must clear the same bits as the single
    // one. The record starts behind the 4-byte count, which puts the flags at 4 + 0x60.
    uint8_t batch[4 + WIRE_TRANSFER_RECORD_SIZE] = {};
    wr32(batch, 1);
    batch[4 + 0x60] = c.wire;
    uint32_t n = 0;
    ASSERT_EQ(wire_decode_transfer_batch(batch, sizeof(batch), &r, 1, &n), 0);
    EXPECT_EQ(r.flags, c.plain);

    uint8_t tiered[WIRE_TIERED_RECORD_SIZE] = {};
    tiered[0x26] = c.wire;
    TieredTransferRequest t;
    wire_decode_tiered(tiered, &t);
    EXPECT_EQ(t.flags, c.tiered);
  }
}

TEST(WirePayload, RecordsRoundTripThroughTheWire) {
  std::vector<TransferRequest> requests;
  // The lengths cover an empty id, one byte, a middle length and the full 36, where no spare text
  // byte is left on the wire.
  for (uint32_t len : {0u, 1u, 17u, 36u}) {
    TransferRequest r = make_request(len);
    memset(r.txn_id, 0, sizeof(r.txn_id));
    for (uint32_t k = 0; k < len; k++)
      r.txn_id[k] = char(' ' + k);
    r.txn_id_len = uint8_t(len);
    requests.push_back(r);
  }
  TransferRequest extremes;
  memset(&extremes, 0, sizeof(extremes));
  set_txn(extremes.txn_id, &extremes.txn_id_len, "x");
  extremes.source_id = extremes.ledger_id = extremes.currency_id = extremes.reason = UINT32_MAX;
  memset(extremes.debit_account_id, 0xFF, 16);
  extremes.amount = uint64_t(INT64_MIN);
  extremes.reservation = UINT64_MAX;
  // 0xF3 is the largest flag value that comes back from the plain decoder unchanged. 0xFF would
  // return as 0xF3 and fail the comparison.
  extremes.flags = 0xF3;
  requests.push_back(extremes);
  for (const TransferRequest& r : requests) {
    SCOPED_TRACE(int(r.txn_id_len));
    uint8_t wire[WIRE_TRANSFER_RECORD_SIZE];
    wire_encode_transfer(&r, wire);
    TransferRequest back;
    wire_decode_transfer(wire, &back);
    expect_same_request(back, r);
  }

  for (uint32_t i = 0; i < 4; i++) {
    TieredTransferRequest t = make_tiered(i);
    // The last pass sets all eight flag bits, which the tiered codec must keep in both directions.
    t.flags = i == 3 ? 0xFF : t.flags;
    uint8_t wire[WIRE_TIERED_RECORD_SIZE];
    wire_encode_tiered(&t, wire);
    TieredTransferRequest back;
    wire_decode_tiered(wire, &back);
    expect_same_tiered(back, t);
  }

  // Two passes are enough to cover both forms: account 0 has no value and account 1 has one.
  for (uint32_t i = 0; i < 2; i++) {
    AccountCreateRequest a = make_account(i);
    uint8_t wire[WIRE_ACCOUNT_RECORD_SIZE];
    wire_encode_account(&a, wire);
    AccountCreateRequest back;
    wire_decode_account(wire, &back);
    expect_same_account(back, a);
  }
}

TEST(WirePayload, ResultRecordFieldsSitAtTheirOffsets) {
  TransferResult r = make_result(4);
  uint8_t out[WIRE_TRANSFER_RESULT_SIZE];
  memset(out, 0xEE, sizeof(out));
  wire_encode_result(&r, out);
  // The phase was set to 0x0104, and only 0x04 is sent. The three bytes after it must be zero, so
  // the cut-off high byte may not spill into them.
  EXPECT_EQ(out[0x00], uint8_t(r.phase));
  EXPECT_TRUE(all_zero(out + 0x01, 3));
  EXPECT_EQ(rd32(out + 0x04), r.status);
  EXPECT_EQ(int64_t(rd64(out + 0x08)), r.seq);
  EXPECT_EQ(rd64(out + 0x10), r.timestamp);
  EXPECT_EQ(int64_t(rd64(out + 0x18)), r.debit.posted);
  EXPECT_EQ(int64_t(rd64(out + 0x20)), r.debit.available);
  EXPECT_EQ(int64_t(rd64(out + 0x28)), r.credit.posted);
  EXPECT_EQ(int64_t(rd64(out + 0x30)), r.credit.available);
  EXPECT_EQ(memcmp(out + 0x38, r.identity, 32), 0);
  EXPECT_EQ(rd32(out + 0x58), r.frame_index);
  EXPECT_TRUE(all_zero(out + 0x5C, 4));

  TieredTransferResult t = make_tiered_result(6);
  uint8_t tout[WIRE_TIERED_RESULT_SIZE];
  memset(tout, 0xEE, sizeof(tout));
  wire_encode_tiered_result(&t, tout);
  EXPECT_EQ(tout[0x00], uint8_t(t.phase));
  EXPECT_TRUE(all_zero(tout + 0x01, 3));
  EXPECT_EQ(rd32(tout + 0x04), t.status);
  EXPECT_EQ(int64_t(rd64(tout + 0x08)), t.seq);
  EXPECT_EQ(rd64(tout + 0x10), t.timestamp);
  EXPECT_EQ(memcmp(tout + 0x18, t.identity, 32), 0);
  const AccountSnapshot* legs[4] = {&t.debit_position, &t.credit_position, &t.debit_settlement, &t.credit_settlement};
  for (int k = 0; k < 4; k++) {
    // A leg is a pair of 8-byte balances, so legs are 16 bytes apart from 0x38. Leg 2 has posted
    // at 0x58 and available at 0x60, and leg 3 ends at 0x78, where frame_index starts.
    EXPECT_EQ(int64_t(rd64(tout + 0x38 + 16 * k)), legs[k]->posted) << "leg " << k;
    EXPECT_EQ(int64_t(rd64(tout + 0x40 + 16 * k)), legs[k]->available) << "leg " << k;
  }
  EXPECT_EQ(rd32(tout + 0x78), t.frame_index);
  EXPECT_TRUE(all_zero(tout + 0x7C, 4));
}

// The four request decoders share their container rules; each row runs one of them over a sentinel-filled output.
struct RequestDecoder {
  // The type-erased run lets one test loop drive decoders with different output types. The output
  // comes back as raw bytes, so one check for the sentinel works for the four of them.
  const char* name;
  uint32_t item_size;
  // Decodes into `capacity` slots (none when null_output) and returns the output's bytes afterwards.
  std::function<int(const uint8_t*, uint32_t, uint32_t, uint32_t*, bool, std::vector<uint8_t>*)> run;
};

template <typename T, typename Fn>
RequestDecoder request_decoder(const char* name, uint32_t item_size, Fn fn) {
  return {name, item_size,
          [fn](const uint8_t* payload, uint32_t length, uint32_t capacity, uint32_t* out_count, bool null_output,
               std::vector<uint8_t>* bytes) {
            // The extra slot gives a write beyond the capacity a place to land inside the vector.
            // With count 3 and capacity 2, a decoder that ignored the capacity would disturb the
            // sentinel bytes and not memory outside the vector.
            std::vector<T> out(capacity + 1);
            memset(static_cast<void*>(out.data()), 0xAB, out.size() * sizeof(T));
            int rc = fn(payload, length, null_output ? nullptr : out.data(), capacity, out_count);
            const uint8_t* raw = reinterpret_cast<const uint8_t*>(out.data());
            bytes->assign(raw, raw + out.size() * sizeof(T));
            return rc;
          }};
}

std::vector<RequestDecoder> request_decoders() {
  return {request_decoder<TransferRequest>("transfer", WIRE_TRANSFER_RECORD_SIZE, wire_decode_transfer_batch),
          request_decoder<TieredTransferRequest>("tiered", WIRE_TIERED_RECORD_SIZE, wire_decode_tiered_transfer_batch),
          request_decoder<TransferId>("transfer id", WIRE_TRANSFER_ID_SIZE, wire_decode_transfer_id_batch),
          request_decoder<AccountCreateRequest>("account", WIRE_ACCOUNT_RECORD_SIZE, wire_decode_account_batch)};
}

TEST(WirePayload, BatchDecodersCheckCountAndLengthBeforeWriting) {
  struct Case {
    const char* what;
    uint32_t count;
    int32_t length_delta;  // payload length = 4 + count x item size + delta
    uint32_t capacity;
    bool ok;
  };
  // Each refused row breaks a single rule. Count 1025 comes with capacity 1025 and a matching
  // length, so only the 1024 limit can refuse it, and "count above capacity" has its full length
  // present.
  const Case cases[] = {
      {"count 0", 0, 0, 1024, false},
      {"count 1025", 1025, 0, 1025, false},
      {"count 1024, exact length", 1024, 0, 1024, true},
      {"count 1024, trailing bytes", 1024, 9, 1024, true},
      {"count 1, exact length", 1, 0, 1, true},
      {"count above capacity", 3, 0, 2, false},
      {"one byte short", 3, -1, 3, false},
      {"one byte short of 1024", 1024, -1, 1024, false},
  };
  for (const RequestDecoder& d : request_decoders()) {
    std::vector<uint8_t> exact_out;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(d.name) + ": " + c.what);
      // The sum is done in 64-bit signed numbers because the delta can be negative. Three transfer
      // records with delta -1 give 4 + 384 - 1 = 387 bytes.
      uint32_t length = uint32_t(int64_t(4) + int64_t(c.count) * d.item_size + c.length_delta);
      std::vector<uint8_t> payload = container(c.count, d.item_size, length);
      // The count starts at a value that no row expects, so a refusal that leaves it alone is told
      // apart from one that resets it to 0.
      uint32_t out_count = 0x55;
      std::vector<uint8_t> out;
      int rc = d.run(payload.data(), length, c.capacity, &out_count, false, &out);
      if (!c.ok) {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(out_count, 0u);
        // The length is checked for the whole batch before the first record is written. A decoder
        // that found the shortage on reaching the last record would already have changed the
        // earlier slots.
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0xAB; }));
        continue;
      }
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(out_count, c.count);
      // The row with the exact length must stay ahead of the one with trailing bytes in the table,
      // since its output is kept here for the comparison below.
      if (c.count == 1024 && c.length_delta == 0) exact_out = out;
      // The excess bytes change nothing: the trailing run decodes exactly what the exact one did.
      if (c.count == 1024 && c.length_delta > 0) {
        EXPECT_EQ(out, exact_out);
      }
    }

    SCOPED_TRACE(d.name);
    std::vector<uint8_t> payload = container(1, d.item_size, 4 + d.item_size);
    std::vector<uint8_t> out;
    uint32_t out_count = 0x55;
    // Three bytes cannot hold the 4-byte count, so the decoder has to check the length before it
    // reads the count.
    EXPECT_EQ(d.run(payload.data(), 3, 1, &out_count, false, &out), -1) << "3-byte payload";
    EXPECT_EQ(out_count, 0u);
    EXPECT_EQ(d.run(nullptr, uint32_t(payload.size()), 1, &out_count, false, &out), -1) << "no payload";
    EXPECT_EQ(d.run(payload.data(), uint32_t(payload.size()), 1, &out_count, true, &out), -1) << "no output";
    EXPECT_EQ(d.run(payload.data(), uint32_t(payload.size()), 1, nullptr, false, &out), -1) << "no out_count";
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0xAB; }));
  }
}

TEST(WirePayload, FullTransferBatchRoundTripsAndIgnoresTrailingBytes) {
  std::vector<TransferRequest> requests(WIRE_BATCH_MAX);
  for (uint32_t i = 0; i < WIRE_BATCH_MAX; i++)
    requests[i] = make_request(i);
  // The 16 spare bytes serve twice: they show that the encoder stops at the container's end, and
  // later they are the trailing bytes the decoder has to ignore.
  std::vector<uint8_t> wire(WIRE_TRANSFER_BATCH_MAX_BYTES + 16, 0xCD);
  uint32_t len = 0;
  wire_encode_transfer_batch(requests.data(), WIRE_BATCH_MAX, wire.data(), uint32_t(wire.size()), &len);
  // 131072 is 1024 records of 128 bytes, and the 4 is the count in front of them.
  ASSERT_EQ(len, 4u + 131072u);
  EXPECT_EQ(rd32(wire.data()), 1024u);
  EXPECT_EQ(wire[len], 0xCD) << "nothing past the container";
  // Item i lives at 4 + 128 i: spot-check the last one.
  EXPECT_EQ(rd32(wire.data() + 4 + 1023 * 128 + 0x28), requests[1023].source_id);

  std::vector<TransferRequest> back(WIRE_BATCH_MAX);
  uint32_t n = 0;
  ASSERT_EQ(wire_decode_transfer_batch(wire.data(), len, back.data(), WIRE_BATCH_MAX, &n), 0);
  ASSERT_EQ(n, WIRE_BATCH_MAX);
  for (uint32_t i = 0; i < n; i++) {
    SCOPED_TRACE(i);
    expect_same_request(back[i], requests[i]);
  }
  // The length given here is the whole buffer, 16 bytes more than the container. The count decides
  // how many records are read, so the result must be the same.
  ASSERT_EQ(wire_decode_transfer_batch(wire.data(), uint32_t(wire.size()), back.data(), WIRE_BATCH_MAX, &n), 0);
  expect_same_request(back[1023], requests[1023]);

  std::vector<TieredTransferRequest> tiered(3);
  for (uint32_t i = 0; i < 3; i++)
    tiered[i] = make_tiered(i);
  uint8_t twire[4 + 3 * WIRE_TIERED_RECORD_SIZE];
  wire_encode_tiered_transfer_batch(tiered.data(), 3, twire, sizeof(twire), &len);
  ASSERT_EQ(len, sizeof(twire));
  std::vector<TieredTransferRequest> tback(3);
  ASSERT_EQ(wire_decode_tiered_transfer_batch(twire, len, tback.data(), 3, &n), 0);
  for (uint32_t i = 0; i < 3; i++)
    expect_same_tiered(tback[i], tiered[i]);

  TransferId ids[2];
  for (int k = 0; k < 32; k++) {
    // The first id counts up from 0 and the second counts down from 255, so neither a swap of the
    // two nor a reversed copy would match.
    ids[0].bytes[k] = uint8_t(k);
    ids[1].bytes[k] = uint8_t(255 - k);
  }
  uint8_t iwire[4 + 64];
  wire_encode_transfer_id_batch(ids, 2, iwire, sizeof(iwire), &len);
  ASSERT_EQ(len, sizeof(iwire));
  // The second id starts at 4 + 32, directly behind the first. The ids are packed with no status
  // or padding between them.
  EXPECT_EQ(memcmp(iwire + 4 + 32, ids[1].bytes, 32), 0);
  TransferId iback[2];
  ASSERT_EQ(wire_decode_transfer_id_batch(iwire, len, iback, 2, &n), 0);
  EXPECT_EQ(memcmp(iback, ids, sizeof(ids)), 0);

  AccountCreateRequest accounts[2] = {make_account(0), make_account(1)};
  uint8_t awire[4 + 2 * WIRE_ACCOUNT_RECORD_SIZE];
  wire_encode_account_batch(accounts, 2, awire, sizeof(awire), &len);
  ASSERT_EQ(len, sizeof(awire));
  AccountCreateRequest aback[2];
  ASSERT_EQ(wire_decode_account_batch(awire, len, aback, 2, &n), 0);
  expect_same_account(aback[0], accounts[0]);
  expect_same_account(aback[1], accounts[1]);
}

// Every batch encoder: count and capacity checks, with out_len reset and nothing written on refusal.
TEST(WirePayload, BatchEncodersRefuseBadCountsAndShortBuffers) {
  // The arrays have 1025 entries so that the refused count of 1025 still has real items behind it.
  // An encoder missing the limit would fail on the checks and not by reading past its input.
  std::vector<TransferRequest> plain(1025);
  std::vector<TieredTransferRequest> tiered(1025);
  std::vector<TransferId> ids(1025);
  std::vector<AccountCreateRequest> accounts(1025);
  std::vector<TransferResult> results(1025);
  std::vector<TieredTransferResult> tiered_results(1025);
  std::vector<uint32_t> statuses(1025, OK);
  for (uint32_t i = 0; i < 1025; i++) {
    plain[i] = make_request(i);
    tiered[i] = make_tiered(i);
    memset(ids[i].bytes, int(i), 32);
    accounts[i] = make_account(i);
    results[i] = make_result(i);
    tiered_results[i] = make_tiered_result(i);
  }
  struct Encoder {
    const char* name;
    uint32_t per_item;  // container length = 4 + per_item x count
    std::function<void(bool null_items, uint32_t, uint8_t*, uint32_t, uint32_t*)> run;
  };
  // The size per item of a transfer or tiered reply includes 4 bytes for the separate status
  // array: 100 is 4 + 96 and 132 is 4 + 128. An account reply is only statuses, 4 bytes an item.
  const Encoder encoders[] = {
      {"transfer", 128,
       [&](bool null_items, uint32_t n, uint8_t* out, uint32_t cap, uint32_t* len) {
         wire_encode_transfer_batch(null_items ? nullptr : plain.data(), n, out, cap, len);
       }},
      {"tiered", 160,
       [&](bool null_items, uint32_t n, uint8_t* out, uint32_t cap, uint32_t* len) {
         wire_encode_tiered_transfer_batch(null_items ? nullptr : tiered.data(), n, out, cap, len);
       }},
      {"transfer id", 32,
       [&](bool null_items, uint32_t n, uint8_t* out, uint32_t cap, uint32_t* len) {
         wire_encode_transfer_id_batch(null_items ? nullptr : ids.data(), n, out, cap, len);
       }},
      {"account", 80,
       [&](bool null_items, uint32_t n, uint8_t* out, uint32_t cap, uint32_t* len) {
         wire_encode_account_batch(null_items ? nullptr : accounts.data(), n, out, cap, len);
       }},
      {"transfer reply", 100,
       [&](bool null_items, uint32_t n, uint8_t* out, uint32_t cap, uint32_t* len) {
         wire_encode_transfer_batch_resp(null_items ? nullptr : results.data(), statuses.data(), n, out, cap, len);
       }},
      {"tiered reply", 132,
       [&](bool null_items, uint32_t n, uint8_t* out, uint32_t cap, uint32_t* len) {
         // With no status array the encoder takes the status from each result, so a null pointer
         // in this position is valid. It is the items pointer whose null must be refused.
         wire_encode_tiered_transfer_batch_resp(null_items ? nullptr : tiered_results.data(), nullptr, n, out, cap,
                                                len);
       }},
      {"account reply", 4,
       [&](bool null_items, uint32_t n, uint8_t* out, uint32_t cap, uint32_t* len) {
         wire_encode_account_batch_resp(null_items ? nullptr : statuses.data(), n, out, cap, len);
       }},
  };
  for (const Encoder& e : encoders) {
    struct Case {
      const char* what;
      uint32_t count;
      int32_t capacity_delta;  // capacity = 4 + per_item x count + delta
      bool null_items;
      bool ok;
    };
    // For count 1025 the capacity is exactly what that many items would need, so the refusal can
    // only come from the count. The missing-items row likewise has a valid count and enough room.
    const Case cases[] = {
        {"count 0", 0, 64, false, false},
        {"count 1025", 1025, 0, false, false},
        {"capacity one short", 7, -1, false, false},
        {"capacity one short at 1024", 1024, -1, false, false},
        {"no items", 2, 0, true, false},
        {"capacity exact", 7, 0, false, true},
        {"count 1024, capacity exact", 1024, 0, false, true},
        {"count 1, spare capacity", 1, 100, false, true},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(e.name) + ": " + c.what);
      uint32_t need = 4 + e.per_item * c.count;
      uint32_t capacity = uint32_t(int64_t(need) + c.capacity_delta);
      // Eight guard bytes follow the capacity passed to the encoder, so a write just past it is
      // caught by the comparison with 0xCD.
      std::vector<uint8_t> out(capacity + 8, 0xCD);
      uint32_t len = 0x55;
      e.run(c.null_items, c.count, out.data(), capacity, &len);
      if (!c.ok) {
        EXPECT_EQ(len, 0u);
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0xCD; }));
        continue;
      }
      EXPECT_EQ(len, need);
      EXPECT_EQ(rd32(out.data()), c.count);
      // The check starts at the container's end and not at the capacity. For count 1 with 100
      // spare bytes, those 100 must be untouched as well.
      EXPECT_TRUE(std::all_of(out.begin() + need, out.end(), [](uint8_t b) { return b == 0xCD; }));
    }
    SCOPED_TRACE(e.name);
    uint32_t len = 0x55;
    e.run(false, 1, nullptr, 4096, &len);
    EXPECT_EQ(len, 0u) << "no output buffer";
    uint8_t spare[4096];
    e.run(false, 1, spare, sizeof(spare), nullptr);  // no out_len: refused without a crash
  }
}

TEST(WirePayload, ReplyWithoutStatusArrayTakesEachResultsOwnStatus) {
  constexpr uint32_t N = 3;
  TransferResult results[N];
  TieredTransferResult tiered[N];
  for (uint32_t i = 0; i < N; i++) {
    results[i] = make_result(i + 1);
    // The statuses differ per item and between the two kinds, so a status taken from the wrong
    // result or the wrong array is noticed.
    results[i].status = 30 + i;
    tiered[i] = make_tiered_result(i + 1);
    tiered[i].status = 40 + i;
  }
  const uint32_t statuses[N] = {OK, ERR_INVALID_TXN_ID, ERR_UPSTREAM_REJECTED};

  struct Case {
    const char* what;
    const uint32_t* statuses;
  };
  const Case cases[] = {{"own statuses", nullptr}, {"status array", statuses}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint8_t out[4 + N * 100];
    uint32_t len = 0;
    wire_encode_transfer_batch_resp(results, c.statuses, N, out, sizeof(out), &len);
    ASSERT_EQ(len, 4 + 100 * N);
    EXPECT_EQ(rd32(out), N);
    for (uint32_t i = 0; i < N; i++) {
      // A given array wins over the results' own statuses. The same value is then expected in two
      // places, the array and the record, so a client may read either one.
      uint32_t expected = c.statuses != nullptr ? c.statuses[i] : results[i].status;
      EXPECT_EQ(rd32(out + 4 + 4 * i), expected) << "array " << i;
      // The whole status array comes before the first record. With N = 3, record 2 starts at 4 +
      // 12 + 192 = 208.
      const uint8_t* record = out + 4 + 4 * N + 96 * i;
      EXPECT_EQ(rd32(record + 0x04), expected) << "record " << i;
      EXPECT_EQ(memcmp(record + 0x38, results[i].identity, 32), 0) << "records in request order";
    }

    uint8_t tout[4 + N * 132];
    wire_encode_tiered_transfer_batch_resp(tiered, c.statuses, N, tout, sizeof(tout), &len);
    ASSERT_EQ(len, 4 + 132 * N);
    for (uint32_t i = 0; i < N; i++) {
      uint32_t expected = c.statuses != nullptr ? c.statuses[i] : tiered[i].status;
      EXPECT_EQ(rd32(tout + 4 + 4 * i), expected) << "array " << i;
      const uint8_t* record = tout + 4 + 4 * N + 128 * i;
      EXPECT_EQ(rd32(record + 0x04), expected) << "record " << i;
      EXPECT_EQ(memcmp(record + 0x18, tiered[i].identity, 32), 0) << "records in request order";
    }
  }

  // The single-record encoders write the result's own status.
  uint8_t one[WIRE_TRANSFER_RESULT_SIZE];
  wire_encode_result(&results[1], one);
  // results[1] was given status 30 + 1 and tiered[2] below 40 + 2. The batch calls in between took
  // overriding statuses but must not have changed the results.
  EXPECT_EQ(rd32(one + 0x04), 31u);
  uint8_t tone[WIRE_TIERED_RESULT_SIZE];
  wire_encode_tiered_result(&tiered[2], tone);
  EXPECT_EQ(rd32(tone + 0x04), 42u);
}

TEST(WirePayload, ReplyDecodersInvertTheEncoders) {
  constexpr uint32_t N = 4;
  TransferResult results[N];
  TieredTransferResult tiered[N];
  uint32_t statuses[N];
  for (uint32_t i = 0; i < N; i++) {
    results[i] = make_result(i);
    tiered[i] = make_tiered_result(i);
    statuses[i] = 50 + i;
  }
  uint8_t out[4 + N * 100];
  uint32_t len = 0;
  wire_encode_transfer_batch_resp(results, statuses, N, out, sizeof(out), &len);
  ASSERT_EQ(len, sizeof(out));
  // A record whose own status disagrees: the decoder believes the status array.
  wr32(out + 4 + 4 * N + 96 * 2 + 0x04, 999);

  // The status output is optional. Without it the decoded results must still take their status
  // from the wire's array, which item 2 proves, as its record now says 999.
  for (bool with_statuses : {true, false}) {
    SCOPED_TRACE(with_statuses ? "status array out" : "no status array out");
    TransferResult back[N];
    memset(back, 0xAB, sizeof(back));
    uint32_t back_statuses[N] = {};
    uint32_t n = 0x55;
    ASSERT_EQ(wire_decode_transfer_batch_resp(out, len, back, with_statuses ? back_statuses : nullptr, N, &n), 0);
    ASSERT_EQ(n, N);
    for (uint32_t i = 0; i < N; i++) {
      SCOPED_TRACE(i);
      EXPECT_EQ(back[i].status, statuses[i]);
      if (with_statuses) {
        EXPECT_EQ(back_statuses[i], statuses[i]);
      }
      EXPECT_EQ(back[i].phase, results[i].phase & 0xFF);
      EXPECT_EQ(back[i].seq, results[i].seq);
      EXPECT_EQ(back[i].timestamp, results[i].timestamp);
      EXPECT_EQ(memcmp(back[i].identity, results[i].identity, 32), 0);
      EXPECT_EQ(back[i].frame_index, results[i].frame_index);
      expect_balances(back[i].debit, results[i].debit);
      expect_balances(back[i].credit, results[i].credit);
      // Both were 1 when encoded and have no place in the record. A client therefore always reads
      // 0 here and cannot learn from the decoded result whether the transfer was a duplicate or
      // undone.
      EXPECT_EQ(back[i].undone, 0);
      EXPECT_EQ(back[i].duplicate, 0);
    }
  }

  uint8_t tout[4 + N * 132 + 5];  // trailing bytes past the reply are ignored
  wire_encode_tiered_transfer_batch_resp(tiered, statuses, N, tout, sizeof(tout), &len);
  ASSERT_EQ(len, 4 + N * 132);
  TieredTransferResult tback[N];
  uint32_t tstatuses[N] = {};
  uint32_t n = 0;
  // The length passed is the full buffer, 537 bytes, while the reply takes 532. The 5 bytes at the
  // end must not make the decoder refuse.
  ASSERT_EQ(wire_decode_tiered_transfer_batch_resp(tout, sizeof(tout), tback, tstatuses, N, &n), 0);
  ASSERT_EQ(n, N);
  for (uint32_t i = 0; i < N; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(tback[i].status, statuses[i]);
    EXPECT_EQ(tstatuses[i], statuses[i]);
    EXPECT_EQ(tback[i].phase, tiered[i].phase & 0xFF);
    EXPECT_EQ(tback[i].seq, tiered[i].seq);
    EXPECT_EQ(tback[i].timestamp, tiered[i].timestamp);
    EXPECT_EQ(memcmp(tback[i].identity, tiered[i].identity, 32), 0);
    EXPECT_EQ(tback[i].frame_index, tiered[i].frame_index);
    expect_balances(tback[i].debit_position, tiered[i].debit_position);
    expect_balances(tback[i].credit_position, tiered[i].credit_position);
    expect_balances(tback[i].debit_settlement, tiered[i].debit_settlement);
    expect_balances(tback[i].credit_settlement, tiered[i].credit_settlement);
    EXPECT_EQ(tback[i].reserved, 0u);
  }

  // A single account creation answers exactly 8 bytes.
  uint8_t aout[8];
  const uint32_t account_status = ERR_CONFIG;
  wire_encode_account_batch_resp(&account_status, 1, aout, sizeof(aout), &len);
  // The 8 bytes are the count and one status, the same container as a batch of one.
  ASSERT_EQ(len, 8u);
  EXPECT_EQ(rd32(aout), 1u);
  EXPECT_EQ(rd32(aout + 4), ERR_CONFIG);
  uint32_t aback = 0;
  ASSERT_EQ(wire_decode_account_batch_resp(aout, len, &aback, 1, &n), 0);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(aback, ERR_CONFIG);
}

// Reply counts are bounded by the caller's capacity, not by 1024, so the length check must not wrap.
TEST(WirePayload, ReplyDecodersCheckCountAgainstCapacityAndLength) {
  struct Case {
    const char* what;
    uint32_t per_item;
    uint32_t count;
    uint32_t length;
    uint32_t capacity;
    bool ok;
  };
  // The three wrap rows have a needed length that equals the payload's when computed in 32 bits: 4
  // + 100 x 42949673 is 2^32 + 8 and wraps to 8, 4 + 132 x 32537632 wraps to 132, and 4 + 4 x 2^30
  // wraps to 4. Their capacity is UINT32_MAX, so only a length check in wider arithmetic, or by
  // division, refuses them.
  const Case cases[] = {
      {"plain, 1025 items within capacity", 100, 1025, 4 + 100 * 1025, 1025, true},
      {"plain, count 0", 100, 0, 4, 8, false},
      {"plain, count above capacity", 100, 3, 4 + 300, 2, false},
      {"plain, one byte short", 100, 2, 4 + 200 - 1, 2, false},
      {"plain, count whose length wraps 32 bits", 100, 42949673, 8, UINT32_MAX, false},
      {"tiered, 1025 items within capacity", 132, 1025, 4 + 132 * 1025, 1025, true},
      {"tiered, one byte short", 132, 1, 4 + 132 - 1, 1, false},
      {"tiered, count whose length wraps 32 bits", 132, 32537632, 132, UINT32_MAX, false},
      {"account, exact", 4, 2, 12, 2, true},
      {"account, one byte short", 4, 2, 11, 2, false},
      {"account, count whose length wraps 32 bits", 4, 1u << 30, 4, UINT32_MAX, false},
      {"account, 3-byte payload", 4, 1, 3, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> payload = container(c.count, c.per_item, c.length);
    // Outputs sized for the real payload only: a decoder that trusted a wrapped length would write past them.
    uint32_t slots = c.ok ? c.count : 4;
    uint32_t out_count = 0x55;
    // The starting value is neither of the two expected answers, so a row that reached no decoder
    // would fail.
    int rc = -2;
    // The size per item doubles as the choice of decoder: 100 for plain, 132 for tiered and the
    // rest for accounts. A new row must use one of these sizes.
    if (c.per_item == 100) {
      std::vector<TransferResult> results(slots);
      std::vector<uint32_t> statuses(slots);
      rc = wire_decode_transfer_batch_resp(payload.data(), c.length, results.data(), statuses.data(), c.capacity,
                                           &out_count);
    } else if (c.per_item == 132) {
      std::vector<TieredTransferResult> results(slots);
      rc = wire_decode_tiered_transfer_batch_resp(payload.data(), c.length, results.data(), nullptr, c.capacity,
                                                  &out_count);
    } else {
      std::vector<uint32_t> statuses(slots);
      rc = wire_decode_account_batch_resp(payload.data(), c.length, statuses.data(), c.capacity, &out_count);
    }
    EXPECT_EQ(rc, c.ok ? 0 : -1);
    EXPECT_EQ(out_count, c.ok ? c.count : 0u);
  }
  uint8_t payload[8] = {1, 0, 0, 0, 0, 0, 0, 0};
  uint32_t n = 0;
  // The payload is a complete account reply of one item: count 1, one status, 8 bytes. The missing
  // output is thus the only ground for the refusal.
  EXPECT_EQ(wire_decode_account_batch_resp(payload, 8, nullptr, 1, &n), -1) << "no status output";
  EXPECT_EQ(wire_decode_transfer_batch_resp(payload, 8, nullptr, nullptr, 1, &n), -1) << "no result output";
}

TEST(WirePayload, AccountRecordHasValueFlagAndTierWord) {
  struct Case {
    uint8_t has_value_byte;
    uint8_t expected_flag;
    uint64_t expected_value;
  };
  // The flag byte counts as true for anything but 0 and is normalised to 1, so 0x7F and 0xFF both
  // decode to 1. With 0 the value decodes as 0 although the record holds one.
  const Case cases[] = {{0x00, 0, 0},
                        {0x01, 1, 0x1122334455667788ULL},
                        {0x7F, 1, 0x1122334455667788ULL},
                        {0xFF, 1, 0x1122334455667788ULL}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.has_value_byte));
    uint8_t in[WIRE_ACCOUNT_RECORD_SIZE] = {};
    fill_id(in, 0x61);
    wr32(in + 0x10, 7);
    wr32(in + 0x14, 978);
    wr32(in + 0x18, 0xC0DE0002u);  // tier 2, flags 0xC0DE
    wr64(in + 0x20, uint64_t(-500));
    wr64(in + 0x28, 900);
    in[0x30] = c.has_value_byte;
    wr64(in + 0x38, 0x1122334455667788ULL);  // present on the wire whatever the flag says
    AccountCreateRequest a;
    memset(&a, 0xAB, sizeof(a));
    wire_decode_account(in, &a);
    EXPECT_EQ(memcmp(a.account_id, in, 16), 0);
    EXPECT_EQ(a.ledger, 7u);
    EXPECT_EQ(a.currency, 978u);
    EXPECT_EQ(a.tier, 2);
    EXPECT_EQ(a.flags, 0xC0DE);
    EXPECT_EQ(a.limit_low, -500);
    EXPECT_EQ(a.limit_high, 900);
    EXPECT_EQ(a.has_value, c.expected_flag);
    EXPECT_EQ(a.value, c.expected_value);
  }

  AccountCreateRequest a = make_account(1);
  a.has_value = 5;  // any non-zero flag goes on the wire as 1
  uint8_t out[WIRE_ACCOUNT_RECORD_SIZE];
  memset(out, 0xEE, sizeof(out));
  wire_encode_account(&a, out);
  EXPECT_EQ(memcmp(out, a.account_id, 16), 0);
  EXPECT_EQ(rd32(out + 0x10), a.ledger);
  EXPECT_EQ(rd32(out + 0x14), a.currency);
  // The tier fills the low half of the word and the flags the high half. Both are widened to 32
  // bits first, as the flags would otherwise be shifted as int.
  EXPECT_EQ(rd32(out + 0x18), uint32_t(a.tier) | uint32_t(a.flags) << 16);
  EXPECT_TRUE(all_zero(out + 0x1C, 4));
  EXPECT_EQ(int64_t(rd64(out + 0x20)), a.limit_low);
  EXPECT_EQ(int64_t(rd64(out + 0x28)), a.limit_high);
  EXPECT_EQ(out[0x30], 1);
  EXPECT_TRUE(all_zero(out + 0x31, 7));
  EXPECT_EQ(rd64(out + 0x38), a.value);
  EXPECT_TRUE(all_zero(out + 0x40, 16));
  // Only the flag is cleared, and a.value still holds its number. The encoder must look at the
  // flag and write zeros over the value it sent before.
  a.has_value = 0;
  wire_encode_account(&a, out);
  EXPECT_EQ(out[0x30], 0);
  EXPECT_TRUE(all_zero(out + 0x38, 8)) << "an absent value is not sent";
}

TEST(WirePayload, AccountKeyReservedBytesMustBeZero) {
  // The members are given in struct order, ids first, but the wire puts ledger and currency first
  // and the ids from 0x10 on. An encoder that copied the struct as a block would fail the checks
  // below.
  AccountKey key{0x0102030405060708ULL, 0xF1F2F3F4F5F6F7F8ULL, 44, 840};
  uint8_t wire[WIRE_ACCOUNT_KEY_SIZE + 8];
  memset(wire, 0xEE, sizeof(wire));
  wire_account_key_encode(wire, key);
  EXPECT_EQ(rd32(wire + 0x00), 44u);
  EXPECT_EQ(rd32(wire + 0x04), 840u);
  EXPECT_TRUE(all_zero(wire + 0x08, 8));
  EXPECT_EQ(rd64(wire + 0x10), key.id_lo);
  EXPECT_EQ(rd64(wire + 0x18), key.id_hi);
  EXPECT_EQ(wire[WIRE_ACCOUNT_KEY_SIZE], 0xEE) << "32 bytes only";

  struct Case {
    const char* what;
    uint32_t offset;
    uint8_t value;
    int rc;
  };
  // The first, a middle and the last reserved byte are set in turn, so a check that reads only
  // part of the eight bytes would miss one. The last row changes a byte behind the key, which the
  // decoder may not reach.
  const Case cases[] = {
      {"reserved all zero", 0x08, 0x00, 0},
      {"byte 0x0B is 1", 0x0B, 0x01, -1},
      {"byte 0x08 set", 0x08, 0x80, -1},
      {"byte 0x0F set", 0x0F, 0x01, -1},
      {"bytes past the key are not looked at", WIRE_ACCOUNT_KEY_SIZE + 1, 0xFF, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint8_t in[WIRE_ACCOUNT_KEY_SIZE + 8];
    // Each case starts from the valid encoding, so the one byte changed at c.offset decides the
    // answer.
    memcpy(in, wire, sizeof(in));
    in[c.offset] = c.value;
    AccountKey back{};
    EXPECT_EQ(wire_account_key_decode(in, &back), c.rc);
    // Filled whatever the answer.
    EXPECT_EQ(back.ledger, 44u);
    EXPECT_EQ(back.currency, 840u);
    EXPECT_EQ(back.id_lo, key.id_lo);
    EXPECT_EQ(back.id_hi, key.id_hi);
  }

  // Bytes 0x1C..0x1F of a surrounding account record are its reserved word, not the key's reserved bytes; in the
  // key they are the top of the account id and any value is fine.
  uint8_t record[WIRE_ACCOUNT_RECORD_SIZE] = {};
  wr32(record + 0x00, 9);
  wr32(record + 0x04, 36);
  memset(record + 0x10, 0x42, 16);
  memset(record + 0x1C, 0xFF, 4);
  AccountKey k{};
  EXPECT_EQ(wire_account_key_decode(record, &k), 0);
  // The id's high word lies at 0x18 to 0x1F and is little-endian: four bytes of 0x42 make its low
  // half and the four 0xFF bytes its high half.
  EXPECT_EQ(k.id_hi, 0xFFFFFFFF42424242ULL);
}

TEST(WirePayload, AccountUpdateRecordRoundTripsAndRefusesReservedBytes) {
  AccountUpdateRequest u{};
  u.key = AccountKey{0x1111222233334444ULL, 0x5555666677778888ULL, 3, 392};
  u.new_limit_low = -250;
  u.new_limit_high = 0;
  u.kind = ACCOUNT_UPDATE_LIMIT_LOW;
  uint8_t wire[WIRE_ACCOUNT_UPDATE_SIZE];
  memset(wire, 0xEE, sizeof(wire));
  wire_encode_account_update(&u, wire);
  EXPECT_EQ(rd32(wire + 0x00), 3u);
  EXPECT_EQ(rd32(wire + 0x04), 392u);
  EXPECT_TRUE(all_zero(wire + 0x08, 8));
  EXPECT_EQ(rd64(wire + 0x10), u.key.id_lo);
  EXPECT_EQ(rd64(wire + 0x18), u.key.id_hi);
  EXPECT_EQ(int64_t(rd64(wire + 0x20)), -250);
  // new_limit_high is 0, so these bytes match only if the encoder wrote them over the 0xEE fill.
  // It sends both limits even though the kind names the low one.
  EXPECT_TRUE(all_zero(wire + 0x28, 8));
  EXPECT_EQ(wire[0x30], ACCOUNT_UPDATE_LIMIT_LOW);
  EXPECT_TRUE(all_zero(wire + 0x31, 15));

  struct Case {
    const char* what;
    uint32_t offset;
    uint8_t value;
    int rc;
  };
  // The first row writes the 0 that the byte already holds, so it decodes an unchanged record.
  // Only the key's reserved bytes are checked; bytes behind the kind at 0x30 are written as zeros
  // but accepted with other values.
  const Case cases[] = {
      {"clean", 0x31, 0x00, 0},
      {"tail after the kind is ignored", 0x38, 0x77, 0},
      {"reserved byte 0x08", 0x08, 0x01, -1},
      {"reserved byte 0x0F", 0x0F, 0x10, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint8_t in[WIRE_ACCOUNT_UPDATE_SIZE];
    memcpy(in, wire, sizeof(in));
    in[c.offset] = c.value;
    AccountUpdateRequest back;
    // Since the fields must be filled even when the answer is -1, the 0xAB start value shows
    // whether a refusal returned before writing them.
    memset(&back, 0xAB, sizeof(back));
    EXPECT_EQ(wire_decode_account_update(in, &back), c.rc);
    // Filled in either case; the caller decides what a refusal means.
    EXPECT_EQ(back.key.ledger, 3u);
    EXPECT_EQ(back.key.currency, 392u);
    EXPECT_EQ(back.key.id_lo, u.key.id_lo);
    EXPECT_EQ(back.key.id_hi, u.key.id_hi);
    EXPECT_EQ(back.new_limit_low, -250);
    EXPECT_EQ(back.new_limit_high, 0);
    EXPECT_EQ(back.kind, ACCOUNT_UPDATE_LIMIT_LOW);
  }
}

// A wire batch carried through a real engine: a well-formed item posts, an empty transaction id is the engine's
// to refuse, and the reply carries the engine's balances back to a client.
TEST(WirePayload, WireBatchThroughTheEngineAndBack) {
  xfertest::TransferEngine eng;
  eng.account(1);
  eng.account(2);
  TransferRequest good = xfertest::req("wire-good", 1, 2, 250);
  TransferRequest empty = xfertest::req("", 1, 2, 10);
  // The valid item comes first and the refused one second, so the statuses also show that results
  // keep the request order.
  TransferRequest requests[2] = {good, empty};
  uint8_t wire[4 + 2 * WIRE_TRANSFER_RECORD_SIZE];
  uint32_t len = 0;
  wire_encode_transfer_batch(requests, 2, wire, sizeof(wire), &len);
  ASSERT_EQ(len, sizeof(wire));

  TransferRequest decoded[2];
  uint32_t n = 0;
  ASSERT_EQ(wire_decode_transfer_batch(wire, len, decoded, 2, &n), 0);
  ASSERT_EQ(n, 2u);
  // The codec passes an empty id through with length 0 and accepts the batch. Judging the id is
  // left to the engine, which can then refuse one item and not the whole batch.
  EXPECT_EQ(decoded[1].txn_id_len, 0);
  TransferResult results[2];
  uint32_t statuses[2] = {};
  engine_transfer_batch(eng.e(), decoded, 2, results, statuses);
  // The items get separate answers: the refusal of the second does not undo the first, whose
  // posting is confirmed by the balances below.
  EXPECT_EQ(statuses[0], OK);
  EXPECT_EQ(statuses[1], ERR_INVALID_TXN_ID);

  uint8_t reply[4 + 2 * 100];
  wire_encode_transfer_batch_resp(results, statuses, 2, reply, sizeof(reply), &len);
  ASSERT_EQ(len, sizeof(reply));
  TransferResult client[2];
  uint32_t client_statuses[2] = {};
  ASSERT_EQ(wire_decode_transfer_batch_resp(reply, len, client, client_statuses, 2, &n), 0);
  EXPECT_EQ(client_statuses[0], OK);
  EXPECT_EQ(client_statuses[1], ERR_INVALID_TXN_ID);
  // The decoded balances are compared with what the engine itself reports for the accounts, so the
  // numbers are checked from the engine through the wire to the client.
  EXPECT_EQ(client[0].debit.posted, eng.net(1));
  EXPECT_EQ(client[0].credit.posted, eng.net(2));
  EXPECT_EQ(client[0].credit.posted, 250);
  EXPECT_EQ(client[0].phase, uint32_t(PHASE_POSTED));
  EXPECT_EQ(memcmp(client[0].identity, results[0].identity, 32), 0);
  // Two identities of only zeros would also pass the memcmp above, so this makes sure that the
  // engine really filled one in.
  EXPECT_FALSE(all_zero(client[0].identity, 32));
}

}  // namespace
