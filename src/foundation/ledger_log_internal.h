// Private to the logging files: what the emission path hands to delivery, the shared renderers and the
// logger lock. The sink setters take the sink lock first and the logger lock inside it, never the reverse.
// Callers: ledger_log.cpp (emission) and ledger_log_sink.cpp (delivery, ring, writer); tests.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "foundation/ledger_log.h"

// One finished line before rendering; absent context values are null.
struct LogLine {
  int level;
  const char* component;
  const char* event;
  const char* message;  // trailing CR/LF already removed
  const char* correlation;
  const char* principal;
  const char* role;
  const LogField* fields;
  size_t field_count;
  const char* timestamp;
};

// Guards level, format, overrides, throttle state, capture and (with the sink lock) the sink switches.
extern pthread_mutex_t g_logger_lock;

// Holds a pthread mutex for one scope (the logging locks are plain pthread objects so that nothing of them
// is destroyed at process exit while an asynchronous writer may still be running).
struct LogLockGuard {
  explicit LogLockGuard(pthread_mutex_t* mutex) : held(mutex) { pthread_mutex_lock(held); }
  ~LogLockGuard() { pthread_mutex_unlock(held); }
  LogLockGuard(const LogLockGuard&) = delete;
  LogLockGuard& operator=(const LogLockGuard&) = delete;
  pthread_mutex_t* held;
};

// Current format; the caller holds the logger lock.
int ledger_log_format_locked(void);

// UTC wall-clock timestamp with milliseconds, 24 characters plus NUL; out must hold 32 bytes.
void ledger_log_timestamp(char* out, size_t out_size);

// Renders a plain (format 0) or JSON line into buf (cut to buf_size - 1 bytes, always ending with a newline,
// NUL-terminated). Returns the line length; *truncated (when given) says whether anything was cut.
size_t ledger_log_format_line(char* buf, size_t buf_size, const LogLine* line, int format, bool* truncated);
// Writes the same line to a stream without any length bound.
void ledger_log_write_line_stream(FILE* stream, const LogLine* line, int format);
// "[component] event: [corr=..][ princ=..][ role=..] message" without newline, cut to buf_size - 1 bytes.
size_t ledger_log_syslog_text(char* buf, size_t buf_size, const LogLine* line);

// Delivers one finished line to the ring or the sink.
void ledger_log_deliver(const LogLine* line);

// Test seams, inert unless a test calls them: bytes queued in the ring (0 without ring), and moving both
// ring positions to `position` while the ring is empty (0, else -1) so a test can place an entry on the ring end.
uint64_t ledger_log_async_queued_bytes(void);
int ledger_log_async_set_position(uint64_t position);
