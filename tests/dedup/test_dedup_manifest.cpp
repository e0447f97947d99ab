// Shard manifest: replay, torn-tail trim, corrupt records, orphan sweep, failed appends rolled back, and a
// process killed at every sync point of a stream of appends reopening with every synced record.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dedup/ledger_dedup_manifest.h"
#include "dedup/ledger_dedup_run.h"
#include "dedup_test_support.h"
#include "foundation/ledger_durable.h"
#include "foundation/ledger_log.h"

using dedup_test::TempDir;

namespace {

std::vector<std::string> g_lines;
void capture(int, const char*, const char* event, const char* message) {
  g_lines.push_back(std::string(event) + ": " + message);
}
struct LogCapture {
  LogCapture() {
    g_lines.clear();
    ledger_log_throttle_set_window_ns(0);
    ledger_log_set_capture(capture);
  }
  ~LogCapture() { ledger_log_set_capture(nullptr); }
  bool has(const std::string& text) const {
    for (const auto& l : g_lines) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

RunManifestLive live(uint64_t id, uint64_t max_seq = 0) { return RunManifestLive{id, id * 10, 1, max_seq, 0}; }

void touch(const std::string& path) {
  int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
}

TEST(DedupManifest, AddRemoveReplayAndIds) {
  TempDir dir;
  ShardManifest* m = nullptr;
  ASSERT_EQ(dedup_manifest_open(dir.path.c_str(), &m), 0);
  EXPECT_EQ(dedup_manifest_next_run_id(m), 1u);
  RunManifestLive a = live(7, 50), b = live(9, 40);
  ASSERT_EQ(dedup_manifest_add(m, &a), 0);
  ASSERT_EQ(dedup_manifest_add(m, &b), 0);
  ASSERT_EQ(dedup_manifest_remove(m, 7), 0);
  ASSERT_EQ(dedup_manifest_remove(m, 123), 0);  // never added: accepted, changes nothing
  EXPECT_EQ(dedup_manifest_live_count(m), 1u);
  EXPECT_EQ(dedup_manifest_live(m, 0)->run_id, 9u);
  EXPECT_EQ(dedup_manifest_live(m, 1), nullptr);
  EXPECT_EQ(dedup_manifest_next_run_id(m), 10u);
  EXPECT_EQ(dedup_manifest_max_seq(m), 40u);
  EXPECT_EQ(dedup_manifest_reserve_run_id(m), 10u);
  EXPECT_EQ(dedup_manifest_reserve_run_id(m), 11u);
  // One append for an output and its inputs.
  RunManifestLive c = live(12, 70), d = live(13, 80);
  ASSERT_EQ(dedup_manifest_add(m, &c), 0);
  uint64_t inputs[] = {9, 12};
  ASSERT_EQ(dedup_manifest_apply(m, &d, inputs, 2), 0);
  EXPECT_EQ(dedup_manifest_apply(m, nullptr, nullptr, 0), 0);
  char path[700];
  ASSERT_EQ(dedup_manifest_run_path(m, 5, path, sizeof(path)), 0);
  EXPECT_EQ(std::string(path), dir.path + "/run-000000000005.sst");
  dedup_manifest_close(m);
  struct stat st;
  ASSERT_EQ(stat(dir.file("MANIFEST").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 8 * 48);

  ASSERT_EQ(dedup_manifest_open(dir.path.c_str(), &m), 0);
  EXPECT_EQ(dedup_manifest_live_count(m), 1u);
  EXPECT_EQ(dedup_manifest_live(m, 0)->run_id, 13u);
  EXPECT_EQ(dedup_manifest_live(m, 0)->entry_count, 130u);
  EXPECT_EQ(dedup_manifest_next_run_id(m), 14u);  // reserved ids do not survive
  dedup_manifest_close(m);
  dedup_manifest_close(nullptr);
}

TEST(DedupManifest, TornTailIsTrimmed) {
  TempDir dir;
  LogCapture logs;
  ShardManifest* m = nullptr;
  ASSERT_EQ(dedup_manifest_open(dir.path.c_str(), &m), 0);
  RunManifestLive a = live(1), b = live(2);
  ASSERT_EQ(dedup_manifest_add(m, &a), 0);
  ASSERT_EQ(dedup_manifest_add(m, &b), 0);
  dedup_manifest_close(m);
  int fd = open(dir.file("MANIFEST").c_str(), O_WRONLY | O_APPEND);
  ASSERT_EQ(write(fd, "DMAN", 4), 4);
  close(fd);
  ASSERT_EQ(dedup_manifest_open(dir.path.c_str(), &m), 0);
  EXPECT_EQ(dedup_manifest_live_count(m), 2u);
  EXPECT_TRUE(logs.has("dedup_manifest_tail_trimmed"));
  EXPECT_TRUE(logs.has("trimmed a torn 4-byte tail"));
  dedup_manifest_close(m);
  struct stat st;
  ASSERT_EQ(stat(dir.file("MANIFEST").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 96);
}

TEST(DedupManifest, CorruptRecordRefusesTheOpen) {
  TempDir dir;
  LogCapture logs;
  ShardManifest* m = nullptr;
  ASSERT_EQ(dedup_manifest_open(dir.path.c_str(), &m), 0);
  for (uint64_t id = 1; id <= 3; id++) {
    RunManifestLive a = live(id);
    ASSERT_EQ(dedup_manifest_add(m, &a), 0);
  }
  dedup_manifest_close(m);
  int fd = open(dir.file("MANIFEST").c_str(), O_RDWR);
  uint8_t byte = 0;
  ASSERT_EQ(pread(fd, &byte, 1, 48 + 20), 1);
  byte ^= 1;
  ASSERT_EQ(pwrite(fd, &byte, 1, 48 + 20), 1);
  close(fd);
  EXPECT_EQ(dedup_manifest_open(dir.path.c_str(), &m), -1);
  EXPECT_TRUE(logs.has("manifest record at offset 48 failed validation"));
}

TEST(DedupManifest, OrphanSweepTable) {
  TempDir dir;
  ShardManifest* m = nullptr;
  ASSERT_EQ(dedup_manifest_open(dir.path.c_str(), &m), 0);
  RunManifestLive a = live(3);
  ASSERT_EQ(dedup_manifest_add(m, &a), 0);
  dedup_manifest_close(m);
  struct Case {
    const char* name;
    bool removed;
  };
  const Case cases[] = {
      {"run-000000000005.sst", true},
      {"run-5.sst", true},
      {"run-000000000003.sst", false},  // live
      {"run-3.sst", false},             // the same live id
      {"run-00000000000a.sst", false},
      {"run-000000000005.sst.tmp", false},
      {"run-.sst", false},
      {"run-99999999999999999999.sst", false},  // does not fit 64 bits
      {"other.sst", false},
  };
  for (const Case& c : cases) touch(dir.file(c.name));
  ASSERT_EQ(dedup_manifest_open(dir.path.c_str(), &m), 0);
  for (const Case& c : cases) EXPECT_EQ(access(dir.file(c.name).c_str(), F_OK) != 0, c.removed) << c.name;
  dedup_manifest_close(m);
}

// A complete one-entry run file.
void write_run(const std::string& path) {
  PartitionEntry e{};
  e.id[0] = 1;
  e.seq = 5;
  e.phase = 1;
  ASSERT_EQ(dedup_run_write(path.c_str(), &e, 1), 0);
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Runs are written under a pending name and take their final name once recorded. The open accounts for every
// run file against the records before it changes anything: a complete final-name run that no record names means
// lost records and refuses the open, leaving every file (and a torn tail) as it was; otherwise removed runs,
// files that hold no run and pending runs never recorded go, and a recorded pending run gets its final name.
TEST(DedupManifest, RunFilesAreAccountedForBeforeAnythingChanges) {
  TempDir dir;
  ShardManifest* m = nullptr;
  ASSERT_EQ(dedup_manifest_open(dir.path.c_str(), &m), 0);
  RunManifestLive a = live(1), b = live(2), d = live(4);
  ASSERT_EQ(dedup_manifest_add(m, &a), 0);
  ASSERT_EQ(dedup_manifest_add(m, &b), 0);
  ASSERT_EQ(dedup_manifest_remove(m, 1), 0);
  ASSERT_EQ(dedup_manifest_add(m, &d), 0);
  char pending[700];
  ASSERT_EQ(dedup_manifest_pending_path(m, 4, pending, sizeof(pending)), 0);
  EXPECT_EQ(std::string(pending), dir.path + "/run-000000000004.pending");
  dedup_manifest_close(m);
  const std::string removed = dir.file("run-000000000001.sst"), live_run = dir.file("run-000000000002.sst"),
                    never_recorded = dir.file("run-000000000003.pending"),
                    recorded = dir.file("run-000000000004.pending"), no_run = dir.file("run-000000000009.sst"),
                    lost = dir.file("run-000000000007.sst");
  for (const std::string& f : {removed, live_run, never_recorded, recorded})
    write_run(f);
  touch(no_run);

  // A complete run the records do not name: refused, nothing touched.
  LogCapture logs;
  write_run(lost);
  int fd = open(dir.file("MANIFEST").c_str(), O_WRONLY | O_APPEND);
  ASSERT_EQ(write(fd, "DMAN", 4), 4);
  close(fd);
  EXPECT_EQ(dedup_manifest_open(dir.path.c_str(), &m), -1);
  EXPECT_TRUE(logs.has(dir.file("MANIFEST") + " does not name run 7, yet " + lost + " is a complete run file"));
  for (const std::string& f : {removed, live_run, never_recorded, recorded, no_run, lost})
    EXPECT_TRUE(exists(f)) << f;
  struct stat st;
  ASSERT_EQ(stat(dir.file("MANIFEST").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4 * 48 + 4);

  ASSERT_EQ(unlink(lost.c_str()), 0);
  ASSERT_EQ(dedup_manifest_open(dir.path.c_str(), &m), 0);
  EXPECT_EQ(dedup_manifest_live_count(m), 2u);
  dedup_manifest_close(m);
  for (const std::string& f : {removed, never_recorded, recorded, no_run})
    EXPECT_FALSE(exists(f)) << f;
  EXPECT_TRUE(exists(live_run));
  EXPECT_TRUE(exists(dir.file("run-000000000004.sst")));
  ASSERT_EQ(stat(dir.file("MANIFEST").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4 * 48);
}

std::atomic<int> g_fail_after{-1};
int failing_observer(int, int kind, int phase) {
  if (phase != 0 || kind != LEDGER_SYNC_FDATASYNC) return 0;
  return g_fail_after.fetch_sub(1) == 0 ? 1 : 0;
}

TEST(DedupManifest, FailedAppendIsRolledBack) {
  TempDir dir;
  ShardManifest* m = nullptr;
  ASSERT_EQ(dedup_manifest_open(dir.path.c_str(), &m), 0);
  RunManifestLive a = live(1), b = live(2);
  ASSERT_EQ(dedup_manifest_add(m, &a), 0);
  g_fail_after = 0;  // the append's sync fails, the truncation's sync succeeds
  g_ledger_sync_observer = failing_observer;
  EXPECT_EQ(dedup_manifest_add(m, &b), -1);
  g_ledger_sync_observer = nullptr;
  EXPECT_EQ(dedup_manifest_live_count(m), 1u);
  EXPECT_EQ(dedup_manifest_is_broken(m), 0);
  ASSERT_EQ(dedup_manifest_add(m, &b), 0);
  dedup_manifest_close(m);
  ASSERT_EQ(dedup_manifest_open(dir.path.c_str(), &m), 0);
  EXPECT_EQ(dedup_manifest_live_count(m), 2u);

  // When the rollback's sync fails too, the manifest refuses every further append.
  LogCapture logs;
  RunManifestLive c = live(3);
  g_fail_after = 0;
  g_ledger_sync_observer = [](int, int, int phase) { return phase == 0 ? 1 : 0; };
  EXPECT_EQ(dedup_manifest_add(m, &c), -1);
  g_ledger_sync_observer = nullptr;
  EXPECT_EQ(dedup_manifest_is_broken(m), 1);
  EXPECT_TRUE(logs.has("dedup_manifest_tail_unrepaired"));
  EXPECT_EQ(dedup_manifest_add(m, &c), -1);
  dedup_manifest_close(m);
  ASSERT_EQ(dedup_manifest_open(dir.path.c_str(), &m), 0);
  EXPECT_EQ(dedup_manifest_live_count(m), 2u);
  dedup_manifest_close(m);
}

std::atomic<int> g_kill_countdown{-1};
std::atomic<int> g_kill_phase{0};
int killing_observer(int, int kind, int phase) {
  if (kind == LEDGER_SYNC_FDATASYNC && phase == g_kill_phase.load() && g_kill_countdown.fetch_sub(1) == 0) {
    kill(getpid(), SIGKILL);
  }
  return 0;
}

// Adds 1..20 with a merge-style apply every fifth; killed before or after the k-th sync, the reopened manifest
// holds every record whose sync completed (and, after a kill before a sync, possibly the record being synced).
TEST(DedupManifest, KillAtEverySyncPointKeepsSyncedRecords) {
  for (int phase : {0, 1}) {
    for (int k = 0; k < 24; k += 3) {
      TempDir dir;
      { ShardManifest* m = nullptr; ASSERT_EQ(dedup_manifest_open(dir.path.c_str(), &m), 0); dedup_manifest_close(m); }
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ShardManifest* m = nullptr;
        if (dedup_manifest_open(dir.path.c_str(), &m) != 0) _exit(2);
        g_kill_phase = phase;
        g_kill_countdown = k;
        g_ledger_sync_observer = killing_observer;
        for (uint64_t id = 1; id <= 20; id++) {
          RunManifestLive a = live(id);
          if (id % 5 == 0) {
            uint64_t gone = id - 4;
            if (dedup_manifest_apply(m, &a, &gone, 1) != 0) _exit(3);
          } else if (dedup_manifest_add(m, &a) != 0) {
            _exit(3);
          }
        }
        _exit(0);
      }
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
      ASSERT_TRUE(killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;
      // Appends whose sync completed: k of them with a kill after the k-th sync's completion (phase 1 counts
      // the k+1-th sync), k before it.
      uint64_t synced = killed ? uint64_t(phase == 1 ? k + 1 : k) : 20;
      auto expected_live = [](uint64_t appends) {
        std::vector<uint64_t> ids;
        for (uint64_t id = 1; id <= appends; id++) {
          ids.push_back(id);
          if (id % 5 == 0) ids.erase(std::find(ids.begin(), ids.end(), id - 4));
        }
        std::sort(ids.begin(), ids.end());
        return ids;
      };
      ShardManifest* m = nullptr;
      ASSERT_EQ(dedup_manifest_open(dir.path.c_str(), &m), 0);
      std::vector<uint64_t> got;
      for (uint32_t i = 0; i < dedup_manifest_live_count(m); i++) got.push_back(dedup_manifest_live(m, i)->run_id);
      std::sort(got.begin(), got.end());
      // A kill before a sync may leave the record being synced in place: it was written whole.
      bool ok = got == expected_live(synced) || (killed && phase == 0 && got == expected_live(synced + 1));
      EXPECT_TRUE(ok) << "phase " << phase << " k " << k << " live " << got.size();
      EXPECT_GE(dedup_manifest_next_run_id(m), synced + 1);
      dedup_manifest_close(m);
    }
  }
}

}  // namespace
