// Event-loop ingress: the accept thread deals sockets to a few epoll event threads; each owns its connections'
// read and output buffers (grown as bytes arrive), parses frames in place, applies the same gates and limits as a
// connection thread and answers in request order. Pipelines of batch writes may run on write-dispatch workers,
// full-copy source walks (102, 103) on the migrate worker, and otherwise go to the ingress batcher without the event
// thread waiting for their commit; a connection with a job elsewhere is neither parsed nor freed until it comes back.
// Invariant: only the owning event thread touches a connection's buffers, registration and list links (workers own
// the slots and job fields while it is busy); every socket in the listener's table is closed exactly once.
// Entry points: evpool_start() and evpool_accept_thread_fn() from server_start, evpool_shutdown() from server_stop.
#include "server/ledger_event_loop.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <new>

#include "cluster/ledger_cluster.h"
#include "engine/ledger_engine.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_status.h"
#include "planning/ledger_io_stats.h"
#include "planning/ledger_slo_limiter.h"
#include "security/ledger_authz.h"
#include "server/ledger_migration_source.h"
#include "server/ledger_server_internal.h"
#include "server/ledger_server_reply.h"

// Per thread: whether this thread is an event thread.
thread_local int g_on_event_thread = 0;

namespace {

constexpr uint32_t EV_RBUF = CONN_BUF + WIRE_HEADER_SIZE;  // the largest frame but oversized AppendEntries
constexpr uint32_t EV_RBUF_FIRST = CONN_REQ_FIRST_BYTES;   // what a connection reads into until a frame needs more
constexpr uint64_t EV_SHRINK_AFTER_NS = 30ULL * 1000000000ULL;
constexpr uint32_t EV_PARSE_BACKPRESSURE = 8 * CONN_BUF;
constexpr uint32_t EV_OUT_LIMIT = 128 * EV_RBUF;
constexpr uint32_t EV_OUT_FIRST = 4096;
constexpr uint32_t EV_OUT_BIG_STEP = EV_OUT_LIMIT / 2;
constexpr uint32_t EV_OUT_RELEASE = 2 * EV_RBUF;
constexpr uint32_t EV_WRITE_BUDGET = 262144;
constexpr int EV_EPOLL_BATCH = 64;
constexpr int EV_ACCEPT_TICK_MS = 1000;  // how often a quiet listener wakes (for the heap trim)
constexpr int EV_EPOLL_TIMEOUT_MS = 100;
constexpr uint32_t EV_RING = 256;
constexpr uint32_t EV_INTEREST_UNKNOWN = UINT32_MAX;  // no epoll event mask is all ones
constexpr uint64_t EV_SWEEP_EVERY_NS = 1000000000ULL;
constexpr uint32_t EV_SWEEP_MAX = 256;
constexpr uint32_t EV_PEER_TEXT_MAX = 47;
constexpr int EV_CLIENT_SOCKBUF_BYTES = 4 << 20;
constexpr uint32_t EV_RAFT_AE_MAX_PAYLOAD_DEFAULT = 204800;
constexpr uint32_t EV_DEFAULT_ASYNC_WORKERS = 64;
static_assert(EV_RBUF == 213016);
static_assert(EV_PARSE_BACKPRESSURE == 1703936);
static_assert(EV_OUT_LIMIT == 27266048 && EV_OUT_BIG_STEP == 13633024);
static_assert(EV_OUT_RELEASE == 426032);

constexpr uint8_t JOB_PIPELINE = 0, JOB_MIGRATE = 1, JOB_BATCHER = 2;

struct EvThread;

struct EvConn {
  int sock = -1;
  struct sockaddr_in addr = {};
  char peer[EV_PEER_TEXT_MAX + 1] = {};
  uint8_t* rbuf = nullptr;
  uint32_t rlen = 0, rcap = 0;
  uint64_t large_seen_ns = 0;  // the last time a frame needed more than the first read buffer
  EvOutBuf out;
  ConnBatchReq* slots = nullptr;  // CONN_PIPELINE_SLOTS, taken at the first pipeline
  uint64_t buffer_bytes = 0;      // rbuf, out and slots as the server's gauge counts them
  ServerConnSlot slot;            // frame_since_ns: the partial frame at the front of rbuf, 0 when none
  LedgerServer* server = nullptr;
  LedgerEngine* engine = nullptr;
  EvThread* thread = nullptr;
  ConnAuthState auth{};
  uint64_t created_ns = 0, last_active_ns = 0;
  int64_t last_outq = -1;
  bool busy = false, peer_gone = false, detached = false, close_after_flush = false;
  // What epoll has registered for the socket, so that a call asking for it again makes no system call;
  // EV_INTEREST_UNKNOWN once deregistered.
  uint32_t interest = EPOLLIN;
  bool input_ended = false;      // the peer shut its sending side: buffered frames are still answered
  uint32_t refused_in_stop = 0;  // frames refused since the server's stop began
  // The background job.
  uint8_t job_kind = JOB_PIPELINE;
  uint32_t job_count = 0;
  uint8_t job_close = 0, job_admitted = 0;
  int32_t job_result = 0;
  uint64_t job_start_ns = 0, job_queued_ns = 0;
  WireHeader mig_header{};
  uint8_t* mig_payload = nullptr;
  uint8_t* mig_reply = nullptr;
  int32_t mig_reply_len = 0;
  TraceSpan span{};
  char corr[25] = {};
  EvConn* job_next = nullptr;
  // A pipeline in the ingress batcher's hands: its requests not yet done, plus one while it is being submitted.
  std::atomic<uint32_t> job_pending{0};
  LeaderPipelineRun job_run{};
  bool job_begun = false;
  uint8_t chain = 0;
  EvConn *prev = nullptr, *next = nullptr;  // the event thread's list, newest first
};

struct EvRingEntry {
  int fd;
  struct sockaddr_in addr;
};

struct EvThread {
  pthread_t thread{};
  bool started = false;
  int epfd = -1;
  int wake[2] = {-1, -1};
  LedgerServer* server = nullptr;
  EvPool* pool = nullptr;
  uint32_t index = 0;
  std::atomic<uint32_t> live{0};
  std::atomic<int> stop{0};
  std::mutex list_mutex;
  EvConn* list = nullptr;
  std::mutex ring_mutex;
  EvRingEntry ring[EV_RING] = {};
  uint8_t ring_head = 0;
  uint32_t ring_count = 0;
  std::mutex done_mutex;
  EvConn *done_head = nullptr, *done_tail = nullptr;
  uint64_t last_sweep_ns = 0;
  uint8_t* reply = nullptr;  // CONN_REPLY_BUF bytes for inline replies
  ConnIoContext io{};
};

// A FIFO of connections linked through job_next.
struct EvQueue {
  EvConn *head = nullptr, *tail = nullptr;
  void push(EvConn* c) {
    c->job_next = nullptr;
    if (tail != nullptr) {
      tail->job_next = c;
    } else {
      head = c;
    }
    tail = c;
  }
  EvConn* pop() {
    EvConn* c = head;
    if (c != nullptr) {
      head = c->job_next;
      if (head == nullptr) tail = nullptr;
      c->job_next = nullptr;
    }
    return c;
  }
};

}  // namespace

struct EvPool {
  LedgerServer* server = nullptr;
  EvThread* threads = nullptr;
  uint32_t count = 0;
  std::atomic<uint32_t> rr{0};
  std::atomic<uint32_t> read_waits{0};
  uint32_t read_wait_limit = 1;
  std::atomic<int> threads_stopping{0};
  // Write-dispatch workers.
  pthread_t* workers = nullptr;
  uint32_t workers_started = 0;
  bool stopping = false;
  std::mutex mutex;
  std::condition_variable cond;
  EvQueue queue;
  std::atomic<uint64_t> parked{0}, jobs{0}, queue_ns{0}, run_ns{0};
  // Pipelines in the ingress batcher's hands; the shutdown waits for them before it frees any connection.
  std::mutex batcher_mutex;
  std::condition_variable batcher_cond;
  uint32_t batcher_jobs = 0;
  bool batcher_closed = false;
  // Migrate worker.
  bool mig_started = false, mig_stop = false;
  pthread_t mig_thread{};
  std::mutex mig_mutex;
  std::condition_variable mig_cond;
  EvQueue mig_queue;
  std::atomic<uint64_t> mig_jobs{0};
};

namespace {

void sleep_ms(uint32_t ms) {
  struct timespec ts = {time_t(ms / 1000), long(ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

void wake_thread(EvThread* t) {
  uint8_t b = 1;
  ssize_t n = write(t->wake[1], &b, 1);
  (void)n;  // a full pipe already holds a wake
}

// Removes a socket from the listener's table, closes it and drops its active count (waking a drain at 0).
void untrack_close(LedgerServer* s, int fd) {
  server_conn_track_remove(s, fd);
  close(fd);
  server_conn_thread_exit(s);
}

int start_thread(pthread_t* t, void* (*fn)(void*), void* arg) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, SERVER_THREAD_STACK);
  int rc = pthread_create(t, &attr, fn, arg);
  pthread_attr_destroy(&attr);
  return rc;
}

void set_log_context(const EvConn* c) {
  ledger_log_ctx_set_correlation(c->corr);
  if (c->auth.principal[0] != 0) ledger_log_ctx_set_principal(c->auth.principal);
  ledger_log_ctx_set_role(ledger_role_name(c->auth.role));
}

bool fabric_port(const EvConn* c) { return c->server->mode == SERVER_MODE_FABRIC; }
uint32_t queued(const EvConn* c) { return c->out.end - c->out.off; }

void inflight_add(LedgerServer* s, uint64_t n) {
  uint64_t now_in = s->pipeline_inflight.fetch_add(n) + n;
  uint64_t high = s->pipeline_inflight_max.load();
  while (now_in > high && !s->pipeline_inflight_max.compare_exchange_weak(high, now_in)) {
  }
}

// ---- Connection state ---------------------------------------------------------------------------------------

// A change of what the connection's buffers hold, for its own count and the server's gauge.
void conn_gauge(EvConn* c, int64_t delta) {
  c->buffer_bytes += uint64_t(delta);
  server_buffer_gauge(c->server, delta);
}

constexpr uint64_t EV_SLOTS_BYTES = uint64_t(CONN_PIPELINE_SLOTS) * sizeof(ConnBatchReq);

int evconn_update_interest(EvConn* c) {
  struct epoll_event ev = {};
  if (queued(c) != 0) {
    ev.events = EPOLLOUT;
  } else if (!c->busy) {
    ev.events = EPOLLIN;
  }
  if (ev.events == c->interest) return 0;
  ev.data.ptr = c;
  int rc = epoll_ctl(c->thread->epfd, EPOLL_CTL_MOD, c->sock, &ev);
  if (rc == 0) c->interest = ev.events;
  return rc;
}

void evconn_free(EvConn* c) {
  LedgerServer* s = c->server;
  if (c->sock >= 0) untrack_close(s, c->sock);
  c->sock = -1;
  if (ledger_trace_span_live(&c->span)) ledger_trace_span_end(&c->span, 2);
  server_buf_free(c->rbuf, c->rcap);
  evout_free(&c->out);
  free(c->mig_payload);
  free(c->mig_reply);
  uint64_t freed = c->buffer_bytes;
  if (c->slots != nullptr) {
    for (uint32_t i = 0; i < CONN_PIPELINE_SLOTS; i++) {
      if (c->slots[i].admitted) slo_limiter_cancel(s->limiter);
      uint64_t large = conn_batch_req_release(&c->slots[i]);
      server_buffer_gauge(s, -int64_t(large));
      freed += large;
    }
    server_pages_free(c->slots, EV_SLOTS_BYTES);
  }
  server_buffer_gauge(s, -int64_t(c->buffer_bytes));
  server_note_freed(s, freed);
  server_note_closed(s);
  delete c;
}

void list_unlink(EvThread* t, EvConn* c) {
  std::lock_guard<std::mutex> g(t->list_mutex);
  if (c->prev != nullptr) c->prev->next = c->next;
  if (c->next != nullptr) c->next->prev = c->prev;
  if (t->list == c) t->list = c->next;
  c->prev = c->next = nullptr;
}

// Unlinks, deregisters, uncounts and frees.
void evconn_close(EvConn* c) {
  EvThread* t = c->thread;
  list_unlink(t, c);
  if (!c->detached) epoll_ctl(t->epfd, EPOLL_CTL_DEL, c->sock, nullptr);
  t->live.fetch_sub(1);
  evconn_free(c);
}

// A busy connection whose peer broke: its job finishes elsewhere, and the completion frees it.
void evconn_detach(EvConn* c) {
  if (!c->detached) epoll_ctl(c->thread->epfd, EPOLL_CTL_DEL, c->sock, nullptr);
  c->detached = true;
  c->peer_gone = true;
  c->interest = EV_INTEREST_UNKNOWN;
}

// ---- Output ---------------------------------------------------------------------------------------------------
}  // namespace

int evout_append(EvOutBuf* out, const uint8_t* bytes, uint32_t len) {
  uint32_t q = out->end - out->off;
  if (len > EV_OUT_LIMIT || q + uint64_t(len) > EV_OUT_LIMIT) return 1;
  if (out->off != 0 && !(out->end + uint64_t(len) <= out->cap && out->off < out->cap / 2)) {
    memmove(out->buf, out->buf + out->off, q);
    out->off = 0;
    out->end = q;
  }
  uint64_t need = uint64_t(out->end) + len;
  if (need > out->cap) {
    uint64_t cap = out->cap == 0 ? EV_OUT_FIRST : out->cap;
    while (cap < need)
      cap = cap * 2 > EV_OUT_BIG_STEP ? EV_OUT_LIMIT : cap * 2;
    uint8_t* grown = static_cast<uint8_t*>(server_buf_resize(out->buf, out->cap, size_t(cap)));
    if (grown == nullptr) return -1;
    out->buf = grown;
    out->cap = uint32_t(cap);
  }
  if (len != 0) memcpy(out->buf + out->end, bytes, len);
  out->end += len;
  return 0;
}

void evout_sent(EvOutBuf* out, uint32_t n) {
  out->off += n;
  if (out->off < out->end) return;
  out->off = out->end = 0;
  if (out->cap > EV_OUT_RELEASE) evout_free(out);
}

void evout_free(EvOutBuf* out) {
  server_buf_free(out->buf, out->cap);
  out->buf = nullptr;
  out->off = out->end = out->cap = 0;
}

namespace {

int evconn_queue_response(EvConn* c, const uint8_t* bytes, uint32_t len) {
  uint32_t cap = c->out.cap;
  int rc = evout_append(&c->out, bytes, len);
  conn_gauge(c, int64_t(c->out.cap) - int64_t(cap));
  if (rc == 1) {
    char peer[256];
    ledger_log_message(LOG_LEVEL_WARN, "server", "slow_consumer_output_limit",
                       "%s closing slow consumer %s: queued=%u append=%u limit=%u", server_log_label(c->server),
                       server_escape(peer, sizeof(peer), c->peer), queued(c), len, EV_OUT_LIMIT);
  }
  if (rc != 0) return -1;
  if (!c->detached && evconn_update_interest(c) != 0) return -1;
  return 0;
}

int evconn_handle_writable(EvConn* c) {
  LedgerServer* s = c->server;
  uint64_t t0 = ledger_mono_ns();
  uint32_t budget = EV_WRITE_BUDGET;
  int rc = 0;
  while (queued(c) != 0 && budget != 0) {
    uint32_t n = queued(c) < budget ? queued(c) : budget;
    ssize_t w = send(c->sock, c->out.buf + c->out.off, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (w <= 0) {
      rc = -1;
      break;
    }
    uint32_t cap = c->out.cap;
    evout_sent(&c->out, uint32_t(w));
    if (c->out.cap != cap) {
      conn_gauge(c, int64_t(c->out.cap) - int64_t(cap));
      server_note_freed(s, cap);
    }
    budget -= uint32_t(w);
    c->last_active_ns = ledger_mono_ns();
    c->last_outq = -1;
  }
  s->send_ns.fetch_add(ledger_mono_ns() - t0);
  if (rc == 0 && !c->detached && evconn_update_interest(c) != 0) rc = -1;
  return rc;
}

// ---- Frames ---------------------------------------------------------------------------------------------------

// The most a frame with this header may take in the read buffer: EV_RBUF, or on the fabric port an AppendEntries
// frame's whole length while raft_ae_max_payload_bytes is off its default; 0 when the header itself is refused.
uint64_t frame_room(const EvConn* c, const WireHeader* h) {
  if (!wire_hdr_valid(h)) return 0;
  uint64_t frame_len = uint64_t(WIRE_HEADER_SIZE) + h->payload_len;
  if (frame_len <= EV_RBUF) return EV_RBUF;
  bool ae = fabric_port(c) && h->msg_type == MSG_APPEND_ENTRIES && (h->flags & WIRE_FLAG_FABRIC) != 0;
  return ae && c->engine->config.raft_ae_max_payload_bytes != EV_RAFT_AE_MAX_PAYLOAD_DEFAULT ? frame_len : 0;
}

// The frame at off: -1 malformed or refused (the connection closes), 0 incomplete, 1 complete. Nothing is
// allocated here: the read buffer grows only as the frame's bytes arrive.
int evconn_peek_frame(EvConn* c, uint32_t* off, WireHeader* h) {
  wire_header_decode(c->rbuf + *off, h);
  if (!wire_hdr_valid(h)) {
    wire_hdr_reject_warn(c->sock, c->peer, h);
    wire_send_version_refusal(c->sock, h);
    return -1;
  }
  ClusterState* cluster = c->engine->runtime.cluster;
  bool ae = fabric_port(c) && h->msg_type == MSG_APPEND_ENTRIES && (h->flags & WIRE_FLAG_FABRIC) != 0;
  uint64_t frame_len = uint64_t(WIRE_HEADER_SIZE) + h->payload_len;
  if (frame_room(c, h) < frame_len) {
    if (fabric_port(c)) cluster_server_note(cluster, CLUSTER_NOTE_FABRIC_OVERSIZED, 1);
    ledger_log_message(LOG_LEVEL_ERROR, "server", "frame_too_large",
                       "[conn] REJECTED oversized frame: msg_type=0x%02x payload_len=%u exceeds CONN_BUF=%u — "
                       "closing connection. The SENDER must bound its batch to this limit (see "
                       "AE_RPC_MAX_PAYLOAD_BYTES / SNAPSHOT_RPC_CHUNK_BYTES)\n",
                       unsigned(h->msg_type), h->payload_len, CONN_BUF);
    return -1;
  }
  if (c->rlen - *off < frame_len) return 0;
  if (ae) cluster_server_note(cluster, CLUSTER_NOTE_AE_PAYLOAD_MAX, h->payload_len);
  return 1;
}

// The read buffer is full: grows it toward the frame at its front when that frame is allowed and still incomplete
// (doubling, never past the frame), so memory follows the bytes that arrived. False when reading must stop.
bool rbuf_grow(EvConn* c) {
  if (c->rlen < WIRE_HEADER_SIZE) return false;
  WireHeader h{};
  wire_header_decode(c->rbuf, &h);
  uint64_t frame_len = uint64_t(WIRE_HEADER_SIZE) + h.payload_len;
  if (frame_len <= c->rcap || frame_room(c, &h) < frame_len) return false;  // complete, or to be refused
  uint64_t cap = uint64_t(c->rcap) * 2;
  if (cap > frame_len) cap = frame_len;
  uint8_t* grown = static_cast<uint8_t*>(server_buf_resize(c->rbuf, c->rcap, size_t(cap)));
  if (grown == nullptr) return false;
  if (cap > EV_RBUF && c->rcap <= EV_RBUF)
    cluster_server_note(c->engine->runtime.cluster, CLUSTER_NOTE_FABRIC_BUF_GROWS, 1);
  conn_gauge(c, int64_t(cap) - int64_t(c->rcap));
  c->rbuf = grown;
  c->rcap = uint32_t(cap);
  c->large_seen_ns = ledger_mono_ns();
  return true;
}

// A connection whose partial frame has been arriving for the whole of client_request_timeout_ms.
bool frame_overdue(const EvConn* c, uint64_t now) {
  uint64_t since = c->slot.frame_since_ns.load();
  uint64_t budget_ns = uint64_t(server_frame_budget_ms(c->engine)) * 1000000ULL;
  return since != 0 && budget_ns != 0 && now > since && now - since >= budget_ns;
}

void deadline_close_note(const EvConn* c) {
  server_note_frame_deadline(c->server, c->peer, c->auth.principal,
                             "client_request_timeout_ms deadline expired mid-frame (WE closed it; the peer was still "
                             "sending or had gone quiet mid-frame)");
}

// The frame at off without side effects, for the pipeline's look-ahead: -1 malformed, 0 not (yet) complete in
// this buffer, 1 complete.
int peek_quiet(const EvConn* c, uint32_t off, WireHeader* h) {
  if (c->rlen - off < WIRE_HEADER_SIZE) return 0;
  wire_header_decode(c->rbuf + off, h);
  if (!wire_hdr_valid(h)) return -1;
  return c->rlen - off >= uint64_t(WIRE_HEADER_SIZE) + h->payload_len ? 1 : 0;
}

bool pipelinable(const EvConn* c, const WireHeader* h) {
  uint8_t id = h->msg_type;
  return c->server->mode != SERVER_MODE_QUERY && (h->flags & WIRE_FLAG_FABRIC) == 0 &&
         (id == MSG_TRANSFER_BATCH || (id >= MSG_RESERVE_BATCH && id <= MSG_TIERED_ROLLBACK_BATCH)) &&
         h->payload_len <= CONN_BUF && server_leader_pipeline_enabled(c->engine);
}

bool audit_closed(const EvConn* c, const WireHeader* h) {
  const LedgerEngine* e = c->engine;
  return e->config.audit_log_strict_fail_closed && (h->flags & WIRE_FLAG_FABRIC) == 0 &&
         e->audit_failure_latch.load() != 0;
}

bool joinable(const EvConn* c, const WireHeader* h, const uint8_t* payload) {
  if (c->server->draining.load() != 0) return false;  // left for the parse loop, which refuses it
  if (!server_mode_allows_message(c->server->mode, h, nullptr) || audit_closed(c, h)) return false;
  if (conn_peer_gate(c->server, &c->auth, h) != CONN_PEER_ADMITTED) return false;
  if ((h->flags & WIRE_FLAG_FABRIC) == 0 &&
      c->auth.role < ledger_authz_required_role_for_request(h->msg_type, payload, h->payload_len))
    return false;
  if (c->auth.upgraded && c->auth.expiry_ns != 0 && c->auth.expiry_ns <= ledger_mono_ns()) return false;
  return pipelinable(c, h);
}

// ---- Pipelines ------------------------------------------------------------------------------------------------

void slot_oom_reply(ConnBatchReq* slot) {
  slot->reply_len = resp_error(conn_batch_req_reply(slot), ERR_CAPACITY, "pipeline buffer OOM");
  slot->answered = 1;
}

// Completes and queues a pipeline's replies in slot order: -1 failure, 0 done, 1 done and close after flushing.
int evconn_finish_pipeline(EvConn* c, uint32_t count, int close_flag, int run_result, uint64_t start_ns,
                           TraceSpan* span) {
  LedgerServer* s = c->server;
  ConnBatchReq* slots = c->slots;
  uint32_t completed = 0;
  while (completed < count && slots[completed].reply_len != 0)
    completed++;
  uint64_t now = ledger_mono_ns();
  for (uint32_t i = 0; i < completed; i++) {
    ConnBatchReq* slot = &slots[i];
    uint64_t start = slot->recv_ns != 0 ? slot->recv_ns : start_ns;
    conn_finish_request(c->engine, s, c->auth.principal, c->peer, c->auth.role, slot->header.msg_type,
                        conn_batch_req_payload(slot), slot->header.payload_len, conn_batch_req_reply(slot),
                        &slot->reply_len, start, nullptr);
    server_observe_response(s, slot->header.msg_type, conn_batch_req_reply(slot), slot->reply_len, now - start);
  }
  ledger_trace_span_end(span, completed == 0 ? 2 : 1);
  ledger_log_ctx_clear();
  int rc = 0;
  for (uint32_t i = 0; i < completed && rc == 0; i++)
    rc = evconn_queue_response(c, conn_batch_req_reply(&slots[i]), slots[i].reply_len);
  // Admissions still held go back; the slots' enlarged buffers too (between runs a connection holds only the
  // inline ones).
  uint64_t released = 0;
  for (uint32_t i = 0; i < count; i++) {
    if (slots[i].admitted) slo_limiter_cancel(s->limiter);
    slots[i].admitted = 0;
    slots[i].reply_len = 0;
    slots[i].answered = 0;
    released += conn_batch_req_release(&slots[i]);
  }
  server_buffer_gauge(s, -int64_t(released));
  server_note_freed(s, released);
  if (rc != 0) return -1;
  if (close_flag == 0 && run_result == 0 && completed == count) return 0;
  c->close_after_flush = true;
  return 1;
}

int run_pipeline(EvConn* c, uint32_t count, int close_flag) {
  LedgerServer* s = c->server;
  inflight_add(s, count);
  uint64_t t0 = ledger_mono_ns();
  int rc = server_process_leader_local_pipeline(s, c->sock, c->slots, count, close_flag, &c->chain);
  s->pipeline_inflight.fetch_sub(count);
  s->pipeline_ns.fetch_add(ledger_mono_ns() - t0);
  return rc;
}

void hand_back(EvConn* c);

// The batcher is done with one request of a connection's pipeline (or the submission is over): the last one hands
// the connection back to its event thread, which gathers and writes the replies.
void batcher_release(EvConn* c) {
  EvPool* pool = c->thread->pool;
  if (c->job_pending.fetch_sub(1) != 1) return;
  hand_back(c);
  std::lock_guard<std::mutex> g(pool->batcher_mutex);
  if (--pool->batcher_jobs == 0) pool->batcher_cond.notify_all();
}

void batcher_request_done(LeaderIngressRequest* request) { batcher_release(static_cast<EvConn*>(request->owner)); }

// Hands the pipeline's writes to the ingress batcher without waiting for their commit: the event thread goes on
// serving its other connections, and the connection comes back through its completions. False when it has to run
// here (the batcher is not in use, or the pool is shutting down).
bool queue_batcher(EvConn* c, uint32_t count, int close_flag, uint64_t start_ns, TraceSpan* span) {
  EvPool* pool = c->thread->pool;
  LedgerServer* s = c->server;
  if (!server_leader_pipeline_enabled(c->engine)) return false;
  c->busy = true;
  if (evconn_update_interest(c) != 0) {
    c->busy = false;
    evconn_update_interest(c);
    return false;
  }
  {
    std::lock_guard<std::mutex> g(pool->batcher_mutex);
    if (pool->batcher_closed) {
      c->busy = false;
      evconn_update_interest(c);
      return false;
    }
    pool->batcher_jobs++;
  }
  c->job_kind = JOB_BATCHER;
  c->job_count = count;
  c->job_close = uint8_t(close_flag);
  c->job_start_ns = start_ns;
  c->job_queued_ns = ledger_mono_ns();
  c->span = *span;
  ledger_trace_span_detach(&c->span);
  inflight_add(s, count);
  c->job_pending.store(1);
  c->job_begun = server_leader_pipeline_begin(s, c->slots, count, close_flag, &c->chain, &c->job_run,
                                              batcher_request_done, c, &c->job_pending) == 0;
  batcher_release(c);
  return true;
}

// Hands the pipeline to a write-dispatch worker; false when it has to run here.
bool queue_pipeline(EvConn* c, uint32_t count, int close_flag, uint64_t start_ns, TraceSpan* span) {
  EvPool* pool = c->thread->pool;
  if (pool->workers_started == 0) return false;
  c->busy = true;
  if (evconn_update_interest(c) != 0) {
    c->busy = false;
    evconn_update_interest(c);
    return false;
  }
  c->job_kind = JOB_PIPELINE;
  c->job_count = count;
  c->job_close = uint8_t(close_flag);
  c->job_start_ns = start_ns;
  c->job_queued_ns = ledger_mono_ns();
  c->span = *span;
  ledger_trace_span_detach(&c->span);
  std::unique_lock<std::mutex> g(pool->mutex);
  if (pool->stopping) {
    g.unlock();
    ledger_trace_span_attach(&c->span);
    *span = c->span;
    c->span = TraceSpan{};
    c->busy = false;
    evconn_update_interest(c);
    return false;
  }
  pool->queue.push(c);
  pool->parked.fetch_add(1);
  pool->cond.notify_one();
  return true;
}

// Prepares a slot from the frame's payload in the read buffer: 0, or -1 with the slot answered. Its enlarged
// buffers count in the gauge until the run is finished.
int prepare_slot(EvConn* c, ConnBatchReq* slot, const WireHeader* h, const uint8_t* payload) {
  uint64_t before = conn_batch_req_large_bytes(slot);
  int rc = conn_batch_req_prepare(slot, h, payload);
  if (rc != 0) slot_oom_reply(slot);
  server_buffer_gauge(c->server, int64_t(conn_batch_req_large_bytes(slot)) - int64_t(before));
  return rc;
}

// The pipeline path from a batch write at off: -1 close, 0 go on parsing, 1 stop parsing (busy or closing).
int serve_pipeline(EvConn* c, uint32_t* off, const WireHeader* h, uint64_t start_ns, TraceSpan* span) {
  if (c->slots == nullptr) {
    c->slots = static_cast<ConnBatchReq*>(server_pages_alloc(EV_SLOTS_BYTES));
    if (c->slots == nullptr) {
      ledger_trace_span_end(span, 2);
      ledger_log_ctx_clear();
      return -1;
    }
    conn_gauge(c, int64_t(EV_SLOTS_BYTES));
  }
  ConnBatchReq* slots = c->slots;
  uint32_t count = 1;
  int close_flag = 0;
  prepare_slot(c, &slots[0], h, c->rbuf + *off + WIRE_HEADER_SIZE);
  slots[0].crc_verified = 1;
  slots[0].pipelined = 1;
  slots[0].recv_ns = start_ns;
  *off += WIRE_HEADER_SIZE + h->payload_len;
  uint16_t last_flags = h->flags;
  // Only what is already buffered joins: the event loop never waits for the rest of a forwarded chunk.
  while (slots[0].answered == 0 && count < CONN_PIPELINE_SLOTS) {
    WireHeader next{};
    int peek = peek_quiet(c, *off, &next);
    if (peek < 0) close_flag = 1;
    if (peek <= 0) break;
    const uint8_t* payload = c->rbuf + *off + WIRE_HEADER_SIZE;
    if (!joinable(c, &next, payload)) break;
    ConnBatchReq* slot = &slots[count++];
    *off += WIRE_HEADER_SIZE + next.payload_len;
    last_flags = next.flags;
    int prep = prepare_slot(c, slot, &next, payload);
    slot->pipelined = 1;
    slot->recv_ns = ledger_mono_ns();
    if (prep != 0) {
      close_flag = 1;
      break;
    }
  }
  if ((last_flags & WIRE_FLAG_PROXIED) != 0 && (last_flags & WIRE_FLAG_CHUNK_LAST) == 0)
    cluster_server_note(c->engine->runtime.cluster, CLUSTER_NOTE_CHUNK_PARTIAL_RUNS, 1);
  if (queue_pipeline(c, count, close_flag, start_ns, span)) return 1;
  if (queue_batcher(c, count, close_flag, start_ns, span)) return 1;
  int rc = run_pipeline(c, count, close_flag);
  int fin = evconn_finish_pipeline(c, count, close_flag, rc, start_ns, span);
  return fin < 0 ? -1 : fin;
}

// ---- Requests -------------------------------------------------------------------------------------------------

// Completes one answered request, consumes its frame and queues the reply; -1 when it cannot be queued.
int answer(EvConn* c, uint32_t* off, const WireHeader* h, uint8_t* reply, uint32_t reply_len, uint64_t start_ns,
           TraceSpan* span, uint8_t admitted) {
  LedgerServer* s = c->server;
  const uint8_t* payload = c->rbuf + *off + WIRE_HEADER_SIZE;
  conn_finish_request(c->engine, s, c->auth.principal, c->peer, c->auth.role, h->msg_type, payload, h->payload_len,
                      reply, &reply_len, start_ns, span);
  uint64_t now = ledger_mono_ns();
  if (admitted) server_write_slo_finish_elapsed(s, now - start_ns);
  *off += WIRE_HEADER_SIZE + h->payload_len;
  server_observe_response(s, h->msg_type, reply, reply_len, now - start_ns);
  return evconn_queue_response(c, reply, reply_len);
}

// Hands a 102/103 request to the migrate worker; false when it has to run here.
bool queue_migrate(EvConn* c, uint32_t* off, const WireHeader* h, uint64_t start_ns, TraceSpan* span,
                   uint8_t admitted) {
  EvPool* pool = c->thread->pool;
  if (!pool->mig_started) return false;
  uint8_t* copy = nullptr;
  if (h->payload_len > 0) {
    copy = static_cast<uint8_t*>(malloc(h->payload_len));
    if (copy == nullptr) return false;
    memcpy(copy, c->rbuf + *off + WIRE_HEADER_SIZE, h->payload_len);
  }
  std::unique_lock<std::mutex> g(pool->mig_mutex);
  c->busy = true;
  if (pool->mig_stop || evconn_update_interest(c) != 0) {
    g.unlock();
    c->busy = false;
    evconn_update_interest(c);
    free(copy);
    return false;
  }
  c->job_kind = JOB_MIGRATE;
  c->mig_header = *h;
  c->mig_payload = copy;
  c->mig_reply = nullptr;
  c->mig_reply_len = 0;
  c->job_admitted = admitted;
  c->job_start_ns = start_ns;
  c->job_queued_ns = ledger_mono_ns();
  c->span = *span;
  ledger_trace_span_detach(&c->span);
  *off += WIRE_HEADER_SIZE + h->payload_len;
  pool->mig_queue.push(c);
  pool->mig_cond.notify_one();
  return true;
}

// Routing, admission and dispatch of a request that passed the gates: -1 close, 0 go on, 1 stop parsing.
int serve_inline(EvConn* c, uint32_t* off, const WireHeader* h, uint64_t start_ns, TraceSpan* span) {
  LedgerServer* s = c->server;
  LedgerEngine* e = c->engine;
  EvThread* t = c->thread;
  uint8_t id = h->msg_type;
  const uint8_t* payload = c->rbuf + *off + WIRE_HEADER_SIZE;
  uint8_t* reply = t->reply;
  uint32_t reply_len = 0;
  uint8_t admitted = 0;
  const char* why = nullptr;
  uint64_t key = server_msg_is_write(id) ? 0 : server_routing_key_of(h, payload);
  if (server_build_nonlocal_route_response(s, h, payload, key, reply, CONN_REPLY_BUF, &reply_len, start_ns)) {
    s->requests.fetch_add(1);
    return answer(c, off, h, reply, reply_len, start_ns, span, 0);
  }
  if (!server_write_slo_try_enter(s, h, payload, &admitted, &why)) {
    reply_len = server_write_slo_reject_response(id, payload, h->payload_len, reply, CONN_REPLY_BUF, why);
    s->msg_dispatch_count[id].fetch_add(1);
    return answer(c, off, h, reply, reply_len, start_ns, span, 0);
  }
  if (fabric_port(c) && (id == MSG_MIGRATION_RECORD_DIGEST || id == MSG_MIGRATION_RECORD_PAGES) &&
      queue_migrate(c, off, h, start_ns, span, admitted))
    return 1;
  uint32_t export_cap = 0;
  if (uint8_t* big = server_export_page_buf_take(e, c->auth.role, h, payload, &export_cap)) {
    reply = big;
    t->io.export_page_cap = export_cap;
  }
  ServerDispatchHook hook = g_server_dispatch_hook.load();
  if (hook != nullptr) hook(id);
  bool write = server_msg_is_write(id);
  if (write) inflight_add(s, 1);
  uint64_t d0 = ledger_mono_ns();
  reply_len = dispatch(s, e, h, payload, reply, c->auth.principal);
  uint64_t elapsed = ledger_mono_ns() - d0;
  t->io.export_page_cap = 0;
  if (write) {
    s->pipeline_inflight.fetch_sub(1);
    s->pipeline_ns.fetch_add(elapsed);
  }
  s->dispatch_ns.fetch_add(elapsed);
  s->msg_dispatch_count[id].fetch_add(1);
  s->msg_dispatch_ns[id].fetch_add(elapsed);
  s->requests.fetch_add(1);
  int rc = answer(c, off, h, reply, reply_len, start_ns, span, admitted);
  if (reply != t->reply) {
    free(reply);
    server_export_page_buf_release(e, export_cap);
  }
  if (rc == 0 && fabric_port(c) && id == MSG_APPEND_ENTRIES) rc = evconn_handle_writable(c);
  return rc;
}

// One complete frame at off: -1 close, 0 go on, 1 stop parsing.
int serve_frame(EvConn* c, uint32_t* off, const WireHeader* h) {
  LedgerServer* s = c->server;
  LedgerEngine* e = c->engine;
  uint8_t* reply = c->thread->reply;
  uint8_t id = h->msg_type;
  const uint8_t* payload = c->rbuf + *off + WIRE_HEADER_SIZE;
  uint64_t start_ns = ledger_mono_ns();
  uint64_t t0 = start_ns;
  uint32_t crc = wire_crc32(c->rbuf + *off, payload, h->payload_len);
  s->crc_ns.fetch_add(ledger_mono_ns() - t0);
  if (crc != h->crc) {
    uint32_t len = resp_error(reply, ERR_CORRUPTION, "CRC mismatch");
    *off += WIRE_HEADER_SIZE + h->payload_len;
    server_observe_response(s, id, reply, len, ledger_mono_ns() - start_ns);
    if (evconn_queue_response(c, reply, len) != 0) return -1;
    c->close_after_flush = true;
    return 1;
  }
  conn_auth_expire_if_due(s, &c->auth, c->peer);
  TraceSpan span = ledger_trace_span_start(&e->runtime.tracer, "server_dispatch", 1);
  ledger_trace_set_attr_str(&span, "op_name", wire_msg_type_name(id));
  ledger_trace_set_attr_i64(&span, "op", id);
  server_correlation_id(c->corr);
  set_log_context(c);
  const char* why = nullptr;
  uint32_t reply_len = 0;
  if (s->draining.load() != 0) {
    // Read after the stop began: refused before it ran. A peer's own traffic gets the close it always got.
    if ((h->flags & WIRE_FLAG_FABRIC) != 0) {
      ledger_trace_span_end(&span, 2);
      ledger_log_ctx_clear();
      return -1;
    }
    reply_len = server_stopping_refusal(reply);
    s->requests.fetch_add(1);
    c->refused_in_stop++;
  } else if (wire_msg_type_retired(id)) {
    reply_len = resp_error(reply, ERR_CONFIG, "unknown msg_type");
  } else if (!server_mode_allows_message(s->mode, h, &why)) {
    reply_len = resp_error(reply, ERR_WRONG_MODE, why);
  } else if (audit_closed(c, h)) {
    reply_len = resp_error(reply, ERR_DISK_WRITE, "audit log unavailable");
  } else if (id == MSG_AUTH) {
    uint32_t delay_ms = 0;
    int outcome = conn_auth_exchange(s, &c->auth, c->peer, payload, h->payload_len, reply, &reply_len, &delay_ms);
    if (outcome == 1 && delay_ms != 0) server_auth_failure_delay(s, delay_ms);
    if (answer(c, off, h, reply, reply_len, start_ns, &span, 0) != 0) return -1;
    if (outcome != 2) return 0;
    c->close_after_flush = true;
    return 1;
  } else if (conn_role_gate(s, &c->auth, h, payload, reply, &reply_len)) {
    // refused: the reply is written
  } else if (pipelinable(c, h)) {
    return serve_pipeline(c, off, h, start_ns, &span);
  } else {
    return serve_inline(c, off, h, start_ns, &span);
  }
  return answer(c, off, h, reply, reply_len, start_ns, &span, 0);
}

// Reads what the socket holds and serves every complete frame it can; -1 closes the connection.
int evconn_handle_readable(EvConn* c) {
  if (queued(c) != 0) return 0;
  LedgerEngine* e = c->engine;
  if (c->rlen == 0 && c->rcap > EV_RBUF_FIRST && ledger_mono_ns() - c->large_seen_ns > EV_SHRINK_AFTER_NS) {
    uint8_t* smaller = static_cast<uint8_t*>(server_buf_resize(c->rbuf, c->rcap, EV_RBUF_FIRST));
    if (smaller != nullptr) {
      if (c->rcap > EV_RBUF) cluster_server_note(e->runtime.cluster, CLUSTER_NOTE_FABRIC_BUF_SHRINKS, 1);
      server_note_freed(c->server, c->rcap - EV_RBUF_FIRST);
      conn_gauge(c, int64_t(EV_RBUF_FIRST) - int64_t(c->rcap));
      c->rbuf = smaller;
      c->rcap = EV_RBUF_FIRST;
    }
  }
  for (;;) {
    if (c->rlen == c->rcap && !rbuf_grow(c)) break;
    ssize_t r = recv(c->sock, c->rbuf + c->rlen, c->rcap - c->rlen, MSG_DONTWAIT);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (r < 0) return -1;
    if (r == 0) {
      // The peer finished sending: what it sent before still gets its answers, then the connection closes.
      c->input_ended = true;
      break;
    }
    c->rlen += uint32_t(r);
  }
  if (c->rlen == 0) return c->input_ended ? -1 : 0;
  uint64_t read_ns = ledger_mono_ns();
  c->last_active_ns = read_ns;
  uint32_t off = 0;
  int rc = 0;
  bool starved = false;  // parsing stopped for want of bytes, not for back-pressure or a job
  while (rc == 0 && queued(c) <= EV_PARSE_BACKPRESSURE) {
    WireHeader h{};
    int peek = c->rlen - off >= WIRE_HEADER_SIZE ? evconn_peek_frame(c, &off, &h) : 0;
    if (peek <= 0) {
      rc = peek;
      starved = true;
      break;
    }
    rc = serve_frame(c, &off, &h);
  }
  // Consumed frames leave the buffer; jobs hold their own copies of what they need.
  if (off != 0) {
    memmove(c->rbuf, c->rbuf + off, c->rlen - off);
    c->rlen -= off;
  }
  // After the peer's end of stream nothing more can complete a frame: close once the answers are out.
  if (c->input_ended && starved) c->close_after_flush = true;
  if (rc < 0) return -1;
  // The frame deadline counts only while the peer owes bytes: from the first byte of a frame left partial.
  uint64_t since = c->slot.frame_since_ns.load();
  if (!starved || c->busy || c->rlen == 0) {
    since = 0;
  } else if (since == 0 || off != 0) {
    since = read_ns;
  }
  c->slot.frame_since_ns.store(since);
  if (frame_overdue(c, ledger_mono_ns())) {
    deadline_close_note(c);
    return -1;
  }
  // A stop is under way: once what was read is answered the connection closes. A frame still arriving is let in
  // (to be refused) within its deadline, but a client that keeps sending cannot hold the stop open.
  if (c->server->draining.load() != 0 && !c->busy && (since == 0 || c->refused_in_stop > CONN_PIPELINE_SLOTS))
    c->close_after_flush = true;
  return 0;
}

// ---- Event thread ---------------------------------------------------------------------------------------------

void setup_conn(EvThread* t, const EvRingEntry& entry) {
  LedgerServer* s = t->server;
  LedgerEngine* e = s->engine;
  const char* label = server_log_label(s);
  EvConn* c = new (std::nothrow) EvConn();
  if (c == nullptr) {
    untrack_close(s, entry.fd);
    return;
  }
  c->sock = entry.fd;
  c->server = s;
  c->engine = e;
  c->thread = t;
  c->addr = entry.addr;
  // The read buffer grows as frames need it; the pipeline slots come with the first pipeline.
  c->rbuf = static_cast<uint8_t*>(server_buf_resize(nullptr, 0, EV_RBUF_FIRST));
  if (c->rbuf == nullptr) {
    evconn_free(c);
    return;
  }
  c->rcap = EV_RBUF_FIRST;
  conn_gauge(c, EV_RBUF_FIRST);
  server_conn_track_attach(s, c->sock, &c->slot);
  char ip[INET_ADDRSTRLEN] = "?";
  if (inet_ntop(AF_INET, &c->addr.sin_addr, ip, sizeof(ip)) == nullptr) snprintf(ip, sizeof(ip), "?");
  snprintf(c->peer, sizeof(c->peer), "%s:%u", ip, unsigned(ntohs(c->addr.sin_port)));
  // Native TLS runs thread-per-connection, so no connection here has proven itself a peer: each one is a client
  // and gets what the client port would give it.
  c->auth.peer = fabric_port(c) && !e->config.network_mtls_required && s->trust_unauthenticated_fabric_peers.load() != 0;
  c->auth.role = c->auth.peer != 0 ? LedgerRole(LEDGER_ROLE_CLUSTER_ADMIN) : ledger_authz_resolve(&e->config, "");
  c->auth.base_role = c->auth.role;
  int flags = fcntl(c->sock, F_GETFL, 0);
  if (flags < 0 || fcntl(c->sock, F_SETFL, flags | O_NONBLOCK) != 0) {
    ledger_log_message(LOG_LEVEL_WARN, "server", "event_socket_nonblocking_failed",
                       "%s could not set socket non-blocking: %s", label, strerror(errno));
    evconn_free(c);
    return;
  }
  c->created_ns = c->last_active_ns = ledger_mono_ns();
  c->last_outq = -1;
  {
    std::lock_guard<std::mutex> g(t->list_mutex);
    c->next = t->list;
    if (t->list != nullptr) t->list->prev = c;
    t->list = c;
  }
  t->live.fetch_add(1);
  struct epoll_event ev = {};
  ev.events = EPOLLIN;
  ev.data.ptr = c;
  if (epoll_ctl(t->epfd, EPOLL_CTL_ADD, c->sock, &ev) != 0) {
    ledger_log_message(LOG_LEVEL_ERROR, "server", "error", "%s ev_register failed: %s\n", label, strerror(errno));
    c->detached = true;  // never registered
    evconn_close(c);
    return;
  }
  s->conns_accepted.fetch_add(1);
}

void drain_ring(EvThread* t) {
  for (;;) {
    EvRingEntry entry;
    {
      std::lock_guard<std::mutex> g(t->ring_mutex);
      if (t->ring_count == 0) return;
      entry = t->ring[t->ring_head];
      t->ring_head = uint8_t(t->ring_head + 1);
      t->ring_count--;
    }
    if (t->stop.load() != 0) {
      untrack_close(t->server, entry.fd);
    } else {
      setup_conn(t, entry);
    }
  }
}

// After a job came back or output went out: send, then go on parsing what is buffered. False closes.
bool resume(EvConn* c) {
  if (c->detached) return false;
  if (evconn_update_interest(c) != 0 || evconn_handle_writable(c) != 0) return false;
  if (!c->close_after_flush && c->rlen > 0 && queued(c) == 0 && evconn_handle_readable(c) != 0) {
    if (c->busy) evconn_detach(c);
    return c->busy;
  }
  return !(c->close_after_flush && queued(c) == 0);
}

void complete_job(EvConn* c) {
  LedgerServer* s = c->server;
  c->busy = false;
  c->last_active_ns = ledger_mono_ns();
  bool ok = !c->peer_gone;
  if (c->job_kind == JOB_PIPELINE) {
    c->thread->pool->parked.fetch_sub(1);
    set_log_context(c);
    ledger_trace_span_attach(&c->span);
    TraceSpan span = c->span;
    c->span = TraceSpan{};
    int rc = evconn_finish_pipeline(c, c->job_count, c->job_close, c->job_result, c->job_start_ns, &span);
    ok = ok && rc >= 0;
  } else if (c->job_kind == JOB_BATCHER) {
    s->pipeline_inflight.fetch_sub(c->job_count);
    s->pipeline_ns.fetch_add(ledger_mono_ns() - c->job_queued_ns);
    set_log_context(c);
    ledger_trace_span_attach(&c->span);
    TraceSpan span = c->span;
    c->span = TraceSpan{};
    c->job_result = c->job_begun ? server_leader_pipeline_end(s, c->slots, &c->job_run) : -1;
    c->job_begun = false;
    int rc = evconn_finish_pipeline(c, c->job_count, c->job_close, c->job_result, c->job_start_ns, &span);
    ok = ok && rc >= 0;
  } else {
    ledger_trace_span_attach(&c->span);
    TraceSpan span = c->span;
    c->span = TraceSpan{};
    ok = ok && c->mig_reply != nullptr && c->mig_reply_len > 0;
    if (ok) {
      const WireHeader* h = &c->mig_header;
      uint32_t len = uint32_t(c->mig_reply_len);
      ledger_log_ctx_set_correlation(c->corr);
      conn_finish_request(c->engine, s, c->auth.principal, c->peer, c->auth.role, h->msg_type, c->mig_payload,
                          h->payload_len, c->mig_reply, &len, c->job_start_ns, &span);
      uint64_t now = ledger_mono_ns();
      if (c->job_admitted) server_write_slo_finish_elapsed(s, now - c->job_start_ns);
      server_observe_response(s, h->msg_type, c->mig_reply, len, now - c->job_start_ns);
      ok = evconn_queue_response(c, c->mig_reply, len) == 0;
    } else {
      if (c->job_admitted) slo_limiter_cancel(s->limiter);
      ledger_trace_span_end(&span, 2);
      ledger_log_ctx_clear();
    }
    c->job_admitted = 0;
    free(c->mig_reply);
    free(c->mig_payload);
    c->mig_reply = c->mig_payload = nullptr;
  }
  if (!ok || !resume(c)) {
    if (!c->busy) evconn_close(c);
  }
}

void handle_ready(EvConn* c, uint32_t events) {
  bool readable = (events & EPOLLIN) != 0, writable = (events & EPOLLOUT) != 0;
  bool broken = (events & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) != 0;
  if (c->busy) {
    if (broken || (writable && queued(c) != 0 && evconn_handle_writable(c) != 0)) evconn_detach(c);
    return;
  }
  cluster_read_wait_dispatch_begin();
  bool close_now = false;
  if (queued(c) != 0 && writable && evconn_handle_writable(c) != 0) close_now = true;
  if (!close_now && queued(c) == 0 && (readable || c->rlen > 0)) {
    if (c->close_after_flush) {
      close_now = true;
    } else if (evconn_handle_readable(c) != 0) {
      if (c->busy) {
        evconn_detach(c);
      } else {
        close_now = true;
      }
    }
  }
  if (!close_now && broken) {
    if (c->busy) {
      evconn_detach(c);
    } else {
      close_now = true;
    }
  }
  if (!close_now && !c->busy && c->close_after_flush && queued(c) == 0) close_now = true;
  if (close_now) evconn_close(c);
}

void take_completions(EvThread* t) {
  EvConn* head;
  {
    std::lock_guard<std::mutex> g(t->done_mutex);
    head = t->done_head;
    t->done_head = t->done_tail = nullptr;
  }
  while (head != nullptr) {
    EvConn* c = head;
    head = c->job_next;
    c->job_next = nullptr;
    complete_job(c);
  }
}

// The once-a-second sweep: idle, lifetime and frame deadline limits of the connections not busy with a job.
void sweep(EvThread* t, uint64_t now) {
  LedgerServer* s = t->server;
  const NodeConfig& cfg = s->engine->config;
  uint64_t idle_ns = uint64_t(cfg.client_io_timeout_ms) * 1000000ULL;
  uint64_t life_ns = s->mode == SERVER_MODE_FABRIC ? 0 : uint64_t(cfg.client_max_lifetime_ms) * 1000000ULL;
  bool frame_limit = server_frame_budget_ms(s->engine) != 0;
  if (idle_ns == 0 && life_ns == 0 && !frame_limit) return;
  EvConn* doomed[EV_SWEEP_MAX];
  uint32_t n = 0;
  {
    std::lock_guard<std::mutex> g(t->list_mutex);
    for (EvConn* c = t->list; c != nullptr && n < EV_SWEEP_MAX; c = c->next) {
      if (c->busy) continue;
      bool collect = false;
      if (idle_ns != 0 && c->last_active_ns != 0 && now - c->last_active_ns >= idle_ns / 2) {
        int outq = 0;
        if (ioctl(c->sock, TIOCOUTQ, &outq) == 0) {
          if (outq > 0 && c->last_outq > 0 && outq < c->last_outq) {
            c->last_active_ns = now;  // the peer is draining
          } else if (outq > 0 && c->last_outq == -1 && now - c->last_active_ns >= idle_ns) {
            c->last_active_ns = now;  // one more period of grace
          }
          c->last_outq = outq;
        }
        collect = now - c->last_active_ns >= idle_ns;
      }
      if (life_ns != 0 && now - c->created_ns >= life_ns) collect = true;
      // While answers wait to be sent nothing is read: the peer owes no bytes then, and its frame's clock restarts.
      if (queued(c) != 0 && c->slot.frame_since_ns.load() != 0) c->slot.frame_since_ns.store(now);
      if (frame_overdue(c, now)) collect = true;
      if (collect) doomed[n++] = c;
    }
  }
  const char* label = server_log_label(s);
  for (uint32_t i = 0; i < n; i++) {
    EvConn* c = doomed[i];
    char peer[256];
    server_escape(peer, sizeof(peer), c->peer);
    uint64_t age = now - c->created_ns;
    if (life_ns != 0 && age >= life_ns) {
      ledger_log_message(LOG_LEVEL_INFO, "server", "conn_lifetime_disconnect",
                         "%s closing conn from %s (age %llu ms > client_max_lifetime_ms=%u)", label, peer,
                         static_cast<unsigned long long>(age / 1000000ULL), cfg.client_max_lifetime_ms);
    } else if (frame_overdue(c, now)) {
      deadline_close_note(c);
    } else {
      ledger_log_message(LOG_LEVEL_INFO, "server", "conn_idle_disconnect",
                         "%s closing idle conn from %s (idle %llu ms > client_io_timeout_ms=%u) rbuf_used=%u "
                         "pending_out=%u",
                         label, peer, static_cast<unsigned long long>((now - c->last_active_ns) / 1000000ULL),
                         cfg.client_io_timeout_ms, c->rlen, queued(c));
      int outq = 0;
      if (ioctl(c->sock, TIOCOUTQ, &outq) == 0 && outq > 0) {
        struct linger lg = {1, 0};
        setsockopt(c->sock, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
      }
    }
    evconn_close(c);
  }
}

// A stop is under way: connections with nothing admitted left close now; those with answers still queued close
// once those are sent; busy ones finish their job first, and one with a frame arriving (or bytes not read yet) may
// finish it, to be refused, within its frame deadline.
void drain_idle(EvThread* t) {
  EvConn* idle[EV_SWEEP_MAX];
  uint32_t n = 0;
  {
    std::lock_guard<std::mutex> g(t->list_mutex);
    for (EvConn* c = t->list; c != nullptr && n < EV_SWEEP_MAX; c = c->next) {
      if (c->busy || c->slot.frame_since_ns.load() != 0) continue;
      int unread = 0;
      if (queued(c) != 0) {
        c->close_after_flush = true;
      } else if (ioctl(c->sock, FIONREAD, &unread) != 0 || unread <= 0) {
        idle[n++] = c;
      }  // else bytes wait to be read: the read handler refuses what they complete
    }
  }
  for (uint32_t i = 0; i < n; i++)
    evconn_close(idle[i]);
}

void* evthread_main(void* arg) {
  EvThread* t = static_cast<EvThread*>(arg);
  LedgerServer* s = t->server;
  pthread_setname_np(pthread_self(), "odb-evpool");
  g_on_event_thread = 1;
  t->last_sweep_ns = ledger_mono_ns();
  cluster_read_wait_bind_thread(&t->pool->read_waits, t->pool->read_wait_limit);
  t->io.server = s;
  t->io.sock = -1;
  t->io.last_outq = -1;
  conn_io_context_set(&t->io);
  struct epoll_event events[EV_EPOLL_BATCH];
  struct Ready {
    EvConn* conn;
    uint32_t events;
  } ready[EV_EPOLL_BATCH];
  while (t->stop.load() == 0) {
    uint64_t t0 = ledger_mono_ns();
    int n = epoll_wait(t->epfd, events, EV_EPOLL_BATCH, EV_EPOLL_TIMEOUT_MS);
    s->ev_wait_ns.fetch_add(ledger_mono_ns() - t0);
    if (n < 0 && errno != EINTR) {
      ledger_log_message(LOG_LEVEL_ERROR, "server", "error", "%s event thread %u epoll_wait failed: %s\n",
                         server_log_label(s), t->index, strerror(errno));
      break;
    }
    int nready = 0;
    for (int i = 0; i < n; i++) {
      if (events[i].data.ptr == nullptr) {
        uint8_t junk[64];
        while (read(t->wake[0], junk, sizeof(junk)) > 0) {
        }
      } else {
        ready[nready++] = Ready{static_cast<EvConn*>(events[i].data.ptr), events[i].events};
      }
    }
    drain_ring(t);
    for (int i = 0; i < nready; i++)
      handle_ready(ready[i].conn, ready[i].events);
    take_completions(t);
    uint64_t now = ledger_mono_ns();
    if (now - t->last_sweep_ns >= EV_SWEEP_EVERY_NS) {
      t->last_sweep_ns = now;
      sweep(t, now);
    }
    if (s->draining.load() != 0) drain_idle(t);
  }
  conn_io_context_set(nullptr);
  g_on_event_thread = 0;
  return nullptr;
}

// ---- Workers --------------------------------------------------------------------------------------------------

// Only the first completion of a list wakes the thread: it drains its wake pipe before it takes the whole list, so
// a completion added to a list not yet taken is found by the wake already sent (a group of single transfers hands
// back dozens of connections to each thread at once).
void hand_back(EvConn* c) {
  EvThread* t = c->thread;
  bool first;
  {
    std::lock_guard<std::mutex> g(t->done_mutex);
    c->job_next = nullptr;
    first = t->done_head == nullptr;
    if (t->done_tail != nullptr) {
      t->done_tail->job_next = c;
    } else {
      t->done_head = c;
    }
    t->done_tail = c;
  }
  if (first) wake_thread(t);
}

void* evpool_dispatch_main(void* arg) {
  EvPool* pool = static_cast<EvPool*>(arg);
  pthread_setname_np(pthread_self(), "odb-evdisp");
  for (;;) {
    EvConn* c;
    bool stopping;
    {
      std::unique_lock<std::mutex> g(pool->mutex);
      pool->cond.wait(g, [&] { return pool->queue.head != nullptr || pool->stopping; });
      c = pool->queue.pop();
      stopping = pool->stopping;
    }
    if (c == nullptr) return nullptr;
    uint64_t t0 = ledger_mono_ns();
    pool->queue_ns.fetch_add(t0 - c->job_queued_ns);
    c->job_result = -1;
    if (!stopping) {
      set_log_context(c);
      c->job_result = run_pipeline(c, c->job_count, c->job_close);
      ledger_log_ctx_clear();
    }
    pool->run_ns.fetch_add(ledger_mono_ns() - t0);
    pool->jobs.fetch_add(1);
    hand_back(c);
  }
}

void* evpool_mig_main(void* arg) {
  EvPool* pool = static_cast<EvPool*>(arg);
  LedgerServer* s = pool->server;
  pthread_setname_np(pthread_self(), "odb-migrec");
  for (;;) {
    EvConn* c;
    bool stopping;
    {
      std::unique_lock<std::mutex> g(pool->mig_mutex);
      pool->mig_cond.wait(g, [&] { return pool->mig_queue.head != nullptr || pool->mig_stop; });
      c = pool->mig_queue.pop();
      stopping = pool->mig_stop;
    }
    if (c == nullptr) return nullptr;
    uint8_t* buf = stopping ? nullptr : static_cast<uint8_t*>(malloc(CONN_REPLY_BUF));
    if (buf != nullptr) {
      const WireHeader* h = &c->mig_header;
      set_log_context(c);
      uint64_t t0 = ledger_mono_ns();
      c->mig_reply_len = int32_t(dispatch(s, s->engine, h, c->mig_payload, buf, c->auth.principal));
      uint64_t elapsed = ledger_mono_ns() - t0;
      ledger_log_ctx_clear();
      s->dispatch_ns.fetch_add(elapsed);
      s->msg_dispatch_count[h->msg_type].fetch_add(1);
      s->msg_dispatch_ns[h->msg_type].fetch_add(elapsed);
      s->requests.fetch_add(1);
      c->mig_reply = buf;
    }
    pool->mig_jobs.fetch_add(1);
    hand_back(c);
  }
}

// Dispatch workers allowed under the address-space limit: their 4 MiB stacks take at most 1/16 of it.
uint32_t clamp_workers(const char* label, uint32_t wanted) {
  struct rlimit rl = {};
  if (getrlimit(RLIMIT_AS, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return wanted;
  uint64_t limit_mib = uint64_t(rl.rlim_cur) >> 20;
  uint64_t allowed = limit_mib / 64;
  if (allowed == 0) allowed = 1;
  if (wanted <= allowed) return wanted;
  ledger_log_message(LOG_LEVEL_WARN, "server", "async_workers_clamped",
                     "%s server_async_dispatch_workers=%u would reserve %llu MiB of stack under RLIMIT_AS=%llu MiB "
                     "(ulimit -v / LimitAS=); starting %llu (at most 1/16 of the limit per listener). Raise the "
                     "address-space limit or set the worker count explicitly.",
                     label, wanted, static_cast<unsigned long long>(uint64_t(wanted) * 4),
                     static_cast<unsigned long long>(limit_mib), static_cast<unsigned long long>(allowed));
  return uint32_t(allowed);
}

void start_workers(EvPool* pool, const char* label) {
  LedgerServer* s = pool->server;
  const NodeConfig& cfg = s->engine->config;
  if (!cfg.server_async_dispatch || s->mode == SERVER_MODE_QUERY) return;
  uint32_t configured =
      cfg.server_async_dispatch_workers != 0 ? cfg.server_async_dispatch_workers : EV_DEFAULT_ASYNC_WORKERS;
  uint32_t want = clamp_workers(label, configured);
  pool->workers = static_cast<pthread_t*>(calloc(want, sizeof(pthread_t)));
  if (pool->workers == nullptr) return;
  for (uint32_t i = 0; i < want; i++) {
    int rc = start_thread(&pool->workers[i], evpool_dispatch_main, pool);
    if (rc != 0) {
      ledger_log_message(LOG_LEVEL_WARN, "server", "async_workers_clamped",
                         "%s could start only %u of %u async dispatch workers (pthread_create: %s); %s\n", label,
                         pool->workers_started, want, strerror(rc),
                         pool->workers_started > 0 ? "continuing with those" : "dispatching synchronously");
      break;
    }
    pool->workers_started++;
  }
  ledger_log_message(LOG_LEVEL_INFO, "server", "server_message", "%s async write dispatch: %u worker(s)\n", label,
                     pool->workers_started);
}

int open_thread(EvThread* t) {
  t->reply = static_cast<uint8_t*>(malloc(CONN_REPLY_BUF));
  if (t->reply == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  t->epfd = epoll_create1(EPOLL_CLOEXEC);
  if (t->epfd < 0) return -1;
  if (pipe2(t->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    t->wake[0] = t->wake[1] = -1;
    return -1;
  }
  struct epoll_event ev = {};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;
  return epoll_ctl(t->epfd, EPOLL_CTL_ADD, t->wake[0], &ev);
}

}  // namespace

int evpool_start(LedgerServer* s, uint32_t event_threads) {
  const char* label = server_log_label(s);
  EvPool* pool = new (std::nothrow) EvPool();
  if (pool == nullptr || event_threads == 0) {
    delete pool;
    return -1;
  }
  pool->server = s;
  pool->threads = new (std::nothrow) EvThread[event_threads];
  if (pool->threads == nullptr) {
    delete pool;
    return -1;
  }
  pool->count = event_threads;
  pool->read_wait_limit = event_threads / 2 != 0 ? event_threads / 2 : 1;
  for (uint32_t i = 0; i < event_threads; i++) {
    EvThread* t = &pool->threads[i];
    t->server = s;
    t->pool = pool;
    t->index = i;
    if (open_thread(t) != 0) {
      ledger_log_message(LOG_LEVEL_ERROR, "server", "error", "%s ev_thread_open(%u) failed: %s\n", label, i,
                         strerror(errno));
      evpool_shutdown(pool);
      return -1;
    }
    int rc = start_thread(&t->thread, evthread_main, t);
    if (rc != 0) {
      ledger_log_message(LOG_LEVEL_ERROR, "server", "error", "%s pthread_create(ev %u) failed: %s\n", label, i,
                         strerror(rc));
      evpool_shutdown(pool);
      return -1;
    }
    t->started = true;
  }
  start_workers(pool, label);
  if (s->mode == SERVER_MODE_FABRIC) {
    int rc = start_thread(&pool->mig_thread, evpool_mig_main, pool);
    if (rc == 0) {
      pool->mig_started = true;
    } else {
      ledger_log_message(LOG_LEVEL_WARN, "server", "migrate_worker_unavailable",
                         "%s could not start the migrate worker (%s): join source walks run on the event threads, "
                         "each held to %u ms\n",
                         label, strerror(rc), MIG_REC_BUDGET_EVENT_THREAD_MS);
    }
  }
  ledger_log_message(LOG_LEVEL_INFO, "server", "server_message", "%s ingress: event-loop pool with %u thread(s)\n",
                     label, event_threads);
  std::lock_guard<std::mutex> lock(s->evpool_mutex);
  s->evpool = pool;
  return 0;
}

void* evpool_accept_thread_fn(void* arg) {
  LedgerServer* s = static_cast<LedgerServer*>(arg);
  pthread_setname_np(pthread_self(), "odb-ev-accept");
  EvPool* pool = s->evpool;
  LedgerEngine* e = s->engine;
  const char* label = server_log_label(s);
  int listen_fd = s->listen_fd;
  while (s->stop.load() == 0) {
    // The trim of what connections gave back runs here, never on an event thread: it walks every arena of a large
    // heap (100 ms and more under load) and would hold up all of that thread's connections meanwhile. A quiet
    // listener wakes once a second for it.
    server_trim_if_due(s);
    struct pollfd ready = {listen_fd, POLLIN, 0};
    if (poll(&ready, 1, EV_ACCEPT_TICK_MS) == 0) continue;
    struct sockaddr_in peer = {};
    socklen_t plen = sizeof(peer);
    int fd = accept4(listen_fd, reinterpret_cast<struct sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EINTR) continue;
      if (s->stop.load() != 0) break;
      if (err == ENFILE || err == EMFILE) {
        ledger_fd_exhausted_note(err);
        ledger_log_message(LOG_LEVEL_WARN, "server", "accept_fd_exhausted",
                           "[%s] evpool accept: %s — sleeping 100ms before retry (R3-H12)", label, strerror(err));
        sleep_ms(100);
      } else if (err == EBADF || err == EINVAL || err == ENOTSOCK) {
        ledger_log_message(LOG_LEVEL_ERROR, "server", "system_call_failed",
                           "[%s] evpool accept: %s — listener unusable, stopping accept loop", label, strerror(err));
        break;
      } else {
        ledger_log_message(LOG_LEVEL_WARN, "server", "accept_transient_error", "[%s] evpool accept: %s — retrying (H1)",
                           label, strerror(err));
        sleep_ms(20);
      }
      continue;
    }
    uint32_t addr_be = peer.sin_family == AF_INET ? peer.sin_addr.s_addr : 0;
    if (e->config.security_private_ingress_only && !server_ipv4_is_private_or_local(addr_be)) {
      close(fd);
      continue;
    }
    // Fabric and generic connections act for the cluster; without mutual TLS they come from this host only.
    if (!server_accept_peer_allowed(s, addr_be)) {
      char ip[INET_ADDRSTRLEN] = "?";
      inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof(ip));
      e->auth_rejections[AUTH_REJECT_FABRIC_PEER].fetch_add(1);
      ledger_log_message(LOG_LEVEL_WARN, "server", "fabric_peer_rejected",
                         "%s refused connection from %s:%u: without network_mtls_required this port serves this host "
                         "only",
                         label, ip, unsigned(ntohs(peer.sin_port)));
      close(fd);
      continue;
    }
    if (!server_conn_admit(s, fd, true)) {
      close(fd);
      continue;
    }
    EvThread* t = &pool->threads[pool->rr.fetch_add(1) % pool->count];
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (s->mode == SERVER_MODE_FABRIC) {
      ledger_fabric_sockbuf_apply(fd, e->config.fabric_socket_buffer_bytes, "fabric-accept");
    } else {
      int bytes = EV_CLIENT_SOCKBUF_BYTES;
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes));
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
    }
    bool handed = false;
    {
      std::lock_guard<std::mutex> g(t->ring_mutex);
      if (t->ring_count < EV_RING) {
        t->ring[uint8_t(t->ring_head + t->ring_count)] = EvRingEntry{fd, peer};
        t->ring_count++;
        handed = true;
      }
    }
    if (handed) {
      wake_thread(t);
      continue;
    }
    ledger_log_message(LOG_LEVEL_WARN, "server", "accept_handoff_full",
                       "%s event thread %u accept ring full (%u); rejecting connection", label, t->index, EV_RING);
    untrack_close(s, fd);
  }
  return nullptr;
}

void evpool_shutdown(EvPool* pool) {
  if (pool == nullptr) return;
  // 1. Write-dispatch workers: jobs still queued complete with -1 and no run.
  {
    std::lock_guard<std::mutex> g(pool->mutex);
    pool->stopping = true;
  }
  pool->cond.notify_all();
  for (uint32_t i = 0; i < pool->workers_started; i++)
    pthread_join(pool->workers[i], nullptr);
  free(pool->workers);
  pool->workers = nullptr;
  pool->workers_started = 0;
  // Pipelines in the ingress batcher's hands come back first (it runs them or cancels them, never keeps them): their
  // connections' slots must outlive every write into them.
  {
    std::unique_lock<std::mutex> g(pool->batcher_mutex);
    pool->batcher_closed = true;
    pool->batcher_cond.wait(g, [&] { return pool->batcher_jobs == 0; });
  }
  // 2. Migrate worker.
  {
    std::lock_guard<std::mutex> g(pool->mig_mutex);
    pool->mig_stop = true;
  }
  pool->mig_cond.notify_all();
  if (pool->mig_started) pthread_join(pool->mig_thread, nullptr);
  pool->mig_started = false;
  // 3. Event threads. Connections still registered (the server stop's drain timed out) are closed and freed here:
  // no worker holds them any more.
  pool->threads_stopping.store(1);
  for (uint32_t i = 0; i < pool->count; i++) {
    EvThread* t = &pool->threads[i];
    t->stop.store(1);
    if (t->wake[1] >= 0) wake_thread(t);
  }
  for (uint32_t i = 0; i < pool->count; i++) {
    EvThread* t = &pool->threads[i];
    if (t->started) pthread_join(t->thread, nullptr);
    t->started = false;
    drain_ring(t);
    t->done_head = t->done_tail = nullptr;
    while (t->list != nullptr)
      evconn_close(t->list);
    if (t->epfd >= 0) close(t->epfd);
    if (t->wake[0] >= 0) close(t->wake[0]);
    if (t->wake[1] >= 0) close(t->wake[1]);
    free(t->reply);
  }
  // 4.
  delete[] pool->threads;
  delete pool;
}

void evpool_wake(LedgerServer* s) {
  std::lock_guard<std::mutex> lock(s->evpool_mutex);
  EvPool* pool = s->evpool;
  for (uint32_t i = 0; pool != nullptr && i < pool->count; i++) {
    if (pool->threads[i].wake[1] >= 0) wake_thread(&pool->threads[i]);
  }
}

void evpool_metrics(const LedgerServer* s, uint64_t* v) {
  std::lock_guard<std::mutex> lock(s->evpool_mutex);  // a stop may be freeing the pool
  const EvPool* pool = s->evpool;
  if (pool == nullptr) return;
  v[SM_EV_THREADS] = pool->count;
  v[SM_EV_WAIT_NS] = s->ev_wait_ns.load();
  v[SM_ASYNC_WORKERS] = pool->workers_started;
  v[SM_ASYNC_COUNTERS + 0] = pool->parked.load();
  v[SM_ASYNC_COUNTERS + 1] = pool->jobs.load();
  v[SM_ASYNC_COUNTERS + 2] = pool->queue_ns.load();
  v[SM_ASYNC_COUNTERS + 3] = pool->run_ns.load();
  v[SM_MIGRATE_RUNNING] = pool->mig_started ? 1 : 0;
  v[SM_MIGRATE_JOBS] = pool->mig_jobs.load();
}

uint32_t evpool_thread_count(const EvPool* pool) { return pool != nullptr ? pool->count : 0; }

uint32_t evpool_live_conns(const EvPool* pool) {
  uint32_t n = 0;
  for (uint32_t i = 0; pool != nullptr && i < pool->count; i++)
    n += pool->threads[i].live.load();
  return n;
}

int evpool_stopping(const EvPool* pool) { return pool != nullptr && pool->threads_stopping.load() != 0; }
