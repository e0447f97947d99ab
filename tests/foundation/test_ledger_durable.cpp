// Sync helpers: the observer is called before and after each sync with the right kind, a veto fails the
// sync with EIO before it runs, and bad kinds or paths fail with errno instead of syncing something else.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/ledger_durable.h"

namespace {

struct Call {
  int fd;
  int kind;
  int phase;
};
std::vector<Call> g_calls;
bool g_veto = false;
int record_call(int fd, int kind, int phase) {
  g_calls.push_back({fd, kind, phase});
  return (g_veto && phase == LEDGER_SYNC_PHASE_BEFORE) ? -5 : 0;
}

class Durable : public ::testing::Test {
 protected:
  void SetUp() override {
    g_calls.clear();
    g_veto = false;
    char tmpl[] = "/tmp/odb-durable-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fd_ = open((dir_ + "/file").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd_, 0);
    g_ledger_sync_observer = record_call;
  }
  void TearDown() override {
    g_ledger_sync_observer = nullptr;
    close(fd_);
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
  int fd_ = -1;
};

TEST_F(Durable, EachKindIsObservedBeforeAndAfterAndAVetoStopsIt) {
  for (int kind : {LEDGER_SYNC_FDATASYNC, LEDGER_SYNC_FSYNC}) {
    g_calls.clear();
    g_veto = false;
    ASSERT_EQ(ledger_sync_fd(fd_, kind), 0);
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[0].fd, fd_);
    EXPECT_EQ(g_calls[0].kind, kind);
    EXPECT_EQ(g_calls[0].phase, LEDGER_SYNC_PHASE_BEFORE);
    EXPECT_EQ(g_calls[1].kind, kind);
    EXPECT_EQ(g_calls[1].phase, LEDGER_SYNC_PHASE_AFTER);

    g_calls.clear();
    g_veto = true;
    errno = 0;
    EXPECT_EQ(ledger_sync_fd(fd_, kind), -1);
    EXPECT_EQ(errno, EIO);
    ASSERT_EQ(g_calls.size(), 1u) << "no after-call for a sync that did not run";
  }
}

TEST_F(Durable, FailuresAreReportedWithErrno) {
  g_ledger_sync_observer = nullptr;
  struct Case {
    int fd;
    int kind;
    int expected_errno;
  } cases[] = {
      {fd_, 2, EINVAL},
      {fd_, -1, EINVAL},
      {-1, LEDGER_SYNC_FDATASYNC, EBADF},
      {-1, LEDGER_SYNC_FSYNC, EBADF},
  };
  for (const Case& c : cases) {
    errno = 0;
    EXPECT_EQ(ledger_sync_fd(c.fd, c.kind), -1);
    EXPECT_EQ(errno, c.expected_errno) << c.fd << "/" << c.kind;
  }
}

TEST_F(Durable, DirectorySyncIsAnObservedFullSync) {
  ASSERT_EQ(ledger_fsync_dir(dir_.c_str()), 0);
  ASSERT_EQ(g_calls.size(), 2u);
  EXPECT_EQ(g_calls[0].kind, LEDGER_SYNC_FSYNC);
  EXPECT_EQ(g_calls[1].phase, LEDGER_SYNC_PHASE_AFTER);

  g_veto = true;
  errno = 0;
  EXPECT_EQ(ledger_fsync_dir(dir_.c_str()), -1);
  EXPECT_EQ(errno, EIO);

  g_veto = false;
  errno = 0;
  EXPECT_EQ(ledger_fsync_dir((dir_ + "/absent").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(ledger_fsync_dir((dir_ + "/file").c_str()), -1) << "a file is not a directory";
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_EQ(ledger_fsync_dir(nullptr), -1);
}

}  // namespace
