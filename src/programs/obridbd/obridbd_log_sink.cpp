// The daemon's log sink targets: parses `log_sink` (a pure step that opens nothing), opens a file, TCP or syslog
// target and switches the logger.
// Invariant: the logger is switched to the new target before the previous one is closed; a failed open leaves the
// logger where it was (only an open syslog connection is always closed first).
// Called by start-up (open), the main loop after SIGHUP (reopen) and the shutdown's last step (close).
#include "programs/obridbd/obridbd_log_sink.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

#include "foundation/ledger_log.h"

namespace {

// The log sink is the process's: every engine and thread writes to the one sink.
FILE* g_log_sink_file = nullptr;
int g_log_sink_tcp_fd = -1;
bool g_syslog_open = false;

constexpr size_t LOG_SINK_HOST_MAX = 255;
constexpr size_t LOG_SINK_PORT_TEXT_MAX = 15;

// The file and socket targets that were live before a switch; closed only after the logger moved off them.
void close_previous(FILE* previous_file, int previous_fd) {
  if (previous_file != nullptr) fclose(previous_file);
  if (previous_fd >= 0) close(previous_fd);
}

void close_syslog() {
  if (!g_syslog_open) return;
  ledger_log_set_syslog_sink(0);
  closelog();
  g_syslog_open = false;
}

int expected_tcp(const char* target) {
  fprintf(stderr, "log_sink tcp: expected tcp:HOST:PORT or tcp:[IPv6]:PORT: %s\n", target);
  return -1;
}

// Splits "HOST:PORT" or "[IPv6]:PORT" (the text after "tcp:"); false on any syntax violation.
bool split_tcp_target(const char* rest, std::string* host, std::string* port) {
  size_t length = strlen(rest);
  if (length == 0) return false;
  if (rest[0] == '[') {
    const char* close_bracket = strchr(rest + 1, ']');
    if (close_bracket == nullptr || close_bracket == rest + 1 || close_bracket[1] != ':') return false;
    host->assign(rest + 1, size_t(close_bracket - rest - 1));
    port->assign(close_bracket + 2);
  } else {
    const char* colon = strrchr(rest, ':');
    if (colon == nullptr || colon == rest || colon[1] == '\0') return false;
    host->assign(rest, size_t(colon - rest));
    port->assign(colon + 1);
  }
  if (host->empty() || host->size() > LOG_SINK_HOST_MAX) return false;
  if (port->empty() || port->size() > LOG_SINK_PORT_TEXT_MAX) return false;
  unsigned long value = 0;
  for (char c : *port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + unsigned(c - '0');
    if (value > 65535) return false;
  }
  return value >= 1;
}

int open_tcp(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* results = nullptr;
  int gai = getaddrinfo(host.c_str(), port.c_str(), &hints, &results);
  if (gai != 0) {
    fprintf(stderr, "log_sink tcp: resolve failed for %s:%s: %s\n", host.c_str(), port.c_str(), gai_strerror(gai));
    return -1;
  }
  int last_error = 0;
  int fd = -1;
  for (addrinfo* address = results; address != nullptr; address = address->ai_next) {
    int candidate = socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
    if (candidate < 0) {
      last_error = errno;
      continue;
    }
    if (connect(candidate, address->ai_addr, address->ai_addrlen) != 0) {
      last_error = errno;
      close(candidate);
      continue;
    }
    fd = candidate;
    break;
  }
  freeaddrinfo(results);
  if (fd < 0) {
    fprintf(stderr, "log_sink tcp: connect failed for %s:%s: %s\n", host.c_str(), port.c_str(),
            strerror(last_error != 0 ? last_error : ECONNREFUSED));
    return -1;
  }
  // A stalled collector must not hold a logging thread for long.
  timeval send_timeout{};
  send_timeout.tv_sec = 2;
  (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
  FILE* previous_file = g_log_sink_file;
  int previous_fd = g_log_sink_tcp_fd;
  ledger_log_set_output(nullptr);
  ledger_log_set_tcp_sink(fd);
  g_log_sink_tcp_fd = fd;
  g_log_sink_file = nullptr;
  close_previous(previous_file, previous_fd);
  return 0;
}

int open_file(const char* path) {
  FILE* stream = fopen(path, "ae");
  if (stream == nullptr) {
    fprintf(stderr, "log_sink open failed: %s: %s\n", path, strerror(errno));
    return -1;
  }
  setvbuf(stream, nullptr, _IOLBF, 0);
  FILE* previous_file = g_log_sink_file;
  int previous_fd = g_log_sink_tcp_fd;
  ledger_log_set_tcp_sink(-1);
  ledger_log_set_output(stream);
  g_log_sink_file = stream;
  g_log_sink_tcp_fd = -1;
  close_previous(previous_file, previous_fd);
  return 0;
}

struct SyslogFacility {
  const char* name;
  int facility;
};
constexpr SyslogFacility SYSLOG_FACILITIES[] = {
    {"daemon", LOG_DAEMON}, {"user", LOG_USER},     {"local0", LOG_LOCAL0}, {"local1", LOG_LOCAL1},
    {"local2", LOG_LOCAL2}, {"local3", LOG_LOCAL3}, {"local4", LOG_LOCAL4}, {"local5", LOG_LOCAL5},
    {"local6", LOG_LOCAL6}, {"local7", LOG_LOCAL7},
};

int open_syslog(int facility) {
  openlog("obridbd", LOG_CONS | LOG_PID, facility);
  g_syslog_open = true;
  ledger_log_set_syslog_sink(1);
  if (g_log_sink_file != nullptr) {
    ledger_log_set_output(nullptr);
    fclose(g_log_sink_file);
    g_log_sink_file = nullptr;
  }
  if (g_log_sink_tcp_fd >= 0) {
    ledger_log_set_tcp_sink(-1);
    close(g_log_sink_tcp_fd);
    g_log_sink_tcp_fd = -1;
  }
  return 0;
}

}  // namespace

int obridbd_log_sink_parse(const char* target, LogSinkTarget* out) {
  *out = LogSinkTarget();
  if (target == nullptr || target[0] == '\0' || strcmp(target, "stderr") == 0) {
    out->kind = LOG_SINK_STDERR;
    return 0;
  }
  if (strncmp(target, "file:", 5) == 0) {
    out->kind = LOG_SINK_FILE;
    out->path = target + 5;
    return 0;
  }
  if (strncmp(target, "tcp:", 4) == 0) {
    if (!split_tcp_target(target + 4, &out->host, &out->port)) return expected_tcp(target);
    out->kind = LOG_SINK_TCP;
    return 0;
  }
  if (strncmp(target, "syslog:", 7) == 0) {
    const char* facility_text = target + 7;
    const SyslogFacility* found = nullptr;
    for (const SyslogFacility& entry : SYSLOG_FACILITIES) {
      if (strcmp(entry.name, facility_text) == 0) found = &entry;
    }
    if (found == nullptr) {
      fprintf(stderr, "log_sink syslog: unknown facility: %s\n", facility_text);
      return -1;
    }
    out->kind = LOG_SINK_SYSLOG;
    out->facility = found->facility;
    return 0;
  }
  fprintf(stderr, "log_sink unsupported scheme: %s\n", target);
  return -1;
}

int obridbd_open_log_sink(const char* target) {
  close_syslog();
  LogSinkTarget parsed;
  if (obridbd_log_sink_parse(target, &parsed) != 0) return -1;
  switch (parsed.kind) {
    case LOG_SINK_FILE:
      return open_file(parsed.path.c_str());
    case LOG_SINK_TCP:
      return open_tcp(parsed.host, parsed.port);
    case LOG_SINK_SYSLOG:
      return open_syslog(parsed.facility);
    case LOG_SINK_STDERR:
      break;
  }
  ledger_log_set_output(nullptr);
  if (g_log_sink_tcp_fd >= 0) {
    ledger_log_set_tcp_sink(-1);
    close(g_log_sink_tcp_fd);
    g_log_sink_tcp_fd = -1;
  }
  if (g_log_sink_file != nullptr) {
    fclose(g_log_sink_file);
    g_log_sink_file = nullptr;
  }
  return 0;
}

void obridbd_reopen_log_sink(const char* target) {
  if (target == nullptr || (strncmp(target, "file:", 5) != 0 && strncmp(target, "tcp:", 4) != 0)) return;
  if (obridbd_open_log_sink(target) == 0) {
    ledger_log_message(LOG_LEVEL_INFO, "daemon", "log_sink_reopened", "log sink reopened (SIGHUP): %s", target);
  } else {
    ledger_log_message(LOG_LEVEL_ERROR, "daemon", "log_sink_reopen_failed", "log sink reopen failed: %s", target);
  }
}

void obridbd_close_log_sink(void) {
  // A writer that could not drain may still be writing to the targets: leave them to the process exit.
  if (ledger_log_set_async(0) != 0) return;
  if (g_log_sink_file != nullptr) {
    ledger_log_set_output(nullptr);
    fclose(g_log_sink_file);
    g_log_sink_file = nullptr;
  }
  if (g_log_sink_tcp_fd >= 0) {
    ledger_log_set_tcp_sink(-1);
    close(g_log_sink_tcp_fd);
    g_log_sink_tcp_fd = -1;
  }
  close_syslog();
}
