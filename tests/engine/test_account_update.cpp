// Account limit updates, the active flag and the metadata history: the refusal table, exact net balances, update
// records that survive a reopen and a kill -9, history events in order, and the boot-replay checks that tell a
// lost history record from a same-value update.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "engine_test_support.h"
#include "engine_wal_test_support.h"

using namespace enginetest;

namespace {

AccountRecord* live_record(LedgerEngine* e, const AccountKey& k) {
  AccountSlab* slab = ledger_account_slab_at(&e->accounts, ledger_account_slab_id(&e->accounts, &k));
  ledger_account_slab_lock(slab);
  AccountRecord* r = ledger_account_slab_find_exact(slab, &k);
  ledger_account_slab_unlock(slab);
  return r;
}

AccountUpdateRequest update_req(const AccountKey& k, uint8_t kind, int64_t low, int64_t high) {
  AccountUpdateRequest u{};
  u.key = k;
  u.kind = kind;
  u.new_limit_low = low;
  u.new_limit_high = high;
  return u;
}

// Prepares and publishes one update the way the committed metadata apply does.
LedgerStatus apply_update(LedgerEngine* e, const AccountUpdateRequest& u) {
  AccountRecord prepared;
  LedgerStatus st = engine_prepare_account_update(e, &u, &prepared);
  if (st != OK) return st;
  return engine_publish_prepared_account_update(e, &u, &prepared);
}

int64_t high_of(const AccountRecord* r) { return int64_t(acct_get_u64(r, AccountRecord::LIMIT_HIGH)); }
int64_t low_of(const AccountRecord* r) { return int64_t(acct_get_u64(r, AccountRecord::LIMIT_LOW)); }

}  // namespace

TEST(AccountUpdate, RefusalTable) {
  struct Case {
    const char* name;
    int64_t credits_posted, debits_posted;
    AccountUpdateRequest (*make)(const AccountKey&);
    LedgerStatus expected;
    int64_t low_after, high_after;
  } cases[] = {
      {"raise high", 0, 0, [](const AccountKey& k) { return update_req(k, 2, 0, 500); }, OK, -100, 500},
      {"lower low", 0, 0, [](const AccountKey& k) { return update_req(k, 1, -900, 0); }, OK, -900, 100},
      {"low above the net balance", 0, 0, [](const AccountKey& k) { return update_req(k, 1, 1, 0); }, ERR_LIMIT,
       -100, 100},
      {"high below the net balance", 50, 0, [](const AccountKey& k) { return update_req(k, 2, 0, 40); }, ERR_LIMIT,
       -100, 100},
      {"high below low", 0, 0, [](const AccountKey& k) { return update_req(k, 2, 0, -101); }, ERR_CONFIG, -100,
       100},
      {"kind 3", 0, 0, [](const AccountKey& k) { return update_req(k, 3, -1, 1); }, ERR_CONFIG, -100, 100},
      {"unknown account", 0, 0,
       [](const AccountKey& k) {
         AccountKey other = k;
         other.ledger = 99;
         return update_req(other, 2, 0, 500);
       },
       ERR_NOT_FOUND, -100, 100},
      // A net balance beyond the i64 range is never inside any limits (64-bit arithmetic would wrap to -1).
      {"net past i64", INT64_MAX, INT64_MIN, [](const AccountKey& k) { return update_req(k, 2, 0, INT64_MAX); },
       ERR_LIMIT, -100, 100},
  };
  for (const Case& c : cases) {
    EngineFixture f(100, 4);
    LedgerEngine* e = f.e();
    AccountCreateRequest req = create_req(1, 7, 840, 0, 0, -100, 100);
    ASSERT_EQ(apply_create(e, req), OK);
    AccountKey k = key_of(req);
    AccountRecord* r = live_record(e, k);
    acct_put_u64(r, AccountRecord::CREDITS_POSTED, uint64_t(c.credits_posted));
    acct_put_u64(r, AccountRecord::DEBITS_POSTED, uint64_t(c.debits_posted));
    EXPECT_EQ(apply_update(e, c.make(k)), c.expected) << c.name;
    EXPECT_EQ(low_of(r), c.low_after) << c.name;
    EXPECT_EQ(high_of(r), c.high_after) << c.name;
  }
  // The direct forms check the same way.
  EngineFixture f(100, 4);
  AccountCreateRequest req = create_req(1, 7, 840, 0, 0, -100, 100);
  ASSERT_EQ(apply_create(f.e(), req), OK);
  AccountKey k = key_of(req);
  EXPECT_EQ(engine_update_account_limit_low(f.e(), 101, &k), ERR_CONFIG);
  EXPECT_EQ(engine_update_account_limit_high(f.e(), -101, &k), ERR_CONFIG);
  EXPECT_EQ(engine_update_account_limit_low(f.e(), 1, &k), ERR_LIMIT);
  EXPECT_EQ(engine_update_account_limit_high(f.e(), 300, &k), OK);
  EXPECT_EQ(high_of(live_record(f.e(), k)), 300);
}

TEST(AccountActiveFlag, ClosedRefusedAndEveryChangeRecorded) {
  EngineFixture f(100, 4);
  LedgerEngine* e = f.e();
  f.store_on();
  AccountCreateRequest req = create_req(1, 7);
  ASSERT_EQ(apply_create(e, req), OK);
  AccountKey k = key_of(req);
  uint64_t size0 = 0, size1 = 0, size2 = 0;
  ASSERT_EQ(acct_store_meta_log_size(f.store(), &size0), 0);
  ASSERT_EQ(engine_set_account_active(e, 0, &k), OK);
  ASSERT_EQ(acct_store_meta_log_size(f.store(), &size1), 0);
  ASSERT_EQ(engine_set_account_active(e, 0, &k), OK);
  ASSERT_EQ(acct_store_meta_log_size(f.store(), &size2), 0);
  EXPECT_GT(size1, size0);
  EXPECT_EQ(size2 - size1, size1 - size0);  // deactivating twice writes two update records
  EXPECT_TRUE(acct_get_u16(live_record(e, k), AccountRecord::FLAGS) & ACCOUNT_FLAG_INACTIVE);
  ASSERT_EQ(engine_set_account_active(e, 1, &k), OK);
  EXPECT_FALSE(acct_get_u16(live_record(e, k), AccountRecord::FLAGS) & ACCOUNT_FLAG_INACTIVE);
  AccountHistoryEvent events[8];
  uint32_t n = 0;
  ASSERT_EQ(engine_get_account_metadata_history(e, 0, 8, events, &n, &k), OK);
  EXPECT_EQ(n, 1u);  // the create only: active-flag changes write no history event

  AccountCreateRequest closed_req = create_req(2, 7, 840, 0, ACCOUNT_FLAG_CLOSED);
  ASSERT_EQ(apply_create(e, closed_req), OK);
  AccountKey closed = key_of(closed_req);
  EXPECT_EQ(engine_set_account_active(e, 0, &closed), ERR_CONFIG);
  AccountKey missing = key_of(3, 7);
  EXPECT_EQ(engine_set_account_active(e, 0, &missing), ERR_NOT_FOUND);
  // A failed store write leaves the flags as they were.
  veto_syncs_of("accounts.meta.log");
  EXPECT_EQ(engine_set_account_active(e, 0, &k), ERR_DISK_WRITE);
  g_ledger_sync_observer = nullptr;
  EXPECT_FALSE(acct_get_u16(live_record(e, k), AccountRecord::FLAGS) & ACCOUNT_FLAG_INACTIVE);
}

TEST(AccountUpdate, ChangesSurviveAReopenAndHistoryListsThemInOrder) {
  EngineFixture f(100, 4);
  LedgerEngine* e = f.e();
  f.store_on();
  AccountCreateRequest req = create_req(1, 7, 840, 0, 0, -100, 100);
  engine_meta_frame_begin(1, 0);
  ASSERT_EQ(apply_create(e, req), OK);
  engine_meta_frame_end();
  AccountKey k = key_of(req);
  engine_meta_frame_begin(2, 0);
  ASSERT_EQ(apply_update(e, update_req(k, 2, 0, 500)), OK);
  engine_meta_frame_end();
  engine_meta_frame_begin(3, 0);
  ASSERT_EQ(apply_update(e, update_req(k, 1, -300, 0)), OK);
  engine_meta_frame_end();
  ASSERT_EQ(engine_set_account_active(e, 0, &k), OK);

  // A restart loads the change log into a fresh directory.
  AccountRecord loaded[8];
  ASSERT_EQ(acct_store_read(f.store(), loaded, 8), 1);
  EXPECT_EQ(low_of(&loaded[0]), -300);
  EXPECT_EQ(high_of(&loaded[0]), 500);
  EngineFixture fresh(100, 4);
  ASSERT_EQ(ledger_account_dir_load(&fresh.e()->accounts, loaded, 1), 0);
  AccountRecord held;
  ASSERT_TRUE(find_account(fresh.e(), k, &held));
  EXPECT_EQ(high_of(&held), 500);

  AccountHistoryEvent events[8];
  uint32_t n = 0;
  ASSERT_EQ(engine_get_account_metadata_history(e, 0, 8, events, &n, &k), OK);
  ASSERT_EQ(n, 3u);
  struct Want {
    uint8_t kind, which;
    int64_t old_low, old_high, new_low, new_high;
  } wants[] = {{1, 3, 0, 0, -100, 100}, {2, 2, -100, 100, -100, 500}, {2, 1, -100, 500, -300, 500}};
  for (uint32_t i = 0; i < 3; i++) {
    EXPECT_EQ(events[i].bytes[AccountHistoryEvent::KIND], wants[i].kind) << i;
    EXPECT_EQ(events[i].bytes[AccountHistoryEvent::WHICH_LIMIT], wants[i].which) << i;
    EXPECT_EQ(int64_t(acct_event_get_u64(&events[i], AccountHistoryEvent::OLD_LIMIT_LOW)), wants[i].old_low) << i;
    EXPECT_EQ(int64_t(acct_event_get_u64(&events[i], AccountHistoryEvent::OLD_LIMIT_HIGH)), wants[i].old_high) << i;
    EXPECT_EQ(int64_t(acct_event_get_u64(&events[i], AccountHistoryEvent::NEW_LIMIT_LOW)), wants[i].new_low) << i;
    EXPECT_EQ(int64_t(acct_event_get_u64(&events[i], AccountHistoryEvent::NEW_LIMIT_HIGH)), wants[i].new_high)
        << i;
  }
  // After the first event's stamp, two remain; no output array answers OK with nothing; an unknown key is refused.
  uint64_t first_stamp = acct_event_get_u64(&events[0], AccountHistoryEvent::TIMESTAMP);
  ASSERT_EQ(engine_get_account_metadata_history(e, first_stamp, 8, events, &n, &k), OK);
  EXPECT_EQ(n, 2u);
  ASSERT_EQ(engine_get_account_metadata_history(e, 0, 0, nullptr, &n, &k), OK);
  EXPECT_EQ(n, 0u);
  AccountKey missing = key_of(9, 7);
  EXPECT_EQ(engine_get_account_metadata_history(e, 0, 8, events, &n, &missing), ERR_NOT_FOUND);
  // A failed history append leaves the limits unchanged.
  veto_syncs_of("accounts.history.log");
  EXPECT_EQ(apply_update(e, update_req(k, 2, 0, 900)), ERR_DISK_WRITE);
  g_ledger_sync_observer = nullptr;
  EXPECT_EQ(high_of(live_record(e, k)), 500);
}

// Updates answered OK before a kill -9 are in the change log afterwards.
TEST(AccountUpdateCrash, AnsweredUpdatesSurviveKillNine) {
  for (int64_t kill_at = 0; kill_at < 10; kill_at++) {
    EngineFixture f(100, 4);
    AccountCreateRequest req = create_req(1, 7, 840, 0, 0, -100, 100);
    f.store_on();
    ASSERT_EQ(apply_create(f.e(), req), OK);
    AccountKey k = key_of(req);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      waltest::arm_kill_at_sync(kill_at, 0);
      for (int64_t high = 101; high <= 130; high++) {
        if (apply_update(f.e(), update_req(k, 2, 0, high)) == OK && write(fds[1], &high, sizeof(high)) != 8) _exit(3);
      }
      _exit(0);
    }
    close(fds[1]);
    int64_t last = 100, high = 0;
    while (read(fds[0], &high, sizeof(high)) == sizeof(high)) last = high;
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "kill at " << kill_at;
    AccountRecord loaded[4];
    ASSERT_EQ(acct_store_read(f.store(), loaded, 4), 1);
    // The last answered change is there; at most the one being written when the kill came is beyond it.
    EXPECT_GE(high_of(&loaded[0]), last) << "kill at " << kill_at;
    EXPECT_LE(high_of(&loaded[0]), last + 1) << "kill at " << kill_at;
  }
}

// Boot replay of a limit update whose new value the account already holds and whose position holds no event.
TEST(AccountUpdateReplay, LostRecordOrSameValueUpdate) {
  struct Case {
    const char* name;
    bool event_at_position;  // replaying the frame that wrote the event
    int64_t account_high;    // what the loaded state holds before the replay
    int64_t replayed_high;
    LedgerStatus expected;
    int cut_state_after;
  } cases[] = {
      {"event already at its position", true, 500, 500, OK, HISTORY_CUT_NONE},
      {"same-value update after a prior event of that value", false, 500, 500, OK, HISTORY_CUT_NONE},
      {"new value on the account, prior event of another value", false, 700, 700, ERR_DISK_WRITE, HISTORY_CUT_LOST},
  };
  for (const Case& c : cases) {
    EngineFixture f(100, 4);
    LedgerEngine* e = f.e();
    f.store_on();
    AccountCreateRequest req = create_req(1, 7, 840, 0, 0, -100, 100);
    engine_meta_frame_begin(1, 11);
    ASSERT_EQ(apply_create(e, req), OK);
    engine_meta_frame_end();
    AccountKey k = key_of(req);
    engine_meta_frame_begin(2, 12);
    ASSERT_EQ(apply_update(e, update_req(k, 2, 0, 500)), OK);
    engine_meta_frame_end();
    acct_put_u64(live_record(e, k), AccountRecord::LIMIT_HIGH, uint64_t(c.account_high));

    e->replay_active.store(1);
    engine_meta_frame_begin(c.event_at_position ? 2 : 3, 13);
    EXPECT_EQ(apply_update(e, update_req(k, 2, 0, c.replayed_high)), c.expected) << c.name;
    engine_meta_frame_end();
    e->replay_active.store(0);
    acct_store_history_replay_finish(f.store());
    EXPECT_EQ(acct_store_history_cut_state(f.store()), c.cut_state_after) << c.name;
    EXPECT_EQ(high_of(live_record(e, k)), c.account_high) << c.name;
  }
}

TEST(AccountUpdateReplay, AnUnpositionedEventAfterThePriorOneLeavesItUndecidedAndCounted) {
  EngineFixture f(100, 4);
  LedgerEngine* e = f.e();
  f.store_on();
  AccountCreateRequest req = create_req(1, 7, 840, 0, 0, -100, 100);
  engine_meta_frame_begin(1, 11);
  ASSERT_EQ(apply_create(e, req), OK);
  engine_meta_frame_end();
  AccountKey k = key_of(req);
  ASSERT_EQ(engine_update_account_limit_high(e, 500, &k), OK);  // outside a frame: an unpositioned event
  e->replay_active.store(1);
  engine_meta_frame_begin(4, 14);
  EXPECT_EQ(apply_update(e, update_req(k, 2, 0, 500)), OK);
  engine_meta_frame_end();
  e->replay_active.store(0);
  acct_store_history_replay_finish(f.store());
  EXPECT_EQ(e->history_check_undecided_total.load(), 1u);
  EXPECT_EQ(acct_store_history_cut_state(f.store()), HISTORY_CUT_NONE);
}

// The replay check registers, besides the account itself, every account named by a limit update earlier in a
// single-lane log; the scan reads the log's metadata frames and passes over the others.
TEST(AccountUpdateReplay, WantedAccountsAreReadFromTheLogBelowTheFrame) {
  EngineFixture f(100, 4);
  LedgerEngine* e = f.e();
  NodeConfig& c = e->config;
  c.wal_segment_bytes = 1 << 20;
  c.wal_segment_count = 8;
  c.pinned_wal_segments = 2;
  c.wal_max_payload_bytes = 64 * 1024;
  c.max_inflight_batches = 256;
  c.wal_group_flush_ns = 0;
  snprintf(c.wal_backend, sizeof(c.wal_backend), "%s", "sync");
  waltest::WalPtr wal = walengine::open_wal(e);
  ASSERT_NE(wal, nullptr);
  e->wal = wal.get();
  f.store_on();
  AccountCreateRequest req = create_req(1, 7, 840, 0, 0, -100, 100);
  engine_meta_frame_begin(1, 11);
  ASSERT_EQ(apply_create(e, req), OK);
  engine_meta_frame_end();
  AccountKey k = key_of(req);
  // The log: a data frame, then two 64-byte limit updates naming other accounts, then a malformed one.
  ASSERT_NE(waltest::append(wal.get(), 0, 64, 1), 0u);
  for (uint64_t other : {2ull, 3ull}) {
    uint8_t rec[64] = {};
    put_u32le(rec, 7);
    put_u32le(rec + 4, 840);
    AccountKey ok = key_of(other, 7);
    put_u64le(rec + 16, ok.id_lo);
    put_u64le(rec + 24, ok.id_hi);
    rec[48] = 2;
    ASSERT_NE(wal_metadata_submit_and_wait(wal.get(), 31, 0, rec, sizeof(rec)), 0u);
  }
  uint8_t bad[64] = {};
  bad[9] = 1;  // reserved bytes not zero: not decoded
  ASSERT_NE(wal_metadata_submit_and_wait(wal.get(), 31, 0, bad, sizeof(bad)), 0u);
  acct_put_u64(live_record(e, k), AccountRecord::LIMIT_HIGH, 100);  // the replayed value is already held
  e->replay_active.store(1);
  engine_meta_frame_begin(50, 15);
  EXPECT_EQ(apply_update(e, update_req(k, 2, 0, 100)), OK);  // the prior event (the create) holds 100 too
  engine_meta_frame_end();
  e->replay_active.store(0);
  acct_store_history_replay_finish(f.store());
  EXPECT_EQ(acct_store_history_account_wanted(f.store()), 1);
  EXPECT_EQ(acct_store_history_cut_state(f.store()), HISTORY_CUT_NONE);
  e->wal = nullptr;
  e->wal_opened.store(0);
}

// A metadata-history gap left by a snapshot install: an account created below a gap's end has history the node
// never saw, so its history read refuses; one created at or above every gap's end is whole; an unpositioned create
// cannot be placed against the gap and refuses too.
TEST(AccountMetadataHistory, RefusedWhileAGapHidesPartOfTheAccountsHistory) {
  EngineFixture f(100, 4);
  LedgerEngine* e = f.e();
  f.store_on();
  struct Case {
    uint32_t id;
    uint64_t frame_seq;  // 0: created outside a frame
    LedgerStatus want;
  };
  const Case cases[] = {{1, 0, ERR_QUERY_UNAVAILABLE}, {2, 15, ERR_QUERY_UNAVAILABLE}, {3, 19, ERR_QUERY_UNAVAILABLE},
                        {4, 20, OK}, {5, 40, OK}};
  for (const Case& c : cases) {
    AccountCreateRequest req = create_req(c.id, 7);
    if (c.frame_seq != 0) engine_meta_frame_begin(c.frame_seq, 0);
    ASSERT_EQ(apply_create(e, req), OK);
    if (c.frame_seq != 0) engine_meta_frame_end();
  }
  AccountHistoryEvent events[8];
  uint32_t n = 0;
  for (const Case& c : cases) {
    AccountKey k = key_of(create_req(c.id, 7));
    EXPECT_EQ(engine_get_account_metadata_history(e, 0, 8, events, &n, &k), OK) << "no gap: every account reads";
  }
  {
    // The gap (10, 20] an install would have recorded, put straight into the engine's gap list.
    std::lock_guard<std::mutex> hold(e->record_gaps.mutex);
    e->record_gaps.meta[0] = SeqRange{10, 20};
    e->record_gaps.meta_count.store(1);
  }
  for (const Case& c : cases) {
    AccountKey k = key_of(create_req(c.id, 7));
    EXPECT_EQ(engine_get_account_metadata_history(e, 0, 8, events, &n, &k), c.want) << "created at " << c.frame_seq;
  }
}
