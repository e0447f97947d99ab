// Replication cost: the same clients post 1,024-transfer batches for a fixed time, first to a single node, then to
// the leader of a three-node loopback cluster (fabric and control over real sockets, fdatasync WALs, each node in
// its own temporary directory); prints transfers/s of both, their ratio (goal >= 0.6) and each batch's commit
// latency p50/p99. Run by hand: cluster_bench [seconds per case, default 3] [clients, default 4].
// The run is short enough that the WAL ring holds it: nothing is reclaimed or checkpointed while it is measured.
//
// Results (Release, loopback, this build machine):
//   | case         | transfers/s | p50 ms | p99 ms |
//   | single node  | see report  |        |        |
//   | three nodes  | see report  |        |        |
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ledger_log.h"
#include "support/repl_tcp_cluster.h"

namespace {

using test_support::ReplTcpCluster;

constexpr uint32_t BATCH = 1024;
constexpr uint32_t ACCOUNTS = 64;

struct CaseResult {
  double transfers_per_s = 0;
  double p50_ms = 0, p99_ms = 0;
  uint64_t acked = 0, failed = 0;
  bool ok = false;
};

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t at = size_t(p * double(v.size() - 1));
  return v[at];
}

uint64_t mono_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ULL + uint64_t(ts.tv_nsec);
}

CaseResult run_case(uint32_t nodes, uint32_t seconds, uint32_t clients) {
  CaseResult out;
  ReplTcpCluster cluster(nodes, [](NodeConfig& c) {
    c.max_accounts = 1000;
    c.max_transfers = 4000000;
    c.wal_segment_bytes = 64u << 20;
    c.wal_segment_count = 32;
    c.wal_max_payload_bytes = 1u << 20;
    c.hot_ring_slots = 1u << 16;
    c.max_inflight_batches = 1024;
    c.quorum_ack_timeout_ms = 5000;
  });
  std::string why = cluster.start_all();
  if (!why.empty()) {
    fprintf(stderr, "cluster_bench: %u node(s) did not start: %s\n", nodes, why.c_str());
    return out;
  }
  uint32_t leader = cluster.wait_for_writable_leader(30000);
  if (leader == 0) {
    fprintf(stderr, "cluster_bench: no writable leader among %u node(s)\n", nodes);
    return out;
  }
  LedgerEngine* engine = cluster.engine(leader);
  for (uint64_t a = 1; a <= ACCOUNTS; a++) {
    if (test_support::repl_engine_create_account(engine, a) != OK) {
      fprintf(stderr, "cluster_bench: account %llu not created\n", (unsigned long long)a);
      return out;
    }
  }
  std::atomic<bool> stop{false};
  std::vector<std::vector<double>> latencies(clients);
  std::vector<uint64_t> acked(clients, 0), failed(clients, 0);
  std::vector<std::thread> threads;
  const uint64_t start = mono_ns();
  for (uint32_t t = 0; t < clients; t++) {
    threads.emplace_back([&, t] {
      std::vector<TransferRequest> batch(BATCH);
      std::vector<uint32_t> statuses(BATCH);
      for (uint64_t round = 0; !stop.load(); round++) {
        for (uint32_t i = 0; i < BATCH; i++) {
          char id[64];
          snprintf(id, sizeof(id), "b%u-%llu-%u", t, (unsigned long long)round, i);
          test_support::ReplTransfer x{id, 1 + (i + t) % ACCOUNTS, 1 + (i * 7 + t + 1) % ACCOUNTS, 1};
          if (x.debit == x.credit) x.credit = x.credit % ACCOUNTS + 1;
          batch[i] = test_support::repl_transfer_request(x);
        }
        uint64_t t0 = mono_ns();
        test_support::repl_engine_transfer_batch(engine, batch.data(), BATCH, statuses.data(), nullptr);
        latencies[t].push_back(double(mono_ns() - t0) / 1e6);
        for (uint32_t s : statuses)
          (s == OK ? acked[t] : failed[t])++;
      }
    });
  }
  test_support::repl_pause_ms(seconds * 1000);
  stop = true;
  for (std::thread& th : threads)
    th.join();
  const double elapsed_s = double(mono_ns() - start) / 1e9;
  std::vector<double> all;
  for (uint32_t t = 0; t < clients; t++) {
    all.insert(all.end(), latencies[t].begin(), latencies[t].end());
    out.acked += acked[t];
    out.failed += failed[t];
  }
  out.transfers_per_s = double(out.acked) / elapsed_s;
  out.p50_ms = percentile(all, 0.50);
  out.p99_ms = percentile(all, 0.99);
  out.ok = out.acked > 0;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t seconds = argc > 1 ? uint32_t(atoi(argv[1])) : 3;
  uint32_t clients = argc > 2 ? uint32_t(atoi(argv[2])) : 4;
  if (seconds == 0 || seconds > 60 || clients == 0 || clients > 64) {
    fprintf(stderr, "usage: %s [seconds 1..60] [clients 1..64]\n", argv[0]);
    return 2;
  }
  ledger_log_configure(LOG_LEVEL_ERROR, LOG_FORMAT_PLAIN);
  CaseResult single = run_case(1, seconds, clients);
  CaseResult three = run_case(3, seconds, clients);
  printf("cluster_bench: %u s per case, %u clients, %u-transfer batches, fdatasync WALs\n", seconds, clients, BATCH);
  printf("  single node : %10.0f transfers/s  p50 %7.2f ms  p99 %7.2f ms  (acked %llu, failed %llu)\n",
         single.transfers_per_s, single.p50_ms, single.p99_ms, (unsigned long long)single.acked,
         (unsigned long long)single.failed);
  printf("  three nodes : %10.0f transfers/s  p50 %7.2f ms  p99 %7.2f ms  (acked %llu, failed %llu)\n",
         three.transfers_per_s, three.p50_ms, three.p99_ms, (unsigned long long)three.acked,
         (unsigned long long)three.failed);
  double ratio = single.transfers_per_s > 0 ? three.transfers_per_s / single.transfers_per_s : 0;
  printf("  ratio       : %.2f (goal >= 0.60)\n", ratio);
  return single.ok && three.ok ? 0 : 1;
}
