// Three obridbd processes on loopback and a warm join: a follower stopped while the others took writes comes back
// with its fabric port moved, so the leader cannot replicate to it, and catches up by a join from the leader sent
// to its client port (MSG_MIGRATE_START). Killed -9 right after the join and cut to what its syncs covered, it
// restarts (still out of reach) with the joined frames in its log; back on its own port, replication applies them
// once and posts nothing twice. A start from a principal below cluster-admin is refused by the role gate.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "client/kavrin_client.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_wire.h"
#include "security/security_test_support.h"
#include "support/obridbd_bank.h"
#include "support/test_ports.h"

namespace {

using obridbd_bank::Outcome;
using obridbd_bank::transfer_of;
using obridbd_cluster::ClusterOptions;
using obridbd_cluster::poll_until;

constexpr int32_t STATUS_PERMISSION = 35;
constexpr const char* LOW_KEY = "low-key-3c9a1e7f50";
constexpr uint8_t START_APPLY = 0x02;

// The answer to one raw request: the reply type and payload, type 0 when the exchange failed.
struct RawReply {
  uint8_t type = 0;
  std::vector<uint8_t> payload;
};

bool io_all(int fd, uint8_t* bytes, size_t n, bool writing) {
  for (size_t done = 0; done < n;) {
    ssize_t got = writing ? send(fd, bytes + done, n - done, MSG_NOSIGNAL) : recv(fd, bytes + done, n - done, 0);
    if (got <= 0) return false;
    done += size_t(got);
  }
  return true;
}

// One request frame over a plaintext client connection that may have authenticated first.
RawReply raw_request(int fd, uint8_t msg_type, std::vector<uint8_t> payload) {
  RawReply r;
  uint8_t head[WIRE_HEADER_SIZE];
  WireHeader h{WIRE_MAGIC, WIRE_VERSION, msg_type, 0, uint32_t(payload.size()), 0, 0, 0};
  wire_header_encode(&h, head);
  h.crc = wire_crc32(head, payload.data(), uint32_t(payload.size()));
  wire_header_encode(&h, head);
  if (!io_all(fd, head, sizeof(head), true) || !io_all(fd, payload.data(), payload.size(), true)) return r;
  if (!io_all(fd, head, sizeof(head), false)) return r;
  WireHeader answer{};
  wire_header_decode(head, &answer);
  r.payload.resize(answer.payload_len);
  if (answer.payload_len > CONN_BUF || !io_all(fd, r.payload.data(), r.payload.size(), false)) return r;
  r.type = answer.msg_type;
  return r;
}

std::vector<uint8_t> start_request(uint8_t flags, const std::string& source) {
  std::vector<uint8_t> p{flags};
  p.insert(p.end(), source.begin(), source.end());
  return p;
}

class ObridbdWarmJoin : public obridbd_bank::BankTest {
 public:
  test_support::TempDir files{"obridbd-warm-join"};

  void SetUp() override {
    std::string keys = files.file("api-keys");
    std::ofstream(keys) << securitytest::digest_hex(LOW_KEY) << " key-low\n";
    chmod(keys.c_str(), 0600);
    ClusterOptions o;
    o.prefix = "obridbd-warm-join";
    // A joiner dials its source unauthenticated: the cluster's unauthenticated role must serve the migration
    // requests. The API key names a lower principal for the role gate.
    o.common =
        "unauthenticated_role = \"cluster-admin\"\n"
        "role_grant_0 = \"key-low -> ledger-operator\"\n"
        "api_key_file = \"" +
        keys + "\"\n";
    start_cluster(o);
    ASSERT_TRUE(cluster->start_all()) << cluster->dump();
    ASSERT_NE(leader(), 0u);
    create_and_fund();
  }

  // n transfers through the leader, each settled and booked.
  void post(const std::string& prefix, int n) {
    obridbd_bank::Smart s(*cluster);
    for (int i = 0; i < n; i++) {
      uint64_t debit = obridbd_bank::FIRST_FUNDED + uint64_t(i) % obridbd_bank::FUNDED;
      uint64_t credit = obridbd_bank::FIRST_FUNDED + uint64_t(i + 3) % obridbd_bank::FUNDED;
      KavrinTransfer t = transfer_of(prefix + std::to_string(i), debit, credit, 1 + i % 50);
      Outcome o = obridbd_bank::post_until_settled(s, t, nullptr, obridbd_bank::SETTLE_MS);
      ASSERT_EQ(o, Outcome::IN) << t.txn_id << "\n" << cluster->dump();
      std::lock_guard<std::mutex> lock(book.mu);
      book.posted.push_back({t, o});
      book.acked++;
    }
  }

  std::string client_address(uint32_t id) {
    return cluster->host(id) + ":" + std::to_string(cluster->node(id).client_port);
  }
};

TEST_F(ObridbdWarmJoin, ALaggingNodeJoinsFromItsLeaderAndKeepsTheStateAcrossAPowerLoss) {
  uint32_t lead = leader();
  uint32_t lag = lead == 3 ? 2 : 3;
  post("before-", 20);
  ASSERT_GE(cluster->terminate(lag), 0);
  post("while-away-", 60);

  // Back on another fabric port: the leader's appends go to the old one and never reach it.
  std::string moved = "fabric_port = " + std::to_string(test_support::free_port()) + "\n";
  cluster->node(lag).extra = moved;
  ASSERT_TRUE(cluster->start(lag) && cluster->wait_ready(lag)) << cluster->dump();
  ASSERT_TRUE(poll_until(10000, [&] { return present(lag, "before-19"); })) << cluster->dump();
  EXPECT_FALSE(present(lag, "while-away-0"));

  // A principal below cluster-admin is refused by the role gate, before any join.
  {
    KavrinClientHandle h;
    KavrinClientOptions o;
    cluster->client_options(&o, 3000);
    std::string where = cluster->host(lag);
    o.host = where.c_str();
    o.port = cluster->node(lag).client_port;
    o.auth_type = KAVRIN_AUTH_API_KEY;
    o.auth_credential = LOW_KEY;
    o.auth_allow_insecure = 1;
    kavrin_client_init(&h);
    ASSERT_EQ(kavrin_client_connect(&h, &o), 0) << kavrin_client_last_error(&h);
    RawReply r = raw_request(h.sock, MSG_MIGRATION_START, start_request(START_APPLY, client_address(lead)));
    ASSERT_EQ(r.type, uint8_t(MSG_REPLY_ERROR));
    ASSERT_GE(r.payload.size(), 4u);
    EXPECT_EQ(int32_t(get_u32le(r.payload.data())), STATUS_PERMISSION);
    kavrin_client_close(&h);
  }
  EXPECT_FALSE(present(lag, "while-away-0"));

  // The applying join, synchronous, from the leader.
  uint64_t coverage = 0;
  {
    KavrinClientHandle h;
    ASSERT_TRUE(cluster->connect(lag, &h, 0, 20000));
    RawReply r = raw_request(h.sock, MSG_MIGRATION_START, start_request(START_APPLY, client_address(lead)));
    kavrin_client_close(&h);
    ASSERT_EQ(r.type, uint8_t(MSG_REPLY_OK)) << cluster->dump();
    ASSERT_EQ(r.payload.size(), 48u);
    EXPECT_EQ(int32_t(get_u32le(r.payload.data())), 0) << cluster->dump();
    EXPECT_EQ(get_u32le(r.payload.data() + 12), 1u) << "caught up";
    coverage = get_u64le(r.payload.data() + 24);
    EXPECT_GE(get_u64le(r.payload.data() + 32), 60u) << "frames applied";
  }
  // The query port reads the indexes, which follow the applied state a little later.
  EXPECT_TRUE(poll_until(10000, [&] { return present(lag, "while-away-59"); })) << cluster->dump();
  settle_and_check({lag});
  EXPECT_TRUE(poll_until(10000, [&] { return metric(lag, "migrate_caught_up") == 1; }));
  if (HasFailure()) return;

  // Power loss right after the join. Restarted still out of the leader's reach, its log holds what it joined:
  // the frames were synced before any was applied.
  cluster->kill9(lag);
  cluster->cut_to_synced(lag);
  unlink((cluster->node(lag).data_dir + "/runtime/metrics.json").c_str());
  ASSERT_TRUE(cluster->start(lag) && cluster->wait_ready(lag)) << cluster->dump();
  EXPECT_TRUE(poll_until(10000, [&] { return metric(lag, "wal_durable_seq") >= (long long)coverage; }))
      << metric(lag, "wal_durable_seq") << " < " << coverage;

  // Back on its own fabric port, replication resumes over the joined log: the joined frames are applied once and
  // nothing is posted twice.
  ASSERT_GE(cluster->terminate(lag), 0);
  cluster->node(lag).extra.clear();
  ASSERT_TRUE(cluster->start(lag) && cluster->wait_ready(lag)) << cluster->dump();
  post("after-", 20);
  settle_and_check();
}

}  // namespace
