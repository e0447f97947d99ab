// Thread-per-connection ingress: the accept loop, the connection table with its admission at max_connections, and
// one detached thread per connection that reads frames, checks them, applies the gates, dispatches and sends the
// replies in request order.
// Invariant: every request read gets exactly one reply frame, in order (once a stop began, a refusal); a connection
// closes only for framing errors, I/O failures, idle, deadline and lifetime limits, the authentication-failure
// limit, admission making room for a new connection, and server stop.
// Entry points: accept_thread_fn() (started by server_start), conn_thread() per accepted socket.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <new>

#include "cluster/ledger_cluster.h"
#include "engine/ledger_engine.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_random.h"
#include "foundation/ledger_status.h"
#include "net/ledger_tls.h"
#include "planning/ledger_io_stats.h"
#include "planning/ledger_slo_limiter.h"
#include "security/ledger_authz.h"
#include "server/ledger_server_internal.h"
#include "server/ledger_server_reply.h"

// Test seam: set only by tests, read before every dispatch.
std::atomic<ServerDispatchHook> g_server_dispatch_hook{nullptr};

void server_test_set_dispatch_hook(ServerDispatchHook hook) { g_server_dispatch_hook.store(hook); }

namespace {

constexpr uint32_t PEER_TEXT_MAX = 47;
// A request buffer that grew past CONN_REQ_FIRST_BYTES is kept until 30 seconds pass without a
// larger frame, so a connection that sends big frames steadily does not resize it on each one.
constexpr uint64_t SHRINK_AFTER_NS = 30ULL * 1000000000ULL;
constexpr uint32_t DEFAULT_IO_TIMEOUT_MS = 30000;
constexpr uint32_t TICK_MS = 200;
constexpr int ACCEPT_TICK_MS = 1000;
constexpr int CLIENT_SOCKBUF_BYTES = 4 << 20;
constexpr uint32_t RAFT_AE_MAX_PAYLOAD_DEFAULT = 204800;

// Heap record that carries one accepted socket from the accept loop to its thread. Once
// pthread_create succeeds, conn_thread owns and deletes it; when the create fails, the accept loop
// still owns it and deletes it there.
struct ConnStartRecord {
  LedgerServer* server;
  int sock;
  uint64_t accepted_ns;
  char peer[PEER_TEXT_MAX + 1];
};

void sleep_ms(uint32_t ms) {
  struct timespec ts = {time_t(ms / 1000), long(ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

// Splits milliseconds into the timeval the socket option takes: 1500 becomes 1 s and 500000 us. A
// value of 0 turns the timeouts off, which conn_setup uses after the handshake of an authenticated
// fabric peer.
void set_timeouts_ms(int fd, uint32_t ms) {
  struct timeval tv = {time_t(ms / 1000), suseconds_t(ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

// Reads a socket timeout back in milliseconds. 0 means either that no timeout is set or that the
// option could not be read. A nonzero timeout below 1 ms is raised to 1, so that it is not
// mistaken for no timeout.
uint32_t read_timeout_ms(int fd, int opt) {
  struct timeval tv = {};
  socklen_t len = sizeof(tv);
  if (getsockopt(fd, SOL_SOCKET, opt, &tv, &len) != 0) return 0;
  uint64_t ms = uint64_t(tv.tv_sec) * 1000 + uint64_t(tv.tv_usec) / 1000;
  if (ms == 0 && (tv.tv_sec > 0 || tv.tv_usec > 0)) ms = 1;
  return ms > UINT32_MAX ? UINT32_MAX : uint32_t(ms);
}

bool set_tick(int fd, int opt) {
  struct timeval tv = {0, suseconds_t(TICK_MS) * 1000};
  return setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof(tv)) == 0;
}

uint32_t io_timeout_ms(const LedgerEngine* e) {
  return e == nullptr || e->config.client_io_timeout_ms == 0 ? DEFAULT_IO_TIMEOUT_MS : e->config.client_io_timeout_ms;
}

// The native TLS handshake of setup step 3, bounded by the handshake budget and interrupted by a stop.
// 0 done; -1 failed (err filled); -2 the server stopped.
int tls_handshake(LedgerServer* s, int fd, uint32_t budget_ms, char* err, size_t err_size) {
  set_timeouts_ms(fd, budget_ms);
  int flags = fcntl(fd, F_GETFL, 0);
  // If the socket cannot be made non-blocking, the handshake falls back to the blocking accept,
  // where the socket timeouts set above bound each blocking socket call instead of the deadline
  // below.
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return ledger_tls_accept_fd(s->tls, fd, err, err_size);
  uint64_t end = ledger_mono_ns() + uint64_t(budget_ms) * 1000000ULL;
  int rc = ledger_tls_accept_fd_nb(s->tls, fd, err, err_size);
  // The loop goes on while the TLS layer wants more socket traffic: 1 waits for readable data and
  // 2 for room to write, as the poll below shows. Each pass checks the stop flag and the deadline
  // before it waits again.
  while (rc == 1 || rc == 2) {
    uint64_t now = ledger_mono_ns();
    if (s->conn_stop.load() != 0) rc = -2;
    if (rc == -2) break;
    if (now >= end) {
      snprintf(err, err_size, "TLS handshake idle for %u ms", budget_ms);
      rc = -1;
      break;
    }
    // Rounds the wait up: with 0.3 ms left, (300000 + 999999) / 1000000 gives 1 ms. Rounding down
    // would give 0, and poll would return at once over and over until the deadline passed.
    uint64_t wait_ms = (end - now + 999999) / 1000000;
    // Without a stop pipe nothing can wake the poll when the server stops, so the wait is cut to
    // 100 ms and the conn_stop check at the top of the loop notices the stop.
    if (s->stop_pipe[0] < 0 && wait_ms > 100) wait_ms = 100;
    struct pollfd pfd[2] = {{fd, short(rc == 1 ? POLLIN : POLLOUT), 0}, {s->stop_pipe[0], POLLIN, 0}};
    int n = poll(pfd, s->stop_pipe[0] >= 0 ? 2 : 1, int(wait_ms));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      snprintf(err, err_size, "TLS handshake idle for %u ms", budget_ms);
      rc = -1;
      break;
    }
    if (s->stop_pipe[0] >= 0 && (pfd[1].revents & POLLIN) != 0) {
      rc = -2;
      break;
    }
    if (n == 0) continue;
    rc = ledger_tls_continue_accept_fd(fd, err, err_size);
  }
  // Failure and stop both leave a half-finished session attached to the descriptor. It is dropped
  // here, while the socket itself stays open for conn_close to close.
  if (rc < 0) ledger_tls_discard_fd(fd);
  // Puts the original file flags back on success as well as on failure. The read and write
  // timeouts set later take effect only on a blocking socket, and the idle ticks rest on them.
  fcntl(fd, F_SETFL, flags);
  return rc;
}

// What one connection thread owns.
struct Conn {
  LedgerServer* server = nullptr;
  LedgerEngine* engine = nullptr;
  int sock = -1;
  char peer[PEER_TEXT_MAX + 1] = {};
  uint64_t accepted_ns = 0;
  bool fabric = false;
  uint8_t* req = nullptr;
  uint32_t req_cap = 0;
  uint8_t* reply = nullptr;
  ConnBatchReq* slots = nullptr;  // CONN_PIPELINE_SLOTS, taken at the first pipelined run
  uint64_t buffer_bytes = 0;      // what req, reply and slots hold, as the server's gauge counts it
  uint8_t chain = 0;              // the deadline chain the write path carries from one run to the next
  ConnAuthState auth{};
  ConnIoContext io{};
  ConnGrowDesc grow{};
  uint64_t lifetime_ns = 0;
  uint64_t last_oversized_ns = 0;  // the last frame that needed more than the first request buffer
  ServerConnSlot slot;
  // Set to string literals during the connection's life, so no copy is needed. An exit that sets
  // nothing, such as the lifetime limit, is logged with this default. conn_close may swap in
  // reason_ext when there is TLS error text to add.
  const char* reason = "loop exit";
  char reason_ext[384] = {};
  // These flags shape the close: deadline_closed makes conn_close report the frame deadline, quiet
  // drops the warning for a fabric connection that closed before sending any TLS data, and
  // send_failed lets a client connection with unsent bytes be reset without waiting.
  bool deadline_closed = false, quiet = false, send_failed = false;
  uint32_t answered_in_stop = 0;  // requests answered since the server's stop began
};

// Age is counted from the accept, so the handshake is included, and an age equal to the limit
// still passes. It is checked before a frame is read and again before dispatch, because the read
// in between can take long; suffix tells the two apart in the log.
bool lifetime_over(Conn* c, const char* suffix) {
  if (c->lifetime_ns == 0) return false;
  uint64_t age = ledger_mono_ns() - c->accepted_ns;
  if (age <= c->lifetime_ns) return false;
  char peer[256];
  ledger_log_message(LOG_LEVEL_INFO, "server", "conn_lifetime_disconnect",
                     "%s closing conn from %s (age %llu ms > client_max_lifetime_ms=%u)%s", server_log_label(c->server),
                     server_escape(peer, sizeof(peer), c->peer), static_cast<unsigned long long>(age / 1000000ULL),
                     c->engine->config.client_max_lifetime_ms, suffix);
  return true;
}

// Sends one reply and observes it; false when the send failed (the connection then closes).
bool send_reply(Conn* c, uint8_t msg_type, const uint8_t* reply, uint32_t reply_len, uint64_t frame_start_ns) {
  LedgerServer* s = c->server;
  uint64_t t = ledger_mono_ns();
  int rc = send_exact(c->sock, reply, reply_len);
  uint64_t now = ledger_mono_ns();
  s->send_ns.fetch_add(now - t);
  // The response is observed before the send result is looked at, so failed sends enter the
  // statistics too. The time passed runs from frame_start_ns to the end of the send.
  server_observe_response(s, msg_type, reply, reply_len, now - frame_start_ns);
  if (rc != 0) {
    c->reason = "response send failed (write to the peer/client socket)";
    c->send_failed = true;
    return false;
  }
  return true;
}

// Setup steps 3 to 10; false closes the connection.
bool conn_setup(Conn* c) {
  LedgerServer* s = c->server;
  LedgerEngine* e = c->engine;
  const char* label = server_log_label(s);
  char peer_esc[256];
  server_escape(peer_esc, sizeof(peer_esc), c->peer);
  bool mtls = e != nullptr && e->config.network_mtls_required;
  if (s->tls_active) {
    char err[256] = {};
    int rc = tls_handshake(s, c->sock, io_timeout_ms(e), err, sizeof(err));
    if (rc == -2) {
      c->reason = "server stopping during the TLS handshake";
      return false;
    }
    if (rc != 0) {
      // A peer that connects and leaves without sending TLS data, as a port probe does, is logged
      // at info level and counted apart from handshake failures, so probes do not raise the
      // rejection counter.
      if (ledger_tls_last_accept_was_empty()) {
        if (e != nullptr) e->tls_empty_accepts.fetch_add(1);
        ledger_log_message(LOG_LEVEL_INFO, "server", "tls_accept_empty",
                           "%s connection from %s closed before any TLS data: %s", label, peer_esc, err);
        c->reason = "peer closed before any TLS data (TCP probe)";
        c->quiet = true;
      } else {
        ledger_log_message(LOG_LEVEL_WARN, "server", "tls_accept_failed", "%s TLS accept failed: %s", label, err);
        if (e != nullptr) e->auth_rejections[AUTH_REJECT_TLS_HANDSHAKE].fetch_add(1);
      }
      return false;
    }
    c->io.tls = ledger_tls_conn(c->sock);
  }
  if (c->fabric && mtls) {
    char err[200] = {};
    uint32_t peer_node_id = 0;
    if (cluster_authenticate_fabric_peer(e->runtime.cluster, c->sock, &peer_node_id, err, sizeof(err)) != 0) {
      ledger_log_message(LOG_LEVEL_WARN, "server", "tls_peer_rejected", "%s rejected fabric peer: %s", label, err);
      e->auth_rejections[AUTH_REJECT_FABRIC_PEER].fetch_add(1);
      c->reason = "fabric peer rejected";
      return false;
    }
    c->auth.peer = 1;
    c->auth.peer_node_id = peer_node_id;
    // Clears the handshake's timeouts for an authenticated fabric peer. The step that reads the
    // idle limits back from the socket then finds 0 for both.
    if (s->tls_active) set_timeouts_ms(c->sock, 0);
  } else if (!c->fabric && mtls) {
    char err[200] = {};
    if (ledger_tls_peer_principal(c->sock, c->auth.principal, sizeof(c->auth.principal), err, sizeof(err)) != 0) {
      // The principal is emptied after a failed lookup, so a client without a usable certificate
      // carries on as anonymous unless network_require_authenticated_clients is set, in which case
      // it is refused here.
      c->auth.principal[0] = 0;
      if (e->config.network_require_authenticated_clients) {
        ledger_log_message(LOG_LEVEL_WARN, "server", "unauthenticated_client_rejected",
                           "%s rejecting client from %s: %s", label, peer_esc, err);
        e->auth_rejections[AUTH_REJECT_CLIENT_CERT].fetch_add(1);
        c->reason = "client certificate required";
        return false;
      }
    }
  }
  // The accept loop sets I/O timeouts on client sockets but not on fabric ones, and without TLS no
  // handshake has set them either. They have to be in place before the idle limits are read below.
  if (!s->tls_active && c->fabric) set_timeouts_ms(c->sock, io_timeout_ms(e));
  // 6. The configured timeouts become the idle limits; 200 ms ticks wake every blocking call.
  c->io.recv_idle_ms = read_timeout_ms(c->sock, SO_RCVTIMEO);
  c->io.send_idle_ms = read_timeout_ms(c->sock, SO_SNDTIMEO);
  // Must come after both limits are read back, since it overwrites the same two socket options; in
  // the other order each limit would read as 200 ms. ticks is true only when both options were
  // set, and stalled_unsent relies on it.
  c->io.ticks = set_tick(c->sock, SO_RCVTIMEO) && set_tick(c->sock, SO_SNDTIMEO);
  // 7.
  c->io.server = s;
  c->io.sock = c->sock;
  c->io.client = !c->fabric;
  c->io.last_outq = -1;
  c->io.last_send_ns = ledger_mono_ns();
  c->io.slot = &c->slot;
  c->io.mtls_peer = c->fabric && mtls ? 1 : 0;
  c->io.mtls_peer_node_id = c->auth.peer_node_id;
  conn_io_context_set(&c->io);
  // 8. Only an authenticated peer acts for the cluster; any other fabric connection is a client like the rest and
  // gets what the client port would give it.
  if (c->fabric && !mtls && s->trust_unauthenticated_fabric_peers.load() != 0) c->auth.peer = 1;
  c->auth.role = c->auth.peer != 0 || e == nullptr ? LedgerRole(LEDGER_ROLE_CLUSTER_ADMIN)
                                                   : ledger_authz_resolve(&e->config, c->auth.principal);
  // Keeps the identity the connection began with beside the current one, which MSG_AUTH can
  // change. It has to follow the role lookup above, or base_role would miss the resolved role.
  memcpy(c->auth.base_principal, c->auth.principal, sizeof(c->auth.principal));
  c->auth.base_role = c->auth.role;
  // 9.
  if (e != nullptr) cluster_ae_trace_stage(e->runtime.cluster, CLUSTER_AE_STAGE_CONN_ACCEPT, 0);
  // 10.
  if (c->auth.principal[0] != 0) {
    char p[512];
    ledger_log_message(LOG_LEVEL_INFO, "server", "conn_accepted",
                       "%s authenticated client from %s principal=%s role=%s", label, peer_esc,
                       server_escape(p, sizeof(p), c->auth.principal), ledger_role_name(c->auth.role));
  }
  // The frame reader gets pointers to the buffer, its capacity and the byte count, so it can
  // replace the buffer while reading. Code must take c->req afresh after each read and not hold an
  // older pointer across one.
  c->grow.buf = &c->req;
  c->grow.cap = &c->req_cap;
  c->grow.cluster = e != nullptr ? e->runtime.cluster : nullptr;
  c->grow.fabric = c->fabric;
  c->grow.allow = e != nullptr && c->fabric && e->config.raft_ae_max_payload_bytes != RAFT_AE_MAX_PAYLOAD_DEFAULT;
  c->grow.server = s;
  c->grow.held = &c->buffer_bytes;
  if (e != nullptr && !c->fabric && e->config.client_max_lifetime_ms != 0)
    c->lifetime_ns = uint64_t(e->config.client_max_lifetime_ms) * 1000000ULL;
  return true;
}

// Tells whether a request may take the leader-local pipeline: a batch write without the fabric
// flag, on a server that is not in query mode, with a payload of at most CONN_BUF. The engine test
// comes before the last call, which is handed the engine.
bool pipelinable(const Conn* c, const WireHeader* h) {
  uint8_t id = h->msg_type;
  return c->server->mode != SERVER_MODE_QUERY && c->engine != nullptr && (h->flags & WIRE_FLAG_FABRIC) == 0 &&
         (id == MSG_TRANSFER_BATCH || (id >= MSG_RESERVE_BATCH && id <= MSG_TIERED_ROLLBACK_BATCH)) &&
         h->payload_len <= CONN_BUF && server_leader_pipeline_enabled(c->engine);
}

// Whether a buffered frame may join the run: the checks the loop would apply, and pipelinable itself.
bool joinable(const Conn* c, const WireHeader* h) {
  const LedgerEngine* e = c->engine;
  if (c->server->draining.load() != 0) return false;  // left for the loop, which refuses it
  if (!server_mode_allows_message(c->server->mode, h, nullptr)) return false;
  if (e->config.audit_log_strict_fail_closed && e->audit_failure_latch.load() != 0) return false;
  // This gate and the role check below decide without writing a reply. A frame that fails stays in
  // the socket, and serve_request later reads it and sends the proper refusal in its turn.
  if (conn_peer_gate(c->server, &c->auth, h) != CONN_PEER_ADMITTED) return false;
  if (c->auth.role < ledger_authz_required_role_for_request(h->msg_type, nullptr, 0)) return false;
  // An expired upgrade must not carry another write into the run. The frame is left for
  // serve_request, which calls conn_auth_expire_if_due before it tests the role.
  if (c->auth.upgraded && c->auth.expiry_ns != 0 && c->auth.expiry_ns <= ledger_mono_ns()) return false;
  return pipelinable(c, h);
}

// Turns a failed preparation into an ordinary error reply. The nonzero reply_len marks the slot as
// having an answer, so the reply order holds, and answered ends the gathering after this slot.
void slot_oom_reply(ConnBatchReq* slot) {
  slot->reply_len = resp_error(conn_batch_req_reply(slot), ERR_CAPACITY, "pipeline buffer OOM");
  slot->answered = 1;
}

// Prepares a slot from a frame (a failure answers it); its enlarged buffers count in the gauge until the run ends.
void prepare_slot(Conn* c, ConnBatchReq* slot, const WireHeader* h) {
  // The gauge moves by the difference, so a slot that already held a large buffer is not counted
  // twice: going from 0 to 65536 adds 65536, and staying at 65536 adds 0.
  uint64_t before = conn_batch_req_large_bytes(slot);
  if (conn_batch_req_prepare(slot, h, c->req) != 0) slot_oom_reply(slot);
  server_buffer_gauge(c->server, int64_t(conn_batch_req_large_bytes(slot)) - int64_t(before));
}

constexpr uint64_t SLOTS_BYTES = uint64_t(CONN_PIPELINE_SLOTS) * sizeof(ConnBatchReq);

// The leader-local pipeline: gathers the batch writes already buffered behind the first one (at most 128), runs
// them through the write path and answers them with one gathered send. False closes the connection.
bool serve_pipeline(Conn* c, const WireHeader* h, uint64_t frame_start, TraceSpan* span) {
  LedgerServer* s = c->server;
  LedgerEngine* e = c->engine;
  ClusterState* cluster = e->runtime.cluster;
  if (c->slots == nullptr) {
    c->slots = static_cast<ConnBatchReq*>(server_pages_alloc(SLOTS_BYTES));
    if (c->slots == nullptr) {
      // The caller returns whatever this method returns, without further cleanup, so each exit
      // from here has to end the span and clear the log context itself.
      ledger_trace_span_end(span, 2);
      ledger_log_ctx_clear();
      c->reason = "pipeline slots: out of memory";
      return false;
    }
    // The slot array stays with the connection for later runs. Adding it to buffer_bytes lets
    // conn_close take the same amount off the server's gauge.
    c->buffer_bytes += SLOTS_BYTES;
    server_buffer_gauge(s, int64_t(SLOTS_BYTES));
  }
  ConnBatchReq* slots = c->slots;
  uint32_t count = 1;
  int read_failed = 0;
  prepare_slot(c, &slots[0], h);
  // serve_request has already checked the CRC of this first frame. Frames that join below come
  // straight from the socket and get no such mark here.
  slots[0].crc_verified = 1;
  slots[0].pipelined = 1;
  slots[0].recv_ns = frame_start;
  auto partial_chunk = [](uint16_t flags) {
    return (flags & WIRE_FLAG_PROXIED) != 0 && (flags & WIRE_FLAG_CHUNK_LAST) == 0;
  };
  if (partial_chunk(h->flags)) cluster_server_note(cluster, CLUSTER_NOTE_CHUNK_PARTIAL_RUNS, 1);
  uint16_t last_flags = h->flags;
  uint64_t gather_deadline = 0;
  // Gathering ends at the slot limit, after a frame flagged as the last chunk, or once the newest
  // slot already holds an answer, as after a failed preparation.
  while (count < CONN_PIPELINE_SLOTS && (last_flags & WIRE_FLAG_CHUNK_LAST) == 0 && slots[count - 1].answered == 0) {
    WireHeader next{};
    int peek = conn_peek_full_frame(c->sock, &next);
    if (peek < 0) {
      read_failed = 1;
      break;
    }
    if (peek == 0) {
      // Only a forwarded chunk that promised more frames is worth waiting for, briefly.
      uint32_t gather_ms = e->config.proxy_chunk_gather_ms;
      if (gather_ms == 0 || !partial_chunk(last_flags)) break;
      uint64_t now = ledger_mono_ns();
      // The deadline is set at the first wait and never moved, so all waits of one run share one
      // budget. With proxy_chunk_gather_ms at 5, a run that waits three times still stops waiting
      // about 5 ms after the first wait began.
      if (gather_deadline == 0) {
        cluster_server_note(cluster, CLUSTER_NOTE_CHUNK_GATHER_WAITS, 1);
        gather_deadline = now + uint64_t(gather_ms) * 1000000ULL;
      }
      if (now >= gather_deadline) {
        cluster_server_note(cluster, CLUSTER_NOTE_CHUNK_GATHER_TIMEOUTS, 1);
        break;
      }
      struct pollfd pfd = {c->sock, POLLIN, 0};
      int n = poll(&pfd, 1, int((gather_deadline - now + 999999) / 1000000));
      if (n < 0 && errno != EINTR) {
        read_failed = 1;
        break;
      }
      // The socket may be readable with only part of a frame in it. poll would then return at once
      // each time, so a 50 us pause keeps this loop from spinning while the rest arrives.
      if (n > 0 && conn_peek_full_frame(c->sock, nullptr) != 1) {
        struct timespec ts = {0, 50000};
        nanosleep(&ts, nullptr);
      }
      continue;
    }
    if (!joinable(c, &next)) break;  // it stays unread for the next loop iteration
    WireHeader jh{};
    uint64_t jrecv = 0;
    uint32_t budget_ms = server_frame_budget_ms(e);
    // This read reuses c->req, and may replace it when it grows. The frame before it has already
    // gone through prepare_slot, so its bytes are no longer needed there.
    int rc = conn_read_frame_grow(c->sock, &jh, c->req, budget_ms, &jrecv, &c->io, &c->grow);
    if (rc != 0) {
      read_failed = 1;
      if (rc == -2) {
        c->reason = "client_request_timeout_ms deadline expired mid-frame on a pipelined read (WE closed it)";
        c->deadline_closed = true;
      } else {
        c->reason = "server stopping";
      }
      break;
    }
    // The slot is taken only after a successful read, so a failed read leaves count at the
    // requests that really arrived. Those still run and get their replies before the connection
    // closes.
    ConnBatchReq* slot = &slots[count++];
    prepare_slot(c, slot, &jh);
    slot->pipelined = 1;
    slot->recv_ns = ledger_mono_ns();
    s->recv_ns.fetch_add(jrecv);
    last_flags = jh.flags;
  }
  // 4. Run.
  uint64_t in_flight = s->pipeline_inflight.fetch_add(count) + count;
  uint64_t high = s->pipeline_inflight_max.load();
  // Raises the recorded maximum without a lock. A failed exchange reloads high, so the loop ends
  // either when this total is stored or when another thread has recorded one at least as large.
  while (in_flight > high && !s->pipeline_inflight_max.compare_exchange_weak(high, in_flight)) {
  }
  uint64_t t0 = ledger_mono_ns();
  int rc = server_process_leader_local_pipeline(s, c->sock, slots, count, read_failed, &c->chain);
  s->pipeline_inflight.fetch_sub(count);
  s->pipeline_ns.fetch_add(ledger_mono_ns() - t0);
  // 5.-6. The completed slots are the leading ones with a reply.
  uint32_t completed = 0;
  // Replies must leave in request order, so the first slot without one ends the part that can be
  // sent. With reply lengths 16, 16, 0, 16 the result is 2: the fourth reply is held back, and the
  // connection closes below because 2 is not 4.
  while (completed < count && slots[completed].reply_len != 0)
    completed++;
  ConnIov iov[CONN_PIPELINE_SLOTS];
  for (uint32_t i = 0; i < completed; i++) {
    ConnBatchReq* slot = &slots[i];
    // Completion gets a pointer to reply_len and may change it, so the send vector has to be
    // filled after this call and not before.
    conn_finish_request(e, s, c->auth.principal, c->peer, c->auth.role, slot->header.msg_type,
                        conn_batch_req_payload(slot), slot->header.payload_len, conn_batch_req_reply(slot),
                        &slot->reply_len, slot->recv_ns, nullptr);
    iov[i] = ConnIov{conn_batch_req_reply(slot), slot->reply_len};
  }
  ledger_trace_span_end(span, completed == 0 ? 2 : 1);
  ledger_log_ctx_clear();
  // 7. One gathered send.
  bool sent = true;
  if (completed > 0) {
    uint64_t t = ledger_mono_ns();
    sent = sendmsg_exact_iov(c->sock, iov, completed) == 0;
    uint64_t now = ledger_mono_ns();
    s->send_ns.fetch_add(now - t);
    for (uint32_t i = 0; i < completed; i++)
      server_observe_response(s, slots[i].header.msg_type, iov[i].buf, iov[i].len, now - slots[i].recv_ns);
  }
  // 8. Release admissions still held and reset the used slots; their enlarged buffers go back (a connection
  // between runs holds only its inline ones).
  uint64_t released = 0;
  for (uint32_t i = 0; i < count; i++) {
    // A slot that still holds its write admission gives it back here. Otherwise the limiter would
    // go on counting a request that is over.
    if (slots[i].admitted) slo_limiter_cancel(s->limiter);
    slots[i].admitted = 0;
    // The next run finds its completed slots by a nonzero reply_len, so a length left over from
    // this run would pass for an answer.
    slots[i].reply_len = 0;
    slots[i].answered = 0;
    released += conn_batch_req_release(&slots[i]);
  }
  // prepare_slot added the enlarged slot buffers to the gauge but not to c->buffer_bytes, so only
  // the gauge comes down here. Taking them off buffer_bytes as well would make conn_close return
  // too little.
  server_buffer_gauge(s, -int64_t(released));
  server_note_freed(s, released);
  if (!sent) {
    c->reason = "response send failed (write to the peer/client socket)";
    c->send_failed = true;
    return false;
  }
  // The connection stays open only when the write path succeeded, each gathered request has its
  // reply and no read failed. After anything else, request and reply order could no longer be
  // kept.
  return rc == 0 && completed == count && !read_failed;
}

// One request after its frame was read: gates, dispatch, completion, send. False closes the connection.
bool serve_request(Conn* c, const WireHeader* h, uint64_t recv_time_ns) {
  LedgerServer* s = c->server;
  LedgerEngine* e = c->engine;
  uint64_t frame_start = ledger_mono_ns();
  const uint8_t* payload = c->req;
  uint8_t id = h->msg_type;
  if (c->fabric && id == MSG_APPEND_ENTRIES) {
    cluster_server_note(e != nullptr ? e->runtime.cluster : nullptr, CLUSTER_NOTE_AE_PAYLOAD_MAX, h->payload_len);
    if (e != nullptr) cluster_ae_trace_stage(e->runtime.cluster, CLUSTER_AE_STAGE_FRAME_READ, 0);
  }
  // Records when a frame last needed more than the first buffer size. conn_serve measures its
  // shrink delay from this time.
  if (h->payload_len > CONN_REQ_FIRST_BYTES) c->last_oversized_ns = frame_start;
  if (lifetime_over(c, " before dispatch")) return false;
  // Has to run before the log context takes the principal and role, and before the role gate, so
  // that a request is judged and logged under the identity that holds now.
  conn_auth_expire_if_due(s, &c->auth, c->peer);
  // 7.-9. Span, correlation id, log context, receive time.
  TraceSpan span = ledger_trace_span_start(e != nullptr ? &e->runtime.tracer : nullptr, "server_dispatch", 1);
  ledger_trace_set_attr_str(&span, "op_name", wire_msg_type_name(id));
  ledger_trace_set_attr_i64(&span, "op", id);
  char corr[25];
  server_correlation_id(corr);
  ledger_log_ctx_set_correlation(corr);
  if (c->auth.principal[0] != 0) ledger_log_ctx_set_principal(c->auth.principal);
  ledger_log_ctx_set_role(ledger_role_name(c->auth.role));
  s->recv_ns.fetch_add(recv_time_ns);
  // 10. CRC: answered, observed, closed; never audited.
  uint64_t t = ledger_mono_ns();
  uint8_t raw[WIRE_HEADER_SIZE];
  // The checksum covers the header as well as the payload, so the decoded header is encoded back
  // into its wire form first.
  wire_header_encode(h, raw);
  uint32_t crc = wire_crc32(raw, payload, h->payload_len);
  s->crc_ns.fetch_add(ledger_mono_ns() - t);
  uint32_t reply_len = 0;
  if (crc != h->crc) {
    reply_len = resp_error(c->reply, ERR_CORRUPTION, "CRC mismatch");
    ledger_trace_span_end(&span, 2);
    ledger_log_ctx_clear();
    // send_reply sets its own reason when it fails, so the CRC reason is stored only after the
    // refusal was sent. The connection closes either way.
    if (send_reply(c, id, c->reply, reply_len, frame_start)) c->reason = "bad CRC on request frame";
    return false;
  }
  const char* why = nullptr;
  uint8_t* reply = c->reply;
  uint32_t export_cap = 0;
  uint8_t admitted = 0;
  int auth_outcome = -1;
  uint32_t auth_delay_ms = 0;
  // The first matching branch writes the one reply, so the order decides which refusal a client
  // sees: a retired message type sent during a stop gets the stopping refusal, not the unknown
  // type error.
  if (s->draining.load() != 0) {
    // Read after the stop began: refused before it ran. A peer's own traffic gets the close it always got.
    if ((h->flags & WIRE_FLAG_FABRIC) != 0) {
      ledger_trace_span_end(&span, 2);
      ledger_log_ctx_clear();
      c->reason = "server stopping";
      return false;
    }
    reply_len = server_stopping_refusal(reply);
    s->requests.fetch_add(1);
  } else if (wire_msg_type_retired(id)) {
    reply_len = resp_error(reply, ERR_CONFIG, "unknown msg_type");
  } else if (!server_mode_allows_message(s->mode, h, &why)) {
    reply_len = resp_error(reply, ERR_WRONG_MODE, why);
  } else if (e != nullptr && e->config.audit_log_strict_fail_closed && (h->flags & WIRE_FLAG_FABRIC) == 0 &&
             e->audit_failure_latch.load() != 0) {
    reply_len = resp_error(reply, ERR_DISK_WRITE, "audit log unavailable");
  } else if (id == MSG_AUTH) {
    // Handled ahead of the role gate, so a connection whose role is too low for other requests can
    // still authenticate. Outcome 1 delays the reply below, and outcome 2 closes the connection
    // once the reply is sent.
    auth_outcome = conn_auth_exchange(s, &c->auth, c->peer, payload, h->payload_len, reply, &reply_len, &auth_delay_ms);
  } else if (conn_role_gate(s, &c->auth, h, payload, reply, &reply_len)) {
    // refused: the reply is written
  } else {
    // 16.-17. Batch writes on a leader with grouping on take the leader-local pipeline.
    if (pipelinable(c, h)) return serve_pipeline(c, h, frame_start, &span);
    // Writes pass 0 as their routing key; for other requests it is taken from the payload at an
    // offset that depends on the message type.
    uint64_t key = server_msg_is_write(id) ? 0 : server_routing_key_of(h, payload);
    // 18. Non-local route.
    if (server_build_nonlocal_route_response(s, h, payload, key, reply, CONN_REPLY_BUF, &reply_len, frame_start)) {
      s->requests.fetch_add(1);
    } else if (!server_write_slo_try_enter(s, h, payload, &admitted, &why)) {
      // 19. Refused by the write admission.
      reply_len = server_write_slo_reject_response(id, payload, h->payload_len, reply, CONN_REPLY_BUF, why);
      s->msg_dispatch_count[id].fetch_add(1);
    } else {
      TraceSpan dspan = ledger_trace_span_start(e != nullptr ? &e->runtime.tracer : nullptr, "engine_dispatch", 0);
      // An export request may get a larger reply buffer from the heap. reply then no longer equals
      // c->reply, which is how the end of this method knows to free it. Its capacity is shown in
      // the connection's I/O context only for the length of the dispatch.
      if (uint8_t* big = server_export_page_buf_take(e, c->auth.role, h, payload, &export_cap)) {
        reply = big;
        c->io.export_page_cap = export_cap;
      }
      ServerDispatchHook hook = g_server_dispatch_hook.load();
      if (hook != nullptr) hook(id);
      uint64_t d0 = ledger_mono_ns();
      reply_len = dispatch(s, e, h, payload, reply, c->auth.principal);
      uint64_t elapsed = ledger_mono_ns() - d0;
      c->io.export_page_cap = 0;
      ledger_trace_set_attr_u64(&dspan, "dispatch_elapsed_ns", elapsed);
      ledger_trace_span_end(&dspan, 1);
      s->dispatch_ns.fetch_add(elapsed);
      s->msg_dispatch_count[id].fetch_add(1);
      s->msg_dispatch_ns[id].fetch_add(elapsed);
      s->requests.fetch_add(1);
    }
  }
  // 20. Completion.
  conn_finish_request(e, s, c->auth.principal, c->peer, c->auth.role, id, payload, h->payload_len, reply, &reply_len,
                      frame_start, &span);
  // Runs only for a request the write admission let in, and reports the whole time since
  // frame_start, completion included. Refused requests never held an admission.
  if (admitted) server_write_slo_finish_elapsed(s, ledger_mono_ns() - frame_start);
  // The delay comes before the send, so a client with a failed attempt waits for its answer and
  // cannot read the result early and try again on this connection.
  if (auth_outcome == 1 && auth_delay_ms != 0) server_auth_failure_delay(s, auth_delay_ms);
  // 21. Send.
  bool sent = send_reply(c, id, reply, reply_len, frame_start);
  // The large page is freed only after the send, which reads from it, and on a failed send too.
  // Its capacity is then handed back to the engine's accounting.
  if (reply != c->reply) {
    free(reply);
    server_export_page_buf_release(e, export_cap);
  }
  if (!sent) return false;
  if (auth_outcome == 2) {
    c->reason = "too many failed MSG_AUTH attempts (auth_max_failures_per_conn)";
    return false;
  }
  return true;
}

void conn_serve(Conn* c) {
  LedgerEngine* e = c->engine;
  for (;;) {
    if (lifetime_over(c, "")) return;
    if (c->req_cap > CONN_REQ_FIRST_BYTES && ledger_mono_ns() - c->last_oversized_ns > SHRINK_AFTER_NS) {
      uint8_t* smaller = static_cast<uint8_t*>(server_buf_resize(c->req, c->req_cap, CONN_REQ_FIRST_BYTES));
      // If the smaller buffer cannot be had, the large one stays in use and the next pass tries
      // again, so a failure here costs memory but not the connection.
      if (smaller != nullptr) {
        if (c->req_cap > CONN_BUF)
          cluster_server_note(e != nullptr ? e->runtime.cluster : nullptr, CLUSTER_NOTE_FABRIC_BUF_SHRINKS, 1);
        // The difference is negative because the capacity shrinks: going from 1048576 to 65536,
        // for example, would lower the gauge by 983040. It has to be computed before req_cap is
        // overwritten below.
        server_buffer_gauge(c->server, int64_t(CONN_REQ_FIRST_BYTES) - int64_t(c->req_cap));
        c->buffer_bytes -= c->req_cap - CONN_REQ_FIRST_BYTES;
        c->req = smaller;
        c->req_cap = CONN_REQ_FIRST_BYTES;
      }
    }
    uint32_t budget_ms = server_frame_budget_ms(e);
    WireHeader h{};
    uint64_t recv_time = 0;
    int rc = conn_read_frame_grow(c->sock, &h, c->req, budget_ms, &recv_time, &c->io, &c->grow);
    if (rc == -3) {
      c->reason = "server stopping";
      return;
    }
    if (rc == -2) {
      c->reason =
          "client_request_timeout_ms deadline expired mid-frame (WE closed it; the peer was still sending or had gone "
          "quiet mid-frame)";
      c->deadline_closed = true;
      return;
    }
    if (rc != 0) {
      // An eviction shuts the socket down from another thread, which looks like a peer close to
      // the reader. The evicted flag, set before that shutdown, tells the two apart.
      c->reason = c->slot.evicted.load() != 0
                      ? "closed by us at max_connections to admit a new connection: its frame was still arriving"
                      : "peer EOF or socket error while reading a frame (the PEER closed, or the read failed)";
      return;
    }
    if (!serve_request(c, &h, recv_time)) return;
    // Once a stop began, what is already buffered is answered (refused) and the connection then closes, so a
    // client that keeps sending cannot hold the stop open.
    if (c->server->draining.load() != 0 &&
        (++c->answered_in_stop > CONN_PIPELINE_SLOTS || conn_peek_full_frame(c->sock, nullptr) != 1)) {
      c->reason = "server stopping";
      return;
    }
  }
}

// Close step 1: 1 when the connection should be reset (answers queued that the peer does not take).
bool stalled_unsent(Conn* c, uint32_t* window_ms_out) {
  // Asks the kernel how many bytes are still in the send queue. Only client connections with
  // working ticks are examined; an empty queue means an ordinary close.
  int outq = 0;
  if (c->fabric || !c->io.ticks || ioctl(c->sock, TIOCOUTQ, &outq) != 0 || outq <= 0) return false;
  uint32_t window_ms = c->io.send_idle_ms != 0 ? c->io.send_idle_ms : c->io.recv_idle_ms;
  *window_ms_out = window_ms;  // the reset's log line names the idle limit, also after a failed send
  if (c->send_failed) return true;
  if (window_ms == 0) return false;
  LedgerServer* s = c->server;
  uint64_t window_ns = uint64_t(window_ms) * 1000000ULL;
  // Time counts from the last send and not from now, so silence that has already passed is part of
  // the window. With a 30000 ms limit and a last send 20000 ms ago, 10000 ms of waiting remain.
  uint64_t from = c->io.last_send_ns;
  int last = outq;
  for (;;) {
    uint64_t now = ledger_mono_ns();
    if (now - from >= window_ns) return true;
    uint64_t left_ms = (window_ns - (now - from) + 999999) / 1000000;
    int wait = int(left_ms < TICK_MS ? left_ms : TICK_MS);
    if (s->stop_pipe[0] >= 0) {
      struct pollfd pfd = {s->stop_pipe[0], POLLIN, 0};
      // The stop pipe becoming readable ends the wait with an ordinary close, so a stalled client
      // cannot delay a server stop for the rest of its window.
      if (poll(&pfd, 1, wait) > 0) return false;
    } else {
      sleep_ms(uint32_t(wait));
    }
    if (s->conn_stop.load() != 0) return false;
    if (ioctl(c->sock, TIOCOUTQ, &outq) != 0 || outq <= 0) return false;
    // A shrinking queue means the peer is still taking data, so the window starts over: a drop
    // from 8000 to 6000 bytes earns a full new window, while an unchanged 8000 lets it run out.
    if (outq < last) from = ledger_mono_ns();
    last = outq;
  }
}

void conn_close(Conn* c) {
  LedgerServer* s = c->server;
  const char* label = server_log_label(s);
  uint32_t window_ms = 0;
  // Has to come before anything is torn down, because it looks at the live socket and may wait up
  // to the idle limit for the queue to drain.
  bool reset = c->sock >= 0 && stalled_unsent(c, &window_ms);
  const char* reason = c->reason;
  TlsSession* tls = c->io.tls;
  if (tls != nullptr && ledger_tls_last_ssl_error() != 0) {
    char lib[160] = {};
    ledger_tls_last_error_string(lib, sizeof(lib));
    snprintf(c->reason_ext, sizeof(c->reason_ext), "%s [tls: SSL_ERROR_%s%s%s]", reason,
             ledger_tls_ssl_error_name(ledger_tls_last_ssl_error()), lib[0] != 0 ? " -- " : "", lib);
    reason = c->reason_ext;
  }
  char peer[256], principal[512];
  server_escape(peer, sizeof(peer), c->peer);
  server_escape(principal, sizeof(principal), c->auth.principal[0] != 0 ? c->auth.principal : "(anonymous)");
  if (c->deadline_closed) server_note_frame_deadline(s, c->peer, c->auth.principal, reason);
  if (c->auth.principal[0] != 0) {
    ledger_log_message(LOG_LEVEL_INFO, "server", "conn_closed",
                       "%s authenticated client from %s principal=%s closed: %s", label, peer, principal, reason);
  } else if (c->fabric && !c->quiet) {
    ledger_log_message(LOG_LEVEL_WARN, "server", "fabric_conn_closed", "%s fabric connection from %s closed: %s",
                       "[fabric-server]", peer, reason);
  }
  if (reset) {
    // Lingering with a zero timeout makes close send a reset and drop the queued bytes. An
    // ordinary close would leave the kernel trying to deliver them after the descriptor is gone.
    struct linger lg = {1, 0};
    setsockopt(c->sock, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    ledger_log_message(LOG_LEVEL_INFO, "server", "conn_stalled_reset",
                       "%s reset client connection from %s: answers still queued and none taken for %u ms (%s)", label,
                       peer, window_ms, reason);
  }
  // The context lives inside Conn, which conn_thread deletes right after this method, so the
  // registration is cleared first.
  conn_io_context_set(nullptr);
  // Must precede close. The table is searched by descriptor, and once this one is closed the
  // kernel may give its number to a new connection, whose row would then be removed instead. It
  // also ends other threads' access to the slot inside Conn. After an eviction the row is already
  // gone and this finds nothing.
  server_conn_track_remove(s, c->sock);
  // Starts from the buffers the connection counted itself; the loop below adds whatever the slots
  // still hold. The sum goes to the gauge once, which brings this connection's share back to zero.
  uint64_t freed = c->buffer_bytes;
  if (c->slots != nullptr) {
    for (uint32_t i = 0; i < CONN_PIPELINE_SLOTS; i++)
      freed += conn_batch_req_release(&c->slots[i]);
    server_pages_free(c->slots, SLOTS_BYTES);
  }
  server_buf_free(c->req, c->req_cap);
  server_pages_free(c->reply, CONN_REPLY_BUF);
  server_buffer_gauge(s, -int64_t(freed));
  server_note_freed(s, freed);
  server_note_closed(s);
  server_trim_if_due(s);
  if (tls != nullptr) ledger_tls_close_fd(c->sock);
  close(c->sock);
  // Last: the server may be released by this call when server_free already ran.
  server_conn_thread_exit(s);
}

}  // namespace

int server_conn_track_add_limited(LedgerServer* s, int sock, uint32_t limit, uint32_t* active_out,
                                  uint64_t* evicted_age_ns) {
  // The result is 0 when the socket is in the table, 1 when the table is full and nothing could
  // make room, and -1 when the table could not grow. Only 0 raises active_conns.
  if (evicted_age_ns != nullptr) *evicted_age_ns = 0;
  uint64_t min_age_ns = server_evict_min_frame_age_ns(s->engine);
  pthread_mutex_lock(&s->conn_mutex);
  if (active_out != nullptr) *active_out = s->conn_len;
  // A limit of 0 means no limit. The count compared is the rows in the table, not active_conns,
  // which still includes evicted connections whose threads are finishing.
  if (limit != 0 && s->conn_len >= limit) {
    // Full: the slowest frame still arriving makes room, so slow senders cannot lock everyone else out.
    uint64_t now = ledger_mono_ns();
    uint32_t victim = UINT32_MAX;
    uint64_t oldest = 0;
    for (uint32_t i = 0; i < s->conn_len; i++) {
      const ServerConnSlot* slot = s->conns[i].slot;
      uint64_t since = slot != nullptr ? slot->frame_since_ns.load() : 0;
      // Skips rows with no frame arriving, which includes those whose thread has not attached a
      // slot yet. The since > now test guards the unsigned subtraction: a start just after now was
      // read would otherwise wrap to a huge age.
      if (since == 0 || since > now || now - since < min_age_ns) continue;
      if (victim == UINT32_MAX || since < oldest) {
        victim = i;
        oldest = since;
      }
    }
    // A caller that passes no place for the evicted age also opts out of eviction, and then a full
    // table is a plain refusal.
    if (victim == UINT32_MAX || evicted_age_ns == nullptr) {
      pthread_mutex_unlock(&s->conn_mutex);
      return 1;
    }
    // The row goes now; the connection's owner closes its socket and drops its active count as for any close.
    ServerConnEntry gone = s->conns[victim];
    // The flag is set before the shutdown, so the owner finds it when its read fails. The slot
    // inside the owner's Conn cannot go away here, because the owner needs conn_mutex to remove
    // its row before it frees the Conn.
    gone.slot->evicted.store(1);
    shutdown(gone.fd, SHUT_RDWR);
    // The last row fills the gap, so removal needs no shifting and the order of rows means
    // nothing. If the victim is the last row, it is copied onto itself and the shorter length
    // drops it.
    s->conns[victim] = s->conns[--s->conn_len];
    s->admission_evictions.fetch_add(1);
    *evicted_age_ns = now - oldest;
  }
  if (s->conn_len == s->conn_cap) {
    uint32_t cap = s->conn_cap == 0 ? 128 : s->conn_cap * 2;
    ServerConnEntry* grown = static_cast<ServerConnEntry*>(realloc(s->conns, sizeof(ServerConnEntry) * cap));
    // realloc leaves the old array valid when it fails, so the table is unchanged and the existing
    // connections keep their rows.
    if (grown == nullptr) {
      pthread_mutex_unlock(&s->conn_mutex);
      return -1;
    }
    s->conns = grown;
    s->conn_cap = cap;
  }
  s->conns[s->conn_len++] = ServerConnEntry{sock, nullptr};
  // Counts connections until their threads are done, not rows. After a successful add, the caller
  // owes both a server_conn_track_remove and a server_conn_thread_exit, also when no thread could
  // be started.
  s->active_conns++;
  pthread_mutex_unlock(&s->conn_mutex);
  return 0;
}

// Gives the row a pointer to the slot inside the thread's Conn, which makes the connection a
// candidate for eviction. The row must be removed before that Conn is freed.
void server_conn_track_attach(LedgerServer* s, int sock, ServerConnSlot* slot) {
  pthread_mutex_lock(&s->conn_mutex);
  for (uint32_t i = 0; i < s->conn_len; i++) {
    if (s->conns[i].fd == sock) {
      s->conns[i].slot = slot;
      break;
    }
  }
  pthread_mutex_unlock(&s->conn_mutex);
}

void server_conn_track_remove(LedgerServer* s, int sock) {
  pthread_mutex_lock(&s->conn_mutex);
  for (uint32_t i = 0; i < s->conn_len; i++) {
    if (s->conns[i].fd == sock) {
      s->conns[i] = s->conns[--s->conn_len];
      break;
    }
  }
  pthread_mutex_unlock(&s->conn_mutex);
}

bool server_conn_admit(LedgerServer* s, int sock, bool event_loop) {
  uint32_t limit = s->engine != nullptr ? s->engine->config.max_connections : 0;
  uint32_t active = 0;
  uint64_t evicted_age_ns = 0;
  int tracked = server_conn_track_add_limited(s, sock, limit, &active, &evicted_age_ns);
  if (tracked == 1 && event_loop) {
    ledger_log_message(LOG_LEVEL_WARN, "server", "conn_limit_reached",
                       "max_connections=%u reached (active=%u); rejecting connection (evpool)", limit, active);
  } else if (tracked == 1) {
    ledger_log_message(LOG_LEVEL_WARN, "server", "conn_limit_reached",
                       "max_connections=%u reached (active=%u); rejecting new connection", limit, active);
  } else if (evicted_age_ns != 0 && server_log_due(&s->eviction_logged_ns)) {
    ledger_log_message(LOG_LEVEL_WARN, "server", "conn_limit_evicted",
                       "%s max_connections=%u reached: closed the connection whose frame had been arriving longest "
                       "(%llu ms) to admit a new one",
                       server_log_label(s), limit, static_cast<unsigned long long>(evicted_age_ns / 1000000ULL));
  }
  // Both a full table and a failed growth come back as false; the caller still owns the socket and
  // closes it. event_loop changes only the wording of the refusal's log line.
  return tracked == 0;
}

void server_conn_thread_exit(LedgerServer* s) {
  pthread_mutex_lock(&s->conn_mutex);
  bool release = false;
  // The last connection to finish wakes whoever waits for the count to reach zero. free_pending is
  // read under the mutex, but the release runs after the unlock, since the mutex is part of the
  // server being released.
  if (--s->active_conns <= 0) {
    s->active_conns = 0;
    pthread_cond_broadcast(&s->conn_cond);
    release = s->free_pending != 0;
  }
  pthread_mutex_unlock(&s->conn_mutex);
  if (release) server_release(s);
}

void* conn_thread(void* arg) {
  pthread_setname_np(pthread_self(), "odb-conn");
  ConnStartRecord* start = static_cast<ConnStartRecord*>(arg);
  Conn* c = new (std::nothrow) Conn();
  LedgerServer* s = start->server;
  int sock = start->sock;
  if (c == nullptr) {
    // Without a Conn, conn_close cannot run, so its essential steps are done by hand in the same
    // order: remove the row, close the socket, then give up the active count, after which the
    // server may be gone.
    delete start;
    server_conn_track_remove(s, sock);
    close(sock);
    server_conn_thread_exit(s);
    return nullptr;
  }
  c->server = s;
  c->engine = s->engine;
  c->sock = sock;
  c->fabric = s->mode == SERVER_MODE_FABRIC;
  memcpy(c->peer, start->peer, sizeof(c->peer));
  c->accepted_ns = start->accepted_ns != 0 ? start->accepted_ns : ledger_mono_ns();
  delete start;
  // The request buffer grows as frames need it; the pipeline slots come with the first pipelined run.
  c->req = static_cast<uint8_t*>(server_buf_resize(nullptr, 0, CONN_REQ_FIRST_BYTES));
  c->req_cap = c->req != nullptr ? CONN_REQ_FIRST_BYTES : 0;
  c->reply = static_cast<uint8_t*>(server_pages_alloc(CONN_REPLY_BUF));
  // Counts only the buffers that were really obtained, so if one allocation failed conn_close
  // still takes exactly this amount off the gauge.
  c->buffer_bytes = c->req_cap + (c->reply != nullptr ? CONN_REPLY_BUF : 0);
  server_buffer_gauge(s, int64_t(c->buffer_bytes));
  server_conn_track_attach(s, sock, &c->slot);
  if (c->req != nullptr && c->reply != nullptr && conn_setup(c)) conn_serve(c);
  conn_close(c);
  delete c;
  return nullptr;
}

void* accept_thread_fn(void* arg) {
  LedgerServer* s = static_cast<LedgerServer*>(arg);
  pthread_setname_np(pthread_self(), "odb-accept");
  const char* label = server_log_label(s);
  LedgerEngine* e = s->engine;
  int listen_fd = s->listen_fd;
  while (s->stop.load() == 0) {
    // A quiet listener still wakes once a second, for the trim of what closed connections gave back.
    struct pollfd ready = {listen_fd, POLLIN, 0};
    // Only a timeout is handled here. When poll itself fails, control goes on to accept4, whose
    // error decides between retrying and leaving the loop.
    if (poll(&ready, 1, ACCEPT_TICK_MS) == 0) {
      server_trim_if_due(s);
      continue;
    }
    struct sockaddr_in peer = {};
    socklen_t plen = sizeof(peer);
    int fd = accept4(listen_fd, reinterpret_cast<struct sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK) continue;
      if (err == ENFILE || err == EMFILE) {
        ledger_fd_exhausted_note(err);
        ledger_log_message(LOG_LEVEL_WARN, "server", "accept_fd_exhausted",
                           "[%s] accept: %s — sleeping 100ms before retry (R3-H12)", label, strerror(err));
        // The waiting connection keeps the listener readable while no descriptor is free, so
        // without this pause the loop would spin and fill the log.
        sleep_ms(100);
        continue;
      }
      if (err == EBADF || err == EINVAL || err == ENOTSOCK) {
        if (s->stop.load() == 0)
          ledger_log_message(LOG_LEVEL_ERROR, "server", "system_call_failed",
                             "[%s] accept: %s — listener unusable, stopping accept loop", label, strerror(err));
        break;
      }
      if (s->stop.load() != 0) continue;
      ledger_log_message(LOG_LEVEL_WARN, "server", "accept_transient_error", "[%s] accept: %s — retrying (H1)", label,
                         strerror(err));
      sleep_ms(20);
      continue;
    }
    uint32_t addr_be = peer.sin_family == AF_INET ? peer.sin_addr.s_addr : 0;
    if (e != nullptr && e->config.security_private_ingress_only && !server_ipv4_is_private_or_local(addr_be)) {
      close(fd);
      continue;
    }
    char peer_text[PEER_TEXT_MAX + 1];
    char ip[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof(ip));
    snprintf(peer_text, sizeof(peer_text), "%s:%u", ip, unsigned(ntohs(peer.sin_port)));
    if (!server_accept_peer_allowed(s, addr_be)) {
      if (e != nullptr) e->auth_rejections[AUTH_REJECT_FABRIC_PEER].fetch_add(1);
      ledger_log_message(LOG_LEVEL_WARN, "server", "fabric_peer_rejected",
                         "%s refused connection from %s: without network_mtls_required this port serves this host "
                         "only",
                         label, peer_text);
      close(fd);
      continue;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (s->mode == SERVER_MODE_FABRIC) {
      if (e != nullptr) ledger_fabric_sockbuf_apply(fd, e->config.fabric_socket_buffer_bytes, "fabric-accept");
    } else {
      int bytes = CLIENT_SOCKBUF_BYTES;
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes));
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
      // Set on the raw socket before the connection's thread starts. conn_setup later reads these
      // values back as the idle limits and then replaces them with the short ticks.
      if (e != nullptr && e->config.client_io_timeout_ms != 0) set_timeouts_ms(fd, e->config.client_io_timeout_ms);
    }
    if (!server_conn_admit(s, fd, false)) {
      close(fd);
      continue;
    }
    ConnStartRecord* start = new (std::nothrow) ConnStartRecord{s, fd, ledger_mono_ns(), {}};
    pthread_t t;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, SERVER_THREAD_STACK);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // Stays -1 when the start record could not be allocated, so that case and a failed
    // pthread_create share the cleanup below.
    int rc = -1;
    if (start != nullptr) {
      memcpy(start->peer, peer_text, sizeof(start->peer));
      rc = pthread_create(&t, &attr, conn_thread, start);
    }
    pthread_attr_destroy(&attr);
    if (rc != 0) {
      delete start;
      // Undoes the admission, since no thread exists to do it. The row goes before the socket is
      // closed, as in conn_close, and the active count goes last.
      server_conn_track_remove(s, fd);
      ledger_tls_close_fd(fd);
      close(fd);
      server_conn_thread_exit(s);
      continue;
    }
    s->conns_accepted.fetch_add(1);
  }
  return nullptr;
}

uint64_t server_routing_key_of(const WireHeader* h, const uint8_t* payload) {
  uint8_t id = h->msg_type;
  // The length test keeps the 8-byte read inside the payload: offset 32 ends at 40, and the
  // history request below reads offset 48 and ends at 56. A request with another length or type
  // gives key 0.
  if ((id == MSG_GET_BALANCE || id == MSG_GET_TRANSACTION) && h->payload_len == 40) return get_u64le(payload + 32);
  if (id == MSG_GET_HISTORY && h->payload_len == 56) return get_u64le(payload + 48);
  if (id == MSG_EXPORT_CURSOR && h->payload_len >= 48) return get_u64le(payload + 8);
  return 0;
}

void server_correlation_id(char out[25]) {
  // The kernel's random source, as /dev/urandom gives it, drawn a pool at a time rather than a call per request.
  uint8_t raw[12] = {};
  // If no random bytes can be had, the buffer is zeroed and the id becomes 24 zeros. The request
  // goes on, but its log lines cannot be told apart by this id.
  if (ledger_random_fill(raw, sizeof(raw)) != 0) memset(raw, 0, sizeof(raw));
  static const char HEX[] = "0123456789abcdef";
  for (int i = 0; i < 12; i++) {
    // Each byte gives two digits, the high half first: 0xa7 becomes 'a' then '7'. Twelve bytes
    // fill positions 0 to 23, and the terminator takes the last of the 25.
    out[2 * i] = HEX[raw[i] >> 4];
    out[2 * i + 1] = HEX[raw[i] & 15];
  }
  out[24] = 0;
}
