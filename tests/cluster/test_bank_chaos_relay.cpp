// The chaos run's relay: it forwards both ways while open; a cut drops the live connection and refuses new ones; a
// half-cut passes one direction and discards the other; healing drops the connections left out of step and
// forwards new ones. Plain loopback sockets stand for the two nodes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "cluster/bank_chaos_relay.h"
#include "support/test_ports.h"

namespace {

using bank_chaos::ChaosRelay;
using bank_chaos::RelayMode;

constexpr int WAIT_MS = 3000;

int listen_on(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  EXPECT_EQ(listen(fd, 8), 0);
  return fd;
}

int dial(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int accept_within(int listen_fd, int ms) {
  pollfd p{listen_fd, POLLIN, 0};
  if (poll(&p, 1, ms) != 1) return -1;
  return accept(listen_fd, nullptr, nullptr);
}

// What fd yields within ms: the bytes, "" for nothing yet, "<end>" when the peer closed or reset it.
std::string read_within(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, ms) != 1) return "";
  char buf[256];
  ssize_t n = recv(fd, buf, sizeof(buf), 0);
  return n <= 0 ? "<end>" : std::string(buf, size_t(n));
}

void say(int fd, const std::string& text) {
  ASSERT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size()));
}

struct RelayFixture {
  uint16_t target_port = test_support::free_ports(1)[0];
  int target = listen_on(target_port);
  ChaosRelay relay{1, 2, {target_port}};
  ~RelayFixture() { close(target); }
  // A connection through the relay and the target's end of it.
  bool connect_pair(int* from, int* to) {
    *from = dial(relay.port_for(target_port));
    *to = *from < 0 ? -1 : accept_within(target, WAIT_MS);
    return *from >= 0 && *to >= 0;
  }
};

TEST(BankChaosRelay, ForwardsBothWaysWhileOpen) {
  RelayFixture f;
  EXPECT_EQ(f.relay.port_for(1), 0) << "no relay port for a port it does not relay";
  int a = -1, b = -1;
  ASSERT_TRUE(f.connect_pair(&a, &b));
  say(a, "request");
  EXPECT_EQ(read_within(b, WAIT_MS), "request");
  say(b, "answer");
  EXPECT_EQ(read_within(a, WAIT_MS), "answer");
  EXPECT_EQ(f.relay.accepted(), 1u);
  close(a);
  EXPECT_EQ(read_within(b, WAIT_MS), "<end>") << "the end of one side reaches the other";
  close(b);
}

TEST(BankChaosRelay, CutDropsLiveConnectionsAndRefusesNewOnesUntilHealed) {
  RelayFixture f;
  int a = -1, b = -1;
  ASSERT_TRUE(f.connect_pair(&a, &b));
  f.relay.set_mode(RelayMode::CUT);
  EXPECT_EQ(read_within(a, WAIT_MS), "<end>");
  EXPECT_EQ(read_within(b, WAIT_MS), "<end>");
  close(a);
  close(b);
  int c = dial(f.relay.port_for(f.target_port));
  ASSERT_GE(c, 0) << "the relay port still listens";
  EXPECT_EQ(read_within(c, WAIT_MS), "<end>") << "a new connection is refused while cut";
  EXPECT_LT(accept_within(f.target, 200), 0) << "nothing reached the target";
  close(c);
  f.relay.set_mode(RelayMode::OPEN);
  ASSERT_TRUE(f.connect_pair(&a, &b)) << "healed: connections pass again";
  say(a, "again");
  EXPECT_EQ(read_within(b, WAIT_MS), "again");
  close(a);
  close(b);
}

// A half-cut in either direction: the cut direction's bytes vanish, the other's pass; healing drops the connection
// (its stream lost bytes) while a fresh one works.
TEST(BankChaosRelay, HalfCutPassesOneDirectionAndHealDropsTheConnection) {
  for (RelayMode mode : {RelayMode::FORWARD_ONLY, RelayMode::BACKWARD_ONLY}) {
    SCOPED_TRACE(mode == RelayMode::FORWARD_ONLY ? "forward only" : "backward only");
    RelayFixture f;
    int a = -1, b = -1;
    ASSERT_TRUE(f.connect_pair(&a, &b));
    f.relay.set_mode(mode);
    say(a, "up");
    say(b, "down");
    bool forward = mode == RelayMode::FORWARD_ONLY;
    EXPECT_EQ(read_within(forward ? b : a, WAIT_MS), forward ? "up" : "down");
    EXPECT_EQ(read_within(forward ? a : b, 300), "") << "the cut direction delivers nothing";
    f.relay.set_mode(RelayMode::OPEN);
    EXPECT_EQ(read_within(a, WAIT_MS), "<end>");
    EXPECT_EQ(read_within(b, WAIT_MS), "<end>");
    close(a);
    close(b);
    ASSERT_TRUE(f.connect_pair(&a, &b));
    say(b, "fresh");
    EXPECT_EQ(read_within(a, WAIT_MS), "fresh");
    close(a);
    close(b);
  }
}

}  // namespace
