// Signed watermarks over the audit chain head, and the decoding of their key from its configured hex text.
#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include "foundation/ledger_crypto.h"
#include "security/ledger_audit.h"

namespace {
void reason(char* err, size_t err_size, const char* text) {
  if (err != nullptr && err_size > 0) snprintf(err, err_size, "%s", text);
}
}  // namespace

int audit_watermark_append(const char* path, const char* anchor_path, uint32_t node_id, uint64_t seq,
                           const uint8_t head_hash[AUDIT_HEAD_HASH_BYTES], const uint8_t key[AUDIT_WATERMARK_KEY_BYTES],
                           char* err, size_t err_size) {
  (void)path;
  (void)anchor_path;
  (void)node_id;
  (void)seq;
  (void)head_hash;
  (void)key;
  // TODO: signed watermark records land with the audit work.
  reason(err, err_size, "audit watermarks are not available in this build");
  return -1;
}

int audit_watermark_key_decode(const char* hex, uint8_t key_out[AUDIT_WATERMARK_KEY_BYTES]) {
  static_assert(AUDIT_WATERMARK_KEY_BYTES == LEDGER_STORAGE_KEY_BYTES);
  if (key_out == nullptr) return -1;
  memset(key_out, 0, AUDIT_WATERMARK_KEY_BYTES);
  // The shared parser skips leading blanks; the configured key is the 64 digits and nothing else.
  if (hex == nullptr || !isxdigit(static_cast<unsigned char>(hex[0]))) return -1;
  return ledger_crypto_parse_hex_key(hex, key_out);  // leaves the zeroed key on a refusal
}
