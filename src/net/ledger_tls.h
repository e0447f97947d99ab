// TLS over OpenSSL 3: the hardened library contexts, listener contexts with live CRL reload, certificate validity,
// and the process-wide registry of TLS sessions keyed by socket descriptor with encrypted read, write and peek.
// Invariant: a socket with a registered session is only ever read and written through it; a socket without one
// is plain (every I/O call answers -2 so the caller falls back to recv and send).
// Callers: the client API server and its connections, the cluster's fabric dials and control links, the daemon.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

struct NodeConfig;
struct TlsServerContext;
struct TlsSession;
typedef struct ssl_ctx_st SSL_CTX;

// 1: TLS support (OpenSSL 3) is always built in.
int ledger_tls_available(void);

// ---- Contexts and certificates.

// The hardening profile of every library context the system makes: TLS 1.2 minimum, verify depth 6, no tickets,
// compression or renegotiation, server cipher preference, the AEAD-only suites, security level 2. The strict form
// answers 0, or -1 with the failing step's text; the other applies the same profile and reports nothing.
int ledger_tls_harden_ctx_strict(SSL_CTX* ctx, char* err, size_t err_size);
void ledger_tls_harden_ctx(SSL_CTX* ctx);

// A listener context from the configuration's certificate chain, key, CA and CRL (with network_mtls_required a
// client certificate is requested and required; without it none is requested). Null, silently, when
// network_tls_enabled is off or config is null; null with a reason on any failure. Callers may pass a copy of the
// configuration with the two switches overridden.
TlsServerContext* ledger_tls_server_create(const NodeConfig* config, char* err, size_t err_size);
void ledger_tls_server_free(TlsServerContext* ctx);
// Adds the lists of a PEM CRL file to the live context's store (never removes one): 0, or -1 with a reason.
// An empty or null path does nothing and answers 0.
int ledger_tls_server_reload_crl(TlsServerContext* ctx, const char* path, char* err, size_t err_size);
// Adds every PEM CRL record of path to the library context's store (a list already held is skipped) and turns on
// the leaf CRL check: 0, or -1 with a reason. The node's contexts refuse a peer certificate that any list held
// for its issuer revokes (the union of all lists, not only the newest).
int ledger_tls_install_crl(SSL_CTX* ctx, const char* path, char* err, size_t err_size);

// The validity window of the first certificate of a PEM file, against the clock at the call.
struct TlsCertInfo {
  int64_t not_before;  // Unix seconds, UTC
  int64_t not_after;   // Unix seconds, UTC
  uint64_t days_left;  // whole days until not_after; 0 when not_after is not in the future
  uint8_t expired;     // not_after lies before now
  uint8_t not_yet_valid;
  uint8_t valid;  // neither flag set
};
// 0 with info filled, or -1 with a reason.
int ledger_tls_cert_info_from_file(const char* path, TlsCertInfo* info, char* err, size_t err_size);
// The window rule itself, at the given now (Unix seconds): what the file form fills once it read both bounds.
void ledger_tls_cert_info_at(int64_t not_before, int64_t not_after, int64_t now, TlsCertInfo* info);

// ---- Sessions.

// The blocking server handshake: 0 with a session registered under fd, or -1 with a reason.
int ledger_tls_accept_fd(TlsServerContext* ctx, int fd, char* err, size_t err_size);
// The stepwise server handshake for a poll loop: 0 done, 1 wait for readable, 2 wait for writable, -1 failed (the
// half-made session is then gone). The first call registers the session; continue runs the next step.
int ledger_tls_accept_fd_nb(TlsServerContext* ctx, int fd, char* err, size_t err_size);
int ledger_tls_continue_accept_fd(int fd, char* err, size_t err_size);
// 1 when this thread's last server handshake failed because the peer closed before sending any TLS data.
int ledger_tls_last_accept_was_empty(void);

// The client handshake on a connected socket with this node's certificate presented and the server verified
// against the CA file (the system trust store without one); a non-empty expected_peer must be carried by the
// server's certificate (as an address for an IP literal, else as a host name, sent as SNI). 0 with a session
// registered; 0 with nothing done when network_tls_enabled is off or config is null; -1 with a reason.
int ledger_tls_connect_fd(const NodeConfig* config, const char* expected_peer, int fd, char* err, size_t err_size);

// 1 when a session is registered for fd. The session itself, or null (valid until the owner closes it).
int ledger_tls_fd_active(int fd);
TlsSession* ledger_tls_conn(int fd);
// close_notify then free; free without a word. Neither closes the descriptor; a descriptor without a session is
// ignored. The owner ends the session before it closes the descriptor.
void ledger_tls_close_fd(int fd);
void ledger_tls_discard_fd(int fd);
// Sessions whose close_notify could not be sent.
uint64_t ledger_tls_close_notify_failed(void);

// ---- Peer identity.

// 0 when the peer certificate of fd's session matches expected as a host name (wildcards as the library allows)
// or as an IP address text, else -1 with a reason.
int ledger_tls_verify_peer_host(int fd, const char* expected, char* err, size_t err_size);
// The peer's certificate principal: the first spiffe:// URI name, else the first urn: URI, else the first URI,
// else the first DNS name, else the subject CN. 0 with it in out (cut to out_size - 1 bytes), or -1 with a reason
// and out emptied.
int ledger_tls_peer_principal(int fd, char* out, size_t out_size, char* err, size_t err_size);

// ---- Encrypted I/O. The descriptor forms look the session up; the session forms take ledger_tls_conn's answer.

// Bytes read (> 0; buffered look-ahead bytes first), or -1 with errno EAGAIN (retry when ready) or ECONNRESET (the
// session is over: this thread's TLS error tells a clean close, 6, from a failure), or -2 without a session.
ssize_t ledger_tls_read_fd(int fd, void* buf, size_t n);
ssize_t ledger_tls_conn_read(TlsSession* session, void* buf, size_t n);
// Bytes written, -1 with errno EAGAIN or ECONNRESET, -2 without a session.
ssize_t ledger_tls_write_fd(int fd, const void* data, size_t n);
ssize_t ledger_tls_conn_write(TlsSession* session, const void* data, size_t n);
// Buffers decrypted bytes until want are held or nothing more is available, never blocking (a blocking socket is
// switched for the read and switched back). Answers the bytes buffered (maybe fewer than want), copying up to
// out_size of them into out when out is given; -2 without a session. A failed read here ends the session after
// the bytes already buffered (they are still read; then reads fail with ECONNRESET).
ssize_t ledger_tls_peek_fd(int fd, void* out, size_t out_size, size_t want);
ssize_t ledger_tls_conn_peek(TlsSession* session, void* out, size_t out_size, size_t want);
// Raw bytes the library read from the socket for the session (TLS records included); 0 without a session.
uint64_t ledger_tls_conn_bytes_read(TlsSession* session);
// The look-ahead buffer's capacity in bytes (it starts at 16 KiB and doubles); 0 without a session or buffer.
size_t ledger_tls_conn_buffer_capacity(TlsSession* session);

// This thread's TLS error code of its last session read or write (0 after a success) and the library error-queue
// code that came with it; the code's name ("NONE", "WANT_READ", ...); "library: reason" of the queue code, or an
// empty text when there is none.
int ledger_tls_last_ssl_error(void);
uint64_t ledger_tls_last_error_queue(void);
const char* ledger_tls_ssl_error_name(int code);
void ledger_tls_last_error_string(char* buf, size_t size);
