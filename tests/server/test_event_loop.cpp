// The event-loop ingress: the start's choice of model, malformed and gated frames answered byte for byte as a
// connection thread answers them, pipelines answered in request order (inline and on dispatch workers), the output
// buffer's growth and slow-consumer limit, and a stop whose drain times out with connections still registered.
#include <gtest/gtest.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ledger_role.h"
#include "server/ledger_event_loop.h"
#include "server/ledger_server_internal.h"
#include "server/ledger_wire_payload.h"
#include "server_test_support.h"
#include "wal/wal.h"

namespace {

using servertest::Client;
using servertest::EngineUnderTest;
using servertest::frame;
using servertest::LogFile;
using servertest::Reply;
using servertest::ServerUnderTest;
using servertest::u32s;

struct Model {
  uint32_t event_threads;
  bool async_dispatch;
};

EngineUnderTest* make_engine(Model m, uint32_t io_timeout_ms = 30000) {
  return new EngineUnderTest([&](NodeConfig& c) {
    c.unauthenticated_role = LEDGER_ROLE_CLUSTER_ADMIN;
    c.batch_window_ns = 100000;
    c.server_event_threads = m.event_threads;
    c.server_async_dispatch = m.async_dispatch;
    c.server_async_dispatch_workers = 2;
    c.client_io_timeout_ms = io_timeout_ms;
  });
}

// Sends bytes, ends the sending side and returns everything the server sent until it closed.
std::vector<uint8_t> exchange(uint16_t port, const std::vector<uint8_t>& bytes) {
  Client c(port);
  c.send_bytes(bytes);
  shutdown(c.fd, SHUT_WR);
  std::vector<uint8_t> got;
  for (int rounds = 0; rounds < 100000; rounds++) {
    struct pollfd p = {c.fd, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) {
      ADD_FAILURE() << "the server neither answered nor closed";
      break;
    }
    uint8_t buf[4096];
    ssize_t n = recv(c.fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    got.insert(got.end(), buf, buf + n);
  }
  return got;
}

std::vector<Reply> parse_replies(const std::vector<uint8_t>& bytes) {
  std::vector<Reply> out;
  size_t off = 0;
  while (bytes.size() - off >= WIRE_HEADER_SIZE) {
    WireHeader h;
    wire_header_decode(bytes.data() + off, &h);
    if (bytes.size() - off < WIRE_HEADER_SIZE + size_t(h.payload_len)) break;
    Reply r;
    r.type = h.msg_type;
    r.payload.assign(bytes.begin() + off + WIRE_HEADER_SIZE, bytes.begin() + off + WIRE_HEADER_SIZE + h.payload_len);
    if (r.type == MSG_REPLY_ERROR && r.payload.size() >= 4) {
      r.status = get_u32le(r.payload.data());
      r.text.assign(reinterpret_cast<const char*>(r.payload.data()) + 4, r.payload.size() - 4);
    }
    out.push_back(r);
    off += WIRE_HEADER_SIZE + h.payload_len;
  }
  return out;
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<uint8_t> raw_header(uint32_t magic, uint8_t version, uint8_t type, uint16_t flags, uint32_t len) {
  WireHeader h{magic, version, type, flags, len, 0, 0, 0};
  std::vector<uint8_t> out(WIRE_HEADER_SIZE);
  wire_header_encode(&h, out.data());
  return out;
}

TEST(EventLoop, StartChoosesTheIngressModel) {
  for (uint32_t threads : {0u, 2u}) {
    LogFile log;
    std::unique_ptr<EngineUnderTest> t(make_engine(Model{threads, false}));
    {
      ServerUnderTest s(t->e(), SERVER_MODE_CLIENT);
      EXPECT_EQ(s.server->evpool_active, threads != 0 ? 1 : 0);
      EXPECT_EQ(evpool_thread_count(s.server->evpool), threads);
      ServerMetrics m;
      server_get_metrics(s.server, &m);
      EXPECT_EQ(m.v[SM_EV_THREADS], threads);
      Client c(s.port());
      EXPECT_EQ(c.request(MSG_PING).type, MSG_REPLY_OK);
    }
    EXPECT_EQ(log.count("ingress: event-loop pool with 2 thread(s)"), threads != 0 ? 1 : 0) << threads;
  }
}

// Every case is sent on a fresh connection to a node of each model; the bytes that come back must be identical.
TEST(EventLoop, MalformedAndGatedFramesGetTheSameAnswersAsAConnectionThread) {
  std::vector<uint8_t> bad_crc = frame(MSG_PING);
  bad_crc[WIRE_OFF_CRC] ^= 0xFF;
  std::vector<uint8_t> zero_batch = frame(MSG_TRANSFER_BATCH, u32s({0}));
  struct Case {
    const char* name;
    ServerMode mode;
    std::vector<uint8_t> bytes;
    int replies;  // -1: not checked beyond equality
    uint32_t first_status;
    const char* first_text;
    servertest::PeerTrust trust = servertest::NO_PEERS_TRUSTED;
  } cases[] = {
      {"crc", SERVER_MODE_CLIENT, cat({bad_crc, frame(MSG_PING)}), 1, ERR_CORRUPTION, "CRC mismatch"},
      {"retired", SERVER_MODE_CLIENT, cat({frame(MSG_TRANSFER), frame(MSG_PING)}), 2, ERR_CONFIG, "unknown msg_type"},
      {"fabric flag on client port", SERVER_MODE_CLIENT, cat({frame(MSG_PING, {}, WIRE_FLAG_FABRIC), frame(MSG_PING)}),
       2, ERR_WRONG_MODE, nullptr},
      {"bad magic", SERVER_MODE_CLIENT, raw_header(0x12345678, 4, MSG_PING, 0, 0), 0, 0, nullptr},
      {"old version", SERVER_MODE_CLIENT, raw_header(WIRE_MAGIC, 3, MSG_PING, 0, 0), -1, 0, nullptr},
      {"compressed", SERVER_MODE_CLIENT, raw_header(WIRE_MAGIC, 4, MSG_PING, WIRE_FLAG_COMPRESSED, 0), 0, 0, nullptr},
      {"oversized", SERVER_MODE_CLIENT, raw_header(WIRE_MAGIC, 4, MSG_PING, 0, CONN_BUF + 1), 0, 0, nullptr},
      {"pipelined bad batches", SERVER_MODE_CLIENT, cat({zero_batch, zero_batch, zero_batch, frame(MSG_PING)}), 4,
       ERR_WIRE_PARSE, "invalid batch payload"},
      {"fabric crc", SERVER_MODE_FABRIC, cat({bad_crc, frame(MSG_PING)}), 1, ERR_CORRUPTION, "CRC mismatch"},
      {"fabric digest request", SERVER_MODE_FABRIC,
       cat({frame(MSG_MIGRATION_RECORD_DIGEST, {}, WIRE_FLAG_FABRIC), frame(MSG_PING)}), 2, 0, nullptr,
       servertest::TRUSTED_PEERS},
      {"fabric digest request from a non-peer", SERVER_MODE_FABRIC,
       cat({frame(MSG_MIGRATION_RECORD_DIGEST), frame(MSG_PING)}), 2, ERR_PERMISSION,
       "permission denied: message 102 with flags 0x00 is peer traffic, served only to an authenticated "
       "cluster peer; this connection is not one"},
      {"fabric forwarded write from a non-peer", SERVER_MODE_FABRIC,
       cat({frame(MSG_TRANSFER_BATCH, u32s({0}), WIRE_FLAG_FABRIC), frame(MSG_PING)}), 2, ERR_PERMISSION, nullptr},
  };
  std::unique_ptr<EngineUnderTest> threaded(make_engine(Model{0, false}));
  std::unique_ptr<EngineUnderTest> evented(make_engine(Model{2, false}));
  for (const Case& k : cases) {
    ServerUnderTest a(threaded->e(), k.mode, "127.0.0.1", k.trust), b(evented->e(), k.mode, "127.0.0.1", k.trust);
    ASSERT_EQ(b.server->evpool_active, 1) << k.name;
    std::vector<uint8_t> want = exchange(a.port(), k.bytes);
    std::vector<uint8_t> got = exchange(b.port(), k.bytes);
    EXPECT_EQ(got, want) << k.name;
    std::vector<Reply> replies = parse_replies(got);
    if (k.replies >= 0) {
      EXPECT_EQ(replies.size(), size_t(k.replies)) << k.name;
    }
    if (k.first_status != 0 && !replies.empty()) {
      EXPECT_EQ(replies[0].status, k.first_status) << k.name;
    }
    if (k.first_text != nullptr && !replies.empty()) {
      EXPECT_EQ(replies[0].text, k.first_text) << k.name;
    }
  }
}

AccountCreateRequest account(uint64_t id) {
  AccountCreateRequest r{};
  put_u64le(r.account_id, id);
  r.ledger = 1;
  r.currency = 840;
  r.limit_low = -100000000;
  r.limit_high = 100000000;
  return r;
}

std::vector<uint8_t> transfer_frame(uint32_t n) {
  TransferRequest r{};
  std::string txn = "p-" + std::to_string(n);
  memcpy(r.txn_id, txn.data(), txn.size());
  r.txn_id_len = uint8_t(txn.size());
  r.ledger_id = 1;
  r.currency_id = 840;
  memcpy(r.debit_account_id, account(1).account_id, 16);
  memcpy(r.credit_account_id, account(2).account_id, 16);
  r.amount = n;
  std::vector<uint8_t> payload(4 + 128);
  uint32_t len = 0;
  wire_encode_transfer_batch(&r, 1, payload.data(), uint32_t(payload.size()), &len);
  return frame(MSG_TRANSFER_BATCH, payload);
}

// Holds every WAL sync while alive (a commit that does not finish); released however the test ends.
struct HeldSyncs {
  HeldSyncs() { g_wal_test_faults.hold_syncs.store(1); }
  ~HeldSyncs() { release(); }
  void release() { g_wal_test_faults.hold_syncs.store(0); }
};

// Polls cond every millisecond for at most five seconds.
template <class Cond>
bool within_bound(Cond cond) {
  for (int i = 0; i < 5000; i++) {
    if (cond()) return true;
    struct timespec ts = {0, 1000000};
    nanosleep(&ts, nullptr);
  }
  return cond();
}

// One event thread, and a transfer whose commit is held in its WAL sync: the event thread still answers another
// connection, the single transfers of three more connections arriving meanwhile queue for the next frame, and once
// the device is free they leave as one group in one run; every transfer is answered OK on its own connection.
TEST(EventLoop, AHeldCommitLeavesTheEventThreadServingAndLaterWritesJoinTheNextGroup) {
  std::unique_ptr<EngineUnderTest> t(new EngineUnderTest([](NodeConfig& c) {
    c.unauthenticated_role = LEDGER_ROLE_CLUSTER_ADMIN;
    c.batch_window_ns = 100000;
    c.server_event_threads = 1;
    c.wal_write_timeout_us = 0;  // a held sync is waited for, never timed out
  }));
  ServerUnderTest s(t->e(), SERVER_MODE_CLIENT);
  Client setup(s.port());
  std::vector<uint8_t> accounts = u32s({2});
  for (uint64_t id : {1, 2}) {
    uint8_t rec[WIRE_ACCOUNT_RECORD_SIZE];
    AccountCreateRequest a = account(id);
    wire_encode_account(&a, rec);
    accounts.insert(accounts.end(), rec, rec + sizeof(rec));
  }
  ASSERT_EQ(setup.request(MSG_CREATE_ACCOUNT_BATCH, accounts).type, MSG_REPLY_OK);
  LeaderIngressBatcher* b = &t->e()->leader_ingress;
  uint64_t groups0 = b->groups_formed.load(), grouped0 = b->requests_grouped.load();
  uint64_t runs0 = t->e()->stage_ingress_runs_total.load();
  auto queued = [&] {
    std::lock_guard<std::mutex> lock(b->mutex);
    return b->queued;
  };
  Client first(s.port()), pinger(s.port());
  std::vector<std::unique_ptr<Client>> later;
  for (int i = 0; i < 3; i++)
    later.push_back(std::make_unique<Client>(s.port()));
  {
    HeldSyncs held;
    uint64_t caught0 = g_wal_test_faults.holds_caught.load();
    first.send_bytes(transfer_frame(1));
    ASSERT_TRUE(within_bound([&] {
      return g_wal_test_faults.holds_caught.load() > caught0 && b->groups_formed.load() - groups0 == 1 && queued() == 0;
    })) << "the first transfer never reached its sync";
    Reply pong;
    pinger.send_bytes(frame(MSG_PING));
    ASSERT_TRUE(pinger.read_reply(&pong, 5000)) << "the event thread is blocked on the commit";
    EXPECT_EQ(pong.type, MSG_REPLY_OK);
    for (int i = 0; i < 3; i++)
      later[i]->send_bytes(transfer_frame(2 + i));
    ASSERT_TRUE(within_bound([&] { return queued() == 3; })) << "the writes of the other connections never queued";
    EXPECT_EQ(b->groups_formed.load() - groups0, 1u);
    held.release();
  }
  std::vector<Client*> writers = {&first, later[0].get(), later[1].get(), later[2].get()};
  for (size_t i = 0; i < writers.size(); i++) {
    Reply r;
    ASSERT_TRUE(writers[i]->read_reply(&r)) << i;
    ASSERT_EQ(r.type, MSG_REPLY_OK) << i << " " << r.text;
    ASSERT_GE(r.payload.size(), 8u);
    EXPECT_EQ(get_u32le(r.payload.data() + 4), uint32_t(OK)) << i;
  }
  EXPECT_EQ(b->groups_formed.load() - groups0, 2u);
  EXPECT_EQ(b->requests_grouped.load() - grouped0, 4u);
  EXPECT_EQ(t->e()->stage_ingress_runs_total.load() - runs0, 2u);
}

class EventLoopPipeline : public ::testing::TestWithParam<Model> {};

// 130 batch writes in one send: two pipelines (128, then 2), whose replies come back in request order: the credit
// balance each reply carries is the running sum of the amounts sent so far.
TEST_P(EventLoopPipeline, BatchWritesAreAnsweredInRequestOrder) {
  std::unique_ptr<EngineUnderTest> t(make_engine(GetParam()));
  ServerUnderTest s(t->e(), SERVER_MODE_CLIENT);
  Client c(s.port());
  std::vector<uint8_t> accounts = u32s({2});
  for (uint64_t id : {1, 2}) {
    uint8_t rec[WIRE_ACCOUNT_RECORD_SIZE];
    AccountCreateRequest a = account(id);
    wire_encode_account(&a, rec);
    accounts.insert(accounts.end(), rec, rec + sizeof(rec));
  }
  ASSERT_EQ(c.request(MSG_CREATE_ACCOUNT_BATCH, accounts).type, MSG_REPLY_OK);
  constexpr uint32_t N = 130;
  std::vector<uint8_t> burst;
  for (uint32_t i = 1; i <= N; i++) {
    std::vector<uint8_t> f = transfer_frame(i);
    burst.insert(burst.end(), f.begin(), f.end());
  }
  std::vector<uint8_t> ping = frame(MSG_PING);
  burst.insert(burst.end(), ping.begin(), ping.end());
  c.send_bytes(burst);
  int64_t sum = 0;
  for (uint32_t i = 1; i <= N; i++) {
    Reply r;
    ASSERT_TRUE(c.read_reply(&r)) << i;
    ASSERT_EQ(r.type, MSG_REPLY_OK) << i << " " << r.text;
    ASSERT_EQ(r.payload.size(), 4u + 100u) << i;
    EXPECT_EQ(get_u32le(r.payload.data() + 4), uint32_t(OK)) << i;
    sum += i;
    EXPECT_EQ(int64_t(get_u64le(r.payload.data() + 8 + 0x28)), sum) << i;
  }
  Reply last;
  ASSERT_TRUE(c.read_reply(&last));
  EXPECT_EQ(last.type, MSG_REPLY_OK);
  EXPECT_TRUE(last.payload.empty());
  if (GetParam().async_dispatch) {
    ServerMetrics m;
    server_get_metrics(s.server, &m);
    EXPECT_EQ(m.v[SM_ASYNC_WORKERS], 2u);
    EXPECT_GE(m.v[SM_ASYNC_COUNTERS + 1], 2u);  // jobs run on the workers
    EXPECT_EQ(m.v[SM_ASYNC_COUNTERS + 0], 0u);  // none parked any more
  }
}

INSTANTIATE_TEST_SUITE_P(Models, EventLoopPipeline, ::testing::Values(Model{1, false}, Model{2, true}),
                         [](const ::testing::TestParamInfo<Model>& info) {
                           return info.param.async_dispatch ? std::string("DispatchWorkers")
                                                            : std::string("OnTheEventThread");
                         });

TEST(EventLoop, OutputGrowsInStepsAndRefusesASlowConsumerAtTheLimit) {
  EvOutBuf out;
  std::vector<uint8_t> chunk(1000000, 0x5A);
  ASSERT_EQ(evout_append(&out, chunk.data(), 100), 0);
  EXPECT_EQ(out.cap, 4096u);
  ASSERT_EQ(evout_append(&out, chunk.data(), 5000), 0);
  EXPECT_EQ(out.cap, 8192u);
  // Up to the limit every append is taken; capacity jumps from 8 MiB straight to the limit.
  uint32_t limit = 128u * (CONN_BUF + WIRE_HEADER_SIZE);
  while (out.end - out.off + chunk.size() <= limit) {
    ASSERT_EQ(evout_append(&out, chunk.data(), uint32_t(chunk.size())), 0);
  }
  EXPECT_EQ(out.cap, limit);
  uint32_t room = limit - (out.end - out.off);
  EXPECT_EQ(evout_append(&out, chunk.data(), room + 1), 1);
  EXPECT_EQ(evout_append(&out, chunk.data(), room), 0);
  EXPECT_EQ(out.end - out.off, limit);
  EXPECT_EQ(evout_append(&out, chunk.data(), 1), 1);
  // Sent bytes make room again; the queued bytes move to the front once the offset passes half the capacity.
  evout_sent(&out, limit / 2 + 1);
  ASSERT_EQ(evout_append(&out, chunk.data(), 1000), 0);
  EXPECT_EQ(out.off, 0u);
  EXPECT_EQ(out.end, limit - (limit / 2 + 1) + 1000);
  EXPECT_EQ(out.buf[0], 0x5A);
  // An emptied large buffer is released.
  evout_sent(&out, out.end - out.off);
  EXPECT_EQ(out.buf, nullptr);
  EXPECT_EQ(out.cap, 0u);
  EXPECT_EQ(evout_append(&out, nullptr, uint32_t(limit) + 1), 1);
}

std::atomic<EvPool*> g_blocking_pool{nullptr};
std::atomic<int> g_hook_entered{0};

// Holds the event thread inside a ping until the pool shutdown begins.
void block_until_pool_stops(uint8_t msg_type) {
  EvPool* pool = g_blocking_pool.load();
  if (msg_type != MSG_PING || pool == nullptr) return;
  g_hook_entered.store(1);
  for (int i = 0; i < 20000 && !evpool_stopping(pool); i++) {
    struct timespec ts = {0, 1000000};
    nanosleep(&ts, nullptr);
  }
}

// A stop whose drain times out while the event thread is stuck and two connections are still registered: the pool
// shutdown closes and frees them, and server_free then releases everything (ASan and the leak check watch).
TEST(EventLoop, StopAfterADrainTimeoutFreesConnectionsStillRegistered) {
  LogFile log(LOG_LEVEL_WARN);
  std::unique_ptr<EngineUnderTest> t(make_engine(Model{1, false}, 20));
  LedgerServer* s = server_create_mode_bind(t->e(), "127.0.0.1", 0, SERVER_MODE_CLIENT);
  ASSERT_EQ(server_start(s), 0);
  ASSERT_EQ(s->evpool_active, 1);
  Client idle(server_port(s)), stuck(server_port(s));
  EXPECT_EQ(idle.request(MSG_LEDGER_LIST).type, MSG_REPLY_OK);  // both registered before the ping
  EXPECT_EQ(stuck.request(MSG_LEDGER_LIST).type, MSG_REPLY_OK);
  g_blocking_pool.store(s->evpool);
  g_hook_entered.store(0);
  server_test_set_dispatch_hook(block_until_pool_stops);
  stuck.send_bytes(frame(MSG_PING));
  for (int i = 0; i < 10000 && g_hook_entered.load() == 0; i++) {
    struct timespec ts = {0, 1000000};
    nanosleep(&ts, nullptr);
  }
  ASSERT_EQ(g_hook_entered.load(), 1);
  EXPECT_EQ(evpool_live_conns(s->evpool), 2u);
  server_stop(s);
  server_test_set_dispatch_hook(nullptr);
  g_blocking_pool.store(nullptr);
  EXPECT_EQ(log.count("conn drain timed out"), 1);
  EXPECT_EQ(s->active_conns, 0);
  EXPECT_EQ(s->evpool, nullptr);
  server_free(s);
  EXPECT_TRUE(idle.closed_without_bytes());
}

// Metrics read on another thread all through a stop (the daemon's tick does this) never touch a freed pool.
TEST(EventLoop, MetricsReadDuringAStopAreSafe) {
  std::unique_ptr<EngineUnderTest> t(make_engine(Model{2, true}));
  LedgerServer* s = server_create_mode_bind(t->e(), "127.0.0.1", 0, SERVER_MODE_CLIENT);
  ASSERT_EQ(server_start(s), 0);
  {
    Client c(server_port(s));
    EXPECT_EQ(c.request(MSG_PING).type, MSG_REPLY_OK);
  }
  std::atomic<bool> done{false};
  std::atomic<uint64_t> reads{0}, with_pool{0};
  std::thread reader([&] {
    while (!done.load()) {
      ServerMetrics m;
      server_get_metrics(s, &m);
      reads++;
      if (m.v[SM_EV_THREADS] != 0) with_pool++;
    }
  });
  while (reads.load() < 100) {
    std::this_thread::yield();
  }
  server_stop(s);
  uint64_t at_stop = reads.load();
  while (reads.load() < at_stop + 100) {
    std::this_thread::yield();
  }
  done = true;
  reader.join();
  EXPECT_GT(with_pool.load(), 0u);
  ServerMetrics after;
  server_get_metrics(s, &after);
  EXPECT_EQ(after.v[SM_EV_THREADS], 0u);  // the stopped pool is no longer reported
  server_free(s);
}

}  // namespace

// The heap trim walks every arena of the process: on an event thread it would hold up that thread's connections for
// as long, so a due trim runs on the accept thread, which a quiet listener wakes for once a second.
TEST(EventLoop, ADueHeapTrimRunsOnTheAcceptThreadNotOnAnEventThread) {
  std::unique_ptr<EngineUnderTest> t(make_engine(Model{2, false}));
  ServerUnderTest server(t->e(), SERVER_MODE_CLIENT);
  LedgerServer* s = server.server;
  Client c(server.port());
  EXPECT_EQ(c.request(MSG_PING).type, MSG_REPLY_OK);  // the event threads sweep their connections meanwhile
  uint64_t before = s->trims_total.load();
  server_note_freed(s, 64ULL << 20);
  // The listener's next check still sees the ping; the one after finds the server quiet.
  for (int i = 0; i < 1000 && s->trims_total.load() == before; i++) {
    struct timespec pause = {0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  ASSERT_GT(s->trims_total.load(), before) << "no trim within 10 s of one falling due";
  EXPECT_TRUE(pthread_equal(s->last_trim_thread.load(), s->accept_thread) != 0);
  EXPECT_EQ(c.request(MSG_PING).type, MSG_REPLY_OK);
}

// While requests keep coming, what they free is taken again at once: a trim (which holds up whoever allocates
// meanwhile) waits for a check that finds none served since the one before, then runs as a quiet server's does.
// Driven on a server that is not started, so no accept thread checks in between.
TEST(EventLoop, AHeapTrimWaitsWhileRequestsKeepComing) {
  std::unique_ptr<EngineUnderTest> t(make_engine(Model{2, false}));
  LedgerServer* s = server_create_mode_bind(t->e(), "127.0.0.1", 0, SERVER_MODE_CLIENT);
  ASSERT_NE(s, nullptr);
  const uint64_t SECOND = 1000000000ULL;
  struct Step {
    uint64_t since_last_trim_ns;
    uint64_t requests_served;
    bool trims;
  } steps[] = {
      {2 * SECOND, 5, false},    // serving
      {2 * SECOND, 0, true},     // quiet, a second and more after the last trim
      {60 * SECOND, 5, false},   // serving, however long ago the last trim was
      {60 * SECOND, 0, true},    // quiet again
      {SECOND / 2, 0, false},    // quiet, but the last trim was under a second ago
  };
  uint64_t trims = 0;
  for (const Step& step : steps) {
    s->last_trim_ns.store(ledger_mono_ns() - step.since_last_trim_ns);
    s->requests.fetch_add(step.requests_served);
    server_note_freed(s, 64ULL << 20);
    server_trim_if_due(s);
    if (step.trims) trims++;
    EXPECT_EQ(s->trims_total.load(), trims) << step.since_last_trim_ns / SECOND << " s, " << step.requests_served;
  }
  server_free(s);
}
