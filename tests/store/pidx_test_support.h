// Shared by the partition-index persistence tests: an index filled with varied random entries, a model of
// what it holds, comparisons of a reloaded index against that model field by field, a capture of the
// warnings the code under test logs, and a scratch directory under the system temporary directory.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <functional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/ledger_log.h"
#include "store/ledger_partition_index.h"
#include "store/ledger_pidx_checkpoint.h"
#include "store/partition_test_support.h"
#include "support/test_temp_dir.h"

namespace pidxtest {

// A scratch directory under the system temporary directory, removed with everything in it.
struct TempDir : test_support::TempDir {
  TempDir() : test_support::TempDir("pidx") {}
};

// Warning-or-above messages logged since the capture started (throttle off, so repeats are all kept).
inline std::vector<std::string> g_lines;
inline void capture(int, const char*, const char*, const char* message) { g_lines.push_back(message); }
inline void StartLogCapture() {
  ledger_log_configure(LOG_LEVEL_WARN, LOG_FORMAT_PLAIN);
  ledger_log_throttle_set_window_ns(0);
  g_lines.clear();
  ledger_log_set_capture(capture);
}
inline int CountLogged(const std::string& needle) {
  int n = 0;
  for (const auto& l : g_lines) n += l.find(needle) != std::string::npos;
  return n;
}
inline bool Logged(const std::string& needle) { return CountLogged(needle) > 0; }

using Model = std::unordered_map<Id, PartitionEntry, IdHash>;

// A varied live entry: every field set, no leaked-reserve shape, locations in range.
inline PartitionEntry RandomEntry(std::mt19937_64& rng, bool allow_pending = true) {
  PartitionEntry e{};
  Id id = RandomId(rng);
  memcpy(e.id, id.data(), 32);
  uint64_t r = rng();
  e.phase = uint8_t(r % 7);
  if (!allow_pending && e.phase == PHASE_PENDING) e.phase = PHASE_POSTED;
  e.kind = uint8_t((r >> 8) % 40);
  e.seq = (r >> 16) % (1ULL << 40) + 1;
  e.result = int32_t((r >> 56) * 31 % 8192);
  e.deadline = (rng() & 1) ? rng() % (1ULL << 60) : 0;
  uint64_t seg = rng() % (1ULL << 40), slot = rng() % (1ULL << 24);
  e.location = (seg << 24) | slot;
  e.state = PARTITION_SLOT_USED;
  return e;
}

inline int Insert(PartitionIndex* index, const PartitionEntry& e) {
  uint32_t p = PartitionOf(*reinterpret_cast<const Id*>(e.id), index->partition_count);
  partition_lock(&index->slabs[p]);
  int rc = partition_insert(index, e.id, p, e.kind, e.phase, e.location >> 24, e.location & 0xFFFFFF, e.deadline, e.seq,
                            e.result);
  partition_unlock(&index->slabs[p]);
  return rc;
}

inline int Remove(PartitionIndex* index, const uint8_t* id) {
  uint32_t p = PartitionOf(*reinterpret_cast<const Id*>(id), index->partition_count);
  partition_lock(&index->slabs[p]);
  int rc = partition_tombstone(index, id, p);
  partition_unlock(&index->slabs[p]);
  return rc;
}

inline void MakeIndex(PartitionIndex* index, uint32_t partitions, uint32_t slots) {
  ASSERT_EQ(partition_index_init_ex(index, nullptr, partitions, slots, 0, 0), 0);
}

// Fills an index with n entries and returns the model of what it holds.
inline Model Fill(PartitionIndex* index, std::mt19937_64& rng, uint64_t n, bool allow_pending = true) {
  Model model;
  model.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    PartitionEntry e = RandomEntry(rng, allow_pending);
    EXPECT_EQ(Insert(index, e), 0);
    model[*reinterpret_cast<const Id*>(e.id)] = e;
    if ((i & 4095) == 4095) partition_index_grow_pending(index);
  }
  partition_index_grow_pending(index);
  return model;
}

inline Model ModelOf(PartitionIndex* index) {
  Model model;
  PartitionEntry* entries = nullptr;
  uint32_t* parts = nullptr;
  uint64_t count = 0;
  EXPECT_EQ(pidx_store_capture_live(index, &entries, &parts, &count), 0);
  model.reserve(count);
  for (uint64_t i = 0; i < count; ++i)
    model[*reinterpret_cast<const Id*>(entries[i].id)] = entries[i];
  free(entries);
  free(parts);
  return model;
}

// Every entry equal in identity, status, phase, terminal seq, index within the frame and deadline; the
// location too when asked; and the flags byte stamped by the loader when asked.
inline void ExpectSameIndex(const Model& want, PartitionIndex* loaded, bool with_location, bool stamped = true) {
  Model got = ModelOf(loaded);
  ASSERT_EQ(got.size(), want.size());
  uint64_t mismatches = 0;
  for (const auto& kv : want) {
    auto it = got.find(kv.first);
    if (it == got.end()) {
      ++mismatches;
      continue;
    }
    const PartitionEntry& a = kv.second;
    const PartitionEntry& b = it->second;
    bool same = a.kind == b.kind && a.phase == b.phase && a.seq == b.seq && a.result == b.result &&
                a.deadline == b.deadline && (!with_location || a.location == b.location) &&
                (with_location || b.location == 0) && (!stamped || b.flags == 0xA5);
    if (!same) ++mismatches;
  }
  EXPECT_EQ(mismatches, 0u);
}

inline std::string ReadFile(const std::string& path) {
  std::string out;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
    out.append(buf, n);
  fclose(f);
  return out;
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  fclose(f);
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

inline off_t SizeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

}  // namespace pidxtest
