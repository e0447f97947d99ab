// The chaos run's bank workload without its faults, in one run: writer threads post single random transfers between
// the bank's funded accounts (about one in 40 from the capped account, refused) through the leader-following client
// for a fixed time, first against one obridbd, then against three, each transfer retried with its own id until its
// answer is final. Prints per case acknowledged transfers/s, the p50 and p99 of an acknowledged transfer's time from
// first send to final answer, and the three nodes' throughput ratio to the one. Fdatasync WALs, each node in its
// own temporary directory, heartbeats of 50 ms and elections of 1-2 s (a loaded machine keeps its leader).
// Run by hand: bank_bench [seconds per case, default 5] [writers, default 8] [rounds, default 1] (the obridbd built
// beside it); with more than one round it also prints each figure's min/median/max over the rounds.
//
// Results, 2026-12-31, Release, loopback, a 15-core machine with nothing else running (the disk's 4 KiB write +
// fdatasync 0.12-0.15 ms), 10 s a case, 8 writers, three rounds in one run (bank_bench 10 8 3), min/median/max:
//   | case          | transfers/s          | p99 ms            |
//   | one obridbd   | 12,395/13,499/14,448 |  2.76/2.83/2.98   |
//   | three obridbd |    423/459/469       | 21.43/21.75/22.25 |
// Three / one: 0.03/0.03/0.03 (p50 0.47-0.54 ms against 16.5-18.0 ms).
// Results, 2026-12-31, Release, loopback, pinned to 2 of 15 CPUs (nodes and writers together) on a shared machine
// whose load average stood at 300-900 (other trees' test suites and chaos runs), 10 s a case, 8 writers; three
// rounds in one run (bank_bench 10 8 3), min/median/max:
//   | case          | transfers/s       | p50 ms            | p99 ms             |
//   | one obridbd   | 4,492/6,332/6,927 |  0.94/0.98/1.36   |  4.27/5.90/6.53    |
//   | three obridbd |   290/391/439     | 17.48/19.13/23.67 | 29.95/41.19/86.22  |
// Three / one: 0.06/0.06/0.07. Each writer waits for its one transfer, so the cluster's figure is its latency: a
// replicated write waits through several group-flush windows in series (wal_group_flush_ns, 2 ms by default, on the
// leader's WAL, its raft work queue and the follower's WAL); with wal_group_flush_ns = 100000 a trial round gave a
// p50 of 12 ms.
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

// The benchmark never cuts a node back to its syncs (bench/CMakeLists.txt builds it, and the workload with it,
// without the power-loss ledger).
#include "cluster/bank_chaos_workload.h"

namespace {

using bank_chaos::ChaosJournalEntry;
using bank_chaos::ChaosOutcome;

constexpr int START_WAIT_MS = 60000;  // a node's start, a leader

struct CaseResult {
  bool ok = false;
  double transfers_per_s = 0, p50_ms = 0, p99_ms = 0;
  uint64_t acknowledged = 0, refused = 0, unresolved = 0;
};

// The case's figures from its journal: acknowledged transfers per second of the measured time, and the latency
// percentiles of the acknowledged ones.
CaseResult summarize(const std::vector<ChaosJournalEntry>& journal, double seconds) {
  CaseResult r;
  std::vector<uint64_t> latency_us;
  for (const ChaosJournalEntry& e : journal) {
    if (e.outcome == ChaosOutcome::ACKNOWLEDGED) {
      r.acknowledged++;
      latency_us.push_back(e.latency_us);
    }
    if (e.outcome == ChaosOutcome::REFUSED) r.refused++;
    if (e.outcome == ChaosOutcome::UNRESOLVED) r.unresolved++;
  }
  std::sort(latency_us.begin(), latency_us.end());
  if (!latency_us.empty()) {
    r.p50_ms = double(latency_us[latency_us.size() / 2]) / 1000;
    r.p99_ms = double(latency_us[latency_us.size() * 99 / 100]) / 1000;
  }
  r.transfers_per_s = seconds > 0 ? double(r.acknowledged) / seconds : 0;
  r.ok = r.acknowledged > 0;
  return r;
}

obridbd_cluster::ClusterOptions bench_options(uint32_t nodes) {
  obridbd_cluster::ClusterOptions o;
  o.nodes = nodes;
  o.prefix = "bank-bench";
  // A loaded machine must not see leaders lost for want of a heartbeat during the measurement.
  o.heartbeat_ms = 50;
  o.election_min_ms = 1000;
  o.election_max_ms = 2000;
  return o;
}

CaseResult run_case(uint32_t nodes, uint32_t seconds, uint32_t writers) {
  obridbd_cluster::ObridbdCluster cluster(bench_options(nodes));
  if (!cluster.start_all()) {
    fprintf(stderr, "bank_bench: %u obridbd did not start:\n%s\n", nodes, cluster.dump(4000).c_str());
    return {};
  }
  uint32_t leader = cluster.wait_leader(START_WAIT_MS);
  if (leader == 0) {
    fprintf(stderr, "bank_bench: no leader among %u obridbd:\n%s\n", nodes, cluster.dump(4000).c_str());
    return {};
  }
  bank_chaos::ChaosWorkloadConfig config;
  // Every writer through the leader-following client in both cases: the cluster's cost is replication alone.
  config.leader_writers = writers;
  config.follower_writers = 0;
  bank_chaos::ChaosWorkload workload(cluster, config);
  std::string error;
  if (!workload.open_accounts(&error)) {
    fprintf(stderr, "bank_bench: %s\n", error.c_str());
    return {};
  }
  auto t0 = std::chrono::steady_clock::now();
  workload.start(leader, t0);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  workload.stop();
  double elapsed_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return summarize(workload.journal(), elapsed_s);
}

void report(const char* name, const CaseResult& r) {
  printf("  %-14s: %9.0f transfers/s  p50 %7.2f ms  p99 %7.2f ms  (acknowledged %llu, refused %llu, unresolved %llu)\n",
         name, r.transfers_per_s, r.p50_ms, r.p99_ms, (unsigned long long)r.acknowledged, (unsigned long long)r.refused,
         (unsigned long long)r.unresolved);
}

// "min/median/max" of one figure over the rounds.
std::string spread(std::vector<double> v, const char* format) {
  std::sort(v.begin(), v.end());
  char buf[96];
  std::string out;
  for (double x : {v.front(), v[v.size() / 2], v.back()}) {
    snprintf(buf, sizeof(buf), format, x);
    out += (out.empty() ? "" : "/") + std::string(buf);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t seconds = argc > 1 ? uint32_t(atoi(argv[1])) : 5;
  uint32_t writers = argc > 2 ? uint32_t(atoi(argv[2])) : 8;
  uint32_t rounds = argc > 3 ? uint32_t(atoi(argv[3])) : 1;
  if (seconds == 0 || seconds > 120 || writers == 0 || writers > 64 || rounds == 0 || rounds > 10) {
    fprintf(stderr, "usage: %s [seconds 1..120] [writers 1..64] [rounds 1..10]\n", argv[0]);
    return 2;
  }
  printf("bank_bench: %u s per case, %u writers, single transfers through the leader-following client\n", seconds,
         writers);
  std::vector<double> tps1, tps3, p99_1, p99_3, ratio;
  bool ok = true;
  for (uint32_t round = 1; round <= rounds; round++) {
    CaseResult one = run_case(1, seconds, writers);
    CaseResult three = run_case(3, seconds, writers);
    printf("round %u:\n", round);
    report("one obridbd", one);
    report("three obridbd", three);
    double r = one.transfers_per_s > 0 ? three.transfers_per_s / one.transfers_per_s : 0;
    printf("  %-14s: %.2f\n", "three / one", r);
    ok = ok && one.ok && three.ok;
    tps1.push_back(one.transfers_per_s);
    tps3.push_back(three.transfers_per_s);
    p99_1.push_back(one.p99_ms);
    p99_3.push_back(three.p99_ms);
    ratio.push_back(r);
  }
  if (rounds > 1) {
    printf("min/median/max over %u rounds:\n", rounds);
    printf("  one obridbd   : %s transfers/s, p99 %s ms\n", spread(tps1, "%.0f").c_str(),
           spread(p99_1, "%.2f").c_str());
    printf("  three obridbd : %s transfers/s, p99 %s ms\n", spread(tps3, "%.0f").c_str(),
           spread(p99_3, "%.2f").c_str());
    printf("  three / one   : %s\n", spread(ratio, "%.2f").c_str());
  }
  return ok ? 0 : 1;
}
