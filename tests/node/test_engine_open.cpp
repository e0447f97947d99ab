// The engine open: an empty directory gets its stores, a held directory is refused, every refusal unwinds
// completely (lock released, nothing left allocated), and what the account API wrote survives close, reopen and a
// kill -9.
#include <fcntl.h>
#include <sys/stat.h>

#include <vector>

#include "checkpoint/ledger_state_snapshot.h"
#include "dedup/ledger_dedup_runstore.h"
#include "dedup/ledger_dedup_shardset.h"
#include "engine/engine_open_test_support.h"
#include "engine/engine_test_support.h"
#include "engine/registry_test_support.h"
#include "engine/transfer_test_support.h"
#include "foundation/ledger_crypto.h"
#include "foundation/ledger_identity_contract.h"
#include "foundation/ledger_log.h"
#include "store/ledger_pidx_checkpoint.h"
#include "store/ledger_segment.h"
#include "store/snapshot_store.h"
#include "store/snapshot_test_support.h"

using namespace opentest;

namespace {

// Collects WARN-and-above log events of the open.
std::vector<std::string> g_events;
// Runs parallel to g_events: index i in both belongs to the same log line.
std::vector<std::string> g_messages;
// A null event or message is stored as an empty string, which keeps both vectors the same length
// and the shared index valid.
void capture(int, const char*, const char* event, const char* message) {
  g_events.push_back(event != nullptr ? event : "");
  g_messages.push_back(message != nullptr ? message : "");
}
// Works on the two global vectors, which the constructor empties, so the lines seen are those
// since the newest object was made. Create it just before the open under test, after any
// preparatory open whose warnings should not count.
struct CaptureLogs {
  CaptureLogs() {
    g_events.clear();
    g_messages.clear();
    // WARN lines reach the capture only when the level lets them through; the throttle off, so two cases logging
    // one event back to back both see it. Lines go to /dev/null.
    sink = fopen("/dev/null", "w");
    ledger_log_set_output(sink);
    ledger_log_configure(LOG_LEVEL_WARN, LOG_FORMAT_PLAIN);
    ledger_log_throttle_set_window_ns(0);
    // Installed last, when level, output and throttle are already set, so the first captured line
    // is logged under the settings the tests expect.
    ledger_log_set_capture(capture);
  }
  ~CaptureLogs() {
    ledger_log_set_capture(nullptr);
    ledger_log_throttle_set_window_ns(1000000000ULL);
    waltest::quiet_logs();
    // The logger has to let go of the sink before it is closed, or its next line would be written
    // to a closed file.
    ledger_log_set_output(nullptr);
    if (sink != nullptr) fclose(sink);
  }
  FILE* sink = nullptr;
  bool saw(const std::string& event) const {
    for (const auto& e : g_events) {
      if (e == event) return true;
    }
    return false;
  }
  // Gives the first line logged under the event, or an empty string when there was none. Looking
  // for a text in that empty string fails, so a missing event fails the check that uses it.
  std::string message(const std::string& event) const {
    for (size_t i = 0; i < g_events.size(); i++) {
      if (g_events[i] == event) return g_messages[i];
    }
    return std::string();
  }
};

// Asks the same check other tools can use: 0 means no process holds the directory. The holder text
// it may fill in is not needed here.
bool lock_released(const std::string& dir) {
  char text[128];
  return ledger_data_dir_is_live(dir.c_str(), text, sizeof(text)) == 0;
}

// An engine that owns nothing: what every refusal must leave behind.
void expect_owns_nothing(const LedgerEngine* e) {
  // The empty value is -1 because 0 is a valid descriptor.
  EXPECT_EQ(-1, e->data_dir_lock_fd);
  EXPECT_EQ(0u, e->open_built);
  EXPECT_EQ(nullptr, e->wal);
  EXPECT_EQ(nullptr, e->runtime.cluster);
  EXPECT_EQ(nullptr, e->segments);
  EXPECT_EQ(nullptr, e->dedup_store);
  EXPECT_EQ(nullptr, e->accounts.slabs);
  EXPECT_EQ(nullptr, e->account_queue);
  EXPECT_EQ(nullptr, e->hot_ring_memory);
  // The ring's slots point into hot_ring_memory, so both pointers have to be cleared; one left
  // behind would refer to freed memory.
  EXPECT_EQ(nullptr, e->write.hot_ring.slots);
  EXPECT_EQ(0u, e->write.scratch.initialised.load());
  EXPECT_EQ(nullptr, e->arena.base);
  EXPECT_EQ(0u, e->wal_opened.load());
  EXPECT_EQ(nullptr, e->pending.slots);
  EXPECT_EQ(nullptr, e->pending.chunks);
  // The storage key belongs to the same promise: after a refusal or a shutdown the engine hands
  // out none. The sealed directory in the fatal-step test makes this check meaningful.
  EXPECT_EQ(nullptr, engine_storage_key(e));
}

// Checks a fresh open from both sides, the fields in memory and the files on disk, then shuts down
// by hand instead of through EnginePtr, so that the emptied engine can still be inspected.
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
  EXPECT_NE(nullptr, e->hot_ring_memory);
  // One allocation seen through two fields, the owner and the ring that uses it.
  EXPECT_EQ(e->hot_ring_memory, e->write.hot_ring.slots);
  EXPECT_EQ(1024u, e->write.hot_ring.slot_count);
  EXPECT_EQ(e->config.pending_index_initial_slots, e->pending.slot_capacity);
  EXPECT_EQ(1u, e->write.scratch.ready.load());
  EXPECT_EQ(1u, e->write.settle_order_enforced.load());
  EXPECT_EQ(1u, e->single_lane);
  // The bucket count is read back from the contract on disk. It has to match the configuration in
  // force, because a later open with another count is refused.
  uint32_t buckets = 0;
  EXPECT_EQ(0, identity_contract_read(d.path.c_str(), &buckets));
  EXPECT_EQ(e->config.dedup_bucket_count, buckets);
  EXPECT_TRUE(exists(d.wal_dir()));
  // The lock file names its holder, here this very process, as one line with a newline at the end.
  // The refusal shown to a second process quotes that line.
  EXPECT_EQ(pid_line(getpid()) + "\n", read_file(d.path + "/.obridb-dir.lock"));
  char text[128];
  // Answers 1 even when the process asking is the one that holds the lock.
  EXPECT_EQ(1, ledger_data_dir_is_live(d.path.c_str(), text, sizeof(text)));
  ledger_shutdown(e.get());
  expect_owns_nothing(e.get());
  EXPECT_TRUE(lock_released(d.path));
  ledger_shutdown(e.get());  // twice is harmless
}

// Creates n accounts through the engine's account API; every create answers OK.
void create_accounts(LedgerEngine* e, uint64_t first, uint32_t n) {
  for (uint32_t i = 0; i < n; i++) {
    // The limits follow the loop index and not the account id: with first = 100, i = 3 makes
    // account 103 with limits -1003 and 1003. They differ from account to account, so a record
    // restored under the wrong key would show. A failed ASSERT in here leaves just this helper,
    // and the calling test goes on.
    AccountCreateRequest r = enginetest::create_req(first + i, 7, 840, 0, 0, -1000 - int64_t(i), 1000 + i);
    ASSERT_EQ(OK, engine_create_account(e, &r)) << "account " << first + i;
  }
}

void expect_accounts(LedgerEngine* e, uint64_t first, uint32_t n) {
  // The count has to match exactly, so this helper suits directories that hold these accounts and
  // no others.
  EXPECT_EQ(n, e->accounts.live_count.load());
  for (uint32_t i = 0; i < n; i++) {
    AccountRecord r;
    ASSERT_TRUE(enginetest::find_account(e, enginetest::key_of(first + i, 7), &r)) << "account " << first + i;
    // The record keeps its limits as unsigned 64-bit fields; the cast back to int64_t recovers the
    // negative lower limit.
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
  // The first engine has closed at the end of its block. It must, since the directory lock would
  // refuse a second engine while the first still holds it.
  EnginePtr again = open_engine(c);
  expect_accounts(again.get(), 100, 20);
  // A repeated create is a duplicate, not a second account.
  AccountCreateRequest r = enginetest::create_req(100, 7, 840, 0, 0, -1000, 1000);
  // The create carries the same id, ledger and limits as the first account of the reopened store,
  // so the engine can recognise it from what it read back from disk.
  EXPECT_EQ(OK_DUPLICATE, engine_create_account(again.get(), &r));
  create_accounts(again.get(), 500, 3);
  // Closed explicitly before the next open, again because of the lock.
  again.reset();
  EnginePtr third = open_engine(c);
  // 20 accounts from the first engine and 3 from the second; the duplicate added none.
  EXPECT_EQ(23u, third->accounts.live_count.load());
}

// A child process creates accounts and reports each index through a pipe once its create has
// returned OK. The parent kills it in the middle of this and then requires that every reported
// account is there after recovery.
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
    // The engine is opened after the fork, so its lock and whatever else it holds belong to the
    // child and end with it. The child leaves through _exit, which skips the test runner's own
    // cleanup that it inherited.
    if (ledger_init(e, &c, text, sizeof(text)) != 0) _exit(2);
    // Acknowledge each account to the parent only after its create returned OK, then keep going until killed.
    for (uint32_t i = 0;; i++) {
      AccountCreateRequest r = enginetest::create_req(1000 + i, 7, 840, 0, 0, -1000 - int64_t(i), 1000 + i);
      // After 900 accounts, or when a create does not return OK, the child waits for the kill
      // without acknowledging that index.
      if (i >= 900 || engine_create_account(e, &r) != OK) {
        pause();
        continue;
      }
      // Four bytes are far below the size up to which a pipe write is atomic, so the parent reads
      // whole indexes.
      if (write(acks[1], &i, sizeof(i)) != sizeof(i)) _exit(3);
    }
  }
  // The parent has to close its own copy of the write end. While it stayed open, the drain below
  // would wait for more data and not see the end of the pipe.
  close(acks[1]);
  // Holds a count, not an index: after reading index 39 it is 40. Indexes arrive in order, so the
  // last one read stands for all before it.
  uint32_t acked = 0, value = 0;
  // A child that dies early closes the pipe, the read returns 0 and the loop ends; the check for
  // 40 below then fails instead of the test hanging.
  while (acked < 40 && read(acks[0], &value, sizeof(value)) == sizeof(value))
    acked = value + 1;
  kill(child, SIGKILL);
  int status = 0;
  // Waiting first makes sure the child is gone before its pipe is drained and its directory is
  // opened.
  waitpid(child, &status, 0);
  // Drain what the child acknowledged before the kill landed.
  while (read(acks[0], &value, sizeof(value)) == sizeof(value))
    acked = value + 1;
  close(acks[0]);
  ASSERT_GE(acked, 40u);
  std::string err;
  EnginePtr e = open_engine(c, &err);  // the dead child's lock is gone with it
  ASSERT_EQ("", err);
  // At least, not exactly: a create may have become durable just before the kill while its
  // acknowledgement was not sent yet, for example 41 accounts after 40 acknowledgements.
  ASSERT_GE(e->accounts.live_count.load(), acked);
  for (uint32_t i = 0; i < acked; i++) {
    AccountRecord r;
    ASSERT_TRUE(enginetest::find_account(e.get(), enginetest::key_of(1000 + i, 7), &r)) << "acknowledged " << i;
    EXPECT_EQ(int64_t(1000 + i), int64_t(acct_get_u64(&r, AccountRecord::LIMIT_HIGH)));
  }
}

// Another process holds the lock, once with its line in the lock file and once with the file
// empty. The lock itself decides, and the text merely supplies the name, so the empty file is
// refused as well with the holder given as unknown.
TEST(EngineOpen, ADirectoryHeldByAnotherProcessIsRefusedNamingTheHolder) {
  waltest::quiet_logs();
  struct Case {
    const char* name;
    bool empty_lock_file;
  } cases[] = {{"holder line", false}, {"empty lock file", true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir d;
    LockHolder holder;
    ASSERT_TRUE(holder.start(d.path, k.empty_lock_file));
    std::string err;
    // open_engine hands back the engine object after a refusal too, which is what lets the tests
    // look at what it still owns.
    EnginePtr e = open_engine(test_config(d.path), &err);
    std::string who = k.empty_lock_file ? "holder unknown" : pid_line(holder.pid);
    EXPECT_EQ("data directory " + d.path + " is already open by another process (" + who +
                  ") — refusing to run recovery over a live node; stop it first, or point the tool at a copy",
              err);
    expect_owns_nothing(e.get());
    // The refusal touched nothing the live node owns.
    EXPECT_FALSE(exists(d.path + "/identity_contract"));
    EXPECT_FALSE(exists(d.wal_dir()));
    // A process killed this way runs no cleanup, so its lock file stays behind. The open that
    // follows shows that the leftover file does not keep the directory closed.
    holder.kill9();
    EnginePtr after = open_engine(test_config(d.path), &err);
    EXPECT_EQ("", err);
  }
}

// A restore that stopped between its renames leaves its journal beside the data directory: the open must refuse
// both a present data directory and one that was set aside (never creating an empty one in its place), and open
// normally once the journal is gone.
TEST(EngineOpen, AStandingRestoreJournalRefusesTheOpen) {
  waltest::quiet_logs();
  for (bool data_dir_present : {true, false}) {
    SCOPED_TRACE(data_dir_present ? "data directory present" : "data directory set aside");
    TempDir d;
    // The data directory sits one level below the temporary one, so that the journal can lie
    // beside it.
    std::string data_dir = d.path + "/node";
    if (data_dir_present) {
      ASSERT_EQ(0, mkdir(data_dir.c_str(), 0755));
    }
    // The name is built from the directory's own: for node the journal is .node.restore-journal in
    // the parent directory.
    std::string journal = d.path + "/.node.restore-journal";
    // One byte that is no real journal is enough, so the refusal rests on the file being there and
    // not on its contents.
    regtest::write_file(journal, {'x'});
    std::string err;
    EnginePtr e = open_engine(test_config(data_dir), &err);
    EXPECT_EQ("data directory " + data_dir + " has an unfinished restore (activation journal " + journal +
                  "); re-run the obridb_backup restore or pitr-restore of this directory, which puts the earlier "
                  "trees back first",
              err);
    expect_owns_nothing(e.get());
    // With the data directory set aside, the refused open must not have created it.
    EXPECT_EQ(data_dir_present, exists(data_dir));
    ASSERT_EQ(0, unlink(journal.c_str()));
    // In the second round the data directory is still missing at this point, and the open makes it
    // now that no journal stands in the way.
    EnginePtr after = open_engine(test_config(data_dir), &err);
    EXPECT_EQ("", err);
  }
}

TEST(EngineOpen, AnUnusableLockFileRefusesTheOpenInsteadOfRunningUnlocked) {
  waltest::quiet_logs();
  TempDir d;
  ASSERT_EQ(0, mkdir((d.path + "/.obridb-dir.lock").c_str(), 0755));  // cannot be opened read-write
  CaptureLogs logs;
  std::string err;
  EnginePtr e = open_engine(test_config(d.path), &err);
  // A position of 0 means the text starts with this. What follows, including the system's own
  // reason, is left open.
  EXPECT_EQ(0u, err.find("cannot lock data directory " + d.path + " (open ")) << err;
  EXPECT_NE(std::string::npos, err.find(".obridb-dir.lock")) << err;
  EXPECT_TRUE(logs.saw("data_dir_lock_unavailable"));
  expect_owns_nothing(e.get());
  EXPECT_FALSE(exists(d.path + "/identity_contract"));
}

// The caller can take the lock first and pass the descriptor in. From then on the engine owns it,
// whether the open succeeds or not, so a caller must not close it again.
TEST(EngineOpen, AHandedLockIsKeptOnSuccessAndClosedOnRefusal) {
  waltest::quiet_logs();
  TempDir d;
  int fd = -1;
  ASSERT_EQ(DATA_DIR_LOCK_ACQUIRED, ledger_data_dir_lock_acquire(d.path.c_str(), &fd, nullptr, 0));
  std::string err;
  EnginePtr e = open_engine(test_config(d.path), &err, fd);
  ASSERT_EQ("", err);  // the caller's own lock does not count as another process
  EXPECT_EQ(fd, e->data_dir_lock_fd);
  ledger_shutdown(e.get());
  // fcntl answers -1 for a descriptor that is not open. This works as proof of closing as long as
  // nothing opened in between has been given the same number, so keep it right after the shutdown.
  EXPECT_EQ(-1, fcntl(fd, F_GETFD));
  EXPECT_TRUE(lock_released(d.path));
  // Refused at validation, before anything is built: the handed descriptor is closed all the same.
  ASSERT_EQ(DATA_DIR_LOCK_ACQUIRED, ledger_data_dir_lock_acquire(d.path.c_str(), &fd, nullptr, 0));
  NodeConfig bad = test_config(d.path);
  bad.wal_chain_mode = 3;
  // The expected text comes from the validator itself, run on a copy with its dedup backend
  // resolved first. The test therefore follows changes in the validator's wording and checks that
  // the open passes it on as it is.
  NodeConfig resolved = bad;
  ledger_config_resolve_dedup_backend(&resolved);
  char expected[1024] = {};
  ASSERT_NE(0, ledger_config_validate(&resolved, expected, sizeof(expected)));
  EnginePtr refused = open_engine(bad, &err, fd);
  EXPECT_EQ(expected, err);  // the validator's text, unchanged
  EXPECT_EQ(-1, fcntl(fd, F_GETFD));
  expect_owns_nothing(refused.get());
  EXPECT_TRUE(lock_released(d.path));
  // A descriptor below -1 counts as -1: the open locks the directory itself.
  EnginePtr own = open_engine(test_config(d.path), &err, -5);
  EXPECT_EQ("", err);
  EXPECT_GE(own->data_dir_lock_fd, 0);
}

// Each step whose failure the open makes fatal, failed on purpose: the refusal names the step, the engine owns
// nothing, the lock is released, and the directory opens again afterwards.
TEST(EngineOpen, EveryFatalStepUnwindsCompletely) {
  waltest::quiet_logs();
  // One row per step that can be failed by number, with the start of the refusal it must give. A
  // new fatal step in the open needs a row of its own, or its unwinding is not covered here.
  struct Case {
    int step;
    const char* refusal;
  } cases[] = {
      {ENGINE_OPEN_STEP_VALIDATE, "config error: injected validation failure"},
      {ENGINE_OPEN_STEP_STORAGE_KEYS, "storage encryption setup failed: unknown error"},
      {ENGINE_OPEN_STEP_MEMORY_SLABS, "failed to allocate memory slabs"},
      {ENGINE_OPEN_STEP_ACCOUNT_DIR, "failed to allocate account directory"},
      {ENGINE_OPEN_STEP_REGISTRIES, "failed to allocate registries"},
      {ENGINE_OPEN_STEP_TRANSFER_CACHES, "failed to allocate transfer caches"},
      {ENGINE_OPEN_STEP_BATCH_SCRATCH, "failed to allocate batch scratch"},
      {ENGINE_OPEN_STEP_PARTITION_INDEX, "failed to initialize partition index"},
      {ENGINE_OPEN_STEP_SEGMENT_TABLE, "failed to initialize the 64-slot segment table"},
      {ENGINE_OPEN_STEP_SEGMENT_KEYS, "segment storage encryption setup failed: unknown error"},
      {ENGINE_OPEN_STEP_IDENTITY_CONTRACT, "identity contract: injected failure"},
      {ENGINE_OPEN_STEP_DEDUP_OPEN, "dedup store open failed"},
      {ENGINE_OPEN_STEP_CLUSTER, "cluster_init failed"},
      {ENGINE_OPEN_STEP_SEGMENT_SCAN, "segment_dir_scan failed"},
      {ENGINE_OPEN_STEP_WAL, "wal_init failed: Input/output error"},
      {ENGINE_OPEN_STEP_RECOVERY, "boot recovery failed"},
      {ENGINE_OPEN_STEP_KEY_FORMAT, "identity key format check failed"},
      {ENGINE_OPEN_STEP_MANIFEST_FLOOR, "the history purge manifest names a floor ahead of the recovered log"},
  };
  TempDir d;
  NodeConfig c = test_config(d.path);
  // Sealed, so that a refusal after the key was loaded shows the key wiped with everything else.
  c.storage_encryption_enabled = 1;
  snprintf(c.storage_encryption_key_hex, sizeof(c.storage_encryption_key_hex), "%s",
           "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  {
    EnginePtr seed = open_engine(c);  // a directory with data, so late steps run over real stores
    create_accounts(seed.get(), 1, 5);
  }
  // All rows work on the same directory, and each runs twice, with the engine taking the lock and
  // with a lock handed in. That makes 36 refused opens in a row, so damage done by one would show
  // in a later one.
  for (const Case& k : cases) {
    for (bool handed : {false, true}) {
      SCOPED_TRACE(std::string("step ") + std::to_string(k.step) + (handed ? " with a handed lock" : ""));
      int fd = -1;
      if (handed) {
        ASSERT_EQ(DATA_DIR_LOCK_ACQUIRED, ledger_data_dir_lock_acquire(d.path.c_str(), &fd, nullptr, 0));
      }
      g_engine_open_fail_step.store(k.step);
      std::string err;
      EnginePtr e = open_engine(c, &err, fd);
      // The switch is global, so it goes back to 0 right after the open and before any check.
      // Otherwise the reopen below and later tests would fail at the same step.
      g_engine_open_fail_step.store(0);
      EXPECT_EQ(0u, err.find(k.refusal)) << err;
      expect_owns_nothing(e.get());
      if (handed) {
        EXPECT_EQ(-1, fcntl(fd, F_GETFD));
      }
      EXPECT_TRUE(lock_released(d.path));
    }
    // After both refusals the directory has to open normally and still hold the five seeded
    // accounts. This engine closes at the end of the round, which frees the lock for the next
    // step.
    EnginePtr again = open_engine(c);
    expect_accounts(again.get(), 1, 5);
  }
}

// The chain mode can be recorded in the WAL's chain_base.dat or in the snapshot. A recorded mode
// that differs from the configured one refuses the open; with a record that cannot be read and no
// snapshot the open goes on with a warning.
TEST(EngineOpen, TheRecordedChainModeIsEnforced) {
  waltest::quiet_logs();
  enum Setup { NONE, CHAIN_BASE_1, SNAPSHOT_2, CHAIN_BASE_UNREADABLE };
  struct Case {
    const char* name;
    Setup setup;
    uint32_t configured;
    const char* refusal;  // null: opens
    const char* warning;  // expected text in the chain_mode_unrecorded warning, null: no warning
  } cases[] = {
      {"chain_base.dat records 1, configured 2", CHAIN_BASE_1, 2, "(chain_base.dat)", nullptr},
      {"chain_base.dat records 1, configured 1", CHAIN_BASE_1, 1, nullptr, nullptr},
      {"snapshot records 2, configured 1", SNAPSHOT_2, 1, "(the snapshot's chain section)", nullptr},
      {"nothing recorded", NONE, 1, nullptr, nullptr},
      {"unreadable chain_base.dat, no snapshot", CHAIN_BASE_UNREADABLE, 1, nullptr,
       "(chain_base.dat: unreadable; snapshot: absent)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir d;
    // The WAL directory is made by hand, because the chain record is written before any engine has
    // opened this directory.
    ASSERT_EQ(0, mkdir(d.wal_dir().c_str(), 0755));
    if (k.setup == CHAIN_BASE_1 || k.setup == CHAIN_BASE_UNREADABLE) {
      auto set = std::make_unique<WalChainBaseSet>();
      set->lane_count = 1;
      set->mode = 1;
      ASSERT_EQ(0, wal_chain_base_store(d.wal_dir().c_str(), set.get()));
      if (k.setup == CHAIN_BASE_UNREADABLE) {
        // Overwriting the first byte leaves a file that is present but cannot be read as a chain
        // record, which is a different case from having no file.
        int fd = open((d.wal_dir() + "/chain_base.dat").c_str(), O_RDWR);
        uint8_t junk = 0x77;
        ASSERT_EQ(1, pwrite(fd, &junk, 1, 0));
        close(fd);
      }
    }
    if (k.setup == SNAPSHOT_2) {
      snaptest::SnapState state;
      ASSERT_EQ(0, state.write(d.path, nullptr));
      uint32_t mode = 0;
      // Checks the fixture before it is used: the snapshot must really record mode 2, or the
      // refusal expected below would have another cause.
      ASSERT_EQ(1, snapshot_store_peek_chain_mode(d.path.c_str(), &mode));
      ASSERT_EQ(2u, mode);
    }
    NodeConfig c = test_config(d.path);
    c.wal_chain_mode = k.configured;
    CaptureLogs logs;
    std::string err;
    EnginePtr e = open_engine(c, &err);
    if (k.refusal != nullptr) {
      EXPECT_NE(std::string::npos, err.find(k.refusal)) << err;
      // The message has to start with the configured mode; the check before it covers which of the
      // two records it names as the source.
      EXPECT_EQ(0u, err.find("wal_chain_mode=" + std::to_string(k.configured) + " but this data directory was written"))
          << err;
      EXPECT_TRUE(logs.saw("chain_mode_refuse_start"));
      expect_owns_nothing(e.get());
      EXPECT_TRUE(lock_released(d.path));
      EXPECT_FALSE(exists(d.path + "/identity_contract"));  // refused before anything was touched
    } else if (k.setup != SNAPSHOT_2) {
      EXPECT_EQ("", err);
    }
    if (k.warning != nullptr) {
      EXPECT_NE(std::string::npos, logs.message("chain_mode_unrecorded").find(k.warning))
          << logs.message("chain_mode_unrecorded");
    } else {
      // A directory with nothing recorded opens without this warning, so a fresh node does not
      // alarm its operator.
      EXPECT_FALSE(logs.saw("chain_mode_unrecorded"));
    }
  }
}

// The call returns 1 when it took over a recorded mode and 0 when it had nothing to do, for a null
// configuration as well as for a directory without a record.
TEST(EngineOpen, OfflineToolsAdoptTheRecordedChainMode) {
  TempDir d;
  EXPECT_EQ(0, ledger_config_adopt_recorded_chain_mode(nullptr));
  NodeConfig c = test_config(d.path);
  c.wal_chain_mode = 2;
  EXPECT_EQ(0, ledger_config_adopt_recorded_chain_mode(&c));
  // With nothing recorded the configured value is left alone.
  EXPECT_EQ(2u, c.wal_chain_mode);
  ASSERT_EQ(0, mkdir(d.wal_dir().c_str(), 0755));
  auto set = std::make_unique<WalChainBaseSet>();
  set->lane_count = 1;
  // Mode 0 is used on purpose: it is a real recorded mode and has to replace the configured 2, not
  // be taken for an absent record.
  set->mode = 0;
  ASSERT_EQ(0, wal_chain_base_store(d.wal_dir().c_str(), set.get()));
  EXPECT_EQ(1, ledger_config_adopt_recorded_chain_mode(&c));
  EXPECT_EQ(0u, c.wal_chain_mode);
}

// Places single files in an otherwise empty directory and asks which store the engine names as
// proof that it holds data. Rows with a second file fix the order: the account store is named
// before segments, and a snapshot before the WAL.
TEST(EngineOpen, StoreEvidenceIsFoundInOrder) {
  struct Case {
    const char* name;
    const char* file;            // relative to the data directory; null: none
    const char* evidence;        // expected prefix, null: no data
    const char* also = nullptr;  // a second file, found later in the order
  } cases[] = {
      {"empty", nullptr, nullptr},
      {"account store before segments", "accounts.meta.log", "account store in ", "segments/00000001.seg"},
      {"previous snapshot generation before WAL", "state_snapshot.dat.prev", "state snapshot in ", "wal/1.wal"},
      {"record segment", "segments/00000001.seg", "record segments in "},
      {"WAL segment", "wal/00000007.wal", "WAL segments in "},
      {"WAL segment in a lane", "wal/lane_15/12.wal", "WAL segments in "},
      {"lane beyond 15 is not looked at", "wal/lane_16/12.wal", nullptr},
      {"not all digits", "wal/1a.wal", nullptr},
      {"no digits", "segments/.seg", nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir d;
    for (const char* file : {k.file, k.also}) {
      if (file == nullptr) continue;
      std::string path = d.path + "/" + file;
      // Makes the parent directories one after the other by cutting the path at each slash behind
      // the data directory: wal/lane_15/12.wal gives wal, then wal/lane_15. The result of mkdir is
      // ignored because the two files of a row may share a parent.
      for (size_t p = d.path.size() + 1; (p = path.find('/', p)) != std::string::npos; p++) {
        mkdir(path.substr(0, p).c_str(), 0755);
      }
      FILE* f = fopen(path.c_str(), "w");
      ASSERT_NE(nullptr, f);
      // The files stay empty, so it is the name and place of a file that count as evidence, not
      // its contents.
      fclose(f);
    }
    // The engine is not opened. It gets just a configuration and the account store, so the check
    // can be run by itself on a directory that a full open might refuse.
    EnginePtr e = new_engine();
    e->config = test_config(d.path);
    // As the open has it by then; the shutdown closes it.
    e->acct_store = acct_store_open(d.path.c_str(), engine_storage_key(e.get()));
    char what[ENGINE_STORE_EVIDENCE_MAX];
    int holds = engine_store_holds_data(e.get(), what, sizeof(what));
    EXPECT_EQ(k.evidence != nullptr ? 1 : 0, holds) << what;
    if (k.evidence != nullptr) {
      EXPECT_EQ(0u, std::string(what).find(k.evidence)) << what;
    }
  }
}

TEST(EngineOpen, LegacyStoresAndTheIdentityContract) {
  waltest::quiet_logs();
  // A directory with history segments but no contract predates the format: refused, nothing changed.
  {
    TempDir d;
    // One empty segment file is enough to make the directory look like a store with data.
    ASSERT_EQ(0, mkdir((d.path + "/segments").c_str(), 0755));
    FILE* f = fopen((d.path + "/segments/00000003.seg").c_str(), "w");
    ASSERT_NE(nullptr, f);
    fclose(f);
    CaptureLogs logs;
    std::string err;
    EnginePtr e = open_engine(test_config(d.path), &err);
    EXPECT_EQ(d.path + " holds data (record segments in " + d.path +
                  "/segments) but no identity_contract (store format predates identity contract v1); refusing to "
                  "open -- recreate the store or re-seed the node from a peer",
              err);
    EXPECT_TRUE(logs.saw("legacy_store_refused"));
    expect_owns_nothing(e.get());
    // The refusal must not leave a contract behind: with one in place the next open would take the
    // old store for a current one.
    EXPECT_FALSE(exists(d.path + "/identity_contract"));
    EXPECT_TRUE(lock_released(d.path));
  }
  // An empty contract left by a crash on a store without data is removed and created afresh.
  {
    TempDir d;
    // A contract file of zero length, with no store data beside it. Had there been data,
    // recreating the contract could hide a mismatch, and so the rows above and this one differ in
    // exactly that.
    FILE* f = fopen((d.path + "/identity_contract").c_str(), "w");
    ASSERT_NE(nullptr, f);
    fclose(f);
    CaptureLogs logs;
    std::string err;
    EnginePtr e = open_engine(test_config(d.path), &err);
    EXPECT_EQ("", err);
    EXPECT_TRUE(logs.saw("identity_contract_empty_recreated"));
    uint32_t buckets = 0;
    EXPECT_EQ(0, identity_contract_read(d.path.c_str(), &buckets));
  }
  // A contract made for another bucket count refuses with the contract's own text.
  {
    TempDir d;
    NodeConfig c = test_config(d.path);
    { EnginePtr first = open_engine(c); }
    // The first open recorded the original bucket count, so doubling it afterwards makes
    // configuration and contract disagree.
    c.dedup_bucket_count = c.dedup_bucket_count * 2;
    std::string err;
    EnginePtr e = open_engine(c, &err);
    EXPECT_NE("", err);
    expect_owns_nothing(e.get());
    EXPECT_TRUE(lock_released(d.path));
  }
}

namespace {

std::vector<std::string> g_flash_lines;
// Keeps the messages of this one event and drops all others, so the size of g_flash_lines is the
// number of times the refusal was logged.
void capture_flash_refusal(int, const char*, const char* event, const char* message) {
  if (strcmp(event, "dedup_flash_dir_retired") == 0) g_flash_lines.push_back(message);
}

// The retired flash tier's refusal says what to do in its own words, and points at nothing this tree lacks.
void expect_flash_remedy(const std::string& text) {
  EXPECT_NE(text.find("re-seed"), std::string::npos) << text;
  EXPECT_NE(text.find("dedup_backend=\"run\""), std::string::npos) << text;
  EXPECT_NE(text.find("backup"), std::string::npos) << text;
  EXPECT_NE(text.find("voter"), std::string::npos) << text;
  for (const char* gone : {"docs/", ".md", "f9678f73", "531f9b54"})
    EXPECT_EQ(text.find(gone), std::string::npos) << gone << " in: " << text;
}

}  // namespace

// Each directory is first opened normally, so it has its identity contract. The refusal that
// follows is then due to the added tier directory and not to a missing contract.
TEST(EngineOpen, IdempotencyTiersThisBuildCannotServeAreRefused) {
  waltest::quiet_logs();
  g_flash_lines.clear();
  ledger_log_set_capture(capture_flash_refusal);
  ledger_log_throttle_set_window_ns(0);  // both flash cases log the same event
  struct Case {
    const char* name;
    const char* dir;  // created under the data directory; null: none
    const char* backend;
    const char* refusal_start;
  } cases[] = {
      {"retired flash tier", "dedup", "memory", "data directory holds a retired flash dedup tier ("},
      {"retired flash tier under the run backend", "dedup", "run", "data directory holds a retired flash dedup tier ("},
      {"run tier under the memory backend", "dedup_runs", "memory",
       "dedup_backend=\"memory\" but a run-tier cold store exists at "},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir d;
    { EnginePtr first = open_engine(test_config(d.path)); }
    if (k.dir != nullptr) {
      ASSERT_EQ(0, mkdir((d.path + "/" + k.dir).c_str(), 0755));
    }
    NodeConfig c = test_config(d.path);
    snprintf(c.dedup_backend, sizeof(c.dedup_backend), "%s", k.backend);
    std::string err;
    // Cleared again after the preparatory open, so the count of 1 further down covers the refusing
    // open alone.
    g_flash_lines.clear();
    EnginePtr e = open_engine(c, &err);
    EXPECT_EQ(0u, err.find(k.refusal_start)) << err;
    if (k.dir != nullptr) {
      // The refusal has to give the full path of the directory that caused it.
      EXPECT_NE(std::string::npos, err.find(d.path + "/" + k.dir)) << err;
    }
    if (k.dir != nullptr && strcmp(k.dir, "dedup") == 0) {
      expect_flash_remedy(err);
      ASSERT_EQ(g_flash_lines.size(), 1u);
      EXPECT_EQ(g_flash_lines[0].find("[engine] FATAL: " + d.path + "/dedup found: this data directory was written "
                                      "by the retired flash dedup backend. Its evicted idempotency identities live "
                                      "only there, and this build cannot read them, so it refuses to open the "
                                      "directory with any backend (opening it would re-admit those transfers). If it "
                                      "could not be checked, make it readable (permissions, mount) and retry."),
                0u)
          << g_flash_lines[0];
      expect_flash_remedy(g_flash_lines[0]);
    }
    expect_owns_nothing(e.get());
    EXPECT_TRUE(lock_released(d.path));
  }
  // The capture and the throttle are global, so both are put back for the tests that follow; the
  // window returns to one second.
  ledger_log_set_capture(nullptr);
  ledger_log_throttle_set_window_ns(1000000000ULL);
}

// The run back end opens its sharded tier under the idempotency directory, and a reopen keeps it.
TEST(EngineOpen, RunBackendOpensItsTierAndReopens) {
  waltest::quiet_logs();
  TempDir d;
  NodeConfig c = test_config(d.path);
  snprintf(c.dedup_backend, sizeof(c.dedup_backend), "%s", "run");
  c.dedup_run_shards = 4;
  // The first round creates the tier and the second opens what the first left on disk. The engine
  // is closed at the end of each round, which releases the directory.
  for (int round = 0; round < 2; round++) {
    std::string err;
    EnginePtr e = open_engine(c, &err);
    ASSERT_EQ(err, "") << "round " << round;
    ASSERT_NE(e->dedup_store, nullptr);
    // The backend is recognised by its table of operations, so a silent fallback to another store
    // would be noticed.
    EXPECT_EQ(e->dedup_store->ops, &RUN_STORE_OPS);
    struct stat st;
    EXPECT_EQ(0, stat((d.path + "/dedup_runs").c_str(), &st)) << "round " << round;
  }
  // Read after both engines have closed: the shard count comes from disk and has to be the
  // configured 4.
  uint32_t shards = 0;
  EXPECT_EQ(0, dedup_shardset_read_shards((d.path + "/dedup_runs").c_str(), &shards));
  EXPECT_EQ(shards, 4u);
}

TEST(EngineOpen, HistoryRetentionWithTheChainOffFailsAfterRecoveryAndUnwinds) {
  waltest::quiet_logs();
  TempDir d;
  NodeConfig c = test_config(d.path);
  c.wal_chain_mode = 0;
  c.history_retention_hours = 1;
  // The validator is asked first. If it refuses this configuration, the open cannot get as far as
  // the later check this test is about, and the test is skipped with the validator's reason.
  NodeConfig resolved = c;
  ledger_config_resolve_dedup_backend(&resolved);
  char verdict[1024] = {};
  if (ledger_config_validate(&resolved, verdict, sizeof(verdict)) != 0) GTEST_SKIP() << verdict;
  CaptureLogs logs;
  std::string err;
  EnginePtr e = open_engine(c, &err);
  EXPECT_EQ(
      "history_retention_hours > 0 with wal_chain_mode=0: history purge is supported only with the WAL hash chain on",
      err);
  // The refusal is also logged as an event of its own, so it can be told from the other refusals
  // without comparing texts.
  EXPECT_TRUE(logs.saw("history_retention_chain_off"));
  expect_owns_nothing(e.get());
  EXPECT_TRUE(lock_released(d.path));
}

// A 16-byte registry header: magic, version, then zeros.
void write_header(const std::string& path, uint32_t magic, uint32_t version) {
  // Both numbers are written in little-endian order whatever the machine's own order is, the magic
  // at byte 0 and the version at byte 4.
  uint8_t head[16] = {};
  put_u32le(head, magic);
  put_u32le(head + 4, version);
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(nullptr, f);
  ASSERT_EQ(1u, fwrite(head, sizeof(head), 1, f));
  fclose(f);
}

// A registry file with a version the build cannot read refuses the open, while the version the
// build writes itself opens.
TEST(EngineOpen, RegistryFilesOfAVersionThisBuildDoesNotReadAreRefused) {
  waltest::quiet_logs();
  struct Case {
    const char* file;
    uint32_t magic;
    uint32_t version;
    const char* refusal_tail;  // null: opens
  } cases[] = {
      {"features.dat", FEATURES_DAT_MAGIC, 2, " is version 2 (this build reads 1, 3, 4); refusing to open"},
      {"features.dat", FEATURES_DAT_MAGIC, 4, nullptr},
      {"ledgers.dat", LEDGERS_DAT_MAGIC, 2, " is version 2 (this build reads 3); refusing to open"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.file) + " version " + std::to_string(k.version));
    TempDir d;
    { EnginePtr first = open_engine(test_config(d.path)); }
    std::string path = d.path + "/" + k.file;
    if (k.refusal_tail == nullptr) {
      // The version this build writes, as its own save writes it.
      FeatureSet set;
      // Saved by the project's own writer and then checked at byte 4. If the writer moves on to
      // another version, this check fails and points at the table row that needs to follow.
      ledger_features_init(&set);
      ASSERT_EQ(OK, ledger_features_save(&set, path.c_str()));
      std::vector<uint8_t> bytes = regtest::read_file(path);
      ASSERT_GE(bytes.size(), 8u);
      ASSERT_EQ(k.version, get_u32le(bytes.data() + 4));
    } else {
      // The file consists of the header alone. The refusal names the version, so it is made from
      // the header before any entries are needed.
      write_header(path, k.magic, k.version);
    }
    CaptureLogs logs;
    std::string err;
    EnginePtr e = open_engine(test_config(d.path), &err);
    if (k.refusal_tail == nullptr) {
      EXPECT_EQ("", err);
      continue;
    }
    // The text starts with the path of the refused file, so an operator can tell which registry is
    // meant.
    EXPECT_EQ(0u, err.find(path + k.refusal_tail)) << err;
    EXPECT_TRUE(logs.saw("registry_version_refused"));
    expect_owns_nothing(e.get());
    EXPECT_TRUE(lock_released(d.path));
  }
}

TEST(EngineOpen, ThePartitionIndexIsSizedFromMaxTransfers) {
  waltest::quiet_logs();
  // With neither a transfer count nor a slot cap the ceiling is 1; a cap of 512 without a transfer
  // count is taken as it stands; 10000 transfers without a cap give 8192.
  struct Case {
    uint64_t max_transfers;
    uint32_t max_slots;
    uint32_t ceiling;
  } cases[] = {{0, 0, 1}, {0, 512, 512}, {10000, 0, 8192}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.max_transfers) + " transfers, slot cap " + std::to_string(k.max_slots));
    TempDir d;
    NodeConfig c = test_config(d.path);
    c.max_transfers = k.max_transfers;
    c.idem_slab_max_slots = k.max_slots;
    EnginePtr e = open_engine(c);
    EXPECT_EQ(k.ceiling, e->partition_index.slot_cap);
    EXPECT_EQ(c.idem_slab_grow_pct, e->partition_index.load_factor_pct);
    EXPECT_EQ(c.partition_count, e->partition_index.partition_count);
  }
}

// Runs the WAL's callback for a frame that stays in the log although its callers were told it
// failed. The event is logged in both settings, and the option decides whether the engine halts as
// well.
TEST(EngineOpen, AFrameKeptUnderFailedCallersHaltsOnlyWhenConfigured) {
  waltest::quiet_logs();
  for (uint8_t halt : {0, 1}) {
    SCOPED_TRACE(halt ? "halt_on_stranded on" : "halt_on_stranded off");
    TempDir d;
    NodeConfig c = test_config(d.path);
    c.quorum_failstop_halt_on_stranded = halt;
    EnginePtr e = open_engine(c);
    ASSERT_NE(nullptr, e->wal);
    WalFailedKeptFn failed_kept_fn = nullptr;
    void* failed_kept_ctx = nullptr;
    // Fetches the callback and the context the engine registered with its WAL, so the test can
    // call it as the WAL would, without having to bring about a real failed write.
    wal_failed_kept_hook(e->wal, &failed_kept_fn, &failed_kept_ctx);
    ASSERT_NE(nullptr, failed_kept_fn);
    EXPECT_EQ(halt, wal_halt_on_stranded(e->wal) ? 1 : 0);
    EXPECT_LE(wal_max_payload(e->wal), ENGINE_WAL_MAX_FRAME_PAYLOAD);
    CaptureLogs logs;
    // Reports lane 0 from sequence 42 on with a null reason; the message prints a question mark in
    // its place.
    failed_kept_fn(failed_kept_ctx, 0, 42, nullptr);
    EXPECT_NE(std::string::npos, logs.message("failed_then_kept")
                                     .find("lane 0 keeps frames from seq 42 whose callers were failed and "
                                           "unstaged (?). halt_on_stranded=" +
                                           std::to_string(halt)));
    // Halting is tied to the option: with it off, the report leaves the engine running.
    EXPECT_EQ(halt, engine_halted(e.get()) != 0 ? 1 : 0);
  }
}

TEST(EngineOpen, TheCheckpointMirrorHasNoUncommittedEffectTables) {
  waltest::quiet_logs();
  TempDir d;
  NodeConfig c = test_config(d.path);
  {
    // The ordinary engine is the comparison: it has the table and does not carry the mirror flag.
    // It closes at the end of the block, so the mirror can open the same directory.
    EnginePtr live = open_engine(c);
    EXPECT_NE(nullptr, live->accounts.unc_base);
    EXPECT_EQ(0u, live->mirror);
  }
  EnginePtr mirror = open_engine(c, nullptr, -1, /*mirror=*/true);
  EXPECT_EQ(1u, mirror->mirror);
  EXPECT_EQ(nullptr, mirror->accounts.unc_base);
}

// Works through one directory in four steps: save registries, load them, refuse because of a saved
// feature gate, refuse because of a damaged file. The order matters, since each step uses the
// files the earlier ones left.
TEST(EngineOpen, SavedRegistriesAndFeatureGatesAreLoadedAndDamageRefusesTheOpen) {
  waltest::quiet_logs();
  TempDir d;
  NodeConfig c = test_config(d.path);
  {
    EnginePtr e = open_engine(c);
    LedgerRecord rec = regtest::ledger(7);
    uint32_t id = 0;
    ASSERT_EQ(OK, ledger_directory_create_exact(&e->ledgers, &rec, &id));
    // The test saves both registries itself, to the paths the open reads, so the loading step does
    // not depend on when the engine would save them.
    ASSERT_EQ(OK, ledger_directory_save(&e->ledgers, (d.path + "/ledgers.dat").c_str()));
    ASSERT_EQ(OK, ledger_features_activate(&e->features, FEATURE_HISTORY_PURGE));
    ASSERT_EQ(OK, ledger_features_save(&e->features, (d.path + "/features.dat").c_str()));
  }
  {
    EnginePtr e = open_engine(c);
    EXPECT_TRUE(ledger_directory_exists(&e->ledgers, 7));
    EXPECT_TRUE(ledger_features_is_active(&e->features, FEATURE_HISTORY_PURGE));
  }
  // With the chain off, an active history-purge gate refuses after recovery and unwinds.
  {
    // The gate is stored in features.dat and not in the configuration, so switching the chain off
    // in a copy of the configuration is enough to bring the two into conflict.
    NodeConfig off = c;
    off.wal_chain_mode = 0;
    CaptureLogs logs;
    std::string err;
    EnginePtr e = open_engine(off, &err);
    EXPECT_EQ(0u, err.find("history-purge is active and wal_chain_mode=0")) << err;
    EXPECT_TRUE(logs.saw("history_purge_chain_off"));
    expect_owns_nothing(e.get());
    EXPECT_TRUE(lock_released(d.path));
  }
  // A damaged registry is refused, never read as empty (a later save would drop its entries).
  std::vector<uint8_t> bytes = regtest::read_file(d.path + "/ledgers.dat");
  // Makes sure the file holds more than its 16-byte header, so the byte changed next belongs to
  // the saved content.
  ASSERT_GT(bytes.size(), 20u);
  // Inverts all bits of the last byte, which is certain to change it whatever it was.
  bytes[bytes.size() - 1] ^= 0xFF;
  regtest::write_file(d.path + "/ledgers.dat", bytes);
  std::string err;
  // Opened with the original configuration, which loaded well above, so the damaged byte is the
  // one difference.
  EnginePtr e = open_engine(c, &err);
  EXPECT_NE(std::string::npos, err.find("ledger_directory_load failed (status=")) << err;
  expect_owns_nothing(e.get());
  EXPECT_TRUE(lock_released(d.path));
}

TEST(EngineOpen, HistorySegmentsOfAnotherFormatAreRefused) {
  waltest::quiet_logs();
  TempDir d;
  { EnginePtr first = open_engine(test_config(d.path)); }
  // The magic is the one the build expects and the header is encoded by the project's own encoder,
  // so the version is what the refusal turns on.
  SegmentHeaderFields fields{};
  fields.magic = 0x4C454447u;
  fields.version = 3;
  fields.segment_id = 9;
  SegmentFileHeader header;
  segment_header_encode(&fields, &header);
  std::string path = d.path + "/segments/00000009.seg";
  // The first open may already have made this directory, so the result is ignored.
  mkdir((d.path + "/segments").c_str(), 0755);
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(nullptr, f);
  // The file contains nothing but the header, which is enough for the format check to refuse it.
  ASSERT_EQ(1u, fwrite(header.bytes, SEGMENT_HEADER_BYTES, 1, f));
  fclose(f);
  CaptureLogs logs;
  std::string err;
  EnginePtr e = open_engine(test_config(d.path), &err);
  EXPECT_EQ(path +
                " has magic 0x4C454447 header version 3 (this build reads magic 0x4C454447 versions 4); refusing "
                "to open -- recreate the store or re-seed the node from a peer",
            err);
  EXPECT_TRUE(logs.saw("segment_format_refused"));
  expect_owns_nothing(e.get());
  EXPECT_TRUE(lock_released(d.path));
}

// Failures the system itself produces, not injected: the open refuses with the step's text and unwinds.
TEST(EngineOpen, RealStoreFailuresUnwindCompletely) {
  waltest::quiet_logs();
  struct Case {
    const char* name;
    const char* blocker;  // a regular file put where the open needs a directory
    const char* refusal_start;
  } cases[] = {
      // The cluster state makes the WAL directory for its commit record first, and refuses the same way.
      {"WAL directory is a file", "wal", "cluster_init failed"},
      {"segments directory is a file", "segments", "segment_dir_scan failed"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir d;
    { EnginePtr first = open_engine(test_config(d.path)); }
    std::string path = d.path + "/" + k.blocker;
    // Removes what the first open put at this path. The depth-first order is needed because a
    // directory has to be empty before it can be removed, and FTW_PHYS keeps the walk from
    // following links out of the tree.
    ASSERT_EQ(0, nftw(path.c_str(), waltest::remove_entry, 16, FTW_DEPTH | FTW_PHYS));
    // A plain file now stands where the open needs a directory, so the failure comes from the file
    // system and no switch is set.
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(nullptr, f);
    fclose(f);
    std::string err;
    EnginePtr e = open_engine(test_config(d.path), &err);
    EXPECT_EQ(0u, err.find(k.refusal_start)) << err;
    expect_owns_nothing(e.get());
    EXPECT_TRUE(lock_released(d.path));
  }
}

// A directory whose WAL holds frames is recovered by replaying them: the balances come back and a retry of the
// transfer is answered as the duplicate of its first outcome, writing nothing.
TEST(EngineOpen, AWalWithFramesIsReplayedAndARetryIsADuplicate) {
  waltest::quiet_logs();
  TempDir d;
  NodeConfig c = test_config(d.path);
  xfertest::Posted first;
  {
    EnginePtr e = open_engine(c);
    // Two accounts, one to pay from and one to pay to, in the ledger and currency that the
    // transfer helper uses.
    for (uint64_t id : {1, 2}) {
      AccountCreateRequest r = enginetest::create_req(id, xfertest::LEDGER, xfertest::CURRENCY);
      ASSERT_EQ(OK, engine_create_account(e.get(), &r));
    }
    first = xfertest::post(e.get(), xfertest::req("t1", 1, 2, 50));
    ASSERT_EQ(uint32_t(OK), first.status);
  }
  std::string err;
  EnginePtr e = open_engine(c, &err);
  ASSERT_EQ(err, "");
  AccountRecord credit;
  ASSERT_TRUE(enginetest::find_account(e.get(), enginetest::key_of(2, xfertest::LEDGER), &credit));
  // Account 2 has its 50 again after the restart, rebuilt from disk because the first engine is
  // gone.
  EXPECT_EQ(acct_get_u64(&credit, AccountRecord::CREDITS_POSTED), 50u);
  uint64_t published = e->published_batch_seq.load();
  // The one transfer was the last thing published, so the recovered engine has to stand at its
  // sequence number.
  EXPECT_EQ(published, first.result.seq);
  // Same id, accounts and amount as the first post, which makes it a retry. The answer carries the
  // sequence number of the first outcome, so the client can tell that nothing new was booked.
  xfertest::Posted again = xfertest::post(e.get(), xfertest::req("t1", 1, 2, 50));
  EXPECT_EQ(uint32_t(OK_DUPLICATE), again.status);
  EXPECT_EQ(again.result.seq, first.result.seq);
  EXPECT_EQ(e->published_batch_seq.load(), published) << "a retry writes nothing";
}

// Under storage encryption a partition-index checkpoint that is not sealed (here one the project's writer made
// with encryption off, claiming no identity at the real checkpoint's position and coverage, put in its place) is
// not trusted: the identity published before the checkpoint stays present, and its retry answers the first
// outcome without being posted again.
TEST(EngineOpen, APlainCheckpointPlantedUnderStorageEncryptionIsNotTrusted) {
  waltest::quiet_logs();
  TempDir d;
  NodeConfig c = test_config(d.path);
  c.storage_encryption_enabled = 1;
  snprintf(c.storage_encryption_key_hex, sizeof(c.storage_encryption_key_hex), "%s",
           "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  xfertest::Posted first;
  {
    EnginePtr e = open_engine(c);
    for (uint64_t id : {1, 2}) {
      AccountCreateRequest r = enginetest::create_req(id, xfertest::LEDGER, xfertest::CURRENCY);
      ASSERT_EQ(OK, engine_create_account(e.get(), &r));
    }
    first = xfertest::post(e.get(), xfertest::req("t1", 1, 2, 50));
    ASSERT_EQ(uint32_t(OK), first.status);
    uint64_t written = 0;
    // Writes the snapshot together with the partition index file used below. The sequence it
    // reports has to reach the transfer, or the checkpoint would not cover it and the retry could
    // be answered from the log alone.
    ASSERT_EQ(ledger_write_state_snapshot(e.get(), &written), 0);
    ASSERT_GE(written, first.result.seq);
  }
  const char* dir = c.data_dir;  // no snapshot_dir configured
  std::string real = read_file(std::string(dir) + "/partition_idx.dat");
  ASSERT_GE(real.size(), 40u);
  // The 32-bit field at byte 36 tells the two kinds of file apart: 1 here for the sealed one, 0
  // below for the plain one.
  ASSERT_EQ(get_u32le(reinterpret_cast<const uint8_t*>(real.data()) + 36), 1u) << "the node's own file is sealed";
  uint64_t seq = 0;
  CheckpointLanes lanes{};
  // Position, lanes and coverage are taken from the real file, so the replacement agrees with it
  // in these and differs in what it lists and in not being sealed.
  ASSERT_EQ(pidx_store_peek_seq(dir, &seq), 0);
  ASSERT_EQ(pidx_store_peek_lanes(dir, &lanes), 0);
  uint64_t at = 0, coverage = 0;
  ASSERT_GE(pidx_store_peek_coverage(dir, &at, &coverage), 0);
  PartitionIndex none{};
  ASSERT_EQ(partition_index_init(&none, nullptr, c.partition_count, 256), 0);
  // A null key makes the writer produce a plain file, and the index handed to it is empty, so the
  // file claims that no transfer is known at this position.
  ASSERT_EQ(pidx_store_write_cov(dir, nullptr, &none, seq, lanes.segment_id[0], &lanes, coverage), 0);
  partition_index_destroy(&none);
  // Read again to prove that the replacement is really in place before the engine is opened over
  // it.
  std::string planted = read_file(std::string(dir) + "/partition_idx.dat");
  ASSERT_GE(planted.size(), 40u);
  ASSERT_EQ(get_u32le(reinterpret_cast<const uint8_t*>(planted.data()) + 36), 0u) << "a plain file";

  std::string err;
  EnginePtr e = open_engine(c, &err);
  ASSERT_EQ(err, "");
  uint64_t published = e->published_batch_seq.load();
  // Had the open used the planted file, the id would be unknown and this retry would be booked as
  // a new transfer.
  xfertest::Posted again = xfertest::post(e.get(), xfertest::req("t1", 1, 2, 50));
  EXPECT_EQ(uint32_t(OK_DUPLICATE), again.status);
  EXPECT_EQ(again.result.seq, first.result.seq);
  EXPECT_EQ(e->published_batch_seq.load(), published) << "a retry writes nothing";
  AccountRecord credit;
  ASSERT_TRUE(enginetest::find_account(e.get(), enginetest::key_of(2, xfertest::LEDGER), &credit));
  // 50 and not 100: the amount was credited once.
  EXPECT_EQ(acct_get_u64(&credit, AccountRecord::CREDITS_POSTED), 50u);
}

// A partition-index checkpoint the boot cannot use, whose coverage record claims more than the tier covers (or
// cannot be read on a run tier), sends the boot to the rebuild from segments (they reach genesis here). Once that
// rebuild has re-created every identity the node is covered: a solo node posts new transfers and answers a retry
// from its first outcome. The ways there: a checkpoint whose body is damaged, a plain one planted while storage
// encryption is on, and a run tier's own checkpoint with a damaged coverage block.
TEST(EngineOpen, ACheckpointRefusedOverTheTiersCoverageIsRebuiltAndTheNodeTakesWrites) {
  waltest::quiet_logs();
  enum Damage { BODY, PLANTED, COVERAGE_BLOCK };
  // BODY and COVERAGE_BLOCK change a byte of a plain file, while PLANTED leaves a well-formed file
  // that is refused because encryption is on. The backend matters as well, since an unreadable
  // coverage record has this effect on the run tier.
  struct Case {
    const char* name;
    Damage damage;
    const char* backend;
  } cases[] = {{"damaged checkpoint", BODY, "memory"},
               {"plain checkpoint planted under encryption", PLANTED, "memory"},
               {"run tier checkpoint with a damaged coverage block", COVERAGE_BLOCK, "run"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir d;
    NodeConfig c = test_config(d.path);
    snprintf(c.dedup_backend, sizeof(c.dedup_backend), "%s", k.backend);
    if (k.damage == PLANTED) {
      c.storage_encryption_enabled = 1;
      snprintf(c.storage_encryption_key_hex, sizeof(c.storage_encryption_key_hex), "%s",
               "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    }
    xfertest::Posted first;
    {
      EnginePtr e = open_engine(c);
      for (uint64_t id : {1, 2}) {
        AccountCreateRequest r = enginetest::create_req(id, xfertest::LEDGER, xfertest::CURRENCY);
        ASSERT_EQ(OK, engine_create_account(e.get(), &r));
      }
      first = xfertest::post(e.get(), xfertest::req("t1", 1, 2, 50));
      ASSERT_EQ(uint32_t(OK), first.status);
      uint64_t written = 0;
      ASSERT_EQ(ledger_write_state_snapshot(e.get(), &written), 0);
      ASSERT_GE(written, first.result.seq);
      // The tier claims coverage of nothing, so any checkpoint that records a sequence above 0
      // claims more than the tier does. That gap is what the rest of the test needs.
      ASSERT_EQ(dedup_store_coverage_seq(e->dedup_store), 0u) << "the tier records no coverage yet";
    }
      const char* dir = c.data_dir;  // no snapshot_dir configured
    const std::string path = std::string(dir) + "/partition_idx.dat";
    uint64_t seq = 0;
    CheckpointLanes lanes{};
    ASSERT_EQ(pidx_store_peek_seq(dir, &seq), 0);
    ASSERT_EQ(pidx_store_peek_lanes(dir, &lanes), 0);
    ASSERT_GT(seq, 0u);
    uint64_t label = 0, hint = 0;
    CheckpointLanes read_lanes{};
    if (k.damage != COVERAGE_BLOCK) {
      // The project's writer, encryption off, at the real position with a coverage record through it: the node's
      // own identities, or (planted) none.
      PartitionIndex index{};
      // For BODY the index is filled from the real file, so the rewritten checkpoint lists the
      // node's identities. For PLANTED it stays empty.
      ASSERT_EQ(partition_index_init(&index, nullptr, c.partition_count, 256), 0);
      if (k.damage == BODY) {
        ASSERT_EQ(pidx_store_read(dir, nullptr, &index, &label, &hint, &read_lanes), 0);
        ASSERT_EQ(label, seq);
      }
      // The last argument is the coverage to record, set to the checkpoint's own position, which
      // is above the tier's 0.
      ASSERT_EQ(pidx_store_write_cov(dir, nullptr, &index, seq, lanes.segment_id[0], &lanes, seq), 0);
      partition_index_destroy(&index);
    }
    if (k.damage != PLANTED) {
      std::vector<uint8_t> bytes = regtest::read_file(path);
      // The coverage block ends at byte 343, so in a file of more than 400 bytes the last byte
      // lies well behind it and damaging it leaves the coverage record readable.
      ASSERT_GT(bytes.size(), 400u) << "the file holds rows";
      if (k.damage == BODY) {
        bytes.back() ^= 0x5A;  // the last row
      } else {
        bytes[328 + 2] ^= 0x5A;  // the coverage seq, inside the coverage block at bytes 328..343
      }
      regtest::write_file(path, bytes);
      // The project's reader must reject the file, which proves that the changed byte matters.
      // PLANTED is left out because its file is sound and merely not sealed.
      PartitionIndex scratch{};
      ASSERT_EQ(partition_index_init(&scratch, nullptr, c.partition_count, 256), 0);
      EXPECT_NE(pidx_store_read(dir, nullptr, &scratch, &label, &hint, &read_lanes), 0) << "the damage is seen";
      partition_index_destroy(&scratch);
    }
    uint64_t at = 0, coverage = 0;
    // The peek returns 1 with a readable coverage record and 0 without one, so each row is shown
    // to be in the state its name gives before the engine is opened.
    if (k.damage == COVERAGE_BLOCK) {
      ASSERT_EQ(pidx_store_peek_coverage(dir, &at, &coverage), 0) << "no readable coverage record";
    } else {
      ASSERT_EQ(pidx_store_peek_coverage(dir, &at, &coverage), 1);
      ASSERT_EQ(at, seq);
      ASSERT_EQ(coverage, seq) << "the coverage record is above the tier's";
    }

    CaptureLogs logs;
    std::string err;
    EnginePtr e = open_engine(c, &err);
    ASSERT_EQ(err, "");
    // The two events show the route taken: the checkpoint was given up, and coverage was rebuilt
    // from the segments. Without them the test could pass on an open that quietly used the file.
    EXPECT_TRUE(logs.saw("recovery_pidx_unreadable"));
    EXPECT_TRUE(logs.saw("dedup_coverage_rebuilt_from_segments"));
    // The latch stands at 1 after the rebuild, which goes with the new transfer being accepted
    // below.
    EXPECT_EQ(e->latches.dedup_coverage_ok.load(), 1u);
    uint64_t published = e->published_batch_seq.load();
    xfertest::Posted again = xfertest::post(e.get(), xfertest::req("t1", 1, 2, 50));
    EXPECT_EQ(uint32_t(OK_DUPLICATE), again.status);
    EXPECT_EQ(again.result.seq, first.result.seq);
    EXPECT_EQ(e->published_batch_seq.load(), published) << "a retry writes nothing";
    // A new id has to be booked as well: an engine that answered retries but refused new work
    // would not have recovered.
    xfertest::Posted next = xfertest::post(e.get(), xfertest::req("t2", 1, 2, 7));
    EXPECT_EQ(uint32_t(OK), next.status);
    EXPECT_GT(next.result.seq, first.result.seq);
    AccountRecord credit;
    ASSERT_TRUE(enginetest::find_account(e.get(), enginetest::key_of(2, xfertest::LEDGER), &credit));
    // 50 from the first transfer and 7 from the new one; the retry in between added nothing.
    EXPECT_EQ(acct_get_u64(&credit, AccountRecord::CREDITS_POSTED), 57u);
  }
}

// A version the build cannot read is a reason to stop, not damage to repair from the other
// generation. The file must be byte for byte the same after the refusal.
TEST(EngineOpen, ASnapshotOfAVersionThisBuildDoesNotReadIsRefusedUntouched) {
  waltest::quiet_logs();
  struct Case {
    const char* name;
    const char* file;
  } cases[] = {{"current generation", "state_snapshot.dat"}, {"previous generation", "state_snapshot.dat.prev"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir d;
    NodeConfig c = test_config(d.path);
    c.wal_chain_mode = 2;  // the chain mode the snapshot records
    { EnginePtr first = open_engine(c); }
    snaptest::SnapState state;
    ASSERT_EQ(0, state.write(d.path, nullptr));
    std::string path = d.path + "/" + k.file;
    if (strcmp(k.file, "state_snapshot.dat") != 0) {
      // The rename leaves no current generation, so the open has to look at the version of the
      // previous one.
      ASSERT_EQ(0, rename((d.path + "/state_snapshot.dat").c_str(), path.c_str()));
    }
    std::vector<uint8_t> bytes = regtest::read_file(path);
    ASSERT_GT(bytes.size(), size_t(SNAPSHOT_HEADER_BYTES));
    bytes[SNAP_HDR_VERSION] = 2;
    // The version byte is covered by the header's checksum. With the checksum made right again the
    // file is intact apart from its version, so the refusal cannot come from a checksum error.
    snaptest::fix_header_crc(&bytes);
    regtest::write_file(path, bytes);
    CaptureLogs logs;
    std::string err;
    EnginePtr e = open_engine(c, &err);
    EXPECT_EQ(path +
                  " is snapshot version 2 (this build reads 1, 3, 4, 5, 6, 7, 8 (sealed: 129, 131 to 136)); refusing "
                  "to open -- recreate the store or re-seed the node from a peer",
              err);
    EXPECT_TRUE(logs.saw("snapshot_version_refused"));
    expect_owns_nothing(e.get());
    EXPECT_EQ(bytes, regtest::read_file(path));  // not treated as damage, nothing promoted over it
  }
}

// A first open killed at any of its syncs (just before or just after it) leaves a directory the next open takes:
// nothing the crash left half-made (an empty identity contract, a WAL without its contract) blocks the node.
TEST(EngineOpen, AFirstOpenKilledAtAnySyncStillOpensNextTime) {
  waltest::quiet_logs();
  int kills = 0;
  for (int phase : {0, 1}) {
    bool completed = false;
    // Round n lets the child be killed at sync n, and the loop goes on until a child finishes its
    // open without meeting that sync. The number of syncs is thus found by running and need not be
    // kept up to date here; 200 is just an upper bound.
    for (int64_t countdown = 0; countdown < 200 && !completed; countdown++) {
      SCOPED_TRACE("phase " + std::to_string(phase) + ", sync " + std::to_string(countdown));
      // A new directory per round, so each child does a first open and not a reopen of what an
      // earlier one left.
      TempDir d;
      NodeConfig c = test_config(d.path);
      pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        // Armed in the child alone, so the parent's own open below runs without being killed.
        waltest::arm_kill_at_sync(countdown, phase);
        LedgerEngine* e = new LedgerEngine();
        char text[1024];
        // Exit code 0 means the open succeeded and 3 that it failed by itself, which the parent
        // treats as an error and not as a kill.
        _exit(ledger_init(e, &c, text, sizeof(text)) == 0 ? 0 : 3);
      }
      int status = 0;
      ASSERT_EQ(child, waitpid(child, &status, 0));
      if (WIFEXITED(status)) {
        ASSERT_EQ(0, WEXITSTATUS(status));  // the open got past every sync without being killed
        completed = true;
        continue;
      }
      // Any other signal, such as one from a crash inside the open, fails the test.
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
      kills++;
      std::string err;
      EnginePtr e = open_engine(c, &err);
      ASSERT_EQ("", err);
      // Goes one step beyond opening: the recovered directory also has to accept new accounts.
      create_accounts(e.get(), 1, 2);
    }
    // Fails when the open was still being killed at the bound of 200, because then not all syncs
    // have been tried.
    EXPECT_TRUE(completed);
  }
  // Guards the test itself: if the kill switch did nothing, the first child of each phase would
  // finish and all the checks above would pass without a single crash having been tried.
  EXPECT_GT(kills, 0);
}

}  // namespace
