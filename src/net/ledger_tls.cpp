// TLS over OpenSSL 3: the hardening profile, listener contexts and CRL installation, certificate validity, the
// session registry, the server and client handshakes, peer identity and the encrypted read, write and peek.
// Invariant: a session is registered from its (started) handshake until close or discard and is used by the one
// thread that owns its descriptor; the registry lock covers list membership only, never a handshake or I/O.
// Callers: the server's accept path and connections, the cluster's dials and control links, the daemon.
#include "net/ledger_tls.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <mutex>

#include "foundation/ledger_config.h"
#include "foundation/ledger_log.h"

struct TlsServerContext {
  SSL_CTX* ssl_ctx;  // owned; its certificate store (and CRLs) is shared by every session accepted from it
};

struct TlsSession {
  int fd;
  SSL* ssl;
  SSL_CTX* client_ctx;  // owned by an outgoing session; null for accepted ones
  uint8_t* peek_buf;    // decrypted bytes peeked but not yet read: [peek_off, peek_off + peek_len)
  size_t peek_cap, peek_off, peek_len;
  int sticky_ssl_err;  // set once by a failed peek read; 0 while healthy
  int sticky_errno;
  uint64_t sticky_queue;
  TlsSession* next;
};

namespace {

constexpr int TLS_VERIFY_DEPTH = 6;
constexpr int TLS_SECURITY_LEVEL = 2;
constexpr const char* TLS13_SUITES = "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256";
constexpr const char* TLS12_CIPHERS =
    "ECDHE+AESGCM:ECDHE+CHACHA20:!aNULL:!eNULL:!RC4:!MD5:!DES:!3DES:!PSK:!SRP:!aDSS:!kRSA";
constexpr size_t PEEK_BUFFER_FIRST = 16384;
constexpr size_t SSL_IO_MAX = 2147483647;  // one library read or write takes an int
constexpr int CRL_ALREADY_HELD_REASON = 101;
constexpr const char* EMPTY_ACCEPT_TEXT =
    "peer closed before sending any TLS data (a TCP connect-and-close, e.g. a port or health probe)";

// The session registry is per process, as descriptor numbers are: newest first, membership under the lock.
TlsSession* g_tls_fds = nullptr;
std::mutex g_tls_fd_lock;
// Per process: sessions whose close_notify could not be sent.
std::atomic<uint64_t> g_tls_close_notify_failed{0};
// Error reporting is per thread: each descriptor has one owning thread.
thread_local int g_tls_last_ssl_err = 0;
thread_local uint64_t g_tls_last_err_queue = 0;
thread_local int tl_accept_empty = 0;

void put_text(char* err, size_t err_size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void put_text(char* err, size_t err_size, const char* fmt, ...) {
  if (err == nullptr || err_size == 0) return;
  va_list args;
  va_start(args, fmt);
  vsnprintf(err, err_size, fmt, args);
  va_end(args);
}

// A failure text, with ": " and the oldest queued library error when there is one. The rest of the queue goes
// too, so a later failure never reports this one's leftovers.
void tls_err(char* err, size_t err_size, const char* text) {
  unsigned long code = ERR_get_error();
  if (code != 0) {
    char library[256];
    ERR_error_string_n(code, library, sizeof(library));
    put_text(err, err_size, "%s: %s", text, library);
  } else {
    put_text(err, err_size, "%s", text);
  }
  ERR_clear_error();
}

void library_init() { OPENSSL_init_ssl(0, nullptr); }

// ---------------------------------------------------------------------------------------------------------------
// The socket channel of every session: the descriptor's own recv and send, with MSG_NOSIGNAL so that a write to a
// peer that went away comes back as an error instead of a SIGPIPE ending a process that does not ignore it.

bool retryable_errno(int err) {
  return err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == EINPROGRESS || err == EALREADY;
}

int channel_fd(BIO* bio) { return int(reinterpret_cast<intptr_t>(BIO_get_data(bio))); }

int channel_write(BIO* bio, const char* data, int len) {
  ssize_t r = send(channel_fd(bio), data, size_t(len), MSG_NOSIGNAL);
  BIO_clear_retry_flags(bio);
  if (r < 0 && retryable_errno(errno)) BIO_set_retry_write(bio);
  return int(r);
}

int channel_read(BIO* bio, char* buf, int len) {
  if (buf == nullptr || len <= 0) return 0;
  ssize_t r = recv(channel_fd(bio), buf, size_t(len), 0);
  BIO_clear_retry_flags(bio);
  if (r == 0) BIO_set_flags(bio, BIO_FLAGS_IN_EOF);  // the library tells an end of stream from an error by it
  if (r < 0 && retryable_errno(errno)) BIO_set_retry_read(bio);
  return int(r);
}

long channel_ctrl(BIO* bio, int cmd, long num, void* ptr) {
  (void)num;
  switch (cmd) {
    case BIO_C_GET_FD:
      if (ptr != nullptr) *static_cast<int*>(ptr) = channel_fd(bio);
      return channel_fd(bio);
    case BIO_CTRL_EOF:
      return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
      return 1;
    default:
      return 0;
  }
}

int channel_create(BIO* bio) {
  BIO_set_data(bio, reinterpret_cast<void*>(intptr_t(-1)));
  BIO_set_init(bio, 1);
  return 1;
}

int channel_destroy(BIO* bio) { return bio != nullptr ? 1 : 0; }  // the descriptor is the owner's to close

// Per process and immutable once built: the method table of the channel.
BIO_METHOD* channel_method() {
  static BIO_METHOD* method = [] {
    int index = BIO_get_new_index();
    if (index < 0) return static_cast<BIO_METHOD*>(nullptr);
    BIO_METHOD* m = BIO_meth_new(index | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "obridb socket");
    if (m == nullptr) return m;
    BIO_meth_set_write(m, channel_write);
    BIO_meth_set_read(m, channel_read);
    BIO_meth_set_ctrl(m, channel_ctrl);
    BIO_meth_set_create(m, channel_create);
    BIO_meth_set_destroy(m, channel_destroy);
    return m;
  }();
  return method;
}

// A library session on ctx bound to fd through the channel, or null.
SSL* new_bound_session(SSL_CTX* ctx, int fd) {
  BIO_METHOD* method = channel_method();
  if (method == nullptr) return nullptr;
  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr) return nullptr;
  BIO* bio = BIO_new(method);
  if (bio == nullptr) {
    SSL_free(ssl);
    return nullptr;
  }
  BIO_set_data(bio, reinterpret_cast<void*>(intptr_t(fd)));
  SSL_set_bio(ssl, bio, bio);  // one reference serves both directions
  // A write that wanted the socket again may be retried from a different address (the callers' buffers move).
  SSL_set_mode(ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return ssl;
}

// ---------------------------------------------------------------------------------------------------------------
// Registry.

TlsSession* registry_add(int fd, SSL* ssl, SSL_CTX* client_ctx) {
  TlsSession* s = static_cast<TlsSession*>(calloc(1, sizeof(TlsSession)));
  if (s == nullptr) return nullptr;
  s->fd = fd;
  s->ssl = ssl;
  s->client_ctx = client_ctx;
  std::lock_guard<std::mutex> guard(g_tls_fd_lock);
  s->next = g_tls_fds;
  g_tls_fds = s;
  return s;
}

TlsSession* registry_find(int fd) {
  std::lock_guard<std::mutex> guard(g_tls_fd_lock);
  for (TlsSession* s = g_tls_fds; s != nullptr; s = s->next)
    if (s->fd == fd) return s;
  return nullptr;
}

// Unlinks the given session, or (when it is null) the newest one of fd; answers what was unlinked.
TlsSession* registry_unlink(int fd, TlsSession* which) {
  std::lock_guard<std::mutex> guard(g_tls_fd_lock);
  for (TlsSession** link = &g_tls_fds; *link != nullptr; link = &(*link)->next) {
    TlsSession* s = *link;
    if (which != nullptr ? s == which : s->fd == fd) {
      *link = s->next;
      return s;
    }
  }
  return nullptr;
}

void session_free(TlsSession* s) {
  SSL_free(s->ssl);
  SSL_CTX_free(s->client_ctx);
  free(s->peek_buf);
  free(s);
}

// ---------------------------------------------------------------------------------------------------------------
// Revocation as a union. The library's own check consults one list per issuer (the best it finds); a revocation
// in any list the store holds must stand, so the leaf is also looked up in every list of its issuer that the
// issuer's key has signed. One signature check per held list and handshake: lists are few.

int verify_against_every_list(int preverify_ok, X509_STORE_CTX* x) {
  if (preverify_ok != 1 || X509_STORE_CTX_get_error_depth(x) != 0) return preverify_ok;
  if ((X509_VERIFY_PARAM_get_flags(X509_STORE_CTX_get0_param(x)) & X509_V_FLAG_CRL_CHECK) == 0) return 1;
  X509* leaf = X509_STORE_CTX_get_current_cert(x);
  X509* issuer = X509_STORE_CTX_get0_current_issuer(x);
  EVP_PKEY* issuer_key = issuer != nullptr ? X509_get0_pubkey(issuer) : nullptr;
  if (leaf == nullptr || issuer_key == nullptr) return 1;
  STACK_OF(X509_CRL)* lists = X509_STORE_CTX_get1_crls(x, X509_get_issuer_name(leaf));
  bool revoked = false;
  for (int i = 0; lists != nullptr && i < sk_X509_CRL_num(lists) && !revoked; i++) {
    X509_CRL* crl = sk_X509_CRL_value(lists, i);
    X509_REVOKED* entry = nullptr;
    revoked = X509_CRL_verify(crl, issuer_key) == 1 && X509_CRL_get0_by_cert(crl, &entry, leaf) == 1;
  }
  sk_X509_CRL_pop_free(lists, X509_CRL_free);
  ERR_clear_error();
  if (!revoked) return 1;
  X509_STORE_CTX_set_error(x, X509_V_ERR_CERT_REVOKED);
  return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Context loading and handshakes.

// The node's certificate chain, key, trust anchors and CRL, then the hardening profile.
int load_node_identity(SSL_CTX* ctx, const NodeConfig* config, char* err, size_t err_size) {
  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(ctx, config->network_tls_cert_file) != 1) {
    tls_err(err, err_size, "load network_tls_cert_file failed");
    return -1;
  }
  // The key is read first and matched second, so a key of another certificate is named as such.
  EVP_PKEY* key = nullptr;
  BIO* key_file = BIO_new_file(config->network_tls_key_file, "r");
  if (key_file != nullptr) key = PEM_read_bio_PrivateKey(key_file, nullptr, nullptr, nullptr);
  BIO_free(key_file);
  if (key == nullptr) {
    tls_err(err, err_size, "load network_tls_key_file failed");
    return -1;
  }
  X509* leaf = SSL_CTX_get0_certificate(ctx);
  bool matches = leaf != nullptr && X509_check_private_key(leaf, key) == 1;
  matches = matches && SSL_CTX_use_PrivateKey(ctx, key) == 1 && SSL_CTX_check_private_key(ctx) == 1;
  EVP_PKEY_free(key);
  if (!matches) {
    tls_err(err, err_size, "network TLS private key does not match certificate");
    return -1;
  }
  if (config->network_tls_ca_file[0] != 0 &&
      SSL_CTX_load_verify_locations(ctx, config->network_tls_ca_file, nullptr) != 1) {
    tls_err(err, err_size, "load network_tls_ca_file failed");
    return -1;
  }
  if (config->network_tls_crl_file[0] != 0 &&
      ledger_tls_install_crl(ctx, config->network_tls_crl_file, err, err_size) != 0)
    return -1;
  return ledger_tls_harden_ctx_strict(ctx, err, err_size);
}

// A failed server handshake's text; a peer that sent nothing at all is a probe, told apart by the flag.
void report_accept_failure(SSL* ssl, const char* text, char* err, size_t err_size) {
  if (BIO_number_read(SSL_get_rbio(ssl)) == 0) {
    tl_accept_empty = 1;
    ERR_clear_error();
    put_text(err, err_size, "%s", EMPTY_ACCEPT_TEXT);
    return;
  }
  tl_accept_empty = 0;
  tls_err(err, err_size, text);
}

// One step of a registered stepwise handshake; a failure removes and frees the session without a word.
int accept_step(TlsSession* s, char* err, size_t err_size) {
  ERR_clear_error();
  int r = SSL_do_handshake(s->ssl);
  if (r == 1) return 0;
  int code = SSL_get_error(s->ssl, r);
  if (code == SSL_ERROR_WANT_READ) return 1;
  if (code == SSL_ERROR_WANT_WRITE) return 2;
  report_accept_failure(s->ssl, "TLS handshake failed", err, err_size);
  if (registry_unlink(s->fd, s) != nullptr) session_free(s);
  return -1;
}

// An IPv4 or IPv6 literal (an IPv6 one may come in brackets, as in "[::1]:8700"): true with the bare text in out.
bool ip_literal(const char* text, char* out, size_t out_size) {
  size_t len = strlen(text);
  const char* start = text;
  if (len >= 2 && text[0] == '[' && text[len - 1] == ']') {
    start = text + 1;
    len -= 2;
  }
  if (len == 0 || len >= out_size) return false;
  memcpy(out, start, len);
  out[len] = 0;
  unsigned char addr[sizeof(struct in6_addr)];
  if (start == text && inet_pton(AF_INET, out, addr) == 1) return true;
  return inet_pton(AF_INET6, out, addr) == 1;
}

// The peer's certificate of fd's session: 0 with it (the caller frees it), else -1 with the reason.
int peer_certificate(int fd, X509** cert, char* err, size_t err_size) {
  TlsSession* s = registry_find(fd);
  if (s == nullptr) {
    put_text(err, err_size, "%s", "no TLS session for fd");
    return -1;
  }
  *cert = SSL_get1_peer_certificate(s->ssl);
  if (*cert == nullptr) {
    put_text(err, err_size, "%s", "peer presented no certificate");
    return -1;
  }
  return 0;
}

// The text of a name, or empty when it is empty or carries a NUL (such a name would read as a shorter one).
bool name_text(const ASN1_STRING* value, const char** text, size_t* len) {
  if (value == nullptr) return false;
  *text = reinterpret_cast<const char*>(ASN1_STRING_get0_data(value));
  int n = ASN1_STRING_length(value);
  if (*text == nullptr || n <= 0 || memchr(*text, 0, size_t(n)) != nullptr) return false;
  *len = size_t(n);
  return true;
}

bool starts_with(const char* text, size_t len, const char* prefix) {
  size_t p = strlen(prefix);
  return len >= p && memcmp(text, prefix, p) == 0;
}

void copy_cut(char* out, size_t out_size, const char* text, size_t len) {
  if (len > out_size - 1) len = out_size - 1;
  memcpy(out, text, len);
  out[len] = 0;
}

// The principal from the subject alternative names: URI names first (spiffe at once, then urn, then any), then
// DNS. True with it copied.
bool principal_from_sans(X509* cert, char* out, size_t out_size) {
  GENERAL_NAMES* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return false;
  const char* urn = nullptr;
  size_t urn_len = 0;
  const char* other_uri = nullptr;
  size_t other_len = 0;
  const char* dns = nullptr;
  size_t dns_len = 0;
  bool found = false;
  int count = sk_GENERAL_NAME_num(names);
  for (int i = 0; i < count && !found; i++) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    const char* text = nullptr;
    size_t len = 0;
    if (name->type == GEN_URI && name_text(name->d.uniformResourceIdentifier, &text, &len)) {
      if (len >= 10 && starts_with(text, len, "spiffe://")) {
        copy_cut(out, out_size, text, len);
        found = true;
      } else if (len >= 5 && starts_with(text, len, "urn:")) {
        if (urn == nullptr) {
          urn = text;
          urn_len = len;
        }
      } else if (other_uri == nullptr) {
        other_uri = text;
        other_len = len;
      }
    } else if (name->type == GEN_DNS && name_text(name->d.dNSName, &text, &len) && dns == nullptr) {
      dns = text;
      dns_len = len;
    }
  }
  if (!found) {
    const char* best = urn != nullptr ? urn : (other_uri != nullptr ? other_uri : dns);
    size_t best_len = urn != nullptr ? urn_len : (other_uri != nullptr ? other_len : dns_len);
    if (best != nullptr) {
      copy_cut(out, out_size, best, best_len);
      found = true;
    }
  }
  GENERAL_NAMES_free(names);
  return found;
}

bool principal_from_cn(X509* cert, char* out, size_t out_size) {
  X509_NAME* subject = X509_get_subject_name(cert);
  int index = subject != nullptr ? X509_NAME_get_index_by_NID(subject, NID_commonName, -1) : -1;
  if (index < 0) return false;
  unsigned char* utf8 = nullptr;
  int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
  bool ok = len > 0 && memchr(utf8, 0, size_t(len)) == nullptr;
  if (ok) copy_cut(out, out_size, reinterpret_cast<const char*>(utf8), size_t(len));
  OPENSSL_free(utf8);
  return ok;
}

void report_io(int code, uint64_t queue) {
  g_tls_last_ssl_err = code;
  g_tls_last_err_queue = queue;
}

// The peek's library reads until want bytes are buffered or nothing more is at hand; a socket read happens only
// when the kernel holds bytes, with the descriptor non-blocking for it.
void peek_fill(TlsSession* s, size_t want) {
  int saved_flags = -1;
  bool switched = false;
  while (s->peek_len < want && s->peek_len < s->peek_cap && s->sticky_ssl_err == 0) {  // each turn reads or stops
    size_t ask = s->peek_cap - s->peek_len;
    if (ask > SSL_IO_MAX) ask = SSL_IO_MAX;
    int decrypted = SSL_pending(s->ssl);
    if (decrypted > 0) {
      if (ask > size_t(decrypted)) ask = size_t(decrypted);
    } else {
      if (SSL_has_pending(s->ssl) == 0) {
        int queued = 0;
        if (ioctl(s->fd, FIONREAD, &queued) != 0 || queued <= 0) break;
      }
      // The library may go to the socket from here on: never let it block there.
      if (saved_flags < 0) {
        saved_flags = fcntl(s->fd, F_GETFL, 0);
        if (saved_flags < 0) break;
        if ((saved_flags & O_NONBLOCK) == 0) {
          if (fcntl(s->fd, F_SETFL, saved_flags | O_NONBLOCK) != 0) break;
          switched = true;
        }
      }
    }
    ERR_clear_error();
    errno = 0;
    int r = SSL_read(s->ssl, s->peek_buf + s->peek_len, int(ask));
    if (r > 0) {
      s->peek_len += size_t(r);
      continue;
    }
    int code = SSL_get_error(s->ssl, r);
    int err = errno;
    bool quiet = code == SSL_ERROR_NONE || code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE ||
                 code == SSL_ERROR_ZERO_RETURN || (code == SSL_ERROR_SYSCALL && (err == EINTR || err == EAGAIN));
    if (quiet) break;
    s->sticky_ssl_err = code;
    s->sticky_errno = err;
    s->sticky_queue = code == SSL_ERROR_SSL ? uint64_t(ERR_peek_last_error()) : 0;
    char detail[200] = "";
    if (s->sticky_queue != 0) {
      const char* library = ERR_lib_error_string((unsigned long)s->sticky_queue);
      const char* reason = ERR_reason_error_string((unsigned long)s->sticky_queue);
      snprintf(detail, sizeof(detail), "%s: %s", library != nullptr ? library : "?", reason != nullptr ? reason : "?");
    } else if (err != 0) {
      snprintf(detail, sizeof(detail), "errno=%d %s", err, strerror(err));
    }
    ledger_log_message(LOG_LEVEL_WARN, "tls", "peek_read_failed",
                       "[tls] pipeline peek read on fd=%d failed: SSL_ERROR_%s%s%s -- the connection ends after the "
                       "%zu already-decrypted bytes\n",
                       s->fd, ledger_tls_ssl_error_name(code), detail[0] != 0 ? " -- " : "", detail, s->peek_len);
    ERR_clear_error();
  }
  if (switched) fcntl(s->fd, F_SETFL, saved_flags);
}

}  // namespace

int ledger_tls_available(void) { return 1; }

// ---------------------------------------------------------------------------------------------------------------
// Contexts and certificates.

int ledger_tls_harden_ctx_strict(SSL_CTX* ctx, char* err, size_t err_size) {
  if (ctx == nullptr) {
    put_text(err, err_size, "%s", "TLS hardening: invalid SSL_CTX");
    return -1;
  }
  ERR_clear_error();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    tls_err(err, err_size, "TLS hardening: set TLS 1.2 minimum failed");
    return -1;
  }
  SSL_CTX_set_verify_depth(ctx, TLS_VERIFY_DEPTH);
  SSL_CTX_set_options(
      ctx, SSL_OP_NO_TICKET | SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
  // TLS 1.3 servers send tickets despite the option unless told to send none; no ticket, no resumption that
  // would skip a client certificate check after a CRL reload.
  SSL_CTX_set_num_tickets(ctx, 0);
  if (SSL_CTX_set_ciphersuites(ctx, TLS13_SUITES) != 1) {
    tls_err(err, err_size, "TLS hardening: set TLS 1.3 ciphersuites failed");
    return -1;
  }
  if (SSL_CTX_set_cipher_list(ctx, TLS12_CIPHERS) != 1) {
    tls_err(err, err_size, "TLS hardening: set TLS 1.2 cipher list failed");
    return -1;
  }
  SSL_CTX_set_security_level(ctx, TLS_SECURITY_LEVEL);
  return 0;
}

void ledger_tls_harden_ctx(SSL_CTX* ctx) { (void)ledger_tls_harden_ctx_strict(ctx, nullptr, 0); }

TlsServerContext* ledger_tls_server_create(const NodeConfig* config, char* err, size_t err_size) {
  if (config == nullptr || !config->network_tls_enabled) return nullptr;
  library_init();
  ERR_clear_error();
  TlsServerContext* ctx = static_cast<TlsServerContext*>(calloc(1, sizeof(TlsServerContext)));
  if (ctx == nullptr) {
    put_text(err, err_size, "%s", "create TLS server context failed");
    return nullptr;
  }
  ctx->ssl_ctx = SSL_CTX_new(TLS_server_method());
  if (ctx->ssl_ctx == nullptr) {
    tls_err(err, err_size, "create TLS server context failed");
    free(ctx);
    return nullptr;
  }
  if (load_node_identity(ctx->ssl_ctx, config, err, err_size) != 0) {
    ledger_tls_server_free(ctx);
    return nullptr;
  }
  if (config->network_mtls_required) {
    SSL_CTX_set_verify(ctx->ssl_ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verify_against_every_list);
  } else {
    SSL_CTX_set_verify(ctx->ssl_ctx, SSL_VERIFY_NONE, nullptr);  // no certificate asked for, so no principal
  }
  // Every handshake is a full one, so every client certificate meets the CRLs in force at its connect.
  SSL_CTX_set_session_cache_mode(ctx->ssl_ctx, SSL_SESS_CACHE_OFF);
  return ctx;
}

void ledger_tls_server_free(TlsServerContext* ctx) {
  if (ctx == nullptr) return;
  SSL_CTX_free(ctx->ssl_ctx);
  free(ctx);
}

int ledger_tls_server_reload_crl(TlsServerContext* ctx, const char* path, char* err, size_t err_size) {
  if (path == nullptr || path[0] == 0) return 0;
  if (ctx == nullptr || ctx->ssl_ctx == nullptr) {
    put_text(err, err_size, "%s", "ledger_tls_server_reload_crl: no server");
    return -1;
  }
  return ledger_tls_install_crl(ctx->ssl_ctx, path, err, err_size);
}

int ledger_tls_install_crl(SSL_CTX* ctx, const char* path, char* err, size_t err_size) {
  if (ctx == nullptr || path == nullptr || path[0] == 0) {
    put_text(err, err_size, "%s", "ledger_tls_install_crl: missing args");
    return -1;
  }
  FILE* file = fopen(path, "r");
  if (file == nullptr) {
    put_text(err, err_size, "open network_tls_crl_file %s: %s", path, strerror(errno));
    return -1;
  }
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  if (store == nullptr) {
    fclose(file);
    put_text(err, err_size, "%s", "SSL_CTX_get_cert_store returned NULL");
    return -1;
  }
  ERR_clear_error();
  uint32_t records = 0;
  for (;;) {  // one PEM record per turn; the file's end stops it
    X509_CRL* crl = PEM_read_X509_CRL(file, nullptr, nullptr, nullptr);
    if (crl == nullptr) break;
    records++;
    int added = X509_STORE_add_crl(store, crl);
    X509_CRL_free(crl);
    if (added == 1) continue;
    if (ERR_GET_REASON(ERR_peek_last_error()) == CRL_ALREADY_HELD_REASON) {
      ERR_clear_error();  // the store holds this list already
      continue;
    }
    fclose(file);
    tls_err(err, err_size, "X509_STORE_add_crl failed");
    return -1;
  }
  fclose(file);
  // The reader ends at the file's end with "no start line"; any other error is a damaged record.
  unsigned long stop = ERR_peek_last_error();
  bool clean_end = stop == 0 || (ERR_GET_LIB(stop) == ERR_LIB_PEM && ERR_GET_REASON(stop) == PEM_R_NO_START_LINE);
  if (!clean_end) {
    char text[320];
    snprintf(text, sizeof(text), "read PEM CRL record %u of %s failed", records + 1, path);
    tls_err(err, err_size, text);
    return -1;
  }
  ERR_clear_error();
  if (records == 0) {
    put_text(err, err_size, "no PEM CRL records found in %s", path);
    return -1;
  }
  if (X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK) != 1) {
    tls_err(err, err_size, "X509_STORE_set_flags(CRL_CHECK) failed");
    return -1;
  }
  return 0;
}

int ledger_tls_cert_info_from_file(const char* path, TlsCertInfo* info, char* err, size_t err_size) {
  if (path == nullptr || path[0] == 0 || info == nullptr) {
    put_text(err, err_size, "%s", "TLS cert info: invalid argument");
    return -1;
  }
  *info = TlsCertInfo{};
  library_init();
  FILE* file = fopen(path, "r");
  if (file == nullptr) {
    put_text(err, err_size, "open TLS cert failed: %s", strerror(errno));
    return -1;
  }
  ERR_clear_error();
  X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
  fclose(file);
  if (cert == nullptr) {
    tls_err(err, err_size, "parse TLS cert failed");
    return -1;
  }
  struct tm before_tm = {}, after_tm = {};
  bool converted = ASN1_TIME_to_tm(X509_get0_notBefore(cert), &before_tm) == 1 &&
                   ASN1_TIME_to_tm(X509_get0_notAfter(cert), &after_tm) == 1;
  X509_free(cert);
  time_t not_before = converted ? timegm(&before_tm) : -1;
  time_t not_after = converted ? timegm(&after_tm) : -1;
  if (not_before < 0 || not_after < 0) {
    ERR_clear_error();
    put_text(err, err_size, "%s", "parse TLS cert validity window failed");
    return -1;
  }
  ledger_tls_cert_info_at(int64_t(not_before), int64_t(not_after), int64_t(time(nullptr)), info);
  return 0;
}

void ledger_tls_cert_info_at(int64_t not_before, int64_t not_after, int64_t now, TlsCertInfo* info) {
  *info = TlsCertInfo{};
  info->not_before = not_before;
  info->not_after = not_after;
  info->not_yet_valid = not_before > now ? 1 : 0;
  info->expired = not_after < now ? 1 : 0;
  info->days_left = info->expired == 0 && now < not_after ? uint64_t(not_after - now) / 86400u : 0;
  info->valid = info->expired == 0 && info->not_yet_valid == 0 ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Sessions.

int ledger_tls_accept_fd(TlsServerContext* ctx, int fd, char* err, size_t err_size) {
  if (ctx == nullptr || ctx->ssl_ctx == nullptr || fd < 0) return -1;
  tl_accept_empty = 0;
  ERR_clear_error();
  SSL* ssl = new_bound_session(ctx->ssl_ctx, fd);
  if (ssl == nullptr) {
    tls_err(err, err_size, "create TLS server session failed");
    return -1;
  }
  if (SSL_accept(ssl) != 1) {
    report_accept_failure(ssl, "TLS accept failed", err, err_size);
    SSL_free(ssl);
    return -1;
  }
  if (registry_add(fd, ssl, nullptr) == nullptr) {
    SSL_shutdown(ssl);
    SSL_free(ssl);
    put_text(err, err_size, "%s", "register TLS connection failed");
    return -1;
  }
  return 0;
}

int ledger_tls_accept_fd_nb(TlsServerContext* ctx, int fd, char* err, size_t err_size) {
  if (ctx == nullptr || ctx->ssl_ctx == nullptr || fd < 0) {
    put_text(err, err_size, "%s", "invalid args");
    return -1;
  }
  tl_accept_empty = 0;
  ERR_clear_error();
  SSL* ssl = new_bound_session(ctx->ssl_ctx, fd);
  if (ssl == nullptr) {
    tls_err(err, err_size, "create TLS server session failed");
    return -1;
  }
  SSL_set_accept_state(ssl);
  TlsSession* s = registry_add(fd, ssl, nullptr);
  if (s == nullptr) {
    SSL_shutdown(ssl);
    SSL_free(ssl);
    put_text(err, err_size, "%s", "register TLS connection failed");
    return -1;
  }
  return accept_step(s, err, err_size);
}

int ledger_tls_continue_accept_fd(int fd, char* err, size_t err_size) {
  TlsSession* s = registry_find(fd);
  if (s == nullptr) {
    put_text(err, err_size, "%s", "TLS handshake: fd not registered");
    return -1;
  }
  return accept_step(s, err, err_size);
}

int ledger_tls_last_accept_was_empty(void) { return tl_accept_empty; }

int ledger_tls_connect_fd(const NodeConfig* config, const char* expected_peer, int fd, char* err, size_t err_size) {
  if (config == nullptr || !config->network_tls_enabled) return 0;
  if (fd < 0) {
    put_text(err, err_size, "%s", "invalid args");
    return -1;
  }
  library_init();
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) {
    tls_err(err, err_size, "create TLS client context failed");
    return -1;
  }
  if (load_node_identity(ctx, config, err, err_size) != 0) {
    SSL_CTX_free(ctx);
    return -1;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, verify_against_every_list);
  if (config->network_tls_ca_file[0] == 0 && SSL_CTX_set_default_verify_paths(ctx) != 1) {
    tls_err(err, err_size, "load default TLS trust store failed");
    SSL_CTX_free(ctx);
    return -1;
  }
  SSL* ssl = new_bound_session(ctx, fd);
  if (ssl == nullptr) {
    tls_err(err, err_size, "create TLS client session failed");
    SSL_CTX_free(ctx);
    return -1;
  }
  if (expected_peer != nullptr && expected_peer[0] != 0) {
    char address[INET6_ADDRSTRLEN + 2];
    if (ip_literal(expected_peer, address, sizeof(address))) {
      // An address is never sent as a server name; the certificate must carry it as an IP name.
      if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), address) != 1) {
        tls_err(err, err_size, "configure TLS peer IP identity failed");
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        return -1;
      }
    } else if (SSL_set_tlsext_host_name(ssl, expected_peer) != 1 || SSL_set1_host(ssl, expected_peer) != 1) {
      tls_err(err, err_size, "configure TLS peer host identity failed");
      SSL_free(ssl);
      SSL_CTX_free(ctx);
      return -1;
    }
  }
  if (SSL_connect(ssl) != 1) {
    tls_err(err, err_size, "TLS connect failed");
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return -1;
  }
  if (registry_add(fd, ssl, ctx) == nullptr) {
    SSL_shutdown(ssl);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    put_text(err, err_size, "%s", "register TLS connection failed");
    return -1;
  }
  return 0;
}

int ledger_tls_fd_active(int fd) { return registry_find(fd) != nullptr ? 1 : 0; }

TlsSession* ledger_tls_conn(int fd) { return registry_find(fd); }

void ledger_tls_close_fd(int fd) {
  TlsSession* s = registry_unlink(fd, nullptr);
  if (s == nullptr) return;
  ERR_clear_error();
  int r = SSL_shutdown(s->ssl);
  if (r < 0) {
    int code = SSL_get_error(s->ssl, r);
    g_tls_close_notify_failed.fetch_add(1);
    ledger_log_message(LOG_LEVEL_WARN, "tls", "close_notify_failed",
                       "[tls] close_notify NOT sent on fd=%d (SSL_get_error=%d) — the peer will report 'unexpected "
                       "eof while reading', not a clean close\n",
                       fd, code);
  }
  ERR_clear_error();
  session_free(s);
}

void ledger_tls_discard_fd(int fd) {
  TlsSession* s = registry_unlink(fd, nullptr);
  if (s != nullptr) session_free(s);
}

uint64_t ledger_tls_close_notify_failed(void) { return g_tls_close_notify_failed.load(); }

// ---------------------------------------------------------------------------------------------------------------
// Peer identity.

int ledger_tls_verify_peer_host(int fd, const char* expected, char* err, size_t err_size) {
  if (fd < 0 || expected == nullptr || expected[0] == 0) {
    put_text(err, err_size, "%s", "invalid peer-host verification arguments");
    return -1;
  }
  X509* cert = nullptr;
  if (peer_certificate(fd, &cert, err, err_size) != 0) return -1;
  bool matches = X509_check_host(cert, expected, 0, 0, nullptr) == 1;
  if (!matches) {
    char address[INET6_ADDRSTRLEN + 2];
    matches = ip_literal(expected, address, sizeof(address)) && X509_check_ip_asc(cert, address, 0) == 1;
  }
  X509_free(cert);
  ERR_clear_error();
  if (matches) return 0;
  put_text(err, err_size, "peer certificate identity does not match '%s'", expected);
  return -1;
}

int ledger_tls_peer_principal(int fd, char* out, size_t out_size, char* err, size_t err_size) {
  if (out == nullptr || out_size == 0 || fd < 0) {
    if (out != nullptr && out_size > 0) out[0] = 0;
    put_text(err, err_size, "%s", "invalid arguments");
    return -1;
  }
  out[0] = 0;
  X509* cert = nullptr;
  if (peer_certificate(fd, &cert, err, err_size) != 0) return -1;
  bool found = principal_from_sans(cert, out, out_size) || principal_from_cn(cert, out, out_size);
  X509_free(cert);
  ERR_clear_error();
  if (found) return 0;
  out[0] = 0;
  put_text(err, err_size, "%s", "peer certificate has no URI/DNS SAN or CN");
  return -1;
}

// ---------------------------------------------------------------------------------------------------------------
// Encrypted I/O.

ssize_t ledger_tls_conn_read(TlsSession* s, void* buf, size_t n) {
  if (s == nullptr) return -2;
  if (n == 0) return 0;
  if (s->peek_len > 0) {
    size_t take = n < s->peek_len ? n : s->peek_len;
    memcpy(buf, s->peek_buf + s->peek_off, take);
    s->peek_off += take;
    s->peek_len -= take;
    if (s->peek_len == 0) s->peek_off = 0;
    report_io(0, 0);
    return ssize_t(take);
  }
  if (s->sticky_ssl_err != 0) {
    report_io(s->sticky_ssl_err, s->sticky_queue);
    errno = ECONNRESET;
    return -1;
  }
  ERR_clear_error();
  int r = SSL_read(s->ssl, buf, int(n < SSL_IO_MAX ? n : SSL_IO_MAX));
  if (r > 0) {
    report_io(0, 0);
    return r;
  }
  int code = SSL_get_error(s->ssl, r);
  if (code == SSL_ERROR_SSL) {
    report_io(code, uint64_t(ERR_peek_last_error()));
    errno = ECONNRESET;
  } else if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
    report_io(code, 0);
    errno = EAGAIN;
  } else {
    report_io(code, 0);  // a clean close (6) or an I/O error or end of stream (5)
    errno = ECONNRESET;
  }
  return -1;
}

ssize_t ledger_tls_read_fd(int fd, void* buf, size_t n) {
  TlsSession* s = registry_find(fd);
  return s != nullptr ? ledger_tls_conn_read(s, buf, n) : -2;
}

ssize_t ledger_tls_conn_write(TlsSession* s, const void* data, size_t n) {
  if (s == nullptr) return -2;
  if (n == 0) return 0;
  ERR_clear_error();
  int r = SSL_write(s->ssl, data, int(n < SSL_IO_MAX ? n : SSL_IO_MAX));
  if (r > 0) {
    report_io(0, 0);
    return r;
  }
  int code = SSL_get_error(s->ssl, r);
  if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
    report_io(code, 0);
    errno = EAGAIN;
    return -1;
  }
  report_io(code, code == SSL_ERROR_SSL ? uint64_t(ERR_peek_last_error()) : 0);
  // A session already ended by a failed peek reports what ended it.
  if (s->sticky_ssl_err != 0) report_io(s->sticky_ssl_err, s->sticky_queue);
  errno = ECONNRESET;
  return -1;
}

ssize_t ledger_tls_write_fd(int fd, const void* data, size_t n) {
  TlsSession* s = registry_find(fd);
  return s != nullptr ? ledger_tls_conn_write(s, data, n) : -2;
}

ssize_t ledger_tls_conn_peek(TlsSession* s, void* out, size_t out_size, size_t want) {
  if (s == nullptr) return -2;
  if (s->peek_len < want) {
    if (s->peek_off > 0) {
      memmove(s->peek_buf, s->peek_buf + s->peek_off, s->peek_len);
      s->peek_off = 0;
    }
    if (s->peek_cap < want) {
      size_t cap = s->peek_cap != 0 ? s->peek_cap : PEEK_BUFFER_FIRST;
      while (cap < want && cap <= SIZE_MAX / 2)  // doubling: at most 64 turns
        cap *= 2;
      if (cap >= want) {
        uint8_t* grown = static_cast<uint8_t*>(realloc(s->peek_buf, cap));
        if (grown != nullptr) {  // without memory the old buffer serves what it can
          s->peek_buf = grown;
          s->peek_cap = cap;
        }
      }
    }
    peek_fill(s, want);
  }
  if (out != nullptr && out_size > 0 && s->peek_len > 0)
    memcpy(out, s->peek_buf + s->peek_off, out_size < s->peek_len ? out_size : s->peek_len);
  return ssize_t(s->peek_len);
}

ssize_t ledger_tls_peek_fd(int fd, void* out, size_t out_size, size_t want) {
  TlsSession* s = registry_find(fd);
  return s != nullptr ? ledger_tls_conn_peek(s, out, out_size, want) : -2;
}

uint64_t ledger_tls_conn_bytes_read(TlsSession* s) {
  if (s == nullptr) return 0;
  BIO* rbio = SSL_get_rbio(s->ssl);
  return rbio != nullptr ? uint64_t(BIO_number_read(rbio)) : 0;
}

size_t ledger_tls_conn_buffer_capacity(TlsSession* s) { return s != nullptr ? s->peek_cap : 0; }

int ledger_tls_last_ssl_error(void) { return g_tls_last_ssl_err; }

uint64_t ledger_tls_last_error_queue(void) { return g_tls_last_err_queue; }

const char* ledger_tls_ssl_error_name(int code) {
  static const char* const NAMES[] = {
      "NONE",
      "SSL (protocol/record error)",
      "WANT_READ",
      "WANT_WRITE",
      "WANT_X509_LOOKUP",
      "SYSCALL (I/O error or unexpected EOF)",
      "ZERO_RETURN (clean TLS close_notify)",
      "WANT_CONNECT",
      "WANT_ACCEPT",
  };
  return code >= 0 && size_t(code) < sizeof(NAMES) / sizeof(NAMES[0]) ? NAMES[code] : "?";
}

void ledger_tls_last_error_string(char* buf, size_t size) {
  if (buf == nullptr || size == 0) return;
  buf[0] = 0;
  if (g_tls_last_err_queue == 0) return;
  const char* library = ERR_lib_error_string((unsigned long)g_tls_last_err_queue);
  const char* reason = ERR_reason_error_string((unsigned long)g_tls_last_err_queue);
  snprintf(buf, size, "%s: %s", library != nullptr ? library : "?", reason != nullptr ? reason : "?");
}
