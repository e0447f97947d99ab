// Transfer identities: the 32-byte TransferId derived from (source, ledger, currency, transaction id),
// its base62 and hex text forms, and the partition an identity belongs to.
// Invariant: the key text, hash and truncation are byte for byte those of the client library and every node.
// Called by the engine (ledger_txn_derive_key), the stores and recovery (partition_id_for_key).
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr size_t LEDGER_TRANSFER_ID_BYTES = 32;
// The iso20022 form carries the identity in bytes 0..25 and keeps 26..31 zero.
constexpr size_t LEDGER_TRANSFER_ID_ISO_BYTES = 26;
constexpr size_t LEDGER_TXN_ID_MAX_BYTES = 36;
// Three ten-digit ids, a 36-byte transaction id, their length prefixes and separators.
constexpr size_t LEDGER_TRANSFER_KEY_TEXT_MAX = 81;
constexpr size_t LEDGER_TRANSFER_ID_BASE62_CHARS = 35;
constexpr size_t LEDGER_TRANSFER_ID_BASE62_BUF = 36;  // 35 characters and a NUL
constexpr size_t LEDGER_TRANSFER_ID_HEX_BUF = 65;     // 64 digits and a NUL

constexpr char LEDGER_BASE62_ALPHABET[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
static_assert(sizeof(LEDGER_BASE62_ALPHABET) == 63);

struct TransferId {
  uint8_t bytes[LEDGER_TRANSFER_ID_BYTES];
};
static_assert(sizeof(TransferId) == 32);

// Writes the key text "<digits>:<source>|<digits>:<ledger>|<digits>:<currency>|<len>:<txn id>" (no NUL) and
// its length. The transaction id bytes are copied up to the first NUL inside them; the prefix keeps txn_id_len.
// -1 when txn_id_len is not 1..36, a pointer is absent, out_size is 0 or the text does not fit.
int ledger_build_transfer_id_input(uint32_t source_id, uint32_t ledger_id, uint32_t currency_id, const char* txn_id,
                                   int8_t txn_id_len, char* out, size_t out_size, size_t* out_len);

// SHA3-256 of the key text. iso20022 set: bytes 26..31 zeroed, text (when asked, 36 bytes) in base62;
// clear: all 32 bytes kept, text (when asked, 65 bytes) in hex. -1 when out is absent or the key is refused.
int ledger_derive_transfer_id_ex(uint32_t source_id, uint32_t ledger_id, uint32_t currency_id, const char* txn_id,
                                 int8_t txn_id_len, int iso20022, uint8_t out[LEDGER_TRANSFER_ID_BYTES],
                                 char* text_out);
// The iso20022 form; text_out, when given, holds 36 bytes.
int ledger_derive_transfer_id(uint32_t source_id, uint32_t ledger_id, uint32_t currency_id, const char* txn_id,
                              int8_t txn_id_len, uint8_t out[LEDGER_TRANSFER_ID_BYTES], char* text_out);
// The engine's derivation: any failure leaves 32 zero bytes, an identity no real transfer has. Returns out.
uint8_t* ledger_txn_derive_key(uint8_t out[LEDGER_TRANSFER_ID_BYTES], uint32_t source_id, uint32_t ledger_id,
                               uint32_t currency_id, const char* txn_id, int8_t txn_id_len, int iso20022);

// One key of ledger_txn_derive_keys.
struct LedgerTxnKey {
  uint32_t source_id;
  uint32_t ledger_id;
  uint32_t currency_id;
  const char* txn_id;
  int8_t txn_id_len;
};
// ledger_txn_derive_key for n keys: out[i] gets the same 32 bytes as key i alone would, but the hashes of up to
// four keys share one permutation where the processor allows (the engine's batches derive every identity here).
void ledger_txn_derive_keys(size_t n, const LedgerTxnKey* keys, uint8_t* const* out, int iso20022);

// iso20022 set: base62 of bytes 0..25 (36-byte buffer); clear: hex of all 32 bytes (65-byte buffer).
int ledger_transfer_id_to_string(const uint8_t id[LEDGER_TRANSFER_ID_BYTES], int iso20022, char* text_out);
// Bytes 0..25 as one big-endian number in base62, left-padded with '0' to exactly 35 characters, then NUL.
int ledger_transfer_id_base62(const uint8_t id[LEDGER_TRANSFER_ID_BYTES], char text_out[LEDGER_TRANSFER_ID_BASE62_BUF]);

// Derives the identity into out (the legacy binary form when currency_id is 0 or the current derivation
// refuses the key) and returns its partition: the first 12 bits masked by partition_count (a power of two).
// When even the legacy form cannot be computed (length outside 0..36, absent bytes) out is all zero.
uint32_t partition_id_for_key(uint32_t source_id, uint32_t currency_id, const char* txn_id, int8_t txn_id_len,
                              uint32_t ledger_id, uint32_t partition_count, int iso20022,
                              uint8_t out[LEDGER_TRANSFER_ID_BYTES]);
