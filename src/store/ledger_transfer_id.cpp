// Transfer identity derivation and its text forms.
// Invariant: the same key gives the same bytes everywhere; nothing here allocates or reads past a stated length.
// Called by the engine's write paths and by the stores when they rebuild identities from history records.
#include "store/ledger_transfer_id.h"
#include "foundation/ledger_endian.h"

#include <string.h>

#include "foundation/ledger_crypto.h"

// Turns a transfer's key fields into a 32-byte identity, renders identities as text and maps them
// to partitions. The single and batch derivations both build their key with
// ledger_build_transfer_id_input and hash it with SHA3-256, so a change to that text changes every
// identity derived from it. partition_id_for_key tries this form first and falls back to a hash of
// a compact binary key. No state is kept between calls. The hash is written straight into the
// caller's identity buffer, hence the size check here.
static_assert(LEDGER_SHA3_256_BYTES == LEDGER_TRANSFER_ID_BYTES);

namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";
// 62^35 > 2^208, so 35 digits always hold a 26-byte number.
static_assert(LEDGER_TRANSFER_ID_BASE62_CHARS + 1 == LEDGER_TRANSFER_ID_BASE62_BUF);
// The legacy binary key: source u32 LE, ledger u32 LE, length byte, transaction id bytes.
constexpr size_t LEGACY_KEY_FIXED_BYTES = 9;
constexpr size_t LEGACY_KEY_MAX_BYTES = LEGACY_KEY_FIXED_BYTES + LEDGER_TXN_ID_MAX_BYTES;
// The derivation builds its key text here; comfortably above the longest text.
constexpr size_t DERIVE_KEY_BUF_BYTES = 128;
static_assert(DERIVE_KEY_BUF_BYTES >= LEDGER_TRANSFER_KEY_TEXT_MAX);

// Decimal digits of v, written at out (which has room for 10); returns the count.
size_t write_u32_decimal(uint32_t v, char* out) {
  char reversed[10];
  size_t n = 0;
  // The loop body runs before the test so that 0 still yields one digit. Digits come out lowest
  // first and are reversed below.
  do {
    reversed[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (size_t i = 0; i < n; i++)
    out[i] = reversed[n - 1 - i];
  return n;
}

// Appends "<digit count>:<decimal>" for one id.
size_t append_counted_u32(uint32_t v, char* out) {
  // The digits go to a scratch buffer first because their count has to precede them: 840 becomes
  // "3:840" and 0 becomes "1:0". The longest result is 13 bytes, "10:4294967295".
  char digits[10];
  size_t digit_count = write_u32_decimal(v, digits);
  size_t n = write_u32_decimal(static_cast<uint32_t>(digit_count), out);
  out[n++] = ':';
  memcpy(out + n, digits, digit_count);
  return n + digit_count;
}

void write_hex(const uint8_t id[LEDGER_TRANSFER_ID_BYTES], char* text_out) {
  for (size_t i = 0; i < LEDGER_TRANSFER_ID_BYTES; i++) {
    text_out[2 * i] = HEX_DIGITS[id[i] >> 4];
    text_out[2 * i + 1] = HEX_DIGITS[id[i] & 0x0F];
  }
  text_out[2 * LEDGER_TRANSFER_ID_BYTES] = '\0';
}

// Legacy form of the identity; false when the length is outside 0..36 or the bytes are absent.
bool derive_legacy(uint32_t source_id, uint32_t ledger_id, const char* txn_id, int8_t txn_id_len,
                   uint8_t out[LEDGER_TRANSFER_ID_BYTES]) {
  // The sign is tested before the cast, since a negative length would turn into a huge size_t.
  // Length 0 is accepted here, unlike in the text key.
  if (txn_id_len < 0 || static_cast<size_t>(txn_id_len) > LEDGER_TXN_ID_MAX_BYTES) return false;
  size_t n = static_cast<size_t>(txn_id_len);
  if (n > 0 && txn_id == nullptr) return false;
  uint8_t key[LEGACY_KEY_MAX_BYTES];
  put_u32le(key, source_id);
  put_u32le(key + 4, ledger_id);
  key[8] = static_cast<uint8_t>(n);
  // With n of 0 the pointer may be null, so memcpy is skipped and the key is just its 9 fixed
  // bytes.
  if (n > 0) memcpy(key + LEGACY_KEY_FIXED_BYTES, txn_id, n);
  ledger_sha3_256(key, LEGACY_KEY_FIXED_BYTES + n, out);
  return true;
}

}  // namespace

int ledger_build_transfer_id_input(uint32_t source_id, uint32_t ledger_id, uint32_t currency_id, const char* txn_id,
                                   int8_t txn_id_len, char* out, size_t out_size, size_t* out_len) {
  if (txn_id == nullptr || out == nullptr || out_len == nullptr || out_size == 0) return -1;
  if (txn_id_len < 1 || static_cast<size_t>(txn_id_len) > LEDGER_TXN_ID_MAX_BYTES) return -1;
  // The worst case fills this exactly: three ids of 13 bytes, three separators, "36:" and 36 id
  // bytes make 81. Source 7, ledger 12, currency 840 and id "abc" give "1:7|2:12|3:840|3:abc".
  char text[LEDGER_TRANSFER_KEY_TEXT_MAX];
  size_t n = append_counted_u32(source_id, text);
  text[n++] = '|';
  n += append_counted_u32(ledger_id, text + n);
  text[n++] = '|';
  n += append_counted_u32(currency_id, text + n);
  text[n++] = '|';
  size_t stated_len = static_cast<size_t>(txn_id_len);
  n += write_u32_decimal(static_cast<uint32_t>(stated_len), text + n);
  text[n++] = ':';
  // The transaction id is text: its bytes end at a NUL even when the stated length is longer.
  const void* nul = memchr(txn_id, '\0', stated_len);
  // Four stated bytes 'a', 'b', NUL, 'd' are written as "4:ab", which stays distinct from the
  // two-byte id's "2:ab".
  size_t copied = nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - txn_id) : stated_len;
  memcpy(text + n, txn_id, copied);
  n += copied;
  // The text is assembled locally and copied only once it fits, so a refusal leaves out and
  // out_len untouched.
  if (n > out_size) return -1;
  memcpy(out, text, n);
  *out_len = n;
  return 0;
}

int ledger_derive_transfer_id_ex(uint32_t source_id, uint32_t ledger_id, uint32_t currency_id, const char* txn_id,
                                 int8_t txn_id_len, int iso20022, uint8_t out[LEDGER_TRANSFER_ID_BYTES],
                                 char* text_out) {
  if (out == nullptr) return -1;
  char key[DERIVE_KEY_BUF_BYTES];
  size_t key_len = 0;
  // A refused key returns before out is written; callers that need a defined value must clear it
  // themselves, as ledger_txn_derive_key does.
  if (ledger_build_transfer_id_input(source_id, ledger_id, currency_id, txn_id, txn_id_len, key, sizeof(key),
                                     &key_len) != 0) {
    return -1;
  }
  ledger_sha3_256(key, key_len, out);
  if (iso20022) {
    memset(out + LEDGER_TRANSFER_ID_ISO_BYTES, 0, LEDGER_TRANSFER_ID_BYTES - LEDGER_TRANSFER_ID_ISO_BYTES);
    if (text_out != nullptr) ledger_transfer_id_base62(out, text_out);
  } else if (text_out != nullptr) {
    write_hex(out, text_out);
  }
  return 0;
}

int ledger_derive_transfer_id(uint32_t source_id, uint32_t ledger_id, uint32_t currency_id, const char* txn_id,
                              int8_t txn_id_len, uint8_t out[LEDGER_TRANSFER_ID_BYTES], char* text_out) {
  return ledger_derive_transfer_id_ex(source_id, ledger_id, currency_id, txn_id, txn_id_len, 1, out, text_out);
}

uint8_t* ledger_txn_derive_key(uint8_t out[LEDGER_TRANSFER_ID_BYTES], uint32_t source_id, uint32_t ledger_id,
                               uint32_t currency_id, const char* txn_id, int8_t txn_id_len, int iso20022) {
  if (out == nullptr) return nullptr;
  if (ledger_derive_transfer_id_ex(source_id, ledger_id, currency_id, txn_id, txn_id_len, iso20022, out, nullptr) !=
      0) {
    memset(out, 0, LEDGER_TRANSFER_ID_BYTES);
  }
  return out;
}

void ledger_txn_derive_keys(size_t n, const LedgerTxnKey* keys, uint8_t* const* out, int iso20022) {
  constexpr size_t GROUP = 4;  // the width of one shared permutation
  char texts[GROUP][DERIVE_KEY_BUF_BYTES];
  const void* data[GROUP];
  size_t lens[GROUP];
  uint8_t* outs[GROUP];
  for (size_t start = 0; start < n; start += GROUP) {
    size_t m = 0;
    for (size_t i = start; i < n && i < start + GROUP; i++) {
      const LedgerTxnKey& k = keys[i];
      // Skipped and refused keys do not advance m, so the next usable key takes the same slot. If
      // key 1 of 0..3 is refused, m ends at 3 and outs holds out[0], out[2] and out[3].
      if (out[i] == nullptr) continue;
      if (ledger_build_transfer_id_input(k.source_id, k.ledger_id, k.currency_id, k.txn_id, k.txn_id_len, texts[m],
                                         sizeof(texts[m]), &lens[m]) != 0) {
        memset(out[i], 0, LEDGER_TRANSFER_ID_BYTES);
        continue;
      }
      data[m] = texts[m];
      outs[m++] = out[i];
    }
    // m can be anything from 0 to 4 here; the entries below m are dense and outs maps each hash
    // back to its caller's buffer.
    ledger_sha3_256_many(m, data, lens, outs);
    if (iso20022) {
      for (size_t j = 0; j < m; j++)
        memset(outs[j] + LEDGER_TRANSFER_ID_ISO_BYTES, 0, LEDGER_TRANSFER_ID_BYTES - LEDGER_TRANSFER_ID_ISO_BYTES);
    }
  }
}

int ledger_transfer_id_to_string(const uint8_t id[LEDGER_TRANSFER_ID_BYTES], int iso20022, char* text_out) {
  if (id == nullptr || text_out == nullptr) return -1;
  if (iso20022) return ledger_transfer_id_base62(id, text_out);
  write_hex(id, text_out);
  return 0;
}

int ledger_transfer_id_base62(const uint8_t id[LEDGER_TRANSFER_ID_BYTES],
                              char text_out[LEDGER_TRANSFER_ID_BASE62_BUF]) {
  if (id == nullptr || text_out == nullptr) return -1;
  // The division below overwrites the number with its quotient, so it works on a copy.
  uint8_t number[LEDGER_TRANSFER_ID_ISO_BYTES];
  memcpy(number, id, sizeof(number));
  // Filling with the zero digit first supplies the left padding when the division ends early; an
  // all-zero identity comes out as 35 zeros.
  memset(text_out, LEDGER_BASE62_ALPHABET[0], LEDGER_TRANSFER_ID_BASE62_CHARS);
  text_out[LEDGER_TRANSFER_ID_BASE62_CHARS] = '\0';
  // Long division of the big-endian number by 62, byte by byte; each remainder is the next digit from the right.
  size_t first_nonzero = 0;
  size_t pos = LEDGER_TRANSFER_ID_BASE62_CHARS;
  while (pos > 0) {
    while (first_nonzero < sizeof(number) && number[first_nonzero] == 0)
      first_nonzero++;
    if (first_nonzero == sizeof(number)) break;
    uint32_t remainder = 0;
    for (size_t i = first_nonzero; i < sizeof(number); i++) {
      // The remainder is at most 61, so acc is at most 61 * 256 + 255 = 15871 and the quotient at
      // most 255, which fits the byte. For a number of 100 the first pass leaves 1 with remainder
      // 38 ('c'), the second gives '1', so the text ends in "1c".
      uint32_t acc = (remainder << 8) | number[i];
      number[i] = static_cast<uint8_t>(acc / 62);
      remainder = acc % 62;
    }
    text_out[--pos] = LEDGER_BASE62_ALPHABET[remainder];
  }
  return 0;
}

uint32_t partition_id_for_key(uint32_t source_id, uint32_t currency_id, const char* txn_id, int8_t txn_id_len,
                              uint32_t ledger_id, uint32_t partition_count, int iso20022,
                              uint8_t out[LEDGER_TRANSFER_ID_BYTES]) {
  uint8_t local[LEDGER_TRANSFER_ID_BYTES];
  uint8_t* id = out != nullptr ? out : local;
  // Currency 0 skips the text key altogether. An empty transaction id is refused by the text key
  // but accepted by the legacy one, whose hash keeps all 32 bytes even with iso20022 set.
  bool derived = currency_id != 0 && ledger_derive_transfer_id_ex(source_id, ledger_id, currency_id, txn_id, txn_id_len,
                                                                  iso20022, id, nullptr) == 0;
  if (!derived && !derive_legacy(source_id, ledger_id, txn_id, txn_id_len, id)) {
    memset(id, 0, LEDGER_TRANSFER_ID_BYTES);
  }
  // Bytes 0xAB, 0xCD give 0xABC, and with 16 partitions the mask 15 selects partition 12. Twelve
  // bits reach no partition above 4095, and an all-zero identity lands in partition 0.
  uint32_t first_12_bits = (static_cast<uint32_t>(id[0]) << 4) | (static_cast<uint32_t>(id[1]) >> 4);
  return first_12_bits & (partition_count - 1);
}
