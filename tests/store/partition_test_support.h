// Shared by the partition index tests: random identities, their partition, and an index freed with the test.
#pragma once

#include <string.h>

#include <array>
#include <random>

#include "store/ledger_partition_index.h"

using Id = std::array<uint8_t, 32>;

struct IdHash {
  size_t operator()(const Id& id) const {
    uint64_t v;
    memcpy(&v, id.data() + 8, sizeof(v));
    return static_cast<size_t>(v);
  }
};

inline Id RandomId(std::mt19937_64& rng) {
  Id id;
  for (size_t i = 0; i < id.size(); i += 8) {
    uint64_t word = rng();
    memcpy(id.data() + i, &word, 8);
  }
  return id;
}

inline uint32_t PartitionOf(const Id& id, uint32_t partition_count) {
  return ((static_cast<uint32_t>(id[0]) << 4) | (id[1] >> 4)) & (partition_count - 1);
}

// An index that is destroyed with the test.
struct TestIndex {
  PartitionIndex index{};
  ~TestIndex() { partition_index_destroy(&index); }
  PartitionIndex* operator->() { return &index; }
  PartitionIndex* get() { return &index; }
};
