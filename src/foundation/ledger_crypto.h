// SHA3-256 (the system's one implementation) and the storage seal: AES-256-CTR plus an HMAC-SHA256 tag,
// with keys and counter block derived by SHA3-256 from the master key, a context label and two numbers.
// Entry points: ledger_sha3_256() for hashing; ledger_crypto_*seal/open_in_place() for records; the per-file nonce
// (ledger_crypto_fresh_nonce, ledger_crypto_nonce_numbers) for files sealed whole at one log position.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr size_t LEDGER_SHA3_256_BYTES = 32;
constexpr size_t LEDGER_SHA3_256_RATE = 136;

struct Sha3State {
  uint64_t lanes[25];
  uint8_t block[LEDGER_SHA3_256_RATE];
  size_t block_len;
};

void ledger_sha3_init(Sha3State* state);
void ledger_sha3_update(Sha3State* state, const void* data, size_t len);
void ledger_sha3_final(Sha3State* state, uint8_t out[LEDGER_SHA3_256_BYTES]);
void ledger_sha3_256(const void* data, size_t len, uint8_t out[LEDGER_SHA3_256_BYTES]);
// n messages at once: out[i] gets ledger_sha3_256 of data[i] (len[i] bytes); short ones share permutations.
void ledger_sha3_256_many(size_t n, const void* const data[], const size_t len[], uint8_t* const out[]);

constexpr size_t LEDGER_STORAGE_KEY_BYTES = 32;
constexpr size_t LEDGER_CRYPTO_TAG_BYTES = 32;

// 32 bytes of master key material; written as 64 hexadecimal digits wherever it is configured.
struct StorageKey {
  uint8_t bytes[LEDGER_STORAGE_KEY_BYTES];
};

// Skips leading white space, then exactly 64 hex digits (either case), high digit first. 0, or -1 with out
// untouched (also when either argument is absent).
int ledger_crypto_parse_hex_key(const char* text, uint8_t out[LEDGER_STORAGE_KEY_BYTES]);
// The key from hex text (argument, else OBRIDB_STORAGE_ENCRYPTION_KEY_HEX) or, when there is none, from
// the first line of a key file (argument, else OBRIDB_STORAGE_ENCRYPTION_KEY_FILE); a file readable by
// group or others is loaded with a warning. 0, or -1 with the reason in err. Key bytes are never logged.
int ledger_crypto_load_key(const char* hex, const char* key_file, uint8_t out[LEDGER_STORAGE_KEY_BYTES], char* err,
                           size_t err_size);
// A storage key owned by whatever seals with it (an engine, a WAL, an offline tool): loaded at open, wiped at
// close, so that two engines in one process seal each under its own key. Zero-initialised it holds none.
struct StorageSeal {
  StorageKey key;
  uint8_t loaded;
};
// Disabled: wipes any key held. Enabled: loads the key into the holder. On -1 the holder stays as it was.
int ledger_storage_seal_load(StorageSeal* seal, int enabled, const char* hex, const char* key_file, char* err,
                             size_t err_size);
void ledger_storage_seal_clear(StorageSeal* seal);
// The key to seal and open with, or null while the holder has none (storage encryption off). Stores take this
// pointer: null means they write and expect plain records.
const StorageKey* ledger_storage_seal_key(const StorageSeal* seal);
int ledger_crypto_available(void);
// Wipes memory in a way the compiler may not remove; nothing for an absent pointer or length 0.
void ledger_secure_zero(void* data, size_t len);

// The storage seal: the record is encrypted in place with AES-256-CTR and tagged with HMAC-SHA256. The cipher
// key, the MAC key and the initial counter block are derived with SHA3-256 from the key, the label (the kind
// of record) and the numbers a and b (where the record lives, e.g. lane and seq). Nothing is stored but the
// tag; the reader supplies label, a, b and the additional data again.
//
// Never seal two different byte strings under one key with the same (label, a, b): counter mode would reuse
// its keystream, and the two ciphertexts together give away the XOR of both plaintexts. Give every record
// version its own numbers (a rewritten slot gets a new a or b, or its own label). Only the first 48 bytes of
// the label reach the keys and only the first 40 the counter block, so labels that agree in their first 48
// bytes count as one label here.
//
// Seal writes a 32-byte tag; the format decides whether it keeps 16 or 32 of it. It fails (-1) on an absent
// key or tag, absent record bytes with a non-zero length, absent additional data with a non-zero length, or a
// record longer than 2,147,483,647 bytes; a failed seal may leave the record encrypted without a valid tag,
// so treat the record as unwritten. Open accepts a stored tag of 16 or 32 bytes, compares in constant time
// and decrypts only when the tag matches; on -1 the record is left exactly as it was read.
int ledger_crypto_seal_in_place(const StorageKey* key, const char* label, uint64_t a, uint64_t b,
                                const void* additional, size_t additional_len, void* record, size_t record_len,
                                uint8_t tag_out[LEDGER_CRYPTO_TAG_BYTES]);
int ledger_crypto_open_in_place(const StorageKey* key, const char* label, uint64_t a, uint64_t b,
                                const void* additional, size_t additional_len, void* record, size_t record_len,
                                const uint8_t* stored_tag, size_t stored_tag_len);
// Files that are sealed whole at one log position (snapshots, partition-index checkpoints) cannot take fresh
// numbers from their place alone: two different files can be written at one position. Each such file draws a
// random nonce, stores it beside its tag, and seals under its position numbers mixed with that nonce.
constexpr size_t LEDGER_SEAL_NONCE_BYTES = 16;
// 16 bytes from getrandom (EINTR retried). 0, or -1 with errno set when fewer bytes came or all are zero (a
// zero nonce would give the position numbers back unchanged).
int ledger_crypto_fresh_nonce(uint8_t out[LEDGER_SEAL_NONCE_BYTES]);
// The seal numbers of a nonce-sealed file: a and b each XOR one little-endian half of the nonce (bytes 0..7 go
// with a, 8..15 with b). A changed nonce changes the counter block, so the tag no longer matches.
void ledger_crypto_nonce_numbers(const uint8_t nonce[LEDGER_SEAL_NONCE_BYTES], uint64_t a, uint64_t b, uint64_t* a_out,
                                 uint64_t* b_out);
