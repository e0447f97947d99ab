// Transfer request conversions from a history record and from a decoded WAL record.
#include <gtest/gtest.h>
#include <string.h>

#include "foundation/ledger_transfer.h"
#include "store/ledger_segment.h"
#include "store/ledger_transfer_convert.h"
#include "wal/ledger_wal_record.h"

namespace {

// Checks that both conversions into a TransferRequest carry over the mapped fields and clear the
// rest. History records are built as raw bytes at fixed offsets, with put writing integers low
// byte first, while the WAL case fills a decoded struct. Requests are mostly pre-filled with 0x5A,
// so a field the conversion skips shows up as garbage instead of a lucky zero.
void put(uint8_t* p, uint64_t v, int width) {
  // Width must not exceed 8, since a shift by 64 is undefined. For example, 978 (0x3D2) in 4 bytes
  // becomes D2 03 00 00.
  for (int i = 0; i < width; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

TxnSegmentRecord filled_record(uint8_t txn_len) {
  TxnSegmentRecord r;
  memset(r.bytes, 0xEE, sizeof r.bytes);  // every byte not mapped must stay out of the request
  put(r.bytes + 96, 77, 4);
  put(r.bytes + 88, 5, 4);
  for (int i = 0; i < 16; i++) r.bytes[32 + i] = static_cast<uint8_t>(i);
  // Starting at 100 keeps the two account ids distinct, so swapping them fails the test.
  for (int i = 0; i < 16; i++) r.bytes[48 + i] = static_cast<uint8_t>(100 + i);
  put(r.bytes + 80, 123456789, 8);
  r.bytes[101] = 0x10;
  put(r.bytes + 228, 978, 4);
  put(r.bytes + 236, 0xFFFF0004u, 4);
  // The letters run through byte 139, which is the length byte, so txn_len has to be stored after
  // this loop.
  for (int i = 0; i < 38; i++) r.bytes[102 + i] = static_cast<uint8_t>('a' + i % 26);
  r.bytes[139] = txn_len;
  return r;
}

TEST(TransferConvert, FromHistoryRecordCopiesTheMappedFieldsOnly) {
  TxnSegmentRecord r = filled_record(5);
  TransferRequest req;
  memset(&req, 0x5A, sizeof req);
  ledger_transfer_create_from_txn_record(&r, &req);
  EXPECT_EQ(req.source_id, 77u);
  EXPECT_EQ(req.ledger_id, 5u);
  EXPECT_EQ(req.debit_account_id[15], 15);
  EXPECT_EQ(req.credit_account_id[0], 100);
  EXPECT_EQ(req.amount, 123456789u);
  EXPECT_EQ(req.flags, 0x10);
  EXPECT_EQ(req.currency_id, 978u);
  EXPECT_EQ(req.reason, 0xFFFF0004u);
  EXPECT_EQ(req.txn_id_len, 5);
  EXPECT_STREQ(req.txn_id, "abcde");
  EXPECT_EQ(req.item_index, 0u);
  EXPECT_EQ(req.reservation, 0u);
  for (size_t i = 6; i < sizeof req.txn_id; i++) EXPECT_EQ(req.txn_id[i], 0) << i;
}

TEST(TransferConvert, LongTransactionIdIsCutAt36) {
  TxnSegmentRecord r = filled_record(40);
  TransferRequest req;
  // The request is uninitialised here, so the strlen check below holds only if the conversion
  // writes the terminator itself.
  ledger_transfer_create_from_txn_record(&r, &req);
  EXPECT_EQ(req.txn_id_len, 36);
  EXPECT_EQ(strlen(req.txn_id), 36u);
  EXPECT_EQ(memcmp(req.txn_id, r.bytes + 102, 36), 0);
}

TEST(TransferConvert, FromDecodedWalRecordIncludingItemIndex) {
  LedgerWalDecoded d;
  memset(&d, 0, sizeof d);
  d.source_id = 3;
  d.ledger_id = 4;
  d.currency_id = 840;
  d.amount = 99;
  d.flags = 0x10;
  d.reason = 17;
  d.index = 12;
  d.debit_account_id[0] = 1;
  d.credit_account_id[0] = 2;
  d.txn_id_len = 2;
  // Three bytes, to include the terminating zero.
  memcpy(d.txn_id, "t1", 3);
  d.hlc_timestamp = 555;
  d.pending_word = 777;
  TransferRequest req;
  memset(&req, 0x5A, sizeof req);
  ledger_transfer_create_from_decoded_wal(&d, &req);
  EXPECT_EQ(req.source_id, 3u);
  EXPECT_EQ(req.ledger_id, 4u);
  EXPECT_EQ(req.currency_id, 840u);
  EXPECT_EQ(req.amount, 99u);
  EXPECT_EQ(req.flags, 0x10);
  EXPECT_EQ(req.reason, 17u);
  EXPECT_EQ(req.item_index, 12u);
  EXPECT_EQ(req.debit_account_id[0], 1);
  EXPECT_EQ(req.credit_account_id[0], 2);
  EXPECT_STREQ(req.txn_id, "t1");
  EXPECT_EQ(req.txn_id_len, 2);
  EXPECT_EQ(req.reservation, 0u) << "the pending word is not part of the request";
}

TEST(TransferConvert, AbsentSourceLeavesAZeroRequest) {
  TransferRequest req;
  memset(&req, 0x5A, sizeof req);
  ledger_transfer_create_from_txn_record(nullptr, &req);
  TransferRequest zero;
  memset(&zero, 0, sizeof zero);
  // Comparing whole structs also covers any padding, so clearing field by field might not be
  // enough.
  EXPECT_EQ(memcmp(&req, &zero, sizeof req), 0);
  memset(&req, 0x5A, sizeof req);
  ledger_transfer_create_from_decoded_wal(nullptr, &req);
  EXPECT_EQ(memcmp(&req, &zero, sizeof req), 0);
  // With both pointers null there is nothing to compare; returning without a crash is the check.
  ledger_transfer_create_from_txn_record(nullptr, nullptr);
  ledger_transfer_create_from_decoded_wal(nullptr, nullptr);
}

}  // namespace
