// The writers reuse the bank run's settling (same id until the outcome is final) with its trace, so the journal
// records attempts, the last status and whether an answer on the way was ambiguous.
#include "cluster/bank_chaos_workload.h"

#include <algorithm>
#include <random>

#include "support/obridbd_bank.h"

namespace bank_chaos {

using obridbd_bank::Outcome;
using obridbd_bank::SettleTrace;
using obridbd_bank::Smart;

namespace {

// Accounts are opened with the chaos constants, but transfer_of takes neither a ledger nor a
// currency, so a mismatch has to fail the build.
static_assert(CHAOS_LEDGER == obridbd_bank::LEDGER && CHAOS_CURRENCY == obridbd_bank::CURRENCY,
              "the chaos accounts are read with the bank run's keys");

// Everything except IN and REFUSED becomes UNRESOLVED, which is what resolve_unresolved later
// picks up.
ChaosOutcome workload_outcome(Outcome o) {
  if (o == Outcome::IN) return ChaosOutcome::ACKNOWLEDGED;
  return o == Outcome::REFUSED ? ChaosOutcome::REFUSED : ChaosOutcome::UNRESOLVED;
}

// Works for a first settling and for a later retry of the same entry: outcome and status are
// replaced, ambiguity sticks once set, and attempts add up (5, then 2 more, gives 7).
void workload_record(ChaosJournalEntry* e, Outcome o, const SettleTrace& trace) {
  e->outcome = workload_outcome(o);
  e->ambiguous = e->ambiguous || trace.ambiguous;
  e->final_status = trace.last_status;
  e->attempts += trace.attempts;
}

}  // namespace

ChaosWorkload::ChaosWorkload(obridbd_cluster::ObridbdCluster& cluster, ChaosWorkloadConfig config)
    : cluster_(cluster), config_(config) {
  // With one account, writer would compute rng() % (funded - 1) with a zero divisor.
  config_.accounts = std::max<uint32_t>(config_.accounts, 2);  // a transfer needs two funded accounts
}

ChaosWorkload::~ChaosWorkload() { stop(); }

std::vector<uint64_t> ChaosWorkload::account_ids() const {
  std::vector<uint64_t> ids;
  for (uint64_t a = CHAOS_SOURCE; a <= capped_account(); a++)
    ids.push_back(a);
  return ids;
}

// Stops at the first failure, leaving the accounts already made in place. It writes opening_
// without the lock.
bool ChaosWorkload::open_accounts(std::string* error) {
  Smart s(cluster_);
  for (uint64_t a : account_ids()) {
    KavrinAccount acc{};
    acc.account_id = kavrin_u128(0, a);
    acc.ledger = CHAOS_LEDGER;
    acc.currency = CHAOS_CURRENCY;
    // Any random transfer between funded accounts is admitted; the capped one may never go below zero.
    acc.limit_low = a == capped_account() ? 0 : INT64_MIN / 2;
    acc.limit_high = INT64_MAX / 2;
    bool made = obridbd_cluster::poll_until(config_.settle_ms, [&] {
      if (kavrin_smart_create_account(&s.h, &acc) == 0) return true;
      kavrin_smart_refresh_leader(&s.h);
      return false;
    });
    if (!made) {
      *error = "account " + std::to_string(a) + ": " + kavrin_smart_client_last_error(&s.h);
      return false;
    }
    opening_[a] = 0;
  }
  for (uint64_t a = CHAOS_FIRST_FUNDED; a < capped_account(); a++) {
    // The id depends only on prefix, seed and account: seed 7 and account 3 give the prefix
    // followed by "7fund3".
    std::string id = std::string(config_.id_prefix) + std::to_string(config_.seed) + "fund" + std::to_string(a);
    KavrinTransfer t = obridbd_bank::transfer_of(id, CHAOS_SOURCE, a, config_.opening_balance);
    if (obridbd_bank::post_until_settled(s, t, nullptr, config_.settle_ms) != Outcome::IN) {
      *error = "funding account " + std::to_string(a) + " did not settle: " + kavrin_smart_client_last_error(&s.h);
      return false;
    }
    // Booked only after the funding is IN, on both sides, so the opening balances sum to zero:
    // three accounts funded with 100 leave the source at -300.
    opening_[a] += config_.opening_balance;
    opening_[CHAOS_SOURCE] -= config_.opening_balance;
  }
  return true;
}

// run_start_ and stop_ are set before any thread exists, because the writers read both. Node 0
// means posting through the smart client.
void ChaosWorkload::start(uint32_t leader, std::chrono::steady_clock::time_point run_start) {
  run_start_ = run_start;
  stop_ = false;
  uint32_t n = config_.leader_writers + config_.follower_writers;
  for (uint32_t w = 0; w < n; w++) {
    uint32_t node = 0;
    if (w >= config_.leader_writers) {
      // The followers of now in turn: node leader+1, leader+2, ... skipping the leader (a lone node takes them all).
      uint32_t k = w - config_.leader_writers;
      // Nodes count from 1. With three nodes and leader 2, k = 0, 1, 2 gives nodes 3, 1, 3.
      node = cluster_.size() < 2 ? 1 : (leader + k % (cluster_.size() - 1)) % cluster_.size() + 1;
    }
    writers_.emplace_back([this, w, node] { writer(w, node); });
  }
}

void ChaosWorkload::writer(uint32_t w, uint32_t node) {
  // Each writer has its own generator, so its draws don't depend on thread timing: seed 2 and
  // writer 3 start from 2000009.
  std::mt19937_64 rng(config_.seed * 1000003 + w);
  std::unique_ptr<Smart> smart;
  obridbd_bank::TracedPost direct;
  if (node == 0) {
    smart = std::make_unique<Smart>(cluster_);
  } else {
    direct = obridbd_bank::node_post_traced(cluster_, node);
  }
  uint64_t funded = config_.accounts;
  for (uint64_t n = 0; !stop_.load() && n < 100000000; n++) {
    ChaosJournalEntry e;
    // Zero turns refusals off, and the short circuit keeps it from being a divisor.
    bool refuse = config_.refuse_one_in != 0 && rng() % config_.refuse_one_in == 0;
    e.from_account = refuse ? capped_account() : CHAOS_FIRST_FUNDED + rng() % funded;
    uint64_t from_index = refuse ? rng() % funded : e.from_account - CHAOS_FIRST_FUNDED;
    // The offset runs from 1 to funded - 1, so a funded sender never pays itself: with 4 accounts,
    // index 3 and a draw of 2, the receiver is index (3 + 1 + 2) % 4 = 2.
    e.to_account = CHAOS_FIRST_FUNDED + (from_index + 1 + rng() % (funded - 1)) % funded;
    e.amount = int64_t(1 + rng() % 100);
    e.txn_id = std::string(config_.id_prefix) + std::to_string(config_.seed) + "w" + std::to_string(w) + "n" +
               std::to_string(n);
    e.node_sent_to = node;
    auto began = std::chrono::steady_clock::now();
    e.sent_at_ms = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(began - run_start_).count());
    KavrinTransfer t = obridbd_bank::transfer_of(e.txn_id, e.from_account, e.to_account, e.amount);
    SettleTrace trace;
    Outcome o = smart ? obridbd_bank::post_until_settled(*smart, t, &stop_, config_.settle_ms, &trace)
                      : direct(t, &stop_, config_.settle_ms, &trace);
    workload_record(&e, o, trace);
    e.latency_us = uint64_t(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began).count());
    {
      // An entry is added only after its post has returned, so a transfer in flight is not in the
      // journal. The lock is not held while posting.
      std::lock_guard<std::mutex> lock(mu_);
      journal_.push_back(e);
    }
    // Counted after the append, so whoever sees the new count also finds the entry in the journal.
    if (o == Outcome::IN) acked_++;
    if (config_.pause_ms != 0) std::this_thread::sleep_for(std::chrono::milliseconds(config_.pause_ms));
  }
}

// Joining waits for each writer's current post to return and be journaled. A second call, such as
// the destructor's, finds no threads left.
void ChaosWorkload::stop() {
  stop_ = true;
  for (std::thread& t : writers_)
    if (t.joinable()) t.join();
  writers_.clear();
}

// Reposts each open entry with its original id and fields. bound_ms applies per entry, so ten
// entries at 2000 ms may take about 20 seconds, and mu_ is held throughout, blocking journal() and
// any writer's append.
bool ChaosWorkload::resolve_unresolved(int bound_ms, std::string* error) {
  Smart s(cluster_);
  std::lock_guard<std::mutex> lock(mu_);
  std::string open;
  for (ChaosJournalEntry& e : journal_) {
    if (e.outcome != ChaosOutcome::UNRESOLVED) continue;
    // It was left in its retries: whatever the last answer was, it may have landed.
    e.ambiguous = true;
    SettleTrace trace;
    KavrinTransfer t = obridbd_bank::transfer_of(e.txn_id, e.from_account, e.to_account, e.amount);
    Outcome o = obridbd_bank::post_until_settled(s, t, nullptr, bound_ms, &trace);
    workload_record(&e, o, trace);
    if (o == Outcome::IN) acked_++;
    // The size check only shortens the message; the first unsettled id is always added, so the
    // result stays right.
    if (o == Outcome::UNSETTLED && open.size() < 400) open += " " + e.txn_id;
  }
  if (open.empty()) return true;
  *error = "still unresolved:" + open;
  return false;
}

std::vector<ChaosJournalEntry> ChaosWorkload::journal() const {
  std::lock_guard<std::mutex> lock(mu_);
  return journal_;
}

// Counts from the moment of the call: at 120 acknowledged, asking for 10 more waits for 130.
// Entries settled by resolve_unresolved count too.
bool ChaosWorkload::acknowledges(uint64_t more, int bound_ms) {
  uint64_t target = acked_.load() + more;
  return obridbd_cluster::poll_until(bound_ms, [&] { return acked_.load() >= target; });
}

}  // namespace bank_chaos
