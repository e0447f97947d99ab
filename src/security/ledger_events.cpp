// The event log's file and its lines: open (directory, append-only file), the line builder with its escaping,
// and the close that syncs once.
// Invariant: a line is built whole on the stack before the lock is taken and leaves in one write; a line that
// does not fit is dropped, never cut. Callers: engine start and shutdown, the role monitor (ledger_events.h).
#include "security/ledger_events.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <new>

#include "foundation/ledger_config.h"
#include "foundation/ledger_durable.h"
#include "security/ledger_security_engine.h"

struct EventsState {
  int fd = -1;
  char path[EVENTS_PATH_MAX + 1] = {};
  uint32_t node_id = 0;
  std::mutex write_lock;
};

namespace {

constexpr size_t LINE_BUFFER_BYTES = 2048;
static_assert(LINE_BUFFER_BYTES == EVENTS_LINE_MAX + 1);

uint64_t wall_now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ULL + uint64_t(ts.tv_nsec);
}

// A line under construction; once a chunk does not fit, the line is spoilt and every later chunk is ignored.
struct EventLine {
  char text[LINE_BUFFER_BYTES];
  size_t length = 0;
  bool spoilt = false;

  void put(const char* bytes, size_t n) {
    if (spoilt || n > EVENTS_LINE_MAX - length) {
      spoilt = true;
      return;
    }
    memcpy(text + length, bytes, n);
    length += n;
  }
  void put(const char* chunk) { put(chunk, strlen(chunk)); }
  void putf(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (spoilt) return;
    char chunk[64];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(chunk, sizeof chunk, fmt, ap);
    va_end(ap);
    if (n < 0 || size_t(n) >= sizeof chunk) {
      spoilt = true;
      return;
    }
    put(chunk, size_t(n));
  }
  // A JSON string: tab, newline, carriage return, quotation mark and backslash as two-character escapes, other
  // control bytes as \u00xx; every other byte as it is.
  void put_escaped(const char* value) {
    put("\"", 1);
    for (const char* p = value; *p != 0 && !spoilt; p++) {
      unsigned char c = static_cast<unsigned char>(*p);
      switch (c) {
        case '\t':
          put("\\t", 2);
          break;
        case '\n':
          put("\\n", 2);
          break;
        case '\r':
          put("\\r", 2);
          break;
        case '"':
          put("\\\"", 2);
          break;
        case '\\':
          put("\\\\", 2);
          break;
        default:
          if (c < 0x20)
            putf("\\u%04x", c);
          else
            put(p, 1);
      }
    }
    put("\"", 1);
  }
  // A JSON string of a fixed identifier the caller passes, written as it is.
  void put_raw_string(const char* value) {
    put("\"", 1);
    put(value != nullptr ? value : "");
    put("\"", 1);
  }
};

void put_field(EventLine* line, const LogField& field) {
  line->put_raw_string(field.key);
  line->put(":", 1);
  switch (field.type) {
    case LOG_FIELD_STRING:
      line->put_escaped(field.value.str != nullptr ? field.value.str : "");
      break;
    case LOG_FIELD_I64:
      line->putf("%" PRId64, field.value.i64);
      break;
    case LOG_FIELD_U64:
      line->putf("%" PRIu64, field.value.u64);
      break;
    case LOG_FIELD_I32:
      line->putf("%" PRId32, field.value.i32);
      break;
    case LOG_FIELD_BOOL:
      line->put(field.value.boolean != 0 ? "true" : "false");
      break;
    default:
      line->put("null");
      break;
  }
}

}  // namespace

int ledger_events_open(LedgerEngine* engine, const char* directory, char* err, size_t err_size) {
  SecurityEngineView view = ledger_security_engine_view(engine);
  if (view.config == nullptr || view.events == nullptr) {
    ledger_msgf(err, err_size, "invalid arguments");
    return -1;
  }
  EventsState* state = new (std::nothrow) EventsState();
  if (state == nullptr) {
    ledger_msgf(err, err_size, "alloc EventsState");
    return -1;
  }
  state->node_id = view.config->node_id;
  char dir[EVENTS_PATH_MAX + 1];
  if (directory != nullptr && directory[0] != 0)
    snprintf(dir, sizeof dir, "%s", directory);
  else
    snprintf(dir, sizeof dir, "%s/events", view.config->data_dir);
  if (mkdir(dir, 0700) != 0 && errno != EEXIST) {
    ledger_msgf(err, err_size, "could not create event dir '%s': %s", dir, strerror(errno));
    delete state;
    return -1;
  }
  int n = snprintf(state->path, sizeof state->path, "%s/%s", dir, EVENTS_FILE_NAME);
  errno = ENAMETOOLONG;
  if (n < 0 || size_t(n) >= sizeof state->path ||
      (state->fd = open(state->path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600)) < 0) {
    ledger_msgf(err, err_size, "open '%s' failed: %s", state->path, strerror(errno));
    delete state;
    return -1;
  }
  *view.events = state;
  return 0;
}

void ledger_events_emit(LedgerEngine* engine, const char* category, const char* name, const LogField* fields,
                        size_t field_count, const char* format, ...) {
  EventsState** slot = ledger_security_engine_view(engine).events;
  EventsState* state = slot != nullptr ? *slot : nullptr;
  if (state == nullptr) return;
  uint64_t ts_ns = wall_now_ns();
  char message[EVENTS_MESSAGE_MAX + 1] = {};
  if (format != nullptr) {
    va_list ap;
    va_start(ap, format);
    vsnprintf(message, sizeof message, format, ap);
    va_end(ap);
  }
  EventLine line;
  line.putf("{\"ts_ns\":%" PRIu64 ",\"node_id\":%" PRIu32 ",\"category\":", ts_ns, state->node_id);
  line.put_raw_string(category);
  line.put(",\"name\":");
  line.put_raw_string(name);
  line.put(",\"msg\":");
  line.put_escaped(message);
  if (fields != nullptr && field_count > 0) {
    line.put(",\"fields\":{");
    for (size_t i = 0; i < field_count; i++) {
      if (i > 0) line.put(",", 1);
      put_field(&line, fields[i]);
    }
    line.put("}", 1);
  }
  line.put("}\n", 2);
  if (line.spoilt) return;
  std::lock_guard<std::mutex> hold(state->write_lock);
  // Best effort: a failed or short write costs the event, never the caller.
  ssize_t written = write(state->fd, line.text, line.length);
  (void)written;
}

void ledger_events_close(LedgerEngine* engine) {
  EventsState** slot = ledger_security_engine_view(engine).events;
  if (slot == nullptr || *slot == nullptr) return;
  EventsState* state = *slot;
  if (ledger_sync_fd(state->fd, LEDGER_SYNC_FSYNC) != 0) {
    ledger_log_message(LOG_LEVEL_WARN, "events", "events_close_fsync_failed",
                       "[events] fsync of %s at close failed: %s; the event log tail may not be durable\n", state->path,
                       strerror(errno));
  }
  close(state->fd);
  *slot = nullptr;
  delete state;
}
