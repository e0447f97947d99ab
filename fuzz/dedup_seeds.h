// Seed material shared by the partition-index and dedup harnesses: a deterministic generator, a partition index
// made and destroyed with its owner, and rows of varied dedup entries. Used in seed mode only (and for the index
// the harnesses load into).
#pragma once

#include <stdint.h>
#include <string.h>

#include <vector>

#include "store/ledger_partition_index.h"

namespace fuzz {

// splitmix64: the same sequence on every run, so seeds are reproducible.
inline uint64_t mix(uint64_t* state) {
  uint64_t z = (*state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// A partition index of partitions x slots, destroyed with the object.
struct Index {
  PartitionIndex index{};
  bool ready = false;
  Index(uint32_t partitions, uint32_t slots) {
    ready = partition_index_init_ex(&index, nullptr, partitions, slots, 0, 0) == 0;
  }
  ~Index() {
    if (ready) partition_index_destroy(&index);
  }
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;
};

// n used entries with varied ids, seqs, results and kinds; posted, or spread over the final phases.
inline std::vector<PartitionEntry> dedup_entries(uint64_t seed, uint32_t n, bool spread_phases) {
  std::vector<PartitionEntry> out(n);
  uint64_t state = seed;
  for (PartitionEntry& e : out) {
    memset(&e, 0, sizeof e);
    for (int w = 0; w < 4; w++) {
      uint64_t v = mix(&state);
      memcpy(e.id + 8 * w, &v, 8);
    }
    uint64_t r = mix(&state);
    e.seq = (r >> 20) % 100000 + 1;
    e.result = int32_t(r % 100);
    e.kind = uint8_t((r >> 8) % 40);
    e.phase = uint8_t(spread_phases ? PHASE_POSTED + r % 3 : PHASE_POSTED);
    e.state = PARTITION_SLOT_USED;
  }
  return out;
}

}  // namespace fuzz
