// The OTLP span exporter: a thread ("odb-otlp") that drains the engine's span ring every interval, encodes each
// batch of up to 256 spans as one OTLP trace export request (JSON or protobuf) and posts it to the collector
// over HTTP or HTTPS. Best effort: a batch that cannot be encoded or delivered is dropped with one warning.
// Invariant: the endpoint is parsed again at every export and a bad one is never posted to; user information in
// it is refused, so no credential is sent or logged. Callers: engine start (start) and shutdown (stop).
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>

struct LedgerEngine;

constexpr uint32_t OTLP_BATCH_SPANS = 256;
constexpr size_t OTLP_OUTPUT_BYTES = 131072;
constexpr size_t OTLP_ENDPOINT_MAX = 511;
constexpr size_t OTLP_SERVICE_NAME_MAX = 127;
constexpr size_t OTLP_HOST_MAX = 255;
constexpr size_t OTLP_PORT_MAX = 7;
constexpr size_t OTLP_PATH_MAX = 255;
constexpr uint64_t OTLP_STEP_NS = 100000000ULL;  // the thread's sleep step: a stop waits at most this long
constexpr uint64_t OTLP_DEFAULT_INTERVAL_NS = 1000000000ULL;
constexpr uint64_t OTLP_STALL_NS = 5000000000ULL;  // a post that moves no byte for this long fails
constexpr const char* OTLP_CONTENT_TYPE_JSON = "application/json";
constexpr const char* OTLP_CONTENT_TYPE_PROTOBUF = "application/x-protobuf";

// Engine-owned; zero = not started.
struct OtlpExporterState {
  pthread_t thread{};
  std::atomic<uint8_t> stop{0};
  uint8_t started = 0;
  uint8_t protobuf = 0;
  char endpoint[OTLP_ENDPOINT_MAX + 1] = {};
  char service_name[OTLP_SERVICE_NAME_MAX + 1] = {};
  uint64_t interval_ns = 0;
  uint32_t node_id = 0;
  LedgerEngine* engine = nullptr;
};

// A parsed endpoint: scheme, host, decimal port (443 or 80 when absent) and path ("/" when absent).
struct OtlpEndpoint {
  bool tls = false;
  char host[OTLP_HOST_MAX + 1] = {};
  char port[OTLP_PORT_MAX + 1] = {};
  char path[OTLP_PATH_MAX + 1] = {};
};

// 0 with out filled, or -1 for a URL whose scheme is not http or https, whose host is empty or longer than 255
// bytes, whose port is empty, longer than 7 characters or not decimal, or whose authority holds "@".
int ledger_otlp_parse_endpoint(const char* url, OtlpEndpoint* out);

// Fills state and starts the thread: 0, or -1 with "invalid arguments" (no state, engine or endpoint) or "OTLP
// exporter thread create failed" in err. The endpoint is parsed at each export, not here.
int ledger_otlp_start(OtlpExporterState* state, LedgerEngine* engine, const char* endpoint, const char* service_name,
                      uint64_t interval_ns, uint32_t node_id, int use_protobuf, char* err, size_t err_size);
// Sets the stop flag and joins the thread; nothing when not started. Spans still in the ring stay unexported.
void ledger_otlp_stop(OtlpExporterState* state);

// Parses url and posts one body with content_type (application/json when null), as the exporter does: 0 on a 2xx
// answer, or -1 with the failure in err ("bad OTLP endpoint '...'", "OTLP HTTP 503 from host:port", ...).
int ledger_otlp_post(const char* url, const char* content_type, const uint8_t* body, size_t length, char* err,
                     size_t err_size);
