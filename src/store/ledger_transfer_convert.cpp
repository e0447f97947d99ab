// Transfer request conversions: field-by-field copies at the history record's offsets and from the decoded
// WAL record; nothing else of the request is set.
// Invariant: never reads beyond 36 transaction id bytes, whatever the stored length says.
// Callers: see ledger_transfer_convert.h.
#include "store/ledger_transfer_convert.h"

#include <string.h>

#include <algorithm>

#include "foundation/ledger_endian.h"
#include "foundation/ledger_transfer.h"
#include "store/ledger_segment.h"
#include "wal/ledger_wal_record.h"

namespace {

// Fills a TransferRequest from a raw history record, read at fixed byte offsets, or from a WAL
// record already decoded into members. Both paths check the output, clear it, then check the
// source, so a null source still leaves an all-zero request and a null request is ignored.
constexpr size_t TXN_ID_MAX = 36;

}  // namespace

// No item index is read here, so item_index stays 0 from the memset; the WAL conversion does fill
// it.
void ledger_transfer_create_from_txn_record(const TxnSegmentRecord* record, TransferRequest* request) {
  if (!request) return;
  memset(request, 0, sizeof *request);
  if (!record) return;
  const uint8_t* r = record->bytes;
  request->source_id = get_u32le(r + TxnSegmentRecord::SOURCE_ID);
  request->ledger_id = get_u32le(r + TxnSegmentRecord::LEDGER);
  memcpy(request->debit_account_id, r + TxnSegmentRecord::DEBIT_ACCOUNT_ID, 16);
  memcpy(request->credit_account_id, r + TxnSegmentRecord::CREDIT_ACCOUNT_ID, 16);
  request->amount = get_u64le(r + TxnSegmentRecord::AMOUNT);
  request->flags = r[TxnSegmentRecord::FLAGS];
  request->currency_id = get_u32le(r + TxnSegmentRecord::CURRENCY);
  request->reason = get_u32le(r + TxnSegmentRecord::REASON_CODE);
  // The length is one stored byte and can say up to 255. A stored 200 becomes 36, the copy stops
  // there and the terminator lands at txn_id[36], so the request's array needs at least 37 bytes.
  size_t len = std::min<size_t>(r[TxnSegmentRecord::TXN_ID_LEN], TXN_ID_MAX);
  memcpy(request->txn_id, r + TxnSegmentRecord::TXN_ID, len);
  request->txn_id[len] = '\0';
  request->txn_id_len = static_cast<uint8_t>(len);
}

void ledger_transfer_create_from_decoded_wal(const LedgerWalDecoded* decoded, TransferRequest* request) {
  if (!request) return;
  memset(request, 0, sizeof *request);
  if (!decoded) return;
  request->source_id = decoded->source_id;
  request->ledger_id = decoded->ledger_id;
  memcpy(request->debit_account_id, decoded->debit_account_id, 16);
  memcpy(request->credit_account_id, decoded->credit_account_id, 16);
  request->amount = decoded->amount;
  request->flags = decoded->flags;
  request->currency_id = decoded->currency_id;
  request->item_index = decoded->index;
  request->reason = decoded->reason;
  // The request gets the clamped length, so txn_id_len matches the terminator's position.
  size_t len = std::min<size_t>(decoded->txn_id_len, TXN_ID_MAX);
  memcpy(request->txn_id, decoded->txn_id, len);
  request->txn_id[len] = '\0';
  request->txn_id_len = static_cast<uint8_t>(len);
}
