// Tracing as the engine start and shutdown and the server see it.
// Invariant: a tracer that reports a start is up; its shutdown is safe on one that never started.
// Callers: engine start and shutdown, the server's request spans.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct LedgerEngine;

// Span ring of the tracer; zero = not initialised.
struct LedgerTracer {
  uint32_t span_slots;
  uint8_t initialised;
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
