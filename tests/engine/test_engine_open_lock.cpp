// The data-directory lock: one owner per directory, seen by other processes through a fresh descriptor, released
// by the kernel when the owner dies.
#include <sys/stat.h>

#include "engine/engine_open_test_support.h"

using namespace opentest;

namespace {

std::string lock_file(const TempDir& d) { return d.path + "/.obridb-dir.lock"; }

TEST(DataDirLock, AFreshDirectoryIsLockedAndNamesItsHolder) {
  TempDir d;
  std::string dir = d.path + "/data";  // not there yet: acquire creates it
  int fd = -7;
  char text[128] = "stale";
  ASSERT_EQ(DATA_DIR_LOCK_ACQUIRED, ledger_data_dir_lock_acquire(dir.c_str(), &fd, text, sizeof(text)));
  EXPECT_GE(fd, 0);
  EXPECT_STREQ("", text);
  EXPECT_EQ(pid_line(getpid()) + "\n", read_file(dir + "/.obridb-dir.lock"));
  // Another descriptor, even in this process, sees it held.
  int fd2 = -7;
  EXPECT_EQ(DATA_DIR_LOCK_HELD, ledger_data_dir_lock_acquire(dir.c_str(), &fd2, text, sizeof(text)));
  EXPECT_EQ(-1, fd2);
  EXPECT_EQ(pid_line(getpid()), text);
  EXPECT_EQ(1, ledger_data_dir_is_live(dir.c_str(), text, sizeof(text)));
  close(fd);
  EXPECT_EQ(0, ledger_data_dir_is_live(dir.c_str(), text, sizeof(text)));
  EXPECT_TRUE(exists(dir + "/.obridb-dir.lock"));  // the file is never deleted
}

TEST(DataDirLock, AnotherProcessIsRefusedUntilTheHolderIsKilled) {
  TempDir d;
  LockHolder holder;
  ASSERT_TRUE(holder.start(d.path));
  int fd = -7;
  char text[128] = {};
  EXPECT_EQ(DATA_DIR_LOCK_HELD, ledger_data_dir_lock_acquire(d.path.c_str(), &fd, text, sizeof(text)));
  EXPECT_EQ(-1, fd);
  EXPECT_EQ(pid_line(holder.pid), text);
  EXPECT_EQ(1, ledger_data_dir_is_live(d.path.c_str(), text, sizeof(text)));
  EXPECT_EQ(pid_line(holder.pid), text);
  holder.kill9();
  EXPECT_EQ(0, ledger_data_dir_is_live(d.path.c_str(), text, sizeof(text)));
  ASSERT_EQ(DATA_DIR_LOCK_ACQUIRED, ledger_data_dir_lock_acquire(d.path.c_str(), &fd, text, sizeof(text)));
  EXPECT_EQ(pid_line(getpid()) + "\n", read_file(lock_file(d)));  // the dead holder's longer or shorter line is gone
  close(fd);
}

TEST(DataDirLock, ASmallTextBufferTruncatesTheHolderLine) {
  TempDir d;
  LockHolder holder;
  ASSERT_TRUE(holder.start(d.path));
  int fd = -1;
  char text[5];
  EXPECT_EQ(DATA_DIR_LOCK_HELD, ledger_data_dir_lock_acquire(d.path.c_str(), &fd, text, sizeof(text)));
  EXPECT_STREQ("pid=", text);
  EXPECT_EQ(DATA_DIR_LOCK_HELD, ledger_data_dir_lock_acquire(d.path.c_str(), &fd, nullptr, 0));
}

TEST(DataDirLock, IsLiveOnADirectoryWithoutLockFileCreatesNothing) {
  TempDir d;
  char text[64] = "x";
  EXPECT_EQ(0, ledger_data_dir_is_live(d.path.c_str(), text, sizeof(text)));
  EXPECT_STREQ("", text);
  EXPECT_FALSE(exists(lock_file(d)));
  EXPECT_EQ(0, ledger_data_dir_is_live((d.path + "/missing").c_str(), text, sizeof(text)));
}

TEST(DataDirLock, BadArgumentsAndUnusableLockFiles) {
  TempDir d;
  // A lock path of exactly 600 bytes does not fit; 599 does.
  std::string long_dir = d.path + "/" + std::string(600 - d.path.size() - 1 - 1 - strlen(".obridb-dir.lock"), 'a');
  ASSERT_EQ(600u, long_dir.size() + 1 + strlen(".obridb-dir.lock"));
  int fd = -7;
  char text[128];
  EXPECT_EQ(-1, ledger_data_dir_lock_acquire(long_dir.c_str(), &fd, text, sizeof(text)));
  EXPECT_EQ(-1, fd);
  EXPECT_EQ(-1, ledger_data_dir_is_live(long_dir.c_str(), text, sizeof(text)));
  EXPECT_EQ(-1, ledger_data_dir_lock_acquire(d.path.c_str(), nullptr, text, sizeof(text)));
  EXPECT_EQ(-1, ledger_data_dir_lock_acquire("", &fd, text, sizeof(text)));
  EXPECT_EQ(-1, ledger_data_dir_lock_acquire(nullptr, &fd, text, sizeof(text)));
  EXPECT_EQ(-1, ledger_data_dir_is_live(nullptr, text, sizeof(text)));
  // A lock file that cannot be opened for writing is an error with the reason, never a silent success.
  ASSERT_EQ(0, mkdir(lock_file(d).c_str(), 0755));
  EXPECT_EQ(DATA_DIR_LOCK_ERROR, ledger_data_dir_lock_acquire(d.path.c_str(), &fd, text, sizeof(text)));
  EXPECT_EQ(-1, fd);
  EXPECT_NE(nullptr, strstr(text, "open ")) << text;
  EXPECT_NE(nullptr, strstr(text, ".obridb-dir.lock")) << text;
}

}  // namespace
