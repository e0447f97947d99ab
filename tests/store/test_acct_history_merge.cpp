// Full-sync staging and merge: staged records replace the node's own records of (lo, hi] at the right
// place, unpositioned and later records keep their order, and a guard on a covered frame ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "acct_test_support.h"
#include "foundation/ledger_durable.h"

namespace {

std::string hlog(const AcctTempDir& d) { return path_in(d, "accounts.history.log"); }

AccountHistoryEvent ev(uint64_t seq) { return make_event(seq, 2, 1000 + seq); }

// Appends one event per entry: frame seq s (0 = unpositioned).
void log_frames(const AcctTempDir& d, std::vector<uint64_t> seqs) {
  for (uint64_t s : seqs) {
    AccountHistoryEvent e = ev(s == 0 ? 999 : s);
    AccountHistoryPosition p{s, 0, 0};
    ASSERT_EQ(0, acct_store_append_history_batch_pos(d.store, &e, s ? &p : nullptr, 1));
  }
}

void stage_frames(const AcctTempDir& d, std::vector<uint64_t> seqs) {
  for (uint64_t s : seqs) {
    AccountHistoryEvent e = ev(s);
    AccountHistoryPosition p{s, 0, 0};
    ASSERT_EQ(0, acct_store_history_stage_append(d.store, &e, &p, 1));
  }
}

std::vector<uint64_t> frames_of(const AcctTempDir& d) {
  ReadBack rb = read_log(hlog(d), d.key);
  EXPECT_EQ(0, rb.last);
  std::vector<uint64_t> out;
  for (const AccountHistoryPosition& p : rb.positions) out.push_back(p.frame_seq);
  return out;
}

TEST(AcctHistoryMerge, StagedRecordsReplaceTheRange) {
  for (bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "sealed" : "plain");
    StorageKeyScope key(sealed);
    struct Case {
      const char* name;
      std::vector<uint64_t> log;  // empty with no_log: no history log at all
      bool no_log;
      std::vector<uint64_t> staged;
      bool staging_file;
      uint64_t lo, hi;
      std::vector<uint64_t> want;
    };
    const Case cases[] = {
        {"middle", {5, 8, 12, 20}, false, {9, 11}, true, 8, 12, {5, 8, 9, 11, 20}},
        {"before the first positioned", {0, 0, 15}, false, {3, 7}, true, 0, 10, {0, 0, 3, 7, 15}},
        {"no log", {}, true, {2, 4}, true, 0, 10, {2, 4}},
        {"empty staging", {5, 8, 9, 12, 13}, false, {}, true, 8, 12, {5, 8, 13}},
        {"at the end", {1, 2}, false, {3, 4}, true, 2, 4, {1, 2, 3, 4}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      AcctLogScope logs;
      AcctTempDir d(key.get());
      log_frames(d, c.log);
      stage_frames(d, c.staged);
      if (c.staging_file && c.staged.empty()) write_file(path_in(d, "accounts.history.log.join"), {});
      ASSERT_EQ(0, acct_store_history_stage_commit(d.store, c.lo, c.hi));
      EXPECT_EQ(c.want, frames_of(d));
      EXPECT_FALSE(file_exists(path_in(d, "accounts.history.log.join")));
      EXPECT_FALSE(file_exists(path_in(d, "accounts.history.log.merge")));
      // The index was rebuilt over the new log: holds answers from it.
      if (!c.want.empty() && c.want.back() != 0) {
        AccountHistoryPosition p{c.want.back(), 0, 0};
        EXPECT_EQ(1, acct_store_history_holds(d.store, &p));
      }
      acct_store_history_index_forget(d.store);
    }
  }
}

TEST(AcctHistoryMerge, RefusalsLeaveTheLogAlone) {
  AcctLogScope logs;
  AcctTempDir d;
  log_frames(d, {1, 2});
  std::vector<uint8_t> before = read_file(hlog(d));
  EXPECT_EQ(-1, acct_store_history_stage_commit(d.store, 5, 5));
  EXPECT_EQ(-1, acct_store_history_stage_commit(d.store, 0, 5));  // no staging file
  EXPECT_EQ(before, read_file(hlog(d)));
  EXPECT_FALSE(file_exists(path_in(d, "accounts.history.log.merge")));
  AccountHistoryEvent e = ev(3);
  EXPECT_EQ(-1, acct_store_history_stage_append(d.store, &e, nullptr, 1));
  EXPECT_EQ(0, acct_store_history_stage_drop(d.store));
  stage_frames(d, {3});
  EXPECT_TRUE(file_exists(path_in(d, "accounts.history.log.join")));
  EXPECT_EQ(0, acct_store_history_stage_drop(d.store));
  EXPECT_FALSE(file_exists(path_in(d, "accounts.history.log.join")));
  acct_store_history_index_forget(d.store);
}

TEST(AcctHistoryMerge, CommitCoveringTheGuardedFrameEndsTheGuard) {
  AcctLogScope logs;
  AcctTempDir d;
  log_frames(d, {5, 9});
  std::vector<uint8_t> log = read_file(hlog(d));
  AccountHistoryEvent e = ev(10);
  AccountHistoryPosition p{10, 0, 0};
  uint8_t rec[128];
  size_t n = history_encode_record(d.key, &e, &p, rec);
  log.insert(log.end(), rec, rec + n / 2);  // frame 10's record torn
  write_file(hlog(d), log);
  acct_store_history_index_forget(d.store);
  ASSERT_EQ(0, acct_store_history_repair_torn_tail(d.store, 5, nullptr));
  ASSERT_EQ(HISTORY_CUT_GUARDING, acct_store_history_cut_state(d.store));
  stage_frames(d, {10, 11});
  ASSERT_EQ(0, acct_store_history_stage_commit(d.store, 8, 12));
  EXPECT_EQ(HISTORY_CUT_NONE, acct_store_history_cut_state(d.store));
  EXPECT_FALSE(file_exists(path_in(d, "accounts.history.log.cut")));
  EXPECT_EQ((std::vector<uint64_t>{5, 10, 11}), frames_of(d));
  acct_store_history_index_forget(d.store);
}

int g_kill_at_sync = 0;
int g_sync_calls = 0;
int kill_observer(int fd, int kind, int phase) {
  (void)fd;
  (void)kind;
  if (phase == LEDGER_SYNC_PHASE_BEFORE && ++g_sync_calls == g_kill_at_sync) raise(SIGKILL);
  return 0;
}

// A commit killed at its merge-file sync or its directory sync leaves the old log or the merged one,
// never a mixture; a later commit of the same staging completes the merge.
TEST(AcctHistoryMerge, KilledCommitLeavesTheOldOrTheNewLog) {
  for (int kill_at = 1; kill_at <= 2; kill_at++) {
    SCOPED_TRACE(kill_at);
    AcctLogScope logs;
    AcctTempDir d;
    log_frames(d, {5, 8, 12, 20});
    stage_frames(d, {9, 11});
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ledger_log_set_output(fopen("/dev/null", "w"));
      g_kill_at_sync = kill_at;
      g_ledger_sync_observer = kill_observer;
      acct_store_history_stage_commit(d.store, 8, 12);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status));
    std::vector<uint64_t> now = frames_of(d);
    EXPECT_TRUE(now == (std::vector<uint64_t>{5, 8, 12, 20}) || now == (std::vector<uint64_t>{5, 8, 9, 11, 20}));
    if (file_exists(path_in(d, "accounts.history.log.join"))) {
      acct_store_history_index_forget(d.store);
      ASSERT_EQ(0, acct_store_history_stage_commit(d.store, 8, 12));
    }
    EXPECT_EQ((std::vector<uint64_t>{5, 8, 9, 11, 20}), frames_of(d));
    acct_store_history_index_forget(d.store);
  }
}

int g_veto_at = 0;
int g_veto_calls = 0;
int veto_observer(int fd, int kind, int phase) {
  (void)fd;
  (void)kind;
  return phase == LEDGER_SYNC_PHASE_BEFORE && ++g_veto_calls == g_veto_at ? 1 : 0;
}

// The merge file's sync failing leaves the old log and no merge file; the directory sync failing after the
// rename leaves the merged log but answers -1 and keeps the staging file. Either way a later commit of the
// same staging completes.
TEST(AcctHistoryMerge, FailedSyncLeavesTheOldLogOrKeepsTheStaging) {
  for (int veto_at = 1; veto_at <= 2; veto_at++) {
    SCOPED_TRACE(veto_at);
    AcctLogScope logs;
    AcctTempDir d;
    log_frames(d, {5, 8, 12, 20});
    stage_frames(d, {9, 11});
    g_veto_at = veto_at;
    g_veto_calls = 0;
    g_ledger_sync_observer = veto_observer;
    EXPECT_EQ(-1, acct_store_history_stage_commit(d.store, 8, 12));
    g_ledger_sync_observer = nullptr;
    EXPECT_FALSE(file_exists(path_in(d, "accounts.history.log.merge")));
    EXPECT_TRUE(file_exists(path_in(d, "accounts.history.log.join")));
    if (veto_at == 1) {
      EXPECT_EQ((std::vector<uint64_t>{5, 8, 12, 20}), frames_of(d));
    } else {
      EXPECT_EQ((std::vector<uint64_t>{5, 8, 9, 11, 20}), frames_of(d));
    }
    ASSERT_EQ(0, acct_store_history_stage_commit(d.store, 8, 12));
    EXPECT_EQ((std::vector<uint64_t>{5, 8, 9, 11, 20}), frames_of(d));
    EXPECT_FALSE(file_exists(path_in(d, "accounts.history.log.join")));
    acct_store_history_index_forget(d.store);
  }
}

}  // namespace
