// The joiner's connection to a warm-join source: the connect (name resolution on a detached thread, TLS when the
// node asks for it) and one request and reply over it, for the join and for the full-copy sync.
// Invariant: a reply is handed out only whole and with a good CRC; any send, receive or CRC failure closes the
// connection (TLS session first) and leaves the descriptor at -1. Nothing here retries.
// Called by the warm-join driver (mig_client_rpc and mig_client_apply as its MigJoinOps) and the full-copy sync.
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include <vector>

#include "cluster/ledger_cluster.h"
#include "cluster/ledger_migrate.h"
#include "cluster/ledger_migrate_engine.h"
#include "foundation/ledger_config.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_wire.h"
#include "net/ledger_tls.h"
#include "wal/ledger_wal_record.h"
#include "wal/wal.h"

namespace {

constexpr uint32_t MIG_DEFAULT_TIMEOUT_MS = 5000;
constexpr uint32_t MIG_RESOLVE_WAIT_MS = 5000;
constexpr size_t MIG_HOST_MAX = 95;
constexpr size_t MIG_PORT_MAX = 15;
constexpr uint32_t MIG_IO_EINTR_MAX = 1000;

// The block the connecting thread and its resolver share; whichever side finishes last frees it.
struct MigDnsRequest {
  std::mutex mutex;
  std::condition_variable cond;
  char host[MIG_HOST_MAX + 1];
  char port[MIG_PORT_MAX + 1];
  addrinfo* result = nullptr;
  int rc = 0;
  bool done = false;
  bool abandoned = false;
};

void* mig_dns_worker(void* arg) {
  MigDnsRequest* request = static_cast<MigDnsRequest*>(arg);
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  int rc = getaddrinfo(request->host, request->port, &hints, &result);
  bool abandoned;
  {
    std::lock_guard<std::mutex> lock(request->mutex);
    request->result = result;
    request->rc = rc;
    request->done = true;
    abandoned = request->abandoned;
    request->cond.notify_all();
  }
  if (abandoned) {
    if (result != nullptr) freeaddrinfo(result);
    delete request;
  }
  return nullptr;
}

// The addresses of host:port, or null when they could not be had within the wait.
addrinfo* mig_resolve(const char* host, const char* port) {
  MigDnsRequest* request = new (std::nothrow) MigDnsRequest();
  if (request == nullptr) return nullptr;
  snprintf(request->host, sizeof(request->host), "%s", host);
  snprintf(request->port, sizeof(request->port), "%s", port);
  pthread_attr_t attr;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0) {
    delete request;
    return nullptr;
  }
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  int started = pthread_create(&thread, &attr, mig_dns_worker, request);
  pthread_attr_destroy(&attr);
  if (started != 0) {
    delete request;
    return nullptr;
  }
  std::unique_lock<std::mutex> lock(request->mutex);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(MIG_RESOLVE_WAIT_MS);
  if (!request->cond.wait_until(lock, deadline, [request] { return request->done; })) {
    request->abandoned = true;  // the resolver frees the block and its answer when it returns
    return nullptr;
  }
  addrinfo* result = request->rc == 0 ? request->result : nullptr;
  if (request->rc != 0 && request->result != nullptr) freeaddrinfo(request->result);
  lock.unlock();
  delete request;
  return result;
}

const NodeConfig* tls_config_of(LedgerEngine* engine) {
  return engine != nullptr ? mig_join_engine_view(engine).config : nullptr;
}

// Through the descriptor's TLS session when it has one, else the socket itself.
bool mig_io_all(int fd, uint8_t* bytes, size_t length, bool writing) {
  size_t done = 0;
  uint32_t interrupted = 0;
  while (done < length) {
    ssize_t n = writing ? ledger_tls_write_fd(fd, bytes + done, length - done)
                        : ledger_tls_read_fd(fd, bytes + done, length - done);
    if (n == -2)
      n = writing ? send(fd, bytes + done, length - done, MSG_NOSIGNAL) : recv(fd, bytes + done, length - done, 0);
    if (n > 0) {
      done += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR && ++interrupted < MIG_IO_EINTR_MAX) continue;
    return false;  // closed, timed out (the socket's time-outs) or failed
  }
  return true;
}

// -1 any failure; -3 a reply that fails its CRC. Both close the connection.
int mig_exchange(LedgerEngine* tls_engine, int* fd, const char* address, uint32_t timeout_ms, uint8_t msg_type,
                 const uint8_t* payload, uint32_t length, uint8_t* reply, uint32_t capacity, uint8_t* reply_type) {
  if (fd == nullptr || address == nullptr || (payload == nullptr && length > 0) || (reply == nullptr && capacity > 0))
    return -1;
  if (*fd < 0) *fd = mig_client_connect(tls_engine, address, timeout_ms == 0 ? MIG_DEFAULT_TIMEOUT_MS : timeout_ms);
  if (*fd < 0) return -1;
  WireHeader header{WIRE_MAGIC, WIRE_VERSION, msg_type, 0, length, 0, 0, 0};
  uint8_t head[WIRE_HEADER_SIZE];
  wire_header_encode(&header, head);
  header.crc = wire_crc32(head, payload, length);
  wire_header_encode(&header, head);
  int rc = -1;
  WireHeader answer = {};
  if (mig_io_all(*fd, head, sizeof(head), true) &&
      (length == 0 || mig_io_all(*fd, const_cast<uint8_t*>(payload), length, true)) &&
      mig_io_all(*fd, head, sizeof(head), false)) {
    wire_header_decode(head, &answer);
    if (answer.magic == WIRE_MAGIC && answer.payload_len <= capacity &&
        (answer.payload_len == 0 || mig_io_all(*fd, reply, answer.payload_len, false))) {
      rc = wire_crc32(head, reply, answer.payload_len) == answer.crc ? int(answer.payload_len) : -3;
    }
  }
  if (rc < 0) {
    if (rc == -3)
      ledger_log_message(LOG_LEVEL_ERROR, "migrate", "migrate_reply_crc_mismatch",
                         "[migrate] reply type 0x%02x from %s fails its CRC; closing the connection\n",
                         unsigned(answer.msg_type), address);
    ledger_migrate_rpc_close(fd);
    return rc;
  }
  if (reply_type != nullptr) *reply_type = answer.msg_type;
  return rc;
}

// A data frame's item count as its writer stamped it: one record under a ledger id, the length-prefixed units of
// a batch kind, two per group of a grouped frame, none in a no-op, metadata or configuration frame.
uint32_t mig_frame_item_count(const MigFrameEntry* entry, const uint8_t* payload) {
  int32_t kind = entry->ledger_id;
  if (entry->frame_type != WAL_FRAME_TYPE_DATA || kind == TRANSFER_FRAME_KIND_NOOP) return 0;
  if (kind >= 0 || kind < TRANSFER_FRAME_KIND_RESERVED_LAST) return 1;
  uint32_t units = 0;
  for (uint64_t at = 0; at + 2 <= entry->payload_len; units++)
    at += 2 + uint64_t(get_u16le(payload + at));
  return kind == TRANSFER_FRAME_KIND_GROUPS ? 2 * units : units;
}

// The header the local log writes for the entry: lane 0, as a follower rebuilds a replicated frame's.
WalFrameHeader mig_frame_header(const MigFrameEntry* entry, const uint8_t* payload) {
  WalFrameHeader h{};
  h.magic = WAL_FRAME_MAGIC;
  h.version = WAL_FORMAT_VERSION;
  h.frame_type = entry->frame_type;
  h.lane = 0;
  h.batch_seq = entry->batch_seq;
  h.ledger_id = entry->ledger_id;
  h.count = mig_frame_item_count(entry, payload);
  h.payload_len = entry->payload_len;
  h.term = entry->term;
  h.global_seq = entry->global_seq;
  return h;
}

}  // namespace

int mig_client_connect(LedgerEngine* tls_engine, const char* address, uint32_t timeout_ms) {
  if (address == nullptr) return -1;
  const char* colon = strrchr(address, ':');
  if (colon == nullptr || colon == address || size_t(colon - address) > MIG_HOST_MAX) return -1;
  char host[MIG_HOST_MAX + 1];
  char port[MIG_PORT_MAX + 1];
  memcpy(host, address, size_t(colon - address));
  host[colon - address] = '\0';
  snprintf(port, sizeof(port), "%s", colon + 1);  // cut to 15 bytes
  addrinfo* addresses = mig_resolve(host, port);
  if (addresses == nullptr) return -1;
  timeval tv = {};
  tv.tv_sec = time_t(timeout_ms / 1000);
  tv.tv_usec = suseconds_t((timeout_ms % 1000) * 1000);
  int fd = -1;
  for (addrinfo* a = addresses; a != nullptr && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(addresses);
  if (fd < 0) return -1;
  char err[256] = {};
  if (ledger_tls_connect_fd(tls_config_of(tls_engine), host, fd, err, sizeof(err)) != 0) {
    ledger_log_message(LOG_LEVEL_ERROR, "migrate", "tls_connect_failed",
                       "[migrate] TLS handshake to migration source %s failed: %s\n", address,
                       err[0] != '\0' ? err : "unknown");
    ledger_tls_close_fd(fd);
    close(fd);
    return -1;
  }
  return fd;
}

int ledger_migrate_rpc(LedgerEngine* tls_engine, int* fd_inout, const char* address, uint32_t timeout_ms,
                       uint8_t msg_type, const uint8_t* payload, uint32_t length, uint8_t* reply, uint32_t capacity,
                       uint8_t* reply_type_out) {
  return mig_exchange(tls_engine, fd_inout, address, timeout_ms, msg_type, payload, length, reply, capacity,
                      reply_type_out);
}

void ledger_migrate_rpc_close(int* fd_inout) {
  if (fd_inout == nullptr || *fd_inout < 0) return;
  ledger_tls_close_fd(*fd_inout);
  close(*fd_inout);
  *fd_inout = -1;
}

int mig_client_rpc(void* conn, int kind, const uint8_t* request, uint32_t length, uint8_t* reply, uint32_t capacity) {
  MigSourceConn* c = static_cast<MigSourceConn*>(conn);
  if (c == nullptr || (kind != 1 && kind != 2)) return -1;
  uint8_t type = 0;
  int n =
      mig_exchange(c->tls_engine, &c->fd, c->address, c->timeout_ms,
                   kind == 1 ? MSG_MIGRATION_OFFER : MSG_MIGRATION_RANGE_PULL, request, length, reply, capacity, &type);
  if (n >= 0 && type == MSG_REPLY_ERROR) return -1;  // the connection stays usable
  return n;
}

int mig_client_apply(void* conn, const MigFrameEntry* entry, const uint8_t* payload) {
  MigSourceConn* c = static_cast<MigSourceConn*>(conn);
  if (c == nullptr || c->apply_engine == nullptr) return 0;
  MigJoinEngineView view = mig_join_engine_view(c->apply_engine);
  return view.apply != nullptr ? view.apply(c->apply_engine, entry, payload) : -1;
}

int mig_client_store(void* conn, const uint8_t* range, uint64_t length) {
  MigSourceConn* c = static_cast<MigSourceConn*>(conn);
  if (c == nullptr || (range == nullptr && length > 0)) return -3;
  MigJoinEngineView view = mig_join_engine_view(c->apply_engine != nullptr ? c->apply_engine : c->tls_engine);
  // Under storage encryption the source's CRC covers the sealed bytes, which do not travel.
  bool check_crc = view.config == nullptr || !view.config->storage_encryption_enabled;
  std::vector<WalFrameHeader> headers;
  std::vector<const uint8_t*> payloads;
  std::vector<uint32_t> lengths;
  // The driver walked the range already: every entry fits.
  for (uint64_t at = 0; at + MIG_FRAME_ENTRY_BYTES <= length;) {
    MigFrameEntry entry;
    mig_frame_entry_decode(range + at, &entry);
    const uint8_t* payload = range + at + MIG_FRAME_ENTRY_BYTES;
    WalFrameHeader header = mig_frame_header(&entry, payload);
    if (check_crc) {
      uint8_t bytes[WAL_FRAME_HEADER_SIZE];
      wal_frame_header_encode(&header, bytes);
      if (crc32_frame_bytes(bytes, payload, entry.payload_len, nullptr, 0) != entry.crc) {
        ledger_log_message(LOG_LEVEL_ERROR, "migrate", "migrate_frame_crc_mismatch",
                           "[migrate] frame gseq %llu from %s fails its CRC (%08x announced); nothing of its range "
                           "is applied\n",
                           static_cast<unsigned long long>(entry.global_seq), c->address, unsigned(entry.crc));
        return -3;
      }
    }
    headers.push_back(header);
    payloads.push_back(payload);
    lengths.push_back(entry.payload_len);
    at += MIG_FRAME_ENTRY_BYTES + entry.payload_len;
  }
  if (c->apply_engine == nullptr || headers.empty()) return 0;
  if (view.wal == nullptr) return -4;
  // In the log before any of it is applied: a restart replays it once, and replication finds it identical.
  int rc = wal_append_replica_frames_batch(view.wal, headers.data(), payloads.data(), lengths.data(),
                                           uint32_t(headers.size()), cluster_lane_commit_position(view.cluster, 0));
  if (rc != 0) {
    ledger_log_message(LOG_LEVEL_ERROR, "migrate", "migrate_range_append_failed",
                       "[migrate] appending gseq %llu..%llu from %s to the local WAL failed (rc=%d); nothing of that "
                       "range is applied\n",
                       static_cast<unsigned long long>(headers.front().global_seq),
                       static_cast<unsigned long long>(headers.back().global_seq), c->address, rc);
    return -4;
  }
  return 0;
}
