// The daemon's start-up control account on a node without peers: created by the bootstrap before the engine starts
// (an account of this node alone, written to its account store and to no log frame), it survives a kill -9 and a
// power loss cut back to the last syncs, and stays node-local, so a node that later starts with peers replicates it
// as the daemon's clustered pass does; a later bootstrap finds it and creates nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "engine/engine_open_test_support.h"
#include "engine/ledger_engine.h"
#include "foundation/ledger_durable.h"
#include "node/ledger_engine_start.h"
#include "programs/obridbd/obridbd_autotune.h"
#include "wal/wal_durability_check.h"

namespace {

const AccountKey CONTROL{0, 0, 1, 100};

struct Seen {
  uint64_t found;
  uint64_t flags;
  int64_t low;
  int64_t high;
};
static_assert(sizeof(Seen) == 32);

Seen seen(LedgerEngine* e) {
  AccountRecord* r = engine_get_account_ptr(e, &CONTROL);
  if (r == nullptr) return Seen{0, 0, 0, 0};
  return Seen{1, acct_get_u16(r, AccountRecord::FLAGS), int64_t(acct_get_u64(r, AccountRecord::LIMIT_LOW)),
              int64_t(acct_get_u64(r, AccountRecord::LIMIT_HIGH))};
}

[[noreturn]] void child(const std::string& dir, int fd, waltest::PowerLoss& loss) {
  loss.arm_child();
  opentest::EnginePtr engine = opentest::open_engine(opentest::test_config(dir));
  LedgerEngine* e = engine.get();
  setenv("OBRIDBD_BOOTSTRAP_CONTROL_ACCOUNT", "1", 1);
  if (obridbd_control_account_at_start(e) != 0) _exit(2);
  if (ledger_start(e) != 0) _exit(3);
  // The bootstrap has answered and the node runs: that is all the daemon acknowledges before the power goes.
  Seen acked = seen(e);
  if (ledger_write_full(fd, &acked, sizeof(acked)) != 0) _exit(4);
  raise(SIGKILL);
  _exit(5);
}

TEST(ObridbdControlAccount, TheStandaloneBootstrapAccountSurvivesAKillAndAPowerLossAndStaysNodeLocal) {
  waltest::TempDir dir;
  waltest::PowerLoss loss(dir.path);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    child(dir.path, fds[1], loss);
  }
  close(fds[1]);
  Seen acked{};
  ssize_t got = read(fds[0], &acked, sizeof(acked));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child exited with " << WEXITSTATUS(status);
  ASSERT_EQ(got, ssize_t(sizeof(acked)));
  loss.apply();
  ASSERT_EQ(acked.found, 1u);
  EXPECT_EQ(acked.flags, 6u) << "credit-normal and control";

  // Reopened without the bootstrap: what it finds comes from the disk alone.
  unsetenv("OBRIDBD_BOOTSTRAP_CONTROL_ACCOUNT");
  opentest::EnginePtr again = opentest::open_engine(opentest::test_config(dir.path));
  LedgerEngine* e = again.get();
  ASSERT_EQ(engine_halted(e), 0);
  Seen now = seen(e);
  EXPECT_EQ(now.found, 1u) << "the bootstrap's control account was lost";
  EXPECT_EQ(now.flags, acked.flags);
  EXPECT_EQ(now.low, acked.low);
  EXPECT_EQ(now.high, acked.high);
  EXPECT_EQ(engine_legacy_control_node_local(e), 1) << "no frame created it: a clustered start replicates it";
  // A later start with the bootstrap asked finds it and creates nothing.
  setenv("OBRIDBD_BOOTSTRAP_CONTROL_ACCOUNT", "1", 1);
  uint64_t accounts = e->accounts.live_count.load();
  EXPECT_EQ(obridbd_control_account_at_start(e), 0);
  unsetenv("OBRIDBD_BOOTSTRAP_CONTROL_ACCOUNT");
  EXPECT_EQ(e->accounts.live_count.load(), accounts);
  EXPECT_EQ(g_control_account_replicated.load(), 0) << "a node without peers has nothing to replicate";
}

}  // namespace
