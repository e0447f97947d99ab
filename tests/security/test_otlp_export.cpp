// The OTLP exporter thread over a bare engine's tracer, posting to a test collector on loopback: 600 waiting spans
// leave as batches of 256, 256 and 88 in order; a refused batch is logged and dropped, never posted again; bad
// endpoints are refused at every export without a connection; a batch that does not encode is dropped with its
// warning; a stop ends within a step, and a post the collector holds is abandoned by the stop.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "security/ledger_otlp.h"
#include "security/ledger_trace.h"
#include "support/apply_test_support.h"
#include "support/https_test_server.h"

namespace {

using json = nlohmann::json;
using test_support::HttpsTestServer;

constexpr uint64_t STEP_INTERVAL_NS = 100000000ULL;  // export at every step
constexpr int WAIT_MS = 15000;

bool wait_until(int timeout_ms, const std::function<bool()>& cond) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A bare engine with a tracer and an exporter of its own.
struct ExportEngine : applytest::BareEngine {
  OtlpExporterState exporter;
  ExportEngine() { EXPECT_EQ(ledger_tracer_init(&engine->runtime.tracer, TRACER_DEFAULT_SLOTS), 0); }
  ~ExportEngine() {
    ledger_otlp_stop(&exporter);
    ledger_tracer_shutdown(&engine->runtime.tracer);
  }
  // n ended spans whose attribute "i" counts on from first.
  void spans(int n, int first = 0) {
    for (int i = 0; i < n; i++) {
      TraceSpan s = ledger_trace_span_start(&engine->runtime.tracer, "unit_span", SPAN_KIND_SERVER);
      ledger_trace_set_attr_i64(&s, "i", first + i);
      ledger_trace_span_end(&s, SPAN_STATUS_OK);
    }
  }
  void start(const std::string& url, uint64_t interval_ns = STEP_INTERVAL_NS, int protobuf = 0) {
    char err[256] = {};
    ASSERT_EQ(ledger_otlp_start(&exporter, e(), url.c_str(), "unit", interval_ns, 9, protobuf, err, sizeof err), 0)
        << err;
  }
};

// The "i" attributes of the spans of one JSON export request, in order.
std::vector<int64_t> counts_of(const std::string& body) {
  std::vector<int64_t> out;
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded()) return {-1};
  for (const json& span : doc["resourceSpans"][0]["scopeSpans"][0]["spans"])
    out.push_back(std::stoll(span["attributes"][0]["value"]["intValue"].get<std::string>()));
  return out;
}

TEST(OtlpExport, SixHundredWaitingSpansLeaveAsBatchesOf256And256And88) {
  HttpsTestServer collector;
  collector.serve(202, "");
  ExportEngine ex;
  ex.spans(600);
  ex.start(collector.url("http", "/v1/traces"));
  ASSERT_TRUE(wait_until(WAIT_MS, [&] { return collector.received().size() >= 3; }));
  std::vector<HttpsTestServer::Request> posts = collector.received();
  ASSERT_EQ(posts.size(), 3u);
  const size_t sizes[] = {256, 256, 88};
  int64_t next = 0;
  for (size_t p = 0; p < 3; p++) {
    SCOPED_TRACE(p);
    EXPECT_NE(posts[p].head.find("Content-Type: application/json\r\n"), std::string::npos);
    std::vector<int64_t> counts = counts_of(posts[p].body);
    ASSERT_EQ(counts.size(), sizes[p]);
    for (int64_t c : counts)
      EXPECT_EQ(c, next++) << "oldest first, none twice";
  }
}

TEST(OtlpExport, ARefusedBatchIsLoggedAndDroppedNotPostedAgain) {
  applytest::LogCapture log;
  HttpsTestServer collector;
  collector.serve(503, "");
  ExportEngine ex;
  ex.spans(10);
  ex.start(collector.url("http", "/v1/traces"));
  std::string warning = "OTLP POST to " + collector.url("http", "/v1/traces") + " failed: OTLP HTTP 503 from " +
                        "127.0.0.1:" + std::to_string(collector.port());
  ASSERT_TRUE(wait_until(WAIT_MS, [&] { return !log.of("post_failed").empty(); }));
  EXPECT_EQ(log.of("post_failed")[0].message, warning);
  EXPECT_EQ(log.of("post_failed")[0].level, LOG_LEVEL_WARN);
  collector.serve(200, "");
  ex.spans(5, 100);
  ASSERT_TRUE(wait_until(WAIT_MS, [&] { return collector.received().size() >= 2; }));
  std::vector<HttpsTestServer::Request> posts = collector.received();
  EXPECT_EQ(counts_of(posts[0].body).size(), 10u);
  EXPECT_EQ(counts_of(posts[1].body), (std::vector<int64_t>{100, 101, 102, 103, 104}));
  EXPECT_EQ(log.of("post_failed").size(), 1u);
}

TEST(OtlpExport, BadEndpointsAreRefusedAtEveryExportWithoutAConnection) {
  HttpsTestServer collector;
  std::string port = std::to_string(collector.port());
  const std::string urls[] = {"ftp://127.0.0.1:" + port + "/v1/traces", "http://127.0.0.1:" + port + "1234/",
                              "http://127.0.0.1:4318x/", "http://otlp-user:pa55word@127.0.0.1:" + port + "/"};
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    applytest::LogCapture log;
    ExportEngine ex;
    ex.spans(1);
    ex.start(url);
    ASSERT_TRUE(wait_until(WAIT_MS, [&] { return log.of("post_failed").size() == 1; }));
    ex.spans(1);
    ASSERT_TRUE(wait_until(WAIT_MS, [&] { return log.of("post_failed").size() == 2; })) << "refused again";
    std::string shown =
        url.find('@') == std::string::npos ? url : "http://(credentials hidden)@127.0.0.1:" + port + "/";
    for (const applytest::LogCapture::Line& l : log.of("post_failed"))
      EXPECT_EQ(l.message, "OTLP POST to " + shown + " failed: bad OTLP endpoint '" + shown + "'");
  }
  EXPECT_EQ(collector.connections(), 0);
}

TEST(OtlpExport, ABatchThatDoesNotEncodeIsDroppedWithItsWarning) {
  applytest::LogCapture log;
  HttpsTestServer collector;
  ExportEngine ex;
  // 256 spans of eight 95-byte texts each: more than the 128 KiB output buffer holds as JSON.
  std::string text(95, 't');
  for (int i = 0; i < 256; i++) {
    TraceSpan s = ledger_trace_span_start(&ex.e()->runtime.tracer, "wide", SPAN_KIND_INTERNAL);
    for (int a = 0; a < SPAN_MAX_ATTRS; a++)
      ledger_trace_set_attr_str(&s, ("attribute_" + std::to_string(a)).c_str(), text.c_str());
    ledger_trace_span_end(&s, SPAN_STATUS_OK);
  }
  ex.start(collector.url("http", "/v1/traces"));
  ASSERT_TRUE(wait_until(WAIT_MS, [&] { return !log.of("encode_failed").empty(); }));
  EXPECT_EQ(log.of("encode_failed")[0].message, "OTLP encode failed for batch of 256 spans (format=json)");
  ex.spans(3);
  ASSERT_TRUE(wait_until(WAIT_MS, [&] { return collector.received().size() == 1; }));
  EXPECT_EQ(counts_of(collector.received()[0].body), (std::vector<int64_t>{0, 1, 2}));
}

TEST(OtlpExport, AStopEndsWithinAStepAndAbandonsAHeldPost) {
  {
    ExportEngine ex;
    ex.start("http://127.0.0.1:9/v1/traces", 3600ULL * 1000000000ULL);
    auto start = std::chrono::steady_clock::now();
    ledger_otlp_stop(&ex.exporter);
    EXPECT_LT(seconds_since(start), 0.1 + 0.15);
    EXPECT_EQ(ex.exporter.started, 0);
    ledger_otlp_stop(&ex.exporter);  // a second stop does nothing
  }
  HttpsTestServer collector;
  collector.stall();
  ExportEngine ex;
  ex.spans(1);
  ex.start(collector.url("http", "/v1/traces"));
  ASSERT_TRUE(wait_until(WAIT_MS, [&] { return collector.held() == 1; }));
  applytest::LogCapture log;
  auto start = std::chrono::steady_clock::now();
  ledger_otlp_stop(&ex.exporter);
  EXPECT_LT(seconds_since(start), 2.5) << "not the five seconds the post could still wait";
  EXPECT_TRUE(log.of("post_failed").empty()) << "a post abandoned by the stop is not a failure to report";
}

}  // namespace
