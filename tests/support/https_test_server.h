// A small HTTPS (or plain HTTP) server on a loopback port for the tests of outgoing HTTP clients: it answers every
// request with the status and body it is given, records each request (head and body, read to its Content-Length),
// can hold a request without answering (until the client leaves or the server stops), and can be stopped so that
// later connections are refused. One connection at a time, on one thread. Every wait is bounded. Used by the
// JWKS fetch and the OTLP export tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

class HttpsTestServer {
 public:
  // One request as it arrived.
  struct Request {
    std::string head;  // request line and headers, up to the blank line
    std::string body;
  };

  // Serves HTTPS with the PEM certificate and key given; 200 with an empty object until told otherwise.
  HttpsTestServer(const std::string& cert_path, const std::string& key_path) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (ctx_ == nullptr || SSL_CTX_use_certificate_chain_file(ctx_, cert_path.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, key_path.c_str(), SSL_FILETYPE_PEM) != 1)
      abort();  // a broken fixture, not a test outcome
    start_listening();
  }
  // Serves plain HTTP.
  HttpsTestServer() { start_listening(); }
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
  std::vector<Request> received() {
    std::lock_guard<std::mutex> hold(mutex_);
    return received_;
  }

 private:
  static constexpr int IO_TIMEOUT_S = 5;
  static constexpr int HOLD_LIMIT_MS = 30000;
  static constexpr size_t REQUEST_LIMIT = 4u << 20;

  void start_listening() {
    signal(SIGPIPE, SIG_IGN);  // a client that leaves mid-answer must not end the test program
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

  // The Content-Length a request head names (0 when none).
  static size_t content_length(const std::string& head) {
    for (const char* name : {"Content-Length:", "content-length:"}) {
      size_t at = head.find(name);
      if (at != std::string::npos) return size_t(strtoull(head.c_str() + at + strlen(name), nullptr, 10));
    }
    return 0;
  }

  void answer(int fd) {
    timeval tv{IO_TIMEOUT_S, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    SSL* ssl = nullptr;
    if (ctx_ != nullptr) {
      ssl = SSL_new(ctx_);
      if (ssl == nullptr) return;
      SSL_set_fd(ssl, fd);
    }
    auto read_some = [&](char* buf, size_t n) -> int {
      return ssl != nullptr ? SSL_read(ssl, buf, int(n)) : int(read(fd, buf, n));
    };
    std::string request;
    size_t head_end = std::string::npos;
    if (ssl == nullptr || SSL_accept(ssl) == 1) {
      char buf[16384];
      size_t want = 0;
      while (request.size() < REQUEST_LIMIT) {
        if (head_end == std::string::npos) {
          size_t blank = request.find("\r\n\r\n");
          if (blank != std::string::npos) {
            head_end = blank + 4;
            want = head_end + content_length(request.substr(0, head_end));
          }
        }
        if (head_end != std::string::npos && request.size() >= want) break;
        int got = read_some(buf, sizeof buf);
        if (got <= 0) break;
        request.append(buf, size_t(got));
      }
    }
    if (head_end != std::string::npos) {
      requests_++;
      int status;
      std::string body;
      bool stall;
      {
        std::lock_guard<std::mutex> hold(mutex_);
        last_request_ = request;
        received_.push_back(Request{request.substr(0, head_end), request.substr(head_end)});
        status = status_;
        body = body_;
        stall = stall_;
      }
      if (stall) {
        hold_until_gone(fd);
      } else {
        std::string reply = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n" +
                            "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        if (ssl != nullptr) {
          SSL_write(ssl, reply.data(), int(reply.size()));
          SSL_shutdown(ssl);
        } else if (write(fd, reply.data(), reply.size()) < 0) {
          // the client left; nothing to answer
        }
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
  std::vector<Request> received_;
  std::atomic<int> connections_{0}, requests_{0}, held_{0};
};

}  // namespace test_support
