// Reply and record decoders of the client library, and the pure row passes of the extended and wrapped listings
// (keep the newest rows, remove repeats, group rows into transactions with legs).
// Invariant: a reply is trusted only after its count and exact length are checked; every id read from the wire
// becomes {high, low}; the row passes allocate everything before they change a row, so a failure leaves the
// caller's rows as they were and frees whatever was built.
// Callers: the typed request calls and the listing calls of the client library.
#include "kavrin_records_internal.h"

#include <stdlib.h>
#include <string.h>

#include <new>
#include <unordered_map>
#include <vector>

#include "cluster/ledger_cluster_status.h"  // the shared status layout; header-only, no engine code
#include "kavrin_client_internal.h"

namespace {

// The decoded records are the library's public layout; pin it so C callers and this file agree.
static_assert(sizeof(KavrinU128) == 16);
static_assert(sizeof(KavrinTransferResult) == KAVRIN_WIRE_TRANSFER_RESULT_BYTES);
static_assert(sizeof(KavrinTieredResult) == KAVRIN_WIRE_TIERED_RESULT_BYTES);
// The public struct and the wire record have the same size and the same offsets here, yet the
// decoders still copy field by field, because the wire numbers are little-endian and a record may
// start at an address not aligned for the struct.
static_assert(offsetof(KavrinTransferResult, transfer_id) == 56 && offsetof(KavrinTransferResult, batch_index) == 88);
static_assert(offsetof(KavrinTieredResult, transfer_id) == 24 && offsetof(KavrinTieredResult, batch_index) == 120);
// This layout does not mirror the stored record: the text sits at 100 here but at 102 on the wire,
// and the currency at 236 here but at 228 there. A whole-record memcpy would therefore scramble
// the fields, so the decoder goes through the TX_ offsets.
static_assert(offsetof(KavrinTxnRecord, txn_id) == 100 && offsetof(KavrinTxnRecord, debit_credits_posted) == 144);
static_assert(offsetof(KavrinTxnRecord, currency) == 236 && sizeof(KavrinTxnRecord) == 240);
static_assert(sizeof(KavrinAccountRecord) == 120 && offsetof(KavrinAccountRecord, created_at) == 96);
static_assert(offsetof(KavrinAccountRecord, has_opt_value) == 105 && offsetof(KavrinAccountRecord, opt_value) == 112);
static_assert(sizeof(KavrinBalance) == KAVRIN_BALANCE_WIRE_BYTES);
static_assert(sizeof(KavrinBalanceRow) == KAVRIN_BALANCE_ROW_WIRE_BYTES);
static_assert(sizeof(KavrinAccountHistoryEvent) == KAVRIN_ACCOUNT_HISTORY_EVENT_WIRE_BYTES);
static_assert(offsetof(KavrinAccountHistoryEvent, kind_which) == 72);
static_assert(sizeof(KavrinWrappedLeg) == 104 && sizeof(KavrinWrappedTransaction) == 104);
static_assert(CLUSTER_STATUS_BYTES == 56 && CLUSTER_STATUS_READY_BYTES == 72);

// Batch reply container: u32 count, count u32 statuses, count records.
constexpr uint32_t BATCH_COUNT_BYTES = 4;
constexpr uint32_t BATCH_STATUS_BYTES = 4;

// Result record offsets (plain).
constexpr size_t RS_PHASE = 0;
constexpr size_t RS_BATCH_SEQ = 8;
constexpr size_t RS_TIMESTAMP = 16;
constexpr size_t RS_DEBIT_POSTED = 24;
constexpr size_t RS_DEBIT_AVAILABLE = 32;
constexpr size_t RS_CREDIT_POSTED = 40;
constexpr size_t RS_CREDIT_AVAILABLE = 48;
constexpr size_t RS_TRANSFER_ID = 56;
constexpr size_t RS_BATCH_INDEX = 88;
// Result record offsets (tiered).
constexpr size_t TS_PHASE = 0;
constexpr size_t TS_BATCH_SEQ = 8;
constexpr size_t TS_TIMESTAMP = 16;
// The tiered record puts the id before the balances, while the plain one has the balances at 24
// and the id at 56. The two offset sets cannot be swapped, although phase, batch_seq and timestamp
// match.
constexpr size_t TS_TRANSFER_ID = 24;
constexpr size_t TS_BALANCES = 56;  // four (posted, available) pairs in leg order
constexpr size_t TS_BATCH_INDEX = 120;
static_assert(RS_BATCH_INDEX + 8 == KAVRIN_WIRE_TRANSFER_RESULT_BYTES);
// Four pairs of two 8-byte values take 64 bytes, so balances starting at 56 end at 120, where the
// batch index begins. The index is read as 4 bytes and the last 4 bytes of the record are not
// read.
static_assert(TS_BALANCES + 4 * 16 == TS_BATCH_INDEX && TS_BATCH_INDEX + 8 == KAVRIN_WIRE_TIERED_RESULT_BYTES);

// Stored history record offsets.
constexpr size_t TX_TRANSFER_ID = 0;
constexpr size_t TX_DEBIT_ACCOUNT = 32;
constexpr size_t TX_CREDIT_ACCOUNT = 48;
constexpr size_t TX_BATCH_SEQ = 64;
constexpr size_t TX_TIMESTAMP = 72;
constexpr size_t TX_AMOUNT = 80;
constexpr size_t TX_LEDGER = 88;
constexpr size_t TX_SOURCE = 96;
constexpr size_t TX_PHASE = 100;
constexpr size_t TX_FLAGS = 101;
constexpr size_t TX_TXN_ID = 102;
constexpr size_t TX_TXN_ID_LEN = 139;
constexpr size_t TX_STATUS = 140;
constexpr size_t TX_DEBIT_CREDITS_POSTED = 144;
constexpr size_t TX_DEBIT_DEBITS_POSTED = 152;
constexpr size_t TX_CREDIT_CREDITS_POSTED = 160;
constexpr size_t TX_CREDIT_DEBITS_POSTED = 168;
constexpr size_t TX_DEBIT_AVAILABLE = 176;
constexpr size_t TX_CREDIT_AVAILABLE = 184;
constexpr size_t TX_RELATED_ID = 192;
constexpr size_t TX_RELATED_PRESENT = 224;
constexpr size_t TX_CURRENCY = 228;
constexpr size_t TX_BATCH_INDEX = 232;
constexpr size_t TX_REASON_CODE = 236;
// With 36 text bytes from offset 102 the text ends before 138, which leaves the length byte at 139
// clear of it.
static_assert(TX_TXN_ID + KAVRIN_TXN_ID_MAX < TX_TXN_ID_LEN && TX_REASON_CODE + 4 <= KAVRIN_TXN_RECORD_WIRE_BYTES);

// Stored account record offsets.
constexpr size_t AC_ID = 0;
constexpr size_t AC_LEDGER_CURRENCY = 16;
constexpr size_t AC_TIER_FLAGS = 24;
constexpr size_t AC_CREDITS_POSTED = 32;  // then debits posted, the two pending, two limits, record seq, unused
constexpr size_t AC_CREATED_AT = 96;
constexpr size_t AC_BYTE_104 = 104;
constexpr size_t AC_HAS_VALUE = 105;
constexpr size_t AC_VALUE = 112;
// Eight 8-byte words from offset 32 end at 96, where created_at starts. The value slot is counted
// as 16 bytes, of which the decoder reads the first 8.
static_assert(AC_CREDITS_POSTED + 8 * 8 == AC_CREATED_AT && AC_VALUE + 16 == KAVRIN_ACCOUNT_RECORD_WIRE_BYTES);

// Account history event offsets.
constexpr size_t EV_POSITION = 0;
constexpr size_t EV_LEDGER_CURRENCY = 8;
constexpr size_t EV_ID = 16;
constexpr size_t EV_LIMITS = 32;  // old low, old high, new low, new high
constexpr size_t EV_VALUE = 64;
constexpr size_t EV_KIND_WHICH = 72;
constexpr size_t EV_HAS_VALUE = 74;
static_assert(EV_HAS_VALUE + 6 == KAVRIN_ACCOUNT_HISTORY_EVENT_WIRE_BYTES);

// Balance row offsets.
constexpr size_t BR_LEDGER = 0;
constexpr size_t BR_CURRENCY = 4;
constexpr size_t BR_TIER = 8;
constexpr size_t BR_FLAGS = 10;
constexpr size_t BR_BALANCE = 16;
static_assert(BR_BALANCE + KAVRIN_BALANCE_WIRE_BYTES == KAVRIN_BALANCE_ROW_WIRE_BYTES);

// The cast keeps the bit pattern, so eight 0xFF bytes read as -1.
int64_t get_i64le(const uint8_t* p) { return static_cast<int64_t>(get_u64le(p)); }

// The status is passed in because the reply keeps statuses in their own array ahead of the
// records. Clearing the struct first gives padding and any field not set below a fixed value of
// zero instead of whatever the caller's memory held.
void decode_transfer_result(const uint8_t* in, int32_t status, KavrinTransferResult* out) {
  memset(out, 0, sizeof(*out));
  out->phase = in[RS_PHASE];
  out->status = status;
  out->batch_seq = get_u64le(in + RS_BATCH_SEQ);
  out->timestamp = get_u64le(in + RS_TIMESTAMP);
  out->debit_posted = get_i64le(in + RS_DEBIT_POSTED);
  out->debit_available = get_i64le(in + RS_DEBIT_AVAILABLE);
  out->credit_posted = get_i64le(in + RS_CREDIT_POSTED);
  out->credit_available = get_i64le(in + RS_CREDIT_AVAILABLE);
  memcpy(out->transfer_id, in + RS_TRANSFER_ID, KAVRIN_TRANSFER_ID_BYTES);
  out->batch_index = get_u32le(in + RS_BATCH_INDEX);
}

void decode_tiered_result(const uint8_t* in, int32_t status, KavrinTieredResult* out) {
  memset(out, 0, sizeof(*out));
  out->phase = in[TS_PHASE];
  out->status = status;
  out->batch_seq = get_u64le(in + TS_BATCH_SEQ);
  out->timestamp = get_u64le(in + TS_TIMESTAMP);
  memcpy(out->transfer_id, in + TS_TRANSFER_ID, KAVRIN_TRANSFER_ID_BYTES);
  // The order of these pointers is the wire order, so it must change together with the record
  // layout. For example, i = 3 reads offset 56 + 24 = 80 and fills credit_position_available.
  int64_t* const pairs[8] = {&out->debit_position_posted,    &out->debit_position_available,
                             &out->credit_position_posted,   &out->credit_position_available,
                             &out->debit_settlement_posted,  &out->debit_settlement_available,
                             &out->credit_settlement_posted, &out->credit_settlement_available};
  for (size_t i = 0; i < 8; i++)
    *pairs[i] = get_i64le(in + TS_BALANCES + 8 * i);
  out->batch_index = get_u32le(in + TS_BATCH_INDEX);
}

// The texts of one reply kind.
struct BatchTexts {
  // These are format strings whose conversions must match the arguments in check_batch_container:
  // %u here, then %zu and %u for the count text, then %u and %zu for the length text. The compiler
  // warning for non-literal formats is switched off there, so a mismatch may go unreported.
  const char* too_short;
  const char* count_mismatch;
  const char* bad_length;
};
constexpr BatchTexts PLAIN_TEXTS = {"bad transfer batch response: too short for count (plen=%u)",
                                    "transfer batch count mismatch: expected=%zu got=%u",
                                    "bad transfer batch response length: got=%u expected=%zu"};
constexpr BatchTexts TIERED_TEXTS = {"bad tiered batch response: too short for count (plen=%u)",
                                     "tiered batch count mismatch: expected=%zu got=%u",
                                     "bad tiered batch response length: got=%u expected=%zu"};

// The container checks shared by both kinds; 0 when the payload holds exactly expected_count items.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
int check_batch_container(KavrinClientHandle* handle, const uint8_t* payload, uint32_t length, size_t expected_count,
                          size_t record_bytes, const BatchTexts& texts) {
  if (payload == nullptr || length < BATCH_COUNT_BYTES) {
    client_set_error(handle, texts.too_short, length);
    return -1;
  }
  // The count may be read now that at least 4 bytes are known to be present. It is compared with
  // the number of items the caller expects before it is used in any size calculation.
  uint32_t count = get_u32le(payload);
  if (count != expected_count) {
    client_set_error(handle, texts.count_mismatch, expected_count, count);
    return -1;
  }
  // count fits in 32 bits and an item is at most 132 bytes, so this cannot overflow 64 bits.
  size_t expected_length = BATCH_COUNT_BYTES + size_t(count) * (BATCH_STATUS_BYTES + record_bytes);
  // The match must be exact, so trailing bytes are refused as well as missing ones. A plain reply
  // with 3 items needs 4 + 3 * (4 + 96) = 304 bytes, and a tiered one with 2 items needs 4 + 2 *
  // (4 + 128) = 268.
  if (length != expected_length) {
    client_set_error(handle, texts.bad_length, length, expected_length);
    return -1;
  }
  return 0;
}
#pragma GCC diagnostic pop

// Absolute value of a leg's amount; the most negative amount counts as the largest.
int64_t absolute_amount(int64_t amount) {
  // Negating INT64_MIN overflows, which is undefined for signed integers, so this value is handled
  // before the negation below. The result is thus never negative, which saturating_add depends on.
  if (amount == INT64_MIN) return INT64_MAX;
  return amount < 0 ? -amount : amount;
}

// The addend must not be negative, otherwise INT64_MAX - addend could itself overflow. Testing the
// remaining room before adding avoids the overflow: a total of INT64_MAX - 5 plus 10 gives
// INT64_MAX.
int64_t saturating_add(int64_t total, int64_t addend) {
  return total > INT64_MAX - addend ? INT64_MAX : total + addend;
}

// Identity of a row for the repeat removal: transfer id, batch_seq and phase.
struct RowKey {
  // Status is not part of the identity, so two rows that differ in status but agree on these three
  // fields count as the same row.
  uint8_t transfer_id[KAVRIN_TRANSFER_ID_BYTES];
  uint64_t batch_seq;
  uint8_t phase;
  bool operator==(const RowKey& other) const {
    return batch_seq == other.batch_seq && phase == other.phase &&
           memcmp(transfer_id, other.transfer_id, sizeof(transfer_id)) == 0;
  }
};

// Identity of a wrapped transaction: source, ledger and the first 36 bytes of the txn_id field.
struct GroupKey {
  uint32_t source_id;
  uint32_t ledger;
  char txn_id[KAVRIN_TXN_ID_MAX];
  bool operator==(const GroupKey& other) const {
    return source_id == other.source_id && ledger == other.ledger && memcmp(txn_id, other.txn_id, sizeof(txn_id)) == 0;
  }
};

// Passing an earlier result as the third argument continues that hash, so a key made of several
// fields hashes as if its bytes were laid end to end. Integers are hashed in the machine's own
// byte order, so the values suit in-memory maps and not storage or exchange.
uint64_t fnv1a(const void* data, size_t len, uint64_t hash = 1469598103934665603ull) {
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < len; i++)
    hash = (hash ^ bytes[i]) * 1099511628211ull;
  return hash;
}

// The fields are hashed one at a time because RowKey has padding after phase that row_key never
// sets. Hashing the whole struct could give equal keys different hashes, and repeats would then be
// missed.
struct RowKeyHash {
  size_t operator()(const RowKey& key) const {
    uint64_t hash = fnv1a(key.transfer_id, sizeof(key.transfer_id));
    hash = fnv1a(&key.batch_seq, sizeof(key.batch_seq), hash);
    return size_t(fnv1a(&key.phase, 1, hash));
  }
};

struct GroupKeyHash {
  size_t operator()(const GroupKey& key) const {
    uint64_t hash = fnv1a(&key.source_id, sizeof(key.source_id));
    hash = fnv1a(&key.ledger, sizeof(key.ledger), hash);
    return size_t(fnv1a(key.txn_id, sizeof(key.txn_id), hash));
  }
};

RowKey row_key(const KavrinTxnRecord& row) {
  RowKey key;
  memcpy(key.transfer_id, row.transfer_id, sizeof(key.transfer_id));
  key.batch_seq = row.batch_seq;
  key.phase = row.phase;
  return key;
}

GroupKey group_key(const KavrinTxnRecord& row) {
  GroupKey key;
  key.source_id = row.source_id;
  key.ledger = row.ledger;
  // The copy takes the full field width whatever the text length, so equal texts match only if the
  // bytes after the terminator are equal too. kavrin_decode_txn_record ensures this by clearing
  // the record before it copies the text.
  memcpy(key.txn_id, row.txn_id, sizeof(key.txn_id));
  return key;
}

constexpr uint32_t GROUPS_INITIAL = 64;
constexpr uint32_t LEGS_INITIAL = 4;

// Grows a malloc'd array to hold need items (doubling from initial); false when memory ran out or the count
// would pass 32 bits, with the array untouched.
template <typename T>
bool grow_array(T** items, uint32_t* capacity, uint32_t need, uint32_t initial) {
  // The existing capacity is reused when it suffices. Otherwise a first request for 1 leg
  // allocates 4, and a request for a 65th group with 64 allocated grows the array to 128.
  if (need <= *capacity) return true;
  uint64_t next = *capacity == 0 ? initial : uint64_t(*capacity) * 2;
  if (next < need) next = need;
  if (next > UINT32_MAX) next = UINT32_MAX;
  if (next < need) return false;
  // realloc may move the block, so pointers into the old array must not be used after a successful
  // call. It also moves raw bytes, so T must be a plain C-style type. On failure the old block
  // stays valid and still belongs to the caller.
  void* grown = realloc(*items, size_t(next) * sizeof(T));
  if (grown == nullptr) return false;
  *items = static_cast<T*>(grown);
  *capacity = uint32_t(next);
  return true;
}

// Each entry below count must have legs either null or from malloc. The grouping pass meets this
// by clearing an entry as soon as it is counted.
void free_groups(KavrinWrappedTransaction* groups, uint32_t count) {
  if (groups == nullptr) return;
  for (uint32_t i = 0; i < count; i++)
    free(groups[i].legs);
  free(groups);
}

// One batch reply of either result kind: the container checked, then each record decoded with its status.
template <typename Result>
int decode_batch_response(KavrinClientHandle* handle, const uint8_t* payload, uint32_t length, size_t expected_count,
                          Result* results, uint32_t record_bytes, const BatchTexts& texts,
                          void (*decode)(const uint8_t*, int32_t, Result*)) {
  // The container check comes first, so a malformed reply is reported as such even when results is
  // null. No result is written until both checks have passed.
  if (check_batch_container(handle, payload, length, expected_count, record_bytes, texts) != 0) return -1;
  // Null results are accepted for an expected count of zero, where a valid reply is just the 4
  // count bytes.
  if (expected_count > 0 && results == nullptr) {
    client_set_error(handle, "results are required");
    return -1;
  }
  const uint8_t* statuses = payload + BATCH_COUNT_BYTES;
  // Records begin at 4 + 4 * count, which for 2 items is offset 12 and not a multiple of 8. They
  // are therefore handled as bytes and not cast to a struct.
  const uint8_t* records = statuses + expected_count * BATCH_STATUS_BYTES;
  for (size_t i = 0; i < expected_count; i++)
    decode(records + i * record_bytes, static_cast<int32_t>(get_u32le(statuses + i * BATCH_STATUS_BYTES)), &results[i]);
  return 0;
}

}  // namespace

// The low half comes first on the wire while kavrin_u128 takes the high half first, hence the
// crossed offsets. A first byte of 1 followed by fifteen zeros becomes high 0, low 1.
KavrinU128 kavrin_u128_from_wire(const uint8_t in[16]) { return kavrin_u128(get_u64le(in + 8), get_u64le(in)); }

// Exact inverse of kavrin_u128_from_wire; the two must keep the same half order or ids would not
// survive a round trip.
void kavrin_u128_to_wire(KavrinU128 id, uint8_t out[16]) {
  put_u64le(out, id.low);
  put_u64le(out + 8, id.high);
}

int kavrin_decode_transfer_batch_response(KavrinClientHandle* handle, const uint8_t* payload, uint32_t length,
                                          size_t expected_count, KavrinTransferResult* results) {
  return decode_batch_response(handle, payload, length, expected_count, results, KAVRIN_WIRE_TRANSFER_RESULT_BYTES,
                               PLAIN_TEXTS, decode_transfer_result);
}

int kavrin_decode_tiered_batch_response(KavrinClientHandle* handle, const uint8_t* payload, uint32_t length,
                                        size_t expected_count, KavrinTieredResult* results) {
  return decode_batch_response(handle, payload, length, expected_count, results, KAVRIN_WIRE_TIERED_RESULT_BYTES,
                               TIERED_TEXTS, decode_tiered_result);
}

void kavrin_decode_txn_record(const uint8_t record[KAVRIN_TXN_RECORD_WIRE_BYTES], KavrinTxnRecord* out) {
  // Clearing matters beyond padding: the unused tail of txn_id has to be zero, since group_key
  // compares the full field and not just the text.
  memset(out, 0, sizeof(*out));
  memcpy(out->transfer_id, record + TX_TRANSFER_ID, KAVRIN_TRANSFER_ID_BYTES);
  out->debit_account_id = kavrin_u128_from_wire(record + TX_DEBIT_ACCOUNT);
  out->credit_account_id = kavrin_u128_from_wire(record + TX_CREDIT_ACCOUNT);
  out->source_id = get_u32le(record + TX_SOURCE);
  out->batch_seq = get_u64le(record + TX_BATCH_SEQ);
  out->timestamp = get_u64le(record + TX_TIMESTAMP);
  out->amount = get_i64le(record + TX_AMOUNT);
  out->ledger = get_u32le(record + TX_LEDGER);
  // A damaged length byte must not carry the copy past the field.
  uint8_t txn_id_len = record[TX_TXN_ID_LEN];
  // A length byte of 200 is cut to 36, and the cut value is also what txn_id_len reports. The
  // terminator then lands at index 36 at most, so the field needs room for 37 bytes.
  if (txn_id_len > KAVRIN_TXN_ID_MAX) txn_id_len = KAVRIN_TXN_ID_MAX;
  memcpy(out->txn_id, record + TX_TXN_ID, txn_id_len);
  out->txn_id[txn_id_len] = '\0';
  out->txn_id_len = txn_id_len;
  out->phase = record[TX_PHASE];
  out->flags = record[TX_FLAGS];
  out->status = record[TX_STATUS];
  out->debit_credits_posted = get_i64le(record + TX_DEBIT_CREDITS_POSTED);
  out->debit_debits_posted = get_i64le(record + TX_DEBIT_DEBITS_POSTED);
  out->credit_credits_posted = get_i64le(record + TX_CREDIT_CREDITS_POSTED);
  out->credit_debits_posted = get_i64le(record + TX_CREDIT_DEBITS_POSTED);
  out->debit_available_after = get_i64le(record + TX_DEBIT_AVAILABLE);
  out->credit_available_after = get_i64le(record + TX_CREDIT_AVAILABLE);
  memcpy(out->related_id, record + TX_RELATED_ID, KAVRIN_TRANSFER_ID_BYTES);
  out->related_id_present = record[TX_RELATED_PRESENT];
  out->batch_index = get_u32le(record + TX_BATCH_INDEX);
  out->reason_code = get_u32le(record + TX_REASON_CODE);
  out->currency = get_u32le(record + TX_CURRENCY);
}

void kavrin_decode_account_record(const uint8_t record[KAVRIN_ACCOUNT_RECORD_WIRE_BYTES], KavrinAccountRecord* out) {
  memset(out, 0, sizeof(*out));
  out->account_id = kavrin_u128_from_wire(record + AC_ID);
  out->ledger_currency = get_u64le(record + AC_LEDGER_CURRENCY);
  out->tier_flags = get_u32le(record + AC_TIER_FLAGS);
  // Six consecutive signed words from offset 32, so i = 5 reads offset 72 into limit_high. The two
  // words after them, at 80 and 88, are unsigned and are read separately.
  int64_t* const words[6] = {&out->credits_posted, &out->debits_posted, &out->credits_pending,
                             &out->debits_pending, &out->limit_low,     &out->limit_high};
  for (size_t i = 0; i < 6; i++)
    *words[i] = get_i64le(record + AC_CREDITS_POSTED + 8 * i);
  out->record_seq = get_u64le(record + AC_CREDITS_POSTED + 48);
  out->reserved1 = get_u64le(record + AC_CREDITS_POSTED + 56);
  out->created_at = get_u64le(record + AC_CREATED_AT);
  out->reserved2 = record[AC_BYTE_104];
  // Any nonzero flag byte becomes 1, so callers can compare with 1. When the flag is 0 the value
  // is reported as 0 and the bytes in its slot are ignored.
  out->has_opt_value = record[AC_HAS_VALUE] != 0 ? 1 : 0;
  out->opt_value = out->has_opt_value ? get_u64le(record + AC_VALUE) : 0;
}

// There is no clearing here because each of the six fields is assigned. kavrin_decode_balance_row
// relies on this to fill its nested balance in place.
void kavrin_decode_balance(const uint8_t in[KAVRIN_BALANCE_WIRE_BYTES], KavrinBalance* out) {
  out->credits_posted = get_i64le(in + 0);
  out->debits_posted = get_i64le(in + 8);
  out->credits_pending = get_i64le(in + 16);
  out->debits_pending = get_i64le(in + 24);
  out->posted_balance = get_i64le(in + 32);
  out->available_balance = get_i64le(in + 40);
}

void kavrin_decode_balance_row(const uint8_t row[KAVRIN_BALANCE_ROW_WIRE_BYTES], KavrinBalanceRow* out) {
  memset(out, 0, sizeof(*out));
  out->ledger = get_u32le(row + BR_LEDGER);
  out->currency = get_u32le(row + BR_CURRENCY);
  out->tier = get_u16le(row + BR_TIER);
  out->flags = get_u16le(row + BR_FLAGS);
  kavrin_decode_balance(row + BR_BALANCE, &out->balance);
}

void kavrin_decode_account_history_event(const uint8_t event[KAVRIN_ACCOUNT_HISTORY_EVENT_WIRE_BYTES],
                                         KavrinAccountHistoryEvent* out) {
  memset(out, 0, sizeof(*out));
  out->position = get_u64le(event + EV_POSITION);
  out->ledger_currency = get_u64le(event + EV_LEDGER_CURRENCY);
  out->account_id = kavrin_u128_from_wire(event + EV_ID);
  out->old_limit_low = get_i64le(event + EV_LIMITS);
  out->old_limit_high = get_i64le(event + EV_LIMITS + 8);
  out->new_limit_low = get_i64le(event + EV_LIMITS + 16);
  out->new_limit_high = get_i64le(event + EV_LIMITS + 24);
  // Same rule as in the account record: the flag is reduced to 0 or 1, and the value slot is read
  // only when the flag is set.
  out->has_opt_value = event[EV_HAS_VALUE] != 0 ? 1 : 0;
  out->opt_value = out->has_opt_value ? get_u64le(event + EV_VALUE) : 0;
  out->kind_which = get_u16le(event + EV_KIND_WHICH);
}

int kavrin_decode_cluster_status(const uint8_t* reply, size_t length, ClusterStatus* status_out, int* has_verdict,
                                 uint32_t* ready, uint32_t* reason, uint32_t* detail) {
  // Cleared before decoding, so a reply that fails to decode also reports no verdict. ready,
  // reason and detail are left untouched unless a verdict is found, so a caller must look at
  // has_verdict before using them.
  if (has_verdict != nullptr) *has_verdict = 0;
  if (cluster_status_decode(reply, length, status_out) != 0) return -1;
  uint32_t verdict_ready = 0;
  uint32_t verdict_reason = 0;
  uint32_t verdict_detail = 0;
  // A result other than 1 means there is no verdict to report and is not an error: the call still
  // returns 0 with the status filled in. The local copies let each output pointer be null
  // independently.
  if (cluster_ready_trailer_decode(reply, length, &verdict_ready, &verdict_reason, &verdict_detail) == 1) {
    if (has_verdict != nullptr) *has_verdict = 1;
    if (ready != nullptr) *ready = verdict_ready;
    if (reason != nullptr) *reason = verdict_reason;
    if (detail != nullptr) *detail = verdict_detail;
  }
  return 0;
}

// Works in place on rows ordered oldest first, since the tail of the array is what is kept. On -1
// both rows and *count are unchanged. A keep of 0 empties the list.
int kavrin_txn_rows_finish(KavrinTxnRecord* rows, uint32_t* count, uint32_t keep) {
  if (count == nullptr || (rows == nullptr && *count != 0)) return -1;
  // With 5 rows and keep 4, first is 1 and considered is 4. The cut happens before repeats are
  // removed, so the final count can be lower than keep.
  uint32_t first = *count > keep ? *count - keep : 0;
  uint32_t considered = *count - first;
  // Pass 1 (the only one that allocates): where each considered row lands.
  std::vector<uint32_t> destination;
  uint32_t kept = 0;
  try {
    destination.resize(considered);
    std::unordered_map<RowKey, uint32_t, RowKeyHash> kept_at;
    kept_at.reserve(considered);
    for (uint32_t i = 0; i < considered; i++) {
      // A new key gets the next free slot, while a repeated key returns the slot of its first
      // occurrence. For considered rows B, C, B again, D the destinations are 0, 1, 0, 2 and kept
      // ends at 3.
      auto [slot, inserted] = kept_at.try_emplace(row_key(rows[first + i]), kept);
      destination[i] = slot->second;
      if (inserted) kept++;
    }
  } catch (const std::bad_alloc&) {
    return -1;
  }
  // Pass 2: destination[i] <= i, and every slot written before step i is below i, so no row is overwritten
  // before it is read; a repeat overwrites its earlier twin in place.
  for (uint32_t i = 0; i < considered; i++) {
    // Continuing that example, the result is the later B, then C, then D: a repeat keeps the first
    // position but the last contents. The test skips copying a row onto itself, which happens when
    // nothing was cut and no repeat came before it.
    if (destination[i] != first + i) rows[destination[i]] = rows[first + i];
  }
  *count = kept;
  return 0;
}

// Groups come out in order of first appearance and legs in row order, with rows of one transaction
// free to lie apart. On success the caller owns the array and releases it with
// kavrin_free_wrapped_transactions.
int kavrin_group_wrapped_transactions(const KavrinTxnRecord* rows, uint32_t count,
                                      KavrinWrappedTransaction** groups_out, uint32_t* group_count_out) {
  if (groups_out == nullptr || group_count_out == nullptr) return -1;
  *groups_out = nullptr;
  *group_count_out = 0;
  // No rows is a success with a null array and a count of 0, and rows may then be null. The
  // outputs were cleared above, so the failure paths below also leave them empty.
  if (count == 0) return 0;
  if (rows == nullptr) return -1;
  KavrinWrappedTransaction* groups = nullptr;
  uint32_t group_count = 0;
  uint32_t group_capacity = 0;
  std::vector<uint32_t> leg_capacity;
  try {
    std::unordered_map<GroupKey, uint32_t, GroupKeyHash> group_at;
    for (uint32_t i = 0; i < count; i++) {
      const KavrinTxnRecord& row = rows[i];
      // The map holds indexes and not pointers, because growing the groups array may move it. The
      // index stored for a new key is the position the group takes a few lines below.
      auto [slot, inserted] = group_at.try_emplace(group_key(row), group_count);
      if (inserted) {
        if (!grow_array(&groups, &group_capacity, group_count + 1, GROUPS_INITIAL)) throw std::bad_alloc();
        // This may throw, so it runs before group_count is raised. The cleanup then does not reach
        // an entry whose legs pointer has not been set.
        leg_capacity.push_back(0);
        KavrinWrappedTransaction* created = &groups[group_count++];
        // The zeroed legs pointer lets the first grow_array call allocate through realloc and lets
        // free_groups handle a group that never got a leg. It also starts the maxima and the total
        // at 0.
        memset(created, 0, sizeof(*created));
        created->source_id = row.source_id;
        created->ledger = row.ledger;
        memcpy(created->txn_id, row.txn_id, KAVRIN_TXN_ID_MAX);
        created->txn_id[KAVRIN_TXN_ID_MAX] = '\0';
      }
      // Taken after any growth of the array in this step, since an earlier pointer could be stale.
      KavrinWrappedTransaction* group = &groups[slot->second];
      if (!grow_array(&group->legs, &leg_capacity[slot->second], group->leg_count + 1, LEGS_INITIAL)) {
        throw std::bad_alloc();
      }
      KavrinWrappedLeg* leg = &group->legs[group->leg_count++];
      memset(leg, 0, sizeof(*leg));
      memcpy(leg->transfer_id, row.transfer_id, KAVRIN_TRANSFER_ID_BYTES);
      leg->debit_account_id = row.debit_account_id;
      leg->credit_account_id = row.credit_account_id;
      leg->amount = row.amount;
      leg->phase = row.phase;
      leg->status = row.status;
      leg->batch_seq = row.batch_seq;
      leg->timestamp = row.timestamp;
      leg->batch_index = row.batch_index;
      // Sequence, time and batch index are the largest over the legs, each tracked on its own, so
      // they may come from different legs.
      if (row.batch_seq > group->batch_seq) group->batch_seq = row.batch_seq;
      if (row.timestamp > group->timestamp) group->timestamp = row.timestamp;
      if (row.batch_index > group->batch_index) group->batch_index = row.batch_index;
      // Phase and status come from the last row in input order, not from the leg with the highest
      // batch_seq, so the result depends on how the caller ordered the rows.
      group->phase = row.phase;
      group->status = row.status;
      // The total sums magnitudes: legs of -500 and 300 give 800, not -200. It stops at INT64_MAX
      // instead of wrapping.
      group->total = saturating_add(group->total, absolute_amount(row.amount));
    }
  } catch (const std::bad_alloc&) {
    // group_count covers exactly the entries that were cleared, so the legs built so far are
    // released along with the array.
    free_groups(groups, group_count);
    return -1;
  }
  *groups_out = groups;
  *group_count_out = group_count;
  return 0;
}

extern "C" {

// The rows must come from the malloc family; null is accepted because free ignores it.
void kavrin_free_txn_records(KavrinTxnRecord* rows) { free(rows); }

// The count must be the one returned with the array: a smaller one leaks legs and a larger one
// reads past the end. A null array is accepted with any count.
void kavrin_free_wrapped_transactions(KavrinWrappedTransaction* groups, uint32_t count) { free_groups(groups, count); }

}  // extern "C"
