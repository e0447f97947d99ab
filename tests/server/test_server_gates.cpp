// The per-port message filter, the required-role table with its export-cursor raise, principal resolution, the peer
// half of the role gate (peer traffic and forwarded frames), and the identity changes of a connection (expiry and a
// failed re-authentication).
#include <gtest/gtest.h>
#include <string.h>

#include <optional>

#include "cluster/ledger_cluster.h"
#include "foundation/ledger_config.h"
#include "security/ledger_authz.h"
#include "server/ledger_server_internal.h"
#include "support/apply_test_support.h"
#include "support/cluster_role.h"

namespace {

// The verdict depends on port mode, message id and flags together. On the fabric port a transfer
// batch passes with WIRE_FLAG_PROXIED and is refused with no flags, while MSG_MIGRATION_START and
// MSG_EXPORT_CURSOR stay refused even with WIRE_FLAG_FABRIC. The refusal texts are compared
// exactly, so rewording one in the server breaks its row here.
TEST(ServerPortFilter, EachPortAdmitsItsMessages) {
  struct Case {
    ServerMode mode;
    uint8_t id;
    uint16_t flags;
    const char* refusal;  // null: admitted
  } cases[] = {
      {SERVER_MODE_GENERIC, MSG_APPEND_ENTRIES, WIRE_FLAG_FABRIC, nullptr},
      {SERVER_MODE_GENERIC, MSG_TRANSFER_BATCH, 0, nullptr},
      {SERVER_MODE_QUERY, MSG_GET_BALANCE, 0, nullptr},
      {SERVER_MODE_QUERY, MSG_AUTH, 0, nullptr},
      {SERVER_MODE_QUERY, MSG_EXPORT_BOOTSTRAP, 0, nullptr},
      {SERVER_MODE_QUERY, MSG_TRANSFER_BATCH, 0, "query port is read-only"},
      {SERVER_MODE_QUERY, MSG_DIGEST_AT_CUT, 0, "query port is read-only"},
      {SERVER_MODE_QUERY, MSG_GET_BALANCE, WIRE_FLAG_PROXIED, "query port rejects internal replication/proxy frames"},
      {SERVER_MODE_CLIENT, MSG_TRANSFER_BATCH, 0, nullptr},
      {SERVER_MODE_CLIENT, MSG_DIGEST_AT_CUT, 0, nullptr},
      {SERVER_MODE_CLIENT, MSG_INSTALL_SNAPSHOT, 0, "client port rejects replication messages"},
      {SERVER_MODE_CLIENT, MSG_EXPORT_LEASE_CLAIM, 0, "client port rejects internal export lease-owner claims"},
      {SERVER_MODE_CLIENT, MSG_PING, WIRE_FLAG_FABRIC, "client port rejects internal replication/proxy frames"},
      {SERVER_MODE_FABRIC, MSG_APPEND_ENTRIES, 0, nullptr},
      {SERVER_MODE_FABRIC, MSG_CHAIN_REPAIR, WIRE_FLAG_FABRIC, nullptr},
      {SERVER_MODE_FABRIC, MSG_MIGRATION_RECORD_PAGES, 0, nullptr},
      {SERVER_MODE_FABRIC, MSG_TRANSFER_BATCH, WIRE_FLAG_PROXIED, nullptr},
      {SERVER_MODE_FABRIC, MSG_EXPORT_LEASE_CLAIM, WIRE_FLAG_FABRIC, nullptr},
      {SERVER_MODE_FABRIC, MSG_TRANSFER_BATCH, 0, "fabric port accepts only replication/proxy messages"},
      {SERVER_MODE_FABRIC, MSG_MIGRATION_START, WIRE_FLAG_FABRIC,
       "fabric port accepts only replication/proxy messages"},
      {SERVER_MODE_FABRIC, MSG_VERSION, 0, "fabric port accepts only replication/proxy messages"},
      {SERVER_MODE_FABRIC, MSG_EXPORT_CURSOR, WIRE_FLAG_FABRIC, "fabric port accepts only replication/proxy messages"},
  };
  for (const Case& k : cases) {
    // The remaining header fields are zero in each row, so only mode, id and flags can make two
    // rows differ.
    WireHeader h{WIRE_MAGIC, WIRE_VERSION, k.id, k.flags, 0, 0, 0, 0};
    // Reset for each row: a refusal that sets no reason then fails the string comparison instead
    // of passing on the text left by the row before.
    const char* why = nullptr;
    int allowed = server_mode_allows_message(k.mode, &h, &why);
    EXPECT_EQ(allowed, k.refusal == nullptr ? 1 : 0) << int(k.mode) << " id " << int(k.id);
    if (k.refusal != nullptr) {
      EXPECT_STREQ(why, k.refusal) << int(k.mode) << " id " << int(k.id);
    }
  }
}

// The table is checked by number, so renumbering a message or a role shows up here. Afterwards one
// request is followed through its payload, because the role for MSG_EXPORT_CURSOR depends on the
// bytes sent as well as on the id.
TEST(ServerRoles, RequiredRolePerMessageAndTheExportCursorRaise) {
  struct Case {
    // Wider than the one-byte id on the wire, which lets the last row pass 0x170. It expects role
    // 0, the same as id 112 (0x70), which is what remains of 0x170 when only the low byte is kept.
    uint32_t id;
    LedgerRole role;
  } cases[] = {{0, 4},   {1, 4},   {5, 4},   {6, 1},   {9, 1},   {10, 4},  {13, 4},  {21, 3},   {30, 3},
               {31, 3},  {32, 1},  {44, 1},  {45, 4},  {65, 3},  {83, 3},  {84, 4},  {87, 4},   {99, 4},
               {112, 0}, {113, 1}, {114, 1}, {117, 1}, {118, 4}, {119, 4}, {255, 4}, {0x170, 0}};
  for (const Case& k : cases)
    EXPECT_EQ(ledger_authz_required_role(k.id), k.role) << k.id;
  // An all-zero cursor request asks for neither a lease nor an acknowledgement, so it needs no
  // more than the read-only role.
  uint8_t cursor[48] = {};
  EXPECT_EQ(ledger_authz_required_role_for_request(MSG_EXPORT_CURSOR, cursor, 48), LEDGER_ROLE_READ_ONLY);
  // Byte 39 is set and byte 32 stays zero, so a check of the first key byte alone would miss this
  // key.
  cursor[32 + 7] = 1;  // a lease key
  EXPECT_EQ(ledger_authz_required_role_for_request(MSG_EXPORT_CURSOR, cursor, 48), LEDGER_ROLE_EXPORTER);
  // The lease key is still set, but at 47 bytes the payload is one short of the full request, so
  // it is not inspected and the role is not raised. The null payload on the next line behaves the
  // same way despite its claimed length of 48.
  EXPECT_EQ(ledger_authz_required_role_for_request(MSG_EXPORT_CURSOR, cursor, 47), LEDGER_ROLE_READ_ONLY);
  EXPECT_EQ(ledger_authz_required_role_for_request(MSG_EXPORT_CURSOR, nullptr, 48), LEDGER_ROLE_READ_ONLY);
  // Clears the lease key, so that the flag set next is the only thing that can raise the role.
  memset(cursor, 0, sizeof(cursor));
  cursor[28] = 0x10;  // durable acknowledgement
  EXPECT_EQ(ledger_authz_required_role_for_request(MSG_EXPORT_CURSOR, cursor, 48), LEDGER_ROLE_EXPORTER);
  // The same bytes under another message id raise nothing: the payload matters here only for the
  // export cursor.
  EXPECT_EQ(ledger_authz_required_role_for_request(MSG_GET_BALANCE, cursor, 48), LEDGER_ROLE_READ_ONLY);
}

TEST(ServerRoles, ResolveGivesTheUnauthenticatedRoleToAnEmptyPrincipal) {
  NodeConfig c;
  ledger_config_defaults(&c);
  // With no config there is no unauthenticated role to read, so even the empty principal is
  // denied.
  EXPECT_EQ(ledger_authz_resolve(nullptr, ""), LEDGER_ROLE_DENIED);
  EXPECT_EQ(ledger_authz_resolve(&c, ""), LEDGER_ROLE_READ_ONLY);
  EXPECT_EQ(ledger_authz_resolve(&c, nullptr), LEDGER_ROLE_READ_ONLY);
  // A named principal does not fall back to the unauthenticated role. It gets default_role, which
  // the defaults leave at denied.
  EXPECT_EQ(ledger_authz_resolve(&c, "svc/payments"), LEDGER_ROLE_DENIED);
  // The two fields get different roles, so reading one in place of the other would fail one of the
  // two checks below.
  c.unauthenticated_role = LEDGER_ROLE_LEDGER_OPERATOR;
  c.default_role = LEDGER_ROLE_EXPORTER;
  EXPECT_EQ(ledger_authz_resolve(&c, ""), LEDGER_ROLE_LEDGER_OPERATOR);
  EXPECT_EQ(ledger_authz_resolve(&c, "svc/payments"), LEDGER_ROLE_EXPORTER);
}

// Peer traffic needs an authenticated peer whatever the role; a forwarded frame also needs the node to have peers.
TEST(ServerPeerGate, PeerTrafficNeedsAPeerAndForwardedFramesAPeeredNode) {
  // Inside this test OK is a peer verdict, not the status code of the same name that replies
  // carry.
  constexpr ConnPeerVerdict OK = CONN_PEER_ADMITTED, NOT_A_PEER = CONN_PEER_NOT_A_PEER, NO_PEERS = CONN_PEER_NO_PEERS;
  // Each refusal has a single possible cause: the NOT_A_PEER rows have cluster_peers at 1, and the
  // NO_PEERS rows have peer at 1. No row fails both conditions, so the table does not fix which
  // one is tested first.
  struct Case {
    ServerMode mode;
    uint8_t id;
    uint16_t flags;
    uint8_t peer;
    uint32_t cluster_peers;
    ConnPeerVerdict verdict;
  } cases[] = {
      {SERVER_MODE_FABRIC, MSG_TRANSFER_BATCH, WIRE_FLAG_FABRIC, 0, 1, NOT_A_PEER},
      {SERVER_MODE_FABRIC, MSG_CURRENCY_CREATE, WIRE_FLAG_PROXIED, 0, 1, NOT_A_PEER},
      {SERVER_MODE_FABRIC, MSG_APPEND_ENTRIES, 0, 0, 1, NOT_A_PEER},
      {SERVER_MODE_FABRIC, MSG_INSTALL_SNAPSHOT, WIRE_FLAG_FABRIC, 0, 1, NOT_A_PEER},
      {SERVER_MODE_FABRIC, MSG_CHAIN_REPAIR, 0, 0, 1, NOT_A_PEER},
      {SERVER_MODE_FABRIC, MSG_MIGRATION_RECORD_PAGES, 0, 0, 1, NOT_A_PEER},
      {SERVER_MODE_FABRIC, MSG_PING, WIRE_FLAG_FABRIC, 0, 1, NOT_A_PEER},
      {SERVER_MODE_FABRIC, MSG_PING, 0, 0, 0, OK},
      {SERVER_MODE_FABRIC, MSG_CLUSTER_STATUS, 0, 0, 0, OK},
      {SERVER_MODE_FABRIC, MSG_TRANSFER_BATCH, WIRE_FLAG_FABRIC, 1, 0, NO_PEERS},
      {SERVER_MODE_FABRIC, MSG_TRANSFER_BATCH, WIRE_FLAG_PROXIED | WIRE_FLAG_CHUNK_LAST, 1, 0, NO_PEERS},
      {SERVER_MODE_FABRIC, MSG_TRANSFER_BATCH, WIRE_FLAG_FABRIC, 1, 2, OK},
      {SERVER_MODE_FABRIC, MSG_APPEND_ENTRIES, WIRE_FLAG_FABRIC, 1, 0, OK},  // replication is not forwarding
      {SERVER_MODE_FABRIC, MSG_CHAIN_LOOKUP, 0, 1, 0, OK},
      {SERVER_MODE_GENERIC, MSG_INSTALL_SNAPSHOT, 0, 0, 1, NOT_A_PEER},
      {SERVER_MODE_GENERIC, MSG_GET_BALANCE, WIRE_FLAG_FABRIC, 1, 0, NO_PEERS},
      {SERVER_MODE_GENERIC, MSG_TRANSFER_BATCH, 0, 0, 0, OK},  // the role gate decides
      {SERVER_MODE_CLIENT, MSG_CHAIN_LOOKUP, 0, 0, 0, OK},     // the client port keeps its role rules
      {SERVER_MODE_CLIENT, MSG_MIGRATION_OFFER, 0, 0, 0, OK},
  };
  // An engine (nothing opened) whose cluster state cluster_init built: the node alone, leading itself.
  applytest::BareEngine bare;
  ClusterState* cluster = cluster_state_alloc();
  ASSERT_NE(cluster, nullptr);
  ASSERT_EQ(cluster_init(cluster, &bare.e()->config), 0);
  bare.e()->runtime.cluster = cluster;
  for (const Case& k : cases) {
    // The mode is given at creation, so each row needs a server of its own; they share the engine
    // and its cluster state.
    LedgerServer* s = server_create_mode(bare.e(), 0, k.mode);
    // Stays empty for rows with cluster_peers 0, which therefore see the cluster state as
    // cluster_init left it, with the node alone.
    std::optional<test_support::ClusterRoleScope> clustered;
    if (k.cluster_peers != 0) clustered.emplace(cluster, RAFT_ROLE_LEADER, 1, k.cluster_peers);
    ConnAuthState a{};
    a.peer = k.peer;
    a.role = k.peer != 0 ? LEDGER_ROLE_CLUSTER_ADMIN : LEDGER_ROLE_READ_ONLY;
    WireHeader h{WIRE_MAGIC, WIRE_VERSION, k.id, k.flags, 0, 0, 0, 0};
    EXPECT_EQ(conn_peer_gate(s, &a, &h), k.verdict)
        << int(k.mode) << " id " << int(k.id) << " flags " << k.flags << " peer " << int(k.peer);
    // Ends the peered state before the server goes, so the next row starts again from a node
    // without peers.
    clustered.reset();
    server_free(s);
  }
  // Detached before it is freed: the engine object outlives this line, and its teardown must not
  // find a pointer to freed cluster state.
  bare.e()->runtime.cluster = nullptr;
  cluster_state_free(cluster);
}

// The role gate answers peer traffic from a non-peer with 35 whatever the connection's role, and lets a peer's own
// frames through.
TEST(ServerPeerGate, TheRoleGateRefusesPeerTrafficFromANonPeerWhateverItsRole) {
  // There is no engine behind this server, so it has no cluster state to count peers in. That is
  // why the forwarded frame below is refused even once the connection is a peer.
  LedgerServer* s = server_create_mode(nullptr, 0, SERVER_MODE_FABRIC);
  ConnAuthState a{};
  a.role = LEDGER_ROLE_CLUSTER_ADMIN;
  uint8_t reply[CONN_REPLY_BUF];
  uint32_t len = 0;
  // The text starts at byte 28, after the header and the status word, and ends at len, which
  // counts from the start of the reply. The captures are references, so each call reads the reply
  // written last.
  auto text = [&] { return std::string(reinterpret_cast<char*>(reply) + 28, len - 28); };
  WireHeader h{WIRE_MAGIC, WIRE_VERSION, MSG_CURRENCY_CREATE, WIRE_FLAG_FABRIC, 0, 0, 0, 0};
  // A return of 1 means the gate refused and wrote a reply; 0 lets the frame go on. The connection
  // holds the cluster admin role, so a missing role cannot be the reason here.
  ASSERT_EQ(conn_role_gate(s, &a, &h, nullptr, reply, &len), 1);
  EXPECT_EQ(get_u32le(reply + WIRE_HEADER_SIZE), uint32_t(ERR_PERMISSION));
  EXPECT_EQ(text(),
            "permission denied: currency_create with flags 0x02 is peer traffic, served only to an authenticated "
            "cluster peer; this connection is not one");
  a.peer = 1;
  ASSERT_EQ(conn_role_gate(s, &a, &h, nullptr, reply, &len), 1);
  EXPECT_EQ(text(),
            "permission denied: currency_create with flags 0x02 is a forwarded frame, and this node has no peers to "
            "forward it");
  // The fabric flag is still set from the frames above, so the message id alone turns this from a
  // forwarded frame into replication, which passes even though the node has no peers.
  h.msg_type = MSG_APPEND_ENTRIES;  // a peer's own frame skips the role check
  a.role = LEDGER_ROLE_READ_ONLY;
  EXPECT_EQ(conn_role_gate(s, &a, &h, nullptr, reply, &len), 0);
  server_free(s);
}

// A connection that began anonymous and read-only and was then upgraded to a writer. The base_
// fields hold the identity that a revert restores; principal and role hold the one in force.
// expiry_ns stays 0 until a test sets it.
ConnAuthState upgraded_identity() {
  ConnAuthState a{};
  snprintf(a.base_principal, sizeof(a.base_principal), "%s", "");
  a.base_role = LEDGER_ROLE_READ_ONLY;
  snprintf(a.principal, sizeof(a.principal), "%s", "svc/writer");
  a.role = LEDGER_ROLE_LEDGER_OPERATOR;
  a.upgraded = 1;
  return a;
}

TEST(ServerIdentity, ExpiryRevertsAndMarksAndTheRoleGateSaysSo) {
  LedgerServer* s = server_create_mode(nullptr, 0, SERVER_MODE_CLIENT);
  ConnAuthState a = upgraded_identity();
  // One hour ahead, 3600 * 10^9 ns, on the monotonic clock, far enough that a slow run cannot
  // reach it.
  a.expiry_ns = ledger_mono_ns() + 3600ULL * 1000000000ULL;
  conn_auth_expire_if_due(s, &a, "127.0.0.1:1");
  EXPECT_EQ(a.role, LEDGER_ROLE_LEDGER_OPERATOR);  // not yet due
  // One nanosecond on the monotonic clock is long past, so the upgrade is due at once and the test
  // need not wait.
  a.expiry_ns = 1;
  conn_auth_expire_if_due(s, &a, "127.0.0.1:1");
  EXPECT_EQ(a.role, LEDGER_ROLE_READ_ONLY);
  EXPECT_STREQ(a.principal, "");
  EXPECT_EQ(a.upgraded, 0);
  // The mark outlives the revert: the role gate uses it below to tell the client that its
  // credential ran out, not merely that its role is too low.
  EXPECT_EQ(a.expired, 1);
  EXPECT_EQ(a.expiry_ns, 0u);
  // A transfer needs the ledger operator role, which the connection held until the revert, so this
  // refusal follows from the expiry alone.
  WireHeader h{WIRE_MAGIC, WIRE_VERSION, MSG_TRANSFER_BATCH, 0, 0, 0, 0, 0};
  uint8_t reply[CONN_REPLY_BUF];
  uint32_t len = 0;
  ASSERT_EQ(conn_role_gate(s, &a, &h, nullptr, reply, &len), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(reply) + 28, len - 28),
            "permission denied: principal=(anonymous) role=read-only required=ledger-operator (MSG_AUTH credential "
            "expired; re-authenticate)");
  server_free(s);
}

TEST(ServerIdentity, AFailedReauthenticationDropsTheUpgradeBeforeCounting) {
  LedgerServer* s = server_create_mode(nullptr, 0, SERVER_MODE_CLIENT);
  ConnAuthState a = upgraded_identity();
  a.expired = 1;
  // Two four-byte words and then three bytes; the second word, 3, equals the number of bytes that
  // follow it.
  uint8_t payload[8 + 3] = {2, 0, 0, 0, 3, 0, 0, 0, 'k', 'e', 'y'};
  uint8_t reply[CONN_REPLY_BUF];
  uint32_t len = 0, delay = 0;
  // Without an engine the validator refuses its arguments, answers at once and never closes.
  EXPECT_EQ(conn_auth_exchange(s, &a, "127.0.0.1:1", payload, sizeof(payload), reply, &len, &delay), 1);
  EXPECT_EQ(delay, 0u);
  // The earlier upgrade is gone although the new attempt proved nothing: a failed exchange leaves
  // the connection on its base identity, not on the one it held before.
  EXPECT_EQ(a.role, LEDGER_ROLE_READ_ONLY);
  EXPECT_EQ(a.upgraded, 0);
  EXPECT_EQ(a.expired, 1);  // left as it was
  EXPECT_EQ(a.failures, 1u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(reply) + 28, len - 28), "authn rejected: invalid auth arguments");
  // At 4294967295 one more increment would wrap to 0 and the connection would look as if it had
  // never failed, so the counter has to stay at its maximum.
  a.failures = UINT32_MAX;
  conn_auth_note_failure(s, &a.failures, "p", "");
  EXPECT_EQ(a.failures, UINT32_MAX);  // saturates
  server_free(s);
}

}  // namespace
