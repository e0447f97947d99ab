// The storage seal (AES-256-CTR plus HMAC-SHA256, keys and counter block derived by SHA3-256) and the
// storage key: parsing, loading from text, environment or key file, and the holder its owner keeps.
// Invariant: no plaintext leaves open on a tag mismatch, and derived keys, tags and temporaries are wiped.
// Callers: every sealed store (WAL frames, history, account store, snapshot, indexes); the engine configures.
#include "foundation/ledger_crypto.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"

namespace {

// Sealing and opening derive the same two keys and counter block from the caller's key, label and
// numbers, then work in opposite orders: seal encrypts and tags the ciphertext, open checks the
// tag over the ciphertext and only then decrypts. A key enters through the holder's load call,
// which takes hex text or a key file, and both routes end in the same hex parser. The holder then
// lends its key out by pointer, so it must outlive whoever seals with it. Nothing here keeps key
// state between calls; the key lives in the caller's holder.
constexpr size_t KEY_KIND_MAX = 16;
// The two label limits are part of the stored format: changing one gives longer labels other keys
// or counter blocks, and records already written under them would no longer open.
constexpr size_t LABEL_KEY_BYTES_MAX = 48;
constexpr size_t LABEL_COUNTER_BYTES_MAX = 40;
constexpr size_t COUNTER_BLOCK_BYTES = 16;
constexpr size_t RECORD_BYTES_MAX = INT_MAX;  // the cipher interface counts in int
constexpr size_t KEY_FILE_LINE_MAX = 255;
constexpr const char* ENV_KEY_HEX = "OBRIDB_STORAGE_ENCRYPTION_KEY_HEX";
constexpr const char* ENV_KEY_FILE = "OBRIDB_STORAGE_ENCRYPTION_KEY_FILE";

// Gives -1 for the terminating NUL too, which is what stops the key parser at the end of a short
// text.
int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Spelled out rather than taken from isspace(), so the result does not depend on the locale and a
// negative char is no problem.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

const char* non_empty(const char* value) { return (value != nullptr && value[0] != '\0') ? value : nullptr; }

// An empty string counts as absent at both places, so an empty argument falls through to the
// environment. The result may point into the environment and is not a copy.
const char* argument_or_env(const char* argument, const char* env_name) {
  if (non_empty(argument)) return argument;
  return non_empty(getenv(env_name));
}

int load_key_file(const char* path, uint8_t out[LEDGER_STORAGE_KEY_BYTES], char* err, size_t err_size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, because later calls may overwrite errno.
    int open_errno = errno;
    char reason[128];
    const char* reason_text = strerror_r(open_errno, reason, sizeof(reason));
    ledger_msgf(err, err_size, "open storage encryption key file %s: %s", path, reason_text);
    return -1;
  }
  struct stat st;
  // The mode is taken from the open descriptor, so it belongs to the file actually read even if
  // the path is replaced meanwhile. Mode 0640 leaves 0040 after the mask and warns; 0600 leaves 0.
  // Loading goes on either way.
  if (fstat(fd, &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    unsigned mode = static_cast<unsigned>(st.st_mode & 0777);
    ledger_log_message(LOG_LEVEL_WARN, "config", "storage_key_file_perms",
                       "storage encryption key file '%s' is group/world-accessible (mode %04o); restrict it to "
                       "0600 (chmod 600 '%s').",
                       path, mode, path);
  }
  // Read straight into a stack buffer (no stdio buffer keeps a copy) until a line end or the limit.
  char line[KEY_FILE_LINE_MAX + 1];
  size_t got = 0;
  bool read_failed = false;
  // One read may return only part of the line, so pieces are gathered. The limit is one less than
  // the buffer, which keeps room for the terminator.
  while (got < KEY_FILE_LINE_MAX) {
    ssize_t n = read(fd, line + got, KEY_FILE_LINE_MAX - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      read_failed = true;
      break;
    }
    if (n == 0) break;
    // Searches just the bytes that arrived now, so it must run before got moves past them.
    bool line_ended = memchr(line + got, '\n', static_cast<size_t>(n)) != nullptr;
    got += static_cast<size_t>(n);
    if (line_ended) break;
  }
  close(fd);
  if (read_failed || got == 0) {
    ledger_secure_zero(line, sizeof(line));
    ledger_msgf(err, err_size, "read storage encryption key file %s failed", path);
    return -1;
  }
  line[got] = '\0';
  // Cuts at the first CR or LF, since the parser refuses anything after the 64th digit. A file
  // that starts with a line break becomes an empty text and fails.
  line[strcspn(line, "\r\n")] = '\0';
  int rc = ledger_crypto_parse_hex_key(line, out);
  ledger_secure_zero(line, sizeof(line));
  if (rc != 0) {
    ledger_msgf(err, err_size, "storage encryption key file must contain 64 hex characters");
    return -1;
  }
  return 0;
}

// Fills from the last byte backwards, independent of the machine's byte order: 0x0102 puts 1 in
// p[6] and 2 in p[7].
void put_u64be(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; i--) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

// SHA3-256(key || kind || 0x00 || label[..48]).
void derive_key(const StorageKey* key, const char* kind, const char* label, uint8_t out[LEDGER_SHA3_256_BYTES]) {
  // The zero byte marks where the kind ends, so kind and label cannot run together into the same
  // hash input.
  static const uint8_t ZERO = 0;
  Sha3State state;
  ledger_sha3_init(&state);
  ledger_sha3_update(&state, key->bytes, LEDGER_STORAGE_KEY_BYTES);
  ledger_sha3_update(&state, kind, strnlen(kind, KEY_KIND_MAX));
  ledger_sha3_update(&state, &ZERO, 1);
  // A null label adds nothing and so derives the same keys as an empty one.
  if (label != nullptr) ledger_sha3_update(&state, label, strnlen(label, LABEL_KEY_BYTES_MAX));
  ledger_sha3_final(&state, out);
  // The hash state has absorbed the master key, so it is wiped like the key itself.
  ledger_secure_zero(&state, sizeof(state));
}

// First 16 bytes of SHA3-256(label[..40] || 0x00 || a big-endian || b big-endian).
void derive_counter_block(const char* label, uint64_t a, uint64_t b, uint8_t out[COUNTER_BLOCK_BYTES]) {
  // One separator byte plus two 8-byte numbers. No key enters this hash: equal label, a and b give
  // the same counter block under every key.
  uint8_t numbers[17];
  numbers[0] = 0;
  put_u64be(numbers + 1, a);
  put_u64be(numbers + 9, b);
  Sha3State state;
  ledger_sha3_init(&state);
  if (label != nullptr) ledger_sha3_update(&state, label, strnlen(label, LABEL_COUNTER_BYTES_MAX));
  ledger_sha3_update(&state, numbers, sizeof(numbers));
  uint8_t digest[LEDGER_SHA3_256_BYTES];
  ledger_sha3_final(&state, digest);
  memcpy(out, digest, COUNTER_BLOCK_BYTES);
}

// Counter mode is its own inverse: the same call encrypts and decrypts. The record changes only on success.
int aes_ctr_in_place(const uint8_t enc_key[LEDGER_SHA3_256_BYTES], const uint8_t counter[COUNTER_BLOCK_BYTES],
                     uint8_t* record, size_t record_len) {
  // An empty record needs no cipher, but its tag still covers the counter block, label and
  // additional data.
  if (record_len == 0) return 0;
  if (record_len > RECORD_BYTES_MAX) return -1;
  // The cipher writes to a separate buffer, so a failure halfway leaves the record as it was.
  uint8_t* output = static_cast<uint8_t*>(malloc(record_len));
  if (output == nullptr) return -1;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int update_len = 0;
  int final_len = 0;
  // Counter mode neither pads nor holds bytes back, so the update must yield the full length and
  // the final step nothing. A null context stops the chain, and freeing null is harmless.
  bool ok = ctx != nullptr && EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, enc_key, counter) == 1 &&
            EVP_EncryptUpdate(ctx, output, &update_len, record, static_cast<int>(record_len)) == 1 &&
            static_cast<size_t>(update_len) == record_len &&
            EVP_EncryptFinal_ex(ctx, output + update_len, &final_len) == 1 && final_len == 0;
  EVP_CIPHER_CTX_free(ctx);
  if (ok) memcpy(record, output, record_len);
  // When opening, this buffer holds plaintext, so it is wiped before it goes back to the
  // allocator.
  ledger_secure_zero(output, record_len);
  free(output);
  return ok ? 0 : -1;
}

// HMAC-SHA256(mac key, counter block || whole label || additional data || record as stored).
int compute_tag(const uint8_t mac_key[LEDGER_SHA3_256_BYTES], const uint8_t counter[COUNTER_BLOCK_BYTES],
                const char* label, const void* additional, size_t additional_len, const uint8_t* record,
                size_t record_len, uint8_t tag_out[LEDGER_CRYPTO_TAG_BYTES]) {
  // The full length is used, unlike in the derivations: labels that differ only after byte 48
  // share keys but still get different tag inputs.
  size_t label_len = label != nullptr ? strlen(label) : 0;
  size_t total = COUNTER_BLOCK_BYTES;
  // A wrapped sum would allocate too little for the copies below. With a 3-byte label, 8
  // additional bytes and a 100-byte record the total is 16 + 3 + 8 + 100 = 127.
  bool ok = !__builtin_add_overflow(total, label_len, &total) &&
            !__builtin_add_overflow(total, additional_len, &total) &&
            !__builtin_add_overflow(total, record_len, &total);
  uint8_t* input = ok ? static_cast<uint8_t*>(malloc(total)) : nullptr;
  if (input != nullptr) {
    uint8_t* p = input;
    memcpy(p, counter, COUNTER_BLOCK_BYTES);
    p += COUNTER_BLOCK_BYTES;
    if (label_len > 0) memcpy(p, label, label_len);
    p += label_len;
    if (additional_len > 0) memcpy(p, additional, additional_len);
    p += additional_len;
    if (record_len > 0) memcpy(p, record, record_len);
    unsigned int tag_len = 0;
    ok = HMAC(EVP_sha256(), mac_key, static_cast<int>(LEDGER_SHA3_256_BYTES), input, total, tag_out, &tag_len) !=
             nullptr &&
         tag_len == LEDGER_CRYPTO_TAG_BYTES;
    ledger_secure_zero(input, total);
    free(input);
  } else {
    ok = false;
  }
  // No partial tag is left behind for a caller to store.
  if (!ok) ledger_secure_zero(tag_out, LEDGER_CRYPTO_TAG_BYTES);
  return ok ? 0 : -1;
}

// Shared by seal and open so that both refuse the same inputs. A null pointer is accepted only
// with length 0; the record limit keeps the later cast to int in range.
bool seal_arguments_ok(const StorageKey* key, const void* additional, size_t additional_len, const void* record,
                       size_t record_len) {
  if (key == nullptr) return false;
  if (record == nullptr && record_len != 0) return false;
  if (additional == nullptr && additional_len != 0) return false;
  return record_len <= RECORD_BYTES_MAX;
}

}  // namespace

void ledger_secure_zero(void* data, size_t len) {
  if (data == nullptr || len == 0) return;
  explicit_bzero(data, len);
}

int ledger_crypto_available(void) { return 1; }

int ledger_crypto_parse_hex_key(const char* text, uint8_t out[LEDGER_STORAGE_KEY_BYTES]) {
  if (text == nullptr || out == nullptr) return -1;
  while (is_space(*text))
    text++;
  // Digits collect in a local array, so out changes only once the whole text has proved valid.
  uint8_t parsed[LEDGER_STORAGE_KEY_BYTES];
  for (size_t i = 0; i < LEDGER_STORAGE_KEY_BYTES; i++) {
    int high = hex_digit_value(text[2 * i]);
    // The second digit is read only if the first was valid, so a short text is never read past its
    // NUL. "4f" gives (4 << 4) | 15 = 79.
    int low = high < 0 ? -1 : hex_digit_value(text[2 * i + 1]);
    if (low < 0) {
      ledger_secure_zero(parsed, sizeof(parsed));
      return -1;
    }
    parsed[i] = static_cast<uint8_t>((high << 4) | low);
  }
  // The character after the 64th digit must be the terminator; even trailing white space is
  // refused.
  int rc = text[2 * LEDGER_STORAGE_KEY_BYTES] == '\0' ? 0 : -1;
  if (rc == 0) memcpy(out, parsed, sizeof(parsed));
  ledger_secure_zero(parsed, sizeof(parsed));
  return rc;
}

int ledger_crypto_load_key(const char* hex, const char* key_file, uint8_t out[LEDGER_STORAGE_KEY_BYTES], char* err,
                           size_t err_size) {
  // Hex text wins over a key file whatever its source: hex from the environment beats a file named
  // by argument. Malformed hex fails without trying the file.
  const char* hex_text = argument_or_env(hex, ENV_KEY_HEX);
  const char* file_path = argument_or_env(key_file, ENV_KEY_FILE);
  if (hex_text == nullptr && file_path == nullptr) {
    ledger_msgf(err, err_size,
                "storage encryption requires OBRIDB_STORAGE_ENCRYPTION_KEY_HEX or OBRIDB_STORAGE_ENCRYPTION_KEY_FILE");
    return -1;
  }
  if (hex_text != nullptr) {
    if (ledger_crypto_parse_hex_key(hex_text, out) != 0) {
      ledger_msgf(err, err_size, "storage encryption key must be 64 hex characters");
      return -1;
    }
    return 0;
  }
  return load_key_file(file_path, out, err, err_size);
}

int ledger_storage_seal_load(StorageSeal* seal, int enabled, const char* hex, const char* key_file, char* err,
                             size_t err_size) {
  if (seal == nullptr) return -1;
  if (!enabled) {
    ledger_storage_seal_clear(seal);
    return 0;
  }
  // Loading goes to a temporary first, so a failed reload cannot damage a key the holder already
  // has.
  StorageKey loaded;
  if (ledger_crypto_load_key(hex, key_file, loaded.bytes, err, err_size) != 0) {
    ledger_secure_zero(&loaded, sizeof(loaded));
    return -1;
  }
  memcpy(seal->key.bytes, loaded.bytes, LEDGER_STORAGE_KEY_BYTES);
  seal->loaded = 1;
  ledger_secure_zero(&loaded, sizeof(loaded));
  return 0;
}

void ledger_storage_seal_clear(StorageSeal* seal) {
  if (seal == nullptr) return;
  ledger_secure_zero(&seal->key, sizeof(seal->key));
  seal->loaded = 0;
}

// Returns a pointer into the holder, not a copy. After a clear, a pointer fetched earlier refers
// to zeroed bytes, so users must stop before the holder is cleared.
const StorageKey* ledger_storage_seal_key(const StorageSeal* seal) {
  return seal != nullptr && seal->loaded ? &seal->key : nullptr;
}

int ledger_crypto_seal_in_place(const StorageKey* key, const char* label, uint64_t a, uint64_t b,
                                const void* additional, size_t additional_len, void* record, size_t record_len,
                                uint8_t tag_out[LEDGER_CRYPTO_TAG_BYTES]) {
  if (tag_out == nullptr) return -1;
  if (!seal_arguments_ok(key, additional, additional_len, record, record_len)) {
    ledger_secure_zero(tag_out, LEDGER_CRYPTO_TAG_BYTES);
    return -1;
  }
  uint8_t enc_key[LEDGER_SHA3_256_BYTES];
  uint8_t mac_key[LEDGER_SHA3_256_BYTES];
  uint8_t counter[COUNTER_BLOCK_BYTES];
  // The kinds "enc" and "mac" give the cipher and the tag unrelated keys from one master key.
  derive_key(key, "enc", label, enc_key);
  derive_key(key, "mac", label, mac_key);
  derive_counter_block(label, a, b, counter);
  uint8_t* bytes = static_cast<uint8_t*>(record);
  // Encryption comes first because the tag is computed over the ciphertext, the bytes open will
  // have in hand.
  int rc = aes_ctr_in_place(enc_key, counter, bytes, record_len);
  if (rc == 0) {
    rc = compute_tag(mac_key, counter, label, additional, additional_len, bytes, record_len, tag_out);
  } else {
    ledger_secure_zero(tag_out, LEDGER_CRYPTO_TAG_BYTES);
  }
  ledger_secure_zero(enc_key, sizeof(enc_key));
  ledger_secure_zero(mac_key, sizeof(mac_key));
  return rc;
}

int ledger_crypto_open_in_place(const StorageKey* key, const char* label, uint64_t a, uint64_t b,
                                const void* additional, size_t additional_len, void* record, size_t record_len,
                                const uint8_t* stored_tag, size_t stored_tag_len) {
  if (stored_tag == nullptr || !seal_arguments_ok(key, additional, additional_len, record, record_len)) return -1;
  // Other lengths are refused before comparing; a length of 0 would otherwise match any record.
  if (stored_tag_len != 16 && stored_tag_len != LEDGER_CRYPTO_TAG_BYTES) return -1;
  uint8_t enc_key[LEDGER_SHA3_256_BYTES];
  uint8_t mac_key[LEDGER_SHA3_256_BYTES];
  uint8_t counter[COUNTER_BLOCK_BYTES];
  uint8_t computed[LEDGER_CRYPTO_TAG_BYTES];
  derive_key(key, "enc", label, enc_key);
  derive_key(key, "mac", label, mac_key);
  derive_counter_block(label, a, b, counter);
  uint8_t* bytes = static_cast<uint8_t*>(record);
  int rc = compute_tag(mac_key, counter, label, additional, additional_len, bytes, record_len, computed);
  // For a 16-byte stored tag only the first 16 bytes of the computed one are compared.
  if (rc == 0 && CRYPTO_memcmp(computed, stored_tag, stored_tag_len) != 0) rc = -1;
  if (rc == 0) rc = aes_ctr_in_place(enc_key, counter, bytes, record_len);
  ledger_secure_zero(enc_key, sizeof(enc_key));
  ledger_secure_zero(mac_key, sizeof(mac_key));
  // After a mismatch this holds the correct tag for the bytes supplied, so it must not linger on
  // the stack.
  ledger_secure_zero(computed, sizeof(computed));
  return rc;
}

int ledger_crypto_fresh_nonce(uint8_t out[LEDGER_SEAL_NONCE_BYTES]) {
  if (out == nullptr) {
    errno = EINVAL;
    return -1;
  }
  ssize_t n;
  do {
    n = getrandom(out, LEDGER_SEAL_NONCE_BYTES, 0);
  } while (n < 0 && errno == EINTR);
  // A short count does not set errno, so EIO is filled in; a negative result keeps the error from
  // getrandom.
  if (n != ssize_t(LEDGER_SEAL_NONCE_BYTES)) {
    if (n >= 0) errno = EIO;
    return -1;
  }
  // The OR of all bytes is 0 only if every byte is 0.
  uint8_t any = 0;
  for (size_t i = 0; i < LEDGER_SEAL_NONCE_BYTES; i++)
    any |= out[i];
  if (any == 0) {
    errno = EIO;
    return -1;
  }
  return 0;
}

// Writer and reader make the same call with the same nonce and get the same numbers. If a is 5 and
// the first nonce half reads as 3, a_out is 5 ^ 3 = 6 on both sides.
void ledger_crypto_nonce_numbers(const uint8_t nonce[LEDGER_SEAL_NONCE_BYTES], uint64_t a, uint64_t b, uint64_t* a_out,
                                 uint64_t* b_out) {
  *a_out = a ^ get_u64le(nonce);
  *b_out = b ^ get_u64le(nonce + 8);
}
