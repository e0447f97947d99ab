// The live audit stream: subscribers get the file's bytes exactly, a subscriber that stops reading is dropped
// without delaying the log, and the socket's setup refuses what it cannot serve.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "security/audit_test_support.h"

namespace {

using audittest::AuditDir;

int connect_to(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  if (fd >= 0 && connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

uint32_t subscribers(AuditLogState* log) {
  std::lock_guard<std::mutex> hold(log->stream.lock);
  return log->stream.count;
}

// Waits (bounded, 5 s) until the accept thread holds `want` subscribers.
bool wait_subscribers(AuditLogState* log, uint32_t want) {
  for (int i = 0; i < 5000 && subscribers(log) != want; i++)
    usleep(1000);
  return subscribers(log) == want;
}

// Reads from fd until `out` holds `want` bytes, the peer closes, or 5 s pass without data.
void read_until(int fd, std::string* out, size_t want) {
  char buf[65536];
  while (out->size() < want) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return;
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0) return;
    out->append(buf, size_t(n));
  }
}

TEST(AuditStream, SubscribersGetTheFileBytesAndAStalledOneIsDropped) {
  AuditDir a;
  std::string sock = a.dir.file("audit.sock");
  char err[256] = {};
  ASSERT_EQ(audit_log_open_stream(&a.log, sock.c_str(), err, sizeof(err)), 0) << err;
  struct stat st;
  ASSERT_EQ(stat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int reader = connect_to(sock), stalled = connect_to(sock);
  ASSERT_GE(reader, 0);
  ASSERT_GE(stalled, 0);
  ASSERT_TRUE(wait_subscribers(&a.log, 2));
  // Rounds of appends, each drained by the reader before the next, so only the stalled one's buffer fills.
  std::string got;
  std::string principal(200, 'p');
  for (int round = 0; round < 2000 && subscribers(&a.log) == 2; round++) {
    for (int i = 0; i < 50; i++)
      ASSERT_EQ(a.append(principal.c_str()), 0);
    read_until(reader, &got, a.text().size());
  }
  EXPECT_EQ(subscribers(&a.log), 1u) << "the stalled subscriber is dropped once its buffer is full";
  for (int i = 0; i < 10; i++)
    ASSERT_EQ(a.append(), 0);
  std::string file = a.text();
  read_until(reader, &got, file.size());
  EXPECT_TRUE(got == file) << "the reader holds every line, byte for byte";
  std::string partial;
  read_until(stalled, &partial, SIZE_MAX);  // what it was sent, then the close
  EXPECT_LT(partial.size(), file.size());
  EXPECT_EQ(file.compare(0, partial.size(), partial), 0) << "the dropped one got a prefix of the file";
  EXPECT_EQ(a.verify(), "ok");

  audit_log_close_stream(&a.log);
  EXPECT_NE(access(sock.c_str(), F_OK), 0) << "the socket file goes with the stream";
  char byte;
  EXPECT_EQ(read(reader, &byte, 1), 0) << "subscribers are closed";
  EXPECT_EQ(a.append(), 0) << "the log goes on without its stream";
  close(reader);
  close(stalled);
}

TEST(AuditStream, TheStreamRefusesWhatItCannotServe) {
  AuditDir closed(false);
  char err[256] = {};
  EXPECT_EQ(audit_log_open_stream(&closed.log, closed.dir.file("s").c_str(), err, sizeof(err)), -1);
  EXPECT_STREQ(err, "stream requires an open audit log");

  AuditDir a;
  std::string too_long = "/tmp/" + std::string(103, 's');  // 108 bytes
  EXPECT_EQ(audit_log_open_stream(&a.log, too_long.c_str(), err, sizeof(err)), -1);
  EXPECT_EQ(std::string(err), "UDS path '" + too_long + "' too long (max 107)");
  std::string no_dir = a.dir.file("none/audit.sock");
  EXPECT_EQ(audit_log_open_stream(&a.log, no_dir.c_str(), err, sizeof(err)), -1);
  EXPECT_EQ(std::string(err), "bind '" + no_dir + "' failed: " + strerror(ENOENT));
  EXPECT_EQ(a.log.stream.fd, -1);

  // A file already at the path is replaced; closing the log closes the stream first.
  std::string sock = a.dir.file("audit.sock");
  audittest::write_file(sock, "stale");
  ASSERT_EQ(audit_log_open_stream(&a.log, sock.c_str(), err, sizeof(err)), 0) << err;
  int sub = connect_to(sock);
  ASSERT_GE(sub, 0);
  ASSERT_TRUE(wait_subscribers(&a.log, 1));
  audit_log_close(&a.log);
  EXPECT_NE(access(sock.c_str(), F_OK), 0);
  char byte;
  EXPECT_EQ(read(sub, &byte, 1), 0);
  close(sub);
}

}  // namespace
