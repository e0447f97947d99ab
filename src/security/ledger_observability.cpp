// The seam of tracing in this build: the tracer succeeds with nothing to record into, and every span is inert.
// Callers: engine start and shutdown, the server.
#include "security/ledger_observability.h"

// TODO: the span ring and its exporter land with tracing; until then every span is inert.
TraceSpan ledger_trace_span_start(LedgerTracer* tracer, const char* name, uint32_t kind) {
  (void)tracer;
  (void)name;
  (void)kind;
  return TraceSpan{};
}
void ledger_trace_set_attr_str(TraceSpan* span, const char* key, const char* value) {
  (void)span;
  (void)key;
  (void)value;
}
void ledger_trace_set_attr_i64(TraceSpan* span, const char* key, int64_t value) {
  (void)span;
  (void)key;
  (void)value;
}
void ledger_trace_set_attr_u64(TraceSpan* span, const char* key, uint64_t value) {
  (void)span;
  (void)key;
  (void)value;
}
void ledger_trace_span_attach(TraceSpan* span) { (void)span; }
void ledger_trace_span_detach(TraceSpan* span) { (void)span; }
void ledger_trace_span_end(TraceSpan* span, uint32_t status) {
  (void)status;
  if (span != nullptr) span->live = 0;
}

int ledger_tracer_init(LedgerTracer* tracer, uint32_t span_slots) {
  if (tracer == nullptr || span_slots == 0) return -1;
  // TODO: the span ring lands with tracing; with no exporter there is nothing to record into yet.
  tracer->span_slots = span_slots;
  tracer->initialised = 1;
  return 0;
}

void ledger_tracer_shutdown(LedgerTracer* tracer) {
  if (tracer != nullptr) *tracer = LedgerTracer{};
}
