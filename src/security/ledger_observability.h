// OTLP export and the event log as the engine start and shutdown see them (the tracer: security/ledger_trace.h).
// Invariant: a service the configuration turns on either runs or its start fails with a reason; none of these
// reports a start that did not happen. Every stop is safe on a service that never started.
// Callers: engine start (start/open, in that order) and shutdown (the reverse); events also from the monitor.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "foundation/ledger_log.h"
#include "security/ledger_trace.h"

struct LedgerEngine;

// The OTLP exporter; zero = not running.
struct OtlpExporter {
  uint8_t running;
};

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
