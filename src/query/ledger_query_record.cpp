// History record builders: one zero fill, the fields at their offsets, one CRC pass over the final bytes.
// Invariant: balance-derived figures are formed in 128-bit arithmetic and clamped once, never wrapped; a refused
// transaction id leaves bytes 102..139 zero.
// Called through ledger_query_record.h by the query append path.
#include "query/ledger_query_record.h"

#include <string.h>

#include "foundation/ledger_endian.h"
#include "foundation/ledger_hlc.h"
#include "foundation/ledger_transfer.h"
#include "store/acct_store.h"

// The build stops if the record layout moves STATUS or TXN_ID without resizing the id field, so
// the scratch buffer in build_record spans exactly the bytes between those two offsets.
static_assert(TXN_ID_FIELD_SIZE == TxnSegmentRecord::STATUS - TxnSegmentRecord::TXN_ID);
// Ties the length's index inside the id field to its offset in the record. An index of N in the
// field must be byte TXN_ID + N of the record.
static_assert(TXN_ID_LEN_INDEX == TxnSegmentRecord::TXN_ID_LEN - TxnSegmentRecord::TXN_ID);

namespace {

// Saturates instead of wrapping: INT64_MAX + 1 comes back as INT64_MAX. Clamp only a finished sum,
// since clamping a partial one could change the result.
int64_t clamp_i64(__int128 value) {
  if (value > __int128(INT64_MAX)) return INT64_MAX;
  if (value < __int128(INT64_MIN)) return INT64_MIN;
  return int64_t(value);
}

// The stored word is read as signed before widening, so a word with its top bit set enters the
// sums as a negative number. Widening first keeps the few additions and subtractions made here far
// from overflow.
__int128 balance_word(const AccountRecord* image, size_t offset) {
  return __int128(int64_t(acct_get_u64(image, offset)));
}

// Same id, same ledger-and-currency word and same tier: one account on both sides of the step.
bool images_name_same_account(const AccountRecord* a, const AccountRecord* b) {
  return memcmp(a->bytes + AccountRecord::ID, b->bytes + AccountRecord::ID, 16) == 0 &&
         acct_get_u64(a, AccountRecord::LEDGER) == acct_get_u64(b, AccountRecord::LEDGER) &&
         acct_get_u16(a, AccountRecord::TIER) == acct_get_u16(b, AccountRecord::TIER);
}

// Works only from the images, with no amount applied, so both must already reflect the step.
// Images taken before it would put old balances in the AFTER fields.
void put_available_after(const AccountRecord* debit, const AccountRecord* credit, uint8_t* out) {
  __int128 debit_posted = balance_word(debit, AccountRecord::CREDITS_POSTED) -
                          balance_word(debit, AccountRecord::DEBITS_POSTED);
  int64_t debit_after = 0;
  int64_t credit_after = 0;
  if (images_name_same_account(debit, credit)) {
    // Both sides are the one account, so both pending counters bear on what it has left.
    debit_after = clamp_i64(debit_posted - balance_word(debit, AccountRecord::DEBITS_PENDING) +
                            balance_word(debit, AccountRecord::CREDITS_PENDING));
    // One account has one figure, so both fields carry the same value.
    credit_after = debit_after;
  } else {
    // With 1000 credits posted, 300 debits posted and 200 debits pending, the debit side stores
    // 500. The result may be negative and is stored as its two's complement bits.
    debit_after = clamp_i64(debit_posted - balance_word(debit, AccountRecord::DEBITS_PENDING));
    credit_after = clamp_i64(balance_word(credit, AccountRecord::CREDITS_POSTED) -
                             balance_word(credit, AccountRecord::DEBITS_POSTED) -
                             balance_word(credit, AccountRecord::CREDITS_PENDING));
  }
  put_u64le(out + TxnSegmentRecord::DEBIT_AVAILABLE_AFTER, uint64_t(debit_after));
  put_u64le(out + TxnSegmentRecord::CREDIT_AVAILABLE_AFTER, uint64_t(credit_after));
}

// The shared body. The phase goes in before the single CRC pass, so the stored CRC covers the final record.
void build_record(const TransferRequest* request, const AccountRecord* debit, const AccountRecord* credit,
                  uint64_t amount, uint64_t batch_seq, uint64_t timestamp, const TransferId& transfer_id,
                  uint8_t phase, int status, const uint8_t* identity, bool seal_when_missing,
                  TxnSegmentRecord* out) {
  // The id is parsed into a zeroed scratch buffer, so whatever a refused parse leaves there never
  // reaches the record.
  char txn_field[TXN_ID_FIELD_SIZE] = {};
  uint8_t txn_len = 0;
  if (request != nullptr && request->txn_id_len != 0 &&
      ledger_txn_id_parse(request->txn_id, request->txn_id_len, txn_field) == OK) {
    // The length is set only after a successful parse. Otherwise it stays 0 and the later copy
    // moves no bytes.
    txn_len = request->txn_id_len;
  }
  if (out == nullptr) return;
  uint8_t* b = out->bytes;
  // Clears whatever the caller's buffer held, so gaps between fields and skipped optional fields
  // have fixed contents when the CRC is taken.
  memset(b, 0, TxnSegmentRecord::SIZE);
  // Must stay ahead of the field writes, which dereference all three pointers. A valid transaction
  // id is dropped here too if just one image is null.
  if (request == nullptr || debit == nullptr || credit == nullptr) {
    if (seal_when_missing) {
      b[TxnSegmentRecord::PHASE] = phase;
      put_u32le(b + TxnSegmentRecord::CRC, txn_record_crc32(out));
    }
    return;
  }

  memcpy(b + TxnSegmentRecord::TRANSFER_ID, transfer_id.bytes, LEDGER_TRANSFER_ID_BYTES);
  memcpy(b + TxnSegmentRecord::DEBIT_ACCOUNT_ID, debit->bytes + AccountRecord::ID, 16);
  memcpy(b + TxnSegmentRecord::CREDIT_ACCOUNT_ID, credit->bytes + AccountRecord::ID, 16);
  put_u64le(b + TxnSegmentRecord::BATCH_SEQ, batch_seq);
  put_u64le(b + TxnSegmentRecord::TIMESTAMP, timestamp);
  put_u64le(b + TxnSegmentRecord::AMOUNT, amount);
  // The ledger comes from the debit image alone.
  put_u32le(b + TxnSegmentRecord::LEDGER, acct_get_u32(debit, AccountRecord::LEDGER));
  put_u32le(b + TxnSegmentRecord::SOURCE_ID, request->source_id);
  b[TxnSegmentRecord::PHASE] = phase;
  b[TxnSegmentRecord::FLAGS] = request->flags;
  memcpy(b + TxnSegmentRecord::TXN_ID, txn_field, txn_len);
  b[TxnSegmentRecord::TXN_ID_LEN] = txn_len;
  // Only the low byte of the status is kept, so 257 would be stored as 1.
  b[TxnSegmentRecord::STATUS] = uint8_t(status);
  // The four posted counters are copied as raw words, without the clamping used for the available
  // figures.
  put_u64le(b + TxnSegmentRecord::DEBIT_CREDITS_POSTED, acct_get_u64(debit, AccountRecord::CREDITS_POSTED));
  put_u64le(b + TxnSegmentRecord::DEBIT_DEBITS_POSTED, acct_get_u64(debit, AccountRecord::DEBITS_POSTED));
  put_u64le(b + TxnSegmentRecord::CREDIT_CREDITS_POSTED, acct_get_u64(credit, AccountRecord::CREDITS_POSTED));
  put_u64le(b + TxnSegmentRecord::CREDIT_DEBITS_POSTED, acct_get_u64(credit, AccountRecord::DEBITS_POSTED));
  put_available_after(debit, credit, b);
  // The presence byte lets a reader tell an absent identity from one whose bytes are all zero.
  if (identity != nullptr) {
    memcpy(b + TxnSegmentRecord::IDENTITY, identity, LEDGER_TRANSFER_ID_BYTES);
    b[TxnSegmentRecord::IDENTITY_PRESENT] = 1;
  }
  // A currency of 0 in the request means not given: with 0 there and 7 on the debit account 7 is
  // stored, while a request value of 9 wins over the account.
  uint32_t currency = request->currency_id != 0 ? request->currency_id : acct_get_u32(debit, AccountRecord::CURRENCY);
  put_u32le(b + TxnSegmentRecord::CURRENCY, currency);
  put_u32le(b + TxnSegmentRecord::ITEM_INDEX, request->item_index);
  put_u32le(b + TxnSegmentRecord::REASON_CODE, request->reason);
  // Must remain the last write, because a field changed afterwards would no longer match the
  // stored CRC.
  put_u32le(b + TxnSegmentRecord::CRC, txn_record_crc32(out));
}

}  // namespace

void ledger_query_record_build_posted(const TransferRequest* request, const AccountRecord* debit_image,
                                      const AccountRecord* credit_image, uint64_t amount, uint64_t batch_seq,
                                      uint64_t timestamp, TransferId transfer_id, int status,
                                      const uint8_t* identity, TxnSegmentRecord* out) {
  build_record(request, debit_image, credit_image, amount, batch_seq, timestamp, transfer_id, PHASE_POSTED, status,
               identity, false, out);
}

// Unlike the posted builder, this one passes true for seal_when_missing, so a call with a missing
// input still yields a record with a CRC.
void ledger_query_record_build_phase(const TransferRequest* request, const AccountRecord* debit_image,
                                     const AccountRecord* credit_image, uint64_t amount, uint64_t batch_seq,
                                     uint64_t timestamp, TransferId transfer_id, int phase, int status,
                                     const uint8_t* identity, TxnSegmentRecord* out) {
  build_record(request, debit_image, credit_image, amount, batch_seq, timestamp, transfer_id, uint8_t(phase),
               status, identity, true, out);
}
