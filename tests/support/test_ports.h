// Free loopback ports for test nodes, chosen below the kernel's ephemeral range: a port the kernel hands out for
// port 0 is also one any outgoing connection (of this test or another running beside it) may take as its own local
// port, and a node restarted on its configured port then fails to bind. Each port is checked by binding it; the
// sockets stay bound until every port of the set is chosen, so one set never names a port twice.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <vector>

namespace test_support {

inline std::vector<uint16_t> free_ports(size_t n) {
  constexpr uint32_t FIRST = 20000, COUNT = 12000;  // [20000, 32000): below the ephemeral range's default start
  std::vector<int> fds;
  std::vector<uint16_t> ports;
  // Processes running side by side (neighbouring pids) start in blocks of 32 of their own and walk up from there.
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  uint32_t at = uint32_t(getpid() % (COUNT / 32)) * 32 + uint32_t(now.tv_nsec % 32);
  for (uint32_t tries = 0; ports.size() < n && tries < COUNT; tries++, at = (at + 1) % COUNT) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) abort();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(uint16_t(FIRST + at));
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      close(fd);
      continue;
    }
    fds.push_back(fd);
    ports.push_back(uint16_t(FIRST + at));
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
