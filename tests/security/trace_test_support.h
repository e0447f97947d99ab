// Shared by the tracer tests (also built alone under ThreadSanitizer, so this stays header-only and engine-free):
// span and trace ids as lowercase hex, the form they take in exported spans.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>

namespace tracetest {

inline std::string hex(const uint8_t* bytes, size_t n) {
  std::string s;
  char two[3];
  for (size_t i = 0; i < n; i++) {
    snprintf(two, sizeof(two), "%02x", bytes[i]);
    s += two;
  }
  return s;
}

}  // namespace tracetest
