// The seams of tracing, OTLP export and the event log in this build. The tracer has nothing to do before an
// exporter exists, so it succeeds; OTLP export and the event log are not built, so asking for them fails with a
// reason instead of running without them.
// Callers: engine start and shutdown.
#include "security/ledger_observability.h"

#include <stdio.h>

namespace {
void reason(char* err, size_t err_size, const char* text) {
  if (err != nullptr && err_size > 0) snprintf(err, err_size, "%s", text);
}
}  // namespace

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

int ledger_otlp_start(OtlpExporter* exporter, LedgerEngine* engine, const char* endpoint, const char* service_name,
                      uint64_t interval_ns, uint32_t node_id, int protobuf, char* err, size_t err_size) {
  (void)engine;
  (void)endpoint;
  (void)service_name;
  (void)interval_ns;
  (void)node_id;
  (void)protobuf;
  if (exporter != nullptr) *exporter = OtlpExporter{};
  // TODO: the OTLP/HTTP exporter lands with observability.
  reason(err, err_size, "OTLP export is not available in this build");
  return -1;
}

void ledger_otlp_stop(OtlpExporter* exporter) {
  if (exporter != nullptr) *exporter = OtlpExporter{};
}

int ledger_events_open(LedgerEngine* engine, const char* directory, char* err, size_t err_size) {
  (void)engine;
  (void)directory;
  // TODO: the event log files land with observability.
  reason(err, err_size, "the event log is not available in this build");
  return -1;
}

void ledger_events_emit(LedgerEngine* engine, const char* component, const char* event, const LogField* fields,
                        size_t field_count, const char* fmt, ...) {
  // Never open in this build (ledger_events_open refuses), so there is nowhere to append.
  (void)engine;
  (void)component;
  (void)event;
  (void)fields;
  (void)field_count;
  (void)fmt;
}

void ledger_events_close(LedgerEngine* engine) { (void)engine; }
