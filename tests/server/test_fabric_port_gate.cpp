// The fabric port and a connection that is not an authenticated cluster peer, over real sockets under both ingress
// models: every write the fabric port admits as a forwarded frame and every replication frame is refused with 35 and
// changes nothing (engine state, WAL and balances), whatever its flags; the refusals reach the audit hook; the
// connection keeps what a client would get (ping), and the client port keeps its read-only role.
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cluster/ledger_cluster.h"
#include "engine/ledger_engine.h"
#include "engine/ledger_engine_fingerprint.h"
#include "foundation/ledger_registry_records.h"
#include "foundation/ledger_role.h"
#include "server/ledger_wire_payload.h"
#include "server_test_support.h"
#include "support/cluster_role.h"
#include "wal/wal.h"

namespace {

using servertest::Client;
using servertest::EngineUnderTest;
using servertest::LogFile;
using servertest::Reply;
using servertest::ServerUnderTest;
using servertest::u32s;
using Bytes = std::vector<uint8_t>;

AccountCreateRequest account(uint64_t id) {
  AccountCreateRequest r{};
  put_u64le(r.account_id, id);
  r.ledger = 1;
  r.currency = 840;
  r.limit_low = -1000000;
  r.limit_high = 1000000;
  return r;
}

AccountKey key_of(uint64_t id) {
  AccountCreateRequest a = account(id);
  return AccountKey{get_u64le(a.account_id), get_u64le(a.account_id + 8), 1, 840};
}

Bytes account_batch(uint64_t first, uint32_t n) {
  Bytes out = u32s({n});
  for (uint64_t id = first; id < first + n; id++) {
    uint8_t rec[WIRE_ACCOUNT_RECORD_SIZE];
    AccountCreateRequest a = account(id);
    wire_encode_account(&a, rec);
    out.insert(out.end(), rec, rec + sizeof(rec));
  }
  return out;
}

Bytes transfer(const std::string& txn, uint64_t debit, uint64_t credit, int64_t amount) {
  TransferRequest r{};
  memcpy(r.txn_id, txn.data(), txn.size());
  r.txn_id_len = uint8_t(txn.size());
  r.ledger_id = 1;
  r.currency_id = 840;
  AccountCreateRequest d = account(debit), c = account(credit);
  memcpy(r.debit_account_id, d.account_id, 16);
  memcpy(r.credit_account_id, c.account_id, 16);
  r.amount = amount;
  Bytes out(4 + 128);
  uint32_t len = 0;
  wire_encode_transfer_batch(&r, 1, out.data(), uint32_t(out.size()), &len);
  return out;
}

Bytes currency(uint32_t numeric, const char* alpha) {
  CurrencyRecord cur{};
  cur.numeric = numeric;
  memcpy(cur.alpha, alpha, 3);
  cur.scale = 2;
  Bytes out(CURRENCY_RECORD_SIZE);
  currency_record_encode(&cur, out.data());
  return out;
}

Bytes ledger(uint32_t id) {
  LedgerRecord led{};
  led.ledger_id = id;
  led.currency = 840;
  Bytes out(LEDGER_RECORD_SIZE);
  ledger_record_encode(&led, out.data());
  return out;
}

Bytes source(const char* alpha) {
  SourceRecord src{};
  memcpy(src.alpha, alpha, strlen(alpha));
  Bytes out(SOURCE_RECORD_SIZE);
  source_record_encode(&src, out.data());
  return out;
}

Bytes account_key(uint64_t id, size_t size) {
  Bytes out(size, 0);
  wire_account_key_encode(out.data(), key_of(id));
  return out;
}

Bytes limit_update(uint64_t id) {
  AccountUpdateRequest up{};
  up.key = key_of(id);
  up.kind = 1;
  up.new_limit_low = -5;
  Bytes out(WIRE_ACCOUNT_UPDATE_SIZE);
  wire_encode_account_update(&up, out.data());
  return out;
}

Bytes with_u64(Bytes out, uint64_t v) {
  uint8_t b[8];
  put_u64le(b, v);
  out.insert(out.end(), b, b + 8);
  return out;
}

// Every write the fabric port admits as a forwarded frame, with a payload that would change state if it ran, and
// every replication and peer message the fabric port admits.
struct PeerFrame {
  const char* name;
  uint8_t id;
  Bytes payload;
  bool write;  // the fabric port admits it only with an internal flag
};
std::vector<PeerFrame> peer_frames() {
  Bytes reservation = u32s({1});
  reservation.resize(4 + 32, 0xAB);
  Bytes tiered = u32s({1});
  tiered.resize(4 + 160, 0);
  return {
      {"currency create", MSG_CURRENCY_CREATE, currency(978, "EUR"), true},
      {"currency set active", MSG_CURRENCY_SET_ACTIVE, u32s({840, 0}), true},
      {"ledger create", MSG_LEDGER_CREATE, ledger(2), true},
      {"ledger add source", MSG_LEDGER_ADD_SOURCE, u32s({1, 1}), true},
      {"ledger remove source", MSG_LEDGER_REMOVE_SOURCE, u32s({1, 1}), true},
      {"ledger set expiry", MSG_LEDGER_SET_EXPIRY, with_u64(u32s({1, 0}), 60000000000ULL), true},
      {"ledger set max amount", MSG_LEDGER_SET_MAX_AMOUNT, with_u64(u32s({1, 0}), 5), true},
      {"source create", MSG_SOURCE_CREATE, source("BANK"), true},
      {"source set active", MSG_SOURCE_SET_ACTIVE, u32s({1, 0}), true},
      {"account create", MSG_CREATE_ACCOUNT_BATCH, account_batch(3, 2), true},
      {"account update", MSG_UPDATE_ACCOUNT, limit_update(1), true},
      {"account set active", MSG_ACCOUNT_SET_ACTIVE, account_key(1, 48), true},
      {"transfer", MSG_TRANSFER_BATCH, transfer("fwd-1", 1, 2, 7), true},
      {"reserve", MSG_RESERVE_BATCH, transfer("fwd-2", 1, 2, 9), true},
      {"commit", MSG_COMMIT_BATCH, reservation, true},
      {"rollback", MSG_ROLLBACK_BATCH, reservation, true},
      {"tiered transfer", MSG_TIERED_TRANSFER_BATCH, tiered, true},
      {"tiered reserve", MSG_TIERED_RESERVE_BATCH, tiered, true},
      {"tiered commit", MSG_TIERED_COMMIT_BATCH, reservation, true},
      {"tiered rollback", MSG_TIERED_ROLLBACK_BATCH, reservation, true},
      {"registry strict mode", MSG_REGISTRY_STRICT_MODE, {}, true},
      {"feature activation", MSG_FEATURE_ACTIVATE, u32s({5}), true},
      {"export lease claim", MSG_EXPORT_LEASE_CLAIM, Bytes(32, 0), true},
      {"cluster reconfig", MSG_CLUSTER_RECONFIG, Bytes(64, 0), true},
      {"transfer leadership", MSG_TRANSFER_LEADERSHIP, u32s({2}), true},
      {"promote standby", MSG_CLUSTER_PROMOTE_STANDBY, u32s({2}), true},
      {"append entries", MSG_APPEND_ENTRIES, Bytes(80, 0), false},
      {"install snapshot", MSG_INSTALL_SNAPSHOT, Bytes(64, 0), false},
      {"chain lookup", MSG_CHAIN_LOOKUP, Bytes(16, 0), false},
      {"chain repair", MSG_CHAIN_REPAIR, Bytes(96, 0), false},
      {"migration offer", MSG_MIGRATION_OFFER, Bytes(48, 0), false},
      {"migration range pull", MSG_MIGRATION_RANGE_PULL, Bytes(32, 0), false},
      {"migration record digest", MSG_MIGRATION_RECORD_DIGEST, Bytes(32, 0), false},
      {"migration record pages", MSG_MIGRATION_RECORD_PAGES, Bytes(32, 0), false},
  };
}

// The credit account's posted balance in the reply to a one-transfer batch that was posted; -1 otherwise.
int64_t credit_posted(const Reply& r) {
  if (r.type != MSG_REPLY_OK || r.payload.size() != 4 + 100 || get_u32le(r.payload.data() + 4) != uint32_t(OK))
    return -1;
  return int64_t(get_u64le(r.payload.data() + 8 + 0x28));
}

// A node whose client port gives read-only: an administrator seeded it (currency 840, ledger 1, accounts 1 and 2,
// 100 moved from 1 to 2) on a connection made while anonymous clients were still admins.
class FabricPortGate : public servertest::IngressModelTest {};
SERVERTEST_BOTH_INGRESS_MODELS(FabricPortGate);

struct ReadOnlyNode {
  EngineUnderTest t{FabricPortGate::model([](NodeConfig& c) { c.unauthenticated_role = LEDGER_ROLE_CLUSTER_ADMIN; })};
  ServerUnderTest client_port{t.e(), SERVER_MODE_CLIENT};
  ServerUnderTest fabric_port{t.e(), SERVER_MODE_FABRIC};
  ReadOnlyNode() {
    Client admin(client_port.port());
    auto ok = [&](uint8_t id, const Bytes& payload) {
      Reply r = admin.request(id, payload);
      EXPECT_EQ(r.type, MSG_REPLY_OK) << "seed id " << unsigned(id) << ": " << r.status << " " << r.text;
      return r;
    };
    ok(MSG_CURRENCY_CREATE, currency(840, "USD"));
    ok(MSG_LEDGER_CREATE, ledger(1));
    ok(MSG_CREATE_ACCOUNT_BATCH, account_batch(1, 2));
    Reply moved = ok(MSG_TRANSFER_BATCH, transfer("seed-1", 1, 2, 100));
    EXPECT_EQ(moved.payload.size() >= 8 ? get_u32le(moved.payload.data() + 4) : 1u, uint32_t(OK));
    // Connections resolve their role when they are set up: from here on every new one is read-only.
    t.e()->config.unauthenticated_role = LEDGER_ROLE_READ_ONLY;
  }
};

// While one lives, the node's cluster state counts that many peers and this node leads them in term 1, its barrier
// applied (0: the node alone, as it was opened).
struct ClusterPeers {
  ClusterPeers(LedgerEngine* e, uint32_t peers) {
    if (peers != 0) role.emplace(e->runtime.cluster, RAFT_ROLE_LEADER, 1, peers);
  }
  std::optional<test_support::ClusterRoleScope> role;
};

// What a client can see of the node, and what it cannot change without the engine or the WAL noticing.
struct Observed {
  uint64_t fingerprint, wal_tail;
  Bytes currencies, ledgers, sources, balance1, balance2;
  bool operator==(const Observed&) const = default;
};
Observed observe(LedgerEngine* e, Client& reader) {
  Observed o;
  o.fingerprint = engine_state_fingerprint(e);
  o.wal_tail = wal_lane_assigned_seq(e->wal, 0);
  o.currencies = reader.request(MSG_CURRENCY_LIST).payload;
  o.ledgers = reader.request(MSG_LEDGER_LIST).payload;
  o.sources = reader.request(MSG_SOURCE_LIST).payload;
  o.balance1 = reader.request(MSG_GET_BALANCE, account_key(1, 32)).payload;
  o.balance2 = reader.request(MSG_GET_BALANCE, account_key(2, 32)).payload;
  return o;
}

TEST_P(FabricPortGate, ANonPeerIsRefusedEveryForwardedAndReplicationFrameAndChangesNothing) {
  ReadOnlyNode node;
  LedgerEngine* e = node.t.e();
  Client reader(node.client_port.port());
  Observed before = observe(e, reader);
  ASSERT_EQ(before.balance2.size(), 48u);
  ASSERT_EQ(get_u32le(before.currencies.data()), 1u);
  ASSERT_EQ(get_u32le(before.ledgers.data()), 1u);
  LogFile log(LOG_LEVEL_WARN);
  e->config.audit_log_enabled = 1;  // no audit log is open here: every append fails and says so, with its result
  const uint16_t FLAGS[] = {WIRE_FLAG_FABRIC, WIRE_FLAG_PROXIED, WIRE_FLAG_PROXIED | WIRE_FLAG_CHUNK_LAST,
                            WIRE_FLAG_FABRIC | WIRE_FLAG_PROXIED, 0};
  uint64_t rejections_before = e->auth_rejections[AUTH_REJECT_FABRIC_PEER].load();
  int sent = 0, refused = 0;
  // Held open until the log is read: a fabric connection's close is logged, and must not race the reading.
  std::vector<std::unique_ptr<Client>> outsiders;
  // The same whether the node has peers or not: the connection is not one of them.
  for (uint32_t peers : {0u, 1u}) {
    ClusterPeers clustered(e, peers);
    outsiders.push_back(std::make_unique<Client>(node.fabric_port.port()));
    Client& outsider = *outsiders.back();
    for (const PeerFrame& f : peer_frames()) {
      for (uint16_t flags : FLAGS) {
        SCOPED_TRACE(std::string(f.name) + " flags " + std::to_string(flags) + " peers " + std::to_string(peers));
        Reply r = outsider.request(f.id, f.payload, flags);
        sent++;
        ASSERT_EQ(r.type, MSG_REPLY_ERROR);
        if (flags == 0 && f.write) {
          // Without a flag a write is no fabric message at all: the port filter answers before the role gate.
          EXPECT_EQ(r.status, uint32_t(ERR_WRONG_MODE));
          EXPECT_EQ(r.text, "fabric port accepts only replication/proxy messages");
          continue;
        }
        EXPECT_EQ(r.status, uint32_t(ERR_PERMISSION));
        EXPECT_EQ(r.text.rfind("permission denied: ", 0), 0u) << r.text;
        EXPECT_NE(r.text.find("served only to an authenticated cluster peer; this connection is not one"),
                  std::string::npos)
            << r.text;
        refused++;
      }
    }
    // The connection is still served what a client may ask of the fabric port.
    EXPECT_EQ(outsider.request(MSG_PING).type, MSG_REPLY_OK);
    sent++;
  }
  e->config.audit_log_enabled = 0;
  EXPECT_EQ(log.count("audit_log_append failed for principal=(anonymous) op="), sent);
  EXPECT_EQ(log.count(" result=35"), refused);
  EXPECT_EQ(e->auth_rejections[AUTH_REJECT_FABRIC_PEER].load() - rejections_before, uint64_t(refused));
  outsiders.clear();
  EXPECT_TRUE(observe(e, reader) == before);
}

// Even an authenticated peer gets no forwarded frame served while the node has no peers; once it has one, the
// peer's forwarded write runs.
TEST_P(FabricPortGate, APeerlessNodeServesNoForwardedFrameEvenToAPeer) {
  ReadOnlyNode node;
  LedgerEngine* e = node.t.e();
  ServerUnderTest trusting(e, SERVER_MODE_FABRIC, "127.0.0.1", servertest::TRUSTED_PEERS);
  Client reader(node.client_port.port());
  Observed before = observe(e, reader);
  {
    Client peer(trusting.port());
    for (const PeerFrame& f : peer_frames()) {
      if (!f.write) continue;
      for (uint16_t flags : {uint16_t(WIRE_FLAG_FABRIC), uint16_t(WIRE_FLAG_PROXIED | WIRE_FLAG_CHUNK_LAST)}) {
        SCOPED_TRACE(std::string(f.name) + " flags " + std::to_string(flags));
        Reply r = peer.request(f.id, f.payload, flags);
        EXPECT_EQ(r.status, uint32_t(ERR_PERMISSION));
        EXPECT_NE(r.text.find("is a forwarded frame, and this node has no peers to forward it"), std::string::npos)
            << r.text;
      }
    }
  }
  EXPECT_TRUE(observe(e, reader) == before);
  {
    ClusterPeers clustered(e, 1);
    Client peer(trusting.port());
    Reply r = peer.request(MSG_CURRENCY_CREATE, currency(978, "EUR"), WIRE_FLAG_FABRIC);
    EXPECT_EQ(r.type, MSG_REPLY_OK) << r.status << " " << r.text;
  }
  EXPECT_EQ(get_u32le(reader.request(MSG_CURRENCY_LIST).payload.data()), 2u);
}

// A forwarded frame cannot ride along behind a plain write either: on the generic port an operator's pipelined run
// of a transfer and two frames of a forwarded chunk runs the transfer alone and refuses the chunk.
TEST_P(FabricPortGate, AForwardedFrameCannotJoinAPipelinedRunOfAClient) {
  ReadOnlyNode node;
  LedgerEngine* e = node.t.e();
  e->config.unauthenticated_role = LEDGER_ROLE_LEDGER_OPERATOR;
  ServerUnderTest generic(e, SERVER_MODE_GENERIC);
  Client operator_client(generic.port());
  Bytes run = servertest::frame(MSG_TRANSFER_BATCH, transfer("run-1", 1, 2, 1));
  for (uint16_t flags : {uint16_t(WIRE_FLAG_PROXIED), uint16_t(WIRE_FLAG_PROXIED | WIRE_FLAG_CHUNK_LAST)}) {
    Bytes f = servertest::frame(MSG_TRANSFER_BATCH, transfer("run-" + std::to_string(flags), 1, 2, 10), flags);
    run.insert(run.end(), f.begin(), f.end());
  }
  operator_client.send_bytes(run);
  Reply r[3];
  for (Reply& one : r)
    ASSERT_TRUE(operator_client.read_reply(&one));
  EXPECT_EQ(credit_posted(r[0]), 101);  // the seed's 100, then this 1
  for (int i = 1; i < 3; i++) {
    EXPECT_EQ(r[i].status, uint32_t(ERR_PERMISSION)) << i;
    EXPECT_NE(r[i].text.find("served only to an authenticated cluster peer"), std::string::npos) << r[i].text;
  }
  // Nothing of the chunk moved: the next transfer finds 101.
  EXPECT_EQ(credit_posted(operator_client.request(MSG_TRANSFER_BATCH, transfer("run-after", 1, 2, 1))), 102);
}

TEST_P(FabricPortGate, TheClientPortKeepsItsReadOnlyRole) {
  ReadOnlyNode node;
  LedgerEngine* e = node.t.e();
  Client reader(node.client_port.port());
  Observed before = observe(e, reader);
  EXPECT_EQ(reader.request(MSG_GET_BALANCE, account_key(1, 32)).type, MSG_REPLY_OK);
  EXPECT_EQ(reader.request(MSG_CURRENCY_GET, u32s({840, 0})).type, MSG_REPLY_OK);
  for (const PeerFrame& f : peer_frames()) {
    if (!f.write) continue;
    SCOPED_TRACE(f.name);
    Reply r = reader.request(f.id, f.payload);
    if (f.id == MSG_EXPORT_LEASE_CLAIM) {  // no client message at all
      EXPECT_EQ(r.status, uint32_t(ERR_WRONG_MODE));
      continue;
    }
    EXPECT_EQ(r.status, uint32_t(ERR_PERMISSION));
    EXPECT_EQ(r.text.rfind("permission denied: principal=(anonymous) role=read-only required=", 0), 0u) << r.text;
  }
  EXPECT_TRUE(observe(e, reader) == before);
}

}  // namespace
