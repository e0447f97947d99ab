// server_read_frame, the frame read of a connection thread for callers without a server: pipelined frames come
// back whole and in order, and every header a connection refuses is refused here too (a foreign version with the
// answer in its own version), as is a payload past CONN_BUF and a stream cut inside a frame.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "foundation/ledger_wire.h"
#include "server/ledger_server.h"
#include "server_test_support.h"

namespace {

// The stream written into one end of a socket pair and half-closed; the other end is read.
struct Stream {
  int client_end = -1, server_end = -1;
  explicit Stream(const std::vector<uint8_t>& bytes) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    client_end = fds[0];
    server_end = fds[1];
    EXPECT_EQ(write(client_end, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    shutdown(client_end, SHUT_WR);
  }
  ~Stream() {
    close(client_end);
    close(server_end);
  }
};

std::vector<uint8_t> join(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(ServerReadFrame, PipelinedFramesThenEndOfStream) {
  std::vector<uint8_t> payload = servertest::u32s({7, 8, 9});
  Stream s(join(servertest::frame(MSG_PING), servertest::frame(MSG_LIST_ACCOUNTS, payload)));
  std::vector<uint8_t> buf(CONN_BUF);
  WireHeader h{};
  ASSERT_EQ(server_read_frame(s.server_end, &h, buf.data(), 1000), 0);
  EXPECT_EQ(h.msg_type, MSG_PING);
  EXPECT_EQ(h.payload_len, 0u);
  ASSERT_EQ(server_read_frame(s.server_end, &h, buf.data(), 1000), 0);
  EXPECT_EQ(h.msg_type, MSG_LIST_ACCOUNTS);
  ASSERT_EQ(h.payload_len, payload.size());
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + h.payload_len), payload);
  EXPECT_EQ(server_read_frame(s.server_end, &h, buf.data(), 1000), -1);
}

TEST(ServerReadFrame, RefusedHeaders) {
  std::vector<uint8_t> buf(CONN_BUF);
  WireHeader h{};
  {
    std::vector<uint8_t> compressed = servertest::frame(MSG_PING, {}, WIRE_FLAG_COMPRESSED);
    Stream s(compressed);
    EXPECT_EQ(server_read_frame(s.server_end, &h, buf.data(), 1000), -1);
  }
  {
    std::vector<uint8_t> bad_magic = servertest::frame(MSG_PING);
    bad_magic[0] ^= 0xFF;
    Stream s(bad_magic);
    EXPECT_EQ(server_read_frame(s.server_end, &h, buf.data(), 1000), -1);
  }
  {
    // Past CONN_BUF: refused from the header alone, before any payload byte.
    std::vector<uint8_t> oversized = servertest::frame(MSG_TRANSFER_BATCH);
    WireHeader big;
    wire_header_decode(oversized.data(), &big);
    big.payload_len = CONN_BUF + 1;
    wire_header_encode(&big, oversized.data());
    Stream s(oversized);
    EXPECT_EQ(server_read_frame(s.server_end, &h, buf.data(), 1000), -1);
  }
  {
    std::vector<uint8_t> cut = servertest::frame(MSG_LIST_ACCOUNTS, servertest::u32s({1, 2}));
    cut.resize(cut.size() - 3);
    Stream s(cut);
    EXPECT_EQ(server_read_frame(s.server_end, &h, buf.data(), 1000), -1);
  }
}

TEST(ServerReadFrame, ForeignVersionIsAnsweredInItsOwnVersion) {
  std::vector<uint8_t> old = servertest::frame(MSG_PING);
  old[WIRE_OFF_VERSION] = WIRE_VERSION - 1;
  Stream s(old);
  std::vector<uint8_t> buf(CONN_BUF);
  WireHeader h{};
  EXPECT_EQ(server_read_frame(s.server_end, &h, buf.data(), 1000), -1);
  uint8_t reply[512];
  ssize_t got = recv(s.client_end, reply, sizeof(reply), MSG_DONTWAIT);
  ASSERT_GE(got, ssize_t(WIRE_HEADER_SIZE));
  WireHeader answer;
  wire_header_decode(reply, &answer);
  EXPECT_EQ(answer.version, WIRE_VERSION - 1);
  EXPECT_EQ(answer.msg_type, MSG_REPLY_ERROR);
  ASSERT_EQ(uint64_t(answer.payload_len) + WIRE_HEADER_SIZE, uint64_t(got));
  EXPECT_EQ(answer.crc, wire_crc32(reply, reply + WIRE_HEADER_SIZE, answer.payload_len));
}

}  // namespace
