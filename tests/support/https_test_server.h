// A small HTTPS server on a loopback port for the tests of outgoing HTTPS clients: it answers every GET with the
// status and body it is given, can hold a request without answering (until the client leaves or the server
// stops), and can be stopped so that later connections are refused. One connection at a time, on one thread.
// Every wait is bounded. Used by the JWKS fetch tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace test_support {

class HttpsTestServer {
 public:
  // Serves with the PEM certificate and key given; 200 with an empty object until told otherwise.
  HttpsTestServer(const std::string& cert_path, const std::string& key_path) {
    signal(SIGPIPE, SIG_IGN);  // a client that leaves mid-answer must not end the test program
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (ctx_ == nullptr || SSL_CTX_use_certificate_chain_file(ctx_, cert_path.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, key_path.c_str(), SSL_FILETYPE_PEM) != 1)
      abort();  // a broken fixture, not a test outcome
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listen_fd_, 8) != 0 || getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      abort();
    port_ = ntohs(addr.sin_port);
    stop_fd_ = eventfd(0, EFD_CLOEXEC);
    if (stop_fd_ < 0) abort();
    thread_ = std::thread([this] { run(); });
  }
  ~HttpsTestServer() {
    stop();
    close(stop_fd_);
    SSL_CTX_free(ctx_);
  }
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  uint16_t port() const { return port_; }
  std::string url(const char* scheme = "https", const char* path = "/jwks.json") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + path;
  }

  void serve(int status, const std::string& body) {
    std::lock_guard<std::mutex> hold(mutex_);
    status_ = status;
    body_ = body;
    stall_ = false;
  }
  // Reads each request and then answers nothing.
  void stall() {
    std::lock_guard<std::mutex> hold(mutex_);
    stall_ = true;
  }
  // Joins the thread and closes the listener: the port then refuses connections.
  void stop() {
    if (!thread_.joinable()) return;
    uint64_t one = 1;
    if (write(stop_fd_, &one, sizeof one) != sizeof one) abort();
    thread_.join();
    close(listen_fd_);
  }

  int connections() const { return connections_.load(); }  // TCP connections accepted
  int requests() const { return requests_.load(); }        // requests read after a completed handshake
  int held() const { return held_.load(); }                // requests being held by stall() right now
  std::string last_request() {
    std::lock_guard<std::mutex> hold(mutex_);
    return last_request_;
  }

 private:
  static constexpr int IO_TIMEOUT_S = 5;
  static constexpr int HOLD_LIMIT_MS = 30000;

  void run() {
    for (;;) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      connections_++;
      answer(fd);
      close(fd);
    }
  }

  void answer(int fd) {
    timeval tv{IO_TIMEOUT_S, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(ctx_);
    if (ssl == nullptr) return;
    SSL_set_fd(ssl, fd);
    std::string request;
    if (SSL_accept(ssl) == 1) {
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        int got = SSL_read(ssl, buf, sizeof buf);
        if (got <= 0) break;
        request.append(buf, size_t(got));
      }
    }
    if (request.find("\r\n\r\n") != std::string::npos) {
      requests_++;
      int status;
      std::string body;
      bool stall;
      {
        std::lock_guard<std::mutex> hold(mutex_);
        last_request_ = request;
        status = status_;
        body = body_;
        stall = stall_;
      }
      if (stall) {
        hold_until_gone(fd);
      } else {
        std::string reply = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n" +
                            "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        SSL_write(ssl, reply.data(), int(reply.size()));
        SSL_shutdown(ssl);
      }
    }
    SSL_free(ssl);
  }

  // Until the client closes, the server stops or the hold limit passes.
  void hold_until_gone(int fd) {
    held_++;
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    poll(fds, 2, HOLD_LIMIT_MS);
    held_--;
  }

  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1, stop_fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  int status_ = 200;
  std::string body_ = "{}";
  bool stall_ = false;
  std::string last_request_;
  std::atomic<int> connections_{0}, requests_{0}, held_{0};
};

}  // namespace test_support
