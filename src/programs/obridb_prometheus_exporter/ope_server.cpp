// The exporter's HTTP server loop and replies (see ope_server.h).
// Invariant: SIGINT and SIGTERM are delivered only while the loop waits for a connection (ppoll unblocks them
// atomically), so a stop request can never slip in between the flag check and the wait, and a connection being
// served is always finished first. Called by main() for the server mode.
#include "programs/obridb_prometheus_exporter/ope_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "programs/obridb_prometheus_exporter/ope_scrape.h"

namespace {

uint64_t monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

void set_timeout(int fd, int option, int ms) {
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  setsockopt(fd, SOL_SOCKET, option, &tv, sizeof(tv));
}

// Writes bytes whole; stops on a failure other than an interruption, on a write of nothing, or past the deadline.
void write_part(int fd, const char* bytes, size_t length, uint64_t deadline_ms) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = send(fd, bytes + done, length - done, MSG_NOSIGNAL);  // a closed peer must not raise SIGPIPE
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
    if (done < length && monotonic_ms() > deadline_ms) return;
  }
}

bool starts_with(const char* text, size_t length, const char* prefix) {
  size_t n = strlen(prefix);
  return length >= n && memcmp(text, prefix, n) == 0;
}

}  // namespace

OpeRequestKind ope_classify_request(const char* request, size_t length) {
  if (starts_with(request, length, "GET /healthz ") || starts_with(request, length, "GET /healthz?"))
    return OPE_REQUEST_HEALTHZ;
  if (starts_with(request, length, "GET /metrics ") || starts_with(request, length, "GET /metrics?"))
    return OPE_REQUEST_METRICS;
  return OPE_REQUEST_NOT_FOUND;
}

int ope_parse_listen(const char* listen, char host[96], uint16_t* port) {
  const char* colon = listen != nullptr ? strrchr(listen, ':') : nullptr;
  if (colon == nullptr) return -1;
  size_t host_len = static_cast<size_t>(colon - listen);
  if (host_len < 1 || host_len > 95) return -1;
  long value = strtol(colon + 1, nullptr, 10);  // trailing characters are ignored
  if (value < 1 || value > 65535) return -1;
  memcpy(host, listen, host_len);
  host[host_len] = '\0';
  *port = static_cast<uint16_t>(value);
  return 0;
}

void http_reply(int fd, int status, const char* reason, const char* content_type, const char* body,
                size_t body_length) {
  const uint64_t deadline_ms = monotonic_ms() + OPE_REPLY_DEADLINE_MS;
  char head[512];
  int n = snprintf(head, sizeof(head),
                   "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\nConnection: close\r\n\r\n", status,
                   reason, content_type, body_length);
  if (n > 0 && static_cast<size_t>(n) < sizeof(head)) write_part(fd, head, static_cast<size_t>(n), deadline_ms);
  write_part(fd, body, body_length, deadline_ms);
}

void ope_serve_connection(int fd, const ExporterConfig* config) {
  set_timeout(fd, SO_RCVTIMEO, OPE_CONN_RECV_TIMEOUT_MS);
  set_timeout(fd, SO_SNDTIMEO, OPE_CONN_SEND_TIMEOUT_MS);
  char request[OPE_REQUEST_MAX + 1];
  ssize_t n = recv(fd, request, OPE_REQUEST_MAX, 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // nothing arrived in time: no reply
  size_t length = n > 0 ? static_cast<size_t>(n) : 0;              // any other failure reads as an empty request
  request[length] = '\0';
  switch (ope_classify_request(request, length)) {
    case OPE_REQUEST_HEALTHZ:
      http_reply(fd, 200, "OK", "text/plain", "ok\n", 3);
      return;
    case OPE_REQUEST_METRICS: {
      int status = 500;
      size_t body_length = 0;
      char* body = render_metrics(config, &status, &body_length);
      if (body == nullptr) {
        static const char ERROR_BODY[] = "exporter_error 1\n";
        http_reply(fd, 500, "Internal Server Error", "text/plain", ERROR_BODY, sizeof(ERROR_BODY) - 1);
        return;
      }
      const char* reason = status == 200 ? "OK" : status == 500 ? "Internal Server Error" : "Service Unavailable";
      http_reply(fd, status, reason, "text/plain; version=0.0.4; charset=utf-8", body, body_length);
      free(body);
      return;
    }
    case OPE_REQUEST_NOT_FOUND:
      http_reply(fd, 404, "Not Found", "text/plain", "not found\n", 10);
      return;
  }
}

int ope_serve(const ExporterConfig* config, volatile sig_atomic_t* running) {
  char host[96];
  uint16_t port = 0;
  if (ope_parse_listen(config->listen, host, &port) != 0) {
    fprintf(stderr, "[obridb-prometheus-exporter] invalid bind: %s\n", config->listen);
    return 2;
  }
  int listen_fd = socket(AF_INET, SOCK_STREAM, 0);
  if (listen_fd < 0) {
    perror("socket");
    return 2;
  }
  int one = 1;
  setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (strcmp(host, "0.0.0.0") == 0) {
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
  } else if (inet_pton(AF_INET, host, &addr.sin_addr) != 1) {
    fprintf(stderr, "[obridb-prometheus-exporter] only IPv4 binds are supported in this foundation: %s\n", host);
    close(listen_fd);
    return 2;
  }
  if (bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    perror("bind");
    close(listen_fd);
    return 2;
  }
  if (listen(listen_fd, 16) != 0) {
    perror("listen");
    close(listen_fd);
    return 2;
  }
  // Accept never blocks: a connection that vanished between the wait and the accept just sends us back to waiting.
  fcntl(listen_fd, F_SETFL, fcntl(listen_fd, F_GETFL) | O_NONBLOCK);
  fprintf(stderr, "[obridb-prometheus-exporter] listening on %s snapshot=%s\n", config->listen, config->snapshot_path);

  // The stop signals stay blocked except inside the wait, which unblocks them atomically.
  sigset_t stop_signals, wait_mask;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigprocmask(SIG_BLOCK, &stop_signals, &wait_mask);
  sigdelset(&wait_mask, SIGINT);
  sigdelset(&wait_mask, SIGTERM);

  while (*running) {
    pollfd pfd{listen_fd, POLLIN, 0};
    int ready = ppoll(&pfd, 1, nullptr, &wait_mask);
    if (ready < 0) {
      if (errno == EINTR) continue;
      perror("accept");
      break;
    }
    int fd = accept(listen_fd, nullptr, nullptr);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      perror("accept");
      break;
    }
    ope_serve_connection(fd, config);
    close(fd);
  }
  close(listen_fd);
  return 0;
}
