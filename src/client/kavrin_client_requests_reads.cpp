// The client library's non-transfer calls: liveness and version, the ledger, source and currency registries,
// account creation and updates, balances, transfer and history reads with cursors, transaction search, cluster
// status and readiness, cluster administration, and the extended and wrapped listings that page through them.
// Invariant: every reply buffer is sized for what the server may send for the limit asked (a limit of 0 is the
// server's 100 rows), never above the 4 MiB the transport accepts, and a reply is read only after its length
// covers the rows it announces. Callers: programs through kavrin_requests.h / kavrin_records.h, and obrictl.
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "cluster/ledger_cluster_status.h"  // the shared status layout; header-only, no engine code
#include "kavrin_client_internal.h"
#include "kavrin_records_internal.h"
#include "kavrin_requests.h"

namespace {

// Message numbers go to client_send_recv as the request type. The server has to agree on each one,
// so changing a number here alone breaks that call.
constexpr uint8_t MSG_GET_BALANCE = 6;
constexpr uint8_t MSG_GET_TRANSACTION = 7;
constexpr uint8_t MSG_GET_HISTORY = 8;
constexpr uint8_t MSG_PING = 9;
constexpr uint8_t MSG_CLUSTER_STATUS = 12;
constexpr uint8_t MSG_LIST_ACCOUNTS = 14;
constexpr uint8_t MSG_LIST_TRANSFERS = 15;
constexpr uint8_t MSG_LIST_PENDING = 16;
constexpr uint8_t MSG_LIST_REJECTED = 20;
constexpr uint8_t MSG_SEARCH_TRANSFERS = 23;
constexpr uint8_t MSG_UPDATE_ACCOUNT = 31;
constexpr uint8_t MSG_GET_ACCOUNT_HISTORY = 32;
constexpr uint8_t MSG_LEDGER_CREATE = 33;
constexpr uint8_t MSG_LEDGER_LIST = 34;
constexpr uint8_t MSG_LEDGER_GET = 35;
constexpr uint8_t MSG_LEDGER_ADD_SOURCE = 36;
constexpr uint8_t MSG_LEDGER_REMOVE_SOURCE = 37;
constexpr uint8_t MSG_LEDGER_LIST_SOURCES = 38;
constexpr uint8_t MSG_LEDGER_SET_EXPIRY = 39;
constexpr uint8_t MSG_LEDGER_SET_MAX_AMOUNT = 40;
constexpr uint8_t MSG_LIST_ACCOUNT_BALANCES = 44;
constexpr uint8_t MSG_SOURCE_CREATE = 48;
constexpr uint8_t MSG_SOURCE_LIST = 49;
constexpr uint8_t MSG_SOURCE_GET = 50;
constexpr uint8_t MSG_SOURCE_SET_ACTIVE = 51;
constexpr uint8_t MSG_ACCOUNT_SET_ACTIVE = 64;
constexpr uint8_t MSG_CREATE_ACCOUNT_BATCH = 65;
constexpr uint8_t MSG_CURRENCY_CREATE = 80;
constexpr uint8_t MSG_CURRENCY_LIST = 81;
constexpr uint8_t MSG_CURRENCY_GET = 82;
constexpr uint8_t MSG_CURRENCY_SET_ACTIVE = 83;
constexpr uint8_t MSG_FEATURE_ACTIVATE = 85;
constexpr uint8_t MSG_CLUSTER_RECONFIG = 96;
constexpr uint8_t MSG_TRANSFER_LEADERSHIP = 97;
constexpr uint8_t MSG_CLUSTER_PROMOTE_STANDBY = 98;
constexpr uint8_t MSG_VERSION = 113;

constexpr uint32_t VERSION_REPLY_CAPACITY = 256;
// Refusal texts are read from this buffer too, so it also bounds how much of the server's
// explanation admin_exchange can show.
constexpr uint32_t ADMIN_REPLY_CAPACITY = 256;
// Larger than the 8 bytes kavrin_create_account accepts, which leaves room for a longer reply to
// arrive and be refused by its exact length check.
constexpr uint32_t SINGLE_ACCOUNT_REPLY_CAPACITY = 392;
constexpr uint32_t SINGLE_ACCOUNT_REPLY_BYTES = 8;  // u32 count, u32 status
constexpr uint32_t ACCOUNT_RECORD_BYTES = 80;
constexpr uint32_t ACCOUNT_KEY_BYTES = 32;
constexpr uint32_t ACCOUNT_UPDATE_BYTES = 64;
constexpr uint32_t ACCOUNT_ACTIVE_BYTES = 48;
// The key takes bytes 0 to 31, the position 32 to 39, the limit 40 to 43 and the index 44 to 47.
constexpr uint32_t CURSOR_REQUEST_BYTES = 48;  // key, u64 position, u32 limit, u32 index
constexpr uint32_t LIST_REQUEST_BYTES = 16;
constexpr uint32_t SEARCH_REQUEST_BYTES = 112;
// Sized for the largest page whatever limit the caller asks for: an 8-byte header plus 256 rows.
constexpr uint32_t LIST_ACCOUNTS_REPLY_CAPACITY = 8 + KAVRIN_LIST_LIMIT_MAX * KAVRIN_ACCOUNT_RECORD_WIRE_BYTES;
constexpr uint32_t LIST_BALANCES_REPLY_CAPACITY = 8 + KAVRIN_LIST_LIMIT_MAX * KAVRIN_BALANCE_ROW_WIRE_BYTES;
// A ceiling of 1 MiB, tighter than the transport's own. After the 4-byte count it leaves room for
// 262143 source ids, and a larger cap does not enlarge the buffer further.
constexpr uint32_t LEDGER_SOURCES_REPLY_MAX = 1048576;
// Both limit updates share one message and one value slot; this byte alone tells the server which
// limit to change.
constexpr uint8_t UPDATE_KIND_LIMIT_LOW = 1;
constexpr uint8_t UPDATE_KIND_LIMIT_HIGH = 2;
constexpr uint32_t READINESS_REQUEST = 1;
// The highest per-item status kavrin_create_account treats as success: 0 and 1 pass, and anything
// from 2 up is an item error.
constexpr uint32_t STATUS_OK_DUPLICATE = 1;
// Pins the wire sizes through the totals: 8 + 256 * 128 = 32776 for accounts and 8 + 256 * 64 =
// 16392 for balances. A changed row size or page limit stops the build here.
static_assert(LIST_ACCOUNTS_REPLY_CAPACITY == 32776 && LIST_BALANCES_REPLY_CAPACITY == 16392);
// The same guard for transaction rows, using the default page: a 4-byte count and 100 rows of 384
// bytes.
static_assert(4 + 100 * KAVRIN_TXN_RECORD_WIRE_BYTES == 38404);

// WireAccountRecord and WireAccountUpdate offsets.
constexpr size_t AR_ID = 0, AR_LEDGER = 16, AR_CURRENCY = 20, AR_TIER = 24, AR_FLAGS = 26, AR_LIMIT_LOW = 32,
                 AR_LIMIT_HIGH = 40, AR_HAS_OPT = 48, AR_OPT_VALUE = 56;
// The account key fills bytes 0 to 31 of the update, then comes the 8-byte value. The kind sits at
// byte 48, and the bytes nobody writes stay zero up to 64.
constexpr size_t AU_VALUE = 32, AU_KIND = 48;
// Search request offsets.
constexpr size_t SR_AFTER_SEQ = 0, SR_TIME_FROM = 8, SR_TIME_TO = 16, SR_LIMIT = 24, SR_LEDGER = 28, SR_CURRENCY = 32,
                 SR_SOURCE = 36, SR_KIND = 40, SR_ACCOUNT = 48, SR_PHASE = 64, SR_FLAGS_MASK = 65, SR_FLAGS_VALUE = 66,
                 SR_TXN_LEN = 67, SR_TXN_ID = 68, SR_AFTER_INDEX = 104;
// The first half proves that the index and 4 trailing zero bytes end the request exactly at 112.
// The second fixes the longest txn_id at 104 - 68 = 36 bytes, so a full id stops just short of the
// index.
static_assert(SR_AFTER_INDEX + 4 + 4 == SEARCH_REQUEST_BYTES && SR_TXN_ID + KAVRIN_TXN_ID_MAX == SR_AFTER_INDEX);
// These sizes only tie the public structs to the wire sizes. The functions below still encode and
// copy field by field, so a matching size is no licence to memcpy a struct onto the wire.
static_assert(sizeof(KavrinTxnSearch) == SEARCH_REQUEST_BYTES && sizeof(KavrinClusterStatus) == CLUSTER_STATUS_BYTES);

// Pairs unique_ptr with malloc and realloc. The default deleter would call delete, which is
// undefined for such blocks, and the row array handed out through the C interface comes from
// realloc.
struct FreeDeleter {
  void operator()(void* p) const { free(p); }
};
using Buffer = std::unique_ptr<uint8_t, FreeDeleter>;

// A reply buffer, or null with "OOM" in the handle.
Buffer reply_buffer(KavrinClientHandle* handle, size_t bytes) {
  // malloc(0) may legally return null, which would be mistaken for running out of memory, so at
  // least one byte is requested.
  Buffer b(static_cast<uint8_t*>(malloc(bytes == 0 ? 1 : bytes)));
  if (!b) client_set_error(handle, "OOM");
  return b;
}

// Rows the server sends for a limit: 0 is its default page, above 256 its largest page.
uint32_t rows_for_limit(uint32_t limit) {
  // The number returned is both sent to the server and used to size the reply, so the two cannot
  // drift apart. For example, 0 gives 100, 40 gives 40 and 1000 gives 256.
  if (limit == 0) return KAVRIN_LIST_LIMIT_DEFAULT;
  return limit < KAVRIN_LIST_LIMIT_MAX ? limit : KAVRIN_LIST_LIMIT_MAX;
}

// A reply capacity for a header and cap records, never above what the transport accepts.
uint32_t capped_capacity(uint64_t header, uint64_t record_bytes, uint64_t cap, uint64_t ceiling) {
  // The sum is done in 64 bits because cap comes straight from the caller. Ten 64-byte records
  // after a 4-byte header give 644, while a cap of UINT32_MAX gives about 2^38, which would wrap
  // in 32 bits but here falls back to the ceiling.
  uint64_t want = header + record_bytes * cap;
  return uint32_t(want < ceiling ? want : ceiling);
}

// Lays the key out as ledger at 0, currency at 4 and the 128-bit account id at 16. Bytes 8 to 15
// are sent as zeros, which is why the whole key is cleared first and callers may pass an
// uninitialised payload.
void encode_key(const KavrinAccountKey& key, uint8_t out[ACCOUNT_KEY_BYTES]) {
  memset(out, 0, ACCOUNT_KEY_BYTES);
  put_u32le(out + 0, key.ledger);
  put_u32le(out + 4, key.currency);
  kavrin_u128_to_wire(key.account_id, out + 16);
}

// Returns -1 itself so that callers can report and leave in a single statement.
int short_reply(KavrinClientHandle* handle, const char* what, uint32_t got, uint32_t need) {
  client_set_error(handle, "short %s response: got=%u need=%u", what, got, need);
  return -1;
}

// One exchange whose reply is one fixed record of `need` bytes, copied to out when given.
int fixed_record(KavrinClientHandle* handle, uint8_t msg, const void* payload, uint32_t payload_len, uint32_t need,
                 const char* what, uint8_t* out) {
  // The stack buffer limits need to 64. Every caller here passes a registry record size, and a
  // larger record type needs this array enlarged first, since need is also given as the receive
  // capacity.
  uint8_t reply[64];
  uint32_t length = 0;
  if (client_send_recv(handle, msg, payload, payload_len, reply, need, &length) != 0) return -1;
  // Checked before the copy, because bytes past length were not filled by the server. The caller's
  // out is therefore untouched on every failure.
  if (length < need) return short_reply(handle, what, length, need);
  if (out != nullptr) memcpy(out, reply, need);
  return 0;
}

// Sends an id followed by a zero word and expects one record back. Unlike the create and
// set-active helpers it insists on out, since the record is the only result of a lookup.
int id_and_zero(KavrinClientHandle* handle, uint8_t msg, uint32_t id, uint32_t need, const char* what, uint8_t* out) {
  // The handle is tested before anything else because error texts are stored in it; with a null
  // handle the only signal is -1.
  if (handle == nullptr) return -1;
  if (out == nullptr) {
    client_set_error(handle, "%s out is required", what);
    return -1;
  }
  uint8_t payload[8];
  put_u32le(payload, id);
  put_u32le(payload + 4, 0);
  return fixed_record(handle, msg, payload, sizeof(payload), need, what, out);
}

// The reply has the same size as the record sent, so bytes serves as request length and as
// required reply length. A null out is allowed for callers who only want to know whether the
// creation succeeded.
int create_record(KavrinClientHandle* handle, uint8_t msg, const uint8_t* record, uint32_t bytes, const char* what,
                  uint8_t* out) {
  if (handle == nullptr) return -1;
  if (record == nullptr) {
    client_set_error(handle, "%s record is required", what);
    return -1;
  }
  return fixed_record(handle, msg, record, bytes, bytes, what, out);
}

int set_active(KavrinClientHandle* handle, uint8_t msg, uint32_t id, int active, const char* what, uint8_t* out) {
  if (handle == nullptr) return -1;
  // Zero-filled so that bytes 5 to 7, after the one-byte flag, go out as zeros and not as stack
  // contents.
  uint8_t payload[8] = {};
  put_u32le(payload, id);
  // Any non-zero int counts as active, and is reduced to 1 before the narrowing to a byte; a value
  // such as 256 would otherwise be sent as 0.
  payload[4] = active != 0 ? 1 : 0;
  // The literal 64 serves the source and currency registries alike and is exactly what the buffer
  // in fixed_record can hold.
  return fixed_record(handle, msg, payload, sizeof(payload), 64, what, out);
}

// Registry lists: u32 n then records; min(n, cap) records are copied.
int list_records(KavrinClientHandle* handle, uint8_t msg, const void* payload, uint32_t payload_len, uint8_t* out,
                 uint32_t cap, uint32_t record_bytes, uint32_t max_capacity, uint32_t* count) {
  if (handle == nullptr) return -1;
  // A null out with a cap of 0 is accepted; the exchange still takes place, and the result is a
  // count of 0.
  if (out == nullptr && cap > 0) {
    client_set_error(handle, "out is required when cap > 0");
    return -1;
  }
  // Cleared before the exchange, so a failed call leaves 0 and not a stale count. The transaction
  // and account pages differ: they write count only on success.
  if (count != nullptr) *count = 0;
  uint32_t capacity = capped_capacity(4, record_bytes, cap, max_capacity);
  Buffer reply = reply_buffer(handle, capacity);
  if (!reply) return -1;
  uint32_t length = 0;
  if (client_send_recv(handle, msg, payload, payload_len, reply.get(), capacity, &length) != 0) return -1;
  if (length < 4) return short_reply(handle, "list", length, 4);
  uint32_t n = get_u32le(reply.get());
  // Records beyond cap are dropped without an error, and the count returned is the number copied,
  // not the number announced. With n = 12 and cap = 10 the caller gets 10, so a count equal to cap
  // does not prove the list is complete.
  uint32_t copied = n < cap ? n : cap;
  // Only the copied records have to be present in the reply. With n = 12, cap = 10 and 64-byte
  // records, 644 bytes are enough.
  uint64_t need = 4 + uint64_t(record_bytes) * copied;
  if (length < need) return short_reply(handle, "list", length, uint32_t(need));
  if (copied > 0) memcpy(out, reply.get() + 4, size_t(record_bytes) * copied);
  if (count != nullptr) *count = copied;
  return 0;
}

// Admin refusals carry their status and a text worth showing as it is.
int admin_exchange(KavrinClientHandle* handle, uint8_t msg, const void* payload, uint32_t payload_len,
                   uint32_t* first_word) {
  uint8_t reply[ADMIN_REPLY_CAPACITY];
  uint32_t length = 0;
  if (client_send_recv(handle, msg, payload, payload_len, reply, sizeof(reply), &length) != 0) {
    // Two conditions guard the rewrite: the reply must hold at least the 4-byte status word, and
    // last_status must not be negative. Otherwise the error already set by client_send_recv stays
    // as it is.
    if (length >= 4 && handle->last_status >= 0) {
      uint32_t status = get_u32le(reply);
      // The text on the wire needs no terminator, because the precision length - 4 bounds how much
      // is printed. A reply of exactly 4 bytes prints an empty text followed by the status.
      client_set_error(handle, "%.*s (status %u)", int(length - 4), reinterpret_cast<const char*>(reply + 4), status);
      // Written after the error text, so the handle ends up with the status word from the reply
      // whatever client_set_error does to the field.
      handle->last_status = int32_t(status);
    }
    return -1;
  }
  // A success reply may be shorter than 4 bytes. In that case first_word keeps the caller's value,
  // so callers who need to tell the cases apart should initialise it.
  if (first_word != nullptr && length >= 4) *first_word = get_u32le(reply);
  return 0;
}

// Lets the three kinds of transaction page share txn_page while keeping their own error wording.
// The count text is used directly as a format string, so each new one must take exactly two
// unsigned values, in the order count then limit.
struct TxnTexts {
  const char* short_text;
  const char* count_text;  // "%u ... %u": count, limit
  const char* truncated_text;
};
constexpr TxnTexts LIST_TEXTS = {"short list response", "list response count %u exceeds requested limit %u",
                                 "truncated list response"};
constexpr TxnTexts HISTORY_TEXTS = {"short history response", "history response count %u exceeds requested limit %u",
                                    "truncated history response"};
constexpr TxnTexts SEARCH_TEXTS = {"short search response", "search response count %u exceeds requested limit %u",
                                   "truncated search response"};

// A page of 384-byte transaction rows: u32 n then n records, n at most rows_max.
int txn_page(KavrinClientHandle* handle, uint8_t msg, const uint8_t* payload, uint32_t payload_len, uint32_t rows_max,
             KavrinTxnRecord* records, uint32_t* count, const TxnTexts& texts) {
  // Cannot overflow as long as rows_max came from rows_for_limit: the largest value is 4 + 256 *
  // 384 = 98308 bytes, far below the transport's ceiling.
  uint32_t capacity = 4 + rows_max * uint32_t(KAVRIN_TXN_RECORD_WIRE_BYTES);
  Buffer reply = reply_buffer(handle, capacity);
  if (!reply) return -1;
  uint32_t length = 0;
  if (client_send_recv(handle, msg, payload, payload_len, reply.get(), capacity, &length) != 0) return -1;
  if (length < 4) {
    client_set_error(handle, "%s", texts.short_text);
    return -1;
  }
  uint32_t n = get_u32le(reply.get());
  // Must precede the decoding loop, because the caller's array is only known to hold rows_max
  // records. A larger count is refused as a whole, not cut down to fit.
  if (n > rows_max) {
    client_set_error(handle, texts.count_text, n, rows_max);
    return -1;
  }
  // The product is computed in 64 bits and compared with what really arrived. Two rows need 4 +
  // 768 = 772 bytes, and a reply of 771 is refused before any record has been decoded.
  if (length < 4 + uint64_t(n) * KAVRIN_TXN_RECORD_WIRE_BYTES) {
    client_set_error(handle, "%s", texts.truncated_text);
    return -1;
  }
  for (uint32_t i = 0; i < n; i++) {
    kavrin_decode_txn_record(reply.get() + 4 + size_t(i) * KAVRIN_TXN_RECORD_WIRE_BYTES, &records[i]);
  }
  // Reached only when every row was decoded, so on failure count keeps the value the caller had in
  // it.
  if (count != nullptr) *count = n;
  return 0;
}

bool records_given(KavrinClientHandle* handle, const void* records) {
  if (records == nullptr) {
    client_set_error(handle, "out_records is required");
    return false;
  }
  return true;
}

// Fetches one page of an account's history. The records array must have room for the effective
// page, not the literal limit: a limit of 0 can write 100 records.
int history(KavrinClientHandle* handle, uint64_t after_seq, uint32_t after_index, uint32_t limit,
            KavrinTxnRecord* records, uint32_t* count, KavrinAccountKey key) {
  if (handle == nullptr) return -1;
  if (!records_given(handle, records)) return -1;
  uint32_t rows = rows_for_limit(limit);
  // Needs no zero fill: the key, position, limit and index between them write all 48 bytes.
  uint8_t payload[CURSOR_REQUEST_BYTES];
  encode_key(key, payload);
  put_u64le(payload + 32, after_seq);
  put_u32le(payload + 40, rows);
  put_u32le(payload + 44, after_index);
  return txn_page(handle, MSG_GET_HISTORY, payload, sizeof(payload), rows, records, count, HISTORY_TEXTS);
}

// Shared by the posted, pending and rejected lists, which differ only in the message number. The
// cursor is the pair of batch sequence and index, taken from the last row of the previous page; 0
// and 0 start from the beginning.
int list_txns(KavrinClientHandle* handle, uint8_t msg, uint64_t after_seq, uint32_t after_index, uint32_t limit,
              KavrinTxnRecord* records, uint32_t* count) {
  if (handle == nullptr) return -1;
  if (!records_given(handle, records)) return -1;
  uint32_t rows = rows_for_limit(limit);
  uint8_t payload[LIST_REQUEST_BYTES];
  put_u64le(payload, after_seq);
  put_u32le(payload + 8, rows);
  put_u32le(payload + 12, after_index);
  return txn_page(handle, msg, payload, sizeof(payload), rows, records, count, LIST_TEXTS);
}

int update_limit(KavrinClientHandle* handle, int64_t value, KavrinAccountKey key, uint8_t kind) {
  if (handle == nullptr) return -1;
  uint8_t payload[ACCOUNT_UPDATE_BYTES] = {};
  encode_key(key, payload);
  // The cast keeps the bit pattern of a negative limit, so -1 travels as eight 0xFF bytes.
  put_u64le(payload + AU_VALUE, uint64_t(value));
  payload[AU_KIND] = kind;
  return client_send_recv(handle, MSG_UPDATE_ACCOUNT, payload, sizeof(payload), nullptr, 0, nullptr);
}

// Serves both the plain status and the readiness request. The caller's capacity is used on a fixed
// local buffer, so it must not exceed CLUSTER_STATUS_READY_BYTES. The verdict pointers go straight
// to the decoder, which also judges whether length covers the status.
int cluster_status_exchange(KavrinClientHandle* handle, const void* payload, uint32_t payload_len, uint32_t capacity,
                            KavrinClusterStatus* out, int* has_verdict, uint32_t* ready, uint32_t* reason,
                            uint32_t* detail) {
  uint8_t reply[CLUSTER_STATUS_READY_BYTES];
  uint32_t length = 0;
  if (client_send_recv(handle, MSG_CLUSTER_STATUS, payload, payload_len, reply, capacity, &length) != 0) return -1;
  ClusterStatus status;
  if (kavrin_decode_cluster_status(reply, length, &status, has_verdict, ready, reason, detail) != 0) {
    client_set_error(handle, "short cluster status response");
    return -1;
  }
  // The shared layout struct is copied member by member into the public one, and only after
  // decoding succeeded, so a short reply leaves out untouched.
  if (out != nullptr) {
    out->node_id = status.node_id;
    out->leader_id = status.leader_id;
    out->role = status.role;
    out->peer_count = status.peer_count;
    out->commit_index = status.commit_index;
    out->apply_index = status.apply_index;
    out->current_term = status.current_term;
    out->forwarded_total = status.forwarded_total;
    out->forward_failures_total = status.forward_failures_total;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Paging behind the extended listing.

constexpr uint32_t ROWS_FIRST_GROWTH = 256;

// Plain data with no destructor: rows is a realloc block that whoever holds the struct must free.
// Entries below count are valid, and those from count up to capacity are uninitialised.
struct RowArray {
  KavrinTxnRecord* rows = nullptr;
  uint32_t count = 0;
  uint32_t capacity = 0;
};

// Room for `extra` more rows: 256 first, then doubling while below the need (stopping before 2^31).
int grow_rows(KavrinClientHandle* handle, RowArray* a, uint32_t extra) {
  // Added in 64 bits so that the sum cannot wrap before it is compared with the 32-bit limit of
  // count and capacity.
  uint64_t need = uint64_t(a->count) + extra;
  if (need > UINT32_MAX) {
    client_set_error(handle, "too many records");
    return -1;
  }
  if (need <= a->capacity) return 0;
  uint64_t capacity = a->capacity == 0 ? ROWS_FIRST_GROWTH : a->capacity;
  // From 256, a need of 600 goes to 512 and then 1024. Doubling keeps the total copying
  // proportional to the number of rows; once it stops, the next line takes the exact need instead.
  while (capacity < need && capacity < (uint64_t(1) << 31))
    capacity *= 2;
  if (capacity < need) capacity = need;
  // The result goes into a separate pointer because realloc leaves the old block alive when it
  // fails. Assigning straight to a->rows would lose the rows gathered so far and leak them.
  void* grown = realloc(a->rows, size_t(capacity) * sizeof(KavrinTxnRecord));
  if (grown == nullptr) {
    client_set_error(handle, "OOM");
    return -1;
  }
  a->rows = static_cast<KavrinTxnRecord*>(grown);
  a->capacity = uint32_t(capacity);
  return 0;
}

// Appends every row of one list (posted or pending), paging by the last row's (batch_seq, batch_index).
int collect_txn_rows(KavrinClientHandle* handle, uint8_t msg, uint32_t page_limit, RowArray* a) {
  std::unique_ptr<KavrinTxnRecord, FreeDeleter> page(
      static_cast<KavrinTxnRecord*>(malloc(sizeof(KavrinTxnRecord) * page_limit)));
  if (!page) {
    client_set_error(handle, "OOM");
    return -1;
  }
  uint64_t after_seq = 0;
  uint32_t after_index = 0;
  // Every page moves the cursor forward or ends the walk, so the loop ends once the rows run out.
  for (;;) {
    uint32_t n = 0;
    if (list_txns(handle, msg, after_seq, after_index, page_limit, page.get(), &n) != 0) return -1;
    // Has to come before the last row is looked up, since n - 1 would wrap for an empty page.
    if (n == 0) return 0;
    if (grow_rows(handle, a, n) != 0) return -1;
    // The destination is computed after grow_rows, which may have moved the array.
    memcpy(a->rows + a->count, page.get(), sizeof(KavrinTxnRecord) * n);
    a->count += n;
    const KavrinTxnRecord& last = page.get()[n - 1];
    // Compares the last row with the cursor just sent. If the server answers with a page ending at
    // that same position, the next request would be identical and the loop would not end.
    bool moved = last.batch_seq != after_seq || last.batch_index != after_index;
    after_seq = last.batch_seq;
    after_index = last.batch_index;
    // A page that is not full is the last one. With a limit of 256, 300 rows take two requests
    // (256 and 44), while 512 rows take a third that comes back empty.
    if (!moved || n < page_limit) return 0;
  }
}

}  // namespace

extern "C" {

// Success means that the exchange completed; no reply content is looked at.
int kavrin_ping(KavrinClientHandle* handle) {
  if (handle == nullptr) return -1;
  return client_send_recv(handle, MSG_PING, nullptr, 0, nullptr, 0, nullptr);
}

int kavrin_get_version(KavrinClientHandle* handle, char* buf, size_t size) {
  if (handle == nullptr) return -1;
  if (buf == nullptr || size == 0) {
    client_set_error(handle, "version buffer is required");
    return -1;
  }
  // Set before the exchange so that the caller has a valid empty string even when the call fails.
  buf[0] = '\0';
  char reply[VERSION_REPLY_CAPACITY];
  uint32_t length = 0;
  if (client_send_recv(handle, MSG_VERSION, nullptr, 0, reply, sizeof(reply), &length) != 0) return -1;
  // The text arrives without relying on a terminator, so its length is the reply length, cut to
  // the text maximum and then to size - 1. A buffer of 8 gets at most 7 characters, and a size of
  // 1 yields an empty string with a return of 0. Truncation is not reported.
  size_t n = length < KAVRIN_VERSION_TEXT_MAX ? length : KAVRIN_VERSION_TEXT_MAX;
  if (n > size - 1) n = size - 1;
  memcpy(buf, reply, n);
  buf[n] = '\0';
  return 0;
}

int kavrin_create_ledger(KavrinClientHandle* handle, const uint8_t* record40, uint8_t* out40) {
  return create_record(handle, MSG_LEDGER_CREATE, record40, KAVRIN_LEDGER_RECORD_BYTES, "ledger", out40);
}

int kavrin_get_ledger(KavrinClientHandle* handle, uint32_t ledger_id, uint8_t* out40) {
  return id_and_zero(handle, MSG_LEDGER_GET, ledger_id, KAVRIN_LEDGER_RECORD_BYTES, "ledger", out40);
}

// Returns raw 40-byte wire records back to back, so out needs cap * 40 bytes.
int kavrin_list_ledgers(KavrinClientHandle* handle, uint8_t* out, uint32_t cap, uint32_t* count) {
  return list_records(handle, MSG_LEDGER_LIST, nullptr, 0, out, cap, KAVRIN_LEDGER_RECORD_BYTES,
                      KAVRIN_MAX_REPLY_PAYLOAD, count);
}

int kavrin_ledger_add_source(KavrinClientHandle* handle, uint32_t ledger_id, uint32_t source_id) {
  if (handle == nullptr) return -1;
  uint8_t payload[8];
  put_u32le(payload, ledger_id);
  put_u32le(payload + 4, source_id);
  return client_send_recv(handle, MSG_LEDGER_ADD_SOURCE, payload, sizeof(payload), nullptr, 0, nullptr);
}

int kavrin_ledger_remove_source(KavrinClientHandle* handle, uint32_t ledger_id, uint32_t source_id) {
  if (handle == nullptr) return -1;
  uint8_t payload[8];
  put_u32le(payload, ledger_id);
  put_u32le(payload + 4, source_id);
  return client_send_recv(handle, MSG_LEDGER_REMOVE_SOURCE, payload, sizeof(payload), nullptr, 0, nullptr);
}

// Follows the same truncation rule as list_records but is written out separately, because it sends
// a ledger id and has to convert each id from little-endian to a host integer instead of copying
// bytes.
int kavrin_ledger_list_sources(KavrinClientHandle* handle, uint32_t ledger_id, uint32_t* out, uint32_t cap,
                               uint32_t* count) {
  if (handle == nullptr) return -1;
  if (out == nullptr && cap > 0) {
    client_set_error(handle, "out is required when cap > 0");
    return -1;
  }
  if (count != nullptr) *count = 0;
  uint8_t payload[8];
  put_u32le(payload, ledger_id);
  put_u32le(payload + 4, 0);
  uint32_t capacity = capped_capacity(4, 4, cap, LEDGER_SOURCES_REPLY_MAX);
  Buffer reply = reply_buffer(handle, capacity);
  if (!reply) return -1;
  uint32_t length = 0;
  if (client_send_recv(handle, MSG_LEDGER_LIST_SOURCES, payload, sizeof(payload), reply.get(), capacity, &length) != 0)
    return -1;
  if (length < 4) return short_reply(handle, "ledger sources", length, 4);
  uint32_t n = get_u32le(reply.get());
  uint32_t copied = n < cap ? n : cap;
  // Covers only the ids about to be read. Three ids need 4 + 12 = 16 bytes.
  if (length < 4 + uint64_t(copied) * 4) return short_reply(handle, "ledger sources", length, 4 + copied * 4);
  for (uint32_t i = 0; i < copied; i++)
    out[i] = get_u32le(reply.get() + 4 + size_t(i) * 4);
  if (count != nullptr) *count = copied;
  return 0;
}

int kavrin_ledger_set_expiry(KavrinClientHandle* handle, uint32_t ledger_id, uint64_t value) {
  if (handle == nullptr) return -1;
  // Bytes 4 to 7 are padding that puts the 64-bit value at offset 8; the zero fill defines them.
  uint8_t payload[16] = {};
  put_u32le(payload, ledger_id);
  put_u64le(payload + 8, value);
  return admin_exchange(handle, MSG_LEDGER_SET_EXPIRY, payload, sizeof(payload), nullptr);
}

// Same 16-byte layout as the expiry request, so the message number alone separates the two
// settings. Both go through admin_exchange to keep the server's refusal text.
int kavrin_ledger_set_max_amount(KavrinClientHandle* handle, uint32_t ledger_id, uint64_t value) {
  if (handle == nullptr) return -1;
  uint8_t payload[16] = {};
  put_u32le(payload, ledger_id);
  put_u64le(payload + 8, value);
  return admin_exchange(handle, MSG_LEDGER_SET_MAX_AMOUNT, payload, sizeof(payload), nullptr);
}

int kavrin_create_source(KavrinClientHandle* handle, const uint8_t* record64, uint8_t* out64) {
  return create_record(handle, MSG_SOURCE_CREATE, record64, KAVRIN_SOURCE_RECORD_BYTES, "source", out64);
}

int kavrin_get_source(KavrinClientHandle* handle, uint32_t source_id, uint8_t* out64) {
  return id_and_zero(handle, MSG_SOURCE_GET, source_id, KAVRIN_SOURCE_RECORD_BYTES, "source", out64);
}

int kavrin_list_sources(KavrinClientHandle* handle, uint8_t* out, uint32_t cap, uint32_t* count) {
  return list_records(handle, MSG_SOURCE_LIST, nullptr, 0, out, cap, KAVRIN_SOURCE_RECORD_BYTES,
                      KAVRIN_MAX_REPLY_PAYLOAD, count);
}

int kavrin_set_source_active(KavrinClientHandle* handle, uint32_t source_id, int active, uint8_t* out64) {
  return set_active(handle, MSG_SOURCE_SET_ACTIVE, source_id, active, "source", out64);
}

int kavrin_create_currency(KavrinClientHandle* handle, const uint8_t* record64, uint8_t* out64) {
  return create_record(handle, MSG_CURRENCY_CREATE, record64, KAVRIN_CURRENCY_RECORD_BYTES, "currency", out64);
}

int kavrin_get_currency(KavrinClientHandle* handle, uint32_t code, uint8_t* out64) {
  return id_and_zero(handle, MSG_CURRENCY_GET, code, KAVRIN_CURRENCY_RECORD_BYTES, "currency", out64);
}

int kavrin_list_currencies(KavrinClientHandle* handle, uint8_t* out, uint32_t cap, uint32_t* count) {
  return list_records(handle, MSG_CURRENCY_LIST, nullptr, 0, out, cap, KAVRIN_CURRENCY_RECORD_BYTES,
                      KAVRIN_MAX_REPLY_PAYLOAD, count);
}

int kavrin_set_currency_active(KavrinClientHandle* handle, uint32_t code, int active, uint8_t* out64) {
  return set_active(handle, MSG_CURRENCY_SET_ACTIVE, code, active, "currency", out64);
}

// Creates one account by sending a batch of one, so the answer has two levels: the exchange
// itself, and then the item's status inside a successful reply. Both must be checked before
// reporting success.
int kavrin_create_account(KavrinClientHandle* handle, const KavrinAccount* account) {
  if (handle == nullptr) return -1;
  if (account == nullptr) {
    client_set_error(handle, "account is required");
    return -1;
  }
  uint8_t payload[4 + ACCOUNT_RECORD_BYTES] = {};
  // The batch count; the record follows directly at offset 4.
  put_u32le(payload, 1);
  uint8_t* r = payload + 4;
  kavrin_u128_to_wire(account->account_id, r + AR_ID);
  put_u32le(r + AR_LEDGER, account->ledger);
  put_u32le(r + AR_CURRENCY, account->currency);
  put_u16le(r + AR_TIER, account->tier);
  put_u16le(r + AR_FLAGS, account->flags);
  put_u64le(r + AR_LIMIT_LOW, uint64_t(account->limit_low));
  put_u64le(r + AR_LIMIT_HIGH, uint64_t(account->limit_high));
  // Presence is sent separately from the value, which lets an optional value of 0 be told apart
  // from none. When it is absent the value is sent as 0, so whatever the caller left in opt_value
  // does not reach the server.
  r[AR_HAS_OPT] = account->has_opt_value != 0 ? 1 : 0;
  put_u64le(r + AR_OPT_VALUE, account->has_opt_value != 0 ? account->opt_value : 0);
  uint8_t reply[SINGLE_ACCOUNT_REPLY_CAPACITY];
  uint32_t length = 0;
  if (client_send_recv(handle, MSG_CREATE_ACCOUNT_BATCH, payload, sizeof(payload), reply, sizeof(reply), &length) != 0)
    return -1;
  // The length is compared for equality, not as a minimum, because one item has exactly one count
  // and one status. This check also guarantees that both words read below were received.
  if (length != SINGLE_ACCOUNT_REPLY_BYTES) {
    client_set_error(handle, "bad single-item batch response length: got=%u expected=%u", length,
                     SINGLE_ACCOUNT_REPLY_BYTES);
    return -1;
  }
  uint32_t count = get_u32le(reply);
  if (count != 1) {
    client_set_error(handle, "single-item batch count mismatch: got=%u", count);
    return -1;
  }
  uint32_t status = get_u32le(reply + 4);
  // A duplicate, status 1, counts as success, so the return value alone does not say whether the
  // account was new. Higher statuses are recorded through client_set_item_error, apart from
  // transport errors.
  if (status > STATUS_OK_DUPLICATE) {
    client_set_item_error(handle, int32_t(status));
    return -1;
  }
  return 0;
}

int kavrin_update_account_limit_low(KavrinClientHandle* handle, int64_t value, KavrinAccountKey key) {
  return update_limit(handle, value, key, UPDATE_KIND_LIMIT_LOW);
}

int kavrin_update_account_limit_high(KavrinClientHandle* handle, int64_t value, KavrinAccountKey key) {
  return update_limit(handle, value, key, UPDATE_KIND_LIMIT_HIGH);
}

int kavrin_set_account_active(KavrinClientHandle* handle, int active, KavrinAccountKey key) {
  if (handle == nullptr) return -1;
  uint8_t payload[ACCOUNT_ACTIVE_BYTES] = {};
  encode_key(key, payload);
  // The flag follows the 32-byte key directly, and the remaining 15 bytes stay zero.
  payload[ACCOUNT_KEY_BYTES] = active != 0 ? 1 : 0;
  return client_send_recv(handle, MSG_ACCOUNT_SET_ACTIVE, payload, sizeof(payload), nullptr, 0, nullptr);
}

// Pages by a plain row offset, unlike the transaction lists with their cursors. A null records is
// allowed and still yields total and count, which suits a caller who only wants to know how many
// accounts exist.
int kavrin_list_accounts(KavrinClientHandle* handle, uint32_t offset, uint32_t limit, uint32_t* total,
                         KavrinAccountRecord* records, uint32_t* count) {
  if (handle == nullptr) return -1;
  uint32_t rows = rows_for_limit(limit);
  uint8_t payload[8];
  put_u32le(payload, offset);
  put_u32le(payload + 4, rows);
  Buffer reply = reply_buffer(handle, LIST_ACCOUNTS_REPLY_CAPACITY);
  if (!reply) return -1;
  uint32_t length = 0;
  if (client_send_recv(handle, MSG_LIST_ACCOUNTS, payload, sizeof(payload), reply.get(), LIST_ACCOUNTS_REPLY_CAPACITY,
                       &length) != 0)
    return -1;
  if (length < 8) {
    client_set_error(handle, "short list accounts response");
    return -1;
  }
  // This header holds the total first and the number of rows in this page second; the balance list
  // keeps its row count in the first word instead.
  uint32_t n = get_u32le(reply.get() + 4);
  if (n > rows) {
    client_set_error(handle, "server returned more accounts than requested");
    return -1;
  }
  if (length < 8 + uint64_t(n) * KAVRIN_ACCOUNT_RECORD_WIRE_BYTES) {
    client_set_error(handle, "truncated list accounts response");
    return -1;
  }
  if (records != nullptr) {
    for (uint32_t i = 0; i < n; i++) {
      kavrin_decode_account_record(reply.get() + 8 + size_t(i) * KAVRIN_ACCOUNT_RECORD_WIRE_BYTES, &records[i]);
    }
  }
  // Outputs are written only after all length checks, so a refused reply changes neither total nor
  // count.
  if (total != nullptr) *total = get_u32le(reply.get());
  if (count != nullptr) *count = n;
  return 0;
}

int kavrin_get_balance_min_seq(KavrinClientHandle* handle, uint64_t min_seq, KavrinBalance* out, KavrinAccountKey key) {
  if (handle == nullptr) return -1;
  uint8_t payload[ACCOUNT_KEY_BYTES + 8];
  encode_key(key, payload);
  uint32_t payload_len = ACCOUNT_KEY_BYTES;
  // The sequence is appended only when asked for, giving a 40-byte request instead of 32. A
  // min_seq of 0 therefore means no minimum, and kavrin_get_balance relies on that.
  if (min_seq != 0) {
    put_u64le(payload + ACCOUNT_KEY_BYTES, min_seq);
    payload_len += 8;
  }
  uint8_t reply[KAVRIN_BALANCE_WIRE_BYTES];
  uint32_t length = 0;
  if (client_send_recv(handle, MSG_GET_BALANCE, payload, payload_len, reply, sizeof(reply), &length) != 0) return -1;
  if (length < KAVRIN_BALANCE_WIRE_BYTES) {
    client_set_error(handle, "short balance response");
    return -1;
  }
  if (out != nullptr) kavrin_decode_balance(reply, out);
  return 0;
}

int kavrin_get_balance(KavrinClientHandle* handle, KavrinBalance* out, KavrinAccountKey key) {
  return kavrin_get_balance_min_seq(handle, 0, out, key);
}

// Fetches the balance rows for one ledger and account id. The account id comes as two 64-bit
// halves, high first, and there is no limit or cursor in the request, so the caller has to provide
// enough room up front.
int kavrin_list_account_balances(KavrinClientHandle* handle, uint32_t ledger, uint64_t account_id_high,
                                 uint64_t account_id_low, KavrinBalanceRow* rows, uint32_t cap, uint32_t* count) {
  if (handle == nullptr) return -1;
  if (rows == nullptr && cap > 0) {
    client_set_error(handle, "out_rows is required when cap > 0");
    return -1;
  }
  uint8_t payload[32] = {};
  put_u32le(payload, ledger);
  kavrin_u128_to_wire(kavrin_u128(account_id_high, account_id_low), payload + 16);
  Buffer reply = reply_buffer(handle, LIST_BALANCES_REPLY_CAPACITY);
  if (!reply) return -1;
  uint32_t length = 0;
  if (client_send_recv(handle, MSG_LIST_ACCOUNT_BALANCES, payload, sizeof(payload), reply.get(),
                       LIST_BALANCES_REPLY_CAPACITY, &length) != 0)
    return -1;
  if (length < 8) {
    client_set_error(handle, "short list-account-balances response");
    return -1;
  }
  uint32_t n = get_u32le(reply.get());
  // The reply buffer holds 256 rows, so a larger cap gives no more room than that.
  uint32_t room = cap < KAVRIN_LIST_LIMIT_MAX ? cap : KAVRIN_LIST_LIMIT_MAX;
  // Too many rows is an error here, not a truncation as in the registry lists: with a cap of 10
  // and 12 rows nothing is written. A cap of 0 succeeds only when there are no rows, which also
  // keeps a null rows from being written.
  if (n > room) {
    client_set_error(handle, "list-account-balances response count %u exceeds capacity %u", n, room);
    return -1;
  }
  if (length < 8 + uint64_t(n) * KAVRIN_BALANCE_ROW_WIRE_BYTES) {
    client_set_error(handle, "truncated list-account-balances response");
    return -1;
  }
  for (uint32_t i = 0; i < n; i++) {
    kavrin_decode_balance_row(reply.get() + 8 + size_t(i) * KAVRIN_BALANCE_ROW_WIRE_BYTES, &rows[i]);
  }
  if (count != nullptr) *count = n;
  return 0;
}

// The id is sent as KAVRIN_TRANSFER_ID_BYTES raw bytes with no length check possible here, so the
// caller must supply a buffer of at least that size. A null record still checks that the
// transaction can be fetched.
int kavrin_get_transaction(KavrinClientHandle* handle, const uint8_t* transfer_id, KavrinTxnRecord* record) {
  if (handle == nullptr) return -1;
  if (transfer_id == nullptr) {
    client_set_error(handle, "transfer_id is required");
    return -1;
  }
  Buffer reply = reply_buffer(handle, KAVRIN_TXN_RECORD_WIRE_BYTES);
  if (!reply) return -1;
  uint32_t length = 0;
  if (client_send_recv(handle, MSG_GET_TRANSACTION, transfer_id, KAVRIN_TRANSFER_ID_BYTES, reply.get(),
                       KAVRIN_TXN_RECORD_WIRE_BYTES, &length) != 0)
    return -1;
  if (length < KAVRIN_TXN_RECORD_WIRE_BYTES) {
    client_set_error(handle, "short transaction response");
    return -1;
  }
  if (record != nullptr) kavrin_decode_txn_record(reply.get(), record);
  return 0;
}

// Lets callers look up by their own key without keeping the transfer id: the id is derived
// locally, then the lookup by id does the rest. No request is sent if the derivation fails.
int kavrin_get_transaction_by_key(KavrinClientHandle* handle, uint32_t source_id, uint32_t ledger_id, uint32_t currency,
                                  const char* txn_id, KavrinTxnRecord* record) {
  if (handle == nullptr) return -1;
  uint8_t id[KAVRIN_TRANSFER_ID_BYTES];
  if (kavrin_derive_transfer_id(source_id, ledger_id, currency, txn_id, id) != 0) {
    client_set_error(handle, "failed to derive transfer_id from source/currency/txn_id");
    return -1;
  }
  return kavrin_get_transaction(handle, id, record);
}

int kavrin_get_history_ex(KavrinClientHandle* handle, uint64_t after_seq, uint32_t after_index, uint32_t limit,
                          KavrinTxnRecord* records, uint32_t* count, KavrinAccountKey key) {
  return history(handle, after_seq, after_index, limit, records, count, key);
}

// Starts at index 0 of the given sequence. To resume in the middle of a batch, use the variant
// that takes after_index.
int kavrin_get_history(KavrinClientHandle* handle, uint64_t after_seq, uint32_t limit, KavrinTxnRecord* records,
                       uint32_t* count, KavrinAccountKey key) {
  return history(handle, after_seq, 0, limit, records, count, key);
}

int kavrin_get_account_history(KavrinClientHandle* handle, uint64_t after, uint32_t limit,
                               KavrinAccountHistoryEvent* events, uint32_t* count, KavrinAccountKey key) {
  if (handle == nullptr) return -1;
  // A limit of 0 is the server's default page, so there is always somewhere to put events.
  if (events == nullptr) {
    client_set_error(handle, "out_events is required when limit > 0");
    return -1;
  }
  uint32_t rows = rows_for_limit(limit);
  // Zero-filled because the index word at offset 44 is not written: this history is paged by a
  // single 64-bit position.
  uint8_t payload[CURSOR_REQUEST_BYTES] = {};
  encode_key(key, payload);
  put_u64le(payload + 32, after);
  put_u32le(payload + 40, rows);
  uint32_t capacity = 4 + rows * uint32_t(KAVRIN_ACCOUNT_HISTORY_EVENT_WIRE_BYTES);
  Buffer reply = reply_buffer(handle, capacity);
  if (!reply) return -1;
  uint32_t length = 0;
  if (client_send_recv(handle, MSG_GET_ACCOUNT_HISTORY, payload, sizeof(payload), reply.get(), capacity, &length) != 0)
    return -1;
  if (length < 4) {
    client_set_error(handle, "short account history response");
    return -1;
  }
  uint32_t n = get_u32le(reply.get());
  // The count is compared first with the page asked for and then with the bytes received. Each
  // event copied below is thus inside the reply, and the events array needs room for the effective
  // page.
  if (n > rows || length < 4 + uint64_t(n) * KAVRIN_ACCOUNT_HISTORY_EVENT_WIRE_BYTES) {
    client_set_error(handle, "truncated account history response");
    return -1;
  }
  uint32_t kept = 0;
  for (uint32_t i = 0; i < n; i++) {
    const uint8_t* event = reply.get() + 4 + size_t(i) * KAVRIN_ACCOUNT_HISTORY_EVENT_WIRE_BYTES;
    // Events at or before the cursor are skipped on the client, and the rest are packed from the
    // front. With after = 5 and events at 5, 6 and 7, the caller gets 6 and 7 and a count of 2, so
    // the count can be lower than what the server sent.
    if (get_u64le(event) <= after) continue;
    kavrin_decode_account_history_event(event, &events[kept++]);
  }
  if (count != nullptr) *count = kept;
  return 0;
}

int kavrin_list_transfers(KavrinClientHandle* handle, uint64_t after_seq, uint32_t limit, KavrinTxnRecord* records,
                          uint32_t* count) {
  return list_txns(handle, MSG_LIST_TRANSFERS, after_seq, 0, limit, records, count);
}

int kavrin_list_pending(KavrinClientHandle* handle, uint64_t after_seq, uint32_t limit, KavrinTxnRecord* records,
                        uint32_t* count) {
  return list_txns(handle, MSG_LIST_PENDING, after_seq, 0, limit, records, count);
}

int kavrin_list_rejected(KavrinClientHandle* handle, uint64_t after_seq, uint32_t limit, KavrinTxnRecord* records,
                         uint32_t* count) {
  return list_txns(handle, MSG_LIST_REJECTED, after_seq, 0, limit, records, count);
}

int kavrin_list_transfers_cursor(KavrinClientHandle* handle, uint64_t after_seq, uint32_t after_index, uint32_t limit,
                                 KavrinTxnRecord* records, uint32_t* count) {
  return list_txns(handle, MSG_LIST_TRANSFERS, after_seq, after_index, limit, records, count);
}

int kavrin_list_pending_cursor(KavrinClientHandle* handle, uint64_t after_seq, uint32_t after_index, uint32_t limit,
                               KavrinTxnRecord* records, uint32_t* count) {
  return list_txns(handle, MSG_LIST_PENDING, after_seq, after_index, limit, records, count);
}

int kavrin_list_rejected_cursor(KavrinClientHandle* handle, uint64_t after_seq, uint32_t after_index, uint32_t limit,
                                KavrinTxnRecord* records, uint32_t* count) {
  return list_txns(handle, MSG_LIST_REJECTED, after_seq, after_index, limit, records, count);
}

// The ledger, currency, source and kind filters start at UINT32_MAX and the phase at 255. A struct
// that was merely zeroed sends 0 in those fields, which is a different request, so call this
// before setting the wanted filters.
void kavrin_txn_search_defaults(KavrinTxnSearch* search) {
  if (search == nullptr) return;
  memset(search, 0, sizeof(*search));
  search->limit = KAVRIN_LIST_LIMIT_DEFAULT;
  search->ledger_id = UINT32_MAX;
  search->currency = UINT32_MAX;
  search->source_id = UINT32_MAX;
  search->kind = UINT32_MAX;
  search->phase = 255;
}

int kavrin_search_transactions(KavrinClientHandle* handle, const KavrinTxnSearch* search, KavrinTxnRecord* records,
                               uint32_t* count) {
  if (handle == nullptr) return -1;
  if (search == nullptr || records == nullptr) {
    client_set_error(handle, "search, out_records and client are required");
    return -1;
  }
  // strnlen stops at the end of the array, so an id without a terminator is not read past its
  // field.
  size_t txn_len = strnlen(search->txn_id, sizeof(search->txn_id));
  // Keeps the later copy within the 36 bytes reserved in the request; one byte more would run into
  // the after_index field.
  if (txn_len > KAVRIN_TXN_ID_MAX) {
    client_set_error(handle, "txn_id must be NUL-terminated within %d bytes", int(KAVRIN_TXN_ID_MAX));
    return -1;
  }
  for (size_t i = 0; i < txn_len; i++) {
    unsigned char c = static_cast<unsigned char>(search->txn_id[i]);
    // Accepts '!' to '~' only. An empty id skips the loop and is sent with length 0.
    if (c < 0x21 || c > 0x7E) {
      client_set_error(handle, "txn_id must use printable ASCII (no spaces/control chars)");
      return -1;
    }
  }
  uint32_t rows = rows_for_limit(search->limit);
  uint8_t payload[SEARCH_REQUEST_BYTES] = {};
  put_u64le(payload + SR_AFTER_SEQ, search->after_seq);
  put_u64le(payload + SR_TIME_FROM, search->time_from);
  put_u64le(payload + SR_TIME_TO, search->time_to);
  put_u32le(payload + SR_LIMIT, rows);
  put_u32le(payload + SR_LEDGER, search->ledger_id);
  put_u32le(payload + SR_CURRENCY, search->currency);
  put_u32le(payload + SR_SOURCE, search->source_id);
  put_u32le(payload + SR_KIND, search->kind);
  kavrin_u128_to_wire(search->account_id, payload + SR_ACCOUNT);
  payload[SR_PHASE] = search->phase;
  payload[SR_FLAGS_MASK] = search->flags_mask;
  payload[SR_FLAGS_VALUE] = search->flags_value;
  // The length travels in its own byte because the id is copied without a terminator, and a
  // 36-byte id fills its field completely. The cast loses nothing, since the length was limited
  // above.
  payload[SR_TXN_LEN] = uint8_t(txn_len);
  memcpy(payload + SR_TXN_ID, search->txn_id, txn_len);
  put_u32le(payload + SR_AFTER_INDEX, search->after_index);
  return txn_page(handle, MSG_SEARCH_TRANSFERS, payload, sizeof(payload), rows, records, count, SEARCH_TEXTS);
}

// An empty request selects the plain status, and the receive capacity is limited to that shorter
// form. All verdict pointers are null because none is expected.
int kavrin_get_cluster_status(KavrinClientHandle* handle, KavrinClusterStatus* out) {
  if (handle == nullptr) return -1;
  return cluster_status_exchange(handle, nullptr, 0, CLUSTER_STATUS_BYTES, out, nullptr, nullptr, nullptr, nullptr);
}

int kavrin_get_cluster_readiness(KavrinClientHandle* handle, KavrinClusterStatus* out, uint32_t* ready,
                                 uint32_t* reason) {
  return kavrin_get_cluster_readiness_detail(handle, out, ready, reason, nullptr);
}

// Returns -1 on failure, 0 when the reply carried a readiness verdict and 1 when it held only the
// status. On 1 the status in out is still filled, so callers must check for 0, not merely for a
// non-negative result, before using ready, reason or detail.
int kavrin_get_cluster_readiness_detail(KavrinClientHandle* handle, KavrinClusterStatus* out, uint32_t* ready,
                                        uint32_t* reason, uint32_t* detail) {
  if (handle == nullptr) return -1;
  uint8_t payload[4];
  put_u32le(payload, READINESS_REQUEST);
  int has_verdict = 0;
  if (cluster_status_exchange(handle, payload, sizeof(payload), CLUSTER_STATUS_READY_BYTES, out, &has_verdict, ready,
                              reason, detail) != 0)
    return -1;
  return has_verdict ? 0 : 1;
}

// The payload is passed through as opaque bytes; only a null pointer with a non-zero length is
// refused here.
int kavrin_cluster_reconfig(KavrinClientHandle* handle, const void* payload, uint32_t length) {
  if (handle == nullptr) return -1;
  if (payload == nullptr && length > 0) {
    client_set_error(handle, "reconfig payload is required");
    return -1;
  }
  return admin_exchange(handle, MSG_CLUSTER_RECONFIG, payload, length, nullptr);
}

int kavrin_activate_feature(KavrinClientHandle* handle, uint32_t feature_id) {
  if (handle == nullptr) return -1;
  uint8_t payload[4];
  put_u32le(payload, feature_id);
  return admin_exchange(handle, MSG_FEATURE_ACTIVATE, payload, sizeof(payload), nullptr);
}

int kavrin_cluster_transfer_leadership(KavrinClientHandle* handle, uint32_t target_node_id) {
  if (handle == nullptr) return -1;
  uint8_t payload[4];
  put_u32le(payload, target_node_id);
  return admin_exchange(handle, MSG_TRANSFER_LEADERSHIP, payload, sizeof(payload), nullptr);
}

// On success out receives the first word of the reply, if there is one.
int kavrin_cluster_promote_standby(KavrinClientHandle* handle, const char* group, uint32_t* out) {
  if (handle == nullptr) return -1;
  if (group == nullptr || group[0] == '\0') {
    client_set_error(handle, "promote-standby: group is required");
    return -1;
  }
  size_t n = strlen(group);
  // The bound guarantees that the cast to uint32_t below keeps the full length. The name is sent
  // without its terminator, so the payload length is what delimits it.
  if (n > KAVRIN_MAX_REPLY_PAYLOAD) {
    client_set_error(handle, "promote-standby: group of %zu bytes is too long", n);
    return -1;
  }
  return admin_exchange(handle, MSG_CLUSTER_PROMOTE_STANDBY, group, uint32_t(n), out);
}

// Collects every posted row, and the pending ones on request, before keep is applied. Cost and
// memory therefore follow the size of the whole list, not the number of rows kept.
int kavrin_list_transfers_extended(KavrinClientHandle* handle, uint32_t keep, uint32_t page_limit, int include_pending,
                                   KavrinTxnRecord** rows_out, uint32_t* count_out) {
  // Null output pointers return -1 without an error text, even when the handle is valid.
  if (handle == nullptr || rows_out == nullptr || count_out == nullptr) return -1;
  *rows_out = nullptr;
  *count_out = 0;
  if (keep == 0) return 0;
  // Brings the page size into the 1 to 256 range that collect_txn_rows needs. Here 0 means 256,
  // not the server's default of 100.
  uint32_t limit = page_limit >= 1 && page_limit <= KAVRIN_LIST_LIMIT_MAX ? page_limit : KAVRIN_LIST_LIMIT_MAX;
  RowArray a;
  std::unique_ptr<KavrinTxnRecord, FreeDeleter> owner;
  int rc = collect_txn_rows(handle, MSG_LIST_TRANSFERS, limit, &a);
  // Pending rows are appended to the same array, so the finishing step sees both lists together.
  // The second walk starts its own cursor from the beginning.
  if (rc == 0 && include_pending) rc = collect_txn_rows(handle, MSG_LIST_PENDING, limit, &a);
  // Ownership is taken only once the array has stopped growing, as each realloc may change the
  // address. It comes before the rc test so that rows gathered before a failure are freed as well.
  owner.reset(a.rows);
  if (rc != 0) return -1;
  // Works on the array in place and may change a.count, so the count has to be read again
  // afterwards.
  if (kavrin_txn_rows_finish(a.rows, &a.count, keep) != 0) {
    client_set_error(handle, "OOM");
    return -1;
  }
  // An empty result leaves the outputs at null and 0, while owner frees any block that was
  // allocated. Otherwise the block passes to the caller, who must release it.
  if (a.count == 0) return 0;
  *rows_out = owner.release();
  *count_out = a.count;
  return 0;
}

// Builds on the extended listing, so keep counts transaction rows before grouping, not groups. The
// number of groups returned can therefore differ from keep.
int kavrin_list_wrapped_transactions(KavrinClientHandle* handle, uint32_t keep, uint32_t page_limit,
                                     int include_pending, KavrinWrappedTransaction** groups_out, uint32_t* count_out) {
  if (handle == nullptr || groups_out == nullptr || count_out == nullptr) return -1;
  *groups_out = nullptr;
  *count_out = 0;
  KavrinTxnRecord* rows = nullptr;
  uint32_t row_count = 0;
  if (kavrin_list_transfers_extended(handle, keep, page_limit, include_pending, &rows, &row_count) != 0) return -1;
  // Takes over the block handed out by the listing, so the flat rows are freed on every way out,
  // including a failed grouping.
  std::unique_ptr<KavrinTxnRecord, FreeDeleter> owner(rows);
  if (row_count == 0) return 0;
  if (kavrin_group_wrapped_transactions(rows, row_count, groups_out, count_out) != 0) {
    client_set_error(handle, "OOM");
    return -1;
  }
  return 0;
}

}  // extern "C"
