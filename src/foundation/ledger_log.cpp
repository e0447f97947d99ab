// The log call: level filter with per-component overrides, repeated-event throttle, per-thread context,
// capture callback, and the plain, JSON and syslog renderings of a line.
// Invariant: the logger lock is never held while a message is formatted; no allocation on the emission path.
// Entry points: ledger_log_message*() from every component; delivery continues in ledger_log_sink.cpp.
#include <stdarg.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <atomic>

#include "foundation/ledger_log.h"
#include "foundation/ledger_log_internal.h"
#include "foundation/ledger_status.h"

// Per process, as the log it guards.
pthread_mutex_t g_logger_lock = PTHREAD_MUTEX_INITIALIZER;

namespace {

constexpr size_t LOG_OVERRIDE_SLOTS = 32;
constexpr size_t LOG_COMPONENT_NAME_BYTES = 32;
// Must stay at 256 while the bucket is picked with the mask 0xff in log_message_v.
constexpr size_t LOG_THROTTLE_BUCKETS = 256;
constexpr size_t LOG_CORRELATION_BYTES = 48;
// Fits the longest escaped principal: 128 input bytes at 4 characters each make 512, plus "..."
// and the NUL.
constexpr size_t LOG_PRINCIPAL_BYTES = 516;
constexpr size_t LOG_ROLE_BYTES = 24;
// Input bytes that ledger_log_escape_untrusted looks at before it cuts. Raising it means raising
// LOG_PRINCIPAL_BYTES too, or long principals are cut earlier.
constexpr size_t LOG_UNTRUSTED_MAX_INPUT = 128;
constexpr uint64_t FNV64_OFFSET_BASIS = 0xcbf29ce484222325ULL;
constexpr uint64_t FNV64_PRIME = 0x100000001b3ULL;

struct LogComponentOverride {
  char name[LOG_COMPONENT_NAME_BYTES];
  int level;
  bool in_use;
};

// The state of one repeated event. A key of 0 marks a bucket not used yet, last_emit_ns is
// monotonic time, and suppressed counts the lines dropped since that emission.
struct LogThrottleBucket {
  uint64_t key;
  uint64_t last_emit_ns;
  uint32_t suppressed;
};

// Per process: one log serves every engine of the process.
// Read without the lock by the filter; written under it.
std::atomic<int> g_level{LOG_LEVEL_INFO};
// Lets the filter skip the lock while no override is set, which keeps a filtered-out line cheap.
std::atomic<bool> g_overrides_in_use{false};
// Guarded by g_logger_lock.
int g_format = LOG_FORMAT_PLAIN;
LogComponentOverride g_overrides[LOG_OVERRIDE_SLOTS];
// One second; 0 turns the throttle off.
uint64_t g_throttle_window_ns = 1000000000ULL;
// Direct mapped, without probing: two events whose keys share the low 8 bits take the bucket from
// each other.
LogThrottleBucket g_throttle[LOG_THROTTLE_BUCKETS];
LogCaptureFn g_capture = nullptr;

// Per thread: the request context of the lines this thread logs.
thread_local char t_correlation[LOG_CORRELATION_BYTES];
thread_local char t_principal[LOG_PRINCIPAL_BYTES];
thread_local char t_role[LOG_ROLE_BYTES];
// Raised by ledger_log_message_audit for the length of one call; being per thread, it does not
// lift the throttle for other threads.
thread_local bool t_unthrottled = false;

// Copies at most dst_size - 1 characters and terminates: "abcdef" into 4 bytes gives "abc", and
// null gives an empty string. dst_size must be at least 1.
void copy_cut(char* dst, size_t dst_size, const char* src) {
  size_t n = 0;
  if (src != nullptr) {
    while (n + 1 < dst_size && src[n] != '\0')
      n++;
    memcpy(dst, src, n);
  }
  dst[n] = '\0';
}

// FNV-1a that continues from the given hash, so several strings can be chained. Null leaves the
// hash as it is.
uint64_t fnv1a_bytes(uint64_t hash, const char* text) {
  if (text == nullptr) return hash;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; p++) {
    hash ^= *p;
    hash *= FNV64_PRIME;
  }
  return hash;
}

uint64_t throttle_key(const char* component, const char* event) {
  uint64_t hash = fnv1a_bytes(FNV64_OFFSET_BASIS, component);
  // Mixes in a separator byte, so that "ab" + "c" and "a" + "bc" do not hash the same sequence.
  hash ^= 0xffu;
  hash *= FNV64_PRIME;
  hash = fnv1a_bytes(hash, event);
  // 0 is reserved for an unused bucket, so a hash that comes out as 0 is moved to 1.
  return hash == 0 ? 1 : hash;
}

// Rendering target: a bounded buffer (cut at cap - 1, room kept for the NUL) or an unbounded stream.
struct LogOut {
  char* buf;
  size_t cap;
  size_t len;
  bool truncated;
  // When set, output goes here and the buffer members are not used.
  FILE* stream;
};

void out_bytes(LogOut* out, const char* bytes, size_t count) {
  if (count == 0) return;
  if (out->stream != nullptr) {
    fwrite(bytes, 1, count, out->stream);
    return;
  }
  // Relies on cap being at least 1 and len at most cap - 1; the callers turn away a zero-sized
  // buffer. With cap 8 and len 5, a piece of 4 bytes has room for 2 and is cut. From then on room
  // is 0 and later pieces add nothing.
  size_t room = out->cap - 1 - out->len;
  if (count > room) {
    count = room;
    out->truncated = true;
  }
  memcpy(out->buf + out->len, bytes, count);
  out->len += count;
}

void out_text(LogOut* out, const char* text) {
  if (text != nullptr) out_bytes(out, text, strlen(text));
}

// Plain and syslog text: control bytes and DEL are escaped so that logged input cannot forge a line.
void out_plain_escaped(LogOut* out, const char* text) {
  if (text == nullptr) return;
  // run marks the start of the bytes not yet written. They go out in one piece when an escape
  // interrupts them: "a", newline, "b" becomes "a", then a backslash and n, then "b".
  const char* run = text;
  for (const char* p = text; *p != '\0'; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    // Bytes from 0x80 up pass unchanged, so UTF-8 text stays readable.
    if (c >= 0x20 && c != 0x7f) continue;
    out_bytes(out, run, static_cast<size_t>(p - run));
    char escape[5];
    if (c == '\n') {
      out_bytes(out, "\\n", 2);
    } else if (c == '\r') {
      out_bytes(out, "\\r", 2);
    } else if (c == '\t') {
      out_bytes(out, "\\t", 2);
    } else {
      snprintf(escape, sizeof escape, "\\x%02x", c);
      out_bytes(out, escape, 4);
    }
    run = p + 1;
  }
  // The rest after the last escape, or the whole text when nothing needed one.
  out_text(out, run);
}

// Writes the quotes as well, and null becomes an empty string, so the result is a complete JSON
// string value unless the buffer cuts it.
void out_json_string(LogOut* out, const char* text) {
  out_bytes(out, "\"", 1);
  if (text != nullptr) {
    const char* run = text;
    for (const char* p = text; *p != '\0'; p++) {
      unsigned char c = static_cast<unsigned char>(*p);
      // JSON requires escapes for the quote, the backslash and bytes below 0x20. DEL therefore
      // passes here, unlike in the plain rendering.
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      out_bytes(out, run, static_cast<size_t>(p - run));
      char escape[7];
      if (c == '"') {
        out_bytes(out, "\\\"", 2);
      } else if (c == '\\') {
        out_bytes(out, "\\\\", 2);
      } else if (c == '\n') {
        out_bytes(out, "\\n", 2);
      } else if (c == '\r') {
        out_bytes(out, "\\r", 2);
      } else if (c == '\t') {
        out_bytes(out, "\\t", 2);
      } else {
        snprintf(escape, sizeof escape, "\\u%04x", c);
        out_bytes(out, escape, 6);
      }
      run = p + 1;
    }
    out_text(out, run);
  }
  out_bytes(out, "\"", 1);
}

// Keys are written raw in both formats, so this check is what keeps a key from breaking the line.
// A field that fails it is left out whole, and the line is still written.
bool field_is_valid(const LogField* field) {
  if (field == nullptr || field->key == nullptr || field->key[0] == '\0') return false;
  for (const char* p = field->key; *p != '\0'; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    bool letter_or_digit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letter_or_digit && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

// Numbers, booleans and null read the same in both formats; strings differ and are handled by the caller.
void out_field_scalar(LogOut* out, const LogField* field) {
  // The longest 64-bit values, signed or unsigned, take 20 characters, so snprintf does not cut
  // here and length can be used as the byte count.
  char number[32];
  int length;
  switch (field->type) {
    case LOG_FIELD_I64:
      length = snprintf(number, sizeof number, "%lld", static_cast<long long>(field->value.i64));
      break;
    case LOG_FIELD_U64:
      length = snprintf(number, sizeof number, "%llu", static_cast<unsigned long long>(field->value.u64));
      break;
    case LOG_FIELD_I32:
      length = snprintf(number, sizeof number, "%d", field->value.i32);
      break;
    case LOG_FIELD_BOOL:
      out_text(out, field->value.boolean != 0 ? "true" : "false");
      return;
    // Any type without a case of its own is written as null, which keeps the JSON valid.
    default:
      out_text(out, "null");
      return;
  }
  out_bytes(out, number, static_cast<size_t>(length));
}

void render_plain(LogOut* out, const LogLine* line) {
  out_text(out, line->timestamp);
  out_bytes(out, " ", 1);
  out_text(out, ledger_log_level_name(line->level));
  out_bytes(out, " [", 2);
  out_text(out, line->component);
  out_bytes(out, "] ", 2);
  out_text(out, line->event);
  out_bytes(out, ":", 1);
  if (line->correlation != nullptr) {
    out_text(out, " corr=");
    out_plain_escaped(out, line->correlation);
  }
  if (line->principal != nullptr) {
    out_text(out, " princ=");
    // Not escaped again: ledger_log_ctx_set_principal stored it already escaped, and a second pass
    // would add nothing.
    out_text(out, line->principal);
  }
  if (line->role != nullptr) {
    out_text(out, " role=");
    out_plain_escaped(out, line->role);
  }
  out_bytes(out, " ", 1);
  out_plain_escaped(out, line->message);
  // Tests the pointer in the loop condition, so null fields with a nonzero count are simply
  // skipped.
  for (size_t i = 0; line->fields != nullptr && i < line->field_count; i++) {
    const LogField* field = &line->fields[i];
    if (!field_is_valid(field)) continue;
    out_bytes(out, " ", 1);
    out_text(out, field->key);
    out_bytes(out, "=", 1);
    if (field->type == LOG_FIELD_STRING) {
      out_plain_escaped(out, field->value.str);
    } else {
      out_field_scalar(out, field);
    }
  }
  out_bytes(out, "\n", 1);
}

void render_json(LogOut* out, const LogLine* line) {
  out_text(out, "{\"ts\":");
  out_json_string(out, line->timestamp);
  out_text(out, ",\"level\":");
  out_json_string(out, ledger_log_level_name(line->level));
  out_text(out, ",\"component\":");
  out_json_string(out, line->component);
  out_text(out, ",\"event\":");
  out_json_string(out, line->event);
  out_text(out, ",\"msg\":");
  out_json_string(out, line->message);
  if (line->correlation != nullptr) {
    out_text(out, ",\"correlation_id\":");
    out_json_string(out, line->correlation);
  }
  if (line->principal != nullptr) {
    out_text(out, ",\"principal\":");
    // The stored principal already holds its own escapes, and JSON doubles their backslashes: a
    // space kept as \x20 appears as \\x20 and decodes back to \x20.
    out_json_string(out, line->principal);
  }
  if (line->role != nullptr) {
    out_text(out, ",\"role\":");
    out_json_string(out, line->role);
  }
  for (size_t i = 0; line->fields != nullptr && i < line->field_count; i++) {
    const LogField* field = &line->fields[i];
    if (!field_is_valid(field)) continue;
    // Valid keys hold only letters, digits, '-', '.' and '_': nothing to escape.
    out_text(out, ",\"");
    out_text(out, field->key);
    out_text(out, "\":");
    if (field->type == LOG_FIELD_STRING) {
      out_json_string(out, field->value.str);
    } else {
      out_field_scalar(out, field);
    }
  }
  out_text(out, "}\n");
}

void render_line(LogOut* out, const LogLine* line, int format) {
  if (format == LOG_FORMAT_JSON) {
    render_json(out, line);
  } else {
    render_plain(out, line);
  }
}

void strip_trailing_newlines(char* text) {
  size_t n = strlen(text);
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r'))
    text[--n] = '\0';
}

// Turns an empty slot into null, the form in which the renderers leave the item out altogether.
const char* context_value(const char* slot) { return slot[0] != '\0' ? slot : nullptr; }

// The body of the three log calls.
void log_message_v(int level, const char* component, const char* event, const LogField* fields, size_t field_count,
                   const char* format, va_list args) {
  // Runs before any formatting, so a filtered line costs neither the vsnprintf nor a throttle
  // entry.
  if (!ledger_log_should_emit_for(level, component)) return;

  char message[LOG_MESSAGE_MAX];
  size_t prefix_length = 0;
  // Only WARN and above are throttled; lower levels are emitted each time they pass the filter.
  if (level >= static_cast<int>(LOG_LEVEL_WARN) && !t_unthrottled) {
    // Read before the lock is taken, so another thread may enter first and store a later
    // last_emit_ns.
    uint64_t now_ns = ledger_mono_ns();
    bool suppress = false;
    uint32_t previous_suppressed = 0;
    uint64_t elapsed_ns = 0;
    {
      LogLockGuard lock(&g_logger_lock);
      if (g_throttle_window_ns != 0) {
        // The key covers component and event only, not the level or the message: the same event
        // with different arguments counts as a repeat.
        uint64_t key = throttle_key(component, event);
        LogThrottleBucket& bucket = g_throttle[key & 0xff];
        if (bucket.key == key) {
          // The first test handles a now_ns that is not later than the stored time; without it,
          // the unsigned subtraction would wrap to a huge age and let the line through.
          if (now_ns <= bucket.last_emit_ns || now_ns - bucket.last_emit_ns < g_throttle_window_ns) {
            // The counter stops at its maximum instead of wrapping to 0, which would hide the
            // suppression.
            if (bucket.suppressed != UINT32_MAX) bucket.suppressed++;
            suppress = true;
          } else {
            // The window has passed: the count is taken out for the prefix and reset, and a new
            // window starts at this line.
            previous_suppressed = bucket.suppressed;
            elapsed_ns = now_ns - bucket.last_emit_ns;
            bucket.last_emit_ns = now_ns;
            bucket.suppressed = 0;
          }
        } else {
          // The bucket is unused or belongs to another event, so this event takes it and is
          // emitted. A suppressed count left by the previous owner is dropped.
          bucket.key = key;
          bucket.last_emit_ns = now_ns;
          bucket.suppressed = 0;
        }
      }
    }
    // Returns after the lock scope has closed. A suppressed line reaches neither the capture
    // callback nor the sinks.
    if (suppress) return;
    if (previous_suppressed != 0) {
      // If a line was emitted at 0 s, 40 repeats were dropped, and the next one comes at 1.5 s, it
      // starts with "(40 suppressed in last 1500ms) ".
      int n = snprintf(message, sizeof message, "(%u suppressed in last %llums) ", previous_suppressed,
                       static_cast<unsigned long long>(elapsed_ns / 1000000ULL));
      prefix_length = n > 0 ? static_cast<size_t>(n) : 0;
    }
  }
  // Writes behind the prefix and is bounded by what remains of the buffer; a longer message is cut
  // and still terminated.
  vsnprintf(message + prefix_length, sizeof message - prefix_length, format != nullptr ? format : "", args);

  if (level >= static_cast<int>(LOG_LEVEL_WARN)) {
    LogCaptureFn capture;
    {
      LogLockGuard lock(&g_logger_lock);
      // Only the pointer is copied under the lock, and the call is made after its release, so the
      // callback can use functions that take the lock themselves without deadlocking.
      capture = g_capture;
    }
    // The callback sees the message with its suppression prefix and before trailing newlines are
    // removed.
    if (capture != nullptr) capture(level, component, event, message);
  }

  // The renderers add the line end themselves; a newline left in the message would show up as an
  // escape at the end of the text.
  strip_trailing_newlines(message);
  char timestamp[32];
  ledger_log_timestamp(timestamp, sizeof timestamp);

  // The line only borrows its pointers: message and timestamp live in this stack frame and the
  // context in thread-local storage, so they are valid only until this call returns.
  LogLine line;
  line.level = level;
  line.component = component;
  line.event = event;
  line.message = message;
  line.correlation = context_value(t_correlation);
  line.principal = context_value(t_principal);
  line.role = context_value(t_role);
  line.fields = fields;
  line.field_count = field_count;
  line.timestamp = timestamp;
  ledger_log_deliver(&line);
}

}  // namespace

// The caller must hold g_logger_lock, because g_format is a plain int that ledger_log_configure
// changes under it.
int ledger_log_format_locked(void) { return g_format; }

void ledger_log_timestamp(char* out, size_t out_size) {
  struct timespec now;
  time_t seconds;
  long milliseconds = 0;
  if (clock_gettime(CLOCK_REALTIME, &now) == 0) {
    seconds = now.tv_sec;
    milliseconds = now.tv_nsec / 1000000L;
  } else {
    seconds = time(nullptr);
  }
  // Per thread by design: the calendar part of the last second this thread logged in, so a busy thread formats
  // only the milliseconds of each line (a request's completion line is written on every request).
  thread_local time_t t_second = -1;
  // Belongs to t_second; the two must change together, or a line would carry the calendar text of
  // another second.
  thread_local char t_calendar[64];
  if (seconds != t_second) {
    struct tm calendar;
    if (gmtime_r(&seconds, &calendar) == nullptr) {
      // Falls back to the epoch when the seconds cannot be converted. The cache is left alone, so
      // the next call tries again.
      snprintf(out, out_size, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", 1970, 1, 1, 0, 0, 0, 0L);
      return;
    }
    snprintf(t_calendar, sizeof t_calendar, "%04d-%02d-%02dT%02d:%02d:%02d", calendar.tm_year + 1900,
             calendar.tm_mon + 1, calendar.tm_mday, calendar.tm_hour, calendar.tm_min, calendar.tm_sec);
    // Set only after the text is ready, so a failed conversion does not mark the cache as current.
    t_second = seconds;
  }
  // Splits the milliseconds into three digits: 57 gives '0', '5', '7', and the tail becomes
  // ".057Z" with its NUL.
  char tail[6] = {
      '.', char('0' + milliseconds / 100), char('0' + milliseconds / 10 % 10), char('0' + milliseconds % 10), 'Z', 0};
  size_t length = strlen(t_calendar);
  // The tail size includes the NUL. A four-digit year gives 19 + 6 = 25 bytes, which fits the
  // 32-byte buffer of log_message_v; a smaller buffer takes the snprintf path and gets cut text.
  if (length + sizeof tail <= out_size) {
    memcpy(out, t_calendar, length);
    memcpy(out + length, tail, sizeof tail);
  } else {
    snprintf(out, out_size, "%s%s", t_calendar, tail);
  }
}

// Returns the length without the NUL, and 0 for a null or zero-sized buffer. A cut line is still a
// terminated line, and *truncated tells the caller that its content, JSON included, is incomplete.
size_t ledger_log_format_line(char* buf, size_t buf_size, const LogLine* line, int format, bool* truncated) {
  if (truncated != nullptr) *truncated = false;
  if (buf == nullptr || buf_size == 0) return 0;
  LogOut out{buf, buf_size, 0, false, nullptr};
  render_line(&out, line, format);
  // A cut loses the final newline, so the last byte kept is overwritten with one; otherwise the
  // next line would run on from this one.
  if (out.len > 0 && buf[out.len - 1] != '\n') buf[out.len - 1] = '\n';
  buf[out.len] = '\0';
  if (truncated != nullptr) *truncated = out.truncated;
  return out.len;
}

void ledger_log_write_line_stream(FILE* stream, const LogLine* line, int format) {
  // The stream has no size limit, so this path does not cut lines.
  LogOut out{nullptr, 0, 0, false, stream};
  render_line(&out, line, format);
}

// Leaves out timestamp, level and fields; the fields of the line are not rendered here at all.
size_t ledger_log_syslog_text(char* buf, size_t buf_size, const LogLine* line) {
  if (buf == nullptr || buf_size == 0) return 0;
  LogOut out{buf, buf_size, 0, false, nullptr};
  out_bytes(&out, "[", 1);
  out_text(&out, line->component);
  out_bytes(&out, "] ", 2);
  out_text(&out, line->event);
  out_bytes(&out, ": ", 2);
  if (line->correlation != nullptr) {
    out_text(&out, "corr=");
    out_plain_escaped(&out, line->correlation);
  }
  if (line->principal != nullptr) {
    out_text(&out, " princ=");
    out_text(&out, line->principal);
  }
  if (line->role != nullptr) {
    out_text(&out, " role=");
    out_plain_escaped(&out, line->role);
  }
  // Separates the context from the message, and only when there is some context.
  if (line->correlation != nullptr || line->principal != nullptr || line->role != nullptr) out_bytes(&out, " ", 1);
  out_plain_escaped(&out, line->message);
  buf[out.len] = '\0';
  strip_trailing_newlines(buf);
  // Measured again because stripping may have shortened the text below out.len.
  return strlen(buf);
}

void ledger_log_message(int level, const char* component, const char* event, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  log_message_v(level, component, event, nullptr, 0, fmt, args);
  va_end(args);
}

void ledger_log_message_fields(int level, const char* component, const char* event, const LogField* fields,
                               size_t field_count, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  log_message_v(level, component, event, fields, field_count, fmt, args);
  va_end(args);
}

void ledger_log_message_audit(int level, const char* component, const char* event, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  // Exempts this one call from the throttle, so repeated audit events are each logged. The level
  // filter still applies. The flag must be lowered again below, or later ordinary warnings of this
  // thread would escape the throttle.
  t_unthrottled = true;
  log_message_v(level, component, event, nullptr, 0, fmt, args);
  t_unthrottled = false;
  va_end(args);
}

int ledger_log_should_emit(int level) {
  // OFF is a threshold, not a level to log at: a message with that level is refused even if the
  // configured level is OFF as well.
  return level < static_cast<int>(LOG_LEVEL_OFF) && level >= g_level.load(std::memory_order_relaxed) ? 1 : 0;
}

int ledger_log_should_emit_for(int level, const char* component) {
  if (level >= static_cast<int>(LOG_LEVEL_OFF)) return 0;
  int threshold = g_level.load(std::memory_order_relaxed);
  // Pairs with the release stores in the functions that set and clear overrides; the slots
  // themselves are read under the lock.
  if (g_overrides_in_use.load(std::memory_order_acquire) && component != nullptr) {
    LogLockGuard lock(&g_logger_lock);
    for (const LogComponentOverride& slot : g_overrides) {
      if (slot.in_use && strcmp(slot.name, component) == 0) {
        // An override replaces the global level in both directions: with WARN set globally and
        // DEBUG for one component, that component's DEBUG lines pass, while an ERROR override
        // silences its warnings.
        threshold = slot.level;
        break;
      }
    }
  }
  return level >= threshold ? 1 : 0;
}

void ledger_log_configure(int level, int format) {
  // The lock protects g_format; g_level is atomic because the filter reads it without the lock.
  LogLockGuard lock(&g_logger_lock);
  g_level.store(level, std::memory_order_relaxed);
  g_format = format;
}

void ledger_log_configure_strings(const char* level_text, const char* format_text) {
  // Null or unknown text does not fail: the level becomes INFO and the format plain, whatever was
  // configured before.
  ledger_log_configure(ledger_log_level_parse(level_text, LOG_LEVEL_INFO),
                       ledger_log_format_parse(format_text, LOG_FORMAT_PLAIN));
}

int ledger_log_level_parse(const char* text, int default_level) {
  if (text == nullptr) return default_level;
  struct Name {
    const char* text;
    int level;
  };
  static const Name NAMES[] = {{"trace", LOG_LEVEL_TRACE}, {"debug", LOG_LEVEL_DEBUG},  {"info", LOG_LEVEL_INFO},
                               {"warn", LOG_LEVEL_WARN},   {"warning", LOG_LEVEL_WARN}, {"error", LOG_LEVEL_ERROR},
                               {"fatal", LOG_LEVEL_FATAL}, {"off", LOG_LEVEL_OFF},      {"none", LOG_LEVEL_OFF}};
  for (const Name& name : NAMES) {
    // Compares the whole word without regard to case, so "WARN" matches, but "warn " with a
    // trailing space falls through to the default.
    if (strcasecmp(text, name.text) == 0) return name.level;
  }
  return default_level;
}

int ledger_log_format_parse(const char* text, int default_format) {
  if (text == nullptr) return default_format;
  if (strcasecmp(text, "plain") == 0 || strcasecmp(text, "text") == 0) return LOG_FORMAT_PLAIN;
  if (strcasecmp(text, "json") == 0 || strcasecmp(text, "jsonl") == 0) return LOG_FORMAT_JSON;
  return default_format;
}

const char* ledger_log_level_name(int level) {
  // Indexed by the numeric level, so the order must follow the LOG_LEVEL values. The range check
  // below keeps other numbers out of the table and names them INFO.
  static const char* const NAMES[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL", "OFF"};
  return level >= static_cast<int>(LOG_LEVEL_TRACE) && level <= static_cast<int>(LOG_LEVEL_OFF) ? NAMES[level] : "INFO";
}

const char* ledger_log_format_name(int format) { return format == LOG_FORMAT_JSON ? "json" : "plain"; }

void ledger_log_set_component_level(const char* component, int level) {
  if (component == nullptr || component[0] == '\0') return;
  char name[LOG_COMPONENT_NAME_BYTES];
  // Done before the lock is taken, so that the lookup compares names in the same cut form in which
  // they are stored.
  copy_cut(name, sizeof name, component);
  LogLockGuard lock(&g_logger_lock);
  LogComponentOverride* free_slot = nullptr;
  for (LogComponentOverride& slot : g_overrides) {
    if (slot.in_use && strcmp(slot.name, name) == 0) {
      slot.level = level;
      return;
    }
    // Remembers the first free slot but keeps scanning, since the component may have an entry
    // further on; stopping here could give it two.
    if (!slot.in_use && free_slot == nullptr) free_slot = &slot;
  }
  // With all 32 slots taken, a new component gets no override and keeps the global level; nothing
  // is reported to the caller.
  if (free_slot == nullptr) return;
  memcpy(free_slot->name, name, sizeof name);
  free_slot->level = level;
  free_slot->in_use = true;
  // Raised after the slot is filled, so a thread that sees the flag finds the entry once it has
  // the lock.
  g_overrides_in_use.store(true, std::memory_order_release);
}

void ledger_log_clear_component_levels(void) {
  LogLockGuard lock(&g_logger_lock);
  for (LogComponentOverride& slot : g_overrides)
    slot = LogComponentOverride{};
  g_overrides_in_use.store(false, std::memory_order_release);
}

void ledger_log_throttle_set_window_ns(uint64_t window_ns) {
  LogLockGuard lock(&g_logger_lock);
  // Applies to entries already recorded too, since the age of a bucket is compared with the window
  // in force when the next line arrives.
  g_throttle_window_ns = window_ns;
}

void ledger_log_set_capture(LogCaptureFn capture) {
  LogLockGuard lock(&g_logger_lock);
  g_capture = capture;
}

void ledger_log_ctx_set_correlation(const char* correlation_id) {
  // Stays with the thread until replaced or cleared, so a thread that moves on to other work must
  // reset it. Null or empty text removes it.
  copy_cut(t_correlation, sizeof t_correlation, correlation_id);
}

void ledger_log_ctx_set_principal(const char* principal) {
  if (principal == nullptr) {
    t_principal[0] = '\0';
    return;
  }
  // Escaped once when set instead of on each line; the renderers rely on this.
  ledger_log_escape_untrusted(t_principal, sizeof t_principal, principal);
}

void ledger_log_ctx_set_role(const char* role) { copy_cut(t_role, sizeof t_role, role); }

void ledger_log_ctx_clear(void) {
  // An empty first byte is enough, because context_value looks at nothing else.
  t_correlation[0] = '\0';
  t_principal[0] = '\0';
  t_role[0] = '\0';
}

// The accessors return null for an unset value, else a pointer into this thread's own buffer,
// whose content changes with the next set or clear.
const char* ledger_log_ctx_correlation(void) { return context_value(t_correlation); }
const char* ledger_log_ctx_principal(void) { return context_value(t_principal); }
const char* ledger_log_ctx_role(void) { return context_value(t_role); }

// Makes foreign text fit for a key=value line. With 10 bytes of output, "a b c" becomes a\x20b...
// : the second space would need 4 characters plus the reserve of 4, so the text is cut there.
const char* ledger_log_escape_untrusted(char* out, size_t out_size, const char* text) {
  static const char EMPTY[1] = "";
  if (out == nullptr || out_size == 0) return EMPTY;
  size_t position = 0;
  if (text == nullptr) {
    out[0] = '\0';
    return out;
  }
  static const char HEX[] = "0123456789abcdef";
  size_t consumed = 0;
  bool cut = false;
  for (; consumed < LOG_UNTRUSTED_MAX_INPUT && text[consumed] != '\0'; consumed++) {
    unsigned char c = static_cast<unsigned char>(text[consumed]);
    // Space, quote, '=' and backslash are escaped although printable: they could end the value,
    // look like another key or imitate an escape.
    bool copied = c >= 0x21 && c <= 0x7e && c != '"' && c != '=' && c != '\\';
    size_t needed = copied ? 1 : 4;
    // Keep room for "..." and the NUL after this byte's output.
    if (out_size - position < needed + 4) {
      cut = true;
      break;
    }
    if (copied) {
      out[position++] = static_cast<char>(c);
    } else {
      out[position++] = '\\';
      out[position++] = 'x';
      out[position++] = HEX[c >> 4];
      out[position++] = HEX[c & 0x0f];
    }
  }
  // Catches a stop at the input limit: with exactly 128 bytes text[128] is the NUL and nothing is
  // marked, while a longer text gets the dots.
  if (!cut && text[consumed] != '\0') cut = true;
  // The loop keeps this reserve free, so the test fails only for an output buffer of fewer than 4
  // bytes, which then gets an empty string.
  if (cut && out_size - position >= 4) {
    memcpy(out + position, "...", 3);
    position += 3;
  }
  out[position] = '\0';
  return out;
}

void ledger_msgf(char* buf, size_t size, const char* fmt, ...) {
  // A caller that does not want the reason may pass a null or zero-sized buffer.
  if (buf == nullptr || size == 0) return;
  va_list args;
  va_start(args, fmt);
  vsnprintf(buf, size, fmt != nullptr ? fmt : "", args);
  va_end(args);
}
