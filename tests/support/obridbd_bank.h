// The bank run over an obridbd cluster, shared by the process tests: accounts funded from one source, writer threads
// posting random transfers between them and retrying every unsettled outcome with the same id, and the end check
// that every node holds exactly the settled transfers (each acknowledged one once by id, money conserved).
// Invariant: every wait is bounded; a writer's outcome is IN only when a node answered OK or duplicate.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/kavrin_client.h"
#include "support/obridbd_cluster.h"

namespace obridbd_bank {

using obridbd_cluster::ClusterOptions;
using obridbd_cluster::ObridbdCluster;
using obridbd_cluster::poll_until;

constexpr uint32_t LEDGER = 1, CURRENCY = 840;
constexpr uint64_t SOURCE = 1;        // the one account every other is funded from
constexpr uint64_t FIRST_FUNDED = 2;  // accounts FIRST_FUNDED .. FIRST_FUNDED + FUNDED - 1
constexpr uint64_t FUNDED = 8;
constexpr int64_t FUND_AMOUNT = 1000000;
constexpr uint32_t WRITERS = 4;
// One write may meet a leader change or a stopped node: its retries run that long before the run ends.
constexpr int SETTLE_MS = 60000;

inline KavrinAccountKey key_of(uint64_t account) {
  KavrinAccountKey k{};
  k.ledger = LEDGER;
  k.currency = CURRENCY;
  k.account_id = kavrin_u128(0, account);
  return k;
}

inline KavrinTransfer transfer_of(const std::string& txn_id, uint64_t debit, uint64_t credit, int64_t amount) {
  KavrinTransfer t{};
  t.ledger_id = LEDGER;
  t.currency = CURRENCY;
  t.debit_account_id = kavrin_u128(0, debit);
  t.credit_account_id = kavrin_u128(0, credit);
  t.amount = amount;
  snprintf(t.txn_id, sizeof(t.txn_id), "%s", txn_id.c_str());
  return t;
}

// A leader-following client over the cluster's node list with short time-outs (a stopped node must not hold it).
struct Smart {
  KavrinSmartHandle h;
  KavrinClientOptions o;
  explicit Smart(const ObridbdCluster& cluster) {
    cluster.client_options(&o, 3000);
    o.connect_timeout_ms = 1000;
    kavrin_smart_client_init(&h, cluster.node_list().c_str(), &o);
  }
  ~Smart() { kavrin_smart_client_close(&h); }
  Smart(const Smart&) = delete;
  Smart& operator=(const Smart&) = delete;
};

enum class Outcome { IN, REFUSED, UNSETTLED };

// One attempt at a transfer: the call's answer and the status it carries (the reply's or the failed call's).
using Attempt = std::function<int(const KavrinTransfer&, int32_t* status)>;

// What the attempts of one settle() saw, for a caller that journals them.
struct SettleTrace {
  uint32_t attempts = 0;
  int32_t last_status = -1;  // the last answer's status; -1 for a transport failure
  bool ambiguous = false;    // some answer left the outcome open: 12, 38 or a transport failure
};

// Sends t by attempt until its outcome is settled: OK or a duplicate (it is in), a final refusal, or, when stop is
// raised or the bound passes, still unsettled (it may or may not be in). Every other answer, a follower's 19 and a
// quorum time-out included, is followed by again() (find the leader, or connect anew) and the same id once more.
inline Outcome settle(const Attempt& attempt, const std::function<void()>& again, const KavrinTransfer& t,
                      const std::atomic<bool>* stop, int bound_ms, SettleTrace* trace = nullptr) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
  for (uint32_t n = 0; std::chrono::steady_clock::now() < deadline; n++) {
    int32_t status = -1;
    int rc = attempt(t, &status);
    if (trace != nullptr) {
      trace->attempts++;
      trace->last_status = status;
      if (rc != 0 && (status < 0 || status == 12 || status == 38)) trace->ambiguous = true;
    }
    if (rc == 0 && (status == 0 || status == 1)) return Outcome::IN;
    // A follower's 19 and a quorum or WAL time-out say nothing final about the transfer.
    if (rc != 0 && status >= 0 && status != 12 && status != 13 && status != 19 && kavrin_status_is_final(status))
      return Outcome::REFUSED;
    if (stop != nullptr && stop->load()) return Outcome::UNSETTLED;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<uint32_t>(20 + 10 * n, 200)));
    again();
  }
  return Outcome::UNSETTLED;
}

// Through the leader-following client.
inline Outcome post_until_settled(Smart& s, const KavrinTransfer& t, const std::atomic<bool>* stop, int bound_ms,
                                  SettleTrace* trace = nullptr) {
  return settle(
      [&](const KavrinTransfer& x, int32_t* status) {
        KavrinTransferResult r{};
        r.status = -1;
        int rc = kavrin_smart_transfer(&s.h, &x, &r);
        *status = rc == 0 ? r.status : kavrin_client_last_status(&s.h.leader);
        return rc;
      },
      [&] { kavrin_smart_refresh_leader(&s.h); }, t, stop, bound_ms, trace);
}

// One writer's way of posting a transfer until it settles (stop: give up early, leaving it unsettled).
using Post = std::function<Outcome(const KavrinTransfer&, const std::atomic<bool>*)>;
using PostFactory = std::function<Post(uint32_t writer)>;

inline Post smart_post(const ObridbdCluster& cluster) {
  auto s = std::make_shared<Smart>(cluster);
  return [s](const KavrinTransfer& t, const std::atomic<bool>* stop) {
    return post_until_settled(*s, t, stop, SETTLE_MS);
  };
}

// Always through node id's client port, whatever it is now: a lost connection is made again to the same node.
using TracedPost = std::function<Outcome(const KavrinTransfer&, const std::atomic<bool>*, int bound_ms, SettleTrace*)>;
inline TracedPost node_post_traced(const ObridbdCluster& cluster, uint32_t id) {
  struct Conn {
    KavrinClientHandle h;
    bool open = false;
    ~Conn() {
      if (open) kavrin_client_close(&h);
    }
  };
  auto c = std::make_shared<Conn>();
  const ObridbdCluster* where = &cluster;
  return [c, where, id](const KavrinTransfer& t, const std::atomic<bool>* stop, int bound_ms, SettleTrace* trace) {
    return settle(
        [&](const KavrinTransfer& x, int32_t* status) {
          if (!c->open) c->open = where->connect(id, &c->h, 0, 3000);
          if (!c->open) return -1;
          KavrinTransferResult r{};
          r.status = -1;
          int rc = kavrin_transfer(&c->h, &x, &r);
          *status = rc == 0 ? r.status : kavrin_client_last_status(&c->h);
          return rc;
        },
        [&] {
          if (!c->open) return;
          kavrin_client_close(&c->h);  // a time-out may leave a reply owed on the connection
          c->open = false;
        },
        t, stop, bound_ms, trace);
  };
}
inline Post node_post(const ObridbdCluster& cluster, uint32_t id) {
  TracedPost post = node_post_traced(cluster, id);
  return [post](const KavrinTransfer& t, const std::atomic<bool>* stop) { return post(t, stop, SETTLE_MS, nullptr); };
}

struct Posted {
  KavrinTransfer t;
  Outcome outcome;
};

// The writers' record of every transfer they sent.
struct Ledger {
  std::mutex mu;
  std::vector<Posted> posted;
  std::atomic<uint64_t> acked{0};
  std::atomic<bool> stop{false};
};

class BankTest : public ::testing::Test {
 public:
  std::unique_ptr<ObridbdCluster> cluster;
  Ledger book;
  std::vector<std::thread> writers;

  void TearDown() override { stop_writers(); }

  void start_cluster(ClusterOptions options = ClusterOptions()) {
    cluster = std::make_unique<ObridbdCluster>(std::move(options));
  }

  uint32_t leader(uint32_t not_this = 0) {
    uint32_t l = cluster->wait_leader(20000, not_this);
    EXPECT_NE(l, 0u) << "no agreed leader\n" << cluster->dump();
    return l;
  }

  // Accounts and funding through the leader: every account can go negative, so any random transfer is admitted.
  void create_and_fund() {
    Smart s(*cluster);
    for (uint64_t a = SOURCE; a < FIRST_FUNDED + FUNDED; a++) {
      KavrinAccount acc{};
      acc.account_id = kavrin_u128(0, a);
      acc.ledger = LEDGER;
      acc.currency = CURRENCY;
      acc.limit_low = INT64_MIN / 2;
      acc.limit_high = INT64_MAX / 2;
      bool made = poll_until(SETTLE_MS, [&] {
        if (kavrin_smart_create_account(&s.h, &acc) == 0) return true;
        kavrin_smart_refresh_leader(&s.h);
        return false;
      });
      ASSERT_TRUE(made) << "account " << a << ": " << kavrin_smart_client_last_error(&s.h) << "\n" << cluster->dump();
    }
    for (uint64_t a = FIRST_FUNDED; a < FIRST_FUNDED + FUNDED; a++) {
      KavrinTransfer t = transfer_of("fund-" + std::to_string(a), SOURCE, a, FUND_AMOUNT);
      Outcome o = post_until_settled(s, t, nullptr, SETTLE_MS);
      ASSERT_EQ(o, Outcome::IN) << "funding " << a << "\n" << cluster->dump();
      std::lock_guard<std::mutex> lock(book.mu);
      book.posted.push_back({t, o});
    }
  }

  // pause_ms between one writer's transfers paces the load (0: as fast as the answers come); post_for(w) gives
  // writer w its way of posting (empty: a leader-following client of its own).
  void start_writers(uint32_t seed, uint32_t pause_ms = 0, const PostFactory& post_for = {}) {
    for (uint32_t w = 0; w < WRITERS; w++) {
      Post post = post_for ? post_for(w) : smart_post(*cluster);
      writers.emplace_back([this, w, seed, pause_ms, post] {
        std::mt19937 rng(seed * 31 + w);
        for (uint64_t n = 0; !book.stop.load() && n < 1000000; n++) {
          uint64_t debit = FIRST_FUNDED + rng() % FUNDED;
          uint64_t credit = FIRST_FUNDED + (debit - FIRST_FUNDED + 1 + rng() % (FUNDED - 1)) % FUNDED;
          KavrinTransfer t =
              transfer_of("w" + std::to_string(w) + "-" + std::to_string(n), debit, credit, int64_t(1 + rng() % 100));
          Outcome o = post(t, &book.stop);
          std::lock_guard<std::mutex> lock(book.mu);
          book.posted.push_back({t, o});
          if (o == Outcome::IN) book.acked++;
          if (pause_ms != 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        }
      });
    }
  }

  void stop_writers() {
    book.stop = true;
    for (std::thread& t : writers)
      if (t.joinable()) t.join();
    writers.clear();
  }

  // Waits (bounded) until more transfers than now are acknowledged: the cluster commits.
  bool commits(uint64_t more, int bound_ms = 30000) {
    uint64_t target = book.acked.load() + more;
    return poll_until(bound_ms, [&] { return book.acked.load() >= target; });
  }

  // After the writers stopped and every node runs: each unsettled transfer is posted again until it settles (it
  // lands once whether or not it was in), then every node must hold exactly the settled set: each transfer in once
  // by id, each balance the model's, the funded accounts summing to what was funded and the whole ledger to 0.
  void settle_and_check(std::vector<uint32_t> nodes = {}) {
    stop_writers();
    ASSERT_NE(leader(), 0u);
    std::vector<Posted> all;
    {
      std::lock_guard<std::mutex> lock(book.mu);
      all = book.posted;
    }
    Smart s(*cluster);
    size_t unsettled = 0;
    for (Posted& p : all) {
      if (p.outcome != Outcome::UNSETTLED) continue;
      unsettled++;
      p.outcome = post_until_settled(s, p.t, nullptr, SETTLE_MS);
      ASSERT_NE(p.outcome, Outcome::UNSETTLED) << p.t.txn_id << "\n" << cluster->dump();
    }
    std::map<uint64_t, int64_t> model;  // net posted balance (credits - debits) per account
    size_t in = 0;
    for (const Posted& p : all) {
      if (p.outcome != Outcome::IN) continue;
      in++;
      model[p.t.debit_account_id.low] -= p.t.amount;
      model[p.t.credit_account_id.low] += p.t.amount;
    }
    EXPECT_GT(in, size_t(FUNDED)) << "the writers got transfers in";
    if (nodes.empty())
      for (uint32_t id = 1; id <= cluster->size(); id++)
        nodes.push_back(id);
    for (uint32_t id : nodes) {
      SCOPED_TRACE("node " + std::to_string(id) + " (" + std::to_string(unsettled) + " re-posted)");
      check_node(id, all, model);
      if (HasFailure()) return;
    }
  }

  void check_node(uint32_t id, const std::vector<Posted>& all, const std::map<uint64_t, int64_t>& model) {
    KavrinClientHandle h;
    // The query port serves a follower's own state; its client port sends reads to the leader.
    ASSERT_TRUE(cluster->connect(id, &h, cluster->node(id).query_port, 3000)) << kavrin_client_last_error(&h) << "\n"
                                                                              << cluster->dump();
    // A follower applies what the leader committed a little later: its balances are polled into agreement.
    std::map<uint64_t, int64_t> seen;
    bool agreed = poll_until(30000, [&] {
      seen.clear();
      for (uint64_t a = SOURCE; a < FIRST_FUNDED + FUNDED; a++) {
        KavrinBalance b{};
        if (kavrin_get_balance(&h, &b, key_of(a)) != 0) return false;
        seen[a] = b.credits_posted - b.debits_posted;
      }
      for (const auto& [a, net] : seen) {
        auto it = model.find(a);
        if (net != (it != model.end() ? it->second : 0)) return false;
      }
      return true;
    });
    int64_t funded_sum = 0, whole = 0;
    for (const auto& [a, net] : seen) {
      whole += net;
      if (a != SOURCE) funded_sum += net;
    }
    EXPECT_TRUE(agreed) << "balances differ from the settled transfers\n" << cluster->dump();
    EXPECT_EQ(funded_sum, int64_t(FUNDED) * FUND_AMOUNT) << "money left or entered the funded accounts";
    EXPECT_EQ(whole, 0);
    size_t missing = 0, ghost = 0;
    for (const Posted& p : all) {
      KavrinTxnRecord rec{};
      bool found = kavrin_get_transaction_by_key(&h, 0, LEDGER, CURRENCY, p.t.txn_id, &rec) == 0;
      if (p.outcome == Outcome::IN && !found && missing++ < 5) ADD_FAILURE() << p.t.txn_id << " acknowledged, missing";
      if (p.outcome == Outcome::REFUSED && found && ghost++ < 5) ADD_FAILURE() << p.t.txn_id << " refused, present";
      if (found && p.outcome == Outcome::IN) {
        EXPECT_EQ(rec.amount, p.t.amount) << p.t.txn_id;
      }
    }
    kavrin_client_close(&h);
  }

  // Whether transfer txn_id is on node id, read through its query port.
  bool present(uint32_t id, const std::string& txn_id) {
    KavrinClientHandle h;
    if (!cluster->connect(id, &h, cluster->node(id).query_port, 3000)) return false;
    KavrinTxnRecord rec{};
    bool found = kavrin_get_transaction_by_key(&h, 0, LEDGER, CURRENCY, txn_id.c_str(), &rec) == 0;
    kavrin_client_close(&h);
    return found;
  }

  // The number after "key": in node id's metrics snapshot, or -1.
  long long metric(uint32_t id, const std::string& key) {
    std::string text = obridbd_cluster::read_text(cluster->node(id).data_dir + "/runtime/metrics.json");
    size_t at = text.find("\"" + key + "\": ");
    return at == std::string::npos ? -1 : atoll(text.c_str() + at + key.size() + 4);
  }

  uint32_t election_timeouts_ms(uint32_t n) const { return n * cluster->options().election_max_ms; }
};

}  // namespace obridbd_bank
