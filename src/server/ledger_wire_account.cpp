// Account request codecs: fields are read one by one at their offsets; reserved bytes must be zero.
// Callers: the server's request decoding and the engine's replay checks over kind-31 metadata records.
#include "server/ledger_wire_account.h"

#include <string.h>

#include "foundation/ledger_endian.h"

// Converts account requests and keys between structs and fixed-size little-endian records. Offsets
// are written out separately in each encoder and decoder, so a layout change must touch both
// sides. The encoders zero the record first, which also gives the key decoder the zero bytes it
// demands at 8..15. The limit-update decoder checks those bytes before it fills anything, so a
// refusal leaves the output untouched, while the key decoder fills first.
int wire_decode_account_update(const uint8_t record[WIRE_ACCOUNT_UPDATE_SIZE], AccountUpdateRequest* out) {
  if (record == nullptr || out == nullptr) return -1;
  for (int i = 8; i < 16; i++) {
    if (record[i] != 0) return -1;
  }
  out->key.ledger = get_u32le(record);
  out->key.currency = get_u32le(record + 4);
  out->key.id_lo = get_u64le(record + 16);
  out->key.id_hi = get_u64le(record + 24);
  out->new_limit_low = int64_t(get_u64le(record + 32));
  out->new_limit_high = int64_t(get_u64le(record + 40));
  out->kind = record[48];
  return 0;
}

void wire_encode_account(const AccountCreateRequest* request, uint8_t out[WIRE_ACCOUNT_RECORD_SIZE]) {
  memset(out, 0, WIRE_ACCOUNT_RECORD_SIZE);
  memcpy(out, request->account_id, 16);
  put_u32le(out + 16, request->ledger);
  put_u32le(out + 20, request->currency);
  // Tier takes the low 16 bits and flags the high 16: tier 2 with flags 1 is stored as 0x00010002.
  put_u32le(out + 24, uint32_t(request->tier) | (uint32_t(request->flags) << 16));
  put_u64le(out + 32, uint64_t(request->limit_low));
  put_u64le(out + 40, uint64_t(request->limit_high));
  out[48] = request->has_value != 0 ? 1 : 0;
  // A value left in the request while has_value is 0 is not sent; the decoder likewise ignores
  // these bytes when the flag byte is 0.
  put_u64le(out + 56, request->has_value != 0 ? request->value : 0);
}

void wire_decode_account(const uint8_t in[WIRE_ACCOUNT_RECORD_SIZE], AccountCreateRequest* request) {
  memset(request, 0, sizeof(*request));
  memcpy(request->account_id, in, 16);
  request->ledger = get_u32le(in + 16);
  request->currency = get_u32le(in + 20);
  uint32_t tier_and_flags = get_u32le(in + 24);
  request->tier = uint16_t(tier_and_flags & 0xFFFF);
  request->flags = uint16_t(tier_and_flags >> 16);
  request->limit_low = int64_t(get_u64le(in + 32));
  request->limit_high = int64_t(get_u64le(in + 40));
  // A nonzero flag byte is normalized to 1, so encoding the request again may not reproduce the
  // input byte for byte.
  request->has_value = in[48] != 0 ? 1 : 0;
  request->value = request->has_value != 0 ? get_u64le(in + 56) : 0;
}

void wire_account_key_encode(uint8_t out[WIRE_ACCOUNT_KEY_SIZE], AccountKey key) {
  memset(out, 0, WIRE_ACCOUNT_KEY_SIZE);
  put_u32le(out, key.ledger);
  put_u32le(out + 4, key.currency);
  put_u64le(out + 16, key.id_lo);
  put_u64le(out + 24, key.id_hi);
}

int wire_account_key_decode(const uint8_t in[WIRE_ACCOUNT_KEY_SIZE], AccountKey* key) {
  key->ledger = get_u32le(in);
  key->currency = get_u32le(in + 4);
  key->id_lo = get_u64le(in + 16);
  key->id_hi = get_u64le(in + 24);
  for (int i = 8; i < 16; i++) {
    if (in[i] != 0) return -1;
  }
  return 0;
}
