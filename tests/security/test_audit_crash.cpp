// A node killed mid-append: a forked child appends until it is killed (SIGKILL) at a sync of audit.log; the file
// is then cut to what its completed syncs covered, as a power loss would leave it, and the log reopens and
// verifies.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "security/audit_test_support.h"
#include "wal/wal_durability_check.h"

namespace {

using audittest::AuditDir;

TEST(AuditCrash, KilledAtASyncTheLogReopensAtItsSyncedLengthAndVerifies) {
  struct Case {
    const char* kill_at;  // "<n>:<phase>:<path part>"
    uint64_t synced_records;
  } cases[] = {
      {"3:0:audit.log", 8},  // before the third sync: two syncs of four records held
      {"2:1:audit.log", 8},  // just after the second
      {"1:0:audit.log", 0},  // before the first: nothing held
  };
  for (const Case& c : cases) {
    AuditDir a(false);
    waltest::PowerLoss power_loss(a.dir.path);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      setenv("OBRIDB_TEST_POWER_LOSS_LEDGER", power_loss.ledger_path.c_str(), 1);
      setenv("OBRIDB_TEST_KILL_AT_SYNC", c.kill_at, 1);
      if (ledger_fault_power_loss_install(nullptr) != 1 || ledger_fault_kill_at_sync_install() != 1) _exit(3);
      char err[256];
      if (audit_log_open(&a.log, a.path.c_str(), 4, 3600000000000ULL, err, sizeof(err)) != 0) _exit(4);
      for (int i = 0; i < 1000; i++)
        audit_log_append(&a.log, 0, "alice", "admin", "127.0.0.1:1", 9, nullptr, 0, 0);
      _exit(5);  // never killed: the switch did not fire
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << c.kill_at << " status " << status;
    size_t written = a.lines().size();
    power_loss.apply();
    EXPECT_EQ(a.lines().size(), c.synced_records) << c.kill_at << ": " << written << " lines written";
    a.open(4, 3600000000000ULL);
    EXPECT_EQ(a.log.next_seq, c.synced_records) << c.kill_at;
    ASSERT_EQ(a.append(), 0);
    EXPECT_EQ(a.verify(), "ok") << c.kill_at;
  }
}

}  // namespace
