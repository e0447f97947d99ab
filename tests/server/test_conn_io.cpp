// Connection I/O over a socket pair with 200 ms ticks: the idle limits, the frame deadline, the stop flag, the
// peer that stops reading, gathered sends, and the look-ahead for a complete buffered frame.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "foundation/ledger_status.h"
#include "server/ledger_server_internal.h"
#include "server_test_support.h"

namespace {

// Runs the receive, send and look-ahead functions on one end of a Unix socket pair while the test
// plays the peer on the other. Pair holds what such a connection needs: both descriptors, a
// client-mode server and a ConnIoContext with the two idle limits in milliseconds. Its constructor
// installs the context through conn_io_context_set, the way the limits reach the send functions,
// which take no context argument; receives are handed ctx directly. Tests that need the peer to
// act during a call use a thread, joined before the Pair goes away.
struct Pair {
  int server_end = -1, peer_end = -1;
  LedgerServer* server = server_create_mode(nullptr, 0, SERVER_MODE_CLIENT);
  ConnIoContext ctx{};
  Pair(uint32_t recv_idle_ms, uint32_t send_idle_ms) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    server_end = fds[0];
    peer_end = fds[1];
    // A blocked read or write returns after at most 200 ms. A 300 ms limit therefore passes
    // between two ticks, which is why the tests check elapsed time only from below.
    struct timeval tick = {0, 200000};
    setsockopt(server_end, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof(tick));
    setsockopt(server_end, SOL_SOCKET, SO_SNDTIMEO, &tick, sizeof(tick));
    ctx = ConnIoContext{
        server, recv_idle_ms, send_idle_ms, 1, server_end, nullptr, 0, -1, ledger_mono_ns(), 0, nullptr, 0, 0};
    conn_io_context_set(&ctx);
  }
  ~Pair() {
    // The context names server_end and the server, so it is withdrawn before either is released.
    conn_io_context_set(nullptr);
    close(server_end);
    close(peer_end);
    server_free(server);
  }
};

TEST(ConnIo, ReceiveIdleLimitDeadlineAndStop) {
  {
    Pair p(300, 0);
    uint8_t buf[8];
    uint64_t deadline = 0, first = 0, t0 = ledger_mono_ns();
    errno = 0;
    EXPECT_EQ(recv_exact(p.server_end, buf, 8, 0, &deadline, &first, &p.ctx), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_GE(ledger_mono_ns() - t0, 300000000ULL);
  }
  {
    // One byte every 100 ms keeps the receive alive past the idle limit; the frame is cut at its deadline.
    Pair p(300, 0);
    // Twelve bytes never fill the 24 asked for, and each 100 ms gap stays under the 300 ms idle
    // limit, so only the 700 ms frame deadline can end this receive.
    std::thread trickle([&] {
      for (int i = 0; i < 12; i++) {
        uint8_t b = uint8_t(i);
        if (write(p.peer_end, &b, 1) != 1) return;
        usleep(100000);
      }
    });
    uint8_t buf[24];
    uint64_t deadline = 0, first = 0;
    EXPECT_EQ(recv_exact(p.server_end, buf, 24, 700000000ULL, &deadline, &first, &p.ctx), -2);
    EXPECT_NE(first, 0u);
    // The deadline runs from the arrival of the first byte, not from the start of the call.
    EXPECT_EQ(deadline, first + 700000000ULL);
    trickle.join();
  }
  {
    Pair p(0, 0);
    p.server->conn_stop.store(1);
    uint8_t buf[4];
    uint64_t deadline = 0, first = 0;
    EXPECT_EQ(recv_exact(p.server_end, buf, 4, 0, &deadline, &first, &p.ctx), -3);
  }
  {
    Pair p(0, 0);
    close(p.peer_end);
    // Keeps the destructor from closing a descriptor number that may belong to something else by
    // then.
    p.peer_end = -1;
    uint8_t buf[4];
    uint64_t deadline = 0, first = 0;
    EXPECT_EQ(recv_exact(p.server_end, buf, 4, 0, &deadline, &first, &p.ctx), -1);  // end of stream
  }
}

TEST(ConnIo, APeerThatStopsReadingFailsTheSendAfterTheIdleLimit) {
  Pair p(0, 300);
  // With a small send buffer and nobody reading, 4 MiB cannot be absorbed, so the send has to
  // block.
  int small = 4096;
  setsockopt(p.server_end, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  std::vector<uint8_t> big(4 << 20, 0xAB);
  uint64_t t0 = ledger_mono_ns();
  errno = 0;
  EXPECT_EQ(send_exact(p.server_end, big.data(), uint32_t(big.size())), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_GE(ledger_mono_ns() - t0, 300000000ULL);
}

TEST(ConnIo, GatheredSendKeepsOrderAcrossPartialWrites) {
  Pair p(0, 0);
  std::vector<std::vector<uint8_t>> parts;
  std::vector<ConnIov> iov;
  std::vector<uint8_t> expect;
  for (int i = 0; i < 200; i++) {
    // Sizes run 1, 1920, 839 and so on, and each part is filled with its own index, so a lost,
    // repeated or swapped piece shows in the comparison.
    parts.emplace_back(size_t(1 + (i * 7919) % 3000), uint8_t(i));
    expect.insert(expect.end(), parts.back().begin(), parts.back().end());
  }
  for (auto& part : parts)
    iov.push_back(ConnIov{part.data(), uint32_t(part.size())});
  std::vector<uint8_t> got(expect.size());
  std::thread reader([&] {
    size_t off = 0;
    while (off < got.size()) {
      // Odd reads of at most 777 bytes drain the socket out of step with the part boundaries.
      ssize_t n = read(p.peer_end, got.data() + off, std::min<size_t>(777, got.size() - off));
      if (n <= 0) return;
      off += size_t(n);
    }
  });
  EXPECT_EQ(sendmsg_exact_iov(p.server_end, iov.data(), uint32_t(iov.size())), 0);
  reader.join();
  EXPECT_EQ(got, expect);
}

TEST(ConnIo, PeekTellsWhetherAWholeFrameIsBuffered) {
  Pair p(0, 0);
  std::vector<uint8_t> f = servertest::frame(MSG_PING);
  ASSERT_EQ(write(p.peer_end, f.data(), 23), 23);
  WireHeader h{};
  EXPECT_EQ(conn_peek_full_frame(p.server_end, &h), 0);
  ASSERT_EQ(write(p.peer_end, f.data() + 23, 1), 1);
  EXPECT_EQ(conn_peek_full_frame(p.server_end, &h), 1);
  EXPECT_EQ(h.msg_type, MSG_PING);
  std::vector<uint8_t> g = servertest::frame(MSG_GET_BALANCE, std::vector<uint8_t>(40, 1));
  uint8_t drain[24];
  ASSERT_EQ(read(p.server_end, drain, 24), 24);  // nothing was consumed by the peeks
  // The frame is 64 bytes, so 50 cover the header and 26 of the 40 payload bytes.
  ASSERT_EQ(write(p.peer_end, g.data(), 50), 50);
  EXPECT_EQ(conn_peek_full_frame(p.server_end, &h), 0);  // payload still short
  ASSERT_EQ(write(p.peer_end, g.data() + 50, g.size() - 50), ssize_t(g.size() - 50));
  EXPECT_EQ(conn_peek_full_frame(p.server_end, &h), 1);
  std::vector<uint8_t> bad = servertest::frame(MSG_PING);
  bad[4] = 3;  // a foreign version is never "complete"
  uint8_t rest[64];
  ASSERT_EQ(read(p.server_end, rest, g.size()), ssize_t(g.size()));
  ASSERT_EQ(write(p.peer_end, bad.data(), bad.size()), ssize_t(bad.size()));
  EXPECT_EQ(conn_peek_full_frame(p.server_end, &h), 0);
}

TEST(ConnIo, FrameReaderRefusesOversizedFramesUnlessAFabricAppendMayGrow) {
  Pair p(0, 0);
  WireHeader big{WIRE_MAGIC, WIRE_VERSION, MSG_APPEND_ENTRIES, WIRE_FLAG_FABRIC, 300000, 0, 0, 0};
  std::vector<uint8_t> bytes(WIRE_HEADER_SIZE + 300000, 5);
  wire_header_encode(&big, bytes.data());
  uint8_t* buf = static_cast<uint8_t*>(server_buf_resize(nullptr, 0, CONN_BUF));
  uint32_t cap = CONN_BUF;
  // The descriptor points at buf and cap, so growth can replace both; the final free relies on the
  // updated pair.
  ConnGrowDesc no_growth{&buf, &cap, nullptr, 0, 1, nullptr, nullptr};
  ASSERT_EQ(write(p.peer_end, bytes.data(), WIRE_HEADER_SIZE), ssize_t(WIRE_HEADER_SIZE));  // refused at its header
  WireHeader h{};
  uint64_t recv_ns = 0;
  EXPECT_EQ(conn_read_frame_grow(p.server_end, &h, buf, 0, &recv_ns, &p.ctx, &no_growth), -1);
  EXPECT_EQ(cap, CONN_BUF);
  Pair q(0, 0);
  ConnGrowDesc growth{&buf, &cap, nullptr, 1, 1, nullptr, nullptr};
  std::thread writer2([&] { servertest::Client::write_all(q.peer_end, bytes); });
  EXPECT_EQ(conn_read_frame_grow(q.server_end, &h, buf, 0, &recv_ns, &q.ctx, &growth), 0);
  EXPECT_EQ(cap, 300000u);
  // The last payload byte sits at index 299999 because the header is not stored in buf.
  EXPECT_EQ(buf[299999], 5);
  writer2.join();
  server_buf_free(buf, cap);
}

}  // namespace
