// Shared by the batching and leader-following client tests: a scripted node on 127.0.0.1 that answers each request
// frame with a reply the test builds, reply and status frame builders, a port that refuses connections, a real node
// that can be stopped and reopened over the same data directory on the same port, and test accounts.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string.h>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_open_test_support.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_role.h"
#include "foundation/ledger_wire.h"
#include "kavrin_client.h"
#include "node/ledger_engine_start.h"
#include "server/ledger_server.h"

namespace clientfake {

inline constexpr int FAKE_IO_TIMEOUT_MS = 10000;  // bounds every wait of the scripted node
const std::string AMBIGUITY =
    " (outcome unknown: the operation may have been "
    "applied; check before retrying)";

// ---------------------------------------------------------------------------------------------------------------
// A port on 127.0.0.1 that refuses connections: bound once to learn a free number, then closed.
inline uint16_t closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof(a)), 0);
  socklen_t alen = sizeof(a);
  getsockname(fd, reinterpret_cast<struct sockaddr*>(&a), &alen);
  close(fd);
  return ntohs(a.sin_port);
}

// A scripted node on 127.0.0.1: serves connections one after another; each request is answered by `answer` (message
// type and payload in, whole reply frame out; an empty frame closes the connection).
struct FakeNode {
  using Answer = std::function<std::vector<uint8_t>(uint8_t type, const std::vector<uint8_t>& payload)>;
  int listen_fd = -1;
  uint16_t port = 0;
  std::atomic<bool> stop{false};
  std::atomic<int> connections{0};
  std::atomic<int> requests{0};
  Answer answer;
  std::thread thread;

  explicit FakeNode(Answer a) : answer(std::move(a)) {
    listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listen_fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(listen(listen_fd, 8), 0);
    socklen_t alen = sizeof(addr);
    getsockname(listen_fd, reinterpret_cast<struct sockaddr*>(&addr), &alen);
    port = ntohs(addr.sin_port);
    thread = std::thread([this] { run(); });
  }
  ~FakeNode() {
    stop = true;
    thread.join();
    close(listen_fd);
  }
  static bool read_exact(int fd, uint8_t* out, size_t n) {
    size_t got = 0;
    while (got < n) {
      struct pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, FAKE_IO_TIMEOUT_MS) <= 0) return false;
      ssize_t r = recv(fd, out + got, n - got, 0);
      if (r <= 0) return false;
      got += size_t(r);
    }
    return true;
  }
  void run() {
    // Bounded: each poll waits at most 50 ms and the owner sets stop before joining.
    while (!stop) {
      struct pollfd p = {listen_fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      connections++;
      for (int i = 0; i < 10000; i++) {
        uint8_t header[WIRE_HEADER_SIZE];
        if (!read_exact(fd, header, sizeof(header))) break;
        WireHeader h;
        wire_header_decode(header, &h);
        std::vector<uint8_t> payload(h.payload_len);
        if (h.payload_len > 0 && !read_exact(fd, payload.data(), payload.size())) break;
        requests++;
        std::vector<uint8_t> reply = answer(h.msg_type, payload);
        if (reply.empty()) break;
        if (send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) != ssize_t(reply.size())) break;
      }
      close(fd);
    }
  }
};

inline std::vector<uint8_t> reply_frame(uint8_t type, const std::vector<uint8_t>& payload) {
  WireHeader h{WIRE_MAGIC, WIRE_VERSION, type, 0, uint32_t(payload.size()), 0, 0, 0};
  std::vector<uint8_t> out(WIRE_HEADER_SIZE);
  wire_header_encode(&h, out.data());
  h.crc = wire_crc32(out.data(), payload.data(), h.payload_len);
  wire_header_encode(&h, out.data());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}
inline std::vector<uint8_t> error_reply(uint32_t status, const std::string& text) {
  std::vector<uint8_t> p(4);
  put_u32le(p.data(), status);
  p.insert(p.end(), text.begin(), text.end());
  return reply_frame(MSG_REPLY_ERROR, p);
}
inline std::vector<uint8_t> status_reply(uint32_t node_id, uint32_t leader_id) {
  std::vector<uint8_t> p(56, 0);
  put_u32le(p.data(), node_id);
  put_u32le(p.data() + 4, leader_id);
  return reply_frame(MSG_REPLY_OK, p);
}
// A one-item batch reply (count 1, the status, a zero 96-byte result record carrying the status).
inline std::vector<uint8_t> single_item_reply(uint32_t status) {
  std::vector<uint8_t> p(4 + 4 + 96, 0);
  put_u32le(p.data(), 1);
  put_u32le(p.data() + 4, status);
  return reply_frame(MSG_REPLY_OK, p);
}

// A node that answers cluster status as the given ids and every other request with `other`.
inline FakeNode::Answer node_answer(uint32_t node_id, uint32_t leader_id,
                                    std::function<std::vector<uint8_t>(uint8_t, const std::vector<uint8_t>&)> other) {
  return [=](uint8_t type, const std::vector<uint8_t>& payload) {
    if (type == MSG_CLUSTER_STATUS) return status_reply(node_id, leader_id);
    return other(type, payload);
  };
}

// A real node (engine and client server, every connection an admin) that can be restarted: the server and the engine
// stop, the engine reopens over the same data directory and a new server binds the same port.
struct RestartableNode {
  opentest::TempDir dir;
  NodeConfig config;
  opentest::EnginePtr engine;
  LedgerServer* server = nullptr;
  uint16_t port = 0;
  RestartableNode() {
    config = opentest::test_config(dir.path);
    config.server_event_threads = 0;
    config.unauthenticated_role = LEDGER_ROLE_CLUSTER_ADMIN;
    start(0);
  }
  ~RestartableNode() { stop(); }
  void start(uint16_t wanted_port) {
    engine = opentest::open_engine(config);
    EXPECT_EQ(ledger_start(engine.get()), 0);
    server = server_create_mode_bind(engine.get(), "127.0.0.1", wanted_port, SERVER_MODE_CLIENT);
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server_start(server), 0);
    port = server_port(server);
  }
  void stop() {
    if (server != nullptr) {
      server_stop(server);
      server_free(server);
      server = nullptr;
    }
    engine.reset();
  }
  void restart() {
    uint16_t old_port = port;
    stop();
    start(old_port);
    EXPECT_EQ(port, old_port);
  }
};

// Accounts n of ledger 1 and currency 840, as the tests number them, and transfers and balance keys over them.
constexpr uint32_t LEDGER = 1, CURRENCY = 840;
inline KavrinU128 account_id(uint64_t n) { return kavrin_u128(n * 7919, n); }
inline void create_test_accounts(uint16_t port, uint64_t first, uint64_t count) {
  KavrinClientHandle admin;
  kavrin_client_init(&admin);
  KavrinClientOptions o;
  kavrin_client_options_defaults(&o);
  o.port = port;
  ASSERT_EQ(kavrin_client_connect(&admin, &o), 0) << kavrin_client_last_error(&admin);
  for (uint64_t n = first; n < first + count; n++) {
    KavrinAccount a;
    memset(&a, 0, sizeof(a));
    a.account_id = account_id(n);
    a.ledger = LEDGER;
    a.currency = CURRENCY;
    a.limit_low = -1000000000;
    a.limit_high = 1000000000;
    EXPECT_EQ(kavrin_create_account(&admin, &a), 0) << kavrin_client_last_error(&admin);
  }
  kavrin_client_close(&admin);
}
inline KavrinTransfer test_transfer(const std::string& txn, uint64_t debit, uint64_t credit, int64_t amount) {
  KavrinTransfer t;
  memset(&t, 0, sizeof(t));
  t.ledger_id = LEDGER;
  t.currency = CURRENCY;
  t.debit_account_id = account_id(debit);
  t.credit_account_id = account_id(credit);
  t.amount = amount;
  snprintf(t.txn_id, sizeof(t.txn_id), "%s", txn.c_str());
  return t;
}
inline KavrinAccountKey test_key(uint64_t n) {
  KavrinAccountKey k;
  memset(&k, 0, sizeof(k));
  k.ledger = LEDGER;
  k.currency = CURRENCY;
  k.account_id = account_id(n);
  return k;
}

}  // namespace clientfake
