// The chaos run's load: accounts opened with known balances, writer threads posting random transfers between them
// (most through the leader-following client, some straight to a follower, which forwards them), each with a unique
// transaction id journaled with its outcome; an ambiguous answer (12, 38, a transport failure) is retried with the
// same id until a final one. One capped account can never be debited: transfers from it must be refused.
// Invariant: a journal entry is ACKNOWLEDGED only when a node answered OK or duplicate, REFUSED only on a final
// refusal; every wait and retry loop is bounded. Used by bank_chaos_main.cpp and bench/bank_bench.cpp.
#pragma once

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cluster/bank_chaos_checks.h"
#include "support/obridbd_cluster.h"

namespace bank_chaos {

struct ChaosWorkloadConfig {
  uint64_t seed = 1;
  uint32_t accounts = 8;              // funded accounts, each opened with opening_balance from one source account
  int64_t opening_balance = 1000000;  // the source account opens at -accounts * opening_balance
  uint32_t leader_writers = 3;        // through the leader-following client
  uint32_t follower_writers = 1;      // straight to a node that followed when they started
  uint32_t refuse_one_in = 40;        // about one transfer in this many debits the capped account (0: none)
  uint32_t pause_ms = 0;              // between one writer's transfers (0: as fast as the answers come)
  int settle_ms = 60000;              // one transfer's retries during the run, before it is left for the end
  const char* id_prefix = "c";        // transaction ids are <prefix><seed>w<writer>n<count>
};

// Ledger, currency and account ids of the run (the capped one is the last).
constexpr uint32_t CHAOS_LEDGER = 1, CHAOS_CURRENCY = 840;
constexpr uint64_t CHAOS_SOURCE = 1, CHAOS_FIRST_FUNDED = 2;

class ChaosWorkload {
 public:
  ChaosWorkload(obridbd_cluster::ObridbdCluster& cluster, ChaosWorkloadConfig config);
  ~ChaosWorkload();
  ChaosWorkload(const ChaosWorkload&) = delete;
  ChaosWorkload& operator=(const ChaosWorkload&) = delete;

  // Creates the accounts and funds them through the leader: false with *error when that does not settle.
  bool open_accounts(std::string* error);
  // Starts the writers; leader: the node leading now (follower writers go to the others in turn).
  void start(uint32_t leader, std::chrono::steady_clock::time_point run_start);
  // Raises the stop flag and joins the writers: a transfer in its retries stays UNRESOLVED in the journal.
  void stop();
  // Retries every UNRESOLVED entry with its own id through the leader-following client until it is final (each
  // bounded by bound_ms): false with *error naming those still open.
  bool resolve_unresolved(int bound_ms, std::string* error);

  std::vector<ChaosJournalEntry> journal() const;
  // Every account's balance (credits - debits posted) before the first journaled transfer.
  std::map<uint64_t, int64_t> opening() const { return opening_; }
  std::vector<uint64_t> account_ids() const;
  uint64_t capped_account() const { return CHAOS_FIRST_FUNDED + config_.accounts; }
  uint64_t acknowledged() const { return acked_.load(); }
  // Waits (bounded) until more transfers than now are acknowledged.
  bool acknowledges(uint64_t more, int bound_ms);

 private:
  void writer(uint32_t w, uint32_t node);

  obridbd_cluster::ObridbdCluster& cluster_;
  ChaosWorkloadConfig config_;
  std::map<uint64_t, int64_t> opening_;
  std::chrono::steady_clock::time_point run_start_;
  mutable std::mutex mu_;
  std::vector<ChaosJournalEntry> journal_;
  std::atomic<uint64_t> acked_{0};
  std::atomic<bool> stop_{false};
  std::vector<std::thread> writers_;
};

}  // namespace bank_chaos
