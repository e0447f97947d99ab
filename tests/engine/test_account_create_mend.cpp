// Account create publication after a partial write: a create whose record reached accounts.meta.log stays in
// memory when the history append after it fails (and a retry at a frame adds the missing event), a slab filled
// behind the create's back halts the engine instead of dropping a logged account, and two control accounts for one
// ledger, currency and tier in one batch are not both created.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine_test_support.h"

using namespace enginetest;

namespace {

uint32_t logged_accounts(EngineFixture& f) {
  AccountRecord loaded[64];
  return uint32_t(acct_store_read(f.store(), loaded, 64));
}

AccountRecord prepared_of(LedgerEngine* e, const AccountCreateRequest& r) {
  AccountRecord prepared;
  EXPECT_EQ(engine_prepare_account_create_apply(e, &r, &prepared), OK);
  return prepared;
}

// Publishes one prepared create at a frame, through the single or the batch form; the item's status.
LedgerStatus publish_at(LedgerEngine* e, const AccountRecord& prepared, bool batch, uint64_t frame_seq) {
  engine_meta_frame_begin(frame_seq, acct_get_u64(&prepared, AccountRecord::CREATED_AT));
  LedgerStatus st;
  if (batch) {
    LedgerStatus item = 77;
    engine_publish_prepared_account_create_batch(e, &prepared, 1, &item);
    st = item;
  } else {
    st = engine_publish_prepared_account_create(e, &prepared);
  }
  engine_meta_frame_end();
  return st;
}

}  // namespace

TEST(AccountCreateMend, AFailedHistoryAppendKeepsTheLoggedAccountAndARetryAddsItsEvent) {
  for (bool batch : {false, true}) {
    SCOPED_TRACE(batch ? "batch" : "single");
    EngineFixture f(100, 4);
    LedgerEngine* e = f.e();
    f.store_on();
    // A directory where the history log belongs: every history append fails, the change log append does not.
    std::string history = f.dir.path + "/accounts.history.log";
    ASSERT_EQ(mkdir(history.c_str(), 0755), 0);
    AccountCreateRequest req = create_req(1, 7);
    AccountRecord prepared = prepared_of(e, req);
    EXPECT_EQ(publish_at(e, prepared, batch, 4), ERR_DISK_WRITE);
    // The change log holds the create, so memory does too: a restart would find exactly what memory holds.
    EXPECT_EQ(logged_accounts(f), 1u);
    AccountRecord held;
    EXPECT_TRUE(find_account(e, key_of(req), &held));
    EXPECT_EQ(e->accounts.live_count.load(), 1u);
    ASSERT_EQ(rmdir(history.c_str()), 0);
    // The same committed create applied again finds the account and writes the event it lacks, once.
    EXPECT_EQ(publish_at(e, prepared, batch, 4), OK_DUPLICATE);
    EXPECT_EQ(history_count(f, key_of(req)), 1u);
    EXPECT_EQ(logged_accounts(f), 1u);
    EXPECT_EQ(e->accounts.live_count.load(), 1u);
  }
}

TEST(AccountCreateMend, ControlAccountsOfOneBatchAreCheckedAgainstEachOther) {
  struct Case {
    const char* name;
    AccountCreateRequest second;
    LedgerStatus expected;
  };
  const uint16_t control = ACCOUNT_FLAG_CONTROL;
  Case cases[] = {
      {"same ledger, currency and tier", create_req(2, 7, 840, 0, control), ERR_CONTROL_DUPLICATE},
      {"another tier", create_req(2, 7, 840, 1, control), OK},
      {"another currency", create_req(2, 7, 978, 0, control), OK},
      {"another ledger", create_req(2, 8, 840, 0, control), OK},
      {"not a control account", create_req(2, 7, 840, 0, 0), OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineFixture f(100, 4);
    LedgerEngine* e = f.e();
    f.store_on();
    // Each is admitted alone against the directory, as every replica prepares a committed batch item.
    AccountRecord prepared[2] = {prepared_of(e, create_req(1, 7, 840, 0, control)), prepared_of(e, c.second)};
    LedgerStatus statuses[2] = {77, 77};
    EXPECT_EQ(engine_publish_prepared_account_create_batch(e, prepared, 2, statuses), OK);
    EXPECT_EQ(statuses[0], OK);
    EXPECT_EQ(statuses[1], c.expected);
    uint32_t created = c.expected == OK ? 2u : 1u;
    EXPECT_EQ(e->accounts.live_count.load(), created);
    EXPECT_EQ(logged_accounts(f), created);
    AccountRecord held;
    EXPECT_EQ(find_account(e, key_of(c.second), &held), c.expected == OK);
  }
}

TEST(AccountCreateMend, ASingleControlCreateStillMeetsTheDirectory) {
  EngineFixture f(100, 4);
  LedgerEngine* e = f.e();
  f.store_on();
  AccountRecord first = prepared_of(e, create_req(1, 7, 840, 0, ACCOUNT_FLAG_CONTROL));
  AccountRecord second = prepared_of(e, create_req(2, 7, 840, 0, ACCOUNT_FLAG_CONTROL));
  EXPECT_EQ(engine_publish_prepared_account_create(e, &first), OK);
  EXPECT_EQ(engine_publish_prepared_account_create(e, &second), ERR_CONTROL_DUPLICATE);
  EXPECT_EQ(logged_accounts(f), 1u);
}

namespace {

// While the create's record is being synced, a directory load fills the create's slab (a load runs without the
// metadata mutex).
LedgerEngine* g_fill_engine = nullptr;
AccountKey g_fill_target{};
int g_fill_done = 0;
int fill_slab_at_meta_sync(int fd, int kind, int phase) {
  g_veto_name = "accounts.meta.log";
  g_veto_max = INT32_MAX;
  if (g_fill_done != 0 || phase != LEDGER_SYNC_PHASE_BEFORE || veto_named_file(fd, kind, phase) == 0) return 0;
  g_fill_done = 1;
  AccountDirectory* dir = &g_fill_engine->accounts;
  uint32_t target = ledger_account_slab_id(dir, &g_fill_target);
  AccountSlab* slab = ledger_account_slab_at(dir, target);
  std::vector<AccountRecord> filler;
  for (uint64_t id = 1000; filler.size() < slab->capacity - slab->count && id < 1000000; id++) {
    AccountKey k = key_of(id, 9);
    if (ledger_account_slab_id(dir, &k) != target) continue;
    AccountRecord r{};
    put_u64le(r.bytes, k.id_lo);
    put_u64le(r.bytes + 8, k.id_hi);
    acct_put_u32(&r, AccountRecord::LEDGER, 9);
    acct_put_u32(&r, AccountRecord::CURRENCY, 840);
    filler.push_back(r);
  }
  uint32_t added = 0;
  if (ledger_account_dir_merge_missing(dir, filler.data(), uint32_t(filler.size()), &added) != 0) g_fill_done = 2;
  return 0;  // the sync itself goes ahead
}

}  // namespace

TEST(AccountCreateMend, ASlabFilledAfterTheRoomCheckHaltsRatherThanDropALoggedAccount) {
  EngineFixture f(100, 4);
  LedgerEngine* e = f.e();
  f.store_on();
  AccountCreateRequest req = create_req(1, 7);
  AccountRecord prepared = prepared_of(e, req);
  g_fill_engine = e;
  g_fill_target = key_of(req);
  g_fill_done = 0;
  g_ledger_sync_observer = fill_slab_at_meta_sync;
  LedgerStatus st = engine_publish_prepared_account_create(e, &prepared);
  g_ledger_sync_observer = nullptr;
  ASSERT_EQ(g_fill_done, 1);
  EXPECT_EQ(st, ERR_CAPACITY);
  EXPECT_EQ(logged_accounts(f), 1u);
  // The logged account cannot enter its full slab: the engine halts instead of answering on a diverged state.
  EXPECT_EQ(engine_halted(e), 1);
  AccountRecord held;
  EXPECT_FALSE(find_account(e, key_of(req), &held));
}
