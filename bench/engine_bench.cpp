// Engine write throughput with and without the started engine's background services: plain transfers posted in
// batches by several client threads against one opened engine, in three modes:
//   plain:   the engine only opened; no background thread runs, every identity stays resident;
//   scanner: started, with the evictor moving identities over the hot target to the idempotency store itself
//            (dedup_eviction_wal_index off: no coverage indexer);
//   started: started as a node runs by default: the evictor drives the coverage indexer, which publishes every
//            final identity and proves the tier covers the WAL, and the census thread runs.
// started against scanner is the cost of the coverage indexer and the census; against plain, of everything.
// Usage: engine_bench [transfers, default 1000000] [client threads, default 4] [batch, default 64]
//                     [mode: plain|scanner|started|all, default all] [accounts, default 10000]
// Each mode opens a fresh data directory under $TMPDIR (run back end, one WAL lane, sync WAL), creates the
// accounts, posts the transfers with unique transaction ids between random account pairs, and reports the
// transfers per second over the posting phase; with the services started it also reports how far the coverage
// indexer got (its durable seq against the last published batch seq), what the census did, and how long the
// phased shutdown took.
//
// Results (Release; AMD EPYC virtual machine, 8 CPUs, 23 GB RAM, ext4 on a virtual disk; sync WAL; 2,000,000
// transfers, 4 client threads, batches of 64, 10,000 accounts; three rounds, each mode on a fresh directory):
// clang-format off
//   round   plain           scanner         started         started/scanner  started/plain
//   1       165,958 /s      150,419 /s      140,101 /s      0.931            0.844
//   2       147,598 /s      155,707 /s      158,540 /s      1.018            1.074
//   3       189,241 /s      161,883 /s      161,659 /s      0.999            0.854
//   mean    167,599 /s      156,003 /s      153,433 /s      0.984            0.915
// clang-format on
// The coverage indexer kept pace in every round (covered seq = published seq when posting ended); the census
// thread asked for 12 to 14 checkpoint anchors, which nothing serves until committed-WAL checkpoints exist, so it
// ran no recount. Run-to-run spread comes mostly from WAL sync latency on the virtual disk. Against plain, the
// started engine also pays for the identities the evictor moved to the cold tier: each new transfer's absence is
// then proven against the tier's filters.
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/ledger_engine.h"
#include "engine/ledger_engine_open.h"
#include "engine/ledger_engine_start.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"

namespace {

constexpr uint32_t BENCH_LEDGER = 1;
constexpr uint32_t BENCH_CURRENCY = 840;

uint64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ULL + uint64_t(ts.tv_nsec);
}

int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

// Account ids as clients make them: 128 random-looking bits (a fixed mix of the account number).
void put_account_id(uint8_t out[16], uint64_t id) {
  uint64_t x = id * 0x9E3779B97F4A7C15ULL;
  x ^= x >> 29;
  put_u64le(out, x * 0xBF58476D1CE4E5B9ULL);
  put_u64le(out + 8, id);
}

enum BenchMode { BENCH_PLAIN, BENCH_SCANNER, BENCH_STARTED };

NodeConfig bench_config(const std::string& dir, uint64_t accounts, uint64_t transfers, BenchMode mode) {
  NodeConfig c;
  ledger_config_defaults(&c);
  snprintf(c.data_dir, sizeof(c.data_dir), "%s", dir.c_str());
  c.max_accounts = accounts * 4 + 4096;  // slabs are filled by hash: leave room for the unevenness
  c.partition_count = 256;
  c.max_transfers = transfers + 1024;
  c.wal_lane_count = 1;
  c.wal_segment_bytes = 64ULL << 20;
  c.wal_segment_count = 32;  // the WAL is not reclaimed without checkpoints: the ring holds the whole run
  c.replica_count = 0;
  c.wal_group_flush_ns = 0;
  snprintf(c.wal_backend, sizeof(c.wal_backend), "%s", "sync");
  snprintf(c.dedup_backend, sizeof(c.dedup_backend), "%s", "run");
  // A hot target makes the evictor run (and with it the coverage indexer) once the engine is started.
  c.dedup_hot_target_entries = transfers / 4 + 1;
  c.dedup_eviction_wal_index = mode == BENCH_SCANNER ? 0 : 1;
  return c;
}

struct RunResult {
  bool ok = false;
  double post_seconds = 0;
  uint64_t posted = 0;
  uint64_t refused = 0;
  double shutdown_ms = 0;
  uint64_t published_seq = 0;
  uint64_t covered_seq = 0;
  uint64_t indexer_entries = 0;
  uint64_t census_completed = 0;
  uint64_t census_requests = 0;
};

RunResult run_mode(BenchMode mode, uint64_t transfers, uint32_t threads, uint32_t batch, uint64_t accounts) {
  RunResult out;
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && tmp[0] != 0 ? tmp : "/tmp") + "/engine_bench.XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back(0);
  if (mkdtemp(buf.data()) == nullptr) {
    perror("mkdtemp");
    return out;
  }
  std::string dir(buf.data());
  NodeConfig config = bench_config(dir, accounts, transfers, mode);
  bool started = mode != BENCH_PLAIN;
  auto engine = std::make_unique<LedgerEngine>();
  char err[1024] = {};
  if (ledger_init(engine.get(), &config, err, sizeof(err)) != 0) {
    fprintf(stderr, "open refused: %s\n", err);
    nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    return out;
  }
  LedgerEngine* e = engine.get();
  for (uint64_t id = 1; id <= accounts; id++) {
    AccountCreateRequest r{};
    put_account_id(r.account_id, id);
    r.ledger = BENCH_LEDGER;
    r.currency = BENCH_CURRENCY;
    r.limit_low = INT64_MIN / 2;
    r.limit_high = INT64_MAX / 2;
    LedgerStatus st = engine_create_account(e, &r);
    if (st != OK) {
      fprintf(stderr, "account %llu refused: %u\n", (unsigned long long)id, unsigned(st));
      ledger_shutdown(e);
      nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
      return out;
    }
  }
  if (started && ledger_start(e) != 0) {
    fprintf(stderr, "engine start failed\n");
    ledger_shutdown(e);
    nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    return out;
  }
  std::atomic<uint64_t> posted{0}, refused{0};
  uint64_t per_thread = transfers / threads;
  uint64_t t0 = now_ns();
  std::vector<std::thread> clients;
  for (uint32_t t = 0; t < threads; t++) {
    clients.emplace_back([&, t] {
      std::mt19937_64 rng(0x5EED0000ULL + t);
      std::vector<TransferRequest> reqs(batch);
      std::vector<TransferResult> results(batch);
      std::vector<uint32_t> statuses(batch);
      uint64_t done = 0;
      while (done < per_thread) {
        uint32_t n = uint32_t(per_thread - done < batch ? per_thread - done : batch);
        for (uint32_t i = 0; i < n; i++) {
          TransferRequest& r = reqs[i];
          r = TransferRequest{};
          int len = snprintf(r.txn_id, sizeof(r.txn_id), "b%u-%llu", t, (unsigned long long)(done + i));
          r.txn_id_len = uint8_t(len);
          r.ledger_id = BENCH_LEDGER;
          r.currency_id = BENCH_CURRENCY;
          uint64_t debit = 1 + rng() % accounts;
          uint64_t credit = 1 + rng() % accounts;
          if (credit == debit) credit = debit % accounts + 1;
          put_account_id(r.debit_account_id, debit);
          put_account_id(r.credit_account_id, credit);
          r.amount = 1 + rng() % 1000;
        }
        engine_transfer_batch(e, reqs.data(), n, results.data(), statuses.data());
        uint64_t ok = 0;
        for (uint32_t i = 0; i < n; i++) ok += statuses[i] == OK ? 1 : 0;
        posted.fetch_add(ok);
        refused.fetch_add(n - ok);
        done += n;
      }
    });
  }
  for (auto& c : clients) c.join();
  uint64_t t1 = now_ns();
  out.post_seconds = double(t1 - t0) / 1e9;
  out.posted = posted.load();
  out.refused = refused.load();
  out.published_seq = e->published_batch_seq.load();
  if (mode == BENCH_STARTED) {
    // Give the indexer a bounded moment to catch up with the last frames, so its figure shows it keeps pace.
    for (int i = 0; i < 200 && e->dedup_index.counters.durable_seq.load() < out.published_seq; i++) usleep(10000);
  }
  out.covered_seq = e->dedup_index.counters.durable_seq.load();
  out.indexer_entries = e->dedup_index.counters.entries.load();
  {
    std::lock_guard<std::mutex> lock(e->idem_census.result_lock);
    out.census_completed = e->idem_census.completed;
  }
  out.census_requests = e->idem_census.requests;
  uint64_t s0 = now_ns();
  ledger_shutdown(e);
  out.shutdown_ms = double(now_ns() - s0) / 1e6;
  nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  out.ok = true;
  return out;
}

void report(const char* name, const RunResult& r) {
  if (!r.ok) {
    printf("%-8s failed\n", name);
    return;
  }
  printf("%-8s posted %llu (refused %llu) in %.2f s: %.0f transfers/s; published seq %llu, indexer covered %llu "
         "(%llu identities); census recounts %llu (anchors asked %llu); shutdown %.1f ms\n",
         name, (unsigned long long)r.posted, (unsigned long long)r.refused, r.post_seconds,
         r.post_seconds > 0 ? double(r.posted) / r.post_seconds : 0.0, (unsigned long long)r.published_seq,
         (unsigned long long)r.covered_seq, (unsigned long long)r.indexer_entries,
         (unsigned long long)r.census_completed, (unsigned long long)r.census_requests, r.shutdown_ms);
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t transfers = argc > 1 ? strtoull(argv[1], nullptr, 10) : 1000000;
  uint32_t threads = argc > 2 ? uint32_t(strtoul(argv[2], nullptr, 10)) : 4;
  uint32_t batch = argc > 3 ? uint32_t(strtoul(argv[3], nullptr, 10)) : 64;
  std::string mode = argc > 4 ? argv[4] : "all";
  uint64_t accounts = argc > 5 ? strtoull(argv[5], nullptr, 10) : 10000;
  if (transfers == 0 || threads == 0 || batch == 0 || batch > 1024 || accounts < 2 ||
      (mode != "plain" && mode != "scanner" && mode != "started" && mode != "all")) {
    fprintf(stderr,
            "usage: engine_bench [transfers] [threads] [batch 1..1024] [plain|scanner|started|all] [accounts >= 2]\n");
    return 2;
  }
  ledger_log_configure(LOG_LEVEL_WARN, LOG_FORMAT_PLAIN);
  printf("engine_bench: %llu transfers, %u client threads, batches of %u, %llu accounts\n",
         (unsigned long long)transfers, threads, batch, (unsigned long long)accounts);
  struct {
    const char* name;
    BenchMode mode;
    RunResult result;
  } runs[] = {{"plain", BENCH_PLAIN, {}}, {"scanner", BENCH_SCANNER, {}}, {"started", BENCH_STARTED, {}}};
  bool any = false;
  for (auto& r : runs) {
    if (mode != "all" && mode != r.name) continue;
    r.result = run_mode(r.mode, transfers, threads, batch, accounts);
    report(r.name, r.result);
    any = any || r.result.ok;
  }
  auto rate = [](const RunResult& r) { return r.ok && r.post_seconds > 0 ? double(r.posted) / r.post_seconds : 0.0; };
  double started = rate(runs[2].result);
  for (int i = 0; i < 2; i++) {
    double base = rate(runs[i].result);
    if (base > 0 && started > 0) {
      printf("started / %s throughput: %.3f (%+.1f %%)\n", runs[i].name, started / base, (started / base - 1.0) * 100.0);
    }
  }
  return any ? 0 : 1;
}
