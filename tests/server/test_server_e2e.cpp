// A client speaking the wire protocol to a started node's client port: registries, accounts, transfers with their
// retries and two-phase forms, every request id this server serves, the ids it does not serve yet, malformed
// requests on a connection that goes on serving, and many single-transfer clients grouped into few engine calls.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cluster/ledger_cluster.h"
#include "foundation/ledger_registry_records.h"
#include "foundation/ledger_role.h"
#include "server/ledger_wire_payload.h"
#include "server_test_support.h"
#include "support/cluster_role.h"
#include "wal/wal.h"

namespace {

using servertest::Client;
using servertest::EngineUnderTest;
using servertest::Reply;
using servertest::ServerUnderTest;

using servertest::u32s;

std::vector<uint8_t> u64s(std::vector<uint8_t> out, std::initializer_list<uint64_t> values) {
  for (uint64_t v : values) {
    uint8_t b[8];
    put_u64le(b, v);
    out.insert(out.end(), b, b + 8);
  }
  return out;
}

AccountCreateRequest account(uint64_t id) {
  AccountCreateRequest r{};
  put_u64le(r.account_id, id);
  put_u64le(r.account_id + 8, id * 7919);
  r.ledger = 1;
  r.currency = 840;
  r.limit_low = -1000000;
  r.limit_high = 1000000;
  return r;
}

// A create_account_batch payload of accounts first .. first + n - 1.
std::vector<uint8_t> account_batch(uint64_t first, uint32_t n) {
  std::vector<uint8_t> out = u32s({n});
  for (uint64_t id = first; id < first + n; id++) {
    uint8_t rec[WIRE_ACCOUNT_RECORD_SIZE];
    AccountCreateRequest a = account(id);
    wire_encode_account(&a, rec);
    out.insert(out.end(), rec, rec + sizeof(rec));
  }
  return out;
}

std::vector<uint8_t> transfers(const std::vector<TransferRequest>& reqs) {
  std::vector<uint8_t> out(4 + 128 * reqs.size());
  uint32_t len = 0;
  wire_encode_transfer_batch(reqs.data(), uint32_t(reqs.size()), out.data(), uint32_t(out.size()), &len);
  EXPECT_EQ(len, out.size());
  return out;
}

TransferRequest transfer(const std::string& txn, uint64_t debit, uint64_t credit, int64_t amount) {
  TransferRequest r{};
  memcpy(r.txn_id, txn.data(), txn.size());
  r.txn_id_len = uint8_t(txn.size());
  r.ledger_id = 1;
  r.currency_id = 840;
  AccountCreateRequest d = account(debit), c = account(credit);
  memcpy(r.debit_account_id, d.account_id, 16);
  memcpy(r.credit_account_id, c.account_id, 16);
  r.amount = amount;
  return r;
}

struct Item {
  uint32_t status;
  std::vector<uint8_t> bytes;  // the 96-byte result record
  const uint8_t* record = nullptr;
};
std::vector<Item> batch_items(const Reply& r) {
  std::vector<Item> out;
  if (r.type != MSG_REPLY_OK || r.payload.size() < 4) return out;
  uint32_t n = get_u32le(r.payload.data());
  EXPECT_EQ(r.payload.size(), 4 + 100 * size_t(n));
  for (uint32_t i = 0; i < n; i++)
    out.push_back(Item{
        get_u32le(r.payload.data() + 4 + 4 * i),
        std::vector<uint8_t>(r.payload.begin() + 4 + 4 * n + 96 * i, r.payload.begin() + 4 + 4 * n + 96 * (i + 1))});
  for (Item& it : out)
    it.record = it.bytes.data();
  return out;
}

int64_t credit_posted(const Item& it) { return int64_t(get_u64le(it.record + 0x28)); }
int64_t debit_posted(const Item& it) { return int64_t(get_u64le(it.record + 0x18)); }

// Every test runs under both ingress models.
class ServerEndToEnd : public servertest::IngressModelTest {};
SERVERTEST_BOTH_INGRESS_MODELS(ServerEndToEnd);

struct Node {
  EngineUnderTest t{[](NodeConfig& c) {
    c.unauthenticated_role = LEDGER_ROLE_CLUSTER_ADMIN;  // no authentication yet: every client acts as an admin
    c.batch_window_ns = 100000;
    ServerEndToEnd::use_model(c);
  }};
  ServerUnderTest server{t.e(), SERVER_MODE_CLIENT};
};

TEST_P(ServerEndToEnd, RegistriesAccountsAndTransfersOverTheWire) {
  Node node;
  Client c(node.server.port());
  auto ok = [&](uint8_t type, const std::vector<uint8_t>& payload, size_t size) {
    Reply r = c.request(type, payload);
    EXPECT_EQ(r.type, MSG_REPLY_OK) << "id " << unsigned(type) << ": " << r.status << " " << r.text;
    EXPECT_EQ(r.payload.size(), size) << "id " << unsigned(type);
    return r;
  };
  ok(MSG_PING, {}, 0);
  // Currency, ledger (created twice: the second answers the registered record), source and its allow list.
  CurrencyRecord cur{};
  cur.numeric = 840;
  memcpy(cur.alpha, "USD", 3);
  cur.scale = 2;
  std::vector<uint8_t> cur_bytes(CURRENCY_RECORD_SIZE);
  currency_record_encode(&cur, cur_bytes.data());
  ok(MSG_CURRENCY_CREATE, cur_bytes, 64);
  ok(MSG_CURRENCY_GET, u32s({840, 0}), 64);
  ok(MSG_CURRENCY_SET_ACTIVE, u32s({840, 1}), 64);
  EXPECT_GE(ok(MSG_CURRENCY_LIST, {}, c.request(MSG_CURRENCY_LIST).payload.size()).payload.size(), 4u + 64u);
  LedgerRecord led{};
  led.ledger_id = 1;
  led.currency = 840;
  std::vector<uint8_t> led_bytes(LEDGER_RECORD_SIZE);
  ledger_record_encode(&led, led_bytes.data());
  Reply first = ok(MSG_LEDGER_CREATE, led_bytes, 40);
  Reply again = ok(MSG_LEDGER_CREATE, led_bytes, 40);
  EXPECT_EQ(first.payload, again.payload);
  ok(MSG_LEDGER_GET, u32s({1, 0}), 40);
  EXPECT_EQ(get_u32le(c.request(MSG_LEDGER_LIST).payload.data()), 1u);
  SourceRecord src{};
  memcpy(src.alpha, "BANK", 4);
  std::vector<uint8_t> src_bytes(SOURCE_RECORD_SIZE);
  source_record_encode(&src, src_bytes.data());
  uint32_t source = get_u32le(ok(MSG_SOURCE_CREATE, src_bytes, 64).payload.data());
  ok(MSG_SOURCE_GET, u32s({source, 0}), 64);
  ok(MSG_SOURCE_SET_ACTIVE, u32s({source, 1}), 64);
  EXPECT_EQ(get_u32le(c.request(MSG_SOURCE_LIST).payload.data()), 1u);
  ok(MSG_LEDGER_ADD_SOURCE, u32s({1, source}), 0);
  EXPECT_EQ(ok(MSG_LEDGER_LIST_SOURCES, u32s({1, 0}), 8).payload, u32s({1, source}));
  ok(MSG_LEDGER_REMOVE_SOURCE, u32s({1, source}), 0);
  ok(MSG_LEDGER_SET_EXPIRY, u64s(u32s({1, 0}), {60000000000ULL}), 0);
  ok(MSG_LEDGER_SET_MAX_AMOUNT, u64s(u32s({1, 0}), {1000000}), 0);
  // Accounts: created, created again (answered 0, nothing written), a limit raised, the active flag set.
  std::vector<uint8_t> accounts = account_batch(1, 4);
  EXPECT_EQ(ok(MSG_CREATE_ACCOUNT_BATCH, accounts, 20).payload, u32s({4, 0, 0, 0, 0}));
  EXPECT_EQ(ok(MSG_CREATE_ACCOUNT_BATCH, accounts, 20).payload, u32s({4, 0, 0, 0, 0}));
  AccountUpdateRequest up{};
  AccountCreateRequest a1 = account(1);
  up.key = AccountKey{get_u64le(a1.account_id), get_u64le(a1.account_id + 8), 1, 840};
  up.kind = 1;
  up.new_limit_low = -2000000;
  std::vector<uint8_t> up_bytes(WIRE_ACCOUNT_UPDATE_SIZE);
  wire_encode_account_update(&up, up_bytes.data());
  ok(MSG_UPDATE_ACCOUNT, up_bytes, 0);
  // The high limit as a client sends it: the value at 0x20 with kind 2.
  up.kind = 2;
  up.new_limit_low = 3000000;
  wire_encode_account_update(&up, up_bytes.data());
  EXPECT_EQ(get_u64le(up_bytes.data() + 40), 0u);
  ok(MSG_UPDATE_ACCOUNT, up_bytes, 0);
  {
    AccountRecord rec{};
    AccountSlab* slab =
        ledger_account_slab_at(&node.t.e()->accounts, ledger_account_slab_id(&node.t.e()->accounts, &up.key));
    ledger_account_slab_lock(slab);
    AccountRecord* found = ledger_account_slab_find_exact(slab, &up.key);
    if (found != nullptr) rec = *found;
    ledger_account_slab_unlock(slab);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(int64_t(acct_get_u64(&rec, AccountRecord::LIMIT_LOW)), -2000000);
    EXPECT_EQ(int64_t(acct_get_u64(&rec, AccountRecord::LIMIT_HIGH)), 3000000);
  }
  std::vector<uint8_t> active(48);
  wire_account_key_encode(active.data(), up.key);
  active[32] = 1;
  ok(MSG_ACCOUNT_SET_ACTIVE, active, 0);
  ok(MSG_REGISTRY_STRICT_MODE, {}, 0);
  ok(MSG_FEATURE_ACTIVATE, u32s({5}), 0);

  // Transfers: posted, retried (answered as before, no money moves twice), balances carried in the results.
  std::vector<uint8_t> posting = transfers({transfer("t-1", 1, 2, 100), transfer("t-2", 1, 3, 50)});
  std::vector<Item> items = batch_items(ok(MSG_TRANSFER_BATCH, posting, 4 + 200));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].status, uint32_t(OK));
  EXPECT_EQ(credit_posted(items[0]), 100);
  EXPECT_EQ(debit_posted(items[1]), -150);
  Reply retry = ok(MSG_TRANSFER_BATCH, posting, 4 + 200);
  std::vector<Item> again_items = batch_items(retry);
  ASSERT_EQ(again_items.size(), 2u);
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(memcmp(again_items[i].record + 0x38, items[i].record + 0x38, 32), 0);         // same identity
    EXPECT_EQ(get_u64le(again_items[i].record + 0x08), get_u64le(items[i].record + 0x08));  // same batch seq
  }
  std::vector<Item> third = batch_items(ok(MSG_TRANSFER_BATCH, transfers({transfer("t-3", 1, 2, 1)}), 104));
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(credit_posted(third[0]), 101);  // the retry moved nothing

  // Two-phase: a reservation committed by its identity, another rolled back.
  std::vector<Item> held =
      batch_items(ok(MSG_RESERVE_BATCH, transfers({transfer("r-1", 3, 4, 10), transfer("r-2", 3, 4, 20)}), 4 + 200));
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[0].status, uint32_t(OK));
  std::vector<uint8_t> commit = u32s({1}), rollback = u32s({1});
  commit.insert(commit.end(), held[0].record + 0x38, held[0].record + 0x38 + 32);
  rollback.insert(rollback.end(), held[1].record + 0x38, held[1].record + 0x38 + 32);
  std::vector<Item> committed = batch_items(ok(MSG_COMMIT_BATCH, commit, 104));
  EXPECT_EQ(committed[0].status, uint32_t(OK));
  EXPECT_EQ(credit_posted(committed[0]), 10);
  EXPECT_EQ(batch_items(ok(MSG_ROLLBACK_BATCH, rollback, 104))[0].status, uint32_t(OK));
  // The tiered forms reach the engine too: unknown accounts and reservations are answered per item.
  std::vector<uint8_t> tiered = u32s({1});
  tiered.resize(4 + 160, 0);
  tiered[4] = 2;
  tiered[5] = 'x';
  for (uint8_t id : {MSG_TIERED_TRANSFER_BATCH, MSG_TIERED_RESERVE_BATCH}) {
    Reply r = ok(id, tiered, 4 + 132);
    EXPECT_NE(get_u32le(r.payload.data() + 4), uint32_t(OK));
  }
  for (uint8_t id : {MSG_TIERED_COMMIT_BATCH, MSG_TIERED_ROLLBACK_BATCH}) {
    Reply r = ok(id, commit, 4 + 132);
    EXPECT_NE(get_u32le(r.payload.data() + 4), uint32_t(OK));
  }
  Reply lead = c.request(MSG_TRANSFER_LEADERSHIP, u32s({2}));
  EXPECT_EQ(lead.status, uint32_t(ERR_CONFIG));
  EXPECT_EQ(lead.text, "cannot transfer leadership to node 2: this node has no cluster peers");
}

TEST_P(ServerEndToEnd, RequestsNotServedYetAnswerUnknownAndBadInputLeavesTheConnectionServing) {
  Node node;
  Client c(node.server.port());
  for (uint8_t id : {86, 0, 119}) {
    Reply r = c.request(id, std::vector<uint8_t>(64, 0));
    EXPECT_EQ(r.status, uint32_t(ERR_CONFIG)) << unsigned(id);
    EXPECT_EQ(r.text, "unknown msg_type") << unsigned(id);
  }
  struct Case {
    uint8_t id;
    std::vector<uint8_t> payload;
    uint16_t flags;
    uint32_t status;
    const char* text;
  } cases[] = {
      {MSG_LEDGER_CREATE, std::vector<uint8_t>(39, 0), 0, ERR_WIRE_PARSE, "short payload"},
      {MSG_LEDGER_ADD_SOURCE, std::vector<uint8_t>(7, 0), 0, ERR_WIRE_PARSE, "payload size"},
      {MSG_UPDATE_ACCOUNT, std::vector<uint8_t>(63, 0), 0, ERR_WIRE_PARSE, "bad payload length"},
      {MSG_TRANSFER_BATCH, u32s({0}), 0, ERR_WIRE_PARSE, "invalid batch payload"},
      {MSG_COMMIT_BATCH, u32s({1025}), 0, ERR_WIRE_PARSE, "invalid batch payload"},
      {MSG_TRANSFER_LEADERSHIP, {1, 2, 3}, 0, ERR_WIRE_PARSE, "short payload (expected uint32 target_node_id)"},
      {MSG_LEDGER_CREATE, {}, WIRE_FLAG_DEADLINE, ERR_DEADLINE_EXCEEDED, "per-RPC deadline exceeded"},
  };
  for (const Case& k : cases) {
    Reply r = c.request(k.id, k.payload, k.flags);
    EXPECT_EQ(r.status, k.status) << unsigned(k.id);
    EXPECT_EQ(r.text, k.text) << unsigned(k.id);
  }
  EXPECT_EQ(get_u32le(c.request(MSG_LEDGER_LIST).payload.data()), 0u);  // nothing was written
  EXPECT_EQ(c.request(MSG_PING).type, MSG_REPLY_OK);
}

// Many clients each posting one transfer at a time: the batcher groups requests of different connections into one
// engine call. Neither an unreached minimum count nor a linger set far beyond the test holds a group back: each
// leaves as soon as the batcher is free, and every one runs once. Then, deterministically: while one client's commit
// is held in its WAL sync, the transfers every other client sends meanwhile queue, and once the sync is released they
// leave together as the next group, in one run.
TEST_P(ServerEndToEnd, ConcurrentSingleTransferClientsShareEngineCalls) {
  Node node;
  {
    Client admin(node.server.port());
    ASSERT_EQ(admin.request(MSG_CREATE_ACCOUNT_BATCH, account_batch(1, 64)).type, MSG_REPLY_OK);
  }
  constexpr int CLIENTS = 16, EACH = 40;
  LedgerEngine* e = node.t.e();
  LeaderIngressBatcher& b = e->leader_ingress;
  {
    std::lock_guard<std::mutex> hold(b.mutex);
    b.min_count = CLIENTS;
    b.linger_ns = 30ULL * 1000000000ULL;  // waited for, the 40 rounds would outlast the test's time-out
  }
  uint64_t groups0 = b.groups_formed.load(), grouped0 = b.requests_grouped.load();
  uint64_t runs0 = e->stage_ingress_runs_total.load();
  std::atomic<int> posted{0};
  std::vector<std::thread> threads;
  for (int n = 0; n < CLIENTS; n++) {
    threads.emplace_back([&, n] {
      Client c(node.server.port());
      for (int i = 0; i < EACH; i++) {
        std::string txn = "c" + std::to_string(n) + "-" + std::to_string(i);
        Reply r = c.request(MSG_TRANSFER_BATCH, transfers({transfer(txn, 1 + n, 33 + n, 1)}));
        if (r.type == MSG_REPLY_OK && get_u32le(r.payload.data() + 4) == OK) posted++;
      }
    });
  }
  for (std::thread& th : threads)
    th.join();
  EXPECT_EQ(posted.load(), CLIENTS * EACH);
  uint64_t groups = b.groups_formed.load() - groups0, grouped = b.requests_grouped.load() - grouped0;
  EXPECT_EQ(grouped, uint64_t(CLIENTS * EACH));
  EXPECT_GE(groups, uint64_t(EACH));
  EXPECT_EQ(e->stage_ingress_runs_total.load() - runs0, groups) << "each group runs once";

  // A node whose WAL never times a held sync out.
  EngineUnderTest held_t([](NodeConfig& c) {
    c.unauthenticated_role = LEDGER_ROLE_CLUSTER_ADMIN;
    c.batch_window_ns = 100000;
    c.wal_write_timeout_us = 0;
    ServerEndToEnd::use_model(c);
  });
  ServerUnderTest held_server{held_t.e(), SERVER_MODE_CLIENT};
  {
    Client admin(held_server.port());
    ASSERT_EQ(admin.request(MSG_CREATE_ACCOUNT_BATCH, account_batch(1, 64)).type, MSG_REPLY_OK);
  }
  LeaderIngressBatcher& hb = held_t.e()->leader_ingress;
  std::vector<std::unique_ptr<Client>> clients;
  for (int n = 0; n < CLIENTS; n++)
    clients.push_back(std::make_unique<Client>(held_server.port()));
  auto send_one = [&](int n) {
    std::string txn = "held-" + std::to_string(n);
    clients[n]->send_bytes(servertest::frame(MSG_TRANSFER_BATCH, transfers({transfer(txn, 1 + n, 33 + n, 1)})));
  };
  auto queued = [&] {
    std::lock_guard<std::mutex> lock(hb.mutex);
    return hb.queued;
  };
  // Polls every millisecond for at most five seconds.
  auto within_bound = [](auto cond) {
    for (int i = 0; i < 5000 && !cond(); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return cond();
  };
  groups0 = hb.groups_formed.load();
  runs0 = held_t.e()->stage_ingress_runs_total.load();
  {
    struct HeldSyncs {
      HeldSyncs() { g_wal_test_faults.hold_syncs.store(1); }
      ~HeldSyncs() { g_wal_test_faults.hold_syncs.store(0); }
    } held;
    uint64_t caught0 = g_wal_test_faults.holds_caught.load();
    send_one(0);
    ASSERT_TRUE(within_bound([&] {
      return g_wal_test_faults.holds_caught.load() > caught0 && hb.groups_formed.load() - groups0 == 1 && queued() == 0;
    })) << "the first transfer never reached its sync";
    for (int n = 1; n < CLIENTS; n++)
      send_one(n);
    ASSERT_TRUE(within_bound([&] { return queued() == uint32_t(CLIENTS - 1); }));
    EXPECT_EQ(hb.groups_formed.load() - groups0, 1u);
  }
  for (int n = 0; n < CLIENTS; n++) {
    Reply r;
    ASSERT_TRUE(clients[n]->read_reply(&r)) << n;
    ASSERT_EQ(r.type, MSG_REPLY_OK) << n;
    EXPECT_EQ(get_u32le(r.payload.data() + 4), uint32_t(OK)) << n;
  }
  EXPECT_EQ(hb.groups_formed.load() - groups0, 2u) << "the transfers sent during the held commit share one group";
  EXPECT_EQ(held_t.e()->stage_ingress_runs_total.load() - runs0, 2u);
}

// While one lives, the node's cluster state counts one peer and this node leads it in term 1, its barrier applied.
struct LeaderWithOnePeer {
  explicit LeaderWithOnePeer(LedgerEngine* e) : role(e->runtime.cluster, RAFT_ROLE_LEADER, 1, 1) {}
  test_support::ClusterRoleScope role;
};

// A run a follower (an authenticated peer) forwarded (flag 0x04, the last frame 0x05) executes in order on the
// leader: two frames carrying one transaction id run in separate engine calls, the second answered as the first,
// and money moves once.
TEST_P(ServerEndToEnd, AForwardedRunExecutesInOrderWithoutRepeatingAnIdentityInOneCall) {
  Node node;
  LeaderWithOnePeer clustered(node.t.e());
  ServerUnderTest fabric(node.t.e(), SERVER_MODE_FABRIC, "127.0.0.1", servertest::TRUSTED_PEERS);
  Client admin(node.server.port());
  ASSERT_EQ(admin.request(MSG_CREATE_ACCOUNT_BATCH, account_batch(1, 2)).type, MSG_REPLY_OK);
  Client peer(fabric.port());
  std::vector<uint8_t> run;
  const char* txns[] = {"f-1", "f-1", "f-2"};
  for (int i = 0; i < 3; i++) {
    uint16_t flags = WIRE_FLAG_PROXIED | (i == 2 ? WIRE_FLAG_CHUNK_LAST : 0);
    std::vector<uint8_t> f = servertest::frame(MSG_TRANSFER_BATCH, transfers({transfer(txns[i], 1, 2, 5)}), flags);
    run.insert(run.end(), f.begin(), f.end());
  }
  peer.send_bytes(run);
  std::vector<std::vector<Item>> answers;
  for (int i = 0; i < 3; i++) {
    Reply r;
    ASSERT_TRUE(peer.read_reply(&r)) << i;
    answers.push_back(batch_items(r));
    ASSERT_EQ(answers.back().size(), 1u) << i;
  }
  EXPECT_EQ(memcmp(answers[0][0].record + 0x38, answers[1][0].record + 0x38, 32), 0);
  EXPECT_EQ(get_u64le(answers[0][0].record + 0x08), get_u64le(answers[1][0].record + 0x08));
  EXPECT_EQ(credit_posted(answers[2][0]), 10);  // f-1 once, f-2 once
}

}  // namespace
