// The daemon's log sink targets: refused target texts with their one-line messages, a file target that survives a
// failed switch and is reopened after a rotation, a TCP target on loopback, and syslog closed before a new target.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "foundation/ledger_log.h"
#include "programs/obridbd/obridbd_log_sink.h"
#include "programs/programs_test_support.h"
#include "support/test_temp_dir.h"

namespace {

using programtest::slurp;
using programtest::StderrCapture;

// Every test starts and ends on the standard-error target with INFO lines on.
class LogSink : public ::testing::Test {
 protected:
  void SetUp() override {
    ledger_log_configure(LOG_LEVEL_INFO, LOG_FORMAT_PLAIN);
    ledger_log_throttle_set_window_ns(0);
    ASSERT_EQ(obridbd_open_log_sink("stderr"), 0);
  }
  void TearDown() override {
    EXPECT_EQ(obridbd_open_log_sink(""), 0);
    ledger_log_throttle_set_window_ns(1000000000ULL);
    ledger_log_configure(LOG_LEVEL_ERROR, LOG_FORMAT_PLAIN);
  }
  test_support::TempDir dir{"log-sink"};
};

TEST_F(LogSink, RefusedTargetsPrintOneLineAndAnswerMinusOne) {
  const std::string expected = "log_sink tcp: expected tcp:HOST:PORT or tcp:[IPv6]:PORT: ";
  struct Case {
    const char* target;
    std::string message;
  };
  const Case cases[] = {
      {"tcp:", expected + "tcp:\n"},
      {"tcp:[]:5140", expected + "tcp:[]:5140\n"},
      {"tcp:[::1]5140", expected + "tcp:[::1]5140\n"},
      {"tcp:[::1", expected + "tcp:[::1\n"},
      {"tcp::5140", expected + "tcp::5140\n"},
      {"tcp:host:", expected + "tcp:host:\n"},
      {"tcp:host:0", expected + "tcp:host:0\n"},
      {"tcp:host:65536", expected + "tcp:host:65536\n"},
      {"tcp:host:12ab", expected + "tcp:host:12ab\n"},
      {"tcp:host:0000000000000001", expected + "tcp:host:0000000000000001\n"},  // 16 characters of port
      {"TCP:host:1", "log_sink unsupported scheme: TCP:host:1\n"},
      {"udp:host:1", "log_sink unsupported scheme: udp:host:1\n"},
      {"syslog:local8", "log_sink syslog: unknown facility: local8\n"},
      {"syslog:", "log_sink syslog: unknown facility: \n"},
      {"file:/nonexistent-dir/x.log", "log_sink open failed: /nonexistent-dir/x.log: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    StderrCapture capture;
    EXPECT_EQ(obridbd_open_log_sink(c.target), -1) << c.target;
    EXPECT_EQ(capture.text(), c.message) << c.target;
  }
}

TEST_F(LogSink, FileTargetSurvivesAFailedSwitchAndIsReopenedAfterARotation) {
  std::string path = dir.file("node.log");
  std::string target = "file:" + path;
  ASSERT_EQ(obridbd_open_log_sink(target.c_str()), 0);
  ledger_log_message(LOG_LEVEL_INFO, "test", "first_line", "first");
  {
    StderrCapture capture;
    EXPECT_EQ(obridbd_open_log_sink("file:/nonexistent-dir/x.log"), -1);
    EXPECT_EQ(obridbd_open_log_sink("tcp:host:0"), -1);
  }
  ledger_log_message(LOG_LEVEL_INFO, "test", "second_line", "second");
  std::string before = slurp(path);
  EXPECT_NE(before.find("first"), std::string::npos) << before;
  EXPECT_NE(before.find("second"), std::string::npos) << "the failed switches kept the file: " << before;

  // An external rotation moves the file away; the reopen lands new lines in a new file at the same path.
  std::string rotated = dir.file("node.log.1");
  ASSERT_EQ(rename(path.c_str(), rotated.c_str()), 0);
  obridbd_reopen_log_sink(target.c_str());
  ledger_log_message(LOG_LEVEL_INFO, "test", "third_line", "third");
  std::string old_file = slurp(rotated);
  std::string new_file = slurp(path);
  EXPECT_EQ(old_file, before) << "the rotated file keeps exactly its completed lines";
  EXPECT_NE(new_file.find("log sink reopened (SIGHUP): " + target), std::string::npos) << new_file;
  EXPECT_NE(new_file.find("third"), std::string::npos) << new_file;

  // Back to standard error: the file gets nothing more.
  ASSERT_EQ(obridbd_open_log_sink("stderr"), 0);
  {
    StderrCapture capture;
    ledger_log_message(LOG_LEVEL_INFO, "test", "fourth_line", "fourth");
    EXPECT_NE(capture.text().find("fourth"), std::string::npos);
  }
  EXPECT_EQ(slurp(path), new_file);
}

TEST_F(LogSink, ReopenTouchesOnlyFileAndTcpTargetsAndReportsAFailure) {
  std::string path = dir.file("node.log");
  std::string target = "file:" + path;
  ASSERT_EQ(obridbd_open_log_sink(target.c_str()), 0);
  // "stderr" and "syslog:" texts leave the live file target alone.
  obridbd_reopen_log_sink("stderr");
  obridbd_reopen_log_sink("syslog:daemon");
  obridbd_reopen_log_sink("");
  ledger_log_message(LOG_LEVEL_INFO, "test", "still_file", "still in the file");
  EXPECT_NE(slurp(path).find("still in the file"), std::string::npos);
  EXPECT_EQ(slurp(path).find("reopen"), std::string::npos);
  // A reopen that fails is logged at ERROR on the target still live.
  std::string missing = "file:" + dir.file("gone/node.log");
  {
    StderrCapture capture;
    obridbd_reopen_log_sink(missing.c_str());
  }
  EXPECT_NE(slurp(path).find("log sink reopen failed: " + missing), std::string::npos) << slurp(path);
}

// A listening loopback socket on an ephemeral port.
int listen_loopback(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0) return -1;
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

TEST_F(LogSink, TcpTargetCarriesLinesAndARefusedConnectKeepsThePreviousTarget) {
  uint16_t port = 0;
  int listener = listen_loopback(&port);
  ASSERT_GE(listener, 0);
  std::string target = "tcp:127.0.0.1:" + std::to_string(port);
  ASSERT_EQ(obridbd_open_log_sink(target.c_str()), 0);
  int peer = accept(listener, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  ledger_log_message(LOG_LEVEL_INFO, "test", "over_tcp", "line over tcp");
  std::string got;
  char buf[1024];
  for (int reads = 0; reads < 64 && got.find("line over tcp") == std::string::npos; reads++) {
    ssize_t n = recv(peer, buf, sizeof buf, 0);  // blocking: the line was sent before the call returned
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  EXPECT_NE(got.find("line over tcp"), std::string::npos) << got;

  // A port nobody listens on: connect refused, the socket target stays live.
  uint16_t closed_port = 0;
  int closed = listen_loopback(&closed_port);
  ASSERT_GE(closed, 0);
  close(closed);
  std::string refused = "tcp:127.0.0.1:" + std::to_string(closed_port);
  {
    StderrCapture capture;
    EXPECT_EQ(obridbd_open_log_sink(refused.c_str()), -1);
    EXPECT_EQ(capture.text(),
              "log_sink tcp: connect failed for 127.0.0.1:" + std::to_string(closed_port) + ": Connection refused\n");
  }
  ledger_log_message(LOG_LEVEL_INFO, "test", "still_tcp", "still over tcp");
  got.clear();
  for (int reads = 0; reads < 64 && got.find("still over tcp") == std::string::npos; reads++) {
    ssize_t n = recv(peer, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  EXPECT_NE(got.find("still over tcp"), std::string::npos) << got;

  // Switching away closes the socket: the peer reads end of file.
  ASSERT_EQ(obridbd_open_log_sink("stderr"), 0);
  ssize_t n = 0;
  for (int reads = 0; reads < 64; reads++) {
    n = recv(peer, buf, sizeof buf, 0);
    if (n <= 0) break;
  }
  EXPECT_EQ(n, 0);
  close(peer);
  close(listener);
}

// Opening a new target first closes syslog and turns the logger's syslog output off; otherwise syslog, which takes
// precedence in the logger, would swallow the file's lines.
TEST_F(LogSink, SyslogIsClosedBeforeTheNextTarget) {
  ASSERT_EQ(obridbd_open_log_sink("syslog:local0"), 0);
  std::string path = dir.file("after-syslog.log");
  std::string target = "file:" + path;
  ASSERT_EQ(obridbd_open_log_sink(target.c_str()), 0);
  ledger_log_message(LOG_LEVEL_INFO, "test", "after_syslog", "after syslog");
  EXPECT_NE(slurp(path).find("after syslog"), std::string::npos);
  // A refused target still closes syslog first.
  ASSERT_EQ(obridbd_open_log_sink("syslog:user"), 0);
  {
    StderrCapture capture;
    EXPECT_EQ(obridbd_open_log_sink("syslog:local9"), -1);
    ledger_log_message(LOG_LEVEL_INFO, "test", "after_refused", "after the refused target");
    EXPECT_NE(capture.text().find("after the refused target"), std::string::npos);
  }
}

}  // namespace
