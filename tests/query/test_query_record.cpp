// History record builders and the search predicates: every builder case is compared byte for byte against an
// image this file encodes on its own from the record's documented offsets (CRC included), and both predicates
// run a table of filter cases. Pure code: no engine, no files.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "foundation/ledger_crc32.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_status.h"
#include "foundation/ledger_transfer.h"
#include "query/ledger_query_append.h"
#include "query/ledger_query_match.h"
#include "query/ledger_query_record.h"
#include "store/acct_store.h"
#include "store/ledger_segment.h"

namespace {

using Image = std::array<uint8_t, 384>;

// The ends of the signed 64-bit range serve twice in the clamp cases: as counter values given to
// the builders and as the available figures expected back.
constexpr int64_t I64_MAX = INT64_MAX;
constexpr int64_t I64_MIN = INT64_MIN;

// --- Inputs -----------------------------------------------------------------------------------------------------

struct Acct {
  // The case tables fill this struct by position, so reordering fields would silently change their
  // meaning. The last four numbers of an entry are credits posted, debits posted, credits pending,
  // debits pending: ALICE's 1000, 300, 50, 70.
  uint64_t id_lo;
  uint64_t id_hi;
  uint32_t ledger;
  uint32_t currency;
  // The record image has no byte for the tier, so it can only show through the available figures,
  // where it decides whether both sides are one account.
  uint16_t tier;
  int64_t credits_posted;
  int64_t debits_posted;
  int64_t credits_pending;
  int64_t debits_pending;
};

// The fields the builders must not carry (limits, record seq, value) are set too, so a leak would show.
AccountRecord make_account(const Acct& a) {
  AccountRecord r{};
  acct_put_u64(&r, AccountRecord::ID, a.id_lo);
  acct_put_u64(&r, AccountRecord::ID + 8, a.id_hi);
  acct_put_u32(&r, AccountRecord::LEDGER, a.ledger);
  acct_put_u32(&r, AccountRecord::CURRENCY, a.currency);
  acct_put_u16(&r, AccountRecord::TIER, a.tier);
  acct_put_u16(&r, AccountRecord::FLAGS, ACCOUNT_FLAG_DEBIT_NORMAL);
  // The cast to unsigned keeps the two's complement bits, so a negative counter such as I64_MIN
  // goes in unchanged.
  acct_put_u64(&r, AccountRecord::CREDITS_POSTED, uint64_t(a.credits_posted));
  acct_put_u64(&r, AccountRecord::DEBITS_POSTED, uint64_t(a.debits_posted));
  acct_put_u64(&r, AccountRecord::CREDITS_PENDING, uint64_t(a.credits_pending));
  acct_put_u64(&r, AccountRecord::DEBITS_PENDING, uint64_t(a.debits_pending));
  // Repeated-digit values make a leak easy to place: they would appear as 17, 34, 51 or 68 in the
  // decimal bytes that first_difference prints.
  acct_put_u64(&r, AccountRecord::LIMIT_LOW, 0x1111111111111111ULL);
  acct_put_u64(&r, AccountRecord::LIMIT_HIGH, 0x2222222222222222ULL);
  acct_put_u64(&r, AccountRecord::RECORD_SEQ, 0x3333333333333333ULL);
  acct_put_u64(&r, AccountRecord::VALUE, 0x4444444444444444ULL);
  return r;
}

// Text and length are separate inputs so that a case can make them disagree: "abcdef" with length
// 3 must give "abc", and "abc" with length 37 must give no id.
struct Req {
  const char* txn_id;  // copied whole into the 37-byte buffer; txn_len says how much of it counts
  uint8_t txn_len;
  uint32_t source_id;
  uint8_t flags;
  uint32_t currency;
  uint32_t item_index;
  uint32_t reason;
};

// The amount also goes to the record builders as an argument of its own; the phase append entry
// gets it only through this request.
TransferRequest make_request(const Req& q, uint64_t amount) {
  TransferRequest r{};
  // At most 36 bytes are copied, so the last byte of the buffer stays zero from the
  // initialisation. The longest text in the tables is 36 characters and just fits.
  memcpy(r.txn_id, q.txn_id, std::min(strlen(q.txn_id), sizeof(r.txn_id) - 1));
  r.txn_id_len = q.txn_len;
  r.source_id = q.source_id;
  r.ledger_id = 0xBADu;  // the record's ledger comes from the debit image, never from here
  r.amount = amount;
  r.flags = q.flags;
  r.currency_id = q.currency;
  r.item_index = q.item_index;
  r.reason = q.reason;
  return r;
}

// Bytes climb by 7 modulo 256, so the 32 values within one id are all different and a shifted or
// reversed copy cannot pass. Seed 1 gives 1, 8, 15 and so on up to 218. Ids from two different
// seeds differ at every position.
TransferId pattern_id(uint8_t seed) {
  TransferId id{};
  for (int i = 0; i < 32; i++) id.bytes[i] = uint8_t(seed + 7 * i);
  return id;
}

// --- The independent encoder: offsets as the record's layout gives them ----------------------------------------

struct Expect {
  // Balances, ids and ledger are taken from the two Acct inputs, while the available figures,
  // phase, status, text and currency are stated outright, because the builders derive or filter
  // them.
  TransferId transfer_id;
  Acct debit;
  Acct credit;
  uint64_t batch_seq;
  uint64_t timestamp;
  uint64_t amount;
  uint32_t source_id;
  uint8_t phase;
  uint8_t flags;
  std::string txn;  // empty: no transaction id
  uint8_t status;
  int64_t debit_available;
  int64_t credit_available;
  // Borrowed, not owned: the id pointed at must live until encode returns.
  const TransferId* identity;  // null: not present
  uint32_t currency;
  uint32_t item_index;
  uint32_t reason;
};

// The offsets are literal numbers instead of the TxnSegmentRecord constants, so a constant that
// moves shows up as a difference instead of moving both sides together. Bytes not written here
// stay zero and are compared too: 141 to 143, 225 to 227 and 240 to 383. A builder that leaves
// anything in those gaps fails.
Image encode(const Expect& e) {
  Image b{};
  memcpy(&b[0], e.transfer_id.bytes, 32);
  put_u64le(&b[32], e.debit.id_lo);
  put_u64le(&b[40], e.debit.id_hi);
  put_u64le(&b[48], e.credit.id_lo);
  put_u64le(&b[56], e.credit.id_hi);
  put_u64le(&b[64], e.batch_seq);
  put_u64le(&b[72], e.timestamp);
  put_u64le(&b[80], e.amount);
  // Only the debit side's ledger is recorded; the credit account's ledger has no place in the
  // image.
  put_u32le(&b[88], e.debit.ledger);
  put_u32le(&b[96], e.source_id);
  b[100] = e.phase;
  b[101] = e.flags;
  memcpy(&b[102], e.txn.data(), e.txn.size());
  // The length byte follows the 37-byte text area at 102 to 138. For a refused id the text is
  // empty, so both the area and this byte stay zero.
  b[139] = uint8_t(e.txn.size());
  b[140] = e.status;
  put_u64le(&b[144], uint64_t(e.debit.credits_posted));
  put_u64le(&b[152], uint64_t(e.debit.debits_posted));
  put_u64le(&b[160], uint64_t(e.credit.credits_posted));
  put_u64le(&b[168], uint64_t(e.credit.debits_posted));
  put_u64le(&b[176], uint64_t(e.debit_available));
  put_u64le(&b[184], uint64_t(e.credit_available));
  // Byte 224 tells a present identity from an absent one. Without an identity, bytes 192 to 224
  // all stay zero.
  if (e.identity != nullptr) {
    memcpy(&b[192], e.identity->bytes, 32);
    b[224] = 1;
  }
  put_u32le(&b[228], e.currency);
  put_u32le(&b[232], e.item_index);
  put_u32le(&b[236], e.reason);
  // This has to be the last store: a field written after it would not be covered by the sum, and
  // bytes 92 to 95 must still hold the zeros from the initialisation when it is computed.
  put_u32le(&b[92], wal_crc32(b.data(), b.size()));  // CRC over the record with its own field zero
  return b;
}

// Copying into an array lets the tests compare whole records with ==, padding included. It reads
// 384 bytes, so the record must hold at least that many.
Image image_of(const TxnSegmentRecord& r) {
  Image b;
  memcpy(b.data(), r.bytes, b.size());
  return b;
}

// First differing byte, for a message that says where the images part.
std::string first_difference(const Image& got, const Image& want) {
  for (size_t i = 0; i < got.size(); i++) {
    if (got[i] != want[i]) {
      return "byte " + std::to_string(i) + ": got " + std::to_string(got[i]) + ", want " + std::to_string(want[i]);
    }
  }
  return "identical";
}

// --- Builder cases ----------------------------------------------------------------------------------------------

enum class Builder { Posted, Phase };

// The first fields are inputs and the want_ fields are expectations worked out by hand. None of
// the latter is computed by the test, so a wrong formula in a builder cannot agree with itself.
struct BuildCase {
  const char* name;
  Builder builder;
  // Posted cases leave this at 0 and still expect PHASE_POSTED, since the posted builder takes no
  // phase argument.
  int phase;  // phase builder only
  int status;
  Req request;
  Acct debit;
  Acct credit;
  uint64_t amount;
  bool with_identity;
  // Expected values that are not plain copies of an input.
  const char* want_txn;
  uint32_t want_currency;
  int64_t want_debit_available;
  int64_t want_credit_available;
  uint8_t want_phase;
  uint8_t want_status;
};

// The four counters all differ, so picking the wrong one changes the result. On the debit side the
// available figure is 1000 - 300 - 70 = 630; subtracting the credits pending instead would give
// 650.
constexpr Acct ALICE{0xA11CE, 0x1, 7, 840, 0, 1000, 300, 50, 70};
// On the credit side it is the credits pending that are held back: 500 - 20 - 40 = 440.
// Subtracting the debits pending would give 470.
constexpr Acct BOB{0xB0B, 0x2, 7, 840, 0, 500, 20, 40, 10};

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid. Some figures worth tracing: in the rollback case the credit side is 0 - 0 - 35 =
// -35, so a figure may go below zero; the tiered leg gives 900 - 100 - 40 = 760 and 600 - 50 - 20
// = 530, where treating both tiers as one account would add the other pending counter; status
// 0x1234 is stored as 0x34.
const std::vector<BuildCase>& build_cases() {
  static const std::vector<BuildCase> cases = {
      // debit 1000 - 300 - 70 = 630; credit 500 - 20 - 40 = 440.
      {"posted", Builder::Posted, 0, OK, {"order-17", 8, 3, 0x04, 840, 5, 0}, ALICE, BOB, 250, true, "order-17", 840,
       630, 440, PHASE_POSTED, 0},
      // The hold sits in the debit account's debits pending: 1000 - 0 - 250.
      {"reserve", Builder::Phase, PHASE_PENDING, OK, {"hold-1", 6, 3, 0x00, 840, 0, 0},
       {0xA11CE, 0x1, 7, 840, 0, 1000, 0, 0, 250}, {0xB0B, 0x2, 7, 840, 0, 0, 0, 0, 0}, 250, true, "hold-1", 840, 750,
       0, PHASE_PENDING, 0},
      // Commit: the hold released and posted on both sides.
      {"commit", Builder::Phase, PHASE_POSTED, OK, {"hold-1", 6, 3, 0x00, 840, 1, 0},
       {0xA11CE, 0x1, 7, 840, 0, 1000, 250, 0, 0}, {0xB0B, 0x2, 7, 840, 0, 250, 0, 0, 0}, 250, true, "hold-1", 840,
       750, 250, PHASE_POSTED, 0},
      {"rollback", Builder::Phase, PHASE_VOIDED, OK, {"hold-2", 6, 4, 0x00, 840, 2, 0},
       {0xA11CE, 0x1, 7, 840, 0, 1000, 0, 0, 0}, {0xB0B, 0x2, 7, 840, 0, 0, 0, 35, 0}, 90, true, "hold-2", 840, 1000,
       -35, PHASE_VOIDED, 0},
      {"expiry", Builder::Phase, PHASE_EXPIRED, ERR_RESERVE_EXPIRED, {"hold-3", 6, 4, 0x00, 840, 0, 0},
       {0xA11CE, 0x1, 7, 840, 0, 1000, 0, 0, 0}, BOB, 90, true, "hold-3", 840, 1000, 440, PHASE_EXPIRED,
       ERR_RESERVE_EXPIRED},
      // A recorded rejection carries its reason code and the 0x10 flag as given.
      {"rejection with reason", Builder::Phase, PHASE_VOIDED, ERR_INSUFFICIENT_CTRL_BAL,
       {"pay-9", 5, 11, 0x10 | 0x04, 840, 9, TRANSFER_REASON_RESERVED_BASE + ERR_INSUFFICIENT_CTRL_BAL}, ALICE, BOB,
       1u << 20, true, "pay-9", 840, 630, 440, PHASE_VOIDED, ERR_INSUFFICIENT_CTRL_BAL},
      // Two tiers of one account id are two accounts: each side keeps its own formula.
      {"tiered leg", Builder::Posted, 0, OK, {"leg-a", 5, 3, 0x08, 840, 2, 0},
       {0xC0, 0x3, 7, 840, 1, 900, 100, 30, 40}, {0xC0, 0x3, 7, 840, 2, 600, 50, 20, 10}, 75, true, "leg-a", 840, 760,
       530, PHASE_POSTED, 0},
      // One account on both sides: both figures count both pending counters, 1000 - 300 - 70 + 50.
      {"same account", Builder::Posted, 0, OK, {"self", 4, 3, 0x00, 840, 0, 0}, ALICE, ALICE, 10, true, "self", 840,
       680, 680, PHASE_POSTED, 0},
      {"same account, phase record", Builder::Phase, PHASE_PENDING, OK, {"self", 4, 3, 0x00, 840, 0, 0}, ALICE, ALICE,
       10, true, "self", 840, 680, 680, PHASE_PENDING, 0},
      // Same id and tier but another currency: not the same account.
      {"same id, other currency", Builder::Posted, 0, OK, {"fx", 2, 3, 0x00, 840, 0, 0}, ALICE,
       {0xA11CE, 0x1, 7, 978, 0, 1000, 300, 50, 70}, 10, true, "fx", 840, 630, 650, PHASE_POSTED, 0},
      // Past the top: MAX - MIN - 0 does not fit; and far below: MIN - MAX - MAX.
      {"available clamped at both ends", Builder::Posted, 0, OK, {"edge", 4, 3, 0x00, 840, 0, 0},
       {0x1, 0x0, 7, 840, 0, I64_MAX, I64_MIN, 0, 0}, {0x2, 0x0, 7, 840, 0, I64_MIN, I64_MAX, I64_MAX, 0}, 1, true,
       "edge", 840, I64_MAX, I64_MIN, PHASE_POSTED, 0},
      {"same account clamped", Builder::Phase, PHASE_POSTED, OK, {"edge", 4, 3, 0x00, 840, 0, 0},
       {0x1, 0x0, 7, 840, 0, I64_MAX, 0, I64_MAX, 0}, {0x1, 0x0, 7, 840, 0, I64_MAX, 0, I64_MAX, 0}, 1, true, "edge",
       840, I64_MAX, I64_MAX, PHASE_POSTED, 0},
      {"currency 0 takes the debit account's", Builder::Posted, 0, OK, {"c0", 2, 3, 0x00, 0, 0, 0},
       {0xA11CE, 0x1, 7, 392, 0, 10, 0, 0, 0}, BOB, 1, true, "c0", 392, 10, 440, PHASE_POSTED, 0},
      // A space is outside the transaction id alphabet: no id at all.
      {"refused transaction id", Builder::Posted, 0, OK, {"bad id", 6, 3, 0x00, 840, 0, 0}, ALICE, BOB, 1, true, "",
       840, 630, 440, PHASE_POSTED, 0},
      {"length above 36 refused", Builder::Phase, PHASE_VOIDED, OK, {"abc", 37, 3, 0x00, 840, 0, 0}, ALICE, BOB, 1,
       true, "", 840, 630, 440, PHASE_VOIDED, 0},
      // Only the counted bytes are copied, never what lies past the length in the request's buffer.
      {"text past the length", Builder::Posted, 0, OK, {"abcdef", 3, 3, 0x00, 840, 0, 0}, ALICE, BOB, 1, true, "abc",
       840, 630, 440, PHASE_POSTED, 0},
      {"36-byte transaction id", Builder::Phase, PHASE_POSTED, OK,
       {"0123456789abcdefghijklmnopqrstuvwxyz", 36, 3, 0x00, 840, 0, 0}, ALICE, BOB, 1, true,
       "0123456789abcdefghijklmnopqrstuvwxyz", 840, 630, 440, PHASE_POSTED, 0},
      {"no identity", Builder::Posted, 0, OK, {"n", 1, 3, 0x00, 840, 0, 0}, ALICE, BOB, 1, false, "n", 840, 630, 440,
       PHASE_POSTED, 0},
      {"status keeps its low byte", Builder::Phase, PHASE_VOIDED, 0x1234, {"s", 1, 3, 0x00, 840, 0, 0}, ALICE, BOB, 1,
       true, "s", 840, 630, 440, PHASE_VOIDED, 0x34},
  };
  return cases;
}

// Runs a case through its builder and through encode, then compares the two images. The seed
// changes from case to case, so ids, sequence and timestamp do too, and a value left over from an
// earlier case cannot match. Cases may be added or reordered freely, because both sides use the
// same seed.
TEST(QueryRecord, EveryCaseMatchesTheIndependentImageByteForByte) {
  uint8_t seed = 1;
  for (const BuildCase& c : build_cases()) {
    SCOPED_TRACE(c.name);
    // The bytes of this number are all different, so a wrong byte order or a truncated store shows
    // in the comparison.
    const uint64_t batch_seq = 0x0102030405060708ULL + seed;
    // The shift leaves the low 16 bits free for the seed. The result needs more than 32 bits but
    // stays well inside 64, so a store of half the width would be noticed.
    const uint64_t timestamp = (uint64_t(1'700'000'000'000ULL) << 16) | seed;
    TransferId transfer_id = pattern_id(seed);
    // Differs from the transfer id by 100 at every byte, so a builder that wrote one id in the
    // other's place would be caught.
    TransferId identity = pattern_id(uint8_t(seed + 100));
    TransferRequest request = make_request(c.request, c.amount);
    AccountRecord debit = make_account(c.debit);
    AccountRecord credit = make_account(c.credit);

    TxnSegmentRecord got;
    memset(got.bytes, 0xEE, sizeof(got.bytes));  // stale bytes must not survive the build
    const uint8_t* identity_arg = c.with_identity ? identity.bytes : nullptr;
    if (c.builder == Builder::Posted) {
      ledger_query_record_build_posted(&request, &debit, &credit, c.amount, batch_seq, timestamp, transfer_id,
                                       c.status, identity_arg, &got);
    } else {
      ledger_query_record_build_phase(&request, &debit, &credit, c.amount, batch_seq, timestamp, transfer_id, c.phase,
                                      c.status, identity_arg, &got);
    }

    // Plain copies come from the case's inputs and derived values from its want_ fields. Currency
    // is one of the latter because a request with currency 0 expects the debit account's, 392 in
    // that case.
    Expect e{};
    e.transfer_id = transfer_id;
    e.debit = c.debit;
    e.credit = c.credit;
    e.batch_seq = batch_seq;
    e.timestamp = timestamp;
    e.amount = c.amount;
    e.source_id = c.request.source_id;
    e.phase = c.want_phase;
    e.flags = c.request.flags;
    e.txn = c.want_txn;
    e.status = c.want_status;
    e.debit_available = c.want_debit_available;
    e.credit_available = c.want_credit_available;
    e.identity = c.with_identity ? &identity : nullptr;
    e.currency = c.want_currency;
    e.item_index = c.request.item_index;
    e.reason = c.request.reason;
    Image want = encode(e);
    EXPECT_EQ(image_of(got), want) << first_difference(image_of(got), want);
    // The comparison above ties the CRC to the independent encoder; this adds that the store's own
    // check accepts the record, 0 meaning valid.
    EXPECT_EQ(txn_record_verify(&got), 0);
    seed++;
  }
}

// A phase record's CRC covers the phase byte it finally carries: changing that byte breaks it.
TEST(QueryRecord, PhaseRecordCrcCoversTheStoredPhase) {
  // PHASE_POSTED is left out because it is the value written over the phase below; starting from
  // it would change nothing and the CRC would still hold.
  for (int phase : {PHASE_PENDING, PHASE_VOIDED, PHASE_EXPIRED}) {
    SCOPED_TRACE(phase);
    TransferRequest request = make_request({"v", 1, 3, 0, 840, 0, 0}, 5);
    AccountRecord debit = make_account(ALICE);
    AccountRecord credit = make_account(BOB);
    TxnSegmentRecord r;
    ledger_query_record_build_phase(&request, &debit, &credit, 5, 9, 9, pattern_id(3), phase, OK, nullptr, &r);
    EXPECT_EQ(r.bytes[100], phase);
    EXPECT_EQ(txn_record_verify(&r), 0);
    // The stored CRC is deliberately not recomputed, so the check can fail only if the sum was
    // taken over the phase byte. A CRC computed before the final phase was stored would already
    // fail the check before this line.
    r.bytes[100] = PHASE_POSTED;
    EXPECT_NE(txn_record_verify(&r), 0);
  }
}

// Missing inputs: the posted builder leaves 384 zero bytes (no CRC); the phase builder only the phase and its CRC.
TEST(QueryRecord, MissingInputsLeaveTheDocumentedRecord) {
  // Flags, item index and reason are nonzero so that a builder copying from the request before
  // noticing a missing account image would leave visible bytes.
  TransferRequest request = make_request({"m", 1, 3, 0x10, 840, 4, 77}, 5);
  AccountRecord debit = make_account(ALICE);
  AccountRecord credit = make_account(BOB);
  TransferId id = pattern_id(9);
  struct Missing {
    const char* name;
    const TransferRequest* request;
    const AccountRecord* debit;
    const AccountRecord* credit;
  };
  // One input is missing per row and the other two are valid, so a check that looked at only one
  // pointer would fail in another row.
  const Missing table[] = {{"request", nullptr, &debit, &credit},
                           {"debit image", &request, nullptr, &credit},
                           {"credit image", &request, &debit, nullptr}};
  for (const Missing& m : table) {
    SCOPED_TRACE(m.name);
    TxnSegmentRecord r;
    memset(r.bytes, 0xEE, sizeof(r.bytes));
    // A valid id and identity are passed too, yet the result must be all zeros: the builder has to
    // clear the stale 0xEE bytes even when it has nothing to build.
    ledger_query_record_build_posted(m.request, m.debit, m.credit, 5, 9, 9, id, OK, id.bytes, &r);
    EXPECT_EQ(image_of(r), Image{});

    memset(r.bytes, 0xEE, sizeof(r.bytes));
    // Status 39 and the identity are given but must not appear: the expected image has zeros at
    // byte 140 and from 192 to 224.
    ledger_query_record_build_phase(m.request, m.debit, m.credit, 5, 9, 9, id, PHASE_EXPIRED, 39, id.bytes, &r);
    Image want{};
    want[100] = PHASE_EXPIRED;
    put_u32le(&want[92], wal_crc32(want.data(), want.size()));
    EXPECT_EQ(image_of(r), want) << first_difference(image_of(r), want);
  }
  // A null output is simply nothing to fill.
  ledger_query_record_build_posted(&request, &debit, &credit, 5, 9, 9, id, OK, nullptr, nullptr);
  // Nothing is asserted for the null output; these two calls pass by returning without touching
  // memory.
  ledger_query_record_build_phase(&request, &debit, &credit, 5, 9, 9, id, PHASE_VOIDED, OK, nullptr, nullptr);
}

// The append entry builders: the record is the builder's, the phase entry's sort key is the index it is given, and
// an entry without its inputs is never marked valid.
TEST(QueryRecord, AppendEntriesCarryTheBuiltRecord) {
  // Item index 99 here and 12 in the phase call below are unlike on purpose: byte 232 then tells
  // whether the entry took the request's index or the argument's.
  TransferRequest request = make_request({"hold-7", 6, 3, 0x00, 840, 99, 0}, 250);
  AccountRecord debit = make_account(ALICE);
  AccountRecord credit = make_account(BOB);
  TransferId id = pattern_id(42);

  QueryAppendEntry entry;
  // 0xEE is neither 0 nor 1, so the valid flag checked below must have been written by the call.
  memset(&entry, 0xEE, sizeof(entry));
  // Argument order differs between the two entry builders: here the timestamp 777 comes before the
  // sequence 31, while the posted one takes amount 250, sequence 32, then timestamp 778. The phase
  // entry has no amount argument; the 250 expected in its record is the request's.
  ASSERT_EQ(ledger_query_append_init_phase(nullptr, &entry, &request, id.bytes, &debit, &credit, 777, 31, 5,
                                           PHASE_VOIDED, OK, 12),
            0);
  EXPECT_EQ(entry.valid, 1);
  EXPECT_EQ(entry.seq, 31u);
  EXPECT_EQ(entry.value, 5u);
  EXPECT_EQ(memcmp(entry.transfer_id, id.bytes, 32), 0);
  // A copy is changed so that the original keeps 99 for the posted entry, which must carry the
  // request's own index.
  TransferRequest framed = request;
  framed.item_index = 12;
  TxnSegmentRecord want;
  ledger_query_record_build_phase(&framed, &debit, &credit, 250, 31, 777, id, PHASE_VOIDED, OK, id.bytes, &want);
  EXPECT_EQ(image_of(entry.record), image_of(want));
  EXPECT_EQ(get_u32le(entry.record.bytes + 232), 12u);

  memset(&entry, 0xEE, sizeof(entry));
  ASSERT_EQ(ledger_query_append_init_posted(nullptr, &entry, &request, id.bytes, &debit, &credit, 250, 32, 778, OK, 6),
            0);
  EXPECT_EQ(entry.valid, 1);
  EXPECT_EQ(entry.value, 6u);
  ledger_query_record_build_posted(&request, &debit, &credit, 250, 32, 778, id, OK, id.bytes, &want);
  EXPECT_EQ(image_of(entry.record), image_of(want));
  EXPECT_EQ(get_u32le(entry.record.bytes + 232), 99u);

  // The entry is still marked valid from the successful call before, so reading 0 afterwards
  // proves that a failing call clears the flag instead of leaving it alone.
  EXPECT_EQ(ledger_query_append_init_phase(nullptr, &entry, &request, id.bytes, nullptr, &credit, 1, 1, 0,
                                           PHASE_VOIDED, OK, 0),
            -1);
  EXPECT_EQ(entry.valid, 0);
  EXPECT_EQ(ledger_query_append_init_posted(nullptr, &entry, nullptr, id.bytes, &debit, &credit, 1, 1, 1, OK, 0), -1);
  EXPECT_EQ(entry.valid, 0);
  EXPECT_EQ(ledger_query_append_init_posted(nullptr, nullptr, &request, id.bytes, &debit, &credit, 1, 1, 1, OK, 0),
            -1);
}

// --- Transaction filter -----------------------------------------------------------------------------------------

constexpr uint64_t STAMP = 5000;

// The record that the filter table is written against: ledger 7 from ALICE, currency 840, source
// 3, flags 0x14, status 0, phase posted, timestamp 5000. Changing a value here changes which rows
// should match.
TxnSegmentRecord sample_record(const char* txn_id, uint8_t txn_len) {
  TransferRequest request = make_request({txn_id, txn_len, 3, 0x14, 840, 0, 0}, 9);
  AccountRecord debit = make_account(ALICE);
  AccountRecord credit = make_account(BOB);
  TxnSegmentRecord r;
  ledger_query_record_build_posted(&request, &debit, &credit, 9, 77, STAMP, pattern_id(1), OK, nullptr, &r);
  return r;
}

// Only the 16-byte id is put in the filter; ledger, currency and tier of the account are ignored.
// The row for an account on neither side differs from ALICE only in the high half, 2 against 1, so
// a comparison of the low half alone would fail.
void set_account(TxnSearchQuery& q, const Acct& a) {
  put_u64le(q.account_id, a.id_lo);
  put_u64le(q.account_id + 8, a.id_hi);
}

// The whole text is copied whatever len says, which lets a row claim 37 bytes for an 8-character
// id. Nothing checks the size here, so the text must fit the query's buffer.
void set_txn(TxnSearchQuery& q, const char* text, uint8_t len) {
  q.txn_id_len = len;
  memcpy(q.txn_id, text, strlen(text));
}

struct TxnFilterCase {
  const char* name;
  // Applied on top of a query that accepts anything, so a row sets only the filters it is about.
  std::function<void(TxnSearchQuery&)> set;
  int want;
};

// Several rows catch a specific slip. Kind 0x100 would equal the stored status 0 if cut to a byte.
// A time_from with the top bit set would be negative, and so match, if compared as signed. Flags
// are masked before comparing: 0x14 & 0x10 is 0x10, which is not the wanted 0x14, even though the
// record's flags are exactly 0x14. Both time limits include the stamp itself.
TEST(QueryMatch, TransactionFilterTable) {
  const TxnFilterCase table[] = {
      {"no filter", [](TxnSearchQuery&) {}, 1},
      {"ledger equal", [](TxnSearchQuery& q) { q.ledger_id = 7; }, 1},
      {"ledger other", [](TxnSearchQuery& q) { q.ledger_id = 8; }, 0},
      {"ledger 0 is a value, not any", [](TxnSearchQuery& q) { q.ledger_id = 0; }, 0},
      {"currency equal", [](TxnSearchQuery& q) { q.currency = 840; }, 1},
      {"currency other", [](TxnSearchQuery& q) { q.currency = 978; }, 0},
      {"source equal", [](TxnSearchQuery& q) { q.source_id = 3; }, 1},
      {"source other", [](TxnSearchQuery& q) { q.source_id = 4; }, 0},
      {"status equal", [](TxnSearchQuery& q) { q.kind = 0; }, 1},
      {"status other", [](TxnSearchQuery& q) { q.kind = 5; }, 0},
      {"status compared zero-extended", [](TxnSearchQuery& q) { q.kind = 0x100; }, 0},
      {"time from at the stamp", [](TxnSearchQuery& q) { q.time_from = STAMP; }, 1},
      {"time from past the stamp", [](TxnSearchQuery& q) { q.time_from = STAMP + 1; }, 0},
      {"time to at the stamp", [](TxnSearchQuery& q) { q.time_to = STAMP; }, 1},
      {"time to before the stamp", [](TxnSearchQuery& q) { q.time_to = STAMP - 1; }, 0},
      {"one-instant window", [](TxnSearchQuery& q) { q.time_from = q.time_to = STAMP; }, 1},
      {"time from unsigned", [](TxnSearchQuery& q) { q.time_from = 0x8000000000000000ULL; }, 0},
      {"phase equal", [](TxnSearchQuery& q) { q.phase = PHASE_POSTED; }, 1},
      {"phase other", [](TxnSearchQuery& q) { q.phase = PHASE_VOIDED; }, 0},
      {"flag mask and value hit", [](TxnSearchQuery& q) { q.flags_mask = 0x10; q.flags_value = 0x10; }, 1},
      {"flag mask and value miss", [](TxnSearchQuery& q) { q.flags_mask = 0x10; q.flags_value = 0x00; }, 0},
      {"flag value outside the mask", [](TxnSearchQuery& q) { q.flags_mask = 0x10; q.flags_value = 0x14; }, 0},
      {"mask 0 tests nothing", [](TxnSearchQuery& q) { q.flags_mask = 0; q.flags_value = 0x55; }, 1},
      {"account on the debit side", [](TxnSearchQuery& q) { set_account(q, ALICE); }, 1},
      {"account on the credit side", [](TxnSearchQuery& q) { set_account(q, BOB); }, 1},
      {"account on neither side", [](TxnSearchQuery& q) { set_account(q, {0xA11CE, 0x2, 7, 840, 0, 0, 0, 0, 0}); }, 0},
      {"transaction id equal", [](TxnSearchQuery& q) { set_txn(q, "order-17", 8); }, 1},
      {"transaction id prefix", [](TxnSearchQuery& q) { set_txn(q, "order-1", 7); }, 0},
      {"transaction id other text", [](TxnSearchQuery& q) { set_txn(q, "order-18", 8); }, 0},
      {"transaction id length above 36", [](TxnSearchQuery& q) { set_txn(q, "order-17", 37); }, 0},
      {"every filter hit at once",
       [](TxnSearchQuery& q) {
         // Filters combine with AND, so this row matches only if no single one rejects: time 5000
         // lies in 1 to 5000, flags 0x14 & 0x04 give 0x04, and BOB is found on the credit side.
         q.ledger_id = 7; q.currency = 840; q.source_id = 3; q.kind = 0; q.time_from = 1; q.time_to = STAMP;
         q.phase = PHASE_POSTED; q.flags_mask = 0x04; q.flags_value = 0x04;
         set_account(q, BOB);
         set_txn(q, "order-17", 8);
       },
       1},
  };
  TxnSegmentRecord record = sample_record("order-17", 8);
  for (const TxnFilterCase& c : table) {
    SCOPED_TRACE(c.name);
    TxnSearchQuery q;
    // A zeroed query would not do, since ledger 0 is a real value to match and would reject this
    // record. Starting afresh per row also keeps one row's filters out of the next.
    ledger_txn_query_init_any(&q);
    c.set(q);
    EXPECT_EQ(ledger_txn_matches_query(&record, &q), c.want);
  }
  TxnSearchQuery any;
  ledger_txn_query_init_any(&any);
  EXPECT_EQ(ledger_txn_matches_query(nullptr, &any), 0);
  EXPECT_EQ(ledger_txn_matches_query(&record, nullptr), 0);
}

// A record whose transaction id was refused holds zero bytes; no id filter of any length, even one of zero
// bytes, finds it.
TEST(QueryMatch, RefusedTransactionIdNeverMatchesAnIdFilter) {
  TxnSegmentRecord record = sample_record("has space", 9);
  // The range takes in the length byte at 139 as well as the text at 102 to 138.
  for (int i = 102; i < 140; i++) ASSERT_EQ(record.bytes[i], 0) << i;
  TxnSearchQuery q;
  ledger_txn_query_init_any(&q);
  // Refusing the id does not hide the record; without an id filter it is still found.
  EXPECT_EQ(ledger_txn_matches_query(&record, &q), 1);
  // The counter is an int because a uint8_t could never exceed 255 and the loop would not end.
  for (int len = 1; len <= 255; len++) {
    // With zero bytes in the filter, comparing text alone would match for short lengths, as the
    // record's text area is zero too. The lengths must also be compared, or a filter of one zero
    // byte would find this record.
    memset(q.txn_id, 0, sizeof(q.txn_id));
    q.txn_id_len = uint8_t(len);
    EXPECT_EQ(ledger_txn_matches_query(&record, &q), 0) << len;
  }
}

// --- Account filter ---------------------------------------------------------------------------------------------

struct AccountFilterCase {
  const char* name;
  // Replaces the flags that make_account sets, so a row describes the account's complete flag
  // word.
  uint16_t account_flags;
  std::function<void(AccountSearchQuery&)> set;
  int want;
};

// The closed check overrides the rest: with include_closed 0 a closed account is rejected even
// when the flag mask asks for closed accounts. The control and settlement switches combine with
// AND, so an account with only one of the two flags fails when both are wanted.
TEST(QueryMatch, AccountFilterTable) {
  constexpr uint16_t DEBIT_NORMAL = ACCOUNT_FLAG_DEBIT_NORMAL;
  constexpr uint16_t CLOSED = ACCOUNT_FLAG_CLOSED;
  constexpr uint16_t CONTROL = ACCOUNT_FLAG_CONTROL;
  constexpr uint16_t SETTLEMENT = ACCOUNT_FLAG_SETTLEMENT;
  const AccountFilterCase table[] = {
      {"no filter", DEBIT_NORMAL, [](AccountSearchQuery&) {}, 1},
      {"ledger equal", DEBIT_NORMAL, [](AccountSearchQuery& q) { q.ledger = 7; }, 1},
      {"ledger other", DEBIT_NORMAL, [](AccountSearchQuery& q) { q.ledger = 8; }, 0},
      {"currency equal", DEBIT_NORMAL, [](AccountSearchQuery& q) { q.currency = 840; }, 1},
      {"currency other", DEBIT_NORMAL, [](AccountSearchQuery& q) { q.currency = 978; }, 0},
      {"tier equal", DEBIT_NORMAL, [](AccountSearchQuery& q) { q.tier = 2; }, 1},
      {"tier other", DEBIT_NORMAL, [](AccountSearchQuery& q) { q.tier = 0; }, 0},
      {"flag mask hit", DEBIT_NORMAL, [](AccountSearchQuery& q) { q.flags_mask = 0x03; q.flags_value = 0x01; }, 1},
      {"flag mask miss", DEBIT_NORMAL, [](AccountSearchQuery& q) { q.flags_mask = 0x03; q.flags_value = 0x02; }, 0},
      {"mask 0 tests nothing", DEBIT_NORMAL, [](AccountSearchQuery& q) { q.flags_value = 0x80; }, 1},
      {"closed excluded", CLOSED, [](AccountSearchQuery& q) { q.include_closed = 0; }, 0},
      {"closed excluded whatever else matches", CLOSED | SETTLEMENT | CONTROL,
       [](AccountSearchQuery& q) {
         q.include_closed = 0; q.ledger = 7; q.currency = 840; q.tier = 2; q.flags_mask = CLOSED;
         q.flags_value = CLOSED; q.control_only = 1; q.settlement_only = 1;
       },
       0},
      {"closed included", CLOSED, [](AccountSearchQuery& q) { q.include_closed = 1; }, 1},
      {"open account with include-closed 0", DEBIT_NORMAL, [](AccountSearchQuery& q) { q.include_closed = 0; }, 1},
      {"control only, control account", CONTROL, [](AccountSearchQuery& q) { q.control_only = 1; }, 1},
      {"control only, plain account", DEBIT_NORMAL, [](AccountSearchQuery& q) { q.control_only = 1; }, 0},
      {"settlement only, settlement account", SETTLEMENT, [](AccountSearchQuery& q) { q.settlement_only = 1; }, 1},
      {"settlement only, plain account", CONTROL, [](AccountSearchQuery& q) { q.settlement_only = 1; }, 0},
      {"control and settlement wanted, both set", CONTROL | SETTLEMENT,
       [](AccountSearchQuery& q) { q.control_only = 1; q.settlement_only = 1; }, 1},
      {"control and settlement wanted, control only", CONTROL,
       [](AccountSearchQuery& q) { q.control_only = 1; q.settlement_only = 1; }, 0},
  };
  for (const AccountFilterCase& c : table) {
    SCOPED_TRACE(c.name);
    // Tier 2 is used so that the row asking for tier 0 must fail, which shows that 0 is a real
    // tier and not a wildcard.
    AccountRecord account = make_account({0x5, 0x6, 7, 840, 2, 0, 0, 0, 0});
    acct_put_u16(&account, AccountRecord::FLAGS, c.account_flags);
    AccountSearchQuery q;
    ledger_account_query_init_any(&q);
    c.set(q);
    EXPECT_EQ(ledger_account_matches_query(&account, &q), c.want);
  }
  AccountSearchQuery any;
  ledger_account_query_init_any(&any);
  AccountRecord account = make_account(ALICE);
  // A missing account or query counts as no match, the same answer the transaction filter gives.
  EXPECT_EQ(ledger_account_matches_query(nullptr, &any), 0);
  EXPECT_EQ(ledger_account_matches_query(&account, nullptr), 0);
}

}  // namespace
