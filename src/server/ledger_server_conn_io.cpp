// Connection I/O: reads and writes that wake on 200 ms socket ticks and turn them into the per-frame deadline, the
// receive and send idle limits and a prompt reaction to a server stop; whole-frame reads with the header checks,
// into a request buffer that grows only as the frame's bytes arrive; the look-ahead that tells whether another
// complete frame is already buffered.
// Invariant: no call sleeps longer than one tick before it re-checks the stop flag and its limits.
// Callers: the connection threads; server_read_frame is the same frame read for a caller without a server.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "cluster/ledger_cluster.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_status.h"
#include "net/ledger_tls.h"
#include "server/ledger_server_internal.h"
#include "server/ledger_server_reply.h"

namespace {

// Per thread: the connection this thread is serving.
thread_local ConnIoContext* t_conn_ctx = nullptr;

// Without a context or a server this reads as not stopping, so callers that run outside a served
// connection can share the same tick code.
bool conn_stopping(const ConnIoContext* ctx) {
  return ctx != nullptr && ctx->server != nullptr && ctx->server->conn_stop.load() != 0;
}

bool conn_draining(const ConnIoContext* ctx) {
  return ctx != nullptr && ctx->server != nullptr && ctx->server->draining.load() != 0;
}

// A request buffer's growth as bytes arrive: doubling, never past what the frame needs.
uint32_t grown_capacity(uint32_t cap, uint32_t need) {
  // The 64-bit step keeps doubling from wrapping at 2 GiB. With CONN_REQ_FIRST_BYTES at 16384 and
  // a need of 100000, an empty buffer goes 16384, 32768, 65536, 100000; a need of 500 takes 500 at
  // once.
  uint64_t next = cap < CONN_REQ_FIRST_BYTES ? CONN_REQ_FIRST_BYTES : uint64_t(cap) * 2;
  return next < need ? uint32_t(next) : need;
}

TlsSession* session_for(int sock, const ConnIoContext* ctx) {
  // The context's session belongs to its own socket only. A thread writing to some other socket
  // must look that one up, or the bytes would go through the wrong session. Null means plain
  // socket calls.
  if (ctx != nullptr && ctx->sock == sock) return ctx->tls;
  return ledger_tls_conn(sock);
}

// A write tick (EAGAIN): 0 to write again, -1 to fail.
int send_tick(const ConnIoContext* ctx, uint64_t progress_ns) {
  // Without installed ticks EAGAIN is no periodic wake-up, so it counts as a failed write.
  if (ctx == nullptr || !ctx->ticks || conn_stopping(ctx)) return -1;
  if (ctx->send_idle_ms != 0 && ledger_mono_ns() - progress_ns >= uint64_t(ctx->send_idle_ms) * 1000000ULL) {
    errno = EAGAIN;
    return -1;
  }
  return 0;
}

void note_send_progress(ConnIoContext* ctx, uint64_t* progress_ns) {
  *progress_ns = ledger_mono_ns();
  if (ctx != nullptr) {
    ctx->last_send_ns = *progress_ns;
    // The queue just changed by our own write, so the old sample is no baseline; recv_exact must
    // take a fresh one before it can judge that the queue shrank.
    ctx->last_outq = -1;
  }
}

}  // namespace

// send_exact and sendmsg_exact_iov take their context from here, while recv_exact is handed one. A
// thread that never set it fails a send on its first EAGAIN.
ConnIoContext* conn_io_context(void) { return t_conn_ctx; }
void conn_io_context_set(ConnIoContext* ctx) { t_conn_ctx = ctx; }

// Returns 0 with all n bytes read, -1 on end of stream, error or idle limit (errno EAGAIN), -2
// past the deadline, -3 on a stop. *deadline_ns and *first_byte_ns must be 0 when a frame starts
// and be passed on unchanged between the calls that read its parts.
int recv_exact(int sock, uint8_t* buf, uint32_t n, uint64_t budget_ns, uint64_t* deadline_ns, uint64_t* first_byte_ns,
               ConnIoContext* ctx) {
  TlsSession* tls = session_for(sock, ctx);
  uint64_t tls_raw = ledger_tls_conn_bytes_read(tls);
  uint64_t progress_ns = ledger_mono_ns();
  uint32_t got = 0;
  while (got < n) {
    // Tested before each read, not just on ticks, so a peer that keeps trickling bytes cannot
    // outlast the frame budget.
    if (*deadline_ns != 0 && ledger_mono_ns() >= *deadline_ns) return -2;
    ssize_t r = tls != nullptr ? ledger_tls_conn_read(tls, buf + got, n - got) : read(sock, buf + got, n - got);
    if (r == 0) return -1;
    if (r > 0) {
      got += uint32_t(r);
      progress_ns = ledger_mono_ns();
      // The budget runs from the frame's first byte, so waiting between frames costs nothing. With
      // a budget of 30 s and a first byte at second 100, the deadline is second 130 for header and
      // payload together.
      if (*first_byte_ns == 0) {
        *first_byte_ns = progress_ns;
        if (budget_ns != 0) *deadline_ns = progress_ns + budget_ns;
        if (ctx != nullptr && ctx->slot != nullptr) ctx->slot->frame_since_ns.store(progress_ns);
      }
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    // A 200 ms tick.
    if (tls != nullptr) {
      // A partly received record yields no plaintext yet, so the session's raw byte count is what
      // shows the peer is not idle.
      uint64_t raw = ledger_tls_conn_bytes_read(tls);
      if (raw != tls_raw) progress_ns = ledger_mono_ns();  // a record is arriving
      tls_raw = raw;
    }
    if (ctx != nullptr && ctx->client) {
      int outq = 0;
      if (ioctl(sock, TIOCOUTQ, &outq) == 0) {
        // A shorter unsent queue than at the last tick, say 4000 bytes after 9000, means the peer
        // is still taking an earlier reply, which counts as send progress even though this thread
        // is only reading.
        if (ctx->last_outq >= 0 && outq < ctx->last_outq) ctx->last_send_ns = ledger_mono_ns();
        ctx->last_outq = outq;
      }
    }
    if (ctx == nullptr || !ctx->ticks) return -1;
    // conn_stop ends the read even in the middle of a frame; draining, tested next, ends it only
    // before the first byte.
    if (conn_stopping(ctx)) return -3;
    if (*first_byte_ns == 0 && conn_draining(ctx)) return -3;  // between frames: nothing admitted is left to answer
    if (ctx->recv_idle_ms != 0 && ledger_mono_ns() - progress_ns >= uint64_t(ctx->recv_idle_ms) * 1000000ULL) {
      errno = EAGAIN;
      return -1;
    }
  }
  return 0;
}

// Returns 0 once everything is written, else -1. A failure may leave part of the buffer sent, so
// the stream can no longer be continued at a frame boundary.
int send_exact(int sock, const uint8_t* buf, uint32_t n) {
  ConnIoContext* ctx = conn_io_context();
  TlsSession* tls = session_for(sock, ctx);
  uint64_t progress_ns = ledger_mono_ns();
  uint32_t sent = 0;
  while (sent < n) {
    ssize_t w = tls != nullptr ? ledger_tls_conn_write(tls, buf + sent, n - sent)
                               : send(sock, buf + sent, n - sent, MSG_NOSIGNAL);
    if (w == 0) return -1;
    if (w > 0) {
      sent += uint32_t(w);
      // Each partial write restarts the idle limit, so a slow reader is kept as long as it takes
      // some bytes within send_idle_ms.
      note_send_progress(ctx, &progress_ns);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (send_tick(ctx, progress_ns) != 0) return -1;
  }
  return 0;
}

int sendmsg_exact_iov(int sock, const ConnIov* bufs, uint32_t count) {
  ConnIoContext* ctx = conn_io_context();
  // The gathered sendmsg below would bypass the session, so under TLS the buffers go out one after
  // another.
  if (session_for(sock, ctx) != nullptr) {
    for (uint32_t i = 0; i < count; i++) {
      if (send_exact(sock, bufs[i].buf, bufs[i].len) != 0) return -1;
    }
    return 0;
  }
  constexpr uint32_t IOV_BATCH = 128;
  struct iovec iov[IOV_BATCH];
  uint32_t first = 0;
  uint32_t first_done = 0;  // bytes of bufs[first] already sent
  uint64_t progress_ns = ledger_mono_ns();
  while (first < count) {
    uint32_t k = 0;
    // The batch is rebuilt from the first unfinished buffer on every pass; more than 128 buffers
    // simply take several calls.
    for (uint32_t i = first; i < count && k < IOV_BATCH; i++, k++) {
      uint32_t skip = i == first ? first_done : 0;
      iov[k].iov_base = const_cast<uint8_t*>(bufs[i].buf) + skip;
      iov[k].iov_len = bufs[i].len - skip;
    }
    struct msghdr msg = {};
    msg.msg_iov = iov;
    msg.msg_iovlen = k;
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE, which
    // by default ends the process.
    ssize_t w = sendmsg(sock, &msg, MSG_NOSIGNAL);
    if (w == 0) return -1;
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (send_tick(ctx, progress_ns) != 0) return -1;
      continue;
    }
    note_send_progress(ctx, &progress_ns);
    uint64_t left = uint64_t(w);
    // Steps over the buffers sent whole, then notes the offset in the next. With lengths 10, 20,
    // 30 and 25 bytes sent, 15 are left after the first, so first is 1 and first_done 15; the next
    // call starts with the last 5 bytes of the second buffer.
    while (first < count && left >= bufs[first].len - first_done) {
      left -= bufs[first].len - first_done;
      first++;
      first_done = 0;
    }
    if (first < count) first_done += uint32_t(left);
  }
  return 0;
}

namespace {

// Reads the payload into the grown buffer, enlarging it only as far as the bytes that came in need.
int read_payload_growing(int sock, const WireHeader* header, uint64_t budget_ns, uint64_t* deadline,
                         uint64_t* first_byte, ConnIoContext* ctx, const ConnGrowDesc* grow) {
  uint32_t len = header->payload_len;
  uint32_t got = 0;
  while (got < len) {
    // Growth waits until the current capacity is full, so an announced length alone reserves no
    // more than the next step. A buffer already large enough from an earlier frame is reused as it
    // is.
    if (*grow->cap <= got) {
      uint32_t cap = grown_capacity(*grow->cap, len);
      uint8_t* bigger = static_cast<uint8_t*>(server_buf_resize(*grow->buf, *grow->cap, cap));
      // The old buffer and its capacity are still paired in the descriptor here, because both are
      // replaced only after success; the owner can free them as usual.
      if (bigger == nullptr) {
        ledger_log_message(LOG_LEVEL_ERROR, "server", "frame_grow_failed",
                           "[conn] cannot grow the read buffer to %u B for a frame of %u B (out of memory) -- "
                           "closing connection\n",
                           cap, len);
        return -1;
      }
      // Counts the step that crosses CONN_BUF, not the further doublings beyond it.
      if (cap > CONN_BUF && *grow->cap <= CONN_BUF)
        cluster_server_note(grow->cluster, CLUSTER_NOTE_FABRIC_BUF_GROWS, 1);
      if (grow->server != nullptr) server_buffer_gauge(grow->server, int64_t(cap) - int64_t(*grow->cap));
      if (grow->held != nullptr) *grow->held += cap - *grow->cap;
      *grow->buf = bigger;
      *grow->cap = cap;
    }
    uint32_t step = (len < *grow->cap ? len : *grow->cap) - got;
    int rc = recv_exact(sock, *grow->buf + got, step, budget_ns, deadline, first_byte, ctx);
    if (rc != 0) return rc;
    got += step;
  }
  return 0;
}

}  // namespace

// Passes on recv_exact's results and adds -1 for a refused header or a failed growth. buf is used
// only when grow is null and must then hold CONN_BUF bytes, the largest payload let through in
// that case.
int conn_read_frame_grow(int sock, WireHeader* header, uint8_t* buf, uint32_t budget_ms, uint64_t* recv_ns_out,
                         ConnIoContext* ctx, const ConnGrowDesc* grow) {
  // One pair serves both reads below, so the payload gets what the header left of the budget.
  uint64_t deadline = 0, first_byte = 0;
  uint64_t budget_ns = uint64_t(budget_ms) * 1000000ULL;
  uint8_t raw[WIRE_HEADER_SIZE];
  int rc = recv_exact(sock, raw, WIRE_HEADER_SIZE, budget_ns, &deadline, &first_byte, ctx);
  if (rc == 0) {
    wire_header_decode(raw, header);
    if (!wire_hdr_valid(header)) {
      wire_hdr_reject_warn(sock, nullptr, header);
      wire_send_version_refusal(sock, header);
      rc = -1;
    }
  }
  if (rc == 0 && header->payload_len > CONN_BUF) {
    // Refused on the header alone: nothing is allocated for a length that is not allowed.
    bool ae_fabric = header->msg_type == MSG_APPEND_ENTRIES && (header->flags & WIRE_FLAG_FABRIC) != 0;
    // A larger payload needs a growable buffer, its allow flag and a fabric AppendEntries frame,
    // all three; with a null grow it is refused whatever its type.
    if (grow == nullptr || !(grow->allow && ae_fabric)) {
      if (grow != nullptr && grow->fabric) cluster_server_note(grow->cluster, CLUSTER_NOTE_FABRIC_OVERSIZED, 1);
      ledger_log_message(LOG_LEVEL_ERROR, "server", "frame_too_large",
                         "[conn] REJECTED oversized frame: msg_type=0x%02x payload_len=%u exceeds CONN_BUF=%u — "
                         "closing connection. The SENDER must bound its batch to this limit (see "
                         "AE_RPC_MAX_PAYLOAD_BYTES / SNAPSHOT_RPC_CHUNK_BYTES)\n",
                         unsigned(header->msg_type), header->payload_len, CONN_BUF);
      rc = -1;
    }
  }
  if (rc == 0 && header->payload_len > 0) {
    rc = grow != nullptr ? read_payload_growing(sock, header, budget_ns, &deadline, &first_byte, ctx, grow)
                         : recv_exact(sock, buf, header->payload_len, budget_ns, &deadline, &first_byte, ctx);
  }
  // Cleared on failure too, before any return; otherwise admission would go on seeing a frame in
  // arrival and its age would keep rising.
  if (ctx != nullptr && ctx->slot != nullptr) ctx->slot->frame_since_ns.store(0);
  if (rc != 0) return rc;
  // Measured from the first byte, so idle time before the frame is left out.
  if (recv_ns_out != nullptr) *recv_ns_out = ledger_mono_ns() - first_byte;
  return 0;
}

int server_read_frame(int sock, WireHeader* header, uint8_t* buf, uint32_t budget_ms) {
  return conn_read_frame_grow(sock, header, buf, budget_ms, nullptr, nullptr, nullptr);
}

// Returns 1 when a whole frame is waiting, 0 when not, -1 on a socket error. It only peeks, so a
// following read still gets the frame from its first byte.
int conn_peek_full_frame(int sock, WireHeader* header_out) {
  uint8_t raw[WIRE_HEADER_SIZE];
  WireHeader h{};
  TlsSession* tls = session_for(sock, conn_io_context());
  if (tls != nullptr) {
    ssize_t have = ledger_tls_conn_peek(tls, raw, WIRE_HEADER_SIZE, WIRE_HEADER_SIZE);
    if (have < ssize_t(WIRE_HEADER_SIZE)) return 0;
    wire_header_decode(raw, &h);
    // A header the frame read would refuse is reported as no frame, leaving the refusal and its
    // log line to that read.
    if (!wire_hdr_valid(&h) || h.payload_len > CONN_BUF) return 0;
    have = ledger_tls_conn_peek(tls, nullptr, 0, WIRE_HEADER_SIZE + h.payload_len);
    if (have < ssize_t(WIRE_HEADER_SIZE + h.payload_len)) return 0;
    if (header_out != nullptr) *header_out = h;
    return 1;
  }
  int readable = 0;
  if (ioctl(sock, FIONREAD, &readable) != 0) return -1;
  if (readable < int(WIRE_HEADER_SIZE)) return 0;
  // MSG_DONTWAIT keeps the look-ahead from sleeping for a socket tick.
  ssize_t r = recv(sock, raw, WIRE_HEADER_SIZE, MSG_PEEK | MSG_DONTWAIT);
  if (r < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  if (r < ssize_t(WIRE_HEADER_SIZE)) return 0;
  wire_header_decode(raw, &h);
  if (!wire_hdr_valid(&h)) return 0;
  // The sum is taken in 64 bits because payload_len comes from the peer and could wrap a 32-bit
  // total to a small number.
  if (uint64_t(readable) < uint64_t(WIRE_HEADER_SIZE) + h.payload_len) return 0;
  if (header_out != nullptr) *header_out = h;
  return 1;
}
