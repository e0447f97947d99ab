// The daemon's log sink targets: a file, a connected TCP socket or syslog, chosen by `log_sink`.
// Invariant: at most one target is live, and the logger is switched to a new target before the old one is closed,
// so no thread ever writes to a closed stream or socket.
// Called on the main thread only: at start, after SIGHUP (reopen) and as the last step of the shutdown (close).
#pragma once

#include <string>

// What a target text names, before anything is opened.
enum LogSinkKind { LOG_SINK_STDERR, LOG_SINK_FILE, LOG_SINK_TCP, LOG_SINK_SYSLOG };
struct LogSinkTarget {
  LogSinkKind kind = LOG_SINK_STDERR;
  std::string path;  // LOG_SINK_FILE: the text after "file:" (may be empty; the open then fails)
  std::string host;  // LOG_SINK_TCP: 1..255 bytes, brackets of an IPv6 literal removed
  std::string port;  // LOG_SINK_TCP: decimal 1..65535, at most 15 digits
  int facility = 0;  // LOG_SINK_SYSLOG: the <syslog.h> facility
};

// Reads `target` without opening, resolving or switching anything: 0 with out filled, or -1 after the same one line
// on standard error that obridbd_open_log_sink prints for a text it refuses.
int obridbd_log_sink_parse(const char* target, LogSinkTarget* out);

// Parses `target` ("", "stderr", "file:PATH", "tcp:HOST:PORT", "tcp:[IPv6]:PORT", "syslog:FACILITY"), opens it,
// switches the logger over and closes the previous target. 0, or -1 after one line on standard error with the
// logger still writing where it wrote before (an open syslog connection is always closed first).
int obridbd_open_log_sink(const char* target);

// SIGHUP: reopens a "file:" or "tcp:" target with the same text and logs the outcome; other targets are untouched.
void obridbd_reopen_log_sink(const char* target);

// The last shutdown step: stops asynchronous logging and closes the live target; when the asynchronous writer could
// not drain (it may still be writing) the targets are left open for the process exit to close.
void obridbd_close_log_sink(void);
