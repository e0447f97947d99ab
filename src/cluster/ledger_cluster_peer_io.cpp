// The peer side of the transport: the UDP heartbeat socket and the resolver that keeps peer datagram addresses
// fresh, the data-plane dial and its one-request RPC, the upkeep passes that close stale connections and re-dial
// missing ones, the fabric-port peer check, and the buffer sizing every fabric socket shares.
// Invariant: a peer's rpc_fd is touched only under its rpc_mutex (the upkeep passes only try it), and no reply
// reaches a caller before its header passed wire_hdr_valid and its CRC matched.
// Callers: cluster_start (UDP socket, resolver and upkeep threads), replication and forwarding (do_rpc_peer), the
// election thread (cluster_ctrl_link_ready), the server (fabric socket buffers and peer check).
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <new>

#include "cluster/ledger_cluster.h"
#include "cluster/ledger_cluster_internal.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_status.h"
#include "foundation/ledger_watchdog.h"
#include "foundation/ledger_wire.h"
#include "net/ledger_tls.h"

namespace {

constexpr size_t HOST_MAX = 63;
constexpr uint32_t UDP_RECV_TIMEOUT_MS = 200;
constexpr uint32_t RESOLVE_PERIOD_MS = 250;
constexpr uint32_t STOP_SLICE_MS = 50;         // the longest a transport thread sleeps before looking at the stop flag
constexpr uint32_t DIAL_CANCEL_SLICE_MS = 10;  // how often a cancellable connect asks its cancel check
constexpr uint32_t DIAL_PLAIN_SLICE_MS = 100;
constexpr uint32_t DIAL_TIMEOUT_DEFAULT_MS = 5000;  // a connect time-out of 0 means the setting's default
constexpr int KEEPALIVE_IDLE_S = 30, KEEPALIVE_INTERVAL_S = 10, KEEPALIVE_PROBES = 3;
constexpr uint32_t EINTR_RETRIES_MAX = 1000;

const char* const RPC_STAGE_NAMES[] = {"none",           "connect",        "send",        "recv_header",
                                       "invalid_header", "resp_too_large", "recv_payload"};
static_assert(sizeof(RPC_STAGE_NAMES) / sizeof(RPC_STAGE_NAMES[0]) == CLUSTER_RPC_STAGE_RECV_PAYLOAD + 1);

// Per process: every fabric socket of the process meets the same kernel limits, so one warning speaks for all.
struct SockbufStats {
  std::atomic<uint64_t> sndbuf, rcvbuf, clamped, observed, explicit_sized, warned;
};
SockbufStats g_sockbuf;

// Real monotonic milliseconds: socket deadlines must pass even on a thread bound to a virtual clock.
uint64_t mono_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

const char* errno_text(int err) { return err != 0 ? strerror(err) : "-"; }

// The host of "host:port" (all of it without a colon): true when it has 1..63 characters.
bool host_of(const char* addr, char (&host)[HOST_MAX + 1]) {
  host[0] = 0;
  if (addr == nullptr) return false;
  const char* colon = strrchr(addr, ':');
  size_t len = colon != nullptr ? size_t(colon - addr) : strlen(addr);
  if (len == 0 || len > HOST_MAX) return false;
  memcpy(host, addr, len);
  host[len] = 0;
  return true;
}

// "host:port" split at its last ':': true with a 1..63-character host and a decimal port of at most 65535.
bool split_host_port(const char* addr, char (&host)[HOST_MAX + 1], char (&port)[6]) {
  if (addr == nullptr || strrchr(addr, ':') == nullptr || !host_of(addr, host)) return false;
  const char* digits = strrchr(addr, ':') + 1;
  size_t n = strlen(digits);
  if (n == 0 || n > 5) return false;
  uint32_t value = 0;
  for (size_t i = 0; i < n; i++) {
    if (digits[i] < '0' || digits[i] > '9') return false;
    value = value * 10 + uint32_t(digits[i] - '0');
  }
  if (value > 65535) return false;
  snprintf(port, sizeof(port), "%u", value);
  return true;
}

void set_io_timeouts(int fd, uint32_t ms) {
  struct timeval tv;
  tv.tv_sec = time_t(ms / 1000);
  tv.tv_usec = suseconds_t((ms % 1000) * 1000);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

// Keep-alive probing and the I/O time-outs bound how long a dead peer can hold a replication thread.
void tune_dial_socket(int fd, uint32_t connect_timeout_ms, uint32_t sockbuf_bytes) {
  set_io_timeouts(fd, connect_timeout_ms);
  int on = 1, idle = KEEPALIVE_IDLE_S, interval = KEEPALIVE_INTERVAL_S, probes = KEEPALIVE_PROBES;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof(probes));
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  ledger_fabric_sockbuf_apply(fd, sockbuf_bytes, "fabric-dial");
}

// Connects fd to the address within timeout_ms, asking the cancel check between poll slices: 0 connected, else the
// error number that ended the attempt. The connect runs non-blocking either way, so a signal cannot leave it half
// done; the socket is blocking again afterwards.
int connect_within(int fd, const addrinfo* a, uint32_t timeout_ms, const ClusterDialCancel* cancel) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return errno != 0 ? errno : EINVAL;
  int err = connect(fd, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
  if (err == EINPROGRESS || err == EINTR) {
    bool cancellable = cancel != nullptr && cancel->cancel_check != nullptr;
    uint64_t deadline = mono_ms() + timeout_ms;
    err = ETIMEDOUT;
    for (;;) {  // ends by the deadline at the latest
      if (cancellable && cancel->cancel_check(cancel->user) > 0) {
        err = ECANCELED;
        break;
      }
      uint64_t now = mono_ms();
      if (now >= deadline) break;
      uint64_t left = deadline - now;
      uint64_t cap = cancellable ? DIAL_CANCEL_SLICE_MS : DIAL_PLAIN_SLICE_MS;
      struct pollfd p = {fd, POLLOUT, 0};
      int n = poll(&p, 1, int(left < cap ? left : cap));
      if (n < 0 && errno != EINTR) {
        err = errno;
        break;
      }
      if (n > 0) {
        int so_error = 0;
        socklen_t len = sizeof(so_error);
        err = getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) == 0 ? so_error : errno;
        break;
      }
    }
  }
  if (fcntl(fd, F_SETFL, flags) != 0 && err == 0) err = errno;
  return err;
}

void publish_fd(const ClusterDialCancel* cancel, int fd) {
  if (cancel != nullptr && cancel->fd_published != nullptr) cancel->fd_published(cancel->user, fd);
}

int stopping_check(void* user) { return static_cast<ClusterState*>(user)->cluster_stopping.load() != 0 ? 1 : 0; }

// Dials of the cluster's own threads give up as soon as the cluster stops.
ClusterDialCancel stop_cancel(ClusterState* cluster) { return ClusterDialCancel{stopping_check, nullptr, cluster}; }

// Writes all of buf through the socket's TLS session or plain send: 0, or -1 with errno.
int send_all(int fd, const uint8_t* buf, size_t len) {
  size_t off = 0;
  uint32_t interrupts = 0;
  while (off < len) {  // each turn moves bytes or counts an interruption
    ssize_t n = ledger_tls_write_fd(fd, buf + off, len - off);
    if (n == -2) n = send(fd, buf + off, len - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR && ++interrupts < EINTR_RETRIES_MAX) continue;
    if (n == 0) errno = EPIPE;
    return -1;
  }
  return 0;
}

// Drops the connection: a broken one without a word (TLS state discarded), a healthy one with close_notify.
void close_rpc_fd(ClusterPeer* p, bool orderly) {
  if (p->rpc_fd < 0) return;
  if (orderly) {
    ledger_tls_close_fd(p->rpc_fd);
  } else {
    ledger_tls_discard_fd(p->rpc_fd);
  }
  close(p->rpc_fd);
  p->rpc_fd = -1;
}

// Sleeps ms in slices, returning early once the cluster stops.
void sleep_unless_stopping(ClusterState* c, uint32_t ms) {
  uint64_t deadline = mono_ms() + ms;
  for (uint32_t slice = 0; slice <= ms / STOP_SLICE_MS + 1 && !c->cluster_stopping.load(); slice++) {
    uint64_t now = mono_ms();
    if (now >= deadline) return;
    uint64_t left = deadline - now;
    uint64_t step = left < STOP_SLICE_MS ? left : STOP_SLICE_MS;
    struct timespec ts = {time_t(step / 1000), long((step % 1000) * 1000000)};
    nanosleep(&ts, nullptr);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// UDP and peer resolution.

int cluster_udp_open(ClusterState* cluster) {
  if (cluster == nullptr || !cluster->sync_ready) return -1;
  if (cluster->udp_fd >= 0) return 0;
  char host[HOST_MAX + 1];
  struct in_addr ip;
  if (!host_of(cluster->config.node_addr, host) || inet_pton(AF_INET, host, &ip) != 1) {
    ledger_log_message(LOG_LEVEL_ERROR, "cluster", "heartbeat_event",
                       "[heartbeat] UDP open refused: the heartbeat host of node_addr %s must be an IPv4 address "
                       "literal\n",
                       cluster->config.node_addr);
    return -1;
  }
  // Datagrams carry no peer authentication: the UDP transport stays on this machine's loopback network.
  if ((ntohl(ip.s_addr) >> 24) != 127) {
    ledger_log_message(LOG_LEVEL_ERROR, "cluster", "heartbeat_event",
                       "[heartbeat] UDP open refused: heartbeat host %s is not a loopback address (127.0.0.0/8); "
                       "control datagrams are unauthenticated, so between hosts use heartbeat_transport = \"tcp\"\n",
                       host);
    return -1;
  }
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ledger_log_message(LOG_LEVEL_ERROR, "cluster", "heartbeat_event", "[heartbeat] UDP socket failed: %s\n",
                       strerror(errno));
    return -1;
  }
  struct timeval tv = {0, suseconds_t(UDP_RECV_TIMEOUT_MS * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof(sa));
  sa.sin_family = AF_INET;
  sa.sin_port = htons(cluster->heartbeat_port);
  sa.sin_addr = ip;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0) {
    int err = errno;
    close(fd);
    ledger_log_message(LOG_LEVEL_ERROR, "cluster", "heartbeat_event", "[heartbeat] UDP bind %s:%u failed: %s\n", host,
                       unsigned(cluster->heartbeat_port), strerror(err));
    return -1;
  }
  cluster_lock(cluster, __LINE__);
  cluster->udp_fd = fd;
  cluster_unlock(cluster);
  return 0;
}

int cluster_peer_resolve_due(uint32_t sa_len, uint64_t last_heard_ms, uint64_t attempt_ms, uint64_t now_ms,
                             uint32_t raft_heartbeat_ms, uint32_t repl_reconnect_ms) {
  uint64_t silence_ms = raft_heartbeat_ms != 0 ? 5ULL * raft_heartbeat_ms : 500;
  uint64_t gap_ms = repl_reconnect_ms != 0 ? repl_reconnect_ms : 500;
  bool silent = now_ms > last_heard_ms && now_ms - last_heard_ms > silence_ms;
  if (sa_len != 0 && !silent) return 0;
  if (attempt_ms != 0 && (now_ms < attempt_ms || now_ms - attempt_ms < gap_ms)) return 0;
  return 1;
}

uint32_t cluster_resolve_peers_pass(ClusterState* cluster, uint64_t now_ms) {
  if (cluster == nullptr || !cluster->sync_ready) return 0;
  cluster_lock(cluster, __LINE__);
  uint32_t count = cluster->peer_count < LEDGER_MAX_NODES ? cluster->peer_count : LEDGER_MAX_NODES;
  cluster_unlock(cluster);
  uint32_t attempts = 0;
  for (uint32_t i = 0; i < count && !cluster->cluster_stopping.load(); i++) {
    ClusterPeer* p = &cluster->peers[i];
    char addr[CLUSTER_ADDR_BYTES];
    cluster_lock(cluster, __LINE__);
    memcpy(addr, p->heartbeat_addr, sizeof(addr));
    addr[sizeof(addr) - 1] = 0;
    int due = cluster_peer_resolve_due(p->heartbeat_sa_len, p->last_heard_ms, p->resolve_attempt_ms, now_ms,
                                       cluster->raft_heartbeat_ms, cluster->repl_reconnect_ms);
    cluster_unlock(cluster);
    if (!due) continue;
    // Name resolution may block: it runs outside the lock, and a failure keeps the previous address.
    uint8_t sa[128];
    uint32_t len = 0;
    int rc = addr[0] != 0 ? resolve_heartbeat_addr(addr, sa, &len) : -1;
    cluster_lock(cluster, __LINE__);
    if (rc == 0 && len != 0 && strcmp(p->heartbeat_addr, addr) == 0) {
      memcpy(p->heartbeat_sa, sa, len);
      p->heartbeat_sa_len = len;
    }
    p->resolve_attempt_ms = now_ms;
    cluster_unlock(cluster);
    attempts++;
  }
  return attempts;
}

void* cluster_peer_resolver_thread(void* arg) {
  ClusterState* cluster = static_cast<ClusterState*>(arg);
  if (cluster == nullptr) return nullptr;
  pthread_setname_np(pthread_self(), "odb-peer-rslv");
  int slot = ledger_watchdog_register("cluster_peer_resolver");
  while (!cluster->cluster_stopping.load()) {  // each turn ends in a sleep of at most RESOLVE_PERIOD_MS
    ledger_watchdog_tick(slot);
    cluster_resolve_peers_pass(cluster, ledger_now_ms());
    sleep_unless_stopping(cluster, RESOLVE_PERIOD_MS);
  }
  ledger_watchdog_unregister(slot);
  return nullptr;
}

// ---------------------------------------------------------------------------------------------------------------
// The data-plane dial and RPC.

int connect_peer_ex(ClusterState* cluster, const char* host_port, uint32_t connect_timeout_ms, uint32_t io_timeout_ms,
                    const ClusterDialCancel* cancel) {
  const char* shown = host_port != nullptr ? host_port : "";
  char host[HOST_MAX + 1], port[6];
  if (!split_host_port(host_port, host, port)) {
    ledger_log_message(LOG_LEVEL_WARN, "cluster", "peer_dial_failed",
                       "[cluster] dial %s failed: address is not host:port\n", shown);
    errno = EINVAL;
    return -1;
  }
  if (connect_timeout_ms == 0) connect_timeout_ms = DIAL_TIMEOUT_DEFAULT_MS;
  if (io_timeout_ms == 0) io_timeout_ms = connect_timeout_ms;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int gai = getaddrinfo(host, port, &hints, &found);
  if (gai != 0) {
    ledger_log_message(LOG_LEVEL_WARN, "cluster", "peer_dial_failed", "[cluster] dial %s failed: resolve error: %s\n",
                       shown, gai_strerror(gai));
    errno = EHOSTUNREACH;
    return -1;
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(found, freeaddrinfo);
  uint32_t sockbuf_bytes = cluster != nullptr ? cluster->config.fabric_socket_buffer_bytes : 0;
  int last_err = 0;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last_err = errno;
      continue;
    }
    tune_dial_socket(fd, connect_timeout_ms, sockbuf_bytes);
    int err = connect_within(fd, a, connect_timeout_ms, cancel);
    if (err != 0) {
      close(fd);
      last_err = err;
      if (err == ECANCELED) break;  // the caller gave up: no other address is tried
      continue;
    }
    set_io_timeouts(fd, io_timeout_ms);
    publish_fd(cancel, fd);
    if (cluster == nullptr) return fd;
    if (cluster->network_tls_enabled) {
      // The cluster's own TLS switches over the node's certificate, key, CA and CRL. The peer must prove the host
      // it is configured under, not merely hold some certificate of the CA.
      std::unique_ptr<NodeConfig> tls(new (std::nothrow) NodeConfig(cluster->config));
      char why[256] = "no memory for the TLS settings";
      if (tls != nullptr) {
        tls->network_tls_enabled = 1;
        tls->network_mtls_required = cluster->network_mtls_required;
      }
      if (tls == nullptr || ledger_tls_connect_fd(tls.get(), host, fd, why, sizeof(why)) != 0) {
        ledger_log_message(LOG_LEVEL_ERROR, "cluster", "tls_connect_failed", "[cluster] TLS connect to %s failed: %s",
                           shown, why);
        publish_fd(cancel, -1);
        ledger_tls_discard_fd(fd);
        close(fd);
        last_err = EPROTO;
        continue;
      }
    }
    cluster->fabric_dials_total.fetch_add(1);
    return fd;
  }
  ledger_log_message(LOG_LEVEL_WARN, "cluster", "peer_dial_failed",
                     "[cluster] dial %s failed: no candidate address connected (last errno=%d %s, "
                     "connect_timeout=%ums)\n",
                     shown, last_err, errno_text(last_err), connect_timeout_ms);
  errno = last_err;
  return -1;
}

int recv_exact(int fd, void* buf, size_t len) {
  uint8_t* out = static_cast<uint8_t*>(buf);
  size_t got = 0;
  uint32_t interrupts = 0;
  while (got < len) {  // each turn reads bytes or counts an interruption
    ssize_t n = ledger_tls_read_fd(fd, out + got, len - got);
    if (n == -2) n = recv(fd, out + got, len - got, 0);
    if (n > 0) {
      got += size_t(n);
      continue;
    }
    if (n == 0) {
      errno = 0;  // end of stream: the peer closed
      return -1;
    }
    if (errno == EINTR && ++interrupts < EINTR_RETRIES_MAX) continue;
    return -1;
  }
  return 0;
}

const char* cluster_rpc_stage_name(uint32_t stage) {
  return stage <= CLUSTER_RPC_STAGE_RECV_PAYLOAD ? RPC_STAGE_NAMES[stage] : "unknown";
}

int do_rpc_peer(ClusterState* cluster, uint32_t peer_index, const uint8_t request_header[WIRE_HEADER_SIZE],
                const uint8_t* payload, uint8_t* response, uint32_t response_cap, uint32_t* response_len) {
  if (response_len != nullptr) *response_len = 0;
  if (cluster == nullptr || !cluster->sync_ready || request_header == nullptr || response == nullptr ||
      response_len == nullptr)
    return ERR_QUORUM_TIMEOUT;
  WireHeader request;
  wire_header_decode(request_header, &request);
  if (request.payload_len > WIRE_MAX_PAYLOAD) return ERR_CAPACITY;  // no frame can carry it
  if (request.payload_len > 0 && payload == nullptr) return ERR_QUORUM_TIMEOUT;
  char fabric_addr[CLUSTER_ADDR_BYTES];
  cluster_lock(cluster, __LINE__);
  bool known = peer_index < cluster->peer_count && peer_index < LEDGER_MAX_NODES;
  uint32_t node_id = known ? cluster->peers[peer_index].node_id : 0;
  if (known) memcpy(fabric_addr, cluster->peers[peer_index].fabric_addr, sizeof(fabric_addr));
  fabric_addr[sizeof(fabric_addr) - 1] = 0;
  ClusterRpcHook hook = cluster->rpc_hook;
  void* hook_ctx = cluster->rpc_hook_ctx;
  cluster_unlock(cluster);
  if (!known) return ERR_QUORUM_TIMEOUT;

  uint32_t total = WIRE_HEADER_SIZE + request.payload_len;
  std::unique_ptr<uint8_t, void (*)(void*)> wire(static_cast<uint8_t*>(malloc(total)), free);
  if (wire == nullptr) return ERR_CAPACITY;
  memcpy(wire.get(), request_header, WIRE_HEADER_SIZE);
  if (request.payload_len > 0) memcpy(wire.get() + WIRE_HEADER_SIZE, payload, request.payload_len);
  if (hook != nullptr) {
    int failed = hook(hook_ctx, node_id, wire.get(), total, response, response_cap, response_len);
    return failed != 0 ? int(ERR_QUORUM_TIMEOUT) : 0;
  }

  ClusterPeer* p = &cluster->peers[peer_index];
  if (p->rpc_fd < 0) {
    ClusterDialCancel cancel = stop_cancel(cluster);
    int fd = connect_peer_ex(cluster, fabric_addr, cluster->repl_connect_timeout_ms, cluster->peer_rpc_io_timeout_ms,
                             &cancel);
    if (fd < 0) {
      int err = errno;
      p->rpc_fail_stage = CLUSTER_RPC_STAGE_CONNECT;
      ledger_log_message(LOG_LEVEL_WARN, "cluster", "rpc_peer_failed",
                         "[cluster] peer rpc to node=%u FAILED at connect (msg_type=0x%02x errno=%d %s) — no "
                         "connection was established\n",
                         node_id, unsigned(request.msg_type), err, errno_text(err));
      return ERR_QUORUM_TIMEOUT;
    }
    p->rpc_fd = fd;
    p->rpc_failed = 0;
    p->max_payload.store(0);  // a fresh connection: the follower states its limit again in its first reply
  }

  uint32_t stage = CLUSTER_RPC_STAGE_NONE;
  ssize_t sent = -1;
  int err = 0;
  uint8_t raw[WIRE_HEADER_SIZE];
  WireHeader reply{};
  if (send_all(p->rpc_fd, wire.get(), total) != 0) {
    stage = CLUSTER_RPC_STAGE_SEND;
    err = errno;
  } else {
    sent = ssize_t(total);
    if (recv_exact(p->rpc_fd, raw, WIRE_HEADER_SIZE) != 0) {
      stage = CLUSTER_RPC_STAGE_RECV_HEADER;
      err = errno;
    } else {
      wire_header_decode(raw, &reply);
      if (!wire_hdr_valid(&reply)) {
        stage = CLUSTER_RPC_STAGE_INVALID_HEADER;
      } else if (uint64_t(response_cap) < uint64_t(WIRE_HEADER_SIZE) + reply.payload_len) {
        stage = CLUSTER_RPC_STAGE_RESP_TOO_LARGE;
      } else if (reply.payload_len > 0 && recv_exact(p->rpc_fd, response + WIRE_HEADER_SIZE, reply.payload_len) != 0) {
        stage = CLUSTER_RPC_STAGE_RECV_PAYLOAD;
        err = errno;
      } else if (wire_crc32(raw, response + WIRE_HEADER_SIZE, reply.payload_len) != reply.crc) {
        // A damaged reply must not reach the caller, and the stream it came on is no longer trusted.
        stage = CLUSTER_RPC_STAGE_RECV_PAYLOAD;
        err = EBADMSG;
      }
    }
  }
  if (stage == CLUSTER_RPC_STAGE_NONE) {
    memcpy(response, raw, WIRE_HEADER_SIZE);
    *response_len = WIRE_HEADER_SIZE + reply.payload_len;
    p->rpc_fail_stage = CLUSTER_RPC_STAGE_NONE;
    return 0;
  }
  p->rpc_fail_stage = stage;
  ledger_log_message(LOG_LEVEL_WARN, "cluster", "rpc_peer_failed",
                     "[cluster] peer rpc to node=%u FAILED at %s (msg_type=0x%02x req_len=%u sent=%zd errno=%d %s)\n",
                     node_id, cluster_rpc_stage_name(stage), unsigned(request.msg_type), total, sent, err,
                     errno_text(err));
  close_rpc_fd(p, false);
  return ERR_QUORUM_TIMEOUT;
}

void cluster_set_rpc_hook(ClusterState* cluster, ClusterRpcHook hook, void* ctx) {
  if (cluster == nullptr) return;
  if (!cluster->sync_ready) {
    cluster->rpc_hook = hook;
    cluster->rpc_hook_ctx = ctx;
    return;
  }
  cluster_lock(cluster, __LINE__);
  cluster->rpc_hook = hook;
  cluster->rpc_hook_ctx = ctx;
  cluster_unlock(cluster);
}

// ---------------------------------------------------------------------------------------------------------------
// Fabric upkeep.

void cluster_close_stale_peer_fabric_fds(ClusterState* cluster, uint64_t now_ms) {
  if (cluster == nullptr || !cluster->sync_ready) return;
  struct PeerView {
    uint32_t node_id;
    uint8_t removed;
    uint64_t last_heard_ms;
  };
  PeerView views[LEDGER_MAX_NODES];
  cluster_lock(cluster, __LINE__);
  uint32_t count = cluster->peer_count < LEDGER_MAX_NODES ? cluster->peer_count : LEDGER_MAX_NODES;
  for (uint32_t i = 0; i < count; i++)
    views[i] = {cluster->peers[i].node_id, cluster->peers[i].removed, cluster->peers[i].last_heard_ms};
  bool leader = cluster->role.load() == RAFT_ROLE_LEADER;
  uint32_t leader_id = cluster->leader_id.load();
  uint64_t beats = cluster->raft_heartbeat_ms != 0 ? 5ULL * cluster->raft_heartbeat_ms : 250;
  uint64_t reconnect = cluster->repl_reconnect_ms != 0 ? cluster->repl_reconnect_ms : 500;
  cluster_unlock(cluster);
  uint64_t window = beats > reconnect ? beats : reconnect;
  for (uint32_t i = 0; i < count; i++) {
    if (views[i].removed) continue;
    ClusterPeer* p = &cluster->peers[i];
    if (pthread_mutex_trylock(&p->rpc_mutex) != 0) continue;  // in use by an RPC: next pass
    if (p->rpc_fd >= 0) {
      if (leader || (leader_id != 0 && views[i].node_id == leader_id)) {
        // Connections this node replicates over (or its leader's) live as long as the peer is heard.
        bool heard = now_ms <= views[i].last_heard_ms || now_ms - views[i].last_heard_ms <= window;
        if (!heard) {
          ledger_log_message(LOG_LEVEL_DEBUG, "cluster", "peer_fabric_stale_closed",
                             "[cluster] closing the fabric connection to node=%u: not heard for %llums\n",
                             views[i].node_id, (unsigned long long)(now_ms - views[i].last_heard_ms));
          close_rpc_fd(p, true);
        }
      } else {
        // A follower's other connections may idle for long; only a hang-up ends them. A TCP peer that closed
        // shows as read hang-up, not as POLLHUP.
        struct pollfd q = {p->rpc_fd, POLLRDHUP, 0};
        if (poll(&q, 1, 0) > 0) {
          if ((q.revents & POLLNVAL) != 0) {
            p->rpc_fd = -1;  // no longer an open descriptor: closing the number could hit someone else's
          } else if ((q.revents & (POLLHUP | POLLERR | POLLRDHUP)) != 0) {
            ledger_log_message(LOG_LEVEL_DEBUG, "cluster", "peer_fabric_stale_closed",
                               "[cluster] closing the fabric connection to node=%u: the peer hung up\n",
                               views[i].node_id);
            close_rpc_fd(p, false);
          }
        }
      }
    }
    pthread_mutex_unlock(&p->rpc_mutex);
  }
}

uint32_t cluster_eager_connect_timeout_ms(uint32_t repl_connect_timeout_ms, uint32_t raft_heartbeat_ms) {
  // A dead peer must not stall the pass: no dial waits longer than a heartbeat period.
  uint32_t period = raft_heartbeat_ms != 0 ? raft_heartbeat_ms : 100;
  return repl_connect_timeout_ms != 0 && repl_connect_timeout_ms < period ? repl_connect_timeout_ms : period;
}

void cluster_eager_reconnect_pending_peers(ClusterState* cluster) {
  if (cluster == nullptr || !cluster->sync_ready) return;
  cluster_lock(cluster, __LINE__);
  bool simulated = cluster->rpc_hook != nullptr;
  uint32_t count = cluster->peer_count < LEDGER_MAX_NODES ? cluster->peer_count : LEDGER_MAX_NODES;
  cluster_unlock(cluster);
  if (simulated) return;
  uint32_t connect_timeout =
      cluster_eager_connect_timeout_ms(cluster->repl_connect_timeout_ms, cluster->raft_heartbeat_ms);
  ClusterDialCancel cancel = stop_cancel(cluster);
  for (uint32_t i = 0; i < count && !cluster->cluster_stopping.load(); i++) {
    ClusterPeer* p = &cluster->peers[i];
    char addr[CLUSTER_ADDR_BYTES];
    cluster_lock(cluster, __LINE__);
    bool removed = p->removed != 0;
    memcpy(addr, p->fabric_addr, sizeof(addr));
    addr[sizeof(addr) - 1] = 0;
    cluster_unlock(cluster);
    if (removed || addr[0] == 0) continue;
    if (pthread_mutex_trylock(&p->rpc_mutex) != 0) continue;
    if (p->rpc_fd < 0) {
      int fd = connect_peer_ex(cluster, addr, connect_timeout, cluster->peer_rpc_io_timeout_ms, &cancel);
      if (fd >= 0) {
        p->rpc_fd = fd;
        p->rpc_failed = 0;
        p->max_payload.store(0);
        cluster->peer_eager_reconnects_total.fetch_add(1);
      }
    }
    pthread_mutex_unlock(&p->rpc_mutex);
  }
}

void cluster_sim_fabric_upkeep_tick(ClusterState* cluster) {
  if (cluster == nullptr || !cluster->sync_ready) return;
  cluster_close_stale_peer_fabric_fds(cluster, ledger_now_ms());
  cluster_release_idle_ae_pipes(cluster);
  cluster_eager_reconnect_pending_peers(cluster);
}

void* cluster_fabric_upkeep_thread(void* arg) {
  ClusterState* cluster = static_cast<ClusterState*>(arg);
  if (cluster == nullptr) return nullptr;
  pthread_setname_np(pthread_self(), "odb-fab-upkeep");
  int slot = ledger_watchdog_register("cluster_fabric_upkeep");
  uint32_t period = cluster->raft_heartbeat_ms != 0 ? cluster->raft_heartbeat_ms : 50;
  while (!cluster->cluster_stopping.load()) {  // each turn ends in a sleep of one heartbeat period
    ledger_watchdog_tick(slot);
    cluster_sim_fabric_upkeep_tick(cluster);
    sleep_unless_stopping(cluster, period);
  }
  ledger_watchdog_unregister(slot);
  return nullptr;
}

void cluster_ctrl_link_ready(ClusterState* cluster) {
  if (cluster == nullptr || !cluster->sync_ready) return;
  bool rearmed = false, abandoned = false;
  uint64_t jitter = 0;
  cluster_lock(cluster, __LINE__);
  if (!cluster->cluster_stopping.load() && cluster->role.load() != RAFT_ROLE_LEADER) {
    uint64_t now = ledger_now_ms();
    uint64_t contact = cluster->last_leader_contact_ms;
    uint64_t since = now > contact ? now - contact : 0;
    uint64_t quiet_ms = cluster->raft_heartbeat_ms != 0 ? 2ULL * cluster->raft_heartbeat_ms : 100;
    bool leader_quiet = cluster->leader_id.load() == 0 || since >= quiet_ms;
    if (leader_quiet && since >= cluster->raft_election_max_ms) {
      jitter = cluster_election_jitter_draw(cluster);
      uint64_t campaign_ms = now + jitter;
      if (cluster_pre_vote_round_lost_locked(cluster)) {
        // The round was sent while this link was down: ask again soon rather than wait out its limit.
        cluster->prevote_term.store(0);
        cluster->election_deadline_ms.store(campaign_ms);
        abandoned = rearmed = true;
      } else if (campaign_ms < cluster->election_deadline_ms.load()) {
        cluster->election_deadline_ms.store(campaign_ms);
        rearmed = true;
      }
      if (rearmed) {
        cluster->raft_heal_rearms_total.fetch_add(1);
        pthread_cond_broadcast(&cluster->election_cond);  // the election thread waits toward the old deadline
      }
    }
  }
  cluster_unlock(cluster);
  if (rearmed) {
    ledger_log_message(LOG_LEVEL_WARN, "cluster", "election_heal_rearm",
                       "[cluster] control link re-formed with no leader heard: %snext campaign in %llums\n",
                       abandoned ? "abandoned the pre-vote round it could not win; " : "",
                       (unsigned long long)jitter);
  }
}

// ---------------------------------------------------------------------------------------------------------------
// The fabric-port peer check and the fabric socket buffers.

int cluster_authenticate_fabric_peer(ClusterState* cluster, int fd, uint32_t* node_id, char* err, size_t err_size) {
  if (node_id != nullptr) *node_id = 0;
  if (cluster == nullptr || !cluster->sync_ready) {
    if (err != nullptr && err_size > 0) snprintf(err, err_size, "%s", "no cluster state");
    return -1;
  }
  char hosts[LEDGER_MAX_NODES][HOST_MAX + 1];
  uint32_t ids[LEDGER_MAX_NODES];
  uint32_t host_count = 0;
  cluster_lock(cluster, __LINE__);
  for (uint32_t i = 0; i < cluster->peer_count && i < LEDGER_MAX_NODES; i++) {
    const ClusterPeer* p = &cluster->peers[i];
    if (p->removed == 0 && host_of(p->client_addr, hosts[host_count])) ids[host_count++] = p->node_id;
  }
  cluster_unlock(cluster);
  // The certificate is checked outside the lock. It names a host, not a node: when it matches nodes of several
  // ids (nodes sharing a host), the peer is a cluster node but which one is not proven, and the id stays 0.
  uint32_t matched = 0;
  bool ambiguous = false;
  for (uint32_t i = 0; i < host_count; i++) {
    if (ledger_tls_verify_peer_host(fd, hosts[i], nullptr, 0) != 0) continue;
    if (matched != 0 && matched != ids[i]) ambiguous = true;
    if (matched == 0) matched = ids[i];
  }
  if (matched == 0) {
    if (err != nullptr && err_size > 0) snprintf(err, err_size, "%s", "peer cert matches no configured cluster node");
    return -1;
  }
  if (node_id != nullptr) *node_id = ambiguous ? 0 : matched;
  return 0;
}

int cluster_fabric_peer_cert_names(ClusterState* cluster, int fd, uint32_t node_id) {
  if (cluster == nullptr || !cluster->sync_ready || node_id == 0) return 0;
  char host[HOST_MAX + 1];
  bool found = false;
  cluster_lock(cluster, __LINE__);
  for (uint32_t i = 0; i < cluster->peer_count && i < LEDGER_MAX_NODES && !found; i++) {
    const ClusterPeer* p = &cluster->peers[i];
    found = p->removed == 0 && p->node_id == node_id && host_of(p->client_addr, host);
  }
  cluster_unlock(cluster);
  return found && ledger_tls_verify_peer_host(fd, host, nullptr, 0) == 0 ? 1 : 0;
}

int ledger_fabric_sockbuf_apply(int fd, uint32_t bytes, const char* label) {
  int snd_err = 0, rcv_err = 0;
  if (bytes > 0) {
    int want = bytes > uint32_t(INT32_MAX) ? INT32_MAX : int(bytes);
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &want, sizeof(want)) != 0) snd_err = errno != 0 ? errno : EINVAL;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof(want)) != 0) rcv_err = errno != 0 ? errno : EINVAL;
    g_sockbuf.explicit_sized.fetch_add(1);
  }
  int snd = -1, rcv = -1;
  socklen_t len = sizeof(snd);
  if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &snd, &len) != 0) snd = -1;
  len = sizeof(rcv);
  if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, &len) != 0) rcv = -1;
  g_sockbuf.sndbuf.store(uint64_t(int64_t(snd)));
  g_sockbuf.rcvbuf.store(uint64_t(int64_t(rcv)));
  g_sockbuf.observed.fetch_add(1);
  if (bytes == 0) return 0;
  // The kernel reports double the usable size it granted.
  int64_t granted_floor = 2 * int64_t(bytes);
  if (snd_err == 0 && rcv_err == 0 && snd >= granted_floor && rcv >= granted_floor) return 0;
  g_sockbuf.clamped.fetch_add(1);
  uint64_t unwarned = 0;
  if (g_sockbuf.warned.compare_exchange_strong(unwarned, 1)) {
    ledger_log_message(
        LOG_LEVEL_WARN, "cluster", "fabric_sockbuf_clamped",
        "[%s] fabric_socket_buffer_bytes=%u but the kernel granted SO_SNDBUF=%d%s%s SO_RCVBUF=%d%s%s: raise "
        "net.core.wmem_max / net.core.rmem_max (Linux) or kern.ipc.maxsockbuf (macOS) to at least the requested size, "
        "or set fabric_socket_buffer_bytes = 0 to leave kernel autotuning on. An explicit buffer disables autotuning, "
        "so a short one caps replication throughput at about buffer/RTT per peer. Logged once per process; "
        "fabric_sock_buf_clamped_total counts every occurrence.",
        label != nullptr && label[0] != 0 ? label : "fabric", bytes, snd, snd_err != 0 ? " set failed: " : "",
        snd_err != 0 ? strerror(snd_err) : "", rcv, rcv_err != 0 ? " set failed: " : "",
        rcv_err != 0 ? strerror(rcv_err) : "");
  }
  return 1;
}

void ledger_fabric_sockbuf_stats(uint64_t out[LEDGER_FABRIC_SOCKBUF_STATS]) {
  if (out == nullptr) return;
  out[0] = g_sockbuf.sndbuf.load();
  out[1] = g_sockbuf.rcvbuf.load();
  out[2] = g_sockbuf.clamped.load();
  out[3] = g_sockbuf.observed.load();
  out[4] = g_sockbuf.explicit_sized.load();
  out[5] = g_sockbuf.warned.load();
}

void ledger_fabric_sockbuf_reset_for_test(void) {
  g_sockbuf.sndbuf.store(0);
  g_sockbuf.rcvbuf.store(0);
  g_sockbuf.clamped.store(0);
  g_sockbuf.observed.store(0);
  g_sockbuf.explicit_sized.store(0);
  g_sockbuf.warned.store(0);
}
