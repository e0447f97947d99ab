// Server object, ports and lifecycle: create, start (TLS context, listener, replica-apply thread, ingress model,
// accept thread), stop (new requests refused, admitted ones answered, then a bounded cut-off), free (deferred to
// the last connection thread), metrics, connection buffers (large ones mapped), their gauge and the allocator trim.
// Invariant: start either listens with its threads running or undoes everything and returns -1; the object lives
// until no connection thread uses it.
// Entry points: server_create_mode_bind(), server_start(), server_stop(), server_free().
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>

#include "cluster/ledger_cluster.h"
#include "engine/ledger_engine.h"
#include "foundation/ledger_heap.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_status.h"
#include "planning/ledger_config_threads.h"
#include "planning/ledger_slo_limiter.h"
#include "net/ledger_tls.h"
#include "server/ledger_event_loop.h"
#include "server/ledger_server_internal.h"
#include "server/ledger_server_reply.h"

const uint64_t SERVER_E2E_BUCKET_LE_NS[SERVER_LATENCY_BUCKETS] = {
    1000ULL,      5000ULL,       10000ULL,      50000ULL,      100000ULL,      500000ULL,      1000000ULL,
    5000000ULL,   10000000ULL,   25000000ULL,   50000000ULL,   70000000ULL,    100000000ULL,   250000000ULL,
    500000000ULL, 1000000000ULL, 2000000000ULL, 5000000000ULL, 10000000000ULL, 30000000000ULL, UINT64_MAX};

namespace {

constexpr uint32_t DEFAULT_LISTEN_BACKLOG = 1024;
constexpr uint32_t DRAIN_DEFAULT_MS = 60000;
// A frame arriving for this long is a slow sender's, not a well-behaved client's: admission may close it.
constexpr uint64_t EVICT_MIN_FRAME_AGE_NS = 1000000000ULL;
// Freed connection buffers (or closed connections, whose requests' allocations the gauge does not see) the allocator
// may keep before it is asked to give its free memory back, and how often at most it is asked (a trim walks every
// arena under its lock).
constexpr uint64_t TRIM_AFTER_FREED_BYTES = 16ULL << 20;
constexpr uint32_t TRIM_AFTER_CLOSES = 32;
constexpr uint64_t TRIM_EVERY_NS = 1000000000ULL;
// Less than that is trimmed too once this long has passed: the last connections of a burst (whose threads free
// their stacks' and caches' memory only after their own trim check) must not stay resident for good.
constexpr uint64_t TRIM_LEFTOVER_AFTER_NS = 5000000000ULL;
// Lines that abusive peers can repeat at will are logged at most this often.
constexpr uint64_t LOG_REPEAT_EVERY_NS = 1000000000ULL;
constexpr const char* STOPPING_TEXT =
    "server stopping: this request was refused before it ran; retry it on another node or once this one is back";

void limiter_attach(LedgerServer* s) {
  LedgerEngine* e = s->engine;
  if (e == nullptr) {
    s->limiter = &s->engineless_limiter;
    return;
  }
  WriteSloLimiter* cur = e->slo_limiter.load();
  if (cur == nullptr) {
    WriteSloLimiter* mine = new (std::nothrow) WriteSloLimiter();
    if (mine != nullptr) {
      if (e->slo_limiter.compare_exchange_strong(cur, mine)) {
        cur = mine;
      } else {
        delete mine;  // another server installed one first: share it
      }
    }
  }
  if (cur != nullptr) e->slo_limiter_refs.fetch_add(1);
  s->limiter = cur;
}

void limiter_detach(LedgerServer* s) {
  LedgerEngine* e = s->engine;
  if (e == nullptr || s->limiter == nullptr) return;
  if (e->slo_limiter_refs.fetch_sub(1) == 1) {
    WriteSloLimiter* expected = s->limiter;
    e->slo_limiter.compare_exchange_strong(expected, nullptr);
    delete s->limiter;
  }
  s->limiter = nullptr;
}

uint32_t listen_backlog(const LedgerEngine* e) {
  if (e == nullptr) return DEFAULT_LISTEN_BACKLOG;
  uint32_t v = e->config.max_connections;
  if (v == 0) return DEFAULT_LISTEN_BACKLOG;
  if (v > 65535) return 65535;
  return v < 128 ? 128 : v;
}

bool ipv4_is_loopback(uint32_t addr_be) { return (ntohl(addr_be) >> 24) == 127; }

void close_listener(LedgerServer* s) {
  if (s->listen_fd < 0) return;
  shutdown(s->listen_fd, SHUT_RDWR);
  close(s->listen_fd);
  s->listen_fd = -1;
}

void repl_wake_all(LedgerServer* s) {
  pthread_mutex_lock(&s->repl_mutex);
  pthread_cond_broadcast(&s->repl_cond);
  pthread_cond_broadcast(&s->repl_space_cond);
  pthread_mutex_unlock(&s->repl_mutex);
}

ClusterState* server_cluster(const LedgerServer* s) {
  return s->engine != nullptr ? s->engine->runtime.cluster : nullptr;
}

void repl_thread_stop(LedgerServer* s) {
  if (!s->repl_started) return;
  cluster_unregister_apply_wake_ctx(server_cluster(s), s);
  repl_wake_all(s);
  pthread_join(s->repl_thread, nullptr);
  s->repl_started = 0;
}

int start_thread(pthread_t* t, void* (*fn)(void*), void* arg, bool big_stack) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (big_stack) pthread_attr_setstacksize(&attr, SERVER_THREAD_STACK);
  int rc = pthread_create(t, &attr, fn, arg);
  pthread_attr_destroy(&attr);
  return rc;
}

void evpool_stop(LedgerServer* s) {
  if (!s->evpool_active) return;
  EvPool* pool;
  {
    std::lock_guard<std::mutex> lock(s->evpool_mutex);
    pool = s->evpool;
    s->evpool = nullptr;
  }
  evpool_shutdown(pool);
  s->evpool_active = 0;
}

// The longest a stop waits for its connection threads once their sockets are shut down.
uint64_t drain_wait_ms(const LedgerServer* s) {
  if (s->engine != nullptr && s->engine->config.client_io_timeout_ms != 0)
    return 2ULL * s->engine->config.client_io_timeout_ms;
  return DRAIN_DEFAULT_MS;
}

// Waits (conn_mutex held) until no connection is left or ms passed; true when none is left.
bool wait_conns_gone(LedgerServer* s, uint64_t ms) {
  uint64_t end = ledger_mono_ns() + ms * 1000000ULL;
  while (s->active_conns > 0) {
    uint64_t now = ledger_mono_ns();
    if (now >= end) return false;
    server_cond_timedwait_cancel_safe(&s->conn_cond, &s->conn_mutex, (end - now + 999999) / 1000000);
  }
  return true;
}

// Step 14 of the start: undo everything after the replica-apply thread.
int start_failed(LedgerServer* s) {
  s->stop.store(1);
  s->conn_stop.store(1);
  evpool_stop(s);
  repl_thread_stop(s);
  close_listener(s);
  ledger_tls_server_free(s->tls);
  s->tls = nullptr;
  s->tls_active = 0;
  return -1;
}

}  // namespace

const char* server_log_label(const LedgerServer* server) {
  if (server == nullptr) return "[server]";
  switch (server->mode) {
    case SERVER_MODE_QUERY:
      return "[query-server]";
    case SERVER_MODE_FABRIC:
      return "[fabric-server]";
    case SERVER_MODE_CLIENT:
      return "[client-server]";
    default:
      return "[server]";
  }
}

int server_ipv4_is_private_or_local(uint32_t addr_be) {
  uint32_t a = ntohl(addr_be);
  return (a >> 24) == 127 || (a >> 24) == 10 || (a >> 20) == 0xAC1 || (a >> 16) == 0xC0A8 || (a >> 16) == 0xA9FE ||
         (a >> 22) == (0x64400000u >> 22);
}

int server_accept_peer_allowed(const LedgerServer* server, uint32_t addr_be) {
  if (server == nullptr) return 0;
  const LedgerEngine* e = server->engine;
  if (e != nullptr && e->config.security_private_ingress_only && !server_ipv4_is_private_or_local(addr_be)) return 0;
  // The fabric and generic ports speak the peer protocol: without mutual TLS to prove a peer they take
  // connections from this host only, and serve those no peer traffic either.
  bool peer_port = server->mode == SERVER_MODE_FABRIC || server->mode == SERVER_MODE_GENERIC;
  bool mtls = e != nullptr && e->config.network_mtls_required;
  if (peer_port && !mtls && !ipv4_is_loopback(addr_be)) return 0;
  return 1;
}

void server_trust_unauthenticated_fabric_peers(LedgerServer* server, int on) {
  if (server != nullptr) server->trust_unauthenticated_fabric_peers.store(on != 0 ? 1 : 0);
}

LedgerServer* server_create_mode_bind(LedgerEngine* engine, const char* bind_addr, uint16_t port, ServerMode mode) {
  LedgerServer* s = new (std::nothrow) LedgerServer();
  if (s == nullptr) return nullptr;
  s->engine = engine;
  s->port = port;
  s->mode = mode;
  snprintf(s->bind_addr, sizeof(s->bind_addr), "%s",
           bind_addr != nullptr && bind_addr[0] != 0 ? bind_addr : "127.0.0.1");
  limiter_attach(s);
  pthread_mutex_init(&s->repl_mutex, nullptr);
  pthread_cond_init(&s->repl_cond, nullptr);
  pthread_cond_init(&s->repl_space_cond, nullptr);
  pthread_mutex_init(&s->conn_mutex, nullptr);
  pthread_cond_init(&s->conn_cond, nullptr);
  s->repl_capacity = engine != nullptr ? engine->config.repl_apply_queue_depth : 128;
  if (pipe2(s->stop_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
    s->stop_pipe[0] = s->stop_pipe[1] = -1;
    ledger_log_message(LOG_LEVEL_WARN, "server", "conn_stop_pipe_failed",
                       "stop pipe unavailable (%s): idle conn threads notice a stop within 100 ms instead of at once",
                       strerror(errno));
  }
  return s;
}

LedgerServer* server_create_mode(LedgerEngine* engine, uint16_t port, ServerMode mode) {
  return server_create_mode_bind(engine, nullptr, port, mode);
}
LedgerServer* server_create_bind(LedgerEngine* engine, const char* bind_addr, uint16_t port) {
  return server_create_mode_bind(engine, bind_addr, port, SERVER_MODE_GENERIC);
}
LedgerServer* server_create(LedgerEngine* engine, uint16_t port) {
  return server_create_mode_bind(engine, nullptr, port, SERVER_MODE_GENERIC);
}

void server_stop_pipe_drain(LedgerServer* s) {
  if (s->stop_pipe[0] < 0) return;
  uint8_t junk[64];
  while (read(s->stop_pipe[0], junk, sizeof(junk)) > 0) {
  }
}

int server_start(LedgerServer* s) {
  if (s == nullptr) return -1;
  const char* label = server_log_label(s);
  LedgerEngine* e = s->engine;
  // 1. TLS context: a server configured for TLS never serves in the clear.
  if (e != nullptr && e->config.network_tls_enabled) {
    char err[256] = {};
    s->tls = ledger_tls_server_create(&e->config, err, sizeof(err));
    if (s->tls == nullptr) {
      ledger_log_message(LOG_LEVEL_ERROR, "server", "tls_config_failed", "%s TLS setup failed: %s", label,
                         err[0] != 0 ? err : "no context");
      return -1;
    }
    s->tls_active = 1;
  }
  // 2.
  s->stop.store(0);
  s->conn_stop.store(0);
  s->draining.store(0);
  server_stop_pipe_drain(s);
  // 3.-7. The listener.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ledger_log_message(LOG_LEVEL_ERROR, "server", "bind_failed", "%s socket failed: %s\n", label, strerror(errno));
    return start_failed(s);
  }
  s->listen_fd = fd;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(s->port);
  if (inet_pton(AF_INET, s->bind_addr, &addr.sin_addr) != 1) {
    ledger_log_message(LOG_LEVEL_ERROR, "server", "bind_failed", "%s invalid bind address %s\n", label, s->bind_addr);
    return start_failed(s);
  }
  bool peer_port = s->mode == SERVER_MODE_FABRIC || s->mode == SERVER_MODE_GENERIC;
  bool mtls = e != nullptr && e->config.network_mtls_required;
  if (peer_port && !mtls && !ipv4_is_loopback(addr.sin_addr.s_addr)) {
    ledger_log_message(LOG_LEVEL_ERROR, "server", "bind_failed",
                       "%s refusing to bind %s: without network_mtls_required the fabric port serves this host only "
                       "(bind a 127.x address, or turn on mutual TLS)\n",
                       label, s->bind_addr);
    return start_failed(s);
  }
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) {
    ledger_log_message(LOG_LEVEL_ERROR, "server", "bind_failed", "%s bind failed on port %u: %s\n", label,
                       unsigned(s->port), strerror(errno));
    return start_failed(s);
  }
  if (listen(fd, int(listen_backlog(e))) != 0) {
    ledger_log_message(LOG_LEVEL_ERROR, "server", "listening", "%s listen failed on port %u: %s\n", label,
                       unsigned(s->port), strerror(errno));
    return start_failed(s);
  }
  socklen_t len = sizeof(addr);
  if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &len) == 0) s->port = ntohs(addr.sin_port);
  // 8. Export leases start serving on every port that serves clients.
  if (e != nullptr && s->mode != SERVER_MODE_FABRIC && e->export_leases_ready.load())
    export_lease_open_serving(&e->export_leases, ledger_now_ms());
  // 9. The replica-apply thread of the generic and fabric ports.
  if (peer_port) {
    if (start_thread(&s->repl_thread, server_repl_apply_thread, s, true) != 0) return start_failed(s);
    s->repl_started = 1;
    cluster_register_apply_wake(server_cluster(s), server_repl_apply_wake, s);
  }
  // 10.-11. The ingress model: the event loop serves plain TCP only. A peer port that requires mutual TLS must
  // prove each peer, which only a connection thread does, so it stays thread-per-connection too.
  if (e != nullptr) {
    uint32_t event_threads = ledger_config_resolved_event_threads(&e->config);
    if (s->tls_active && event_threads != 0) {
      ledger_log_message(LOG_LEVEL_INFO, "server", "server_message",
                         "%s native TLS enabled; using thread-per-connection ingress\n", label);
    } else if (event_threads != 0 && !(peer_port && mtls)) {
      if (evpool_start(s, event_threads) != 0) return start_failed(s);
      s->evpool_active = 1;
    }
  }
  // 12. The accept thread.
  if (start_thread(&s->accept_thread, s->evpool_active ? evpool_accept_thread_fn : accept_thread_fn, s, false) != 0)
    return start_failed(s);
  s->accept_started = 1;
  // 13.
  LogField fields[3] = {{"server", LOG_FIELD_STRING, {.str = label}},
                        {"bind_addr", LOG_FIELD_STRING, {.str = s->bind_addr}},
                        {"port", LOG_FIELD_U64, {.u64 = s->port}}};
  ledger_log_message_fields(LOG_LEVEL_INFO, "server", "listening", fields, 3, "%s listening on %s:%u", label,
                            s->bind_addr, unsigned(s->port));
  return 0;
}

void server_stop(LedgerServer* s) {
  if (s == nullptr) return;
  const char* label = server_log_label(s);
  cluster_unregister_apply_wake_ctx(server_cluster(s), s);
  // No new connection and no new request from here on: frames read from now on are refused with a retryable
  // answer, idle connections close, and a request already admitted still runs and is answered.
  s->stop.store(1);
  s->draining.store(1);
  if (s->stop_pipe[1] >= 0) {
    uint8_t b = 1;
    ssize_t n = write(s->stop_pipe[1], &b, 1);
    (void)n;
  }
  evpool_wake(s);
  repl_wake_all(s);
  close_listener(s);
  if (s->accept_started) {
    pthread_join(s->accept_thread, nullptr);
    s->accept_started = 0;
  }
  // The drain: connections close themselves once they answered what they admitted. It lasts at most as long as
  // a request may (client_request_timeout_ms), and never longer than the wait below.
  uint64_t wait_ms = drain_wait_ms(s);
  uint64_t drain_ms = wait_ms;
  uint32_t request_ms = server_frame_budget_ms(s->engine);
  if (request_ms != 0 && request_ms < drain_ms) drain_ms = request_ms;
  pthread_mutex_lock(&s->conn_mutex);
  bool drained = wait_conns_gone(s, drain_ms);
  // What still runs after that is cut off: sockets shut down, blocked reads and writes return.
  s->conn_stop.store(1);
  if (!drained) {
    ledger_log_message(LOG_LEVEL_WARN, "server", "conn_drain_cut",
                       "%s %d connection(s) still serving %llu ms into the stop (client_request_timeout_ms); "
                       "shutting their sockets down, answers they still owe are lost",
                       label, int(s->active_conns), static_cast<unsigned long long>(drain_ms));
    for (uint32_t i = 0; i < s->conn_len; i++) {
      int fd = s->conns[i].fd;
      if (shutdown(fd, SHUT_RDWR) != 0 && errno == ENOTCONN) shutdown(fd, SHUT_WR);
    }
    if (!wait_conns_gone(s, wait_ms)) {
      ledger_log_message(LOG_LEVEL_WARN, "server", "conn_drain_timeout",
                         "[%s] conn drain timed out after %llums with %d conn thread(s) still active — "
                         "shutdown proceeding (R3-H10)\n",
                         label, static_cast<unsigned long long>(wait_ms), int(s->active_conns));
    }
  }
  pthread_mutex_unlock(&s->conn_mutex);
  evpool_stop(s);
  repl_thread_stop(s);
  ledger_tls_server_free(s->tls);
  s->tls = nullptr;
  s->tls_active = 0;
  ServerMetrics m;
  server_get_metrics(s, &m);
  ledger_log_message(LOG_LEVEL_INFO, "server", "server_message",
                     "%s stopped — %llu conn %llu req recv=%.2fms crc=%.2fms dispatch=%.2fms send=%.2fms\n", label,
                     static_cast<unsigned long long>(m.v[SM_CONNECTIONS]),
                     static_cast<unsigned long long>(m.v[SM_REQUESTS]), double(m.v[SM_RECV_NS]) / 1e6,
                     double(m.v[SM_CRC_NS]) / 1e6, double(m.v[SM_DISPATCH_NS]) / 1e6, double(m.v[SM_SEND_NS]) / 1e6);
}

uint32_t server_stopping_refusal(uint8_t* reply) { return resp_error(reply, ERR_CAPACITY, STOPPING_TEXT); }

uint32_t server_frame_budget_ms(const LedgerEngine* e) {
  return e != nullptr ? __atomic_load_n(&e->config.client_request_timeout_ms, __ATOMIC_RELAXED) : 0;
}

uint64_t server_evict_min_frame_age_ns(const LedgerEngine* e) {
  uint64_t half_budget_ns = uint64_t(server_frame_budget_ms(e)) * 500000ULL;
  return half_budget_ns != 0 && half_budget_ns < EVICT_MIN_FRAME_AGE_NS ? half_budget_ns : EVICT_MIN_FRAME_AGE_NS;
}

bool server_log_due(std::atomic<uint64_t>* last_ns) {
  uint64_t now = ledger_mono_ns();
  uint64_t last = last_ns->load();
  if (last != 0 && now - last < LOG_REPEAT_EVERY_NS) return false;
  return last_ns->compare_exchange_strong(last, now);
}

void server_note_frame_deadline(LedgerServer* s, const char* peer, const char* principal, const char* reason) {
  s->frame_deadline_closes.fetch_add(1);
  if (s->mode == SERVER_MODE_FABRIC) return;            // a peer's slow frame is the replication's to report
  if (!server_log_due(&s->deadline_logged_ns)) return;  // slow senders by the thousand: the counter has them
  char peer_esc[256], principal_esc[512];
  ledger_log_message(LOG_LEVEL_WARN, "server", "conn_deadline_closed",
                     "%s client connection from %s principal=%s closed by us: %s (client_request_timeout_ms=%u, "
                     "measured from the frame's first byte)",
                     server_log_label(s), server_escape(peer_esc, sizeof(peer_esc), peer),
                     server_escape(principal_esc, sizeof(principal_esc),
                                   principal != nullptr && principal[0] != 0 ? principal : "(anonymous)"),
                     reason, server_frame_budget_ms(s->engine));
}

void server_buffer_gauge(LedgerServer* s, int64_t delta) {
  if (delta != 0) s->conn_buffer_bytes.fetch_add(uint64_t(delta));
}

void* server_pages_alloc(size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void server_pages_free(void* pages, size_t bytes) {
  if (pages != nullptr) munmap(pages, bytes);
}

void* server_buf_resize(void* buf, size_t old_cap, size_t new_cap) {
  bool old_mapped = buf != nullptr && old_cap >= SERVER_MAPPED_FROM_BYTES;
  bool new_mapped = new_cap >= SERVER_MAPPED_FROM_BYTES;
  if (!old_mapped && !new_mapped) return realloc(buf, new_cap);
  if (old_mapped && new_mapped) {
    void* moved = mremap(buf, old_cap, new_cap, MREMAP_MAYMOVE);
    return moved == MAP_FAILED ? nullptr : moved;
  }
  void* fresh = new_mapped ? server_pages_alloc(new_cap) : malloc(new_cap);
  if (fresh == nullptr) return nullptr;
  if (buf != nullptr) {
    memcpy(fresh, buf, old_cap < new_cap ? old_cap : new_cap);
    server_buf_free(buf, old_cap);
  }
  return fresh;
}

void server_buf_free(void* buf, size_t cap) {
  if (buf == nullptr) return;
  if (cap >= SERVER_MAPPED_FROM_BYTES) {
    munmap(buf, cap);
  } else {
    free(buf);
  }
}

void server_note_freed(LedgerServer* s, uint64_t bytes) {
  if (bytes != 0) s->freed_since_trim.fetch_add(bytes);
}

void server_note_closed(LedgerServer* s) { s->closes_since_trim.fetch_add(1); }

void server_trim_if_due(LedgerServer* s) {
  uint64_t freed = s->freed_since_trim.load();
  uint32_t closes = s->closes_since_trim.load();
  if (freed == 0 && closes == 0) return;
  bool heap_due = freed >= TRIM_AFTER_FREED_BYTES || closes >= TRIM_AFTER_CLOSES;
  // While requests keep coming, what they freed is taken again at once and a trim only costs: it holds each arena's
  // lock while it walks it, and whoever allocates from that arena waits (up to 100 ms on a heap of 2 GiB). It waits
  // for a check that finds no request served since the one before.
  uint64_t served = s->requests.load();
  if (s->requests_at_trim_check.exchange(served) != served) return;
  uint64_t now = ledger_mono_ns();
  uint64_t last = s->last_trim_ns.load();
  if (last != 0 && now - last < (heap_due ? TRIM_EVERY_NS : TRIM_LEFTOVER_AFTER_NS)) return;
  if (!s->last_trim_ns.compare_exchange_strong(last, now)) return;  // another thread took this turn
  s->freed_since_trim.store(0);
  s->closes_since_trim.store(0);
  // glibc keeps freed chunks in its arenas (and big ones once its mmap threshold has risen): without this a burst
  // of connections leaves the process as large as the burst made it.
  ledger_heap_trim();
  s->last_trim_thread.store(pthread_self());
  s->trims_total.fetch_add(1);
}

void server_release(LedgerServer* s) {
  if (s->stop_pipe[0] >= 0) close(s->stop_pipe[0]);
  if (s->stop_pipe[1] >= 0) close(s->stop_pipe[1]);
  free(s->conns);
  pthread_mutex_destroy(&s->repl_mutex);
  pthread_cond_destroy(&s->repl_cond);
  pthread_cond_destroy(&s->repl_space_cond);
  pthread_mutex_destroy(&s->conn_mutex);
  pthread_cond_destroy(&s->conn_cond);
  limiter_detach(s);
  delete s;
}

void server_free(LedgerServer* s) {
  if (s == nullptr) return;
  ledger_tls_server_free(s->tls);
  s->tls = nullptr;
  pthread_mutex_lock(&s->conn_mutex);
  if (s->active_conns > 0) {
    // A connection thread outlived the drain: the last one out releases the object.
    s->free_pending = 1;
    pthread_mutex_unlock(&s->conn_mutex);
    return;
  }
  pthread_mutex_unlock(&s->conn_mutex);
  server_release(s);
}

uint16_t server_port(const LedgerServer* server) { return server != nullptr ? server->port : 0; }

int server_reload_crl(LedgerServer* server, const char* path, char* err, size_t err_size) {
  if (server == nullptr) {
    if (err != nullptr && err_size > 0) snprintf(err, err_size, "%s", "server_reload_crl: NULL server");
    return -1;
  }
  if (server->tls == nullptr) return 0;
  return ledger_tls_server_reload_crl(server->tls, path, err, err_size);
}

void server_get_metrics(const LedgerServer* s, ServerMetrics* out) {
  if (s == nullptr || out == nullptr) return;
  memset(out, 0, sizeof(*out));
  uint64_t* v = out->v;
  v[SM_CONNECTIONS] = s->conns_accepted.load();
  v[SM_REQUESTS] = s->requests.load();
  v[SM_RECV_NS] = s->recv_ns.load();
  v[SM_CRC_NS] = s->crc_ns.load();
  v[SM_DISPATCH_NS] = s->dispatch_ns.load();
  v[SM_SEND_NS] = s->send_ns.load();
  for (uint32_t c = 0; c < SERVER_OP_CLASSES; c++) {
    uint64_t cumulative = 0;
    for (uint32_t b = 0; b < SERVER_LATENCY_BUCKETS; b++) {
      cumulative += s->class_lat_bucket[c][b].load();
      v[SM_CLASS_HIST + c * SERVER_LATENCY_BUCKETS + b] = cumulative;
      v[SM_E2E_HIST + b] += cumulative;
    }
    v[SM_CLASS_COUNT + c] = cumulative;
    v[SM_CLASS_NS + c] = s->class_lat_ns[c].load();
    v[SM_E2E_COUNT] += cumulative;
    v[SM_E2E_NS] += v[SM_CLASS_NS + c];
    for (uint32_t k = 0; k < SERVER_STATUS_SLOTS; k++)
      v[SM_CLASS_STATUS + c * SERVER_STATUS_SLOTS + k] = s->class_status[c][k].load();
  }
  const WriteSloLimiter* lim = s->limiter;
  const LedgerEngine* e = s->engine;
  v[SM_ADMIT_LAG_REJECTIONS] = s->admit_lag_rejections.load();
  if (lim != nullptr) {
    // Every refusal by the write objective is a rejection; the limiter's own refusals are its pressure marks.
    v[SM_SLO_REJECTIONS] = lim->objective_refusals.load();
    v[SM_SLO_PRESSURE_EVENTS] = lim->refused.load();
    v[SM_SLO_INFLIGHT] = lim->inflight.load();
    v[SM_SLO_LAST_NS] = lim->last_admitted_ns.load();
    v[SM_SLO_MAX_NS] = lim->max_admitted_ns.load();
    v[SM_SLO_DECREASES] = lim->cuts.load();
    v[SM_SLO_INCREASES] = lim->grows.load();
    v[SM_SLO_REVERTS] = lim->reverts.load();
    v[SM_SLO_UNREACHABLE] = lim->reverts.load();  // each revert is reported as an unreachable target
    uint64_t cumulative = 0;
    for (uint32_t b = 0; b < SERVER_LATENCY_BUCKETS; b++) {
      cumulative += lim->admitted_hist[b].load();
      v[SM_SLO_HIST + b] = cumulative;
    }
    v[SM_SLO_LATENCY_NS] = lim->admitted_sum_ns.load();
    bool guard_on = e != nullptr && e->config.write_latency_slo_ms != 0 && strcmp(e->config.write_slo_mode, "off") != 0;
    if (guard_on) {
      uint64_t last = lim->last_pressure_ns.load();
      v[SM_SLO_PRESSURE_ACTIVE] = last != 0 && ledger_mono_ns() - last < 1000000000ULL;
      uint32_t ceiling = lim->max_limit.load();
      if (ceiling != 0) {
        v[SM_SLO_LIMIT] = slo_limiter_limit(lim);
        v[SM_SLO_LIMIT_CEILING] = ceiling;
      } else {
        uint32_t fallback = e->config.write_slo_max_inflight;
        if (fallback == 0) fallback = e->config.max_inflight_batches >= 512 ? e->config.max_inflight_batches / 8 : 64;
        v[SM_SLO_LIMIT] = v[SM_SLO_LIMIT_CEILING] = fallback;
      }
    }
  }
  pthread_mutex_lock(const_cast<pthread_mutex_t*>(&s->repl_mutex));
  v[SM_REPL_DEPTH] = s->repl_depth;
  v[SM_REPL_CAPACITY] = s->repl_capacity;
  pthread_mutex_unlock(const_cast<pthread_mutex_t*>(&s->repl_mutex));
  for (uint32_t i = 0; i < SERVER_REPL_COUNTERS; i++)
    v[SM_REPL_COUNTERS + i] = s->repl_counters[i].load();
  static const uint8_t PAIRED_IDS[9] = {65, 21, 24, 25, 26, 6, 7, 8, 9};
  for (uint32_t i = 0; i < 9; i++) {
    v[SM_MSG_DISPATCH + 2 * i] = s->msg_dispatch_count[PAIRED_IDS[i]].load();
    v[SM_MSG_DISPATCH + 2 * i + 1] = s->msg_dispatch_ns[PAIRED_IDS[i]].load();
  }
  v[SM_PIPELINE_NS] = s->pipeline_ns.load();
  v[SM_PIPELINE_INFLIGHT] = s->pipeline_inflight.load();
  v[SM_PIPELINE_INFLIGHT_MAX] = s->pipeline_inflight_max.load();
  v[SM_FRAME_DEADLINE_CLOSES] = s->frame_deadline_closes.load();
  v[SM_ADMISSION_EVICTIONS] = s->admission_evictions.load();
  v[SM_CONN_BUFFER_BYTES] = s->conn_buffer_bytes.load();
  evpool_metrics(s, v);
}
