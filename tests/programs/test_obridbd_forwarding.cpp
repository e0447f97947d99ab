// Three obridbd processes on loopback, clients writing to followers: a follower forwards each write to the leader
// and relays its answer, so writes sent to followers post exactly once on every node, also when the leader is
// killed -9 under that load (an unsettled write retried with its id ends in once); a follower whose own role gate
// refuses a write never forwards it; a write through a follower is read back on that follower's query port with
// the batch seq it was answered with; and under mutual TLS a follower forwards only to a fabric address whose
// certificate names the leader.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "client/kavrin_client.h"
#include "support/obridbd_bank.h"

namespace {

using obridbd_bank::Outcome;
using obridbd_bank::transfer_of;
using obridbd_cluster::ClusterOptions;
using obridbd_cluster::ObridbdCluster;
using obridbd_cluster::poll_until;

constexpr int32_t STATUS_PERMISSION = 35;

class ObridbdForwarding : public obridbd_bank::BankTest {
 public:
  uint32_t lead = 0;
  std::vector<uint32_t> followers;

  // Started and led, accounts funded through the leader; node 3 (with extra3, its own lines) is kept a follower: it
  // campaigns only after five of the others' longest election timeouts, so one of them leads first and keeps
  // leading (with equal timeouts a loaded machine now and then let node 3 win, and each time it was stopped and
  // continued it campaigned again on the deadline it slept through); should it lead all the same, it is stopped
  // until another node leads and then continued (it steps down), until a leader other than node 3 holds.
  // A cluster started before (start_cluster) keeps its options; otherwise the defaults.
  void start_led(const std::string& extra3 = "") {
    if (cluster == nullptr) start_cluster();
    uint32_t others_max = cluster->options().election_max_ms;
    cluster->node(3).extra += "raft_election_min_ms = " + std::to_string(5 * others_max) +
                              "\nraft_election_max_ms = " + std::to_string(6 * others_max) + "\n" + extra3;
    ASSERT_TRUE(cluster->start_all()) << cluster->dump();
    for (int turn = 0; turn < 5; turn++) {
      lead = leader();
      if (lead != 3) {
        // Node 3, continued, may still campaign on the election deadline it slept through and win: the leader
        // counts once it has held for a few election timeouts.
        std::this_thread::sleep_for(std::chrono::milliseconds(election_timeouts_ms(3)));
        if (leader() == lead) break;
        continue;
      }
      cluster->stop(3);
      leader(3);
      cluster->cont(3);
    }
    ASSERT_TRUE(lead == 1 || lead == 2) << cluster->dump();
    followers = {lead == 1 ? 2u : 1u, 3u};
    create_and_fund();
  }

  // Writer w posts through one of the followers.
  obridbd_bank::PostFactory through_followers() {
    return [this](uint32_t w) { return obridbd_bank::node_post(*cluster, followers[w % followers.size()]); };
  }

  uint64_t forwarded(uint32_t id) {
    bool ok = false;
    KavrinClusterStatus st = cluster->status(id, &ok);
    EXPECT_TRUE(ok) << "node " << id << " does not answer its status";
    return st.forwarded_total;
  }
};

TEST_F(ObridbdForwarding, WritesSentToFollowersPostOnceOnEveryNode) {
  start_led();
  ASSERT_FALSE(HasFatalFailure());
  start_writers(21, 0, through_followers());
  ASSERT_TRUE(commits(300)) << cluster->dump();
  settle_and_check();
  for (uint32_t f : followers) {
    EXPECT_GT(forwarded(f), 0u) << "node " << f;
    // The metrics snapshot, written every few seconds, shows the forwarding and the workers that carried it.
    bool shown = poll_until(30000, [&] {
      return metric(f, "proxy_forwards_total") > 0 && metric(f, "stage_proxy_worker_busy_ns_total") > 0;
    });
    EXPECT_TRUE(shown) << "node " << f << " proxy_forwards_total " << metric(f, "proxy_forwards_total")
                       << " stage_proxy_worker_busy_ns_total " << metric(f, "stage_proxy_worker_busy_ns_total");
    EXPECT_GT(metric(f, "stage_proxy_workers"), 0) << "node " << f;
  }
  EXPECT_EQ(forwarded(lead), 0u) << "the leader forwards nothing";
}

TEST_F(ObridbdForwarding, AFollowerThatRefusesAWriteItselfNeverForwardsIt) {
  start_led("unauthenticated_role = \"read-only\"\n");
  ASSERT_FALSE(HasFatalFailure());
  uint64_t before = forwarded(3);
  KavrinClientHandle h;
  ASSERT_TRUE(cluster->connect(3, &h));
  KavrinTransfer t = transfer_of("read-only-1", obridbd_bank::FIRST_FUNDED, obridbd_bank::FIRST_FUNDED + 1, 5);
  KavrinTransferResult r{};
  EXPECT_NE(kavrin_transfer(&h, &t, &r), 0);
  EXPECT_EQ(kavrin_client_last_status(&h), STATUS_PERMISSION) << kavrin_client_last_error(&h);
  kavrin_client_close(&h);
  EXPECT_EQ(forwarded(3), before) << "a refused write was forwarded";
  for (uint32_t id = 1; id <= 3; id++)
    EXPECT_FALSE(present(id, t.txn_id)) << "node " << id;
}

TEST_F(ObridbdForwarding, AWriteThroughAFollowerIsReadOnItsQueryPortAtItsBatchSeq) {
  start_led();
  ASSERT_FALSE(HasFatalFailure());
  const uint32_t f = followers[1];
  KavrinClientHandle w, q;
  bool w_open = cluster->connect(f, &w);
  ASSERT_TRUE(w_open);
  ASSERT_TRUE(cluster->connect(f, &q, cluster->node(f).query_port, 3000));
  const uint64_t debit = obridbd_bank::FIRST_FUNDED, credit = obridbd_bank::FIRST_FUNDED + 1;
  // Only this test moves money into the credit account after its funding.
  int64_t expected = obridbd_bank::FUND_AMOUNT;
  for (int i = 0; i < 20; i++) {
    SCOPED_TRACE("write " + std::to_string(i));
    KavrinTransfer t = transfer_of("ryw-" + std::to_string(i), debit, credit, 7);
    KavrinTransferResult r{};
    // A loaded machine may answer a quorum or WAL time-out (12, 13), or that the first attempt is still in flight
    // (10): the same id is sent again, on a new connection (a reply may still be owed on the old one), until it is
    // in, answered OK or as a duplicate, which carries the batch seq it posted at.
    int32_t status = -1;
    obridbd_bank::Outcome o = obridbd_bank::settle(
        [&](const KavrinTransfer& x, int32_t* st) {
          if (!w_open) w_open = cluster->connect(f, &w);
          if (!w_open) return -1;
          r = KavrinTransferResult{};
          int rc = kavrin_transfer(&w, &x, &r);
          *st = status = rc == 0 ? r.status : kavrin_client_last_status(&w);
          return rc;
        },
        [&] {
          if (!w_open) return;
          kavrin_client_close(&w);
          w_open = false;
        },
        t, nullptr, obridbd_bank::SETTLE_MS);
    ASSERT_EQ(o, obridbd_bank::Outcome::IN) << "status " << status;
    ASSERT_NE(r.batch_seq, 0u);
    expected += 7;
    KavrinBalance b{};
    ASSERT_EQ(kavrin_get_balance_min_seq(&q, r.batch_seq, &b, obridbd_bank::key_of(credit)), 0)
        << kavrin_client_last_error(&q);
    EXPECT_EQ(b.credits_posted - b.debits_posted, expected);
  }
  if (w_open) kavrin_client_close(&w);
  kavrin_client_close(&q);
}

TEST_F(ObridbdForwarding, TheLeaderKilledUnderWritesThroughFollowersLosesNothingAcknowledged) {
  start_led();
  ASSERT_FALSE(HasFatalFailure());
  start_writers(22, 0, through_followers());
  ASSERT_TRUE(commits(200)) << cluster->dump();
  int status = cluster->kill9(lead);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  cluster->cut_to_synced(lead);
  ASSERT_NE(leader(lead), 0u);
  ASSERT_TRUE(commits(200)) << "the followers' writes reach the new leader\n" << cluster->dump();
  ASSERT_TRUE(cluster->start(lead));
  ASSERT_TRUE(cluster->wait_ready(lead)) << cluster->dump();
  ASSERT_TRUE(commits(100)) << cluster->dump();
  settle_and_check();
}

// Accepts on host:port and pipes every connection to target's port on 127.0.0.1x: an address that reaches a node
// whose certificate does not name it.
class Relay {
 public:
  Relay(const std::string& host, uint16_t target_port, const std::string& target_host) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd_, 8) != 0) return;
    socklen_t len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, target_port, target_host] { run(target_host, target_port); });
  }
  ~Relay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  uint16_t port() const { return port_; }
  uint32_t accepted() const { return accepted_.load(); }

 private:
  void run(const std::string& target_host, uint16_t target_port) {
    std::vector<std::pair<int, int>> pairs;
    for (int turn = 0; !stop_.load() && turn < 1000000; turn++) {
      std::vector<pollfd> fds{{fd_, POLLIN, 0}};
      for (auto& [a, b] : pairs) {
        fds.push_back({a, POLLIN, 0});
        fds.push_back({b, POLLIN, 0});
      }
      if (poll(fds.data(), fds.size(), 20) <= 0) continue;
      std::vector<std::pair<int, int>> live;
      for (size_t i = 0; i < pairs.size(); i++) {
        bool open = true;
        for (int side = 0; side < 2 && open; side++) {
          if ((fds[1 + 2 * i + side].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
          int from = side == 0 ? pairs[i].first : pairs[i].second;
          int to = side == 0 ? pairs[i].second : pairs[i].first;
          char buf[16384];
          ssize_t n = read(from, buf, sizeof(buf));
          open = n > 0 && write(to, buf, size_t(n)) == n;
        }
        if (open) {
          live.push_back(pairs[i]);
        } else {
          close(pairs[i].first);
          close(pairs[i].second);
        }
      }
      pairs.swap(live);
      if ((fds[0].revents & POLLIN) != 0) {
        int in = accept(fd_, nullptr, nullptr);
        int out = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in t{};
        t.sin_family = AF_INET;
        t.sin_port = htons(target_port);
        inet_pton(AF_INET, target_host.c_str(), &t.sin_addr);
        if (in >= 0 && connect(out, reinterpret_cast<sockaddr*>(&t), sizeof(t)) == 0) {
          pairs.push_back({in, out});
          accepted_++;
        } else {
          if (in >= 0) close(in);
          close(out);
        }
      }
    }
    for (auto& [a, b] : pairs) {
      close(a);
      close(b);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<uint32_t> accepted_{0};
  std::thread thread_;
};

TEST_F(ObridbdForwarding, UnderMutualTlsAFollowerForwardsOnlyToACertificateNamingTheLeader) {
  ClusterOptions o;
  o.mtls = true;
  start_cluster(o);
  // Node 3 knows the fabric port of node 1 by an address on node 1's host that reaches node 2's, and the other way
  // round: whichever of the two leads, what answers node 3 there holds the other's certificate.
  Relay to_2(cluster->host(1), cluster->node(2).fabric_port, cluster->host(2));
  Relay to_1(cluster->host(2), cluster->node(1).fabric_port, cluster->host(1));
  ASSERT_NE(to_2.port(), 0);
  ASSERT_NE(to_1.port(), 0);
  start_led("peer_1_fabric = \"" + cluster->host(1) + ":" + std::to_string(to_2.port()) + "\"\npeer_2_fabric = \"" +
            cluster->host(2) + ":" + std::to_string(to_1.port()) + "\"\n");
  struct Case {
    uint32_t via;
    bool posts;
  } cases[] = {{followers[0], true}, {3, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("through node " + std::to_string(c.via));
    KavrinClientHandle h;
    ASSERT_TRUE(cluster->connect(c.via, &h, 0, 10000));
    std::string id = "mtls-" + std::to_string(c.via);
    KavrinTransfer t = transfer_of(id, obridbd_bank::FIRST_FUNDED, obridbd_bank::FIRST_FUNDED + 1, 3);
    KavrinTransferResult r{};
    int rc = kavrin_transfer(&h, &t, &r);
    // A write not durable within wal_write_timeout_us (a loaded machine) is answered 13, outcome unknown: sent
    // again with the same transaction id it answers what it did, once.
    for (int retry = 0; c.posts && rc != 0 && kavrin_client_last_status(&h) == ERR_WAL_TIMEOUT && retry < 5; retry++)
      rc = kavrin_transfer(&h, &t, &r);
    if (c.posts) {
      EXPECT_EQ(rc, 0) << kavrin_client_last_error(&h);
    } else {
      EXPECT_NE(rc, 0);
      EXPECT_EQ(kavrin_client_last_status(&h), 12) << kavrin_client_last_error(&h);
      EXPECT_GT((lead == 1 ? to_2 : to_1).accepted(), 0u) << "node 3 never dialled the leader's address";
    }
    kavrin_client_close(&h);
    for (uint32_t n = 1; n <= 3; n++) {
      bool seen = poll_until(c.posts ? 10000 : 0, [&] { return present(n, id); });
      EXPECT_EQ(seen, c.posts) << "node " << n;
    }
  }
  EXPECT_NE(cluster->log_text(3).find("tls_connect_failed"), std::string::npos) << cluster->dump();
}

}  // namespace
