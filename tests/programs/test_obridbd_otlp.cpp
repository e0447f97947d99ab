// One obridbd exporting its spans to a test collector on loopback: in JSON over HTTP and in protobuf over HTTPS (a
// test CA the node trusts through SSL_CERT_FILE) the collector receives "server_dispatch" spans naming the
// operations the test sent (an authentication among them), and no span, event line or log line carries the
// credential or a request's payload; a collector that never answers costs a warning after about five seconds while
// the node goes on serving writes, and does not hold up the node's shutdown.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "client/kavrin_client.h"
#include "security/security_test_support.h"
#include "support/https_test_server.h"
#include "support/obridbd_bank.h"
#include "support/test_certs.h"

namespace {

using json = nlohmann::json;
using obridbd_cluster::ClusterOptions;
using obridbd_cluster::poll_until;
using test_support::HttpsTestServer;

// The leak checks look for this string and the one below byte for byte in exported bodies, logs
// and events, so both must be strings that nothing but a leak could produce. The service name
// "otlp-test" is only a prefix of the key, and finding it does not count as finding the key.
constexpr const char* API_KEY = "otlp-test-key-4f1d9a0c6e";
constexpr const char* TXN_ID = "otlp-txn-payload-77d1";

struct SeenSpan {
  std::string name;
  // Holding both protocols' integers as text lets the same comparison serve each: a protobuf
  // varint of 112 and a JSON "112" both end up as "112".
  std::map<std::string, std::string> attrs;  // integers as decimal text
};

// ---- A protobuf reader just deep enough for the export request: fields of one message, by number.
struct PbField {
  uint32_t number = 0;
  // Set for wire type 0 only; it stays 0 for the others.
  uint64_t varint = 0;
  // The raw payload of wire types 1 and 2. A nested message stays undecoded here until pb_fields
  // is run on it again.
  std::string bytes;
};

// Reads seven bits per byte, lowest group first, and moves *at past what it consumed. The bytes AC
// 02 give 0x2c + (2 << 7) = 300. It returns false when the input ends before a byte with a clear
// top bit, or when ten bytes have all had it set; *at has moved in that case too.
bool pb_varint(const std::string& m, size_t* at, uint64_t* v) {
  *v = 0;
  for (int shift = 0; shift < 64 && *at < m.size(); shift += 7) {
    uint8_t b = uint8_t(m[(*at)++]);
    *v |= uint64_t(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

// Splits one level of a message into its fields in wire order. An empty message succeeds with no
// fields. On false, out still holds the fields read before the bad one, so callers must check the
// result first.
bool pb_fields(const std::string& m, std::vector<PbField>* out) {
  out->clear();
  for (size_t at = 0; at < m.size();) {
    uint64_t tag = 0, length = 0;
    if (!pb_varint(m, &at, &tag)) return false;
    PbField f;
    // The low three bits of the tag are the wire type, the rest the field number: 0x4a is 74, so
    // field 9 with type 2, which is how a span's attribute arrives.
    f.number = uint32_t(tag >> 3);
    switch (tag & 7) {
      case 0:
        if (!pb_varint(m, &at, &f.varint)) return false;
        break;
      case 1:
        // Comparing with the bytes left, rather than adding to at, cannot wrap round; at never
        // passes m.size(), so the subtraction is sound. The length check of case 2 relies on the
        // same rule, where the length comes from the input.
        if (m.size() - at < 8) return false;
        f.bytes = m.substr(at, 8);
        at += 8;
        break;
      case 2:
        if (!pb_varint(m, &at, &length) || length > m.size() - at) return false;
        f.bytes = m.substr(at, length);
        at += length;
        break;
      default:
        // Fixed 32-bit fields (type 5) end up here as well, so an exporter that starts to send one
        // needs a case of its own above, or its spans count as unparseable.
        return false;
    }
    out->push_back(f);
  }
  return true;
}

// Collects every occurrence of a repeated field in order. An empty result stands both for a
// message without the field and for one that does not parse.
std::vector<std::string> pb_all(const std::string& m, uint32_t number) {
  std::vector<PbField> fields;
  std::vector<std::string> found;
  if (!pb_fields(m, &fields)) return found;
  for (const PbField& f : fields)
    if (f.number == number) found.push_back(f.bytes);
  return found;
}

// The spans of one export request in protobuf (ExportTraceServiceRequest > ResourceSpans > ScopeSpans > Span).
bool spans_of_protobuf(const std::string& body, std::vector<SeenSpan>* out) {
  for (const std::string& resource_spans : pb_all(body, 1))
    for (const std::string& scope_spans : pb_all(resource_spans, 2))
      for (const std::string& span : pb_all(scope_spans, 2)) {
        std::vector<PbField> fields;
        // Within a span, field 5 is the name and field 9 one attribute, repeated for each; other
        // fields are stepped over.
        if (!pb_fields(span, &fields)) return false;
        SeenSpan s;
        for (const PbField& f : fields) {
          if (f.number == 5) s.name = f.bytes;
          if (f.number != 9) continue;
          std::vector<PbField> kv, value;
          // An attribute must be exactly a key followed by a value, since the two are taken by
          // position, and the value must hold exactly one field.
          if (!pb_fields(f.bytes, &kv) || kv.size() != 2 || !pb_fields(kv[1].bytes, &value) || value.size() != 1)
            return false;
          // Field 1 of the value is a string; anything else is read as an integer, through int64_t
          // so that a negative one keeps its sign.
          s.attrs[kv[0].bytes] = value[0].number == 1 ? value[0].bytes : std::to_string(int64_t(value[0].varint));
        }
        // Appends without clearing out, so the caller can gather the spans of many posts in one
        // vector.
        out->push_back(s);
      }
  return true;
}

bool spans_of_json(const std::string& body, std::vector<SeenSpan>* out) {
  // With exceptions turned off, bad input comes back as a discarded value and becomes a plain
  // false.
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded()) return false;
  for (const json& rs : doc["resourceSpans"])
    for (const json& ss : rs["scopeSpans"])
      for (const json& span : ss["spans"]) {
        SeenSpan s;
        s.name = span["name"];
        // span is const, and operator[] on a const json must not be given an absent key, so the
        // optional list is tested for first. Integers are fetched as strings because OTLP's JSON
        // form writes 64-bit integers in quotes.
        if (span.contains("attributes"))
          for (const json& a : span["attributes"])
            s.attrs[a["key"]] = a["value"].contains("stringValue") ? a["value"]["stringValue"].get<std::string>()
                                                                   : a["value"]["intValue"].get<std::string>();
        out->push_back(s);
      }
  return true;
}

class ObridbdOtlp : public obridbd_bank::BankTest {
 public:
  test_support::TempDir files{"obridbd-otlp"};

  // One node posting to collector every 200 ms in protocol, with an API-key file and the event log on.
  // SSL_CERT_FILE=path in env gives the node the CA it trusts for an https collector.
  void start_node(const HttpsTestServer& collector, const std::string& protocol, const char* scheme = "http",
                  const std::vector<std::string>& env = {}) {
    std::string keys = files.file("api-keys");
    write_private(keys, securitytest::key_line(API_KEY, "otlp-writer"));
    ClusterOptions o;
    o.nodes = 1;
    o.prefix = "obridbd-otlp";
    o.common = "otlp_endpoint = \"" + collector.url(scheme, "/v1/traces") + "\"\n" +
               "otlp_export_interval_ns = 200000000\n" + "otlp_protocol = \"" + protocol + "\"\n" +
               "otlp_service_name = \"otlp-test\"\n" + "api_key_file = \"" + keys + "\"\n" +
               "role_grant_0 = \"otlp-writer -> ledger-operator\"\n" + "event_stream_enabled = 1\n";
    start_cluster(o);
    // A failed ASSERT leaves only this helper, not the test that called it; callers therefore
    // check HasFatalFailure() straight afterwards.
    ASSERT_TRUE(cluster->start_all(env)) << cluster->dump();
    ASSERT_NE(leader(), 0u);
  }
  static void write_private(const std::string& path, const std::string& text) {
    applytest::write_file(path, text);
    chmod(path.c_str(), 0600);
  }

  // A client that authenticates with the API key, then one transfer on it: its status.
  int32_t authenticated_transfer() {
    KavrinClientOptions o;
    cluster->client_options(&o, 3000);
    std::string host = cluster->host(1);
    // The options keep a bare pointer into host, so that string has to outlive the connect call.
    o.host = host.c_str();
    o.port = cluster->node(1).client_port;
    o.auth_type = KAVRIN_AUTH_API_KEY;
    o.auth_credential = API_KEY;
    o.auth_allow_insecure = 1;  // loopback: the test reads what crosses it
    KavrinClientHandle h;
    kavrin_client_init(&h);
    // ASSERT needs a function returning void, so a failed connect is recorded here and the
    // transfer is still tried.
    EXPECT_EQ(kavrin_client_connect(&h, &o), 0) << kavrin_client_last_error(&h);
    KavrinTransfer t = obridbd_bank::transfer_of(TXN_ID, obridbd_bank::FIRST_FUNDED, obridbd_bank::FIRST_FUNDED + 1, 1);
    KavrinTransferResult r{};
    int rc = kavrin_transfer(&h, &t, &r);
    EXPECT_EQ(rc, 0) << kavrin_client_last_error(&h);
    kavrin_client_close(&h);
    // -1 means the call itself failed, which keeps it apart from a status the node returned.
    return rc == 0 ? r.status : -1;
  }
};

struct ExportCase {
  const char* protocol;
  bool tls;  // an https collector whose certificate comes from a test CA the node trusts through SSL_CERT_FILE
};

class ObridbdOtlpProtocol : public ObridbdOtlp, public ::testing::WithParamInterface<ExportCase> {};

TEST_P(ObridbdOtlpProtocol, ServerDispatchSpansNameTheOperationsSentAndCarryNoCredential) {
  const std::string protocol = GetParam().protocol;
  const bool protobuf = protocol == "protobuf";
  test_support::TestCa ca(files.path, "otlp-ca");
  test_support::TestIdentity id = ca.issue("collector");
  std::unique_ptr<HttpsTestServer> server = GetParam().tls
                                                ? std::make_unique<HttpsTestServer>(id.cert_path, id.key_path)
                                                : std::make_unique<HttpsTestServer>();
  HttpsTestServer& collector = *server;
  // Set before the node starts, so that even its first export gets an answer.
  collector.serve(200, "{}");
  start_node(collector, protocol, GetParam().tls ? "https" : "http", {"SSL_CERT_FILE=" + ca.cert_path()});
  ASSERT_FALSE(HasFatalFailure());
  create_and_fund();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(authenticated_transfer(), 0);

  std::vector<SeenSpan> spans;
  std::set<std::string> ops;
  // Carries over between polls: each post is decoded once, and spans keeps growing while ops is
  // rebuilt from all of them.
  size_t parsed = 0;
  std::vector<HttpsTestServer::Request> posts;
  bool seen = poll_until(15000, [&] {
    posts = collector.received();
    for (; parsed < posts.size(); parsed++) {
      const HttpsTestServer::Request& p = posts[parsed];
      bool ok = protobuf ? spans_of_protobuf(p.body, &spans) : spans_of_json(p.body, &spans);
      EXPECT_TRUE(ok) << "an export request that does not parse";
    }
    ops.clear();
    for (const SeenSpan& s : spans)
      if (s.name == "server_dispatch") ops.insert(s.attrs.count("op_name") ? s.attrs.at("op_name") : "");
    // The launcher's clients create accounts and post transfers in batches.
    return ops.count("auth") && ops.count("transfer_batch") && ops.count("create_account_batch");
  });
  std::string listed;
  for (const std::string& op : ops)
    listed += op + " ";
  ASSERT_TRUE(seen) << posts.size() << " posts, operations: " << listed << "\n" << cluster->dump();
  for (const HttpsTestServer::Request& p : posts) {
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(p.head.rfind("POST /v1/traces HTTP/1.1\r\n", 0), 0u);
    EXPECT_NE(p.head.find(std::string("Content-Type: ") + (protobuf ? "application/x-protobuf" : "application/json") +
                          "\r\n"),
              std::string::npos)
        << p.head;
    EXPECT_NE(p.body.find("otlp-test"), std::string::npos) << "the service name";
  }
  size_t auth_spans = 0;
  for (SeenSpan& s : spans) {
    EXPECT_TRUE(s.name == "server_dispatch" || s.name == "engine_dispatch" || s.name == "wal_submit") << s.name;
    auto op = s.attrs.find("op_name");
    if (s.name != "server_dispatch" || op == s.attrs.end() || op->second != "auth") continue;
    auth_spans++;
    // A closed list: a new attribute on authentication spans fails here until someone has decided
    // that it reveals nothing.
    for (const auto& [key, value] : s.attrs)
      EXPECT_TRUE(key == "op_name" || key == "op" || key == "result" || key == "latency_ns") << key << "=" << value;
    EXPECT_EQ(s.attrs["op"], "112");
  }
  EXPECT_GE(auth_spans, 1u);

  // Stopping the node first means the files read below are in their final state.
  EXPECT_EQ(cluster->terminate(1), 0);
  std::string events = obridbd_cluster::read_text(cluster->node(1).data_dir + "/events/events.log");
  // Also proves that the event log was found and has content; otherwise the searches for secrets
  // could pass on an empty text.
  EXPECT_NE(events.find("\"name\":\"stopping\""), std::string::npos) << events;
  const std::string texts[] = {events, cluster->log_text(1), obridbd_cluster::read_text(cluster->node(1).out_path)};
  for (const std::string& secret : {std::string(API_KEY), std::string(TXN_ID)}) {
    // Asks the collector again instead of reusing posts, to include whatever was exported after
    // the poll ended and during shutdown.
    for (const HttpsTestServer::Request& p : collector.received())
      EXPECT_EQ(p.body.find(secret), std::string::npos) << secret << " exported";
    for (const std::string& text : texts)
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " written";
  }
}

INSTANTIATE_TEST_SUITE_P(BothProtocols, ObridbdOtlpProtocol,
                         ::testing::Values(ExportCase{"json", false}, ExportCase{"protobuf", true}),
                         [](const ::testing::TestParamInfo<ExportCase>& info) {
                           // Gives json_over_http and protobuf_over_https; gtest accepts only
                           // letters, digits and underscores in these names, so protocol must keep
                           // to them.
                           return std::string(info.param.protocol) + (info.param.tls ? "_over_https" : "_over_http");
                         });

TEST_F(ObridbdOtlp, ASilentCollectorCostsAWarningWhileWritesGoOnAndDoesNotHoldUpTheShutdown) {
  HttpsTestServer collector;
  collector.stall();
  start_node(collector, "json");
  ASSERT_FALSE(HasFatalFailure());
  create_and_fund();
  ASSERT_FALSE(HasFatalFailure());
  // Writes are timed only once a post is known to be hanging; otherwise they might run before the
  // exporter is blocked at all.
  ASSERT_TRUE(poll_until(10000, [&] { return collector.held() == 1; })) << "an export is held";
  std::string port = std::to_string(collector.port());
  const std::string warning =
      "OTLP POST to http://127.0.0.1:" + port + "/v1/traces failed: no HTTP response from " + "127.0.0.1:" + port;
  KavrinClientHandle h;
  ASSERT_TRUE(cluster->connect(1, &h, 0, 3000));
  auto start = std::chrono::steady_clock::now();
  int written = 0;
  // Ends at the warning, or after 1000 rounds of at least 20 ms each, some 20 s, when the checks
  // after the loop fail.
  for (int i = 0; i < 1000 && cluster->log_text(1).find(warning) == std::string::npos; i++) {
    // A fresh id each round makes every write a new transfer rather than a repeat.
    KavrinTransfer t = obridbd_bank::transfer_of("held-" + std::to_string(i), obridbd_bank::FIRST_FUNDED,
                                                 obridbd_bank::FIRST_FUNDED + 1, 1);
    KavrinTransferResult r{};
    ASSERT_EQ(kavrin_transfer(&h, &t, &r), 0) << kavrin_client_last_error(&h);
    EXPECT_EQ(r.status, 0);
    written++;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kavrin_client_close(&h);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_NE(cluster->log_text(1).find(warning), std::string::npos) << cluster->dump();
  // Five seconds at 20 ms a round leave room for up to 250 writes, so 20 tolerates a slow machine
  // yet fails if writes wait for the export.
  EXPECT_GE(written, 20) << "writes went on during the held post (" << seconds << " s)";
  EXPECT_LT(seconds, 12.0);
  // The first post has been given up by now; shutdown must meet another one still open, or the
  // timing below would prove nothing.
  ASSERT_TRUE(poll_until(10000, [&] { return collector.held() == 1; })) << "the next export is held too";
  auto stopping = std::chrono::steady_clock::now();
  EXPECT_EQ(cluster->terminate(1), 0);
  // The bound lies below the roughly five seconds a post waits for its answer, so a node that sat
  // out the timeout would usually exceed it.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - stopping).count(), 4.0)
      << "the held post is abandoned at shutdown";
}

}  // namespace
