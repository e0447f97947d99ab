// The TCP control fabric: the heartbeat-port listener, one link per peer with its bounded out queue, the dial and
// handshake workers, reconnection back-off with a failure breaker, and the counters.
// Invariant: one worker thread owns every slot's socket, read state and link state; senders touch only a slot's
// queue under its lock, and dial or handshake workers hand sockets over through the two ready queues. Without
// heartbeat mutual TLS only loopback peers are admitted, and a TLS setting never falls back to the clear.
// Callers: cluster_start creates, fills and starts it; cluster_stop_threads shuts it down; send_control_msg sends.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <stdarg.h>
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
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_watchdog.h"
#include "planning/ledger_io_stats.h"
#include "net/ledger_tls.h"

namespace {

constexpr uint32_t TCP_PREFIX_BYTES = 4;
constexpr uint32_t TCP_HOST_MAX = 127;
constexpr int TCP_LISTEN_BACKLOG = 16;
constexpr uint32_t TCP_USER_TIMEOUT_MS = 3000;
constexpr uint32_t TCP_TLS_HANDSHAKE_TIMEOUT_MS = 10000;
constexpr uint32_t TCP_TRANSITION_LOG_GAP_MS = 1000;
constexpr uint32_t TCP_DRAIN_WAIT_ROUNDS = 2000;  // of 5 ms each
constexpr uint32_t TCP_DRAIN_WAIT_STEP_MS = 5;
constexpr uint32_t TCP_ORDERLY_DRAIN_CHUNKS = 16;
// In-flight sockets shutdown can abort: every dial, and (so shutdown never waits out a slow handshake) every
// accepted socket a handshake worker holds.
constexpr uint32_t TCP_REGISTRY_CAP = 2 * CLUSTER_TCP_MAX_WORKERS;
// Per poll round, so one busy peer cannot starve the others.
constexpr uint32_t TCP_ACCEPTS_PER_ROUND = 128;
constexpr uint32_t TCP_READ_CALLS_PER_ROUND = 1024;
constexpr uint32_t TCP_WRITE_CALLS_PER_ROUND = 2 * CLUSTER_TCP_QUEUE_CAP;
constexpr uint32_t TCP_CONNECT_SLICE_MS = 50;  // a connect re-checks the stop flag this often

constexpr uint32_t TCP_DEFAULT_RECONNECT_MS = 500;
constexpr uint32_t TCP_DEFAULT_ELECTION_MAX_MS = 500;
constexpr uint32_t TCP_DEFAULT_IO_TIMEOUT_MS = 25;
constexpr uint32_t TCP_DEFAULT_POLL_MS = 50;
constexpr uint64_t TCP_GROWTH_CAP_MS = 60000;
constexpr uint64_t TCP_GROWTH_CAP_DEFAULT_BASE_MS = 32000;
constexpr uint32_t TCP_BREAKER_THRESHOLD = 5;

static_assert(CLUSTER_TCP_HELLO_WIRE == TCP_PREFIX_BYTES + CLUSTER_TCP_HELLO_BODY);
static_assert(CLUSTER_TCP_HELLO_BODY == 12);

// The length prefix is the one big-endian field of the wire.
void put_u32be(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++)
    p[i] = uint8_t(v >> (8 * (3 - i)));
}
uint32_t get_u32be(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// One queued message: the 4-byte prefix and the body, contiguous after the header, so a frame goes out in one send.
struct TcpFrame {
  TcpFrame* next;
  uint32_t len;  // body bytes
  uint8_t droppable;
  uint8_t writing;  // the worker is sending it: never evicted
  uint8_t* wire() { return reinterpret_cast<uint8_t*>(this + 1); }
};

struct TcpSlot {
  // Set at registration, before the slot count publishes the slot; read-only afterwards.
  uint32_t node_id;
  char host[TCP_HOST_MAX + 1];
  uint16_t port;
  uint8_t dialler;  // own id lower than the peer's
  std::atomic<int32_t> state;
  // Worker only.
  int fd;
  uint64_t link_gen;  // moves on every adopt and close, so a stale poll entry is recognised
  uint8_t len_buf[TCP_PREFIX_BYTES];
  uint32_t len_got, body_len, body_got;
  uint8_t body[CLUSTER_TCP_MAX_FRAME];
  uint32_t head_written;  // wire bytes of the head frame already sent
  ClusterTcpDialState dial;
  uint8_t dial_in_flight, dial_probe;
  uint64_t last_transition_ms, log_out_of_ready_ms, log_other_ms;
  std::atomic<uint64_t> dials_total;
  // The out queue, under queue_mutex.
  pthread_mutex_t queue_mutex;
  TcpFrame* head;
  TcpFrame* tail;
  uint32_t depth;
};

struct DialReady {
  uint32_t node_id;
  int fd;  // -1: the dial failed
  uint8_t expensive;
};
struct HandshakeReady {
  int fd;
  uint32_t node_id;
};

struct TcpCounters {
  std::atomic<uint64_t> dropped_total, refused_total, queued_not_ready_total, out_depth_max, link_drops_total,
      link_ready_total, accept_discarded_total, superseded_while_ready, superseded_while_down, dial_expensive_total;
  std::atomic<uint64_t> close_reason[CLUSTER_TCP_CLOSE_REASONS];
};

uint64_t next_random(uint64_t* state) {
  uint64_t x = *state;
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  *state = x;
  return x;
}

void write_err(char* err, size_t err_size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void write_err(char* err, size_t err_size, const char* fmt, ...) {
  if (err == nullptr || err_size == 0) return;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(err, err_size, fmt, ap);
  va_end(ap);
}

}  // namespace

struct ClusterTcpFabric {
  NodeConfig config;
  uint32_t self_id;
  uint16_t port;
  ClusterTcpTiming timing;
  uint8_t tls_on, mtls_on;
  TlsServerContext* tls_server;
  ClusterTcpRecvFn on_recv;
  void* user;
  int listen_fd;
  int wake_pipe[2];
  std::atomic<uint8_t> stopping;
  pthread_t worker;
  uint8_t started;
  uint64_t rng_state;  // jitter; worker only
  // Peer slots: filled under table_mutex, published by slot_count.
  pthread_mutex_t table_mutex;
  TcpSlot* slots;
  std::atomic<uint32_t> slot_count;
  // Sockets of dials and handshakes in flight (-1 free), so shutdown can abort them.
  pthread_mutex_t registry_mutex;
  int in_flight_fds[TCP_REGISTRY_CAP];
  pthread_mutex_t dial_ready_mutex;
  DialReady dial_ready[CLUSTER_TCP_MAX_WORKERS];
  uint32_t dial_ready_count;
  pthread_mutex_t handshake_ready_mutex;
  HandshakeReady handshake_ready[CLUSTER_TCP_MAX_WORKERS];
  uint32_t handshake_ready_count;
  std::atomic<uint32_t> dials_in_flight, handshakes_in_flight;
  TcpCounters counters;
};

namespace {

// ---------------------------------------------------------------------------------------------------------------
// Socket helpers.

void set_nonblocking(int fd, bool on) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) return;
  fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

void set_io_timeouts(int fd, uint32_t timeout_ms) {
  struct timeval tv;
  tv.tv_sec = time_t(timeout_ms / 1000);
  tv.tv_usec = suseconds_t((timeout_ms % 1000) * 1000);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

void set_link_options(int fd) {
  int one = 1;
  unsigned int user_timeout = TCP_USER_TIMEOUT_MS;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof(user_timeout));
}

// Through the socket's TLS session when it has one, else plain (send never raises SIGPIPE).
ssize_t link_read(int fd, void* buf, size_t n, int flags) {
  ssize_t r = ledger_tls_read_fd(fd, buf, n);
  if (r != -2) return r;
  return recv(fd, buf, n, flags);
}
ssize_t link_write(int fd, const void* buf, size_t n, int flags) {
  ssize_t r = ledger_tls_write_fd(fd, buf, n);
  if (r != -2) return r;
  return send(fd, buf, n, flags | MSG_NOSIGNAL);
}

// Reads exactly n bytes from a blocking socket: how many arrived before end of stream, an error or the time-out.
size_t read_exact(int fd, uint8_t* buf, size_t n) {
  size_t got = 0;
  for (size_t calls = 0; got < n && calls < n + 16; calls++) {
    ssize_t r = link_read(fd, buf + got, n - got, 0);
    if (r > 0) {
      got += size_t(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  return got;
}

void wake_worker(ClusterTcpFabric* f) {
  const uint8_t byte = 1;
  ssize_t ignored = write(f->wake_pipe[1], &byte, 1);  // a full pipe already wakes it
  (void)ignored;
}

bool registry_add(ClusterTcpFabric* f, int fd) {
  pthread_mutex_lock(&f->registry_mutex);
  bool added = false;
  for (uint32_t i = 0; i < TCP_REGISTRY_CAP && !added; i++) {
    if (f->in_flight_fds[i] < 0) {
      f->in_flight_fds[i] = fd;
      added = true;
    }
  }
  pthread_mutex_unlock(&f->registry_mutex);
  return added;
}

// Before the socket is closed or handed over, so shutdown never touches a descriptor number reused elsewhere.
void registry_remove(ClusterTcpFabric* f, int fd) {
  pthread_mutex_lock(&f->registry_mutex);
  for (uint32_t i = 0; i < TCP_REGISTRY_CAP; i++)
    if (f->in_flight_fds[i] == fd) f->in_flight_fds[i] = -1;
  pthread_mutex_unlock(&f->registry_mutex);
}

TcpSlot* find_slot(ClusterTcpFabric* f, uint32_t node_id) {
  if (f == nullptr || node_id == 0) return nullptr;
  uint32_t count = f->slot_count.load(std::memory_order_acquire);
  for (uint32_t i = 0; i < count; i++)
    if (f->slots[i].node_id == node_id) return &f->slots[i];
  return nullptr;
}

void note_discard(ClusterTcpFabric* f, const char* why) {
  f->counters.accept_discarded_total.fetch_add(1);
  ledger_log_message(LOG_LEVEL_WARN, "cluster", "accept_discarded",
                     "[cluster] discarded an accepted connection before it became a peer: %s (the dialer sees this "
                     "as ECONNRESET)\n",
                     why);
}

void store_max(std::atomic<uint64_t>& target, uint64_t value) {
  uint64_t seen = target.load();
  while (seen < value && !target.compare_exchange_weak(seen, value)) {
  }
}

void free_frames(TcpFrame* frame) {
  for (uint32_t n = 0; frame != nullptr && n <= CLUSTER_TCP_QUEUE_CAP; n++) {
    TcpFrame* next = frame->next;
    free(frame);
    frame = next;
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Link state changes (worker thread).

void log_transition(TcpSlot* s, int32_t from, int32_t to, const char* why, uint64_t now) {
  uint64_t* stamp = from == CLUSTER_TCP_READY ? &s->log_out_of_ready_ms : &s->log_other_ms;
  uint64_t since = s->last_transition_ms != 0 && now >= s->last_transition_ms ? now - s->last_transition_ms : 0;
  s->last_transition_ms = now;
  if (*stamp != 0 && now - *stamp < TCP_TRANSITION_LOG_GAP_MS) return;
  *stamp = now;
  ledger_log_message(LOG_LEVEL_WARN, "cluster", "peer_link_state", "[cluster] peer=%u link %s -> %s after %llums: %s\n",
                     s->node_id, cluster_tcp_link_state_name(from), cluster_tcp_link_state_name(to),
                     static_cast<unsigned long long>(since), why);
}

void reset_progress(TcpSlot* s) {
  s->len_got = 0;
  s->body_len = 0;
  s->body_got = 0;
  s->head_written = 0;
  pthread_mutex_lock(&s->queue_mutex);
  if (s->head != nullptr) s->head->writing = 0;  // resent whole on the next link
  pthread_mutex_unlock(&s->queue_mutex);
}

// Closes the slot's link for reason (a close count each), the text "reason=NAME detail" extended with err.
void close_link(ClusterTcpFabric* f, TcpSlot* s, uint32_t reason, const char* detail, int err, bool schedule) {
  char text[384];
  int n = snprintf(text, sizeof(text), "reason=%s %s", cluster_tcp_close_reason_name(reason), detail);
  size_t used = n < 0 ? 0 : (size_t(n) < sizeof(text) ? size_t(n) : sizeof(text) - 1);
  if (err != 0 && s->fd >= 0) {
    int ssl_code = ledger_tls_fd_active(s->fd) ? ledger_tls_last_ssl_error() : 0;
    if (err == ECONNRESET && ssl_code != 0) {
      char tls_text[160];
      ledger_tls_last_error_string(tls_text, sizeof(tls_text));
      snprintf(text + used, sizeof(text) - used, " [TLS: SSL_ERROR_%s%s%s; errno=104 is SYNTHETIC, not a real RST]",
               ledger_tls_ssl_error_name(ssl_code), tls_text[0] != 0 ? " — " : "", tls_text);
    } else {
      snprintf(text + used, sizeof(text) - used, " [errno=%d %s]", err, strerror(err));
    }
  }
  if (reason < CLUSTER_TCP_CLOSE_REASONS) f->counters.close_reason[reason].fetch_add(1);
  cluster_tcp_close_orderly(s->fd);
  s->fd = -1;
  s->link_gen++;
  int32_t from = s->state.exchange(CLUSTER_TCP_DISCONNECTED);
  if (from == CLUSTER_TCP_READY) f->counters.link_drops_total.fetch_add(1);
  uint64_t now = ledger_now_ms();
  log_transition(s, from, CLUSTER_TCP_DISCONNECTED, text, now);
  reset_progress(s);
  if (schedule) cluster_tcp_backoff_after_close(&f->timing, &s->dial, now, uint32_t(next_random(&f->rng_state)));
}

void adopt_socket(ClusterTcpFabric* f, TcpSlot* s, int fd, const char* why) {
  set_nonblocking(fd, true);
  s->fd = fd;
  s->link_gen++;
  reset_progress(s);
  cluster_tcp_dial_state_reset(&s->dial);
  int32_t from = s->state.exchange(CLUSTER_TCP_READY);
  f->counters.link_ready_total.fetch_add(1);
  log_transition(s, from, CLUSTER_TCP_READY, why, ledger_now_ms());
}

void record_dial_failure(ClusterTcpFabric* f, TcpSlot* s, int probe, int expensive) {
  if (expensive) f->counters.dial_expensive_total.fetch_add(1);
  ClusterTcpBreakerEvent event = cluster_tcp_backoff_after_dial_failure(
      &f->timing, &s->dial, ledger_now_ms(), uint32_t(next_random(&f->rng_state)), probe, expensive);
  if (event != CLUSTER_TCP_BREAKER_NONE)
    ledger_log_message(LOG_LEVEL_WARN, "cluster", "heartbeat_event",
                       "[heartbeat] breaker %s for peer %u after %u consecutive failures (open %ums)",
                       event == CLUSTER_TCP_BREAKER_REARMED ? "re-armed" : "opened", s->node_id, s->dial.failures,
                       f->timing.breaker_open_ms);
}

// ---------------------------------------------------------------------------------------------------------------
// Dial worker: connects, runs TLS when on, sends the HELLO and hands the socket back; never touches a slot.

struct DialJob {
  ClusterTcpFabric* fabric;
  uint32_t node_id;
  char host[TCP_HOST_MAX + 1];
  uint16_t port;
};

// A connect bounded by timeout_ms that gives up when the fabric stops (shutdown also aborts it through the
// registry): 0 connected (the socket blocking again), -1 with errno.
int connect_bounded(ClusterTcpFabric* f, int fd, const sockaddr* addr, socklen_t len, uint32_t timeout_ms) {
  set_nonblocking(fd, true);
  int rc = connect(fd, addr, len);
  if (rc != 0 && errno != EINPROGRESS) return -1;
  uint64_t deadline = ledger_now_ms() + timeout_ms;
  for (uint64_t slices = 0; rc != 0 && slices <= uint64_t(timeout_ms) / TCP_CONNECT_SLICE_MS + 1; slices++) {
    if (f->stopping.load()) {
      errno = ECANCELED;
      return -1;
    }
    uint64_t now = ledger_now_ms();
    if (now >= deadline) {
      errno = ETIMEDOUT;
      return -1;
    }
    uint64_t left = deadline - now;
    struct pollfd p = {fd, POLLOUT, 0};
    int ready = poll(&p, 1, int(left < TCP_CONNECT_SLICE_MS ? left : TCP_CONNECT_SLICE_MS));
    if (ready < 0 && errno != EINTR) return -1;
    if (ready <= 0) continue;
    int so_error = 0;
    socklen_t so_len = sizeof(so_error);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &so_len) != 0) return -1;
    if (so_error != 0) {
      errno = so_error;
      return -1;
    }
    if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      errno = ECONNABORTED;
      return -1;
    }
    rc = 0;
  }
  if (rc != 0) {
    errno = ETIMEDOUT;
    return -1;
  }
  set_nonblocking(fd, false);
  return 0;
}

// One address: 0 with the socket ready for the worker, 1 a plain failure (try the next), 2 an expensive one.
int dial_one(ClusterTcpFabric* f, const DialJob* job, const addrinfo* ai, int* out_fd) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 1;
  set_link_options(fd);
  if (!registry_add(f, fd)) {
    close(fd);
    return 1;
  }
  const uint32_t io_ms = f->timing.io_timeout_ms;
  set_io_timeouts(fd, io_ms);
  if (f->stopping.load() || connect_bounded(f, fd, ai->ai_addr, ai->ai_addrlen, io_ms) != 0) {
    registry_remove(f, fd);
    close(fd);
    return 1;
  }
  if (f->tls_on) {
    // The control fabric's own two switches over the node's certificate, key, CA and CRL.
    std::unique_ptr<NodeConfig> tls(new (std::nothrow) NodeConfig(f->config));
    char err[256] = "no memory for the TLS settings";
    if (tls != nullptr) {
      tls->network_tls_enabled = 1;
      tls->network_mtls_required = f->mtls_on;
    }
    set_io_timeouts(fd, TCP_TLS_HANDSHAKE_TIMEOUT_MS);
    // The configured host is the identity the peer's certificate must carry.
    int rc = tls != nullptr ? ledger_tls_connect_fd(tls.get(), job->host, fd, err, sizeof(err)) : -1;
    set_io_timeouts(fd, io_ms);
    if (rc != 0) {
      ledger_log_message(LOG_LEVEL_WARN, "cluster", "heartbeat_event", "[heartbeat] TLS connect to peer %u failed: %s",
                         job->node_id, err);
      registry_remove(f, fd);
      cluster_tcp_close_orderly(fd);
      return 2;
    }
  }
  uint8_t hello[CLUSTER_TCP_HELLO_WIRE];
  cluster_tcp_hello_encode(hello, f->self_id);
  ssize_t sent = link_write(fd, hello, sizeof(hello), 0);
  registry_remove(f, fd);
  if (sent != ssize_t(sizeof(hello))) {
    cluster_tcp_close_orderly(fd);
    return 2;
  }
  *out_fd = fd;
  return 0;
}

void* dial_worker(void* arg) {
  DialJob* job = static_cast<DialJob*>(arg);
  ClusterTcpFabric* f = job->fabric;
  pthread_setname_np(pthread_self(), "odb-ctcp-dial");
  int fd = -1;
  uint8_t expensive = 0;
  char port_text[8];
  snprintf(port_text, sizeof(port_text), "%u", unsigned(job->port));
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (!f->stopping.load() && getaddrinfo(job->host, port_text, &hints, &res) == 0) {
    for (const addrinfo* ai = res; ai != nullptr && fd < 0 && !f->stopping.load(); ai = ai->ai_next) {
      int rc = dial_one(f, job, ai, &fd);
      if (rc == 2) {
        expensive = 1;
        break;
      }
    }
    freeaddrinfo(res);
  }
  pthread_mutex_lock(&f->dial_ready_mutex);
  if (f->dial_ready_count < CLUSTER_TCP_MAX_WORKERS) {
    f->dial_ready[f->dial_ready_count++] = DialReady{job->node_id, fd, expensive};
  } else if (fd >= 0) {
    close(fd);
  }
  pthread_mutex_unlock(&f->dial_ready_mutex);
  wake_worker(f);
  delete job;
  f->dials_in_flight.fetch_sub(1);  // last touch: shutdown may free the fabric once this reaches 0
  return nullptr;
}

// ---------------------------------------------------------------------------------------------------------------
// Handshake worker: one accepted socket, TLS when on, then the HELLO.

struct HandshakeJob {
  ClusterTcpFabric* fabric;
  int fd;
};

void handshake(ClusterTcpFabric* f, int fd) {
  if (f->tls_on) {
    char err[256] = {0};
    set_io_timeouts(fd, TCP_TLS_HANDSHAKE_TIMEOUT_MS);
    if (ledger_tls_accept_fd(f->tls_server, fd, err, sizeof(err)) != 0) {
      ledger_log_message(LOG_LEVEL_WARN, "cluster", "heartbeat_event", "[heartbeat] TLS accept failed: %s", err);
      registry_remove(f, fd);
      cluster_tcp_close_orderly(fd);
      return;
    }
    set_io_timeouts(fd, f->timing.io_timeout_ms);
  }
  uint8_t hello[CLUSTER_TCP_HELLO_WIRE];
  size_t got = read_exact(fd, hello, TCP_PREFIX_BYTES);
  if (got == TCP_PREFIX_BYTES && get_u32be(hello) == CLUSTER_TCP_HELLO_BODY)
    got += read_exact(fd, hello + TCP_PREFIX_BYTES, CLUSTER_TCP_HELLO_BODY);
  uint32_t node_id = 0;
  ClusterTcpHelloResult result = cluster_tcp_hello_decode(hello, got, f->self_id, &node_id);
  registry_remove(f, fd);
  if (result == CLUSTER_TCP_HELLO_NOT_LOWER) {
    ledger_log_message(LOG_LEVEL_WARN, "cluster", "heartbeat_event",
                       "[heartbeat] reject inbound HELLO from id=%u (>= self %u)", node_id, f->self_id);
    cluster_tcp_close_orderly(fd);
    return;
  }
  if (result != CLUSTER_TCP_HELLO_OK) {
    note_discard(f, cluster_tcp_hello_result_text(result));
    cluster_tcp_close_orderly(fd);
    return;
  }
  pthread_mutex_lock(&f->handshake_ready_mutex);
  bool queued = f->handshake_ready_count < CLUSTER_TCP_MAX_WORKERS;
  if (queued) f->handshake_ready[f->handshake_ready_count++] = HandshakeReady{fd, node_id};
  pthread_mutex_unlock(&f->handshake_ready_mutex);
  if (!queued) {
    note_discard(f, "handshake-ready queue FULL");
    cluster_tcp_close_orderly(fd);
    return;
  }
  wake_worker(f);
}

void* handshake_worker(void* arg) {
  HandshakeJob* job = static_cast<HandshakeJob*>(arg);
  ClusterTcpFabric* f = job->fabric;
  pthread_setname_np(pthread_self(), "odb-ctcp-hello");
  handshake(f, job->fd);
  delete job;
  f->handshakes_in_flight.fetch_sub(1);  // last touch, as for the dial worker
  return nullptr;
}

bool spawn_detached(void* (*fn)(void*), void* arg) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  bool ok = pthread_create(&thread, &attr, fn, arg) == 0;
  pthread_attr_destroy(&attr);
  return ok;
}

// ---------------------------------------------------------------------------------------------------------------
// Worker steps.

void accept_all(ClusterTcpFabric* f) {
  for (uint32_t n = 0; n < TCP_ACCEPTS_PER_ROUND; n++) {
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof(peer);
    int fd = accept4(f->listen_fd, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      ledger_fd_exhausted_note(errno);
      ledger_log_message(LOG_LEVEL_WARN, "cluster", "heartbeat_event", "[heartbeat] accept: %s", strerror(errno));
      return;
    }
    // Without mutual TLS nothing proves who a remote peer is, so only this host may connect.
    if (!f->mtls_on && !cluster_tcp_loopback_peer(reinterpret_cast<const sockaddr*>(&peer), peer_len)) {
      close(fd);
      note_discard(f, "peer address is not loopback (other hosts need heartbeat mTLS)");
      continue;
    }
    set_link_options(fd);
    set_nonblocking(fd, false);
    set_io_timeouts(fd, f->timing.io_timeout_ms);
    HandshakeJob* job = nullptr;
    if (f->handshakes_in_flight.fetch_add(1) < CLUSTER_TCP_MAX_WORKERS) {
      job = new (std::nothrow) HandshakeJob{f, fd};
      if (job != nullptr && registry_add(f, fd) && spawn_detached(handshake_worker, job)) continue;
      registry_remove(f, fd);
    }
    f->handshakes_in_flight.fetch_sub(1);
    delete job;
    close(fd);
    note_discard(f, "too many handshakes in flight");
  }
}

void take_handshakes(ClusterTcpFabric* f) {
  HandshakeReady ready[CLUSTER_TCP_MAX_WORKERS];
  pthread_mutex_lock(&f->handshake_ready_mutex);
  uint32_t count = f->handshake_ready_count;
  memcpy(ready, f->handshake_ready, sizeof(HandshakeReady) * count);
  f->handshake_ready_count = 0;
  pthread_mutex_unlock(&f->handshake_ready_mutex);
  for (uint32_t i = 0; i < count; i++) {
    TcpSlot* s = find_slot(f, ready[i].node_id);
    if (s == nullptr) {
      ledger_log_message(LOG_LEVEL_WARN, "cluster", "heartbeat_event", "[heartbeat] HELLO from unknown peer id=%u",
                         ready[i].node_id);
      cluster_tcp_close_orderly(ready[i].fd);
      continue;
    }
    if (f->tls_on && f->mtls_on) {
      char err[256] = {0};
      if (ledger_tls_verify_peer_host(ready[i].fd, s->host, err, sizeof(err)) != 0) {
        ledger_log_message(LOG_LEVEL_WARN, "cluster", "heartbeat_event",
                           "[heartbeat] reject HELLO id=%u: cert/node-id mismatch for host '%s': %s", s->node_id,
                           s->host, err);
        cluster_tcp_close_orderly(ready[i].fd);
        continue;
      }
    }
    if (s->state.load() == CLUSTER_TCP_READY) {
      f->counters.superseded_while_ready.fetch_add(1);
      ledger_log_message(LOG_LEVEL_WARN, "cluster", "superseded_while_ready",
                         "[cluster] peer=%u inbound hello REPLACED a CONN_READY link (healthy connection torn down; "
                         "the dialer will redial)\n",
                         s->node_id);
    } else {
      f->counters.superseded_while_down.fetch_add(1);
    }
    if (s->fd >= 0) close_link(f, s, CLUSTER_TCP_CLOSE_SUPERSEDED, "inbound hello replaced this connection", 0, false);
    adopt_socket(f, s, ready[i].fd, "inbound hello accepted");
    ledger_log_message(LOG_LEVEL_INFO, "cluster", "heartbeat_event", "[heartbeat] TCP peer %u accepted", s->node_id);
  }
}

void adopt_dials(ClusterTcpFabric* f) {
  DialReady ready[CLUSTER_TCP_MAX_WORKERS];
  pthread_mutex_lock(&f->dial_ready_mutex);
  uint32_t count = f->dial_ready_count;
  memcpy(ready, f->dial_ready, sizeof(DialReady) * count);
  f->dial_ready_count = 0;
  pthread_mutex_unlock(&f->dial_ready_mutex);
  for (uint32_t i = 0; i < count; i++) {
    TcpSlot* s = find_slot(f, ready[i].node_id);
    if (s == nullptr) {
      cluster_tcp_close_orderly(ready[i].fd);
      continue;
    }
    s->dial_in_flight = 0;
    if (ready[i].fd < 0) {
      record_dial_failure(f, s, s->dial_probe, ready[i].expensive);
    } else if (s->state.load() != CLUSTER_TCP_DISCONNECTED || f->stopping.load()) {
      cluster_tcp_close_orderly(ready[i].fd);
    } else {
      adopt_socket(f, s, ready[i].fd, "dial+TLS+hello complete (initiator)");
      ledger_log_message(LOG_LEVEL_INFO, "cluster", "heartbeat_event", "[heartbeat] TCP peer %u connected (%s:%u)",
                         s->node_id, s->host, unsigned(s->port));
    }
  }
}

// Starts the dials that are due; *wake_at is lowered to the earliest one that is not.
void start_dials(ClusterTcpFabric* f, uint32_t count, uint64_t now, uint64_t* wake_at) {
  for (uint32_t i = 0; i < count; i++) {
    TcpSlot* s = &f->slots[i];
    if (!s->dialler || s->dial_in_flight || s->state.load() != CLUSTER_TCP_DISCONNECTED) continue;
    int probe = 0;
    if (!cluster_tcp_dial_due(&s->dial, now, &probe)) {
      if (s->dial.next_dial_ms < *wake_at) *wake_at = s->dial.next_dial_ms;
      continue;
    }
    DialJob* job = nullptr;
    if (f->dials_in_flight.fetch_add(1) < CLUSTER_TCP_MAX_WORKERS) {
      job = new (std::nothrow) DialJob{};
      if (job != nullptr) {
        job->fabric = f;
        job->node_id = s->node_id;
        memcpy(job->host, s->host, sizeof(job->host));
        job->port = s->port;
        if (spawn_detached(dial_worker, job)) {
          s->dial_in_flight = 1;
          s->dial_probe = uint8_t(probe);
          s->dials_total.fetch_add(1);
          continue;
        }
      }
    }
    f->dials_in_flight.fetch_sub(1);
    delete job;
    record_dial_failure(f, s, probe, 0);
    if (s->dial.next_dial_ms < *wake_at) *wake_at = s->dial.next_dial_ms;
  }
}

// Sends queued frames while the socket takes them.
void write_pending(ClusterTcpFabric* f, TcpSlot* s) {
  for (uint32_t calls = 0; calls < TCP_WRITE_CALLS_PER_ROUND && s->fd >= 0; calls++) {
    pthread_mutex_lock(&s->queue_mutex);
    TcpFrame* frame = s->head;
    if (frame != nullptr) frame->writing = 1;
    pthread_mutex_unlock(&s->queue_mutex);
    if (frame == nullptr) return;
    const uint32_t wire_len = TCP_PREFIX_BYTES + frame->len;
    const bool in_prefix = s->head_written < TCP_PREFIX_BYTES;
    ssize_t n = link_write(s->fd, frame->wire() + s->head_written, wire_len - s->head_written, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n == 0) {
      close_link(f, s, CLUSTER_TCP_CLOSE_IO_ERROR,
                 in_prefix ? "write returned 0 on length prefix (peer closed)"
                           : "write returned 0 on frame body (peer closed)",
                 0, true);
      return;
    }
    if (n < 0) {
      int err = errno;
      close_link(f, s, CLUSTER_TCP_CLOSE_IO_ERROR,
                 in_prefix ? "write error on length prefix" : "write error on frame body", err, true);
      return;
    }
    s->head_written += uint32_t(n);
    if (s->head_written < wire_len) continue;
    pthread_mutex_lock(&s->queue_mutex);
    s->head = frame->next;
    if (s->head == nullptr) s->tail = nullptr;
    s->depth--;
    pthread_mutex_unlock(&s->queue_mutex);
    s->head_written = 0;
    free(frame);
  }
}

// Reads frames until the socket has no more, handing each body to the callback.
void read_frames(ClusterTcpFabric* f, TcpSlot* s) {
  for (uint32_t calls = 0; calls < TCP_READ_CALLS_PER_ROUND && s->fd >= 0; calls++) {
    const bool in_prefix = s->len_got < TCP_PREFIX_BYTES;
    ssize_t n = in_prefix ? link_read(s->fd, s->len_buf + s->len_got, TCP_PREFIX_BYTES - s->len_got, MSG_DONTWAIT)
                          : link_read(s->fd, s->body + s->body_got, s->body_len - s->body_got, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n == 0) {
      close_link(f, s, CLUSTER_TCP_CLOSE_IO_ERROR,
                 in_prefix ? "EOF reading length prefix (peer closed)" : "EOF reading frame body (peer closed)", 0,
                 true);
      return;
    }
    if (n < 0) {
      int err = errno;
      close_link(f, s, CLUSTER_TCP_CLOSE_IO_ERROR,
                 in_prefix ? "read error on length prefix" : "read error on frame body", err, true);
      return;
    }
    if (in_prefix) {
      s->len_got += uint32_t(n);
      if (s->len_got < TCP_PREFIX_BYTES) continue;
      uint32_t len = get_u32be(s->len_buf);
      if (len == 0 || len > CLUSTER_TCP_MAX_FRAME) {
        ledger_log_message(LOG_LEVEL_WARN, "cluster", "heartbeat_event", "[heartbeat] bogus frame len=%u from peer %u",
                           len, s->node_id);
        close_link(f, s, CLUSTER_TCP_CLOSE_PROTOCOL_ERROR, "bogus frame length", 0, true);
        return;
      }
      s->body_len = len;
      s->body_got = 0;
      continue;
    }
    s->body_got += uint32_t(n);
    if (s->body_got < s->body_len) continue;
    uint32_t len = s->body_len;
    s->len_got = 0;
    s->body_len = 0;
    s->body_got = 0;
    f->on_recv(f->user, s->node_id, s->body, len);
  }
}

// Decrypted bytes a TLS session holds that poll cannot see.
bool tls_buffered(int fd) {
  TlsSession* session = ledger_tls_conn(fd);
  return session != nullptr && ledger_tls_conn_peek(session, nullptr, 0, 1) > 0;
}

void* tcp_worker(void* arg) {
  ClusterTcpFabric* f = static_cast<ClusterTcpFabric*>(arg);
  pthread_setname_np(pthread_self(), "odb-cluster-tcp");
  int watchdog = ledger_watchdog_register("cluster_tcp_worker");
  struct pollfd fds[2 + CLUSTER_TCP_MAX_PEERS];
  uint32_t fd_slot[2 + CLUSTER_TCP_MAX_PEERS];
  uint64_t fd_gen[2 + CLUSTER_TCP_MAX_PEERS];
  bool buffered[2 + CLUSTER_TCP_MAX_PEERS];
  while (!f->stopping.load()) {
    ledger_watchdog_tick(watchdog);
    adopt_dials(f);
    fds[0] = {f->listen_fd, POLLIN, 0};
    fds[1] = {f->wake_pipe[0], POLLIN, 0};
    nfds_t nfds = 2;
    bool any_buffered = false;
    const uint32_t count = f->slot_count.load(std::memory_order_acquire);
    for (uint32_t i = 0; i < count; i++) {
      TcpSlot* s = &f->slots[i];
      if (s->fd < 0) continue;
      short events = POLLIN;
      pthread_mutex_lock(&s->queue_mutex);
      if (s->head != nullptr) events |= POLLOUT;
      pthread_mutex_unlock(&s->queue_mutex);
      fds[nfds] = {s->fd, events, 0};
      fd_slot[nfds] = i;
      fd_gen[nfds] = s->link_gen;
      buffered[nfds] = tls_buffered(s->fd);
      any_buffered |= buffered[nfds];
      nfds++;
    }
    uint64_t now = ledger_now_ms();
    uint64_t wake_at = now + f->timing.poll_ms;
    start_dials(f, count, now, &wake_at);
    int timeout = any_buffered || wake_at <= now ? 0 : int(wake_at - now);
    int rc = poll(fds, nfds, timeout);
    if (rc < 0) {
      if (errno == EINTR) continue;
      ledger_log_message(LOG_LEVEL_WARN, "cluster", "heartbeat_event", "[heartbeat] poll: %s", strerror(errno));
      break;
    }
    if ((fds[0].revents & POLLIN) != 0) accept_all(f);
    if ((fds[1].revents & POLLIN) != 0) {
      uint8_t sink[256];
      for (int n = 0; n < 64 && read(f->wake_pipe[0], sink, sizeof(sink)) > 0; n++) {
      }
      take_handshakes(f);
      adopt_dials(f);
    }
    for (nfds_t k = 2; k < nfds; k++) {
      TcpSlot* s = &f->slots[fd_slot[k]];
      if (s->fd < 0 || s->link_gen != fd_gen[k]) continue;  // closed or replaced since the poll set was built
      short revents = fds[k].revents;
      if (buffered[k]) revents |= POLLIN;
      if ((revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        close_link(f, s, CLUSTER_TCP_CLOSE_POLL_ERROR, "poll reported ERR/HUP/NVAL", 0, true);
        continue;
      }
      if ((revents & POLLOUT) != 0 && s->state.load() == CLUSTER_TCP_READY) write_pending(f, s);
      if ((revents & POLLIN) != 0 && s->fd >= 0 && s->state.load() == CLUSTER_TCP_READY) read_frames(f, s);
    }
  }
  ledger_watchdog_unregister(watchdog);
  return nullptr;
}

// Waits up to the drain cap for a worker count to reach 0: true when it did.
bool drain_workers(const std::atomic<uint32_t>& in_flight, const char* what) {
  for (uint32_t round = 0; round < TCP_DRAIN_WAIT_ROUNDS && in_flight.load() != 0; round++) {
    struct timespec step = {0, long(TCP_DRAIN_WAIT_STEP_MS) * 1000000L};
    nanosleep(&step, nullptr);
  }
  uint32_t left = in_flight.load();
  if (left == 0) return true;
  ledger_log_message(LOG_LEVEL_WARN, "cluster", "heartbeat_event",
                     "[heartbeat] %d %s still in-flight past the drain cap; leaking transport state to avoid "
                     "use-after-free on teardown",
                     int(left), what);
  return false;
}

void fabric_free(ClusterTcpFabric* f) {
  if (f->listen_fd >= 0) close(f->listen_fd);
  if (f->wake_pipe[0] >= 0) close(f->wake_pipe[0]);
  if (f->wake_pipe[1] >= 0) close(f->wake_pipe[1]);
  if (f->tls_server != nullptr) ledger_tls_server_free(f->tls_server);
  if (f->slots != nullptr) {
    for (uint32_t i = 0; i < CLUSTER_TCP_MAX_PEERS; i++)
      pthread_mutex_destroy(&f->slots[i].queue_mutex);
    delete[] f->slots;
  }
  pthread_mutex_destroy(&f->table_mutex);
  pthread_mutex_destroy(&f->registry_mutex);
  pthread_mutex_destroy(&f->dial_ready_mutex);
  pthread_mutex_destroy(&f->handshake_ready_mutex);
  delete f;
}

// "host:port" with a host of 1..127 characters and a decimal port 1..65535.
bool split_host_port(const char* text, char (&host)[TCP_HOST_MAX + 1], uint16_t* port) {
  const char* colon = strrchr(text, ':');
  if (colon == nullptr) return false;
  size_t host_len = size_t(colon - text);
  if (host_len == 0 || host_len > TCP_HOST_MAX) return false;
  const char* digits = colon + 1;
  if (*digits == '\0' || strlen(digits) > 5) return false;
  uint32_t value = 0;
  for (const char* p = digits; *p != '\0'; p++) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + uint32_t(*p - '0');
  }
  if (value < 1 || value > 65535) return false;
  memcpy(host, text, host_len);
  host[host_len] = '\0';
  *port = uint16_t(value);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Names and pure rules.

const char* cluster_tcp_link_state_name(int32_t state) {
  switch (state) {
    case CLUSTER_TCP_DISCONNECTED:
      return "DISCONNECTED";
    case CLUSTER_TCP_TLS_WAIT:
      return "TLS_WAIT";
    case CLUSTER_TCP_HELLO_WAIT:
      return "HELLO_WAIT";
    case CLUSTER_TCP_READY:
      return "READY";
    default:
      return "?";
  }
}

const char* cluster_tcp_close_reason_name(uint32_t reason) {
  static const char* const NAMES[CLUSTER_TCP_CLOSE_REASONS] = {
      "SHUTDOWN", "SUPERSEDED", "IO_ERROR", "PROTOCOL_ERROR", "POLL_ERROR", "HELLO_REJECT", "HEARTBEAT_TIMEOUT"};
  return reason < CLUSTER_TCP_CLOSE_REASONS ? NAMES[reason] : "UNCLASSIFIED";
}

ClusterTcpTiming cluster_tcp_timing(const NodeConfig* config) {
  ClusterTcpTiming t{};
  const uint32_t reconnect = config != nullptr ? config->heartbeat_reconnect_ms : 0;
  const uint32_t election_max = config != nullptr ? config->raft_election_max_ms : 0;
  const uint32_t io_timeout = config != nullptr ? config->heartbeat_io_timeout_ms : 0;
  const uint32_t heartbeat = config != nullptr ? config->raft_heartbeat_ms : 0;
  t.reconnect_base_ms = reconnect != 0 ? reconnect : TCP_DEFAULT_RECONNECT_MS;
  uint64_t growth = 64ULL * t.reconnect_base_ms;
  const uint64_t growth_cap = reconnect != 0 ? TCP_GROWTH_CAP_MS : TCP_GROWTH_CAP_DEFAULT_BASE_MS;
  if (growth > growth_cap) growth = growth_cap;
  uint64_t cap = election_max != 0 ? election_max : TCP_DEFAULT_ELECTION_MAX_MS;
  if (cap > growth) cap = growth;
  if (cap < t.reconnect_base_ms) cap = t.reconnect_base_ms;
  t.backoff_cap_ms = uint32_t(cap);
  t.breaker_threshold = TCP_BREAKER_THRESHOLD;
  t.breaker_open_ms = t.backoff_cap_ms;
  t.io_timeout_ms = io_timeout != 0 ? io_timeout : TCP_DEFAULT_IO_TIMEOUT_MS;
  t.poll_ms = heartbeat != 0 ? heartbeat : TCP_DEFAULT_POLL_MS;
  return t;
}

void cluster_tcp_backoff_after_close(const ClusterTcpTiming* timing, ClusterTcpDialState* dial, uint64_t now_ms,
                                     uint32_t random_draw) {
  if (timing == nullptr || dial == nullptr) return;
  uint64_t doubled = 2ULL * (dial->backoff_ms != 0 ? dial->backoff_ms : timing->reconnect_base_ms);
  dial->backoff_ms = uint32_t(doubled < timing->backoff_cap_ms ? doubled : timing->backoff_cap_ms);
  const uint32_t jitter_span = timing->reconnect_base_ms > 3 ? timing->reconnect_base_ms / 4 : 0;
  const uint32_t jitter = jitter_span != 0 ? random_draw % jitter_span : 0;
  dial->next_dial_ms = now_ms + dial->backoff_ms + jitter;
}

ClusterTcpBreakerEvent cluster_tcp_backoff_after_dial_failure(const ClusterTcpTiming* timing, ClusterTcpDialState* dial,
                                                              uint64_t now_ms, uint32_t random_draw, int probe,
                                                              int expensive) {
  if (timing == nullptr || dial == nullptr) return CLUSTER_TCP_BREAKER_NONE;
  cluster_tcp_backoff_after_close(timing, dial, now_ms, random_draw);
  // The peer answered TCP but failed TLS or the HELLO: redialling soon would only repeat the costly part.
  const uint64_t expensive_floor = now_ms + 2ULL * timing->backoff_cap_ms;
  if (expensive && dial->next_dial_ms < expensive_floor) dial->next_dial_ms = expensive_floor;
  dial->failures++;
  if (!probe && dial->failures < timing->breaker_threshold) return CLUSTER_TCP_BREAKER_NONE;
  ClusterTcpBreakerEvent event = dial->breaker_open ? CLUSTER_TCP_BREAKER_REARMED : CLUSTER_TCP_BREAKER_OPENED;
  dial->breaker_open = 1;
  dial->breaker_open_until_ms = now_ms + timing->breaker_open_ms;
  dial->breaker_openings++;
  if (dial->next_dial_ms < dial->breaker_open_until_ms) dial->next_dial_ms = dial->breaker_open_until_ms;
  return event;
}

int cluster_tcp_dial_due(ClusterTcpDialState* dial, uint64_t now_ms, int* probe) {
  if (probe != nullptr) *probe = 0;
  if (dial == nullptr) return 0;
  if (dial->next_dial_ms > now_ms) return 0;
  if (dial->breaker_open) {
    if (dial->breaker_open_until_ms > now_ms) {
      dial->next_dial_ms = dial->breaker_open_until_ms;
      return 0;
    }
    if (probe != nullptr) *probe = 1;
  }
  return 1;
}

void cluster_tcp_dial_state_reset(ClusterTcpDialState* dial) {
  if (dial != nullptr) *dial = ClusterTcpDialState{};
}

void cluster_tcp_hello_encode(uint8_t out[CLUSTER_TCP_HELLO_WIRE], uint32_t node_id) {
  put_u32be(out, CLUSTER_TCP_HELLO_BODY);
  put_u32le(out + 4, CLUSTER_CTRL_MAGIC);
  out[8] = CLUSTER_TCP_HELLO_VERSION;
  out[9] = CLUSTER_TCP_HELLO_TYPE;
  out[10] = 0;
  out[11] = 0;
  put_u32le(out + 12, node_id);
}

ClusterTcpHelloResult cluster_tcp_hello_decode(const uint8_t* bytes, size_t len, uint32_t self_id, uint32_t* node_id) {
  if (node_id != nullptr) *node_id = 0;
  if (bytes == nullptr || len < TCP_PREFIX_BYTES) return CLUSTER_TCP_HELLO_SHORT_LENGTH;
  if (get_u32be(bytes) != CLUSTER_TCP_HELLO_BODY) return CLUSTER_TCP_HELLO_LENGTH_MISMATCH;
  if (len < CLUSTER_TCP_HELLO_WIRE) return CLUSTER_TCP_HELLO_SHORT_BODY;
  if (get_u32le(bytes + 4) != CLUSTER_CTRL_MAGIC || bytes[8] != CLUSTER_TCP_HELLO_VERSION ||
      bytes[9] != CLUSTER_TCP_HELLO_TYPE)
    return CLUSTER_TCP_HELLO_BAD_MAGIC;
  const uint32_t id = get_u32le(bytes + 12);
  if (node_id != nullptr) *node_id = id;
  return id >= self_id ? CLUSTER_TCP_HELLO_NOT_LOWER : CLUSTER_TCP_HELLO_OK;
}

const char* cluster_tcp_hello_result_text(ClusterTcpHelloResult result) {
  switch (result) {
    case CLUSTER_TCP_HELLO_SHORT_LENGTH:
      return "short read of hello length";
    case CLUSTER_TCP_HELLO_LENGTH_MISMATCH:
      return "hello length mismatch";
    case CLUSTER_TCP_HELLO_SHORT_BODY:
      return "short read of hello body";
    case CLUSTER_TCP_HELLO_BAD_MAGIC:
      return "bad hello magic/type";
    default:
      return nullptr;
  }
}

int cluster_tcp_loopback_peer(const struct sockaddr* addr, socklen_t len) {
  if (addr == nullptr || len < socklen_t(sizeof(sockaddr_in)) || addr->sa_family != AF_INET) return 0;
  sockaddr_in in{};
  memcpy(&in, addr, sizeof(in));
  return (ntohl(in.sin_addr.s_addr) >> 24) == 127 ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Lifecycle.

ClusterTcpFabric* cluster_tcp_init(const NodeConfig* config, ClusterTcpRecvFn on_recv, void* user, char* err,
                                   size_t err_size) {
  if (err != nullptr && err_size > 0) err[0] = '\0';
  if (config == nullptr || on_recv == nullptr) {
    write_err(err, err_size, "cluster_tcp_init: bad args");
    return nullptr;
  }
  const bool tls_on = ledger_config_heartbeat_tls_effective(config);
  const bool mtls_on = ledger_config_heartbeat_mtls_effective(config);
  if (mtls_on && !tls_on) {
    write_err(err, err_size, "heartbeat mTLS requires heartbeat TLS");
    return nullptr;
  }
  if (tls_on && !ledger_tls_available()) {
    write_err(err, err_size, "heartbeat TLS requires an OpenSSL-enabled build");
    return nullptr;
  }
  ClusterTcpFabric* f = new (std::nothrow) ClusterTcpFabric();
  if (f == nullptr) {
    write_err(err, err_size, "calloc");
    return nullptr;
  }
  f->config = *config;
  f->self_id = config->node_id;
  f->port = config->heartbeat_port;
  f->timing = cluster_tcp_timing(config);
  f->tls_on = tls_on;
  f->mtls_on = mtls_on;
  f->on_recv = on_recv;
  f->user = user;
  f->listen_fd = -1;
  f->wake_pipe[0] = f->wake_pipe[1] = -1;
  f->rng_state =
      (ledger_now_ms() << 16) ^ reinterpret_cast<uintptr_t>(f) ^ (uint64_t(f->self_id) << 40) ^ 0x9E3779B97F4A7C15ULL;
  if (f->rng_state == 0) f->rng_state = 1;
  pthread_mutex_init(&f->table_mutex, nullptr);
  pthread_mutex_init(&f->registry_mutex, nullptr);
  pthread_mutex_init(&f->dial_ready_mutex, nullptr);
  pthread_mutex_init(&f->handshake_ready_mutex, nullptr);
  for (uint32_t i = 0; i < TCP_REGISTRY_CAP; i++)
    f->in_flight_fds[i] = -1;
  f->slots = new (std::nothrow) TcpSlot[CLUSTER_TCP_MAX_PEERS]();
  if (f->slots == nullptr) {
    write_err(err, err_size, "calloc peers");
    fabric_free(f);
    return nullptr;
  }
  for (uint32_t i = 0; i < CLUSTER_TCP_MAX_PEERS; i++) {
    pthread_mutex_init(&f->slots[i].queue_mutex, nullptr);
    f->slots[i].fd = -1;
  }
  if (pipe2(f->wake_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
    f->wake_pipe[0] = f->wake_pipe[1] = -1;
    write_err(err, err_size, "pipe: %s", strerror(errno));
    fabric_free(f);
    return nullptr;
  }
  f->listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (f->listen_fd < 0) {
    write_err(err, err_size, "socket: %s", strerror(errno));
    fabric_free(f);
    return nullptr;
  }
  char host[64];
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(f->port);
  if (ledger_config_node_bind_host(config->node_addr, host, sizeof(host)) != 0 ||
      inet_pton(AF_INET, host, &addr.sin_addr) != 1) {
    write_err(err, err_size, "node_addr %s has no bindable IPv4 host", config->node_addr);
    fabric_free(f);
    return nullptr;
  }
  // Without mutual TLS a HELLO proves nothing about its sender, so the port must not be reachable from other hosts.
  if (!mtls_on && !cluster_tcp_loopback_peer(reinterpret_cast<const sockaddr*>(&addr), sizeof(addr))) {
    write_err(err, err_size,
              "node_addr %s: heartbeat host %s is not loopback; links from other hosts need heartbeat mTLS "
              "(heartbeat_tls_enabled and heartbeat_mtls_required)",
              config->node_addr, host);
    fabric_free(f);
    return nullptr;
  }
  int one = 1;
  setsockopt(f->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (bind(f->listen_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    write_err(err, err_size, "bind :%u: %s", unsigned(f->port), strerror(errno));
    fabric_free(f);
    return nullptr;
  }
  if (listen(f->listen_fd, TCP_LISTEN_BACKLOG) != 0) {
    write_err(err, err_size, "listen: %s", strerror(errno));
    fabric_free(f);
    return nullptr;
  }
  if (f->port == 0) {
    sockaddr_in bound{};
    socklen_t bound_len = sizeof(bound);
    if (getsockname(f->listen_fd, reinterpret_cast<sockaddr*>(&bound), &bound_len) == 0)
      f->port = ntohs(bound.sin_port);
  }
  if (tls_on) {
    // The server context carries the heartbeat's switches, whatever the client port's are.
    NodeConfig tls_config = *config;
    tls_config.network_tls_enabled = 1;
    tls_config.network_mtls_required = mtls_on ? 1 : 0;
    char why[256] = {0};
    f->tls_server = ledger_tls_server_create(&tls_config, why, sizeof(why));
    if (f->tls_server == nullptr) {
      write_err(err, err_size, "tls server: %s", why[0] != '\0' ? why : "no context");
      fabric_free(f);
      return nullptr;
    }
  }
  return f;
}

int cluster_tcp_start(ClusterTcpFabric* fabric) {
  if (fabric == nullptr || fabric->started) return -1;
  if (pthread_create(&fabric->worker, nullptr, tcp_worker, fabric) != 0) return -1;
  fabric->started = 1;
  return 0;
}

int cluster_tcp_register_peer(ClusterTcpFabric* fabric, uint32_t node_id, const char* host_port) {
  if (fabric == nullptr || node_id == 0 || host_port == nullptr || node_id == fabric->self_id) return -1;
  char host[TCP_HOST_MAX + 1];
  uint16_t port = 0;
  if (!split_host_port(host_port, host, &port)) return -1;
  pthread_mutex_lock(&fabric->table_mutex);
  int rc = 0;
  uint32_t count = fabric->slot_count.load();
  if (find_slot(fabric, node_id) != nullptr) {
    rc = 0;
  } else if (count >= CLUSTER_TCP_MAX_PEERS) {
    rc = -1;
  } else {
    TcpSlot* s = &fabric->slots[count];
    s->node_id = node_id;
    memcpy(s->host, host, sizeof(s->host));
    s->port = port;
    s->dialler = fabric->self_id < node_id ? 1 : 0;
    s->fd = -1;
    s->state.store(CLUSTER_TCP_DISCONNECTED);
    fabric->slot_count.store(count + 1, std::memory_order_release);
  }
  pthread_mutex_unlock(&fabric->table_mutex);
  if (rc == 0) wake_worker(fabric);
  return rc;
}

int cluster_tcp_send(ClusterTcpFabric* fabric, uint32_t node_id, const uint8_t* bytes, uint32_t len, int droppable) {
  if (bytes == nullptr || len < 1 || len > CLUSTER_TCP_MAX_FRAME) return -1;
  TcpSlot* s = find_slot(fabric, node_id);
  if (s == nullptr) return -1;
  TcpFrame* frame = static_cast<TcpFrame*>(malloc(sizeof(TcpFrame) + TCP_PREFIX_BYTES + len));
  if (frame == nullptr) return -1;
  frame->next = nullptr;
  frame->len = len;
  frame->droppable = droppable ? 1 : 0;
  frame->writing = 0;
  put_u32be(frame->wire(), len);
  memcpy(frame->wire() + TCP_PREFIX_BYTES, bytes, len);
  TcpFrame* evicted = nullptr;
  pthread_mutex_lock(&s->queue_mutex);
  if (s->depth >= CLUSTER_TCP_QUEUE_CAP) {
    TcpFrame* prev = nullptr;
    TcpFrame* at = s->head;
    for (uint32_t n = 0; at != nullptr && n < CLUSTER_TCP_QUEUE_CAP && !(at->droppable && !at->writing); n++) {
      prev = at;
      at = at->next;
    }
    if (at == nullptr || !at->droppable || at->writing) {
      pthread_mutex_unlock(&s->queue_mutex);
      free(frame);
      fabric->counters.refused_total.fetch_add(1);
      return -1;
    }
    if (prev == nullptr) {
      s->head = at->next;
    } else {
      prev->next = at->next;
    }
    if (s->tail == at) s->tail = prev;
    s->depth--;
    evicted = at;
  }
  if (s->tail == nullptr) {
    s->head = frame;
  } else {
    s->tail->next = frame;
  }
  s->tail = frame;
  s->depth++;
  const uint32_t depth = s->depth;
  pthread_mutex_unlock(&s->queue_mutex);
  if (evicted != nullptr) {
    free(evicted);
    fabric->counters.dropped_total.fetch_add(1);
  }
  if (!droppable && s->state.load() != CLUSTER_TCP_READY) fabric->counters.queued_not_ready_total.fetch_add(1);
  store_max(fabric->counters.out_depth_max, depth);
  wake_worker(fabric);
  return 0;
}

int cluster_tcp_peer_alive(ClusterTcpFabric* fabric, uint32_t node_id) {
  TcpSlot* s = find_slot(fabric, node_id);
  if (s == nullptr) return -1;
  return s->state.load() == CLUSTER_TCP_READY ? 1 : 0;
}

int cluster_tcp_peer_state(ClusterTcpFabric* fabric, uint32_t node_id) {
  TcpSlot* s = find_slot(fabric, node_id);
  return s != nullptr ? s->state.load() : -1;
}

uint32_t cluster_tcp_peer_id_at(ClusterTcpFabric* fabric, uint32_t index) {
  if (fabric == nullptr || index >= fabric->slot_count.load(std::memory_order_acquire)) return 0;
  return fabric->slots[index].node_id;
}

int cluster_tcp_all_peers_ready(ClusterTcpFabric* fabric) {
  if (fabric == nullptr) return 0;
  uint32_t count = fabric->slot_count.load(std::memory_order_acquire);
  for (uint32_t i = 0; i < count; i++)
    if (fabric->slots[i].state.load() != CLUSTER_TCP_READY) return 0;
  return 1;
}

void cluster_tcp_close_orderly(int fd) {
  if (fd < 0) return;
  // Non-blocking first, so neither the TLS close_notify nor the drain can stall the caller.
  set_nonblocking(fd, true);
  if (ledger_tls_fd_active(fd)) ledger_tls_close_fd(fd);
  shutdown(fd, SHUT_WR);
  uint8_t sink[4096];
  for (uint32_t i = 0; i < TCP_ORDERLY_DRAIN_CHUNKS; i++)
    if (recv(fd, sink, sizeof(sink), 0) <= 0) break;
  close(fd);
}

void cluster_tcp_shutdown(ClusterTcpFabric* fabric) {
  if (fabric == nullptr) return;
  ClusterTcpFabric* f = fabric;
  f->stopping.store(1);
  wake_worker(f);
  if (f->started) pthread_join(f->worker, nullptr);
  f->started = 0;
  pthread_mutex_lock(&f->registry_mutex);
  for (uint32_t i = 0; i < TCP_REGISTRY_CAP; i++)
    if (f->in_flight_fds[i] >= 0) shutdown(f->in_flight_fds[i], SHUT_RDWR);
  pthread_mutex_unlock(&f->registry_mutex);
  // Both kinds of worker write to the wake pipe and the ready queues: nothing is closed or freed before they end.
  if (!drain_workers(f->dials_in_flight, "dial worker(s)")) return;
  if (!drain_workers(f->handshakes_in_flight, "handshake worker(s)")) return;
  for (uint32_t i = 0; i < f->dial_ready_count; i++)
    cluster_tcp_close_orderly(f->dial_ready[i].fd);
  f->dial_ready_count = 0;
  for (uint32_t i = 0; i < f->handshake_ready_count; i++)
    cluster_tcp_close_orderly(f->handshake_ready[i].fd);
  f->handshake_ready_count = 0;
  const uint32_t count = f->slot_count.load();
  for (uint32_t i = 0; i < count; i++) {
    TcpSlot* s = &f->slots[i];
    pthread_mutex_lock(&s->queue_mutex);
    TcpFrame* frames = s->head;
    s->head = s->tail = nullptr;
    s->depth = 0;
    pthread_mutex_unlock(&s->queue_mutex);
    free_frames(frames);
    if (s->fd >= 0) close_link(f, s, CLUSTER_TCP_CLOSE_SHUTDOWN, "cluster shutdown", 0, false);
  }
  fabric_free(f);
}

// ---------------------------------------------------------------------------------------------------------------
// Readers.

uint64_t cluster_tcp_dropped_total(const ClusterTcpFabric* f) { return f ? f->counters.dropped_total.load() : 0; }
uint64_t cluster_tcp_refused_total(const ClusterTcpFabric* f) { return f ? f->counters.refused_total.load() : 0; }
uint64_t cluster_tcp_queued_not_ready_total(const ClusterTcpFabric* f) {
  return f ? f->counters.queued_not_ready_total.load() : 0;
}
uint64_t cluster_tcp_out_depth_max(const ClusterTcpFabric* f) { return f ? f->counters.out_depth_max.load() : 0; }
uint64_t cluster_tcp_link_drops_total(const ClusterTcpFabric* f) { return f ? f->counters.link_drops_total.load() : 0; }
uint64_t cluster_tcp_link_ready_total(const ClusterTcpFabric* f) { return f ? f->counters.link_ready_total.load() : 0; }
uint64_t cluster_tcp_accept_discarded_total(const ClusterTcpFabric* f) {
  return f ? f->counters.accept_discarded_total.load() : 0;
}
uint64_t cluster_tcp_superseded_while_ready(const ClusterTcpFabric* f) {
  return f ? f->counters.superseded_while_ready.load() : 0;
}
uint64_t cluster_tcp_superseded_while_down(const ClusterTcpFabric* f) {
  return f ? f->counters.superseded_while_down.load() : 0;
}
uint64_t cluster_tcp_dial_expensive_total(const ClusterTcpFabric* f) {
  return f ? f->counters.dial_expensive_total.load() : 0;
}
uint64_t cluster_tcp_close_reason_count(const ClusterTcpFabric* f, uint32_t reason) {
  return f != nullptr && reason < CLUSTER_TCP_CLOSE_REASONS ? f->counters.close_reason[reason].load() : 0;
}

uint16_t cluster_tcp_listen_port(const ClusterTcpFabric* f) { return f ? f->port : 0; }

int cluster_tcp_queue_depth(ClusterTcpFabric* fabric, uint32_t node_id) {
  TcpSlot* s = find_slot(fabric, node_id);
  if (s == nullptr) return -1;
  pthread_mutex_lock(&s->queue_mutex);
  int depth = int(s->depth);
  pthread_mutex_unlock(&s->queue_mutex);
  return depth;
}

uint64_t cluster_tcp_peer_dials_total(ClusterTcpFabric* fabric, uint32_t node_id) {
  TcpSlot* s = find_slot(fabric, node_id);
  return s != nullptr ? s->dials_total.load() : 0;
}

uint32_t cluster_tcp_dials_in_flight(const ClusterTcpFabric* f) { return f ? f->dials_in_flight.load() : 0; }
