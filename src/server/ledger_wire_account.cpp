// Account request codecs: fields are read one by one at their offsets; reserved bytes must be zero.
// Callers: the server's request decoding and the engine's replay checks over kind-31 metadata records.
#include "server/ledger_wire_account.h"

#include "foundation/ledger_endian.h"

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
