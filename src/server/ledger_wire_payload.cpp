// Write-payload codecs: every field is moved on its own with the little-endian helpers at the offsets below, so a
// record never depends on the host's struct layout and reserved bytes are always written zero.
// Invariant: a batch decoder checks the whole container before it writes a single output slot.
// Callers: the server's dispatch and write path, the client library, the apply of account metadata records.
#include "server/ledger_wire_payload.h"

#include <string.h>

#include "foundation/ledger_endian.h"

namespace {

// WireTransferRecord.
constexpr uint32_t TR_TXN_LEN = 0x00, TR_TXN_TEXT = 0x01, TR_SOURCE = 0x28, TR_LEDGER = 0x2C, TR_DEBIT = 0x30,
                   TR_CREDIT = 0x40, TR_AMOUNT = 0x50, TR_PASS_THROUGH = 0x58, TR_FLAGS = 0x60, TR_CURRENCY = 0x64,
                   TR_REASON = 0x68, TR_RESERVED_TAIL = 0x6C;
// The length byte and 36 text bytes fill 0x00 to 0x24, so 0x25 to 0x27 are padding before
// TR_SOURCE. A larger WIRE_TXN_ID_MAX fails here first, before the text could run into the source
// id.
static_assert(TR_TXN_TEXT + WIRE_TXN_ID_MAX == 0x25);
// 0x6C is 108, and 108 + 20 = 128: the tail runs to the last byte of the record, so a field added
// there must shrink the reserved part rather than grow the record.
static_assert(TR_RESERVED_TAIL + 20 == WIRE_TRANSFER_RECORD_SIZE);

// WireTieredTransferRecord.
constexpr uint32_t TT_TXN_LEN = 0x00, TT_TXN_TEXT = 0x01, TT_FLAGS = 0x26, TT_SOURCE = 0x28, TT_LEDGER = 0x2C,
                   TT_AMOUNT = 0x30, TT_PASS_THROUGH = 0x38, TT_DEBIT_POSITION = 0x40, TT_CREDIT_POSITION = 0x50,
                   TT_DEBIT_SETTLEMENT = 0x60, TT_CREDIT_SETTLEMENT = 0x70, TT_CURRENCY = 0x80, TT_RESERVED_TAIL = 0x84;
// 0x84 is 132, and 132 + 28 = 160. In this record the flags byte sits at 0x26, in the gap between
// the text and the source id, not behind the amounts as in the plain record.
static_assert(TT_RESERVED_TAIL + 28 == WIRE_TIERED_RECORD_SIZE);

// WireTransferResult.
constexpr uint32_t RS_PHASE = 0x00, RS_STATUS = 0x04, RS_BATCH_SEQ = 0x08, RS_TIMESTAMP = 0x10, RS_DEBIT_POSTED = 0x18,
                   RS_DEBIT_AVAILABLE = 0x20, RS_CREDIT_POSTED = 0x28, RS_CREDIT_AVAILABLE = 0x30, RS_IDENTITY = 0x38,
                   RS_INDEX = 0x58, RS_RESERVED_TAIL = 0x5C;
// The 32 identity bytes from 0x38 must end exactly at 0x58, since they are copied as one block and
// the index is written after them.
static_assert(RS_IDENTITY + WIRE_TRANSFER_ID_SIZE == RS_INDEX);
static_assert(RS_RESERVED_TAIL + 4 == WIRE_TRANSFER_RESULT_SIZE);

// WireTieredResult: the identity sits before the balances here, unlike the plain result.
constexpr uint32_t TS_PHASE = 0x00, TS_STATUS = 0x04, TS_BATCH_SEQ = 0x08, TS_TIMESTAMP = 0x10, TS_IDENTITY = 0x18,
                   TS_BALANCES = 0x38, TS_INDEX = 0x78, TS_RESERVED_TAIL = 0x7C;
// The step between the four account pairs: with TS_BALANCES at 0x38 they start at 0x38, 0x48, 0x58
// and 0x68, and the index follows at 0x78.
constexpr uint32_t TS_BALANCE_PAIR = 16;  // posted then available, per account in leg order
static_assert(TS_IDENTITY + WIRE_TRANSFER_ID_SIZE == TS_BALANCES);
static_assert(TS_BALANCES + 4 * TS_BALANCE_PAIR == TS_INDEX);
static_assert(TS_RESERVED_TAIL + 4 == WIRE_TIERED_RESULT_SIZE);


// Pins the derived limits to literal byte counts, so a change to a record size or to the batch
// limit cannot alter them unnoticed: 4 + 1024 x 128 = 131076 for a request, 4 + 1024 x (4 + 96) =
// 102404 for its reply.
static_assert(WIRE_TRANSFER_BATCH_MAX_BYTES == 131076);
static_assert(WIRE_TIERED_BATCH_MAX_BYTES == 163844);
static_assert(WIRE_TRANSFER_RESP_MAX_BYTES == 102404);
static_assert(WIRE_TIERED_RESP_MAX_BYTES == 135172);
// A batch the decoders accept therefore never holds more items than ENGINE_BATCH_MAX; raising one
// limit alone stops the build.
static_assert(WIRE_BATCH_MAX == ENGINE_BATCH_MAX);
// The extra byte is for the terminator: read_txn_id stores a NUL at index 36 when the text has its
// full length.
static_assert(sizeof(TransferRequest::txn_id) == WIRE_TXN_ID_MAX + 1);
static_assert(sizeof(TieredTransferRequest::txn_id) == WIRE_TXN_ID_MAX + 1);
// The result codecs copy the identity with the wire size, not with sizeof the field, so a
// different array size would make memcpy run past it or leave part of it out.
static_assert(sizeof(TransferResult::identity) == WIRE_TRANSFER_ID_SIZE);
static_assert(sizeof(TieredTransferResult::identity) == WIRE_TRANSFER_ID_SIZE);
static_assert(sizeof(TransferId) == WIRE_TRANSFER_ID_SIZE);

// Bounds each TxnId copy in both directions: a length byte of 200 becomes 36, and 0 to 36 stay as
// they are.
uint8_t clamp_txn_len(uint8_t len) { return len > WIRE_TXN_ID_MAX ? uint8_t(WIRE_TXN_ID_MAX) : len; }

// The text bytes, NUL after them, the length in the record's length byte.
void read_txn_id(const uint8_t* record, uint32_t len_off, uint32_t text_off, char txn_id[WIRE_TXN_ID_MAX + 1],
                 uint8_t* txn_id_len) {
  // The length comes from the peer, so it is clamped before it is used as a copy size and as the
  // index of the terminator. The clamped value is what the caller gets back, so length and text
  // agree.
  uint8_t len = clamp_txn_len(record[len_off]);
  memcpy(txn_id, record + text_off, len);
  txn_id[len] = 0;
  *txn_id_len = len;
}

// Signed values travel as their two's complement bits: -1 is written as eight 0xFF bytes, and
// get_i64 turns them back into -1.
void put_i64(uint8_t* p, int64_t v) { put_u64le(p, uint64_t(v)); }
int64_t get_i64(const uint8_t* p) { return int64_t(get_u64le(p)); }

// Writes 16 bytes, posted at p and available at p + 8. Other fields of the snapshot are not sent.
void put_balances(uint8_t* p, const AccountSnapshot* snapshot) {
  put_i64(p, snapshot->posted);
  put_i64(p + 8, snapshot->available);
}

// Sets just the two balances. The result decoders zero the whole result first, which is what
// leaves the remaining snapshot fields at 0.
void get_balances(const uint8_t* p, AccountSnapshot* snapshot) {
  snapshot->posted = get_i64(p);
  snapshot->available = get_i64(p + 8);
}

// The status is a parameter instead of result->status so that a batch reply can put the same value
// into the record and into its status array. out must have room for the full 96 bytes.
void encode_result_with_status(const TransferResult* result, uint32_t status, uint8_t* out) {
  memset(out, 0, WIRE_TRANSFER_RESULT_SIZE);
  // The phase takes one byte; the three bytes up to RS_STATUS keep the zeros of the memset.
  out[RS_PHASE] = uint8_t(result->phase);
  put_u32le(out + RS_STATUS, status);
  put_i64(out + RS_BATCH_SEQ, result->seq);
  put_u64le(out + RS_TIMESTAMP, result->timestamp);
  put_balances(out + RS_DEBIT_POSTED, &result->debit);
  put_balances(out + RS_CREDIT_POSTED, &result->credit);
  // put_balances fixes the available balance 8 bytes after the posted one, so the two AVAILABLE
  // offsets are used only in this check, which ties them to that layout.
  static_assert(RS_DEBIT_AVAILABLE == RS_DEBIT_POSTED + 8 && RS_CREDIT_AVAILABLE == RS_CREDIT_POSTED + 8);
  memcpy(out + RS_IDENTITY, result->identity, WIRE_TRANSFER_ID_SIZE);
  put_u32le(out + RS_INDEX, result->frame_index);
}

// The status at RS_STATUS is not read: the caller passes the one from the reply's status array,
// and that one wins if the two differ.
void decode_result_with_status(const uint8_t* in, uint32_t status, TransferResult* result) {
  // Clears the fields the record has no bytes for, so results reused from an earlier reply keep
  // nothing old.
  memset(result, 0, sizeof(*result));
  result->phase = in[RS_PHASE];
  result->status = status;
  result->seq = get_i64(in + RS_BATCH_SEQ);
  result->timestamp = get_u64le(in + RS_TIMESTAMP);
  get_balances(in + RS_DEBIT_POSTED, &result->debit);
  get_balances(in + RS_CREDIT_POSTED, &result->credit);
  memcpy(result->identity, in + RS_IDENTITY, WIRE_TRANSFER_ID_SIZE);
  result->frame_index = get_u32le(in + RS_INDEX);
}

// The tiered counterpart of encode_result_with_status, with the same status rule but its own
// offsets and a 128-byte record.
void encode_tiered_result_with_status(const TieredTransferResult* result, uint32_t status, uint8_t* out) {
  memset(out, 0, WIRE_TIERED_RESULT_SIZE);
  out[TS_PHASE] = uint8_t(result->phase);
  put_u32le(out + TS_STATUS, status);
  put_i64(out + TS_BATCH_SEQ, result->seq);
  put_u64le(out + TS_TIMESTAMP, result->timestamp);
  memcpy(out + TS_IDENTITY, result->identity, WIRE_TRANSFER_ID_SIZE);
  // The order debit position, credit position, debit settlement, credit settlement is part of the
  // format. Nothing in the record labels a pair, so decode_tiered_result_with_status has to read
  // them in the same order.
  put_balances(out + TS_BALANCES, &result->debit_position);
  put_balances(out + TS_BALANCES + TS_BALANCE_PAIR, &result->credit_position);
  put_balances(out + TS_BALANCES + 2 * TS_BALANCE_PAIR, &result->debit_settlement);
  put_balances(out + TS_BALANCES + 3 * TS_BALANCE_PAIR, &result->credit_settlement);
  put_u32le(out + TS_INDEX, result->frame_index);
}

// As in the plain decoder, the status comes from the caller and the one inside the record is
// skipped.
void decode_tiered_result_with_status(const uint8_t* in, uint32_t status, TieredTransferResult* result) {
  memset(result, 0, sizeof(*result));
  result->phase = in[TS_PHASE];
  result->status = status;
  result->seq = get_i64(in + TS_BATCH_SEQ);
  result->timestamp = get_u64le(in + TS_TIMESTAMP);
  memcpy(result->identity, in + TS_IDENTITY, WIRE_TRANSFER_ID_SIZE);
  get_balances(in + TS_BALANCES, &result->debit_position);
  get_balances(in + TS_BALANCES + TS_BALANCE_PAIR, &result->credit_position);
  get_balances(in + TS_BALANCES + 2 * TS_BALANCE_PAIR, &result->debit_settlement);
  get_balances(in + TS_BALANCES + 3 * TS_BALANCE_PAIR, &result->credit_settlement);
  result->frame_index = get_u32le(in + TS_INDEX);
}

// The container length for count items of item_size bytes, or 0 when the encoder must write nothing. Counts are
// bounded by 1024, so the length fits in 32 bits.
uint32_t encoder_length(const void* items, uint32_t count, const uint8_t* out, uint32_t capacity,
                        const uint32_t* out_len, uint32_t item_size) {
  // A null out_len refuses the whole encoding, so callers can store through it without another
  // test once they have a nonzero length.
  if (items == nullptr || out == nullptr || out_len == nullptr) return 0;
  if (count < 1 || count > WIRE_BATCH_MAX) return 0;
  // The product is formed only after count is known to be at most 1024, so it cannot wrap: the
  // largest item used here, a tiered reply's 4 + 128 bytes, gives 135172. A capacity equal to the
  // length is enough.
  uint32_t length = WIRE_BATCH_COUNT_SIZE + count * item_size;
  return length <= capacity ? length : 0;
}

// The item count of a request container, or 0 when it is refused.
uint32_t request_count(const uint8_t* payload, uint32_t length, const void* items, uint32_t capacity,
                       const uint32_t* out_count, uint32_t item_size) {
  if (payload == nullptr || items == nullptr || out_count == nullptr) return 0;
  // The count itself takes four bytes, so this test has to come before get_u32le reads them.
  if (length < WIRE_BATCH_COUNT_SIZE) return 0;
  uint32_t count = get_u32le(payload);
  // A count of 0 is refused like a malformed one, because 0 is also this function's failure value.
  // Testing against capacity here keeps decode_batch inside the caller's array.
  if (count < 1 || count > WIRE_BATCH_MAX || count > capacity) return 0;
  // Three plain transfers need 4 + 3 x 128 = 388 bytes: 387 are refused, 400 are accepted and the
  // last 12 ignored.
  if (length < WIRE_BATCH_COUNT_SIZE + count * item_size) return 0;
  return count;
}

// The item count of a reply: bounded by the caller's capacity only, so the length is formed in 64 bits.
uint32_t reply_count(const uint8_t* payload, uint32_t length, const void* items, uint32_t capacity,
                     const uint32_t* out_count, uint32_t item_size) {
  if (payload == nullptr || items == nullptr || out_count == nullptr) return 0;
  if (length < WIRE_BATCH_COUNT_SIZE) return 0;
  uint32_t count = get_u32le(payload);
  // There is no 1024 limit here, so a client that supplies a larger array can read a larger reply.
  if (count < 1 || count > capacity) return 0;
  // In 32 bits, a count of 42949673 with 100-byte items would wrap to 4, and an 8-byte payload
  // would seem long enough. The 64-bit sum refuses it.
  if (uint64_t(length) < uint64_t(WIRE_BATCH_COUNT_SIZE) + uint64_t(count) * item_size) return 0;
  return count;
}

// The id is opaque bytes, copied without any byte-order change. The pair exists to give ids the
// function signatures that encode_batch and decode_batch take as template arguments.
void encode_transfer_id(const TransferId* id, uint8_t* out) { memcpy(out, id->bytes, WIRE_TRANSFER_ID_SIZE); }
void decode_transfer_id(const uint8_t* in, TransferId* id) { memcpy(id->bytes, in, WIRE_TRANSFER_ID_SIZE); }

// A request container: the count, then each item at 4 + i x item_size.
template <typename Item, void (*Encode)(const Item*, uint8_t*)>
void encode_batch(const Item* items, uint32_t count, uint8_t* out, uint32_t capacity, uint32_t* out_len,
                  uint32_t item_size) {
  // Cleared before the checks, so a refused batch reads as length 0 and not as whatever the
  // variable held before.
  if (out_len != nullptr) *out_len = 0;
  uint32_t length = encoder_length(items, count, out, capacity, out_len, item_size);
  if (length == 0) return;
  put_u32le(out, count);
  // With 128-byte records the third item lands at 4 + 2 x 128 = 260. The record encoders clear
  // their own record, so the buffer need not be zeroed by the caller.
  for (uint32_t i = 0; i < count; i++)
    Encode(&items[i], out + WIRE_BATCH_COUNT_SIZE + i * item_size);
  *out_len = length;
}

// Nothing is decoded before every check passed.
template <typename Item, void (*Decode)(const uint8_t*, Item*)>
int decode_batch(const uint8_t* payload, uint32_t length, Item* items, uint32_t capacity, uint32_t* out_count,
                 uint32_t item_size) {
  // Zeroed first so that a caller who looks at the count without testing the return value sees an
  // empty batch.
  if (out_count != nullptr) *out_count = 0;
  uint32_t count = request_count(payload, length, items, capacity, out_count, item_size);
  if (count == 0) return -1;
  // Only the first count entries of items are written; the rest of the array keeps its contents.
  // The record decoders return nothing, so no single record can fail the batch.
  for (uint32_t i = 0; i < count; i++)
    Decode(payload + WIRE_BATCH_COUNT_SIZE + i * item_size, &items[i]);
  *out_count = count;
  return 0;
}

// A batch reply: the count, the item statuses (from the status array, else each result's own), then the records,
// each carrying the same status.
template <typename Result, void (*Encode)(const Result*, uint32_t, uint8_t*)>
void encode_batch_resp(const Result* results, const uint32_t* statuses, uint32_t count, uint8_t* out, uint32_t capacity,
                       uint32_t* out_len, uint32_t record_size) {
  if (out_len != nullptr) *out_len = 0;
  // Each item costs its record and a 4-byte status, hence 4 + record_size: three plain results
  // need 4 + 3 x 100 = 304 bytes.
  uint32_t length = encoder_length(results, count, out, capacity, out_len, 4 + record_size);
  if (length == 0) return;
  put_u32le(out, count);
  // All statuses come before the first record. With three plain results the statuses are at 4, 8
  // and 12, and the records start at 16, 112 and 208.
  uint8_t* records = out + WIRE_BATCH_COUNT_SIZE + 4 * count;
  for (uint32_t i = 0; i < count; i++) {
    // One value is chosen per item and written twice, so the status array and the record cannot
    // disagree. results[i].status itself is left unchanged even when the array overrides it.
    uint32_t status = statuses != nullptr ? statuses[i] : results[i].status;
    put_u32le(out + WIRE_BATCH_COUNT_SIZE + 4 * i, status);
    Encode(&results[i], status, records + i * record_size);
  }
  *out_len = length;
}

// The inverse of encode_batch_resp. It returns -1 with no result or status written if the
// container is refused, and 0 once all count items are decoded.
template <typename Result, void (*Decode)(const uint8_t*, uint32_t, Result*)>
int decode_batch_resp(const uint8_t* payload, uint32_t length, Result* results, uint32_t* statuses, uint32_t capacity,
                      uint32_t* out_count, uint32_t record_size) {
  if (out_count != nullptr) *out_count = 0;
  uint32_t count = reply_count(payload, length, results, capacity, out_count, 4 + record_size);
  if (count == 0) return -1;
  // The offsets are widened to 64 bits because count is bounded only by the caller's capacity and
  // 4 x count could wrap in 32 bits.
  const uint8_t* records = payload + WIRE_BATCH_COUNT_SIZE + 4 * uint64_t(count);
  for (uint32_t i = 0; i < count; i++) {
    uint32_t status = get_u32le(payload + WIRE_BATCH_COUNT_SIZE + 4 * uint64_t(i));
    // The array is optional, since each decoded result also receives the status.
    if (statuses != nullptr) statuses[i] = status;
    Decode(records + uint64_t(i) * record_size, status, &results[i]);
  }
  *out_count = count;
  return 0;
}

}  // namespace

// Writes every byte of the 128-byte record, with gaps and tail zero, so equal field values give
// equal bytes. The engine's item_index has no place in the record.
void wire_encode_transfer(const TransferRequest* request, uint8_t out[WIRE_TRANSFER_RECORD_SIZE]) {
  memset(out, 0, WIRE_TRANSFER_RECORD_SIZE);
  // The length byte goes out as given while the copy below is clamped: a txn_id_len of 40 is sent
  // as 40 with 36 text bytes, and wire_decode_transfer reads it back as 36.
  out[TR_TXN_LEN] = request->txn_id_len;
  memcpy(out + TR_TXN_TEXT, request->txn_id, clamp_txn_len(request->txn_id_len));
  put_u32le(out + TR_SOURCE, request->source_id);
  put_u32le(out + TR_LEDGER, request->ledger_id);
  memcpy(out + TR_DEBIT, request->debit_account_id, 16);
  memcpy(out + TR_CREDIT, request->credit_account_id, 16);
  put_u64le(out + TR_AMOUNT, request->amount);
  put_u64le(out + TR_PASS_THROUGH, request->reservation);
  // The flags are sent unmasked; the mask is applied on the decoding side.
  out[TR_FLAGS] = request->flags;
  put_u32le(out + TR_CURRENCY, request->currency_id);
  put_u32le(out + TR_REASON, request->reason);
}

// Converts without judging: apart from the clamped text length and the masked flags, amounts, ids
// and codes are passed on as they arrive, so checking their values is left to the caller.
void wire_decode_transfer(const uint8_t in[WIRE_TRANSFER_RECORD_SIZE], TransferRequest* request) {
  memset(request, 0, sizeof(*request));  // item_index is the engine's and stays 0
  read_txn_id(in, TR_TXN_LEN, TR_TXN_TEXT, request->txn_id, &request->txn_id_len);
  request->source_id = get_u32le(in + TR_SOURCE);
  request->ledger_id = get_u32le(in + TR_LEDGER);
  memcpy(request->debit_account_id, in + TR_DEBIT, 16);
  memcpy(request->credit_account_id, in + TR_CREDIT, 16);
  request->amount = get_u64le(in + TR_AMOUNT);
  request->reservation = get_u64le(in + TR_PASS_THROUGH);
  // The two engine bits are dropped whatever the sender put there: 0x0D arrives as 0x01. Without
  // the mask a plain record could set them.
  request->flags = uint8_t(in[TR_FLAGS] & WIRE_TRANSFER_FLAGS_MASK);
  request->currency_id = get_u32le(in + TR_CURRENCY);
  request->reason = get_u32le(in + TR_REASON);
}

// Clamps the length once and uses it for both the length byte and the copy, unlike the plain
// encoder, so the record never states more than 36.
void wire_encode_tiered(const TieredTransferRequest* request, uint8_t out[WIRE_TIERED_RECORD_SIZE]) {
  memset(out, 0, WIRE_TIERED_RECORD_SIZE);
  uint8_t len = clamp_txn_len(request->txn_id_len);
  out[TT_TXN_LEN] = len;
  memcpy(out + TT_TXN_TEXT, request->txn_id, len);
  out[TT_FLAGS] = request->flags;
  put_u32le(out + TT_SOURCE, request->source_id);
  put_u32le(out + TT_LEDGER, request->ledger_id);
  // The amount is signed here and unsigned in the plain record, so the two formats read the same
  // top bit differently.
  put_i64(out + TT_AMOUNT, request->amount);
  put_u64le(out + TT_PASS_THROUGH, request->reservation);
  memcpy(out + TT_DEBIT_POSITION, request->debit_position_account_id, 16);
  memcpy(out + TT_CREDIT_POSITION, request->credit_position_account_id, 16);
  memcpy(out + TT_DEBIT_SETTLEMENT, request->debit_settlement_account_id, 16);
  memcpy(out + TT_CREDIT_SETTLEMENT, request->credit_settlement_account_id, 16);
  put_u32le(out + TT_CURRENCY, request->currency_id);
}

void wire_decode_tiered(const uint8_t in[WIRE_TIERED_RECORD_SIZE], TieredTransferRequest* request) {
  memset(request, 0, sizeof(*request));  // reason and the reserved words are not on the wire
  read_txn_id(in, TT_TXN_LEN, TT_TXN_TEXT, request->txn_id, &request->txn_id_len);
  // The flags byte is taken whole, with bits 0x04 and 0x08 kept, so wire_decode_transfer's mask
  // must not be assumed for tiered requests.
  request->flags = in[TT_FLAGS];
  request->source_id = get_u32le(in + TT_SOURCE);
  request->ledger_id = get_u32le(in + TT_LEDGER);
  request->currency_id = get_u32le(in + TT_CURRENCY);
  request->amount = get_i64(in + TT_AMOUNT);
  request->reservation = get_u64le(in + TT_PASS_THROUGH);
  memcpy(request->debit_position_account_id, in + TT_DEBIT_POSITION, 16);
  memcpy(request->credit_position_account_id, in + TT_CREDIT_POSITION, 16);
  memcpy(request->debit_settlement_account_id, in + TT_DEBIT_SETTLEMENT, 16);
  memcpy(request->credit_settlement_account_id, in + TT_CREDIT_SETTLEMENT, 16);
}

// For a result outside a batch reply there is no status array, so the record carries
// result->status.
void wire_encode_result(const TransferResult* result, uint8_t out[WIRE_TRANSFER_RESULT_SIZE]) {
  encode_result_with_status(result, result->status, out);
}

void wire_encode_tiered_result(const TieredTransferResult* result, uint8_t out[WIRE_TIERED_RESULT_SIZE]) {
  encode_tiered_result_with_status(result, result->status, out);
}

void wire_encode_transfer_batch(const TransferRequest* requests, uint32_t count, uint8_t* out, uint32_t capacity,
                                uint32_t* out_len) {
  encode_batch<TransferRequest, wire_encode_transfer>(requests, count, out, capacity, out_len,
                                                      WIRE_TRANSFER_RECORD_SIZE);
}

void wire_encode_tiered_transfer_batch(const TieredTransferRequest* requests, uint32_t count, uint8_t* out,
                                       uint32_t capacity, uint32_t* out_len) {
  encode_batch<TieredTransferRequest, wire_encode_tiered>(requests, count, out, capacity, out_len,
                                                          WIRE_TIERED_RECORD_SIZE);
}

void wire_encode_transfer_id_batch(const TransferId* ids, uint32_t count, uint8_t* out, uint32_t capacity,
                                   uint32_t* out_len) {
  // Ids are the smallest records: a full batch is 4 + 1024 x 32 = 32772 bytes.
  encode_batch<TransferId, encode_transfer_id>(ids, count, out, capacity, out_len, WIRE_TRANSFER_ID_SIZE);
}

void wire_encode_account_batch(const AccountCreateRequest* accounts, uint32_t count, uint8_t* out, uint32_t capacity,
                               uint32_t* out_len) {
  // The account record's layout belongs to wire_encode_account; this container relies only on it
  // filling WIRE_ACCOUNT_RECORD_SIZE bytes per item.
  encode_batch<AccountCreateRequest, wire_encode_account>(accounts, count, out, capacity, out_len,
                                                          WIRE_ACCOUNT_RECORD_SIZE);
}

void wire_encode_transfer_batch_resp(const TransferResult* results, const uint32_t* statuses, uint32_t count,
                                     uint8_t* out, uint32_t capacity, uint32_t* out_len) {
  encode_batch_resp<TransferResult, encode_result_with_status>(results, statuses, count, out, capacity, out_len,
                                                               WIRE_TRANSFER_RESULT_SIZE);
}

void wire_encode_tiered_transfer_batch_resp(const TieredTransferResult* results, const uint32_t* statuses,
                                            uint32_t count, uint8_t* out, uint32_t capacity, uint32_t* out_len) {
  encode_batch_resp<TieredTransferResult, encode_tiered_result_with_status>(results, statuses, count, out, capacity,
                                                                            out_len, WIRE_TIERED_RESULT_SIZE);
}

// An account reply is the count and the statuses with no records behind them: three accounts give
// 4 + 3 x 4 = 16 bytes.
void wire_encode_account_batch_resp(const uint32_t* statuses, uint32_t count, uint8_t* out, uint32_t capacity,
                                    uint32_t* out_len) {
  if (out_len != nullptr) *out_len = 0;
  // The statuses stand in for the items in the null check, so they are required here, whereas the
  // two transfer replies accept a null array.
  uint32_t length = encoder_length(statuses, count, out, capacity, out_len, 4);
  if (length == 0) return;
  put_u32le(out, count);
  for (uint32_t i = 0; i < count; i++)
    put_u32le(out + WIRE_BATCH_COUNT_SIZE + 4 * i, statuses[i]);
  *out_len = length;
}

int wire_decode_transfer_batch(const uint8_t* payload, uint32_t length, TransferRequest* requests, uint32_t capacity,
                               uint32_t* out_count) {
  // Because wire_decode_transfer does the work per record, the engine's flag bits are cleared in
  // every item of the batch.
  return decode_batch<TransferRequest, wire_decode_transfer>(payload, length, requests, capacity, out_count,
                                                             WIRE_TRANSFER_RECORD_SIZE);
}

int wire_decode_tiered_transfer_batch(const uint8_t* payload, uint32_t length, TieredTransferRequest* requests,
                                      uint32_t capacity, uint32_t* out_count) {
  return decode_batch<TieredTransferRequest, wire_decode_tiered>(payload, length, requests, capacity, out_count,
                                                                 WIRE_TIERED_RECORD_SIZE);
}

int wire_decode_transfer_id_batch(const uint8_t* payload, uint32_t length, TransferId* ids, uint32_t capacity,
                                  uint32_t* out_count) {
  // Ids are copied whatever their content; whether one names an existing transfer is not looked at
  // here.
  return decode_batch<TransferId, decode_transfer_id>(payload, length, ids, capacity, out_count, WIRE_TRANSFER_ID_SIZE);
}

int wire_decode_account_batch(const uint8_t* payload, uint32_t length, AccountCreateRequest* requests,
                              uint32_t capacity, uint32_t* out_count) {
  return decode_batch<AccountCreateRequest, wire_decode_account>(payload, length, requests, capacity, out_count,
                                                                 WIRE_ACCOUNT_RECORD_SIZE);
}

int wire_decode_transfer_batch_resp(const uint8_t* payload, uint32_t length, TransferResult* results,
                                    uint32_t* statuses, uint32_t capacity, uint32_t* out_count) {
  return decode_batch_resp<TransferResult, decode_result_with_status>(payload, length, results, statuses, capacity,
                                                                      out_count, WIRE_TRANSFER_RESULT_SIZE);
}

int wire_decode_tiered_transfer_batch_resp(const uint8_t* payload, uint32_t length, TieredTransferResult* results,
                                           uint32_t* statuses, uint32_t capacity, uint32_t* out_count) {
  return decode_batch_resp<TieredTransferResult, decode_tiered_result_with_status>(
      payload, length, results, statuses, capacity, out_count, WIRE_TIERED_RESULT_SIZE);
}

int wire_decode_account_batch_resp(const uint8_t* payload, uint32_t length, uint32_t* statuses, uint32_t capacity,
                                   uint32_t* out_count) {
  if (out_count != nullptr) *out_count = 0;
  // statuses is passed as the item array, so a null pointer gives -1 here, while the other two
  // reply decoders merely skip the array.
  uint32_t count = reply_count(payload, length, statuses, capacity, out_count, 4);
  if (count == 0) return -1;
  for (uint32_t i = 0; i < count; i++)
    statuses[i] = get_u32le(payload + WIRE_BATCH_COUNT_SIZE + 4 * uint64_t(i));
  *out_count = count;
  return 0;
}
