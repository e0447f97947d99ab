// Transfer ids on the client side: the key text, its SHA3-256 (the project's one implementation, compiled into
// the library) and the compact base62 and full hex text forms.
// Invariant: the bytes equal the engine's derivation for every key the engine accepts; a key the engine would
// refuse (empty, long, or non-printable transaction id, reserved ledger) is refused here before hashing.
// Callers: the typed by-key calls, the batching and leader-following clients and obrictl.
#include "kavrin_records.h"

#include <string.h>

#include "foundation/ledger_crypto.h"

namespace {

constexpr char BASE62_DIGITS[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr char HEX_DIGITS[] = "0123456789abcdef";
constexpr size_t BASE62_CHARS = KAVRIN_TRANSFER_ID_COMPACT_TEXT_BYTES - 1;
// Three ten-digit ids with "10:" prefixes, "36:" and 36 bytes, and three separators.
constexpr size_t KEY_TEXT_MAX = 81;
static_assert(sizeof(BASE62_DIGITS) == 63 && sizeof(HEX_DIGITS) == 17);
static_assert(3 * (3 + 10) + 3 + 3 + KAVRIN_TXN_ID_MAX == KEY_TEXT_MAX);
static_assert(LEDGER_SHA3_256_BYTES == KAVRIN_TRANSFER_ID_BYTES);
// 62^35 > 2^208: 35 base62 digits always hold the 26 compact bytes.
static_assert(BASE62_CHARS == 35 && KAVRIN_TRANSFER_ID_COMPACT_BYTES == 26);

// Appends the decimal digits of value (no leading zeros); returns the count.
size_t append_decimal(uint64_t value, char* out) {
  char reversed[20];
  size_t n = 0;
  do {
    reversed[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (size_t i = 0; i < n; i++)
    out[i] = reversed[n - 1 - i];
  return n;
}

// Appends "<length>:<text>".
size_t append_counted(const char* text, size_t text_len, char* out) {
  size_t n = append_decimal(text_len, out);
  out[n++] = ':';
  memcpy(out + n, text, text_len);
  return n + text_len;
}

size_t append_counted_u32(uint32_t value, char* out) {
  char digits[10];
  size_t digit_count = append_decimal(value, digits);
  return append_counted(digits, digit_count, out);
}

// The transaction id's length when it is 1..36 bytes of 0x21..0x7E, else 0. Reads at most 37 bytes.
size_t valid_txn_id_length(const char* txn_id) {
  size_t n = 0;
  while (n <= KAVRIN_TXN_ID_MAX && txn_id[n] != '\0') {
    unsigned char c = static_cast<unsigned char>(txn_id[n]);
    if (c < 0x21 || c > 0x7E) return 0;
    n++;
  }
  return n > KAVRIN_TXN_ID_MAX ? 0 : n;
}

void write_base62(const uint8_t id[KAVRIN_TRANSFER_ID_BYTES], char* text_out) {
  uint8_t number[KAVRIN_TRANSFER_ID_COMPACT_BYTES];
  memcpy(number, id, sizeof(number));
  memset(text_out, '0', BASE62_CHARS);
  text_out[BASE62_CHARS] = '\0';
  size_t position = BASE62_CHARS;
  // Long division by 62, most significant byte first, until the quotient is zero; the bound is the text length.
  while (position > 0) {
    bool nonzero = false;
    unsigned remainder = 0;
    for (uint8_t& byte : number) {
      unsigned value = remainder * 256 + byte;
      byte = static_cast<uint8_t>(value / 62);
      remainder = value % 62;
      nonzero = nonzero || byte != 0;
    }
    text_out[--position] = BASE62_DIGITS[remainder];
    if (!nonzero) break;
  }
}

void write_hex(const uint8_t id[KAVRIN_TRANSFER_ID_BYTES], char* text_out) {
  for (size_t i = 0; i < KAVRIN_TRANSFER_ID_BYTES; i++) {
    text_out[2 * i] = HEX_DIGITS[id[i] >> 4];
    text_out[2 * i + 1] = HEX_DIGITS[id[i] & 0x0F];
  }
  text_out[2 * KAVRIN_TRANSFER_ID_BYTES] = '\0';
}

}  // namespace

extern "C" {

KavrinU128 kavrin_u128(uint64_t high, uint64_t low) {
  KavrinU128 value;
  value.high = high;
  value.low = low;
  return value;
}

int kavrin_derive_transfer_id_ex(uint32_t source_id, uint32_t ledger_id, uint32_t currency_id, const char* txn_id,
                                 int compact, uint8_t out[KAVRIN_TRANSFER_ID_BYTES]) {
  if (txn_id == nullptr || out == nullptr || ledger_id > KAVRIN_LEDGER_ID_MAX) return -1;
  size_t txn_id_len = valid_txn_id_length(txn_id);
  if (txn_id_len == 0) return -1;
  char key[KEY_TEXT_MAX];
  size_t n = append_counted_u32(source_id, key);
  key[n++] = '|';
  n += append_counted_u32(ledger_id, key + n);
  key[n++] = '|';
  n += append_counted_u32(currency_id, key + n);
  key[n++] = '|';
  n += append_counted(txn_id, txn_id_len, key + n);
  ledger_sha3_256(key, n, out);
  if (compact) {
    memset(out + KAVRIN_TRANSFER_ID_COMPACT_BYTES, 0, KAVRIN_TRANSFER_ID_BYTES - KAVRIN_TRANSFER_ID_COMPACT_BYTES);
  }
  return 0;
}

int kavrin_derive_transfer_id(uint32_t source_id, uint32_t ledger_id, uint32_t currency_id, const char* txn_id,
                              uint8_t out[KAVRIN_TRANSFER_ID_BYTES]) {
  return kavrin_derive_transfer_id_ex(source_id, ledger_id, currency_id, txn_id, 1, out);
}

int kavrin_transfer_id_to_string_ex(const uint8_t id[KAVRIN_TRANSFER_ID_BYTES], int compact, char* text_out) {
  if (id == nullptr || text_out == nullptr) return -1;
  if (!compact) {
    write_hex(id, text_out);
    return 0;
  }
  for (size_t i = KAVRIN_TRANSFER_ID_COMPACT_BYTES; i < KAVRIN_TRANSFER_ID_BYTES; i++) {
    if (id[i] != 0) {
      text_out[0] = '\0';  // a full id has no compact text; rendering its prefix would name another transfer
      return -2;
    }
  }
  write_base62(id, text_out);
  return 0;
}

int kavrin_transfer_id_to_string(const uint8_t id[KAVRIN_TRANSFER_ID_BYTES],
                                 char text_out[KAVRIN_TRANSFER_ID_COMPACT_TEXT_BYTES]) {
  return kavrin_transfer_id_to_string_ex(id, 1, text_out);
}

int kavrin_derive_transfer_id_string_ex(uint32_t source_id, uint32_t ledger_id, uint32_t currency_id,
                                        const char* txn_id, int compact, char* text_out) {
  if (text_out == nullptr) return -1;
  uint8_t id[KAVRIN_TRANSFER_ID_BYTES];
  if (kavrin_derive_transfer_id_ex(source_id, ledger_id, currency_id, txn_id, compact, id) != 0) return -1;
  return kavrin_transfer_id_to_string_ex(id, compact, text_out);
}

int kavrin_derive_transfer_id_string(uint32_t source_id, uint32_t ledger_id, uint32_t currency_id, const char* txn_id,
                                     char text_out[KAVRIN_TRANSFER_ID_COMPACT_TEXT_BYTES]) {
  return kavrin_derive_transfer_id_string_ex(source_id, ledger_id, currency_id, txn_id, 1, text_out);
}

}  // extern "C"
