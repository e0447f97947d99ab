// Sync helpers: the observer is called before and after each sync with the right kind, a veto fails the
// sync with EIO before it runs, and bad kinds or paths fail with errno instead of syncing something else.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "foundation/ledger_durable.h"
#include "support/test_temp_dir.h"

namespace {

// Checks the sync and transfer helpers against real descriptors. The Durable fixture opens a
// scratch file and points the global observer at record_call, which logs calls into g_calls and
// refuses a sync while g_veto is set. Tests then compare the log, return value and errno. The
// transfer tests use no fixture: one pushes data through a pipe between two threads, the other
// uses a file at chosen offsets.
struct Call {
  int fd;
  int kind;
  int phase;
};
std::vector<Call> g_calls;
bool g_veto = false;
int record_call(int fd, int kind, int phase) {
  g_calls.push_back({fd, kind, phase});
  // Only the before-call can veto; an after-call returns 0 even while g_veto is set.
  return (g_veto && phase == LEDGER_SYNC_PHASE_BEFORE) ? -5 : 0;
}

class Durable : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log and veto flag are globals that outlive a fixture, so each test must start by
    // resetting them.
    g_calls.clear();
    g_veto = false;
    scratch_ = std::make_unique<test_support::TempDir>("odb-durable");
    dir_ = scratch_->path;
    fd_ = open((dir_ + "/file").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd_, 0);
    g_ledger_sync_observer = record_call;
  }
  void TearDown() override {
    g_ledger_sync_observer = nullptr;
    close(fd_);
    scratch_.reset();
  }
  std::unique_ptr<test_support::TempDir> scratch_;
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
    // A successful call need not clear errno, so zeroing it keeps a stale EIO from satisfying the
    // check below.
    errno = 0;
    EXPECT_EQ(ledger_sync_fd(fd_, kind), -1);
    EXPECT_EQ(errno, EIO);
    ASSERT_EQ(g_calls.size(), 1u) << "no after-call for a sync that did not run";
  }
}

TEST_F(Durable, FailuresAreReportedWithErrno) {
  // With no observer installed, a veto cannot be the source of these errors.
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

namespace {

// A pipe holds far less than a mebibyte, so both sides only get there through partial transfers.
TEST(DurableTransfers, WholeReadsAndWritesLoopOverPartialTransfersAndStopAtEndOfFile) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::vector<uint8_t> sent(1 << 20);
  // i * 7 alone repeats every 256 bytes; the shifted term changes the pattern per 4096-byte block,
  // so byte 0 is 0 but byte 4096 is 1, and a lost or swapped block shows up.
  for (size_t i = 0; i < sent.size(); i++) sent[i] = uint8_t(i * 7 + (i >> 12));
  int write_rc = -2;
  // Writing needs its own thread: a full pipe blocks the writer until this thread reads.
  std::thread writer([&] {
    write_rc = ledger_write_full(fds[1], sent.data(), sent.size());
    close(fds[1]);
  });
  // The 100 spare bytes keep the reader asking after all data has arrived, so only end of file can
  // finish it.
  std::vector<uint8_t> got(sent.size() + 100);
  ssize_t n = ledger_read_full(fds[0], got.data(), got.size());
  // Joining first makes write_rc safe to read here.
  writer.join();
  close(fds[0]);
  EXPECT_EQ(write_rc, 0);
  ASSERT_EQ(n, ssize_t(sent.size()));  // short only because the writer closed
  got.resize(sent.size());
  EXPECT_EQ(got, sent);
}

TEST(DurableTransfers, PositionedTransfersAndErrors) {
  test_support::TempDir scratch("odb-transfer");
  std::string path = scratch.file("f");
  int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  const char text[] = "0123456789";
  // Writing at 4096 in an empty file leaves bytes 0 to 4095 as a hole.
  ASSERT_EQ(ledger_pwrite_full(fd, text, 10, 4096), 0);
  char back[16] = {};
  EXPECT_EQ(ledger_pread_full(fd, back, sizeof(back), 4096), 10);  // the file ends after 10 bytes
  EXPECT_EQ(std::string(back, 10), "0123456789");
  EXPECT_EQ(ledger_pread_full(fd, back, 4, 0), 4);  // the hole reads as zeros
  EXPECT_EQ(back[0], 0);
  close(fd);
  errno = 0;
  // fd still holds the closed descriptor's number, and nothing has reopened it since.
  EXPECT_EQ(ledger_write_full(fd, text, 10), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(ledger_pread_full(fd, back, 4, 0), -1);
}

}  // namespace
