// One poll loop per relay, every socket non-blocking, a bounded buffer per direction: a stalled (SIGSTOPped) peer
// fills its buffer and the relay stops reading from the other side, as TCP would, without holding up the loop.
#include "cluster/bank_chaos_relay.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/test_ports.h"

namespace bank_chaos {

namespace {

constexpr size_t RELAY_BUFFER_BYTES = 256 * 1024;
constexpr int RELAY_POLL_MS = 50;  // the loop looks at its stop flag at least this often

void relay_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// A full pipe already wakes the loop, and the loop looks at its flags every RELAY_POLL_MS anyway.
void relay_wake(int fd) {
  if (write(fd, "w", 1) < 0) return;
}

// A reset, not an orderly end: the node sees a dropped link, as a partition that kills the connection shows it.
void relay_close_hard(int fd) {
  if (fd < 0) return;
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
  close(fd);
}

int relay_listen(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 64) != 0) {
    close(fd);
    return -1;
  }
  relay_nonblocking(fd);
  return fd;
}

// A loopback connect finishes or fails at once (a stopped node's listen backlog still completes it).
int relay_dial(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  relay_nonblocking(fd);
  return fd;
}

}  // namespace

// One relayed connection: a is `from`'s side, b the target's. up holds a's bytes for b, down b's bytes for a.
struct ChaosRelay::Conn {
  int a = -1, b = -1;
  std::string up, down;
  bool out_of_step = false;  // a half-cut discarded some of its bytes
  bool dead = false;
  ~Conn() {
    relay_close_hard(a);
    relay_close_hard(b);
  }
};

ChaosRelay::ChaosRelay(uint32_t from, uint32_t to, const std::vector<uint16_t>& target_ports) : from_(from), to_(to) {
  std::vector<uint16_t> ports = test_support::free_ports(target_ports.size());
  for (size_t i = 0; i < target_ports.size(); i++) {
    ChaosRelayLink link;
    link.listen_port = ports[i];
    link.target_port = target_ports[i];
    link.listen_fd = relay_listen(ports[i]);
    if (link.listen_fd < 0) {
      fprintf(stderr, "relay %u->%u: cannot listen on 127.0.0.1:%u: %s\n", from, to, ports[i], strerror(errno));
      abort();
    }
    links_.push_back(link);
  }
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) abort();
  thread_ = std::thread([this] { run(); });
}

ChaosRelay::~ChaosRelay() {
  stop_ = true;
  relay_wake(wake_[1]);
  thread_.join();
  conns_.clear();
  for (ChaosRelayLink& l : links_)
    close(l.listen_fd);
  close(wake_[0]);
  close(wake_[1]);
}

uint16_t ChaosRelay::port_for(uint16_t target_port) const {
  for (const ChaosRelayLink& l : links_)
    if (l.target_port == target_port) return l.listen_port;
  return 0;
}

void ChaosRelay::set_mode(RelayMode mode) {
  RelayMode was = mode_.exchange(mode);
  if (mode == RelayMode::CUT) drop_request_ = 1;
  if (mode == RelayMode::OPEN && was != RelayMode::OPEN) drop_request_ = 2;
  relay_wake(wake_[1]);
}

void ChaosRelay::drop_all(bool only_out_of_step) {
  std::vector<std::unique_ptr<Conn>> kept;
  for (auto& c : conns_)
    if (only_out_of_step && !c->out_of_step) kept.push_back(std::move(c));
  conns_ = std::move(kept);  // the rest close (reset) here
}

void ChaosRelay::run() {
  char scratch[64 * 1024];
  std::vector<pollfd> fds;
  while (!stop_.load()) {
    fds.clear();
    fds.push_back({wake_[0], POLLIN, 0});
    for (const ChaosRelayLink& l : links_)
      fds.push_back({l.listen_fd, POLLIN, 0});
    for (const auto& c : conns_) {
      short ea = 0, eb = 0;
      if (c->up.size() < RELAY_BUFFER_BYTES) ea |= POLLIN;
      if (c->down.size() < RELAY_BUFFER_BYTES) eb |= POLLIN;
      if (!c->down.empty()) ea |= POLLOUT;
      if (!c->up.empty()) eb |= POLLOUT;
      fds.push_back({c->a, ea, 0});
      fds.push_back({c->b, eb, 0});
    }
    if (poll(fds.data(), fds.size(), RELAY_POLL_MS) < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN)
      while (read(wake_[0], scratch, sizeof(scratch)) > 0) {
      }
    // The mode is read after the wait: bytes sent after a mode change are served under the new mode.
    if (uint32_t req = drop_request_.exchange(0); req != 0) {
      drop_all(req == 2);
      continue;  // the polled set named the dropped connections
    }
    RelayMode mode = mode_.load();
    for (size_t i = 0; i < links_.size(); i++) {
      if ((fds[1 + i].revents & POLLIN) == 0) continue;
      for (int n = 0; n < 64; n++) {  // a bounded batch of pending accepts
        int a = accept4(links_[i].listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (a < 0) break;
        if (mode == RelayMode::CUT) {
          relay_close_hard(a);
          continue;
        }
        int b = relay_dial(links_[i].target_port);
        if (b < 0) {
          relay_close_hard(a);  // the target is down: `from` sees it refused, as a direct dial would
          continue;
        }
        int one = 1;
        setsockopt(a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        auto c = std::make_unique<Conn>();
        c->a = a;
        c->b = b;
        conns_.push_back(std::move(c));
        accepted_++;
      }
    }
    // Only the connections that were polled (the accepted ones come after them) are served.
    size_t base = 1 + links_.size();
    for (size_t k = 0; k * 2 + base + 1 < fds.size() && k < conns_.size(); k++) {
      Conn& c = *conns_[k];
      short ra = fds[base + 2 * k].revents, rb = fds[base + 2 * k + 1].revents;
      // Reads: a half-cut discards the cut direction's bytes.
      auto pull = [&](int fd, short rev, std::string& into, bool discard) {
        if ((rev & (POLLIN | POLLHUP | POLLERR)) == 0 || into.size() >= RELAY_BUFFER_BYTES) return;
        ssize_t got = read(fd, scratch, std::min(sizeof(scratch), RELAY_BUFFER_BYTES - into.size()));
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          c.dead = true;
          return;
        }
        if (got < 0) return;
        if (discard) {
          c.out_of_step = true;
        } else {
          into.append(scratch, size_t(got));
        }
      };
      pull(c.a, ra, c.up, mode == RelayMode::BACKWARD_ONLY);
      pull(c.b, rb, c.down, mode == RelayMode::FORWARD_ONLY);
      auto push = [&](int fd, std::string& from) {
        if (from.empty()) return;
        ssize_t put = write(fd, from.data(), from.size());
        if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          c.dead = true;
          return;
        }
        if (put > 0) from.erase(0, size_t(put));
      };
      push(c.b, c.up);
      push(c.a, c.down);
    }
    std::vector<std::unique_ptr<Conn>> live;
    for (auto& c : conns_)
      if (!c->dead) live.push_back(std::move(c));
    conns_ = std::move(live);
  }
}

}  // namespace bank_chaos
