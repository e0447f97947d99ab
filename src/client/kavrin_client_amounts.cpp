// Decimal amounts of the client library: the digits[.digits] parser and the formatter for a currency scale of
// 0..8 digits, and the thread-safe cache of currency scales that asks the server (or a caller's lookup) once per
// unknown currency and remembers misses for a time-to-live.
// Invariant: a parsed value never exceeds INT64_MAX (checked before every step); a known cache entry is never
// overwritten; the lookup runs outside the cache's mutex. Callers: programs and obrictl's amount arguments.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <mutex>
#include <new>

#include "kavrin_client_internal.h"
#include "kavrin_requests.h"

// Text becomes int64 minor units and back through digit arithmetic that touches no shared state,
// while the scale for a currency code comes from a cache guarded by one mutex. A conversion by
// code first runs kavrin_currency_scales_get, which answers from a known entry, refuses early
// while a recent miss is fresh, or else unlocks, runs the lookup and locks again to store the
// outcome. The scale then goes to kavrin_amount_parse or kavrin_amount_int_to_decimal. An entry
// moves only from missing to known, so the first thread to fill it decides the scale.
struct KavrinScaleEntry {
  uint32_t code;
  uint8_t scale;
  // While this is 1 the scale is only a placeholder and must not be handed out.
  uint8_t missing;
  // An absolute time on the cache's clock, read only while the entry is missing; 0 lets the next
  // call ask at once.
  uint64_t retry_after_ns;
};

struct KavrinScaleCache {
  KavrinCurrencyLookupFn lookup;
  void* lookup_user_data;
  KavrinClientHandle* handle;  // set only by kavrin_currency_scales_new
  uint64_t miss_ttl_ns;
  KavrinClockFn clock;
  std::mutex mutex;
  // Grown with realloc, so an entry pointer is good only until the next add or until the mutex is
  // released.
  KavrinScaleEntry* entries;
  uint32_t entry_count;
  uint32_t entry_capacity;
};

namespace {

constexpr uint64_t DEFAULT_MISS_TTL_NS = 2000000000ull;
constexpr uint32_t FIRST_ENTRY_CAPACITY = 16;
// Offset of the scale byte in a currency record; the code sits at the record's start,
// little-endian.
constexpr size_t CURRENCY_SCALE_OFFSET = 8;
constexpr int32_t STATUS_NOT_FOUND = 9;
constexpr int32_t STATUS_UNKNOWN_CURRENCY = 23;
constexpr int LOOKUP_FOUND = 0, LOOKUP_NOT_FOUND = 1;
// SCALE_UNKNOWN reports a currency that was not found, SCALE_FAILED a lookup that gave no usable
// answer; only the former is remembered.
constexpr int SCALE_FAILED = -1, SCALE_UNKNOWN = -2, FORMAT_FAILED = -3;
constexpr int64_t I64_MAX = INT64_MAX;

uint64_t monotonic_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The default lookup: currency_get on the server; ERR_NOT_FOUND and ERR_UNKNOWN_CURRENCY mean not found.
int server_lookup(void* user_data, uint32_t code, uint8_t* record_out64) {
  KavrinClientHandle* handle = static_cast<KavrinClientHandle*>(user_data);
  if (kavrin_get_currency(handle, code, record_out64) == 0) return LOOKUP_FOUND;
  // A transport error leaves the last status at -1, so it counts as a failure and never as a
  // missing currency.
  int32_t status = kavrin_client_last_status(handle);
  return status == STATUS_NOT_FOUND || status == STATUS_UNKNOWN_CURRENCY ? LOOKUP_NOT_FOUND : -1;
}

// Called with the mutex held, so a caller's clock must not call back into the cache: the mutex is
// not recursive.
uint64_t now_ns(const KavrinScaleCache* cache) { return cache->clock != nullptr ? cache->clock() : monotonic_ns(); }

// Mutex held. The entry of code, or null.
KavrinScaleEntry* find_entry(KavrinScaleCache* cache, uint32_t code) {
  for (uint32_t i = 0; i < cache->entry_count; i++) {
    if (cache->entries[i].code == code) return &cache->entries[i];
  }
  return nullptr;
}

// Mutex held. The entry of code, added as missing with scale 0 when new; null when the array cannot grow (the
// cache is then unchanged).
KavrinScaleEntry* find_or_add_entry(KavrinScaleCache* cache, uint32_t code) {
  KavrinScaleEntry* entry = find_entry(cache, code);
  if (entry != nullptr) return entry;
  if (cache->entry_count == cache->entry_capacity) {
    uint32_t capacity = cache->entry_capacity == 0 ? FIRST_ENTRY_CAPACITY : cache->entry_capacity * 2;
    // Doubling 2^31 wraps to 0, which this catches before realloc sees a zero size.
    if (capacity < cache->entry_capacity) return nullptr;
    // The old array stays in place until the growth has succeeded, so a failure loses no entry.
    void* grown = realloc(cache->entries, size_t(capacity) * sizeof(KavrinScaleEntry));
    if (grown == nullptr) return nullptr;
    cache->entries = static_cast<KavrinScaleEntry*>(grown);
    cache->entry_capacity = capacity;
  }
  entry = &cache->entries[cache->entry_count++];
  entry->code = code;
  entry->scale = 0;
  entry->missing = 1;
  entry->retry_after_ns = 0;
  return entry;
}

KavrinScaleCache* new_cache(KavrinCurrencyLookupFn lookup, void* user_data, KavrinClientHandle* handle) {
  // The nothrow form keeps an allocation failure from throwing through the C interface; callers
  // get null instead.
  KavrinScaleCache* cache = new (std::nothrow) KavrinScaleCache();
  if (cache == nullptr) return nullptr;
  cache->lookup = lookup;
  cache->lookup_user_data = user_data;
  cache->handle = handle;
  cache->miss_ttl_ns = DEFAULT_MISS_TTL_NS;
  cache->clock = nullptr;
  cache->entries = nullptr;
  cache->entry_count = 0;
  cache->entry_capacity = 0;
  return cache;
}

// Fills a new or missing entry with a known scale; a known entry keeps its scale. -1 when no entry could be added.
int remember_locked(KavrinScaleCache* cache, uint32_t code, uint8_t scale) {
  KavrinScaleEntry* entry = find_or_add_entry(cache, code);
  if (entry == nullptr) return -1;
  // The first scale wins: with 2 already known, remembering 4 leaves 2 in place and still returns
  // 0.
  if (entry->missing) {
    entry->scale = scale;
    entry->missing = 0;
  }
  return 0;
}

}  // namespace

extern "C" {

// Reads the whole text before computing, then appends exactly scale fractional digits, padding
// with zeros: "12.5" at scale 2 runs 1, 12, 125, 1250. Signs, spaces, ".5" and "5." are invalid.
// Every failure leaves 0 in minor_out.
int kavrin_amount_parse(const char* text, uint32_t scale, int64_t* minor_out) {
  if (minor_out != nullptr) *minor_out = 0;
  if (scale > KAVRIN_AMOUNT_SCALE_MAX) return KAVRIN_AMOUNT_BAD_SCALE;
  if (text == nullptr) return KAVRIN_AMOUNT_INVALID;
  const char* p = text;
  const char* int_start = p;
  while (is_digit(*p))
    p++;
  const char* int_end = p;
  if (int_end == int_start) return KAVRIN_AMOUNT_INVALID;
  const char* frac_start = p;
  const char* frac_end = p;
  if (*p == '.') {
    frac_start = ++p;
    while (is_digit(*p))
      p++;
    frac_end = p;
    if (frac_end == frac_start) return KAVRIN_AMOUNT_INVALID;
  }
  if (*p != '\0') return KAVRIN_AMOUNT_INVALID;
  size_t frac_digits = size_t(frac_end - frac_start);
  // Digits are counted, not valued, so "1.50" at scale 1 is refused even though its last digit is
  // zero.
  if (frac_digits > scale) return KAVRIN_AMOUNT_TOO_MANY_DECIMALS;
  int64_t value = 0;
  auto step = [&value](int digit) {
    // Tested before multiplying, since signed overflow is undefined. With value 922337203685477580
    // a digit 7 lands exactly on INT64_MAX, while a digit 8 lowers the limit to 922337203685477579
    // and is refused.
    if (value > (I64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
    return true;
  };
  for (const char* q = int_start; q < int_end; q++) {
    if (!step(*q - '0')) return KAVRIN_AMOUNT_OVERFLOW;
  }
  // Runs over the scale rather than the digits given, so the padding zeros pass the same overflow
  // check.
  for (uint32_t i = 0; i < scale; i++) {
    int digit = i < frac_digits ? frac_start[i] - '0' : 0;
    if (!step(digit)) return KAVRIN_AMOUNT_OVERFLOW;
  }
  if (minor_out != nullptr) *minor_out = value;
  return KAVRIN_AMOUNT_OK;
}

// Wraps the parser for callers who want text: message is written only on failure, cut to size and
// terminated by snprintf, and may be null.
int kavrin_amount_decimal_to_int(const char* text, uint32_t scale, int64_t* minor_out, char* message, size_t size) {
  int code = kavrin_amount_parse(text, scale, minor_out);
  if (code == KAVRIN_AMOUNT_OK) return 0;
  if (message != nullptr && size > 0) {
    const char* shown = text != nullptr ? text : "(null)";
    switch (code) {
      case KAVRIN_AMOUNT_BAD_SCALE:
        snprintf(message, size, "bad_scale: scale %u out of range [0,%u]", scale, KAVRIN_AMOUNT_SCALE_MAX);
        break;
      case KAVRIN_AMOUNT_TOO_MANY_DECIMALS:
        snprintf(message, size, "too_many_decimals: amount \"%s\" has more fractional digits than scale %u", shown,
                 scale);
        break;
      case KAVRIN_AMOUNT_OVERFLOW:
        snprintf(message, size, "overflow: amount \"%s\" at scale %u overflows int64", shown, scale);
        break;
      default:
        snprintf(message, size, "invalid: amount \"%s\" is not digits[.digits]", shown);
        break;
    }
  }
  return -1;
}

// Collects digits lowest first, pads them, then writes them backwards. For -5 at scale 2 the
// digits 5, 0, 0 come out as "-0.05". When the result does not fit, the buffer holds an empty
// string rather than a truncated amount.
int kavrin_amount_int_to_decimal(int64_t minor, uint32_t scale, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return -1;
  buffer[0] = '\0';
  if (scale > KAVRIN_AMOUNT_SCALE_MAX) return -1;
  // The magnitude as unsigned, so the most negative value prints in full.
  uint64_t magnitude = minor < 0 ? uint64_t(0) - uint64_t(minor) : uint64_t(minor);
  // Enough for the 19 digits of 2^63, the largest magnitude; padding reaches at most scale + 1
  // digits.
  char digits[24];
  size_t n = 0;
  do {
    digits[n++] = char('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  while (n < scale + 1)
    digits[n++] = '0';  // at least one digit before the point
  // Sign, digits, point and terminating zero: "-0.05" needs 1 + 3 + 1 + 1 = 6 bytes.
  size_t need = (minor < 0 ? 1 : 0) + n + (scale > 0 ? 1 : 0) + 1;
  if (need > size) return -1;
  size_t out = 0;
  if (minor < 0) buffer[out++] = '-';
  for (size_t i = n; i > 0; i--) {
    // When i equals scale, exactly the fractional digits are left to write, so the point goes
    // here.
    if (scale > 0 && i == scale) buffer[out++] = '.';
    buffer[out++] = digits[i - 1];
  }
  buffer[out] = '\0';
  return 0;
}

const char* kavrin_amount_status_name(int code) {
  switch (code) {
    case KAVRIN_AMOUNT_OK:
      return "ok";
    case KAVRIN_AMOUNT_INVALID:
      return "invalid";
    case KAVRIN_AMOUNT_TOO_MANY_DECIMALS:
      return "too_many_decimals";
    case KAVRIN_AMOUNT_OVERFLOW:
      return "overflow";
    case KAVRIN_AMOUNT_BAD_SCALE:
      return "bad_scale";
    default:
      return "unknown";
  }
}

// The cache borrows the handle for its lookups and never frees it, so the handle must outlive the
// cache's use.
KavrinScaleCache* kavrin_currency_scales_new(KavrinClientHandle* handle) {
  if (handle == nullptr) return nullptr;
  return new_cache(server_lookup, handle, handle);
}

KavrinScaleCache* kavrin_currency_scales_new_lookup(KavrinCurrencyLookupFn lookup, void* user_data) {
  if (lookup == nullptr) return nullptr;
  return new_cache(lookup, user_data, nullptr);
}

// A null clock selects the monotonic one. Deadlines already stored in entries are not recomputed;
// the new time-to-live applies from the next recorded miss.
void kavrin_currency_scales_set_miss_ttl(KavrinScaleCache* cache, uint64_t milliseconds, KavrinClockFn clock) {
  if (cache == nullptr) return;
  std::lock_guard<std::mutex> guard(cache->mutex);
  cache->miss_ttl_ns = milliseconds * 1000000ull;
  cache->clock = clock;
}

// Takes no lock, so no other thread may still be using the cache. The entries came from realloc
// and the cache from new, hence the two different releases.
void kavrin_currency_scales_free(KavrinScaleCache* cache) {
  if (cache == nullptr) return;
  free(cache->entries);
  delete cache;
}

int kavrin_currency_scales_remember(KavrinScaleCache* cache, uint32_t code, uint8_t scale) {
  if (cache == nullptr || scale > KAVRIN_AMOUNT_SCALE_MAX) return -1;
  std::lock_guard<std::mutex> guard(cache->mutex);
  return remember_locked(cache, code, scale);
}

// Works only on a cache made from a client handle. The code and scale are taken from the record
// the server returned, not the one sent, and a scale out of range is left uncached without failing
// the call.
int kavrin_currency_scales_create(KavrinScaleCache* cache, const uint8_t* record64, uint8_t* out64) {
  if (cache == nullptr || cache->handle == nullptr || record64 == nullptr) return -1;
  uint8_t created[KAVRIN_CURRENCY_RECORD_BYTES];
  if (kavrin_create_currency(cache->handle, record64, created) != 0) return -1;
  uint8_t scale = created[CURRENCY_SCALE_OFFSET];
  if (scale <= KAVRIN_AMOUNT_SCALE_MAX) {
    std::lock_guard<std::mutex> guard(cache->mutex);
    remember_locked(cache, get_u32le(created), scale);  // a full cache only costs a later lookup
  }
  if (out64 != nullptr) memcpy(out64, created, sizeof(created));
  return 0;
}

// Returns 0 with the scale, SCALE_UNKNOWN for a currency not found, or SCALE_FAILED. Threads that
// miss the same code together may each run the lookup.
int kavrin_currency_scales_get(KavrinScaleCache* cache, uint32_t code, uint8_t* scale_out) {
  if (cache == nullptr || scale_out == nullptr) return SCALE_FAILED;
  KavrinCurrencyLookupFn lookup;
  void* user_data;
  {
    std::lock_guard<std::mutex> guard(cache->mutex);
    KavrinScaleEntry* entry = find_entry(cache, code);
    if (entry != nullptr && !entry->missing) {
      *scale_out = entry->scale;
      return 0;
    }
    // With a time-to-live of 2 s, a miss recorded at 10 s is answered from here until the clock
    // reaches 12 s, when the lookup runs again.
    if (entry != nullptr && entry->retry_after_ns > now_ns(cache)) return SCALE_UNKNOWN;
    // Copied out so the lookup can run unlocked: a slow server then does not hold up callers whose
    // currencies are known.
    lookup = cache->lookup;
    user_data = cache->lookup_user_data;
  }
  uint8_t record[KAVRIN_CURRENCY_RECORD_BYTES] = {};
  int answer = lookup(user_data, code, record);
  if (answer == LOOKUP_NOT_FOUND) {
    std::lock_guard<std::mutex> guard(cache->mutex);
    // Searched afresh, because the array may have moved or gained this code while the mutex was
    // free.
    KavrinScaleEntry* entry = find_or_add_entry(cache, code);
    if (entry != nullptr && entry->missing) entry->retry_after_ns = now_ns(cache) + cache->miss_ttl_ns;
    return SCALE_UNKNOWN;
  }
  // Nothing is stored for a failed lookup, so the next call asks again without waiting.
  if (answer != LOOKUP_FOUND) return SCALE_FAILED;
  uint8_t scale = record[CURRENCY_SCALE_OFFSET];
  if (scale > KAVRIN_AMOUNT_SCALE_MAX) return SCALE_FAILED;
  std::lock_guard<std::mutex> guard(cache->mutex);
  KavrinScaleEntry* entry = find_or_add_entry(cache, code);
  // Without memory for an entry the caller still gets the scale; only the caching is lost.
  if (entry == nullptr) {
    *scale_out = scale;
    return 0;
  }
  if (entry->missing) {
    entry->scale = scale;
    entry->missing = 0;
  }
  *scale_out = entry->scale;  // an entry that became known meanwhile keeps its scale
  return 0;
}

// Returns the scale lookup's code if that fails, otherwise the parser's own code; minor_out is 0
// either way.
int kavrin_currency_scales_to_minor(KavrinScaleCache* cache, uint32_t code, const char* text, int64_t* minor_out) {
  if (minor_out != nullptr) *minor_out = 0;
  uint8_t scale = 0;
  int rc = kavrin_currency_scales_get(cache, code, &scale);
  if (rc != 0) return rc;
  return kavrin_amount_parse(text, scale, minor_out);
}

int kavrin_currency_scales_format(KavrinScaleCache* cache, uint32_t code, int64_t minor, char* buffer, size_t size) {
  uint8_t scale = 0;
  int rc = kavrin_currency_scales_get(cache, code, &scale);
  if (rc != 0) return rc;
  // FORMAT_FAILED keeps a buffer that is too small or null apart from the two scale failures.
  return kavrin_amount_int_to_decimal(minor, scale, buffer, size) == 0 ? 0 : FORMAT_FAILED;
}

}  // extern "C"
