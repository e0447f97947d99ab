// Crash tests of cluster_config.dat and cluster_raft.meta: a child process replaces the files again and again,
// acknowledging each completed write to its parent through a pipe, and is killed with SIGKILL at a chosen sync; the
// parent then cuts its files back to what a power loss would keep (the power-loss ledger) and reads them: each must
// decode, hold every acknowledged write, and be the last acknowledged record or the one in flight, nothing else.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "cluster/cluster_config_test_support.h"
#include "support/test_temp_dir.h"
#include "wal/wal_test_support.h"

namespace {

using namespace clustertest;

constexpr int kWrites = 3;  // each write syncs twice: the temporary file, then the directory after the rename

// Write n's record: n + 1 voters, so records of different lengths follow each other.
Config state(int n) {
  Config c = make_config({}, 0, uint64_t(n) + 1, 1);
  for (int i = 0; i <= n; i++)
    c->members[c->member_count++] = member(voter(uint32_t(i) + 1));
  c->base_seq = uint64_t(n);
  return c;
}

// What a writing child told its parent before it ended: one acknowledgement byte per completed write.
struct ChildEnd {
  std::vector<uint8_t> acks;
  bool killed = false;
  bool exited_ok = false;
};

// Runs body(ack_fd) in a child under the power-loss model until it is killed (or ends), then applies the model.
template <typename Body>
ChildEnd run_writer(const std::string& dir, Body body) {
  ChildEnd end;
  int fds[2];
  if (pipe(fds) != 0) return end;
  waltest::PowerLoss loss(dir);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    loss.arm_child();
    body(fds[1]);
    _exit(0);
  }
  close(fds[1]);
  uint8_t ack;
  while (read(fds[0], &ack, 1) == 1)
    end.acks.push_back(ack);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  end.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  end.exited_ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  loss.apply();
  return end;
}

void send_ack(int fd, uint8_t ack) {
  if (write(fd, &ack, 1) != 1) _exit(4);
}

struct ChildRun {
  int acked = -1;  // the last write acknowledged
  bool killed = false;
  int failed_write = 0;  // the write that answered -1, 0 when none did
};

// The configuration writer: arm() sets up the child's fault, then writes 1..kWrites follow.
template <typename Arm>
ChildRun run_child(const std::string& dir, Arm arm) {
  ChildEnd end = run_writer(dir, [&](int fd) {
    arm();
    for (int n = 1; n <= kWrites; n++) {
      int rc = cluster_config_write(dir.c_str(), state(n).get());
      send_ack(fd, rc == 0 ? uint8_t(n) : uint8_t(0x80 | n));
      if (rc != 0) kill(getpid(), SIGKILL);  // the power goes right after the failed write
    }
  });
  ChildRun run;
  run.killed = end.killed;
  run.acked = end.killed || end.exited_ok ? 0 : -1;
  for (uint8_t ack : end.acks) {
    if (ack & 0x80)
      run.failed_write = ack & 0x7F;
    else if (run.acked >= 0)
      run.acked = ack;
  }
  return run;
}

// Which write's record the file holds after the power loss: -1 when it does not read as any of them.
int record_found(const std::string& dir) {
  Config out = make_config({});
  if (cluster_config_read(dir.c_str(), out.get()) != 0) return -1;
  for (int n = 0; n <= kWrites; n++)
    if (same_config(*out, *state(n))) return n;
  return -1;
}

TEST(ClusterConfigCrash, KillAtEverySyncLeavesTheOldOrTheNewRecord) {
  for (int phase : {LEDGER_SYNC_PHASE_BEFORE, LEDGER_SYNC_PHASE_AFTER}) {
    for (int64_t countdown = 0; countdown < 2 * kWrites; countdown++) {
      SCOPED_TRACE("phase " + std::to_string(phase) + " sync " + std::to_string(countdown));
      test_support::TempDir dir("ccfg-crash");
      ASSERT_EQ(cluster_config_write(dir.path.c_str(), state(0).get()), 0);  // durable before the child starts
      ChildRun run = run_child(dir.path, [&] { waltest::arm_kill_at_sync(countdown, phase); });
      ASSERT_GE(run.acked, 0);
      EXPECT_TRUE(run.killed);
      EXPECT_EQ(run.failed_write, 0);
      // Sync c belongs to write c / 2 + 1: its file sync when c is even (before the rename), its directory sync
      // when c is odd (after it). That write was never acknowledged; every earlier one was.
      int in_flight = int(countdown / 2) + 1;
      bool renamed = countdown % 2 == 1;
      EXPECT_EQ(run.acked, in_flight - 1);
      int found = record_found(dir.path);
      EXPECT_EQ(found, renamed ? in_flight : in_flight - 1);
      EXPECT_TRUE(found == run.acked || found == run.acked + 1) << "found " << found;
    }
  }
}

int g_veto_dir_sync_of_write = 0;  // set in the child only
int g_dir_syncs_seen = 0;
int veto_one_dir_sync(int, int kind, int phase) {
  if (kind != LEDGER_SYNC_FSYNC || phase != LEDGER_SYNC_PHASE_BEFORE) return 0;
  return ++g_dir_syncs_seen == g_veto_dir_sync_of_write ? 1 : 0;
}

TEST(ClusterConfigCrash, FailedDirectorySyncThenPowerLossLeavesTheOldOrTheNewRecord) {
  for (int write_no = 1; write_no <= kWrites; write_no++) {
    SCOPED_TRACE("directory sync of write " + std::to_string(write_no) + " refused");
    test_support::TempDir dir("ccfg-crash");
    ASSERT_EQ(cluster_config_write(dir.path.c_str(), state(0).get()), 0);
    ChildRun run = run_child(dir.path, [&] {
      ledger_log_configure(LOG_LEVEL_OFF, LOG_FORMAT_PLAIN);
      g_veto_dir_sync_of_write = write_no;
      waltest::set_sync_hook(veto_one_dir_sync);
    });
    EXPECT_TRUE(run.killed);
    EXPECT_EQ(run.failed_write, write_no) << "the write whose directory sync failed answers -1";
    EXPECT_EQ(run.acked, write_no - 1);
    int found = record_found(dir.path);
    EXPECT_TRUE(found == write_no - 1 || found == write_no) << "found " << found;
  }
}

// The child persists term n + 1 with a vote for n, then configuration n, for n = 1..kWrites: one acknowledgement
// byte per write (2n - 1 the term, 2n the configuration), four syncs per n.
struct TermRun {
  int acked = 0;  // writes acknowledged, in the order above
  bool killed = false;
};

std::string raft_meta_path(const std::string& dir) { return dir + "/" + CLUSTER_RAFT_META_FILE; }

struct StateFree {
  void operator()(ClusterState* c) const { cluster_state_free(c); }
};
using StatePtr = std::unique_ptr<ClusterState, StateFree>;

StatePtr meta_state(const std::string& dir) {
  StatePtr s(cluster_state_alloc());
  snprintf(s->raft_meta_path, sizeof(s->raft_meta_path), "%s", raft_meta_path(dir).c_str());
  return s;
}

TermRun run_term_child(const std::string& dir, int64_t countdown, int phase) {
  ChildEnd end = run_writer(dir, [&](int fd) {
    waltest::arm_kill_at_sync(countdown, phase);
    StatePtr s = meta_state(dir);
    for (int n = 1; n <= kWrites; n++) {
      if (cluster_persist_raft_state(s.get(), uint64_t(n) + 1, uint32_t(n)) != 0) _exit(3);
      send_ack(fd, uint8_t(2 * n - 1));
      if (cluster_config_write(dir.c_str(), state(n).get()) != 0) _exit(3);
      send_ack(fd, uint8_t(2 * n));
    }
  });
  TermRun run;
  run.killed = end.killed;
  run.acked = end.acks.empty() ? 0 : end.acks.back();
  return run;
}

TEST(ClusterRaftMetaCrash, KillAtEverySyncKeepsEveryAcknowledgedTermVoteAndConfiguration) {
  for (int phase : {LEDGER_SYNC_PHASE_BEFORE, LEDGER_SYNC_PHASE_AFTER}) {
    for (int64_t countdown = 0; countdown < 4 * kWrites; countdown++) {
      SCOPED_TRACE("phase " + std::to_string(phase) + " sync " + std::to_string(countdown));
      test_support::TempDir dir("raft-crash");
      {
        StatePtr s = meta_state(dir.path);
        ASSERT_EQ(cluster_persist_raft_state(s.get(), 1, 0), 0);  // durable before the child starts
      }
      ASSERT_EQ(cluster_config_write(dir.path.c_str(), state(0).get()), 0);
      TermRun run = run_term_child(dir.path, countdown, phase);
      EXPECT_TRUE(run.killed);
      // Sync c belongs to write c / 2 + 1 (two syncs each); every earlier write was acknowledged.
      int in_flight = int(countdown / 2) + 1;
      EXPECT_EQ(run.acked, in_flight - 1);
      int terms_acked = (run.acked + 1) / 2, configs_acked = run.acked / 2;
      StatePtr s = meta_state(dir.path);
      uint64_t term = 0;
      uint32_t vote = 0;
      ASSERT_EQ(cluster_load_raft_state(s.get(), &term, &vote), 0) << "the term file reads after the power loss";
      uint64_t acked_term = uint64_t(terms_acked) + 1;
      EXPECT_TRUE(term == acked_term || (in_flight % 2 == 1 && term == acked_term + 1)) << "term " << term;
      EXPECT_EQ(vote, uint32_t(term - 1)) << "the vote of that term";
      int found = record_found(dir.path);
      EXPECT_TRUE(found == configs_acked || (in_flight % 2 == 0 && found == configs_acked + 1)) << "found " << found;
    }
  }
}

}  // namespace
