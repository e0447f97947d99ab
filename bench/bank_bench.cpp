// The bank workload without faults, in one run: writer threads post single random transfers between the bank's
// accounts through the leader-following client for a fixed time, first against one obridbd, then against three, each
// transfer retried with its own id until its answer is final. Prints per case acknowledged transfers/s and the p50
// and p99 of a transfer's time from first send to final answer, and the three nodes' ratio to the one.
// Run by hand: bank_bench [seconds per case, default 5] [writers, default 8] [rounds, default 1] (the obridbd built
// beside it); with more than one round it also prints each figure's min/median/max over the rounds.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/kavrin_client.h"
#include "client/kavrin_leader.h"
#include "cluster/bank_chaos_checks.h"
// The benchmark never cuts a node back to its syncs, so the launcher needs no power-loss ledger.
#define OBRIDBD_CLUSTER_NO_POWER_LOSS
#include "support/obridbd_cluster.h"

namespace {

using bank_chaos::ChaosJournalEntry;
using bank_chaos::ChaosOutcome;

constexpr uint32_t LEDGER = 1, CURRENCY = 840;
constexpr uint64_t ACCOUNTS = 16;
constexpr int START_WAIT_MS = 60000;  // a node's start, a leader, the accounts
constexpr int SETTLE_MS = 30000;      // one transfer's retries

uint64_t mono_us() {
  return uint64_t(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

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
  r.ok = r.acknowledged > 0 && r.unresolved == 0;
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

void client_options(const obridbd_cluster::ObridbdCluster& cluster, KavrinClientOptions* o) {
  cluster.client_options(o, 5000);
  o->connect_timeout_ms = 1000;
}

bool create_accounts(const obridbd_cluster::ObridbdCluster& cluster) {
  KavrinClientOptions o;
  client_options(cluster, &o);
  KavrinSmartHandle h;
  kavrin_smart_client_init(&h, cluster.node_list().c_str(), &o);
  bool ok = true;
  for (uint64_t a = 1; a <= ACCOUNTS && ok; a++) {
    KavrinAccount acc{};
    acc.account_id = kavrin_u128(0, a);
    acc.ledger = LEDGER;
    acc.currency = CURRENCY;
    acc.limit_low = INT64_MIN / 2;
    acc.limit_high = INT64_MAX / 2;
    ok = obridbd_cluster::poll_until(START_WAIT_MS, [&] {
      if (kavrin_smart_create_account(&h, &acc) == 0) return true;
      kavrin_smart_refresh_leader(&h);
      return false;
    });
    if (!ok)
      fprintf(stderr, "bank_bench: account %llu: %s\n", (unsigned long long)a, kavrin_smart_client_last_error(&h));
  }
  kavrin_smart_client_close(&h);
  return ok;
}

// One writer: random transfers until stop, each sent until its answer is final, journaled with its latency.
void write_transfers(const obridbd_cluster::ObridbdCluster& cluster, uint32_t writer, const std::atomic<bool>& stop,
                     std::vector<ChaosJournalEntry>* journal) {
  KavrinClientOptions o;
  client_options(cluster, &o);
  KavrinSmartHandle h;
  kavrin_smart_client_init(&h, cluster.node_list().c_str(), &o);
  std::mt19937_64 rng(writer + 1);
  for (uint64_t n = 0; !stop.load() && n < 100000000; n++) {
    ChaosJournalEntry e;
    e.txn_id = "bb" + std::to_string(writer) + "-" + std::to_string(n);
    e.from_account = 1 + rng() % ACCOUNTS;
    e.to_account = 1 + (e.from_account + rng() % (ACCOUNTS - 1)) % ACCOUNTS;
    e.amount = int64_t(1 + rng() % 100);
    KavrinTransfer t{};
    t.ledger_id = LEDGER;
    t.currency = CURRENCY;
    t.debit_account_id = kavrin_u128(0, e.from_account);
    t.credit_account_id = kavrin_u128(0, e.to_account);
    t.amount = e.amount;
    snprintf(t.txn_id, sizeof(t.txn_id), "%s", e.txn_id.c_str());
    uint64_t t0 = mono_us();
    while (e.outcome == ChaosOutcome::UNRESOLVED && mono_us() - t0 < uint64_t(SETTLE_MS) * 1000) {
      KavrinTransferResult r{};
      r.status = -1;
      e.attempts++;
      int rc = kavrin_smart_transfer(&h, &t, &r);
      e.final_status = rc == 0 ? r.status : kavrin_client_last_status(&h.leader);
      if (rc == 0) {
        e.outcome = ChaosOutcome::ACKNOWLEDGED;
      } else if (e.final_status >= 0 && kavrin_status_is_final(e.final_status)) {
        e.outcome = ChaosOutcome::REFUSED;
      } else {
        e.ambiguous = e.ambiguous || e.final_status < 0 || kavrin_status_is_ambiguous(e.final_status);
        kavrin_smart_refresh_leader(&h);
      }
    }
    e.latency_us = mono_us() - t0;
    journal->push_back(e);
  }
  kavrin_smart_client_close(&h);
}

CaseResult run_case(uint32_t nodes, uint32_t seconds, uint32_t writers) {
  obridbd_cluster::ObridbdCluster cluster(bench_options(nodes));
  if (!cluster.start_all()) {
    fprintf(stderr, "bank_bench: %u obridbd did not start:\n%s\n", nodes, cluster.dump(4000).c_str());
    return {};
  }
  if (cluster.wait_leader(START_WAIT_MS) == 0) {
    fprintf(stderr, "bank_bench: no leader among %u obridbd:\n%s\n", nodes, cluster.dump(4000).c_str());
    return {};
  }
  if (!create_accounts(cluster)) return {};
  std::vector<std::vector<ChaosJournalEntry>> journals(writers);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  uint64_t t0 = mono_us();
  for (uint32_t w = 0; w < writers; w++)
    threads.emplace_back([&, w] { write_transfers(cluster, w, stop, &journals[w]); });
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (std::thread& t : threads)
    t.join();
  double elapsed_s = double(mono_us() - t0) / 1e6;
  std::vector<ChaosJournalEntry> journal;
  for (const auto& j : journals)
    journal.insert(journal.end(), j.begin(), j.end());
  return summarize(journal, elapsed_s);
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
