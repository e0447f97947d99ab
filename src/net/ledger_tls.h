// TLS contexts, sessions and peer identity as the server sees them.
// Invariant: a server configured for TLS either gets a context or fails its start; it never serves in the clear.
// Entry points: ledger_tls_available() for configuration validation, ledger_tls_server_create() for servers.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

struct NodeConfig;
struct TlsServerContext;
struct TlsSession;

// 1: TLS support (OpenSSL 3) is always built in.
int ledger_tls_available(void);

// The first certificate of a PEM file, as the daemon's expiry check reads it.
struct TlsCertInfo {
  uint64_t not_before_unix;
  uint64_t not_after_unix;
  uint64_t days_remaining;  // (not_after - now) / 86400, 0 when expired
  uint8_t expired;
  uint8_t not_yet_valid;
};
// 0 with info filled, non-zero with a reason in err. TODO: reading the certificate lands with the security work;
// until then every read is refused with a reason (the daemon only warns).
int ledger_tls_cert_info_from_file(const char* path, TlsCertInfo* info, char* err, size_t err_size);

// A server context from the configured certificate chain, key, CA and CRL; nothing, silently, when
// network_tls_enabled is off or config is null, and nothing with a reason on any failure.
TlsServerContext* ledger_tls_server_create(const NodeConfig* config, char* err, size_t err_size);
void ledger_tls_server_free(TlsServerContext* ctx);
// 0 or -1 with a reason; an empty path does nothing.
int ledger_tls_server_reload_crl(TlsServerContext* ctx, const char* path, char* err, size_t err_size);

// Server handshakes: 0 done (session registered under fd), 1 wants to read, 2 wants to write, -1 failed.
int ledger_tls_accept_fd(TlsServerContext* ctx, int fd, char* err, size_t err_size);
int ledger_tls_accept_fd_nb(TlsServerContext* ctx, int fd, char* err, size_t err_size);
int ledger_tls_continue_accept_fd(int fd, char* err, size_t err_size);
// Non-zero when this thread's last accept saw the peer close before any TLS data.
int ledger_tls_last_accept_was_empty(void);

// Sessions by socket: the session or null; 1 when one is registered.
TlsSession* ledger_tls_conn(int fd);
int ledger_tls_fd_active(int fd);
// Read and write through a session: bytes, -1 with errno, -2 without a session. Peek never blocks and answers how
// many decrypted bytes are buffered (copying up to out_size of them), -2 without a session.
ssize_t ledger_tls_conn_read(TlsSession* session, void* buf, size_t n);
ssize_t ledger_tls_conn_write(TlsSession* session, const void* data, size_t n);
ssize_t ledger_tls_conn_peek(TlsSession* session, void* out, size_t out_size, size_t want);
uint64_t ledger_tls_conn_bytes_read(TlsSession* session);
// close_notify then free; free without a word. Neither closes the descriptor.
void ledger_tls_close_fd(int fd);
void ledger_tls_discard_fd(int fd);

// The certificate principal of the peer: 0, or -1 with a reason and out emptied.
int ledger_tls_peer_principal(int fd, char* out, size_t out_size, char* err, size_t err_size);
// This thread's last TLS error code, its name ("NONE", "WANT_READ", ...), and the library's last error text.
int ledger_tls_last_ssl_error(void);
const char* ledger_tls_ssl_error_name(int code);
void ledger_tls_last_error_string(char* buf, size_t size);

// Peer connections. Settings of a client handshake: off does nothing (a plain connection); on verifies the server
// against the CA and the host dialled, and with mtls presents this node's certificate.
struct TlsClientSettings {
  uint8_t enabled;
  uint8_t mtls;
  const char* cert_file;
  const char* key_file;
  const char* ca_file;
};
// The client handshake on a connected socket, the session registered under it: 0, or -1 with a reason.
// TODO: lands with TLS; until then TLS on is refused, so a peer connection never runs in the clear by mistake.
int ledger_tls_connect_fd(const TlsClientSettings* settings, const char* host, int fd, char* err, size_t err_size);
// 0 when the peer certificate of the socket's session matches host, else -1 with a reason. TODO: lands with TLS;
// until then no socket has a session and every peer is refused.
int ledger_tls_verify_peer_host(int fd, const char* host, char* err, size_t err_size);
// Read or write through the session registered for the socket: bytes, -1 with errno (ECONNRESET, or EAGAIN when
// the session wants to read or write again), -2 when the socket has no session (the caller uses recv or send).
ssize_t ledger_tls_read_fd(int fd, void* buf, size_t n);
ssize_t ledger_tls_write_fd(int fd, const void* buf, size_t n);
