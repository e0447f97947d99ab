// Restart time against WAL length and snapshot size, and the boot replay rate beside the write rate of the same
// frames. For each WAL length, a node (opened and started) creates its accounts and posts plain transfers in batches
// from several client threads; with a snapshot, it writes a live state snapshot after the first half of them, so
// the restart loads that snapshot and replays only the second half. The node shuts down and a fresh engine opens the
// same directory: that open is the restart. Per run it reports the transfers written and their rate, the WAL and
// snapshot bytes on disk, the restart time, the boot's own WAL replay time, the transfers it replayed and their
// rate, and the ratio of replay rate to write rate.
// Usage: recovery_bench [largest transfer count, default 400000] [client threads, default 4] [batch 1..1024,
//                       default 64] [accounts >= 2, default 10000]
// The WAL lengths are a quarter, a half and all of the largest count, each run without and with a snapshot, each
// on a fresh data directory under $TMPDIR (run back end, one sync WAL lane), removed at the end.
//
// Results (Release; AMD EPYC virtual machine, 8 CPUs shared with other work; sync WAL; `recovery_bench 200000 4 64
// 10000`, one sitting):
// clang-format off
//   transfers  boot from  write rate  WAL      snapshot  restart   replay    replayed  replay rate  replay/write
//   50,000     WAL only   111,564/s    6.4 MB   0.0 MB     592 ms   272 ms    50,000   183,691/s    1.65
//   50,000     snapshot    92,718/s    6.4 MB   4.2 MB     502 ms   197 ms    25,000   126,882/s    1.37
//   100,000    WAL only   126,523/s   12.8 MB   0.0 MB     788 ms   504 ms   100,000   198,371/s    1.57
//   100,000    snapshot   145,939/s   12.8 MB   7.2 MB     539 ms   266 ms    50,000   188,005/s    1.29
//   200,000    WAL only   144,947/s   25.6 MB   0.0 MB   1,314 ms 1,026 ms   200,000   194,954/s    1.34
//   200,000    snapshot   117,369/s   26.1 MB  13.1 MB     832 ms   527 ms   100,000   189,842/s    1.62
// clang-format on
// Restart time grows with the WAL above the snapshot: the replay applies about 190,000 transfers/s on one thread,
// writing their history as it goes; a snapshot halves the frames to replay for the price of loading it.
#include <dirent.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "apply/ledger_boot_steps.h"
#include "apply/ledger_query_emit.h"
#include "bench_support.h"
#include "checkpoint/ledger_state_snapshot.h"
#include "engine/ledger_engine.h"
#include "foundation/ledger_log.h"
#include "node/ledger_engine_open.h"
#include "node/ledger_engine_start.h"

namespace {

using benchsupport::now_ns;
using benchsupport::put_account_id;
using benchsupport::remove_entry;

using benchsupport::BENCH_CURRENCY;
using benchsupport::BENCH_LEDGER;

struct Params {
  uint64_t transfers;
  uint32_t threads;
  uint32_t batch;
  uint64_t accounts;
  bool snapshot;
};

NodeConfig config_for(const std::string& dir, const Params& p) {
  NodeConfig c;
  ledger_config_defaults(&c);
  snprintf(c.data_dir, sizeof(c.data_dir), "%s", dir.c_str());
  c.max_accounts = p.accounts * 8 + 4096;  // slabs are filled by hash: room for the unevenness
  c.partition_count = 256;
  c.max_transfers = p.transfers + 1024;
  c.wal_lane_count = 1;
  c.wal_segment_bytes = 64ULL << 20;
  c.wal_segment_count = 32;  // the ring holds the whole run
  c.replica_count = 0;
  c.wal_group_flush_ns = 0;
  c.wal_write_timeout_us = 0;
  snprintf(c.dedup_backend, sizeof(c.dedup_backend), "%s", "run");
  return c;
}

// Posts transfers [from, to) split over the client threads; answers the refusals.
uint64_t post(LedgerEngine* e, const Params& p, uint64_t from, uint64_t to) {
  std::atomic<uint64_t> refused{0};
  std::vector<std::thread> clients;
  uint64_t total = to - from;
  for (uint32_t t = 0; t < p.threads; t++) {
    clients.emplace_back([&, t] {
      std::mt19937_64 rng(from * 131 + t + 1);
      uint64_t share = total / p.threads + (t < total % p.threads ? 1 : 0);
      std::vector<TransferRequest> reqs(p.batch);
      std::vector<TransferResult> results(p.batch);
      std::vector<uint32_t> statuses(p.batch);
      for (uint64_t done = 0; done < share;) {
        uint32_t n = uint32_t(share - done < p.batch ? share - done : p.batch);
        for (uint32_t i = 0; i < n; i++) {
          TransferRequest& r = reqs[i];
          r = TransferRequest{};
          int len = snprintf(reinterpret_cast<char*>(r.txn_id), sizeof(r.txn_id), "r%llu-%u-%llu",
                             (unsigned long long)from, t, (unsigned long long)(done + i));
          r.txn_id_len = uint8_t(len);
          r.ledger_id = BENCH_LEDGER;
          r.currency_id = BENCH_CURRENCY;
          uint64_t d = 1 + rng() % p.accounts, c = 1 + rng() % p.accounts;
          if (c == d) c = d % p.accounts + 1;
          put_account_id(r.debit_account_id, d);
          put_account_id(r.credit_account_id, c);
          r.amount = 1 + rng() % 1000;
        }
        engine_transfer_batch(e, reqs.data(), n, results.data(), statuses.data());
        for (uint32_t i = 0; i < n; i++)
          if (statuses[i] != OK) refused.fetch_add(1);
        done += n;
      }
    });
  }
  for (std::thread& c : clients)
    c.join();
  return refused.load();
}

uint64_t bytes_under(const std::string& dir) {
  static uint64_t total;
  total = 0;
  nftw(
      dir.c_str(),
      [](const char*, const struct stat* st, int type, struct FTW*) {
        if (type == FTW_F) total += uint64_t(st->st_size);
        return 0;
      },
      16, FTW_PHYS);
  return total;
}

uint64_t file_bytes(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

bool run(const Params& p) {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && tmp[0] != 0 ? tmp : "/tmp") + "/recovery_bench.XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back(0);
  if (mkdtemp(buf.data()) == nullptr) {
    perror("mkdtemp");
    return false;
  }
  std::string dir = buf.data();
  NodeConfig c = config_for(dir, p);
  char err[1024] = {};
  double write_s = 0;
  uint64_t refused = 0, snapshot_seq = 0;
  {
    auto writer = std::make_unique<LedgerEngine>();
    if (ledger_init(writer.get(), &c, err, sizeof(err)) != 0 ||
        !benchsupport::create_accounts(writer.get(), p.accounts, BENCH_LEDGER, BENCH_CURRENCY) ||
        ledger_start(writer.get()) != 0) {
      fprintf(stderr, "writer open refused: %s\n", err);
      return false;
    }
    uint64_t half = p.snapshot ? p.transfers / 2 : p.transfers;
    uint64_t w0 = now_ns();
    refused += post(writer.get(), p, 0, half);
    double first_s = double(now_ns() - w0) / 1e9;
    if (p.snapshot && ledger_write_state_snapshot(writer.get(), &snapshot_seq) != SNAPSHOT_WRITTEN) {
      fprintf(stderr, "snapshot not written\n");
    }
    uint64_t w1 = now_ns();
    refused += post(writer.get(), p, half, p.transfers);
    engine_query_emit_drain(writer.get());
    write_s = first_s + double(now_ns() - w1) / 1e9;
    ledger_shutdown(writer.get());
  }
  uint64_t wal_bytes = bytes_under(dir + "/wal");
  uint64_t snapshot_bytes = file_bytes(dir + "/state_snapshot.dat") + file_bytes(dir + "/partition_idx.dat");
  auto restarted = std::make_unique<LedgerEngine>();
  uint64_t r0 = now_ns();
  int rc = ledger_init(restarted.get(), &c, err, sizeof(err));
  double restart_ms = double(now_ns() - r0) / 1e6;
  bool ok = rc == 0;
  if (!ok) {
    fprintf(stderr, "restart refused: %s\n", err);
  } else {
    const EngineRecoveryState& r = *restarted->recovery;
    double replay_ms = double(r.last_replay_us.load()) / 1e3;
    uint64_t replayed = p.snapshot ? p.transfers - p.transfers / 2 : p.transfers;
    double write_rate = double(p.transfers) / write_s;
    double replay_rate = replay_ms > 0 ? double(replayed) / (replay_ms / 1e3) : 0;
    printf(
        "%9llu  %-8s  %9.0f /s  %7.1f MB  %7.1f MB  %9.0f ms  %9.0f ms  %9llu  %9.0f /s  %6.2f  (seq %llu, refused "
        "%llu)\n",
        (unsigned long long)p.transfers, p.snapshot ? "snapshot" : "WAL only", write_rate, double(wal_bytes) / 1e6,
        double(snapshot_bytes) / 1e6, restart_ms, replay_ms, (unsigned long long)replayed, replay_rate,
        replay_rate / write_rate, (unsigned long long)r.last_recovered_seq.load(), (unsigned long long)refused);
    ledger_shutdown(restarted.get());
  }
  nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t largest = argc > 1 ? strtoull(argv[1], nullptr, 10) : 400000;
  uint32_t threads = argc > 2 ? uint32_t(strtoul(argv[2], nullptr, 10)) : 4;
  uint32_t batch = argc > 3 ? uint32_t(strtoul(argv[3], nullptr, 10)) : 64;
  uint64_t accounts = argc > 4 ? strtoull(argv[4], nullptr, 10) : 10000;
  if (largest < 4 || threads == 0 || batch == 0 || batch > 1024 || accounts < 2) {
    fprintf(stderr, "usage: recovery_bench [largest transfers >= 4] [threads] [batch 1..1024] [accounts >= 2]\n");
    return 2;
  }
  ledger_log_configure(LOG_LEVEL_ERROR, LOG_FORMAT_PLAIN);
  printf("recovery_bench: up to %llu transfers, %u threads, batches of %u, %llu accounts\n",
         (unsigned long long)largest, threads, batch, (unsigned long long)accounts);
  printf(
      "transfers  boot from  write rate    WAL        snapshot   restart     replay     replayed   replay rate  "
      "replay/write\n");
  bool ok = true;
  for (uint64_t n : {largest / 4, largest / 2, largest}) {
    for (bool snapshot : {false, true})
      ok = run(Params{n, threads, batch, accounts, snapshot}) && ok;
  }
  return ok ? 0 : 1;
}
