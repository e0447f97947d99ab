// A test's own connection to a node's port: a socket from a chosen loopback source to host:port, then, when an
// identity is given, the node's own client handshake presenting it (mutual TLS, trusting ca_path, the host dialled
// as the expected peer). Reads and writes go through the session when there is one. Every call is bounded by the
// socket's time-outs and a retry cap. Used by the fabric-port and control-fabric TLS tests.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/ledger_config.h"
#include "net/ledger_tls.h"
#include "support/test_certs.h"

namespace test_support {

struct TlsDial {
  int fd = -1;
  bool tls = false;  // the handshake completed (a refusal of the certificate may still close the link after it)
  std::string error;

  TlsDial(const std::string& source, const std::string& host, uint16_t port, const TestIdentity* identity,
          const std::string& ca_path, int timeout_ms = 10000) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    inet_pton(AF_INET, host.c_str(), &to.sin_addr);
    to.sin_port = htons(port);
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
      ADD_FAILURE() << "connect " << source << " -> " << host << ":" << port << ": " << strerror(errno);
      return;
    }
    if (identity == nullptr) return;
    std::unique_ptr<NodeConfig> c(new NodeConfig());
    ledger_config_defaults(c.get());
    c->network_tls_enabled = 1;
    c->network_mtls_required = 1;
    snprintf(c->network_tls_cert_file, sizeof(c->network_tls_cert_file), "%s", identity->cert_path.c_str());
    snprintf(c->network_tls_key_file, sizeof(c->network_tls_key_file), "%s", identity->key_path.c_str());
    snprintf(c->network_tls_ca_file, sizeof(c->network_tls_ca_file), "%s", ca_path.c_str());
    char err[512] = {};
    tls = ledger_tls_connect_fd(c.get(), host.c_str(), fd, err, sizeof(err)) == 0;
    error = err;
  }
  ~TlsDial() {
    if (fd < 0) return;
    if (tls) ledger_tls_close_fd(fd);
    close(fd);
  }
  TlsDial(const TlsDial&) = delete;
  TlsDial& operator=(const TlsDial&) = delete;

  bool send_all(const std::vector<uint8_t>& b) {
    size_t off = 0;
    for (int n = 0; off < b.size() && n < 10000; n++) {
      ssize_t w = tls ? ledger_tls_write_fd(fd, b.data() + off, b.size() - off)
                      : send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
      if (w <= 0) return false;
      off += size_t(w);
    }
    return off == b.size();
  }
  // At most n bytes: > 0 read, 0 end of stream, -1 failure (a reset, a TLS alert or the time-out).
  ssize_t read_some(uint8_t* out, size_t n) {
    ssize_t r = tls ? ledger_tls_read_fd(fd, out, n) : recv(fd, out, n, 0);
    return r < 0 ? -1 : r;
  }
  // Exactly n bytes; false on close, error or the time-out.
  bool read_exact(uint8_t* out, size_t n) {
    size_t got = 0;
    for (int tries = 0; got < n && tries < 10000; tries++) {
      ssize_t r = read_some(out + got, n - got);
      if (r <= 0) return false;
      got += size_t(r);
    }
    return got == n;
  }
};

}  // namespace test_support
