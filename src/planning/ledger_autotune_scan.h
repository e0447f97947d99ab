// The value scanners the autotune record and calibrate-file readers share: each starts just after a key's
// `": ` and never reads at or past `end`. Included only by the autotune readers.
#pragma once

#include <stddef.h>
#include <stdint.h>

// An unsigned decimal: at least one digit, no overflow.
inline bool autotune_scan_unsigned(const char* p, const char* end, uint64_t* out) {
  const char* start = p;
  uint64_t value = 0;
  while (p < end && *p >= '0' && *p <= '9') {
    uint64_t digit = (uint64_t)(*p - '0');
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
    p++;
  }
  if (p == start) return false;
  *out = value;
  return true;
}

// A quoted string: a backslash takes the next character literally; cut to the field, the rest skipped. A value
// without its closing quote is refused and leaves `out` empty.
inline bool autotune_scan_string(const char* p, const char* end, char* out, size_t out_size) {
  if (out_size == 0) return false;
  if (p >= end || *p != '"') return false;
  p++;
  size_t n = 0;
  while (p < end) {
    char c = *p++;
    if (c == '"') {
      out[n] = '\0';
      return true;
    }
    if (c == '\\') {
      if (p >= end) break;
      c = *p++;
    }
    if (n + 1 < out_size) out[n++] = c;
  }
  out[0] = '\0';
  return false;
}
