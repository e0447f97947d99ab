// Shared fixtures of the idempotency-store tests: a scratch directory removed afterwards, file reading,
// little-endian field reads, sets of distinct random identities and the log events a test provoked.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "foundation/ledger_log.h"
#include "support/test_temp_dir.h"

namespace dedup_test {

// The idempotency-store tests' scratch directory: the shared test temporary directory, named "dedup-".
struct TempDir : test_support::TempDir {
  TempDir() : test_support::TempDir("dedup") {}
};

// A 32-byte identity, ordered as run files order them.
struct Id {
  uint8_t b[32];
  bool operator<(const Id& o) const { return memcmp(b, o.b, 32) < 0; }
};

// n distinct identities from the seed, sorted.
inline std::vector<Id> random_ids(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::set<Id> s;
  while (s.size() < n) {
    Id id;
    for (int w = 0; w < 4; w++) {
      uint64_t v = rng();
      memcpy(id.b + 8 * w, &v, 8);
    }
    s.insert(id);
  }
  return std::vector<Id>(s.begin(), s.end());
}

inline bool read_file(const std::string& path, std::vector<uint8_t>* out) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return false;
  out->clear();
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out->insert(out->end(), buf, buf + n);
  fclose(f);
  return true;
}

inline uint32_t u32(const std::vector<uint8_t>& b, size_t off) {
  return uint32_t(b[off]) | uint32_t(b[off + 1]) << 8 | uint32_t(b[off + 2]) << 16 | uint32_t(b[off + 3]) << 24;
}
inline uint64_t u64(const std::vector<uint8_t>& b, size_t off) { return uint64_t(u32(b, off)) | uint64_t(u32(b, off + 4)) << 32; }

// The events logged while it lives, unthrottled.
struct LogCapture {
  static std::vector<std::string>& events() {
    static std::vector<std::string> e;
    return e;
  }
  LogCapture() {
    events().clear();
    ledger_log_throttle_set_window_ns(0);
    ledger_log_set_capture([](int, const char*, const char* event, const char*) { events().push_back(event); });
  }
  ~LogCapture() { ledger_log_set_capture(nullptr); }
  size_t count(const std::string& event) const {
    size_t n = 0;
    for (const auto& e : events())
      n += e == event;
    return n;
  }
};

}  // namespace dedup_test
