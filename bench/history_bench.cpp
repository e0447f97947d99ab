// History segment throughput: appends per second (batches of 64 records, mapping and positioned-write modes,
// plain and encrypted) and window-scan MB/s over sealed segments (full-history scan and digest walk).
// Each append benchmark writes into a fresh directory with the default roll (734,003 records per segment) and
// write-back inline (deferred mode off), so every completed 16 MiB window is synced on the append path.
//
// Results, one run (Release; lscpu: AMD EPYC, 8 cores, 1 thread per core, 2096 MHz, virtual machine; another
// build was running on the machine):
//   benchmark                 rate                        notes
//   Append/plain/mapping      0.50 M records/s (184 MB/s) stores into the shared mapping; first touch of each
//                                                         page faults
//   Append/plain/pwrite       1.94 M records/s (710 MB/s) one positioned write per batch (the default mode)
//   Append/sealed/pwrite      0.12 M records/s (43 MB/s)  storage seal per record (key derivation, AES-CTR, HMAC)
//   DigestWalk                1.10 GB/s (3.08 M records/s) 1 M records in 10 sealed segments, 1 MiB streams
//   WindowScanAll             18.5 ms per page             reads one 100,000-record segment slot by slot
//                                                         (~2.1 M records/s through point reads)
//   PointRead                 8.1 k reads/s (165 us)      random slots of sealed segments after the walk dropped
//                                                         their pages: a cold read from the device per record
#include <benchmark/benchmark.h>

#include <ftw.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/ledger_log.h"
#include "store/ledger_segment.h"

namespace {

std::string make_scratch() {
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) abort();
  std::string tmpl = std::string(cwd) + "/histbench.XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) abort();
  return buf.data();
}

void remove_tree(const std::string& path) {
  nftw(path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
       FTW_DEPTH | FTW_PHYS);
}

void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void fill(TxnSegmentRecord* r, uint64_t seq, uint32_t index) {
  memset(r->bytes, 0, sizeof r->bytes);
  put64(r->bytes + TxnSegmentRecord::TRANSFER_ID, seq * 131 + index);
  put64(r->bytes + TxnSegmentRecord::DEBIT_ACCOUNT_ID, seq % 1000);
  put64(r->bytes + TxnSegmentRecord::CREDIT_ACCOUNT_ID, seq % 997 + 1000);
  put64(r->bytes + TxnSegmentRecord::BATCH_SEQ, seq);
  put64(r->bytes + TxnSegmentRecord::TIMESTAMP, seq * 10);
  put32(r->bytes + TxnSegmentRecord::ITEM_INDEX, index);
  r->bytes[TxnSegmentRecord::PHASE] = 1;
  put32(r->bytes + TxnSegmentRecord::CRC, txn_record_crc32(r));
}

struct Store {
  std::string root;
  SegmentDirectory dir{};
  Store(bool encrypted, int pwrite_mode) {
    ledger_log_configure(LOG_LEVEL_ERROR, LOG_FORMAT_PLAIN);
    root = make_scratch();
    if (segment_dir_init(&dir, (root + "/segments").c_str(), 1024, 2) != 0) abort();
    segment_dir_set_append_pwrite(&dir, pwrite_mode);
    if (encrypted) {
      dir.encryption_on = 1;
      for (size_t i = 0; i < sizeof dir.key.bytes; i++) dir.key.bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    if (segment_dir_scan(&dir) != 0) abort();
  }
  ~Store() {
    segment_dir_shutdown(&dir);
    remove_tree(root);
  }
};

void BM_Append(benchmark::State& state) {
  Store store(state.range(0) != 0, static_cast<int>(state.range(1)));
  constexpr uint32_t BATCH = 64;
  std::vector<TxnSegmentRecord> batch(BATCH);
  uint64_t seq = 1;
  for (auto _ : state) {
    for (uint32_t i = 0; i < BATCH; i++) fill(&batch[i], seq, i);
    seq++;
    if (segment_write_txn_batch(&store.dir, batch.data(), BATCH, nullptr, nullptr) != 0) {
      state.SkipWithError("append failed");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * BATCH);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * BATCH * 384);
}
// Args: encrypted, positioned-write mode.
BENCHMARK(BM_Append)->Args({0, 0})->Args({0, 1})->Args({1, 1})->ArgNames({"sealed", "pwrite"})->Unit(benchmark::kMicrosecond);

// 1,000,000 records in sealed segments of 100,000 (roll set low so the scan crosses segments).
struct ScanFixture {
  Store store{false, 1};
  uint64_t records = 0;
  ScanFixture() {
    store.dir.roll_records = 100001;
    std::vector<TxnSegmentRecord> batch(1000);
    uint64_t seq = 1;
    for (int b = 0; b < 1000; b++) {
      for (uint32_t i = 0; i < 1000; i++) fill(&batch[i], seq, i);
      seq++;
      if (segment_write_txn_batch(&store.dir, batch.data(), 1000, nullptr, nullptr) != 0) abort();
    }
    segment_dir_roll(&store.dir);
    records = 1000000;
  }
};

ScanFixture& scan_fixture() {
  static ScanFixture f;  // removed at exit
  return f;
}

int count_record(void* ctx, uint64_t, uint32_t, const TxnSegmentRecord*) {
  ++*static_cast<uint64_t*>(ctx);
  return 0;
}

void BM_DigestWalk(benchmark::State& state) {
  ScanFixture& f = scan_fixture();
  for (auto _ : state) {
    uint64_t seen = 0;
    if (segment_history_digest_scan(&f.store.dir, 0, UINT64_MAX, count_record, &seen, nullptr) != 0 ||
        seen != f.records) {
      state.SkipWithError("digest walk failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.records * 384));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * f.records));
}
BENCHMARK(BM_DigestWalk)->Unit(benchmark::kMillisecond);

void BM_WindowScanAll(benchmark::State& state) {
  ScanFixture& f = scan_fixture();
  std::vector<TxnSegmentRecord> page(100);
  for (auto _ : state) {
    uint32_t got = 0;
    // A window near the end: sealed segments wholly below it are skipped by their bounds; the one holding seq 900
    // (100,000 records) is read in full, then the page fills early in the last one and the prefix jump ends it.
    if (segment_scan_all(&f.store.dir, 900, 0, 0, 100, page.data(), &got) != 0 || got != 100) {
      state.SkipWithError("scan failed");
      break;
    }
  }
}
BENCHMARK(BM_WindowScanAll)->Unit(benchmark::kMicrosecond);

void BM_PointRead(benchmark::State& state) {
  ScanFixture& f = scan_fixture();
  TxnSegmentRecord out;
  uint64_t i = 0;
  uint32_t segments = f.store.dir.count;
  for (auto _ : state) {
    const SegmentEntry* e = &f.store.dir.table[i % segments];
    uint32_t n = e->count.load();
    if (n == 0) {
      i++;
      continue;
    }
    uint32_t slot = static_cast<uint32_t>((i * 7919) % n) + 1;
    benchmark::DoNotOptimize(segment_read_record(&f.store.dir, e->segment_id, slot, &out));
    i++;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_PointRead);

}  // namespace
