// SHA3-256 hashes per second on 80-byte inputs (the size of a transfer-id key text), and CRC-32 throughput of
// the slicing-by-8 table walk and of the carry-less-multiply folding path at 64 B, 1 KiB and 64 KiB.
// Run by hand: build/release/bench/bench_sha3. Machine: AMD EPYC (lscpu model name), 8 cores, 1 thread per
// core, 2.1 GHz, shared VM; Release, GCC 12.2; medians of 5 repetitions (runs vary by about 10%):
//   SHA3-256, 80 B       432 ns/hash   2.31 M hashes/s
//   CRC-32 table,    64 B    28.5 ns   2.09 GiB/s  | folding,    64 B   22.2 ns   2.68 GiB/s
//   CRC-32 table,  1 KiB    454 ns     2.10 GiB/s  | folding,  1 KiB   82.7 ns  11.5 GiB/s
//   CRC-32 table, 64 KiB     29.0 us   2.10 GiB/s  | folding, 64 KiB    5.0 us  12.2 GiB/s
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "foundation/ledger_crc32.h"
#include "foundation/ledger_crypto.h"

namespace {

std::vector<uint8_t> random_bytes(size_t len) {
  std::mt19937 rng(12345);
  std::vector<uint8_t> out(len);
  for (auto& b : out)
    b = static_cast<uint8_t>(rng());
  return out;
}

void BM_Sha3_256_80B(benchmark::State& state) {
  std::vector<uint8_t> input = random_bytes(80);
  uint8_t digest[LEDGER_SHA3_256_BYTES];
  for (auto _ : state) {
    ledger_sha3_256(input.data(), input.size(), digest);
    benchmark::DoNotOptimize(digest);
    input[0] = digest[0];  // each hash depends on the last, so none can be skipped or overlapped away
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(input.size()));
}
BENCHMARK(BM_Sha3_256_80B);

// The same 80-byte keys four at a time through ledger_sha3_256_many (one shared permutation with AVX2).
void BM_Sha3_256_80B_Many4(benchmark::State& state) {
  std::vector<uint8_t> inputs[4];
  for (int k = 0; k < 4; k++) {
    inputs[k] = random_bytes(80);
    inputs[k][1] = static_cast<uint8_t>(k);
  }
  uint8_t digests[4][LEDGER_SHA3_256_BYTES];
  const void* data[4] = {inputs[0].data(), inputs[1].data(), inputs[2].data(), inputs[3].data()};
  const size_t lens[4] = {80, 80, 80, 80};
  uint8_t* const outs[4] = {digests[0], digests[1], digests[2], digests[3]};
  for (auto _ : state) {
    ledger_sha3_256_many(4, data, lens, outs);
    benchmark::DoNotOptimize(digests);
    for (int k = 0; k < 4; k++)
      inputs[k][0] = digests[k][0];
  }
  state.SetItemsProcessed(state.iterations() * 4);
  state.SetBytesProcessed(state.iterations() * 4 * 80);
}
BENCHMARK(BM_Sha3_256_80B_Many4);

void BM_Crc32_Table(benchmark::State& state) {
  std::vector<uint8_t> input = random_bytes(static_cast<size_t>(state.range(0)));
  uint32_t crc = 0xFFFFFFFFu;
  for (auto _ : state) {
    crc = wal_crc32_continue_table(crc, input.data(), input.size());
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Crc32_Table)->Arg(64)->Arg(1024)->Arg(65536);

// The folding path as the dispatcher runs it; every size here is a multiple of 16, so there is no tail.
void BM_Crc32_Fold(benchmark::State& state) {
  if (!(__builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1"))) {
    state.SkipWithError("processor lacks PCLMULQDQ or SSE4.1");
    return;
  }
  std::vector<uint8_t> input = random_bytes(static_cast<size_t>(state.range(0)));
  uint32_t crc = 0xFFFFFFFFu;
  for (auto _ : state) {
    crc = crc32_fold_pclmul(crc, input.data(), input.size());
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Crc32_Fold)->Arg(64)->Arg(1024)->Arg(65536);

}  // namespace
