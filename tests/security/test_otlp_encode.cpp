// The OTLP payload encoders against independent readers: a fixed batch to golden JSON byte for byte, its protobuf
// decoded by libprotobuf through a test-only schema and matched field by field, and the edges (empty batch, status
// codes, a negative integer's ten-byte varint, bounds of the escape and field writers, a batch that does not fit).
#include <gtest/gtest.h>
#include <string.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "security/ledger_otlp_encode.h"
#include "security/otlp_trace_test.pb.h"

namespace {

namespace pb = obridbtest::otlp;

// Feeds batches of SpanRecord to the two encoders and reads the results back with parsers that
// share no code with them. make_span() builds the records, and encode() runs either encoder on a
// guarded buffer and hands on its output only if it returned 0. JSON is compared with a fixed
// text, while protobuf goes through parse_pb() and expect_span_matches(), which compares it with
// the records. Other tests call the low-level writers directly: these move a position through the
// caller's buffer and return -1 when the room runs out.
constexpr uint64_t T0 = 1767139200000000000ULL;

// The type picks the member that is used: text for SPAN_ATTR_STRING, number for the others. The
// pointers are borrowed, so the strings have to live until make_span() has copied them.
struct Attr {
  const char* key;
  int32_t type;
  const char* text;
  uint64_t number;
};

// Ids count up from their base byte: a span base of 0x10 gives the bytes 10 to 17. A null parent
// leaves the parent id all zero, which stands for a root span. Callers may pass at most
// SPAN_MAX_ATTRS attributes, since each one takes the next slot of attrs.
SpanRecord make_span(uint8_t trace_base, uint8_t span_base, const uint8_t* parent, const char* name, int32_t kind,
                     uint32_t status, uint64_t start, uint64_t end, std::vector<Attr> attrs = {}) {
  SpanRecord r;
  // The code below fills only part of the record and relies on this zeroing, above all for
  // attr_count, which it increments, and for the id of an absent parent.
  memset(&r, 0, sizeof(r));
  for (size_t i = 0; i < SPAN_TRACE_ID_BYTES; i++)
    r.trace_id[i] = uint8_t(trace_base + i);
  for (size_t i = 0; i < SPAN_ID_BYTES; i++)
    r.span_id[i] = uint8_t(span_base + i);
  if (parent != nullptr) memcpy(r.parent_span_id, parent, SPAN_ID_BYTES);
  snprintf(r.name, sizeof(r.name), "%s", name);
  r.kind = kind;
  r.status = status;
  r.start_unix_ns = start;
  r.end_unix_ns = end;
  for (const Attr& a : attrs) {
    SpanAttribute& out = r.attrs[r.attr_count++];
    snprintf(out.key, sizeof(out.key), "%s", a.key);
    out.type = a.type;
    if (a.type == SPAN_ATTR_STRING) {
      snprintf(out.value.text, sizeof(out.value.text), "%s", a.text);
    } else {
      // Signed values travel as the same 64 bits: -1 is passed in as 2^64 - 1 and reads back as -1
      // through i64.
      out.value.u64 = a.number;
    }
  }
  return r;
}

// A server span with every attribute type, its child with a name that needs escaping and an error status, and an
// unended root span.
std::vector<SpanRecord> fixed_batch() {
  std::vector<SpanRecord> spans;
  spans.push_back(make_span(0x00, 0x10, nullptr, "server_dispatch", SPAN_KIND_SERVER, SPAN_STATUS_OK, T0, T0 + 1234,
                            {{"op_name", SPAN_ATTR_STRING, "transfer", 0},
                             {"op", SPAN_ATTR_I64, nullptr, 5},
                             {"result", SPAN_ATTR_I64, nullptr, uint64_t(int64_t(-1))},
                             {"latency_ns", SPAN_ATTR_U64, nullptr, UINT64_MAX}}));
  // The parent id is copied out of spans[0] while the argument is being built, before push_back
  // can move the elements of the vector.
  spans.push_back(make_span(0x00, 0x20, spans[0].span_id, "say \"hi\"\\\n\t\x01", SPAN_KIND_INTERNAL, SPAN_STATUS_ERROR,
                            T0 + 100, T0 + 900));
  // An end of 0 belongs to a span that has not ended, and the encoders write the 0 as it is.
  spans.push_back(make_span(0xf0, 0xa0, nullptr, "open", SPAN_KIND_INTERNAL, SPAN_STATUS_UNSET, T0 + 2000, 0,
                            {{"note", SPAN_ATTR_STRING, "tab\there", 0}}));
  return spans;
}

// The quotes send the service name through the JSON escaping too.
const char* const SERVICE = "ledger \"east\"";

// Beyond the values, this text fixes the format: kind is one more than in the record, 64-bit
// integers are quoted decimals, ids are lower-case hex, and parentSpanId, status and attributes
// are left out where the span has none. latency_ns appears here as the unsigned
// 18446744073709551615, while protobuf carries the same bits as -1.
const char* const GOLDEN_JSON =
    R"json({"resourceSpans":[{"resource":{"attributes":[{"key":"service.name","value":{"stringValue":"ledger \"east\""}},)json"
    R"json({"key":"node.id","value":{"intValue":"7"}}],"droppedAttributesCount":0},)json"
    R"json("scopeSpans":[{"scope":{"name":"obridb","version":"0"},"spans":[)json"
    R"json({"traceId":"000102030405060708090a0b0c0d0e0f","spanId":"1011121314151617","name":"server_dispatch",)json"
    R"json("kind":2,"startTimeUnixNano":"1767139200000000000","endTimeUnixNano":"1767139200000001234",)json"
    R"json("status":{"code":1},"attributes":[{"key":"op_name","value":{"stringValue":"transfer"}},)json"
    R"json({"key":"op","value":{"intValue":"5"}},{"key":"result","value":{"intValue":"-1"}},)json"
    R"json({"key":"latency_ns","value":{"intValue":"18446744073709551615"}}]},)json"
    R"json({"traceId":"000102030405060708090a0b0c0d0e0f","spanId":"2021222324252627",)json"
    R"json("parentSpanId":"1011121314151617","name":"say \"hi\"\\\n\t\u0001","kind":1,)json"
    R"json("startTimeUnixNano":"1767139200000000100","endTimeUnixNano":"1767139200000000900","status":{"code":2}},)json"
    R"json({"traceId":"f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff","spanId":"a0a1a2a3a4a5a6a7","name":"open","kind":1,)json"
    R"json("startTimeUnixNano":"1767139200000002000","endTimeUnixNano":"0",)json"
    R"json("attributes":[{"key":"note","value":{"stringValue":"tab\there"}}]}]}]}]})json";

// Encodes into a buffer of capacity with guard bytes behind it; a write past capacity fails the test.
struct Encoded {
  int rc;
  std::string bytes;
};
constexpr uint8_t GUARD = 0xa5;
constexpr size_t GUARD_BYTES = 64;

using Encoder = int (*)(const SpanRecord*, size_t, const char*, uint32_t, uint8_t*, size_t, size_t*);

// The encoder is told only the capacity and knows nothing of the guard bytes behind it, which are
// checked after a failed call as well. The node id is fixed at 7, the value that the expected
// outputs repeat.
Encoded encode(Encoder encoder, const std::vector<SpanRecord>& spans, size_t capacity, const char* service) {
  static const SpanRecord NO_SPAN{};  // the encoders want a span pointer even for an empty batch
  std::vector<uint8_t> buffer(capacity + GUARD_BYTES, GUARD);
  size_t length = 0;
  int rc = encoder(spans.empty() ? &NO_SPAN : spans.data(), spans.size(), service, 7, buffer.data(), capacity, &length);
  for (size_t i = capacity; i < buffer.size(); i++)
    EXPECT_EQ(buffer[i], GUARD) << "written past capacity at " << i;
  if (rc == 0) {
    EXPECT_LE(length, capacity);
  }
  return {rc, rc == 0 ? std::string(reinterpret_cast<const char*>(buffer.data()), length) : std::string()};
}

Encoded encode_json(const std::vector<SpanRecord>& spans, size_t capacity = 64 * 1024, const char* service = SERVICE) {
  return encode(ledger_otlp_encode_json, spans, capacity, service);
}

Encoded encode_pb(const std::vector<SpanRecord>& spans, size_t capacity = 64 * 1024, const char* service = SERVICE) {
  return encode(ledger_otlp_encode_protobuf, spans, capacity, service);
}

pb::ExportTraceServiceRequest parse_pb(const std::string& bytes) {
  pb::ExportTraceServiceRequest request;
  EXPECT_TRUE(request.ParseFromString(bytes));
  return request;
}

// Returns a reference into request, so the caller has to keep the message in a variable for as
// long as it uses the scope.
const pb::ScopeSpans& only_scope(const pb::ExportTraceServiceRequest& request) {
  EXPECT_EQ(request.resource_spans_size(), 1);
  EXPECT_EQ(request.resource_spans(0).scope_spans_size(), 1);
  return request.resource_spans(0).scope_spans(0);
}

// The length is passed along because ids may contain zero bytes, as the trace id that starts at
// 0x00 does.
std::string id_bytes(const uint8_t* id, size_t n) { return std::string(reinterpret_cast<const char*>(id), n); }

void expect_span_matches(const pb::Span& got, const SpanRecord& want) {
  SCOPED_TRACE(want.name);
  EXPECT_EQ(got.trace_id(), id_bytes(want.trace_id, SPAN_TRACE_ID_BYTES));
  EXPECT_EQ(got.span_id(), id_bytes(want.span_id, SPAN_ID_BYTES));
  // An all-zero parent id means no parent, and the decoded field is then expected to be empty, not
  // eight zero bytes.
  const bool has_parent = id_bytes(want.parent_span_id, SPAN_ID_BYTES) != std::string(SPAN_ID_BYTES, '\0');
  EXPECT_EQ(got.parent_span_id(), has_parent ? id_bytes(want.parent_span_id, SPAN_ID_BYTES) : std::string());
  EXPECT_EQ(got.name(), want.name);
  // The record counts kinds from 0, while OTLP keeps 0 for an unspecified kind and starts at 1.
  EXPECT_EQ(got.kind(), want.kind + 1);
  EXPECT_EQ(got.start_time_unix_nano(), want.start_unix_ns);
  EXPECT_EQ(got.end_time_unix_nano(), want.end_unix_ns);
  EXPECT_EQ(got.has_status(), want.status != SPAN_STATUS_UNSET);
  if (want.status != SPAN_STATUS_UNSET) {
    // Whatever is neither unset nor OK counts as an error, so an unknown status such as 7 gives 2
    // as well.
    EXPECT_EQ(got.status().code(), want.status == SPAN_STATUS_OK ? 1 : 2);
  }
  ASSERT_EQ(got.attributes_size(), want.attr_count);
  for (int i = 0; i < got.attributes_size(); i++) {
    const pb::KeyValue& kv = got.attributes(i);
    const SpanAttribute& a = want.attrs[i];
    EXPECT_EQ(kv.key(), a.key);
    if (a.type == SPAN_ATTR_STRING) {
      ASSERT_EQ(kv.value().value_case(), pb::AnyValue::kStringValue);
      EXPECT_EQ(kv.value().string_value(), a.value.text);
    } else {
      ASSERT_EQ(kv.value().value_case(), pb::AnyValue::kIntValue);
      EXPECT_EQ(kv.value().int_value(), a.value.i64);  // an unsigned value past 2^63 - 1 reads back negative
    }
  }
}

TEST(OtlpEncode, FixedBatchEncodesToGoldenJson) {
  Encoded json = encode_json(fixed_batch());
  ASSERT_EQ(json.rc, 0);
  EXPECT_EQ(json.bytes, GOLDEN_JSON);
  nlohmann::json doc = nlohmann::json::parse(json.bytes);  // and it is JSON that a reader takes back whole
  const nlohmann::json& spans = doc["resourceSpans"][0]["scopeSpans"][0]["spans"];
  ASSERT_EQ(spans.size(), 3u);
  // Getting the raw quote, backslash and control bytes back shows that the escapes mean the right
  // characters to another reader.
  EXPECT_EQ(spans[1]["name"], "say \"hi\"\\\n\t\x01");
  EXPECT_EQ(doc["resourceSpans"][0]["resource"]["attributes"][0]["value"]["stringValue"], SERVICE);
}

TEST(OtlpEncode, FixedBatchProtobufMatchesTheSpansFieldByField) {
  const std::vector<SpanRecord> batch = fixed_batch();
  Encoded encoded = encode_pb(batch);
  ASSERT_EQ(encoded.rc, 0);
  pb::ExportTraceServiceRequest request = parse_pb(encoded.bytes);
  ASSERT_EQ(request.resource_spans_size(), 1);
  const pb::Resource& resource = request.resource_spans(0).resource();
  ASSERT_EQ(resource.attributes_size(), 2);
  EXPECT_EQ(resource.attributes(0).key(), "service.name");
  EXPECT_EQ(resource.attributes(0).value().string_value(), SERVICE);
  EXPECT_EQ(resource.attributes(1).key(), "node.id");
  EXPECT_EQ(resource.attributes(1).value().value_case(), pb::AnyValue::kIntValue);
  EXPECT_EQ(resource.attributes(1).value().int_value(), 7);
  const pb::ScopeSpans& scope = only_scope(request);
  EXPECT_EQ(scope.scope().name(), "obridb");
  EXPECT_EQ(scope.scope().version(), "0");
  ASSERT_EQ(scope.spans_size(), 3);
  for (int i = 0; i < 3; i++)
    expect_span_matches(scope.spans(i), batch[i]);
  EXPECT_EQ(scope.spans(0).attributes(3).value().int_value(), -1);  // UINT64_MAX as int64
}

TEST(OtlpEncode, EmptyBatchCarriesTheResourceTheScopeAndNoSpans) {
  const std::vector<SpanRecord> none;
  // The null service name here and the empty one below both fall back to obridb. Each format gets
  // the smallest buffer it accepts, which is enough for the frame without spans.
  Encoded json = encode_json(none, OTLP_JSON_MIN_CAPACITY, nullptr);
  ASSERT_EQ(json.rc, 0);
  EXPECT_EQ(json.bytes,
            R"({"resourceSpans":[{"resource":{"attributes":[{"key":"service.name","value":{"stringValue":"obridb"}},)"
            R"({"key":"node.id","value":{"intValue":"7"}}],"droppedAttributesCount":0},)"
            R"("scopeSpans":[{"scope":{"name":"obridb","version":"0"},"spans":[]}]}]})");
  Encoded encoded = encode_pb(none, OTLP_PROTOBUF_MIN_CAPACITY, "");
  ASSERT_EQ(encoded.rc, 0);
  pb::ExportTraceServiceRequest request = parse_pb(encoded.bytes);
  const pb::ScopeSpans& scope = only_scope(request);
  EXPECT_EQ(scope.scope().name(), "obridb");
  EXPECT_EQ(scope.spans_size(), 0);
  EXPECT_EQ(request.resource_spans(0).resource().attributes(0).value().string_value(), "obridb");
}

TEST(OtlpEncode, StatusCodesFollowTheSpanStatus) {
  struct Case {
    uint32_t status;
    int code;  // 0: no status written
  } cases[] = {{SPAN_STATUS_UNSET, 0}, {SPAN_STATUS_OK, 1}, {SPAN_STATUS_ERROR, 2}, {7, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // The unset row also gets an end of 0, like a span still open; the others end 1 ns after they
    // start.
    std::vector<SpanRecord> one{make_span(1, 2, nullptr, "s", SPAN_KIND_SERVER, c.status, T0, c.status ? T0 + 1 : 0)};
    Encoded json = encode_json(one);
    ASSERT_EQ(json.rc, 0);
    nlohmann::json span = nlohmann::json::parse(json.bytes)["resourceSpans"][0]["scopeSpans"][0]["spans"][0];
    EXPECT_EQ(span.contains("status"), c.code != 0);
    if (c.code != 0) {
      EXPECT_EQ(span["status"]["code"], c.code);
    }
    EXPECT_FALSE(span.contains("parentSpanId"));
    EXPECT_FALSE(span.contains("attributes"));
    Encoded encoded = encode_pb(one);
    ASSERT_EQ(encoded.rc, 0);
    pb::ExportTraceServiceRequest request = parse_pb(encoded.bytes);
    const pb::Span& got = only_scope(request).spans(0);
    EXPECT_EQ(got.has_status(), c.code != 0);
    // When no status was written the reader yields the default code 0, which is what the first row
    // expects.
    EXPECT_EQ(got.status().code(), c.code);
    EXPECT_EQ(got.kind(), 2);
  }
}

TEST(OtlpEncode, NegativeIntegerIsATenByteVarint) {
  uint8_t span_buffer[OTLP_PB_SPAN_SCRATCH_BYTES];
  size_t position = 0;
  // A varint carries 7 bits per byte, so 64 set bits take nine bytes of 0xff for 63 of them and a
  // final 0x01. The tags are the field number shifted left by 3 plus the wire type: 9 << 3 | 2 =
  // 0x4a, and 3 << 3 | 0 = 0x18. position ends at the size of the output, 2 + 16 = 18 bytes.
  ASSERT_EQ(pb_emit_kv_int(span_buffer, &position, "k", -1), 0);
  // field 9 (KeyValue, 16 bytes): key "k", then field 2 (AnyValue, 11 bytes): field 3 varint of 2^64 - 1.
  const std::vector<uint8_t> want{0x4a, 0x10, 0x0a, 0x01, 'k',  0x12, 0x0b, 0x18, 0xff,
                                  0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01};
  EXPECT_EQ(std::vector<uint8_t>(span_buffer, span_buffer + position), want);
  std::vector<SpanRecord> one{make_span(1, 2, nullptr, "s", 0, 1, T0, T0, {{"neg", SPAN_ATTR_I64, nullptr, ~0ULL}})};
  Encoded json = encode_json(one);
  ASSERT_EQ(json.rc, 0);
  EXPECT_NE(json.bytes.find(R"({"key":"neg","value":{"intValue":"-1"}})"), std::string::npos);
}

// The room is demanded whatever the character expands to. With a capacity of 20 the twelfth
// character is written at position 11, where 20 - 11 = 9 bytes are left. A thirteenth would start
// at 12 with 8 left, so the call fails although the letter itself needs one byte.
TEST(OtlpEncode, EscapeKeepsNineBytesOfRoomBeforeEachCharacter) {
  struct Case {
    const char* text;
    size_t capacity;
    int rc;
    const char* out;
  } cases[] = {
      {"abcdefghijkl", 20, 0, "abcdefghijkl"},  // the twelfth character still had 9 bytes of room
      {"abcdefghijklm", 20, -1, nullptr},
      {"\"\\\b\f\n\r\t", 64, 0, R"(\"\\\b\f\n\r\t)"},
      {"\x1f\x7f\xc3\xa9", 64, 0, "\\u001f\x7f\xc3\xa9"},  // only bytes below 0x20 are escaped
      {"", 9, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<uint8_t> out(c.capacity);
    size_t position = 0;
    ASSERT_EQ(json_escape_append(out.data(), c.capacity, &position, c.text), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()), position), c.out);
    }
  }
}

// Field 5 has the one-byte tag 5 << 3 | 2 = 0x2a, and the length 10 takes one byte too, so 1 + 1 +
// 10 = 12 is the smallest capacity that works. A capacity of 1 has room for the tag but not for
// the length, and 0 not even for the tag.
TEST(OtlpEncode, FieldWritersStopAtCapacity) {
  const char payload[] = "0123456789";
  struct Case {
    size_t capacity;
    int rc;
  } cases[] = {{12, 0}, {11, -1}, {1, -1}, {0, -1}};  // tag, length and ten bytes take twelve
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capacity);
    std::vector<uint8_t> out(c.capacity + GUARD_BYTES, GUARD);
    size_t position = 0;
    EXPECT_EQ(pb_put_string(out.data(), c.capacity, &position, 5, payload, 10), c.rc);
    for (size_t i = c.capacity; i < out.size(); i++)
      ASSERT_EQ(out[i], GUARD);
    if (c.rc == 0) {
      EXPECT_EQ(position, 12u);
    }
  }
}

TEST(OtlpEncode, RefusesMissingArgumentsAndSmallBuffers) {
  SpanRecord span = fixed_batch()[0];
  std::vector<uint8_t> out(4096);
  size_t length = 0;
  // A null span pointer is refused even with a count of 0, which is why encode() passes NO_SPAN
  // for an empty batch.
  EXPECT_EQ(ledger_otlp_encode_json(nullptr, 0, "", 1, out.data(), out.size(), &length), -1);
  EXPECT_EQ(ledger_otlp_encode_json(&span, 1, "", 1, nullptr, out.size(), &length), -1);
  EXPECT_EQ(ledger_otlp_encode_json(&span, 1, "", 1, out.data(), out.size(), nullptr), -1);
  EXPECT_EQ(ledger_otlp_encode_json(&span, 1, "", 1, out.data(), OTLP_JSON_MIN_CAPACITY - 1, &length), -1);
  EXPECT_EQ(ledger_otlp_encode_protobuf(nullptr, 0, "", 1, out.data(), out.size(), &length), -1);
  EXPECT_EQ(ledger_otlp_encode_protobuf(&span, 1, "", 1, nullptr, out.size(), &length), -1);
  EXPECT_EQ(ledger_otlp_encode_protobuf(&span, 1, "", 1, out.data(), out.size(), nullptr), -1);
  EXPECT_EQ(ledger_otlp_encode_protobuf(&span, 1, "", 1, out.data(), OTLP_PROTOBUF_MIN_CAPACITY - 1, &length), -1);
  // At the smallest buffers a span with all its attributes no longer fits, and the encoders say so.
  std::vector<SpanRecord> one{span};
  // The empty batch succeeds at this same capacity, so the -1 here comes from running out of room,
  // not from the check of the minimum.
  EXPECT_EQ(encode_pb(one, OTLP_PROTOBUF_MIN_CAPACITY).rc, -1);
  EXPECT_EQ(encode_pb(std::vector<SpanRecord>(8, span), 1024).rc, -1);
}

// 256 spans, each with eight attributes of 31-byte keys and 95-byte texts: far more than 128 KiB of JSON.
TEST(OtlpEncode, BatchThatDoesNotFitFailsWholeAndFitsALargerBuffer) {
  const std::string key(31, 'k'), text(95, 'x');
  std::vector<Attr> attrs(SPAN_MAX_ATTRS, Attr{key.c_str(), SPAN_ATTR_STRING, text.c_str(), 0});
  std::vector<SpanRecord> batch;
  // i runs through the 256 byte values as the id base, so no two spans share an id; ids that pass
  // 0xff wrap round to 0.
  for (int i = 0; i < 256; i++)
    batch.push_back(make_span(uint8_t(i), uint8_t(i), nullptr, "big", 1, 1, T0, T0, attrs));
  // Keys and texts alone come to 256 * 8 * (31 + 95) = 258048 bytes against a buffer of 131072, so
  // neither format can fit, however little framing it adds.
  EXPECT_EQ(encode_json(batch, 128 * 1024).rc, -1);
  EXPECT_EQ(encode_pb(batch, 128 * 1024).rc, -1);

  Encoded json = encode_json(batch, 1024 * 1024);
  ASSERT_EQ(json.rc, 0);
  EXPECT_GT(json.bytes.size(), 128u * 1024);
  nlohmann::json spans = nlohmann::json::parse(json.bytes)["resourceSpans"][0]["scopeSpans"][0]["spans"];
  ASSERT_EQ(spans.size(), 256u);
  // The last attribute of the last span is what an output cut short would lose first.
  EXPECT_EQ(spans[255]["attributes"][7]["value"]["stringValue"], text);
  Encoded encoded = encode_pb(batch, 1024 * 1024);
  ASSERT_EQ(encoded.rc, 0);
  pb::ExportTraceServiceRequest request = parse_pb(encoded.bytes);
  const pb::ScopeSpans& scope = only_scope(request);
  ASSERT_EQ(scope.spans_size(), 256);
  expect_span_matches(scope.spans(255), batch[255]);
}

}  // namespace
