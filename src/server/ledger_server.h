// The client API server as the daemon and tests see it: one listening endpoint per port (client, query, fabric),
// its lifecycle and its counters.
// Invariant: servers are stopped and freed before their engine shuts down; a server outlives every connection
// thread that still uses it.
// Entry points: server_create_mode_bind(), server_start(), server_stop(), server_free().
#pragma once

#include <stddef.h>
#include <stdint.h>

struct LedgerEngine;
struct LedgerServer;
struct WireHeader;

// Which port a server is: selects its message filter, log label, socket options and replica-apply thread.
enum ServerMode : uint8_t {
  SERVER_MODE_GENERIC = 0,
  SERVER_MODE_QUERY = 1,
  SERVER_MODE_FABRIC = 2,
  SERVER_MODE_CLIENT = 3,
};

constexpr uint32_t SERVER_OP_CLASSES = 7;
constexpr uint32_t SERVER_LATENCY_BUCKETS = 21;
constexpr uint32_t SERVER_STATUS_SLOTS = 50;  // statuses 0..48, then 49 for anything larger
// Upper bounds of the latency buckets, nanoseconds; the last one is unbounded.
extern const uint64_t SERVER_E2E_BUCKET_LE_NS[SERVER_LATENCY_BUCKETS];

// What server_get_metrics fills: 619 values, indexes as named below.
constexpr uint32_t SERVER_METRICS_COUNT = 619;
enum ServerMetricsIndex : uint32_t {
  SM_CONNECTIONS = 0,
  SM_REQUESTS = 1,
  SM_RECV_NS = 2,
  SM_CRC_NS = 3,
  SM_DISPATCH_NS = 4,
  SM_SEND_NS = 5,
  SM_E2E_COUNT = 6,
  SM_E2E_NS = 7,
  SM_E2E_HIST = 8,        // 21 cumulative buckets
  SM_CLASS_COUNT = 29,    // per class
  SM_CLASS_NS = 36,       // per class
  SM_CLASS_HIST = 43,     // per class x 21, cumulative
  SM_CLASS_STATUS = 190,  // per class x 50
  SM_SLO_REJECTIONS = 540,
  SM_ADMIT_LAG_REJECTIONS = 541,
  SM_SLO_PRESSURE_EVENTS = 542,
  SM_SLO_INFLIGHT = 543,
  SM_SLO_LAST_NS = 544,
  SM_SLO_MAX_NS = 545,
  SM_SLO_PRESSURE_ACTIVE = 546,
  SM_SLO_LIMIT = 547,
  SM_SLO_LIMIT_CEILING = 548,
  SM_SLO_DECREASES = 549,
  SM_SLO_INCREASES = 550,
  SM_SLO_REVERTS = 551,
  SM_SLO_UNREACHABLE = 552,
  SM_SLO_HIST = 553,  // 21 cumulative buckets
  SM_SLO_LATENCY_NS = 574,
  SM_REPL_DEPTH = 575,
  SM_REPL_CAPACITY = 576,
  SM_REPL_COUNTERS = 577,  // 9 counters
  SM_MSG_DISPATCH = 586,   // (count, ns) pairs of identifiers 65, 21, 24, 25, 26, 6, 7, 8, 9
  SM_EV_THREADS = 604,
  SM_EV_WAIT_NS = 605,
  SM_PIPELINE_NS = 606,
  SM_PIPELINE_INFLIGHT = 607,
  SM_PIPELINE_INFLIGHT_MAX = 608,
  SM_ASYNC_WORKERS = 609,
  SM_ASYNC_COUNTERS = 610,  // parked jobs, jobs, queue ns, busy ns
  SM_MIGRATE_RUNNING = 614,
  SM_MIGRATE_JOBS = 615,
  SM_FRAME_DEADLINE_CLOSES = 616,  // connections closed: a frame not whole within client_request_timeout_ms
  SM_ADMISSION_EVICTIONS = 617,    // connections closed at max_connections to admit a new one
  SM_CONN_BUFFER_BYTES = 618,      // bytes of buffers the open connections hold now
};
struct ServerMetrics {
  uint64_t v[SERVER_METRICS_COUNT];
};

// Creates a server (no socket yet). An empty or null bind address is "127.0.0.1"; longer ones keep 63 characters.
// Null when memory runs out. engine may be null: the server then answers only what needs no engine.
LedgerServer* server_create_mode_bind(LedgerEngine* engine, const char* bind_addr, uint16_t port, ServerMode mode);
LedgerServer* server_create_mode(LedgerEngine* engine, uint16_t port, ServerMode mode);
LedgerServer* server_create_bind(LedgerEngine* engine, const char* bind_addr, uint16_t port);
LedgerServer* server_create(LedgerEngine* engine, uint16_t port);
// 0 listening with its threads running, -1 otherwise (the reason is logged).
int server_start(LedgerServer* server);
// Stops and joins what start began. Frames read once the stop began are refused (retryable); every request
// already admitted is answered before its connection closes, within a bounded drain; then what still runs is cut
// off. Safe to call twice.
void server_stop(LedgerServer* server);
// Releases a stopped server; the release waits for the last connection thread when some are still running.
void server_free(LedgerServer* server);
// The bound port after start (the configured one before); 0 for a null server.
uint16_t server_port(const LedgerServer* server);
// The label of the server's mode: "[client-server]", "[query-server]", "[fabric-server]" or "[server]".
const char* server_log_label(const LedgerServer* server);
// Reloads the TLS context's revocation list: its result; 0 without TLS; -1 for a null server.
int server_reload_crl(LedgerServer* server, const char* path, char* err, size_t err_size);
void server_get_metrics(const LedgerServer* server, ServerMetrics* out);

// 1 when an IPv4 address (network byte order) is loopback, private, link-local or carrier-grade NAT.
int server_ipv4_is_private_or_local(uint32_t addr_be);
// Whether a server admits a connection from the IPv4 peer addr_be (network byte order): the private-ingress rule,
// and on the fabric and generic ports without mutual TLS, loopback peers only.
int server_accept_peer_allowed(const LedgerServer* server, uint32_t addr_be);

// Reads one request frame from a plain socket the way a connection thread does (header checks, the refusal answer
// to a foreign version, the CONN_BUF limit), without a server: 0 with the header and its payload in buf (CONN_BUF
// bytes); -1 refused, closed or failed; -2 when budget_ms (0: none) ran out after the first byte. No CRC check.
int server_read_frame(int sock, WireHeader* header, uint8_t* buf, uint32_t budget_ms);

// Off by default: while on, every connection this server's fabric port accepts without mutual TLS counts as a
// cluster peer (read at connect time). Only for a fabric port no other host can reach: the daemon turns it on for
// a loopback-only cluster without mutual TLS, and tests stand it in for the peer check mutual TLS makes.
void server_trust_unauthenticated_fabric_peers(LedgerServer* server, int on);

// Test seam, unset by default: called on the connection thread right before each dispatch.
typedef void (*ServerDispatchHook)(uint8_t msg_type);
void server_test_set_dispatch_hook(ServerDispatchHook hook);
