// Partition index throughput: inserts, lookups that hit and lookups that miss, one partition lock per
// operation, at 1 M and 10 M random identities; bytes per entry = allocated table bytes / live entries.
// The index is sized the way the engine sizes it for max_transfers = N (4096 partitions, initial slots
// min(next_pow2(2 * ceil(N / 4096)), 256), load factor 70, per-partition cap next_pow2(2 * ceil(N / 4096)))
// and, as in the engine, a grower thread runs a pass every 20 ms while inserts go on.
//
// Results, one run (Release; lscpu: AMD EPYC, 8 cores, 1 thread per core, 2096 MHz, virtual machine, 24 GiB;
// transparent huge pages on madvise only, so every table access pays a 4 KiB-page TLB walk):
//   benchmark              rate           bytes/entry   notes
//   Insert/1M              1.75 M/s       134.1         grower 6,940 grows, 1,241 inline grows
//   Insert/10M             1.52 M/s       107.4         grower 26,053 grows, 6,715 inline grows
//   InsertPresized/1M      7.18 M/s       134.1         tables pre-grown by partition_index_reserve
//   InsertPresized/10M     4.76 M/s       107.4
//   LookupHit/1M           5.60 M/s       134.1         179 ns per lookup
//   LookupHit/10M          3.24 M/s       107.4         309 ns
//   LookupMiss/1M          4.24 M/s       134.1         236 ns
//   LookupMiss/10M         2.37 M/s       107.4         423 ns
// A dependent random read on this machine costs about 280 ns over 134 MB and 470 ns over 1.1 GB, so a lookup
// is about one memory round trip. Growing inserts spend most of their time faulting in and zeroing new
// tables and in the TLB shootdowns of freed heap tables' page release.
#include <benchmark/benchmark.h>

#include <string.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "foundation/ledger_status.h"
#include "store/ledger_partition_index.h"

namespace {

constexpr uint8_t PHASE_POSTED = static_cast<uint8_t>(TransferPhase::POSTED);

constexpr uint32_t PARTITIONS = 4096;

struct Ids {
  std::vector<uint8_t> bytes;  // count * 32
  size_t count = 0;
  const uint8_t* at(size_t i) const { return bytes.data() + i * 32; }
};

Ids MakeIds(size_t count, uint64_t seed) {
  Ids ids;
  ids.count = count;
  ids.bytes.resize(count * 32);
  std::mt19937_64 rng(seed);
  for (size_t i = 0; i < count * 4; ++i) {
    uint64_t word = rng();
    memcpy(ids.bytes.data() + i * 8, &word, 8);
  }
  return ids;
}

uint32_t PartitionOf(const uint8_t* id) {
  return ((static_cast<uint32_t>(id[0]) << 4) | (id[1] >> 4)) & (PARTITIONS - 1);
}

int InitLikeEngine(PartitionIndex* index, uint64_t max_transfers) {
  uint64_t per_partition = (max_transfers + PARTITIONS - 1) / PARTITIONS;
  uint32_t pow2 = ledger_next_pow2_u32(static_cast<uint32_t>(2 * per_partition));
  uint32_t initial = pow2 < 256 ? pow2 : 256;
  return partition_index_init_ex(index, nullptr, PARTITIONS, initial, 70, pow2);
}

double BytesPerEntry(PartitionIndex* index) {
  uint64_t slots = 0, live = 0;
  for (uint32_t p = 0; p < index->partition_count; ++p) {
    partition_lock(&index->slabs[p]);
    slots += index->slabs[p].total_slots;
    live += index->slabs[p].live.load(std::memory_order_relaxed);
    partition_unlock(&index->slabs[p]);
  }
  return live == 0 ? 0.0 : static_cast<double>(slots * sizeof(PartitionEntry)) / static_cast<double>(live);
}

// The engine's partition grower: one pass every 20 ms until stopped.
struct Grower {
  PartitionIndex* index;
  std::atomic<bool> stop{false};
  std::thread thread;
  explicit Grower(PartitionIndex* target) : index(target) {
    thread = std::thread([this] {
      while (!stop.load(std::memory_order_relaxed)) {
        partition_index_grow_pending(index);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  ~Grower() {
    stop.store(true);
    thread.join();
  }
};

int InsertOne(PartitionIndex* index, const uint8_t* id, uint64_t seq) {
  uint32_t partition = PartitionOf(id);
  partition_lock(&index->slabs[partition]);
  int rc = partition_insert(index, id, partition, 0, PHASE_POSTED, seq >> 20, seq & 0xfffff, 0, seq, 0);
  partition_unlock(&index->slabs[partition]);
  return rc;
}

// A filled index per size, built once and shared by the lookup benchmarks.
struct Loaded {
  PartitionIndex index{};
  Ids present;
  Ids absent;
  ~Loaded() { partition_index_destroy(&index); }
};

Loaded* LoadedFor(size_t count) {
  static std::map<size_t, std::unique_ptr<Loaded>> loaded;
  auto it = loaded.find(count);
  if (it != loaded.end()) return it->second.get();
  auto fresh = std::make_unique<Loaded>();
  fresh->present = MakeIds(count, 1);
  fresh->absent = MakeIds(1 << 20, 2);
  if (InitLikeEngine(&fresh->index, count) != 0) return nullptr;
  {
    Grower grower(&fresh->index);
    for (size_t i = 0; i < count; ++i)
      if (InsertOne(&fresh->index, fresh->present.at(i), i + 1) != 0) return nullptr;
  }
  partition_index_grow_pending(&fresh->index);
  return (loaded[count] = std::move(fresh)).get();
}

void BM_Insert(benchmark::State& state) {
  size_t count = static_cast<size_t>(state.range(0));
  Ids ids = MakeIds(count, 3);
  double bytes_per_entry = 0;
  uint64_t inline_grows = 0, grower_grows = 0;
  for (auto _ : state) {
    state.PauseTiming();
    PartitionIndex index{};
    if (InitLikeEngine(&index, count) != 0) {
      state.SkipWithError("index creation failed");
      break;
    }
    state.ResumeTiming();
    {
      Grower grower(&index);
      for (size_t i = 0; i < count; ++i) {
        if (InsertOne(&index, ids.at(i), i + 1) != 0) {
          state.SkipWithError("insert failed");
          break;
        }
      }
    }
    state.PauseTiming();
    partition_index_grow_pending(&index);
    bytes_per_entry = BytesPerEntry(&index);
    inline_grows = index.inline_rehashes.load();
    grower_grows = index.grows_completed.load();
    partition_index_destroy(&index);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
  state.counters["bytes_per_entry"] = bytes_per_entry;
  state.counters["inline_grows"] = static_cast<double>(inline_grows);
  state.counters["grower_grows"] = static_cast<double>(grower_grows);
}

// The same inserts into an index pre-grown for them (the checkpoint-load path): the hot path without growth.
void BM_InsertPresized(benchmark::State& state) {
  size_t count = static_cast<size_t>(state.range(0));
  Ids ids = MakeIds(count, 3);
  double bytes_per_entry = 0;
  for (auto _ : state) {
    state.PauseTiming();
    PartitionIndex index{};
    if (InitLikeEngine(&index, count) != 0) {
      state.SkipWithError("index creation failed");
      break;
    }
    uint32_t stride = PARTITION_MAX_SPRIGS;
    std::vector<uint32_t> expected(static_cast<size_t>(PARTITIONS) * stride, 0);
    for (size_t i = 0; i < count; ++i) {
      uint32_t partition = PartitionOf(ids.at(i));
      ++expected[partition * stride + partition_sprig_index(&index.slabs[partition], ids.at(i))];
    }
    partition_index_reserve(&index, expected.data(), stride);
    state.ResumeTiming();
    for (size_t i = 0; i < count; ++i) {
      if (InsertOne(&index, ids.at(i), i + 1) != 0) {
        state.SkipWithError("insert failed");
        break;
      }
    }
    state.PauseTiming();
    bytes_per_entry = BytesPerEntry(&index);
    partition_index_destroy(&index);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
  state.counters["bytes_per_entry"] = bytes_per_entry;
}

void Lookups(benchmark::State& state, bool hits) {
  Loaded* loaded = LoadedFor(static_cast<size_t>(state.range(0)));
  if (loaded == nullptr) {
    state.SkipWithError("load failed");
    return;
  }
  const Ids& ids = hits ? loaded->present : loaded->absent;
  size_t i = 0;
  uint64_t found = 0;
  for (auto _ : state) {
    const uint8_t* id = ids.at(i);
    if (++i == ids.count) i = 0;
    uint32_t partition = PartitionOf(id);
    partition_lock(&loaded->index.slabs[partition]);
    PartitionEntry* entry = partition_probe(&loaded->index, id, partition);
    found += entry != nullptr;
    benchmark::DoNotOptimize(entry);
    partition_unlock(&loaded->index.slabs[partition]);
  }
  if (found != (hits ? static_cast<uint64_t>(state.iterations()) : 0)) state.SkipWithError("lookup answered wrongly");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["bytes_per_entry"] = BytesPerEntry(&loaded->index);
}

void BM_LookupHit(benchmark::State& state) { Lookups(state, true); }
void BM_LookupMiss(benchmark::State& state) { Lookups(state, false); }

}  // namespace

BENCHMARK(BM_Insert)->Arg(1000000)->Arg(10000000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InsertPresized)->Arg(1000000)->Arg(10000000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LookupHit)->Arg(1000000)->Arg(10000000)->MinTime(2.0);
BENCHMARK(BM_LookupMiss)->Arg(1000000)->Arg(10000000)->MinTime(2.0);
