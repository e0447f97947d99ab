// obrictl's value functions: strict number parsers, 128-bit and transfer ids as text, scaled amounts, the run's
// currency-scale cache, the node's account list, transaction-id fields, JSON escaping and failure descriptions.
// Invariant: parsers accept a whole text or nothing (no sign on unsigned values, no spaces), never print, and a
// transaction id reaching a request field was already checked to fit it. Called by every obrictl command.
#include "programs/obrictl/obrictl_values.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <initializer_list>

#include "foundation/ledger_assert.h"

namespace obrictl {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The whole text is decimal digits, at least one. Refusing a sign keeps the C conversions from wrapping a negative
// text into a large unsigned value ("-18446744073709551615" would read as 1).
bool all_digits(const char* text) {
  if (text == nullptr || text[0] == 0) return false;
  for (const char* p = text; *p != 0; p++)
    if (!is_digit(*p)) return false;
  return true;
}

// Direct-mapped by the code's low six bits; an unregistered currency is cached as scale 0.
struct CurrencyScaleSlot {
  uint32_t code;
  uint8_t scale;
  uint8_t valid;
};
constexpr uint32_t CURRENCY_SCALE_SLOTS = 64;
// Per process: one command talks to one node, so its currency scales are cached once.
CurrencyScaleSlot g_currency_scale_cache[CURRENCY_SCALE_SLOTS];

constexpr uint32_t ACCOUNT_PAGE_ROWS = 256;
constexpr uint32_t ACCOUNT_ARRAY_START_ROWS = 64;
constexpr size_t CURRENCY_RECORD_SCALE_OFFSET = 8;
constexpr int32_t STATUS_ERR_NOT_FOUND = 9;
constexpr int32_t STATUS_ERR_UNKNOWN_CURRENCY = 23;
constexpr size_t TRANSFER_ID_BASE62_CHARS = 35;
constexpr size_t TRANSFER_ID_HEX_CHARS = 64;
constexpr int REPLY_TEXT_MAX = 252;

}  // namespace

int parse_u128(const char* text, KavrinU128* out) {
  if (text == nullptr || text[0] == 0 || out == nullptr) return -1;
  unsigned __int128 value = 0;
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    const char* p = text + 2;
    if (*p == 0) return -1;
    for (; *p != 0; p++) {
      int digit = hex_value(*p);
      if (digit < 0) return -1;
      if ((value >> 124) != 0) return -1;  // a fifth nibble would fall off the top
      value = (value << 4) | static_cast<unsigned __int128>(digit);
    }
  } else {
    if (!all_digits(text)) return -1;
    const unsigned __int128 max = ~static_cast<unsigned __int128>(0);
    for (const char* p = text; *p != 0; p++) {
      unsigned digit = static_cast<unsigned>(*p - '0');
      if (value > (max - digit) / 10) return -1;
      value = value * 10 + digit;
    }
  }
  out->high = static_cast<uint64_t>(value >> 64);
  out->low = static_cast<uint64_t>(value);
  return 0;
}

int parse_u64(const char* text, uint64_t* out) {
  if (!all_digits(text) || out == nullptr) return -1;
  uint64_t value = 0;
  for (const char* p = text; *p != 0; p++) {
    uint64_t digit = static_cast<uint64_t>(*p - '0');
    if (value > (UINT64_MAX - digit) / 10) return -1;
    value = value * 10 + digit;
  }
  *out = value;
  return 0;
}

int parse_u32(const char* text, uint32_t* out) {
  uint64_t value = 0;
  if (out == nullptr || parse_u64(text, &value) != 0 || value > UINT32_MAX) return -1;
  *out = static_cast<uint32_t>(value);
  return 0;
}

int parse_i64(const char* text, int64_t* out) {
  if (text == nullptr || out == nullptr) return -1;
  const char* digits = text[0] == '-' ? text + 1 : text;
  if (!all_digits(digits)) return -1;
  errno = 0;
  char* end = nullptr;
  long long value = strtoll(text, &end, 10);
  if (errno == ERANGE || end == text || *end != 0) return -1;
  *out = static_cast<int64_t>(value);
  return 0;
}

void need_value(const char* option) { fprintf(stderr, "missing value for %s\n", option); }

const char* take_option_value(int argc, char** argv, int* index) {
  if (*index + 1 >= argc) {
    need_value(argv[*index]);
    return nullptr;
  }
  *index += 1;
  return argv[*index];
}

void bad_value(const char* option, const char* text) {
  fprintf(stderr, "invalid value for %s: '%s'\n", option, text == nullptr ? "" : text);
}

bool check_txn_arg(const char* option, const char* text) {
  if (text != nullptr && strlen(text) > KAVRIN_TXN_ID_MAX) {
    bad_value(option, text);
    return false;
  }
  return true;
}

int env_bool(const char* name, int default_value) {
  const char* value = getenv(name);
  if (value == nullptr || value[0] == 0) return default_value;
  for (const char* on : {"1", "true", "yes", "on"})
    if (strcasecmp(value, on) == 0) return 1;
  for (const char* off : {"0", "false", "no", "off"})
    if (strcasecmp(value, off) == 0) return 0;
  return default_value;
}

void u128_to_dec(KavrinU128 value, char* out) {
  unsigned __int128 v = (static_cast<unsigned __int128>(value.high) << 64) | value.low;
  char reversed[40];
  size_t n = 0;
  do {
    reversed[n++] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  for (size_t i = 0; i < n; i++)
    out[i] = reversed[n - 1 - i];
  out[n] = 0;
}

bool use_iso20022_ref_size() {
  const char* value = getenv("USE_ISO20022_REF_SIZE");
  if (value == nullptr) return true;
  for (const char* off : {"0", "false", "no", "off"})
    if (strcasecmp(value, off) == 0) return false;
  return true;
}

int parse_transfer_id_public(const char* text, uint8_t out[KAVRIN_TRANSFER_ID_BYTES]) {
  if (text == nullptr || text[0] == 0 || out == nullptr) return -1;
  size_t len = strlen(text);
  uint8_t id[KAVRIN_TRANSFER_ID_BYTES] = {};
  if (use_iso20022_ref_size()) {
    if (len != TRANSFER_ID_BASE62_CHARS) return -1;
    for (size_t i = 0; i < len; i++) {
      char c = text[i];
      uint32_t digit;
      if (c >= '0' && c <= '9') {
        digit = static_cast<uint32_t>(c - '0');
      } else if (c >= 'A' && c <= 'Z') {
        digit = static_cast<uint32_t>(c - 'A' + 10);
      } else if (c >= 'a' && c <= 'z') {
        digit = static_cast<uint32_t>(c - 'a' + 36);
      } else {
        return -1;
      }
      // id[0..25] as one big-endian number: times 62 plus the digit, least significant byte first.
      uint32_t carry = digit;
      for (size_t b = KAVRIN_TRANSFER_ID_COMPACT_BYTES; b-- > 0;) {
        uint32_t v = static_cast<uint32_t>(id[b]) * 62 + carry;
        id[b] = static_cast<uint8_t>(v & 0xFF);
        carry = v >> 8;
      }
      if (carry != 0) return -1;  // needs more than 26 bytes
    }
  } else {
    if (len != TRANSFER_ID_HEX_CHARS) return -1;
    for (size_t i = 0; i < KAVRIN_TRANSFER_ID_BYTES; i++) {
      int hi = hex_value(text[2 * i]);
      int lo = hex_value(text[2 * i + 1]);
      if (hi < 0 || lo < 0) return -1;
      id[i] = static_cast<uint8_t>((hi << 4) | lo);
    }
  }
  memcpy(out, id, KAVRIN_TRANSFER_ID_BYTES);
  return 0;
}

void transfer_id_to_string(const uint8_t id[KAVRIN_TRANSFER_ID_BYTES], char* out) {
  if (kavrin_transfer_id_to_string_ex(id, use_iso20022_ref_size() ? 1 : 0, out) != 0) snprintf(out, 10, "<invalid>");
}

void format_scaled_amount(int64_t amount, uint32_t scale, char out[64]) {
  int n;
  if (scale == 0) {
    n = snprintf(out, 64, "%lld", static_cast<long long>(amount));
  } else if (scale > 18) {
    n = 64;  // 10^scale does not fit 64 bits: no honest text
  } else {
    uint64_t divisor = 1;
    for (uint32_t i = 0; i < scale; i++)
      divisor *= 10;
    // The magnitude in unsigned arithmetic so INT64_MIN has one too.
    uint64_t magnitude = amount < 0 ? 0 - static_cast<uint64_t>(amount) : static_cast<uint64_t>(amount);
    n = snprintf(out, 64, "%s%llu.%0*llu", amount < 0 ? "-" : "", static_cast<unsigned long long>(magnitude / divisor),
                 static_cast<int>(scale), static_cast<unsigned long long>(magnitude % divisor));
  }
  if (n < 0 || n >= 64) snprintf(out, 64, "?");
}

uint32_t lookup_currency_scale_ex(KavrinClientHandle* handle, uint32_t code, int* error_out) {
  if (code == 0) return 0;
  CurrencyScaleSlot& slot = g_currency_scale_cache[code % CURRENCY_SCALE_SLOTS];
  if (slot.valid != 0 && slot.code == code) return slot.scale;
  uint8_t record[KAVRIN_CURRENCY_RECORD_BYTES] = {};
  if (kavrin_get_currency(handle, code, record) == 0) {
    slot = CurrencyScaleSlot{code, record[CURRENCY_RECORD_SCALE_OFFSET], 1};
    return slot.scale;
  }
  int32_t status = kavrin_client_last_status(handle);
  if (status == STATUS_ERR_NOT_FOUND || status == STATUS_ERR_UNKNOWN_CURRENCY) {
    slot = CurrencyScaleSlot{code, 0, 1};
    return 0;
  }
  if (error_out != nullptr) *error_out = 1;
  return 0;
}

void currency_scale_cache_reset() { memset(g_currency_scale_cache, 0, sizeof g_currency_scale_cache); }

int load_all_accounts(KavrinClientHandle* handle, AccountArray* out) {
  *out = AccountArray{};
  static_assert(sizeof(KavrinAccountRecord) == 120);
  KavrinAccountRecord* page =
      static_cast<KavrinAccountRecord*>(malloc(ACCOUNT_PAGE_ROWS * sizeof(KavrinAccountRecord)));
  if (page == nullptr) return -1;
  uint32_t offset = 0;
  int rc = 0;
  for (;;) {
    uint32_t total = 0, count = 0;
    if (kavrin_list_accounts(handle, offset, ACCOUNT_PAGE_ROWS, &total, page, &count) != 0) {
      rc = -1;
      break;
    }
    if (count == 0) break;
    if (count > ACCOUNT_PAGE_ROWS) count = ACCOUNT_PAGE_ROWS;
    if (out->count + count > out->capacity) {
      uint64_t capacity = out->capacity == 0 ? ACCOUNT_ARRAY_START_ROWS : out->capacity;
      while (capacity < static_cast<uint64_t>(out->count) + count)
        capacity *= 2;
      void* grown = capacity > UINT32_MAX ? nullptr : realloc(out->rows, capacity * sizeof(KavrinAccountRecord));
      if (grown == nullptr) {
        rc = -1;
        break;
      }
      out->rows = static_cast<KavrinAccountRecord*>(grown);
      out->capacity = static_cast<uint32_t>(capacity);
    }
    memcpy(out->rows + out->count, page, count * sizeof(KavrinAccountRecord));
    out->count += count;
    // Every page advances the offset, so the walk ends by the server's total (at most 2^32 rows).
    if (static_cast<uint64_t>(offset) + count >= total) break;
    offset += count;
  }
  free(page);
  if (rc != 0) {
    free(out->rows);
    *out = AccountArray{};
  }
  return rc;
}

void fill_txn_id(char field[KAVRIN_TXN_ID_MAX + 1], const char* text) {
  memset(field, 0, KAVRIN_TXN_ID_MAX + 1);
  if (text == nullptr) return;
  size_t len = strlen(text);
  // Commands refuse a longer id with check_txn_arg: a cut id would share the idempotency key of its prefix.
  LEDGER_ASSERT(len <= KAVRIN_TXN_ID_MAX);
  memcpy(field, text, len);
}

void json_escape(const char* text, char* out, size_t capacity) {
  if (out == nullptr || capacity == 0) return;
  size_t n = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text == nullptr ? "" : text); *p != 0; p++) {
    char escaped[2];
    size_t len = 0;
    if (*p == '"' || *p == '\\') {
      escaped[0] = '\\';
      escaped[1] = static_cast<char>(*p);
      len = 2;
    } else if (*p == '\n') {
      escaped[0] = '\\';
      escaped[1] = 'n';
      len = 2;
    } else if (*p == '\t') {
      escaped[0] = '\\';
      escaped[1] = 't';
      len = 2;
    } else if (*p < 0x20) {
      continue;
    } else {
      escaped[0] = static_cast<char>(*p);
      len = 1;
    }
    if (n + len + 1 > capacity) break;  // never half an escape
    memcpy(out + n, escaped, len);
    n += len;
  }
  out[n] = 0;
}

const char* json_escape128(const char* text, char out[128]) {
  json_escape(text, out, 128);
  return out;
}

void describe_client_error(const KavrinClientHandle* handle, char out[320]) {
  const char* text = handle == nullptr ? "" : handle->last_error;
  int32_t status = kavrin_client_last_status(handle);
  if (status >= 1 && status <= 31) {
    // The library leaves "server error N: ..." for both an error reply (its text follows) and a refused item (the
    // status name follows, which already says everything). Only the reply's own text gets the name in front.
    char prefix[32];
    int prefix_len = snprintf(prefix, sizeof prefix, "server error %u: ", static_cast<unsigned>(status));
    if (strncmp(text, prefix, static_cast<size_t>(prefix_len)) == 0) {
      const char* reply = text + prefix_len;
      const char* name = kavrin_status_name(status);
      if (strcmp(reply, name) != 0) {
        if (reply[0] == 0) {
          snprintf(out, 320, "%s", name);
        } else {
          snprintf(out, 320, "%s: %.*s", name, REPLY_TEXT_MAX, reply);
        }
        return;
      }
    }
  }
  snprintf(out, 320, "%s", text[0] == 0 ? "unknown error" : text);
}

}  // namespace obrictl
