// A server stop under both ingress models: every request the server had already admitted is answered before its
// connection closes (a write held in the dispatch while the stop begins, pipelined batch writes of a load going
// through the leader ingress batcher), a frame read once the stop began is refused with a retryable answer, and
// after a restart exactly the writes answered OK are in the ledger.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/engine_test_support.h"
#include "foundation/ledger_role.h"
#include "server/ledger_server_internal.h"
#include "server/ledger_wire_payload.h"
#include "server_test_support.h"

namespace {

using servertest::Client;
using servertest::EngineUnderTest;
using servertest::frame;
using servertest::Reply;

class ServerDrain : public servertest::IngressModelTest {};
SERVERTEST_BOTH_INGRESS_MODELS(ServerDrain);

constexpr uint32_t LEDGER = 1;

void create_accounts(LedgerEngine* e, uint64_t first, uint64_t last) {
  for (uint64_t id = first; id <= last; id++) {
    AccountCreateRequest r = enginetest::create_req(id, LEDGER);
    ASSERT_EQ(engine_create_account(e, &r), OK) << id;
  }
}

int64_t debits_posted(LedgerEngine* e, uint64_t id) {
  AccountRecord rec;
  if (!enginetest::find_account(e, enginetest::key_of(id, LEDGER), &rec)) return -1;
  return int64_t(get_u64le(rec.bytes + AccountRecord::DEBITS_POSTED));
}

// A transfer batch frame of count transfers of 1 from account debit to account credit, txn ids tag-0, tag-1, ...
std::vector<uint8_t> transfer_batch(const std::string& tag, uint32_t count, uint64_t debit, uint64_t credit) {
  std::vector<TransferRequest> reqs(count);
  for (uint32_t i = 0; i < count; i++) {
    TransferRequest& r = reqs[i];
    r.txn_id_len = uint8_t(snprintf(r.txn_id, sizeof(r.txn_id), "%s-%u", tag.c_str(), i));
    r.ledger_id = LEDGER;
    r.currency_id = 840;
    AccountCreateRequest d = enginetest::create_req(debit, LEDGER), c = enginetest::create_req(credit, LEDGER);
    memcpy(r.debit_account_id, d.account_id, 16);
    memcpy(r.credit_account_id, c.account_id, 16);
    r.amount = 1;
  }
  std::vector<uint8_t> payload(WIRE_BATCH_COUNT_SIZE + size_t(count) * WIRE_TRANSFER_RECORD_SIZE);
  uint32_t len = 0;
  wire_encode_transfer_batch(reqs.data(), count, payload.data(), uint32_t(payload.size()), &len);
  payload.resize(len);
  return frame(MSG_TRANSFER_BATCH, payload);
}

// The items of an OK reply to a batch write that were applied (status OK); -1 for any other reply.
int applied_items(const Reply& r) {
  if (r.type != MSG_REPLY_OK || r.payload.size() < 4) return -1;
  uint32_t n = get_u32le(r.payload.data());
  if (r.payload.size() < 4 + 4 * size_t(n)) return -1;
  int applied = 0;
  for (uint32_t i = 0; i < n; i++)
    applied += get_u32le(r.payload.data() + 4 + 4 * i) == OK ? 1 : 0;
  return applied;
}

bool is_stop_refusal(const Reply& r) {
  return r.type == MSG_REPLY_ERROR && r.status == ERR_CAPACITY && ledger_status_is_retryable(r.status) &&
         r.text.find("server stopping") != std::string::npos;
}

// Reopens the engine over the same directory (as after a restart of the node).
void restart(EngineUnderTest& t, const std::function<void(NodeConfig&)>& tweak) {
  t.engine.reset();
  NodeConfig c = opentest::test_config(t.dir.path);
  c.server_event_threads = 0;
  tweak(c);
  t.engine = opentest::open_engine(c);
}

// The dispatch seam holds the first transfer batch until the test lets it go.
std::mutex g_hold_mutex;
std::condition_variable g_hold_cv;
bool g_hold_entered = false, g_hold_release = false;

void hold_transfer_batch(uint8_t type) {
  if (type != MSG_TRANSFER_BATCH) return;
  std::unique_lock<std::mutex> lock(g_hold_mutex);
  if (g_hold_entered) return;
  g_hold_entered = true;
  g_hold_cv.notify_all();
  g_hold_cv.wait(lock, [] { return g_hold_release; });
}

// A write already in the dispatch when the stop begins is answered OK and is there after a restart; a frame still
// arriving when the stop began is answered with a retryable refusal once it is whole; an idle connection is closed.
// Before the drain, the stop shut every socket down at once: the held write was applied and its answer lost, and
// the late frame was never answered.
TEST_P(ServerDrain, TheWriteInTheDispatchIsAnsweredAndALateFrameIsRefused) {
  auto tweak = model([](NodeConfig& c) {
    c.unauthenticated_role = LEDGER_ROLE_LEDGER_OPERATOR;
    c.batch_max_count = 1;  // no grouping: a batch write takes the path through the dispatch seam
  });
  EngineUnderTest t(tweak);
  create_accounts(t.e(), 1, 2);
  LedgerServer* s = server_create_mode(t.e(), 0, SERVER_MODE_CLIENT);
  ASSERT_EQ(server_start(s), 0);
  {
    std::lock_guard<std::mutex> lock(g_hold_mutex);
    g_hold_entered = g_hold_release = false;
  }
  server_test_set_dispatch_hook(hold_transfer_batch);
  Client writer(server_port(s)), late(server_port(s)), idle(server_port(s));
  EXPECT_EQ(idle.request(MSG_PING).type, MSG_REPLY_OK);
  std::vector<uint8_t> ping = frame(MSG_PING);
  late.send_bytes(std::vector<uint8_t>(ping.begin(), ping.begin() + 12));
  writer.send_bytes(transfer_batch("held", 3, 1, 2));
  {
    std::unique_lock<std::mutex> lock(g_hold_mutex);
    ASSERT_TRUE(g_hold_cv.wait_for(lock, std::chrono::seconds(10), [] { return g_hold_entered; }));
  }
  std::thread stopper([&] { server_stop(s); });
  // The stop is under way once the idle connection is closed.
  EXPECT_TRUE(idle.closed_without_bytes());
  late.send_bytes(std::vector<uint8_t>(ping.begin() + 12, ping.end()));
  Reply refused;
  EXPECT_TRUE(late.read_reply(&refused));
  EXPECT_TRUE(is_stop_refusal(refused)) << refused.status << " " << refused.text;
  EXPECT_TRUE(late.closed_without_bytes());
  {
    std::lock_guard<std::mutex> lock(g_hold_mutex);
    g_hold_release = true;
  }
  g_hold_cv.notify_all();
  Reply answered;
  EXPECT_TRUE(writer.read_reply(&answered));
  EXPECT_EQ(applied_items(answered), 3);
  EXPECT_TRUE(writer.closed_without_bytes());
  stopper.join();
  server_test_set_dispatch_hook(nullptr);
  server_free(s);
  restart(t, tweak);
  EXPECT_EQ(debits_posted(t.e(), 1), 3);
}

// A load of pipelined batch writes on many connections, grouped by the leader ingress batcher (and, under the event
// loop, run on dispatch workers), stopped in the middle: every connection reads until its server side closes. Each
// writer debits its own account, so after a restart each account must hold exactly the transfers answered OK: a
// write that ran without its answer reaching the client shows up as one debit too many.
TEST_P(ServerDrain, EveryAdmittedWriteOfAStoppedLoadIsAnswered) {
  constexpr int WRITERS = 12, BURST = 4, ITEMS = 4;
  auto tweak = model([](NodeConfig& c) { c.unauthenticated_role = LEDGER_ROLE_LEDGER_OPERATOR; });
  EngineUnderTest t(tweak);
  ASSERT_TRUE(server_leader_pipeline_enabled(t.e()));
  create_accounts(t.e(), 1, 1 + WRITERS);
  LedgerServer* s = server_create_mode(t.e(), 0, SERVER_MODE_CLIENT);
  ASSERT_EQ(server_start(s), 0);
  std::atomic<int> answered_ok{0};
  std::vector<int> acked(WRITERS, 0), refusals(WRITERS, 0);
  std::vector<std::unique_ptr<Client>> conns;
  for (int w = 0; w < WRITERS; w++)
    conns.push_back(std::make_unique<Client>(server_port(s)));
  std::vector<std::thread> writers;
  for (int w = 0; w < WRITERS; w++) {
    writers.emplace_back([&, w] {
      Client& c = *conns[w];
      bool open = true;
      for (int round = 0; round < 100000 && open; round++) {  // bounded; ends when the server closes
        std::vector<uint8_t> burst;
        for (int b = 0; b < BURST; b++) {
          std::vector<uint8_t> f = transfer_batch("w" + std::to_string(w) + "-" + std::to_string(round * BURST + b),
                                                  ITEMS, 2 + uint64_t(w), 1);
          burst.insert(burst.end(), f.begin(), f.end());
        }
        c.send_bytes(burst);
        for (int b = 0; b < BURST && open; b++) {
          Reply r;
          open = c.read_reply(&r, 30000);
          if (!open) break;
          int applied = applied_items(r);
          if (applied >= 0) {
            acked[w] += applied;
            answered_ok += applied;
          } else if (is_stop_refusal(r)) {
            refusals[w]++;
          } else {
            ADD_FAILURE() << "writer " << w << ": " << r.status << " " << r.text;
          }
        }
      }
    });
  }
  for (int i = 0; i < 20000 && answered_ok.load() < WRITERS * BURST * ITEMS * 4; i++)
    usleep(1000);
  server_stop(s);
  for (std::thread& th : writers)
    th.join();
  server_free(s);
  EXPECT_GT(answered_ok.load(), 0);
  restart(t, tweak);
  for (int w = 0; w < WRITERS; w++)
    EXPECT_EQ(debits_posted(t.e(), 2 + uint64_t(w)), acked[w]) << "writer " << w << ", refused " << refusals[w];
}

}  // namespace
