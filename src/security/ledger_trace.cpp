// Span ring and the per-thread trace context. The ring lock covers claiming a slot, the counters and the drain; a
// span's owner writes its slot without it. Every write to a slot is a section bracketed by the slot's generation
// (odd inside): the owner enters only while the slot is still its own, a claimer takes a slot over only between
// sections, and the drain keeps a copy only when the generation did not move while it read.
// Callers: server and engine (spans), the OTLP exporter (drain), engine start and shutdown (init, shutdown).
#include "security/ledger_trace.h"

#include <fcntl.h>
#include <sched.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <new>

#include "foundation/ledger_random.h"

std::atomic<const char*> ledger_trace_random_device_hook{nullptr};

namespace {

constexpr size_t RECORD_WORDS = sizeof(SpanRecord) / sizeof(uint64_t);
// A writer's section is a few hundred stores and never blocks; these bound the waits on one that was preempted
// inside it. The drain then drops the slot; a claimer leaves the span unrecorded.
constexpr uint32_t DRAIN_SLOT_TRIES = 64;
constexpr uint32_t CLAIM_SLOT_TRIES = 1u << 16;
constexpr uint32_t CLAIM_SPINS_BEFORE_YIELD = 64;
constexpr uint64_t FALLBACK_MULTIPLIER = 6364136223846793005ULL;
constexpr uint64_t FALLBACK_INCREMENT = 1442695040888963407ULL;

struct TraceContext {
  uint8_t has_context;
  uint8_t trace_id[SPAN_TRACE_ID_BYTES];
  uint8_t span_id[SPAN_ID_BYTES];
  uint64_t fallback_state;  // the id generator used when the random device fails; 0 until first used
};
// Per thread by design: a span started on a thread joins the trace that thread is working in.
thread_local TraceContext t_context{};

uint64_t wall_unix_ns() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ULL + uint64_t(ts.tv_nsec);
}

// The kernel's random source, as /dev/urandom gives it, drawn a pool at a time: a descriptor opened per span cost
// more than the rest of a request's tracing. A test's device path is read as a file.
void random_bytes(uint8_t* out, size_t n) {
  const char* path = ledger_trace_random_device_hook.load();
  ssize_t got = -1;
  if (path == nullptr) {
    if (ledger_random_fill(out, n) == 0) got = ssize_t(n);
  } else {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      got = read(fd, out, n);
      close(fd);
    }
  }
  if (got == ssize_t(n)) return;
  uint64_t state = t_context.fallback_state != 0 ? t_context.fallback_state : wall_unix_ns();
  for (size_t i = 0; i < n; i++) {
    state = state * FALLBACK_MULTIPLIER + FALLBACK_INCREMENT;
    out[i] = uint8_t(state >> 33);
  }
  t_context.fallback_state = state;
}

// Reads or writes len bytes at offset of the slot's record, word by word; only inside a write section (the words
// are atomics so a concurrent drain reads them without a race).
void slot_put(TraceSlot* slot, size_t offset, const void* src, size_t len) {
  const uint8_t* bytes = static_cast<const uint8_t*>(src);
  for (size_t w = offset / 8; w * 8 < offset + len; w++) {
    size_t word_start = w * 8;
    size_t from = offset > word_start ? offset : word_start;
    size_t to = offset + len < word_start + 8 ? offset + len : word_start + 8;
    uint64_t word = slot->words[w].load(std::memory_order_relaxed);
    memcpy(reinterpret_cast<uint8_t*>(&word) + (from - word_start), bytes + (from - offset), to - from);
    slot->words[w].store(word, std::memory_order_release);
  }
}

uint8_t slot_get_u8(const TraceSlot* slot, size_t offset) {
  uint64_t word = slot->words[offset / 8].load(std::memory_order_relaxed);
  return reinterpret_cast<const uint8_t*>(&word)[offset % 8];
}

// Enters a write section for a new span: waits out a section in progress, then takes the slot whoever held it.
bool slot_claim(TraceSlot* slot, uint64_t serial, uint64_t* generation) {
  for (uint32_t i = 0; i < CLAIM_SLOT_TRIES; i++) {
    uint64_t g = slot->generation.load(std::memory_order_acquire);
    if ((g & 1) == 0 &&
        slot->generation.compare_exchange_weak(g, g + 1, std::memory_order_acq_rel, std::memory_order_relaxed)) {
      slot->owner.store(serial, std::memory_order_relaxed);
      *generation = g;
      return true;
    }
    if (i >= CLAIM_SPINS_BEFORE_YIELD) sched_yield();
  }
  return false;
}

// Enters a write section for the span's owner; false once the slot was taken over (only a claimer writes beside
// the owner, so a section in progress is a takeover too).
bool slot_enter(TraceSlot* slot, uint64_t serial, uint64_t* generation) {
  uint64_t g = slot->generation.load(std::memory_order_acquire);
  if ((g & 1) != 0) return false;
  if (!slot->generation.compare_exchange_strong(g, g + 1, std::memory_order_acq_rel, std::memory_order_relaxed)) {
    return false;
  }
  if (slot->owner.load(std::memory_order_relaxed) != serial) {
    slot->generation.store(g + 2, std::memory_order_release);
    return false;
  }
  *generation = g;
  return true;
}

// Leaves a section; the generation moves on, so a copy that overlapped the section is seen to be stale.
void slot_leave(TraceSlot* slot, uint64_t generation) {
  slot->generation.store(generation + 2, std::memory_order_release);
}

bool slot_copy(const TraceSlot* slot, SpanRecord* out) {
  uint64_t words[RECORD_WORDS];
  for (uint32_t i = 0; i < DRAIN_SLOT_TRIES; i++) {
    uint64_t g = slot->generation.load(std::memory_order_acquire);
    if ((g & 1) != 0) {
      sched_yield();
      continue;
    }
    // Acquire loads keep the second generation read behind them.
    for (size_t w = 0; w < RECORD_WORDS; w++)
      words[w] = slot->words[w].load(std::memory_order_acquire);
    if (slot->generation.load(std::memory_order_relaxed) == g) {
      memcpy(out, words, sizeof(SpanRecord));
      return true;
    }
  }
  return false;
}

void copy_text(char* dst, size_t dst_size, const char* src) {
  size_t n = strnlen(src, dst_size - 1);
  memcpy(dst, src, n);
  dst[n] = 0;
}

void context_set(uint8_t has_context, const uint8_t* trace_id, const uint8_t* span_id) {
  t_context.has_context = has_context;
  if (has_context) {
    memcpy(t_context.trace_id, trace_id, SPAN_TRACE_ID_BYTES);
    memcpy(t_context.span_id, span_id, SPAN_ID_BYTES);
  } else {
    memset(t_context.trace_id, 0, SPAN_TRACE_ID_BYTES);
    memset(t_context.span_id, 0, SPAN_ID_BYTES);
  }
}

void context_save(TraceSpan* span) {
  span->saved_has_context = t_context.has_context;
  memcpy(span->saved_trace_id, t_context.trace_id, SPAN_TRACE_ID_BYTES);
  memcpy(span->saved_span_id, t_context.span_id, SPAN_ID_BYTES);
}

void context_restore(const TraceSpan* span) {
  context_set(span->saved_has_context, span->saved_trace_id, span->saved_span_id);
}

void add_attr(TraceSpan* span, const char* key, int32_t type, const char* text, uint64_t number) {
  if (span == nullptr || span->slot == nullptr || key == nullptr) return;
  if (type == SPAN_ATTR_STRING && text == nullptr) return;
  uint64_t generation = 0;
  if (!slot_enter(span->slot, span->serial, &generation)) {
    span->slot = nullptr;
    return;
  }
  uint8_t n = slot_get_u8(span->slot, offsetof(SpanRecord, attr_count));
  if (n < SPAN_MAX_ATTRS) {
    SpanAttribute attr;
    memset(&attr, 0, sizeof(attr));
    copy_text(attr.key, sizeof(attr.key), key);
    attr.type = type;
    if (type == SPAN_ATTR_STRING) {
      copy_text(attr.value.text, sizeof(attr.value.text), text);
    } else {
      attr.value.u64 = number;
    }
    slot_put(span->slot, offsetof(SpanRecord, attrs) + n * sizeof(SpanAttribute), &attr, sizeof(attr));
    n++;
    slot_put(span->slot, offsetof(SpanRecord, attr_count), &n, sizeof(n));
  }
  slot_leave(span->slot, generation);
}

}  // namespace

int ledger_tracer_init(TracerState* tracer, uint32_t slots) {
  if (tracer == nullptr) return -1;
  *tracer = TracerState{};
  if (slots == 0) slots = TRACER_DEFAULT_SLOTS;
  TraceSlot* array = new (std::nothrow) TraceSlot[slots]();
  if (array == nullptr) return -1;
  pthread_mutex_init(&tracer->lock, nullptr);
  tracer->slots = array;
  tracer->capacity = slots;
  tracer->initialised = 1;
  return 0;
}

void ledger_tracer_shutdown(TracerState* tracer) {
  if (tracer == nullptr || !tracer->initialised) return;
  pthread_mutex_destroy(&tracer->lock);
  delete[] tracer->slots;
  *tracer = TracerState{};
}

TraceSpan ledger_trace_span_start(TracerState* tracer, const char* name, int32_t kind) {
  TraceSpan span{};
  if (tracer == nullptr || !tracer->initialised || tracer->capacity == 0) return span;
  SpanRecord record;
  memset(&record, 0, sizeof(record));
  copy_text(record.name, sizeof(record.name), name != nullptr ? name : "");
  record.kind = kind;
  record.start_unix_ns = wall_unix_ns();
  context_save(&span);
  if (t_context.has_context) {
    memcpy(record.trace_id, t_context.trace_id, SPAN_TRACE_ID_BYTES);
    memcpy(record.parent_span_id, t_context.span_id, SPAN_ID_BYTES);
  } else {
    random_bytes(record.trace_id, SPAN_TRACE_ID_BYTES);
  }
  random_bytes(record.span_id, SPAN_ID_BYTES);

  // The record is complete before the claim, so the slot is written in one section under the ring lock and the
  // drain (which holds the lock) never sees a claimed slot still holding its previous span.
  pthread_mutex_lock(&tracer->lock);
  const uint32_t head = tracer->head, count = tracer->count;
  const uint64_t overwritten = tracer->overwritten;
  if (tracer->count == tracer->capacity) {
    tracer->overwritten++;
    tracer->count--;
  }
  TraceSlot* slot = &tracer->slots[tracer->head];
  const uint64_t serial = ++tracer->started;
  tracer->head = (tracer->head + 1) % tracer->capacity;
  tracer->count++;
  uint64_t generation = 0;
  bool claimed = slot_claim(slot, serial, &generation);
  if (claimed) {
    slot_put(slot, 0, &record, sizeof(record));
    slot_leave(slot, generation);
  } else {
    tracer->head = head;
    tracer->count = count;
    tracer->overwritten = overwritten;
    tracer->started--;
  }
  pthread_mutex_unlock(&tracer->lock);
  if (!claimed) return TraceSpan{};

  span.tracer = tracer;
  span.slot = slot;
  span.serial = serial;
  memcpy(span.trace_id, record.trace_id, SPAN_TRACE_ID_BYTES);
  memcpy(span.span_id, record.span_id, SPAN_ID_BYTES);
  context_set(1, span.trace_id, span.span_id);
  return span;
}

void ledger_trace_set_attr_str(TraceSpan* span, const char* key, const char* value) {
  add_attr(span, key, SPAN_ATTR_STRING, value, 0);
}

void ledger_trace_set_attr_i64(TraceSpan* span, const char* key, int64_t value) {
  add_attr(span, key, SPAN_ATTR_I64, nullptr, uint64_t(value));
}

void ledger_trace_set_attr_u64(TraceSpan* span, const char* key, uint64_t value) {
  add_attr(span, key, SPAN_ATTR_U64, nullptr, value);
}

void ledger_trace_span_attach(TraceSpan* span) {
  if (span == nullptr || span->tracer == nullptr) return;
  context_save(span);
  context_set(1, span->trace_id, span->span_id);
}

void ledger_trace_span_detach(TraceSpan* span) {
  if (span == nullptr || span->tracer == nullptr) return;
  context_restore(span);
}

void ledger_trace_span_end(TraceSpan* span, uint32_t status) {
  if (span == nullptr || span->tracer == nullptr) return;
  uint64_t generation = 0;
  if (span->slot != nullptr && slot_enter(span->slot, span->serial, &generation)) {
    uint64_t end_ns = wall_unix_ns();
    slot_put(span->slot, offsetof(SpanRecord, end_unix_ns), &end_ns, sizeof(end_ns));
    slot_put(span->slot, offsetof(SpanRecord, status), &status, sizeof(status));
    slot_leave(span->slot, generation);
  }
  // A span whose slot was taken over still unwinds the context, so the thread's nesting stays right.
  context_restore(span);
  *span = TraceSpan{};
}

int ledger_trace_span_live(const TraceSpan* span) { return span != nullptr && span->tracer != nullptr; }

size_t ledger_tracer_drain(TracerState* tracer, SpanRecord* out, size_t max) {
  if (tracer == nullptr || !tracer->initialised || out == nullptr || max == 0) return 0;
  size_t copied = 0;
  pthread_mutex_lock(&tracer->lock);
  const uint32_t n = tracer->count < max ? tracer->count : uint32_t(max);
  const uint32_t oldest = (tracer->capacity + tracer->head - tracer->count) % tracer->capacity;
  for (uint32_t i = 0; i < n; i++) {
    if (slot_copy(&tracer->slots[(oldest + i) % tracer->capacity], &out[copied])) copied++;
  }
  tracer->count -= n;
  pthread_mutex_unlock(&tracer->lock);
  return copied;
}

int ledger_trace_current_trace_id(uint8_t out[SPAN_TRACE_ID_BYTES]) {
  if (!t_context.has_context) return 0;
  memcpy(out, t_context.trace_id, SPAN_TRACE_ID_BYTES);
  return 1;
}

int ledger_trace_current_span_id(uint8_t out[SPAN_ID_BYTES]) {
  if (!t_context.has_context) return 0;
  memcpy(out, t_context.span_id, SPAN_ID_BYTES);
  return 1;
}
