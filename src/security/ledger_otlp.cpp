// The OTLP exporter's thread, its endpoint parsing and the POST over libcurl (ledger_otlp.h).
// Invariant: every network step is bounded (5 s to connect, name lookup included; 5 s without progress), so a
// slow or absent collector costs only the batch; a stop is seen at every 100 ms step and aborts a post under way.
// Callers: engine start and shutdown; tests post through ledger_otlp_post.
#include "security/ledger_otlp.h"

#include <curl/curl.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <memory>
#include <new>
#include <string>

#include "foundation/ledger_log.h"
#include "foundation/ledger_status.h"
#include "security/ledger_http_client.h"
#include "security/ledger_otlp_encode.h"
#include "security/ledger_security_engine.h"
#include "security/ledger_trace.h"

namespace {

constexpr const char* COMPONENT = "otlp";
constexpr const char* HTTPS_PREFIX = "https://";
constexpr const char* HTTP_PREFIX = "http://";
constexpr const char* USER_AGENT = "obridbd/otlp";
constexpr size_t URL_BYTES = 8 + OTLP_HOST_MAX + 1 + OTLP_PORT_MAX + OTLP_PATH_MAX + 1;
constexpr size_t ADDRESS_BYTES = 64 + OTLP_PORT_MAX;
constexpr size_t ERR_BYTES = 512;

bool copy_part(char* out, size_t capacity, const char* from, size_t length) {
  if (length == 0 || length >= capacity) return false;
  memcpy(out, from, length);
  out[length] = 0;
  return true;
}

size_t discard_answer(char*, size_t size, size_t count, void*) { return size * count; }

// What the progress callback watches: the stop flag, and when the transfer last moved a byte.
struct PostProgress {
  const std::atomic<uint8_t>* stop;
  curl_off_t sent = 0, received = 0;
  uint64_t moved_ns = ledger_mono_ns();
  bool stalled = false;
};

// Ends the transfer on a stop, or once no byte moved either way for OTLP_STALL_NS: a read or write of the post
// waits at most that long (curl's own low-speed check averages over a window and would take longer).
int watch_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
  auto* progress = static_cast<PostProgress*>(user);
  if (progress->stop != nullptr && progress->stop->load(std::memory_order_acquire) != 0) return 1;
  uint64_t now = ledger_mono_ns();
  // Until the body starts to leave, the connect time-out is the bound.
  if (sent != progress->sent || received != progress->received || (sent == 0 && received == 0)) {
    progress->sent = sent;
    progress->received = received;
    progress->moved_ns = now;
  } else if (now - progress->moved_ns >= OTLP_STALL_NS) {
    progress->stalled = true;
    return 1;  // non-zero aborts
  }
  return 0;
}

// The address a TLS failure names: the numeric address curl connected to ("[v6]:port" for IPv6), else the host.
void tls_address(CURL* c, const OtlpEndpoint& ep, char* out, size_t size) {
  const char* ip = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_PRIMARY_IP, &ip) != CURLE_OK || ip == nullptr || ip[0] == 0) ip = ep.host;
  snprintf(out, size, strchr(ip, ':') != nullptr ? "[%s]:%s" : "%s:%s", ip, ep.port);
}

// Puts the text of a failed transfer (rc) or a non-2xx status into err, in the words of the plain or TLS post.
void describe_failure(CURL* c, const OtlpEndpoint& ep, CURLcode rc, bool stalled, const char* curl_err, char* err,
                      size_t err_size) {
  const char* detail = curl_err[0] != 0 ? curl_err : curl_easy_strerror(rc);
  curl_off_t connected_us = 0, handshaken_us = 0;
  curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connected_us);
  curl_easy_getinfo(c, CURLINFO_APPCONNECT_TIME_T, &handshaken_us);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (stalled) rc = CURLE_OPERATION_TIMEDOUT;
  if (rc == CURLE_ABORTED_BY_CALLBACK) {
    ledger_msgf(err, err_size, "OTLP post to %s:%s abandoned: the exporter is stopping", ep.host, ep.port);
    return;
  }
  if (!ep.tls) {
    if (rc == CURLE_OK)
      ledger_msgf(err, err_size, "OTLP HTTP %u from %s:%s", unsigned(status), ep.host, ep.port);
    else if (rc == CURLE_COULDNT_RESOLVE_HOST || connected_us == 0)
      ledger_msgf(err, err_size, "connect %s:%s failed: %s", ep.host, ep.port, detail);
    else if (rc == CURLE_SEND_ERROR)
      ledger_msgf(err, err_size, "send to %s:%s failed", ep.host, ep.port);
    else if (rc == CURLE_WEIRD_SERVER_REPLY || rc == CURLE_UNSUPPORTED_PROTOCOL)
      ledger_msgf(err, err_size, "malformed HTTP response from %s:%s", ep.host, ep.port);
    else
      ledger_msgf(err, err_size, "no HTTP response from %s:%s", ep.host, ep.port);
    return;
  }
  char address[ADDRESS_BYTES];
  tls_address(c, ep, address, sizeof address);
  if (rc == CURLE_OK)
    ledger_msgf(err, err_size, "OTLP HTTPS rejected from %s (code %u)", address, unsigned(status));
  else if (rc == CURLE_COULDNT_RESOLVE_HOST)
    ledger_msgf(err, err_size, "OTLP TLS DNS resolve of %s failed", ep.host);
  else if (handshaken_us == 0 && rc == CURLE_OPERATION_TIMEDOUT)
    ledger_msgf(err, err_size, "OTLP TLS connect timed out");
  else if (handshaken_us == 0)
    ledger_msgf(err, err_size, "OTLP TLS connect failed: %s", detail);
  else if (rc == CURLE_SEND_ERROR)
    ledger_msgf(err, err_size, "TLS write %s failed", address);
  else
    ledger_msgf(err, err_size, "no TLS response from %s", address);
}

// One POST of body to the parsed endpoint; stop (may be null) abandons it. 0 on a 2xx answer.
int post_endpoint(const OtlpEndpoint& ep, const char* content_type, const uint8_t* body, size_t length,
                  const std::atomic<uint8_t>* stop, char* err, size_t err_size) {
  ledger_http_client_global_init();
  // curl is handed a URL rebuilt from the parsed parts, so what it dials is what was parsed and logged.
  char url[URL_BYTES];
  snprintf(url, sizeof url, "%s%s:%s%s", ep.tls ? HTTPS_PREFIX : HTTP_PREFIX, ep.host, ep.port, ep.path);
  std::string type_header =
      std::string("Content-Type: ") + (content_type != nullptr ? content_type : OTLP_CONTENT_TYPE_JSON);
  std::unique_ptr<CURL, HttpCurlFree> curl(curl_easy_init());
  std::unique_ptr<curl_slist, HttpSlistFree> headers(curl_slist_append(nullptr, type_header.c_str()));
  // No "Expect: 100-continue" round trip before the body: collectors answer the request as a whole.
  curl_slist* with_expect = headers != nullptr ? curl_slist_append(headers.get(), "Expect:") : nullptr;
  if (curl == nullptr || with_expect == nullptr) {
    ledger_msgf(err, err_size, "OTLP post failed: cannot create the HTTP client");
    return -1;
  }
  char curl_err[CURL_ERROR_SIZE] = {0};
  PostProgress progress;
  progress.stop = stop;
  CURL* c = curl.get();
  bool set = ledger_http_client_setup(c, url, ep.tls ? "https" : "http", USER_AGENT, curl_err) == 0 &&
             curl_easy_setopt(c, CURLOPT_POST, 1L) == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_POSTFIELDS, body) == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(length)) == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard_answer) == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, watch_progress) == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_XFERINFODATA, &progress) == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
  if (!set) {
    ledger_msgf(err, err_size, "OTLP post failed: HTTP client option refused");
    return -1;
  }
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (rc == CURLE_OK && status >= 200 && status <= 299) return 0;
  describe_failure(c, ep, rc, progress.stalled, curl_err, err, err_size);
  return -1;
}

void put_bad_endpoint(const char* url, char* err, size_t err_size) {
  ledger_msgf(err, err_size, "bad OTLP endpoint '%.200s'", ledger_http_url_for_log(url != nullptr ? url : "").c_str());
}

// Sleeps one step; false once the stop flag is set (tested before and after the sleep).
bool step_sleep(const std::atomic<uint8_t>& stop) {
  if (stop.load(std::memory_order_acquire) != 0) return false;
  timespec step{0, long(OTLP_STEP_NS)};
  while (nanosleep(&step, &step) != 0) {
  }
  return stop.load(std::memory_order_acquire) == 0;
}

// Posts one encoded batch, logging a failure; true when the collector took it.
bool post_batch(OtlpExporterState* state, const uint8_t* body, size_t length) {
  char reason[ERR_BYTES] = {};
  OtlpEndpoint ep;
  int rc = -1;
  if (ledger_otlp_parse_endpoint(state->endpoint, &ep) != 0) {
    put_bad_endpoint(state->endpoint, reason, sizeof reason);
  } else {
    rc = post_endpoint(ep, state->protobuf ? OTLP_CONTENT_TYPE_PROTOBUF : OTLP_CONTENT_TYPE_JSON, body, length,
                       &state->stop, reason, sizeof reason);
  }
  if (rc == 0) return true;
  if (state->stop.load(std::memory_order_acquire) == 0) {
    ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "post_failed", "OTLP POST to %s failed: %s",
                       ledger_http_url_for_log(state->endpoint).c_str(), reason);
  }
  return false;
}

// Drains, encodes and posts batches until the ring holds less than a full batch, a batch fails or a stop comes.
void export_ring(OtlpExporterState* state, SpanRecord* staging, uint8_t* out) {
  TracerState* tracer = ledger_security_engine_view(state->engine).tracer;
  while (state->stop.load(std::memory_order_acquire) == 0) {
    size_t count = ledger_tracer_drain(tracer, staging, OTLP_BATCH_SPANS);
    if (count == 0) return;
    size_t length = 0;
    int rc = state->protobuf != 0 ? ledger_otlp_encode_protobuf(staging, count, state->service_name, state->node_id,
                                                                out, OTLP_OUTPUT_BYTES, &length)
                                  : ledger_otlp_encode_json(staging, count, state->service_name, state->node_id, out,
                                                            OTLP_OUTPUT_BYTES, &length);
    if (rc != 0) {
      ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "encode_failed",
                         "OTLP encode failed for batch of %u spans (format=%s)", unsigned(count),
                         state->protobuf != 0 ? "protobuf" : "json");
      return;
    }
    if (!post_batch(state, out, length) || count < OTLP_BATCH_SPANS) return;
  }
}

void* otlp_thread_fn(void* arg) {
  pthread_setname_np(pthread_self(), "odb-otlp");
  auto* state = static_cast<OtlpExporterState*>(arg);
  // Allocated once: a thread without its buffers stays silent for the life of the process.
  std::unique_ptr<SpanRecord[]> staging(new (std::nothrow) SpanRecord[OTLP_BATCH_SPANS]);
  std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[OTLP_OUTPUT_BYTES]);
  if (staging == nullptr || out == nullptr) return nullptr;
  uint64_t elapsed_ns = 0;
  while (step_sleep(state->stop)) {
    elapsed_ns += OTLP_STEP_NS;
    if (elapsed_ns < state->interval_ns) continue;
    export_ring(state, staging.get(), out.get());
    elapsed_ns = 0;  // the interval counts from the end of the last attempt
  }
  return nullptr;
}

}  // namespace

int ledger_otlp_parse_endpoint(const char* url, OtlpEndpoint* out) {
  if (url == nullptr || out == nullptr) return -1;
  *out = OtlpEndpoint{};
  const char* rest = nullptr;
  if (strncmp(url, HTTPS_PREFIX, strlen(HTTPS_PREFIX)) == 0) {
    out->tls = true;
    rest = url + strlen(HTTPS_PREFIX);
  } else if (strncmp(url, HTTP_PREFIX, strlen(HTTP_PREFIX)) == 0) {
    rest = url + strlen(HTTP_PREFIX);
  } else {
    return -1;
  }
  const char* slash = strchr(rest, '/');
  size_t authority = slash != nullptr ? size_t(slash - rest) : strlen(rest);
  // User information would be sent to the collector and shown in every log line that names the endpoint.
  if (memchr(rest, '@', authority) != nullptr) return -1;
  const char* colon = static_cast<const char*>(memchr(rest, ':', authority));
  if (colon != nullptr) {
    size_t port = authority - size_t(colon + 1 - rest);
    if (!copy_part(out->host, sizeof out->host, rest, size_t(colon - rest)) ||
        !copy_part(out->port, sizeof out->port, colon + 1, port))
      return -1;
    // curl would take a service name; the port is a number.
    for (const char* p = out->port; *p != 0; p++)
      if (*p < '0' || *p > '9') return -1;
  } else {
    if (!copy_part(out->host, sizeof out->host, rest, authority)) return -1;
    snprintf(out->port, sizeof out->port, "%s", out->tls ? "443" : "80");
  }
  snprintf(out->path, sizeof out->path, "%s", slash != nullptr ? slash : "/");
  return 0;
}

int ledger_otlp_post(const char* url, const char* content_type, const uint8_t* body, size_t length, char* err,
                     size_t err_size) {
  OtlpEndpoint ep;
  if (ledger_otlp_parse_endpoint(url, &ep) != 0) {
    put_bad_endpoint(url, err, err_size);
    return -1;
  }
  return post_endpoint(ep, content_type, body, length, nullptr, err, err_size);
}

int ledger_otlp_start(OtlpExporterState* state, LedgerEngine* engine, const char* endpoint, const char* service_name,
                      uint64_t interval_ns, uint32_t node_id, int use_protobuf, char* err, size_t err_size) {
  if (state == nullptr || engine == nullptr || endpoint == nullptr || endpoint[0] == 0) {
    ledger_msgf(err, err_size, "invalid arguments");
    return -1;
  }
  snprintf(state->endpoint, sizeof state->endpoint, "%s", endpoint);
  snprintf(state->service_name, sizeof state->service_name, "%s",
           service_name != nullptr && service_name[0] != 0 ? service_name : OTLP_DEFAULT_SERVICE_NAME);
  state->interval_ns = interval_ns != 0 ? interval_ns : OTLP_DEFAULT_INTERVAL_NS;
  state->node_id = node_id;
  state->protobuf = use_protobuf != 0 ? 1 : 0;
  state->engine = engine;
  state->stop.store(0);
  if (pthread_create(&state->thread, nullptr, otlp_thread_fn, state) != 0) {
    state->thread = pthread_t{};
    ledger_msgf(err, err_size, "OTLP exporter thread create failed");
    return -1;
  }
  state->started = 1;
  return 0;
}

void ledger_otlp_stop(OtlpExporterState* state) {
  if (state == nullptr || !state->started) return;
  state->stop.store(1, std::memory_order_release);
  pthread_join(state->thread, nullptr);
  state->thread = pthread_t{};
  state->started = 0;
}
