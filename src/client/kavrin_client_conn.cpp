// The client library's transport: options and their environment overrides, TCP and TLS connect, authentication,
// saved options and reconnect, request and reply framing, bounded socket waits and the pool of I/O mutexes.
// Invariant: each handle's exchanges run under its pool mutex from the first byte sent to the last byte received,
// so replies never interleave; credential copies are zeroed before their memory is released.
// Entry points: kavrin_client_connect/reconnect/close and client_send_recv (every typed request goes through it).
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <new>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "foundation/ledger_crc32.h"
#include "kavrin_client_internal.h"

namespace {

// Also stands in for connect_timeout_ms when that option is zero or negative, so a connect attempt
// has a limit in either case.
constexpr int DEFAULT_TIMEOUT_MS = 30000;
constexpr uint32_t DISCARD_CHUNK = 512;
// Counts consecutive waits without a byte moved; EINTR retries are not counted, and send_all and
// recv_all start again from zero after progress.
constexpr int MAX_WAITS_WITHOUT_PROGRESS = 1000;
// With these values an idle connection whose peer has vanished is given up after about 30 + 3 * 10
// = 60 seconds.
constexpr int KEEPALIVE_IDLE_S = 30, KEEPALIVE_INTERVAL_S = 10, KEEPALIVE_PROBES = 3;
constexpr const char* TLS13_SUITES = "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256";
constexpr const char* TLS12_CIPHERS =
    "ECDHE+AESGCM:ECDHE+CHACHA20:!aNULL:!eNULL:!RC4:!MD5:!DES:!3DES:!PSK:!SRP:!aDSS:!kRSA";
constexpr const char* SAVE_TOO_LONG_TEXT =
    "an option string (host, TLS server name, CA/cert/key path or auth credential) is longer than the client can "
    "keep for reconnect";

// Header field offsets.
constexpr uint32_t OFF_MAGIC = 0, OFF_VERSION = 4, OFF_TYPE = 5, OFF_FLAGS = 6, OFF_LEN = 8, OFF_CRC = 12;
// The CRC field ends at byte 16 and the 8 bytes after it complete the 24-byte header: 12 + 4 + 8 =
// 24.
static_assert(KAVRIN_WIRE_HEADER_SIZE == 24 && OFF_CRC + 4 + 8 == KAVRIN_WIRE_HEADER_SIZE);
// A kept error reply is the 4-byte status followed by up to 200 bytes of text, the layout
// client_set_server_error decodes.
static_assert(KAVRIN_ERROR_REPLY_KEEP == 4 + 200);
// The saved buffer needs one byte beyond the longest accepted credential for its terminating zero.
static_assert(sizeof(((KavrinSavedConnect*)nullptr)->auth_credential) >= KAVRIN_AUTH_CREDENTIAL_MAX + 1);

// Per process: a handle is a plain C struct its caller allocates, so it holds a slot of this pool, not a mutex.
// The pool: std::mutex is constant-initialised, so the array is ready before any code runs and needs no
// once-guard; handles share its 256 mutexes round-robin.
std::mutex g_client_io_locks[KAVRIN_IO_LOCK_COUNT];
// Counts the handles that have asked for a slot; client_io_lock_for reduces it to a pool index, so
// wrap-around of the counter is harmless.
std::atomic<uint32_t> g_client_io_lock_next{0};

// Time-outs are measured on the monotonic clock, so a change of the wall clock neither shortens
// nor extends a wait.
uint64_t mono_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

// Thread-safe system error text (GNU strerror_r returns the text it chose).
const char* errno_text(int err, char* buf, size_t size) { return strerror_r(err, buf, size); }

// OPENSSL_cleanse is used because a plain memset on memory that is about to be released may be
// optimised away.
void wipe(void* p, size_t n) { OPENSSL_cleanse(p, n); }

// SIGPIPE stays blocked on the calling thread while OpenSSL writes to the socket (its socket BIO uses write(),
// which would otherwise end a program that does not ignore the signal); a SIGPIPE the write raised is consumed.
struct SigpipeBlock {
  sigset_t old_mask;
  bool pending_before = false;
  SigpipeBlock() {
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE that was already pending belongs to other code in the program, so the destructor
    // must leave it pending.
    pending_before = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
  }
  ~SigpipeBlock() {
    // The calls below may change errno, while callers still report the value left by the TLS call.
    int saved_errno = errno;
    if (!pending_before) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        sigset_t pipe_set;
        sigemptyset(&pipe_set);
        sigaddset(&pipe_set, SIGPIPE);
        // A zero time-out takes the pending signal without waiting. This has to happen before the
        // old mask returns, otherwise the signal would be delivered at that moment.
        struct timespec zero = {0, 0};
        sigtimedwait(&pipe_set, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    errno = saved_errno;
  }
};

// Frees the TLS session and context and closes the socket; notify sends a close_notify first.
void close_transport(KavrinClientHandle* h, bool notify) {
  SSL* ssl = static_cast<SSL*>(h->tls);
  if (ssl != nullptr) {
    if (notify) {
      SigpipeBlock block;
      SSL_shutdown(ssl);
    } else {
      // Quiet shutdown marks the session as finished without writing anything, which suits a
      // connection whose stream has already failed.
      SSL_set_quiet_shutdown(ssl, 1);
      SSL_shutdown(ssl);
    }
    // SSL_set_fd attaches the socket without passing on its ownership, so freeing the session
    // leaves the descriptor open and the close below is the one that releases it.
    SSL_free(ssl);
  }
  if (h->tls_ctx != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(h->tls_ctx));
  if (h->sock >= 0) close(h->sock);
  h->tls = nullptr;
  h->tls_ctx = nullptr;
  h->sock = -1;
  // OpenSSL's error queue belongs to the thread, not the session; entries left here would confuse
  // SSL_get_error on the next connection this thread uses.
  ERR_clear_error();
}

bool text_set(const char* s) { return s != nullptr && s[0] != '\0'; }

// Keeps *value for an unset, empty or unrecognised variable.
void env_bool(const char* name, int32_t* value) {
  const char* v = getenv(name);
  if (v == nullptr || v[0] == '\0') return;
  static const char* const ON[] = {"1", "true", "yes", "on"};
  static const char* const OFF[] = {"0", "false", "no", "off"};
  for (const char* word : ON) {
    if (strcasecmp(v, word) == 0) {
      *value = 1;
      return;
    }
  }
  for (const char* word : OFF) {
    if (strcasecmp(v, word) == 0) {
      *value = 0;
      return;
    }
  }
}

// Stores the pointer getenv returned, not a copy, so the options depend on the environment staying
// unchanged until they have been used. An unset or empty variable leaves the caller's value.
void env_text(const char* name, const char** value) {
  const char* v = getenv(name);
  if (v != nullptr && v[0] != '\0') *value = v;
}

bool is_loopback(const struct addrinfo* ai) {
  if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(struct sockaddr_in)) {
    const auto* sin = reinterpret_cast<const struct sockaddr_in*>(ai->ai_addr);
    return (ntohl(sin->sin_addr.s_addr) >> 24) == 127;
  }
  if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(struct sockaddr_in6)) {
    const auto* sin6 = reinterpret_cast<const struct sockaddr_in6*>(ai->ai_addr);
    return IN6_IS_ADDR_LOOPBACK(&sin6->sin6_addr);
  }
  return false;
}

// Waits after a socket call that moved nothing (errno call_errno). 0 when the socket is ready, else -1 with errno
// ETIMEDOUT (the direction's time-out passed since the last progress), EIO (too many waits) or the poll error.
int io_wait_retry(int sock, short events, int timeout_option, uint64_t last_progress_ns, int call_errno,
                  int* wait_count) {
  // A blocking socket with a time-out only reports EAGAIN once that time-out has run out.
  if (call_errno == EAGAIN || call_errno == EWOULDBLOCK) {
    errno = ETIMEDOUT;
    return -1;
  }
  bool interrupted = call_errno == EINTR;
  // Stops a session that keeps asking for another try although nothing moves: the 1001st such wait
  // in a row fails with EIO.
  if (!interrupted && ++*wait_count > MAX_WAITS_WITHOUT_PROGRESS) {
    errno = EIO;
    return -1;
  }
  struct pollfd p = {sock, events, 0};
  struct timeval tv = {0, 0};
  socklen_t tv_len = sizeof(tv);
  // A zero socket time-out means no limit to the kernel, so the wait here is unlimited too and an
  // interrupted poll is simply restarted. The same branch is taken when the time-out cannot be
  // read.
  if (getsockopt(sock, SOL_SOCKET, timeout_option, &tv, &tv_len) != 0 || (tv.tv_sec == 0 && tv.tv_usec == 0)) {
    for (;;) {
      int rc = poll(&p, 1, -1);
      if (rc > 0) return 0;
      if (rc == 0) {
        errno = ETIMEDOUT;
        return -1;
      }
      if (errno != EINTR) return -1;
    }
  }
  // The deadline counts from the last progress, not from this call, so repeated short waits cannot
  // add up to more than the option allows. With a 30 s time-out and a signal arriving 12 s after
  // the last byte, 18 s remain.
  uint64_t deadline_ns = last_progress_ns + uint64_t(tv.tv_sec) * 1000000000ull + uint64_t(tv.tv_usec) * 1000ull;
  bool repeated = false;
  for (;;) {
    uint64_t now = mono_ns();
    bool final_poll = false;
    int wait_ms = 0;
    if (now >= deadline_ns) {
      if (!interrupted) {
        errno = ETIMEDOUT;
        return -1;
      }
      final_poll = true;  // interrupted with no time left: one look without waiting
    } else {
      // Rounds up to whole milliseconds: with 1 ns left the wait is 1 ms rather than 0, so poll
      // does not return before the deadline.
      uint64_t remaining_ms = (deadline_ns - now + 999999) / 1000000;
      wait_ms = remaining_ms > uint64_t(INT_MAX) ? INT_MAX : int(remaining_ms);
    }
    int rc = poll(&p, 1, wait_ms);
    if (rc > 0) return 0;
    if (rc == 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    if (errno != EINTR) return -1;
    if (final_poll) {
      errno = ETIMEDOUT;
      return -1;
    }
    if (repeated) return -1;  // errno EINTR: an interrupted poll is repeated once
    repeated = true;
    // If the deadline passed during the interrupted poll, the next round still looks once without
    // waiting, so data that arrived together with the signal is not reported as a time-out.
    interrupted = true;
  }
}

// Sends all len bytes or returns -1 with errno set; on failure part of the data may already be on
// the wire, so the caller has to drop the connection. The write time-out restarts whenever bytes
// move, so it limits a stall and not the whole transfer.
int send_all(KavrinClientHandle* h, const uint8_t* data, size_t len) {
  SSL* ssl = static_cast<SSL*>(h->tls);
  size_t off = 0;
  int waits = 0;
  uint64_t last_progress = mono_ns();
  while (off < len) {
    // SSL_write takes an int length, so larger buffers go out in pieces of at most INT_MAX bytes.
    size_t chunk = len - off > size_t(INT_MAX) ? size_t(INT_MAX) : len - off;
    if (ssl != nullptr) {
      int n;
      int call_errno;
      {
        SigpipeBlock block;
        // A successful system call does not reset errno. A leftover EAGAIN would make
        // io_wait_retry report a time-out that did not happen.
        errno = 0;
        n = SSL_write(ssl, data + off, int(chunk));
        call_errno = errno;
      }
      if (n > 0) {
        off += size_t(n);
        waits = 0;
        last_progress = mono_ns();
        continue;
      }
      int e = SSL_get_error(ssl, n);
      // WANT_READ can come from a write as well, because TLS may need to receive protocol data
      // first; the wait follows the direction OpenSSL names, while the write time-out still
      // applies.
      short events = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
      // Zero events stands for every other outcome, including a peer that closed the session; all
      // of them are reported to callers as ECONNRESET.
      if (events == 0) {
        ERR_clear_error();
        errno = ECONNRESET;
        return -1;
      }
      if (io_wait_retry(h->sock, events, SO_SNDTIMEO, last_progress, call_errno, &waits) != 0) return -1;
      continue;
    }
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error, so the plain path needs no
    // SigpipeBlock.
    ssize_t n = send(h->sock, data + off, chunk, MSG_NOSIGNAL);
    if (n > 0) {
      off += size_t(n);
      waits = 0;
      last_progress = mono_ns();
      continue;
    }
    if (n == 0) {
      errno = ECONNRESET;
      return -1;
    }
    // Other errors are final. On this blocking socket EAGAIN means the send time-out ran out, and
    // io_wait_retry turns it into ETIMEDOUT.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    if (io_wait_retry(h->sock, POLLOUT, SO_SNDTIMEO, last_progress, errno, &waits) != 0) return -1;
  }
  return 0;
}

// The receiving counterpart of send_all, under the read time-out. It returns 0 only when len bytes
// have arrived; an orderly close by the peer before that is an error, because a frame would be cut
// short.
int recv_all(KavrinClientHandle* h, uint8_t* data, size_t len) {
  SSL* ssl = static_cast<SSL*>(h->tls);
  size_t off = 0;
  int waits = 0;
  uint64_t last_progress = mono_ns();
  while (off < len) {
    size_t chunk = len - off > size_t(INT_MAX) ? size_t(INT_MAX) : len - off;
    if (ssl != nullptr) {
      errno = 0;
      int n = SSL_read(ssl, data + off, int(chunk));
      int call_errno = errno;
      if (n > 0) {
        off += size_t(n);
        waits = 0;
        last_progress = mono_ns();
        continue;
      }
      int e = SSL_get_error(ssl, n);
      short events = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
      if (events == 0) {
        ERR_clear_error();
        errno = ECONNRESET;
        return -1;
      }
      if (io_wait_retry(h->sock, events, SO_RCVTIMEO, last_progress, call_errno, &waits) != 0) return -1;
      continue;
    }
    ssize_t n = recv(h->sock, data + off, chunk, 0);
    if (n > 0) {
      off += size_t(n);
      waits = 0;
      last_progress = mono_ns();
      continue;
    }
    // A return of 0 means the peer closed its side. chunk is at least 1 inside the loop, so it
    // cannot stand for an empty read.
    if (n == 0) {
      errno = ECONNRESET;
      return -1;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    if (io_wait_retry(h->sock, POLLIN, SO_RCVTIMEO, last_progress, errno, &waits) != 0) return -1;
  }
  return 0;
}

// Receives len bytes through a 512-byte buffer, folding them into the running CRC.
int discard_through_crc(KavrinClientHandle* h, uint32_t len, uint32_t* crc) {
  uint8_t scratch[DISCARD_CHUNK];
  while (len > 0) {
    uint32_t n = len < DISCARD_CHUNK ? len : DISCARD_CHUNK;
    if (recv_all(h, scratch, n) != 0) return -1;
    *crc = wal_crc32_continue(*crc, scratch, n);
    len -= n;
  }
  return 0;
}

// Sets the error text after a failed transfer and drops the transport.
void io_fail(KavrinClientHandle* h, const char* what) {
  char buf[128];
  client_set_error(h, "%s: %s", what, errno_text(errno, buf, sizeof(buf)));
  client_io_abort_transport_locked(h);
}

bool copy_text(char* dst, size_t cap, const char* src) {
  size_t n = strlen(src);
  // cap includes the terminating zero: with cap 256 a text of 255 characters fits and one of 256
  // is refused, not truncated.
  if (n >= cap) return false;
  memcpy(dst, src, n + 1);
  return true;
}

// Keeps private copies of the options for reconnect; false (area zeroed) when a text does not fit.
bool saved_store(KavrinClientHandle* h, const KavrinClientOptions* o) {
  KavrinSavedConnect* s = &h->saved;
  wipe(s, sizeof(*s));
  s->options = *o;
  // The struct copy brought the caller's pointers along, and those strings may be gone by the time
  // of a reconnect. They are cleared here and rebuilt from the private buffers later.
  s->options.host = s->options.tls_server_name = nullptr;
  s->options.tls_ca_file = s->options.tls_cert_file = s->options.tls_key_file = nullptr;
  s->options.auth_credential = nullptr;
  struct Field {
    const char* text;
    char* buffer;
    size_t limit;  // characters
  };
  // The order fixes the bits in present: host is bit 0 (mask 1) and the credential bit 5 (mask
  // 32). kavrin_client_reconnect tests the same masks, so both places must change together.
  const Field fields[] = {
      {o->host, s->host, 255},
      {o->tls_server_name, s->tls_server_name, 255},
      {o->tls_ca_file, s->tls_ca_file, 1023},
      {o->tls_cert_file, s->tls_cert_file, 1023},
      {o->tls_key_file, s->tls_key_file, 1023},
      {o->auth_credential, s->auth_credential, KAVRIN_AUTH_CREDENTIAL_MAX},
  };
  for (uint32_t bit = 0; bit < 6; bit++) {
    // A null text leaves its bit clear, while an empty string sets it, so reconnect hands back
    // null and empty exactly as they were given.
    if (fields[bit].text == nullptr) continue;
    if (!copy_text(fields[bit].buffer, fields[bit].limit + 1, fields[bit].text)) {
      wipe(s, sizeof(*s));
      return false;
    }
    s->present |= 1u << bit;
  }
  // Set after every text has been copied; kavrin_client_reconnect refuses to use the area without
  // it.
  s->valid = 1;
  return true;
}

// TLS context and session for one connected socket; false with the error text set (the caller closes).
bool tls_setup(KavrinClientHandle* h, const KavrinClientOptions* o, int sock, SSL_CTX** ctx_out, SSL** ssl_out) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr || SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_ciphersuites(ctx, TLS13_SUITES) != 1 || SSL_CTX_set_cipher_list(ctx, TLS12_CIPHERS) != 1) {
    client_set_tls_error(h, "create TLS client context failed");
    if (ctx != nullptr) SSL_CTX_free(ctx);
    return false;
  }
  auto fail = [&](const char* what) {
    // The text is built first, because it is read from the thread's OpenSSL error queue.
    client_set_tls_error(h, what);
    SSL_CTX_free(ctx);
    return false;
  };
  bool verify = !o->tls_insecure_skip_verify;
  if (verify) {
    // SSL_VERIFY_PEER makes SSL_connect itself fail on a bad certificate chain, so there is no
    // separate check of the result after the handshake.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // A configured CA file replaces the system trust store for this connection instead of adding
    // to it.
    if (text_set(o->tls_ca_file)) {
      if (SSL_CTX_load_verify_locations(ctx, o->tls_ca_file, nullptr) != 1) return fail("load TLS CA file failed");
    } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
      return fail("load default TLS trust store failed");
    }
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }
  // The key path is used without a test of its own, which relies on client_connect_impl having
  // refused a certificate without a key.
  if (text_set(o->tls_cert_file)) {
    if (SSL_CTX_use_certificate_chain_file(ctx, o->tls_cert_file) != 1) {
      return fail("load TLS client certificate failed");
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, o->tls_key_file, SSL_FILETYPE_PEM) != 1) {
      return fail("load TLS client key failed");
    }
    if (SSL_CTX_check_private_key(ctx) != 1) return fail("TLS client key does not match certificate");
  }
  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr || SSL_set_fd(ssl, sock) != 1) {
    if (ssl != nullptr) SSL_free(ssl);
    return fail("create TLS client session failed");
  }
  // With partial writes SSL_write returns after a record has gone out, so send_all sees progress
  // during a large payload and can restart its time-out. The second mode lifts the rule that a
  // retried write must pass the same buffer address.
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // An explicit server name takes precedence over the host, for instance when connecting to an
  // address whose certificate carries a DNS name.
  const char* peer = text_set(o->tls_server_name) ? o->tls_server_name : o->host;
  if (text_set(peer)) {
    // Sixteen bytes hold an IPv6 address; the IPv4 attempt uses the first four. The result itself
    // is not used, just whether the text parsed.
    unsigned char addr[16];
    bool ip_literal = inet_pton(AF_INET, peer, addr) == 1 || inet_pton(AF_INET6, peer, addr) == 1;
    bool named = true;
    if (ip_literal) {
      // An address is checked against the certificate's IP entries and never sent as SNI.
      if (verify) named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), peer) == 1;
    } else {
      named = SSL_set_tlsext_host_name(ssl, peer) == 1;
      // SSL_set_tlsext_host_name only tells the server which name is wanted; SSL_set1_host is what
      // makes verification compare that name with the certificate.
      if (named && verify) named = SSL_set1_host(ssl, peer) == 1;
    }
    if (!named) {
      SSL_free(ssl);
      return fail("create TLS client session failed");
    }
  }
  // Passed as the last progress on every round and not updated, so polls during the handshake
  // share one deadline instead of each getting a new one.
  uint64_t start = mono_ns();
  int waits = 0;
  for (;;) {
    errno = 0;
    int rc;
    int call_errno;
    {
      SigpipeBlock block;
      rc = SSL_connect(ssl);
      call_errno = errno;
    }
    if (rc == 1) break;
    int e = SSL_get_error(ssl, rc);
    short events = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (events == 0) {
      client_set_tls_error(h, "TLS connect failed");
      SSL_free(ssl);
      SSL_CTX_free(ctx);
      return false;
    }
    // Picks the time-out that matches the direction the handshake is waiting for.
    int option = events == POLLIN ? SO_RCVTIMEO : SO_SNDTIMEO;
    if (io_wait_retry(sock, events, option, start, call_errno, &waits) != 0) {
      char buf[128];
      client_set_error(h, "TLS connect failed: %s", errno_text(errno, buf, sizeof(buf)));
      SSL_free(ssl);
      SSL_CTX_free(ctx);
      return false;
    }
  }
  *ctx_out = ctx;
  *ssl_out = ssl;
  return true;
}

// Splits milliseconds into the kernel's two fields: 1500 becomes 1 s and 500000 us. Zero and
// negative values both become a zero time-out, which means no limit.
void set_timeout(int sock, int option, int32_t ms) {
  if (ms < 0) ms = 0;
  struct timeval tv;
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  setsockopt(sock, SOL_SOCKET, option, &tv, sizeof(tv));
}

// A connected socket for one resolved address, or -1 with errno (and, for a time-out, the error text).
int connect_one(KavrinClientHandle* h, const KavrinClientOptions* o, const struct addrinfo* ai, const char* port_text) {
  // SOCK_CLOEXEC keeps the descriptor from leaking into programs the process starts with exec.
  int sock = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
  if (sock < 0) return -1;
  int one = 1;
  if (o->tcp_nodelay) setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  set_timeout(sock, SO_RCVTIMEO, o->read_timeout_ms);
  set_timeout(sock, SO_SNDTIMEO, o->write_timeout_ms);
  int fl = fcntl(sock, F_GETFL, 0);
  // Non-blocking mode lasts for the connect alone, so that its duration is governed by
  // connect_timeout_ms through poll.
  fcntl(sock, F_SETFL, fl | O_NONBLOCK);
  if (connect(sock, ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      // close may overwrite errno, so the cause is kept across it; the same pattern follows in the
      // branches below.
      int err = errno;
      close(sock);
      errno = err;
      return -1;
    }
    int timeout_ms = o->connect_timeout_ms > 0 ? o->connect_timeout_ms : DEFAULT_TIMEOUT_MS;
    struct pollfd p = {sock, POLLOUT, 0};
    int rc = poll(&p, 1, timeout_ms);
    if (rc == 0) {
      // This runs while client_connect_impl holds the pool mutex, so the log callback must not
      // call back into this handle: the mutex is not recursive.
      client_log(o->log_fn, o->log_user_data, 3, "connect to %s:%s timed out after %d ms", o->host ? o->host : "",
                 port_text, timeout_ms);
      client_set_error(h, "connect timed out after %d ms", timeout_ms);
      close(sock);
      errno = ETIMEDOUT;
      return -1;
    }
    if (rc < 0) {
      int err = errno;
      close(sock);
      errno = err;
      return -1;
    }
    int so_error = 0;
    socklen_t so_len = sizeof(so_error);
    // The socket becomes writable when a connect fails as well as when it succeeds; SO_ERROR tells
    // the two apart.
    if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &so_error, &so_len) != 0 || so_error != 0) {
      int err = so_error != 0 ? so_error : errno;
      close(sock);
      errno = err;
      return -1;
    }
  }
  setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
  int idle = KEEPALIVE_IDLE_S, interval = KEEPALIVE_INTERVAL_S, probes = KEEPALIVE_PROBES;
  setsockopt(sock, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
  setsockopt(sock, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
  setsockopt(sock, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof(probes));
  fcntl(sock, F_SETFL, fl & ~O_NONBLOCK);  // the socket time-outs bound every later I/O
  return sock;
}

void warn_reconnect_disabled(const KavrinClientOptions* o) {
  if (o->log_fn != nullptr) {
    client_log(o->log_fn, o->log_user_data, 2, "connected, but reconnect is disabled: %s", SAVE_TOO_LONG_TEXT);
  } else {
    fprintf(stderr, "kavrin_client: WARN connected, but reconnect is disabled: %s\n", SAVE_TOO_LONG_TEXT);
  }
}

// Shared by connect and reconnect. It resolves the host, tries the addresses in order until one
// connects (and completes TLS if used), publishes the transport in the handle, authenticates, then
// saves the options. The mutex is locked by hand because it must be free during authentication, so
// every return path has to unlock it.
int client_connect_impl(KavrinClientHandle* h, const KavrinClientOptions* o, bool reconnect) {
  if (h == nullptr || o == nullptr) return -1;
  std::mutex& lock = client_io_lock_for(h);
  lock.lock();
  // A new connect discards the old saved options even if it fails later. A reconnect leaves them
  // in place, so a failed attempt can be repeated.
  if (!reconnect) wipe(&h->saved, sizeof(h->saved));
  char port_text[8];
  snprintf(port_text, sizeof(port_text), "%u", unsigned(o->port));
  const char* host_text = o->host != nullptr ? o->host : "";
  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  // Both IPv4 and IPv6 results are accepted; a null host resolves to the loopback addresses.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // One resolution serves both the plaintext check and the connect, so the addresses checked are the ones used.
  struct addrinfo* list = nullptr;
  int gai = getaddrinfo(o->host, port_text, &hints, &list);
  if (!o->tls_enabled && !o->allow_plaintext) {
    // One non-loopback address among the results is enough to refuse, because the loop further
    // down could end up connecting to it. A failed lookup also counts as not loopback, so a
    // plaintext setup gets this refusal rather than the resolver's message.
    bool all_loopback = gai == 0 && list != nullptr;
    for (const struct addrinfo* ai = list; gai == 0 && ai != nullptr; ai = ai->ai_next) {
      if (!is_loopback(ai)) all_loopback = false;
    }
    if (!all_loopback) {
      if (gai == 0) freeaddrinfo(list);
      // Released before logging, so the callback runs without the pool mutex.
      lock.unlock();
      client_log(o->log_fn, o->log_user_data, 3, "refusing plaintext ledger traffic to non-loopback host %s",
                 host_text);
      client_set_error(h,
                       "refusing to send plaintext ledger traffic to non-loopback host %s: account ids, balances and "
                       "money-moving frames would go out in the clear, and the wire CRC detects corruption, not "
                       "tampering. Enable TLS (tls_enabled / OBRIDB_CLIENT_TLS_ENABLED), use a loopback address, or "
                       "accept the risk explicitly via allow_plaintext / OBRIDB_CLIENT_ALLOW_PLAINTEXT=1",
                       host_text);
      return -1;
    }
  }
  if (gai != 0) {
    lock.unlock();
    client_log(o->log_fn, o->log_user_data, 3, "getaddrinfo failed for %s:%s: %s", host_text, port_text,
               gai_strerror(gai));
    client_set_error(h, "getaddrinfo failed: %s", gai_strerror(gai));
    return -1;
  }
  // The previous connection is given up here, after the plaintext check and the lookup have
  // passed; a failure before this point leaves it open.
  close_transport(h, true);
  h->last_error[0] = '\0';  // so a failure below reports this attempt, not an older error
  // A CA, certificate or key path turns TLS on at this stage even when tls_enabled is 0.
  bool use_tls = o->tls_enabled || text_set(o->tls_ca_file) || text_set(o->tls_cert_file) || text_set(o->tls_key_file);
  int last_errno = 0;
  for (const struct addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    int sock = connect_one(h, o, ai, port_text);
    if (sock < 0) {
      last_errno = errno;
      continue;
    }
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    if (use_tls) {
      // True when exactly one of the two paths is set; an empty string counts as not set.
      if (text_set(o->tls_cert_file) != text_set(o->tls_key_file)) {
        client_set_error(h, "TLS client certificate and key must be configured together");
        close(sock);
        last_errno = EINVAL;
        continue;
      }
      if (!tls_setup(h, o, sock, &ctx, &ssl)) {
        last_errno = errno;
        close(sock);
        continue;
      }
    }
    freeaddrinfo(list);
    // An address tried earlier may have left its own error text; the connection succeeded, so it
    // is removed.
    h->last_error[0] = '\0';
    h->sock = sock;
    h->tls = ssl;
    h->tls_ctx = ctx;
    // Must be set before authentication, which reads the handle's tls and auth_allow_insecure to
    // decide whether the credential may be sent.
    h->auth_allow_insecure = o->auth_allow_insecure;
    h->log_fn = o->log_fn;
    h->log_user_data = o->log_user_data;
    h->last_status = -1;
    // kavrin_client_authenticate goes through client_send_recv, which takes this same mutex;
    // keeping it locked would deadlock.
    lock.unlock();

    if (o->auth_type != 0 && kavrin_client_authenticate(h, o->auth_type, o->auth_credential) != 0) {
      client_log(h->log_fn, h->log_user_data, 3, "auth handshake failed: %s", h->last_error);
      // After a failed reconnect the transport alone is closed and the saved options remain for
      // another attempt. A failed first connect closes the handle completely. Neither path clears
      // last_error, so the authentication error stays readable.
      if (reconnect) {
        std::lock_guard<std::mutex> guard(lock);
        close_transport(h, true);
      } else {
        kavrin_client_close(h);
      }
      return -1;
    }
    lock.lock();
    // The mutex was free during authentication, so another thread may have closed the handle.
    // Saving the options now would bring back the credential copies that the close had wiped.
    if (h->sock < 0) {
      lock.unlock();
      return 0;
    }
    bool saved = saved_store(h, o);
    lock.unlock();
    // The connection itself works, so this is a warning and not a failure; a later
    // kavrin_client_reconnect will report that nothing was saved.
    if (!saved) warn_reconnect_disabled(o);
    return 0;
  }
  freeaddrinfo(list);
  lock.unlock();
  // A text set by one of the attempts, such as a time-out or a TLS error, is more precise and is
  // kept; otherwise the errno of the last failed address is described.
  if (h->last_error[0] == '\0') {
    char buf[128];
    client_set_error(h, "connect failed: %s", errno_text(last_errno, buf, sizeof(buf)));
  }
  errno = last_errno;
  return -1;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Library-private helpers.

void client_set_error(KavrinClientHandle* handle, const char* fmt, ...) {
  if (handle == nullptr) return;
  int saved_errno = errno;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(handle->last_error, sizeof(handle->last_error), fmt, ap);
  va_end(ap);
  handle->last_status = -1;
  errno = saved_errno;
}

void client_set_tls_error(KavrinClientHandle* handle, const char* what) {
  // Takes the earliest queued error, usually the root cause, and the clear at the end drops the
  // rest. An empty queue gives just the caller's text.
  unsigned long code = ERR_get_error();
  if (code == 0) {
    client_set_error(handle, "%s", what);
  } else {
    char text[200];
    ERR_error_string_n(code, text, sizeof(text));
    client_set_error(handle, "%s: %s", what, text);
  }
  ERR_clear_error();
}

void client_log(KavrinLogFn log_fn, void* user_data, int level, const char* fmt, ...) {
  if (log_fn == nullptr) return;
  // Longer messages are cut at KAVRIN_CLIENT_LOG_TEXT_MAX characters. The text lives on the stack,
  // so log_fn has to copy whatever it wants to keep after returning.
  char text[KAVRIN_CLIENT_LOG_TEXT_MAX + 1];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof(text), fmt, ap);
  va_end(ap);
  log_fn(user_data, level, text);
}

std::mutex& client_io_lock_for(KavrinClientHandle* handle) {
  // The handle is a plain C struct, so its slot is an ordinary integer made atomic for this
  // access. Zero means no mutex chosen yet, which is what kavrin_client_init leaves.
  std::atomic_ref<uint32_t> slot(handle->io_lock_slot);
  uint32_t current = slot.load(std::memory_order_acquire);
  if (current == 0) {
    // The 1 added keeps stored slots distinct from the unassigned 0: the first handle gets slot 1,
    // which is mutex 0 of the array. Handles may share a mutex, so code holding one must not lock
    // for another handle.
    uint32_t drawn = g_client_io_lock_next.fetch_add(1, std::memory_order_relaxed) % KAVRIN_IO_LOCK_COUNT + 1;
    uint32_t expected = 0;
    // When two threads use a new handle at once, one exchange succeeds; the other thread finds the
    // winner's slot in expected, so both lock the same mutex.
    current = slot.compare_exchange_strong(expected, drawn, std::memory_order_acq_rel) ? drawn : expected;
  }
  return g_client_io_locks[current - 1];
}

// For a stream that can no longer be used: no close_notify is sent, and the saved options remain
// so that kavrin_client_reconnect works afterwards.
void client_io_abort_transport_locked(KavrinClientHandle* handle) {
  int saved_errno = errno;
  close_transport(handle, false);
  errno = saved_errno;
}

// The caller must hold the handle's mutex and keep it until the reply has been read. Any failed
// send drops the transport, because the server may have received part of a frame. payload may be
// null when payload_len is 0.
int client_send_frame(KavrinClientHandle* handle, uint8_t msg_type, const void* payload, uint32_t payload_len) {
  if (handle->sock < 0) {
    client_set_error(handle,
                     "not connected: the connection was closed%s; reconnect (kavrin_client_reconnect) before "
                     "retrying",
                     handle->saved.valid ? " after an earlier I/O failure" : "");
    errno = ENOTCONN;
    return -1;
  }
  uint8_t header[KAVRIN_WIRE_HEADER_SIZE] = {};
  put_u32le(header + OFF_MAGIC, KAVRIN_WIRE_MAGIC);
  header[OFF_VERSION] = KAVRIN_WIRE_VERSION;
  header[OFF_TYPE] = msg_type;
  put_u16le(header + OFF_FLAGS, handle->default_flags);
  put_u32le(header + OFF_LEN, payload_len);
  // Bytes 16..23 stay zero: the library never sends a deadline budget.
  uint32_t crc = wal_crc32_continue(0xFFFFFFFFu, header, sizeof(header));
  // The checksum covers the header with its CRC field still zero, then the payload, as one running
  // value; the final inversion is applied once at the end.
  if (payload_len > 0) crc = wal_crc32_continue(crc, payload, payload_len);
  put_u32le(header + OFF_CRC, crc ^ 0xFFFFFFFFu);
  if (send_all(handle, header, sizeof(header)) != 0) {
    io_fail(handle, "send header failed");
    return -1;
  }
  if (payload_len > 0 && send_all(handle, static_cast<const uint8_t*>(payload), payload_len) != 0) {
    io_fail(handle, "send payload failed");
    return -1;
  }
  return 0;
}

// Needs the mutex held since the matching send. It returns 0 for any intact frame, error replies
// included, so the caller must look at the type. server_error_out becomes 1 when the error text
// has already been decoded here. The type and length outputs are written before the CRC is checked
// and count only when 0 is returned.
int client_recv_frame(KavrinClientHandle* handle, uint8_t* msg_type_out, void* buffer, uint32_t capacity,
                      uint32_t* length_out, int* server_error_out) {
  *server_error_out = 0;
  if (handle->sock < 0) {
    client_set_error(handle,
                     "not connected: the connection was closed%s; reconnect (kavrin_client_reconnect) before "
                     "retrying",
                     handle->saved.valid ? " after an earlier I/O failure" : "");
    errno = ENOTCONN;
    return -1;
  }
  uint8_t header[KAVRIN_WIRE_HEADER_SIZE];
  if (recv_all(handle, header, sizeof(header)) != 0) {
    io_fail(handle, "recv header failed");
    return -1;
  }
  uint32_t magic = get_u32le(header + OFF_MAGIC);
  // With a wrong magic or version the position of the next frame is unknown, so the connection
  // cannot be kept.
  if (magic != KAVRIN_WIRE_MAGIC) {
    client_set_error(handle, "bad wire magic: 0x%x", magic);
    client_io_abort_transport_locked(handle);
    return -1;
  }
  if (header[OFF_VERSION] != KAVRIN_WIRE_VERSION) {
    client_set_error(handle, "bad wire version: %u", unsigned(header[OFF_VERSION]));
    client_io_abort_transport_locked(handle);
    return -1;
  }
  uint32_t len = get_u32le(header + OFF_LEN);
  // Checked before any payload is read, so a corrupt length cannot keep the client receiving up to
  // 4 GiB.
  if (len > KAVRIN_MAX_REPLY_PAYLOAD) {
    client_set_error(handle, "response payload_len %u exceeds max %u \xE2\x80\x94 closing session", len,
                     KAVRIN_MAX_REPLY_PAYLOAD);
    client_io_abort_transport_locked(handle);
    return -1;
  }
  uint8_t type = header[OFF_TYPE];
  *msg_type_out = type;
  *length_out = len;
  uint32_t received_crc = get_u32le(header + OFF_CRC);
  // The sender computed the checksum with this field zero, so it has to be zero here too.
  put_u32le(header + OFF_CRC, 0);
  uint32_t crc = wal_crc32_continue(0xFFFFFFFFu, header, sizeof(header));
  uint8_t* out = static_cast<uint8_t*>(buffer);
  uint8_t kept[KAVRIN_ERROR_REPLY_KEEP];
  uint32_t kept_len = 0;
  bool decode_here = false;

  // Error replies that do not fit the caller's buffer are still worth reporting, so they are kept
  // in part instead of being rejected as too large like other replies.
  if (type == KAVRIN_MSG_REPLY_ERROR && !(out != nullptr && len <= capacity)) {
    // True from 204 bytes of capacity. A 300-byte error into a 256-byte buffer stores 256 bytes,
    // discards 44 and reports length 256; client_send_recv then decodes the text from the buffer.
    if (out != nullptr && capacity > KAVRIN_ERROR_REPLY_KEEP - 1) {
      // Room for the status and most of the text: keep what fits, checksum the rest.
      if (recv_all(handle, out, capacity) != 0) {
        io_fail(handle, "recv payload failed");
        return -1;
      }
      crc = wal_crc32_continue(crc, out, capacity);
      if (discard_through_crc(handle, len - capacity, &crc) != 0) {
        io_fail(handle, "discard oversized error tail failed");
        return -1;
      }
      *length_out = capacity;
    } else {
      // For a small or absent buffer. A 300-byte error with room for 100 keeps 204 bytes locally
      // and discards 96; the error text is built from all 204, while the caller's buffer receives
      // the first 100.
      kept_len = len < KAVRIN_ERROR_REPLY_KEEP ? len : KAVRIN_ERROR_REPLY_KEEP;
      if (kept_len > 0 && recv_all(handle, kept, kept_len) != 0) {
        io_fail(handle, "recv payload failed");
        return -1;
      }
      crc = wal_crc32_continue(crc, kept, kept_len);
      if (discard_through_crc(handle, len - kept_len, &crc) != 0) {
        io_fail(handle, "discard oversized error tail failed");
        return -1;
      }
      decode_here = true;
    }
  } else if (out == nullptr) {
    if (discard_through_crc(handle, len, &crc) != 0) {
      io_fail(handle, "discard payload failed");
      return -1;
    }
  } else if (len > capacity) {
    if (discard_through_crc(handle, len, &crc) != 0) {
      io_fail(handle, "discard oversized payload failed");
      return -1;
    }
    client_set_error(handle, "response payload too large: %u > %u", len, capacity);
    return -1;  // the frame was consumed whole: the connection stays usable
  } else if (len > 0) {
    if (recv_all(handle, out, len) != 0) {
      io_fail(handle, "recv payload failed");
      return -1;
    }
    crc = wal_crc32_continue(crc, out, len);
  }
  crc ^= 0xFFFFFFFFu;
  // Until this check passes nothing from the payload is decoded, so a damaged error reply cannot
  // set a false server status.
  if (crc != received_crc) {
    client_set_error(handle, "response CRC mismatch: got=0x%08x expected=0x%08x", received_crc, crc);
    return -1;  // the frame was consumed whole: the connection stays
  }
  if (decode_here) {
    uint32_t copied = 0;
    if (out != nullptr) {
      copied = kept_len < capacity ? kept_len : capacity;
      memcpy(out, kept, copied);
    }
    *length_out = copied;  // never more than the caller's buffer holds
    client_set_server_error(handle, kept, kept_len);
    *server_error_out = 1;
  }
  return 0;
}

// Returns 0 only for an OK reply. Otherwise it returns -1 with the error text set, and last_status
// tells a server's refusal from a failure on the client's side. The mutex is held across both
// halves, so callers must not hold it already.
int client_send_recv(KavrinClientHandle* handle, uint8_t msg_type, const void* payload, uint32_t payload_len,
                     void* reply, uint32_t capacity, uint32_t* reply_length_out) {
  if (handle == nullptr) return -1;
  // Without a buffer there is no room either; this keeps the size comparisons in client_recv_frame
  // consistent.
  if (reply == nullptr) capacity = 0;
  std::lock_guard<std::mutex> guard(client_io_lock_for(handle));
  if (client_send_frame(handle, msg_type, payload, payload_len) != 0) return -1;
  uint8_t type = 0;
  uint32_t length = 0;
  int server_error = 0;
  if (client_recv_frame(handle, &type, reply, capacity, &length, &server_error) != 0) return -1;
  // Written before the type is examined, so it is also set when the server answered with an error.
  if (reply_length_out != nullptr) *reply_length_out = length;
  if (type == KAVRIN_MSG_REPLY_OK) return 0;
  if (!server_error) {
    if (reply != nullptr && type == KAVRIN_MSG_REPLY_ERROR && length != 0) {
      // Reached by error replies stored in the caller's buffer, whole or cut to its capacity;
      // those decoded during the receive skip this block.
      client_set_server_error(handle, static_cast<const uint8_t*>(reply), length);
    } else {
      client_set_error(handle, "protocol error: obridb returned msg_type=%u", unsigned(type));
    }
  }
  // A decoded server status means the exchange completed and the connection stays open. An
  // unexpected reply type, or an error reply shorter than 4 bytes, leaves last_status at -1, and
  // the connection is dropped.
  if (handle->last_status == -1) client_io_abort_transport_locked(handle);
  return -1;
}

namespace {

static_assert(KAVRIN_WIRE_HEADER_BYTES == KAVRIN_WIRE_HEADER_SIZE);

// A raw exchange's failed transfer: the system error kept for the caller, then the transport dropped.
int raw_fail(KavrinClientHandle* h, KavrinRawReply* reply, int stage, const char* what) {
  reply->sys_errno = errno;
  io_fail(h, what);
  return stage;
}

// Lock held. The frame goes out whole; the reply is judged only as far as reading it safely needs.
int raw_exchange_locked(KavrinClientHandle* h, const void* frame, size_t frame_length, void* payload, uint32_t capacity,
                        KavrinRawReply* reply) {
  if (h->sock < 0) {
    client_set_error(h, "not connected");
    reply->sys_errno = ENOTCONN;
    return KAVRIN_RAW_SEND_FAILED;
  }
  if (send_all(h, static_cast<const uint8_t*>(frame), frame_length) != 0)
    return raw_fail(h, reply, KAVRIN_RAW_SEND_FAILED, "send failed");
  if (recv_all(h, reply->header, sizeof(reply->header)) != 0)
    return raw_fail(h, reply, KAVRIN_RAW_NO_REPLY, "recv header failed");
  uint32_t magic = get_u32le(reply->header + OFF_MAGIC);
  reply->payload_length = get_u32le(reply->header + OFF_LEN);
  // The length is compared with the caller's room before reading, so the payload cannot overrun
  // the buffer. A reply that does not fit is not drained, hence the connection is dropped.
  if (magic != KAVRIN_WIRE_MAGIC || reply->payload_length > capacity) {
    client_set_error(h, "malformed reply header: magic 0x%x, payload %u bytes, room for %u", magic,
                     reply->payload_length, capacity);
    client_io_abort_transport_locked(h);
    return KAVRIN_RAW_BAD_HEADER;
  }
  if (reply->payload_length > 0 && recv_all(h, static_cast<uint8_t*>(payload), reply->payload_length) != 0)
    return raw_fail(h, reply, KAVRIN_RAW_SHORT_REPLY, "recv payload failed");
  return KAVRIN_RAW_OK;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Public calls.

extern "C" {

// Must run once before any other use of the handle. Calling it on a connected handle would
// overwrite the socket and TLS pointers without releasing them.
int kavrin_client_init(KavrinClientHandle* handle) {
  if (handle == nullptr) return -1;
  memset(handle, 0, sizeof(*handle));
  // Zero is a valid descriptor, so the zeroed struct needs an explicit value for "not connected".
  handle->sock = -1;
  handle->last_status = -1;
  return 0;
}

void kavrin_client_options_defaults(KavrinClientOptions* options) {
  if (options == nullptr) return;
  // Options not set below start at zero or null: TLS off, plaintext to other hosts refused, and
  // auth_type 0, which skips authentication.
  memset(options, 0, sizeof(*options));
  options->host = "127.0.0.1";
  options->port = 7700;
  options->connect_timeout_ms = DEFAULT_TIMEOUT_MS;
  options->read_timeout_ms = DEFAULT_TIMEOUT_MS;
  options->write_timeout_ms = DEFAULT_TIMEOUT_MS;
  options->tcp_nodelay = 1;
  options->tcp_keepalive = 1;
  options->tls_verify = 1;
}

// Values from the environment replace those already in options, so call it after the defaults and
// any settings of the program that may be overridden. With the older TLS variable set to 1 and the
// newer one to 0 the result is 0; a misspelt newer value leaves the 1.
void kavrin_client_options_apply_env(KavrinClientOptions* options) {
  if (options == nullptr) return;
  env_text("OBRIDB_CLIENT_TLS_CA_FILE", &options->tls_ca_file);
  env_text("OBRIDB_CLIENT_TLS_CERT_FILE", &options->tls_cert_file);
  env_text("OBRIDB_CLIENT_TLS_KEY_FILE", &options->tls_key_file);
  env_text("OBRIDB_CLIENT_TLS_SERVER_NAME", &options->tls_server_name);
  // The legacy name sets the default the new name may override.
  env_bool("KAVRIN_CLIENT_TLS_ENABLED", &options->tls_enabled);
  env_bool("OBRIDB_CLIENT_TLS_ENABLED", &options->tls_enabled);
  env_bool("KAVRIN_CLIENT_TLS_VERIFY", &options->tls_verify);
  env_bool("OBRIDB_CLIENT_TLS_VERIFY", &options->tls_verify);
  env_bool("KAVRIN_CLIENT_TLS_INSECURE_SKIP_VERIFY", &options->tls_insecure_skip_verify);
  env_bool("OBRIDB_CLIENT_TLS_INSECURE_SKIP_VERIFY", &options->tls_insecure_skip_verify);
  // A CA, certificate or key path means TLS, even after an explicit off.
  if (text_set(options->tls_ca_file) || text_set(options->tls_cert_file) || text_set(options->tls_key_file)) {
    options->tls_enabled = 1;
  }
  env_bool("OBRIDB_CLIENT_TCP_KEEPALIVE", &options->tcp_keepalive);
  env_bool("KAVRIN_CLIENT_AUTH_ALLOW_INSECURE", &options->auth_allow_insecure);
  env_bool("OBRIDB_CLIENT_AUTH_ALLOW_INSECURE", &options->auth_allow_insecure);
  env_bool("OBRIDB_CLIENT_ALLOW_PLAINTEXT", &options->allow_plaintext);
}

int kavrin_client_connect(KavrinClientHandle* handle, const KavrinClientOptions* options) {
  return client_connect_impl(handle, options, false);
}

// Works from a private copy because the connect routine takes the mutex itself and later wipes and
// refills handle->saved, the very area the options come from.
int kavrin_client_reconnect(KavrinClientHandle* handle) {
  if (handle == nullptr) return -1;
  // The nothrow form reports a lack of memory as an error code, as no exception may cross the C
  // interface.
  KavrinSavedConnect* copy = new (std::nothrow) KavrinSavedConnect;
  if (copy == nullptr) {
    client_set_error(handle, "reconnect: out of memory");
    return -1;
  }
  {
    std::lock_guard<std::mutex> guard(client_io_lock_for(handle));
    *copy = handle->saved;
  }
  int rc = -1;
  if (!copy->valid) {
    client_set_error(handle,
                     "cannot reconnect: no saved connect options (never connected, closed with kavrin_client_close or "
                     "kavrin_client_wipe_saved, or an option string was too long to keep)");
    errno = ENOTCONN;
  } else {
    // The saved struct has null text pointers, so they are pointed at the buffers inside copy,
    // which must therefore live until the connect returns.
    KavrinClientOptions options = copy->options;
    options.host = (copy->present & 1u) ? copy->host : nullptr;
    options.tls_server_name = (copy->present & 2u) ? copy->tls_server_name : nullptr;
    options.tls_ca_file = (copy->present & 4u) ? copy->tls_ca_file : nullptr;
    options.tls_cert_file = (copy->present & 8u) ? copy->tls_cert_file : nullptr;
    options.tls_key_file = (copy->present & 16u) ? copy->tls_key_file : nullptr;
    options.auth_credential = (copy->present & 32u) ? copy->auth_credential : nullptr;
    rc = client_connect_impl(handle, &options, true);
  }
  // Wiping and freeing could change errno, which still describes the connect result.
  int saved_errno = errno;
  wipe(copy, sizeof(*copy));
  delete copy;
  errno = saved_errno;
  return rc;
}

// Waits for an exchange in progress to finish, since that holds the mutex. Afterwards
// kavrin_client_reconnect is refused, because the saved options are gone; the handle's own memory
// belongs to the caller.
void kavrin_client_close(KavrinClientHandle* handle) {
  if (handle == nullptr) return;
  std::lock_guard<std::mutex> guard(client_io_lock_for(handle));
  close_transport(handle, true);
  wipe(&handle->saved, sizeof(handle->saved));
}

// Removes the stored credential while the current connection stays open; the price is that a lost
// connection can no longer be restored with kavrin_client_reconnect.
void kavrin_client_wipe_saved(KavrinClientHandle* handle) {
  if (handle == nullptr) return;
  std::lock_guard<std::mutex> guard(client_io_lock_for(handle));
  wipe(&handle->saved, sizeof(handle->saved));
}

// Must be called without the mutex held, because client_send_recv locks it. All checks come before
// anything is sent, so a refused call leaves the connection as it was.
int kavrin_client_authenticate(KavrinClientHandle* handle, uint32_t auth_type, const char* credential) {
  if (handle == nullptr) return -1;
  if (auth_type != KAVRIN_AUTH_BEARER_TOKEN && auth_type != KAVRIN_AUTH_API_KEY) {
    client_set_error(handle, "invalid auth_type %d", int(auth_type));
    return -1;
  }
  if (credential == nullptr || credential[0] == '\0') {
    client_set_error(handle, "empty auth credential");
    return -1;
  }
  if (handle->tls == nullptr && !handle->auth_allow_insecure) {
    client_set_error(handle,
                     "refusing to send auth credential over a non-TLS connection (enable TLS, or set "
                     "auth_allow_insecure / OBRIDB_CLIENT_AUTH_ALLOW_INSECURE for a trusted transport)");
    return -1;
  }
  size_t len = strlen(credential);
  if (len > KAVRIN_AUTH_CREDENTIAL_MAX) {
    client_set_error(handle, "auth credential too long (%zu > %d)", len, KAVRIN_AUTH_CREDENTIAL_MAX);
    return -1;
  }
  // The payload is the type, the length and the text without its terminating zero: a 20-character
  // credential gives 4 + 4 + 20 = 28 bytes.
  uint32_t payload_len = uint32_t(8 + len);
  uint8_t* payload = new (std::nothrow) uint8_t[payload_len];
  if (payload == nullptr) {
    client_set_error(handle, "auth: out of memory");
    return -1;
  }
  put_u32le(payload, auth_type);
  put_u32le(payload + 4, uint32_t(len));
  memcpy(payload + 8, credential, len);
  // Large enough for the 4-byte status and 200 characters of error text, so a rejection arrives
  // with its reason.
  uint8_t reply[256];
  uint32_t reply_len = 0;
  int rc = client_send_recv(handle, KAVRIN_MSG_AUTH, payload, payload_len, reply, sizeof(reply), &reply_len);
  // Runs whether the exchange succeeded or not, so the heap copy of the credential is cleared
  // before it is freed.
  wipe(payload, payload_len);
  delete[] payload;
  return rc;
}

// A null argument gives -1 and anything else a KAVRIN_RAW stage. recv_timeout_ms of 0 keeps the
// handle's read time-out; another value applies to this exchange and is then undone. It limits
// each stall without progress, not the exchange as a whole.
int kavrin_client_raw_exchange(KavrinClientHandle* handle, const void* frame, size_t frame_length,
                               uint32_t recv_timeout_ms, void* payload, uint32_t capacity, KavrinRawReply* reply) {
  if (handle == nullptr || frame == nullptr || reply == nullptr) return -1;
  memset(reply, 0, sizeof(*reply));
  // With no buffer, a reply that carries a payload ends as KAVRIN_RAW_BAD_HEADER and the
  // connection is dropped.
  if (payload == nullptr) capacity = 0;
  std::lock_guard<std::mutex> guard(client_io_lock_for(handle));
  struct timeval kept = {0, 0};
  socklen_t kept_len = sizeof(kept);
  bool restore = recv_timeout_ms > 0 && handle->sock >= 0 &&
                 getsockopt(handle->sock, SOL_SOCKET, SO_RCVTIMEO, &kept, &kept_len) == 0;
  // A timeout that cannot be set leaves the handle's own in force.
  if (recv_timeout_ms > 0 && handle->sock >= 0)
    set_timeout(handle->sock, SO_RCVTIMEO,
                int32_t(recv_timeout_ms > uint32_t(INT32_MAX) ? INT32_MAX : recv_timeout_ms));
  int stage = raw_exchange_locked(handle, frame, frame_length, payload, capacity, reply);
  // A failed exchange has closed the socket and set sock to -1, in which case there is nothing
  // left to restore.
  if (restore && handle->sock >= 0) setsockopt(handle->sock, SOL_SOCKET, SO_RCVTIMEO, &kept, sizeof(kept));
  return stage;
}

// The pointer refers to the handle's own buffer, so the text changes with the next error and ends
// with the handle. Successful requests do not clear it; use it after a call has failed.
const char* kavrin_client_last_error(const KavrinClientHandle* handle) {
  if (handle == nullptr || handle->last_error[0] == '\0') return "no error";
  return handle->last_error;
}

// Holds the server's status from the latest failure, or -1 if that failure had none. A successful
// request leaves the old value, so read it after a failed call.
int32_t kavrin_client_last_status(const KavrinClientHandle* handle) {
  return handle == nullptr ? -1 : handle->last_status;
}

// The flags go into the header of every later frame built by client_send_frame; raw exchanges
// carry whatever flags their caller wrote.
void kavrin_client_set_default_flags(KavrinClientHandle* handle, uint16_t flags) {
  if (handle != nullptr) handle->default_flags = flags;
}

uint16_t kavrin_client_get_default_flags(const KavrinClientHandle* handle) {
  return handle == nullptr ? 0 : handle->default_flags;
}

}  // extern "C"

void client_set_server_error(KavrinClientHandle* handle, const uint8_t* payload, uint32_t len) {
  if (len >= 4) {
    uint32_t status = get_u32le(payload);
    // The text on the wire has no terminating zero, so the precision limits it: 204 bytes give 200
    // characters.
    client_set_error(handle, "server error %u: %.*s", status, int(len - 4), reinterpret_cast<const char*>(payload + 4));
    // Has to follow client_set_error, which resets last_status to -1.
    handle->last_status = int32_t(status);
  } else {
    // Too short to hold a status: the bytes are used as text and last_status stays -1, which makes
    // client_send_recv drop the connection.
    client_set_error(handle, "%.*s", int(len), reinterpret_cast<const char*>(payload));
  }
}
