// Shared by the exporter's process tests: the real obridb_prometheus_exporter started in a temporary directory on
// a free loopback port, HTTP requests over real sockets with bounded waits, and snapshot text helpers.
// Every process a test starts is ended by its pid (SIGKILL in the destructor when a test left it running).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "programs/programs_test_support.h"
#include "support/test_ports.h"

namespace opetest {

using test_support::free_port;
using test_support::free_ports;

// A started exporter; its standard output and error go to files in dir.
struct Exporter {
  pid_t pid = -1;
  std::string out_path, err_path;
  Exporter() = default;
  Exporter(const Exporter&) = delete;
  Exporter& operator=(const Exporter&) = delete;
  ~Exporter() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  std::string out() const { return programtest::slurp(out_path); }
  std::string err() const { return programtest::slurp(err_path); }
  // The exit code (128 + signal for a signal), or -1 after bound_ms (the process is then killed).
  int wait_exit(int bound_ms = 60000) {
    for (int waited = 0; waited <= bound_ms; waited += 10) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
    return -1;
  }
  // Waits (bounded) for the start message.
  bool wait_listening(int bound_ms = 30000) {
    for (int waited = 0; waited <= bound_ms; waited += 10) {
      if (err().find("listening on") != std::string::npos) return true;
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return false;
      }
      usleep(10000);
    }
    return false;
  }
};

// Starts the exporter with args in cwd (its outputs land there too).
inline void start(Exporter* e, const std::string& cwd, const std::vector<std::string>& args, const char* tag = "e") {
  e->out_path = cwd + "/" + tag + ".out";
  e->err_path = cwd + "/" + tag + ".err";
  e->pid = fork();
  if (e->pid == 0) {
    int out = open(e->out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(e->err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, 1);
    dup2(err, 2);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(OBRIDB_PROMETHEUS_EXPORTER_PATH));
    for (const std::string& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(OBRIDB_PROMETHEUS_EXPORTER_PATH, argv.data());
    _exit(127);
  }
}

// Runs the exporter to its end; the exit code.
inline int run(const std::string& cwd, const std::vector<std::string>& args, std::string* out = nullptr,
               std::string* err = nullptr, const char* tag = "run") {
  Exporter e;
  start(&e, cwd, args, tag);
  int code = e.wait_exit();
  if (out != nullptr) *out = e.out();
  if (err != nullptr) *err = e.err();
  return code;
}

inline int connect_loopback(uint16_t port, int rcvbuf = 0) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
  timeval tv{20, 0};  // a reply that does not come within 20 s fails the test instead of hanging it
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Everything the peer sends until it closes (or the 20 s receive bound passes).
inline std::string read_all(int fd) {
  std::string reply;
  char buf[65536];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  return reply;
}

struct HttpReply {
  int status = -1;
  std::string head, body;
};

inline HttpReply http(uint16_t port, const std::string& request) {
  HttpReply r;
  int fd = connect_loopback(port);
  if (fd < 0) return r;
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply = read_all(fd);
  close(fd);
  size_t end = reply.find("\r\n\r\n");
  if (reply.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return r;
  r.status = atoi(reply.c_str() + 9);
  r.head = reply.substr(0, end + 4);
  r.body = reply.substr(end + 4);
  return r;
}

inline std::string fresh_snapshot(const std::string& members = "\"commit_index\": 5,") {
  return "{\n  \"node_id\": \"node1\",\n  \"role\": \"leader\",\n  \"snapshot_unix_ms\": " +
         std::to_string(static_cast<unsigned long long>(time(nullptr)) * 1000) + ",\n  " + members + "\n  \"x\": 0}\n";
}

// Runs the independent text-format parser over an exposition; 77 means the parser is not installed.
inline int parse_with_python(const std::string& exposition_path, std::string* report) {
  std::string report_path = exposition_path + ".parser";
  std::string cmd = std::string("/usr/bin/python3 ") + OPE_TEXT_PARSER + " '" + exposition_path +
                    "' --untyped obridb_cluster_peer_lane_count_mismatch obridb_cluster_peer_removed > '" +
                    report_path + "' 2>&1";
  if (access("/usr/bin/python3", X_OK) != 0) return 77;
  int rc = system(cmd.c_str());
  *report = programtest::slurp(report_path);
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

}  // namespace opetest
