// The client library's money-moving calls: single transfers, reservations, commits and rollbacks (by id and by
// key), recorded rejections, their tiered forms, the batch senders and the pipelined transfer batch.
// Invariant: every record is encoded and checked before the first byte is sent, so a bad item sends nothing; a
// pipelined window holds the handle's I/O lock from its first frame to its last reply.
// Callers: programs through kavrin_requests.h, the batching and leader-following clients, obrictl.
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <mutex>
#include <type_traits>

#include "kavrin_client_internal.h"
#include "kavrin_records_internal.h"
#include "kavrin_requests.h"

namespace {

// A single call sends the same message as its batch form with a count of 1, so singles have no
// codes of their own; kavrin_reject also travels as a transfer batch. These bytes go on the wire,
// so changing one changes the protocol.
constexpr uint8_t MSG_TRANSFER_BATCH = 21;
constexpr uint8_t MSG_RESERVE_BATCH = 24;
constexpr uint8_t MSG_COMMIT_BATCH = 25;
constexpr uint8_t MSG_ROLLBACK_BATCH = 26;
constexpr uint8_t MSG_TIERED_TRANSFER_BATCH = 27;
constexpr uint8_t MSG_TIERED_RESERVE_BATCH = 28;
constexpr uint8_t MSG_TIERED_COMMIT_BATCH = 29;
constexpr uint8_t MSG_TIERED_ROLLBACK_BATCH = 30;

// Per-item statuses from a decoded reply, as opposed to the reply frame's own type. accept_status
// and kavrin_reject compare against them.
constexpr int32_t STATUS_OK = 0;
constexpr int32_t STATUS_OK_DUPLICATE = 1;
constexpr int32_t STATUS_UPSTREAM_REJECTED = 41;

constexpr uint32_t COUNT_BYTES = 4;
constexpr uint32_t TRANSFER_RECORD_BYTES = 128;
constexpr uint32_t TIERED_RECORD_BYTES = 160;
constexpr uint32_t ID_BYTES = KAVRIN_TRANSFER_ID_BYTES;
// The static_asserts below pin this at 100 bytes: a 4-byte status followed by a 96-byte record.
// The tiered form is 4 + 128 = 132.
constexpr uint32_t RESULT_BYTES = 4 + KAVRIN_WIRE_TRANSFER_RESULT_BYTES;       // status + record
constexpr uint32_t TIERED_RESULT_BYTES = 4 + KAVRIN_WIRE_TIERED_RESULT_BYTES;  // status + record
// Larger than both valid single replies (104 and 136 bytes), so one stack buffer in single_item
// serves plain and tiered calls.
constexpr uint32_t SINGLE_REPLY_CAPACITY = 392;
constexpr uint32_t SINGLE_REPLY_BYTES = COUNT_BYTES + RESULT_BYTES;
constexpr uint32_t SINGLE_TIERED_REPLY_BYTES = COUNT_BYTES + TIERED_RESULT_BYTES;
// Room for a full batch of results. A reply buffer of this size fits any valid count, so callers
// need not size it from the number of items sent.
constexpr uint32_t BATCH_REPLY_CAPACITY = COUNT_BYTES + KAVRIN_BATCH_MAX * RESULT_BYTES;
constexpr uint32_t TIERED_BATCH_REPLY_CAPACITY = COUNT_BYTES + KAVRIN_BATCH_MAX * TIERED_RESULT_BYTES;
constexpr uint32_t PIPELINE_REQUEST_BYTES = COUNT_BYTES + KAVRIN_BATCH_MAX * TRANSFER_RECORD_BYTES;
// One count plus one result: 4 + 100 = 104, and 4 + 132 = 136. A change to either wire result size
// stops the build here, before it can upset the exact length check in single_item.
static_assert(SINGLE_REPLY_BYTES == 104 && SINGLE_TIERED_REPLY_BYTES == 136);
// These totals hold only while KAVRIN_BATCH_MAX is 1024: 4 + 1024 * 100 = 102404 and 4 + 1024 *
// 132 = 135172. Raising the limit means revisiting these numbers and the buffers sized from them.
static_assert(BATCH_REPLY_CAPACITY == 102404 && TIERED_BATCH_REPLY_CAPACITY == 135172);
static_assert(PIPELINE_REQUEST_BYTES == 131076);

// WireTransferRecord offsets.
constexpr size_t TR_TXN_LEN = 0, TR_TXN_ID = 1, TR_SOURCE = 40, TR_LEDGER = 44, TR_DEBIT = 48, TR_CREDIT = 64,
                 TR_AMOUNT = 80, TR_EXT = 88, TR_FLAGS = 96, TR_CURRENCY = 100, TR_REASON = 104;
// WireTieredTransferRecord offsets.
constexpr size_t TT_TXN_LEN = 0, TT_TXN_ID = 1, TT_FLAGS = 38, TT_SOURCE = 40, TT_LEDGER = 44, TT_AMOUNT = 48,
                 TT_EXT = 56, TT_DEBIT_POSITION = 64, TT_CREDIT_POSITION = 80, TT_DEBIT_SETTLEMENT = 96,
                 TT_CREDIT_SETTLEMENT = 112, TT_CURRENCY = 128;
// The last field of each layout must end inside its record: 104 + 4 = 108 of 128 bytes, and 128 +
// 4 = 132 of 160. The bytes after it are sent as zeros.
static_assert(TR_REASON + 4 <= TRANSFER_RECORD_BYTES && TT_CURRENCY + 4 <= TIERED_RECORD_BYTES);

// Lowest reason code that kavrin_reject refuses: 0xFFFEFFFF passes, 0xFFFF0000 does not.
constexpr uint32_t REJECT_RESERVED_REASON_MIN = 0xFFFF0000u;

// Memory from malloc must go back through free; the default deleter of unique_ptr would call
// delete on it.
struct FreeDeleter {
  void operator()(void* p) const { free(p); }
};
using Buffer = std::unique_ptr<uint8_t, FreeDeleter>;

// The bytes are uninitialised and the Buffer is empty when malloc fails, so callers test it before
// use and write each byte they send.
Buffer allocate(size_t bytes) { return Buffer(static_cast<uint8_t*>(malloc(bytes))); }

// The txn_id's length, or -1 with the encoder's text when it is empty or not NUL-terminated within 36 bytes.
int checked_txn_id_length(KavrinClientHandle* handle, const char* txn_id, size_t field_bytes) {
  // Both the null pointer and the empty string are refused, so a length returned from here is at
  // least 1.
  if (txn_id == nullptr || txn_id[0] == '\0') {
    client_set_error(handle, "txn_id is required");
    return -1;
  }
  // The search is bounded by the caller's field size, so an id without a terminator is not read
  // past the end of its array.
  size_t n = strnlen(txn_id, field_bytes);
  if (n > KAVRIN_TXN_ID_MAX) {
    client_set_error(handle, "txn_id must be NUL-terminated within %d bytes", int(KAVRIN_TXN_ID_MAX));
    return -1;
  }
  return int(n);
}

// Writes one 128-byte record, or returns -1 with the handle's error set and out untouched. Only
// txn_id is checked here; ids, amount, currency, flags and reason code are passed on as given, so
// any further rule belongs in the caller, as in kavrin_reject.
int encode_transfer(KavrinClientHandle* handle, const KavrinTransfer* t, uint8_t out[TRANSFER_RECORD_BYTES]) {
  int n = checked_txn_id_length(handle, t->txn_id, sizeof(t->txn_id));
  if (n < 0) return -1;
  // Callers pass uninitialised or reused buffers. Clearing the record first zeroes the gaps
  // between fields and the tail of a short txn_id; without it, a 5-byte id written over an earlier
  // 30-byte one would leave 25 old bytes on the wire.
  memset(out, 0, TRANSFER_RECORD_BYTES);
  // The id travels as a length byte plus its characters, without a terminator. At most 36
  // characters end at offset 36, short of the source id at 40.
  out[TR_TXN_LEN] = uint8_t(n);
  memcpy(out + TR_TXN_ID, t->txn_id, size_t(n));
  put_u32le(out + TR_SOURCE, t->source_id);
  put_u32le(out + TR_LEDGER, t->ledger_id);
  kavrin_u128_to_wire(t->debit_account_id, out + TR_DEBIT);
  kavrin_u128_to_wire(t->credit_account_id, out + TR_CREDIT);
  // The cast keeps the bit pattern, so a negative amount goes out in two's complement: -1 becomes
  // eight 0xFF bytes.
  put_u64le(out + TR_AMOUNT, uint64_t(t->amount));
  put_u64le(out + TR_EXT, t->ext_value);
  out[TR_FLAGS] = t->flags;
  put_u32le(out + TR_CURRENCY, t->currency);
  put_u32le(out + TR_REASON, t->reason_code);
  return 0;
}

// Tiered counterpart of encode_transfer with the same contract, but a different layout: 160 bytes,
// four 16-byte ids instead of two, flags at offset 38 rather than 96, and no reason code. The two
// offset tables must not be mixed.
int encode_tiered(KavrinClientHandle* handle, const KavrinTieredTransfer* t, uint8_t out[TIERED_RECORD_BYTES]) {
  int n = checked_txn_id_length(handle, t->txn_id, sizeof(t->txn_id));
  if (n < 0) return -1;
  // Clears the gaps and the unused bytes from 132 to 159 as well, so no leftover memory is sent.
  memset(out, 0, TIERED_RECORD_BYTES);
  out[TT_TXN_LEN] = uint8_t(n);
  memcpy(out + TT_TXN_ID, t->txn_id, size_t(n));
  out[TT_FLAGS] = t->flags;
  put_u32le(out + TT_SOURCE, t->source_id);
  put_u32le(out + TT_LEDGER, t->ledger_id);
  put_u64le(out + TT_AMOUNT, uint64_t(t->amount));
  put_u64le(out + TT_EXT, t->ext_value);
  kavrin_u128_to_wire(t->debit_position, out + TT_DEBIT_POSITION);
  kavrin_u128_to_wire(t->credit_position, out + TT_CREDIT_POSITION);
  kavrin_u128_to_wire(t->debit_settlement, out + TT_DEBIT_SETTLEMENT);
  kavrin_u128_to_wire(t->credit_settlement, out + TT_CREDIT_SETTLEMENT);
  put_u32le(out + TT_CURRENCY, t->currency);
  return 0;
}

// The outcome rule of single-item calls: OK and OK_DUPLICATE pass, ERR_UPSTREAM_REJECTED passes when the item
// was a recorded rejection; anything else becomes the handle's status.
int accept_status(KavrinClientHandle* handle, int32_t status, bool accept_upstream_rejected) {
  // A duplicate counts as success: the call returns 0 for status 0 and for status 1. Callers who
  // need to tell them apart read the status in the result.
  if (status == STATUS_OK || status == STATUS_OK_DUPLICATE) return 0;
  if (status == STATUS_UPSTREAM_REJECTED && accept_upstream_rejected) return 0;
  // Reached for every other status, including 41 when the caller did not mark the item as a
  // rejection. Commits and rollbacks pass false, so 41 is an error for them.
  client_set_item_error(handle, status);
  return -1;
}

// One count-1 batch exchange; the result (optional) is filled whatever the status. *status_out gets the item's
// status when the reply decoded.
int single_item(KavrinClientHandle* handle, uint8_t msg, const uint8_t* payload, uint32_t payload_len, bool tiered,
                void* result, int32_t* status_out) {
  uint8_t reply[SINGLE_REPLY_CAPACITY];
  uint32_t length = 0;
  // On failure here, or in any check below up to the decode, result and *status_out are left as
  // they were.
  if (client_send_recv(handle, msg, payload, payload_len, reply, sizeof(reply), &length) != 0) return -1;
  // The length must match exactly, not just fit: 136 bytes for a tiered reply and 104 for a plain
  // one. A reply of the other kind is therefore refused before its bytes are read as a result.
  uint32_t expected = tiered ? SINGLE_TIERED_REPLY_BYTES : SINGLE_REPLY_BYTES;
  if (length != expected) {
    client_set_error(handle, "bad single-item batch response length: got=%u expected=%u", length, expected);
    return -1;
  }
  uint32_t count = get_u32le(reply);
  if (count != 1) {
    client_set_error(handle, "single-item batch count mismatch: got=%u", count);
    return -1;
  }
  if (tiered) {
    KavrinTieredResult decoded;
    if (kavrin_decode_tiered_batch_response(handle, reply, length, 1, &decoded) != 0) return -1;
    // result is untyped, so tiered and the pointer must agree: true needs a KavrinTieredResult,
    // false a KavrinTransferResult. A mismatch would copy the wrong number of bytes into the
    // caller's object, and the compiler cannot catch it.
    if (result != nullptr) memcpy(result, &decoded, sizeof(decoded));
    *status_out = decoded.status;
  } else {
    KavrinTransferResult decoded;
    if (kavrin_decode_transfer_batch_response(handle, reply, length, 1, &decoded) != 0) return -1;
    if (result != nullptr) memcpy(result, &decoded, sizeof(decoded));
    *status_out = decoded.status;
  }
  return 0;
}

// Shared body of kavrin_transfer and kavrin_reserve, which differ only in msg. Returns 0 when the
// item's status is acceptable; on a refused status it returns -1, yet result has already been
// filled and can be inspected.
int single_transfer(KavrinClientHandle* handle, uint8_t msg, const KavrinTransfer* transfer,
                    KavrinTransferResult* result) {
  // Without a handle there is nowhere to store an error text, so this case returns -1 silently.
  // The other entry points treat a null handle the same way.
  if (handle == nullptr) return -1;
  if (transfer == nullptr) {
    client_set_error(handle, "transfer is required");
    return -1;
  }
  uint8_t payload[COUNT_BYTES + TRANSFER_RECORD_BYTES];
  put_u32le(payload, 1);
  if (encode_transfer(handle, transfer, payload + COUNT_BYTES) != 0) return -1;
  int32_t status = 0;
  if (single_item(handle, msg, payload, sizeof(payload), false, result, &status) != 0) return -1;
  // The caller's own flag decides whether 41 is success: a transfer sent with the rejected bit
  // expects that answer, while an ordinary transfer reports it as an error.
  return accept_status(handle, status, (transfer->flags & KAVRIN_TRANSFER_FLAG_REJECTED) != 0);
}

// Same steps as single_transfer with the tiered encoder and result. Passing true to single_item is
// what selects the 136-byte reply and the KavrinTieredResult copy.
int single_tiered(KavrinClientHandle* handle, uint8_t msg, const KavrinTieredTransfer* tiered,
                  KavrinTieredResult* result) {
  if (handle == nullptr) return -1;
  if (tiered == nullptr) {
    client_set_error(handle, "tiered transfer is required");
    return -1;
  }
  uint8_t payload[COUNT_BYTES + TIERED_RECORD_BYTES];
  put_u32le(payload, 1);
  if (encode_tiered(handle, tiered, payload + COUNT_BYTES) != 0) return -1;
  int32_t status = 0;
  if (single_item(handle, msg, payload, sizeof(payload), true, result, &status) != 0) return -1;
  return accept_status(handle, status, (tiered->flags & KAVRIN_TRANSFER_FLAG_REJECTED) != 0);
}

// Commit and rollback by id. transfer_id must point to at least ID_BYTES readable bytes; it is raw
// binary, so no length or terminator is looked for.
int single_id(KavrinClientHandle* handle, uint8_t msg, const uint8_t* transfer_id, bool tiered, void* result) {
  if (handle == nullptr) return -1;
  if (transfer_id == nullptr) {
    client_set_error(handle, "transfer_id is required");
    return -1;
  }
  uint8_t payload[COUNT_BYTES + ID_BYTES];
  put_u32le(payload, 1);
  memcpy(payload + COUNT_BYTES, transfer_id, ID_BYTES);
  int32_t status = 0;
  if (single_item(handle, msg, payload, sizeof(payload), tiered, result, &status) != 0) return -1;
  return accept_status(handle, status, false);
}

// Works out the transfer id locally and then acts like single_id, so the by-key calls need no
// extra exchange. The source, ledger, currency and txn_id must be those of the original transfer,
// since all four go into the id.
int single_key(KavrinClientHandle* handle, uint8_t msg, uint32_t source_id, uint32_t ledger_id, uint32_t currency,
               const char* txn_id, bool tiered, void* result) {
  if (handle == nullptr) return -1;
  uint8_t id[ID_BYTES];
  // The key's parts are not checked separately here; whatever the derivation refuses ends in this
  // one error, and nothing is sent.
  if (kavrin_derive_transfer_id(source_id, ledger_id, currency, txn_id, id) != 0) {
    client_set_error(handle, "failed to derive transfer_id from source/currency/txn_id");
    return -1;
  }
  return single_id(handle, msg, id, tiered, result);
}

// ---------------------------------------------------------------------------------------------------------------
// Batches.

bool batch_arguments_ok(KavrinClientHandle* handle, const void* items, size_t count, const void* results) {
  // The upper bound matters beyond the protocol limit: it keeps the request size in send_batch
  // within 32 bits and the reply within its fixed capacity.
  if (items == nullptr || results == nullptr || count == 0 || count > KAVRIN_BATCH_MAX) {
    client_set_error(handle, "invalid batch: count must be 1..%u", KAVRIN_BATCH_MAX);
    return false;
  }
  return true;
}

// One batch frame of encoded records (or ids), one exchange, decoded with the expected count.
template <typename Item, typename Result, typename Encode>
int send_batch(KavrinClientHandle* handle, uint8_t msg, const Item* items, size_t count, Result* results,
               uint32_t record_bytes, bool tiered, Encode encode) {
  // encode is called once per item with the whole array and an index, because ids are packed bytes
  // while transfers are structs. record_bytes must equal what encode writes, and tiered must match
  // Result; the four wrappers below keep these together.
  if (handle == nullptr) return -1;
  if (!batch_arguments_ok(handle, items, count, results)) return -1;
  // Cannot overflow, as count is at most 1024 and a record at most 160 bytes: 4 + 1024 * 160 =
  // 163844.
  uint32_t payload_len = COUNT_BYTES + uint32_t(count) * record_bytes;
  Buffer request = allocate(payload_len);
  if (!request) {
    client_set_error(handle, "malloc failed for batch request");
    return -1;
  }
  put_u32le(request.get(), uint32_t(count));
  for (size_t i = 0; i < count; i++) {
    // All items are encoded before the exchange starts, so one bad txn_id, even in the last item,
    // returns with nothing sent. The Buffer frees the request on this early return.
    if (encode(handle, items, i, request.get() + COUNT_BYTES + i * record_bytes) != 0) return -1;
  }
  uint32_t capacity = tiered ? TIERED_BATCH_REPLY_CAPACITY : BATCH_REPLY_CAPACITY;
  Buffer reply = allocate(capacity);
  if (!reply) {
    client_set_error(handle, "malloc failed for batch response");
    return -1;
  }
  uint32_t length = 0;
  if (client_send_recv(handle, msg, request.get(), payload_len, reply.get(), capacity, &length) != 0) return -1;
  // The choice is made at compile time because each decoder takes its own result type; an ordinary
  // if would have to compile both calls for each Result. Item statuses are not run through
  // accept_status here, so callers look at results[i].status.
  if constexpr (std::is_same_v<Result, KavrinTieredResult>) {
    return kavrin_decode_tiered_batch_response(handle, reply.get(), length, count, results);
  } else {
    return kavrin_decode_transfer_batch_response(handle, reply.get(), length, count, results);
  }
}

int encode_transfer_at(KavrinClientHandle* handle, const KavrinTransfer* items, size_t i, uint8_t* out) {
  return encode_transfer(handle, &items[i], out);
}
int encode_tiered_at(KavrinClientHandle* handle, const KavrinTieredTransfer* items, size_t i, uint8_t* out) {
  return encode_tiered(handle, &items[i], out);
}
int copy_id_at(KavrinClientHandle*, const uint8_t* ids, size_t i, uint8_t* out) {
  // Ids lie back to back without separators: item 3 starts at byte 3 * ID_BYTES of the caller's
  // array.
  memcpy(out, ids + i * ID_BYTES, ID_BYTES);
  return 0;
}

int transfer_create_batch(KavrinClientHandle* handle, uint8_t msg, const KavrinTransfer* items, size_t count,
                          KavrinTransferResult* results) {
  return send_batch(handle, msg, items, count, results, TRANSFER_RECORD_BYTES, false, encode_transfer_at);
}
int tiered_create_batch(KavrinClientHandle* handle, uint8_t msg, const KavrinTieredTransfer* items, size_t count,
                        KavrinTieredResult* results) {
  return send_batch(handle, msg, items, count, results, TIERED_RECORD_BYTES, true, encode_tiered_at);
}
int transfer_id_batch(KavrinClientHandle* handle, uint8_t msg, const uint8_t* ids, size_t count,
                      KavrinTransferResult* results) {
  return send_batch(handle, msg, ids, count, results, ID_BYTES, false, copy_id_at);
}
int tiered_id_batch(KavrinClientHandle* handle, uint8_t msg, const uint8_t* ids, size_t count,
                    KavrinTieredResult* results) {
  return send_batch(handle, msg, ids, count, results, ID_BYTES, true, copy_id_at);
}

// One window of the pipelined batch under the handle's lock: send up to `window` chunks starting at first_chunk,
// then read one reply per frame sent. 0 when every chunk of the window decoded.
int pipeline_window(KavrinClientHandle* handle, const KavrinTransfer* transfers, size_t count, size_t first_chunk,
                    size_t window, uint8_t* request, uint8_t* reply, KavrinTransferResult* results) {
  size_t chunk_count = (count + KAVRIN_BATCH_MAX - 1) / KAVRIN_BATCH_MAX;
  // Held until return, so no other user of this lock can put a frame between ours or take one of
  // our replies. It is released between windows, where other calls on the handle may run.
  std::lock_guard<std::mutex> guard(client_io_lock_for(handle));
  size_t sent = 0;
  bool failed = false;
  for (size_t c = first_chunk; c < chunk_count && c < first_chunk + window; c++) {
    // Chunk c covers the items from c * 1024. With 2500 transfers, chunk 2 starts at 2048 and
    // takes the remaining 452; chunks 0 and 1 are full.
    size_t base = c * KAVRIN_BATCH_MAX;
    size_t items = count - base < KAVRIN_BATCH_MAX ? count - base : KAVRIN_BATCH_MAX;
    put_u32le(request, uint32_t(items));
    bool encoded = true;
    for (size_t i = 0; i < items && encoded; i++) {
      encoded = encode_transfer(handle, &transfers[base + i], request + COUNT_BYTES + i * TRANSFER_RECORD_BYTES) == 0;
    }
    if (!encoded) {
      failed = true;  // replies of the chunks already sent are read and discarded below
      break;
    }
    uint32_t payload_len = COUNT_BYTES + uint32_t(items) * TRANSFER_RECORD_BYTES;
    // The same request buffer is refilled for the next chunk, so the send must be done with these
    // bytes when it returns.
    if (client_send_frame(handle, MSG_TRANSFER_BATCH, request, payload_len) != 0) return -1;
    // Counts frames that really went out. The read loop relies on it: one read too many would wait
    // for a reply that is not coming, and one too few would leave a reply for the next call to
    // misread.
    sent++;
  }
  for (size_t k = 0; k < sent; k++) {
    // Replies carry no chunk number in this code; the k-th reply is matched to the k-th frame
    // sent. That order is what makes results + base the right place to decode into.
    size_t c = first_chunk + k;
    size_t base = c * KAVRIN_BATCH_MAX;
    size_t items = count - base < KAVRIN_BATCH_MAX ? count - base : KAVRIN_BATCH_MAX;
    uint8_t type = 0;
    uint32_t length = 0;
    int server_error = 0;
    if (client_recv_frame(handle, &type, reply, BATCH_REPLY_CAPACITY, &length, &server_error) != 0) return -1;
    if (type == KAVRIN_MSG_REPLY_OK) {
      // Once the window has failed, further good replies are read but not decoded, so their slots
      // in results stay unwritten even though the server answered them.
      if (!failed && kavrin_decode_transfer_batch_response(handle, reply, length, items, results + base) != 0) {
        failed = true;
      }
    } else if (type == KAVRIN_MSG_REPLY_ERROR) {
      // The first failure of the window names it; later replies are read only to keep the stream in step.
      if (!failed && !server_error) client_set_server_error(handle, reply, length);
      failed = true;
    } else {
      client_set_error(handle, "protocol error: obridb returned msg_type=%u", unsigned(type));
      // With an unknown frame type the remaining replies can no longer be matched to chunks, so
      // the connection is given up instead of drained. The lock is still held at this point.
      client_io_abort_transport_locked(handle);
      return -1;
    }
  }
  return failed ? -1 : 0;
}

}  // namespace

extern "C" {

// A return of 0 covers a new posting and a duplicate alike; pass a result and read its status to
// tell which.
int kavrin_transfer(KavrinClientHandle* handle, const KavrinTransfer* transfer, KavrinTransferResult* result) {
  return single_transfer(handle, MSG_TRANSFER_BATCH, transfer, result);
}

// Takes the same record as kavrin_transfer; only the message code makes it a reservation, to be
// finished by a commit or rollback.
int kavrin_reserve(KavrinClientHandle* handle, const KavrinTransfer* transfer, KavrinTransferResult* result) {
  return single_transfer(handle, MSG_RESERVE_BATCH, transfer, result);
}

int kavrin_commit(KavrinClientHandle* handle, const uint8_t* transfer_id, KavrinTransferResult* result) {
  return single_id(handle, MSG_COMMIT_BATCH, transfer_id, false, result);
}

int kavrin_rollback(KavrinClientHandle* handle, const uint8_t* transfer_id, KavrinTransferResult* result) {
  return single_id(handle, MSG_ROLLBACK_BATCH, transfer_id, false, result);
}

// source_id, ledger_id and currency share one type, so swapped arguments compile and simply derive
// a different id.
int kavrin_commit_by_key(KavrinClientHandle* handle, uint32_t source_id, uint32_t ledger_id, uint32_t currency,
                         const char* txn_id, KavrinTransferResult* result) {
  return single_key(handle, MSG_COMMIT_BATCH, source_id, ledger_id, currency, txn_id, false, result);
}

int kavrin_rollback_by_key(KavrinClientHandle* handle, uint32_t source_id, uint32_t ledger_id, uint32_t currency,
                           const char* txn_id, KavrinTransferResult* result) {
  return single_key(handle, MSG_ROLLBACK_BATCH, source_id, ledger_id, currency, txn_id, false, result);
}

int kavrin_tiered_transfer(KavrinClientHandle* handle, const KavrinTieredTransfer* tiered, KavrinTieredResult* result) {
  return single_tiered(handle, MSG_TIERED_TRANSFER_BATCH, tiered, result);
}

int kavrin_tiered_reserve(KavrinClientHandle* handle, const KavrinTieredTransfer* tiered, KavrinTieredResult* result) {
  return single_tiered(handle, MSG_TIERED_RESERVE_BATCH, tiered, result);
}

// Uses the tiered message and result even though the id has the same form as a plain one; a
// transfer id alone does not say which family it belongs to.
int kavrin_tiered_commit(KavrinClientHandle* handle, const uint8_t* transfer_id, KavrinTieredResult* result) {
  return single_id(handle, MSG_TIERED_COMMIT_BATCH, transfer_id, true, result);
}

int kavrin_tiered_rollback(KavrinClientHandle* handle, const uint8_t* transfer_id, KavrinTieredResult* result) {
  return single_id(handle, MSG_TIERED_ROLLBACK_BATCH, transfer_id, true, result);
}

int kavrin_tiered_commit_by_key(KavrinClientHandle* handle, uint32_t source_id, uint32_t ledger_id, uint32_t currency,
                                const char* txn_id, KavrinTieredResult* result) {
  return single_key(handle, MSG_TIERED_COMMIT_BATCH, source_id, ledger_id, currency, txn_id, true, result);
}

int kavrin_tiered_rollback_by_key(KavrinClientHandle* handle, uint32_t source_id, uint32_t ledger_id, uint32_t currency,
                                  const char* txn_id, KavrinTieredResult* result) {
  return single_key(handle, MSG_TIERED_ROLLBACK_BATCH, source_id, ledger_id, currency, txn_id, true, result);
}

// Sends a transfer record marked as rejected, after stricter checks than encode_transfer makes. It
// calls single_item directly because it needs the raw status, which single_transfer folds into 0
// or -1.
int kavrin_reject(KavrinClientHandle* handle, const KavrinReject* reject, KavrinTransferResult* result) {
  if (handle == nullptr) return -1;
  if (reject == nullptr) {
    client_set_error(handle, "reject payload is required");
    return -1;
  }
  if (reject->txn_id == nullptr || reject->txn_id[0] == '\0') {
    client_set_error(handle, "reject.txn_id is required");
    return -1;
  }
  if (reject->source_id == 0) {
    client_set_error(handle, "reject.source_id is required and must be > 0");
    return -1;
  }
  if (reject->ledger_id == 0) {
    client_set_error(handle, "reject.ledger_id is required and must be > 0");
    return -1;
  }
  if (reject->currency == 0) {
    client_set_error(handle, "reject.currency is required and must be > 0");
    return -1;
  }
  // Zero is allowed; only negative amounts are refused.
  if (reject->amount < 0) {
    client_set_error(handle, "reject.amount must be >= 0");
    return -1;
  }
  if (reject->reason_code >= REJECT_RESERVED_REASON_MIN) {
    client_set_error(handle,
                     "reject.reason_code 0xFFFF0000-0xFFFFFFFF is reserved for engine-originated declines and cannot "
                     "be supplied by a caller");
    return -1;
  }
  // A longer txn_id would name another transfer if cut: refuse it with the encoder's text.
  if (strnlen(reject->txn_id, KAVRIN_TXN_ID_BYTES) > KAVRIN_TXN_ID_MAX) {
    client_set_error(handle, "txn_id must be NUL-terminated within %d bytes", int(KAVRIN_TXN_ID_MAX));
    return -1;
  }
  KavrinTransfer transfer;
  // Fields not copied below, such as ext_value, go out as zero. The cleared txn_id also supplies
  // the terminator, since the memcpy copies the characters without one.
  memset(&transfer, 0, sizeof(transfer));
  transfer.source_id = reject->source_id;
  transfer.ledger_id = reject->ledger_id;
  transfer.currency = reject->currency;
  transfer.debit_account_id = reject->debit_account_id;
  transfer.credit_account_id = reject->credit_account_id;
  transfer.amount = reject->amount;
  transfer.reason_code = reject->reason_code;
  transfer.flags = KAVRIN_TRANSFER_FLAG_REJECTED;
  memcpy(transfer.txn_id, reject->txn_id, strlen(reject->txn_id));  // at most 36 bytes, checked above
  uint8_t payload[COUNT_BYTES + TRANSFER_RECORD_BYTES];
  put_u32le(payload, 1);
  if (encode_transfer(handle, &transfer, payload + COUNT_BYTES) != 0) return -1;
  int32_t status = 0;
  if (single_item(handle, MSG_TRANSFER_BATCH, payload, sizeof(payload), false, result, &status) != 0) return -1;
  // Passing true lets 41 through, the normal answer to a recorded rejection. Of the three statuses
  // that pass, 1 and 41 lead to a return of 0, and status 0 is turned into an error next.
  if (accept_status(handle, status, true) != 0) return -1;
  // A plain OK means the item was posted, which a rejection must not do. result is already filled
  // at this point, so the caller can still see what was posted.
  if (status == STATUS_OK) {
    client_set_error(handle, "reject operation unexpectedly posted a transfer");
    return -1;
  }
  return 0;
}

// Records a rejection without naming accounts: both ids are sent as zero. The argument order
// differs from the commit and rollback by-key calls, with currency before txn_id and ledger_id
// after amount.
int kavrin_reject_by_key(KavrinClientHandle* handle, uint32_t source_id, uint32_t currency, const char* txn_id,
                         int64_t amount, uint32_t ledger_id, uint32_t reason_code, uint64_t reserved,
                         KavrinTransferResult* result) {
  return kavrin_reject_by_key_ex(handle, source_id, currency, txn_id, amount, ledger_id, kavrin_u128(0, 0),
                                 kavrin_u128(0, 0), reason_code, reserved, result);
}

int kavrin_reject_by_key_ex(KavrinClientHandle* handle, uint32_t source_id, uint32_t currency, const char* txn_id,
                            int64_t amount, uint32_t ledger_id, KavrinU128 debit_account_id,
                            KavrinU128 credit_account_id, uint32_t reason_code, uint64_t reserved,
                            KavrinTransferResult* result) {
  KavrinReject reject;
  memset(&reject, 0, sizeof(reject));
  reject.source_id = source_id;
  // Ledger 0 stands for ledger 1 here, whereas kavrin_reject refuses 0. A later by-key call for
  // the same item must pass 1, not 0, to use the same ledger.
  reject.ledger_id = ledger_id == 0 ? 1 : ledger_id;
  reject.currency = currency;
  reject.txn_id = txn_id;
  reject.amount = amount;
  reject.debit_account_id = debit_account_id;
  reject.credit_account_id = credit_account_id;
  reject.reason_code = reason_code;
  reject.reserved = reserved;
  return kavrin_reject(handle, &reject, result);
}

// results needs room for count entries, and count may exceed 1024. depth is the number of frames
// sent before their replies are read; 0 and 1 both mean one at a time.
int kavrin_transfer_batch(KavrinClientHandle* handle, const KavrinTransfer* transfers, size_t count, uint32_t depth,
                          KavrinTransferResult* results) {
  if (handle == nullptr) return -1;
  if (transfers == nullptr || results == nullptr || count == 0) {
    client_set_error(handle, "invalid batch arguments");
    return -1;
  }
  // One frame is enough and no pipelining was asked for, so the ordinary batch path is used. A
  // small count with depth 2 or more still goes through pipeline_window as a single chunk.
  if (count <= KAVRIN_BATCH_MAX && depth < 2) {
    return transfer_create_batch(handle, MSG_TRANSFER_BATCH, transfers, count, results);
  }
  size_t window = depth == 0 ? 1 : (depth > KAVRIN_PIPELINE_DEPTH_MAX ? KAVRIN_PIPELINE_DEPTH_MAX : depth);
  // One request and one reply buffer, each sized for a full chunk, serve all windows in turn, so
  // memory does not grow with count or depth.
  Buffer request = allocate(PIPELINE_REQUEST_BYTES);
  Buffer reply = allocate(BATCH_REPLY_CAPACITY);
  if (!request || !reply) {
    client_set_error(handle, "malloc failed for pipelined batch");
    return -1;
  }
  size_t chunk_count = (count + KAVRIN_BATCH_MAX - 1) / KAVRIN_BATCH_MAX;
  // 2500 transfers make (2500 + 1023) / 1024 = 3 chunks; at depth 2 the first window sends chunks
  // 0 and 1 and the second sends chunk 2.
  for (size_t first = 0; first < chunk_count; first += window) {
    // The first failing window ends the call and later ones are not sent. Earlier windows have
    // already been processed and their results filled, so -1 does not mean that nothing was
    // posted.
    if (pipeline_window(handle, transfers, count, first, window, request.get(), reply.get(), results) != 0) return -1;
  }
  return 0;
}

// Reservations have no pipelined form: more than 1024 items are refused, and the caller splits
// them. The same limit holds for the batch calls below.
int kavrin_reserve_batch(KavrinClientHandle* handle, const KavrinTransfer* transfers, size_t count,
                         KavrinTransferResult* results) {
  return transfer_create_batch(handle, MSG_RESERVE_BATCH, transfers, count, results);
}

// transfer_ids is one packed array of count * ID_BYTES bytes, not an array of pointers; results[i]
// belongs to the id at i * ID_BYTES.
int kavrin_commit_batch(KavrinClientHandle* handle, const uint8_t* transfer_ids, size_t count,
                        KavrinTransferResult* results) {
  return transfer_id_batch(handle, MSG_COMMIT_BATCH, transfer_ids, count, results);
}

int kavrin_rollback_batch(KavrinClientHandle* handle, const uint8_t* transfer_ids, size_t count,
                          KavrinTransferResult* results) {
  return transfer_id_batch(handle, MSG_ROLLBACK_BATCH, transfer_ids, count, results);
}

int kavrin_tiered_transfer_batch(KavrinClientHandle* handle, const KavrinTieredTransfer* tiered, size_t count,
                                 KavrinTieredResult* results) {
  return tiered_create_batch(handle, MSG_TIERED_TRANSFER_BATCH, tiered, count, results);
}

int kavrin_tiered_reserve_batch(KavrinClientHandle* handle, const KavrinTieredTransfer* tiered, size_t count,
                                KavrinTieredResult* results) {
  return tiered_create_batch(handle, MSG_TIERED_RESERVE_BATCH, tiered, count, results);
}

// Takes the same packed ids as the plain commit batch, but the reply has 132-byte results, so the
// two calls cannot stand in for each other.
int kavrin_tiered_commit_batch(KavrinClientHandle* handle, const uint8_t* transfer_ids, size_t count,
                               KavrinTieredResult* results) {
  return tiered_id_batch(handle, MSG_TIERED_COMMIT_BATCH, transfer_ids, count, results);
}

int kavrin_tiered_rollback_batch(KavrinClientHandle* handle, const uint8_t* transfer_ids, size_t count,
                                 KavrinTieredResult* results) {
  return tiered_id_batch(handle, MSG_TIERED_ROLLBACK_BATCH, transfer_ids, count, results);
}

}  // extern "C"
