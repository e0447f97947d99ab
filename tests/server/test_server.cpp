// The server over a started engine: lifecycle and ports, the fabric-port rule, malformed frames, the gates, the
// authentication exchange, connection limits and slow consumers, pipelined requests and stops; the socket-level
// behaviour under both ingress models; and the log capture the server tests count lines in.
#include <gtest/gtest.h>
#include <pthread.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "engine/engine_test_support.h"
#include "node/ledger_engine_metrics.h"
#include "planning/ledger_slo_limiter.h"
#include "security/security_test_support.h"
#include "server/ledger_server_internal.h"
#include "server_test_support.h"

namespace {

using servertest::Client;
using servertest::EngineUnderTest;
using servertest::frame;
using servertest::LogFile;
using servertest::Reply;
using servertest::ServerUnderTest;

uint32_t be_addr(const char* dotted) {
  struct in_addr a;
  EXPECT_EQ(inet_pton(AF_INET, dotted, &a), 1);
  return a.s_addr;
}

std::vector<uint8_t> prefix(const std::vector<uint8_t>& bytes, size_t n) {
  return std::vector<uint8_t>(bytes.begin(), bytes.begin() + long(n));
}

// Socket-level behaviour that both ingress models must show alike.
class ServerFrames : public servertest::IngressModelTest {};
SERVERTEST_BOTH_INGRESS_MODELS(ServerFrames);
class ServerAuth : public servertest::IngressModelTest {};
SERVERTEST_BOTH_INGRESS_MODELS(ServerAuth);
class ServerLimits : public servertest::IngressModelTest {};
SERVERTEST_BOTH_INGRESS_MODELS(ServerLimits);
class ServerPipelining : public servertest::IngressModelTest {};
SERVERTEST_BOTH_INGRESS_MODELS(ServerPipelining);
class ServerStop : public servertest::IngressModelTest {};
SERVERTEST_BOTH_INGRESS_MODELS(ServerStop);

std::vector<uint8_t> u32le(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// The capture the server tests count lines in: a line the sink writes while the stream stands at the start (where
// a reader rewinding it leaves it) is appended after the lines before it, not written over them.
TEST(ServerTestLogFile, ALineLoggedWhileTheStreamStandsAtItsStartLandsAtTheEnd) {
  LogFile log(LOG_LEVEL_WARN);
  ledger_log_message(LOG_LEVEL_WARN, "test", "first", "the first line\n");
  EXPECT_EQ(log.count("the first line"), 1);
  ASSERT_NE(log.f, nullptr);
  rewind(log.f);
  ledger_log_message(LOG_LEVEL_WARN, "test", "second", "the second line\n");
  EXPECT_EQ(log.count("the first line"), 1);
  EXPECT_EQ(log.count("the second line"), 1);
  std::string text = log.text();
  EXPECT_LT(text.find("the first line"), text.find("the second line"));
}

TEST(ServerLifecycle, ListensOnLoopbackEphemeralPortsAndRefusesNamesAndTls) {
  EngineUnderTest t;
  {
    LogFile log;
    LedgerServer* s = server_create_mode_bind(t.e(), "", 0, SERVER_MODE_CLIENT);
    ASSERT_EQ(server_start(s), 0);
    EXPECT_NE(server_port(s), 0);
    EXPECT_EQ(log.count("[client-server] listening on 127.0.0.1:" + std::to_string(server_port(s))), 1);
    Client c(server_port(s));
    EXPECT_EQ(c.request(MSG_PING).type, MSG_REPLY_OK);  // reaches the dispatch
    server_stop(s);
    server_stop(s);  // twice is harmless
    server_free(s);
  }
  {
    LogFile log(LOG_LEVEL_WARN);
    LedgerServer* s = server_create_mode_bind(t.e(), "localhost", 0, SERVER_MODE_CLIENT);
    EXPECT_EQ(server_start(s), -1);
    EXPECT_EQ(log.count("[client-server] invalid bind address localhost"), 1);
    server_free(s);
  }
  {
    LogFile log(LOG_LEVEL_WARN);
    t.e()->config.network_tls_enabled = 1;
    LedgerServer* s = server_create_mode_bind(t.e(), nullptr, 0, SERVER_MODE_CLIENT);
    EXPECT_EQ(server_start(s), -1);  // never serves in the clear
    t.e()->config.network_tls_enabled = 0;
    EXPECT_EQ(log.count("[client-server] TLS setup failed"), 1);
    server_free(s);
  }
  EXPECT_EQ(server_port(nullptr), 0);
  char err[64] = {};
  EXPECT_EQ(server_reload_crl(nullptr, "x", err, sizeof(err)), -1);
  EXPECT_STREQ(err, "server_reload_crl: NULL server");
}

TEST(ServerLifecycle, ServersOfOneEngineShareOneLimiterFreedWithTheLast) {
  EngineUnderTest t;
  LedgerServer* a = server_create_mode(t.e(), 0, SERVER_MODE_CLIENT);
  LedgerServer* b = server_create_mode(t.e(), 0, SERVER_MODE_QUERY);
  WriteSloLimiter* shared = t.e()->slo_limiter.load();
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(t.e()->slo_limiter_refs.load(), 2u);
  server_free(a);
  EXPECT_EQ(t.e()->slo_limiter.load(), shared);
  server_free(b);
  EXPECT_EQ(t.e()->slo_limiter.load(), nullptr);
  EXPECT_EQ(t.e()->slo_limiter_refs.load(), 0u);
}

TEST(ServerLifecycle, MetricsReportTheLimitPairAndReplicaQueue) {
  EngineUnderTest t([](NodeConfig& c) { c.repl_apply_queue_depth = 7; });
  LedgerServer* s = server_create_mode(t.e(), 0, SERVER_MODE_FABRIC);
  ServerMetrics m;
  server_get_metrics(s, &m);
  EXPECT_EQ(m.v[SM_REPL_CAPACITY], 7u);
  EXPECT_EQ(m.v[SM_SLO_LIMIT], 0u);  // guard off
  t.e()->config.write_latency_slo_ms = 20;
  t.e()->config.max_inflight_batches = 1024;
  server_get_metrics(s, &m);
  EXPECT_EQ(m.v[SM_SLO_LIMIT], 128u);
  EXPECT_EQ(m.v[SM_SLO_LIMIT_CEILING], 128u);
  server_free(s);
}

// The fabric and generic ports act for the cluster (role 4, internal-frame skips): without mutual TLS they serve
// this host only, at bind and at accept.
TEST(ServerFabricRule, NonLoopbackBindOfAPeerPortFailsWithoutMutualTls) {
  EngineUnderTest t;
  LogFile log(LOG_LEVEL_WARN);
  for (ServerMode mode : {SERVER_MODE_FABRIC, SERVER_MODE_GENERIC}) {
    LedgerServer* s = server_create_mode_bind(t.e(), "0.0.0.0", 0, mode);
    EXPECT_EQ(server_start(s), -1) << int(mode);
    server_free(s);
  }
  EXPECT_EQ(log.count("without network_mtls_required the fabric port serves this host only"), 2);
  ServerUnderTest loopback(t.e(), SERVER_MODE_FABRIC, "127.0.0.2");
  EXPECT_NE(loopback.port(), 0);
}

TEST(ServerFabricRule, AcceptCheckRefusesPeersOutsideLoopbackUnlessMutualTls) {
  EngineUnderTest t;
  struct Case {
    ServerMode mode;
    bool mtls, private_only;
    const char* peer;
    int allowed;
  } cases[] = {
      {SERVER_MODE_FABRIC, false, false, "127.0.0.1", 1}, {SERVER_MODE_FABRIC, false, false, "127.9.9.9", 1},
      {SERVER_MODE_FABRIC, false, false, "10.0.0.5", 0},  {SERVER_MODE_GENERIC, false, false, "192.168.1.1", 0},
      {SERVER_MODE_FABRIC, true, false, "10.0.0.5", 1},   {SERVER_MODE_CLIENT, false, false, "8.8.8.8", 1},
      {SERVER_MODE_CLIENT, false, true, "8.8.8.8", 0},    {SERVER_MODE_QUERY, false, true, "100.64.1.1", 1},
      {SERVER_MODE_FABRIC, true, true, "8.8.8.8", 0},
  };
  for (const Case& k : cases) {
    t.e()->config.network_mtls_required = k.mtls;
    t.e()->config.security_private_ingress_only = k.private_only;
    LedgerServer* s = server_create_mode(t.e(), 0, k.mode);
    EXPECT_EQ(server_accept_peer_allowed(s, be_addr(k.peer)), k.allowed) << int(k.mode) << " " << k.peer;
    server_free(s);
  }
  LedgerServer* bare = server_create_mode(nullptr, 0, SERVER_MODE_FABRIC);
  EXPECT_EQ(server_accept_peer_allowed(bare, be_addr("10.1.1.1")), 0);
  EXPECT_EQ(server_accept_peer_allowed(bare, be_addr("127.0.0.1")), 1);
  server_free(bare);
}

TEST(ServerFabricRule, PrivateOrLocalRanges) {
  struct Case {
    const char* addr;
    int expect;
  } cases[] = {{"127.0.0.1", 1},     {"10.255.0.1", 1},  {"172.16.0.1", 1},  {"172.31.255.255", 1},
               {"172.32.0.1", 0},    {"192.168.0.9", 1}, {"169.254.3.3", 1}, {"100.64.0.1", 1},
               {"100.127.255.1", 1}, {"100.128.0.1", 0}, {"8.8.8.8", 0},     {"11.0.0.1", 0}};
  for (const Case& k : cases)
    EXPECT_EQ(server_ipv4_is_private_or_local(be_addr(k.addr)), k.expect) << k.addr;
}

// Each malformed frame is answered or closed as the protocol says, and the server goes on serving others.
TEST_P(ServerFrames, MalformedFramesAreAnsweredOrClosedAndOthersKeepBeingServed) {
  EngineUnderTest t(model([](NodeConfig& c) {
    c.raft_ae_max_payload_bytes = 204800;  // one frame per AppendEntries: no fabric frame may grow the buffer
    c.client_io_timeout_ms = 1000;         // the event loop's sweep closes a frame that never completes
  }));
  t.e()->config.client_request_timeout_ms = 300;  // re-read before every frame; set past the open's checks
  ServerUnderTest client_port(t.e(), SERVER_MODE_CLIENT);
  ServerUnderTest query_port(t.e(), SERVER_MODE_QUERY);
  ServerUnderTest fabric_port(t.e(), SERVER_MODE_FABRIC);
  enum Outcome { CLOSED_SILENT, REPLY_THEN_CLOSE, REPLY_STAYS_OPEN };
  auto with_header = [](void (*edit)(WireHeader*), uint32_t payload_len) {
    WireHeader h{WIRE_MAGIC, WIRE_VERSION, MSG_PING, 0, payload_len, 0, 0, 0};
    edit(&h);
    std::vector<uint8_t> out(WIRE_HEADER_SIZE);
    wire_header_encode(&h, out.data());
    return out;
  };
  struct Case {
    const char* name;
    uint16_t port;
    std::vector<uint8_t> bytes;
    bool half_close;  // stop sending after the bytes
    Outcome outcome;
    uint32_t status;
    std::string text;
    uint8_t reply_version;
  };
  std::vector<uint8_t> bad_crc = frame(MSG_PING, {1, 2, 3});
  bad_crc[WIRE_HEADER_SIZE] ^= 0xFF;
  std::vector<uint8_t> truncated_payload = frame(MSG_PING, std::vector<uint8_t>(100, 7));
  truncated_payload.resize(WIRE_HEADER_SIZE + 40);
  std::vector<Case> cases = {
      {"bad magic", client_port.port(), with_header([](WireHeader* h) { h->magic = 0x11223344; }, 0), false,
       CLOSED_SILENT, 0, "", 0},
      {"version 3", client_port.port(), with_header([](WireHeader* h) { h->version = 3; }, 0), false, REPLY_THEN_CLOSE,
       ERR_WIRE_PARSE, "wire_version_unsupported client=3 server_min=4 server_max=4", 3},
      {"compressed", client_port.port(), with_header([](WireHeader* h) { h->flags = WIRE_FLAG_COMPRESSED; }, 0), false,
       CLOSED_SILENT, 0, "", 0},
      {"above WIRE_MAX_PAYLOAD", client_port.port(), with_header([](WireHeader*) {}, WIRE_MAX_PAYLOAD + 1), false,
       CLOSED_SILENT, 0, "", 0},
      {"above CONN_BUF", client_port.port(), with_header([](WireHeader*) {}, CONN_BUF + 1), false, CLOSED_SILENT, 0, "",
       0},
      {"oversized AppendEntries on a fabric port that may not grow", fabric_port.port(),
       with_header([](WireHeader* h) { h->msg_type = MSG_APPEND_ENTRIES, h->flags = WIRE_FLAG_FABRIC; }, 300000), false,
       CLOSED_SILENT, 0, "", 0},
      {"bad CRC", client_port.port(), bad_crc, false, REPLY_THEN_CLOSE, ERR_CORRUPTION, "CRC mismatch", 4},
      {"truncated header", client_port.port(), prefix(frame(MSG_PING), 10), true, CLOSED_SILENT, 0, "", 0},
      {"truncated payload", client_port.port(), truncated_payload, true, CLOSED_SILENT, 0, "", 0},
      {"half a header then silence", client_port.port(), prefix(frame(MSG_PING), 12), false, CLOSED_SILENT, 0, "", 0},
      {"replication on the client port", client_port.port(), frame(MSG_APPEND_ENTRIES), false, REPLY_STAYS_OPEN,
       ERR_WRONG_MODE, "client port rejects replication messages", 4},
      {"lease claim on the client port", client_port.port(), frame(MSG_EXPORT_LEASE_CLAIM), false, REPLY_STAYS_OPEN,
       ERR_WRONG_MODE, "client port rejects internal export lease-owner claims", 4},
      {"proxied flag on the client port", client_port.port(), frame(MSG_GET_BALANCE, {}, WIRE_FLAG_PROXIED), false,
       REPLY_STAYS_OPEN, ERR_WRONG_MODE, "client port rejects internal replication/proxy frames", 4},
      {"fabric flag on the query port", query_port.port(), frame(MSG_PING, {}, WIRE_FLAG_FABRIC), false,
       REPLY_STAYS_OPEN, ERR_WRONG_MODE, "query port rejects internal replication/proxy frames", 4},
      {"write on the query port", query_port.port(), frame(MSG_TRANSFER_BATCH), false, REPLY_STAYS_OPEN, ERR_WRONG_MODE,
       "query port is read-only", 4},
      {"read on the fabric port", fabric_port.port(), frame(MSG_GET_BALANCE), false, REPLY_STAYS_OPEN, ERR_WRONG_MODE,
       "fabric port accepts only replication/proxy messages", 4},
      {"auth on the fabric port", fabric_port.port(), frame(MSG_AUTH), false, REPLY_STAYS_OPEN, ERR_WRONG_MODE,
       "fabric port accepts only replication/proxy messages", 4},
  };
  for (uint8_t retired : {1, 2, 3, 4, 5, 13, 17, 18, 19})
    cases.push_back(
        {"retired id", client_port.port(), frame(retired), false, REPLY_STAYS_OPEN, ERR_CONFIG, "unknown msg_type", 4});
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Client c(k.port);
    c.send_bytes(k.bytes);
    if (k.half_close) shutdown(c.fd, SHUT_WR);
    if (k.outcome == CLOSED_SILENT) {
      EXPECT_TRUE(c.closed_without_bytes());
    } else {
      Reply r;
      ASSERT_TRUE(c.read_reply(&r));
      EXPECT_EQ(r.type, MSG_REPLY_ERROR);
      EXPECT_EQ(r.status, k.status);
      EXPECT_EQ(r.text, k.text);
      EXPECT_EQ(r.version, k.reply_version);
      if (k.outcome == REPLY_THEN_CLOSE) {
        EXPECT_TRUE(c.closed_without_bytes());
      } else {
        EXPECT_EQ(c.request(MSG_PING).type, MSG_REPLY_OK);  // still open
      }
    }
    Client other(client_port.port());
    EXPECT_EQ(other.request(MSG_PING).type, MSG_REPLY_OK);
  }
}

TEST_P(ServerFrames, RoleGateRefusesWritesOfTheUnauthenticatedRole) {
  EngineUnderTest t(model());
  ServerUnderTest s(t.e(), SERVER_MODE_CLIENT);
  Client c(s.port());
  Reply r = c.request(MSG_TRANSFER_BATCH, u32le(0));
  EXPECT_EQ(r.status, uint32_t(ERR_PERMISSION));
  EXPECT_EQ(r.text, "permission denied: principal=(anonymous) role=read-only required=ledger-operator");
  EXPECT_EQ(c.request(MSG_CLUSTER_RECONFIG).text,
            "permission denied: principal=(anonymous) role=read-only required=cluster-admin");
  EXPECT_EQ(t.e()->auth_rejections[AUTH_REJECT_ROLE].load(), 2u);
  // An export cursor that binds a lease needs the exporter role.
  std::vector<uint8_t> cursor(48, 0);
  cursor[32] = 1;
  EXPECT_EQ(c.request(MSG_EXPORT_CURSOR, cursor).text,
            "permission denied: principal=(anonymous) role=read-only required=exporter");
  cursor[32] = 0;
  EXPECT_EQ(c.request(MSG_EXPORT_CURSOR, cursor).type, MSG_REPLY_OK);  // without a lease key a reader may page
}

std::vector<uint8_t> auth_payload(uint32_t type, const std::string& credential, int blob_len_delta = 0) {
  std::vector<uint8_t> p = u32le(type);
  std::vector<uint8_t> len = u32le(uint32_t(int(credential.size()) + blob_len_delta));
  p.insert(p.end(), len.begin(), len.end());
  p.insert(p.end(), credential.begin(), credential.end());
  return p;
}

// A key from the key file authenticates; the grants give its principal a role, and the role gate follows it. The
// engine's metrics carry the key file's refresh failures.
TEST_P(ServerAuth, AnApiKeyAuthenticatesAndTheGrantsGiveItsRole) {
  test_support::TempDir keys("apikeys");
  const std::string key_file = keys.file("api_keys");
  applytest::write_file(key_file,
                        securitytest::key_line("sk-ops", "svc/ops") + securitytest::key_line("sk-ro", "svc/readonly"));
  EngineUnderTest t(model([&](NodeConfig& c) {
    snprintf(c.api_key_file, sizeof(c.api_key_file), "%s", key_file.c_str());
    snprintf(c.role_grants[0].pattern, sizeof(c.role_grants[0].pattern), "svc/*");
    c.role_grants[0].role = LEDGER_ROLE_LEDGER_OPERATOR;
    snprintf(c.role_grants[1].pattern, sizeof(c.role_grants[1].pattern), "svc/readonly");
    c.role_grants[1].role = LEDGER_ROLE_READ_ONLY;
    c.role_grant_count = 2;
  }));
  ServerUnderTest s(t.e(), SERVER_MODE_CLIENT);
  struct Case {
    const char* key;
    LedgerRole role;
    const char* principal;
  } cases[] = {{"sk-ops", LEDGER_ROLE_LEDGER_OPERATOR, "svc/ops"}, {"sk-ro", LEDGER_ROLE_READ_ONLY, "svc/readonly"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.key);
    Client c(s.port());
    Reply r = c.request(MSG_AUTH, auth_payload(2, k.key));
    ASSERT_EQ(r.type, MSG_REPLY_OK);
    std::vector<uint8_t> want = {k.role};
    want.insert(want.end(), k.principal, k.principal + strlen(k.principal));
    EXPECT_EQ(r.payload, want);
    EXPECT_EQ(c.request(MSG_CLUSTER_RECONFIG).text, std::string("permission denied: principal=") + k.principal +
                                                        " role=" + ledger_role_name(k.role) +
                                                        " required=cluster-admin");
  }
  Client c(s.port());
  EXPECT_EQ(c.request(MSG_AUTH, auth_payload(2, "sk-unknown")).text, "authn rejected: unknown API key");
  // A key file that no longer parses is a refresh failure; the daemon's metrics see it.
  applytest::write_file(key_file + ".new", "broken\n");
  ASSERT_EQ(rename((key_file + ".new").c_str(), key_file.c_str()), 0);
  auto m = std::make_unique<EngineMetrics>();
  for (int waited_ms = 0; waited_ms < 5000 && m->api_key_refresh_failures_total == 0; waited_ms += 10) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    engine_get_metrics(t.e(), m.get());
  }
  EXPECT_GE(m->api_key_refresh_failures_total, 1u);
  EXPECT_EQ(m->api_key_credential_age_seconds, 0u);
  Reply kept = Client(s.port()).request(MSG_AUTH, auth_payload(2, "sk-ops"));  // the set in force stays
  ASSERT_EQ(kept.type, MSG_REPLY_OK);
  EXPECT_EQ(kept.payload[0], LEDGER_ROLE_LEDGER_OPERATOR);
}

TEST_P(ServerAuth, RefusedCredentialsAreCountedDelayedNeverLoggedAndCloseAtTheLimit) {
  EngineUnderTest t(model([](NodeConfig& c) { c.auth_max_failures_per_conn = 4; }));
  ServerUnderTest s(t.e(), SERVER_MODE_CLIENT);
  const std::string secret = "sk-live-7f3a9c-NEVER-LOG-ME";
  LogFile log(LOG_LEVEL_TRACE);
  Client c(s.port());
  Reply r = c.request(MSG_AUTH, {1, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(r.status, uint32_t(ERR_PERMISSION));
  EXPECT_EQ(r.text, "MSG_AUTH payload too short");
  EXPECT_EQ(c.request(MSG_AUTH, auth_payload(2, secret, 1)).text, "MSG_AUTH blob_len mismatch");
  EXPECT_EQ(t.e()->auth_rejections[AUTH_REJECT_MALFORMED].load(), 2u);
  uint64_t t0 = ledger_mono_ns();
  EXPECT_EQ(c.request(MSG_AUTH, auth_payload(2, secret)).text, "authn rejected: API-key auth not configured");
  EXPECT_GE(ledger_mono_ns() - t0, 150000000ULL);  // the third failure waits 3 x 50 ms before its answer
  EXPECT_EQ(t.e()->auth_rejections[AUTH_REJECT_API_KEY].load(), 1u);
  EXPECT_EQ(c.request(MSG_AUTH, auth_payload(1, secret)).text,
            "authn rejected: too many failed MSG_AUTH attempts on this connection; closing it");
  EXPECT_TRUE(c.closed_without_bytes());
  EXPECT_EQ(t.e()->auth_rejections[AUTH_REJECT_BEARER].load(), 1u);
  Client d(s.port());
  EXPECT_EQ(d.request(MSG_AUTH, auth_payload(9, secret)).text, "authn rejected: unknown auth_type 9");
  EXPECT_EQ(t.e()->auth_rejections[AUTH_REJECT_AUTH_TYPE].load(), 1u);
  std::string all = log.text();
  EXPECT_NE(all.find("conn_authn_throttled"), std::string::npos);
  EXPECT_NE(all.find("request_completed"), std::string::npos);
  EXPECT_EQ(all.find(secret), std::string::npos) << all;
  EXPECT_EQ(all.find("NEVER-LOG"), std::string::npos);
}

TEST_P(ServerLimits, IdleFrameDeadlineLifetimeAndConnectionCount) {
  EngineUnderTest t(model([](NodeConfig& c) {
    c.client_io_timeout_ms = 300;
    c.client_max_lifetime_ms = 1500;  // above idle limit + sweep period, so the idle connection is closed as idle
    c.max_connections = 2;
  }));
  t.e()->config.client_request_timeout_ms = 600;  // re-read before every frame; set past the open's checks
  ServerUnderTest s(t.e(), SERVER_MODE_CLIENT);
  LogFile log;
  bool event_loop = GetParam() != 0;
  {
    // Idle: nothing sent for client_io_timeout_ms closes the connection (the event loop's once-a-second sweep).
    Client idle(s.port());
    uint64_t t0 = ledger_mono_ns();
    EXPECT_TRUE(idle.closed_without_bytes());
    EXPECT_GE(ledger_mono_ns() - t0, 250000000ULL);
    EXPECT_EQ(log.count("conn_idle_disconnect"), event_loop ? 1 : 0);
  }
  {
    // A frame trickling one byte every 100 ms stays alive past the idle limit, but is cut at the frame deadline,
    // measured from its first byte, and counted.
    Client slow(s.port());
    uint64_t t0 = ledger_mono_ns();
    std::vector<uint8_t> f = frame(MSG_PING);
    bool closed = false;
    for (size_t i = 0; i + 1 < f.size() && !closed; i++) {  // never the last byte: the frame stays incomplete
      slow.send_bytes({f[i]});
      struct pollfd p = {slow.fd, POLLIN, 0};
      closed = poll(&p, 1, 150) > 0;
    }
    EXPECT_TRUE(closed);
    EXPECT_TRUE(slow.closed_without_bytes());
    EXPECT_GE(ledger_mono_ns() - t0, 600000000ULL);
    EXPECT_EQ(log.count("conn_deadline_closed"), 1);
    EXPECT_EQ(log.count("conn_lifetime_disconnect"), 0);
    ServerMetrics m;
    server_get_metrics(s.server, &m);
    EXPECT_EQ(m.v[SM_FRAME_DEADLINE_CLOSES], 1u);
  }
  {
    // Lifetime: a connection older than client_max_lifetime_ms is closed at its next request, unanswered.
    Client old(s.port());
    uint64_t t0 = ledger_mono_ns();
    int answered = 0;
    bool closed = false;
    for (int i = 0; i < 16 && !closed; i++) {
      old.send_bytes(frame(MSG_PING));
      Reply r;
      if (old.read_reply(&r)) {
        answered++;
        struct timespec ts = {0, 250000000L};  // under the 300 ms idle limit
        nanosleep(&ts, nullptr);
      } else {
        closed = true;
      }
    }
    EXPECT_TRUE(closed);
    EXPECT_GE(answered, 3);
    EXPECT_GE(ledger_mono_ns() - t0, 1500000000ULL);
    // A connection thread closes it at its next request, the event loop's sweep between requests.
    EXPECT_EQ(log.count("conn_lifetime_disconnect"), 1);
  }
  {
    // max_connections = 2: a third concurrent connection is closed at once.
    Client a(s.port()), b(s.port());
    EXPECT_EQ(a.request(MSG_PING).type, MSG_REPLY_OK);
    EXPECT_EQ(b.request(MSG_PING).type, MSG_REPLY_OK);
    Client third(s.port());
    EXPECT_TRUE(third.closed_without_bytes(2000));
    EXPECT_EQ(log.count("max_connections=2 reached (active=2)"), 1);
  }
}

int32_t live_connections(LedgerServer* s) {
  pthread_mutex_lock(&s->conn_mutex);
  int32_t n = s->active_conns;
  pthread_mutex_unlock(&s->conn_mutex);
  return n;
}

// A client that pipelines large reads and never reads the replies is closed once nothing has moved for
// client_io_timeout_ms (a connection thread's send times out; the event loop stops parsing at its back-pressure
// bound and its sweep finds the kernel queue stuck), while other clients are served throughout; a client that
// reads slowly but steadily gets every reply.
TEST_P(ServerLimits, AClientThatStopsReadingIsClosedAndASlowReaderIsServed) {
  EngineUnderTest t(model([](NodeConfig& c) {
    c.client_io_timeout_ms = 500;
    c.client_max_lifetime_ms = 0;
  }));
  for (uint64_t id = 1; id <= 256; id++) {
    AccountCreateRequest r = enginetest::create_req(id, 1);
    ASSERT_EQ(engine_create_account(t.e(), &r), OK);
  }
  ServerUnderTest s(t.e(), SERVER_MODE_CLIENT);
  const std::vector<uint8_t> list = frame(MSG_LIST_ACCOUNTS, servertest::u32s({0, 256}));  // 256 rows a reply
  auto burst = [&](int n) {
    std::vector<uint8_t> out;
    for (int i = 0; i < n; i++)
      out.insert(out.end(), list.begin(), list.end());
    return out;
  };
  LogFile log;
  {
    Client stuck(s.port());
    stuck.send_bytes(burst(2000));  // far more reply bytes than any socket buffers hold
    Client other(s.port());
    int32_t n = 2;
    for (int i = 0; i < 200 && n > 1; i++) {  // the other client stays busy, so only the stuck one goes idle
      ASSERT_EQ(other.request(MSG_PING).type, MSG_REPLY_OK) << i;
      struct timespec ts = {0, 50000000L};
      nanosleep(&ts, nullptr);
      n = live_connections(s.server);
    }
    EXPECT_EQ(n, 1);  // the stuck connection is gone, the other one stays
  }
  if (GetParam() == 0) {
    EXPECT_EQ(log.count("answers still queued and none taken for 500 ms"), 1);
  } else {
    EXPECT_EQ(log.count("conn_idle_disconnect"), 1);
  }
  Client slow(s.port());
  constexpr int REQUESTS = 40;
  slow.send_bytes(burst(REQUESTS));
  int rows = 0;
  for (int i = 0; i < REQUESTS; i++) {
    if (i % 2 == 1) {
      struct timespec ts = {0, 100000000L};  // 64 KiB every 100 ms, well inside the idle limit
      nanosleep(&ts, nullptr);
    }
    Reply r;
    ASSERT_TRUE(slow.read_reply(&r)) << i;
    ASSERT_EQ(r.type, MSG_REPLY_OK) << i;
    rows += int(get_u32le(r.payload.data()));
  }
  EXPECT_EQ(rows, 256 * REQUESTS);
}

// Many connections pipeline mixed requests; each gets every reply, in its own request order.
TEST_P(ServerPipelining, ConcurrentPipelinedRequestsAreAnsweredInOrder) {
  EngineUnderTest t(model());
  ServerUnderTest s(t.e(), SERVER_MODE_CLIENT);
  struct Kind {
    uint8_t type;
    uint32_t status;
    std::string text;
  } kinds[] = {{MSG_PING, 0, ""},
               {MSG_TRANSFER_BATCH, ERR_PERMISSION,
                "permission denied: principal=(anonymous) role=read-only required=ledger-operator"},
               {MSG_APPEND_ENTRIES, ERR_WRONG_MODE, "client port rejects replication messages"},
               {MSG_EXPORT_LEASE_CLAIM, ERR_WRONG_MODE, "client port rejects internal export lease-owner claims"},
               {MSG_TIERED_TRANSFER, ERR_CONFIG, "unknown msg_type"}};
  constexpr int CONNS = 8, REQUESTS = 300;
  std::atomic<int> mismatches{0}, answered{0};
  std::vector<std::thread> threads;
  for (int n = 0; n < CONNS; n++) {
    threads.emplace_back([&, n] {
      Client c(s.port());
      std::vector<int> order;
      std::vector<uint8_t> burst;
      uint32_t seed = 2654435761u * uint32_t(n + 1);
      for (int i = 0; i < REQUESTS; i++) {
        seed = seed * 1664525u + 1013904223u;
        int k = int(seed >> 24) % 5;
        order.push_back(k);
        std::vector<uint8_t> f = frame(kinds[k].type, std::vector<uint8_t>(size_t(seed % 64), uint8_t(i)));
        burst.insert(burst.end(), f.begin(), f.end());
      }
      std::thread writer([&] { c.send_bytes(burst); });
      for (int i = 0; i < REQUESTS; i++) {
        Reply r;
        if (!c.read_reply(&r)) break;
        const Kind& want = kinds[order[i]];
        if (r.status != want.status || r.text != want.text) mismatches++;
        answered++;
      }
      writer.join();
    });
  }
  for (std::thread& th : threads)
    th.join();
  EXPECT_EQ(answered.load(), CONNS * REQUESTS);
  EXPECT_EQ(mismatches.load(), 0);
  // A connection thread counts a reply once its send returned, which can be after the client read it; every
  // connection is gone from the server only after it counted its last reply. Bounded: 10 s.
  int32_t live = live_connections(s.server);
  for (int i = 0; i < 1000 && live != 0; i++) {
    struct timespec ts = {0, 10000000L};
    nanosleep(&ts, nullptr);
    live = live_connections(s.server);
  }
  ASSERT_EQ(live, 0) << "the clients closed";
  ServerMetrics m;
  server_get_metrics(s.server, &m);
  EXPECT_EQ(m.v[SM_CONNECTIONS], uint64_t(CONNS));
  EXPECT_EQ(m.v[SM_E2E_COUNT], uint64_t(CONNS * REQUESTS));
}

// With the leader pipeline on, a run of buffered batch writes is gathered (at most 128 at a time) and answered in
// order; a frame that cannot join ends the run and is served on its own; a bad CRC inside a run ends the connection
// after the replies before it.
TEST_P(ServerPipelining, LeaderPipelineGathersRunsAndAnswersInOrder) {
  EngineUnderTest t(model([](NodeConfig& c) { c.unauthenticated_role = LEDGER_ROLE_LEDGER_OPERATOR; }));
  ServerUnderTest s(t.e(), SERVER_MODE_CLIENT);
  // One-item batches: a transfer between accounts that do not exist, or the commit of an unknown reservation;
  // both are answered per item inside an OK reply.
  auto batch = [](uint8_t type, int i) {
    std::vector<uint8_t> p = u32le(1);
    std::vector<uint8_t> item(type == MSG_TRANSFER_BATCH ? 128 : 32, uint8_t(i));
    if (type == MSG_TRANSFER_BATCH) {
      std::string txn = "p-" + std::to_string(i);
      item[0] = uint8_t(txn.size());
      memcpy(item.data() + 1, txn.data(), txn.size());
    }
    p.insert(p.end(), item.begin(), item.end());
    return frame(type, p);
  };
  Client c(s.port());
  std::vector<uint8_t> burst;
  std::vector<uint8_t> types;
  for (int i = 0; i < 251; i++) {
    uint8_t type = i == 100 ? MSG_APPEND_ENTRIES : (i % 2 == 0 ? MSG_TRANSFER_BATCH : MSG_COMMIT_BATCH);
    std::vector<uint8_t> f = type == MSG_APPEND_ENTRIES ? frame(type) : batch(type, i);
    burst.insert(burst.end(), f.begin(), f.end());
    types.push_back(type);
  }
  c.send_bytes(burst);
  for (size_t i = 0; i < types.size(); i++) {
    Reply r;
    ASSERT_TRUE(c.read_reply(&r)) << i;
    if (types[i] == MSG_APPEND_ENTRIES) {
      EXPECT_EQ(r.status, uint32_t(ERR_WRONG_MODE)) << i;
    } else {
      ASSERT_EQ(r.type, MSG_REPLY_OK) << i;
      EXPECT_EQ(r.payload.size(), 4u + 100u) << i;
      EXPECT_EQ(get_u32le(r.payload.data()), 1u) << i;
    }
  }
  ServerMetrics m;
  server_get_metrics(s.server, &m);
  EXPECT_EQ(m.v[SM_MSG_DISPATCH + 2], 125u);  // transfer_batch
  EXPECT_EQ(m.v[SM_MSG_DISPATCH + 6], 125u);  // commit_batch
  EXPECT_GE(m.v[SM_PIPELINE_INFLIGHT_MAX], 2u);
  EXPECT_LE(m.v[SM_PIPELINE_INFLIGHT_MAX], 128u);
  EXPECT_EQ(m.v[SM_PIPELINE_INFLIGHT], 0u);

  Client bad(s.port());
  burst.clear();
  for (int i = 0; i < 8; i++) {
    std::vector<uint8_t> f = batch(MSG_TRANSFER_BATCH, 1000 + i);
    if (i == 5) f[WIRE_HEADER_SIZE] ^= 0x40;
    burst.insert(burst.end(), f.begin(), f.end());
  }
  bad.send_bytes(burst);
  for (int i = 0; i < 6; i++) {
    Reply r;
    ASSERT_TRUE(bad.read_reply(&r)) << i;
    if (i == 5) {
      EXPECT_EQ(r.status, uint32_t(ERR_CORRUPTION));
    } else {
      EXPECT_EQ(r.type, MSG_REPLY_OK) << i;
    }
  }
  EXPECT_TRUE(bad.closed_without_bytes());
}

// A connection thread still inside the dispatch when the drain times out: stop logs it and returns, free defers
// the release to that thread, and the thread finishes against a live object.
std::mutex g_hold_mutex;
std::condition_variable g_hold_cv;
bool g_hold_entered = false, g_hold_release = false;

void hold_dispatch(uint8_t) {
  std::unique_lock<std::mutex> lock(g_hold_mutex);
  g_hold_entered = true;
  g_hold_cv.notify_all();
  g_hold_cv.wait(lock, [] { return g_hold_release; });
}

TEST(ServerConnThreadStop, DrainTimeoutThenFreeOutlivesTheBlockedThread) {
  EngineUnderTest t([](NodeConfig& c) { c.client_io_timeout_ms = 50; });
  LogFile log(LOG_LEVEL_WARN);
  LedgerServer* s = server_create_mode(t.e(), 0, SERVER_MODE_CLIENT);
  ASSERT_EQ(server_start(s), 0);
  {
    std::lock_guard<std::mutex> lock(g_hold_mutex);
    g_hold_entered = g_hold_release = false;  // a repeated run starts from a held dispatch again
  }
  server_test_set_dispatch_hook(hold_dispatch);
  Client c(server_port(s));
  c.send_bytes(frame(MSG_PING));
  {
    std::unique_lock<std::mutex> lock(g_hold_mutex);
    ASSERT_TRUE(g_hold_cv.wait_for(lock, std::chrono::seconds(10), [] { return g_hold_entered; }));
  }
  server_stop(s);
  EXPECT_EQ(log.count("conn drain timed out after 100ms with 1 conn thread(s) still active"), 1);
  server_free(s);
  EXPECT_EQ(t.e()->slo_limiter_refs.load(), 1u);  // still held by the deferred release
  {
    std::lock_guard<std::mutex> lock(g_hold_mutex);
    g_hold_release = true;
  }
  g_hold_cv.notify_all();
  for (int i = 0; i < 1000 && t.e()->slo_limiter_refs.load() != 0; i++) {
    struct timespec ts = {0, 10000000L};
    nanosleep(&ts, nullptr);
  }
  EXPECT_EQ(t.e()->slo_limiter_refs.load(), 0u);
  server_test_set_dispatch_hook(nullptr);
}

TEST_P(ServerStop, StopWithIdleConnectionsReturnsPromptly) {
  EngineUnderTest t(model());
  LedgerServer* s = server_create_mode(t.e(), 0, SERVER_MODE_QUERY);
  ASSERT_EQ(server_start(s), 0);
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 5; i++) {
    clients.push_back(std::make_unique<Client>(server_port(s)));
    EXPECT_EQ(clients.back()->request(MSG_PING).type, MSG_REPLY_OK);
  }
  uint64_t t0 = ledger_mono_ns();
  server_stop(s);
  EXPECT_LT(ledger_mono_ns() - t0, 5000000000ULL);  // far below the 60 s drain: every thread noticed at once
  for (auto& c : clients)
    EXPECT_TRUE(c->closed_without_bytes());
  server_free(s);
}

// Stop with clients still sending: every connection ends, nothing hangs, and the stopped server starts again on
// its port and serves.
TEST_P(ServerStop, StopUnderLoadThenStartAgain) {
  EngineUnderTest t(model());
  LedgerServer* s = server_create_mode(t.e(), 0, SERVER_MODE_CLIENT);
  ASSERT_EQ(server_start(s), 0);
  uint16_t port = server_port(s);
  std::atomic<int> answered{0};
  std::atomic<bool> go{false};
  std::vector<std::unique_ptr<Client>> conns;
  for (int n = 0; n < 4; n++)
    conns.push_back(std::make_unique<Client>(port));  // connected before the stop can come
  std::vector<std::thread> clients;
  for (int n = 0; n < 4; n++) {
    clients.emplace_back([&, n] {
      Client& c = *conns[n];
      std::vector<uint8_t> f = frame(MSG_PING);
      for (int i = 0; i < 1000000; i++) {  // bounded; ends when the server closes the connection
        c.send_bytes(f);
        Reply r;
        if (!c.read_reply(&r, 5000)) return;
        answered++;
        go = true;
      }
    });
  }
  for (int i = 0; i < 1000 && !go.load(); i++) {
    struct timespec ts = {0, 1000000L};
    nanosleep(&ts, nullptr);
  }
  server_stop(s);
  for (std::thread& th : clients)
    th.join();
  EXPECT_GT(answered.load(), 0);
  ServerMetrics m;
  server_get_metrics(s, &m);
  EXPECT_EQ(m.v[SM_E2E_COUNT], m.v[SM_REQUESTS]);  // every dispatched request was answered and counted
  ASSERT_EQ(server_start(s), 0);
  EXPECT_EQ(server_port(s), port);
  {
    Client again(port);
    EXPECT_EQ(again.request(MSG_PING).type, MSG_REPLY_OK);
  }
  server_stop(s);
  server_free(s);
}

// Every request's correlation id: 24 lower-case hexadecimal digits of fresh random bytes.
TEST(ServerCorrelationId, IsTwentyFourLowerCaseHexDigitsAndFreshEachTime) {
  char a[25], b[25];
  server_correlation_id(a);
  server_correlation_id(b);
  for (const char* id : {a, b}) {
    ASSERT_EQ(strlen(id), 24u);
    for (int i = 0; i < 24; i++)
      EXPECT_TRUE((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f')) << id;
  }
  EXPECT_STRNE(a, b);
  EXPECT_STRNE(a, "000000000000000000000000");
}

}  // namespace
