// Private to the client API server: the server object, the per-connection context and identity, and the calls
// between its parts (connection I/O, ingress, gates, completion) and out to the request families.
#pragma once

#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>

#include <atomic>
#include <mutex>

#include "engine/ledger_ingress_batcher.h"
#include "foundation/ledger_role.h"
#include "foundation/ledger_wire.h"
#include "planning/ledger_slo_limiter.h"
#include "security/ledger_trace.h"
#include "server/ledger_server.h"

struct ClusterState;
struct LedgerEngine;
struct TlsServerContext;
struct TlsSession;

constexpr uint32_t SERVER_BIND_ADDR_MAX = 63;
constexpr uint32_t SERVER_REPL_COUNTERS = 9;
constexpr uint32_t SERVER_PRINCIPAL_MAX = 127;
constexpr uint64_t SERVER_THREAD_STACK = 4u << 20;

// A connection as admission sees it. The connection (its thread, or its event-loop record) owns the slot and
// registers it in its table row once set up; the slot outlives the row.
struct ServerConnSlot {
  std::atomic<uint64_t> frame_since_ns{0};  // when the first byte of the frame still arriving came; 0 between frames
  std::atomic<uint8_t> evicted{0};          // admission closed it to make room for a new connection
};
struct ServerConnEntry {
  int fd;
  ServerConnSlot* slot;  // null until the connection registered it
};

// The migration source's pull cache: one collected range, served chunk by chunk, released after its last chunk,
// when another range replaces it, or with the server. The mutex is never held across a collection from the log.
struct ServerMigratePullCache {
  std::mutex mutex;
  uint8_t valid = 0;
  uint64_t first = 0, last = 0;
  uint8_t* buffer = nullptr;
  uint64_t size = 0;
  ~ServerMigratePullCache() { free(buffer); }
};

struct LedgerServer {
  LedgerEngine* engine = nullptr;
  int listen_fd = -1;
  pthread_t accept_thread{};
  pthread_t repl_thread{};
  uint8_t accept_started = 0;
  std::atomic<int32_t> stop{0};       // polled by the accept loop and the failed-authentication delay
  std::atomic<int32_t> conn_stop{0};  // read by connection threads in their receive and send ticks
  // A stop began: frames read from now on are refused, requests already admitted are still answered, and idle
  // connections close. conn_stop follows only once that drain is over or out of time.
  std::atomic<int32_t> draining{0};
  int stop_pipe[2] = {-1, -1};
  uint16_t port = 0;
  char bind_addr[SERVER_BIND_ADDR_MAX + 1] = {};
  ServerMode mode = SERVER_MODE_GENERIC;
  uint8_t repl_started = 0, evpool_active = 0, tls_active = 0;
  TlsServerContext* tls = nullptr;

  // Counters.
  std::atomic<uint64_t> conns_accepted{0}, requests{0}, recv_ns{0}, crc_ns{0}, dispatch_ns{0}, send_ns{0};
  std::atomic<uint64_t> class_lat_ns[SERVER_OP_CLASSES] = {};
  std::atomic<uint64_t> class_lat_bucket[SERVER_OP_CLASSES][SERVER_LATENCY_BUCKETS] = {};
  std::atomic<uint64_t> class_status[SERVER_OP_CLASSES][SERVER_STATUS_SLOTS] = {};
  std::atomic<uint64_t> admit_lag_rejections{0};
  // The lag refusal report: at most one line per 5 s; refusals in between are only counted until the next line.
  std::atomic<uint64_t> admit_lag_last_report_ns{0}, admit_lag_suppressed{0};
  std::atomic<uint64_t> msg_dispatch_count[256] = {};
  std::atomic<uint64_t> msg_dispatch_ns[256] = {};
  std::atomic<uint64_t> pipeline_ns{0}, pipeline_inflight{0}, pipeline_inflight_max{0};
  // Connections closed because a frame did not arrive whole within client_request_timeout_ms, and those admission
  // closed to make room at max_connections.
  std::atomic<uint64_t> frame_deadline_closes{0}, admission_evictions{0};
  // When each of those was last logged: at most one line a second each, the counters hold the totals.
  std::atomic<uint64_t> deadline_logged_ns{0}, eviction_logged_ns{0};
  // Bytes of the buffers open connections hold (read, request, reply, output and pipeline buffers); the bytes
  // connections gave back since the allocator was last asked to return free memory to the system, and when.
  std::atomic<uint64_t> conn_buffer_bytes{0}, freed_since_trim{0}, last_trim_ns{0};
  std::atomic<uint32_t> closes_since_trim{0};  // a closed connection also leaves what its requests allocated
  // The request count at the last trim check (requests served since then put the trim off), the trims run and the
  // thread that ran the last one (tests check it is not one serving connections).
  std::atomic<uint64_t> requests_at_trim_check{0}, trims_total{0};
  std::atomic<pthread_t> last_trim_thread{};

  // The engine's shared limiter, or without an engine the server's own (not counted).
  WriteSloLimiter* limiter = nullptr;
  WriteSloLimiter engineless_limiter;

  ServerMigratePullCache migrate_pull_cache;

  // Replica-apply queue: a bounded count of pending wake-ups.
  pthread_mutex_t repl_mutex;
  pthread_cond_t repl_cond, repl_space_cond;
  uint32_t repl_depth = 0, repl_capacity = 0;
  std::atomic<uint64_t> repl_counters[SERVER_REPL_COUNTERS] = {};

  // Connection table, active connection threads and the deferred release.
  pthread_mutex_t conn_mutex;
  pthread_cond_t conn_cond;
  ServerConnEntry* conns = nullptr;
  uint32_t conn_len = 0, conn_cap = 0;
  int32_t active_conns = 0;
  uint8_t free_pending = 0;  // server_free ran while connection threads were still active

  // Event-loop ingress (ledger_event_loop.cpp): the pool while active, and the event threads' epoll-wait time.
  struct EvPool* evpool = nullptr;
  mutable std::mutex evpool_mutex;  // a metrics read never meets a pool that a stop is freeing
  std::atomic<uint64_t> ev_wait_ns{0};

  // Set by server_trust_unauthenticated_fabric_peers (off by default).
  std::atomic<uint8_t> trust_unauthenticated_fabric_peers{0};
};

// The thread-local context of a connection thread (set at setup, cleared at close).
struct ConnIoContext {
  LedgerServer* server;
  uint32_t recv_idle_ms, send_idle_ms;  // 0 = none
  uint8_t ticks;                        // both 200 ms socket ticks are installed
  int sock;
  TlsSession* tls;
  uint8_t client;            // any mode but the fabric port
  int32_t last_outq;         // last sampled unsent queue length, -1 unknown
  uint64_t last_send_ns;     // time of the last send progress
  uint32_t export_page_cap;  // capacity of an export page reply buffer during one dispatch, 0 none
  ServerConnSlot* slot;      // where the frame being received is announced to admission; may be null
  // A fabric connection whose peer mutual TLS authenticated, and the configured node its certificate proved (0: it
  // matched nodes sharing a host). Requests that name a requesting node are held to it.
  uint8_t mtls_peer;
  uint32_t mtls_peer_node_id;
};
ConnIoContext* conn_io_context(void);
void conn_io_context_set(ConnIoContext* ctx);

// The first size of a connection's request (or read) buffer: enough for the small requests most frames are.
constexpr uint32_t CONN_REQ_FIRST_BYTES = 16384;

// A connection's request buffer, grown as a frame's bytes arrive (never ahead of them): to CONN_BUF for any frame,
// beyond it only for AppendEntries frames on the fabric port when allow is set. The gauge counts its capacity.
struct ConnGrowDesc {
  uint8_t** buf;
  uint32_t* cap;
  ClusterState* cluster;
  uint8_t allow;         // on the fabric port, raft_ae_max_payload_bytes differs from its default
  uint8_t fabric;        // the fabric port: its oversized frames are counted in the cluster's receive counters
  LedgerServer* server;  // whose buffer gauge the growth moves; may be null
  uint64_t* held;        // the connection's own count of buffer bytes; may be null
};

// Connection I/O: see the results in the .cpp.
int recv_exact(int sock, uint8_t* buf, uint32_t n, uint64_t budget_ns, uint64_t* deadline_ns, uint64_t* first_byte_ns,
               ConnIoContext* ctx);
int send_exact(int sock, const uint8_t* buf, uint32_t n);
struct ConnIov {
  const uint8_t* buf;
  uint32_t len;
};
int sendmsg_exact_iov(int sock, const ConnIov* bufs, uint32_t count);
int conn_read_frame_grow(int sock, WireHeader* header, uint8_t* buf, uint32_t budget_ms, uint64_t* recv_ns_out,
                         ConnIoContext* ctx, const ConnGrowDesc* grow);
int conn_peek_full_frame(int sock, WireHeader* header_out);
void server_stop_pipe_drain(LedgerServer* server);

// A connection's identity.
struct ConnAuthState {
  char principal[SERVER_PRINCIPAL_MAX + 1];
  LedgerRole role;
  char base_principal[SERVER_PRINCIPAL_MAX + 1];
  LedgerRole base_role;
  uint8_t upgraded, expired;
  uint64_t expiry_ns;  // monotonic; 0 = none
  uint32_t failures;   // saturating
  uint8_t peer;        // an authenticated cluster peer: acts for the cluster; set at connect time only
  // The configured node the peer's certificate proved (0: none, or a peer trusted without mutual TLS).
  uint32_t peer_node_id;
};

// The gates.
int server_mode_allows_message(ServerMode mode, const WireHeader* header, const char** reason);
int conn_auth_note_failure(LedgerServer* server, uint32_t* failures, const char* peer, const char* principal);
void conn_auth_on_failure(LedgerServer* server, ConnAuthState* auth, const char* peer);
void conn_auth_expire_if_due(LedgerServer* server, ConnAuthState* auth, const char* peer);
// MSG_AUTH: writes the reply. Returns 0 success, 1 failure answered after delay_ms_out, 2 failure that closes.
int conn_auth_exchange(LedgerServer* server, ConnAuthState* auth, const char* peer, const uint8_t* payload,
                       uint32_t payload_len, uint8_t* reply, uint32_t* reply_len, uint32_t* delay_ms_out);
// Whether a connection may send a frame as peer traffic (the peer half of the role gate; no side effects).
// Peer traffic is a frame with an internal flag (0x02, 0x04) on any port, and a replication, snapshot, chain or
// migration message on the fabric and generic ports; only an authenticated peer sends it, and a forwarded frame
// (an internal flag on a client request) is served only while the node has peers.
enum ConnPeerVerdict : uint8_t { CONN_PEER_ADMITTED = 0, CONN_PEER_NOT_A_PEER = 1, CONN_PEER_NO_PEERS = 2 };
ConnPeerVerdict conn_peer_gate(const LedgerServer* server, const ConnAuthState* auth, const WireHeader* header);
// Role gate: peer traffic by conn_peer_gate; then, for frames without flag 0x02 (a peer's own), the required role.
// 1 with the refusal (status 35) in reply, 0 admitted.
int conn_role_gate(LedgerServer* server, const ConnAuthState* auth, const WireHeader* header, const uint8_t* payload,
                   uint8_t* reply, uint32_t* reply_len);
// Waits up to ms in naps of at most 50 ms; stops early when the server stops.
void server_auth_failure_delay(LedgerServer* server, uint32_t ms);
// The log-safe form of principal and peer texts.
const char* server_escape(char* out, size_t out_size, const char* text);

// Completion and metrics.
// The result of a reply as the log, trace and audit see it: an error reply's status; in an OK reply to a batch
// write, the first item status of 2 or more; else 0.
uint32_t reply_result_status(uint8_t msg_type, const uint8_t* reply, uint32_t reply_len);
void conn_finish_request(LedgerEngine* engine, LedgerServer* server, const char* principal, const char* peer,
                         LedgerRole role, uint8_t msg_type, const uint8_t* payload, uint32_t payload_len,
                         uint8_t* reply, uint32_t* reply_len, uint64_t start_ns, TraceSpan* span);
int conn_audit_request(LedgerEngine* engine, const char* principal, const char* peer, LedgerRole role, uint8_t msg_type,
                       const uint8_t* payload, uint32_t payload_len, const uint8_t* reply, uint32_t reply_len);
void server_observe_response(LedgerServer* server, uint8_t msg_type, const uint8_t* reply, uint32_t reply_len,
                             uint64_t latency_ns);
uint32_t server_op_class(uint8_t msg_type);
int server_cond_timedwait_cancel_safe(pthread_cond_t* cond, pthread_mutex_t* mutex, uint64_t ms);
void server_mutex_cleanup_unlock(void* mutex);

// Ingress.
void* accept_thread_fn(void* server);
void* conn_thread(void* start);
// Enters sock in the table under limit (0: none): 0 entered, 1 at the limit, -1 out of memory. At the limit, and
// when evicted_age_ns is given, the connection whose frame has been arriving longest (at least
// server_evict_min_frame_age_ns) is closed to make room: its socket is shut down and its row dropped (its own close
// follows), and *evicted_age_ns gets its frame's age (0: none closed).
int server_conn_track_add_limited(LedgerServer* server, int sock, uint32_t limit, uint32_t* active_out,
                                  uint64_t* evicted_age_ns = nullptr);
// Registers a tracked socket's slot (once, after the connection's setup).
void server_conn_track_attach(LedgerServer* server, int sock, ServerConnSlot* slot);
void server_conn_track_remove(LedgerServer* server, int sock);
// Both accept loops' admission: the table entry and its log lines. False when the socket was refused (the caller
// closes it).
bool server_conn_admit(LedgerServer* server, int sock, bool event_loop);
// The frame budget of client_request_timeout_ms (0: none), read afresh: it may be changed while serving.
uint32_t server_frame_budget_ms(const LedgerEngine* engine);
// How long a frame must have been arriving before admission may close its connection for a newcomer.
uint64_t server_evict_min_frame_age_ns(const LedgerEngine* engine);
// Counts and logs (throttled) a connection closed because its frame did not arrive whole in time.
void server_note_frame_deadline(LedgerServer* server, const char* peer, const char* principal, const char* reason);
// True at most once a second per *last_ns: whether a line repeated by abusive peers is logged this time.
bool server_log_due(std::atomic<uint64_t>* last_ns);
// The answer to a request read once a stop began: refused before it ran, retryable.
uint32_t server_stopping_refusal(uint8_t* reply);
// Connection buffers: the gauge moves by delta; what a connection frees is noted for the trim below.
void server_buffer_gauge(LedgerServer* server, int64_t delta);
void server_note_freed(LedgerServer* server, uint64_t bytes);
void server_note_closed(LedgerServer* server);
// Once enough freed bytes or closed connections have piled up, and at most once a second per server (any smaller
// leftover once five seconds passed), asks the allocator to return its free memory to the system, so a burst of
// connections does not leave the process as big as it made it. Called by closing connection threads, the accept
// thread's idle tick and the event threads' sweep.
void server_trim_if_due(LedgerServer* server);
// A connection's fixed-size buffers (reply buffer, pipeline slots) taken straight from the system, zero-filled:
// freeing one gives its memory back at once, whatever the allocator's arenas keep. Null when out of memory.
void* server_pages_alloc(size_t bytes);
void server_pages_free(void* pages, size_t bytes);
// A connection's growable buffers (request and read buffers, pipeline slots' enlarged buffers, output buffers):
// capacities from SERVER_MAPPED_FROM_BYTES up are mapped straight from the system, smaller ones come from the
// allocator. glibc raises its mmap threshold after a large free and keeps what its per-thread arenas hold at their
// top, so without this a burst of connections leaves the process as big as it made it. Resize keeps the first
// min(old, new) bytes and returns null (the old buffer intact) when out of memory; the capacity passed must be the
// one the buffer was taken with.
constexpr size_t SERVER_MAPPED_FROM_BYTES = 128 * 1024;
void* server_buf_resize(void* buf, size_t old_cap, size_t new_cap);
void server_buf_free(void* buf, size_t cap);
// Drops one active connection thread; the last one out performs a release server_free deferred to it.
void server_conn_thread_exit(LedgerServer* server);
void server_release(LedgerServer* server);
extern std::atomic<ServerDispatchHook> g_server_dispatch_hook;

// The write class of routing, admission and the request log: 21, 24..31, the registry and account writes, 87,
// and 96..98.
bool server_msg_is_write(uint8_t msg_type);

// Calls out to the request families and the write road (their bodies are stubs until those land).
uint32_t dispatch(LedgerServer* server, LedgerEngine* engine, const WireHeader* header, const uint8_t* payload,
                  uint8_t* response, const char* principal);
int server_build_nonlocal_route_response(LedgerServer* server, const WireHeader* header, const uint8_t* payload,
                                         uint64_t routing_key, uint8_t* reply, uint32_t reply_cap, uint32_t* reply_len,
                                         uint64_t recv_ns);
int server_write_slo_try_enter(LedgerServer* server, const WireHeader* header, const uint8_t* payload,
                               uint8_t* admitted, const char** reason);
uint32_t server_write_slo_reject_response(uint8_t msg_type, const uint8_t* payload, uint32_t payload_len,
                                          uint8_t* reply, uint32_t reply_cap, const char* reason);
void server_write_slo_finish_elapsed(LedgerServer* server, uint64_t latency_ns);
uint32_t server_export_page_buf_reserve(LedgerEngine* engine, LedgerRole role, const WireHeader* header,
                                        const uint8_t* payload);
void server_export_page_buf_release(LedgerEngine* engine, uint32_t size);
// The routing key a read carries for the ingress routing (0 for none), and a fresh 24-hex-digit correlation id;
// shared by both ingress models.
uint64_t server_routing_key_of(const WireHeader* header, const uint8_t* payload);
void server_correlation_id(char out[25]);
// The reservation with its buffer: a reply buffer of *size_out + a frame header bytes (free() it, then release
// *size_out), or null with *size_out 0 when the ordinary reply buffer serves (or the buffer could not be had).
uint8_t* server_export_page_buf_take(LedgerEngine* engine, LedgerRole role, const WireHeader* header,
                                     const uint8_t* payload, uint32_t* size_out);
// One request slot of a pipelined write run; a connection keeps 128 of them, with their grown buffers.
constexpr uint32_t CONN_PIPELINE_SLOTS = 128;
constexpr uint32_t CONN_SLOT_INLINE_PAYLOAD = 512;
constexpr uint32_t CONN_SLOT_INLINE_REPLY = 1024;
struct IngressSource {
  LedgerServer* server;
  LedgerEngine* engine;
  const WireHeader* header;
  const uint8_t* payload;
  uint64_t routing_key;
  uint8_t* reply;
  uint32_t reply_cap;
  uint32_t reply_len;
  uint64_t elapsed_ns;
  uint8_t not_local, completed, admitted;
};
struct ConnBatchReq {
  WireHeader header;
  uint8_t inline_payload[CONN_SLOT_INLINE_PAYLOAD];
  uint8_t inline_reply[CONN_SLOT_INLINE_REPLY];
  uint8_t* large_payload;
  uint8_t* large_reply;
  uint32_t large_payload_cap, large_reply_cap;
  uint32_t reply_cap;  // 0 is read as CONN_SLOT_INLINE_REPLY
  uint64_t routing_key;
  uint32_t reply_len;  // 0 while unanswered
  uint64_t elapsed_ns;
  uint64_t recv_ns;  // when the frame was read
  uint8_t pipelined, crc_verified, answered, batch_state, admitted, admission_decided, payload_large, reply_large,
      prep_failed;
  LeaderIngressRequest ingress;
  IngressSource source;
};
const uint8_t* conn_batch_req_payload(const ConnBatchReq* slot);
uint8_t* conn_batch_req_reply(ConnBatchReq* slot);
// 0, or -1 (slot marked failed) when a payload is announced but missing or a buffer cannot grow.
int conn_batch_req_prepare(ConnBatchReq* slot, const WireHeader* header, const uint8_t* payload);
// The bytes of a slot's enlarged buffers; and their release after a run (the inline ones serve the next), which
// returns how many bytes it gave back.
uint64_t conn_batch_req_large_bytes(const ConnBatchReq* slot);
uint64_t conn_batch_req_release(ConnBatchReq* slot);
// Processes count prepared slots in order, leaving a reply in each slot it answered: -1 on a failure, 1 when
// close_flag was set or a frame failed its CRC, else 0.
int server_process_leader_local_pipeline(LedgerServer* server, int sock, ConnBatchReq* slots, uint32_t count,
                                         int close_flag, uint8_t* chain);
// The same in two halves for an owner that does not wait: begin takes the run as far as the batcher and submits its
// requests asynchronously, adding one to *pending before each (done, with owner, is called once for each of them);
// end, once every one of them is done, gathers the replies and returns what the whole call returns. begin returns
// -1 (nothing started, end not to be called) or 0.
struct LeaderPipelineRun {
  uint32_t count;
  int close_flag;
  int rc;
  uint8_t forwarded;  // a follower forwarded the run: every slot is answered already
};
int server_leader_pipeline_begin(LedgerServer* server, ConnBatchReq* slots, uint32_t count, int close_flag,
                                 uint8_t* chain, LeaderPipelineRun* run, LeaderIngressDoneFn done, void* owner,
                                 std::atomic<uint32_t>* pending);
int server_leader_pipeline_end(LedgerServer* server, ConnBatchReq* slots, LeaderPipelineRun* run);
// Runs, on the leader, a run of frames one follower forwarded: groups of consecutive slots of one kind, in order,
// never two items with one identity in a group. The deadline chain it ends with goes to chain_out.
int server_run_leader_proxy_chunk(LedgerEngine* engine, ConnBatchReq* slots, uint32_t count, uint8_t* chain_out);
// The completion of every queued request: serves one that no group answered, alone, through the dispatch.
void server_run_leader_local_pending(LeaderIngressRequest* request);
// 1 when the engine's leader ingress batcher runs with grouping on (batch_max_count > 1, batch_window_ns > 0).
int server_leader_pipeline_enabled(LedgerEngine* engine);
// Test seam, off by default: while set, the pipeline counts as enabled for every engine.
void server_test_force_leader_pipeline(int on);
// The replica-apply thread's body and its wake.
void* server_repl_apply_thread(void* server);
void server_repl_apply_wake(void* server);
