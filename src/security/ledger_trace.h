// Span tracer: timed spans of request handling recorded into a fixed ring of slots, drained by the OTLP exporter.
// Invariant: a drained span is always a whole state its owner wrote (never torn); a full ring overwrites its oldest
// undrained span and counts it, and the owner of a span whose slot was taken over writes nothing more into it.
// Callers: the server and engine start spans; the exporter drains; engine start and shutdown init and free.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>

constexpr uint32_t TRACER_DEFAULT_SLOTS = 2048;
constexpr size_t SPAN_TRACE_ID_BYTES = 16;
constexpr size_t SPAN_ID_BYTES = 8;
constexpr size_t SPAN_NAME_BYTES = 64;  // at most 63 bytes and the terminator
constexpr size_t SPAN_ATTR_KEY_BYTES = 32;
constexpr size_t SPAN_ATTR_TEXT_BYTES = 96;
constexpr uint8_t SPAN_MAX_ATTRS = 8;

enum SpanKind : int32_t { SPAN_KIND_INTERNAL = 0, SPAN_KIND_SERVER = 1 };
enum SpanStatus : uint32_t { SPAN_STATUS_UNSET = 0, SPAN_STATUS_OK = 1, SPAN_STATUS_ERROR = 2 };
enum SpanAttrType : int32_t { SPAN_ATTR_STRING = 1, SPAN_ATTR_I64 = 2, SPAN_ATTR_U64 = 3 };

struct SpanAttribute {
  char key[SPAN_ATTR_KEY_BYTES];
  int32_t type;  // SpanAttrType
  union {
    char text[SPAN_ATTR_TEXT_BYTES];
    int64_t i64;
    uint64_t u64;
  } value;
};

// One slot as the drain copies it out.
struct SpanRecord {
  uint8_t trace_id[SPAN_TRACE_ID_BYTES];
  uint8_t span_id[SPAN_ID_BYTES];
  uint8_t parent_span_id[SPAN_ID_BYTES];  // all zero for the root span of a trace
  char name[SPAN_NAME_BYTES];
  int32_t kind;     // SpanKind
  uint32_t status;  // SpanStatus; 0 while the span has not ended
  uint64_t start_unix_ns;
  uint64_t end_unix_ns;  // 0 until the span ends
  SpanAttribute attrs[SPAN_MAX_ATTRS];
  uint8_t attr_count;
};
static_assert(sizeof(SpanRecord) % sizeof(uint64_t) == 0, "a slot is stored as whole 64-bit words");

// A ring slot: the record held as words that the owner and the drain both touch atomically, so a copy taken while
// the owner writes is detected rather than racing. generation is odd while a writer is inside; owner is the serial
// of the span that holds the slot now.
struct TraceSlot {
  std::atomic<uint64_t> generation;
  std::atomic<uint64_t> owner;
  std::atomic<uint64_t> words[sizeof(SpanRecord) / sizeof(uint64_t)];
};

// Engine-owned; zero = not initialised.
struct TracerState {
  pthread_mutex_t lock;  // the ring: claiming a slot, the counters and the drain
  TraceSlot* slots;
  uint32_t capacity;
  uint32_t head;   // next slot to claim
  uint32_t count;  // spans in the ring not yet drained
  uint64_t started;
  uint64_t overwritten;  // undrained spans lost to a full ring
  uint8_t initialised;
};

// The handle a span start returns; a small value its owner keeps (and may move between threads). A handle without
// a slot is inert. The span's own ids travel with it so the thread context unwinds even after a takeover.
struct TraceSpan {
  TracerState* tracer;
  TraceSlot* slot;
  uint64_t serial;  // owner value of the slot while this span holds it
  uint8_t trace_id[SPAN_TRACE_ID_BYTES];
  uint8_t span_id[SPAN_ID_BYTES];
  // The thread context this span replaced when it started or was last attached.
  uint8_t saved_has_context;
  uint8_t saved_trace_id[SPAN_TRACE_ID_BYTES];
  uint8_t saved_span_id[SPAN_ID_BYTES];
};

// 0, or -1 when the tracer is missing or the slots cannot be allocated. slots 0 selects TRACER_DEFAULT_SLOTS.
int ledger_tracer_init(TracerState* tracer, uint32_t slots);
// Frees the slots; no-op on a tracer never initialised. No span of this tracer may be in use any more.
void ledger_tracer_shutdown(TracerState* tracer);

// Inert (and the thread context untouched) with a missing tracer or one without slots.
TraceSpan ledger_trace_span_start(TracerState* tracer, const char* name, int32_t kind);
// Each adds one attribute while the span has fewer than SPAN_MAX_ATTRS; keys cut to 31 bytes, texts to 95.
void ledger_trace_set_attr_str(TraceSpan* span, const char* key, const char* value);
void ledger_trace_set_attr_i64(TraceSpan* span, const char* key, int64_t value);
void ledger_trace_set_attr_u64(TraceSpan* span, const char* key, uint64_t value);
// Makes the span the calling thread's current context, saving the one it replaces in the handle.
void ledger_trace_span_attach(TraceSpan* span);
// Restores the context saved in the handle (or clears the thread's context when it saved none).
void ledger_trace_span_detach(TraceSpan* span);
// Stamps the end and status (1 ok, 2 error), restores the saved context and makes the handle inert.
void ledger_trace_span_end(TraceSpan* span, uint32_t status);
// 1 while the handle holds a span that has not ended.
int ledger_trace_span_live(const TraceSpan* span);

// Copies up to max spans, oldest first, into out and removes them from the ring; returns the number copied. A slot
// whose writer stays inside its update through every retry is dropped rather than copied torn.
size_t ledger_tracer_drain(TracerState* tracer, SpanRecord* out, size_t max);

// 1 with the calling thread's current trace id (16 bytes) or span id (8 bytes) in out; 0 without a context.
int ledger_trace_current_trace_id(uint8_t out[SPAN_TRACE_ID_BYTES]);
int ledger_trace_current_span_id(uint8_t out[SPAN_ID_BYTES]);

// Replaces the random device's path for tests (null: /dev/urandom), so the fallback generator can be exercised.
// Process-wide, as the device is; unset in production.
extern std::atomic<const char*> ledger_trace_random_device_hook;
