// Account record codecs: every field is moved on its own with the little-endian helpers at the offsets below, so a
// record never depends on the host's struct layout and reserved bytes are always written zero.
// Callers: see the header.
#include "engine/ledger_account_codec.h"

#include <string.h>

#include "foundation/ledger_endian.h"

namespace {

// WireAccountRecord, WireAccountKey, WireAccountUpdate.
constexpr uint32_t AC_ID = 0x00, AC_LEDGER = 0x10, AC_CURRENCY = 0x14, AC_TIER_FLAGS = 0x18, AC_LIMIT_LOW = 0x20,
                   AC_LIMIT_HIGH = 0x28, AC_HAS_VALUE = 0x30, AC_VALUE = 0x38;
// These asserts tie the private offsets to the header's sizes: the value at 0x38 plus 8 gives 64,
// where the timestamp starts, and 64 + 16 gives the 80-byte record. Shifting a field without
// updating the header then fails to compile.
static_assert(WIRE_ACCOUNT_RECORD_TIMESTAMP == AC_VALUE + 8);
static_assert(WIRE_ACCOUNT_RECORD_TIMESTAMP + 16 == WIRE_ACCOUNT_RECORD_SIZE);
constexpr uint32_t AK_LEDGER = 0x00, AK_CURRENCY = 0x04, AK_RESERVED = 0x08, AK_ID = 0x10;
static_assert(AK_ID + 16 == WIRE_ACCOUNT_KEY_SIZE);
constexpr uint32_t AU_VALUE_LOW = 0x20, AU_VALUE_HIGH = 0x28, AU_KIND = 0x30;
static_assert(AU_KIND + 16 == WIRE_ACCOUNT_UPDATE_SIZE);

void put_i64(uint8_t* p, int64_t v) { put_u64le(p, uint64_t(v)); }
int64_t get_i64(const uint8_t* p) { return int64_t(get_u64le(p)); }

}  // namespace

void wire_encode_account_update(const AccountUpdateRequest* update, uint8_t out[WIRE_ACCOUNT_UPDATE_SIZE]) {
  // The whole record is cleared first because the key encoder clears only its own 32 bytes. Bytes
  // 49 to 63 are not written afterwards, so the timestamp at 56 leaves here as zero.
  memset(out, 0, WIRE_ACCOUNT_UPDATE_SIZE);
  wire_account_key_encode(out, update->key);
  put_i64(out + AU_VALUE_LOW, update->new_limit_low);
  put_i64(out + AU_VALUE_HIGH, update->new_limit_high);
  out[AU_KIND] = update->kind;
}

int wire_decode_account_update(const uint8_t record[WIRE_ACCOUNT_UPDATE_SIZE], AccountUpdateRequest* out) {
  // A null pointer gives -1 before out is touched, while bad reserved bytes give -1 with out
  // filled. The return value alone does not tell the two apart.
  if (record == nullptr || out == nullptr) return -1;
  memset(out, 0, sizeof(*out));
  int key_status = wire_account_key_decode(record, &out->key);  // same layout as the first 32 bytes
  out->new_limit_low = get_i64(record + AU_VALUE_LOW);
  out->new_limit_high = get_i64(record + AU_VALUE_HIGH);
  out->kind = record[AU_KIND];
  return key_status;
}

void wire_encode_account(const AccountCreateRequest* request, uint8_t out[WIRE_ACCOUNT_RECORD_SIZE]) {
  memset(out, 0, WIRE_ACCOUNT_RECORD_SIZE);
  memcpy(out + AC_ID, request->account_id, 16);
  put_u32le(out + AC_LEDGER, request->ledger);
  put_u32le(out + AC_CURRENCY, request->currency);
  // One 32-bit word holds both fields, tier in the low half and flags in the high half: tier 3
  // with flags 5 is written as 0x00050003, and the decoder splits it the same way.
  put_u32le(out + AC_TIER_FLAGS, uint32_t(request->tier) | (uint32_t(request->flags) << 16));
  put_i64(out + AC_LIMIT_LOW, request->limit_low);
  put_i64(out + AC_LIMIT_HIGH, request->limit_high);
  out[AC_HAS_VALUE] = request->has_value != 0 ? 1 : 0;
  // A value left in a request whose has_value is zero is dropped, so it never reaches the record.
  // The decoder applies the same rule, and also reads any non-zero marker byte as 1.
  put_u64le(out + AC_VALUE, request->has_value != 0 ? request->value : 0);
}

void wire_decode_account(const uint8_t in[WIRE_ACCOUNT_RECORD_SIZE], AccountCreateRequest* request) {
  memset(request, 0, sizeof(*request));
  memcpy(request->account_id, in + AC_ID, 16);
  request->ledger = get_u32le(in + AC_LEDGER);
  request->currency = get_u32le(in + AC_CURRENCY);
  uint32_t tier_and_flags = get_u32le(in + AC_TIER_FLAGS);
  request->tier = uint16_t(tier_and_flags & 0xFFFF);
  request->flags = uint16_t(tier_and_flags >> 16);
  request->limit_low = get_i64(in + AC_LIMIT_LOW);
  request->limit_high = get_i64(in + AC_LIMIT_HIGH);
  request->has_value = in[AC_HAS_VALUE] != 0 ? 1 : 0;
  request->value = request->has_value != 0 ? get_u64le(in + AC_VALUE) : 0;
}

void wire_account_key_encode(uint8_t out[WIRE_ACCOUNT_KEY_SIZE], AccountKey key) {
  memset(out, 0, WIRE_ACCOUNT_KEY_SIZE);
  put_u32le(out + AK_LEDGER, key.ledger);
  put_u32le(out + AK_CURRENCY, key.currency);
  put_u64le(out + AK_ID, key.id_lo);
  put_u64le(out + AK_ID + 8, key.id_hi);
}

int wire_account_key_decode(const uint8_t in[WIRE_ACCOUNT_KEY_SIZE], AccountKey* key) {
  key->ledger = get_u32le(in + AK_LEDGER);
  key->currency = get_u32le(in + AK_CURRENCY);
  key->id_lo = get_u64le(in + AK_ID);
  key->id_hi = get_u64le(in + AK_ID + 8);
  // The check runs last, after the fields are filled, which is what lets the update decoder go on
  // and return a complete request along with the error.
  for (uint32_t i = AK_RESERVED; i < AK_ID; i++) {
    if (in[i] != 0) return -1;
  }
  return 0;
}
