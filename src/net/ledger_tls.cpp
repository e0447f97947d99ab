// TLS contexts and sessions.
// TODO: server and client contexts, sessions, peer identity and CRL reload land with the security work. Until then
// no server context can be made, so a server configured for TLS refuses to start and no socket ever has a session.
#include "net/ledger_tls.h"

#include <stdio.h>

#include "foundation/ledger_config.h"

namespace {
void reason(char* err, size_t err_size, const char* text) {
  if (err != nullptr && err_size > 0) snprintf(err, err_size, "%s", text);
}
constexpr const char* NOT_BUILT = "TLS serving is not available in this build";
}  // namespace

int ledger_tls_available(void) { return 1; }

int ledger_tls_cert_info_from_file(const char* path, TlsCertInfo* info, char* err, size_t err_size) {
  if (info != nullptr) *info = TlsCertInfo{};
  if (err != nullptr && err_size > 0)
    snprintf(err, err_size, "certificate inspection of %s is not built yet", path != nullptr ? path : "(none)");
  return -1;
}

TlsServerContext* ledger_tls_server_create(const NodeConfig* config, char* err, size_t err_size) {
  if (config == nullptr || !config->network_tls_enabled) return nullptr;
  reason(err, err_size, NOT_BUILT);
  return nullptr;
}

void ledger_tls_server_free(TlsServerContext* ctx) { (void)ctx; }

int ledger_tls_server_reload_crl(TlsServerContext* ctx, const char* path, char* err, size_t err_size) {
  if (path == nullptr || path[0] == 0) return 0;
  if (ctx == nullptr) {
    reason(err, err_size, "ledger_tls_server_reload_crl: no server");
    return -1;
  }
  reason(err, err_size, NOT_BUILT);
  return -1;
}

int ledger_tls_accept_fd(TlsServerContext* ctx, int fd, char* err, size_t err_size) {
  (void)ctx;
  (void)fd;
  reason(err, err_size, NOT_BUILT);
  return -1;
}

int ledger_tls_accept_fd_nb(TlsServerContext* ctx, int fd, char* err, size_t err_size) {
  return ledger_tls_accept_fd(ctx, fd, err, err_size);
}

int ledger_tls_continue_accept_fd(int fd, char* err, size_t err_size) {
  return ledger_tls_accept_fd(nullptr, fd, err, err_size);
}

int ledger_tls_last_accept_was_empty(void) { return 0; }

TlsSession* ledger_tls_conn(int fd) {
  (void)fd;
  return nullptr;
}

int ledger_tls_fd_active(int fd) {
  (void)fd;
  return 0;
}

ssize_t ledger_tls_conn_read(TlsSession* session, void* buf, size_t n) {
  (void)session;
  (void)buf;
  (void)n;
  return -2;
}

ssize_t ledger_tls_conn_write(TlsSession* session, const void* data, size_t n) {
  (void)session;
  (void)data;
  (void)n;
  return -2;
}

ssize_t ledger_tls_conn_peek(TlsSession* session, void* out, size_t out_size, size_t want) {
  (void)session;
  (void)out;
  (void)out_size;
  (void)want;
  return -2;
}

uint64_t ledger_tls_conn_bytes_read(TlsSession* session) {
  (void)session;
  return 0;
}

void ledger_tls_close_fd(int fd) { (void)fd; }
void ledger_tls_discard_fd(int fd) { (void)fd; }

int ledger_tls_peer_principal(int fd, char* out, size_t out_size, char* err, size_t err_size) {
  (void)fd;
  if (out != nullptr && out_size > 0) out[0] = 0;
  reason(err, err_size, "peer presented no certificate");
  return -1;
}

int ledger_tls_last_ssl_error(void) { return 0; }

const char* ledger_tls_ssl_error_name(int code) {
  (void)code;
  return "NONE";
}

void ledger_tls_last_error_string(char* buf, size_t size) {
  if (buf != nullptr && size > 0) buf[0] = 0;
}

int ledger_tls_connect_fd(const TlsClientSettings* settings, const char* host, int fd, char* err, size_t err_size) {
  (void)host;
  (void)fd;
  if (settings == nullptr || !settings->enabled) return 0;
  reason(err, err_size, "TLS peer connections are not available in this build");
  return -1;
}

int ledger_tls_verify_peer_host(int fd, const char* host, char* err, size_t err_size) {
  (void)fd;
  (void)host;
  reason(err, err_size, "no TLS session on this connection");
  return -1;
}

ssize_t ledger_tls_read_fd(int fd, void* buf, size_t n) {
  TlsSession* session = ledger_tls_conn(fd);
  return session != nullptr ? ledger_tls_conn_read(session, buf, n) : -2;
}

ssize_t ledger_tls_write_fd(int fd, const void* buf, size_t n) {
  TlsSession* session = ledger_tls_conn(fd);
  return session != nullptr ? ledger_tls_conn_write(session, buf, n) : -2;
}
