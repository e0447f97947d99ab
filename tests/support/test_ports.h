// Free loopback ports for test nodes. A port is found by binding it; the sockets stay bound until every port of the
// set is chosen, so one set never names a port twice (closing each before choosing the next let the kernel hand the
// same port back, and a node then refused its own configuration).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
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
