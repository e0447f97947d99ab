// Replication cost, in one run: the same clients post 1,024-transfer batches for a fixed time to a single node and
// to the leader of a three-node loopback cluster, in three forms: engines in this process (fabric and control over
// real sockets), obridbd processes, and obridbd processes with mutual TLS on every link (each node on a loopback
// host of its own with a certificate for it, the clients presenting theirs); and three obridbd processes with the
// clients sending to a follower, which forwards every batch to the leader. Fdatasync WALs, each node in its own
// temporary directory. Prints per case transfers/s and each batch's commit latency p50/p99 (the in-process call,
// over the wire the request's round trip), and each cluster's ratio to its single node (goal >= 0.6).
// Run by hand: cluster_bench [seconds per case, default 3] [clients, default 4] [case filter] (the obridbd built
// beside it); a filter runs only the cases whose name contains it ("obridbd", "mTLS", "in-process", "follower").
// The run is short enough that the WAL ring holds it: nothing is reclaimed or checkpointed while it is measured.
//
// Results, 2026-12-21, Release, loopback, 13 of 15 CPUs, a quiet machine, 3 s a case, 4 clients; min/median/max
// of three rounds in one sitting:
//   | case                    | transfers/s             | p50 ms            | p99 ms             | ratio            |
//   | in-process single node  | 320,986/374,230/376,163 |  9.8/10.1/11.6    |  22.8/22.8/26.5    |                  |
//   | in-process three nodes  | 113,401/126,333/144,981 | 27.2/31.0/35.0    |  47.1/56.9/61.1    | 0.34/0.35/0.39   |
//   | one obridbd             | 140,297/144,122/157,059 | 23.7/27.2/27.4    |  45.2/56.5/65.1    |                  |
//   | three obridbd           |  34,771/36,363/44,790   | 85.2/111.0/111.5  | 157.5/165.3/166.1  | 0.22/0.26/0.31   |
//   | one obridbd, mTLS       | 121,618/123,599/159,060 | 22.9/30.1/31.6    |  69.5/72.9/91.2    |                  |
//   | three obridbd, mTLS     |  29,204/37,955/40,485   | 94.1/101.5/135.1  | 136.2/152.3/223.9  | 0.24/0.24/0.33   |
// The goal of 0.6 is not met: each batch waits for three syncs in series (the leader's WAL, the followers' WAL, the
// leader's commit record) and the leader replicates one range at a time.
// Through a follower, 2026-12-31, the same settings on a shared machine (two other CPUs busy), one sitting: before
// forwarding a follower refused every batch (19); after it, three rounds:
//   | case                    | transfers/s             | p50 ms            | p99 ms             |
//   | three obridbd (leader)  |  44,943/63,479/76,167   | 50.7/61.5/64.2    |  87.8/92.4/331.6   |
//   | three obridbd, follower |  58,832/59,326/70,898   | 55.4/66.4/67.2    |  94.8/101.5/109.0  |
// Follower / straight to the leader 0.78/1.12/1.31: the extra hop costs less than the rounds differ; the leader's
// 331.6 ms round had seven batches answered ERR_WAL_TIMEOUT.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/kavrin_client.h"
#include "foundation/ledger_log.h"
#include "support/repl_tcp_cluster.h"
// The benchmark never cuts a node back to its syncs, so the launcher needs no power-loss ledger.
#define OBRIDBD_CLUSTER_NO_POWER_LOSS
#include "support/obridbd_cluster.h"

namespace {

using test_support::ReplTcpCluster;

constexpr uint32_t BATCH = 1024;
constexpr uint32_t ACCOUNTS = 64;
constexpr uint32_t BENCH_LEDGER = 1, BENCH_CURRENCY = 840;  // the ids the in-process helpers use
constexpr int START_WAIT_MS = 60000;                        // a node's start, a leader, the first account

struct CaseResult {
  double transfers_per_s = 0;
  double p50_ms = 0, p99_ms = 0;
  uint64_t acked = 0, failed = 0;
  int64_t first_failure = -1;  // the status of the first item not answered OK (-1 none, -2 a lost connection)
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

// The clients' figures gathered into one result: latencies of every batch, items answered OK and not.
struct ClientTally {
  std::vector<double> latencies_ms;
  uint64_t acked = 0, failed = 0;
  int64_t first_failure = -1;
  bool broken = false;  // the client lost its connection (its figures still count)

  void count(int64_t status) {
    if (status == OK) {
      acked++;
      return;
    }
    failed++;
    if (first_failure == -1) first_failure = status;
  }
};

CaseResult summarize(std::vector<ClientTally>& tallies, double elapsed_s) {
  CaseResult out;
  std::vector<double> all;
  for (ClientTally& t : tallies) {
    all.insert(all.end(), t.latencies_ms.begin(), t.latencies_ms.end());
    out.acked += t.acked;
    out.failed += t.failed;
    if (out.first_failure == -1) out.first_failure = t.first_failure;
  }
  out.transfers_per_s = elapsed_s > 0 ? double(out.acked) / elapsed_s : 0;
  out.p50_ms = percentile(all, 0.50);
  out.p99_ms = percentile(all, 0.99);
  out.ok = out.acked > 0;
  return out;
}

// Runs clients threads, each calling body(t, tally) until stop is set after seconds: the summary.
template <typename Body>
CaseResult run_clients(uint32_t seconds, uint32_t clients, Body body) {
  std::atomic<bool> stop{false};
  std::vector<ClientTally> tallies(clients);
  std::vector<std::thread> threads;
  const uint64_t start = mono_ns();
  for (uint32_t t = 0; t < clients; t++)
    threads.emplace_back([&, t] { body(t, tallies[t], stop); });
  test_support::repl_pause_ms(seconds * 1000);
  stop = true;
  for (std::thread& th : threads)
    th.join();
  return summarize(tallies, double(mono_ns() - start) / 1e9);
}

// Client t's debit and credit for item i: distinct accounts spread over the set.
void batch_accounts(uint32_t t, uint32_t i, uint64_t* debit, uint64_t* credit) {
  *debit = 1 + (i + t) % ACCOUNTS;
  *credit = 1 + (i * 7 + t + 1) % ACCOUNTS;
  if (*debit == *credit) *credit = *credit % ACCOUNTS + 1;
}

// ---- Engines in this process ----

CaseResult run_in_process(uint32_t nodes, uint32_t seconds, uint32_t clients) {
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
  return run_clients(seconds, clients, [&](uint32_t t, ClientTally& tally, std::atomic<bool>& stop) {
    std::vector<TransferRequest> batch(BATCH);
    std::vector<uint32_t> statuses(BATCH);
    for (uint64_t round = 0; !stop.load(); round++) {
      for (uint32_t i = 0; i < BATCH; i++) {
        char id[64];
        snprintf(id, sizeof(id), "b%u-%llu-%u", t, (unsigned long long)round, i);
        test_support::ReplTransfer x{id, 0, 0, 1};
        batch_accounts(t, i, &x.debit, &x.credit);
        batch[i] = test_support::repl_transfer_request(x);
      }
      uint64_t t0 = mono_ns();
      test_support::repl_engine_transfer_batch(engine, batch.data(), BATCH, statuses.data(), nullptr);
      tally.latencies_ms.push_back(double(mono_ns() - t0) / 1e6);
      for (uint32_t s : statuses)
        tally.count(s);
    }
  });
}

// ---- obridbd processes, over the client port ----

// A daemon cluster of nodes, plain or with mutual TLS (the launcher's: each node on a loopback host of its own with a
// certificate for it, the clients presenting theirs), started and ready.
struct DaemonCluster {
  std::unique_ptr<obridbd_cluster::ObridbdCluster> cluster;

  bool start(uint32_t nodes, bool mtls) {
    obridbd_cluster::ClusterOptions o;
    o.nodes = nodes;
    o.prefix = "cluster-bench";
    o.mtls = mtls;
    // A loaded machine must not see leaders lost for want of a heartbeat during the measurement.
    o.heartbeat_ms = 50;
    o.election_min_ms = 1000;
    o.election_max_ms = 2000;
    o.common =
        "max_accounts = 1000\nmax_transfers = 4000000\nwal_segment_bytes = 67108864\nwal_segment_count = 32\n"
        "wal_max_payload_bytes = 1048576\nhot_ring_slots = 65536\nmax_inflight_batches = 1024\n"
        "quorum_ack_timeout_ms = 5000\n";
    cluster = std::make_unique<obridbd_cluster::ObridbdCluster>(o);
    for (uint32_t id = 1; id <= nodes; id++) {
      if (!cluster->start(id)) {
        fprintf(stderr, "cluster_bench: node %u did not start\n", id);
        return false;
      }
    }
    for (uint32_t id = 1; id <= nodes; id++) {
      if (!cluster->wait_ready(id, START_WAIT_MS)) {
        fprintf(stderr, "cluster_bench: node %u not ready:\n%s\n", id, cluster->dump(4000).c_str());
        return false;
      }
    }
    return true;
  }
};

// Accounts 1..ACCOUNTS on the leader; a new leader may refuse writes until its first commit applied, so each
// account is retried (bounded) while the answer is retryable.
bool wire_create_accounts(DaemonCluster& d, uint32_t leader) {
  KavrinClientHandle h;
  if (!d.cluster->connect(leader, &h, 0, 5000)) {
    fprintf(stderr, "cluster_bench: cannot connect to node %u\n", leader);
    return false;
  }
  bool ok = true;
  for (uint64_t a = 1; a <= ACCOUNTS && ok; a++) {
    KavrinAccount acc{};
    acc.account_id = kavrin_u128(0, a);
    acc.ledger = BENCH_LEDGER;
    acc.currency = BENCH_CURRENCY;
    acc.limit_low = INT64_MIN / 2;
    acc.limit_high = INT64_MAX / 2;
    // Created (OK or OK_DUPLICATE), or a final refusal or a lost connection: the poll ends either way.
    int rc = -1;
    obridbd_cluster::poll_until(START_WAIT_MS, [&] {
      rc = kavrin_create_account(&h, &acc);
      int32_t status = kavrin_client_last_status(&h);
      return rc == 0 || status < 0 || !kavrin_status_is_retryable(status);
    });
    ok = rc == 0;
    if (!ok)
      fprintf(stderr, "cluster_bench: account %llu not created: %s\n", (unsigned long long)a,
              kavrin_client_last_error(&h));
  }
  kavrin_client_close(&h);
  return ok;
}

// via_follower: the clients send to a follower, which forwards every batch to the leader.
CaseResult run_daemons(uint32_t nodes, bool mtls, bool via_follower, uint32_t seconds, uint32_t clients) {
  CaseResult out;
  DaemonCluster d;
  if (!d.start(nodes, mtls)) return out;
  uint32_t leader = d.cluster->wait_leader(START_WAIT_MS);
  if (leader == 0) {
    fprintf(stderr, "cluster_bench: no leader among %u obridbd:\n%s\n", nodes, d.cluster->dump(4000).c_str());
    return out;
  }
  if (!wire_create_accounts(d, leader)) return out;
  const uint32_t target = via_follower ? leader % nodes + 1 : leader;
  return run_clients(seconds, clients, [&](uint32_t t, ClientTally& tally, std::atomic<bool>& stop) {
    KavrinClientHandle h;
    if (!d.cluster->connect(target, &h, 0, 30000)) {
      tally.broken = true;
      return;
    }
    std::vector<KavrinTransfer> batch(BATCH);
    std::vector<KavrinTransferResult> results(BATCH);
    for (uint64_t round = 0; !stop.load(); round++) {
      for (uint32_t i = 0; i < BATCH; i++) {
        KavrinTransfer& x = batch[i];
        x = KavrinTransfer{};
        x.ledger_id = BENCH_LEDGER;
        x.currency = BENCH_CURRENCY;
        uint64_t debit = 0, credit = 0;
        batch_accounts(t, i, &debit, &credit);
        x.debit_account_id = kavrin_u128(0, debit);
        x.credit_account_id = kavrin_u128(0, credit);
        x.amount = 1;
        snprintf(x.txn_id, sizeof(x.txn_id), "b%u-%llu-%u", t, (unsigned long long)round, i);
      }
      uint64_t t0 = mono_ns();
      int rc = kavrin_transfer_batch(&h, batch.data(), BATCH, 1, results.data());
      if (rc != 0) {
        tally.failed += BATCH;
        if (tally.first_failure == -1) tally.first_failure = -2;
        tally.broken = true;
        break;
      }
      tally.latencies_ms.push_back(double(mono_ns() - t0) / 1e6);
      for (const KavrinTransferResult& r : results)
        tally.count(r.status);
    }
    kavrin_client_close(&h);
  });
}

void report(const char* name, const CaseResult& r) {
  printf("  %-24s: %10.0f transfers/s  p50 %7.2f ms  p99 %7.2f ms  (acked %llu, failed %llu", name, r.transfers_per_s,
         r.p50_ms, r.p99_ms, (unsigned long long)r.acked, (unsigned long long)r.failed);
  if (r.first_failure >= 0) printf(", first status %s", kavrin_status_name(int32_t(r.first_failure)));
  if (r.first_failure == -2) printf(", a connection lost");
  printf(")\n");
}

void report_ratio(const char* name, const CaseResult& cluster, const CaseResult& single) {
  double ratio = single.transfers_per_s > 0 ? cluster.transfers_per_s / single.transfers_per_s : 0;
  printf("  %-24s: %.2f (goal >= 0.60)\n", name, ratio);
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t seconds = argc > 1 ? uint32_t(atoi(argv[1])) : 3;
  uint32_t clients = argc > 2 ? uint32_t(atoi(argv[2])) : 4;
  const char* filter = argc > 3 ? argv[3] : "";
  if (seconds == 0 || seconds > 60 || clients == 0 || clients > 64) {
    fprintf(stderr, "usage: %s [seconds 1..60] [clients 1..64] [case filter]\n", argv[0]);
    return 2;
  }
  ledger_log_configure(LOG_LEVEL_ERROR, LOG_FORMAT_PLAIN);
  struct Case {
    const char* name;
    uint32_t nodes;
    int kind;  // 0 in-process, 1 obridbd, 2 obridbd with mutual TLS, 3 obridbd through a follower
    CaseResult result;
    bool run;
  } cases[] = {
      {"in-process single node", 1, 0, {}, false},
      {"in-process three nodes", 3, 0, {}, false},
      {"one obridbd", 1, 1, {}, false},
      {"three obridbd", 3, 1, {}, false},
      {"one obridbd, mTLS", 1, 2, {}, false},
      {"three obridbd, mTLS", 3, 2, {}, false},
      {"three obridbd, follower", 3, 3, {}, false},
  };
  for (Case& c : cases) {
    c.run = strstr(c.name, filter) != nullptr;
    if (!c.run) continue;
    c.result = c.kind == 0 ? run_in_process(c.nodes, seconds, clients)
                           : run_daemons(c.nodes, c.kind == 2, c.kind == 3, seconds, clients);
  }
  printf("cluster_bench: %u s per case, %u clients, %u-transfer batches, fdatasync WALs\n", seconds, clients, BATCH);
  bool ok = true;
  for (const Case& c : cases) {
    if (!c.run) continue;
    report(c.name, c.result);
    ok = ok && c.result.ok;
  }
  printf("ratio to its single node:\n");
  const struct {
    const char* name;
    uint32_t cluster, single;
  } ratios[] = {{"in-process", 1, 0},
                {"obridbd", 3, 2},
                {"obridbd, mTLS", 5, 4},
                {"obridbd, mTLS / plain one", 5, 2},
                {"obridbd through a follower", 6, 2},
                {"follower / straight to the leader", 6, 3}};
  for (const auto& r : ratios)
    if (cases[r.cluster].run && cases[r.single].run)
      report_ratio(r.name, cases[r.cluster].result, cases[r.single].result);
  return ok ? 0 : 1;
}
