// The seams of OTLP export and the event log in this build: they are not built, so asking for them fails with a
// reason instead of running without them.
// Callers: engine start and shutdown.
#include "security/ledger_observability.h"

#include <stdio.h>

namespace {
void reason(char* err, size_t err_size, const char* text) {
  if (err != nullptr && err_size > 0) snprintf(err, err_size, "%s", text);
}
}  // namespace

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
