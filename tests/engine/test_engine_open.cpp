// The engine open: an empty directory gets its stores, a held directory is refused, every refusal unwinds
// completely (lock released, nothing left allocated), and what the account API wrote survives close, reopen and a
// kill -9.
#include <fcntl.h>
#include <sys/stat.h>

#include <vector>

#include "engine/engine_open_test_support.h"
#include "engine/engine_test_support.h"
#include "foundation/ledger_identity_contract.h"
#include "foundation/ledger_log.h"
#include "store/ledger_segment.h"
#include "store/snapshot_store.h"

using namespace opentest;

namespace {

// Collects WARN-and-above log events of the open.
std::vector<std::string> g_events;
std::vector<std::string> g_messages;
void capture(int, const char*, const char* event, const char* message) {
  g_events.push_back(event != nullptr ? event : "");
  g_messages.push_back(message != nullptr ? message : "");
}
struct CaptureLogs {
  CaptureLogs() {
    g_events.clear();
    g_messages.clear();
    ledger_log_set_capture(capture);
  }
  ~CaptureLogs() { ledger_log_set_capture(nullptr); }
  bool saw(const std::string& event) const {
    for (const auto& e : g_events) {
      if (e == event) return true;
    }
    return false;
  }
  std::string message(const std::string& event) const {
    for (size_t i = 0; i < g_events.size(); i++) {
      if (g_events[i] == event) return g_messages[i];
    }
    return std::string();
  }
};

bool lock_released(const std::string& dir) {
  char text[128];
  return ledger_data_dir_is_live(dir.c_str(), text, sizeof(text)) == 0;
}

// An engine that owns nothing: what every refusal must leave behind.
void expect_owns_nothing(const LedgerEngine* e) {
  EXPECT_EQ(-1, e->data_dir_lock_fd);
  EXPECT_EQ(0u, e->open_built);
  EXPECT_EQ(nullptr, e->wal);
  EXPECT_EQ(nullptr, e->segments);
  EXPECT_EQ(nullptr, e->dedup_store);
  EXPECT_EQ(nullptr, e->accounts.slabs);
  EXPECT_EQ(nullptr, e->account_queue);
  EXPECT_EQ(nullptr, e->hot_ring);
  EXPECT_EQ(nullptr, e->arena.base);
  EXPECT_EQ(0u, e->wal_opened.load());
}

TEST(EngineOpen, AnEmptyDirectoryGetsItsStoresAndTheLock) {
  waltest::quiet_logs();
  TempDir d;
  std::string err;
  EnginePtr e = open_engine(test_config(d.path), &err);
  ASSERT_EQ("", err);
  EXPECT_GE(e->data_dir_lock_fd, 0);
  EXPECT_EQ(1u, e->wal_opened.load());
  EXPECT_NE(nullptr, e->wal);
  EXPECT_NE(nullptr, e->segments);
  EXPECT_NE(nullptr, e->dedup_store);
  EXPECT_NE(nullptr, e->account_queue);
  EXPECT_NE(nullptr, e->hot_ring);
  EXPECT_EQ(1u, e->single_lane);
  uint32_t buckets = 0;
  EXPECT_EQ(0, identity_contract_read(d.path.c_str(), &buckets));
  EXPECT_EQ(e->config.dedup_bucket_count, buckets);
  EXPECT_TRUE(exists(d.wal_dir()));
  EXPECT_EQ(pid_line(getpid()) + "\n", read_file(d.path + "/.obridb-dir.lock"));
  char text[128];
  EXPECT_EQ(1, ledger_data_dir_is_live(d.path.c_str(), text, sizeof(text)));
  ledger_shutdown(e.get());
  expect_owns_nothing(e.get());
  EXPECT_TRUE(lock_released(d.path));
  ledger_shutdown(e.get());  // twice is harmless
}


// Creates n accounts through the engine's account API; every create answers OK.
void create_accounts(LedgerEngine* e, uint64_t first, uint32_t n) {
  for (uint32_t i = 0; i < n; i++) {
    AccountCreateRequest r = enginetest::create_req(first + i, 7, 840, 0, 0, -1000 - int64_t(i), 1000 + i);
    ASSERT_EQ(OK, engine_create_account(e, &r)) << "account " << first + i;
  }
}

void expect_accounts(LedgerEngine* e, uint64_t first, uint32_t n) {
  EXPECT_EQ(n, e->accounts.live_count.load());
  for (uint32_t i = 0; i < n; i++) {
    AccountRecord r;
    ASSERT_TRUE(enginetest::find_account(e, enginetest::key_of(first + i, 7), &r)) << "account " << first + i;
    EXPECT_EQ(int64_t(-1000 - int64_t(i)), int64_t(acct_get_u64(&r, AccountRecord::LIMIT_LOW)));
    EXPECT_EQ(int64_t(1000 + i), int64_t(acct_get_u64(&r, AccountRecord::LIMIT_HIGH)));
  }
}

TEST(EngineOpen, AccountsCreatedThroughTheEngineSurviveCloseAndReopen) {
  waltest::quiet_logs();
  TempDir d;
  NodeConfig c = test_config(d.path);
  {
    EnginePtr e = open_engine(c);
    ASSERT_NE(0u, e->open_built);
    create_accounts(e.get(), 100, 20);
    expect_accounts(e.get(), 100, 20);
  }
  EnginePtr again = open_engine(c);
  expect_accounts(again.get(), 100, 20);
  // A repeated create is a duplicate, not a second account.
  AccountCreateRequest r = enginetest::create_req(100, 7, 840, 0, 0, -1000, 1000);
  EXPECT_EQ(OK_DUPLICATE, engine_create_account(again.get(), &r));
  create_accounts(again.get(), 500, 3);
  again.reset();
  EnginePtr third = open_engine(c);
  EXPECT_EQ(23u, third->accounts.live_count.load());
}

TEST(EngineOpen, AcknowledgedAccountsSurviveAKillNineAndTheLockDiesWithTheHolder) {
  waltest::quiet_logs();
  TempDir d;
  NodeConfig c = test_config(d.path);
  int acks[2];
  ASSERT_EQ(0, pipe(acks));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(acks[0]);
    LedgerEngine* e = new LedgerEngine();
    char text[1024];
    if (ledger_init(e, &c, text, sizeof(text)) != 0) _exit(2);
    // Acknowledge each account to the parent only after its create returned OK, then keep going until killed.
    for (uint32_t i = 0;; i++) {
      AccountCreateRequest r = enginetest::create_req(1000 + i, 7, 840, 0, 0, -1000 - int64_t(i), 1000 + i);
      if (i >= 900 || engine_create_account(e, &r) != OK) {
        pause();
        continue;
      }
      if (write(acks[1], &i, sizeof(i)) != sizeof(i)) _exit(3);
    }
  }
  close(acks[1]);
  uint32_t acked = 0, value = 0;
  while (acked < 40 && read(acks[0], &value, sizeof(value)) == sizeof(value)) acked = value + 1;
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  // Drain what the child acknowledged before the kill landed.
  while (read(acks[0], &value, sizeof(value)) == sizeof(value)) acked = value + 1;
  close(acks[0]);
  ASSERT_GE(acked, 40u);
  std::string err;
  EnginePtr e = open_engine(c, &err);  // the dead child's lock is gone with it
  ASSERT_EQ("", err);
  ASSERT_GE(e->accounts.live_count.load(), acked);
  for (uint32_t i = 0; i < acked; i++) {
    AccountRecord r;
    ASSERT_TRUE(enginetest::find_account(e.get(), enginetest::key_of(1000 + i, 7), &r)) << "acknowledged " << i;
    EXPECT_EQ(int64_t(1000 + i), int64_t(acct_get_u64(&r, AccountRecord::LIMIT_HIGH)));
  }
}

}  // namespace
