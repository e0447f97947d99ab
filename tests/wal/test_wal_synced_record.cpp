// The synced-through record is replaced whole: a failed or vetoed sync leaves the old record in place, and a
// crash at any sync of a write, followed by a power loss that may tear whatever was never synced, leaves a
// record the next open reads (the old one or the new one, never a torn mix).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "wal/wal.h"
#include "wal_test_support.h"

namespace {

using namespace waltest;

std::unique_ptr<NodeConfig> clustered_config(const std::string& dir) {
  auto config = make_config(dir);
  config->replica_count = 2;
  return config;
}

std::string record_path(const TempDir& dir) { return dir.wal_dir() + "/synced_through.dat"; }
std::string temp_path(const TempDir& dir) { return dir.wal_dir() + "/synced_through.dat.tmp"; }

std::vector<uint8_t> read_bytes(const std::string& path) {
  std::vector<uint8_t> out;
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return out;
  uint8_t buf[512];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0) out.insert(out.end(), buf, buf + n);
  close(fd);
  return out;
}

void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ((ssize_t)bytes.size(), write(fd, bytes.data(), bytes.size()));
  close(fd);
}

// Lane 0's seq in the record file, or -1 when the file is not a whole, valid record.
int64_t record_lane0(const std::string& path) {
  std::vector<uint8_t> b = read_bytes(path);
  uint64_t seqs[WAL_MAX_LANES];
  if (wal_synced_record_decode(b.data(), b.size(), nullptr, seqs) != 0) return -1;
  return int64_t(seqs[0]);
}

std::atomic<int> g_veto_countdown{-1};
int veto_nth_sync(int, int, int phase) {
  if (phase != LEDGER_SYNC_PHASE_BEFORE) return 0;
  return g_veto_countdown.load() >= 0 && g_veto_countdown.fetch_sub(1) == 0 ? 1 : 0;
}

struct ObserverReset {
  ~ObserverReset() { g_ledger_sync_observer = nullptr; }
};

// A veto at the temporary's sync leaves the old record and no temporary; a veto at the directory sync comes
// after the rename, so the new record is whole. Either way the advance fails and memory keeps the old value.
TEST(WalSyncedRecord, AVetoedSyncLeavesAWholeRecordAndMemoryUnchanged) {
  quiet_logs();
  ObserverReset reset;
  struct Case {
    int veto_at;  // 0: the temporary's data sync, 1: the directory sync
    int64_t want_on_disk;
  } cases[] = {{0, 5}, {1, 9}};
  for (const Case& c : cases) {
    TempDir dir;
    auto config = clustered_config(dir.path);
    WalPtr wal = open_wal(config.get());
    ASSERT_TRUE(wal);
    ASSERT_EQ(0, wal_synced_record_advance(wal.get(), 0, 5));
    ASSERT_EQ(5, record_lane0(record_path(dir)));
    g_veto_countdown = c.veto_at;
    g_ledger_sync_observer = veto_nth_sync;
    EXPECT_EQ(-1, wal_synced_record_advance(wal.get(), 0, 9)) << c.veto_at;
    g_ledger_sync_observer = nullptr;
    EXPECT_EQ(5u, wal_synced_through(wal.get(), 0)) << c.veto_at;
    EXPECT_EQ(c.want_on_disk, record_lane0(record_path(dir))) << c.veto_at;
    EXPECT_NE(0, access(temp_path(dir).c_str(), F_OK)) << c.veto_at;
    ASSERT_EQ(0, wal_synced_record_advance(wal.get(), 0, 9));
    EXPECT_EQ(9, record_lane0(record_path(dir)));
    EXPECT_EQ(WAL_SYNCED_RECORD_BYTES, read_bytes(record_path(dir)).size());
  }
}

// The child reports the inode of every file it syncs, then dies at the chosen sync.
std::atomic<int64_t> g_die_countdown{-1};
std::atomic<int> g_die_phase{0};
int g_report_fd = -1;
int report_and_die(int fd, int, int phase) {
  if (phase == LEDGER_SYNC_PHASE_AFTER) {
    struct stat st;
    if (fstat(fd, &st) == 0) {
      uint64_t ino = st.st_ino;
      if (write(g_report_fd, &ino, sizeof(ino)) != (ssize_t)sizeof(ino)) _exit(6);
    }
  }
  if (phase == g_die_phase.load() && g_die_countdown.fetch_sub(1) == 0) kill(getpid(), SIGKILL);
  return 0;
}

// A power loss keeps what was synced and may tear the rest. The record changed since the last run is torn
// (the new first 16 bytes with their crc, the old seqs after them) unless the inode it now names was synced
// after the change.
TEST(WalSyncedRecord, ACrashAtAnySyncOfAWriteNeverLeavesATornRecord) {
  for (int64_t countdown = 0; countdown < 2; countdown++) {
    for (int phase = 0; phase < 2; phase++) {
      quiet_logs();
      TempDir dir;
      auto config = clustered_config(dir.path);
      {
        WalPtr wal = open_wal(config.get());
        ASSERT_TRUE(wal);
        ASSERT_EQ(0, wal_synced_record_advance(wal.get(), 0, 5));
      }
      std::vector<uint8_t> before = read_bytes(record_path(dir));
      ASSERT_EQ(WAL_SYNCED_RECORD_BYTES, before.size());
      int fds[2];
      ASSERT_EQ(0, pipe(fds));
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        close(fds[0]);
        quiet_logs();
        WalState* wal = wal_state_alloc();
        if (open_from_config(wal, config.get()) != 0) _exit(3);
        g_report_fd = fds[1];
        g_die_phase = phase;
        g_die_countdown = countdown;
        g_ledger_sync_observer = report_and_die;
        wal_synced_record_advance(wal, 0, 9);
        wal_synced_record_advance(wal, 0, 12);
        _exit(0);
      }
      close(fds[1]);
      std::set<uint64_t> synced_inodes;
      uint64_t ino;
      while (read(fds[0], &ino, sizeof(ino)) == (ssize_t)sizeof(ino)) synced_inodes.insert(ino);
      close(fds[0]);
      int wstatus = 0;
      waitpid(pid, &wstatus, 0);
      ASSERT_TRUE(WIFSIGNALED(wstatus)) << countdown << "/" << phase << " exit " << WEXITSTATUS(wstatus);
      std::vector<uint8_t> after = read_bytes(record_path(dir));
      struct stat st;
      ASSERT_EQ(0, stat(record_path(dir).c_str(), &st));
      if (after != before && synced_inodes.count(st.st_ino) == 0) {
        std::vector<uint8_t> torn = after;
        torn.resize(before.size());
        for (size_t i = 16; i < torn.size(); i++) torn[i] = before[i];
        write_bytes(record_path(dir), torn);
      }
      WalPtr wal = open_wal(config.get());
      ASSERT_TRUE(wal) << "record torn by a crash at sync " << countdown << " phase " << phase;
      uint64_t seq = wal_synced_through(wal.get(), 0);
      EXPECT_TRUE(seq == 5 || seq == 9) << seq;
      if (countdown == 0) {
        EXPECT_EQ(5u, seq) << "nothing of the new record was published before its sync";
      }
    }
  }
}

}  // namespace
