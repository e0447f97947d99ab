// The two OTLP trace payload encoders. JSON is written front to back, every part checked against the room left;
// protobuf is built inside out (each length-delimited field needs its length first) through bounded scratch areas.
// Invariant: nothing is written past capacity, and any part that does not fit fails the whole batch.
// Callers: the OTLP exporter; tests decode both forms with independent parsers.
#include "security/ledger_otlp_encode.h"

#include <stdio.h>
#include <string.h>

#include <memory>
#include <new>

namespace {

constexpr size_t JSON_ESCAPE_ROOM = 9;  // room kept before each escaped character
// The PB_*_BYTES constants size the stack areas where nested messages are built before their
// length is known. They also limit the input: with 256 bytes here, a string value costs one tag
// byte and a two-byte length, so 253 bytes of text fit and 254 fail the batch. The JSON form has
// no such limit on a string.
constexpr size_t PB_ANY_STRING_BYTES = 256;
constexpr size_t PB_KV_STRING_BYTES = 384;
constexpr size_t PB_KV_INT_BYTES = 160;
constexpr size_t PB_RESOURCE_BYTES = 512;
constexpr size_t PB_NODE_KV_BYTES = 64;
constexpr size_t PB_SCOPE_BYTES = 64;
constexpr size_t PB_STATUS_BYTES = 16;
constexpr size_t PB_ANY_INT_BYTES = 16;
constexpr uint32_t PB_WIRE_VARINT = 0;
constexpr uint32_t PB_WIRE_FIXED64 = 1;
constexpr uint32_t PB_WIRE_BYTES = 2;
constexpr const char* OTLP_SCOPE_NAME = "obridb";
constexpr const char* OTLP_SCOPE_VERSION = "0";
constexpr const char* HEX_DIGITS = "0123456789abcdef";

// Null and empty mean the same here, so both encoders always get a non-null name that they can
// pass to strlen.
const char* service_or_default(const char* service_name) {
  return service_name != nullptr && service_name[0] != 0 ? service_name : OTLP_DEFAULT_SERVICE_NAME;
}

// OTLP codes are 1 for OK and 2 for error, so every status other than SPAN_STATUS_OK becomes 2.
// Callers must leave out SPAN_STATUS_UNSET first, or an unset span would be reported as an error.
int span_status_code(uint32_t status) { return status == SPAN_STATUS_OK ? 1 : 2; }

// An all-zero parent id marks a root span. Both encoders then omit the parent field rather than
// send an id of zeros, which OTLP does not accept as valid.
bool parent_is_set(const SpanRecord* span) {
  for (uint8_t b : span->parent_span_id) {
    if (b != 0) return true;
  }
  return false;
}

// Caps the recorded count at SPAN_MAX_ATTRS, so a record with a larger count cannot lead the
// attribute loops past that many entries.
uint8_t span_attr_count(const SpanRecord* span) {
  return span->attr_count < SPAN_MAX_ATTRS ? span->attr_count : SPAN_MAX_ATTRS;
}

// ---- JSON ----

// The document being written; once a part does not fit, every later part is a no-op and the encoding fails.
struct JsonOut {
  uint8_t* out;
  // The capacity never changes and position never passes it. The room checks subtract one from the
  // other as unsigned values and depend on that.
  size_t capacity;
  size_t position;
  int failed;
};

// Works on a local position and stores it only at the end, so a failure leaves *position as it
// was, although bytes after it may already have been overwritten.
int escape_append_n(uint8_t* out, size_t capacity, size_t* position, const char* text, size_t length) {
  size_t pos = *position;
  // Without this check the unsigned subtraction in the loop would wrap to a huge amount of room.
  if (pos > capacity) return -1;
  for (size_t i = 0; i < length; i++) {
    // The room is tested once per input byte, before anything is written. The longest escape takes
    // 6 bytes, so the writes below need no checks of their own. The reserve also means that text
    // can be refused although its exact escaped form would have fitted.
    if (capacity - pos < JSON_ESCAPE_ROOM) return -1;
    unsigned char c = static_cast<unsigned char>(text[i]);
    char short_escape = 0;
    switch (c) {
      case '"':
        short_escape = '"';
        break;
      case '\\':
        short_escape = '\\';
        break;
      case '\b':
        short_escape = 'b';
        break;
      case '\f':
        short_escape = 'f';
        break;
      case '\n':
        short_escape = 'n';
        break;
      case '\r':
        short_escape = 'r';
        break;
      case '\t':
        short_escape = 't';
        break;
      default:
        break;
    }
    if (short_escape != 0) {
      out[pos++] = '\\';
      out[pos++] = uint8_t(short_escape);
    } else if (c < 0x20) {
      memcpy(out + pos, "\\u00", 4);
      out[pos + 4] = uint8_t(HEX_DIGITS[c >> 4]);
      out[pos + 5] = uint8_t(HEX_DIGITS[c & 15]);
      pos += 6;
    } else {
      // Bytes of 0x80 and above also come here unchanged, so multi-byte UTF-8 text passes through
      // as it is.
      out[pos++] = c;
    }
  }
  *position = pos;
  return 0;
}

// Appends text without escaping, so it is meant for JSON syntax and for values that need no
// escape. Once failed is set it writes nothing, which lets callers chain many parts and test the
// flag once at the end.
void json_raw(JsonOut* j, const char* text) {
  size_t n = strlen(text);
  if (j->failed || n > j->capacity - j->position) {
    j->failed = 1;
    return;
  }
  memcpy(j->out + j->position, text, n);
  j->position += n;
}

// A quoted string; text is read up to its terminator or max_length bytes, whichever comes first.
void json_string(JsonOut* j, const char* text, size_t max_length) {
  json_raw(j, "\"");
  if (!j->failed && escape_append_n(j->out, j->capacity, &j->position, text, strnlen(text, max_length)) != 0) {
    j->failed = 1;
  }
  json_raw(j, "\"");
}

// Writes an id as quoted lowercase hex, the form OTLP/JSON uses for trace and span ids in place of
// base64. The whole size is checked up front: 8 bytes need 18, two digits each plus the quotes.
void json_hex(JsonOut* j, const uint8_t* bytes, size_t n) {
  if (j->failed || 2 + 2 * n > j->capacity - j->position) {
    j->failed = 1;
    return;
  }
  j->out[j->position++] = '"';
  for (size_t i = 0; i < n; i++) {
    j->out[j->position++] = uint8_t(HEX_DIGITS[bytes[i] >> 4]);
    j->out[j->position++] = uint8_t(HEX_DIGITS[bytes[i] & 15]);
  }
  j->out[j->position++] = '"';
}

// 64-bit integers are quoted because the protobuf JSON mapping writes them as strings; many JSON
// readers lose precision above 2^53. The buffer fits the largest value: 20 digits, two quotes and
// the terminator make 23 of 24 bytes.
void json_u64_string(JsonOut* j, uint64_t value) {
  char text[24];
  snprintf(text, sizeof(text), "\"%llu\"", (unsigned long long)value);
  json_raw(j, text);
}

void json_i64_string(JsonOut* j, int64_t value) {
  char text[24];
  snprintf(text, sizeof(text), "\"%lld\"", (long long)value);
  json_raw(j, text);
}

// Unquoted, for the small enum values kind and status code, which OTLP/JSON expects as plain
// numbers.
void json_number(JsonOut* j, int64_t value) {
  char text[24];
  snprintf(text, sizeof(text), "%lld", (long long)value);
  json_raw(j, text);
}

void json_attribute(JsonOut* j, const SpanAttribute* attr) {
  json_raw(j, "{\"key\":");
  json_string(j, attr->key, sizeof(attr->key));
  if (attr->type == SPAN_ATTR_STRING) {
    json_raw(j, ",\"value\":{\"stringValue\":");
    json_string(j, attr->value.text, sizeof(attr->value.text));
  } else {
    json_raw(j, ",\"value\":{\"intValue\":");
    if (attr->type == SPAN_ATTR_U64) {
      json_u64_string(j, attr->value.u64);
    } else {
      // Any type that is neither string nor unsigned is written as a signed integer.
      json_i64_string(j, attr->value.i64);
    }
  }
  json_raw(j, "}}");
}

void json_span(JsonOut* j, const SpanRecord* span) {
  json_raw(j, "{\"traceId\":");
  json_hex(j, span->trace_id, sizeof(span->trace_id));
  json_raw(j, ",\"spanId\":");
  json_hex(j, span->span_id, sizeof(span->span_id));
  if (parent_is_set(span)) {
    json_raw(j, ",\"parentSpanId\":");
    json_hex(j, span->parent_span_id, sizeof(span->parent_span_id));
  }
  json_raw(j, ",\"name\":");
  json_string(j, span->name, sizeof(span->name));
  json_raw(j, ",\"kind\":");
  // OTLP reserves kind 0 for "unspecified", so the stored kind is shifted by one: a stored 0 is
  // sent as 1. The protobuf encoder must apply the same shift.
  json_number(j, int64_t(span->kind) + 1);
  json_raw(j, ",\"startTimeUnixNano\":");
  json_u64_string(j, span->start_unix_ns);
  json_raw(j, ",\"endTimeUnixNano\":");
  json_u64_string(j, span->end_unix_ns);
  if (span->status != SPAN_STATUS_UNSET) {
    json_raw(j, ",\"status\":{\"code\":");
    json_number(j, span_status_code(span->status));
    json_raw(j, "}");
  }
  uint8_t attrs = span_attr_count(span);
  if (attrs > 0) {
    json_raw(j, ",\"attributes\":[");
    for (uint8_t i = 0; i < attrs; i++) {
      if (i > 0) json_raw(j, ",");
      json_attribute(j, &span->attrs[i]);
    }
    json_raw(j, "]");
  }
  json_raw(j, "}");
}

// ---- protobuf ----

int pb_put_varint(uint8_t* out, size_t capacity, size_t* position, uint64_t value) {
  size_t pos = *position;
  do {
    if (pos >= capacity) return -1;
    uint8_t byte = uint8_t(value & 0x7f);
    value >>= 7;
    out[pos++] = value != 0 ? uint8_t(byte | 0x80) : byte;
  } while (value != 0);
  *position = pos;
  return 0;
}

// The tag packs the field number above three bits of wire type: field 9 as bytes is 9 * 8 + 2 =
// 0x4A. Field numbers up to 15 fit in one byte.
int pb_put_tag(uint8_t* out, size_t capacity, size_t* position, uint32_t field, uint32_t wire_type) {
  return pb_put_varint(out, capacity, position, (uint64_t(field) << 3) | wire_type);
}

// The tag is committed before the value, so a failure can leave *position just past a lone tag.
// Callers must then drop the whole buffer, not go on appending.
int pb_put_varint_field(uint8_t* out, size_t capacity, size_t* position, uint32_t field, uint64_t value) {
  if (pb_put_tag(out, capacity, position, field, PB_WIRE_VARINT) != 0) return -1;
  return pb_put_varint(out, capacity, position, value);
}

int pb_put_fixed64_field(uint8_t* out, size_t capacity, size_t* position, uint32_t field, uint64_t value) {
  if (pb_put_tag(out, capacity, position, field, PB_WIRE_FIXED64) != 0) return -1;
  if (capacity - *position < 8) return -1;
  // The wire order is little-endian, and shifting gives it whatever the byte order of the host.
  for (int i = 0; i < 8; i++)
    out[(*position)++] = uint8_t(value >> (8 * i));
  return 0;
}

int pb_put_text(uint8_t* out, size_t capacity, size_t* position, uint32_t field, const char* text, size_t max_length) {
  return pb_put_string(out, capacity, position, field, text, strnlen(text, max_length));
}

// KeyValue{key, AnyValue{int_value}} appended as `field` of out.
int pb_put_kv_int(uint8_t* out, size_t capacity, size_t* position, uint32_t field, const char* key, size_t key_length,
                  uint64_t value) {
  uint8_t any[PB_ANY_INT_BYTES];
  uint8_t kv[PB_KV_INT_BYTES];
  size_t any_length = 0, kv_length = 0;
  // AnyValue field 3 is int_value. The largest varint is ten bytes, so with its tag it needs 11 of
  // the 16 bytes here.
  if (pb_put_varint_field(any, sizeof(any), &any_length, 3, value) != 0) return -1;
  if (pb_put_string(kv, sizeof(kv), &kv_length, 1, key, key_length) != 0) return -1;
  if (pb_put_string(kv, sizeof(kv), &kv_length, 2, any, any_length) != 0) return -1;
  return pb_put_string(out, capacity, position, field, kv, kv_length);
}

// KeyValue{key, AnyValue{string_value}} appended as `field` of out.
int pb_put_kv_string(uint8_t* out, size_t capacity, size_t* position, uint32_t field, const char* key,
                     size_t key_length, const char* text, size_t text_length) {
  uint8_t any[PB_ANY_STRING_BYTES];
  uint8_t kv[PB_KV_STRING_BYTES];
  size_t any_length = 0, kv_length = 0;
  if (pb_put_string(any, sizeof(any), &any_length, 1, text, text_length) != 0) return -1;
  if (pb_put_string(kv, sizeof(kv), &kv_length, 1, key, key_length) != 0) return -1;
  if (pb_put_string(kv, sizeof(kv), &kv_length, 2, any, any_length) != 0) return -1;
  return pb_put_string(out, capacity, position, field, kv, kv_length);
}

// The buffer must hold OTLP_PB_SPAN_SCRATCH_BYTES, as no capacity is passed in. Writing starts at
// 0, so one buffer can serve span after span, and *length is set only on success.
int pb_span(const SpanRecord* span, uint8_t* buffer, size_t* length) {
  const size_t cap = OTLP_PB_SPAN_SCRATCH_BYTES;
  size_t pos = 0;
  if (pb_put_string(buffer, cap, &pos, 1, span->trace_id, sizeof(span->trace_id)) != 0) return -1;
  if (pb_put_string(buffer, cap, &pos, 2, span->span_id, sizeof(span->span_id)) != 0) return -1;
  if (parent_is_set(span) &&
      pb_put_string(buffer, cap, &pos, 4, span->parent_span_id, sizeof(span->parent_span_id)) != 0) {
    return -1;
  }
  if (pb_put_text(buffer, cap, &pos, 5, span->name, sizeof(span->name)) != 0) return -1;
  if (pb_put_varint_field(buffer, cap, &pos, 6, uint64_t(int64_t(span->kind) + 1)) != 0) return -1;
  if (pb_put_fixed64_field(buffer, cap, &pos, 7, span->start_unix_ns) != 0) return -1;
  if (pb_put_fixed64_field(buffer, cap, &pos, 8, span->end_unix_ns) != 0) return -1;
  // A repeated protobuf field has no list wrapper: each attribute is appended as its own field 9.
  for (uint8_t i = 0; i < span_attr_count(span); i++) {
    const SpanAttribute* attr = &span->attrs[i];
    size_t key_length = strnlen(attr->key, sizeof(attr->key));
    int rc = attr->type == SPAN_ATTR_STRING
                 ? pb_put_kv_string(buffer, cap, &pos, 9, attr->key, key_length, attr->value.text,
                                    strnlen(attr->value.text, sizeof(attr->value.text)))
                 : pb_put_kv_int(buffer, cap, &pos, 9, attr->key, key_length, attr->value.u64);
    if (rc != 0) return -1;
  }
  if (span->status != SPAN_STATUS_UNSET) {
    uint8_t status[PB_STATUS_BYTES];
    size_t status_length = 0;
    // The status is a nested message whose code is field 3. An OK span ends with 0x7A 0x02 0x18
    // 0x01: tag of field 15, length 2, tag of field 3, code 1.
    if (pb_put_varint_field(status, sizeof(status), &status_length, 3, uint64_t(span_status_code(span->status))) != 0 ||
        pb_put_string(buffer, cap, &pos, 15, status, status_length) != 0) {
      return -1;
    }
  }
  *length = pos;
  return 0;
}

// Builds the resource message with two attributes, both as field 1: the service name, then the
// node id. service_name must not be null, and the output area must hold PB_RESOURCE_BYTES.
int pb_resource(const char* service_name, uint32_t node_id, uint8_t* resource, size_t* length) {
  size_t pos = 0;
  if (pb_put_kv_string(resource, PB_RESOURCE_BYTES, &pos, 1, "service.name", strlen("service.name"), service_name,
                       strlen(service_name)) != 0) {
    return -1;
  }
  uint8_t any[PB_ANY_INT_BYTES];
  uint8_t kv[PB_NODE_KV_BYTES];
  size_t any_length = 0, kv_length = 0;
  if (pb_put_varint_field(any, sizeof(any), &any_length, 3, uint64_t(node_id)) != 0 ||
      pb_put_string(kv, sizeof(kv), &kv_length, 1, "node.id", strlen("node.id")) != 0 ||
      pb_put_string(kv, sizeof(kv), &kv_length, 2, any, any_length) != 0 ||
      pb_put_string(resource, PB_RESOURCE_BYTES, &pos, 1, kv, kv_length) != 0) {
    return -1;
  }
  *length = pos;
  return 0;
}

}  // namespace

int json_escape_append(uint8_t* out, size_t capacity, size_t* position, const char* text) {
  if (out == nullptr || position == nullptr || text == nullptr) return -1;
  return escape_append_n(out, capacity, position, text, strlen(text));
}

// All nesting goes through here: a finished inner message is copied in behind its tag and length.
// The work is done on a local position, so a failed call leaves *position alone, though a tag and
// length may already lie beyond it. Zero length still writes the field, with an empty value, and
// only then may bytes be null.
int pb_put_string(uint8_t* out, size_t capacity, size_t* position, uint32_t field, const void* bytes, size_t length) {
  if (out == nullptr || position == nullptr || (bytes == nullptr && length != 0)) return -1;
  size_t pos = *position;
  if (pb_put_tag(out, capacity, &pos, field, PB_WIRE_BYTES) != 0) return -1;
  if (pb_put_varint(out, capacity, &pos, length) != 0) return -1;
  // Compares with the room left instead of adding pos and length, a sum that could overflow for a
  // huge length.
  if (length > capacity - pos) return -1;
  if (length != 0) memcpy(out + pos, bytes, length);
  *position = pos + length;
  return 0;
}

int pb_emit_kv_int(uint8_t* span_buffer, size_t* position, const char* key, int64_t value) {
  if (span_buffer == nullptr || position == nullptr || key == nullptr) return -1;
  // The cast keeps the two's complement bits, as protobuf's int64 requires, so a negative value
  // such as -1 takes the full ten varint bytes.
  return pb_put_kv_int(span_buffer, OTLP_PB_SPAN_SCRATCH_BYTES, position, 9, key, strlen(key), uint64_t(value));
}

int ledger_otlp_encode_json(const SpanRecord* spans, size_t count, const char* service_name, uint32_t node_id,
                            uint8_t* out, size_t capacity, size_t* length) {
  // spans must be non-null even when count is 0; an empty batch gives a valid document with an
  // empty spans array.
  if (spans == nullptr || out == nullptr || length == nullptr || capacity < OTLP_JSON_MIN_CAPACITY) return -1;
  JsonOut j{out, capacity, 0, 0};
  json_raw(&j,
           "{\"resourceSpans\":[{\"resource\":{\"attributes\":[{\"key\":\"service.name\",\"value\":{\"stringValue\":");
  json_string(&j, service_or_default(service_name), SIZE_MAX);
  json_raw(&j, "}},{\"key\":\"node.id\",\"value\":{\"intValue\":");
  json_u64_string(&j, node_id);
  json_raw(&j, "}}],\"droppedAttributesCount\":0},\"scopeSpans\":[{\"scope\":{\"name\":\"");
  json_raw(&j, OTLP_SCOPE_NAME);
  json_raw(&j, "\",\"version\":\"");
  json_raw(&j, OTLP_SCOPE_VERSION);
  json_raw(&j, "\"},\"spans\":[");
  for (size_t i = 0; i < count && !j.failed; i++) {
    if (i > 0) json_raw(&j, ",");
    json_span(&j, &spans[i]);
  }
  json_raw(&j, "]}]}]}");
  // The only check of the parts written above. *length is set after it, so a failed call leaves it
  // untouched. The output gets no terminating zero, and callers must use the length.
  if (j.failed) return -1;
  *length = j.position;
  return 0;
}

int ledger_otlp_encode_protobuf(const SpanRecord* spans, size_t count, const char* service_name, uint32_t node_id,
                                uint8_t* out, size_t capacity, size_t* length) {
  if (spans == nullptr || out == nullptr || length == nullptr || capacity < OTLP_PROTOBUF_MIN_CAPACITY) return -1;
  uint8_t resource[PB_RESOURCE_BYTES];
  size_t resource_length = 0;
  if (pb_resource(service_or_default(service_name), node_id, resource, &resource_length) != 0) return -1;
  uint8_t scope[PB_SCOPE_BYTES];
  size_t scope_length = 0;
  if (pb_put_text(scope, sizeof(scope), &scope_length, 1, OTLP_SCOPE_NAME, SIZE_MAX) != 0 ||
      pb_put_text(scope, sizeof(scope), &scope_length, 2, OTLP_SCOPE_VERSION, SIZE_MAX) != 0) {
    return -1;
  }

  // Each inner buffer is smaller than the output, to leave room for what wraps it. For 131072
  // bytes the spans get 130560, and the next level 130944. The 384 bytes between them must take
  // the resource and the field headers; a 127-byte service name needs about 170.
  const size_t scope_spans_capacity = capacity <= 1024 ? capacity / 2 : capacity - 512;
  std::unique_ptr<uint8_t[]> scope_spans(new (std::nothrow) uint8_t[scope_spans_capacity]);
  if (scope_spans == nullptr) return -1;
  size_t scope_spans_length = 0;
  if (pb_put_string(scope_spans.get(), scope_spans_capacity, &scope_spans_length, 1, scope, scope_length) != 0) {
    return -1;
  }
  uint8_t span_buffer[OTLP_PB_SPAN_SCRATCH_BYTES];
  // Each span is completed in the reused scratch buffer, since its length must come before its
  // bytes, and is then appended as field 2 behind the scope. The first span that does not fit ends
  // the whole encoding.
  for (size_t i = 0; i < count; i++) {
    size_t span_length = 0;
    if (pb_span(&spans[i], span_buffer, &span_length) != 0 ||
        pb_put_string(scope_spans.get(), scope_spans_capacity, &scope_spans_length, 2, span_buffer, span_length) != 0) {
      return -1;
    }
  }

  const size_t resource_spans_capacity = capacity == OTLP_PROTOBUF_MIN_CAPACITY ? capacity : capacity - 128;
  std::unique_ptr<uint8_t[]> resource_spans(new (std::nothrow) uint8_t[resource_spans_capacity]);
  if (resource_spans == nullptr) return -1;
  size_t resource_spans_length = 0;
  if (pb_put_string(resource_spans.get(), resource_spans_capacity, &resource_spans_length, 1, resource,
                    resource_length) != 0 ||
      pb_put_string(resource_spans.get(), resource_spans_capacity, &resource_spans_length, 2, scope_spans.get(),
                    scope_spans_length) != 0) {
    return -1;
  }
  size_t pos = 0;
  // The outermost wrapper, and the first write to out: any failure before this point leaves the
  // caller's buffer untouched.
  if (pb_put_string(out, capacity, &pos, 1, resource_spans.get(), resource_spans_length) != 0) return -1;
  *length = pos;
  return 0;
}
