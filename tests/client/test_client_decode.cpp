// Client decoders: batch replies built by the server's own reply encoders, history records built by the engine's
// record builder, account records and history events written at the store's offsets, balance rows, cluster status,
// and the pure row passes of the extended and wrapped listings.
// Invariant checked: the client reads the real layouts, not a copy of its own assumptions.
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "cluster/ledger_cluster_status.h"
#include "engine/ledger_engine.h"
#include "kavrin_client.h"
#include "kavrin_records_internal.h"
#include "query/ledger_query_record.h"
#include "server/ledger_wire_payload.h"
#include "store/acct_store.h"

namespace {

// The 16 wire bytes 01 02 .. 10 read as little-endian halves.
constexpr uint64_t WIRE_ID_LOW = 0x0807060504030201ull;
// The second eight wire bytes, 09 to 10 hex. The byte at the lowest address is least significant,
// so 09 lands in the bottom bits and 10 at the top.
constexpr uint64_t WIRE_ID_HIGH = 0x100F0E0D0C0B0A09ull;

// Writes 16 bytes, each one higher than the last, so a swapped half or reversed byte order changes
// the decoded id. The caller must supply room for all 16. With first = 0x21 the low half reads
// 0x2827262524232221.
void fill_wire_id(uint8_t* out, uint8_t first = 1) {
  for (int i = 0; i < 16; i++)
    out[i] = uint8_t(first + i);
}

// Ties init and close to a scope. Each test or table case that declares its own Handle starts
// without error text or status left behind by an earlier decode.
struct Handle {
  KavrinClientHandle h;
  Handle() { kavrin_client_init(&h); }
  ~Handle() { kavrin_client_close(&h); }
  // Returning a std::string makes EXPECT_EQ compare characters rather than pointers, and the copy
  // doesn't depend on the handle's own buffer.
  std::string error() const { return kavrin_client_last_error(&h); }
};

// Builds a result whose fields mostly shift with n, so decoding one record twice or mixing two up
// is noticed. The identity bytes run 00..1F for n = 0 and 20..3F for n = 1.
TransferResult engine_result(uint32_t n) {
  TransferResult r;
  memset(&r, 0, sizeof(r));
  for (int i = 0; i < 32; i++)
    r.identity[i] = uint8_t(n * 32 + i);
  r.phase = PHASE_POSTED;
  // Stays zero while the batch test passes 1 and 9 in the separate status array, so those decoded
  // values have to come from the array.
  r.status = 0;
  r.seq = 1000 + n;
  // The eight bytes all differ, so a misplaced or dropped byte alters the value; n touches just
  // the lowest byte for the small values used here.
  r.timestamp = 0x0001020304050607ull + n;
  r.debit.posted = -500 - int64_t(n);
  r.debit.available = -400;
  r.credit.posted = 700 + n;
  // The lowest int64 checks that a signed amount survives its trip through unsigned wire bytes at
  // the edge of its range.
  r.credit.available = INT64_MIN;
  r.frame_index = 7 + n;
  return r;
}

TEST(ClientBatchDecode, PlainResultsTakeTheArrayStatusAndZeroReservedBytes) {
  TransferResult results[2] = {engine_result(0), engine_result(1)};
  const uint32_t statuses[2] = {1, 9};
  // Two results take 204 bytes: a 4-byte count, then one 4-byte status per result, then the
  // 96-byte records. The statuses sit together ahead of the records, which is why the second
  // record starts at 4 + 8 + 96.
  std::vector<uint8_t> reply(4 + 2 * 100);
  uint32_t len = 0;
  wire_encode_transfer_batch_resp(results, statuses, 2, reply.data(), uint32_t(reply.size()), &len);
  ASSERT_EQ(len, reply.size());
  // A server writing junk in the record's status and reserved bytes must not leak through.
  uint8_t* second = reply.data() + 4 + 8 + 96;
  // The record has a status word of its own at offset 4. The array says 9 for this result, so a
  // decoder reading the record instead would return 55.
  put_u32le(second + 4, 55);
  second[1] = second[2] = second[3] = 0xEE;
  memset(second + 92, 0xEE, 4);

  Handle handle;
  KavrinTransferResult out[2];
  ASSERT_EQ(kavrin_decode_transfer_batch_response(&handle.h, reply.data(), len, 2, out), 0);
  for (uint32_t i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(out[i].phase, PHASE_POSTED);
    EXPECT_EQ(out[i].status, int32_t(statuses[i]));
    EXPECT_EQ(out[i].batch_seq, 1000u + i);
    EXPECT_EQ(out[i].timestamp, 0x0001020304050607ull + i);
    EXPECT_EQ(out[i].debit_posted, -500 - int64_t(i));
    EXPECT_EQ(out[i].debit_available, -400);
    EXPECT_EQ(out[i].credit_posted, int64_t(700 + i));
    EXPECT_EQ(out[i].credit_available, INT64_MIN);
    EXPECT_EQ(0, memcmp(out[i].transfer_id, results[i].identity, 32));
    EXPECT_EQ(out[i].batch_index, 7u + i);
    // For index 1 the wire holds EE in all seven of these bytes, so zeros here show that the
    // decoder clears them instead of copying the record whole.
    const uint8_t zeros[4] = {};
    EXPECT_EQ(0, memcmp(out[i].reserved0, zeros, 3));
    EXPECT_EQ(0, memcmp(out[i].reserved1, zeros, 4));
  }
}

TEST(ClientBatchDecode, TieredResultsCarryFourLegsInOrder) {
  TieredTransferResult r;
  memset(&r, 0, sizeof(r));
  for (int i = 0; i < 32; i++)
    r.identity[i] = uint8_t(0xA0 + i);
  r.phase = PHASE_PENDING;
  r.seq = 77;
  r.timestamp = 88;
  // Fixes the leg order that the pairs array below repeats: position legs before settlement legs,
  // debit before credit within each.
  AccountSnapshot* legs[4] = {&r.debit_position, &r.credit_position, &r.debit_settlement, &r.credit_settlement};
  for (int i = 0; i < 4; i++) {
    // Each leg gets its own magnitude and the available amount is its negative, so a swapped leg
    // and a swapped posted/available pair both show. The debit settlement leg, i = 2, carries 300
    // and -300.
    legs[i]->posted = 100 * (i + 1);
    legs[i]->available = -100 * (i + 1);
  }
  r.frame_index = 3;
  // The record's own status is zero from the memset, so 14 in the output proves that tiered
  // replies also take it from the array.
  const uint32_t status = 14;
  std::vector<uint8_t> reply(4 + 132);
  uint32_t len = 0;
  wire_encode_tiered_transfer_batch_resp(&r, &status, 1, reply.data(), uint32_t(reply.size()), &len);
  ASSERT_EQ(len, reply.size());

  Handle handle;
  KavrinTieredResult out;
  ASSERT_EQ(kavrin_decode_tiered_batch_response(&handle.h, reply.data(), len, 1, &out), 0);
  EXPECT_EQ(out.phase, PHASE_PENDING);
  EXPECT_EQ(out.status, 14);
  EXPECT_EQ(out.batch_seq, 77u);
  EXPECT_EQ(out.timestamp, 88u);
  EXPECT_EQ(0, memcmp(out.transfer_id, r.identity, 32));
  // Lists the public fields in the order of legs, so pairs[2 * i] is the posted amount of legs[i]
  // and the next entry its available amount; pairs[4], for example, must be 300.
  const int64_t pairs[8] = {out.debit_position_posted,    out.debit_position_available,
                            out.credit_position_posted,   out.credit_position_available,
                            out.debit_settlement_posted,  out.debit_settlement_available,
                            out.credit_settlement_posted, out.credit_settlement_available};
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(pairs[2 * i], 100 * (i + 1));
    EXPECT_EQ(pairs[2 * i + 1], -100 * (i + 1));
  }
  EXPECT_EQ(out.batch_index, 3u);
}

TEST(ClientBatchDecode, MalformedRepliesFailWithTheirTexts) {
  TransferResult plain = engine_result(0);
  // One spare byte beyond the 104-byte reply, so the case that claims a length of 105 still
  // describes memory the test owns.
  std::vector<uint8_t> plain_reply(4 + 100 + 1);
  uint32_t plain_len = 0;
  // No status array is passed, yet the length is still 104: the status slot is part of the layout
  // either way. These replies are used just for refusals, so no status value is checked.
  wire_encode_transfer_batch_resp(&plain, nullptr, 1, plain_reply.data(), uint32_t(plain_reply.size()), &plain_len);
  ASSERT_EQ(plain_len, 104u);
  TieredTransferResult tiered;
  memset(&tiered, 0, sizeof(tiered));
  std::vector<uint8_t> tiered_reply(4 + 132 + 1);
  uint32_t tiered_len = 0;
  wire_encode_tiered_transfer_batch_resp(&tiered, nullptr, 1, tiered_reply.data(), uint32_t(tiered_reply.size()),
                                         &tiered_len);
  ASSERT_EQ(tiered_len, 136u);

  struct Case {
    bool tiered;
    uint32_t count_field;  // written over the reply's count
    // The length told to the decoder, independent of how many bytes the buffer really holds.
    uint32_t length;
    const char* text;
  };
  // The rows also pin the order of the checks: room for the count, then the count, then the exact
  // length. A count of 0 in a 4-byte reply has the wrong length as well, but the count mismatch is
  // what gets reported. Excess bytes are refused just like missing ones.
  const Case cases[] = {
      {false, 1, 3, "bad transfer batch response: too short for count (plen=3)"},
      {false, 1, 0, "bad transfer batch response: too short for count (plen=0)"},
      {false, 2, 104, "transfer batch count mismatch: expected=1 got=2"},
      {false, 0, 4, "transfer batch count mismatch: expected=1 got=0"},
      {false, 1, 105, "bad transfer batch response length: got=105 expected=104"},
      {false, 1, 103, "bad transfer batch response length: got=103 expected=104"},
      {true, 1, 3, "bad tiered batch response: too short for count (plen=3)"},
      {true, 2, 136, "tiered batch count mismatch: expected=1 got=2"},
      {true, 1, 137, "bad tiered batch response length: got=137 expected=136"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Handle handle;
    // A fresh copy for each case, because the next line overwrites the count and that must not
    // carry over to later rows.
    std::vector<uint8_t> reply = c.tiered ? tiered_reply : plain_reply;
    put_u32le(reply.data(), c.count_field);
    if (c.tiered) {
      KavrinTieredResult out;
      // The marker has to differ from what the reply would produce: the tiered record is all
      // zeros, so an early write would turn phase from 5A into 0.
      memset(&out, 0x5A, sizeof(out));
      EXPECT_EQ(kavrin_decode_tiered_batch_response(&handle.h, reply.data(), c.length, 1, &out), -1);
      EXPECT_EQ(out.phase, 0x5A);  // nothing written before every check passed
    } else {
      KavrinTransferResult out;
      memset(&out, 0x5A, sizeof(out));
      EXPECT_EQ(kavrin_decode_transfer_batch_response(&handle.h, reply.data(), c.length, 1, &out), -1);
      EXPECT_EQ(out.phase, 0x5A);
    }
    EXPECT_EQ(handle.error(), c.text);
    // The handle keeps the failure code next to the text, so a caller can ask for it after the
    // call has returned.
    EXPECT_EQ(kavrin_client_last_status(&handle.h), -1);
  }
}

// A history record from the engine's builder: debit account id 01..10, credit 21..30.
TxnSegmentRecord engine_txn_record(const char* txn_id, uint8_t phase, int status) {
  TransferRequest request;
  memset(&request, 0, sizeof(request));
  snprintf(request.txn_id, sizeof(request.txn_id), "%s", txn_id);
  // The length comes from the argument, not from the text stored above, so callers must pass an id
  // that fits the request's field; the longest used here has 36 characters.
  request.txn_id_len = uint8_t(strlen(txn_id));
  request.source_id = 17;
  request.ledger_id = 5;
  request.flags = 0x02;
  request.currency_id = 978;
  request.item_index = 11;
  request.reason = 0xFFFF0007u;
  AccountRecord debit;
  AccountRecord credit;
  memset(&debit, 0, sizeof(debit));
  memset(&credit, 0, sizeof(credit));
  fill_wire_id(debit.bytes + AccountRecord::ID, 1);
  fill_wire_id(credit.bytes + AccountRecord::ID, 0x21);
  acct_put_u32(&debit, AccountRecord::LEDGER, 5);
  acct_put_u32(&credit, AccountRecord::LEDGER, 5);
  // The debit side has 1000 - 250 - 50 = 700 available and the credit side below 250 - 10 = 240.
  // Only the debit account has a pending amount, which is how the test sees pending debits reduce
  // the available figure.
  acct_put_u64(&debit, AccountRecord::CREDITS_POSTED, 1000);
  acct_put_u64(&debit, AccountRecord::DEBITS_POSTED, 250);
  acct_put_u64(&debit, AccountRecord::DEBITS_PENDING, 50);
  acct_put_u64(&credit, AccountRecord::CREDITS_POSTED, 250);
  acct_put_u64(&credit, AccountRecord::DEBITS_POSTED, 10);
  TransferId id;
  for (int i = 0; i < 32; i++)
    id.bytes[i] = uint8_t(0xC0 + i);
  uint8_t related[32];
  for (int i = 0; i < 32; i++)
    related[i] = uint8_t(i);
  TxnSegmentRecord record;
  // The accounts are passed in their state after the transfer. The builder stores their posted
  // totals as given, without applying the amount of 250 again.
  ledger_query_record_build_phase(&request, &debit, &credit, 250, 4242, 0x00AB00CD00EF0012ull, id, phase, status,
                                  related, &record);
  return record;
}

TEST(ClientRecordDecode, TxnRecordFromTheEngineBuilder) {
  TxnSegmentRecord record = engine_txn_record("pay-001", PHASE_POSTED, 1);
  KavrinTxnRecord out;
  // Without this fill, bytes the decoder forgot to write could happen to be zero, and the last
  // loop of the test would pass by luck.
  memset(&out, 0x5A, sizeof(out));
  kavrin_decode_txn_record(record.bytes, &out);
  for (int i = 0; i < 32; i++)
    EXPECT_EQ(out.transfer_id[i], uint8_t(0xC0 + i));
  EXPECT_EQ(out.debit_account_id.low, WIRE_ID_LOW);
  EXPECT_EQ(out.debit_account_id.high, WIRE_ID_HIGH);
  EXPECT_EQ(out.credit_account_id.low, 0x2827262524232221ull);
  EXPECT_EQ(out.credit_account_id.high, 0x302F2E2D2C2B2A29ull);
  EXPECT_EQ(out.source_id, 17u);
  EXPECT_EQ(out.batch_seq, 4242u);
  EXPECT_EQ(out.timestamp, 0x00AB00CD00EF0012ull);
  EXPECT_EQ(out.amount, 250);
  EXPECT_EQ(out.ledger, 5u);
  EXPECT_STREQ(out.txn_id, "pay-001");
  EXPECT_EQ(out.txn_id_len, 7u);
  EXPECT_EQ(out.phase, PHASE_POSTED);
  EXPECT_EQ(out.flags, 0x02);
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.debit_credits_posted, 1000);
  EXPECT_EQ(out.debit_debits_posted, 250);
  EXPECT_EQ(out.credit_credits_posted, 250);
  EXPECT_EQ(out.credit_debits_posted, 10);
  // The posted debits and the pending debits both come off: 1000 - 250 - 50 = 700.
  EXPECT_EQ(out.debit_available_after, 1000 - 250 - 50);
  EXPECT_EQ(out.credit_available_after, 240);
  for (int i = 0; i < 32; i++)
    EXPECT_EQ(out.related_id[i], uint8_t(i));
  EXPECT_EQ(out.related_id_present, 1);
  EXPECT_EQ(out.batch_index, 11u);
  EXPECT_EQ(out.reason_code, 0xFFFF0007u);
  EXPECT_EQ(out.currency, 978u);
  // Bytes with no field (the tail of txn_id after its NUL, padding) are zero.
  for (size_t i = 8; i < sizeof(out.txn_id); i++)
    EXPECT_EQ(out.txn_id[i], 0);
}

TEST(ClientRecordDecode, TxnIdLengthIsCappedAt36) {
  TxnSegmentRecord record = engine_txn_record("0123456789abcdefghijklmnopqrstuvwxyz", PHASE_POSTED, 0);
  KavrinTxnRecord out;
  kavrin_decode_txn_record(record.bytes, &out);
  // An id of exactly 36 characters sits on the limit and must come through whole, before the next
  // step goes beyond it.
  EXPECT_EQ(out.txn_id_len, 36u);
  EXPECT_STREQ(out.txn_id, "0123456789abcdefghijklmnopqrstuvwxyz");

  // The length byte now claims 200. The decoder has to clip it to 36 before copying, or it would
  // run past the text into the fields that follow.
  record.bytes[TxnSegmentRecord::TXN_ID_LEN] = 200;
  record.bytes[TxnSegmentRecord::TXN_ID_LEN - 1] = 'Q';  // the byte after the 36-byte text must not be read
  kavrin_decode_txn_record(record.bytes, &out);
  EXPECT_EQ(out.txn_id_len, 36u);
  // A strlen of 36 also shows that a NUL follows the last character, so the public array must hold
  // at least 37 bytes.
  EXPECT_EQ(strlen(out.txn_id), 36u);
  EXPECT_EQ(std::string(out.txn_id), "0123456789abcdefghijklmnopqrstuvwxyz");
}

TEST(ClientRecordDecode, AccountRecordOptionalValue) {
  AccountRecord record;
  memset(&record, 0, sizeof(record));
  fill_wire_id(record.bytes + AccountRecord::ID);
  acct_put_u32(&record, AccountRecord::LEDGER, 5);
  acct_put_u32(&record, AccountRecord::CURRENCY, 978);
  acct_put_u16(&record, AccountRecord::TIER, 2);
  acct_put_u16(&record, AccountRecord::FLAGS, ACCOUNT_FLAG_CREDIT_NORMAL | ACCOUNT_FLAG_INACTIVE);
  const size_t words[] = {AccountRecord::CREDITS_POSTED, AccountRecord::DEBITS_POSTED, AccountRecord::CREDITS_PENDING,
                          AccountRecord::DEBITS_PENDING, AccountRecord::LIMIT_LOW,     AccountRecord::LIMIT_HIGH,
                          AccountRecord::RECORD_SEQ};
  // Numbers the words 100 to 106 in list order so that two swapped offsets show. LIMIT_LOW would
  // be 104 but is replaced by a negative value on the next line, which leaves LIMIT_HIGH at 105.
  for (size_t i = 0; i < 7; i++)
    acct_put_u64(&record, words[i], 100 + i);
  acct_put_u64(&record, AccountRecord::LIMIT_LOW, uint64_t(-5000));
  acct_put_u64(&record, AccountRecord::CREATED_AT, 0x1234);
  acct_put_u64(&record, AccountRecord::VALUE, 0xDEADBEEF);

  struct Case {
    uint8_t has_value_byte;
    uint8_t expected_present;
    uint64_t expected_value;
  };
  // Any nonzero byte counts as present and is reported as 1, so 7 becomes 1. With 0 the stored
  // 0xDEADBEEF is still in the record, but the decoder must hand out 0 instead.
  const Case cases[] = {{0, 0, 0}, {1, 1, 0xDEADBEEF}, {7, 1, 0xDEADBEEF}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.has_value_byte));
    record.bytes[AccountRecord::HAS_VALUE] = c.has_value_byte;
    KavrinAccountRecord out;
    memset(&out, 0x5A, sizeof(out));
    kavrin_decode_account_record(record.bytes, &out);
    EXPECT_EQ(out.account_id.low, WIRE_ID_LOW);
    EXPECT_EQ(out.account_id.high, WIRE_ID_HIGH);
    // Two 32-bit fields share one word, the ledger in the low half and the currency in the high
    // half.
    EXPECT_EQ(out.ledger_currency, 5u | (uint64_t(978) << 32));
    // Packed the same way in 16-bit halves: the tier is in the low half and the flags start at bit
    // 16.
    EXPECT_EQ(out.tier_flags, 2u | (uint32_t(ACCOUNT_FLAG_CREDIT_NORMAL | ACCOUNT_FLAG_INACTIVE) << 16));
    EXPECT_EQ(out.reserved0, 0u);
    EXPECT_EQ(out.credits_posted, 100);
    EXPECT_EQ(out.debits_posted, 101);
    EXPECT_EQ(out.credits_pending, 102);
    EXPECT_EQ(out.debits_pending, 103);
    EXPECT_EQ(out.limit_low, -5000);
    EXPECT_EQ(out.limit_high, 105);
    EXPECT_EQ(out.record_seq, 106u);
    EXPECT_EQ(out.created_at, 0x1234u);
    EXPECT_EQ(out.has_opt_value, c.expected_present);
    EXPECT_EQ(out.opt_value, c.expected_value);
  }
}

TEST(ClientRecordDecode, AccountHistoryEventOptionalValue) {
  AccountHistoryEvent event;
  memset(&event, 0, sizeof(event));
  acct_event_put_u64(&event, AccountHistoryEvent::TIMESTAMP, 991);
  acct_event_put_u32(&event, AccountHistoryEvent::LEDGER, 5);
  acct_event_put_u32(&event, AccountHistoryEvent::CURRENCY, 840);
  fill_wire_id(event.bytes + AccountHistoryEvent::ID);
  // Negative and positive limits alternate between the low and high slots, so a mixed-up slot
  // changes the sign as well as the size.
  acct_event_put_u64(&event, AccountHistoryEvent::OLD_LIMIT_LOW, uint64_t(-1));
  acct_event_put_u64(&event, AccountHistoryEvent::OLD_LIMIT_HIGH, 2);
  acct_event_put_u64(&event, AccountHistoryEvent::NEW_LIMIT_LOW, uint64_t(-3));
  acct_event_put_u64(&event, AccountHistoryEvent::NEW_LIMIT_HIGH, 4);
  acct_event_put_u64(&event, AccountHistoryEvent::VALUE, 0xFEED);
  event.bytes[AccountHistoryEvent::KIND] = ACCOUNT_HISTORY_LIMIT_UPDATE;
  event.bytes[AccountHistoryEvent::WHICH_LIMIT] = 2;

  for (uint8_t has : {uint8_t(0), uint8_t(1)}) {
    SCOPED_TRACE(int(has));
    event.bytes[AccountHistoryEvent::HAS_VALUE] = has;
    KavrinAccountHistoryEvent out;
    memset(&out, 0x5A, sizeof(out));
    kavrin_decode_account_history_event(event.bytes, &out);
    // The event's stored timestamp is what the public struct exposes as position.
    EXPECT_EQ(out.position, 991u);
    EXPECT_EQ(out.ledger_currency, 5u | (uint64_t(840) << 32));
    EXPECT_EQ(out.account_id.low, WIRE_ID_LOW);
    EXPECT_EQ(out.account_id.high, WIRE_ID_HIGH);
    EXPECT_EQ(out.old_limit_low, -1);
    EXPECT_EQ(out.old_limit_high, 2);
    EXPECT_EQ(out.new_limit_low, -3);
    EXPECT_EQ(out.new_limit_high, 4);
    EXPECT_EQ(out.kind_which & 0xFF, ACCOUNT_HISTORY_LIMIT_UPDATE);
    // The kind fills the low byte and the limit selector the bits above it, so a caller must mask
    // with 0xFF before comparing the kind.
    EXPECT_EQ(out.kind_which >> 8, 2);
    EXPECT_EQ(out.has_opt_value, has);
    // The record holds 0xFEED in both rounds, so the zero in the first one shows that the decoder
    // goes by the flag and not by the stored value.
    EXPECT_EQ(out.opt_value, has ? 0xFEEDu : 0u);
    const uint8_t zeros[5] = {};
    EXPECT_EQ(0, memcmp(out.reserved, zeros, 5));
  }
}

TEST(ClientRecordDecode, BalanceRow) {
  uint8_t row[64];
  memset(row, 0xEE, sizeof(row));  // bytes 12..15 are not a field; junk there must not leak
  put_u32le(row + 0, 5);
  put_u32le(row + 4, 978);
  put_u16le(row + 8, 1);
  put_u16le(row + 10, ACCOUNT_FLAG_INACTIVE);
  // Six 8-byte words from offset 16 fill the row exactly to 64. The last two are deliberately
  // inconsistent with the first four: 900 - 300 is 600, but INT64_MIN must come back, so the
  // decoder passes balances on and does not recompute them.
  const int64_t totals[6] = {900, 300, 40, 70, INT64_MIN, -1};
  for (int i = 0; i < 6; i++)
    put_u64le(row + 16 + 8 * i, uint64_t(totals[i]));
  KavrinBalanceRow out;
  kavrin_decode_balance_row(row, &out);
  EXPECT_EQ(out.ledger, 5u);
  EXPECT_EQ(out.currency, 978u);
  EXPECT_EQ(out.tier, 1u);
  EXPECT_EQ(out.flags, ACCOUNT_FLAG_INACTIVE);
  const uint8_t zeros[4] = {};
  EXPECT_EQ(0, memcmp(out.reserved, zeros, 4));
  EXPECT_EQ(out.balance.credits_posted, 900);
  EXPECT_EQ(out.balance.debits_posted, 300);
  EXPECT_EQ(out.balance.credits_pending, 40);
  EXPECT_EQ(out.balance.debits_pending, 70);
  EXPECT_EQ(out.balance.posted_balance, INT64_MIN);
  EXPECT_EQ(out.balance.available_balance, -1);
}

TEST(ClientRecordDecode, ClusterStatusWithAndWithoutVerdict) {
  ClusterStatus status{3, 1, 1, 2, 100, 99, 7, 12, 1};
  uint8_t reply[80];
  memset(reply, 0, sizeof(reply));
  cluster_status_encode(status, reply);
  // The trailer begins right after the 56-byte status. Ready is 0, the reason 42 and the detail
  // 18, three different values so that swapped words show.
  cluster_ready_trailer_encode(0, 42, reply + 56, 18);  // a reason this build does not know is carried unchanged

  struct Case {
    size_t length;
    bool corrupt_magic;
    int result;
    int has_verdict;
  };
  // Below 56 bytes the status itself is incomplete and the call fails. The trailer needs 16 more,
  // so 71 bytes give a status without a verdict and 72 give both, while bytes beyond 72 are
  // ignored. A trailer with the wrong magic counts as absent, not as an error.
  const Case cases[] = {{55, false, -1, 0}, {56, false, 0, 0}, {71, false, 0, 0},
                        {72, false, 0, 1},  {80, false, 0, 1}, {72, true, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    uint8_t copy[80];
    memcpy(copy, reply, sizeof(copy));
    if (c.corrupt_magic) copy[56] ^= 0xFF;
    ClusterStatus out{};
    // Starting at -1 shows that the flag is written in every case, even when the 55-byte reply is
    // refused.
    int has_verdict = -1;
    // The 77s are markers: without a verdict the three outputs must stay as the caller set them,
    // so callers have to look at has_verdict first.
    uint32_t ready = 77;
    uint32_t reason = 77;
    uint32_t detail = 77;
    EXPECT_EQ(kavrin_decode_cluster_status(copy, c.length, &out, &has_verdict, &ready, &reason, &detail), c.result);
    EXPECT_EQ(has_verdict, c.has_verdict);
    if (c.result == 0) {
      EXPECT_EQ(out.node_id, 3u);
      EXPECT_EQ(out.leader_id, 1u);
      EXPECT_EQ(out.role, 1u);
      EXPECT_EQ(out.peer_count, 2u);
      EXPECT_EQ(out.commit_index, 100u);
      EXPECT_EQ(out.apply_index, 99u);
      EXPECT_EQ(out.current_term, 7u);
      EXPECT_EQ(out.forwarded_total, 12u);
      EXPECT_EQ(out.forward_failures_total, 1u);
    }
    EXPECT_EQ(ready, c.has_verdict ? 0u : 77u);
    EXPECT_EQ(reason, c.has_verdict ? 42u : 77u);
    EXPECT_EQ(detail, c.has_verdict ? 18u : 77u) << "the reason's detail rides in the trailer's last word";
  }
}

// A listing row for the row passes.
KavrinTxnRecord row(uint8_t id_byte, uint64_t batch_seq, uint8_t phase, int64_t amount, uint32_t source = 1,
                    const char* txn_id = "t") {
  KavrinTxnRecord r;
  // Clearing the whole struct leaves every id byte after the first at zero, so two rows have equal
  // transfer ids exactly when their id_byte is equal.
  memset(&r, 0, sizeof(r));
  r.transfer_id[0] = id_byte;
  r.batch_seq = batch_seq;
  r.phase = phase;
  r.amount = amount;
  r.source_id = source;
  r.ledger = 1;
  snprintf(r.txn_id, sizeof(r.txn_id), "%s", txn_id);
  // Measured on the stored text, so the length still matches if snprintf had to cut the id.
  r.txn_id_len = uint8_t(strlen(r.txn_id));
  return r;
}

TEST(ClientListingRows, KeepReturnsTheLastRowsInListingOrder) {
  std::vector<KavrinTxnRecord> rows;
  for (uint8_t i = 0; i < 25; i++)
    rows.push_back(row(i, 100 + i, PHASE_POSTED, i));
  uint32_t count = 25;
  // The count goes in as the number of rows and comes back as the number kept. The kept rows move
  // to the front of the array: of sequences 100 to 124, the last ten start at 115.
  ASSERT_EQ(kavrin_txn_rows_finish(rows.data(), &count, 10), 0);
  ASSERT_EQ(count, 10u);
  for (uint32_t i = 0; i < 10; i++)
    EXPECT_EQ(rows[i].batch_seq, 115u + i);

  count = 3;
  // A keep of 0 means no rows at all, not "no limit".
  ASSERT_EQ(kavrin_txn_rows_finish(rows.data(), &count, 0), 0);
  EXPECT_EQ(count, 0u);
  count = 0;
  // With a count of zero the row pointer may be null.
  EXPECT_EQ(kavrin_txn_rows_finish(nullptr, &count, 5), 0);
  EXPECT_EQ(count, 0u);
}

TEST(ClientListingRows, RepeatRemovalKeepsPhasesApartAndCollapsesRepeats) {
  // The reservation (id 1, seq 10) listed as posted and as pending; id 2 listed twice (the later row wins, in
  // the earlier row's place); id 3 at a different batch_seq is another row.
  std::vector<KavrinTxnRecord> rows = {
      row(1, 10, PHASE_POSTED, 5),  row(2, 11, PHASE_POSTED, 6),  row(3, 12, PHASE_POSTED, 7),
      row(1, 10, PHASE_PENDING, 5), row(2, 11, PHASE_POSTED, 66), row(3, 13, PHASE_POSTED, 8),
  };
  uint32_t count = uint32_t(rows.size());
  // Keep is larger than the row count, so nothing is trimmed and what is tested is the repeat
  // removal alone.
  ASSERT_EQ(kavrin_txn_rows_finish(rows.data(), &count, 1000), 0);
  ASSERT_EQ(count, 5u);
  struct Expected {
    uint8_t id;
    uint64_t seq;
    uint8_t phase;
    int64_t amount;
  };
  // Of six rows five remain. Amount 66 sits in the second place because the fifth input row
  // replaced the second one there, and id 1 appears twice because its two phases differ.
  const Expected expected[] = {{1, 10, PHASE_POSTED, 5},
                               {2, 11, PHASE_POSTED, 66},
                               {3, 12, PHASE_POSTED, 7},
                               {1, 10, PHASE_PENDING, 5},
                               {3, 13, PHASE_POSTED, 8}};
  for (uint32_t i = 0; i < count; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].transfer_id[0], expected[i].id);
    EXPECT_EQ(rows[i].batch_seq, expected[i].seq);
    EXPECT_EQ(rows[i].phase, expected[i].phase);
    EXPECT_EQ(rows[i].amount, expected[i].amount);
  }

  // Keep applies before the repeat removal: of the last 2 rows neither repeats the other.
  std::vector<KavrinTxnRecord> again = {row(1, 10, PHASE_POSTED, 5), row(1, 10, PHASE_POSTED, 5),
                                        row(2, 11, PHASE_POSTED, 6)};
  count = 3;
  ASSERT_EQ(kavrin_txn_rows_finish(again.data(), &count, 2), 0);
  EXPECT_EQ(count, 2u);
  count = 3;
  std::vector<KavrinTxnRecord> all_same(3, row(9, 1, PHASE_POSTED, 1));
  // Repeats collapse however many there are: both later rows fold into the first, leaving one.
  ASSERT_EQ(kavrin_txn_rows_finish(all_same.data(), &count, 3), 0);
  EXPECT_EQ(count, 1u);
}

TEST(ClientWrappedTransactions, GroupsBySourceLedgerAndTxnId) {
  KavrinTxnRecord leg_a = row(1, 10, PHASE_PENDING, -40, 1, "order-1");
  leg_a.timestamp = 500;
  leg_a.batch_index = 9;
  leg_a.status = 1;
  // Same txn_id but another source, placed between the two legs of the first group, so grouping
  // has to look up the key and cannot rely on neighbouring rows.
  KavrinTxnRecord other_source = row(2, 11, PHASE_POSTED, 7, 2, "order-1");
  KavrinTxnRecord leg_b = row(3, 12, PHASE_POSTED, 60, 1, "order-1");  // listed later, e.g. from the pending pass
  // The later-listed leg has the smaller timestamp and batch index, so copying these two from the
  // last leg would give 400 and 2 instead of 500 and 9.
  leg_b.timestamp = 400;
  leg_b.batch_index = 2;
  leg_b.status = 0;
  KavrinTxnRecord other_ledger = row(4, 9, PHASE_POSTED, 1, 1, "order-1");
  other_ledger.ledger = 2;
  KavrinTxnRecord long_id = row(5, 8, PHASE_POSTED, 3, 1, "0123456789abcdefghijklmnopqrstuvwxyz");
  std::vector<KavrinTxnRecord> rows = {leg_a, other_source, leg_b, other_ledger, long_id};

  KavrinWrappedTransaction* groups = nullptr;
  uint32_t group_count = 0;
  ASSERT_EQ(kavrin_group_wrapped_transactions(rows.data(), uint32_t(rows.size()), &groups, &group_count), 0);
  // Five rows make four groups, in the order their keys first appear. Sequence 8 is the lowest but
  // its group stays last, so groups are not sorted by batch_seq.
  ASSERT_EQ(group_count, 4u);
  const KavrinWrappedTransaction& g = groups[0];
  EXPECT_EQ(g.source_id, 1u);
  EXPECT_EQ(g.ledger, 1u);
  EXPECT_STREQ(g.txn_id, "order-1");
  ASSERT_EQ(g.leg_count, 2u);
  // The group's head is not a copy of one leg: this sequence comes from the second leg, while the
  // timestamp and batch index below come from the first.
  EXPECT_EQ(g.batch_seq, 12u);
  EXPECT_EQ(g.timestamp, 500u);
  EXPECT_EQ(g.batch_index, 9u);
  EXPECT_EQ(g.phase, PHASE_POSTED);  // of the last leg added
  EXPECT_EQ(g.status, 0u);
  // Magnitudes are added, so -40 and 60 give 100 and not 20. The legs themselves keep their signs.
  EXPECT_EQ(g.total, 100);
  EXPECT_EQ(g.legs[0].transfer_id[0], 1);
  EXPECT_EQ(g.legs[0].amount, -40);
  EXPECT_EQ(g.legs[0].phase, PHASE_PENDING);
  EXPECT_EQ(g.legs[0].status, 1u);
  EXPECT_EQ(g.legs[0].timestamp, 500u);
  EXPECT_EQ(g.legs[1].transfer_id[0], 3);
  EXPECT_EQ(g.legs[1].batch_seq, 12u);
  EXPECT_EQ(g.legs[1].batch_index, 2u);
  EXPECT_EQ(groups[1].source_id, 2u);
  EXPECT_EQ(groups[1].leg_count, 1u);
  EXPECT_EQ(groups[2].ledger, 2u);
  EXPECT_STREQ(groups[3].txn_id, "0123456789abcdefghijklmnopqrstuvwxyz");
  // The array is the caller's to release, with the count it was returned with. The reference g
  // points into it, so every check through g has to come before this.
  kavrin_free_wrapped_transactions(groups, group_count);

  // No rows is a success. Both outputs are overwritten, which matters here because groups still
  // holds the pointer released above.
  ASSERT_EQ(kavrin_group_wrapped_transactions(rows.data(), 0, &groups, &group_count), 0);
  EXPECT_EQ(groups, nullptr);
  EXPECT_EQ(group_count, 0u);
  kavrin_free_wrapped_transactions(nullptr, 0);
  kavrin_free_txn_records(nullptr);
}

TEST(ClientWrappedTransactions, TotalSaturatesAndCountsTheMostNegativeAsLargest) {
  struct Case {
    std::vector<int64_t> amounts;
    int64_t total;
  };
  // The magnitude of INT64_MIN is one more than int64 can hold, so it counts as INT64_MAX, and
  // adding 1 must not wrap. INT64_MAX - 1 and -1 reach the limit exactly, without clamping. A leg
  // of 0 adds nothing to the total but still counts as a leg.
  const Case cases[] = {
      {{INT64_MIN}, INT64_MAX},
      {{INT64_MIN, 1}, INT64_MAX},
      {{INT64_MAX, INT64_MAX}, INT64_MAX},
      {{INT64_MAX - 1, -1}, INT64_MAX},
      {{-5, 5, 0}, 10},
  };
  for (const Case& c : cases) {
    // All rows keep the helper's default source, ledger and txn_id, so they form one group
    // whatever their ids and amounts are.
    std::vector<KavrinTxnRecord> rows;
    for (size_t i = 0; i < c.amounts.size(); i++)
      rows.push_back(row(uint8_t(i), i, PHASE_POSTED, c.amounts[i]));
    KavrinWrappedTransaction* groups = nullptr;
    uint32_t group_count = 0;
    ASSERT_EQ(kavrin_group_wrapped_transactions(rows.data(), uint32_t(rows.size()), &groups, &group_count), 0);
    ASSERT_EQ(group_count, 1u);
    EXPECT_EQ(groups[0].total, c.total);
    EXPECT_EQ(groups[0].leg_count, c.amounts.size());
    kavrin_free_wrapped_transactions(groups, group_count);
  }
}

TEST(ClientWrappedTransactions, ManyGroupsAndLegsGrowTheirArrays) {
  // 200 transactions of 9 legs each, interleaved: both the group array (64 at first) and the leg arrays grow.
  std::vector<KavrinTxnRecord> rows;
  // With the leg loop outside, the legs of one transaction lie 200 rows apart, so many groups are
  // open at once while each gains its next leg.
  for (uint32_t leg = 0; leg < 9; leg++) {
    for (uint32_t t = 0; t < 200; t++) {
      std::string txn = "tx-" + std::to_string(t);
      // The row copies the text into its own array, so the temporary string may go away at the end
      // of the iteration.
      rows.push_back(row(uint8_t(leg), leg * 1000 + t, PHASE_POSTED, int64_t(t + 1), 1, txn.c_str()));
    }
  }
  KavrinWrappedTransaction* groups = nullptr;
  uint32_t group_count = 0;
  ASSERT_EQ(kavrin_group_wrapped_transactions(rows.data(), uint32_t(rows.size()), &groups, &group_count), 0);
  ASSERT_EQ(group_count, 200u);
  for (uint32_t t = 0; t < 200; t++) {
    EXPECT_EQ(groups[t].txn_id, "tx-" + std::to_string(t));
    EXPECT_EQ(groups[t].leg_count, 9u);
    // Each leg adds t + 1, so the last transaction, t = 199, totals 1800. A leg lost or counted
    // twice while an array grows would change the sum.
    EXPECT_EQ(groups[t].total, 9 * int64_t(t + 1));
    EXPECT_EQ(groups[t].batch_seq, 8000u + t);
    // The id byte is the leg number, so finding 8 in the last slot shows that the leg order
    // survived the growth.
    EXPECT_EQ(groups[t].legs[8].transfer_id[0], 8);
  }
  kavrin_free_wrapped_transactions(groups, group_count);
}

}  // namespace
