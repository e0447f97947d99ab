// Transfer record codec: packed bytes at their offsets, the decoder's length rules for every layout, round trips,
// and the frame visitor over every batch kind, including hostile payloads in exact-size buffers (ASan bounds).
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "foundation/ledger_transfer.h"
#include "wal/ledger_wal_record.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Reads little-endian whatever the host's byte order, so the offset checks test the stored bytes
// and not the codec's own reader. The top byte is widened first because a value of 0x80 or more
// shifted left by 24 does not fit in an int.
uint32_t rd32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24); }
uint64_t rd64(const uint8_t* p) { return rd32(p) | (uint64_t{rd32(p + 4)} << 32); }
// Writes at an offset of the buffer without growing it, so at + 1 must already be inside b.
void wr16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void wr32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++)
    p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void wr64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++)
    p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Distinct seeds give distinct field values. A txn_len above 36 is stored as given while only 36
// bytes are filled, which lets the tests build requests the packer must refuse. The id bytes run
// from '!' to '~' and are never NUL, so ids can be compared as C strings; seed 0 with length 3
// gives the bytes 0x21, 0x22, 0x23.
TransferRequest make_request(uint8_t txn_len, uint32_t seed) {
  TransferRequest r{};
  for (uint8_t i = 0; i < txn_len && i < 36; i++)
    r.txn_id[i] = static_cast<char>('!' + (seed + i) % 94);
  r.txn_id_len = txn_len;
  r.source_id = 0x01020304u + seed;
  r.ledger_id = 0x0A0B0C0Du + seed;
  for (int i = 0; i < 16; i++) {
    // The two accounts differ by 0x70 at each index, so a codec that swapped debit and credit
    // would fail the comparisons.
    r.debit_account_id[i] = static_cast<uint8_t>(0x10 + i + seed);
    r.credit_account_id[i] = static_cast<uint8_t>(0x80 + i + seed);
  }
  r.amount = 0x1122334455667788ULL + seed;
  r.reservation = 0xA1A2A3A4A5A6A7A8ULL + seed;
  r.flags = 0x08;
  r.currency_id = 840 + seed;
  r.item_index = 99;
  r.reason = 0;
  return r;
}

// The fill is also the first byte, which is how the visitor tests tell records apart. Values wrap
// at 256, so any fill is valid.
Bytes identity(uint8_t fill) {
  Bytes id(32);
  for (size_t i = 0; i < 32; i++)
    id[i] = static_cast<uint8_t>(fill + i);
  return id;
}

// The longest record is 147 bytes, so 200 leaves room. The 0xEE filler makes a byte that the
// packer left unwritten stand out from a stored zero. A failed pack is reported but does not end
// the test.
Bytes pack(const TransferRequest& r, uint8_t phase, uint32_t status, uint64_t hlc, const Bytes& id) {
  Bytes out(200, 0xEE);
  size_t len = 0;
  EXPECT_EQ(ledger_wal_record_pack(&r, phase, status, hlc, out.data(), out.size(), id.data(), &len), 0);
  out.resize(len);
  return out;
}

// A record as the tiered paths write it: the current layout without its 4-byte reason.
Bytes tiered_record(const TransferRequest& r, uint8_t phase, const Bytes& id) {
  Bytes b = pack(r, phase, 0, 555, id);
  // Takes 111 + L bytes down to 107 + L. The tail is then 21 bytes, which still reaches the end of
  // the reservation word, so that word is decoded and the reason reads as 0.
  b.resize(b.size() - 4);
  return b;
}

// An oldest-layout record (no currency, no tail) of exactly len bytes.
Bytes oldest_record(uint8_t txn_len, size_t len, uint8_t phase) {
  // Places ledger and source at the same offsets as the current layout, but the accounts start at
  // 40 instead of 44 because there is no currency. len must be at least 82, since the byte at 81
  // is written unconditionally.
  Bytes b(len, 0);
  for (size_t i = 0; i < 32; i++)
    b[i] = static_cast<uint8_t>(0xC0 + i);
  wr32(&b[32], 77);
  wr32(&b[36], 5);
  for (size_t i = 0; i < 16; i++) {
    b[40 + i] = static_cast<uint8_t>(0x40 + i);
    b[56 + i] = static_cast<uint8_t>(0x60 + i);
  }
  wr64(&b[72], 123456789);
  b[80] = phase;
  b[81] = txn_len;
  // Stops at len, so a record can claim more transaction id than it holds. With txn_len 3 and len
  // 84 only 'a' and 'b' are written, and the decoder has to refuse the record.
  for (size_t i = 0; i < txn_len && 82 + i < len; i++)
    b[82 + i] = static_cast<uint8_t>('a' + i);
  return b;
}

// Writes a 2-byte little-endian length and then the bytes. A group of records is itself an
// element, so the nested payloads are built by calling this twice. Elements must stay below 65536
// bytes or the prefix is cut, and element must not be the payload itself, because the payload is
// resized before the copy.
void append_element(Bytes& payload, const Bytes& element) {
  size_t at = payload.size();
  payload.resize(at + 2);
  wr16(payload, at, static_cast<uint16_t>(element.size()));
  payload.insert(payload.end(), element.begin(), element.end());
}

// Exact-size heap copy, so that any read past the end is an ASan report.
std::unique_ptr<uint8_t[]> exact_copy(const Bytes& b) {
  // An empty input still yields a non-null pointer to a zero-length block. The copy is skipped
  // then because data() of an empty vector may be null, which memcpy does not allow.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[b.size()]);
  if (!b.empty()) memcpy(copy.get(), b.data(), b.size());
  return copy;
}

// Decodes only the first len bytes, moved to a block of exactly that size. A longer original would
// hide a read past len inside its own allocation. len must not exceed b.size().
LedgerStatus decode_exact(const Bytes& b, size_t len, int32_t frame_ledger_id, LedgerWalDecoded* out) {
  Bytes cut(b.begin(), b.begin() + static_cast<long>(len));
  auto copy = exact_copy(cut);
  return ledger_wal_record_decode(copy.get(), len, frame_ledger_id, out);
}

// Parallel vectors: entry i of each comes from the same callback. The index argument is kept apart
// from the record's own index field so that a test can check both.
struct Visited {
  std::vector<LedgerWalDecoded> records;
  std::vector<uint32_t> indexes;
  std::vector<uint64_t> seqs;
};

// Copies the record, so the tests rely on nothing that the visitor owns after the call. The
// context is dereferenced unconditionally; the tests that pass a null one use frames that must be
// answered before any record is handed out.
void collect(const LedgerWalDecoded* record, uint64_t seq, uint32_t index, void* context) {
  auto* v = static_cast<Visited*>(context);
  v->records.push_back(*record);
  v->indexes.push_back(index);
  v->seqs.push_back(seq);
}

// The fixed sequence 4242 lets a test check that the visitor passes the frame's sequence through
// to the callback unchanged.
int visit(int32_t kind, const Bytes& payload, Visited* out) {
  auto copy = exact_copy(payload);
  return wal_frame_visit_terminal_identities(kind, 4242, copy.get(), payload.size(), collect, out);
}

// A 156- or 196-byte reservation expiry entry (or a 60-byte plain one) with the bytes the visitor reads.
Bytes expiry_entry(size_t len, uint8_t id_fill, uint64_t expiry, uint8_t legs, uint8_t txn_len) {
  // Bytes that no field sets stay 0x5C, so a visitor that copied any of them into the synthetic
  // record would break the zero checks.
  Bytes e(len, 0x5C);
  for (size_t i = 0; i < 32; i++)
    e[i] = static_cast<uint8_t>(id_fill + i);
  wr64(&e[36], expiry);
  // Entries of 60 and 61 bytes end before the transaction id length at 62, so legs and txn_len are
  // ignored for them.
  if (len > 62) {
    e[60] = legs;
    e[62] = txn_len;
  }
  return e;
}

}  // namespace

// Phase 0 is used because it is the phase that keeps the reservation word, and flag 0x10, part of
// 0x19, is what keeps the reason. With any other phase or without that flag the tail would hold
// zeros here.
TEST(WalRecordPack, FieldsAtTheirOffsets) {
  TransferRequest r = make_request(5, 0);
  r.flags = 0x19;  // rejection with a reason
  r.reason = 0x00000007;
  Bytes id = identity(0x30);
  Bytes b = pack(r, 0, 0x2A, 0x0102030405060708ULL, id);
  // 86 bytes up to the transaction id, 5 of id and 25 of tail make 116.
  ASSERT_EQ(b.size(), 116u);
  EXPECT_EQ(memcmp(b.data(), id.data(), 32), 0);
  EXPECT_EQ(rd32(&b[32]), r.source_id);
  EXPECT_EQ(rd32(&b[36]), r.ledger_id);
  EXPECT_EQ(rd32(&b[40]), r.currency_id);
  EXPECT_EQ(memcmp(&b[44], r.debit_account_id, 16), 0);
  EXPECT_EQ(memcmp(&b[60], r.credit_account_id, 16), 0);
  EXPECT_EQ(rd64(&b[76]), r.amount);
  EXPECT_EQ(b[84], 0);
  EXPECT_EQ(b[85], 5);
  EXPECT_EQ(memcmp(&b[86], r.txn_id, 5), 0);
  // The tail floats with the id: 86 + 5 = 91. From there come flags at +0, status at +1, timestamp
  // at +5, reservation at +13 and reason at +21, ending at +25.
  const size_t t = 91;
  EXPECT_EQ(b[t], 0x19);
  EXPECT_EQ(rd32(&b[t + 1]), 0x2Au);
  EXPECT_EQ(rd64(&b[t + 5]), 0x0102030405060708ULL);
  EXPECT_EQ(rd64(&b[t + 13]), r.reservation);
  EXPECT_EQ(rd32(&b[t + 21]), 7u);
}

// A record is 86 + L + 25 bytes, so L = 0 gives 111 and L = 36 gives 147. An id of 37 bytes or
// more has no valid length: the length function answers 0 and the packer answers -1.
TEST(WalRecordPack, LengthsAndRefusals) {
  Bytes id = identity(1);
  Bytes out(200);
  size_t len = 0;
  struct {
    uint8_t txn_len;
    size_t expected_len;
  } cases[] = {{0, 111}, {1, 112}, {36, 147}, {37, 0}, {255, 0}};
  for (const auto& c : cases) {
    TransferRequest r = make_request(c.txn_len, 3);
    EXPECT_EQ(ledger_wal_record_len(&r), c.expected_len) << int(c.txn_len);
    int packed = ledger_wal_record_pack(&r, 1, 0, 1, out.data(), out.size(), id.data(), &len);
    EXPECT_EQ(packed, c.expected_len ? 0 : -1) << int(c.txn_len);
    if (c.expected_len == 0) continue;
    EXPECT_EQ(len, c.expected_len);
    // Capacity one short is refused rather than truncated; exact capacity packs.
    auto exact = exact_copy(Bytes(c.expected_len));
    EXPECT_EQ(ledger_wal_record_pack(&r, 1, 0, 1, exact.get(), c.expected_len - 1, id.data(), &len), -1);
    EXPECT_EQ(ledger_wal_record_pack(&r, 1, 0, 1, exact.get(), c.expected_len, id.data(), &len), 0);
  }
  EXPECT_EQ(ledger_wal_record_len(nullptr), 0u);
  TransferRequest r = make_request(2, 0);
  EXPECT_EQ(ledger_wal_record_pack(nullptr, 1, 0, 1, out.data(), out.size(), id.data(), &len), -1);
  EXPECT_EQ(ledger_wal_record_pack(&r, 1, 0, 1, nullptr, out.size(), id.data(), &len), -1);
  EXPECT_EQ(ledger_wal_record_pack(&r, 1, 0, 1, out.data(), out.size(), nullptr, &len), -1);
  EXPECT_EQ(ledger_wal_record_pack(&r, 1, 0, 1, out.data(), out.size(), id.data(), nullptr), -1);
}

// Two independent rules decide what the tail holds. The reservation word survives only in phase 0.
// The reason survives if flag 0x10 is set or its upper 16 bits are all ones: 0xFFFF002A is kept
// without the flag, while 0xFFFEFFFF and 5 become 0. The flags byte itself is stored as given.
TEST(WalRecordPack, PendingWordAndReasonRules) {
  struct {
    uint8_t phase;
    uint8_t flags;
    uint32_t reason;
    bool keeps_pending;
    uint32_t packed_reason;
  } cases[] = {
      {0, 0x00, 0, true, 0},                     // PENDING keeps the reservation word
      {1, 0x00, 0, false, 0},                    // POSTED writes 0
      {2, 0x00, 0, false, 0},                    // VOIDED writes 0
      {1, 0x00, 0xFFFF002A, false, 0xFFFF002A},  // admission verdict without the rejection flag
      {1, 0x00, 0xFFFF0000, false, 0xFFFF0000},
      {1, 0x00, 0xFFFEFFFF, false, 0},  // upper bits not all ones
      {1, 0x00, 5, false, 0},           // plain word without the flag
      {2, 0x10, 5, false, 5},           // recorded rejection carries its reason
      {0, 0x18, 9, true, 9},
  };
  Bytes id = identity(9);
  for (const auto& c : cases) {
    TransferRequest r = make_request(3, 1);
    r.flags = c.flags;
    r.reason = c.reason;
    Bytes b = pack(r, c.phase, 0, 1, id);
    const uint8_t* tail = &b[86 + 3];
    EXPECT_EQ(tail[0], c.flags);
    EXPECT_EQ(rd64(tail + 13), c.keeps_pending ? r.reservation : 0u) << int(c.phase);
    EXPECT_EQ(rd32(tail + 21), c.packed_reason) << std::hex << c.reason;
  }
}

// The generator has a fixed seed, so a failing round repeats on the same build. Each round checks
// that decoding gives back what was packed, apart from the fields that packing or the frame ledger
// changes on purpose.
TEST(WalRecordDecode, RoundTripsPackedRecords) {
  std::mt19937 rng(7001);
  for (int round = 0; round < 400; round++) {
    TransferRequest r = make_request(static_cast<uint8_t>(rng() % 37), rng());
    r.flags = static_cast<uint8_t>(rng());
    // A random word has all upper bits set only about once in 65536 draws, so half the rounds
    // force it to exercise the rule that keeps such a reason without the flag.
    r.reason = rng() % 2 ? rng() : (0xFFFF0000u | (rng() & 0xFF));
    // Every tenth round leaves the ledger at 0, for which the decoder must answer the frame's
    // 31337.
    if (round % 10 == 0) r.ledger_id = 0;
    uint8_t phase = static_cast<uint8_t>(rng() % 7);
    uint32_t status = rng() % 49;
    uint64_t hlc = (uint64_t{rng()} << 32) | rng();
    Bytes id = identity(static_cast<uint8_t>(rng()));
    Bytes b = pack(r, phase, status, hlc, id);

    LedgerWalDecoded d;
    ASSERT_EQ(decode_exact(b, b.size(), 31337, &d), OK);
    EXPECT_EQ(memcmp(d.transfer_id, id.data(), 32), 0);
    EXPECT_EQ(memcmp(d.debit_account_id, r.debit_account_id, 16), 0);
    EXPECT_EQ(memcmp(d.credit_account_id, r.credit_account_id, 16), 0);
    EXPECT_EQ(d.source_id, r.source_id);
    EXPECT_EQ(d.ledger_id, r.ledger_id ? r.ledger_id : 31337u);
    EXPECT_EQ(d.currency_id, r.currency_id);
    EXPECT_EQ(d.amount, r.amount);
    EXPECT_EQ(d.phase, phase);
    EXPECT_EQ(d.txn_id_len, r.txn_id_len);
    // Building a string from the bare pointer stops at the first NUL, so this also checks that the
    // decoder terminates the id right after its last byte.
    EXPECT_EQ(std::string(d.txn_id), std::string(r.txn_id, r.txn_id_len));
    EXPECT_EQ(d.flags, r.flags);
    EXPECT_EQ(d.status, status);
    EXPECT_EQ(d.hlc_timestamp, hlc);
    EXPECT_EQ(d.has_flags_timestamp, 1);
    EXPECT_EQ(d.has_status, 1);
    EXPECT_EQ(d.pending_word, phase == 0 ? r.reservation : 0u);
    // Repeats the packer's rule for keeping a reason. If that rule changes, this line and the
    // table of the pending-word test have to change with it.
    bool keeps_reason = (r.flags & 0x10) || (r.reason >> 16) == 0xFFFF;
    EXPECT_EQ(d.reason, keeps_reason ? r.reason : 0u);
    EXPECT_EQ(d.index, 0u);
    EXPECT_EQ(d.expiry_marker, 0);
    EXPECT_EQ(d.expiry_value, 0u);
  }
}

// The tail grows in steps. Below 9 bytes it is ignored, from 13 it yields flags, status and
// timestamp, from 21 also the reservation word and from 25 also the reason. Bytes beyond 25 are
// ignored, and a tail that ends inside a field leaves that field 0.
TEST(WalRecordDecode, CurrentLayoutTailLengths) {
  // Every cut of a packed record from 0 bytes to past its end, for short and long transaction ids.
  for (uint8_t txn_len : {0, 1, 4, 17, 36}) {
    SCOPED_TRACE(int(txn_len));
    TransferRequest r = make_request(txn_len, 2);
    r.flags = 0x10;
    r.reason = 0xDEAD;
    Bytes full = pack(r, 0, 0x33, 0x0807060504030201ULL, identity(0x50));
    for (int extra = 0; extra < 6; extra++)
      full.push_back(0xAB);  // bytes past the tail
    const size_t txn_end = 86 + txn_len;
    for (size_t len = txn_end; len <= full.size(); len++) {
      size_t tail = len - txn_end;
      // 9 bytes are exactly flags plus timestamp with no status between them, so lengths 9 to 12
      // put the timestamp at a different offset.
      if (tail >= 9 && tail <= 12) continue;  // the older tail has its own layout (below)
      LedgerWalDecoded d;
      ASSERT_EQ(decode_exact(full, len, 0, &d), OK) << len;
      EXPECT_EQ(d.currency_id, r.currency_id);
      EXPECT_EQ(d.has_flags_timestamp, tail >= 13 ? 1 : 0) << len;
      EXPECT_EQ(d.has_status, tail >= 13 ? 1 : 0) << len;
      EXPECT_EQ(d.flags, tail >= 13 ? 0x10 : 0) << len;
      EXPECT_EQ(d.status, tail >= 13 ? 0x33u : 0u) << len;
      EXPECT_EQ(d.hlc_timestamp, tail >= 13 ? 0x0807060504030201ULL : 0u) << len;
      EXPECT_EQ(d.pending_word, tail >= 21 ? r.reservation : 0u) << len;
      EXPECT_EQ(d.reason, tail >= 25 ? 0xDEADu : 0u) << len;
    }
    // Short of the transaction id's end (but long enough for the current layout): refused.
    for (size_t len = 86; len < txn_end; len++) {
      LedgerWalDecoded d;
      // For a 36-byte id these are the lengths 86 to 121. For an empty id the loop has no rounds,
      // because 86 bytes already hold the whole record.
      EXPECT_EQ(decode_exact(full, len, 0, &d), ERR_CORRUPTION) << len;
    }
  }
}

// Cuts a packed record back to the end of its id at 92 and appends 1 flags byte and 8 timestamp
// bytes. The bytes F0 to F7 read little-endian as 0xF7F6F5F4F3F2F1F0.
TEST(WalRecordDecode, OlderTailOfFlagsAndTimestamp) {
  TransferRequest r = make_request(6, 4);
  Bytes b = pack(r, 1, 0, 0, identity(0x11));
  b.resize(86 + 6);
  b.push_back(0x21);  // flags
  for (int i = 0; i < 8; i++)
    b.push_back(static_cast<uint8_t>(0xF0 + i));
  for (int extra = 0; extra <= 3; extra++) {
    LedgerWalDecoded d;
    ASSERT_EQ(decode_exact(b, b.size(), 0, &d), OK);
    EXPECT_EQ(d.has_flags_timestamp, 1);
    EXPECT_EQ(d.has_status, 0);
    EXPECT_EQ(d.flags, 0x21);
    EXPECT_EQ(d.status, 0u);
    EXPECT_EQ(d.hlc_timestamp, 0xF7F6F5F4F3F2F1F0ULL);
    EXPECT_EQ(d.pending_word, 0u);
    // The byte is appended after the checks, so the four rounds see tails of 9, 10, 11 and 12. A
    // tail of 13 would be read as the current one, with a status at offset 1.
    b.push_back(0x99);  // 10, 11, 12 tail bytes read the same
  }
}

// The 21-byte tail ends exactly after the reservation word: 86 + L + 21 is 107 for an empty id and
// 143 for 36 bytes. The timestamp 555 is the one tiered_record packs.
TEST(WalRecordDecode, TieredRecordOf107PlusL) {
  for (uint8_t txn_len : {0, 36}) {
    TransferRequest r = make_request(txn_len, 5);
    r.flags = 0x08;
    Bytes b = tiered_record(r, 0, identity(0x22));
    ASSERT_EQ(b.size(), 107u + txn_len);
    LedgerWalDecoded d;
    ASSERT_EQ(decode_exact(b, b.size(), 0, &d), OK);
    EXPECT_EQ(d.has_status, 1);
    EXPECT_EQ(d.hlc_timestamp, 555u);
    EXPECT_EQ(d.pending_word, r.reservation);  // the hold deadline of a tiered reserve
    EXPECT_EQ(d.reason, 0u);
  }
}

// This layout has 82 fixed bytes and is used up to 85, so it can carry an id of at most 3 bytes. A
// record is accepted when 82 + L fits in its length: 1 byte of id needs 83, so 82 is refused.
// Spare bytes are allowed, as with an empty id at 85.
TEST(WalRecordDecode, OldestLayoutAndTheLengthBoundary) {
  struct {
    uint8_t txn_len;
    size_t len;
    bool accepted;
  } cases[] = {
      {0, 82, true}, {0, 85, true}, {1, 82, false},  {1, 83, true},    {3, 84, false},
      {3, 85, true}, {2, 84, true}, {37, 85, false}, {200, 85, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.txn_len) << "/" << c.len);
    Bytes b = oldest_record(c.txn_len, c.len, 2);
    LedgerWalDecoded d;
    // Filling the output with 0x77 first shows that the decoder itself sets the fields this layout
    // lacks to zero, instead of leaving what the caller had there.
    memset(&d, 0x77, sizeof(d));
    LedgerStatus status = decode_exact(b, b.size(), 9, &d);
    ASSERT_EQ(status, c.accepted ? OK : ERR_CORRUPTION);
    if (!c.accepted) continue;
    EXPECT_EQ(d.source_id, 77u);
    EXPECT_EQ(d.ledger_id, 5u);
    EXPECT_EQ(d.currency_id, 0u);
    EXPECT_EQ(d.debit_account_id[0], 0x40);
    EXPECT_EQ(d.credit_account_id[15], 0x6F);
    EXPECT_EQ(d.amount, 123456789u);
    EXPECT_EQ(d.phase, 2);
    EXPECT_EQ(std::string(d.txn_id), std::string("abc").substr(0, c.txn_len));
    EXPECT_EQ(d.has_flags_timestamp, 0);
    EXPECT_EQ(d.has_status, 0);
    EXPECT_EQ(d.hlc_timestamp, 0u);
    EXPECT_EQ(d.index, 0u);
  }
  // 81 bytes and below are refused whatever they hold.
  Bytes b = oldest_record(0, 85, 1);
  for (size_t len = 0; len <= 81; len++) {
    LedgerWalDecoded d;
    EXPECT_EQ(decode_exact(b, len, 0, &d), ERR_CORRUPTION) << len;
  }
  // The same bytes at 86 are read in the current layout: the length alone decides.
  Bytes current = oldest_record(0, 86, 1);
  LedgerWalDecoded d;
  // Byte 85, zero here, is now read as the transaction id length, so the record ends exactly at 86
  // with no tail and is accepted.
  ASSERT_EQ(decode_exact(current, 86, 0, &d), OK);
  EXPECT_EQ(d.currency_id, 0x43424140u);  // the oldest layout's first debit-account bytes
  // Limit kept on purpose: an oldest-layout record with a 4-byte transaction id is 86 bytes and is read in the
  // current layout, where its fourth transaction id byte ('d') becomes a length above 36.
  Bytes ambiguous = oldest_record(4, 86, 1);
  EXPECT_EQ(decode_exact(ambiguous, 86, 0, &d), ERR_CORRUPTION);
}

TEST(WalRecordDecode, RefusesOversizedTransactionIdAndAbsentArguments) {
  TransferRequest r = make_request(36, 6);
  Bytes b = pack(r, 1, 0, 1, identity(0));
  // The record is 147 bytes long and an id of 37 would end at 123, so the data is there. The
  // refusal must therefore come from the limit of 36, not from the length check. A length of 255
  // breaks both.
  b[85] = 37;
  LedgerWalDecoded d;
  EXPECT_EQ(decode_exact(b, b.size(), 0, &d), ERR_CORRUPTION);
  b[85] = 255;
  EXPECT_EQ(decode_exact(b, b.size(), 0, &d), ERR_CORRUPTION);
  EXPECT_EQ(ledger_wal_record_decode(nullptr, 120, 0, &d), ERR_CORRUPTION);
  EXPECT_EQ(ledger_wal_record_decode(b.data(), b.size(), 0, nullptr), ERR_CORRUPTION);
}

// The frame's signed id is converted to unsigned, so -1 becomes 0xFFFFFFFF. A record with its own
// ledger keeps it: 12 stays 12 in frame 44.
TEST(WalRecordDecode, FrameLedgerIdFillsOnlyAZeroLedger) {
  TransferRequest r = make_request(2, 7);
  r.ledger_id = 0;
  Bytes zero_ledger = pack(r, 1, 0, 1, identity(0));
  r.ledger_id = 12;
  Bytes own_ledger = pack(r, 1, 0, 1, identity(0));
  struct {
    const Bytes* record;
    int32_t frame_ledger_id;
    uint32_t expected;
  } cases[] = {{&zero_ledger, 44, 44}, {&zero_ledger, 0, 0}, {&zero_ledger, -1, 0xFFFFFFFFu}, {&own_ledger, 44, 12}};
  for (const auto& c : cases) {
    LedgerWalDecoded d;
    ASSERT_EQ(decode_exact(*c.record, c.record->size(), c.frame_ledger_id, &d), OK);
    EXPECT_EQ(d.ledger_id, c.expected) << c.frame_ledger_id;
  }
}

// Decodes just the first element of a length-prefixed list and takes no frame ledger, so a record
// with ledger 0 stays 0. Here a record is 114 bytes and an element 116: a list cut to 116 is
// enough, one cut to 115 is not.
TEST(WalRecordDecode, BatchedFirstElement) {
  TransferRequest r = make_request(3, 8);
  r.ledger_id = 0;
  Bytes rec = pack(r, 0, 0, 1, identity(0x44));
  Bytes list;
  append_element(list, rec);
  append_element(list, rec);
  LedgerWalDecoded d;
  {
    auto copy = exact_copy(list);
    ASSERT_EQ(ledger_wal_record_decode_batched_2pc_first(copy.get(), list.size(), &d), OK);
    EXPECT_EQ(d.ledger_id, 0u);
    EXPECT_EQ(d.txn_id_len, 3);
  }
  struct {
    const char* what;
    size_t len;       // of the list handed over
    uint16_t prefix;  // first element length written
    LedgerStatus expected;
  } cases[] = {
      {"exactly one element", rec.size() + 2, static_cast<uint16_t>(rec.size()), OK},
      {"one byte", 1, static_cast<uint16_t>(rec.size()), ERR_CORRUPTION},
      {"element short of its prefix", rec.size() + 1, static_cast<uint16_t>(rec.size()), ERR_CORRUPTION},
      {"element of 81 bytes", rec.size() + 2, 81, ERR_CORRUPTION},
      {"element of 0 bytes", rec.size() + 2, 0, ERR_CORRUPTION},
      {"prefix past the list", rec.size() + 2, 0xFFFF, ERR_CORRUPTION},
  };
  for (const auto& c : cases) {
    Bytes l = list;
    // The prefix is written before the list is cut because it needs two bytes, and one case leaves
    // a single byte.
    wr16(l, 0, c.prefix);
    l.resize(c.len);
    auto copy = exact_copy(l);
    EXPECT_EQ(ledger_wal_record_decode_batched_2pc_first(copy.get(), c.len, &d), c.expected) << c.what;
  }
  EXPECT_EQ(ledger_wal_record_decode_batched_2pc_first(nullptr, 10, &d), ERR_CORRUPTION);
}

TEST(WalFrameVisit, SingleRecordFramesTakeTheFrameLedger) {
  TransferRequest r = make_request(4, 9);
  r.ledger_id = 0;
  Bytes rec = pack(r, 1, 0, 1, identity(0x61));
  // Kinds from 0 up and from -17 down are ledger ids, taken bit for bit as unsigned. 0xFFFFFFEF is
  // -17 again, written as the unsigned ledger id it stands for.
  const int32_t ledger_kinds[] = {7, 0, -17, INT32_MAX, INT32_MIN, static_cast<int32_t>(0xFFFFFFEFu)};
  for (int32_t kind : ledger_kinds) {
    Visited v;
    ASSERT_EQ(visit(kind, rec, &v), WAL_VISIT_OK) << kind;
    ASSERT_EQ(v.records.size(), 1u);
    EXPECT_EQ(v.records[0].ledger_id, static_cast<uint32_t>(kind));
    EXPECT_EQ(v.indexes[0], 0u);
    EXPECT_EQ(v.seqs[0], 4242u);
    EXPECT_EQ(memcmp(v.records[0].transfer_id, identity(0x61).data(), 32), 0);
  }
  Visited v;
  EXPECT_EQ(visit(7, Bytes(rec.begin(), rec.begin() + 81), &v), WAL_VISIT_MALFORMED);
  EXPECT_EQ(visit(7, Bytes(), &v), WAL_VISIT_MALFORMED);
  Bytes bad = rec;
  // An id length of 40 is over the limit. None of the three malformed frames reaches the callback,
  // so the shared v must still be empty afterwards.
  bad[85] = 40;
  EXPECT_EQ(visit(7, bad, &v), WAL_VISIT_MALFORMED);
  EXPECT_TRUE(v.records.empty());
}

TEST(WalFrameVisit, ListKindsWalkEveryRecordInOrder) {
  TransferRequest a = make_request(0, 10);
  a.ledger_id = 0;
  TransferRequest b = make_request(36, 11);
  Bytes tiered_pair;
  append_element(tiered_pair, tiered_record(a, 0, identity(1)));
  append_element(tiered_pair, tiered_record(b, 0, identity(1)));

  Bytes batch;
  // The elements come to 111, 143, 84 and 147 bytes, in three layouts. Each is decoded by its own
  // length, so a batch may mix layouts freely.
  append_element(batch, pack(a, 1, 0, 1, identity(2)));
  append_element(batch, tiered_record(b, 2, identity(3)));
  append_element(batch, oldest_record(2, 84, 3));
  append_element(batch, pack(b, 0, 0, 1, identity(4)));

  // Groups of a tiered two-phase batch: two records per item, indexes continue across groups.
  Bytes group_one;
  append_element(group_one, pack(a, 1, 0, 1, identity(5)));
  append_element(group_one, pack(b, 1, 0, 1, identity(5)));
  Bytes group_two;
  // Three records follow the two of the first group, so their indexes are 2, 3 and 4. A counter
  // restarted per group would fail the index checks.
  append_element(group_two, pack(a, 2, 0, 1, identity(6)));
  append_element(group_two, pack(b, 2, 0, 1, identity(6)));
  append_element(group_two, pack(a, 2, 0, 1, identity(7)));
  Bytes groups;
  append_element(groups, group_one);
  append_element(groups, group_two);

  struct {
    int32_t kind;
    const Bytes* payload;
    std::vector<uint8_t> id_fills;
    std::vector<uint8_t> phases;
  } cases[] = {
      {-1, &tiered_pair, {1, 1}, {0, 0}},
      {-2, &batch, {2, 3, 0xC0, 4}, {1, 2, 3, 0}},
      {-3, &groups, {5, 5, 6, 6, 7}, {1, 1, 2, 2, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    Visited v;
    ASSERT_EQ(visit(c.kind, *c.payload, &v), WAL_VISIT_OK);
    ASSERT_EQ(v.records.size(), c.id_fills.size());
    for (size_t i = 0; i < v.records.size(); i++) {
      EXPECT_EQ(v.indexes[i], i);
      EXPECT_EQ(v.records[i].index, i);
      EXPECT_EQ(v.records[i].transfer_id[0], c.id_fills[i]);
      EXPECT_EQ(v.records[i].phase, c.phases[i]);
      EXPECT_EQ(v.records[i].expiry_marker, 0);
    }
    // A record with ledger 0 inside a batch stays 0.
    EXPECT_EQ(v.records[0].ledger_id, 0u);
  }
  // Empty list payloads visit nothing; a single byte is malformed.
  for (int32_t kind : {-1, -2, -3, -5}) {
    Visited v;
    EXPECT_EQ(visit(kind, Bytes(), &v), WAL_VISIT_OK) << kind;
    EXPECT_EQ(visit(kind, Bytes{0}, &v), WAL_VISIT_MALFORMED) << kind;
    EXPECT_TRUE(v.records.empty());
  }
}

// Records are handed to the callback while the list is still being walked, so a malformed frame
// can already have delivered the ones before the fault. A caller must look at the result before it
// relies on what it collected.
TEST(WalFrameVisit, MalformedListsStopAfterTheRecordsBefore) {
  TransferRequest r = make_request(5, 12);
  Bytes rec = pack(r, 1, 0, 1, identity(8));
  Bytes two;
  append_element(two, rec);
  append_element(two, rec);

  auto with_second_prefix = [&](uint16_t prefix) {
    Bytes p = two;
    // A record here is 116 bytes, so the second prefix sits at 2 + 116 = 118.
    wr16(p, 2 + rec.size(), prefix);
    return p;
  };
  Bytes bad_txn = two;
  // Skips the first element, the second prefix and 85 bytes of the second record: 2 + 116 + 2 + 85
  // = 205, its transaction id length.
  bad_txn[2 + rec.size() + 2 + 85] = 37;
  Bytes trailing_byte = two;
  trailing_byte.push_back(0);
  Bytes cut_inside = two;
  cut_inside.pop_back();

  struct {
    const char* what;
    Bytes payload;
    size_t visited;
  } cases[] = {
      {"element length 0", with_second_prefix(0), 1},
      {"element length 81", with_second_prefix(81), 1},
      {"element past the payload", with_second_prefix(static_cast<uint16_t>(rec.size() + 1)), 1},
      {"element length 0xFFFF", with_second_prefix(0xFFFF), 1},
      {"decode failure", bad_txn, 1},
      {"last element ends one byte before the end", trailing_byte, 2},
      {"payload cut inside the last element", cut_inside, 1},
  };
  for (const auto& c : cases) {
    for (int32_t kind : {-1, -2}) {
      Visited v;
      EXPECT_EQ(visit(kind, c.payload, &v), WAL_VISIT_MALFORMED) << c.what;
      EXPECT_EQ(v.records.size(), c.visited) << c.what;
    }
  }
}

TEST(WalFrameVisit, MalformedGroups) {
  TransferRequest r = make_request(1, 13);
  Bytes rec = pack(r, 1, 0, 1, identity(9));
  Bytes group;
  append_element(group, rec);
  Bytes good;
  append_element(good, group);

  Bytes longer_group = group;
  longer_group.push_back(0);  // records do not fill it exactly
  Bytes group_past_end = good;
  // The group is 114 bytes and its prefix now claims 115, one more than the payload has left. The
  // whole group is refused before its record is visited.
  wr16(group_past_end, 0, static_cast<uint16_t>(group.size() + 1));

  struct {
    const char* what;
    Bytes payload;
    size_t visited;
  } cases[] = {
      {"group of length 0", Bytes{0, 0}, 0},
      {"group of length 1", Bytes{1, 0, 0}, 0},
      {"group of length 2 holding an empty record", Bytes{2, 0, 0, 0}, 0},
      {"group past the payload", group_past_end, 0},
      {"records do not fill the group", {}, 1},
      {"trailing byte after the last group", {}, 1},
  };
  // The last two rows need payloads built by append_element, so they are filled in here by
  // position. A row inserted above them shifts these indexes.
  append_element(cases[4].payload, longer_group);
  cases[5].payload = good;
  cases[5].payload.push_back(7);
  for (const auto& c : cases) {
    Visited v;
    EXPECT_EQ(visit(-3, c.payload, &v), WAL_VISIT_MALFORMED) << c.what;
    EXPECT_EQ(v.records.size(), c.visited) << c.what;
  }
  Visited v;
  EXPECT_EQ(visit(-3, good, &v), WAL_VISIT_OK);
}

// The entry's length and leg count must agree: 60 bytes carry no leg count, 156 need 1 leg and 196
// need 2. Each accepted entry becomes a record with phase 3, the marker set and the expiry value
// unchanged, even when all its bits are ones.
TEST(WalFrameVisit, ReservationExpiryEntriesBecomeSyntheticRecords) {
  Bytes payload;
  append_element(payload, expiry_entry(60, 0x10, 1111, 0, 0));
  append_element(payload, expiry_entry(156, 0x20, 2222, 1, 36));
  append_element(payload, expiry_entry(196, 0x30, 0xFFFFFFFFFFFFFFFFULL, 2, 0));
  Visited v;
  ASSERT_EQ(visit(-5, payload, &v), WAL_VISIT_OK);
  ASSERT_EQ(v.records.size(), 3u);
  const uint64_t expiries[] = {1111, 2222, 0xFFFFFFFFFFFFFFFFULL};
  const uint8_t fills[] = {0x10, 0x20, 0x30};
  for (size_t i = 0; i < 3; i++) {
    const LedgerWalDecoded& d = v.records[i];
    EXPECT_EQ(memcmp(d.transfer_id, identity(fills[i]).data(), 32), 0);
    EXPECT_EQ(d.phase, 3);
    EXPECT_EQ(d.expiry_marker, 1);
    EXPECT_EQ(d.expiry_value, expiries[i]);
    EXPECT_EQ(d.index, i);
    EXPECT_EQ(v.indexes[i], i);
    // Every other field is zero.
    const uint8_t zeros[37] = {};
    EXPECT_EQ(memcmp(d.debit_account_id, zeros, 16), 0);
    EXPECT_EQ(memcmp(d.credit_account_id, zeros, 16), 0);
    EXPECT_EQ(memcmp(d.txn_id, zeros, 37), 0);
    // The OR of several fields is 0 only if each of them is 0. A failure shows that one is set,
    // but not which.
    EXPECT_EQ(d.source_id | d.ledger_id | d.currency_id | d.status | d.reason, 0u);
    EXPECT_EQ(d.amount | d.hlc_timestamp | d.pending_word, 0u);
    EXPECT_EQ(d.txn_id_len | d.flags | d.has_flags_timestamp | d.has_status, 0);
  }

  struct {
    const char* what;
    Bytes entry;
  } bad[] = {
      {"length 61", expiry_entry(61, 1, 1, 0, 0)},          {"length 0", Bytes()},
      {"156 with two legs", expiry_entry(156, 1, 1, 2, 0)}, {"196 with one leg", expiry_entry(196, 1, 1, 1, 0)},
      {"156 with no legs", expiry_entry(156, 1, 1, 0, 0)},  {"transaction id of 37", expiry_entry(196, 1, 1, 2, 37)},
  };
  for (const auto& c : bad) {
    Bytes p;
    // A valid entry goes first, so a count of 1 shows that the walk got past it and stopped at the
    // bad one.
    append_element(p, expiry_entry(60, 0x10, 1, 0, 0));
    append_element(p, c.entry);
    Visited w;
    EXPECT_EQ(visit(-5, p, &w), WAL_VISIT_MALFORMED) << c.what;
    EXPECT_EQ(w.records.size(), 1u) << c.what;
  }
  Bytes past_end;
  append_element(past_end, expiry_entry(156, 1, 1, 1, 0));
  // The prefix still says 156 while 155 bytes remain.
  past_end.pop_back();
  Visited w;
  EXPECT_EQ(visit(-5, past_end, &w), WAL_VISIT_MALFORMED);
  EXPECT_TRUE(w.records.empty());
}

// Kind -4 is a no-op only with exactly 8 bytes; with any other length it is unsupported, not
// malformed. The other kinds listed are unsupported at the lengths tried, including an empty
// payload.
TEST(WalFrameVisit, NoOpReservedKindsAndAbsentArguments) {
  struct {
    int32_t kind;
    size_t len;
    int expected;
  } cases[] = {{-4, 8, WAL_VISIT_NOOP},         {-4, 16, WAL_VISIT_UNSUPPORTED},  {-4, 0, WAL_VISIT_UNSUPPORTED},
               {-4, 7, WAL_VISIT_UNSUPPORTED},  {-6, 120, WAL_VISIT_UNSUPPORTED}, {-7, 2, WAL_VISIT_UNSUPPORTED},
               {-16, 0, WAL_VISIT_UNSUPPORTED}, {-11, 8, WAL_VISIT_UNSUPPORTED}};
  for (const auto& c : cases) {
    Visited v;
    EXPECT_EQ(visit(c.kind, Bytes(c.len, 0xFF), &v), c.expected) << c.kind << "/" << c.len;
    EXPECT_TRUE(v.records.empty());
  }
  // Answered without reading the payload.
  EXPECT_EQ(wal_frame_visit_terminal_identities(-7, 1, nullptr, 0, collect, nullptr), WAL_VISIT_UNSUPPORTED);

  uint8_t byte = 0;
  // A missing callback is refused even for the kind that would never call it. The length claims 8
  // bytes where one exists, so reading them would be an ASan report.
  EXPECT_EQ(wal_frame_visit_terminal_identities(-4, 1, &byte, 8, nullptr, nullptr), WAL_VISIT_MALFORMED);
  // A null payload with a length above 0 is malformed, both for a list kind and for a single
  // record of ledger 9.
  EXPECT_EQ(wal_frame_visit_terminal_identities(-2, 1, nullptr, 5, collect, nullptr), WAL_VISIT_MALFORMED);
  EXPECT_EQ(wal_frame_visit_terminal_identities(9, 1, nullptr, 120, collect, nullptr), WAL_VISIT_MALFORMED);
}

TEST(WalFrameVisit, HostilePayloadsNeverReadOutOfBounds) {
  // Valid payloads of every kind, then cut, bit-flipped and re-prefixed at random; exact-size buffers make any
  // overread an ASan report. Whatever the visitor hands out must be a well-formed decoded record.
  TransferRequest a = make_request(7, 14);
  TransferRequest b = make_request(36, 15);
  Bytes list;
  append_element(list, pack(a, 1, 0, 1, identity(1)));
  append_element(list, tiered_record(b, 0, identity(2)));
  append_element(list, oldest_record(3, 85, 1));
  Bytes groups;
  append_element(groups, list);
  append_element(groups, list);
  Bytes expiries;
  append_element(expiries, expiry_entry(60, 1, 1, 0, 0));
  append_element(expiries, expiry_entry(156, 2, 2, 1, 5));
  append_element(expiries, expiry_entry(196, 3, 3, 2, 36));
  Bytes single = pack(b, 2, 0, 1, identity(3));
  struct {
    int32_t kind;
    const Bytes* payload;
  } seeds[] = {{-1, &list}, {-2, &list}, {-3, &groups}, {-5, &expiries}, {1, &single}};

  std::mt19937 rng(90210);
  for (int round = 0; round < 4000; round++) {
    const auto& s = seeds[rng() % 5];
    Bytes p = *s.payload;
    switch (rng() % 4) {
      case 0:
        p.resize(rng() % (p.size() + 1));
        break;
      case 1:
        // The XOR value is 1 to 255, never 0, so each flip changes its byte, although two flips
        // may hit the same byte and cancel out. The payload is a fresh copy of a non-empty seed,
        // so the modulo never divides by zero.
        for (int flips = 1 + rng() % 4; flips > 0; flips--)
          p[rng() % p.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
        break;
      case 2:
        // The offset goes up to size - 2, the last place where two bytes fit. It often misses a
        // real prefix and then corrupts record fields instead.
        if (p.size() >= 2) wr16(p, rng() % (p.size() - 1), static_cast<uint16_t>(rng()));
        break;
      default:
        p.resize(rng() % (p.size() + 1));
        // Case 0 and this one can cut the payload to nothing, so the size is checked before it is
        // used as a divisor.
        if (!p.empty()) p[rng() % p.size()] = static_cast<uint8_t>(rng());
        break;
    }
    // One round in eight uses a kind from 0 down to -19 that need not match the payload, which
    // reaches the no-op, the unsupported kinds and the ledger ids at both ends of that range.
    int32_t kind = (rng() % 8 == 0) ? -static_cast<int32_t>(rng() % 20) : s.kind;
    Visited v;
    int result = visit(kind, p, &v);
    // Relies on the numeric order of the result codes, with WAL_VISIT_OK lowest and
    // WAL_VISIT_MALFORMED highest. A code added outside that range would fail here.
    ASSERT_GE(result, WAL_VISIT_OK);
    ASSERT_LE(result, WAL_VISIT_MALFORMED);
    for (size_t i = 0; i < v.records.size(); i++) {
      const LedgerWalDecoded& d = v.records[i];
      // Checked first because the length is used as an index two lines below. An ASSERT leaves the
      // test at once, so a bad length never reaches that access.
      ASSERT_LE(d.txn_id_len, 36);
      // Flipped bytes may put a NUL inside the id, so strlen may be shorter than the length. The
      // two calls agree only if no text runs past the declared length.
      ASSERT_EQ(strlen(d.txn_id), strnlen(d.txn_id, d.txn_id_len));
      ASSERT_EQ(d.txn_id[d.txn_id_len], '\0');
      ASSERT_EQ(v.indexes[i], i);
    }
    // The decoder alone over the same hostile bytes.
    LedgerWalDecoded d;
    auto copy = exact_copy(p);
    // Most of these payloads are lists and not single records, so either answer is fine. Only a
    // successful decode has to keep the id within its limit.
    if (ledger_wal_record_decode(copy.get(), p.size(), 3, &d) == OK) {
      ASSERT_LE(d.txn_id_len, 36);
    }
  }
}
