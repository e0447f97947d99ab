// The forwarding lane workers "odb-proxy-wk": each owns one fabric connection to the leader, writes up to 128 queued
// frames back to back and reads exactly one reply per frame, in order, relaying each to its submitter.
// Invariant: a cycle is retried only while none of its bytes reached the socket; once any did, every request
// still unanswered gets ERR_QUORUM_TIMEOUT (the leader may have applied it). A reply that fails its header check or
// its CRC is malformed: the connection is no longer trusted.
// Callers: the threads cluster_proxy_threads_start starts; the batcher's housekeeping cuts lanes from outside.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "cluster/ledger_cluster.h"
#include "cluster/ledger_cluster_internal.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_status.h"
#include "net/ledger_tls.h"

namespace {

constexpr uint64_t NS_PER_MS = 1000000ULL;
constexpr uint32_t ATTEMPTS_MAX = 3;
constexpr uint32_t SCRATCH_BYTES = 4096;
constexpr uint32_t DISCARD_PAYLOAD_MAX = 16u << 20;  // a late reply longer than this is not drained
constexpr uint16_t FLAG_LAST = WIRE_FLAG_CHUNK_LAST;
constexpr uint16_t FLAG_SELF = WIRE_FLAG_SELF_FORWARD;

// The requests of one cycle, in FIFO order.
struct Cycle {
  ClusterState* c;
  ProxyLane* lane;
  ProxyRequest* taken[PROXY_GROUP_MAX];
  uint8_t answered[PROXY_GROUP_MAX];
  uint32_t n;
  uint64_t bytes_sent;
  bool maybe_sent;  // a TLS write would block: part of a record may already be with the TLS layer
  uint32_t expired_inflight;
};

bool sent_any(const Cycle& k) { return k.bytes_sent != 0 || k.maybe_sent; }

// Answers every request not answered yet; the number answered.
uint32_t answer_rest(Cycle& k, uint32_t status) {
  uint32_t m = 0;
  for (uint32_t i = 0; i < k.n; i++) {
    if (k.answered[i]) continue;
    k.answered[i] = 1;
    proxy_answer(k.taken[i], status, 0);
    m++;
  }
  return m;
}

uint64_t earliest_hold(const Cycle& k) {
  uint64_t hold = 0;
  for (uint32_t i = 0; i < k.n; i++) {
    uint64_t d = k.taken[i]->hold_deadline_ns;
    if (!k.answered[i] && d != 0 && (hold == 0 || d < hold)) hold = d;
  }
  return hold;
}

int ceil_ms(uint64_t ns) {
  uint64_t ms = (ns + NS_PER_MS - 1) / NS_PER_MS;
  return int(ms > 60000 ? 60000 : (ms == 0 ? 1 : ms));
}

void set_nonblocking(int fd, bool on) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) return;
  fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// One write on a non-blocking socket: bytes, 0 would block, -1 failed.
ssize_t write_some(int fd, const uint8_t* p, size_t len, bool* tls_blocked) {
  ssize_t n = ledger_tls_write_fd(fd, p, len);
  bool tls = n != -2;
  if (!tls) n = send(fd, p, len, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n > 0) return n;
  if (n < 0 && would_block(errno)) {
    if (tls) *tls_blocked = true;
    return 0;
  }
  return -1;
}

// One read on a non-blocking socket: bytes, 0 nothing yet, -1 end of stream or failure.
ssize_t read_some(int fd, uint8_t* p, size_t len) {
  ssize_t n = ledger_tls_read_fd(fd, p, len);
  if (n == -2) n = recv(fd, p, len, MSG_DONTWAIT);
  if (n > 0) return n;
  if (n < 0 && would_block(errno)) return 0;
  return -1;
}

bool lane_cut(const ProxyLane* lane) { return lane->cut_deadline.load() != 0 || lane->cut_leader_change.load() != 0; }

struct DialCtx {
  ClusterState* c;
  ProxyLane* lane;
  uint32_t leader;
};

int proxy_dial_should_abort(void* user) {
  DialCtx* d = static_cast<DialCtx*>(user);
  uint64_t hold = d->lane->hold_deadline_ns.load();
  if (d->lane->cut_deadline.load() || (hold != 0 && hold <= ledger_mono_ns())) return 1;
  if (d->c->leader_id.load() != d->leader || d->lane->cut_leader_change.load() || d->lane->pool->stop.load()) return 1;
  return proxy_leader_contact_stale(d->c) ? 1 : 0;
}

void proxy_worker_publish(void* user, int fd) {
  DialCtx* d = static_cast<DialCtx*>(user);
  ProxyLane* lane = d->lane;
  pthread_mutex_lock(&lane->conn_mutex);
  lane->fd = fd;
  lane->fd_leader = fd >= 0 ? d->leader : 0;
  if (fd >= 0 && lane_cut(lane)) shutdown(fd, SHUT_RDWR);
  pthread_mutex_unlock(&lane->conn_mutex);
}

int proxy_worker_connect(ClusterState* c, ProxyLane* lane, uint32_t leader, const char* endpoint,
                         uint32_t dial_timeout_ms) {
  DialCtx ctx{c, lane, leader};
  ClusterDialCancel cancel{proxy_dial_should_abort, proxy_worker_publish, &ctx};
  int fd = connect_peer_ex(c, endpoint, dial_timeout_ms, c->peer_rpc_io_timeout_ms, &cancel);
  if (fd < 0) {
    pthread_mutex_lock(&lane->conn_mutex);
    lane->fd = -1;
    lane->fd_leader = 0;
    pthread_mutex_unlock(&lane->conn_mutex);
    return -1;
  }
  if (lane_cut(lane)) {  // finished after a cut: not to be used
    proxy_lane_close(lane);
    return -1;
  }
  return 0;
}

// Whether an idle connection shows something: data nobody asked for, end of stream, or an error.
bool idle_connection_spoiled(int fd) {
  bool tls = ledger_tls_fd_active(fd) != 0;
  if (tls) {
    uint8_t b;
    if (ledger_tls_peek_fd(fd, &b, 1, 1) > 0) return true;
  }
  uint8_t b;
  ssize_t n = recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return true;
  if (n < 0) return !would_block(errno);
  return !tls;  // raw bytes under TLS may be the session's own records
}

// The leader for a cycle, or 0 (no leader, this node leads, unknown entry, or contact lost: *no_contact).
uint32_t proxy_worker_arm(ClusterState* c, ProxyLane* lane, char (&endpoint)[CLUSTER_ADDR_BYTES], bool* no_contact) {
  *no_contact = false;
  uint32_t leader = c->leader_id.load();
  if (leader == 0 || leader == c->node_id || c->role.load() == RAFT_ROLE_LEADER) return 0;
  cluster_lock(c, __LINE__);
  int at = cluster_peer_index_locked(c, leader);
  if (at >= 0) memcpy(endpoint, c->peers[at].fabric_addr, sizeof(endpoint));
  cluster_unlock(c);
  endpoint[sizeof(endpoint) - 1] = 0;
  if (at < 0) return 0;
  if (lane->fd >= 0 && lane->fd_leader != leader) proxy_lane_close(lane);
  if (proxy_leader_contact_stale(c)) {
    *no_contact = true;
    return 0;
  }
  if (lane->fd >= 0 && idle_connection_spoiled(lane->fd)) proxy_lane_close(lane);
  lane->cut_leader_change.store(0);
  lane->target_leader.store(leader);
  return leader;
}

// Sheds, by whole groups, what may no longer be sent: a passed hold deadline, or (without one) longer than
// proxy_forward_timeout_ms since submission. Compacts taken; the number left.
uint32_t proxy_shed_stale(ClusterState* c, ProxyRequest** taken, uint32_t count) {
  uint64_t now = ledger_mono_ns();
  uint64_t forward_ns = uint64_t(c->proxy_forward_timeout_ms) * NS_PER_MS;
  uint32_t kept = 0, stale = 0, held = 0;
  uint32_t i = 0;
  while (i < count) {  // one group per turn
    uint32_t end = i + 1;
    while (end < count && taken[end]->group_size == 0)
      end++;
    const ProxyRequest* g = taken[i];
    bool shed = g->hold_deadline_ns != 0 ? g->hold_deadline_ns <= now
                                         : forward_ns != 0 && now > g->anchor_ns && now - g->anchor_ns > forward_ns;
    for (uint32_t m = i; m < end; m++) {
      if (shed) {
        proxy_answer(taken[m], ERR_DEADLINE_EXCEEDED, 0);
      } else {
        taken[kept++] = taken[m];
      }
    }
    if (shed) (g->hold_deadline_ns != 0 ? held : stale) += end - i;
    i = end;
  }
  if (stale != 0) {
    proxy_count(c, PROXY_STALE_SHED, stale);
    ledger_log_message(LOG_LEVEL_WARN, "cluster", "proxy_forward_timeout",
                       "[cluster] shed %u proxied write(s) that waited over proxy_forward_timeout_ms=%u for a proxy "
                       "lane: answered ERR_DEADLINE_EXCEEDED, never sent (retry with backoff)\n",
                       stale, c->proxy_forward_timeout_ms);
  }
  if (held != 0) proxy_note_hold_shed(c, held, "waiting for a proxy lane");
  return kept;
}

// Writes bytes on the cycle's non-blocking socket: 0, -1 failed (no progress for io_timeout_ms, end of stream,
// error), -2 cut (the lane was cut by deadline, or a hold deadline passed).
int proxy_send_all_held(Cycle& k, int fd, const uint8_t* bytes, size_t len, uint64_t hold_deadline_ns,
                        uint32_t io_timeout_ms) {
  ProxyLane* lane = k.lane;
  const uint64_t io_ns = uint64_t(io_timeout_ms != 0 ? io_timeout_ms : 5000) * NS_PER_MS;
  uint64_t progress_ns = ledger_mono_ns();
  size_t off = 0;
  while (off < len) {  // each turn moves bytes or waits, bounded by the I/O timeout
    uint64_t now = ledger_mono_ns();
    uint64_t lane_hold = lane->hold_deadline_ns.load();
    if (lane->cut_deadline.load() || (lane_hold != 0 && lane_hold <= now) ||
        (hold_deadline_ns != 0 && hold_deadline_ns <= now))
      return -2;
    bool tls_blocked = false;
    ssize_t n = write_some(fd, bytes + off, len - off, &tls_blocked);
    if (tls_blocked) k.maybe_sent = true;
    if (n < 0) return -1;
    if (n > 0) {
      off += size_t(n);
      k.bytes_sent += uint64_t(n);
      progress_ns = now;
      continue;
    }
    if (now - progress_ns >= io_ns) return -1;
    uint64_t wait = io_ns - (now - progress_ns);
    if (hold_deadline_ns != 0 && hold_deadline_ns - now < wait) wait = hold_deadline_ns - now;
    pollfd p = {fd, short(tls_blocked ? (POLLOUT | POLLIN) : POLLOUT), 0};
    if (poll(&p, 1, ceil_ms(wait)) < 0 && errno != EINTR) return -1;
  }
  return 0;
}

// Writes one forwarded frame: the request's header with flags, the budget left under 0x20, a fresh CRC, then the
// payload. 0, -1 or -2 as proxy_send_all_held.
int proxy_send_pending_with_flags(Cycle& k, int fd, const ProxyRequest* r, uint16_t flags, uint64_t hold_deadline_ns) {
  WireHeader h = r->header;
  h.flags = flags;
  if ((flags & WIRE_FLAG_DEADLINE) != 0) {
    uint64_t now = ledger_mono_ns();
    uint64_t elapsed_ms = now > r->anchor_ns ? (now - r->anchor_ns) / NS_PER_MS : 0;
    h.deadline_ms = h.deadline_ms > elapsed_ms ? uint32_t(h.deadline_ms - elapsed_ms) : 0;
  }
  uint8_t frame[WIRE_HEADER_SIZE + PROXY_INLINE_PAYLOAD];
  wire_header_encode(&h, frame);
  h.crc = wire_crc32(frame, r->payload, h.payload_len);
  wire_header_encode(&h, frame);
  uint32_t io_ms = k.c->peer_rpc_io_timeout_ms;
  if (h.payload_len <= PROXY_INLINE_PAYLOAD) {
    if (h.payload_len > 0) memcpy(frame + WIRE_HEADER_SIZE, r->payload, h.payload_len);
    return proxy_send_all_held(k, fd, frame, WIRE_HEADER_SIZE + h.payload_len, hold_deadline_ns, io_ms);
  }
  int rc = proxy_send_all_held(k, fd, frame, WIRE_HEADER_SIZE, hold_deadline_ns, io_ms);
  return rc != 0 ? rc : proxy_send_all_held(k, fd, r->payload, h.payload_len, hold_deadline_ns, io_ms);
}

// Answers 12 at once every request from `from` on whose hold deadline passed; the earliest live deadline (0 none)
// in *earliest; false when nothing from `from` on is still owed.
bool expire_held(Cycle& k, uint32_t from, uint32_t protect, uint64_t now, uint64_t* earliest) {
  bool live = false;
  *earliest = 0;
  for (uint32_t j = from; j < k.n; j++) {
    if (k.answered[j]) continue;
    uint64_t d = k.taken[j]->hold_deadline_ns;
    if (d != 0 && d <= now && j != protect) {
      k.answered[j] = 1;
      k.expired_inflight++;
      proxy_answer(k.taken[j], ERR_QUORUM_TIMEOUT, 0);
      continue;
    }
    live = true;
    if (d != 0 && (*earliest == 0 || d < *earliest)) *earliest = d;
  }
  return live;
}

// Reads exactly len bytes of the replies to frames from `from` on: 0, -1 failed (silence for the I/O timeout, end
// of stream, error), 1 every remaining request expired (nothing left owed).
int recv_held(Cycle& k, int fd, uint32_t from, uint32_t protect, uint8_t* buf, size_t len, uint64_t* progress_ns) {
  const uint64_t io_ns = uint64_t(k.c->peer_rpc_io_timeout_ms != 0 ? k.c->peer_rpc_io_timeout_ms : 5000) * NS_PER_MS;
  size_t got = 0;
  while (got < len) {  // each turn reads bytes or waits, bounded by the I/O timeout
    uint64_t now = ledger_mono_ns();
    uint64_t earliest = 0;
    if (!expire_held(k, from, protect, now, &earliest)) return 1;
    ssize_t n = read_some(fd, buf + got, len - got);
    if (n < 0) return -1;
    if (n > 0) {
      got += size_t(n);
      *progress_ns = now;
      continue;
    }
    if (now - *progress_ns >= io_ns) return -1;
    uint64_t wait = io_ns - (now - *progress_ns);
    if (earliest != 0 && earliest - now < wait) wait = earliest - now;
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, ceil_ms(wait)) < 0 && errno != EINTR) return -1;
  }
  return 0;
}

// Reads one reply per frame, in order. Returns true when the connection must be closed.
bool receive_replies(Cycle& k, int fd) {
  uint64_t progress_ns = ledger_mono_ns();
  uint8_t scratch[SCRATCH_BYTES];
  bool failed = false, all_expired = false;
  for (uint32_t i = 0; i < k.n && !failed && !all_expired; i++) {
    uint8_t raw[WIRE_HEADER_SIZE];
    int rc = recv_held(k, fd, i, UINT32_MAX, raw, WIRE_HEADER_SIZE, &progress_ns);
    if (rc != 0) {
      (rc > 0 ? all_expired : failed) = true;
      break;
    }
    WireHeader h;
    wire_header_decode(raw, &h);
    if (!wire_hdr_valid(&h)) {
      failed = true;  // malformed: nothing after it on this stream can be trusted
      break;
    }
    ProxyRequest* r = k.taken[i];
    if (!k.answered[i]) {
      if (uint64_t(h.payload_len) + WIRE_HEADER_SIZE > r->reply_cap) {
        failed = true;
        break;
      }
      // The reply is arriving: the frame is not expired under its own read (its buffer is being filled).
      rc = h.payload_len > 0 ? recv_held(k, fd, i, i, r->reply + WIRE_HEADER_SIZE, h.payload_len, &progress_ns) : 0;
      if (rc < 0 || wire_crc32(raw, r->reply + WIRE_HEADER_SIZE, h.payload_len) != h.crc) {
        failed = true;
        break;
      }
      memcpy(r->reply, raw, WIRE_HEADER_SIZE);
      k.answered[i] = 1;
      proxy_answer(r, 0, WIRE_HEADER_SIZE + h.payload_len);
      continue;
    }
    // Answered already (expired): drain its reply.
    if (h.payload_len > DISCARD_PAYLOAD_MAX) {
      failed = true;
      break;
    }
    for (uint32_t left = h.payload_len; left > 0 && !failed && !all_expired;) {
      uint32_t step = left < SCRATCH_BYTES ? left : SCRATCH_BYTES;
      rc = recv_held(k, fd, i + 1, UINT32_MAX, scratch, step, &progress_ns);
      if (rc != 0) {
        if (rc < 0) failed = true;
        if (rc > 0) all_expired = true;
      }
      left -= step;
    }
  }
  if (failed) answer_rest(k, ERR_QUORUM_TIMEOUT);
  if (k.expired_inflight != 0) {
    proxy_count(k.c, PROXY_HOLD_SENT_UNKNOWN, k.expired_inflight);
    ledger_log_message(LOG_LEVEL_WARN, "cluster", "proxy_hold_budget_inflight",
                       "[cluster] %u proxied write(s) sent to the leader were not answered within their hold budget "
                       "(write_latency_slo_ms=%u): answered ERR_QUORUM_TIMEOUT (outcome unknown: retry with the same "
                       "idempotency key)%s\n",
                       k.expired_inflight, k.c->write_slo_ms,
                       all_expired ? "; nothing left owed on the leader connection, closed it"
                                   : "; their siblings on the connection kept waiting");
  }
  return failed || all_expired;
}

uint16_t frame_flags(const Cycle& k, uint32_t i, bool single) {
  uint16_t client = k.taken[i]->header.flags;
  if (single) return uint16_t(client | WIRE_FLAG_PROXIED | FLAG_LAST | FLAG_SELF);
  uint16_t flags = uint16_t((client & ~(FLAG_LAST | FLAG_SELF)) | WIRE_FLAG_PROXIED);
  bool last_of_group = i + 1 == k.n || k.taken[i + 1]->group_size != 0;
  if (last_of_group) flags |= FLAG_SELF;
  if (i + 1 == k.n) flags |= FLAG_LAST | FLAG_SELF;
  return flags;
}

// One cycle over the taken requests, at most ATTEMPTS_MAX attempts while nothing was sent.
void run_cycle(Cycle& k) {
  ClusterState* c = k.c;
  ProxyLane* lane = k.lane;
  ProxyPool* pool = lane->pool;
  bool rerouted = false;
  for (uint32_t attempt = 0;; attempt++) {  // ends by ATTEMPTS_MAX at the latest
    if (pool->stop.load()) {
      answer_rest(k, ERR_DEADLINE_EXCEEDED);  // nothing of this cycle was sent
      return;
    }
    const bool single = k.n == 1 && k.taken[0]->hold_deadline_ns == 0;
    uint64_t hold = earliest_hold(k);
    lane->hold_deadline_ns.store(hold);
    lane->cut_deadline.store(0);
    char endpoint[CLUSTER_ADDR_BYTES];
    bool no_contact = false;
    uint32_t leader = proxy_worker_arm(c, lane, endpoint, &no_contact);
    if (leader == 0) {
      uint32_t m = answer_rest(k, ERR_QUORUM_TIMEOUT);
      if (no_contact) proxy_count(c, PROXY_NO_CONTACT_REFUSALS, m);
      return;
    }
    if (!rerouted && leader != k.taken[0]->leader_id) {
      proxy_count(c, PROXY_LEADER_CHANGE_REROUTES, k.n);
      rerouted = true;
    }
    const bool last_attempt = attempt + 1 >= ATTEMPTS_MAX;
    const bool reused = lane->fd >= 0;
    if (!reused && proxy_worker_connect(c, lane, leader, endpoint, k.taken[0]->dial_timeout_ms) != 0) {
      bool blame_connection = lane_cut(lane) || c->leader_id.load() != leader;
      if (blame_connection && !last_attempt) continue;
      if (pool->stop.load()) {
        answer_rest(k, ERR_DEADLINE_EXCEEDED);
        return;
      }
      uint32_t m = answer_rest(k, ERR_QUORUM_TIMEOUT);
      if (proxy_leader_contact_stale(c)) proxy_count(c, PROXY_NO_CONTACT_REFUSALS, m);
      return;
    }
    if (hold != 0) {
      k.n = proxy_shed_stale(c, k.taken, k.n);
      if (k.n == 0) return;
      hold = earliest_hold(k);
      lane->hold_deadline_ns.store(hold);
      if (lane->cut_deadline.load()) {
        proxy_lane_close(lane);
        if (!last_attempt) continue;
        answer_rest(k, ERR_QUORUM_TIMEOUT);
        return;
      }
    }
    const int fd = lane->fd;
    set_nonblocking(fd, true);
    int sent = 0;
    for (uint32_t i = 0; i < k.n && sent == 0; i++)
      sent = proxy_send_pending_with_flags(k, fd, k.taken[i], frame_flags(k, i, single), hold);
    if (sent != 0) {
      bool cut = sent == -2 || lane->cut_deadline.load();
      if (hold != 0) {
        lane->hold_deadline_ns.store(0);
        lane->cut_deadline.store(0);
      }
      proxy_lane_close(lane);
      if (sent_any(k)) {
        uint32_t m = answer_rest(k, ERR_QUORUM_TIMEOUT);
        if (cut) proxy_count(c, PROXY_HOLD_SENT_UNKNOWN, m);
        return;
      }
      // Retry rule: nothing left the socket, and the connection (not the leader) is to blame.
      bool blame_connection = reused || cut || lane_cut(lane) || c->leader_id.load() != leader;
      if (blame_connection && !last_attempt) continue;
      answer_rest(k, pool->stop.load() ? ERR_DEADLINE_EXCEEDED : ERR_QUORUM_TIMEOUT);
      return;
    }
    // Sent: from here each request's own deadline is enforced by the receive, so no cut ends its siblings.
    lane->hold_deadline_ns.store(0);
    if (receive_replies(k, fd)) {
      proxy_lane_close(lane);
    } else {
      set_nonblocking(fd, false);
    }
    return;
  }
}

}  // namespace

void* proxy_worker_loop_fn(void* arg) {
  ProxyLane* lane = static_cast<ProxyLane*>(arg);
  ProxyPool* pool = lane->pool;
  ClusterState* c = pool->cluster;
  if (pool->sim_clock != nullptr) ledger_clock_bind_thread(pool->sim_clock);
  Cycle k{};
  k.c = c;
  k.lane = lane;
  for (;;) {  // one cycle per turn; ends at stop
    pthread_mutex_lock(&lane->queue_mutex);
    while (lane->head == nullptr && !pool->stop.load())
      pthread_cond_wait(&lane->queue_cond, &lane->queue_mutex);
    if (pool->stop.load()) {  // what is still queued is answered by the stop
      pthread_mutex_unlock(&lane->queue_mutex);
      break;
    }
    const uint64_t start_ns = ledger_mono_ns();
    uint32_t taken = 0;
    ProxyRequest* r = lane->head;
    while (r != nullptr) {  // whole groups while the cycle stays within PROXY_GROUP_MAX frames
      uint32_t size = r->group_size != 0 ? r->group_size : 1;
      if (taken != 0 && taken + size > PROXY_GROUP_MAX) break;
      for (uint32_t m = 0; m < size && r != nullptr; m++) {
        k.taken[taken++] = r;
        r = r->next;
      }
    }
    lane->head = r;
    if (r == nullptr) lane->tail = nullptr;
    pthread_mutex_unlock(&lane->queue_mutex);
    k.n = taken;
    k.bytes_sent = 0;
    k.maybe_sent = false;
    k.expired_inflight = 0;
    memset(k.answered, 0, sizeof(k.answered));
    if (c->proxy_forward_timeout_ms != 0 || c->write_slo_ms != 0) k.n = proxy_shed_stale(c, k.taken, k.n);
    if (k.n != 0) {
      c->proxy_pipelines_total.fetch_add(1);
      c->proxy_pipeline_items_total.fetch_add(k.n);
      run_cycle(k);
    }
    lane->target_leader.store(0);
    lane->hold_deadline_ns.store(0);
    lane->count.fetch_sub(taken);
    c->proxy_worker_busy_ns_total.fetch_add(ledger_mono_ns() - start_ns);
  }
  if (pool->sim_clock != nullptr) ledger_clock_unbind_thread();
  return nullptr;
}
