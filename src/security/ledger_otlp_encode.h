// OTLP trace export requests built from drained spans: the OTLP/JSON form and the protobuf wire form, each carrying
// one resource (service name, node id), one scope and the spans in the order given.
// Invariant: both write only into the caller's buffer of fixed capacity and fail as a whole when the batch does not
// fit (the output is then unusable); JSON allocates nothing, protobuf two scratch buffers sized from the capacity.
// Callers: the OTLP exporter, once per batch.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "security/ledger_trace.h"

constexpr size_t OTLP_JSON_MIN_CAPACITY = 1024;
constexpr size_t OTLP_PROTOBUF_MIN_CAPACITY = 256;
constexpr size_t OTLP_PB_SPAN_SCRATCH_BYTES = 4096;  // one encoded Span; a larger one fails the batch
constexpr const char* OTLP_DEFAULT_SERVICE_NAME = "obridb";

// 0 with *length the bytes written, or -1 (missing spans, out or length, capacity below the minimum, no fit).
// service_name null or empty: "obridb".
int ledger_otlp_encode_json(const SpanRecord* spans, size_t count, const char* service_name, uint32_t node_id,
                            uint8_t* out, size_t capacity, size_t* length);
int ledger_otlp_encode_protobuf(const SpanRecord* spans, size_t count, const char* service_name, uint32_t node_id,
                                uint8_t* out, size_t capacity, size_t* length);

// Appends text JSON-escaped at *position; -1 once fewer than 9 bytes of room would be left before the next
// character (the escape of one byte takes at most 6).
int json_escape_append(uint8_t* out, size_t capacity, size_t* position, const char* text);
// Appends one length-delimited field; -1 if any byte would pass capacity.
int pb_put_string(uint8_t* out, size_t capacity, size_t* position, uint32_t field, const void* bytes, size_t length);
// Appends one integer attribute (KeyValue with an integer AnyValue) as field 9 of a Span being built in a scratch
// area of OTLP_PB_SPAN_SCRATCH_BYTES.
int pb_emit_kv_int(uint8_t* span_buffer, size_t* position, const char* key, int64_t value);
