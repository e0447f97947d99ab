// Measures the binary fuse filter's false-positive rate at both fingerprint widths over a large absent-key
// sample with a fixed seed, and checks on the way that no built key is ever missed.
// Usage: fuse_fpr_bench [present_keys=1000000] [absent_probes=100000000]
//
// Results (Release, 8-core VM, 2026-12-16, 1 M present keys, 10^8 absent probes):
//   width 16: 1565 of 100000000 absent keys passed (1.57e-05; 2^-16 = 1.53e-05), 0 missed
//   width 32: 0 of 100000000 absent keys passed (0; 2^-32 = 2.33e-10), 0 missed
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <random>
#include <vector>

#include "dedup/ledger_dedup_fuse.h"

int main(int argc, char** argv) {
  const size_t present_count = argc > 1 ? strtoull(argv[1], nullptr, 10) : 1000000;
  const uint64_t probe_count = argc > 2 ? strtoull(argv[2], nullptr, 10) : 100000000;
  if (present_count == 0) {
    fprintf(stderr, "present_keys must be at least 1\n");
    return 2;
  }
  FuseBuilder* builder = dedup_fuse_builder_new();
  if (!builder) {
    fprintf(stderr, "cannot allocate the filter builder\n");
    return 1;
  }
  int failures = 0;
  for (uint8_t width : {uint8_t(16), uint8_t(32)}) {
    std::mt19937_64 rng(20261216 + width);
    std::vector<uint64_t> keys(present_count);
    for (uint64_t& k : keys) k = rng();
    std::vector<uint64_t> built = keys;
    FuseShape shape{};
    if (dedup_fuse_build_width(builder, built.data(), built.size(), width, 99, &shape, nullptr) != 0) {
      fprintf(stderr, "width %d: build failed\n", int(width));
      failures++;
      continue;
    }
    const uint8_t* fp = dedup_fuse_builder_fp(builder);
    size_t missed = 0;
    for (uint64_t k : keys) missed += dedup_fuse_contains(&shape, fp, k) == 0;
    // Probes are tested against the sorted present set so a drawn present key never counts as a false positive.
    std::sort(keys.begin(), keys.end());
    uint64_t passed = 0, tested = 0;
    while (tested < probe_count) {
      uint64_t k = rng();
      if (!dedup_fuse_contains(&shape, fp, k)) {
        tested++;
        continue;
      }
      if (std::binary_search(keys.begin(), keys.end(), k)) continue;
      tested++;
      passed++;
    }
    printf("width %d: %" PRIu64 " of %" PRIu64 " absent keys passed (%.3g; 2^-%d = %.3g), %zu missed\n", int(width),
           passed, tested, double(passed) / double(tested), int(width), 1.0 / double(uint64_t(1) << width), missed);
    if (missed) failures++;
  }
  dedup_fuse_builder_free(builder);
  return failures ? 1 : 0;
}
