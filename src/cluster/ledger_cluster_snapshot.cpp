// Snapshot shipping on the leader (the file choice and build, the shared open stream, the chunk stream with its
// window and resumes, the replies' bookkeeping) and the install hold on the follower.
// Invariant: a failed send leaves nothing behind but the follower's recorded mode, counters and a closed
// connection; every path gives back the stream reference it took.
// Callers: the replica cycle ships; the follower's install handler holds and releases; checkpoint writers
// invalidate the cache through cluster_snapshot_cache_invalidate.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>

#include "cluster/ledger_cluster.h"
#include "cluster/ledger_cluster_internal.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_status.h"
#include "foundation/ledger_wire.h"
#include "net/ledger_tls.h"
#include "store/snapshot_store.h"

namespace {

// The period quoted in the log text of a refused install. The check itself works with the constant
// below.
constexpr uint64_t CHAIN_MODE_RECHECK_MS = 30000;
// One less than the period because check_chain_mode compares with a strict greater-than. A mode
// seen at 1000 ms still counts as fresh at 30999 ms and is probed again from 31000 ms on.
constexpr uint64_t CHAIN_MODE_SEEN_FRESH_MS = 29999;
constexpr uint64_t BOUNDARY_LAG_WARN = 100000;
constexpr uint32_t LAST_CHUNK_ACK_TIMEOUT_MS = 300000;  // the follower installs before it answers the last chunk
constexpr uint32_t DEFAULT_IO_TIMEOUT_MS = 5000;
constexpr uint32_t SIM_CHUNK_TRIES = 3;
constexpr uint32_t REPLY_FRAME_BYTES = WIRE_HEADER_SIZE + SNAPSHOT_REPLY_BYTES;
constexpr uint32_t DISCARD_SLICE = 512;
constexpr uint32_t EINTR_TRIES_MAX = 64;
constexpr size_t SHIP_PATH_MAX = 512;
constexpr uint8_t WIRE_CHAIN_MODE_NONE = 255;  // mode 0 on the wire

// The chunk-size test switch (process-wide, like the other test hooks; 0 in production).
std::atomic<uint32_t> g_test_chunk_bytes{0};

// A test value counts from 1 up to one byte below the normal chunk size, while 0 or anything
// larger gives the normal size. So the switch can shrink chunks but cannot grow them past what the
// protocol constant allows.
uint32_t chunk_bytes() {
  uint32_t b = g_test_chunk_bytes.load();
  return b >= 1 && b < SNAPSHOT_RPC_CHUNK_BYTES ? b : SNAPSHOT_RPC_CHUNK_BYTES;
}

uint8_t wire_mode(uint32_t mode) { return mode == 0 ? WIRE_CHAIN_MODE_NONE : uint8_t(mode); }
uint32_t mode_value(uint32_t wire) { return wire == WIRE_CHAIN_MODE_NONE ? 0 : wire; }

// The mode of the open log wins over the configured one, which serves as the answer only while
// there is no log.
uint8_t own_wire_mode(const ClusterState* c) {
  return wire_mode(c->wal != nullptr ? wal_chain_mode(c->wal) : c->config.wal_chain_mode);
}

// Leading in a later term does not count. A send started for term 7 stops even if this node has
// since been elected again in term 8, because its frames carry term 7.
bool leads_in(const ClusterState* c, uint64_t term) {
  return c->role.load() == RAFT_ROLE_LEADER && c->current_term.load() == term;
}

bool usable(const ClusterState* c) { return c != nullptr && c->sync_ready; }

// Several places treat the snapshot's sequence as the position of lane 0. That holds only when
// there is a single position lane, so they ask here first.
bool single_lane(const ClusterState* c) { return cluster_position_lanes(c) == 1; }

// The caller holds the cluster lock. Null means no peer has that node id, and index is then left
// untouched; index may be null when the slot number is not wanted.
ClusterPeer* peer_by_node_locked(ClusterState* c, uint32_t node_id, uint32_t* index) {
  for (uint32_t i = 0; i < c->peer_count && i < LEDGER_MAX_NODES; i++) {
    if (c->peers[i].node_id == node_id) {
      if (index != nullptr) *index = i;
      return &c->peers[i];
    }
  }
  return nullptr;
}

// Returns the code it stores, so a caller can record the failure and return it in one statement.
// The status pointer must not be null; why is optional, and a text too long for it is cut and
// still terminated.
uint32_t fail(uint32_t* status, char* why, size_t why_size, uint32_t code, const char* text) {
  *status = code;
  if (why != nullptr && why_size != 0) snprintf(why, why_size, "%s", text);
  return code;
}

// The TLS session goes before the descriptor is closed: once closed, the same number can be handed
// to a new connection, which would then find the old session under it. Setting -1 makes a second
// call harmless and lets ensure_peer_fd dial again.
void close_peer_fd(ClusterPeer* p) {
  if (p->rpc_fd < 0) return;
  ledger_tls_discard_fd(p->rpc_fd);
  close(p->rpc_fd);
  p->rpc_fd = -1;
}

// Splits the milliseconds as timeval wants them: 1500 becomes 1 s and 500000 us. A value of 0
// would mean waiting without limit on the socket, so stream_socket replaces an unset timeout with
// a default before it calls this.
void set_recv_timeout(int fd, uint32_t ms) {
  timeval tv{};
  tv.tv_sec = time_t(ms / 1000);
  tv.tv_usec = suseconds_t((ms % 1000) * 1000);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

// Writes all of buf through the socket's TLS session or plain send: 0, or -1 with errno (0 for a TLS failure).
int write_all(int fd, const uint8_t* buf, size_t len) {
  size_t off = 0;
  // The interruption count covers the whole buffer and does not restart after progress. The 64th
  // interruption ends the write, with errno still EINTR.
  for (uint32_t interrupts = 0; off < len;) {  // each turn moves bytes or counts an interruption
    // Cleared before each try so that a TLS failure which sets no errno reaches the caller as 0
    // rather than as a stale value from an earlier call.
    errno = 0;
    ssize_t n = ledger_tls_write_fd(fd, buf + off, len - off);
    // The result -2 means the descriptor has no TLS session, so the bytes go out in plain.
    // MSG_NOSIGNAL turns a connection closed by the peer into an error return; without it the
    // process would get SIGPIPE.
    if (n == -2) n = send(fd, buf + off, len - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR && ++interrupts < EINTR_TRIES_MAX) continue;
    // A write that moved nothing sets no errno of its own, and 0 would be logged as a TLS failure,
    // so it is given a value here.
    if (n == 0) errno = EPIPE;
    return -1;
  }
  return 0;
}

// The decoded form of an install reply. Here offset is the byte position the follower reports,
// index is its snapshot index, and lanes holds its position in each lane.
struct Reply {
  uint64_t term, index, offset;
  uint8_t success, code, mode;
  uint64_t lanes[CLUSTER_LANES];
};

// The fixed fields fill bytes 0 to 26, bytes 27 to 31 are not read, and the lane values start at
// 32 with 8 bytes each: lane 2 is at 48. The caller must supply the full reply payload, as no
// length is checked here.
Reply decode_reply(const uint8_t* r) {
  Reply out{};
  out.term = get_u64le(r);
  out.index = get_u64le(r + 8);
  out.offset = get_u64le(r + 16);
  out.success = r[24];
  out.code = r[25];
  out.mode = r[26];
  for (uint32_t i = 0; i < CLUSTER_LANES; i++)
    out.lanes[i] = get_u64le(r + 32 + 8 * i);
  return out;
}

// The 24-byte header and the 56-byte chunk header in front of the chunk data already at frame + 80.
void seal_chunk(uint8_t* frame, uint64_t term, const ClusterShipCache* e, uint64_t offset, uint32_t len,
                uint32_t leader, uint8_t mode, uint8_t key_format) {
  // The chunk data must already be in place, because the checksum covers it. A null cache entry
  // makes the empty probe of check_chain_mode: sequence, snapshot term, offset, total and the last
  // flag all stay 0.
  uint8_t* h = frame + WIRE_HEADER_SIZE;
  memset(h, 0, SNAPSHOT_CHUNK_HEADER_BYTES);
  put_u64le(h, term);
  if (e != nullptr) {
    put_u64le(h + 8, e->seq);
    put_u64le(h + 16, e->term);
    put_u64le(h + 24, offset);
    put_u64le(h + 32, e->total);
    // The last flag is derived from the position. With a total of 2500 and chunks of 1000, the
    // sends are 0+1000, 1000+1000 and 2000+500, and only the third reaches 2500 and is marked.
    h[48] = offset + len == e->total ? 1 : 0;
  }
  put_u32le(h + 40, leader);
  put_u32le(h + 44, len);
  h[49] = mode;
  h[50] = key_format;
  uint32_t payload_len = SNAPSHOT_CHUNK_HEADER_BYTES + len;
  WireHeader wh{WIRE_MAGIC, WIRE_VERSION, MSG_INSTALL_SNAPSHOT, WIRE_FLAG_FABRIC, payload_len, 0, 0, 0};
  // Encoded twice on purpose: the checksum is taken over the header with its crc field at 0
  // followed by the payload, and the second encoding puts the result in. Any change to a header
  // field has to come before the checksum.
  wire_header_encode(&wh, frame);
  wh.crc = wire_crc32(frame, h, payload_len);
  wire_header_encode(&wh, frame);
}

// A reply frame do_rpc_peer brought back: its 160 payload bytes, or null when it is not an install reply.
const uint8_t* reply_payload(const uint8_t* frame, uint32_t len) {
  if (len < REPLY_FRAME_BYTES) return nullptr;
  WireHeader h;
  wire_header_decode(frame, &h);
  if (h.msg_type != MSG_REPLY_INSTALL_SNAPSHOT || h.payload_len < SNAPSHOT_REPLY_BYTES) return nullptr;
  return frame + WIRE_HEADER_SIZE;
}

// One send's fixed facts.
struct Send {
  ClusterState* c;
  uint32_t peer;
  ClusterPeer* p;
  uint64_t term;
  uint8_t mode, key_format;
  ClusterShipCache* e;
  uint32_t chunk;
  uint8_t* frame;  // 24 + 56 + chunk bytes
  uint32_t* status;
  char* why;
  size_t why_size;
};

// Every failure inside a stream goes through here, so the caller's status is set whenever a stream
// function returns non-zero. That is what lets those functions return *s.status after a helper
// failed.
uint32_t send_fail(Send& s, uint32_t code, const char* text) { return fail(s.status, s.why, s.why_size, code, text); }

// Remembers a chunk that was sent and is not answered yet. Replies are matched to chunks by order
// alone, so this record tells which chunk a reply belongs to.
struct Slot {
  uint64_t offset;
  uint32_t len;
  uint8_t last;
};

// What the stream loop does next: send on, stop with success, go back to the offset the follower
// named, or stop with the status already set.
enum AckStep { ACK_MORE, ACK_DONE, ACK_RESUME, ACK_FAIL };

// Reads the chunk at offset into the frame and seals it: 0, or 18 after a short read.
uint32_t load_chunk(Send& s, uint64_t offset, uint32_t len) {
  uint8_t* data = s.frame + WIRE_HEADER_SIZE + SNAPSHOT_CHUNK_HEADER_BYTES;
  for (uint32_t got = 0, interrupts = 0; got < len;) {  // each turn reads bytes or counts an interruption
    // Reads at an explicit position, because the descriptor is shared through the cache and
    // several sends may use it at once; a shared file position would mix up their chunks. End of
    // file before len bytes counts as a failure, since the total was fixed when the file was
    // opened.
    ssize_t n = pread(s.e->fd, data + got, len - got, off_t(offset + got));
    if (n > 0) {
      got += uint32_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR && ++interrupts < EINTR_TRIES_MAX) continue;
    return send_fail(s, ERR_DISK_WRITE, "snapshot read failed (short read of the cached descriptor)");
  }
  seal_chunk(s.frame, s.term, s.e, offset, len, s.c->node_id, s.mode, s.key_format);
  return 0;
}

// What one acknowledgement means for the stream (the reply already known to be an install reply).
AckStep handle_ack(Send& s, const uint8_t* raw, const Slot& slot, uint64_t* resume) {
  // Comes first because it also records the mode the follower states, in accepted and refused
  // replies alike. A mode refusal ends here without being counted as a failed install;
  // snapshot_resp_chain_mode has already counted it as skipped.
  if (snapshot_resp_chain_mode(s.c, s.peer, raw) != 0) {
    send_fail(s, ERR_CONFIG, "follower refused the first chunk: it runs another wal_chain_mode");
    return ACK_FAIL;
  }
  Reply r = decode_reply(raw);
  uint64_t total = s.e->total;
  if (r.success != 0) {
    if (r.offset > total) {
      send_fail(s, ERR_QUORUM_TIMEOUT, "follower acked an offset beyond the snapshot length (protocol violation)");
      return ACK_FAIL;
    }
    // An accepted chunk short of the total is mere progress, and no peer state changes. The stream
    // advances by what it sent and does not use the reported offset.
    if (r.offset < total) return ACK_MORE;
    // A reply that reports the full length before the last chunk was sent means the follower needs
    // nothing more. With a total of 2500, an answer of 2500 to the chunk at offset 0 is covered;
    // the same answer to the chunk at 2000, marked last, is a real install.
    bool covered = slot.last == 0;
    cluster_note_snapshot_response_ex(s.c, s.p->node_id, r.term, 1, r.code, r.index, r.lanes, covered ? 1 : 0);
    if (covered)
      ledger_log_message(LOG_LEVEL_INFO, "cluster", "snapshot_send_covered",
                         "[cluster] follower=%u already covers snapshot_index=%llu (answered the chunk at offset "
                         "%llu/%llu as installed): stopped streaming, no install\n",
                         s.p->node_id, (unsigned long long)s.e->seq, (unsigned long long)slot.offset,
                         (unsigned long long)total);
    return ACK_DONE;
  }
  // Noted before the term is compared, so that a higher term is persisted and this node has
  // stepped down by the time the stream gives up.
  cluster_note_snapshot_response_ex(s.c, s.p->node_id, r.term, 0, r.code, r.index, nullptr, 0);
  if (r.term > s.term) {
    send_fail(s, ERR_WRONG_MODE, "follower reported a HIGHER TERM -- this node is no longer leader");
    return ACK_FAIL;
  }
  // The offset must lie below the total, because resuming at or past the end would leave no chunk
  // to send and so no reply that could finish the install.
  if (r.code == SNAPSHOT_CODE_OFFSET && r.offset < total) {
    *resume = r.offset;
    return ACK_RESUME;
  }
  send_fail(s, ERR_QUORUM_TIMEOUT, "follower rejected the chunk (reject_code set, not an offset resume)");
  return ACK_FAIL;
}

// Four sends per whole chunk plus 20 leave room for resumes yet end a stream that keeps being sent
// back. A total of 1000 with chunks of 300 needs 4 sends and may use 3 * 4 + 20 = 32; the constant
// keeps tiny snapshots from getting a limit of 0.
uint64_t send_cap(const Send& s) { return s.e->total / s.chunk * 4 + 20; }

// The stream over the simulated transport: one chunk at a time through do_rpc_peer, each tried up to 3 times.
uint32_t stream_simulated(Send& s) {
  uint64_t total = s.e->total, cap = send_cap(s), offset = 0;
  uint8_t reply[REPLY_FRAME_BYTES];
  for (uint64_t sends = 0; offset < total;) {
    if (++sends > cap)
      return send_fail(s, ERR_QUORUM_TIMEOUT,
                       "progress bound exceeded (repeated resumes hit the anti-DoS iteration cap)");
    // Leadership is checked again before each chunk, since a long transfer can outlive the term it
    // was started in.
    if (!leads_in(s.c, s.term))
      return send_fail(s, ERR_WRONG_MODE, "leadership lost (stepped down or term changed) during the install");
    uint32_t len = uint32_t(total - offset < s.chunk ? total - offset : s.chunk);
    if (load_chunk(s, offset, len) != 0) return *s.status;
    int rc = 0;
    uint32_t reply_len = 0;
    for (uint32_t attempt = 1; attempt <= SIM_CHUNK_TRIES; attempt++) {
      // The same sealed frame is sent again on each try, so the follower may see one chunk more
      // than once when only the reply was lost.
      rc = do_rpc_peer(s.c, s.peer, s.frame, s.frame + WIRE_HEADER_SIZE, reply, sizeof(reply), &reply_len);
      if (rc == 0) break;
      s.p->snapshot_chunk_retries++;
    }
    if (rc != 0) {
      ledger_log_message(LOG_LEVEL_WARN, "cluster", "snapshot_chunk_failed",
                         "[cluster] snapshot chunk to follower=%u failed after %u attempts at offset %llu/%llu "
                         "(err=%s) — abandoning this install; the caller will retry from the start\n",
                         s.p->node_id, SIM_CHUNK_TRIES, (unsigned long long)offset, (unsigned long long)total,
                         ledger_status_str(uint32_t(rc)));
      return send_fail(s, uint32_t(rc), "chunk RPC failed after 3 attempts (simulated transport)");
    }
    const uint8_t* raw = reply_payload(reply, reply_len);
    if (raw == nullptr)
      return send_fail(s, ERR_QUORUM_TIMEOUT,
                       "chunk ACK not received (follower did not respond within peer_rpc_io_timeout_ms)");
    uint64_t resume = 0;
    Slot slot{offset, len, uint8_t(offset + len == total ? 1 : 0)};
    switch (handle_ack(s, raw, slot, &resume)) {
      case ACK_DONE:
        return 0;
      case ACK_MORE:
        offset += len;
        break;
      case ACK_RESUME:
        // The resume offset may lie before or after the current one. The send counter is not
        // reset, which is what bounds repeated resumes.
        offset = resume;
        break;
      case ACK_FAIL:
        return *s.status;
    }
  }
  return send_fail(s, ERR_QUORUM_TIMEOUT,
                   "follower acked every chunk without completing the install (protocol "
                   "violation)");
}

// Dials the follower's fabric connection when there is none: 0, or 12.
uint32_t ensure_peer_fd(Send& s) {
  if (s.p->rpc_fd >= 0) return 0;
  char addr[CLUSTER_ADDR_BYTES];
  // The address is copied under the lock and dialled after it is released, so a slow connect does
  // not hold up the rest of the cluster state.
  cluster_lock(s.c, __LINE__);
  memcpy(addr, s.p->fabric_addr, sizeof(addr));
  cluster_unlock(s.c);
  addr[sizeof(addr) - 1] = 0;
  int fd = connect_peer_ex(s.c, addr, s.c->repl_connect_timeout_ms, s.c->peer_rpc_io_timeout_ms, nullptr);
  if (fd < 0)
    return send_fail(s, ERR_QUORUM_TIMEOUT, "no peer connection (ensure_peer_fd failed before any chunk was sent)");
  s.p->rpc_fd = fd;
  s.p->rpc_failed = 0;
  s.p->max_payload.store(0);  // a fresh connection: the follower states its limit again
  return 0;
}

// Reads and drops n acknowledgements: 0, or -1 when the stream broke.
int drain_acks(int fd, uint32_t n) {
  // The contents are dropped without being interpreted, so any term or position they carry has no
  // effect. What matters is that the connection is left at the start of the next frame.
  uint8_t scratch[SNAPSHOT_REPLY_BYTES];
  for (uint32_t i = 0; i < n; i++)
    if (snapshot_recv_resp_fd(fd, scratch) != 0) return -1;
  return 0;
}

// The stream over the follower's fabric connection: a window of 1 until the first chunk is acknowledged, then 16.
uint32_t stream_socket(Send& s) {
  if (ensure_peer_fd(s) != 0) return *s.status;
  int fd = s.p->rpc_fd;
  uint64_t total = s.e->total, cap = send_cap(s), offset = 0;
  uint32_t io_ms = s.c->peer_rpc_io_timeout_ms != 0 ? s.c->peer_rpc_io_timeout_ms : DEFAULT_IO_TIMEOUT_MS;
  Slot ring[SNAPSHOT_WINDOW_MAX];
  // Starting with one chunk lets a follower refuse the install, for example over its chain mode,
  // before a whole window of data is on its way. The first accepted chunk opens the window.
  uint32_t head = 0, inflight = 0, window = 1;
  uint64_t sends = 0;
  for (uint64_t acks = 0; acks <= cap; acks++) {  // each turn reads one acknowledgement
    while (inflight < window && offset < total) {
      // Counts chunks sent, while the outer loop counts acknowledgements. Chunks whose replies are
      // drained after a resume use up sends but no turn of that loop.
      if (++sends > cap)
        return send_fail(s, ERR_QUORUM_TIMEOUT,
                         "progress bound exceeded (repeated resumes hit the anti-DoS iteration cap)");
      if (!leads_in(s.c, s.term))
        return send_fail(s, ERR_WRONG_MODE, "leadership lost (stepped down or term changed) during the install");
      uint32_t len = uint32_t(total - offset < s.chunk ? total - offset : s.chunk);
      if (load_chunk(s, offset, len) != 0) return *s.status;
      uint8_t last = offset + len == total ? 1 : 0;
      if (write_all(fd, s.frame, WIRE_HEADER_SIZE + SNAPSHOT_CHUNK_HEADER_BYTES + len) != 0) {
        int err = errno;
        char text[96];
        if (err != 0)
          snprintf(text, sizeof(text), "errno=%d (%s)", err, strerror(err));
        else
          snprintf(text, sizeof(text), "no errno (TLS-layer failure)");
        ledger_log_message(LOG_LEVEL_WARN, "cluster", "snapshot_chunk_send_failed",
                           "[cluster] snapshot chunk write failed: off=%llu len=%u last=%u %s — the follower is "
                           "connected but not taking the bytes\n",
                           (unsigned long long)offset, len, unsigned(last), text);
        return send_fail(s, ERR_QUORUM_TIMEOUT, "chunk SEND failed (write to the follower's socket)");
      }
      // The new entry goes behind the oldest unanswered one, wrapping round: with 16 places, head
      // 14 and 3 in flight it lands in (14 + 3) % 16 = 1. The window never exceeds the ring size,
      // so no unanswered entry is overwritten.
      ring[(head + inflight) % SNAPSHOT_WINDOW_MAX] = Slot{offset, len, last};
      inflight++;
      offset += len;
    }
    // Nothing is in flight after filling, so all bytes were sent and answered and still no reply
    // reported the full length. The loop leaves for the failure below.
    if (inflight == 0) break;
    Slot slot = ring[head];
    head = (head + 1) % SNAPSHOT_WINDOW_MAX;
    inflight--;
    uint8_t raw[SNAPSHOT_REPLY_BYTES];
    // The longer timeout applies to this one reply and is put back right after, before the result
    // is looked at, because the connection is kept for later requests.
    if (slot.last) set_recv_timeout(fd, LAST_CHUNK_ACK_TIMEOUT_MS);
    uint32_t rc = snapshot_recv_resp_fd(fd, raw);
    if (slot.last) set_recv_timeout(fd, io_ms);
    if (rc != 0)
      return send_fail(s, ERR_QUORUM_TIMEOUT,
                       "chunk ACK not received (follower did not respond within peer_rpc_io_timeout_ms)");
    uint64_t resume = 0;
    switch (handle_ack(s, raw, slot, &resume)) {
      case ACK_DONE:
        // The answers still owed belong to this stream: left unread they would be taken for the next request's.
        if (drain_acks(fd, inflight) != 0) close_peer_fd(s.p);
        return 0;
      case ACK_MORE:
        window = SNAPSHOT_WINDOW_MAX;
        break;
      case ACK_RESUME:
        // The chunks already sent beyond the gap will still be answered. Those replies must be
        // consumed first, or they would be matched to the chunks sent again from the resume
        // offset.
        if (drain_acks(fd, inflight) != 0)
          return send_fail(s, ERR_QUORUM_TIMEOUT, "lost the response stream while draining after an offset mismatch");
        // The head stays where it is: with nothing in flight the next entry is written at head
        // itself, so the order still holds.
        inflight = 0;
        offset = resume;
        window = SNAPSHOT_WINDOW_MAX;
        break;
      case ACK_FAIL:
        return *s.status;
    }
  }
  return send_fail(s, ERR_QUORUM_TIMEOUT,
                   "follower acked every chunk without completing the install (protocol violation)");
}

// Step 2: 0 to go on, else the failure status (with why set).
uint32_t check_chain_mode(ClusterState* c, uint32_t peer, ClusterPeer* p, uint64_t term, uint8_t mine, uint32_t* status,
                          char* why, size_t why_size) {
  // Zero means the follower has not stated a mode, and the first chunk then serves as the test.
  // Only a known, different mode leads to a probe or a skip, which saves building a snapshot that
  // would be refused.
  uint32_t seen = p->chain_mode_seen.load();
  if (seen == 0 || seen == mine) return 0;
  uint64_t now = ledger_now_ms();
  // An old record may be out of date if the follower was restarted in another mode, so it is asked
  // again with an empty chunk. While the record is fresh, the install is skipped without any
  // traffic.
  if (now > p->chain_mode_seen_ms + CHAIN_MODE_SEEN_FRESH_MS) {
    if (!leads_in(c, term))
      return fail(status, why, why_size, ERR_WRONG_MODE, "not leader for the worker's term before the mode probe");
    uint8_t frame[WIRE_HEADER_SIZE + SNAPSHOT_CHUNK_HEADER_BYTES];
    seal_chunk(frame, term, nullptr, 0, 0, c->node_id, mine, cluster_own_key_format(c));
    uint8_t reply[REPLY_FRAME_BYTES];
    uint32_t reply_len = 0;
    int rc = do_rpc_peer(c, peer, frame, frame + WIRE_HEADER_SIZE, reply, sizeof(reply), &reply_len);
    const uint8_t* raw = rc == 0 ? reply_payload(reply, reply_len) : nullptr;
    if (raw == nullptr)
      return fail(status, why, why_size, ERR_QUORUM_TIMEOUT, "chain-mode probe got no reply (no snapshot built)");
    c->snapshot_chain_mode_probes_total.fetch_add(1);
    // Updates chain_mode_seen from the reply, which is why the value is read again below. A
    // refusal is also counted and logged in there, so the return for it does neither.
    int refused = snapshot_resp_chain_mode(c, peer, raw);
    Reply r = decode_reply(raw);
    if (r.success == 0) cluster_note_snapshot_response_ex(c, p->node_id, r.term, 0, r.code, r.index, nullptr, 0);
    if (r.term > term)
      return fail(status, why, why_size, ERR_WRONG_MODE,
                  "follower answered the chain-mode probe with a HIGHER term -- this node is no longer leader (no "
                  "snapshot built)");
    if (refused != 0)
      return fail(status, why, why_size, ERR_CONFIG,
                  "peer still runs another wal_chain_mode (probe refused; no snapshot built)");
    seen = p->chain_mode_seen.load();
    if (seen == 0 || seen == mine) return 0;
  }
  c->snapshot_install_skipped_chain_mode_total.fetch_add(1);
  // Logged once per mode value: snapshot_resp_chain_mode uses the same field, so a mismatch
  // reported by one of them is not repeated by the other on each replica cycle.
  if (p->snapshot_mode_logged != seen) {
    p->snapshot_mode_logged = seen;
    ledger_log_message(LOG_LEVEL_WARN, "cluster", "snapshot_install_skipped_chain_mode",
                       "[cluster] follower=%u needs a snapshot install but runs wal_chain_mode=%u and this leader %u: "
                       "it would refuse the snapshot (the mode is fixed per data directory), so none is built or "
                       "sent. It stays behind until it runs %u: wipe its data directory (and wal_dir) and restart it "
                       "in that mode",
                       p->node_id, mode_value(seen), mode_value(mine), mode_value(mine));
  }
  return fail(status, why, why_size, ERR_CONFIG, "peer runs another wal_chain_mode: it would refuse the snapshot");
}

// A directory that exists already counts as success. One level is made per call, so the parent has
// to be made first.
int make_dir(const char* path) { return mkdir(path, 0700) == 0 || errno == EEXIST ? 0 : -1; }

// Step 4: the directory whose state_snapshot.dat is shipped (dir_out, at least SHIP_PATH_MAX bytes).
void choose_snapshot_dir(ClusterState* c, char* dir_out) {
  const NodeConfig& cfg = c->config;
  // The periodic snapshot's directory is the answer until a build succeeds or an earlier one can
  // be reused, so each early return and each failed build below still leaves a usable path.
  snprintf(dir_out, SHIP_PATH_MAX, "%s", cfg.snapshot_dir[0] != 0 ? cfg.snapshot_dir : cfg.data_dir);
  const ClusterEngineHooks& h = c->engine_hooks;
  if (h.build_shipping_snapshot == nullptr) return;  // no engine to build from: the periodic snapshot goes out
  char runtime[SHIP_PATH_MAX], ship[SHIP_PATH_MAX];
  int n = snprintf(ship, sizeof(ship), "%s/runtime/ship_snapshot", cfg.data_dir);
  if (n < 0 || size_t(n) >= sizeof(ship)) return;
  snprintf(runtime, sizeof(runtime), "%s/runtime", cfg.data_dir);
  uint64_t generation = h.install_generation != nullptr ? h.install_generation(h.ctx) : 0;
  int uncovered = h.snapshot_ships_uncovered != nullptr && h.snapshot_ships_uncovered(h.ctx) != 0 ? 1 : 0;
  uint64_t seq = c->snapshot_index;
  // Held across the build on purpose: two followers that need a snapshot at once share one
  // directory, so the second waits and then finds the first one's result reusable instead of
  // writing over it.
  pthread_mutex_lock(&c->ship_build_mutex);
  if (cluster_ship_build_reusable(c->ship_build_seq, c->ship_build_generation, c->ship_build_uncovered, seq, generation,
                                  uncovered) != 0) {
    snprintf(dir_out, SHIP_PATH_MAX, "%s", ship);
  } else {
    c->ship_snapshot_builds_total.fetch_add(1);
    int rc = make_dir(runtime) == 0 && make_dir(ship) == 0 ? h.build_shipping_snapshot(h.ctx, ship) : -1;
    if (rc == 0) {
      // The key is the position, generation and coverage read before the build. If any of them
      // moves meanwhile, the next call sees a mismatch and builds again.
      c->ship_build_seq = seq;
      c->ship_build_generation = generation;
      c->ship_build_uncovered = uint8_t(uncovered);
      snprintf(dir_out, SHIP_PATH_MAX, "%s", ship);
    } else {
      // The build may have left the directory half written, so the old key must not match any
      // more. Zero cannot match, because cluster_ship_build_reusable refuses sequence 0.
      c->ship_build_seq = 0;
      if (rc == -2)
        ledger_log_message(LOG_LEVEL_WARN, "cluster", "ship_snapshot_dedup_unusable",
                           "[cluster] the periodic snapshot (snapshot_seq=%llu) carries an unusable dedup deadline "
                           "section, so no self-contained snapshot was built for the joining peer; sending the "
                           "periodic artifact, which the joiner resolves as dedup-UNCOVERED (fail closed) and which "
                           "keeps it ineligible for promotion until a checkpoint with a valid section is shipped. "
                           "Check this node's storage (dedup_expiry_section_bad)\n",
                           (unsigned long long)seq);
      else
        ledger_log_message(LOG_LEVEL_WARN, "cluster", "ship_snapshot_build_failed",
                           "[cluster] could not build a self-contained snapshot for a joining peer "
                           "(snapshot_seq=%llu); sending the periodic artifact, which omits the cold tier — the "
                           "joiner will install with incomplete dedup coverage and stay ineligible for promotion "
                           "until it catches up\n",
                           (unsigned long long)seq);
    }
  }
  pthread_mutex_unlock(&c->ship_build_mutex);
}

void cache_release_entry(ClusterShipCache* e) {
  // The subtraction returns the count before it, so 1 marks the last holder, which closes the file
  // and frees the entry. Null is accepted, since the cache may have been empty.
  if (e == nullptr || e->refs.fetch_sub(1) != 1) return;
  if (e->fd >= 0) close(e->fd);
  delete e;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// The shipping cache.

ClusterShipCache* snapshot_cache_acquire(ClusterState* c, const char* dir) {
  // Returns an entry with a reference for the caller, to be given back through
  // snapshot_cache_release, or null when the file cannot be opened. The mutex covers the check and
  // the opening, so concurrent senders end up sharing one descriptor.
  if (c == nullptr || dir == nullptr) return nullptr;
  char path[SHIP_PATH_MAX + 32];
  snprintf(path, sizeof(path), "%s/state_snapshot.dat", dir);
  struct stat st {};
  bool present = stat(path, &st) == 0;
  uint64_t position = c->snapshot_index;
  pthread_mutex_lock(&c->ship_cache_mutex);
  ClusterShipCache* e = c->ship_cache;
  // Reuse needs both the same recorded position and the same file: device, inode, modification
  // time and size. A snapshot replaced by a rename changes the inode even when its size is equal.
  // Position 0 means none is recorded and forces a fresh open.
  if (present && e != nullptr && position != 0 && e->seq == position && e->dev == uint64_t(st.st_dev) &&
      e->ino == uint64_t(st.st_ino) && e->mtime_s == int64_t(st.st_mtim.tv_sec) &&
      e->mtime_ns == int64_t(st.st_mtim.tv_nsec) && e->size == uint64_t(st.st_size)) {
    e->refs.fetch_add(1);
    pthread_mutex_unlock(&c->ship_cache_mutex);
    return e;
  }
  int fd = -1;
  uint64_t total = 0, seq = 0, term = 0;
  struct stat opened {};
  // On failure the previous entry stays in the cache with its reference; it is compared with the
  // file again before anyone gets it.
  if (snapshot_store_open_for_stream(dir, &fd, &total, &seq, &term) != 0 || fd < 0 || fstat(fd, &opened) != 0) {
    if (fd >= 0) close(fd);
    pthread_mutex_unlock(&c->ship_cache_mutex);
    return nullptr;
  }
  ClusterShipCache* fresh = new (std::nothrow) ClusterShipCache();
  if (fresh == nullptr) {
    close(fd);
    pthread_mutex_unlock(&c->ship_cache_mutex);
    return nullptr;
  }
  fresh->fd = fd;
  fresh->total = total;
  fresh->seq = seq;
  fresh->term = term;
  // The identity of the file the descriptor holds, so that a file replaced meanwhile is never taken for it.
  fresh->dev = uint64_t(opened.st_dev);
  fresh->ino = uint64_t(opened.st_ino);
  fresh->mtime_s = int64_t(opened.st_mtim.tv_sec);
  fresh->mtime_ns = int64_t(opened.st_mtim.tv_nsec);
  fresh->size = uint64_t(opened.st_size);
  // Two holders from the start: the cache itself and the caller. The count is set before the entry
  // is published.
  fresh->refs.store(2);
  c->ship_cache = fresh;
  pthread_mutex_unlock(&c->ship_cache_mutex);
  cache_release_entry(e);  // a sender still streaming the old descriptor keeps it open
  return fresh;
}

void snapshot_cache_release(ClusterShipCache* entry) { cache_release_entry(entry); }

// Takes the entry out under the mutex and drops the cache's reference after it. Senders in the
// middle of a stream hold their own reference and finish on the old file; the next acquire opens
// the current one.
void cluster_snapshot_cache_invalidate(ClusterState* c) {
  if (c == nullptr) return;
  pthread_mutex_lock(&c->ship_cache_mutex);
  ClusterShipCache* e = c->ship_cache;
  c->ship_cache = nullptr;
  pthread_mutex_unlock(&c->ship_cache_mutex);
  cache_release_entry(e);
}

void cluster_note_snapshot_position(ClusterState* c, uint64_t seq, uint64_t term) {
  if (c == nullptr) return;
  // Until sync_ready is set the fields are written without the cluster lock; afterwards both
  // change together under it.
  if (!c->sync_ready) {
    c->snapshot_index = seq;
    c->snapshot_term = term;
    return;
  }
  cluster_lock(c, __LINE__);
  c->snapshot_index = seq;
  c->snapshot_term = term;
  cluster_unlock(c);
}

void cluster_snapshot_state_destroy(ClusterState* c) { cluster_snapshot_cache_invalidate(c); }

int cluster_ship_build_reusable(uint64_t cached_seq, uint64_t cached_generation, int cached_uncovered, uint64_t seq,
                                uint64_t generation, int uncovered) {
  // Coverage is compared as yes or no, so 1 and 5 are equal while 0 and 1 are not. For example,
  // position 900, generation 2 and covered matches only the same three values; an install that
  // raises the generation to 3 forces a new build even at 900.
  return seq != 0 && cached_seq == seq && cached_generation == generation && (cached_uncovered != 0) == (uncovered != 0)
             ? 1
             : 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Replies.

uint32_t snapshot_recv_resp_fd(int fd, uint8_t out[SNAPSHOT_REPLY_BYTES]) {
  // Reads exactly one frame. Any failure may leave the connection in the middle of a frame, so a
  // caller that gets non-zero must not read further replies from it.
  uint8_t raw[WIRE_HEADER_SIZE];
  if (fd < 0 || recv_exact(fd, raw, sizeof(raw)) != 0) return ERR_QUORUM_TIMEOUT;
  WireHeader h;
  wire_header_decode(raw, &h);
  if (!wire_hdr_valid(&h) || h.msg_type != MSG_REPLY_INSTALL_SNAPSHOT || h.payload_len < SNAPSHOT_REPLY_BYTES)
    return ERR_QUORUM_TIMEOUT;
  if (recv_exact(fd, out, SNAPSHOT_REPLY_BYTES) != 0) return ERR_QUORUM_TIMEOUT;
  uint8_t scratch[DISCARD_SLICE];
  // A longer payload is read to its end so that the next header starts where it is expected. A
  // payload of 700 bytes leaves 540 after the 160 that are kept, dropped as 512 and then 28.
  for (uint32_t left = h.payload_len - SNAPSHOT_REPLY_BYTES; left > 0;) {  // bounded by the header's length
    uint32_t n = left < DISCARD_SLICE ? left : DISCARD_SLICE;
    if (recv_exact(fd, scratch, n) != 0) return ERR_QUORUM_TIMEOUT;
    left -= n;
  }
  return 0;
}

// Does two jobs: it records the mode of whatever reply it is given, stamped with the time that
// check_chain_mode measures freshness from, and it returns 1 only for a refusal over the mode. A
// mode byte of 0 leaves the old record as it was.
int snapshot_resp_chain_mode(ClusterState* c, uint32_t peer, const uint8_t reply[SNAPSHOT_REPLY_BYTES]) {
  if (c == nullptr || reply == nullptr || peer >= LEDGER_MAX_NODES) return 0;
  ClusterPeer* p = &c->peers[peer];
  uint8_t mode = reply[26];
  if (mode != 0) {
    p->chain_mode_seen.store(mode);
    p->chain_mode_seen_ms = ledger_now_ms();
  }
  if (reply[24] != 0 || reply[25] != SNAPSHOT_CODE_CHAIN_MODE) return 0;
  c->snapshot_install_skipped_chain_mode_total.fetch_add(1);
  if (mode != p->snapshot_mode_logged) {
    p->snapshot_mode_logged = mode;
    uint32_t mine = mode_value(own_wire_mode(c));
    ledger_log_message(LOG_LEVEL_WARN, "cluster", "snapshot_install_skipped_chain_mode",
                       "[cluster] follower=%u refused the first chunk of an install: it runs wal_chain_mode=%u, this "
                       "leader %u (the mode is fixed per data directory). No install is built or sent to it while "
                       "that holds; it is re-checked every %llu s. It stays behind until it runs %u: wipe its data "
                       "directory (and wal_dir) and restart it in that mode",
                       p->node_id, mode_value(mode), mine, (unsigned long long)(CHAIN_MODE_RECHECK_MS / 1000), mine);
  }
  return 1;
}

void cluster_note_snapshot_response_ex(ClusterState* c, uint32_t follower_id, uint64_t reply_term, int success,
                                       uint32_t code, uint64_t snapshot_index, const uint64_t* lanes, int covered) {
  if (!usable(c)) return;
  // The counters rise before the follower is looked up, so a reply from a node that is no longer a
  // peer is still counted.
  if (success != 0 && covered != 0)
    c->snapshot_install_covered_total.fetch_add(1);
  else if (success != 0)
    c->snapshot_install_success_total.fetch_add(1);
  else
    c->snapshot_install_failure_total.fetch_add(1);
  uint64_t now = ledger_now_ms();
  cluster_lock(c, __LINE__);
  // The higher term is persisted before this node steps down in memory. When that fails, the node
  // is marked faulty instead, so it does not act in a term it could forget on restart.
  if (reply_term > c->current_term.load()) {
    if (cluster_persist_raft_state(c, reply_term, 0) != 0)
      cluster_mark_raft_meta_fault_locked(c);
    else
      cluster_become_follower_locked_inner(c, reply_term, 0, "cluster_note_snapshot_response");
  }
  uint32_t index = 0;
  ClusterPeer* p = peer_by_node_locked(c, follower_id, &index);
  if (p != nullptr) {
    p->heard = 1;
    p->last_heard_ms = now;
    bool one_lane = single_lane(c);
    if (success != 0) {
      // Ties the follower's positions to the current term. cluster_send_snapshot trusts the
      // reported applied position for skipping a transfer only while this matches.
      if (reply_term == c->current_term.load()) p->install_term = reply_term;
      if (covered != 0) {
        // The match and applied positions are only raised, because a follower that skipped the
        // install may already be past the snapshot. With several lanes one snapshot index says
        // nothing about a single lane, so they are left alone.
        if (one_lane) {
          cluster_atomic_raise(p->match_index[0], snapshot_index);
          cluster_atomic_raise(p->applied_seq[0], snapshot_index);
          p->next_index[0].store(snapshot_index + 1);
        }
      } else {
        // Its history below the snapshot is missing until a full-copy sync completes.
        p->node_flags &= ~uint32_t(CLUSTER_JOIN_HISTORY_OK);
        // After a real install the positions are overwritten, even downwards, since the follower's
        // state was replaced. On a single lane a missing value falls back to the snapshot index:
        // lanes[0] = 0 with index 500 gives match 500 and next 501. With several lanes a reported
        // 0 stays 0 and next becomes 1.
        for (uint32_t lane = 0; lane < CLUSTER_LANES; lane++) {
          uint64_t v = lanes != nullptr ? lanes[lane] : 0;
          if (lane == 0 && v == 0 && (lanes == nullptr || one_lane)) v = snapshot_index;
          p->match_index[lane].store(v);
          p->applied_seq[lane].store(v);
          p->next_index[lane].store(v + 1);
        }
        cluster_chain_guard_reset_peer_locked(c, index);
      }
      // The time is taken for the first successful reply only; later ones leave it unchanged.
      if (c->snapshot_installed_any == 0) {
        c->snapshot_installed_any = 1;
        c->snapshot_first_install_ms = now;
      }
    } else if (code == SNAPSHOT_CODE_STALE_TERM) {
      p->next_index[0].store(snapshot_index + 1);
    }
  }
  cluster_unlock(c);
}

// The plain form for replies to a completed or refused install; it does not mark the success as
// covered.
void cluster_note_snapshot_response(ClusterState* c, uint32_t follower_id, uint64_t reply_term, int success,
                                    uint32_t code, uint64_t snapshot_index, const uint64_t* lanes) {
  cluster_note_snapshot_response_ex(c, follower_id, reply_term, success, code, snapshot_index, lanes, 0);
}

// ---------------------------------------------------------------------------------------------------------------
// The send.

int cluster_send_snapshot(ClusterState* c, uint32_t peer, uint64_t term, uint32_t* status, char* why, size_t why_size) {
  // Returns 1 when the stream ended with the follower holding the snapshot, 2 when nothing had to
  // be streamed, and 0 otherwise, with status and why telling the reason. The cheap refusals come
  // before the build. The peer's connection is used without taking its rpc_mutex here, so the
  // caller has to hold it.
  uint32_t ignored = 0;
  if (status == nullptr) status = &ignored;
  *status = 0;
  if (why != nullptr && why_size != 0) why[0] = 0;
  if (!usable(c) || peer >= LEDGER_MAX_NODES) {
    fail(status, why, why_size, ERR_CONFIG, "peer_index_out_of_range");
    return 0;
  }
  ClusterPeer* p = &c->peers[peer];
  // 1. Key format.
  uint8_t own_key = cluster_own_key_format(c);
  // A format code of 0 means the follower has not stated one, and the send goes on.
  if (p->key_format_code != 0 && p->key_format_code != own_key) {
    fail(status, why, why_size, ERR_CONFIG, "peer states another idempotency key format (no snapshot built)");
    return 0;
  }
  // 2. Chain mode.
  uint8_t mine = own_wire_mode(c);
  if (check_chain_mode(c, peer, p, term, mine, status, why, why_size) != 0) return 0;
  // 3. Leadership.
  if (!leads_in(c, term)) {
    fail(status, why, why_size, ERR_WRONG_MODE,
         "not leader for the worker's term before the build (stepped down or term changed)");
    return 0;
  }
  // 4 and 5. The file and its stream.
  char dir[SHIP_PATH_MAX];
  choose_snapshot_dir(c, dir);
  ClusterShipCache* e = snapshot_cache_acquire(c, dir);
  if (e == nullptr) {
    fail(status, why, why_size, ERR_DISK_WRITE, "the snapshot could not be opened for streaming");
    return 0;
  }
  // Gives the reference back on each return below, so a new early exit needs no release of its
  // own.
  struct Release {
    ClusterShipCache* e;
    ~Release() { cache_release_entry(e); }
  } release{e};
  // 6. Covered already (single-lane nodes only).
  uint64_t applied = p->applied_seq[0].load();
  // Looked at after the build because the follower may have caught up by ordinary replication
  // while it ran. The position counts only if it was confirmed in the current term and no snapshot
  // is pending for this peer.
  if (single_lane(c) && p->install_term == c->current_term.load() && p->snapshot_pending == 0 && applied >= e->seq) {
    c->snapshot_install_covered_total.fetch_add(1);
    ledger_log_message(LOG_LEVEL_INFO, "cluster", "snapshot_send_covered",
                       "[cluster] follower=%u reported applied %llu, already at or past snapshot_index=%llu after the "
                       "build: not streaming it\n",
                       p->node_id, (unsigned long long)applied, (unsigned long long)e->seq);
    if (why != nullptr && why_size != 0)
      snprintf(why, why_size, "peer reported applied past the snapshot: nothing streamed");
    return 2;
  }
  // 7. A snapshot far behind the commit leaves a long replay after it.
  uint64_t commit = c->commit_index.load();
  // The margin is added to the snapshot's side so that a commit below the snapshot cannot wrap
  // round. A snapshot at 50000 stays quiet at commit 150000 and warns at 150001.
  if (commit > e->seq + BOUNDARY_LAG_WARN)
    ledger_log_message(LOG_LEVEL_WARN, "cluster", "snapshot_boundary_lag",
                       "[cluster] shipping snapshot at seq=%llu while commit=%llu (%llu batches behind): the follower "
                       "must AE-replay the gap after the transfer. Check that periodic checkpoints are succeeding.\n",
                       (unsigned long long)e->seq, (unsigned long long)commit, (unsigned long long)(commit - e->seq));
  // 8. Stream.
  if (e->total == 0) return 0;
  // The values follow the declaration order of Send, so a new field must be placed in both. The
  // chunk size is read once here: the buffer below is sized from it, and a test that changes the
  // switch mid-stream does not affect this send.
  Send s{c, peer, p, term, mine, own_key, e, chunk_bytes(), nullptr, status, why, why_size};
  s.frame = static_cast<uint8_t*>(malloc(WIRE_HEADER_SIZE + SNAPSHOT_CHUNK_HEADER_BYTES + s.chunk));
  if (s.frame == nullptr) {
    fail(status, why, why_size, ERR_CAPACITY, "out of memory for the chunk buffer");
    return 0;
  }
  cluster_lock(c, __LINE__);
  bool simulated = c->rpc_hook != nullptr;
  cluster_unlock(c);
  uint32_t rc = simulated ? stream_simulated(s) : stream_socket(s);
  free(s.frame);
  if (rc != 0) {
    // Replies to chunks already sent may still be on their way, and the next request on this
    // connection would read them as its own. Closing it makes the next send dial afresh; over the
    // simulated transport without a descriptor this does nothing.
    close_peer_fd(p);
    return 0;
  }
  return 1;
}

// ---------------------------------------------------------------------------------------------------------------
// The install hold (follower side).

void cluster_note_snapshot_install_activity(ClusterState* c) {
  // Called repeatedly during an install: each call moves the activity time forward, while the
  // exchange reports the first one, so the message appears once per install and is written outside
  // the lock.
  if (!usable(c)) return;
  uint64_t now = ledger_now_ms();
  cluster_lock(c, __LINE__);
  c->snapshot_install_start_ms = now;
  bool was_set = c->snapshot_install_active.exchange(1) != 0;
  cluster_unlock(c);
  if (!was_set)
    ledger_log_message(LOG_LEVEL_INFO, "cluster", "install_candidacy_hold",
                       "[cluster] snapshot install in progress — suppressing candidacy until it completes (a "
                       "mid-install node cannot lead, and campaigning would knock down the leader feeding it)\n");
}

namespace {

// Clears the hold and its activity time: whether it was set.
bool clear_install_hold(ClusterState* c) {
  // Flag and time change under one lock, so no holder of that lock sees a cleared hold with an old
  // activity time.
  cluster_lock(c, __LINE__);
  bool was_set = c->snapshot_install_active.exchange(0) != 0;
  c->snapshot_install_start_ms = 0;
  cluster_unlock(c);
  return was_set;
}

}  // namespace

void cluster_release_snapshot_install_hold(ClusterState* c) {
  // For an install that ended without replacing any state. When no hold was set it does nothing,
  // so it can be called on several exit paths.
  if (usable(c) && clear_install_hold(c))
    ledger_log_message(LOG_LEVEL_INFO, "cluster", "install_candidacy_release",
                       "[cluster] snapshot install did not proceed — candidacy re-enabled (no state was installed)\n");
}

void cluster_note_snapshot_install_done(ClusterState* c) {
  if (!usable(c)) return;
  if (clear_install_hold(c))
    ledger_log_message(LOG_LEVEL_INFO, "cluster", "install_candidacy_release",
                       "[cluster] snapshot install finished — candidacy re-enabled\n");
  // Armed whether or not a hold was set, and after the hold is cleared. The generation is read
  // back for the log line.
  cluster_ae_trace_arm(c);
  ledger_log_message(LOG_LEVEL_INFO, "cluster", "post_install_ae_armed",
                     "[cluster] post-install AE trace armed (generation=%llu) — the next AppendEntries will report "
                     "each stage it reaches\n",
                     (unsigned long long)c->ae_trace_generation.load());
}

void cluster_snapshot_reply_values(ClusterState* c, uint64_t out[16]) {
  // Clears all 16 places first, so lanes this node does not have are reported as 0.
  memset(out, 0, 16 * sizeof(uint64_t));
  if (c == nullptr) return;
  uint32_t lanes = cluster_position_lanes(c);
  for (uint32_t lane = 0; lane < lanes && lane < 16; lane++)
    out[lane] = c->lane_applied[lane].load();
  // On a single lane the lane counter may still be 0 while the node has an applied position, so
  // that one is reported instead. With several lanes a 0 stays, since the global position is not a
  // lane position.
  if (lanes == 1 && out[0] == 0) out[0] = c->apply_index.load();
}

// ---------------------------------------------------------------------------------------------------------------
// Metrics and test switches.

void cluster_metrics_fill_snapshot(const ClusterState* c, ClusterMetrics* out) {
  if (c == nullptr || out == nullptr) return;
  out->snapshot_install_success_total = c->snapshot_install_success_total.load();
  out->snapshot_install_failure_total = c->snapshot_install_failure_total.load();
  out->snapshot_install_covered_total = c->snapshot_install_covered_total.load();
  out->snapshot_force_deferred_total = c->snapshot_force_deferred_total.load();
}

// Takes effect with the next send; one that is running keeps its chunk size.
void cluster_test_set_snapshot_chunk_bytes(uint32_t bytes) { g_test_chunk_bytes.store(bytes); }

uint32_t cluster_test_send_snapshot(ClusterState* c, uint32_t peer, char* why, size_t why_size) {
  if (why != nullptr && why_size != 0) why[0] = 0;
  uint32_t status = 0;
  if (!usable(c)) return fail(&status, why, why_size, ERR_CONFIG, "peer_index_out_of_range");
  // The peer count is read under the lock, so a slot that is within the array but not in use is
  // refused as well.
  cluster_lock(c, __LINE__);
  uint32_t count = c->peer_count;
  cluster_unlock(c);
  if (peer >= count || peer >= LEDGER_MAX_NODES)
    return fail(&status, why, why_size, ERR_CONFIG, "peer_index_out_of_range");
  if (cluster_engine_replay_hole_seq(c) != 0)
    return fail(&status, why, why_size, ERR_INVARIANT_VIOLATED, "replay_hole_latched");
  if (cluster_engine_control_diverged(c))
    return fail(&status, why, why_size, ERR_INVARIANT_VIOLATED, "control_account_diverged");
  // Taken here because cluster_send_snapshot does not take it: two users of one connection would
  // read each other's replies.
  pthread_mutex_lock(&c->peers[peer].rpc_mutex);
  // The current term is passed, so the term check alone cannot fail at the start; on a node that
  // is not leader the role check still refuses the send with a wrong-mode status.
  cluster_send_snapshot(c, peer, c->current_term.load(), &status, why, why_size);
  pthread_mutex_unlock(&c->peers[peer].rpc_mutex);
  return status;
}
