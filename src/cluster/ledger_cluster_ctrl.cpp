// Control frames: the 472-byte ClusterCtrlMsg every node builds the same way, sending one to a peer (the TCP fabric,
// a UDP datagram, or the simulation hook), and the receive path that checks a frame and dispatches it.
// Invariant: a frame reaches a handler only after its magic, version, sender (the fabric link it came on, or the
// datagram's source address), lane count and key format passed; a failing frame is dropped without an answer.
// Callers: the heartbeat, election and transfer senders; the fabric's worker (cluster_tcp_on_recv); the UDP listener
// thread; simulations (cluster_deliver_control, the send hook).
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>

#include "cluster/ledger_cluster.h"
#include "cluster/ledger_cluster_internal.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_wire.h"
#include "wal/wal.h"

using M = ClusterCtrlMsg;
// The asserts pin the wire layout at compile time. Fields are read and written at raw byte
// offsets, so a constant that moved alone would make nodes read each other's bytes as the wrong
// field; the chain below ties each offset to the one before it.
static_assert(CLUSTER_CTRL_MSG_SIZE == 472);
static_assert(M::CTRL_VERSION == 4 && M::CTRL_TYPE == 5 && M::LANE_COUNT == 6 && M::CTRL_FLAGS == 7);
static_assert(M::SENDER_ID == 8 && M::LEADER_ID == 12 && M::GRANTED == 16 && M::CTRL_TERM == 24);
static_assert(M::CTRL_INDEX == 32 && M::CTRL_INDEX_TERM == 40 && M::LANE_POSITIONS == 48);
// The chain also fixes the lane count: the fields from TOPOLOGY_REGION to the end take 296 bytes,
// so the region starts at 472 - 296 = 176, and (176 - 48) / 8 leaves room for 16 lane positions.
static_assert(M::LANE_POSITIONS + CLUSTER_LANES * 8 == M::TOPOLOGY_REGION);
static_assert(M::TOPOLOGY_REGION + 40 == M::TOPOLOGY_ZONE && M::TOPOLOGY_ZONE + 40 == M::TOPOLOGY_DOMAIN);
static_assert(M::TOPOLOGY_DOMAIN + 64 == M::TOPOLOGY_GROUP && M::TOPOLOGY_GROUP + 40 == M::TOPOLOGY_PRIORITY);
static_assert(M::TOPOLOGY_PRIORITY + 8 == M::FEATURE_MASK && M::FEATURE_MASK + 8 == M::HB_ROUND);
static_assert(M::HB_ROUND + 8 == M::LEADER_CLOCK_MS && M::LEADER_CLOCK_MS + 8 == M::PRIOR_TERM);
static_assert(M::PRIOR_TERM + 8 == M::FENCE_SPAN_MS && M::FENCE_SPAN_MS + 8 == M::SEG_MAX_SEGMENTS);
static_assert(M::SEG_MAX_SEGMENTS + 4 == M::SEG_RECORDS_PER_SEGMENT &&
              M::SEG_RECORDS_PER_SEGMENT + 4 == M::VERSION_RANGES);
static_assert(M::VERSION_RANGES + 8 == M::RATING_OPS && M::RATING_OPS + 4 == M::RATING_SLO_MS);
static_assert(M::RATING_SLO_MS + 2 == M::RATING_STATE && M::RATING_STATE + 2 == M::RATING_CRC);
static_assert(M::RATING_CRC + 4 == M::RATING_MEMORY_MIB && M::RATING_MEMORY_MIB + 4 == M::SUMMARY_OPS);
static_assert(M::SUMMARY_OPS + 4 == M::SUMMARY_SLO_MS && M::SUMMARY_SLO_MS + 2 == M::SUMMARY_STATE);
static_assert(M::SUMMARY_STATE + 1 == M::SUMMARY_WHY && M::SUMMARY_WHY + 1 == M::SUMMARY_FAILING_VOTER);
static_assert(M::SUMMARY_FAILING_VOTER + 4 == M::SUMMARY_MEMORY_MIB && M::SUMMARY_MEMORY_MIB + 4 == M::GENESIS_MASK);
static_assert(M::GENESIS_MASK + 4 == M::RESOURCE_CEILING && M::RESOURCE_CEILING + 4 == M::RETENTION_HOURS_CODE);
static_assert(M::RETENTION_HOURS_CODE + 4 == M::KEY_FORMAT_CODE && M::KEY_FORMAT_CODE + 4 == CLUSTER_CTRL_MSG_SIZE);

namespace {

constexpr uint64_t ELECTION_REFUSED_LOG_MS = 1000;
constexpr uint64_t UDP_SENDER_REFUSED_LOG_MS = 1000;
constexpr int LISTENER_POLL_MS = 200;
constexpr uint32_t RESOLVED_ADDRS_MAX = 64;

// Test seam: set only by tests, so the fabric path can be driven without sockets.
std::mutex g_test_link_mutex;
// Lets a send with no test link pay one atomic load and skip the mutex. It is stored with release
// after the link is written, and the acquire load in test_link pairs with it.
std::atomic<int> g_test_link_set{0};
ClusterCtrlTestLink g_test_link{};

bool test_link(ClusterCtrlTestLink* out) {
  if (g_test_link_set.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard<std::mutex> hold(g_test_link_mutex);
  *out = g_test_link;
  return true;
}

// CTRL_TIMEOUT_NOW is not in this set: send_over_fabric passes it on without asking whether the
// peer is alive, and election_kind gives it no counter.
bool is_election_frame(uint8_t type) {
  return type == CTRL_VOTE_REQUEST || type == CTRL_VOTE_RESPONSE || type == CTRL_PRE_VOTE_REQUEST ||
         type == CTRL_PRE_VOTE_RESPONSE;
}

// The per-peer election counter of each kind: pre-vote request, pre-vote response, vote request, vote response.
int election_kind(uint8_t type) {
  // The result indexes ClusterPeer::election_rx_kind, so the numbers must stay dense and in step
  // with that array. -1 stands for a frame that is not an election frame and has to be tested
  // before indexing.
  switch (type) {
    case CTRL_PRE_VOTE_REQUEST:
      return 0;
    case CTRL_PRE_VOTE_RESPONSE:
      return 1;
    case CTRL_VOTE_REQUEST:
      return 2;
    case CTRL_VOTE_RESPONSE:
      return 3;
    default:
      return -1;
  }
}

// This node's WAL lane count, 0 before its WAL is attached (the WAL pointer is kept under the main mutex).
uint32_t own_lane_count(ClusterState* c) {
  // The mutex is taken only once sync_ready is set. This function locks it itself, so the frame
  // builders that call it run with the mutex released.
  if (c == nullptr || !c->sync_ready) return 0;
  cluster_lock(c, __LINE__);
  uint32_t lanes = c->wal != nullptr ? wal_lane_count(c->wal) : 0;
  cluster_unlock(c);
  return lanes;
}

int peer_index(ClusterState* c, uint32_t node_id) {
  cluster_lock(c, __LINE__);
  int at = cluster_peer_index_locked(c, node_id);
  cluster_unlock(c);
  return at;
}

// What a send needs of the addressed peer, copied under the main mutex.
struct SendTarget {
  // found and sa_len are separate answers: a peer can be known while its address is not resolved
  // yet, and then sa_len stays 0 and the UDP path works from the address text. The hook pair is
  // filled even when no peer matched.
  bool found = false;
  uint32_t node_id = 0;
  uint8_t sa[128] = {};
  uint32_t sa_len = 0;
  ClusterCtrlSendHook hook = nullptr;
  void* hook_ctx = nullptr;
};

SendTarget target_by_heartbeat_addr(ClusterState* c, const char* addr) {
  SendTarget t;
  cluster_lock(c, __LINE__);
  t.hook = c->ctrl_send_hook;
  t.hook_ctx = c->ctrl_send_hook_ctx;
  // The first peer with this address wins, so two peers must not share a heartbeat address, or
  // frames meant for the second would go to the first.
  for (uint32_t i = 0; i < c->peer_count && i < LEDGER_MAX_NODES; i++) {
    const ClusterPeer& p = c->peers[i];
    if (strncmp(p.heartbeat_addr, addr, sizeof(p.heartbeat_addr)) != 0) continue;
    t.found = true;
    t.node_id = p.node_id;
    if (p.heartbeat_sa_len > 0 && p.heartbeat_sa_len <= sizeof(t.sa)) {
      memcpy(t.sa, p.heartbeat_sa, p.heartbeat_sa_len);
      t.sa_len = p.heartbeat_sa_len;
    }
    break;
  }
  cluster_unlock(c);
  return t;
}

void note_election_refused(ClusterState* c, uint8_t type, uint32_t node_id) {
  // Each refusal is counted, but a line is written at most about once a second. The
  // compare-exchange lets one of several concurrent senders move the stamp and log. With refusals
  // at 5000, 5400 and 6000 ms, the first and third are logged: 400 < 1000 holds the second back,
  // 1000 < 1000 is false.
  c->ctrl_election_frame_refused_total.fetch_add(1);
  uint64_t now = ledger_now_ms();
  uint64_t last = c->election_frame_refused_log_ms.load();
  if (last != 0 && now - last < ELECTION_REFUSED_LOG_MS) return;
  if (!c->election_frame_refused_log_ms.compare_exchange_strong(last, now)) return;  // another sender logged
  ledger_log_message(LOG_LEVEL_WARN, "cluster", "election_frame_refused",
                     "[cluster] REFUSED election frame type=%u to node=%u: peer not CONN_READY — failing the send so "
                     "the caller retries, rather than parking a term-scoped frame that would arrive stale\n",
                     unsigned(type), node_id);
}

// TCP mode: election frames only over a READY link, since a queued one would arrive after its term moved on.
int send_over_fabric(ClusterState* c, const SendTarget& t, const uint8_t* frame, const ClusterCtrlTestLink* link) {
  if (!t.found || t.node_id == 0) return -1;
  uint8_t type = frame[M::CTRL_TYPE];
  if (is_election_frame(type)) {
    int alive = link != nullptr ? link->peer_alive(link->ctx, t.node_id) : cluster_tcp_peer_alive(c->fabric, t.node_id);
    if (alive == 0) {
      note_election_refused(c, type, t.node_id);
      return -1;
    }
  }
  // Only heartbeats and their acknowledgements are marked droppable, as the next one supersedes
  // them. Election frames and the rest, such as CTRL_TIMEOUT_NOW, are sent with 0.
  int droppable = type == CTRL_HEARTBEAT || type == CTRL_HEARTBEAT_ACK ? 1 : 0;
  int rc = link != nullptr ? link->send(link->ctx, t.node_id, frame, CLUSTER_CTRL_MSG_SIZE, droppable)
                           : cluster_tcp_send(c->fabric, t.node_id, frame, CLUSTER_CTRL_MSG_SIZE, droppable);
  return rc == 0 ? 0 : -1;
}

bool send_datagram_to(int fd, const uint8_t* frame, const void* sa, socklen_t sa_len) {
  ssize_t n = sendto(fd, frame, CLUSTER_CTRL_MSG_SIZE, MSG_NOSIGNAL, static_cast<const sockaddr*>(sa), sa_len);
  return n == ssize_t(CLUSTER_CTRL_MSG_SIZE);
}

// UDP mode: the peer's resolved address, or the text resolved now (an unknown or not yet resolved peer).
int send_over_udp(ClusterState* c, const SendTarget& t, const char* addr, const uint8_t* frame) {
  int fd = c->udp_fd;
  if (fd < 0) return -1;
  if (t.found && t.sa_len > 0) return send_datagram_to(fd, frame, t.sa, socklen_t(t.sa_len)) ? 0 : -1;
  // The last colon splits host from port: "ledger-a:7001" gives host_len 8 and port 7001. An empty
  // host, or one that would not fit with its terminator, fails the send.
  const char* colon = strrchr(addr, ':');
  if (colon == nullptr) return -1;
  size_t host_len = size_t(colon - addr);
  if (host_len < 1 || host_len > CLUSTER_ADDR_BYTES - 1) return -1;
  char host[CLUSTER_ADDR_BYTES];
  snprintf(host, sizeof(host), "%.*s", int(host_len), addr);
  uint16_t port = uint16_t(strtoul(colon + 1, nullptr, 10));
  addrinfo hints{};
  hints.ai_family = AF_INET;  // the heartbeat socket is IPv4
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  // This lookup can block on name resolution. target_by_heartbeat_addr released the main mutex
  // before, so a slow resolver delays this send and not the threads that need the mutex.
  if (getaddrinfo(host, nullptr, &hints, &found) != 0) return -1;
  int rc = -1;
  uint32_t tried = 0;
  // Stops at the first address that takes the datagram, so a host with several addresses gets one
  // copy. tried also counts the entries skipped by continue, which bounds the walk at 64.
  for (addrinfo* a = found; a != nullptr && rc != 0 && tried < RESOLVED_ADDRS_MAX; a = a->ai_next, tried++) {
    if (a->ai_family != AF_INET || a->ai_addrlen < sizeof(sockaddr_in)) continue;
    sockaddr_in to;
    memcpy(&to, a->ai_addr, sizeof(to));
    to.sin_port = htons(port);
    if (send_datagram_to(fd, frame, &to, sizeof(to))) rc = 0;
  }
  freeaddrinfo(found);
  return rc;
}

// Both addresses name the same IPv4 or IPv6 host and port.
bool same_socket_address(const void* a, uint32_t a_len, const void* b, uint32_t b_len) {
  // The inputs are raw bytes with no alignment promise, hence the memcpy into typed locals. Only
  // family, port and address decide; comparing the whole structures would also compare padding
  // and, for IPv6, flow and scope fields. Two different families do not match, even when an IPv6
  // address embeds the same IPv4 one.
  sa_family_t family_a = 0, family_b = 0;
  if (a_len < sizeof(sa_family_t) || b_len < sizeof(sa_family_t)) return false;
  memcpy(&family_a, a, sizeof(family_a));
  memcpy(&family_b, b, sizeof(family_b));
  if (family_a != family_b) return false;
  if (family_a == AF_INET) {
    if (a_len < sizeof(sockaddr_in) || b_len < sizeof(sockaddr_in)) return false;
    sockaddr_in x, y;
    memcpy(&x, a, sizeof(x));
    memcpy(&y, b, sizeof(y));
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  if (family_a == AF_INET6) {
    if (a_len < sizeof(sockaddr_in6) || b_len < sizeof(sockaddr_in6)) return false;
    sockaddr_in6 x, y;
    memcpy(&x, a, sizeof(x));
    memcpy(&y, b, sizeof(y));
    return x.sin6_port == y.sin6_port && memcmp(&x.sin6_addr, &y.sin6_addr, sizeof(x.sin6_addr)) == 0;
  }
  return false;
}

// "host:port" of an IPv4 or IPv6 address, "?" for anything else.
void address_text(const void* sa, uint32_t len, char* out, size_t size) {
  snprintf(out, size, "?");
  sa_family_t family = 0;
  if (len < sizeof(family)) return;
  memcpy(&family, sa, sizeof(family));
  char host[INET6_ADDRSTRLEN] = {};
  if (family == AF_INET && len >= sizeof(sockaddr_in)) {
    sockaddr_in in;
    memcpy(&in, sa, sizeof(in));
    if (inet_ntop(AF_INET, &in.sin_addr, host, sizeof(host)) != nullptr)
      snprintf(out, size, "%s:%u", host, unsigned(ntohs(in.sin_port)));
  } else if (family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    sockaddr_in6 in6;
    memcpy(&in6, sa, sizeof(in6));
    if (inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof(host)) != nullptr)
      snprintf(out, size, "[%s]:%u", host, unsigned(ntohs(in6.sin6_port)));
  }
}

// A datagram claiming a node id from an address that is not that node's: anyone who can reach the port could
// otherwise speak for any member.
void note_udp_sender_refused(ClusterState* c, uint32_t sender, const void* from, uint32_t from_len,
                             const char* expected) {
  // fetch_add returns the old value, so 1 is added to include this datagram. The total goes into
  // the log line because drops within the same second are counted but not logged one by one.
  uint64_t total = c->ctrl_udp_sender_refused_total.fetch_add(1) + 1;
  uint64_t now = ledger_now_ms();
  uint64_t last = c->ctrl_udp_sender_refused_log_ms.load();
  if (last != 0 && now - last < UDP_SENDER_REFUSED_LOG_MS) return;
  if (!c->ctrl_udp_sender_refused_log_ms.compare_exchange_strong(last, now)) return;
  char source[INET6_ADDRSTRLEN + 16];
  address_text(from, from_len, source, sizeof(source));
  ledger_log_message(LOG_LEVEL_WARN, "cluster", "ctrl_udp_sender_mismatch",
                     "[cluster] drop ctrl datagram naming node_id=%u from %s: not that node's heartbeat address (%s); "
                     "%llu dropped so far\n",
                     sender, source, expected, (unsigned long long)total);
}

// The checks and dispatch both transports share. Over the fabric (tcp) the body's sender must be the link's peer,
// and election frames are counted per peer.
void ctrl_receive(ClusterState* c, const char* transport, uint32_t transport_peer, const uint8_t* frame, bool tcp) {
  if (get_u32le(frame + M::CTRL_MAGIC) != CLUSTER_CTRL_MAGIC || frame[M::CTRL_VERSION] != CLUSTER_CTRL_VERSION) {
    ctrl_version_drop_warn(transport, transport_peer, frame);
    return;
  }
  uint32_t sender = get_u32le(frame + M::SENDER_ID);
  // The link's identity outranks what the body says. A transport_peer of 0 skips the comparison;
  // the UDP path passes 0 since it has matched the source address already.
  if (tcp && transport_peer != 0 && sender != transport_peer) {
    ledger_log_message(LOG_LEVEL_WARN, "cluster", "heartbeat_event",
                       "[heartbeat] drop frame: body from_node_id=%u != transport peer %u", sender, transport_peer);
    return;
  }
  bool engine = c->engine != nullptr;
  if (engine) {
    // own is 0 until a WAL is attached, so a node with an engine but no WAL yet drops a frame
    // stating 1 lane and accepts only frames stating 0. Nodes without an engine skip the check
    // altogether.
    uint32_t own = own_lane_count(c);
    uint32_t theirs = frame[M::LANE_COUNT];
    if (theirs != own) {
      ledger_log_message(LOG_LEVEL_ERROR, "cluster", "lane_count_mismatch",
                         "[cluster] drop ctrl msg from node_id=%u: sender lane_count=%u differs from local "
                         "lane_count=%u — fix wal_lane_count on every cluster member and restart",
                         sender, theirs, own);
      return;
    }
  }
  // This must come before the notes and the dispatch: a 0 here ends the frame, so a sender whose
  // key format is refused reaches neither the version notes nor a handler.
  if (cluster_peer_note_key_format(c, sender, frame[M::KEY_FORMAT_CODE]) == 0) return;
  if (engine) cluster_msg_check_segment_table(c, frame);
  cluster_msg_note_versions(c, frame);
  uint8_t type = frame[M::CTRL_TYPE];
  int kind = election_kind(type);
  if (tcp && kind >= 0) {
    int at = peer_index(c, sender);
    if (at >= 0) {
      c->peers[at].election_rx.fetch_add(1);
      c->peers[at].election_rx_kind[kind].fetch_add(1);
    }
  }
  switch (type) {
    case CTRL_HEARTBEAT:
      cluster_handle_heartbeat(c, frame);
      break;
    case CTRL_VOTE_REQUEST:
      cluster_handle_vote_request(c, frame);
      break;
    case CTRL_VOTE_RESPONSE:
      cluster_handle_vote_response(c, frame);
      break;
    case CTRL_HEARTBEAT_ACK:
      cluster_handle_heartbeat_ack(c, frame);
      break;
    case CTRL_PRE_VOTE_REQUEST:
      cluster_handle_pre_vote_request(c, frame);
      break;
    case CTRL_PRE_VOTE_RESPONSE:
      cluster_handle_pre_vote_response(c, frame);
      break;
    case CTRL_TIMEOUT_NOW:
      cluster_handle_timeout_now(c, frame);
      break;
    default:
      break;  // a type of a newer build: its compatibility fields were noted above
  }
}

// The fields a harness frame carries without a cluster state: lane count 1, the build's features, the versions.
void build_harness_frame(uint8_t* buf, uint8_t type, uint32_t sender_id) {
  cluster_ctrl_build_common(nullptr, type, buf);
  buf[M::LANE_COUNT] = 1;
  put_u32le(buf + M::SENDER_ID, sender_id);
}

}  // namespace

void cluster_test_set_ctrl_link(const ClusterCtrlTestLink* link) {
  std::lock_guard<std::mutex> hold(g_test_link_mutex);
  // The link is written before the flag, both under the mutex, so a reader that sees the flag also
  // sees a complete link. Passing null only clears the flag; the old link stays stored but is not
  // handed to later sends.
  if (link != nullptr) g_test_link = *link;
  g_test_link_set.store(link != nullptr ? 1 : 0, std::memory_order_release);
}

void cluster_ctrl_build_common(ClusterState* cluster, uint8_t type, uint8_t frame[CLUSTER_CTRL_MSG_SIZE]) {
  if (frame == nullptr) return;
  // Zeroing first gives each field that is not set below the value 0, which stands for not stated.
  // Callers add term, index and the other type-specific fields afterwards; doing it before this
  // call would lose them.
  memset(frame, 0, CLUSTER_CTRL_MSG_SIZE);
  put_u32le(frame + M::CTRL_MAGIC, CLUSTER_CTRL_MAGIC);
  frame[M::CTRL_VERSION] = CLUSTER_CTRL_VERSION;
  frame[M::CTRL_TYPE] = type;
  uint32_t lanes = own_lane_count(cluster);
  // The field is one byte, so 300 lanes would be sent as 255 instead of wrapping to 44.
  frame[M::LANE_COUNT] = uint8_t(lanes <= 0xFF ? lanes : 0xFF);
  put_u32le(frame + M::SENDER_ID, cluster != nullptr ? cluster->node_id : 0);
  put_u64le(frame + M::FEATURE_MASK, cluster_advertised_features(cluster));
  uint32_t ctrl_min = 0, ctrl_max = 0;
  cluster_ctrl_version_range(&ctrl_min, &ctrl_max);
  frame[M::VERSION_RANGES + 0] = WIRE_VERSION;
  frame[M::VERSION_RANGES + 1] = WIRE_VERSION;
  frame[M::VERSION_RANGES + 2] = uint8_t(ctrl_min);
  frame[M::VERSION_RANGES + 3] = uint8_t(ctrl_max);
  ctrl_stamp_rating(cluster, frame);
  if (cluster == nullptr || cluster->engine == nullptr) return;  // no engine: its facts are "not stated"
  uint32_t max_segments = 0, records = 0;
  cluster_own_segment_table(cluster, &max_segments, &records);
  (void)cluster_frame_set_segment_table(frame, CLUSTER_CTRL_MSG_SIZE, max_segments, records);
  // Stored plus one so that 0 keeps meaning not stated: a retention of 0 hours travels as 1 and 72
  // hours as 73.
  put_u32le(frame + M::RETENTION_HOURS_CODE, cluster->config.history_retention_hours + 1);
  (void)cluster_frame_set_key_format(frame, CLUSTER_CTRL_MSG_SIZE, cluster_own_key_format(cluster));
}

int send_control_msg(ClusterState* cluster, const char* heartbeat_addr, const uint8_t frame[CLUSTER_CTRL_MSG_SIZE]) {
  if (cluster == nullptr || heartbeat_addr == nullptr || frame == nullptr || !cluster->sync_ready) return -1;
  // The route is chosen in a fixed order: simulation hook, test link, fabric, UDP. The peer's data
  // is copied first, so no mutex is held while sending. A return of 0 means the chosen transport
  // took the frame, not that the peer has it.
  SendTarget target = target_by_heartbeat_addr(cluster, heartbeat_addr);
  if (target.hook != nullptr) {
    // A simulation owns the network: nothing leaves through a socket, not even to an unknown address.
    if (!target.found || target.node_id == 0) return -1;
    return target.hook(target.hook_ctx, target.node_id, frame, CLUSTER_CTRL_MSG_SIZE) == 0 ? 0 : -1;
  }
  ClusterCtrlTestLink link;
  bool seam = test_link(&link);
  if (seam || cluster->fabric != nullptr) return send_over_fabric(cluster, target, frame, seam ? &link : nullptr);
  return send_over_udp(cluster, target, heartbeat_addr, frame);
}

int cluster_ctrl_send_to_node(ClusterState* cluster, uint32_t node_id, const uint8_t frame[CLUSTER_CTRL_MSG_SIZE]) {
  if (cluster == nullptr || frame == nullptr || node_id == 0 || !cluster->sync_ready) return -1;
  cluster_lock(cluster, __LINE__);
  ClusterCtrlSendHook hook = cluster->ctrl_send_hook;
  void* ctx = cluster->ctrl_send_hook_ctx;
  int at = cluster_peer_index_locked(cluster, node_id);
  char addr[CLUSTER_ADDR_BYTES] = {};
  if (at >= 0) memcpy(addr, cluster->peers[at].heartbeat_addr, sizeof(addr) - 1);
  cluster_unlock(cluster);
  // Here the hook gets the frame for a node id that need not be in the peer table, unlike in
  // send_control_msg, which refuses an address it cannot map to a node.
  if (hook != nullptr) return hook(ctx, node_id, frame, CLUSTER_CTRL_MSG_SIZE) == 0 ? 0 : -1;
  if (at < 0 || addr[0] == 0) return -1;
  return send_control_msg(cluster, addr, frame);
}

void cluster_set_ctrl_send_hook(ClusterState* cluster, ClusterCtrlSendHook hook, void* ctx) {
  if (cluster == nullptr) return;
  // Before sync_ready the mutex is not used, so the pair is written directly. Later both members
  // change under it, and a sender that copies them does not mix an old hook with a new context. A
  // send that copied the old pair may still call it after this returns, so the old context must
  // outlive such sends.
  if (!cluster->sync_ready) {
    cluster->ctrl_send_hook = hook;
    cluster->ctrl_send_hook_ctx = ctx;
    return;
  }
  cluster_lock(cluster, __LINE__);
  cluster->ctrl_send_hook = hook;
  cluster->ctrl_send_hook_ctx = ctx;
  cluster_unlock(cluster);
}

void cluster_tcp_on_recv(void* cluster, uint32_t transport_peer_id, const uint8_t* body, uint32_t len) {
  ClusterState* c = static_cast<ClusterState*>(cluster);
  if (c == nullptr || body == nullptr || !c->sync_ready || len < CLUSTER_CTRL_MSG_SIZE) return;
  ctrl_receive(c, "tcp", transport_peer_id, body, true);  // a longer body: its first 472 bytes are the frame
}

void cluster_deliver_control(ClusterState* cluster, uint32_t transport_peer_id, const uint8_t* body, uint32_t len) {
  // Takes the same route as a fabric frame, so simulated frames meet the same sender check and
  // move the same per-peer election counters.
  cluster_tcp_on_recv(cluster, transport_peer_id, body, len);
}

void cluster_udp_on_datagram(ClusterState* cluster, const uint8_t* data, uint32_t len, const void* from_addr,
                             uint32_t from_len) {
  if (cluster == nullptr || data == nullptr || !cluster->sync_ready || len < CLUSTER_CTRL_MSG_SIZE) return;
  uint32_t sender = get_u32le(data + M::SENDER_ID);
  char expected[CLUSTER_ADDR_BYTES] = "no such peer";
  bool from_sender = false;
  cluster_lock(cluster, __LINE__);
  int at = cluster_peer_index_locked(cluster, sender);
  if (at >= 0) {
    const ClusterPeer& p = cluster->peers[at];
    // With no resolved address there is nothing to compare against, so the datagram is refused
    // rather than accepted on its word.
    if (p.heartbeat_sa_len == 0) {
      snprintf(expected, sizeof(expected), "%s", "not resolved");
    } else {
      from_sender =
          from_addr != nullptr && same_socket_address(p.heartbeat_sa, p.heartbeat_sa_len, from_addr, from_len);
      address_text(p.heartbeat_sa, p.heartbeat_sa_len, expected, sizeof(expected));
    }
  }
  cluster_unlock(cluster);
  if (!from_sender) {
    note_udp_sender_refused(cluster, sender, from_addr, from_addr != nullptr ? from_len : 0, expected);
    return;
  }
  ctrl_receive(cluster, "udp", 0, data, false);
}

void* cluster_listener_thread(void* arg) {
  ClusterState* c = static_cast<ClusterState*>(arg);
  if (c == nullptr) return nullptr;
  pthread_setname_np(pthread_self(), "odb-cluster");
  const int fd = c->udp_fd;
  // Bounded by the stop flag: each turn waits at most LISTENER_POLL_MS, whatever time-out the socket has.
  while (c->cluster_stopping.load() == 0) {
    pollfd waiter{fd, POLLIN, 0};
    int ready = poll(&waiter, 1, LISTENER_POLL_MS);
    if (ready == 0) continue;
    if (ready < 0 && errno == EINTR) continue;
    // recvfrom cuts a longer datagram down to these 472 bytes, and a shorter one is dropped by the
    // length check in cluster_udp_on_datagram.
    uint8_t buf[CLUSTER_CTRL_MSG_SIZE];
    memset(buf, 0, sizeof(buf));
    sockaddr_storage from{};
    socklen_t from_len = sizeof(from);
    // A failed poll is turned into n = -1 so that it shares the error handling below with
    // recvfrom; errno still holds poll's reason.
    ssize_t n = ready < 0 ? -1 : recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      // These errors are passing, so the loop polls again. Any other error ends the thread, and it
      // is logged only when no stop was requested, since a socket closed for shutdown can fail
      // here as well.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      if (c->cluster_stopping.load() == 0) {
        ledger_log_message(LOG_LEVEL_ERROR, "cluster", "system_call_failed", "%s: %s", "cluster recv", strerror(errno));
      }
      break;
    }
    cluster_udp_on_datagram(c, buf, uint32_t(n), &from, uint32_t(from_len));
  }
  return nullptr;
}

uint32_t cluster_build_heartbeat(uint8_t* buf, uint32_t size, uint32_t sender_id, uint32_t leader_id, uint64_t term,
                                 uint64_t commit) {
  if (buf == nullptr || size < CLUSTER_CTRL_MSG_SIZE) return 0;
  build_harness_frame(buf, CTRL_HEARTBEAT, sender_id);
  put_u32le(buf + M::LEADER_ID, leader_id);
  put_u64le(buf + M::CTRL_TERM, term);
  put_u64le(buf + M::CTRL_INDEX, commit);
  put_u64le(buf + M::CTRL_INDEX_TERM, term);
  return CLUSTER_CTRL_MSG_SIZE;
}

uint32_t cluster_build_vote_request(uint8_t* buf, uint32_t size, int pre_vote, uint32_t sender_id, uint64_t term,
                                    uint64_t last_index, uint64_t last_term) {
  if (buf == nullptr || size < CLUSTER_CTRL_MSG_SIZE) return 0;
  // The term goes into the frame exactly as given. A real pre-vote round asks with current term +
  // 1, so a harness that imitates one has to pass that value itself.
  build_harness_frame(buf, pre_vote != 0 ? CTRL_PRE_VOTE_REQUEST : CTRL_VOTE_REQUEST, sender_id);
  put_u64le(buf + M::CTRL_TERM, term);
  put_u64le(buf + M::CTRL_INDEX, last_index);
  put_u64le(buf + M::CTRL_INDEX_TERM, last_term);
  return CLUSTER_CTRL_MSG_SIZE;
}

