// Fuzzes the exporter's request handling: the input is what a client sends on one connection (and, after a NUL,
// a listen address for the address parser). The connection is served over a socket pair exactly as the server
// serves an accepted socket; the answer must be one well-formed reply whose Content-Length matches its body.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "harness_support.h"
#include "programs/obridb_prometheus_exporter/ope_scrape.h"
#include "programs/obridb_prometheus_exporter/ope_server.h"

namespace {

bool write_seeds(const std::string& dir) {
  bool ok = fuzz::save_seed(dir, "metrics", std::string("GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n"));
  ok &= fuzz::save_seed(dir, "query", std::string("GET /metrics?x=1 HTTP/1.1\r\n\r\n"));
  // A one-character std::string, because appending "\0" as a C string would add nothing.
  const std::string z(1, '\0');
  ok &= fuzz::save_seed(dir, "healthz", "GET /healthz HTTP/1.1\r\n\r\n" + z + "127.0.0.1:9145");
  ok &= fuzz::save_seed(dir, "head", "HEAD /metrics HTTP/1.1\r\n\r\n" + z + "[::1]:9145");
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::seed_mode(write_seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first NUL splits the input. In the healthz seed it sits at index 25, so the request is 25
  // bytes and the address is the 40 - 25 - 1 = 14 bytes after it.
  const uint8_t* nul = static_cast<const uint8_t*>(memchr(data, 0, size));
  size_t request_size = nul != nullptr ? static_cast<size_t>(nul - data) : size;
  if (nul != nullptr) {
    std::string listen = fuzz::as_text(nul + 1, size - request_size - 1);
    char host[96];
    uint16_t port = 0;
    // host is only filled in on success, so the return code has to be tested before strlen reads
    // it.
    if (ope_parse_listen(listen.c_str(), host, &port) == 0 && (port == 0 || strlen(host) > 95)) abort();
  }
  ope_classify_request(reinterpret_cast<const char*>(data), request_size);

  // Both statics are set up on the first input only; later inputs reuse the same snapshot file.
  static const std::string snapshot = fuzz::fresh_dir("ope-request") + "/metrics.json";
  static bool written = fuzz::write_file(snapshot, std::string("{\"node_id\": \"n\", \"commit_index\": 1}"));
  (void)written;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 0;
  // One thread plays client and server in turn, so nobody drains the reply until
  // ope_serve_connection returns; it has to fit in the socket buffers.
  int big = 1 << 20;
  setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
  setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
  size_t sent = 0;
  if (request_size > 0) {
    ssize_t n = send(pair[1], data, request_size < 65536 ? request_size : 65536, MSG_NOSIGNAL);
    sent = n > 0 ? static_cast<size_t>(n) : 0;
  }
  // Gives the server end of file after the request, so an incomplete one can't leave it waiting
  // for more, while pair[1] can still receive.
  shutdown(pair[1], SHUT_WR);
  ExporterConfig config;
  ope_config_defaults(&config);
  snprintf(config.snapshot_path, sizeof(config.snapshot_path), "%s", snapshot.c_str());
  ope_serve_connection(pair[0], &config);
  // Must come before the loop below, which ends only when recv sees the peer closed.
  close(pair[0]);
  std::string reply;
  char buf[65536];
  for (ssize_t n; (n = recv(pair[1], buf, sizeof(buf), 0)) > 0;)
    reply.append(buf, static_cast<size_t>(n));
  close(pair[1]);
  (void)sent;
  size_t end = reply.find("\r\n\r\n");
  if (reply.compare(0, 9, "HTTP/1.1 ") != 0 || end == std::string::npos) abort();
  size_t at = reply.find("Content-Length: ");
  // 16 is the length of "Content-Length: ", and the body starts at end + 4: a 100-byte reply with
  // end at 80 must announce 16.
  if (at == std::string::npos || strtoull(reply.c_str() + at + 16, nullptr, 10) != reply.size() - end - 4) abort();
  return 0;
}
