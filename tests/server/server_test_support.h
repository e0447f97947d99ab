// Shared by the server tests: an engine opened and started over a temporary directory, servers on ephemeral
// loopback ports, a plain-socket client that sends frames and reads replies, and a capture of every log line.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "engine/engine_open_test_support.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_wire.h"
#include "node/ledger_engine_start.h"
#include "server/ledger_server.h"
#include "support/test_temp_dir.h"

namespace servertest {

// An engine open and started; tweak adjusts its configuration before the open.
struct EngineUnderTest {
  opentest::TempDir dir;
  opentest::EnginePtr engine;
  explicit EngineUnderTest(const std::function<void(NodeConfig&)>& tweak = nullptr) {
    NodeConfig c = opentest::test_config(dir.path);
    c.server_event_threads = 0;
    if (tweak) tweak(c);
    engine = opentest::open_engine(c);
    EXPECT_EQ(ledger_start(engine.get()), 0);
  }
  LedgerEngine* e() { return engine.get(); }
};

// The ingress models a socket-level server test runs under, as its parameter: 0 event threads (thread per
// connection) and the default event-thread count (the event loop, batch writes on dispatch workers so an event
// thread never waits for a group commit).
inline uint32_t default_event_threads() {
  NodeConfig c;
  ledger_config_defaults(&c);
  return c.server_event_threads;
}
inline std::string ingress_model_name(const ::testing::TestParamInfo<uint32_t>& info) {
  return info.param == 0 ? "ThreadPerConnection" : "EventLoop";
}
struct IngressModelTest : ::testing::TestWithParam<uint32_t> {
  // Puts the running test's model into a configuration (before the test's own settings).
  static void use_model(NodeConfig& c) {
    c.server_event_threads = GetParam();
    c.server_async_dispatch = GetParam() != 0;
  }
  // An engine under the running test's model, with the test's own settings on top.
  static std::function<void(NodeConfig&)> model(std::function<void(NodeConfig&)> tweak = nullptr) {
    return [tweak](NodeConfig& c) {
      use_model(c);
      if (tweak) tweak(c);
    };
  }
};
#define SERVERTEST_BOTH_INGRESS_MODELS(Suite)                                                                \
  INSTANTIATE_TEST_SUITE_P(IngressModels, Suite, ::testing::Values(0u, servertest::default_event_threads()), \
                           servertest::ingress_model_name)

// A started server that is stopped and freed at scope end (before the engine it serves). A fabric port built with
// TRUSTED_PEERS takes every connection for an authenticated cluster peer, for tests of what peers send.
enum PeerTrust : bool { NO_PEERS_TRUSTED = false, TRUSTED_PEERS = true };
struct ServerUnderTest {
  LedgerServer* server = nullptr;
  ServerUnderTest(LedgerEngine* engine, ServerMode mode, const char* bind = "127.0.0.1",
                  PeerTrust trust = NO_PEERS_TRUSTED) {
    server = server_create_mode_bind(engine, bind, 0, mode);
    EXPECT_NE(server, nullptr);
    server_trust_unauthenticated_fabric_peers(server, trust);
    EXPECT_EQ(server_start(server), 0);
  }
  ~ServerUnderTest() {
    server_stop(server);
    server_free(server);
  }
  uint16_t port() const { return server_port(server); }
};

// Little-endian u32 words, in order.
inline std::vector<uint8_t> u32s(std::initializer_list<uint32_t> values) {
  std::vector<uint8_t> out;
  for (uint32_t v : values) {
    uint8_t b[4];
    put_u32le(b, v);
    out.insert(out.end(), b, b + 4);
  }
  return out;
}

inline std::vector<uint8_t> frame(uint8_t type, const std::vector<uint8_t>& payload = {}, uint16_t flags = 0) {
  WireHeader h{WIRE_MAGIC, WIRE_VERSION, type, flags, uint32_t(payload.size()), 0, 0, 0};
  std::vector<uint8_t> out(WIRE_HEADER_SIZE);
  wire_header_encode(&h, out.data());
  h.crc = wire_crc32(out.data(), payload.data(), h.payload_len);
  wire_header_encode(&h, out.data());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

struct Reply {
  uint8_t type = 0;
  uint8_t version = 0;
  uint32_t status = 0;  // error replies
  std::string text;     // error replies
  std::vector<uint8_t> payload;
};

// A request handler called directly, as the dispatch calls it.
using RequestHandler = uint32_t (*)(LedgerServer*, LedgerEngine*, const WireHeader*, const uint8_t*, uint8_t*);

// Calls handler with one request (on server, or without one) and checks the frame it wrote (length, magic, CRC);
// the reply decoded.
inline Reply call_handler(RequestHandler handler, LedgerEngine* engine, uint8_t type,
                          const std::vector<uint8_t>& payload, LedgerServer* server = nullptr) {
  std::vector<uint8_t> response(CONN_REPLY_BUF, 0xEE);
  WireHeader h{WIRE_MAGIC, WIRE_VERSION, type, 0, uint32_t(payload.size()), 0, 0, 0};
  uint32_t n = handler(server, engine, &h, payload.empty() ? nullptr : payload.data(), response.data());
  WireHeader got;
  wire_header_decode(response.data(), &got);
  EXPECT_EQ(n, WIRE_HEADER_SIZE + got.payload_len);
  EXPECT_EQ(got.magic, WIRE_MAGIC);
  EXPECT_EQ(got.crc, wire_crc32(response.data(), response.data() + WIRE_HEADER_SIZE, got.payload_len));
  Reply r;
  r.type = got.msg_type;
  r.version = got.version;
  r.payload.assign(response.begin() + WIRE_HEADER_SIZE, response.begin() + WIRE_HEADER_SIZE + got.payload_len);
  if (r.type == MSG_REPLY_ERROR && r.payload.size() >= 4) {
    r.status = get_u32le(r.payload.data());
    r.text.assign(reinterpret_cast<const char*>(r.payload.data()) + 4, r.payload.size() - 4);
  }
  return r;
}

struct Client {
  int fd = -1;
  explicit Client(uint16_t port) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof(a)), 0);
  }
  ~Client() {
    if (fd >= 0) close(fd);
  }
  // Writes what it can; the server may already have closed, which the reads then tell.
  static void write_all(int to, const std::vector<uint8_t>& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = send(to, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += size_t(n);
    }
  }
  void send_bytes(const std::vector<uint8_t>& bytes) { write_all(fd, bytes); }
  // Exactly n bytes within timeout_ms; false on close, error or timeout.
  bool read_exact(uint8_t* out, size_t n, int timeout_ms = 10000) {
    size_t got = 0;
    while (got < n) {
      struct pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, timeout_ms) <= 0) return false;
      ssize_t r = recv(fd, out + got, n - got, 0);
      if (r <= 0) return false;
      got += size_t(r);
    }
    return true;
  }
  bool read_reply(Reply* r, int timeout_ms = 10000) {
    uint8_t h[WIRE_HEADER_SIZE];
    if (!read_exact(h, sizeof(h), timeout_ms)) return false;
    WireHeader hd;
    wire_header_decode(h, &hd);
    r->type = hd.msg_type;
    r->version = hd.version;
    r->payload.assign(hd.payload_len, 0);
    if (hd.payload_len > 0 && !read_exact(r->payload.data(), hd.payload_len, timeout_ms)) return false;
    EXPECT_EQ(wire_crc32(h, r->payload.data(), hd.payload_len), hd.crc);
    if (hd.msg_type == MSG_REPLY_ERROR && hd.payload_len >= 4) {
      r->status = get_u32le(r->payload.data());
      r->text.assign(reinterpret_cast<const char*>(r->payload.data()) + 4, hd.payload_len - 4);
    }
    return true;
  }
  Reply request(uint8_t type, const std::vector<uint8_t>& payload = {}, uint16_t flags = 0) {
    send_bytes(frame(type, payload, flags));
    Reply r;
    EXPECT_TRUE(read_reply(&r)) << "no reply to message " << unsigned(type);
    return r;
  }
  // True when the server closed the connection (end of stream or reset) within timeout_ms, with no bytes first.
  bool closed_without_bytes(int timeout_ms = 10000) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    uint8_t b;
    ssize_t r = recv(fd, &b, 1, 0);
    return r == 0 || (r < 0 && errno == ECONNRESET);
  }
};

// Every log line at the given level and above, rendered to a file of its own under the temporary directory. The
// file is opened for append, so a line the log sink writes always lands at the end wherever the stream stands, and
// text() reads it back with pread, leaving the stream's position to the sink.
struct LogFile {
  test_support::TempDir dir{"logfile"};
  FILE* f = open_for_append(dir.file("log"));
  explicit LogFile(int level = LOG_LEVEL_INFO) {
    ledger_log_configure(level, LOG_FORMAT_PLAIN);
    ledger_log_throttle_set_window_ns(0);
    ledger_log_set_output(f != nullptr ? f : stderr);
  }
  ~LogFile() {
    ledger_log_set_output(stderr);
    ledger_log_configure(LOG_LEVEL_WARN, LOG_FORMAT_PLAIN);
    ledger_log_throttle_set_window_ns(1000000000ULL);
    if (f != nullptr) fclose(f);
  }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  static FILE* open_for_append(const std::string& path) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    FILE* out = fd >= 0 ? fdopen(fd, "a+") : nullptr;
    if (out == nullptr) {
      ADD_FAILURE() << "cannot open the log capture " << path << ": " << strerror(errno);
      if (fd >= 0) close(fd);
    }
    return out;
  }
  std::string text() {
    ledger_log_flush(1000);
    std::string out;
    if (f == nullptr) return out;
    fflush(f);
    char buf[4096];
    off_t at = 0;
    for (int guard = 0; guard < (1 << 20); guard++) {  // 4 GiB at most
      ssize_t n = pread(fileno(f), buf, sizeof(buf), at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(buf, size_t(n));
      at += n;
    }
    return out;
  }
  int count(const std::string& needle) {
    std::string t = text();
    int n = 0;
    for (size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1))
      n++;
    return n;
  }
};

}  // namespace servertest
