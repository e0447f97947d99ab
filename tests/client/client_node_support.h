// Shared by the client tests that need a real node: an engine and its client server in-process on 127.0.0.1
// (every connection acts as cluster admin, no authentication), a connected client handle, the server's request
// counter (so a test can prove that a refused call sent nothing) and a seeded registry with accounts to move money.
// Users: test_client_requests*.cpp and the batching and leader-following client tests.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <functional>
#include <string>

#include "foundation/ledger_registry_records.h"
#include "foundation/ledger_role.h"
#include "kavrin_client.h"
#include "server/ledger_server.h"
#include "server/server_test_support.h"

namespace clienttest {

constexpr int32_t NODE_IO_TIMEOUT_MS = 10000;

// A started node serving the client port; tweak adjusts the configuration on top of the admin role.
struct NodeUnderTest {
  servertest::EngineUnderTest engine;
  servertest::ServerUnderTest server;
  explicit NodeUnderTest(const std::function<void(NodeConfig&)>& tweak = nullptr)
      : engine([tweak](NodeConfig& c) {
          c.unauthenticated_role = LEDGER_ROLE_CLUSTER_ADMIN;
          if (tweak) tweak(c);
        }),
        server(engine.e(), SERVER_MODE_CLIENT) {}
  uint16_t port() const { return server.port(); }
  LedgerEngine* e() { return engine.e(); }
  // Requests the server has dispatched; counted before their reply is sent, so it is settled once a reply is read.
  uint64_t requests() const {
    ServerMetrics m;
    memset(&m, 0, sizeof(m));
    server_get_metrics(server.server, &m);
    return m.v[SM_REQUESTS];
  }
};

inline KavrinClientOptions node_options(uint16_t port) {
  KavrinClientOptions o;
  kavrin_client_options_defaults(&o);
  o.host = "127.0.0.1";
  o.port = port;
  o.connect_timeout_ms = NODE_IO_TIMEOUT_MS;
  o.read_timeout_ms = NODE_IO_TIMEOUT_MS;
  o.write_timeout_ms = NODE_IO_TIMEOUT_MS;
  return o;
}

// A client handle, closed at scope end; connected when a port is given.
struct ClientUnderTest {
  KavrinClientHandle h;
  ClientUnderTest() { kavrin_client_init(&h); }
  explicit ClientUnderTest(uint16_t port) : ClientUnderTest() {
    KavrinClientOptions o = node_options(port);
    EXPECT_EQ(kavrin_client_connect(&h, &o), 0) << kavrin_client_last_error(&h);
  }
  ~ClientUnderTest() { kavrin_client_close(&h); }
  ClientUnderTest(const ClientUnderTest&) = delete;
  ClientUnderTest& operator=(const ClientUnderTest&) = delete;
  KavrinClientHandle* operator->() { return &h; }
  KavrinClientHandle* get() { return &h; }
  std::string error() const { return kavrin_client_last_error(&h); }
  int32_t status() const { return kavrin_client_last_status(&h); }
};

// A node with one connected client.
struct ConnectedNode {
  NodeUnderTest node;
  ClientUnderTest client;
  explicit ConnectedNode(const std::function<void(NodeConfig&)>& tweak = nullptr) : node(tweak), client(node.port()) {}
  KavrinClientHandle* h() { return client.get(); }
};

// The seeded registry: currency 840 at scale 2, a plain ledger and a position-settlement ledger (tiers 1 and 2).
constexpr uint32_t CURRENCY = 840;
constexpr uint32_t LEDGER = 1;
constexpr uint32_t TIERED_LEDGER = 2;
constexpr uint32_t SOURCE = 0;          // transfers name no registered source
constexpr uint64_t PLAIN_ACCOUNTS = 6;  // accounts 1..6 on LEDGER
constexpr uint64_t DEBIT_POSITION = 11, CREDIT_POSITION = 12, DEBIT_SETTLEMENT = 21, CREDIT_SETTLEMENT = 22;
constexpr uint64_t RESERVE_TTL_NS = 600ull * 1000000000ull;  // no reservation expires during a test

inline KavrinU128 account_id(uint64_t n) { return kavrin_u128(n * 7919, n); }
inline KavrinAccountKey key_of(uint64_t n, uint32_t ledger = LEDGER) {
  return KavrinAccountKey{ledger, CURRENCY, account_id(n)};
}

inline KavrinTransfer transfer_of(const std::string& txn, uint64_t debit, uint64_t credit, int64_t amount) {
  KavrinTransfer t;
  memset(&t, 0, sizeof(t));
  t.source_id = SOURCE;
  t.ledger_id = LEDGER;
  t.currency = CURRENCY;
  t.debit_account_id = account_id(debit);
  t.credit_account_id = account_id(credit);
  t.amount = amount;
  snprintf(t.txn_id, sizeof(t.txn_id), "%s", txn.c_str());
  return t;
}

inline KavrinTieredTransfer tiered_of(const std::string& txn, int64_t amount) {
  KavrinTieredTransfer t;
  memset(&t, 0, sizeof(t));
  t.source_id = SOURCE;
  t.ledger_id = TIERED_LEDGER;
  t.currency = CURRENCY;
  t.amount = amount;
  snprintf(t.txn_id, sizeof(t.txn_id), "%s", txn.c_str());
  t.debit_position = account_id(DEBIT_POSITION);
  t.credit_position = account_id(CREDIT_POSITION);
  t.debit_settlement = account_id(DEBIT_SETTLEMENT);
  t.credit_settlement = account_id(CREDIT_SETTLEMENT);
  return t;
}

// The compact transfer id a key names, as the library derives it.
inline std::string derived_id(const char* txn, uint32_t ledger = LEDGER) {
  uint8_t id[KAVRIN_TRANSFER_ID_BYTES] = {};
  EXPECT_EQ(kavrin_derive_transfer_id(SOURCE, ledger, CURRENCY, txn, id), 0) << txn;
  return std::string(reinterpret_cast<const char*>(id), sizeof(id));
}
inline std::string id_bytes(const uint8_t* id) {
  return std::string(reinterpret_cast<const char*>(id), KAVRIN_TRANSFER_ID_BYTES);
}

inline KavrinAccount account_of(uint64_t n, uint32_t ledger, uint16_t tier) {
  KavrinAccount a;
  memset(&a, 0, sizeof(a));
  a.account_id = account_id(n);
  a.ledger = ledger;
  a.currency = CURRENCY;
  a.tier = tier;
  a.limit_low = -1000000000000LL;
  a.limit_high = 1000000000000LL;
  return a;
}

// Registers the currency and both ledgers and creates every account above through the library.
inline void seed(KavrinClientHandle* h) {
  CurrencyRecord currency{};
  currency.numeric = CURRENCY;
  memcpy(currency.alpha, "USD", 3);
  currency.scale = 2;
  currency.active = 1;
  uint8_t currency_bytes[CURRENCY_RECORD_SIZE];
  currency_record_encode(&currency, currency_bytes);
  EXPECT_EQ(kavrin_create_currency(h, currency_bytes, nullptr), 0) << kavrin_client_last_error(h);
  for (uint32_t ledger_id : {LEDGER, TIERED_LEDGER}) {
    LedgerRecord ledger{};
    ledger.ledger_id = ledger_id;
    ledger.currency = CURRENCY;
    ledger.active = 1;
    ledger.reserve_ttl_ns = RESERVE_TTL_NS;
    if (ledger_id == TIERED_LEDGER) {
      ledger.mode = 1;  // position-settlement
      ledger.position_tier = 1;
      ledger.settlement_tier = 2;
    }
    uint8_t ledger_bytes[LEDGER_RECORD_SIZE];
    ledger_record_encode(&ledger, ledger_bytes);
    EXPECT_EQ(kavrin_create_ledger(h, ledger_bytes, nullptr), 0) << kavrin_client_last_error(h);
  }
  for (uint64_t n = 1; n <= PLAIN_ACCOUNTS; n++) {
    KavrinAccount a = account_of(n, LEDGER, 0);
    EXPECT_EQ(kavrin_create_account(h, &a), 0) << kavrin_client_last_error(h);
  }
  for (uint64_t n : {DEBIT_POSITION, CREDIT_POSITION, DEBIT_SETTLEMENT, CREDIT_SETTLEMENT}) {
    KavrinAccount a = account_of(n, TIERED_LEDGER, n < 20 ? 1 : 2);
    EXPECT_EQ(kavrin_create_account(h, &a), 0) << kavrin_client_last_error(h);
  }
}

// Room for full 1024-item batches: WAL frames and segments large enough, and transfers for several of them.
inline void large_batches(NodeConfig& c) {
  c.wal_max_payload_bytes = 1u << 20;
  c.wal_segment_bytes = 8u << 20;
  c.max_transfers = 40000;
}

// A node with one connected client and the seeded registry.
struct SeededNode : ConnectedNode {
  explicit SeededNode(const std::function<void(NodeConfig&)>& tweak = nullptr) : ConnectedNode(tweak) { seed(h()); }
};

}  // namespace clienttest
