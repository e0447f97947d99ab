// Shared by the benchmark programs: a monotonic clock, removal of a run's data directory, and account ids as
// clients make them.
#pragma once

#include <ftw.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include "foundation/ledger_endian.h"

namespace benchsupport {

inline uint64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ULL + uint64_t(ts.tv_nsec);
}

// nftw callback that removes every entry (with FTW_DEPTH, children first).
inline int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

// 128 random-looking bits: a fixed mix of the account number.
inline void put_account_id(uint8_t out[16], uint64_t id) {
  uint64_t x = id * 0x9E3779B97F4A7C15ULL;
  x ^= x >> 29;
  put_u64le(out, x * 0xBF58476D1CE4E5B9ULL);
  put_u64le(out + 8, id);
}

}  // namespace benchsupport
