// Free loopback ports for test nodes. A port is found by binding it; the sockets stay bound until every port of the
// set is chosen, so one set never names a port twice (closing each before choosing the next let the kernel hand the
// same port back, and a node then refused its own configuration). Each chosen port is also reserved, by a lock on a
// file named after it under the system temporary directory, until the test process ends: a node stopped for a
// while leaves its port unbound, and a test process beside it could otherwise choose that port and take it before
// the node starts again.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <system_error>
#include <vector>

namespace test_support {

// The first port of the kernel's ephemeral range (32768 when it cannot be read).
inline uint32_t ephemeral_low() {
  uint32_t low = 32768, high = 60999;
  if (FILE* f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (fscanf(f, "%u %u", &low, &high) != 2) low = 32768;
    fclose(f);
  }
  return low;
}

// Holds port's reservation for the rest of the process (the lock goes with the process): false when another
// process holds it. The lock files stay; an unlocked one reserves nothing.
inline bool reserve_port(uint16_t port) {
  static std::mutex mu;  // the process's reservations: one lock descriptor per port, never closed
  static std::vector<uint16_t> held;
  std::lock_guard<std::mutex> hold(mu);
  for (uint16_t h : held)
    if (h == port) return false;  // this process chose it before
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec || base.empty()) base = "/tmp";
  std::string dir = (base / "obridb-test-ports").string();
  mkdir(dir.c_str(), 0777);
  std::string path = dir + "/" + std::to_string(port);
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return true;  // no place for reservations: the bind check alone decides
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return false;
  }
  held.push_back(port);
  return true;
}

// Ports are taken below the ephemeral range: a port the kernel may hand any outgoing connection as its source port
// (another test's dial) can be taken between the choice and a node's own bind, and the node then fails to start.
// Chosen at random there, each checked by binding it, so parallel test programs rarely meet.
inline std::vector<uint16_t> free_ports(size_t n) {
  constexpr uint32_t LOW = 10000;
  uint32_t high = ephemeral_low();
  std::vector<int> fds;
  std::vector<uint16_t> ports;
  std::random_device seed;
  std::mt19937 rng(seed());
  for (uint32_t tries = 0; ports.size() < n && tries < 100000; tries++) {
    uint16_t want = 0;  // below the range when there is room, else any port the kernel picks
    if (high > LOW + 1000) want = uint16_t(LOW + rng() % (high - LOW));
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) abort();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(want);
    socklen_t len = sizeof(addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      close(fd);
      continue;
    }
    if (!reserve_port(ntohs(addr.sin_port))) {
      close(fd);
      continue;
    }
    fds.push_back(fd);
    ports.push_back(ntohs(addr.sin_port));
  }
  if (ports.size() < n) abort();
  for (int fd : fds)
    close(fd);
  return ports;
}

inline uint16_t free_port() { return free_ports(1)[0]; }

// The local port a socket is bound to, 0 when it has none.
inline uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

}  // namespace test_support
