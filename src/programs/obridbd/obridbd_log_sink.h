// The daemon's log sink targets: a file, a connected TCP socket or syslog, chosen by `log_sink`.
// Invariant: at most one target is live, and the logger is switched to a new target before the old one is closed,
// so no thread ever writes to a closed stream or socket.
// Called on the main thread only: at start, after SIGHUP (reopen) and as the last step of the shutdown (close).
#pragma once

// Parses `target` ("", "stderr", "file:PATH", "tcp:HOST:PORT", "tcp:[IPv6]:PORT", "syslog:FACILITY"), opens it,
// switches the logger over and closes the previous target. 0, or -1 after one line on standard error with the
// logger still writing where it wrote before (an open syslog connection is always closed first).
int obridbd_open_log_sink(const char* target);

// SIGHUP: reopens a "file:" or "tcp:" target with the same text and logs the outcome; other targets are untouched.
void obridbd_reopen_log_sink(const char* target);

// The last shutdown step: stops asynchronous logging and closes the live target; when the asynchronous writer could
// not drain (it may still be writing) the targets are left open for the process exit to close.
void obridbd_close_log_sink(void);
