// The server under socket abuse, both ingress models: slow senders that fill max_connections give way to a new
// client and are closed at their frame deadline; a connection's buffers follow the bytes that actually arrived (a
// huge declared length allocates nothing ahead of them), a pipelined run's enlarged buffers go back when it ends,
// and a closed connection gives back all it held.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "foundation/ledger_role.h"
#include "server/ledger_server_internal.h"
#include "server/ledger_wire_payload.h"
#include "server_test_support.h"

namespace {

using servertest::Client;
using servertest::EngineUnderTest;
using servertest::frame;
using servertest::LogFile;
using servertest::Reply;
using servertest::ServerUnderTest;

class ServerAdmission : public servertest::IngressModelTest {};
SERVERTEST_BOTH_INGRESS_MODELS(ServerAdmission);
class ServerMemory : public servertest::IngressModelTest {};
SERVERTEST_BOTH_INGRESS_MODELS(ServerMemory);

uint64_t metric(LedgerServer* s, uint32_t index) {
  ServerMetrics m;
  server_get_metrics(s, &m);
  return m.v[index];
}

int32_t live_connections(LedgerServer* s) {
  pthread_mutex_lock(&s->conn_mutex);
  int32_t n = s->active_conns;
  pthread_mutex_unlock(&s->conn_mutex);
  return n;
}

// Waits (bounded, 10 s) until pred holds.
template <typename Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 1000; i++) {
    if (pred()) return true;
    usleep(10000);
  }
  return pred();
}

// The table full of slow senders (each half a header, then a byte every 200 ms): a new client is refused only until
// the oldest of them has been arriving for a second, then admission closes that one and the newcomer is served,
// well before any frame deadline. The slow senders left are closed at their deadline; every one of them is counted
// one way or the other, and their closes, all within a second, log one line (or two across a second's turn). Before
// the mend a full table reset every newcomer until a slot freed: never under the event loop (its trickled frames had
// no deadline), only at the deadline under connection threads; and every deadline close logged its own line.
TEST_P(ServerAdmission, SlowSendersFillingTheTableGiveWayToANewClient) {
  constexpr int SLOTS = 6;
  constexpr uint32_t DEADLINE_MS = 4000;
  EngineUnderTest t(model([](NodeConfig& c) {
    c.max_connections = SLOTS;
    c.client_max_lifetime_ms = 0;
  }));
  t.e()->config.client_request_timeout_ms = DEADLINE_MS;  // set past the open's checks
  ServerUnderTest s(t.e(), SERVER_MODE_CLIENT);
  LogFile log(LOG_LEVEL_WARN);
  std::vector<uint8_t> announced = frame(MSG_PING, std::vector<uint8_t>(200, 1));
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < SLOTS; i++) {
    slow.push_back(std::make_unique<Client>(s.port()));
    slow.back()->send_bytes(std::vector<uint8_t>(announced.begin(), announced.begin() + 12));
  }
  ASSERT_TRUE(eventually([&] { return live_connections(s.server) == SLOTS; }));
  uint64_t filled_ns = ledger_mono_ns();
  std::atomic<bool> trickling{true};
  std::thread trickle([&] {
    for (size_t at = 12; at + 1 < announced.size() && trickling.load(); at++) {  // never the last byte
      for (auto& c : slow)
        c->send_bytes({announced[at]});
      usleep(200000);
    }
  });
  bool served = false;
  int refused = 0;
  uint64_t served_ns = 0;
  for (int attempt = 0; attempt < 200 && !served; attempt++) {
    Client newcomer(s.port());
    newcomer.send_bytes(frame(MSG_PING));
    Reply r;
    if (newcomer.read_reply(&r, 2000) && r.type == MSG_REPLY_OK) {
      served = true;
      served_ns = ledger_mono_ns();
    } else {
      refused++;
      usleep(50000);
    }
  }
  if (!served) {
    trickling = false;
    trickle.join();
    FAIL() << refused << " attempts refused";
  }
  EXPECT_LT(served_ns - filled_ns, uint64_t(DEADLINE_MS) * 1000000ULL) << "served only once a deadline freed a place";
  EXPECT_GE(metric(s.server, SM_ADMISSION_EVICTIONS), 1u);
  EXPECT_EQ(metric(s.server, SM_FRAME_DEADLINE_CLOSES), 0u);
  EXPECT_GE(log.count("conn_limit_evicted"), 1);
  for (auto& c : slow)
    EXPECT_TRUE(c->closed_without_bytes(15000));
  trickling = false;
  trickle.join();
  EXPECT_GE(ledger_mono_ns() - filled_ns, uint64_t(DEADLINE_MS) * 1000000ULL);
  EXPECT_GE(metric(s.server, SM_FRAME_DEADLINE_CLOSES), 1u);
  EXPECT_EQ(metric(s.server, SM_ADMISSION_EVICTIONS) + metric(s.server, SM_FRAME_DEADLINE_CLOSES), uint64_t(SLOTS));
  EXPECT_GE(log.count("conn_deadline_closed"), 1);
  EXPECT_LE(log.count("conn_deadline_closed"), 2) << "closes within a second of each other log one line";
}

// A fabric port that lets AppendEntries frames grow past CONN_BUF: a header announcing 4 MiB makes the server hold
// no more than the bytes that came (rounded up to the next doubling), never the announced length; the frame still
// completes, and the closed connection gives everything back. Before the mend the whole announced length was
// allocated on the header alone.
TEST_P(ServerMemory, AHugeDeclaredLengthAllocatesOnlyAsItsBytesArrive) {
  constexpr uint32_t ANNOUNCED = WIRE_MAX_PAYLOAD;
  EngineUnderTest t(model([](NodeConfig& c) { c.raft_ae_max_payload_bytes = WIRE_MAX_PAYLOAD; }));
  ServerUnderTest s(t.e(), SERVER_MODE_FABRIC, "127.0.0.1", servertest::TRUSTED_PEERS);
  EXPECT_EQ(metric(s.server, SM_CONN_BUFFER_BYTES), 0u);
  {
    Client peer(s.port());
    ASSERT_TRUE(eventually([&] { return metric(s.server, SM_CONN_BUFFER_BYTES) != 0; }));
    uint64_t idle_bytes = metric(s.server, SM_CONN_BUFFER_BYTES);
    WireHeader h{WIRE_MAGIC, WIRE_VERSION, MSG_APPEND_ENTRIES, WIRE_FLAG_FABRIC, ANNOUNCED, 0, 0, 0};
    std::vector<uint8_t> bytes(WIRE_HEADER_SIZE);
    wire_header_encode(&h, bytes.data());
    bytes.resize(WIRE_HEADER_SIZE + 65536, 7);
    peer.send_bytes(bytes);
    ASSERT_TRUE(eventually([&] { return metric(s.server, SM_CONN_BUFFER_BYTES) >= idle_bytes + 65536; }));
    EXPECT_LE(metric(s.server, SM_CONN_BUFFER_BYTES), idle_bytes + 4 * 65536);
    peer.send_bytes(std::vector<uint8_t>(1 << 20, 7));
    ASSERT_TRUE(eventually([&] { return metric(s.server, SM_CONN_BUFFER_BYTES) >= idle_bytes + (1 << 20); }));
    EXPECT_LE(metric(s.server, SM_CONN_BUFFER_BYTES), idle_bytes + (5u << 19));
    peer.send_bytes(std::vector<uint8_t>(ANNOUNCED - 65536 - (1 << 20), 7));
    Reply r;
    EXPECT_TRUE(peer.read_reply(&r, 30000)) << "the whole frame is read and answered";
  }
  EXPECT_TRUE(eventually([&] { return metric(s.server, SM_CONN_BUFFER_BYTES) == 0; }));
}

// Idle connections hold a small first read buffer and no pipeline slots; a pipelined run of large batch writes
// enlarges its slots only while it runs, so afterwards a connection holds at most its grown read buffer, its slots
// and its reply buffers; closed connections give back everything. Before the mend each connection took a full-size
// read buffer and all 128 slots at once, and every slot kept its enlarged buffers for the connection's life.
TEST_P(ServerMemory, BuffersFollowTheTrafficAndGoBackAtTheEndOfARunAndAtClose) {
  constexpr int CONNS = 4, BATCHES = 8;
  EngineUnderTest t(model([](NodeConfig& c) { c.unauthenticated_role = LEDGER_ROLE_LEDGER_OPERATOR; }));
  ASSERT_TRUE(server_leader_pipeline_enabled(t.e()));
  ServerUnderTest s(t.e(), SERVER_MODE_CLIENT);
  std::vector<std::unique_ptr<Client>> conns;
  for (int i = 0; i < CONNS; i++) {
    conns.push_back(std::make_unique<Client>(s.port()));
    EXPECT_EQ(conns.back()->request(MSG_PING).type, MSG_REPLY_OK);
  }
  // Full-size batches of transfers between accounts that do not exist: each is answered item by item.
  std::vector<TransferRequest> items(WIRE_BATCH_MAX);
  for (uint32_t i = 0; i < WIRE_BATCH_MAX; i++) {
    items[i].txn_id_len = uint8_t(snprintf(items[i].txn_id, sizeof(items[i].txn_id), "abuse-%u", i));
    items[i].ledger_id = 1;
    items[i].currency_id = 840;
    items[i].debit_account_id[0] = 1;
    items[i].credit_account_id[0] = 2;
    items[i].amount = 1;
  }
  std::vector<uint8_t> payload(WIRE_TRANSFER_BATCH_MAX_BYTES);
  uint32_t len = 0;
  wire_encode_transfer_batch(items.data(), WIRE_BATCH_MAX, payload.data(), uint32_t(payload.size()), &len);
  std::vector<uint8_t> one = frame(MSG_TRANSFER_BATCH, payload);
  uint64_t idle_bytes = metric(s.server, SM_CONN_BUFFER_BYTES);
  EXPECT_LE(idle_bytes, uint64_t(CONNS) * (CONN_REQ_FIRST_BYTES + CONN_REPLY_BUF));
  std::vector<std::thread> clients;
  for (int i = 0; i < CONNS; i++) {
    clients.emplace_back([&, i] {
      std::vector<uint8_t> burst;
      for (int b = 0; b < BATCHES; b++)
        burst.insert(burst.end(), one.begin(), one.end());
      std::thread writer([&] { conns[i]->send_bytes(burst); });
      for (int b = 0; b < BATCHES; b++) {
        Reply r;
        EXPECT_TRUE(conns[i]->read_reply(&r, 60000)) << i << " " << b;
        EXPECT_EQ(r.type, MSG_REPLY_OK) << r.status << " " << r.text;
      }
      writer.join();
    });
  }
  for (std::thread& c : clients)
    c.join();
  // Per connection at most: a read buffer grown to one batch frame, the slots, a reply buffer of each kind.
  uint64_t per_conn_bound = 2 * uint64_t(CONN_REPLY_BUF) + uint64_t(CONN_PIPELINE_SLOTS) * sizeof(ConnBatchReq) +
                            2 * uint64_t(CONN_REPLY_BUF);
  EXPECT_TRUE(eventually([&] { return metric(s.server, SM_CONN_BUFFER_BYTES) <= CONNS * per_conn_bound; }))
      << metric(s.server, SM_CONN_BUFFER_BYTES);
  conns.clear();
  EXPECT_TRUE(eventually([&] { return metric(s.server, SM_CONN_BUFFER_BYTES) == 0; }))
      << metric(s.server, SM_CONN_BUFFER_BYTES);
}

}  // namespace
