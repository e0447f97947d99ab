// Structured logging: one call with a level, a component word, an event key and a printf-style message.
// Owns the level filter and per-component overrides, the repeated-event throttle, the per-thread context,
// the capture callback, plain and JSON rendering, and the sinks with the 4 MiB asynchronous ring.
// Entry points: ledger_log_message() and ledger_log_message_fields(); the daemon configures sinks.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

enum LogLevel : uint32_t {
  LOG_LEVEL_TRACE = 0,
  LOG_LEVEL_DEBUG = 1,
  LOG_LEVEL_INFO = 2,
  LOG_LEVEL_WARN = 3,
  LOG_LEVEL_ERROR = 4,
  LOG_LEVEL_FATAL = 5,
  LOG_LEVEL_OFF = 6,
};

enum LogFormat : uint32_t {
  LOG_FORMAT_PLAIN = 0,
  LOG_FORMAT_JSON = 1,
};

enum LogFieldType : uint32_t {
  LOG_FIELD_NULL = 0,
  LOG_FIELD_STRING = 1,
  LOG_FIELD_I64 = 2,
  LOG_FIELD_U64 = 3,
  LOG_FIELD_I32 = 4,
  LOG_FIELD_BOOL = 5,
};

// One typed key/value pair; the caller owns it and it is read only during the call.
struct LogField {
  const char* key;
  uint32_t type;
  union {
    const char* str;
    int64_t i64;
    uint64_t u64;
    int32_t i32;
    int32_t boolean;
  } value;
};

// Called for WARN and above with the unstripped message, before the line is delivered.
typedef void (*LogCaptureFn)(int level, const char* component, const char* event, const char* message);

// Sizes of the fixed buffers the emission path renders into.
constexpr size_t LOG_MESSAGE_MAX = 1024;
constexpr size_t LOG_LINE_MAX = 8192;
constexpr size_t LOG_ASYNC_RING_BYTES = 4194304;

void ledger_log_message(int level, const char* component, const char* event, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
void ledger_log_message_fields(int level, const char* component, const char* event, const LogField* fields,
                               size_t field_count, const char* fmt, ...) __attribute__((format(printf, 6, 7)));
// Never throttled: for lines that must all appear (audit trail).
void ledger_log_message_audit(int level, const char* component, const char* event, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

int ledger_log_should_emit(int level);
int ledger_log_should_emit_for(int level, const char* component);

void ledger_log_configure(int level, int format);
void ledger_log_configure_strings(const char* level_text, const char* format_text);
int ledger_log_level_parse(const char* text, int default_level);
int ledger_log_format_parse(const char* text, int default_format);
const char* ledger_log_level_name(int level);
const char* ledger_log_format_name(int format);

void ledger_log_set_component_level(const char* component, int level);
void ledger_log_clear_component_levels(void);
void ledger_log_throttle_set_window_ns(uint64_t window_ns);
void ledger_log_set_capture(LogCaptureFn capture);

// Per-thread context added to every line this thread logs.
void ledger_log_ctx_set_correlation(const char* correlation_id);
void ledger_log_ctx_set_principal(const char* principal);
void ledger_log_ctx_set_role(const char* role);
void ledger_log_ctx_clear(void);
const char* ledger_log_ctx_correlation(void);
const char* ledger_log_ctx_principal(void);
const char* ledger_log_ctx_role(void);

// Escapes client-supplied text for a log line: printable bytes other than '"', '=' and '\' pass, the rest become \xNN.
const char* ledger_log_escape_untrusted(char* out, size_t out_size, const char* text);
// snprintf into a caller's buffer; nothing when the buffer is absent or empty.
void ledger_msgf(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// Sinks. Precedence: syslog when on, else the TCP socket when set, else the stream (stderr when none).
void ledger_log_set_output(FILE* stream);
void ledger_log_set_syslog_sink(int on);
void ledger_log_set_tcp_sink(int fd);
int ledger_log_set_async(int on);
int ledger_log_flush(uint32_t timeout_ms);
uint64_t ledger_log_async_dropped_total(void);
uint64_t ledger_log_async_dropped_warn_total(void);
uint64_t ledger_log_async_dropped_error_total(void);
