// Shared by the TLS layer's tests: one set of throw-away certificates, node configurations pointing at them,
// connected socket pairs with bounded blocking calls, and a raw OpenSSL peer (client or server) for the other end
// of a handshake, so each test drives the layer from one side and sees what a foreign endpoint sees.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "foundation/ledger_config.h"
#include "net/ledger_tls.h"
#include "support/test_certs.h"
#include "support/test_temp_dir.h"

namespace tlstest {

// The raw OpenSSL peer writes with write(), which raises SIGPIPE on a socket the other end shut; the test program
// ignores it as the daemon does. The layer never raises it: a test catches any with a counting handler.
inline const bool RAW_PEER_SIGPIPE_IGNORED = [] {
  signal(SIGPIPE, SIG_IGN);
  return true;
}();

using test_support::TestCa;
using test_support::TestCertSpec;
using test_support::TestIdentity;

inline TestCertSpec spec_with(std::vector<std::string> ips, std::vector<std::string> dns = {},
                              std::vector<std::string> uris = {}, const char* cn = "obridb test node") {
  TestCertSpec spec;
  spec.ip_names = std::move(ips);
  spec.dns_names = std::move(dns);
  spec.uri_names = std::move(uris);
  spec.common_name = cn;
  return spec;
}

// One directory of certificates for a test: the cluster CA with a node and a client certificate (both carrying
// 127.0.0.1), a foreign CA with a certificate of its own, and an expired certificate of the cluster CA.
struct Certs {
  test_support::TempDir dir{"tls"};
  TestCa ca{dir.path, "cluster-ca"};
  TestCa foreign{dir.path, "foreign-ca"};
  TestIdentity node = ca.issue("node1");
  TestIdentity client = ca.issue("client1", spec_with({"127.0.0.1"}, {}, {"spiffe://obridb/client1"}));
  TestIdentity stranger = foreign.issue("stranger");
  TestIdentity expired = ca.issue("expired", [] {
    TestCertSpec spec;
    spec.not_before_s = -7200;
    spec.not_after_s = -60;
    return spec;
  }());
  std::string write(const std::string& name, const std::string& text) const {
    std::string path = dir.file(name);
    FILE* f = fopen(path.c_str(), "w");
    if (f == nullptr) abort();
    fputs(text.c_str(), f);
    fclose(f);
    return path;
  }
};

inline void set_text(char* field, size_t size, const std::string& value) { snprintf(field, size, "%s", value.c_str()); }

// A node configuration with TLS on for identity, trusting ca_path; NodeConfig is large, so it lives on the heap.
inline std::unique_ptr<NodeConfig> tls_config(const TestIdentity& identity, const std::string& ca_path, bool mtls,
                                              const std::string& crl_path = "") {
  std::unique_ptr<NodeConfig> cfg(new NodeConfig());
  ledger_config_defaults(cfg.get());
  cfg->network_tls_enabled = 1;
  cfg->network_mtls_required = mtls ? 1 : 0;
  set_text(cfg->network_tls_cert_file, sizeof(cfg->network_tls_cert_file), identity.cert_path);
  set_text(cfg->network_tls_key_file, sizeof(cfg->network_tls_key_file), identity.key_path);
  set_text(cfg->network_tls_ca_file, sizeof(cfg->network_tls_ca_file), ca_path);
  set_text(cfg->network_tls_crl_file, sizeof(cfg->network_tls_crl_file), crl_path);
  return cfg;
}

struct ServerCtx {
  TlsServerContext* ctx = nullptr;
  explicit ServerCtx(const NodeConfig& cfg) {
    char err[512] = "";
    ctx = ledger_tls_server_create(&cfg, err, sizeof(err));
    EXPECT_NE(ctx, nullptr) << err;
  }
  ~ServerCtx() { ledger_tls_server_free(ctx); }
};

inline void set_timeouts(int fd, int seconds) {
  struct timeval tv = {seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

inline bool is_nonblocking(int fd) { return (fcntl(fd, F_GETFL, 0) & O_NONBLOCK) != 0; }
inline void set_nonblocking(int fd, bool on) {
  int flags = fcntl(fd, F_GETFL, 0);
  fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

// A connected pair of stream sockets: ours is the layer's end, theirs the raw peer's. Every blocking call on
// either ends within 5 s, so a broken test fails instead of hanging. Each end loses any session before it closes.
struct SocketPair {
  int ours = -1, theirs = -1;
  SocketPair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) abort();
    ours = fds[0];
    theirs = fds[1];
    set_timeouts(ours, 5);
    set_timeouts(theirs, 5);
  }
  ~SocketPair() {
    ledger_tls_discard_fd(ours);
    if (ours >= 0) close(ours);
    close_theirs();
  }
  void close_theirs() {
    ledger_tls_discard_fd(theirs);  // a session of the layer's may sit on either end
    if (theirs >= 0) close(theirs);
    theirs = -1;
  }
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;
};

// What the raw peer presents and trusts. max_version 0 leaves the library's range; a lower one (with security
// level 0, as old protocols need) makes an outdated peer.
struct PeerOptions {
  const TestIdentity* identity = nullptr;
  std::string ca_path;
  int max_version = 0;
};

// A raw OpenSSL endpoint on one socket.
struct RawPeer {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  bool done = false;  // the handshake finished on this side
  RawPeer(bool server, int fd, const PeerOptions& options) {
    ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    if (ctx == nullptr) abort();
    if (options.identity != nullptr) {
      if (SSL_CTX_use_certificate_file(ctx, options.identity->cert_path.c_str(), SSL_FILETYPE_PEM) != 1 ||
          SSL_CTX_use_PrivateKey_file(ctx, options.identity->key_path.c_str(), SSL_FILETYPE_PEM) != 1)
        abort();
    }
    if (!options.ca_path.empty()) {
      if (SSL_CTX_load_verify_locations(ctx, options.ca_path.c_str(), nullptr) != 1) abort();
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    }
    if (options.max_version != 0) {
      SSL_CTX_set_security_level(ctx, 0);
      SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
      SSL_CTX_set_min_proto_version(ctx, options.max_version);
      SSL_CTX_set_max_proto_version(ctx, options.max_version);
    }
    ssl = SSL_new(ctx);
    if (ssl == nullptr) abort();
    SSL_set_fd(ssl, fd);
    if (server) {
      SSL_set_accept_state(ssl);
    } else {
      SSL_set_connect_state(ssl);
    }
  }
  ~RawPeer() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
  // One handshake step (the whole handshake on a blocking socket): true once finished.
  bool step() {
    if (!done) done = SSL_do_handshake(ssl) == 1;
    return done;
  }
  int write(const std::string& text) { return SSL_write(ssl, text.data(), int(text.size())); }
  // Reads what arrives within the socket's time-out: the bytes, or empty with the library's code in code.
  std::string read(int* code = nullptr) {
    char buf[4096];
    int r = SSL_read(ssl, buf, sizeof(buf));
    if (code != nullptr) *code = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl, r);
    return r > 0 ? std::string(buf, size_t(r)) : std::string();
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;
};

// The blocking server handshake of the layer on pair.ours (on a thread of its own) against a raw client on
// pair.theirs, or whatever client the caller runs instead.
struct AcceptOutcome {
  int rc = -1;
  std::string err;
  int empty = -1;  // ledger_tls_last_accept_was_empty on the accepting thread
};
inline AcceptOutcome accept_against(TlsServerContext* ctx, SocketPair& pair, const std::function<void()>& client) {
  AcceptOutcome out;
  std::thread server([&] {
    char err[512] = "";
    out.rc = ledger_tls_accept_fd(ctx, pair.ours, err, sizeof(err));
    out.err = err;
    out.empty = ledger_tls_last_accept_was_empty();
  });
  client();
  server.join();
  return out;
}

// A full handshake: the layer's session on pair.ours, a raw client on pair.theirs.
struct Session {
  SocketPair pair;
  std::unique_ptr<RawPeer> peer;
  AcceptOutcome accepted;
  Session(TlsServerContext* ctx, const PeerOptions& client) {
    peer.reset(new RawPeer(false, pair.theirs, client));
    accepted = accept_against(ctx, pair, [&] { peer->step(); });
  }
  TlsSession* session() const { return ledger_tls_conn(pair.ours); }
};

inline bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace tlstest
