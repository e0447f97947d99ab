// Tracing, OTLP export and the event log as the engine start and shutdown see them.
// Invariant: a service the configuration turns on either runs or its start fails with a reason; none of these
// reports a start that did not happen. Every stop is safe on a service that never started.
// Callers: engine start (init/start/open, in that order) and shutdown (the reverse); events also from the monitor.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "foundation/ledger_log.h"

struct LedgerEngine;

// Span ring of the tracer; zero = not initialised.
struct LedgerTracer {
  uint32_t span_slots;
  uint8_t initialised;
};

// The OTLP exporter; zero = not running.
struct OtlpExporter {
  uint8_t running;
};

// 0, or -1 when span_slots is 0 or the tracer is absent.
int ledger_tracer_init(LedgerTracer* tracer, uint32_t span_slots);
void ledger_tracer_shutdown(LedgerTracer* tracer);

// One span handle per request; an inert handle (no tracer, no slots) ignores every call.
struct TraceSpan {
  uint8_t live;
};
TraceSpan ledger_trace_span_start(LedgerTracer* tracer, const char* name, uint32_t kind);
void ledger_trace_set_attr_str(TraceSpan* span, const char* key, const char* value);
void ledger_trace_set_attr_i64(TraceSpan* span, const char* key, int64_t value);
void ledger_trace_set_attr_u64(TraceSpan* span, const char* key, uint64_t value);
void ledger_trace_span_attach(TraceSpan* span);
void ledger_trace_span_detach(TraceSpan* span);
// Ends the span with status 1 (ok) or 2 (error); the handle is inert afterwards.
void ledger_trace_span_end(TraceSpan* span, uint32_t status);

// 0 with the exporter posting to endpoint every interval_ns (protobuf non-zero: protobuf, else JSON), or non-zero
// with a reason in err.
int ledger_otlp_start(OtlpExporter* exporter, LedgerEngine* engine, const char* endpoint, const char* service_name,
                      uint64_t interval_ns, uint32_t node_id, int protobuf, char* err, size_t err_size);
void ledger_otlp_stop(OtlpExporter* exporter);

// 0 with the event log open in directory, or non-zero with a reason in err.
int ledger_events_open(LedgerEngine* engine, const char* directory, char* err, size_t err_size);
// Appends one event with its typed fields and text; nothing when the event log is not open.
void ledger_events_emit(LedgerEngine* engine, const char* component, const char* event, const LogField* fields,
                        size_t field_count, const char* fmt, ...) __attribute__((format(printf, 6, 7)));
void ledger_events_close(LedgerEngine* engine);
